/*
 * context.cpp --
 *
 *	The SSL context of an import: protocols, certificate and key, trusted
 *	CAs and ciphers, with key passwords asked of scripts.
 */

#include "../callbacks/callbacks.h"
#include "context.h"
#include "../x509/x509.h"
#include "lru.h"

#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

const ProtocolInfo protocolTable[protocolCount] = {
    {PROTO_SSL2, 0, "-ssl2", "ssl2", "SSL 2.0"},
    {PROTO_SSL3, 0, "-ssl3", "ssl3", "SSL 3.0"},
    {PROTO_TLS1, TLS1_VERSION, "-tls1", "tls1", "TLS 1.0"},
    {PROTO_TLS1_1, TLS1_1_VERSION, "-tls1.1", "tls1.1", "TLS 1.1"},
    {PROTO_TLS1_2, TLS1_2_VERSION, "-tls1.2", "tls1.2", "TLS 1.2"},
    {PROTO_TLS1_3, TLS1_3_VERSION, "-tls1.3", "tls1.3", "TLS 1.3"},
};

namespace {

/*
 * A -password script is a script, not a command prefix, so "return pw" is
 * its natural form: TCL_RETURN hands over the password like TCL_OK does.
 */
bool PasswordScriptAnswered(int code) {
    return code == TCL_OK || code == TCL_RETURN;
}

/*
 * The background error of a -password script that failed, without the
 * script's words: errorInfo and the error stack would quote them, and a
 * password given where the script belongs (-password s3cret) fails as a
 * command of that name, which its message and error code name too.
 */
void ReportPasswordFailure(ChannelState *state, int code, void *) {
    if (PasswordScriptAnswered(code)) {
        return;
    }
    Tcl_Interp *interp = state->interp;
    Tcl_Obj *options = Tcl_GetReturnOptions(interp, code);
    Tcl_IncrRefCount(options);
    Tcl_Obj *message = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(message);
    Tcl_Obj *errorCode = nullptr;
    Tcl_Obj *key = Tcl_NewStringObj("-errorcode", -1);
    Tcl_IncrRefCount(key);
    Tcl_DictObjGet(nullptr, options, key, &errorCode);
    Tcl_DecrRefCount(key);
    Tcl_Size count = 0;
    Tcl_Obj **words = nullptr;
    if (errorCode != nullptr && Tcl_ListObjGetElements(nullptr, errorCode, &count, &words) == TCL_OK && count >= 3 &&
        strcmp(Tcl_GetString(words[0]), "TCL") == 0 && strcmp(Tcl_GetString(words[1]), "LOOKUP") == 0 &&
        strcmp(Tcl_GetString(words[2]), "COMMAND") == 0) {
        Tcl_DecrRefCount(message);
        message = Tcl_NewStringObj("-password script failed: it names no command (a -password script returns the "
                                   "password, as [list return $password] does)",
                                   -1);
        Tcl_IncrRefCount(message);
        errorCode = nullptr;
    }
    Tcl_Obj *clean = Tcl_NewDictObj();
    Tcl_IncrRefCount(clean);
    auto put = [clean](const char *name, Tcl_Obj *value) {
        Tcl_DictObjPut(nullptr, clean, Tcl_NewStringObj(name, -1), value);
    };
    put("-code", Tcl_NewIntObj(TCL_ERROR));
    put("-level", Tcl_NewIntObj(0));
    put("-errorcode", errorCode != nullptr ? errorCode : Tcl_NewStringObj("SEALIX PASSWORD SCRIPT", -1));
    put("-errorinfo", Tcl_ObjPrintf("%s\n    (-password script)", Tcl_GetString(message)));
    put("-errorstack", Tcl_NewStringObj("INNER {{-password script}}", -1));
    Tcl_ResetResult(interp);
    Tcl_SetReturnOptions(interp, clean);
    Tcl_SetObjResult(interp, message);
    Tcl_BackgroundError(interp);
    Tcl_DecrRefCount(clean);
    Tcl_DecrRefCount(message);
    Tcl_DecrRefCount(options);
}

/*
 * OpenSSL's password callback while a key is read: it runs no script (the
 * script is asked outside OpenSSL, see ReadPrivateKey) but notes that a
 * password is needed and hands over one that was already given.
 */
struct PasswordAsk {
    bool asked = false;
    const std::string *given = nullptr;
};

int OnPasswordPrompt(char *buf, int size, int, void *userdata) {
    PasswordAsk *ask = static_cast<PasswordAsk *>(userdata);
    if (ask == nullptr) {
        return -1;
    }
    ask->asked = true;
    if (ask->given == nullptr) {
        return -1;
    }
    int len = static_cast<int>(std::min<size_t>(ask->given->size(), static_cast<size_t>(size)));
    memcpy(buf, ask->given->data(), len);
    return len;
}

/*
 * The channel's -password script, or else the script layer's
 * sealix::password command, into PASSWORD; false when it fails. The
 * password never stays in the interpreter's result.
 */
bool AskPassword(ChannelState *state, std::string *password) {
    Tcl_Interp *interp = state->interp;
    if (interp == nullptr) {
        return false;
    }
    if (state->passwordScript != nullptr) {
        if (!PasswordScriptAnswered(
                InvokeCallback(state, state->passwordScript.get(), nullptr, 0, ReportPasswordFailure, nullptr))) {
            return false;
        }
    } else {
        CheckScriptPlace(state);
        if (Tcl_EvalEx(interp, "sealix::password", -1, TCL_EVAL_GLOBAL) != TCL_OK) {
            return false;
        }
    }
    password->assign(Tcl_GetStringResult(interp));
    Tcl_ResetResult(interp);
    return true;
}

/*
 * Reads a private key from the source OPEN gives (called once more for a
 * second reading); NULL with OpenSSL's reason queued, "bad decrypt" for
 * an encrypted key that the given password does not open. An encrypted
 * key is read twice: the first reading finds that it needs a password,
 * which the script then gives while OpenSSL is not at work.
 */
template <typename Open>
EVP_PKEY *ReadPrivateKey(ChannelState *state, Open open) {
    PasswordAsk ask;
    UniqueBio in = open();
    if (!in) {
        return nullptr;
    }
    EVP_PKEY *key = PEM_read_bio_PrivateKey(in.get(), nullptr, OnPasswordPrompt, &ask);
    if (key != nullptr || !ask.asked) {
        return key;
    }
    std::string password;
    PasswordAsk again;
    if (AskPassword(state, &password)) {
        again.given = &password;
    }
    /* Without a password the second reading fails with the reason OpenSSL gives. */
    ERR_clear_error();
    in = open();
    key = in ? PEM_read_bio_PrivateKey(in.get(), nullptr, OnPasswordPrompt, &again) : nullptr;
    OPENSSL_cleanse(password.data(), password.size());
    if (key == nullptr && in && again.given != nullptr && again.asked) {
        /*
         * About one wrong password in 256 decrypts to garbage with valid
         * CBC padding, and the decoder then names another reason: the
         * password is still by far the likely cause.
         */
        ERR_clear_error();
        ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    }
    return key;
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
 * reference to the store and a copy of the names, and the store leaves the
 * cache with the last context that uses it.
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
    std::string file, dir, data; /* data: the digest of -cadata */
    bool system;
    FileVersion fileVersion, defaultVersion;
    bool operator<(const TrustKey &o) const {
        return std::make_tuple(file, dir, data, system, fileVersion.Tie(), defaultVersion.Tie()) <
               std::make_tuple(o.file, o.dir, o.data, o.system, o.fileVersion.Tie(), o.defaultVersion.Tie());
    }
};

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

/* A memory BIO over TEXT, which must outlive it. */
UniqueBio TextBio(const char *text) { return UniqueBio(BIO_new_mem_buf(text, -1)); }

/*
 * A trust store and the client CA names of its CA file, owned by the
 * contexts that use it: each holds a share, and the last share to go
 * takes the store out of the cache, so that a store lives as long as a
 * context (open, or idle in the context cache) may need it again.
 */
struct Trust {
    TrustKey key;
    X509_STORE *store = nullptr;
    STACK_OF(X509_NAME) *caNames = nullptr; /* NULL without a CA file, or if it has none */
    explicit Trust(const TrustKey &k) : key(k), store(X509_STORE_new()) {}
    ~Trust() {
        X509_STORE_free(store);
        sk_X509_NAME_pop_free(caNames, X509_NAME_free);
    }
    Trust(const Trust &) = delete;
    Trust &operator=(const Trust &) = delete;
};

Tcl_Mutex trustMutex;
std::map<TrustKey, std::weak_ptr<Trust>> *trustCache = nullptr;

/* Frees a store whose last share went; the cache's lock must not be held. */
void ForgetTrust(Trust *trust) {
    Tcl_MutexLock(&trustMutex);
    if (trustCache != nullptr) {
        auto it = trustCache->find(trust->key);
        /* A new store for the same key may have taken the place meanwhile. */
        if (it != trustCache->end() && it->second.expired()) {
            trustCache->erase(it);
        }
    }
    Tcl_MutexUnlock(&trustMutex);
    delete trust;
}

/* The share of a context in its trust store, held as the context's extra data. */
using TrustShare = std::shared_ptr<Trust>;

void FreeTrustShare(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
    delete static_cast<TrustShare *>(ptr);
}

int TrustShareIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeTrustShare);
    return index;
}

/* The default certificate file, as X509_STORE_set_default_paths picks it. */
const char *DefaultCertFile() {
    const char *path = getenv(X509_get_default_cert_file_env());
    return path != nullptr ? path : X509_get_default_cert_file();
}

/*
 * Adds the CA certificates of PEM text DATA to STORE and their subjects to
 * NAMES; false when the text holds none or a broken one.
 */
bool AddCaData(X509_STORE *store, STACK_OF(X509_NAME) *names, const char *data) {
    UniqueBio in = TextBio(data);
    int count = 0;
    while (X509 *cert = in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr) {
        UniqueX509 owned(cert);
        if (!X509_STORE_add_cert(store, cert)) {
            return false;
        }
        if (X509_NAME *name = X509_NAME_dup(X509_get_subject_name(cert))) {
            sk_X509_NAME_push(names, name);
        }
        count++;
    }
    /* The loop ends at the end of the text, or at the first thing that is no certificate. */
    unsigned long error = ERR_peek_last_error();
    if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE && count > 0) {
        ERR_clear_error();
        return true;
    }
    if (count == 0 && error == 0) {
        ERR_raise_data(ERR_LIB_PEM, PEM_R_NO_START_LINE, nullptr);
    }
    return count > 0 && error == 0;
}

/*
 * The reason why PATH (a CA file, or a CA directory when DIRECTORY is
 * true) cannot be read, in the system's words, or NULL when it can.
 */
const char *UnreadableReason(const char *path, bool directory) {
    struct stat st;
    if (stat(path, &st) != 0) {
        return Tcl_ErrnoMsg(errno);
    }
    if (directory != S_ISDIR(st.st_mode)) {
        return Tcl_ErrnoMsg(directory ? ENOTDIR : EISDIR);
    }
    if (access(path, directory ? R_OK | X_OK : R_OK) != 0) {
        return Tcl_ErrnoMsg(errno);
    }
    return nullptr;
}

/*
 * Loads the CA file and CA directory into STORE; false with a message
 * naming the one that cannot be used (FILENAME and DIRNAME as the script
 * gave them). An empty directory is no error: CAs may be added to it later.
 */
bool LoadCaLocations(Tcl_Interp *interp, X509_STORE *store, const char *caFile, const char *caDir,
                     const char *fileName, const char *dirName) {
    struct Location {
        const char *path;
        bool directory;
        int (*load)(X509_STORE *, const char *);
        const char *what;
        const char *name;
    };
    for (const Location &loc : {Location{caFile, false, X509_STORE_load_file, "CA file ", fileName},
                                Location{caDir, true, X509_STORE_load_path, "CA directory ", dirName}}) {
        if (loc.path == nullptr) {
            continue;
        }
        /* OpenSSL looks into a directory only when it needs an issuer: see now whether it can. */
        const char *reason = UnreadableReason(loc.path, loc.directory);
        if (reason == nullptr && !loc.load(store, loc.path)) {
            reason = TakeSslReason();
        }
        if (reason != nullptr) {
            ERR_clear_error();
            Tcl_AppendResult(interp, "unable to set ", loc.what, loc.name, ": ", reason, nullptr);
            return false;
        }
    }
    return true;
}

/*
 * Gives CTX the trust of the CA options: the given file, directory and
 * PEM text, and the system's default store when SYSTEM is true. False
 * with the message in the result for a CA location or CA text that
 * cannot be used; nothing is cached for it.
 */
bool SetTrust(Tcl_Interp *interp, SSL_CTX *ctx, const ContextOptions &o, const char *caFile, const char *caDir,
              bool system) {
    const char *caData = o.caData;
    TrustKey key{caFile != nullptr ? caFile : "", caDir != nullptr ? caDir : "", DigestOf(caData), system,
                 FileVersion(caFile), FileVersion(system ? DefaultCertFile() : nullptr)};
    TrustShare trust;
    /* Held while a store is made, so that two threads do not read the same bundle at once. */
    Tcl_MutexLock(&trustMutex);
    if (trustCache == nullptr) {
        trustCache = new std::map<TrustKey, std::weak_ptr<Trust>>();
    }
    auto it = trustCache->find(key);
    if (it != trustCache->end()) {
        trust = it->second.lock();
    }
    if (!trust) {
        /* Shared only once complete: a share that goes frees through the cache's lock. */
        auto fresh = std::make_unique<Trust>(key);
        if (fresh->store == nullptr) {
            Tcl_MutexUnlock(&trustMutex);
            Tcl_AppendResult(interp, "couldn't create SSL context: ", TakeSslReason(), nullptr);
            return false;
        }
        if (!LoadCaLocations(interp, fresh->store, caFile, caDir, o.caFile, o.caDir)) {
            Tcl_MutexUnlock(&trustMutex);
            return false;
        }
        if (system) {
            X509_STORE_set_default_paths(fresh->store);
        }
        if (caFile != nullptr) {
            fresh->caNames = SSL_load_client_CA_file(caFile);
        }
        if (caData != nullptr) {
            if (fresh->caNames == nullptr) {
                fresh->caNames = sk_X509_NAME_new_null();
            }
            ERR_clear_error();
            if (!AddCaData(fresh->store, fresh->caNames, caData)) {
                Tcl_MutexUnlock(&trustMutex);
                Tcl_AppendResult(interp, "unable to set CA data: ", TakeSslReason(), nullptr);
                return false;
            }
        }
        ERR_clear_error();
        trust = TrustShare(fresh.release(), ForgetTrust);
        (*trustCache)[key] = trust;
    }
    Tcl_MutexUnlock(&trustMutex);

    auto share = std::make_unique<TrustShare>(trust);
    if (!SSL_CTX_set_ex_data(ctx, TrustShareIndex(), share.get())) {
        Tcl_AppendResult(interp, "couldn't create SSL context: ", TakeSslReason(), nullptr);
        return false;
    }
    share.release();
    SSL_CTX_set1_cert_store(ctx, trust->store);
    if (trust->caNames != nullptr && sk_X509_NAME_num(trust->caNames) > 0) {
        if (STACK_OF(X509_NAME) *names = SSL_dup_CA_list(trust->caNames)) {
            SSL_CTX_set_client_CA_list(ctx, names);
        }
    }
    return true;
}

/* Stores still shared by contexts go with their last context. */
void FreeTrustCache() {
    Tcl_MutexLock(&trustMutex);
    delete trustCache;
    trustCache = nullptr;
    Tcl_MutexUnlock(&trustMutex);
}

/*
 * The enabled TLS versions as OpenSSL's min..max range. A set with a hole
 * cannot be expressed as a range, and silently widening it would enable a
 * version the script switched off.
 */
bool ProtocolRange(Tcl_Interp *interp, int protocols, int *minVersion, int *maxVersion) {
    if (protocols == 0) {
        Tcl_AppendResult(interp, "no valid protocol selected", nullptr);
        return false;
    }
    const ProtocolInfo *low = nullptr, *high = nullptr;
    for (const ProtocolInfo &p : protocolTable) {
        if (p.version != 0 && (protocols & p.bit)) {
            low = low != nullptr ? low : &p;
            high = &p;
        }
    }
    if (low == nullptr) {
        AppendUnsupported(interp, protocols);
        return false;
    }
    for (const ProtocolInfo *p = low; p < high; p++) {
        if ((protocols & p->bit) == 0) {
            Tcl_AppendResult(interp, "enabled protocol versions must be consecutive: ", p->name,
                             " is off between ", low->name, " and ", high->name, nullptr);
            return false;
        }
    }
    *minVersion = low->version;
    *maxVersion = high->version;
    return true;
}

/*
 * Private keys by file and file version, so that an encrypted key is
 * decrypted (and its password asked for) once per version of the file,
 * whichever context needs it. The files used least recently are forgotten
 * beyond maxKeys.
 */
struct KeyId {
    std::string name;
    FileVersion version;
    bool operator<(const KeyId &o) const {
        return std::make_tuple(name, version.Tie()) < std::make_tuple(o.name, o.version.Tie());
    }
};

constexpr size_t maxKeys = 64;

Tcl_Mutex keyMutex;
LruMap<KeyId, UniquePkey> *keyCache = nullptr;

EVP_PKEY *FindKey(const KeyId &id) {
    Tcl_MutexLock(&keyMutex);
    EVP_PKEY *key = nullptr;
    if (keyCache != nullptr) {
        UniquePkey *found = keyCache->Find(id);
        if (found != nullptr && EVP_PKEY_up_ref(found->get())) {
            key = found->get();
        }
    }
    Tcl_MutexUnlock(&keyMutex);
    return key;
}

/* Keeps KEY for ID; older versions of the same file are dropped. */
void StoreKey(const KeyId &id, EVP_PKEY *key) {
    if (!EVP_PKEY_up_ref(key)) {
        return;
    }
    UniquePkey held(key);
    Tcl_MutexLock(&keyMutex);
    if (keyCache == nullptr) {
        keyCache = new LruMap<KeyId, UniquePkey>(maxKeys);
    }
    keyCache->EraseIf([&id](const KeyId &k, const UniquePkey &) { return k.name == id.name; });
    keyCache->Put(id, std::move(held));
    Tcl_MutexUnlock(&keyMutex);
}

void FreeKeyCache() {
    Tcl_MutexLock(&keyMutex);
    delete keyCache;
    keyCache = nullptr;
    Tcl_MutexUnlock(&keyMutex);
}

/* Reads a certificate and the chain after it from PEM text into CTX. */
bool UseCertificateData(SSL_CTX *ctx, const char *data) {
    UniqueBio in = TextBio(data);
    UniqueX509 leaf(in ? PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) <= 0) {
        return false;
    }
    SSL_CTX_clear_chain_certs(ctx);
    while (X509 *cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
        if (!SSL_CTX_add0_chain_cert(ctx, cert)) {
            X509_free(cert);
            return false;
        }
    }
    /* The end of the text reads as "no start line": that is no error. */
    unsigned long error = ERR_peek_last_error();
    if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
    }
    return ERR_peek_error() == 0;
}

/*
 * Loads this end's certificate (chain) and private key into CTX, each from
 * its file or its PEM text; the key comes from the certificate's source
 * when it has none of its own. False with the message in the result.
 */
bool LoadCredentials(ChannelState *state, SSL_CTX *ctx, const ContextOptions &o) {
    Tcl_Interp *interp = state->interp;
    /* Nothing read into the context may ask for a password on the terminal. */
    SSL_CTX_set_default_passwd_cb(ctx, OnPasswordPrompt);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    ERR_clear_error();
    if (o.certData != nullptr) {
        if (!UseCertificateData(ctx, o.certData)) {
            Tcl_AppendResult(interp, "unable to set certificate data: ", TakeSslReason(), nullptr);
            return false;
        }
    } else {
        NativeName cert(interp, o.certFile);
        if (cert.get() == nullptr) {
            return false;
        }
        /* The whole chain in the file: a server can send its intermediates. */
        if (SSL_CTX_use_certificate_chain_file(ctx, cert.get()) <= 0) {
            Tcl_AppendResult(interp, "unable to set certificate file ", o.certFile, ": ", TakeSslReason(),
                             nullptr);
            return false;
        }
    }
    const char *keyData = o.keyData != nullptr ? o.keyData : o.keyFile == nullptr ? o.certData : nullptr;
    KeyId id{"", FileVersion(nullptr)};
    EVP_PKEY *key = nullptr;
    std::string failure;
    if (keyData != nullptr) {
        /* Not kept beyond the contexts that use it: a key given as text lives and dies with them. */
        key = ReadPrivateKey(state, [keyData] { return TextBio(keyData); });
        failure = "unable to set private key data: ";
    } else {
        const char *keyName = o.keyFile != nullptr ? o.keyFile : o.certFile;
        NativeName native(interp, keyName);
        const char *path = native.get();
        if (path == nullptr) {
            return false;
        }
        id = KeyId{path, FileVersion(path)};
        key = FindKey(id);
        if (key == nullptr) {
            key = ReadPrivateKey(state, [path] { return UniqueBio(BIO_new_file(path, "r")); });
        }
        failure = std::string("unable to set public key file ") + keyName + " ";
    }
    int used = key != nullptr ? SSL_CTX_use_PrivateKey(ctx, key) : 0;
    EVP_PKEY_free(key);
    if (used <= 0) {
        /* A password script that failed has left its own message in the result. */
        Tcl_ResetResult(interp);
        Tcl_AppendResult(interp, failure.c_str(), TakeSslReason(), nullptr);
        return false;
    }
    if (SSL_CTX_check_private_key(ctx) == 0) {
        Tcl_AppendResult(interp, "private key does not match the certificate public key", nullptr);
        return false;
    }
    EVP_PKEY *loaded = SSL_CTX_get0_privatekey(ctx);
    if (keyData == nullptr && loaded != nullptr) {
        StoreKey(id, loaded);
    }
    return true;
}

/*
 * What a context carries besides OpenSSL's own settings: the server's
 * ALPN preference, the key log file, and the newest client session per
 * peer.
 */
using UniqueSession = std::unique_ptr<SSL_SESSION, SslDeleter<SSL_SESSION, SSL_SESSION_free>>;

/* Peers whose sessions a client context keeps, the least recently used forgotten first. */
constexpr size_t maxClientSessions = 100;

/* A session within its lifetime at NOW; the server would refuse an older one. */
bool SessionCurrent(const SSL_SESSION *session, long now) {
    if (now - SSL_SESSION_get_time(session) >= SSL_SESSION_get_timeout(session)) {
        return false;
    }
    /* A session stands for the server's certificate, which a full handshake would now refuse once expired. */
    X509 *peer = SSL_SESSION_get0_peer(const_cast<SSL_SESSION *>(session));
    time_t at = static_cast<time_t>(now);
    return peer == nullptr || X509_cmp_time(X509_get0_notAfter(peer), &at) > 0;
}

struct ContextExtras {
    std::string alpn;
    std::unique_ptr<KeyLog> keyLog;
    std::string sessionContext; /* the context's options and trust, digested */
    std::mutex sessionsMutex;
    LruMap<std::string, UniqueSession> sessions{maxClientSessions};
};

void FreeExtras(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
    delete static_cast<ContextExtras *>(ptr);
}

int ExtrasIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeExtras);
    return index;
}

ContextExtras *Extras(const SSL_CTX *ctx) {
    return static_cast<ContextExtras *>(SSL_CTX_get_ex_data(ctx, ExtrasIndex()));
}

/* A server picks the first of its own protocols that the client offers; none in common is no ALPN. */
int OnAlpnSelect(SSL *ssl, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                 unsigned int inlen, void *) {
    ContextExtras *x = Extras(SSL_get_SSL_CTX(ssl));
    if (x == nullptr || x->alpn.empty()) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    const unsigned char *ours = reinterpret_cast<const unsigned char *>(x->alpn.data());
    unsigned char *chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, ours, static_cast<unsigned int>(x->alpn.size()), in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

/* One line of the NSS key log format. */
void OnKeyLogLine(const SSL *ssl, const char *line) {
    ContextExtras *x = Extras(SSL_get_SSL_CTX(ssl));
    if (x != nullptr && x->keyLog) {
        x->keyLog->Append(line);
    }
}

/*
 * A client keeps the newest session per peer, offered to the next import
 * of this context that names the same peer. Only a session whose peer
 * passed OpenSSL's own verification is kept: one accepted by a script's
 * verdict must not let a later import skip that check.
 */
int OnNewSession(SSL *ssl, SSL_SESSION *session) {
    ChannelState *state = static_cast<ChannelState *>(SSL_get_app_data(ssl));
    ContextExtras *x = Extras(SSL_get_SSL_CTX(ssl));
    /* A server's session may have to wait for the verdict on its client. */
    if (state != nullptr && state->server) {
        return HoldServerSession(state, session) ? 1 : 0;
    }
    if (state == nullptr || x == nullptr || state->peerKey == nullptr || state->server ||
        ((state->verifyMode & SSL_VERIFY_PEER) && SSL_get_verify_result(ssl) != X509_V_OK)) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(x->sessionsMutex);
    long now = static_cast<long>(time(nullptr));
    x->sessions.EraseIf([now](const std::string &, const UniqueSession &s) { return !SessionCurrent(s.get(), now); });
    x->sessions.Put(Tcl_GetString(state->peerKey.get()), UniqueSession(session));
    return 1;
}

/* Applies the TLS 1.3 suites, groups, ALPN and key log of O; false with the message in the result. */
bool SetNegotiation(Tcl_Interp *interp, SSL_CTX *ctx, const ContextOptions &o) {
    if (o.cipherSuites != nullptr) {
        int suites = 0;
        if (SSL_CTX_set_ciphersuites(ctx, o.cipherSuites)) {
            STACK_OF(SSL_CIPHER) *all = SSL_CTX_get_ciphers(ctx);
            for (int i = 0; all != nullptr && i < sk_SSL_CIPHER_num(all); i++) {
                if (strcmp(SSL_CIPHER_get_version(sk_SSL_CIPHER_value(all, i)), "TLSv1.3") == 0) {
                    suites++;
                }
            }
        }
        if (suites == 0 && o.cipherSuites[0] != '\0') {
            Tcl_AppendResult(interp, "bad -ciphersuites \"", o.cipherSuites,
                             "\": it enables no TLS 1.3 cipher suite", nullptr);
            return false;
        }
    }
    if (o.groups != nullptr && !SSL_CTX_set1_groups_list(ctx, o.groups)) {
        ERR_clear_error();
        /* Name the group that was refused. */
        std::string list(o.groups), bad = list;
        for (size_t start = 0; start <= list.size();) {
            size_t end = list.find(':', start);
            std::string name = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (name.empty() || !SSL_CTX_set1_groups_list(ctx, name.c_str())) {
                bad = name;
                break;
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        ERR_clear_error();
        Tcl_AppendResult(interp, "unknown group \"", bad.c_str(), "\" in -groups \"", o.groups, "\"", nullptr);
        return false;
    }
    auto extras = std::make_unique<ContextExtras>();
    extras->alpn = o.alpn;
    /* Opened here, once, and not by OpenSSL at each line. */
    if (!OpenKeyLog(interp, o, &extras->keyLog)) {
        return false;
    }
    if (extras->keyLog) {
        SSL_CTX_set_keylog_callback(ctx, OnKeyLogLine);
    }
    if (!o.alpn.empty()) {
        /* Inverted convention: 0 is success here. */
        if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char *>(o.alpn.data()),
                                    static_cast<unsigned int>(o.alpn.size())) != 0) {
            Tcl_AppendResult(interp, "couldn't set the ALPN protocols: ", TakeSslReason(), nullptr);
            return false;
        }
        SSL_CTX_set_alpn_select_cb(ctx, OnAlpnSelect, nullptr);
    }
    SSL_CTX_set_client_hello_cb(ctx, OnClientHello, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_CLIENT);
    SSL_CTX_sess_set_new_cb(ctx, OnNewSession);
    WatchTickets(ctx);
    if (!SSL_CTX_set_ex_data(ctx, ExtrasIndex(), extras.get())) {
        Tcl_AppendResult(interp, "couldn't create SSL context: ", TakeSslReason(), nullptr);
        return false;
    }
    extras.release();
    return true;
}

/*
 * Completes a certificate that came without its chain from the trust store
 * once, for every handshake of the context: otherwise OpenSSL searches the
 * store (the system's hashed directory included) in each handshake for the
 * same chain. A chain that cannot be completed is sent as far as it goes,
 * as that search would send it; a certificate given with its chain is sent
 * as given.
 */
void CompleteChainOnce(SSL_CTX *ctx) {
    STACK_OF(X509) *given = nullptr;
    if (SSL_CTX_get0_certificate(ctx) == nullptr || !SSL_CTX_get0_chain_certs(ctx, &given) ||
        sk_X509_num(given) > 0) {
        return;
    }
    SSL_CTX_build_cert_chain(ctx, SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR | SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR);
}

/* A new SSL context for OPTIONS; NULL with the message in the result. */
SSL_CTX *BuildSslContext(ChannelState *state, const ContextOptions &o, const std::string &sessionContext) {
    Tcl_Interp *interp = state->interp;
    int minVersion = 0, maxVersion = 0;
    if (!ProtocolRange(interp, o.protocols, &minVersion, &maxVersion)) {
        return nullptr;
    }
    /* No TLS 1.3 suite is no TLS 1.3: OpenSSL would refuse to offer anything at all. */
    if (o.cipherSuites != nullptr && o.cipherSuites[0] == '\0' && maxVersion == TLS1_3_VERSION) {
        if (minVersion == TLS1_3_VERSION) {
            Tcl_AppendResult(interp, "bad -ciphersuites \"\": it enables no TLS 1.3 cipher suite", nullptr);
            return nullptr;
        }
        maxVersion = TLS1_2_VERSION;
    }
    UniqueSslCtx ctx(SSL_CTX_new(TLS_method()));
    if (!ctx || !SSL_CTX_set_min_proto_version(ctx.get(), minVersion) ||
        !SSL_CTX_set_max_proto_version(ctx.get(), maxVersion)) {
        Tcl_AppendResult(interp, "couldn't create SSL context: ", TakeSslReason(), nullptr);
        return nullptr;
    }
    /*
     * A peer that closes without its closing alert ends the stream like end
     * of file; a server's cipher order wins over the client's.
     */
    SSL_CTX_set_options(ctx.get(), SSL_OP_ALL | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_CIPHER_SERVER_PREFERENCE);
    /*
     * No SSL_MODE_RELEASE_BUFFERS: it frees and allocates the buffers
     * around every record of a bulk transfer (a tenth of the time went to
     * the heap's growing and trimming); the driver releases them when the
     * connection goes idle instead.
     */
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_sess_set_cache_size(ctx.get(), 128);
    /*
     * With read-ahead, a larger buffer takes several records per read from
     * the channel beneath; released buffers keep idle connections small.
     */
    SSL_CTX_set_default_read_buffer_len(ctx.get(), 64 * 1024);
    /*
     * Sessions resume only into a context with the same settings: a session
     * made without client verification must not pass where one is required.
     */
    SSL_CTX_set_session_id_context(ctx.get(), reinterpret_cast<const unsigned char *>(sessionContext.data()),
                                   static_cast<unsigned int>(sessionContext.size()));
    /* A list of unknown names leaves OpenSSL's default in force: the script asked for something else. */
    if (o.cipherList != nullptr && !SSL_CTX_set_cipher_list(ctx.get(), o.cipherList)) {
        ERR_clear_error();
        Tcl_AppendResult(interp, "bad -cipher \"", o.cipherList, "\": it enables no cipher for TLS 1.2 or earlier",
                         nullptr);
        return nullptr;
    }
    /* OpenSSL's own choice of group, sized to the certificate's key. */
    SSL_CTX_set_dh_auto(ctx.get(), 1);
    if (!SetNegotiation(interp, ctx.get(), o)) {
        return nullptr;
    }
    Extras(ctx.get())->sessionContext = sessionContext;

    if ((o.certFile != nullptr || o.certData != nullptr) && !LoadCredentials(state, ctx.get(), o)) {
        return nullptr;
    }
    NativeName file(interp, o.caFile), dir(interp, o.caDir);
    if ((o.caFile != nullptr && file.get() == nullptr) || (o.caDir != nullptr && dir.get() == nullptr)) {
        return nullptr;
    }
    /*
     * A named CA is trusted alone, as curl's --cacert and a new context of
     * Python, Node or Go do; without one, the system's CAs are, so that
     * public servers verify by default.
     */
    bool named = o.caFile != nullptr || o.caDir != nullptr || o.caData != nullptr;
    bool system = o.systemCa < 0 ? !named : o.systemCa != 0;
    if (!SetTrust(interp, ctx.get(), o, file.get(), dir.get(), system) || !ApplyPeerChecks(interp, ctx.get(), o)) {
        return nullptr;
    }
    CompleteChainOnce(ctx.get());
    ERR_clear_error();
    return ctx.release();
}

/*
 * The shared contexts. An entry lives while channels use it and, idle,
 * for as long as a session it issued may come back; an entry whose files
 * have changed on disk is dropped once its last channel is gone.
 */
struct ContextEntry {
    std::string key;   /* options and file versions */
    std::string names; /* options alone: equal for every version of the files */
    SSL_CTX *ctx;      /* the cache's own reference */
    int users = 0;
    bool stale = false;
    time_t idleSince = 0;
    unsigned long idleOrder = 0; /* when it went idle, exact where seconds are equal */
};

constexpr time_t idleSeconds = 300;
constexpr size_t maxIdleEntries = 32;

Tcl_Mutex contextMutex;
unsigned long idleCount = 0;
std::map<std::string, std::unique_ptr<ContextEntry>> *contextCache = nullptr;
std::map<SSL_CTX *, ContextEntry *> *contextOwners = nullptr;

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

/* Drops an entry; the cache's lock is held. */
void DropEntry(ContextEntry *entry) {
    SSL_CTX *ctx = entry->ctx;
    contextOwners->erase(ctx);
    contextCache->erase(entry->key);
    SSL_CTX_free(ctx);
}

/* Frees idle entries past their time, and the oldest beyond the idle limit; the lock is held. */
void SweepIdle(time_t now) {
    std::vector<ContextEntry *> idle;
    for (auto &item : *contextCache) {
        if (item.second->users == 0) {
            idle.push_back(item.second.get());
        }
    }
    std::sort(idle.begin(), idle.end(),
              [](const ContextEntry *a, const ContextEntry *b) { return a->idleOrder < b->idleOrder; });
    size_t left = idle.size();
    for (ContextEntry *entry : idle) {
        if (entry->stale || now - entry->idleSince >= idleSeconds || left > maxIdleEntries) {
            DropEntry(entry);
            left--;
        }
    }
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

}  // namespace

ContextRef AcquireContext(ChannelState *state, const ContextOptions &o) {
    Tcl_Interp *interp = state->interp;
    NativeName cert(interp, o.certFile), key(interp, o.keyFile != nullptr ? o.keyFile : o.certFile),
        file(interp, o.caFile), dir(interp, o.caDir);
    if ((o.certFile != nullptr && cert.get() == nullptr) || (o.keyFile != nullptr && key.get() == nullptr) ||
        (o.caFile != nullptr && file.get() == nullptr) || (o.caDir != nullptr && dir.get() == nullptr)) {
        return nullptr;
    }
    /* As curl and the browsers do, a debugging aid: SSLKEYLOGFILE when no -keylog is given. */
    const char *keyLogName = o.keyLog;
    bool keyLogFromEnv = false;
    if (keyLogName == nullptr) {
        const char *env = getenv("SSLKEYLOGFILE");
        keyLogName = env != nullptr && env[0] != '\0' ? env : nullptr;
        keyLogFromEnv = keyLogName != nullptr;
    }
    NativeName keyLog(keyLogFromEnv ? nullptr : interp, keyLogName);
    if (keyLogName != nullptr && keyLog.get() == nullptr) {
        if (!keyLogFromEnv) {
            return nullptr;
        }
        ReportKeyLogEnv(keyLogName, "the name cannot be translated");
    }
    ContextOptions built = o;
    built.keyLog = keyLog.get();
    built.keyLogName = keyLogName;
    built.keyLogFromEnv = keyLogFromEnv;
    std::string names;
    AddField(&names, std::to_string(o.protocols) + ":" + std::to_string(o.verifyMode));
    AddField(&names, o.cipherList != nullptr ? o.cipherList : "");
    AddField(&names, o.cipherSuites != nullptr ? std::string("=") + o.cipherSuites : "");
    AddField(&names, o.groups != nullptr ? o.groups : "");
    AddField(&names, o.alpn);
    AddField(&names, o.certFile != nullptr ? cert.get() : "");
    AddField(&names, key.get() != nullptr ? key.get() : "");
    AddField(&names, o.caFile != nullptr ? file.get() : "");
    AddField(&names, o.caDir != nullptr ? dir.get() : "");
    /* A refused SSLKEYLOGFILE leaves its contexts without a log; a refused -keylog fails its import. */
    AddField(&names, built.keyLog == nullptr ? "" : std::string(keyLogFromEnv ? "env:" : "") + built.keyLog);
    AddField(&names, DigestOf(o.certData) + ":" + DigestOf(o.keyData) + ":" + DigestOf(o.caData) + ":" +
                         std::to_string(o.systemCa));
    std::string checks;
    AddPeerChecksKey(&checks, o);
    AddField(&names, checks);
    std::string fullKey = names;
    AddVersion(&fullKey, cert.get());
    AddVersion(&fullKey, key.get());
    AddVersion(&fullKey, file.get());
    AddVersion(&fullKey, DefaultCertFile());
    AddField(&fullKey, CrlFileVersion(interp, o.crlFile));

    time_t now = time(nullptr);
    Tcl_MutexLock(&contextMutex);
    if (contextCache == nullptr) {
        contextCache = new std::map<std::string, std::unique_ptr<ContextEntry>>();
        contextOwners = new std::map<SSL_CTX *, ContextEntry *>();
    }
    SweepIdle(now);
    auto it = contextCache->find(fullKey);
    if (it != contextCache->end()) {
        ContextEntry *entry = it->second.get();
        entry->users++;
        SSL_CTX_up_ref(entry->ctx);
        Tcl_MutexUnlock(&contextMutex);
        return ContextRef(entry->ctx);
    }
    Tcl_MutexUnlock(&contextMutex);

    /* Built outside the lock: a password script may run, and may import too. */
    SSL_CTX *fresh = BuildSslContext(state, built, SessionContext(names));
    if (fresh == nullptr) {
        return nullptr;
    }
    Tcl_MutexLock(&contextMutex);
    if (contextCache == nullptr) {
        /* Tcl is exiting: the context stays the channel's own. */
        Tcl_MutexUnlock(&contextMutex);
        return ContextRef(fresh);
    }
    it = contextCache->find(fullKey);
    if (it != contextCache->end()) {
        /* Someone built the same context meanwhile; theirs is shared. */
        SSL_CTX_free(fresh);
    } else {
        for (auto &item : *contextCache) {
            if (item.second->names == names) {
                item.second->stale = true;
            }
        }
        auto entry = std::make_unique<ContextEntry>();
        entry->key = fullKey;
        entry->names = names;
        entry->ctx = fresh;
        contextOwners->emplace(fresh, entry.get());
        it = contextCache->emplace(fullKey, std::move(entry)).first;
    }
    ContextEntry *entry = it->second.get();
    entry->users++;
    SSL_CTX_up_ref(entry->ctx);
    /* Superseded versions that nobody uses go now. */
    SweepIdle(now);
    Tcl_MutexUnlock(&contextMutex);
    return ContextRef(entry->ctx);
}

void OfferSession(ChannelState *state) {
    SSL *ssl = state->ssl.get();
    ContextExtras *x = Extras(SSL_get_SSL_CTX(ssl));
    if (x == nullptr || state->peerKey != nullptr || state->server) {
        return;
    }
    /* The peer is the name asked for (or the address) and the port: a session goes to no other. */
    Tcl_DString peer;
    Tcl_DStringInit(&peer);
    if (Tcl_GetChannelOption(nullptr, Sealix_GetParent(state), "-peername", &peer) != TCL_OK) {
        Tcl_DStringFree(&peer);
        return;
    }
    Tcl_Obj *words = Tcl_NewStringObj(Tcl_DStringValue(&peer), Tcl_DStringLength(&peer));
    Tcl_DStringFree(&peer);
    Tcl_IncrRefCount(words);
    Tcl_Size count = 0;
    Tcl_Obj **parts;
    if (Tcl_ListObjGetElements(nullptr, words, &count, &parts) == TCL_OK && count == 3) {
        const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        state->peerKey.reset(Tcl_ObjPrintf("%s:%s", name != nullptr ? name : Tcl_GetString(parts[0]),
                                           Tcl_GetString(parts[2])));
    }
    Tcl_DecrRefCount(words);
    if (state->peerKey == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(x->sessionsMutex);
    const char *peerKey = Tcl_GetString(state->peerKey.get());
    UniqueSession *found = x->sessions.Find(peerKey);
    if (found == nullptr) {
        return;
    }
    SSL_SESSION *session = found->get();
    /* Made under another verification (-command): it stays for the imports of that one. */
    if (!SessionFits(state, session)) {
        return;
    }
    bool usable = SessionCurrent(session, static_cast<long>(time(nullptr))) && SSL_SESSION_is_resumable(session) &&
                  SSL_set_session(ssl, session);
    /* A TLS 1.3 ticket is good for one connection; the next one brings a new ticket. */
    if (!usable || SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) {
        x->sessions.Erase(peerKey);
    }
}

std::string ContextSessionId(const SSL_CTX *ctx) {
    ContextExtras *x = Extras(ctx);
    return x != nullptr ? x->sessionContext : std::string();
}

ContextRef ShareContext(SSL_CTX *ctx) {
    Tcl_MutexLock(&contextMutex);
    if (contextOwners != nullptr) {
        auto it = contextOwners->find(ctx);
        if (it != contextOwners->end()) {
            it->second->users++;
        }
    }
    SSL_CTX_up_ref(ctx);
    Tcl_MutexUnlock(&contextMutex);
    return ContextRef(ctx);
}

void ReleaseContext(SSL_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    Tcl_MutexLock(&contextMutex);
    if (contextOwners != nullptr) {
        auto it = contextOwners->find(ctx);
        if (it != contextOwners->end() && --it->second->users == 0) {
            it->second->idleSince = time(nullptr);
            it->second->idleOrder = ++idleCount;
            SweepIdle(it->second->idleSince);
        }
    }
    Tcl_MutexUnlock(&contextMutex);
    SSL_CTX_free(ctx);
}

void FreeContextCache(void) {
    Tcl_MutexLock(&contextMutex);
    if (contextCache != nullptr) {
        /* Channels still open keep their own references. */
        for (auto &item : *contextCache) {
            SSL_CTX_free(item.second->ctx);
        }
        delete contextCache;
        delete contextOwners;
        contextCache = nullptr;
        contextOwners = nullptr;
    }
    Tcl_MutexUnlock(&contextMutex);
    FreeKeyCache();
    FreeTrustCache();
}
