# bench.tcl --
#
#	Benchmarks of the sealix TLS layer, each measured against a baseline in
#	the same run.  Started by run.sh, which builds the package and sets
#	TCLLIBPATH:  tclsh8.6 bench.tcl all|bulk|events|handshake|memory
#
#	Environment (all optional):
#	  BENCH_MIB      MiB per bulk transfer (default 512)
#	  BENCH_REPS     rounds of bulk runs, every client once per round (7)
#	  BENCH_SECONDS  rounds of 1 s handshake slices, every client once per round (5)
#	  BENCH_CONNS    idle connections of the memory benchmark (1000)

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
proc bulkCases {clients} {
    set runs [dict create]
    foreach direction {send recv} {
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

proc bulkTable {title results labels ratios} {
    say ""
    say "$title"
    say "  (CPU: client CPU seconds per GiB moved; client and server busy as a share of one core)"
    say "  (ratio: the median of the ratios of the runs of one round)"
    say [format "  %-9s %-26s %7s %11s %9s %7s %7s  %s" direction client MiB/s "(min-max)" "CPU s/GiB" client server cipher]
    foreach direction {send recv} {
        foreach label $labels {
            lassign [dict get $results $direction $label] rate c s cipher lo hi cpg
            say [format "  %-9s %-26s %7.0f %11s %9.2f %7s %7s  %s" $direction $label $rate \
                     [format (%.0f-%.0f) $lo $hi] $cpg [pct $c] [pct $s] $cipher]
        }
        foreach {num den aim} $ratios {
            set r [pairedRatio [dict get $results runs $direction,$num] [dict get $results runs $direction,$den]]
            set note [expr {$aim eq "" ? "" : "(aim >= $aim: [verdict $r $aim])"}]
            say [format "  %-9s ratio %-40s %5.2f  %s" $direction "$num / $den" $r $note]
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
        {sealix "Python ssl" 1.0 sealix "plain Tcl" ""}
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
        {"sealix fcopy -command" "plain Tcl fcopy -command" 0.8
         "sealix fileevent loop" "plain Tcl fileevent loop" 0.8}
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
        }
    }
}

# ---------------------------------------------------------------------------
# Resident memory per idle connection.

# Starts the echo server, has a client process open COUNT connections, and
# returns, for the server and then the client: KiB per connection after the
# first WARM, KiB per connection from none, RSS before, RSS after (KiB).
proc memoryRun {transport serverContext clientContext count warm} {
    set port [peers::freeport]
    set pid [peers::start memserver [list $::tclsh [file join $::benchDir memserver.tcl] $transport $port \
                                         [dict get $::pki server.crt] [dict get $::pki server.key] \
                                         $serverContext] -ready {^READY$}]
    try {
        set lines [measure [list $::tclsh $::clientTcl memory $transport $port $count $warm $pid \
                                $clientContext -cafile [dict get $::pki ca.crt] -servername localhost] RSS]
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
    set rows {}
    foreach {label transport sctx cctx n} [list \
        "plain Tcl"                    plain own   own   $count \
        "sealix, model context"        tls   model model $count \
        "sealix, own context (server)" tls   own   model $count \
        "sealix, own context (client)" tls   model own   $small] {
        lappend rows $label [memoryRun $transport $sctx $cctx $n [expr {min($warm, $n / 5)}]] $n
    }
    say ""
    say "4. Resident memory per idle connection (VmRSS): a tclsh server accepts N connections\
         from a tclsh client; each completes its handshake and one echoed line, then idles"
    say "   KiB/conn = (RSS at N - RSS at the first 20, or N/5) / (the connections between); the figure from zero\
         connections in brackets"
    say [format "  %-28s %6s %22s %22s" configuration N "server KiB/conn" "client KiB/conn"]
    foreach {label r n} $rows {
        lassign $r sw sb s0 s1 cw cb c0 c1
        if {$label eq "sealix, own context (client)"} {
            say [format "  %-28s %6d %22s %12.1f (%7.1f)" $label $n "(server: model)" $cw $cb]
        } elseif {$label eq "sealix, own context (server)"} {
            say [format "  %-28s %6d %12.1f (%7.1f) %22s" $label $n $sw $sb "(client: model)"]
        } else {
            say [format "  %-28s %6d %12.1f (%7.1f) %12.1f (%7.1f)" $label $n $sw $sb $cw $cb]
        }
        dict set kib $label [list $sw $cw]
    }
    set plain [dict get $kib "plain Tcl"]
    foreach {label side index} {
        "sealix, model context" server 0
        "sealix, model context" client 1
        "sealix, own context (server)" server 0
        "sealix, own context (client)" client 1
    } {
        set d [expr {[lindex [dict get $kib $label] $index] - [lindex $plain $index]}]
        say [format "  TLS cost, %-6s %-28s %8.1f KiB/conn  (aim <= 30: %s)" $side $label $d \
                 [expr {$d <= 30 ? "meets the aim" : "ABOVE the aim"}]]
    }
}

# ---------------------------------------------------------------------------

set which [expr {$argc > 0 ? [lindex $argv 0] : "all"}]
set all {bulk events handshake memory}
if {$which eq "all"} {
    set which $all
} elseif {$which ni $all} {
    puts stderr "usage: bench.tcl all|[join $all |]"
    exit 2
}

package require sealix
set dir [peers::tmpdir]
set pki [pki::make [file join $dir pki]]
say "sealix [package present sealix] from [file dirname [lindex [lsearch -inline -index 1 [info loaded] Sealix] 0]];\
     [sealix::version]; Python [exec $python -c {import ssl, sys; print(sys.version.split()[0], ssl.OPENSSL_VERSION)}]"
say "[exec nproc] CPUs; [clock format [clock seconds] -format {%Y-%m-%d %H:%M}]"

set failed 0
foreach b $which {
    if {[catch {bench_$b} msg opts]} {
        say "\n$b: FAILED: $msg"
        set failed 1
    }
}
peers::cleanup
exit $failed
