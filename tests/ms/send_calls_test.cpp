// The message sending calls, checked at the test message server: receiver,
// type, key, flags and mserrno of each, their refusals before sending, the
// acknowledgement's result, and an admin block built and read by the
// library's codec and by the peer's independent oracle.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_internal.h"
#include "support/test_msgserver.h"
#include "support/trace_file.h"

namespace {

using ms_test::U16;
using vuntest::Json;

// Each test gets its own message server process and an attached connection. A test makes a call,
// then reads from the server's record what arrived, so the checks do not depend on the library's
// own view of the message.
class MsSendCalls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ms_.running());
        ASSERT_EQ(MsIInit(), 0);
        ASSERT_EQ(::MsAttach(u"-", u"-", 0, u"127.0.0.1", service_.c_str()), 0);
        // Waits until the server has recorded the login, so that what the tests look for
        // afterwards comes from their own calls.
        ASSERT_TRUE(ms_.expect(R"("login": true)").has_value());
    }
    // Runs even when SetUp stopped at a failed ASSERT, so the detach may meet a connection that
    // was never made.
    void TearDown() override { ::MsDetach(); }
    // Takes the next incoming message from the record. Each call uses one up, so a test must read
    // once for every message it sends, or later checks see an older one.
    std::optional<Json> Sent() { return ms_.expect(R"("dir": "in", "kind": "msg")"); }
    // Success costs the full 300 ms wait, so the tests put several refused calls before one check.
    bool NothingSent() { return !ms_.expect(R"("dir": "in", "kind": "msg")", 300).has_value(); }

    // Must stay declared before service_, which is initialised from the running server's port;
    // members are built in declaration order.
    vuntest::TestMsgServer ms_{vuntest::testMsgServerScript(), {"--serve"}};
    std::u16string service_ = U16(ms_.service());
};

// Eight zero bytes mean "no key" to the sending calls and appear as sixteen zeros in the record.
const unsigned char kZero[8] = {};
const std::string kBlank39(39, ' ');

TEST_F(MsSendCalls, NamedReceivers) {
    EXPECT_EQ(MsSndName("x", 1, u"-", kZero, MS_ONE_WAY), MSEWRONGNAME);
    EXPECT_EQ(MsSndName("x", 1, nullptr, kZero, MS_ONE_WAY), MSEWRONGNAME);
    {
        // A request or reply without a key: only the server takes one.
        vuntest::TraceFile trace(2);
        // MSG_SERVEX differs from the server's name in its last letter alone, so a comparison of
        // just the beginning would let this request through.
        EXPECT_EQ(MsSndName("x", 1, u"APP1", kZero, MS_REPLY), MSEINVAL);
        EXPECT_EQ(MsSndName("x", 1, u"MSG_SERVEX", kZero, MS_REQUEST), MSEINVAL);
        // One trace line for each of the two refusals; the file has to be read while the trace
        // object is still alive.
        EXPECT_EQ(ms_test::Occurrences(trace.Text(), "MsSndName: msflag="), 2u) << trace.Text();
    }
    // A null key counts as a missing one, just like eight zero bytes.
    EXPECT_EQ(MsSnd2Name("x", 1, "y", 1, u"APP1", nullptr, MS_REQUEST), MSEINVAL);
    EXPECT_EQ(MsSndToClusterId("x", 1, u"-", kZero, MS_ONE_WAY), MSEWRONGNAME);
    EXPECT_TRUE(NothingSent());

    // The same zero key that was refused above is accepted here, because the receiver is the
    // message server itself.
    EXPECT_EQ(MsSndName("ping", 4, u"MSG_SERVER", kZero, MS_REQUEST), 0);
    auto m = Sent();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->str("to"), "MSG_SERVER");
    EXPECT_EQ(m->num("msflag"), MS_REQUEST);
    EXPECT_EQ(m->num("msiflag"), MS_SEND_NAME);
    EXPECT_EQ(m->str("mskey"), "0000000000000000");
    // A short receiver: up to its terminator, then blanks.
    const unsigned char key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The two parts arrive as one text: "ab" and "cd" become "abcd".
    EXPECT_EQ(MsSnd2Name("ab", 2, "cd", 2, u"APP1", key, MS_ONE_WAY), 0);
    m = Sent();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->str("to"), "APP1");
    EXPECT_EQ(m->str("toname").substr(5), std::string(35, ' '));
    EXPECT_EQ(m->str("mskey"), "0102030405060708");
    EXPECT_EQ(m->str("data_hex"), ms_test::Hex(std::string("abcd")));
    EXPECT_EQ(m->num("msgtypes"), 0);
    // The cluster id travels in the receiver field like a name; the msiflag alone tells the server
    // which of the two it is.
    EXPECT_EQ(MsSndToClusterId("c", 1, u"CLUSTER_9", key, MS_ONE_WAY), 0);
    m = Sent();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->str("to"), "CLUSTER_9");
    EXPECT_EQ(m->num("msiflag"), MS_J2EE_SEND_TO_CLUSTERID);
}

TEST_F(MsSendCalls, ByTypeAndNotices) {
    EXPECT_EQ(MsSndType("x", 1, 0), MSEWRONGTYPE);
    // The handle form answers MSEWRONGTYPE to these same arguments, as HandleChecks below shows,
    // so the two must not be assumed to share one order of checks.
    EXPECT_EQ(MsSnd2Type("x", 1, nullptr, 0, 0), MSEINVAL);
    EXPECT_EQ(MsSndTypeAck("x", 1, 0), MSEWRONGTYPE);
    EXPECT_EQ(MsSndTypeOnce("x", 1, 0, MS_ONE_WAY, nullptr), MSEWRONGTYPE);
    EXPECT_EQ(MsSndBroadcast("x", 1, kZero, MS_REQUEST), MSEINVAL);
    EXPECT_TRUE(NothingSent());

    // Plain function pointers are enough since no lambda captures anything. In the shutdown rows
    // the receiver chooses the way: "-" sends by type, a name sends to that name. The last
    // argument chooses between the soft notice (1) and the hard one (0).
    const struct {
        const char* what;
        int (*send)();
        int msgtypes, msiflag, mserrno, msflag;
        const char* to;
    } cases[] = {
        {"by type", [] { return MsSnd2Type("ab", 2, "c", 1, 0x05); }, 5, MS_SEND_TYPE, 0, 1, "-"},
        {"service", [] { return MsSndService("s", 1, 3); }, 3, MS_SEND_SERVICE, 0, 1, "-"},
        {"broadcast", [] { return MsSndBroadcast("b", 1, kZero, MS_ONE_WAY); }, 0, MS_J2EE_SEND_BROADCAST, 0,
         1, "-"},
        {"soft shutdown by type", [] { return MsSndShutdown(u"-", 2, 1); }, 2, MS_SEND_TYPE, MSESOFTSHUTDOWN,
         1, "-"},
        {"shutdown by name", [] { return MsSndShutdown(u"APP1", 2, 0); }, 2, MS_SEND_NAME, MSESHUTDOWN, 1,
         "APP1"},
        {"suspend", [] { return MsSndSuspend(); }, 1, MS_SEND_TYPE, MSESUSPEND, 1, "-"},
        {"resume", [] { return MsSndResume(); }, 1, MS_SEND_TYPE, MSERESUME, 1, "-"},
        {"finish reconnect", [] { return MsFinishRecoJ2EE("r", 1, kZero); }, 0, MS_J2EE_LOGIN_4, 0,
         MS_REQUEST, "MSG_SERVER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.send(), 0);
        auto m = Sent();
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->num("msgtypes"), c.msgtypes);
        EXPECT_EQ(m->num("msiflag"), c.msiflag);
        EXPECT_EQ(m->num("mserrno"), c.mserrno);
        EXPECT_EQ(m->num("msflag"), c.msflag);
        EXPECT_EQ(m->str("to"), c.to);
        EXPECT_EQ(m->str("mskey"), "0000000000000000");
        if (std::string(c.to) == "-") {
            EXPECT_EQ(m->str("toname"), "-" + kBlank39);
        }
        if (std::string(c.to) == "MSG_SERVER") {
            EXPECT_EQ(m->str("toname"), "MSG_SERVER" + std::string(30, ' '));
        }
        // The shutdown, suspend and resume notices say everything in mserrno and carry no data.
        if (c.mserrno != 0) {
            EXPECT_EQ(m->num("data_len"), 0);
        }
    }
}

TEST_F(MsSendCalls, AcknowledgementsAndTakers) {
    // The send itself works; the call's result comes from the acknowledgement, where -27 is
    // MSESNDTYPEFAILED.
    ASSERT_TRUE(ms_.ok("set", R"("ack": {"mserrno": -27})"));
    EXPECT_EQ(MsSndTypeAck("a", 1, 1), MSESNDTYPEFAILED);
    ASSERT_TRUE(ms_.ok("set", R"("ack": {"mserrno": 0})"));
    EXPECT_EQ(MsSnd2TypeAck("a", 1, "b", 1, 1), 0);
    auto m = ms_.expect(R"("dir": "in", "msiflag": 14)");
    ASSERT_TRUE(m.has_value());
    // The acknowledgement's key replaces the sender's.
    ASSERT_TRUE(ms_.ok("set", R"("ack": {"mserrno": 0, "mskey": "41434b2d4b455931"})"));
    // Not const on purpose: the key is input for the send and output for the acknowledgement. The
    // inner call is used because MsSndTypeAck has no key argument through which this could be
    // seen.
    unsigned char key[8] = {'R', 'E', 'Q', '-', 'K', 'E', 'Y', '1'};
    EXPECT_EQ(MsISnd2(MsGetMyConn(), "a", 1, nullptr, 0, u"-", 1, key, MS_ONE_WAY, MS_SEND_TYPE_ACK, 0), 0);
    EXPECT_EQ(ms_test::Hex(key, 8), "41434b2d4b455931");
    // The taker's name fills all 40 characters with blanks and has no terminator, so it must be
    // read by length: 15 letters and 25 blanks.
    VUN_UTF16 taker[MS_NAME_LEN];
    EXPECT_EQ(MsSndTypeOnce("t", 1, 1, MS_REQUEST, taker), 0);
    EXPECT_EQ(ms_test::U8n(taker, MS_NAME_LEN), "appsrv01_TST_00" + std::string(25, ' '));
}

// An admin block of one AD_PROFILE record, built on this thread, read back
// by the peer's oracle; its reply block read with the codec.
TEST_F(MsSendCalls, AdminBlockRoundTrip) {
    ASSERT_TRUE(ms_.ok("set", R"("admin": {"profile": {"VUN_RELEASE": "753"}})"));
    AD_RECORD rec{};
    rec.opcode = AD_PROFILE;
    const std::u16string name = u"VUN_RELEASE";
    // The profile name is a blank padded field of 100 characters: 11 letters, then 89 blanks.
    for (size_t i = 0; i < 100; ++i) rec.body[i] = i < name.size() ? name[i] : u' ';
    AD_BLOCK* block = nullptr;
    int len = 0;
    ASSERT_EQ(AdWriteRec(&rec, 1, &block, &len), 0);
    const unsigned char key[8] = {'A', 'D', 'M', 'K', 'E', 'Y', '0', '1'};
    ASSERT_EQ(MsSndAdmin(block, len, key), 0);
    auto sent = ms_.expect(R"("dir": "in", "msflag": 4)");
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->str("toname"), "-" + kBlank39);
    EXPECT_EQ(sent->num("msiflag"), MS_ADM_OPCODES);
    EXPECT_EQ(sent->str("mskey"), ms_test::Hex(key, 8));
    EXPECT_TRUE(sent->truth("ad_ok"));
    // The codec opens a block with its self-identification.
    ASSERT_EQ(sent->list("ad_records").size(), 2u);
    EXPECT_EQ(sent->list("ad_records")[1].num("opcode"), AD_PROFILE);
    EXPECT_EQ(sent->list("ad_records")[1].str("text"), "VUN_RELEASE");

    unsigned char* data = nullptr;
    int dataLen = 0;
    unsigned char replyKey[8] = {};
    unsigned char flag = 0;
    // The server's answer is an ordinary incoming message; the key sent with the request comes
    // back and ties the two together.
    ASSERT_EQ(MsReceive(&data, &dataLen, replyKey, &flag, nullptr, 10000), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(replyKey), 8), "ADMKEY01");
    EXPECT_EQ(flag, MS_ADMIN);
    unsigned char state = 1;
    AD_RECORD* got = nullptr;
    ASSERT_EQ(AdReadRec(reinterpret_cast<AD_BLOCK*>(data), dataLen, &state, &got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->opcode, AD_PROFILE);
    // The answer has the form name=value. It is read by length, 11 + 1 + 3 = 15, because the body
    // is a padded field and not a terminated string.
    EXPECT_EQ(ms_test::U8n(got->body, 15), "VUN_RELEASE=753");
}

// The 40 bytes of the receiver field as the peer read them off its socket:
// a call that names no receiver writes "-" and 39 blanks, a short name
// is blank-padded (no terminator on the wire).
TEST_F(MsSendCalls, ReceiverFieldOnTheWire) {
    AD_RECORD rec{};
    rec.opcode = AD_PROFILE;
    for (auto& unit : rec.body) unit = u' ';
    AD_BLOCK* block = nullptr;
    int blockLen = 0;
    ASSERT_EQ(AdWriteRec(&rec, 1, &block, &blockLen), 0);
    unsigned char key[8] = {'R', 'C', 'V', 'K', 'E', 'Y', '0', '1'};
    const std::string name39 = "APPLICATION_SERVER_WITH_A_NAME_OF_39_CH";
    ASSERT_EQ(name39.size(), 39u);
    const std::u16string name39u = ms_test::U16(name39);
    const std::string name40 = name39 + "X";
    // These strings must outlive the table below, whose lambdas hold them by reference and take
    // their pointers when called.
    const std::u16string name40u = ms_test::U16(name40), name41u = ms_test::U16(name40 + "Y");

    // Here std::function is needed instead of a function pointer, since several rows capture the
    // block, the key or the names.
    const struct {
        const char* what;
        std::function<int()> send;
        std::string toname;
    } cases[] = {
        {"admin block", [&] { return MsSndAdmin(block, blockLen, key); }, "-" + kBlank39},
        // The worker as the logon-group layer sends its storage requests.
        {"admin block by the worker",
         [&] {
             return MsISnd2(MsGetMyConn(), block, blockLen, nullptr, 0, u"-", 0, key, MS_ADMIN,
                            MS_ADM_OPCODES, 0);
         },
         "-" + kBlank39},
        {"send-once", [] { return MsSndTypeOnce("t", 1, 1, MS_ONE_WAY, nullptr); }, "-" + kBlank39},
        {"by type", [] { return MsSndType("t", 1, 1); }, "-" + kBlank39},
        {"short name", [&] { return MsSndName("n", 1, u"APP1", key, MS_ONE_WAY); }, ms_test::Pad("APP1", 40)},
        {"name of 39", [&] { return MsSndName("n", 1, name39u.c_str(), key, MS_ONE_WAY); }, name39 + " "},
        // A full field goes out whole; a longer text is cut to it.
        {"name of 40", [&] { return MsSndName("n", 1, name40u.c_str(), key, MS_ONE_WAY); }, name40},
        {"name of 41", [&] { return MsSndName("n", 1, name41u.c_str(), key, MS_ONE_WAY); }, name40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.send(), 0);
        auto m = Sent();
        ASSERT_TRUE(m.has_value());
        const std::vector<unsigned char> wire = m->bytes("hex");
        // The receiver field lies at bytes 14 to 53, so anything under 54 bytes would make the
        // read below run past the end.
        ASSERT_GE(wire.size(), 54u);
        // Comparing raw bytes makes a zero visible where a blank belongs, which a trimmed text
        // would hide.
        EXPECT_EQ(ms_test::Hex(wire.data() + 14, 40), ms_test::Hex(c.toname));
    }
}

// The handle forms check first and then behave as the plain ones.
TEST(MsSendCallForms, HandleChecks) {
    // Before MsRInit every handle is answered with MSENOTINIT, so this check has to come first in
    // the test.
    ASSERT_EQ(MsRSndName(0, "x", 1, u"APP1", kZero, MS_ONE_WAY), MSENOTINIT);
    ASSERT_EQ(MsRInit(2), 0);
    int handle = -1;
    ASSERT_EQ(MsRCreateHdl(&handle), 0);
    // Handle 1 was not created, and that is reported although the other arguments are good.
    EXPECT_EQ(MsRSndType(1, "x", 1, 1), MSEINVHDL);
    // This handle is valid but not attached. Bad arguments are still reported as such, so they are
    // checked before the connection; the suspend call has none to fault and gets MSEINVAL.
    EXPECT_EQ(MsRSnd2Type(handle, "x", 1, nullptr, 0, 0), MSEWRONGTYPE);
    EXPECT_EQ(MsRSndName(handle, "x", 1, u"-", kZero, MS_ONE_WAY), MSEWRONGNAME);
    EXPECT_EQ(MsRSndSuspend(handle), MSEINVAL);  // not attached
    // Frees the handle layer with the handle still open, so that a later test in this process can
    // call MsRInit again.
    EXPECT_EQ(MsRFree(1), 0);
}

}  // namespace
