/*
 * channelcmds.cpp --
 *
 *	sealix::handshake and sealix::unimport: an explicit handshake, and
 *	taking the TLS layer off again.
 */

#include "../callbacks/callbacks.h"
#include "../channel/driver.h"
#include "commands.h"

#include <cerrno>

int CmdHandshake(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    Tcl_Channel chan;
    ChannelState *state;
    if (GetSslChannelArg(interp, objc, objv, &chan, &state) != TCL_OK) {
        return TCL_ERROR;
    }
    int result = 1;
    RefusedBy why = RefuseRequest(state, Request::Handshake);
    if (why != RefusedBy::None) {
        return FailRefused(interp, Request::Handshake, why, Tcl_GetChannelName(chan));
    }
    if (!HandshakeSettled(state)) {
        /* A failed handshake takes no step: it is reported as such. */
        if (HandshakeLeftToEvents(state) && state->phase != Phase::Failed) {
            Tcl_SetObjResult(interp, Tcl_NewIntObj(0));
            return TCL_OK;
        }
        /* The record must outlive a script that closes the channel meanwhile. */
        Preserved held(state);
        int code = 0;
        {
            /* A command may run the scripts that the handshake waits for right here. */
            ScriptWindow handshake(state, Operation::Handshake);
            result = Sealix_Handshake(state, &code);
        }
        if (IsClosed(state)) {
            Tcl_ResetResult(interp);
            Tcl_AppendResult(interp, "handshake failed: channel was closed by a callback", nullptr);
            Tcl_SetErrorCode(interp, "SSL", "CLOSED", nullptr);
            return TCL_ERROR;
        }
        if (state->nonblocking && code == EAGAIN) {
            result = 0;
        } else if (result < 0) {
            ObjRef message;
            message.reset(Tcl_NewStringObj(state->lastError.c_str(), -1));
            Tcl_ResetResult(interp);
            Tcl_SetErrno(code);
            const char *text = Tcl_GetString(message.get());
            if (text[0] == '\0') {
                text = Tcl_PosixError(interp);
            } else {
                Tcl_SetErrorCode(interp, "SSL", text, nullptr);
            }
            Tcl_AppendResult(interp, "handshake failed: ", text, nullptr);
            return TCL_ERROR;
        }
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(result));
    return TCL_OK;
}

int CmdUnimport(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    Tcl_Channel chan;
    ChannelState *state;
    if (GetSslChannelArg(interp, objc, objv, &chan, &state) != TCL_OK) {
        return TCL_ERROR;
    }
    /*
     * A script that a read or a write of the channel runs has Tcl's read
     * or flush beneath it, which does not survive the layer coming off;
     * a handshake that waits for the script's answer would be left
     * half-done, its peer waiting for the rest.
     */
    RefusedBy why = RefuseRequest(state, Request::Unimport);
    if (why != RefusedBy::None) {
        return FailRefused(interp, Request::Unimport, why, Tcl_GetString(objv[1]));
    }
    /*
     * Whatever was written while TLS was on leaves through TLS: with output
     * still queued (or a copy writing into the channel) the layer stays on.
     */
    switch (SendQueuedOutput(state)) {
    case QueueResult::Sent:
        break;
    case QueueResult::Stalled:
        Tcl_AppendResult(interp, "can not unimport \"", Tcl_GetString(objv[1]),
                         "\" while output is queued on it", nullptr);
        Tcl_SetErrorCode(interp, "SSL", "UNIMPORT", "QUEUED", nullptr);
        return TCL_ERROR;
    case QueueResult::Busy:
        Tcl_AppendResult(interp, "can not unimport \"", Tcl_GetString(objv[1]),
                         "\" while a background copy writes to it", nullptr);
        Tcl_SetErrorCode(interp, "SSL", "UNIMPORT", "BUSY", nullptr);
        return TCL_ERROR;
    case QueueResult::Failed: {
        int code = Tcl_GetErrno();
        Tcl_SetErrno(code != 0 ? code : EPIPE);
        Tcl_AppendResult(interp, "error flushing \"", Tcl_GetString(objv[1]), "\": ", Tcl_PosixError(interp),
                         nullptr);
        return TCL_ERROR;
    }
    }
    /* The socket stays open: its input belongs to the script again. */
    state->teardown = Teardown::Unimporting;
    /*
     * The closing alert runs the -command callback, which may close the
     * channel: a reference of our own keeps the channel beneath alive
     * until the layer is off, and then closes it if the script did.
     */
    Tcl_RegisterChannel(nullptr, chan);
    int code = Tcl_UnstackChannel(interp, chan) == TCL_ERROR ? TCL_ERROR : TCL_OK;
    /*
     * A flush that failed left the layer on: it is an ordinary TLS channel
     * again, whose close drains the socket and whose timers follow it.
     */
    if (code == TCL_ERROR && !IsClosed(state)) {
        state->teardown = Teardown::None;
    }
    Tcl_UnregisterChannel(nullptr, chan);
    return code;
}
