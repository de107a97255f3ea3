// The multi-byte families that no built-in page has: EUC-JP, Shift-JIS
// level 1, the pages that mix it with a Chinese or Korean set, the
// transliteration format (ASCII and EBCDIC), the system's 16-bit page
// (tab_mbcopy) and UTF-16 pages with a minor (mbget_tab).
//
// No file can bring such a page: the rows, with the family that chooses the
// methods, come only from the built-in list, and the code-page file is only
// opened and closed. So a started cache's row of a page whose tables fit gets
// the family (US-ASCII 1101 or Latin-1 1100 as EUC-JP or the ASCII form,
// EBCDIC 0120 and 0100 as the EBCDIC form, 8004 as level 1, 8304, 8404 and
// 8504 as the pages that mix level 1 with their own set, 4102 as the 16-bit
// page; 4102 and 4103 get a minor), and the rest is the engine's own:
// method choice, activation, the loaded tables and the run.
// EUC-JP, JIS and Shift-JIS text is checked against glibc's iconv; the byte
// escapes and the units of the transliteration format against bytes typed
// from their rules.
#include <gtest/gtest.h>

#include <string>

#include "codepage/conv_internal.h"
#include "codepage/cptest_run.h"

namespace {

using cptest::Bytes;
using cptest::convert;
using cptest::hexOf;
using cptest::Iconv;
using cptest::lastError;

class ConvMbFamilies : public cptest::StartedCacheTest {
protected:
    // Gives page the family (or minor) in the started cache; call before any
    // activation of the page.
    static void giveFamily(const char* page, int major) { rowOf(page)->major = static_cast<uint16_t>(major); }
    static void giveMinor(const char* page, int minor) { rowOf(page)->minor = static_cast<uint16_t>(minor); }
    static duvi_cp_row* rowOf(const char* page) {
        VUN_UTF16 cp[4];
        for (int i = 0; i < 4; ++i) cp[i] = static_cast<VUN_UTF16>(page[i]);
        auto* row = const_cast<duvi_cp_row*>(duvi_find_row(rscpmpGet(), cp));
        EXPECT_NE(row, nullptr) << page;
        static duvi_cp_row none;
        return row ? row : &none;
    }

    // An object activated for real, with the user language key when given.
    static duviCObj_t activate(const char* in, const char* out, int method, char16_t langu = 0,
                               cptest::Settings s = {}) {
        duviCObj_t o = cptest::objectFor(in, out, s.miss);
        o.broken = s.broken;
        if (langu) {
            o.ccci_explicit_langu = 1;
            o.ccci_langu = langu;
        }
        EXPECT_EQ(duviCActivate(&o), 0) << in << "->" << out;
        EXPECT_EQ(o.method, method) << in << "->" << out;
        return o;
    }
};

Bytes bytes(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

Bytes whole(duviCObj_t& o, const Bytes& in) {
    const auto r = convert(o, in, in.size() * 8 + 64);
    EXPECT_EQ(r.rc, 0) << hexOf(in);
    EXPECT_EQ(r.consumed, static_cast<ptrdiff_t>(in.size()));
    return r.out;
}

// Every JIS X 0208 character as EUC-JP, each after an ASCII letter; rows up
// to lastRow. iconv decides what is a character.
Bytes eucText(int lastRow) {
    Iconv check("UTF-16LE", "EUC-JP");
    Bytes text;
    for (int r = 0xA1; r <= lastRow; ++r)
        for (int c = 0xA1; c <= 0xFE; ++c) {
            Bytes out;
            if (!check.run({static_cast<uint8_t>(r), static_cast<uint8_t>(c)}, out) || out.size() != 2)
                continue;
            text.push_back(static_cast<uint8_t>('a' + (c % 26)));
            text.push_back(static_cast<uint8_t>(r));
            text.push_back(static_cast<uint8_t>(c));
        }
    return text;
}

Bytes through(const char* to, const char* from, const Bytes& in) {
    Bytes out;
    EXPECT_TRUE(Iconv(to, from).run(in, out)) << from << "->" << to;
    return out;
}

// EUC-JP to JIS, JIS to EUC-JP and Shift-JIS to EUC-JP take the arithmetic
// of the direct step; the tables of the ASCII page read the single bytes.
TEST_F(ConvMbFamilies, EucJpAgainstIconv) {
    CPTEST_REQUIRE_ICONV("ISO-2022-JP", "EUC-JP");
    giveFamily("1101", NLS_EUC);
    const Bytes euc = eucText(0xFE);
    ASSERT_GT(euc.size(), 6879u * 3 - 1);
    duviCObj_t toJis = activate("1101", "8200", VUNCCM_mbconv_tab);
    // Every pair wrapped in its own shift sequences, read back by iconv.
    const Bytes jis = whole(toJis, euc);
    EXPECT_EQ(hexOf(through("UTF-16LE", "ISO-2022-JP", jis)), hexOf(through("UTF-16LE", "EUC-JP", euc)));
    EXPECT_EQ(hexOf(Bytes(jis.begin(), jis.begin() + 9)),
              hexOf({'f', 0x1B, 0x24, 0x42, 0x21, 0x21, 0x1B, 0x28, 0x4A}));
    duviCObj_t fromJis = activate("8200", "1101", VUNCCM_mbconv_2022tab);
    EXPECT_EQ(hexOf(whole(fromJis, through("ISO-2022-JP", "EUC-JP", euc))), hexOf(euc));
    duviCObj_t fromSjis = activate("8008", "1101", VUNCCM_mbconv_tab);
    EXPECT_EQ(hexOf(whole(fromSjis, through("SHIFT_JIS", "EUC-JP", euc))), hexOf(euc));
}

TEST_F(ConvMbFamilies, EucJpGoldens) {
    giveFamily("1101", NLS_EUC);
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        int method;
        Bytes in;
        int rc;
        Bytes out;
        ptrdiff_t consumed;
    } cases[] = {
        // A half-width katakana leaves JIS in the Roman set, as an 8-bit byte.
        {"kana to jis", "1101", "8200", VUNCCM_mbconv_tab, {0x8E, 0xB1}, 0, {0x1B, 0x28, 0x4A, 0xB1}, 2},
        {"jis to euc",
         "8200",
         "1101",
         VUNCCM_mbconv_2022tab,
         {0x1B, 0x24, 0x42, 0x30, 0x21, 0x1B, 0x28, 0x42, 0x41},
         0,
         {0xB0, 0xA1, 0x41},
         9},
        // A lead at the very end waits for its second byte.
        {"cut pair", "1101", "8200", VUNCCM_mbconv_tab, {'a', 0xB0}, 512, {'a'}, 1},
        {"cut kana", "1101", "8200", VUNCCM_mbconv_tab, {'a', 0x8E}, 512, {'a'}, 1},
        // The JIS shift sequences do not fit: nothing of the pair is written.
        {"room", "1101", "8200", VUNCCM_mbconv_tab, {'a', 0xB0, 0xA1}, 32, {'a'}, 1},
    };
    for (const auto& c : cases) {
        duviCObj_t o = activate(c.from, c.to, c.method);
        const auto r = convert(o, c.in, c.rc == 32 ? 8 : 32);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(hexOf(r.out), hexOf(c.out)) << c.what;
        EXPECT_EQ(r.consumed, c.consumed) << c.what;
    }
}

// EUC-JP towards a single-byte page: a pair the tables reject passes whole
// (its length from the EUC structure), a lone lead at the end is one byte.
TEST_F(ConvMbFamilies, EucJpTunnel) {
    giveFamily("1101", NLS_EUC);
    cptest::runCases("1101", "1100", VUNCCM_tab_mbtunnel,
                     {
                         {"substitute",
                          {'a', 0xB0, 0xA1, 0x8E, 0xB1, 'b'},
                          {1},
                          0,
                          {'a', 0xB0, 0xA1, 0x8E, 0xB1, 'b'},
                          6,
                          2},
                         {"copy", {0xB0, 0xA1}, {3}, 0, {0xB0, 0xA1}, 2, 1},
                         {"stop", {'a', 0xB0, 0xA1}, {0}, 2048, {'a'}, 1, 0},
                         {"lead at the end", {'a', 0xB0}, {1}, 0, {'a', '#'}, 2, 1},
                     });
}

// Shift-JIS level 1 (lead bytes 0x81-0x9F): to and from JIS by the level-1
// arithmetic, towards EUC-JP only level-1 pairs. On those rows level 1 is
// Shift-JIS, so iconv is the oracle.
TEST_F(ConvMbFamilies, LevelOneAgainstIconv) {
    CPTEST_REQUIRE_ICONV("ISO-2022-JP", "EUC-JP");
    giveFamily("8004", NLS_shiftJIS_L1);
    giveFamily("1101", NLS_EUC);
    const Bytes euc = eucText(0xDE);  // rows up to 0x5E: leads up to 0x9F
    const Bytes sjis = through("SHIFT_JIS", "EUC-JP", euc);
    const Bytes jis = through("ISO-2022-JP", "EUC-JP", euc);
    duviCObj_t toJis = activate("8004", "8200", VUNCCM_mbconv_tab);
    EXPECT_EQ(hexOf(through("EUC-JP", "ISO-2022-JP", whole(toJis, sjis))), hexOf(euc));
    duviCObj_t fromJis = activate("8200", "8004", VUNCCM_mbconv_2022tab);
    EXPECT_EQ(hexOf(whole(fromJis, jis)), hexOf(sjis));
    duviCObj_t toEuc = activate("8004", "1101", VUNCCM_mbconv_tab);
    EXPECT_EQ(hexOf(whole(toEuc, sjis)), hexOf(euc));
    // Past row 0x5E the level-1 form has leads from 0xA0; a run of level-1
    // pairs shares one pair of shift sequences.
    EXPECT_EQ(hexOf(whole(fromJis, {0x1B, 0x24, 0x42, 0x5F, 0x21, 0x30, 0x21})),
              hexOf({0xA0, 0x40, 0x88, 0x9F}));
    EXPECT_EQ(hexOf(whole(toJis, {0x88, 0x9F, 0x88, 0xA0})),
              hexOf({0x1B, 0x24, 0x42, 0x30, 0x21, 0x30, 0x22, 0x1B, 0x28, 0x4A}));
    // The Asian unification page copies level-1 pairs unchanged.
    duviCObj_t fromUni = activate("6200", "8004", VUNCCM_mbconv_tab);
    EXPECT_EQ(hexOf(whole(fromUni, {0x88, 0x9F, 'a'})), hexOf({0x88, 0x9F, 'a'}));
}

// The pages that mix level 1 with a Chinese or Korean set: a level-1 pair
// takes the level-1 arithmetic, a pair of the second set the page's tables.
// The JIS output is read back by iconv: one level-1 kanji, then U+4E00.
TEST_F(ConvMbFamilies, MixedLevelOnePages) {
    CPTEST_REQUIRE_ICONV("UTF-16LE", "ISO-2022-JP");
    giveFamily("1101", NLS_EUC);
    struct Case {
        const char* page;
        int major;
        Bytes second;  // U+4E00 in the page's second set
    } cases[] = {
        {"8304", NLS_tradiCh_sJIS_L1, {0xA4, 0x40}},
        {"8404", NLS_simplCh_sJIS_L1, {0xD2, 0xBB}},
        {"8504", NLS_corea_sJIS_L1, {0xEC, 0xE9}},
    };
    for (const auto& c : cases) {
        giveFamily(c.page, c.major);
        Bytes in{0x88, 0x9F};
        in.insert(in.end(), c.second.begin(), c.second.end());
        duviCObj_t toJis = activate(c.page, "8200", VUNCCM_mbconv_tab);
        EXPECT_EQ(hexOf(through("UTF-16LE", "ISO-2022-JP", whole(toJis, in))),
                  hexOf({0x9C, 0x4E, 0x00, 0x4E}))
            << c.page;
        // Towards EUC-JP the level-1 pair by arithmetic, the other through
        // the tables of the ASCII page: one substitute.
        duviCObj_t toEuc = activate(c.page, "1101", VUNCCM_mbconv_tab);
        EXPECT_EQ(hexOf(whole(toEuc, in)), hexOf({0xB0, 0xA1, '#'})) << c.page;
        // A lead at the very end waits for its second byte.
        const auto r = convert(toEuc, {'a', 0x88}, 16);
        EXPECT_EQ(r.rc, 512) << c.page;
        EXPECT_EQ(r.consumed, 1) << c.page;
    }
}

// The byte escape towards the transliteration format: an introducer, the
// family letter and the two bytes in upper-case hex, ASCII or EBCDIC. The
// method choice gives this pair the input's own family as the language
// family, so a pair of the second set goes to the tables whatever the
// user's language; the letters of the language families are tested with the
// family set on the object.
TEST_F(ConvMbFamilies, ByteEscapesTowardsTheTransliterationFormat) {
    giveFamily("1101", NLS_GOF_A);
    giveFamily("0120", NLS_GOF_E);
    struct Case {
        const char* what;
        const char* to;
        int languMajor;  // 0: as activated
        Bytes in;
        size_t room;
        int rc;
        Bytes out;
        ptrdiff_t consumed;
    } cases[] = {
        {"level 1, ascii", "1101", 0, {'a', 0x88, 0x9F}, 16, 0, bytes("a^J889F"), 3},
        {"level 1, ebcdic",
         "0120",
         0,
         {'a', 0x88, 0x9F},
         16,
         0,
         {0x81, 0x5F, 0xD1, 0xF8, 0xF8, 0xF9, 0xC6},
         3},
        {"level 1 at the limit", "1101", 0, {0x88, 0x9F}, 6, 0, bytes("^J889F"), 2},
        {"room", "1101", 0, {'a', 0x88, 0x9F}, 6, 32, bytes("a"), 1},
        // The ASCII form has no kanji: one substitute for the pair.
        {"second set", "1101", 0, {0xE0, 0x40}, 16, 0, bytes("#"), 2},
        {"second set, japanese", "1101", NLS_shiftJIS, {0xE0, 0x40}, 16, 0, bytes("^JE040"), 2},
        {"second set, korean", "1101", NLS_corea_sJIS_L1, {0xE0, 0x40}, 16, 0, bytes("^KE040"), 2},
        {"second set, traditional", "1101", NLS_tradiCh, {0xE0, 0x40}, 16, 0, bytes("^ME040"), 2},
        {"second set, simplified", "1101", NLS_simplCh_sJIS_L1, {0xE0, 0x40}, 16, 0, bytes("^CE040"), 2},
        {"second set, hong kong", "1101", NLS_HK_PUA_Ch, {0xE0, 0x40}, 16, 0, bytes("^HE040"), 2},
    };
    for (const auto& c : cases) {
        duviCObj_t o = activate("6200", c.to, VUNCCM_mbconv_tab, u'J');
        EXPECT_EQ(o.langu_dep_in_major, NLS_AsianUni);
        if (c.languMajor) o.langu_dep_in_major = c.languMajor;
        const auto r = convert(o, c.in, c.room);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(hexOf(r.out), hexOf(c.out)) << c.what;
        EXPECT_EQ(r.consumed, c.consumed) << c.what;
    }
}

// Transliteration text towards JIS: a unit is cut by its first byte ("#"
// and three digits, "@" and four, "^" and five), reported as not served and
// read character by character through the tables; a unit cut by the input
// end waits for the rest.
TEST_F(ConvMbFamilies, TransliterationUnitsTowardsJis) {
    giveFamily("1101", NLS_GOF_A);
    giveFamily("0120", NLS_GOF_E);
    struct Case {
        const char* what;
        const char* from;
        Bytes in;
        int rc;
        Bytes out;
        ptrdiff_t consumed;
        int location;
    } cases[] = {
        {"ascii units", "1101", bytes("#123@1234^J889Fa"), 0, bytes("#123@1234^J889Fa"), 16, 123},
        {"ascii number cut", "1101", bytes("a#12"), 512, bytes("a"), 1, 0},
        {"ascii long number cut", "1101", bytes("a@123"), 512, bytes("a"), 1, 0},
        {"ascii byte escape cut", "1101", bytes("a^J88"), 512, bytes("a"), 1, 0},
        {"ebcdic unit", "0120", {0x7B, 0xF1, 0xF2, 0xF3}, 0, bytes("#123"), 4, 124},
        {"ebcdic long number cut", "0120", {0x81, 0xB5, 0xF1, 0xF2, 0xF3}, 512, bytes("a"), 1, 0},
    };
    for (const auto& c : cases) {
        duviCObj_t o = activate(c.from, "8200", VUNCCM_mbconv_tab);
        const auto r = convert(o, c.in, 64);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(hexOf(r.out), hexOf(c.out)) << c.what;
        EXPECT_EQ(r.consumed, c.consumed) << c.what;
        if (c.location) {
            EXPECT_EQ(lastError().location, c.location) << c.what;
        }
    }
}

// Between two pages of one transliteration form the units are copied whole.
// The method choice gives that pair tab, so the method is set here.
TEST_F(ConvMbFamilies, TransliterationUnitsCopiedWhole) {
    struct Case {
        const char* what;
        int major;
        Bytes in;
        size_t room;
        int broken;
        int rc;
        Bytes out;
        ptrdiff_t consumed;
    } cases[] = {
        {"ascii", NLS_GOF_A, bytes("#123@1234^J889F"), 32, 0, 0, bytes("#123@1234^J889F"), 15},
        {"ascii number, room 3", NLS_GOF_A, bytes("a#123"), 4, 0, 32, bytes("a"), 1},
        {"ascii long number, room 4", NLS_GOF_A, bytes("@1234"), 4, 0, 32, {}, 0},
        {"ascii number at the limit", NLS_GOF_A, bytes("#123"), 4, 0, 0, bytes("#123"), 4},
        {"ascii cut, broken 1", NLS_GOF_A, bytes("a@12"), 32, 1, 0, bytes("a#"), 4},
        {"ebcdic",
         NLS_GOF_E,
         {0x7B, 0xF1, 0xF2, 0xF3, 0xB5, 0xF1, 0xF2, 0xF3, 0xF4, 0x5F, 0xD1, 0xF8, 0xF8, 0xF9, 0xC6},
         32,
         0,
         0,
         {0x7B, 0xF1, 0xF2, 0xF3, 0xB5, 0xF1, 0xF2, 0xF3, 0xF4, 0x5F, 0xD1, 0xF8, 0xF8, 0xF9, 0xC6},
         15},
        {"ebcdic byte escape cut", NLS_GOF_E, {0x5F, 0xD1, 0xF8, 0xF8, 0xF9}, 32, 0, 512, {}, 0},
    };
    for (const auto& c : cases) {
        const char* in = c.major == NLS_GOF_A ? "1101" : "0120";
        const char* out = c.major == NLS_GOF_A ? "1100" : "0100";
        giveFamily(in, c.major);
        giveFamily(out, c.major);
        duviCObj_t o = activate(in, out, VUNCCM_tab, 0, {1, c.broken});
        o.method = VUNCCM_mbconv_tab;
        const auto r = convert(o, c.in, c.room);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(hexOf(r.out), hexOf(c.out)) << c.what;
        EXPECT_EQ(r.consumed, c.consumed) << c.what;
    }
}

// A UTF-16 page whose row has a minor other than 0 takes mbget_tab: UTF-16BE
// towards Shift-JIS against iconv, and UTF-16LE towards the ASCII form of the
// transliteration format, where the method choice sends little-endian input.
TEST_F(ConvMbFamilies, GetTableThroughActivation) {
    CPTEST_REQUIRE_ICONV("UTF-16BE", "CP932");
    giveMinor("4102", 1);
    giveMinor("4103", 1);
    giveFamily("1101", NLS_GOF_A);
    const Bytes sjis = through("CP932", "EUC-JP", eucText(0xB8));
    duviCObj_t be = activate("4102", "8008", VUNCCM_mbget_tab);
    EXPECT_EQ(hexOf(whole(be, through("UTF-16BE", "CP932", sjis))), hexOf(sjis));
    duviCObj_t le = activate("4103", "1101", VUNCCM_mbget_tab);
    EXPECT_EQ(hexOf(whole(le, {'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x4E})), hexOf(bytes("a##")));
    const auto r = convert(le, {'a', 0, 0x3D, 0xD8, 0x00}, 16);
    EXPECT_EQ(r.rc, 512);
    EXPECT_EQ(r.consumed, 2);
}

// Towards the system's 16-bit page a character the input tables reject
// passes unchanged (tab_mbcopy), as long as the input's structure makes it.
TEST_F(ConvMbFamilies, CopyMethodThroughActivation) {
    giveFamily("4102", NLS_VUN16);
    giveFamily("1101", NLS_EUC);
    cptest::runCases("8008", "4102", VUNCCM_tab_mbcopy,
                     {
                         {"shift-jis", {'a', 0x88, 0x9F}, {}, 0, {0x00, 'a', 0x4E, 0x9C}, 3, 0},
                         // 85 40 is no character of 8008: copied whole, not counted.
                         {"rejected pair", {0x85, 0x40, 'a'}, {}, 0, {0x85, 0x40, 0x00, 'a'}, 3, 0},
                         {"rejected byte", {0xA0}, {}, 0, {0x00, '#'}, 1, 1},
                         {"cut pair", {'a', 0x85}, {}, 512, {0x00, 'a'}, 1, 0},
                     });
    cptest::runCases("1101", "4102", VUNCCM_tab_mbcopy,
                     {{"euc pair", {'a', 0xB0, 0xA1}, {}, 0, {0x00, 'a', 0xB0, 0xA1}, 3, 0}});
}

}  // namespace
