# common.tcl --
#
#	Shared preamble of the test files: tcltest, the package from the build
#	tree (TCLLIBPATH, set by CTest), the PKI and peer helpers.

package require tcltest 2.5
namespace import -force ::tcltest::*
tcltest::configure -verbose {start pass skip error}

set ::supportDir [file dirname [file normalize [info script]]]
source [file join $::supportDir pki.tcl]
source [file join $::supportDir peers.tcl]

package require sealix

# A sanitizer build preloads its runtime into this tclsh; the peers a test
# starts (openssl, python, curl, ...) must not get it. Child tclsh processes
# that load the library need it back: ::sanitizerEnv holds it for them.
set ::sanitizerEnv {}
if {[info exists ::env(LD_PRELOAD)]} {
    set ::sanitizerEnv [list LD_PRELOAD=$::env(LD_PRELOAD)]
    unset ::env(LD_PRELOAD)
}

# Under the sanitizers and valgrind the heap keeps what is freed for a while:
# resident memory says nothing there.
testConstraint plainHeap [expr {$::sanitizerEnv eq "" && ![info exists ::env(SEALIX_MEMCHECK)]}]

# The resident memory of this process in KiB, or another of its sizes
# (VmData: the data segment, which counts what the heap has taken whether
# it has been touched or not).
proc rss {{key VmRSS}} {
    set f [open /proc/self/status]
    regexp -line "^$key:\\s+(\\d+)" [read $f] -> kib
    close $f
    return $kib
}

# The shared library of the package, as its index loaded it.
proc sealixLibrary {} {
    foreach entry [info loaded] {
        if {[lindex $entry 1] eq "Sealix"} {return [lindex $entry 0]}
    }
    error "the sealix library is not loaded"
}

# What differs between Tcl versions, asked of the running Tcl itself: the
# encoding a binary channel reports ("binary" on 8.6, "iso8859-1" on 9),
# the error code of a word that is not an integer ({TCL VALUE INTEGER} on
# 8.6, {TCL VALUE NUMBER} on 9), Tcl's text for a POSIX error (file modes:
# fileMode below).
set ::binaryEncoding [apply {{} {
    set f [open [info nameofexecutable] rb]
    set e [fconfigure $f -encoding]
    close $f
    return $e
}}]
set ::badIntegerCode [apply {{} {
    catch {interp recursionlimit {} true} msg opts
    dict get $opts -errorcode
}}]
proc posixText {name} {
    switch -- $name {
        EISDIR {catch {open [file dirname [info nameofexecutable]] w} msg opts}
        ENOENT {catch {open /nonexistent/sealix} msg opts}
        default {error "no way to ask Tcl for the text of $name"}
    }
    lindex [dict get $opts -errorcode] 2
}

# 1 when the extension's OpenSSL and the openssl program CLI are both 3.5
# or later: their default key exchange is then the post-quantum hybrid
# X25519MLKEM768.
proc pqDefault {{cli openssl}} {
    expr {[package vcompare [peers::versionOf [sealix::version]] 3.5] >= 0
          && [package vcompare [peers::opensslVersion $cli] 3.5] >= 0}
}

# A throwaway PKI for this test file, made on first use.
proc pkiFile {name} {
    if {![info exists ::pki]} {
        set ::pki [pki::make [file join [peers::tmpdir] pki]]
    }
    return [dict get $::pki $name]
}

# N MiB in bytes for bulk transfers; a run under valgrind (SEALIX_MEMCHECK
# set) checks the same paths with less data.
proc bulkBytes {mib} {
    if {[info exists ::env(SEALIX_MEMCHECK)]} {
        set mib [expr {min($mib, 4)}]
    }
    return [expr {$mib * 1024 * 1024}]
}

# The permission bits of PATH as four octal digits, "0600": the same text
# whatever form the Tcl version prints them in.
proc fileMode {path} {
    file stat $path st
    format %04o [expr {$st(mode) & 0o7777}]
}

# Ends the test file; the exit code tells CTest whether anything failed.
proc finishTests {} {
    set failed $::tcltest::numTests(Failed)
    cleanupTests
    exit [expr {$failed > 0}]
}

# The bytes of the file PATH.
proc readFile {path} {
    set f [open $path rb]
    try {return [read $f]} finally {close $f}
}

# Writes TEXT as bytes to PATH; returns PATH.
proc writeFile {path text} {
    set f [open $path wb]
    try {puts -nonewline $f $text} finally {close $f}
    return $path
}

# Services events until the expression COND, evaluated in the caller's
# scope, holds, for at most MS milliseconds; 1 if it came to hold.
proc waitUntil {cond {ms 10000}} {
    set deadline [expr {[clock milliseconds] + $ms}]
    while {![uplevel 1 [list expr $cond]]} {
        if {[clock milliseconds] > $deadline} {return 0}
        peers::_sleep 20
    }
    return 1
}

# Services events until the variable VAR (global or qualified) is set, for
# at most MS milliseconds; returns its value ("timeout" if it was not set).
proc waitFor {var ms} {
    if {[info exists $var]} {return [set $var]}
    set id [after $ms [list set $var timeout]]
    vwait $var
    after cancel $id
    set $var
}

# A blocking client channel on PORT that trusts ca.crt and asks for
# localhost, with the import options ARGS. Servers such as openssl s_server
# serve one connection at a time, so a channel left open would stall the
# next test's handshake: closeClients ends them all, and a socket whose
# import fails is closed at once.
set ::clients {}
proc connect {port args} {
    set s [socket 127.0.0.1 $port]
    if {[catch {sealix::import $s -cafile [pkiFile ca.crt] -servername localhost {*}$args} msg opts]} {
        close $s
        return -options $opts $msg
    }
    lappend ::clients $s
    return $s
}

proc closeClients {} {
    foreach c $::clients {
        if {$c in [chan names]} {catch {close $c}}
    }
    set ::clients {}
}

# The handshake of a blocking client of PORT with the import options ARGS:
# "ok" or its error message. The channel is closed either way.
proc tryConnect {port args} {
    set chan [socket 127.0.0.1 $port]
    try {
        sealix::import $chan {*}$args
        sealix::handshake $chan
        return ok
    } on error msg {
        return $msg
    } finally {
        close $chan
    }
}

# Waits (bounded, serving events) for one line on CHAN: {line TEXT}, eof,
# {error MESSAGE} or timeout. The channel keeps its blocking mode.
proc readLine {chan {ms 5000}} {
    set blocking [fconfigure $chan -blocking]
    fconfigure $chan -blocking 0
    set ::reply ""
    fileevent $chan readable [list apply {{chan} {
        if {[catch {gets $chan line} n]} {
            set ::reply [list error $n]
        } elseif {$n >= 0} {
            set ::reply [list line $line]
        } elseif {[eof $chan]} {
            set ::reply eof
        }
    }} $chan]
    set id [after $ms {set ::reply timeout}]
    vwait ::reply
    after cancel $id
    fileevent $chan readable {}
    fconfigure $chan -blocking $blocking
    return $::reply
}

# Sends LINE on CHAN and waits (bounded) for one line back, as readLine.
proc ask {chan line {ms 5000}} {
    if {[catch {puts $chan $line; flush $chan} msg]} {return [list error $msg]}
    readLine $chan $ms
}
