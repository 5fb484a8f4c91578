# memserver.tcl --
#
#	The echo server of the memory and server-handshake benchmarks: accepts
#	connections on 127.0.0.1:PORT, makes each a TLS server channel (or
#	leaves it plain) and echoes every line, driven by the event loop.
#	Prints READY once it listens.
#
#	memserver.tcl TRANSPORT PORT CERT KEY CONTEXT ?REQUEST?
#	    TRANSPORT tls|plain.  CONTEXT own (sealix::import per connection),
#	    model (every import shares one context through -model) or socket
#	    (sealix::socket -server with only -certfile and -keyfile, as the
#	    manual's server is written).  REQUEST: the -request option of own
#	    and model (default 0); "default" leaves it out.

lassign $argv transport port cert key context request
if {$request eq ""} {set request 0}
set options [list -server 1 -certfile $cert -keyfile $key]
if {$request ne "default"} {lappend options -request $request}
if {$transport eq "tls"} {
    package require sealix
    if {$context eq "model"} {
        # Never handshakes: it only carries the shared context.
        set model [open /dev/null r+]
        sealix::import $model {*}$options
        lappend options -model $model
    }
}

proc accept {sock addr port} {
    if {$::transport eq "tls" && $::context ne "socket"} {
        sealix::import $sock {*}$::options
    }
    fconfigure $sock -blocking 0 -buffering line -translation binary
    fileevent $sock readable [list echo $sock]
}

# The handshake runs inside the layer on the first readable event.
proc echo {sock} {
    if {[catch {gets $sock line} n]} {
        puts "ERROR $n"
        close $sock
    } elseif {$n >= 0} {
        puts $sock $line
    } elseif {[eof $sock]} {
        close $sock
    }
}

if {$transport eq "tls" && $context eq "socket"} {
    sealix::socket -server accept -myaddr 127.0.0.1 -certfile $cert -keyfile $key $port
} else {
    socket -server accept -myaddr 127.0.0.1 $port
}
puts READY
flush stdout
vwait forever
