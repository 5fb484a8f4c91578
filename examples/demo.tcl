# demo.tcl --
#
#	A complete TLS round trip inside one interpreter: a fresh key and
#	self-signed certificate, a TLS server on a loopback port, and a client
#	that verifies the server against that certificate and talks to it.

package require sealix

puts "sealix [package present sealix], [sealix::version]"
set ciphers [sealix::ciphers tls1.2]
puts "TLS 1.2 ciphers ([llength $ciphers]): [join [lrange $ciphers 0 3] {, }], ..."

set dir [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] sealix-demo-[pid]]
file mkdir $dir
set key [file join $dir key.pem]
set cert [file join $dir cert.pem]
sealix::misc req 2048 $key $cert {CN localhost O "Sealix Demo" days 1}

# The server: every accepted socket becomes a TLS channel that answers one line.
proc accept {sock addr port} {
    sealix::import $sock -server 1 -certfile $::cert -keyfile $::key -request 0
    fconfigure $sock -blocking 0 -buffering line
    fileevent $sock readable [list answer $sock]
}
# A failed handshake raises an error in the first read, and a broken
# connection in a read or a write: the channel is closed then too.
proc answer {sock} {
    if {[catch {gets $sock line} n] || ($n < 0 && [eof $sock])
            || ($n >= 0 && [catch {puts $sock "echo: $line"}])} {
        close $sock
    }
}
set listener [socket -server accept -myaddr 127.0.0.1 0]
set port [lindex [fconfigure $listener -sockname] 2]

# The client, driven by the event loop like the server.
set client [socket 127.0.0.1 $port]
sealix::import $client -cafile $cert -servername localhost
fconfigure $client -blocking 0 -buffering line
proc clientHandshake {} {
    if {[catch {sealix::handshake $::client} done]} {
        set ::result "handshake failed: $done"
    } elseif {$done} {
        fileevent $::client writable {}
        puts $::client "hello over TLS"
        fileevent $::client readable clientRead
    }
}
proc clientRead {} {
    if {[gets $::client line] >= 0} {
        set ::result $line
    } elseif {[eof $::client]} {
        set ::result "connection closed early"
    }
}
fileevent $client writable clientHandshake
after 10000 {set ::result "timed out"}
vwait ::result

set status [sealix::status $client]
puts "reply:       $::result"
puts "cipher:      [dict get $status cipher] ([dict get $status sbits] bits)"
puts "subject:     [dict get $status subject]"
puts "fingerprint: [dict get $status sha1_hash] (SHA-1)"
close $client
close $listener
file delete -force $dir
exit [expr {[string match "echo: *" $::result] ? 0 : 1}]
