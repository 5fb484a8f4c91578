/*
 * certobj_test.cpp --
 *
 *	Unit tests of the certificate description list and of the time text,
 *	over certificates built here with OpenSSL's API.
 */

#include "internal.h"
#include "../../src/x509/x509.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

/* Defined next to the global environment, which binds the stubs first. */
Tcl_Interp *UnitTestInterp();

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

/* Signing keys are cheap to make but the same one serves every test. */
EVP_PKEY *SigningKey() {
    // Created on the first call and kept for the rest of the process. Callers borrow the pointer
    // and must not free it.
    static EVP_PKEY *key = EVP_EC_gen("P-256");
    return key;
}

// Each entry becomes an RDN of its own at the end of the name (location -1, set 0), so the list is
// in encoding order and the printed name shows it reversed. ASSERT_EQ leaves only this function:
// after a refused entry the rest are skipped and the caller carries on.
void AddEntries(X509_NAME *name, const Entries &entries) {
    for (const auto &[field, value] : entries) {
        ASSERT_EQ(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char *>(value.c_str()), -1,
                                             -1, 0),
                  1)
            << field << "=" << value;
    }
}

struct CertFields {
    Entries subject;
    Entries issuer;
    /* Replaces the default serial 1 when set; the certificate takes a copy. */
    ASN1_INTEGER *serial = nullptr;
    // Full four-digit years, as the setter in MakeCert accepts them; it picks the stored type from
    // the year.
    const char *notBefore = "20150612083000Z";
    const char *notAfter = "20250612083000Z";
};

// Builds a certificate from the fields and signs it. The checks here are EXPECT because gtest's
// ASSERT needs a function that returns void.
UniqueX509 MakeCert(const CertFields &fields) {
    UniqueX509 cert(X509_new());
    EXPECT_TRUE(cert);
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    if (fields.serial != nullptr) {
        X509_set_serialNumber(cert.get(), fields.serial);
    } else {
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    }
    // This setter stores years before 2050 as UTCTime, so 20150612083000Z is kept as
    // 150612083000Z, and later years as GeneralizedTime.
    EXPECT_EQ(ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), fields.notBefore), 1);
    EXPECT_EQ(ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), fields.notAfter), 1);
    AddEntries(X509_get_subject_name(cert.get()), fields.subject);
    AddEntries(X509_get_issuer_name(cert.get()), fields.issuer);
    X509_set_pubkey(cert.get(), SigningKey());
    // Signing comes last because the signature covers all the fields set above. The key is the
    // certificate's own even when the issuer name differs, which does no harm as nothing here
    // verifies the signature.
    EXPECT_GT(X509_sign(cert.get(), SigningKey(), EVP_sha256()), 0);
    return cert;
}

/* The list as keys and values; also checks that it is well formed. */
std::vector<std::string> Describe(X509 *cert) {
    Tcl_Obj *list = Sealix_NewX509Obj(UnitTestInterp(), cert);
    EXPECT_NE(list, nullptr);
    // A fresh object must have no owner yet. The reference taken next makes this function the
    // owner, so that the decrement at the end frees the list.
    EXPECT_EQ(list->refCount, 0);
    Tcl_IncrRefCount(list);
    Tcl_Size count = 0;
    Tcl_Obj **elems = nullptr;
    EXPECT_EQ(Tcl_ListObjGetElements(nullptr, list, &count, &elems), TCL_OK);
    std::vector<std::string> out;
    for (Tcl_Size i = 0; i < count; i++) {
        Tcl_Size len;
        const char *s = Tcl_GetStringFromObj(elems[i], &len);
        // Copied out with its length, because the element strings go away with the list.
        out.emplace_back(s, len);
    }
    Tcl_DecrRefCount(list);
    return out;
}

// Steps over pairs, so a value that happens to equal a key is never taken for one. A missing key
// records a failure and returns an empty string, which keeps a comparison with "" from passing the
// test unnoticed.
std::string Value(const std::vector<std::string> &desc, const std::string &key) {
    for (size_t i = 0; i + 1 < desc.size(); i += 2) {
        if (desc[i] == key) {
            return desc[i + 1];
        }
    }
    ADD_FAILURE() << "no key " << key;
    return {};
}

/* The printed name as OpenSSL writes it with the list's flags, uncut. */
std::string PrintName(X509_NAME *name) {
    BIO *bio = BIO_new(BIO_s_mem());
    // Clearing ESC_MSB leaves UTF-8 bytes as they are instead of writing each one as a backslash
    // and hex digits.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char *data;
    long len = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO and has no terminating null, so it is copied by length before
    // the BIO is freed.
    std::string text(data, len);
    BIO_free(bio);
    return text;
}

TEST(CertList, KeysInOrderAndValues) {
    CertFields fields;
    fields.subject = {{"C", "DE"}, {"O", "Example Org"}, {"CN", "host.example"}};
    fields.issuer = {{"C", "DE"}, {"CN", "Example CA"}};
    UniqueX509 cert = MakeCert(fields);
    std::vector<std::string> desc = Describe(cert.get());
    ASSERT_EQ(desc.size(), 12u);
    const char *keys[] = {"sha1_hash", "subject", "issuer", "notBefore", "notAfter", "serial"};
    for (int i = 0; i < 6; i++) {
        // Keys stand at even positions and their values right after them: issuer is key 2, at
        // element 4, with its value at element 5.
        EXPECT_EQ(desc[2 * i], keys[i]);
    }
    EXPECT_EQ(desc[3], "CN=host.example,O=Example Org,C=DE");
    EXPECT_EQ(desc[5], "CN=Example CA,C=DE");
    EXPECT_EQ(desc[7], "Jun 12 08:30:00 2015 GMT");
    EXPECT_EQ(desc[9], "Jun 12 08:30:00 2025 GMT");
    EXPECT_EQ(desc[11], "01");

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The expected hash is computed here from the certificate itself, since an ECDSA signature
    // differs from run to run and no fixed text could match.
    ASSERT_EQ(X509_digest(cert.get(), EVP_sha1(), digest, &len), 1);
    ASSERT_EQ(len, 20u);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < len; i++) {
        snprintf(two, sizeof two, "%02X", digest[i]);
        hex += two;
    }
    EXPECT_EQ(desc[1], hex);
    EXPECT_EQ(desc[1].find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(CertList, EmptyNamesStillTwelveElements) {
    UniqueX509 cert = MakeCert(CertFields{});
    std::vector<std::string> desc = Describe(cert.get());
    // An empty name has to stay in the list as an empty element; dropping the two values would
    // leave 10 elements and shift the later pairs.
    ASSERT_EQ(desc.size(), 12u);
    EXPECT_EQ(Value(desc, "subject"), "");
    EXPECT_EQ(Value(desc, "issuer"), "");
    EXPECT_EQ(Value(desc, "sha1_hash").size(), 40u);
}

TEST(CertList, NameEscapingUtf8AndMultiValuedRdn) {
    CertFields fields;
    /* "Grüße, Straße" in UTF-8, with a comma that RFC 2253 escapes. */
    fields.subject = {{"O", "Gr\xC3\xBC\xC3\x9F" "e, Stra\xC3\x9F" "e"}, {"CN", "a+b;c=d"}};
    UniqueX509 cert = MakeCert(fields);
    // Comma, plus and semicolon get a backslash while the equals sign inside a value does not. The
    // literals are split after \x9F because the hex escape would otherwise swallow the letter e as
    // one more digit.
    EXPECT_EQ(Value(Describe(cert.get()), "subject"),
              "CN=a\\+b\\;c=d,O=Gr\xC3\xBC\xC3\x9F" "e\\, Stra\xC3\x9F" "e");

    /* A second attribute in the same RDN is joined with "+". */
    UniqueX509 multi(X509_new());
    // Filled in by hand because AddEntries can't put two attributes into one RDN.
    X509_NAME *name = X509_get_subject_name(multi.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Org"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("one"),
                               -1, -1, 0);
    // Set -1 joins this entry to the RDN of the one before it. Printing runs backwards through the
    // entries, so UID comes out ahead of CN.
    X509_NAME_add_entry_by_txt(name, "UID", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("two"),
                               -1, -1, -1);
    ASN1_INTEGER_set(X509_get_serialNumber(multi.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(multi.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(multi.get()), 60);
    X509_set_pubkey(multi.get(), SigningKey());
    ASSERT_GT(X509_sign(multi.get(), SigningKey(), EVP_sha256()), 0);
    EXPECT_EQ(Value(Describe(multi.get()), "subject"), "UID=two+CN=one,O=Org");
}

TEST(CertList, LongSubjectIsCutAndIssuerStaysIntact) {
    CertFields fields;
    for (int i = 0; i < 8; i++) {
        // Sixty characters stay within the 64 that OpenSSL allows for an OU. Each prints as a
        // comma, "OU=" and 60 letters, 64 in all, so with "CN=long" in front the name has 7 + 8 *
        // 64 = 519 characters.
        fields.subject.emplace_back("OU", std::string(60, static_cast<char>('a' + i)));
    }
    fields.subject.emplace_back("CN", "long");
    fields.issuer = {{"CN", "Short Issuer"}};
    UniqueX509 cert = MakeCert(fields);
    std::string full = PrintName(X509_get_subject_name(cert.get()));
    // Without this the comparison below could pass on a name that was never cut. Of the 519
    // characters, the last 8 must go.
    ASSERT_GT(full.size(), 511u);
    std::vector<std::string> desc = Describe(cert.get());
    ASSERT_EQ(desc.size(), 12u);
    EXPECT_EQ(Value(desc, "subject"), full.substr(0, 511));
    // Issuer and serial come after the cut value in the list, so they show that the cut does not
    // spill into later elements.
    EXPECT_EQ(Value(desc, "issuer"), "CN=Short Issuer");
    EXPECT_EQ(Value(desc, "serial"), "01");
}

TEST(CertList, SerialForms) {
    struct Case {
        const char *name;
        // Owned by the case and freed at the end of its turn in the loop below.
        ASN1_INTEGER *serial;
        std::string expected;
    };
    std::vector<Case> cases;

    ASN1_INTEGER *negative = ASN1_INTEGER_new();
    // The sign is kept in the ASN.1 type and the content bytes hold the magnitude 12 34, hence a
    // minus sign before plain hex.
    ASN1_INTEGER_set(negative, -0x1234);
    cases.push_back({"negative", negative, "-1234"});

    ASN1_INTEGER *zero = ASN1_INTEGER_new();
    ASN1_INTEGER_set(zero, 0);
    cases.push_back({"zero", zero, "00"});

    ASN1_INTEGER *empty = ASN1_INTEGER_new();
    // Length 0 gives an integer without content, unlike the zero above, which has one 00 byte.
    // Both must print as 00.
    ASN1_STRING_set(empty, "", 0);
    cases.push_back({"no content bytes", empty, "00"});

    /* Forty bytes: i2a_ASN1_INTEGER breaks the line after 35 of them. */
    unsigned char bytes[40];
    std::string longText;
    char two[3];
    for (int i = 0; i < 40; i++) {
        // Runs from 0x81 to 0x81 + 39 * 3 = 0xF6, so no value overflows a byte, and the nonzero
        // first byte means the BIGNUM drops none of the forty.
        bytes[i] = static_cast<unsigned char>(0x81 + i * 3);
        if (i == 35) {
            longText += "\\\n";
        }
        snprintf(two, sizeof two, "%02X", bytes[i]);
        longText += two;
    }
    BIGNUM *bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    cases.push_back({"forty bytes", BN_to_ASN1_INTEGER(bn, nullptr), longText});
    BN_free(bn);

    for (Case &c : cases) {
        ASSERT_NE(c.serial, nullptr) << c.name;
        CertFields fields;
        fields.subject = {{"CN", "serial"}};
        fields.serial = c.serial;
        UniqueX509 cert = MakeCert(fields);
        /* The certificate holds a copy; make sure the case's form is what it carries. */
        EXPECT_EQ(ASN1_STRING_length(X509_get0_serialNumber(cert.get())), ASN1_STRING_length(c.serial))
            << c.name;
        std::vector<std::string> desc = Describe(cert.get());
        EXPECT_EQ(Value(desc, "serial"), c.expected) << c.name;
        EXPECT_EQ(Value(desc, "subject"), "CN=serial") << c.name;
        ASN1_INTEGER_free(c.serial);
    }
}

TEST(CertList, ValidityAfter2049IsAGeneralizedTime) {
    CertFields fields;
    // The last second that still fits a UTCTime, paired with an end date beyond it, so one
    // certificate carries both time types.
    fields.notBefore = "20491231235959Z";
    fields.notAfter = "20600101000000Z";
    UniqueX509 cert = MakeCert(fields);
    // Makes sure that the end date really takes the GeneralizedTime path.
    ASSERT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_GENERALIZEDTIME);
    std::vector<std::string> desc = Describe(cert.get());
    EXPECT_EQ(Value(desc, "notBefore"), "Dec 31 23:59:59 2049 GMT");
    EXPECT_EQ(Value(desc, "notAfter"), "Jan  1 00:00:00 2060 GMT");
}

/* A time value of the given type with exactly these characters, unchecked. */
std::string TimeText(int type, const char *chars) {
    // Set as a bare string, since OpenSSL's time setters would refuse the malformed values that
    // the tests need.
    ASN1_STRING *t = ASN1_STRING_type_new(type);
    EXPECT_EQ(ASN1_STRING_set(t, chars, static_cast<int>(strlen(chars))), 1);
    char text[64];
    // With no zero bytes in the buffer beforehand, the terminator has to come from FormatCertTime.
    memset(text, 'X', sizeof text);
    FormatCertTime(t, text);
    ASN1_STRING_free(t);
    // 24 characters and the null make the 25 bytes that the header asks callers to provide.
    EXPECT_LE(strlen(text), 24u) << chars;
    return text;
}

TEST(FormatCertTime, UtcTimeLayout) {
    // Two-digit years 00 to 69 are read as 20xx and 70 to 99 as 19xx. Seconds may be missing or
    // incomplete and then print as 00, and GMT appears only with a Z. The month must be 01 to 12,
    // yet day 99 and hour 99 pass through. The last value fails because its digits are read as
    // year 20, month 50.
    const std::pair<const char *, const char *> cases[] = {
        {"150612083000Z", "Jun 12 08:30:00 2015 GMT"},
        {"150605083000Z", "Jun  5 08:30:00 2015 GMT"},
        {"491231235959Z", "Dec 31 23:59:59 2049 GMT"},
        {"500101000000Z", "Jan  1 00:00:00 2050 GMT"},
        {"691231235959Z", "Dec 31 23:59:59 2069 GMT"},
        {"700101000000Z", "Jan  1 00:00:00 1970 GMT"},
        {"991231235959Z", "Dec 31 23:59:59 1999 GMT"},
        {"010228120000Z", "Feb 28 12:00:00 2001 GMT"},
        {"1506120830", "Jun 12 08:30:00 2015"},
        {"1506120830Z", "Jun 12 08:30:00 2015 GMT"},
        {"15061208305Z", "Jun 12 08:30:00 2015 GMT"},
        {"150612083059", "Jun 12 08:30:59 2015"},
        {"151299999999Z", "Dec 99 99:99:99 2015 GMT"},
        {"150612083", "Bad time value"},
        {"", "Bad time value"},
        {"15061208a000Z", "Bad time value"},
        {"1506 2083000Z", "Bad time value"},
        {"150012083000Z", "Bad time value"},
        {"151312083000Z", "Bad time value"},
        {"20500101000000Z", "Bad time value"},
    };
    for (const auto &[chars, expected] : cases) {
        EXPECT_EQ(TimeText(V_ASN1_UTCTIME, chars), expected) << "UTCTime \"" << chars << "\"";
    }
}

TEST(FormatCertTime, GeneralizedTimeCarriesItsOwnCentury) {
    // The first value is the one refused above as a UTCTime: the type, not the length, decides how
    // many digits the year has.
    const std::pair<const char *, const char *> cases[] = {
        {"20500101000000Z", "Jan  1 00:00:00 2050 GMT"},
        {"19991231235959Z", "Dec 31 23:59:59 1999 GMT"},
        {"21060207062815Z", "Feb  7 06:28:15 2106 GMT"},
        {"20501301000000Z", "Bad time value"},
    };
    for (const auto &[chars, expected] : cases) {
        EXPECT_EQ(TimeText(V_ASN1_GENERALIZEDTIME, chars), expected) << "GeneralizedTime \"" << chars << "\"";
    }
    /* The same value built by OpenSSL's own checked setter. */
    ASN1_GENERALIZEDTIME *t = ASN1_GENERALIZEDTIME_new();
    ASSERT_EQ(ASN1_GENERALIZEDTIME_set_string(t, "20500101000000Z"), 1);
    // Exactly the promised minimum size, where the helper above uses a roomier buffer.
    char text[25];
    FormatCertTime(t, text);
    EXPECT_STREQ(text, "Jan  1 00:00:00 2050 GMT");
    ASN1_GENERALIZEDTIME_free(t);
}

}  // namespace
