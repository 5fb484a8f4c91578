# keylog.tcl --
#
#	Reading NSS key log files, as a TLS peer writes them with -keylogfile.

# Reads a key log file into a dict: label -> list of "random secret".
proc keylog {file} {
    set d [dict create]
    set f [open $file]
    foreach line [split [read $f] \n] {
        if {[regexp {^([A-Z_0-9]+) ([0-9a-f]{64}) ([0-9a-f]+)$} $line -> label random secret]} {
            dict lappend d $label "$random $secret"
        }
    }
    close $f
    return $d
}

# Compares the key log MINE with the peer's THEIRS for LABELS: every line
# of mine is among the peer's. Returns "" or what differs. A peer logs the
# client's traffic secret when it reads the client's Finished, which may be
# after our end is done: its log is read again (for up to 5 s) until it
# has caught up.
proc sameSecrets {mine theirs labels} {
    set deadline [expr {[clock milliseconds] + 5000}]
    while {[set diff [_secretsDiff $mine $theirs $labels]] ne ""
           && [clock milliseconds] < $deadline} {
        after 20
    }
    return $diff
}

proc _secretsDiff {mine theirs labels} {
    set a [keylog $mine]
    set b [keylog $theirs]
    set out {}
    foreach label $labels {
        if {![dict exists $a $label]} {
            lappend out "no $label in [dict keys $a]"
            continue
        }
        foreach entry [dict get $a $label] {
            if {![dict exists $b $label] || $entry ni [dict get $b $label]} {
                lappend out "$label $entry not in the peer's log"
            }
        }
    }
    join $out \n
}

# The labels of a TLS 1.3 connection's secrets.
set ::tls13Labels {CLIENT_HANDSHAKE_TRAFFIC_SECRET SERVER_HANDSHAKE_TRAFFIC_SECRET
    CLIENT_TRAFFIC_SECRET_0 SERVER_TRAFFIC_SECRET_0}
