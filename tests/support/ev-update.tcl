# ev-update.tcl --
#
#	A TLS server in this process writes a greeting at once to a client
#	that connects and then stays silent, so the server's handshake waits
#	for a ClientHello with output queued.  "update" must then find nothing
#	to do and return; an event loop kept busy by the waiting handshake
#	would never let it.
#
#	Usage: tclsh ev-update.tcl CERTFILE KEYFILE

package require sealix
lassign $argv certFile keyFile

proc accept {sock addr port} {
    sealix::import $sock -server 1 -certfile $::certFile -keyfile $::keyFile -request 0
    fconfigure $sock -blocking 0
    puts $sock "220 greeting"
    flush $sock
    set ::server $sock
}
set listener [socket -server accept -myaddr 127.0.0.1 0]
set client [socket 127.0.0.1 [lindex [fconfigure $listener -sockname] 2]]
after 5000 {set ::server timeout}
vwait ::server
puts "ACCEPTED $::server"
flush stdout
update
puts "UPDATE RETURNED"
flush stdout
