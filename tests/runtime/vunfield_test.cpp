// Blank-padded fields: the edge cases as one table per function family, and a
// fuzz over exactly-sized heap buffers (AddressSanitizer catches any access
// outside them) with negative and out-of-range lengths.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/vunfield.h"

namespace {

using U16 = std::u16string;

// A heap copy of exactly the given units, so that one unit more is caught.
struct Exact {
    // No terminator is stored, so a function that looks for one runs off the block. An empty text
    // still gets one unit, but size stays 0 and str() leaves that unit out.
    explicit Exact(const U16& s) : units(new VUN_UTF16[s.size() + (s.empty() ? 1 : 0)]), size(s.size()) {
        std::copy(s.begin(), s.end(), units.get());
    }
    VUN_UTF16* get() { return units.get(); }
    U16 str() const { return U16(units.get(), size); }
    std::unique_ptr<VUN_UTF16[]> units;
    size_t size;
};

TEST(Fields, LengthsAndTests) {
    struct Case {
        U16 field;
        int n;
        int len;
        bool empty;
    };
    // Only trailing blanks are dropped: "A B " has length 3. A NUL is not a blank, so two of them
    // count as 2, and a negative length acts like 0.
    const Case cases[] = {
        {u"AB  ", 4, 2, false}, {u"    ", 4, 0, true}, {u"A B ", 4, 3, false},
        {u"AB", 0, 0, true},    {u"AB", -3, 0, true},  {U16(2, 0), 2, 2, false},
    };
    for (const Case& c : cases) {
        Exact f(c.field);
        EXPECT_EQ(strflen(f.get(), c.n), c.len) << c.n;
        EXPECT_EQ(strfempty(f.get(), c.n), c.empty) << c.n;
    }
    EXPECT_EQ(strflen(nullptr, 4), 0);
    Exact x(u"xxxy");
    EXPECT_TRUE(strfall(x.get(), u'x', 3));
    EXPECT_FALSE(strfall(x.get(), u'x', 4));
    // With length 0 there is no unit that differs, so the test holds for any character.
    EXPECT_TRUE(strfall(x.get(), u'q', 0));
    EXPECT_EQ(strfchr(x.get(), u'y', 4), x.get() + 3);
    // The y is at index 3, just outside a length of 3.
    EXPECT_EQ(strfchr(x.get(), u'y', 3), nullptr);
    EXPECT_TRUE(strfallR("aaab", 'a', 3));
    EXPECT_FALSE(strfallR("aaab", 'a', 4));
}

TEST(Fields, Copies) {
    struct Case {
        const char* name;
        const VUN_UTF16* str;
        int n;
        U16 after;
    };
    const VUN_UTF16 cut[] = {u'A', 0, u'B', 0};
    // A NUL ends the source even inside the field length, and the rest is filled with blanks. A
    // text that fills the field gets no terminator, and units past n keep their '#'.
    const Case cases[] = {
        {"short", u"AB", 4, u"AB  "},    {"long", u"ABCDEF", 4, u"ABCD"},     {"null", nullptr, 4, u"    "},
        {"nul inside", cut, 4, u"A   "}, {"field of one", u"AB", 1, u"A###"},
    };
    for (const Case& c : cases) {
        Exact f(U16(4, u'#'));
        strfcpy(f.get(), c.str, c.n);
        EXPECT_EQ(f.str(), c.after) << c.name;
    }
    Exact g(u"####");
    strfcpy(g.get(), u"AB", 0);
    EXPECT_EQ(g.str(), u"####");

    struct FfCase {
        const VUN_UTF16* src;
        int srcLen;
        U16 after;
    };
    // Length 0 with a null source leaves the field as it was, while a null source with length 5,
    // or a negative length, blanks all four units.
    const FfCase ff[] = {
        {nullptr, 0, u"####"},   {nullptr, 5, u"    "}, {u"XY", 2, u"XY  "},
        {u"UVWXYZ", 6, u"UVWX"}, {u"XY", -4, u"    "},
    };
    for (const FfCase& c : ff) {
        Exact f(U16(4, u'#'));
        strffcpy(f.get(), 4, c.src, c.srcLen);
        EXPECT_EQ(f.str(), c.after) << c.srcLen;
    }
}

TEST(Fields, Comparisons) {
    struct Case {
        U16 field;
        int n;
        const VUN_UTF16* str;
        int cmp;
        bool eql;
    };
    // The result is the difference of the first unequal units, with an ended side counting as 0.
    // "AB  " against "ABC" thus gives 0 - 67 = -67, not 32 - 67. Units are unsigned: 0xFFFF
    // against 'A' gives 65470.
    const Case cases[] = {
        {u"AB  ", 4, u"AB", 0, true},
        {u"AB  ", 4, u"ABC", -u'C', false},
        {u"ABC ", 4, u"AB", u'C', false},
        {u"X", 0, u"X", -u'X', false},
        {u"AB  ", 4, u"AC", u'B' - u'C', false},
        {u"A B ", 4, u"A B", 0, true},
        {u"\xFFFF ", 2, u"A", 0xFFFF - u'A', false},
    };
    for (const Case& c : cases) {
        Exact f(c.field);
        EXPECT_EQ(strfcmp(f.get(), c.str, c.n), c.cmp);
        EXPECT_EQ(strfeql(f.get(), c.str, c.n), c.eql);
    }
    EXPECT_EQ(strfcmp(nullptr, u"Q", 3), -u'Q');
    EXPECT_EQ(strfcmp(nullptr, nullptr, 3), 0);
    EXPECT_TRUE(strfeql(nullptr, nullptr, 3));
    // Equality tells a null field from an empty string, although two nulls are equal.
    EXPECT_FALSE(strfeql(nullptr, u"", 3));

    struct FfCase {
        U16 a;
        U16 b;
        int cmp;
        bool eql;
    };
    // Trailing blanks are ignored on both sides, but the blank in "AB C" lies before a C and
    // counts, so the third position gives 0 - 32 = -32.
    const FfCase ff[] = {
        {u"AB", u"AB  ", 0, true}, {u"AB", u"AB C", -u' ', false},       {u"ABC ", u"AB", u'C', false},
        {u"AB  ", u"AB", 0, true}, {u"AC", u"AB  ", u'C' - u'B', false},
    };
    for (const FfCase& c : ff) {
        Exact a(c.a);
        Exact b(c.b);
        int la = static_cast<int>(c.a.size());
        int lb = static_cast<int>(c.b.size());
        EXPECT_EQ(strffcmp(a.get(), la, b.get(), lb), c.cmp);
        EXPECT_EQ(strffeql(a.get(), la, b.get(), lb), c.eql);
    }
    Exact ab(u"AB");
    EXPECT_TRUE(strffeql(nullptr, 2, nullptr, 4));
    EXPECT_FALSE(strffeql(ab.get(), 2, nullptr, 4));
    EXPECT_EQ(strffcmp(ab.get(), 0, ab.get(), 2), -u'A');
    EXPECT_EQ(strffcmp(nullptr, 0, nullptr, 0), 0);
    // A length of 0 makes the other field's first unit the answer, blank or not.
    Exact blanks(u"  ");
    EXPECT_EQ(strffcmp(ab.get(), 0, blanks.get(), 2), -u' ');
    EXPECT_EQ(strffcmp(blanks.get(), 2, ab.get(), 0), u' ');
    EXPECT_EQ(strffcmp(ab.get(), 2, ab.get(), 0), u'A');
    EXPECT_EQ(strffcmp(nullptr, 2, ab.get(), 0), 0);
    Exact one(u"##");
    // A destination length of 1 takes only the A and leaves the second unit alone.
    strffcpy(one.get(), 1, ab.get(), 2);
    EXPECT_EQ(one.str(), u"A#");
}

TEST(Fields, ToStrings) {
    std::vector<VUN_UTF16> dst(8, u'#');
    Exact host(u"HOST   ");
    EXPECT_EQ(strz2cpy(dst.data(), host.get(), 7), 4);
    EXPECT_EQ(U16(dst.data()), u"HOST");
    Exact abc(u"ABCDEFGH");
    // dst still holds "HOST", so without a terminator after the third unit it would read "ABCT".
    EXPECT_EQ(strz2cpy(dst.data(), abc.get(), 3), 3);
    EXPECT_EQ(U16(dst.data()), u"ABC");
    // This copy stops at the first blank, not at the trailing ones, so a leading blank gives an
    // empty string and a result of 0.
    Exact blank(u" AB");
    EXPECT_EQ(strz2cpy(dst.data(), blank.get(), 3), 0);
    EXPECT_EQ(dst[0], 0);
    char bytes[8];
    EXPECT_EQ(strz2cpyR(bytes, "HOST   ", 7), 4);
    EXPECT_STREQ(bytes, "HOST");

    Exact field(u"AB  ");
    strzcpy(dst.data(), field.get(), 4);
    EXPECT_EQ(U16(dst.data()), u"AB");
    strzcpy(dst.data(), field.get(), 0);
    EXPECT_EQ(dst[0], 0);

    struct Case {
        int dstSize;
        U16 text;
        unsigned char fits;
    };
    // The size includes the terminator: four characters need 5 units, so size 4 yields "ABC" with
    // fits 0, and size 1 holds only the terminator.
    const Case cases[] = {{3, u"AB", 0}, {5, u"ABCD", 1}, {4, u"ABC", 0}, {2, u"A", 0}, {1, u"", 0}};
    Exact abcd(u"ABCD");
    for (const Case& c : cases) {
        Exact out(U16(static_cast<size_t>(c.dstSize), u'#'));
        // 9 is neither of the two answers, so a flag that was not set would show.
        unsigned char fits = 9;
        strz3cpy(out.get(), c.dstSize, abcd.get(), 4, &fits);
        EXPECT_EQ(U16(out.get()), c.text) << c.dstSize;
        EXPECT_EQ(fits, c.fits) << c.dstSize;
    }
    unsigned char fits = 9;
    // With no room at all nothing can be written, yet the flag must still be set.
    strz3cpy(nullptr, 0, abcd.get(), 4, &fits);
    EXPECT_EQ(fits, 0);
}

TEST(Fields, UnderscoresAndAppending) {
    struct Case {
        U16 in;
        U16 trailing;
        U16 all;
    };
    // The first function blanks only the run of underscores at the end, so "_A_" keeps its leading
    // one; the second blanks them wherever they stand.
    const Case cases[] = {
        {u"A_B__", u"A_B  ", u"A B  "},
        {u"___", u"   ", u"   "},
        {u"", u"", u""},
        {u"_A_", u"_A ", u" A "},
    };
    for (const Case& c : cases) {
        U16 t = c.in;
        EXPECT_EQ(strct_(t.data()), t.data());
        EXPECT_EQ(t, c.trailing);
        U16 a = c.in;
        EXPECT_EQ(strca_(a.data()), a.data());
        EXPECT_EQ(a, c.all);
    }
    VUN_UTF16 buf[5] = {u'A', u'B', u'C', 0, u'#'};
    // The size is that of the whole buffer: of 5 units one is for the terminator, so only the D of
    // "DEF" fits.
    strcatTruncating(buf, 5, u"DEF");
    EXPECT_EQ(U16(buf), u"ABCD");
    VUN_UTF16 longer[7] = {u'1', u'2', u'3', u'4', u'5', u'6', 0};
    // A string already longer than the given size is cut as well: size 4 leaves "123" and a
    // terminator.
    strcatTruncating(longer, 4, u"X");
    EXPECT_EQ(U16(longer), u"123");
    VUN_UTF16 room[6] = {u'A', 0, u'#', u'#', u'#', u'#'};
    strcatTruncating(room, 6, u"B");
    // All six units are compared, because the space behind the result must be zeroed and not left
    // as '#'.
    EXPECT_EQ(U16(room, 6), U16(u"AB\0\0\0\0", 6));
    strcatTruncating(nullptr, 4, u"X");
    // The walk back stops at the string's start, whatever lies before it.
    U16 under = u"__";
    strct_(under.data() + 1);
    EXPECT_EQ(under, u"_ ");
}

TEST(Fields, Searches) {
    const U16 hay = u"abcabc";
    EXPECT_EQ(UcsFindRevUcs(hay.c_str(), u"bc"), hay.c_str() + 4);
    // An empty needle matches at the end when searching backwards, here on the terminator at
    // offset 6, but at the start in the forward search below.
    EXPECT_EQ(UcsFindRevUcs(hay.c_str(), u""), hay.c_str() + 6);
    EXPECT_EQ(UcsFindRevUcs(hay.c_str(), u"abcabca"), nullptr);
    EXPECT_EQ(UcsFindRevUcs(hay.c_str(), u"cb"), nullptr);
    EXPECT_EQ(UcaFindUca(hay.c_str(), 6, u"ca", 2), hay.c_str() + 2);
    EXPECT_EQ(UcaFindUca(hay.c_str(), 6, u"x", 0), hay.c_str());
    EXPECT_EQ(UcaFindUca(hay.c_str(), 2, u"abc", 3), nullptr);
    // Only "abcab" is searched, so the second "bc", which would end at offset 6, is out of range.
    EXPECT_EQ(UcaFindUca(hay.c_str(), 5, u"bc", 2), hay.c_str() + 1);
    EXPECT_EQ(UcaFindUca(hay.c_str(), 6, u"abcabc", 6), hay.c_str());
    EXPECT_EQ(UcaFindUca(hay.c_str(), 3, u"bc", 2), hay.c_str() + 1);

    const char bytes[] = "xyzxyzx";
    struct Case {
        const char* needle;
        uint64_t hayLen;
        int first;  // offsets, -1 for none
        int last;
    };
    // Matches must end within hayLen. For "zx" in 4 bytes the last match is at 2, not 5, and "yz"
    // in 2 bytes has only its y inside.
    const Case cases[] = {
        {"xyz", 7, 0, 3}, {"zx", 7, 2, 5},   {"x", 7, 0, 6},       {"q", 7, -1, -1}, {"xyzxyzxy", 7, -1, -1},
        {"", 7, 0, 7},    {"yz", 2, -1, -1}, {"xyzxyzx", 7, 0, 0}, {"zx", 4, 2, 2},
    };
    for (const Case& c : cases) {
        size_t len = strlen(c.needle);
        void* f = MemFindMem(bytes, c.hayLen, c.needle, len);
        void* l = MemFindRevMem(bytes, c.hayLen, c.needle, len);
        EXPECT_EQ(f, c.first < 0 ? nullptr : bytes + c.first) << c.needle;
        EXPECT_EQ(l, c.last < 0 ? nullptr : bytes + c.last) << c.needle;
    }
}

TEST(Fields, ByteTranslation) {
    unsigned char table[256];
    // The table is its own inverse, since 255 - (255 - i) = i, so translating p into d with it
    // below brings back 0 and 1.
    for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(255 - i);
    unsigned char p[3] = {0, 1, 255};
    memtr(p, 2, table);
    EXPECT_EQ(p[2], 255);  // past the length
    memtr(p + 2, 1, table);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[1], 254);
    EXPECT_EQ(p[2], 0);
    unsigned char d[3] = {};
    memctr(d, p, 2, table);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[1], 1);
    // p[2] is 0 and would translate to 255, so a 0 here shows that the copy stopped after two
    // bytes.
    EXPECT_EQ(d[2], 0);
}

// Any length from the caller, negative included, within buffers of exactly
// that many units: nothing is read or written outside them.
TEST(Fields, FuzzStaysInsideTheBuffers) {
    // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    const VUN_UTF16 alphabet[] = {u' ', u'A', u'_', 0, u'B'};
    for (int round = 0; round < 3000; ++round) {
        int n = static_cast<int>(rng() % 12);
        U16 text(static_cast<size_t>(n), u' ');
        for (auto& u : text) u = alphabet[rng() % 5];
        Exact a(text);
        Exact b(text);
        int len = static_cast<int>(rng() % (n + 6)) - 5;  // -5 .. n
        // The extra unit is for the terminator: len is at most n, so a string copy ends at index n
        // at the latest.
        Exact out(U16(static_cast<size_t>(n + 1), u'#'));
        // Results are ignored from here on; the calls matter only for the memory they touch.
        strflen(a.get(), len);
        strfempty(a.get(), len);
        strfall(a.get(), u'A', len);
        strfchr(a.get(), u'B', len);
        strffcmp(a.get(), len, b.get(), n);
        strffeql(a.get(), len, b.get(), n);
        strffcpy(out.get(), n, a.get(), len);
        // The index picks a tail of exactly n characters before the terminator: n = 3 starts at 9
        // and gives "XYZ".
        strfcpy(out.get(), &u"XYZXYZXYZXYZ"[12 - std::min(n, 12)], len);
        strzcpy(out.get(), a.get(), len);
        strz2cpy(out.get(), a.get(), len);
        unsigned char fits;
        // The size runs from 0 to n + 1, the full length of out.
        strz3cpy(out.get(), static_cast<int>(rng() % (n + 2)), a.get(), len, &fits);
        UcaFindUca(a.get(), static_cast<uint64_t>(n), b.get(), static_cast<uint64_t>(rng() % (n + 1)));
        // These lengths are in bytes, two for each unit, so odd needle lengths that split a unit
        // occur too.
        MemFindRevMem(a.get(), static_cast<uint64_t>(n) * 2, b.get(),
                      static_cast<uint64_t>(rng() % (2 * n + 1)));
    }
}

}  // namespace
