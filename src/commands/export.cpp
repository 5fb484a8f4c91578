/*
 * export.cpp --
 *
 *	sealix::export: keying material derived from a connection's secrets
 *	(RFC 5705, RFC 8446 section 7.5), and the channel bindings that
 *	sealix::connection reports (RFC 5929, RFC 9266).
 */

#include "../callbacks/callbacks.h"
#include "../channel/driver.h"
#include "commands.h"

#include <openssl/x509.h>

#include <cstring>
#include <string>

namespace {

/* What a single export may ask for: enough for any key, far from what would tie up the library. */
constexpr long maxExportLength = 16384;

/*
 * Why keying material cannot be had from this connection now, or NULL
 * when it can. A TLS 1.2 session without the extended master secret
 * could share its master secret with another connection (the triple
 * handshake), so nothing derived from it identifies this one.
 */
const char *ExportRefusal(const ChannelState *state) {
    if (state->phase == Phase::Broken) {
        return "the connection is broken";
    }
    if (state->phase == Phase::Failed || !HandshakeSettled(state)) {
        return "handshake not done";
    }
    SSL *ssl = state->ssl.get();
    if (SSL_version(ssl) < TLS1_3_VERSION && SSL_get_extms_support(ssl) != 1) {
        return "the TLS 1.2 session has no extended master secret";
    }
    return nullptr;
}

/* LENGTH bytes for LABEL (and CONTEXT, when given) into OUT; false with OpenSSL's reason queued. */
bool Export(SSL *ssl, const char *label, size_t labelLength, const unsigned char *context, size_t contextLength,
            bool useContext, unsigned char *out, size_t length) {
    return SSL_export_keying_material(ssl, out, length, label, labelLength, context, contextLength,
                                      useContext ? 1 : 0) == 1;
}

/* tls-server-end-point: the server certificate's hash with its signature's digest, SHA-256 for MD5 and SHA-1. */
Tcl_Obj *ServerEndPoint(X509 *cert) {
    int mdNid = NID_undef;
    if (cert == nullptr || !X509_get_signature_info(cert, &mdNid, nullptr, nullptr, nullptr)) {
        return nullptr;
    }
    if (mdNid == NID_md5 || mdNid == NID_sha1) {
        mdNid = NID_sha256;
    }
    /* A signature without a separate digest (Ed25519) has no binding of this kind. */
    const EVP_MD *md = mdNid != NID_undef ? EVP_get_digestbynid(mdNid) : nullptr;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (md == nullptr || !X509_digest(cert, md, digest, &length)) {
        ERR_clear_error();
        return nullptr;
    }
    return Tcl_NewByteArrayObj(digest, static_cast<Tcl_Size>(length));
}

/* tls-unique: the first Finished message of the latest handshake, the client's unless it resumed. */
Tcl_Obj *TlsUnique(SSL *ssl, bool server) {
    bool clientFirst = !SSL_session_reused(ssl);
    bool ours = clientFirst != server;
    unsigned char finished[EVP_MAX_MD_SIZE];
    size_t length = ours ? SSL_get_finished(ssl, finished, sizeof finished)
                         : SSL_get_peer_finished(ssl, finished, sizeof finished);
    if (length == 0 || length > sizeof finished) {
        return nullptr;
    }
    return Tcl_NewByteArrayObj(finished, static_cast<Tcl_Size>(length));
}

void PutBinding(Tcl_Obj *dict, const char *type, Tcl_Obj *value) {
    if (value != nullptr) {
        Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj(type, -1), value);
    }
}

}  // namespace

Tcl_Obj *ChannelBindings(ChannelState *state) {
    Tcl_Obj *dict = Tcl_NewDictObj();
    if (state->ssl == nullptr || state->phase == Phase::Broken || state->phase == Phase::Failed ||
        !HandshakeSettled(state)) {
        return dict;
    }
    SSL *ssl = state->ssl.get();
    /* The server's certificate, the same for every connection to it, needs no fresh secret. */
    PutBinding(dict, "tls-server-end-point",
               ServerEndPoint(state->server ? SSL_get_certificate(ssl) : SSL_get0_peer_certificate(ssl)));
    if (ExportRefusal(state) != nullptr) {
        /* Without the extended master secret nothing derived from the session is this connection's alone. */
        return dict;
    }
    static const char label[] = "EXPORTER-Channel-Binding";
    unsigned char exporter[32];
    if (Export(ssl, label, sizeof label - 1, nullptr, 0, true, exporter, sizeof exporter)) {
        PutBinding(dict, "tls-exporter", Tcl_NewByteArrayObj(exporter, sizeof exporter));
    }
    ERR_clear_error();
    if (SSL_version(ssl) == TLS1_2_VERSION) {
        PutBinding(dict, "tls-unique", TlsUnique(ssl, state->server));
    }
    return dict;
}

int CmdExport(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 4 && objc != 5) {
        Tcl_WrongNumArgs(interp, 1, objv, "channel label length ?context?");
        return TCL_ERROR;
    }
    Tcl_Channel chan;
    ChannelState *state;
    if (GetSslChannel(interp, Tcl_GetString(objv[1]), 1, &chan, &state) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_WideInt length;
    if (Tcl_GetWideIntFromObj(interp, objv[3], &length) != TCL_OK) {
        return TCL_ERROR;
    }
    if (length < 1 || length > maxExportLength) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad length \"%s\": must be 1 to %ld", Tcl_GetString(objv[3]),
                                               maxExportLength));
        Tcl_SetErrorCode(interp, "SEALIX", "EXPORT", "LENGTH", nullptr);
        return TCL_ERROR;
    }
    const char *name = Tcl_GetChannelName(chan);
    if (const char *refusal = state->ssl != nullptr ? ExportRefusal(state) : "handshake not done") {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("can not export keying material of \"%s\": %s", name, refusal));
        Tcl_SetErrorCode(interp, "SEALIX", "EXPORT", "STATE", nullptr);
        return TCL_ERROR;
    }
    /* TLS 1.3 expands one secret with HKDF, which gives at most 255 blocks of its hash. */
    SSL *ssl = state->ssl.get();
    const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
    const EVP_MD *md = cipher != nullptr ? SSL_CIPHER_get_handshake_digest(cipher) : nullptr;
    long limit = SSL_version(ssl) >= TLS1_3_VERSION && md != nullptr ? 255L * EVP_MD_get_size(md) : maxExportLength;
    if (length > limit) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad length \"%s\": must be 1 to %ld with %s", Tcl_GetString(objv[3]),
                                               limit, SSL_CIPHER_get_name(cipher)));
        Tcl_SetErrorCode(interp, "SEALIX", "EXPORT", "LENGTH", nullptr);
        return TCL_ERROR;
    }
    /* The label is text (UTF-8 on the wire); the context is bytes. */
    Tcl_Size labelLength;
    const char *label = Tcl_GetStringFromObj(objv[2], &labelLength);
    Tcl_Size contextLength = 0;
    const unsigned char *context = nullptr;
    if (objc == 5 && (context = SealixGetBytes(interp, objv[4], &contextLength)) == nullptr) {
        return TCL_ERROR;
    }
    Tcl_Obj *result = Tcl_NewByteArrayObj(nullptr, 0);
    unsigned char *out = Tcl_SetByteArrayLength(result, static_cast<Tcl_Size>(length));
    ERR_clear_error();
    if (!Export(ssl, label, static_cast<size_t>(labelLength), context,
                static_cast<size_t>(contextLength), objc == 5, out, static_cast<size_t>(length))) {
        Tcl_DecrRefCount(result);
        const char *reason = TakeSslReason();
        ERR_clear_error();
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("can not export keying material of \"%s\": %s", name,
                                               reason != nullptr ? reason : "refused by the SSL library"));
        Tcl_SetErrorCode(interp, "SEALIX", "EXPORT", "REFUSED", nullptr);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, result);
    return TCL_OK;
}
