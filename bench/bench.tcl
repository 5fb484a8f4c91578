# bench.tcl --
#
#	Benchmarks of the sealix TLS layer, each measured against a baseline in
#	the same run.  Started by run.sh, which builds the package and sets
#	TCLLIBPATH:
#	  tclsh8.6 bench.tcl all|server|bulk|events|handshake|resume|memory|accept|firstbyte|syscalls|recv|sresume|wrk|rtt
#	"server" runs the measures of the server side and of the system calls:
#	accept, memory, firstbyte, syscalls, recv, sresume (resumed
#	handshakes), wrk (keep-alive HTTP) and rtt (round trips); "all" runs
#	everything except recv, which bulk contains.
#
#	Environment (all optional):
#	  BENCH_MIB      MiB per bulk transfer (default 512)
#	  BENCH_REPS     rounds of bulk runs, every client once per round (7)
#	  BENCH_SECONDS  rounds of 1 s handshake slices (full and resumed),
#	                 every client or server once per round, and of 2 s
#	                 wrk runs (5)
#	  BENCH_CONNS    idle connections of the memory benchmark (1000)
#	  BENCH_REQUESTS requests (fresh connections) per server, first-byte (30)
#	  BENCH_BODY     response body bytes of the first-byte, resumed-server
#	                 and wrk benchmarks, line bytes of the round trips (100)
#	  BENCH_SYSCALL_MIB   MiB per traced transfer of the syscalls benchmark (64)
#	  BENCH_SYSCALL_REPS  traced transfers per client (3)

set benchDir [file dirname [file normalize [info script]]]
set supportDir [file join [file dirname $benchDir] tests support]
source [file join $supportDir pki.tcl]
source [file join $supportDir peers.tcl]

proc env {name default} {
    if {[info exists ::env($name)] && $::env($name) ne ""} {return $::env($name)}
    return $default
}

set mib      [env BENCH_MIB 512]
set reps     [env BENCH_REPS 7]
set seconds  [env BENCH_SECONDS 5]
set conns    [env BENCH_CONNS 1000]
set requests [env BENCH_REQUESTS 30]
set bodySize [env BENCH_BODY 100]
set sysMib   [env BENCH_SYSCALL_MIB 64]
set sysReps  [env BENCH_SYSCALL_REPS 3]
set tclsh    [info nameofexecutable]
set python   [peers::_python]
set clientTcl [file join $benchDir client.tcl]
set peerPy   [file join $benchDir peer.py]
# Bound for any single measured process.
set limit    300

proc say {args} {puts {*}$args; flush stdout}

proc median {values} {
    set s [lsort -real $values]
    set n [llength $s]
    if {$n % 2} {return [lindex $s [expr {$n / 2}]]}
    expr {([lindex $s [expr {$n / 2 - 1}]] + [lindex $s [expr {$n / 2}]]) / 2.0}
}

# Runs a command to completion (bounded) and returns the words of its
# last line starting with RESULT, or of all lines starting with PREFIX.
proc measure {cmd {prefix RESULT}} {
    if {[catch {exec timeout $::limit {*}$cmd 2>@1} out]} {
        error "[lindex $cmd 0] [lrange $cmd 1 3]... failed: [string range $out 0 600]"
    }
    set lines {}
    foreach line [split $out \n] {
        if {[lindex $line 0] eq $prefix} {lappend lines [lrange $line 1 end]}
    }
    if {$lines eq ""} {error "no $prefix line from [lrange $cmd 0 3]...: $out"}
    if {$prefix eq "RESULT"} {return [lindex $lines end]}
    return $lines
}

proc tclClient {args} {measure [list $::tclsh $::clientTcl {*}$args]}

proc verdict {ratio aim} {
    expr {$ratio >= $aim ? "meets the aim" : "BELOW the aim"}
}

# The figures of the closing summary: measure, value, comparison (>= or
# <=, or "" for none), aim.
set summary {}
proc summarize {measure value {cmp ""} {aim ""}} {
    lappend ::summary [list $measure $value $cmp $aim]
}

proc summaryTable {} {
    if {$::summary eq ""} return
    say ""
    say "Summary: ratios against the baselines measured in this run (and the aims)"
    foreach row $::summary {
        lassign $row measure value cmp aim
        set note ""
        if {$cmp ne ""} {
            set ok [expr "\$value $cmp \$aim"]
            set note [format "aim %s %s: %s" $cmp [format %.4g $aim] [expr {$ok ? "meets the aim" : "MISSES the aim"}]]
        }
        say [format "  %-68s %8.2f  %s" $measure $value $note]
    }
}

# ---------------------------------------------------------------------------
# Bulk transfer against the Python peers (blocking and event-driven).

proc bulkServers {} {
    if {[info exists ::bulkPorts]} {return $::bulkPorts}
    set tls [peers::freeport]
    peers::start py-tls [list $::python -u $::peerPy server --port $tls --tls \
                             --cert [dict get $::pki server.crt] --key [dict get $::pki server.key]] \
        -ready {^READY$}
    set plain [peers::freeport]
    peers::start py-plain [list $::python -u $::peerPy server --port $plain] -ready {^READY$}
    set ::bulkPorts [dict create tls $tls plain $plain]
}

# Server CPU seconds of the connection that just ended: the server logs
# one CONN line per connection once the client has closed.
proc serverCpu {name count} {
    set deadline [expr {[clock milliseconds] + 5000}]
    while {[clock milliseconds] < $deadline} {
        set lines [regexp -all -inline -line {^CONN .*$} [peers::log $name]]
        if {[llength $lines] >= $count} {return [lindex [lindex $lines $count-1] 3]}
        after 20
    }
    return ""
}

# One transfer; returns {MiB/s client-busy% server-busy% cipher client-cpu-s/GiB}.
proc bulkRun {client direction} {
    set bytes [expr {$::mib * 1048576}]
    set ports [bulkServers]
    lassign $client impl mode
    set transport [expr {$impl eq "plain" ? "plain" : "tls"}]
    set port [dict get $ports $transport]
    set logName py-$transport
    set before [regexp -all -line {^CONN } [peers::log $logName]]
    if {$impl eq "python"} {
        set r [measure [list $::python $::peerPy client --port $port --tls \
                            --cafile [dict get $::pki ca.crt] --bytes $bytes --direction $direction]]
    } else {
        set r [tclClient bulk $transport $mode $direction $port $bytes [dict get $::pki ca.crt]]
    }
    lassign $r n secs cpu cipher
    set scpu [serverCpu $logName [expr {$before + 1}]]
    list [expr {$n / 1048576.0 / $secs}] [expr {100.0 * $cpu / $secs}] \
        [expr {$scpu eq "" ? "" : 100.0 * $scpu / $secs}] $cipher [expr {$cpu * 1073741824.0 / $n}]
}

# Runs every client of CLIENTS (dict label -> {impl mode}) REPS times,
# interleaved, in both directions; returns dict direction -> label ->
# {MiB/s client% server% cipher min-MiB/s max-MiB/s client-cpu-s/GiB} (medians).
proc bulkCases {clients {directions {send recv}}} {
    set runs [dict create]
    foreach direction $directions {
        for {set i 0} {$i < $::reps} {incr i} {
            dict for {label client} $clients {
                dict lappend runs $direction,$label [bulkRun $client $direction]
            }
        }
    }
    set out [dict create runs $runs]
    dict for {key list} $runs {
        lassign [split $key ,] direction label
        set cols {}
        foreach i {0 1 2} {
            set vals {}
            foreach r $list {if {[lindex $r $i] ne ""} {lappend vals [lindex $r $i]}}
            lappend cols [expr {$vals eq "" ? "" : [median $vals]}]
        }
        set rates [lsort -real [lmap r $list {lindex $r 0}]]
        lappend cols [lindex $list 0 3] [lindex $rates 0] [lindex $rates end] \
            [median [lmap r $list {lindex $r 4}]]
        dict set out $direction $label $cols
    }
    return $out
}

# The median of the ratios of runs made in the same round: the machine's
# load drifts over minutes, and both runs of a round see the same.
proc pairedRatio {nums dens} {
    median [lmap n $nums d $dens {expr {[lindex $n 0] / [lindex $d 0]}}]
}

proc pct {v} {expr {$v eq "" ? "   -" : [format %4.0f%% $v]}}

proc bulkTable {title results labels ratios {directions {send recv}}} {
    say ""
    say "$title"
    say "  (CPU: client CPU seconds per GiB moved; client and server busy as a share of one core)"
    say "  (ratio: the median of the ratios of the runs of one round)"
    say [format "  %-9s %-26s %7s %11s %9s %7s %7s  %s" direction client MiB/s "(min-max)" "CPU s/GiB" client server cipher]
    foreach direction $directions {
        foreach label $labels {
            lassign [dict get $results $direction $label] rate c s cipher lo hi cpg
            say [format "  %-9s %-26s %7.0f %11s %9.2f %7s %7s  %s" $direction $label $rate \
                     [format (%.0f-%.0f) $lo $hi] $cpg [pct $c] [pct $s] $cipher]
        }
        foreach {num den aim} $ratios {
            set r [pairedRatio [dict get $results runs $direction,$num] [dict get $results runs $direction,$den]]
            set note [expr {$aim eq "" ? "" : "(aim >= $aim: [verdict $r $aim])"}]
            say [format "  %-9s ratio %-40s %5.2f  %s" $direction "$num / $den" $r $note]
            if {$aim ne ""} {
                summarize "$direction: $num / $den ($::benchName)" $r >= $aim
            }
        }
    }
}

proc bench_bulk {} {
    set clients [dict create \
        "sealix" {sealix blocking} \
        "Python ssl" {python -} \
        "plain Tcl" {plain blocking}]
    set results [bulkCases $clients]
    bulkTable "1. Bulk transfer, blocking: $::mib MiB per run, median of $::reps rounds;\
               send = client to server, recv = server to client;\
               64 KiB blocks, -buffersize 65536, -translation binary" \
        $results [dict keys $clients] \
        {sealix "Python ssl" 1.2 sealix "plain Tcl" ""}
}

# Only the blocking receive of bulk, against Python ssl.
proc bench_recv {} {
    set clients [dict create "sealix" {sealix blocking} "Python ssl" {python -}]
    set results [bulkCases $clients recv]
    bulkTable "5. Blocking receive (server to client): $::mib MiB per run, median of $::reps rounds;\
               64 KiB blocks, -buffersize 65536, -translation binary" \
        $results [dict keys $clients] {sealix "Python ssl" 1.2} recv
}

proc bench_events {} {
    set clients [dict create \
        "sealix fcopy -command" {sealix fcopy} \
        "plain Tcl fcopy -command" {plain fcopy} \
        "sealix fileevent loop" {sealix fileevent} \
        "plain Tcl fileevent loop" {plain fileevent}]
    set results [bulkCases $clients]
    bulkTable "2. Bulk transfer, event-driven (non-blocking): $::mib MiB per run, median of $::reps rounds;\
               fcopy -command, or a fileevent loop of 64 KiB blocks" \
        $results [dict keys $clients] \
        {"sealix fcopy -command" "plain Tcl fcopy -command" 0.9
         "sealix fileevent loop" "plain Tcl fileevent loop" 0.9}
}

# ---------------------------------------------------------------------------
# Full handshakes per second against one openssl s_server.

proc stime {port seconds opts} {
    # s_time counts whole wall-clock seconds; time it from outside.
    set t0 [clock microseconds]
    if {[catch {exec timeout $::limit openssl s_time -new -connect 127.0.0.1:$port \
                    -time $seconds {*}$opts 2>@1} out]} {
        error "s_time failed: $out"
    }
    set wall [expr {([clock microseconds] - $t0) / 1e6}]
    if {![regexp {(\d+) connections in [0-9.]+s} $out -> n]} {error "s_time: $out"}
    list [expr {$n / $wall}] ""
}

proc bench_handshake {} {
    set port [peers::freeport]
    # -quiet: no per-connection output; stdin stays open or s_server ends.
    # The -port probe costs one (failed) accept of an unlimited server.
    peers::start s_server [list openssl s_server -quiet -accept 127.0.0.1:$port \
                               -cert [dict get $::pki server.crt] -key [dict get $::pki server.key]] \
        -stdin 1 -port $port
    set ca [dict get $::pki ca.crt]
    # Short slices, interleaved, so that a change in the machine's load
    # meets every client alike; the median slice counts.
    set slice 1
    set rounds [expr {max(1, $::seconds / $slice)}]
    set variants [list \
        "verify on" [list -cafile $ca -servername localhost] [list -CAfile $ca] \
        "-request 0" [list -request 0] {}]
    set runs [dict create]
    for {set i 0} {$i < $rounds} {incr i} {
        foreach {variant sealixOpts stimeOpts} $variants {
            dict lappend runs [list $variant "openssl s_time"] [stime $port $slice $stimeOpts]
            foreach context {own model} {
                lassign [tclClient handshake $port $slice $context {*}$sealixOpts] n wall cpu
                dict lappend runs [list $variant "sealix, $context context"] \
                    [list [expr {$n / $wall}] [expr {100.0 * $cpu / $wall}]]
            }
        }
    }
    say ""
    say "3. Full handshakes per second: sequential connect + handshake + close against one\
         openssl s_server (RSA-2048, TLS 1.3); $rounds interleaved slices of $slice s, median"
    say "   (own context: a plain import per connection; model context: -model of one\
         import, so the context is built once; ratio: median of the per-round ratios)"
    say [format "  %-11s %-24s %12s %11s %11s" variant client handshakes/s (min-max) "client CPU"]
    foreach {variant - -} $variants {
        set med [dict create]
        foreach client {"openssl s_time" "sealix, own context" "sealix, model context"} {
            set list [dict get $runs [list $variant $client]]
            set rates [lsort -real [lmap r $list {lindex $r 0}]]
            set cpus [lmap r $list {lindex $r 1}]
            dict set med $client [median $rates]
            say [format "  %-11s %-24s %12.0f %11s %11s" $variant $client [median $rates] \
                     [format (%.0f-%.0f) [lindex $rates 0] [lindex $rates end]] \
                     [expr {[lindex $cpus 0] eq "" ? "" : [pct [median $cpus]]}]]
        }
        foreach context {own model} {
            set r [pairedRatio [dict get $runs [list $variant "sealix, $context context"]] \
                       [dict get $runs [list $variant "openssl s_time"]]]
            say [format "  %-11s ratio %-34s %5.2f  (aim >= 0.90: %s)" $variant \
                     "sealix $context context / s_time" $r [verdict $r 0.9]]
            summarize "client handshakes/s, $variant: sealix $context context / s_time" $r >= 0.9
        }
    }
}

# ---------------------------------------------------------------------------
# Resumed handshakes per second against one openssl s_server -www.

# openssl s_time -reuse (with WWW, -www /): one untimed connection, then "starting" and
# one character per connection ("r" when it resumed), flushed each time.
# The wall time of its loop comes from when those characters arrive: from
# the read that brought "starting" (the first connection's character comes
# with it, since "starting" itself is not flushed) to the read that brought
# the last one.  Returns {connections/s resumed-share bytes/connection}.
proc stimeReuse {port seconds opts {www 1}} {
    set cmd [list timeout $::limit openssl s_time -reuse {*}[expr {$www ? {-www /} : {}}] \
                 -connect 127.0.0.1:$port -time $seconds {*}$opts]
    set f [open |[list {*}$cmd 2>@1] r]
    fconfigure $f -blocking 0 -translation binary
    set ::stime [dict create text "" t0 "" k0 0 t1 "" last 0 done 0]
    fileevent $f readable [list apply {{f} {
        set data [read $f]
        set now [clock microseconds]
        dict append ::stime text $data
        if {[regexp {starting\n([^\n]*)} [dict get $::stime text] -> marks]} {
            set k [string length $marks]
            if {[dict get $::stime t0] eq ""} {
                dict set ::stime t0 $now
                dict set ::stime k0 $k
                dict set ::stime last $k
            } elseif {$k > [dict get $::stime last]} {
                dict set ::stime t1 $now
                dict set ::stime last $k
            }
        }
        if {[eof $f]} {dict set ::stime done 1}
    }} $f]
    set id [after [expr {1000 * ($::limit + 5)}] {dict set ::stime done timeout}]
    while {[dict get $::stime done] == 0} {vwait ::stime}
    after cancel $id
    fconfigure $f -blocking 1
    set text [dict get $::stime text]
    if {[catch {close $f} msg] || [dict get $::stime done] ne "1"} {
        error "s_time -reuse failed: [string range $text 0 600] $msg"
    }
    if {![regexp {starting\n([^\n]*)\n} $text -> marks]
        || ![regexp {(\d+) connections in [0-9.]+s} $text -> n]
        || ![regexp {(\d+) bytes read per connection} $text -> perConn]} {
        error "s_time: $text"
    }
    if {[string length $marks] != $n} {error "s_time: $n connections but marks \"$marks\""}
    if {[dict get $::stime t1] eq ""} {error "s_time: too few connections: $text"}
    set timed [expr {[dict get $::stime last] - [dict get $::stime k0]}]
    set wall [expr {([dict get $::stime t1] - [dict get $::stime t0]) / 1e6}]
    set resumed [regexp -all {r} $marks]
    list [expr {$timed / $wall}] [expr {100.0 * $resumed / $n}] $perConn ""
}

proc bench_resume {} {
    set port [peers::freeport]
    # -www: the page ends with the server's close, so both clients read
    # after the handshake, which a TLS 1.3 client needs for its tickets.
    peers::start s_server-www-resume [list openssl s_server -quiet -www -accept 127.0.0.1:$port \
                                          -cert [dict get $::pki server.crt] -key [dict get $::pki server.key]] \
        -stdin 1 -port $port
    set ca [dict get $::pki ca.crt]
    set slice 1
    set rounds [expr {max(1, $::seconds / $slice)}]
    set base [list -cafile $ca -servername localhost]
    set variants [list \
        "TLS 1.3" $base [list -CAfile $ca -tls1_3] \
        "TLS 1.2" [list {*}$base -tls1.3 0] [list -CAfile $ca -tls1_2]]
    set runs [dict create]
    for {set i 0} {$i < $rounds} {incr i} {
        foreach {variant sealixOpts stimeOpts} $variants {
            dict lappend runs [list $variant "openssl s_time -reuse"] [stimeReuse $port $slice $stimeOpts]
            lassign [tclClient resume $port $slice {*}$sealixOpts] n wall cpu resumed bytes
            dict lappend runs [list $variant sealix] \
                [list [expr {$n / $wall}] [expr {100.0 * $resumed / $n}] [expr {$bytes / $n}] \
                     [expr {100.0 * $cpu / $wall}]]
        }
    }
    say ""
    say "9. Resumed handshakes per second: sequential connect + handshake + GET / HTTP/1.0 read to\
         the server's close + close against one openssl s_server -www (RSA-2048), after one untimed\
         first connection; $rounds interleaved slices of $slice s, median"
    say "   sealix: every import with the same options (-cafile, -servername localhost; TLS 1.2:\
         -tls1.3 0), so the cached context offers the newest session of that server;\
         s_time -reuse -www / -CAfile (-tls1_3 or -tls1_2; no server name): one SSL object\
         reconnected, offering the session it holds"
    say "   (TLS 1.3: a ticket arrives with each page and s_time, like sealix, offers the newest,\
         a new ticket on every connection; without -www s_time reads nothing, gets no ticket and\
         resumes none; TLS 1.2: one session resumed over and over)"
    say "   (resumed: share of the timed connections, sealix::connection's resumed key or s_time's\
         r marks; bytes: page bytes read per connection; ratio: median of the per-round ratios)"
    say [format "  %-8s %-22s %12s %11s %8s %8s %11s" variant client handshakes/s (min-max) resumed bytes "client CPU"]
    foreach {variant - -} $variants {
        foreach client {"openssl s_time -reuse" sealix} {
            set list [dict get $runs [list $variant $client]]
            set rates [lsort -real [lmap r $list {lindex $r 0}]]
            set cpus [lmap r $list {lindex $r 3}]
            say [format "  %-8s %-22s %12.0f %11s %7.1f%% %8.0f %11s" $variant $client [median $rates] \
                     [format (%.0f-%.0f) [lindex $rates 0] [lindex $rates end]] \
                     [median [lmap r $list {lindex $r 1}]] [median [lmap r $list {lindex $r 2}]] \
                     [expr {[lindex $cpus 0] eq "" ? "" : [pct [median $cpus]]}]]
        }
        set r [pairedRatio [dict get $runs [list $variant sealix]] \
                   [dict get $runs [list $variant "openssl s_time -reuse"]]]
        say [format "  %-8s ratio %-33s %5.2f  (aim >= 0.95: %s)" $variant "sealix / s_time -reuse" \
                 $r [verdict $r 0.95]]
        summarize "client resumed handshakes/s, $variant: sealix / s_time -reuse" $r >= 0.95
        summarize "resumed share of sealix's connections, $variant (%)" \
            [median [lmap r [dict get $runs [list $variant sealix]] {lindex $r 1}]]
    }
}

# ---------------------------------------------------------------------------
# Resident memory per idle connection.

# Starts the echo server, has a client process open COUNT connections, and
# returns, for the server and then the client: KiB per connection after the
# first WARM, KiB per connection from none, RSS before, RSS after (KiB).
# SERVER is a memserver.tcl context (own, model, socket) or python (the
# memserver of peer.py). TALK: line (each connection echoes one line) or
# none (each only completes its handshake; not for python, which waits for
# its line before the next connection).
proc memoryRun {transport server clientContext count warm {talk line}} {
    set port [peers::freeport]
    set cert [dict get $::pki server.crt]
    set key [dict get $::pki server.key]
    if {$server eq "python"} {
        set cmd [list $::python -u $::peerPy memserver --port $port --cert $cert --key $key]
        if {$transport eq "tls"} {lappend cmd --tls}
    } else {
        set cmd [list $::tclsh [file join $::benchDir memserver.tcl] $transport $port $cert $key $server]
    }
    set pid [peers::start memserver $cmd -ready {^READY$}]
    try {
        set lines [measure [list $::tclsh $::clientTcl memory $transport $port $count $warm $pid \
                                $clientContext $talk -cafile [dict get $::pki ca.crt] -servername localhost] RSS]
    } finally {
        peers::stop $pid
    }
    set rss [dict create]
    foreach l $lines {dict set rss [lindex $l 0] [lrange $l 1 2]}
    set out {}
    foreach side {0 1} {
        set before [lindex [dict get $rss before] $side]
        set w [lindex [dict get $rss warm] $side]
        set after [lindex [dict get $rss after] $side]
        lappend out [expr {double($after - $w) / ($count - $warm)}] \
            [expr {double($after - $before) / $count}] $before $after
    }
    return $out
}

proc bench_memory {} {
    # Tcl's notifier uses select(): every descriptor must stay below 1024
    # (stdin, stdout, stderr, the listener and one /dev/null for -model).
    set count [expr {min($::conns, 1000)}]
    set warm 20
    set small [expr {min($count, 100)}]
    # label transport server client N sides talk; only the sides listed are measured.
    set rows {}
    foreach {label transport sctx cctx n sides talk} [list \
        "plain Tcl"                    plain own    own   $count {server client} line \
        "sealix, model context"        tls   model  model $count {server client} line \
        "sealix, own context (server)" tls   own    model $count server line \
        "sealix::socket server"        tls   socket model $count server line \
        "sealix::socket, no data"      tls   socket model $count server none \
        "Python ssl server"            tls   python model $count server line \
        "plain Python server"          plain python own   $count server line \
        "sealix, own context (client)" tls   model  own   $small client line] {
        lappend rows $label [memoryRun $transport $sctx $cctx $n [expr {min($warm, $n / 5)}] $talk] $n $sides
    }
    say ""
    say "4. Resident memory per idle connection (VmRSS): a server accepts N connections\
         from a tclsh client; each completes its handshake and one echoed line, then idles"
    say "   KiB/conn = (RSS at N - RSS at the first 20, or N/5) / (the connections between); the figure from zero\
         connections in brackets"
    say "   sealix::socket server: the manual's server (sealix::socket -server cmd -certfile c -keyfile k),\
         no -model; \"no data\": its connections only complete their handshake;\
         the Python servers are peer.py memserver (one ssl.SSLContext)"
    say [format "  %-28s %6s %22s %22s" configuration N "server KiB/conn" "client KiB/conn"]
    foreach {label r n sides} $rows {
        lassign $r sw sb s0 s1 cw cb c0 c1
        set cols {}
        foreach side {server client} w [list $sw $cw] b [list $sb $cb] {
            lappend cols [expr {$side in $sides ? [format "%12.1f (%7.1f)" $w $b] : "-"}]
        }
        say [format "  %-28s %6d %22s %22s" $label $n {*}$cols]
        dict set kib $label [list $sw $cw]
    }
    set plain [dict get $kib "plain Tcl"]
    foreach {label side index} {
        "sealix, model context" server 0
        "sealix, model context" client 1
        "sealix, own context (server)" server 0
        "sealix::socket server" server 0
        "sealix::socket, no data" server 0
        "sealix, own context (client)" client 1
    } {
        set d [expr {[lindex [dict get $kib $label] $index] - [lindex $plain $index]}]
        say [format "  TLS cost, %-6s %-28s %8.1f KiB/conn  (aim <= 30: %s)" $side $label $d \
                 [expr {$d <= 30 ? "meets the aim" : "ABOVE the aim"}]]
    }
    set py [expr {[lindex [dict get $kib "Python ssl server"] 0] - [lindex [dict get $kib "plain Python server"] 0]}]
    say [format "  TLS cost, server %-28s %8.1f KiB/conn" "Python ssl server" $py]
    # The whole idle server connection of the manual's server: Tcl's socket
    # channel, the stacked channel and the TLS state.
    set whole [lindex [dict get $kib "sealix::socket server"] 0]
    set quiet [lindex [dict get $kib "sealix::socket, no data"] 0]
    set plainS [lindex $plain 0]
    set pyS [lindex [dict get $kib "Python ssl server"] 0]
    foreach {what kib} [list "sealix::socket server" $whole "sealix::socket, no data" $quiet] {
        say [format "  server connection, whole: %-24s %.1f KiB/conn  (aim <= 20: %s)" $what $kib \
                 [expr {$kib <= 20 ? "meets the aim" : "ABOVE the aim"}]]
    }
    say [format "  ratio sealix::socket server / plain Tcl server         %6.2f" [expr {$whole / $plainS}]]
    say [format "  ratio sealix::socket server / Python ssl server        %6.2f" [expr {$whole / $pyS}]]
    summarize "server KiB per idle TLS connection, sealix::socket (whole)" $whole <= 20
    summarize "server KiB per TLS connection, handshake only, sealix::socket (whole)" $quiet <= 20
    summarize "server KiB/conn: sealix::socket / plain Tcl" [expr {$whole / $plainS}]
    summarize "server KiB/conn: sealix::socket / Python ssl" [expr {$whole / $pyS}]
    summarize "TLS cost KiB/conn: sealix::socket server / Python ssl server" \
        [expr {($whole - $plainS) / $py}]
}

# ---------------------------------------------------------------------------
# Full handshakes per second of a sealix server under openssl s_time.

# CPU seconds a process has used so far.
proc procCpu {pid} {
    set f [open /proc/$pid/stat]
    set stat [read $f]
    close $f
    regexp {\) (.*)$} $stat -> rest
    set fields [split $rest " "]
    expr {([lindex $fields 11] + [lindex $fields 12]) / double($::clktck)}
}

proc bench_accept {} {
    set cert [dict get $::pki server.crt]
    set key [dict get $::pki server.key]
    set servers {}
    set port [peers::freeport]
    set pid [peers::start s_server-accept [list openssl s_server -quiet -accept 127.0.0.1:$port \
                                               -cert $cert -key $key] -stdin 1 -port $port]
    lappend servers "openssl s_server" $port $pid
    foreach {label context request} {
        "sealix::socket -server" socket ""
        "sealix, -model" model default
    } {
        set port [peers::freeport]
        set pid [peers::start accept-$context [list $::tclsh [file join $::benchDir memserver.tcl] \
                                                   tls $port $cert $key $context $request] -ready {^READY$}]
        lappend servers $label $port $pid
    }
    # s_time itself takes about as much CPU as a server: twice the slices
    # of the client benchmark, and each round in another order.
    set slice 1
    set rounds [expr {max(1, 2 * $::seconds / $slice)}]
    set runs [dict create]
    for {set i 0} {$i < $rounds} {incr i} {
        set k [expr {3 * ($i % 3)}]
        foreach {label port pid} [list {*}[lrange $servers $k end] {*}[lrange $servers 0 $k-1]] {
            set c0 [procCpu $pid]
            set t0 [clock microseconds]
            lassign [stime $port $slice {}] rate
            set wall [expr {([clock microseconds] - $t0) / 1e6}]
            set cpu [expr {[procCpu $pid] - $c0}]
            # Handshakes per CPU second of the server, from its share of the slice.
            dict lappend runs $label [list $rate [expr {100.0 * $cpu / $wall}] \
                                          [expr {$cpu > 0 ? $rate * $wall / $cpu : 0}]]
        }
    }
    say ""
    say "6. Server handshakes per second: openssl s_time -new -connect 127.0.0.1:PORT (TLS 1.3,\
         RSA-2048) against each server in turn; $rounds interleaved slices of $slice s, median"
    say "   sealix::socket -server: the manual's event-driven echo server with only -certfile and\
         -keyfile, in its own tclsh; -model: the same options, every import sharing one context"
    say "   (server CPU: the server's share of one core; per CPU s: handshakes per CPU second of the server)"
    say [format "  %-24s %12s %11s %11s %11s" server handshakes/s (min-max) "server CPU" "per CPU s"]
    foreach {label - -} $servers {
        set list [dict get $runs $label]
        set rates [lsort -real [lmap r $list {lindex $r 0}]]
        say [format "  %-24s %12.0f %11s %11s %11.0f" $label [median $rates] \
                 [format (%.0f-%.0f) [lindex $rates 0] [lindex $rates end]] \
                 [pct [median [lmap r $list {lindex $r 1}]]] [median [lmap r $list {lindex $r 2}]]]
    }
    foreach label {"sealix::socket -server" "sealix, -model"} {
        set r [pairedRatio [dict get $runs $label] [dict get $runs "openssl s_server"]]
        set c [median [lmap n [dict get $runs $label] d [dict get $runs "openssl s_server"] {
            expr {[lindex $n 2] / [lindex $d 2]}
        }]]
        say [format "  ratio %-46s %5.2f  (aim >= 0.95: %s); per server CPU s %5.2f" \
                 "$label / openssl s_server" $r [verdict $r 0.95] $c]
        summarize "server handshakes/s: $label / openssl s_server" $r >= 0.95
        summarize "server handshakes per server CPU s: $label / s_server" $c
    }
}

# ---------------------------------------------------------------------------
# Time to the first byte of a small HTTPS response, seen by curl.

# One request on a fresh connection; returns {connect appconnect
# starttransfer} in seconds.
proc curlTimes {url} {
    set cmd [list curl -sS -o /dev/null --http1.1 --max-time 20 \
                 -w {%{time_connect} %{time_appconnect} %{time_starttransfer}} $url]
    if {[string match https:* $url]} {
        lappend cmd --tlsv1.3 --cacert [dict get $::pki ca.crt]
    }
    if {[catch {exec timeout 30 {*}$cmd 2>@1} out]} {error "curl $url: $out"}
    if {[llength $out] != 3} {error "curl $url: $out"}
    return $out
}

# Starts httpserver.tcl over TLS and over plain TCP (peers named NAME-tls
# and NAME-plain); returns a list of label, URL pairs.
proc httpServers {name} {
    set cert [dict get $::pki server.crt]
    set key [dict get $::pki server.key]
    set servers {}
    foreach {label transport} {"sealix::socket server" tls "plain Tcl server" plain} {
        set port [peers::freeport]
        peers::start $name-$transport [list $::tclsh [file join $::benchDir httpserver.tcl] \
                                           $transport $port $cert $key $::bodySize] -ready {^READY$}
        lappend servers $label [expr {$transport eq "tls" ? "https" : "http"}]://127.0.0.1:$port/
    }
    return $servers
}

proc bench_firstbyte {} {
    set cert [dict get $::pki server.crt]
    set key [dict get $::pki server.key]
    set servers [httpServers http]
    set port [peers::freeport]
    peers::start s_server-www [list openssl s_server -quiet -www -accept 127.0.0.1:$port \
                                   -cert $cert -key $key] -stdin 1 -port $port
    lappend servers "openssl s_server -www" https://127.0.0.1:$port/
    set port [peers::freeport]
    peers::start py-http [list $::python -u $::peerPy http --port $port --cert $cert --key $key \
                              --bytes $::bodySize] -ready {^READY$}
    lappend servers "Python ssl server" https://127.0.0.1:$port/
    set runs [dict create]
    for {set i 0} {$i < $::requests} {incr i} {
        foreach {label url} $servers {
            lassign [curlTimes $url] connect app start
            # Over plain TCP curl reports no TLS step: count from connect.
            set base [expr {$app > 0 ? $app : $connect}]
            dict lappend runs $label [list [expr {1000.0 * ($start - $base)}] [expr {1000.0 * $start}]]
        }
    }
    say ""
    say "7. First byte of a small HTTPS response: curl --http1.1 --tlsv1.3, one request per\
         fresh connection, $::requests interleaved rounds, median in ms"
    say "   sealix::socket server and plain Tcl server: keep-alive HTTP/1.1, $::bodySize-byte body\
         written with puts and one flush (httpserver.tcl); Python ssl server: the same reply in one\
         sendall (peer.py http); openssl s_server -www: its status page, HTTP/1.0"
    say "   after handshake = time_starttransfer - time_appconnect (plain: - time_connect);\
         total = time_starttransfer; s_server sets TCP_NODELAY on its connections, Python and Tcl do not"
    say [format "  %-24s %16s %13s %12s %10s" server "after handshake" (min-max) total (min-max)]
    foreach {label -} $servers {
        set list [dict get $runs $label]
        set after [lsort -real [lmap r $list {lindex $r 0}]]
        set total [lsort -real [lmap r $list {lindex $r 1}]]
        dict set med $label [list [median $after] [median $total]]
        say [format "  %-24s %16.2f %13s %12.2f %10s" $label [median $after] \
                 [format (%.1f-%.1f) [lindex $after 0] [lindex $after end]] [median $total] \
                 [format (%.1f-%.1f) [lindex $total 0] [lindex $total end]]]
    }
    lassign [dict get $med "sealix::socket server"] sa st
    foreach base {"openssl s_server -www" "Python ssl server"} {
        lassign [dict get $med $base] ba bt
        set r [expr {$sa / $ba}]
        say [format "  ratio %-48s after handshake %6.2f (aim <= 2: %s), total %5.2f" \
                 "sealix::socket server / $base" $r \
                 [expr {$r <= 2 ? "meets the aim" : "ABOVE the aim"}] [expr {$st / $bt}]]
        summarize "first byte after handshake: sealix / $base" $r <= 2
        summarize "first byte total: sealix / $base" [expr {$st / $bt}]
    }
}

# ---------------------------------------------------------------------------
# System calls per MiB of a bulk transfer, sent and received.

# Runs a bulk client (client.tcl, or peer.py for MODE python) that moves
# $::sysMib MiB in DIRECTION (send or recv) under strace, tracing CALLS;
# returns {log socket bytes seconds}: the trace file and the client's
# socket descriptor, and what the client reported.
proc straced {transport mode direction calls} {
    set port [dict get [bulkServers] $transport]
    set bytes [expr {$::sysMib * 1048576}]
    set log [file join $::dir strace-$direction-$transport-$mode.txt]
    set ca [dict get $::pki ca.crt]
    if {$mode eq "python"} {
        set client [list $::python $::peerPy client --port $port --tls --cafile $ca \
                        --bytes $bytes --direction $direction]
    } else {
        set client [list $::tclsh $::clientTcl bulk $transport $mode $direction $port $bytes $ca]
    }
    set cmd [list strace -f -qq --seccomp-bpf -s 0 -e trace=$calls -o $log {*}$client]
    if {[catch {exec timeout $::limit {*}$cmd 2>@1} out]} {
        error "strace of $transport $mode failed: [string range $out 0 600]"
    }
    set fds [lmap {- fd} [regexp -all -inline -line {^FD (\d+)$} $out] {set fd}]
    if {![regexp -line {^RESULT (\S+) (\S+)} $out -> n secs]} {error "no RESULT: $out"}
    if {[llength $fds] != 1} {error "expected one socket, found: $fds"}
    list $log $fds $n $secs
}

# Runs a client of client.tcl under strace; returns {calls failed MiB/s}
# for the write, writev, sendto and sendmsg calls on its socket.
proc tracedSend {transport mode} {
    lassign [straced $transport $mode send write,writev,sendto,sendmsg] log fds n secs
    set f [open $log]
    set calls 0
    set failed 0
    while {[gets $f line] >= 0} {
        if {[regexp {^\d+\s+(?:write|writev|sendto|sendmsg)\((\d+),} $line -> fd] && $fd == $fds} {
            incr calls
            if {[regexp {= -1 } $line]} {incr failed}
        }
    }
    close $f
    file delete $log
    list $calls $failed [expr {$n / 1048576.0 / $secs}]
}

# Runs a receiving client of client.tcl under strace; returns {reads polls MiB/s}:
# the recvfrom and recvmsg calls on its socket (Tcl's recv is recvfrom),
# and Python's reads (a Tcl process's reads of that number would be of the
# files that had it before the socket), and every poll
# and ppoll call of the process (a poll names its descriptors through a
# pointer, which strace -c cannot filter on).
proc tracedRecv {transport mode} {
    lassign [straced $transport $mode recv read,recvfrom,recvmsg,poll,ppoll] log fds n secs
    set f [open $log]
    set reads 0
    set polls 0
    set calls [expr {$mode eq "python" ? "read|recvfrom|recvmsg" : "recvfrom|recvmsg"}]
    while {[gets $f line] >= 0} {
        if {[regexp "^\\d+\\s+(?:$calls)\\((\\d+)," $line -> fd] && $fd == $fds} {
            incr reads
        } elseif {[regexp {^\d+\s+p?poll\(} $line]} {
            incr polls
        }
    }
    close $f
    file delete $log
    list $reads $polls [expr {$n / 1048576.0 / $secs}]
}

# Runs TRACE {transport mode} for each {label transport mode} of ROWS,
# $::sysReps rounds interleaved; returns label -> list of results.
proc tracedRuns {rows trace} {
    set runs [dict create]
    for {set i 0} {$i < $::sysReps} {incr i} {
        foreach {label transport mode} $rows {
            dict lappend runs $label [$trace $transport $mode]
        }
    }
    return $runs
}

proc bench_syscalls {} {
    set clients {
        "sealix, blocking"  tls   blocking
        "plain Tcl, blocking" plain blocking
        "sealix, fcopy -command" tls fcopy
        "plain Tcl, fcopy -command" plain fcopy
        "Python ssl, sendall" tls python
    }
    set runs [tracedRuns $clients tracedSend]
    say ""
    say "8. Send calls per MiB: a tclsh client sends $::sysMib MiB to peer.py (TLS 1.3 or plain TCP),\
         64 KiB blocks, -buffersize 65536, -translation binary; strace -f counts write, writev,\
         sendto and sendmsg on its socket; median of $::sysReps runs; Python ssl: peer.py client, sendall of 64 KiB blocks"
    say "   (failed: calls that returned an error such as EAGAIN; MiB/s under strace, for orientation)"
    say [format "  %-28s %10s %12s %8s %9s" client calls calls/MiB failed MiB/s]
    foreach {label - -} $clients {
        set list [dict get $runs $label]
        set calls [median [lmap r $list {lindex $r 0}]]
        dict set per $label [expr {$calls / double($::sysMib)}]
        say [format "  %-28s %10.0f %12.1f %8.0f %9.0f" $label $calls [dict get $per $label] \
                 [median [lmap r $list {lindex $r 1}]] [median [lmap r $list {lindex $r 2}]]]
    }
    foreach mode {blocking "fcopy -command"} {
        set r [expr {[dict get $per "sealix, $mode"] / [dict get $per "plain Tcl, $mode"]}]
        say [format "  ratio sealix / plain Tcl, %-16s %6.2f  send calls per MiB" $mode $r]
        summarize "send calls per MiB, $mode: sealix / plain Tcl" $r
    }
    set r [expr {[dict get $per "sealix, blocking"] / [dict get $per "Python ssl, sendall"]}]
    say [format "  ratio sealix blocking / Python ssl sendall     %6.2f  send calls per MiB" $r]
    summarize "send calls per MiB: sealix blocking / Python ssl sendall" $r

    set receivers {
        "sealix, blocking"  tls   blocking
        "plain Tcl, blocking" plain blocking
        "Python ssl, recv" tls python
    }
    set runs [tracedRuns $receivers tracedRecv]
    say ""
    say "9. Receive calls per MiB: a tclsh client receives $::sysMib MiB from peer.py (TLS 1.3 or plain TCP),\
         64 KiB reads; strace -f counts recvfrom and recvmsg (and Python's read) on its socket, and the process's\
         poll and ppoll calls; median of $::sysReps runs; Python ssl: peer.py client, recv of 64 KiB"
    say [format "  %-28s %10s %12s %10s %12s %9s" client reads reads/MiB polls polls/MiB MiB/s]
    foreach {label - -} $receivers {
        set list [dict get $runs $label]
        set reads [median [lmap r $list {lindex $r 0}]]
        set polls [median [lmap r $list {lindex $r 1}]]
        dict set rper $label [expr {$reads / double($::sysMib)}]
        say [format "  %-28s %10.0f %12.1f %10.0f %12.1f %9.0f" $label $reads [dict get $rper $label] \
                 $polls [expr {$polls / double($::sysMib)}] [median [lmap r $list {lindex $r 2}]]]
    }
    set r [expr {[dict get $rper "sealix, blocking"] / [dict get $rper "plain Tcl, blocking"]}]
    say [format "  ratio sealix / plain Tcl, blocking           %6.2f  receive calls per MiB" $r]
    summarize "receive calls per MiB, blocking: sealix / plain Tcl" $r
}

# ---------------------------------------------------------------------------
# Resumed handshakes per second of a sealix server under openssl s_time -reuse.

proc bench_sresume {} {
    set cert [dict get $::pki server.crt]
    set key [dict get $::pki server.key]
    set ca [dict get $::pki ca.crt]
    # www -> {label port ...}: the -www servers answer GET / and close;
    # the others are the echo servers of the server-handshake benchmark.
    set servers [dict create]
    foreach www {1 0} {
        set port [peers::freeport]
        peers::start s_server-sresume-$www [list openssl s_server -quiet \
                {*}[expr {$www ? "-www" : ""}] -accept 127.0.0.1:$port -cert $cert -key $key] \
            -stdin 1 -port $port
        dict lappend servers $www "openssl s_server" $port
        set port [peers::freeport]
        if {$www} {
            set cmd [list $::tclsh [file join $::benchDir httpserver.tcl] tls $port $cert $key $::bodySize]
        } else {
            set cmd [list $::tclsh [file join $::benchDir memserver.tcl] tls $port $cert $key socket]
        }
        peers::start sealix-sresume-$www $cmd -ready {^READY$}
        dict lappend servers $www "sealix::socket -server" $port
    }
    set variants {"TLS 1.3" -tls1_3 "TLS 1.2" -tls1_2}
    set slice 1
    set rounds [expr {max(1, $::seconds / $slice)}]
    set runs [dict create]
    for {set i 0} {$i < $rounds} {incr i} {
        foreach {variant opt} $variants {
            foreach www {1 0} {
                set list [dict get $servers $www]
                # Each round in the other order.
                if {$i % 2} {set list [list {*}[lrange $list 2 3] {*}[lrange $list 0 1]]}
                foreach {label port} $list {
                    dict lappend runs [list $variant $www $label] \
                        [stimeReuse $port $slice [list -CAfile $ca $opt] $www]
                }
            }
        }
    }
    say ""
    say "10. Server resumed handshakes per second: openssl s_time -reuse -connect 127.0.0.1:PORT\
         (RSA-2048), with -www / (GET / HTTP/1.0, read to the server's close) or without (handshake\
         and close), against each server in turn; $rounds interleaved slices of $slice s, median"
    say "   sealix::socket -server: the manual's server with only -certfile and -keyfile (-www:\
         httpserver.tcl, $::bodySize-byte body, closes after an HTTP/1.0 answer; without: the echo\
         server memserver.tcl); openssl s_server -www or plain s_server"
    say "   (resumed: share of the timed connections with s_time's r mark; without -www a TLS 1.3\
         s_time reads no ticket, so it resumes nothing)"
    say [format "  %-8s %-5s %-24s %12s %11s %8s" variant -www server handshakes/s (min-max) resumed]
    foreach {variant -} $variants {
        foreach www {1 0} {
            foreach {label -} [dict get $servers $www] {
                set list [dict get $runs [list $variant $www $label]]
                set rates [lsort -real [lmap r $list {lindex $r 0}]]
                say [format "  %-8s %-5s %-24s %12.0f %11s %7.1f%%" $variant [expr {$www ? "yes" : "no"}] \
                         $label [median $rates] [format (%.0f-%.0f) [lindex $rates 0] [lindex $rates end]] \
                         [median [lmap r $list {lindex $r 1}]]]
            }
            set r [pairedRatio [dict get $runs [list $variant $www "sealix::socket -server"]] \
                       [dict get $runs [list $variant $www "openssl s_server"]]]
            set w [expr {$www ? "with -www" : "no -www"}]
            say [format "  %-8s %-5s ratio sealix::socket -server / s_server %5.2f  (aim >= 0.95: %s)" \
                     $variant [expr {$www ? "yes" : "no"}] $r [verdict $r 0.95]]
            summarize "server resumed handshakes/s, $variant, $w: sealix / s_server" $r >= 0.95
        }
    }
}

# ---------------------------------------------------------------------------
# A keep-alive HTTP server under wrk.

# One wrk run; returns {requests/s errors}.
proc wrkRun {url seconds} {
    if {[catch {exec timeout $::limit wrk -t 2 -c 50 -d ${seconds}s $url 2>@1} out]} {
        error "wrk $url: [string range $out 0 600]"
    }
    if {![regexp {Requests/sec:\s+([0-9.]+)} $out -> rate]} {error "wrk: $out"}
    set errors 0
    if {[regexp {Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)} $out -> a b c d]} {
        set errors [expr {$a + $b + $c + $d}]
    }
    if {[regexp {Non-2xx or 3xx responses: (\d+)} $out -> n]} {incr errors $n}
    list $rate $errors
}

proc bench_wrk {} {
    set servers [httpServers wrk]
    set slice 2
    set rounds [expr {max(1, $::seconds)}]
    set runs [dict create]
    for {set i 0} {$i < $rounds} {incr i} {
        set list $servers
        if {$i % 2} {set list [list {*}[lrange $list 2 3] {*}[lrange $list 0 1]]}
        foreach {label url} $list {
            dict lappend runs $label [wrkRun $url $slice]
        }
    }
    say ""
    say "11. Keep-alive HTTP/1.1 server under wrk -t 2 -c 50 (TLS 1.3 or plain TCP), $::bodySize-byte\
         body (httpserver.tcl: puts and one flush per answer); $rounds interleaved runs of $slice s, median"
    say [format "  %-24s %12s %15s %7s" server requests/s (min-max) errors]
    foreach {label -} $servers {
        set list [dict get $runs $label]
        set rates [lsort -real [lmap r $list {lindex $r 0}]]
        say [format "  %-24s %12.0f %15s %7d" $label [median $rates] \
                 [format (%.0f-%.0f) [lindex $rates 0] [lindex $rates end]] \
                 [tcl::mathop::+ {*}[lmap r $list {lindex $r 1}]]]
    }
    set r [pairedRatio [dict get $runs "sealix::socket server"] [dict get $runs "plain Tcl server"]]
    say [format "  ratio sealix::socket server / plain Tcl server %5.2f  (aim >= 0.90: %s)" $r [verdict $r 0.9]]
    summarize "keep-alive HTTP under wrk: sealix::socket server / plain Tcl" $r >= 0.9
}

# ---------------------------------------------------------------------------
# The round trip of a 100-byte request and its answer, event-driven servers.

proc bench_rtt {} {
    set cert [dict get $::pki server.crt]
    set key [dict get $::pki server.key]
    set ca [dict get $::pki ca.crt]
    set servers {}
    foreach {label cmd tls} [list \
        "sealix::socket server" [list $::tclsh [file join $::benchDir memserver.tcl] tls PORT $cert $key socket] 1 \
        "plain Tcl server" [list $::tclsh [file join $::benchDir memserver.tcl] plain PORT $cert $key own] 0 \
        "Python ssl server" [list $::python -u $::peerPy echo --port PORT --tls --cert $cert --key $key] 1 \
        "plain Python server" [list $::python -u $::peerPy echo --port PORT] 0] {
        set port [peers::freeport]
        peers::start rtt-[string map {" " -} $label] [lmap w $cmd {expr {$w eq "PORT" ? $port : $w}}] \
            -ready {^READY$}
        lappend servers $label $port $tls
    }
    set count 5000
    set runs [dict create]
    for {set i 0} {$i < $::reps} {incr i} {
        set k [expr {3 * ($i % 4)}]
        foreach {label port tls} [list {*}[lrange $servers $k end] {*}[lrange $servers 0 $k-1]] {
            set cmd [list $::python $::peerPy rtt --port $port --bytes $::bodySize --count $count]
            if {$tls} {lappend cmd --tls --cafile $ca}
            lassign [measure $cmd] n secs
            dict lappend runs $label [expr {1e6 * $secs / $n}]
        }
    }
    say ""
    say "12. Round trip of a $::bodySize-byte line and its echo on one connection (peer.py rtt, a\
         blocking Python client, TLS 1.3 or plain TCP), $count per run after 100 untimed;\
         event-driven echo servers: memserver.tcl (sealix::socket -server or Tcl's socket -server,\
         gets/puts, -buffering line), peer.py echo (selectors); $::reps interleaved rounds, median in µs"
    say [format "  %-24s %10s %15s" server "µs/round trip" (min-max)]
    foreach {label - -} $servers {
        set v [lsort -real [dict get $runs $label]]
        say [format "  %-24s %10.1f %15s" $label [median $v] [format (%.1f-%.1f) [lindex $v 0] [lindex $v end]]]
    }
    set tcl [median [lmap a [dict get $runs "sealix::socket server"] b [dict get $runs "plain Tcl server"] {
        expr {$a - $b}}]]
    set py [median [lmap a [dict get $runs "Python ssl server"] b [dict get $runs "plain Python server"] {
        expr {$a - $b}}]]
    say [format "  TLS cost: sealix over plain Tcl %+.1f µs, Python ssl over plain Python %+.1f µs\
                 (aim: sealix's <= Python's: %s)" $tcl $py [expr {$tcl <= $py ? "meets the aim" : "ABOVE the aim"}]]
    summarize "round-trip TLS cost, µs: sealix over plain Tcl" $tcl <= $py
    summarize "round-trip TLS cost, µs: Python ssl over plain Python" $py
}

# ---------------------------------------------------------------------------

set which [expr {$argc > 0 ? [lindex $argv 0] : "all"}]
set all {bulk events handshake memory accept firstbyte syscalls resume sresume wrk rtt}
set server {memory recv accept firstbyte syscalls sresume wrk rtt}
if {$which eq "all"} {
    set which $all
} elseif {$which eq "server"} {
    set which $server
} elseif {$which ni [list {*}$all recv]} {
    puts stderr "usage: bench.tcl all|server|[join $all |]|recv"
    exit 2
}
set clktck [exec getconf CLK_TCK]

package require sealix
set dir [peers::tmpdir]
set pki [pki::make [file join $dir pki]]
say "sealix [package present sealix] from [file dirname [lindex [lsearch -inline -index 1 [info loaded] Sealix] 0]];\
     [sealix::version]; Python [exec $python -c {import ssl, sys; print(sys.version.split()[0], ssl.OPENSSL_VERSION)}]"
say "[exec nproc] CPUs; [clock format [clock seconds] -format {%Y-%m-%d %H:%M}]"

set failed 0
foreach benchName $which {
    if {[catch {bench_$benchName} msg opts]} {
        say "\n$benchName: FAILED: $msg"
        set failed 1
    }
}
summaryTable
peers::cleanup
exit $failed
