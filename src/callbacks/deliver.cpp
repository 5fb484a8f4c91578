/*
 * deliver.cpp --
 *
 *	The -command callbacks of a channel are recorded where OpenSSL and the
 *	layer's procedures report them and run only once those have returned:
 *	right after the Tcl command that caused them (through a per-thread
 *	asynchronous handler, which Tcl invokes between commands and at the
 *	top of the event loop), or at the point where a suspended handshake
 *	waits for a script's answer.
 */

#include "callbacks.h"
#include "../channel/driver.h"

#include <vector>

namespace {

/* The records of one thread that have callbacks to deliver. */
struct ThreadPending {
    Tcl_AsyncHandler handler = nullptr;
    std::vector<ChannelState *> records;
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
    for (ChannelState *state : tp->records) {
        state->callbacks.listed = false;
        Tcl_Release(state);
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

/* The verify script's answer: none for an empty result, a refusal on failure. */
VerifyAnswer TakeAnswer(Tcl_Interp *interp, int code) {
    if (code != TCL_OK) {
        Tcl_BackgroundError(interp);
        return VerifyAnswer::Refuse;
    }
    Tcl_Obj *result = Tcl_GetObjResult(interp);
    Tcl_Size length;
    Tcl_GetStringFromObj(result, &length);
    if (length == 0) {
        return VerifyAnswer::NoOpinion;
    }
    /* The answer must be an integer; a boolean word such as "true" refuses. */
    int verdict;
    if (Tcl_GetIntFromObj(interp, result, &verdict) != TCL_OK) {
        Tcl_BackgroundError(interp);
        return VerifyAnswer::Refuse;
    }
    return verdict != 0 ? VerifyAnswer::Accept : VerifyAnswer::Refuse;
}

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

/* Drops the entries that a refused certificate makes moot: further checks, and on a server the progress after them. */
void DropAfterRefusal(ChannelState *state) {
    SealixCallbacks *cb = &state->callbacks;
    bool server = state->server;
    CallbackQueue kept;
    for (QueuedCallback &e : cb->queue) {
        if (e.kind == QueuedCallback::Verify || (server && e.kind == QueuedCallback::Info)) {
            Tcl_DecrRefCount(e.words);
        } else {
            kept.push_back(e);
        }
    }
    cb->queue.swap(kept);
}

void ClearQueue(SealixCallbacks *cb) {
    for (QueuedCallback &e : cb->queue) {
        Tcl_DecrRefCount(e.words);
    }
    cb->queue.clear();
}

/* Runs what the async handler found for STATE, outside every call of the layer. */
void Deliver(ChannelState *state) {
    Tcl_Interp *interp = CallbackInterp(state);
    if (interp == nullptr) {
        ForgetCallbacks(state);
        return;
    }
    Preserved held(interp);
    /* The command that just returned keeps its result and options. */
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    bool waiting = AnswersPending(state);
    if (AnswerHandshake(state, false) && waiting) {
        /* The handshake went back to the event loop to wait for these answers: go on from there. */
        ArmResume(state);
    }
    (void)Tcl_RestoreInterpState(interp, saved);
}

int OnAsyncDeliver(ClientData, Tcl_Interp *, int code) {
    ThreadPending *tp = threadPending;
    if (tp == nullptr) {
        return code;
    }
    std::vector<ChannelState *> records;
    records.swap(tp->records);
    std::vector<ChannelState *> kept;
    for (ChannelState *state : records) {
        SealixCallbacks *cb = &state->callbacks;
        /*
         * A procedure of the layer, or a script of this channel, is still
         * at work further down the stack: the last of them marks the
         * handler again when it returns.
         */
        if (state->thread == Tcl_GetCurrentThread() && (state->activeCalls > 0 || cb->depth > 0)) {
            kept.push_back(state);
            continue;
        }
        cb->listed = false;
        /* A channel that left for another thread left its callbacks behind. */
        if (state->thread != Tcl_GetCurrentThread()) {
            Tcl_Release(state);
            continue;
        }
        Deliver(state);
        Tcl_Release(state);
    }
    tp->records.insert(tp->records.end(), kept.begin(), kept.end());
    return code;
}

}  // namespace

SealixCallbacks::~SealixCallbacks() {
    ClearQueue(this);
}

void QueueCallback(ChannelState *state, int kind, Tcl_Obj *const words[], int count, int step) {
    SealixCallbacks *cb = &state->callbacks;
    Tcl_Obj *list = Tcl_NewListObj(count, words);
    Tcl_IncrRefCount(list);
    if (state->commandScript == nullptr || CallbackInterp(state) == nullptr) {
        Tcl_DecrRefCount(list);
        return;
    }
    /* The prefix outlives the channel: the closing alert is reported after the close. */
    if (cb->command == nullptr) {
        cb->command.reset(state->commandScript.get());
    }
    cb->queue.push_back(QueuedCallback{static_cast<QueuedCallback::Kind>(kind), list, step});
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
    return state->phase == Phase::Handshaking && state->ssl != nullptr && SSL_is_init_finished(state->ssl.get()) &&
           phase != VerifyPhase::Recording && phase != VerifyPhase::Asked && RefusalText(state) == nullptr;
}

bool CallbackRunning(const ChannelState *state) { return state->callbacks.depth > 0; }

bool AnswerRunning(const ChannelState *state) { return state->callbacks.answering > 0; }

bool HandshakeLeftToEvents(const ChannelState *state) { return CallbackRunning(state) && state->nonblocking; }

bool ScriptsAllowed(const ChannelState *state) {
    /* The handshake waits for the very script that is running. */
    if (AnswerRunning(state)) {
        return false;
    }
    /*
     * A blocking read or write cannot return before the verdict: it asks
     * right there, OpenSSL having returned; an event never waits. A
     * command (sealix::handshake, the resumption timer) asks too, but not
     * from beneath a procedure of the channel type.
     */
    return (!state->nonblocking && !state->noWait) || (state->callbacks.allowScripts > 0 && state->driverCalls == 0);
}

bool VerdictsOnly(const ChannelState *state) {
    return state->callbacks.allowScripts == 0 || state->driverCalls > 0 || CallbackRunning(state);
}

void CheckScriptPlace(const ChannelState *state) {
    if (state->insideSsl) {
        Tcl_Panic("sealix: a callback script would run inside an OpenSSL call of its channel");
    }
    if (state->driverCalls > state->verdictPlaceCalls) {
        Tcl_Panic("sealix: a callback script would run inside a procedure of the channel");
    }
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

int EvalCallback(ChannelState *state, Tcl_Obj *script, Tcl_Obj *words) {
    /* The invariant that every caller relies on, checked in every build. */
    CheckScriptPlace(state);
    Tcl_Interp *interp = CallbackInterp(state);
    if (interp == nullptr) {
        return TCL_ERROR;
    }
    Tcl_Obj *cmd = Tcl_DuplicateObj(script);
    if (words != nullptr) {
        Tcl_ListObjAppendList(interp, cmd, words);
    }
    Tcl_IncrRefCount(cmd);
    int code;
    {
        Preserved held(interp);
        state->callbacks.depth++;
        code = Tcl_EvalObjEx(interp, cmd, TCL_EVAL_GLOBAL);
        /* Callbacks recorded meanwhile were held back while this one ran. */
        if (--state->callbacks.depth == 0 && state->activeCalls == 0) {
            RemarkPending(state);
        }
    }
    Tcl_DecrRefCount(cmd);
    return code;
}

void RunCallbacks(ChannelState *state, bool verdictsOnly) {
    SealixCallbacks *cb = &state->callbacks;
    Preserved held(state);
    bool closedBefore = IsClosed(state);
    /* The entries left for later keep their order. */
    CallbackQueue later;
    while (!cb->queue.empty()) {
        /* A callback that closed the channel has heard the last of it. */
        Tcl_Interp *interp = CallbackInterp(state);
        if ((IsClosed(state) && !closedBefore) || interp == nullptr || cb->command == nullptr) {
            ClearQueue(cb);
            for (QueuedCallback &e : later) {
                Tcl_DecrRefCount(e.words);
            }
            later.clear();
            break;
        }
        QueuedCallback e = cb->queue.front();
        cb->queue.pop_front();
        if (verdictsOnly && e.kind != QueuedCallback::Verify) {
            later.push_back(e);
            continue;
        }
        int code;
        {
            /* The handshake waits for a verify callback's answer. */
            ValueScope<int> answering(cb->answering, cb->answering + (e.kind == QueuedCallback::Verify));
            code = EvalCallback(state, cb->command.get(), e.words);
        }
        switch (e.kind) {
        case QueuedCallback::Info:
            /* A failing info script changes nothing; its error is not reported. */
            break;
        case QueuedCallback::Error:
            if (code != TCL_OK && CallbackInterp(state) != nullptr) {
                Tcl_BackgroundError(interp);
            }
            break;
        case QueuedCallback::Verify: {
            if (e.step < 0 || static_cast<size_t>(e.step) >= cb->steps.size()) {
                break;
            }
            VerifyStep &step = cb->steps[e.step];
            /* An interpreter deleted by the script itself gives no verdict: OpenSSL's stands. */
            step.answer = CallbackInterp(state) != nullptr ? TakeAnswer(interp, code) : VerifyAnswer::NoOpinion;
            if (IsClosed(state)) {
                step.answer = VerifyAnswer::Refuse;
            }
            if (StepVerdict(step) == 0) {
                DropAfterRefusal(state);
            }
            break;
        }
        }
        Tcl_DecrRefCount(e.words);
    }
    if (!later.empty()) {
        cb->queue.insert(cb->queue.begin(), later.begin(), later.end());
        MarkPending(state);
    }
    if (cb->phase == VerifyPhase::Asked) {
        cb->phase = VerifyPhase::Answered;
        /* The sessions issued meanwhile stand for this verdict now. */
        if (state->server) {
            SettleHeldSessions(state, !IsClosed(state) && RefusalText(state) == nullptr);
        }
    }
}

bool AnswerHandshake(ChannelState *state, bool verdictsOnly) {
    RunCallbacks(state, verdictsOnly);
    if (!IsClosed(state) && state->sniPhase == SniPhase::Asking) {
        ChooseSniContext(state);
    }
    return !IsClosed(state);
}

void ForgetCallbacks(ChannelState *state) {
    SealixCallbacks *cb = &state->callbacks;
    if (cb == nullptr) {
        return;
    }
    bool waiting = AnswersPending(state);
    ClearQueue(cb);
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
        Tcl_Preserve(state);
        tp->records.push_back(state);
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
     * Held, but not as a procedure of the layer: the scripts that the
     * notification runs get their callbacks (the failure, say) at once.
     */
    Preserved held(state);
    int mask;
    {
        CountScope scripts(state->callbacks.allowScripts);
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
        }
    }
    if (!IsClosed(state) && mask != 0) {
        Tcl_NotifyChannel(state->channel, mask);
    }
}
