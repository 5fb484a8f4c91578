/*
 * certobj.cpp --
 *
 *	The description of a certificate as a Tcl list of key/value pairs,
 *	as the verify callback and sealix::status hand it to scripts.
 */

#include "x509.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

/* RFC 2253 form, with characters beyond ASCII left as UTF-8. */
constexpr unsigned long nameFlags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
constexpr int textRoom = 512;

/* Moves what the BIO holds into text, cut to 511 bytes, and empties it. */
void TakeBioText(BIO *bio, char *text) {
    int pending = static_cast<int>(BIO_pending(bio));
    int n = BIO_read(bio, text, pending < textRoom - 1 ? pending : textRoom - 1);
    text[n > 0 ? n : 0] = '\0';
    (void)BIO_reset(bio);
}

int TwoDigits(const char *p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

}  // namespace

void FormatCertTime(const ASN1_TIME *time, char *text) {
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char *v = reinterpret_cast<const char *>(ASN1_STRING_get0_data(time));
    int len = ASN1_STRING_length(time);
    /*
     * A GeneralizedTime (every validity after 2049) carries a four-digit
     * year ahead of the UTCTime layout; read the year from it and the rest
     * as a UTCTime, so such a time is not taken for an unreadable one.
     */
    int century = -1;
    if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME && len >= 12 && isdigit((unsigned char)v[0]) &&
        isdigit((unsigned char)v[1])) {
        century = TwoDigits(v);
        v += 2;
        len -= 2;
    }
    if (len < 10) {
        strcpy(text, "Bad time value");
        return;
    }
    bool gmt = v[len - 1] == 'Z';
    for (int i = 0; i < 10; i++) {
        if (!isdigit(static_cast<unsigned char>(v[i]))) {
            strcpy(text, "Bad time value");
            return;
        }
    }
    int year = TwoDigits(v);
    year += century >= 0 ? century * 100 : (year < 70 ? 2000 : 1900);
    int month = TwoDigits(v + 2);
    if (month < 1 || month > 12) {
        strcpy(text, "Bad time value");
        return;
    }
    int seconds = 0;
    if (len >= 12 && isdigit(static_cast<unsigned char>(v[10])) &&
        isdigit(static_cast<unsigned char>(v[11]))) {
        seconds = TwoDigits(v + 10);
    }
    /* Every field has at most two digits and the year four: 24 characters at most. */
    char wide[64];
    snprintf(wide, sizeof wide, "%s %2d %02d:%02d:%02d %d%s", months[month - 1], TwoDigits(v + 4),
             TwoDigits(v + 6), TwoDigits(v + 8), seconds, year, gmt ? " GMT" : "");
    memcpy(text, wide, 24);
    text[24] = '\0';
}

extern "C" Tcl_Obj *Sealix_NewX509Obj(Tcl_Interp *interp, X509 *cert) {
    char subject[textRoom] = "", issuer[textRoom] = "", serial[textRoom] = "";
    if (BIO *bio = BIO_new(BIO_s_mem())) {
        X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, nameFlags);
        TakeBioText(bio, subject);
        X509_NAME_print_ex(bio, X509_get_issuer_name(cert), 0, nameFlags);
        TakeBioText(bio, issuer);
        i2a_ASN1_INTEGER(bio, X509_get_serialNumber(cert));
        TakeBioText(bio, serial);
        BIO_free(bio);
    }
    char notBefore[25], notAfter[25];
    FormatCertTime(X509_get0_notBefore(cert), notBefore);
    FormatCertTime(X509_get0_notAfter(cert), notAfter);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    char hash[2 * EVP_MAX_MD_SIZE + 1];
    X509_digest(cert, EVP_sha1(), digest, &digestLen);
    static const char hexDigits[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < digestLen; i++) {
        hash[2 * i] = hexDigits[digest[i] >> 4];
        hash[2 * i + 1] = hexDigits[digest[i] & 0x0F];
    }
    hash[2 * digestLen] = '\0';

    const char *const pairs[] = {"sha1_hash", hash,     "subject",  subject,  "issuer", issuer,
                                 "notBefore", notBefore, "notAfter", notAfter, "serial", serial};
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (const char *text : pairs) {
        Tcl_ListObjAppendElement(interp, list, Tcl_NewStringObj(text, -1));
    }
    return list;
}
