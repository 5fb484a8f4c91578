/*
 * alpn.cpp --
 *
 *	A server's choice of application protocol (ALPN).
 */

#include "context.h"

/* A server picks the first of its own protocols that the client offers; none in common is no ALPN. */
int OnAlpnSelect(SSL *ssl, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                 unsigned int inlen, void *) {
    ContextExtras *x = Extras(SSL_get_SSL_CTX(ssl));
    if (x == nullptr || x->alpn.empty()) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    const unsigned char *ours = reinterpret_cast<const unsigned char *>(x->alpn.data());
    unsigned char *chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, ours, static_cast<unsigned int>(x->alpn.size()), in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}
