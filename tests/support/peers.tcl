# External TLS peer processes for tests: start, wait until ready, stop, reap.
# Every wait is bounded, and only processes started here are ever signalled.

namespace eval ::peers {
    variable procs  [dict create] ;# pid -> {name chan log stdin}
    variable logs   [dict create] ;# name -> log path of the latest run
    variable dnLogs [dict create] ;# log path -> 1 for openssl's own programs
    variable tmpdirs {}
    variable logdir ""
    variable python ""
    variable claims {}        ;# ports this process claimed (freeport)
    variable wake
    array set wake {n 0}
}

# Test files start at once: each draws its ports from a sequence of its own.
expr {srand(([pid] * 7919 + [clock microseconds]) % 2147483647)}

# Returns a TCP port on 127.0.0.1 that is free and stays ours until this
# process ends, for a peer process to listen on. Drawn at random below the
# kernel's ephemeral range: a port the kernel hands out (port 0) is soon
# handed out again, to the next test file asking at the same time or to a
# client socket's local end. A port that is merely free is not enough
# either: test files run in parallel, and between the probe here and the
# peer's bind another file may draw the same port, and one of the two
# peers then fails with "address already in use". So every port handed
# out is first claimed in a directory all test processes share (a file
# named by the port, created exclusively, holding the claimant's pid) and
# only then probed; the claim is dropped when this process cleans up.
# SEALIX_TEST_PORTS=LOW-HIGH narrows the range (to provoke collisions).
proc ::peers::freeport {} {
    variable claims
    lassign [_portRange] low high
    set dir [_claimDir]
    for {set i 0} {$i < 200} {incr i} {
        set port [expr {$low + int(rand() * ($high - $low + 1))}]
        if {![_claim $dir $port]} continue
        if {![catch {socket -server [list apply {{c args} {close $c}}] -myaddr 127.0.0.1 $port} s]} {
            close $s
            lappend claims $port
            return $port
        }
        # Held by a process outside the claims (a peer of another run).
        file delete [file join $dir $port]
    }
    error "no free port between $low and $high on 127.0.0.1"
}

proc ::peers::_portRange {} {
    if {[info exists ::env(SEALIX_TEST_PORTS)]
        && [regexp {^(\d+)-(\d+)$} $::env(SEALIX_TEST_PORTS) -> low high]} {
        return [list $low $high]
    }
    set low 10000
    set high 32767
    if {![catch {open /proc/sys/net/ipv4/ip_local_port_range} f]} {
        set first [lindex [read $f] 0]
        close $f
        if {[string is integer -strict $first] && $first > $low + 1000} {set high [expr {$first - 1}]}
    }
    list $low $high
}

proc ::peers::_claimDir {} {
    set base /tmp
    if {[info exists ::env(TMPDIR)] && $::env(TMPDIR) ne ""} {set base $::env(TMPDIR)}
    set dir [file join [file normalize $base] sealix-ports]
    file mkdir $dir
    return $dir
}

# Claims PORT for this process; 0 when a live process holds it. A claim
# whose process is gone (a test killed by its timeout, perhaps before it
# wrote its pid) is taken over once it is a few seconds old, so that a
# file just being written is not.
proc ::peers::_claim {dir port} {
    set path [file join $dir $port]
    for {set try 0} {$try < 2} {incr try} {
        if {![catch {open $path {WRONLY CREAT EXCL}} f]} {
            puts $f [pid]
            close $f
            return 1
        }
        if {[catch {
            set f [open $path]
            set owner [string trim [read $f]]
            close $f
            set age [expr {[clock seconds] - [file mtime $path]}]
        }]} continue
        if {$age < 5 || ([string is integer -strict $owner] && [alive $owner])} {return 0}
        catch {file delete $path}
    }
    return 0
}

# Drops the claims of this process.
proc ::peers::_unclaim {} {
    variable claims
    if {$claims eq ""} return
    set dir [_claimDir]
    foreach port $claims {catch {file delete [file join $dir $port]}}
    set claims {}
}

# Returns a fresh, empty directory that peers::cleanup removes.
proc ::peers::tmpdir {} {
    variable tmpdirs
    set base /tmp
    if {[info exists ::env(TMPDIR)] && $::env(TMPDIR) ne ""} {set base $::env(TMPDIR)}
    for {set i 0} {$i < 100} {incr i} {
        set d [file join [file normalize $base] \
                   [format sealix-%d-%06x [pid] [expr {int(rand()*0xffffff)}]]]
        if {![file exists $d]} {
            file mkdir $d
            lappend tmpdirs $d
            return $d
        }
    }
    error "cannot create a temp directory under $base"
}

proc ::peers::_logdir {} {
    variable logdir
    if {$logdir eq "" || ![file isdirectory $logdir]} {set logdir [tmpdir]}
    return $logdir
}

# Sleeps while servicing events, so a server in this interp can accept the
# peer's connection while we wait for it.
proc ::peers::_sleep {ms} {
    variable wake
    set k [incr wake(n)]
    after $ms [list set ::peers::wake($k) 1]
    vwait ::peers::wake($k)
    unset wake($k)
}

# Returns 1 while PID runs; exited-but-unreaped (zombie) counts as dead.
proc ::peers::alive {pid} {
    if {[catch {set f [open /proc/$pid/stat]}]} {return 0}
    set stat [read $f]
    close $f
    expr {[regexp {.*\) ([A-Za-z])} $stat -> st] && $st ni {Z X x}}
}

proc ::peers::_tail {log {n 20}} {
    if {[catch {set f [open $log]}]} {return "(no log)"}
    set lines [split [string trimright [read $f]] \n]
    close $f
    join [lrange $lines end-[expr {$n-1}] end] \n
}

# Starts CMDLIST in the background with stdout+stderr in a log file and
# returns its pid.  Options:
#   -ready RE   wait until the log matches RE (regexp -line)
#   -port P     wait until 127.0.0.1:P accepts a plain TCP connection.  The
#               probe is a real connection the server must accept and drop:
#               it shows up as a failed handshake and uses up one accept of
#               servers limited to N connections, so prefer -ready.
#   -timeout ms bound for either wait (default 10000)
#   -stdin B    1: stdin stays an open pipe (peers::stdin); 0: /dev/null
proc ::peers::start {name cmd args} {
    variable procs
    variable logs
    set o [dict create -port "" -ready "" -timeout 10000 -stdin 0]
    foreach {k v} $args {
        if {![dict exists $o $k]} {error "unknown option \"$k\": use [join [dict keys $o] {, }]"}
        dict set o $k $v
    }
    set log [file join [_logdir] $name.log]
    for {set i 2} {[file exists $log]} {incr i} {
        set log [file join [_logdir] $name-$i.log]
    }
    # A pipeline channel lets stop reap the child deterministically (a
    # blocking close waits for it); exec ... & leaves reaping to chance.
    # Tcl refuses a write pipeline with redirected stdin, hence sh for -stdin 0.
    if {[dict get $o -stdin]} {
        set pipeline [list {*}$cmd > $log 2>@1]
    } else {
        set pipeline [list sh -c {exec "$@" </dev/null} sh {*}$cmd > $log 2>@1]
    }
    set chan [open |$pipeline w]
    fconfigure $chan -buffering none -translation binary
    set pid [lindex [pid $chan] 0]
    dict set procs $pid [dict create name $name chan $chan log $log \
                             stdin [dict get $o -stdin]]
    dict set logs $name $log
    variable dnLogs
    foreach word $cmd {
        if {[file tail $word] eq "openssl"} {dict set dnLogs $log 1}
    }

    set ms [dict get $o -timeout]
    set deadline [expr {[clock milliseconds] + $ms}]
    set re [dict get $o -ready]
    set port [dict get $o -port]
    while {$re ne "" || $port ne ""} {
        if {$re ne "" && [regexp -line -- $re [log $pid]]} {
            set re ""
            continue
        }
        if {$re eq "" && ![catch {close [socket 127.0.0.1 $port]}]} {
            break
        }
        if {![alive $pid]} {
            stop $pid
            error "peer $name exited before it was ready:\n[_tail $log]"
        }
        if {[clock milliseconds] > $deadline} {
            stop $pid
            error "peer $name not ready after $ms ms:\n[_tail $log]"
        }
        _sleep 25
    }
    return $pid
}

# Returns the channel feeding the stdin of PID (started with -stdin 1).
proc ::peers::stdin {pid} {
    variable procs
    if {![dict exists $procs $pid] || ![dict get $procs $pid stdin]} {
        error "no stdin pipe for pid $pid"
    }
    dict get $procs $pid chan
}

# Returns the log text of peer NAME (latest run) or of a pid from start.
proc ::peers::log {name} {
    variable procs
    variable logs
    if {[dict exists $procs $name]} {
        set path [dict get $procs $name log]
    } elseif {[dict exists $logs $name]} {
        set path [dict get $logs $name]
    } else {
        error "unknown peer \"$name\""
    }
    if {[catch {open $path} f]} {return ""}
    set text [read $f]
    close $f
    variable dnLogs
    if {[dict exists $dnLogs $path]} {set text [dnOneline $text]}
    return $text
}

# openssl's programs print names as "CN = x, O = y" up to OpenSSL 3.1 and
# as "CN=x, O=y" from 3.2 on: the older form, whichever printed them.
proc ::peers::dnOneline {text} {
    regsub -all {\m(C|ST|L|O|OU|CN|DC|UID|emailAddress|serialNumber)=(?! )} $text {\1 = }
}

# The version of an openssl program (default: the one on PATH), e.g. 3.5.9.
proc ::peers::opensslVersion {{cli openssl}} {
    versionOf [exec $cli version]
}

# The openssl programs at hand, one per OpenSSL version: the one on PATH
# and those named in SEALIX_MORE_OPENSSL (blank-separated paths), as a
# dict version -> program.
proc ::peers::opensslClis {} {
    set clis [list openssl]
    if {[info exists ::env(SEALIX_MORE_OPENSSL)]} {lappend clis {*}$::env(SEALIX_MORE_OPENSSL)}
    set out [dict create]
    foreach cli $clis {
        if {[catch {opensslVersion $cli} v] || [dict exists $out $v]} continue
        dict set out $v $cli
    }
    return $out
}

# The version in an OpenSSL version text ("OpenSSL 3.0.19 27 Jan 2026").
proc ::peers::versionOf {text} {
    if {![regexp {OpenSSL (\d+\.\d+\.\d+)} $text -> v]} {error "no OpenSSL version in \"$text\""}
    return $v
}

# Returns 1 if PID exited within MS milliseconds (events are serviced).
proc ::peers::wait {pid {ms 10000}} {
    set deadline [expr {[clock milliseconds] + $ms}]
    while {[alive $pid]} {
        if {[clock milliseconds] > $deadline} {return 0}
        _sleep 20
    }
    return 1
}

proc ::peers::_gone {pid ms} {
    set deadline [expr {[clock milliseconds] + $ms}]
    while {[alive $pid]} {
        if {[clock milliseconds] > $deadline} {return 0}
        after 20
    }
    return 1
}

# Stops PID (TERM, then KILL) and reaps it.  Returns its exit code, or the
# signal name (e.g. SIGTERM) if it was killed; "" for unknown pids.
proc ::peers::stop {pid} {
    variable procs
    if {![dict exists $procs $pid]} {return ""}
    set chan [dict get $procs $pid chan]
    dict unset procs $pid
    if {[alive $pid]} {
        catch {exec kill -TERM $pid}
        if {![_gone $pid 2000]} {
            catch {exec kill -KILL $pid}
            _gone $pid 2000
        }
    }
    # A blocking close waits for the child; should it somehow still run,
    # detach instead of hanging the test run.
    if {[alive $pid]} {fconfigure $chan -blocking 0}
    catch {close $chan} msg opts
    set ec [expr {[dict exists $opts -errorcode] ? [dict get $opts -errorcode] : "NONE"}]
    switch -- [lindex $ec 0] {
        CHILDSTATUS {return [lindex $ec 2]}
        CHILDKILLED {return [lindex $ec 2]}
        default {return 0}
    }
}

# Stops every peer started so far.
proc ::peers::stopall {} {
    variable procs
    foreach pid [dict keys $procs] {stop $pid}
}

# Stops all peers and removes the temp directories (kept when the
# environment variable SEALIX_KEEP_TMP is set, for post-mortems).
proc ::peers::cleanup {} {
    variable tmpdirs
    variable logdir
    variable logs
    stopall
    _unclaim
    if {![info exists ::env(SEALIX_KEEP_TMP)]} {
        foreach d $tmpdirs {catch {file delete -force $d}}
    }
    set tmpdirs {}
    set logdir ""
    set logs [dict create]
    variable dnLogs [dict create]
    return
}

# tclsh runs the "exit" command even when a script just ends, so wrapping
# it catches every normal way out of a test file.
if {[info commands ::peers::_exit] eq ""} {
    rename ::exit ::peers::_exit
    proc ::exit {{code 0}} {
        catch ::peers::cleanup
        ::peers::_exit $code
    }
}

# A relay on 127.0.0.1 to PORT that records every byte its clients send
# (socat -r): returns {port pid file}, for a test that must show what went
# on the wire.
proc ::peers::wiretap {port} {
    set tapPort [freeport]
    set file [file join [tmpdir] wire-$tapPort]
    set pid [start wiretap-$tapPort [list socat -r $file \
        TCP-LISTEN:$tapPort,bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:$port] -port $tapPort]
    list $tapPort $pid $file
}

# Returns the pid of "openssl s_server" on 127.0.0.1:PORT.  Its stdin is
# kept open: s_server quits after the first connection once stdin hits EOF.
proc ::peers::openssl_server {port cert key {extra {}}} {
    start openssl-$port [list openssl s_server -accept 127.0.0.1:$port \
                             -cert $cert -key $key {*}$extra] \
        -stdin 1 -ready {^ACCEPT$}
}

# Returns the pid of "gnutls-serv --echo" on PORT.  gnutls-serv has no bind
# address option and listens on all interfaces; it flushes
# "Echo Server listening on IPv4 0.0.0.0 port P...done" once it listens.
proc ::peers::gnutls_server {port cert key {extra {}}} {
    start gnutls-$port [list gnutls-serv --echo --port $port \
                            --x509certfile $cert --x509keyfile $key {*}$extra] \
        -ready "listening on IPv4 .* port $port\\.\\.\\.done"
}

proc ::peers::_python {} {
    variable python
    # Resolve once: the pyenv shim costs a shell start per call.
    if {$python eq ""} {
        set python [exec python3 -c {import sys; print(sys.executable)}]
    }
    return $python
}

proc ::peers::_echo_script {} {
    set path [file join [_logdir] tls_echo_server.py]
    if {[file exists $path]} {return $path}
    set f [open $path w]
    puts $f {
import argparse, socket, ssl, threading

p = argparse.ArgumentParser()
p.add_argument("--port", type=int, required=True)
p.add_argument("--cert", required=True)
p.add_argument("--key", required=True)
p.add_argument("--tls", choices=["1.2", "1.3"])
p.add_argument("--cafile")
p.add_argument("--require-client-cert", action="store_true")
a = p.parse_args()

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(a.cert, a.key)
if a.tls:
    v = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}[a.tls]
    ctx.minimum_version = ctx.maximum_version = v
if a.cafile:
    ctx.load_verify_locations(a.cafile)
    ctx.verify_mode = ssl.CERT_REQUIRED if a.require_client_cert else ssl.CERT_OPTIONAL
elif a.require_client_cert:
    raise SystemExit("--require-client-cert needs --cafile")

def say(*words):
    print(*words, flush=True)

def serve(raw, addr):
    raw.settimeout(30)
    try:
        with ctx.wrap_socket(raw, server_side=True) as s:
            cert = s.getpeercert() or {}
            cn = [v for rdn in cert.get("subject", ()) for k, v in rdn if k == "commonName"]
            say("HANDSHAKE", addr[1], s.version(), s.cipher()[0], "peer=" + ",".join(cn))
            total = 0
            while True:
                data = s.recv(65536)
                if not data:
                    break
                s.sendall(data)
                total += len(data)
            say("EOF", addr[1], total)
            try:
                s.unwrap()
            except (OSError, ValueError):
                pass
    except Exception as e:
        say("ERROR", addr[1], type(e).__name__, e)
    finally:
        raw.close()

srv = socket.create_server(("127.0.0.1", a.port), backlog=16)
say("READY")
while True:
    conn, addr = srv.accept()
    threading.Thread(target=serve, args=(conn, addr), daemon=True).start()
}
    close $f
    return $path
}

# Returns the pid of a Python ssl echo server on 127.0.0.1:PORT.  OPTS keys:
# tls_version (1.2|1.3), cafile, require_client_cert (bool).
proc ::peers::python_tls_server {port cert key {opts {}}} {
    set cmd [list [_python] -u [_echo_script] --port $port --cert $cert --key $key]
    dict for {k v} $opts {
        switch -- $k {
            tls_version {lappend cmd --tls $v}
            cafile {lappend cmd --cafile $v}
            require_client_cert {if {$v} {lappend cmd --require-client-cert}}
            default {error "unknown option \"$k\": use tls_version, cafile, require_client_cert"}
        }
    }
    start python-$port $cmd -ready {^READY$}
}
