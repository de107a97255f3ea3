// The layer's start and stop, the checks of handles, the common exit tracer
// and the small text helpers every call uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "child_run.h"
#include "runtime/uctype.h"
#include "tls/tls_internal.h"
#include "tls/tls_names.h"
#include "tls_test_support.h"

using tlstest::LayerTrace;
using tlstest::Narrow;

namespace {

// Returns the layer to its stopped state after each test that uses this fixture. The layer's state
// is process-wide: the started flag, the binding, the credential list and the mutexes are globals
// the tests read directly, so one test's start would otherwise reach into the next. A test starts
// the layer itself, with the record and flags it needs, and reads what was written through a
// LayerTrace opened at a chosen level. A plain TEST has no such clean-up and has to stop the layer
// by hand if it started it.
class TlsLayer : public ::testing::Test {
protected:
    void TearDown() override {
        // Cleared here as well as in the test that sets it, because a failed ASSERT leaves a test
        // early and the next start would then still be made to fail.
        sssl_test_fail_mutex = 0;
        // A stop without a start returns 0, so tests may stop the layer themselves and still pass
        // through here. A live session makes the stop refuse, which is why tests free their
        // handles before they end.
        VunSSLDone();
    }
};

// The globals are checked at three points: after the start, after a repeated start and after the
// stop. The trace covers both starts, so the text searches below hold if either of them wrote the
// line.
TEST_F(TlsLayer, StartsOnceAndStopsCleanly) {
    LayerTrace trace(1);
    ASSERT_EQ(VunSSLInit(1, tlstest::StartRecord(), nullptr), 0);
    EXPECT_TRUE(sssl_is_initialized);
    // ASSERT rather than EXPECT, since the slots are read through this pointer next.
    ASSERT_NE(fp_SSLwrap.load(), nullptr);
    // Every slot of the binding is filled.
    const auto* slots = reinterpret_cast<void* const*>(fp_SSLwrap.load());
    // Walking the binding as an array of pointers holds only while it is made of
    // KELMSSL_SLOT_COUNT pointer-sized members. The index in the message tells which function was
    // not bound.
    for (int i = 0; i < KELMSSL_SLOT_COUNT; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
    EXPECT_TRUE(threads_available);
    SSSL_CRED_ENTRY* list = sssl_cred_list;

    // The second start changes nothing.
    ASSERT_EQ(VunSSLInit(1, tlstest::StartRecord(), nullptr), 0);
    // Credential handles are addresses inside this list, so a start that replaced the list would
    // turn handles already given out into foreign pointers.
    EXPECT_EQ(sssl_cred_list, list);

    const std::string text = trace.Text();
    EXPECT_NE(text.find("= SSL Initialization    platform tag=(linuxx86_64)"), std::string::npos) << text;
    // Matched literally, so a change of the version line has to be followed here.
    EXPECT_NE(text.find("patchno 1425,Nov 16 2024,mt,ascii-uc, 16/64/64)"), std::string::npos) << text;
    EXPECT_NE(text.find("= Success -- VunCryptoLib SSL ready!"), std::string::npos) << text;

    // The profile is empty: every setting keeps its default.
    EXPECT_EQ(sssl_cred_list_len, 256);
    // These four defaults come back as the expected values of unflagged fields in
    // ClientCacheSettingsFromTheRecord; a changed default has to be changed there too.
    EXPECT_EQ(sssl_client_cache_size, 500);
    EXPECT_EQ(sssl_client_cache_lifetime, 3600);
    EXPECT_EQ(sssl_server_cache_size, 15000);
    EXPECT_EQ(sssl_server_cache_lifetime, 1800);
    EXPECT_EQ(sssl_DIR_INSTANCE, nullptr);

    EXPECT_EQ(VunSSLDone(), 0);
    // After the stop the same globals must read as they did before any start: flag down, binding
    // and list null, mutexes gone.
    EXPECT_FALSE(sssl_is_initialized);
    EXPECT_EQ(fp_SSLwrap.load(), nullptr);
    EXPECT_EQ(sssl_cred_list, nullptr);
    EXPECT_FALSE(threads_available);
    EXPECT_EQ(VunSSLDone(), 0);  // not started: nothing to stop
}

// Makes the start fail in three ways and checks that nothing of the half-done start remains: a
// library that is not there, one the layer finds incompatible, and the normal library with
// user_flags 0. No stop is called between the failures or before the final good start, so a failed
// start must undo itself.
TEST_F(TlsLayer, FailedLibraryStartLeavesTheLayerStoppedAndRetryable) {
    // The empty u"" in front turns the whole run of adjacent literals into UTF-16, the directory
    // macro included, as long as that macro is a plain string literal.
    const std::u16string missing = u"" VUNCRYPTO_LIB_DIR "/libvuncrypto_absent.so";
    const std::u16string noread = u"" VUNCRYPTO_LIB_DIR "/libvuncrypto_test_without_SSL_read.so";
    // A null library keeps the one named in the start record. The word is the part of the error
    // line that differs: "Loading" when the library is at fault, "Initialization" when it loaded
    // but the start failed later.
    struct Case {
        const std::u16string* library;
        uint32_t user_flags;
        int rc;
        const char* word;
    } cases[] = {{&missing, 8, SSSLERR_LIB_NOT_FOUND, "Loading"},
                 {&noread, 8, SSSLERR_INCOMPATIBLE_LIB, "Loading"},
                 {nullptr, 0, SSSLERR_ROLE_NOT_AVAIL, "Initialization"}};
    for (const Case& c : cases) {
        // Opened anew for each row, so an error line from the row before cannot satisfy this row's
        // search.
        LayerTrace trace(1);
        // A copy, because StartRecord hands out the address of a record that other tests use too;
        // changing that one would change their starts.
        vunssl_init_params record = *tlstest::StartRecord();
        record.user_flags = c.user_flags;
        if (c.library != nullptr)
            record.library_name = reinterpret_cast<const VUN_UTF16*>(c.library->c_str());
        // The record holds a bare pointer into the case's string, so the strings declared at the
        // top have to outlive this call.
        EXPECT_EQ(VunSSLInit(1, &record, nullptr), c.rc);
        EXPECT_FALSE(sssl_is_initialized);
        EXPECT_EQ(fp_SSLwrap.load(), nullptr);
        EXPECT_EQ(sssl_cred_list, nullptr);
        EXPECT_FALSE(threads_available);
        const std::string text = trace.Text();
        EXPECT_NE(
            text.find(std::string("*** ERROR => ") + c.word + " of SSL library failed -- NO SSL available!"),
            std::string::npos)
            << text;
        // The exit line is looked for besides the error line: at level 1 a failed start writes
        // both, though a good start's exit line needs level 2.
        EXPECT_NE(text.find("VunSSLInit(read_profile=1)=="), std::string::npos) << text;
    }
    {
        // At level 0 a failed start writes nothing.
        LayerTrace trace(0);
        vunssl_init_params record = *tlstest::StartRecord();
        record.library_name = reinterpret_cast<const VUN_UTF16*>(missing.c_str());
        EXPECT_EQ(VunSSLInit(1, &record, nullptr), SSSLERR_LIB_NOT_FOUND);
        EXPECT_EQ(trace.Text(), "");
    }
    // Same process and the shared record unchanged: this would fail if one of the failed starts
    // had left a mutex, a list or a loaded binding in the way.
    EXPECT_EQ(VunSSLInit(1, tlstest::StartRecord(), nullptr), 0);
    EXPECT_TRUE(sssl_is_initialized);
}

// sssl_test_fail_mutex picks the mutex whose creation is to fail: 1 gives the SSSL_HDL_CACHE line,
// 2 the SSSL_HOSTLIST line. In both cases threads_available has to be down again afterwards.
TEST_F(TlsLayer, AMutexThatCannotBeMadeFailsTheStart) {
    for (int which : {1, 2}) {
        LayerTrace trace(1);
        sssl_test_fail_mutex = which;
        EXPECT_EQ(VunSSLInit(1, tlstest::StartRecord(), nullptr), SSSLERR_THREAD_MALFUNCT);
        EXPECT_FALSE(sssl_is_initialized);
        EXPECT_FALSE(threads_available);
        EXPECT_NE(trace.Text().find(which == 1 ? "ThrMtxInit(SSSL_HDL_CACHE) failed"
                                               : "ThrMtxInit(SSSL_HOSTLIST) failed"),
                  std::string::npos);
    }
    // The start below is meant to succeed, so the forced failure has to be taken away first.
    sssl_test_fail_mutex = 0;
    EXPECT_EQ(VunSSLInit(1, tlstest::StartRecord(), nullptr), 0);
}

TEST_F(TlsLayer, ClientCacheSettingsFromTheRecord) {
    // Each row puts its numbers in both sides' fields; only the flagged ones
    // are taken, the server's then held to the session cache's bounds. Each
    // start begins from the defaults, whatever the row before it set.
    constexpr uint32_t kClient = SSSL_PARAM_CLIENT_CACHE_SIZE | SSSL_PARAM_CLIENT_CACHE_LIFETIME;
    // Each mask joins the two flags of one side, so a row with kServer leaves the client's fields
    // unread although they hold numbers too.
    constexpr uint32_t kServer = SSSL_PARAM_SERVER_CACHE_SIZE | SSSL_PARAM_SERVER_CACHE_LIFETIME;
    // A row gives the flags, the size and lifetime put into the record, then the four settings
    // expected. For example {kClient, 9000, 5} gives 5000 and 10, as the client size is held to at
    // most 5000 and the lifetime to at least 10. A value of -1 keeps the default, and a 0 in a
    // flagged field sets both size and lifetime of that side to 0, so
    // {SSSL_PARAM_CLIENT_CACHE_LIFETIME, 0, 0} expects 0 and 0 without the size flag.
    struct Case {
        uint32_t flags;
        int size, lifetime;
        int client_size, client_lifetime, server_size, server_lifetime;
    } cases[] = {
        {SSSL_PARAM_CLIENT_CACHE_SIZE, 0, 0, 0, 0, 15000, 1800},
        {kClient, 9000, 5, 5000, 10, 15000, 1800},
        {kClient, -1, -1, 500, 3600, 15000, 1800},
        {SSSL_PARAM_CLIENT_CACHE_LIFETIME, 0, 20000, 500, 14400, 15000, 1800},
        {SSSL_PARAM_CLIENT_CACHE_LIFETIME, 0, 0, 0, 0, 15000, 1800},
        {0, 0, 0, 500, 3600, 15000, 1800},  // flags unset: the record's numbers are not read
        {kServer, 20000, 600, 500, 3600, 20000, 600},
        {kServer, 2000000, 5, 500, 3600, 1000000, 10},
        {SSSL_PARAM_SERVER_CACHE_SIZE, 0, 600, 500, 3600, 0, 0},
        {SSSL_PARAM_SERVER_CACHE_LIFETIME, 20000, 20000, 500, 3600, 15000, 14400},
        // The client's bounds, each at the bound and one past it.
        {kClient, 5000, 10, 5000, 10, 15000, 1800},
        {kClient, 5001, 9, 5000, 10, 15000, 1800},
        {kClient, 1, 14400, 1, 14400, 15000, 1800},
        {kClient, 4999, 14401, 4999, 14400, 15000, 1800},
    };
    for (const Case& c : cases) {
        vunssl_init_params params = *tlstest::StartRecord();
        params.option_flags = c.flags;
        // Both sides get the same number, so a setting taken from the wrong side or without its
        // flag shows up as a changed value in the other pair.
        params.client_cache_size = params.server_cache_size = c.size;
        params.client_cache_lifetime = params.server_cache_lifetime = c.lifetime;
        // With read_profile 0 the parameters are not read, so the settings can come from the
        // defaults and the record alone.
        ASSERT_EQ(VunSSLInit(0, &params, nullptr), 0);
        EXPECT_EQ(sssl_client_cache_size, c.client_size) << c.flags << " " << c.size << "/" << c.lifetime;
        EXPECT_EQ(sssl_client_cache_lifetime, c.client_lifetime)
            << c.flags << " " << c.size << "/" << c.lifetime;
        EXPECT_EQ(sssl_server_cache_size, c.server_size) << c.flags << " " << c.size << "/" << c.lifetime;
        EXPECT_EQ(sssl_server_cache_lifetime, c.server_lifetime)
            << c.flags << " " << c.size << "/" << c.lifetime;
        // Needed in every round: a start while the layer is up changes nothing, so the next row
        // would be checked against this row's settings.
        ASSERT_EQ(VunSSLDone(), 0);
    }
    // A record too short to hold a cache field is not read past its size: the
    // field counts from the size that holds it whole.
    const size_t end = offsetof(vunssl_init_params, client_cache_size) + sizeof(int32_t);
    // Three sizes are tried: one that ends where server_cache_size begins, one that is a single
    // byte short of the end of client_cache_size, and one that ends exactly there. The first two
    // leave the default of 500; the last lets the record's 0 through.
    for (const auto& [size, want] :
         {std::pair{offsetof(vunssl_init_params, server_cache_size), 500}, {end - 1, 500}, {end, 0}}) {
        vunssl_init_params shorter = *tlstest::StartRecord();
        shorter.size = size;
        shorter.option_flags = SSSL_PARAM_CLIENT_CACHE_SIZE;
        // 0 differs from the default of 500, so the result tells whether the field was read.
        shorter.client_cache_size = 0;
        ASSERT_EQ(VunSSLInit(0, &shorter, nullptr), 0);
        EXPECT_EQ(sssl_client_cache_size, want) << size;
        ASSERT_EQ(VunSSLDone(), 0);
    }
}

// Reading the profile goes through VunISSL_VunGParam, which can write a line for a missing
// optional parameter. The two suite parameters are meant to do so at level 3; the count below
// keeps a newly added read from becoming noisy unnoticed.
TEST_F(TlsLayer, OnlyTheSuiteParametersTraceTheirAbsence) {
    {
        LayerTrace trace(3);
        ASSERT_EQ(VunSSLInit(1, tlstest::StartRecord(), nullptr), 0);
        const std::string text = trace.Text();
        EXPECT_NE(text.find("=  Optional Parameter ssl/ciphersuites undefined\n"), std::string::npos) << text;
        EXPECT_NE(text.find("=  Optional Parameter ssl/client_ciphersuites undefined\n"), std::string::npos)
            << text;
        int lines = 0;
        // Each search begins one character past the last hit, so the loop moves on and ends at
        // npos. The count is of the common words, whichever parameter they name.
        for (size_t at = text.find("Optional Parameter"); at != std::string::npos;
             at = text.find("Optional Parameter", at + 1))
            ++lines;
        EXPECT_EQ(lines, 2) << text;  // every other read is quiet
    }
    // Without this stop the next start would return at once and the missing lines would prove
    // nothing about read_profile 0.
    ASSERT_EQ(VunSSLDone(), 0);
    {
        LayerTrace trace(3);
        // Same level as before, but read_profile is 0: no parameter is looked up, so none is
        // reported absent.
        ASSERT_EQ(VunSSLInit(0, tlstest::StartRecord(), nullptr), 0);
        EXPECT_EQ(trace.Text().find("Optional Parameter"), std::string::npos) << trace.Text();
    }
    {
        // The same unquiet read that writes its line at level 3 is silent at 2. The layer is up at
        // this point, which changes the line's prefix, so the search is for the bare word.
        LayerTrace trace(2);
        VunISSL_VunGParam(u"ssl", u"ciphersuites", 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr);
        EXPECT_EQ(trace.Text().find("Optional"), std::string::npos) << trace.Text();
    }
}

// A handle from VunISSLNewHdl counts as a live session from its creation on; it needs no
// connection. The refused stop must leave the layer fully up, and freeing the last handle must
// make the same call succeed.
TEST_F(TlsLayer, StopIsRefusedWhileSessionsLive) {
    ASSERT_EQ(VunSSLInit(1, tlstest::StartRecord(), nullptr), 0);
    SSSL_HDL_DESC* hdl = VunISSLNewHdl();
    ASSERT_NE(hdl, nullptr);
    {
        LayerTrace trace(1);
        EXPECT_EQ(VunSSLDone(), SSSLERR_INTERNAL_BUG);
        EXPECT_TRUE(sssl_is_initialized);
        const std::string text = trace.Text();
        EXPECT_NE(text.find("sessions still alive -- SSL layer stays up\n"), std::string::npos) << text;
        EXPECT_NE(text.find("<<- ERROR: VunSSLDone()==SSSLERR_INTERNAL_BUG\n"), std::string::npos) << text;
    }
    {
        LayerTrace trace(0);
        // Level 0 silences the lines but not the refusal.
        EXPECT_EQ(VunSSLDone(), SSSLERR_INTERNAL_BUG);
        EXPECT_EQ(trace.Text(), "");
    }
    VunISSLFreeHdl(hdl);
    EXPECT_EQ(VunSSLDone(), 0);
}

// Each of the three checks accepts exact addresses the layer knows and refuses others by comparing
// them, before anything is read through the pointer. That order is what lets a check be called
// with an ended, shifted or made-up handle.
TEST_F(TlsLayer, HandleChecksNeverReadThroughAForeignPointer) {
    ASSERT_EQ(VunSSLInit(1, tlstest::StartRecord(), nullptr), 0);
    SSSL_HDL_DESC* hdl = VunISSLNewHdl();
    ASSERT_NE(hdl, nullptr);
    EXPECT_EQ(hdl->magic, SSSL_HDL_MAGIC);
    EXPECT_EQ(hdl->ni_hdl, NI_INVALID_HDL);
    EXPECT_EQ(VunISSLCheckHdl(hdl), 0);

    EXPECT_EQ(VunISSLCheckHdl(nullptr), SSSLERR_BAD_SSSL_HDL);
    // An address inside a live handle is still not a handle; the match has to be on its start.
    EXPECT_EQ(VunISSLCheckHdl(reinterpret_cast<char*>(hdl) + 4), SSSLERR_BAD_SSSL_HDL);
    // A copy with the right magic is not a handle the layer made.
    alignas(8) SSSL_HDL_DESC foreign;
    std::memcpy(static_cast<void*>(&foreign), hdl, sizeof foreign);
    EXPECT_EQ(VunISSLCheckHdl(&foreign), SSSLERR_BAD_SSSL_HDL);
    // Being a known address is not enough either: the magic is checked after it. Together with the
    // copy above this shows that both conditions are needed.
    hdl->magic = 0x12345678;
    EXPECT_EQ(VunISSLCheckHdl(hdl), SSSLERR_BAD_SSSL_HDL);
    // Put back so that the handle is freed in the state in which it was made.
    hdl->magic = SSSL_HDL_MAGIC;
    VunISSLFreeHdl(hdl);
    // Ended: refused without touching the freed memory (AddressSanitizer watches).
    EXPECT_EQ(VunISSLCheckHdl(hdl), SSSLERR_BAD_SSSL_HDL);
    // The exit tracer is safe with an ended handle too.
    EXPECT_EQ(VunPSSLApiTrace(hdl, u"VunSSLRead", SSSLERR_SSL_READ, 0), SSSLERR_SSL_READ);

    // Credential handles: entries of the list only.
    SSSL_CRED_ENTRY* list = sssl_cred_list;
    EXPECT_EQ(VunISSLCheckCredHdl(&list[0]), 0);
    // The list has 256 entries, so index 255 is the last handle and 256 the first address past the
    // end. The entry before the list is refused in the same way.
    EXPECT_EQ(VunISSLCheckCredHdl(&list[255]), 0);
    EXPECT_EQ(VunISSLCheckCredHdl(&list[256]), SSSLERR_BAD_CRED_HDL);
    EXPECT_EQ(VunISSLCheckCredHdl(list - 1), SSSLERR_BAD_CRED_HDL);
    // Inside the list an address must also fall on the start of an entry. The first of these two
    // is 8 bytes in and still aligned, the second 1 byte in, so a check of alignment alone would
    // let the first pass.
    EXPECT_EQ(VunISSLCheckCredHdl(reinterpret_cast<char*>(&list[3]) + 8), SSSLERR_BAD_CRED_HDL);
    EXPECT_EQ(VunISSLCheckCredHdl(reinterpret_cast<char*>(&list[3]) + 1), SSSLERR_BAD_CRED_HDL);
    EXPECT_EQ(VunISSLCheckCredHdl(nullptr), SSSLERR_BAD_CRED_HDL);

    // Bundles: only registered ones.
    alignas(8) static char bundle[64];
    // The buffer holds no real bundle; registering and checking work on the address alone, so any
    // address that stays put will do here.
    const auto* b = reinterpret_cast<const CRED_BUNDLE*>(bundle);
    EXPECT_EQ(VunISSLCheckBundle(b), SSSLERR_BAD_CRED_BUNDLE);
    VunISSLRegisterBundle(b);
    EXPECT_EQ(VunISSLCheckBundle(b), 0);
    // One byte past a registered address is refused, as with the handles above.
    EXPECT_EQ(VunISSLCheckBundle(bundle + 1), SSSLERR_BAD_CRED_BUNDLE);
    VunISSLUnregisterBundle(b);
    EXPECT_EQ(VunISSLCheckBundle(b), SSSLERR_BAD_CRED_BUNDLE);
    EXPECT_EQ(VunISSLCheckBundle(nullptr), SSSLERR_BAD_CRED_BUNDLE);
}

// A handle whose detail text holds a binding error with room behind it; the
// room holds no zero, so a text left without its terminator shows.
void SetBindingDetail(SSSL_HDL_DESC* hdl, const std::u16string& text, uint32_t room) {
    // The handle owns its detail text as a malloc block, so the old one is freed before a new one
    // takes its place.
    std::free(hdl->detail_text);
    // Units for the text, the room and one terminator: "short\n" with room 34 takes 6 + 34 + 1 =
    // 41. A line of 33 put in front then needs 39 and a terminator, which fits.
    hdl->detail_text = static_cast<VUN_UTF16*>(std::malloc((text.size() + room + 1) * sizeof(VUN_UTF16)));
    std::fill_n(hdl->detail_text, text.size() + room + 1, u'x');
    // One unit more than the text is copied, so its terminator lands at index text.size() and the
    // filler starts right behind it.
    std::memcpy(hdl->detail_text, text.c_str(), (text.size() + 1) * sizeof(VUN_UTF16));
    // The length leaves the terminator out, and the room counts the units free behind it. The
    // tracer decides by these two numbers, so they have to agree with the block just made.
    hdl->detail_len = static_cast<uint32_t>(text.size());
    hdl->detail_room = room;
}

// VunPSSLApiTrace does more than write lines: it stores the result in last_rc and, on a failure,
// puts its own line into detail_text. If the binding left a text with enough room, the line goes
// in front of it and the room drops to 0; with no room left the next failure replaces the text.
TEST_F(TlsLayer, ExitTracerKeepsTheLastCodeAndDetail) {
    ASSERT_EQ(VunSSLInit(1, tlstest::StartRecord(), nullptr), 0);
    SSSL_HDL_DESC* hdl = VunISSLNewHdl();
    LayerTrace trace(0);  // the bookkeeping runs at level 0 too

    SetBindingDetail(hdl, u"binding says no\n", 200);
    VunPSSLApiTrace(hdl, u"VunSSLSessionStart", SSSLERR_SSL_CONNECT, 0);
    EXPECT_EQ(hdl->last_rc, SSSLERR_SSL_CONNECT);
    EXPECT_EQ(Narrow(hdl->detail_text), "VunSSLSessionStart()==SSSLERR_SSL_CONNECT\nbinding says no\n");
    // Both parts count: the line has 42 units and the binding's text 16, so the length becomes 58.
    EXPECT_EQ(hdl->detail_len, Narrow(hdl->detail_text).size());
    EXPECT_EQ(hdl->detail_room, 0u);

    // The next failure replaces the text with its own line.
    VunPSSLApiTrace(hdl, u"VunSSLRead", SSSLERR_SSL_READ, 0);
    EXPECT_EQ(Narrow(hdl->detail_text), "VunSSLRead()==SSSLERR_SSL_READ\n");

    // The line goes in front only when it is shorter than the room; else the
    // binding's text stays and the room is used up.
    const std::string line = "VunSSLWrite()==SSSLERR_SSL_WRITE\n";
    // The line has 33 units, so this room is 34 and the line is put in front. The next case gives
    // a room of exactly 33, where it no longer is.
    SetBindingDetail(hdl, u"short\n", static_cast<uint32_t>(line.size()) + 1);
    VunPSSLApiTrace(hdl, u"VunSSLWrite", SSSLERR_SSL_WRITE, 0);
    EXPECT_EQ(Narrow(hdl->detail_text), line + "short\n");
    EXPECT_EQ(hdl->detail_len, line.size() + 6);
    SetBindingDetail(hdl, u"short\n", static_cast<uint32_t>(line.size()));
    VunPSSLApiTrace(hdl, u"VunSSLWrite", SSSLERR_SSL_WRITE, 0);
    EXPECT_EQ(Narrow(hdl->detail_text), "short\n");
    EXPECT_EQ(hdl->detail_len, 6u);
    // The room is cleared even though the line was not put in front, so a later failure treats
    // this text as an old one and replaces it.
    EXPECT_EQ(hdl->detail_room, 0u);
    // Room behind an empty text: the text is the line alone.
    SetBindingDetail(hdl, u"", 200);
    VunPSSLApiTrace(hdl, u"VunSSLWrite", SSSLERR_SSL_WRITE, 0);
    EXPECT_EQ(Narrow(hdl->detail_text), line);
    EXPECT_EQ(hdl->detail_len, line.size());
    // Sets up the text the next two calls must leave as it is; both are results that do not count
    // as failures here.
    SetBindingDetail(hdl, u"short\n", 5);

    // Success and would-block leave the detail alone but set the last code.
    VunPSSLApiTrace(hdl, u"VunSSLRead", SSSLRC_EWOULDBLOCK, 0);
    EXPECT_EQ(hdl->last_rc, SSSLRC_EWOULDBLOCK);
    EXPECT_EQ(Narrow(hdl->detail_text), "short\n");
    VunPSSLApiTrace(hdl, u"VunSSLRead", 0, 0);
    EXPECT_EQ(hdl->last_rc, 0);
    // Without a name nothing is kept.
    VunPSSLApiTrace(hdl, nullptr, SSSLERR_SSL_READ, 0);
    // last_rc still holds the 0 of the call before, not the SSSLERR_SSL_READ just passed.
    EXPECT_EQ(hdl->last_rc, 0);
    EXPECT_EQ(trace.Text(), "");
    VunISSLFreeHdl(hdl);
}

// The start's frame of lines at level 1, its entry line at 3, its exit at 2;
// the stop's the same way.
TEST_F(TlsLayer, StartAndStopLinesByLevel) {
    for (int level : {0, 1, 2, 3}) {
        LayerTrace trace(level);
        ASSERT_EQ(VunSSLInit(1, tlstest::StartRecord(), nullptr), 0);
        ASSERT_EQ(VunSSLDone(), 0);
        const std::string text = tlstest::Unprefixed(trace.Text());
        char entry[128];
        // The entry line prints the record's address in hex and a null third argument as (nil).
        // StartRecord gives the same address on every call, so the expected text can be built
        // after the start has run.
        std::snprintf(entry, sizeof entry,
                      "->> VunSSLInit(read_profile=1, &init_params=%lx, &return_reserved=(nil))\n",
                      reinterpret_cast<unsigned long>(tlstest::StartRecord()));
        const std::string rule(49, '=');
        // Rule, banner and the opening of the version line are matched as one block, so a line
        // slipped in between them would fail the test. The rest of the version line is left open.
        const std::string start = rule + "\n= SSL Initialization    platform tag=(linuxx86_64)\n=   (";
        const std::string end = "= Success -- VunCryptoLib SSL ready!\n" + rule + "\n\n";
        // Comparing two truth values checks both directions at once: the line must be there from
        // its level upward and must be missing below it.
        EXPECT_EQ(text.find(entry) != std::string::npos, level >= 3) << level << text;
        EXPECT_EQ(text.find(start) != std::string::npos, level >= 1) << level << text;
        EXPECT_EQ(text.find(end) != std::string::npos, level >= 1) << level << text;
        EXPECT_EQ(text.find("<<- VunSSLInit(read_profile=1)==VUN_O_K\n") != std::string::npos, level >= 2)
            << level << text;
        EXPECT_EQ(text.find("->> VunSSLDone()\n") != std::string::npos, level >= 3) << level << text;
        EXPECT_EQ(text.find("<<- VunSSLDone()==VUN_O_K\n") != std::string::npos, level >= 2) << level << text;
        if (level == 0) {
            EXPECT_EQ(text, "");
        }
    }
}

// With the layer stopped a handle's failure shows no connection.
TEST(TlsLayerStopped, ExitTracerShowsNoConnection) {
    // Handles can be made and freed while the layer is stopped. This is a plain TEST and starts
    // nothing, so it depends on the tests before it having stopped the layer.
    SSSL_HDL_DESC* hdl = VunISSLNewHdl();
    VunISSLCopyString(u"test", u"host.example", nullptr, 0, &hdl->target_hostname, nullptr);
    // Set by hand because the copy above was given no place for the length. The tracer shows the
    // name only while this is not 0, so leaving it out would make the search for the target pass
    // for the wrong reason.
    hdl->target_hostname_len = 12;
    hdl->si_sock_ref = &hdl->si_sock;
    LayerTrace trace(2);
    // At level 2 with a started layer this handle would show its target and its socket, since both
    // are set. The result is still passed through and kept in last_rc.
    EXPECT_EQ(VunPSSLApiTrace(hdl, u"VunSSLRead", SSSLERR_SSL_READ, 0), SSSLERR_SSL_READ);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("<<- ERROR: VunSSLRead(sssl_hdl="), std::string::npos) << text;
    EXPECT_EQ(text.find("Target Hostname"), std::string::npos) << text;
    EXPECT_EQ(text.find("SSL SI-sock"), std::string::npos) << text;
    EXPECT_EQ(hdl->last_rc, SSSLERR_SSL_READ);
    VunISSLFreeHdl(hdl);
}

// Run in a child tracing at the process level: the layer started into a
// trace component of the given level, a handle with a target on an SI socket
// handed to lines, then the stop; the component's file text, or "" with *rc
// set when the start failed.
std::string ComponentText(const std::string& path, int process, int level,
                          const std::function<void(SSSL_HDL_DESC*, TRACE_HANDLE)>& lines, int* rc) {
    // Widens the path byte by byte, which gives the right UTF-16 text as long as the path is plain
    // ASCII.
    const std::u16string path16(path.begin(), path.end());
    tf = CTrcInit(reinterpret_cast<const VUN_UTF16*>(path16.c_str()), 1, 1);
    TRACE_HANDLE component = nullptr;
    *rc = CTrcNewComp(u't', &component, nullptr) != 0 ? -99 : 0;
    // The -99 set above tells a component that could not be made from a failed start, whose own
    // code ends up in *rc.
    if (*rc != 0) return "";
    // Two levels are in play: the component's own, set here, and the process level in ct_level,
    // set next. The rows of the tests below differ in exactly these two.
    CTrcSetParam(component, CTP_TRACELEVEL, level);
    ct_level = process;
    // The layer takes its trace target as a FILE pointer, so the component's handle is passed in
    // that shape.
    VunSSLSetTraceFile(static_cast<FILE*>(component));
    if ((*rc = VunSSLInit(1, tlstest::StartRecord(), nullptr)) != 0) return "";
    SSSL_HDL_DESC* hdl = VunISSLNewHdl();
    VunISSLCopyString(u"test", u"host.example", nullptr, 0, &hdl->target_hostname, nullptr);
    hdl->target_hostname_len = 12;
    hdl->si_sock_ref = &hdl->si_sock;
    lines(hdl, component);
    // Freed before the stop, which refuses while a handle is alive. The lines of the stop itself
    // also land in the component.
    VunISSLFreeHdl(hdl);
    VunSSLDone();
    // The level goes down and the layer lets go of the component before the file is closed, so no
    // later line is sent to a closed file. The file is read only after that, when what was written
    // is in it.
    ct_level = 0;
    VunSSLSetTraceFile(nullptr);
    CTrcFileClose(tf.load());
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Into a trace component of level 1 (NI hands the layer its own) every line
// of a failure goes at the result line's level: the target, the socket, and
// an input shown after a dumped one too.
TEST(TlsLayerComponent, ExitTracerLinesKeepTheirLevel) {
    // The file object is there for its name and its clean-up. It is closed at once because the
    // child opens the path as its own trace file.
    vuntest::TempFile file("sssl_component_");
    file.Close();
    const std::string path = file.path();
    // A child process is used because the test replaces the trace file and the levels, which are
    // global. The callback's return value comes back as rc and the string it fills as summary, and
    // both are checked in the parent.
    const auto r = tlstest::RunInChild({}, 1, [&path](std::string* s) {
        int rc = 0;
        const std::string text = ComponentText(
            path, 1, 1,
            [](SSSL_HDL_DESC* hdl, TRACE_HANDLE) {
                hdl->client_port = 40000;
                const unsigned char blob[2] = {0xbe, 0xef};
                // The descriptor uses 6 bits for each argument: the first in the lowest bits, the
                // second shifted by 6, the third by 12. The first has a direction but no kind and
                // is therefore dumped, the second is a text, the third a pointer.
                const unsigned desc =
                    SSSL_ARG_IN | (SSSL_ARG_IN | SSSL_ARG_TEXT) << 6 | (SSSL_ARG_IN | SSSL_ARG_PTR) << 12;
                // After the descriptor each argument takes three values: its name, a pointer and a
                // number. The number is the byte count for the dump; the 0 after the text means
                // that it is measured up to its terminator.
                VunPSSLApiTrace(hdl, u"VunSSLWrite", SSSLERR_SSL_WRITE, desc, u"blob",
                                static_cast<const void*>(blob), 2ul, u"name",
                                static_cast<const void*>(u"after"), 0ul, u"where",
                                static_cast<const void*>(blob), 0ul);
            },
            &rc);
        // Each line found adds its word and each one missing a dash, so a failure shows at a
        // glance which line was lost. The order is that of this table, not of the file. The first
        // element spells out the pair type and the braces after it take theirs from it.
        for (const auto& [want, word] : {std::pair{"  Target Hostname=\"host.example\"", "target"},
                                         {"  SSL SI-sock: local=[::]:40000", "socket"},
                                         {")==SSSLERR_SSL_WRITE", "result"},
                                         {"HexDump of blob", "dump"},
                                         {"    in: text name = \"after\"", "text"},
                                         {"    in: ptr where = ", "ptr"}}) {
            *s += text.find(want) != std::string::npos ? word : "-";
            *s += ' ';
        }
        return rc;
    });
    EXPECT_EQ(r.rc, 0) << r.trace;
    EXPECT_EQ(r.summary, "target socket result dump text ptr ");
}

// Into a component of its own level each line shows by its entry level: a
// failure's lines at 2 once the process traces at 2 or more (at 1 below), a
// success at 2, a line given level 3 at 3, warnings and errors at 1; after
// each the entry level is 2 again, so a line that follows shows at 2 and not
// at 1. At process level 0 no error or warning line is written.
TEST(TlsLayerComponent, LinesByEntryLevelAndTheLevelAtRest) {
    // A plus means the line was found, a minus that it was not. Take {1, 1}: the process is below
    // 2, so the failure goes out at level 1 and shows, while the success at 2 does not. With {2,
    // 1} the failure has moved to level 2 as well and the component at 1 drops it.
    struct Row {
        int process, component;
        const char* want;  // failure, success, level 3, warning, both errors, and each rest line
    } rows[] = {
        {2, 1, "F- S- L3- W+ E++ rest:---"}, {2, 2, "F+ S+ L3- W+ E++ rest:+++"},
        {3, 3, "F+ S+ L3+ W+ E++ rest:+++"}, {1, 1, "F+ S- L3- W+ E++ rest:---"},
        {0, 1, "F- S- L3- W- E-- rest:---"}, {3, 2, "F+ S+ L3- W+ E++ rest:+++"},
        {3, 1, "F- S- L3- W+ E++ rest:---"}, {1, 0, "F- S- L3- W- E-- rest:---"},
    };
    for (const Row& row : rows) {
        vuntest::TempFile file("sssl_levels_");
        file.Close();
        const std::string path = file.path();
        const auto r = tlstest::RunInChild({}, row.process, [&path, &row](std::string* s) {
            int rc = 0;
            const std::string text = ComponentText(
                path, row.process, row.component,
                [](SSSL_HDL_DESC* hdl, TRACE_HANDLE component) {
                    // Writes a line without choosing a level, as other users of the component
                    // would, so it shows at whatever entry level the layer left behind. It is
                    // called after the tracer, after a line of level 3 and after a warning,
                    // because each of these sets another level.
                    auto rest = [component](const VUN_UTF16* line) {
                        DpLock();
                        DpTrc(component, u"%s\n", line);
                        DpUnlock();
                    };
                    VunPSSLApiTrace(hdl, u"VunSSLWrite", SSSLERR_SSL_WRITE, 0);
                    rest(u"rest after the tracer");
                    VunPSSLApiTrace(hdl, u"VunSSLRead", 0, 0);
                    VunISSLLineA7(3, "a line of level %d\n", 3);
                    rest(u"rest after a line");
                    VunISSLWarnLineA7("a warning line\n");
                    rest(u"rest after a warning");
                    VunISSLErrLine(u"an error line\n");
                    VunISSLErrLineA7("a 7-bit error line\n");
                },
                &rc);
            auto has = [&text](const char* line) { return text.find(line) != std::string::npos ? "+" : "-"; };
            // The failure counts as shown only if both its result line and the target line are
            // there; a row where one went out at another level than the other gives a minus.
            const bool failure = text.find("VunSSLWrite(sssl_hdl=") != std::string::npos &&
                                 text.find("  Target Hostname=\"host.example\"") != std::string::npos;
            *s += std::string("F") + (failure ? "+" : "-") + " S" + has("VunSSLRead(sssl_hdl=") + " L3" +
                  has("a line of level 3") + " W" + has("a warning line") + " E" +
                  has("*** ERROR => an error line") + has("*** ERROR => a 7-bit error line") +
                  " rest:" + has("rest after the tracer") + has("rest after a line") +
                  has("rest after a warning");
            return rc;
        });
        EXPECT_EQ(r.rc, 0) << r.trace;
        EXPECT_EQ(r.summary, row.want) << row.process << "/" << row.component;
    }
}

// The public calls' entry lines are lines of level 3: with the process at 3,
// a component of level 2 shows none of them, one of level 3 each.
TEST(TlsLayerComponent, EntryLinesAreOfLevelThree) {
    int count = 0;
    unsigned io = 0;
    unsigned char flag = 0;
    CRED_HDL cred = nullptr;
    const VUN_UTF16* text = nullptr;
    // The text is the name the entry line carries, which need not be the function's own:
    // VunSSLGetSessionCredHdl writes VunSSLGetSessionCred. The lambdas that need an output place
    // use the variables above.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"VunSSLSessionInit", [] { VunSSLSessionInit(nullptr, SSSL_ROLE_CLIENT, 0); }},
        {"VunSSLSetSiSock", [] { VunSSLSetSiSock(nullptr, nullptr); }},
        {"VunSSLSetNiHdl", [] { VunSSLSetNiHdl(nullptr, 1); }},
        {"VunSSLSetTargetHostname", [] { VunSSLSetTargetHostname(nullptr, u"h"); }},
        {"VunSSLSessionStart", [] { VunSSLSessionStart(nullptr); }},
        {"VunSSLSessionStartNB", [&] { VunSSLSessionStartNB(nullptr, 0, 0, &io); }},
        {"VunSSLPrefillReadBuffer", [&] { VunSSLPrefillReadBuffer(nullptr, nullptr, 0, &count); }},
        {"VunSSLSessionDone", [] { VunSSLSessionDone(nullptr); }},
        {"VunSSLSessionDoneNB", [&] { VunSSLSessionDoneNB(nullptr, 0, 0, &io); }},
        {"VunSSLSessionLastError",
         [&] { VunSSLSessionLastError(nullptr, &count, nullptr, nullptr, nullptr, nullptr); }},
        {"VunSSLSetSessionCredential", [] { VunSSLSetSessionCredential(nullptr, u"x"); }},
        {"VunSSLSetSessionCredHdl", [] { VunSSLSetSessionCredHdl(nullptr, nullptr); }},
        {"VunSSLSetSessionCredBundle", [] { VunSSLSetSessionCredBundle(nullptr, nullptr); }},
        {"VunSSLGetSessionCred", [&] { VunSSLGetSessionCredHdl(nullptr, &cred); }},
        {"VunSSLCreateCredHdl", [&] { VunSSLCreateCredHdl(u"", SSSL_ROLE_SERVER, nullptr, -1, -1, &cred); }},
        {"VunSSLReloadCredential", [&] { VunSSLReloadCredential(u"", 0, &count); }},
        {"VunSSLReloadCredHdl", [&] { VunSSLReloadCredHdl(nullptr, 0, nullptr, -1, -1, &flag); }},
        {"VunSSLModifyCacheByCredHdl", [] { VunSSLModifyCacheByCredHdl(nullptr, 0, -1, -1); }},
        {"VunSSLAddCredHdlToCredBundle",
         [] { VunSSLAddCredHdlToCredBundle(nullptr, u"x", nullptr, nullptr, nullptr); }},
        {"VunSSLReleaseCredBundle", [] { VunSSLReleaseCredBundle(nullptr); }},
        {"VunSSLSetParam", [] { VunSSLSetParam(0, 0, nullptr); }},
        {"VunSSLSearchSniBlocklist", [] { VunSSLSearchSniBlocklist(u""); }},
        {"VunSSLSetCredParam", [] { VunSSLSetCredParam(nullptr, 4, 0, nullptr); }},
        {"VunSSLSetSessionParam", [] { VunSSLSetSessionParam(nullptr, 3, 1, nullptr); }},
        {"VunSSLGetSessionParam", [&] { VunSSLGetSessionParam(nullptr, 1, &count, nullptr); }},
        {"VunSSLGetDefaultCredName", [&] { VunSSLGetDefaultCredName(9, &text, nullptr, nullptr, nullptr); }},
    };
    for (const int component : {2, 3}) {
        vuntest::TempFile file("sssl_entries_");
        file.Close();
        const std::string path = file.path();
        const auto r = tlstest::RunInChild({}, 3, [&](std::string* s) {
            int rc = 0;
            const std::string trace = ComponentText(
                path, 3, component,
                [&](SSSL_HDL_DESC*, TRACE_HANDLE) {
                    for (const auto& call : calls) call.second();
                },
                &rc);
            for (const auto& call : calls) {
                // The opening bracket belongs to the search: without it VunSSLSessionStart would
                // also be found in the line of VunSSLSessionStartNB.
                if (trace.find(std::string("->> ") + call.first + "(") != std::string::npos)
                    *s += std::string(call.first) + " ";
            }
            return rc;
        });
        EXPECT_EQ(r.rc, 0) << r.trace;
        std::string all;
        for (const auto& call : calls) all += std::string(call.first) + " ";
        // At component level 3 the summary must equal the full list of names in table order; at
        // level 2 it must be empty, so a single entry line written at a lower level fails the
        // test.
        EXPECT_EQ(r.summary, component == 3 ? all : "") << component;
    }
}

// The level at which a result is written and the prefix it gets are two separate choices.
// SSSLRC_NO_SSL_RESPONSE and SSSLERR_NO_CLIENT_CERT are both warnings, but the first shows at
// level 1 and the second only from level 2.
TEST_F(TlsLayer, ExitTracerLinesByLevelAndResult) {
    ASSERT_EQ(VunSSLInit(1, tlstest::StartRecord(), nullptr), 0);
    struct Case {
        int level, rc;
        const char* want;  // "" nothing written
    } cases[] = {
        {1, SSSLRC_EWOULDBLOCK, ""},
        {1, 0, ""},
        {1, SSSLRC_SNI_BLOCKLIST_MATCH, ""},
        {1, SSSLRC_NO_SSL_RESPONSE, "<<- WARNING: VunSSLRead()==SSSLRC_NO_SSL_RESPONSE"},
        {1, SSSLERR_SSL_READ, "<<- ERROR: VunSSLRead()==SSSLERR_SSL_READ"},
        {2, SSSLRC_EWOULDBLOCK, "<<- VunSSLRead()==SSSLRC_EWOULDBLOCK"},
        {2, SSSLERR_NO_CLIENT_CERT, "<<- WARNING: VunSSLRead()==SSSLERR_NO_CLIENT_CERT"},
        {2, 0, "<<- VunSSLRead()==VUN_O_K"},
        {0, SSSLERR_SSL_READ, ""},
        // Every other result quiet at level 1, and each result's prefix.
        {1, SSSLRC_CONN_CLOSED, ""},
        {1, SSSLERR_NO_CLIENT_CERT, ""},
        {1, SSSLRC_NO_SSL_REQUEST, ""},
        {1, SSSLRC_HTTP_REQUEST, ""},
        {1, SSSLRC_HTTPS_PROXY_REQUEST, ""},
        {1, SSSLERR_NOT_SUPPORTED_BY_LIB, ""},
        {1, SSSLERR_UNSENT_CLNOTIFY, ""},
        {1, SSSLERR_BAD_SRVNAME, ""},
        {1, SSSLRC_AUTOMAGIC_SNI_INACTIVE, ""},
        {1, SSSLERR_UNSENT_DATA, "<<- ERROR: VunSSLRead()==SSSLERR_UNSENT_DATA"},
        {2, SSSLRC_CONN_CLOSED, "<<- VunSSLRead()==SSSLRC_CONN_CLOSED"},
        {2, SSSLERR_NOT_SUPPORTED_BY_LIB, "<<- VunSSLRead()==SSSLERR_NOT_SUPPORTED_BY_LIB"},
        {2, SSSLERR_UNSENT_CLNOTIFY, "<<- VunSSLRead()==SSSLERR_UNSENT_CLNOTIFY"},
        {2, SSSLERR_BAD_SRVNAME, "<<- VunSSLRead()==SSSLERR_BAD_SRVNAME"},
        {2, SSSLRC_SNI_BLOCKLIST_MATCH, "<<- VunSSLRead()==SSSLRC_SNI_BLOCKLIST_MATCH"},
        {2, SSSLRC_AUTOMAGIC_SNI_INACTIVE, "<<- VunSSLRead()==SSSLRC_AUTOMAGIC_SNI_INACTIVE"},
        {2, SSSLRC_NO_SSL_REQUEST, "<<- WARNING: VunSSLRead()==SSSLRC_NO_SSL_REQUEST"},
        {2, SSSLRC_HTTP_REQUEST, "<<- WARNING: VunSSLRead()==SSSLRC_HTTP_REQUEST"},
        {2, SSSLRC_HTTPS_PROXY_REQUEST, "<<- WARNING: VunSSLRead()==SSSLRC_HTTPS_PROXY_REQUEST"},
        {2, SSSLERR_UNSENT_DATA, "<<- ERROR: VunSSLRead()==SSSLERR_UNSENT_DATA"},
    };
    for (const Case& c : cases) {
        LayerTrace trace(c.level);
        // With a null handle and no arguments the brackets stay empty, so the expected texts need
        // no address. As each text starts at the arrow and runs on to the result, it cannot match
        // a line with another prefix.
        VunPSSLApiTrace(nullptr, u"VunSSLRead", c.rc, 0);
        const std::string text = trace.Text();
        // An empty expectation demands an empty trace, not just the absence of the exit line.
        if (*c.want == 0) {
            EXPECT_EQ(text, "") << c.level << " " << c.rc;
        } else {
            EXPECT_NE(text.find(c.want), std::string::npos) << c.level << " " << c.rc << ": " << text;
        }
    }
    LayerTrace trace(2);
    // Without a name the line is still written, under the fixed name VunSSLISessionStartFin and
    // indented by two blanks in place of the arrow.
    VunPSSLApiTrace(nullptr, nullptr, SSSLERR_SSL_READ, 0);
    EXPECT_NE(trace.Text().find("  VunSSLISessionStartFin()==SSSLERR_SSL_READ"), std::string::npos);
}

TEST_F(TlsLayer, ExitTracerShowsConnectionAndArguments) {
    ASSERT_EQ(VunSSLInit(1, tlstest::StartRecord(), nullptr), 0);
    SSSL_HDL_DESC* hdl = VunISSLNewHdl();
    // The role decides which address is the local one: for a client it is client_addr and the peer
    // is server_addr. SocketLines checks the opposite case.
    hdl->role = SSSL_ROLE_CLIENT;
    VunISSLCopyString(u"test", u"host.example", nullptr, 0, &hdl->target_hostname, nullptr);
    hdl->target_hostname_len = 12;
    hdl->si_sock_ref = &hdl->si_sock;
    // An IPv4 address in its IPv6-mapped form: ten zero bytes, two of 0xff, then the four bytes of
    // 127.0.0.1. The socket line prints it in dotted form.
    const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    std::memcpy(hdl->client_addr, mapped, 16);
    std::memcpy(hdl->server_addr, mapped, 16);
    hdl->client_port = 40000;
    hdl->server_port = 443;

    {
        LayerTrace trace(1);
        // An inline argument goes inside the brackets of the result line itself, so it shows at
        // level 1 with the failure and has no line of its own.
        VunPSSLApiTrace(hdl, u"VunSSLSessionStart", SSSLERR_SSL_CONNECT, SSSL_ARG_INLINE, u"timeout", nullptr,
                        42ul);
        const std::string text = trace.Text();
        EXPECT_NE(text.find("  Target Hostname=\"host.example\""), std::string::npos) << text;
        EXPECT_NE(text.find("  SSL SI-sock: local=127.0.0.1:40000  peer=127.0.0.1:443"), std::string::npos)
            << text;
        EXPECT_NE(text.find(", timeout=42)==SSSLERR_SSL_CONNECT"), std::string::npos) << text;
    }
    {
        // Outputs only after success, not after any failure; inputs always;
        // NULL texts not at all. A number marked both ways is unsigned.
        const unsigned desc = (SSSL_ARG_IN | SSSL_ARG_TEXT) | (SSSL_ARG_OUT | SSSL_ARG_SIGNED) << 6 |
                              (SSSL_ARG_IN | SSSL_ARG_UNSIGNED) << 12 | (SSSL_ARG_IN | SSSL_ARG_TEXT) << 18 |
                              (SSSL_ARG_IN | SSSL_ARG_UNSIGNED | SSSL_ARG_SIGNED) << 24;
        // Two different failures stand beside the success, so that outputs are seen to depend on
        // the result being 0 and not on one particular code.
        for (int rc : {0, SSSLERR_FUNC_ARGS, SSSLERR_LIB_NOT_FOUND}) {
            LayerTrace trace(2);
            // Numbers travel as unsigned long whatever their kind: -5 comes back as -5 because its
            // slot says signed, while -2 in the slot marked both ways prints as
            // 18446744073709551614. For a text the number is its length, so "abcdef" with 3 shows
            // "abc"; for a number the middle value may be a format, here giving 0xff for 255.
            VunPSSLApiTrace(hdl, u"VunSSLGetParam", rc, desc, u"name", static_cast<const void*>(u"abcdef"),
                            3ul, u"value", nullptr, static_cast<unsigned long>(-5L), u"flags", u"0x%lx",
                            255ul, u"none", nullptr, 0ul, u"count", nullptr, static_cast<unsigned long>(-2L));
            const std::string text = trace.Text();
            // Without a format of its own an unsigned number prints as one.
            EXPECT_NE(text.find("    in: ulong count = 18446744073709551614\n"), std::string::npos) << text;
            EXPECT_NE(text.find("    in: text name = \"abc\""), std::string::npos) << text;
            EXPECT_EQ(text.find("none"), std::string::npos) << text;
            EXPECT_NE(text.find("    in: ulong flags = 0xff"), std::string::npos) << text;
            EXPECT_EQ(text.find("   out: long value = -5") != std::string::npos, rc == 0) << text;
            EXPECT_EQ(text.find("Target Hostname") != std::string::npos, rc != 0) << text;
        }
    }
    {
        // Five arguments at most: bits above the fifth slot describe none, so
        // values passed after the fifth argument are never read.
        const unsigned desc = (SSSL_ARG_IN | SSSL_ARG_UNSIGNED) << 24 | SSSL_ARG_IN << 30;
        LayerTrace trace(2);
        // The four lower slots are empty and take no values, so the first three values passed
        // belong to the fifth argument.
        VunPSSLApiTrace(hdl, u"VunSSLGetParam", 0, desc, u"fifth", nullptr, 5ul, u"sixth",
                        static_cast<const void*>(u"x"), 2ul);
        const std::string text = trace.Text();
        EXPECT_NE(text.find("    in: ulong fifth = 5\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("sixth"), std::string::npos) << text;
    }
    {
        // Pointers, dumps of values of no kind, both directions, empty slots
        // skipped, texts measured when not counted and cut at 384 units.
        const std::u16string long_text(400, u'q');
        const unsigned char blob[3] = {0xde, 0xad, 0x01};
        // The second slot is left empty and uses up no values. The fourth is a text with no
        // direction: it is labelled in/out like the third but is shown only after success, whereas
        // a text marked with both directions is shown after a failure as well.
        const unsigned desc = (SSSL_ARG_IN | SSSL_ARG_PTR) |
                              (SSSL_ARG_IN | SSSL_ARG_OUT | SSSL_ARG_TEXT) << 12 | SSSL_ARG_TEXT << 18 |
                              SSSL_ARG_IN << 24;
        for (int rc : {0, SSSLERR_SSL_READ}) {
            LayerTrace trace(2);
            // The counts of 0 make the tracer measure both texts itself; the 400 units of the long
            // one are then cut to 384. The blob has no terminator and is dumped by its count of 3.
            VunPSSLApiTrace(hdl, u"VunSSLGetParam", rc, desc, u"where", static_cast<const void*>(blob), 0ul,
                            u"both", static_cast<const void*>(u"whole text"), 0ul, u"long",
                            static_cast<const void*>(long_text.c_str()), 0ul, u"blob",
                            static_cast<const void*>(blob), 3ul);
            const std::string text = trace.Text();
            EXPECT_NE(text.find("    in: ptr where = "), std::string::npos) << text;
            EXPECT_NE(text.find("in/out: text both = \"whole text\"\n"), std::string::npos) << text;
            EXPECT_EQ(
                text.find("in/out: text long = \"" + std::string(384, 'q') + "\"\n") != std::string::npos,
                rc == 0)
                << text;
            EXPECT_NE(text.find("  HexDump of blob { &buf= "), std::string::npos) << text;
            EXPECT_NE(text.find("   00000: de ad 01"), std::string::npos) << text;
        }
    }
    {
        // The connection shows after every result but success, a close, would
        // block, an unsent close_notify and the two SNI outcomes; the target
        // name only while it has a length.
        struct Case {
            int rc;
            bool shown;
        } cases[] = {{SSSLRC_CONN_CLOSED, false},
                     {SSSLRC_EWOULDBLOCK, false},
                     {SSSLERR_UNSENT_CLNOTIFY, false},
                     {SSSLRC_SNI_BLOCKLIST_MATCH, false},
                     {SSSLRC_AUTOMAGIC_SNI_INACTIVE, false},
                     {SSSLERR_NOT_SUPPORTED_BY_LIB, true},
                     {SSSLERR_BAD_SRVNAME, true},
                     {SSSLERR_NO_CLIENT_CERT, true},
                     {SSSLRC_NO_SSL_RESPONSE, true},
                     {SSSLERR_UNSENT_DATA, true}};
        for (const Case& c : cases) {
            LayerTrace trace(2);
            // Level 2 is used so that results without a warning or error prefix would also write
            // their connection if they had one to show.
            VunPSSLApiTrace(hdl, u"VunSSLRead", c.rc, 0);
            const std::string text = trace.Text();
            EXPECT_EQ(text.find("  SSL SI-sock: local=127.0.0.1:40000") != std::string::npos, c.shown)
                << c.rc << ": " << text;
            EXPECT_EQ(text.find("  Target Hostname=\"host.example\"") != std::string::npos, c.shown)
                << c.rc << ": " << text;
        }
        // The name's text is still in the handle; the length alone hides it. The socket line must
        // not go with it.
        hdl->target_hostname_len = 0;
        LayerTrace trace(1);
        VunPSSLApiTrace(hdl, u"VunSSLRead", SSSLERR_UNSENT_DATA, 0);
        EXPECT_EQ(trace.Text().find("Target Hostname"), std::string::npos) << trace.Text();
        EXPECT_NE(trace.Text().find("  SSL SI-sock: local="), std::string::npos) << trace.Text();
    }
    VunISSLFreeHdl(hdl);
}

TEST(TlsText, AddressTexts) {
    // Four zero-prefixed forms are told apart. A full ::ffff prefix gives plain dotted numbers;
    // twelve zero bytes with a nonzero seventh group give :: and dotted numbers without brackets;
    // with the seventh group zero, as in ::1, the result is bracketed hex. Otherwise leading zero
    // groups shrink to :: while later ones are written out as 0, and groups lose their leading
    // zeros, so 0x0a01 becomes a01.
    struct Case {
        unsigned char a[16];
        const char* want;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, "10.1.2.3"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "[::1]"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 3}, "::10.1.2.3"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "[::]"},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "[fe80:0:0:0:0:0:0:1]"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0}, "[2001:db8:0:0:0:0:abcd:0]"},
        {{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, "[::1:0:0:0:0:0:2]"},
        // Only the whole mapped or zero prefix counts, and the seventh group decides
        // the compatible form whichever of its two bytes is set.
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0, 10, 1, 2, 3}, "[::ff00:a01:203]"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 2, 3}, "::10.0.2.3"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 10, 1, 2, 3}, "[::5:a01:203]"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3}, "::0.1.0.3"},
    };
    for (const Case& c : cases) {
        VUN_UTF16 buffer[64];
        EXPECT_EQ(Narrow(VunISSLSiAdrToStr(c.a, buffer, 64)), c.want);
    }
    // A short buffer is cut and terminated in its last unit.
    VUN_UTF16 small[5];
    EXPECT_EQ(Narrow(VunISSLSiAdrToStr(cases[0].a, small, 5)), "10.1");
}

TEST(TlsText, SocketLines) {
    SSSL_HDL_DESC* hdl = VunISSLNewHdl();
    VUN_UTF16 buffer[256];
    EXPECT_EQ(VunISSLGetSocketInfo(hdl, buffer, 256), nullptr);  // no socket, no NI handle
    // With no SI socket on the handle, a valid NI handle is what makes the line possible, and its
    // number is part of the text.
    hdl->ni_hdl = 24;
    // On the server side the local address is server_addr and the peer is client_addr.
    hdl->role = SSSL_ROLE_SERVER;
    hdl->server_addr[15] = 1;  // ::1
    hdl->server_port = 3300;
    hdl->client_addr[10] = hdl->client_addr[11] = 0xff;
    hdl->client_addr[12] = 10;
    hdl->client_addr[15] = 9;
    hdl->client_port = 50001;
    EXPECT_EQ(Narrow(VunISSLGetSocketInfo(hdl, buffer, 256)),
              "  SSL NI-hdl 24: local=[::1]:3300  peer=10.0.0.9:50001");
    // The peer is left out when it does not fit with the terminator.
    EXPECT_EQ(Narrow(VunISSLGetSocketInfo(hdl, buffer, 55)),
              "  SSL NI-hdl 24: local=[::1]:3300  peer=10.0.0.9:50001");
    // The full line has 54 units and needs 55 with its terminator. With 54 the peer is dropped as
    // a whole rather than cut in the middle, and the shorter line is the same at 40.
    EXPECT_EQ(Narrow(VunISSLGetSocketInfo(hdl, buffer, 54)), "  SSL NI-hdl 24: local=[::1]:3300");
    EXPECT_EQ(Narrow(VunISSLGetSocketInfo(hdl, buffer, 40)), "  SSL NI-hdl 24: local=[::1]:3300");
    // Once a socket path is set it takes the place of both addresses, though these are still in
    // the handle.
    VunISSLCopyString(u"test", u"/tmp/.vun/uds", nullptr, 0, &hdl->uds_path, nullptr);
    EXPECT_EQ(Narrow(VunISSLGetSocketInfo(hdl, buffer, 256)),
              "  SSL NI-hdl 24: unix domain socket=\"/tmp/.vun/uds\"");
    VunISSLFreeHdl(hdl);
}

TEST(TlsText, HexLinesAndDumps) {
    LayerTrace trace(2);
    const unsigned char letters[] = "ABCDEFGHIJKLMNOP";
    // The third argument is only the offset printed in front; the bytes are read from the start of
    // the pointer, so the line labelled 00010 begins with 41. Next come the number of bytes, the
    // width of the line and whether the characters are shown.
    VunISSLHexDumpLine(2, letters, 0x10, 16, 16, true);
    EXPECT_NE(
        trace.Text().find("   00010: 41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50   ABCDEFGH IJKLMNOP\n"),
        std::string::npos)
        << trace.Text();

    // Short lines, with and without text, and a wide one cut at 100 units
    // after its trailing blanks were removed.
    struct Row {
        // The gap before the text keeps the columns of a full line. With 3 of 8 bytes, 5 missing
        // ones take 3 columns each, and the usual 3 blanks before the text make 18. Without text
        // the padding is removed, and a count of 0 leaves just the offset.
        int count, width;
        bool with_text;
        std::string want;
    } rows[] = {
        {3, 8, false, "   00000: 41 42 43\n"},
        {3, 8, true, "   00000: 41 42 43" + std::string(18, ' ') + "ABC\n"},
        {0, 8, true, "   00000:\n"},
    };
    for (const Row& r : rows) {
        LayerTrace line(2);
        VunISSLHexDumpLine(2, letters, 0, r.count, r.width, r.with_text);
        const std::string text = tlstest::Unprefixed(line.Text());  // after the trace file's exit line
        // Matching from the end of the preceding exit line shows that the dump line follows
        // directly and that nothing comes after it.
        EXPECT_TRUE(text.ends_with(")==VUN_O_K\n" + r.want)) << text;
    }
    // 64 positions fill the 200-unit buffer inside a hex digit pair: the line
    // stops at the buffer's end and is cut at 100 units all the same.
    for (int width : {32, 64}) {
        unsigned char wide[64];
        for (int i = 0; i < 64; ++i) wide[i] = static_cast<unsigned char>(0x41 + i);
        LayerTrace line(2);
        // The larger offset takes six digits instead of five and moves the bytes one column to the
        // right. So the cut at 100 units falls behind the blank after 5d at width 32, but directly
        // behind 5d at width 64.
        VunISSLHexDumpLine(2, wide, width == 32 ? 0 : 0x100000, width, width, true);
        const std::string text = tlstest::Unprefixed(line.Text());
        // Skips the trace file's own exit line; the 10 is the length of "==VUN_O_K" and its
        // newline.
        const std::string last = text.substr(text.find("==VUN_O_K\n") + 10);
        // 100 units and the newline.
        EXPECT_EQ(last.size(), 101u) << text;
        EXPECT_TRUE(last.ends_with(width == 32 ? " 5c 5d \n" : " 5c 5d\n")) << text;
    }
    {
        LayerTrace below(2);
        VunISSLHexDumpLine(3, letters, 0, 16, 16, true);
        EXPECT_EQ(below.Text().find("   00000:"), std::string::npos) << below.Text();
    }

    LayerTrace dump(2);
    // The bytes not listed are zero, so the 20 bytes make one full line and a second one of four.
    const unsigned char bytes[20] = {0, 1, 0x7f, 0x80, 'x'};
    VunISSLHexDump(2, u"record", bytes, 20);
    // A null pointer is accepted with a length of 0 and gives the "contains no data" line instead
    // of a dump.
    VunISSLHexDump(2, u"nothing", nullptr, 0);
    const std::string text = dump.Text();
    EXPECT_NE(text.find("  HexDump of record { &buf= "), std::string::npos) << text;
    EXPECT_NE(text.find("   00000: 00 01 7f 80 78 00 00 00  00 00 00 00 00 00 00 00   ....x... ........\n"),
              std::string::npos)
        << text;
    // The last line keeps the columns of a full one.
    EXPECT_NE(text.find("   00010: 00 00 00 00 " + std::string(38, ' ') + " ....\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  nothing contains no data { &buf= "), std::string::npos) << text;

    // Characters are shown from 0x20 to 0x7e; 15 bytes make a line of 15, 16
    // bytes one line only.
    {
        LayerTrace edges(2);
        const unsigned char edge[16] = {0x1f, 0x20, 0x7e, 0x7f, 'a', 'b', 'c', 'd',
                                        'e',  'f',  'g',  'h',  'i', 'j', 'k', 'Z'};
        // The same array is dumped with 15 and with 16 bytes, just below and exactly at the width
        // of a line. The full line must not be followed by an empty one at offset 00010.
        VunISSLHexDump(2, u"fifteen", edge, 15);
        VunISSLHexDump(2, u"sixteen", edge, 16);
        const std::string lines = edges.Text();
        const std::string head = "   00000: 1f 20 7e 7f 61 62 63 64  65 66 67 68 69 6a 6b ";
        EXPECT_NE(lines.find(head + std::string(5, ' ') + ". ~.abcd efghijk\n"), std::string::npos) << lines;
        EXPECT_NE(lines.find(head + "5a   . ~.abcd efghijkZ\n"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("   00010:"), std::string::npos) << lines;
    }

    LayerTrace quiet(1);
    VunISSLHexDump(2, u"record", bytes, 20);
    EXPECT_EQ(quiet.Text(), "");
}

// Both copy functions take a UTF-16 source, an 8-bit source and a count, and hand back a malloc
// block that the caller frees. With both sources missing the result is the text "(Null)" and the
// count is ignored.
TEST(TlsText, CopiesBetweenWidths) {
    VUN_UTF16* copy = nullptr;
    size_t n = 99;
    ASSERT_EQ(VunISSLCopyString(u"t", nullptr, nullptr, 7, &copy, &n), 0);
    EXPECT_EQ(Narrow(copy), "(Null)");
    EXPECT_EQ(n, 6u);
    std::free(copy);

    ASSERT_EQ(VunISSLCopyString(u"t", nullptr, "abc", 3, &copy, &n), 0);
    EXPECT_EQ(Narrow(copy), "abc");
    std::free(copy);
    {
        LayerTrace trace(1);
        // A marker value that is not null, so the checks below show that a refused copy clears the
        // output pointer. It is never followed.
        copy = reinterpret_cast<VUN_UTF16*>(1);
        EXPECT_EQ(VunISSLCopyString(u"t", nullptr, "abc", 5, &copy, &n), SSSLERR_INTERNAL_BUG);
        EXPECT_EQ(copy, nullptr);
        EXPECT_EQ(n, 0u);
        // A counted 8-bit source must have its terminator exactly at the count. "abc" with 5 ends
        // too early and "abcdef" with 3 goes on too long, and both are refused; "abc" with 3 was
        // accepted above.
        EXPECT_EQ(VunISSLCopyString(u"t", nullptr, "abcdef", 3, &copy, nullptr), SSSLERR_INTERNAL_BUG);
        EXPECT_NE(trace.Text().find("VunISSLCopyString() called with non-zeroterminated B7string!"),
                  std::string::npos);
    }
    // A UTF-16 source is treated differently: a count below its length simply takes that many
    // units.
    ASSERT_EQ(VunISSLCopyString(u"t", u"abcdef", nullptr, 4, &copy, &n), 0);
    EXPECT_EQ(Narrow(copy), "abcd");
    EXPECT_EQ(n, 4u);
    std::free(copy);

    char* narrow = nullptr;
    // Units above 0x7f have no 7-bit form and become #, one for each unit. The pair 0x7f and 0x80
    // marks the border: the first is kept, the second replaced.
    const VUN_UTF16 wide[] = {u'a', 0xe9, u'b', 0x20ac, 0x7f, 0x80, 0};
    ASSERT_EQ(VunISSLCopyStringB7(u"t", wide, nullptr, 0, &narrow, &n), 0);
    EXPECT_STREQ(narrow, "a#b#\x7f#");
    std::free(narrow);
    ASSERT_EQ(VunISSLCopyStringB7(u"t", nullptr, nullptr, 0, &narrow, nullptr), 0);
    EXPECT_STREQ(narrow, "(Null)");
    std::free(narrow);
    {
        LayerTrace trace(1);
        narrow = reinterpret_cast<char*>(1);
        EXPECT_EQ(VunISSLCopyStringB7(u"t", nullptr, "abc", 5, &narrow, &n), SSSLERR_INTERNAL_BUG);
        EXPECT_EQ(narrow, nullptr);
        EXPECT_EQ(n, 0u);
        EXPECT_NE(trace.Text().find("VunISSLCopyStringB7() called with non-zeroterminated B7string!"),
                  std::string::npos)
            << trace.Text();
    }
    // An 8-bit source is copied byte for byte, its count or its terminator
    // deciding the length.
    for (size_t count : {size_t{0}, size_t{4}}) {
        ASSERT_EQ(VunISSLCopyStringB7(u"t", nullptr, "ab\xe9z", count, &narrow, &n), 0);
        EXPECT_STREQ(narrow, "ab\xe9z");
        EXPECT_EQ(n, 4u);
        std::free(narrow);
    }
    // A counted UTF-16 source needs no terminator: nothing past its count is
    // read (the sanitizer build watches the allocation's end).
    {
        // Exactly four units are allocated and no terminator is written, so a read of a fifth
        // would leave the block.
        auto* counted = static_cast<VUN_UTF16*>(std::malloc(4 * sizeof(VUN_UTF16)));
        std::memcpy(counted, u"wxyz", 4 * sizeof(VUN_UTF16));
        ASSERT_EQ(VunISSLCopyString(u"t", counted, nullptr, 4, &copy, &n), 0);
        EXPECT_EQ(Narrow(copy), "wxyz");
        std::free(copy);
        ASSERT_EQ(VunISSLCopyStringB7(u"t", counted, nullptr, 4, &narrow, &n), 0);
        EXPECT_STREQ(narrow, "wxyz");
        std::free(narrow);
        std::free(counted);
    }

    // A 7-bit source's bytes above 127 widen to their own value, not a
    // sign-extended one.
    ASSERT_EQ(VunISSLCopyString(u"t", nullptr, "caf\xe9", 0, &copy, &n), 0);
    // Sign extension would have turned the byte 0xe9 into 0xffe9.
    EXPECT_EQ(std::u16string(copy), u"caf\u00E9");
    EXPECT_EQ(n, 4u);
    std::free(copy);

    char* dup = VunISSLDupStringB7("hello", 3);
    EXPECT_STREQ(dup, "hel");
    std::free(dup);
    // A count of 0 means the whole text, as it does for the copy functions.
    dup = VunISSLDupStringB7("hello", 0);
    EXPECT_STREQ(dup, "hello");
    std::free(dup);
    // Unlike the copy functions, this one answers a missing text with null and not with "(Null)".
    EXPECT_EQ(VunISSLDupStringB7(nullptr, 3), nullptr);
}

TEST(TlsText, ComparesStopAtTheFirstDifferenceOrTerminator) {
    // n limits how many characters count: "abc" and "abd" are equal for 2, and any two texts are
    // equal for 0. Where one text is the beginning of the other, the shorter one sorts first.
    struct Case {
        const char* a;
        const char* b;
        size_t n;
        int sign;
    } cases[] = {
        {"Host.Example", "host.EXAMPLE", 100, 0},
        {"abc", "abd", 100, -1},
        {"abd", "abc", 100, 1},
        {"abc", "abd", 2, 0},
        {"ab", "abc", 100, -1},
        {"abc", "ab", 100, 1},
        {"", "", 5, 0},
        {"x", "y", 0, 0},
    };
    // Reduces a result to -1, 0 or 1, because the table fixes the direction of a difference and
    // not its size.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const Case& c : cases) {
        EXPECT_EQ(sign(VunISSLstrncasecmp(c.a, c.b, c.n)), c.sign) << c.a << " " << c.b;
        // The same texts are widened unit by unit, so both versions of the compare are held to one
        // table.
        std::u16string a(c.a, c.a + std::strlen(c.a)), b(c.b, c.b + std::strlen(c.b));
        EXPECT_EQ(sign(VunISSLstrncasecmpU(a.c_str(), b.c_str(), c.n)), c.sign) << c.a << " " << c.b;
    }
    EXPECT_EQ(VunISSLstrcasecmp("ABC", "abc"), 0);
    // The result is the difference of the lowered letters: 'a' - 'b' is -1, while the raw
    // characters would give 97 - 66 = 31.
    EXPECT_EQ(VunISSLstrncasecmp("a", "B", 1), 'a' - 'b');
    const char* same = "q";
    EXPECT_EQ(VunISSLstrcasecmp(same, same), 0);
    // A missing text sorts before any other.
    EXPECT_LT(VunISSLstrcasecmp(nullptr, ""), 0);
    EXPECT_GT(VunISSLstrncasecmp("", nullptr, 3), 0);
    EXPECT_LT(VunISSLstrncasecmpU(nullptr, u"a", 3), 0);

    // UTF-16 units are lowered by the runtime's mapping in force: a letter
    // beyond 7 bits matches its other case, except where the process runs
    // 7-bit, where only ASCII letters fold.
    const std::u16string upper = u"\u00C9T\u00C9", lower = u"\u00E9t\u00E9";
    EXPECT_EQ(VunISSLstrncasecmpU(upper.c_str(), lower.c_str(), 10), 0);
    // In a child because setCtype7bit changes the mapping for the whole process and would
    // otherwise reach the tests that follow.
    const auto seven = tlstest::RunInChild({}, 0, [&](std::string* s) {
        setCtype7bit();
        *s += std::to_string(VunISSLstrncasecmpU(upper.c_str(), lower.c_str(), 10)) + " " +
              std::to_string(VunISSLstrncasecmpU(u"NoNe", u"none", 5));
        return 0;
    });
    // With 7-bit mapping the first letters stay as they are, so the result is their plain
    // difference, 0xC9 - 0xE9 = -32. The ASCII pair still folds and gives 0; its 5 takes in the
    // terminator.
    EXPECT_EQ(seven.summary, std::to_string(0xC9 - 0xE9) + " 0") << seven.trace;
}

TEST(TlsText, NibbleValues) {
    EXPECT_EQ(VunISSLNibbleValueRAW('F'), 15);
    EXPECT_EQ(VunISSLNibbleValueRAW('f'), 15);
    EXPECT_EQ(VunISSLNibbleValueRAW('0'), 0);
    EXPECT_EQ(VunISSLNibbleValueRAW('9'), 9);
    EXPECT_EQ(VunISSLNibbleValueRAW('a'), 10);
    EXPECT_EQ(VunISSLNibbleValueRAW('A'), 10);
    // The refused characters are the direct neighbours of the three accepted ranges: / and :
    // around the digits, @ and G around the capitals, ` and g around the small letters. A bound
    // that is off by one would let one of them through.
    EXPECT_EQ(VunISSLNibbleValueRAW('@'), -1);
    EXPECT_EQ(VunISSLNibbleValueRAW('`'), -1);
    EXPECT_EQ(VunISSLNibbleValueRAW('g'), -1);
    EXPECT_EQ(VunISSLNibbleValueRAW('G'), -1);
    EXPECT_EQ(VunISSLNibbleValueRAW('/'), -1);
    EXPECT_EQ(VunISSLNibbleValueRAW(':'), -1);
}

TEST(TlsParams, ReaderTakesDefaults) {
    // The outputs start with values that differ from the defaults, so the checks show that the
    // reader writes every one of them even when the parameter is absent.
    int number = 7;
    unsigned char flag = 9, from = 9;
    const VUN_UTF16* value = u"x";
    VUN_UTF16* copy16 = nullptr;
    char* copy7 = nullptr;
    {
        LayerTrace trace(3);
        // The third argument makes a parameter required and the fourth keeps an absent optional
        // one quiet. Here it is optional and quiet, so the call succeeds and even level 3 shows no
        // line.
        EXPECT_EQ(
            VunISSL_VunGParam(u"ssl", u"client_pse", 0, 1, &value, &copy16, &copy7, &number, &flag, &from),
            0);
        EXPECT_EQ(trace.Text().find("client_pse"), std::string::npos);
    }
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(copy16, nullptr);
    EXPECT_EQ(copy7, nullptr);
    // An absent number reads as -1, which sets it apart from a parameter set to 0.
    EXPECT_EQ(number, -1);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(from, 0);
    {
        LayerTrace trace(1);
        // The quiet argument is set here too, yet the error line is written: it does not cover a
        // missing required parameter. Outputs the caller does not want may be null.
        EXPECT_EQ(VunISSL_VunGParam(u"ssl", u"server_pse", 1, 1, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr),
                  SSSLERR_VUNPARAM_MISSING);
        EXPECT_NE(trace.Text().find("*** ERROR =>  REQUIRED Parameter ssl/server_pse MISSING! [tls"),
                  std::string::npos)
            << trace.Text();
        // Without an area the name stands alone.
        EXPECT_EQ(VunISSL_VunGParam(nullptr, u"DIR_LIBRARY", 1, 0, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr),
                  SSSLERR_VUNPARAM_MISSING);
        EXPECT_NE(trace.Text().find("*** ERROR =>  REQUIRED Parameter DIR_LIBRARY MISSING! [tls"),
                  std::string::npos)
            << trace.Text();
        // The area is cut at 32 units, the full name in the line at 128.
        const std::u16string area(33, u'a'), name(129, u'n');
        // The area shrinks from 33 to 32 units; with the slash that leaves 95 of the 129 name
        // units, which makes 128 in all.
        EXPECT_EQ(VunISSL_VunGParam(area.c_str(), name.c_str(), 1, 0, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr),
                  SSSLERR_VUNPARAM_MISSING);
        EXPECT_NE(trace.Text().find("REQUIRED Parameter " + std::string(32, 'a') + "/" +
                                    std::string(95, 'n') + " MISSING!"),
                  std::string::npos)
            << trace.Text();
    }
    // Once the layer runs, the line loses its "=".
    for (bool started : {false, true}) {
        // The first round needs a stopped layer, so the start comes in the second one. It uses
        // read_profile 0 and runs before the trace is opened, so its own lines stay out of the
        // search.
        if (started) {
            ASSERT_EQ(VunSSLInit(0, tlstest::StartRecord(), nullptr), 0);
        }
        LayerTrace trace(3);
        EXPECT_EQ(VunISSL_VunGParam(u"ssl", u"ciphersuites", 0, 0, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr),
                  0);
        EXPECT_NE(trace.Text().find(started ? "   Optional Parameter ssl/ciphersuites undefined\n"
                                            : "=  Optional Parameter ssl/ciphersuites undefined\n"),
                  std::string::npos)
            << trace.Text();
    }
    // A plain TEST has no TearDown to do this, and a layer left running would change what later
    // tests see.
    VunSSLDone();
}

}  // namespace
