/*
 * verify.cpp --
 *
 *	OpenSSL's progress and certificate-verification callbacks, reported to
 *	the channel's -command prefix as "info" and "verify" callbacks.
 */

#include "internal.h"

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

struct VerifyVerdict {
    int verdict;
};

void TakeVerdict(ChannelState *state, int code, void *data) {
    VerifyVerdict *v = static_cast<VerifyVerdict *>(data);
    if (code != TCL_OK) {
        Tcl_BackgroundError(state->interp);
        v->verdict = 0;
        return;
    }
    Tcl_Obj *result = Tcl_GetObjResult(state->interp);
    Tcl_Size length;
    Tcl_GetStringFromObj(result, &length);
    if (length == 0) {
        return;
    }
    /* The answer must be an integer; a boolean word such as "true" refuses. */
    if (Tcl_GetIntFromObj(state->interp, result, &v->verdict) != TCL_OK) {
        Tcl_BackgroundError(state->interp);
        v->verdict = 0;
    }
}

}  // namespace

void OnSslInfo(const SSL *ssl, int where, int ret) {
    ChannelState *state = static_cast<ChannelState *>(SSL_get_app_data(ssl));
    if (state != nullptr && (state->flags & STATE_HANDSHAKE_PENDING) == 0) {
        state->flags |= STATE_POST_HANDSHAKE;
    }
    if (state == nullptr || state->commandScript == nullptr || IsClosed(state)) {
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
    Tcl_Obj *words[] = {Tcl_NewStringObj("info", -1),
                        Tcl_NewStringObj(Tcl_GetChannelName(state->channel), -1),
                        Tcl_NewStringObj(major, -1), Tcl_NewStringObj(minor, -1),
                        Tcl_NewStringObj(message, -1)};
    /* A failing info script changes nothing; its error is not reported. */
    InvokeCallback(state, state->commandScript, words, 5, 0, nullptr, nullptr);
}

int OnVerifyPeer(int ok, X509_STORE_CTX *ctx) {
    SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    ChannelState *state = static_cast<ChannelState *>(SSL_get_app_data(ssl));
    if (state == nullptr || IsClosed(state)) {
        return 0;
    }
    X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    const char *errorText = ok ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));

    if (state->commandScript == nullptr) {
        /*
         * Peers are verified by default: OpenSSL's verdict stands whenever
         * the import asked to verify the peer ("-request" false is the
         * explicit way to accept any certificate).
         */
        return (state->verifyMode & SSL_VERIFY_PEER) ? ok : 1;
    }
    Tcl_Obj *certObj = cert != nullptr ? Sealix_NewX509Obj(state->interp, cert) : Tcl_NewListObj(0, nullptr);
    Tcl_Obj *words[] = {Tcl_NewStringObj("verify", -1),
                        Tcl_NewStringObj(Tcl_GetChannelName(state->channel), -1),
                        Tcl_NewIntObj(depth),
                        certObj,
                        Tcl_NewIntObj(ok),
                        Tcl_NewStringObj(errorText, -1)};
    VerifyVerdict v{ok};
    InvokeCallback(state, state->commandScript, words, 6, 1, TakeVerdict, &v);
    /* A script that closed the channel has ended the handshake too. */
    return IsClosed(state) ? 0 : v.verdict;
}
