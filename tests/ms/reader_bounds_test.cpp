// Bytes from the message server at the bounds of the client's receive path,
// from a loopback peer that writes the header tables' bytes: the shortest
// frames around the eyecatcher and the version byte, an old server's header
// with a negative errno, the twenty characters of a name that servers of
// version 2 and 3 compare, and a close after a login answered. From the test
// message server: a logon entry's texts into buffers around their length,
// and a group's SNC entry into none or empty ones; every field of each list
// version's entry at its length, and the versions an entry is not read in;
// a host name at its longest, and the "not set" mark cut by the reply's end;
// a profile value into a buffer of no units, of no characters, and a reply
// cut inside its length. The list lines' parser: its codes, the port at its
// bounds, a value at its field's length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_internal.h"
#include "ms/ms_served.h"
#include "support/test_msgserver.h"

namespace {

using ms_test::Framed;
using ms_test::Pad;
using ms_test::SendAll;

const char kLongName[] = "CLIENT_88_WITH_A_NAME_LONGER_THAN_20";

// A header of version 4 (110 bytes), 3 (70) or 2 (228), the fields a test
// sets, then the data.
struct ReaderHeader {
    int version = 4;
    char mserrno = 0;
    std::string to = Pad(kLongName, 40);
    std::string from = "MSG_SERVER";
    std::string data;

    std::string Bytes() const {
        const std::string eye = std::string("**MESSAGE**") + '\0';
        const std::string key = "KEY-0088";
        const char flag = MS_REPLY, iflag = MS_SEND_NAME;
        const std::string head = eye + static_cast<char>(version) + mserrno;
        if (version == 3)
            return head + to.substr(0, 20) + '\0' + std::string(3, '\0') + key + flag + iflag +
                   Pad(from, 20) + std::string(2, '\0') + data;
        const std::string common = head + to + '\0' + std::string(3, '\0') + key + flag + iflag;
        if (version == 2) return common + Pad(from, 20) + Pad("-", 20) + std::string(120, '\0') + data;
        return common + Pad(from, 40) + std::string(2, '\0') + data;
    }
};

class MsReaderBounds : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(MsIInit(), 0); }
    void TearDown() override { MsIDetach(&conn_); }
    void Attach(unsigned char versionNeg = 4) {
        MsIDetach(&conn_);
        ms_test::AttachAs as;
        as.name = ms_test::U16(kLongName);
        as.versionNeg = versionNeg;
        ASSERT_EQ(ms_test::TestAttach(&conn_, u"127.0.0.1", ms_test::Port(peer_.port()), as), 0);
        fd_ = peer_.accept();
        ASSERT_GE(fd_, 0);
    }
    int Receive(int timeout) {
        return MsIReceive(&conn_, &data_, &dataLen_, nullptr, nullptr, nullptr, timeout, 1);
    }

    ms_test::RawListener peer_;
    MS_CONNECTION conn_;
    int fd_ = -1;
    unsigned char* data_ = nullptr;
    int dataLen_ = -1;
};

// Fewer than twelve bytes are a wake-up whatever they hold; twelve must be an
// eyecatcher with its zero byte; a thirteenth, the version, is read only when
// it came: an old version's header cut there is incomplete.
TEST_F(MsReaderBounds, ShortFramesAroundTheEyecatcherAndTheVersion) {
    const std::string eye = "**MESSAGE**";
    const std::string ebcdic = "\x5C\x5C\xD4\xC5\xE2\xE2\xC1\xC7\xC5\x5C\x5C";
    const struct {
        const char* what;
        std::string frame;
        bool wakeUp;  // else no message server's: the connection goes
    } cases[] = {
        {"eleven bytes of an eyecatcher", eye, true},
        {"eleven other bytes", std::string(11, 'z'), true},
        {"twelve other bytes", std::string(12, 'z'), false},
        {"eyecatcher and its zero", eye + '\0', true},
        {"eyecatcher without its zero", eye + 'X', false},
        {"EBCDIC eyecatcher without its zero", ebcdic + 'X', false},
        {"version 4 alone", eye + '\0' + '\x04', true},
        {"version 3 alone", eye + '\0' + '\x03', false},
        {"version 2 alone", eye + '\0' + '\x02', false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Attach();
        ASSERT_TRUE(SendAll(fd_, Framed(c.frame)));
        EXPECT_EQ(Receive(300), c.wakeUp ? MSEWAKEUP : MSENILAYER);
        EXPECT_EQ(conn_.attached, c.wakeUp ? 1 : 0);
    }
}

// An old server's list continues with mserrno -28: its header comes up to
// version 4 whatever that byte holds.
TEST_F(MsReaderBounds, OldHeadersComeUpWithANegativeErrno) {
    for (const int version : {3, 2}) {
        SCOPED_TRACE(version);
        Attach(static_cast<unsigned char>(version));
        ReaderHeader m;
        m.version = version;
        m.mserrno = static_cast<char>(MSEMOREDATA);
        m.data = "list part";
        ASSERT_TRUE(SendAll(fd_, Framed(m.Bytes())));
        ASSERT_EQ(Receive(5000), MSEMOREDATA);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data_), static_cast<size_t>(dataLen_)), "list part");
    }
}

// Servers of version 2 and 3 carry twenty characters of the client's name:
// only those are compared; a server of version 4 has all forty compared.
TEST_F(MsReaderBounds, OldServersCompareTwentyCharactersOfTheName) {
    const std::string twenty = std::string(kLongName).substr(0, 20);
    const struct {
        int version;
        std::string to;
        int expected;
    } cases[] = {
        {2, Pad(twenty, 40), 0},
        {2, Pad(twenty + "XYZ", 40), 0},
        {2, Pad(twenty.substr(0, 19) + "X", 40), MSEWRONGNAME},
        {3, Pad(twenty, 40), 0},
        {3, Pad(twenty.substr(0, 19) + "X", 40), MSEWRONGNAME},
        {4, Pad(kLongName, 40), 0},
        {4, Pad(twenty, 40), MSEWRONGNAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + c.to);
        Attach(static_cast<unsigned char>(c.version));
        ReaderHeader m;
        m.version = c.version;
        m.to = c.to;
        m.data = "for me";
        ASSERT_TRUE(SendAll(fd_, Framed(m.Bytes())));
        EXPECT_EQ(Receive(5000), c.expected);
    }
}

// A login's reply counts as a message received: a close after it is a read
// that failed, not a connect.
TEST(MsReaderBoundsLogin, ACloseAfterTheLoginIsAFailedRead) {
    vuntest::TestMsgServer ms{vuntest::testMsgServerScript(), {"--serve"}};
    ASSERT_TRUE(ms.running());
    ASSERT_EQ(MsIInit(), 0);
    MS_CONNECTION conn;
    const std::u16string service = ms_test::U16(ms.service());
    ASSERT_EQ(
        MsIAttach(&conn, u"-", u"-", 0, u"127.0.0.1", service.c_str(), 4, 0, nullptr, 0, 0, 0, nullptr, 0),
        0);
    ASSERT_TRUE(ms.ok("close", R"("now": true)"));
    int len = 0, niRc = 0;
    EXPECT_EQ(MsINiRead(&conn, 10000, 0, &len, &niRc), MSEREADFAILED);
    EXPECT_EQ(niRc, NIECONN_BROKEN);
    MsIDetach(&conn);
}

// ---- logon entries from the test message server

class MsReaderBoundsServed : public ms_test::ServedAttach {
protected:
    // The peer reads one command a line.
    void Entries(std::string json) {
        std::replace(json.begin(), json.end(), '\n', ' ');
        ASSERT_TRUE(ms_.ok("set", R"("logon": {"entries": [)" + json + "]}"));
    }
};

// A text goes into a buffer of size units as at most size - 1 characters
// and a terminator; a buffer of no units is not written. The misc text of
// 256 bytes puts a byte other than zero right behind the host's.
TEST_F(MsReaderBoundsServed, LogonTextsIntoBuffersAroundTheirLength) {
    const std::string host = "apphost01.test";  // 14 characters
    Entries(R"({"name": "*", "port": 3200, "ipv4": "10.0.0.1", "host": ")" + host + R"(", "misc": ")" +
            std::string(256, 'm') + "\"}");
    for (const int size : {0, 1, 13, 14, 15, 16, 17}) {
        SCOPED_TRACE(size);
        VUN_UTF16 buf[20];
        for (VUN_UTF16& u : buf) u = 0x5A5A;
        ASSERT_EQ(
            MsGetNextLogon2(MS_LOGON_DIAG, buf + 1, size, nullptr, nullptr, nullptr, nullptr, 0, 1, 20000),
            0);
        EXPECT_EQ(buf[0], 0x5A5A);
        if (size == 0) {
            EXPECT_EQ(buf[1], 0x5A5A);
            continue;
        }
        const size_t kept = std::min<size_t>(host.size(), static_cast<size_t>(size - 1));
        EXPECT_EQ(ms_test::U8(buf + 1), host.substr(0, kept));
        EXPECT_EQ(buf[1 + kept + 1], 0x5A5A);
    }
}

// A group's SNC entry: a word and a name out of its misc text, each into its
// own buffer; an empty text empties both, a buffer of no units or none at
// all is left alone.
TEST_F(MsReaderBoundsServed, GroupSncEntryIntoNoneOrEmptyBuffers) {
    Entries(R"({"name": "GROUP_E", "prot": [1], "port": 3602, "misc": ""},
               {"name": "GROUP_W", "prot": [1], "port": 3603, "misc": "word p:CN=name"})");
    VUN_UTF16 word[8], snc[16];
    for (VUN_UTF16& u : word) u = 0x5A5A;
    for (VUN_UTF16& u : snc) u = 0x5A5A;
    ASSERT_EQ(MsGetLogonGroupSnc(u"GROUP_E", nullptr, nullptr, word, 8, snc, 16, 1, 20000), 0);
    EXPECT_EQ(word[0], 0);
    EXPECT_EQ(snc[0], 0);
    for (VUN_UTF16& u : word) u = 0x5A5A;
    for (VUN_UTF16& u : snc) u = 0x5A5A;
    ASSERT_EQ(MsGetLogonGroupSnc(u"GROUP_W", nullptr, nullptr, word, 0, snc, 0, 1, 20000), 0);
    EXPECT_EQ(word[0], 0x5A5A);
    EXPECT_EQ(snc[0], 0x5A5A);
    ASSERT_EQ(MsGetLogonGroupSnc(u"GROUP_W", nullptr, nullptr, nullptr, 8, snc, 16, 1, 20000), 0);
    EXPECT_EQ(ms_test::U8(snc), "p:CN=name");
    ASSERT_EQ(MsGetLogonGroupSnc(u"GROUP_W", nullptr, nullptr, word, 8, nullptr, 16, 1, 20000), 0);
    EXPECT_EQ(ms_test::U8(word), "word");
}

// ---- server-list entries

// Each list version's texts at their full length (name, host, service:
// 20/20/20 in version 1 and above 100, 40/32/20 in 2, 40/64/20 in 3 and 4)
// and every other field, from two servers of each: the second entry starts
// where the first one's size says.
TEST_F(MsReaderBoundsServed, EveryFieldOfEachListVersion) {
    const struct {
        int version;
        size_t name, host, serv;
    } cases[] = {{1, 20, 20, 20}, {2, 40, 32, 20}, {3, 40, 64, 20}, {4, 40, 64, 20}, {101, 20, 20, 20}};
    const std::string v6 = ms_test::PyAddrHex("fd00::9"), mapped = ms_test::PyAddrHex("::ffff:10.1.2.3");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        std::string servers;
        for (const char k : {'a', 'b'}) {
            const std::string name(c.name, k), host(c.host, 'h'), serv(c.serv, 's');
            servers += std::string(k == 'a' ? "" : ",") + R"({"name": ")" + name + R"(", "host": ")" + host +
                       R"(", "serv": ")" + serv +
                       R"(", "msgtypes": 133, "ipv4": "10.1.2.3", "ipv6": "fd00::9", "servno": 3344,)"
                       R"( "state": 2, "sysservice": "0a0b0c0d"})";
        }
        ASSERT_TRUE(ms_.ok("set", R"("list": {"list_version": )" + std::to_string(c.version) +
                                      R"(}, "servers": [)" + servers + "]"));
        MSXXLIST* list = nullptr;
        int count = 0;
        ASSERT_EQ(MsClientList(&list, &count, 20000, 0), 0);
        ASSERT_EQ(count, 2);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const MSXXLIST& e = list[i];
            EXPECT_EQ(ms_test::U8n(e.name, MS_NAME_LEN),
                      Pad(std::string(c.name, i == 0 ? 'a' : 'b'), MS_NAME_LEN));
            EXPECT_EQ(ms_test::U8n(e.host, MS_LIST_HOST_LEN),
                      Pad(std::string(c.host, 'h'), MS_LIST_HOST_LEN));
            EXPECT_EQ(ms_test::U8n(e.serv, MS_LIST_SERV_LEN),
                      Pad(std::string(c.serv, 's'), MS_LIST_SERV_LEN));
            EXPECT_EQ(e.msgtypes, 133);
            EXPECT_EQ(ms_test::Hex(e.hostaddr.addr, 4), "0a010203");
            EXPECT_EQ(ms_test::Hex(e.nodeaddr.addr, 16), c.version == 3 || c.version == 4 ? v6 : mapped);
            EXPECT_EQ(ms_test::Hex(e.servno, 2), "0d10");
            EXPECT_EQ(e.state, c.version == 1 || c.version == 101 ? 0 : 2);
            EXPECT_EQ(ms_test::Hex(e.sysservice, 4), c.version == 4 ? "0a0b0c0d" : "00000000");
        }
    }
}

// A list without servers is a reply of its four-byte head alone: no entries,
// also after a list that had some.
TEST_F(MsReaderBoundsServed, AnEmptyListIsItsHeadAlone) {
    MSXXLIST* list = nullptr;
    int count = -1;
    ASSERT_TRUE(ms_.ok("set", R"("list": {"list_version": 4}, "servers": {"generate": 2})"));
    ASSERT_EQ(MsClientList(&list, &count, 20000, 0), 0);
    ASSERT_EQ(count, 2);
    ASSERT_TRUE(ms_.ok("set", R"("servers": [])"));
    ASSERT_EQ(MsClientList(&list, &count, 20000, 0), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list, nullptr);
}

// An entry of a version the client does not know, or of none, is not read.
TEST(MsReaderBoundsEntry, VersionsAnEntryIsNotReadIn) {
    unsigned char wire[160];
    std::memset(wire, 'w', sizeof wire);
    const struct {
        unsigned char client, list;
        int rc;
    } cases[] = {{4, 0, MSEINTERN}, {4, 1, 0},         {4, 4, 0}, {4, 5, MSEINTERN}, {4, 100, MSEINTERN},
                 {4, 101, 0},       {3, 4, MSEINTERN}, {3, 3, 0}, {1, 101, 0},       {1, 2, MSEINTERN}};
    for (const auto& c : cases) {
        MSXXLIST e{};
        EXPECT_EQ(MsConvMsxxlist(&e, c.client, wire, c.list), c.rc) << int(c.client) << " " << int(c.list);
    }
}

// ---- host names

// A host name of 1024 characters, the longest, comes whole; the "not set"
// mark counts only when both its bytes came (a reply of 92 bytes, not 91),
// also right after a reply that had it.
TEST_F(MsReaderBoundsServed, HostNameAtItsLongestAndTheMarkCut) {
    const std::string longest(1024, 'h');
    const struct {
        const char* what;
        std::string fqn;
        int rc;
    } cases[] = {
        {"1024 characters", R"("host": ")" + longest + R"(", "notset": false, "length": null)", 0},
        {"the mark whole", R"("notset": true, "length": 92)", MSOP_NOTSET},
        {"the mark cut", R"("notset": true, "length": 91)", MSEHEADERINCOMPLETE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ms_.ok("set", R"("fqn": {)" + c.fqn + "}"));
        std::u16string host(1026, u'#');
        uint16_t port = 3299;
        EXPECT_EQ(MsGetHostname4GroupGui(u"GROUP1", host.data(), 1024, &port, 1, 20000), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(ms_test::U8(host.c_str()), longest);
            EXPECT_EQ(host[1025], u'#');
        }
    }
}

// ---- profile values

// A buffer of no units takes no value (a request-only call needs none); a
// value of no characters comes as an empty text; a reply must hold the
// value's whole length field (its first bytes those of a negative length),
// also right after one that did. A service list likewise.
TEST_F(MsReaderBoundsServed, ProfileValueAtItsBounds) {
    auto answer = [&](const std::string& body) {
        ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": )" + std::to_string(MS_GET_PROPERTY) +
                                     R"(}, "count": 1, "reply": {"body": ")" + body + "\"}"));
    };
    const std::string head(2 * 148, '0');
    VUN_UTF16 buf[8];
    for (VUN_UTF16& u : buf) u = 0x5A5A;
    int size = 0;
    EXPECT_EQ(MsGetProfileValue(u"ms_x", buf + 1, &size, 1, 10000), MSEINVAL);
    EXPECT_EQ(buf[0], 0x5A5A);
    EXPECT_EQ(buf[1], 0x5A5A);
    unsigned char request[200];
    int requestLen = 0;
    EXPECT_EQ(MsGetProfileValueBuf(u"ms_x", buf + 1, &size, request, &requestLen), 0);
    EXPECT_EQ(requestLen, 154);

    size = 7;
    answer(head + "00000000");
    ASSERT_EQ(MsGetProfileValue(u"ms_x", buf + 1, &size, 1, 10000), 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(buf[1], 0);

    size = 4;
    answer(head + "00000002" + "6869");
    ASSERT_EQ(MsGetProfileValue(u"ms_x", buf + 1, &size, 1, 10000), 0);
    EXPECT_EQ(ms_test::U8(buf + 1), "hi");
    EXPECT_EQ(size, 2);
    answer(head + "800000");
    EXPECT_EQ(MsGetProfileValue(u"ms_x", buf + 1, &size, 1, 10000), MSEHEADERINCOMPLETE);
    EXPECT_EQ(size, 2);

    // Services: a count of none needs no array; a reply must hold the whole
    // count and every service byte it announces.
    const std::string client(2 * 40, '0');
    int count = -1;
    unsigned char services[4] = {};
    answer(client + "00000005" + "0000");
    EXPECT_EQ(MsGetService(u"APP1", 4, &count, nullptr, 1, 10000), 0);
    EXPECT_EQ(count, 0);
    answer(client + "00000005" + "0003" + "070809");
    ASSERT_EQ(MsGetService(u"APP1", 4, &count, services, 1, 10000), 0);
    EXPECT_EQ(count, 3);
    answer(client + "00000005" + "0003" + "0708");
    EXPECT_EQ(MsGetService(u"APP1", 4, &count, services, 1, 10000), MSEHEADERINCOMPLETE);
    answer(client + "00000005" + "80");
    EXPECT_EQ(MsGetService(u"APP1", 4, &count, services, 1, 10000), MSEHEADERINCOMPLETE);
    EXPECT_EQ(count, 3);
}

// ---- list lines

// Each code of the line parser, the port at 65535 and one past, and a value
// as long as its field (without the terminator's unit) and one longer.
TEST(MsReaderBoundsLines, ParserCodesAndBounds) {
    const std::u16string name40(40, u'n'), group20(20, u'g');
    const struct {
        const char* what;
        std::u16string line;
        int rc;
        uint16_t port;  // on 0
    } cases[] = {
        {"plain", u"ASNAME=a|HOSTNAME=h|PORT=3200", 0, 3200},
        {"highest port", u"ASNAME=a|HOSTNAME=h|PORT=65535", 0, 65535},
        {"port one past", u"ASNAME=a|HOSTNAME=h|PORT=65536", 3, 0},
        {"empty port", u"ASNAME=a|HOSTNAME=h|PORT=", 3, 0},
        {"port not a number", u"ASNAME=a|HOSTNAME=h|PORT=32a0", 3, 0},
        {"host missing", u"ASNAME=a|PORT=3200", 3, 0},
        {"key inside a token", u"ASNAME=a|XHOSTNAME=h|HOSTNAME=h|PORT=3200", 2, 0},
        {"name at its field's length", u"ASNAME=" + name40 + u"|HOSTNAME=h|PORT=1", 0, 1},
        {"name one longer", u"ASNAME=" + name40 + u"n|HOSTNAME=h|PORT=1", 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MS_ASENTRY2 e{};
        e.port = 7;
        std::u16string line = c.line;
        EXPECT_EQ(MsDeserializeApplListSingle(line.data(), e.asname, MS_ASNAME_UNITS, e.hostname,
                                              MS_FQDN_HOST_UNITS, e.vunsrv, MS_VUNSRV_UNITS, &e.port, e.snc,
                                              MS_SNC_UNITS),
                  c.rc);
        EXPECT_EQ(e.port, c.rc == 0 ? c.port : 7);
    }
    // A group's line, its name at the field's length and one longer.
    for (const auto& [line, rc] : {std::pair{u"GROUP=" + group20 + u"|HOSTNAME=h|PORT=1", 0},
                                   std::pair{u"GROUP=" + group20 + u"g|HOSTNAME=h|PORT=1", 2},
                                   std::pair{std::u16string(u"GROUP=G|HOSTNAME=h"), 3}}) {
        MS_CLENTRY2 g{};
        std::u16string text = line;
        EXPECT_EQ(MsDeserializeLgListSingle(text.data(), g.group, MS_GROUP_UNITS, g.hostname,
                                            MS_FQDN_HOST_UNITS, &g.port, g.snc, MS_SNC_UNITS),
                  rc)
            << ms_test::U8(line.c_str());
    }
}

// A dump text none of whose lines parses gives no array at all.
TEST(MsReaderBoundsLines, NoLineParsedGivesNoArray) {
    std::u16string servers = u"ASNAME=a|PORT=1\nnot a line\n";
    MS_ASENTRY2* as = reinterpret_cast<MS_ASENTRY2*>(&servers);
    int count = -1;
    ASSERT_EQ(MsIParseApplList(servers.data(), &as, &count), 0);
    EXPECT_EQ(as, nullptr);
    EXPECT_EQ(count, 0);
    std::u16string groups = u"GROUP=G|HOSTNAME=h\n";
    MS_CLENTRY2* cl = reinterpret_cast<MS_CLENTRY2*>(&groups);
    ASSERT_EQ(MsIParseLgList(groups.data(), &cl, &count), 0);
    EXPECT_EQ(cl, nullptr);
    EXPECT_EQ(count, 0);
}

// A buffer of no units, or none at all, is a missing argument; a buffer of
// one unit takes an empty value only (a character is too long), one of two a
// character.
TEST(MsReaderBoundsLines, BuffersOfNoUnitsAndOne) {
    const std::u16string applLine = u"ASNAME=a|HOSTNAME=h|PORT=1";
    VUN_UTF16 a[2], h[2], v[1], s[1];
    uint16_t port = 0;
    auto appl = [&](int as, int hs, int vs, int ss) {
        std::u16string line = applLine;
        return MsDeserializeApplListSingle(line.data(), a, as, h, hs, v, vs, &port, s, ss);
    };
    EXPECT_EQ(appl(2, 2, 1, 1), 0);
    EXPECT_EQ(appl(1, 2, 1, 1), 2);
    EXPECT_EQ(appl(2, 1, 1, 1), 2);
    EXPECT_EQ(appl(0, 2, 1, 1), 1);
    EXPECT_EQ(appl(2, 0, 1, 1), 1);
    EXPECT_EQ(appl(2, 2, 0, 1), 1);
    EXPECT_EQ(appl(2, 2, 1, 0), 1);
    EXPECT_EQ(MsDeserializeApplListSingle(nullptr, a, 2, h, 2, v, 1, &port, s, 1), 1);
    auto group = [&](int gs, int hs, int ss) {
        std::u16string line = u"GROUP=g|HOSTNAME=h|PORT=1";
        return MsDeserializeLgListSingle(line.data(), a, gs, h, hs, &port, s, ss);
    };
    EXPECT_EQ(group(2, 2, 1), 0);
    EXPECT_EQ(group(1, 2, 1), 2);
    EXPECT_EQ(group(2, 1, 1), 2);
    EXPECT_EQ(group(0, 2, 1), 1);
    EXPECT_EQ(group(2, 0, 1), 1);
    EXPECT_EQ(group(2, 2, 0), 1);
}

// The alternate addresses of a reply body: none from no bytes or from a
// record one byte short, each record from its whole 20 bytes.
TEST(MsReaderBoundsEntry, AltAddressesAroundOneRecord) {
    unsigned char body[MS_PROPERTY_HEAD_LEN + 40] = {};
    for (int r = 0; r < 2; ++r) {
        unsigned char* record = body + MS_PROPERTY_HEAD_LEN + 20 * r;
        record[0] = 10;  // IPv4 10.0.0.1 and 10.0.0.2
        record[3] = static_cast<unsigned char>(1 + r);
        record[4] = 0xFD;  // fd00::1 and fd00::2
        record[19] = static_cast<unsigned char>(1 + r);
    }
    const struct {
        int len, rc, count;
    } cases[] = {{-1, MSEINVAL, 0},
                 {0, 0, 0},
                 {MS_PROPERTY_HEAD_LEN + 19, 0, 0},
                 {MS_PROPERTY_HEAD_LEN + 20, 0, 1},
                 {MS_PROPERTY_HEAD_LEN + 40, 0, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        int count6 = -1, count4 = -1;
        NI_NODEADDR* list6 = nullptr;
        NI_IPv4ADDR* list4 = nullptr;
        EXPECT_EQ(MsExtractAltIpadrFromBuf(body, c.len, &count6, &list6, &count4, &list4), c.rc);
        if (c.rc != 0) continue;
        ASSERT_EQ(count6, c.count);
        ASSERT_EQ(count4, c.count);
        for (int r = 0; r < c.count; ++r) {
            EXPECT_EQ(ms_test::Hex(list6[r].addr, 16),
                      "fd0000000000000000000000000000" + ms_test::Hex(body + 48 + 20 * r + 19, 1));
            EXPECT_EQ(ms_test::Hex(list4[r].addr, 4), "0a00000" + std::to_string(1 + r));
        }
        std::free(list6);
        std::free(list4);
    }
}

// ---- replies of other requests, texts, the exchange's waits

// A list reply is the next reply of the list's opcode: one of a request sent
// without waiting is passed over, also when it says more replies follow.
TEST_F(MsReaderBoundsServed, AListPassesOverAnotherRequestsReply) {
    ASSERT_TRUE(ms_.ok("set", R"("list": {"list_version": 4}, "servers": {"generate": 2})"));
    for (const char* mserrno : {"0", "-28"}) {
        SCOPED_TRACE(mserrno);
        // Its body reads as a version-1 list entry, were it taken for one.
        ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": 10}, "count": 1, "reply": {"data": "0a000100)" +
                                     ms_test::Hex(std::string(67, 'Z')) + R"(", "mserrno": )" + mserrno +
                                     "}"));
        VUN_UTF16* hwid = nullptr;
        ASSERT_EQ(MsGetHardwareId(&hwid, 0, 0), 0);
        ASSERT_TRUE(ms_.expect(R"("dir": "out", "kind": "msg", "opcode": 10)", 20000).has_value());
        MSXXLIST* list = nullptr;
        int count = -1;
        ASSERT_EQ(MsClientList(&list, &count, 20000, 0), 0);
        EXPECT_EQ(count, 2);
        ASSERT_TRUE(ms_.ok("forget"));
    }
}

// A client text of no characters and one of 512, the longest.
TEST_F(MsReaderBoundsServed, ClientTextsOfNoneAndTheLongest) {
    const struct {
        int len;
        int rc;
    } cases[] = {{0, 0}, {512, 0}, {513, MSEHEADERINCOMPLETE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        char length[9];
        std::snprintf(length, sizeof length, "%08x", c.len);
        const std::string text(512, 't');
        ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": )" + std::to_string(MS_GET_TXT) +
                                     R"(}, "count": 1, "reply": {"body": ")" + std::string(2 * 40, '0') +
                                     length + ms_test::Hex(text) + "\"}"));
        VUN_UTF16* got = nullptr;
        int len = -1;
        ASSERT_EQ(MsGetTextFromClient(u"APP1", &got, &len, 1, 10000), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(ms_test::U8n(got, len), text.substr(0, static_cast<size_t>(len)));
    }
}

// The exchange's receive: a wait of no time on a silent server ends; no
// pointer for the reply takes none; opcode 0 is an opcode a reply must
// carry, unlike -1.
TEST_F(MsReaderBoundsServed, TheExchangesWaitsAndOpcodes) {
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": 10}, "count": 1, "reply": {"ignore": true})"));
    VUN_UTF16* hwid = nullptr;
    EXPECT_EQ(MsGetHardwareId(&hwid, 1, 0), MSENOMSG);

    MS_CONNECTION* conn = MsGetMyConn();
    ASSERT_EQ(MsGetHardwareId(&hwid, 0, 0), 0);
    ASSERT_TRUE(ms_.expect(R"("dir": "out", "kind": "msg", "opcode": 10)", 20000).has_value());
    unsigned char* reply = nullptr;
    int len = -1;
    EXPECT_EQ(MsOpReceive(conn, 0, &reply, &len, nullptr, nullptr, nullptr, 500), MSENOMSG);
    ASSERT_EQ(MsGetHardwareId(&hwid, 0, 0), 0);
    ASSERT_TRUE(ms_.expect(R"("dir": "out", "kind": "msg", "opcode": 10)", 20000).has_value());
    EXPECT_EQ(MsOpReceive(conn, -1, nullptr, &len, nullptr, nullptr, nullptr, 5000), MSENOMSG);
    EXPECT_EQ(len, -1);

    // A request of no bytes has no opcode: any reply answers it.
    const unsigned char hwidOpcode[1] = {10};
    for (const unsigned char* request : {static_cast<const unsigned char*>(nullptr), hwidOpcode}) {
        ASSERT_TRUE(ms_.ok("on", R"("match": {"data_hex": ""}, "count": 1, "reply": {"data": "21000100"})"));
        reply = nullptr;
        EXPECT_EQ(MsOpSendReceive(conn, 0, request, 0, &reply, &len, 1, 5000, MS_REQUEST), 0);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply[0], 0x21);
    }
}

// A client of a higher version than 4 takes a version-4 message as it is.
TEST_F(MsReaderBounds, AHigherOwnVersionTakesVersionFourAsItIs) {
    MsIDetach(&conn_);
    ms_test::AttachAs as;
    as.name = ms_test::U16(kLongName);
    as.versionOwn = 5;
    ASSERT_EQ(ms_test::TestAttach(&conn_, u"127.0.0.1", ms_test::Port(peer_.port()), as), 0);
    fd_ = peer_.accept();
    ASSERT_GE(fd_, 0);
    ReaderHeader m;
    m.data = "as it is";
    ASSERT_TRUE(SendAll(fd_, Framed(m.Bytes())));
    ASSERT_EQ(Receive(5000), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data_), static_cast<size_t>(dataLen_)), "as it is");
}

// A version-2 header's service text that fills its 20 bytes is read as 20
// characters, no more.
TEST(MsReaderBoundsEntry, AVersionTwoServiceTextFillingItsField) {
    std::vector<unsigned char> buf(MS_BUFFER_LEN, 0x66);
    ReaderHeader m;
    m.version = 2;
    m.data = "DATA";
    std::string v2 = m.Bytes();
    v2.replace(88, 20, "service-name-of-20ch");
    std::memcpy(buf.data(), v2.data(), v2.size());
    int newLen = 0;
    ASSERT_EQ(MsIConvertHeaderIn(buf.data(), static_cast<int>(v2.size()), &newLen, 4, 2), 0);
    EXPECT_EQ(newLen, 114);
    EXPECT_EQ(ms_test::Hex(buf.data() + 108, 2), "0000");
}

}  // namespace
