// Security keys and names by address: requests typed from their tables
// (addresses packed by Python's socket module), the reply layouts of both
// versions, the name buffer's reuse, results that outlive a detach, and
// lying replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_served.h"
#include "support/test_msgserver.h"

namespace {

using ms_test::Hex;
using ms_test::NodeOfHex;
using ms_test::PyAddrHex;
using ms_test::U16;
using ms_test::U8;

// These calls build request bytes into the caller's buffer and need no connection, so a plain TEST
// without the served fixture is enough. The 400 byte buffer holds the longer of the two key
// requests, 300 bytes.
TEST(MsKeyRequests, TypedFromTheTables) {
    const std::string mapped = PyAddrHex("::ffff:10.1.2.3");
    const NI_NODEADDR node = NodeOfHex(mapped);
    const NI_NODEADDR pure = NodeOfHex(PyAddrHex("fd00::3"));
    unsigned char buf[400];
    int len = 0;
    // The 282 bytes are a 4 byte head, the IPv4 address at 4, the port at 8, 256 zero bytes at 10
    // and the 16 byte node address at 266. Port 3600 goes out high byte first as 0e10, and a
    // mapped address fills both address fields.
    ASSERT_EQ(MsGetSecurityKeyByIpAdrBuf(&node, 3600, buf, &len), 0);
    ASSERT_EQ(len, 282);
    EXPECT_EQ(Hex(buf, 10),
              "09000200"
              "0a010203"
              "0e10");
    EXPECT_EQ(Hex(buf + 10, 256), std::string(512, '0'));
    EXPECT_EQ(Hex(buf + 266, 16), mapped);
    // fd00::3 has no IPv4 form, so the field at 4 is zero and the address stands at 266 alone.
    ASSERT_EQ(MsGetSecurityKeyByIpAdrBuf(&pure, 3600, buf, &len), 0);
    EXPECT_EQ(Hex(buf + 4, 4), "00000000");
    EXPECT_EQ(Hex(buf + 266, 16), PyAddrHex("fd00::3"));
    const NI_IPv4ADDR v4 = {{10, 1, 2, 4}};
    // Given just an IPv4 address, the builder leaves the field at 266 zero and does not write the
    // mapped form there.
    ASSERT_EQ(MsGetSecurityKeyByIpAdrV4Buf(&v4, 1, buf, &len), 0);
    EXPECT_EQ(Hex(buf + 4, 6), "0a0102040001");
    EXPECT_EQ(Hex(buf + 266, 16), std::string(32, '0'));
    // With both addresses given, each goes into its own field and neither is derived from the
    // other.
    ASSERT_EQ(MsGetSecurityKeyByIpAdr2Buf(&pure, &v4, 2, buf, &len), 0);
    EXPECT_EQ(Hex(buf + 4, 6), "0a0102040002");
    EXPECT_EQ(Hex(buf + 266, 16), PyAddrHex("fd00::3"));

    // The buffer still holds the previous request, so the zero check below also shows that the
    // builder clears what it does not fill: 4 bytes of head, 15 of name, then 281 zeros make 300.
    ASSERT_EQ(MsGetSecurityKeyByNameBuf(u"appsrv01_TST_00", buf, &len), 0);
    ASSERT_EQ(len, 300);
    EXPECT_EQ(Hex(buf, 4 + 15), "0800010b" + Hex(std::string("appsrv01_TST_00")));
    EXPECT_EQ(Hex(buf + 19, 281), std::string(562, '0'));
    // The name travels as one byte a character, and U+0100 has no such form, so the call is
    // refused.
    EXPECT_EQ(MsGetSecurityKeyByNameBuf(u"\u0100", buf, &len), MSOP_EINVAL);

    ASSERT_EQ(MsGetNameByIpAdrBuf(&node, 3600, buf, &len), 0);
    // Unlike the key request, this one carries the mapped address whole, straight after the head:
    // 4 + 16 + 2 + 4 + 1 = 27 bytes.
    EXPECT_EQ(Hex(buf, static_cast<size_t>(len)), "46000200" + mapped +
                                                      "0e10"
                                                      "00000000"
                                                      "00");
    // The -1 is a marker: a refused call must leave the caller's length alone.
    len = -1;
    EXPECT_EQ(MsGetNameByIpAdrBuf(nullptr, 3600, buf, &len), MSOP_EINVAL);
    EXPECT_EQ(len, -1);
}

class MsKeys : public ms_test::ServedAttach {
protected:
    // Members given here are merged into the server's group, and those not mentioned keep their
    // value until another call changes them. A failed ASSERT leaves this helper but not the
    // calling test.
    void Set(const std::string& what, const std::string& members) {
        ASSERT_TRUE(ms_.ok("set", "\"" + what + "\": {" + members + "}"));
    }
};

TEST_F(MsKeys, KeyByNameInBothLayouts) {
    Set("keys", R"("by_name": {"appsrv01_TST_00": "p:CN=appsrv01, O=test"}, "version": 1, "charset": 11)");
    VUN_UTF16* key = nullptr;
    ASSERT_EQ(MsGetSecurityKeyByName(u"appsrv01_TST_00", &key, 1, 20000), 0);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(U8(key), "p:CN=appsrv01, O=test");
    // Just the layout changes here; the by_name entry of the first Set still supplies the key.
    Set("keys", R"("version": 2, "charset": 0)");
    VUN_UTF16* again = nullptr;
    ASSERT_EQ(MsGetSecurityKeyByName(u"appsrv01_TST_00", &again, 1, 20000), 0);
    // The caller gets a pointer to the library's own buffer, and the next call writes to the same
    // place. Copy the text if it must survive another key request.
    EXPECT_EQ(again, key);
    EXPECT_EQ(U8(again), "p:CN=appsrv01, O=test");
    // Version 1 without charset 11 is read at 44 too.
    Set("keys", R"("version": 1, "charset": 0)");
    ASSERT_EQ(MsGetSecurityKeyByName(u"appsrv01_TST_00", &key, 1, 20000), 0);
    EXPECT_EQ(U8(key), "p:CN=appsrv01, O=test");
    // With no entry for the name and no default, the server has no key to give, and the caller's
    // pointer stays null.
    Set("keys", R"("default": null)");
    key = nullptr;
    EXPECT_EQ(MsGetSecurityKeyByName(u"nobody", &key, 1, 20000), MSOP_SECURITY_KEY_NOTSET);
    EXPECT_EQ(key, nullptr);
}

TEST_F(MsKeys, KeyByAddressAndNameByAddress) {
    // The server looks up by "address:port" in IPv4 notation, so the mapped node address and the
    // plain IPv4 form below find the same entry.
    Set("keys", R"("by_addr": {"10.1.2.3:3600": "p:CN=appsrv03"})");
    const NI_NODEADDR node = NodeOfHex(PyAddrHex("::ffff:10.1.2.3"));
    VUN_UTF16* key = nullptr;
    ASSERT_EQ(MsGetSecurityKeyByIpAdr(&node, 3600, &key, 1, 20000), 0);
    EXPECT_EQ(U8(key), "p:CN=appsrv03");
    const NI_IPv4ADDR v4 = {{10, 1, 2, 3}};
    VUN_UTF16* key4 = nullptr;
    ASSERT_EQ(MsGetSecurityKeyByIpAdrV4(&v4, 3600, &key4, 1, 20000), 0);
    // Both address forms share one result buffer, so a call of either replaces the text the other
    // returned.
    EXPECT_EQ(key4, key);

    Set("names", R"("by_addr": {"10.1.2.3:3600": "appsrv03_TST_03"})");
    VUN_UTF16* name = nullptr;
    ASSERT_EQ(MsGetNameByIpAdr(&node, 3600, &name, 1, 20000), 0);
    EXPECT_EQ(U8(name), "appsrv03_TST_03");
    // Opcode 70 is the 46 that opens the request bytes. This expect also uses up the record, so
    // the later ones start with the next request.
    auto request = ms_.expect(R"("dir": "in", "opcode": 70)");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->str("data_hex").substr(0, 8), "46000200");

    // A server of the first version: asked again in its layout, the name at 14.
    Set("names", R"("version": 1, "by_addr": {"10.1.2.3:3600": "appsrv04"})");
    ASSERT_EQ(MsGetNameByIpAdr(&node, 3600, &name, 1, 20000), 0);
    EXPECT_EQ(U8(name), "appsrv04");
    request = ms_.expect(R"("dir": "in", "opcode": 70)");
    ASSERT_TRUE(request.has_value());
    // The library does not know the server's version beforehand: it asks in version 2 first, and
    // the reply makes it send the second request checked below.
    EXPECT_EQ(request->num("op_version"), 2);
    request = ms_.expect(R"("dir": "in", "opcode": 70)");
    ASSERT_TRUE(request.has_value());
    // The first layout takes the IPv4 address in place of the 16 byte one and ends in 13 zero
    // bytes, which makes 4 + 4 + 2 + 4 + 13 = 27 again.
    EXPECT_EQ(request->str("data_hex"),
              "46000100"
              "0a010203"
              "0e10"
              "00000000" +
                  std::string(26, '0'));
}

TEST_F(MsKeys, NameBufferReusedThenGrown) {
    const NI_NODEADDR node = NodeOfHex(PyAddrHex("::ffff:10.0.0.1"));
    VUN_UTF16* name = nullptr;
    // The lengths are chosen in this order so that the second name fits the buffer of the first
    // and the third does not.
    const std::string n20(20, 'a'), n5(5, 'b'), n30(30, 'c');
    Set("names", R"("default": ")" + n20 + "\"");
    ASSERT_EQ(MsGetNameByIpAdr(&node, 1, &name, 1, 20000), 0);
    VUN_UTF16* first = name;
    Set("names", R"("default": ")" + n5 + "\"");
    ASSERT_EQ(MsGetNameByIpAdr(&node, 1, &name, 1, 20000), 0);
    EXPECT_EQ(name, first);
    // Reading exactly five characters shows that the shorter name was terminated; otherwise the
    // rest of the twenty would follow it.
    EXPECT_EQ(U8(name), n5);
    Set("names", R"("default": ")" + n30 + "\"");
    ASSERT_EQ(MsGetNameByIpAdr(&node, 1, &name, 1, 20000), 0);
    // The pointer is not compared here, because growing may move the buffer; after this call the
    // earlier pointer must not be read.
    EXPECT_EQ(U8(name), n30);
}

// Lying or short replies: -22, the outputs as they were, the connection
// usable for the next request.
TEST_F(MsKeys, LyingAndShortReplies) {
    const NI_NODEADDR node = NodeOfHex(PyAddrHex("::ffff:10.0.0.1"));
    // A marker to compare with, not a real buffer: it must not be read through, and any change to
    // it means that a failed call wrote its output.
    VUN_UTF16* const mark = reinterpret_cast<VUN_UTF16*>(0x5A5A);
    // The lengths sit one byte below what each layout needs. A 256 byte key ends at 44 + 256 =
    // 300, 24 + 256 = 280 or 10 + 256 = 266, so 299, 279 and 265 fall short. The name's length
    // field ends at 26 in version 2 and at 14 in version 1, hence 25 and 13.
    struct Case {
        const char* what;
        const char* setting;
        const char* members;
        int op;  // 0 name by address, 1 key by name, 2 key by address
    } cases[] = {
        {"name length -1", "names", R"("name_len": -1)", 0},
        {"name length 2^31 - 1", "names", R"("name_len": 2147483647)", 0},
        {"name length one past the reply", "names", R"("name_len": 16)", 0},
        {"name reply without its length", "names", R"("length": 25)", 0},
        {"first version without its length", "names", R"("version": 1, "length": 13)", 0},
        {"key reply one byte short", "keys", R"("length": 299)", 1},
        {"key at 24 one byte short", "keys", R"("version": 1, "charset": 11, "length": 279)", 1},
        {"key by address one byte short", "keys", R"("length": 265)", 2},
    };
    for (const Case& c : cases) {
        Set(c.setting, c.members);
        VUN_UTF16* out = mark;
        int rc = 0;
        if (c.op == 0) rc = MsGetNameByIpAdr(&node, 1, &out, 1, 20000);
        if (c.op == 1) rc = MsGetSecurityKeyByName(u"appsrv01_TST_00", &out, 1, 20000);
        if (c.op == 2) rc = MsGetSecurityKeyByIpAdr(&node, 1, &out, 1, 20000);
        EXPECT_EQ(rc, MSEHEADERINCOMPLETE) << c.what;
        EXPECT_EQ(out, mark) << c.what;
        // Since settings persist, both groups are put back after each case; a null removes the
        // override. Without this the next case would run with the previous lie still in force.
        Set("names", R"("name_len": null, "length": null, "version": 2)");
        Set("keys", R"("length": null, "version": 1, "charset": 0)");
        // A good answer on the same connection shows that the bad reply was consumed whole and
        // left nothing behind for this request.
        EXPECT_EQ(MsGetNameByIpAdr(&node, 1, &out, 1, 20000), 0) << c.what;
        EXPECT_EQ(U8(out), "appsrv01_TST_00");
    }
}

// What the road hands out after it detached stays readable until the next
// call of the same operation.
TEST_F(MsKeys, ResultsOutliveTheDetach) {
    const NI_NODEADDR node = NodeOfHex(PyAddrHex("::ffff:10.0.0.1"));
    // The key and the name are pointers into library memory, while the SID is copied into the
    // caller's array.
    VUN_UTF16 *key = nullptr, *name = nullptr, sid[9] = {};
    ASSERT_EQ(MsGetSecurityKeyByName(u"appsrv01_TST_00", &key, 1, 20000), 0);
    ASSERT_EQ(MsGetNameByIpAdr(&node, 1, &name, 1, 20000), 0);
    ASSERT_EQ(MsGetSID(sid, 1, 20000), 0);
    ::MsDetach();
    EXPECT_EQ(U8(key), "p:CN=appsrv01");
    EXPECT_EQ(U8(name), "appsrv01_TST_00");
    EXPECT_EQ(U8(sid), "TST");
    // The next call of the same operation replaces them.
    ASSERT_EQ(::MsAttach(u"-", u"-", 0, u"127.0.0.1", U16(ms_.service()).c_str()), 0);
    Set("keys", R"("default": "p:CN=other")");
    VUN_UTF16* next = nullptr;
    ASSERT_EQ(MsGetSecurityKeyByName(u"x", &next, 1, 20000), 0);
    // The old pointer now shows the new text, so a result kept across calls changes under its
    // holder.
    EXPECT_EQ(next, key);
    EXPECT_EQ(U8(key), "p:CN=other");
}

TEST_F(MsKeys, SetOwnKeyTracedWithoutAnswer) {
    ASSERT_TRUE(ms_.ok("set", R"("opcodes": {"7": {"retcode": 0}})"));
    // With -2 as the time-out the call returns 0 without waiting for the server's answer, so what
    // was sent has to be checked in the server's own record.
    ASSERT_EQ(MsSetMySecurityKey(u"client_A", u"p:CN=client", 0, -2), 0);
    auto r = ms_.expect(R"("dir": "in", "opcode": 7)", 20000);
    ASSERT_TRUE(r.has_value());
    const std::string data = r->str("data_hex");
    // The offsets below count hex digits, two a byte: 600 digits are 300 bytes, the name starts at
    // byte 4 (digit 8) and the key at byte 44 (digit 88).
    ASSERT_EQ(data.size(), 600u);
    EXPECT_EQ(data.substr(0, 8), "07000100");
    EXPECT_EQ(data.substr(8, 16), Hex(std::string("client_A")));
    EXPECT_EQ(data.substr(88, 22), Hex(std::string("p:CN=client")));
    // A key with a character outside ASCII is refused, even one that would fit into a single byte.
    EXPECT_EQ(MsSetMySecurityKey(u"client_A", u"p:CN=\u00e9", 1, 20000), MSOP_EINVAL);
}

}  // namespace
