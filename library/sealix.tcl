# sealix.tcl --
#
#	The script layer of the sealix package, loaded together with the
#	library by [package require sealix].

namespace eval ::sealix {}

# Asked for the password of an encrypted private key when an import has no
# -password script. There is deliberately no built-in password and no
# prompt (a prompt would block a server): an application supplies one by
# redefining this command or by passing -password to sealix::import.
proc ::sealix::password {} {
    return -code error -errorcode {SEALIX PASSWORD NONE} \
	"no password available for the encrypted private key: pass\
	-password to sealix::import, or redefine sealix::password to\
	return the password"
}
