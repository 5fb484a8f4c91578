// libFuzzer target for the TLS layer as a Tcl script sees it: one
// interpreter with the extension, one end of a socket pair made into a Tcl
// channel and imported, and the fuzzer's bytes arriving from the other end.
// Built twice: FUZZ_SERVER=1 imports the server end (the input plays the
// client), FUZZ_SERVER=0 the client end (the input plays the server).
//
// Input layout: byte 0 chooses the run, byte 1 the callback's behaviour,
// byte 2 what the script does once the handshake is over, the rest is the
// peer's part.
//   bit 0  non-blocking: fileevent-driven, a bounded number of
//          Tcl_DoOneEvent(TCL_DONT_WAIT) steps; otherwise blocking commands
//   bit 1  -command callback (its behaviour: byte 1)
//   bit 2  the peer is a real in-process OpenSSL endpoint that completes
//          the handshake; the rest is then a script of its moves (records,
//          key updates, corrupt bytes, truncation, close_notify); without
//          it the rest is written raw as the peer's flight
//   bit 3  TLS 1.2 only
//   bit 4  verification: the server asks for a client certificate, the
//          client verifies the server against the generated certificate
//   bits 5-7  raw flights: delivered in pieces of 8 << n bytes (0: at once);
//          with the real peer, bit 5: a signal (with a handler, without
//          SA_RESTART) interrupts the script's thread every 200 us, as in
//          an application that has timers or child processes
// Byte 2:
//   bits 0-1  what it writes: a line, 20000 bytes, 100000 bytes, ten
//          lines flushed one by one
//   bit 2  small socket buffers (writes meet EAGAIN and partial writes);
//          not for blocking raw flights, which go in before the run
//   bit 3  asks the channel's options and state
//   bit 4  reads through a 16-byte channel buffer
//   bit 5  closes its writing side after writing
//   bit 6  takes the layer off after writing and reads on in plain text
//   bit 7  -buffering none
//
// Run: build with tests/fuzz/run.sh (or cmake -DSEALIX_FUZZ=ON with
// clang++), then  build-fuzz/tests/fuzz/fuzz_server CORPUS tests/fuzz/seeds/server
// Seeds: tests/fuzz/capture-seeds.py records real flights of openssl
// s_client and s_server on loopback.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <tcl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sealix.h"

#ifndef FUZZ_SERVER
#error "FUZZ_SERVER must be 0 or 1"
#endif

namespace {

constexpr size_t kMaxInput = 1 << 16;
// Event-loop steps of a non-blocking run, and the longest wait between two
// of them when the loop is idle (the peer thread may still be working).
constexpr int kEventSteps = 300;
constexpr int kIdleWaitMs = 5;
// Steps (of at most 1 ms when idle) for a closed channel to finish.
constexpr int kCloseSteps = 1000;
// Socket timeouts of the in-process peer: the upper bound of any of its waits.
constexpr int kPeerTimeoutMs = 200;
constexpr int kMaxPeerOps = 64;
// How long the peer goes on reading once its script is over.
constexpr int kPeerDrainMs = 5000;

Tcl_Interp *interp;
std::string tempDir;
std::string keyFile, certFile;
SSL_CTX *peerCtx;

// Helpers run in the interpreter. Every wait in them ends: the peer's end
// is shut down once its part is over, so a blocking read meets end of file.
const char *kScript = R"TCL(
namespace eval fuzz {
    variable cbAction 0
    variable cbAt 0
    variable ncb 0
    variable done 0
    variable after 0
}
interp bgerror {} {apply {args {}}}
# SEALIX_FUZZ_TRACE=1 in the environment: what one input does, on stderr.
proc fuzz::trace {args} {
    if {[info exists ::env(SEALIX_FUZZ_TRACE)]} { puts stderr "fuzz [clock milliseconds]: $args" }
}
proc fuzz::step {script} {
    set code [catch {uplevel 1 $script} r]
    trace [string range $script 0 40] -> $code [string range $r 0 80]
}
proc fuzz::alive {chan} { expr {$chan in [chan names]} }
# The -command callback; byte 1 of the input chooses what it does, and on
# which call when it closes the channel.
proc fuzz::cb {args} {
    variable ncb
    variable cbAction
    variable cbAt
    incr ncb
    trace callback $args
    set chan [lindex $args 1]
    set verify [expr {[lindex $args 0] eq "verify"}]
    switch -- $cbAction {
        1 { catch {sealix::status $chan}; catch {sealix::connection $chan} }
        2 { if {$ncb == $cbAt} { catch {close $chan} } }
        3 { catch {read $chan} }
        4 { if {$ncb == $cbAt} { catch {sealix::unimport $chan} } }
        5 { catch {puts -nonewline $chan x; flush $chan} }
        6 { if {$verify} { return 1 } }
        7 { if {$verify} { return 0 } }
        8 { error "callback fails" }
        9 { if {$verify} { return maybe } }
        10 { catch {gets $chan} }
        11 { catch {fconfigure $chan -blocking [expr {$ncb % 2}]} }
    }
    return ""
}
# The script's part once the handshake is over (or has failed).
proc fuzz::talk {chan} {
    variable after
    switch -- [expr {$after & 3}] {
        0 { step {puts -nonewline $chan "hello over tls\n"; flush $chan} }
        1 { step {puts -nonewline $chan [string repeat a 20000]; flush $chan} }
        2 { step {puts -nonewline $chan [string repeat b 100000]; flush $chan} }
        3 { for {set i 0} {$i < 10 && [alive $chan]} {incr i} { step {puts $chan "line $i"; flush $chan} } }
    }
    if {($after & 8) && [alive $chan]} {
        step {fconfigure $chan}
        step {list [chan pending input $chan] [chan pending output $chan] [fblocked $chan] [eof $chan]}
        step {sealix::status -local $chan}
    }
    if {($after & 32) && [alive $chan]} { step {chan close $chan write} }
    if {($after & 64) && [alive $chan]} { step {sealix::unimport $chan} }
}
proc fuzz::setup {chan} {
    variable after
    if {$after & 16} { fconfigure $chan -buffersize 16 }
    if {$after & 128} { fconfigure $chan -buffering none }
}
proc fuzz::blocking {chan opts} {
    if {[catch {sealix::import $chan {*}$opts} r]} { trace import: $r; close $chan; return }
    setup $chan
    step {sealix::handshake $chan}
    if {[alive $chan]} { talk $chan }
    if {[alive $chan]} { step {sealix::status $chan} }
    if {[alive $chan]} { step {gets $chan} }
    if {[alive $chan]} { step {read $chan} }
    if {[alive $chan]} { step {sealix::connection $chan} }
    if {[alive $chan]} { step {close $chan} }
}
proc fuzz::nbstart {chan opts} {
    variable done 0
    fconfigure $chan -blocking 0
    if {[catch {sealix::import $chan {*}$opts} r]} { trace import: $r; close $chan; set done 1; return }
    setup $chan
    fileevent $chan readable [list fuzz::onread $chan]
    fileevent $chan writable [list fuzz::onwrite $chan]
}
proc fuzz::onwrite {chan} {
    set code [catch {sealix::handshake $chan} r]
    trace handshake -> $code $r
    if {$code} {
        fileevent $chan writable {}
    } elseif {$r} {
        fileevent $chan writable {}
        talk $chan
    }
}
proc fuzz::onread {chan} {
    variable done
    set code [catch {read $chan 4096} r]
    trace read -> $code [string length $r] [string range $r 0 60]
    if {$code || [eof $chan]} {
        catch {close $chan}
        set done 1
    }
}
proc fuzz::finish {chan} {
    if {[alive $chan]} { catch {close $chan} }
}
)TCL";

void Die(const char *what) {
    fprintf(stderr, "fuzz harness: %s: %s\n", what, interp ? Tcl_GetStringResult(interp) : "");
    abort();
}

void Trace(const std::string &text) {
    if (getenv("SEALIX_FUZZ_TRACE")) fprintf(stderr, "fuzz: %s\n", text.c_str());
}

void Eval(const std::string &script) {
    if (Tcl_EvalEx(interp, script.c_str(), -1, TCL_EVAL_GLOBAL) != TCL_OK) {
        Die(script.c_str());
    }
}

// Calls script procedure PROC (fuzz::blocking or fuzz::nbstart) with the
// channel's NAME and the import options OPTS as two words, whatever they hold.
void CallStart(const char *proc, const std::string &name, Tcl_Obj *opts) {
    Tcl_Obj *cmd = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(cmd);
    Tcl_ListObjAppendElement(nullptr, cmd, Tcl_NewStringObj(proc, -1));
    Tcl_ListObjAppendElement(nullptr, cmd, Tcl_NewStringObj(name.c_str(), -1));
    Tcl_ListObjAppendElement(nullptr, cmd, opts);
    if (Tcl_EvalObjEx(interp, cmd, TCL_EVAL_GLOBAL) != TCL_OK) Die(proc);
    Tcl_DecrRefCount(cmd);
}

void RemoveTempDir() {
    if (tempDir.empty()) return;
    unlink(keyFile.c_str());
    unlink(certFile.c_str());
    rmdir(tempDir.c_str());
}

void SetTimeouts(int fd, int ms) {
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void SetBuffers(int fd, bool small) {
    int size = small ? 4096 : 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// ---- The in-process peer -------------------------------------------------

// A BIO straight on the peer's socket that can flip one bit of the byte
// stream it writes, or stop the stream short at a given offset (a record
// cut in the middle, then the TCP half-close).
struct PeerLink {
    int fd;
    size_t outPos = 0;
    size_t flipAt = SIZE_MAX;
    unsigned char flipMask = 1;
    size_t cutAt = SIZE_MAX;
    bool cut = false;
    // Reads answer "retry" instead of waiting (a peer that only looks).
    bool dontWait = false;
};

int PeerWrite(BIO *bio, const char *data, int len) {
    auto *link = static_cast<PeerLink *>(BIO_get_data(bio));
    if (link->cut || len <= 0) return -1;
    std::vector<char> buf(data, data + len);
    if (link->flipAt >= link->outPos && link->flipAt < link->outPos + len) {
        buf[link->flipAt - link->outPos] ^= static_cast<char>(link->flipMask);
    }
    size_t n = static_cast<size_t>(len);
    if (link->cutAt < link->outPos + n) {
        n = link->cutAt > link->outPos ? link->cutAt - link->outPos : 0;
        link->cut = true;
    }
    size_t off = 0;
    while (off < n) {
        ssize_t w = send(link->fd, buf.data() + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) return -1;
        off += static_cast<size_t>(w);
    }
    link->outPos += n;
    if (link->cut) {
        shutdown(link->fd, SHUT_WR);
        return -1;
    }
    return len;
}

int PeerRead(BIO *bio, char *data, int len) {
    auto *link = static_cast<PeerLink *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t r = recv(link->fd, data, static_cast<size_t>(len), link->dontWait ? MSG_DONTWAIT : 0);
    if (r < 0 && link->dontWait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        BIO_set_retry_read(bio);
    }
    return r > 0 ? static_cast<int>(r) : -1;
}

long PeerCtrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD *PeerMethod() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fuzz peer");
        BIO_meth_set_write(m, PeerWrite);
        BIO_meth_set_read(m, PeerRead);
        BIO_meth_set_ctrl(m, PeerCtrl);
        return m;
    }();
    return method;
}

// Takes what the layer writes until it closes: a blocking writer on the
// other end must never be left waiting. Past the deadline the socket is
// shut both ways, which fails such a writer instead.
void ReadUntilClosed(int fd) {
    char buf[16384];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerDrainMs);
    while (std::chrono::steady_clock::now() < deadline) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    }
    shutdown(fd, SHUT_RDWR);
}

struct PeerJob {
    int fd;
    bool tls12;
    std::vector<uint8_t> script;
    std::atomic<bool> done{false};
};

// Completes the handshake as the layer's peer, then plays the script: each
// step an opcode byte and its arguments. Ends with the TCP half-close and
// reads until the layer closes (or the socket timeout).
void *PeerMain(void *arg) {
    auto *job = static_cast<PeerJob *>(arg);
    PeerLink link;
    link.fd = job->fd;
    BIO *bio = BIO_new(PeerMethod());
    BIO_set_data(bio, &link);
    BIO_set_init(bio, 1);
    SSL *ssl = SSL_new(peerCtx);
    SSL_set_bio(ssl, bio, bio);
    if (job->tls12) SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
    if (FUZZ_SERVER) {
        SSL_set_connect_state(ssl);
        SSL_set_tlsext_host_name(ssl, "localhost");
    } else {
        SSL_set_accept_state(ssl);
    }
    bool alive = SSL_do_handshake(ssl) == 1;
    const std::vector<uint8_t> &s = job->script;
    size_t i = 0;
    auto next = [&]() -> uint8_t { return i < s.size() ? s[i++] : 0; };
    for (int op = 0; alive && i < s.size() && op < kMaxPeerOps; op++) {
        switch (next() % 8) {
        case 0: {  // application data, from the script, padded
            size_t len = 1 + next() * 64u;
            std::string data;
            while (data.size() < len && i < s.size()) data.push_back(static_cast<char>(next()));
            data.resize(len, 'x');
            alive = SSL_write(ssl, data.data(), static_cast<int>(len)) > 0;
            break;
        }
        case 1:  // key update (TLS 1.3), sent at once
            if (SSL_version(ssl) == TLS1_3_VERSION) {
                SSL_key_update(ssl, next() & 1 ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED);
                alive = SSL_do_handshake(ssl) == 1;
            }
            break;
        case 2: {  // read what the layer has sent, if anything comes soon
            struct pollfd p = {link.fd, POLLIN, 0};
            if (poll(&p, 1, 1) == 1) {
                char buf[4096];
                link.dontWait = true;
                int r = 0;
                for (int n = 0; n < 64 && (r = SSL_read(ssl, buf, sizeof buf)) > 0; n++) {
                }
                if (r <= 0 && SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) alive = false;
                link.dontWait = false;
            }
            break;
        }
        case 3:  // close_notify, then no more records
            SSL_shutdown(ssl);
            alive = false;
            break;
        case 4: {  // raw bytes in the middle of the record stream
            size_t len = 1 + next() % 64;
            std::string raw;
            while (raw.size() < len) raw.push_back(static_cast<char>(next()));
            send(link.fd, raw.data(), raw.size(), MSG_NOSIGNAL);
            link.outPos += raw.size();
            break;
        }
        case 5:  // one bit flipped somewhere in what follows
            link.flipAt = link.outPos + next();
            link.flipMask = static_cast<unsigned char>(1u << (next() % 8));
            break;
        case 6: {  // the stream stops short somewhere in what follows
            size_t hi = next();
            link.cutAt = link.outPos + hi * 256 + next();
            break;
        }
        case 7:  // TCP half-close without close_notify
            alive = false;
            break;
        }
    }
    shutdown(link.fd, SHUT_WR);
    ReadUntilClosed(link.fd);
    SSL_free(ssl);
    ERR_clear_error();
    job->done = true;
    return nullptr;
}

// The peer's end for raw flights: the input goes in from the main thread,
// and this one takes what the layer writes.
void *RawPeerMain(void *arg) {
    auto *job = static_cast<PeerJob *>(arg);
    ReadUntilClosed(job->fd);
    job->done = true;
    return nullptr;
}

// ---- Signals -------------------------------------------------------------

void OnSignal(int) {}

struct Ticker {
    pthread_t target;
    std::atomic<bool> stop{false};
};

void *TickerMain(void *arg) {
    auto *ticker = static_cast<Ticker *>(arg);
    while (!ticker->stop) {
        pthread_kill(ticker->target, SIGUSR1);
        usleep(200);
    }
    return nullptr;
}

// ---- One run ---------------------------------------------------------------

std::string ImportOptions(uint8_t mode) {
    std::string opts;
    if (FUZZ_SERVER) {
        opts = "-server 1 -certfile {" + certFile + "} -keyfile {" + keyFile + "}";
        if (mode & 0x10) opts += " -request 1 -cafile {" + certFile + "}";
    } else {
        if (mode & 0x10) {
            opts = "-servername localhost -cafile {" + certFile + "}";
        } else {
            opts = "-request 0 -servername localhost";
        }
    }
    if (mode & 0x08) opts += " -tls1.3 0";
    if (mode & 0x02) opts += " -command fuzz::cb";
    opts += " -timeout 2000";
    return opts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;  // no SA_RESTART: system calls fail with EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    // A key log named by the environment would be written outside the temp dir.
    unsetenv("SSLKEYLOGFILE");
    Tcl_FindExecutable((*argc > 0) ? (*argv)[0] : nullptr);
    interp = Tcl_CreateInterp();
    if (Sealix_Init(interp) != TCL_OK) Die("Sealix_Init");

    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sealix-fuzz-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) Die("mkdtemp");
    tempDir = buf.data();
    keyFile = tempDir + "/key.pem";
    certFile = tempDir + "/cert.pem";
    atexit(RemoveTempDir);
    Eval("sealix::misc req 2048 {" + keyFile + "} {" + certFile + "} {CN localhost}");
    Eval(kScript);

    peerCtx = SSL_CTX_new(TLS_method());
    SSL_CTX_set_security_level(peerCtx, 0);
    if (SSL_CTX_use_certificate_file(peerCtx, certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(peerCtx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        Die("peer credentials");
    }
    SSL_CTX_set_verify(peerCtx, SSL_VERIFY_NONE, nullptr);

    // Every set of options must import, or the runs would only test refusals.
    for (int mode : {0x00, 0x1a}) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) Die("socketpair");
        Tcl_Channel chan = Tcl_MakeFileChannel(reinterpret_cast<ClientData>(static_cast<intptr_t>(fds[0])),
                                               TCL_READABLE | TCL_WRITABLE);
        Tcl_RegisterChannel(interp, chan);
        const std::string name = Tcl_GetChannelName(chan);
        Eval("sealix::import " + name + " " + ImportOptions(static_cast<uint8_t>(mode)));
        Eval("close " + name);
        close(fds[1]);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > kMaxInput) return -1;
    const uint8_t mode = data[0];
    const uint8_t cbByte = data[1];
    const uint8_t afterByte = data[2];
    const bool nonBlocking = mode & 0x01;
    const bool realPeer = mode & 0x04;
    const uint8_t *rest = data + 3;
    const size_t restLen = size - 3;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) Die("socketpair");
    const bool small = (afterByte & 0x04) && (realPeer || nonBlocking);
    SetBuffers(fds[0], small);
    SetBuffers(fds[1], small);
    const int peer = fds[1];

    Tcl_Channel chan = Tcl_MakeFileChannel(reinterpret_cast<ClientData>(static_cast<intptr_t>(fds[0])),
                                           TCL_READABLE | TCL_WRITABLE);
    Tcl_RegisterChannel(interp, chan);
    const std::string name = Tcl_GetChannelName(chan);

    Eval("set fuzz::ncb 0; set fuzz::cbAction " + std::to_string(cbByte % 12) + "; set fuzz::cbAt " +
         std::to_string(1 + cbByte / 12) + "; set fuzz::after " + std::to_string(afterByte));

    PeerJob job;
    job.fd = peer;
    job.tls12 = (mode & 0x08) != 0;
    pthread_t peerThread;
    SetTimeouts(peer, kPeerTimeoutMs);
    if (realPeer) job.script.assign(rest, rest + restLen);
    if (pthread_create(&peerThread, nullptr, realPeer ? PeerMain : RawPeerMain, &job) != 0) {
        Die("pthread_create");
    }
    Ticker ticker;
    ticker.target = pthread_self();
    pthread_t tickerThread;
    const bool signals = realPeer && (mode & 0x20);
    if (signals && pthread_create(&tickerThread, nullptr, TickerMain, &ticker) != 0) Die("pthread_create");

    // A raw flight goes in whole before a blocking run (the buffers hold
    // it), piece by piece between the steps of a non-blocking one.
    size_t fed = 0;
    const size_t piece = (mode >> 5) ? (size_t{8} << (mode >> 5)) : restLen;
    auto feed = [&]() {
        if (realPeer || fed == restLen + 1) return;
        if (fed < restLen) {
            size_t n = std::min(piece, restLen - fed);
            ssize_t w = send(peer, rest + fed, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) fed += static_cast<size_t>(w);
        }
        if (fed == restLen) {
            shutdown(peer, SHUT_WR);
            fed = restLen + 1;
        }
    };

    const std::string opts = ImportOptions(mode);
    Tcl_Obj *optsObj = Tcl_NewStringObj(opts.c_str(), -1);
    Tcl_IncrRefCount(optsObj);
    if (!nonBlocking) {
        while (!realPeer && fed <= restLen) feed();
        CallStart("fuzz::blocking", name, optsObj);
    } else {
        CallStart("fuzz::nbstart", name, optsObj);
        Tcl_Obj *doneVar = Tcl_NewStringObj("fuzz::done", -1);
        Tcl_IncrRefCount(doneVar);
        for (int step = 0; step < kEventSteps; step++) {
            feed();
            int handled = Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
            Tcl_Obj *done = Tcl_ObjGetVar2(interp, doneVar, nullptr, TCL_GLOBAL_ONLY);
            int isDone = 0;
            if (done && Tcl_GetBooleanFromObj(nullptr, done, &isDone) == TCL_OK && isDone) break;
            if (Tcl_GetChannel(interp, name.c_str(), nullptr) == nullptr) break;
            if (!handled) {
                struct pollfd p = {fds[0], POLLIN, 0};
                poll(&p, 1, kIdleWaitMs);
            }
        }
        Tcl_DecrRefCount(doneVar);
    }
    Tcl_DecrRefCount(optsObj);
    Eval("fuzz::finish " + name);
    // A closed channel may live on in a background flush, and timers may
    // remain: run the loop until the socket is really closed, so that
    // nothing of this input reaches the next one.
    bool closed = false;
    for (int step = 0; step < kCloseSteps && !closed; step++) {
        closed = job.done;
        if (!closed && !Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
            struct pollfd p = {peer, POLLIN, 0};
            poll(&p, 1, 1);
        }
    }
    if (!closed) {
        // Still open, with nothing coming: cut the connection so that the
        // writes still waiting fail and the channel goes.
        Trace("the channel was not closed after " + std::to_string(kCloseSteps) + " steps");
        shutdown(peer, SHUT_RDWR);
    }
    for (int step = 0; step < 50 && Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT); step++) {
    }
    if (signals) {
        ticker.stop = true;
        pthread_join(tickerThread, nullptr);
    }
    pthread_join(peerThread, nullptr);
    close(peer);
    ERR_clear_error();
    return 0;
}
