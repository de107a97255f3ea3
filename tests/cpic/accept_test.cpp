// Accepting conversations on registrations against the Python test gateway.
#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpic/conversation_data.h"
#include "cpic/conversation_fixture.h"
#include "cpic/cpic_fixture.h"
#include "cpic/registration_fixture.h"
#include "cpic/select_set_internal.h"
#include "ni/nisel.h"
#include "support/snc_fake.h"
#include "support/temp_dir.h"

namespace {

using convtest::CurrentConversations;
using convtest::OpenFds;
using convtest::VunRc;
using cpictest::U8;

const std::string kBlanks(8, ' ');

int Be32(const unsigned char* p) {
    return int(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
}

std::string Id(const unsigned char* id) { return std::string(reinterpret_cast<const char*>(id), 8); }

class Accept : public regtest::RegistrationTest {
protected:
    // A registration in select mode and the gateway's connection number of it.
    void registerAs(const char16_t* tp, int* handle, std::string* conn) {
        ASSERT_EQ(reg3(tp, handle), CM_OK);
        std::string name(tp, tp + std::char_traits<char16_t>::length(tp));
        auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": ")" + name + "\"");
        ASSERT_TRUE(block.has_value());
        *conn = std::to_string(block->num("conn"));
    }
    // The accept request on that connection, as the gateway read it.
    std::vector<unsigned char> accptp(const std::string& conn) {
        auto rec = gw_->expect(R"("kind": "appc", "dir": "in", "function": 209, "conn": )" + conn);
        return rec ? rec->bytes("hex") : std::vector<unsigned char>{};
    }
    // Arms the registration, has the gateway announce a conversation, and
    // accepts it.
    int acceptOne(int handle, const std::string& conn, const std::string& regtp, unsigned char* id,
                  int timeout = 5) {
        unsigned char blanks[8];
        EXPECT_EQ(VUN_CMACCPTP3(handle, -2, blanks, nullptr, nullptr), CM_OK);
        EXPECT_FALSE(accptp(conn).empty());
        auto answer = gw_->command("regtp", R"("conn": )" + conn + (regtp.empty() ? "" : ", " + regtp));
        EXPECT_TRUE(answer.truth("ok")) << answer.raw();
        int rc = -1;
        int result = VUN_CMACCPTP3(handle, timeout, id, nullptr, &rc);
        EXPECT_EQ(rc, result);
        return result;
    }
    // The gateway's notice that it shuts the conversation down (731) waits
    // unread on the registration's connection.
    void shutdownNoticeWaits(int handle, const std::string& conn) {
        gw_->command("reply",
                     R"("conn": )" + conn + R"(, "function": 11, "fields": {"appc_rc": 17, "vun_rc": 731})");
        auto sent = gw_->expect(R"("kind": "appc", "dir": "out", "function": 11, "conn": )" + conn);
        ASSERT_TRUE(sent.has_value());
        int sock = -1;
        ASSERT_EQ(NiHdlToSock(handle, &sock), 0);
        ASSERT_EQ(cpictest::WaitForBytes(sock, 4 + int(sent->num("len")), 20000), 1);
    }
    // A registration under tp with one accepted conversation (its id into id).
    void registerAndAccept(const char16_t* tp, int* handle, std::string* conn, unsigned char* id) {
        registerAs(tp, handle, conn);
        if (HasFatalFailure()) return;
        ASSERT_EQ(acceptOne(*handle, *conn, "", id), CM_OK);
    }
};

TEST_F(Accept, PollSendsOneAcceptRequest) {
    int handle = -1;
    std::string conn;
    cpictest::CpicTraceFile trace(2);
    registerAs(u"ACC_POLL", &handle, &conn);
    unsigned char id[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    int rc = -1;
    EXPECT_EQ(VUN_CMACCPTP3(handle, 0, id, nullptr, &rc), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(rc, CM_VUN_TIMEOUT_RETRY);
    // The wait is for a whole message of at most 32000 data bytes.
    EXPECT_NE(trace.Text().find("STIAsRcvFromGw: rcv length=34048, req length=32000\n"), std::string::npos)
        << trace.Text();
    EXPECT_EQ(Id(id), kBlanks);
    std::vector<unsigned char> h = accptp(conn);
    ASSERT_EQ(h.size(), 80u);
    EXPECT_EQ(h, shortRequest(regSlot(1, handle), 209));
    EXPECT_EQ(h[1], 0xD1);
    EXPECT_EQ(h[2], 0x07);
    EXPECT_EQ(h[30], 0x01);
    char want[16];
    std::snprintf(want, sizeof want, "N%07d", handle);
    EXPECT_EQ(std::string(h.begin() + 40, h.begin() + 48), want);
    EXPECT_EQ(std::vector<unsigned char>(h.begin() + 48, h.begin() + 52),
              (std::vector<unsigned char>{0, 0, 0, 0x50}));
    EXPECT_EQ(regSlot(1, handle)->reg_state, REG_WAITING);
    // Outstanding already: the next accept only waits.
    EXPECT_EQ(VUN_CMACCPTP3(handle, 0, id, nullptr, &rc), CM_VUN_TIMEOUT_RETRY);
    EXPECT_FALSE(
        gw_->expect(R"("kind": "appc", "dir": "in", "function": 209, "conn": )" + conn, 300).has_value());
    EXPECT_EQ(regSlot(1, handle)->timeout_count, 2);
    // A time-out puts the handle back into the set.
    EXPECT_EQ(regSlot(1, handle)->select_status, CPIC_STAT_ADD);
    settle();
    EXPECT_EQ(regSlot(1, handle)->select_status, CPIC_STAT_SEL);
}

TEST_F(Accept, ConversationSharesTheRegistrationsConnection) {
    cpictest::CpicTraceFile trace(2);
    int handle = -1;
    std::string conn;
    registerAs(u"ACC_CONV", &handle, &conn);
    int before = CurrentConversations();
    unsigned char id[8];
    ASSERT_EQ(acceptOne(handle, conn, R"("conv_id": "GWCONV01", "conn_idx": 4711)", id), CM_OK);
    EXPECT_EQ(Id(id), "GWCONV01");
    EXPECT_EQ(CurrentConversations(), before + 1);
    CONV_PROTO* conv = STISearchConv(id, 0, 0);
    ASSERT_NE(conv, nullptr);
    CONV_PROTO* reg = regSlot(1, handle);
    EXPECT_EQ(conv->gw_hdl, handle);
    EXPECT_EQ(conv->io_hdl, handle);
    EXPECT_EQ(conv->conn_idx, 4711);
    EXPECT_EQ(conv->reg_hook, reg->slot_index);
    EXPECT_EQ(conv->select_served, 1);
    EXPECT_EQ(conv->streaming, 0);
    EXPECT_EQ(reg->reg_state, REG_RUNNING);
    // The registration's gateway texts, as the conversation's own copies.
    VUN_UTF16* host = nullptr;
    VUN_UTF16* serv = nullptr;
    ASSERT_EQ(VUN_CMCONVINFO(id, 1, &host, nullptr, nullptr), CM_OK);
    ASSERT_EQ(VUN_CMCONVINFO(id, 2, &serv, nullptr, nullptr), CM_OK);
    EXPECT_EQ(U8(host), "127.0.0.1");
    EXPECT_EQ(U8(serv), U8(port_.c_str()));
    EXPECT_NE(host, reg->gwhost);
    std::free(host);
    std::free(serv);
    // The first call must be a receive.
    int rc = -1;
    EXPECT_EQ(STALLC(id, &rc), CM_PROGRAM_STATE_CHECK);
    EXPECT_EQ(VunRc(), 471);
    EXPECT_NE(U8(VUN_CMPERR()).find("RECEIVE"), std::string::npos);
    // So must a set call's; the receive type, only tested, passes and leaves
    // the receive first.
    const int one = 1;
    VUN_UTF16 name[64];
    int name_length = 0;
    const struct {
        const char* function;
        std::function<int()> call;
    } refused[] = {
        {"CMSCT", [&] { return STSCT(id, &one, &rc); }},
        {"CMSTPN", [&] { return STSTPN(id, u"T", &one, &rc); }},
        {"CMSPLN", [&] { return STSPLN(id, u"LU", &one, &rc); }},
        {"CMSCSP", [&] { return STSCSP(id, u"P", &one, &rc); }},
        {"CMSCSU", [&] { return STSCSU(id, u"U", &one, &rc); }},
        {"CMSCST", [&] { return STSCST(id, &one, &rc); }},
        {"CMETPN", [&] { return STETPN(id, name, &name_length, &rc); }},
        {"CM_VUN_SYNC", [&] { return STSYNC(id, &rc); }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.function);
        EXPECT_EQ(c.call(), CM_PROGRAM_STATE_CHECK);
        EXPECT_EQ(VunRc(), 471);
        EXPECT_NE(U8(VUN_CMPERR()).find(c.function), std::string::npos) << U8(VUN_CMPERR());
    }
    EXPECT_EQ(STSRT(id, &one, &rc), CM_OK);
    int lrc = -1;
    EXPECT_EQ(STIKEMOLocCheckState(id, CPIC_F_CMRCV, conv, &lrc), 0);
    // A receive is taken: the partner's first turn arrives.
    gw_->command("queue", R"("conn": )" + conn + R"(, "text": "first", "status_received": 1)");
    unsigned char turn[64] = {};
    int requested = sizeof turn, dr = 0, length = 0, status = 0, rts = 0;
    EXPECT_EQ(STRCV(id, turn, &requested, &dr, &length, &status, &rts, &rc), CM_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(turn), size_t(length)), "first");
    // While it runs, the registration accepts nothing else.
    unsigned char other[8];
    EXPECT_EQ(VUN_CMACCPTP3(handle, 0, other, nullptr, &rc), CM_PROGRAM_STATE_CHECK);
    EXPECT_EQ(VunRc(), 773);
    EXPECT_NE(U8(VUN_CMPERR()).find("(RUNNING)"), std::string::npos);

    // Its deallocation hands the connection back to the registration.
    conv->dt_counter = 0x01020304;
    const auto want = shortRequest(conv, 210);
    EXPECT_EQ(STDEAL(id, &rc), CM_OK);
    auto unaccept = gw_->expect(R"("kind": "appc", "dir": "in", "function": 210, "conn": )" + conn);
    ASSERT_TRUE(unaccept.has_value());
    auto h = unaccept->bytes("hex");
    ASSERT_EQ(h.size(), 80u);
    EXPECT_EQ(h, want);
    EXPECT_EQ(h[1], 0xD2);
    // No slot index; the gateway's connection index of the conversation.
    EXPECT_EQ(std::vector<unsigned char>(h.begin() + 76, h.begin() + 80),
              (std::vector<unsigned char>{0xFF, 0xFF, 0x12, 0x67}));
    EXPECT_EQ(reg->reg_state, REG_INIT);
    EXPECT_EQ(CurrentConversations(), before);
    const std::string text = trace.Text();
    const size_t back = text.find("] STIDEAL: conv[" + std::to_string(reg->slot_index) +
                                  "].reg_state (reg_hook) = REG_INIT\n");
    ASSERT_NE(back, std::string::npos) << text;
    EXPECT_NE(text.find("] STIDEAL: call STIInitConvProto and return cm_rc: 0\n", back), std::string::npos)
        << text;
    EXPECT_EQ(text.find("VUN_CMUNREGTP"), std::string::npos) << text;
    int sock = -1;
    EXPECT_EQ(NiHdlToSock(handle, &sock), 0);
    EXPECT_EQ(VUN_CMACCPTP3(handle, 0, id, nullptr, &rc), CM_VUN_TIMEOUT_RETRY);
    EXPECT_FALSE(accptp(conn).empty());
}

TEST_F(Accept, DuplicateIdAndStreaming) {
    cpictest::CpicTraceFile trace(2);
    int first = -1, second = -1;
    std::string c1, c2;
    registerAs(u"ACC_DUP", &first, &c1);
    registerAs(u"ACC_DUP", &second, &c2);
    unsigned char a[8], b[8];
    ASSERT_EQ(acceptOne(first, c1, R"("conv_id": "SAMEID01")", a), CM_OK);
    ASSERT_EQ(acceptOne(second, c2, R"("conv_id": "SAMEID01", "streaming": true)", b), CM_OK);
    EXPECT_EQ(Id(a), "SAMEID01");
    EXPECT_NE(Id(b), "SAMEID01");
    CONV_PROTO* conv = STISearchConv(b, 0, 0);
    ASSERT_NE(conv, nullptr);
    unsigned char gw[8];
    CpicIdLoad(conv->gw_conv_id_bits, gw);
    EXPECT_EQ(Id(gw), "SAMEID01");
    EXPECT_EQ(conv->streaming, 1);
    EXPECT_EQ(conv->local_receive, 1);
    const std::string text = trace.Text();
    const size_t streaming = text.find("VUN_CMACCPTP3: streaming active for SAMEID01, local CPIC receive\n");
    ASSERT_NE(streaming, std::string::npos) << text;
    EXPECT_NE(text.find("VUN_CMACCPTP3: found duplicate conversation id\n", streaming), std::string::npos)
        << text;
    EXPECT_EQ(text.find("streaming active"), streaming + std::string("VUN_CMACCPTP3: ").size())
        << "only the second conversation streams";
    EXPECT_EQ(STDEAL(a, nullptr), CM_OK);
    EXPECT_EQ(STDEAL(b, nullptr), CM_OK);
}

// A negative time-out other than -2 waits without limit: the accept that
// sent its request is still waiting when the conversation comes later.
TEST_F(Accept, NegativeTimeOutWaitsUntilTheConversationComes) {
    int handle = -1;
    std::string conn;
    registerAs(u"ACC_WAIT", &handle, &conn);
    unsigned char id[8];
    std::atomic<int> result{-100};
    std::thread waiter([&] { result = VUN_CMACCPTP3(handle, -1, id, nullptr, nullptr); });
    EXPECT_FALSE(accptp(conn).empty());
    // Time for an accept that only polled to come back (a wait does not).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(result.load(), -100);
    gw_->command("regtp", R"("conn": )" + conn);
    waiter.join();
    ASSERT_EQ(result.load(), CM_OK);
    EXPECT_NE(Id(id), kBlanks);
    EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
}

// Seconds are waited as milliseconds: a time-out past what an int holds in
// milliseconds waits the longest an int holds, not a wrapped value.
TEST_F(Accept, TimeOutsBeyondTheMillisecondRangeWaitTheLongest) {
    struct Case {
        int seconds;
        const char* line;
    } cases[] = {
        {2147483, "STIAsRcvFromGw: timeout value: 2147483000\n"},
        {2147484, "STIAsRcvFromGw: timeout value: 2147483647\n"},
        {4294968, "STIAsRcvFromGw: timeout value: 2147483647\n"},  // would wrap to 704
        {INT_MAX, "STIAsRcvFromGw: timeout value: 2147483647\n"},
        {-7, "STIAsRcvFromGw: timeout value: -1\n"},  // any negative but -2: no limit
    };
    cpictest::CpicTraceFile trace(2);
    int handle = -1;
    std::string conn;
    registerAs(u"ACC_LONG", &handle, &conn);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const size_t from = trace.Text().size();
        unsigned char id[8];
        // The conversation is announced already: the wait ends at once.
        ASSERT_EQ(acceptOne(handle, conn, "", id, c.seconds), CM_OK);
        EXPECT_NE(trace.Text().find(c.line, from), std::string::npos) << trace.Text().substr(from);
        EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
    }
}

// The accepting thread takes the registration's name as its own, whole at
// the longest own name (64 characters, a program name of that length).
TEST_F(Accept, AcceptingThreadTakesTheWholeRegistrationName) {
    const std::u16string name = u"ACC_OWN_" + std::u16string(64 - 9, u'N') + u"Z";
    int handle = -1;
    std::thread([&] {
        CPIC_GLOB* glob = STIGetGlob();
        ASSERT_NE(glob, nullptr);
        std::copy(name.begin(), name.end(), glob->own_name);
        glob->own_name[64] = 0;
        glob->own_name_length = 64;
        ASSERT_EQ(reg3(u"ACC_OWN", &handle), CM_OK) << U8(VUN_CMPERR());
    }).join();
    ASSERT_NE(handle, -1);
    std::thread([&] {
        unsigned char id[8];
        EXPECT_EQ(VUN_CMACCPTP3(handle, 0, id, nullptr, nullptr), CM_VUN_TIMEOUT_RETRY);
        VUN_UTF16 own[80] = {};
        int length = 80;
        ASSERT_EQ(VUN_CMGETOWNNAME(own, &length, nullptr), CM_OK);
        EXPECT_EQ(length, 64);
        EXPECT_EQ(std::u16string(own, size_t(length)), name);
    }).join();
}

// An unresponsive registration is given up only once a probe went
// unanswered while its accept request waits: with none counted, or with no
// request outstanding yet, the accept waits again.
TEST_F(Accept, UnresponsiveWithoutACountedProbeWaitsAgain) {
    const struct {
        const char16_t* tp;
        bool waiting;  // an accept request is outstanding
        unsigned int probes;
    } cases[] = {{u"ACC_UNRESP", true, 0}, {u"ACC_UNRESP_INIT", false, 1}};
    struct Restore {
        int saved = cpic_ping_reply_timeout.load();
        ~Restore() { cpic_ping_reply_timeout = saved; }
    } restore;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waiting ? "waiting" : "no request outstanding");
        int handle = -1;
        std::string conn;
        registerAs(c.tp, &handle, &conn);
        unsigned char id[8];
        if (c.waiting) {
            ASSERT_EQ(VUN_CMACCPTP3(handle, 0, id, nullptr, nullptr), CM_VUN_TIMEOUT_RETRY);
        }
        CONV_PROTO* reg = regSlot(1, handle);
        ASSERT_NE(reg, nullptr);
        cpic_ping_reply_timeout = 300;
        reg->unresponsive = 1;
        reg->no_nicheck = c.probes;
        EXPECT_EQ(VUN_CMACCPTP3(handle, 0, id, nullptr, nullptr), CM_VUN_TIMEOUT_RETRY);
        EXPECT_EQ(regSlot(1, handle), reg);
        reg->unresponsive = 0;
        reg->no_nicheck = 0;
    }
}

TEST_F(Accept, ArmReturnsAtOnceAndALaterAcceptTakesTheConversation) {
    int handle = -1;
    std::string conn;
    registerAs(u"ACC_ARM", &handle, &conn);
    unsigned char id[8];
    int rc = -1;
    int armed = 0, taken = 0;
    EXPECT_EQ(VUN_CMACCPTP3(handle, -2, id, &armed, &rc), CM_OK);
    EXPECT_EQ(Id(id), kBlanks);
    EXPECT_EQ(regSlot(1, handle)->user_data, &armed);
    EXPECT_FALSE(accptp(conn).empty());
    gw_->command("regtp", R"("conn": )" + conn);
    // The set reports the registration; a negative time-out waits as long as needed.
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
        if (VUN_CMLISTEN(200, nullptr) != CM_OK) continue;
        for (int hdl = 0; hdl != -1;) {
            ASSERT_EQ(VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr), CM_OK);
            seen = seen || hdl == handle;
        }
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(VUN_CMACCPTP3(handle, -5, id, &taken, &rc), CM_OK);
    EXPECT_NE(Id(id), kBlanks);
    // The pointer of the accept that takes the conversation goes with it.
    EXPECT_EQ(STISearchConv(id, 0, 0)->user_data, &taken);
    EXPECT_EQ(regSlot(1, handle)->user_data, &taken);
    STDEAL(id, nullptr);
    // One that passes none leaves the arming call's.
    EXPECT_EQ(VUN_CMACCPTP3(handle, -2, id, &armed, &rc), CM_OK);
    EXPECT_FALSE(accptp(conn).empty());
    gw_->command("regtp", R"("conn": )" + conn);
    ASSERT_EQ(VUN_CMACCPTP3(handle, 5, id, nullptr, &rc), CM_OK);
    EXPECT_EQ(STISearchConv(id, 0, 0)->user_data, &armed);
    EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
}

TEST_F(Accept, PingEndsTheWaitOnlyInSelectMode) {
    cpictest::CpicTraceFile trace(2);
    // The status the registration took for the last wait.
    auto waited = [&](const char* caller, int hdl) {
        const std::string text = trace.Text();
        const std::string line =
            std::string(caller) + ": set Select Status on hdl " + std::to_string(hdl) + " to";
        size_t at = text.rfind(line, text.rfind("STIAsRcvFromGw: timeout value"));
        if (at == std::string::npos) return std::string();
        at = text.find_first_not_of(' ', at + line.size());
        return text.substr(at, text.find('\n', at) - at);
    };
    int handle = -1;
    std::string conn;
    registerAs(u"ACC_PING", &handle, &conn);
    unsigned char id[8];
    EXPECT_EQ(VUN_CMACCPTP3(handle, -2, id, nullptr, nullptr), CM_OK);
    gw_->command("vunping", R"("conn": )" + conn);
    int rc = -1;
    EXPECT_EQ(VUN_CMACCPTP3(handle, 5, id, nullptr, &rc), CM_VUN_PING_RECEIVED);
    EXPECT_EQ(regSlot(1, handle)->select_status, CPIC_STAT_ADD);
    EXPECT_EQ(waited("VUN_CMACCPTP3", handle), "CPIC_STAT_RUN3");

    int sock = -1;
    ASSERT_EQ(VUN_CMREGTP(u"ACC_PING0", u"127.0.0.1", port_.c_str(), &sock, &rc), CM_OK);
    auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": "ACC_PING0")");
    ASSERT_TRUE(block.has_value());
    std::string conn0 = std::to_string(block->num("conn"));
    EXPECT_EQ(VUN_CMACCPTP(sock, 0, id, &rc), CM_VUN_TIMEOUT_RETRY);
    NI_HDL ni = -1;
    NiSockToHdl(sock, &ni);
    EXPECT_EQ(regSlot(0, ni)->select_status, CPIC_STAT_CALLER);
    EXPECT_EQ(waited("VUN_CMACCPTP", ni), "CPIC_STAT_WAIT");
    gw_->command("vunping", R"("conn": )" + conn0);
    gw_->command("regtp", R"("conn": )" + conn0);
    // The ping is absorbed and the conversation behind it accepted.
    EXPECT_EQ(VUN_CMACCPTP(sock, 5, id, &rc), CM_OK);
    EXPECT_EQ(regSlot(0, ni)->select_status, CPIC_STAT_RUN);
    EXPECT_EQ(STISearchConv(id, 0, 0)->select_served, 0);
    EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
    EXPECT_EQ(VUN_CMUNREGTP(sock, &rc), CM_OK);
}

TEST_F(Accept, CancelGivesTheRegistrationUp) {
    struct Case {
        int vun_rc;
        std::string text;
    } cases[] = {{731, "gateway shutdown"}, {474, "connection canceled manually"}};
    for (const Case& c : cases) {
        int fds = OpenFds();
        int before = CurrentConversations();
        int handle = -1;
        std::string conn;
        registerAs(u"ACC_CANCEL", &handle, &conn);
        unsigned char id[8];
        EXPECT_EQ(VUN_CMACCPTP3(handle, -2, id, nullptr, nullptr), CM_OK);
        gw_->command("canctp", R"("conn": )" + conn + R"(, "vun_rc": )" + std::to_string(c.vun_rc));
        int rc = -1;
        EXPECT_EQ(VUN_CMACCPTP3(handle, 5, id, nullptr, &rc), CM_DEALLOCATED_NORMAL);
        EXPECT_EQ(VunRc(), c.vun_rc);
        EXPECT_NE(U8(VUN_CMPERR()).find(c.text), std::string::npos) << U8(VUN_CMPERR());
        EXPECT_EQ(regSlot(1, handle), nullptr);
        EXPECT_EQ(unreg3(handle), CM_OK);
        EXPECT_EQ(CurrentConversations(), before);
        settle();
        EXPECT_EQ(OpenFds(), fds);
    }
}

TEST_F(Accept, ShortIncomingMessages) {
    struct Case {
        std::string regtp;
    } cases[] = {
        {R"("snc": true, "length": 855)"},
        {R"("snc": true, "dt": true, "length": 900)"},
    };
    for (const Case& c : cases) {
        int handle = -1;
        std::string conn;
        registerAs(u"ACC_SHORT", &handle, &conn);
        unsigned char id[8];
        EXPECT_EQ(acceptOne(handle, conn, c.regtp, id), CM_DEALLOCATED_ABEND) << c.regtp;
        EXPECT_EQ(regSlot(1, handle), nullptr);
        std::erase(handles_, handle);
    }
}

TEST_F(Accept, WithdrawByState) {
    int handle = -1;
    std::string conn;
    registerAs(u"ACC_WITHDRAW", &handle, &conn);
    int rc = -1;
    // Nothing outstanding: refused, the handle left the set all the same.
    EXPECT_EQ(VUN_CMUNACCPTP3(handle, &rc), CM_PROGRAM_STATE_CHECK);
    EXPECT_EQ(rc, CM_PROGRAM_STATE_CHECK);
    EXPECT_EQ(VunRc(), 773);
    EXPECT_EQ(regSlot(1, handle)->select_status, CPIC_STAT_SUB);
    unsigned char id[8];
    EXPECT_EQ(VUN_CMACCPTP3(handle, 0, id, nullptr, nullptr), CM_VUN_TIMEOUT_RETRY);
    settle();
    EXPECT_EQ(NiSelIsMember(CpicSelSet(), handle), 1);
    EXPECT_EQ(VUN_CMUNACCPTP3(handle, &rc), CM_OK);
    auto req = gw_->expect(R"("kind": "appc", "dir": "in", "function": 210, "conn": )" + conn);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(regSlot(1, handle)->reg_state, REG_INIT);
    // Taken out of the set for reading as well.
    settle();
    EXPECT_EQ(NiSelIsMember(CpicSelSet(), handle), 0);
}

// The lines of accept and withdrawal on each of their roads, in the
// registration's (and the new conversation's) trace: each road's result and
// whether the registration is left.
TEST_F(Accept, LinesOfEachRoad) {
    const auto broken = [](NI_HDL, const unsigned char*, int, int, int*, int) { return int(NIECONN_BROKEN); };
    // Armed, then the gateway's command on the connection, then a wait for what it sent.
    const auto armedThen = [](const std::string& command, const std::string& args) {
        return [command, args](int handle, const std::string& conn, CONV_PROTO*, unsigned char* id) {
            EXPECT_EQ(VUN_CMACCPTP3(handle, -2, id, nullptr, nullptr), CM_OK);
            gw_->command(command, R"("conn": )" + conn + args);
            return VUN_CMACCPTP3(handle, 5, id, nullptr, nullptr);
        };
    };
    struct Case {
        const char* name;
        std::function<int(int handle, const std::string& conn, CONV_PROTO* reg, unsigned char* id)> call;
        int rc;
        std::vector<std::string> lines;  // in this order; "@" is the accepted id, "#" the handle
        bool stays;                      // the registration is left
        const char* absent = nullptr;    // a line the road does not write
    } cases[] = {
        {"poll",
         [](int handle, const std::string&, CONV_PROTO*, unsigned char* id) {
             return VUN_CMACCPTP3(handle, 0, id, nullptr, nullptr);
         },
         CM_VUN_TIMEOUT_RETRY,
         {"VUN_CMACCPTP3: timeout after 0 secs\n",
          "VUN_CMACCPTP3: return after timeout from STIAsRcvFromGw\n"},
         true},
        {"arm",
         [](int handle, const std::string&, CONV_PROTO*, unsigned char* id) {
             return VUN_CMACCPTP3(handle, -2, id, nullptr, nullptr);
         },
         CM_OK,
         {"VUN_CMACCPTP3: return immediately\n"},
         true},
        {"accept request cannot be sent",
         [&](int handle, const std::string&, CONV_PROTO* reg, unsigned char* id) {
             reg->write_fn = broken;
             return VUN_CMACCPTP3(handle, 5, id, nullptr, nullptr);
         },
         CM_PRODUCT_SPECIFIC_ERROR,
         {"VUN_CMACCPTP3: failed to send REG_WAITING request"},
         false},
        {"conversation with a trace block",
         armedThen("regtp", R"(, "dt": true)"),
         CM_OK,
         {"VUN_CMACCPTP3: dt copied\n",
          "VUN_CMACCPTP3:STARTED: {root-id=", "VUN_CMACCPTP3: conversation id = >@< ok\n"},
         true},
        {"gateway shutdown",
         armedThen("canctp", R"(, "vun_rc": 731)"),
         CM_DEALLOCATED_NORMAL,
         {"VUN_CMACCPTP3: gateway shutdown\n"},
         false},
        {"ping",
         armedThen("vunping", ""),
         CM_VUN_PING_RECEIVED,
         {"VUN_CMACCPTP3: return after VUN_PING from STIAsRcvFromGw\n"},
         true},
        {"connection lost",
         armedThen("close", R"(, "how": "rst")"),
         CM_PRODUCT_SPECIFIC_ERROR,
         // The error information again after the receive's own line, then the give-up.
         {"STIAsRcvFromGw: Read failed [", "] LOCATION    CPIC (TCP/IP) on local host",
          "] ERRNO TEXT  Connection reset by peer\n", "STISelDelete: set Select Status del (CPIC_STAT_DEL)"},
         false},
        {"a conversation still runs",
         [](int handle, const std::string&, CONV_PROTO* reg, unsigned char* id) {
             reg->reg_state = REG_RUNNING;
             reg->select_status = CPIC_STAT_CALLER;
             const int result = VUN_CMACCPTP3(handle, 0, id, nullptr, nullptr);
             EXPECT_EQ(reg->select_status, CPIC_STAT_INIT);
             EXPECT_EQ(Id(id), std::string(8, '\0')) << "the caller's id is left alone";
             reg->reg_state = REG_INIT;
             return result;
         },
         CM_PROGRAM_STATE_CHECK,
         {"ERROR       Invalid register state (RUNNING) to perform function"},
         true},
        {"trace block cut short",
         armedThen("regtp", R"(, "dt": true, "length": 124)"),
         CM_DEALLOCATED_ABEND,
         {"VUN_CMACCPTP3: not all data received, expected = 125 bytes, received 124 bytes"},
         false},
        {"SNC block cut short",
         armedThen("regtp", R"(, "snc": true, "length": 855)"),
         CM_DEALLOCATED_ABEND,
         {"VUN_CMACCPTP3: not all data received, expected = 856 bytes, received 855 bytes"},
         false},
        {"SNC and trace blocks cut short",
         armedThen("regtp", R"(, "snc": true, "dt": true, "length": 900)"),
         CM_DEALLOCATED_ABEND,
         {"VUN_CMACCPTP3: not all data received, expected = 901 bytes, received 900 bytes"},
         false},
        {"manual cancel",
         armedThen("canctp", R"(, "vun_rc": 474)"),
         CM_DEALLOCATED_NORMAL,
         {"VUN_CMACCPTP3: program manually canceled\n"},
         false},
        {"unexpected message",
         armedThen("reply", ""),
         CM_PRODUCT_SPECIFIC_ERROR,
         {"VUN_CMACCPTP3: rqtype RECEIVE\n"},
         false},
        // One that carries a CPI-C code ends the accept with it.
        {"unexpected message with a code",
         armedThen("reply", R"(, "fields": {"appc_rc": 17})"),
         CM_DEALLOCATED_ABEND,
         {"VUN_CMACCPTP3: rqtype RECEIVE\n"},
         false},
        {"withdrawn",
         [](int handle, const std::string&, CONV_PROTO*, unsigned char* id) {
             EXPECT_EQ(VUN_CMACCPTP3(handle, 0, id, nullptr, nullptr), CM_VUN_TIMEOUT_RETRY);
             return VUN_CMUNACCPTP3(handle, nullptr);
         },
         CM_OK,
         {"*************** VUN_CMUNACCPTP3 ***************\n", "VUN_CMUNACCPTP3: handle  = >#<\n",
          // No line end: the next line follows on the same line.
          "VUN_CMUNACCPTP3: send REG_INIT request[Thr ", "VUN_CMUNACCPTP3: ok\n"},
         true},
        {"withdrawal cannot be sent",
         [&](int handle, const std::string&, CONV_PROTO* reg, unsigned char* id) {
             EXPECT_EQ(VUN_CMACCPTP3(handle, 0, id, nullptr, nullptr), CM_VUN_TIMEOUT_RETRY);
             reg->write_fn = broken;
             return VUN_CMUNACCPTP3(handle, nullptr);
         },
         CM_PRODUCT_SPECIFIC_ERROR,
         {"VUN_CMUNACCPTP3: handle  = >#<\n", "VUN_CMUNACCPTP3: failed to send REG_INIT request",
          "VUN_CMUNACCPTP3: ==> VUN_CMUNREGTP(#)\n"},
         false},
        {"withdrawal on a broken connection",
         [&](int handle, const std::string&, CONV_PROTO* reg, unsigned char* id) {
             EXPECT_EQ(VUN_CMACCPTP3(handle, 0, id, nullptr, nullptr), CM_VUN_TIMEOUT_RETRY);
             reg->conn_broken = 1;
             return VUN_CMUNACCPTP3(handle, nullptr);
         },
         CM_PRODUCT_SPECIFIC_ERROR,
         {"VUN_CMUNACCPTP3: handle  = >#<\n", "VUN_CMUNACCPTP3: ==> VUN_CMUNREGTP(#)\n"},
         false,
         // Nothing was tried on the broken connection: no failed send to name.
         "failed to send REG_INIT request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpictest::CpicTraceFile trace(2);
        int handle = -1;
        std::string conn;
        registerAs(u"ACC_LINES", &handle, &conn);
        ASSERT_FALSE(HasFatalFailure());
        CONV_PROTO* reg = regSlot(1, handle);
        ASSERT_NE(reg, nullptr);
        unsigned char reg_id[8];
        CpicRegConvId(reg_id, 1, handle);
        const size_t from = trace.Text().size();
        const int index = reg->slot_index;
        unsigned char id[8] = {};
        EXPECT_EQ(c.call(handle, conn, reg, id), c.rc);
        const std::string text = trace.Text().substr(from);
        std::vector<std::string> lines = {"*************** VUN_CMACCPTP3 ***************\n",
                                          "VUN_CMACCPTP3: reg_hook  = " + std::to_string(index) + "\n",
                                          "VUN_CMACCPTP3: handle    = #\n",
                                          "VUN_CMACCPTP3: NI handle = #\n",
                                          "VUN_CMACCPTP3: timeout   = ",
                                          "VUN_CMACCPTP3: convid    = " + Id(reg_id) + "\n"};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        size_t at = 0;
        for (std::string line : lines) {
            for (size_t p; (p = line.find('#')) != std::string::npos;)
                line.replace(p, 1, std::to_string(handle));
            if (const size_t p = line.find('@'); p != std::string::npos) line.replace(p, 1, Id(id));
            at = text.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << text;
            if (at == std::string::npos) break;
        }
        if (c.absent != nullptr) {
            EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
        }
        EXPECT_EQ(regSlot(1, handle) != nullptr, c.stays);
        if (!c.stays) std::erase(handles_, handle);
        if (Id(id) != kBlanks && Id(id) != std::string(8, '\0')) STDEAL(id, nullptr);
    }
}

// A registration with a level but no trace file writes nowhere: its level
// drops to 0 at the accept.
TEST_F(Accept, LevelWithoutATraceFileIsDropped) {
    int handle = -1;
    std::string conn;
    registerAs(u"ACC_NOFILE", &handle, &conn);
    CONV_PROTO* reg = regSlot(1, handle);
    ASSERT_NE(reg, nullptr);
    reg->trace_file = nullptr;
    reg->trace_level = 2;
    unsigned char id[8];
    EXPECT_EQ(VUN_CMACCPTP3(handle, 0, id, nullptr, nullptr), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(reg->trace_level.load(), 0);
}

// Refusals before the registration's slot is found: nothing of a
// registration is touched, nor the caller's id.
TEST_F(Accept, RefusalsBeforeTheRegistrationIsFound) {
    int handle = -1;
    std::string conn;
    registerAs(u"ACC_REFUSED", &handle, &conn);
    struct Case {
        const char* name;
        std::function<int(unsigned char* id)> call;
        int rc;
        int vunrc;  // 0: none recorded
        std::string line;
    } cases[] = {
        {"no place for the id", [](unsigned char*) { return VUN_CMACCPTP3(1, 0, nullptr, nullptr, nullptr); },
         CM_PARAMETER_ERROR, 769, "RC          769\n"},
        {"no socket", [](unsigned char* id) { return VUN_CMACCPTP(0, 0, id, nullptr); }, CM_PARAMETER_ERROR,
         769, "RC          769\n"},
        {"handle too large",
         [](unsigned char* id) { return VUN_CMACCPTP3(CPIC_REG_HDL_MAX + 1, 0, id, nullptr, nullptr); },
         CM_PRODUCT_SPECIFIC_ERROR, 0, "VUN_CMACCPTP3: NiHdlToSock too large (10000000)"},
        {"no registration",
         [](unsigned char* id) { return VUN_CMACCPTP3(CPIC_REG_HDL_MAX, 0, id, nullptr, nullptr); },
         CM_PARAMETER_ERROR, 473, "VUN_CMACCPTP3: ret2 from ST_CPIC_PROLOG\n"},
        {"handle 0 without a registration",
         [](unsigned char* id) { return VUN_CMACCPTP3(0, 0, id, nullptr, nullptr); }, CM_PARAMETER_ERROR, 473,
         "VUN_CMACCPTP3: ret2 from ST_CPIC_PROLOG\n"},
        {"withdrawal without a socket", [](unsigned char*) { return VUN_CMUNACCPTP(0, nullptr); },
         CM_PARAMETER_ERROR, 769, "RC          769\n"},
        {"withdrawal with a handle too large",
         [](unsigned char*) { return VUN_CMUNACCPTP3(CPIC_REG_HDL_MAX + 1, nullptr); },
         CM_PRODUCT_SPECIFIC_ERROR, 0, "VUN_CMUNACCPTP3: NiHdlToSock too large (10000000)"},
        {"withdrawal without a registration",
         [](unsigned char*) { return VUN_CMUNACCPTP3(CPIC_REG_HDL_MAX, nullptr); }, CM_PARAMETER_ERROR, 473,
         "VUN_CMUNACCPTP3: ret2 from ST_CPIC_PROLOG\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpictest::CpicTraceFile trace(2);
        ErrClear();
        unsigned char id[8];
        std::memset(id, 'x', 8);
        EXPECT_EQ(c.call(id), c.rc);
        EXPECT_EQ(Id(id), std::string(8, 'x'));
        if (c.vunrc != 0) {
            EXPECT_EQ(VunRc(), c.vunrc) << U8(VUN_CMPERR());
        }
        const std::string text = trace.Text();
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_EQ(text.find("*************** VUN_CM"), std::string::npos) << text;
        EXPECT_EQ(regSlot(1, handle)->reg_state, REG_INIT);
    }
    ASSERT_EQ(regSlot(1, 0), nullptr);
    EXPECT_NE(U8(VUN_CMPERR()).find("no conversation found with id N9999999"), std::string::npos)
        << U8(VUN_CMPERR());
    EXPECT_EQ(VUN_CMACCPTP3(1, 0, nullptr, nullptr, nullptr), CM_PARAMETER_ERROR);
    EXPECT_NE(U8(VUN_CMPERR()).find("parameter=convid"), std::string::npos) << U8(VUN_CMPERR());
    EXPECT_EQ(VUN_CMUNACCPTP(0, nullptr), CM_PARAMETER_ERROR);
    EXPECT_NE(U8(VUN_CMPERR()).find("parameter=handle / value=0 )"), std::string::npos) << U8(VUN_CMPERR());
    EXPECT_TRUE(gw_->records(R"("kind": "appc", "dir": "in", "conn": )" + conn).empty());
}

// In plain mode the arming call posts the handle like the select mode and
// the withdrawal sends its request without a select-set change.
TEST_F(Accept, PlainModeArmAndWithdraw) {
    cpictest::CpicTraceFile trace(2);
    int sock = -1;
    ASSERT_EQ(VUN_CMREGTP(u"ACC_PLAIN", u"127.0.0.1", port_.c_str(), &sock, nullptr), CM_OK);
    auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": "ACC_PLAIN")");
    ASSERT_TRUE(block.has_value());
    const std::string conn = std::to_string(block->num("conn"));
    NI_HDL ni = -1;
    ASSERT_EQ(NiSockToHdl(sock, &ni), 0);
    CONV_PROTO* reg = regSlot(0, ni);
    ASSERT_NE(reg, nullptr);
    unsigned char id[8] = {};
    int rc = -1;
    EXPECT_EQ(VUN_CMACCPTP(sock, -2, id, &rc), CM_OK);
    EXPECT_EQ(rc, CM_OK);
    EXPECT_EQ(Id(id), kBlanks);
    EXPECT_FALSE(accptp(conn).empty());
    EXPECT_EQ(reg->reg_state, REG_WAITING);
    EXPECT_NE(
        trace.Text().find("STISelSet: set Select Status add (CPIC_STAT_ADD) for hdl " + std::to_string(ni)),
        std::string::npos)
        << trace.Text();
    settle();
    // A wait that timed out is forgotten with the withdrawn request.
    EXPECT_EQ(VUN_CMACCPTP(sock, 0, id, &rc), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(reg->timeout_count, 1);
    EXPECT_EQ(VUN_CMUNACCPTP(sock, &rc), CM_OK);
    EXPECT_TRUE(gw_->expect(R"("kind": "appc", "dir": "in", "function": 210, "conn": )" + conn).has_value());
    EXPECT_EQ(reg->reg_state, REG_INIT);
    EXPECT_EQ(reg->timeout_count, 0);
    EXPECT_EQ(trace.Text().find("STISelClear"), std::string::npos) << trace.Text();
    EXPECT_NE(trace.Text().find("VUN_CMUNACCPTP: handle  = >" + std::to_string(sock) + "<\n"),
              std::string::npos);
    EXPECT_EQ(VUN_CMUNREGTP(sock, &rc), CM_OK);
}

TEST(AcceptNoSet, WithdrawBeforeAnySelectSetGives28) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int rc = -1;
            int result = VUN_CMUNACCPTP3(5, &rc);
            std::_Exit(result == 28 && rc == 28 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A process that never made the select set: the plain arming call sends its
// request and still returns 0 with blanks, its handle posted to no set (the
// failed wakeup request traced); the select-mode withdrawal gives 28 until a
// select-mode accept has made the set, which it does before it looks for its
// registration.
TEST_F(Accept, CallsOfAProcessWithoutASelectSet) {
    vuntest::TempDir dir;
    auto run = cpictest::RunScenario({"accept_no_set", U8(port_.c_str())},
                                     {{"CPIC_TRACE", "2"}, {"CPIC_TRACE_DIR", dir.path().c_str()}});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::map<std::string, std::string> want = {
        {"unaccept3_before", "28"},
        {"unaccept3_before_rc", "28"},
        {"regtp", "0"},
        {"arm", "0"},
        {"arm_rc", "0"},
        {"arm_id", kBlanks},
        {"set_after_arm", "0"},
        {"accept3", "19"},
        {"vunrc", "473"},
        {"set_after_accept3", "1"},
        {"unaccept3_after", "19"},
        {"unaccept", "0"},
        {"unregtp", "0"},
    };
    for (const auto& [key, value] : want) EXPECT_EQ(run[key], value) << key << "\n" << run.out;
    auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": "ACC_NOSET")");
    ASSERT_TRUE(block.has_value());
    const std::string conn = std::to_string(block->num("conn"));
    EXPECT_FALSE(accptp(conn).empty());
    EXPECT_TRUE(gw_->expect(R"("kind": "appc", "dir": "in", "function": 210, "conn": )" + conn).has_value());
    const std::string text = cpictest::Slurp(dir.path() + "/CPICTRC" + run["pid"]);
    size_t at = text.find("STISelSet: set Select Status add (CPIC_STAT_ADD) for hdl ");
    ASSERT_NE(at, std::string::npos) << text;
    for (const char* line :
         {"*** ERROR => STISelSet: NiWakeupExec2(", "VUN_CMACCPTP: return immediately\n"}) {
        at = text.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << text;
    }
}

TEST_F(Accept, SncDecisions) {
    // The texts name the thread's own name: on a thread of its own, a case's
    // registration gives it, whole at the longest a registration block takes
    // (63 bytes and the zero).
    const std::string longest = "ACC_SNC_" + std::string(63 - 9, 'L') + "Z";
    struct Case {
        const char* name;
        std::string tp;
        const char* later;  // registered next on the thread, before the accept
        unsigned char local_mode;
        unsigned char local_role;
        std::string regtp;
        int vunrc;
        const char* text;                // before the conversation id
        const char* env_mode = nullptr;  // SNC_MODE while the conversation arrives
        int rc = CM_DEALLOCATED_ABEND;
        const char* whole = nullptr;  // the whole error text
    } cases[] = {
        {"off locally, partner starts", longest, nullptr, 0, 0, R"("snc": true)", 765,
         "SNC disabled for conversation "},
        {"required locally, partner sends none", "ACC_SNC", "ACC_SNC_LATER", 1, 0, "", 767,
         "SNC required (SNC_MODE=ON defined) for conversation "},
        {"partner asks the role we do not take", "ACC_SNC", nullptr, 1, 2, R"("snc": {"role": 1})", 766,
         nullptr},
        {"mode above 2 in the environment", "ACC_SNC3", nullptr, 2, 0, R"("snc": {"role": 2})", 769, nullptr,
         "3", CM_PARAMETER_ERROR,
         "illegal parameter value ( function=STSncCheckMode / parameter=snc_mode / value=0x3 )"},
    };
    auto run = [&](const Case& c) {
        if (c.env_mode != nullptr) setenv("SNC_MODE", c.env_mode, 1);
        struct Unset {
            bool set;
            ~Unset() {
                if (set) unsetenv("SNC_MODE");
            }
        } unset{c.env_mode != nullptr};
        CPIC_SNC_DATA snc{};
        snc.version = 1;
        snc.snc_mode = c.local_mode;
        snc.snc_role = c.local_role;
        int handle = -1;
        int rc = -1;
        const std::u16string tp(c.tp.begin(), c.tp.end());
        ASSERT_EQ(VUN_CMREGTP3(tp.c_str(), u"127.0.0.1", port_.c_str(), &handle, &snc, &rc), CM_OK)
            << U8(VUN_CMPERR());
        handles_.push_back(handle);
        auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": ")" + c.tp + "\"");
        ASSERT_TRUE(block.has_value());
        std::string conn = std::to_string(block->num("conn"));
        if (c.later != nullptr) {
            // It becomes the thread's own name until the first one accepts.
            const std::u16string later(c.later, c.later + std::strlen(c.later));
            int other = -1;
            ASSERT_EQ(VUN_CMREGTP3(later.c_str(), u"127.0.0.1", port_.c_str(), &other, &snc, &rc), CM_OK);
            handles_.push_back(other);
        }
        unsigned char id[8];
        EXPECT_EQ(acceptOne(handle, conn, c.regtp, id), c.rc) << c.name;
        EXPECT_EQ(VunRc(), c.vunrc) << c.name << ": " << U8(VUN_CMPERR());
        if (c.text != nullptr) {
            EXPECT_EQ(U8(ErrGetFld(ERR_FLD_ERROR)), c.text + Id(id) + ", tp = " + c.tp) << c.name;
        }
        if (c.whole != nullptr) {
            EXPECT_EQ(U8(ErrGetFld(ERR_FLD_ERROR)), c.whole) << c.name;
        }
        // The partner learns why: DEALLOCATE with the record, 766 and 6.
        auto refusal = gw_->expect(R"("kind": "appc", "dir": "in", "function": 11, "conn": )" + conn);
        ASSERT_TRUE(refusal.has_value()) << c.name;
        std::vector<unsigned char> h = refusal->bytes("hex");
        EXPECT_EQ(h[30], 0x11) << c.name;
        EXPECT_EQ(Be32(h.data() + 32), 6) << c.name;
        EXPECT_EQ(Be32(h.data() + 36), 766) << c.name;
        // The registration waits for the next one, in no select set until armed again.
        EXPECT_TRUE(
            gw_->expect(R"("kind": "appc", "dir": "in", "function": 210, "conn": )" + conn).has_value());
        EXPECT_EQ(regSlot(1, handle)->reg_state, REG_INIT);
        EXPECT_EQ(regSlot(1, handle)->select_status, CPIC_STAT_INIT) << c.name;
        EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
    };
    for (const Case& c : cases) std::thread(run, std::cref(c)).join();
}

// The partner's block switches an undecided conversation on and gives it the
// role it asks for; starting needs a partner name of our own. A context whose
// set-up fails ends the conversation with the set-up's code, the partner told
// why (766 and 6) and the registration free for the next one.
TEST_F(Accept, PartnerBlockSwitchesAnUndecidedConversationOn) {
    sncfake::Install();
    struct Remove {
        ~Remove() { sncfake::Remove(); }
    } remove;
    struct Case {
        const char* name;
        int asked_role;
        std::u16string partner;
        int rc;
        const char* fails = nullptr;  // the SNC layer's call that fails
    } cases[] = {
        {"acceptor asked", 2, u"", CM_OK},
        {"initiator asked", 1, u"p:CN=partner", CM_OK},
        {"initiator asked without a partner name", 1, u"", CM_DEALLOCATED_ABEND},
        {"acceptor's set-up fails", 2, u"", CM_PRODUCT_SPECIFIC_ERROR, "SessionAcceptor"},
        {"initiator's set-up fails", 1, u"p:CN=partner", CM_PRODUCT_SPECIFIC_ERROR, "SessionInitiatorU"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fails != nullptr) sncfake::FailAt(c.fails, 1, SNCERR_GSSAPI);
        CPIC_SNC_DATA snc{};
        snc.version = 1;
        snc.snc_mode = 2;
        std::copy(c.partner.begin(), c.partner.end(), snc.partnername);
        int handle = -1;
        ASSERT_EQ(VUN_CMREGTP3(u"ACC_SNCON", u"127.0.0.1", port_.c_str(), &handle, &snc, nullptr), CM_OK);
        handles_.push_back(handle);
        auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": "ACC_SNCON")");
        ASSERT_TRUE(block.has_value());
        const std::string conn = std::to_string(block->num("conn"));
        unsigned char id[8];
        ASSERT_EQ(acceptOne(handle, conn, R"("snc": {"role": )" + std::to_string(c.asked_role) + "}", id),
                  c.rc)
            << U8(VUN_CMPERR());
        if (c.rc != CM_OK) {
            if (c.fails == nullptr) {
                EXPECT_EQ(VunRc(), 766);
            } else {
                EXPECT_NE(U8(VUN_CMPERR()).find("SNC"), std::string::npos) << U8(VUN_CMPERR());
                EXPECT_EQ(sncfake::OpenSessions(), 0);
            }
            // The caller holds the id of the conversation released.
            EXPECT_NE(Id(id), kBlanks);
            EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
            auto refusal = gw_->expect(R"("kind": "appc", "dir": "in", "function": 11, "conn": )" + conn);
            ASSERT_TRUE(refusal.has_value());
            std::vector<unsigned char> h = refusal->bytes("hex");
            EXPECT_EQ(Be32(h.data() + 32), 6);
            EXPECT_EQ(Be32(h.data() + 36), 766);
            EXPECT_TRUE(
                gw_->expect(R"("kind": "appc", "dir": "in", "function": 210, "conn": )" + conn).has_value());
            EXPECT_EQ(regSlot(1, handle)->reg_state, REG_INIT);
            EXPECT_EQ(regSlot(1, handle)->select_status, CPIC_STAT_INIT);
            continue;
        }
        CONV_PROTO* conv = STISearchConv(id, 0, 0);
        ASSERT_NE(conv, nullptr);
        EXPECT_EQ(conv->snc_data->snc_mode, 1);
        EXPECT_EQ(conv->snc_data->snc_role, c.asked_role);
        EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
    }
}

TEST_F(Accept, PeerNeverChoosesOurSncNamesOrLibrary) {
    // A real library that marks its loading, beside this program.
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir(self, n > 0 ? size_t(n) : 0);
    dir = dir.substr(0, dir.rfind('/'));
    const std::string library = dir + "/libcpic_snc_marker.so";
    ASSERT_EQ(access(library.c_str(), R_OK), 0) << library;
    vuntest::TempDir marker_dir("cpic_snc_marker_");
    const std::string marker = marker_dir.file("loaded");
    setenv("CPIC_MARKER_PATH", marker.c_str(), 1);
    cpictest::CpicTraceFile trace(2);
    CPIC_SNC_DATA snc{};
    snc.version = 1;
    snc.snc_mode = 2;
    int handle = -1;
    ASSERT_EQ(VUN_CMREGTP3(u"ACC_SNCLIB", u"127.0.0.1", port_.c_str(), &handle, &snc, nullptr), CM_OK);
    handles_.push_back(handle);
    auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": "ACC_SNCLIB")");
    ASSERT_TRUE(block.has_value());
    std::string conn = std::to_string(block->num("conn"));
    // Acceptor role asked: the session is made with our own settings only.
    unsigned char id[8];
    acceptOne(handle, conn,
              R"("snc": {"role": 2, "lib": ")" + library +
                  R"(", "partner": "p:CN=peer", "myname": "p:CN=evil", "qop": 3, "mode": 1})",
              id);
    // What the peer asked for is shown, each field read from its own place in the block.
    const std::string asked =
        "VUN_CMACCPTP3: partner's SNC names: partner >p:CN=peer<, own >p:CN=evil<, lib >" + library +
        "<, qop 3\n";
    EXPECT_NE(trace.Text().find(asked), std::string::npos) << asked << trace.Text();
    // Nothing of the wire reached the registration's record.
    CONV_PROTO* reg = regSlot(1, handle);
    EXPECT_EQ(reg->snc_data->lib[0], 0);
    EXPECT_EQ(reg->snc_data->myname[0], 0);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the peer's library was loaded";
    unsetenv("CPIC_MARKER_PATH");
}

TEST_F(Accept, NoFreeSlotGivesTheRegistrationUp) {
    cpictest::CpicTraceFile trace(2);
    int handle = -1;
    std::string conn;
    registerAs(u"ACC_FULL", &handle, &conn);
    int fds = OpenFds();
    unsigned char id[8];
    EXPECT_EQ(VUN_CMACCPTP3(handle, -2, id, nullptr, nullptr), CM_OK);
    // Every other slot taken.
    std::vector<CONV_PROTO*> taken;
    for (;;) {
        int index = -1;
        if (STIGetNewConv(u"test", &index) != CM_OK) break;
        taken.push_back(CpicSlot(index));
    }
    gw_->command("regtp", R"("conn": )" + conn + R"(, "conv_id": "NOROOM01")");
    int rc = -1;
    EXPECT_EQ(VUN_CMACCPTP3(handle, 5, id, nullptr, &rc), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_NE(trace.Text().find("VUN_CMACCPTP3: no free slot found\n"), std::string::npos) << trace.Text();
    for (CONV_PROTO* s : taken) STIInitConvProto(s, 1);
    auto refusal = gw_->expect(R"("kind": "appc", "dir": "in", "function": 11, "conn": )" + conn);
    ASSERT_TRUE(refusal.has_value());
    std::vector<unsigned char> h = refusal->bytes("hex");
    EXPECT_EQ(std::string(h.begin() + 40, h.begin() + 48), "NOROOM01");
    EXPECT_EQ(Be32(h.data() + 32), 17);
    EXPECT_EQ(Be32(h.data() + 36), 450);
    // Given up whole: no slot left waiting on a closed handle.
    EXPECT_EQ(regSlot(1, handle), nullptr);
    EXPECT_EQ(unreg3(handle), CM_OK);
    settle();
    EXPECT_EQ(OpenFds(), fds - 1);
}

TEST_F(Accept, DeleteOfAnAcceptedConversationGivesUpItsRegistration) {
    // The accepted conversation shares its registration's handle; when its
    // own handle is gone already, the registration's is still closed once.
    for (const bool own_handle_gone : {false, true}) {
        SCOPED_TRACE(own_handle_gone ? "registration's handle only" : "shared handle");
        const char16_t* tp = own_handle_gone ? u"ACC_DELETE_REG" : u"ACC_DELETE";
        int handle = -1;
        std::string conn;
        unsigned char id[8];
        ASSERT_NO_FATAL_FAILURE(registerAndAccept(tp, &handle, &conn, id));
        CONV_PROTO* accepted = STISearchConv(id, 0, 0);
        ASSERT_NE(accepted, nullptr);
        // As after its first receive.
        accepted->first_call_state = 1;
        if (own_handle_gone) accepted->gw_hdl = -1;
        const int fds = OpenFds();
        const int before = CurrentConversations();
        int rc = -1;
        EXPECT_EQ(VUN_CMDELETE(id, &rc), CM_OK);
        EXPECT_EQ(regSlot(1, handle), nullptr);
        // Both slots counted down, the shared handle closed once.
        EXPECT_EQ(CurrentConversations(), before - 2);
        EXPECT_EQ(OpenFds(), fds - 1);
        EXPECT_EQ(unreg3(handle), CM_OK);
        int again = -1;
        ASSERT_EQ(reg3(tp, &again), CM_OK);
        EXPECT_EQ(unreg3(again), CM_OK);
    }
}

// The gateway resets the shared connection: the withdrawal cannot be sent,
// so the release gives the registration up and closes the handle once.
TEST_F(Accept, ReleaseWhoseWithdrawalCannotBeSentGivesUpTheRegistration) {
    // A registration whose own handle is gone by then is given up all the
    // same, without the line that names its socket.
    for (const bool handle_gone : {false, true}) {
        SCOPED_TRACE(handle_gone ? "handle gone" : "socket known");
        cpictest::CpicTraceFile trace(2);
        int handle = -1;
        std::string conn;
        unsigned char id[8];
        ASSERT_NO_FATAL_FAILURE(registerAndAccept(u"ACC_BROKEN", &handle, &conn, id));
        CONV_PROTO* reg = regSlot(1, handle);
        const int reg_index = reg->slot_index;
        int sock = -1;
        ASSERT_EQ(NiHdlToSock(handle, &sock), 0);
        if (handle_gone) reg->io_hdl = NI_INVALID_HDL;
        const int fds = OpenFds();
        const int before = CurrentConversations();
        gw_->command("close", R"("conn": )" + conn + R"(, "how": "rst")");
        ASSERT_TRUE(gw_->expect(R"("kind": "close", "conn": )" + conn).has_value());
        ASSERT_TRUE(cpictest::WaitForReset(sock));
        int rc = -1;
        EXPECT_EQ(STDEAL(id, &rc), CM_OK);
        EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
        EXPECT_EQ(regSlot(1, handle), nullptr);
        EXPECT_EQ(CurrentConversations(), before - 2);
        // The registration is given up under its socket number, not the NI handle.
        const std::string text = trace.Text();
        size_t at = 0;
        for (const std::string& line :
             {"] STIDEAL: conv[" + std::to_string(reg_index) + "].reg_state (reg_hook) = REG_INIT\n",
              std::string("] *** ERROR => STIDEAL: failed to send REG_INIT request [")}) {
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << text;
        }
        const std::string unreg = "] STIDEAL: ==> VUN_CMUNREGTP(";
        EXPECT_EQ(text.find(unreg) != std::string::npos, !handle_gone) << text;
        if (!handle_gone) {
            EXPECT_NE(text.find(unreg + std::to_string(sock) + ")\n", at), std::string::npos) << text;
        }
        EXPECT_EQ(text.find("call STIInitConvProto"), std::string::npos) << text;
        EXPECT_FALSE(
            gw_->expect(R"("kind": "appc", "dir": "in", "function": 210, "conn": )" + conn, 300).has_value());
        settle();
        EXPECT_EQ(OpenFds(), fds - 1);
        // Gone: a new accept on the handle finds no registration.
        EXPECT_EQ(VUN_CMACCPTP3(handle, 0, id, nullptr, &rc), CM_PARAMETER_ERROR);
        std::erase(handles_, handle);
    }
}

// errno and the error information of the failure that led to it outlive the
// release of an accepted conversation, whether its withdrawal leaves, the
// reset connection refuses it, or the drain reads the gateway's notice.
TEST_F(Accept, ReleaseOfAnAcceptedConversationKeepsErrnoAndErrorInformation) {
    enum Road { kSent, kRefused, kNotice };
    const struct {
        const char* name;
        Road road;
        int result;
    } cases[] = {{"withdrawal sent", kSent, CM_OK},
                 {"withdrawal refused", kRefused, CM_OK},
                 {"notice read", kNotice, CM_DEALLOCATED_NORMAL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int handle = -1;
        std::string conn;
        unsigned char id[8];
        ASSERT_NO_FATAL_FAILURE(registerAndAccept(u"ACC_ERRNO", &handle, &conn, id));
        CONV_PROTO* conv = STISearchConv(id, 0, 0);
        ASSERT_NE(conv, nullptr);
        if (c.road == kRefused) {
            int sock = -1;
            ASSERT_EQ(NiHdlToSock(handle, &sock), 0);
            gw_->command("close", R"("conn": )" + conn + R"(, "how": "rst")");
            ASSERT_TRUE(gw_->expect(R"("kind": "close", "conn": )" + conn).has_value());
            ASSERT_TRUE(cpictest::WaitForReset(sock));
        }
        if (c.road == kNotice) {
            ASSERT_NO_FATAL_FAILURE(shutdownNoticeWaits(handle, conn));
        }
        const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
        EXPECT_EQ(STALLC(unknown, nullptr), CM_PARAMETER_ERROR);  // records 473
        errno = EDOM;
        EXPECT_EQ(STIDEAL(conv), c.result);
        EXPECT_EQ(errno, EDOM);
        EXPECT_EQ(VunRc(), 473) << U8(VUN_CMPERR());
        EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
        if (c.road == kRefused) {
            EXPECT_EQ(regSlot(1, handle), nullptr);
            std::erase(handles_, handle);
        } else {
            EXPECT_EQ(gw_->expect(R"("kind": "appc", "dir": "in", "function": 210, "conn": )" + conn, 300)
                          .has_value(),
                      c.road == kSent);
            EXPECT_EQ(regSlot(1, handle)->reg_state, REG_INIT);
        }
    }
}

// What the gateway still sent ends the conversation: nothing is withdrawn,
// and the registration, back in REG_INIT, keeps its connection.
TEST_F(Accept, ReleaseAfterTheGatewayEndedTheConversationKeepsTheRegistration) {
    cpictest::CpicTraceFile trace(2);
    int handle = -1;
    std::string conn;
    unsigned char id[8];
    ASSERT_NO_FATAL_FAILURE(registerAndAccept(u"ACC_ENDED", &handle, &conn, id));
    ASSERT_NO_FATAL_FAILURE(shutdownNoticeWaits(handle, conn));
    STISearchConv(id, 0, 0)->first_call_state = 1;
    EXPECT_EQ(STDEAL(id, nullptr), CM_DEALLOCATED_NORMAL);
    EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
    CONV_PROTO* reg = regSlot(1, handle);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->reg_state, REG_INIT);
    EXPECT_NE(trace.Text().find("] STIDEAL: call STIInitConvProto and return cm_rc: 18\n"), std::string::npos)
        << trace.Text();
    EXPECT_TRUE(gw_->records(R"("kind": "appc", "dir": "in", "function": 210, "conn": )" + conn).empty());
    int rc = -1;
    EXPECT_EQ(VUN_CMACCPTP3(handle, 0, id, nullptr, &rc), CM_VUN_TIMEOUT_RETRY);
    EXPECT_FALSE(accptp(conn).empty());
}

// The error record sent on an accepted conversation stays the thread's, also
// when the release reads the gateway's notice of its shutdown.
TEST_F(Accept, ErrorRecordSentOutlivesTheNoticeTheReleaseReads) {
    int handle = -1;
    std::string conn;
    unsigned char id[8];
    ASSERT_NO_FATAL_FAILURE(registerAndAccept(u"ACC_ERRREC", &handle, &conn, id));
    ASSERT_NO_FATAL_FAILURE(shutdownNoticeWaits(handle, conn));
    STISearchConv(id, 0, 0)->first_call_state = 1;
    const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
    EXPECT_EQ(STALLC(unknown, nullptr), CM_PARAMETER_ERROR);  // records 473
    EXPECT_EQ(VUN_CMSENDERRINFO(id, 473, CM_DEALLOCATED_ABEND, nullptr), CM_OK);
    EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
    EXPECT_EQ(VunRc(), 473) << U8(VUN_CMPERR());
    ASSERT_NE(regSlot(1, handle), nullptr);
    EXPECT_EQ(regSlot(1, handle)->reg_state, REG_INIT);
}

// A conversation that lost its reading handle cannot withdraw: the release
// gives the registration up and closes the shared handle without reading
// what the gateway still sent, so its notice decides nothing.
TEST_F(Accept, ReleaseThatCannotWithdrawReadsNothingMore) {
    cpictest::CpicTraceFile trace(2);
    int handle = -1;
    std::string conn;
    unsigned char id[8];
    ASSERT_NO_FATAL_FAILURE(registerAndAccept(u"ACC_NOREAD", &handle, &conn, id));
    ASSERT_NO_FATAL_FAILURE(shutdownNoticeWaits(handle, conn));
    CONV_PROTO* conv = STISearchConv(id, 0, 0);
    ASSERT_NE(conv, nullptr);
    conv->first_call_state = 1;
    conv->io_hdl = NI_INVALID_HDL;
    const int fds = OpenFds();
    EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
    EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
    EXPECT_EQ(regSlot(1, handle), nullptr);
    // The select set's thread closes the handle once.
    settle();
    EXPECT_EQ(OpenFds(), fds - 1);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("] *** ERROR => STIDEAL: failed to send REG_INIT request ["), std::string::npos)
        << text;
    EXPECT_EQ(text.find("StIReadPendingData"), std::string::npos) << text;
    EXPECT_TRUE(gw_->records(R"("kind": "appc", "dir": "in", "function": 210, "conn": )" + conn).empty());
    std::erase(handles_, handle);
}

TEST_F(Accept, InheritedTraceLevelIsCapped) {
    VUN_CMACCEPT_REMOTE_TRACE(1);
    cpictest::CpicTraceFile trace(1);
    int handle = -1;
    std::string conn;
    registerAs(u"ACC_TRACE", &handle, &conn);
    unsigned char id[8];
    ASSERT_EQ(acceptOne(handle, conn, R"("trace": 3)", id), CM_OK);
    CONV_PROTO* conv = STISearchConv(id, 0, 0);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->trace_level.load(), 2);
    EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
    EXPECT_EQ(regSlot(1, handle)->trace_level.load(), 1);
    const size_t reset = trace.Text().find("STIDEAL: reset inherited trace level\n");
    ASSERT_NE(reset, std::string::npos) << trace.Text();
    EXPECT_NE(trace.Text().find("] STDEAL: ok\n", reset), std::string::npos) << trace.Text();
    // A partner level no higher than the conversation's own is not taken.
    regSlot(1, handle)->trace_level = 2;
    ASSERT_EQ(acceptOne(handle, conn, R"("trace": 2)", id), CM_OK);
    conv = STISearchConv(id, 0, 0);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(regSlot(1, handle)->trace_inherited, 0);
    EXPECT_EQ(trace.Text().find("partner send trace level 2"), std::string::npos) << trace.Text();
    EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
    // Taken, the level is never below the process's own.
    cpic_tl = 2;
    regSlot(1, handle)->trace_level = 0;
    ASSERT_EQ(acceptOne(handle, conn, R"("trace": 1)", id), CM_OK);
    conv = STISearchConv(id, 0, 0);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->trace_level.load(), 2);
    EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
    EXPECT_EQ(regSlot(1, handle)->trace_level.load(), 0);
    VUN_CMACCEPT_REMOTE_TRACE(0);
}

// With no CPI-C trace open, the inherited level opens "CPICTRC<pid>" at level
// 1 and the conversation writes into it.
TEST_F(Accept, InheritedTraceLevelOpensTheTraceFile) {
    vuntest::TempDir dir;
    struct Restore {
        ~Restore() {
            VUN_CMCLOSETRACEFILE(u"test");
            unsetenv("CPIC_TRACE_DIR");
            VUN_CMACCEPT_REMOTE_TRACE(0);
        }
    } restore;
    setenv("CPIC_TRACE_DIR", dir.path().c_str(), 1);
    VUN_CMACCEPT_REMOTE_TRACE(1);
    int handle = -1;
    std::string conn;
    registerAs(u"ACC_TRCOPEN", &handle, &conn);
    ASSERT_EQ(VUN_CMCLOSETRACEFILE(u"test"), CM_OK);
    ASSERT_EQ(regSlot(1, handle)->trace_file.load(), nullptr);
    unsigned char id[8];
    ASSERT_EQ(acceptOne(handle, conn, R"("trace": 2)", id), CM_OK);
    CONV_PROTO* conv = STISearchConv(id, 0, 0);
    ASSERT_NE(conv, nullptr);
    EXPECT_NE(conv->trace_file.load(), nullptr);
    EXPECT_EQ(conv->trace_file.load(), cpic_tf.load());
    EXPECT_EQ(cpic_tl.load(), 1);
    EXPECT_EQ(conv->trace_level.load(), 2);
    EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
    ASSERT_EQ(VUN_CMCLOSETRACEFILE(u"test"), CM_OK);
    std::ifstream in(dir.path() + "/CPICTRC" + std::to_string(getpid()));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("VUN_CMACCPTP3: partner send trace level 2"), std::string::npos) << text.str();
}

TEST_F(Accept, BlankIdNamesNoConversationWhileOthersStart) {
    std::atomic<bool> stop{false};
    std::thread starter([&] {
        while (!stop.load()) {
            int index = -1;
            if (STIGetNewConv(u"starter", &index) == CM_OK) STIInitConvProto(CpicSlot(index), 1);
        }
    });
    const unsigned char blanks[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    for (int i = 0; i < 200; ++i) {
        int rc = -1;
        ASSERT_EQ(STALLC(blanks, &rc), CM_PARAMETER_ERROR);
        ASSERT_EQ(VunRc(), 473);
    }
    stop = true;
    starter.join();
}

TEST_F(Accept, GatewayMessagesThatAreNoConversation) {
    // A conversation announced with an id of blanks gets one of ours; a
    // single other byte, the last, makes it an id to keep.
    int handle = -1;
    std::string conn;
    registerAs(u"ACC_ODD", &handle, &conn);
    unsigned char id[8];
    for (const std::string& announced : {kBlanks, std::string("       7")}) {
        ASSERT_EQ(acceptOne(handle, conn, R"("conv_id": ")" + announced + "\"", id), CM_OK) << announced;
        EXPECT_EQ(Id(id) == announced, announced != kBlanks) << Id(id);
        EXPECT_NE(Id(id), kBlanks);
        CONV_PROTO* conv = STISearchConv(id, 0, 0);
        ASSERT_NE(conv, nullptr);
        EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
    }
    // A request without a code of its own is no accepted conversation.
    EXPECT_EQ(VUN_CMACCPTP3(handle, -2, id, nullptr, nullptr), CM_OK);
    std::string header(160, '0');
    header.replace(0, 6, "060d03");  // version 6, SET_TP_NAME, protocol 3
    gw_->command("send", R"("conn": )" + conn + R"(, "hex": ")" + header + "\"");
    int rc = -1;
    EXPECT_EQ(VUN_CMACCPTP3(handle, 5, id, nullptr, &rc), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(VunRc(), 225);
    EXPECT_EQ(regSlot(1, handle), nullptr);
}

// A conversation's announcement cut by a time-out is taken whole by the next
// accept, which continues the message instead of laying out a fresh header.
TEST_F(Accept, AnnouncementCutByATimeOutIsContinued) {
    int handle = -1;
    std::string conn;
    registerAs(u"ACC_CUT", &handle, &conn);
    CONV_PROTO* reg = regSlot(1, handle);
    unsigned char id[8];
    EXPECT_EQ(VUN_CMACCPTP3(handle, -2, id, nullptr, nullptr), CM_OK);
    std::string header(160, '0');
    header.replace(0, 6, "06cf03");              // version 6, VUN_REGTP, protocol 3
    header.replace(80, 16, "4355545041525431");  // conversation id "CUTPART1"
    // The NI length and the header's first half, then the rest.
    gw_->command("send", R"("conn": )" + conn + R"(, "unframed": true, "hex": "00000050)" +
                             header.substr(0, 80) + "\"");
    int rc = -1;
    // Until the first half has arrived (the loop ends early, never fails on a slow machine).
    for (int i = 0; i < 60 && reg->partial_len == 0; ++i) {
        ASSERT_EQ(VUN_CMACCPTP3(handle, 1, id, nullptr, &rc), CM_VUN_TIMEOUT_RETRY);
    }
    ASSERT_GT(reg->partial_len, 0);
    gw_->command("send", R"("conn": )" + conn + R"(, "unframed": true, "hex": ")" + header.substr(80) + "\"");
    ASSERT_EQ(VUN_CMACCPTP3(handle, 30, id, nullptr, &rc), CM_OK) << U8(VUN_CMPERR());
    EXPECT_EQ(Id(id), "CUTPART1");
    EXPECT_EQ(reg->partial_len, 0);
    // The time-outs before the conversation came are forgotten.
    EXPECT_EQ(reg->timeout_count, 0);
    EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
}

TEST_F(Accept, OneCallAtATimeOnARegistration) {
    int handle = -1;
    std::string conn;
    registerAs(u"ACC_BUSY", &handle, &conn);
    unsigned char first[8];
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = VUN_CMACCPTP3(handle, 10, first, nullptr, nullptr); });
    ASSERT_TRUE(gw_->expect(R"("kind": "appc", "dir": "in", "function": 209, "conn": )" + conn).has_value());
    unsigned char second[8];
    int rc = -1;
    EXPECT_EQ(VUN_CMACCPTP3(handle, 0, second, nullptr, &rc), CM_PROGRAM_STATE_CHECK);
    EXPECT_EQ(VunRc(), 773);
    EXPECT_NE(U8(VUN_CMPERR()).find("(BUSY)"), std::string::npos);
    EXPECT_EQ(VUN_CMUNACCPTP3(handle, &rc), CM_PROGRAM_STATE_CHECK);
    EXPECT_EQ(VUN_CMUNREGTP3(handle, &rc), CM_PROGRAM_STATE_CHECK);
    gw_->command("regtp", R"("conn": )" + conn);
    waiter.join();
    EXPECT_EQ(result.load(), CM_OK);
    EXPECT_EQ(STDEAL(first, nullptr), CM_OK);
}

}  // namespace
