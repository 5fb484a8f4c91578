# Manual check of the test-support library: tclsh tests/support/selftest.tcl
# Builds the PKI, proves each peer serves TLS, and leaves nothing running.

set here [file dirname [file normalize [info script]]]
source [file join $here pki.tcl]
source [file join $here peers.tcl]

proc check {what cond} {
    if {![uplevel 1 [list expr $cond]]} {error "FAILED: $what"}
    puts "ok   $what"
}

proc must_fail {what script {pattern *}} {
    if {![catch {uplevel 1 $script} msg]} {error "FAILED (no error): $what"}
    if {![string match $pattern $msg]} {error "FAILED: $what: $msg"}
    puts "ok   $what"
}

set dir [peers::tmpdir]
set us [lindex [time {set p [pki::make [file join $dir pki]]}] 0]
puts [format "pki::make took %.2f s" [expr {$us / 1e6}]]
dict with p {}

foreach {what args good} [list \
    server          [list -CAfile ${ca.crt} -purpose sslserver -verify_hostname localhost ${server.crt}] 1 \
    server-ec       [list -CAfile ${ca.crt} -verify_ip 127.0.0.1 ${server-ec.crt}] 1 \
    server-int      [list -CAfile ${ca.crt} -untrusted ${int.crt} ${server-int.crt}] 1 \
    client          [list -CAfile ${ca.crt} -purpose sslclient ${client.crt}] 1 \
    cadir           [list -CApath $cadir ${server.crt}] 1 \
    expired         [list -CAfile ${ca.crt} ${expired.crt}] 0 \
    notyet          [list -CAfile ${ca.crt} ${notyet.crt}] 0 \
    unknownca       [list -CAfile ${ca.crt} ${unknownca.crt}] 0 \
    selfsigned      [list -CAfile ${ca.crt} ${selfsigned.crt}] 0 \
    wronghost       [list -CAfile ${ca.crt} -verify_hostname localhost ${wronghost.crt}] 0 \
    int-needed      [list -CAfile ${ca.crt} ${server-int.crt}] 0 \
] {
    check "verify $what -> $good" {![catch {exec openssl verify {*}$args 2>@1}] == $good}
}
set fp [pki::fingerprint ${server.crt}]
check "fingerprint $fp" {[regexp {^[0-9A-F]{40}$} $fp]}
check "subject" {[pki::subject ${client.crt}] eq "CN=Sealix Test Client"}
check "encrypted key" {![catch {exec openssl pkey -in ${client-enc.key} \
    -passin pass:${client-enc.password} -noout 2>@1}]}
proc slurp {path} {set f [open $path]; set d [read $f]; close $f; return $d}
check "chain is leaf then intermediate" \
    {[slurp ${chain.pem}] eq "[slurp ${server-int.crt}][slurp ${int.crt}]"}

proc s_client {port args} {
    exec timeout 10 openssl s_client -connect 127.0.0.1:$port -CAfile ${::ca.crt} \
        -verify_return_error -verify_hostname localhost {*}$args </dev/null 2>@1
}

set port [peers::freeport]
set pid [peers::openssl_server $port ${server.crt} ${server.key}]
check "openssl s_server" {[string match "*Verify return code: 0 (ok)*" [s_client $port]]}
check "openssl s_server survives a second client" {[string match "*Verify return code: 0*" [s_client $port]]}
check "stop reports the signal" {[peers::stop $pid] eq "SIGTERM"}
check "stopped peer is reaped" {![file exists /proc/$pid]}

set port [peers::freeport]
set pid [peers::gnutls_server $port ${server-ec.crt} ${server-ec.key}]
check "gnutls-serv" {[string match "*Verify return code: 0 (ok)*" [s_client $port]]}
peers::stop $pid

set port [peers::freeport]
set pid [peers::python_tls_server $port ${chain.pem} ${server-int.key} \
             [dict create tls_version 1.3 cafile ${ca.crt} require_client_cert 1]]
set out [s_client $port -cert ${client.crt} -key ${client-enc.key} \
             -pass pass:${client-enc.password}]
check "python server" {[string match "*Verify return code: 0 (ok)*" $out]}
check "python server TLS 1.3" {[string match "*TLSv1.3*" $out]}
set echoed [exec timeout 10 [peers::_python] -c {
import socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
ctx.load_cert_chain(sys.argv[3], sys.argv[4])
with ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))),
                     server_hostname="localhost") as s:
    s.sendall(b"ping " * 1000)
    got = b""
    while len(got) < 5000:
        got += s.recv(65536)
    print(len(got), got[:4].decode())
} $port ${ca.crt} ${client.crt} ${client.key}]
check "python echo" {$echoed eq "5000 ping"}
check "python client seen" {[string match "*peer=Sealix Test Client*" [peers::log $pid]]}
peers::stop $pid

must_fail "peer dying early" {peers::start dies {sh -c {echo boom; exit 3}} -ready READY} \
    "*exited before*boom*"
must_fail "ready timeout" {peers::start slow {sleep 30} -ready READY -timeout 300} \
    "*not ready after 300 ms*"
set pid [peers::start exits {sh -c {exit 7}}]
check "wait sees exit" {[peers::wait $pid 2000]}
check "stop returns exit code" {[peers::stop $pid] == 7}
check "log of gone peer" {[peers::log exits] eq ""}

set port [peers::freeport]
set pid [peers::start probed [list gnutls-serv --echo --port $port \
    --x509certfile ${server.crt} --x509keyfile ${server.key}] -port $port]
check "port probe, gnutls-serv survives it" {[string match "*Verify return code: 0*" [s_client $port]]}
peers::stop $pid

must_fail "bad option" {peers::start x {true} -bogus 1} "*unknown option*"

# Port claims: one range of a single port, claimed by files written here.
set claimed [file join [peers::_claimDir] 20500]
proc claimAs {owner age} {
    set f [open $::claimed w]
    puts -nonewline $f $owner
    close $f
    file mtime $::claimed [expr {[clock seconds] - $age}]
}
set env(SEALIX_TEST_PORTS) 20500-20500
claimAs [pid] 10
must_fail "a live process's claim is kept" {peers::freeport} "no free port*"
claimAs "" 1
must_fail "a claim being written is kept" {peers::freeport} "no free port*"
claimAs 999999999 10
check "a dead process's claim is taken over" {[peers::freeport] == 20500}
peers::_unclaim
claimAs "" 10
check "an empty claim left behind is taken over" {[peers::freeport] == 20500}
unset env(SEALIX_TEST_PORTS)

set port [peers::freeport]
set pid [peers::python_tls_server $port ${server.crt} ${server.key}]
peers::cleanup
check "cleanup stops peers" {![peers::alive $pid]}
check "cleanup removes temp dirs" {![file exists $dir]}
check "cleanup drops the claims" {![file exists $claimed]}
puts OK
