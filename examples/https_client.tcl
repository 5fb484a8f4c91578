# https_client.tcl --
#
#	Fetches a URL with Tcl's http package over sealix and prints the
#	status line and the body. The server's certificate is verified, and
#	the host name of the URL checked against it.
#
#	Usage: tclsh https_client.tcl url ?cafile?
#
#	cafile names the CA certificates (PEM) to trust besides the system's.
#	Against a local server with a throwaway certificate, from the top of
#	the source tree (after ./build.sh demo):
#
#	    mkdir -p /tmp/www && echo 'hello over TLS' > /tmp/www/index.html
#	    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
#	        -addext subjectAltName=DNS:localhost \
#	        -keyout /tmp/www/key.pem -out /tmp/www/cert.pem
#	    (cd /tmp/www && openssl s_server -accept 8443 -WWW \
#	        -cert cert.pem -key key.pem) &
#	    TCLLIBPATH=$PWD/build/sealix tclsh examples/https_client.tcl \
#	        https://localhost:8443/index.html /tmp/www/cert.pem

package require http
package require sealix

if {[llength $argv] < 1 || [llength $argv] > 2} {
    puts stderr "usage: tclsh [file tail [info script]] url ?cafile?"
    exit 2
}
lassign $argv url cafile

http::register https 443 sealix::socket
if {$cafile ne ""} {
    sealix::init -cafile $cafile
}

# HTTP/1.0: the server closes the connection after the reply, so a body
# without a length (as s_server -WWW sends) is read to its end.
if {[catch {http::geturl $url -protocol 1.0 -timeout 15000} token]} {
    puts stderr "fetching $url failed: $token"
    exit 1
}
set status [http::status $token]
if {$status ne "ok"} {
    set why [expr {$status eq "error" ? [lindex [http::error $token] 0] : $status}]
    puts stderr "fetching $url failed: $why"
    http::cleanup $token
    exit 1
}
puts stderr [http::code $token]
puts -nonewline [http::data $token]
set code [http::ncode $token]
http::cleanup $token
exit [expr {$code >= 200 && $code < 400 ? 0 : 1}]
