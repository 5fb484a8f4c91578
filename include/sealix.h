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

/* Protocol set bits of an import. */
#define PROTO_SSL2 1
#define PROTO_SSL3 2
#define PROTO_TLS1 4
#define PROTO_TLS1_1 8
#define PROTO_TLS1_2 16
#define PROTO_TLS1_3 32

/* The BIO type of the channel BIO: a source/sink BIO whose number OpenSSL hands out at run time. */
#define BIO_TYPE_TCL (Sealix_GetBioType())

/*
 * The per-channel record of the layer. Its layout is private to the
 * extension: C code holds it only through these functions.
 */
typedef struct ChannelState ChannelState;

#ifdef __cplusplus
extern "C" {
#endif

/* Load entry: starts OpenSSL once, creates the commands and provides the package; runs no script. */
SEALIX_EXPORT int Sealix_Init(Tcl_Interp *interp);
/* Load entry of a safe interpreter: Sealix_Init without the commands that reach files; runs no script. */
SEALIX_EXPORT int Sealix_SafeInit(Tcl_Interp *interp);

/* Releases what the record holds (not the record), repeatably, sending nothing; touches no channel, runs no script. */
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

/* The channel BIO's method, built once (NULL if OpenSSL cannot); its I/O is on the record's buffers alone, never a channel. */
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
