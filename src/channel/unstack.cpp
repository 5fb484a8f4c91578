/*
 * unstack.cpp --
 *
 *	Taking the layer off a channel that stays open (sealix::unimport,
 *	chan pop) without letting a byte written under TLS reach the socket
 *	in clear.
 *
 *	Tcl keeps a channel's queued output in the state that the whole stack
 *	shares. Tcl_UnstackChannel flushes before it takes the layer off, but
 *	on a non-blocking channel that flush leaves whatever the socket does
 *	not take at once in the queue, and once the layer is off Tcl's
 *	background flush writes it, unencrypted, to the channel beneath; a
 *	background copy into the channel goes on writing there too. So the
 *	queue is sent through the layer first, and what cannot be sent is
 *	thrown away, never passed on.
 */

#include "../bio/bio.h"
#include "../callbacks/callbacks.h"
#include "driver.h"

#include <sys/socket.h>

#include <cerrno>

namespace {

/* Plaintext queued above the layer and ciphertext held inside it. */
Tcl_WideInt BytesLeft(ChannelState *state) {
    return static_cast<Tcl_WideInt>(Tcl_OutputBuffered(state->channel)) + state->output.size();
}

/*
 * One flush of the channel's queue through the layer, never waiting: it
 * leaves the channel non-blocking (RestoreMode puts it back). Tcl's flush
 * does nothing while a background flush is scheduled; a change to
 * blocking mode cancels that schedule (the next write that cannot go on
 * schedules it again).
 */
int FlushOnce(ChannelState *state) {
    Tcl_SetChannelOption(nullptr, state->channel, "-blocking", "1");
    Tcl_SetChannelOption(nullptr, state->channel, "-blocking", "0");
    Tcl_SetErrno(0);
    return Tcl_Flush(state->channel);
}

void RestoreMode(ChannelState *state, bool blocking) {
    if (blocking && !IsClosed(state)) {
        Tcl_SetChannelOption(nullptr, state->channel, "-blocking", "1");
    }
}

/* Tcl refuses the flush of a channel that a background copy writes into, without writing. */
QueueResult FlushFailure() { return Tcl_GetErrno() == EBUSY ? QueueResult::Busy : QueueResult::Failed; }

}  // namespace

QueueResult SendQueuedOutput(ChannelState *state) {
    if (BytesLeft(state) == 0) {
        /* A copy may be running with nothing queued at this moment; with nothing to write, no flush waits. */
        Tcl_SetErrno(0);
        return Tcl_Flush(state->channel) == TCL_OK ? QueueResult::Sent : FlushFailure();
    }
    /* Writes would have to drive the handshake first, with the scripts it waits for. */
    if (!HandshakeSettled(state)) {
        return QueueResult::Stalled;
    }
    bool blocking = !state->nonblocking;
    QueueResult result = QueueResult::Stalled;
    Tcl_WideInt left = BytesLeft(state);
    Tcl_WideInt progress = MonotonicMs();
    while (!IsClosed(state)) {
        if (FlushOnce(state) != TCL_OK) {
            result = FlushFailure();
            break;
        }
        Tcl_WideInt now = BytesLeft(state);
        if (now == 0) {
            result = QueueResult::Sent;
            break;
        }
        if (now < left) {
            left = now;
            progress = MonotonicMs();
        }
        int wait = static_cast<int>(progress + releaseStallMs - MonotonicMs());
        if (wait <= 0) {
            break;
        }
        SSL *ssl = state->ssl.get();
        int direction = state->output.empty() && SSL_want_read(ssl) ? TCL_READABLE : TCL_WRITABLE;
        if (PollParent(state, direction, wait) == WaitResult::Failed) {
            /* A channel beneath without a descriptor: try again shortly. */
            Tcl_Sleep(10);
        }
    }
    RestoreMode(state, blocking);
    return result;
}

void GuardPoppedOutput(ChannelState *state) {
    state->teardown = Teardown::Popping;
    QueueResult result = SendQueuedOutput(state);
    if (result == QueueResult::Sent || IsClosed(state)) {
        return;
    }
    /*
     * What the peer did not take goes: the layer's writes now fail, and
     * Tcl drops the queue of a channel whose write failed.
     */
    state->teardown = Teardown::Discarding;
    if (result != QueueResult::Busy) {
        bool blocking = !state->nonblocking;
        FlushOnce(state);
        RestoreMode(state, blocking);
    }
    /*
     * A background copy cannot be stopped from here, and what it writes
     * next would reach the socket beneath: no more is written to it.
     */
    if (result == QueueResult::Busy || Tcl_OutputBuffered(state->channel) > 0) {
        int fd = ParentFd(state, TCL_WRITABLE);
        if (fd >= 0) {
            shutdown(fd, SHUT_WR);
        }
    }
}

int ReportDiscardedPop(ChannelState *state) {
    /*
     * Tcl 8.6 takes the layer off whatever its close answers, so the
     * script hears of it as of any failure of the channel: the error
     * callback, or a background error without one.
     */
    NoteError(state, "queued output was discarded: it could not be sent before the TLS layer came off");
    ReportUnclaimedError(state);
    return EPIPE;
}
