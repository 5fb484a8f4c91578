/*
 * scripts.cpp --
 *
 *	Where the layer evaluates scripts: the queued -command callbacks and
 *	the verdicts their verify scripts give, the -password, -sni and
 *	-ocspcommand scripts, and the script layer's sealix::password. Each
 *	is evaluated outside OpenSSL, in a window of its channel.
 */

#include "callbacks.h"

#include <iterator>
#include <optional>

namespace {

/* The verify script's answer: none for an empty result, a refusal on failure. */
VerifyAnswer TakeAnswer(Tcl_Interp *interp, int code) {
    if (code != TCL_OK) {
        /* break, continue and return codes are reported with their code, as Tcl's own after does. */
        Tcl_BackgroundException(interp, code);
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

/* Drops the entries that a refused certificate makes moot: further checks, and on a server the progress after them. */
void DropAfterRefusal(ChannelState *state) {
    SealixCallbacks *cb = &state->callbacks;
    bool server = state->server;
    CallbackQueue kept;
    for (QueuedCallback &e : cb->queue) {
        if (e.kind != QueuedCallback::Verify && !(server && e.kind == QueuedCallback::Info)) {
            kept.push_back(std::move(e));
        }
    }
    cb->queue.swap(kept);
}

}  // namespace

int EvalCallback(ChannelState *state, Tcl_Obj *script, Tcl_Obj *words) {
    /* The invariant that every caller relies on, checked in every build. */
    CheckScriptPlace(state);
    Tcl_Interp *interp = CallbackInterp(state);
    if (interp == nullptr) {
        return TCL_ERROR;
    }
    ObjRef cmd;
    cmd.reset(Tcl_DuplicateObj(script));
    if (words != nullptr) {
        Tcl_ListObjAppendList(interp, cmd.get(), words);
    }
    /* A script that no operation of the layer runs (an import's) has a window of its own. */
    std::optional<ScriptWindow> own;
    if (state->window == nullptr) {
        own.emplace(state, Operation::Callbacks);
    }
    Preserved held(interp);
    ScriptRun running(state, Script::Callback);
    return Tcl_EvalObjEx(interp, cmd.get(), TCL_EVAL_GLOBAL);
}

int InvokeCallback(ChannelState *state, Tcl_Obj *script, Tcl_Obj *const words[], int count,
                   void (*onDone)(ChannelState *, int, void *), void *data) {
    /* Callbacks of a deleted interpreter, or of one in another thread, are not run. */
    if (CallbackInterp(state) == nullptr) {
        return TCL_ERROR;
    }
    /* A script without words (-password) is evaluated as it is, not as a list. */
    ObjRef list;
    if (count > 0) {
        list.reset(Tcl_NewListObj(count, words));
    }
    Preserved held(state);
    int code = EvalCallback(state, script, list.get());
    if (onDone != nullptr) {
        onDone(state, code, data);
    }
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
            cb->queue.clear();
            later.clear();
            break;
        }
        QueuedCallback e = std::move(cb->queue.front());
        cb->queue.pop_front();
        if (verdictsOnly && e.kind != QueuedCallback::Verify) {
            later.push_back(std::move(e));
            continue;
        }
        int code;
        {
            /* The handshake waits for a verify callback's answer. */
            ScriptRun running(state, e.kind == QueuedCallback::Verify ? Script::Answer : Script::Callback);
            code = EvalCallback(state, cb->command.get(), e.words.get());
        }
        switch (e.kind) {
        case QueuedCallback::Info:
            /* A failing info script changes nothing; its error is not reported. */
            break;
        case QueuedCallback::Error:
            if (code != TCL_OK && CallbackInterp(state) != nullptr) {
                Tcl_BackgroundException(interp, code);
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
    }
    if (!later.empty()) {
        cb->queue.insert(cb->queue.begin(), std::make_move_iterator(later.begin()),
                         std::make_move_iterator(later.end()));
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

int EvalPasswordCommand(ChannelState *state) {
    CheckScriptPlace(state);
    return Tcl_EvalEx(state->interp, "sealix::password", -1, TCL_EVAL_GLOBAL);
}
