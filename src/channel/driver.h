/*
 * driver.h --
 *
 *	The procedures of the TLS layer's channel type, shared between the
 *	files of the channel layer.
 */

#ifndef SEALIX_DRIVER_H
#define SEALIX_DRIVER_H

#include "../bio/bio.h"

Tcl_DriverClose2Proc DriverClose2;
Tcl_DriverInputProc DriverInput;
Tcl_DriverOutputProc DriverOutput;
Tcl_DriverGetOptionProc DriverGetOption;
Tcl_DriverWatchProc DriverWatch;
Tcl_DriverGetHandleProc DriverGetHandle;
Tcl_DriverBlockModeProc DriverBlockMode;
Tcl_DriverHandlerProc DriverNotify;
/* Moves the record's timers and event handling with the channel to another thread. */
Tcl_DriverThreadActionProc DriverThreadAction;
/*
 * A close handler on the layer's channel: Tcl runs it before it takes the
 * layers off, which tells that close apart from a move to another thread.
 */
Tcl_CloseProc OnLayerClosing;

/* Re-announces data the layer holds; the poll timer's procedure. */
Tcl_TimerProc OnPollTimer;

/* What an SSL call came to, or what it waits for, or why it failed. */
enum class SslOutcome {
    Done,       /* it succeeded */
    WantInput,  /* it needs ciphertext that the channel beneath has not brought yet */
    WantOutput, /* it waits for the channel beneath to take the records collected so far */
    PeerClosed, /* the peer sent its closing alert */
    SslError,   /* a protocol or verification error, queued by OpenSSL */
    Transport,  /* the channel beneath failed or ended (TransportError says how) */
    Callback,   /* a server's handshake waits for a script that chooses its certificate */
};

/* An SSL call's return value and what it came to. */
struct SslResult {
    int ret;
    SslOutcome outcome;
};

/* The errno with which the channel beneath failed (output first), or 0 (an end of file). */
int TransportError(const ChannelState *state);

/* Marks the record as inside OpenSSL for the holder's lifetime; an SSL call never nests in another. */
class InsideSsl {
public:
    explicit InsideSsl(ChannelState *state);
    ~InsideSsl() { state_->insideSsl = false; }
    InsideSsl(const InsideSsl &) = delete;
    InsideSsl &operator=(const InsideSsl &) = delete;

private:
    ChannelState *state_;
};

/* What the SSL call that returned RESULT came to, read while it is the last call on this thread. */
SslOutcome ClassifySslResult(ChannelState *state, int result);

/*
 * Writes the records that the last SSL call collected to the channel
 * beneath, in one piece: a blocking channel waits until they are written,
 * any other leaves the rest for its next writable event.
 */
void SendCollected(ChannelState *state);

/*
 * The one entry for SSL calls: with an empty error queue, the record
 * marked as inside OpenSSL, CALL runs on the record's SSL object, which
 * works only on the record's buffers; its outcome is classified from what
 * the engine recorded, and then, outside OpenSSL, the records it produced
 * are sent (SendCollected). Every SSL call that may do I/O goes through
 * here.
 */
template <typename Call> SslResult CallSsl(ChannelState *state, Call call) {
    SslResult result;
    {
        InsideSsl inside(state);
        result.ret = call(state->ssl.get());
        result.outcome = result.ret > 0 ? SslOutcome::Done : ClassifySslResult(state, result.ret);
    }
    SendCollected(state);
    return result;
}

/*
 * Moves ciphertext for an SSL call that WANT it (WantInput: reads from
 * the channel beneath; WantOutput: writes to it), outside OpenSSL. A
 * blocking channel waits, till the handshake's deadline when WITHDEADLINE
 * is true; any other, and a step that must not wait, takes only what is
 * there. True when the call may be made again now.
 */
bool MoveCiphertext(ChannelState *state, SslOutcome want, bool withDeadline);

/* OpenSSL holds nothing of the peer's and the channel beneath may bring more: a read needs its bytes first. */
bool AwaitsInput(const ChannelState *state);

/*
 * Waits, as a blocking channel does, until the channel beneath can serve
 * an SSL call that WANT (collected output first), at most until the
 * handshake's deadline when WITHDEADLINE is true.
 */
WaitResult WaitForParent(ChannelState *state, SslOutcome want, bool withDeadline);

/*
 * An idle connection keeps no buffers: once the layer has caught up with
 * the channel beneath (its last read was short and OpenSSL holds nothing),
 * OpenSSL's buffers and the blocks of the inbox and the output go.
 */
void ReleaseIdleBuffers(ChannelState *state);

/*
 * Writes out what the layer still holds before its channel beneath is
 * closed or handed back, waiting while the peer takes it and for a
 * second at most once it stops.
 */
void FlushBeforeRelease(ChannelState *state);

/* A peer that takes nothing for this long is given up on when the layer comes off. */
constexpr int releaseStallMs = 1000;

/* What became of the output queued on a channel whose layer is to come off. */
enum class QueueResult {
    Sent,    /* all of it went through the layer */
    Stalled, /* the peer took nothing for releaseStallMs, or the handshake is not done */
    Busy,    /* a background copy writes into the channel */
    Failed,  /* the connection failed; Tcl has dropped the queue */
};

/*
 * Sends the plaintext queued above the layer, and the records held in it,
 * to the channel beneath, waiting while the peer takes them.
 */
QueueResult SendQueuedOutput(ChannelState *state);

/*
 * Tcl pops the layer (chan pop), which is still on top: sends the queued
 * output through it, or makes sure none of it reaches the channel beneath.
 */
void GuardPoppedOutput(ChannelState *state);

/* Reports a pop whose queued output was thrown away; close2's result. */
int ReportDiscardedPop(ChannelState *state);

/* Monotonic milliseconds. */
Tcl_WideInt MonotonicMs();

/*
 * Drives a pending handshake from an event, without waiting. Returns the
 * events to pass on to the script: none while the handshake waits, its
 * interest once the handshake is over (done or failed: its next read or
 * write tells which).
 */
int StepHandshakeFromEvent(ChannelState *state, int mask);

/* Fails the handshake for good with MESSAGE, reported to the -command callback. */
int FailHandshake(ChannelState *state, const char *message, int *errorCodePtr);

/*
 * Hands a failure to the command that fails with it: the channel's error
 * for Tcl's I/O commands, "error reading" or "error writing" by DIRECTION.
 */
void SetChannelFailure(ChannelState *state, int direction, const char *message);

/* Drops a failure message that no command has taken. */
void ClearChannelFailure(ChannelState *state);

/* The timer procedure of the handshake deadline. */
Tcl_TimerProc OnHandshakeTimeout;

/*
 * The channel-argument rule: the layer's channel and record for a channel
 * name, or TCL_ERROR with the message in the result. Without a type test
 * (checkType 0) any channel is accepted and *statePtr is left alone.
 */
int GetSslChannel(Tcl_Interp *interp, const char *name, int checkType,
                  Tcl_Channel *chanPtr, ChannelState **statePtr);

/* The same for a command whose one argument is the channel ("usage: cmd channel" otherwise). */
int GetSslChannelArg(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], Tcl_Channel *chanPtr,
                     ChannelState **statePtr);

/* Milliseconds left before the handshake's deadline (-1: none, 0: passed). */
int TimeLeft(ChannelState *state);

/*
 * The layer is reading from the channel beneath or writing to it (always
 * outside OpenSSL). Only a channel beneath that runs scripts in its
 * procedures (one made with chan create) reaches the layer from there:
 * the layer then moves no other bytes to or from that channel, and
 * frees nothing that the transfer is using.
 */
inline bool InTransfer(const ChannelState *state) { return state->transfers > 0; }

#endif /* SEALIX_DRIVER_H */
