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

#endif /* SEALIX_CALLBACKS_H */
