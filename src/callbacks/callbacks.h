/*
 * callbacks.h --
 *
 *	What OpenSSL's callbacks record and the scripts that answer it: the
 *	queue of -command callbacks and the verify verdicts, the -sni choice,
 *	the session policy, and where a script may run.
 */

#ifndef SEALIX_CALLBACKS_H
#define SEALIX_CALLBACKS_H

#include "../core/internal.h"

#include <utility>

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

/* OpenSSL callbacks installed by the import. */
int OnVerifyPeer(int ok, X509_STORE_CTX *ctx);
void OnSslInfo(const SSL *ssl, int where, int ret);

/*
 * Callback invocation: duplicates script, appends words, evaluates it at
 * global level in the state's interpreter with the interpreter and the
 * record preserved, as a running script of its window. onDone, when
 * given, sees the result code while the interpreter's result is still the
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

/* What the layer is doing for a channel: it decides where the channel's scripts may run (see ScriptWindow). */
enum class Operation : unsigned char {
    Read,      /* the input procedure, beneath Tcl's read of the channel */
    Write,     /* the output procedure, beneath Tcl's flush of the channel */
    Handshake, /* sealix::handshake, or a C caller's Sealix_Handshake */
    Resume,    /* the timer that goes on with a handshake once its scripts have answered */
    Callbacks, /* scripts run outside every other operation: the delivery after a command, an import's */
    Close,     /* the close procedure */
    Event,     /* an event of the channel beneath (the notify procedure), or a look at what has arrived */
    Procedure, /* the watch, block mode and thread action procedures */
};

/* The kind of script of the channel that runs on behalf of an operation. */
enum class Script : unsigned char {
    None,
    Callback, /* a -command callback, a -password or -ocspcommand script */
    Answer,   /* a verify or -sni script (and the password of its answer): the handshake waits for it */
};

/* Which of the channel's scripts may run where a handshake that an operation drives waits for them. */
enum class ScriptScope : unsigned char {
    None,    /* none: they are asked for after the command, and the handshake goes on from the event loop */
    Answers, /* the verdicts and the -sni choice; the other callbacks wait for the command to return */
    All,     /* every queued callback, in order */
};

/* What a script may ask of its own channel, to be told whether it may. */
enum class Request : unsigned char { Read, Write, Unimport, Handshake };

/* Why a request is refused. */
enum class RefusedBy : unsigned char {
    None,
    Transfer, /* a script of the channel beneath, run while the layer reads from it or writes to it */
    InRead,   /* a script that a read of the channel runs: Tcl's read has its buffer in hand */
    InWrite,  /* a script that a write of the channel runs: Tcl's flush is beneath it */
    Answer,   /* a script whose answer the handshake waits for */
};

/*
 * The one token that says where a script of the channel may run and on
 * behalf of what. Every operation of the layer opens one for its time on
 * the stack (they nest through outer()), and holds the record meanwhile,
 * so that a script may close the channel under it. A script runs only
 * inside one (EvalCallback opens one for a script that no operation
 * runs), which knows it as running; what such a script may ask of its
 * channel then follows from the windows on the stack, in one place
 * (RefuseRequest).
 */
class ScriptWindow {
public:
    ScriptWindow(ChannelState *state, Operation op);
    ~ScriptWindow();
    ScriptWindow(const ScriptWindow &) = delete;
    ScriptWindow &operator=(const ScriptWindow &) = delete;

    Operation op() const { return op_; }
    const ScriptWindow *outer() const { return outer_; }
    Script running() const { return running_; }
    /* A script that this read ran was refused a read of the channel: this read fails too (asked once). */
    bool TakeReadRefused() { return std::exchange(readRefused_, false); }

private:
    friend class ScriptRun;
    friend class Suspension;
    friend RefusedBy RefuseRequest(ChannelState *state, Request request);
    friend void CheckScriptPlace(const ChannelState *state);

    ChannelState *state_;
    Preserved held_;
    ScriptWindow *outer_;
    Operation op_;
    Script running_ = Script::None;
    bool suspended_ = false;   /* at its handshake's suspension, where the answers may run */
    bool readRefused_ = false; /* a script it ran was refused a read: this read fails too */
};

/* Marks, for the holder's lifetime, a script of KIND as running in STATE's innermost window. */
class ScriptRun : public ValueScope<Script> {
public:
    ScriptRun(ChannelState *state, Script kind);
};

/*
 * Marks, for the holder's lifetime, the innermost window as at the
 * suspension of the handshake it drives: the one place beneath a
 * procedure of the channel type where scripts (its answers) may run. A
 * blocking read or write must return data, an end or an error, and has
 * none of them before the answer.
 */
class Suspension : public ValueScope<bool> {
public:
    explicit Suspension(ChannelState *state);
};

/*
 * Panics, in every build, unless a script of STATE's channel may be
 * evaluated here: never inside one of its OpenSSL calls, never beneath a
 * procedure of its channel type but at a Suspension.
 */
void CheckScriptPlace(const ChannelState *state);

/* Which scripts the handshake driver may run where it is, for the answers it waits for. */
ScriptScope ScriptsHere(const ChannelState *state);

/* A script of this channel is running. */
bool ScriptRunning(const ChannelState *state);

/* A verify or -sni script of this channel is running: the handshake waits for its answer. */
bool AnswerRunning(const ChannelState *state);

/*
 * A script of this non-blocking channel is running: its unfinished
 * handshake goes on from the event loop, not from the script, where
 * every step would report events that call it again, for ever within one
 * event.
 */
bool HandshakeLeftToEvents(const ChannelState *state);

/* The operation at work may wait for the channel beneath (a blocking channel, and not an event). */
bool MayWait(const ChannelState *state);

/* An operation that moves bytes or drives the handshake is at work on the record. */
bool LayerBusy(const ChannelState *state);

/*
 * The one rule for what a script may ask of its own channel, read from
 * the windows on the stack: RefusedBy::None when it may. Each request is
 * answered alike beneath a read and beneath a write; a read refused
 * beneath a read fails that read too (TakeReadRefused). A write is
 * refused only inside a transfer, where it waits (EAGAIN: an error would
 * make Tcl drop the output of the flush beneath the script); elsewhere a
 * write that must wait for the handshake waits in Tcl's buffer
 * (DeferFlush). A close is never refused.
 */
RefusedBy RefuseRequest(ChannelState *state, Request request);

/* The message of a refusal, for the channel NAME (Tcl's or the script's). */
Tcl_Obj *RefusalMessage(Request request, RefusedBy why, const char *name);

/*
 * A write of this channel waits in Tcl's buffer for a handshake that
 * waits for a script. Tcl leaves such output to a background flush, which
 * only an event loop runs: for a blocking channel, whose script may never
 * enter one, the flush is made after the command (FlushDeferred).
 */
void DeferFlush(ChannelState *state);

/* Sets the refusal's message and error code in INTERP; returns TCL_ERROR. */
int FailRefused(Tcl_Interp *interp, Request request, RefusedBy why, const char *name);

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

/* Evaluates SCRIPT with the list WORDS appended, in the innermost window (one of its own if none). */
int EvalCallback(ChannelState *state, Tcl_Obj *script, Tcl_Obj *words);

/*
 * Evaluates the script layer's sealix::password at global level in
 * STATE's interpreter, for a key without a -password script; the
 * password is the result.
 */
int EvalPasswordCommand(ChannelState *state);

/* The verdict that stands for one check: the script's, or OpenSSL's where the script gave none. */
int StepVerdict(const VerifyStep &step);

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

#endif /* SEALIX_CALLBACKS_H */
