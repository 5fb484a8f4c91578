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
