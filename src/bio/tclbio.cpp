/*
 * tclbio.cpp --
 *
 *	The SSL object's ciphertext path: a source/sink BIO over the record's
 *	own buffers (the inbox that the driver fills from the channel beneath,
 *	the output that it writes there), and the driver's transfers between
 *	those buffers and the channel beneath. The BIO never touches a Tcl
 *	channel, so no script of a channel beneath can run inside OpenSSL.
 */

#include "bio.h"
#include "../callbacks/callbacks.h"
#include "../channel/driver.h"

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
 * file. Both are a retry, and only they are.
 */
bool WouldBlock(Tcl_Channel parent, int n) {
    if (n == 0) {
        return !Tcl_Eof(parent);
    }
    return n < 0 && Tcl_GetErrno() == EAGAIN;
}

/* Collected records beyond this make OpenSSL wait until the driver has written them out. */
constexpr int maxCollected = 256 * 1024;

/* Appends to the output; a retry when the driver must write some out first. */
int TclBioWrite(BIO *bio, const char *buf, int len) {
    BIO_clear_retry_flags(bio);
    ChannelState *state = BioState(bio);
    if (state == nullptr || IsClosed(state) || state->outputError != 0) {
        return -1;
    }
    if (!state->output.empty() && state->output.size() + len > maxCollected) {
        BIO_set_retry_write(bio);
        return -1;
    }
    if (!state->output.Append(buf, len)) {
        state->outputError = ENOMEM;
        return -1;
    }
    return len;
}

int TclBioPuts(BIO *bio, const char *str) { return TclBioWrite(bio, str, static_cast<int>(strlen(str))); }

/*
 * Takes from the inbox; a retry when it is empty and the channel beneath
 * may bring more, the end (0) or a failure (-1, no retry) as recorded.
 */
int TclBioRead(BIO *bio, char *buf, int len) {
    if (buf == nullptr) {
        return 0;
    }
    BIO_clear_retry_flags(bio);
    ChannelState *state = BioState(bio);
    if (state == nullptr || IsClosed(state)) {
        return -1;
    }
    if (!state->input.empty()) {
        return state->input.Take(buf, len);
    }
    switch (state->inputEnd) {
    case InputEnd::None: BIO_set_retry_read(bio); return -1;
    case InputEnd::Eof: return 0;
    case InputEnd::Failed: return -1;
    }
    return -1;
}

long TclBioCtrl(BIO *bio, int cmd, long num, void *ptr) {
    ChannelState *state = BioState(bio);
    /* An unbound BIO, or one whose channel was closed, has nothing to tell. */
    bool bound = state != nullptr && !IsClosed(state);
    switch (cmd) {
    case BIO_CTRL_EOF:
        return bound ? state->input.empty() && state->inputEnd != InputEnd::None : 1;
    case BIO_CTRL_INFO:
        return 1;
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(bio, static_cast<int>(num));
        return 1;
    case BIO_CTRL_PENDING:
        return bound ? state->input.size() : 0;
    case BIO_CTRL_WPENDING:
        return bound ? state->output.size() : 0;
    case BIO_CTRL_FLUSH:
        /* Collected records go out when the SSL call has returned. */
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
         * Asked of Tcl, so never from inside an SSL call.
         */
        int fd = BIO_get_init(bio) && bound && !state->insideSsl && state->channel != nullptr
                     ? ParentFd(state, TCL_READABLE)
                     : -1;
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
    ObjRef taken;
    taken.adopt(before);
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
    int timeout = !MayWait(state) ? 0 : state->ssl ? TimeLeft(state) : -1;
    if (timeout < 0) {
        return true;
    }
    /* Without a descriptor, or when the poll fails, the transfer itself says what is wrong. */
    return PollParent(state, direction, timeout) != WaitResult::TimedOut;
}

void CheckOutsideSsl(const ChannelState *state) {
    if (state->insideSsl) {
        Tcl_Panic("sealix: a Tcl channel would be used inside an OpenSSL call of its layer");
    }
}

DrainResult DrainOutput(ChannelState *state) {
    CheckOutsideSsl(state);
    /* A script of the channel beneath, run by a transfer: that transfer goes on with these bytes. */
    if (InTransfer(state)) {
        return DrainResult::Blocked;
    }
    CipherBuffer &out = state->output;
    /*
     * Each write is taken off the buffer at once: a script of the channel
     * beneath may write through the layer, or close it, meanwhile.
     */
    while (!out.empty() && !IsClosed(state)) {
        if (state->outputError != 0) {
            out.Consume(out.size());
            return DrainResult::Failed;
        }
        if (!ParentReady(state, TCL_WRITABLE)) {
            return DrainResult::Blocked;
        }
        Tcl_Channel parent = Sealix_GetParent(state);
        int n;
        {
            CountScope transfer(state->transfers);
            n = Tcl_WriteRaw(parent, out.data(), out.size());
        }
        if (n > 0) {
            out.Consume(n);
            continue;
        }
        /* A signal that came before anything was written loses nothing: write again. */
        if (n < 0 && Tcl_GetErrno() == EINTR) {
            continue;
        }
        if (WouldBlock(parent, n)) {
            return DrainResult::Blocked;
        }
        /* What OpenSSL took as sent is lost: every later write must fail. */
        int code = Tcl_GetErrno();
        state->outputError = code != 0 ? code : EPIPE;
        out.Consume(out.size());
        return DrainResult::Failed;
    }
    return DrainResult::Done;
}

PullResult PullInput(ChannelState *state) {
    CheckOutsideSsl(state);
    if (IsClosed(state) || state->inputEnd != InputEnd::None) {
        return PullResult::Ended;
    }
    if (InTransfer(state)) {
        return PullResult::Blocked;
    }
    if (!ParentHoldsInput(state) && !ParentReady(state, TCL_READABLE)) {
        return PullResult::Blocked;
    }
    char *space = state->input.Space();
    if (space == nullptr) {
        state->inputEnd = InputEnd::Failed;
        state->inputErrno = ENOMEM;
        return PullResult::Ended;
    }
    Tcl_Channel parent = Sealix_GetParent(state);
    int n;
    {
        /* The block stays while Tcl fills it, even if a script beneath closes the layer. */
        FlagScope pulling(state->pulling);
        CountScope transfer(state->transfers);
        n = Tcl_ReadRaw(parent, space, CipherInbox::fillBytes);
    }
    if (IsClosed(state)) {
        state->input.Clear();
        return PullResult::Ended;
    }
    if (n > 0) {
        state->input.Added(n);
        return PullResult::Got;
    }
    /* The room went unused: an idle connection, just after its handshake too, keeps no block. */
    state->input.NothingCame();
    if (WouldBlock(parent, n)) {
        return PullResult::Blocked;
    }
    if (n == 0) {
        state->inputEnd = InputEnd::Eof;
    } else {
        int code = Tcl_GetErrno();
        state->inputEnd = InputEnd::Failed;
        state->inputErrno = code != 0 ? code : EIO;
    }
    return PullResult::Ended;
}

extern "C" const BIO_METHOD *Sealix_BioMethod(void) { return Method().method; }

extern "C" int Sealix_GetBioType(void) { return Method().method != nullptr ? Method().type : BIO_TYPE_NONE; }

extern "C" BIO *Sealix_NewBio(ClientData state, int flags) {
    BIO *bio = BIO_new(Sealix_BioMethod());
    if (bio == nullptr) {
        return nullptr;
    }
    BIO_set_data(bio, state);
    BIO_set_shutdown(bio, flags);
    BIO_set_init(bio, 1);
    return bio;
}
