/*
 * context.h --
 *
 *	The SSL contexts of imports: the options that make one, the trust,
 *	credentials and key log it is built with, and the caches that share
 *	contexts, trust stores, keys and client sessions between imports.
 */

#ifndef SEALIX_CONTEXT_H
#define SEALIX_CONTEXT_H

#include "../core/internal.h"
#include "lru.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

/* One protocol version that an import can switch on or off. */
struct ProtocolInfo {
    int bit;
    int version;        /* 0: OpenSSL 3 does not offer it */
    const char *option; /* the import option, "-tls1.2" */
    const char *word;   /* the word of sealix::ciphers, "tls1.2" */
    const char *name;   /* for messages, "TLS 1.2" */
};

/* Every protocol, oldest first: the one table that options, ciphers and contexts read. */
constexpr int protocolCount = 6;
extern const ProtocolInfo protocolTable[protocolCount];

/*
 * The import options that live in the SSL context. Two imports with equal
 * options (and unchanged files) share one context, and with it the
 * server's session cache. Texts are NULL when not given.
 */
struct ContextOptions {
    int protocols = 0;
    const char *keyFile = nullptr;
    const char *certFile = nullptr;
    const char *caDir = nullptr;
    const char *caFile = nullptr;
    const char *cipherList = nullptr;
    const char *cipherSuites = nullptr; /* TLS 1.3; "" enables none */
    const char *groups = nullptr;
    const char *keyLog = nullptr;     /* native name */
    const char *keyLogName = nullptr; /* as the script or the environment gave it */
    bool keyLogFromEnv = false;       /* SSLKEYLOGFILE: refused without failing the import */
    std::string alpn; /* wire form; empty: no ALPN */
    const char *certData = nullptr; /* PEM text in place of the files */
    const char *keyData = nullptr;
    const char *caData = nullptr;
    int systemCa = -1; /* trust the system's CAs: 1, 0, or -1 for "when no CA is named" */
    int verifyMode = 0;
    std::vector<std::string> pins; /* SHA-256 digests of the public keys the peer may have; none: any */
    const char *crlFile = nullptr;  /* as the script gave it */
    const char *crlData = nullptr;
    int crlCheck = -1; /* 0 none, 1 leaf, 2 chain; -1: leaf with a CRL, else none */
    int ocspMode = 0;         /* a client's: 0 none, 1 request, 2 require */
    std::string ocspResponse; /* a server's staple, DER; empty: none */
};

/* A key log file, opened once for a context; see keylog.cpp. */
class KeyLog {
public:
    /* NULL with the reason in *REASON for a file that may not receive secrets. */
    static std::unique_ptr<KeyLog> Open(const char *path, const char **reason);
    ~KeyLog();
    KeyLog(const KeyLog &) = delete;
    KeyLog &operator=(const KeyLog &) = delete;
    /* Appends one line; safe inside OpenSSL (no script, no channel, never waits). */
    void Append(const char *line);

private:
    explicit KeyLog(int fd) : fd_(fd) {}
    int fd_;
};

/*
 * The key log of O into *LOG. A -keylog file that may not be used fails
 * with the message in the result; SSLKEYLOGFILE's is reported once
 * (ReportKeyLogEnv) and the context goes without.
 */
bool OpenKeyLog(Tcl_Interp *interp, const ContextOptions &o, std::unique_ptr<KeyLog> *log);
void ReportKeyLogEnv(const char *name, const char *reason);

/*
 * A counted reference to the shared context for OPTIONS, built on first
 * use (asking STATE's password script for an encrypted key); NULL with the
 * message in the result.
 */
ContextRef AcquireContext(ChannelState *state, const ContextOptions &options);

/*
 * A client's peer, and the newest session kept for it in the channel's
 * context, offered to the handshake about to start.
 */
void OfferSession(ChannelState *state);

/* The options and trust of CTX as a session id context (empty for a context not built here). */
std::string ContextSessionId(const SSL_CTX *ctx);

/* Another counted reference to CTX, which a channel already holds (-model). */
ContextRef ShareContext(SSL_CTX *ctx);

/* Releases the shared contexts, keys and trust stores (at exit, before OpenSSL's clean-up). */
void FreeContextCache(void);

/* Within the context's own files. */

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

/* The version of a file on disk, so that a changed file is read anew. */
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

/* A memory BIO over TEXT, which must outlive it. */
inline UniqueBio TextBio(const char *text) { return UniqueBio(BIO_new_mem_buf(text, -1)); }

/* Peers whose sessions a client context keeps, the least recently used forgotten first. */
constexpr size_t maxClientSessions = 100;

/*
 * What a context carries besides OpenSSL's own settings: the server's
 * ALPN preference, the key log file, and the newest client session per
 * peer.
 */
struct ContextExtras {
    std::string alpn;
    std::unique_ptr<KeyLog> keyLog;
    std::string sessionContext; /* the context's options and trust, digested */
    std::mutex sessionsMutex;
    LruMap<std::string, UniqueSession> sessions{maxClientSessions};
};

/* The extras of CTX (NULL for a context not built here), and the index they are kept at. */
ContextExtras *Extras(const SSL_CTX *ctx);
int ExtrasIndex();

/* The SHA-256 of TEXT in hexadecimal: what caches keep of PEM given in memory, never the text. */
std::string DigestOf(const char *text);

/*
 * The cache keys of the options O (the key log resolved) and the native
 * names of their files: NAMES, the options alone, and FULLKEY, with the
 * versions of the files they name.
 */
void MakeContextKeys(Tcl_Interp *interp, const ContextOptions &o, const char *cert, const char *key, const char *file,
                     const char *dir, std::string *names, std::string *fullKey);

/* The session id context for the NAMES key: what is the same for every import that may resume a session. */
std::string SessionContext(const std::string &names);

/* A new SSL context for OPTIONS; NULL with the message in the result. */
UniqueSslCtx BuildSslContext(ChannelState *state, const ContextOptions &o, const std::string &sessionContext);

/*
 * Loads this end's certificate (chain) and private key into CTX; false
 * with the message in the result.
 */
bool LoadCredentials(ChannelState *state, SSL_CTX *ctx, const ContextOptions &o);

/*
 * Gives CTX the trust of the CA options (the native CAFILE and CADIR, the
 * system's CAs when SYSTEM is true); false with the message in the result.
 */
bool SetTrust(Tcl_Interp *interp, SSL_CTX *ctx, const ContextOptions &o, const char *caFile, const char *caDir,
              bool system);

/* The default certificate file, as X509_STORE_set_default_paths picks it. */
const char *DefaultCertFile();

/* OpenSSL's callbacks of a context: ALPN choice, key log lines, new sessions. */
int OnAlpnSelect(SSL *ssl, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                 unsigned int inlen, void *arg);
void OnKeyLogLine(const SSL *ssl, const char *line);
int OnNewSession(SSL *ssl, SSL_SESSION *session);

/* Free the trust stores and keys no context holds (at exit). */
void FreeTrustCache();
void FreeKeyCache();

#endif /* SEALIX_CONTEXT_H */
