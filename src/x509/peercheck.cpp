/*
 * peercheck.cpp --
 *
 *	The checks that a context adds to OpenSSL's verification of the
 *	peer's chain, and the texts that say why a peer was refused.
 */

#include "../context/context.h"
#include "x509.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

namespace {

void FreeChecks(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) { delete static_cast<PeerChecks *>(ptr); }

int ChecksIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeChecks);
    return index;
}

/* The reason a check of ours refused the peer: OpenSSL's own code for it says only "application verification". */
int RefusalIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

/*
 * OpenSSL's verification of the peer's chain, with the context's checks
 * around it. A pin is checked first: a key that matches none is refused
 * whatever the chain, before any verify callback is recorded. A pin that
 * matches stands for the trust that -request 0 does not ask of the chain.
 */
int OnCertVerify(X509_STORE_CTX *ctx, void *) {
    SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    ChannelState *state = ssl != nullptr ? static_cast<ChannelState *>(SSL_get_app_data(ssl)) : nullptr;
    PeerChecks *checks = ssl != nullptr ? PeerChecksOf(SSL_get_SSL_CTX(ssl)) : nullptr;
    if (checks == nullptr) {
        /* A context of an -sni answer may have none of the checks of the one it replaced. */
        return X509_verify_cert(ctx) > 0;
    }
    if (state == nullptr) {
        /* Checks that cannot be made for lack of their channel refuse the peer. */
        return 0;
    }
    if (!PinsMatch(*checks, X509_STORE_CTX_get0_cert(ctx))) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        NoteRefusal(ssl, "public key does not match pinned public key");
        return 0;
    }
    if (checks->crlFlags != 0) {
        /* The context keeps the CRLs; the verification only reads them. */
        X509_STORE_CTX_set0_crls(ctx, checks->crls);
        X509_STORE_CTX_set_flags(ctx, checks->crlFlags);
    }
    int ok = X509_verify_cert(ctx) > 0;
    /* The chain's verdict counts only where the import asked for it; the pin alone decides otherwise. */
    if (!(state->verifyMode & SSL_VERIFY_PEER)) {
        return 1;
    }
    return ok;
}

}  // namespace

PeerChecks *PeerChecksOf(const SSL_CTX *ctx) {
    return ctx != nullptr ? static_cast<PeerChecks *>(SSL_CTX_get_ex_data(ctx, ChecksIndex())) : nullptr;
}

void NoteRefusal(SSL *ssl, const char *text) { SSL_set_ex_data(ssl, RefusalIndex(), const_cast<char *>(text)); }

bool ApplyPeerChecks(Tcl_Interp *interp, SSL_CTX *ctx, const ContextOptions &o) {
    if (!ApplyOcsp(interp, ctx, o)) {
        return false;
    }
    auto checks = std::make_unique<PeerChecks>();
    checks->pins = o.pins;
    if (!LoadCrls(interp, o, checks.get())) {
        return false;
    }
    if (checks->pins.empty() && checks->crlFlags == 0) {
        return true;
    }
    if (!SSL_CTX_set_ex_data(ctx, ChecksIndex(), checks.get())) {
        Tcl_AppendResult(interp, "couldn't create SSL context: ", TakeSslReason(), nullptr);
        return false;
    }
    checks.release();
    SSL_CTX_set_cert_verify_callback(ctx, OnCertVerify, nullptr);
    return true;
}

int PeerVerifyMode(SSL_CTX *ctx, int verifyMode, bool server) {
    const PeerChecks *checks = PeerChecksOf(ctx);
    if (checks == nullptr || checks->pins.empty()) {
        return verifyMode;
    }
    /* A pinned peer must show its key: a server without a client certificate to check refuses the client. */
    return verifyMode | SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE : 0);
}

const char *RefusalNote(const SSL *ssl) {
    return ssl != nullptr ? static_cast<const char *>(SSL_get_ex_data(ssl, RefusalIndex())) : nullptr;
}

const char *VerifyResultText(const SSL *ssl, long result) {
    const char *note = result == X509_V_ERR_APPLICATION_VERIFICATION ? RefusalNote(ssl) : nullptr;
    return note != nullptr ? note : X509_verify_cert_error_string(result);
}

void AddPeerChecksKey(std::string *key, const ContextOptions &o) {
    key->append(std::to_string(o.crlCheck) + ":" + (o.crlFile != nullptr ? o.crlFile : "") + ":");
    if (o.crlData != nullptr) {
        /* What a cache keeps of given text: its digest, never the text. */
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(o.crlData, strlen(o.crlData), md, &length, EVP_sha256(), nullptr)) {
            key->append(reinterpret_cast<char *>(md), length);
        }
    }
    key->push_back(':');
    AddOcspKey(key, o);
    static const char hex[] = "0123456789abcdef";
    for (const std::string &pin : o.pins) {
        for (unsigned char c : pin) {
            key->push_back(hex[c >> 4]);
            key->push_back(hex[c & 15]);
        }
        key->push_back(',');
    }
}
