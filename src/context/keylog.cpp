/*
 * keylog.cpp --
 *
 *	The key log of a context (-keylog, or SSLKEYLOGFILE): connection
 *	secrets in the NSS key log format for analysers such as Wireshark.
 *	Whoever reads the file decrypts the traffic, so it is opened once,
 *	when the context is made, and only if it is a regular file of this
 *	user that nobody else may read.
 */

#include "context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

/*
 * Why the open file FD may not receive secrets, or NULL when it may. A
 * second link to the file would let secrets reach a file that was never
 * meant to be a key log.
 */
const char *Refusal(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return Tcl_ErrnoMsg(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    if (st.st_uid != geteuid()) {
        return "owned by another user";
    }
    if ((st.st_mode & 077) != 0) {
        static thread_local char text[80];
        snprintf(text, sizeof text, "mode %04o gives group or others access (it must be 0600 or stricter)",
                 static_cast<unsigned>(st.st_mode & 07777));
        return text;
    }
    if (st.st_nlink != 1) {
        return "it has more than one link";
    }
    return nullptr;
}

/* Why PATH could not be opened, in words that name the usual traps. */
const char *OpenFailure(const char *path, int error) {
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            return "a symbolic link (a key log is never opened through one)";
        }
        if (!S_ISREG(st.st_mode)) {
            return "not a regular file";
        }
    }
    return Tcl_ErrnoMsg(error);
}

}  // namespace

/*
 * Never through a link, never waiting for a reader (a FIFO opens at once
 * or fails), never inherited by a child process.
 */
std::unique_ptr<KeyLog> KeyLog::Open(const char *path, const char **reason) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        *reason = OpenFailure(path, errno);
        return nullptr;
    }
    if ((*reason = Refusal(fd)) != nullptr) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<KeyLog>(new KeyLog(fd));
}

KeyLog::~KeyLog() { close(fd_); }

/*
 * Called inside OpenSSL, which is why nothing but a write(2) to a regular
 * file happens here. A line goes in one write on a file opened to append,
 * so processes sharing the file do not cut each other's lines; a line that
 * cannot be written (a full disk) is lost, never waited for.
 */
void KeyLog::Append(const char *line) {
    std::string text(line);
    text.push_back('\n');
    ssize_t n;
    do {
        n = write(fd_, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
}

bool OpenKeyLog(Tcl_Interp *interp, const ContextOptions &o, std::unique_ptr<KeyLog> *log) {
    if (o.keyLog == nullptr) {
        return true;
    }
    const char *reason = nullptr;
    *log = KeyLog::Open(o.keyLog, &reason);
    if (*log) {
        return true;
    }
    if (o.keyLogFromEnv) {
        ReportKeyLogEnv(o.keyLogName, reason);
        return true;
    }
    Tcl_AppendResult(interp, "unable to set key log file ", o.keyLogName, ": ", reason, nullptr);
    Tcl_SetErrorCode(interp, "SEALIX", "KEYLOG", nullptr);
    return false;
}

/*
 * The environment is the process's, not an import's: there is no import
 * to fail, and every context made under the same value would say the same
 * thing. So the refusal is said once per value, on the process's stderr,
 * and the contexts go without a key log.
 */
void ReportKeyLogEnv(const char *name, const char *reason) {
    static Tcl_Mutex mutex;
    static std::string reported;
    Tcl_MutexLock(&mutex);
    bool fresh = reported != name;
    if (fresh) {
        reported = name;
    }
    Tcl_MutexUnlock(&mutex);
    if (fresh) {
        fprintf(stderr, "sealix: SSLKEYLOGFILE \"%s\" is not used: %s\n", name, reason);
        fflush(stderr);
    }
}

/* One line of the NSS key log format. */
void OnKeyLogLine(const SSL *ssl, const char *line) {
    ContextExtras *x = Extras(SSL_get_SSL_CTX(ssl));
    if (x != nullptr && x->keyLog) {
        x->keyLog->Append(line);
    }
}
