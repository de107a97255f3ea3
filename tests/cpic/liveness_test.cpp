// Liveness probes of gateway connections against the Python test gateway,
// with a test clock where periods matter.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "cpic/conversation_fixture.h"
#include "cpic/cpic_fixture.h"
#include "cpic/gw/gateway_io.h"
#include "cpic/gw/message_exchange.h"
#include "cpic/registration_fixture.h"

namespace {

using convtest::VunRc;

std::atomic<time_t> test_now{5000};
std::atomic<int> waited[3];  // the socket waiter's last arguments
time_t TestNow() { return test_now.load(); }

class Liveness : public regtest::RegistrationTest {
protected:
    void SetUp() override {
        CpicSetClockForTest(TestNow);
        test_now += 10000;
        regtest::RegistrationTest::SetUp();
    }
    void TearDown() override {
        VUN_CMSETPING2(0, 0, 0, 180, 50, nullptr);
        cpic_no_nicheck = 5;
        gw_->command("set", R"("pong": true)");
        regtest::RegistrationTest::TearDown();
        CpicSetClockForTest(nullptr);
    }
    // A client conversation, allocated, and its gateway connection.
    void openClient(unsigned char* id, std::string* conn) {
        initClient(id, conn);
        if (HasFatalFailure()) return;
        ASSERT_EQ(STALLC(id, nullptr), CM_OK);
    }
    size_t probes(const std::string& conn, const std::string& kind = "") {
        std::string match = R"("kind": "probe", "dir": "in", "conn": )" + conn;
        if (!kind.empty()) match += R"(, "probe": ")" + kind + "\"";
        return gw_->records(match).size();
    }
    // Waits until the gateway has read n probes on the connection.
    bool probesReach(const std::string& conn, size_t n) {
        for (int i = 0; i < 200; ++i) {
            if (probes(conn) >= n) return true;
            usleep(10000);
        }
        return false;
    }
    // A registration armed by an accept that returns at once: its handle and
    // the gateway's connection number.
    void armed(const char16_t* tp, int* handle, std::string* conn, CONV_PROTO** reg) {
        ASSERT_EQ(reg3(tp, handle), CM_OK);
        const std::string name(tp, tp + std::char_traits<char16_t>::length(tp));
        auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": ")" + name + "\"");
        ASSERT_TRUE(block.has_value());
        *conn = std::to_string(block->num("conn"));
        unsigned char id[8];
        ASSERT_EQ(VUN_CMACCPTP3(*handle, -2, id, nullptr, nullptr), CM_OK);
        ASSERT_TRUE(gw_->expect(R"("kind": "appc", "dir": "in", "function": 209, "conn": )" + *conn));
        *reg = regSlot(1, *handle);
        ASSERT_NE(*reg, nullptr);
    }
    // The accept that gets the gateway's conversation after more than a
    // period of waiting.
    int acceptAfterAPeriod(int handle, const std::string& conn, unsigned char* id) {
        std::thread gateway([&] {
            usleep(100000);
            test_now += 61;
            gw_->command("regtp", R"("conn": )" + conn);
        });
        const int result = VUN_CMACCPTP3(handle, 5, id, nullptr, nullptr);
        gateway.join();
        return result;
    }
    // Small buffers on both sides and a gateway that reads nothing: probes
    // soon run into their short write time-out.
    void choke(CONV_PROTO* slot, const std::string& conn) {
        int sock = -1;
        ASSERT_EQ(NiHdlToSock(slot->io_hdl, &sock), 0);
        int small = 4096;
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        gw_->command("hold", R"("conn": )" + conn + R"(, "rcvbuf": 4096)");
        slot->ping_timeout = 20;
    }
    // The slot's lines into a trace file of the test at the level.
    static void traceInto(CONV_PROTO* slot, const cpictest::CpicTraceFile& trace, int level) {
        DpLock();
        slot->trace_level = level;
        slot->trace_file = trace.stream();
        DpUnlock();
    }
};

TEST_F(Liveness, PolicySettings) {
    cpictest::CpicTraceFile trace(2);
    int rc = -1;
    EXPECT_EQ(VUN_CMSETPING(1, 0, 10, 0, &rc), CM_OK);
    EXPECT_EQ(cpic_ping_period.load(), 10);
    for (int period : {9, 86401}) {
        EXPECT_EQ(VUN_CMSETPING(1, 0, period, 0, &rc), CM_PARAMETER_ERROR) << period;
        EXPECT_EQ(rc, CM_PARAMETER_ERROR);
        EXPECT_EQ(cpic_ping_period.load(), 10) << period;
    }
    EXPECT_EQ(VUN_CMSETPING(1, 0, 86400, 0, &rc), CM_OK);
    // A negative write time-out is refused after the period was taken.
    EXPECT_EQ(VUN_CMSETPING(1, 0, 60, -1, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(cpic_ping_period.load(), 60);
    EXPECT_EQ(cpic_ping_timeout.load(), 0);

    cpic_ping_set = 0;
    EXPECT_EQ(VUN_CMSETPING(0, 1, 60, 50, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(cpic_ping.load(), 0);
    EXPECT_EQ(cpic_ping_reply.load(), 0);
    EXPECT_EQ(cpic_ping_period.load(), 60);
    EXPECT_EQ(cpic_ping_timeout.load(), 50);
    EXPECT_EQ(cpic_ping_set.load(), 1);
    // Only the low byte of the switch counts: 256 is off, 257 on.
    EXPECT_EQ(VUN_CMSETPING(256, 1, 60, 50, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(cpic_ping.load(), 0);
    EXPECT_EQ(VUN_CMSETPING(257, 0, 60, 50, &rc), CM_OK);
    EXPECT_EQ(cpic_ping.load(), 1);

    struct Case {
        int on, reply, reply_timeout, result, after;
    } cases[] = {
        {1, 1, 5, 19, 0},    {1, 1, 0, 0, 0},   {1, 1, 9, 19, 0},  {1, 1, 10, 0, 10}, {1, 1, 3600, 0, 3600},
        {1, 1, 3601, 19, 0}, {1, 0, 30, 19, 0}, {0, 0, 30, 19, 0}, {0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        rc = -1;
        EXPECT_EQ(VUN_CMSETPING2(c.on, c.reply, c.reply_timeout, 60, 50, &rc), c.result)
            << c.on << c.reply << " " << c.reply_timeout;
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(cpic_ping_reply_timeout.load(), c.after) << c.on << c.reply << " " << c.reply_timeout;
    }
    // A period refused by the first half leaves the reply time-out alone.
    ASSERT_EQ(VUN_CMSETPING2(1, 1, 10, 60, 50, &rc), CM_OK);
    EXPECT_EQ(VUN_CMSETPING2(1, 1, 20, 9, 50, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(rc, CM_PARAMETER_ERROR);
    EXPECT_EQ(cpic_ping_reply_timeout.load(), 10);
    const std::string text = trace.Text();
    size_t at = 0;
    for (const char* line : {
             "VUN_CMSETPING: ping_period=10\n",
             "VUN_CMSETPING: active=1, withreply=0, period=10, timeout2 (write)=0\n",
             "*** ERROR => VUN_CMSETPING: ping_period (=9) out of range (10 < ping_period <= 86400) [",
             "*** ERROR => VUN_CMSETPING: ping_period (=86401) out of range (10 < ping_period <= 86400) [",
             "VUN_CMSETPING: ping_period=60\n",
             "*** ERROR => VUN_CMSETPING: ping_timeout < 0 [",
             "*** ERROR => VUN_CMSETPING: ping_reply != 0 only if cpic_ping is 1! [",
             "*** ERROR => VUN_CMSETPING2: ping_reply_timeout (=5) out of range (10 < ping_reply_timeout <= "
             "3600) [",
             "*** ERROR => VUN_CMSETPING2: ping_reply_timeout (=9) out of range (10 < ping_reply_timeout <= "
             "3600) [",
             "VUN_CMSETPING: active=1, withreply=1, period=60, timeout2 (write)=50\n",
             "VUN_CMSETPING2: ping_reply_timeout=10\n",
             "*** ERROR => VUN_CMSETPING2: ping_reply_timeout (=3601) out of range",
             "*** ERROR => VUN_CMSETPING2: CPIC_PING_REPLY_TIMEOUT= set to 0, due to inconsistent "
             "configuration "
             "(1,0) [",
             "*** ERROR => VUN_CMSETPING2: CPIC_PING_REPLY_TIMEOUT= set to 0, due to inconsistent "
             "configuration "
             "(0,0) [",
             "VUN_CMSETPING2: ping_reply_timeout=0\n",
         }) {
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << text;
    }
}

// The reply setting is the probe's reply flag: only 1 asks for an answer
// ("NI_PING"); every probe under a setting above 0 counts as unanswered.
TEST_F(Liveness, ReplySettingIsTheProbesFlag) {
    gw_->command("set", R"("pong": false)");
    ASSERT_EQ(VUN_CMSETPING(1, 0, 10, 50, nullptr), CM_OK);
    int handle = -1;
    std::string conn;
    CONV_PROTO* reg = nullptr;
    ASSERT_NO_FATAL_FAILURE(armed(u"LIVE_FLAG", &handle, &conn, &reg));
    struct Case {
        int reply;
        const char* kind;
        unsigned counted;
    } cases[] = {{1, "NI_PING", 1}, {2, "NI_PONG", 1}, {-1, "NI_PONG", 0}};
    size_t sent = probes(conn);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        ASSERT_EQ(VUN_CMSETPING(1, c.reply, 10, 50, nullptr), CM_OK);
        STIInitPingParameters(reg);
        ASSERT_EQ(reg->ping_reply, c.reply);
        reg->no_nicheck = 0;
        const size_t of_kind = probes(conn, c.kind);
        EXPECT_EQ(STISendConvNiping(reg, test_now, 1), 0);
        ASSERT_TRUE(probesReach(conn, ++sent));
        EXPECT_EQ(probes(conn, c.kind), of_kind + 1);
        EXPECT_EQ(reg->no_nicheck, c.counted);
    }
    reg->no_nicheck = 0;
}

TEST_F(Liveness, ReplyProbesWithoutPingPongAreNeverCounted) {
    gw_->command("connect", R"("accept_info2": 6, "once": true)");
    ASSERT_EQ(VUN_CMSETPING2(1, 1, 60, 10, 50, nullptr), CM_OK);
    int handle = -1;
    ASSERT_EQ(reg3(u"LIVE_NOPONG", &handle), CM_OK);
    auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": "LIVE_NOPONG")");
    ASSERT_TRUE(block.has_value());
    std::string conn = std::to_string(block->num("conn"));
    unsigned char id[8];
    ASSERT_EQ(VUN_CMACCPTP3(handle, -2, id, nullptr, nullptr), CM_OK);
    CONV_PROTO* reg = regSlot(1, handle);
    for (int i = 1; i <= 3; ++i) {
        test_now += 11;
        EXPECT_EQ(STISendNiping(test_now), 0);
        ASSERT_TRUE(probesReach(conn, size_t(i)));
        EXPECT_EQ(reg->no_nicheck, 0u);
    }
    EXPECT_EQ(probes(conn, "NI_PONG"), 3u);
    EXPECT_EQ(probes(conn, "NI_PING"), 0u);
}

// The listener's round probes only registrations that wait in the select set;
// a probe cut by its write time-out is no failure of the round.
TEST_F(Liveness, ListenerProbesWaitingRegistrationsOfTheSelectSet) {
    ASSERT_EQ(VUN_CMSETPING(1, 0, 10, 50, nullptr), CM_OK);
    int handle = -1;
    std::string conn;
    CONV_PROTO* reg = nullptr;
    armed(u"LIVE_WHICH", &handle, &conn, &reg);
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char* name;
        decltype(reg->reg_state) state;
        int select_served;
        size_t probes;
        // The process's switch, the registration's copy, and the gateway's
        // connect answer.
        unsigned char process_ping = 1, slot_ping = 1, accept_info = GW_ACCEPT_NIPING;
    } cases[] = {
        // Rows that probe nothing first: a stray probe arrives before the next one.
        {"not waiting", REG_INIT, 1, 0},
        {"served without the select set", REG_WAITING, 0, 0},
        {"probes switched off since the registration took its copy", REG_WAITING, 1, 0, 0},
        {"the registration's own copy off", REG_WAITING, 1, 0, 1, 0},
        {"a gateway that takes no probes", REG_WAITING, 1, 0, 1, 1, 0},
        {"waiting in the select set", REG_WAITING, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto state = reg->reg_state;
        const auto served = reg->select_served;
        const auto ping = reg->ping;
        const auto accept_info = reg->accept_info;
        reg->reg_state = c.state;
        reg->select_served = static_cast<unsigned char>(c.select_served);
        cpic_ping = c.process_ping;
        reg->ping = c.slot_ping;
        reg->accept_info = static_cast<unsigned char>(c.accept_info != 0 ? accept_info | c.accept_info
                                                                         : accept_info & ~GW_ACCEPT_NIPING);
        test_now += 11;
        EXPECT_EQ(STISendNiping(test_now), 0);
        cpic_ping = 1;
        reg->reg_state = state;
        reg->select_served = served;
        reg->ping = ping;
        reg->accept_info = accept_info;
        if (c.probes > 0) {
            ASSERT_TRUE(probesReach(conn, c.probes));
        }
        EXPECT_EQ(probes(conn), c.probes);
    }
    choke(reg, conn);
    ASSERT_FALSE(HasFatalFailure());
    int rounds = 0;
    for (; rounds < 100000 && reg->ping_pending == 0; ++rounds) {
        test_now += 11;
        ASSERT_EQ(STISendNiping(test_now), 0) << rounds;
    }
    EXPECT_EQ(reg->ping_pending, 1);
    EXPECT_EQ(reg->unresponsive, 0);
    gw_->command("hold", R"("conn": )" + conn + R"(, "on": false)");
    reg->ping_timeout = 5000;
    // Completed, the cut probe reaches the gateway whole.
    EXPECT_EQ(STISendConvNiping(reg, test_now, 1), 0);
    EXPECT_EQ(reg->ping_pending, 0);
    ASSERT_TRUE(probesReach(conn, size_t(rounds) + 1));
    EXPECT_EQ(gw_->records(R"("kind": "partial", "conn": )" + conn).size(), 0u);
}

// Of two registrations whose probes fail in one round, the later one in the
// table gives the round's result.
TEST_F(Liveness, LastFailureOfTheRoundIsItsResult) {
    ASSERT_EQ(VUN_CMSETPING2(1, 1, 300, 60, 50, nullptr), CM_OK);
    cpic_no_nicheck = 5;
    int handles[2] = {-1, -1};
    std::string conn;
    CONV_PROTO* regs[2] = {};
    ASSERT_NO_FATAL_FAILURE(armed(u"LIVE_ROUND_A", &handles[0], &conn, &regs[0]));
    ASSERT_NO_FATAL_FAILURE(armed(u"LIVE_ROUND_B", &handles[1], &conn, &regs[1]));
    if (regs[0]->slot_index > regs[1]->slot_index) std::swap(regs[0], regs[1]);
    // A probe on a handle NI does not know fails with NI's own code.
    const int unknown = NI_MAX_HDLS - 1;
    unsigned written = 0;
    const int unwritable = NiCheckEx(unknown, 50, 0, &written);
    ASSERT_NE(unwritable, 0);
    ASSERT_NE(unwritable, CM_UNSUCCESSFUL);
    ASSERT_NE(unwritable, NIETIMEOUT);
    struct Case {
        const char* name;
        int unwritable_at;  // the other one is past its reply time-out
        int result;
    } cases[] = {
        {"the later probe cannot be written", 1, unwritable},
        {"the later partner is silent", 0, CM_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_now += 1;
        CONV_PROTO* broken = regs[c.unwritable_at];
        CONV_PROTO* silent = regs[1 - c.unwritable_at];
        const int io_hdl = broken->io_hdl;
        broken->io_hdl = unknown;
        broken->no_nicheck = 0;
        broken->ping_begin_interval = test_now - 61;
        silent->no_nicheck = 5;
        silent->ping_begin_interval = test_now - 301;
        EXPECT_EQ(STISendNiping(test_now), c.result);
        broken->io_hdl = io_hdl;
        for (CONV_PROTO* reg : regs) {
            EXPECT_EQ(reg->unresponsive, 1);
            reg->unresponsive = 0;
            reg->no_nicheck = 0;
        }
    }
}

TEST_F(Liveness, SilentGatewayTurnsUnresponsive) {
    gw_->command("set", R"("pong": false)");
    ASSERT_EQ(VUN_CMSETPING2(1, 1, 300, 60, 50, nullptr), CM_OK);
    cpic_no_nicheck = 5;
    int handle = -1;
    ASSERT_EQ(reg3(u"LIVE_SILENT", &handle), CM_OK);
    auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": "LIVE_SILENT")");
    ASSERT_TRUE(block.has_value());
    std::string conn = std::to_string(block->num("conn"));
    unsigned char id[8];
    ASSERT_EQ(VUN_CMACCPTP3(handle, -2, id, nullptr, nullptr), CM_OK);
    settle();
    CONV_PROTO* reg = regSlot(1, handle);
    reg->ping_begin_interval = test_now;
    // Seconds since the registration's clock start, and probes expected.
    struct Step {
        int at;
        size_t probes;
    } steps[] = {{60, 0}, {61, 1}, {91, 1}, {121, 1}, {122, 2}, {130, 3}, {140, 4}, {150, 5}};
    const time_t start = test_now;
    for (const Step& s : steps) {
        test_now = start + s.at;
        EXPECT_EQ(VUN_CMLISTEN(0, nullptr), CM_VUN_TIMEOUT_RETRY) << s.at;
        if (s.probes > 0) {
            ASSERT_TRUE(probesReach(conn, s.probes)) << s.at;
        }
        EXPECT_EQ(probes(conn), s.probes) << s.at;
    }
    EXPECT_EQ(reg->no_nicheck, 5u);
    EXPECT_EQ(reg->unresponsive, 0);
    // Probes that ask for an answer, as the gateway gives them.
    EXPECT_EQ(probes(conn, "NI_PING"), 5u);
    // Past the reply time-out since the first unanswered probe: no probe, unresponsive.
    test_now = start + 61 + 301;
    cpictest::CpicTraceFile reg_trace(0);
    traceInto(reg, reg_trace, 1);
    {
        // The listener's time-out turns into 0 so that the handle is taken next.
        cpictest::CpicTraceFile listen_trace(1);
        EXPECT_EQ(VUN_CMLISTEN(0, nullptr), CM_OK);
        const std::string text = listen_trace.Text();
        EXPECT_NE(text.find("*** ERROR => VUN_CMLISTEN: STISendNiping returns: 28 "), std::string::npos)
            << text;
        EXPECT_EQ(text.find("timeout after"), std::string::npos) << text;
    }
    EXPECT_EQ(reg->unresponsive, 1);
    EXPECT_NE(
        reg_trace.Text().find("*** ERROR => STISendConvNiping: 5 previous NiCheckEx not answered, limit=5, "
                              "timeout=300, diff= 301 ["),
        std::string::npos)
        << reg_trace.Text();
    EXPECT_EQ(probes(conn), 5u);
    int hdl = -1;
    EXPECT_EQ(VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr), CM_OK);
    EXPECT_EQ(hdl, handle);
    cpictest::CpicTraceFile trace(1);
    traceInto(reg, trace, 1);
    int rc = -1;
    EXPECT_EQ(VUN_CMACCPTP3(handle, 0, id, nullptr, &rc), CM_UNSUCCESSFUL);
    EXPECT_NE(trace.Text().find("no NiPong received in 300 seconds"), std::string::npos) << trace.Text();
    EXPECT_EQ(regSlot(1, handle), nullptr);
}

// An accept that times out probes the registration's connection; a probe that
// fails gives the registration up: 28 when the probes went unanswered past
// the reply time-out, 20 when the probe cannot be written. A probe cut by its
// write time-out is no failure, and with probes off nothing is probed.
TEST_F(Liveness, AcceptTimeOutWhoseProbeFailsGivesUpTheRegistration) {
    enum Probe { kSilent, kUnwritable, kCut, kOff };
    struct Case {
        const char* name;
        Probe probe;
        int result;
    } cases[] = {
        {"unanswered past the reply time-out", kSilent, CM_UNSUCCESSFUL},
        {"probe not written", kUnwritable, CM_PRODUCT_SPECIFIC_ERROR},
        {"probe cut by its write time-out", kCut, CM_VUN_TIMEOUT_RETRY},
        {"probes off", kOff, CM_VUN_TIMEOUT_RETRY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(VUN_CMSETPING2(1, 1, 300, 60, 50, nullptr), CM_OK);
        cpic_no_nicheck = 5;
        int handle = -1;
        ASSERT_EQ(reg3(u"LIVE_ACCEPT", &handle), CM_OK);
        auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": "LIVE_ACCEPT")");
        ASSERT_TRUE(block.has_value());
        const std::string conn = std::to_string(block->num("conn"));
        unsigned char id[8];
        int rc = -1;
        // Sends the request and times out; no probe due yet.
        ASSERT_EQ(VUN_CMACCPTP3(handle, 0, id, nullptr, &rc), CM_VUN_TIMEOUT_RETRY);
        CONV_PROTO* reg = regSlot(1, handle);
        ASSERT_NE(reg, nullptr);
        cpictest::CpicTraceFile trace(2);
        traceInto(reg, trace, 2);
        reg->ping_begin_interval = test_now - 61;
        if (c.probe == kUnwritable) reg->io_hdl = NI_MAX_HDLS - 1;
        if (c.probe == kSilent) {
            reg->no_nicheck = 5;
            reg->ping_begin_interval = test_now - 301;
        }
        if (c.probe == kCut) {
            choke(reg, conn);
            // Probes until the connection takes no more for a while.
            for (int i = 0, cut = 0; i < 100000 && cut < 10; ++i) {
                if (STISendConvNiping(reg, test_now, 1) != NIETIMEOUT) {
                    cut = 0;
                    continue;
                }
                ++cut;
                usleep(20000);
            }
            ASSERT_EQ(reg->ping_pending, 1);
            reg->ping_begin_interval = test_now - 61;
        }
        if (c.probe == kOff) {
            ASSERT_EQ(VUN_CMSETPING(0, 0, 60, 50, nullptr), CM_OK);
        }
        const size_t sent = probes(conn);
        EXPECT_EQ(VUN_CMACCPTP3(handle, 0, id, nullptr, &rc), c.result);
        EXPECT_EQ(rc, c.result);
        const std::string text = trace.Text();
        const bool given_up = c.result != CM_VUN_TIMEOUT_RETRY;
        EXPECT_EQ(text.find("VUN_CMACCPTP3:close connection!") != std::string::npos, given_up) << text;
        EXPECT_EQ(text.find("VUN_CMACCPTP3:(2) no_nicheck=") != std::string::npos, c.probe != kOff) << text;
        if (given_up) {
            EXPECT_EQ(regSlot(1, handle), nullptr);
            std::erase(handles_, handle);
        } else {
            EXPECT_EQ(regSlot(1, handle), reg);
            traceInto(reg, trace, 0);
        }
        if (c.probe == kCut) {
            EXPECT_EQ(reg->ping_pending, 1);
            gw_->command("hold", R"("conn": )" + conn + R"(, "on": false)");
            reg->ping_timeout = 5000;
            EXPECT_EQ(STISendConvNiping(reg, test_now, 1), 0);
        }
        if (c.probe == kOff) {
            EXPECT_EQ(probes(conn), sent);
        }
        settle();
    }
}

// A probe left pending on the registration is completed before an incoming
// conversation is handed out, once the accept waited longer than the period;
// one that cannot be written ends the conversation with 20.
TEST_F(Liveness, PendingProbeIsCompletedBeforeTheConversationStarts) {
    struct Case {
        const char* name;
        bool unwritable;
        int result;
    } cases[] = {
        {"probe written", false, CM_OK},
        {"probe not written", true, CM_PRODUCT_SPECIFIC_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(VUN_CMSETPING2(1, 1, 300, 60, 50, nullptr), CM_OK);
        int handle = -1;
        std::string conn;
        CONV_PROTO* reg = nullptr;
        ASSERT_NO_FATAL_FAILURE(armed(u"LIVE_PENDING", &handle, &conn, &reg));
        unsigned char id[8];
        const size_t before = probes(conn);
        reg->ping_pending = 1;
        if (c.unwritable) reg->io_hdl = NI_MAX_HDLS - 1;
        EXPECT_EQ(acceptAfterAPeriod(handle, conn, id), c.result) << c.name;
        if (c.unwritable) {
            EXPECT_EQ(regSlot(1, handle), nullptr) << c.name;
            std::erase(handles_, handle);
        } else {
            EXPECT_TRUE(probesReach(conn, before + 1)) << c.name;
            CONV_PROTO* conv = STISearchConv(id, 0, 0);
            ASSERT_NE(conv, nullptr);
            EXPECT_EQ(conv->ping_pending, 0);
            EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
            // The probe went with the conversation: the registration's next
            // request goes out without one.
            int rc = -1;
            EXPECT_EQ(VUN_CMACCPTP3(handle, -2, id, nullptr, &rc), CM_OK) << cpictest::U8(VUN_CMPERR());
            EXPECT_TRUE(gw_->expect(R"("kind": "appc", "dir": "in", "function": 209, "conn": )" + conn));
            EXPECT_EQ(probes(conn), before + 1);
        }
        settle();
    }
}

std::atomic<int> pauses{0};
std::atomic<int> pause_ms{0};
void CountPause(int ms) {
    ++pauses;
    pause_ms = ms;
}

// A probe that cannot leave is tried a hundred times, 50 ms apart, and then
// the conversation starts all the same.
TEST_F(Liveness, ProbeThatCannotLeaveIsTriedAHundredTimes) {
    ASSERT_EQ(VUN_CMSETPING2(1, 0, 0, 60, 0, nullptr), CM_OK);
    int handle = -1;
    std::string conn;
    CONV_PROTO* reg = nullptr;
    ASSERT_NO_FATAL_FAILURE(armed(u"LIVE_STUCK", &handle, &conn, &reg));
    unsigned char id[8];
    // The gateway stops reading and the connection fills up.
    int sock = -1;
    ASSERT_EQ(NiHdlToSock(reg->io_hdl, &sock), 0);
    int small = 4096;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    gw_->command("hold", R"("conn": )" + conn + R"(, "rcvbuf": 4096)");
    const std::vector<char> bulk(65536, 'x');
    // Bytes the gateway never reads, until the kernels take no more for a while.
    for (int rounds = 0, idle = 0; idle < 5 && rounds < 100; ++rounds) {
        bool moved = false;
        while (send(sock, bulk.data(), bulk.size(), MSG_DONTWAIT) > 0) moved = true;
        idle = moved ? 0 : idle + 1;
        usleep(20000);
    }
    unsigned written = 0;
    ASSERT_EQ(NiCheckEx(reg->io_hdl, 20, 0, &written), NIETIMEOUT);
    reg->ping_pending = 1;
    reg->ping_written = int(written);
    cpictest::CpicTraceFile trace(2);
    traceInto(reg, trace, 2);
    pauses = 0;
    CpicSetProbePauseForTest(CountPause);
    const int result = acceptAfterAPeriod(handle, conn, id);
    CpicSetProbePauseForTest(nullptr);
    EXPECT_EQ(result, CM_OK);
    EXPECT_EQ(pauses.load(), 100);
    EXPECT_EQ(pause_ms.load(), 50);
    const std::string text = trace.Text();
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("VUN_CMACCPTP3: NiCheckEx() timeout\n", at)) != std::string::npos;
         ++at)
        ++lines;
    EXPECT_EQ(lines, 100u);
    CONV_PROTO* conv = STISearchConv(id, 0, 0);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->ping_pending, 1);
    for (CONV_PROTO* slot : {reg, conv}) {
        DpLock();
        slot->trace_file = nullptr;
        slot->trace_level = 0;
        DpUnlock();
    }
    gw_->command("hold", R"("conn": )" + conn + R"(, "on": false)");
    EXPECT_EQ(STDEAL(id, nullptr), CM_OK) << cpictest::U8(VUN_CMPERR());
    settle();
}

TEST_F(Liveness, KeepAliveByGatewayAndPendingCall) {
    unsigned char id[8];
    std::string conn;
    int rc = -1;
    // A gateway that takes no probes.
    gw_->command("connect", R"("accept_info": 219, "once": true)");
    openClient(id, &conn);
    cpictest::CpicTraceFile trace(0);
    traceInto(STISearchConv(id, 0, 0), trace, 2);
    EXPECT_EQ(VUN_CMKEEPALIVE(id, 1000, &rc), CM_OK);
    EXPECT_EQ(rc, CM_OK);
    usleep(100000);
    EXPECT_EQ(probes(conn), 0u);
    STDEAL(id, nullptr);

    // Connected but not allocated: 25 without a probe.
    initClient(id, &conn);
    ASSERT_FALSE(HasFatalFailure());
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    traceInto(slot, trace, 2);
    EXPECT_EQ(VUN_CMKEEPALIVE(id, 1000, &rc), CM_PROGRAM_STATE_CHECK);
    EXPECT_EQ(rc, CM_PROGRAM_STATE_CHECK);
    ASSERT_EQ(STALLC(id, nullptr), CM_OK);
    slot->timeout_count = 1;
    // Only a pending receive lets a probe through.
    for (int func : {CPIC_F_CMSEND, CPIC_F_CMALLC}) {
        slot->interrupted_func = static_cast<unsigned char>(func);
        EXPECT_EQ(VUN_CMKEEPALIVE(id, 1000, &rc), CM_OK);
    }
    usleep(100000);
    EXPECT_EQ(probes(conn), 0u);
    slot->interrupted_func = CPIC_F_CMRCV;
    EXPECT_EQ(VUN_CMKEEPALIVE(id, 1000, &rc), CM_OK);
    EXPECT_TRUE(probesReach(conn, 1));
    slot->timeout_count = 0;
    slot->interrupted_func = 0;
    // The socket waiter hears of the probe's write first.
    ASSERT_EQ(VUN_CPIC_SET_SOCK_WAITER([](int socket, int timeout, int mode) {
                  waited[0] = socket;
                  waited[1] = timeout;
                  waited[2] = mode;
                  return 1;
              }),
              0);
    EXPECT_EQ(VUN_CMKEEPALIVE(id, 1000, &rc), CM_OK);
    EXPECT_EQ(VUN_CPIC_SET_SOCK_WAITER(nullptr), 0);
    int sock = -1;
    ASSERT_EQ(NiHdlToSock(slot->io_hdl, &sock), 0);
    EXPECT_EQ(waited[0].load(), sock);
    EXPECT_EQ(waited[1].load(), -1);
    EXPECT_EQ(waited[2].load(), 4);
    EXPECT_TRUE(probesReach(conn, 2));
    // A slot whose handle is gone is refused before it is probed.
    const int io_hdl = slot->io_hdl;
    slot->io_hdl = NI_INVALID_HDL;
    EXPECT_EQ(VUN_CMKEEPALIVE(id, 1000, &rc), CM_PARAMETER_ERROR);
    slot->io_hdl = io_hdl;
    const std::string text = trace.Text();
    size_t at = 0;
    const std::string k = "VUN_CMKEEPALIVE: ";
    for (const std::string& line :
         {std::string("*************** VUN_CMKEEPALIVE ***************\n"),
          k + "conversation_ID: ", k + "GW_ACCEPT_NIPING is not available on remote GW\n",
          k + "not allocated\n", k + "no NICheck, previous call CMSEND interrupted\n",
          k + "no NICheck, previous call CMALLC interrupted\n",
          k + "send NICheck, previous call CMRCV interrupted (0)\n", k + "NiCheckEx ok (0)\n",
          k + "NiCheckEx ok (0)\n", k + "not connected\n"}) {
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << text;
    }
    STDEAL(id, nullptr);

    // An unknown conversation is named by its eight bytes, not one more or less,
    // also where the thread's earlier conversions left longer texts behind.
    // Its text goes to the CPI-C trace at level 2.
    const unsigned char unknown[9] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D', 'X'};
    const std::string leftover = "LEFTOVER-TEXT-OF-EARLIER-CALLS";
    for (int level : {2, 1}) {
        for (int i = 0; i < 16; ++i)
            StConvNetToUc(reinterpret_cast<const unsigned char*>(leftover.data()), int(leftover.size()), 1,
                          0);
        cpictest::CpicTraceFile cpic_trace(level);
        EXPECT_EQ(VUN_CMKEEPALIVE(unknown, 0, &rc), CM_PARAMETER_ERROR);
        EXPECT_EQ(VunRc(), 769);
        const std::string error = cpictest::U8(VUN_CMPERR());
        EXPECT_NE(error.find("parameter=conversation_ID / value=NOSUCHID )"), std::string::npos) << error;
        EXPECT_EQ(cpic_trace.Text().find("parameter=conversation_ID / value=NOSUCHID )") != std::string::npos,
                  level == 2)
            << cpic_trace.Text();
    }
    EXPECT_EQ(VUN_CMKEEPALIVE(nullptr, 0, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(rc, CM_PARAMETER_ERROR);
    EXPECT_EQ(VunRc(), 769);
    EXPECT_NE(cpictest::U8(VUN_CMPERR()).find("parameter=convid / value=<NULL>"), std::string::npos);
}

// Unanswered probes end the connection only once the reply time-out has
// passed, and never while the reply time-out is 0.
TEST_F(Liveness, UnansweredProbesAtTheReplyTimeOut) {
    struct Case {
        const char* name;
        int reply_timeout, age, result, unresponsive;
        unsigned unanswered = 5;
        unsigned char ping = 1;
        bool probe = true;
    } cases[] = {
        {"at the time-out", 300, 300, 0, 0},
        {"one second past it", 300, 301, CM_UNSUCCESSFUL, 1, 5, 1, false},
        {"probes off", 300, 301, 0, 0, 5, 0, false},
        // Probing rows after those that probe nothing: a stray probe arrives first.
        {"no reply time-out", 0, 100000, 0, 0},
        {"one probe short of the limit", 300, 301, 0, 0, 4},
    };
    unsigned char id[8];
    std::string conn;
    openClient(id, &conn);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    ASSERT_NE(slot, nullptr);
    cpic_no_nicheck = 5;
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(VUN_CMSETPING2(1, 1, c.reply_timeout, 60, 50, nullptr), CM_OK);
        slot->ping = c.ping;
        slot->ping_reply = 1;
        slot->no_nicheck = c.unanswered;
        slot->unresponsive = 0;
        slot->ping_begin_interval = test_now - c.age;
        EXPECT_EQ(STISendConvNiping(slot, test_now, 0), c.result);
        EXPECT_EQ(slot->unresponsive, c.unresponsive);
        if (c.probe) ++sent;
        ASSERT_TRUE(probesReach(conn, sent));
        EXPECT_EQ(probes(conn), sent);
    }
    slot->unresponsive = 0;
    STDEAL(id, nullptr);
}

// The keep-alive's probe asks for an answer only where the gateway gives one;
// a conversation accepted on a registration knows it from the registration's
// connect answer.
TEST_F(Liveness, KeepAliveProbeAsksForAnAnswerWhereTheGatewayAnswers) {
    struct Case {
        const char* name;
        const char* connect;  // the gateway's connect answer, or nullptr
        const char* probe;
        bool accepted = false;
    } cases[] = {
        {"answering gateway", nullptr, "NI_PING"},
        {"gateway without answers", R"("accept_info2": 6, "once": true)", "NI_PONG"},
        {"accepted, answering gateway", nullptr, "NI_PING", true},
        {"accepted, gateway without answers", R"("accept_info2": 6, "once": true)", "NI_PONG", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.connect != nullptr) gw_->command("connect", c.connect);
        unsigned char id[8];
        std::string conn;
        if (c.accepted) {
            int handle = -1;
            CONV_PROTO* reg = nullptr;
            armed(u"LIVE_KEEPALIVE", &handle, &conn, &reg);
            ASSERT_FALSE(HasFatalFailure());
            gw_->command("regtp", R"("conn": )" + conn);
            ASSERT_EQ(VUN_CMACCPTP3(handle, 5, id, nullptr, nullptr), CM_OK);
        } else {
            openClient(id, &conn);
        }
        CONV_PROTO* slot = STISearchConv(id, 0, 0);
        ASSERT_NE(slot, nullptr);
        slot->ping_reply = 1;
        EXPECT_EQ(VUN_CMKEEPALIVE(id, 1000, nullptr), CM_OK);
        ASSERT_TRUE(probesReach(conn, 1));
        EXPECT_EQ(probes(conn, c.probe), 1u);
        STDEAL(id, nullptr);
    }
}

TEST_F(Liveness, ProbeWrittenInPartIsCompletedBeforeTheNextRequest) {
    unsigned char id[8];
    std::string conn;
    openClient(id, &conn);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    choke(slot, conn);
    ASSERT_FALSE(HasFatalFailure());
    int rc = 0;
    int calls = 0;
    cpictest::CpicTraceFile trace(0);
    traceInto(slot, trace, 2);
    for (; calls < 100000; ++calls) {
        if (VUN_CMKEEPALIVE(id, 7, &rc) != CM_OK) break;
    }
    traceInto(slot, trace, 0);
    ASSERT_EQ(rc, CM_VUN_TIMEOUT_RETRY) << calls;
    EXPECT_EQ(slot->ping_pending, 1);
    EXPECT_LT(slot->ping_written, 8);
    // The call that ran out reports the bytes of the probe written so far.
    const std::string line = "VUN_CMKEEPALIVE: NiCheckEx, timeout received (timeout=7, bytes written=" +
                             std::to_string(slot->ping_written) + ")\n";
    const std::string text = trace.Text();
    EXPECT_EQ(text.rfind("NiCheckEx ok"), text.rfind("NiCheckEx ok (0)\n"));
    ASSERT_NE(text.rfind(line), std::string::npos)
        << line << text.substr(text.size() > 600 ? text.size() - 600 : 0);
    EXPECT_GT(text.rfind(line), text.rfind("NiCheckEx ok"));
    gw_->command("hold", R"("conn": )" + conn + R"(, "on": false)");
    slot->ping_timeout = 5000;
    EXPECT_EQ(STFLUS(id, &rc), CM_OK) << cpictest::U8(VUN_CMPERR());
    auto flush = gw_->expect(R"("kind": "appc", "dir": "in", "function": 27, "conn": )" + conn, 10000);
    ASSERT_TRUE(flush.has_value());
    // Every probe arrived whole, the last one before the request.
    EXPECT_EQ(probes(conn), size_t(calls) + 1);
    EXPECT_EQ(gw_->records(R"("kind": "partial", "conn": )" + conn).size(), 0u);
    // With no probe outstanding a request goes out without one.
    EXPECT_EQ(STFLUS(id, &rc), CM_OK);
    ASSERT_TRUE(gw_->expect(R"("kind": "appc", "dir": "in", "function": 27, "conn": )" + conn, 10000));
    EXPECT_EQ(probes(conn), size_t(calls) + 1);
    STDEAL(id, nullptr);
}

TEST_F(Liveness, FailedProbeWriteGives28) {
    unsigned char id[8];
    std::string conn;
    openClient(id, &conn);
    gw_->command("close", R"("conn": )" + conn + R"(, "how": "rst")");
    int rc = 0;
    int result = CM_OK;
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    cpictest::CpicTraceFile trace(0);
    traceInto(slot, trace, 1);
    for (int i = 0; i < 20 && result == CM_OK; ++i) {
        result = VUN_CMKEEPALIVE(id, 0, &rc);
        if (result == CM_OK) usleep(20000);
    }
    EXPECT_EQ(result, CM_UNSUCCESSFUL);
    EXPECT_EQ(slot->unresponsive, 1);
    const std::string text = trace.Text(), index = std::to_string(slot->slot_index),
                      hdl = std::to_string(slot->io_hdl);
    size_t at = 0;
    for (const std::string& line :
         {std::string("*** ERROR => STISendConvNiping: NiCheckEx failed (NIE"),
          ") on index = " + index + ", hdl = " + hdl + " [",
          std::string("*** ERROR => gwhost = >127.0.0.1<, gwserv = >"), std::string("<, reg_id = >NULL< ["),
          std::string("*** ERROR => VUN_CMKEEPALIVE: STiSendConvNiping failed, rc=28 [")}) {
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << text;
    }
    traceInto(slot, trace, 0);
    STDEAL(id, nullptr);
}

}  // namespace
