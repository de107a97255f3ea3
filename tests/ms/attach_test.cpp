// The attach against the test message server: login replies of every kind,
// the version negotiation and its retry, the old login, the release
// information, refused arguments, connects that fail or wait, the
// asynchronous state machine, a route through the test router, quiet mode,
// the own name, TLS through a recording table, and the J2EE forms.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_internal.h"
#include "ni/ni_fixture.h"
#include "process/errinfo.h"
#include "support/closed_port.h"
#include "support/temp_dir.h"
#include "support/test_msgserver.h"
#include "support/test_router.h"
#include "support/trace_file.h"
#include "tls/tls.h"

namespace {

using ms_test::U16;
using ms_test::U8;
using vuntest::Json;

std::string Field(int n) { return U8(ErrGetFld(n)); }

class MsAttach : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ms_.running());
        ASSERT_EQ(MsIInit(), 0);
        ErrClear();
        descriptors_ = ms_test::OpenDescriptors();
    }
    void TearDown() override {
        MsIDetach(&conn_);
        MsIFreeResource(&conn_);  // a failed attach leaves its texts on the record
        MsIEnableOldConnect(1);
    }
    int Attach(const std::u16string& name = u"-", unsigned char types = 0, unsigned char domain = 0,
               const VUN_UTF16* release = nullptr, int* subsystem = nullptr) {
        return MsIAttach(&conn_, name.c_str(), u"-", types, u"127.0.0.1", service_.c_str(), 4, domain,
                         release, 753, 1425, 7, subsystem, 0);
    }
    // The asynchronous attach of an anonymous client, called again with
    // the same arguments after each wait.
    int AttachAsync(NI_HDL** hdl, const std::u16string& service) {
        return MsIAttachEx(&conn_, u"-", u"-", 0, u"127.0.0.1", service.c_str(), 4, 0, nullptr, 0, 0, 0,
                           MS_LOGIN_2, nullptr, 0, nullptr, nullptr, hdl, 1, nullptr, 0);
    }
    // As a caller of the asynchronous attach waits: 1 once the handle is
    // writable (NI_WRITE) or readable (NI_READ).
    static int Ready(NI_HDL hdl, unsigned char mode) {
        NISEL* set = nullptr;
        if (NiSelNewSet(&set) != 0) return 0;
        unsigned char r = 0, w = 0, c = 0;
        const void* data = nullptr;
        if (NiSelSet(set, hdl, mode, nullptr) == 0 && NiSelSelect(set, 20000) == 0)
            NiSelNext(set, &r, &w, &c, &data);
        NiSelClear(set, hdl, 255);
        NiSelDestroySet(&set);
        return mode == NI_WRITE ? w : r;
    }
    void ExpectDetached() {
        EXPECT_EQ(conn_.attached, 0);
        EXPECT_EQ(conn_.hdl, NI_INVALID_HDL);
        EXPECT_EQ(ms_test::OpenDescriptors(), descriptors_);
    }
    std::optional<Json> Login() { return ms_.expect(R"("dir": "in", "kind": "msg", "login": true)", 10000); }

    vuntest::TestMsgServer ms_{vuntest::testMsgServerScript(), {"--serve"}};
    std::u16string service_ = U16(ms_.service());
    MS_CONNECTION conn_;
    int descriptors_ = 0;
};

// ---- login replies

TEST_F(MsAttach, LoginReplies) {
    const struct {
        const char* name;
        const char* rule;  // members of the peer's login rule
        unsigned char types;
        int rc;
    } cases[] = {
        {"another sender", R"("fromname": "MSG_SERVEX")", 0, MSEWRONGSERVER},
        {"60 bytes", R"("length": 60)", 0, MSEHEADERINCOMPLETE},
        // The refusal byte is the 14th: shorter replies are incomplete
        // whatever the buffer holds past them.
        {"eyecatcher only", R"("length": 12)", 0, MSEHEADERINCOMPLETE},
        {"eyecatcher and version", R"("length": 13)", 0, MSEHEADERINCOMPLETE},
        {"refusal byte and no more", R"("length": 14, "mserrno": -20)", 0, MSEACCESSDENIED},
        {"12 garbage bytes", R"("reply": {"garbage": 12})", 0, MSEWRONGSERVER},
        {"silence", R"("reply": {"ignore": true})", 0, MSEWAKEUP},
        {"cut by a close, with types", R"("after": 60)", 1, MSECONNECTFAILED},
        {"access denied", R"("mserrno": -20)", 0, MSEACCESSDENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ms_.ok("rules", R"("clear": true)"));
        ASSERT_TRUE(ms_.ok("login", std::string(R"("count": 1, )") + c.rule));
        conn_.ms_timeL = 1000;
        ErrClear();
        EXPECT_EQ(Attach(u"-", c.types), c.rc);
        ExpectDetached();
        ASSERT_TRUE(Login().has_value());
    }
    // The refusal's code in the error information.
    EXPECT_EQ(Field(ERR_FLD_RC), "-24");
    EXPECT_EQ(Field(ERR_FLD_ERROR), "mserrno received (MSEACCESSDENIED)");
}

TEST_F(MsAttach, LoginOfTodaysServer) {
    // Host names in group replies: bit 0 of the support mask alone.
    for (const auto& [mask, withHostname] : {std::pair{1, 1}, {0, 0}, {2, 0}, {3, 1}}) {
        SCOPED_TRACE(mask);
        ASSERT_TRUE(ms_.ok("set", "\"support_mask\": " + std::to_string(mask)));
        ASSERT_EQ(Attach(u"CLIENT_77", 0x05, 2), 0);
        EXPECT_EQ(conn_.attached, 1);
        EXPECT_EQ(conn_.version_neg, 4);
        EXPECT_EQ(MsILgWithHostname(&conn_), withHostname);
        auto login = Login();
        ASSERT_TRUE(login.has_value());
        EXPECT_EQ(login->num("len"), 110);
        EXPECT_EQ(login->num("version"), 4);
        EXPECT_EQ(login->num("msflag"), MS_REQUEST);
        EXPECT_EQ(login->num("msiflag"), MS_LOGIN_2);
        EXPECT_EQ(login->str("to"), "-");
        EXPECT_EQ(login->str("fromname"), "CLIENT_77" + std::string(31, ' '));
        EXPECT_EQ(login->num("msgtypes"), 5);
        EXPECT_EQ(login->num("domain"), 2);
        EXPECT_EQ(login->num("servno"), 0);
        MsIDetach(&conn_);
    }
}

TEST_F(MsAttach, OldHeaderNegotiated) {
    ASSERT_TRUE(ms_.ok("login", R"("count": 1, "version": 3)"));
    ASSERT_EQ(Attach(), 0);
    EXPECT_EQ(conn_.version_neg, 3);
    const unsigned char noop[4] = {33, 0, 1, 0};
    EXPECT_EQ(MsOpSendReceive(&conn_, 33, noop, 4, nullptr, nullptr, 0, -2, MS_ONE_WAY), 0);
    auto sent = ms_.expect(R"("dir": "in", "kind": "msg", "opcode": 33)");
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->num("len"), 74);
    EXPECT_EQ(sent->num("hdr_len"), 70);
    EXPECT_TRUE(sent->truth("version_ok"));
}

// -12: a second login of version 3 (70 bytes) on a new connection, with the
// first attempt's time-outs; -12 again ends the attach.
TEST_F(MsAttach, RefusedVersionRetriedOnce) {
    ASSERT_TRUE(ms_.ok("login", R"("count": 1, "mserrno": -12)"));
    conn_.ms_timeL = 7000;
    conn_.ms_timeS = 2500;
    ASSERT_EQ(Attach(), 0);
    EXPECT_EQ(conn_.version_neg, 3);
    EXPECT_EQ(conn_.ms_timeL, 7000);
    EXPECT_EQ(conn_.ms_timeS, 2500);
    auto first = Login();
    auto second = Login();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->num("version"), 4);
    EXPECT_NE(first->num("conn"), second->num("conn"));
    EXPECT_EQ(second->num("version"), 3);
    EXPECT_EQ(second->num("len"), 70);
    EXPECT_EQ(second->num("msiflag"), MS_LOGIN_2);
    MsIDetach(&conn_);

    ASSERT_TRUE(ms_.ok("login", R"("mserrno": -12)"));
    EXPECT_EQ(Attach(), MSEWRONGVERSION);
    ExpectDetached();
}

// A server that closes on a login: the old login, or with it switched off
// the read's code and nothing left.
TEST_F(MsAttach, OldLoginAfterAClose) {
    ASSERT_TRUE(ms_.ok("login", R"("count": 1, "reply": {"close": "fin"})"));
    ASSERT_EQ(Attach(), 0);
    EXPECT_EQ(conn_.attached, 1);
    EXPECT_EQ(conn_.maxdata, 10000);
    EXPECT_EQ(conn_.version_neg, 3);
    ASSERT_TRUE(Login().has_value());
    auto old = Login();
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->num("msiflag"), MS_LOGIN);
    EXPECT_EQ(old->num("len"), 70);
    EXPECT_EQ(old->num("version"), 3);
    MsIDetach(&conn_);

    EXPECT_EQ(MsIEnableOldConnect(0), 0);
    ASSERT_TRUE(ms_.ok("login", R"("count": 1, "reply": {"close": "fin"})"));
    EXPECT_EQ(Attach(), MSECONNECTFAILED);
    ExpectDetached();
    EXPECT_FALSE(ms_.expect(R"("dir": "in", "msiflag": 3)", 300).has_value());
}

// An old login in asynchronous mode: the close of the login's connection
// leads to a second connect, pending like the first; with the old login
// switched off meanwhile the call is refused, and the record waits on.
TEST_F(MsAttach, AsynchronousOldLogin) {
    ASSERT_TRUE(ms_.ok("login", R"("count": 1, "reply": {"close": "fin"})"));
    NI_HDL* hdl = nullptr;
    ASSERT_EQ(AttachAsync(&hdl, service_), MSENISELWRITE);
    ASSERT_EQ(Ready(*hdl, NI_WRITE), 1);
    ASSERT_EQ(AttachAsync(&hdl, service_), MSENISELREAD);
    ASSERT_TRUE(Login().has_value());
    ASSERT_EQ(Ready(*hdl, NI_READ), 1);
    ASSERT_EQ(AttachAsync(&hdl, service_), MSENISELWRITE);
    EXPECT_EQ(conn_.atstate, MS_AS_OLD_CONNECT);
    EXPECT_EQ(conn_.old_connect, 1);

    EXPECT_EQ(MsIEnableOldConnect(0), 0);
    std::string text;
    {
        vuntest::TraceFile trace(2);
        EXPECT_EQ(AttachAsync(&hdl, service_), MSEINTERN);
        text = trace.Text();
    }
    EXPECT_NE(text.find("MsIAttachEx: old connect disabled\n"), std::string::npos) << text;
    EXPECT_EQ(conn_.atstate, MS_AS_OLD_CONNECT);
    EXPECT_EQ(MsIEnableOldConnect(1), 1);

    ASSERT_EQ(Ready(*hdl, NI_WRITE), 1);
    ASSERT_EQ(AttachAsync(&hdl, service_), 0);
    EXPECT_EQ(conn_.attached, 1);
    EXPECT_EQ(conn_.version_neg, 3);
    auto old = Login();
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->num("msiflag"), MS_LOGIN);
    EXPECT_EQ(old->num("len"), 70);
}

// A login NI only queued (past its warning mark) counts as failed: the
// record is detached with the queue's code, MSENILAYER for the old login.
TEST_F(MsAttach, LoginOnlyQueued) {
    static unsigned char queuedVersion = 0;  // the header version whose writes NI "queues"
    static const MS_NI_SEAMS queuing = {NiInit2, NiBufAlloc2,
                                        +[](NI_HDL hdl, NIBUFFER** b, int timeout) -> int {
                                            const bool mark = (*b)->data[12] == queuedVersion;
                                            const int rc = NiBufSend(hdl, b, timeout);
                                            return rc == 0 && mark ? NIEQUE_FULL : rc;
                                        }};
    const struct {
        unsigned char version;
        const char* rule;
        int rc;
        const char* line;
    } cases[] = {
        {4, R"("count": 1)", MSENIQUEUE, "MsIAttachEx: MsINiWrite (rc=MSENIQUEUE)"},
        {3, R"("count": 1, "reply": {"close": "fin"})", MSENILAYER,
         "MsIAttachOld: MsINiWrite (rc=MSENIQUEUE)"},
    };
    const MS_NI_SEAMS* before = MsISetNiSeams(&queuing);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        queuedVersion = c.version;
        ASSERT_TRUE(ms_.ok("login", c.rule));
        std::string text;
        int rc = 0;
        {
            vuntest::TraceFile trace(1);
            rc = Attach();
            text = trace.Text();
        }
        EXPECT_EQ(rc, c.rc);
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        ExpectDetached();
        // The peer took the login (and its rule) before the next case's rule.
        ASSERT_TRUE(Login().has_value());
    }
    MsISetNiSeams(before);
}

// The old login's connect refused: the record starts over without a handle
// and keeps the NI code.
TEST_F(MsAttach, OldLoginConnectRefused) {
    ms_test::RawListener peer;
    const std::u16string port = ms_test::Port(peer.port());
    std::thread server([&peer] {
        const int fd = peer.accept();
        std::string login;
        if (fd >= 0) ms_test::ReadFrame(fd, &login);
        peer.stopListening();  // before the close that sends the client to the old login
        if (fd >= 0) peer.reset(fd);
    });
    const int rc =
        MsIAttach(&conn_, u"-", u"-", 0, u"127.0.0.1", port.c_str(), 4, 0, nullptr, 0, 0, 0, nullptr, 0);
    server.join();
    EXPECT_EQ(rc, MSENILAYER);
    EXPECT_EQ(conn_.old_connect, 1);
    EXPECT_EQ(conn_.atstate, MS_AS_DETACHED);
    EXPECT_EQ(conn_.last_ni_rc, NIECONN_REFUSED);
    ExpectDetached();
}

TEST_F(MsAttach, ReattachLogsOutFirst) {
    ASSERT_EQ(Attach(u"CLIENT_77", 1), 0);
    const int first = static_cast<int>(Login()->num("conn"));
    conn_.ms_timeS = 2500;  // what the caller set outlives the detach within the attach
    ASSERT_EQ(Attach(u"CLIENT_77", 1), 0);
    EXPECT_EQ(conn_.ms_timeS, 2500);
    auto logout = ms_.expect(R"("dir": "in", "msiflag": 4)");
    ASSERT_TRUE(logout.has_value());
    EXPECT_EQ(logout->num("conn"), first);
    EXPECT_NE(Login()->num("conn"), first);
}

// ---- release information

TEST_F(MsAttach, ReleaseInformationBeforeTheLogin) {
    ASSERT_TRUE(ms_.ok("set", R"("relinfo": {"subsystem": 4242})"));
    int subsystem = 17;
    ASSERT_EQ(Attach(u"-", 0, 0, u"753_REL", &subsystem), 0);
    EXPECT_EQ(subsystem, 4242);
    auto rel = ms_.expect(R"("dir": "in", "opcode": 67)");
    ASSERT_TRUE(rel.has_value());
    EXPECT_EQ(rel->num("data_len"), 74);
    EXPECT_EQ(rel->num("msflag"), MS_REQUEST);
    EXPECT_EQ(rel->num("property"), 7);
    EXPECT_EQ(rel->str("release"), "753_REL");
    EXPECT_EQ(rel->num("rel_num1"), 753);
    EXPECT_EQ(rel->num("rel_num2"), 1425);
    EXPECT_EQ(rel->num("rel_num3"), 7);
    EXPECT_EQ(rel->num("subsystem"), 17);
    ASSERT_TRUE(Login().has_value());
    EXPECT_LT(rel->num("seq"), ms_.records(R"("login": true)").front().num("seq"));
    MsIDetach(&conn_);

    // Ten characters fill the field; one more is no release the server knows.
    for (const auto& [given, sent] : {std::pair{u"753_RELEAS", "753_RELEAS"}, {u"753_RELEASE", ""}}) {
        SCOPED_TRACE(sent);
        ASSERT_EQ(Attach(u"-", 0, 0, given, &subsystem), 0);
        auto next = ms_.expect(R"("dir": "in", "opcode": 67)");
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->str("release"), sent);
        EXPECT_EQ(ms_test::U8(conn_.release), sent);
        MsIDetach(&conn_);
    }
}

TEST_F(MsAttach, ReleaseInformationRefused) {
    const struct {
        const char* relinfo;
        int rc;
        bool attached;
    } cases[] = {
        {R"("retcode": 33)", MSERESTART, true},
        {R"("retcode": 29)", MSOP_KERNEL_INCOMPATIBLE, false},
        {R"("retcode": 5)", MSOP_ACCESS_DENIED, false},
        {R"("retcode": 0, "data_length": 48, "subsystem": 99)", MSEHEADERINCOMPLETE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relinfo);
        ASSERT_TRUE(ms_.ok("set", std::string(R"("relinfo": {)") + c.relinfo + "}"));
        int subsystem = 17;
        std::string text;
        {
            vuntest::TraceFile trace(1);
            EXPECT_EQ(Attach(u"-", 0, 0, u"753_REL", &subsystem), c.rc);
            text = trace.Text();
        }
        EXPECT_EQ(subsystem, 17);
        EXPECT_EQ(conn_.attached, c.attached ? 1 : 0);
        EXPECT_TRUE(ms_.records(R"("login": true)").empty());
        if (c.rc == MSOP_KERNEL_INCOMPATIBLE) {
            EXPECT_NE(
                text.find("***LOG Q1K=> MsIAttachEx: compatibility check failed, Kernel not compatible with "
                          "system"),
                std::string::npos)
                << text;
        }
        MsIDetach(&conn_);
        if (!c.attached) ExpectDetached();
    }
}

// A silent server: the release information waits ms_timeL, not for ever.
TEST_F(MsAttach, SilentReleaseInformationTimesOut) {
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": 67}, "reply": {"ignore": true})"));
    conn_.ms_timeL = 500;
    EXPECT_EQ(Attach(u"-", 0, 0, u"753_REL"), MSEWAKEUP);
    ExpectDetached();
}

// The request as its table gives it: 70 bytes without a subsystem number.
TEST(MsReleaseInfo, RequestBytes) {
    unsigned char buf[80];
    std::memset(buf, 0xEE, sizeof buf);
    int len = 0;
    ASSERT_EQ(MsSetRelInfoForClientBuf(u"CLIENT_A", u"753_RELEASE", 1, -2, 0xFFFFFFF0u, buf, &len), 0);
    ASSERT_EQ(len, 70);
    std::string want = std::string("\x43\x00\x01\x00", 4) + "CLIENT_A" + std::string(32, '\0') +
                       std::string("\0\0\0\x07", 4) + "753_RELEAS" + std::string("\0\0\0\x01", 4) +
                       std::string("\xff\xff\xff\xfe", 4) + std::string("\xff\xff\xff\xf0", 4);
    EXPECT_EQ(ms_test::Hex(buf, 70), ms_test::Hex(want));
    EXPECT_EQ(buf[70], 0xEE);
    // A short text is zero-filled, no name leaves zeros.
    ASSERT_EQ(MsSetRelInfoForClientBuf(nullptr, u"753", 0, 0, 0, buf, &len), 0);
    EXPECT_EQ(ms_test::Hex(buf + 4, 40), std::string(80, '0'));
    EXPECT_EQ(ms_test::Hex(buf + 48, 10), "37353300000000000000");
    EXPECT_EQ(MsSetRelInfoForClientBuf(nullptr, u"753", 0, 0, 0, nullptr, &len), MSEINVAL);
}

TEST_F(MsAttach, ReleaseInformationOnItsOwn) {
    ASSERT_EQ(Attach(), 0);
    ASSERT_TRUE(ms_.ok("set", R"("relinfo": {"subsystem": 31})"));
    int subsystem = 5;
    // One-way: the number stays.
    EXPECT_EQ(
        MsISetRelInfoForClient(&conn_, u"CLIENT_A", u"R1", 1, 2, 3, &subsystem, 0, -2, nullptr, nullptr), 0);
    auto one = ms_.expect(R"("dir": "in", "opcode": 67)");
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->num("msflag"), MS_ONE_WAY);
    EXPECT_EQ(one->str("client_name"), "CLIENT_A");
    EXPECT_EQ(subsystem, 5);
    EXPECT_EQ(
        MsISetRelInfoForClient(&conn_, u"CLIENT_A", u"R1", 1, 2, 3, &subsystem, 1, 10000, nullptr, nullptr),
        0);
    EXPECT_EQ(subsystem, 31);
    EXPECT_EQ(MsSetRelInfoForClient(u"CLIENT_A", u"R1", 1, 2, 3, 1, 1000),
              MSEINVAL);  // the process's: not attached
}

// ---- arguments and connects

TEST_F(MsAttach, RefusedBeforeAnyConnect) {
    EXPECT_EQ(MsIAttach(&conn_, u"-", u"-", 0, nullptr, service_.c_str(), 4, 0, nullptr, 0, 0, 0, nullptr, 0),
              MSEINVAL);
    EXPECT_EQ(MsIAttach(&conn_, u"-", u"-", 0, u"127.0.0.1", nullptr, 4, 0, nullptr, 0, 0, 0, nullptr, 0),
              MSEINVAL);
    EXPECT_EQ(Attach(u"-", 0, 3), MSEINVAL);
    EXPECT_EQ(Attach(u"CLIENT_\u00e9", 1), MSEINVAL);  // F24: not in the network code page
    {
        vuntest::TraceFile trace(1);
        EXPECT_EQ(MsAttachJ2EE2(u"J2EE_1", 1, u"127.0.0.1", service_.c_str(), 4, "x", 1, nullptr, nullptr, 0),
                  MSEINTERN);
        EXPECT_NE(trace.Text().find("*** ERROR => MsAttachJ2EE2: type [4] is not allowed ["),
                  std::string::npos)
            << trace.Text();
    }
    EXPECT_EQ(ms_.acceptedConn(300), 0);
    EXPECT_EQ(Attach(u"-", 0, 2), 0);
    EXPECT_EQ(Login()->num("domain"), 2);
}

// A connect that fails, or is still pending at the time-out, closes its
// handle; the record keeps its settings and the NI code, which MsErrSet
// (the logon-group road's error record) then names.
TEST_F(MsAttach, ConnectsThatFail) {
    const vuntest::ClosedPort closed;
    descriptors_ = ms_test::OpenDescriptors();
    conn_.ms_timeL = 7000;
    conn_.ms_timeS = 2500;
    conn_.ms_timeR = 100;
    EXPECT_EQ(
        MsIAttach(&conn_, u"-", u"-", 0, u"127.0.0.1", closed.c_str(), 4, 0, nullptr, 0, 0, 0, nullptr, 0),
        MSENILAYER);
    EXPECT_EQ(conn_.last_ni_rc, NIECONN_REFUSED);
    EXPECT_EQ(conn_.ms_timeL, 7000);
    EXPECT_EQ(conn_.ms_timeS, 2500);
    EXPECT_EQ(conn_.ms_timeR, 100);
    ExpectDetached();
    MsIErrSet(&conn_, MSENILAYER);
    EXPECT_EQ(Field(ERR_FLD_RC), std::to_string(NIECONN_REFUSED));
    EXPECT_EQ(Field(ERR_FLD_COMPONENT), "NI (network interface)");

    ni_test::FullBacklog backlog;
    const std::u16string port = ms_test::Port(backlog.port());
    descriptors_ = ms_test::OpenDescriptors();
    conn_.ms_timeL = 500;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        MsIAttach(&conn_, u"-", u"-", 0, u"127.0.0.1", port.c_str(), 4, 0, nullptr, 0, 0, 0, nullptr, 0),
        MSENILAYER);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(conn_.last_ni_rc, NIECONN_PENDING);
    EXPECT_EQ(conn_.ms_timeL, 500);
    EXPECT_EQ(conn_.atstate, MS_AS_DETACHED);
    ExpectDetached();
}

// The own service goes into the login as its port; one that names no port
// (unknown, or too long for a service name) ends the attach.
TEST_F(MsAttach, OwnServiceLookedUp) {
    ASSERT_EQ(MsIAttach(&conn_, u"CLIENT_77", u"telnet", 1, u"127.0.0.1", service_.c_str(), 4, 0, nullptr, 0,
                        0, 0, nullptr, 0),
              0);
    EXPECT_EQ(Login()->num("servno"), 23);
    MsIDetach(&conn_);
    const struct {
        std::string service;
        const char* code;
    } cases[] = {
        {"no_such_vun_service", "NIESERV_UNKNOWN"},
        {std::string(31, 'q'), "NIESERV_UNKNOWN"},
        {std::string(32, 'q'), "NIEINVAL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        std::string text;
        {
            vuntest::TraceFile trace(1);
            EXPECT_EQ(MsIAttach(&conn_, u"CLIENT_77", U16(c.service).c_str(), 1, u"127.0.0.1",
                                service_.c_str(), 4, 0, nullptr, 0, 0, 0, nullptr, 0),
                      MSENILAYER);
            text = trace.Text();
        }
        EXPECT_NE(text.find("*** ERROR => MsIAttachEx: NiServToNo " + c.service + " (rc=" + c.code + ")"),
                  std::string::npos)
            << text;
        ExpectDetached();
        EXPECT_FALSE(ms_.expect(R"("login": true)", 300).has_value());
    }
}

// The login reply of version 4 from "MSG_SERVER" to "-", typed from the header table.
std::string LoginReply(unsigned char supportMask) {
    std::string b = std::string("**MESSAGE**") + '\0' + '\x04' + '\0' + "-" + std::string(39, ' ');
    b += std::string{'\0', '\0', '\0', static_cast<char>(supportMask)};
    b += std::string(8, '\0') + '\x03' + '\x08' + "MSG_SERVER" + std::string(30, ' ') + std::string(2, '\0');
    return b;
}

TEST_F(MsAttach, AsynchronousAttachWaitsForTheSocket) {
    ni_test::FullBacklog server;
    const std::u16string port = ms_test::Port(server.port());
    NI_HDL* hdl = nullptr;
    ASSERT_EQ(MsAttachAsync(u"-", u"-", 0, u"127.0.0.1", port.c_str(), 0, &hdl), MSENISELWRITE);
    MS_CONNECTION* my = MsGetMyConn();
    ASSERT_EQ(hdl, &my->hdl);
    EXPECT_EQ(my->atstate, MS_AS_CONNECT);
    EXPECT_EQ(my->ms_timeL, 0);
    EXPECT_EQ(MsIsAttached(), 0);
    // Taking the fillers off lets the pending connect through.
    const int fd = server.acceptOther();
    ASSERT_GE(fd, 0);

    // As a caller would: the NI select set tells writable, then readable.
    NISEL* set = nullptr;
    ASSERT_EQ(NiSelNewSet(&set), 0);
    auto wait = [&](unsigned char mode) {
        NiSelClear(set, *hdl, 255);
        EXPECT_EQ(NiSelSet(set, *hdl, mode, nullptr), 0);
        unsigned char r = 0, w = 0, c = 0;
        const void* data = nullptr;
        EXPECT_EQ(NiSelSelect(set, 20000), 0);
        EXPECT_EQ(NiSelNext(set, &r, &w, &c, &data), *hdl);
        return mode == NI_WRITE ? w : r;
    };
    EXPECT_EQ(wait(NI_WRITE), 1);
    ASSERT_EQ(MsAttachAsync(u"-", u"-", 0, u"127.0.0.1", port.c_str(), 0, &hdl), MSENISELREAD);
    EXPECT_EQ(my->atstate, MS_AS_LOGIN);
    std::string login;
    ASSERT_TRUE(ms_test::ReadFrame(fd, &login));
    EXPECT_EQ(login.size(), 110u);
    EXPECT_EQ(login[67], MS_LOGIN_2);
    ASSERT_TRUE(ms_test::SendAll(fd, ms_test::Framed(LoginReply(1))));
    EXPECT_EQ(wait(NI_READ), 1);
    EXPECT_EQ(MsAttachAsync(u"-", u"-", 0, u"127.0.0.1", port.c_str(), 0, &hdl), 0);
    EXPECT_EQ(MsIsAttached(), 1);
    unsigned char withHostname = 0;
    EXPECT_EQ(MsLgWithHostname(&withHostname), 0);
    EXPECT_EQ(withHostname, 1);
    NiSelClear(set, *hdl, 255);
    NiSelDestroySet(&set);
    ::MsDetach();
    EXPECT_EQ(MsIsAttached(), 0);
}

// Through the test router with a password: it never shows.
TEST_F(MsAttach, ThroughTheRouter) {
    vuntest::TestRouter router({"--password", "secret"});
    ASSERT_GT(router.port(), 0);
    const std::u16string route = U16(router.hop() + "/P/secret/H/127.0.0.1");
    std::string text;
    {
        vuntest::TraceFile trace(2);
        EXPECT_EQ(MsIAttach(&conn_, u"-", u"-", 0, route.c_str(), service_.c_str(), 4, 0, nullptr, 0, 0, 0,
                            nullptr, 0),
                  0);
        MsIDetach(&conn_);
        vuntest::TestRouter refusing({"--mode", "rterr", "-94"});
        const std::u16string refused = U16(refusing.hop() + "/P/secret/H/127.0.0.1");
        EXPECT_EQ(MsIAttach(&conn_, u"-", u"-", 0, refused.c_str(), service_.c_str(), 4, 0, nullptr, 0, 0, 0,
                            nullptr, 0),
                  MSENILAYER);
        text = trace.Text();
    }
    EXPECT_EQ(MsILastNiRc(&conn_), 0);  // the detach's reset
    // The refusal comes back on the login's write or read, whichever meets it.
    EXPECT_NE(text.find("MsIAttachEx: connect to /H/127.0.0.1/S/" + std::to_string(router.port()) +
                        "/P/***/H/127.0.0.1 / " + ms_.service()),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("NIEROUT_PERM_DENIED"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    for (int f = 0; f < ERR_INFO_FIELDS; ++f) EXPECT_EQ(Field(f).find("secret"), std::string::npos);
    ExpectDetached();
}

// Quiet connects switch the connect traces off and put back what was on,
// once the last quiet connect ended.
TEST_F(MsAttach, QuietConnectKeepsTheCallersTraceMask) {
    const uint64_t ni = niTraceMask.load(), si = NiGetSiTrace();
    const vuntest::ClosedPort closed;
    auto quiet = [&](MS_CONNECTION* c, const std::u16string& port, int* rc) {
        *rc = MsIAttach(c, u"-", u"-", 0, u"127.0.0.1", port.c_str(), 4, 0, nullptr, 0, 0, 0, nullptr, 1);
    };
    NiEnableTrace(NI_TRC_CONNECT);
    NiEnableSiTrace(0x100);
    {
        vuntest::TraceFile trace(1);
        int rc = 0;
        quiet(&conn_, closed.text(), &rc);
        EXPECT_EQ(rc, MSENILAYER);
        EXPECT_EQ(trace.Text().find("NiBufConnect"), std::string::npos) << trace.Text();
    }
    EXPECT_NE(niTraceMask.load() & NI_TRC_CONNECT, 0u);
    EXPECT_NE(NiGetSiTrace() & 0x100, 0u);

    // Overlapping: the bits stay off until the longer one ends. The longer
    // one waits on a full backlog until the test closes that listener.
    std::optional<ni_test::FullBacklog> backlog(std::in_place);
    MS_CONNECTION slow;
    slow.ms_timeL = 120000;
    int slowRc = 0;
    std::thread t([&, port = ms_test::Port(backlog->port())] { quiet(&slow, port, &slowRc); });
    for (int i = 0; i < 120000 && (niTraceMask.load() & NI_TRC_CONNECT) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(niTraceMask.load() & NI_TRC_CONNECT, 0u) << "the slow connect never began";
    int rc = 0;
    quiet(&conn_, closed.text(), &rc);
    EXPECT_EQ(niTraceMask.load() & NI_TRC_CONNECT, 0u);
    EXPECT_EQ(NiGetSiTrace() & 0x100, 0u);
    backlog.reset();  // refuses the pending connect at its next try
    t.join();
    MsIFreeResource(&slow);
    EXPECT_EQ(slowRc, MSENILAYER);
    EXPECT_NE(niTraceMask.load() & NI_TRC_CONNECT, 0u);

    // A caller's mask with the bits off stays so.
    NiDisableTrace(NI_TRC_CONNECT);
    NiDisableSiTrace(0x100);
    quiet(&conn_, closed.text(), &rc);
    EXPECT_EQ(niTraceMask.load() & NI_TRC_CONNECT, 0u);
    EXPECT_EQ(NiGetSiTrace() & 0x100, 0u);
    niTraceMask = ni;
    NiSetSiTrace(si);
}

TEST_F(MsAttach, OwnNameOf41Characters) {
    const std::u16string name = u"  APP 1_" + std::u16string(33, u'X');  // 41
    ASSERT_EQ(Attach(name, 1), 0);
    EXPECT_EQ(ms_test::U8(conn_.myname_token), "  APP");
    EXPECT_EQ(ms_test::U8n(conn_.myname, MS_NAME_LEN), U8(name.substr(0, 40).c_str()));
    EXPECT_EQ(Login()->str("fromname"), U8(name.substr(0, 40).c_str()));
}

// ---- TLS through a recording table

struct TlsRecord {
    int creates = 0, starts = 0;
    std::string credName, target;
    int role = 0, authType = -1, timeout = 0;
    bool secondName = true;
    int createRc = 0, startRc = 0;
};
TlsRecord tls;
int credential;

const MS_TLS_FUNCS recordingTls = {
    [](const VUN_UTF16* name, int role, const VUN_UTF16*, int, int, MS_SSL_CRED_HDL* out) {
        ++tls.creates;
        tls.credName = U8(name);
        tls.role = role;
        if (tls.createRc == 0) *out = &credential;
        return tls.createRc;
    },
    [](MS_SSL_CRED_HDL, int, const VUN_UTF16*, int, int, unsigned char*) { return 0; },
    [](NI_HDL, const VUN_UTF16* target, const VUN_UTF16* second, int authType, MS_SSL_CRED_HDL cred,
       int timeout) {
        ++tls.starts;
        tls.target = target != nullptr ? U8(target) : "(null)";
        tls.secondName = second != nullptr;
        tls.authType = cred == &credential ? authType : -99;
        tls.timeout = timeout;
        return tls.startRc;
    },
};

class MsAttachTls : public MsAttach {
protected:
    void SetUp() override {
        MsAttach::SetUp();
        MsIForgetTlsForTest();
        tls = TlsRecord{};
        MsSetTlsFuncs(&recordingTls);
    }
    void TearDown() override {
        MsAttach::TearDown();
        MsSetTlsFuncs(nullptr);
        MsIForgetTlsForTest();
    }
};

TEST_F(MsAttachTls, CredentialOnceAndTheHostChecked) {
    ASSERT_EQ(MsISetSSLParam(&conn_, 1, 7, u"/pse/client.pse"), 0);
    conn_.ms_timeL = 6000;
    ASSERT_EQ(Attach(), 0);
    EXPECT_EQ(tls.creates, 1);
    EXPECT_EQ(tls.credName, "/pse/client.pse");
    EXPECT_EQ(tls.role, 1);
    EXPECT_EQ(tls.starts, 1);
    EXPECT_EQ(tls.target, "127.0.0.1");
    EXPECT_FALSE(tls.secondName);
    EXPECT_EQ(tls.authType, 7);
    EXPECT_EQ(tls.timeout, 6000);
    // A re-attach keeps TLS.
    ASSERT_EQ(Attach(), 0);
    EXPECT_EQ(tls.creates, 1);
    EXPECT_EQ(tls.starts, 2);
    // A route string names its last hop's host.
    MsIDetach(&conn_);
    vuntest::TestRouter router;
    const std::u16string route = U16(router.hop() + "/H/localhost");
    ASSERT_EQ(MsISetSSLParam(&conn_, 1, 7, nullptr), 0);
    ASSERT_EQ(
        MsIAttach(&conn_, u"-", u"-", 0, route.c_str(), service_.c_str(), 4, 0, nullptr, 0, 0, 0, nullptr, 0),
        0);
    EXPECT_EQ(tls.target, "localhost");
}

TEST_F(MsAttachTls, DefaultCredentialForAnEmptyPath) {
    ASSERT_EQ(MsISetSSLParam(&conn_, 1, 0, u""), 0);
    ASSERT_EQ(Attach(), 0);
    EXPECT_EQ(tls.credName, "**DEFAULT**");
    EXPECT_EQ(tls.role, 3);
}

// A failed credential or TLS start ends the attach without a login, and
// the record keeps its TLS switch: the next attach starts TLS again.
TEST_F(MsAttachTls, FailuresNeverFallBackToClearText) {
    ASSERT_EQ(MsISetSSLParam(&conn_, 1, 9, u"/pse/A.pse"), 0);
    conn_.ms_timeL = 7000;
    tls.createRc = SSSLERR_INIT_FIRST;
    {
        vuntest::TraceFile trace(1);
        EXPECT_EQ(Attach(), MSESSLLAYER);
        EXPECT_NE(trace.Text().find("*** ERROR => MsIAttachEx: VunSSLCreateCredHdl failed ("),
                  std::string::npos)
            << trace.Text();
    }
    EXPECT_EQ(ms_.acceptedConn(300), 0);
    EXPECT_EQ(MsISetSSLParam(&conn_, 1, 9, u"/pse/B.pse"), 0);  // the path was forgotten
    tls.createRc = 0;
    tls.startRc = NIECONN_BROKEN;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(Attach(), MSESSLLAYER);
        EXPECT_EQ(tls.starts, attempt);
        EXPECT_EQ(tls.authType, 9);
        EXPECT_EQ(tls.timeout, 7000);
        EXPECT_EQ(conn_.ssl, 1);
        ExpectDetached();
    }
    EXPECT_TRUE(ms_.records(R"("login": true)").empty());
    // A login the server refuses detaches the record; TLS stays on it.
    tls.startRc = 0;
    ASSERT_TRUE(ms_.ok("login", R"("count": 1, "mserrno": -20)"));
    EXPECT_EQ(Attach(), MSEACCESSDENIED);
    EXPECT_EQ(tls.starts, 3);
    EXPECT_EQ(conn_.ssl, 1);
    EXPECT_EQ(conn_.auth_type, 9);
    ExpectDetached();
    ASSERT_EQ(Attach(), 0);
    EXPECT_EQ(tls.starts, 4);
    EXPECT_EQ(tls.authType, 9);
    MsIDetach(&conn_);

    // The version retry keeps TLS.
    tls.startRc = 0;
    ASSERT_EQ(MsISetSSLParam(&conn_, 1, 0, nullptr), 0);
    ASSERT_TRUE(ms_.ok("login", R"("count": 1, "mserrno": -12)"));
    const int before = tls.starts;
    ASSERT_EQ(Attach(), 0);
    EXPECT_EQ(tls.starts, before + 2);
    EXPECT_EQ(conn_.ssl, 1);
}

// A TLS login answered by a close is no old server's: the attach fails and
// no old login goes out in clear.
TEST_F(MsAttachTls, CloseAfterATlsLoginIsNoOldServer) {
    ASSERT_EQ(MsISetSSLParam(&conn_, 1, 7, u"/pse/client.pse"), 0);
    ASSERT_TRUE(ms_.ok("login", R"("count": 1, "reply": {"close": "fin"})"));
    EXPECT_EQ(Attach(), MSECONNECTFAILED);
    ExpectDetached();
    EXPECT_EQ(conn_.ssl, 1);
    ASSERT_TRUE(Login().has_value());
    EXPECT_FALSE(ms_.expect(R"("dir": "in", "msiflag": 3)", 300).has_value());
}

// An asynchronous TLS attach: TLS starts once the pending connect is
// writable, with the asynchronous time-out 0.
TEST_F(MsAttachTls, AsynchronousAttach) {
    ASSERT_EQ(MsISetSSLParam(&conn_, 1, 7, u"/pse/client.pse"), 0);
    conn_.ms_timeS = 2500;
    conn_.ms_timeR = 100;
    NI_HDL* hdl = nullptr;
    ASSERT_EQ(AttachAsync(&hdl, service_), MSENISELWRITE);
    EXPECT_EQ(tls.starts, 0);
    EXPECT_EQ(conn_.ms_timeL, 0);
    EXPECT_EQ(conn_.ms_timeS, 0);
    EXPECT_EQ(conn_.ms_timeR, 0);
    ASSERT_EQ(Ready(*hdl, NI_WRITE), 1);
    ASSERT_EQ(AttachAsync(&hdl, service_), MSENISELREAD);
    EXPECT_EQ(tls.starts, 1);
    EXPECT_EQ(tls.authType, 7);
    EXPECT_EQ(tls.timeout, 0);
    ASSERT_EQ(Ready(*hdl, NI_READ), 1);
    ASSERT_EQ(AttachAsync(&hdl, service_), 0);
    EXPECT_EQ(conn_.attached, 1);
    EXPECT_EQ(tls.starts, 1);
}

// A pending connect refused while the caller waits: the login's write
// finds it, the record is detached, and TLS stays for the next attach,
// which starts TLS before its login.
TEST_F(MsAttachTls, RefusedPendingConnectKeepsTls) {
    ASSERT_EQ(MsISetSSLParam(&conn_, 1, 7, u"/pse/client.pse"), 0);
    std::optional<ni_test::FullBacklog> backlog(std::in_place);
    const std::u16string port = ms_test::Port(backlog->port());
    NI_HDL* hdl = nullptr;
    ASSERT_EQ(AttachAsync(&hdl, port), MSENISELWRITE);
    backlog.reset();  // refuses the pending connect at its next try
    ASSERT_EQ(Ready(*hdl, NI_WRITE), 1);
    descriptors_ = ms_test::OpenDescriptors() - 1;
    EXPECT_EQ(AttachAsync(&hdl, port), MSECONNECTFAILED);
    EXPECT_EQ(tls.starts, 1);
    EXPECT_EQ(conn_.ssl, 1);
    EXPECT_EQ(conn_.auth_type, 7);
    EXPECT_EQ(conn_.atstate, MS_AS_DETACHED);
    ExpectDetached();
    ASSERT_EQ(Attach(), 0);
    EXPECT_EQ(tls.starts, 2);
    EXPECT_EQ(tls.authType, 7);
}

// NI's UNIX-domain path for a port, in a folder of the test, with local
// connects on: an asynchronous connect to a listener there completes at
// once, where over TCP it is always still pending.
class LocalListener {
public:
    LocalListener() : dir_("msuds") {
        savedPath_.resize(NI_UDS_PATH_UNITS);
        NI_PARAM_DATA p{};
        p.param = NIP_UDS_PATH;
        p.value.ucptr_val = savedPath_.data();
        NiGetParamEx(&p);
        savedLocal_ = NiGetParam(NIP_CONNLOCAL);
        std::u16string pattern = U16(dir_.path() + "/.vunstream%d");
        p.datatype = NI_DT_UCPTR;
        p.value.ucptr_val = pattern.data();
        ok_ = NiSetParamEx(&p) == 0 && NiSetParam(NIP_CONNLOCAL, 1) == 0;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s/.vunstream%d", dir_.path().c_str(), closed_.port());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok_ = ok_ && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    }
    ~LocalListener() {
        ::close(fd_);
        NI_PARAM_DATA p{};
        p.param = NIP_UDS_PATH;
        p.datatype = NI_DT_UCPTR;
        p.value.ucptr_val = savedPath_.data();
        NiSetParamEx(&p);
        NiSetParam(NIP_CONNLOCAL, savedLocal_);
    }
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;
    bool ok() const { return ok_; }
    // The port whose path it listens at (nobody listens there over TCP).
    const std::u16string& service() const { return closed_.text(); }

private:
    vuntest::TempDir dir_;
    vuntest::ClosedPort closed_;
    std::u16string savedPath_;
    int savedLocal_ = 0;
    int fd_ = -1;
    bool ok_ = false;
};

// A connect done at once enters the handle into the select set for its TLS
// handshake, here the caller's set, and the login follows; a set that cannot
// take the handle ends the attach before TLS, and the record keeps TLS.
TEST_F(MsAttachTls, AsynchronousConnectDoneAtOnce) {
    LocalListener local;
    ASSERT_TRUE(local.ok());
    ASSERT_EQ(MsISetSSLParam(&conn_, 1, 7, u"/pse/client.pse"), 0);
    NISEL* set = nullptr;
    ASSERT_EQ(NiSelNewSet(&set), 0);
    ASSERT_EQ(MsISetSelectSet(&conn_, set), 0);
    NI_HDL* hdl = nullptr;
    EXPECT_EQ(AttachAsync(&hdl, local.service()), MSENISELREAD);
    EXPECT_EQ(tls.starts, 1);
    NISEL* other = nullptr;
    ASSERT_EQ(NiSelNewSet(&other), 0);
    EXPECT_EQ(NiSelSet(other, *hdl, NI_READ, nullptr), NIEINVAL);  // it is in the caller's set
    MsIDetach(&conn_);

    // A set of two, full.
    NISEL* full = nullptr;
    ASSERT_EQ(NiSelNewSet2(&full, 2), 0);
    NI_HDL members[2] = {NI_INVALID_HDL, NI_INVALID_HDL};
    for (NI_HDL& m : members) {
        ASSERT_EQ(NiBufHandle(u"127.0.0.1", service_.c_str(), 5000, &m), 0);
        ASSERT_EQ(NiSelSet(full, m, NI_READ, nullptr), 0);
    }
    ASSERT_EQ(MsISetSSLParam(&conn_, 1, 7, nullptr), 0);
    ASSERT_EQ(MsISetSelectSet(&conn_, full), 0);
    const int descriptors = ms_test::OpenDescriptors();
    std::string text;
    {
        vuntest::TraceFile trace(1);
        EXPECT_EQ(AttachAsync(&hdl, local.service()), MSENILAYER);
        text = trace.Text();
    }
    EXPECT_NE(text.find("*** ERROR => MsIAttachEx: NiSelSet failed (rc="), std::string::npos) << text;
    EXPECT_EQ(tls.starts, 1);
    EXPECT_EQ(conn_.ssl, 1);
    EXPECT_EQ(conn_.selset, full);
    EXPECT_EQ(conn_.hdl, NI_INVALID_HDL);
    EXPECT_EQ(conn_.attached, 0);
    EXPECT_EQ(conn_.atstate, MS_AS_DETACHED);
    EXPECT_EQ(ms_test::OpenDescriptors(), descriptors);
    for (NI_HDL m : members) NiCloseHandle(m);
    NiSelDestroySet(&full);
    NiSelDestroySet(&other);
    NiSelDestroySet(&set);
}

// ---- J2EE forms

TEST_F(MsAttach, J2eeLoginDataAndReply) {
    ASSERT_TRUE(ms_.ok("login", R"("count": 1, "data": "5245504c59")"));
    std::vector<unsigned char> reply(MS_MAX_DATA, 0xEE);
    int replyLen = -1;
    ASSERT_EQ(MsAttachJ2EE(u"J2EE_1", 1, u"127.0.0.1", service_.c_str(), 1, "LOGIN-DATA", 10, reply.data(),
                           &replyLen, 0),
              0);
    EXPECT_EQ(replyLen, 5);
    EXPECT_EQ(std::string(reply.begin(), reply.begin() + 6), "REPLY\xEE");
    auto login = Login();
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->num("msiflag"), MS_J2EE_LOGIN);
    EXPECT_EQ(login->num("domain"), 1);
    EXPECT_EQ(login->str("data_hex"), ms_test::Hex(std::string("LOGIN-DATA")));
    ::MsDetach();
    const struct {
        unsigned char kind, iflag;
    } kinds[] = {{1, MS_J2EE_LOGIN_2}, {2, MS_J2EE_LOGIN}, {3, MS_J2EE_LOGIN_3}};
    for (const auto& k : kinds) {
        ASSERT_EQ(MsAttachJ2EE2(u"J2EE_1", 1, u"127.0.0.1", service_.c_str(), k.kind, nullptr, 0, nullptr,
                                nullptr, 0),
                  0);
        EXPECT_EQ(Login()->num("msiflag"), k.iflag);
        ::MsDetach();
    }
    ASSERT_EQ(MsAttachJ2EE(u"J2EE_1", 1, u"127.0.0.1", service_.c_str(), 0, nullptr, 0, nullptr, nullptr, 0),
              0);
    EXPECT_EQ(Login()->num("msiflag"), MS_J2EE_LOGIN_2);
    ::MsDetach();
}

}  // namespace
