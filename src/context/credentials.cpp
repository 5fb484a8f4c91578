/*
 * credentials.cpp --
 *
 *	This end's certificate and private key for a context, from files or
 *	PEM text, with key passwords asked of scripts outside OpenSSL, and the
 *	cache of keys read from files.
 */

#include "context.h"
#include "../callbacks/callbacks.h"
#include "lru.h"

#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>

namespace {

/*
 * A -password script is a script, not a command prefix, so "return pw" is
 * its natural form: TCL_RETURN hands over the password like TCL_OK does.
 */
bool PasswordScriptAnswered(int code) {
    return code == TCL_OK || code == TCL_RETURN;
}

/*
 * The background error of a -password script that failed, without the
 * script's words: errorInfo and the error stack would quote them, and a
 * password given where the script belongs (-password s3cret) fails as a
 * command of that name, which its message and error code name too.
 */
void ReportPasswordFailure(ChannelState *state, int code, void *) {
    if (PasswordScriptAnswered(code)) {
        return;
    }
    Tcl_Interp *interp = state->interp;
    Tcl_Obj *options = Tcl_GetReturnOptions(interp, code);
    Tcl_IncrRefCount(options);
    Tcl_Obj *message = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(message);
    Tcl_Obj *errorCode = nullptr;
    Tcl_Obj *key = Tcl_NewStringObj("-errorcode", -1);
    Tcl_IncrRefCount(key);
    Tcl_DictObjGet(nullptr, options, key, &errorCode);
    Tcl_DecrRefCount(key);
    Tcl_Size count = 0;
    Tcl_Obj **words = nullptr;
    if (errorCode != nullptr && Tcl_ListObjGetElements(nullptr, errorCode, &count, &words) == TCL_OK && count >= 3 &&
        strcmp(Tcl_GetString(words[0]), "TCL") == 0 && strcmp(Tcl_GetString(words[1]), "LOOKUP") == 0 &&
        strcmp(Tcl_GetString(words[2]), "COMMAND") == 0) {
        Tcl_DecrRefCount(message);
        message = Tcl_NewStringObj("-password script failed: it names no command (a -password script returns the "
                                   "password, as [list return $password] does)",
                                   -1);
        Tcl_IncrRefCount(message);
        errorCode = nullptr;
    }
    Tcl_Obj *clean = Tcl_NewDictObj();
    Tcl_IncrRefCount(clean);
    auto put = [clean](const char *name, Tcl_Obj *value) {
        Tcl_DictObjPut(nullptr, clean, Tcl_NewStringObj(name, -1), value);
    };
    put("-code", Tcl_NewIntObj(TCL_ERROR));
    put("-level", Tcl_NewIntObj(0));
    put("-errorcode", errorCode != nullptr ? errorCode : Tcl_NewStringObj("SEALIX PASSWORD SCRIPT", -1));
    put("-errorinfo", Tcl_ObjPrintf("%s\n    (-password script)", Tcl_GetString(message)));
    put("-errorstack", Tcl_NewStringObj("INNER {{-password script}}", -1));
    Tcl_ResetResult(interp);
    Tcl_SetReturnOptions(interp, clean);
    Tcl_SetObjResult(interp, message);
    Tcl_BackgroundError(interp);
    Tcl_DecrRefCount(clean);
    Tcl_DecrRefCount(message);
    Tcl_DecrRefCount(options);
}

/*
 * OpenSSL's password callback while a key is read: it runs no script (the
 * script is asked outside OpenSSL, see ReadPrivateKey) but notes that a
 * password is needed and hands over one that was already given.
 */
struct PasswordAsk {
    bool asked = false;
    const std::string *given = nullptr;
};

int OnPasswordPrompt(char *buf, int size, int, void *userdata) {
    PasswordAsk *ask = static_cast<PasswordAsk *>(userdata);
    if (ask == nullptr) {
        return -1;
    }
    ask->asked = true;
    if (ask->given == nullptr) {
        return -1;
    }
    int len = static_cast<int>(std::min<size_t>(ask->given->size(), static_cast<size_t>(size)));
    memcpy(buf, ask->given->data(), len);
    return len;
}

/*
 * The channel's -password script, or else the script layer's
 * sealix::password command, into PASSWORD; false when it fails. The
 * password never stays in the interpreter's result.
 */
bool AskPassword(ChannelState *state, std::string *password) {
    Tcl_Interp *interp = state->interp;
    if (interp == nullptr) {
        return false;
    }
    if (state->passwordScript != nullptr) {
        if (!PasswordScriptAnswered(
                InvokeCallback(state, state->passwordScript.get(), nullptr, 0, ReportPasswordFailure, nullptr))) {
            return false;
        }
    } else {
        if (EvalPasswordCommand(state) != TCL_OK) {
            return false;
        }
    }
    password->assign(Tcl_GetStringResult(interp));
    Tcl_ResetResult(interp);
    return true;
}

/*
 * Reads a private key from the source OPEN gives (called once more for a
 * second reading); NULL with OpenSSL's reason queued, "bad decrypt" for
 * an encrypted key that the given password does not open. An encrypted
 * key is read twice: the first reading finds that it needs a password,
 * which the script then gives while OpenSSL is not at work.
 */
template <typename Open>
UniquePkey ReadPrivateKey(ChannelState *state, Open open) {
    PasswordAsk ask;
    UniqueBio in = open();
    if (!in) {
        return nullptr;
    }
    UniquePkey key(PEM_read_bio_PrivateKey(in.get(), nullptr, OnPasswordPrompt, &ask));
    if (key || !ask.asked) {
        return key;
    }
    std::string password;
    PasswordAsk again;
    if (AskPassword(state, &password)) {
        again.given = &password;
    }
    /* Without a password the second reading fails with the reason OpenSSL gives. */
    ERR_clear_error();
    in = open();
    key.reset(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, OnPasswordPrompt, &again) : nullptr);
    OPENSSL_cleanse(password.data(), password.size());
    if (!key && in && again.given != nullptr && again.asked) {
        /*
         * About one wrong password in 256 decrypts to garbage with valid
         * CBC padding, and the decoder then names another reason: the
         * password is still by far the likely cause.
         */
        ERR_clear_error();
        ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    }
    return key;
}

/*
 * Private keys by file and file version, so that an encrypted key is
 * decrypted (and its password asked for) once per version of the file,
 * whichever context needs it. The files used least recently are forgotten
 * beyond maxKeys.
 */
struct KeyId {
    std::string name;
    FileVersion version;
    bool operator<(const KeyId &o) const {
        return std::make_tuple(name, version.Tie()) < std::make_tuple(o.name, o.version.Tie());
    }
};

constexpr size_t maxKeys = 64;

Tcl_Mutex keyMutex;
LruMap<KeyId, UniquePkey> *keyCache = nullptr;

/* A reference of its own to the key kept for ID, or none. */
UniquePkey FindKey(const KeyId &id) {
    Tcl_MutexLock(&keyMutex);
    UniquePkey key;
    if (keyCache != nullptr) {
        UniquePkey *found = keyCache->Find(id);
        if (found != nullptr && EVP_PKEY_up_ref(found->get())) {
            key.reset(found->get());
        }
    }
    Tcl_MutexUnlock(&keyMutex);
    return key;
}

/* Keeps KEY for ID; older versions of the same file are dropped. */
void StoreKey(const KeyId &id, EVP_PKEY *key) {
    if (!EVP_PKEY_up_ref(key)) {
        return;
    }
    UniquePkey held(key);
    Tcl_MutexLock(&keyMutex);
    if (keyCache == nullptr) {
        keyCache = new LruMap<KeyId, UniquePkey>(maxKeys);
    }
    keyCache->EraseIf([&id](const KeyId &k, const UniquePkey &) { return k.name == id.name; });
    keyCache->Put(id, std::move(held));
    Tcl_MutexUnlock(&keyMutex);
}

}  // namespace

void FreeKeyCache() {
    Tcl_MutexLock(&keyMutex);
    delete keyCache;
    keyCache = nullptr;
    Tcl_MutexUnlock(&keyMutex);
}

namespace {

/* Reads a certificate and the chain after it from PEM text into CTX. */
bool UseCertificateData(SSL_CTX *ctx, const char *data) {
    UniqueBio in = TextBio(data);
    UniqueX509 leaf(in ? PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) <= 0) {
        return false;
    }
    SSL_CTX_clear_chain_certs(ctx);
    while (X509 *read = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
        UniqueX509 cert(read);
        /* The chain takes the certificate only when it succeeds. */
        if (!SSL_CTX_add0_chain_cert(ctx, cert.get())) {
            return false;
        }
        cert.release();
    }
    /* The end of the text reads as "no start line": that is no error. */
    unsigned long error = ERR_peek_last_error();
    if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
    }
    return ERR_peek_error() == 0;
}

}  // namespace

/*
 * Loads this end's certificate (chain) and private key into CTX, each from
 * its file or its PEM text; the key comes from the certificate's source
 * when it has none of its own. False with the message in the result.
 */
bool LoadCredentials(ChannelState *state, SSL_CTX *ctx, const ContextOptions &o) {
    Tcl_Interp *interp = state->interp;
    /* Nothing read into the context may ask for a password on the terminal. */
    SSL_CTX_set_default_passwd_cb(ctx, OnPasswordPrompt);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    ERR_clear_error();
    if (o.certData != nullptr) {
        if (!UseCertificateData(ctx, o.certData)) {
            Tcl_AppendResult(interp, "unable to set certificate data: ", TakeSslReason(), nullptr);
            return false;
        }
    } else {
        NativeName cert(interp, o.certFile);
        if (cert.get() == nullptr) {
            return false;
        }
        /* The whole chain in the file: a server can send its intermediates. */
        if (SSL_CTX_use_certificate_chain_file(ctx, cert.get()) <= 0) {
            Tcl_AppendResult(interp, "unable to set certificate file ", o.certFile, ": ", TakeSslReason(),
                             nullptr);
            return false;
        }
    }
    const char *keyData = o.keyData != nullptr ? o.keyData : o.keyFile == nullptr ? o.certData : nullptr;
    KeyId id{"", FileVersion(nullptr)};
    UniquePkey key;
    std::string failure;
    if (keyData != nullptr) {
        /* Not kept beyond the contexts that use it: a key given as text lives and dies with them. */
        key = ReadPrivateKey(state, [keyData] { return TextBio(keyData); });
        failure = "unable to set private key data: ";
    } else {
        const char *keyName = o.keyFile != nullptr ? o.keyFile : o.certFile;
        NativeName native(interp, keyName);
        const char *path = native.get();
        if (path == nullptr) {
            return false;
        }
        id = KeyId{path, FileVersion(path)};
        key = FindKey(id);
        if (!key) {
            key = ReadPrivateKey(state, [path] { return UniqueBio(BIO_new_file(path, "r")); });
        }
        failure = std::string("unable to set public key file ") + keyName + " ";
    }
    /* The context takes a reference of its own. */
    if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) <= 0) {
        /* A password script that failed has left its own message in the result. */
        Tcl_ResetResult(interp);
        Tcl_AppendResult(interp, failure.c_str(), TakeSslReason(), nullptr);
        return false;
    }
    if (SSL_CTX_check_private_key(ctx) == 0) {
        Tcl_AppendResult(interp, "private key does not match the certificate public key", nullptr);
        return false;
    }
    EVP_PKEY *loaded = SSL_CTX_get0_privatekey(ctx);
    if (keyData == nullptr && loaded != nullptr) {
        StoreKey(id, loaded);
    }
    return true;
}
