/*
 * events.cpp --
 *
 *	The layer in Tcl's event loop (interest, notification, the poll timer),
 *	blocking mode, close, and the option and handle queries that pass on
 *	to the channel beneath.
 */

#include "../bio/bio.h"
#include "../callbacks/callbacks.h"
#include "driver.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace {

constexpr int pollDelayMs = 5;

/*
 * A failed or broken connection waits for nothing: its next read or write
 * fails at once. Tcl's background flush of such a channel closed with
 * output queued needs to hear that it is writable (the socket beneath may
 * never be, with a peer that reads nothing), or it keeps the socket open.
 */
bool ConnectionFailed(const ChannelState *state) {
    return state->phase == Phase::Failed || state->phase == Phase::Broken;
}

/*
 * The peer has ended its data (its closing alert, or the end of the
 * connection at a record boundary), and OpenSSL has taken that end in,
 * perhaps in the read that returned the last bytes: the next read returns
 * end of file at once, and no event of the channel beneath may ever tell
 * (a peer waiting for our closing alert keeps its socket open).
 */
bool InputEnded(const ChannelState *state) {
    return state->ssl != nullptr && (SSL_get_shutdown(state->ssl.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
}

/*
 * Whether a read would find something without the channel beneath: data
 * or records inside OpenSSL (SSL_has_pending also sees records read ahead
 * but not yet decrypted), bytes in the channel beneath, or the end.
 * Bytes of an unfinished handshake are no data: announcing them would
 * make a reader wait.
 */
bool InputWaiting(ChannelState *state) {
    return state->ssl != nullptr && HandshakeSettled(state) &&
           (SSL_has_pending(state->ssl.get()) || !state->input.empty() || InputEnded(state) ||
            ParentHoldsInput(state));
}

/* Bytes for an unfinished handshake that no event of the channel beneath will announce. */
bool HandshakeInput(ChannelState *state) { return !state->input.empty() || ParentHoldsInput(state); }

/* Events that data held inside the layer, the end of the peer's data, or a failure justifies announcing. */
int PendingMask(ChannelState *state) {
    if (ConnectionFailed(state)) {
        return state->interestMask & (TCL_READABLE | TCL_WRITABLE);
    }
    return InputWaiting(state) ? TCL_READABLE : 0;
}

/*
 * The events to ask of the channel beneath for the interest MASK. While the
 * handshake waits for the peer's next message, no write can go on either:
 * asking for the socket's (nearly constant) writability would only spin
 * the event loop until that message arrives, so ask for readability.
 */
int ParentMask(ChannelState *state, int mask) {
    /* Nothing the channel beneath does changes what a failed connection's reads and writes come to. */
    if (ConnectionFailed(state)) {
        return 0;
    }
    /*
     * A handshake that waits for its scripts' answers takes nothing from
     * the channel beneath until they are in (the resume after them asks
     * again): a socket that stays readable meanwhile, at its end say,
     * would spin an event loop that one of those scripts runs (update)
     * and never let it return.
     */
    if (AnswersPending(state) && !HandshakeSettled(state)) {
        return 0;
    }
    if (state->ssl == nullptr || SSL_is_init_finished(state->ssl.get())) {
        return mask;
    }
    /*
     * A client sends the first message. One whose script only waits to
     * read (the server speaks first in IMAP, POP3, SMTP on 465 and many
     * others) would wait for ever: its handshake starts from the event
     * that the socket can be written, i.e. is connected.
     */
    if (mask != 0 && !state->server && SSL_in_before(state->ssl.get())) {
        return mask | TCL_WRITABLE;
    }
    if ((mask & TCL_WRITABLE) && SSL_want_read(state->ssl.get())) {
        return (mask & ~TCL_WRITABLE) | TCL_READABLE;
    }
    return mask;
}

/* The close alert, collected and written like any other record. */
void SendCloseAlert(ChannelState *state) {
    SSL *ssl = state->ssl.get();
    if (ssl == nullptr || !SSL_is_init_finished(ssl) || (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) {
        return;
    }
    CallSsl(state, SSL_shutdown);
    ERR_clear_error();
}

/*
 * What the layer holds beyond the socket (bytes, the end of the peer's
 * data) leaves the socket quiet, so a reader waiting for readable events
 * would stall: a short timer announces it. The same timer announces a
 * failed or broken connection, which the socket's events say nothing
 * about, and bytes in the channel beneath that an unfinished handshake
 * waits for. Tcl's own buffer (half a line that gets waits to complete)
 * is none of these: Tcl announces what it holds itself, and a wake-up for
 * it would find nothing new. Called only for an open channel.
 */
void ArmPollTimer(ChannelState *state, int mask) {
    state->pollTimer.Cancel();
    if (ConnectionFailed(state) && (mask & (TCL_READABLE | TCL_WRITABLE))) {
        state->pollTimer.Arm(pollDelayMs, OnPollTimer, state);
        return;
    }
    if ((mask & TCL_READABLE) &&
        (InputWaiting(state) || (!HandshakeSettled(state) && !AnswersPending(state) && HandshakeInput(state)))) {
        state->pollTimer.Arm(pollDelayMs, OnPollTimer, state);
    }
}

/*
 * A TLS 1.3 peer's session tickets may sit unread in the socket; closing a
 * socket with unread data makes the kernel answer with a reset, which can
 * destroy the last bytes and the closing alert before the peer has read
 * them. Read away, without waiting, what has already arrived.
 */
void DrainArrivedInput(Tcl_Channel parent) {
    int fd = parent != nullptr ? ChannelFd(parent, TCL_READABLE) : -1;
    if (fd < 0) {
        return;
    }
    char sink[16384];
    for (int round = 0; round < 256; round++) {
        ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0 && !(n < 0 && errno == EINTR)) {
            break;
        }
    }
}

}  // namespace

int StepHandshakeFromEvent(ChannelState *state, int mask) {
    if (HandshakeSettled(state)) {
        return mask;
    }
    int code = 0;
    int result = Sealix_Handshake(state, &code);
    if (IsClosed(state)) {
        return 0;
    }
    if (result != 1 && code == EAGAIN) {
        /* Waiting for its scripts now: the channel beneath is no longer watched (ParentMask). */
        if (AnswersPending(state)) {
            DriverWatch(state, state->interestMask);
        }
        return 0;
    }
    /*
     * Over, one way or the other: a writer that waited can go on, and a
     * reader learns of a failure from its read. Data that came with the
     * last handshake message sits inside OpenSSL.
     */
    mask |= state->interestMask & TCL_WRITABLE;
    if (result != 1 || InputWaiting(state)) {
        mask |= state->interestMask & TCL_READABLE;
    }
    return mask;
}

void OnHandshakeTimeout(ClientData clientData) {
    ChannelState *state = static_cast<ChannelState *>(clientData);
    state->timeoutTimer.Fired();
    if (IsClosed(state) || state->phase == Phase::Failed || HandshakeSettled(state)) {
        return;
    }
    int code = 0;
    FailHandshake(state, "handshake timed out", &code);
    /* A script that waits for the channel reads the failure; otherwise nobody would hear of it. */
    int mask = state->interestMask & (TCL_READABLE | TCL_WRITABLE);
    if (mask != 0) {
        Tcl_NotifyChannel(state->channel, mask);
    } else {
        ReportUnclaimedError(state);
    }
}

void OnPollTimer(ClientData clientData) {
    ChannelState *state = static_cast<ChannelState *>(clientData);
    state->pollTimer.Fired();
    if (IsClosed(state)) {
        return;
    }
    /*
     * The handshake goes on from bytes the channel beneath holds as from
     * its readable event: the event travels up through the layer.
     */
    if (!ConnectionFailed(state) && !HandshakeSettled(state) && HandshakeInput(state)) {
        Tcl_NotifyChannel(Sealix_GetParent(state), TCL_READABLE);
        return;
    }
    Tcl_NotifyChannel(state->channel, PendingMask(state));
}

void DriverWatch(ClientData instanceData, int mask) {
    ChannelState *state = static_cast<ChannelState *>(instanceData);
    if (IsClosed(state)) {
        return;
    }
    ScriptWindow procedure(state, Operation::Procedure);
    Tcl_Channel parent = Sealix_GetParent(state);
    state->interestMask = mask;
    /* Records that the channel beneath has not taken yet go out when it can take them. */
    int parentMask = ParentMask(state, mask) | (!state->output.empty() ? TCL_WRITABLE : 0);
    Tcl_DriverWatchProc *watch = Tcl_ChannelWatchProc(Tcl_GetChannelType(parent));
    if (watch != nullptr) {
        watch(Tcl_GetChannelInstanceData(parent), parentMask);
    }
    ArmPollTimer(state, mask);
}

int DriverNotify(ClientData instanceData, int mask) {
    ChannelState *state = static_cast<ChannelState *>(instanceData);
    state->pollTimer.Cancel();
    if (IsClosed(state)) {
        return 0;
    }
    /*
     * Tcl's TCP driver announces a finished asynchronous connect from
     * inside the write that waited for it, i.e. from within a procedure of
     * the layer that writes collected records: stepping the handshake
     * again (or running a script that does) would send them twice. The
     * call in progress goes on by itself.
     */
    if (LayerBusy(state)) {
        return 0;
    }
    /* An event never waits, whatever the channel's blocking mode, and runs no script. */
    ScriptWindow event(state, Operation::Event);
    if ((mask & TCL_WRITABLE) && !state->output.empty()) {
        if (DrainOutput(state) == DrainResult::Blocked) {
            mask &= ~TCL_WRITABLE;
        } else {
            DriverWatch(state, state->interestMask);
        }
        if (IsClosed(state)) {
            return 0;
        }
    }
    return StepHandshakeFromEvent(state, mask);
}

int DriverBlockMode(ClientData instanceData, int mode) {
    ChannelState *state = static_cast<ChannelState *>(instanceData);
    state->nonblocking = mode == TCL_MODE_NONBLOCKING;
    return 0;
}

int DriverClose2(ClientData instanceData, Tcl_Interp *, int flags) {
    /* A TLS stream has no half-close; Tcl's answer for a driver without one. */
    if ((flags & (TCL_CLOSE_READ | TCL_CLOSE_WRITE)) != 0) {
        return EINVAL;
    }
    ChannelState *state = static_cast<ChannelState *>(instanceData);
    int result = 0;
    {
        ScriptWindow close(state, Operation::Close);
        /* Taken off without a close (unimport): the handler must not outlive the record. */
        Tcl_DeleteCloseHandler(state->channel, OnLayerClosing, state);
        ClearChannelFailure(state);
        Tcl_Channel parent = Sealix_GetParent(state);
        /*
         * No script runs inside OpenSSL, so a close (even one from a
         * callback) never has an OpenSSL call of this channel beneath it:
         * the SSL objects go now, and a procedure of the layer further down
         * finds the channel closed when the script returns.
         */
        bool staysOpen = state->teardown != Teardown::None && state->teardown != Teardown::Closing;
        if (state->teardown == Teardown::Discarding) {
            result = ReportDiscardedPop(state);
        }
        /*
         * The exception: a channel beneath that runs scripts, one of which
         * closed this channel while the layer read from it or wrote to it.
         * That transfer goes on, finds the channel closed and fails; the
         * connection ends without a closing alert, which would have to
         * pass the bytes that transfer is writing.
         */
        bool inTransfer = InTransfer(state);
        if (!inTransfer) {
            SendCloseAlert(state);
            FlushBeforeRelease(state);
        }
        Sealix_Clean(state);
        state->phase = Phase::Closed;
        if (!staysOpen && !inTransfer) {
            DrainArrivedInput(parent);
        }
    }
    /* Last: it may free the record at once. */
    Tcl_EventuallyFree(state, AsTclFreeProc<FreeChannelState>());
    return result;
}

int DriverGetOption(ClientData instanceData, Tcl_Interp *interp, const char *optionName, Tcl_DString *dsPtr) {
    ChannelState *state = static_cast<ChannelState *>(instanceData);
    if (IsClosed(state)) {
        return TCL_OK;
    }
    Tcl_Channel parent = Tcl_GetStackedChannel(state->channel);
    Tcl_DriverGetOptionProc *getOption = Tcl_ChannelGetOptionProc(Tcl_GetChannelType(parent));
    if (getOption != nullptr) {
        return getOption(Tcl_GetChannelInstanceData(parent), interp, optionName, dsPtr);
    }
    return optionName != nullptr ? TCL_ERROR : TCL_OK;
}

int DriverGetHandle(ClientData instanceData, int direction, ClientData *handlePtr) {
    ChannelState *state = static_cast<ChannelState *>(instanceData);
    if (IsClosed(state)) {
        return TCL_ERROR;
    }
    return Tcl_GetChannelHandle(Sealix_GetParent(state), direction, handlePtr);
}
