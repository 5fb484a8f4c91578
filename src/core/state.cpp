/*
 * state.cpp --
 *
 *	The per-channel record: built in one place, released in two steps
 *	(the SSL objects and script references when the channel closes, the
 *	record itself once no callback holds it any more).
 */

#include "internal.h"
#include "../callbacks/callbacks.h"

#include <cstring>
#include <initializer_list>
#include <new>

extern "C" void Sealix_Clean(ChannelState *state) {
    state->pollTimer.Cancel();
    state->timeoutTimer.Cancel();
    state->resumeTimer.Cancel();
    state->orphanTimer.Cancel();
    /*
     * The closing alert is the close procedure's to send (it writes to the
     * channel beneath, which this never touches): whatever has not been
     * sent by now ends quietly, whether the channel closed first or not.
     */
    if (SSL *ssl = state->ssl.get()) {
        SSL_set_quiet_shutdown(ssl, 1);
    }
    /* Sessions still waiting for a verdict never get one. */
    SettleHeldSessions(state, false);
    /* The SSL object takes the channel BIO with it. */
    state->ssl.reset();
    state->sslContext.reset();
    state->output.Clear();
    /* A read of the channel beneath under way still fills the inbox's block; it goes after that read. */
    if (!state->pulling) {
        state->input.Clear();
    }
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

void FreeChannelState(void *block) {
    static_cast<ChannelState *>(block)->~ChannelState();
    SealixFree(block);
    /* Last: OpenSSL may stop once the last record has gone. */
    NoteRecordGone();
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

char *CipherInbox::Space() {
    if (start_ > 0 && start_ == end_) {
        start_ = end_ = 0;
    }
    if (end_ + fillBytes > capacity_) {
        /* What OpenSSL left moves to the front before the block grows. */
        if (start_ > 0) {
            memmove(data_, data_ + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        if (end_ + fillBytes > capacity_) {
            int capacity = end_ + fillBytes;
            char *grown = static_cast<char *>(SealixAttemptRealloc(data_, capacity));
            if (grown == nullptr) {
                return nullptr;
            }
            data_ = grown;
            capacity_ = capacity;
        }
    }
    return data_ + end_;
}

void CipherInbox::Added(int n) {
    end_ += n;
    bulk_ = n == fillBytes;
}

int CipherInbox::Take(char *buf, int len) {
    int n = len < end_ - start_ ? len : end_ - start_;
    memcpy(buf, data_ + start_, n);
    start_ += n;
    if (start_ == end_) {
        /* Caught up with the channel beneath: an idle connection keeps no block. */
        if (bulk_) {
            start_ = end_ = 0;
        } else {
            Clear();
        }
    }
    return n;
}

void CipherInbox::NothingCame() {
    /* What is left (part of a record) waits for the rest in the same block. */
    if (empty()) {
        Clear();
        bulk_ = false;
    }
}

void CipherInbox::Clear() {
    if (data_ != nullptr) {
        SealixFree(data_);
    }
    data_ = nullptr;
    start_ = end_ = capacity_ = 0;
}
