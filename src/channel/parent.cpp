/*
 * parent.cpp --
 *
 *	The channel directly beneath the layer, looked up anew on every call
 *	so that it stays right when layers are stacked above or removed.
 */

#include "internal.h"

extern "C" Tcl_Channel Sealix_GetParent(ChannelState *state) { return Tcl_GetStackedChannel(state->channel); }
