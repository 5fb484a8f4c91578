/*
 * commands.h --
 *
 *	The Tcl commands of the extension, and what the other subsystems
 *	ask of them.
 */

#ifndef SEALIX_COMMANDS_H
#define SEALIX_COMMANDS_H

#include "../core/internal.h"

/* Tcl command procedures. */
Tcl_ObjCmdProc CmdCiphers;
Tcl_ObjCmdProc CmdConnection;
Tcl_ObjCmdProc CmdExport;
Tcl_ObjCmdProc CmdHandshake;
Tcl_ObjCmdProc CmdImport;
Tcl_ObjCmdProc CmdUnimport;
Tcl_ObjCmdProc CmdStatus;
Tcl_ObjCmdProc CmdVersion;
Tcl_ObjCmdProc CmdMisc;

/*
 * The channel bindings of a finished handshake as a dict (tls-exporter,
 * tls-server-end-point, tls-unique), each key only where it identifies
 * this connection; empty before.
 */
Tcl_Obj *ChannelBindings(ChannelState *state);

/* Sets ::sealix::importOptions (option -> kind of value), the list the script layer checks against. */
int PublishImportOptions(Tcl_Interp *interp);

/*
 * The connection has been through its handshake (also one that broke
 * afterwards, when OpenSSL counts itself in one again): what it negotiated
 * is reported, never the parameters of a handshake that did not finish.
 */
bool HandshakeDone(const ChannelState *state);

/*
 * Called at each step of a server's handshake: keeps the group of its
 * finite-field key exchange while OpenSSL still holds the key.
 */
void NoteKeyExchange(ChannelState *state, const SSL *ssl);

/*
 * The context of an -sni ANSWER: its options merged over the channel's
 * own import options, the key unlocked by the answer's -password script,
 * and the verify mode the merged options ask for in *VERIFYMODE. NULL
 * with the message in the result.
 */
ContextRef SniAnswerContext(ChannelState *state, Tcl_Obj *answer, int *verifyMode);

#endif /* SEALIX_COMMANDS_H */
