/*
 * status.cpp --
 *
 *	sealix::status: the peer's or the local certificate and the cipher
 *	that the layer of a channel has negotiated.
 */

#include "../channel/driver.h"
#include "commands.h"

#include <cstring>

// Starts a list from the chosen certificate, or an empty one when there is none, then appends the
// cipher's strength and name to that same list and returns it as the result.
int CmdStatus(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    bool local = objc == 3 && strcmp(Tcl_GetString(objv[1]), "-local") == 0;
    if (objc != 2 && !local) {
        Tcl_WrongNumArgs(interp, 1, objv, "?-local? channel");
        return TCL_ERROR;
    }
    Tcl_Channel chan;
    ChannelState *state;
    // The channel is the last word in both forms: objv[1] of two, objv[2] of three.
    if (GetSslChannel(interp, Tcl_GetString(objv[objc - 1]), 1, &chan, &state) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_Obj *list;
    if (local) {
        // This pointer is borrowed from the SSL object and must not be freed; the peer's
        // certificate below is a counted reference, which UniqueX509 releases.
        X509 *cert = SSL_get_certificate(state->ssl.get());
        list = cert != nullptr ? Sealix_NewX509Obj(interp, cert) : Tcl_NewListObj(0, nullptr);
    } else {
        UniqueX509 cert(SSL_get1_peer_certificate(state->ssl.get()));
        list = cert ? Sealix_NewX509Obj(interp, cert.get()) : Tcl_NewListObj(0, nullptr);
    }
    /* The cipher of a handshake that failed was never in use. */
    const SSL_CIPHER *cipher = HandshakeDone(state) ? SSL_get_current_cipher(state->ssl.get()) : nullptr;
    Tcl_ListObjAppendElement(interp, list, Tcl_NewStringObj("sbits", -1));
    // Without a cipher sbits is still reported, as 0, and the cipher key is left out: with no
    // certificate either, the result is "sbits 0".
    Tcl_ListObjAppendElement(interp, list, Tcl_NewIntObj(cipher != nullptr ? SSL_CIPHER_get_bits(cipher, nullptr) : 0));
    const char *name = cipher != nullptr ? SSL_CIPHER_get_name(cipher) : nullptr;
    if (name != nullptr && strcmp(name, "(NONE)") != 0) {
        Tcl_ListObjAppendElement(interp, list, Tcl_NewStringObj("cipher", -1));
        Tcl_ListObjAppendElement(interp, list, Tcl_NewStringObj(name, -1));
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}
