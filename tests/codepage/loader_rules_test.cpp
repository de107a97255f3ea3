// Pages made by rule, loaded and read through the test walker: the Unicode
// forms against ICU, GB 18030 ranges against ICU, ISO-2022-JP against glibc
// iconv, icons, and the rule readers.
#include <gtest/gtest.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <cstring>
#include <string>
#include <vector>

#include "codepage/cache_tables.h"
#include "codepage/cp_internal.h"
#include "codepage/cptest_icu.h"
#include "codepage/cptest_loader.h"
#include "codepage/icons.h"
#include "codepage/japanese.h"
#include "codepage/loader.h"

namespace {

using cptest::Bytes;
using cptest::CacheTest;
using cptest::Decoded;
using cptest::Icu;
using cptest::load;
using cptest::newestError;
using cptest::newestId;
using cptest::newestText;
using cptest::Params;
using cptest::rowOf;
using cptest::U16;

// What the engine makes of a rule: the bytes a Unicode rule writes for a
// character, and the character a Unicode rule reads from bytes.
Bytes ruleOut(int rule, uint32_t c) {
    Bytes b;
    // Each lambda appends the low n bytes of v, be with the highest byte first and le with the
    // lowest first, so U+4E00 in two bytes is 4E 00 or 00 4E.
    auto be = [&](uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // Both halves are worked out for every c, but only rules 13 and 16 use them; below U+10000 the
    // unsigned subtraction wraps and the values mean nothing. For U+10437 the difference 0x437
    // gives hi D801 and lo DC37.
    const uint32_t hi = 0xD800 + ((c - 0x10000) >> 10), lo = 0xDC00 + (c & 0x3FF);
    switch (rule) {
        case 10:
            be(c, 2);
            break;
        case 11:
            be(c, 4);
            break;
        case 13:
            be(hi, 2), be(lo, 2);
            break;
        case 14:
            le(c, 2);
            break;
        case 15:
            le(c, 4);
            break;
        case 16:
            le(hi, 2), le(lo, 2);
            break;
        case 12:
            b.push_back(static_cast<uint8_t>(c));
            break;
        // The shift binds tighter than the bitwise or, so this is 0xC0 | (c >> 6). U+00A0 gives C2
        // A0. The callers pass only characters that the page's table has assigned to the rule; no
        // range is checked here.
        case 50:
            b = {uint8_t(0xC0 | c >> 6), uint8_t(0x80 | (c & 63))};
            break;
        case 51:
            // U+4E00 splits into 4, 0x38 and 0, giving E4 B8 80, the sequence that the UTF-8 page
            // test below looks up.
            b = {uint8_t(0xE0 | c >> 12), uint8_t(0x80 | (c >> 6 & 63)), uint8_t(0x80 | (c & 63))};
            break;
        case 52:
            b = {uint8_t(0xF0 | c >> 18), uint8_t(0x80 | (c >> 12 & 63)), uint8_t(0x80 | (c >> 6 & 63)),
                 uint8_t(0x80 | (c & 63))};
            break;
        // A rule number not listed leaves b empty, so the comparison with ICU's bytes fails.
        default:
            break;
    }
    return b;
}

// The inverse of ruleOut. The result is signed and 64 bits wide so that -1, for a rule it does not
// know, can never equal a code point. The length of b is not checked: the caller hands over one
// complete sequence of the rule's form.
int64_t ruleIn(int rule, const Bytes& b) {
    auto be = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | b[at + size_t(i)];
        return v;
    };
    auto le = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + size_t(i)];
        return v;
    };
    switch (rule) {
        case 10:
            return be(0, 2);
        case 11:
            return be(0, 4);
        case 13:
            // Takes the pair apart again: D801 DC37 gives 0x10000 + (1 << 10) + 0x37, which is
            // U+10437. Rule 16 differs only in the byte order of each half.
            return 0x10000 + ((be(0, 2) - 0xD800) << 10) + (be(2, 2) - 0xDC00);
        case 14:
            return le(0, 2);
        case 15:
            return le(0, 4);
        case 16:
            return 0x10000 + ((le(0, 2) - 0xD800) << 10) + (le(2, 2) - 0xDC00);
        case 12:
            return b[0];
        case 50:
            return (b[0] & 31) << 6 | (b[1] & 63);
        case 51:
            // The masks strip the length marker of the lead byte and the 10 prefix of the later
            // ones: E4 B8 80 leaves 4, 0x38 and 0, or U+4E00.
            return (b[0] & 15) << 12 | (b[1] & 63) << 6 | (b[2] & 63);
        case 52:
            return (b[0] & 7) << 18 | (b[1] & 63) << 12 | (b[2] & 63) << 6 | (b[3] & 63);
        default:
            return -1;
    }
}

// Covers the 34 non-characters of the BMP only. Those of the higher planes, such as U+1FFFE, are
// not excused and have to match ICU.
bool bmpNonCharacter(uint32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || c == 0xFFFE || c == 0xFFFF; }
bool surrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

struct UnicodePage {
    const char* page;
    const char* icu;
    bool ucs2;  // the two-byte form only, surrogates included
};

// Combines the cache set-up and tear-down of CacheTest with one UnicodePage per run, so each page
// is loaded in a test of its own.
class UnicodePages : public CacheTest, public ::testing::WithParamInterface<UnicodePage> {};

// Variant 1 (with control codes) of each Unicode page writes and reads every
// code point as ICU does; the UTF-16 and UTF-32 ranges leave out the
// non-characters, UCS-2 covers the BMP with its surrogates.
TEST_P(UnicodePages, EveryCodePointAsIcu) {
    const UnicodePage& p = GetParam();
    ASSERT_EQ(rscpi_init(-1), 0);
    // Kind 6 loads the input table read through in[1] and kind 22 the output table used through
    // out[1]. Both are needed, as every character is written and then read back.
    ASSERT_EQ(load(p.page, 6), 0);
    ASSERT_EQ(load(p.page, 22), 0);
    const CCCC* b = rscpmpGet();
    const duvi_cp_row* r = rowOf(p.page);
    Icu icu(p.icu);
    ASSERT_NE(icu.cnv, nullptr);
    const int32_t t2 = static_cast<int32_t>(r->out[1].t2_offset);
    int checked = 0;
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
        cptest::Encoded e = cptest::encode(b, t2, c);
        Bytes ours = e.bytes;
        // A rule entry carries no bytes, only the rule's number in its low seven bits; ruleOut
        // supplies what that rule would write.
        if (e.rule) ours = ruleOut(static_cast<int>(e.ruleEntry & 0x7F), c);
        Bytes theirs;
        const bool has = icu.encode(c, theirs);
        // ICU's UTF-16 converters write a surrogate pair here, which a two-byte page must not do,
        // so this check comes before any comparison with ICU and the character is left out of the
        // count.
        if (p.ucs2 && c > 0xFFFF) {
            ASSERT_TRUE(ours.empty()) << p.page << " U+" << std::hex << c;
            continue;
        }
        // ICU has no encoding for a lone surrogate, so the expected bytes come from ruleOut. The
        // last digit of the page name picks the byte order: 4100 takes rule 10, high byte first,
        // and 4101 takes rule 14.
        if (p.ucs2 && surrogate(c)) {
            ASSERT_EQ(cptest::hex(ours), cptest::hex(ruleOut(p.page[3] == '0' ? 10 : 14, c)));
            continue;
        }
        // For the pages that are not two-byte only, this is where the surrogates end: ICU refuses
        // them, and the page must have no entry either.
        if (!has) {
            ASSERT_TRUE(ours.empty()) << p.page << " U+" << std::hex << c;
            continue;
        }
        // A missing non-character is accepted for the UTF-16 and UTF-32 converters, not for UTF-8.
        // If the page does write one, the test goes on and the bytes must equal ICU's.
        if (ours.empty() && bmpNonCharacter(c) && std::string(p.icu) != "UTF-8") continue;
        ASSERT_EQ(cptest::hex(ours), cptest::hex(theirs)) << p.page << " U+" << std::hex << c;
        // Reading the bytes back gives the code point.
        std::vector<Decoded> d = cptest::decode(b, r->in[1].anchor_t1, theirs);
        // Exactly one result means that the whole sequence was taken as one character, not as
        // several shorter ones.
        ASSERT_EQ(d.size(), 1u) << p.page << " " << cptest::hex(theirs);
        // Kind 3 stands for a rule, whose number is in the low 13 bits of the value; ruleIn then
        // computes the character. For other kinds the value itself is compared with the code
        // point.
        const int64_t back =
            d[0].kind == 3 ? ruleIn(static_cast<int>(d[0].value & 0x1FFF), theirs) : d[0].value;
        ASSERT_EQ(back, c) << p.page << " " << cptest::hex(theirs);
        ++checked;
    }
    // Keeps the skips above from hiding an empty table. Without the 2048 surrogates and the 34
    // non-characters, 1112030 code points remain, or 63454 within the BMP, so both limits leave
    // little slack.
    EXPECT_GT(checked, p.ucs2 ? 60000 : 1100000);
}

// Each instance is named after its page, for example p4110, so a failure shows at once which form
// is wrong.
INSTANTIATE_TEST_SUITE_P(
    Forms, UnicodePages,
    ::testing::Values(UnicodePage{"4100", "UTF-16BE", true}, UnicodePage{"4101", "UTF-16LE", true},
                      UnicodePage{"4102", "UTF-16BE", false}, UnicodePage{"4103", "UTF-16LE", false},
                      UnicodePage{"4104", "UTF-32BE", false}, UnicodePage{"4105", "UTF-32LE", false},
                      UnicodePage{"4110", "UTF-8", false}),
    [](const auto& info) { return std::string("p") + info.param.page; });

// Each test gets a fresh rscpi_init before it loads its pages. Gb181RecordAndReuse depends on
// this, as it expects an exact total of range records.
class RulePages : public CacheTest {
protected:
    void SetUp() override {
        ASSERT_EQ(rscpi_init(-1), 0);
        rscpce_clear_error();
    }
};

TEST_F(RulePages, Utf8Variant0HasUtf8RulesVariant2IconRules) {
    ASSERT_EQ(load("4110", 9), 0);
    const CCCC* b = rscpmpGet();
    const duvi_cp_row* r = rowOf("4110");
    // Gives the rule number if the bytes decode to a single result of kind 3, otherwise -1. The
    // EXPECT_NE against 55 below is therefore also met when the bytes split into several results
    // or reach no rule.
    auto rule = [&](int v, const Bytes& s) {
        std::vector<Decoded> d = cptest::decode(b, r->in[v].anchor_t1, s);
        return d.size() == 1 && d[0].kind == 3 ? static_cast<int>(d[0].value & 0x1FFF) : -1;
    };
    EXPECT_EQ(rule(0, {0xC2, 0x80}), 50);  // the input side starts at lead C2
    EXPECT_EQ(rule(0, {0xE4, 0xB8, 0x80}), 51);
    // EF A3 BD is the UTF-8 form of U+F8FD; the two characters after it choose the icon. Variant 2
    // must take all five bytes as one unit under rule 55, and variant 0 must not.
    const Bytes icon = {0xEF, 0xA3, 0xBD, '0', '0'};
    EXPECT_NE(rule(0, icon), 55);
    EXPECT_EQ(rule(2, icon), 55);
    // Variant 2 is variant 0's copy without the Unicode rules entered again;
    // its icon rule sits on the path of EF A3 BD.
    ASSERT_EQ(load("4110", 25), 0);
    // The two directions differ on purpose in this check: C2 80 was read by rule 50 above, yet
    // U+0080 has neither bytes nor a rule on the output side.
    cptest::Encoded e80 = cptest::encode(b, static_cast<int32_t>(r->out[0].t2_offset), 0x80);
    EXPECT_TRUE(e80.bytes.empty() && !e80.rule);  // output rule 50 starts at U+00A0
    cptest::Encoded ea0 = cptest::encode(b, static_cast<int32_t>(r->out[0].t2_offset), 0xA0);
    ASSERT_TRUE(ea0.rule);
    EXPECT_EQ(ea0.ruleEntry & 0x7F, 50u);
    // The same character is looked up in both variants: variant 0 must have no rule for it, while
    // variant 2 must lead to rule 55.
    cptest::Encoded i0 = cptest::encode(b, static_cast<int32_t>(r->out[0].t2_offset), hIconBaseI);
    EXPECT_FALSE(i0.rule);
    cptest::Encoded i2 = cptest::encode(b, static_cast<int32_t>(r->out[2].t2_offset), hIconBaseI);
    ASSERT_TRUE(i2.rule);
    EXPECT_EQ(i2.ruleEntry & 0x7F, 55u);
}

// GB 18030 (2005 edition, 8402) against ICU's gb18030 for every code point,
// the four-byte ranges through their rule records.
TEST_F(RulePages, Gb18030AgainstIcu) {
    ASSERT_EQ(load("8402", 22), 0);
    ASSERT_EQ(load("8402", 6), 0);
    const CCCC* b = rscpmpGet();
    const duvi_cp_row* r = rowOf("8402");
    Icu icu("gb18030");
    ASSERT_NE(icu.cnv, nullptr);
    int ranges = 0, agree = 0;
    // Starts above ASCII. Surrogates are passed over, and so is any character that ICU itself
    // cannot write.
    for (uint32_t c = 0x80; c <= 0x10FFFF; ++c) {
        if (surrogate(c)) continue;
        Bytes theirs;
        if (!icu.encode(c, theirs)) continue;
        cptest::Encoded e = cptest::encode(b, static_cast<int32_t>(r->out[1].t2_offset), c);
        Bytes ours = e.bytes;
        if (e.rule) {
            ASSERT_EQ(e.ruleEntry & 0x7F, 68u) << std::hex << c;
            // The index of the range record sits in one of two places. With kT3Rule set it is a
            // 16-bit field from bit 8; otherwise it is six bits directly above the rule number.
            // Rule 68 with record 5 in the short form is 5 << 7 | 68 = 708, and 708 >> 7 gives 5
            // again.
            const int index = static_cast<int>(e.ruleEntry & kT3Rule ? (e.ruleEntry >> 8) & 0xFFFF
                                                                     : (e.ruleEntry >> 7) & 63);
            ours = cptest::rangeCode(b, index, c);
            ++ranges;
        }
        // Only an absent entry is excused; a private-use character that the page does write still
        // has to match ICU.
        if (ours.empty() && c >= 0xE000 && c <= 0xF8FF) continue;  // private use: the page's own
        ASSERT_EQ(cptest::hex(ours), cptest::hex(theirs)) << "U+" << std::hex << c;
        std::vector<Decoded> d = cptest::decode(b, r->in[1].anchor_t1, theirs);
        ASSERT_EQ(d.size(), 1u) << cptest::hex(theirs);
        if (d[0].kind == 3) {
            // On the input side the rule number takes 13 bits, so the record index starts at bit
            // 13, unlike in the output entries above.
            const int index = static_cast<int>((d[0].value >> 13) & 63);
            const duvi_rule_info& ri = b->ruleInfo[index];
            // Reads the code as a number with mixed radixes: each byte's distance from its minimum
            // times its weight, added to the base. The base already allows for the range starting
            // in the middle of the code space; Gb181RecordAndReuse has the figures.
            int64_t v = ri.base;
            for (int j = 0; j < ri.n; ++j)
                v += int64_t(theirs[size_t(j)] - ri.byte[j].min) * ri.byte[j].weight;
            ASSERT_EQ(v, c) << cptest::hex(theirs);
        } else {
            ASSERT_EQ(d[0].value, c) << cptest::hex(theirs);
        }
        ++agree;
    }
    // The 1048576 characters above U+FFFF are enough to pass the first limit. For the second,
    // 1111936 characters are visited at most, and leaving out all 6400 private-use ones of the BMP
    // would still leave 1105536.
    EXPECT_GT(ranges, 1000000);
    EXPECT_GT(agree, 1100000);
}

TEST_F(RulePages, Gb181RecordAndReuse) {
    ASSERT_EQ(load("8401", 5), 0);
    const CCCC* b = rscpmpGet();
    const int count = b->ruleInfo_count;
    EXPECT_EQ(count, 13);
    const duvi_rule_info* gb181 = nullptr;
    // The record is found by its first character, so the test does not depend on the order in
    // which the page's rules are entered.
    for (int i = 0; i < count; ++i)
        if (b->ruleInfo[i].first == 0x452) gb181 = &b->ruleInfo[i];
    ASSERT_NE(gb181, nullptr);
    EXPECT_EQ(gb181->last, 0x200F);
    EXPECT_EQ(gb181->n, 4);
    // The base is the character that the lowest code, 81308130, would have. 8130D330 lies (D3 -
    // 81) * 10 = 820 above it, and 0x452 is 1106, so the base is 1106 - 820 = 286.
    EXPECT_EQ(gb181->base, 286);
    // Bytes one and three run from 81 to FE, 126 values, and bytes two and four from 30 to 39, ten
    // values. Each weight is the product of the radixes to its right: 1, 10, 10 * 126 = 1260, 1260
    // * 10 = 12600.
    const int radix[] = {126, 10, 126, 10}, weight[] = {12600, 1260, 10, 1};
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(gb181->byte[j].radix, radix[j]);
        EXPECT_EQ(gb181->byte[j].weight, weight[j]);
    }
    // The pointer difference is the record's index. U+0452 is 820 above the base, which divides
    // into digits 0, 0, 82, 0 and so 81 30 D3 30; the next character raises only the last byte.
    EXPECT_EQ(cptest::hex(cptest::rangeCode(b, int(gb181 - b->ruleInfo), 0x452)), "8130D330");
    EXPECT_EQ(cptest::hex(cptest::rangeCode(b, int(gb181 - b->ruleInfo), 0x453)), "8130D331");
    // The output side and a second page with the same ranges reuse them.
    ASSERT_EQ(load("8401", 21), 0);
    ASSERT_EQ(load("8402", 5), 0);
    // Without sharing, these three loads would need 39 records, more than the 29 the table takes.
    EXPECT_EQ(b->ruleInfo_count, count);
}

TEST_F(RulePages, Rule72DropsOnlyLrmAndRlm) {
    ASSERT_EQ(load("1800", 21), 0);
    const CCCC* b = rscpmpGet();
    const int32_t t2 = static_cast<int32_t>(rowOf("1800")->out[0].t2_offset);
    // Sweeps the whole neighbourhood, so a range entered one character too wide on either side
    // would show.
    for (uint32_t c = 0x2000; c < 0x2080; ++c) {
        cptest::Encoded e = cptest::encode(b, t2, c);
        const bool dropped = e.rule && (e.ruleEntry & 0x7F) == 72;
        EXPECT_EQ(dropped, c == 0x200E || c == 0x200F) << std::hex << c;
    }
    // An ordinary Hebrew letter still has its byte, so the rule has not displaced the page's own
    // map.
    EXPECT_EQ(cptest::encode(b, t2, 0x5D0).bytes, Bytes{0xE0});
}

// ISO-2022-JP (8200): group tables, escapes, and the JIS X 0208 pairs as
// glibc's ISO-2022-JP decoder reads them.
TEST_F(RulePages, Iso2022JpAgainstIconv) {
    ASSERT_EQ(load("8200", 5), 0);
    const CCCC* b = rscpmpGet();
    const duvi_cp_row* r = rowOf("8200");
    // For this page the anchor is not indexed by a lead byte but by group number; each group's
    // entry names the tree that reads bytes while that group is active.
    const uint32_t* anchor = cptest::walkerT1(b, r->in[0].anchor_t1);
    ASSERT_EQ(anchor[0] & kT1KindMask, kT1NextTab);  // a group table
    const int groups = r->flags & kDuviRowIso2022Groups;
    ASSERT_NE(groups, 0);
    // Decodes with group switches, as the engine will.
    auto decode = [&](const Bytes& in) {
        std::vector<uint32_t> out;
        // Text starts in group 0, and only an escape changes the group.
        int group = 0;
        size_t pos = 0;
        while (pos < in.size()) {
            const uint16_t tree = static_cast<uint16_t>(anchor[group] & kT1ValueMask);
            // The rest of the input is decoded but only the first result is used, because an
            // escape changes the tree for everything after it. An empty result ends the loop
            // before d[0] is touched.
            std::vector<Decoded> d = cptest::decode(b, tree, Bytes(in.begin() + long(pos), in.end()));
            if (d.empty()) break;
            // Rule 71 is a switch: it yields no character, and the bits from 13 up name the group
            // to continue with.
            if (d[0].kind == 3 && (d[0].value & 0x1FFF) == 71) {
                group = static_cast<int>((d[0].value >> 13) & 63);
            } else if (d[0].kind == 1) {
                out.push_back(d[0].value);
            } else {
                // Marks bytes that gave no character. The value lies outside Unicode, so it cannot
                // be mistaken for a decoded one.
                out.push_back(0xFFFFFFFF);
            }
            // The loop ends only because each result covers at least one byte.
            pos += size_t(d[0].bytes);
        }
        return out;
    };
    // Looks up the pair number of the two escapes, ESC $ B to start and ESC ( J to go back; a
    // negative result would mean that the load did not record them. The same number is the bit
    // tested in the row's group flags.
    int sj = get2022IxBy2022(3, reinterpret_cast<const unsigned char*>("\x1b$B"), 3,
                             reinterpret_cast<const unsigned char*>("\x1b(J"));
    ASSERT_GE(sj, 0);
    EXPECT_TRUE(groups >> sj & 1);
    // The JIS form of each Shift-JIS pair reads as glibc's CP932 reads the
    // pair (the maps are CP932's), and mostly as its ISO-2022-JP does.
    iconv_t cp932 = iconv_open("UTF-32LE", "CP932");
    iconv_t jis = iconv_open("UTF-32LE", "ISO-2022-JP");
    ASSERT_NE(cp932, reinterpret_cast<iconv_t>(-1));
    ASSERT_NE(jis, reinterpret_cast<iconv_t>(-1));
    // Converts one complete input and succeeds only if all of it was used. The call with null
    // pointers puts the descriptor back in its initial state, so an escape or a failed pair from
    // the previous round cannot affect this one.
    auto run = [](iconv_t cd, const char* in, size_t n, uint32_t* u) {
        char* ip = const_cast<char*>(in);
        char* op = reinterpret_cast<char*>(u);
        size_t il = n, ol = 8 * sizeof(uint32_t);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return iconv(cd, &ip, &il, &op, &ol) != size_t(-1) && il == 0;
    };
    int agree = 0, likeJis = 0;
    // Leads 81 to 9F and E0 to EF are 47 values, and trails 40 to FC without 7F are 188; together
    // 8836 pairs, the full 94 by 94 JIS square. The bytes between the two lead ranges are
    // single-byte katakana.
    for (int s1 = 0x81; s1 <= 0xEF; ++s1) {
        if (s1 >= 0xA0 && s1 < 0xE0) continue;
        for (int s2 = 0x40; s2 <= 0xFC; ++s2) {
            if (s2 == 0x7F) continue;
            // nls_sjis_jis converts in place, so it works on copies; s1 and s2 are still needed
            // for the CP932 side.
            unsigned char j1 = static_cast<unsigned char>(s1), j2 = static_cast<unsigned char>(s2);
            nls_sjis_jis(&j1, &j2);
            const char sj[] = {char(s1), char(s2)};
            uint32_t want[8] = {}, viaJis[8] = {};
            if (!run(cp932, sj, 2, want)) continue;
            // The pair stands between its escape and the return to ASCII, with an A at the end.
            // Reading that A correctly proves that the second escape was recognised and the group
            // switched back.
            const char in[] = {0x1B, '$', 'B', char(j1), char(j2), 0x1B, '(', 'B', 'A'};
            std::vector<uint32_t> ours = decode(Bytes(in, in + sizeof in));
            ASSERT_EQ(ours.back(), uint32_t('A')) << std::hex << s1 << " " << s2;
            // A pair the page's maps leave out: its bytes read as nothing.
            if (ours[0] == 0xFFFFFFFF) continue;
            ASSERT_EQ(ours.size(), 2u) << std::hex << s1 << " " << s2;
            EXPECT_EQ(ours[0], want[0]) << std::hex << s1 << " " << s2;
            // A difference from ISO-2022-JP is not an error, because CP932 maps some pairs
            // differently or adds its own. Such pairs are only missing from this count.
            if (run(jis, in, sizeof in, viaJis) && viaJis[0] == ours[0]) ++likeJis;
            ++agree;
        }
    }
    iconv_close(cp932);
    iconv_close(jis);
    // JIS X 0208 defines 6879 characters, so 6000 demands most of the set while leaving room for
    // the pairs that differ or are left out.
    EXPECT_GT(likeJis, 6000);
    EXPECT_GT(agree, 6000);
}

TEST_F(RulePages, IconsOfTheEscapeRule) {
    ASSERT_EQ(load("1100", 9), 0);
    const CCCC* b = rscpmpGet();
    const duvi_cp_row* r = rowOf("1100");
    std::vector<Decoded> d = cptest::decode(b, r->in[2].anchor_t1, {0x1B, ',', 'z', 'z'});
    ASSERT_EQ(d.size(), 1u);
    // The two characters are digits in base 62, each from 0 to 61. The highest name, zz, is 61 *
    // 62 + 61 = 3843.
    EXPECT_EQ(d[0].value, hIconBaseI + 3843);
    d = cptest::decode(b, r->in[0].anchor_t1, {0x1B, ',', '0', '0'});
    EXPECT_NE(d[0].value, hIconBaseI);
}

// ---- the rule readers

TEST(RuleReaders, RangeAttributes) {
    unsigned char code[4], spare[4], min[4], max[4];
    int n = 0;
    uint32_t first = 0, last = 0;
    // For a case with a nonzero rc, the fields n, first and last are fillers and are not compared.
    struct Case {
        const char16_t* a1;
        const char16_t* a2;
        int rc;
        int n;
        uint32_t first, last;
    } cases[] = {
        {u"0452,200F,8130D330", u"81308130,FE39FE39", 0, 4, 0x452, 0x200F},
        {u"10000,10FFFF90308130", u"90308130,E339FE39", 0, 4, 0x10000, 0x10FFFF},
        {u"10000,110000,90308130", u"90308130,E339FE39", 2048, 0, 0, 0},        // past U+10FFFF
        {u"0452,200F,8130D33", u"81308130,FE39FE39", 2048, 0, 0, 0},            // odd digits
        {u"0452,200F,8130D3X0", u"81308130,FE39FE39", 2048, 0, 0, 0},           // not hex
        {u"0452,200F,8130D33030", u"8130813030,FE39FE3939", 2048, 0, 0, 0},     // five bytes
        {u"0452,200F,8130D33030", u"8130813030,FE39FE39", 2048, 0, 0, 0},       // five bytes, short maximum
        {u"200F,0452,8130D330", u"81308130,FE39FE39", 2048, 0, 0, 0},           // first above last
        {u"0452,200F,8130D330", u"8130813,FE39FE39", 2048, 0, 0, 0},            // short minimum
        {u"0452,200F,FF30D330", u"81308130,FE39FE39", 2048, 0, 0, 0},           // outside the maximum
        {u"0452,110000,8130D330", u"81308130,FE39FE39", 2048, 0, 0, 0},         // past U+10FFFF
        {u"0452,0452,8130D330", u"81308130,FE39FE39", 0, 4, 0x452, 0x452},      // one character
        {u"0452,200F", u"", 2048, 0, 0, 0},                                     // no code
        {u"0452,200F,8130D330", u"81308130,FE39FE39X", 2048, 0, 0, 0},          // more after the maximum
        {u"0452,200F,8130D330", u"81308130,FE39FE39   ", 0, 4, 0x452, 0x200F},  // blanks to 20 units
        {u"01000010FFFF90308130", u"90308130,E339FE39", 0, 4, 0x10000, 0x10FFFF},  // six digits each
        {u"0041,0043,0102", u"0100,01FF", 0, 2, 0x41, 0x43},                       // bytes below 0x10
    };
    for (const Case& c : cases) {
        rscpce_clear_error();
        // Filled with 0xAA first, so the zeros expected below must have been written by the reader
        // and cannot be left from the case before.
        for (unsigned char* out : {code, spare, min, max}) memset(out, 0xAA, 4);
        const int l1 = int(std::char_traits<char16_t>::length(c.a1)),
                  l2 = int(std::char_traits<char16_t>::length(c.a2));
        EXPECT_EQ(rscpgra__getRangeAttr(c.a1, l1, c.a2, l2, code, spare, min, max, &n, &first, &last), c.rc)
            << std::string(c.a1, c.a1 + l1);
        // After a refusal only the message id is checked; nothing is assumed about the output
        // arrays.
        if (c.rc) {
            EXPECT_EQ(U16(newestError().msg_id, 3), u"CPU");
            continue;
        }
        EXPECT_EQ(n, c.n);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(std::vector<int>(spare, spare + 4), std::vector<int>(4, 0));
        // The bytes past the code's length are 0.
        for (const unsigned char* out : {code, min, max})
            EXPECT_EQ(std::vector<int>(out + c.n, out + 4), std::vector<int>(size_t(4 - c.n), 0));
    }
    // A first character that ends the attribute: nothing past its length is
    // read (a buffer of exactly its units).
    const std::vector<char16_t> alone = {u'0', u'4', u'5', u'2'};
    EXPECT_EQ(rscpgra__getRangeAttr(alone.data(), 4, u"81308130,FE39FE39", 17, code, spare, min, max, &n,
                                    &first, &last),
              2048);
    // At the 20-unit limit and one past it.
    const char16_t* a20 = u"10000,10FFFF90308130";
    // The 20 units are 10000 with its comma, six digits of 10FFFF and eight of the code. No comma
    // separates the last two: a number ends by itself after six digits. The call after this one
    // adds a single digit to the code and must be refused.
    EXPECT_EQ(
        rscpgra__getRangeAttr(a20, 20, u"90308130,E339FE39", 17, code, spare, min, max, &n, &first, &last),
        0);
    EXPECT_EQ(rscpgra__getRangeAttr(u"10000,10FFFF903081300", 21, u"90308130,E339FE39", 17, code, spare, min,
                                    max, &n, &first, &last),
              2048);
    // Both attributes of a character range: hexadecimal numbers of 1 to 8
    // digits, the last at most U+10FFFF.
    struct Pair {
        const char16_t *a1, *a2;
        int rc;
        uint32_t first, last;
    } pairs[] = {
        {u"00200E", u"00200F", 0, 0x200E, 0x200F},
        {u"E", u"F", 0, 0xE, 0xF},
        {u"0000200E", u"0010FFFF", 0, 0x200E, 0x10FFFF},
        {u"00200G", u"00200F", 2048, 0, 0},
        {u"", u"00200F", 2048, 0, 0},
        {u"00200E", u"", 2048, 0, 0},
        {u"00000200E", u"00200F", 2048, 0, 0},
        {u"00200E", u"00000200F", 2048, 0, 0},
        {u"00200E", u"110000", 2048, 0, 0},
    };
    for (const Pair& c : pairs) {
        // Preset to 1, which no case expects, so a reader that returned 0 without storing its
        // results would be noticed.
        uint32_t f = 1, l = 1;
        EXPECT_EQ(rscpgra2__getRangeAttr2(c.a1, int(std::char_traits<char16_t>::length(c.a1)), c.a2,
                                          int(std::char_traits<char16_t>::length(c.a2)), &f, &l),
                  c.rc)
            << std::string(c.a1, c.a1 + std::char_traits<char16_t>::length(c.a1));
        if (c.rc == 0) {
            EXPECT_EQ(f, c.first);
            EXPECT_EQ(l, c.last);
        }
    }
}

TEST(RuleReaders, Hex6) {
    EXPECT_EQ(rscph6tb__hex6_to_bin(u"10FFFF"), 0x10FFFF);
    // The U+ prefix fills two of the six places and adds nothing to the value.
    EXPECT_EQ(rscph6tb__hex6_to_bin(u"U+1234"), 0x1234);
}

class Iso2022Attr : public CacheTest {
protected:
    void SetUp() override { ASSERT_EQ(rscpi_init(-1), 0); }
};

TEST_F(Iso2022Attr, JoiningAndChecks) {
    // The two attributes are read as one text. In the fifth case the first fills all 20 units, so
    // its hex digits run on into the second: 1B24421B24421B24 and 421B24 make 11 bytes, one more
    // than the limit of ten.
    struct Case {
        const char16_t* a1;
        const char16_t* a2;
        int rc;
        int location;
        const char16_t* text;
        int sjis;
        int startLen, backLen;
    } cases[] = {
        {u"ASCII", u"1B2842,1B284A", 0, 0, nullptr, 0, 3, 3},
        {u"SJ1,unsj,", u"1B2442,1B284A", 0, 0, nullptr, 1, 3, 3},
        {u"SJ1,unsj,uneuc,", u"1B2442,1B284A", 2048, 39, u"STRT-BACK-rule: too many words", 1, 0, 0},
        {u"SJ1,unsj,1B2442,", u"uneuc,1B284A", 2048, 40, u"STRT-BACK-rule: Don't un-shift twice", 1, 0, 0},
        {u"SJ1,1B24421B24421B24", u"421B24,1B284A", 2048, 41, u"STRT-BACK-rule: sequence too long", 0, 0, 0},
        {u"SJ1234", u"1B2442,1B284A", 2048, 42, u"STRT-BACK-rule: segment name too long", 0, 0, 0},
        {u"SJ1", u"1B244,1B284A", 2048, 43, u"STRT-BACK-rule: sequence not hexadecimal", 0, 0, 0},
        {u"SJ1", u"1B244G,1B284A", 2048, 43, u"STRT-BACK-rule: sequence not hexadecimal", 0, 0, 0},
    };
    for (const Case& c : cases) {
        rscpce_clear_error();
        // Declared inside the loop so that a flag set by one case cannot satisfy the next.
        int sjis = 0, euc = 0;
        duviIso2022Attr a{};
        const int l1 = int(std::char_traits<char16_t>::length(c.a1)),
                  l2 = int(std::min<size_t>(20, std::char_traits<char16_t>::length(c.a2)));
        EXPECT_EQ(rscppia__parse_iso2022_attr(nullptr, c.a1, l1, c.a2, l2, &sjis, &euc, &a), c.rc)
            << std::string(c.a1, c.a1 + l1);
        // Compared for refused cases too: unsj is noted as soon as it is read, so it stays set
        // when a later word ends the parse with an error.
        EXPECT_EQ(sjis, c.sjis) << std::string(c.a1, c.a1 + l1);
        if (c.rc) {
            const duvi_error_info* e = rscple_last_error();
            bool seen = false;
            // The expected report may lie below newer ones, so the entries are searched. The depth
            // is capped at five here to bound the index.
            for (int i = 0; i < std::min<int>(e->depth, 5); ++i)
                seen = seen || (e->entries[i].location == c.location &&
                                U16(e->entries[i].text, duvi_strflen(e->entries[i].text, 68)) == c.text);
            EXPECT_TRUE(seen) << std::string(c.a1, c.a1 + l1);
            // Even a refused attribute must not leave a length above ten for a later user of the
            // structure.
            EXPECT_LE(a.startLen, 10);
            EXPECT_LE(a.backLen, 10);
        } else {
            EXPECT_EQ(a.startLen, c.startLen);
            EXPECT_EQ(a.backLen, c.backLen);
            // Every accepted case goes back with 1B284A, so the third byte is the same for all.
            EXPECT_EQ(a.back[2], 0x4A);
        }
    }
}

// The parameters of an attribute report: both lengths and attributes, and
// the joined text.
TEST_F(Iso2022Attr, AReportNamesBothAttributesAndTheJoinedText) {
    rscpce_clear_error();
    int sjis = 0, euc = 0;
    duviIso2022Attr a{};
    EXPECT_EQ(rscppia__parse_iso2022_attr(nullptr, u"SJ1234", 6, u"1B2442,1B284A", 13, &sjis, &euc, &a),
              2048);
    const duvi_error_entry& e = newestError();
    EXPECT_EQ(U16(e.msg_id, 3), u"F5L");
    // 6/13 are the lengths of the two attributes as passed in. The joined text in the second
    // parameter has a blank between them, as the first is shorter than its field.
    EXPECT_EQ(U16(e.par1, e.par1_len), u"TCPSRULE&ATTR1/2&6/13&SJ1234,1B2442,1B284A&");
    EXPECT_EQ(U16(e.par2, e.par2_len), u"SJ1234 1B2442,1B284A");
}

// A state that un-shifts Shift-JIS has no single bytes: each one of the map
// is reported and still entered as an output rule.
TEST_F(Iso2022Attr, SingleBytesOfAnUnshiftingStateAreReportedAndEntered) {
    duvi_cp_row* row = rowOf("8200");
    ASSERT_NE(row, nullptr);
    // Tables are allocated and changed from here on, so the write permission is held until the
    // state has been put back.
    ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
    uint16_t* t2 = nullptr;
    int32_t offset = 0;
    ASSERT_EQ(rscpaT2__allocate_a_T2(&t2, &offset), 0);
    // The rule is applied to the live row of page 8200. Its flags and output count are noted
    // first, to restore the one and to measure the growth of the other.
    const uint16_t flags = row->flags;
    const int32_t outputs = row->out[0].n_outputs;
    rscpce_clear_error();
    cptest::CaptureSyslog quiet;
    const int rc = ApplyRuleF5(73, 21, row, u"JISAS", nullptr, t2, 5, 1, 1, 9, 0, u"ASCII,unsj,", 11,
                               u"1B2842,1B284A", 13);
    const duvi_error_entry& e = newestError();
    // The strings are copied before the clean-up calls, so the checks further down do not depend
    // on what those calls do to the error stack.
    const U16 id(e.msg_id, 3), text(e.text, duvi_strflen(e.text, 68)), par(e.par1, e.par1_len);
    const int depth = rscple_last_error()->depth;
    const int32_t entered = row->out[0].n_outputs - outputs, longest = row->out[0].longest;
    row->flags = flags;
    // Gives back the T2 allocated above. It has to happen before the permission is released.
    rscppt__pop_tabs(row, u"test");
    duviReleaseWritePermissionAndSema(2);
    EXPECT_EQ(rc, 2048);
    EXPECT_EQ(id, u"CPU");
    EXPECT_EQ(e.location, 52);
    EXPECT_EQ(text, u"rscpeor__enter_out_rule unshift only 2 bytes");
    EXPECT_EQ(par, u"TCPSPTS&MBLEN&ASCII&00007E&") << "the map's last single byte";
    EXPECT_EQ(depth, 1);  // each report restarts the stack
    // The bytes 20 to 7E are 95, and 7E is the one named in the last report: every single byte was
    // entered although each was also reported.
    EXPECT_EQ(entered, 95);
    EXPECT_EQ(longest, 127);
}

TEST_F(Iso2022Attr, PairQueries) {
    int sl = 0, bl = 0;
    const unsigned char *s = nullptr, *bk = nullptr;
    // Before any pair is added even index 0 is refused, so the pairs added below get the numbers 0
    // to 9.
    EXPECT_FALSE(get2022ByIx(0, &sl, &s, &bl, &bk));
    ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
    for (int i = 0; i < 10; ++i) {
        // Ten pairs with different start sequences, ESC a to ESC j, which all share the same
        // one-byte way back.
        const unsigned char start[2] = {0x1B, static_cast<unsigned char>('a' + i)};
        ASSERT_EQ(add2022WithoutSema(2, start, 1, reinterpret_cast<const unsigned char*>("\x0f")), 0);
    }
    duviReleaseWritePermissionAndSema(2);
    EXPECT_TRUE(get2022ByIx(9, &sl, &s, &bl, &bk));
    EXPECT_EQ(s[1], 'a' + 9);
    EXPECT_FALSE(get2022ByIx(10, &sl, &s, &bl, &bk));
    EXPECT_FALSE(get2022ByIx(-1, &sl, &s, &bl, &bk));
    // All ten pairs match this back sequence, and the lowest index is returned. The two-byte query
    // after it finds nothing although it begins with the same byte, so the length counts as well.
    EXPECT_EQ(get2022IxBySi(1, reinterpret_cast<const unsigned char*>("\x0f")), 0);
    EXPECT_EQ(get2022IxBySi(2, reinterpret_cast<const unsigned char*>("\x0f\x0f")), -1);
    // The literal is split because c is a hexadecimal digit and would otherwise be read as part of
    // the \x escape. ESC c is the third pair added, hence index 2.
    EXPECT_EQ(get2022IxBy2022(2,
                              reinterpret_cast<const unsigned char*>("\x1b"
                                                                     "c"),
                              1, reinterpret_cast<const unsigned char*>("\x0f")),
              2);
}

}  // namespace
