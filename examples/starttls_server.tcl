# starttls_server.tcl --
#
#	A line server that begins in plain text and upgrades a connection to
#	TLS on the command STARTTLS, as SMTP, IMAP and POP3 servers do. Every
#	other line comes back with "250 " in front; QUIT ends the connection.
#	The readable handler that reads the plain dialogue stays set across
#	the import and reads the TLS side too.
#
#	Usage: tclsh starttls_server.tcl port certfile keyfile
#
#	A run, from the top of the source tree (after ./build.sh demo):
#
#	    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
#	        -addext subjectAltName=DNS:localhost -keyout /tmp/st.key -out /tmp/st.pem
#	    TCLLIBPATH=$PWD/build/sealix tclsh examples/starttls_server.tcl \
#	        2525 /tmp/st.pem /tmp/st.key &
#	    openssl s_client -connect localhost:2525 -starttls smtp -CAfile /tmp/st.pem
#
#	(openssl's SMTP dialogue: it sends EHLO, looks for STARTTLS in the
#	answer, sends STARTTLS and starts its handshake after "220".)

package require sealix

if {[llength $argv] != 3} {
    puts stderr "usage: tclsh [file tail [info script]] port certfile keyfile"
    exit 2
}
lassign $argv port certfile keyfile

proc log {text} {
    puts "[clock format [clock seconds] -format %T] $text"
}

proc accept {chan addr port} {
    fconfigure $chan -blocking 0 -buffering line -translation {auto crlf}
    puts $chan "220 sealix line server"
    fileevent $chan readable [list serve $chan "$addr:$port" plain]
}

# MODE is plain or tls: a second STARTTLS on a TLS connection is refused
# (it would stack TLS on TLS).
proc serve {chan who mode} {
    if {[catch {gets $chan line} n]} {
        # A failed handshake, or a TLS error: the client learns nothing more.
        log "$who: $n"
        close $chan
        return
    }
    if {$n < 0} {
        if {[eof $chan]} {
            log "$who: closed"
            close $chan
        }
        return
    }
    switch -glob -- [string toupper $line] {
        EHLO* - HELO* {
            puts $chan "250-sealix\n250 STARTTLS"
        }
        STARTTLS {
            if {$mode eq "tls"} {
                puts $chan "454 TLS already active"
                return
            }
            # The answer goes out in plain text, then the same channel
            # becomes a TLS server. Anything the client sent after the
            # command (its ClientHello, perhaps) goes to the handshake.
            puts $chan "220 go ahead"
            sealix::import $chan -server 1 -certfile $::certfile -keyfile $::keyfile
            # The import leaves the channel in binary translation.
            fconfigure $chan -translation {auto crlf}
            fileevent $chan readable [list serve $chan $who tls]
            log "$who: STARTTLS"
        }
        QUIT {
            puts $chan "221 bye"
            close $chan
        }
        default {
            puts $chan "250 $line"
        }
    }
}

if {[catch {socket -server accept $port} listener]} {
    puts stderr "cannot serve: $listener"
    exit 1
}
log "line server on port [lindex [fconfigure $listener -sockname] 2], STARTTLS offered"
vwait forever
