/*
 * init.cpp --
 *
 *	The load entry of the extension and the one-time start-up of the SSL
 *	library.
 */

#include "internal.h"
#include "../commands/commands.h"
#include "../context/context.h"

#include <atomic>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <ctime>

namespace {

int initDone = 0;
Tcl_Mutex initMutex;

struct CommandEntry {
    const char *name;
    Tcl_ObjCmdProc *proc;
    bool safe; /* false: withheld from safe interpreters */
};

const CommandEntry commandTable[] = {
    {"sealix::ciphers", CmdCiphers, true},
    {"sealix::handshake", CmdHandshake, true},
    {"sealix::import", CmdImport, true},
    {"sealix::unimport", CmdUnimport, true},
    {"sealix::status", CmdStatus, true},
    {"sealix::version", CmdVersion, true},
    /* It reaches the file system. */
    {"sealix::misc", CmdMisc, false},
    {"sealix::connection", CmdConnection, true},
    {"sealix::export", CmdExport, true},
};

#ifndef SEALIX_SYSTEM_ALLOC
/*
 * OpenSSL 3's allocator hooks carry a file and line and a size_t, which
 * may exceed what Tcl's allocator takes. The attempt variants return NULL
 * instead of panicking, which is what OpenSSL expects of an allocator.
 */
void *OnCryptoAlloc(size_t size, const char *, int) { return SealixAttemptAlloc(size); }

void *OnCryptoRealloc(void *ptr, size_t size, const char *, int) { return SealixAttemptRealloc(ptr, size); }

void OnCryptoFree(void *ptr, const char *, int) {
    if (ptr != nullptr) {
        Tcl_Free(static_cast<char *>(ptr));
    }
}

#endif

/*
 * OpenSSL's global state is freed while Tcl still runs, once Tcl is exiting
 * and no channel record is left: OpenSSL's own atexit handler (disabled at
 * start-up) would run after Tcl_Finalize has torn down the allocator the
 * memory came from, and Tcl closes the channels that are still open only
 * after its exit handlers, so freeing at the exit handler would leave those
 * channels' SSL objects to a library that has already stopped. Records of
 * threads that never end keep OpenSSL alive until the process is gone.
 */
std::atomic<int> liveRecords{0};
std::atomic<bool> tclExiting{false};
std::atomic<bool> libraryStopped{false};

void StopLibraryWhenUnused() {
    if (tclExiting.load() && liveRecords.load() == 0 && !libraryStopped.exchange(true)) {
        FreeContextCache();
        OPENSSL_cleanup();
    }
}

void OnTclExit(ClientData) {
    tclExiting = true;
    StopLibraryWhenUnused();
}

/* OpenSSL's per-thread state (its error queue) goes with the Tcl thread that used it. */
void OnThreadExit(ClientData) { OPENSSL_thread_stop(); }

Tcl_ThreadDataKey threadKey;

void WatchThreadExit() {
    int *registered = static_cast<int *>(Tcl_GetThreadData(&threadKey, sizeof(int)));
    if (!*registered) {
        *registered = 1;
        Tcl_CreateThreadExitHandler(OnThreadExit, nullptr);
    }
}

int NextRand(void) { return rand(); }

/*
 * OpenSSL 3 seeds itself from the operating system; the passes only add
 * to that. A generator that still reports no seed after this many passes
 * has no working seed source, and more of rand() would not give it one.
 */
constexpr int maxSeedPasses = 64;

/* True once OpenSSL's generator reports itself seeded; bounded. */
bool SeedGenerator() {
    srand(static_cast<unsigned int>(time(nullptr)));
    unsigned char seed[16];
    for (int pass = 0; pass < maxSeedPasses; pass++) {
        FillSeedBytes(seed, sizeof seed, NextRand, RAND_MAX);
        RAND_seed(seed, sizeof seed);
        if (RAND_status() == 1) {
            return true;
        }
    }
    return false;
}

bool libraryStarted = false;

/*
 * 0 when the SSL library is ready, 1 with the rest of the message in
 * *REASON (text that follows "could not initialize SSL library"). A
 * failed attempt is made again at the next load: an unseeded generator
 * must never be used, and its seed source may work by then.
 */
int InitSslLibrary(const char **reason) {
    if (initDone) {
        return 0;
    }
    Tcl_MutexLock(&initMutex);
    if (initDone) {
        Tcl_MutexUnlock(&initMutex);
        return 0;
    }
    if (!libraryStarted) {
#ifdef SEALIX_SYSTEM_ALLOC
        /* OpenSSL keeps the system allocator, which the memory tools see. */
        Tcl_CreateExitHandler(OnTclExit, nullptr);
#else
        /* Refused when OpenSSL has already allocated; it then keeps its own. */
        if (CRYPTO_set_mem_functions(OnCryptoAlloc, OnCryptoRealloc, OnCryptoFree)) {
            Tcl_CreateExitHandler(OnTclExit, nullptr);
        }
#endif
        /*
         * OpenSSL 3 locks its shared state itself, so there are no lock or
         * thread-identity callbacks to register before starting it.
         */
        libraryStarted =
            OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                                 OPENSSL_INIT_NO_ATEXIT,
                             nullptr) == 1;
    }
    if (!libraryStarted) {
        *reason = "";
    } else if (!SeedGenerator()) {
        *reason = ": the random number generator could not be seeded";
    } else {
        initDone = 1;
    }
    ERR_clear_error();
    Tcl_MutexUnlock(&initMutex);
    return initDone ? 0 : 1;
}

}  // namespace

void NoteRecordBorn() { liveRecords++; }

void NoteRecordGone() {
    liveRecords--;
    StopLibraryWhenUnused();
}

void FillSeedBytes(unsigned char *buf, int len, int (*next)(void), long long randMax) {
    for (int i = 0; i < len; i++) {
        /* Divide by randMax + 1 so that the top value still maps below 255. */
        long long r = next();
        buf[i] = static_cast<unsigned char>(1 + (255 * r) / (randMax + 1));
    }
}

extern "C" int Sealix_Init(Tcl_Interp *interp) {
    /* Any Tcl from 8.6 on, 9 included. */
    if (Tcl_InitStubs(interp, "8.6-", 0) == nullptr) {
        return TCL_ERROR;
    }

    const char *reason = "";
    if (InitSslLibrary(&reason) != 0) {
        Tcl_AppendResult(interp, "could not initialize SSL library", reason, nullptr);
        return TCL_ERROR;
    }
    WatchThreadExit();
    bool safeInterp = Tcl_IsSafe(interp) != 0;
    for (const CommandEntry &entry : commandTable) {
        if (entry.safe || !safeInterp) {
            Tcl_CreateObjCommand(interp, entry.name, entry.proc, nullptr, nullptr);
        }
    }
    if (PublishImportOptions(interp) != TCL_OK) {
        return TCL_ERROR;
    }
    return Tcl_PkgProvideEx(interp, SEALIX_PACKAGE_NAME, SEALIX_PACKAGE_VERSION, nullptr);
}

extern "C" int Sealix_SafeInit(Tcl_Interp *interp) { return Sealix_Init(interp); }
