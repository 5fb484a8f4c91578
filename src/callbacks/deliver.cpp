/*
 * deliver.cpp --
 *
 *	The -command callbacks of a channel are recorded where OpenSSL and the
 *	layer's procedures report them and run (through scripts.cpp) only
 *	once those have returned: right after the Tcl command that caused them
 *	(through a per-thread asynchronous handler, which Tcl invokes between
 *	commands and at the top of the event loop), or at the point where a
 *	suspended handshake waits for a script's answer.
 */

#include "callbacks.h"
#include "../channel/driver.h"

#include <algorithm>
#include <vector>

namespace {

/* The records of one thread that have callbacks to deliver. */
struct ThreadPending {
    Tcl_AsyncHandler handler = nullptr;
    std::vector<Preserved> records; /* each held while it is listed */
};

thread_local ThreadPending *threadPending = nullptr;

int OnAsyncDeliver(ClientData, Tcl_Interp *, int code);

void OnThreadExit(ClientData) {
    ThreadPending *tp = threadPending;
    threadPending = nullptr;
    if (tp == nullptr) {
        return;
    }
    Tcl_AsyncDelete(tp->handler);
    for (const Preserved &held : tp->records) {
        static_cast<ChannelState *>(held.get())->callbacks.listed = false;
    }
    delete tp;
}

ThreadPending *Pending() {
    if (threadPending == nullptr) {
        threadPending = new ThreadPending;
        threadPending->handler = Tcl_AsyncCreate(OnAsyncDeliver, nullptr);
        Tcl_CreateThreadExitHandler(OnThreadExit, nullptr);
    }
    return threadPending;
}

/*
 * The verdict for a check that OpenSSL repeats: the answer to the same
 * check (depth, error and OpenSSL's own verdict) of the first round. A
 * check that round did not have (the leaf expired meanwhile, say) was
 * never put to the script and gets OpenSSL's verdict; a refusal among
 * equal checks wins.
 */
int ReplayVerdict(const SealixCallbacks *cb, int depth, int error, int ok) {
    int verdict = ok;
    for (const VerifyStep &step : cb->steps) {
        if (step.depth != depth || step.error != error || step.ok != ok) {
            continue;
        }
        if (step.answer == VerifyAnswer::Refuse) {
            return 0;
        }
        if (step.answer == VerifyAnswer::Accept) {
            verdict = 1;
        }
    }
    return verdict;
}

/*
 * The flush of a blocking channel that DeferFlush asked for. Setting the
 * blocking mode cancels Tcl's schedule of a background flush, which would
 * hold back every later write of the channel too; the flush then waits
 * as any flush of a blocking channel does.
 */
void FlushDeferred(ChannelState *state) {
    if (!std::exchange(state->callbacks.flushDeferred, false) || IsClosed(state) || state->nonblocking) {
        return;
    }
    Tcl_SetChannelOption(nullptr, state->channel, "-blocking", "1");
    /* A failure reaches the next command that uses the channel. */
    (void)Tcl_Flush(state->channel);
}

/* Runs what the async handler found for STATE, outside every call of the layer. */
void Deliver(ChannelState *state) {
    Tcl_Interp *interp = CallbackInterp(state);
    if (interp == nullptr) {
        ForgetCallbacks(state);
        return;
    }
    /* The command that just returned keeps its result and options. */
    KeptResult kept(interp, TCL_OK);
    bool waiting = AnswersPending(state);
    bool open;
    {
        ScriptWindow window(state, Operation::Callbacks);
        open = AnswerHandshake(state, false);
    }
    /*
     * A handshake may also have come to wait for answers while a callback
     * ran (one that ran the event loop): those answers were given here.
     */
    waiting = waiting || (state->phase == Phase::Handshaking || state->phase == Phase::Judging);
    if (open && waiting) {
        /* The handshake went back to the event loop to wait for these answers: go on from there. */
        ArmResume(state);
    }
}

int OnAsyncDeliver(ClientData, Tcl_Interp *interp, int code) {
    ThreadPending *tp = threadPending;
    if (tp == nullptr || tp->records.empty()) {
        return code;
    }
    std::vector<Preserved> records;
    records.swap(tp->records);
    /*
     * The command that just returned in INTERP keeps its result: Deliver
     * guards the callbacks' own interpreter, but a callback may reach
     * this one as well (a child's callback calling an alias into its
     * parent, which resets the parent's result).
     */
    KeptResult result(interp, code);
    std::vector<Preserved> kept;
    for (Preserved &held : records) {
        ChannelState *state = static_cast<ChannelState *>(held.get());
        /*
         * An operation of the layer, or a script of this channel, is still
         * at work further down the stack: the last window to close marks
         * the handler again.
         */
        if (state->thread == Tcl_GetCurrentThread() && state->window != nullptr) {
            kept.push_back(std::move(held));
            continue;
        }
        state->callbacks.listed = false;
        /* A channel that left for another thread left its callbacks behind. */
        if (state->thread == Tcl_GetCurrentThread()) {
            Deliver(state);
            FlushDeferred(state);
        }
    }
    for (Preserved &held : kept) {
        tp->records.push_back(std::move(held));
    }
    return result.Restore(code);
}

}  // namespace

/* The verdict that stands for one check: the script's, or OpenSSL's where the script gave none. */
int StepVerdict(const VerifyStep &step) {
    switch (step.answer) {
    case VerifyAnswer::Accept:
        return 1;
    case VerifyAnswer::Refuse:
        return 0;
    case VerifyAnswer::Unasked:
    case VerifyAnswer::NoOpinion:
        break;
    }
    return step.ok;
}

SealixCallbacks::~SealixCallbacks() = default;

void QueueCallback(ChannelState *state, int kind, Tcl_Obj *const words[], int count, int step) {
    SealixCallbacks *cb = &state->callbacks;
    ObjRef list;
    list.reset(Tcl_NewListObj(count, words));
    if (state->commandScript == nullptr || CallbackInterp(state) == nullptr) {
        return;
    }
    /* The prefix outlives the channel: the closing alert is reported after the close. */
    if (cb->command == nullptr) {
        cb->command.reset(state->commandScript.get());
    }
    cb->queue.push_back(QueuedCallback{static_cast<QueuedCallback::Kind>(kind), std::move(list), step});
    MarkPending(state);
}

void QueueInfo(ChannelState *state, const char *major, const char *minor, const char *message) {
    Tcl_Obj *words[] = {Tcl_NewStringObj("info", -1), Tcl_NewStringObj(Tcl_GetChannelName(state->channel), -1),
                        Tcl_NewStringObj(major, -1), Tcl_NewStringObj(minor, -1),
                        Tcl_NewStringObj(message, -1)};
    QueueCallback(state, QueuedCallback::Info, words, 5, -1);
}

void QueueError(ChannelState *state, const char *message) {
    Tcl_Obj *words[] = {Tcl_NewStringObj("error", -1), Tcl_NewStringObj(Tcl_GetChannelName(state->channel), -1),
                        Tcl_NewStringObj(message, -1)};
    QueueCallback(state, QueuedCallback::Error, words, 3, -1);
}

int RecordVerifyStep(ChannelState *state, SSL *ssl, int ok, X509_STORE_CTX *ctx) {
    SealixCallbacks *cb = &state->callbacks;
    int error = X509_STORE_CTX_get_error(ctx);
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    if (cb->phase == VerifyPhase::Answered) {
        /* The check runs again after the suspension, with the scripts' verdicts. */
        return ReplayVerdict(cb, depth, error, ok);
    }
    if (cb->phase == VerifyPhase::Idle || cb->phase == VerifyPhase::Asked) {
        cb->phase = VerifyPhase::Recording;
        cb->steps.clear();
        /*
         * A client suspends its handshake once the chain has been checked
         * and repeats the check with the verdicts; a server cannot (OpenSSL
         * 3.0 offers the suspension to clients only) and judges the
         * client's chain when its handshake call has returned.
         */
        if (!state->server) {
            SSL_set_retry_verify(ssl);
        }
    }
    X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
    const char *errorText = ok ? "" : X509_verify_cert_error_string(error);
    Tcl_Obj *certObj = cert != nullptr ? Sealix_NewX509Obj(state->interp, cert) : Tcl_NewListObj(0, nullptr);
    Tcl_Obj *words[] = {Tcl_NewStringObj("verify", -1),
                        Tcl_NewStringObj(Tcl_GetChannelName(state->channel), -1),
                        Tcl_NewIntObj(depth),
                        certObj,
                        Tcl_NewIntObj(ok),
                        Tcl_NewStringObj(errorText, -1)};
    cb->steps.push_back(VerifyStep{depth, error, ok});
    QueueCallback(state, QueuedCallback::Verify, words, 6, static_cast<int>(cb->steps.size() - 1));
    /* Go on: the chain is judged once OpenSSL has returned. */
    return 1;
}

void NoteVerifyReturned(ChannelState *state) {
    if (state->callbacks.phase == VerifyPhase::Recording) {
        state->callbacks.phase = VerifyPhase::Asked;
    }
}

void ResetVerify(ChannelState *state) {
    if (state->callbacks.phase == VerifyPhase::Answered) {
        state->callbacks.phase = VerifyPhase::Idle;
    }
}

bool AnswersPending(const ChannelState *state) {
    return state->callbacks.phase == VerifyPhase::Asked || state->sniPhase == SniPhase::Asking;
}

bool HandshakeSettled(const ChannelState *state) {
    /* A connection that broke after its handshake is not taken for one in a handshake again. */
    return state->phase == Phase::Open || state->phase == Phase::Broken;
}

bool HandshakeComplete(const ChannelState *state) {
    VerifyPhase phase = state->callbacks.phase;
    /* A server that refused its client's chain after OpenSSL finished has not settled: it fails. */
    return state->phase == Phase::Judging && phase != VerifyPhase::Recording && phase != VerifyPhase::Asked && RefusalText(state) == nullptr;
}

namespace {

/* What each operation lets its scripts do: the one table the window reads. */
struct OperationRule {
    /* A procedure of the channel type: Tcl's own work on the channel is beneath it, with its buffers in hand. */
    bool beneathTcl;
    /* It moves bytes or drives the handshake: the record is held, and an event waits for it. */
    bool busy;
    /* The scripts it may run where the handshake waits for them; Answers only on a blocking channel. */
    ScriptScope scripts;
    /* It may wait for the channel beneath when that is blocking (an event never waits). */
    bool waits;
};

constexpr OperationRule operationRules[] = {
    /* Read */ {true, true, ScriptScope::Answers, true},
    /* Write */ {true, true, ScriptScope::Answers, true},
    /* Handshake */ {false, true, ScriptScope::All, true},
    /* Resume */ {false, true, ScriptScope::All, false},
    /* Callbacks */ {false, false, ScriptScope::All, true},
    /* Close */ {true, true, ScriptScope::None, true},
    /* Event */ {true, true, ScriptScope::None, false},
    /* Procedure */ {true, false, ScriptScope::None, true},
};

const OperationRule &Rule(Operation op) { return operationRules[static_cast<int>(op)]; }

}  // namespace

ScriptWindow::ScriptWindow(ChannelState *state, Operation op)
    : state_(state), held_(op != Operation::Procedure ? state : nullptr), outer_(state->window), op_(op) {
    state->window = this;
}

ScriptWindow::~ScriptWindow() {
    state_->window = outer_;
    /* Callbacks recorded meanwhile were held back while the layer was at work. */
    if (outer_ == nullptr) {
        RemarkPending(state_);
    }
    /* Then held_ lets go, which may free the record. */
}

ScriptRun::ScriptRun(ChannelState *state, Script kind)
    : ValueScope(state->window->running_, std::max(kind, state->window->running_)) {}

Suspension::Suspension(ChannelState *state) : ValueScope(state->window->suspended_, true) {}

bool ScriptRunning(const ChannelState *state) {
    for (const ScriptWindow *w = state->window; w != nullptr; w = w->outer()) {
        if (w->running() != Script::None) {
            return true;
        }
    }
    return false;
}

bool AnswerRunning(const ChannelState *state) {
    for (const ScriptWindow *w = state->window; w != nullptr; w = w->outer()) {
        if (w->running() == Script::Answer) {
            return true;
        }
    }
    return false;
}

bool HandshakeLeftToEvents(const ChannelState *state) { return ScriptRunning(state) && state->nonblocking; }

bool MayWait(const ChannelState *state) {
    return !state->nonblocking && (state->window == nullptr || Rule(state->window->op()).waits);
}

bool LayerBusy(const ChannelState *state) {
    for (const ScriptWindow *w = state->window; w != nullptr; w = w->outer()) {
        if (Rule(w->op()).busy) {
            return true;
        }
    }
    return false;
}

ScriptScope ScriptsHere(const ChannelState *state) {
    /* The handshake waits for the very script that is running. */
    if (AnswerRunning(state) || state->window == nullptr) {
        return ScriptScope::None;
    }
    ScriptScope scope = Rule(state->window->op()).scripts;
    /*
     * A blocking read or write cannot return before the verdict: it asks
     * right there, OpenSSL having returned; a non-blocking one returns and
     * the answers are asked for after the command.
     */
    if (scope == ScriptScope::Answers && state->nonblocking) {
        return ScriptScope::None;
    }
    /* A script that drives the handshake: the queue it came from goes on after it. */
    if (scope == ScriptScope::All && ScriptRunning(state)) {
        return ScriptScope::Answers;
    }
    return scope;
}

void CheckScriptPlace(const ChannelState *state) {
    if (state->insideSsl) {
        Tcl_Panic("sealix: a callback script would run inside an OpenSSL call of its channel");
    }
    const ScriptWindow *w = state->window;
    if (w != nullptr && Rule(w->op()).beneathTcl && !w->suspended_) {
        Tcl_Panic("sealix: a callback script would run inside a procedure of the channel");
    }
}

RefusedBy RefuseRequest(ChannelState *state, Request request) {
    /*
     * Nothing of the layer's may move while its own transfer runs the
     * script; a write waits there (the output procedure answers EAGAIN),
     * as an error would make Tcl drop the output that its flush beneath
     * the script is writing.
     */
    if (InTransfer(state)) {
        return RefusedBy::Transfer;
    }
    /*
     * Beneath a script that a read or a write of the channel runs, Tcl has
     * that read's buffer or that flush in hand: another read of the same
     * channel would unlink the buffer, and a layer taken off would leave
     * either without its channel. A nested read fails the read beneath it
     * too: the data stays inside OpenSSL for the next one. A write waits.
     */
    bool scriptSeen = false;
    for (ScriptWindow *w = state->window; w != nullptr; w = w->outer_) {
        scriptSeen = scriptSeen || w->running_ != Script::None;
        if (!scriptSeen || (w->op_ != Operation::Read && w->op_ != Operation::Write)) {
            continue;
        }
        if (request == Request::Handshake || request == Request::Write) {
            break;
        }
        if (request == Request::Read && w->op_ == Operation::Read) {
            w->readRefused_ = true;
        }
        return w->op_ == Operation::Read ? RefusedBy::InRead : RefusedBy::InWrite;
    }
    /*
     * The handshake waits for the answer of the very script that asks: it
     * cannot drive it, take the layer off (the peer would wait for the rest
     * of it), nor wait for data that only comes after it.
     */
    if (AnswerRunning(state)) {
        switch (request) {
        case Request::Handshake:
            return HandshakeSettled(state) ? RefusedBy::None : RefusedBy::Answer;
        case Request::Unimport:
            return RefusedBy::Answer;
        case Request::Read:
            /* A non-blocking read answers that it would block, as any read that must wait. */
            return state->nonblocking || HandshakeSettled(state) ? RefusedBy::None : RefusedBy::Answer;
        case Request::Write:
            break;
        }
    }
    return RefusedBy::None;
}

Tcl_Obj *RefusalMessage(Request request, RefusedBy why, const char *name) {
    /* What was asked, and where from by refusal (None has no message). */
    static const char *const verbs[] = {"read", "write", "unimport", "call sealix::handshake on"};
    static const char *const places[][5] = {
        /* Read */ {"", "a handler of the channel beneath it", "a callback of a read of it", "a callback of a write of it",
                    "a callback of its handshake"},
        /* Write */ {"", "a handler of the channel beneath it", "", "", ""},
        /* Unimport */ {"", "a handler of the channel beneath it", "a read on it", "a write on it",
                        "a callback of its handshake"},
        /* Handshake */ {"", "a handler of the channel beneath it", "", "", ""},
    };
    if (request == Request::Handshake && why == RefusedBy::Answer) {
        return Tcl_ObjPrintf("can not call sealix::handshake from inside a callback of %s", name);
    }
    return Tcl_ObjPrintf("can not %s \"%s\" from inside %s", verbs[static_cast<int>(request)], name,
                         places[static_cast<int>(request)][static_cast<int>(why)]);
}

void DeferFlush(ChannelState *state) {
    if (!state->nonblocking) {
        state->callbacks.flushDeferred = true;
        MarkPending(state);
    }
}

int FailRefused(Tcl_Interp *interp, Request request, RefusedBy why, const char *name) {
    Tcl_SetObjResult(interp, RefusalMessage(request, why, name));
    Tcl_SetErrorCode(interp, "SSL", "BUSY", nullptr);
    return TCL_ERROR;
}

const char *RefusalText(const ChannelState *state) {
    const SealixCallbacks *cb = &state->callbacks;
    if (!state->server || cb->phase != VerifyPhase::Answered) {
        return nullptr;
    }
    /*
     * OpenSSL let every check pass and left the chain to the verdicts: a
     * check no script answered (its interpreter went, say) keeps OpenSSL's.
     */
    for (const VerifyStep &step : cb->steps) {
        if (StepVerdict(step) == 0) {
            return X509_verify_cert_error_string(step.ok ? X509_V_ERR_UNSPECIFIED : step.error);
        }
    }
    return nullptr;
}

void ForgetCallbacks(ChannelState *state) {
    SealixCallbacks *cb = &state->callbacks;
    if (cb == nullptr) {
        return;
    }
    bool waiting = AnswersPending(state);
    cb->queue.clear();
    cb->command.reset();
    /* No script will answer: OpenSSL's own verdicts stand, a name choice fails. */
    if (cb->phase == VerifyPhase::Asked) {
        cb->phase = VerifyPhase::Answered;
    }
    if (state->sniPhase == SniPhase::Asking) {
        state->sniPhase = SniPhase::Failed;
    }
    if (waiting && state->channel != nullptr && !IsClosed(state) && state->thread == Tcl_GetCurrentThread()) {
        ArmResume(state);
    }
}

void MarkPending(ChannelState *state) {
    ThreadPending *tp = Pending();
    SealixCallbacks *cb = &state->callbacks;
    if (!cb->listed) {
        cb->listed = true;
        tp->records.emplace_back(state);
    }
    Tcl_AsyncMark(tp->handler);
}

void RemarkPending(ChannelState *state) {
    if (state->callbacks.listed && threadPending != nullptr) {
        Tcl_AsyncMark(threadPending->handler);
    }
}

void ArmResume(ChannelState *state) {
    if (!IsClosed(state) && !state->resumeTimer.Armed()) {
        state->resumeTimer.Arm(0, OnResumeTimer, state);
    }
}

void OnResumeTimer(ClientData clientData) {
    ChannelState *state = static_cast<ChannelState *>(clientData);
    state->resumeTimer.Fired();
    if (IsClosed(state)) {
        return;
    }
    /*
     * Held past the window: the scripts that the notification runs get
     * their callbacks (the failure, say) at once.
     */
    Preserved held(state);
    int mask;
    {
        /* The scripts that the handshake waits for may run right here. */
        ScriptWindow resume(state, Operation::Resume);
        if (HandshakeSettled(state)) {
            /*
             * A server whose client's chain was all it waited for: OpenSSL
             * finished long ago and the client's data may be inside it
             * already, where no event of the socket announces it.
             */
            mask = state->interestMask & (TCL_READABLE | TCL_WRITABLE);
            DriverWatch(state, state->interestMask);
        } else {
            mask = StepHandshakeFromEvent(state, 0);
            /* The channel beneath was not watched while the answers were awaited. */
            if (!IsClosed(state)) {
                DriverWatch(state, state->interestMask);
            }
        }
    }
    if (!IsClosed(state) && mask != 0) {
        Tcl_NotifyChannel(state->channel, mask);
    }
}
