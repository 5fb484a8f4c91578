/*
 * ocsp.cpp --
 *
 *	OCSP stapling: a server staples the response for its certificate
 *	(given, or asked of a script before the handshake), a client asks for
 *	one and checks it inside OpenSSL's status callback, in C.
 */

#include "../callbacks/callbacks.h"
#include "../context/context.h"
#include "x509.h"

#include <openssl/evp.h>
#include <openssl/ocsp.h>

#include <cstring>
#include <ctime>
#include <map>
#include <string>

namespace {

/* What the context does with OCSP: the client's mode and the server's fixed response. */
struct OcspSettings {
    int mode = 0; /* 0 none, 1 request, 2 require */
    std::string response;
};

void FreeSettings(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) { delete static_cast<OcspSettings *>(ptr); }

int SettingsIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeSettings);
    return index;
}

OcspSettings *SettingsOf(const SSL_CTX *ctx) {
    return ctx != nullptr ? static_cast<OcspSettings *>(SSL_CTX_get_ex_data(ctx, SettingsIndex())) : nullptr;
}

/* What one connection has of OCSP: the response it staples (server), the status it saw (client). */
struct OcspRecord {
    std::string staple;
    const char *status = "none";
    std::string thisUpdate, nextUpdate;
};

void FreeRecord(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) { delete static_cast<OcspRecord *>(ptr); }

int RecordIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeRecord);
    return index;
}

OcspRecord *RecordOf(SSL *ssl, bool create) {
    auto *record = static_cast<OcspRecord *>(SSL_get_ex_data(ssl, RecordIndex()));
    if (record == nullptr && create) {
        record = new OcspRecord();
        if (!SSL_set_ex_data(ssl, RecordIndex(), record)) {
            delete record;
            return nullptr;
        }
    }
    return record;
}

using UniqueResponse = std::unique_ptr<OCSP_RESPONSE, SslDeleter<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using UniqueBasic = std::unique_ptr<OCSP_BASICRESP, SslDeleter<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using UniqueCertId = std::unique_ptr<OCSP_CERTID, SslDeleter<OCSP_CERTID, OCSP_CERTID_free>>;

UniqueResponse ParseResponse(const std::string &der) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    return UniqueResponse(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
}

std::string TimeText(const ASN1_GENERALIZEDTIME *time) {
    if (time == nullptr) {
        return "";
    }
    char text[25];
    FormatCertTime(time, text);
    return text;
}

/*
 * The earliest nextUpdate of a response's single responses, in seconds
 * since the epoch; 0 when it has none (or is no successful response).
 */
time_t NextUpdate(const std::string &der) {
    UniqueResponse response = ParseResponse(der);
    UniqueBasic basic(response ? OCSP_response_get1_basic(response.get()) : nullptr);
    time_t earliest = 0;
    for (int i = 0; basic && i < OCSP_resp_count(basic.get()); i++) {
        ASN1_GENERALIZEDTIME *next = nullptr;
        OCSP_single_get0_status(OCSP_resp_get0(basic.get(), i), nullptr, nullptr, nullptr, &next);
        struct tm tm;
        if (next != nullptr && ASN1_TIME_to_tm(next, &tm)) {
            time_t t = timegm(&tm);
            earliest = earliest == 0 || t < earliest ? t : earliest;
        }
    }
    ERR_clear_error();
    return earliest;
}

/* Finds CERT's issuer among the certificates of CHAIN (its signature checked), or NULL. */
X509 *IssuerIn(STACK_OF(X509) *chain, X509 *cert) {
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); i++) {
        X509 *candidate = sk_X509_value(chain, i);
        if (candidate != cert && X509_check_issued(candidate, cert) == X509_V_OK) {
            return candidate;
        }
    }
    return nullptr;
}

/* A client's verdict on the staple (or its absence): 1 to go on, 0 to fail, with the reason noted. */
int CheckStaple(SSL *ssl, const OcspSettings &settings) {
    OcspRecord *record = RecordOf(ssl, true);
    if (record == nullptr) {
        return -1;
    }
    const unsigned char *data = nullptr;
    long length = SSL_get_tlsext_status_ocsp_resp(ssl, &data);
    auto refuse = [ssl](const char *why) {
        NoteRefusal(ssl, why);
        ERR_clear_error();
        return 0;
    };
    if (data == nullptr || length <= 0) {
        /*
         * A resumed handshake sends no certificate and so no staple (TLS 1.3
         * asks for one all the same): its session passed this check when it
         * was made, in a context with the same mode.
         */
        return settings.mode == 2 && !SSL_session_reused(ssl) ? refuse("no OCSP response stapled") : 1;
    }
    const unsigned char *p = data;
    UniqueResponse response(d2i_OCSP_RESPONSE(nullptr, &p, length));
    if (!response || OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        return refuse("OCSP response is not a successful response");
    }
    UniqueBasic basic(OCSP_response_get1_basic(response.get()));
    X509 *leaf = SSL_get0_peer_certificate(ssl);
    /* The verified chain where there is one; the peer's own list when verification was not asked for. */
    STACK_OF(X509) *chain = SSL_get0_verified_chain(ssl);
    X509 *issuer = IssuerIn(chain, leaf);
    if (issuer == nullptr) {
        chain = SSL_get_peer_cert_chain(ssl);
        issuer = IssuerIn(chain, leaf);
    }
    if (!basic || leaf == nullptr || issuer == nullptr) {
        return refuse("OCSP response can not be checked: no issuer");
    }
    /* Signed by the issuer, or by a responder the issuer delegated to, as the trust store tells. */
    if (OCSP_basic_verify(basic.get(), chain, SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl)), 0) <= 0) {
        return refuse("OCSP response does not verify");
    }
    UniqueCertId id(OCSP_cert_to_id(nullptr, leaf, issuer));
    int status = -1, reason = 0;
    ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
    if (!id || !OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked, &thisUpdate, &nextUpdate)) {
        return refuse("OCSP response has no status for the certificate");
    }
    record->thisUpdate = TimeText(thisUpdate);
    record->nextUpdate = TimeText(nextUpdate);
    /* Five minutes of leeway for clocks; no nonce: a staple is made before the client asks. */
    if (!OCSP_check_validity(thisUpdate, nextUpdate, 300, -1)) {
        return refuse("OCSP response is not current");
    }
    switch (status) {
    case V_OCSP_CERTSTATUS_GOOD:
        record->status = "good";
        return 1;
    case V_OCSP_CERTSTATUS_REVOKED:
        record->status = "revoked";
        return refuse("certificate revoked");
    default:
        record->status = "unknown";
        return settings.mode == 2 ? refuse("OCSP status of the certificate is unknown") : 1;
    }
}

/* OpenSSL's status callback: a server staples, a client checks. */
int OnStatus(SSL *ssl, void *) {
    if (SSL_is_server(ssl)) {
        OcspRecord *record = RecordOf(ssl, false);
        const OcspSettings *settings = SettingsOf(SSL_get_SSL_CTX(ssl));
        const std::string *staple = record != nullptr && !record->staple.empty() ? &record->staple
                                    : settings != nullptr && !settings->response.empty() ? &settings->response
                                                                                         : nullptr;
        if (staple == nullptr) {
            return SSL_TLSEXT_ERR_NOACK;
        }
        /* OpenSSL frees what it is given. */
        auto *copy = static_cast<unsigned char *>(OPENSSL_memdup(staple->data(), staple->size()));
        if (copy == nullptr || !SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(staple->size()))) {
            OPENSSL_free(copy);
            return SSL_TLSEXT_ERR_NOACK;
        }
        return SSL_TLSEXT_ERR_OK;
    }
    const OcspSettings *settings = SettingsOf(SSL_get_SSL_CTX(ssl));
    return settings != nullptr && settings->mode > 0 ? CheckStaple(ssl, *settings) : 1;
}

/* Responses of -ocspcommand scripts, by prefix, kept in their interpreter until their nextUpdate. */
struct StapleEntry {
    std::string der;
    time_t nextUpdate;
};
using StapleCache = std::map<std::string, StapleEntry>;
constexpr size_t maxStaples = 32;

void FreeStapleCache(ClientData data, Tcl_Interp *) { delete static_cast<StapleCache *>(data); }

StapleCache *CacheOf(Tcl_Interp *interp) {
    static const char key[] = "sealix::ocspStaples";
    auto *cache = static_cast<StapleCache *>(Tcl_GetAssocData(interp, key, nullptr));
    if (cache == nullptr) {
        cache = new StapleCache();
        Tcl_SetAssocData(interp, key, FreeStapleCache, cache);
    }
    return cache;
}

void KeepAnswer(ChannelState *state, int code, void *data) {
    auto *answer = static_cast<std::string *>(data);
    if (code != TCL_OK) {
        Tcl_AddErrorInfo(state->interp, "\n    (-ocspcommand callback)");
        Tcl_BackgroundException(state->interp, code);
        return;
    }
    Tcl_Size length = 0;
    unsigned char *bytes = SealixGetBytes(nullptr, Tcl_GetObjResult(state->interp), &length);
    if (bytes != nullptr) {
        answer->assign(reinterpret_cast<char *>(bytes), static_cast<size_t>(length));
    }
    Tcl_ResetResult(state->interp);
}

}  // namespace

bool ParseOcspMode(Tcl_Interp *interp, const char *value, int *mode) {
    static const char *const words[] = {"none", "request", "require"};
    return ParseChoice(interp, "-ocsp", value, words, 3, mode);
}

bool ApplyOcsp(Tcl_Interp *interp, SSL_CTX *ctx, const ContextOptions &o) {
    if (!o.ocspResponse.empty()) {
        UniqueResponse response = ParseResponse(o.ocspResponse);
        if (!response) {
            Tcl_AppendResult(interp, "unable to set OCSP response: ", TakeSslReason(), nullptr);
            ERR_clear_error();
            return false;
        }
    }
    auto settings = std::make_unique<OcspSettings>();
    settings->mode = o.ocspMode;
    settings->response = o.ocspResponse;
    if (!SSL_CTX_set_ex_data(ctx, SettingsIndex(), settings.get())) {
        Tcl_AppendResult(interp, "couldn't create SSL context: ", TakeSslReason(), nullptr);
        return false;
    }
    settings.release();
    /* Every context serves -ocspcommand staples, which belong to the channel. */
    SSL_CTX_set_tlsext_status_cb(ctx, OnStatus);
    if (o.ocspMode > 0) {
        SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp);
    }
    return true;
}

void AddOcspKey(std::string *key, const ContextOptions &o) {
    key->append(std::to_string(o.ocspMode) + ":");
    if (!o.ocspResponse.empty()) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(o.ocspResponse.data(), o.ocspResponse.size(), md, &length, EVP_sha256(), nullptr)) {
            key->append(reinterpret_cast<char *>(md), length);
        }
    }
    key->push_back(':');
}

void FetchStaple(ChannelState *state, Tcl_Obj *prefix, const char *channelName) {
    Tcl_Interp *interp = state->interp;
    if (prefix == nullptr || interp == nullptr || state->ssl == nullptr) {
        return;
    }
    StapleCache *cache = CacheOf(interp);
    std::string key = Tcl_GetString(prefix);
    time_t now = time(nullptr);
    auto it = cache->find(key);
    std::string der;
    if (it != cache->end() && now < it->second.nextUpdate) {
        der = it->second.der;
    } else {
        Tcl_Obj *words[] = {Tcl_NewStringObj(channelName, -1)};
        InvokeCallback(state, prefix, words, 1, KeepAnswer, &der);
        time_t next = der.empty() ? 0 : NextUpdate(der);
        if (next > now) {
            if (cache->size() >= maxStaples && cache->find(key) == cache->end()) {
                cache->erase(cache->begin());
            }
            (*cache)[key] = StapleEntry{der, next};
        } else {
            cache->erase(key);
        }
    }
    if (!der.empty()) {
        if (OcspRecord *record = RecordOf(state->ssl.get(), true)) {
            record->staple = der;
        }
    }
}

Tcl_Obj *OcspStatusObj(SSL *ssl) {
    Tcl_Obj *dict = Tcl_NewDictObj();
    const OcspRecord *record = ssl != nullptr ? RecordOf(ssl, false) : nullptr;
    auto put = [dict](const char *key, const std::string &value) {
        Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj(key, -1), Tcl_NewStringObj(value.data(), -1));
    };
    put("status", record != nullptr ? record->status : "none");
    put("thisUpdate", record != nullptr ? record->thisUpdate : "");
    put("nextUpdate", record != nullptr ? record->nextUpdate : "");
    return dict;
}
