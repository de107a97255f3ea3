// The connection record and its detach: the logout as a peer on a loopback
// socket reads it (bytes typed from the header table), no logout where it
// could be lost, the defaults after every detach, the exit function, and
// the one start of NI.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_internal.h"
#include "support/trace_file.h"

namespace {

using ms_test::Framed;
using ms_test::Hex;
using ms_test::ReadFrame;

using ms_test::Pad;

// The logout of a client named name in domain, typed from the table.
std::string Logout(const std::string& name, char domain) {
    return std::string("**MESSAGE**") + '\0' + '\x04' + '\0' + Pad("-", 40) + '\0' + '\0' + domain + '\0' +
           std::string(8, '\0') + '\0' + '\x04' + Pad(name, 40) + '\0' + '\0';
}

void ExpectDefaults(const MS_CONNECTION& c) {
    EXPECT_EQ(c.hdl, -1);
    EXPECT_EQ(c.attached, 0);
    EXPECT_EQ(c.ms_timeS, 3000);
    EXPECT_EQ(c.ms_timeL, 5000);
    EXPECT_EQ(c.ms_timeR, 0);
    EXPECT_EQ(ms_test::U8n(c.myname, MS_NAME_LEN), Pad("-", 40));
    EXPECT_EQ(c.version_own, 4);
    EXPECT_EQ(c.version_neg, 4);
    EXPECT_EQ(c.login_iflag, 8);
    EXPECT_EQ(c.maxdata, 32000);
    EXPECT_EQ(c.domain, 0);
    EXPECT_EQ(c.msgtypes, 0);
    EXPECT_EQ(c.ssl, 0);
    EXPECT_EQ(c.nibuf, nullptr);
    EXPECT_EQ(c.msbuf, nullptr);
    EXPECT_EQ(c.mshost, nullptr);
    EXPECT_EQ(c.msserv, nullptr);
    EXPECT_EQ(c.exit_func, nullptr);
    EXPECT_EQ(c.selset, nullptr);
    EXPECT_EQ(c.internal_select_set, 1);
    EXPECT_EQ(c.sent, 0);
    EXPECT_EQ(c.received, 0);
}

class MsDetach : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(MsIInit(), 0); }
    // Attaches conn to the listener; the peer's end in fd_.
    void Attach(MS_CONNECTION* conn, const ms_test::AttachAs& as = {}) {
        ASSERT_EQ(ms_test::TestAttach(conn, u"127.0.0.1", ms_test::Port(peer_.port()), as), 0);
        fd_ = peer_.accept();
        ASSERT_GE(fd_, 0);
    }
    ms_test::RawListener peer_;
    int fd_ = -1;
};

TEST_F(MsDetach, NotAttachedWritesOnlyItsLine) {
    MS_CONNECTION conn;
    vuntest::TraceFile trace(3);
    EXPECT_EQ(MsIDetach(&conn), 0);
    const std::vector<std::string> lines = ms_test::TraceLines(trace.Text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "MsIDetach called without being attached");
}

TEST_F(MsDetach, LogoutBeforeTheCloseThenTheDefaults) {
    MS_CONNECTION conn;
    vuntest::TraceFile trace(2);
    const int before = ms_test::OpenDescriptors();
    Attach(&conn, {u"CLIENT_77", 0x05, 4, 4, 2});
    conn.ms_timeS = 100;
    conn.ms_timeL = 200;
    conn.ms_timeR = -1;
    EXPECT_EQ(MsIDetach(&conn), 0);
    std::string logout;
    ASSERT_TRUE(ReadFrame(fd_, &logout));
    EXPECT_EQ(Hex(logout), Hex(Logout("CLIENT_77", '\x02')));
    std::string more;
    EXPECT_FALSE(ReadFrame(fd_, &more));  // then the close
    ExpectDefaults(conn);
    int timeS = 0;
    EXPECT_EQ(MsIParam(&conn, 1, MSP_TIMEOUT_SHORT, &timeS), 0);
    EXPECT_EQ(timeS, 3000);
    EXPECT_EQ(ms_test::OpenDescriptors(), before + 1);  // only the peer's end
    const std::string text = trace.Text();
    EXPECT_NE(text.find("MsIDetach: send logout to msg_server (127.0.0.1 / "), std::string::npos) << text;
    EXPECT_NE(text.find("MsIDetach: detach MS-system (127.0.0.1 / "), std::string::npos);
}

TEST_F(MsDetach, NoLogoutAfterAFailedWrite) {
    MS_CONNECTION conn;
    Attach(&conn);
    conn.last_ni_rc = NIECONN_BROKEN;
    EXPECT_EQ(MsIDetach(&conn), 0);
    std::string payload;
    EXPECT_FALSE(ReadFrame(fd_, &payload));
    ExpectDefaults(conn);
}

// A peer that stops reading: messages wait in NI's out-queue, and a logout
// behind them would die with them at the close. The detach closes at once.
TEST_F(MsDetach, NoLogoutWhileTheOutQueueHoldsMessages) {
    MS_CONNECTION conn;
    int small = 4096;
    Attach(&conn, {u"CLIENT_77"});
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(NiSetSO_SndBuf(conn.hdl, 4096), 0);
    conn.ms_timeS = 0;
    static unsigned char data[30000];
    unsigned char key[8] = {};
    int queued = 0;
    for (int i = 0; i < 200 && queued == 0; ++i) {
        const int rc =
            MsISnd2(&conn, data, sizeof data, nullptr, 0, u"APP1", 0, key, MS_ONE_WAY, MS_SEND_NAME, 0);
        ASSERT_TRUE(rc == 0 || rc == MSENIQUEUE) << rc;
        ASSERT_EQ(NiBufGetTotalOutQueueLen(conn.hdl, &queued), 0);
    }
    ASSERT_GT(queued, 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(MsIDetach(&conn), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    ExpectDefaults(conn);
    // Everything the peer gets is one of the sends, and then the close.
    std::string payload;
    int frames = 0;
    while (ReadFrame(fd_, &payload, 2000)) {
        ++frames;
        ASSERT_EQ(payload.size(), 110u + sizeof data);
        EXPECT_EQ(static_cast<unsigned char>(payload[67]), MS_SEND_NAME);
    }
    EXPECT_GT(frames, 0);
}

TEST_F(MsDetach, ExitFunctionRunsOnceWithTheOpenHandle) {
    MS_CONNECTION conn;
    Attach(&conn);
    static int calls = 0;
    static int seenHandle = -2;
    static bool wasOpen = false;
    calls = 0;
    ASSERT_EQ(MsIPrvGetHdl2(&conn,
                            [](int hdl) {
                                ++calls;
                                seenHandle = hdl;
                                int sock = -1;
                                wasOpen = NiHdlToSock(hdl, &sock) == 0;
                                return 0;
                            }),
              0);
    const int hdl = conn.hdl;
    vuntest::TraceFile trace(2);
    EXPECT_EQ(MsIDetach(&conn), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seenHandle, hdl);
    EXPECT_TRUE(wasOpen);
    EXPECT_NE(trace.Text().find("MsIDetach: call exit function"), std::string::npos);
    EXPECT_EQ(MsIDetach(&conn), 0);
    EXPECT_EQ(calls, 1);
}

// Whatever a receive or a refused send leaves in the buffer goes with the
// detach (LeakSanitizer sees the rest).
TEST_F(MsDetach, BufferGoesWithTheDetach) {
    for (bool receive : {true, false}) {
        MS_CONNECTION conn;
        Attach(&conn, {u"CLIENT_77"});
        if (receive) {
            const std::string msg = Logout("MSG_SERVER", '\0');
            ASSERT_TRUE(ms_test::SendAll(fd_, Framed(msg)));
            ASSERT_EQ(MsIReceive(&conn, nullptr, nullptr, nullptr, nullptr, nullptr, 5000, 0), 0);
        } else {
            unsigned char key[8] = {};
            ASSERT_EQ(
                MsISnd2(&conn, nullptr, 0, nullptr, 0, u"APP1\u0100", 0, key, MS_ONE_WAY, MS_SEND_NAME, 0),
                MSEINVAL);
        }
        ASSERT_NE(conn.nibuf, nullptr);
        EXPECT_EQ(MsIDetach(&conn), 0);
        ExpectDefaults(conn);
    }
}

TEST_F(MsDetach, CallersSelectSetIsTheCallersToClear) {
    MS_CONNECTION conn;
    Attach(&conn);
    vuntest::TraceFile trace(2);
    ASSERT_EQ(MsISelSetCreate(&conn), 0);
    ASSERT_NE(conn.selset, nullptr);
    NISEL* processSet = conn.selset;
    ASSERT_EQ(NiSelSet(processSet, conn.hdl, 1, nullptr), 0);
    ASSERT_EQ(MsISelSetCreate(&conn), 0);
    EXPECT_NE(trace.Text().find("MsISelSetCreate: already set"), std::string::npos);
    const int hdl = conn.hdl;
    EXPECT_EQ(MsIDetach(&conn), 0);
    EXPECT_EQ(processSet->isMember(hdl), 0);

    MS_CONNECTION other;
    ASSERT_EQ(ms_test::TestAttach(&other, u"127.0.0.1", ms_test::Port(peer_.port())), 0);
    ASSERT_GE(peer_.accept(), 0);
    NISEL* mine = nullptr;
    ASSERT_EQ(NiSelNewSet(&mine), 0);
    EXPECT_EQ(MsISetSelectSet(&other, mine), 0);
    EXPECT_EQ(other.internal_select_set, 0);
    EXPECT_EQ(MsISelSetCreate(&other), 0);
    EXPECT_EQ(other.selset, mine);
    EXPECT_EQ(MsIDetach(&other), 0);
    EXPECT_EQ(other.internal_select_set, 1);
    EXPECT_EQ(other.selset, nullptr);
    NiSelDestroySet(&mine);
    // The process set is one for all connections.
    MS_CONNECTION third;
    EXPECT_EQ(MsISelSetCreate(&third), 0);
    EXPECT_EQ(third.selset, processSet);
}

int FailingStart(int) { return NIEINTERN; }

// The start failing through the seam, then the real one: 0 when both
// behaved.
int StartFailsThenSucceeds() {
    vuntest::TraceFile trace(1);
    static const MS_NI_SEAMS failing = {FailingStart, NiBufAlloc2};
    MsISetNiSeams(&failing);
    const int first = MsIInit();
    const bool traced = trace.Text().find("MsIInit: NiInit2 failed (NIEINTERN)") != std::string::npos;
    MsISetNiSeams(nullptr);
    return first == MSENILAYER && traced && MsIInit() == 0 && MsInit() == 0 ? 0 : 1;
}

// In a process of its own, where the client has not started NI yet.
TEST(MsInitDeathTest, FailedStartIsTriedAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(StartFailsThenSucceeds()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
