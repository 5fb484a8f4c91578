# soak.tcl --
#
#	Creates and drops many distinct credentials and peer names, one
#	import (or connection) after the other, and prints the resident memory
#	(VmRSS) of this process before and after each kind. Every cache of the
#	layer is bounded, so after a warm-up that fills the bounds the memory
#	must stay where it was.  Started by run.sh soak (or on its own, with
#	TCLLIBPATH naming a build of the package):
#	  tclsh8.6 soak.tcl ?kind ...?
#	Kinds: cadata systemca cafile certdata keyfile peers (default: all).
#
#	Environment (all optional):
#	  SOAK_ROUNDS   distinct credentials or names per kind (10000)
#	  SOAK_SYSTEM   rounds of systemca, which parses the system's CA
#	                bundle into every new trust store (1000)
#	  SOAK_WARM     rounds before the first measure, to fill the bounds (300)

set benchDir [file dirname [file normalize [info script]]]
set supportDir [file join [file dirname $benchDir] tests support]
source [file join $supportDir peers.tcl]

proc env {name default} {
    if {[info exists ::env($name)] && $::env($name) ne ""} {return $::env($name)}
    return $default
}
proc say {args} {puts {*}$args; flush stdout}

set rounds [env SOAK_ROUNDS 10000]
set systemRounds [env SOAK_SYSTEM 1000]
set warm [env SOAK_WARM 300]
set kinds [expr {$argc > 0 ? $argv : {cadata systemca cafile certdata keyfile peers}}]

package require sealix

proc rss {} {
    set f [open /proc/self/status]
    set text [read $f]
    close $f
    regexp -line {^VmRSS:\s+(\d+)} $text -> kib
    return $kib
}

proc readFile {name} {
    set f [open $name]
    set text [read $f]
    close $f
    return $text
}

proc writeFile {name text} {
    set f [open $name w]
    puts -nonewline $f $text
    close $f
}

# One import that builds (or finds) a context and then goes with its channel.
proc importOnce {args} {
    set chan [open /dev/null r+]
    try {
        sealix::import $chan {*}$args
    } finally {
        close $chan
    }
}

set dir [peers::tmpdir]
set cert [file join $dir soak.crt]
set key [file join $dir soak.key]
# Self-signed, so it is the CA of its own server, for every name the peers use.
sealix::misc req 256 $key $cert {CN localhost keytype ec san {DNS:localhost DNS:*.soak.test IP:127.0.0.1}}
set certText [readFile $cert]
set keyText [readFile $key]
set caFile [file join $dir soak-ca.crt]
set keyDir [file join $dir keys]
file mkdir $keyDir

# Each round I of KIND: a credential (or name) no other round uses.
proc round {kind i} {
    global certText keyText cert key caFile keyDir port
    # PEM readers skip text outside the armour: a comment makes the text distinct.
    switch -- $kind {
        cadata {importOnce -cadata "$certText# $i\n"}
        systemca {importOnce -cadata "$certText# $i\n" -systemca 1}
        cafile {
            writeFile $caFile "$certText# $i\n"
            importOnce -cafile $caFile
        }
        certdata {importOnce -server 1 -certdata "$certText# $i\n" -keydata $keyText}
        keyfile {
            set name [file join $keyDir $i.key]
            file link -symbolic $name $key
            importOnce -server 1 -certfile $cert -keyfile $name
            file delete $name
        }
        peers {
            set s [socket 127.0.0.1 $port]
            sealix::import $s -cafile $cert -servername name$i.soak.test
            fconfigure $s -buffering line
            puts $s hello
            # Reading the answer takes in the session tickets that follow the handshake.
            gets $s
            close $s
        }
    }
}

set server {}
if {"peers" in $kinds} {
    set port [peers::freeport]
    set server [peers::start soak-server [list [info nameofexecutable] [file join $benchDir memserver.tcl] \
                                              tls $port $cert $key own] -ready {^READY$}]
}

say "sealix [package present sealix]; [sealix::version]"
say [format "%-9s %7s %10s %10s %9s" kind rounds "before KiB" "after KiB" "growth"]
set failed 0
try {
    foreach kind $kinds {
        set n [expr {$kind eq "systemca" ? $systemRounds : $rounds}]
        set i 0
        for {} {$i < $warm} {incr i} {round $kind $i}
        set before [rss]
        for {} {$i < $warm + $n} {incr i} {round $kind $i}
        set after [rss]
        say [format "%-9s %7d %10d %10d %+9d" $kind $n $before $after [expr {$after - $before}]]
        if {$after - $before > 1024} {set failed 1}
    }
} finally {
    if {$server ne ""} {peers::stop $server}
    peers::cleanup
}
exit $failed
