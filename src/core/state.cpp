/*
 * state.cpp --
 *
 *	The per-channel record: built in one place, released in two steps
 *	(the SSL objects and script references when the channel closes, the
 *	record itself once no callback holds it any more).
 */

#include "internal.h"

#include <cstring>
#include <initializer_list>
#include <new>

extern "C" void Sealix_Clean(ChannelState *state) {
    state->pollTimer.Cancel();
    state->timeoutTimer.Cancel();
    state->resumeTimer.Cancel();
    state->orphanTimer.Cancel();
    /*
     * A script of the channel beneath closed the channel while an OpenSSL
     * call of it waited for that channel: the SSL objects and everything
     * else go with the record, once that call has returned and the last
     * hold has ended.
     */
    if (InsideSslCall(state)) {
        return;
    }
    if (state->sslBio.get()) {
        /*
         * The filter BIO does not own the SSL object, and in OpenSSL 3 its
         * release no longer shuts the connection down: send the closing
         * alert here, while the channel beneath is still open. Once that
         * channel is gone, the connection ends quietly.
         */
        if (SSL *ssl = state->ssl.get()) {
            if (IsClosed(state)) {
                SSL_set_quiet_shutdown(ssl, 1);
            } else if (SSL_is_init_finished(ssl) && !(SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) {
                ERR_clear_error();
                SSL_shutdown(ssl);
                ERR_clear_error();
            }
        }
        state->sslBio.reset();
    }
    /* Sessions still waiting for a verdict never get one. */
    SettleHeldSessions(state, false);
    /* The SSL object takes the channel BIO with it. */
    state->ssl.reset();
    state->sslContext.reset();
    state->output.Clear();
    for (ObjRef *obj : {&state->peerKey, &state->sniScript, &state->sniArgs, &state->sniMerged}) {
        obj->reset();
    }
    state->sniContext.reset();
    state->commandScript.reset();
    state->passwordScript.reset();
}

ChannelState::ChannelState(Tcl_Interp *interp, int verifyMode) : verifyMode(verifyMode) {
    AttachToInterp(this, interp);
}

ChannelState::~ChannelState() {
    /* The scripts go in the interpreter's thread, before the rest. */
    ForgetInterp(this);
    Sealix_Clean(this);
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

extern "C" void Sealix_Free(void *block) {
    static_cast<ChannelState *>(block)->~ChannelState();
    SealixFree(block);
    /* Last: OpenSSL may stop once the last record has gone. */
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

bool CipherBuffer::Append(const char *buf, int len) {
    if (length_ + len > capacity_) {
        int capacity = capacity_ > 0 ? capacity_ : 16384;
        while (capacity < length_ + len) {
            capacity *= 2;
        }
        char *grown = static_cast<char *>(SealixAttemptRealloc(data_, capacity));
        if (grown == nullptr) {
            return false;
        }
        data_ = grown;
        capacity_ = capacity;
    }
    memcpy(data_ + length_, buf, len);
    length_ += len;
    return true;
}

void CipherBuffer::Consume(int n) {
    if (n >= length_) {
        /* A bulk transfer writes again at once: its block stays; a short write's goes. */
        if (length_ >= bulkBytes) {
            length_ = 0;
        } else {
            Clear();
        }
    } else if (n > 0) {
        memmove(data_, data_ + n, length_ - n);
        length_ -= n;
    }
}

void CipherBuffer::Clear() {
    if (data_ != nullptr) {
        SealixFree(data_);
    }
    data_ = nullptr;
    length_ = capacity_ = 0;
}
