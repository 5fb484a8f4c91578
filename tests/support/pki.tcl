# Throwaway test PKI built with the openssl CLI.  Everything is generated at
# test time so no key material ever lives in the repository.

namespace eval ::pki {
    variable san "DNS:localhost,IP:127.0.0.1"
}

proc ::pki::_ssl {args} {
    # openssl writes progress noise to stderr; only the exit status matters.
    exec openssl {*}$args 2>@1
}

proc ::pki::_key {path {type ec}} {
    if {$type eq "rsa"} {
        _ssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $path
    } else {
        _ssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $path
    }
}

# Random 63-bit serial: distinct serials keep peers that cache by
# issuer+serial from confusing two test certificates.
proc ::pki::_serial {} {
    format 0x%08x%08x [expr {int(rand()*0x7fffffff)}] [expr {int(rand()*0xffffffff)}]
}

proc ::pki::_config {dir} {
    variable san
    set cnf [file join $dir openssl.cnf]
    set f [open $cnf w]
    puts $f [string map [list @DIR@ $dir @SAN@ $san] {
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused

[v3_ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[v3_int]
basicConstraints = critical,CA:true,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[server]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = @SAN@
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[selfsigned]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = @SAN@
subjectKeyIdentifier = hash

[wronghost]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.example
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[server6]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[client]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

# Only used for certificates with arbitrary validity windows, which
# "openssl x509 -req" cannot produce on OpenSSL 3.0.
[ca]
default_ca = testca
[testca]
dir = @DIR@/cadb
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir
certificate = @DIR@/ca.crt
private_key = @DIR@/ca.key
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
}]
    close $f
    file mkdir [file join $dir cadb]
    close [open [file join $dir cadb index.txt] w]
    set f [open [file join $dir cadb serial] w]; puts $f 1000; close $f
    return $cnf
}

# Issue NAME.crt for CN with extension section EXT, signed by issuer ISS
# (a path prefix without suffix).  KEYTYPE ec|rsa.
proc ::pki::_issue {dir cnf name cn ext iss {keytype ec}} {
    set key [file join $dir $name.key]
    set csr [file join $dir $name.csr]
    _key $key $keytype
    _ssl req -new -config $cnf -key $key -subj "/CN=$cn" -out $csr
    _ssl x509 -req -in $csr -CA $iss.crt -CAkey $iss.key -set_serial [_serial] \
        -days 825 -sha256 -extfile $cnf -extensions $ext -out [file join $dir $name.crt]
    file delete $csr
}

# Issue certificate NAME.crt (CN localhost, signed by the root, extension
# section EXT) valid from START to END, both in the form 20200101000000Z.
proc ::pki::_window {dir cnf name start end {ext server}} {
    set key [file join $dir $name.key]
    set csr [file join $dir $name.csr]
    _key $key
    _ssl req -new -config $cnf -key $key -subj /CN=localhost -out $csr
    _ssl ca -batch -notext -config $cnf -extensions $ext -startdate $start \
        -enddate $end -in $csr -out [file join $dir $name.crt]
    file delete $csr
}

# In the PKI that holds root certificate CACRT (made by pki::make), issues
# certificate NAME.crt (extension section EXT: server or client) that
# expires SECONDS from now (negative: expired that long ago); returns the
# paths {crt key} and the last second of its validity ([clock seconds]).
proc ::pki::expiring {cacrt name seconds {ext server}} {
    set dir [file dirname $cacrt]
    set last [expr {[clock seconds] + $seconds}]
    set fmt {%Y%m%d%H%M%SZ}
    _window $dir [file join $dir openssl.cnf] $name \
        [clock format [expr {$last - 3600}] -format $fmt -gmt 1] \
        [clock format $last -format $fmt -gmt 1] $ext
    list [file join $dir $name.crt] [file join $dir $name.key] $last
}

proc ::pki::_root {dir cnf name cn} {
    _key [file join $dir $name.key]
    _ssl req -x509 -new -config $cnf -key [file join $dir $name.key] -subj "/CN=$cn" \
        -set_serial [_serial] -days 3650 -sha256 -extensions v3_ca \
        -out [file join $dir $name.crt]
}

# Builds the PKI in DIR; returns a dict of entry name -> absolute path
# (plus client-enc.password -> the password text).
proc ::pki::make {dir} {
    set dir [file normalize $dir]
    file mkdir $dir
    set cnf [_config $dir]

    _root $dir $cnf ca "Sealix Test Root CA"
    _root $dir $cnf other-ca "Sealix Untrusted Other CA"
    set ca [file join $dir ca]

    _issue $dir $cnf int "Sealix Test Intermediate CA" v3_int $ca
    _issue $dir $cnf server localhost server $ca rsa
    _issue $dir $cnf server-ec localhost server $ca
    _issue $dir $cnf server-int localhost server [file join $dir int]
    _issue $dir $cnf server6 localhost server6 $ca
    _issue $dir $cnf client "Sealix Test Client" client $ca
    _issue $dir $cnf wronghost wrong.example wronghost $ca
    _issue $dir $cnf unknownca localhost server [file join $dir other-ca]

    set pw s3cret-pass
    _ssl pkey -in [file join $dir client.key] -aes256 -passout pass:$pw \
        -out [file join $dir client-enc.key]

    set ss [file join $dir selfsigned]
    _key $ss.key
    _ssl req -x509 -new -config $cnf -key $ss.key -subj /CN=localhost \
        -set_serial [_serial] -days 825 -sha256 -extensions selfsigned -out $ss.crt

    _window $dir $cnf expired 20200101000000Z 20201231235959Z
    _window $dir $cnf notyet  20990101000000Z 21001231235959Z

    set f [open [file join $dir chain.pem] w]
    foreach part {server-int.crt int.crt} {
        set g [open [file join $dir $part]]; puts -nonewline $f [read $g]; close $g
    }
    close $f

    # Hashed directory layout as consumed by -CApath style lookups.
    set cadir [file join $dir cadir]
    file mkdir $cadir
    file copy -force [file join $dir ca.crt] [file join $cadir ca.crt]
    set out [_ssl x509 -noout -hash -in [file join $dir ca.crt]]
    if {![regexp -line {^[0-9a-f]{8}$} $out hash]} {error "no subject hash: $out"}
    file delete [file join $cadir $hash.0]
    file link -symbolic [file join $cadir $hash.0] ca.crt

    set result [dict create cadir $cadir chain.pem [file join $dir chain.pem] \
                    client-enc.key [file join $dir client-enc.key] client-enc.password $pw]
    foreach n {ca int server server-ec server-int server6 client expired notyet
               selfsigned wronghost unknownca other-ca} {
        dict set result $n.crt [file join $dir $n.crt]
        dict set result $n.key [file join $dir $n.key]
    }
    return $result
}

# Returns the SHA-1 fingerprint of certificate FILE: 40 upper-case hex digits.
proc ::pki::fingerprint {file} {
    set out [_ssl x509 -noout -fingerprint -sha1 -in $file]
    if {![regexp -nocase {fingerprint=([0-9a-f:]+)} $out -> fp]} {
        error "no fingerprint for $file: $out"
    }
    string toupper [string map {: ""} $fp]
}

# Returns the RFC 2253 subject of certificate FILE, e.g. "CN=localhost".
proc ::pki::subject {file} {
    set out [_ssl x509 -noout -subject -nameopt RFC2253 -in $file]
    if {![regexp -line {^subject=\s*(.*)$} $out -> subj]} {
        error "no subject for $file: $out"
    }
    return $subj
}
