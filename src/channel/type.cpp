/*
 * type.cpp --
 *
 *	The channel type of the TLS layer, and how commands find the layer
 *	from a channel name.
 */

#include "driver.h"

#include <cstring>

void FillChannelType(Tcl_ChannelType *type, int level) {
    memset(type, 0, sizeof *type);
    type->typeName = const_cast<char *>("sealix");
    type->closeProc = DriverClose;
    type->inputProc = DriverInput;
    type->outputProc = DriverOutput;
    type->getOptionProc = DriverGetOption;
    type->watchProc = DriverWatch;
    type->getHandleProc = DriverGetHandle;
    if (level == STACK_LEVEL_LEGACY) {
        /* In the layout of Tcl before 8.3.2 this slot is the block-mode procedure. */
        type->version = reinterpret_cast<Tcl_ChannelTypeVersion>(DriverBlockMode);
    } else {
        type->version = TCL_CHANNEL_VERSION_2;
        type->blockModeProc = DriverBlockMode;
        type->handlerProc = DriverNotify;
    }
}

extern "C" const Tcl_ChannelType *Sealix_ChannelType(void) {
    /* Built exactly once per process, and published only when complete. */
    static Tcl_ChannelType record;
    static const Tcl_ChannelType *const published = [] {
        FillChannelType(&record, stackLevel);
        return &record;
    }();
    return published;
}

int GetSslChannel(Tcl_Interp *interp, const char *name, int checkType, Tcl_Channel *chanPtr,
                  ChannelState **statePtr) {
    Tcl_Channel chan = Tcl_GetChannel(interp, name, nullptr);
    if (chan == nullptr) {
        return TCL_ERROR;
    }
    if (stackLevel == STACK_LEVEL_MODERN) {
        chan = Tcl_GetTopChannel(chan);
    }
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
