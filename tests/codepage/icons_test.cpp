// Icon numbering, symbols and the code-range iterators.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codepage/icons.h"

namespace {

using U16 = std::u16string;

// Offsets count from 0x110100. With digits before capitals, Z is 35 and Z0 lies at 35 * 36 = 1260,
// or 0x4EC. 0a lies at 62 * 36 = 2232, or 0x8B8, after all names whose second character is a digit
// or a capital. A character outside the 62 gives 0.
TEST(Icons, NamesAndCodePoints) {
    struct Case {
        char c1, c2;
        uint32_t cp;
    } cases[] = {
        {'0', '0', 0x110100}, {'z', 'z', 0x110100 + 3843},
        {'Z', '0', 0x1105EC}, {'0', 'a', 0x1109B8},
        {'_', '0', 0},        {'0', '_', 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(duvi__GetIcon_AA_i(static_cast<unsigned char>(c.c1), static_cast<unsigned char>(c.c2)),
                  c.cp);
        if (!c.cp) continue;
        const duviIconBytes* b = duvi__GetIcon_i_bbbbbb(c.cp);
        // The bytes are UTF-16 with the high byte first: the introducer U+F8FD, then the two
        // characters of the name.
        unsigned char want[6] = {
            0xF8, 0xFD, 0, static_cast<unsigned char>(c.c1), 0, static_cast<unsigned char>(c.c2)};
        EXPECT_EQ(0, memcmp(b->bytes, want, 6)) << c.c1 << c.c2;
        EXPECT_EQ(b->length, 6);
    }
    // One below and one above the valid offsets 0 to 3843; both fall back to the bytes of icon 00
    // and not to null.
    for (uint32_t outside : {0x1100FFu, 0x110100u + 3844u}) {
        const duviIconBytes* b = duvi__GetIcon_i_bbbbbb(outside);
        EXPECT_EQ(b->bytes[3], '0');
        EXPECT_EQ(b->bytes[5], '0');
    }
    EXPECT_EQ(U16(duvi__GetIcon(u"01"), 6), u"110001");
    EXPECT_EQ(U16(duvi__GetIconBase()), u"110100");
    EXPECT_EQ(U16(duvi__GetSymbIntro()), u"10FF02");
}

TEST(Icons, EnumerationGivesEveryNameOnce) {
    duviIconState s = duvi__IterIconStart(0);
    uint32_t cp = 0, last = 0;
    VUN_UTF16 name[2];
    int n = 0;
    while (duvi__IterIconNext(&s, &cp, name)) {
        EXPECT_EQ(
            cp, duvi__GetIcon_AA_i(static_cast<unsigned char>(name[0]), static_cast<unsigned char>(name[1])));
        // The first icon has no predecessor to differ from.
        if (n) {
            EXPECT_NE(cp, last);
        }
        last = cp;
        ++n;
    }
    EXPECT_EQ(n, 3844);
    EXPECT_EQ(s.count, 3844);
    // A finished state stays finished: another call gives 0 again and doesn't start over.
    EXPECT_EQ(duvi__IterIconNext(&s, &cp, name), 0);
    duviIconState u = duvi__IterIconUtf8Start(0);
    unsigned char intro[3], nm[2];
    ASSERT_EQ(duvi__IterIconUtf8Next(&u, &cp, intro, nm), 1);
    // EF A3 BD is U+F8FD in UTF-8, the same introducer that the UTF-16 bytes begin with.
    EXPECT_EQ(intro[0], 0xEF);
    EXPECT_EQ(intro[1], 0xA3);
    EXPECT_EQ(intro[2], 0xBD);
    EXPECT_EQ(cp, 0x110100u);
}

TEST(Icons, AttributeIterator) {
    duviIconAttrState s;
    // The two texts are hexadecimal: "1b24" becomes two bytes before each icon and "7F" one byte
    // after it. With the four bytes that kind 42 uses for a name, an icon needs 7.
    ASSERT_EQ(duvi__IterIconAttrStart(&s, 0, 42, u"1b24", 4, u"7F", 2), 1);
    unsigned char buf[16];
    uint32_t cp = 0;
    int len = 0;
    EXPECT_EQ(duvi__IterIconAttrNext(&s, &cp, buf, 6, &len), 0);  // needs 7: nothing taken
    // The count must not move when the buffer is too small, or the caller would lose this icon
    // when trying again with more room.
    EXPECT_EQ(s.icon.count, 0);
    ASSERT_EQ(duvi__IterIconAttrNext(&s, &cp, buf, 16, &len), 1);
    unsigned char want[7] = {0x1B, 0x24, 0, '0', 0, '0', 0x7F};
    ASSERT_EQ(len, 7);
    EXPECT_EQ(0, memcmp(buf, want, 7));
    ASSERT_EQ(duvi__IterIconAttrStart(&s, 0, 41, u"", 0, u"", 0), 1);
    ASSERT_EQ(duvi__IterIconAttrNext(&s, &cp, buf, 16, &len), 1);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(buf[0], 0xF0);  // EBCDIC "0"
    // Every output kind, with the hexadecimal texts' other units skipped.
    struct Kind {
        // Kinds 40 and 41 give one byte per character, in ASCII and EBCDIC. 42 and 43 give two,
        // high byte first and low byte first. 44 and 45 give no name at all, just the bytes around
        // it.
        uint16_t kind;
        std::vector<unsigned char> bytes;  // of the icon "01"
    } kinds[] = {
        {40, {0x0E, '0', '1', 0xAB, 0xCD}},
        {41, {0x0E, 0xF0, 0xF1, 0xAB, 0xCD}},
        {42, {0x0E, 0, '0', 0, '1', 0xAB, 0xCD}},
        {43, {0x0E, '0', 0, '1', 0, 0xAB, 0xCD}},
        {44, {0x0E, 0xAB, 0xCD}},
        {45, {0x0E, 0xAB, 0xCD}},
    };
    for (const Kind& k : kinds) {
        ASSERT_EQ(duvi__IterIconAttrStart(&s, 0, k.kind, u"x0E", 3, u"ab-Cd", 5), 1);
        // This takes icon 00, so the calls below are about 01.
        ASSERT_EQ(duvi__IterIconAttrNext(&s, &cp, buf, 16, &len), 1);
        const int need = static_cast<int>(k.bytes.size());
        // One byte too few gives nothing and keeps the position, so the next call still delivers
        // 01. For kind 42 the need is 1 + 4 + 2 = 7.
        ASSERT_EQ(duvi__IterIconAttrNext(&s, &cp, buf, need - 1, &len), 0) << k.kind;
        ASSERT_EQ(duvi__IterIconAttrNext(&s, &cp, buf, need, &len), 1) << k.kind;
        EXPECT_EQ(cp, 0x110101u);
        EXPECT_EQ(std::vector<unsigned char>(buf, buf + len), k.bytes) << k.kind;
    }
    // Ten bytes fit; a run marker of 9 gives nothing.
    EXPECT_EQ(duvi__IterIconAttrStart(&s, 0, 40, u"0102030405060708090A", 20, u"0102030405060708090A", 20),
              1);
    EXPECT_EQ(s.prefixLen, 10);
    ASSERT_EQ(duvi__IterIconAttrStart(&s, 9, 40, u"", 0, u"", 0), 1);
    EXPECT_EQ(duvi__IterIconAttrNext(&s, &cp, buf, 16, &len), 0);
    // 22 digits make eleven bytes, one more than fits. The start refuses them, and the state it
    // leaves behind yields no icons.
    EXPECT_EQ(duvi__IterIconAttrStart(&s, 0, 40, u"0102030405060708090A0B", 22, u"", 0), 0);
    EXPECT_EQ(duvi__IterIconAttrNext(&s, &cp, buf, 16, &len), 0);
}

TEST(Icons, Symbols) {
    const duviSymbInfo* e = duvi__GetSymb(u" ");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(U16(e->codepoint, 6), u"10FF03");
    e = duvi__GetSymbI('W');
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(U16(e->codepoint, 6), u"10FF20");
    // DB FF DF 02 is the surrogate pair of the introducer U+10FF02, followed by the plain
    // character W. The symbol's own code point 10FF20 does not appear in these bytes.
    unsigned char want[6] = {0xDB, 0xFF, 0xDF, 0x02, 0x00, 'W'};
    EXPECT_EQ(0, memcmp(e->bytes, want, 6));
    EXPECT_EQ(duvi__GetSymb(u"E"), nullptr);
    EXPECT_EQ(duvi__GetSymbAsUtf16(u"\u00e4"), nullptr);
}

// Collects code points until the iterator returns 0. The state is a plain int passed by value, so
// the caller's copy doesn't move.
std::vector<uint32_t> all(int (*next)(int*, uint32_t*), int start) {
    std::vector<uint32_t> v;
    int s = start;
    uint32_t cp;
    while (next(&s, &cp)) v.push_back(cp);
    return v;
}

TEST(CodeRanges, Utf16AndUcs2) {
    int s = 0;
    auto utf16 = all(duvi__IterUTF16_2bNext, duvi__IterUTF16_2bStart(&s));
    auto ucs2 = all(duvi__IterUCS2Next, duvi__IterUCS2Start());
    auto has = [](const std::vector<uint32_t>& v, uint32_t c) {
        // A binary search works on ascending values only, so these checks also rely on the
        // iterators delivering code points in order.
        return std::binary_search(v.begin(), v.end(), c);
    };
    // Just inside the gaps: controls, surrogates and the noncharacters. The next loop takes their
    // neighbours outside, so a bound that is off by one fails on one side or the other.
    for (uint32_t c : {0x7Fu, 0x9Fu, 0xD800u, 0xDFFFu, 0xFDD0u, 0xFDEFu, 0xFFFEu, 0xFFFFu})
        EXPECT_FALSE(has(utf16, c));
    for (uint32_t c : {0x20u, 0xA0u, 0xD7FFu, 0xE000u, 0xFDCFu, 0xFDF0u, 0xFFFDu}) EXPECT_TRUE(has(utf16, c));
    EXPECT_TRUE(has(ucs2, 0xD800));
    EXPECT_TRUE(has(ucs2, 0xFDD0));
    EXPECT_FALSE(has(ucs2, 0x7F));
    // UCS-2 has one gap, 0x7F to 0x9F: 95 characters from 0x20 to 0x7E, then everything from 0xA0
    // to 0xFFFD, surrogates included.
    EXPECT_EQ(ucs2.size(), 95u + (0xFFFD - 160 + 1));
    auto utf32 = all(duvi__IterUTF32bNext, duvi__IterUTF32bStart(&s));
    // The 16 planes above the first add 0x10000 each with nothing left out, not even the last two
    // code points of a plane.
    EXPECT_EQ(utf32.size(), utf16.size() + 0x100000);
    int n4 = duvi__IterUTF16_4bStart();
    uint32_t cp;
    unsigned char b[4];
    ASSERT_EQ(duvi__IterUTF16_4bNext(&n4, &cp, b), 1);
    EXPECT_EQ(cp, 0x10000u);
    unsigned char first[4] = {0xD8, 0x00, 0xDC, 0x00};
    EXPECT_EQ(0, memcmp(b, first, 4));
    // The state is the next code point to deliver, so setting it to the highest one tests the end
    // without walking there.
    n4 = 0x10FFFF;
    ASSERT_EQ(duvi__IterUTF16_4bNext(&n4, &cp, b), 1);
    unsigned char lastb[4] = {0xDB, 0xFF, 0xDF, 0xFF};
    EXPECT_EQ(0, memcmp(b, lastb, 4));
    EXPECT_EQ(duvi__IterUTF16_4bNext(&n4, &cp, b), 0);
}

TEST(CodeRanges, Utf8) {
    // The counts follow from the gaps. Two bytes start at C2 A0 because 0x80 to 0x9F are left out.
    // Three bytes lose the surrogates, 0xFDD0 to 0xFDEF and the last two, which leaves 53248 +
    // 7632 + 526 = 61406.
    struct Case {
        duviUtf8State start;
        int (*next)(duviUtf8State*, uint32_t*, unsigned char*);
        int len;
        std::vector<unsigned char> first, last;
        size_t count;
    };
    // This start function fills a state through a pointer, while the other three return theirs, so
    // it has to run before the table is built.
    duviUtf8State four;
    duvi__IterUTF8_4Start(&four);
    Case cases[] = {
        {duvi__IterUTF8_1Start(), duvi__IterUTF8_1Next, 1, {0x20}, {0x7E}, 95},
        {duvi__IterUTF8_2Start(), duvi__IterUTF8_2Next, 2, {0xC2, 0xA0}, {0xDF, 0xBF}, 0x800 - 0xA0},
        {duvi__IterUTF8_3Start(),
         duvi__IterUTF8_3Next,
         3,
         {0xE0, 0xA0, 0x80},
         {0xEF, 0xBF, 0xBD},
         (0xD800 - 0x800) + (0xFDD0 - 0xE000) + (0xFFFE - 0xFDF0)},
        {four, duvi__IterUTF8_4Next, 4, {0xF0, 0x90, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 0x100000},
    };
    for (Case& c : cases) {
        unsigned char b[4];
        uint32_t cp;
        std::vector<unsigned char> first, last;
        size_t n = 0;
        while (c.next(&c.start, &cp, b)) {
            if (!n) first.assign(b, b + c.len);
            // Overwritten on each turn, so after the loop it holds the final sequence.
            last.assign(b, b + c.len);
            ++n;
        }
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(n, c.count);
    }
}

TEST(CodeRanges, XmlRangeStepsLikeAnOdometer) {
    duviXmlRangeState s;
    unsigned char cur[2] = {0x81, 0x40}, min[2] = {0x81, 0x40}, max[2] = {0xFE, 0xFE};
    ASSERT_EQ(duvi__IterXMLRangeStart(&s, 0x4E00, 0x4E00 + 200, 2, cur, min, max), 1);
    std::vector<std::pair<uint32_t, int>> got;
    uint32_t cp;
    unsigned char b[4];
    while (duvi__IterXMLRangeNext(&s, &cp, b)) got.push_back({cp, b[0] << 8 | b[1]});
    // Both ends of the code point range count, hence 200 + 1.
    ASSERT_EQ(got.size(), 201u);
    EXPECT_EQ(got[0], std::make_pair(0x4E00u, 0x8140));
    EXPECT_EQ(got[1], std::make_pair(0x4E01u, 0x8141));
    // Step 190 reaches the maximum FE of the second byte. The next step puts that byte back to its
    // minimum 40 and raises the first to 82. Nothing is skipped between, so 0x817F is used too.
    EXPECT_EQ(got[0xFE - 0x40].second, 0x81FE);
    EXPECT_EQ(got[0xFE - 0x40 + 1].second, 0x8240);
    // Four bytes carry over three of them; every byte at its maximum ends the range.
    unsigned char cur4[4] = {0x81, 0x39, 0xFE, 0x39}, min4[4] = {0x81, 0x30, 0x81, 0x30},
                  max4[4] = {0x82, 0x39, 0xFE, 0x39};
    ASSERT_EQ(duvi__IterXMLRangeStart(&s, 0x2000, 0x2010, 4, cur4, min4, max4), 1);
    ASSERT_EQ(duvi__IterXMLRangeNext(&s, &cp, b), 1);
    EXPECT_EQ(cp, 0x2000u);
    EXPECT_EQ(std::vector<unsigned char>(b, b + 4), (std::vector<unsigned char>{0x81, 0x39, 0xFE, 0x39}));
    ASSERT_EQ(duvi__IterXMLRangeNext(&s, &cp, b), 1);
    EXPECT_EQ(cp, 0x2001u);
    // Each of the last three bytes was at its maximum, so all go back to their minimum and the
    // carry reaches the first byte.
    EXPECT_EQ(std::vector<unsigned char>(b, b + 4), (std::vector<unsigned char>{0x82, 0x30, 0x81, 0x30}));
    unsigned char top[1] = {0xFE}, low[1] = {0x80};
    ASSERT_EQ(duvi__IterXMLRangeStart(&s, 0x100, 0x1FF, 1, top, low, top), 1);
    ASSERT_EQ(duvi__IterXMLRangeNext(&s, &cp, b), 1);
    EXPECT_EQ(b[0], 0xFE);
    // The code points would go on to 0x1FF, but the only byte is at its maximum already, so the
    // bytes end the range after one step.
    EXPECT_EQ(duvi__IterXMLRangeNext(&s, &cp, b), 0);
    EXPECT_EQ(duvi__IterXMLRangeStart(&s, 1, 2, 5, cur, min, max), 0);
    EXPECT_EQ(duvi__IterXMLRangeStart(&s, 1, 2, 0, cur, min, max), 0);
    // The state was in use before, yet after a refused start, with length 5 or 0, it must give
    // nothing.
    EXPECT_EQ(duvi__IterXMLRangeNext(&s, &cp, b), 0);
}

}  // namespace
