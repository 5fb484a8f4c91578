/*
 * cache.cpp --
 *
 *	The shared contexts: two imports with equal options (and unchanged
 *	files) share one SSL context, and with it the server's session cache.
 */

#include "context.h"
#include "../x509/x509.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

/*
 * The shared contexts. An entry lives while channels use it and, idle,
 * for as long as a session it issued may come back; an entry whose files
 * have changed on disk is dropped once its last channel is gone.
 */
struct ContextEntry {
    std::string key;   /* options and file versions */
    std::string names; /* options alone: equal for every version of the files */
    UniqueSslCtx ctx;  /* the cache's own reference */
    int users = 0;
    bool stale = false;
    time_t idleSince = 0;
    unsigned long idleOrder = 0; /* when it went idle, exact where seconds are equal */
};

constexpr time_t idleSeconds = 300;
constexpr size_t maxIdleEntries = 32;

Tcl_Mutex contextMutex;
unsigned long idleCount = 0;
std::map<std::string, std::unique_ptr<ContextEntry>> *contextCache = nullptr;
std::map<SSL_CTX *, ContextEntry *> *contextOwners = nullptr;

/* Drops an entry; the cache's lock is held. */
void DropEntry(ContextEntry *entry) {
    contextOwners->erase(entry->ctx.get());
    /* The entry goes, and its reference with it. */
    contextCache->erase(entry->key);
}

/* A channel's counted reference to ENTRY's context; the cache's lock is held. */
ContextRef TakeUser(ContextEntry *entry) {
    entry->users++;
    SSL_CTX_up_ref(entry->ctx.get());
    return ContextRef(entry->ctx.get());
}

/* Frees idle entries past their time, and the oldest beyond the idle limit; the lock is held. */
void SweepIdle(time_t now) {
    std::vector<ContextEntry *> idle;
    for (auto &item : *contextCache) {
        if (item.second->users == 0) {
            idle.push_back(item.second.get());
        }
    }
    std::sort(idle.begin(), idle.end(),
              [](const ContextEntry *a, const ContextEntry *b) { return a->idleOrder < b->idleOrder; });
    size_t left = idle.size();
    for (ContextEntry *entry : idle) {
        if (entry->stale || now - entry->idleSince >= idleSeconds || left > maxIdleEntries) {
            DropEntry(entry);
            left--;
        }
    }
}

}  // namespace

ContextRef AcquireContext(ChannelState *state, const ContextOptions &o) {
    Tcl_Interp *interp = state->interp;
    NativeName cert(interp, o.certFile), key(interp, o.keyFile != nullptr ? o.keyFile : o.certFile),
        file(interp, o.caFile), dir(interp, o.caDir);
    if ((o.certFile != nullptr && cert.get() == nullptr) || (o.keyFile != nullptr && key.get() == nullptr) ||
        (o.caFile != nullptr && file.get() == nullptr) || (o.caDir != nullptr && dir.get() == nullptr)) {
        return nullptr;
    }
    /* As curl and the browsers do, a debugging aid: SSLKEYLOGFILE when no -keylog is given. */
    const char *keyLogName = o.keyLog;
    bool keyLogFromEnv = false;
    if (keyLogName == nullptr) {
        const char *env = getenv("SSLKEYLOGFILE");
        keyLogName = env != nullptr && env[0] != '\0' ? env : nullptr;
        keyLogFromEnv = keyLogName != nullptr;
    }
    NativeName keyLog(keyLogFromEnv ? nullptr : interp, keyLogName);
    if (keyLogName != nullptr && keyLog.get() == nullptr) {
        if (!keyLogFromEnv) {
            return nullptr;
        }
        ReportKeyLogEnv(keyLogName, "the name cannot be translated");
    }
    ContextOptions built = o;
    built.keyLog = keyLog.get();
    built.keyLogName = keyLogName;
    built.keyLogFromEnv = keyLogFromEnv;
    std::string names, fullKey;
    MakeContextKeys(interp, built, cert.get(), key.get(), file.get(), dir.get(), &names, &fullKey);

    time_t now = time(nullptr);
    Tcl_MutexLock(&contextMutex);
    if (contextCache == nullptr) {
        contextCache = new std::map<std::string, std::unique_ptr<ContextEntry>>();
        contextOwners = new std::map<SSL_CTX *, ContextEntry *>();
    }
    SweepIdle(now);
    auto it = contextCache->find(fullKey);
    if (it != contextCache->end()) {
        ContextRef ref = TakeUser(it->second.get());
        Tcl_MutexUnlock(&contextMutex);
        return ref;
    }
    Tcl_MutexUnlock(&contextMutex);

    /* Built outside the lock: a password script may run, and may import too. */
    UniqueSslCtx fresh = BuildSslContext(state, built, SessionContext(names));
    if (!fresh) {
        return nullptr;
    }
    Tcl_MutexLock(&contextMutex);
    if (contextCache == nullptr) {
        /* Tcl is exiting: the context stays the channel's own. */
        Tcl_MutexUnlock(&contextMutex);
        return ContextRef(fresh.release());
    }
    it = contextCache->find(fullKey);
    if (it != contextCache->end()) {
        /* Someone built the same context meanwhile; theirs is shared, ours goes. */
        fresh.reset();
    } else {
        for (auto &item : *contextCache) {
            if (item.second->names == names) {
                item.second->stale = true;
            }
        }
        auto entry = std::make_unique<ContextEntry>();
        entry->key = fullKey;
        entry->names = names;
        contextOwners->emplace(fresh.get(), entry.get());
        entry->ctx = std::move(fresh);
        it = contextCache->emplace(fullKey, std::move(entry)).first;
    }
    ContextRef ref = TakeUser(it->second.get());
    /* Superseded versions that nobody uses go now. */
    SweepIdle(now);
    Tcl_MutexUnlock(&contextMutex);
    return ref;
}

ContextRef ShareContext(SSL_CTX *ctx) {
    Tcl_MutexLock(&contextMutex);
    if (contextOwners != nullptr) {
        auto it = contextOwners->find(ctx);
        if (it != contextOwners->end()) {
            it->second->users++;
        }
    }
    SSL_CTX_up_ref(ctx);
    Tcl_MutexUnlock(&contextMutex);
    return ContextRef(ctx);
}

void ReleaseContext(SSL_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    Tcl_MutexLock(&contextMutex);
    if (contextOwners != nullptr) {
        auto it = contextOwners->find(ctx);
        if (it != contextOwners->end() && --it->second->users == 0) {
            it->second->idleSince = time(nullptr);
            it->second->idleOrder = ++idleCount;
            SweepIdle(it->second->idleSince);
        }
    }
    Tcl_MutexUnlock(&contextMutex);
    SSL_CTX_free(ctx);
}

void FreeContextCache(void) {
    Tcl_MutexLock(&contextMutex);
    if (contextCache != nullptr) {
        /* The entries' references go with them; channels still open keep their own. */
        delete contextCache;
        delete contextOwners;
        contextCache = nullptr;
        contextOwners = nullptr;
    }
    Tcl_MutexUnlock(&contextMutex);
    FreeKeyCache();
    FreeTrustCache();
}
