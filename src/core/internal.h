/*
 * internal.h --
 *
 *	What every subsystem of the extension needs and none exports: the
 *	per-channel record and the small owners it is made of, the
 *	allocator, the record's interpreter, and what messages may quote.
 *	Each subsystem declares the rest in a header beside its sources.
 */

#ifndef SEALIX_INTERNAL_H
#define SEALIX_INTERNAL_H

#include "sealix.h"
#include "tclcompat.h"

#include <openssl/err.h>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/*
 * The allocator of the extension's own blocks (records, texts, buffers).
 * Normal builds use Tcl's; sanitizer and memcheck builds use the system's,
 * whose blocks the tools can see (Tcl's threaded allocator pools them).
 */
#ifdef SEALIX_SYSTEM_ALLOC
#include <cstdlib>
inline void *SealixAttemptAlloc(size_t size) { return std::malloc(size); }
inline void *SealixAttemptRealloc(void *ptr, size_t size) { return std::realloc(ptr, size); }
inline void SealixFree(void *ptr) { std::free(ptr); }
#else
inline void *SealixAttemptAlloc(size_t size) {
    return size > tclAllocMax ? nullptr : Tcl_AttemptAlloc(static_cast<TclAllocSize>(size));
}
inline void *SealixAttemptRealloc(void *ptr, size_t size) {
    return size > tclAllocMax ? nullptr : Tcl_AttemptRealloc(static_cast<char *>(ptr), static_cast<TclAllocSize>(size));
}
inline void SealixFree(void *ptr) { Tcl_Free(static_cast<char *>(ptr)); }
#endif

/* OpenSSL objects with one owner. */
template <typename T, void (*Free)(T *)> struct SslDeleter {
    void operator()(T *p) const { Free(p); }
};
inline void FreeBio(BIO *b) { BIO_free_all(b); }
using UniqueSslCtx = std::unique_ptr<SSL_CTX, SslDeleter<SSL_CTX, SSL_CTX_free>>;
using UniqueSsl = std::unique_ptr<SSL, SslDeleter<SSL, SSL_free>>;
using UniqueBio = std::unique_ptr<BIO, SslDeleter<BIO, FreeBio>>;
using UniqueX509 = std::unique_ptr<X509, SslDeleter<X509, X509_free>>;
using UniquePkey = std::unique_ptr<EVP_PKEY, SslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using UniqueSession = std::unique_ptr<SSL_SESSION, SslDeleter<SSL_SESSION, SSL_SESSION_free>>;

/* Gives back a reference from AcquireContext or ShareContext. */
void ReleaseContext(SSL_CTX *ctx);

/* A counted reference to a shared context, given back through ReleaseContext. */
struct ContextRelease {
    void operator()(SSL_CTX *ctx) const { ReleaseContext(ctx); }
};
using ContextRef = std::unique_ptr<SSL_CTX, ContextRelease>;

/* Gives VAR the value VALUE for the holder's lifetime and then restores it (holders nest). */
template <typename T> class ValueScope {
public:
    ValueScope(T &var, T value) : var_(var), outer_(var) { var_ = value; }
    ~ValueScope() { var_ = outer_; }
    ValueScope(const ValueScope &) = delete;
    ValueScope &operator=(const ValueScope &) = delete;

private:
    T &var_;
    T outer_;
};

/* Sets FLAG for the holder's lifetime. */
class FlagScope : public ValueScope<bool> {
public:
    explicit FlagScope(bool &flag) : ValueScope(flag, true) {}
};

/* Counts one more in COUNT for the holder's lifetime. */
class CountScope {
public:
    explicit CountScope(int &count) : count_(count) { ++count_; }
    ~CountScope() { --count_; }
    CountScope(const CountScope &) = delete;
    CountScope &operator=(const CountScope &) = delete;

private:
    int &count_;
};

/* A Tcl_Preserve of BLOCK (a record, an interpreter; NULL: none) for the holder's lifetime; it moves. */
class Preserved {
public:
    explicit Preserved(void *block) : block_(block) {
        if (block_ != nullptr) {
            Tcl_Preserve(block_);
        }
    }
    ~Preserved() {
        if (block_ != nullptr) {
            Tcl_Release(block_);
        }
    }
    Preserved(Preserved &&other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    Preserved &operator=(Preserved &&other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    Preserved(const Preserved &) = delete;
    Preserved &operator=(const Preserved &) = delete;

    void *get() const { return block_; }

private:
    void *block_;
};

/*
 * The result and options of the command running in an interpreter, kept
 * while scripts run on its behalf and put back when the holder goes (or
 * at Restore); an interpreter deleted meanwhile gets nothing put back.
 */
class KeptResult {
public:
    KeptResult(Tcl_Interp *interp, int code)
        : held_(interp), interp_(interp), saved_(interp != nullptr ? Tcl_SaveInterpState(interp, code) : nullptr) {}
    ~KeptResult() { (void)Restore(TCL_OK); }
    KeptResult(const KeptResult &) = delete;
    KeptResult &operator=(const KeptResult &) = delete;

    /* Puts the kept state back; the kept code, or CODE when nothing was put back. */
    int Restore(int code) {
        Tcl_InterpState saved = std::exchange(saved_, nullptr);
        if (saved == nullptr) {
            return code;
        }
        if (Tcl_InterpDeleted(interp_)) {
            Tcl_DiscardInterpState(saved);
            return code;
        }
        return Tcl_RestoreInterpState(interp_, saved);
    }

private:
    Preserved held_;
    Tcl_Interp *interp_;
    Tcl_InterpState saved_;
};

/* One reference to a Tcl object, dropped when the holder lets go or goes. */
class ObjRef {
public:
    ObjRef() = default;
    ~ObjRef() { reset(); }
    ObjRef(const ObjRef &) = delete;
    ObjRef &operator=(const ObjRef &) = delete;
    ObjRef(ObjRef &&other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    ObjRef &operator=(ObjRef &&other) noexcept {
        swap(other);
        return *this;
    }

    Tcl_Obj *get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    bool operator==(std::nullptr_t) const { return obj_ == nullptr; }
    bool operator!=(std::nullptr_t) const { return obj_ != nullptr; }
    /* Holds OBJ (a reference of its own) instead of what was held; NULL holds nothing. */
    void reset(Tcl_Obj *obj = nullptr) {
        if (obj != nullptr) {
            Tcl_IncrRefCount(obj);
        }
        Tcl_Obj *old = obj_;
        obj_ = obj;
        if (old != nullptr) {
            Tcl_DecrRefCount(old);
        }
    }
    /* Takes over OBJ, whose reference the caller held (NULL holds nothing). */
    void adopt(Tcl_Obj *obj) {
        reset();
        obj_ = obj;
    }
    void swap(ObjRef &other) { std::swap(obj_, other.obj_); }

private:
    Tcl_Obj *obj_ = nullptr;
};

/* A timer that the record has set, in the thread that set it; cancelled with the holder. */
class TimerSlot {
public:
    TimerSlot() = default;
    ~TimerSlot() { Cancel(); }
    TimerSlot(const TimerSlot &) = delete;
    TimerSlot &operator=(const TimerSlot &) = delete;

    void Arm(int ms, Tcl_TimerProc *proc, ClientData data) {
        Cancel();
        token_ = Tcl_CreateTimerHandler(ms, proc, data);
    }
    void Cancel() {
        if (token_ != nullptr) {
            Tcl_DeleteTimerHandler(token_);
            token_ = nullptr;
        }
    }
    /* Called first by the timer's procedure: Tcl has dropped the timer. */
    void Fired() { token_ = nullptr; }
    bool Armed() const { return token_ != nullptr; }

private:
    Tcl_TimerToken token_ = nullptr;
};

/*
 * Ciphertext collected for the channel beneath, in the extension's
 * allocator. An idle connection keeps no buffer: it goes once emptied.
 */
class CipherBuffer {
public:
    /* Writes of at least this many bytes are taken as part of a bulk transfer. */
    static constexpr int bulkBytes = 16384;

    CipherBuffer() = default;
    ~CipherBuffer() { Clear(); }
    CipherBuffer(const CipherBuffer &) = delete;
    CipherBuffer &operator=(const CipherBuffer &) = delete;

    const char *data() const { return data_; }
    int size() const { return length_; }
    bool empty() const { return length_ == 0; }
    /* Appends LEN bytes; false, with nothing changed, when memory runs out. */
    bool Append(const char *buf, int len);
    /* Drops the first N bytes; all of them: the block goes, unless they were a bulk write's. */
    void Consume(int n);
    void Clear();

private:
    char *data_ = nullptr;
    int length_ = 0;
    int capacity_ = 0;
};

/*
 * Ciphertext read from the channel beneath that OpenSSL has not taken
 * yet, in the extension's allocator. Its block goes once OpenSSL has
 * taken everything, unless the last read filled it (a bulk transfer
 * reads again at once).
 */
class CipherInbox {
public:
    /* The most one read from the channel beneath asks for. */
    static constexpr int fillBytes = 64 * 1024;

    CipherInbox() = default;
    ~CipherInbox() { Clear(); }
    CipherInbox(const CipherInbox &) = delete;
    CipherInbox &operator=(const CipherInbox &) = delete;

    int size() const { return end_ - start_; }
    bool empty() const { return end_ == start_; }
    /* Room for fillBytes more at the end, or NULL when memory runs out. */
    char *Space();
    /* N bytes were written into the room Space gave. */
    void Added(int n);
    /* Copies up to LEN bytes out and drops them; returns how many. */
    int Take(char *buf, int len);
    /* A read found nothing more: an empty inbox lets its block go, the transfer has paused. */
    void NothingCame();
    void Clear();
    /* The last read filled all the room it had: more is coming at once. */
    bool bulk() const { return bulk_; }

private:
    char *data_ = nullptr;
    int start_ = 0;
    int end_ = 0;
    int capacity_ = 0;
    bool bulk_ = false;
};

/* How the channel beneath has ended its input, as the read that found it recorded. */
enum class InputEnd {
    None,   /* more may come */
    Eof,    /* end of file */
    Failed, /* the read failed; inputErrno says why */
};

/* How far the check of the peer's chain by the -command script has come. */
enum class VerifyPhase {
    Idle,      /* no check under way */
    Recording, /* OpenSSL is checking the chain; each step is recorded */
    Asked,     /* the steps wait for the script's verdicts */
    Answered,  /* the verdicts are in; OpenSSL's repeated check gets them */
};

struct QueuedCallback {
    enum Kind { Info, Error, Verify } kind;
    ObjRef words; /* the words after the prefix */
    int step;     /* Verify: the index into SealixCallbacks::steps */
};

/* What the verify script said about one check; "no opinion" leaves OpenSSL's verdict standing. */
enum class VerifyAnswer {
    Unasked,   /* the script has not answered (or was never asked): OpenSSL's verdict */
    NoOpinion, /* an empty result: OpenSSL's verdict */
    Accept,
    Refuse,
};

/*
 * One certificate check of the peer's chain. A check that OpenSSL repeats
 * gets the answer given for the same depth, error and verdict of its own,
 * never one given for another check.
 */
struct VerifyStep {
    int depth;
    int error;
    int ok;
    VerifyAnswer answer = VerifyAnswer::Unasked;
};

/* A list, not a deque: an empty one holds no block (a deque holds 568 bytes), and an open connection queues nothing. */
using CallbackQueue = std::list<QueuedCallback>;

/* The channel's callbacks waiting to run, and the verdicts of its chain check. */
struct SealixCallbacks {
    CallbackQueue queue;
    ObjRef command; /* the -command prefix, kept past the channel's close */
    std::vector<VerifyStep> steps;
    VerifyPhase phase = VerifyPhase::Idle;
    bool listed = false;       /* in the thread's list of records to deliver */
    bool flushDeferred = false; /* Tcl's flush of a blocking channel is asked for after the command */
    ~SealixCallbacks();
};

class ScriptWindow;

/* How far a channel has come in its life. */
enum class Phase {
    Handshaking, /* OpenSSL is in the handshake */
    /*
     * OpenSSL has finished the handshake and a verify script is to judge
     * the peer's chain: what was negotiated is known, the connection is
     * not open.
     */
    Judging,
    Open, /* the handshake settled: data flows */
    Failed,      /* the handshake failed for good: reads and writes report it */
    /*
     * The connection failed after its handshake (a record that does not
     * decrypt, a fatal alert, a truncated record): reads and writes fail
     * with that reason, and no handshake is driven again (OpenSSL counts
     * itself as in one after a fatal error).
     */
    Broken,
    /*
     * The layer's channel has been closed (perhaps by a callback while one
     * of the layer's procedures waited for it): the channel handles and the
     * SSL objects are gone, the record stays until its last hold ends.
     */
    Closed,
};

/*
 * Why the layer is being taken off, known before its close procedure runs
 * (the flush before it may still drive the handshake).
 */
enum class Teardown {
    None,
    Closing,     /* Tcl closes the channel: the layer goes in its own thread, not to another */
    Unimporting, /* sealix::unimport: the socket stays open */
    /* Tcl's chan pop: the socket stays open; output queued above the layer goes through it first. */
    Popping,
    /* A pop whose queued output could not go: the layer's writes fail, so that Tcl drops it. */
    Discarding,
};

/* How far a server's choice of certificate by name has come. */
enum class SniPhase { None, Asking, Done, Failed };

/*
 * The per-channel record: built in one place (NewChannelState), released
 * in one place (FreeChannelState, once the last hold has ended), with
 * Sealix_Clean letting go of the SSL side early when the channel closes.
 * Every member owns what it refers to, except the interpreter, the
 * channel and the links of the interpreter's list.
 */
/*
 * Tcl's allocator serves blocks of powers of two, less 16 bytes of its own:
 * at 496 bytes or less the record takes a 512-byte block instead of a
 * 1024-byte one, for every connection. Members of the same size sit
 * together so that none pads the next.
 */
struct ChannelState {
    ChannelState(Tcl_Interp *interp, int verifyMode);
    ~ChannelState();
    ChannelState(const ChannelState &) = delete;
    ChannelState &operator=(const ChannelState &) = delete;

    Tcl_Channel channel = nullptr;
    Phase phase = Phase::Handshaking;
    Teardown teardown = Teardown::None;
    /*
     * A read that returned data met a protocol error: the next read or
     * write reports this reason.
     */
    std::optional<std::string> pendingReadError;
    /* The last call of the input procedure returned data (see FailRead). */
    bool readGaveData = false;
    bool server = false;
    bool nonblocking = false;
    /*
     * The peer's close_notify alert has arrived. OpenSSL reports an end of
     * file without it the same way (the layer lets peers end so), so this is
     * how the two are told apart.
     */
    bool closeNotify = false;
    /* The channel carries a failure message for the command that failed. */
    bool channelFailure = false;
    /* A read from the channel beneath is under way into the inbox's block: it must not go meanwhile. */
    bool pulling = false;
    /* An SSL call of this record is on the stack (see CallSsl): no Tcl channel may be touched. */
    bool insideSsl = false;
    TimerSlot pollTimer;
    int interestMask = 0;
    int verifyMode = 0;
    Tcl_Interp *interp = nullptr;
    ObjRef commandScript;
    ObjRef passwordScript;
    ContextRef sslContext;
    UniqueSsl ssl;
    std::string lastError;
    /*
     * The innermost operation of the layer at work on this record (a
     * stack through ScriptWindow::outer): where the channel's scripts may
     * run, and what its running scripts may ask of it.
     */
    ScriptWindow *window = nullptr;
    /*
     * Length of a write that OpenSSL asked to retry: it must be offered
     * the same length again.
     */
    int pendingWrite = 0;
    /* How far a server's choice of certificate by name has come (see sniScript). */
    SniPhase sniPhase = SniPhase::None;
    /*
     * Ciphertext that SSL calls have produced and the channel beneath has
     * not taken yet: written in one piece once the call has returned, so
     * that the records of one call leave together.
     */
    CipherBuffer output;
    /*
     * Ciphertext from the channel beneath for OpenSSL, and how that
     * channel's input ended. OpenSSL reads only from here; the driver
     * fills it, outside every OpenSSL call.
     */
    CipherInbox input;
    InputEnd inputEnd = InputEnd::None;
    int inputErrno = 0;
    /* Reads from and writes to the channel beneath now under way (see InTransfer). */
    int transfers = 0;
    /* The errno of a failed write of collected records; later writes fail with it. */
    int outputError = 0;
    /* Monotonic milliseconds by which the handshake must be done (0: no limit), and its timer. */
    Tcl_WideInt deadline = 0;
    TimerSlot timeoutTimer;
    /* A client's peer ("name:port"), under which its sessions are kept and offered; none: no key. */
    ObjRef peerKey;
    /*
     * A server's -sni prefix, its own import options (to merge an answer
     * over), the name the client asked for (on this connection, resumed or
     * not), the merged options in use, and the context chosen for that
     * name (how far the choice has come: sniPhase).
     */
    ObjRef sniScript;
    ObjRef sniArgs;
    std::optional<std::string> sniName; /* also reported as the connection's server name */
    ObjRef sniMerged;
    ContextRef sniContext;
    /*
     * A server's sessions issued before the verdict on its client's chain
     * was in: unresumable until the verdict admits them.
     */
    std::vector<UniqueSession> heldSessions;
    /* A server's session id context: the verification its sessions stand for. */
    std::string sessionIdContext;
    /*
     * The thread that owns the channel (it follows thread::transfer), and
     * the record's links in the list of records of its interpreter, which
     * tells them when that interpreter goes.
     */
    Tcl_ThreadId thread = nullptr;
    ChannelState *interpNext = nullptr;
    ChannelState **interpLink = nullptr; /* the pointer that points at this record */
    /* Set when that interpreter went: the channel is closed after it if no interpreter holds it. */
    TimerSlot orphanTimer;
    /*
     * What OpenSSL and the layer's procedures reported during their calls
     * (progress, errors, certificates to judge), kept for the -command
     * prefix until no OpenSSL call and no procedure of the layer is on the
     * stack; and the timer that resumes a handshake once a script answered.
     */
    SealixCallbacks callbacks;
    TimerSlot resumeTimer;
    /*
     * A server's finite-field group of a TLS 1.2 key exchange, taken while
     * its ephemeral key exists (OpenSSL drops it within the handshake);
     * empty: none. Every group OpenSSL names ("ffdhe8192", "dh_2048_256")
     * fits.
     */
    char dheGroup[16] = {};
};

/* Counts channel records, so that OpenSSL stops only after the last one is gone at exit. */
void NoteRecordBorn();
void NoteRecordGone();

/*
 * Fills buf with seed bytes in 1..255 from the values of next(), whose range
 * is 0..randMax. Kept apart from the start-up so that the scaling can be
 * checked at the limits of any rand() range.
 */
void FillSeedBytes(unsigned char *buf, int len, int (*next)(void), long long randMax);

/* A new record in the extension's allocator; FreeChannelState releases it. */
ChannelState *NewChannelState(Tcl_Interp *interp, int verifyMode);

/*
 * Destroys and frees a record: the free procedure that Tcl_EventuallyFree
 * runs once the last hold has ended. Not exported: a record belongs to its
 * channel.
 */
void FreeChannelState(void *block);

/* Releases a record that no channel has taken over yet. */
struct RecordFree {
    void operator()(ChannelState *state) const { FreeChannelState(state); }
};

/*
 * Makes INTERP the record's interpreter, in the calling thread; the
 * record forgets it by itself when the interpreter is deleted.
 */
void AttachToInterp(ChannelState *state, Tcl_Interp *interp);

/*
 * The record stops using its interpreter for good, and drops the scripts
 * that belong to it (-command, -password, -sni). Called in the
 * interpreter's thread.
 */
void ForgetInterp(ChannelState *state);

/*
 * The interpreter in which the record's callbacks and background errors
 * may run now, or NULL: never a deleted one, never one of another thread.
 */
Tcl_Interp *CallbackInterp(ChannelState *state);

/* Whether TEXT holds PEM text: a key, perhaps, where no message may quote it. */
bool PemText(const char *text);
/*
 * WORD in double quotes for a message, or only its size when it may be a
 * secret out of place: longer than any name, or with blanks or PEM marks.
 */
std::string QuotedWord(const char *word);
/*
 * Sets INDEX to the place of VALUE among the COUNT WORDS of OPTION; false
 * with "bad OPTION VALUE: must be a, b or c" (VALUE quoted as QuotedWord
 * does) when it is none of them.
 */
bool ParseChoice(Tcl_Interp *interp, const char *option, const char *value, const char *const *words, int count,
                 int *index);
/*
 * Gives the error in the interpreter an error stack of its own, naming
 * WHERE alone. Tcl fills the stack with the words of a failing command
 * and keeps it until the next error passes a command, so an error that C
 * code sets and reports in the background would otherwise carry the words
 * of some earlier, unrelated failure. With KEEPERRORINFO the errorInfo
 * made so far stays; else Tcl makes it anew, quoting the failing command
 * as the script wrote it (not its values).
 */
void FreshErrorStack(Tcl_Interp *interp, const char *where, bool keepErrorInfo);
/* Ends a failing COMMAND whose words may hold a key or a password; returns TCL_ERROR. */
int FailHidingWords(Tcl_Interp *interp, const char *command);

/* Identifies an interpreter for as long as the process lives (0 for none); never reused. */
unsigned long long InterpSerial(Tcl_Interp *interp);

/* The reason text of the oldest queued OpenSSL error, or NULL. */
const char *TakeSslReason(void);

/* The reason text of an OpenSSL error code, or NULL. */
const char *SslReasonText(unsigned long error);

/* True once the layer's channel is gone; no channel may be touched then. */
inline bool IsClosed(const ChannelState *state) { return state->phase == Phase::Closed; }

#endif /* SEALIX_INTERNAL_H */
