/*
 * sessioncache.cpp --
 *
 *	A client context's sessions: the newest one per peer, kept when a
 *	handshake issues it and offered to the next import for that peer.
 */

#include "context.h"
#include "../callbacks/callbacks.h"
#include "../channel/driver.h"

#include <ctime>
#include <mutex>
#include <string>

namespace {

/* A session within its lifetime at NOW; the server would refuse an older one. */
bool SessionCurrent(const SSL_SESSION *session, long now) {
    if (now - SSL_SESSION_get_time(session) >= SSL_SESSION_get_timeout(session)) {
        return false;
    }
    /* A session stands for the server's certificate, which a full handshake would now refuse once expired. */
    X509 *peer = SSL_SESSION_get0_peer(const_cast<SSL_SESSION *>(session));
    time_t at = static_cast<time_t>(now);
    return peer == nullptr || X509_cmp_time(X509_get0_notAfter(peer), &at) > 0;
}

}  // namespace

/*
 * A client keeps the newest session per peer, offered to the next import
 * of this context that names the same peer. Only a session whose peer
 * passed OpenSSL's own verification is kept: one accepted by a script's
 * verdict must not let a later import skip that check.
 */
int OnNewSession(SSL *ssl, SSL_SESSION *session) {
    ChannelState *state = static_cast<ChannelState *>(SSL_get_app_data(ssl));
    ContextExtras *x = Extras(SSL_get_SSL_CTX(ssl));
    /* A server's session may have to wait for the verdict on its client. */
    if (state != nullptr && state->server) {
        return HoldServerSession(state, session) ? 1 : 0;
    }
    if (state == nullptr || x == nullptr || state->peerKey == nullptr || state->server ||
        ((state->verifyMode & SSL_VERIFY_PEER) && SSL_get_verify_result(ssl) != X509_V_OK)) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(x->sessionsMutex);
    long now = static_cast<long>(time(nullptr));
    x->sessions.EraseIf([now](const std::string &, const UniqueSession &s) { return !SessionCurrent(s.get(), now); });
    x->sessions.Put(Tcl_GetString(state->peerKey.get()), UniqueSession(session));
    return 1;
}

void OfferSession(ChannelState *state) {
    SSL *ssl = state->ssl.get();
    ContextExtras *x = Extras(SSL_get_SSL_CTX(ssl));
    if (x == nullptr || state->peerKey != nullptr || state->server) {
        return;
    }
    /* The peer is the name asked for (or the address) and the port: a session goes to no other. */
    Tcl_DString peer;
    Tcl_DStringInit(&peer);
    if (Tcl_GetChannelOption(nullptr, Sealix_GetParent(state), "-peername", &peer) != TCL_OK) {
        Tcl_DStringFree(&peer);
        return;
    }
    Tcl_Obj *words = Tcl_NewStringObj(Tcl_DStringValue(&peer), Tcl_DStringLength(&peer));
    Tcl_DStringFree(&peer);
    Tcl_IncrRefCount(words);
    Tcl_Size count = 0;
    Tcl_Obj **parts;
    if (Tcl_ListObjGetElements(nullptr, words, &count, &parts) == TCL_OK && count == 3) {
        const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        state->peerKey.reset(Tcl_ObjPrintf("%s:%s", name != nullptr ? name : Tcl_GetString(parts[0]),
                                           Tcl_GetString(parts[2])));
    }
    Tcl_DecrRefCount(words);
    if (state->peerKey == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(x->sessionsMutex);
    const char *peerKey = Tcl_GetString(state->peerKey.get());
    UniqueSession *found = x->sessions.Find(peerKey);
    if (found == nullptr) {
        return;
    }
    SSL_SESSION *session = found->get();
    /* Made under another verification (-command): it stays for the imports of that one. */
    if (!SessionFits(state, session)) {
        return;
    }
    bool usable = SessionCurrent(session, static_cast<long>(time(nullptr))) && SSL_SESSION_is_resumable(session) &&
                  SSL_set_session(ssl, session);
    /* A TLS 1.3 ticket is good for one connection; the next one brings a new ticket. */
    if (!usable || SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) {
        x->sessions.Erase(peerKey);
    }
}

std::string ContextSessionId(const SSL_CTX *ctx) {
    ContextExtras *x = Extras(ctx);
    return x != nullptr ? x->sessionContext : std::string();
}
