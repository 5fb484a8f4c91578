/*
 * revocation.cpp --
 *
 *	Certificate revocation lists: read once per context (per version of
 *	their file) and handed to each verification of the peer's chain.
 */

#include "../context/context.h"
#include "x509.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

/* Adds every CRL that IN holds (PEM, one or more; or one in DER) to CRLS; false when it holds none. */
bool ReadCrls(BIO *in, STACK_OF(X509_CRL) *crls) {
    int count = 0;
    ERR_clear_error();
    while (X509_CRL *crl = PEM_read_bio_X509_CRL(in, nullptr, nullptr, nullptr)) {
        if (!sk_X509_CRL_push(crls, crl)) {
            X509_CRL_free(crl);
            return false;
        }
        count++;
    }
    unsigned long error = ERR_peek_last_error();
    bool ended = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
    if (count > 0 && ended) {
        ERR_clear_error();
        return true;
    }
    if (count == 0 && ended && BIO_reset(in) == 0) {
        /* No PEM at all: perhaps one CRL in DER, as a CA publishes it. */
        if (X509_CRL *crl = d2i_X509_CRL_bio(in, nullptr)) {
            if (sk_X509_CRL_push(crls, crl)) {
                ERR_clear_error();
                return true;
            }
            X509_CRL_free(crl);
            return false;
        }
        /* The PEM reason says more than the DER decoder's. */
        ERR_clear_error();
        ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    }
    return false;
}

/* The native name of a -crlfile, or "" with Tcl's message in the result. */
std::string NativeCrlName(Tcl_Interp *interp, const char *name) {
    Tcl_DString ds;
    Tcl_DStringInit(&ds);
    const char *native = Tcl_TranslateFileName(interp, name, &ds);
    std::string out = native != nullptr ? native : "";
    Tcl_DStringFree(&ds);
    return out;
}

}  // namespace

bool ParseCrlCheck(Tcl_Interp *interp, const char *value, int *mode) {
    static const char *const words[] = {"none", "leaf", "chain"};
    return ParseChoice(interp, "-crlcheck", value, words, 3, mode);
}

bool LoadCrls(Tcl_Interp *interp, const ContextOptions &o, PeerChecks *checks) {
    int mode = o.crlCheck >= 0 ? o.crlCheck : (o.crlFile != nullptr || o.crlData != nullptr) ? 1 : 0;
    checks->crlFlags = mode == 0 ? 0 : mode == 1 ? X509_V_FLAG_CRL_CHECK : X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
    if (o.crlFile == nullptr && o.crlData == nullptr) {
        return true;
    }
    checks->crls = sk_X509_CRL_new_null();
    if (checks->crls == nullptr) {
        Tcl_AppendResult(interp, "couldn't create SSL context: ", TakeSslReason(), nullptr);
        return false;
    }
    if (o.crlFile != nullptr) {
        std::string path = NativeCrlName(interp, o.crlFile);
        if (path.empty()) {
            return false;
        }
        struct stat st;
        const char *reason = nullptr;
        bool failed = true;
        if (stat(path.c_str(), &st) != 0) {
            reason = Tcl_ErrnoMsg(errno);
        } else if (S_ISDIR(st.st_mode)) {
            reason = Tcl_ErrnoMsg(EISDIR);
        } else {
            UniqueBio in(BIO_new_file(path.c_str(), "rb"));
            failed = !in || !ReadCrls(in.get(), checks->crls);
            reason = failed ? TakeSslReason() : nullptr;
        }
        if (failed) {
            ERR_clear_error();
            Tcl_AppendResult(interp, "unable to set CRL file ", o.crlFile, ": ", reason, nullptr);
            return false;
        }
    }
    if (o.crlData != nullptr) {
        UniqueBio in(BIO_new_mem_buf(o.crlData, -1));
        if (!in || !ReadCrls(in.get(), checks->crls)) {
            const char *reason = TakeSslReason();
            ERR_clear_error();
            /* The text is never part of the message. */
            Tcl_AppendResult(interp, "unable to set CRL data: ", reason, nullptr);
            return false;
        }
    }
    return true;
}

std::string CrlFileVersion(Tcl_Interp *interp, const char *name) {
    if (name == nullptr) {
        return "";
    }
    std::string path = NativeCrlName(interp, name);
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        return "?";
    }
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}
