/*
 * context.cpp --
 *
 *	The SSL context of an import: protocols, certificate and key, trusted
 *	CAs and ciphers, with key passwords asked of scripts.
 */

#include "internal.h"

#include <cstring>

namespace {

struct ProtocolInfo {
    int bit;
    int version;       /* 0: OpenSSL 3 does not offer it */
    uint64_t option;   /* what turns it off in a set of several */
    const char *name;
};

const ProtocolInfo protocolTable[] = {
    {PROTO_SSL2, 0, 0, "SSL 2.0"},
    {PROTO_SSL3, 0, SSL_OP_NO_SSLv3, "SSL 3.0"},
    {PROTO_TLS1, TLS1_VERSION, SSL_OP_NO_TLSv1, "TLS 1.0"},
    {PROTO_TLS1_1, TLS1_1_VERSION, SSL_OP_NO_TLSv1_1, "TLS 1.1"},
    {PROTO_TLS1_2, TLS1_2_VERSION, SSL_OP_NO_TLSv1_2, "TLS 1.2"},
};

/*
 * A -password script is a script, not a command prefix, so "return pw" is
 * its natural form: TCL_RETURN hands over the password like TCL_OK does.
 */
bool PasswordScriptAnswered(int code) {
    return code == TCL_OK || code == TCL_RETURN;
}

void ReportPasswordFailure(ChannelState *state, int code, void *) {
    if (!PasswordScriptAnswered(code)) {
        Tcl_BackgroundError(state->interp);
    }
}

/*
 * The password callback: the channel's -password script, or else the
 * script layer's sealix::password command. The password never stays in
 * the interpreter's result.
 */
int OnPasswordRequest(char *buf, int size, int, void *userdata) {
    ChannelState *state = static_cast<ChannelState *>(userdata);
    if (state == nullptr) {
        return -1;
    }
    Tcl_Interp *interp = state->interp;
    if (state->passwordScript != nullptr) {
        if (!PasswordScriptAnswered(
                InvokeCallback(state, state->passwordScript, nullptr, 0, 0, ReportPasswordFailure, nullptr))) {
            return -1;
        }
    } else if (Tcl_EvalEx(interp, "sealix::password", -1, TCL_EVAL_GLOBAL) != TCL_OK) {
        return -1;
    }
    const char *password = Tcl_GetStringResult(interp);
    int len = static_cast<int>(strlen(password));
    if (len > size) {
        len = size;
    }
    memcpy(buf, password, len);
    Tcl_ResetResult(interp);
    return len;
}

/* A file name as OpenSSL must see it (tilde expanded), or NULL with Tcl's message. */
class NativeName {
public:
    NativeName(Tcl_Interp *interp, const char *name) {
        Tcl_DStringInit(&ds_);
        if (name != nullptr) {
            native_ = Tcl_TranslateFileName(interp, name, &ds_);
        }
    }
    ~NativeName() { Tcl_DStringFree(&ds_); }
    const char *get() const { return native_; }

private:
    Tcl_DString ds_;
    const char *native_ = nullptr;
};

/* Message for a protocol set that OpenSSL 3 cannot serve at all. */
void AppendUnsupported(Tcl_Interp *interp, int protocols) {
    bool both = (protocols & PROTO_SSL2) && (protocols & PROTO_SSL3);
    Tcl_AppendResult(interp, both ? "protocols SSL 2.0 and SSL 3.0 are" : "protocol ",
                     both ? "" : (protocols & PROTO_SSL2) ? "SSL 2.0 is" : "SSL 3.0 is",
                     " not supported by the SSL library", nullptr);
}

}  // namespace

SSL_CTX *BuildSslContext(ChannelState *state, int protocols, const char *keyFile, const char *certFile,
                         const char *caDir, const char *caFile, const char *cipherList) {
    Tcl_Interp *interp = state->interp;
    if (protocols == 0) {
        Tcl_AppendResult(interp, "no valid protocol selected", nullptr);
        return nullptr;
    }
    if ((protocols & ~(PROTO_SSL2 | PROTO_SSL3)) == 0) {
        AppendUnsupported(interp, protocols);
        return nullptr;
    }
    /*
     * One protocol: exactly that version. Several: the flexible method,
     * which also offers TLS 1.3, less the versions that were left out.
     */
    int version = 0;
    uint64_t protocolOptions = 0;
    for (const ProtocolInfo &p : protocolTable) {
        if (protocols == p.bit) {
            version = p.version;
        } else if ((protocols & p.bit) == 0) {
            protocolOptions |= p.option;
        }
    }
    if (version != 0) {
        protocolOptions = 0;
    }
    UniqueSslCtx ctx(SSL_CTX_new(TLS_method()));
    if (!ctx || (version != 0 && (!SSL_CTX_set_min_proto_version(ctx.get(), version) ||
                                  !SSL_CTX_set_max_proto_version(ctx.get(), version)))) {
        Tcl_AppendResult(interp, "couldn't create SSL context: ", TakeSslReason(), nullptr);
        return nullptr;
    }
    SSL_CTX_set_app_data(ctx.get(), interp);
    /* A peer that closes without its closing alert ends the stream like end of file. */
    SSL_CTX_set_options(ctx.get(), SSL_OP_ALL | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_options(ctx.get(), protocolOptions);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_sess_set_cache_size(ctx.get(), 128);
    if (cipherList != nullptr) {
        SSL_CTX_set_cipher_list(ctx.get(), cipherList);
    }
    SSL_CTX_set_default_passwd_cb(ctx.get(), OnPasswordRequest);
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), state);
    /* OpenSSL's own choice of group, sized to the certificate's key. */
    SSL_CTX_set_dh_auto(ctx.get(), 1);

    if (certFile != nullptr) {
        NativeName cert(interp, certFile);
        if (cert.get() == nullptr) {
            return nullptr;
        }
        /* The whole chain in the file: a server can send its intermediates. */
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.get()) <= 0) {
            Tcl_AppendResult(interp, "unable to set certificate file ", certFile, ": ", TakeSslReason(),
                             nullptr);
            return nullptr;
        }
        const char *keyName = keyFile != nullptr ? keyFile : certFile;
        NativeName key(interp, keyName);
        if (key.get() == nullptr) {
            return nullptr;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.get(), SSL_FILETYPE_PEM) <= 0) {
            Tcl_ResetResult(interp);
            Tcl_AppendResult(interp, "unable to set public key file ", keyName, " ", TakeSslReason(), nullptr);
            return nullptr;
        }
        if (SSL_CTX_check_private_key(ctx.get()) == 0) {
            Tcl_AppendResult(interp, "private key does not match the certificate public key", nullptr);
            return nullptr;
        }
    }
    /* The files have been read: no later request may reach this record. */
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);

    if (caFile != nullptr || caDir != nullptr) {
        NativeName file(interp, caFile), dir(interp, caDir);
        if ((caFile != nullptr && file.get() == nullptr) || (caDir != nullptr && dir.get() == nullptr)) {
            return nullptr;
        }
        if (SSL_CTX_load_verify_locations(ctx.get(), file.get(), dir.get())) {
            SSL_CTX_set_default_verify_paths(ctx.get());
        }
        if (caFile != nullptr) {
            if (STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(file.get())) {
                SSL_CTX_set_client_CA_list(ctx.get(), names);
            }
        }
    } else {
        /* Trust the system's CAs, so that public servers verify by default. */
        SSL_CTX_set_default_verify_paths(ctx.get());
    }
    ERR_clear_error();
    return ctx.release();
}
