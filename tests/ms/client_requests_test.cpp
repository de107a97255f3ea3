// Requests a client sends about itself, as the test message server decodes
// them: the address change, change notices, keep-alive, the long-list
// announcement and the list request without waiting.
#include <gtest/gtest.h>

#include <string>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_served.h"
#include "support/test_msgserver.h"
#include "support/trace_file.h"

namespace {

using ms_test::U16;
using vuntest::Json;

// Each test calls a client function on the attached connection, then reads back what the server
// recorded for it, so the checks are on the bytes that were sent and not only on the return code.
class MsClientRequests : public ms_test::ServedAttach {
protected:
    // Looks for a record of an incoming message with this opcode. Tests ask for the same opcode
    // several times, once after each call, so every request is fetched before the next one is
    // sent.
    std::optional<Json> Request(int opcode) {
        return ms_.expect(R"("dir": "in", "opcode": )" + std::to_string(opcode));
    }
};

// Fills the address from the front and leaves the rest zero. The index is not checked, so the list
// must not be longer than addr.
NI_NODEADDR Addr(std::initializer_list<int> bytes) {
    NI_NODEADDR a{};
    int i = 0;
    for (int b : bytes) a.addr[i++] = static_cast<unsigned char>(b);
    return a;
}

TEST_F(MsClientRequests, AddressChange) {
    const NI_NODEADDR mapped = Addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 0, 7});
    const NI_NODEADDR v6 = Addr({0xFD, 0x00, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42});
    const NI_IPv4ADDR v4 = {{10, 1, 2, 3}};
    std::string text;
    {
        // Each waiting call gets a trace of its own, so that the missing IPv4 line checked further
        // down cannot be mixed up with the line the mapped address wrote.
        vuntest::TraceFile trace(2);
        ASSERT_EQ(MsChangeMyIPAddress(&mapped, 1, 10000), 0);
        text = trace.Text();
    }
    auto r = Request(MS_CHANGE_IP);
    ASSERT_TRUE(r.has_value());
    // Four bytes of head starting with the opcode, four bytes of IPv4 address, sixteen bytes of
    // node address. The IPv4 part is taken out of the mapped address: c0 a8 00 07 is 192.168.0.7.
    EXPECT_EQ(r->str("data_hex"),
              "06000200c0a80007"
              "00000000000000000000ffffc0a80007");
    EXPECT_EQ(r->num("msflag"), MS_REQUEST);
    EXPECT_NE(text.find("MsIChangeMyIPAddress : change my IPv6 address to 192.168.0.7"), std::string::npos)
        << text;
    EXPECT_NE(text.find("MsIChangeMyIPAddress : change my IPv4 address to 192.168.0.7"), std::string::npos);
    // A node address that is no mapped IPv4 address carries none.
    {
        vuntest::TraceFile trace(2);
        ASSERT_EQ(MsChangeMyIPAddress(&v6, 1, 10000), 0);
        text = trace.Text();
    }
    r = Request(MS_CHANGE_IP);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->str("data_hex"),
              "0600020000000000"
              "fd001234000000000000000000000042");
    EXPECT_NE(text.find("MsIChangeMyIPAddress : change my IPv6 address to "), std::string::npos) << text;
    EXPECT_EQ(text.find("change my IPv4 address"), std::string::npos) << text;

    // Without waiting the body is the same as before; only the flag changes from request to
    // one-way.
    ASSERT_EQ(MsChangeMyIPAddress(&v6, 0, -2), 0);
    r = Request(MS_CHANGE_IP);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->str("data_hex"),
              "0600020000000000"
              "fd001234000000000000000000000042");
    EXPECT_EQ(r->num("msflag"), MS_ONE_WAY);

    // The IPv4 call sends the same layout with the node address left at sixteen zero bytes;
    // 0a010203 is 10.1.2.3.
    ASSERT_EQ(MsChangeMyIPAddressV4(&v4, 0, -2), 0);
    r = Request(MS_CHANGE_IP);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->str("data_hex"), "060002000a010203" + std::string(32, '0'));
    // A null address is not refused: both address fields go out as zeros, 4 + 16 bytes or 40 hex
    // digits.
    ASSERT_EQ(MsChangeMyIPAddressV4(nullptr, 0, -2), 0);
    EXPECT_EQ(Request(MS_CHANGE_IP)->str("data_hex"), "06000200" + std::string(40, '0'));
    // With both addresses given, the IPv4 field comes from the second argument, as v6 is not a
    // mapped address.
    ASSERT_EQ(MsChangeMyIPAddress2(&v6, &v4, 0, -2), 0);
    EXPECT_EQ(Request(MS_CHANGE_IP)->str("data_hex"),
              "060002000a010203"
              "fd001234000000000000000000000042");
}

TEST_F(MsClientRequests, HeadsOfTheSmallRequests) {
    vuntest::TraceFile trace(2);
    ASSERT_EQ(MsSendMeChanges(0, -2), 0);
    auto r = Request(MS_SERVER_CHG);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->str("data_hex"), "01000400");
    EXPECT_EQ(r->num("msflag"), MS_ONE_WAY);
    // The caller chooses opcode and version here: 49 is 0x31 in the first byte, 2 stands in the
    // third. The waiting call returns the opcode error itself, and the request has still been
    // sent.
    ASSERT_EQ(MsSendMeChangesEx(1, 10000, 49, 2), MSOP_UNKNOWN_OPCODE);
    EXPECT_EQ(Request(49)->str("data_hex"), "31000200");

    // The keep-alive keeps the caller's flag even one-way.
    ASSERT_EQ(MsSendKeepalive(0, -2, MS_REQUEST), 0);
    r = Request(MS_NOOP);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->num("msflag"), MS_REQUEST);
    EXPECT_EQ(r->str("data_hex"), "21000100");
    // ... whose reply stays for the next receive.
    unsigned char* data = nullptr;
    int len = 0;
    // Takes the outstanding reply off the connection before the next keep-alive waits for its own.
    ASSERT_EQ(MsReceive(&data, &len, nullptr, nullptr, nullptr, 10000), 0);
    EXPECT_EQ(data[0], MS_NOOP);
    EXPECT_EQ(MsSendKeepalive(1, 10000, MS_REQUEST), 0);

    ASSERT_EQ(MsLongClientList(0, -2), 0);
    r = Request(MS_SERVER_LONG_LIST);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->num("msflag"), MS_ONE_WAY);
    EXPECT_EQ(r->str("data_hex"), "40000100");
    EXPECT_EQ(MsLongClientList(1, 10000), 0);
    ASSERT_EQ(MsSendMeChanges(1, 10000), 0);

    const std::string text = trace.Text();
    // The leading bracket and the closing newline tie each check to the start and end of the
    // message text.
    for (const char* line : {"] MsSendMyChangesEx : failed MSOP_UNKNOWN_OPCODE (",
                             "] MsSendMyChangesEx : will be notified on client list changes\n",
                             "] MsISendKeepalive : keepalive sent to message server\n",
                             "] MsILongClientList : can get long client list (in multiple parts)\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // One line each: the one-way and unanswered calls write none.
    EXPECT_EQ(text.find("keepalive sent"), text.rfind("keepalive sent"));
    // Equal first and last positions mean a single occurrence, since the loop above has already
    // shown that the text is there.
    EXPECT_EQ(text.find("can get long"), text.rfind("can get long"));
}

// The list without waiting: the call returns once it is written, the list
// is received and read later.
TEST_F(MsClientRequests, ClientListWithoutWaiting) {
    // The reply is held back for 300 ms, so the request can be checked first and MsReceive does
    // the waiting.
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": 5}, "delay_ms": 300, "reply": {"auto": true})"));
    ASSERT_EQ(MsClientListAsync(), 0);
    auto r = Request(MS_SERVER_LST);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->str("data_hex"), "05006803");
    EXPECT_EQ(r->num("msflag"), MS_REQUEST);
    unsigned char* data = nullptr;
    int len = 0;
    ASSERT_EQ(MsReceive(&data, &len, nullptr, nullptr, nullptr, 10000), 0);
    // A head of 4 bytes and two entries of 160 bytes each, 324 in all; the first entry therefore
    // starts at data + 4.
    ASSERT_EQ(len, 4 + 2 * 160);
    EXPECT_EQ(data[0], MS_SERVER_LST);
    EXPECT_EQ(data[2], 4);  // list version
    MSXXLIST entry;
    ASSERT_EQ(MsConvMsxxlist(&entry, 4, data + 4, data[2]), 0);
    // Compares 15 characters, the length of the expected name, and ignores whatever follows in the
    // field.
    EXPECT_EQ(ms_test::U8n(entry.name, 15), "appsrv01_TST_00");
}

}  // namespace
