# memserver.tcl --
#
#	The server of the memory benchmark: accepts connections on
#	127.0.0.1:PORT, makes each a TLS server channel (or leaves it plain)
#	and echoes every line, driven by the event loop.  Prints READY once it
#	listens.
#
#	memserver.tcl TRANSPORT PORT CERT KEY CONTEXT
#	    TRANSPORT tls|plain; CONTEXT own (one context per import) or
#	    model (every import shares one context through -model).

lassign $argv transport port cert key context
set options [list -server 1 -certfile $cert -keyfile $key -request 0]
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
    if {$::transport eq "tls"} {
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

socket -server accept -myaddr 127.0.0.1 $port
puts READY
flush stdout
vwait forever
