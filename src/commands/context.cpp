/*
 * context.cpp --
 *
 *	The SSL context of an import: protocols, certificate and key, trusted
 *	CAs and ciphers, with key passwords asked of scripts.
 */

#include "internal.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

namespace {

struct ProtocolInfo {
    int bit;
    int version;       /* 0: OpenSSL 3 does not offer it */
    uint64_t option;   /* what turns it off in a set of several */
    const char *name;
};

const ProtocolInfo protocolTable[] = {
    {PROTO_SSL2, 0, 0, "SSL 2.0"},
    {PROTO_SSL3, 0, SSL_OP_NO_SSLv3, "SSL 3.0"},
    {PROTO_TLS1, TLS1_VERSION, SSL_OP_NO_TLSv1, "TLS 1.0"},
    {PROTO_TLS1_1, TLS1_1_VERSION, SSL_OP_NO_TLSv1_1, "TLS 1.1"},
    {PROTO_TLS1_2, TLS1_2_VERSION, SSL_OP_NO_TLSv1_2, "TLS 1.2"},
};

/*
 * A -password script is a script, not a command prefix, so "return pw" is
 * its natural form: TCL_RETURN hands over the password like TCL_OK does.
 */
bool PasswordScriptAnswered(int code) {
    return code == TCL_OK || code == TCL_RETURN;
}

void ReportPasswordFailure(ChannelState *state, int code, void *) {
    if (!PasswordScriptAnswered(code)) {
        Tcl_BackgroundError(state->interp);
    }
}

/*
 * The password callback: the channel's -password script, or else the
 * script layer's sealix::password command. The password never stays in
 * the interpreter's result.
 */
int OnPasswordRequest(char *buf, int size, int, void *userdata) {
    ChannelState *state = static_cast<ChannelState *>(userdata);
    if (state == nullptr) {
        return -1;
    }
    Tcl_Interp *interp = state->interp;
    if (state->passwordScript != nullptr) {
        if (!PasswordScriptAnswered(
                InvokeCallback(state, state->passwordScript, nullptr, 0, 0, ReportPasswordFailure, nullptr))) {
            return -1;
        }
    } else if (Tcl_EvalEx(interp, "sealix::password", -1, TCL_EVAL_GLOBAL) != TCL_OK) {
        return -1;
    }
    const char *password = Tcl_GetStringResult(interp);
    int len = static_cast<int>(strlen(password));
    if (len > size) {
        len = size;
    }
    memcpy(buf, password, len);
    Tcl_ResetResult(interp);
    return len;
}

/* A file name as OpenSSL must see it (tilde expanded), or NULL with Tcl's message. */
class NativeName {
public:
    NativeName(Tcl_Interp *interp, const char *name) {
        Tcl_DStringInit(&ds_);
        if (name != nullptr) {
            native_ = Tcl_TranslateFileName(interp, name, &ds_);
        }
    }
    ~NativeName() { Tcl_DStringFree(&ds_); }
    const char *get() const { return native_; }

private:
    Tcl_DString ds_;
    const char *native_ = nullptr;
};

/* Message for a protocol set that OpenSSL 3 cannot serve at all. */
void AppendUnsupported(Tcl_Interp *interp, int protocols) {
    bool both = (protocols & PROTO_SSL2) && (protocols & PROTO_SSL3);
    Tcl_AppendResult(interp, both ? "protocols SSL 2.0 and SSL 3.0 are" : "protocol ",
                     both ? "" : (protocols & PROTO_SSL2) ? "SSL 2.0 is" : "SSL 3.0 is",
                     " not supported by the SSL library", nullptr);
}

/*
 * Trust stores, shared by every context with the same CA options. The
 * system's default verify paths include a certificate file (on Debian a
 * bundle of some 140 CAs) that OpenSSL parses in full into every store it
 * is added to: some 25 ms and over a megabyte for each import. A store,
 * and the client CA names of the CA file, are made once per CA file, CA
 * directory and version of the files read; each context takes a counted
 * reference to the store and a copy of the names.
 */
struct FileVersion {
    dev_t dev = 0;
    ino_t ino = 0;
    time_t mtime = 0;
    long mtimeNs = 0;
    off_t size = 0;
    explicit FileVersion(const char *path) {
        struct stat st;
        if (path != nullptr && stat(path, &st) == 0) {
            dev = st.st_dev;
            ino = st.st_ino;
            mtime = st.st_mtim.tv_sec;
            mtimeNs = st.st_mtim.tv_nsec;
            size = st.st_size;
        }
    }
    auto Tie() const { return std::tie(dev, ino, mtime, mtimeNs, size); }
};

struct TrustKey {
    std::string file, dir;
    FileVersion fileVersion, defaultVersion;
    bool operator<(const TrustKey &o) const {
        return std::tie(file, dir) < std::tie(o.file, o.dir) ||
               (std::tie(file, dir) == std::tie(o.file, o.dir) &&
                std::make_tuple(fileVersion.Tie(), defaultVersion.Tie()) <
                    std::make_tuple(o.fileVersion.Tie(), o.defaultVersion.Tie()));
    }
};

struct Trust {
    X509_STORE *store;
    STACK_OF(X509_NAME) *caNames; /* NULL without a CA file, or if it has none */
};

Tcl_Mutex trustMutex;
std::map<TrustKey, Trust> *trustCache = nullptr;

/* The default certificate file, as X509_STORE_set_default_paths picks it. */
const char *DefaultCertFile() {
    const char *path = getenv(X509_get_default_cert_file_env());
    return path != nullptr ? path : X509_get_default_cert_file();
}

/*
 * Gives CTX the trust of the CA file and directory (either may be NULL):
 * the given locations plus the default paths when those load, or the
 * default paths alone when neither is given.
 */
void SetTrust(SSL_CTX *ctx, const char *caFile, const char *caDir) {
    TrustKey key{caFile != nullptr ? caFile : "", caDir != nullptr ? caDir : "", FileVersion(caFile),
                 FileVersion(DefaultCertFile())};
    Tcl_MutexLock(&trustMutex);
    if (trustCache == nullptr) {
        trustCache = new std::map<TrustKey, Trust>();
    }
    auto it = trustCache->find(key);
    if (it == trustCache->end()) {
        Trust trust{X509_STORE_new(), nullptr};
        if (trust.store != nullptr &&
            ((caFile == nullptr && caDir == nullptr) || X509_STORE_load_locations(trust.store, caFile, caDir))) {
            X509_STORE_set_default_paths(trust.store);
        }
        if (caFile != nullptr) {
            trust.caNames = SSL_load_client_CA_file(caFile);
        }
        it = trustCache->emplace(key, trust).first;
    }
    if (it->second.store != nullptr) {
        SSL_CTX_set1_cert_store(ctx, it->second.store);
    }
    if (it->second.caNames != nullptr) {
        if (STACK_OF(X509_NAME) *names = SSL_dup_CA_list(it->second.caNames)) {
            SSL_CTX_set_client_CA_list(ctx, names);
        }
    }
    Tcl_MutexUnlock(&trustMutex);
}

}  // namespace

void FreeTrustCache(void) {
    Tcl_MutexLock(&trustMutex);
    if (trustCache != nullptr) {
        for (auto &entry : *trustCache) {
            X509_STORE_free(entry.second.store);
            sk_X509_NAME_pop_free(entry.second.caNames, X509_NAME_free);
        }
        delete trustCache;
        trustCache = nullptr;
    }
    Tcl_MutexUnlock(&trustMutex);
}

SSL_CTX *BuildSslContext(ChannelState *state, int protocols, const char *keyFile, const char *certFile,
                         const char *caDir, const char *caFile, const char *cipherList) {
    Tcl_Interp *interp = state->interp;
    if (protocols == 0) {
        Tcl_AppendResult(interp, "no valid protocol selected", nullptr);
        return nullptr;
    }
    if ((protocols & ~(PROTO_SSL2 | PROTO_SSL3)) == 0) {
        AppendUnsupported(interp, protocols);
        return nullptr;
    }
    /*
     * One protocol: exactly that version. Several: the flexible method,
     * which also offers TLS 1.3, less the versions that were left out.
     */
    int version = 0;
    uint64_t protocolOptions = 0;
    for (const ProtocolInfo &p : protocolTable) {
        if (protocols == p.bit) {
            version = p.version;
        } else if ((protocols & p.bit) == 0) {
            protocolOptions |= p.option;
        }
    }
    if (version != 0) {
        protocolOptions = 0;
    }
    UniqueSslCtx ctx(SSL_CTX_new(TLS_method()));
    if (!ctx || (version != 0 && (!SSL_CTX_set_min_proto_version(ctx.get(), version) ||
                                  !SSL_CTX_set_max_proto_version(ctx.get(), version)))) {
        Tcl_AppendResult(interp, "couldn't create SSL context: ", TakeSslReason(), nullptr);
        return nullptr;
    }
    SSL_CTX_set_app_data(ctx.get(), interp);
    /* A peer that closes without its closing alert ends the stream like end of file. */
    SSL_CTX_set_options(ctx.get(), SSL_OP_ALL | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_options(ctx.get(), protocolOptions);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_sess_set_cache_size(ctx.get(), 128);
    if (cipherList != nullptr) {
        SSL_CTX_set_cipher_list(ctx.get(), cipherList);
    }
    SSL_CTX_set_default_passwd_cb(ctx.get(), OnPasswordRequest);
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), state);
    /* OpenSSL's own choice of group, sized to the certificate's key. */
    SSL_CTX_set_dh_auto(ctx.get(), 1);

    if (certFile != nullptr) {
        NativeName cert(interp, certFile);
        if (cert.get() == nullptr) {
            return nullptr;
        }
        /* The whole chain in the file: a server can send its intermediates. */
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.get()) <= 0) {
            Tcl_AppendResult(interp, "unable to set certificate file ", certFile, ": ", TakeSslReason(),
                             nullptr);
            return nullptr;
        }
        const char *keyName = keyFile != nullptr ? keyFile : certFile;
        NativeName key(interp, keyName);
        if (key.get() == nullptr) {
            return nullptr;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.get(), SSL_FILETYPE_PEM) <= 0) {
            Tcl_ResetResult(interp);
            Tcl_AppendResult(interp, "unable to set public key file ", keyName, " ", TakeSslReason(), nullptr);
            return nullptr;
        }
        if (SSL_CTX_check_private_key(ctx.get()) == 0) {
            Tcl_AppendResult(interp, "private key does not match the certificate public key", nullptr);
            return nullptr;
        }
    }
    /* The files have been read: no later request may reach this record. */
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);

    /* Without a CA file or directory, trust the system's CAs, so that public servers verify by default. */
    NativeName file(interp, caFile), dir(interp, caDir);
    if ((caFile != nullptr && file.get() == nullptr) || (caDir != nullptr && dir.get() == nullptr)) {
        return nullptr;
    }
    SetTrust(ctx.get(), file.get(), dir.get());
    ERR_clear_error();
    return ctx.release();
}
