/*
 * io.cpp --
 *
 *	Plaintext in and out of the TLS layer, in Tcl's driver convention.
 *	No buffer of our own: OpenSSL decrypts straight into Tcl's buffer and
 *	encrypts straight from it.
 */

#include "../bio/bio.h"
#include "../callbacks/callbacks.h"
#include "driver.h"

#include <cerrno>

namespace {

/* Runs the handshake if it is unfinished; false with the driver's code otherwise. */
bool EnsureHandshake(ChannelState *state, int *errorCodePtr) {
    if (!HandshakeSettled(state)) {
        /* A script's own read or write then waits for the handshake instead of driving it. */
        if (AnswerRunning(state) || HandshakeLeftToEvents(state)) {
            *errorCodePtr = EAGAIN;
            return false;
        }
        if (Sealix_Handshake(state, errorCodePtr) != 1) {
            return false;
        }
    }
    return true;
}

}  // namespace

void ReleaseIdleBuffers(ChannelState *state) {
    if (state->ssl && !IsClosed(state)) {
        SSL_free_buffers(state->ssl.get());
    }
    if (state->output.empty()) {
        state->output.Clear();
    }
    if (state->input.empty()) {
        state->input.Clear();
    }
}

namespace {

/*
 * The layer has read all that the channel beneath had (its last read was
 * short) and OpenSSL holds nothing of it: the connection has gone idle.
 * Known without asking the channel beneath again.
 */
bool CaughtUp(ChannelState *state) {
    return state->input.empty() && !state->input.bulk() && !SSL_has_pending(state->ssl.get());
}

/* Fails a driver call with the reason of a failed handshake. */
void FailUnshaken(ChannelState *state, int direction) {
    ObjRef message;
    message.reset(Tcl_ObjPrintf("handshake failed: %s", state->lastError.c_str()));
    SetChannelFailure(state, direction, Tcl_GetString(message.get()));
}

/*
 * The reason of an alert that has arrived but not been read, or NULL:
 * looked at without waiting once a write has failed.
 */
const char *PendingAlert(ChannelState *state) {
    if (IsClosed(state)) {
        return nullptr;
    }
    /* A look at what has arrived, which waits for nothing. */
    ScriptWindow peek(state, Operation::Event);
    char byte;
    const char *reason = nullptr;
    /* What has arrived is read in; a few rounds at most, as nothing here waits. */
    for (int round = 0; round < 4 && !IsClosed(state); round++) {
        SslResult r = CallSsl(state, [&byte](SSL *ssl) { return SSL_peek(ssl, &byte, 1); });
        if (IsClosed(state)) {
            break;
        }
        if (r.outcome == SslOutcome::SslError) {
            reason = TakeSslReason();
            break;
        }
        if (!MoveCiphertext(state, r.outcome, false)) {
            break;
        }
    }
    ERR_clear_error();
    return reason;
}

/*
 * An end of file without the closing alert that falls inside a record:
 * data was cut off, which must not pass for the end of the stream.
 */
bool Truncated(ChannelState *state) {
    return !state->closeNotify && SSL_has_pending(state->ssl.get());
}

const char *const truncatedReason = "connection truncated";

/*
 * Before TLS 1.3 the closing alert ends both directions: its receiver
 * must discard what it would still send and close. TLS 1.3 closes each
 * direction alone, so a peer that has said its last word may still be
 * reading (a half-close).
 */
bool PeerEndedWrites(ChannelState *state) {
    return state->closeNotify && SSL_version(state->ssl.get()) < TLS1_3_VERSION;
}

/* Fails a driver call with an SSL error of the data path, which ends the connection. */
int FailTransfer(ChannelState *state, int direction, const char *reason, int *errorCodePtr) {
    NoteError(state, reason);
    if (!IsClosed(state)) {
        state->phase = Phase::Broken;
        SetChannelFailure(state, direction, state->lastError.c_str());
    }
    *errorCodePtr = ECONNABORTED;
    return -1;
}

/*
 * Fails a driver call on a broken connection with its reason. An error
 * that a read kept back behind the data it returned goes to the -command
 * callback with the first call after that read; later calls only fail.
 */
int FailBroken(ChannelState *state, int direction, int *errorCodePtr) {
    if (state->pendingReadError) {
        std::string reason = std::move(*state->pendingReadError);
        state->pendingReadError.reset();
        return FailTransfer(state, direction, reason.c_str(), errorCodePtr);
    }
    SetChannelFailure(state, direction, state->lastError.c_str());
    *errorCodePtr = ECONNABORTED;
    return -1;
}

/*
 * Keeps the error of a read for the next call (breaking the connection
 * now): the data returned before it reaches the script first.
 */
void KeepReadError(ChannelState *state, const char *reason) {
    SetLastError(state, reason != nullptr ? reason : "");
    state->pendingReadError = std::string(reason != nullptr ? reason : "");
    state->phase = Phase::Broken;
}

/*
 * Fails a read with an error of the data path. Tcl drops what a read has
 * collected when a later call beneath it fails: after a call that returned
 * data, a non-blocking channel first answers that it would block, so that
 * this read returns the data, and the next one (announced, as on every
 * broken connection) the error. A blocking read must fail: a would-block
 * there would end a gets loop as if the stream had ended.
 */
int FailRead(ChannelState *state, const char *reason, bool afterData, int *errorCodePtr) {
    if (afterData && state->nonblocking && !IsClosed(state)) {
        KeepReadError(state, reason);
        *errorCodePtr = EAGAIN;
        return -1;
    }
    return FailTransfer(state, TCL_READABLE, reason, errorCodePtr);
}

/*
 * Tcl takes a read shorter than its buffer for a drained channel and goes
 * back to the event loop: one record per wake-up would bound event-driven
 * reading by the notifier. A non-blocking channel therefore hands over
 * every record that is there without waiting. Whatever ends the filling
 * (a wait, the closing alert, end of file) shows again on the next call;
 * a protocol error is kept for that call, after the data before it.
 */
int FillInput(ChannelState *state, char *buf, int n, int bufSize) {
    if (!state->nonblocking) {
        return n;
    }
    while (n < bufSize && !IsClosed(state)) {
        SslResult more = CallSsl(state, [&](SSL *ssl) { return SSL_read(ssl, buf + n, bufSize - n); });
        if (more.ret > 0) {
            n += more.ret;
            continue;
        }
        /* Records that have arrived meanwhile are read ahead, without waiting. */
        if (!IsClosed(state) && more.outcome == SslOutcome::WantInput && MoveCiphertext(state, more.outcome, false)) {
            continue;
        }
        SslOutcome outcome = IsClosed(state) ? SslOutcome::PeerClosed : more.outcome;
        if (outcome == SslOutcome::SslError || (outcome == SslOutcome::PeerClosed && !IsClosed(state) &&
                                                Truncated(state))) {
            KeepReadError(state, outcome == SslOutcome::SslError ? TakeSslReason() : truncatedReason);
        }
        ERR_clear_error();
        break;
    }
    return n;
}

}  // namespace

/* Fails a refused read, with error code EBUSY and the message on the channel. */
static int FailRefusedRead(ChannelState *state, RefusedBy why, int *errorCodePtr) {
    ObjRef message;
    message.reset(RefusalMessage(Request::Read, why, Tcl_GetChannelName(state->channel)));
    SetChannelFailure(state, TCL_READABLE, Tcl_GetString(message.get()));
    *errorCodePtr = EBUSY;
    return -1;
}

int DriverInput(ClientData instanceData, char *buf, int bufSize, int *errorCodePtr) {
    ChannelState *state = static_cast<ChannelState *>(instanceData);
    *errorCodePtr = 0;
    ClearChannelFailure(state);
    if (IsClosed(state)) {
        return 0;
    }
    RefusedBy why = RefuseRequest(state, Request::Read);
    if (why != RefusedBy::None) {
        return FailRefusedRead(state, why, errorCodePtr);
    }
    ScriptWindow read(state, Operation::Read);
    bool afterData = state->readGaveData;
    state->readGaveData = false;
    if (state->phase == Phase::Broken) {
        return FailBroken(state, TCL_READABLE, errorCodePtr);
    }
    bool shaken = EnsureHandshake(state, errorCodePtr);
    if (read.TakeReadRefused() && !IsClosed(state)) {
        return FailRefusedRead(state, RefusedBy::InRead, errorCodePtr);
    }
    if (!shaken) {
        if (*errorCodePtr == ECONNRESET) {
            *errorCodePtr = 0;
            return 0;
        }
        if (*errorCodePtr == ECONNABORTED && !IsClosed(state)) {
            FailUnshaken(state, TCL_READABLE);
        }
        return -1;
    }
    int n;
    SslOutcome outcome;
    /* A read of an emptied connection (an event, or the next call of a bulk read) fetches the bytes first. */
    bool fetchFirst = AwaitsInput(state);
    for (;;) {
        SslResult r = fetchFirst ? SslResult{-1, SslOutcome::WantInput}
                                 : CallSsl(state, [&](SSL *ssl) { return SSL_read(ssl, buf, bufSize); });
        fetchFirst = false;
        n = r.ret;
        if (n > 0) {
            n = FillInput(state, buf, n, bufSize);
            /*
             * Tcl takes this read as the last until the socket is readable
             * again: once the layer has caught up with the peer the
             * connection has gone idle, and its buffers go now (those a
             * session ticket made OpenSSL set up too).
             */
            if (!IsClosed(state) && CaughtUp(state)) {
                ReleaseIdleBuffers(state);
            }
            state->readGaveData = true;
            return n;
        }
        if (IsClosed(state)) {
            return 0;
        }
        outcome = r.outcome;
        /* A read that finds nothing has caught up with the peer: the buffers go before it waits or returns. */
        if (outcome == SslOutcome::WantInput && CaughtUp(state)) {
            ReleaseIdleBuffers(state);
        }
        if (!MoveCiphertext(state, outcome, false)) {
            break;
        }
    }
    if (IsClosed(state)) {
        return 0;
    }
    switch (outcome) {
    case SslOutcome::PeerClosed:
        if (Truncated(state)) {
            return FailRead(state, truncatedReason, afterData, errorCodePtr);
        }
        return 0;
    case SslOutcome::Done: /* not reached: a read that succeeded has returned */
    case SslOutcome::WantInput:
    case SslOutcome::WantOutput:
    case SslOutcome::Callback: /* only a handshake waits for one */
        *errorCodePtr = EAGAIN;
        return -1;
    case SslOutcome::SslError:
        return FailRead(state, TakeSslReason(), afterData, errorCodePtr);
    case SslOutcome::Transport:
        break;
    }
    /* The connection beneath ended or was reset: end of file for the script. */
    int code = TransportError(state);
    if (n == 0 || code == 0 || code == ECONNRESET) {
        return 0;
    }
    *errorCodePtr = code;
    return -1;
}

int DriverOutput(ClientData instanceData, const char *buf, int toWrite, int *errorCodePtr) {
    ChannelState *state = static_cast<ChannelState *>(instanceData);
    *errorCodePtr = 0;
    ClearChannelFailure(state);
    if (IsClosed(state)) {
        *errorCodePtr = EPIPE;
        return -1;
    }
    /* A popped layer's queue that could not be sent: Tcl drops a queue whose write fails. */
    if (state->teardown == Teardown::Discarding) {
        *errorCodePtr = EPIPE;
        return -1;
    }
    /*
     * A script of the channel beneath writes while the layer reads from it
     * or writes to it: the bytes wait, as in Tcl's buffers for a busy socket.
     */
    if (RefuseRequest(state, Request::Write) != RefusedBy::None) {
        DeferFlush(state);
        *errorCodePtr = EAGAIN;
        return -1;
    }
    ScriptWindow write(state, Operation::Write);
    if (state->phase == Phase::Broken) {
        return FailBroken(state, TCL_WRITABLE, errorCodePtr);
    }
    if (!EnsureHandshake(state, errorCodePtr)) {
        if (*errorCodePtr == ECONNABORTED && !IsClosed(state)) {
            FailUnshaken(state, TCL_WRITABLE);
        }
        /* The bytes wait for the answer of a script that the handshake waits for. */
        if (*errorCodePtr == EAGAIN && AnswerRunning(state)) {
            DeferFlush(state);
        }
        return -1;
    }
    /* Records of an earlier call that the channel beneath did not take go first. */
    while (!state->output.empty() && DrainOutput(state) == DrainResult::Blocked) {
        if (state->nonblocking || WaitForParent(state, SslOutcome::WantOutput, false) != WaitResult::Ready) {
            DriverWatch(state, state->interestMask);
            *errorCodePtr = EAGAIN;
            return -1;
        }
    }
    if (state->outputError != 0) {
        /* A peer that refused us has usually said why before it closed. */
        if (const char *reason = PendingAlert(state)) {
            return FailTransfer(state, TCL_WRITABLE, reason, errorCodePtr);
        }
        *errorCodePtr = state->outputError;
        return -1;
    }
    /* A flush: the records collected so far have gone above. */
    if (toWrite == 0) {
        return 0;
    }
    if (PeerEndedWrites(state)) {
        *errorCodePtr = EPIPE;
        return -1;
    }
    /*
     * A write that had to wait must be retried with the same length; Tcl
     * may offer it from another buffer, which the moving-buffer mode allows.
     */
    int len = state->pendingWrite > 0 && state->pendingWrite <= toWrite ? state->pendingWrite : toWrite;
    SslOutcome outcome;
    for (;;) {
        SslResult r = CallSsl(state, [&](SSL *ssl) { return SSL_write(ssl, buf, len); });
        if (r.ret > 0) {
            state->pendingWrite = 0;
            if (len < CipherBuffer::bulkBytes && !IsClosed(state)) {
                ReleaseIdleBuffers(state);
            }
            return r.ret;
        }
        if (IsClosed(state)) {
            *errorCodePtr = EPIPE;
            return -1;
        }
        outcome = r.outcome;
        if (!MoveCiphertext(state, outcome, false)) {
            break;
        }
    }
    if (IsClosed(state)) {
        *errorCodePtr = EPIPE;
        return -1;
    }
    bool retry = outcome == SslOutcome::WantInput || outcome == SslOutcome::WantOutput;
    state->pendingWrite = retry ? len : 0;
    switch (outcome) {
    case SslOutcome::Done:
    case SslOutcome::WantInput:
    case SslOutcome::WantOutput:
    case SslOutcome::Callback:
        *errorCodePtr = EAGAIN;
        break;
    case SslOutcome::SslError:
        FailTransfer(state, TCL_WRITABLE, TakeSslReason(), errorCodePtr);
        break;
    case SslOutcome::PeerClosed:
        /*
         * Tcl takes a write of 0 bytes as no progress and offers the same
         * bytes again, for ever on a blocking channel: after the peer's
         * closing alert nothing more can be sent, so say so.
         */
        *errorCodePtr = EPIPE;
        break;
    case SslOutcome::Transport: {
        int code = TransportError(state);
        /* A peer that refused us has usually said why before it closed. */
        if (const char *reason = PendingAlert(state)) {
            FailTransfer(state, TCL_WRITABLE, reason, errorCodePtr);
            break;
        }
        *errorCodePtr = code != 0 ? code : EPIPE;
        break;
    }
    }
    return -1;
}

void SetChannelFailure(ChannelState *state, int direction, const char *message) {
    const char *name = Tcl_GetChannelName(state->channel);
    Tcl_Obj *words[] = {
        Tcl_NewStringObj("-code", -1),
        Tcl_NewIntObj(TCL_ERROR),
        Tcl_NewStringObj("-level", -1),
        Tcl_NewIntObj(0),
        Tcl_NewStringObj("-errorcode", -1),
        Tcl_NewListObj(0, nullptr),
        Tcl_ObjPrintf("error %s \"%s\": %s", direction == TCL_READABLE ? "reading" : "writing", name, message),
    };
    Tcl_ListObjAppendElement(nullptr, words[5], Tcl_NewStringObj("SSL", -1));
    Tcl_ListObjAppendElement(nullptr, words[5], Tcl_NewStringObj(message, -1));
    Tcl_SetChannelError(state->channel, Tcl_NewListObj(7, words));
    state->channelFailure = 1;
}

void ClearChannelFailure(ChannelState *state) {
    /*
     * Not every command takes the message (Tcl 8.6's fcopy does not): one
     * left over from an earlier failure must not surface in a later one.
     */
    if (state->channelFailure && !IsClosed(state)) {
        state->channelFailure = 0;
        Tcl_SetChannelError(state->channel, nullptr);
        if (Tcl_Interp *interp = CallbackInterp(state)) {
            Tcl_Obj *left = nullptr;
            Tcl_GetChannelErrorInterp(interp, &left);
            ObjRef taken;
            taken.adopt(left);
        }
    }
}
