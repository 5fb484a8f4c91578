/*
 * x509.h --
 *
 *	Certificates: as scripts see them, and the checks of the peer's
 *	certificate that a context adds to OpenSSL's chain verification
 *	(public-key pins, revocation), decided in C inside OpenSSL's
 *	callbacks: no script runs there.
 */

#ifndef SEALIX_X509_H
#define SEALIX_X509_H

#include "../context/context.h"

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

/* Gives CTX the checks of the peer that O asks for beyond its chain; false with the message in the result. */
bool ApplyPeerChecks(Tcl_Interp *interp, SSL_CTX *ctx, const ContextOptions &o);

/* Appends what separates contexts by those checks to a context cache key. */
void AddPeerChecksKey(std::string *key, const ContextOptions &o);

/* The OCSP mode that -ocsp names into *MODE; false with the message in the result. */
bool ParseOcspMode(Tcl_Interp *interp, const char *value, int *mode);

/*
 * A server's staple from its -ocspcommand PREFIX, called with the channel's
 * name (outside OpenSSL, before the handshake) unless the interpreter
 * keeps an answer of it that is not past its nextUpdate.
 */
void FetchStaple(ChannelState *state, Tcl_Obj *prefix, const char *channelName);

/* The OCSP status that a client saw: a dict of status, thisUpdate and nextUpdate. */
Tcl_Obj *OcspStatusObj(SSL *ssl);

/* The reason a check of the context noted for refusing the peer, or NULL. */
const char *RefusalNote(const SSL *ssl);

/* The CRL check that -crlcheck names into *MODE; false with the message in the result. */
bool ParseCrlCheck(Tcl_Interp *interp, const char *value, int *mode);

/* The identity of the -crlfile NAME on disk (so that a replaced file is read anew), "" for none. */
std::string CrlFileVersion(Tcl_Interp *interp, const char *name);

/* The digests of a -pinnedpubkey list into PINS; false with the message in the result. */
bool ParsePins(Tcl_Interp *interp, Tcl_Obj *list, std::vector<std::string> *pins);

/* CERT's public-key pin in curl's form, "sha256//" and base64. */
Tcl_Obj *SpkiPinObj(X509 *cert);

/* The verify mode that an SSL object of CTX needs for the import's VERIFYMODE and the context's checks. */
int PeerVerifyMode(SSL_CTX *ctx, int verifyMode, bool server);

/* The text for a verification result of SSL: OpenSSL's, or the reason a check of the context gave. */
const char *VerifyResultText(const SSL *ssl, long result);

/* Time text of a certificate validity time; text has room for 25 bytes. */
void FormatCertTime(const ASN1_TIME *time, char *text);

#endif /* SEALIX_X509_H */
