/*
 * context.cpp --
 *
 *	The SSL context of an import: protocols, ciphers, groups and the
 *	callbacks it is built with, over the credentials, trust and checks
 *	of the peer that the other files of the context give it.
 */

#include "context.h"
#include "../callbacks/callbacks.h"
#include "../x509/x509.h"

#include <cstring>
#include <memory>
#include <string>

const ProtocolInfo protocolTable[protocolCount] = {
    {SEALIX_PROTO_SSL2, 0, "-ssl2", "ssl2", "SSL 2.0"},
    {SEALIX_PROTO_SSL3, 0, "-ssl3", "ssl3", "SSL 3.0"},
    {SEALIX_PROTO_TLS1, TLS1_VERSION, "-tls1", "tls1", "TLS 1.0"},
    {SEALIX_PROTO_TLS1_1, TLS1_1_VERSION, "-tls1.1", "tls1.1", "TLS 1.1"},
    {SEALIX_PROTO_TLS1_2, TLS1_2_VERSION, "-tls1.2", "tls1.2", "TLS 1.2"},
    {SEALIX_PROTO_TLS1_3, TLS1_3_VERSION, "-tls1.3", "tls1.3", "TLS 1.3"},
};

namespace {

/* Message for a protocol set that OpenSSL 3 cannot serve at all. */
void AppendUnsupported(Tcl_Interp *interp, int protocols) {
    bool both = (protocols & SEALIX_PROTO_SSL2) && (protocols & SEALIX_PROTO_SSL3);
    Tcl_AppendResult(interp, both ? "protocols SSL 2.0 and SSL 3.0 are" : "protocol ",
                     both ? "" : (protocols & SEALIX_PROTO_SSL2) ? "SSL 2.0 is" : "SSL 3.0 is",
                     " not supported by the SSL library", nullptr);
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

void FreeExtras(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
    delete static_cast<ContextExtras *>(ptr);
}

}  // namespace

int ExtrasIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeExtras);
    return index;
}

ContextExtras *Extras(const SSL_CTX *ctx) {
    return static_cast<ContextExtras *>(SSL_CTX_get_ex_data(ctx, ExtrasIndex()));
}

namespace {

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

}  // namespace

/* A new SSL context for OPTIONS; NULL with the message in the result. */
UniqueSslCtx BuildSslContext(ChannelState *state, const ContextOptions &o, const std::string &sessionContext) {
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
    return ctx;
}
