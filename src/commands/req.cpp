/*
 * req.cpp --
 *
 *	sealix::misc req: an RSA or EC key and a self-signed certificate for
 *	it, as PEM files that the import command reads with -keyfile and
 *	-certfile.
 */

#include "commands.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <string>

namespace {

const char *const subcommands[] = {"req", nullptr};

/* Info keys in the order the certificate's subject receives them. */
const char *const textKeys[] = {"C", "ST", "L", "O", "OU", "CN", "Email"};
const char *const subjectFields[] = {"C", "ST", "L", "O", "OU", "CN", "emailAddress"};
constexpr int textKeyCount = sizeof textKeys / sizeof textKeys[0];

/* The PEM text that WRITE puts into a memory BIO, or empty when it fails. */
template <typename Write>
std::string PemText(Write write) {
    UniqueBio mem(BIO_new(BIO_s_mem()));
    if (!mem || !write(mem.get())) {
        return std::string();
    }
    char *data = nullptr;
    long length = BIO_get_mem_data(mem.get(), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

/*
 * A file beside NAME that receives the new content before it replaces
 * NAME in one rename, so that no failure leaves a partial file. The file
 * is always a new one: the private key is unencrypted, and a directory
 * shared with others may hold a symbolic link or a readable file planted
 * under the key's name to collect it. So nothing is written through a
 * link or into an existing file; the rename replaces the link or the file
 * itself, and the key file has mode 0600 whatever was there before.
 */
class PendingFile {
public:
    PendingFile(const char *name, bool secret) : target_(name), secret_(secret) {}
    ~PendingFile() {
        if (!temp_.empty()) {
            unlink(temp_.c_str());
        }
    }
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    /* Writes TEXT to the temporary file; false with errno set. */
    bool Write(const std::string &text) {
        struct stat st;
        /* Found now, not when the rename fails after the other file has been put in place. */
        if (lstat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        int fd = -1;
        for (int attempt = 0; fd < 0 && attempt < 16; attempt++) {
            unsigned char random[6];
            if (RAND_bytes(random, sizeof random) != 1) {
                ERR_clear_error();
                errno = EIO;
                return false;
            }
            char suffix[32];
            snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x.tmp", random[0], random[1], random[2],
                     random[3], random[4], random[5]);
            std::string temp = target_ + suffix;
            fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, secret_ ? 0600 : 0644);
            if (fd >= 0) {
                temp_ = temp;
            } else if (errno != EEXIST) {
                return false;
            }
        }
        if (fd < 0) {
            return false;
        }
        bool ok = true;
        for (size_t done = 0; ok && done < text.size();) {
            ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno != EINTR) {
                ok = false;
            } else if (n > 0) {
                done += static_cast<size_t>(n);
            }
        }
        int saved = errno;
        if (close(fd) != 0 && ok) {
            ok = false;
            saved = errno;
        }
        errno = saved;
        return ok;
    }

    /* Puts the written file in place of the target; false with errno set. */
    bool Commit() {
        if (rename(temp_.c_str(), target_.c_str()) != 0) {
            return false;
        }
        temp_.clear();
        return true;
    }

private:
    std::string target_;
    std::string temp_;
    bool secret_;
};

/* Fails the command for a file that cannot be written, with the system's reason and error code. */
int WriteFailure(Tcl_Interp *interp, const char *what, const char *name) {
    Tcl_SetErrno(errno);
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't write %s \"%s\": %s", what, name, Tcl_PosixError(interp)));
    return TCL_ERROR;
}

/* An EC key on the curve that KEYSIZE names (256: P-256, 384: P-384), or NULL. */
EVP_PKEY *GenerateEcKey(int keySize) {
    const char *curve = keySize == 256 ? "P-256" : keySize == 384 ? "P-384" : nullptr;
    return curve != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve) : nullptr;
}

/*
 * The subjectAltName entries as OpenSSL's configuration text, or false
 * with a message: each entry names its kind, and a comma would split it.
 */
bool AltNameText(Tcl_Interp *interp, Tcl_Obj *list, std::string *text) {
    Tcl_Size count;
    Tcl_Obj **entries;
    if (Tcl_ListObjGetElements(interp, list, &count, &entries) != TCL_OK) {
        return false;
    }
    static const char *const kinds[] = {"DNS:", "IP:", "email:", "URI:"};
    for (Tcl_Size i = 0; i < count; i++) {
        const char *entry = Tcl_GetString(entries[i]);
        bool known = false;
        for (const char *kind : kinds) {
            size_t n = strlen(kind);
            known = known || (strncmp(entry, kind, n) == 0 && entry[n] != '\0');
        }
        if (!known || strchr(entry, ',') != nullptr) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("Bad san entry \"%s\": must be DNS:, IP:, email: or URI: "
                                                   "followed by a value without commas",
                                                   entry));
            return false;
        }
        if (!text->empty()) {
            text->push_back(',');
        }
        text->append(entry);
    }
    return true;
}

EVP_PKEY *GenerateRsaKey(int bits) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) > 0 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) > 0) {
        /* The public exponent defaults to 65537. */
        if (EVP_PKEY_keygen(ctx, &key) <= 0) {
            key = nullptr;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

int CmdReq(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 5 && objc != 6) {
        Tcl_WrongNumArgs(interp, 2, objv, "keysize keyfile certfile ?info?");
        return TCL_ERROR;
    }
    int days = 365, serial = 0, keySize;
    const char *texts[textKeyCount] = {"", "", "", "", "", "", ""};
    bool ec = false;
    std::string altNames;
    if (Tcl_GetIntFromObj(interp, objv[2], &keySize) != TCL_OK) {
        return TCL_ERROR;
    }
    const char *keyFile = Tcl_GetString(objv[3]);
    const char *certFile = Tcl_GetString(objv[4]);
    if (objc == 6) {
        Tcl_Size count;
        Tcl_Obj **elems;
        if (Tcl_ListObjGetElements(interp, objv[5], &count, &elems) != TCL_OK) {
            return TCL_ERROR;
        }
        if (count % 2 != 0) {
            Tcl_SetResult(interp, const_cast<char *>("Information list must have even number of arguments"),
                          TCL_STATIC);
            return TCL_ERROR;
        }
        for (Tcl_Size i = 0; i < count; i += 2) {
            const char *key = Tcl_GetString(elems[i]);
            if (strcmp(key, "keytype") == 0) {
                const char *type = Tcl_GetString(elems[i + 1]);
                if (strcmp(type, "rsa") != 0 && strcmp(type, "ec") != 0) {
                    Tcl_SetObjResult(interp, Tcl_ObjPrintf("Unknown keytype \"%s\": must be rsa or ec", type));
                    return TCL_ERROR;
                }
                ec = type[0] == 'e';
                continue;
            }
            if (strcmp(key, "san") == 0) {
                altNames.clear();
                if (!AltNameText(interp, elems[i + 1], &altNames)) {
                    return TCL_ERROR;
                }
                continue;
            }
            if (strcmp(key, "days") == 0 || strcmp(key, "serial") == 0) {
                if (Tcl_GetIntFromObj(interp, elems[i + 1], key[0] == 'd' ? &days : &serial) != TCL_OK) {
                    return TCL_ERROR;
                }
                continue;
            }
            int k = 0;
            while (k < textKeyCount && strcmp(key, textKeys[k]) != 0) {
                k++;
            }
            if (k == textKeyCount) {
                Tcl_SetResult(interp, const_cast<char *>("Unknown parameter"), TCL_STATIC);
                return TCL_ERROR;
            }
            texts[k] = Tcl_GetString(elems[i + 1]);
        }
    }

    if (ec && keySize != 256 && keySize != 384) {
        Tcl_SetResult(interp, const_cast<char *>("Error generating private key: an ec key has 256 or 384 bits"),
                      TCL_STATIC);
        return TCL_ERROR;
    }
    UniquePkey key(ec ? GenerateEcKey(keySize) : GenerateRsaKey(keySize));
    if (!key) {
        ERR_clear_error();
        Tcl_SetResult(interp, const_cast<char *>("Error generating private key"), TCL_STATIC);
        return TCL_ERROR;
    }
    UniqueX509 cert(X509_new());
    if (!cert) {
        Tcl_SetResult(interp, const_cast<char *>("Error generating certificate request"), TCL_STATIC);
        return TCL_ERROR;
    }
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    /*
     * Both ends from one reading of the clock, so a second that ticks between
     * them does not lengthen the validity; days and seconds apart, so no day
     * count that fits an int can wrap.
     */
    time_t now = time(nullptr);
    X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now);
    if (X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, &now) == nullptr) {
        /* Past the year 9999 no certificate time exists: the file would be unreadable. */
        ERR_clear_error();
        Tcl_SetResult(interp, const_cast<char *>("Error generating certificate: validity period out of range"),
                      TCL_STATIC);
        return TCL_ERROR;
    }
    X509_set_pubkey(cert.get(), key.get());

    X509_NAME *name = X509_get_subject_name(cert.get());
    for (int k = 0; k < textKeyCount; k++) {
        /* A value the library refuses (empty, a three-letter country) is left out. */
        X509_NAME_add_entry_by_txt(name, subjectFields[k], MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(texts[k]), -1, -1, 0);
    }
    X509_set_issuer_name(cert.get(), name);
    ERR_clear_error();
    /* Browsers and curl check names only here, never in the subject. */
    if (!altNames.empty()) {
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, altNames.c_str());
        if (ext == nullptr || !X509_add_ext(cert.get(), ext, -1)) {
            X509_EXTENSION_free(ext);
            ERR_clear_error();
            Tcl_SetResult(interp, const_cast<char *>("Error generating certificate: bad san entry"), TCL_STATIC);
            return TCL_ERROR;
        }
        X509_EXTENSION_free(ext);
    }

    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        ERR_clear_error();
        Tcl_SetResult(interp, const_cast<char *>("Error signing certificate"), TCL_STATIC);
        return TCL_ERROR;
    }
    /* Both files are written only once both texts exist, and replace the old ones only once both are written. */
    std::string keyText = PemText([&](BIO *out) {
        return PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    std::string certText = PemText([&](BIO *out) { return PEM_write_bio_X509(out, cert.get()) == 1; });
    if (keyText.empty() || certText.empty()) {
        ERR_clear_error();
        Tcl_SetResult(interp, const_cast<char *>("Error writing the key or certificate"), TCL_STATIC);
        return TCL_ERROR;
    }
    PendingFile keyOut(keyFile, true), certOut(certFile, false);
    if (!keyOut.Write(keyText)) {
        return WriteFailure(interp, "key file", keyFile);
    }
    if (!certOut.Write(certText)) {
        return WriteFailure(interp, "certificate file", certFile);
    }
    if (!keyOut.Commit()) {
        return WriteFailure(interp, "key file", keyFile);
    }
    if (!certOut.Commit()) {
        return WriteFailure(interp, "certificate file", certFile);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

}  // namespace

int CmdMisc(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "subcommand ?args?");
        return TCL_ERROR;
    }
    /* Not created there; this catches an interpreter made safe after the load. */
    if (Tcl_IsSafe(interp)) {
        Tcl_SetResult(interp, const_cast<char *>("sealix::misc is not allowed in a safe interpreter"), TCL_STATIC);
        return TCL_ERROR;
    }
    int index;
    if (Tcl_GetIndexFromObjStruct(interp, objv[1], subcommands, sizeof(char *), "command", 0, &index) !=
        TCL_OK) {
        return TCL_ERROR;
    }
    return CmdReq(interp, objc, objv);
}
