/*
 * sessions.cpp --
 *
 *	What a session stands for. A resumed connection skips the check of
 *	its peer's chain, so a session may only resume where that check was
 *	made the same way and admitted the chain: under the same context
 *	options and trust files, judged by the same -command in the same
 *	interpreter. The session id context names that verification. A server
 *	(OpenSSL) refuses a session whose id context differs from the
 *	connection's, for session ids and tickets alike, and a client offers
 *	only a session whose id context is its own. A server's session issued
 *	before a script's verdict is in (OpenSSL finishes the handshake first)
 *	carries an id context that no connection has until the verdict admits
 *	it.
 */

#include "callbacks.h"
#include "../context/context.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>

namespace {

/* The id context of a session that waits for its verdict: no connection's is ever this short. */
const unsigned char unjudged[] = "unjudged";

bool VerdictAwaited(const ChannelState *state) {
    VerifyPhase phase = state->callbacks.phase;
    return phase == VerifyPhase::Recording || phase == VerifyPhase::Asked;
}

/* A script judges the client's chain once OpenSSL's handshake call has returned. */
bool ScriptJudges(const ChannelState *state) {
    return state->commandScript != nullptr && (state->verifyMode & SSL_VERIFY_PEER) != 0;
}

/* A session admitted on a client certificate lives no longer than the certificate. */
void BoundByPeer(SSL_SESSION *session) {
    X509 *peer = SSL_SESSION_get0_peer(session);
    int days = 0, seconds = 0;
    if (peer == nullptr) {
        return;
    }
    long age = static_cast<long>(time(nullptr) - SSL_SESSION_get_time(session));
    long left = ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(peer))
                    ? static_cast<long>(days) * 86400 + seconds
                    : 0;
    if (left <= 0) {
        /* Expired, or a time that cannot be read: no resumption at all. */
        SSL_SESSION_set1_id_context(session, unjudged, sizeof unjudged - 1);
        return;
    }
    if (age + left < SSL_SESSION_get_timeout(session)) {
        SSL_SESSION_set_timeout(session, age + left);
    }
}

bool PeerExpired(const SSL_SESSION *session) {
    X509 *peer = SSL_SESSION_get0_peer(const_cast<SSL_SESSION *>(session));
    return peer != nullptr && X509_cmp_current_time(X509_get0_notAfter(peer)) <= 0;
}

/* A ticket is sealed here: its session's life is bounded first. */
int OnTicketIssue(SSL *ssl, void *) {
    if (SSL_SESSION *session = SSL_get0_session(ssl)) {
        BoundByPeer(session);
    }
    return 1;
}

/* A ticket whose client certificate has expired since makes a full handshake, with a fresh ticket. */
SSL_TICKET_RETURN OnTicketOpen(SSL *, SSL_SESSION *session, const unsigned char *, size_t,
                               SSL_TICKET_STATUS status, void *) {
    switch (status) {
    case SSL_TICKET_SUCCESS:
        return PeerExpired(session) ? SSL_TICKET_RETURN_IGNORE_RENEW : SSL_TICKET_RETURN_USE;
    case SSL_TICKET_SUCCESS_RENEW:
        return PeerExpired(session) ? SSL_TICKET_RETURN_IGNORE_RENEW : SSL_TICKET_RETURN_USE_RENEW;
    case SSL_TICKET_EMPTY:
    case SSL_TICKET_NO_DECRYPT:
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    case SSL_TICKET_NONE:
        return SSL_TICKET_RETURN_IGNORE;
    default:
        return SSL_TICKET_RETURN_ABORT;
    }
}

}  // namespace

void WatchTickets(SSL_CTX *ctx) { SSL_CTX_set_session_ticket_cb(ctx, OnTicketIssue, OnTicketOpen, nullptr); }

void ApplySessionPolicy(ChannelState *state) {
    SSL *ssl = state->ssl.get();
    if (ssl == nullptr) {
        return;
    }
    std::string what = ContextSessionId(SSL_get_SSL_CTX(ssl));
    what.push_back('\0');
    if ((state->verifyMode & SSL_VERIFY_PEER) != 0 && state->commandScript != nullptr) {
        what += std::to_string(InterpSerial(state->interp));
        what.push_back('\0');
        what += Tcl_GetString(state->commandScript.get());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (what.size() == 1 || !EVP_Digest(what.data(), what.size(), digest, &length, EVP_sha256(), nullptr)) {
        /* Nothing to name the verification by: sessions of this connection resume nowhere. */
        length = SSL_MAX_SID_CTX_LENGTH;
        if (RAND_bytes(digest, static_cast<int>(length)) != 1) {
            memset(digest, 0, length);
            length = 1;
        }
    }
    length = length > SSL_MAX_SID_CTX_LENGTH ? SSL_MAX_SID_CTX_LENGTH : length;
    state->sessionIdContext.assign(reinterpret_cast<char *>(digest), length);
    SSL_set_session_id_context(ssl, digest, length);
    if (!state->server) {
        return;
    }
    /*
     * A ticket is sealed when it is issued; a session kept in the cache can
     * still be admitted or dropped once the verdict is in.
     */
    if (ScriptJudges(state)) {
        SSL_set_options(ssl, SSL_OP_NO_TICKET);
    } else {
        SSL_clear_options(ssl, SSL_OP_NO_TICKET);
    }
    ERR_clear_error();
}

bool SessionFits(const ChannelState *state, SSL_SESSION *session) {
    unsigned int length = 0;
    const unsigned char *id = SSL_SESSION_get0_id_context(session, &length);
    return !state->sessionIdContext.empty() && length == state->sessionIdContext.size() &&
           memcmp(id, state->sessionIdContext.data(), length) == 0;
}

bool HoldServerSession(ChannelState *state, SSL_SESSION *session) {
    if (!VerdictAwaited(state)) {
        BoundByPeer(session);
        return false;
    }
    SSL_SESSION_set1_id_context(session, unjudged, sizeof unjudged - 1);
    state->heldSessions.emplace_back(session);
    return true;
}

void SettleHeldSessions(ChannelState *state, bool admitted) {
    for (UniqueSession &session : state->heldSessions) {
        if (admitted && !state->sessionIdContext.empty()) {
            SSL_SESSION_set1_id_context(session.get(),
                                        reinterpret_cast<const unsigned char *>(state->sessionIdContext.data()),
                                        static_cast<unsigned int>(state->sessionIdContext.size()));
            BoundByPeer(session.get());
        } else if (state->sslContext != nullptr) {
            SSL_CTX_remove_session(state->sslContext.get(), session.get());
        }
    }
    state->heldSessions.clear();
}
