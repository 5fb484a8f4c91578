# event_client.tcl --
#
#	An event-driven, non-blocking TLS client: it connects in the
#	background, drives the handshake with sealix::handshake from
#	fileevents, then sends every line read from stdin and prints every
#	line that comes back. Nothing in it ever blocks.
#
#	Usage: tclsh event_client.tcl host port ?cafile? ?certfile keyfile?
#
#	cafile names the CA certificates (PEM) to trust besides the system's;
#	certfile and keyfile are a client certificate for servers that want
#	one. The host name is checked against the server's certificate.
#	Against examples/echo_server.tcl (see there for a test PKI):
#
#	    printf 'hello\nworld\n' | TCLLIBPATH=$PWD/build/sealix tclsh \
#	        examples/event_client.tcl localhost 8443 /tmp/ca.pem /tmp/client.pem /tmp/client.key
#
#	or against openssl's server, which answers each line reversed:
#
#	    openssl s_server -accept 8443 -cert /tmp/server.pem -key /tmp/server.key -rev &
#	    echo hello | TCLLIBPATH=$PWD/build/sealix tclsh \
#	        examples/event_client.tcl localhost 8443 /tmp/ca.pem

package require sealix

if {[llength $argv] ni {2 3 5}} {
    puts stderr "usage: tclsh [file tail [info script]] host port ?cafile? ?certfile keyfile?"
    exit 2
}
lassign $argv host port cafile certfile keyfile

set options {}
if {$cafile ne ""} {lappend options -cafile $cafile}
if {$certfile ne ""} {lappend options -certfile $certfile -keyfile $keyfile}

# Replies still expected, and whether stdin has ended.
set pending 0
set inputDone 0

proc finish {code {message ""}} {
    if {$message ne ""} {puts stderr $message}
    set ::result $code
}

# Writable: the connection is up (or failed); go on with the handshake
# until it is complete.
proc handshake {chan} {
    if {[catch {sealix::handshake $chan} done]} {
        set why [fconfigure $chan -error]
        finish 1 [expr {$why ne "" ? "cannot connect: $why" : $done}]
        return
    }
    if {!$done} {
        return
    }
    fileevent $chan writable {}
    set peer [sealix::status $chan]
    puts stderr "connected to [dict get $peer subject] ([dict get $peer cipher])"
    fileevent $chan readable [list reply $chan]
    fconfigure stdin -blocking 0
    fileevent stdin readable [list send $chan]
}

proc send {chan} {
    if {[gets stdin line] >= 0} {
        puts $chan $line
        incr ::pending
    } elseif {[eof stdin]} {
        fileevent stdin readable {}
        set ::inputDone 1
        if {$::pending == 0} {finish 0}
    }
}

proc reply {chan} {
    if {[catch {gets $chan line} n]} {
        finish 1 "reading failed: $n"
    } elseif {$n >= 0} {
        puts $line
        incr ::pending -1
        if {$::inputDone && $::pending <= 0} {finish 0}
    } elseif {[eof $chan]} {
        finish [expr {$::pending > 0}] "connection closed by the server"
    }
}

# SSL errors arrive here rather than as background errors.
proc report {what chan args} {
    if {$what eq "error"} {
        puts stderr "TLS error: [lindex $args 0]"
    }
    return
}

if {[catch {sealix::socket -async {*}$options -command report $host $port} chan]} {
    puts stderr "cannot connect: $chan"
    exit 1
}
fconfigure $chan -blocking 0 -buffering line
fileevent $chan writable [list handshake $chan]
# A bound on the whole conversation, so that a silent server cannot keep
# the client waiting for ever.
after 30000 {finish 1 "timed out"}
vwait ::result
close $chan
exit $::result
