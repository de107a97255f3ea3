// The attach against the test message server: login replies of every kind,
// the version negotiation and its retry, the old login, the release
// information, refused arguments, connects that fail or wait, the
// asynchronous state machine, a route through the test router, quiet mode,
// the own name, TLS through a recording table, and the J2EE forms.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
        MsIEnableOldConnect(1);
    }
    int Attach(const std::u16string& name = u"-", unsigned char types = 0, unsigned char domain = 0,
               const VUN_UTF16* release = nullptr, int* subsystem = nullptr) {
        return MsIAttach(&conn_, name.c_str(), u"-", types, u"127.0.0.1", service_.c_str(), 4, domain,
                         release, 753, 1425, 7, subsystem, 0);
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
    for (int mask : {1, 0}) {
        SCOPED_TRACE(mask);
        ASSERT_TRUE(ms_.ok("set", "\"support_mask\": " + std::to_string(mask)));
        ASSERT_EQ(Attach(u"CLIENT_77", 0x05, 2), 0);
        EXPECT_EQ(conn_.attached, 1);
        EXPECT_EQ(conn_.version_neg, 4);
        EXPECT_EQ(MsILgWithHostname(&conn_), mask);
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

TEST_F(MsAttach, ReattachLogsOutFirst) {
    ASSERT_EQ(Attach(u"CLIENT_77", 1), 0);
    const int first = static_cast<int>(Login()->num("conn"));
    ASSERT_EQ(Attach(u"CLIENT_77", 1), 0);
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

TEST_F(MsAttach, ConnectsThatFail) {
    const vuntest::ClosedPort closed;
    descriptors_ = ms_test::OpenDescriptors();
    EXPECT_EQ(
        MsIAttach(&conn_, u"-", u"-", 0, u"127.0.0.1", closed.c_str(), 4, 0, nullptr, 0, 0, 0, nullptr, 0),
        MSENILAYER);
    EXPECT_EQ(conn_.last_ni_rc, 0);  // reset by the detach
    ExpectDetached();

    ni_test::FullBacklog backlog;
    const std::u16string port = ms_test::Port(backlog.port());
    descriptors_ = ms_test::OpenDescriptors();
    conn_.ms_timeL = 500;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        MsIAttach(&conn_, u"-", u"-", 0, u"127.0.0.1", port.c_str(), 4, 0, nullptr, 0, 0, 0, nullptr, 0),
        MSENILAYER);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    ExpectDetached();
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

TEST_F(MsAttachTls, FailuresNeverFallBackToClearText) {
    ASSERT_EQ(MsISetSSLParam(&conn_, 1, 0, u"/pse/A.pse"), 0);
    tls.createRc = SSSLERR_INIT_FIRST;
    EXPECT_EQ(Attach(), MSESSLLAYER);
    EXPECT_EQ(ms_.acceptedConn(300), 0);
    EXPECT_EQ(MsISetSSLParam(&conn_, 1, 0, u"/pse/B.pse"), 0);  // the path was forgotten
    tls.createRc = 0;
    tls.startRc = NIECONN_BROKEN;
    EXPECT_EQ(Attach(), MSESSLLAYER);
    ExpectDetached();
    EXPECT_TRUE(ms_.records(R"("login": true)").empty());

    // The version retry keeps TLS.
    tls.startRc = 0;
    ASSERT_EQ(MsISetSSLParam(&conn_, 1, 0, nullptr), 0);
    ASSERT_TRUE(ms_.ok("login", R"("count": 1, "mserrno": -12)"));
    const int before = tls.starts;
    ASSERT_EQ(Attach(), 0);
    EXPECT_EQ(tls.starts, before + 2);
    EXPECT_EQ(conn_.ssl, 1);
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
