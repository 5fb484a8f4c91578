/*
 * type.cpp --
 *
 *	The channel type of the TLS layer, and how commands find the layer
 *	from a channel name.
 */

#include "driver.h"

namespace {

/*
 * Version 5, closed only through close2Proc: the layout and the close
 * path that Tcl 8.6 and Tcl 9 both read. Constant data, so there is
 * nothing to build or to race on.
 */
const Tcl_ChannelType channelType = {
    "sealix",               /* typeName */
    TCL_CHANNEL_VERSION_5,  /* version */
    SEALIX_CLOSEPROC_SLOT,  /* closeProc: unused, closing goes through close2Proc */
    DriverInput,            /* inputProc */
    DriverOutput,           /* outputProc */
    nullptr,                /* seekProc: a TLS stream cannot seek */
    nullptr,                /* setOptionProc */
    DriverGetOption,        /* getOptionProc */
    DriverWatch,            /* watchProc */
    DriverGetHandle,        /* getHandleProc */
    DriverClose2,           /* close2Proc */
    DriverBlockMode,        /* blockModeProc */
    nullptr,                /* flushProc: a zero-byte output call flushes */
    DriverNotify,           /* handlerProc */
    nullptr,                /* wideSeekProc */
    DriverThreadAction,     /* threadActionProc */
    nullptr,                /* truncateProc */
};

}  // namespace

extern "C" const Tcl_ChannelType *Sealix_ChannelType(void) { return &channelType; }

int GetSslChannel(Tcl_Interp *interp, const char *name, int checkType, Tcl_Channel *chanPtr,
                  ChannelState **statePtr) {
    Tcl_Channel chan = Tcl_GetChannel(interp, name, nullptr);
    if (chan == nullptr) {
        /* A key given in a channel's place is not quoted back as its name. */
        std::string quoted = QuotedWord(name);
        if (quoted[0] != '"') {
            Tcl_ResetResult(interp);
            Tcl_AppendResult(interp, "can not find channel ", quoted.c_str(), nullptr);
            Tcl_SetErrorCode(interp, "TCL", "LOOKUP", "CHANNEL", nullptr);
        }
        return TCL_ERROR;
    }
    chan = Tcl_GetTopChannel(chan);
    if (checkType) {
        if (Tcl_GetChannelType(chan) != Sealix_ChannelType()) {
            Tcl_AppendResult(interp, "bad channel \"", Tcl_GetChannelName(chan), "\": not a TLS channel",
                             nullptr);
            return TCL_ERROR;
        }
        *statePtr = static_cast<ChannelState *>(Tcl_GetChannelInstanceData(chan));
    }
    *chanPtr = chan;
    return TCL_OK;
}

int GetSslChannelArg(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], Tcl_Channel *chanPtr,
                     ChannelState **statePtr) {
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "channel");
        return TCL_ERROR;
    }
    return GetSslChannel(interp, Tcl_GetString(objv[1]), 1, chanPtr, statePtr);
}
