# httpserver.tcl --
#
#	The sealix side of the first-byte benchmark: a keep-alive HTTP/1.1
#	server on 127.0.0.1:PORT, event-driven, that answers every request
#	with a body of SIZE bytes, written with puts and one flush as a Tcl
#	script would; an HTTP/1.0 request (openssl s_time -www) is answered
#	and the connection closed, as HTTP/1.0 asks.  Prints READY once it
#	listens.
#
#	httpserver.tcl TRANSPORT PORT CERT KEY SIZE
#	    TRANSPORT tls (sealix::socket -server with -certfile and -keyfile
#	    only) or plain (Tcl's socket -server).

lassign $argv transport port cert key size
set body [string repeat x $size]

proc accept {chan addr port} {
    fconfigure $chan -blocking 0 -buffering full -translation {auto crlf}
    fileevent $chan readable [list request $chan]
}

proc drop {chan} {
    unset -nocomplain ::close($chan)
    close $chan
}

# Reads the request head line by line; the blank line ends it.
proc request {chan} {
    if {[catch {gets $chan line} n]} {
        drop $chan
        return
    }
    if {$n < 0} {
        if {[eof $chan]} {drop $chan}
        return
    }
    if {$line ne ""} {
        if {[string match "* HTTP/1.0" $line]} {set ::close($chan) 1}
        return
    }
    puts $chan "HTTP/1.1 200 OK"
    puts $chan "Content-Type: text/plain"
    puts $chan "Content-Length: [string length $::body]"
    puts $chan ""
    puts -nonewline $chan $::body
    if {[catch {flush $chan}] || [info exists ::close($chan)]} {drop $chan}
}

if {$transport eq "tls"} {
    package require sealix
    sealix::socket -server accept -myaddr 127.0.0.1 -certfile $cert -keyfile $key $port
} else {
    socket -server accept -myaddr 127.0.0.1 $port
}
puts READY
flush stdout
vwait forever
