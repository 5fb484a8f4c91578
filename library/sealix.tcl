# sealix.tcl --
#
#	The script layer of the sealix package, loaded together with the
#	library by [package require sealix]: sealix::socket, a TLS version of
#	Tcl's socket command (client and server forms), sealix::init, the
#	defaults for it, and sealix::password, asked for key passwords.

namespace eval ::sealix {
    # Options of sealix::import, with the kind of value each one takes
    # (text, file, list, script, boolean, integer or channel): set by the
    # library when it is loaded, from the table that sealix::import reads.
    variable importOptions
    # What sealix::init does not keep. -model and -servername belong to
    # one connection (a default name would be checked against every host)
    # and -server is set by the form of sealix::socket.
    variable initOptions [lmap option [dict keys $importOptions] {
	if {$option in {-model -servername -server}} continue
	set option
    }]
    # Options that name a file: a safe interpreter, which has no file
    # access of its own, may not give them.
    variable fileOptions [dict keys [dict filter $importOptions value file]]
    # The defaults set by sealix::init: option -> value.
    variable defaults [dict create]
    # The import options of each listening socket of sealix::socket
    # -server, by token: {socket options}. They may hold a private key or
    # its password, and the accept command's words appear in every error
    # that passes through it, so the command carries the token alone.
    variable listeners [dict create]
    variable listenerCount 0
}

# Asked for the password of an encrypted private key when an import has no
# -password script. There is deliberately no built-in password and no
# prompt (a prompt would block a server): an application supplies one by
# redefining this command or by passing -password to sealix::import or
# sealix::socket (or to sealix::init, for every later sealix::socket).
proc ::sealix::password {} {
    return -code error -errorcode {SEALIX PASSWORD NONE} \
	"no password available for the encrypted private key: pass\
	-password with a script that returns it, or redefine\
	sealix::password to return it"
}

# Lists option names as Tcl's own messages do: "-a, -b, or -c".
proc ::sealix::OptionList {names} {
    set names [lsort $names]
    if {[llength $names] < 2} {
	return [join $names]
    }
    return "[join [lrange $names 0 end-1] {, }], or [lindex $names end]"
}

# WORD in double quotes for a message, or only its size when it may be a
# key or password out of its place (longer than any option name, blanks or
# PEM marks in it), by the rule sealix::import follows too.
proc ::sealix::Quoted {word} {
    set bytes [string length [encoding convertto utf-8 $word]]
    if {$bytes <= 32 && ![regexp {\s|[[:cntrl:]]|-----} $word]} {
	return "\"$word\""
    }
    return "(a word of $bytes bytes, not shown)"
}

# Fails the caller for OPTION, no name among ALLOWED.
proc ::sealix::BadOption {option allowed} {
    set code [list TCL LOOKUP INDEX option]
    set quoted [Quoted $option]
    if {[string index $quoted 0] eq "\""} {
	lappend code $option
    }
    return -code error -level 2 -errorcode $code \
	"bad option $quoted: must be [OptionList $allowed]"
}

# The options of an error of the command NAME, whose words may hold a
# private key or its password, to leave with: Tcl's error stack records
# the words of every procedure that an error passes through.
proc ::sealix::Unworded {opts name} {
    dict set opts -errorstack [list INNER [list $name]]
    return [dict remove $opts -level]
}

# Checks one import option and its value; returns the option's kind.
# ALLOWED lists the names accepted in this place; with EMPTYOK an empty
# value passes whatever the kind.
proc ::sealix::CheckOption {option value allowed {emptyOk 0}} {
    variable importOptions
    variable fileOptions
    if {$option ni $allowed || ![dict exists $importOptions $option]} {
	BadOption $option $allowed
    }
    # Found here, not only at the first connection; sealix::import checks too.
    if {$value ne "" && $option in $fileOptions && [interp issafe]} {
	return -code error -errorcode [list SEALIX SAFE $option] \
	    "option $option is not allowed in a safe interpreter"
    }
    set kind [dict get $importOptions $option]
    if {$kind eq "boolean" && !($emptyOk && $value eq "")
	    && ![string is boolean -strict $value]} {
	return -code error -errorcode {TCL VALUE NUMBER} \
	    "expected boolean value but got [Quoted $value]"
    }
    if {$kind eq "integer" && !($emptyOk && $value eq "")
	    && ![string is entier -strict $value]} {
	return -code error -errorcode {TCL VALUE NUMBER} \
	    "expected integer but got [Quoted $value]"
    }
    return $kind
}

# sealix::init ?option value ...?
#
#	Sets default import options for later sealix::socket calls; options
#	given to sealix::socket itself come after them and so override them.
#	Each option given replaces its old default; an empty value removes
#	it. Returns the defaults as a dictionary.
proc ::sealix::init {args} {
    try {
	Init {*}$args
    } on error {msg opts} {
	return -options [Unworded $opts sealix::init] $msg
    }
}

# The work of sealix::init, whose errors leave through it.
proc ::sealix::Init {args} {
    variable initOptions
    variable defaults
    if {[llength $args] % 2} {
	set option [lindex $args end]
	CheckOption $option {} $initOptions
	return -code error -errorcode {TCL WRONGARGS} \
	    "no argument given for $option option"
    }
    # Check everything before anything changes.
    foreach {option value} $args {
	CheckOption $option $value $initOptions 1
    }
    foreach {option value} $args {
	if {$value eq ""} {
	    dict unset defaults $option
	} else {
	    dict set defaults $option $value
	}
    }
    return $defaults
}

# sealix::socket ?-myaddr addr? ?-myport myport? ?-async? ?options? host port
# sealix::socket -server command ?-myaddr addr? ?options? port
#
#	Tcl's socket, with the channel secured by sealix::import: OPTIONS are
#	the import options (except -server, which the form decides), after
#	the defaults of sealix::init. A client checks the certificate against
#	HOST unless -servername is given (an empty -servername checks
#	nothing): a name is also sent in the server-name extension, an
#	address literal is checked against the certificate's addresses.
proc ::sealix::socket {args} {
    try {
	Socket {*}$args
    } on error {msg opts} {
	return -options [Unworded $opts sealix::socket] $msg
    }
}

# The work of sealix::socket, whose errors leave through it.
proc ::sealix::Socket {args} {
    variable importOptions
    variable defaults
    set usage "wrong # args: should be \"sealix::socket ?-myaddr addr?\
	?-myport myport? ?-async? ?options? host port\" or \"sealix::socket\
	-server command ?-myaddr addr? ?options? port\""
    set allowed [list -async -myaddr -myport -server \
		     {*}[lsearch -all -inline -not [dict keys $importOptions] -server]]
    set sockopts {}
    set imports {}
    set server ""
    set isServer 0
    set async 0
    set myport 0
    set i 0
    set n [llength $args]
    while {$i < $n} {
	set option [lindex $args $i]
	if {[string index $option 0] ne "-"} {
	    break
	}
	if {$option eq "-async"} {
	    set async 1
	    incr i
	    continue
	}
	if {$option ni $allowed} {
	    BadOption $option $allowed
	}
	if {$i + 1 >= $n} {
	    return -code error -errorcode {TCL WRONGARGS} \
		"no argument given for $option option"
	}
	set value [lindex $args [incr i]]
	incr i
	switch -- $option {
	    -server {
		set server $value
		set isServer 1
	    }
	    -myaddr {
		lappend sockopts -myaddr $value
	    }
	    -myport {
		lappend sockopts -myport $value
		set myport 1
	    }
	    default {
		CheckOption $option $value $allowed
		lappend imports $option $value
	    }
	}
    }
    set words [lrange $args $i end]
    if {[llength $words] != ($isServer ? 1 : 2)} {
	return -code error -errorcode {TCL WRONGARGS} $usage
    }
    # A safe interpreter has no socket command unless its master gave it
    # one (an alias, say); without it, say what to do instead.
    if {[namespace which ::socket] eq ""} {
	return -code error -errorcode {SEALIX SAFE socket} \
	    "sealix::socket needs the socket command, which this interpreter\
	    does not have: secure a channel that the master shares with\
	    sealix::import instead"
    }
    if {$isServer} {
	if {$async} {
	    return -code error "cannot set -async option for server sockets"
	}
	if {$myport} {
	    return -code error "option -myport is not valid for servers"
	}
	return [Listen $server $sockopts [list {*}$defaults {*}$imports] \
		    [lindex $words 0]]
    }

    lassign $words host port
    if {![dict exists $imports -servername]} {
	set imports [linsert $imports 0 -servername $host]
    }
    set imports [list {*}$defaults {*}$imports]
    # Whoever opens the socket, the http package may be the one that uses
    # it (http 2.9 opens it in its own namespace, 2.10 at global level):
    # while http is loaded, the reasons of SSL errors are offered to it.
    set http [expr {[namespace which ::http::registerError] ne ""}]
    if {$http} {
	set command [expr {[dict exists $imports -command]
			   ? [dict get $imports -command] : ""}]
	lappend imports -command [list ::sealix::HttpReport $command]
    }
    if {$async} {
	lappend sockopts -async
    }
    set chan [::socket {*}$sockopts $host $port]
    if {$http} {
	# Not the reason of an earlier channel that had the same name.
	::http::registerError $chan {}
    }
    if {[catch {::sealix::import $chan {*}$imports} msg opts]} {
	close $chan
	return -options [dict remove $opts -level] $msg
    }
    return $chan
}

# Opens the listening socket of the server form. The import options are
# tried out once first, so that a certificate or key that cannot be used
# is reported here and not at every connection.
proc ::sealix::Listen {command sockopts imports port} {
    lassign [chan pipe] in out
    try {
	::sealix::import $out {*}$imports -server 1
    } on error {msg opts} {
	return -options [dict remove $opts -level] $msg
    } finally {
	close $out
	close $in
    }
    variable listeners
    variable listenerCount
    set token [incr listenerCount]
    set listener [::socket -server [list ::sealix::Accept $command $token] {*}$sockopts $port]
    # The options of listeners closed since go; a listener's name in use
    # again is another listener.
    dict for {old entry} $listeners {
	set name [lindex $entry 0]
	if {$name eq $listener || $name ni [chan names]} {
	    dict unset listeners $old
	}
    }
    dict set listeners $token [list $listener $imports]
    return $listener
}

# Secures one accepted connection and hands it to the server's command.
proc ::sealix::Accept {command token chan addr port} {
    variable listeners
    if {![dict exists $listeners $token]} {
	close $chan
	return -code error "cannot secure the connection from $addr port $port:\
	    its listening socket is gone"
    }
    set imports [lindex [dict get $listeners $token] 1]
    if {[catch {::sealix::import $chan {*}$imports -server 1} msg opts]} {
	close $chan
	return -options [dict remove $opts -level] \
	    "cannot secure the connection from $addr port $port: $msg"
    }
    uplevel #0 [list {*}$command $chan $addr $port]
}

# The -command callback of a client socket while the http package is
# loaded. An SSL error is registered with http (http::registerError): when
# http opened the socket and a request fails on it, http reports that
# reason as the request's error (it asks right after the failed call, and
# the callback runs before it can). A registration that http did not take
# is withdrawn when the event loop is next idle, so that it is not taken
# for the failure of a later socket of the same name. Everything is passed
# on to the application's own callback, if it gave one, whose result
# counts.
proc ::sealix::HttpReport {command what chan args} {
    if {$what eq "error" && [namespace which ::http::registerError] ne ""} {
	set reason "handshake failed: [lindex $args 0]"
	::http::registerError $chan $reason
	after idle [list ::sealix::HttpUnclaimed $chan $reason \
			[expr {$command eq ""}]]
    }
    if {$command ne ""} {
	return [uplevel #0 [list {*}$command $what $chan {*}$args]]
    }
    return
}

# Withdraws an error registration that http did not take. Without an
# application callback, a handshake timeout that no script waits for is
# then a background error, as it is without http: every other failure has
# reached the command that met it.
proc ::sealix::HttpUnclaimed {chan reason report} {
    if {[namespace which ::http::registerError] eq ""
	    || [::http::registerError $chan] ne $reason} {
	return
    }
    ::http::registerError $chan {}
    if {$report && $reason eq "handshake failed: handshake timed out"
	    && $chan in [chan names]
	    && [chan event $chan readable] eq "" && [chan event $chan writable] eq ""} {
	return -code error -errorcode {SSL {handshake timed out}} \
	    "SSL channel \"$chan\": error: handshake timed out"
    }
}
