/*
 * ciphers.cpp --
 *
 *	sealix::ciphers and sealix::version: what the SSL library offers,
 *	without touching any channel.
 */

#include "commands.h"
#include "../context/context.h"

#include <cstring>

namespace {

/* The words of sealix::ciphers, from the protocol table, for Tcl's lookup. */
const char *const *ProtocolWords() {
    static const char *words[protocolCount + 1] = {};
    static const bool filled = [] {
        for (int i = 0; i < protocolCount; i++) {
            words[i] = protocolTable[i].word;
        }
        return true;
    }();
    (void)filled;
    return words;
}

/* Trims trailing blanks and line ends, never looking at the first byte. */
void TrimDescription(char *text) {
    size_t len = strlen(text);
    while (len > 1 && strchr(" \n\r\t", text[len - 1]) != nullptr) {
        text[--len] = '\0';
    }
}

int FailWithSslReason(Tcl_Interp *interp) {
    Tcl_AppendResult(interp, TakeSslReason(), nullptr);
    return TCL_ERROR;
}

}  // namespace

int CmdCiphers(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc < 2 || objc > 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "protocol ?verbose?");
        return TCL_ERROR;
    }
    int index;
    if (Tcl_GetIndexFromObjStruct(interp, objv[1], ProtocolWords(), sizeof(char *), "protocol", 0, &index) !=
        TCL_OK) {
        return TCL_ERROR;
    }
    int verbose = 0;
    if (objc == 3 && Tcl_GetBooleanFromObj(interp, objv[2], &verbose) != TCL_OK) {
        return TCL_ERROR;
    }
    const ProtocolInfo &protocol = protocolTable[index];
    if (protocol.version == 0) {
        Tcl_AppendResult(interp, "protocol \"", protocol.word, "\" (", protocol.name,
                         ") is not supported by the SSL library", nullptr);
        return TCL_ERROR;
    }

    /* A context pinned to one version stands in for the version's own method. */
    UniqueSslCtx ctx(SSL_CTX_new(TLS_method()));
    if (!ctx || !SSL_CTX_set_min_proto_version(ctx.get(), protocol.version) ||
        !SSL_CTX_set_max_proto_version(ctx.get(), protocol.version)) {
        return FailWithSslReason(interp);
    }
    UniqueSsl ssl(SSL_new(ctx.get()));
    if (!ssl) {
        return FailWithSslReason(interp);
    }
    /*
     * The ciphers enabled for the pinned version: the plain cipher list of
     * an OpenSSL 3 object also carries the TLS 1.3 suites, whatever the
     * version.
     */
    STACK_OF(SSL_CIPHER) *ciphers = SSL_get1_supported_ciphers(ssl.get());
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (int n = 0; ciphers != nullptr && n < sk_SSL_CIPHER_num(ciphers); n++) {
        const SSL_CIPHER *cipher = sk_SSL_CIPHER_value(ciphers, n);
        if (verbose) {
            char buffer[512];
            buffer[0] = '\0';
            SSL_CIPHER_description(cipher, buffer, sizeof buffer);
            TrimDescription(buffer);
            Tcl_ListObjAppendElement(interp, list, Tcl_NewStringObj(buffer, -1));
        } else {
            Tcl_ListObjAppendElement(interp, list, Tcl_NewStringObj(SSL_CIPHER_get_name(cipher), -1));
        }
    }
    sk_SSL_CIPHER_free(ciphers);
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

int CmdVersion(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[]) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(OPENSSL_VERSION_TEXT, -1));
    return TCL_OK;
}
