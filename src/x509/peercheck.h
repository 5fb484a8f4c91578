/*
 * peercheck.h --
 *
 *	The checks of the peer's certificate that a context adds to OpenSSL's
 *	chain verification (public-key pins, revocation), decided in C inside
 *	OpenSSL's callbacks: no script runs there.
 */

#ifndef SEALIX_PEERCHECK_H
#define SEALIX_PEERCHECK_H

#include "../core/internal.h"

#include <openssl/x509.h>

#include <string>
#include <vector>

/* What a context checks of the peer beyond its chain; hung on the context, freed with it. */
struct PeerChecks {
    std::vector<std::string> pins; /* SHA-256 digests of SubjectPublicKeyInfo, raw */
    STACK_OF(X509_CRL) *crls = nullptr;
    unsigned long crlFlags = 0; /* X509_V_FLAG_CRL_CHECK, with _ALL for the whole chain */

    PeerChecks() = default;
    ~PeerChecks() { sk_X509_CRL_pop_free(crls, X509_CRL_free); }
    PeerChecks(const PeerChecks &) = delete;
    PeerChecks &operator=(const PeerChecks &) = delete;
};

/* The checks of CTX, or NULL when it has none. */
PeerChecks *PeerChecksOf(const SSL_CTX *ctx);

/* The SHA-256 digest of CERT's SubjectPublicKeyInfo, raw; empty when it cannot be had. */
std::string SpkiDigest(X509 *cert);

/* Whether LEAF's key is one of the pins (true when there are none). */
bool PinsMatch(const PeerChecks &checks, X509 *leaf);

/* Reads the CRLs of O into CHECKS and sets their check; false with the message in the result. */
bool LoadCrls(Tcl_Interp *interp, const ContextOptions &o, PeerChecks *checks);

/* Gives CTX the OCSP settings of O (and the status callback); false with the message in the result. */
bool ApplyOcsp(Tcl_Interp *interp, SSL_CTX *ctx, const ContextOptions &o);

/* Appends what separates contexts by their OCSP settings to a cache key. */
void AddOcspKey(std::string *key, const ContextOptions &o);

/* Notes why the peer was refused, for the failure message: a text of static storage. */
void NoteRefusal(SSL *ssl, const char *text);

#endif /* SEALIX_PEERCHECK_H */
