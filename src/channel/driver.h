/*
 * driver.h --
 *
 *	The procedures of the TLS layer's channel type, shared between the
 *	files of the channel layer.
 */

#ifndef SEALIX_DRIVER_H
#define SEALIX_DRIVER_H

#include "../core/internal.h"

Tcl_DriverCloseProc DriverClose;
Tcl_DriverInputProc DriverInput;
Tcl_DriverOutputProc DriverOutput;
Tcl_DriverGetOptionProc DriverGetOption;
Tcl_DriverWatchProc DriverWatch;
Tcl_DriverGetHandleProc DriverGetHandle;
Tcl_DriverBlockModeProc DriverBlockMode;
Tcl_DriverHandlerProc DriverNotify;

/* Re-announces data the layer holds; the poll timer's procedure. */
Tcl_TimerProc OnPollTimer;
/* The layer's handler on its parent at the legacy stacking level. */
Tcl_ChannelProc OnParentEvent;

/* What an SSL call that did not succeed is waiting for, or why it failed. */
enum class SslOutcome {
    Retry,     /* must wait for the channel beneath to become ready */
    PeerClosed, /* the peer sent its closing alert */
    SslError,  /* a protocol or verification error, queued by OpenSSL */
    Transport, /* the channel beneath failed or ended */
};

/* One place that maps each SSL result code to one outcome. */
SslOutcome ClassifySslResult(SSL *ssl, int result);

/*
 * Waits, as a blocking channel does, until the channel beneath can serve
 * the retried SSL call; false when there is nothing to wait on.
 */
bool WaitForParent(ChannelState *state, SSL *ssl);

#endif /* SEALIX_DRIVER_H */
