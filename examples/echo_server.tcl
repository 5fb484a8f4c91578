# echo_server.tcl --
#
#	A TLS echo server that requires client certificates: every line a
#	client sends comes back to it. Clients must present a certificate
#	issued by a CA in cafile. Event-driven: any number of clients at once.
#
#	Usage: tclsh echo_server.tcl port certfile keyfile cafile
#
#	A test PKI and a run, from the top of the source tree (after
#	./build.sh demo):
#
#	    cd /tmp && openssl req -x509 -newkey rsa:2048 -nodes -days 1 \
#	        -subj "/CN=Demo CA" -keyout ca.key -out ca.pem
#	    for n in server client; do
#	        openssl req -newkey rsa:2048 -nodes -subj /CN=$n -keyout $n.key -out $n.csr
#	        openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -days 1 \
#	            -extfile <(echo subjectAltName=DNS:localhost) -out $n.pem
#	    done; cd -
#	    TCLLIBPATH=$PWD/build/sealix tclsh examples/echo_server.tcl \
#	        8443 /tmp/server.pem /tmp/server.key /tmp/ca.pem &
#	    printf 'hello\nworld\n' | TCLLIBPATH=$PWD/build/sealix tclsh \
#	        examples/event_client.tcl localhost 8443 /tmp/ca.pem /tmp/client.pem /tmp/client.key
#
#	or with openssl as the client:
#
#	    openssl s_client -connect localhost:8443 -CAfile /tmp/ca.pem \
#	        -cert /tmp/client.pem -key /tmp/client.key -quiet

package require sealix

if {[llength $argv] != 4} {
    puts stderr "usage: tclsh [file tail [info script]] port certfile keyfile cafile"
    exit 2
}
lassign $argv port certfile keyfile cafile

proc log {text} {
    puts "[clock format [clock seconds] -format %T] $text"
}

# Each client: the handshake is driven from events, so that a slow or
# silent client never holds up the others.
proc accept {chan addr port} {
    fconfigure $chan -blocking 0 -buffering line
    fileevent $chan readable [list handshake $chan "$addr:$port"]
}

proc handshake {chan who} {
    if {[catch {sealix::handshake $chan} done]} {
        log "$who: $done"
        close $chan
        return
    }
    if {!$done} {
        return
    }
    set peer [sealix::status $chan]
    log "$who: [dict get $peer subject] ([dict get $peer cipher])"
    fileevent $chan readable [list echo $chan $who]
}

proc echo {chan who} {
    if {[catch {gets $chan line} n]} {
        log "$who: $n"
        close $chan
    } elseif {$n >= 0} {
        if {[catch {puts $chan $line} err]} {
            log "$who: $err"
            close $chan
        }
    } elseif {[eof $chan]} {
        log "$who: closed"
        close $chan
    }
}

# SSL errors of a connection, reported here instead of as background
# errors; verification keeps the library's verdict.
proc report {what chan args} {
    if {$what eq "error"} {
        log "$chan: TLS error: [lindex $args 0]"
    }
    return
}

if {[catch {
    sealix::socket -server accept -certfile $certfile -keyfile $keyfile \
        -cafile $cafile -require 1 -command report $port
} listener]} {
    puts stderr "cannot serve: $listener"
    exit 1
}
log "echo server on port [lindex [fconfigure $listener -sockname] 2],\
     client certificates required"
vwait forever
