/*
 * key.cpp --
 *
 *	What tells contexts apart: the cache keys of the import options (with
 *	the versions of the files they name), of which no key or password
 *	text is kept, only digests.
 */

#include "context.h"
#include "../x509/x509.h"

#include <algorithm>
#include <cstring>
#include <string>

/* The SHA-256 of TEXT in hexadecimal: what caches keep of PEM given in memory, never the text. */
std::string DigestOf(const char *text) {
    if (text == nullptr) {
        return "";
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(text, strlen(text), md, &length, EVP_sha256(), nullptr)) {
        return "?";
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; i++) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

namespace {

/* Appends one field to a cache key; fields are NUL-terminated so that no two keys run together. */
void AddField(std::string *key, const std::string &field) {
    key->append(field);
    key->push_back('\0');
}

void AddVersion(std::string *key, const char *path) {
    FileVersion v(path);
    AddField(key, std::to_string(v.dev) + ":" + std::to_string(v.ino) + ":" + std::to_string(v.size) + ":" +
                      std::to_string(v.mtime) + "." + std::to_string(v.mtimeNs));
}

}  // namespace

void MakeContextKeys(Tcl_Interp *interp, const ContextOptions &o, const char *cert, const char *key, const char *file,
                     const char *dir, std::string *names, std::string *fullKey) {
    AddField(names, std::to_string(o.protocols) + ":" + std::to_string(o.verifyMode));
    AddField(names, o.cipherList != nullptr ? o.cipherList : "");
    AddField(names, o.cipherSuites != nullptr ? std::string("=") + o.cipherSuites : "");
    AddField(names, o.groups != nullptr ? o.groups : "");
    AddField(names, o.alpn);
    AddField(names, o.certFile != nullptr ? cert : "");
    AddField(names, key != nullptr ? key : "");
    AddField(names, o.caFile != nullptr ? file : "");
    AddField(names, o.caDir != nullptr ? dir : "");
    /* A refused SSLKEYLOGFILE leaves its contexts without a log; a refused -keylog fails its import. */
    AddField(names, o.keyLog == nullptr ? "" : std::string(o.keyLogFromEnv ? "env:" : "") + o.keyLog);
    AddField(names, DigestOf(o.certData) + ":" + DigestOf(o.keyData) + ":" + DigestOf(o.caData) + ":" +
                         std::to_string(o.systemCa));
    std::string checks;
    AddPeerChecksKey(&checks, o);
    AddField(names, checks);
    *fullKey = *names;
    AddVersion(fullKey, cert);
    AddVersion(fullKey, key);
    AddVersion(fullKey, file);
    AddVersion(fullKey, DefaultCertFile());
    AddField(fullKey, CrlFileVersion(interp, o.crlFile));
}

/* The session id context for a cache key: what is the same for every import that may resume a session. */
std::string SessionContext(const std::string &names) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(names.data(), names.size(), digest, &length, EVP_sha256(), nullptr)) {
        return std::string("sealix");
    }
    return std::string(reinterpret_cast<char *>(digest), std::min<unsigned int>(length, SSL_MAX_SID_CTX_LENGTH));
}
