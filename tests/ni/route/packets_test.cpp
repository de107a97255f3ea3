// Route strings into packets, hops read back, listings, masking and rewriting.
// Every packet built here is decoded by the Python reader in tests/peers,
// written from the wire table alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ni/buf_fixture.h"
#include "ni/route/route.h"

namespace {

using ni_test::A;
using ni_test::errField;
using ni_test::hex;
using ni_test::U;

// The path is joined at start-up from the source directory macro, so the tests find the reader
// whatever directory they are run from.
const std::string kDecoder = std::string(VUN_SOURCE_DIR) + "/tests/peers/route_packet.py";

// Runs a shell command and returns all it wrote to standard output. The exit status is dropped and
// a pipe that can't be opened gives an empty string, so a caller can tell a failed command only by
// the output it lacks.
std::string runCommand(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Takes just the wire length from the start of the record: the 24 header bytes and the entries in
// use, without the unused rest of the entry area. A route of the single host "x" has the entry
// "x", "3300" and an empty password, 2 + 5 + 1 = 8 bytes, and so gives 32 bytes.
std::string wire(const ni_iroute& r) {
    return std::string(reinterpret_cast<const char*>(&r), NiRouteWireLen(&r));
}

// Fixture around one packet record: build() fills it, and the tests then read it, change it or
// copy it out with wire(). The checks on body() work on trace text that keeps growing within a
// test, so a line found there may stem from an earlier call.
class RoutePackets : public ni_test::NiTest {
protected:
    // Decodes packets with the Python reader: one text block each.
    std::vector<std::string> decode(const std::vector<std::string>& packets) {
        const std::string file = dir.path() + "/packets.hex";
        {
            // The stream lives in its own block so that it is flushed and closed before the Python
            // process opens the file.
            std::ofstream f(file);
            for (const auto& p : packets) f << hex(p) << "\n";
        }
        std::string out = runCommand("python3 " + kDecoder + " decode " + file);
        std::vector<std::string> blocks;
        std::string cur;
        std::istringstream in(out);
        // The reader ends each block with a line "--". Only that line stores a block, so output
        // that breaks off midway yields one block fewer, which callers notice by comparing the
        // number of blocks with the number of packets.
        for (std::string line; std::getline(in, line);) {
            if (line == "--") {
                blocks.push_back(cur);
                cur.clear();
            } else {
                // Newlines go between lines and not behind the last, so a block can be compared
                // with a plain joined string.
                cur += (cur.empty() ? "" : "\n") + line;
            }
        }
        return blocks;
    }
    // Asks the Python reader for its broken packets, one pair of name and hex digits after the
    // other. Extraction splits at white space, so a name can't contain blanks and a packet can't
    // be empty; a repeated name keeps its last packet.
    std::map<std::string, std::string> malformed() {
        std::map<std::string, std::string> m;
        std::istringstream in(runCommand("python3 " + kDecoder + " malformed"));
        for (std::string name, h; in >> name >> h;) {
            std::string bytes;
            // Two digits make one byte; the bound i + 1 keeps substr from taking half a pair at
            // the end.
            for (size_t i = 0; i + 1 < h.size(); i += 2)
                bytes += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
            m[name] = bytes;
        }
        return m;
    }
    // Each call writes into the same record, so a packet needed later has to be copied out with
    // wire() before the next build. The default service 3300 is what a last hop without its own
    // service ends up with.
    int build(const std::u16string& text, const VUN_UTF16* serv = u"3300", unsigned char talk = 0) {
        return NiBufIHostToRoute(text.c_str(), serv, talk, &tf, &r);
    }
    ni_iroute r;
};

TEST_F(RoutePackets, BuiltPacketsDecodeByteForByte) {
    struct Case {
        std::u16string text;
        std::string entries;
    };
    // Expected entries are written (host|service|password). Hops before the last default to
    // service 3299, the last one to the caller's. A /P/ password stays with its own hop, while a
    // /W/ password moves to the hop after it and is dropped when there is none. Text that does not
    // start with "/H/" is a host name as a whole, and a unit outside ASCII shows as '#'.
    const std::vector<Case> cases = {
        {u"/H/gw1/S/3298/H/app1/S/3300", "(gw1|3298|)\n(app1|3300|)"},
        {u"/H/r1/H/r2/H/srv", "(r1|3299|)\n(r2|3299|)\n(srv|3300|)"},
        {u"host1", "(host1|3300|)"},
        {u"/h/gw1/H/x", "(/h/gw1/H/x|3300|)"},
        {u"/H/", "(|3300|)"},
        {u"/H/r1/W/pw/H/srv/S/3300", "(r1|3299|)\n(srv|3300|pw)"},
        {u"/H/r1/P/a/b/H/srv", "(r1|3299|a/b)\n(srv|3300|)"},
        {u"/H/srv/W/pw", "(srv|3300|)"},
        {u"/H/srv/S/3301", "(srv|3301|)"},
        {u"/H/r1/S/3299/P/p1/H/r2/W/p3/H/srv/S/svc", "(r1|3299|p1)\n(r2|3299|)\n(srv|svc|p3)"},
        {u"/H/r\u00e9/S/3\u20ac/P/\u00ff", "(r#|3#|#)"},
    };
    std::vector<std::string> packets;
    for (const auto& c : cases) {
        ASSERT_EQ(build(c.text), 0) << A(c.text.c_str());
        packets.push_back(wire(r));
    }
    auto blocks = decode(packets);
    ASSERT_EQ(blocks.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string& e = cases[i].entries;
        const size_t count = std::count(e.begin(), e.end(), '(');
        // Every entry has three terminators, and each character between the punctuation counts one
        // byte. For "(gw1|3298|)" and "(app1|3300|)" that is 6 + 7 + 8 = 21. The sum holds only as
        // long as no test text itself contains a bracket, a bar or a newline.
        size_t len = 3 * count;
        for (const char ch : e)
            if (ch != '(' && ch != ')' && ch != '|' && ch != '\n') ++len;
        // No hop has been taken from a freshly built packet, so the remaining count equals the
        // entry count and the offset is 0.
        const std::string head = "v=2 ni=40 count=" + std::to_string(count) +
                                 " talk=0 rsv=0000 rem=" + std::to_string(count) +
                                 " len=" + std::to_string(len) + " off=0";
        EXPECT_EQ(blocks[i], head + "\n" + e) << A(cases[i].text.c_str());
    }
}

TEST_F(RoutePackets, TalkModeAndServiceInRoute) {
    ASSERT_EQ(build(u"/H/srv/S/3301", u"3300", NI_RAW_IO), 0);
    EXPECT_EQ(r.talkmode, NI_RAW_IO);
    EXPECT_NE(body().find("service in route <3301> != servname param <3300>"), std::string::npos) << body();
    // 3301 differs from 3300 within the first four characters, 33001 only after them, and just the
    // former is traced as a mismatch.
    ASSERT_EQ(build(u"/H/srv/S/33001", u"3300"), 0) << "same first characters: no line";
    EXPECT_EQ(body().find("<33001>"), std::string::npos);
    // A caller's service holding a marker is traced masked.
    ASSERT_EQ(build(u"/H/srv/S/3301", u"/W/Zsecret"), 0);
    EXPECT_NE(body().find("service in route <3301> != servname param </W/***>"), std::string::npos) << body();
    EXPECT_EQ(body().find("Zsecret"), std::string::npos);
}

// Entries of exactly 10000 bytes fit; one byte more does not, and the
// entries before it stay.
TEST_F(RoutePackets, EntryAreaLimit) {
    // 99 hops "/H/" + 95 'x' each: 95 + 1 + 4 + 1 + 1 = 102 bytes, the last
    // with the caller's service; the last host sized to reach 10000 exactly.
    auto route = [](size_t lastHost) {
        std::u16string t;
        for (int i = 0; i < 97; ++i) t += u"/H/" + std::u16string(95, u'x');
        return t + u"/H/" + std::u16string(lastHost, u'y');
    };
    // 97 * 102 = 9894; the last entry costs host + 1 + 4 + 1 + 1.
    ASSERT_EQ(build(route(10000 - 9894 - 7)), 0);
    EXPECT_EQ(NiRouteGet32(r.length), 10000u);
    EXPECT_EQ(r.entries, 98);
    uint32_t off = 0;
    int read = 0;
    // The offset is tested first because a read that starts at the entries length is refused and
    // would leave error information behind.
    while (off < 10000 &&
           NiBufIRouteGetNext(&r, &off, 0, &tf, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0) == 0)
        ++read;
    EXPECT_EQ(read, 98) << "a full entry area reads back";
    EXPECT_EQ(off, 10000u);
    ErrClear();
    // The last host is now 100 characters long, so its entry takes 107 bytes where 106 are left.
    EXPECT_EQ(build(route(10000 - 9894 - 6)), NIETOO_SMALL);
    EXPECT_EQ(NiRouteGet32(r.length), 9894u);
    EXPECT_EQ(r.entries, 97);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufIAddRouteEntry: not enough space (107>10000-9894)");
    EXPECT_NE(body().find("NiBufIHostToRoute: NiBufIAddRouteEntry failed (rc=-7)"), std::string::npos);
}

// 255 one-letter hops take 8 bytes each, 2040 in all, far below the 10000 bytes of the entry area.
// What refuses the 256th hop is therefore the count and not the space.
TEST_F(RoutePackets, TheCountsHoldAtMost255Hops) {
    std::u16string t;
    for (int i = 0; i < 255; ++i) t += u"/H/h";
    ASSERT_EQ(build(t), 0);
    EXPECT_EQ(r.entries, 255);
    EXPECT_EQ(r.remaining, 255);
    EXPECT_EQ(build(t + u"/H/h"), NIETOO_SMALL);
    EXPECT_EQ(r.entries, 255);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufIAddRouteEntry: too many hops (256>255)");
}

// A marker left in a host or service would carry the password into a name.
TEST_F(RoutePackets, PasswordMarkersInsideNamesAreRefused) {
    // At this level the route string itself is traced, as the last check shows. Without that line
    // the search for the password would prove nothing.
    ct_level = 3;
    // The first three routes have a password marker in front of a /S/. The last one gives hop h
    // two passwords, its own and the one the /W/ before it passes on. In the masked trace the
    // password reaches up to the next "/H/", so a /S/ behind it disappears as well.
    for (const char16_t* t : {u"/H/h/P/topsecret/S/3299/H/srv", u"/H/h/W/topsecret/S/3299",
                              u"/H/r/H/h/P/topsecret/S/1", u"/H/r/W/topsecret/H/h/P/x"}) {
        ErrClear();
        EXPECT_EQ(build(t), NIEINVAL) << A(t);
        EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufIHostToRoute: invalid route string");
    }
    EXPECT_EQ(body().find("topsecret"), std::string::npos) << body();
    EXPECT_NE(body().find("RouteString </H/h/P/***/H/srv>"), std::string::npos) << body();
}

// ---- reading hops

TEST_F(RoutePackets, ReadingHopsBack) {
    const std::u16string pw113(113, u'p');
    ASSERT_EQ(build(u"/H/127.0.0.1/S/3299/P/" + pw113 + u"/H/127.0.0.2/S/3301"), 0);
    // Copy for the comparison below: reading without the strip flag must not change the record,
    // only the caller's offset.
    const ni_iroute before = r;
    uint32_t off = 0;
    VUN_UTF16 host[256], serv[32], pw[113];
    NI_NODEADDR addr;
    uint16_t port = 0;
    unsigned char hops = 0;
    ASSERT_EQ(NiBufIRouteGetNext(&r, &off, 0, &tf, host, serv, pw, &addr, &port, &hops, 0), 0);
    EXPECT_EQ(A(host), "127.0.0.1");
    EXPECT_EQ(A(serv), "3299");
    EXPECT_EQ(A(pw), std::string(112, 'p')) << "cut to 112";
    EXPECT_EQ(ntohs(port), 3299);
    EXPECT_EQ(hops, 255) << "no hop taken yet";
    EXPECT_EQ(off, 10u + 5 + 114);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
    // The second entry ends exactly at the entries length.
    ASSERT_EQ(NiBufIRouteGetNext(&r, &off, 0, &tf, host, serv, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(off, NiRouteGet32(r.length));
    EXPECT_EQ(NiBufIRouteGetNext(&r, &off, 0, &tf, host, serv, nullptr, nullptr, nullptr, nullptr, 0),
              NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufIRouteGetNext: invalid route received");
    EXPECT_NE(body().find("NiBufIRouteGetNext: invalid route received (145;145)"), std::string::npos)
        << body();

    // Strip: the whole password leaves the packet, the offset follows.
    off = 0;
    ASSERT_EQ(NiBufIRouteGetNext(&r, &off, 0, &tf, host, serv, pw, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(off, 10u + 5 + 1);
    // The 113 characters go and the password's terminator stays, so the entry still has its three
    // strings and the next one starts at offset 16.
    EXPECT_EQ(NiRouteGet32(r.length), 145u - 113);
    auto blocks = decode({wire(r)});
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_NE(blocks[0].find("(127.0.0.1|3299|)\n(127.0.0.2|3301|)"), std::string::npos) << blocks[0];
    // The entries behind the password move down by 113 bytes. What they leave at the old end must
    // be cleared, or parts of the old content would remain in the record.
    for (size_t i = 24 + NiRouteGet32(r.length); i < sizeof r; ++i)
        ASSERT_EQ(reinterpret_cast<unsigned char*>(&r)[i], 0) << "wiped behind the entries at " << i;
}

// Entries as a peer may send them: texts longer than the out buffers take are
// cut, a one-character password is stripped, and strings that end at the
// entries length name the missing one in the trace line.
TEST_F(RoutePackets, EntriesFromAPeer) {
    // Building first gives a valid header. put() then replaces only the entry bytes and their
    // length, so the entry count stays at 1 whatever bytes are put in.
    ASSERT_EQ(build(u"x"), 0);
    const auto put = [&](const std::string& bytes) {
        // Clearing the area first leaves zeros behind the new bytes. A string that is missing at
        // the end could then be read as an empty one, unless the reader stops at the entries
        // length.
        std::memset(r.data, 0, sizeof r.data);
        std::memcpy(r.data, bytes.data(), bytes.size());
        NiRoutePut32(r.length, static_cast<uint32_t>(bytes.size()));
    };
    using namespace std::string_literals;
    // The s suffix keeps the embedded zeros; a plain literal would end at the first one when
    // turned into a string.
    const std::string longOnes =
        std::string(300, 'h') + "\0"s + std::string(40, 's') + "\0"s + std::string(120, 'p') + "\0"s;
    put(longOnes);
    VUN_UTF16 host[300], serv[64], pw[200];
    uint32_t off = 0;
    ASSERT_EQ(NiBufIRouteGetNext(&r, &off, 0, &tf, host, serv, pw, nullptr, nullptr, nullptr, 0), 0);
    // The buffers here have room for more, so the cuts come from the reader's own limits of 255,
    // 31 and 112 characters. The offset still passes all 463 bytes, so that the next read would
    // start at an entry boundary.
    EXPECT_EQ(A(host), std::string(255, 'h'));
    EXPECT_EQ(A(serv), std::string(31, 's'));
    EXPECT_EQ(A(pw), std::string(112, 'p'));
    EXPECT_EQ(off, longOnes.size());

    // Each string is a literal of its own because "\0" directly followed by a digit would be read
    // as one octal escape.
    put("a\0"s
        "1\0"s
        "q\0"s
        "b\0"s
        "2\0"s
        "\0"s);
    off = 0;
    ASSERT_EQ(NiBufIRouteGetNext(&r, &off, 0, &tf, host, serv, pw, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(A(pw), "q");
    EXPECT_EQ(off, 5u) << "the password's one character left the packet";
    EXPECT_EQ(NiRouteGet32(r.length), 10u);
    // Compares 11 bytes although the entries are now 10 long: the last one is the byte freed by
    // the strip and has to be zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data), 11),
              "a\0"s
              "1\0"s
              "\0"s
              "b\0"s
              "2\0"s
              "\0"s
              "\0"s);

    // The numbers in the trace line are the offset, the size of each string found with its
    // terminator, and the entries length. With "abc" and "de" present that is 0, 4, 3 and 7, and
    // the password is the one missing.
    const struct {
        std::string bytes;
        const char* line;
    } cut[] = {
        {"abc\0"s, "NiBufIRouteGetNext: invalid route received (0;4;4) ["},
        {"abc\0"s
         "de\0"s,
         "NiBufIRouteGetNext: invalid route received (0;4;3;7) ["},
    };
    for (const auto& c : cut) {
        put(c.bytes);
        off = 0;
        EXPECT_EQ(NiBufIRouteGetNext(&r, &off, 0, &tf, host, serv, pw, nullptr, nullptr, nullptr, 0),
                  NIEINVAL);
        EXPECT_NE(body().find(c.line), std::string::npos) << c.line;
        // A refused read leaves the offset where it was, unlike a failed lookup, which moves it
        // on.
        EXPECT_EQ(off, 0u);
    }
}

TEST_F(RoutePackets, FailedLookupAdvancesAndKeepsTexts) {
    ASSERT_EQ(build(u"/H/127.0.0.1/S/no-such-service-here/H/x"), 0);
    uint32_t off = 0;
    VUN_UTF16 host[256], serv[32];
    // Starts at a value other than 0 so that the check below proves the failed lookup wrote to it.
    uint16_t port = 7;
    EXPECT_EQ(NiBufIRouteGetNext(&r, &off, 0, &tf, host, serv, nullptr, nullptr, &port, nullptr, 0),
              NIESERV_UNKNOWN);
    EXPECT_EQ(A(serv), "no-such-service-here");
    EXPECT_EQ(port, 0);
    EXPECT_GT(off, 0u);
}

TEST_F(RoutePackets, RouteGetNextTakesEveryHopOnce) {
    ASSERT_EQ(build(u"/H/r0/H/s1/C/aepydg/D/e1/Q/8065/L/e8"), 0);
    std::string packet = wire(r);
    NI_ROUTE_HOP hop;
    // The position is kept in the packet itself: each call updates the buffer, so passing the same
    // bytes again gives the next hop. With four hops, 3, 2, 1 and 0 are left after each call.
    for (int left = 3; left >= 0; --left) {
        ASSERT_EQ(NiRouteGetNext(packet.data(), unsigned(packet.size()), &hop, 0), 0);
        EXPECT_EQ(hop.rst_entries, left);
        EXPECT_EQ(hop.src_entries, 0);
        EXPECT_EQ(hop.servno, 0);
        // One hop left means r3 was just taken. Its password comes from the /W/ written at r2.
        if (left == 1) {
            EXPECT_EQ(A(hop.hostname), "r3");
            EXPECT_EQ(A(hop.service), "3301");
            EXPECT_EQ(A(hop.password), "secret");
        }
    }
    // Snapshot to show that a call on a used-up route changes nothing. Running out of hops is also
    // traced without setting error information, unlike a malformed packet.
    const std::string done = packet;
    ErrClear();
    EXPECT_EQ(NiRouteGetNext(packet.data(), unsigned(packet.size()), &hop, 0), NIEINVAL);
    EXPECT_NE(body().find("NiRouteGetNext: no entries left in route"), std::string::npos);
    EXPECT_FALSE(ErrIsAInfo()) << "no error information";
    EXPECT_EQ(packet, done);
    auto blocks = decode({packet});
    EXPECT_NE(blocks[0].find("rem=0 len=" + std::to_string(packet.size() - 24) +
                             " off=" + std::to_string(packet.size() - 24)),
              std::string::npos)
        << blocks[0];

    // Resolving: the numeric host and port come back in the record.
    ASSERT_EQ(build(u"/H/127.0.0.1/S/3299/H/x"), 0);
    packet = wire(r);
    ASSERT_EQ(NiRouteGetNext(packet.data(), unsigned(packet.size()), &hop, 1), 0);
    // The record holds the port in host byte order, whereas NiBufIRouteGetNext hands it out in
    // network order.
    EXPECT_EQ(hop.servno, 3299);
    EXPECT_TRUE(NiIAddrEqual(hop.nodeaddr, NI_ADDR_LOCAL_I4_INIT));
}

TEST_F(RoutePackets, RouteGetNextRefusesMalformedPackets) {
    NI_ROUTE_HOP hop;
    for (auto [name, bytes] : malformed()) {
        ErrClear();
        // A heap copy of exactly the packet's size, so that a memory checker can catch a read past
        // its end.
        std::vector<char> exact(bytes.begin(), bytes.end());
        EXPECT_EQ(NiRouteGetNext(exact.data(), unsigned(exact.size()), &hop, 0), NIEINVAL) << name;
        EXPECT_EQ(std::string(exact.begin(), exact.end()), bytes) << name << ": untouched";
        const std::string detail = errField(ERR_FLD_DETAIL);
        // A packet may be refused by the checks on its header or later by the reader of the single
        // entry, and each puts its own name in the detail.
        EXPECT_TRUE(detail == "NiRouteGetNext: invalid route received" ||
                    detail == "NiBufIRouteGetNext: invalid route received")
            << name << ": " << detail;
    }
    ASSERT_EQ(build(u"/H/a/H/b"), 0);
    std::string packet = wire(r);
    // Both lengths are below the 24 bytes of the header, the second by just one.
    for (unsigned len : {0u, 23u}) {
        ErrClear();
        EXPECT_EQ(NiRouteGetNext(packet.data(), len, &hop, 0), NIEINVAL);
        EXPECT_FALSE(ErrIsAInfo()) << len;
    }
    // With this header byte changed the data no longer counts as a route at all, which is traced
    // but sets no error information.
    packet[3] = 'x';
    EXPECT_EQ(NiRouteGetNext(packet.data(), unsigned(packet.size()), &hop, 0), NIEINVAL);
    EXPECT_FALSE(ErrIsAInfo());
    EXPECT_NE(body().find("NiRouteGetNext: invalid request, route expected"), std::string::npos);
    EXPECT_EQ(NiRouteGetNext(nullptr, 24, &hop, 0), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiRouteGetNext: parameter invalid (pRouteData == NULL)");
    // The packet still carries the changed byte, so the detail expected next also shows that the
    // arguments are checked before the header.
    const std::string before = packet;
    EXPECT_EQ(NiRouteGetNext(packet.data(), unsigned(packet.size()), nullptr, 0), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiRouteGetNext: parameter invalid (pHop == NULL)");
    EXPECT_EQ(packet, before);
}

// ---- listings

TEST_F(RoutePackets, RouteToTable) {
    unsigned count = 0;
    // A null table with size 0 is allowed and only counts the hops, so a caller can size the table
    // from a first call.
    EXPECT_EQ(NiRouteToTable(&count, u"/H/r1/H/r2/S/3388/H/srv", nullptr, 0), 0);
    EXPECT_EQ(count, 3u);
    NI_ROUTE_TABLE rows[3];
    // The count is that of the whole route, 3, even though only two rows are filled. A caller must
    // not use it as the number of valid rows when the table is smaller.
    ASSERT_EQ(NiRouteToTable(&count, u"/H/b4/S/m3/J/5466/I/bhwffn/L/xio", rows, 2), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(A(rows[0].hostname) + "/" + A(rows[0].service), "r2/3388") << "the last entries kept";
    // Listing a route string adds no default service: a hop without one has an empty field.
    EXPECT_EQ(A(rows[1].hostname) + "/" + A(rows[1].service), "srv/");
    ASSERT_EQ(NiRouteToTable(&count, u"plain", rows, 3), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(A(rows[0].hostname) + "/" + A(rows[0].service), "plain/");
    EXPECT_EQ(body().find("secret"), std::string::npos) << body();
    EXPECT_NE(body().find("NiRouteToTable: got '/H/r1/H/r2/S/3388/P/***/H/srv'"), std::string::npos)
        << body();
    EXPECT_NE(body().find("NiBufIRouteToTable result from total 3 entries:"), std::string::npos);
    // The host column is 20 wide and the service column 32 behind the slash: "service" and 25
    // blanks.
    const std::string title = std::string("hostname            /service") + std::string(25, ' ');
    EXPECT_NE(body().find(title + "\n"), std::string::npos) << body();
    const struct {
        unsigned* c;
        const VUN_UTF16* s;
        NI_ROUTE_TABLE* t;
        int n;
        const char* detail;
    } refused[] = {{nullptr, u"/H/a", rows, 1, "pCount == NULL"},
                   {&count, nullptr, rows, 1, "pRouteString == NULL"},
                   {&count, u"/H/a", nullptr, 1, "pRouteTable == NULL && tableSize != 0"},
                   {&count, u"/H/a", rows, -1, "tableSize < 0"}};
    for (const auto& c : refused) {
        EXPECT_EQ(NiRouteToTable(c.c, c.s, c.t, c.n), NIEINVAL);
        EXPECT_EQ(errField(ERR_FLD_DETAIL),
                  std::string("NiRouteToTable: parameter invalid (") + c.detail + ")");
    }
}

TEST_F(RoutePackets, PacketListingMarksTheNextEntry) {
    ASSERT_EQ(build(u"/H/ 10.1.2.3/S/3299/H/r2/S/3298/H/srv/S/3300/H/last/S/1"), 0);
    uint32_t off = 0;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(
            NiBufIRouteGetNext(&r, &off, 0, &tf, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    // One call for each of the two hops read above. That leaves two of four, which makes the third
    // row, srv, the next one.
    NiIRouteTakeHop(&r, off);
    NiIRouteTakeHop(&r, off);
    NI_ROUTE_TABLE rows[4];
    unsigned count = 0;
    ASSERT_EQ(NiBufIRouteToTable(&count, &r, rows, 4, &tf), 0);
    EXPECT_EQ(count, 4u);
    std::string listed;
    for (const auto& row : rows) listed += "(" + A(row.hostname) + "|" + A(row.service) + ")";
    EXPECT_EQ(listed, "(10.1.2.3|)(|3299)(srv|3300)(last|1)");
    EXPECT_NE(body().find("srv                 /3300" + std::string(28, ' ') + "< next\n"), std::string::npos)
        << body();
    // Every hop taken: no row is the next one.
    while (off < NiRouteGet32(r.length))
        ASSERT_EQ(
            NiBufIRouteGetNext(&r, &off, 0, &tf, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    NiIRouteTakeHop(&r, off);
    NiIRouteTakeHop(&r, off);
    // The first listing is still in the trace with its mark, so only the text added after this
    // point is searched.
    const std::string before = body();
    ASSERT_EQ(NiBufIRouteToTable(&count, &r, rows, 4, &tf), 0);
    const std::string after = body().substr(before.size());
    EXPECT_EQ(after.find("< next"), std::string::npos) << after;
}

// ---- masking

TEST_F(RoutePackets, SecStr2) {
    struct Case {
        std::u16string in;
        unsigned extra;  // units of the buffer beyond the text and its terminator
        std::string out;
    };
    // The mask is three characters, so a shorter password makes the text grow. "/H/r/P/pw/H/s" has
    // 13 units and 14 when masked; with the terminator that is 15, one more than the first buffer
    // holds, and the password is then left out altogether. An empty password stays empty even when
    // there is room.
    const std::vector<Case> cases = {
        {u"/H/r/P/pw/H/s", 0, "/H/r/P//H/s"},
        {u"/H/r/P/pw/H/s", 1, "/H/r/P/***/H/s"},
        {u"/H/r/P/longpw/H/s", 0, "/H/r/P/***/H/s"},
        {u"/H/r/S/3299/H/s", 0, "/H/r/S/3299/H/s"},
        {u"/H/r/W/wpw/H/s/P/ppw", 0, "/H/r/W/***/H/s/P/***"},
        {u"/H/r/P/a/b/c/H/s", 0, "/H/r/P/***/H/s"},
        {u"/H/r/P//H/s", 5, "/H/r/P//H/s"},
        {u"plain", 0, "plain"},
    };
    for (const auto& c : cases) {
        // The filling shows up in the comparison if the terminator is missing or misplaced.
        std::vector<VUN_UTF16> out(c.in.size() + 1 + c.extra, u'?');
        ASSERT_EQ(NiSecStr2(c.in.c_str(), out.data(), unsigned(out.size())), 0);
        EXPECT_EQ(A(out.data()), c.out) << A(c.in.c_str());
    }
    VUN_UTF16 small[4];
    ErrClear();
    EXPECT_EQ(NiSecStr2(u"abcd", small, 4), NIETOO_SMALL);
    EXPECT_EQ(errField(ERR_FLD_RC), "-8");
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiSecStr2: parameter invalid (strlenU(pInStr) >= bufferLen)");
    EXPECT_EQ(NiSecStr2(nullptr, small, 4), NIEINVAL);
    EXPECT_EQ(NiSecStr2(u"a", nullptr, 4), NIEINVAL);
}

// ---- rewriting the target

TEST_F(RoutePackets, ModifyRoute) {
    struct Case {
        std::u16string in;
        std::string out;
    };
    // Every hop before the target is written out with its service, 3299 if it had none, and a /W/
    // password reappears as /P/ at the hop it belongs to. The target loses its host and service
    // but keeps its password. A plain host name counts as the target alone.
    const std::vector<Case> cases = {
        {u"plain", "/H/new/S/svc"},
        {u"/H/r1/H/old", "/H/r1/S/3299/H/new/S/svc"},
        {u"/H/r1/W/pw/H/r2/S/3298/H/old/P/tpw", "/H/r1/S/3299/H/r2/S/3298/P/pw/H/new/S/svc/P/tpw"},
        {u"/H/ré/S/1/H/old", "/H/r#/S/1/H/new/S/svc"},
    };
    for (const auto& c : cases) {
        // The rewriting is done in place and may lengthen the text: "/H/r1/H/old" grows from 11 to
        // 24 units, so the buffer has to be larger than the route it holds.
        VUN_UTF16 buf[128];
        strcpyU16(buf, c.in.c_str());
        ASSERT_EQ(NiModifyRoute(buf, 128, u"new", u"svc"), 0) << A(c.in.c_str());
        EXPECT_EQ(A(buf), c.out);
    }
    VUN_UTF16 buf[64];
    strcpyU16(buf, u"/H/r1/H/old");
    EXPECT_EQ(NiModifyRoute(buf, 31, u"new", u"svc"), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiModifyRoute: parameter invalid (bufferLen < 32)");
    // 32 units: "/H/r1/S/3299" takes 13, "/H/" and 20 units do not fit.
    strcpyU16(buf, u"/H/r1/H/old");
    ErrClear();
    EXPECT_EQ(NiModifyRoute(buf, 32, u"nnnnnnnnnnnnnnnnnnnn", u"svc"), NIETOO_SMALL);
    // The hops written before the space ran out stay in the buffer and the old target is gone, so
    // a caller who wants to go on with the old route after a failure needs a copy of it.
    EXPECT_EQ(A(buf), "/H/r1/S/3299");
    EXPECT_FALSE(ErrIsAInfo());
    EXPECT_NE(body().find("NiModifyRoute: buffer length 32 too small for route"), std::string::npos);
}

}  // namespace
