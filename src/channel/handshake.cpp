/*
 * handshake.cpp --
 *
 *	Driving the TLS handshake of one channel, blocking or not, and the
 *	mapping of SSL results that the data path shares.
 */

#include "../bio/bio.h"
#include "../callbacks/callbacks.h"
#include "driver.h"
#include "../context/context.h"
#include "../x509/x509.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>

InsideSsl::InsideSsl(ChannelState *state) : state_(state) {
    /* Nothing OpenSSL calls back runs a script or touches a channel, so nothing can enter it again. */
    if (state_->insideSsl) {
        Tcl_Panic("sealix: an OpenSSL call of a channel inside another of the same channel");
    }
    state_->insideSsl = true;
    /* SSL_get_error needs an empty queue to classify this call alone. */
    ClearSslErrors();
}

int TransportError(const ChannelState *state) {
    if (state->outputError != 0) {
        return state->outputError;
    }
    return state->inputEnd == InputEnd::Failed ? state->inputErrno : 0;
}

SslOutcome ClassifySslResult(ChannelState *state, int result) {
    switch (SSL_get_error(state->ssl.get(), result)) {
    case SSL_ERROR_WANT_READ:
        return SslOutcome::WantInput;
    case SSL_ERROR_WANT_WRITE:
        return SslOutcome::WantOutput;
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

WaitResult WaitForParent(ChannelState *state, SslOutcome want, bool withDeadline) {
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
    int direction = want == SslOutcome::WantOutput ? TCL_WRITABLE : TCL_READABLE;
    if (direction == TCL_READABLE && ParentHoldsInput(state)) {
        return WaitResult::Ready;
    }
    return PollParent(state, direction, timeout);
}

void SendCollected(ChannelState *state) {
    if (state->output.empty() || IsClosed(state)) {
        return;
    }
    while (DrainOutput(state) == DrainResult::Blocked) {
        if (!MayWait(state)) {
            /* The channel beneath is watched for writability until the rest is out. */
            DriverWatch(state, state->interestMask);
            return;
        }
        if (PollParent(state, TCL_WRITABLE, -1) == WaitResult::Failed) {
            return;
        }
    }
}

bool MoveCiphertext(ChannelState *state, SslOutcome want, bool withDeadline) {
    if (want != SslOutcome::WantInput && want != SslOutcome::WantOutput) {
        return false;
    }
    bool mayWait = MayWait(state);
    for (;;) {
        if (IsClosed(state)) {
            return false;
        }
        if (want == SslOutcome::WantOutput) {
            /* What the call collected has gone (SendCollected) unless the channel beneath must wait. */
            if (state->output.empty() || DrainOutput(state) == DrainResult::Done) {
                return true;
            }
            if (state->outputError != 0) {
                return true; /* the call fails with it */
            }
        } else {
            if (!state->input.empty()) {
                return true;
            }
            /* The peer answers only what it has been sent. */
            if (!state->output.empty() && DrainOutput(state) == DrainResult::Blocked && mayWait) {
                if (WaitForParent(state, SslOutcome::WantOutput, withDeadline) != WaitResult::Ready) {
                    return false;
                }
                continue;
            }
            if (PullInput(state) != PullResult::Blocked) {
                return !IsClosed(state);
            }
        }
        if (!mayWait || WaitForParent(state, want, withDeadline) != WaitResult::Ready) {
            return false;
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
    /* The one place where a connection opens, whoever drove its handshake. */
    state->phase = Phase::Open;
    state->timeoutTimer.Cancel();
    DriverWatch(state, state->interestMask);
    return 1;
}

/* The handshake cannot go on until the channel beneath is ready: why, in the driver's convention. */
int StopWaiting(ChannelState *state, int *errorCodePtr) {
    if (IsClosed(state)) {
        *errorCodePtr = ECONNRESET;
        return -1;
    }
    if (!MayWait(state)) {
        /* Watch the channel beneath for what the handshake now waits for. */
        DriverWatch(state, state->interestMask);
        *errorCodePtr = EAGAIN;
        return -1;
    }
    if (TimeLeft(state) == 0) {
        return FailHandshake(state, "handshake timed out", errorCodePtr);
    }
    *errorCodePtr = EAGAIN;
    return -1;
}

}  // namespace

bool AwaitsInput(const ChannelState *state) {
    return state->input.empty() && state->inputEnd == InputEnd::None && !SSL_has_pending(state->ssl.get()) &&
           (SSL_get_shutdown(state->ssl.get()) & SSL_RECEIVED_SHUTDOWN) == 0;
}

extern "C" int Sealix_Handshake(ChannelState *state, int *errorCodePtr) {
    /* Scripts run at the suspensions may close the channel: the window holds the record. */
    std::optional<ScriptWindow> own;
    if (state->window == nullptr) {
        own.emplace(state, Operation::Handshake);
    }
    for (;;) {
        if (IsClosed(state)) {
            *errorCodePtr = ECONNRESET;
            return -1;
        }
        /* Done before, or by a script at a suspension that drove the handshake itself. */
        if (state->phase == Phase::Open) {
            return 1;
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
            ScriptScope scope = ScriptsHere(state);
            if (scope == ScriptScope::None) {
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
                /* The command whose read or write this is returns its own result, not the scripts'. */
                KeptResult kept(CallbackInterp(state), TCL_OK);
                Suspension here(state);
                answered = AnswerHandshake(state, scope == ScriptScope::Answers);
            }
            if (!answered) {
                *errorCodePtr = ECONNRESET;
                return -1;
            }
            if (!AnswersPending(state) && RefusalText(state) == nullptr && HandshakeComplete(state)) {
                return FinishHandshake(state);
            }
            continue;
        }
        SSL *ssl = state->ssl.get();
        if (!state->server && SSL_in_before(ssl)) {
            OfferSession(state);
        }
        /* A handshake that waits for the peer's bytes gets them first: a call without them would only ask again. */
        if (SSL_want_read(ssl) && AwaitsInput(state)) {
            if (MoveCiphertext(state, SslOutcome::WantInput, true)) {
                continue;
            }
            return StopWaiting(state, errorCodePtr);
        }
        bool server = state->server;
        SslResult call = CallSsl(state, [server](SSL *s) { return server ? SSL_accept(s) : SSL_connect(s); });
        int r = call.ret;
        NoteVerifyReturned(state);
        if (IsClosed(state)) {
            *errorCodePtr = ECONNRESET;
            return -1;
        }
        if (r > 0) {
            if (AnswersPending(state)) {
                state->phase = Phase::Judging;
                continue;
            }
            return FinishHandshake(state);
        }
        SslOutcome outcome = call.outcome;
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
        if (outcome == SslOutcome::WantInput || outcome == SslOutcome::WantOutput) {
            if (MoveCiphertext(state, outcome, true)) {
                continue;
            }
            return StopWaiting(state, errorCodePtr);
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
        int code = TransportError(state);
        *errorCodePtr = code != 0 ? code : ECONNRESET;
        return -1;
    }
}
