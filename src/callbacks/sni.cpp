/*
 * sni.cpp --
 *
 *	A server's choice of certificate by the name its client asks for:
 *	OpenSSL's client-hello callback suspends the handshake, and the -sni
 *	script answers outside OpenSSL with the options of another context.
 */

#include "callbacks.h"
#include "../commands/commands.h"
#include "../x509/x509.h"

#include <cstring>
#include <optional>
#include <string>

namespace {

/* The result of the -sni script, kept past the script's own clean-up. */
void KeepSniAnswer(ChannelState *state, int code, void *data) {
    ObjRef *answer = static_cast<ObjRef *>(data);
    if (code != TCL_OK) {
        Tcl_BackgroundError(state->interp);
        return;
    }
    answer->reset(Tcl_GetObjResult(state->interp));
}

/*
 * The host name of the ClientHello's server_name extension (a list of
 * type, length, name; the host name is type 0), if any. Read here, not
 * from OpenSSL: for a resumed TLS 1.2 session OpenSSL reports the name of
 * the session's first handshake, which may be none.
 */
std::optional<std::string> SentServerName(SSL *ssl) {
    const unsigned char *data;
    size_t length;
    if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &length) || length < 5 ||
        static_cast<size_t>((data[0] << 8) | data[1]) + 2 != length || data[2] != TLSEXT_NAMETYPE_host_name) {
        return std::nullopt;
    }
    size_t nameLength = (data[3] << 8) | data[4];
    /* As OpenSSL takes a name: not empty, not longer than a host name may be, no NUL inside. */
    if (nameLength == 0 || nameLength + 5 > length || nameLength > TLSEXT_MAXLEN_host_name ||
        memchr(data + 5, 0, nameLength) != nullptr) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char *>(data + 5), nameLength);
}

}  // namespace

int OnClientHello(SSL *ssl, int *alert, void *) {
    ChannelState *state = static_cast<ChannelState *>(SSL_get_app_data(ssl));
    if (state == nullptr) {
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    state->sniName = SentServerName(ssl);
    if (state->sniScript == nullptr || state->sniPhase == SniPhase::Done) {
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    if (state->sniPhase == SniPhase::Failed) {
        *alert = SSL_AD_UNRECOGNIZED_NAME;
        return SSL_CLIENT_HELLO_ERROR;
    }
    if (!state->sniName) {
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    /* The script runs once OpenSSL has returned; the handshake then goes on from here. */
    state->sniPhase = SniPhase::Asking;
    return SSL_CLIENT_HELLO_RETRY;
}

void ChooseSniContext(ChannelState *state) {
    /* The handshake waits for this answer (and for the password of its key). */
    ScriptRun answering(state, Script::Answer);
    Tcl_Interp *interp = state->interp;
    state->sniPhase = SniPhase::Failed;
    ObjRef answer;
    Tcl_Obj *words[] = {Tcl_NewStringObj(Tcl_GetChannelName(state->channel), -1),
                        Tcl_NewStringObj(state->sniName->data(), static_cast<Tcl_Size>(state->sniName->size()))};
    InvokeCallback(state, state->sniScript.get(), words, 2, KeepSniAnswer, &answer);
    /* The interpreter may have gone with the script, and the import's words with it. */
    if (answer == nullptr || IsClosed(state) || state->sniArgs == nullptr) {
        return;
    }
    Tcl_Size count = 0;
    if (Tcl_ListObjLength(nullptr, answer.get(), &count) == TCL_OK && count == 0) {
        state->sniPhase = SniPhase::Done;
        return;
    }
    int verifyMode = 0;
    Tcl_ResetResult(interp);
    ContextRef ctx = SniAnswerContext(state, answer.get(), &verifyMode);
    answer.reset();
    if (IsClosed(state)) {
        return;
    }
    if (!ctx || SSL_set_SSL_CTX(state->ssl.get(), ctx.get()) == nullptr) {
        Tcl_AddErrorInfo(interp, "\n    (answer of the -sni callback)");
        FreshErrorStack(interp, "-sni answer", true);
        Tcl_BackgroundError(interp);
        return;
    }
    state->sniContext = std::move(ctx);
    state->verifyMode = verifyMode;
    SSL_set_verify(state->ssl.get(), PeerVerifyMode(state->sniContext.get(), state->verifyMode, true), OnVerifyPeer);
    ApplySessionPolicy(state);
    state->sniPhase = SniPhase::Done;
}
