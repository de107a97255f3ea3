// Host names and the system ID against the test message server: the
// request typed from its table, the bounds of the host length, the "not set"
// mark, short replies, and the system ID's replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_served.h"
#include "support/test_msgserver.h"
#include "support/trace_file.h"

namespace {

using ms_test::Hex;
using ms_test::U8;

class MsHostNames : public ms_test::ServedAttach {
protected:
    // A failed ASSERT here leaves this helper alone and not the test that called it; the test goes
    // on and fails at its own checks.
    void Fqn(const std::string& members) { ASSERT_TRUE(ms_.ok("set", R"("fqn": {)" + members + "}")); }
    std::optional<vuntest::Json> Request() { return ms_.expect(R"("dir": "in", "opcode": 68)"); }
    // The 96-byte request as its table has it.
    static std::string Typed(const std::string& name, int kind, int rfc, int port) {
        // The tail is 8 bytes: kind, RFC flag, two zeros, port, two zeros. Kind 1 is a group, 2 a
        // server name, 3 an address; group GUI port 3299 gives 010000000ce30000. With the 4-byte
        // head, 40 zeros, 4 fixed bytes and the 40-byte name that makes 96. The name may have at
        // most 40 characters, or the count of padding zeros would wrap around.
        char tail[40];
        std::snprintf(tail, sizeof tail, "%02x%02x0000%04x0000", kind, rfc, port);
        return "44000100" + std::string(80, '0') + "0000000a" + Hex(name) +
               std::string(80 - 2 * name.size(), '0') + tail;
    }
};

TEST_F(MsHostNames, GroupServerAndAddressQueries) {
    Fqn(R"("hosts": {"GROUP1": "lbhost.example.test"}, "ports": {"GROUP1": 3600})");
    VUN_UTF16 host[1025];
    // The port goes both ways: 3299 is sent in the request and 3600 from the reply replaces it.
    // The host buffer has one unit more than the size passed, as the size does not count the
    // terminator.
    uint16_t port = 3299;
    std::string trace;
    {
        vuntest::TraceFile file(2);
        ASSERT_EQ(MsGetHostname4GroupGui(u"GROUP1", host, 1024, &port, 1, 20000), 0);
        trace = file.Text();
    }
    EXPECT_EQ(U8(host), "lbhost.example.test");
    EXPECT_EQ(port, 3600);
    auto r = Request();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->str("data_hex"), Typed("GROUP1", 1, 0, 3299));
    EXPECT_EQ(r->num("msflag"), MS_REQUEST);
    EXPECT_NE(trace.find("MsIGetHostname: get fqn hostname, GROUP1/3299 (FQN_LG)"), std::string::npos)
        << trace;
    EXPECT_NE(
        trace.find("MsIGetHostname : name=GROUP1 (FQN_LG), received hostname=lbhost.example.test/port=3600"),
        std::string::npos)
        << trace;

    // Set again because the call before left 3600 here. Against the GUI form the request differs
    // in the RFC flag, now 1, and in this port.
    port = 3300;
    ASSERT_EQ(MsGetHostname4GroupRfc(u"GROUP1", host, 1024, &port, 1, 20000), 0);
    r = Request();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->str("data_hex"), Typed("GROUP1", 1, 1, 3300));

    // A server name goes with port 0; a name of 50 characters as its first 40.
    const std::string name50 = "appsrv01_TST_00_with_a_name_of_fifty_characters_xy";
    ASSERT_EQ(name50.size(), 50u);
    ASSERT_EQ(MsGetHostname4Servername(ms_test::U16(name50).c_str(), host, 1024, 1, 20000), 0);
    EXPECT_EQ(U8(host), "apphost01.test");
    r = Request();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->str("data_hex"), Typed(name50.substr(0, 40), 2, 0, 0));

    // The port is passed by value and sent as 0c81; this form hands back the host alone.
    ASSERT_EQ(MsGetHostname4IpadrPort(u"10.0.0.1", 3201, host, 1024, 1, 20000), 0);
    r = Request();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->str("data_hex"), Typed("10.0.0.1", 3, 0, 3201));
}

TEST_F(MsHostNames, RequestWithoutWaiting) {
    VUN_UTF16 host[8];
    uint16_t port = 1;
    // Without waiting, a timeout of 0 still sends a request that the server answers, while -2 is
    // refused here. MsGetSID accepts -2 and then sends a one-way message.
    EXPECT_EQ(MsGetHostname4GroupGui(u"G", host, 7, &port, 0, -2), MSOP_EINVAL);
    ASSERT_EQ(MsGetHostname4GroupGui(u"G", host, 7, &port, 0, 0), 0);
    auto r = Request();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->num("msflag"), MS_REQUEST);
    // The late reply is not taken for the next request's.
    ASSERT_TRUE(ms_.expect(R"("dir": "out", "opcode": 68)", 20000).has_value());
    // The server has already sent the host reply, so it lies ahead of the system ID's on the
    // connection. The call has to pass over it and wait for its own.
    VUN_UTF16 sid[9];
    ASSERT_EQ(MsGetSID(sid, 1, 20000), 0);
    EXPECT_EQ(U8(sid), "TST");
}

TEST_F(MsHostNames, LengthsAndMarks) {
    const std::string host20 = "h234567890.test-20ch";
    ASSERT_EQ(host20.size(), 20u);
    // Cases with sizes 1024 and 2000 have no more than these 30 units behind them, so they must be
    // cases refused before the host is written.
    const std::u16string mark(30, u'#');
    // The order of the checks shows in the results. A host length of 1025 is too small a buffer at
    // size 1024 and an invalid value at size 2000, so the size is compared first. A reply of 92
    // bytes is enough for the not-set mark, which is answered before the host is looked for; 91
    // bytes are not.
    struct Case {
        const char* what;
        std::string fqn;
        uint16_t size;
        int rc;
    } cases[] = {
        {"fits", R"("host": ")" + host20 + "\"", 20, 0},
        {"one too long", R"("host": ")" + host20 + "\"", 19, MSOP_TOOSMALL},
        {"not set", R"("notset": true)", 20, MSOP_NOTSET},
        {"above 1024 and the size", R"("host_len": 1025)", 1024, MSOP_TOOSMALL},
        {"above 1024 within the size", R"("host_len": 1025)", 2000, MSOP_EINVAL},
        {"past the reply", R"("host": "h", "host_len": 2)", 20, MSEHEADERINCOMPLETE},
        {"reply without its host", R"("length": 95)", 20, MSEHEADERINCOMPLETE},
        {"reply without the mark", R"("length": 91)", 20, MSEHEADERINCOMPLETE},
        {"mark without the rest", R"("notset": true, "length": 92)", 20, MSOP_NOTSET},
    };
    for (const Case& c : cases) {
        // Settings stay in the server from case to case, so each case starts from the defaults.
        // Its own members come last and have to win over a default of the same name.
        ASSERT_TRUE(ms_.ok("set", R"("fqn": {"host": "apphost01.test", "notset": false, "host_len": null, )"
                                  R"("length": null, )" +
                                      c.fqn + "}"));
        std::u16string host = mark;
        uint16_t port = 3299;
        EXPECT_EQ(MsGetHostname4GroupGui(u"GROUP1", host.data(), c.size, &port, 1, 20000), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(U8(host.c_str()), host20);
            // 20 characters fill units 0..19 and the terminator unit 20, although the size passed
            // was 20. Unit 21 must keep its mark.
            EXPECT_EQ(host[21], u'#');
        } else {
            EXPECT_EQ(host, mark) << c.what;
            EXPECT_EQ(port, 3299) << c.what;
        }
    }
    // The connection still serves.
    ASSERT_TRUE(ms_.ok("set", R"("fqn": {"notset": false, "host_len": null, "length": null})"));
    VUN_UTF16 host[1025];
    uint16_t port = 0;
    EXPECT_EQ(MsGetHostname4GroupGui(u"GROUP1", host, 1024, &port, 1, 20000), 0);
}

TEST_F(MsHostNames, ArgumentsRefusedBeforeAnythingGoesOut) {
    VUN_UTF16 host[8];
    uint16_t port = 0;
    EXPECT_EQ(MsGetHostname4GroupGui(nullptr, host, 7, &port, 1, 1000), MSOP_EINVAL);
    EXPECT_EQ(MsGetHostname4GroupGui(u"G", nullptr, 7, &port, 1, 1000), MSOP_EINVAL);
    EXPECT_EQ(MsGetHostname4GroupGui(u"G", host, 0, &port, 1, 1000), MSOP_EINVAL);
    EXPECT_EQ(MsGetHostname4GroupRfc(u"G", host, 7, nullptr, 1, 1000), MSOP_EINVAL);
    EXPECT_EQ(MsGetHostname4Servername(u"s\u00e9", host, 7, 1, 1000), MSOP_EINVAL);
    EXPECT_EQ(MsRGetHostname4Servername(-1, u"s", host, 7, 1, 1000), MSENOTINIT);
    // Counts the host requests that reached the server: the refusals above must come from the
    // arguments, or from the handle -1, and not from a reply.
    ASSERT_EQ(ms_.records(R"("dir": "in", "opcode": 68)").size(), 0u);
}

TEST_F(MsHostNames, SystemId) {
    VUN_UTF16 sid[9];
    // Eight characters fill the ID's field with no padding, so the terminator needs the ninth unit
    // of sid.
    ASSERT_TRUE(ms_.ok("set", R"("sid": {"sid_hex": "5453543031323334"})"));
    ASSERT_EQ(MsGetSID(sid, 1, 20000), 0);
    EXPECT_EQ(U8(sid), "TST01234");
    auto r = ms_.expect(R"("dir": "in", "opcode": 78)");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->str("data_hex"), "4e0001030000000000000000");
    // A whole reply has 12 bytes, a 4-byte head and the 8-byte ID. The lengths tried are the head
    // alone, half an ID and one byte short; none may hand out a partial ID.
    for (int length : {4, 8, 11}) {
        ASSERT_TRUE(ms_.ok("set", R"("sid": {"length": )" + std::to_string(length) + "}"));
        std::memset(sid, 0x5A, sizeof sid);
        EXPECT_EQ(MsGetSID(sid, 1, 20000), MSEHEADERINCOMPLETE) << length;
        EXPECT_EQ(sid[0], 0x5A5A);
    }
    // The length has to go back to null first, or the short reply would still be refused as
    // incomplete before the return code counts.
    ASSERT_TRUE(ms_.ok("set", R"("sid": {"length": null, "retcode": 19})"));
    EXPECT_EQ(MsGetSID(sid, 1, 20000), MSOP_NOTSET);
    EXPECT_EQ(sid[0], 0x5A5A);
    // Without waiting: a one-way message.
    EXPECT_EQ(MsGetSID(sid, 0, -2), 0);
    // The flag in the filter tells this message from the queries that the calls above left in the
    // record.
    r = ms_.expect(R"("dir": "in", "opcode": 78, "msflag": 1)", 20000);
    ASSERT_TRUE(r.has_value());
}

}  // namespace
