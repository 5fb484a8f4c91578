/*
 * import.cpp --
 *
 *	sealix::import: stacks the TLS layer onto an open channel and wires
 *	the SSL objects between the script and the channel beneath.
 */

#include "../bio/bio.h"
#include "../callbacks/callbacks.h"
#include "../channel/driver.h"
#include "commands.h"
#include "../context/context.h"
#include "../x509/x509.h"

#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

/*
 * Every import option but the protocol switches (those are the protocol
 * table's): its name, the kind of value it takes, and whether an -sni
 * answer may give it. The script layer checks its options against the
 * same list, published at load, so an option is added here and nowhere
 * else. The bad-option message lists the options in this order.
 */
#define SEALIX_IMPORT_OPTIONS(X)                   \
    X(ALPN, "-alpn", List, true)                   \
    X(CADATA, "-cadata", Text, true)               \
    X(CADIR, "-cadir", File, true)                 \
    X(CAFILE, "-cafile", File, true)               \
    X(CERTDATA, "-certdata", Text, true)           \
    X(CERTFILE, "-certfile", File, true)           \
    X(CIPHER, "-cipher", Text, false)              \
    X(CIPHERSUITES, "-ciphersuites", Text, false)  \
    X(COMMAND, "-command", Script, false)          \
    X(CRLCHECK, "-crlcheck", Text, false)          \
    X(CRLDATA, "-crldata", Text, false)            \
    X(CRLFILE, "-crlfile", File, false)            \
    X(GROUPS, "-groups", Text, false)              \
    X(KEYDATA, "-keydata", Text, true)             \
    X(KEYFILE, "-keyfile", File, true)             \
    X(KEYLOG, "-keylog", File, false)              \
    X(MODEL, "-model", Channel, false)             \
    X(OCSP, "-ocsp", Text, false)                  \
    X(OCSPCOMMAND, "-ocspcommand", Script, false)  \
    X(OCSPRESPONSE, "-ocspresponse", Text, true)   \
    X(PASSWORD, "-password", Script, true)         \
    X(PINNEDPUBKEY, "-pinnedpubkey", List, false)  \
    X(REQUIRE, "-require", Boolean, true)          \
    X(REQUEST, "-request", Boolean, true)          \
    X(SERVER, "-server", Boolean, false)           \
    X(SERVERNAME, "-servername", Text, false)      \
    X(SNI, "-sni", Script, false)                  \
    X(SYSTEMCA, "-systemca", Boolean, false)       \
    X(TIMEOUT, "-timeout", Integer, false)

#define SEALIX_OPTION_ENUM(id, name, kind, sni) OPT_##id,
enum ImportOption { SEALIX_IMPORT_OPTIONS(SEALIX_OPTION_ENUM) OPT_COUNT };
#undef SEALIX_OPTION_ENUM

/* What a value must look like; File is a text that names a file, which a safe interpreter may not give. */
enum class OptionKind { Text, File, List, Script, Boolean, Integer, Channel };

/* The kinds as the script layer names them. */
const char *KindWord(OptionKind kind) {
    switch (kind) {
    case OptionKind::Text: return "text";
    case OptionKind::File: return "file";
    case OptionKind::List: return "list";
    case OptionKind::Script: return "script";
    case OptionKind::Boolean: return "boolean";
    case OptionKind::Integer: return "integer";
    case OptionKind::Channel: return "channel";
    }
    return "text";
}

struct OptionInfo {
    const char *name;
    OptionKind kind;
    bool sni;
};

#define SEALIX_OPTION_INFO(id, name, kind, sni) {name, OptionKind::kind, sni},
const OptionInfo optionTable[OPT_COUNT] = {SEALIX_IMPORT_OPTIONS(SEALIX_OPTION_INFO)};
#undef SEALIX_OPTION_INFO

/* One name that sealix::import takes: an option of the table above, or a protocol switch. */
struct OptionName {
    const char *name;
    int opt;                     /* OPT_COUNT for a protocol switch */
    const ProtocolInfo *protocol; /* NULL for an option of the table */
};

/*
 * Every name, in the order in which messages list them: the table's, with
 * each protocol switch in its alphabetical place among them.
 */
const std::vector<OptionName> &AllOptionNames() {
    static const std::vector<OptionName> names = [] {
        std::vector<OptionName> all;
        for (int opt = 0; opt < OPT_COUNT; opt++) {
            all.push_back({optionTable[opt].name, opt, nullptr});
        }
        for (const ProtocolInfo &p : protocolTable) {
            auto at = all.begin();
            while (at != all.end() && strcmp(at->name, p.option) < 0) {
                ++at;
            }
            all.insert(at, {p.option, OPT_COUNT, &p});
        }
        return all;
    }();
    return names;
}

const OptionName *FindOption(const char *name) {
    for (const OptionName &n : AllOptionNames()) {
        if (strcmp(name, n.name) == 0) {
            return &n;
        }
    }
    return nullptr;
}

/* Joins NAMES as Tcl's index lookup lists them: "-a, -b or -c". */
void AppendNames(Tcl_Interp *interp, const std::vector<const char *> &names) {
    for (size_t i = 0; i < names.size(); i++) {
        Tcl_AppendResult(interp, i == 0 ? "" : i + 1 == names.size() ? " or " : ", ", names[i], nullptr);
    }
}

/* Options of which only one form may be given. */
const int exclusiveOptions[][2] = {{OPT_CERTFILE, OPT_CERTDATA}, {OPT_KEYFILE, OPT_KEYDATA}, {OPT_CAFILE, OPT_CADATA}};

/* Options whose value is PEM text that is no credential of this end. */
const int publicPemOptions[] = {OPT_CRLDATA};

/*
 * Refuses PEM text as the value of OPTION unless it is the text form of a
 * credential (the second of a pair above) or public PEM: a key given as
 * -keyfile, say, would be quoted by the file's message. Scripts may carry
 * anything.
 */
bool RefusePemValue(Tcl_Interp *interp, const OptionName &option, const char *value) {
    if (!PemText(value) || (option.protocol == nullptr && optionTable[option.opt].kind == OptionKind::Script)) {
        return false;
    }
    for (int opt : publicPemOptions) {
        if (option.protocol == nullptr && option.opt == opt) {
            return false;
        }
    }
    const char *instead = nullptr;
    for (const auto &pair : exclusiveOptions) {
        if (pair[1] == option.opt) {
            return false;
        }
        if (pair[0] == option.opt) {
            instead = optionTable[pair[1]].name;
        }
    }
    Tcl_AppendResult(interp, "option ", option.name, " does not take PEM text (its value is not shown)",
                     instead != nullptr ? ": PEM text goes to " : "", instead != nullptr ? instead : "", nullptr);
    Tcl_SetErrorCode(interp, "SEALIX", "OPTION", "PEM", option.name, nullptr);
    return true;
}

struct ImportOptions {
    const char *text[OPT_COUNT] = {};
    bool given[OPT_COUNT] = {};
    Tcl_Obj *command = nullptr;
    Tcl_Obj *password = nullptr;
    Tcl_Obj *alpn = nullptr;
    Tcl_Obj *pins = nullptr;
    Tcl_Obj *ocspCommand = nullptr;
    Tcl_Obj *ocspResponse = nullptr; /* DER bytes */
    int require = 0, request = 1, server = 0, timeout = 0, systemCa = -1;
    Tcl_Obj *sni = nullptr;
    /* Every protocol starts enabled; an option switches its bit. */
    int protocols = [] {
        int all = 0;
        for (const ProtocolInfo &p : protocolTable) {
            all |= p.bit;
        }
        return all;
    }();

    /* An empty file name, CA location or cipher list counts as not given. */
    const char *Named(int opt) const { return text[opt] != nullptr && text[opt][0] != '\0' ? text[opt] : nullptr; }
};

void AppendBadOption(Tcl_Interp *interp, const char *arg) {
    Tcl_AppendResult(interp, "bad option ", QuotedWord(arg).c_str(), ": must be ", nullptr);
    std::vector<const char *> names;
    for (const OptionName &n : AllOptionNames()) {
        names.push_back(n.name);
    }
    AppendNames(interp, names);
}

int ParseOptions(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], ImportOptions *o) {
    for (int i = 2; i < objc; i += 2) {
        const char *arg = Tcl_GetString(objv[i]);
        const OptionName *option = FindOption(arg);
        if (option == nullptr) {
            AppendBadOption(interp, arg);
            return TCL_ERROR;
        }
        if (i + 1 >= objc) {
            Tcl_AppendResult(interp, "no argument given for ", arg, " option", nullptr);
            return TCL_ERROR;
        }
        Tcl_Obj *value = objv[i + 1];
        if (RefusePemValue(interp, *option, Tcl_GetString(value))) {
            return TCL_ERROR;
        }
        if (const ProtocolInfo *p = option->protocol) {
            int on = 0;
            if (Tcl_GetBooleanFromObj(interp, value, &on) != TCL_OK) {
                return TCL_ERROR;
            }
            o->protocols = on ? (o->protocols | p->bit) : (o->protocols & ~p->bit);
            continue;
        }
        int opt = option->opt;
        /* An empty value names no file: it means "not given" there too. */
        if (optionTable[opt].kind == OptionKind::File && Tcl_IsSafe(interp) && Tcl_GetString(value)[0] != '\0') {
            Tcl_AppendResult(interp, "option ", arg, " is not allowed in a safe interpreter", nullptr);
            Tcl_SetErrorCode(interp, "SEALIX", "SAFE", arg, nullptr);
            return TCL_ERROR;
        }
        o->given[opt] = true;
        int *flag = nullptr;
        switch (opt) {
        case OPT_COMMAND: o->command = value; break;
        case OPT_ALPN: o->alpn = value; break;
        case OPT_PINNEDPUBKEY: o->pins = value; break;
        case OPT_OCSPCOMMAND: o->ocspCommand = value; break;
        case OPT_OCSPRESPONSE: o->ocspResponse = value; break;
        case OPT_SNI: o->sni = value; break;
        case OPT_SYSTEMCA:
            if (Tcl_GetBooleanFromObj(interp, value, &o->systemCa) != TCL_OK) {
                return TCL_ERROR;
            }
            break;
        case OPT_PASSWORD: o->password = value; break;
        case OPT_REQUIRE: flag = &o->require; break;
        case OPT_REQUEST: flag = &o->request; break;
        case OPT_SERVER: flag = &o->server; break;
        case OPT_TIMEOUT:
            if (Tcl_GetIntFromObj(interp, value, &o->timeout) != TCL_OK) {
                return TCL_ERROR;
            }
            if (o->timeout < 0) {
                Tcl_AppendResult(interp, "bad timeout \"", Tcl_GetString(value),
                                 "\": must be a number of milliseconds, 0 or more", nullptr);
                return TCL_ERROR;
            }
            break;
        default:
            o->text[opt] = Tcl_GetString(value);
            break;
        }
        if (flag != nullptr && Tcl_GetBooleanFromObj(interp, value, flag) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    for (const auto &pair : exclusiveOptions) {
        if (o->Named(pair[0]) != nullptr && o->Named(pair[1]) != nullptr) {
            Tcl_AppendResult(interp, "options ", optionTable[pair[0]].name, " and ", optionTable[pair[1]].name,
                             " can not be given together", nullptr);
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

/*
 * The verification mode. A client verifies the server unless told not to.
 * A server asks for a client certificate only when the script asks for
 * one: an unasked request makes browsers show a certificate picker and
 * makes clients with a certificate from another CA fail.
 */
int VerifyMode(const ImportOptions &o) {
    /*
     * A server told to require a certificate asks for one whatever
     * -request says: a -request 0 meant for clients (a default of
     * sealix::init) must not let a client in without one.
     */
    int request = o.server && (o.require || !o.given[OPT_REQUEST]) ? o.require : o.request;
    if (!request) {
        return SSL_VERIFY_NONE;
    }
    return o.require ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE
                     : SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
}

/* The script an option gives, or NULL when it gives none (an empty value). */
Tcl_Obj *GivenScript(Tcl_Obj *value) {
    Tcl_Size length = 0;
    if (value == nullptr) {
        return nullptr;
    }
    Tcl_GetStringFromObj(value, &length);
    return length == 0 ? nullptr : value;
}

/*
 * The address that NAME writes literally (IPv4, IPv6, or IPv6 in brackets
 * as URLs write it), or "" for a host name. Only what inet_pton takes is
 * an address: 127.1 or 0x7f.1 reach an address through the resolver, but
 * as written they are names, checked as names and never against an IP.
 */
std::string AddressLiteral(const char *name) {
    unsigned char addr[16];
    if (inet_pton(AF_INET, name, addr) == 1 || inet_pton(AF_INET6, name, addr) == 1) {
        return name;
    }
    size_t length = strlen(name);
    if (length > 2 && name[0] == '[' && name[length - 1] == ']') {
        std::string inner(name + 1, length - 2);
        if (inet_pton(AF_INET6, inner.c_str(), addr) == 1) {
            return inner;
        }
    }
    return "";
}

/* Notes the peer's close_notify: only the alert itself tells it from a bare end of file. */
void OnSslMessage(int written, int, int contentType, const void *buf, size_t len, SSL *ssl, void *) {
    const unsigned char *alert = static_cast<const unsigned char *>(buf);
    if (!written && contentType == SSL3_RT_ALERT && len >= 2 && alert[1] == SSL_AD_CLOSE_NOTIFY) {
        if (ChannelState *state = static_cast<ChannelState *>(SSL_get_app_data(ssl))) {
            state->closeNotify = true;
        }
    }
}

/*
 * The SSL object for the record, before the layer is stacked, so that
 * every failure releases the record the same way.
 */
int MakeSsl(Tcl_Interp *interp, ChannelState *state, const ImportOptions &o) {
    UniqueSsl ssl(SSL_new(state->sslContext.get()));
    if (!ssl) {
        Tcl_AppendResult(interp, "couldn't construct ssl session: ", TakeSslReason(), nullptr);
        return TCL_ERROR;
    }
    if (o.given[OPT_SERVERNAME]) {
        /*
         * A fully qualified name ("example.org.") is the name without its
         * last dot, as resolvers and browsers take it: certificates and the
         * server-name extension (RFC 6066) never carry the dot.
         */
        std::string fqdn = o.text[OPT_SERVERNAME];
        if (fqdn.size() > 1 && fqdn.back() == '.') {
            fqdn.pop_back();
        }
        const char *name = fqdn.c_str();
        /* An address is checked like a name but never sent as one (RFC 6066). */
        std::string address = AddressLiteral(name);
        if (address.empty() && !SSL_set_tlsext_host_name(ssl.get(), name)) {
            ERR_clear_error();
            if (o.require) {
                Tcl_AppendResult(interp, "setting TLS host name extension failed", nullptr);
                return TCL_ERROR;
            }
        }
        /* A client checks the name it asked for against the peer's certificate. */
        if (!o.server && name[0] != '\0') {
            int ok = !address.empty() ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), address.c_str())
                                       : SSL_set1_host(ssl.get(), name);
            if (!ok) {
                Tcl_AppendResult(interp, "couldn't set host name to verify: ", TakeSslReason(), nullptr);
                return TCL_ERROR;
            }
            SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        }
    }
    SSL_set_app_data(ssl.get(), state);
    SSL_set_verify(ssl.get(), PeerVerifyMode(state->sslContext.get(), state->verifyMode, o.server), OnVerifyPeer);
    SSL_set_info_callback(ssl.get(), OnSslInfo);
    SSL_set_msg_callback(ssl.get(), OnSslMessage);
    /*
     * No read-ahead: the driver reads ahead from the channel beneath into
     * the record's inbox, so OpenSSL's own would only copy what it got
     * twice (it moves what follows each record to the front of its buffer).
     */

    UniqueBio channelBio(Sealix_NewBio(state, BIO_CLOSE));
    if (!channelBio) {
        Tcl_AppendResult(interp, "couldn't create the channel BIO", nullptr);
        return TCL_ERROR;
    }
    if (o.server) {
        state->server = true;
        SSL_set_accept_state(ssl.get());
    } else {
        SSL_set_connect_state(ssl.get());
    }
    /* The SSL object owns the channel BIO from here on. */
    BIO *channel = channelBio.release();
    SSL_set_bio(ssl.get(), channel, channel);
    state->ssl = std::move(ssl);
    ApplySessionPolicy(state);
    return TCL_OK;
}

/*
 * The ALPN protocol list in its wire form (length-prefixed names); false
 * with a message for an entry that cannot be sent.
 */
bool AlpnWireList(Tcl_Interp *interp, Tcl_Obj *list, std::string *wire) {
    if (list == nullptr) {
        return true;
    }
    Tcl_Size count;
    Tcl_Obj **names;
    if (Tcl_ListObjGetElements(interp, list, &count, &names) != TCL_OK) {
        return false;
    }
    for (Tcl_Size i = 0; i < count; i++) {
        Tcl_Size length;
        const char *name = Tcl_GetStringFromObj(names[i], &length);
        if (length == 0 || length > 255) {
            Tcl_AppendResult(interp, "bad -alpn protocol \"", name,
                             "\": a protocol name has 1 to 255 bytes", nullptr);
            return false;
        }
        wire->push_back(static_cast<char>(length));
        wire->append(name, length);
    }
    /* The list goes into the ClientHello behind a two-byte length. */
    constexpr size_t maxWire = 65535;
    if (wire->size() > maxWire) {
        std::string message = "bad -alpn list: it takes " + std::to_string(wire->size()) +
                              " bytes on the wire, more than " + std::to_string(maxWire);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(message.c_str(), -1));
        return false;
    }
    return true;
}

/* The context-level options of O; false with a message for an ALPN list that cannot be sent. */
bool ContextOptionsFrom(Tcl_Interp *interp, const ImportOptions &o, ContextOptions *co) {
    co->protocols = o.protocols;
    co->keyFile = o.Named(OPT_KEYFILE);
    co->certFile = o.Named(OPT_CERTFILE);
    co->caDir = o.Named(OPT_CADIR);
    co->caFile = o.Named(OPT_CAFILE);
    co->cipherList = o.Named(OPT_CIPHER);
    co->cipherSuites = o.text[OPT_CIPHERSUITES];
    co->groups = o.Named(OPT_GROUPS);
    co->keyLog = o.Named(OPT_KEYLOG);
    co->certData = o.Named(OPT_CERTDATA);
    co->keyData = o.Named(OPT_KEYDATA);
    co->caData = o.Named(OPT_CADATA);
    co->systemCa = o.systemCa;
    co->verifyMode = VerifyMode(o);
    co->crlFile = o.Named(OPT_CRLFILE);
    co->crlData = o.Named(OPT_CRLDATA);
    if (o.Named(OPT_CRLCHECK) != nullptr && !ParseCrlCheck(interp, o.text[OPT_CRLCHECK], &co->crlCheck)) {
        return false;
    }
    if (o.Named(OPT_OCSP) != nullptr && !ParseOcspMode(interp, o.text[OPT_OCSP], &co->ocspMode)) {
        return false;
    }
    if (o.ocspResponse != nullptr) {
        Tcl_Size length = 0;
        unsigned char *der = SealixGetBytes(interp, o.ocspResponse, &length);
        if (der == nullptr) {
            return false;
        }
        co->ocspResponse.assign(reinterpret_cast<char *>(der), static_cast<size_t>(length));
    }
    return AlpnWireList(interp, o.alpn, &co->alpn) && ParsePins(interp, o.pins, &co->pins);
}

/*
 * Each SSL call's records already leave in one write; Nagle's algorithm
 * would only hold a short response back behind the session tickets until
 * the peer's delayed acknowledgement, some 40 ms. Not a TCP socket: no-op.
 */
void DisableNagle(Tcl_Channel chan) {
    int fd = ChannelFd(chan, TCL_WRITABLE);
    if (fd < 0) {
        return;
    }
    int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void NoEvent(ClientData, int) {}

/*
 * Tcl tells a channel's driver what its handlers want only when a handler
 * is added or removed, not when a layer is stacked: fileevents that a
 * script set before the import (a STARTTLS server waiting for the client's
 * first line) would never hear of the layer. Adding and removing a handler
 * that wants nothing tells the new layer what the others want.
 */
void AnnounceEarlierHandlers(Tcl_Channel chan) {
    Tcl_CreateChannelHandler(chan, 0, NoEvent, nullptr);
    Tcl_DeleteChannelHandler(chan, NoEvent, nullptr);
}

}  // namespace

int PublishImportOptions(Tcl_Interp *interp) {
    Tcl_Obj *options = Tcl_NewDictObj();
    for (const OptionName &n : AllOptionNames()) {
        const char *kind = n.protocol != nullptr ? "boolean" : KindWord(optionTable[n.opt].kind);
        Tcl_DictObjPut(nullptr, options, Tcl_NewStringObj(n.name, -1), Tcl_NewStringObj(kind, -1));
    }
    return Tcl_SetVar2Ex(interp, "::sealix::importOptions", nullptr, options, TCL_LEAVE_ERR_MSG) != nullptr ? TCL_OK
                                                                                                            : TCL_ERROR;
}

namespace {

int ImportChannel(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "channel ?options?");
        return TCL_ERROR;
    }
    Tcl_Channel chan;
    if (GetSslChannel(interp, Tcl_GetString(objv[1]), 0, &chan, nullptr) != TCL_OK) {
        return TCL_ERROR;
    }
    ImportOptions o;
    if (ParseOptions(interp, objc, objv, &o) != TCL_OK) {
        return TCL_ERROR;
    }
    int verifyMode = VerifyMode(o);
    /* Every failure below releases the record here; the channel takes it over once stacked. */
    std::unique_ptr<ChannelState, RecordFree> record(NewChannelState(interp, verifyMode));
    ChannelState *state = record.get();
    state->commandScript.reset(GivenScript(o.command));
    state->passwordScript.reset(GivenScript(o.password));
    /* A server that picks its certificate by name keeps its own options to merge the answer over. */
    if (o.server) {
        state->sniScript.reset(GivenScript(o.sni));
    }
    if (state->sniScript) {
        state->sniArgs.reset(Tcl_NewListObj(objc - 2, objv + 2));
    }

    if (o.given[OPT_MODEL]) {
        /*
         * The model's context makes the checks of the peer: a pin, CRL or
         * OCSP demand given here would be dropped, and the peer it was
         * meant to refuse let in.
         */
        for (int opt : {OPT_PINNEDPUBKEY, OPT_CRLFILE, OPT_CRLDATA, OPT_CRLCHECK, OPT_OCSP}) {
            Tcl_Size length = 0;
            if (opt == OPT_PINNEDPUBKEY) {
                if (o.pins != nullptr) {
                    Tcl_GetStringFromObj(o.pins, &length);
                }
            } else if (o.Named(opt) != nullptr) {
                length = 1;
            }
            if (length > 0) {
                Tcl_AppendResult(interp, "option ", optionTable[opt].name,
                                 " can not be given with -model: the peer is checked as the model's context says",
                                 nullptr);
                Tcl_SetErrorCode(interp, "SEALIX", "OPTION", "MODEL", optionTable[opt].name, nullptr);
                return TCL_ERROR;
            }
        }
        Tcl_Channel model;
        ChannelState *modelState;
        if (GetSslChannel(interp, o.text[OPT_MODEL], 1, &model, &modelState) != TCL_OK) {
            return TCL_ERROR;
        }
        state->sslContext = ShareContext(modelState->sslContext.get());
    } else {
        ContextOptions co;
        if (!ContextOptionsFrom(interp, o, &co)) {
            return TCL_ERROR;
        }
        state->sslContext = AcquireContext(state, co);
        if (!state->sslContext) {
            return TCL_ERROR;
        }
        /* A password script has run meanwhile, and may have closed the channel. */
        if (GetSslChannel(interp, Tcl_GetString(objv[1]), 0, &chan, nullptr) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    if (MakeSsl(interp, state, o) != TCL_OK) {
        return TCL_ERROR;
    }
    if (o.server && GivenScript(o.ocspCommand) != nullptr) {
        FetchStaple(state, o.ocspCommand, Tcl_GetString(objv[1]));
        /* The script may have closed the channel. */
        if (GetSslChannel(interp, Tcl_GetString(objv[1]), 0, &chan, nullptr) != TCL_OK) {
            return TCL_ERROR;
        }
    }

    Tcl_SetChannelOption(interp, chan, "-translation", "binary");
    DisableNagle(chan);
    /* The layer starts in the blocking mode that the channel already has. */
    Tcl_DString mode;
    Tcl_DStringInit(&mode);
    if (Tcl_GetChannelOption(interp, chan, "-blocking", &mode) == TCL_OK &&
        strcmp(Tcl_DStringValue(&mode), "0") == 0) {
        state->nonblocking = true;
    }
    Tcl_DStringFree(&mode);

    state->channel = Tcl_StackChannel(interp, Sealix_ChannelType(), state, TCL_READABLE | TCL_WRITABLE, chan);
    if (state->channel == nullptr) {
        return TCL_ERROR;
    }
    record.release();
    Tcl_CreateCloseHandler(state->channel, OnLayerClosing, state);
    AnnounceEarlierHandlers(state->channel);
    if (o.timeout > 0) {
        state->deadline = MonotonicMs() + o.timeout;
        state->timeoutTimer.Arm(o.timeout, OnHandshakeTimeout, state);
    }
    Tcl_SetResult(interp, const_cast<char *>(Tcl_GetChannelName(state->channel)), TCL_VOLATILE);
    return TCL_OK;
}

}  // namespace

int CmdImport(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    /* Any option value may be a key that slipped out of its place: no failure passes the words on. */
    return ImportChannel(interp, objc, objv) == TCL_OK ? TCL_OK : FailHidingWords(interp, "sealix::import");
}

namespace {

/* The import options for ANSWER merged over the channel's own; false with the message in the result. */
bool SniOptions(ChannelState *state, Tcl_Obj *answer, ImportOptions *o) {
    Tcl_Interp *interp = state->interp;
    Tcl_Size count;
    Tcl_Obj **words;
    if (Tcl_ListObjGetElements(interp, answer, &count, &words) != TCL_OK) {
        return false;
    }
    if (count % 2 != 0) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad -sni answer %s: must be a list of options and values",
                                               QuotedWord(Tcl_GetString(answer)).c_str()));
        return false;
    }
    for (Tcl_Size i = 0; i < count; i += 2) {
        const char *name = Tcl_GetString(words[i]);
        const OptionName *option = FindOption(name);
        if (option == nullptr || option->protocol != nullptr || !optionTable[option->opt].sni) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad -sni option %s: must be ", QuotedWord(name).c_str()));
            std::vector<const char *> names;
            for (const OptionInfo &info : optionTable) {
                if (info.sni) {
                    names.push_back(info.name);
                }
            }
            /* This list has always been alphabetical, -request before -require. */
            std::sort(names.begin(), names.end(), [](const char *a, const char *b) { return strcmp(a, b) < 0; });
            AppendNames(interp, names);
            return false;
        }
    }
    Tcl_Obj *merged = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(merged);
    Tcl_ListObjAppendElement(nullptr, merged, Tcl_NewStringObj("sealix::import", -1));
    Tcl_ListObjAppendElement(nullptr, merged, Tcl_NewStringObj(Tcl_GetChannelName(state->channel), -1));
    Tcl_ListObjAppendList(nullptr, merged, state->sniArgs.get());
    /* One form of a credential replaces the other. */
    for (Tcl_Size i = 0; i < count; i += 2) {
        const char *name = Tcl_GetString(words[i]);
        for (const auto &pair : exclusiveOptions) {
            for (int side = 0; side < 2; side++) {
                if (strcmp(name, optionTable[pair[side]].name) == 0) {
                    Tcl_ListObjAppendElement(nullptr, merged, Tcl_NewStringObj(optionTable[pair[1 - side]].name, -1));
                    Tcl_ListObjAppendElement(nullptr, merged, Tcl_NewObj());
                }
            }
        }
        Tcl_ListObjAppendElement(nullptr, merged, words[i]);
        Tcl_ListObjAppendElement(nullptr, merged, words[i + 1]);
    }
    Tcl_Size n;
    Tcl_Obj **argv;
    Tcl_ListObjGetElements(nullptr, merged, &n, &argv);
    bool ok = ParseOptions(interp, static_cast<int>(n), argv, o) == TCL_OK;
    /* The values live in the merged list: keep it as long as the record. */
    if (ok) {
        state->sniMerged.reset(merged);
    }
    Tcl_DecrRefCount(merged);
    return ok;
}

}  // namespace

ContextRef SniAnswerContext(ChannelState *state, Tcl_Obj *answer, int *verifyMode) {
    ImportOptions o;
    ContextOptions co;
    if (!SniOptions(state, answer, &o) || !ContextOptionsFrom(state->interp, o, &co)) {
        return nullptr;
    }
    /* The answer's password script, if any, unlocks the answer's key. */
    ObjRef password;
    password.reset(GivenScript(o.password));
    state->passwordScript.swap(password);
    ContextRef ctx = AcquireContext(state, co);
    state->passwordScript.swap(password);
    *verifyMode = VerifyMode(o);
    return ctx;
}
