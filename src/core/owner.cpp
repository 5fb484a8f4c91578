/*
 * owner.cpp --
 *
 *	Which interpreter a record's callbacks belong to, and how a record
 *	learns that it must not use that interpreter any more: because the
 *	interpreter was deleted, or because the channel left its thread.
 */

#include "internal.h"
#include "../callbacks/callbacks.h"

#include <atomic>
#include <initializer_list>

namespace {

const char recordsKey[] = "sealix::records";

/* The records that refer to one interpreter; its association data. */
struct InterpRecords {
    ChannelState *first = nullptr;
    unsigned long long serial = 0;
};

std::atomic<unsigned long long> lastSerial{0};

InterpRecords *RecordsOf(Tcl_Interp *interp) {
    return static_cast<InterpRecords *>(Tcl_GetAssocData(interp, recordsKey, nullptr));
}

/*
 * Needs no list head: while the interpreter is torn down, Tcl no longer
 * finds its association data, and its channels (closing, which frees
 * records) may go before the list does.
 */
void Unlink(ChannelState *state) {
    if (state->interpLink != nullptr) {
        *state->interpLink = state->interpNext;
        if (state->interpNext != nullptr) {
            state->interpNext->interpLink = state->interpLink;
        }
    }
    state->interpNext = nullptr;
    state->interpLink = nullptr;
}

/*
 * The scripts and the objects taken from the importing interpreter's
 * command words. They go in that interpreter's thread: the words may be
 * literals that the interpreter shares, whose counts no other thread may
 * touch.
 */
void DropCallbacks(ChannelState *state) {
    ForgetCallbacks(state);
    for (ObjRef *obj :
         {&state->commandScript, &state->passwordScript, &state->sniScript, &state->sniArgs, &state->sniMerged}) {
        obj->reset();
    }
}

/*
 * A deleted interpreter closes the channels that only it holds, except in
 * Tcl 8.6 one with a background flush pending (any write before the
 * handshake is done leaves one): that channel stays open, held by nobody,
 * for the life of the process. A registration taken and given back closes
 * it as Tcl closes any channel whose last holder lets go: once its output
 * is out, or at once. A channel that another interpreter holds stays.
 */
void CloseIfUnheld(ClientData data) {
    ChannelState *state = static_cast<ChannelState *>(data);
    state->orphanTimer.Fired();
    if (IsClosed(state) || state->channel == nullptr || state->thread != Tcl_GetCurrentThread()) {
        return;
    }
    Tcl_Channel chan = state->channel;
    Tcl_RegisterChannel(nullptr, chan);
    /* May close the channel and free the record. */
    Tcl_UnregisterChannel(nullptr, chan);
}

/*
 * Runs as the interpreter is torn down (Tcl defers that while anything
 * preserves it): every record forgets it before its memory goes. Whether
 * the interpreter's channels were let go of is known only once the
 * teardown is over, hence the timer.
 */
void OnInterpGone(ClientData data, Tcl_Interp *) {
    InterpRecords *list = static_cast<InterpRecords *>(data);
    while (ChannelState *state = list->first) {
        if (!IsClosed(state) && state->thread == Tcl_GetCurrentThread()) {
            state->orphanTimer.Arm(0, CloseIfUnheld, state);
        }
        ForgetInterp(state);
    }
    delete list;
}

}  // namespace

void AttachToInterp(ChannelState *state, Tcl_Interp *interp) {
    state->interp = interp;
    state->thread = Tcl_GetCurrentThread();
    InterpRecords *list = RecordsOf(interp);
    if (list == nullptr) {
        list = new InterpRecords;
        list->serial = ++lastSerial;
        Tcl_SetAssocData(interp, recordsKey, OnInterpGone, list);
    }
    state->interpNext = list->first;
    if (list->first != nullptr) {
        list->first->interpLink = &state->interpNext;
    }
    state->interpLink = &list->first;
    list->first = state;
}

void ForgetInterp(ChannelState *state) {
    /* Unlinked in any case: OnInterpGone empties its list by calling this, so each call must shorten it. */
    Unlink(state);
    if (state->interp == nullptr) {
        return;
    }
    DropCallbacks(state);
    state->interp = nullptr;
}

Tcl_Interp *CallbackInterp(ChannelState *state) {
    Tcl_Interp *interp = state->interp;
    if (interp == nullptr || Tcl_InterpDeleted(interp) || state->thread != Tcl_GetCurrentThread()) {
        return nullptr;
    }
    return interp;
}

unsigned long long InterpSerial(Tcl_Interp *interp) {
    InterpRecords *list = interp != nullptr ? RecordsOf(interp) : nullptr;
    return list != nullptr ? list->serial : 0;
}
