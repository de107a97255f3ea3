// The multi-byte methods on the loadable East Asian pages: Shift-JIS to JIS
// and back against iconv and ICU, ISO-2022 input split at every byte, the
// byte escapes, the copies between pages of one family against the tables,
// the tunnel and copy methods and the UTF-16 get-table method.
#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codepage/conv_internal.h"
#include "codepage/conv_output.h"
#include "codepage/cptest_capture.h"
#include "codepage/cptest_run.h"
#include "codepage/icons.h"

namespace {

using cptest::activated;
using cptest::Bytes;
using cptest::convert;
using cptest::hexOf;
using cptest::Iconv;
using cptest::lastError;
using cptest::Settings;

class ConvMb : public cptest::StartedCacheTest {};

Bytes bytesOf(const char* s) { return Bytes(s, s + strlen(s)); }

// Runs o over in in one call with ample room.
Bytes convertWhole(duviCObj_t& o, const Bytes& in, int* rc = nullptr) {
    const auto r = convert(o, in, in.size() * 8 + 64);
    if (rc)
        *rc = r.rc;
    else
        EXPECT_EQ(r.rc, 0) << hexOf(in);
    return r.out;
}

// Text of JIS X 0208 characters, ASCII and controls as Shift-JIS (CP932 and
// JIS X 0208 agree on every character of it). Fixed seed.
Bytes japaneseSjis(size_t chars, unsigned seed) {
    std::mt19937 rnd(seed);
    Iconv toSjis("CP932", "UTF-16LE");
    Bytes text;
    for (size_t n = 0; n < chars;) {
        const unsigned r = rnd() % 10;
        if (r < 4) {
            text.push_back(static_cast<uint8_t>(r == 0 ? '\n' : 0x20 + rnd() % 0x5F));
            if (text.back() == 0x5C || text.back() == 0x7E) text.back() = 'x';
            ++n;
            continue;
        }
        // Kana and level-1 kanji through their JIS row and cell.
        const uint16_t u = r < 7 ? static_cast<uint16_t>(0x3041 + rnd() % 0x53)
                                 : static_cast<uint16_t>(0x4E00 + rnd() % 0x5000);
        Bytes in{static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8)}, out;
        if (!toSjis.run(in, out) || out.size() != 2) continue;
        Bytes euc;
        Iconv check("EUC-JP", "CP932");
        if (!check.run(out, euc) || euc.size() != 2) continue;  // vendor rows
        text.insert(text.end(), out.begin(), out.end());
        ++n;
    }
    return text;
}

TEST_F(ConvMb, ShiftJisToJisDecodesAsTheInput) {
    CPTEST_REQUIRE_ICONV("UTF-8", "ISO-2022-JP");
    for (const char* from : {"8000", "8008"}) {
        const Bytes sjis = japaneseSjis(3000, 1);
        duviCObj_t o = activated(from, "8200");
        ASSERT_EQ(o.method, VUNCCM_mbconv_tab);
        const Bytes jis = convertWhole(o, sjis);
        Bytes a, b;
        ASSERT_TRUE(Iconv("UTF-8", "ISO-2022-JP").run(jis, a)) << from;
        ASSERT_TRUE(Iconv("UTF-8", "CP932").run(sjis, b));
        EXPECT_EQ(std::string(a.begin(), a.end()), std::string(b.begin(), b.end())) << from;
        // And back through mbconv_2022tab.
        duviCObj_t back = activated("8200", from);
        ASSERT_EQ(back.method, VUNCCM_mbconv_2022tab);
        EXPECT_EQ(hexOf(convertWhole(back, jis)), hexOf(sjis)) << from;
    }
}

TEST_F(ConvMb, ShiftJisRunsShareOneShiftPair) {
    duviCObj_t o = activated("8008", "8200");
    // Two kanji in a row take one ESC $ B ... ESC ( J around both.
    const Bytes out = convertWhole(o, {0x88, 0x9F, 0x88, 0xA0});
    EXPECT_EQ(hexOf(out), hexOf({0x1B, 0x24, 0x42, 0x30, 0x21, 0x30, 0x22, 0x1B, 0x28, 0x4A}));
}

// ICU's ISO-2022-JP text of mixed Japanese, read by mbconv_2022tab into
// Shift-JIS, equals ICU's windows-31j text of the same characters.
TEST_F(ConvMb, JisInputAgainstIcu) {
    const Bytes sjis = japaneseSjis(2000, 2);
    UErrorCode e = U_ZERO_ERROR;
    UConverter* from = ucnv_open("windows-31j", &e);
    UConverter* to = ucnv_open("ISO-2022-JP", &e);
    ASSERT_TRUE(U_SUCCESS(e));
    std::vector<char> jis(sjis.size() * 4);
    char* target = jis.data();
    const char* source = reinterpret_cast<const char*>(sjis.data());
    ucnv_convertEx(to, from, &target, jis.data() + jis.size(), &source, source + sjis.size(), nullptr,
                   nullptr, nullptr, nullptr, true, true, &e);
    ASSERT_TRUE(U_SUCCESS(e));
    ucnv_close(from);
    ucnv_close(to);
    duviCObj_t o = activated("8200", "8008");
    EXPECT_EQ(hexOf(convertWhole(o, Bytes(jis.data(), target))), hexOf(sjis));
}

// JIS input cut at every byte and converted in two calls with broken 2
// equals one call: the shift mode travels in the object (also across a
// re-activation between the calls). With broken 0 every call starts in
// one-byte mode.
TEST_F(ConvMb, JisSplitAtEveryByte) {
    const Bytes jis = {'a',  0x1B, 0x24, 0x42, 0x30, 0x21, 0x24, 0x22, 0x1B, 0x28, 0x42, 'b',
                       0x1B, 0x24, 0x42, 0x21, 0x21, 0x1B, 0x28, 0x4A, 'c',  0x1B, 0x24, 0x42};
    for (const char* to : {"8008", "4103"}) {
        SCOPED_TRACE(to);
        duviCObj_t one = activated("8200", to, {1, 2});
        const Bytes want = convertWhole(one, jis);
        for (size_t cut = 0; cut <= jis.size(); ++cut) {
            for (bool reactivate : {false, true}) {
                duviCObj_t o = activated("8200", to, {1, 2});
                Bytes first(jis.begin(), jis.begin() + static_cast<ptrdiff_t>(cut));
                auto r1 = convert(o, first, 200);
                if (reactivate) o.timestamp = 0;
                Bytes rest(jis.begin() + r1.consumed, jis.end());
                auto r2 = convert(o, rest, 200);
                EXPECT_EQ(r2.rc, 0) << cut;
                Bytes got = r1.out;
                got.insert(got.end(), r2.out.begin(), r2.out.end());
                EXPECT_EQ(hexOf(got), hexOf(want)) << "cut " << cut << (reactivate ? " re-activated" : "");
            }
        }
    }
    // broken 0: the second half of 'ESC $ B | 0!' is read as ASCII "0!".
    duviCObj_t o = activated("8200", "8008", {1, 0});
    EXPECT_EQ(convert(o, {0x1B, 0x24, 0x42}, 8).consumed, 3);
    EXPECT_EQ(in_last_2022_used(&o), 0u);
    EXPECT_EQ(hexOf(convertWhole(o, {0x30, 0x21})), hexOf({0x30, 0x21}));
}

// Bytes outside JIS go to the page's tables, which apply the miss mode:
// substitute and count, copy, or stop at the character.
TEST_F(ConvMb, JisMissModes) {
    const Bytes jis = {0x1B, 0x24, 0x42, 0x30, 0x21, 0x30, 0xFF, 0x30,
                       0x21, 0x1B, 0x28, 0x42, 0x41, 0x80, 0x41};
    struct Case {
        int miss, rc;
        Bytes out;
        ptrdiff_t consumed;
        uint32_t subst;
    } cases[] = {
        {1, 0, {0x88, 0x9F, '#', '#', 0x88, 0x9F, 0x41, '#', 0x41}, 15, 3},
        {0, 2048, {0x88, 0x9F}, 5, 0},
    };
    for (const auto& c : cases) {
        duviCObj_t o = activated("8200", "8008", {c.miss});
        const auto r = convert(o, jis, 32);
        EXPECT_EQ(r.rc, c.rc) << c.miss;
        EXPECT_EQ(hexOf(r.out), hexOf(c.out)) << c.miss;
        EXPECT_EQ(r.consumed, c.consumed) << c.miss;
        EXPECT_EQ(o.noof_subst, c.subst) << c.miss;
    }
}

// An escape or a pair cut by the input end waits for the rest, also where
// the page's tables would read the escape byte as a control.
TEST_F(ConvMb, JisCutEscapeWaits) {
    struct Case {
        const char* what;
        Bytes in;
        int broken, rc;
        Bytes out;
        ptrdiff_t consumed;
    } cases[] = {
        {"escape", {'a', 0x1B, 0x24}, 0, 512, {'a'}, 1},
        {"pair", {'a', 0x1B, 0x24, 0x42, 0x30}, 0, 512, {'a'}, 4},
        {"escape, broken 1", {'a', 0x1B, 0x28}, 1, 0, {'a', '#'}, 3},
    };
    for (const auto& c : cases) {
        duviCObj_t o = activated("8008", "8000", {1, c.broken});
        o.method = VUNCCM_mbconv_tab;
        o.in_major = NLS_JIS;
        o.out_major = NLS_shiftJIS;
        const auto r = convert(o, c.in, 16);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(hexOf(r.out), hexOf(c.out)) << c.what;
        EXPECT_EQ(r.consumed, c.consumed) << c.what;
    }
}

TEST_F(ConvMb, JisOutputTooSmallIsCharCodeTooLong) {
    duviCObj_t o = activated("8200", "8008");
    const Bytes jis = {0x1B, 0x24, 0x42, 0x30, 0x21, 0x30, 0x22, 0x1B, 0x28, 0x42, 'z'};
    auto r = convert(o, jis, 4);
    EXPECT_EQ(r.rc, 32);
    EXPECT_EQ(r.consumed, 0);
    EXPECT_EQ(lastError().text, u"char code too long");
    EXPECT_EQ(lastError().location, 121);
    r = convert(o, jis, 5);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(hexOf(r.out), hexOf({0x88, 0x9F, 0x88, 0xA0, 'z'}));
}

// The byte escape of the transliteration format, ASCII and EBCDIC, with its
// room check.
TEST_F(ConvMb, ByteEscapes) {
    struct Case {
        int outMajor;
        size_t room;
        int rc;
        Bytes out;
    } cases[] = {
        {NLS_GOF_A, 6, 0, bytesOf("^J889F")},
        {NLS_GOF_E, 6, 0, {0x5F, 0xD1, 0xF8, 0xF8, 0xF9, 0xC6}},
        {NLS_GOF_A, 5, 32, {}},
    };
    for (const auto& c : cases) {
        duviCObj_t o = activated("8008", "8200");
        o.out_major = c.outMajor;
        const auto r = convert(o, {0x88, 0x9F}, c.room);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(hexOf(r.out), hexOf(c.out));
        EXPECT_EQ(r.consumed, c.rc ? 0 : 2);
    }
    // EUC input: the E family.
    duviCObj_t o = activated("8008", "8200");
    o.in_major = NLS_EUC;
    o.out_major = NLS_GOF_A;
    EXPECT_EQ(hexOf(convertWhole(o, {0xB0, 0xA1})), hexOf(bytesOf("^EB0A1")));
    // Transliteration units copied whole towards the same format; a cut one
    // is incomplete.
    o.in_major = NLS_GOF_A;
    EXPECT_EQ(hexOf(convertWhole(o, bytesOf("^J889F#123@1234"))), hexOf(bytesOf("^J889F#123@1234")));
    EXPECT_EQ(convert(o, bytesOf("^J88"), 20).rc, 512);
}

// The direct step's arithmetic by family, on objects given the families:
// goldens from the rules. Input of the 16-bit page takes the direct step of
// the family that active_major names; a first byte below 0x20 and the
// families without a direct step there go to the input tables (the Chinese
// families are told apart by their byte escape).
TEST_F(ConvMb, DirectStepGoldens) {
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        int inMajor, outMajor;
        Bytes in, out;
        int active = 0;
    } cases[] = {
        // EUC towards JIS: each character in its own shift sequences.
        {"euc jis",
         "8008",
         "8200",
         NLS_EUC,
         NLS_JIS,
         {0xB0, 0xA1, 0xB0, 0xA1},
         {0x1B, 0x24, 0x42, 0x30, 0x21, 0x1B, 0x28, 0x4A, 0x1B, 0x24, 0x42, 0x30, 0x21, 0x1B, 0x28, 0x4A}},
        {"euc level-1", "8008", "8200", NLS_EUC, NLS_shiftJIS_L1, {0xB0, 0xA1}, {0x88, 0x9F}},
        {"euc level-1 first", "8008", "8200", NLS_EUC, NLS_shiftJIS_L1, {0xA1, 0xA1}, {0x81, 0x40}},
        {"euc level-1 last", "8008", "8200", NLS_EUC, NLS_shiftJIS_L1, {0xD0, 0xFE}, {0x98, 0xFC}},
        // Past the rows of level 1 the tables read two half-width katakana,
        // which the JIS page lacks.
        {"euc past level-1", "8008", "8200", NLS_EUC, NLS_shiftJIS_L1, {0xD1, 0xA1, 0x61}, {'#', '#', 0x61}},
        {"euc sjis", "8008", "8200", NLS_EUC, NLS_shiftJIS, {0xB0, 0xA1, 0x8E, 0xB1}, {0x88, 0x9F, 0xB1}},
        {"sjis euc",
         "8008",
         "8200",
         NLS_shiftJIS,
         NLS_EUC,
         {0x88, 0x9F, 0x82, 0xA0},
         {0xB0, 0xA1, 0xA4, 0xA2}},
        {"level-1 euc", "8008", "8200", NLS_shiftJIS_L1, NLS_EUC, {0x88, 0x9F}, {0xB0, 0xA1}},
        {"jis euc",
         "8200",
         "8008",
         NLS_JIS,
         NLS_EUC,
         {0x1B, 0x24, 0x42, 0x30, 0x21, 0x1B, 0x28, 0x42, 0x41},
         {0xB0, 0xA1, 0x41}},
        {"jis level-1",
         "8200",
         "8008",
         NLS_JIS,
         NLS_shiftJIS_L1,
         {0x1B, 0x24, 0x42, 0x5F, 0x21},
         {0xA0, 0x40}},
        {"16-bit hong kong",
         "8000",
         "8300",
         NLS_VUN16,
         NLS_GOF_A,
         {0x88, 0x9F},
         bytesOf("^H889F"),
         NLS_HK_PUA_Ch},
        {"16-bit big5", "8000", "8300", NLS_VUN16, NLS_GOF_A, {0x88, 0x9F}, bytesOf("^M889F"), NLS_tradiCh},
        // U+4E9C of the Shift-JIS tables has no Big5 form.
        {"16-bit second hong kong family",
         "8000",
         "8300",
         NLS_VUN16,
         NLS_GOF_A,
         {0x88, 0x9F},
         {'#'},
         NLS_HK_U31_Ch},
        {"16-bit without a family", "8000", "8300", NLS_VUN16, NLS_GOF_A, {0x88, 0x9F}, {'#'}, NLS_not},
        {"16-bit as its own family", "8000", "8300", NLS_VUN16, NLS_GOF_A, {0x88, 0x9F}, {'#'}, NLS_VUN16},
        // JIS reads the escape unless it is the first byte of the turn.
        {"16-bit jis",
         "8008",
         "8000",
         NLS_VUN16,
         NLS_shiftJIS,
         {'a', 0x1B, 0x24, 0x42, 0x30, 0x21},
         {'a', 0x88, 0x9F},
         NLS_JIS},
        {"16-bit blank first",
         "8008",
         "8000",
         NLS_VUN16,
         NLS_shiftJIS,
         {0x20, 0x1B, 0x24, 0x42, 0x30, 0x21},
         {0x20, 0x88, 0x9F},
         NLS_JIS},
        {"16-bit control first",
         "8008",
         "8000",
         NLS_VUN16,
         NLS_shiftJIS,
         {0x1B, 0x24, 0x42, 0x30, 0x21},
         {0x1B, 0x24, 0x42, 0x30, 0x21},
         NLS_JIS},
    };
    for (const auto& c : cases) {
        duviCObj_t o = activated(c.from, c.to);
        o.in_major = c.inMajor;
        o.out_major = c.outMajor;
        if (c.inMajor == NLS_VUN16) {
            o.method = VUNCCM_mbconv_tab;
            o.active_major = c.active;
        }
        const auto r = convert(o, c.in, 32);
        EXPECT_EQ(r.rc, 0) << c.what;
        EXPECT_EQ(hexOf(r.out), hexOf(c.out)) << c.what;
        EXPECT_EQ(r.consumed, static_cast<ptrdiff_t>(c.in.size())) << c.what;
    }
}

// An algorithmic converter whose output does not fit ends the run with
// "char code too long" at the location of the input family, nothing of the
// character consumed; an EUC pair the direct step does not serve is
// reported and goes to the tables.
TEST_F(ConvMb, CharCodeTooLongNamesTheInputFamily) {
    struct Case {
        const char* what;
        int inMajor, outMajor;
        Bytes in;
        size_t room;
        int rc, location;
    } cases[] = {
        {"euc to jis", NLS_EUC, NLS_JIS, {0xB0, 0xA1}, 2, 32, 120},
        {"shift-jis to euc", NLS_shiftJIS, NLS_EUC, {0x88, 0x9F}, 1, 32, 122},
        {"level 1 to euc", NLS_shiftJIS_L1, NLS_EUC, {0x88, 0x9F}, 1, 32, 125},
        {"big5 and level 1 to euc", NLS_tradiCh_sJIS_L1, NLS_EUC, {0x88, 0x9F}, 1, 32, 152},
        {"gb and level 1 to euc", NLS_simplCh_sJIS_L1, NLS_EUC, {0x88, 0x9F}, 1, 32, 153},
        {"korean and level 1 to euc", NLS_corea_sJIS_L1, NLS_EUC, {0x88, 0x9F}, 1, 32, 154},
        {"euc to shift-jis", NLS_EUC, NLS_shiftJIS, {0xB0, 0xA1}, 1, 32, 120},
        {"shift-jis to jis", NLS_shiftJIS, NLS_JIS, {0x88, 0x9F}, 2, 32, 122},
        {"unification page to euc", NLS_AsianUni, NLS_EUC, {0x88, 0x9F}, 1, 32, 155},
        // The tables read B0 and A1 as half-width katakana.
        {"euc not served", NLS_EUC, NLS_not, {0xB0, 0xA1, 'a'}, 8, 0, 128},
    };
    for (const auto& c : cases) {
        duviCObj_t o = activated("8008", "8200");
        ASSERT_EQ(o.method, VUNCCM_mbconv_tab);
        o.in_major = c.inMajor;
        o.out_major = c.outMajor;
        rscpce_clear_error();
        const auto r = convert(o, c.in, c.room);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        const auto e = lastError();
        EXPECT_EQ(e.location, c.location) << c.what;
        if (c.rc) {
            EXPECT_EQ(r.consumed, 0) << c.what;
            EXPECT_EQ(r.written, 0) << c.what;
            EXPECT_EQ(e.text, u"char code too long") << c.what;
            EXPECT_EQ(e.id, u"F42") << c.what;
        } else {
            EXPECT_EQ(r.consumed, 3) << c.what;
            EXPECT_EQ(e.text, u"from EUC to .. (not impl)") << c.what;
            EXPECT_EQ(e.par1, u"EUC ") << c.what;
            EXPECT_EQ(e.par2, u"... ") << c.what;
        }
    }
}

// A pair copied between pages of one family needs room for both bytes.
TEST_F(ConvMb, FamilyCopyNeedsRoomForThePair) {
    for (size_t room : {1u, 2u}) {
        duviCObj_t o = activated("8000", "6200");
        ASSERT_EQ(o.method, VUNCCM_mbconv_tab);
        const auto r = convert(o, {0x88, 0x9F}, room);
        EXPECT_EQ(r.rc, room == 2 ? 0 : 32) << room;
        EXPECT_EQ(hexOf(r.out), room == 2 ? hexOf({0x88, 0x9F}) : "") << room;
        EXPECT_EQ(r.consumed, room == 2 ? 2 : 0) << room;
    }
}

// Pairs that level 1 does not copy as they are. A Shift-JIS trail outside
// level 1 makes one broken character of both bytes (its further substitute
// is the one mbc_copy 2 adds per byte). A level-1 pair towards a page of
// another family is copied whole when copying is allowed; towards
// Shift-JIS only where the target writes the same bytes, else the tables
// read it (their lead 0x85 has no 0x40) with the page's own broken length.
TEST_F(ConvMb, PairsLevelOneDoesNotCopy) {
    struct Case {
        const char* what;
        const char* to;
        int inMajor, outMajor, mbcCopy;
        Bytes in, out;
        uint32_t substitutes;
    } cases[] = {
        {"trail past level 1",
         "8000",
         NLS_shiftJIS,
         NLS_shiftJIS_L1,
         2,
         {0x88, 0xFD, 0x41},
         {'#', '#', 0x41},
         1},
        {"utf-16 copied",
         "4102",
         NLS_shiftJIS_L1,
         NLS_UTF_16h,
         1,
         {0x88, 0x9F, 0x61},
         {0x88, 0x9F, 0, 0x61},
         0},
        {"utf-16", "4102", NLS_shiftJIS_L1, NLS_UTF_16h, 2, {0x88, 0x9F, 0x61}, {0x4E, 0x9C, 0, 0x61}, 0},
        {"shift-jis copying",
         "8000",
         NLS_shiftJIS_L1,
         NLS_shiftJIS,
         1,
         {0x85, 0x40, 0x61},
         {'#', 0x40, 0x61},
         1},
        {"shift-jis", "8000", NLS_shiftJIS_L1, NLS_shiftJIS, 2, {0x85, 0x40, 0x61}, {'#', 0x40, 0x61}, 1},
    };
    for (const auto& c : cases) {
        duviCObj_t o = activated("8008", c.to);
        ASSERT_EQ(o.in_space_len, 1) << c.what;
        o.method = VUNCCM_mbconv_tab;
        o.in_major = c.inMajor;
        o.out_major = c.outMajor;
        h_mbc_copy = c.mbcCopy;
        const auto r = convert(o, c.in, 16);
        h_mbc_copy = 2;
        EXPECT_EQ(r.rc, 0) << c.what;
        EXPECT_EQ(hexOf(r.out), hexOf(c.out)) << c.what;
        EXPECT_EQ(o.noof_subst, c.substitutes) << c.what;
    }
}

// EUC towards a level-1 page writes the pair by arithmetic only into room
// for both bytes.
TEST_F(ConvMb, EucLevelOneNeedsRoomForThePair) {
    for (size_t room : {1u, 2u}) {
        duviCObj_t o = activated("8008", "8200");
        o.in_major = NLS_EUC;
        o.out_major = NLS_shiftJIS_L1;
        const auto r = convert(o, {0xB0, 0xA1}, room);
        EXPECT_EQ(r.rc, room == 2 ? 0 : 32) << room;
        EXPECT_EQ(hexOf(r.out), room == 2 ? hexOf({0x88, 0x9F}) : "") << room;
        EXPECT_EQ(r.consumed, room == 2 ? 2 : 0) << room;
    }
}

// What each family's direct step takes, at the bounds of its bytes: a pair
// it takes comes out as its byte escape, a last byte that may begin a
// character is incomplete, everything else goes to the tables (Latin-1
// input tables here, so that every byte is a character of its own there).
TEST_F(ConvMb, DirectStepBounds) {
    enum Expect { kEscape, kTables, kCut };
    struct Case {
        int major;
        Bytes in;
        Expect expect;
        const char* escape = nullptr;
    } cases[] = {
        {NLS_tradiCh, {0x81}, kCut},
        {NLS_tradiCh, {0x80}, kTables},
        {NLS_tradiCh, {0x81, 0x40}, kEscape, "^M8140"},
        {NLS_tradiCh, {0x80, 0x40}, kTables},
        {NLS_tradiCh, {0x81, 0x3F}, kTables},
        {NLS_GBK_Ch, {0x81}, kCut},
        {NLS_GBK_Ch, {0x80}, kTables},
        {NLS_GBK_Ch, {0x81, 0x40}, kEscape, "^C8140"},
        {NLS_corea, {0xA0}, kCut},
        {NLS_corea, {0x9F}, kTables},
        {NLS_corea, {0x81, 0x40}, kEscape, "^K8140"},
        {NLS_HK_PUA_Ch, {0x81}, kCut},
        {NLS_HK_PUA_Ch, {0x80}, kTables},
        {NLS_HK_PUA_Ch, {0x81, 0x40}, kEscape, "^H8140"},
        {NLS_HK_U31_Ch, {0x81}, kCut},
        {NLS_HK_U31_Ch, {0x80}, kTables},
        {NLS_HK_U31_Ch, {0x81, 0x40}, kEscape, "^H8140"},
        {NLS_2312_80_Ch, {0xA1}, kCut},
        {NLS_2312_80_Ch, {0xA0}, kTables},
        {NLS_2312_80_Ch, {0xA1, 0xA1}, kEscape, "^CA1A1"},
        {NLS_2312_80_Ch, {0xA0, 0xA1, 0x61}, kTables},
        {NLS_2312_80_Ch, {0xA1, 0xA0}, kTables},
        {NLS_EUC, {0xA1}, kCut},
        {NLS_EUC, {0x8E}, kCut},
        {NLS_EUC, {0xA0}, kTables},
        {NLS_EUC, {0xA1, 0xA1}, kEscape, "^EA1A1"},
        {NLS_EUC, {0xFE, 0xFE}, kEscape, "^EFEFE"},
        {NLS_EUC, {0xA0, 0xA1, 0x61}, kTables},
        {NLS_EUC, {0xA1, 0xA0}, kTables},
        {NLS_EUC, {0xA1, 0xFF, 0x61}, kTables},
        {NLS_shiftJIS, {0x81}, kCut},
        {NLS_shiftJIS, {0x9F}, kCut},
        {NLS_shiftJIS, {0xE0}, kCut},
        {NLS_shiftJIS, {0x80}, kTables},
        {NLS_shiftJIS, {0xA0}, kTables},
        {NLS_shiftJIS, {0xDF}, kTables},
        {NLS_shiftJIS, {0x81, 0x40}, kEscape, "^J8140"},
        {NLS_shiftJIS, {0x9F, 0x7E}, kEscape, "^J9F7E"},
        {NLS_shiftJIS, {0xE0, 0x80}, kEscape, "^JE080"},
        {NLS_shiftJIS, {0x81, 0x3F}, kTables},
        {NLS_shiftJIS, {0x81, 0x7F}, kTables},
        {NLS_shiftJIS, {0x80, 0x40}, kTables},
        {NLS_shiftJIS_L1, {0x81}, kCut},
        {NLS_shiftJIS_L1, {0x9F}, kCut},
        {NLS_shiftJIS_L1, {0x80}, kTables},
        {NLS_shiftJIS_L1, {0x80, 0x40}, kTables},
        {NLS_shiftJIS_L1, {0xA0}, kTables},
        {NLS_shiftJIS_L1, {0x81, 0x40}, kEscape, "^J8140"},
        {NLS_shiftJIS_L1, {0x9F, 0xFC}, kEscape, "^J9FFC"},
        {NLS_shiftJIS_L1, {0x81, 0x7F}, kTables},
        {NLS_shiftJIS_L1, {0x9F, 0xFD}, kTables},
        {NLS_shiftJIS_L1, {0xA0, 0x40}, kTables},
        {NLS_tradiCh_sJIS_L1, {0x81}, kCut},
        {NLS_tradiCh_sJIS_L1, {0x80}, kTables},
        {NLS_tradiCh_sJIS_L1, {0x88, 0x9F}, kEscape, "^J889F"},
        {NLS_tradiCh_sJIS_L1, {0xA0, 0x40}, kEscape, "^MA040"},
        {NLS_tradiCh_sJIS_L1, {0x9F, 0x7F}, kTables},
        {NLS_tradiCh_sJIS_L1, {0xA0, 0x3F}, kTables},
        {NLS_simplCh_sJIS_L1, {0x81}, kCut},
        {NLS_simplCh_sJIS_L1, {0x80}, kTables},
        {NLS_simplCh_sJIS_L1, {0x9F}, kCut},
        {NLS_simplCh_sJIS_L1, {0xA0}, kTables},
        {NLS_simplCh_sJIS_L1, {0xA1}, kCut},
        {NLS_simplCh_sJIS_L1, {0xA1, 0xA1}, kEscape, "^CA1A1"},
        {NLS_simplCh_sJIS_L1, {0xA0, 0xA1, 0x61}, kTables},
        {NLS_simplCh_sJIS_L1, {0xA1, 0xA0}, kTables},
        {NLS_corea_sJIS_L1, {0x81}, kCut},
        {NLS_corea_sJIS_L1, {0x80}, kTables},
        {NLS_corea_sJIS_L1, {0x81, 0x7F}, kEscape, "^K817F"},
        {NLS_corea_sJIS_L1, {0x80, 0x7F}, kTables},
        {NLS_corea_sJIS_L1, {0x81, 0x3F}, kTables},
        {NLS_AsianUni, {0x81}, kCut},
        {NLS_AsianUni, {0x81, 0x7F}, kEscape, "^K817F"},
        {NLS_AsianUni, {0x80, 0x7F}, kTables},
    };
    for (const auto& c : cases) {
        duviCObj_t o = activated("1100", "8300");
        o.method = VUNCCM_mbconv_tab;
        o.out_major = NLS_GOF_A;
        o.langu_dep_in_major = NLS_corea;  // the letter of an NLS_AsianUni character
        duviCObj_t tables = o;
        o.in_major = c.major;
        const auto r = convert(o, c.in, 16);
        const std::string what = std::to_string(c.major) + ": " + hexOf(c.in);
        if (c.expect == kCut) {
            EXPECT_EQ(r.rc, 512) << what;
            EXPECT_EQ(r.consumed, 0) << what;
            continue;
        }
        EXPECT_EQ(r.rc, 0) << what;
        const Bytes want = c.expect == kEscape ? bytesOf(c.escape) : convert(tables, c.in, 16).out;
        EXPECT_EQ(hexOf(r.out), hexOf(want)) << what;
        if (c.expect == kTables) {
            EXPECT_NE(r.out.empty() ? 0 : r.out[0], '^') << what;
        }
    }
}

// Each family's letter in the EBCDIC form of the byte escape.
TEST_F(ConvMb, EbcdicEscapeLetters) {
    struct Case {
        int major;
        Bytes in;
        uint8_t letter;
    } cases[] = {
        {NLS_tradiCh, {0x81, 0x40}, 0xD4}, {NLS_GBK_Ch, {0x81, 0x40}, 0xC3},
        {NLS_corea, {0x81, 0x40}, 0xD2},   {NLS_HK_PUA_Ch, {0x81, 0x40}, 0xC8},
        {NLS_EUC, {0xA1, 0xA1}, 0xC5},
    };
    for (const auto& c : cases) {
        duviCObj_t o = activated("1100", "8300");
        o.method = VUNCCM_mbconv_tab;
        o.out_major = NLS_GOF_E;
        o.in_major = c.major;
        const auto r = convert(o, c.in, 16);
        EXPECT_EQ(r.rc, 0) << c.major;
        const Bytes digits =
            c.major == NLS_EUC ? Bytes{0xC1, 0xF1, 0xC1, 0xF1} : Bytes{0xF8, 0xF1, 0xF4, 0xF0};
        Bytes want{0x5F, c.letter};
        want.insert(want.end(), digits.begin(), digits.end());
        EXPECT_EQ(hexOf(r.out), hexOf(want)) << c.major;
    }
}

// With copying allowed, a pair that a family copies towards another family
// comes out whole; one it does not copy goes out a byte at a time, and a
// second byte that leads a pair then waits for its trail. The pages' own
// tables on both sides, so the target keeps every pair they read.
TEST_F(ConvMb, ConditionalCopiesBetweenFamilies) {
    struct Case {
        const char* page;
        int inMajor, outMajor;
        Bytes in;
        int rc;
        Bytes out;
        size_t room = 16;
    } cases[] = {
        {"8300", NLS_tradiCh, NLS_AsianUni, {0xA4, 0xA1}, 0, {0xA4, 0xA1}},
        // Room for the pair exactly, and for less.
        {"8300", NLS_tradiCh, NLS_AsianUni, {0xA4, 0xA1}, 0, {0xA4, 0xA1}, 2},
        {"8300", NLS_tradiCh, NLS_AsianUni, {0xA4, 0xA1}, 32, {}, 1},
        // Shift-JIS towards a family it has no rule for: byte by byte.
        {"8000", NLS_shiftJIS, NLS_corea, {0x88, 0x9F}, 512, {0x88}, 1},
        {"8000", NLS_shiftJIS, NLS_corea, {0x88, 0x9F}, 32, {}, 0},
        {"8300", NLS_tradiCh, NLS_tradiCh_sJIS_L1, {0xA4, 0xA1}, 0, {0xA4, 0xA1}},
        {"8400", NLS_GBK_Ch, NLS_2312_80_Ch, {0xA1, 0xA1}, 0, {0xA1, 0xA1}},
        {"8400", NLS_GBK_Ch, NLS_simplCh_sJIS_L1, {0xB0, 0xA1}, 0, {0xB0, 0xA1}},
        {"8400", NLS_GBK_Ch, NLS_AsianUni, {0xA1, 0xA1}, 0, {0xA1, 0xA1}},
        // Outside the condition: the lead alone, then a cut pair.
        {"8400", NLS_GBK_Ch, NLS_2312_80_Ch, {0xA1, 0xA0}, 512, {0xA1}},
        {"8300", NLS_AsianUni, NLS_tradiCh, {0xA4, 0xA1}, 0, {0xA4, 0xA1}},
        {"8300", NLS_AsianUni, NLS_tradiCh_sJIS_L1, {0xA4, 0xA1}, 0, {0xA4, 0xA1}},
        {"8400", NLS_AsianUni, NLS_GBK_Ch, {0xA1, 0xA1}, 0, {0xA1, 0xA1}},
        {"8400", NLS_AsianUni, NLS_2312_80_Ch, {0xB0, 0xA1}, 0, {0xB0, 0xA1}},
        {"8400", NLS_AsianUni, NLS_simplCh_sJIS_L1, {0xA1, 0xA1}, 0, {0xA1, 0xA1}},
    };
    for (const auto& c : cases) {
        duviCObj_t o = cptest::objectFor(c.page, c.page, 3);
        o.ctrlcodes = 1;
        o.ownCh = 0;
        o.do_filter = 1;
        ASSERT_EQ(duviCActivate(&o), 0) << c.page;
        o.method = VUNCCM_mbconv_tab;
        o.in_major = c.inMajor;
        o.out_major = c.outMajor;
        const auto r = convert(o, c.in, c.room);
        const std::string what =
            std::to_string(c.inMajor) + "->" + std::to_string(c.outMajor) + " " + hexOf(c.in);
        EXPECT_EQ(r.rc, c.rc) << what;
        EXPECT_EQ(hexOf(r.out), hexOf(c.out)) << what;
    }
}

// Copying allowed by the cache's setting, misses substituted: a pair that
// the input tables reject is copied whole where its family rule copies any
// pair, and goes through the tables (as tab reads it) where the family copy
// keeps only what the target writes the same.
TEST_F(ConvMb, UnificationPairsTheInputTablesReject) {
    struct Case {
        int outMajor;
        Bytes in;
        bool copied;
        int languMajor = NLS_tradiCh;
        const char* page = "8300";
        int inMajor = NLS_AsianUni;
    } cases[] = {
        {NLS_tradiCh, {0xA0, 0x80}, false},
        {NLS_tradiCh_sJIS_L1, {0xA0, 0x80}, false},
        {NLS_tradiCh, {0xA4, 0x80}, false},
        {NLS_tradiCh, {0x9F, 0xFF, 0x61}, true},
        {NLS_GBK_Ch, {0xA1, 0xFF, 0x61}, false},
        {NLS_2312_80_Ch, {0xA1, 0xFF, 0x61}, false},
        {NLS_simplCh_sJIS_L1, {0xA1, 0xFF, 0x61}, false},
        {NLS_GBK_Ch, {0xA0, 0xFF}, true},
        {NLS_GBK_Ch, {0xA1, 0xA0, 0x61}, true},
        {NLS_GBK_Ch, {0xFF, 0xA1, 0x61}, false, NLS_tradiCh, "8400"},
        {NLS_corea, {0xA1, 0xFF, 0x61}, false},
        {NLS_HK_PUA_Ch, {0xA1, 0xFF}, true},
        {NLS_shiftJIS, {0xE0, 0x80, 0x20}, false},
        {NLS_shiftJIS, {0xFE, 0xFF, 0x61}, false},
        {NLS_shiftJIS, {0xA0, 0x80}, true},
        // Towards the transliteration format without a family letter.
        {NLS_GOF_A, {0xA0, 0x80}, true, NLS_AsianUni},
        // The conditional copies of the Big5 and GBK families.
        {NLS_tradiCh_sJIS_L1, {0xA0, 0x80}, false, NLS_tradiCh, "8300", NLS_tradiCh},
        {NLS_tradiCh_sJIS_L1, {0x9F, 0xFF, 0x61}, true, NLS_tradiCh, "8300", NLS_tradiCh},
        {NLS_2312_80_Ch, {0xA0, 0xFF, 0x61}, true, NLS_tradiCh, "8400", NLS_GBK_Ch},
    };
    for (const auto& c : cases) {
        duviCObj_t o = cptest::objectFor(c.page, c.page, 1);
        o.ctrlcodes = 1;
        o.ownCh = 0;
        o.do_filter = 1;
        ASSERT_EQ(duviCActivate(&o), 0);
        o.method = VUNCCM_tab;
        const Bytes tables = convertWhole(o, c.in);
        ASSERT_NE(hexOf(tables), hexOf(c.in)) << "the tables reject " << hexOf(c.in);
        o.method = VUNCCM_mbconv_tab;
        o.in_major = c.inMajor;
        o.out_major = c.outMajor;
        o.langu_dep_in_major = c.languMajor;
        h_mbc_copy = 1;
        const auto r = convert(o, c.in, 16);
        h_mbc_copy = 2;
        const std::string what = std::to_string(c.outMajor) + " " + hexOf(c.in);
        EXPECT_EQ(r.rc, 0) << what;
        EXPECT_EQ(hexOf(r.out), hexOf(c.copied ? c.in : tables)) << what;
    }
}

// Copies between pages of one family keep only what the target maps to the
// same bytes: through mbconv_tab a pair comes out unchanged exactly when the
// tables (tab on the same object) write it unchanged. Pairs whose direct
// step is no copy follow their own rules and are not compared.
TEST_F(ConvMb, FamilyCopiesAgreeWithTheTables) {
    for (const auto& pair : {std::pair{"8000", "6200"}, std::pair{"6200", "8000"}}) {
        SCOPED_TRACE(pair.first);
        duviCObj_t mb = activated(pair.first, pair.second);
        ASSERT_EQ(mb.method, VUNCCM_mbconv_tab);
        duviCObj_t tab = mb;
        tab.method = VUNCCM_tab;
        int same = 0, differ = 0;
        for (int l = 0x81; l <= 0xFC; ++l)
            for (int t = 0x40; t <= 0xFC; ++t) {
                // Half-width katakana leads meet the guard (tested below).
                if (pair.second == std::string("8000") && l >= 0xA1 && l <= 0xDF) continue;
                const Bytes in{static_cast<uint8_t>(l), static_cast<uint8_t>(t), 'a'};
                int rc = 0;
                const Bytes a = convertWhole(mb, in, &rc), b = convertWhole(tab, in, &rc);
                const bool copiedA = a.size() >= 2 && a[0] == l && a[1] == t;
                const bool copiedB = b.size() >= 2 && b[0] == l && b[1] == t;
                same += copiedA && copiedB;
                if (copiedA != copiedB) ++differ;
                ASSERT_LT(differ, 5) << hexOf(in) << ": " << hexOf(a) << " tab " << hexOf(b);
            }
        EXPECT_EQ(differ, 0);
        EXPECT_GT(same, 3000);
    }
}

// A pair is copied only where the target writes both of its bytes for the
// code point: a target that writes another first or second byte (planted in
// its T3 block) gets what its tables say.
TEST_F(ConvMb, FamilyCopyReadsBothBytesOfTheTarget) {
    duviCObj_t o = activated("8000", "6200");
    ASSERT_EQ(o.method, VUNCCM_mbconv_tab);
    const uint32_t cp = 0x4E9C;  // 88 9F in both
    CCCC* b = rscpmpGet();
    const uint16_t t2 = reinterpret_cast<const uint16_t*>(duvi_bytes(b) + o.out_no)[cp >> 7];
    ASSERT_TRUE(t2 & kT2T3);
    auto* entry = const_cast<uint32_t*>(duvi_t3(b, t2 & 0x7FFFu)) + (cp & 0x7F);
    ASSERT_EQ(*entry, 0x02889F00u);
    for (const uint32_t planted : {0x0288A000u, 0x02899F00u}) {
        *entry = planted;
        const Bytes want{static_cast<uint8_t>(planted >> 16), static_cast<uint8_t>(planted >> 8), 'a'};
        EXPECT_EQ(hexOf(convertWhole(o, {0x88, 0x9F, 'a'})), hexOf(want));
    }
    *entry = 0x02889F00u;
}

// A character of the second set of a mixed page towards Shift-JIS whose
// lead is a half-width katakana is read as one byte.
TEST_F(ConvMb, HalfWidthGuard) {
    struct Case {
        const char* what;
        int miss;
        bool vun16;
        int rc;
        Bytes out;
        ptrdiff_t consumed;
        uint32_t subst;
        Bytes in = {0xA4, 0x40};
        size_t room = 8;
    } cases[] = {
        {"substitute", 1, false, 0, {'#', 0x40}, 2, 1},
        {"substitute, first katakana lead", 1, false, 0, {'#', 0x40}, 2, 1, {0xA1, 0x40}},
        {"substitute, last katakana lead", 1, false, 0, {'#', 0x40}, 2, 1, {0xDF, 0x40}},
        // Pairs the tables reject whole (broken length 2): two substitutes.
        {"before the katakana: the tables", 1, false, 0, {'#', '#'}, 2, 1, {0xA0, 0x7F}},
        {"after the katakana: the tables", 1, false, 0, {'#', '#'}, 2, 1, {0xE0, 0x7F}},
        {"copy without room", 3, false, 32, {}, 0, 0, {0xA4, 0x40}, 0},
        {"copy with room for one", 3, false, 32, {0xA4}, 1, 1, {0xA4, 0x40}, 1},
        {"copy", 3, false, 0, {0xA4, 0x40}, 2, 1},
        {"stop", 0, false, 2048, {}, 0, 0},
        // The 16-bit page has no guard: the pair is copied when copying is
        // allowed, else the tables read a half-width katakana and '@'.
        {"16-bit substitute", 1, true, 0, {0xA4, 0x40}, 2, 0},
        {"16-bit copy", 3, true, 0, {0xA4, 0x40}, 2, 0},
        {"16-bit stop", 0, true, 0, {0xA4, 0x40}, 2, 0},
    };
    for (const auto& c : cases) {
        duviCObj_t o = activated("6200", "8000", {c.miss});
        ASSERT_EQ(o.method, VUNCCM_mbconv_tab);
        if (c.vun16) {
            o.active_major = o.in_major;
            o.in_major = NLS_VUN16;
        }
        const auto r = convert(o, c.in, c.room);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(hexOf(r.out), hexOf(c.out)) << c.what;
        EXPECT_EQ(r.consumed, c.consumed) << c.what;
        EXPECT_EQ(o.noof_subst, c.subst) << c.what;
    }
}

// A JIS object whose output family the direct step does not serve: each
// character goes to the T1 step (reported, not failed), which starts in the
// table of the set in force, also after a run that ended in it.
TEST_F(ConvMb, NotServedJisStartsInTheSetInForce) {
    duviCObj_t o = activated("8200", "8008", {1, 2});
    o.out_major = NLS_not;
    auto r = convert(o, {0x1B, 0x24, 0x42}, 8);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(lastError().text, u"from JIS to non SJIS (not impl)");
    EXPECT_EQ(lastError().location, 127);
    EXPECT_EQ(in_last_2022_used(&o), 1u);
    r = convert(o, {0x30, 0x21}, 8);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(hexOf(r.out), hexOf({0x88, 0x9F}));
}

TEST_F(ConvMb, IsoTwoThousandTwentyTwoAgainstIconv) {
    CPTEST_REQUIRE_ICONV("UTF-16LE", "ISO-2022-JP");
    const Bytes sjis = japaneseSjis(2000, 3);
    Bytes jis, want;
    ASSERT_TRUE(Iconv("ISO-2022-JP", "CP932").run(sjis, jis));
    ASSERT_TRUE(Iconv("UTF-16LE", "ISO-2022-JP").run(jis, want));
    duviCObj_t o = activated("8200", "4103");
    ASSERT_EQ(o.method, VUNCCM_2022_tab);
    EXPECT_EQ(hexOf(convertWhole(o, jis)), hexOf(want));
    // After ESC ( J iconv reads 0x5C and 0x7E as JIS-Roman yen and overline;
    // the page's tables read them as ASCII. The texts above hold neither.
    Bytes yen;
    ASSERT_TRUE(Iconv("UTF-16LE", "ISO-2022-JP").run({0x1B, 0x28, 0x4A, 0x5C, 0x7E}, yen));
    EXPECT_EQ(hexOf(yen), hexOf({0xA5, 0x00, 0x3E, 0x20}));
    EXPECT_EQ(hexOf(convertWhole(o, {0x1B, 0x28, 0x4A, 0x5C, 0x7E})), hexOf({0x5C, 0x00, 0x7E, 0x00}));
}

TEST_F(ConvMb, IsoTwoThousandTwentyTwoEdges) {
    // Only an escape: consumed, nothing written; the set stays with broken 2.
    for (int broken : {0, 2}) {
        duviCObj_t o = activated("8200", "4103", {1, broken});
        const auto r = convert(o, {0x1B, 0x24, 0x42}, 8);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.consumed, 3);
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(in_last_2022_used(&o), broken == 2 ? 1u : 0u);
        // The second half: in the set switched to only when restartable.
        const auto next = convert(o, {0x30, 0x21}, 8);
        EXPECT_EQ(next.rc, 0);
        EXPECT_EQ(hexOf(next.out), broken == 2 ? hexOf({0x9C, 0x4E}) : hexOf({0x30, 0x00, 0x21, 0x00}));
    }
    // Cut inside an escape: incomplete, nothing consumed.
    duviCObj_t o = activated("8200", "4103");
    auto r = convert(o, {'a', 0x1B, 0x24}, 8);
    EXPECT_EQ(r.rc, 512);
    EXPECT_EQ(r.consumed, 1);
    // A set without a table: the run ends at once, towards UTF-16 (2022_tab)
    // and towards Shift-JIS (mbconv_2022tab, for a byte the direct step
    // leaves to the tables).
    struct Unprepared {
        const char* to;
        Bytes in;
        ptrdiff_t consumed;
        int location;
    };
    for (const Unprepared& u : {Unprepared{"4103", {'a'}, 0, 250}, Unprepared{"8008", {'a', 0xE9}, 1, 253}}) {
        o = activated("8200", u.to, {1, 2});
        set_in_last_2022_used(&o, 9);
        r = convert(o, u.in, 8);
        EXPECT_EQ(r.rc, 1) << u.to;
        EXPECT_EQ(r.consumed, u.consumed) << u.to;
        const auto e = lastError();
        EXPECT_EQ(e.text, u"T1 not prepared for ISO-2022 status") << u.to;
        EXPECT_EQ(e.location, u.location);
        EXPECT_EQ(e.id, u"CQR") << u.to;
        EXPECT_EQ(e.par1, u"JIS? &") << u.to;
        EXPECT_EQ(e.par2, u"9") << u.to;
    }
    // A switch to a set the base table does not name (its entry blanked for
    // the run): the escape and what came before count as done.
    o = activated("8200", "4103");
    auto* base = reinterpret_cast<uint32_t*>(const_cast<unsigned char*>(duvi_bytes(rscpmpGet())) +
                                             size_t(o.in_no) * kCcccT1Bytes);
    const uint32_t kept = base[1];
    // Blanked, or of another kind that names the same table. Also when the
    // escape ends the input: the start table is chosen at once.
    for (uint32_t spoilt : {0u, (kept & kT1ValueMask) | kT1TwoBytes}) {
        base[1] = spoilt;
        for (const Bytes& in : {Bytes{'a', 0x1B, 0x24, 0x42, 0x30, 0x21}, Bytes{'a', 0x1B, 0x24, 0x42}}) {
            r = convert(o, in, 8);
            EXPECT_EQ(r.rc, 1) << in.size();
            EXPECT_EQ(r.consumed, 4) << in.size();
            EXPECT_EQ(hexOf(r.out), hexOf({'a', 0x00}));
            EXPECT_EQ(lastError().location, 251);
            EXPECT_EQ(lastError().par2, u"1");
        }
    }
    // The first and the last table of the block's table area may start a set.
    const CCCC* blk = rscpmpGet();
    for (const int64_t n :
         {(blk->first_t1 + kCcccT1Bytes - 1) / kCcccT1Bytes, blk->end_t2 / kCcccT1Bytes - 1}) {
        base[1] = t1Entry(kT1NextTab, 0, static_cast<uint32_t>(n));
        rscpce_clear_error();
        convert(o, {0x1B, 0x24, 0x42, 'a'}, 8);
        EXPECT_NE(lastError().text, u"T1 not prepared for ISO-2022 status") << n;
    }
    base[1] = kept;
    // No language check, also for an object whose language is not the user's.
    o = activated("8200", "4103");
    o.ccci_explicit_langu = 0;
    o.ccci_langu = u'X';  // the default hook answers 'E'
    r = convert(o, {'a'}, 8);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(o.ccci_langu, u'X');
}

// ---- tab_mbtunnel and tab_mbcopy, on 8000 -> 1100 objects given the method

duviCObj_t tunnelObject(int method, int miss) {
    duviCObj_t o = activated("8000", "1100", {miss});
    o.method = method;
    return o;
}

TEST_F(ConvMb, TunnelAndCopy) {
    struct Case {
        const char* what;
        int method, miss;
        Bytes in;
        size_t room;
        int rc;
        Bytes out;
        ptrdiff_t consumed;
        uint32_t subst;
    } cases[] = {
        // 0x85 0x40 is no character of 8000: the pair passes whole.
        {"tunnel subst pair", VUNCCM_tab_mbtunnel, 1, {0x85, 0x40, 'a'}, 8, 0, {0x85, 0x40, 'a'}, 3, 1},
        {"copy subst pair", VUNCCM_tab_mbcopy, 1, {0x85, 0x40, 'a'}, 8, 0, {0x85, 0x40, 'a'}, 3, 0},
        {"tunnel copy pair", VUNCCM_tab_mbtunnel, 3, {0x85, 0x40}, 8, 0, {0x85, 0x40}, 2, 1},
        {"copy copy pair", VUNCCM_tab_mbcopy, 3, {0x85, 0x40}, 8, 0, {0x85, 0x40}, 2, 0},
        {"tunnel stop", VUNCCM_tab_mbtunnel, 0, {'a', 0x85, 0x40}, 8, 2048, {'a'}, 1, 0},
        {"copy stop single", VUNCCM_tab_mbcopy, 0, {'a', 0xA0}, 8, 2048, {'a'}, 1, 0},
        {"tunnel room", VUNCCM_tab_mbtunnel, 1, {'a', 0x85, 0x40}, 2, 32, {'a'}, 1, 0},
        {"copy room", VUNCCM_tab_mbcopy, 1, {'a', 0x85, 0x40}, 2, 32, {'a'}, 1, 0},
        // Room for exactly the pair takes it.
        {"tunnel exact room", VUNCCM_tab_mbtunnel, 1, {'a', 0x85, 0x40}, 3, 0, {'a', 0x85, 0x40}, 3, 1},
        {"copy exact room", VUNCCM_tab_mbcopy, 1, {'a', 0x85, 0x40}, 3, 0, {'a', 0x85, 0x40}, 3, 0},
        // 0xA0 is no character and no lead: one byte.
        {"tunnel copy single", VUNCCM_tab_mbtunnel, 3, {'a', 0xA0}, 8, 0, {'a', 0xA0}, 2, 1},
        {"copy copy single", VUNCCM_tab_mbcopy, 3, {'a', 0xA0}, 8, 0, {'a', 0xA0}, 2, 0},
        {"tunnel subst single room", VUNCCM_tab_mbtunnel, 1, {'a', 0xA0}, 1, 32, {'a'}, 1, 0},
        {"copy subst single room", VUNCCM_tab_mbcopy, 1, {'a', 0xA0}, 1, 32, {'a'}, 1, 0},
        {"copy copy single room", VUNCCM_tab_mbcopy, 3, {'a', 0xA0}, 1, 32, {'a'}, 1, 0},
        // The room is tested before the miss mode stops the copy.
        {"copy stop single room", VUNCCM_tab_mbcopy, 0, {'a', 0xA0}, 1, 32, {'a'}, 1, 0},
        {"copy no mapping room", VUNCCM_tab_mbcopy, 1, {'a', 0x88, 0x9F}, 2, 32, {'a'}, 1, 0},
        // A lead at the very end: the tunnel reads one byte, the copy waits.
        {"tunnel cut", VUNCCM_tab_mbtunnel, 1, {'a', 0xFD}, 8, 0, {'a', '#'}, 2, 1},
        {"copy cut", VUNCCM_tab_mbcopy, 1, {'a', 0xFD}, 8, 512, {'a'}, 1, 0},
        // A kanji 1100 lacks: the copy method copies it, the tunnel substitutes.
        {"copy no mapping", VUNCCM_tab_mbcopy, 1, {0x88, 0x9F}, 8, 0, {0x88, 0x9F}, 2, 0},
        {"tunnel no mapping", VUNCCM_tab_mbtunnel, 1, {0x88, 0x9F}, 8, 0, {'#'}, 2, 1},
        // A lead byte followed by the input end: incomplete, never entry 256.
        {"tunnel lead at end", VUNCCM_tab_mbtunnel, 1, {0x88}, 8, 512, {}, 0, 0},
    };
    for (const auto& c : cases) {
        duviCObj_t o = tunnelObject(c.method, c.miss);
        const auto r = convert(o, c.in, c.room);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(hexOf(r.out), hexOf(c.out)) << c.what;
        EXPECT_EQ(r.consumed, c.consumed) << c.what;
        EXPECT_EQ(o.noof_subst, c.subst) << c.what;
    }
}

// JIS input whose tables reject the escape byte (planted: no page of ours
// rejects it): the tunnel passes a whole two-byte run from ESC $ B to the
// closing ESC ( J as one character, one substitution, and so a run the input
// ends unclosed; a run whose last pair the input end cuts reaches past the
// input, so its escape is one byte.
TEST_F(ConvMb, TunnelPassesAJisRunWhole) {
    struct Case {
        const char* what;
        Bytes in, out;
        uint32_t subst;
    } cases[] = {
        {"whole run", {'a', 0x1B, 0x24, 0x42, 0x30, 0x21, 0x1B, 0x28, 0x4A, 'b'}, {}, 1},
        {"unclosed run", {'a', 0x1B, 0x24, 0x42, 0x30, 0x21}, {}, 1},
        {"cut pair", {'a', 0x1B, 0x24, 0x42, 0x30}, {'a', '#', 0x24, 0x42, 0x30}, 1},
    };
    for (const auto& c : cases) {
        duviCObj_t o = tunnelObject(VUNCCM_tab_mbtunnel, 1);
        o.in_major = NLS_JIS;
        auto* start = reinterpret_cast<uint32_t*>(duvi_bytes(rscpmpGet()) + size_t(o.in_no) * kCcccT1Bytes);
        start[0x1B] = kT1Empty;
        const auto r = convert(o, c.in, 32);
        EXPECT_EQ(r.rc, 0) << c.what;
        EXPECT_EQ(hexOf(r.out), hexOf(c.out.empty() ? c.in : c.out)) << c.what;
        EXPECT_EQ(r.consumed, static_cast<ptrdiff_t>(c.in.size())) << c.what;
        EXPECT_EQ(o.noof_subst, c.subst) << c.what;
    }
}

// ---- mbget_tab: UTF-16 of either byte order into UTF-8

duviCObj_t mbgetObject(bool big) {
    duviCObj_t o = activated(big ? "4102" : "4103", "4110");
    o.method = VUNCCM_mbget_tab;
    return o;
}

Bytes swapUnits(Bytes b) {
    for (size_t k = 0; k + 1 < b.size(); k += 2) std::swap(b[k], b[k + 1]);
    return b;
}

TEST_F(ConvMb, GetTableUtf16BothOrders) {
    struct Case {
        const char* what;
        Bytes in;
        int rc;
        Bytes out;
        ptrdiff_t consumed;
    } cases[] = {
        {"ascii", {0x00, 0x41}, 0, {0x41}, 2},
        {"pair", {0xD8, 0x3D, 0xDE, 0x00}, 0, {0xF0, 0x9F, 0x98, 0x80}, 4},
        {"pair DB80", {0xDB, 0x80, 0xDC, 0x00}, 0, {0xF3, 0xB0, 0x80, 0x80}, 4},
        {"lone high", {0xD8, 0x00, 0x00, 0x41}, 0, {0x23, 0x41}, 4},  // D800 has no UTF-8 bytes
        {"lone low", {0xDC, 0x00}, 512, {}, 0},
        {"cut pair", {0x00, 0x41, 0xD8, 0x00}, 512, {0x41}, 2},
        {"odd byte", {0x00, 0x41, 0x00}, 512, {0x41}, 2},
    };
    for (bool big : {true, false}) {
        for (const auto& c : cases) {
            duviCObj_t o = mbgetObject(big);
            const auto r = convert(o, big ? c.in : swapUnits(c.in), 16);
            EXPECT_EQ(r.rc, c.rc) << c.what << (big ? " BE" : " LE");
            EXPECT_EQ(hexOf(r.out), hexOf(c.out)) << c.what << (big ? " BE" : " LE");
            EXPECT_EQ(r.consumed, c.consumed) << c.what << (big ? " BE" : " LE");
        }
    }
    // A lone low surrogate is broken also with broken 1: nothing substituted.
    duviCObj_t o = mbgetObject(true);
    o.broken = 1;
    EXPECT_EQ(convert(o, {0xDC, 0x00}, 8).rc, 512);
    EXPECT_EQ(o.noof_subst, 0u);
}

TEST_F(ConvMb, GetTableIconsAndSurrogateValues) {
    duviCObj_t o = mbgetObject(true);
    // The icon AB: one character, written as the encoder writes its number.
    Bytes icon;
    {
        duviCObj_t e = mbgetObject(true);
        unsigned char buf[16];
        unsigned char* p = buf;
        ASSERT_EQ(duviCEncodeU4(&e, &p, buf + 16, duvi__GetIcon_AA_i('A', 'B')), 0);
        icon.assign(buf, p);
    }
    auto r = convert(o, {0xF8, 0xFD, 0x00, 0x41, 0x00, 0x42}, 32);
    EXPECT_EQ(r.consumed, 6);
    EXPECT_EQ(hexOf(r.out), hexOf(icon));
    // Not an icon name: the intro, then two characters of their own.
    Bytes intro;
    {
        duviCObj_t e = mbgetObject(true);
        unsigned char buf[16];
        unsigned char* p = buf;
        ASSERT_EQ(duviCEncodeU4(&e, &p, buf + 16, 0xF8FD), 0);
        intro.assign(buf, p);
    }
    r = convert(o, {0xF8, 0xFD, 0x00, 0x41, 0x00, 0x21}, 32);
    intro.push_back('A');
    intro.push_back('!');
    EXPECT_EQ(hexOf(r.out), hexOf(intro));
    // DB81 is not read as a pair: its own value, then the low surrogate
    // breaks the run.
    r = convert(o, {0xDB, 0x81, 0xDC, 0x00}, 32);
    EXPECT_EQ(r.rc, 512);
    EXPECT_EQ(r.consumed, 2);
}

TEST_F(ConvMb, GetTableAgainstIcuAndAcrossOutputStops) {
    std::mt19937 rnd(16);
    std::u16string text;
    while (text.size() < 4000) {
        const unsigned r = rnd() % 4;
        char32_t u = r == 0   ? 0x20 + rnd() % 0x5F
                     : r == 1 ? 0x4E00 + rnd() % 0x5000
                     : r == 2 ? 0xAC00 + rnd() % 0x2000
                              : 0x10000 + rnd() % 0xFFFF;
        if (u < 0x10000) {
            text += static_cast<char16_t>(u);
        } else {
            text += static_cast<char16_t>(0xD800 + ((u - 0x10000) >> 10));
            text += static_cast<char16_t>(0xDC00 + ((u - 0x10000) & 0x3FF));
        }
    }
    Bytes be;
    for (char16_t c : text) be.push_back(static_cast<uint8_t>(c >> 8)), be.push_back(static_cast<uint8_t>(c));
    std::string want(text.size() * 4, 0);
    UErrorCode e = U_ZERO_ERROR;
    int32_t n = 0;
    u_strToUTF8(want.data(), static_cast<int32_t>(want.size()), &n, text.data(),
                static_cast<int32_t>(text.size()), &e);
    ASSERT_TRUE(U_SUCCESS(e));
    want.resize(static_cast<size_t>(n));
    duviCObj_t o = mbgetObject(true);
    const Bytes got = convertWhole(o, be);
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
    // Output room for a part: each stop at a character start, the joined
    // output equals one call.
    for (size_t room : {4u, 5u, 7u, 100u}) {
        duviCObj_t p = mbgetObject(true);
        Bytes joined, rest = be;
        for (int guard = 0; !rest.empty() && guard < 100000; ++guard) {
            const auto r = convert(p, rest, room);
            joined.insert(joined.end(), r.out.begin(), r.out.end());
            rest.erase(rest.begin(), rest.begin() + r.consumed);
            ASSERT_TRUE(r.rc == 0 || (r.rc == 32 && r.consumed > 0)) << r.rc;
        }
        EXPECT_EQ(std::string(joined.begin(), joined.end()), want) << room;
    }
}

// With the frame intro configured to the icon intro's value, a frame
// character measures 4 bytes: its intro is the intro itself, never an icon
// named by the bytes after it.
TEST_F(ConvMb, GetTableIconNeedsSixBytes) {
    const unsigned char b1 = duviFrame1IntroB1.load(), b2 = duviFrame1IntroB2.load();
    duviFrame1IntroB1.store(0xF8);
    duviFrame1IntroB2.store(0xFD);
    duviCObj_t o = mbgetObject(true);
    const auto r = convert(o, {0xF8, 0xFD, 0x25, 0x41, 0x00, 0x42}, 32);
    duviFrame1IntroB1.store(b1);
    duviFrame1IntroB2.store(b2);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(hexOf(r.out), hexOf({0xEF, 0xA3, 0xBD, 0xE2, 0x95, 0x81, 'B'}));
}

// A private-use unit is read by the input tables, not decoded here.
TEST_F(ConvMb, GetTablePrivateUseThroughTheTables) {
    duviCObj_t tab = activated("4102", "4110");
    tab.method = VUNCCM_tab;
    const Bytes want = convertWhole(tab, {0xE0, 0x00, 0xF8, 0xFC, 0x25, 0x00});
    duviCObj_t o = mbgetObject(true);
    EXPECT_EQ(hexOf(convertWhole(o, {0xE0, 0x00, 0xF8, 0xFC, 0x25, 0x00})), hexOf(want));
    // The bounds of the private-use units, with input tables that read every
    // unit of their first bytes and of the neighbours' as 'x': only E000 and
    // F8FF follow them.
    auto* start = reinterpret_cast<uint32_t*>(duvi_bytes(rscpmpGet()) + size_t(o.in_no) * kCcccT1Bytes);
    for (int lead : {0xD7, 0xE0, 0xF8, 0xF9}) start[lead] = t1Entry(kT1Code, 2, 'x');
    EXPECT_EQ(hexOf(convertWhole(o, {0xD7, 0xFF, 0xE0, 0x00, 0xF8, 0xFF, 0xF9, 0x00})),
              hexOf({0xED, 0x9F, 0xBF, 'x', 'x', 0xEF, 0xA4, 0x80}));
}

// l_mbconv_tab: a user language other than the object's re-activates it
// before the first character.
TEST_F(ConvMb, LanguageCheckReactivates) {
    duviCObj_t o = activated("6200", "8000");
    o.method = VUNCCM_l_mbconv_tab;
    o.ccci_explicit_langu = 0;
    o.ccci_langu = u'X';  // the default hook answers 'E'
    const uint32_t generation = o.timestamp;
    const auto r = convert(o, {'a', 0x88, 0x9F}, 8);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(hexOf(r.out), hexOf({'a', 0x88, 0x9F}));
    EXPECT_EQ(o.timestamp, generation) << "re-activated on the same cache";
    EXPECT_EQ(o.ccci_langu, u'E');
    // l_mbget_tab checks the same way.
    duviCObj_t g = mbgetObject(true);
    g.method = VUNCCM_l_mbget_tab;
    g.ccci_explicit_langu = 0;
    g.ccci_langu = u'X';
    const auto rg = convert(g, {0x00, 0x41}, 8);
    EXPECT_EQ(rg.rc, 0);
    EXPECT_EQ(hexOf(rg.out), hexOf({0x41}));
    EXPECT_EQ(g.ccci_langu, u'E');
}

TEST_F(ConvMb, GetTableOtherFamilyIsAnInternalError) {
    duviCObj_t o = mbgetObject(true);
    o.langu_dep_in_major = NLS_UTF_8;
    cptest::CaptureWriters capture;
    const auto r = convert(o, {0x00, 0x41}, 8);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.consumed, 0);
    EXPECT_EQ(lastError().text, u"multi-byte problem");
    EXPECT_EQ(lastError().location, 95);
    const auto lines = cptest::CaptureWriters::lines(1);
    ASSERT_GE(lines.size(), 2u);  // then the error's own report
    EXPECT_EQ(lines[0].rfind(u"rscpc: multi-byte problem. Line ", 0), 0u);
    EXPECT_EQ(lines[1], u"rscpc: ccci_langu_dep_in_major = 12");
}

TEST_F(ConvMb, MissingTablesAndTheLanguageCheck) {
    struct Case {
        int method, missing, notReady;
    } cases[] = {
        {VUNCCM_mbconv_tab, 90, 85},   {VUNCCM_mbget_tab, 93, 94},      {VUNCCM_tab_mbtunnel, 91, 86},
        {VUNCCM_tab_mbcopy, 162, 163}, {VUNCCM_2022_tab, 67, 34},       {VUNCCM_tab, 67, 34},
        {VUNCCM_mbs16_tab, 93, 94},    {VUNCCM_nu16le_get_tab, 93, 94}, {VUNCCM_l_su16get_tab, 93, 94}};
    for (const auto& c : cases) {
        duviCObj_t o = activated("8008", "8200");
        o.method = c.method;
        o.in_no = 0;
        auto r = convert(o, {'a'}, 8);
        EXPECT_EQ(r.rc, 2048);
        EXPECT_EQ(r.consumed, 0);
        EXPECT_EQ(lastError().location, c.missing) << c.method;
        EXPECT_EQ(lastError().par1, u"0");
        // A cache that is not started: the tables cannot be read.
        o = activated("8008", "8200");
        o.method = c.method;
        rscpf_finish(-1);
        r = convert(o, {'a'}, 8);
        EXPECT_EQ(r.rc, 2048) << c.method;
        EXPECT_EQ(r.consumed, 0) << c.method;
        EXPECT_EQ(lastError().text, u"CCC not proper initialized") << c.method;
        EXPECT_EQ(lastError().location, c.notReady) << c.method;
        ASSERT_EQ(rscpi_init(-1), 0);
    }
}

}  // namespace
