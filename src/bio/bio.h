/*
 * bio.h --
 *
 *	The channel BIO over the record's buffers, and the only movers of
 *	ciphertext between those buffers and the channel beneath, always
 *	outside OpenSSL.
 */

#ifndef SEALIX_BIO_H
#define SEALIX_BIO_H

#include "../core/internal.h"

/* What writing collected ciphertext to the channel beneath came to. */
enum class DrainResult {
    Done,    /* nothing is left */
    Blocked, /* the channel beneath must become writable first */
    Failed,  /* the channel beneath failed; outputError says why */
};

/* Writes collected ciphertext to the channel beneath, as far as it goes without waiting; never inside OpenSSL. */
DrainResult DrainOutput(ChannelState *state);

/* What a read from the channel beneath into the inbox came to. */
enum class PullResult {
    Got,     /* bytes arrived */
    Ended,   /* the channel beneath has ended or failed (recorded in inputEnd), or the layer closed */
    Blocked, /* nothing now: the channel beneath must become readable first */
};

/*
 * Reads ciphertext from the channel beneath into the inbox, waiting only
 * as far as ParentReady lets it; never inside OpenSSL. A script of the
 * channel beneath may close the layer meanwhile (Ended then).
 */
PullResult PullInput(ChannelState *state);

/*
 * Panics, in every build, when a Tcl channel would be touched while an
 * SSL call of STATE is on the stack: a script of the channel beneath
 * could then free the SSL objects under OpenSSL.
 */
void CheckOutsideSsl(const ChannelState *state);

/*
 * Whether the channel beneath can be read or written (DIRECTION) without
 * breaking a rule of the step in progress: always true on a non-blocking
 * channel; on a blocking one a step that must not wait asks the descriptor
 * now, and a handshake with a deadline waits for it at most until then.
 */
bool ParentReady(ChannelState *state, int direction);

/* The descriptor of CHAN for DIRECTION, or -1 (leaving the channel no message of Tcl's about it). */
int ChannelFd(Tcl_Channel chan, int direction);

/* The descriptor of the channel beneath for DIRECTION, or -1. */
int ParentFd(ChannelState *state, int direction);

/*
 * Whether the channel beneath holds bytes that it read before the layer
 * was stacked on it (a ClientHello that came with a STARTTLS command):
 * Tcl_ReadRaw returns them without asking the descriptor, which will not
 * become readable for them. Tcl_InputBuffered would count the buffer of
 * the whole stack, the layer's own (half a line) too.
 */
bool ParentHoldsInput(ChannelState *state);

/* What a wait for the channel beneath came to. */
enum class WaitResult { Ready, TimedOut, Failed };

/* Polls the descriptor of the channel beneath for DIRECTION, at most TIMEOUTMS (-1: no limit). */
WaitResult PollParent(ChannelState *state, int direction, int timeoutMs);

#endif /* SEALIX_BIO_H */
