/*
 * internal.h --
 *
 *	Declarations shared between the subsystems of the extension but not
 *	exported from the shared library.
 */

#ifndef SEALIX_INTERNAL_H
#define SEALIX_INTERNAL_H

#include "sealix.h"
#include "tclcompat.h"

#include <openssl/err.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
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

/* A Tcl_Preserve of BLOCK (a record, an interpreter) for the holder's lifetime. */
class Preserved {
public:
    explicit Preserved(void *block) : block_(block) { Tcl_Preserve(block_); }
    ~Preserved() { Tcl_Release(block_); }
    Preserved(const Preserved &) = delete;
    Preserved &operator=(const Preserved &) = delete;

private:
    void *block_;
};

/* One reference to a Tcl object, dropped when the holder lets go or goes. */
class ObjRef {
public:
    ObjRef() = default;
    ~ObjRef() { reset(); }
    ObjRef(const ObjRef &) = delete;
    ObjRef &operator=(const ObjRef &) = delete;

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
    /* A read found nothing more: the transfer has paused, and an empty inbox lets its block go. */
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
    Tcl_Obj *words; /* the words after the prefix, one reference held */
    int step;       /* Verify: the index into SealixCallbacks::steps */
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

/* The channel's callbacks waiting to run, and the verdicts of its chain check. */
struct SealixCallbacks {
    std::deque<QueuedCallback> queue;
    ObjRef command; /* the -command prefix, kept past the channel's close */
    std::vector<VerifyStep> steps;
    VerifyPhase phase = VerifyPhase::Idle;
    int depth = 0;        /* callback scripts of this channel now running */
    int answering = 0;    /* of them, verify or -sni scripts: the handshake waits for their answer */
    int allowScripts = 0; /* a caller outside the driver may run scripts at a suspension */
    int inputCalls = 0;   /* input procedures of this channel on the stack */
    bool nestedRead = false; /* a callback read the channel while a read drove its handshake */
    bool listed = false;  /* in the thread's list of records to deliver */
    ~SealixCallbacks();
};

/* How far a channel has come in its life. */
enum class Phase {
    Handshaking, /* no read or write has got past the handshake yet */
    Open,        /* a read or write found the handshake done */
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
 * in one place (Sealix_Free, once the last hold has ended), with
 * Sealix_Clean letting go of the SSL side early when the channel closes.
 * Every member owns what it refers to, except the interpreter, the
 * channel and the links of the interpreter's list.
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
    /* The output procedure is at work, with Tcl's flush of the channel above it. */
    bool inOutput = false;
    /* The channel carries a failure message for the command that failed. */
    bool channelFailure = false;
    TimerSlot pollTimer;
    int interestMask = 0;
    Tcl_Interp *interp = nullptr;
    ObjRef commandScript;
    ObjRef passwordScript;
    int verifyMode = 0;
    /* Declared in this order so that the filter BIO, which refers to the SSL object, goes first. */
    ContextRef sslContext;
    UniqueSsl ssl;
    UniqueBio sslBio;
    std::string lastError;
    /*
     * Layer procedures currently on the C stack for this record: callbacks
     * recorded meanwhile are delivered once the last of them has returned.
     */
    int activeCalls = 0;
    /*
     * Procedures of the channel type (input, output, watch, handler,
     * close, thread action) on the C stack, and how many of them there
     * were at the one place where scripts may run beneath them: a
     * blocking read or write asking for the verdicts it waits for.
     */
    int driverCalls = 0;
    int verdictPlaceCalls = 0;
    /*
     * Length of a write that OpenSSL asked to retry: it must be offered
     * the same length again.
     */
    int pendingWrite = 0;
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
    /* A read from the channel beneath is under way into the inbox's block: it must not go meanwhile. */
    bool pulling = false;
    /* Reads from and writes to the channel beneath now under way (see InTransfer). */
    int transfers = 0;
    /* An SSL call of this record is on the stack (see CallSsl): no Tcl channel may be touched. */
    bool insideSsl = false;
    /* The errno of a failed write of collected records; later writes fail with it. */
    int outputError = 0;
    /* A handshake step started by an event runs: nothing may wait then. */
    bool noWait = false;
    /* Monotonic milliseconds by which the handshake must be done (0: no limit), and its timer. */
    Tcl_WideInt deadline = 0;
    TimerSlot timeoutTimer;
    /* A client's peer ("name:port"), under which its sessions are kept and offered; none: no key. */
    ObjRef peerKey;
    /*
     * A server's -sni prefix, its own import options (to merge an answer
     * over), the name the client asked for (on this connection, resumed or
     * not), the merged options in use, the
     * context chosen for that name, and how far the choice has come.
     */
    ObjRef sniScript;
    ObjRef sniArgs;
    std::optional<std::string> sniName; /* also reported as the connection's server name */
    ObjRef sniMerged;
    ContextRef sniContext;
    SniPhase sniPhase = SniPhase::None;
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
     * its ephemeral key exists (OpenSSL drops it within the handshake).
     */
    std::string dheGroup;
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

/* A new record in the extension's allocator; Sealix_Free releases it. */
ChannelState *NewChannelState(Tcl_Interp *interp, int verifyMode);

/* Releases a record that no channel has taken over yet. */
struct RecordFree {
    void operator()(ChannelState *state) const { Sealix_Free(state); }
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

/* Tcl command procedures. */
Tcl_ObjCmdProc CmdCiphers;
Tcl_ObjCmdProc CmdConnection;
Tcl_ObjCmdProc CmdExport;
Tcl_ObjCmdProc CmdHandshake;
Tcl_ObjCmdProc CmdImport;
Tcl_ObjCmdProc CmdUnimport;
Tcl_ObjCmdProc CmdStatus;
Tcl_ObjCmdProc CmdVersion;
Tcl_ObjCmdProc CmdMisc;

/*
 * The channel bindings of a finished handshake as a dict (tls-exporter,
 * tls-server-end-point, tls-unique), each key only where it identifies
 * this connection; empty before.
 */
Tcl_Obj *ChannelBindings(ChannelState *state);

/* Sets ::sealix::importOptions (option -> kind of value), the list the script layer checks against. */
int PublishImportOptions(Tcl_Interp *interp);

/* One protocol version that an import can switch on or off. */
struct ProtocolInfo {
    int bit;
    int version;        /* 0: OpenSSL 3 does not offer it */
    const char *option; /* the import option, "-tls1.2" */
    const char *word;   /* the word of sealix::ciphers, "tls1.2" */
    const char *name;   /* for messages, "TLS 1.2" */
};

/* Every protocol, oldest first: the one table that options, ciphers and contexts read. */
constexpr int protocolCount = 6;
extern const ProtocolInfo protocolTable[protocolCount];

/*
 * The import options that live in the SSL context. Two imports with equal
 * options (and unchanged files) share one context, and with it the
 * server's session cache. Texts are NULL when not given.
 */
struct ContextOptions {
    int protocols = 0;
    const char *keyFile = nullptr;
    const char *certFile = nullptr;
    const char *caDir = nullptr;
    const char *caFile = nullptr;
    const char *cipherList = nullptr;
    const char *cipherSuites = nullptr; /* TLS 1.3; "" enables none */
    const char *groups = nullptr;
    const char *keyLog = nullptr;     /* native name */
    const char *keyLogName = nullptr; /* as the script or the environment gave it */
    bool keyLogFromEnv = false;       /* SSLKEYLOGFILE: refused without failing the import */
    std::string alpn; /* wire form; empty: no ALPN */
    const char *certData = nullptr; /* PEM text in place of the files */
    const char *keyData = nullptr;
    const char *caData = nullptr;
    int systemCa = -1; /* trust the system's CAs: 1, 0, or -1 for "when no CA is named" */
    int verifyMode = 0;
    std::vector<std::string> pins; /* SHA-256 digests of the public keys the peer may have; none: any */
    const char *crlFile = nullptr;  /* as the script gave it */
    const char *crlData = nullptr;
    int crlCheck = -1; /* 0 none, 1 leaf, 2 chain; -1: leaf with a CRL, else none */
    int ocspMode = 0;         /* a client's: 0 none, 1 request, 2 require */
    std::string ocspResponse; /* a server's staple, DER; empty: none */
};

/* The OCSP mode that -ocsp names into *MODE; false with the message in the result. */
bool ParseOcspMode(Tcl_Interp *interp, const char *value, int *mode);

/*
 * A server's staple from its -ocspcommand PREFIX, called with the channel's
 * name (outside OpenSSL, before the handshake) unless the interpreter
 * keeps an answer of it that is not past its nextUpdate.
 */
void FetchStaple(ChannelState *state, Tcl_Obj *prefix, const char *channelName);

/* The OCSP status that a client saw: a dict of status, thisUpdate and nextUpdate. */
Tcl_Obj *OcspStatusObj(SSL *ssl);

/* The reason a check of the context noted for refusing the peer, or NULL. */
const char *RefusalNote(const SSL *ssl);

/* The CRL check that -crlcheck names into *MODE; false with the message in the result. */
bool ParseCrlCheck(Tcl_Interp *interp, const char *value, int *mode);

/* The identity of the -crlfile NAME on disk (so that a replaced file is read anew), "" for none. */
std::string CrlFileVersion(Tcl_Interp *interp, const char *name);

/* The digests of a -pinnedpubkey list into PINS; false with the message in the result. */
bool ParsePins(Tcl_Interp *interp, Tcl_Obj *list, std::vector<std::string> *pins);

/* CERT's public-key pin in curl's form, "sha256//" and base64. */
Tcl_Obj *SpkiPinObj(X509 *cert);

/* Gives CTX the checks of the peer that O asks for beyond its chain; false with the message in the result. */
bool ApplyPeerChecks(Tcl_Interp *interp, SSL_CTX *ctx, const ContextOptions &o);

/* Appends what separates contexts by those checks to a context cache key. */
void AddPeerChecksKey(std::string *key, const ContextOptions &o);

/* The verify mode that an SSL object of CTX needs for the import's VERIFYMODE and the context's checks. */
int PeerVerifyMode(SSL_CTX *ctx, int verifyMode, bool server);

/* The text for a verification result of SSL: OpenSSL's, or the reason a check of the context gave. */
const char *VerifyResultText(const SSL *ssl, long result);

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

/* A key log file, opened once for a context; see keylog.cpp. */
class KeyLog {
public:
    /* NULL with the reason in *REASON for a file that may not receive secrets. */
    static std::unique_ptr<KeyLog> Open(const char *path, const char **reason);
    ~KeyLog();
    KeyLog(const KeyLog &) = delete;
    KeyLog &operator=(const KeyLog &) = delete;
    /* Appends one line; safe inside OpenSSL (no script, no channel, never waits). */
    void Append(const char *line);

private:
    explicit KeyLog(int fd) : fd_(fd) {}
    int fd_;
};

/*
 * The key log of O into *LOG. A -keylog file that may not be used fails
 * with the message in the result; SSLKEYLOGFILE's is reported once
 * (ReportKeyLogEnv) and the context goes without.
 */
bool OpenKeyLog(Tcl_Interp *interp, const ContextOptions &o, std::unique_ptr<KeyLog> *log);
void ReportKeyLogEnv(const char *name, const char *reason);

/*
 * A counted reference to the shared context for OPTIONS, built on first
 * use (asking STATE's password script for an encrypted key); NULL with the
 * message in the result.
 */
ContextRef AcquireContext(ChannelState *state, const ContextOptions &options);

/*
 * A client's peer, and the newest session kept for it in the channel's
 * context, offered to the handshake about to start.
 */
void OfferSession(ChannelState *state);

/*
 * OpenSSL's client-hello callback: a server with -sni suspends the
 * handshake when the client names a host, so that the script can run
 * outside OpenSSL.
 */
int OnClientHello(SSL *ssl, int *alert, void *arg);

/*
 * Runs the -sni script for the name the client asked for and switches
 * the connection to the context of its answer; a failure is reported as a
 * background error and ends the handshake with an unrecognized_name alert.
 */
void ChooseSniContext(ChannelState *state);

/*
 * Sessions stand for the verification that admitted their peer: the
 * connection's session id context names it (context options, and the
 * -command and interpreter that judge the peer's chain). Applied when the
 * SSL object is made and when -sni switches its context.
 */
void ApplySessionPolicy(ChannelState *state);

/* SESSION was made under the verification of STATE's connection: a client may offer it. */
bool SessionFits(const ChannelState *state, SSL_SESSION *session);

/*
 * A new server session: held back (true, the reference taken) while the
 * verdict on the client's chain is awaited.
 */
bool HoldServerSession(ChannelState *state, SSL_SESSION *session);

/* A server's tickets live no longer than its client's certificate, and open only while it is valid. */
void WatchTickets(SSL_CTX *ctx);

/* The verdict is in: held sessions become resumable, or are dropped from the cache. */
void SettleHeldSessions(ChannelState *state, bool admitted);

/* The options and trust of CTX as a session id context (empty for a context not built here). */
std::string ContextSessionId(const SSL_CTX *ctx);

/* Identifies an interpreter for as long as the process lives (0 for none); never reused. */
unsigned long long InterpSerial(Tcl_Interp *interp);

/* Another counted reference to CTX, which a channel already holds (-model). */
ContextRef ShareContext(SSL_CTX *ctx);

/* Releases the shared contexts, keys and trust stores (at exit, before OpenSSL's clean-up). */
void FreeContextCache(void);

/* OpenSSL callbacks installed by the import. */
int OnVerifyPeer(int ok, X509_STORE_CTX *ctx);
void OnSslInfo(const SSL *ssl, int where, int ret);

/*
 * The channel-argument rule: the layer's channel and record for a channel
 * name, or TCL_ERROR with the message in the result. Without a type test
 * (checkType 0) any channel is accepted and *statePtr is left alone.
 */
int GetSslChannel(Tcl_Interp *interp, const char *name, int checkType,
                  Tcl_Channel *chanPtr, ChannelState **statePtr);

/* The same for a command whose one argument is the channel ("usage: cmd channel" otherwise). */
int GetSslChannelArg(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], Tcl_Channel *chanPtr,
                     ChannelState **statePtr);

/* Time text of a certificate validity time; text has room for 25 bytes. */
void FormatCertTime(const ASN1_TIME *time, char *text);

/* The reason text of the oldest queued OpenSSL error, or NULL. */
const char *TakeSslReason(void);

/* The reason text of an OpenSSL error code, or NULL. */
const char *SslReasonText(unsigned long error);

/*
 * Callback invocation: duplicates script, appends words, evaluates it at
 * global level in the state's interpreter with the interpreter and the
 * record preserved and counted as a running callback. onDone, when given,
 * sees the result code while the interpreter's result is still the
 * script's. Returns the result code. Never called with an OpenSSL call of
 * the channel on the stack.
 */
int InvokeCallback(ChannelState *state, Tcl_Obj *script, Tcl_Obj *const words[], int count,
                   void (*onDone)(ChannelState *, int, void *), void *data);

/*
 * Records MESSAGE as the channel's last error and hands it to the -command
 * prefix as an "error" callback; the command that failed reports it too.
 */
void NoteError(ChannelState *state, const char *message);

/*
 * The last error as a background error, for a channel without -command
 * whose failure no command will report.
 */
void ReportUnclaimedError(ChannelState *state);

/* Replaces the record's last error text with a copy of TEXT. */
void SetLastError(ChannelState *state, const char *text);

/*
 * Holds a record for the duration of a layer procedure that can run
 * scripts: the record and its SSL objects stay valid until the last hold
 * ends, even if a script closes the channel meanwhile.
 */
class StateHold {
public:
    explicit StateHold(ChannelState *state);
    ~StateHold();
    StateHold(const StateHold &) = delete;
    StateHold &operator=(const StateHold &) = delete;

private:
    ChannelState *state_;
    Preserved held_;
};

/* What writing collected ciphertext to the channel beneath came to. */
enum class DrainResult {
    Done,    /* nothing is left */
    Blocked, /* the channel beneath must become writable first */
    Failed,  /* the channel beneath failed; outputError says why */
};

/* Writes collected ciphertext to the channel beneath, as far as it goes without waiting; never inside OpenSSL. */
DrainResult DrainOutput(ChannelState *state);

/* What a read from the channel beneath into the inbox came to. */
enum class PullResult {
    Got,     /* bytes arrived */
    Ended,   /* the channel beneath has ended or failed (recorded in inputEnd), or the layer closed */
    Blocked, /* nothing now: the channel beneath must become readable first */
};

/*
 * Reads ciphertext from the channel beneath into the inbox, waiting only
 * as far as ParentReady lets it; never inside OpenSSL. A script of the
 * channel beneath may close the layer meanwhile (Ended then).
 */
PullResult PullInput(ChannelState *state);

/*
 * Panics, in every build, when a Tcl channel would be touched while an
 * SSL call of STATE is on the stack: a script of the channel beneath
 * could then free the SSL objects under OpenSSL.
 */
void CheckOutsideSsl(const ChannelState *state);

/*
 * Whether the channel beneath can be read or written (DIRECTION) without
 * breaking a rule of the step in progress: always true on a non-blocking
 * channel; on a blocking one a step that must not wait asks the descriptor
 * now, and a handshake with a deadline waits for it at most until then.
 */
bool ParentReady(ChannelState *state, int direction);

/* Milliseconds left before the handshake's deadline (-1: none, 0: passed). */
int TimeLeft(ChannelState *state);

/* The descriptor of CHAN for DIRECTION, or -1 (leaving the channel no message of Tcl's about it). */
int ChannelFd(Tcl_Channel chan, int direction);

/* The descriptor of the channel beneath for DIRECTION, or -1. */
int ParentFd(ChannelState *state, int direction);

/*
 * Whether the channel beneath holds bytes that it read before the layer
 * was stacked on it (a ClientHello that came with a STARTTLS command):
 * Tcl_ReadRaw returns them without asking the descriptor, which will not
 * become readable for them. Tcl_InputBuffered would count the buffer of
 * the whole stack, the layer's own (half a line) too.
 */
bool ParentHoldsInput(ChannelState *state);

/* What a wait for the channel beneath came to. */
enum class WaitResult { Ready, TimedOut, Failed };

/* Polls the descriptor of the channel beneath for DIRECTION, at most TIMEOUTMS (-1: no limit). */
WaitResult PollParent(ChannelState *state, int direction, int timeoutMs);

/* True once the layer's channel is gone; no channel may be touched then. */
inline bool IsClosed(const ChannelState *state) { return state->phase == Phase::Closed; }

/*
 * The layer is reading from the channel beneath or writing to it (always
 * outside OpenSSL). Only a channel beneath that runs scripts in its
 * procedures (one made with chan create) reaches the layer from there:
 * the layer then moves no other bytes to or from that channel, and
 * frees nothing that the transfer is using.
 */
inline bool InTransfer(const ChannelState *state) { return state->transfers > 0; }

/*
 * Fails a read, with error code EBUSY and a message on the channel, made
 * by a script of the channel beneath while the layer reads from it or
 * writes to it. (A write there waits: EAGAIN.)
 */
int FailReadInTransfer(ChannelState *state, int *errorCodePtr);

/* The message of a command refused there, with VERB ("unimport", ...) for the channel. */
void RefuseInTransfer(Tcl_Interp *interp, ChannelState *state, const char *verb);

/* Queues a -command callback with these words (references taken) and arranges its delivery. */
void QueueCallback(ChannelState *state, int kind, Tcl_Obj *const words[], int count, int step);
void QueueInfo(ChannelState *state, const char *major, const char *minor, const char *message);
void QueueError(ChannelState *state, const char *message);

/* OpenSSL's verify callback with a -command prefix: records the step, or replays its verdict. */
int RecordVerifyStep(ChannelState *state, SSL *ssl, int ok, X509_STORE_CTX *ctx);

/* A handshake call has returned: recorded steps now wait for verdicts. */
void NoteVerifyReturned(ChannelState *state);

/* A new handshake starts: verdicts of an earlier one no longer apply. */
void ResetVerify(ChannelState *state);

/* The suspended handshake waits for scripts (verify verdicts, the -sni choice). */
bool AnswersPending(const ChannelState *state);

/* The handshake is over for good and the connection was opened: the phase says so. */
bool HandshakeSettled(const ChannelState *state);

/*
 * The handshake driver's test: OpenSSL has finished and every verdict is
 * in (a server judges its client after OpenSSL is done), so the phase
 * may become Open.
 */
bool HandshakeComplete(const ChannelState *state);

/* A callback script of this channel is running. */
bool CallbackRunning(const ChannelState *state);

/* A verify or -sni script of this channel is running: the handshake waits for its answer. */
bool AnswerRunning(const ChannelState *state);

/*
 * A callback of this non-blocking channel is running: its unfinished
 * handshake goes on from the event loop, not from the callback, where
 * every step would report events that call it again, for ever within one
 * event.
 */
bool HandshakeLeftToEvents(const ChannelState *state);

/*
 * Panics unless a script of STATE's channel may be evaluated here: never
 * inside one of its OpenSSL calls, never beneath a procedure of its
 * channel type but at the place a VerdictPlace marks.
 */
void CheckScriptPlace(const ChannelState *state);

/*
 * Marks, for the holder's lifetime, the procedures of the channel type on
 * the stack as the place where a blocking read or write runs the scripts
 * whose verdicts it waits for: it must return data, an end or an error,
 * and has none of them before the answer.
 */
class VerdictPlace : public ValueScope<int> {
public:
    explicit VerdictPlace(ChannelState *state) : ValueScope(state->verdictPlaceCalls, state->driverCalls) {}
};

/* Whether the handshake driver may run the scripts it waits for right where it is. */
bool ScriptsAllowed(const ChannelState *state);

/*
 * Whether those scripts are the verdicts alone, the other callbacks
 * waiting for the command: anywhere but in a command that asks for them
 * all (sealix::handshake, the resumption timer), and there too beneath a
 * procedure of the channel type or when a callback drives the handshake
 * (the queue it came from goes on after it).
 */
bool VerdictsOnly(const ChannelState *state);

/*
 * The connection has been through its handshake (also one that broke
 * afterwards, when OpenSSL counts itself in one again): what it negotiated
 * is reported, never the parameters of a handshake that did not finish.
 */
bool HandshakeDone(const ChannelState *state);

/*
 * Called at each step of a server's handshake: keeps the group of its
 * finite-field key exchange while OpenSSL still holds the key.
 */
void NoteKeyExchange(ChannelState *state, const SSL *ssl);

/* A server's reason for refusing its client's chain, or NULL. */
const char *RefusalText(const ChannelState *state);

/*
 * Runs the queued callbacks in order (verify verdicts taken), or with
 * VERDICTSONLY the verify callbacks alone, the others staying queued in
 * their order; stops when a callback closes the channel. The caller holds
 * the record.
 */
void RunCallbacks(ChannelState *state, bool verdictsOnly);

/* Runs what a suspended handshake waits for; false if a callback closed the channel. */
bool AnswerHandshake(ChannelState *state, bool verdictsOnly);

/* Evaluates SCRIPT with the list WORDS appended; counted as a running callback. */
int EvalCallback(ChannelState *state, Tcl_Obj *script, Tcl_Obj *words);

/*
 * The callbacks' interpreter is gone or out of reach (another thread):
 * drops what is queued and the prefix (in the interpreter's thread), and
 * lets a handshake that waited for answers go on with OpenSSL's verdicts.
 */
void ForgetCallbacks(ChannelState *state);

/* Puts the record on its thread's delivery list and asks Tcl to invoke it after the current command. */
void MarkPending(ChannelState *state);

/* Asks again for a delivery that had to wait for a procedure of the layer to return. */
void RemarkPending(ChannelState *state);

/* Goes on with a handshake, from the event loop, once its scripts have answered. */
void ArmResume(ChannelState *state);
Tcl_TimerProc OnResumeTimer;

#endif /* SEALIX_INTERNAL_H */
