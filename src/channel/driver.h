/*
 * driver.h --
 *
 *	The procedures of the TLS layer's channel type, shared between the
 *	files of the channel layer.
 */

#ifndef SEALIX_DRIVER_H
#define SEALIX_DRIVER_H

#include "../core/internal.h"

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

/* What an SSL call that did not succeed is waiting for, or why it failed. */
enum class SslOutcome {
    Retry,     /* must wait for the channel beneath to become ready */
    PeerClosed, /* the peer sent its closing alert */
    SslError,  /* a protocol or verification error, queued by OpenSSL */
    Transport, /* the channel beneath failed or ended */
    Callback,  /* a server's handshake waits for a script that chooses its certificate */
};

/* One place that maps each SSL result code to one outcome. */
SslOutcome ClassifySslResult(SSL *ssl, int result);

/*
 * Waits, as a blocking channel does, until the channel beneath can serve
 * the retried SSL call (collected output first), at most until the
 * handshake's deadline when WITHDEADLINE is true.
 */
WaitResult WaitForParent(ChannelState *state, SSL *ssl, bool withDeadline);

/*
 * Collects the records of one SSL call and writes them to the channel
 * beneath in one piece when the call is over: a blocking channel waits
 * until they are written, any other leaves the rest for its next event.
 */
class OutputCork {
public:
    explicit OutputCork(ChannelState *state) : state_(state) { state_->corked++; }
    ~OutputCork();
    OutputCork(const OutputCork &) = delete;
    OutputCork &operator=(const OutputCork &) = delete;

private:
    ChannelState *state_;
};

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

#endif /* SEALIX_DRIVER_H */
