/*
 * init.cpp --
 *
 *	The load entry of the extension and the one-time start-up of the SSL
 *	library.
 */

#include "internal.h"

#include <openssl/crypto.h>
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
};

const CommandEntry commandTable[] = {
    {"sealix::ciphers", CmdCiphers},   {"sealix::handshake", CmdHandshake},
    {"sealix::import", CmdImport},     {"sealix::unimport", CmdUnimport},
    {"sealix::status", CmdStatus},     {"sealix::version", CmdVersion},
    {"sealix::misc", CmdMisc},         {"sealix::connection", CmdConnection},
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
 * OpenSSL frees its global state from an atexit handler, which runs after
 * Tcl_Finalize has torn down the allocator that the memory came from. Doing
 * the clean-up while Tcl still runs its exit handlers lets the process end
 * cleanly; OpenSSL's own handler then finds nothing left to do.
 */
void OnTclExit(ClientData) {
    FreeContextCache();
    OPENSSL_cleanup();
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

int InitSslLibrary(void) {
    if (initDone) {
        return 0;
    }
    Tcl_MutexLock(&initMutex);
    if (initDone) {
        Tcl_MutexUnlock(&initMutex);
        return 0;
    }
    int result = 1;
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
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) == 1) {
        srand(static_cast<unsigned int>(time(nullptr)));
        unsigned char seed[16];
        do {
            FillSeedBytes(seed, sizeof seed, NextRand, RAND_MAX);
            RAND_seed(seed, sizeof seed);
        } while (RAND_status() != 1);
        result = 0;
    }
    initDone = 1;
    Tcl_MutexUnlock(&initMutex);
    return result;
}

}  // namespace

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

    if (InitSslLibrary() != 0) {
        Tcl_AppendResult(interp, "could not initialize SSL library", nullptr);
        return TCL_ERROR;
    }
    WatchThreadExit();
    for (const CommandEntry &entry : commandTable) {
        Tcl_CreateObjCommand(interp, entry.name, entry.proc, nullptr, nullptr);
    }
    return Tcl_PkgProvideEx(interp, SEALIX_PACKAGE_NAME, SEALIX_PACKAGE_VERSION, nullptr);
}

extern "C" int Sealix_SafeInit(Tcl_Interp *interp) { return Sealix_Init(interp); }
