/*
 * deprecated.cpp --
 *
 *	The old names of exported functions, kept for C callers of earlier
 *	releases: each calls the function that replaced it.
 */

#include "internal.h"

extern "C" int Sealix_WaitForConnect(ChannelState *state, int *errorCodePtr) {
    return Sealix_Handshake(state, errorCodePtr);
}

extern "C" const BIO_METHOD *BIO_s_tcl(void) { return Sealix_BioMethod(); }

extern "C" BIO *BIO_new_tcl(ClientData state, int flags) { return Sealix_NewBio(state, flags); }
