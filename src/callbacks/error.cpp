/*
 * error.cpp --
 *
 *	How every script callback is run, and the reporting of SSL errors
 *	that arise inside the channel layer, where no command can fail.
 */

#include "internal.h"

#include <cstring>

const char *TakeSslReason(void) { return SslReasonText(ERR_get_error()); }

const char *SslReasonText(unsigned long error) {
    /*
     * OpenSSL 3 queues a failed system call (a missing file, say) with the
     * errno as its reason and no text for it; the text is the system's.
     */
    if (ERR_SYSTEM_ERROR(error)) {
        static thread_local char text[128];
        return strerror_r(static_cast<int>(ERR_GET_REASON(error)), text, sizeof text);
    }
    return ERR_reason_error_string(error);
}

int InvokeCallback(ChannelState *state, Tcl_Obj *script, Tcl_Obj *const words[], int count,
                   int inVerify, void (*onDone)(ChannelState *, int, void *), void *data) {
    Tcl_Obj *cmd = Tcl_DuplicateObj(script);
    for (int i = 0; i < count; i++) {
        Tcl_ListObjAppendElement(nullptr, cmd, words[i]);
    }
    /* Callbacks of a deleted interpreter, or of one in another thread, are not run. */
    Tcl_Interp *interp = CallbackInterp(state);
    if (interp == nullptr) {
        Tcl_IncrRefCount(cmd);
        Tcl_DecrRefCount(cmd);
        return TCL_ERROR;
    }
    Tcl_Preserve(interp);
    Tcl_Preserve(state);
    if (inVerify) {
        state->flags |= STATE_IN_VERIFY_SCRIPT;
    }
    int outerScript = state->flags & STATE_IN_SCRIPT;
    state->flags |= STATE_IN_SCRIPT;
    Tcl_IncrRefCount(cmd);
    int code = Tcl_EvalObjEx(interp, cmd, TCL_EVAL_GLOBAL);
    state->flags = (state->flags & ~STATE_IN_SCRIPT) | outerScript;
    if (onDone != nullptr) {
        onDone(state, code, data);
    }
    Tcl_DecrRefCount(cmd);
    if (inVerify) {
        state->flags &= ~STATE_IN_VERIFY_SCRIPT;
    }
    Tcl_Release(state);
    Tcl_Release(interp);
    return code;
}

void ReportBackgroundFailure(ChannelState *state, int code, void *) {
    if (code != TCL_OK) {
        Tcl_BackgroundError(state->interp);
    }
}

void SetLastError(ChannelState *state, const char *text) {
    /* The copy comes before the release: TEXT may be the text it replaces. */
    size_t len = strlen(text);
    char *copy = static_cast<char *>(SealixAttemptAlloc(len + 1));
    if (copy == nullptr) {
        return;
    }
    memcpy(copy, text, len + 1);
    if (state->lastError != sealixEmptyError) {
        SealixFree(state->lastError);
    }
    state->lastError = copy;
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
    Tcl_Obj *words[] = {Tcl_NewStringObj("error", -1), Tcl_NewStringObj(Tcl_GetChannelName(state->channel), -1),
                        Tcl_NewStringObj(state->lastError, -1)};
    InvokeCallback(state, state->commandScript, words, 3, 0, ReportBackgroundFailure, nullptr);
}

void ReportUnclaimedError(ChannelState *state) {
    Tcl_Interp *interp = CallbackInterp(state);
    if (IsClosed(state) || state->commandScript != nullptr || interp == nullptr) {
        return;
    }
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("SSL channel \"%s\": error: %s", Tcl_GetChannelName(state->channel),
                                           state->lastError));
    Tcl_SetErrorCode(interp, "SSL", state->lastError, nullptr);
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
    NoteError(state, state->lastError);
    ReportUnclaimedError(state);
}
