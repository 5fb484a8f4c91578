/*
 * tclbio.cpp --
 *
 *	A source/sink BIO whose reads and writes go to the Tcl channel beneath
 *	the TLS layer: the SSL object's ciphertext path.
 */

#include "internal.h"

#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

int TclBioWrite(BIO *bio, const char *buf, int len);
int TclBioRead(BIO *bio, char *buf, int len);
int TclBioPuts(BIO *bio, const char *str);
long TclBioCtrl(BIO *bio, int cmd, long num, void *ptr);
int TclBioCreate(BIO *bio);
int TclBioDestroy(BIO *bio);

ChannelState *BioState(BIO *bio) { return static_cast<ChannelState *>(BIO_get_data(bio)); }

/*
 * Tcl reports a raw transfer that would block on a non-blocking channel
 * as -1 with EAGAIN, and a read may also come back with 0 short of end of
 * file. Both are a retry, and only they are: every call starts with clear retry
 * flags, so a failure is never taken for a wait left over from another
 * call.
 */
bool WouldBlock(Tcl_Channel parent, int n) {
    if (n == 0) {
        return !Tcl_Eof(parent);
    }
    return n < 0 && Tcl_GetErrno() == EAGAIN;
}

/* Collected records beyond this are written out before more are taken. */
constexpr int maxCollected = 256 * 1024;

/* Waits until the channel beneath can take more; false when there is nothing to wait on. */
bool WaitWritable(ChannelState *state) { return PollParent(state, TCL_WRITABLE, -1) == WaitResult::Ready; }

int TclBioWrite(BIO *bio, const char *buf, int len) {
    BIO_clear_retry_flags(bio);
    ChannelState *state = BioState(bio);
    if (state == nullptr || IsClosed(state)) {
        return -1;
    }
    if (state->outputError != 0) {
        Tcl_SetErrno(state->outputError);
        return -1;
    }
    /* Records wait for the end of the SSL call, and go after those not yet written. */
    if (!state->output.empty() || state->corked) {
        if (state->output.size() + len > maxCollected || !state->corked) {
            DrainResult drained = DrainOutput(state);
            if (drained == DrainResult::Failed || IsClosed(state)) {
                return -1;
            }
            if (drained == DrainResult::Blocked) {
                BIO_set_retry_write(bio);
                return -1;
            }
        }
        if (state->corked) {
            if (!state->output.Append(buf, len)) {
                Tcl_SetErrno(ENOMEM);
                return -1;
            }
            return len;
        }
    }
    if (!ParentReady(state, TCL_WRITABLE)) {
        BIO_set_retry_write(bio);
        return -1;
    }
    Tcl_Channel parent = Sealix_GetParent(state);
    int n = Tcl_WriteRaw(parent, buf, len);
    if (WouldBlock(parent, n)) {
        BIO_set_retry_write(bio);
        return -1;
    }
    return n;
}

int TclBioPuts(BIO *bio, const char *str) { return TclBioWrite(bio, str, static_cast<int>(strlen(str))); }

int TclBioRead(BIO *bio, char *buf, int len) {
    if (buf == nullptr) {
        return 0;
    }
    BIO_clear_retry_flags(bio);
    ChannelState *state = BioState(bio);
    if (state == nullptr || IsClosed(state)) {
        return -1;
    }
    /*
     * The peer answers only what it has been sent: collected records go out
     * before anything is read, as a blocking channel must wait for them.
     */
    while (!state->output.empty() && DrainOutput(state) == DrainResult::Blocked &&
           !state->nonblocking && !state->noWait && WaitWritable(state)) {
    }
    /* A script of the channel beneath may have closed the channel meanwhile. */
    if (IsClosed(state)) {
        return -1;
    }
    if (!ParentHoldsInput(state) && !ParentReady(state, TCL_READABLE)) {
        BIO_set_retry_read(bio);
        return -1;
    }
    Tcl_Channel parent = Sealix_GetParent(state);
    int n = Tcl_ReadRaw(parent, buf, len);
    if (WouldBlock(parent, n)) {
        BIO_set_retry_read(bio);
        return -1;
    }
    return n;
}

long TclBioCtrl(BIO *bio, int cmd, long num, void *ptr) {
    ChannelState *state = BioState(bio);
    /* An unbound BIO, or one whose channel was closed, has no parent to ask. */
    bool bound = state != nullptr && !IsClosed(state);
    switch (cmd) {
    case BIO_CTRL_EOF:
        return bound ? Tcl_Eof(Sealix_GetParent(state)) : 1;
    case BIO_CTRL_INFO:
        return 1;
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(bio, static_cast<int>(num));
        return 1;
    case BIO_CTRL_PENDING:
        return bound && ParentHoldsInput(state) ? 1 : 0;
    case BIO_CTRL_FLUSH:
        if (!bound) {
            return 1;
        }
        /* Collected records go out when the SSL call returns. */
        if (state->corked) {
            return 1;
        }
        if (!state->output.empty()) {
            BIO_clear_retry_flags(bio);
            switch (DrainOutput(state)) {
            case DrainResult::Done: break;
            case DrainResult::Blocked: BIO_set_retry_write(bio); return -1;
            case DrainResult::Failed: return -1;
            }
        }
        /* Raw writes bypass the buffers of the channel beneath: nothing is left to flush. */
        return 1;
    case BIO_CTRL_DUP:
        return 1;
    case BIO_C_SET_FD:
        if (BIO_get_shutdown(bio)) {
            BIO_set_init(bio, 0);
            BIO_clear_flags(bio, ~0);
        }
        BIO_set_shutdown(bio, static_cast<int>(num));
        BIO_set_data(bio, *static_cast<ChannelState **>(ptr));
        BIO_set_init(bio, 1);
        return 1;
    case BIO_C_GET_FD: {
        /*
         * The descriptor of the channel beneath, when it has one for both
         * directions (a socket); otherwise none at all: 0 would be stdin.
         */
        int fd = BIO_get_init(bio) && bound && state->channel != nullptr ? ParentFd(state, TCL_READABLE) : -1;
        if (fd >= 0 && ParentFd(state, TCL_WRITABLE) != fd) {
            fd = -1;
        }
        if (fd >= 0 && ptr != nullptr) {
            *static_cast<int *>(ptr) = fd;
        }
        return fd;
    }
    default:
        return 0;
    }
}

int TclBioCreate(BIO *bio) {
    BIO_set_init(bio, 0);
    BIO_set_data(bio, nullptr);
    BIO_clear_flags(bio, ~0);
    return 1;
}

int TclBioDestroy(BIO *bio) {
    if (bio == nullptr) {
        return 0;
    }
    if (BIO_get_shutdown(bio)) {
        BIO_set_init(bio, 0);
        BIO_clear_flags(bio, ~0);
    }
    return 1;
}

struct TclBioMethod {
    int type = BIO_TYPE_NONE;
    BIO_METHOD *method = nullptr;
};

/* A type number of its own: a fixed one could be, and was, one of OpenSSL's (BIO_TYPE_BIO). */
TclBioMethod MakeMethod() {
    TclBioMethod made;
    int index = BIO_get_new_index();
    if (index == -1) {
        return made;
    }
    made.type = index | BIO_TYPE_SOURCE_SINK;
    BIO_METHOD *method = made.method = BIO_meth_new(made.type, "tcl");
    if (method != nullptr) {
        BIO_meth_set_write(method, TclBioWrite);
        BIO_meth_set_read(method, TclBioRead);
        BIO_meth_set_puts(method, TclBioPuts);
        BIO_meth_set_ctrl(method, TclBioCtrl);
        BIO_meth_set_create(method, TclBioCreate);
        BIO_meth_set_destroy(method, TclBioDestroy);
    }
    return made;
}

/* Built once per process; never changed afterwards. */
const TclBioMethod &Method() {
    static const TclBioMethod method = MakeMethod();
    return method;
}

}  // namespace

int ChannelFd(Tcl_Channel chan, int direction) {
    /*
     * Tcl answers for a channel without handles (one made by chan create)
     * with a message left on the channel, which the next command on it, or
     * its close, would report as its own failure: the channel keeps the
     * message it had before.
     */
    Tcl_Obj *before = nullptr;
    Tcl_GetChannelError(chan, &before);
    ClientData handle;
    int code = Tcl_GetChannelHandle(chan, direction, &handle);
    Tcl_SetChannelError(chan, before);
    if (before != nullptr) {
        Tcl_DecrRefCount(before);
    }
    return code == TCL_OK ? static_cast<int>(reinterpret_cast<intptr_t>(handle)) : -1;
}

int ParentFd(ChannelState *state, int direction) { return ChannelFd(Sealix_GetParent(state), direction); }

bool ParentHoldsInput(ChannelState *state) { return Tcl_ChannelBuffered(Sealix_GetParent(state)) > 0; }

WaitResult PollParent(ChannelState *state, int direction, int timeoutMs) {
    int fd = ParentFd(state, direction);
    if (fd < 0) {
        return WaitResult::Failed;
    }
    struct pollfd pfd = {fd, static_cast<short>(direction == TCL_READABLE ? POLLIN : POLLOUT), 0};
    int r;
    do {
        r = poll(&pfd, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r > 0 ? WaitResult::Ready : r == 0 ? WaitResult::TimedOut : WaitResult::Failed;
}

bool ParentReady(ChannelState *state, int direction) {
    /* A non-blocking channel beneath answers a wait itself; only a blocking one must be asked first. */
    if (state->nonblocking) {
        return true;
    }
    int timeout = state->noWait ? 0 : state->ssl ? TimeLeft(state) : -1;
    if (timeout < 0) {
        return true;
    }
    /* Without a descriptor, or when the poll fails, the transfer itself says what is wrong. */
    return PollParent(state, direction, timeout) != WaitResult::TimedOut;
}

DrainResult DrainOutput(ChannelState *state) {
    Tcl_Channel parent = Sealix_GetParent(state);
    int written = 0;
    DrainResult result = DrainResult::Done;
    CipherBuffer &out = state->output;
    while (written < out.size()) {
        if (!ParentReady(state, TCL_WRITABLE)) {
            result = DrainResult::Blocked;
            break;
        }
        int n = Tcl_WriteRaw(parent, out.data() + written, out.size() - written);
        /* A script of the channel beneath may have closed the channel meanwhile. */
        if (IsClosed(state)) {
            written = out.size();
            break;
        }
        if (n > 0) {
            written += n;
            continue;
        }
        /* A signal that came before anything was written loses nothing: write again. */
        if (n < 0 && Tcl_GetErrno() == EINTR) {
            continue;
        }
        if (WouldBlock(parent, n)) {
            result = DrainResult::Blocked;
            break;
        }
        /* What OpenSSL took as sent is lost: every later write must fail. */
        int code = Tcl_GetErrno();
        state->outputError = code != 0 ? code : EPIPE;
        written = out.size();
        result = DrainResult::Failed;
        break;
    }
    out.Consume(written);
    return result;
}

extern "C" const BIO_METHOD *BIO_s_tcl(void) { return Method().method; }

extern "C" int Sealix_GetBioType(void) { return Method().method != nullptr ? Method().type : BIO_TYPE_NONE; }

extern "C" BIO *BIO_new_tcl(ClientData state, int flags) {
    BIO *bio = BIO_new(BIO_s_tcl());
    if (bio == nullptr) {
        return nullptr;
    }
    BIO_set_data(bio, state);
    BIO_set_shutdown(bio, flags);
    BIO_set_init(bio, 1);
    return bio;
}
