/*
 * handshake.cpp --
 *
 *	Driving the TLS handshake of one channel, blocking or not, and the
 *	mapping of SSL results that the data path shares.
 */

#include "driver.h"

#include <poll.h>

#include <cerrno>

SslOutcome ClassifySslResult(SSL *ssl, int result) {
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return SslOutcome::Retry;
    case SSL_ERROR_ZERO_RETURN:
        return SslOutcome::PeerClosed;
    case SSL_ERROR_SSL:
        return SslOutcome::SslError;
    default:
        return SslOutcome::Transport;
    }
}

bool WaitForParent(ChannelState *state, SSL *ssl) {
    Tcl_Channel parent = Sealix_GetParent(state);
    int direction = SSL_want_write(ssl) ? TCL_WRITABLE : TCL_READABLE;
    if (direction == TCL_READABLE && Tcl_InputBuffered(parent) > 0) {
        return true;
    }
    ClientData handle;
    if (Tcl_GetChannelHandle(parent, direction, &handle) != TCL_OK) {
        return false;
    }
    struct pollfd pfd = {static_cast<int>(reinterpret_cast<intptr_t>(handle)),
                         static_cast<short>(direction == TCL_READABLE ? POLLIN : POLLOUT), 0};
    int r;
    do {
        r = poll(&pfd, 1, -1);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

namespace {

/* Reports a failure for good: the channel's handshake cannot be resumed. */
int FailHandshake(ChannelState *state, const char *message, int *errorCodePtr) {
    Sealix_Error(state, message);
    state->flags |= STATE_HANDSHAKE_FAILED;
    *errorCodePtr = ECONNABORTED;
    return -1;
}

}  // namespace

extern "C" int Sealix_WaitForConnect(ChannelState *state, int *errorCodePtr) {
    if (state->flags & STATE_HANDSHAKE_FAILED) {
        *errorCodePtr = ECONNRESET;
        return -1;
    }
    /* Scripts run inside the handshake may close the channel. */
    StateHold hold(state);
    SSL *ssl = state->ssl;
    for (;;) {
        /* SSL_get_error needs an empty queue to classify this call alone. */
        ERR_clear_error();
        int r = (state->flags & STATE_SERVER) ? SSL_accept(ssl) : SSL_connect(ssl);
        if (IsClosed(state)) {
            *errorCodePtr = ECONNRESET;
            return -1;
        }
        if (r > 0) {
            (void)BIO_flush(state->sslBio);
            /* The channel beneath may have been watched for what the handshake needed. */
            DriverWatch(state, state->interestMask);
            return 1;
        }
        SslOutcome outcome = ClassifySslResult(ssl, r);
        long verifyResult = SSL_get_verify_result(ssl);
        if (outcome == SslOutcome::SslError) {
            /*
             * A refused certificate is reported with OpenSSL's verification
             * text (which says why), not the generic reason it queues.
             */
            unsigned long error = ERR_get_error();
            const char *reason = SslReasonText(error);
            if (ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_CERTIFICATE_VERIFY_FAILED &&
                verifyResult != X509_V_OK) {
                reason = X509_verify_cert_error_string(verifyResult);
            }
            return FailHandshake(state, reason, errorCodePtr);
        }
        if (outcome == SslOutcome::Retry) {
            if (state->flags & STATE_NONBLOCKING) {
                /* Watch the channel beneath for what the handshake now waits for. */
                DriverWatch(state, state->interestMask);
                *errorCodePtr = EAGAIN;
                return -1;
            }
            if (WaitForParent(state, ssl)) {
                continue;
            }
            *errorCodePtr = EAGAIN;
            return -1;
        }
        if (r == 0) {
            *errorCodePtr = ECONNRESET;
            return -1;
        }
        if ((state->flags & STATE_SERVER) && verifyResult != X509_V_OK) {
            return FailHandshake(state, X509_verify_cert_error_string(verifyResult), errorCodePtr);
        }
        int code = Tcl_GetErrno();
        *errorCodePtr = code != 0 ? code : ECONNRESET;
        return -1;
    }
}
