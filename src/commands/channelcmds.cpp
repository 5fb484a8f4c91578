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
    if (InTransfer(state)) {
        RefuseInTransfer(interp, state, "call sealix::handshake on");
        return TCL_ERROR;
    }
    if (!HandshakeSettled(state)) {
        /* The handshake waits for the answer of the very script that asks. */
        if (AnswerRunning(state)) {
            Tcl_AppendResult(interp, "can not call sealix::handshake from inside a callback of ",
                             Tcl_GetChannelName(chan), nullptr);
            return TCL_ERROR;
        }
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
            CountScope scripts(state->callbacks.allowScripts);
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
            Tcl_Obj *message = Tcl_NewStringObj(state->lastError.c_str(), -1);
            Tcl_IncrRefCount(message);
            Tcl_ResetResult(interp);
            Tcl_SetErrno(code);
            const char *text = Tcl_GetString(message);
            if (text[0] == '\0') {
                text = Tcl_PosixError(interp);
            } else {
                Tcl_SetErrorCode(interp, "SSL", text, nullptr);
            }
            Tcl_AppendResult(interp, "handshake failed: ", text, nullptr);
            Tcl_DecrRefCount(message);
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
     * A script that a blocking write has to run where it is (the verify
     * or -sni answer of the handshake it drives, and the callbacks queued
     * before it) has Tcl's flush of this channel beneath it, and that
     * flush does not survive the layer being taken off under it.
     */
    if (state->inOutput) {
        Tcl_AppendResult(interp, "can not unimport \"", Tcl_GetString(objv[1]),
                         "\" from inside a write on it", nullptr);
        return TCL_ERROR;
    }
    /* OpenSSL is at work on the layer that would come off. */
    if (InTransfer(state)) {
        RefuseInTransfer(interp, state, "unimport");
        return TCL_ERROR;
    }
    /* The same holds for a read beneath, whose buffer Tcl has in hand. */
    if (state->callbacks.inputCalls > 0) {
        Tcl_AppendResult(interp, "can not unimport \"", Tcl_GetString(objv[1]),
                         "\" from inside a read on it", nullptr);
        return TCL_ERROR;
    }
    /*
     * A handshake that waits for this script's answer would be left
     * half-done, and its peer waiting for the rest until it gives up.
     */
    if (AnswerRunning(state)) {
        Tcl_AppendResult(interp, "can not unimport \"", Tcl_GetString(objv[1]),
                         "\" from inside a callback of its handshake", nullptr);
        return TCL_ERROR;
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
