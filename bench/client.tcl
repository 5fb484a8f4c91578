# client.tcl --
#
#	The Tcl client side of the benchmarks, run as its own process so that
#	nothing else in the interpreter (peer pipes, timers) takes part.
#
#	bulk TRANSPORT MODE DIRECTION PORT BYTES CAFILE
#	    TRANSPORT tls|plain, MODE blocking|fcopy|fileevent, DIRECTION
#	    send|recv.  Speaks the request protocol of peer.py and prints
#	    RESULT bytes seconds cpu-seconds cipher, and before it FD n for
#	    the descriptor of the socket (for counting its system calls)
#	handshake PORT SECONDS CONTEXT IMPORT-OPTIONS...
#	    CONTEXT own|model.  Sequential connect, import, handshake, close
#	    for SECONDS; prints RESULT connections seconds cpu-seconds
#	resume PORT SECONDS IMPORT-OPTIONS...
#	    Sequential connections to openssl s_server -www, each imported
#	    with the same options, sending GET / and reading the page to its
#	    end, for SECONDS after one untimed first connection; prints RESULT
#	    connections seconds cpu-seconds resumed-connections bytes-read
#	memory TRANSPORT PORT COUNT WARM SERVERPID CONTEXT TALK IMPORT-OPTIONS...
#	    Opens COUNT connections that each complete a handshake and (TALK
#	    line) one echoed line or (TALK none) nothing more, then reads its
#	    own and the server's VmRSS (KiB);
#	    prints RSS <label> <server-kib> <client-kib> for the labels before
#	    (no connection), warm (WARM connections) and after (COUNT).

set block 65536
set header 32

proc cpu {} {
    set f [open /proc/self/stat]
    set stat [read $f]
    close $f
    # Fields after the parenthesised command name; utime and stime are the
    # 12th and 13th of them, in clock ticks.
    regexp {\) (.*)$} $stat -> rest
    set fields [split $rest " "]
    expr {([lindex $fields 11] + [lindex $fields 12]) / double($::clktck)}
}

proc rss {pid} {
    set f [open /proc/$pid/status]
    set text [read $f]
    close $f
    if {![regexp {VmRSS:\s+(\d+)} $text -> kib]} {error "no VmRSS for $pid"}
    return $kib
}

proc now {} {expr {[clock microseconds] / 1e6}}

proc request {s mode n} {
    puts -nonewline $s [format %-*s $::header "$mode $n"]
    flush $s
}

# Waits, bounded, until the event handlers set ::done.
proc await {what {ms 120000}} {
    set id [after $ms [list set ::done "timeout: $what"]]
    vwait ::done
    after cancel $id
    if {$::done ne "ok"} {error $::done}
    set ::done ""
}

proc connect {transport port cafile} {
    set s [socket 127.0.0.1 $port]
    fconfigure $s -translation binary -buffersize $::block -buffering full
    set cipher -
    if {$transport eq "tls"} {
        sealix::import $s -cafile $cafile -servername localhost
        sealix::handshake $s
        set cipher [dict get [sealix::status $s] cipher]
    }
    return [list $s $cipher]
}

# Prints FD n for every socket descriptor of this process.
proc socketFds {} {
    foreach link [glob -nocomplain /proc/self/fd/*] {
        if {![catch {file readlink $link} to] && [string match socket:* $to]} {
            puts "FD [file tail $link]"
        }
    }
}

proc bulk {transport mode direction port n cafile} {
    lassign [connect $transport $port $cafile] s cipher
    socketFds
    # A byte array: comparing or slicing it as a string would convert it.
    set data [binary format x$::block]
    set t0 [now]
    set c0 [cpu]
    set ::got 0
    set ::done ""
    if {$mode ne "blocking"} {fconfigure $s -blocking 0}
    if {$direction eq "send"} {
        request $s RECV $n
        switch -- $mode {
            blocking {
                for {set sent 0} {$sent + $::block <= $n} {incr sent $::block} {
                    puts -nonewline $s $data
                }
                puts -nonewline $s [string range $data 0 [expr {$n - $sent - 1}]]
                flush $s
            }
            fcopy {
                set zero [open /dev/zero rb]
                fconfigure $zero -buffersize $::block
                fcopy $zero $s -size $n -command [list apply {{bytes args} {
                    set ::done [expr {$args eq "" ? "ok" : "fcopy: $args"}]
                }}]
                await "fcopy of $n bytes"
                close $zero
            }
            fileevent {
                set ::left $n
                fileevent $s writable [list apply {{s data} {
                    set k [expr {min($::left, [string length $data])}]
                    puts -nonewline $s [expr {$k == [string length $data] ? $data : [string range $data 0 [expr {$k - 1}]]}]
                    if {[incr ::left -$k] == 0} {
                        fileevent $s writable {}
                        set ::done ok
                    }
                }} $s $data]
                await "writing $n bytes"
            }
        }
        # The server's answer, once it has counted every byte.
        if {$mode eq "blocking"} {
            set ok [read $s 3]
        } else {
            set ::ok ""
            fileevent $s readable [list apply {{s} {
                append ::ok [read $s]
                if {[string length $::ok] >= 3} {set ::done ok} elseif {[eof $s]} {set ::done "eof before OK"}
            }} $s]
            await "the server's OK"
            set ok $::ok
        }
        if {$ok ne "OK\n"} {error "server answered \"$ok\""}
    } else {
        request $s SEND $n
        switch -- $mode {
            blocking {
                while {$::got < $n} {
                    set d [read $s [expr {min($::block, $n - $::got)}]]
                    if {[string length $d] == 0} {error "early end of file after $::got bytes"}
                    incr ::got [string length $d]
                }
            }
            fcopy {
                set null [open /dev/null wb]
                fconfigure $null -buffersize $::block
                fcopy $s $null -size $n -command [list apply {{bytes args} {
                    set ::got $bytes
                    set ::done [expr {$args eq "" ? "ok" : "fcopy: $args"}]
                }}]
                await "fcopy of $n bytes"
                close $null
            }
            fileevent {
                set ::want $n
                fileevent $s readable [list apply {{s} {
                    set d [read $s $::block]
                    incr ::got [string length $d]
                    if {$::got >= $::want} {
                        set ::done ok
                    } elseif {[eof $s]} {
                        set ::done "early end of file after $::got bytes"
                    }
                }} $s]
                await "reading $n bytes"
            }
        }
        if {$::got != $n} {error "received $::got of $n bytes"}
    }
    set c1 [cpu]
    set t1 [now]
    puts [format "RESULT %d %.6f %.3f %s" $n [expr {$t1 - $t0}] [expr {$c1 - $c0}] $cipher]
    fconfigure $s -blocking 1
    close $s
}

# A context to share through -model: an imported channel that never
# handshakes (a socket would hold up a one-connection-at-a-time server).
proc modelChannel {options} {
    set m [open /dev/null r+]
    sealix::import $m {*}$options
    return $m
}

proc handshake {port seconds context options} {
    if {$context eq "model"} {
        lappend options -model [modelChannel $options]
    }
    set count 0
    set c0 [cpu]
    set t0 [now]
    set deadline [expr {$t0 + $seconds}]
    while {[now] < $deadline} {
        set s [socket 127.0.0.1 $port]
        sealix::import $s {*}$options
        sealix::handshake $s
        close $s
        incr count
    }
    set t1 [now]
    puts [format "RESULT %d %.6f %.3f" $count [expr {$t1 - $t0}] [expr {[cpu] - $c0}]]
}

# One request as openssl s_time -www sends it, the answer read to its end:
# the TLS 1.3 session tickets arrive with it.  Returns {resumed bytes}.
proc fetch {port options} {
    set s [socket 127.0.0.1 $port]
    fconfigure $s -translation binary
    sealix::import $s {*}$options
    sealix::handshake $s
    puts -nonewline $s "GET / HTTP/1.0\r\n\r\n"
    flush $s
    set n [string length [read $s]]
    set resumed [dict get [sealix::connection $s] resumed]
    close $s
    list $resumed $n
}

proc resume {port seconds options} {
    # The first connection makes the session the others resume, untimed
    # as in s_time -reuse.
    fetch $port $options
    set count 0
    set resumed 0
    set bytes 0
    set c0 [cpu]
    set t0 [now]
    set deadline [expr {$t0 + $seconds}]
    while {[now] < $deadline} {
        lassign [fetch $port $options] r n
        incr resumed $r
        incr bytes $n
        incr count
    }
    set t1 [now]
    puts [format "RESULT %d %.6f %.3f %d %d" $count [expr {$t1 - $t0}] [expr {[cpu] - $c0}] $resumed $bytes]
}

# Opens connections FROM to TO and sends each its line, then reads every
# echo: the server has finished with these connections.  Waiting for each
# echo before the next connection would cost a delayed acknowledgement
# (about 40 ms) per connection wherever a server writes its session tickets
# and the echo in separate segments.
proc openConnections {transport port options from to talk} {
    set opened {}
    for {set i $from} {$i <= $to} {incr i} {
        set s [socket 127.0.0.1 $port]
        fconfigure $s -translation binary -buffering line
        if {$transport eq "tls"} {
            sealix::import $s {*}$options
            sealix::handshake $s
        }
        if {$talk eq "line"} {
            puts $s "hello $i"
        }
        lappend opened $i $s
    }
    foreach {i s} $opened {
        if {$talk eq "line" && ([gets $s line] < 0 || $line ne "hello $i")} {error "connection $i: no echo"}
        lappend ::conns $s
    }
}

proc memory {transport port count warm serverpid context talk options} {
    if {$transport eq "tls" && $context eq "model"} {
        lappend options -model [modelChannel $options]
    }
    puts "RSS before [rss $serverpid] [rss [pid]]"
    set ::conns {}
    openConnections $transport $port $options 1 $warm $talk
    puts "RSS warm [rss $serverpid] [rss [pid]]"
    openConnections $transport $port $options [expr {$warm + 1}] $count $talk
    puts "RSS after [rss $serverpid] [rss [pid]]"
    flush stdout
}

set clktck [exec getconf CLK_TCK]
set args [lassign $argv what]
if {$what ne "bulk" || [lindex $args 0] eq "tls"} {
    package require sealix
}
switch -- $what {
    bulk {bulk {*}$args}
    handshake {
        set options [lassign $args port seconds context]
        handshake $port $seconds $context $options
    }
    resume {
        set options [lassign $args port seconds]
        resume $port $seconds $options
    }
    memory {
        set options [lassign $args transport port count warm serverpid context talk]
        memory $transport $port $count $warm $serverpid $context $talk $options
    }
    default {error "unknown benchmark \"$what\""}
}
exit 0
