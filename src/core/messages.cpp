/*
 * messages.cpp --
 *
 *	What messages may quote, and OpenSSL's reasons in words. A private
 *	key or its password is given to the import as an option value; a
 *	careless script can slip one into another option's place, and Tcl
 *	records the words of a failing command for errorInfo and the error
 *	stack. Neither may carry them on.
 */

#include "internal.h"

#include <cctype>
#include <cstring>

bool PemText(const char *text) { return text != nullptr && strstr(text, "-----BEGIN") != nullptr; }

std::string QuotedWord(const char *word) {
    size_t length = strlen(word);
    bool shown = length <= 32 && !PemText(word) && strstr(word, "-----") == nullptr;
    for (size_t i = 0; shown && i < length; i++) {
        unsigned char c = static_cast<unsigned char>(word[i]);
        shown = !isspace(c) && !iscntrl(c);
    }
    if (shown) {
        return std::string("\"") + word + "\"";
    }
    return "(a word of " + std::to_string(length) + " bytes, not shown)";
}

bool ParseChoice(Tcl_Interp *interp, const char *option, const char *value, const char *const *words, int count,
                 int *index) {
    for (int i = 0; i < count; i++) {
        if (strcmp(value, words[i]) == 0) {
            *index = i;
            return true;
        }
    }
    std::string choices;
    for (int i = 0; i < count; i++) {
        choices += (i == 0 ? "" : i == count - 1 ? " or " : ", ") + std::string(words[i]);
    }
    Tcl_AppendResult(interp, "bad ", option, " ", QuotedWord(value).c_str(), ": must be ", choices.c_str(), nullptr);
    return false;
}

void FreshErrorStack(Tcl_Interp *interp, const char *where, bool keepErrorInfo) {
    Tcl_Obj *options = Tcl_GetReturnOptions(interp, TCL_ERROR);
    Tcl_IncrRefCount(options);
    Tcl_Obj *key = Tcl_NewStringObj("-errorstack", -1);
    Tcl_IncrRefCount(key);
    Tcl_Obj *stack = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, stack, Tcl_NewStringObj("INNER", -1));
    Tcl_Obj *name = Tcl_NewStringObj(where, -1);
    Tcl_ListObjAppendElement(nullptr, stack, Tcl_NewListObj(1, &name));
    Tcl_DictObjPut(nullptr, options, key, stack);
    Tcl_DecrRefCount(key);
    /* Without errorInfo of its own, Tcl adds the failing command as the script wrote it. */
    if (!keepErrorInfo) {
        key = Tcl_NewStringObj("-errorinfo", -1);
        Tcl_IncrRefCount(key);
        Tcl_DictObjRemove(nullptr, options, key);
        Tcl_DecrRefCount(key);
    }
    Tcl_Obj *result = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(result);
    Tcl_SetReturnOptions(interp, options);
    Tcl_SetObjResult(interp, result);
    Tcl_DecrRefCount(result);
    Tcl_DecrRefCount(options);
}

int FailHidingWords(Tcl_Interp *interp, const char *command) {
    FreshErrorStack(interp, command, false);
    return TCL_ERROR;
}

const char *TakeSslReason(void) { return SslReasonText(ERR_get_error()); }

const char *SslReasonText(unsigned long error) {
    /*
     * OpenSSL 3 queues a failed system call (a missing file, say) with the
     * errno as its reason and no text for it; the text is the system's.
     */
    if (ERR_SYSTEM_ERROR(error)) {
        static thread_local char text[128];
        return strerror_r(static_cast<int>(ERR_GET_REASON(error)), text, sizeof text);
    }
    return ERR_reason_error_string(error);
}
