# thr-worker.tcl --
#
#	Procedures of the worker threads of threads.test, sourced into each
#	worker after the package. Every wait is bounded.

# Reads CHAN, a channel just moved here, with readable events until end
# of file; returns {how-it-ended lines-read last-line}.
proc readToEnd {chan} {
    set ::count 0
    set ::last ""
    unset -nocomplain ::done
    fconfigure $chan -blocking 0 -buffering line
    fileevent $chan readable [list apply {{chan} {
        if {[catch {
            while {[gets $chan line] >= 0} {
                incr ::count
                set ::last $line
            }
        } msg]} {
            set ::done "error: $msg"
        } elseif {[eof $chan]} {
            set ::done eof
        }
    }} $chan]
    set id [after 30000 {set ::done timeout}]
    vwait ::done
    after cancel $id
    close $chan
    list $::done $::count $::last
}

# Takes over CHAN, detached by another thread, and reads it to the end.
proc attachAndRead {chan} {
    thread::attach $chan
    readToEnd $chan
}

# Reads LINES lines of CHAN here, then hands the channel on to thread TID.
proc moveBack {chan tid lines} {
    fconfigure $chan -blocking 1 -buffering line
    for {set i 0} {$i < $lines} {incr i} {
        gets $chan
    }
    thread::transfer $tid $chan
    return $lines
}

# Waits with a readable event for CHAN's failure; returns {code message}.
proc waitForFailure {chan} {
    unset -nocomplain ::failed
    fconfigure $chan -blocking 0
    fileevent $chan readable [list apply {{chan} {
        set ::failed [list [catch {read $chan} msg] $msg]
    }} $chan]
    set id [after 10000 {set ::failed "no event"}]
    vwait ::failed
    after cancel $id
    close $chan
    return $::failed
}

# --- A TLS echo server and its clients, all in this thread -----------------

proc note {args} {
    if {[lindex $args 0] eq "info" && [lrange $args 2 3] eq {handshake done}} {
        incr ::handshakes([lindex $args 1])
    }
}

# Starts a TLS echo server with a callback; returns its port.
proc startServer {cert key} {
    set ::served 0
    set ::serverOpts [list -server 1 -certfile $cert -keyfile $key -command note]
    set ::listener [socket -server acceptTls -myaddr 127.0.0.1 0]
    lindex [fconfigure $::listener -sockname] 2
}

proc acceptTls {sock addr port} {
    sealix::import $sock {*}$::serverOpts
    fconfigure $sock -blocking 0 -buffering line
    fileevent $sock readable [list echoLine $sock]
}

proc echoLine {sock} {
    if {[catch {gets $sock line} n]} {
        close $sock
        return
    }
    if {$n >= 0} {
        puts $sock $line
    } elseif {[eof $sock]} {
        close $sock
        incr ::served
    }
}

# Waits until the server has seen COUNT clients to the end; returns how many it saw.
proc waitServed {count} {
    set deadline [expr {[clock milliseconds] + 20000}]
    while {$::served < $count && [clock milliseconds] < $deadline} {
        after 20 {set ::tick 1}
        vwait ::tick
    }
    return $::served
}

# COUNT clients of the server on PORT, at once, each sending LINES lines
# and reading them back; returns {clients lines-echoed handshakes ok|...}.
proc runClients {port cafile count lines} {
    set ::pending $count
    set ::echoed 0
    set ::failures {}
    for {set i 0} {$i < $count} {incr i} {
        set c [sealix::import [socket 127.0.0.1 $port] -cafile $cafile -servername localhost -command note]
        fconfigure $c -blocking 0 -buffering full
        set ::toSend($c) $lines
        set ::toRead($c) $lines
        fileevent $c writable [list feedLines $c]
        fileevent $c readable [list takeLines $c]
    }
    set id [after 60000 {set ::pending timeout}]
    while {$::pending ne "timeout" && $::pending > 0} {
        vwait ::pending
    }
    after cancel $id
    set handshakes 0
    foreach {chan n} [array get ::handshakes] {
        if {[info exists ::toRead($chan)]} {incr handshakes $n}
    }
    list $count $::echoed $handshakes [expr {$::failures eq "" && $::pending eq "0" ? "ok" : "$::pending $::failures"}]
}

proc feedLines {c} {
    for {set i 0} {$i < 100 && $::toSend($c) > 0} {incr i} {
        puts $c "client line [incr ::toSend($c) -1]"
    }
    flush $c
    if {$::toSend($c) == 0} {
        fileevent $c writable {}
    }
}

proc takeLines {c} {
    if {[catch {
        while {[gets $c line] >= 0} {
            incr ::echoed
            incr ::toRead($c) -1
        }
    } msg]} {
        lappend ::failures $msg
        set ::toRead($c) 0
    }
    if {$::toRead($c) <= 0 || [eof $c]} {
        close $c
        incr ::pending -1
    }
}
