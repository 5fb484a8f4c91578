/*
 * state.cpp --
 *
 *	Release of the per-channel record, in two steps: the SSL objects and
 *	script references when the channel closes, the record itself once no
 *	callback holds it any more.
 */

#include "internal.h"

#include <cstring>
#include <initializer_list>
#include <new>

namespace {

/* The empty text a record starts with; never released. */
char emptyError[] = "";

}  // namespace

char *const sealixEmptyError = emptyError;

extern "C" void Sealix_Clean(ChannelState *state) {
    for (Tcl_TimerToken *timer : {&state->pollTimer, &state->timeoutTimer, &state->resumeTimer}) {
        if (*timer != nullptr) {
            Tcl_DeleteTimerHandler(*timer);
            *timer = nullptr;
        }
    }
    if (state->sslBio != nullptr) {
        /*
         * The filter BIO does not own the SSL object, and in OpenSSL 3 its
         * release no longer shuts the connection down: send the closing
         * alert here, while the channel beneath is still open. Once that
         * channel is gone, the connection ends quietly.
         */
        if (state->ssl != nullptr) {
            if (IsClosed(state)) {
                SSL_set_quiet_shutdown(state->ssl, 1);
            } else if (SSL_is_init_finished(state->ssl) && !(SSL_get_shutdown(state->ssl) & SSL_SENT_SHUTDOWN)) {
                ERR_clear_error();
                SSL_shutdown(state->ssl);
                ERR_clear_error();
            }
        }
        BIO_free_all(state->sslBio);
        state->sslBio = nullptr;
    }
    if (state->ssl != nullptr) {
        SSL_free(state->ssl);
        state->ssl = nullptr;
        state->channelBio = nullptr;
    }
    if (state->sslContext != nullptr) {
        ReleaseContext(state->sslContext);
        state->sslContext = nullptr;
    }
    if (state->outBuffer != nullptr) {
        SealixFree(state->outBuffer);
        state->outBuffer = nullptr;
    }
    state->outLength = state->outCapacity = 0;
    for (Tcl_Obj **obj : {&state->peerKey, &state->sniScript, &state->sniArgs, &state->sniName, &state->sniMerged}) {
        if (*obj != nullptr) {
            Tcl_DecrRefCount(*obj);
            *obj = nullptr;
        }
    }
    ReleaseContext(state->sniContext);
    state->sniContext = nullptr;
    if (state->commandScript != nullptr) {
        Tcl_DecrRefCount(state->commandScript);
        state->commandScript = nullptr;
    }
    if (state->passwordScript != nullptr) {
        Tcl_DecrRefCount(state->passwordScript);
        state->passwordScript = nullptr;
    }
}

extern "C" void Sealix_Free(void *block) {
    ChannelState *state = static_cast<ChannelState *>(block);
    ForgetInterp(state);
    Sealix_Clean(state);
    if (state->lastError != nullptr && state->lastError != emptyError) {
        SealixFree(state->lastError);
    }
    delete state->callbacks;
    state->~ChannelState();
    SealixFree(block);
    NoteRecordGone();
}

StateHold::StateHold(ChannelState *state) : state_(state) {
    Tcl_Preserve(state_);
    state_->activeCalls++;
}

StateHold::~StateHold() {
    /* Callbacks recorded meanwhile were held back while the layer was at work. */
    if (--state_->activeCalls == 0) {
        RemarkPending(state_);
    }
    /* May free the record (and with it the deferred SSL objects). */
    Tcl_Release(state_);
}

ChannelState::ChannelState(Tcl_Interp *interp, int verifyMode)
    : verifyMode(verifyMode), lastError(emptyError), callbacks(new SealixCallbacks) {
    AttachToInterp(this, interp);
}

ChannelState *NewChannelState(Tcl_Interp *interp, int verifyMode) {
    /* The extension's allocator, whose blocks the memory tools see in their builds. */
    void *block = SealixAttemptAlloc(sizeof(ChannelState));
    if (block == nullptr) {
        Tcl_Panic("sealix: out of memory for a channel record");
    }
    NoteRecordBorn();
    return new (block) ChannelState(interp, verifyMode);
}
