/*
 * tclbio.cpp --
 *
 *	A source/sink BIO whose reads and writes go to the Tcl channel beneath
 *	the TLS layer: the SSL object's ciphertext path.
 */

#include "internal.h"

#include <cerrno>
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
 * Tcl 8.6 reports a transfer that would block on a non-blocking channel
 * as -1 with EAGAIN; an older Tcl returned 0 short of end of file. Both
 * are a retry, and only they are: every call starts with clear retry
 * flags, so a failure is never taken for a wait left over from another
 * call.
 */
bool WouldBlock(Tcl_Channel parent, int n) {
    if (n == 0) {
        return !Tcl_Eof(parent);
    }
    return n < 0 && Tcl_GetErrno() == EAGAIN;
}

int TclBioWrite(BIO *bio, const char *buf, int len) {
    BIO_clear_retry_flags(bio);
    ChannelState *state = BioState(bio);
    if (state == nullptr || IsClosed(state)) {
        return -1;
    }
    Tcl_Channel parent = Sealix_GetParent(state);
    int n = stackLevel == STACK_LEVEL_MODERN ? Tcl_WriteRaw(parent, buf, len) : Tcl_Write(parent, buf, len);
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
    Tcl_Channel parent = Sealix_GetParent(state);
    int n = stackLevel == STACK_LEVEL_MODERN ? Tcl_ReadRaw(parent, buf, len) : Tcl_Read(parent, buf, len);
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
        return bound && Tcl_InputBuffered(Sealix_GetParent(state)) != 0 ? 1 : 0;
    case BIO_CTRL_FLUSH:
        if (!bound) {
            return 1;
        }
        if (stackLevel == STACK_LEVEL_MODERN) {
            return Tcl_WriteRaw(Sealix_GetParent(state), "", 0) >= 0 ? 1 : -1;
        }
        return Tcl_Flush(Sealix_GetParent(state)) == TCL_OK ? 1 : -1;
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
    case BIO_C_GET_FD:
        /* The BIO carries no descriptor: its number stays 0. */
        if (!BIO_get_init(bio)) {
            return -1;
        }
        if (ptr != nullptr) {
            *static_cast<int *>(ptr) = 0;
        }
        return 0;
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

BIO_METHOD *MakeMethod() {
    BIO_METHOD *method = BIO_meth_new(BIO_TYPE_TCL, "tcl");
    if (method != nullptr) {
        BIO_meth_set_write(method, TclBioWrite);
        BIO_meth_set_read(method, TclBioRead);
        BIO_meth_set_puts(method, TclBioPuts);
        BIO_meth_set_ctrl(method, TclBioCtrl);
        BIO_meth_set_create(method, TclBioCreate);
        BIO_meth_set_destroy(method, TclBioDestroy);
    }
    return method;
}

}  // namespace

extern "C" const BIO_METHOD *BIO_s_tcl(void) {
    /* Built once per process; never changed afterwards. */
    static BIO_METHOD *const method = MakeMethod();
    return method;
}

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
