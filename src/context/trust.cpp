/*
 * trust.cpp --
 *
 *	The trusted CAs of a context: trust stores and client CA names,
 *	shared by every context with the same CA options.
 */

#include "context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <tuple>

/* The default certificate file, as X509_STORE_set_default_paths picks it. */
const char *DefaultCertFile() {
    const char *path = getenv(X509_get_default_cert_file_env());
    return path != nullptr ? path : X509_get_default_cert_file();
}

namespace {

/*
 * Trust stores, shared by every context with the same CA options. The
 * system's default verify paths include a certificate file (on Debian a
 * bundle of some 140 CAs) that OpenSSL parses in full into every store it
 * is added to: some 25 ms and over a megabyte for each import. A store,
 * and the client CA names of the CA file, are made once per CA file, CA
 * directory and version of the files read; each context takes a counted
 * reference to the store and a copy of the names, and the store leaves the
 * cache with the last context that uses it.
 */
struct TrustKey {
    std::string file, dir, data; /* data: the digest of -cadata */
    bool system;
    FileVersion fileVersion, defaultVersion;
    bool operator<(const TrustKey &o) const {
        return std::make_tuple(file, dir, data, system, fileVersion.Tie(), defaultVersion.Tie()) <
               std::make_tuple(o.file, o.dir, o.data, o.system, o.fileVersion.Tie(), o.defaultVersion.Tie());
    }
};

/*
 * A trust store and the client CA names of its CA file, owned by the
 * contexts that use it: each holds a share, and the last share to go
 * takes the store out of the cache, so that a store lives as long as a
 * context (open, or idle in the context cache) may need it again.
 */
void FreeNames(STACK_OF(X509_NAME) *names) { sk_X509_NAME_pop_free(names, X509_NAME_free); }
using UniqueStore = std::unique_ptr<X509_STORE, SslDeleter<X509_STORE, X509_STORE_free>>;
using UniqueNames = std::unique_ptr<STACK_OF(X509_NAME), SslDeleter<STACK_OF(X509_NAME), FreeNames>>;

struct Trust {
    TrustKey key;
    UniqueStore store;
    UniqueNames caNames; /* none without a CA file, or if it has none */
    explicit Trust(const TrustKey &k) : key(k), store(X509_STORE_new()) {}
    Trust(const Trust &) = delete;
    Trust &operator=(const Trust &) = delete;
};

Tcl_Mutex trustMutex;
std::map<TrustKey, std::weak_ptr<Trust>> *trustCache = nullptr;

/* Frees a store whose last share went; the cache's lock must not be held. */
void ForgetTrust(Trust *trust) {
    Tcl_MutexLock(&trustMutex);
    if (trustCache != nullptr) {
        auto it = trustCache->find(trust->key);
        /* A new store for the same key may have taken the place meanwhile. */
        if (it != trustCache->end() && it->second.expired()) {
            trustCache->erase(it);
        }
    }
    Tcl_MutexUnlock(&trustMutex);
    delete trust;
}

/* The share of a context in its trust store, held as the context's extra data. */
using TrustShare = std::shared_ptr<Trust>;

void FreeTrustShare(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
    delete static_cast<TrustShare *>(ptr);
}

int TrustShareIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeTrustShare);
    return index;
}

/*
 * Adds the CA certificates of PEM text DATA to STORE and their subjects to
 * NAMES; false when the text holds none or a broken one.
 */
bool AddCaData(X509_STORE *store, STACK_OF(X509_NAME) *names, const char *data) {
    UniqueBio in = TextBio(data);
    int count = 0;
    while (X509 *cert = in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr) {
        UniqueX509 owned(cert);
        if (!X509_STORE_add_cert(store, cert)) {
            return false;
        }
        if (X509_NAME *name = X509_NAME_dup(X509_get_subject_name(cert))) {
            sk_X509_NAME_push(names, name);
        }
        count++;
    }
    /* The loop ends at the end of the text, or at the first thing that is no certificate. */
    unsigned long error = ERR_peek_last_error();
    if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE && count > 0) {
        ERR_clear_error();
        return true;
    }
    if (count == 0 && error == 0) {
        ERR_raise_data(ERR_LIB_PEM, PEM_R_NO_START_LINE, nullptr);
    }
    return count > 0 && error == 0;
}

/*
 * The reason why PATH (a CA file, or a CA directory when DIRECTORY is
 * true) cannot be read, in the system's words, or NULL when it can.
 */
const char *UnreadableReason(const char *path, bool directory) {
    struct stat st;
    if (stat(path, &st) != 0) {
        return Tcl_ErrnoMsg(errno);
    }
    if (directory != S_ISDIR(st.st_mode)) {
        return Tcl_ErrnoMsg(directory ? ENOTDIR : EISDIR);
    }
    if (access(path, directory ? R_OK | X_OK : R_OK) != 0) {
        return Tcl_ErrnoMsg(errno);
    }
    return nullptr;
}

/*
 * Loads the CA file and CA directory into STORE; false with a message
 * naming the one that cannot be used (FILENAME and DIRNAME as the script
 * gave them). An empty directory is no error: CAs may be added to it later.
 */
bool LoadCaLocations(Tcl_Interp *interp, X509_STORE *store, const char *caFile, const char *caDir,
                     const char *fileName, const char *dirName) {
    struct Location {
        const char *path;
        bool directory;
        int (*load)(X509_STORE *, const char *);
        const char *what;
        const char *name;
    };
    for (const Location &loc : {Location{caFile, false, X509_STORE_load_file, "CA file ", fileName},
                                Location{caDir, true, X509_STORE_load_path, "CA directory ", dirName}}) {
        if (loc.path == nullptr) {
            continue;
        }
        /* OpenSSL looks into a directory only when it needs an issuer: see now whether it can. */
        const char *reason = UnreadableReason(loc.path, loc.directory);
        if (reason == nullptr && !loc.load(store, loc.path)) {
            reason = TakeSslReason();
        }
        if (reason != nullptr) {
            ERR_clear_error();
            Tcl_AppendResult(interp, "unable to set ", loc.what, loc.name, ": ", reason, nullptr);
            return false;
        }
    }
    return true;
}

}  // namespace

/*
 * Gives CTX the trust of the CA options: the given file, directory and
 * PEM text, and the system's default store when SYSTEM is true. False
 * with the message in the result for a CA location or CA text that
 * cannot be used; nothing is cached for it.
 */
bool SetTrust(Tcl_Interp *interp, SSL_CTX *ctx, const ContextOptions &o, const char *caFile, const char *caDir,
              bool system) {
    const char *caData = o.caData;
    TrustKey key{caFile != nullptr ? caFile : "", caDir != nullptr ? caDir : "", DigestOf(caData), system,
                 FileVersion(caFile), FileVersion(system ? DefaultCertFile() : nullptr)};
    TrustShare trust;
    /* Held while a store is made, so that two threads do not read the same bundle at once. */
    Tcl_MutexLock(&trustMutex);
    if (trustCache == nullptr) {
        trustCache = new std::map<TrustKey, std::weak_ptr<Trust>>();
    }
    auto it = trustCache->find(key);
    if (it != trustCache->end()) {
        trust = it->second.lock();
    }
    if (!trust) {
        /* Shared only once complete: a share that goes frees through the cache's lock. */
        auto fresh = std::make_unique<Trust>(key);
        if (!fresh->store) {
            Tcl_MutexUnlock(&trustMutex);
            Tcl_AppendResult(interp, "couldn't create SSL context: ", TakeSslReason(), nullptr);
            return false;
        }
        if (!LoadCaLocations(interp, fresh->store.get(), caFile, caDir, o.caFile, o.caDir)) {
            Tcl_MutexUnlock(&trustMutex);
            return false;
        }
        if (system) {
            X509_STORE_set_default_paths(fresh->store.get());
        }
        if (caFile != nullptr) {
            fresh->caNames.reset(SSL_load_client_CA_file(caFile));
        }
        if (caData != nullptr) {
            if (!fresh->caNames) {
                fresh->caNames.reset(sk_X509_NAME_new_null());
            }
            ERR_clear_error();
            if (!AddCaData(fresh->store.get(), fresh->caNames.get(), caData)) {
                Tcl_MutexUnlock(&trustMutex);
                Tcl_AppendResult(interp, "unable to set CA data: ", TakeSslReason(), nullptr);
                return false;
            }
        }
        ERR_clear_error();
        trust = TrustShare(fresh.release(), ForgetTrust);
        (*trustCache)[key] = trust;
    }
    Tcl_MutexUnlock(&trustMutex);

    auto share = std::make_unique<TrustShare>(trust);
    if (!SSL_CTX_set_ex_data(ctx, TrustShareIndex(), share.get())) {
        Tcl_AppendResult(interp, "couldn't create SSL context: ", TakeSslReason(), nullptr);
        return false;
    }
    share.release();
    SSL_CTX_set1_cert_store(ctx, trust->store.get());
    if (trust->caNames && sk_X509_NAME_num(trust->caNames.get()) > 0) {
        /* The context takes the copy. */
        if (STACK_OF(X509_NAME) *names = SSL_dup_CA_list(trust->caNames.get())) {
            SSL_CTX_set_client_CA_list(ctx, names);
        }
    }
    return true;
}

/* Stores still shared by contexts go with their last context. */
void FreeTrustCache() {
    Tcl_MutexLock(&trustMutex);
    delete trustCache;
    trustCache = nullptr;
    Tcl_MutexUnlock(&trustMutex);
}
