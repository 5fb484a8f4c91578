# port-stress.tcl --
#
#	Provokes port collisions between test processes: PROCS processes at
#	once each draw ROUNDS ports with peers::freeport and start
#	"openssl s_server" on each, as the test files do; prints how many
#	peers could not listen. SEALIX_TEST_PORTS=LOW-HIGH narrows the range
#	the ports are drawn from, which makes a collision likely enough to
#	count.
#
#	tclsh port-stress.tcl PROCS ROUNDS ?PEERS-FILE?
#
#	PEERS-FILE is the peers.tcl to measure (default: the one beside this
#	file); a version without SEALIX_TEST_PORTS gets its range narrowed
#	here.

lassign $argv procs rounds peersFile role cert key
set here [file dirname [file normalize [info script]]]
if {$peersFile eq ""} {set peersFile [file join $here peers.tcl]}

if {$role eq "worker"} {
    set f [open $peersFile]
    set text [read $f]
    close $f
    if {![string match *SEALIX_TEST_PORTS* $text]
        && [regexp {^(\d+)-(\d+)$} $::env(SEALIX_TEST_PORTS) -> low high]} {
        set text [string map [list "set low 10000" "set low $low" "set high 32767" \
            "set high $high" {$first > $low + 1000} 0] $text]
    }
    eval $text
    set failed 0
    for {set i 0} {$i < $rounds} {incr i} {
        set port [peers::freeport]
        if {[catch {peers::openssl_server $port $cert $key} pid]} {
            incr failed
        } else {
            peers::stop $pid
        }
    }
    puts "failed $failed"
    exit 0
}

source [file join $here pki.tcl]
set dir [file join /tmp sealix-stress-[pid]]
set pki [pki::make $dir]
set workers {}
for {set i 0} {$i < $procs} {incr i} {
    lappend workers [open |[list [info nameofexecutable] [info script] $procs $rounds $peersFile worker \
        [dict get $pki server.crt] [dict get $pki server.key] 2>@1]]
}
set failed 0
foreach w $workers {
    set out [read $w]
    close $w
    if {![regexp {failed (\d+)} $out -> n]} {error "worker said: $out"}
    incr failed $n
}
file delete -force $dir
puts "[expr {$procs * $rounds}] peers, $failed could not listen"
