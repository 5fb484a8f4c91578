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

/*
 * Old names kept for C callers of earlier releases; each says which name
 * replaces it. SEALIX_NO_DEPRECATED leaves them out.
 */
#if defined(SEALIX_BUILD)
#define SEALIX_DEPRECATED(replacement)
#else
#define SEALIX_DEPRECATED(replacement) __attribute__((deprecated("use " replacement)))
#endif

#define SEALIX_PACKAGE_NAME "sealix"
#define SEALIX_PACKAGE_VERSION "1.6.6"

/* Protocol set bits of an import. */
#define SEALIX_PROTO_SSL2 1
#define SEALIX_PROTO_SSL3 2
#define SEALIX_PROTO_TLS1 4
#define SEALIX_PROTO_TLS1_1 8
#define SEALIX_PROTO_TLS1_2 16
#define SEALIX_PROTO_TLS1_3 32

/* The BIO type of the channel BIO: a source/sink BIO whose number OpenSSL hands out at run time. */
#define SEALIX_BIO_TYPE (Sealix_GetBioType())

#if !defined(SEALIX_NO_DEPRECATED) && !defined(SEALIX_BUILD)
/* Deprecated: the SEALIX_PROTO_ and SEALIX_BIO_TYPE names replace these. */
#define PROTO_SSL2 SEALIX_PROTO_SSL2
#define PROTO_SSL3 SEALIX_PROTO_SSL3
#define PROTO_TLS1 SEALIX_PROTO_TLS1
#define PROTO_TLS1_1 SEALIX_PROTO_TLS1_1
#define PROTO_TLS1_2 SEALIX_PROTO_TLS1_2
#define PROTO_TLS1_3 SEALIX_PROTO_TLS1_3
#define BIO_TYPE_TCL SEALIX_BIO_TYPE
#endif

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

/*
 * Releases what the record holds (not the record), repeatably, sending
 * nothing; touches no channel, runs no script. The record itself belongs
 * to the channel and goes with it (earlier releases exported Sealix_Free,
 * which let a caller free a record its channel still used: it is gone).
 */
SEALIX_EXPORT void Sealix_Clean(ChannelState *state);

/* The TLS layer's channel type, one constant record for the process; runs no script. */
SEALIX_EXPORT const Tcl_ChannelType *Sealix_ChannelType(void);
/*
 * Drives the handshake, a client's or a server's: 1 when done, else -1
 * with a POSIX code. Runs no script inside OpenSSL; outside an event it
 * may run the verify and -sni scripts that the suspended handshake waits
 * for, other callbacks follow the current command.
 */
SEALIX_EXPORT int Sealix_Handshake(ChannelState *state, int *errorCodePtr);
/* The channel directly beneath the layer, looked up anew each time; runs no script. */
SEALIX_EXPORT Tcl_Channel Sealix_GetParent(ChannelState *state);

/* The channel BIO's method, built once (NULL if OpenSSL cannot); its I/O is on the record's buffers alone, never a channel. */
SEALIX_EXPORT const BIO_METHOD *Sealix_BioMethod(void);
/* A channel BIO over STATE (a ChannelState) with close flag FLAGS, or NULL; runs no script. */
SEALIX_EXPORT BIO *Sealix_NewBio(ClientData state, int flags);
/* SEALIX_BIO_TYPE: the type OpenSSL gave Sealix_BioMethod()'s BIOs, BIO_TYPE_NONE if it gave none; runs no script. */
SEALIX_EXPORT int Sealix_GetBioType(void);

/*
 * Records MESSAGE as the channel's last error; runs no script itself: the
 * "error" callback follows the current command (or a background error is
 * raised without -command).
 */
SEALIX_EXPORT void Sealix_Error(ChannelState *state, const char *message);

/* A new list object (no reference taken) describing CERT as verify callbacks see it; runs no script. */
SEALIX_EXPORT Tcl_Obj *Sealix_NewX509Obj(Tcl_Interp *interp, X509 *cert);

#if !defined(SEALIX_NO_DEPRECATED) || defined(SEALIX_BUILD)
/* Deprecated: Sealix_Handshake drives servers too. */
SEALIX_EXPORT SEALIX_DEPRECATED("Sealix_Handshake") int Sealix_WaitForConnect(ChannelState *state, int *errorCodePtr);
/* Deprecated names of Sealix_BioMethod and Sealix_NewBio. */
SEALIX_EXPORT SEALIX_DEPRECATED("Sealix_BioMethod") const BIO_METHOD *BIO_s_tcl(void);
SEALIX_EXPORT SEALIX_DEPRECATED("Sealix_NewBio") BIO *BIO_new_tcl(ClientData state, int flags);
#endif

#ifdef __cplusplus
}
#endif

#endif /* SEALIX_H */
