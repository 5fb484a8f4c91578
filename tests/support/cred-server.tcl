# cred-server.tcl --
#
#	A sealix server inside the test interpreter for the credential tests,
#	driven by the event loop, with a line echo and a tiny HTTPS responder,
#	plus the small file helpers those tests share.

set ::bgerrors {}
interp bgerror {} [list apply {{msg opts} {
    lappend ::bgerrors $msg
}}]

# Every accepted connection gets a record in ::conn(ID,...): hs (ok or the
# handshake's error), status (sealix::status once done), request (what it
# read, or {error MESSAGE}), name (the server name it asked for) and done.
set ::nextConn 0
set ::accepted {}
set ::listeners {}

# Listens on a free loopback port; each connection is imported with
# -server 1 and OPTS and served by HANDLER (echo or http).  Returns the port.
proc listen {handler opts} {
    set l [socket -server [list acceptConn $handler $opts] -myaddr 127.0.0.1 0]
    lappend ::listeners $l
    lindex [fconfigure $l -sockname] 2
}

proc closeListeners {} {
    foreach l $::listeners {catch {close $l}}
    set ::listeners {}
}

proc acceptConn {handler opts chan addr port} {
    sealix::import $chan -server 1 {*}$opts
    serve $handler $chan $addr $port
}

# The accept command of a sealix::socket -server: CHAN is already a TLS
# channel, to be served by HANDLER.
proc serve {handler chan addr port} {
    set id [incr ::nextConn]
    set ::chanConn($chan) $id
    lappend ::accepted $id
    fconfigure $chan -blocking 0 -buffering none
    fileevent $chan readable [list shake $id $chan $handler]
}

proc finish {id chan} {
    fileevent $chan readable {}
    catch {close $chan}
    set ::conn($id,done) 1
}

# A failed handshake is recorded together with what a read then reports.
proc shake {id chan handler} {
    if {[catch {sealix::handshake $chan} ok]} {
        set ::conn($id,hs) $ok
        catch {read $chan} msg
        set ::conn($id,request) [list error $msg]
        finish $id $chan
    } elseif {$ok} {
        set ::conn($id,hs) ok
        set ::conn($id,status) [sealix::status $chan]
        set ::conn($id,request) {}
        fileevent $chan readable [list $handler $id $chan]
    }
}

# One line in, "echo: LINE" back, then the server closes.
proc echo {id chan} {
    if {[catch {gets $chan line} n]} {
        set ::conn($id,request) [list error $n]
        finish $id $chan
    } elseif {$n >= 0} {
        set ::conn($id,request) $line
        puts -nonewline $chan "echo: $line\n"
        flush $chan
        finish $id $chan
    } elseif {[eof $chan]} {
        finish $id $chan
    }
}

# Reads a request head and answers with the Host it was asked for.
proc http {id chan} {
    while {[gets $chan line] >= 0} {
        set line [string trimright $line \r]
        if {$line ne ""} {
            lappend ::conn($id,request) $line
            continue
        }
        set host ""
        foreach h $::conn($id,request) {regexp {^Host: (.*)$} $h -> host}
        set body "served $host\n"
        puts -nonewline $chan [join [list "HTTP/1.1 200 OK" "Content-Type: text/plain" \
            "Content-Length: [string length $body]" "Connection: close" "" ""] \r\n]
        puts -nonewline $chan $body
        flush $chan
        finish $id $chan
        return
    }
    if {[eof $chan]} {finish $id $chan}
}

# Runs client CMD (a process) against the server, feeding LINE to its
# stdin, and waits for it to exit and for the server to be done with all
# N connections.  Returns {exitcode log connection-ids}.
proc runClient {name cmd {line ""} {n 1}} {
    set ::accepted {}
    set pid [peers::start $name $cmd -stdin 1]
    if {$line ne ""} {
        set in [peers::stdin $pid]
        puts $in $line
        flush $in
    }
    set exited [peers::wait $pid 15000]
    # N goes into the condition as a value.
    waitUntil [string map [list @N@ $n] {[llength $::accepted] >= @N@ && [llength [lmap id $::accepted {
        if {![info exists ::conn($id,done)]} continue; set id}]] == [llength $::accepted]}] 5000
    set code [peers::stop $pid]
    if {!$exited} {set code timeout}
    list $code [peers::log $name] $::accepted
}

# The certificates in an s_client -showcerts log, as SHA-1 fingerprints
# (leaf first).
proc servedFingerprints {log} {
    set fps {}
    set dir [peers::tmpdir]
    set i 0
    foreach pem [regexp -all -inline {\-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----} $log] {
        lappend fps [pki::fingerprint [writeFile [file join $dir [incr i].pem] $pem\n]]
    }
    return $fps
}
