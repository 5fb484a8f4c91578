# pair.tcl --
#
#	Both ends of a TLS connection in this interpreter: a sealix server on a
#	loopback port and a sealix client, their handshakes driven from the
#	event loop (a blocking handshake of one end would wait for the other
#	for ever). Every wait is bounded.

namespace eval ::pair {
    variable state
    array set state {}
}

proc ::pair::Accept {opts chan addr port} {
    variable state
    if {[catch {sealix::import $chan -server 1 {*}$opts} msg]} {
        set state(server) [list error $msg]
        ::close $chan
        return
    }
    fconfigure $chan -blocking 0
    set state(serverChan) $chan
    fileevent $chan readable [list ::pair::Drive server $chan]
    ::pair::Drive server $chan
}

proc ::pair::Drive {side chan} {
    variable state
    if {[info exists state($side)]} return
    if {[catch {sealix::handshake $chan} done]} {
        set state($side) [list error $done]
        fileevent $chan readable {}
        fileevent $chan writable {}
    } elseif {$done} {
        set state($side) ok
        fileevent $chan readable {}
        fileevent $chan writable {}
    }
}

# Starts a sealix server with SERVEROPTS for one connection; returns its
# port. pair::wait gives its result, pair::close closes it.
proc ::pair::listen {serverOpts} {
    variable state
    array unset state
    set listener [socket -server [list ::pair::Accept $serverOpts] -myaddr 127.0.0.1 0]
    set state(listener) $listener
    lindex [fconfigure $listener -sockname] 2
}

# Waits at most MS for the server's handshake; returns {channel result}.
proc ::pair::wait {{ms 10000}} {
    variable state
    set deadline [expr {[clock milliseconds] + $ms}]
    while {![info exists state(server)] && [clock milliseconds] < $deadline} {
        after 5 [list set ::pair::state(tick) 1]
        vwait ::pair::state(tick)
    }
    if {![info exists state(server)]} {set state(server) {error timeout}}
    list [expr {[info exists state(serverChan)] ? $state(serverChan) : ""}] $state(server)
}

# Connects a client with CLIENTOPTS to a server with SERVEROPTS; returns a
# dict: client and server (channels or ""), and clientResult and
# serverResult ("ok" or {error message}). pair::close closes both.
proc ::pair::open {serverOpts clientOpts {ms 10000}} {
    variable state
    set port [listen $serverOpts]
    set chan [socket 127.0.0.1 $port]
    if {[catch {sealix::import $chan {*}$clientOpts} msg]} {
        ::close $chan
        ::close $state(listener)
        return -code error $msg
    }
    fconfigure $chan -blocking 0
    set state(clientChan) $chan
    fileevent $chan readable [list ::pair::Drive client $chan]
    fileevent $chan writable [list ::pair::Drive client $chan]
    set deadline [expr {[clock milliseconds] + $ms}]
    while {!([info exists state(client)] && ([info exists state(server)]
            || [lindex $state(client) 0] eq "error"))} {
        if {[clock milliseconds] > $deadline} break
        after 5 [list set ::pair::state(tick) 1]
        vwait ::pair::state(tick)
    }
    # A server that fails after the client finished still reports in time.
    if {[info exists state(client)] && ![info exists state(server)]} {
        set until [expr {[clock milliseconds] + 500}]
        while {![info exists state(server)] && [clock milliseconds] < $until} {
            after 5 [list set ::pair::state(tick) 1]
            vwait ::pair::state(tick)
        }
    }
    foreach side {client server} {
        if {![info exists state($side)]} {set state($side) {error timeout}}
    }
    dict create client $state(clientChan) \
        server [expr {[info exists state(serverChan)] ? $state(serverChan) : ""}] \
        clientResult $state(client) serverResult $state(server)
}

proc ::pair::close {} {
    variable state
    foreach key {clientChan serverChan listener} {
        if {[info exists state($key)]} {catch {::close $state($key)}}
    }
    array unset state
}
