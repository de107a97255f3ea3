// Logon entries: the requests as typed from the entry table (through the
// request-only forms), and the replies of the test message server: the next
// server's entry, IPv6 blocks, cut host texts, refusals, lying entries and a
// group's SNC entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_served.h"
#include "support/test_msgserver.h"
#include "support/trace_file.h"

namespace {

using ms_test::Hex;
using ms_test::NodeOfHex;
using ms_test::PyAddrHex;
using ms_test::U8;

// A text in an entry is its length in two bytes, high byte first, and then its characters without
// terminator: DIAG is 0004 and 44494147. Four hex digits and the terminator fill len, so s may
// have up to 65535 characters.
std::string Text(const std::string& s) {
    char len[5];
    std::snprintf(len, sizeof len, "%04zx", s.size());
    return len + Hex(s);
}

// The request a request-only call builds, as hex.
template <class Call>
std::string Built(Call call, const unsigned char* buf, const int* len) {
    // The call is made in here, and len comes as a pointer, so that the length is read after the
    // call has set it. A failure becomes a text like "rc 5", which equals no request and shows the
    // code in the test's output.
    const int rc = call();
    return rc == 0 ? Hex(buf, static_cast<size_t>(*len)) : "rc " + std::to_string(rc);
}

TEST(MsLogonRequests, TypedFromTheEntryTable) {
    unsigned char buf[MS_LOGON_REQUEST_LEN] = {};
    int len = 0;
    // Delete: head, protocol, port 0, no address, four empty texts, end mark.
    EXPECT_EQ(Built([&] { return MsDelLogonBuf(MS_LOGON_DIAG, buf, &len); }, buf, &len),
              "2d000103"
              "0002"
              "0000"
              "00000000"
              "0000"
              "0000"
              "0000"
              "0000"
              "ffff");
    EXPECT_EQ(len, 22);
    // An entry is protocol, port and IPv4 address, then the texts name, protocol name, host and
    // misc, then the end mark. A get fills in the protocol, here 20 (0014), and the name; the
    // three other texts are empty.
    EXPECT_EQ(Built([&] { return MsGetLogonBuf(u"appsrv01", MS_LOGON_J2EE, buf, &len); }, buf, &len),
              "2c000103"
              "0014"
              "0000"
              "00000000" +
                  Text("appsrv01") + "000000000000ffff");

    const std::string mapped = PyAddrHex("::ffff:10.1.2.3");
    const std::string pure = PyAddrHex("fd00::1");
    // A mapped address is sent twice: its last four bytes as the IPv4 address 0a010203, and all 16
    // bytes as the block behind misc, with the length 0010 before it.
    NI_NODEADDR node = NodeOfHex(mapped);
    EXPECT_EQ(Built(
                  [&] {
                      return MsSetLogonBuf(MS_LOGON_DIAG, u"DIAG", u"apphost01.test", &node, 3200, nullptr,
                                           buf, &len);
                  },
                  buf, &len),
              "2b000103"
              "0002"
              "0c80"
              "0a010203"
              "0000" +
                  Text("DIAG") + Text("apphost01.test") +
                  "0000"
                  "0010" +
                  mapped + "ffff");
    // An address that is IPv6 alone has no IPv4 form, so the IPv4 field is zero and the block
    // carries the address.
    node = NodeOfHex(pure);
    EXPECT_EQ(Built([&] { return MsSetLogonBuf(MS_LOGON_RFC, nullptr, u"h", &node, 1, u"m", buf, &len); },
                    buf, &len),
              "2b000103"
              "0004"
              "0001"
              "00000000"
              "0000"
              "0000" +
                  Text("h") + Text("m") + "0010" + pure + "ffff");
    // V4: no IPv6 block, the end mark right after misc.
    const NI_IPv4ADDR v4 = {{10, 9, 8, 7}};
    EXPECT_EQ(Built([&] { return MsSetLogonV4Buf(MS_LOGON_HTTP, u"p", u"h", &v4, 80, nullptr, buf, &len); },
                    buf, &len),
              "2b000103"
              "0006"
              "0050"
              "0a090807"
              "0000" +
                  Text("p") + Text("h") +
                  "0000"
                  "ffff");
    // With both addresses given, each goes to its own field: the IPv4 field holds v4 even though
    // the node address has no IPv4 form.
    EXPECT_EQ(Built(
                  [&] {
                      return MsSetLogon2Buf(MS_LOGON_HTTP, nullptr, nullptr, &node, &v4, 80, nullptr, buf,
                                            &len);
                  },
                  buf, &len),
              "2b000103"
              "0006"
              "0050"
              "0a090807"
              "0000000000000000"
              "0010" +
                  pure + "ffff");
    // A missing node address is accepted by the request-only form alone.
    EXPECT_EQ(MsSetLogonBuf(MS_LOGON_DIAG, nullptr, nullptr, nullptr, 0, nullptr, buf, &len), 0);
    // Head 4, protocol with port and IPv4 address 8, four empty texts of 2 each, end mark 2. With
    // no node address there is no IPv6 block.
    EXPECT_EQ(len, 4 + 8 + 8 + 2);

    // A host of 300 characters goes out as its first 256.
    const std::u16string host300(300, u'h');
    ASSERT_EQ(MsSetLogonV4Buf(MS_LOGON_DIAG, nullptr, host300.c_str(), &v4, 1, nullptr, buf, &len), 0);
    EXPECT_EQ(len, 4 + 8 + 2 + 2 + 2 + 256 + 2 + 2);
    // The host's length stands at 16, behind the head (4), the fixed fields (8) and the two empty
    // texts for name and protocol name. It must give the cut length 256, not 300.
    EXPECT_EQ(Hex(buf + 16, 2), "0100");
    // The longest entries fill the request's limits.
    const std::u16string t256(256, u'x'), t128(128, u'y');
    // 12 bytes of head and fixed fields, 2 for the empty name, 130 for the protocol name, 258 each
    // for host and misc, 18 for the IPv6 block and 2 for the end mark make 680.
    ASSERT_EQ(MsSetLogonBuf(MS_LOGON_DIAG, t128.c_str(), t256.c_str(), &node, 1, t256.c_str(), buf, &len), 0);
    EXPECT_EQ(len, 680);
    const std::u16string name200(200, u'n');
    ASSERT_EQ(MsGetLogonBuf(name200.c_str(), MS_LOGON_DIAG, buf, &len), 0);
    // An otherwise empty get has 22 bytes, so 150 leaves 128 for the name: the 200 characters are
    // cut without an error.
    EXPECT_EQ(len, 150);
}

TEST(MsLogonRequests, Refusals) {
    unsigned char buf[MS_LOGON_REQUEST_LEN];
    // Stays -1 to the end of the table: a refused call must not report a length.
    int len = -1;
    NI_NODEADDR node{};
    // The calls run while the table is being filled, in the order written, and the loop below just
    // compares their codes. Protocols 0 and 1 are the groups' entries, which cannot be set; 38 and
    // -1 lie outside the range.
    struct Case {
        const char* what;
        int rc;
    } cases[] = {
        {"set group entry 0",
         MsSetLogonBuf(MS_LOGON_DIAG_LB, nullptr, nullptr, &node, 0, nullptr, buf, &len)},
        {"set group entry 1",
         MsSetLogonV4Buf(MS_LOGON_DIAG_LBS, nullptr, nullptr, nullptr, 0, nullptr, buf, &len)},
        {"set protocol 38", MsSetLogon2Buf(38, nullptr, nullptr, nullptr, nullptr, 0, nullptr, buf, &len)},
        {"delete protocol -1", MsDelLogonBuf(-1, buf, &len)},
        {"get protocol 38", MsGetLogonBuf(u"a", 38, buf, &len)},
        {"get without name", MsGetLogonBuf(nullptr, MS_LOGON_DIAG, buf, &len)},
        {"host outside the code page",
         MsSetLogonBuf(MS_LOGON_DIAG, nullptr, u"h\u00e9", &node, 0, nullptr, buf, &len)},
        {"name outside the code page", MsGetLogonBuf(u"\u0100", MS_LOGON_DIAG, buf, &len)},
        // The next-server forms refuse the groups' entries before anything
        // else, attached or not.
        {"next server of protocol 1",
         MsGetNextLogon(MS_LOGON_DIAG_LBS, nullptr, 0, nullptr, nullptr, nullptr, 0, 1, 1000)},
        {"plain set without node address",
         MsSetLogon(MS_LOGON_DIAG, nullptr, nullptr, nullptr, 0, nullptr, 1, 1000)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rc, MSOP_EINVAL) << c.what;
    EXPECT_EQ(len, -1);
    // Deleting and reading the groups' entries may be asked.
    EXPECT_EQ(MsDelLogonBuf(MS_LOGON_DIAG_LB, buf, &len), 0);
    EXPECT_EQ(MsGetLogonBuf(u"GROUP1", MS_LOGON_DIAG_LBS, buf, &len), 0);
}

// Each next-server form refuses a group's protocol under its own name.
TEST(MsLogonRequests, NextServerFormsRefuseUnderTheirOwnName) {
    NI_NODEADDR node{};
    NI_IPv4ADDR v4{};
    uint16_t port = 0;
    struct Case {
        const char* line;
        // The three functions take different arguments. A lambda without captures converts to this
        // plain function pointer, so each case can wrap its own call in one common signature.
        int (*call)(NI_NODEADDR*, NI_IPv4ADDR*, uint16_t*);
    } cases[] = {
        {"MsGetNextLogon: prot out of range (1)",
         [](NI_NODEADDR* n, NI_IPv4ADDR*, uint16_t* p) {
             return MsGetNextLogon(MS_LOGON_DIAG_LBS, nullptr, 0, n, p, nullptr, 0, 1, 1000);
         }},
        {"MsGetNextLogon2: prot out of range (0)",
         [](NI_NODEADDR* n, NI_IPv4ADDR* a, uint16_t* p) {
             return MsGetNextLogon2(MS_LOGON_DIAG_LB, nullptr, 0, n, a, p, nullptr, 0, 1, 1000);
         }},
        {"MsGetNextLogonV4: prot out of range (38)",
         [](NI_NODEADDR*, NI_IPv4ADDR* a, uint16_t* p) {
             return MsGetNextLogonV4(38, nullptr, 0, a, p, nullptr, 0, 1, 1000);
         }},
    };
    for (const Case& c : cases) {
        // A new trace for each case. The comparison takes the list of lines as a whole, so a
        // second line, or one under another function's name, fails as well.
        vuntest::TraceFile trace(2);
        EXPECT_EQ(c.call(&node, &v4, &port), MSOP_EINVAL) << c.line;
        EXPECT_EQ(ms_test::TraceLines(trace.Text()), std::vector<std::string>{c.line});
    }
}

// The reader's trace: a line for each field handed out, the IPv6 block only
// when there is one, and the end mark.
TEST(MsLogonRequests, ReaderTraceLines) {
    const std::string head =
        "0002"
        "0c80"
        "0a000001"
        "0000"
        "0000";
    const std::string plain = head + Text("h1") + "0000" + "ffff";
    const std::string withV6 = head + Text("h1") + Text("m") + "0010" + PyAddrHex("fd00::7") + "ffff";
    // A field leaves no line if its pointer is null, whatever its size says, or if its size is 0,
    // even with a buffer. The two cases take one of these ways each for misc.
    VUN_UTF16 host[8], misc[8];
    NI_NODEADDR node{};
    NI_IPv4ADDR v4{};
    uint16_t port = 0;
    int prot = 0;
    const struct {
        const char* what;
        std::string entry;
        VUN_UTF16* host;
        int hostSize;
        VUN_UTF16* misc;
        int miscSize;
        std::vector<std::string> lines;
    } cases[] = {
        {"host asked for, misc not",
         plain,
         host,
         8,
         nullptr,
         8,
         {"MsIExtractLogon: prot = MS_LOGON_DIAG", "MsIExtractLogon: port = 3200",
          "MsIExtractLogon: addr (IPv4) = 10.0.0.1", "MsIExtractLogon: host = h1",
          "MsIExtractLogon: buffer terminated"}},
        {"buffers of no size, an IPv6 block",
         withV6,
         host,
         0,
         misc,
         0,
         {"MsIExtractLogon: prot = MS_LOGON_DIAG", "MsIExtractLogon: port = 3200",
          "MsIExtractLogon: addr (IPv4) = 10.0.0.1", "MsIExtractLogon: addr (IPv6) = fd00::7",
          "MsIExtractLogon: buffer terminated"}},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> entry(c.entry.size() / 2);
        // Two hex digits make one byte, so the vector has half the length of the text.
        for (size_t i = 0; i < entry.size(); ++i)
            entry[i] = static_cast<unsigned char>(std::stoi(c.entry.substr(2 * i, 2), nullptr, 16));
        vuntest::TraceFile trace(2);
        ASSERT_EQ(MsExtractLogon2(entry.data(), static_cast<int>(entry.size()), &prot, nullptr, 0, c.host,
                                  c.hostSize, &node, &v4, &port, c.misc, c.miscSize),
                  0)
            << c.what;
        EXPECT_EQ(ms_test::TraceLines(trace.Text()), c.lines) << c.what;
    }
}

// What a get hands out, each field set to a mark first.
struct Outputs {
    VUN_UTF16 host[64];
    NI_NODEADDR node;
    NI_IPv4ADDR v4;
    uint16_t port;
    VUN_UTF16 misc[64];
};
// Every byte is 0x5A, so a 16-bit unit nobody wrote reads 0x5A5A. The tests look for that value
// right behind the end of a text.
Outputs Marked() {
    Outputs o;
    std::memset(&o, 0x5A, sizeof o);
    return o;
}
// Compares the whole struct at once, so one field written before a refusal is enough to fail.
bool Untouched(const Outputs& o) {
    const Outputs mark = Marked();
    return std::memcmp(&o, &mark, sizeof mark) == 0;
}

class MsLogon : public ms_test::ServedAttach {
protected:
    // The peer reads one command a line.
    void Entries(std::string json) {
        // Entries written over two source lines contain a line break, which would end the command
        // in the middle of its JSON.
        std::replace(json.begin(), json.end(), '\n', ' ');
        ASSERT_TRUE(ms_.ok("set", R"("logon": {"entries": [)" + json + "]}"));
    }
    // Asks for both addresses in one call, so a test can check the IPv4 field and the node address
    // against each other. The sizes are in UTF-16 units and include the terminator.
    int Next(Outputs* o, int hostSize = 64, int miscSize = 64) {
        return MsGetNextLogon2(MS_LOGON_DIAG, o->host, hostSize, &o->node, &o->v4, &o->port, o->misc,
                               miscSize, 1, 20000);
    }
};

TEST_F(MsLogon, NextServer) {
    Outputs o = Marked();
    ASSERT_EQ(Next(&o), 0);
    EXPECT_EQ(U8(o.host), "apphost01.test");
    EXPECT_EQ(U8(o.misc), "");
    EXPECT_EQ(o.port, 3200);
    EXPECT_EQ(Hex(o.v4.addr, 4), "0a000001");
    EXPECT_EQ(Hex(o.node.addr, 16), PyAddrHex("::ffff:10.0.0.1"));
    auto request = ms_.expect(R"("dir": "in", "opcode": 44)");
    ASSERT_TRUE(request.has_value());
    // The next server is asked for with the name "*"; apart from the name and the protocol the
    // request is empty.
    EXPECT_EQ(request->str("data_hex"),
              "2c000103"
              "0002"
              "0000"
              "00000000" +
                  Text("*") + "000000000000ffff");
    EXPECT_EQ(request->num("msflag"), MS_REQUEST);

    // The plain form and the V4 form: the same entry, their own addresses.
    NI_NODEADDR node{};
    uint16_t port = 0;
    // Outputs that are not wanted may be null: host and misc here, the port as well in the V4 call
    // below.
    ASSERT_EQ(MsGetNextLogon(MS_LOGON_DIAGS, nullptr, 0, &node, &port, nullptr, 0, 1, 20000), 0);
    EXPECT_EQ(port, 3200);
    EXPECT_EQ(Hex(node.addr, 16), PyAddrHex("::ffff:10.0.0.1"));
    NI_IPv4ADDR v4{};
    ASSERT_EQ(MsGetNextLogonV4(MS_LOGON_DIAG, nullptr, 0, &v4, nullptr, nullptr, 0, 1, 20000), 0);
    EXPECT_EQ(Hex(v4.addr, 4), "0a000001");
}

TEST_F(MsLogon, IPv6BlockAndAHostLongerThanItsBuffer) {
    Entries(R"({"name": "*", "port": 3201, "ipv4": "10.0.0.2", "ipv6": "fd00::7", "host": "apphost-long.test",
               "misc": "m1", "protname": "DIAG", "name": "*"})");
    Outputs o = Marked();
    // A size of 8 leaves seven characters and the terminator, so the host is cut to "apphost" and
    // the call still succeeds. Unit 8 lies outside the size and must keep its mark.
    ASSERT_EQ(Next(&o, 8, 64), 0);
    EXPECT_EQ(U8(o.host), "apphost");
    EXPECT_EQ(o.host[8], 0x5A5A);
    EXPECT_EQ(U8(o.misc), "m1");
    EXPECT_EQ(Hex(o.node.addr, 16), PyAddrHex("fd00::7"));
    EXPECT_EQ(Hex(o.v4.addr, 4), "0a000002");
    // A buffer of one unit takes the terminator alone.
    Outputs one = Marked();
    ASSERT_EQ(Next(&one, 1, 1), 0);
    EXPECT_EQ(one.host[0], 0);
    EXPECT_EQ(one.misc[0], 0);
}

// Only a block of 16 bytes after misc is the IPv6 node address; a block of
// another length is passed over and the node is the mapped IPv4 address.
TEST_F(MsLogon, OnlyABlockOfSixteenBytesIsTheNodeAddress) {
    const std::string v6 = PyAddrHex("fd00::7");
    const std::string mapped = PyAddrHex("::ffff:10.0.0.1");
    // extra is the block in hex: 30 digits are 15 bytes, and two more digits on the full address
    // make 17. A block of the wrong length is no error, and the end mark behind it must still be
    // found.
    const struct {
        const char* what;
        std::string extra;
        std::string node;
    } cases[] = {
        {"block of 4", "01020304", mapped},
        {"block of 15", v6.substr(0, 30), mapped},
        {"block of 16", v6, v6},
        {"block of 17", v6 + "99", mapped},
        {"empty block", "", mapped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Entries(R"({"port": 3200, "ipv4": "10.0.0.1", "extra": ")" + c.extra + R"("})");
        Outputs o = Marked();
        ASSERT_EQ(Next(&o), 0);
        EXPECT_EQ(Hex(o.node.addr, 16), c.node);
        EXPECT_EQ(Hex(o.v4.addr, 4), "0a000001");
        EXPECT_EQ(o.port, 3200);
        EXPECT_EQ(U8(o.host), "");
    }
    // The entry as it goes out: head, four empty texts, the block, the end mark.
    auto reply = ms_.expect(R"("dir": "out", "opcode": 44, "data_hex": {"contains": "000401020304ffff"})");
    ASSERT_TRUE(reply.has_value());
    // The reply is looked up by its content, so the first case's entry is found although four more
    // have gone out since. The port is 3200 (0c80), and the block stands with its own length,
    // 0004, in front.
    EXPECT_EQ(reply->str("data_hex"),
              "2c000103"
              "0002"
              "0c80"
              "0a000001"
              "0000000000000000"
              "000401020304"
              "ffff");
}

// Refusals and entries that do not hold together: the outputs stay as they
// were and the connection serves the next request.
TEST_F(MsLogon, RefusedAndLyingEntries) {
    // The default entry (its name "*") is 37 bytes with its head.
    struct Case {
        const char* what;
        // Members added to the default entry. lengths replaces the stated lengths of name,
        // protocol name, host and misc in this order, with null for the true one; the texts
        // themselves stay as they are.
        const char* entry;
        int rc;
    } cases[] = {
        {"not set", R"("retcode": 19)", MSOP_NOTSET},
        {"unknown client", R"("retcode": 4)", MSOP_UNKNOWN_CLIENT},
        {"host length past the reply", R"("lengths": [null, null, 300, null])", MSEHEADERINCOMPLETE},
        {"misc length past the reply", R"("lengths": [null, null, null, 65535])", MSEHEADERINCOMPLETE},
        {"name length past the reply", R"("lengths": [40, null, null, null])", MSEHEADERINCOMPLETE},
        {"no end mark", R"("end_mark": false)", MSEHEADERINCOMPLETE},
        {"one byte short", R"("length": 36)", MSEHEADERINCOMPLETE},
        {"head only", R"("length": 4)", MSEHEADERINCOMPLETE},
        {"IPv6 block cut", R"("ipv6": "fd00::1", "length": 54)", MSEHEADERINCOMPLETE},
    };
    for (const Case& c : cases) {
        // The 37 bytes are 12 for head and fixed fields, 3 for the name, 2 for the protocol name,
        // 16 for the host, 2 for misc and 2 for the end mark. An IPv6 block adds 18, so 54 of 55
        // bytes is again one byte short.
        Entries(std::string(R"({"name": "*", "port": 3200, "ipv4": "10.0.0.1", "host": "apphost01.test", )") +
                c.entry + "}");
        Outputs o = Marked();
        EXPECT_EQ(Next(&o), c.rc) << c.what;
        // Where the misc length is wrong, port, address and host could already be read. None of
        // them may be handed out: the entry has to hold together to its end before an output is
        // written.
        EXPECT_TRUE(Untouched(o)) << c.what;
        // The list set here replaces the bad entry. A good answer on the same connection shows
        // that nothing of the refused reply was left to be read as the next one.
        Entries(R"({"name": "*", "port": 3200, "ipv4": "10.0.0.1", "host": "apphost01.test"})");
        EXPECT_EQ(Next(&o), 0) << c.what;
    }
    // The whole default entry, for the cut cases above.
    Entries(R"({"name": "*", "port": 3200, "ipv4": "10.0.0.1", "host": "apphost01.test", "length": 37})");
    // With 37 bytes the entry is accepted, so the case with 36 fails for its missing byte and for
    // nothing else.
    Outputs o = Marked();
    EXPECT_EQ(Next(&o), 0);
}

TEST_F(MsLogon, NamedServersGroupsAndTheirSncEntry) {
    // GROUP1 has two entries that differ in protocol, port and misc, so the port handed out tells
    // which one was read: 3600 for protocol 0, 3601 for protocol 1.
    Entries(R"({"name": "appsrv01_TST_00", "prot": [20], "port": 50000},
               {"name": "GROUP1", "prot": [0], "port": 3600, "ipv4": "10.0.0.9", "misc": "lbinfo"},
               {"name": "GROUP1", "prot": [1], "port": 3601, "ipv4": "10.0.0.9", "misc": "x a name, with blank"},
               {"name": "GROUP2", "prot": [1], "misc": "word exactly-eighteen18"})");
    // A J2EE engine on the named server, none on another.
    EXPECT_EQ(MsGetLogon(u"appsrv01_TST_00", MS_LOGON_J2EE, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
                         1, 20000),
              0);
    EXPECT_EQ(MsGetLogon(u"appsrv02_TST_01", MS_LOGON_J2EE, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
                         1, 20000),
              MSOP_NOTSET);

    NI_IPv4ADDR v4{};
    uint16_t port = 0;
    VUN_UTF16 misc[16];
    ASSERT_EQ(MsGetLogonGroupV4(u"GROUP1", &v4, &port, misc, 16, 1, 20000), 0);
    EXPECT_EQ(U8(misc), "lbinfo");
    EXPECT_EQ(port, 3600);

    VUN_UTF16 word[8], snc[64];
    // This form reads the group's protocol 1 entry and splits its misc at the first blank: "x"
    // goes to word, and the rest, with its own blanks, to snc.
    ASSERT_EQ(MsGetLogonGroupSncV4(u"GROUP1", &v4, &port, word, 8, snc, 64, 1, 20000), 0);
    EXPECT_EQ(U8(word), "x");
    EXPECT_EQ(U8(snc), "a name, with blank");
    EXPECT_EQ(port, 3601);
    auto request = ms_.expect(R"("dir": "in", "opcode": 44, "data_hex": {"prefix": "2c0001030001"})");
    ASSERT_TRUE(request.has_value());

    // A token as long as its buffer fills it, without terminator.
    std::memset(snc, 0x5A, sizeof snc);
    // The sizes are exactly those of the two parts, 4 and 18 units. Unlike a host, which is cut to
    // leave room for the terminator, a part that fits exactly is handed out whole, so the results
    // are read by count.
    ASSERT_EQ(MsGetLogonGroupSnc(u"GROUP2", nullptr, nullptr, word, 4, snc, 18, 1, 20000), 0);
    EXPECT_EQ(ms_test::U8n(word, 4), "word");
    EXPECT_EQ(ms_test::U8n(snc, 18), "exactly-eighteen18");
    EXPECT_EQ(snc[18], 0x5A5A);

    // A one-letter word fills a buffer of one unit.
    std::memset(word, 0x5A, sizeof word);
    // At size 1 the plain misc output above gets a terminator and nothing else; here the unit
    // holds the letter.
    ASSERT_EQ(MsGetLogonGroupSnc(u"GROUP1", nullptr, nullptr, word, 1, snc, 64, 1, 20000), 0);
    EXPECT_EQ(word[0], u'x');
    EXPECT_EQ(word[1], 0x5A5A);
}

TEST_F(MsLogon, SetAndDeleteGoOut) {
    // Has the server answer the set (43) and the delete (45) with return code 0, as both calls
    // below wait for a reply.
    ASSERT_TRUE(ms_.ok("set", R"("opcodes": {"43": {"retcode": 0}, "45": {"retcode": 0}})"));
    const NI_NODEADDR node = NodeOfHex(PyAddrHex("::ffff:10.1.2.3"));
    ASSERT_EQ(MsSetLogon(MS_LOGON_DIAG, u"DIAG", u"apphost01.test", &node, 3200, nullptr, 1, 20000), 0);
    auto set = ms_.expect(R"("dir": "in", "opcode": 43)");
    ASSERT_TRUE(set.has_value());
    unsigned char buf[MS_LOGON_REQUEST_LEN];
    int len = 0;
    ASSERT_EQ(MsSetLogonBuf(MS_LOGON_DIAG, u"DIAG", u"apphost01.test", &node, 3200, nullptr, buf, &len), 0);
    // What went out must be byte for byte what the request-only form builds from the same
    // arguments; that form is checked against typed bytes in TypedFromTheEntryTable.
    EXPECT_EQ(set->str("data_hex"), Hex(buf, static_cast<size_t>(len)));
    // Protocol 0, a group's entry, may be deleted although it cannot be set.
    ASSERT_EQ(MsDelLogon(MS_LOGON_DIAG_LB, 1, 20000), 0);
    auto del = ms_.expect(R"("dir": "in", "opcode": 45)");
    ASSERT_TRUE(del.has_value());
    EXPECT_EQ(del->str("data_hex"),
              "2d000103"
              "0000"
              "0000"
              "00000000"
              "0000000000000000"
              "ffff");
    // A refused set sends nothing: the next request is the delete's.
    EXPECT_EQ(MsSetLogon(MS_LOGON_DIAG_LB, nullptr, nullptr, &node, 0, nullptr, 1, 20000), MSOP_EINVAL);
    ASSERT_EQ(MsDelLogon(MS_LOGON_DIAGS, 0, -2), 0);
    // The filter takes any message with an opcode other than 0, so a set request sent in spite of
    // the refusal would turn up here before the delete. Without waiting, the delete goes out as a
    // one-way message.
    auto next = ms_.expect(R"("dir": "in", "kind": "msg", "opcode": {"ne": 0})", 20000);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->num("opcode"), MS_DEL_LOGON);
    EXPECT_EQ(next->num("msflag"), MS_ONE_WAY);
}

}  // namespace
