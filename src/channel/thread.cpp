/*
 * thread.cpp --
 *
 *	The layer's part in moving a channel to another thread
 *	(thread::transfer, thread::detach and thread::attach): what the record
 *	keeps in the event loop of one thread goes with it to the next.
 */

#include "../callbacks/callbacks.h"
#include "driver.h"

namespace {

/*
 * In the thread the channel leaves. Timers live in a thread's own queue
 * and can only be deleted there; a timer left behind would fire in the old
 * thread on a record it no longer owns. The callbacks belong to the
 * importing interpreter, which stays in this thread: they go for good.
 */
void LeaveThread(ChannelState *state) {
    ClearChannelFailure(state);
    state->pollTimer.Cancel();
    state->timeoutTimer.Cancel();
    ForgetInterp(state);
    state->resumeTimer.Cancel();
    /* A channel that moves is held by whoever moved it. */
    state->orphanTimer.Cancel();
    state->thread = nullptr;
}

/* In the thread that takes the channel over: the same timers and interest, in its event loop. */
void EnterThread(ChannelState *state) {
    state->thread = Tcl_GetCurrentThread();
    /* Tcl_StackChannel announces the new layer too, before the import knows its channel. */
    if (state->channel == nullptr || IsClosed(state) || state->ssl == nullptr) {
        return;
    }
    int left = TimeLeft(state);
    if (state->deadline != 0 && left >= 0 && state->phase != Phase::Failed) {
        state->timeoutTimer.Arm(left, OnHandshakeTimeout, state);
    }
    /* The channel beneath has already joined this thread (Tcl moves a stack bottom up). */
    DriverWatch(state, state->interestMask);
}

}  // namespace

void DriverThreadAction(ClientData instanceData, int action) {
    ChannelState *state = static_cast<ChannelState *>(instanceData);
    ScriptWindow procedure(state, Operation::Procedure);
    if (action == TCL_CHANNEL_THREAD_REMOVE) {
        /*
         * Tcl also says "remove" right before it closes the layer, or pops
         * it (still listed in this thread then): the close runs here, with
         * its callbacks. Only a channel cut out of this thread leaves it.
         */
        if (state->channel == nullptr || IsClosed(state) || state->teardown != Teardown::None) {
            return;
        }
        /* Still listed, neither closed nor unimported: chan pop, with the layer still on top. */
        if (Tcl_IsChannelExisting(Tcl_GetChannelName(state->channel))) {
            GuardPoppedOutput(state);
            return;
        }
        LeaveThread(state);
    } else {
        EnterThread(state);
    }
}

void OnLayerClosing(ClientData clientData) {
    ChannelState *state = static_cast<ChannelState *>(clientData);
    /* An unimport that failed before its close stays one: the socket is not drained. */
    if (state->teardown == Teardown::None) {
        state->teardown = Teardown::Closing;
    }
}
