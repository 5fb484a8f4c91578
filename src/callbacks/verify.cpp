/*
 * verify.cpp --
 *
 *	OpenSSL's progress and certificate-verification callbacks, reported to
 *	the channel's -command prefix as "info" and "verify" callbacks.
 */

#include "callbacks.h"
#include "../commands/commands.h"

namespace {

const char *InfoMajor(int where) {
    if (where & SSL_CB_ALERT) return "alert";
    if (where & SSL_ST_CONNECT) return "connect";
    if (where & SSL_ST_ACCEPT) return "accept";
    return "unknown";
}

const char *InfoMinor(int where) {
    if (where & SSL_CB_READ) return "read";
    if (where & SSL_CB_WRITE) return "write";
    if (where & SSL_CB_LOOP) return "loop";
    if (where & SSL_CB_EXIT) return "exit";
    return "unknown";
}

}  // namespace

void OnSslInfo(const SSL *ssl, int where, int ret) {
    ChannelState *state = static_cast<ChannelState *>(SSL_get_app_data(ssl));
    if (state == nullptr) {
        return;
    }
    if (where & SSL_CB_HANDSHAKE_START) {
        ResetVerify(state);
    }
    if (state->server && (where & SSL_CB_LOOP)) {
        NoteKeyExchange(state, ssl);
    }
    if (state->commandScript == nullptr || IsClosed(state)) {
        return;
    }
    const char *major, *minor;
    if (where & SSL_CB_HANDSHAKE_START) {
        major = "handshake";
        minor = "start";
    } else if (where & SSL_CB_HANDSHAKE_DONE) {
        major = "handshake";
        minor = "done";
    } else {
        major = InfoMajor(where);
        minor = InfoMinor(where);
    }
    const char *message;
    if ((where & (SSL_CB_LOOP | SSL_CB_EXIT)) == 0 && (where & SSL_CB_ALERT) != 0) {
        message = SSL_alert_desc_string_long(ret);
    } else {
        message = SSL_state_string_long(ssl);
    }
    /* OpenSSL is at work: the script hears of it once the call has returned. */
    QueueInfo(state, major, minor, message);
}

int OnVerifyPeer(int ok, X509_STORE_CTX *ctx) {
    SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    ChannelState *state = static_cast<ChannelState *>(SSL_get_app_data(ssl));
    if (state == nullptr || IsClosed(state)) {
        return 0;
    }
    if (state->commandScript == nullptr || CallbackInterp(state) == nullptr) {
        /*
         * Peers are verified by default: OpenSSL's verdict stands whenever
         * the import asked to verify the peer ("-request" false is the
         * explicit way to accept any certificate).
         */
        return (state->verifyMode & SSL_VERIFY_PEER) ? ok : 1;
    }
    return RecordVerifyStep(state, ssl, ok, ctx);
}
