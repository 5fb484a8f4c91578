/*
 * parent.cpp --
 *
 *	The channel directly beneath the layer, looked up anew on every call
 *	so that it stays right when layers are stacked above or removed.
 */

#include "driver.h"

extern "C" Tcl_Channel Sealix_GetParent(ChannelState *state) {
    if (stackLevel == STACK_LEVEL_MODERN) {
        return Tcl_GetStackedChannel(state->channel);
    }
    /* At the legacy level the handle stays on top; walk down to the layer. */
    for (Tcl_Channel ch = state->channel; ch != nullptr; ch = Tcl_GetStackedChannel(ch)) {
        if (Tcl_GetChannelInstanceData(ch) == state) {
            return Tcl_GetStackedChannel(ch);
        }
    }
    return state->channel;
}
