/*
 * sealix.h --
 *
 *	The exported C interface of the sealix extension: the load entries,
 *	the per-channel record, and the functions through which other C code
 *	can drive or inspect a channel that carries the TLS layer.
 */

#ifndef SEALIX_H
#define SEALIX_H

#include <tcl.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#if defined(SEALIX_BUILD)
#define SEALIX_EXPORT __attribute__((visibility("default")))
#else
#define SEALIX_EXPORT
#endif

#define SEALIX_PACKAGE_NAME "sealix"
#define SEALIX_PACKAGE_VERSION "1.6.6"

/* Bits of ChannelState.flags. */
#define STATE_NONBLOCKING 0x01
#define STATE_SERVER 0x02
#define STATE_HANDSHAKE_PENDING 0x04
#define STATE_HANDSHAKE_FAILED 0x20
/*
 * The layer's channel has been closed (perhaps by a callback while one of
 * the layer's procedures waited for it): the channel handles and the SSL
 * objects are gone, the record stays until its last hold ends.
 */
#define STATE_CLOSED 0x40
/* The layer is being taken off by sealix::unimport; the socket stays open. */
#define STATE_UNIMPORT 0x80
/* The output procedure is at work, with Tcl's flush of the channel above it. */
#define STATE_IN_OUTPUT 0x200
/* A read that returned data met a protocol error: the next read reports it. */
#define STATE_INPUT_FAILED 0x400
/* OpenSSL has handled a handshake message after the handshake (its buffers may be idle). */
#define STATE_POST_HANDSHAKE 0x800
/*
 * The peer's close_notify alert has arrived. OpenSSL reports an end of
 * file without it the same way (the layer lets peers end so), so this is
 * how the two are told apart. A high bit, away from the ones above.
 */
#define STATE_CLOSE_NOTIFY 0x100000
/* Tcl is closing the channel: the layer is taken off in its own thread, not moved to another. */
#define STATE_CLOSING 0x1000

/* Protocol set bits of an import. */
#define PROTO_SSL2 1
#define PROTO_SSL3 2
#define PROTO_TLS1 4
#define PROTO_TLS1_1 8
#define PROTO_TLS1_2 16
#define PROTO_TLS1_3 32

/* The BIO type of the channel BIO: a source/sink BIO whose number OpenSSL hands out at run time. */
#define BIO_TYPE_TCL (Sealix_GetBioType())

typedef struct ChannelState {
    Tcl_Channel channel;
    Tcl_TimerToken pollTimer;
    int flags;
    int interestMask;
    Tcl_Interp *interp;
    Tcl_Obj *commandScript;
    Tcl_Obj *passwordScript;
    int verifyMode;
    SSL *ssl;
    SSL_CTX *sslContext;
    BIO *sslBio;
    BIO *channelBio;
    char *lastError;
    /*
     * Layer procedures currently on the C stack for this record: callbacks
     * recorded meanwhile are delivered once the last of them has returned.
     */
    int activeCalls;
    /*
     * Length of a write that OpenSSL asked to retry: it must be offered
     * the same length again.
     */
    int pendingWrite;
    /*
     * Ciphertext that the SSL call in progress has produced (or that the
     * channel beneath has not taken yet): written in one piece, so that
     * the records of one call leave together.
     */
    char *outBuffer;
    int outLength;
    int outCapacity;
    /* Non-zero while an SSL call runs whose records are being collected. */
    int corked;
    /* The errno of a failed write of collected records; later writes fail with it. */
    int outputError;
    /* Non-zero while a handshake step started by an event runs: nothing may wait then. */
    int noWait;
    /* Monotonic milliseconds by which the handshake must be done (0: no limit), and its timer. */
    Tcl_WideInt deadline;
    Tcl_TimerToken timeoutTimer;
    /* Non-zero while the channel carries a failure message for the command that failed. */
    int channelFailure;
    /* A client's peer ("name:port"), under which its sessions are kept and offered; NULL: none. */
    Tcl_Obj *peerKey;
    /*
     * A server's -sni prefix, its own import options (to merge an answer
     * over), the name the client asked for, the merged options in use, the
     * context chosen for that name, and how far the choice has come.
     */
    Tcl_Obj *sniScript;
    Tcl_Obj *sniArgs;
    Tcl_Obj *sniName;
    Tcl_Obj *sniMerged;
    SSL_CTX *sniContext;
    int sniPhase;
    /*
     * The thread that owns the channel (it follows thread::transfer), and
     * the record's links in the list of records of its interpreter, which
     * tells them when that interpreter goes.
     */
    Tcl_ThreadId thread;
    struct ChannelState *interpNext;
    struct ChannelState **interpLink; /* the pointer that points at this record */
    /*
     * What OpenSSL and the layer's procedures reported during their calls
     * (progress, errors, certificates to judge), kept for the -command
     * prefix until no OpenSSL call and no procedure of the layer is on the
     * stack; and the timer that resumes a handshake once a script answered.
     */
    struct SealixCallbacks *callbacks;
    Tcl_TimerToken resumeTimer;
} ChannelState;

#ifdef __cplusplus
extern "C" {
#endif

/* Load entry: starts OpenSSL once, creates the commands and provides the package; runs no script. */
SEALIX_EXPORT int Sealix_Init(Tcl_Interp *interp);
/* Load entry of a safe interpreter: Sealix_Init without the commands that reach files; runs no script. */
SEALIX_EXPORT int Sealix_SafeInit(Tcl_Interp *interp);

/* Releases what the record holds (not the record), repeatably; runs no script, though a chan create parent may. */
SEALIX_EXPORT void Sealix_Clean(ChannelState *state);
/* Cleans and frees a record: the free procedure for Tcl_EventuallyFree; runs no script, as Sealix_Clean. */
SEALIX_EXPORT void Sealix_Free(void *block);

/* The TLS layer's channel type, one constant record for the process; runs no script. */
SEALIX_EXPORT const Tcl_ChannelType *Sealix_ChannelType(void);
/*
 * Drives the handshake: 1 when done, else -1 with a POSIX code. Runs no
 * script inside OpenSSL; outside an event it may run the verify and -sni
 * scripts that the suspended handshake waits for, other callbacks follow
 * the current command.
 */
SEALIX_EXPORT int Sealix_WaitForConnect(ChannelState *state, int *errorCodePtr);
/* The channel directly beneath the layer, looked up anew each time; runs no script. */
SEALIX_EXPORT Tcl_Channel Sealix_GetParent(ChannelState *state);

/* The channel BIO's method, built once (NULL if OpenSSL cannot); its I/O runs scripts only of a chan create parent. */
SEALIX_EXPORT const BIO_METHOD *BIO_s_tcl(void);
/* A channel BIO over STATE (a ChannelState) with close flag FLAGS, or NULL; runs no script. */
SEALIX_EXPORT BIO *BIO_new_tcl(ClientData state, int flags);
/* BIO_TYPE_TCL: the type OpenSSL gave BIO_s_tcl()'s BIOs, BIO_TYPE_NONE if it gave none; runs no script. */
SEALIX_EXPORT int Sealix_GetBioType(void);

/*
 * Records MESSAGE as the channel's last error; runs no script itself: the
 * "error" callback follows the current command (or a background error is
 * raised without -command).
 */
SEALIX_EXPORT void Sealix_Error(ChannelState *state, const char *message);

/* A new list object (no reference taken) describing CERT as verify callbacks see it; runs no script. */
SEALIX_EXPORT Tcl_Obj *Sealix_NewX509Obj(Tcl_Interp *interp, X509 *cert);

#ifdef __cplusplus
}
#endif

#endif /* SEALIX_H */
