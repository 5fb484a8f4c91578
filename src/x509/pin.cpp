/*
 * pin.cpp --
 *
 *	Public-key pins in curl's form, "sha256//" and the base64 of the
 *	SHA-256 digest of a certificate's SubjectPublicKeyInfo.
 */

#include "x509.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

namespace {

constexpr const char pinPrefix[] = "sha256//";
constexpr size_t digestLength = 32;
/* Base64 of 32 bytes: 43 characters and one "=". */
constexpr size_t encodedLength = 44;

/* The digest that ENCODED (a pin without its prefix) names, or "" for one that is not base64 of 32 bytes. */
std::string DecodePin(const std::string &encoded) {
    if (encoded.size() != encodedLength || encoded[encodedLength - 1] != '=' || encoded[encodedLength - 2] == '=') {
        return "";
    }
    unsigned char raw[encodedLength];
    int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char *>(encoded.data()),
                            static_cast<int>(encoded.size()));
    /* The block decoder counts the padding as a byte. */
    if (n != static_cast<int>(digestLength) + 1) {
        return "";
    }
    return std::string(reinterpret_cast<char *>(raw), digestLength);
}

}  // namespace

std::string SpkiDigest(X509 *cert) {
    X509_PUBKEY *key = cert != nullptr ? X509_get_X509_PUBKEY(cert) : nullptr;
    unsigned char *der = nullptr;
    int length = key != nullptr ? i2d_X509_PUBKEY(key, &der) : -1;
    if (length <= 0) {
        ERR_clear_error();
        return "";
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    bool ok = EVP_Digest(der, static_cast<size_t>(length), md, &mdLength, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    return ok ? std::string(reinterpret_cast<char *>(md), mdLength) : "";
}

Tcl_Obj *SpkiPinObj(X509 *cert) {
    std::string digest = SpkiDigest(cert);
    if (digest.empty()) {
        return Tcl_NewObj();
    }
    unsigned char encoded[encodedLength + 1];
    EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char *>(digest.data()), static_cast<int>(digest.size()));
    Tcl_Obj *pin = Tcl_NewStringObj(pinPrefix, -1);
    Tcl_AppendToObj(pin, reinterpret_cast<char *>(encoded), -1);
    return pin;
}

bool ParsePins(Tcl_Interp *interp, Tcl_Obj *list, std::vector<std::string> *pins) {
    if (list == nullptr) {
        return true;
    }
    Tcl_Size count;
    Tcl_Obj **entries;
    if (Tcl_ListObjGetElements(interp, list, &count, &entries) != TCL_OK) {
        return false;
    }
    for (Tcl_Size i = 0; i < count; i++) {
        /* curl joins several pins with ";" in one value: taken as it is. */
        std::string entry = Tcl_GetString(entries[i]);
        for (size_t start = 0; start <= entry.size();) {
            size_t end = entry.find(';', start);
            std::string pin = entry.substr(start, end == std::string::npos ? std::string::npos : end - start);
            std::string digest;
            if (pin.compare(0, strlen(pinPrefix), pinPrefix) == 0) {
                digest = DecodePin(pin.substr(strlen(pinPrefix)));
            }
            if (digest.empty()) {
                /* A pin mistyped is shown; anything else may be a secret in the wrong place. */
                bool pinLike = pin.compare(0, strlen(pinPrefix), pinPrefix) == 0 &&
                               pin.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=",
                                                     strlen(pinPrefix)) == std::string::npos;
                std::string shown = pinLike ? "\"" + pin + "\"" : QuotedWord(pin.c_str());
                Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad -pinnedpubkey entry %s: must be sha256// and the "
                                                       "base64 of a SHA-256 digest",
                                                       shown.c_str()));
                Tcl_SetErrorCode(interp, "SEALIX", "PIN", nullptr);
                return false;
            }
            pins->push_back(digest);
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
    }
    return true;
}

bool PinsMatch(const PeerChecks &checks, X509 *leaf) {
    if (checks.pins.empty()) {
        return true;
    }
    std::string digest = SpkiDigest(leaf);
    if (digest.empty()) {
        return false;
    }
    for (const std::string &pin : checks.pins) {
        if (CRYPTO_memcmp(pin.data(), digest.data(), digestLength) == 0) {
            return true;
        }
    }
    return false;
}
