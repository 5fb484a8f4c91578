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

#include <memory>
#include <string>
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

#endif /* SEALIX_CONTEXT_H */
