/*
 * core_test.cpp --
 *
 *	Unit tests of the load entry's pure helpers, the channel BIO without a
 *	channel, the release of a record, and the bounded map of the caches.
 *	The channel driver is driven through real channels in driver.test.
 */

#include "internal.h"
#include "../../src/callbacks/callbacks.h"
#include "../../src/channel/driver.h"
#include "lru.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

/*
 * The extension reaches Tcl through the stubs table, which Sealix_Init
 * binds; every test needs that done once, before anything else runs.
 */
namespace {

Tcl_Interp *theInterp = nullptr;

class SealixEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        Tcl_FindExecutable(nullptr);
        theInterp = Tcl_CreateInterp();
        ASSERT_EQ(Sealix_Init(theInterp), TCL_OK) << Tcl_GetStringResult(theInterp);
    }
};

::testing::Environment *const sealixEnvironment =
    ::testing::AddGlobalTestEnvironment(new SealixEnvironment);

}  // namespace

Tcl_Interp *UnitTestInterp() { return theInterp; }

namespace {

TEST(LoadEntry, RegistersCommandsAndProvidesPackage) {
    for (const char *name : {"sealix::ciphers", "sealix::handshake", "sealix::import", "sealix::unimport",
                             "sealix::status", "sealix::version", "sealix::misc"}) {
        Tcl_CmdInfo info;
        EXPECT_TRUE(Tcl_GetCommandInfo(theInterp, name, &info)) << name;
    }
    const char *version = Tcl_PkgPresent(theInterp, "sealix", nullptr, 0);
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, "1.6.6");
}

/* Generators for FillSeedBytes; the value a fixed generator returns. */
int fixedValue = 0;
int FixedRand(void) { return fixedValue; }
int counter = 0;
int CountingRand(void) { return counter++; }

TEST(FillSeedBytes, LimitsOfTheRandRange) {
    for (long long randMax : {32767LL, 2147483647LL}) {
        for (int value : {0, static_cast<int>(randMax), static_cast<int>(randMax / 2)}) {
            fixedValue = value;
            unsigned char buf[16];
            memset(buf, 0, sizeof buf);
            FillSeedBytes(buf, sizeof buf, FixedRand, randMax);
            for (unsigned char b : buf) {
                EXPECT_GE(b, 1) << "randMax " << randMax << " value " << value;
                EXPECT_LE(b, 255) << "randMax " << randMax << " value " << value;
            }
            if (value == 0) {
                EXPECT_EQ(buf[0], 1);
            }
            if (value == randMax) {
                EXPECT_EQ(buf[0], 255);
            }
        }
    }
}

TEST(FillSeedBytes, EveryValueOfA15BitRangeMapsIntoOneTo255) {
    counter = 0;
    int seen[256] = {0};
    unsigned char buf[16];
    while (counter <= 32767) {
        FillSeedBytes(buf, sizeof buf, CountingRand, 32767);
        for (unsigned char b : buf) {
            seen[b]++;
        }
    }
    EXPECT_EQ(seen[0], 0);
    for (int v = 1; v <= 255; v++) {
        EXPECT_GT(seen[v], 0) << "byte value " << v << " never produced";
    }
}

struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

TEST(ChannelBio, MethodIdentity) {
    ASSERT_NE(Sealix_BioMethod(), nullptr);
    EXPECT_EQ(Sealix_BioMethod(), Sealix_BioMethod());
    BioPtr bio(BIO_new(Sealix_BioMethod()));
    ASSERT_TRUE(bio);
    EXPECT_EQ(BIO_method_type(bio.get()), SEALIX_BIO_TYPE);
    EXPECT_STREQ(BIO_method_name(bio.get()), "tcl");
    /* A source/sink number of its own, handed out by OpenSSL: none of OpenSSL's, such as a BIO pair's. */
    EXPECT_EQ(SEALIX_BIO_TYPE & 0xff00, BIO_TYPE_SOURCE_SINK);
    EXPECT_GE(SEALIX_BIO_TYPE & 0xff, BIO_TYPE_START);
    EXPECT_NE(SEALIX_BIO_TYPE, BIO_TYPE_BIO);
    EXPECT_EQ(BIO_find_type(bio.get(), BIO_TYPE_BIO), nullptr);
    EXPECT_EQ(BIO_find_type(bio.get(), SEALIX_BIO_TYPE), bio.get());
}

/* The old exported names stay usable by C callers of earlier releases, and reach the same BIO. */
TEST(ChannelBio, DeprecatedNamesReachTheSameBio) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(BIO_s_tcl(), Sealix_BioMethod());
    ChannelState *state = NewChannelState(theInterp, 0);
    BioPtr bio(BIO_new_tcl(state, BIO_NOCLOSE));
#pragma GCC diagnostic pop
    ASSERT_TRUE(bio);
    EXPECT_EQ(BIO_method_type(bio.get()), BIO_TYPE_TCL);
    EXPECT_EQ(BIO_TYPE_TCL, SEALIX_BIO_TYPE);
    EXPECT_EQ(PROTO_TLS1_3, SEALIX_PROTO_TLS1_3);
    EXPECT_EQ(BIO_get_data(bio.get()), state);
    bio.reset();
    FreeChannelState(state);
}

TEST(ChannelBio, UnboundBioAsksNoChannel) {
    BioPtr bio(BIO_new(Sealix_BioMethod()));
    ASSERT_TRUE(bio);
    EXPECT_EQ(BIO_get_init(bio.get()), 0);
    EXPECT_EQ(BIO_get_data(bio.get()), nullptr);
    for (int cmd : {BIO_CTRL_RESET, BIO_CTRL_WPENDING, BIO_C_FILE_SEEK, BIO_C_FILE_TELL, 9999}) {
        EXPECT_EQ(BIO_ctrl(bio.get(), cmd, 0, nullptr), 0) << "ctrl " << cmd;
    }
    EXPECT_EQ(BIO_pending(bio.get()), 0);
    EXPECT_EQ(BIO_wpending(bio.get()), 0);
    EXPECT_EQ(BIO_ctrl(bio.get(), BIO_CTRL_INFO, 0, nullptr), 1);
    EXPECT_EQ(BIO_ctrl(bio.get(), BIO_CTRL_DUP, 0, nullptr), 1);
    int fd = 42;
    EXPECT_EQ(BIO_get_fd(bio.get(), &fd), -1);
    EXPECT_EQ(fd, 42);

    BIO_set_close(bio.get(), BIO_NOCLOSE);
    EXPECT_EQ(BIO_get_close(bio.get()), BIO_NOCLOSE);
    BIO_set_close(bio.get(), BIO_CLOSE);
    EXPECT_EQ(BIO_get_close(bio.get()), BIO_CLOSE);
}

TEST(ChannelBio, BindingThroughNewAndSetFd) {
    ChannelState *state = NewChannelState(theInterp, 0);

    BioPtr bio(Sealix_NewBio(state, BIO_CLOSE));
    ASSERT_TRUE(bio);
    EXPECT_EQ(BIO_get_close(bio.get()), BIO_CLOSE);
    EXPECT_EQ(BIO_get_data(bio.get()), state);
    EXPECT_EQ(BIO_get_init(bio.get()), 1);
    /* No channel, so no descriptor; not 0, which is stdin. */
    int fd = 42;
    EXPECT_EQ(BIO_get_fd(bio.get(), &fd), -1);
    EXPECT_EQ(fd, 42);

    /* A NULL buffer is refused before the channel is looked for. */
    BIO_set_retry_read(bio.get());
    int before = BIO_test_flags(bio.get(), ~0);
    EXPECT_EQ(BIO_read(bio.get(), nullptr, 10), 0);
    EXPECT_EQ(BIO_test_flags(bio.get(), ~0), before);

    /* Binding later hands over the address of a state pointer, not a descriptor. */
    BioPtr other(BIO_new(Sealix_BioMethod()));
    ASSERT_TRUE(other);
    EXPECT_EQ(BIO_ctrl(other.get(), BIO_C_SET_FD, BIO_NOCLOSE, &state), 1);
    EXPECT_EQ(BIO_get_data(other.get()), state);
    EXPECT_EQ(BIO_get_init(other.get()), 1);
    EXPECT_EQ(BIO_get_close(other.get()), BIO_NOCLOSE);

    bio.reset();
    other.reset();
    FreeChannelState(reinterpret_cast<char *>(state));
}

/* The channel BIO of the TLS layer named by the interpreter's result. */
BIO *ChannelBioOfResult() {
    Tcl_Channel chan;
    ChannelState *state = nullptr;
    if (GetSslChannel(theInterp, Tcl_GetStringResult(theInterp), 1, &chan, &state) != TCL_OK) {
        return nullptr;
    }
    return SSL_get_rbio(state->ssl.get());
}

/*
 * The BIO reports the descriptor of the channel beneath when it has one
 * (a loopback socket), and none for a channel without one (chan create):
 * never 0, the descriptor of stdin.
 */
TEST(ChannelBio, DescriptorOfTheChannelBeneath) {
    ASSERT_EQ(Tcl_Eval(theInterp,
                       "set listener [socket -server {apply {{c a p} {}}} -myaddr 127.0.0.1 0]\n"
                       "set client [socket 127.0.0.1 [lindex [fconfigure $listener -sockname] 2]]\n"
                       "sealix::import $client"),
              TCL_OK)
        << Tcl_GetStringResult(theInterp);
    BIO *bio = ChannelBioOfResult();
    ASSERT_NE(bio, nullptr);
    ClientData handle;
    /* The name finds the bottom of the stack: the socket. */
    Tcl_Channel socket = Tcl_GetChannel(theInterp, Tcl_GetVar(theInterp, "client", 0), nullptr);
    ASSERT_EQ(Tcl_GetChannelHandle(socket, TCL_READABLE, &handle), TCL_OK);
    int socketFd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
    ASSERT_GT(socketFd, 2);
    int fd = 42;
    EXPECT_EQ(BIO_get_fd(bio, &fd), socketFd);
    EXPECT_EQ(fd, socketFd);
    EXPECT_EQ(Tcl_Eval(theInterp, "close $client; close $listener"), TCL_OK) << Tcl_GetStringResult(theInterp);

    ASSERT_EQ(Tcl_Eval(theInterp,
                       "proc noDescriptor {op args} {\n"
                       "    if {$op eq {initialize}} {return {initialize finalize watch read write}}\n"
                       "}\n"
                       "set reflected [chan create {read write} noDescriptor]\n"
                       "sealix::import $reflected"),
              TCL_OK)
        << Tcl_GetStringResult(theInterp);
    bio = ChannelBioOfResult();
    ASSERT_NE(bio, nullptr);
    fd = 42;
    EXPECT_EQ(BIO_get_fd(bio, &fd), -1);
    EXPECT_EQ(fd, 42);
    EXPECT_EQ(Tcl_Eval(theInterp, "close $reflected"), TCL_OK) << Tcl_GetStringResult(theInterp);
}

TEST(ChannelState, FreshRecord) {
    ChannelState *state = NewChannelState(theInterp, 5);
    EXPECT_EQ(state->phase, Phase::Handshaking);
    EXPECT_EQ(state->teardown, Teardown::None);
    EXPECT_FALSE(state->pendingReadError);
    EXPECT_EQ(state->interp, theInterp);
    EXPECT_EQ(state->verifyMode, 5);
    EXPECT_EQ(state->lastError, "");
    EXPECT_EQ(state->channel, nullptr);
    EXPECT_FALSE(state->pollTimer.Armed());
    EXPECT_EQ(state->interestMask, 0);
    EXPECT_EQ(state->commandScript, nullptr);
    EXPECT_EQ(state->passwordScript, nullptr);
    EXPECT_EQ(state->ssl, nullptr);
    EXPECT_EQ(state->sslContext, nullptr);
    EXPECT_TRUE(state->output.empty());
    FreeChannelState(reinterpret_cast<char *>(state));
}

TEST(ChannelState, CleanTwiceThenFreeKeepsTheCallersScripts) {
    Tcl_Obj *command = Tcl_NewStringObj("my callback", -1);
    Tcl_Obj *password = Tcl_NewStringObj("my password", -1);
    Tcl_IncrRefCount(command);
    Tcl_IncrRefCount(password);

    ChannelState *state = NewChannelState(theInterp, 5);
    state->commandScript.reset(command);
    state->passwordScript.reset(password);
    ASSERT_EQ(command->refCount, 2);

    Sealix_Clean(state);
    EXPECT_EQ(state->commandScript, nullptr);
    EXPECT_EQ(state->passwordScript, nullptr);
    EXPECT_EQ(command->refCount, 1);
    EXPECT_EQ(password->refCount, 1);
    EXPECT_EQ(state->phase, Phase::Handshaking);
    EXPECT_EQ(state->interp, theInterp);
    EXPECT_EQ(state->lastError, "");

    Sealix_Clean(state);
    EXPECT_EQ(command->refCount, 1);
    EXPECT_EQ(password->refCount, 1);

    /* A copied error text and collected ciphertext are the record's own and go with it. */
    SetLastError(state, "some failure");
    EXPECT_EQ(state->lastError, "some failure");
    ASSERT_TRUE(state->output.Append("ciphertext", 10));
    FreeChannelState(reinterpret_cast<char *>(state));

    EXPECT_EQ(command->refCount, 1);
    EXPECT_STREQ(Tcl_GetString(command), "my callback");
    EXPECT_STREQ(Tcl_GetString(password), "my password");
    Tcl_DecrRefCount(command);
    Tcl_DecrRefCount(password);
}

/*
 * A deleted interpreter is not used although it still exists (something
 * preserves it); when it goes, every record still listed forgets it and
 * its scripts, whatever order the records were listed and freed in.
 */
TEST(ChannelState, RecordsForgetADeletedInterpreter) {
    Tcl_Interp *child = Tcl_CreateInterp();
    ChannelState *first = NewChannelState(child, 0);
    ChannelState *middle = NewChannelState(child, 0);
    ChannelState *last = NewChannelState(child, 0);
    first->commandScript.reset(Tcl_NewStringObj("callback", -1));
    EXPECT_EQ(CallbackInterp(first), child);
    FreeChannelState(middle);

    Tcl_Preserve(child);
    Tcl_DeleteInterp(child);
    EXPECT_EQ(CallbackInterp(first), nullptr);
    EXPECT_EQ(first->interp, child);
    Tcl_Release(child);

    for (ChannelState *state : {first, last}) {
        EXPECT_EQ(state->interp, nullptr);
        EXPECT_EQ(state->commandScript, nullptr);
        EXPECT_EQ(CallbackInterp(state), nullptr);
        FreeChannelState(state);
    }
}

}  // namespace

/* The least recently used entry goes, where a use is a Find or a Put. */
TEST(LruMap, EvictsTheLeastRecentlyUsed) {
    LruMap<std::string, std::unique_ptr<int>> lru(3);
    for (int i = 0; i < 3; i++) {
        lru.Put("k" + std::to_string(i), std::make_unique<int>(i));
    }
    ASSERT_NE(lru.Find("k0"), nullptr);          /* k1 is now the oldest use */
    lru.Put("k2", std::make_unique<int>(20));    /* a replacement is a use, not a new entry */
    lru.Put("k3", std::make_unique<int>(3));
    EXPECT_EQ(lru.Size(), 3u);
    EXPECT_EQ(lru.Find("k1"), nullptr);
    ASSERT_NE(lru.Find("k2"), nullptr);
    EXPECT_EQ(**lru.Find("k2"), 20);
    lru.Put("k4", std::make_unique<int>(4));     /* k0 went unused longest since */
    EXPECT_EQ(lru.Find("k0"), nullptr);
    lru.EraseIf([](const std::string &, const std::unique_ptr<int> &v) { return *v == 4; });
    lru.Erase("k3");
    EXPECT_EQ(lru.Size(), 1u);
    EXPECT_NE(lru.Find("k2"), nullptr);
}
