# pinned_client.tcl --
#
#	Connects to a TLS server and shows what pins and binds the connection:
#	the public-key pin of each certificate the server sent, the OCSP
#	status it stapled, and the channel bindings. With a pin given, only a
#	server whose key matches it is accepted, whatever CA signed it (trust
#	on first use: run once without a pin, then again with the one shown).
#
#	Usage: tclsh pinned_client.tcl host port ?pin?
#
#	Against a local server with a throwaway certificate, from the top of
#	the source tree:
#
#	    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
#	        -keyout /tmp/key.pem -out /tmp/cert.pem
#	    openssl s_server -accept 8443 -cert /tmp/cert.pem -key /tmp/key.pem -www &
#	    TCLLIBPATH=$PWD/build/sealix tclsh examples/pinned_client.tcl localhost 8443 \
#	        sha256//$(openssl pkey -in /tmp/key.pem -pubout -outform DER |
#	                  openssl dgst -sha256 -binary | openssl base64)

package require sealix

if {[llength $argv] < 2 || [llength $argv] > 3} {
    puts stderr "usage: tclsh [file tail [info script]] host port ?pin?"
    exit 2
}
lassign $argv host port pin

# A pin is the trust here: the chain is not asked to lead to a known CA.
# Without one nothing is trusted yet: the connection only shows the pins.
set options [list -ocsp request -request 0]
if {$pin ne ""} {
    lappend options -pinnedpubkey [list $pin]
} else {
    puts "not verified: pass a pin shown below to trust that key"
}
if {[catch {
    set chan [sealix::socket {*}$options $host $port]
    sealix::handshake $chan
} msg]} {
    puts stderr $msg
    exit 1
}
set info [sealix::connection $chan]
puts "[dict get $info protocol] [dict get $info cipher], verify: [dict get $info verify]"
foreach cert [dict get $info peer] {
    puts "  [dict get $cert subject]\n    pin [dict get $cert spki_sha256]"
}
puts "OCSP: [dict get $info ocsp status]"
dict for {type value} [dict get $info channelbinding] {
    puts "$type: [binary encode hex $value]"
}
close $chan
