// Dump requests and the FQDN server and group lists: the request typed from
// its table, replies of the test message server, and the line rules judged
// by a second reader (tests/ms/oracle/fqdn_lines.py) of the same dump text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_served.h"
#include "support/test_msgserver.h"

namespace {

using ms_test::Hex;
using ms_test::U16;
using ms_test::U8;

// A failed call yields its code as text, so the compare shows that code and not the stale bytes of
// the buffer.
std::string Built(int rc, const unsigned char* buf, int len) {
    return rc == 0 ? Hex(buf, static_cast<size_t>(len)) : "rc " + std::to_string(rc);
}

TEST(MsDumpRequests, TypedFromTheTable) {
    unsigned char buf[64] = {};
    int len = -1;
    // A server name takes the place of the number: the 7 is dropped and the field reads ffff. With
    // an empty or null name, as in the calls below, the number itself is sent, high byte first, so
    // 0x1234 becomes 1234. The 15 characters of the name are filled with 25 zero bytes to 40, and
    // with the 12 bytes before them that makes 52.
    int rc = MsDumpBuf(u"appsrv01_TST_00", 7, MS_DUMP_ALL_SERVER, buf, &len);
    EXPECT_EQ(Built(rc, buf, len),
              "1e000103"
              "02000000"
              "ffff"
              "0005" +
                  Hex(std::string("appsrv01_TST_00")) + std::string(2 * 25, '0'));
    EXPECT_EQ(len, 52);
    // The extra argument 9 lands in the first byte of the second group, where MsDumpBuf puts 2.
    rc = MsDump2Buf(u"", 7, MS_DUMP_GRPLIST_RFC, 9, buf, &len);
    EXPECT_EQ(Built(rc, buf, len),
              "1e000103"
              "09000000"
              "0007"
              "0020" +
                  std::string(80, '0'));
    rc = MsDumpBuf(nullptr, 0x1234, MS_DUMP_MSADM, buf, &len);
    // 24 hex digits are the 12 bytes before the name.
    EXPECT_EQ(Built(rc, buf, len).substr(0, 24),
              "1e000103"
              "02000000"
              "1234"
              "0001");

    // Reset so that the check below shows that none of the four refused calls wrote a length.
    len = -1;
    const std::u16string name41(41, u'n');
    EXPECT_EQ(MsDumpBuf(name41.c_str(), 0, MS_DUMP_MSADM, buf, &len), MSOP_EINVAL);
    EXPECT_EQ(MsDumpBuf(nullptr, 0, 0, buf, &len), MSOP_UNKNOWN_DUMP_REQ);
    EXPECT_EQ(MsDumpBuf(nullptr, 0, 33, buf, &len), MSOP_UNKNOWN_DUMP_REQ);
    EXPECT_EQ(MsDumpBuf(u"\u00e9", 0, 1, buf, &len), MSOP_EINVAL);
    EXPECT_EQ(len, -1);
    // 40 characters fill the name field completely and are accepted, with no room left for a
    // terminator; 41 were refused above.
    const std::u16string name40(40, u'n');
    EXPECT_EQ(MsDumpBuf(name40.c_str(), 0, MS_DUMP_MSADM, buf, &len), 0);
}

TEST(MsFqdnLines, WritersAndTheirBounds) {
    VUN_UTF16 line[128];
    int len = 0;
    const std::string want = "ASNAME=a1|HOSTNAME=h.test|PORT=3200|VUNSRV=s|SNC=p:CN=x";
    ASSERT_EQ(MsSerializeApplListSingle(line, 128, &len, u"a1", u"h.test", 3200, u"s", u"p:CN=x"), 0);
    EXPECT_EQ(U8(line), want);
    EXPECT_EQ(len, static_cast<int>(want.size()));
    // The size counts the terminator: the text has 55 characters, so 56 units are enough, while 55
    // give 2 and set the length to -1.
    const int size = len + 1;
    EXPECT_EQ(MsSerializeApplListSingle(line, size, &len, u"a1", u"h.test", 3200, u"s", u"p:CN=x"), 0);
    EXPECT_EQ(MsSerializeApplListSingle(line, size - 1, &len, u"a1", u"h.test", 3200, u"s", u"p:CN=x"), 2);
    EXPECT_EQ(len, -1);
    EXPECT_EQ(MsSerializeApplListSingle(line, 128, &len, u"a1", nullptr, 1, u"s", u"x"), 1);

    ASSERT_EQ(MsSerializeLgListSingle(line, 128, &len, u"GROUP1", u"lb.test", 3600, u""), 0);
    EXPECT_EQ(U8(line), "GROUP=GROUP1|HOSTNAME=lb.test|PORT=3600|SNC=");
    // Here len still holds the text's length without its terminator, which makes the size one unit
    // too small.
    EXPECT_EQ(MsSerializeLgListSingle(line, len, &len, u"GROUP1", u"lb.test", 3600, u""), 2);
    EXPECT_EQ(len, -1);

    // The parser reads back what the writer wrote, in any token order.
    MS_ASENTRY2 e{};
    std::u16string text = u"SNC=p:CN=x|VUNSRV=s|PORT=3200|HOSTNAME=h.test|ASNAME=a1";
    ASSERT_EQ(
        MsDeserializeApplListSingle(text.data(), e.asname, MS_ASNAME_UNITS, e.hostname, MS_FQDN_HOST_UNITS,
                                    e.vunsrv, MS_VUNSRV_UNITS, &e.port, e.snc, MS_SNC_UNITS),
        0);
    EXPECT_EQ(U8(e.asname), "a1");
    EXPECT_EQ(U8(e.snc), "p:CN=x");
    EXPECT_EQ(e.port, 3200);
    // 70000 does not fit a port. The parser returns 3 and leaves the 3200 of the earlier parse in
    // place, so a caller must not take e.port as the result of a failed parse.
    text = u"ASNAME=a|HOSTNAME=h|PORT=70000";
    EXPECT_EQ(
        MsDeserializeApplListSingle(text.data(), e.asname, MS_ASNAME_UNITS, e.hostname, MS_FQDN_HOST_UNITS,
                                    e.vunsrv, MS_VUNSRV_UNITS, &e.port, e.snc, MS_SNC_UNITS),
        3);
    EXPECT_EQ(e.port, 3200);
    EXPECT_EQ(MsDeserializeLgListSingle(nullptr, e.asname, 21, e.hostname, 1024, &e.port, e.snc, 256), 1);
}

// A test sets what the peer will dump, calls a list function, then turns the records into JSON and
// lets Oracle compare them with the bytes the peer really sent. The expected records thus come
// from a second parser and not only from values typed here.
class MsFqdnLists : public ms_test::ServedAttach {
protected:
    void Dump(std::string members) {
        // Lets a test type its JSON over several lines while the command goes out as one. An
        // escaped \n inside a raw string is two characters and stays as it is.
        std::replace(members.begin(), members.end(), '\n', ' ');
        ASSERT_TRUE(ms_.ok("set", R"("dump": {)" + members + "}"));
    }
    // The records as JSON, for the second reader.
    static std::string Json(const MS_ASENTRY2* a, int n) {
        // Values are put in without escaping, and Oracle wraps the result in single quotes for the
        // shell, so test data must hold no quotes or backslashes.
        std::string out = "[";
        for (int i = 0; i < n; ++i)
            out += std::string(i ? "," : "") + R"({"asname": ")" + U8(a[i].asname) + R"(", "hostname": ")" +
                   U8(a[i].hostname) + R"(", "port": )" + std::to_string(a[i].port) + R"(, "vunsrv": ")" +
                   U8(a[i].vunsrv) + R"(", "snc": ")" + U8(a[i].snc) + "\"}";
        return out + "]";
    }
    static std::string Json(const MS_CLENTRY2* a, int n) {
        std::string out = "[";
        for (int i = 0; i < n; ++i)
            out += std::string(i ? "," : "") + R"({"group": ")" + U8(a[i].group) + R"(", "hostname": ")" +
                   U8(a[i].hostname) + R"(", "port": )" + std::to_string(a[i].port) + R"(, "snc": ")" +
                   U8(a[i].snc) + "\"}";
        return out + "]";
    }
    // The second reader's verdict on the last dump the peer sent.
    std::string Oracle(const std::string& kind, const std::string& json) {
        auto reply = ms_.expect(R"("dir": "out", "opcode": 30)");
        if (!reply.has_value()) return "no reply";
        // The first 8 hex digits are the 4-byte head of the reply; the script gets only the text
        // after it. The newline at the end of its output is cut off below so that the verdict
        // compares equal to "ok".
        std::string out = ms_test::CommandOutput("python3 " + std::string(VUN_SOURCE_DIR) +
                                                 "/tests/ms/oracle/fqdn_lines.py " + kind + " " +
                                                 reply->str("data_hex").substr(8) + " '" + json + "'");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

TEST_F(MsFqdnLists, ServersAndGroupsOfBothKinds) {
    MS_ASENTRY2* servers = nullptr;
    int count = -1;
    ASSERT_EQ(MsClientListGui(&servers, &count, 20000, 1), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(U8(servers[0].asname), "appsrv01_TST_00");
    EXPECT_EQ(U8(servers[0].hostname), "apphost01.test");
    EXPECT_EQ(servers[0].port, 3200);
    EXPECT_EQ(U8(servers[0].vunsrv), "vunsrv00");
    EXPECT_EQ(U8(servers[0].snc), "p:CN=appsrv01");
    EXPECT_EQ(U8(servers[1].snc), "");
    EXPECT_EQ(Oracle("server", Json(servers, count)), "ok");
    // The request behind the first list: dump number 001d, which is 29, with number 0 and an empty
    // name. The number field holds 0000 and not ffff because no name was given.
    auto request = ms_.expect(R"("dir": "in", "opcode": 30)");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->str("data_hex"),
              "1e000103"
              "02000000"
              "0000"
              "001d" +
                  std::string(80, '0'));
    // The records lie in one block that belongs to the caller, so one free releases them all
    // before the pointer is used again.
    std::free(servers);

    ASSERT_EQ(MsClientListRfc(&servers, &count, 20000, 1), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(servers[1].port, 3301);
    std::free(servers);

    MS_CLENTRY2* groups = nullptr;
    ASSERT_TRUE(ms_.ok("forget"));
    ASSERT_EQ(MsGroupListGui(&groups, &count, 20000, 1), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(U8(groups[0].group), "GROUP1");
    EXPECT_EQ(groups[0].port, 3600);
    EXPECT_EQ(Oracle("group", Json(groups, count)), "ok");
    std::free(groups);
    ASSERT_EQ(MsGroupListRfc(&groups, &count, 20000, 1), 0);
    EXPECT_EQ(groups[0].port, 3300);
    std::free(groups);
}

// Lines in every order, with other keys, repeated keys, empty and missing
// values, a port nobody named, values at and past their fields: the
// records are what the second reader makes of the same text.
TEST_F(MsFqdnLists, LineRulesAgainstASecondReader) {
    // A host of 1023 characters still fits its field and one of 1024 does not; a server name may
    // have the full 40.
    const std::string host1023(1023, 'h'), host1024(1024, 'h'), name40(40, 'n');
    Dump(R"("order": "reverse", "servers": [
        {"asname": "appsrv01_TST_00", "hostname": "a.test", "port": 1, "vunsrv": "s", "snc": ""},
        {"asname": ")" +
         name40 + R"(", "hostname": ")" + host1023 + R"(", "port": 65535, "vunsrv": "s", "snc": "x"}],
        "lines": ["ASNAME=b|HOSTNAME=b.test|VUNSRV=s",
                  "ASNAME=c|HOSTNAME=c.test|PORT=70000",
                  "ASNAME=d|HOSTNAME=d.test|PORT=-1",
                  "ASNAME=e|HOSTNAME=e.test|PORT=",
                  "ASNAME=f|HOSTNAME=)" +
         host1024 + R"(|PORT=1",
                  "OTHER=1|ASNAME=g|ASNAME=g2|HOSTNAME=g.test|PORT=7|NEW=x|SNC=p:CN=g, O=x",
                  "ASNAME=|ASNAME=h|HOSTNAME=h.test|PORT=8",
                  "XASNAME=i|HOSTNAME=i.test|PORT=9",
                  "garbage without tokens",
                  "ASNAME=j|HOSTNAME=j.test|PORT=10|VUNSRV=)" +
         name40 + R"(x"])");
    MS_ASENTRY2* servers = nullptr;
    int count = -1;
    ASSERT_EQ(MsClientListGui(&servers, &count, 20000, 1), 0);
    // Both entries under servers stay, and two of the lines. Lines b to f fall out over a port
    // that is missing, out of range or empty, or over the long host; i and the garbage have no
    // ASNAME key, and the VUNSRV of j has 41 characters. In g the first of two ASNAME values wins,
    // while in h the empty one is passed over for the next.
    ASSERT_EQ(count, 4);
    EXPECT_EQ(U8(servers[1].asname), name40);
    EXPECT_EQ(servers[1].port, 65535);
    EXPECT_EQ(U8(servers[2].asname), "g");
    EXPECT_EQ(U8(servers[2].snc), "p:CN=g, O=x");
    EXPECT_EQ(U8(servers[3].asname), "h");
    EXPECT_EQ(Oracle("server", Json(servers, count)), "ok");
    std::free(servers);

    Dump(R"("order": ["SNC", "PORT", "GROUP", "HOSTNAME"], "groups": [
        {"group": "GROUP1", "hostname": "lb1.test", "port": 3600, "snc": ""},
        {"group": "GROUP_WITH_21_CHARS_X", "hostname": "lb2.test", "port": 3601, "snc": ""},
        {"group": "GROUP3", "hostname": "", "port": 3602, "snc": ""}], "lines": ["GROUP=G4|HOSTNAME=h|PORT=4"])");
    MS_CLENTRY2* groups = nullptr;
    ASSERT_EQ(MsGroupListGui(&groups, &count, 20000, 1), 0);
    // GROUP1 and G4 stay. The second name has 21 characters, one more than its field takes, and
    // GROUP3 has no host.
    ASSERT_EQ(count, 2);
    EXPECT_EQ(Oracle("group", Json(groups, count)), "ok");
    std::free(groups);
}

TEST_F(MsFqdnLists, ShortRepliesGrowthAndFailures) {
    // 39 bytes with the head: no array; 40: parsed.
    Dump(R"("texts": {"29": "ASNAME=a|HOSTNAME=h|PORT=1|SNC=abcd"}, "servers": [])");
    MS_ASENTRY2* servers = nullptr;
    int count = -1;
    // The text has 35 characters, and the 4 bytes of the head make 39. A reply that short is no
    // error: the call returns 0 with a null array, so callers must go by the count.
    ASSERT_EQ(MsClientListGui(&servers, &count, 20000, 1), 0);
    EXPECT_EQ(servers, nullptr);
    EXPECT_EQ(count, 0);
    Dump(R"("texts": {"29": "ASNAME=a|HOSTNAME=h|PORT=1|SNC=abcde"})");
    ASSERT_EQ(MsClientListGui(&servers, &count, 20000, 1), 0);
    EXPECT_EQ(count, 1);
    std::free(servers);

    // Eleven lines: the array grows past its first ten records.
    std::string lines;
    // The ports run from 0 to 10, so the count of 11 also shows that port 0 is accepted.
    for (int i = 0; i < 11; ++i)
        lines += std::string(i ? "," : "") + R"({"asname": "s)" + std::to_string(i) +
                 R"(", "hostname": "h", "port": )" + std::to_string(i) + "}";
    Dump(R"("texts": {}, "servers": [)" + lines + "]");
    ASSERT_EQ(MsClientListRfc(&servers, &count, 20000, 1), 0);
    ASSERT_EQ(count, 11);
    EXPECT_EQ(U8(servers[10].asname), "s10");
    std::free(servers);

    // The dump's refusal is the list's result, with no array.
    Dump(R"("retcode": 14)");
    // A pointer that is not null, never followed, shows that the failing call itself clears the
    // output; count likewise starts from the 11 of the list before.
    servers = reinterpret_cast<MS_ASENTRY2*>(&count);
    EXPECT_EQ(MsClientListGui(&servers, &count, 20000, 1), MSOP_UNKNOWN_DUMP_REQ);
    EXPECT_EQ(servers, nullptr);
    EXPECT_EQ(count, 0);
    Dump(R"("retcode": 0)");
    EXPECT_EQ(MsClientListGui(nullptr, &count, 20000, 1), MSOP_EINVAL);

    // A dump of the head alone: the empty text and the length 4.
    Dump(R"("texts": {"8": ""})");
    VUN_UTF16* text = nullptr;
    int len = -1;
    // A dump without text still hands back an empty string and not null.
    ASSERT_EQ(MsDump(nullptr, 0, MS_DUMP_RELEASE, &text, &len, 1, 20000), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(U8(text), "");
    EXPECT_EQ(len, 4);
    Dump(R"("texts": {"21": "cluster line 1\ncluster line 2"})");
    ASSERT_EQ(MsDump(u"", 0, MS_DUMP_J2EE_CLUSTER_STAT, &text, &len, 1, 20000), 0);
    EXPECT_EQ(U8(text), "cluster line 1\ncluster line 2");
    // The length counts the 4 bytes of the head as well as the text, 14 + 1 + 14 = 29 here, so it
    // is not the number of characters in text.
    EXPECT_EQ(len, 4 + 29);
}

}  // namespace
