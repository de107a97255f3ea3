// The T1 input step and the method tab against glibc's iconv: single-byte
// pages byte by byte, the Unicode input rules with their refusals, broken
// characters by miss mode, split input, stop positions, and the East Asian
// fallback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cache_tables.h"
#include "codepage/conv.h"
#include "codepage/conv_internal.h"
#include "codepage/conv_t1.h"
#include "codepage/cp_hooks.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_capture.h"
#include "codepage/cptest_run.h"
#include "codepage/f5data.h"

namespace {

using cptest::activated;
using cptest::Bytes;
using cptest::convert;
using cptest::hexOf;
using cptest::Iconv;
using cptest::lastError;
using cptest::RunCase;
using cptest::runCases;
using cptest::Settings;

class ConvTab : public cptest::StartedCacheTest {};

// UTF-8 text encoded by iconv into a page.
Bytes encoded(const char* page, const std::string& utf8) {
    Iconv cv(page, "UTF-8");
    Bytes out;
    EXPECT_TRUE(cv.ok() && cv.run(Bytes(utf8.begin(), utf8.end()), out)) << page;
    return out;
}

bool controlCode(uint32_t u) { return u < 0x20 || (u >= 0x7F && u < 0xA0); }

class SingleBytePages : public ConvTab, public ::testing::WithParamInterface<cptest::IconvPage> {};

// Every byte alone against iconv where iconv defines it (controls are
// triaged elsewhere: EBCDIC 0x15 is NEL or LF by taste); then the 256 bytes
// in one run equal the bytes one by one, and the last one that does not fit
// stops the run at itself.
TEST_P(SingleBytePages, DecodeEveryByteAsIconv) {
    const cptest::IconvPage& p = GetParam();
    CPTEST_REQUIRE_ICONV("UTF-16LE", p.name);
    Iconv dec("UTF-16LE", p.name);
    duviCObj_t stop = activated(p.page, "4103", {.miss = 0});
    ASSERT_EQ(stop.method, VUNCCM_tab);
    duviCObj_t subst = activated(p.page, "4103");
    Bytes all, joined;
    int compared = 0;
    for (int b = 0; b < 256; ++b) {
        const Bytes one = {static_cast<uint8_t>(b)};
        all.push_back(static_cast<uint8_t>(b));
        const auto r = convert(stop, one, 4);
        Bytes theirs;
        if (dec.run(one, theirs) && theirs.size() == 2 && !controlCode(theirs[0] | theirs[1] << 8)) {
            EXPECT_EQ(r.rc, 0) << p.page << " byte " << b;
            EXPECT_EQ(hexOf(r.out), hexOf(theirs)) << p.page << " byte " << b;
            ++compared;
        } else if (r.rc == 2048) {
            EXPECT_EQ(r.consumed, 0);
            EXPECT_TRUE(r.out.empty());
        }
        const auto s = convert(subst, one, 4);
        ASSERT_EQ(s.rc, 0) << b;
        joined.insert(joined.end(), s.out.begin(), s.out.end());
    }
    EXPECT_GE(compared, 94) << p.page;
    auto whole = convert(subst, all, joined.size());
    EXPECT_EQ(whole.rc, 0);
    EXPECT_EQ(hexOf(whole.out), hexOf(joined));
    whole = convert(subst, all, joined.size() - 1);
    EXPECT_EQ(whole.rc, 32);
    EXPECT_EQ(whole.consumed, 255);
    EXPECT_EQ(whole.written, static_cast<ptrdiff_t>(joined.size() - 2));
}

// 1101 is plain 7-bit ASCII: A7_to_U6 converts it, not tab.
std::vector<cptest::IconvPage> tablePages() {
    std::vector<cptest::IconvPage> pages;
    for (const auto& p : cptest::iconvSingleBytePages())
        if (strcmp(p.page, "1101") != 0) pages.push_back(p);
    return pages;
}

INSTANTIATE_TEST_SUITE_P(Iconv, SingleBytePages, ::testing::ValuesIn(tablePages()),
                         [](const auto& info) { return std::string(info.param.page); });

// UTF-8 through rules 12 and 50-52. Refused forms are broken characters of
// one byte each, as ICU and Python count them; an encoded surrogate passes as
// one character (peers exchanging CESU-8 pairs rely on it).
TEST_F(ConvTab, Utf8RulesRefuseOverlongAndTooLargeForms) {
    const Settings stop{.miss = 0}, copy{.miss = 3}, lastSubst{.broken = 1};
    runCases("4110", "1100", VUNCCM_tab,
             {
                 {"ASCII", {0x41, 0x7F}, {}, 0, {0x41, 0x7F}, 2, 0},
                 {"two bytes", {0xC3, 0xA9}, {}, 0, {0xE9}, 2, 0},
                 {"three bytes, no mapping", {0xE2, 0x82, 0xAC}, {}, 0, {'#'}, 3, 1},
                 {"four bytes, no mapping", {0xF0, 0x9F, 0x98, 0x80}, {}, 0, {'#'}, 4, 1},
                 {"highest two-byte", {0xDF, 0xBF}, {}, 0, {'#'}, 2, 1},
                 {"bad follow-up", {0xC3, 0x28}, {}, 0, {'#', '('}, 2, 1},
                 {"overlong C0 80", {0xC0, 0x80}, {}, 0, {'#', '#'}, 2, 2},
                 {"overlong C1 BF", {0xC1, 0xBF}, {}, 0, {'#', '#'}, 2, 2},
                 {"overlong slash E0 80 AF", {0xE0, 0x80, 0xAF}, {}, 0, {'#', '#', '#'}, 3, 3},
                 {"overlong F0 80 80 AF", {0xF0, 0x80, 0x80, 0xAF}, {}, 0, {'#', '#', '#', '#'}, 4, 4},
                 {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, {}, 0, {'#', '#', '#', '#'}, 4, 4},
                 {"F5", {0xF5, 0x41}, {}, 0, {'#', 'A'}, 2, 1},
                 {"lone continuation", {0x80, 0x41}, {}, 0, {'#', 'A'}, 2, 1},
                 {"encoded surrogate kept", {0xED, 0xA0, 0x80}, {}, 0, {'#'}, 3, 1},
                 {"stop at bad follow-up", {0x41, 0xC3, 0x28}, stop, 2048, {0x41}, 1, 0},
                 {"stop at no mapping", {0x41, 0xE2, 0x82, 0xAC, 0x42}, stop, 2048, {0x41}, 1, 0},
                 {"copy a broken byte", {0xC3, 0x28}, copy, 0, {0xC3, 0x28}, 2, 1},
                 {"copy a broken byte into its room", {0xC3, 0x28}, copy, 32, {0xC3}, 1, 1, 1},
                 {"cut at the end", {0x41, 0xE2, 0x82}, {}, 512, {0x41}, 1, 0},
                 {"cut at the end, like miss", {0x41, 0xE2, 0x82}, lastSubst, 0, {0x41, '#'}, 3, 1},
             });
    duviCObj_t o = activated("4110", "1100", stop);
    convert(o, {0x41, 0xC3, 0x28}, 8);
    const auto e = lastError();
    EXPECT_EQ(e.text, u"character not convertable");
    EXPECT_EQ(e.location, 21);
    EXPECT_EQ(e.par2, u"&4110&1100&");
    // A substitute that does not fit ends the run as output full.
    o = activated("4110", "1100");
    EXPECT_EQ(convert(o, {0x41, 0xC3, 0x28}, 1).rc, 32);
    EXPECT_EQ(lastError().text, u"convert output buffer overflow");
    EXPECT_EQ(lastError().location, 20);
    // The rule refuses an overlong form also where a table leads it there.
    o = activated("4110", "1100");
    auto* start = reinterpret_cast<uint32_t*>(duvi_bytes(rscpmpGet()) + size_t(o.in_no) * kCcccT1Bytes);
    start[0xC1] = kT1Rule | 50;
    EXPECT_EQ(hexOf(convert(o, {0xC1, 0xBF}, 8).out), hexOf({'#', '#'}));
    // The lowest value of the rule's length passes where a table leads it there.
    start[0xC2] = kT1Rule | 50;
    EXPECT_EQ(hexOf(convert(o, {0xC2, 0x80}, 8).out), hexOf({0x80}));
}

// The lowest and highest value of each UTF-8 length, and a four-byte form
// with every bit of its value apart, into GB 18030 (which writes them all)
// as iconv writes them.
TEST_F(ConvTab, Utf8RulesAtTheirBoundsAsIconv) {
    CPTEST_REQUIRE_ICONV("GB18030", "UTF-8");
    const char* const forms[][2] = {
        {"U+0080", "\xC2\x80"},           {"U+07FF", "\xDF\xBF"},          {"U+0800", "\xE0\xA0\x80"},
        {"U+FFFD", "\xEF\xBF\xBD"},       {"U+10000", "\xF0\x90\x80\x80"}, {"U+E5DC7", "\xF3\xA5\xB7\x87"},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF"},
    };
    std::vector<RunCase> cases;
    for (const auto& f : forms) {
        const Bytes in(f[1], f[1] + strlen(f[1]));
        cases.push_back({f[0], in, {}, 0, encoded("GB18030", f[1]), static_cast<ptrdiff_t>(in.size()), 0});
    }
    runCases("4110", "8401", VUNCCM_tab, cases);
}

// A character entry whose length passes the bytes the walk read takes that
// many bytes; one the input end cuts is incomplete. The length is planted in
// the entry of 'A' of the Latin-1 table.
TEST_F(ConvTab, EntryLengthPastTheBytesRead) {
    auto check = [](const char* what, uint32_t entry, const Bytes& in, int rc, const Bytes& out,
                    ptrdiff_t consumed) {
        duviCObj_t o = activated("1100", "4103", {.own = 1});
        ASSERT_EQ(o.method, VUNCCM_tab);
        auto* start = reinterpret_cast<uint32_t*>(duvi_bytes(rscpmpGet()) + size_t(o.in_no) * kCcccT1Bytes);
        const size_t a = 'A';
        const uint32_t saved = start[a];
        start[a] = entry | 2u << kT1LengthShift;
        const auto r = convert(o, in, 16);
        start[a] = saved;
        EXPECT_EQ(r.rc, rc) << what;
        EXPECT_EQ(hexOf(r.out), hexOf(out)) << what;
        EXPECT_EQ(r.consumed, consumed) << what;
    };
    check("two bytes", kT1Code | 'A', {'A', 'x', 'B'}, 0, {'A', 0, 'B', 0}, 3);
    check("two bytes at the end", kT1Code | 'A', {'x', 'A', 'y'}, 0, {'x', 0, 'A', 0}, 3);
    check("cut", kT1Code | 'A', {'x', 'A'}, 512, {'x', 0}, 1);
    // Byte entries of the start table: the second byte is never looked up.
    check("one byte out of two", kT1OneByte | 'a', {'A', 'x', 'B'}, 0, {'a', 'B', 0}, 3);
    check("two bytes out of two", kT1TwoBytes | 0x6162, {'A', 'x', 'B'}, 0, {'a', 'b', 'B', 0}, 3);
}

// Rule 68 reads the record its attr names: one of the block's records with
// one to four bytes decodes, a record past the block's count or of another
// length is a broken character (never an incomplete one), and so is a rule
// number the step does not know.
TEST_F(ConvTab, RangeRuleReadsOnlyTheBlocksRecords) {
    struct Case {
        const char* what;
        int n;
        bool counted;
        Bytes out;
    };
    for (const Case& c : std::vector<Case>{{"counted", 1, true, {'A', 0, 'B', 0}},
                                           {"past the count", 1, false, {'#', 0, 'B', 0}},
                                           {"no bytes", 0, true, {'#', 0, 'B', 0}},
                                           {"five bytes", 5, true, {'#', 0, 'B', 0}}}) {
        duviCObj_t o = activated("1100", "4103", {.own = 1});
        CCCC* b = rscpmpGet();
        auto* start = reinterpret_cast<uint32_t*>(duvi_bytes(b) + size_t(o.in_no) * kCcccT1Bytes);
        const int count = b->ruleInfo_count;
        ASSERT_LT(count, kDuviRuleInfoMax);
        const duvi_rule_info savedRecord = b->ruleInfo[count];
        const uint32_t saved = start['A'];
        duvi_rule_info& r = b->ruleInfo[count];
        r.n = c.n;
        r.first = r.base = 'A';
        r.last = 'Z';
        r.byte[0] = {'A', 'A', 'Z', 0, 26, 1};
        if (c.counted) b->ruleInfo_count = count + 1;
        start['A'] = kT1Rule | static_cast<uint32_t>(count) << 13 | 68;
        const auto got = convert(o, {'A', 'B'}, 16);
        start['A'] = saved;
        b->ruleInfo_count = count;
        b->ruleInfo[count] = savedRecord;
        EXPECT_EQ(got.rc, 0) << c.what;
        EXPECT_EQ(hexOf(got.out), hexOf(c.out)) << c.what;
        EXPECT_EQ(got.consumed, 2) << c.what;
    }
    // A rule number the input step does not know is a broken character too.
    duviCObj_t o = activated("1100", "4103", {.own = 1});
    auto* start = reinterpret_cast<uint32_t*>(duvi_bytes(rscpmpGet()) + size_t(o.in_no) * kCcccT1Bytes);
    const uint32_t saved = start['A'];
    start['A'] = kT1Rule | 17;
    const auto got = convert(o, {'A', 'B'}, 16);
    start['A'] = saved;
    EXPECT_EQ(hexOf(got.out), hexOf({'#', 0, 'B', 0}));
    EXPECT_EQ(got.consumed, 2);
}

// Rule 71 switches the input set to the low four bits of its attr: nothing
// is written and the bytes walked are consumed.
TEST_F(ConvTab, SwitchRuleTakesTheLowFourBitsOfItsAttr) {
    duviCObj_t o = activated("1100", "4103", {.broken = 2, .own = 1});
    auto* start = reinterpret_cast<uint32_t*>(duvi_bytes(rscpmpGet()) + size_t(o.in_no) * kCcccT1Bytes);
    start[0x0E] = kT1Rule | 0x2Bu << 13 | 71;
    const auto r = convert(o, {0x0E, 'A'}, 16);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(hexOf(r.out), hexOf({'A', 0}));
    EXPECT_EQ(r.consumed, 2);
    EXPECT_EQ(in_last_2022_used(&o), 0xBu);
}

// UCS-4 through rules 11 and 15: values above U+10FFFF that are no internal
// character are broken input; none reads past its four bytes.
TEST_F(ConvTab, Ucs4RulesInBothOrders) {
    for (const char* page : {"4104", "4105"}) {
        const bool big = page[3] == '4';
        auto unit = [big](uint32_t v) {
            Bytes b = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
            if (!big) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
            return b;
        };
        auto cat = [](Bytes a, const Bytes& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        SCOPED_TRACE(page);
        const Settings stop{.miss = 0};
        runCases(page, "4103", VUNCCM_tab,
                 {
                     {"A", unit(0x41), {}, 0, {0x41, 0}, 4, 0},
                     {"U+10FFFF", unit(0x10FFFF), {}, 0, {0xFF, 0xDB, 0xFF, 0xDF}, 4, 0},
                     {"U+110000", unit(0x110000), {}, 0, {'#', 0}, 4, 1},
                     {"00FFFFFF", cat(unit(0xFFFFFF), unit(0x42)), {}, 0, {'#', 0, 'B', 0}, 8, 1},
                     {"FFFFFFFF", cat(unit(0xFFFFFFFF), unit(0x42)), {}, 0, {'#', 0, 'B', 0}, 8, 1},
                     // The top byte counts whole: 0x80 in it is no low value.
                     {"80000041", cat(unit(0x80000041), unit(0x42)), {}, 0, {'#', 0, 'B', 0}, 8, 1},
                     {"FFFFFFFF stops", cat(unit(0x41), unit(0xFFFFFFFF)), stop, 2048, {'A', 0}, 4, 0},
                     {"three bytes left", cat(unit(0x41), {0, 0, 0}), {}, 512, {'A', 0}, 4, 0},
                 });
        // The last internal character is read as a character without a
        // mapping, whose four bytes mbc_copy 3 substitutes one by one; one
        // past it is broken input of one substitute.
        const auto limit = static_cast<uint32_t>(rscpmpGet()->max_enhanced_uchar);
        duviCObj_t o = activated(page, "4103");
        h_mbc_copy = 3;
        const auto last = convert(o, unit(limit), 8), past = convert(o, unit(limit + 1), 8);
        h_mbc_copy = 2;
        EXPECT_EQ(hexOf(last.out), hexOf({'#', 0, '#', 0, '#', 0, '#', 0}));
        EXPECT_EQ(hexOf(past.out), hexOf({'#', 0}));
        // A room that ends inside the character's substitutes or copy leaves
        // none of them, nor the shift state of a shifted one, and the next
        // call writes the character once.
        const Bytes in = cat(cat(unit(0x41), unit(limit)), unit(0x42));
        const Bytes four = {'A', 0, '#', 0, '#', 0, '#', 0, '#', 0, 'B', 0};
        const Bytes one = {'A', 0, '#', 0, 'B', 0};
        const Bytes copied = cat(cat({'A', 0}, unit(limit)), {'B', 0});
        const Bytes kanjiSpace = {0x1B, '$', 'B', 0x21, 0x21, 0x1B, '(', 'J'};
        Bytes shifted = {'A'};
        for (int i = 0; i < 4; ++i) shifted = cat(shifted, kanjiSpace);
        shifted.push_back('B');
        struct Split {
            const char* what;
            const char* to;
            uint32_t subst;  // 0: the page's own
            Settings s;
            int mbcCopy;
            size_t room;
            int rc;
            ptrdiff_t consumed;
            uint32_t shift;  // out_last_2022_used after the first call
            const Bytes& whole;
        };
        for (const Split& x : std::vector<Split>{
                 {"four substitutes, all room", "4103", 0, {}, 3, 12, 0, 12, 0, four},
                 {"four substitutes, room for them", "4103", 0, {}, 3, 10, 32, 8, 0, four},
                 {"four substitutes, one byte short", "4103", 0, {}, 3, 9, 32, 4, 0, four},
                 {"four substitutes, room for one", "4103", 0, {}, 3, 4, 32, 4, 0, four},
                 {"one substitute, room for it", "4103", 0, {}, 2, 4, 32, 8, 0, one},
                 {"one substitute, one byte short", "4103", 0, {}, 2, 3, 32, 4, 0, one},
                 {"copy, room for it", "4103", 0, {.miss = 3}, 3, 6, 32, 8, 0, copied},
                 {"copy, one byte short", "4103", 0, {.miss = 3}, 3, 5, 32, 4, 0, copied},
                 {"shifted substitutes, room for them", "8200", 0x3000, {}, 3, 33, 32, 8, 1, shifted},
                 {"shifted substitutes, one byte short", "8200", 0x3000, {}, 3, 32, 32, 4, 0, shifted},
             }) {
            duviCObj_t s = activated(page, x.to, x.s);
            if (x.subst) duviCPreSetSubstU4(&s, x.subst);
            h_mbc_copy = x.mbcCopy;
            const auto first = convert(s, in, x.room);
            const uint32_t shift = out_last_2022_used(&s);
            const auto rest = convert(s, Bytes(in.begin() + first.consumed, in.end()), 64);
            h_mbc_copy = 2;
            EXPECT_EQ(first.rc, x.rc) << x.what;
            EXPECT_EQ(first.consumed, x.consumed) << x.what;
            EXPECT_EQ(shift, x.shift) << x.what;
            EXPECT_EQ(rest.rc, 0) << x.what;
            EXPECT_EQ(hexOf(cat(first.out, rest.out)), hexOf(x.whole)) << x.what;
            EXPECT_EQ(s.noof_subst, 1u) << x.what;
        }
    }
}

// UTF-16 little-endian through rules 14 and 16 (4103 to GB 18030 is a table
// pair): a pair, a high surrogate without its low half, a lone low one.
TEST_F(ConvTab, Utf16PairsThroughTheTables) {
    CPTEST_REQUIRE_ICONV("GB18030", "UTF-16LE");
    const Bytes grin = encoded("GB18030", "\xF0\x9F\x98\x80");
    ASSERT_EQ(grin.size(), 4u);
    const Settings stop{.miss = 0};
    runCases("4103", "8401", VUNCCM_tab,
             {
                 {"pair", {0x3D, 0xD8, 0x00, 0xDE}, {}, 0, grin, 4, 0},
                 {"high, then A", {0x00, 0xD8, 0x41, 0x00}, {}, 0, {'#', 'A'}, 4, 1},
                 {"high stops", {0x41, 0x00, 0x00, 0xD8, 0x41, 0x00}, stop, 2048, {'A'}, 2, 0},
                 {"high at the end", {0x41, 0x00, 0x00, 0xD8}, {}, 512, {'A'}, 2, 0},
                 {"odd byte", {0x41, 0x00, 0x42}, {}, 512, {'A'}, 2, 0},
             });
}

// The BMP in UTF-16 of either byte order into the GB 18030 pages (table
// pairs, units read by rules 10 and 14) writes what the encoder writes for
// each character alone, the four-byte sequences between the double-byte ones
// included; and a room that ends inside a character stops the run before it.
TEST_F(ConvTab, Utf16BothOrdersIntoGb18030AsTheEncoder) {
    for (const char* page : {"8401", "8402"}) {
        duviCObj_t one = activated("4103", page, {.miss = 0});
        Bytes expected;
        std::vector<uint32_t> units;
        for (uint32_t u = 0; u < 0x10000; ++u) {
            if (u >= 0xD800 && u < 0xE000) continue;
            unsigned char buf[16];
            unsigned char* p = buf;
            if (duviCEncodeU4(&one, &p, buf + sizeof buf, u) != 0) continue;
            units.push_back(u);
            expected.insert(expected.end(), buf, p);
        }
        ASSERT_GT(units.size(), 60000u) << page;
        for (const char* from : {"4103", "4102"}) {
            SCOPED_TRACE(std::string(from) + "->" + page);
            const bool little = std::string(from) == "4103";
            Bytes in;
            for (uint32_t u : units) {
                in.push_back(static_cast<uint8_t>(little ? u : u >> 8));
                in.push_back(static_cast<uint8_t>(little ? u >> 8 : u));
            }
            duviCObj_t o = activated(from, page, {.miss = 0});
            ASSERT_EQ(o.method, VUNCCM_tab);
            const auto r = convert(o, in, expected.size());
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.consumed, static_cast<ptrdiff_t>(in.size()));
            size_t first = 0;
            while (first < r.out.size() && first < expected.size() && r.out[first] == expected[first])
                ++first;
            EXPECT_EQ(first, expected.size()) << "first difference at byte " << first;
            // U+4E2D U+4E2E: two double-byte characters; room for three bytes.
            const Bytes two = little ? Bytes{0x2D, 0x4E, 0x2E, 0x4E} : Bytes{0x4E, 0x2D, 0x4E, 0x2E};
            const auto cut = convert(o, two, 3);
            EXPECT_EQ(cut.rc, 32);
            EXPECT_EQ(cut.consumed, 2);
            EXPECT_EQ(hexOf(cut.out), "d6 d0 ");
        }
    }
}

// For every split point of a mixed text, a restartable object converts the
// two parts as one: the first run ends at a character start (512 inside a
// character) and the second takes it whole.
TEST_F(ConvTab, SplitInputConvertsAsOneRun) {
    struct Text {
        const char* in;
        const char* out;
        const char* inName;
        const char* outName;
        std::string utf8;
    };
    const std::string japanese = "Ab\xE6\x97\xA5\xE6\x9C\xAC\xEF\xBD\xB1\xE6\xBC\xA2z";
    for (const Text& t :
         {Text{"8008", "4103", "CP932", "UTF-16LE", japanese},
          Text{"8401", "4103", "GB18030", "UTF-16LE", "A\xC3\xA9\xE4\xB8\xAD\xE2\x82\xAC\xF0\x9F\x98\x80z"},
          Text{"4110", "8008", "UTF-8", "CP932", japanese}}) {
        SCOPED_TRACE(t.in);
        const Bytes in = encoded(t.inName, t.utf8);
        const Bytes want = encoded(t.outName, t.utf8);
        duviCObj_t o = activated(t.in, t.out, {.miss = 0, .broken = 2});
        ASSERT_EQ(o.method, VUNCCM_tab);
        const auto whole = convert(o, in, 64);
        ASSERT_EQ(whole.rc, 0);
        EXPECT_EQ(hexOf(whole.out), hexOf(want));
        for (size_t k = 0; k <= in.size(); ++k) {
            const auto first = convert(o, Bytes(in.begin(), in.begin() + static_cast<ptrdiff_t>(k)), 64);
            EXPECT_TRUE(first.rc == 0 || first.rc == 512) << k;
            EXPECT_EQ(first.rc == 0, static_cast<size_t>(first.consumed) == k) << k;
            const auto second = convert(o, Bytes(in.begin() + first.consumed, in.end()), 64);
            EXPECT_EQ(second.rc, 0) << k;
            Bytes joined = first.out;
            joined.insert(joined.end(), second.out.begin(), second.out.end());
            EXPECT_EQ(hexOf(joined), hexOf(want)) << "split at " << k;
        }
    }
}

// Double-byte input against iconv: every valid one- and two-byte sequence
// of Shift-JIS decodes as CP932 does (controls triaged: not compared).
TEST_F(ConvTab, ShiftJisSequencesAsIconv) {
    CPTEST_REQUIRE_ICONV("UTF-16LE", "CP932");
    Iconv dec("UTF-16LE", "CP932");
    duviCObj_t o = activated("8008", "4103", {.miss = 0});
    int agree = 0, differ = 0;
    auto check = [&](const Bytes& seq) {
        Bytes theirs;
        if (!dec.run(seq, theirs) || theirs.size() != 2 || controlCode(theirs[0] | theirs[1] << 8)) return;
        const auto r = convert(o, seq, 8);
        if (r.rc == 0 && r.out == theirs)
            ++agree;
        else
            ADD_FAILURE() << hexOf(seq) << " ours " << hexOf(r.out) << " rc " << r.rc << " iconv "
                          << hexOf(theirs),
                ++differ;
    };
    for (int a = 0; a < 256; ++a) {
        check({static_cast<uint8_t>(a)});
        for (int b = 0x40; b < 0x100 && ((a >= 0x81 && a <= 0x9F) || (a >= 0xE0 && a <= 0xFC)); ++b)
            check({static_cast<uint8_t>(a), static_cast<uint8_t>(b)});
    }
    EXPECT_GT(agree, 9000);
    EXPECT_EQ(differ, 0);
}

// The stop exit: the input cursor at the first character without mapping,
// the output holding all before it; every stop matches iconv's refusal.
TEST_F(ConvTab, StopPositionsMatchIconv) {
    CPTEST_REQUIRE_ICONV("CP1252", "UTF-16LE");
    Iconv enc("CP1252", "UTF-16LE");
    Bytes text;
    for (uint32_t u = 0xA0; u < 0x800; u += 3) text.insert(text.end(), {uint8_t(u), uint8_t(u >> 8)});
    duviCObj_t o = activated("4103", "1160", {.miss = 0, .ctrl = 1, .own = 1});
    ASSERT_EQ(o.method, VUNCCM_su16get_tab);
    size_t at = 0;
    int stops = 0;
    while (at < text.size()) {
        const Bytes rest(text.begin() + static_cast<ptrdiff_t>(at), text.end());
        Bytes theirs;
        size_t refused = 0;
        const bool all = enc.run(rest, theirs, &refused);
        const auto r = convert(o, rest, rest.size());
        EXPECT_EQ(r.rc, all ? 0 : 2048) << at;
        EXPECT_EQ(static_cast<size_t>(r.consumed), all ? rest.size() : refused) << at;
        EXPECT_EQ(hexOf(r.out), hexOf(theirs)) << at;
        if (all) break;
        at += refused + 2;
        ++stops;
    }
    EXPECT_GT(stops, 300);
}

// l_tab asks the language hook before every run: a new language makes the
// run re-activate the object for its page first (6100 is Latin-1 in
// English, Latin-2 for key '4').
VUN_UTF16 g_language = u'E';
int language(VUN_UTF16* key) {
    *key = g_language;
    return 0;
}

TEST_F(ConvTab, LanguageChangeReactivatesLTab) {
    // The setter answers the hook now in force, so the one before is read first.
    const duviUserLangFn before = duviHook_GetUserUsingLang();
    duviSetHook_GetUserUsingLang(&language);
    g_language = u'E';
    duviCObj_t o = activated("6100", "4103");
    EXPECT_EQ(o.method, VUNCCM_l_tab);
    EXPECT_EQ(hexOf(convert(o, {0xA3}, 4).out), hexOf({0xA3, 0x00})) << "pound sign in Latin-1";
    g_language = u'4';
    const auto r = convert(o, {0xA3}, 4);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(hexOf(r.out), hexOf({0x41, 0x01})) << "L with stroke in Latin-2";
    EXPECT_EQ(cptest::narrow(std::u16string(o.used_incode, 4)), "6120");
    duviSetHook_GetUserUsingLang(before);
}

// Icons through the input rules (own characters converted): the intro and
// two letters in UTF-16 (rule 54) and UTF-8 (rule 55) are one character,
// which the target writes by its icon rule; letters that name no icon are a
// broken character of the rule's length.
TEST_F(ConvTab, IconRules) {
    const Settings copy{.miss = 3, .own = 1}, stop{.miss = 0, .own = 1};
    const Bytes ab = {0x1B, 0x2C, 'A', 'B', 'C'};
    runCases("4103", "8401", VUNCCM_tab,
             {
                 {"UTF-16 icon", {0xFD, 0xF8, 'A', 0, 'B', 0, 'C', 0}, stop, 0, ab, 8, 0},
                 {"UTF-16 no icon name", {0xFD, 0xF8, '!', 0, 'B', 0}, copy, 0, {0xFD, 0xF8, '!', 'B'}, 6, 1},
             });
    runCases(
        "4102", "8401", VUNCCM_tab,
        {
            {"UTF-16BE icon", {0xF8, 0xFD, 0, 'A', 0, 'B', 0, 'C'}, stop, 0, ab, 8, 0},
            {"UTF-16BE no icon name", {0xF8, 0xFD, 0, '!', 0, 'B'}, copy, 0, {0xF8, 0xFD, '!', 'B'}, 6, 1},
        });
    runCases("4104", "8401", VUNCCM_tab,
             {
                 {"UCS-4BE icon",
                  {0, 0, 0xF8, 0xFD, 0, 0, 0, 'A', 0, 0, 0, 'B', 0, 0, 0, 'C'},
                  stop,
                  0,
                  ab,
                  16,
                  0},
                 {"UCS-4BE no icon name",
                  {0, 0, 0xF8, 0xFD, 0, 0, 0, '!', 0, 0, 0, 'B'},
                  copy,
                  0,
                  {0, 0, 0xF8, 0xFD, '!', 'B'},
                  12,
                  1},
             });
    runCases("4105", "8401", VUNCCM_tab,
             {
                 {"UCS-4LE icon",
                  {0xFD, 0xF8, 0, 0, 'A', 0, 0, 0, 'B', 0, 0, 0, 'C', 0, 0, 0},
                  stop,
                  0,
                  ab,
                  16,
                  0},
                 {"UCS-4LE no icon name",
                  {0xFD, 0xF8, 0, 0, '!', 0, 0, 0, 'B', 0, 0, 0},
                  copy,
                  0,
                  {0xFD, 0xF8, 0, 0, '!', 'B'},
                  12,
                  1},
             });
    runCases(
        "4110", "8008", VUNCCM_tab,
        {
            {"UTF-8 icon", {0xEF, 0xA3, 0xBD, 'A', 'B', 'C'}, stop, 0, ab, 6, 0},
            {"UTF-8 no icon name", {0xEF, 0xA3, 0xBD, '!', 'B'}, copy, 0, {0xEF, 0xA3, 0xBD, '!', 'B'}, 5, 1},
        });
}

// GB 18030 in full against Python's codec: every scalar value's bytes
// decode to it and it encodes to them, the four-byte ranges included. The
// 66 noncharacters are left out: the data set gives them no bytes.
TEST_F(ConvTab, Gb18030EveryScalarAgainstPython) {
    const std::string script =
        "import sys\n"
        "s = ''.join(chr(c) for c in range(0x110000)\n"
        "            if not 0xD800 <= c < 0xE000 and not 0xFDD0 <= c <= 0xFDEF and c & 0xFFFE != 0xFFFE)\n"
        "sys.stdout.buffer.write(len(s.encode('gb18030')).to_bytes(4, 'little'))\n"
        "sys.stdout.buffer.write(s.encode('gb18030'))\n"
        "sys.stdout.buffer.write(s.encode('utf-16-le'))\n";
    FILE* p = popen(("python3 -c \"" + script + "\"").c_str(), "r");
    ASSERT_TRUE(p);
    Bytes all;
    uint8_t buf[1 << 16];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) all.insert(all.end(), buf, buf + n);
    ASSERT_EQ(pclose(p), 0);
    ASSERT_GT(all.size(), 4u);
    const size_t gbLen = all[0] | all[1] << 8 | all[2] << 16 | size_t{all[3]} << 24;
    const Bytes gb(all.begin() + 4, all.begin() + 4 + static_cast<ptrdiff_t>(gbLen));
    const Bytes utf16(all.begin() + 4 + static_cast<ptrdiff_t>(gbLen), all.end());
    // Controls are triaged, not compared: take them out of both sides.
    duviCObj_t dec = activated("8401", "4103", {.miss = 0});
    ASSERT_EQ(dec.method, VUNCCM_tab);
    const auto d = convert(dec, gb, utf16.size());
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.consumed, static_cast<ptrdiff_t>(gb.size()));
    size_t first = 0;
    while (first < d.out.size() && first < utf16.size() && d.out[first] == utf16[first]) ++first;
    EXPECT_EQ(first, utf16.size()) << "first difference at UTF-16 byte " << first;
    duviCObj_t enc = activated("4103", "8401", {.miss = 0});
    const auto e = convert(enc, utf16, gb.size());
    EXPECT_EQ(e.rc, 0);
    first = 0;
    while (first < e.out.size() && first < gb.size() && e.out[first] == gb[first]) ++first;
    EXPECT_EQ(first, gb.size()) << "first difference at GB 18030 byte " << first;
}

// The JDK's charsets (REPORT actions) as an oracle: every byte of five
// single-byte pages and every one- and two-byte Shift-JIS sequence through
// tab, and the BMP written by nu16le_get_tab into single-byte pages with the
// JDK's '#' replacement (its windows-31j encoder adds one-way mappings such
// as U+00A2 to 81 91 that the page does not have). Controls are triaged, not
// compared (the JDK reads EBCDIC 0x15 as LF).
TEST_F(ConvTab, DecodeAsTheJdk) {
    struct Page {
        const char* page;
        const char* charset;
        bool doubleByte;
    };
    for (const Page& p : {Page{"0120", "IBM500", false}, Page{"1160", "windows-1252", false},
                          Page{"1401", "ISO-8859-2", false}, Page{"1504", "windows-1251", false},
                          Page{"1704", "windows-1253", false}, Page{"8008", "windows-31j", true}}) {
        SCOPED_TRACE(p.page);
        std::vector<Bytes> seqs;
        for (int a = 0; a < 256; ++a) {
            seqs.push_back({static_cast<uint8_t>(a)});
            for (int b = 0x40;
                 p.doubleByte && b < 0x100 && ((a >= 0x81 && a <= 0x9F) || (a >= 0xE0 && a <= 0xFC)); ++b)
                seqs.push_back({static_cast<uint8_t>(a), static_cast<uint8_t>(b)});
        }
        Bytes lines;
        for (const Bytes& q : seqs) {
            for (uint8_t b : q) {
                const std::string h = hexOf({b});
                lines.insert(lines.end(), h.begin(), h.begin() + 2);
            }
            lines.push_back('\n');
        }
        const auto theirs = cptest::jdkCodec("decode", p.charset, lines);
        ASSERT_EQ(theirs.size(), seqs.size());
        duviCObj_t o = activated(p.page, "4103", {.miss = 0});
        int compared = 0;
        for (size_t i = 0; i < seqs.size(); ++i) {
            if (theirs[i] == "-" || theirs[i].find(' ') != std::string::npos) continue;
            const uint32_t cp = static_cast<uint32_t>(std::stoul(theirs[i], nullptr, 16));
            if (controlCode(cp)) continue;
            const auto r = convert(o, seqs[i], 8);
            EXPECT_EQ(hexOf(r.out), hexOf({uint8_t(cp), uint8_t(cp >> 8)})) << hexOf(seqs[i]);
            ++compared;
        }
        EXPECT_GT(compared, p.doubleByte ? 7000 : 90);
    }
}

TEST_F(ConvTab, EncodeTheBmpAsTheJdk) {
    Bytes bmp;
    for (uint32_t u = 0xA0; u <= 0xFFFF; ++u)
        if (u < 0xD800 || u > 0xF8FF)  // no surrogates, no private use
            bmp.insert(bmp.end(), {uint8_t(u), uint8_t(u >> 8)});
    for (const auto& [page, charset] : {std::pair{"1160", "windows-1252"}, std::pair{"0120", "IBM500"},
                                        std::pair{"1401", "ISO-8859-2"}, std::pair{"1504", "windows-1251"}}) {
        SCOPED_TRACE(page);
        const std::string theirs = cptest::jdkCodec("encode", charset, bmp)[0];
        duviCObj_t o = activated("4103", page);
        EXPECT_EQ(o.method, VUNCCM_nu16le_get_tab);
        const auto r = convert(o, bmp, bmp.size() * 2);
        EXPECT_EQ(r.rc, 0);
        size_t first = 0;
        while (first < r.out.size() && first < theirs.size() &&
               r.out[first] == static_cast<uint8_t>(theirs[first]))
            ++first;
        EXPECT_EQ(first, theirs.size()) << "first difference at output byte " << first;
        EXPECT_EQ(r.out.size(), theirs.size());
    }
}

// Rule 71, an escape sequence of the initial state's table of ISO-2022-JP
// (8200): nothing written, the designation recorded in in_last_2022_used,
// which only a restartable object keeps after the run.
TEST_F(ConvTab, Iso2022SwitchRule) {
    for (int broken : {0, 2}) {
        duviCObj_t o = activated("8200", "4103", {.broken = broken});
        const auto* base =
            reinterpret_cast<const uint32_t*>(duvi_bytes(rscpmpGet()) + size_t(o.in_no) * kCcccT1Bytes);
        o.method = VUNCCM_tab;
        o.in_no = static_cast<int32_t>(base[0] & kT1ValueMask);
        const auto r = convert(o, {0x1B, 0x24, 0x42}, 8);
        EXPECT_EQ(r.rc, 0) << broken;
        EXPECT_TRUE(r.out.empty()) << broken;
        EXPECT_EQ(r.consumed, 3) << broken;
        EXPECT_EQ(in_last_2022_used(&o), broken == 2 ? 1u : 0u) << broken;
    }
}

// A character cut by the input end inside a further table: with broken 1
// the table's end-of-input entry decides it, else the run stops before it.
// With its own characters read, ESC (0x1B) in ISO 8859-1 leads to a table
// whose end-of-input entry is ESC alone; that table is also given a
// character for ESC 0xFF here, as a page mapping the pair would have.
TEST_F(ConvTab, EndOfInputEntry) {
    struct Case {
        const char* what;
        int broken;
        bool pairFF;
        Bytes in;
        int rc;
        Bytes out;
        ptrdiff_t consumed;
        uint32_t substitutes;
    } cases[] = {
        {"ESC alone at the end", 1, false, {'A', 0x1B}, 0, {'A', 0, 0x1B, 0}, 2, 0},
        {"ESC alone, stopping", 0, false, {'A', 0x1B}, 512, {'A', 0}, 1, 0},
        {"ESC alone, restartable", 2, false, {'A', 0x1B}, 512, {'A', 0}, 1, 0},
        {"ESC 0xFF mapped, ESC alone", 1, true, {'A', 0x1B}, 0, {'A', 0, 0x1B, 0}, 2, 0},
        {"ESC 0xFF mapped", 1, true, {'A', 0x1B, 0xFF}, 0, {'A', 0, 0xA4, 0}, 3, 0},
    };
    for (const Case& c : cases) {
        duviCObj_t o = activated("1100", "4103", {.broken = c.broken, .own = 1});
        ASSERT_EQ(o.method, VUNCCM_tab);
        auto table = [](uint32_t n) {
            return reinterpret_cast<uint32_t*>(duvi_bytes(rscpmpGet()) + size_t{n} * kCcccT1Bytes);
        };
        const uint32_t esc = table(static_cast<uint32_t>(o.in_no))[0x1B];
        ASSERT_EQ(esc & kT1KindMask, kT1NextTab);
        uint32_t* second = table(esc & kT1ValueMask);
        ASSERT_EQ(second[256], t1Entry(kT1Code, 1, 0x1B));
        const uint32_t ff = second[255];
        if (c.pairFF) second[255] = t1Entry(kT1Code, 0, 0xA4);
        const auto r = convert(o, c.in, 8);
        second[255] = ff;
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(hexOf(r.out), hexOf(c.out)) << c.what;
        EXPECT_EQ(r.consumed, c.consumed) << c.what;
        EXPECT_EQ(o.noof_subst, c.substitutes) << c.what;
    }
}

// The table numbers are checked before anything moves.
TEST_F(ConvTab, MissingTablesAreReported) {
    duviCObj_t o = activated("1100", "4103");
    const int32_t out = o.out_no;
    o.in_no = 0;
    const auto r = convert(o, {0x41}, 4);
    EXPECT_EQ(r.rc, 2048);
    EXPECT_EQ(r.consumed, 0);
    const auto e = lastError();
    EXPECT_EQ(e.text, u"missing char code param");
    EXPECT_EQ(e.location, 67);
    EXPECT_EQ(e.par1, u"0");
    EXPECT_EQ(cptest::narrow(e.par2), std::to_string(out));
}

// The fallback converts one character through the T1 tables and says how
// it ended instead of ending a run.
TEST_F(ConvTab, EastAsianFallbackResults) {
    const duviCObj_t stop = activated("4103", "8008", {.miss = 0, .ctrl = 1, .own = 1});
    ASSERT_EQ(stop.method, VUNCCM_su16get_tab);
    // A substitute the page cannot write either: the step fails with 2048.
    duviCObj_t euro = activated("4103", "8008", {.miss = 1, .ctrl = 1, .own = 1});
    euro.subst_code_U4 = 0x20AC;
    const duviCObj_t subst = activated("4103", "8008", {.miss = 1, .ctrl = 1, .own = 1});
    const duviCObj_t copy = activated("4103", "8008", {.miss = 3, .ctrl = 1, .own = 1});
    // A page whose ESC table holds an end-of-input entry, read by tab only.
    const duviCObj_t esc = activated("1100", "4103", {.broken = 1, .own = 1});
    ASSERT_TRUE(copy.use_1_copy && !copy.use_c_subst);
    // A high surrogate before a unit that is no low one: the pair rule
    // refuses the character, a broken one of two bytes.
    const Bytes badPair = {0x00, 0xD8, 0x41, 0x00};
    struct Step {
        const char* what;
        Bytes in;
        size_t room;
        int result;
        Bytes out;
        ptrdiff_t consumed;  // -1: not looked at
        const duviCObj_t* o;
        uint32_t substitutes = 0;
    };
    for (const Step& s : std::vector<Step>{
             {"empty input", {}, 4, kT1Done, {}, 0, &stop},
             {"U+E000", {0x00, 0xE0, 0x41, 0x00}, 4, kT1Done, {0xF0, 0x40}, 2, &stop},
             {"no room", {0x00, 0xE0}, 1, kT1Full, {}, 2, &stop},
             {"cut", {0x00}, 4, kT1Incomplete, {}, 1, &stop},
             {"cut where the table has an end-of-input entry", {0x1B}, 4, kT1Incomplete, {}, 1, &esc},
             {"no mapping, stop", {0xAC, 0x20}, 4, kT1Stop, {}, 2, &stop},
             {"substitute fails", {0xAC, 0x20}, 4, kT1Error, {}, 2, &euro},
             {"broken, neither substitute nor copy", badPair, 4, kT1Stop, {}, -1, &stop},
             {"broken, substituted", badPair, 4, kT1Done, {0x23}, 2, &subst, 1},
             {"broken, no room for the substitute", badPair, 0, kT1Full, {}, -1, &subst},
             {"broken, copied", badPair, 4, kT1Done, {0x00, 0xD8}, 2, &copy, 1},
             {"broken, room for one byte of the copy", badPair, 1, kT1Full, {}, -1, &copy},
         }) {
        duviCObj_t o = *s.o;
        Bytes out(s.room + 1, 0xEE);
        const unsigned char* ip = s.in.data();
        unsigned char* op = out.data();
        int result = -1, cls = 0;
        CONVERT_ONE_CHAR_FAILING_DBTABLE_EAST_LIB(&o, &ip, s.in.data() + s.in.size(), out.data(), &op,
                                                  out.data() + s.room, o.in_no, o.in_space_len, &result,
                                                  &cls);
        EXPECT_EQ(result, s.result) << s.what;
        EXPECT_EQ(hexOf(Bytes(out.data(), op)), hexOf(s.out)) << s.what;
        if (s.consumed >= 0) {
            EXPECT_EQ(ip - s.in.data(), s.consumed) << s.what;
        }
        EXPECT_EQ(out[s.room], 0xEE) << s.what;
        EXPECT_EQ(cls, s.result == kT1Error ? 2048 : 0) << s.what;
        EXPECT_EQ(o.noof_subst, s.o->noof_subst + s.substitutes) << s.what;
    }
}

// Private use U+E000-U+E757 goes from su16get_tab through the fallback into
// Shift-JIS's user-defined rows, as CP932 puts it.
TEST_F(ConvTab, PrivateUseThroughTheFallbackAsIconv) {
    CPTEST_REQUIRE_ICONV("CP932", "UTF-16LE");
    Iconv enc("CP932", "UTF-16LE");
    Bytes in, want;
    for (uint32_t u = 0xE000; u <= 0xE757; ++u) in.insert(in.end(), {uint8_t(u), uint8_t(u >> 8)});
    ASSERT_TRUE(enc.run(in, want));
    duviCObj_t o = activated("4103", "8008", {.miss = 0, .ctrl = 1, .own = 1});
    ASSERT_EQ(o.method, VUNCCM_su16get_tab);
    const auto r = convert(o, in, want.size());
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(hexOf(r.out), hexOf(want));
}

// Random bytes through tab for every loadable page: no read outside the
// input or the tables (under the sanitizers), cursors within their ends.
TEST_F(ConvTab, RandomBytesThroughEveryPage) {
    cptest::CaptureWriters quiet;
    std::mt19937 rng(34);
    int pages = 0;
    for (const VUN_UTF16* cp = rscpf5f1_get_codepage(); cp; cp = rscpf5f2_get_codepage()) {
        char page[5] = {};
        for (int i = 0; i < 4; ++i) page[i] = static_cast<char>(cp[i]);
        for (int round = 0; round < 3; ++round) {
            duviCObj_t o = cptest::objectFor(page, "4103", round == 0 ? 0 : round == 1 ? 1 : 3);
            o.broken = round;
            o.ctrlcodes = 1;
            o.ownCh = 0;
            if (duviCActivate(&o) != 0) break;
            if (round == 0) ++pages;
            for (int k = 0; k < 8; ++k) {
                Bytes in(rng() % 40);
                for (auto& b : in) b = static_cast<uint8_t>(rng());
                convert(o, in, rng() % 100);
            }
        }
    }
    EXPECT_GT(pages, 100);
}

}  // namespace
