/*
 * handshake.cpp --
 *
 *	Driving the TLS handshake of one channel, blocking or not, and the
 *	mapping of SSL results that the data path shares.
 */

#include "driver.h"

#include <cerrno>
#include <climits>
#include <ctime>

SslOutcome ClassifySslResult(SSL *ssl, int result) {
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return SslOutcome::Retry;
    case SSL_ERROR_ZERO_RETURN:
        return SslOutcome::PeerClosed;
    case SSL_ERROR_SSL:
        return SslOutcome::SslError;
    case SSL_ERROR_WANT_CLIENT_HELLO_CB:
    case SSL_ERROR_WANT_RETRY_VERIFY:
        return SslOutcome::Callback;
    default:
        return SslOutcome::Transport;
    }
}

Tcl_WideInt MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Tcl_WideInt>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int TimeLeft(ChannelState *state) {
    if (state->deadline == 0 || HandshakeSettled(state)) {
        return -1;
    }
    Tcl_WideInt left = state->deadline - MonotonicMs();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

WaitResult WaitForParent(ChannelState *state, SSL *ssl, bool withDeadline) {
    int timeout = withDeadline ? TimeLeft(state) : -1;
    if (timeout == 0) {
        return WaitResult::TimedOut;
    }
    if (!state->output.empty()) {
        WaitResult r = PollParent(state, TCL_WRITABLE, timeout);
        if (r == WaitResult::Ready && DrainOutput(state) == DrainResult::Failed) {
            return WaitResult::Failed;
        }
        return r;
    }
    int direction = SSL_want_write(ssl) ? TCL_WRITABLE : TCL_READABLE;
    if (direction == TCL_READABLE && ParentHoldsInput(state)) {
        return WaitResult::Ready;
    }
    return PollParent(state, direction, timeout);
}

OutputCork::~OutputCork() {
    if (--state_->corked > 0 || state_->output.empty() || IsClosed(state_)) {
        return;
    }
    while (DrainOutput(state_) == DrainResult::Blocked) {
        if (state_->nonblocking || state_->noWait) {
            /* The channel beneath is watched for writability until the rest is out. */
            DriverWatch(state_, state_->interestMask);
            return;
        }
        if (PollParent(state_, TCL_WRITABLE, -1) == WaitResult::Failed) {
            return;
        }
    }
}

void FlushBeforeRelease(ChannelState *state) {
    while (!state->output.empty() && DrainOutput(state) == DrainResult::Blocked &&
           PollParent(state, TCL_WRITABLE, releaseStallMs) == WaitResult::Ready) {
    }
}

int FailHandshake(ChannelState *state, const char *message, int *errorCodePtr) {
    if (state->phase != Phase::Closed) {
        state->phase = Phase::Failed;
    }
    state->timeoutTimer.Cancel();
    NoteError(state, message);
    *errorCodePtr = ECONNABORTED;
    return -1;
}

namespace {

/* The handshake is over: its timer goes, and the channel beneath is watched for the script again. */
int FinishHandshake(ChannelState *state) {
    state->timeoutTimer.Cancel();
    DriverWatch(state, state->interestMask);
    return 1;
}

}  // namespace

extern "C" int Sealix_WaitForConnect(ChannelState *state, int *errorCodePtr) {
    /* Scripts run at the suspensions may close the channel. */
    StateHold hold(state);
    for (;;) {
        if (IsClosed(state)) {
            *errorCodePtr = ECONNRESET;
            return -1;
        }
        /* Failed before, or by a script at a suspension that drove the handshake itself. */
        if (state->phase == Phase::Failed) {
            *errorCodePtr = ECONNABORTED;
            return -1;
        }
        if (const char *refusal = RefusalText(state)) {
            /* A server that refused its client's chain: no closing alert says it went well. */
            SSL_set_shutdown(state->ssl.get(), SSL_get_shutdown(state->ssl.get()) | SSL_SENT_SHUTDOWN);
            return FailHandshake(state, refusal, errorCodePtr);
        }
        if (TimeLeft(state) == 0) {
            return FailHandshake(state, "handshake timed out", errorCodePtr);
        }
        if (AnswersPending(state)) {
            /*
             * OpenSSL has returned and waits for a script's answer. Where
             * no script may run (an event, a non-blocking read or write),
             * the answer is asked for after the current command and the
             * handshake goes on from the event loop.
             */
            if (!ScriptsAllowed(state)) {
                MarkPending(state);
                *errorCodePtr = EAGAIN;
                return -1;
            }
            /*
             * Inside a blocking read or write only the verdicts are asked
             * for; the other callbacks wait for the command to return, so
             * that none of them runs beneath Tcl's I/O on this channel.
             */
            bool answered;
            {
                VerdictPlace place(state);
                answered = AnswerHandshake(state, VerdictsOnly(state));
            }
            if (!answered) {
                *errorCodePtr = ECONNRESET;
                return -1;
            }
            if (!AnswersPending(state) && RefusalText(state) == nullptr && HandshakeSettled(state)) {
                return FinishHandshake(state);
            }
            continue;
        }
        SSL *ssl = state->ssl.get();
        if (!state->server && SSL_in_before(ssl)) {
            OfferSession(state);
        }
        /* SSL_get_error needs an empty queue to classify this call alone. */
        ERR_clear_error();
        int r;
        {
            OutputCork cork(state);
            r = state->server ? SSL_accept(ssl) : SSL_connect(ssl);
        }
        NoteVerifyReturned(state);
        if (IsClosed(state)) {
            *errorCodePtr = ECONNRESET;
            return -1;
        }
        if (r > 0) {
            if (AnswersPending(state)) {
                continue;
            }
            return FinishHandshake(state);
        }
        SslOutcome outcome = ClassifySslResult(ssl, r);
        if (outcome == SslOutcome::Callback && AnswersPending(state)) {
            continue;
        }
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
                reason = VerifyResultText(ssl, verifyResult);
            }
            /* A refused OCSP staple, for the reason its check noted. */
            if (ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_INVALID_STATUS_RESPONSE &&
                RefusalNote(ssl) != nullptr) {
                reason = RefusalNote(ssl);
            }
            return FailHandshake(state, reason, errorCodePtr);
        }
        if (outcome == SslOutcome::Retry) {
            if (state->nonblocking || state->noWait) {
                /* Watch the channel beneath for what the handshake now waits for. */
                DriverWatch(state, state->interestMask);
                *errorCodePtr = EAGAIN;
                return -1;
            }
            switch (WaitForParent(state, ssl, true)) {
            case WaitResult::Ready: continue;
            case WaitResult::TimedOut: return FailHandshake(state, "handshake timed out", errorCodePtr);
            case WaitResult::Failed: break;
            }
            *errorCodePtr = EAGAIN;
            return -1;
        }
        if (outcome == SslOutcome::Callback) {
            *errorCodePtr = EAGAIN;
            return -1;
        }
        if (r == 0) {
            *errorCodePtr = ECONNRESET;
            return -1;
        }
        if (state->server && verifyResult != X509_V_OK) {
            return FailHandshake(state, VerifyResultText(ssl, verifyResult), errorCodePtr);
        }
        int code = Tcl_GetErrno();
        *errorCodePtr = code != 0 ? code : ECONNRESET;
        return -1;
    }
}
