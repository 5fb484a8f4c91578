/*
 * error.cpp --
 *
 *	The reporting of SSL errors that arise inside the channel layer,
 *	where no command can fail.
 */

#include "callbacks.h"

#include <cstring>
#include <new>

void SetLastError(ChannelState *state, const char *text) {
    /*
     * The copy comes before the release: TEXT may be the text it replaces.
     * Without memory for it, the old text stays.
     */
    try {
        std::string copy(text);
        state->lastError.swap(copy);
    } catch (const std::bad_alloc &) {
    }
}

void NoteError(ChannelState *state, const char *message) {
    if (message == nullptr || message[0] == '\0') {
        message = "unknown SSL error";
    }
    SetLastError(state, message);
    /* A channel closed by a script has no name left to report under. */
    if (IsClosed(state) || state->commandScript == nullptr) {
        return;
    }
    /*
     * A failure of a callback's own read or write reaches that command
     * alone: an error callback that reads again would fail and be called
     * again, for ever.
     */
    if (ScriptRunning(state)) {
        return;
    }
    /* The failing call is still on the stack: the script hears of it once that has returned. */
    QueueError(state, state->lastError.c_str());
}

void ReportUnclaimedError(ChannelState *state) {
    Tcl_Interp *interp = CallbackInterp(state);
    if (IsClosed(state) || state->commandScript != nullptr || interp == nullptr) {
        return;
    }
    /* Nothing of an earlier error goes with this one. */
    Tcl_ResetResult(interp);
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("SSL channel \"%s\": error: %s", Tcl_GetChannelName(state->channel),
                                           state->lastError.c_str()));
    Tcl_SetErrorCode(interp, "SSL", state->lastError.c_str(), nullptr);
    FreshErrorStack(interp, "sealix", true);
    Tcl_BackgroundError(interp);
}

extern "C" void Sealix_Error(ChannelState *state, const char *message) {
    Tcl_Interp *interp = CallbackInterp(state);
    if (interp == nullptr) {
        /* Kept for the command that fails next. */
        if (message != nullptr && message[0] != '\0') {
            SetLastError(state, message);
        }
        return;
    }
    if (message != nullptr && message[0] != '\0') {
        Tcl_SetErrorCode(interp, "SSL", message, nullptr);
    } else {
        message = Tcl_GetString(Tcl_GetObjResult(interp));
    }
    /* Copy first: the message may live in the result that is replaced below. */
    SetLastError(state, message);
    NoteError(state, state->lastError.c_str());
    ReportUnclaimedError(state);
}
