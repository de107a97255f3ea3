// Conversation initialise and the time-out calls against the Python test
// gateway: the request as the gateway recorded it, the id it handed out, and
// every failure returning its slot and its descriptors.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cpic/conversation.h"
#include "cpic/conversation_fixture.h"
#include "cpic/cpic_fixture.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/gateway_fixture.h"
#include "ni/api/ni_calls.h"
#include "support/test_gateway.h"
#include "support/trace_file.h"

namespace {

class ConversationInit : public convtest::ConversationTest {};
using convtest::CurrentConversations;
using convtest::OpenFds;
using convtest::VunRc;
using cpictest::U16;
using cpictest::U8;

std::string Text(const std::vector<unsigned char>& b, size_t at, size_t n) {
    return std::string(reinterpret_cast<const char*>(b.data()) + at, n);
}

// SNC on with both names and a library that does not load; role 0 is none.
CPIC_SNC_DATA SncOn(unsigned char role) {
    CPIC_SNC_DATA snc{};
    snc.version = 1;
    snc.snc_mode = 1;
    snc.snc_role = role;
    snc.snc_qop = 8;
    for (auto [field, text] : {std::pair{snc.partnername, u"p:CN=partner"}, std::pair{snc.myname, u"p:CN=me"},
                               std::pair{snc.lib, u"/usr/lib/libgss.so"}})
        std::copy(text, text + std::char_traits<char16_t>::length(text) + 1, field);
    return snc;
}

// Options with every field away from its default (net_protocol too, which
// initialise sets back to 0).
CPIC_INIT_OPT EveryOption() {
    CPIC_INIT_OPT opt;
    VUN_INIT_OPTIONS(&opt);
    opt.cpic_timeout = 30;
    opt.keepalive_timeout = 5;
    opt.export_trace = 1;
    opt.start_type = 3;
    opt.net_protocol = 7;
    opt.streaming = 1;
    return opt;
}

TEST_F(ConversationInit, RequestCarriesEveryFieldAndTheReplyNamesTheConversation) {
    gw_->command("set", R"("streaming": true)");
    CPIC_INIT_OPT opt = EveryOption();
    unsigned char id[8] = {};
    // A process trace level apart from the slot's: the initialise carries the slot's.
    struct Level {
        int old = ct_level.exchange(1);
        ~Level() { ct_level = old; }
    } level;
    ASSERT_EQ(init(u"DEST1", u"LUNAME12345", u"TPNAME_LONG", 'I', &opt, u"127.0.0.1", nullptr, id), CM_OK);
    EXPECT_EQ(opt.net_protocol, 0);
    auto m = initRequest();
    ASSERT_EQ(m.size(), 453u);
    const std::vector<unsigned char> head = {6, 1, 2, 0, 0xFF, 0xFF};
    EXPECT_EQ(std::vector<unsigned char>(m.begin(), m.begin() + 6), head);
    EXPECT_EQ(m[10], 0x01);
    EXPECT_EQ(m[16], 0xC0);  // options, and the gateway's accept_info has 0x80
    EXPECT_EQ(m[21], 0x04);  // accept_info2 has 0x04
    EXPECT_EQ((m[26] << 8) | m[27], 373);
    EXPECT_EQ(m[30], 0x05);
    EXPECT_EQ(Text(m, 40, 8), "        ");
    EXPECT_EQ(Text(m, 48, 8), "DEST1   ");
    EXPECT_EQ(Text(m, 56, 8), "LUNAME12");
    EXPECT_EQ(Text(m, 64, 8), "TPNAME_L");
    EXPECT_EQ(m[72], 'I');
    EXPECT_EQ(m[73], 1);
    EXPECT_EQ(m[78], 0xFF);
    EXPECT_EQ(m[79], 0xFF);
    const unsigned char* b = m.data() + 80;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 32), "DEST1" + std::string(27, ' '));
    EXPECT_EQ(b[32], 1);
    EXPECT_EQ((b[78] << 24) | (b[79] << 16) | (b[80] << 8) | b[81], 30);
    EXPECT_EQ((b[82] << 24) | (b[83] << 16) | (b[84] << 8) | b[85], 5);
    EXPECT_EQ(b[86], 1);
    EXPECT_EQ(b[87], 3);
    EXPECT_EQ(b[88], 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 105), "LUNAME12345");
    EXPECT_EQ(Text(m, 80 + 249, 12), "convtester  ");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 309), "TPNAME_LONG");
    // The DT block went along; the header's counter is the slot's, not the block's.
    EXPECT_EQ(m[22] | m[23] | m[24] | m[25], 0);
    EXPECT_EQ(b[33 + 41 + 3], 1);

    // The connect before it: a normal client, code page 1100, no connection index.
    auto connect = gw_->expect(R"("kind": "connect")");
    ASSERT_TRUE(connect.has_value());
    const auto c = connect->bytes("hex");
    ASSERT_GE(c.size(), 64u);
    EXPECT_EQ(c[1], 3);
    EXPECT_EQ(Text(c, 20, 4), "1100");
    EXPECT_EQ(c[56], 0xFF);
    EXPECT_EQ(c[57], 0xFF);

    auto reply = gw_->expect(R"("kind": "appc", "dir": "out", "function": 1)");
    ASSERT_TRUE(reply.has_value());
    auto r = reply->bytes("hex");
    ASSERT_GE(r.size(), 80u);
    EXPECT_EQ(std::memcmp(id, r.data() + 40, 8), 0);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->conn_idx, static_cast<int16_t>((r[78] << 8) | r[79]));
    EXPECT_EQ(slot->streaming, 1);
    EXPECT_EQ((m[76] << 8) | m[77], slot->slot_index);
    // The whole header: the fields above, the slot's trace level, zeros elsewhere.
    std::vector<unsigned char> want(80, 0);
    std::copy(head.begin(), head.end(), want.begin());
    want[10] = 0x01;
    ASSERT_NE(slot->trace_level.load(), 1);
    want[11] = static_cast<unsigned char>(slot->trace_level.load());
    want[16] = 0xC0;
    want[21] = 0x04;
    want[26] = 0x01;  // 373
    want[27] = 0x75;
    want[30] = 0x05;
    const std::string texts = "        DEST1   LUNAME12TPNAME_LI";
    std::copy(texts.begin(), texts.end(), want.begin() + 40);
    want[73] = 1;
    want[76] = static_cast<unsigned char>(slot->slot_index >> 8);
    want[77] = static_cast<unsigned char>(slot->slot_index);
    want[78] = want[79] = 0xFF;
    EXPECT_EQ(std::vector<unsigned char>(m.begin(), m.begin() + 80), want);
}

// An initialise's own lines, in the trace of its slot.
TEST_F(ConversationInit, LinesOfAnInitialise) {
    gw_->command("set", R"("streaming": true)");
    cpictest::CpicTraceFile trace(2);
    CPIC_INIT_OPT opt = EveryOption();
    unsigned char id[8] = {};
    ASSERT_EQ(init(nullptr, u"LUNAME", u"TPNAME", 'I', &opt, u"127.0.0.1", nullptr, id), CM_OK);
    const std::string shown(reinterpret_cast<const char*>(id), 8);
    CPIC_PROCESS_DEFAULTS defaults;
    CpicGetProcessDefaults(&defaults);
    const std::string text = trace.Text();
    releaseAll();
    for (const std::string& line :
         {std::string("*************** VUN_STINIT4 ***************\n"),
          "VUN_STINIT4: my TP_name: >" + U8(defaults.my_TP_name) + "<\n",
          std::string("VUN_STINIT4:START: {root-id="), std::string("VUN_STINIT4: GWHOST=127.0.0.1\n"),
          "VUN_STINIT4: GWSERV=" + U8(port_.c_str()) + "\n", std::string("VUN_STINIT4: PROTOCOL=I\n"),
          std::string("VUN_STINIT4: TRACE=2 (2)\n"), std::string("VUN_STINIT4: extended init options\n"),
          std::string("    cpic_timeout = 30\n"), std::string("    keepalive_timeout = 5\n"),
          std::string("    export_trace = 1\n"), std::string("    start_type = 3\n"),
          std::string("    net_protocol = 0 => 0\n"), std::string("    streaming = 1\n"),
          std::string("STIsetLocalAddr: still initial\n"),
          "VUN_STINIT4: ok, conversation_ID: " + shown + "\n",
          "VUN_STINIT4: streaming active for " + shown + "\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(text.find("SERVERID"), std::string::npos) << text;
}

// A failed side-information read that leaves the gateway unknown writes the
// record into the slot's own trace, not into the CPI-C trace.
TEST_F(ConversationInit, FailedSideInformationReadGoesToTheSlotsTrace) {
    cpictest::TempDir dir;
    const std::string path = dir.file("sideinfo");
    std::ofstream(path) << "DEST=OTHER\nGWHOST=127.0.0.1\n";
    setenv("SIDE_INFO", path.c_str(), 1);
    cpictest::CpicTraceFile cpic(2);
    FILE* own = std::tmpfile();
    CPIC_INIT_OPT opt;
    ASSERT_EQ(VUN_INIT_OPTIONS(&opt), 0);
    opt.trace_stream = own;
    opt.trace_level = 2;
    const int convs = CurrentConversations();
    unsigned char id[8];
    int rc = -1;
    EXPECT_EQ(VUN_STINIT4(id, u"MISSING", nullptr, nullptr, nullptr, nullptr, ' ', -1, nullptr, &opt, &rc),
              20);
    unsetenv("SIDE_INFO");
    EXPECT_EQ(VunRc(), 472) << U8(VUN_CMPERR());
    EXPECT_EQ(CurrentConversations(), convs);
    const std::string record = U8(ErrPr());
    const size_t error_at = record.find("ERROR ");
    ASSERT_NE(error_at, std::string::npos) << record;
    const std::string first = record.substr(error_at, record.find('\n', error_at) - error_at);
    const std::string text = vuntest::StreamText(own);
    std::fclose(own);
    size_t count = 0;
    for (size_t at = text.find(first); at != std::string::npos; at = text.find(first, at + 1)) ++count;
    // Once where the read is given up, once where the slot is returned.
    EXPECT_EQ(count, 2u) << text;
    EXPECT_EQ(cpic.Text().find(first), std::string::npos) << cpic.Text();
    // A private stream without a level of its own is none: the lines go to
    // the CPI-C trace.
    FILE* unused = std::tmpfile();
    opt.trace_stream = unused;
    opt.trace_level = 0;
    setenv("SIDE_INFO", path.c_str(), 1);
    EXPECT_EQ(VUN_STINIT4(id, u"MISSING", nullptr, nullptr, nullptr, nullptr, ' ', -1, nullptr, &opt, &rc),
              20);
    unsetenv("SIDE_INFO");
    EXPECT_EQ(vuntest::StreamText(unused), "");
    std::fclose(unused);
    EXPECT_NE(cpic.Text().find(first), std::string::npos) << cpic.Text();
}

// A level argument beside a private stream with a level of its own sets the
// trace up again: the argument, not the private level, is the conversation's
// level, the CPI-C trace level rises to 1 for it, and the private stream
// stays the conversation's trace.
TEST_F(ConversationInit, LevelArgumentBesideAPrivateStream) {
    ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I'), CM_OK);  // the trace is set up from here on
    releaseAll();
    cpictest::CpicTraceFile cpic(0);
    FILE* own = std::tmpfile();
    CPIC_INIT_OPT opt;
    ASSERT_EQ(VUN_INIT_OPTIONS(&opt), 0);
    opt.trace_stream = own;
    opt.trace_level = 3;
    unsigned char id[8];
    int rc = -1;
    const int result =
        VUN_STINIT4(id, nullptr, u"LU", u"TP", u"127.0.0.1", port_.c_str(), 'I', 1, nullptr, &opt, &rc);
    if (result == CM_OK) open_.emplace_back(id, id + 8);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    EXPECT_EQ(result, CM_OK);
    if (slot != nullptr) {
        EXPECT_EQ(slot->trace_level.load(), 1);
        EXPECT_EQ(slot->trace_file.load(), own);
    }
    EXPECT_EQ(cpic_tl.load(), 1);
    releaseAll();
    std::fclose(own);
}

// An initialise whose side-information read waits for the trace lock while
// another thread switches the CPI-C trace file writes the reader's lines into
// the new file: the reader follows the slot's stream, not a copy of the
// closed one.
TEST_F(ConversationInit, SideInformationLinesFollowATraceFileSwitch) {
    ThrProcInit();
    // Started here, so the caller's only wait before the reader is the
    // side-information lock (the start may wait for name look-ups).
    int start_rc = -1;
    ASSERT_EQ(STInitGlobals(&start_rc, 0, nullptr, 0), 0);
    cpictest::TempDir dir;
    const std::string path = dir.file("sideinfo");
    std::ofstream(path) << "DEST=SW_[1-9]\nGWHOST=127.0.0.1\n";
    setenv("SIDE_INFO", path.c_str(), 1);
    const std::string first = dir.file("t1"), second = dir.file("t2");
    ASSERT_EQ(VUN_CMTRACE(2, U16(first).c_str()), CM_OK);
    // Opened before the first file closes, so it cannot take the closed
    // stream's memory.
    FILE* next = std::fopen(second.c_str(), "w");
    ASSERT_NE(next, nullptr);
    ThrCSLock(&sideinfo_cs);
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{-1}, vunrc{-1};
    std::thread caller([&tid, &result, &vunrc] {
        tid = gettid();
        unsigned char id[8];
        int rc = -1;
        result = VUN_STINIT4(id, u"SW_5", nullptr, nullptr, nullptr, nullptr, ' ', -1, nullptr, nullptr, &rc);
        vunrc = VunRc();
    });
    // The caller waits for the side-information lock, before any line of the
    // reader; then it takes that lock and waits for the trace lock.
    while (tid.load() == 0 || !cpictest::ThreadSleeps(tid.load())) std::this_thread::yield();
    DpLock();
    ThrCSUnlock(&sideinfo_cs);
    while (pthread_mutex_trylock(&sideinfo_cs.mutex) == 0) {
        pthread_mutex_unlock(&sideinfo_cs.mutex);
        std::this_thread::yield();
    }
    while (!cpictest::ThreadSleeps(tid.load())) std::this_thread::yield();
    EXPECT_EQ(VUN_CMSETTRACEPTR(next, u"next", 2), CM_OK);
    DpUnlock();
    caller.join();
    unsetenv("SIDE_INFO");
    EXPECT_EQ(result.load(), CM_PRODUCT_SPECIFIC_ERROR);
    VUN_CMCLOSETRACEFILE(u"test");
    EXPECT_EQ(vunrc.load(), 480);  // found, without a gateway service
    const std::string old_text = cpictest::Slurp(first), new_text = cpictest::Slurp(second);
    for (const char* line :
         {"STIReadSideInfo: search for destination >SW_5<\n", "STIDestFound: dest SW_5 matches SW_[1-9]\n"}) {
        EXPECT_EQ(old_text.find(line), std::string::npos) << line << old_text;
        EXPECT_NE(new_text.find(line), std::string::npos) << line << new_text;
    }
}

TEST_F(ConversationInit, WithoutOptionsOrDestinationTheOptionalFieldsStayEmpty) {
    gw_->command("connect", R"("accept_info": 123, "accept_info2": 8)");  // no 0x80, no 0x04
    ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I'), CM_OK);
    auto m = initRequest();
    ASSERT_EQ(m.size(), 453u);
    EXPECT_EQ(m[16], 0x00);
    EXPECT_EQ(m[21], 0x00);
    EXPECT_EQ(Text(m, 48, 8), "        ");
    EXPECT_EQ(Text(m, 80, 32), std::string(32, '\0'));
    EXPECT_EQ(Text(m, 80 + 33, 45), std::string(45, '\0'));
}

TEST_F(ConversationInit, ProtocolRSendsAnEmptyLuAndNamesTheServer) {
    cpictest::CpicTraceFile trace(2);
    ASSERT_EQ(init(nullptr, u"IGNOREDLU", u"MYSERVER", 'R'), CM_OK);
    auto m = initRequest();
    ASSERT_EQ(m.size(), 453u);
    EXPECT_EQ(m[2], 7);
    EXPECT_EQ(m[10] & 0x01, 0);
    EXPECT_EQ(Text(m, 56, 8), "        ");
    EXPECT_EQ(m[80 + 105], 0);
    EXPECT_NE(trace.Text().find("VUN_STINIT4: SERVERID=MYSERVER"), std::string::npos);
    releaseAll();
    // The server's name is the TP as kept: at most 64 characters.
    for (size_t length : {64, 65}) {
        SCOPED_TRACE(length);
        cpictest::CpicTraceFile named(2);
        ASSERT_EQ(init(nullptr, nullptr, std::u16string(length, u'S').c_str(), 'R'), CM_OK);
        EXPECT_NE(named.Text().find("VUN_STINIT4: SERVERID=" + std::string(64, 'S') + "\n"),
                  std::string::npos)
            << named.Text();
        releaseAll();
    }
}

TEST_F(ConversationInit, UserComesFromUserThenTheHostName) {
    unsetenv("USER");
    ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I'), CM_OK);
    auto m = initRequest();
    ASSERT_EQ(m.size(), 453u);
    char host[256] = {};
    gethostname(host, sizeof host);
    std::string expected = std::string(host).substr(0, 12);
    expected.resize(12, ' ');
    EXPECT_EQ(Text(m, 80 + 249, 12), expected);
}

// Texts beyond ASCII travel as UTF-8 in their fixed fields, blank-padded, a
// character that does not fit whole left out.
TEST_F(ConversationInit, TextsTravelAsUtf8) {
    setenv("USER", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4x", 1);  // seven characters, 13 bytes
    ASSERT_EQ(init(u"D\u00C9ST", u"L\u00DCNAME", u"TP", 'I'), CM_OK);
    auto m = initRequest();
    ASSERT_EQ(m.size(), 453u);
    EXPECT_EQ(Text(m, 48, 8), "D\xC3\x89ST   ");
    EXPECT_EQ(Text(m, 56, 8), "L\xC3\x9CNAME ");
    EXPECT_EQ(Text(m, 80, 32), "D\xC3\x89ST" + std::string(27, ' '));
    EXPECT_EQ(Text(m, 80 + 249, 12), "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4");
    EXPECT_EQ(m[80 + 261], 0);  // the password field behind it stays empty
}

// The long LU ends at its first blank and is cut to leave room for its
// terminator; the long TP keeps its blanks.
TEST_F(ConversationInit, LongNamesInTheParameterBlock) {
    for (size_t lu_length : {128, 129}) {
        SCOPED_TRACE(lu_length);
        const std::u16string lu(lu_length, u'L');
        ASSERT_EQ(init(nullptr, lu.c_str(), u"TP NAME", 'I'), CM_OK);
        auto m = initRequest();
        ASSERT_EQ(m.size(), 453u);
        EXPECT_EQ(Text(m, 56, 8), "LLLLLLLL");
        EXPECT_EQ(Text(m, 80 + 105, 128), std::string(127, 'L') + std::string(1, '\0'));
        EXPECT_EQ(Text(m, 64, 8), "TP NAME ");
        EXPECT_EQ(Text(m, 80 + 309, 8), std::string("TP NAME\0", 8));
        releaseAll();
    }
    // A TP of 64 characters and one of 65 keep 63 and the terminator.
    for (size_t tp_length : {64, 65}) {
        SCOPED_TRACE(tp_length);
        const std::u16string tp(tp_length, u'T');
        ASSERT_EQ(init(nullptr, u"LU", tp.c_str(), 'I'), CM_OK);
        auto m = initRequest();
        ASSERT_EQ(m.size(), 453u);
        EXPECT_EQ(Text(m, 80 + 309, 64), std::string(63, 'T') + std::string(1, '\0'));
        releaseAll();
    }
    ASSERT_EQ(init(nullptr, u"LU NAME", u"TP", 'I'), CM_OK);
    auto m = initRequest();
    ASSERT_EQ(m.size(), 453u);
    EXPECT_EQ(Text(m, 56, 8), "LU NAME ");
    EXPECT_EQ(Text(m, 80 + 105, 3), std::string("LU\0", 3));
}

// What counts as given decides whether the side information is needed: with
// no destination, a value not given fails with 775.
TEST_F(ConversationInit, WhatCountsAsGiven) {
    struct Case {
        const char* name;
        int snc_mode;  // -1: no SNC record
        int trace_level;
        int result;
    } cases[] = {
        {"no SNC record", -1, 0, CM_OK}, {"SNC off", 0, 0, CM_OK},
        {"SNC undecided", 2, 0, CM_OK},  {"SNC on without its names", 1, 0, 775},
        {"unknown SNC mode", 3, 0, 775}, {"no trace level", -1, -1, 775},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPIC_SNC_DATA snc{};
        snc.version = 1;
        snc.snc_mode = static_cast<unsigned char>(c.snc_mode);
        const int convs = CurrentConversations();
        unsigned char id[8];
        int rc = -1;
        EXPECT_EQ(VUN_STINIT3(id, nullptr, u"LU", u"TP", u"127.0.0.1", port_.c_str(), 'I', c.trace_level,
                              c.snc_mode < 0 ? nullptr : &snc, &rc),
                  c.result);
        if (rc == CM_OK) {
            open_.emplace_back(id, id + 8);
            releaseAll();
        } else {
            EXPECT_EQ(VunRc(), c.result);
        }
        EXPECT_EQ(CurrentConversations(), convs);
    }
    // A level the caller gives is the conversation's, above the CPI-C trace's.
    cpictest::CpicTraceFile trace(1);
    unsigned char id[8];
    int rc = -1;
    ASSERT_EQ(VUN_STINIT3(id, nullptr, u"LU", u"TP", u"127.0.0.1", port_.c_str(), 'I', 3, nullptr, &rc),
              CM_OK);
    open_.emplace_back(id, id + 8);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->trace_level.load(), 3);
    releaseAll();
}

TEST_F(ConversationInit, AllValuesGivenNeverOpensTheSideInformation) {
    setenv("SIDE_INFO", "/nonexistent/sideinfo", 1);
    CPIC_SNC_DATA off{};
    off.version = 1;
    off.snc_mode = 0;
    unsigned char id[8];
    int rc = -1;
    EXPECT_EQ(
        VUN_STINIT4(id, u"NOENTRY", u"LU", u"TP", u"127.0.0.1", port_.c_str(), 'I', 1, &off, nullptr, &rc),
        CM_OK);
    open_.emplace_back(id, id + 8);
    unsetenv("SIDE_INFO");
}

// Before the first initialise of a process has set the trace up, the
// level of the destination's side-information entry sets it up and is the
// conversation's level, written into the file it opened; a level the caller
// gives, 0 included, stays.
class ConversationInitFresh : public ConversationInit {
protected:
    // The child's report: the slot's level, the trace's, and whether a trace
    // file was opened, as "slot/trace/file", with "/own stream" when the
    // slot writes elsewhere; "init <rc> <trace>/<file>" when init failed.
    // call: 'V' VUN_STINIT2 with the caller's level, 'S' STINIT, which
    // passes none, 'N' VUN_STINIT3 with SNC on and no partner name, whose
    // set-up fails on a library that does not load.
    std::string FirstInit(int entry_level, int caller_level, char call) {
        const std::string path = dir_.file("sideinfo");
        std::ofstream(path) << "DEST=TRC\nGWHOST=127.0.0.1\nGWSERV=" << U8(port_.c_str())
                            << "\nPROTOCOL=I\nLU=SIDELU\nTP=SIDETP\nCPIC_TRACE=" << entry_level << "\n";
        setenv("SIDE_INFO", path.c_str(), 1);
        unsigned char id[8];
        CPIC_SNC_DATA snc{};
        snc.version = 1;
        snc.snc_mode = 1;
        snc.snc_role = 1;
        std::copy_n(u"/nonexistent/libgss.so", 23, snc.lib);
        int rc = call == 'S'   ? STINIT(id, u"TRC", nullptr)
                 : call == 'N' ? VUN_STINIT3(id, u"TRC", nullptr, nullptr, nullptr, nullptr, ' ',
                                             caller_level, &snc, nullptr)
                               : VUN_STINIT2(id, u"TRC", nullptr, nullptr, nullptr, nullptr, ' ',
                                             caller_level, nullptr);
        if (rc != CM_OK)
            return "init " + std::to_string(rc) + " " + std::to_string(cpic_tl.load()) + "/" +
                   (cpic_tf.load() != nullptr ? "file" : "none");
        CONV_PROTO* slot = STISearchConv(id, 0, 0);
        if (slot == nullptr) return "no slot";
        return std::to_string(slot->trace_level.load()) + "/" + std::to_string(cpic_tl.load()) + "/" +
               (cpic_tf.load() != nullptr ? "file" : "none") +
               (slot->trace_file.load() == cpic_tf.load() ? "" : "/own stream");
    }
    cpictest::TempDir dir_;
};

TEST_F(ConversationInitFresh, SideInformationLevelBeforeTheTraceIsSetUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("CPIC_TRACE_DIR", dir_.path().c_str(), 1);
    const char* env_level = getenv("CPIC_TRACE");
    const std::string saved = env_level != nullptr ? env_level : "";
    unsetenv("CPIC_TRACE");
    struct Case {
        int entry, caller;
        const char* want;
        char call = 'V';
    } cases[] = {
        {2, -1, "2/1/file"},
        {1, -1, "1/1/file"},
        {2, 0, "0/0/none"},
        {0, -1, "0/0/none"},
        {2, -1, "2/1/file", 'S'},
        // The entry's level counts also where the partner's name is left to it.
        {2, -1, "init 20 1/file", 'N'},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                const std::string got = FirstInit(c.entry, c.caller, c.call);
                std::fprintf(stderr, "got %s\n", got.c_str());
                // _Exit runs no destructors: the child removes its own folder.
                vuntest::RemoveTree(dir_.path());
                std::_Exit(got == c.want ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.entry << " " << c.caller << " " << c.call;
    }
    if (env_level != nullptr) setenv("CPIC_TRACE", saved.c_str(), 1);
    unsetenv("CPIC_TRACE_DIR");
    unsetenv("SIDE_INFO");
}

// Values not given come from the destination's side-information entry; an
// entry that leaves the gateway incomplete fails, a missing one does not when
// the gateway is known.
TEST_F(ConversationInit, SideInformationCompletesTheDestination) {
    ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I'), CM_OK);  // the trace is set up from here on
    initRequest();
    releaseAll();
    cpictest::TempDir dir;
    const std::string path = dir.file("sideinfo");
    const std::string port = U8(port_.c_str());
    std::ofstream(path) << "DEST=FULL\nGWHOST=127.0.0.1\nGWSERV=" << port
                        << "\nPROTOCOL=I\nLU=SIDELU\nTP=SIDETP\nCPIC_TRACE=3\nBUFFERING=1\n"
                        << "DEST=NOHOST\nGWSERV=" << port << "\nPROTOCOL=I\n"
                        << "DEST=NOSERV\nGWHOST=127.0.0.1\nPROTOCOL=I\n"
                        << "DEST=NOPROT\nGWHOST=127.0.0.1\nGWSERV=" << port << "\n"
                        << "DEST=NOBUF\nGWHOST=127.0.0.1\nGWSERV=" << port
                        << "\nPROTOCOL=I\nLU=SIDELU\nTP=SIDETP\nBUFFERING=0\n"
                        << "DEST=NEGBUF\nGWHOST=127.0.0.1\nGWSERV=" << port
                        << "\nPROTOCOL=I\nLU=SIDELU\nTP=SIDETP\nBUFFERING=-1\n"
                        << "DEST=RAW\nGWHOST=127.0.0.1\nGWSERV=" << port
                        << "\nPROTOCOL=I\nLU=SIDELU\nTP=SIDETP\nTRACE_RAW=1\nTRACE_APPCHDR=1\n"
                        << "DEST=LONGPROT\nGWHOST=127.0.0.1\nGWSERV=" << port << "\nPROTOCOL=IE\n"
                        << "DEST=NOTP\nGWHOST=127.0.0.1\nGWSERV=" << port << "\nPROTOCOL=I\nLU=SIDELUNAME\n";
    setenv("SIDE_INFO", path.c_str(), 1);
    const int convs = CurrentConversations();
    const int level = cpic_tl.load();
    unsigned char id[8];
    int rc = -1;
    ASSERT_EQ(VUN_STINIT2(id, u"FULL", nullptr, nullptr, nullptr, nullptr, ' ', -1, &rc), CM_OK);
    open_.emplace_back(id, id + 8);
    auto m = initRequest();
    ASSERT_GE(m.size(), 453u);
    EXPECT_EQ(Text(m, 56, 16), "SIDELU  SIDETP  ");
    EXPECT_EQ(Text(m, 48, 8), "FULL    ");
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    ASSERT_NE(slot, nullptr);
    if (cpic_buffering_init == 0) {
        EXPECT_EQ(slot->buffer_state, CPIC_BUFFER_EMPTY);
    }
    // The trace was set up and the caller gave no level: the entry's level has no effect.
    EXPECT_EQ(slot->trace_level.load(), level);
    EXPECT_EQ(cpic_tl.load(), level);
    releaseAll();
    // Without a TP its 8 header bytes stay blank behind an LU that fills its own 8.
    ASSERT_EQ(VUN_STINIT2(id, u"NOTP", nullptr, nullptr, nullptr, nullptr, ' ', -1, &rc), CM_OK);
    open_.emplace_back(id, id + 8);
    m = initRequest();
    ASSERT_GE(m.size(), 453u);
    EXPECT_EQ(Text(m, 56, 16), "SIDELUNA        ");
    releaseAll();
    // The entry's dump switches apply where the environment set none.
    if (cpic_trace_raw_init == 0 && cpic_trace_appchdr_init == 0) {
        ASSERT_EQ(VUN_STINIT2(id, u"RAW", nullptr, nullptr, nullptr, nullptr, ' ', -1, &rc), CM_OK);
        open_.emplace_back(id, id + 8);
        CONV_PROTO* raw = STISearchConv(id, 0, 0);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->trace_raw, 1);
        EXPECT_EQ(raw->trace_appchdr, 1);
        releaseAll();
    }
    // BUFFERING from the entry sets the state either way (any value but 0
    // turns it on), with its line; an entry without it leaves the slot's
    // state and writes no line.
    for (auto [dest, state, line] : {std::tuple{u"FULL", CPIC_BUFFER_EMPTY, "BUFFER_EMPTY"},
                                     std::tuple{u"NEGBUF", CPIC_BUFFER_EMPTY, "BUFFER_EMPTY"},
                                     std::tuple{u"NOBUF", CPIC_BUFFER_DISABLED, "BUFFER_DISABLED"},
                                     std::tuple{u"RAW", CPIC_BUFFER_STATE(-1), ""}}) {  // -1: not looked at
        if (cpic_buffering_init != 0) break;
        cpictest::CpicTraceFile trace(2);
        ASSERT_EQ(VUN_STINIT2(id, dest, nullptr, nullptr, nullptr, nullptr, ' ', -1, &rc), CM_OK);
        open_.emplace_back(id, id + 8);
        if (*line == 0) {
            // The slot's taking writes its own line before the header.
            const std::string text = trace.Text();
            EXPECT_EQ(text.find("new buffer state", text.find("my TP_name")), std::string::npos) << text;
        } else {
            EXPECT_EQ(STISearchConv(id, 0, 0)->buffer_state, state) << line;
            EXPECT_NE(trace.Text().find(std::string("VUN_STINIT2: new buffer state = ") + line + "\n"),
                      std::string::npos)
                << trace.Text();
        }
        releaseAll();
    }
    // A BUFFERING the environment set is given: the entry's does not apply,
    // and the state is set and traced all the same.
    {
        const unsigned char saved = cpic_buffering, saved_init = cpic_buffering_init;
        cpic_buffering = 0;
        cpic_buffering_init = 1;
        cpictest::CpicTraceFile trace(2);
        const int result = VUN_STINIT2(id, u"FULL", nullptr, nullptr, nullptr, nullptr, ' ', -1, &rc);
        cpic_buffering = saved;
        cpic_buffering_init = saved_init;
        ASSERT_EQ(result, CM_OK);
        open_.emplace_back(id, id + 8);
        EXPECT_EQ(STISearchConv(id, 0, 0)->buffer_state, CPIC_BUFFER_DISABLED);
        const std::string text = trace.Text();
        EXPECT_NE(text.find("VUN_STINIT2: new buffer state = BUFFER_DISABLED\n", text.find("my TP_name")),
                  std::string::npos)
            << text;
        releaseAll();
    }
    // An SNC mode the record cannot have leaves SNC undecided, so off, when the
    // entry names none.
    CPIC_SNC_DATA odd{};
    odd.version = 1;
    odd.snc_mode = 3;
    ASSERT_EQ(VUN_STINIT3(id, u"FULL", nullptr, nullptr, nullptr, nullptr, ' ', -1, &odd, &rc), CM_OK);
    open_.emplace_back(id, id + 8);
    releaseAll();
    // SNC on with no role from the caller or the entry: the initiator's
    // set-up, whose record has a role already, so SNC_ROLE does not apply.
    CPIC_SNC_DATA on = SncOn(0);
    setenv("SNC_ROLE", "2", 1);
    {
        cpictest::CpicTraceFile trace(1);
        EXPECT_EQ(VUN_STINIT3(id, u"FULL", nullptr, nullptr, nullptr, nullptr, ' ', -1, &on, &rc), 20);
        EXPECT_NE(trace.Text().find("*** ERROR => VUN_STINIT3:STISncSetUpInit failed "), std::string::npos)
            << trace.Text();
    }
    unsetenv("SNC_ROLE");
    EXPECT_EQ(CurrentConversations(), convs);

    struct Case {
        const char* dest;
        const VUN_UTF16* host;
        int rc, vunrc;
    } cases[] = {
        {"NOHOST", nullptr, 20, 479},    {"NOSERV", nullptr, 20, 480},
        {"NOPROT", nullptr, 20, 481},    {"MISSING", nullptr, 20, 472},
        {"MISSING", u"127.0.0.1", 0, 0}, {"LONGPROT", nullptr, 0, 0},  // the protocol's first character only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dest);
        const std::u16string dest = U16(c.dest);
        const bool known = c.host != nullptr;
        const int result = VUN_STINIT2(id, dest.c_str(), nullptr, known ? u"TP" : nullptr, c.host,
                                       known ? port_.c_str() : nullptr, known ? 'I' : ' ', -1, &rc);
        EXPECT_EQ(result, c.rc);
        // A failed read that a known gateway makes up for leaves no record.
        EXPECT_EQ(VunRc(), c.vunrc) << U8(VUN_CMPERR());
        if (result == CM_OK) {
            open_.emplace_back(id, id + 8);
            auto m = initRequest();
            ASSERT_GE(m.size(), 80u);
            EXPECT_EQ(m[72], 'I');
            releaseAll();
        }
        EXPECT_EQ(CurrentConversations(), convs);
    }
    {
        // The protocol is read into room for one character: a longer value is
        // cut there, not stored whole past it.
        cpictest::CpicTraceFile trace(2);
        ASSERT_EQ(VUN_STINIT2(id, u"LONGPROT", nullptr, nullptr, nullptr, nullptr, ' ', -1, &rc), CM_OK);
        open_.emplace_back(id, id + 8);
        EXPECT_NE(trace.Text().find("STIReadSideInfo: truncated value PROTOCOL from IE to I\n"),
                  std::string::npos)
            << trace.Text();
        releaseAll();
    }
    unsetenv("SIDE_INFO");
}

// A service the caller or a route gives is connected to whole, with the side
// information read or not: the gateway's port behind leading zeros reaches
// it only uncut (a cut one names another port).
TEST_F(ConversationInit, GivenServiceIsUsedWhole) {
    cpictest::TempDir dir;
    const std::string path = dir.file("sideinfo");
    std::ofstream(path) << "DEST=SVC\nLU=SIDELU\n";
    setenv("SIDE_INFO", path.c_str(), 1);
    const vuntest::ClosedPort closed;
    auto padded = [&](size_t units) { return std::u16string(units - port_.size(), u'0') + port_; };
    const std::u16string route = u"/H/127.0.0.1/S/" + closed.text() + u"/H/127.0.0.1/S/" + padded(21);
    struct Case {
        const char* name;
        const VUN_UTF16* dest;
        const VUN_UTF16* lu;
        size_t units;
        int result;
    } cases[] = {
        {"19 with side information", u"SVC", nullptr, 19, CM_OK},
        {"20 with side information", u"SVC", nullptr, 20, CM_OK},
        {"21 with side information", u"SVC", nullptr, 21, CM_OK},
        {"21 without side information", nullptr, u"LU", 21, CM_OK},
        {"21 from a route", nullptr, route.c_str(), 21, CM_PRODUCT_SPECIFIC_ERROR},
    };
    const int convs = CurrentConversations();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpictest::CpicTraceFile trace(2);
        const std::u16string serv = padded(c.units);
        // The route's service replaces the caller's.
        const std::u16string given = c.lu == route.c_str() ? closed.text() : serv;
        unsigned char id[8];
        int rc = -1;
        ASSERT_EQ(
            VUN_STINIT4(id, c.dest, c.lu, u"TP", u"127.0.0.1", given.c_str(), 'I', 2, nullptr, nullptr, &rc),
            c.result)
            << U8(VUN_CMPERR());
        EXPECT_NE(trace.Text().find("VUN_STINIT4: GWSERV=" + U8(serv.c_str()) + "\n"), std::string::npos)
            << trace.Text();
        if (rc == CM_OK) {
            open_.emplace_back(id, id + 8);
            CONV_PROTO* slot = STISearchConv(id, 0, 0);
            ASSERT_NE(slot, nullptr);
            EXPECT_EQ(U8(slot->gwserv), U8(serv.c_str()));
            EXPECT_EQ(Text(initRequest(), 56, 8), c.lu == nullptr ? "SIDELU  " : "LU      ");
            releaseAll();
        }
        EXPECT_EQ(CurrentConversations(), convs);
    }
    unsetenv("SIDE_INFO");
}

// Values at their limits and one past, from the caller and from the side
// information, where a trace line shows them: an LU keeps 128 characters (a
// route's service shows it, or for a route that ends in a host the gateway
// host), a TP 64 (the server's name), a GWSERV from the file 19. Nothing
// connects: the first hop is a closed port, or the service an unknown name.
TEST_F(ConversationInit, ValuesAtTheirLimitsAsTheLinesShowThem) {
    const vuntest::ClosedPort closed;
    const std::string closed_port = U8(closed.text().c_str());
    const std::string to_service = "/H/127.0.0.1/S/" + closed_port + "/H/127.0.0.1/S/";
    const std::string to_host = "/H/127.0.0.1/S/" + closed_port + "/H/";
    auto fill = [](const std::string& front, size_t units, char last) {
        return front + std::string(units - front.size() - 1, '0') + last;
    };
    const std::string service = "nosuchservice" + std::string(6, 'x') + "z";
    cpictest::TempDir dir;
    const std::string path = dir.file("sideinfo");
    {
        std::ofstream out(path);
        for (auto [dest, serv] : {std::pair{"SERV19", service.substr(0, 19)}, std::pair{"SERV20", service}})
            out << "DEST=" << dest << "\nGWHOST=127.0.0.1\nGWSERV=" << serv << "\nPROTOCOL=I\n";
        for (size_t units : {128, 129})
            out << "DEST=LU" << units
                << "\nGWHOST=127.0.0.1\nGWSERV=1\nPROTOCOL=I\nLU=" << fill(to_service, units, '7') << "\n";
        for (size_t units : {64, 65})
            out << "DEST=TP" << units << "\nGWHOST=127.0.0.1\nGWSERV=" << closed_port
                << "\nPROTOCOL=R\nTP=" << std::string(units, 'S') << "\n";
    }
    setenv("SIDE_INFO", path.c_str(), 1);
    const std::string serv_line = "VUN_STINIT2: GWSERV=", host_line = "VUN_STINIT2: GWHOST=";
    auto service_of = [&](size_t units) {
        return serv_line + fill(to_service, units, '7').substr(to_service.size(), 128 - to_service.size());
    };
    const struct {
        const char* dest;  // null: the caller gives the LU
        std::string lu;
        std::string line;
    } cases[] = {
        {nullptr, fill(to_service, 128, '7'), service_of(128)},
        {nullptr, fill(to_service, 129, '7'), service_of(129)},
        {nullptr, fill(to_host, 128, 'h'), host_line + fill(to_host, 128, 'h')},
        {nullptr, fill(to_host, 129, 'h'), host_line + fill(to_host, 129, 'h').substr(0, 128)},
        {"SERV19", "", serv_line + service.substr(0, 19)},
        {"SERV20", "", serv_line + service.substr(0, 19)},
        {"LU128", "", service_of(128)},
        {"LU129", "", service_of(129)},
        {"TP64", "", "VUN_STINIT2: SERVERID=" + std::string(64, 'S')},
        {"TP65", "", "VUN_STINIT2: SERVERID=" + std::string(64, 'S')},
    };
    const int convs = CurrentConversations();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest != nullptr ? c.dest : c.lu.c_str());
        cpictest::CpicTraceFile trace(2);
        unsigned char id[8];
        int rc = -1;
        const int result = c.dest != nullptr ? VUN_STINIT2(id, U16(c.dest).c_str(), nullptr, nullptr, nullptr,
                                                           nullptr, ' ', 2, &rc)
                                             : VUN_STINIT2(id, nullptr, U16(c.lu).c_str(), u"vundp42",
                                                           u"127.0.0.1", port_.c_str(), 'I', 2, &rc);
        EXPECT_EQ(result, CM_PRODUCT_SPECIFIC_ERROR);
        EXPECT_NE(trace.Text().find(c.line + "\n"), std::string::npos) << c.line << trace.Text();
        EXPECT_EQ(CurrentConversations(), convs);
    }
    unsetenv("SIDE_INFO");
}

TEST_F(ConversationInit, ReplyRefusedWithTheGatewaysRecord) {
    gw_->command("inject", R"("on": 1, "fault": {"appc_rc": 2, "vun_rc": 236, "err_info": {}}, "count": 1)");
    int before = CurrentConversations();
    EXPECT_EQ(init(nullptr, u"LU", u"TP", 'I'), 2);
    EXPECT_EQ(CurrentConversations(), before);
}

struct FailCase {
    const char* what;
    int expect_rc;
    int expect_vunrc;
};

TEST_F(ConversationInit, FailuresReturnTheSlotAndLeaveNoDescriptor) {
    // Start once so that lazily opened descriptors do not count.
    ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I'), CM_OK);
    STIDEAL(STISearchConv(open_.back().data(), 0, 0));
    open_.clear();
    const vuntest::ClosedPort closed;
    int fds = OpenFds();
    int convs = CurrentConversations();
    std::u16string long_host(2049, u'h');
    unsigned char id[8];
    int rc = 0;
    auto check = [&](const char* what, int result, int want_rc, int want_vunrc) {
        SCOPED_TRACE(what);
        EXPECT_EQ(result, want_rc);
        EXPECT_EQ(VunRc(), want_vunrc) << U8(VUN_CMPERR());
        EXPECT_EQ(CurrentConversations(), convs);
        EXPECT_EQ(OpenFds(), fds);
    };
    check("null id", VUN_STINIT4(nullptr, nullptr, u"LU", u"TP", u"h", u"1", 'I', 0, nullptr, nullptr, &rc),
          19, 769);
    EXPECT_NE(U8(VUN_CMPERR()).find("convid"), std::string::npos);
    check("host 2049",
          VUN_STINIT4(id, nullptr, u"LU", u"TP", long_host.c_str(), u"1", 'I', 0, nullptr, nullptr, &rc), 19,
          769);
    EXPECT_NE(U8(VUN_CMPERR()).find("parameter=gwhost_length / value=2049 (max: 2048) )"), std::string::npos)
        << U8(VUN_CMPERR());
    check("protocol X",
          VUN_STINIT4(id, nullptr, u"LU", u"TP", u"127.0.0.1", port_.c_str(), 'X', 0, nullptr, nullptr, &rc),
          19, 769);
    EXPECT_NE(U8(VUN_CMPERR()).find("parameter=prot / value=0x58 )"), std::string::npos) << U8(VUN_CMPERR());
    // Only a blank means none: a zero unit (the bridge's empty text) is a
    // protocol given, and unknown.
    check("protocol 0",
          VUN_STINIT4(id, nullptr, u"LU", u"TP", u"127.0.0.1", port_.c_str(), 0, 0, nullptr, nullptr, &rc),
          19, 769);
    EXPECT_NE(U8(VUN_CMPERR()).find("parameter=prot / value=0x0 )"), std::string::npos) << U8(VUN_CMPERR());

    struct OptCase {
        const char* name;
        void (*set)(CPIC_INIT_OPT*);
    } opts[] = {
        {"init_opt->cpic_timeout", [](CPIC_INIT_OPT* o) { o->cpic_timeout = 0; }},
        {"init_opt->keepalive_timeout", [](CPIC_INIT_OPT* o) { o->keepalive_timeout = -3; }},
        {"init_opt->export_trace", [](CPIC_INIT_OPT* o) { o->export_trace = 3; }},
        {"init_opt->start_type", [](CPIC_INIT_OPT* o) { o->start_type = 5; }},
    };
    for (const auto& c : opts) {
        CPIC_INIT_OPT opt;
        VUN_INIT_OPTIONS(&opt);
        c.set(&opt);
        check(c.name,
              VUN_STINIT4(id, nullptr, u"LU", u"TP", u"127.0.0.1", port_.c_str(), 'I', 0, nullptr, &opt, &rc),
              19, 769);
        EXPECT_NE(U8(VUN_CMPERR()).find(c.name), std::string::npos);
    }
    // Checked in the table's order: with this option and every later one
    // wrong, this one is named.
    for (size_t i = 0; i < std::size(opts); ++i) {
        CPIC_INIT_OPT opt;
        VUN_INIT_OPTIONS(&opt);
        for (size_t j = i; j < std::size(opts); ++j) opts[j].set(&opt);
        check(opts[i].name,
              VUN_STINIT4(id, nullptr, u"LU", u"TP", u"127.0.0.1", port_.c_str(), 'I', 0, nullptr, &opt, &rc),
              19, 769);
        EXPECT_NE(U8(VUN_CMPERR()).find(std::string("parameter=") + opts[i].name + " /"), std::string::npos)
            << U8(VUN_CMPERR());
    }

    int use_rc = 0;
    VUN_CMUSESIDEINFO(0, &use_rc);
    check("side information off", VUN_STINIT2(id, u"DEST", nullptr, nullptr, nullptr, nullptr, ' ', -1, &rc),
          778, 778);
    VUN_CMUSESIDEINFO(1, &use_rc);
    check("no destination", VUN_STINIT2(id, nullptr, nullptr, nullptr, nullptr, nullptr, ' ', -1, &rc), 775,
          775);

    // A lone surrogate cannot become UTF-8; the detail names the field and
    // the converter's code.
    const VUN_UTF16 bad_lu[] = {u'L', 0xD800, u'U', 0};
    check("lone surrogate",
          VUN_STINIT4(id, nullptr, bad_lu, u"TP", u"127.0.0.1", port_.c_str(), 'I', 0, nullptr, nullptr, &rc),
          20, 777);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_ERROR)), "converting to/from net format failed");
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_DETAIL)), "field = vun_params->vun_cminit.long_LU_name, rc=2048");
    check("lone surrogate in the TP",
          VUN_STINIT4(id, nullptr, u"LU", bad_lu, u"127.0.0.1", port_.c_str(), 'I', 0, nullptr, nullptr, &rc),
          20, 777);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_DETAIL)), "field = vun_params->vun_cminit.long_TP_name, rc=2048");
    // A host of 2048 characters passes the length check and fails only at the connect.
    const std::u16string host_at_limit(2048, u'h');
    const int at_limit =
        VUN_STINIT4(id, nullptr, u"LU", u"TP", host_at_limit.c_str(), u"1", 'I', 0, nullptr, nullptr, &rc);
    EXPECT_EQ(at_limit, 20);
    EXPECT_NE(VunRc(), 769) << U8(VUN_CMPERR());
    EXPECT_EQ(CurrentConversations(), convs);

    check("refused port",
          VUN_STINIT4(id, nullptr, u"LU", u"TP", u"127.0.0.1", closed.c_str(), 'I', 0, nullptr, nullptr, &rc),
          20, 236);

    gw_->command("connect", R"("length": 63, "once": true)");
    check("short answer",
          VUN_STINIT4(id, nullptr, u"LU", u"TP", u"127.0.0.1", port_.c_str(), 'I', 0, nullptr, nullptr, &rc),
          20, 240);
    // Connected, then the gateway ends the connection instead of replying:
    // the read fails and the release closes the connection.
    for (const char* how : {"fin", "rst"}) {
        gw_->command("inject", std::string(R"("on": 1, "count": 1, "fault": {"action": ")") + how + "\"}");
        check(how,
              VUN_STINIT4(id, nullptr, u"LU", u"TP", u"127.0.0.1", port_.c_str(), 'I', 0, nullptr, nullptr,
                          &rc),
              20, -6);
    }

    CPIC_INIT_OPT opt;
    VUN_INIT_OPTIONS(&opt);
    opt.start_type = -1;
    EXPECT_EQ(init(nullptr, u"LU", u"TP", 'I', &opt), CM_OK);
    opt.keepalive_timeout = 0;  // each at its bound
    opt.start_type = 4;
    opt.cpic_timeout = 1;
    opt.export_trace = 2;
    EXPECT_EQ(init(nullptr, u"LU", u"TP", 'I', &opt), CM_OK);
    // Only 1 asks the gateway for streaming.
    opt.streaming = 2;
    gw_->command("forget");
    EXPECT_EQ(init(nullptr, u"LU", u"TP", 'I', &opt), CM_OK);
    const auto m = initRequest();
    ASSERT_EQ(m.size(), 453u);
    EXPECT_EQ(m[80 + 32], 0);
}

TEST_F(ConversationInit, SncConversationFailsWhenItsLibraryDoesNotLoad) {
    // Every SNC value given: no side information is needed. The line names
    // the set-up of the role.
    for (unsigned char role : {1, 2}) {
        CPIC_SNC_DATA snc = SncOn(role);
        int convs = CurrentConversations();
        unsigned char id[8];
        int rc = 0;
        cpictest::CpicTraceFile trace(1);
        EXPECT_EQ(
            VUN_STINIT4(id, nullptr, u"LU", u"TP", u"127.0.0.1", port_.c_str(), 'I', 0, &snc, nullptr, &rc),
            20);
        EXPECT_NE(VunRc(), 0);
        EXPECT_NE(trace.Text().find(std::string("*** ERROR => VUN_STINIT4:STISncSetUp") +
                                    (role == 2 ? "Accp" : "Init") + " failed 20 ["),
                  std::string::npos)
            << trace.Text();
        EXPECT_EQ(CurrentConversations(), convs);
    }
}

TEST_F(ConversationInit, RoutePasswordsNeverReachTheTrace) {
    for (int level = 1; level <= 6; ++level) {
        cpictest::CpicTraceFile trace(level > 3 ? level - 3 : level);
        unsigned char id[8];
        int rc = 0;
        std::u16string lu = (level > 3 ? u"/H/127.0.0.1/S/1/W/secret/H/127.0.0.1/S/"
                                       : u"/H/127.0.0.1/S/1/P/secret/H/127.0.0.1/S/") +
                            port_;
        VUN_STINIT4(id, nullptr, lu.c_str(), u"TP", u"127.0.0.1", port_.c_str(), 'I',
                    level > 3 ? level - 3 : level, nullptr, nullptr, &rc);
        if (rc == CM_OK) open_.emplace_back(id, id + 8);
        EXPECT_EQ(trace.Text().find("secret"), std::string::npos) << level;
        EXPECT_EQ(U8(VUN_CMPERR()).find("secret"), std::string::npos) << level;
        releaseAll();
    }
}

TEST(ConversationRoute, AnalysisSplitsTheRoute) {
    cpictest::CpicTraceFile trace(2);
    VUN_UTF16 lu[129], tp[129], host[129], serv[129];
    ASSERT_TRUE(STIAnalyzeRoute(u"/H/router/S/3299/H/gwhost/S/vundp07", nullptr, lu, 129, tp, 129, host, 129,
                                serv, 129));
    EXPECT_EQ(U8(lu), "gwhost");
    EXPECT_EQ(U8(tp), "vundp07");
    EXPECT_EQ(U8(host), "/H/router/S/3299/H/gwhost");
    EXPECT_EQ(U8(serv), "vungw07");
    ASSERT_TRUE(STIAnalyzeRoute(u"/H/127.0.0.1/S/1/H/127.0.0.1/S/3300", nullptr, lu, 129, tp, 129, host, 129,
                                serv, 129));
    EXPECT_EQ(U8(lu), "127.0.0.1");
    EXPECT_EQ(U8(tp), "3300");
    EXPECT_EQ(U8(serv), "3300");
    ASSERT_TRUE(STIAnalyzeRoute(u"/H/r/H/gw", u"vundp42", lu, 129, tp, 129, host, 129, serv, 129));
    EXPECT_EQ(U8(lu), "gw");
    EXPECT_EQ(U8(serv), "vungw42");
    EXPECT_FALSE(STIAnalyzeRoute(u"/H/r/H/gw", u"short", lu, 129, tp, 129, host, 129, serv, 129));
    EXPECT_FALSE(STIAnalyzeRoute(u"/H/r/X/gw", u"vundp42", lu, 129, tp, 129, host, 129, serv, 129));
    EXPECT_FALSE(STIAnalyzeRoute(u"/S/1", nullptr, lu, 129, tp, 129, host, 129, serv, 129));
    // The hop in front of "/S/" must be a host: another hop, or only the
    // route's first slash in front of it, is no route to a gateway.
    EXPECT_FALSE(STIAnalyzeRoute(u"/H/r/X/gw/S/svc", nullptr, lu, 129, tp, 129, host, 129, serv, 129));
    EXPECT_FALSE(STIAnalyzeRoute(u"/gw/S/svc", nullptr, lu, 129, tp, 129, host, 129, serv, 129));
    // One slash, at the start: nothing in front of it is looked at.
    EXPECT_FALSE(STIAnalyzeRoute(u"/gw", u"vundp42", lu, 129, tp, 129, host, 129, serv, 129));
    // An empty last host: its "H/" stands right before "/S/".
    ASSERT_TRUE(STIAnalyzeRoute(u"/H/r/H//S/svc", nullptr, lu, 129, tp, 129, host, 129, serv, 129));
    EXPECT_EQ(U8(lu), "");
    EXPECT_EQ(U8(host), "/H/r/H/");
    // A TP of 7 characters is the shortest that names a service; only
    // "vundp" becomes "vungw".
    EXPECT_FALSE(STIAnalyzeRoute(u"/H/r/H/gw", u"vundp4", lu, 129, tp, 129, host, 129, serv, 129));
    ASSERT_TRUE(STIAnalyzeRoute(u"/H/gw/S/vundx07", nullptr, lu, 129, tp, 129, host, 129, serv, 129));
    EXPECT_EQ(U8(serv), "vundx07");
    // Each result is cut to its buffer, on both roads.
    VUN_UTF16 lu8[8], tp8[8], host8[8], serv8[8];
    ASSERT_TRUE(
        STIAnalyzeRoute(u"/H/router9/H/gwhost9/S/service9", nullptr, lu8, 8, tp8, 8, host8, 8, serv8, 8));
    EXPECT_EQ(U8(lu8), "gwhost9");
    EXPECT_EQ(U8(tp8), "service");
    EXPECT_EQ(U8(host8), "/H/rout");
    EXPECT_EQ(U8(serv8), "service");
    ASSERT_TRUE(STIAnalyzeRoute(u"/H/router9/H/gwhost99", u"vundp4242", lu8, 8, tp8, 8, host8, 8, serv8, 8));
    EXPECT_EQ(U8(lu8), "gwhost9");
    EXPECT_EQ(U8(tp8), "vundp42");
    EXPECT_EQ(U8(host8), "/H/rout");
    EXPECT_EQ(U8(serv8), "vungw42");
    const std::string text = trace.Text();
    for (const char* line :
         {"STIAnalyzeRoute: route=/H/r/H/gw, tp=vundp42\n", "STIAnalyzeRoute: parameters of route:\n",
          "STIAnalyzeRoute: lu: gw\n", "STIAnalyzeRoute: tp: vundp42\n",
          "STIAnalyzeRoute: gw_hostname: /H/r/H/gw\n", "STIAnalyzeRoute: gw_service: vungw42\n",
          "STIAnalyzeRoute: route=/H/r/H/gw, tp=short\n", "STIAnalyzeRoute: no service found\n",
          "STIAnalyzeRoute: no host in route(1)\n", "STIAnalyzeRoute: route=/S/1, tp=\n",
          "STIAnalyzeRoute: no host in route(2)\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    for (const char* route : {"/H/r/X/gw/S/svc", "/gw/S/svc"}) {
        const std::string line = std::string("STIAnalyzeRoute: route=") + route + ", tp=\n";
        const size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << line << text;
        const std::string refused = "STIAnalyzeRoute: no host in route(2)\n";
        // The route's next line, behind the thread prefix, is the refusal.
        const size_t next = text.find("STIAnalyzeRoute: ", at + line.size());
        ASSERT_NE(next, std::string::npos) << text;
        EXPECT_EQ(text.compare(next, refused.size(), refused), 0) << text;
    }
}

TEST(ConversationProtocol, CharactersAndNumbers) {
    const std::pair<VUN_UTF16, int> map[] = {{'I', 2}, {'E', 3}, {'C', 4}, {'F', 6}, {'R', 7}};
    for (auto [ch, n] : map) {
        int rc = 0;
        EXPECT_EQ(STIConvProtocol(ch, &rc, 1), n);
        EXPECT_EQ(STIConvProtocol(n, &rc, 0), ch);
        EXPECT_EQ(rc, 0);
    }
    int rc = 0;
    EXPECT_EQ(STIConvProtocol('X', &rc, 1), 0);
    EXPECT_EQ(rc, 19);
    EXPECT_EQ(VunRc(), 769);
    // A number no character has, between two that have one.
    rc = 0;
    EXPECT_EQ(STIConvProtocol(5, &rc, 0), 0);
    EXPECT_EQ(rc, 19);
    const std::string error = U8(VUN_CMPERR());
    EXPECT_NE(error.find("function=STIConvProtocol /"), std::string::npos) << error;
    EXPECT_NE(error.find("parameter=prot / value=0x5 )"), std::string::npos) << error;
}

TEST(ConversationOptions, DefaultsAndNoRecord) {
    CPIC_INIT_OPT opt;
    std::memset(static_cast<void*>(&opt), 0x5A, sizeof opt);
    ASSERT_EQ(VUN_INIT_OPTIONS(&opt), 0);
    EXPECT_EQ(opt.cpic_timeout, -2);
    EXPECT_EQ(opt.keepalive_timeout, -2);
    EXPECT_EQ(opt.export_trace, 2);
    EXPECT_EQ(opt.start_type, 0);
    EXPECT_EQ(opt.net_protocol, 0);
    EXPECT_EQ(opt.trace_stream, nullptr);
    EXPECT_EQ(opt.trace_level, 0);
    EXPECT_EQ(opt.streaming, 0);
    EXPECT_EQ(VUN_INIT_OPTIONS(nullptr), CM_PARAMETER_ERROR);
}

class TimeoutCalls : public ConversationInit {};

TEST_F(TimeoutCalls, ProcessAndConversationTimeouts) {
    int before = cpic_timeout.load();
    int rc = 0;
    {
        // The refusal's error text goes to the CPI-C trace.
        cpictest::CpicTraceFile trace(2);
        EXPECT_EQ(VUN_CMTIMEOUT(-2, &rc), 20);
        EXPECT_EQ(VunRc(), 769);
        EXPECT_NE(U8(VUN_CMPERR()).find("function=VUN_CMTIMEOUT /"), std::string::npos) << U8(VUN_CMPERR());
        EXPECT_NE(trace.Text().find("parameter=timeout / value=-2"), std::string::npos) << trace.Text();
        EXPECT_EQ(cpictest::OwnLines(trace.Text(), "VUN_CMTIMEOUT"),
                  (std::vector<std::string>{"*************** VUN_CMTIMEOUT ***************"}));
    }
    EXPECT_EQ(cpic_timeout.load(), before);
    {
        cpictest::CpicTraceFile trace(2);
        EXPECT_EQ(VUN_CMTIMEOUT(-1, &rc), 0);
        EXPECT_NE(trace.Text().find("VUN_CMTIMEOUT: set timeout to VUN_CMBLOCK"), std::string::npos);
    }
    EXPECT_EQ(cpic_timeout.load(), -1);
    EXPECT_EQ(VUN_CMTIMEOUT(before, &rc), 0);

    int connect_before = cpic_connect_timeout.load();
    {
        cpictest::CpicTraceFile trace(2);
        EXPECT_EQ(VUN_CMCONNECTTIMEOUT(0, &rc), 0);
        EXPECT_EQ(cpic_connect_timeout.load(), 0);
        EXPECT_EQ(VUN_CMCONNECTTIMEOUT(-1, &rc), 0);
        EXPECT_EQ(cpic_connect_timeout.load(), -1);
        EXPECT_EQ(VUN_CMCONNECTTIMEOUT(-2, &rc), 20);
        EXPECT_EQ(cpic_connect_timeout.load(), -1);
        EXPECT_EQ(VUN_CMTIMEOUT(250, &rc), 0);
        const std::string text = trace.Text();
        const std::string banner = "*************** VUN_CMCONNECTTIMEOUT ***************";
        EXPECT_EQ(cpictest::OwnLines(text, "VUN_CMCONNECTTIMEOUT"),
                  (std::vector<std::string>{banner, "VUN_CMCONNECTTIMEOUT: set connect timeout to 0 msec",
                                            "VUN_CMCONNECTTIMEOUT: ok", banner,
                                            "VUN_CMCONNECTTIMEOUT: set connect timeout to VUN_CMBLOCK",
                                            "VUN_CMCONNECTTIMEOUT: ok", banner}));
        EXPECT_NE(text.find("function=VUN_CMCONNECTTIMEOUT /"), std::string::npos) << text;
        EXPECT_NE(text.find("parameter=timeout / value=-2"), std::string::npos) << text;
        EXPECT_EQ(cpictest::OwnLines(text, "VUN_CMTIMEOUT"),
                  (std::vector<std::string>{"*************** VUN_CMTIMEOUT ***************",
                                            "VUN_CMTIMEOUT: set timeout to 250 msec", "VUN_CMTIMEOUT: ok"}));
    }
    EXPECT_EQ(VUN_CMTIMEOUT(before, &rc), 0);
    EXPECT_EQ(VUN_CMCONNECTTIMEOUT(connect_before, &rc), 0);

    // Each refusal's error text goes to the CPI-C trace.
    const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
    for (const unsigned char* refused : {static_cast<const unsigned char*>(nullptr), unknown}) {
        cpictest::CpicTraceFile trace(2);
        EXPECT_EQ(VUN_CMTIMEOUT2(refused, 10, &rc), 19);
        EXPECT_EQ(VunRc(), 769);
        EXPECT_NE(U8(VUN_CMPERR()).find(refused == nullptr ? "convid" : "conversation_ID"),
                  std::string::npos);
        EXPECT_NE(trace.Text().find(refused == nullptr ? "parameter=convid / value=<NULL>"
                                                       : "parameter=conversation_ID / value=NOSUCHID )"),
                  std::string::npos)
            << trace.Text();
    }

    unsigned char id[8];
    ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I', nullptr, u"127.0.0.1", nullptr, id), CM_OK);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    ASSERT_NE(slot, nullptr);
    cpictest::CpicTraceFile trace(0);
    DpLock();
    slot->trace_level = 2;
    slot->trace_file = trace.stream();
    DpUnlock();
    EXPECT_EQ(VUN_CMTIMEOUT2(id, 300, &rc), 0);
    EXPECT_EQ(slot->rcv_timeout, 300);
    EXPECT_EQ(slot->own_timeout, 1);
    EXPECT_EQ(VUN_CMTIMEOUT2(id, -2, &rc), 20);
    EXPECT_EQ(slot->rcv_timeout, 300);
    // A refused value's error text goes to the conversation's trace.
    EXPECT_NE(trace.Text().find("parameter=timeout / value=-2"), std::string::npos) << trace.Text();
    EXPECT_EQ(VUN_CMTIMEOUT2(id, -1, &rc), 0);
    EXPECT_EQ(slot->rcv_timeout, -1);
    // Without a prologue it keeps the thread's error information.
    EXPECT_EQ(VunRc(), 769);
    const std::string idtext(reinterpret_cast<const char*>(id), 8);
    EXPECT_EQ(
        cpictest::OwnLines(trace.Text(), "VUN_CMTIMEOUT2"),
        (std::vector<std::string>{
            "*************** VUN_CMTIMEOUT2 ***************", "VUN_CMTIMEOUT2: conversation_ID: " + idtext,
            "VUN_CMTIMEOUT2: set timeout to 300 msec", "VUN_CMTIMEOUT2: ok",
            "*************** VUN_CMTIMEOUT2 ***************", "VUN_CMTIMEOUT2: conversation_ID: " + idtext,
            "*************** VUN_CMTIMEOUT2 ***************", "VUN_CMTIMEOUT2: conversation_ID: " + idtext,
            "VUN_CMTIMEOUT2: set timeout to VUN_CMBLOCK", "VUN_CMTIMEOUT2: ok"}));
    DpLock();
    slot->trace_level = 0;
    slot->trace_file = nullptr;
    DpUnlock();
}

// The reply to initialise is read without a time-out, but a reply whose frame
// has begun and then stalls for the connect time-out ends as a broken
// connection; a peer that keeps sending, however slowly, still completes.
TEST_F(ConversationInit, StalledReplyEndsAfterTheConnectTimeoutADrippingOneCompletes) {
    const int connect_before = cpic_connect_timeout.load();
    int rc = 0;
    ASSERT_EQ(VUN_CMCONNECTTIMEOUT(1500, &rc), 0);
    const int convs = CurrentConversations();
    // 40 of the 80 header bytes, then nothing for far longer than 1.5 s: were
    // the stall not seen, the rest would arrive and initialise succeed.
    gw_->command("inject", R"("on": 1, "count": 1, "fault": {"split": [40], "pause_ms": 8000})");
    EXPECT_EQ(init(nullptr, u"LU", u"TP", 'I'), CM_PRODUCT_SPECIFIC_ERROR);
    const std::string err = U8(VUN_CMPERR());
    EXPECT_NE(err.find("broken"), std::string::npos) << err;  // NIECONN_BROKEN
    EXPECT_NE(err.find("-6"), std::string::npos) << err;
    EXPECT_EQ(CurrentConversations(), convs);
    // Thirty bytes one by one, 100 ms apart, then the rest: twice the limit
    // in all, so only the bytes that keep coming keep the read alive.
    std::string drip = "50";
    for (int i = 0; i < 30; ++i) drip += ", 1";
    gw_->command("inject", R"("on": 1, "count": 1, "fault": {"split": [)" + drip + R"(], "pause_ms": 100})");
    EXPECT_EQ(init(nullptr, u"LU", u"TP", 'I'), CM_OK);
    EXPECT_EQ(VUN_CMCONNECTTIMEOUT(connect_before, &rc), 0);
}

TEST_F(ConversationInit, ReleaseClosesTheConnectionAndFreesTheSlot) {
    int fds = OpenFds();
    int convs = CurrentConversations();
    for (int i = 0; i < 50; ++i) {
        unsigned char id[8];
        ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I', nullptr, u"127.0.0.1", nullptr, id), CM_OK);
        EXPECT_EQ(STIDEAL(STISearchConv(id, 0, 0)), 0);
        open_.clear();
    }
    EXPECT_EQ(CurrentConversations(), convs);
    EXPECT_EQ(OpenFds(), fds);
}

// The two widest entries: the caller's user pointer becomes the slot's, and
// the caller's trace ids, not the process's, travel in the request.
TEST_F(ConversationInit, WidestEntriesKeepTheUserPointerAndTheCallersTraceIds) {
    int marker = 0;
    DISTRIBUTED_TRACING_1 dt{};
    dt.version = 1;
    std::copy_n(u"TESTER", 7, dt.creator_id);
    std::memcpy(dt.root_id, "ROOTID0123456789", 16);
    std::memcpy(dt.connection_id, "CONNID9876543210", 16);
    dt.counter = 0x01020304;
    for (bool with_dt : {false, true}) {
        SCOPED_TRACE(with_dt ? "VUN_STINIT6" : "VUN_STINIT5");
        cpictest::CpicTraceFile trace(2);
        unsigned char id[8];
        int rc = -1;
        const int result = with_dt ? VUN_STINIT6(id, nullptr, u"LU", u"TP", u"127.0.0.1", port_.c_str(), 'I',
                                                 2, nullptr, nullptr, &marker, &dt, &rc)
                                   : VUN_STINIT5(id, nullptr, u"LU", u"TP", u"127.0.0.1", port_.c_str(), 'I',
                                                 2, nullptr, nullptr, &marker, &rc);
        ASSERT_EQ(result, CM_OK);
        EXPECT_EQ(rc, CM_OK);
        open_.emplace_back(id, id + 8);
        CONV_PROTO* slot = STISearchConv(id, 0, 0);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->user_data, &marker);
        const auto m = initRequest();
        ASSERT_EQ(m.size(), 453u);
        const std::string block = Text(m, 80 + 33, 45);
        const std::string name = with_dt ? "VUN_STINIT6" : "VUN_STINIT5";
        EXPECT_NE(trace.Text().find("*************** " + name + " ***************\n"), std::string::npos)
            << trace.Text();
        if (with_dt) {
            EXPECT_EQ(block.substr(1, 8), std::string("TESTER\0\0", 8));
            EXPECT_EQ(block.substr(9, 16), "ROOTID0123456789");
            EXPECT_EQ(block.substr(25, 16), "CONNID9876543210");
            EXPECT_EQ(block.substr(41, 4), "\x01\x02\x03\x04");
            EXPECT_NE(trace.Text().find("VUN_STINIT6:START: {root-id=524F4F54494430313233343536373839}"
                                        "_{conn-id=434F4E4E494439383736353433323130}_16909060\n"),
                      std::string::npos)
                << trace.Text();
        } else {
            EXPECT_EQ(block.find("ROOTID"), std::string::npos);
        }
        releaseAll();
    }
}

// Values only the side information gives: its connect time-out applies
// whatever the process has set, and the SNC settings of an entry protect a
// conversation whose caller left SNC open, in the role the entry names.
TEST_F(ConversationInit, SideInformationGivesTheConnectTimeoutAndSnc) {
    cpictest::TempDir dir;
    const std::string path = dir.file("sideinfo");
    const std::string gw =
        "GWHOST=127.0.0.1\nGWSERV=" + U8(port_.c_str()) + "\nPROTOCOL=I\nLU=SIDELU\nTP=SIDETP\n";
    const std::string snc = "SNC_MODE=1\nSNC_PARTNERNAME=p:CN=partner\nSNC_LIB=/nonexistent/libgss.so\n";
    std::ofstream(path) << "DEST=CTO\n"
                        << gw << "CONNECT_TIMEOUT=4321\n"
                        << "DEST=SNCINIT\n"
                        << gw << snc << "DEST=SNCACCP\n"
                        << gw << snc << "SNC_ROLE=2\n";
    setenv("SIDE_INFO", path.c_str(), 1);
    const int connect_before = cpic_connect_timeout.load();
    int rc = 0;
    ASSERT_EQ(VUN_CMCONNECTTIMEOUT(1500, &rc), 0);
    unsigned char id[8];
    ASSERT_EQ(VUN_STINIT2(id, u"CTO", nullptr, nullptr, nullptr, nullptr, ' ', -1, &rc), CM_OK);
    open_.emplace_back(id, id + 8);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->connect_timeout, 4321);
    EXPECT_NE(slot->snc_active, 1);
    releaseAll();
    EXPECT_EQ(VUN_CMCONNECTTIMEOUT(connect_before, &rc), 0);

    // A mode the record cannot have leaves SNC to the entry; with the default
    // record (undecided) every SNC value counts as given and the entry's
    // settings do not apply.
    const int convs = CurrentConversations();
    for (auto [dest, line] :
         {std::pair{u"SNCINIT", "STISncSetUpInit"}, std::pair{u"SNCACCP", "STISncSetUpAccp"}}) {
        SCOPED_TRACE(line);
        cpictest::CpicTraceFile trace(1);
        CPIC_SNC_DATA open{};
        open.version = 1;
        open.snc_mode = 3;
        EXPECT_EQ(VUN_STINIT3(id, dest, nullptr, nullptr, nullptr, nullptr, ' ', -1, &open, &rc), 20);
        EXPECT_NE(trace.Text().find(std::string("*** ERROR => VUN_STINIT3:") + line + " failed "),
                  std::string::npos)
            << trace.Text();
        EXPECT_EQ(CurrentConversations(), convs);
        ASSERT_EQ(VUN_STINIT2(id, dest, nullptr, nullptr, nullptr, nullptr, ' ', -1, &rc), CM_OK);
        open_.emplace_back(id, id + 8);
        EXPECT_NE(STISearchConv(id, 0, 0)->snc_active, 1);
        releaseAll();
    }
    unsetenv("SIDE_INFO");
}

}  // namespace
