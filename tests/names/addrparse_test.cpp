// Parsing address texts with prefixes and wildcards, plain addresses, and
// matching under masks; glibc's inet_pton and inet_ntop as references.
#include <arpa/inet.h>

#include <random>

#include "names/names.h"
#include "names_fixture.h"
#include "support/trace_file.h"

using namespace names_test;

namespace {

// One parse result kept together, so a test can look at the return code, the address, the mask and
// the range flag of the same call.
struct Parsed {
    int rc;
    NI_NODEADDR addr, mask;
    unsigned char range;
};

// The struct starts zeroed and the range flag starts at 7, a value that is neither 0 nor 1. A test
// can therefore tell a flag the parser wrote from one it left alone.
Parsed parse(const std::u16string& text) {
    Parsed p{};
    p.range = 7;
    p.rc = NiStrToAddrMask(text.c_str(), &p.addr, &p.mask, &p.range);
    return p;
}

// Takes the address by value, so a shared constant such as `ones` stays as it was and the changed
// copy is returned. Indexes must lie in 0 to 15. Values are cut to their low byte, which lets the
// random tests pass whole `int(rng())` results.
NI_NODEADDR withBytes(NI_NODEADDR a, std::initializer_list<std::pair<int, int>> bytes) {
    for (auto [i, v] : bytes) a.addr[i] = static_cast<unsigned char>(v);
    return a;
}

TEST(StrToAddrMask, AcceptedTexts) {
    const NI_NODEADDR ones = prefixMask(128);
    // In a binary wildcard each x clears one mask bit and reads as 0 in the address: "1100xxxx"
    // gives the byte 11000000, which is 192, and the mask byte 0xF0. The range column is 1 as soon
    // as a prefix or wildcard is written, even for "/32" or "/128", where the mask is still all
    // ones.
    struct {
        const char* text;
        NI_NODEADDR addr, mask;
        int range;
    } cases[] = {
        {"1.2.3.4", addr("1.2.3.4"), ones, 0},
        {"10/8", addr("10.0.0.0"), prefixMask(104), 1},
        {"10.0/8", addr("10.0.0.0"), prefixMask(104), 1},
        {"10.1.2.3/24", addr("10.1.2.3"), prefixMask(120), 1},
        {"192.168.*.*", addr("192.168.0.0"), withBytes(ones, {{14, 0}, {15, 0}}), 1},
        {"1.2.3.1100xxxx", addr("1.2.3.192"), withBytes(ones, {{15, 0xF0}}), 1},
        {"[fe80::1]", addr("fe80::1"), ones, 0},
        {"2001:db8/32", addr("2001:db8::"), prefixMask(32), 1},
        {"::ffff:1.2.3.4", addr("1.2.3.4"), ones, 0},
        {"::1.2.3.4", addr("::1.2.3.4"), ones, 0},
        {"1:2:3:4:5:6:7:", addr("1:2:3:4:5:6:7:0"), ones, 0},
        {"1.2.3/24", addr("1.2.3.0"), prefixMask(120), 1},
        {"1.2.3.4.", addr("1.2.3.4"), ones, 0},
        {"::", addr("::"), ones, 0},
        {"1::", addr("1::"), ones, 0},
        {"::1", addr("::1"), ones, 0},
        {"[::1]", addr("::1"), ones, 0},
        {"0.0.0.0/0", addr("0.0.0.0"), prefixMask(96), 1},
        {"::/0", addr("::"), NI_NODEADDR{}, 1},
        {"fe80::/10", addr("fe80::"), prefixMask(10), 1},
        {"1.2.3.4/32", addr("1.2.3.4"), ones, 1},
        {"::1/128", addr("::1"), ones, 1},
        {"010.1.1.1", addr("10.1.1.1"), ones, 0},  // glibc refuses
        {"ABCD:ef01::", addr("abcd:ef01::"), ones, 0},
        {"10.1/8", addr("10.1.0.0"), prefixMask(104), 1},
        {"2001:db8/16", addr("2001:db8::"), prefixMask(16), 1},
        {"::ffff:10.0.0.0/104", addr("10.0.0.0"), prefixMask(104), 1},
        // Accepted like inet_pton: "::" standing for one group at either end.
        {"::1:2:3:4:5:6:7", addr("0:1:2:3:4:5:6:7"), ones, 0},
        {"1:2:3:4:5:6:7::", addr("1:2:3:4:5:6:7:0"), ones, 0},
        {"::1:2:3:4:5:1.2.3.4", addr("0:1:2:3:4:5:102:304"), ones, 0},
        {"1:2:3:4:5:6::8", addr("1:2:3:4:5:6:0:8"), ones, 0},
        // The longest text taken: 49 units.
        {"1:2:3:4:5:6:7:00000000000000000000000000000000000", addr("1:2:3:4:5:6:7:0"), ones, 0},
        // Numbers read as strtol reads them: leading blanks, "0x" before hex digits.
        {"\t10.0.0.1", addr("10.0.0.1"), ones, 0},
        {"10.0.0.\r1", addr("10.0.0.1"), ones, 0},
        {"0x1:2:3:4:5:6:7:8", addr("1:2:3:4:5:6:7:8"), ones, 0},
        {"0X1A::", addr("1a::"), ones, 0},
        {"0xf::", addr("f::"), ones, 0},
        {"0x0::", addr("::"), ones, 0},
        // A lone first number is an IPv4 byte only when it reads as a decimal
        // of at most 0x255 as hex, and the prefix is at most 8.
        {"0/8", addr("0.0.0.0"), prefixMask(104), 1},
        {"19/8", addr("19.0.0.0"), prefixMask(104), 1},
        {"255/8", addr("255.0.0.0"), prefixMask(104), 1},
        {"256/8", addr("256::"), prefixMask(8), 1},
        {"1a/8", addr("1a::"), prefixMask(8), 1},
        {"10/9", addr("10::"), prefixMask(9), 1},
        {"1/16", addr("1::"), prefixMask(16), 1},
        {"10.0.0.0/31", addr("10.0.0.0"), prefixMask(127), 1},
        {"::ffff:10.0/104", addr("10.0.0.0"), prefixMask(104), 1},
    };
    for (auto& c : cases) {
        Parsed p = parse(wide(c.text));
        // Stops the test at the first refused text, because the address and mask of a failed parse
        // say nothing worth comparing. The stored error detail is printed to show why it was
        // refused.
        ASSERT_EQ(p.rc, VUN_O_K) << c.text << ": " << errDetail();
        EXPECT_EQ(hex(p.addr), hex(c.addr)) << c.text;
        EXPECT_EQ(hex(p.mask), hex(c.mask)) << c.text;
        EXPECT_EQ(p.range, c.range) << c.text;
    }
}

// Numbers in the details show where parsing stopped. Dotted texts count bytes of the 16-byte
// address from 12, so "1.2.3" ends at 15 and "1.2.3.4.5" at 16, while colon texts count groups
// from 0. A second number, as in (12;256), is the offending value or length. Prefixes are mostly
// reported as written, but "1.2/24" shows 120, which is 96 + 24.
TEST(StrToAddrMask, RefusedTextsWithTheirDetails) {
    // One unit more than the longest accepted text, which is 49, so this pins the upper length
    // limit from the refusing side.
    std::string fifty(50, '1');
    struct {
        std::string text;
        std::string detail;
    } cases[] = {
        {"1", "invalid string length of '1' (1)"},
        {"[1]", "invalid string length of '[1]' (1)"},
        {fifty, "invalid string length of '" + fifty + "' (50)"},
        {"[::1]/64", "invalid character in '[::1]/64' (0)"},
        {"1.2.3", "invalid length of '1.2.3' (15)"},
        {"1.2.3.4.5", "invalid character in '1.2.3.4.5' (16)"},
        {"256.1.1.1", "invalid value in '256.1.1.1' (12;256)"},
        {"0001.2.3.4", "invalid character in '0001.2.3.4' (12;4)"},
        {"1.2.3.123456789", "invalid character in '1.2.3.123456789' (15;9)"},
        {"10.*.*.*/8", "invalid wildcards in '10.*.*.*/8'"},
        {"1.2.3.1xxx0000/32", "invalid wildcards in '1.2.3.1xxx0000/32'"},
        {"1.2.3.4/33", "invalid prefix in '1.2.3.4/33' (33)"},
        {"::1/129", "invalid prefix in '::1/129' (129)"},
        {"1.2.3.4/", "invalid prefix in '1.2.3.4/'"},
        {"1.2.3.4/2x", "invalid prefix in '1.2.3.4/2x'"},
        {"1.2.3.4/-1", "invalid prefix in '1.2.3.4/-1'"},
        {"1::2::3", "invalid multiple group in '1::2::3'"},
        {"1:2:3:4:5:6:7:8:9", "invalid length of '1:2:3:4:5:6:7:8:9' (7)"},
        {"10", "invalid length of '10' (13)"},
        {"::1:2:3:4:5:6:7:8", "invalid length of '::1:2:3:4:5:6:7:8' (1)"},
        {"1:2:3", "invalid length of '1:2:3' (2)"},
        {"2001/32", "invalid prefix in '2001/32' (32)"},
        {"1.2/24", "invalid prefix in '1.2/24' (120)"},
        {"10000::", "invalid value in '10000::' (0;65536)"},
        {"1:g::", "invalid character in '1:g::' (1)"},
        {"1:2z::", "invalid character in '1:2z::' (1)"},
        {"1.2.3.-1", "invalid value in '1.2.3.-1' (15;-1)"},
        {"1.2.3.1a", "invalid character in '1.2.3.1a' (15)"},
        {"1.2.3.1100xxx2", "invalid character in '1.2.3.1100xxx2' (15)"},
        {"1:2:3:1.2.3.4", "invalid length of '1:2:3:1.2.3.4' (3)"},
        {"1.2.3.4/24/8", "invalid prefix in '1.2.3.4/24/8'"},
        {"hostname", "invalid character in 'hostname' (0)"},
        {"[]", "invalid string length of '[]' (0)"},
        {"1:2:3:4:5:6:7::8", "invalid length of '1:2:3:4:5:6:7::8' (7)"},
        {"1/17", "invalid prefix in '1/17' (17)"},
        {"1.2.3.0x5", "invalid character in '1.2.3.0x5' (15)"},
        {"0xg::", "invalid character in '0xg::' (12;5)"},
        // A negative group saturates at the int range, as strtol does.
        {"-7fffffff::", "invalid value in '-7fffffff::' (0;-2147483647)"},
        {"-7fffffff0::", "invalid value in '-7fffffff0::' (0;-2147483648)"},
    };
    // The checks in this loop are EXPECTs, so one wrong detail does not hide the rows after it.
    for (auto& c : cases) {
        Parsed p = parse(wide(c.text));
        NI_NODEADDR before = p.addr;
        EXPECT_EQ(p.rc, NIEINVAL) << c.text;
        // The function name is put in front here, so the table holds only the part of the detail
        // that differs between rows.
        EXPECT_EQ(errDetail(), "NiStrToAddrMask: " + c.detail) << c.text;
        // 7 is the value `parse` stored before the call, so finding it again means the parser did
        // not write the flag on failure.
        EXPECT_EQ(p.range, 7) << "range flag untouched: " << c.text;
        EXPECT_EQ(hex(p.addr), hex(before));
    }
}

// Parse failures and the steps are plain lines at level 2, the result at
// level 3; one level lower they are not written.
TEST(StrToAddrMask, LinesAtTheirLevels) {
    struct Case {
        const char16_t* text;
        bool single;  // through NiStrToAddr
        int level;
        std::vector<std::string> lines;
    } cases[] = {
        {u"[::1]",
         false,
         2,
         {"NiStrToAddrMask: probably URL notation of IPv6 address '[::1]' len 5\n",
          "NiStrToAddrMask: local nodeAddrStr: ::1 len 3\n"}},
        {u"1.2.3.4/", false, 2, {"NiStrToAddrMask: invalid prefix in '1.2.3.4/'\n"}},
        {u"1.2.3.4/33", false, 2, {"NiStrToAddrMask: invalid prefix in '1.2.3.4/33' (33)\n"}},
        {u"256.1.1.1", false, 2, {"NiStrToAddrMask: invalid value in '256.1.1.1' (12;256)\n"}},
        {u"10.0.0.0/8", true, 2, {"NiStrToAddr: address '10.0.0.0/8' with subnet prefix\n"}},
        {u"10.0.0.0/8", false, 3, {"NiStrToAddrMask: '10.0.0.0/8' -> 10.0.0.0/8 (1/0)\n"}},
        {u"192.168.*.*", false, 3, {"NiStrToAddrMask: '192.168.*.*' -> 192.168.0.0/16 (0/1)\n"}},
    };
    for (const Case& c : cases) {
        // Each text is parsed twice, once at its own level and once just below it, so both the
        // presence and the absence of its lines are tested.
        for (int level : {c.level, c.level - 1}) {
            SCOPED_TRACE(narrow(c.text) + " at level " + std::to_string(level));
            // Declared inside the inner loop so that each level has its own trace object. It must
            // exist before the parser is called, or the lines would not reach it.
            vuntest::TraceFile trace(level);
            NI_NODEADDR a, m;
            if (c.single)
                NiStrToAddr(&a, c.text);
            else
                NiStrToAddrMask(c.text, &a, &m, nullptr);
            const std::string text = trace.TextWithoutThreadIds();
            for (const std::string& line : c.lines) {
                // One comparison serves both rounds: at the row's level the line has to be found,
                // one level lower it must be missing.
                EXPECT_EQ(text.find(line) != std::string::npos, level == c.level) << line << " in\n" << text;
            }
            EXPECT_EQ(text.find("***"), std::string::npos) << "plain lines only: " << text;
        }
    }
}

TEST(StrToAddrMask, NullArgumentsInOrder) {
    NI_NODEADDR a{}, m{};
    EXPECT_EQ(NiStrToAddrMask(u"1.2.3.4", nullptr, &m, nullptr), NIEINVAL);
    EXPECT_EQ(errDetail(), "NiStrToAddrMask: parameter invalid (pNodeAddr == NULL)");
    // Text and mask are both null here, and the detail names the text, which fixes that the text
    // is checked before the mask.
    EXPECT_EQ(NiStrToAddrMask(nullptr, &a, nullptr, nullptr), NIEINVAL);
    EXPECT_EQ(errDetail(), "NiStrToAddrMask: parameter invalid (pNodeAddrStr == NULL)");
    EXPECT_EQ(NiStrToAddrMask(u"1.2.3.4", &a, nullptr, nullptr), NIEINVAL);
    EXPECT_EQ(errDetail(), "NiStrToAddrMask: parameter invalid (pNodeAddrMask == NULL)");
    // The range flag is optional: with a null pointer for it the parse still succeeds.
    EXPECT_EQ(NiStrToAddrMask(u"1.2.3.4", &a, &m, nullptr), VUN_O_K);
}

TEST(StrToAddr, RefusesRangesAndKeepsTheOutput) {
    // A known address is stored first, so any write by a refused call would show up in the
    // comparisons below.
    NI_NODEADDR a = addr("9.9.9.9");
    // A prefix and a wildcard are both ranges to this function, and both are reported with the
    // same "with subnet prefix" detail.
    for (const char16_t* t : {u"10.0.0.0/8", u"1.2.*.4"}) {
        EXPECT_EQ(NiStrToAddr(&a, t), NIEINVAL);
        EXPECT_EQ(errDetail(), "NiStrToAddr: address '" + narrow(t) + "' with subnet prefix");
        EXPECT_EQ(hex(a), hex(addr("9.9.9.9")));
    }
    EXPECT_EQ(NiStrToAddr(&a, u"10.0.0.0"), VUN_O_K);
    EXPECT_EQ(hex(a), hex(addr("10.0.0.0")));
    EXPECT_EQ(NiStrToAddr(&a, u"1.2.3"), NIEINVAL);
    // A text that does not parse at all keeps the detail of the inner `NiStrToAddrMask`; the outer
    // function adds its own only when it refuses a range.
    EXPECT_EQ(errDetail(), "NiStrToAddrMask: invalid length of '1.2.3' (15)");
}

TEST(StrToAddr, ValidIpAddrAndStrMatch) {
    // 9 is neither of the two answers, so the checks prove that the flag was really written. It is
    // set again before each refused call for the same reason.
    unsigned char v6 = 9;
    EXPECT_EQ(NiIsStrValidIpAddr(u"fe80::1", &v6), VUN_O_K);
    EXPECT_EQ(v6, 1);
    EXPECT_EQ(NiIsStrValidIpAddr(u"1.2.3.4", &v6), VUN_O_K);
    EXPECT_EQ(v6, 0);
    // A mapped address counts as IPv4 although it is written with colons, so the flag is 0.
    EXPECT_EQ(NiIsStrValidIpAddr(u"::ffff:1.2.3.4", &v6), VUN_O_K);
    EXPECT_EQ(v6, 0);
    v6 = 9;
    EXPECT_EQ(NiIsStrValidIpAddr(u"10/8", &v6), NIEINVAL);
    // A refused text still sets the flag to 0, so callers have to look at the return code before
    // they trust the flag.
    EXPECT_EQ(v6, 0);
    // Remembers the detail left by the "10/8" call. The bracket refusal below must leave that
    // older detail in place, so after such a refusal the stored error may belong to an earlier
    // call.
    std::string before = errDetail();
    v6 = 9;
    EXPECT_EQ(NiIsStrValidIpAddr(u"[::1]", &v6), NIEINVAL);
    EXPECT_EQ(v6, 0);
    EXPECT_EQ(errDetail(), before) << "no error information for brackets";
    v6 = 9;
    EXPECT_EQ(NiIsStrValidIpAddr(nullptr, &v6), NIEINVAL);
    // With a null text the function returns before it touches the flag, unlike the refusals above,
    // which set it to 0.
    EXPECT_EQ(v6, 9);
    EXPECT_EQ(errDetail(), "NiIsStrValidIpAddr: parameter invalid (pAddrStr == NULL)");

    // The match goes by the parsed bytes and not by spelling, so a mapped and a dotted text of the
    // same address are equal.
    EXPECT_EQ(NiAddrStrMatch(u"::ffff:1.2.3.4", u"1.2.3.4"), 1);
    EXPECT_EQ(NiAddrStrMatch(u"1::", u"1:0:0:0:0:0:0:0"), 1);
    EXPECT_EQ(NiAddrStrMatch(u"1.2.3.4", u"1.2.3.5"), 0);
    EXPECT_EQ(NiAddrStrMatch(u"1.2.3.4", u"1.2.3.0/24"), 0);
    EXPECT_EQ(NiAddrStrMatch(nullptr, u"1.2.3.4"), 0);
    EXPECT_EQ(errDetail(), "NiAddrStrMatch: parameter invalid (pNodeAddrStrA == NULL)");
}

TEST(AddrMatch, ZeroMaskOnesMaskAndPrefixes) {
    NI_NODEADDR zero{}, ones = prefixMask(128);
    // A fixed seed gives the same addresses on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int n = 0; n < 2000; ++n) {
        NI_NODEADDR a, b;
        for (int i = 0; i < 16; ++i) {
            a.addr[i] = static_cast<unsigned char>(rng());
            // About half of the bytes are copied from `a`. With fully independent bytes the two
            // addresses would nearly always differ within the first few bits, and longer prefixes
            // would hardly be tested.
            b.addr[i] = rng() % 2 ? a.addr[i] : static_cast<unsigned char>(rng());
        }
        // A zero mask selects no bits, so any two addresses match.
        EXPECT_EQ(NiAddrMatch(&a, &b, &zero), 1);
        EXPECT_EQ(NiAddrMatch(&a, &b, &ones), NiIAddrEqual(a, b) ? 1 : 0);
        // Counts the leading bits that are equal, from the highest bit of byte 0 on. If the first
        // bytes are 0x0A and 0x0B, their XOR is 0x01, and the count stops at 7.
        int shared = 0;
        while (shared < 128 && ((a.addr[shared / 8] ^ b.addr[shared / 8]) & (0x80 >> shared % 8)) == 0)
            ++shared;
        // `shared` is the longest prefix that must match and `shared + 1` the first that must
        // fail, so the limit is tested from both sides. For equal addresses `shared + 1` would be
        // 129, which is no valid prefix and is skipped.
        for (int p : {0, shared, shared + 1, 128}) {
            if (p > 128) continue;
            NI_NODEADDR m = prefixMask(p);
            EXPECT_EQ(NiAddrMatch(&a, &b, &m), p <= shared ? 1 : 0);
        }
    }
    NI_NODEADDR a = addr("10.1.2.3");
    NI_NODEADDR lastByte = addr("10.1.2.4");
    EXPECT_EQ(NiAddrMatch(&a, &lastByte, &ones), 0) << "every byte counts, the last one too";
    // A null argument gives 0, the same result as a mismatch; only the stored error detail tells
    // the two apart.
    EXPECT_EQ(NiAddrMatch(nullptr, &a, &a), 0);
    EXPECT_EQ(errDetail(), "NiAddrMatch: parameter invalid (pNodeAddrA == NULL)");
    EXPECT_EQ(NiAddrMatch(&a, nullptr, &a), 0);
    EXPECT_EQ(errDetail(), "NiAddrMatch: parameter invalid (pNodeAddrB == NULL)");
    EXPECT_EQ(NiAddrMatch(&a, &a, nullptr), 0);
    EXPECT_EQ(errDetail(), "NiAddrMatch: parameter invalid (pNodeAddrMask == NULL)");
}

// Where glibc and we both accept a text, the bytes agree; every inet_ntop
// text parses back to its address.
TEST(StrToAddrMask, AgreesWithGlibc) {
    std::mt19937 rng(3);
    // The colon and the dot are listed three times each, so that random texts have separators
    // often enough for some of them to be addresses.
    const char alphabet[] = "0123456789abcdefABCDEF:.::..";
    int both = 0;
    for (int n = 0; n < 15000; ++n) {
        std::string t;
        int len = 2 + static_cast<int>(rng() % 20);
        // `sizeof` also counts the terminating NUL, and the subtraction keeps it from being drawn.
        for (int i = 0; i < len; ++i) t += alphabet[rng() % (sizeof alphabet - 1)];
        unsigned char ref[16];
        NI_NODEADDR ours, m;
        bool glibc = inet_pton(AF_INET6, t.c_str(), ref) == 1;
        unsigned char v4[4];
        // Dotted texts are refused by the AF_INET6 call, so they get a second try as AF_INET. The
        // reference is then the 16-byte form from `addr`, because `v4` holds only four bytes and
        // could not be compared with our result.
        if (inet_pton(AF_INET, t.c_str(), v4) == 1) {
            glibc = true;
            NI_NODEADDR mapped = addr(t.c_str());
            std::copy(mapped.addr, mapped.addr + 16, ref);
        }
        // Texts taken by only one of the two parsers are left out here; known differences have a
        // test of their own below.
        if (NiStrToAddrMask(wide(t).c_str(), &ours, &m, nullptr) != VUN_O_K || !glibc) continue;
        ++both;
        ASSERT_EQ(hex(ours), hex(*reinterpret_cast<NI_NODEADDR*>(ref))) << t;
    }
    // Without a minimum number of compared texts, the loop could skip nearly everything and still
    // pass.
    EXPECT_GT(both, 40);
    for (int n = 0; n < 6000; ++n) {
        NI_NODEADDR a;
        // About a third of the bytes are zero, which makes runs of zero groups, and so "::",
        // common in the written texts.
        for (auto& b : a.addr) b = static_cast<unsigned char>(rng() % 3 == 0 ? 0 : rng());
        // Every fourth address is made IPv4-mapped, since random bytes would practically never
        // form that prefix. Byte 14 keeps its 0 from the constant.
        if (n % 4 == 0)
            a = withBytes(NI_ADDR_ANY_I4_INIT, {{12, int(rng())}, {13, int(rng())}, {15, int(rng())}});
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, a.addr, text, sizeof text);
        NI_NODEADDR back, m;
        ASSERT_EQ(NiStrToAddrMask(wide(text).c_str(), &back, &m, nullptr), VUN_O_K) << text;
        ASSERT_EQ(hex(back), hex(a)) << text;
        // The second way back goes through our own writer, which gives mapped addresses as plain
        // dotted text where inet_ntop puts "::ffff:" in front.
        VUN_UTF16 ours[NI_NODEADDR_STR_LEN];
        ASSERT_EQ(NiAddrToStr(&a, ours, NI_NODEADDR_STR_LEN, 1), VUN_O_K);
        ASSERT_EQ(NiStrToAddrMask(ours, &back, &m, nullptr), VUN_O_K) << narrow(ours);
        ASSERT_EQ(hex(back), hex(a));
    }
}

// Pinned differences from glibc.
TEST(StrToAddrMask, PinnedDifferencesFromGlibc) {
    unsigned char buf[16];
    // A single trailing colon and a leading zero in a dotted number are refused by glibc and
    // accepted here. If either side changes, this test shows it.
    EXPECT_EQ(inet_pton(AF_INET6, "1:2:3:4:5:6:7:", buf), 0);
    EXPECT_EQ(parse(u"1:2:3:4:5:6:7:").rc, VUN_O_K);
    EXPECT_EQ(inet_pton(AF_INET, "010.1.1.1", buf), 0);
    EXPECT_EQ(parse(u"010.1.1.1").rc, VUN_O_K);
    // For "::" standing for just one group both parsers agree, so these two texts are pinned as
    // accepted on each side.
    EXPECT_EQ(inet_pton(AF_INET6, "::1:2:3:4:5:6:7", buf), 1);
    EXPECT_EQ(parse(u"::1:2:3:4:5:6:7").rc, VUN_O_K);
    EXPECT_EQ(inet_pton(AF_INET6, "1:2:3:4:5:6:7::", buf), 1);
    EXPECT_EQ(parse(u"1:2:3:4:5:6:7::").rc, VUN_O_K);
}

TEST(AddrMaskToStr, RoundTripsThroughTheParser) {
    const char* texts[] = {"10.1.2.3/24",   "10.1.2.3/255.0.255.0",
                           "2001:db8::/32", "192.168.0.0/255.255.0.0",
                           "fe80::1/64",    "1.2.3.192/255.255.255.240"};
    for (const char* t : texts) {
        Parsed p = parse(wide(t));
        if (p.rc != VUN_O_K) continue;  // dotted masks are written, not read
        VUN_UTF16 out[NI_ADDRMASK_STR_LEN];
        ASSERT_EQ(NiAddrMaskToStr(&p.addr, &p.mask, out, NI_ADDRMASK_STR_LEN), VUN_O_K);
        // The written text goes back through the parser, and address and mask must both survive.
        // The spelling is not compared, as it may differ from the input.
        Parsed q = parse(out);
        ASSERT_EQ(q.rc, VUN_O_K) << narrow(out);
        EXPECT_EQ(hex(q.addr), hex(p.addr));
        EXPECT_EQ(hex(q.mask), hex(p.mask));
    }
    // Wildcards come back as a prefix: the mask of "192.168.*.*" has 112 leading ones, and 112 -
    // 96 gives "/16".
    Parsed w = parse(u"192.168.*.*");
    VUN_UTF16 out[NI_ADDRMASK_STR_LEN];
    ASSERT_EQ(NiAddrMaskToStr(&w.addr, &w.mask, out, NI_ADDRMASK_STR_LEN), VUN_O_K);
    EXPECT_EQ(narrow(out), "192.168.0.0/16");
}

}  // namespace
