/*
 * connection.cpp --
 *
 *	sealix::connection: what a channel's TLS connection has negotiated,
 *	as a dictionary, with the peer's whole chain.
 */

#include "../channel/driver.h"
#include "commands.h"
#include "../x509/x509.h"

#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstring>

namespace {

void Put(Tcl_Obj *dict, const char *key, Tcl_Obj *value) {
    Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj(key, -1), value);
}

Tcl_Obj *Text(const char *text) { return Tcl_NewStringObj(text != nullptr ? text : "", -1); }

/*
 * Appends the bytes of an IA5 name as printable text: a certificate may put
 * any byte there, and a NUL (which C cuts at) or bytes that are no UTF-8
 * must not reach the script as they are; such bytes, and the backslash that
 * introduces them, are written \xNN.
 */
void AppendShown(Tcl_Obj *entry, const ASN1_IA5STRING *text) {
    for (int i = 0; i < text->length; i++) {
        unsigned char byte = text->data[i];
        if (byte < 0x20 || byte >= 0x7F || byte == '\\') {
            Tcl_AppendPrintfToObj(entry, "\\x%02X", byte);
        } else {
            Tcl_AppendToObj(entry, reinterpret_cast<const char *>(&byte), 1);
        }
    }
}

/* The subjectAltName entries as "DNS:name", "IP:address", "email:..." and "URI:...". */
Tcl_Obj *AltNames(X509 *cert) {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    GENERAL_NAMES *names =
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); i++) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        const char *prefix = nullptr;
        std::string value;
        switch (name->type) {
        case GEN_DNS: prefix = "DNS:"; break;
        case GEN_EMAIL: prefix = "email:"; break;
        case GEN_URI: prefix = "URI:"; break;
        case GEN_IPADD: {
            const ASN1_OCTET_STRING *ip = name->d.iPAddress;
            char text[INET6_ADDRSTRLEN] = "";
            int family = ip->length == 4 ? AF_INET : ip->length == 16 ? AF_INET6 : 0;
            if (family != 0 && inet_ntop(family, ip->data, text, sizeof text) != nullptr) {
                Tcl_ListObjAppendElement(nullptr, list, Tcl_ObjPrintf("IP:%s", text));
            }
            continue;
        }
        default: continue;
        }
        Tcl_Obj *entry = Tcl_NewStringObj(prefix, -1);
        AppendShown(entry, name->d.ia5);
        Tcl_ListObjAppendElement(nullptr, list, entry);
    }
    GENERAL_NAMES_free(names);
    return list;
}

/* A certificate description with its SHA-256 fingerprint and alternative names. */
Tcl_Obj *CertificateDict(Tcl_Interp *interp, X509 *cert) {
    Tcl_Obj *dict = Sealix_NewX509Obj(interp, cert);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    Tcl_Obj *hash = Tcl_NewObj();
    if (X509_digest(cert, EVP_sha256(), md, &length)) {
        for (unsigned int i = 0; i < length; i++) {
            Tcl_AppendPrintfToObj(hash, "%02X", md[i]);
        }
    }
    Put(dict, "sha256_hash", hash);
    Put(dict, "subjectAltName", AltNames(cert));
    Put(dict, "spki_sha256", SpkiPinObj(cert));
    return dict;
}

/* The peer's chain, leaf first (a server's own list leaves the client's leaf out). */
Tcl_Obj *PeerChain(Tcl_Interp *interp, SSL *ssl, bool server) {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(ssl);
    if (server) {
        if (X509 *leaf = SSL_get0_peer_certificate(ssl)) {
            Tcl_ListObjAppendElement(nullptr, list, CertificateDict(interp, leaf));
        }
    }
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); i++) {
        Tcl_ListObjAppendElement(nullptr, list, CertificateDict(interp, sk_X509_value(chain, i)));
    }
    return list;
}

/*
 * The named group that the finite-field parameters of KEY are (ffdhe2048,
 * modp_2048 ...); empty for parameters of the peer's own or another kind
 * of key.
 */
std::string DhGroupName(EVP_PKEY *key) {
    char name[64];
    size_t length = 0;
    if (!EVP_PKEY_is_a(key, "DH") || !EVP_PKEY_get_group_name(key, name, sizeof name, &length)) {
        return std::string();
    }
    return std::string(name, length);
}

/*
 * The group of the key exchange. TLS 1.3 and elliptic-curve exchanges
 * negotiate it; a TLS 1.2 finite-field exchange does not (the server sends
 * its parameters): its group is the named group those parameters are, if
 * any, as the client received them or the server sent them.
 */
Tcl_Obj *GroupName(const ChannelState *state, SSL *ssl) {
    int group = SSL_get_negotiated_group(ssl);
    if (group > 0) {
        return Text(SSL_group_to_name(ssl, group));
    }
    if (state->server) {
        return Tcl_NewStringObj(state->dheGroup, -1);
    }
    EVP_PKEY *key = nullptr;
    if (!SSL_get_peer_tmp_key(ssl, &key)) {
        return Text(nullptr);
    }
    UniquePkey held(key);
    std::string name = DhGroupName(key);
    return Tcl_NewStringObj(name.data(), static_cast<Tcl_Size>(name.size()));
}

}  // namespace

void NoteKeyExchange(ChannelState *state, const SSL *ssl) {
    EVP_PKEY *key = nullptr;
    if (!SSL_get_tmp_key(const_cast<SSL *>(ssl), &key)) {
        return;
    }
    UniquePkey held(key);
    std::string name = DhGroupName(key);
    if (!name.empty() && name.size() < sizeof state->dheGroup) {
        memcpy(state->dheGroup, name.c_str(), name.size() + 1);
    }
}

bool HandshakeDone(const ChannelState *state) {
    return state->phase == Phase::Judging || state->phase == Phase::Open || state->phase == Phase::Broken;
}

int CmdConnection(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    Tcl_Channel chan;
    ChannelState *state;
    if (GetSslChannelArg(interp, objc, objv, &chan, &state) != TCL_OK) {
        return TCL_ERROR;
    }
    SSL *ssl = state->ssl.get();
    bool done = HandshakeDone(state);
    Tcl_Obj *dict = Tcl_NewDictObj();
    Put(dict, "protocol", Text(done ? SSL_get_version(ssl) : ""));
    const SSL_CIPHER *cipher = done ? SSL_get_current_cipher(ssl) : nullptr;
    Put(dict, "cipher", Text(cipher != nullptr ? SSL_CIPHER_get_name(cipher) : ""));
    Put(dict, "sbits", Tcl_NewIntObj(cipher != nullptr ? SSL_CIPHER_get_bits(cipher, nullptr) : 0));
    const unsigned char *alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
    Put(dict, "alpn", Tcl_NewStringObj(reinterpret_cast<const char *>(alpn), alpn != nullptr ? alpnLength : 0));
    Put(dict, "resumed", Tcl_NewIntObj(done && SSL_session_reused(ssl)));
    /* A server reports the name its client sent on this connection, also when it resumed a session. */
    if (state->server) {
        Put(dict, "servername", state->sniName ? Tcl_NewStringObj(state->sniName->data(),
                                                                  static_cast<Tcl_Size>(state->sniName->size()))
                                               : Tcl_NewObj());
    } else {
        Put(dict, "servername", Text(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)));
    }
    Put(dict, "group", done ? GroupName(state, ssl) : Text(nullptr));
    Put(dict, "verify", Text(done ? VerifyResultText(ssl, SSL_get_verify_result(ssl)) : ""));
    Put(dict, "peer", PeerChain(interp, ssl, state->server));
    Put(dict, "closed", Tcl_NewIntObj(state->closeNotify));
    Put(dict, "channelbinding", ChannelBindings(state));
    Put(dict, "ocsp", OcspStatusObj(ssl));
    Tcl_SetObjResult(interp, dict);
    return TCL_OK;
}
