// The methods that read 16-bit units: UTF-16 of every BMP character into the
// single-byte pages against glibc's iconv, surrogates and odd lengths,
// control characters by miss mode, icons, internal numbers, and the brute
// byte movers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codepage/cache.h"
#include "codepage/cache_tables.h"
#include "codepage/conv.h"
#include "codepage/conv_internal.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_capture.h"
#include "codepage/cptest_run.h"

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

class ConvU16 : public cptest::StartedCacheTest {};

bool isC0OrC1(uint32_t u) { return u < 0x20 || (u >= 0x7F && u < 0xA0); }

void put(Bytes& b, uint32_t unit, bool big) {
    b.push_back(static_cast<uint8_t>(big ? unit >> 8 : unit));
    b.push_back(static_cast<uint8_t>(big ? unit : unit >> 8));
}

Bytes units(std::initializer_list<uint32_t> us, bool big = false) {
    Bytes b;
    for (uint32_t u : us) put(b, u, big);
    return b;
}

// Every BMP character and a sample of supplementary pairs, in both byte
// orders (nu16be_get_tab, nu16le_get_tab), against iconv character by
// character; what iconv cannot encode is the page's own '#'.
TEST_F(ConvU16, EveryBmpCharacterIntoSingleBytePagesAsIconv) {
    for (const cptest::IconvPage& p : cptest::iconvSingleBytePages()) {
        SCOPED_TRACE(p.page);
        CPTEST_REQUIRE_ICONV(p.name, "UTF-16LE");
        Iconv enc(p.name, "UTF-16LE");
        Bytes hash;
        ASSERT_TRUE(enc.run({'#', 0}, hash));
        Bytes little, big, want;
        for (uint32_t u = 0x20; u <= 0xFFFF; ++u) {
            if ((u >= 0xD800 && u <= 0xDFFF) || isC0OrC1(u)) continue;
            Bytes one = units({u}), theirs;
            const bool has = enc.run(one, theirs);
            want.insert(want.end(), has ? theirs.begin() : hash.begin(), has ? theirs.end() : hash.end());
            put(little, u, false);
            put(big, u, true);
            if (u % 4099 == 0) {
                const uint32_t s = 0x10000 + u * 16;
                for (uint32_t half : {0xD800 + ((s - 0x10000) >> 10), 0xDC00 + (s & 0x3FF)}) {
                    put(little, half, false);
                    put(big, half, true);
                }
                want.insert(want.end(), hash.begin(), hash.end());
            }
        }
        for (const char* from : {"4103", "4102"}) {
            duviCObj_t o = activated(from, p.page);
            EXPECT_EQ(o.method, from[3] == '3' ? VUNCCM_nu16le_get_tab : VUNCCM_nu16be_get_tab);
            const auto r = convert(o, from[3] == '3' ? little : big, want.size());
            EXPECT_EQ(r.rc, 0) << from;
            ASSERT_EQ(r.out.size(), want.size()) << from;
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_EQ(r.out[i], want[i]) << from << " at output byte " << i;
        }
    }
}

// Surrogates, odd lengths and stops, the same in both byte orders.
TEST_F(ConvU16, SurrogatesOddLengthsAndStops) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        auto u = [big](std::initializer_list<uint32_t> us) { return units(us, big); };
        auto withByte = [](Bytes b, uint8_t x) {
            b.push_back(x);
            return b;
        };
        // A, then U+1F600 cut after `keep` of its four bytes.
        auto cutPair = [&u](size_t keep) {
            Bytes b = u({0x41, 0xD83D, 0xDE00});
            b.resize(2 + keep);
            return b;
        };
        const Settings stop{.miss = 0}, likeMiss{.broken = 1};
        runCases(big ? "4102" : "4103", "1100", big ? VUNCCM_nu16be_get_tab : VUNCCM_nu16le_get_tab,
                 {
                     {"pair cut after 1 byte", cutPair(1), {}, 512, {'A'}, 2, 0},
                     {"pair cut after 2 bytes", cutPair(2), {}, 512, {'A'}, 2, 0},
                     {"pair cut after 3 bytes", cutPair(3), {}, 512, {'A'}, 2, 0},
                     {"pair whole", cutPair(4), {}, 0, {'A', '#'}, 6, 1},
                     {"empty", {}, {}, 0, {}, 0, 0},
                     {"plain", u({0x41, 0xE9}), {}, 0, {0x41, 0xE9}, 4, 0},
                     {"U+10000", u({0xD800, 0xDC00, 0x41}), {}, 0, {'#', 'A'}, 6, 1},
                     {"U+10FFFF", u({0xDBFF, 0xDFFF}), {}, 0, {'#'}, 4, 1},
                     {"high, then A", u({0xD800, 0x41}), {}, 0, {'#', 'A'}, 4, 1},
                     {"lone low", u({0xDC00, 0x41}), {}, 0, {'#', 'A'}, 4, 1},
                     {"high at the end", u({0x41, 0xD800}), {}, 512, {'A'}, 2, 0},
                     {"high at the end, like miss", u({0x41, 0xD800}), likeMiss, 0, {'A', '#'}, 4, 1},
                     {"odd length", withByte(u({0x41}), 0x42), {}, 512, {'A'}, 2, 0},
                     {"odd length, like miss", withByte(u({0x41}), 0x42), likeMiss, 0, {'A', '#'}, 3, 1},
                     {"no mapping stops", u({0x41, 0x20AC, 0x42}), stop, 2048, {'A'}, 2, 0},
                     {"output full", u({0x41, 0x42, 0x43}), {}, 32, {'A', 'B'}, 4, 0, 2},
                     {"no room for the substitute", u({0x41, 0x20AC, 0x42}), {}, 32, {'A'}, 2, 0, 1},
                 });
    }
    duviCObj_t o = activated("4103", "1100", {.miss = 0});
    convert(o, units({0x41, 0x20AC}), 8);
    EXPECT_EQ(lastError().text, u"character not possible");
    convert(o, units({0x41, 0xD800}), 8);
    const auto e = lastError();
    EXPECT_EQ(e.text, u"input character broken");
    EXPECT_EQ(e.par1, u"len=2,data=00d8");
}

// Control characters of ncu16get_tab and su16get_tab by miss mode.
TEST_F(ConvU16, ControlCharactersByMissMode) {
    const Bytes tab = units({0x41, 0x09, 0x42});
    runCases("4103", "1100", VUNCCM_ncu16get_tab,
             {
                 {"stop", tab, {.miss = 0, .ctrl = 0}, 2048, {'A'}, 2, 0},
                 {"substitute", tab, {.miss = 1, .ctrl = 0}, 0, {'A', '#', 'B'}, 6, 1},
                 {"copy", tab, {.miss = 3, .ctrl = 0}, 0, {'A', 0x09, 0x00, 'B'}, 6, 1},
                 {"copy without room", tab, {.miss = 3, .ctrl = 0}, 32, {'A'}, 2, 0, 2},
                 {"C1 control", units({0x85}), {.miss = 1, .ctrl = 0}, 0, {'#'}, 2, 1},
                 {"not a control", units({0xA0}), {.miss = 0, .ctrl = 0}, 0, {0xA0}, 2, 0},
             });
    runCases("4103", "1100", VUNCCM_su16get_tab,
             {
                 {"tried", tab, {.miss = 0, .ctrl = 1, .own = 1}, 0, {'A', 0x09, 'B'}, 6, 0},
                 {"illegal", tab, {.miss = 0, .ctrl = 0, .own = 1}, 2048, {'A'}, 2, 0},
             });
    duviCObj_t o = activated("4103", "1100", {.miss = 0, .ctrl = 0});
    convert(o, tab, 8);
    const auto e = lastError();
    EXPECT_EQ(e.text, u"character not convertable");
    EXPECT_EQ(e.par1, u"len=2,data=0900");
}

// The control characters of ncu16get_tab and su16get_tab are exactly
// U+0000-U+001F and U+007F-U+009F, also when the output tables would write
// them (tables of control codes tried): copied as input bytes, every other
// unit written by the tables.
TEST_F(ConvU16, ControlCharacterBoundsWhateverTheTablesWrite) {
    struct Case {
        uint32_t unit;
        Bytes out;
    } cases[] = {
        {0x00, {0x00, 0x00}}, {0x1F, {0x1F, 0x00}}, {0x20, {0x20}}, {0x7E, {0x7E}},
        {0x7F, {0x7F, 0x00}}, {0x9F, {0x9F, 0x00}}, {0xA0, {0xA0}},
    };
    for (int method : {VUNCCM_ncu16get_tab, VUNCCM_su16get_tab})
        for (int tablesCtrl : {0, 1})
            for (const Case& c : cases) {
                duviCObj_t o = activated("4103", "1100", {.miss = 3, .ctrl = tablesCtrl, .own = 1});
                o.method = method;
                o.ctrlcodes = 0;
                const auto r = convert(o, units({c.unit, 0x41}), 8);
                Bytes want = c.out;
                want.push_back(0x41);
                EXPECT_EQ(r.rc, 0) << method << " " << tablesCtrl << " " << c.unit;
                EXPECT_EQ(hexOf(r.out), hexOf(want)) << method << " " << tablesCtrl << " " << c.unit;
                EXPECT_EQ(o.noof_subst, c.out.size() == 2 ? 1u : 0u) << method << " " << c.unit;
            }
}

// The broken-character step's further substitutes: mbc_copy 2 or 3 writes
// (broken length / space length) of them in all, at least one; a space
// length not yet known counts as 1 instead of dividing by it.
TEST_F(ConvU16, FurtherSubstitutesByMbcCopy) {
    struct Extra {
        int mbcCopy;
        int32_t spaceLen;
        Bytes out;
    };
    for (const Extra& x : std::vector<Extra>{{0, 1, {'#', 'B'}},
                                             {2, 1, {'#', '#', 'B'}},
                                             {3, 2, {'#', 'B'}},
                                             {2, 4, {'#', 'B'}},
                                             {3, 0, {'#', '#', 'B'}},
                                             {3, -1, {'#', '#', 'B'}}}) {
        duviCObj_t o = activated("4103", "1100", {.miss = 1, .ctrl = 0});
        ASSERT_EQ(o.method, VUNCCM_ncu16get_tab);
        o.in_space_len = x.spaceLen;
        const int before = h_mbc_copy.exchange(x.mbcCopy);
        const auto r = convert(o, units({0x09, 0x42}), 8);
        h_mbc_copy.store(before);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(hexOf(r.out), hexOf(x.out)) << x.mbcCopy << " " << x.spaceLen;
        EXPECT_EQ(o.noof_subst, 1u);
    }
    // All or none: a further substitute without room leaves the first out,
    // and a shifted first one its shift state too; the next call with room
    // writes them once.
    const Bytes kanjiSpace = {0x1B, '$', 'B', 0x21, 0x21, 0x1B, '(', 'J'};
    Bytes shifted = {'A'};
    for (int i = 0; i < 3; ++i) shifted.insert(shifted.end(), kanjiSpace.begin(), kanjiSpace.end());
    shifted.insert(shifted.end(), {'!', 'B'});
    struct Short {
        const char* from;
        const char* to;
        Settings s;
        uint32_t subst;  // 0: the page's own
        Bytes in;
        size_t room;
        ptrdiff_t consumed;
        Bytes whole;
    };
    for (const Short& x : std::vector<Short>{
             {"4103", "1100", {.miss = 1, .ctrl = 0}, 0, units({0x41, 0x09}), 2, 2, {'A', '#', '#'}},
             // An icon intro whose letters name no icon: three bytes broken.
             {"4110", "8200", {.own = 1}, 0x3000, {'A', 0xEF, 0xA3, 0xBD, '!', 'B'}, 24, 1, shifted},
         }) {
        duviCObj_t o = activated(x.from, x.to, x.s);
        if (x.subst) duviCPreSetSubstU4(&o, x.subst);
        o.in_space_len = 1;
        const int before = h_mbc_copy.exchange(3);
        const auto r = convert(o, x.in, x.room);
        const uint32_t shift = out_last_2022_used(&o);
        const uint32_t counted = o.noof_subst;
        const auto rest = convert(o, Bytes(x.in.begin() + r.consumed, x.in.end()), 64);
        h_mbc_copy.store(before);
        EXPECT_EQ(r.rc, 32) << x.to;
        EXPECT_EQ(hexOf(r.out), hexOf({'A'})) << x.to;
        EXPECT_EQ(r.consumed, x.consumed) << x.to;
        EXPECT_EQ(counted, 0u) << x.to;
        EXPECT_EQ(shift, 0u) << x.to;
        EXPECT_EQ(rest.rc, 0) << x.to;
        Bytes all = r.out;
        all.insert(all.end(), rest.out.begin(), rest.out.end());
        EXPECT_EQ(hexOf(all), hexOf(x.whole)) << x.to;
        EXPECT_EQ(o.noof_subst, 1u) << x.to;
    }
}

// su16get_tab reads the icon intro with two letters as one character; a
// pair that names no icon leaves the intro alone.
TEST_F(ConvU16, IconSequences) {
    const Settings s{.miss = 1, .ctrl = 1, .own = 1};
    auto withOdd = [](Bytes b, uint8_t x) {
        b.push_back(x);
        return b;
    };
    runCases("4103", "1100", VUNCCM_su16get_tab,
             {
                 {"icon AB, written by the page's icon rule",
                  units({0xF8FD, 0x41, 0x42}),
                  s,
                  0,
                  {0x1B, 0x2C, 'A', 'B'},
                  6,
                  0},
                 {"icon AC", units({0xF8FD, 0x41, 0x43}), s, 0, {0x1B, 0x2C, 'A', 'C'}, 6, 0},
                 {"high letter", units({0xF8FD, 0x141, 0x42}), s, 0, {'#', '#', 'B'}, 6, 2},
                 {"no name", units({0xF8FD, 0x21, 0x42}), s, 0, {'#', '!', 'B'}, 6, 1},
                 // Through the fallback, whose icon rule needs all six bytes.
                 {"intro near the end", units({0xF8FD, 0x41}), s, 512, {}, 0, 0},
                 {"intro near an odd end", withOdd(units({0xF8FD, 0x41}), 0x42), s, 512, {}, 0, 0},
             });
}

// mbs16_tab: big-endian internal numbers written through their code points.
// No page of the data set has 16-bit internal numbers with tables, so an
// object into UTF-8 is given the method.
TEST_F(ConvU16, InternalNumbersToUtf8) {
    const uint16_t a = U4_to_VUN(0x41), e = U4_to_VUN(0xE9), euro = U4_to_VUN(0x20AC);
    ASSERT_TRUE(a && e && euro);
    auto be = [](std::initializer_list<uint16_t> ks) {
        Bytes b;
        for (uint16_t k : ks) b.insert(b.end(), {uint8_t(k >> 8), uint8_t(k)});
        return b;
    };
    for (const RunCase& c : std::vector<RunCase>{
             {"three", be({a, e, euro}), {}, 0, {0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}, 6, 0},
             {"full at the third", be({a, e, euro}), {}, 32, {0x41, 0xC3, 0xA9}, 4, 0, 5},
             {"odd byte", {uint8_t(a >> 8), uint8_t(a), 0x00}, {}, 512, {0x41}, 2, 0},
         }) {
        duviCObj_t o = activated("1100", "4110");
        o.method = VUNCCM_mbs16_tab;
        const auto r = convert(o, c.in, c.room);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(hexOf(r.out), hexOf(c.out)) << c.what;
        EXPECT_EQ(r.consumed, c.consumed) << c.what;
    }
}

// The l_ members check the user's language first: one that changed makes
// the object stale, so it is activated again (for the user's language)
// before the first character; the even partners do not look.
TEST_F(ConvU16, LanguageMembersReactivateWhenTheLanguageChanged) {
    const uint16_t euro = U4_to_VUN(0x20AC);
    ASSERT_NE(euro, 0x20AC);
    const Bytes number{uint8_t(euro >> 8), uint8_t(euro)}, euroUtf8{0xE2, 0x82, 0xAC};
    // A tab, a control that only the plain members write; the icon AB,
    // which only su16get_tab reads as one.
    const Bytes tabA{0x09, 0x41}, icon{0x1B, 0x2C, 0x41, 0x42}, apart{'#', 0x41, 0x42};
    struct Case {
        int method;
        const char* in;
        const char* out;
        Settings settings;
        Bytes input, output;
        bool checks;
    };
    const Settings plain{1, 0, 1, 0}, noControls{1, 0, 0, 0}, special{1, 0, 1, 1};
    for (const Case& c : std::vector<Case>{
             {VUNCCM_mbs16_tab, "1100", "4110", plain, number, euroUtf8, false},
             {VUNCCM_l_mbs16_tab, "1100", "4110", plain, number, euroUtf8, true},
             {VUNCCM_nu16be_get_tab, "4102", "1100", plain, units({0x09, 0x41}, true), tabA, false},
             {VUNCCM_l_nu16be_get_tab, "4102", "1100", plain, units({0x09, 0x41}, true), tabA, true},
             {VUNCCM_nu16le_get_tab, "4103", "1100", plain, units({0x09, 0x41}), tabA, false},
             {VUNCCM_l_nu16le_get_tab, "4103", "1100", plain, units({0x09, 0x41}), tabA, true},
             {VUNCCM_ncu16get_tab, "4103", "1100", noControls, units({0xF8FD, 0x41, 0x42}), apart, false},
             {VUNCCM_l_ncu16get_tab, "4103", "1100", noControls, units({0xF8FD, 0x41, 0x42}), apart, true},
             {VUNCCM_su16get_tab, "4102", "1100", special, units({0xF8FD, 0x41, 0x42}, true), icon, false},
             {VUNCCM_l_su16get_tab, "4102", "1100", special, units({0xF8FD, 0x41, 0x42}, true), icon, true},
         }) {
        duviCObj_t o = activated(c.in, c.out, c.settings);
        o.method = c.method;
        o.ccci_explicit_langu = 0;
        o.ccci_langu = u'X';  // the default hook answers 'E'
        const auto r = convert(o, c.input, 8);
        EXPECT_EQ(r.rc, 0) << c.method;
        EXPECT_EQ(hexOf(r.out), hexOf(c.output)) << c.method;
        EXPECT_EQ(o.ccci_langu, c.checks ? u'E' : u'X') << c.method;
        EXPECT_EQ(o.timestamp, duvi_current_generation()) << c.method;
    }
}

// Pairs of surrogates become their code point, every other surrogate goes
// to the encoder alone, whose UTF-8 tables substitute it: the code points as
// Python encodes them. su16get_tab reads the private-use pairs from U+DB80
// on through the page's tables, to the same code point.
TEST_F(ConvU16, SurrogatesAsTheirCodePoints) {
    struct Case {
        std::initializer_list<uint32_t> units;
        Bytes utf8;
    };
    const Case cases[] = {
        {{0xD800, 0xDC00}, {0xF0, 0x90, 0x80, 0x80}},
        {{0xDBFF, 0xDFFF}, {0xF4, 0x8F, 0xBF, 0xBF}},
        {{0xDB7F, 0xDFFF}, {0xF3, 0xAF, 0xBF, 0xBF}},
        {{0xD83D, 0xDE00}, {0xF0, 0x9F, 0x98, 0x80}},
        {{0xD7FF, 0xDC00}, {0xED, 0x9F, 0xBF, '#'}},
        {{0xD800, 0xE000}, {'#', 0xEE, 0x80, 0x80}},
        {{0xD800, 0xDBFF, 0xDFFF}, {'#', 0xF4, 0x8F, 0xBF, 0xBF}},
        {{0xDC00, 0xDC00}, {'#', '#'}},
    };
    struct Method {
        int method;
        bool big;
        Settings s;
    };
    for (const Method& m :
         {Method{VUNCCM_nu16be_get_tab, true, {1, 0, 1, 0}},
          Method{VUNCCM_nu16le_get_tab, false, {1, 0, 1, 0}},
          Method{VUNCCM_ncu16get_tab, false, {1, 0, 0, 0}}, Method{VUNCCM_su16get_tab, true, {1, 0, 1, 1}}})
        for (const Case& c : cases) {
            duviCObj_t o = activated(m.big ? "4102" : "4103", "4110", m.s);
            o.method = m.method;
            const Bytes in = units(c.units, m.big);
            const auto r = convert(o, in, 16);
            EXPECT_EQ(r.rc, 0) << m.method << " " << hexOf(in);
            EXPECT_EQ(hexOf(r.out), hexOf(c.utf8)) << m.method << " " << hexOf(in);
        }
}

// Where su16get_tab hands a character to the input page's tables: private
// use U+E000-U+F8FF and the pairs from U+DB80 on. The tables' no-mapping
// step copies a character Latin-1 lacks, the encoder cannot copy; the tables
// read U+F8FF as the start of a longer sequence, also where the output page
// would write U+F8FF itself.
TEST_F(ConvU16, PrivateUseBoundsOfTheSpecialMethod) {
    struct Case {
        std::initializer_list<uint32_t> units;
        int rc;
        bool copied;
    };
    const duviCObj_t copying = activated("4103", "1100", {.miss = 3, .ctrl = 1, .own = 1});
    ASSERT_EQ(copying.method, VUNCCM_su16get_tab);
    auto* t2 = reinterpret_cast<uint16_t*>(duvi_bytes(rscpmpGet()) + copying.out_no);
    const uint16_t kept = t2[0xF8FF >> 7];
    for (bool mapped : {false, true}) {
        if (mapped) {  // U+F8FF written as 'Z' by the output tables
            ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
            const uint16_t n = rscpc3__create_t3();
            duviReleaseWritePermissionAndSema(2);
            ASSERT_NE(n, 0);
            reinterpret_cast<uint32_t*>(duvi_bytes(rscpmpGet()) + size_t{n} * kT3Bytes)[0x7F] = 0x015A0000u;
            t2[0xF8FF >> 7] = static_cast<uint16_t>(kT2T3 | n);
        }
        for (const Case& c :
             {Case{{0xDB80, 0xDC00}, 0, true}, Case{{0xDB7F, 0xDFFF}, 2048, false}, Case{{0xE000}, 0, true},
              Case{{0xDFFF}, 2048, false}, Case{{0xF8FF}, 512, false}, Case{{0xF900}, 2048, false}}) {
            duviCObj_t o = copying;
            const Bytes in = units(c.units);
            const auto r = convert(o, in, 8);
            EXPECT_EQ(r.rc, c.rc) << hexOf(in) << mapped;
            EXPECT_EQ(hexOf(r.out), c.copied ? hexOf(in) : "") << hexOf(in) << mapped;
        }
    }
    t2[0xF8FF >> 7] = kept;
    // Control characters go to the encoder only with ctrlcodes 1 ("t=try"),
    // not with any other value.
    duviCObj_t o = activated("4103", "1100", {.miss = 0, .ctrl = 0, .own = 1});
    o.ctrlcodes = 2;
    const auto r = convert(o, units({0x41, 0x09}), 8);
    EXPECT_EQ(r.rc, 2048);
    EXPECT_EQ(hexOf(r.out), hexOf({'A'}));
    EXPECT_EQ(lastError().text, u"character not convertable");
}

// Into UCS-2 a surrogate pair is one character beyond it: one substitute,
// while a surrogate alone is a unit of its own.
TEST_F(ConvU16, SurrogatePairsIntoUcs2) {
    struct Case {
        std::initializer_list<uint32_t> units;
        std::initializer_list<uint32_t> out;
    };
    for (const char* in : {"4102", "4103"})
        for (const Case& c :
             {Case{{0xD800, 0xDC00, 0x41}, {0x23, 0x41}}, Case{{0xDBFF, 0xDFFF}, {0x23}},
              Case{{0xD800, 0x41}, {0xD800, 0x41}}, Case{{0xDFFF, 0xD7FF}, {0xDFFF, 0xD7FF}}}) {
            const bool big = in[3] == '2';
            duviCObj_t o = activated(in, "4101", {1, 0, 1, 0});
            ASSERT_EQ(o.method, big ? VUNCCM_nu16be_get_tab : VUNCCM_nu16le_get_tab);
            const Bytes bytes = units(c.units, big);
            const auto r = convert(o, bytes, 16);
            EXPECT_EQ(r.rc, 0) << in << " " << hexOf(bytes);
            EXPECT_EQ(hexOf(r.out), hexOf(units(c.out))) << in << " " << hexOf(bytes);
        }
}

// Methods 37 to 40 on input that is no UTF-16 (activation never gives them
// such input): two diagnostic lines and an internal error, nothing consumed.
TEST_F(ConvU16, MethodsForUtf16RefuseOtherInput) {
    for (int method :
         {VUNCCM_ncu16get_tab, VUNCCM_l_ncu16get_tab, VUNCCM_su16get_tab, VUNCCM_l_su16get_tab}) {
        duviCObj_t o = activated("4103", "1100", {1, 0, 0, 0});
        o.method = method;
        o.in_major = NLS_UTF_8;
        o.langu_dep_in_major = NLS_UTF_8;
        cptest::CaptureWriters capture;
        const auto r = convert(o, units({0x41}), 8);
        EXPECT_EQ(r.rc, 1) << method;
        EXPECT_EQ(r.consumed, 0) << method;
        const auto e = lastError();
        EXPECT_EQ(e.text, u"case switch error") << method;
        EXPECT_EQ(e.location, 95) << method;
        const auto lines = cptest::CaptureWriters::lines(1);
        ASSERT_GE(lines.size(), 2u) << method;  // then the system-log entry
        EXPECT_EQ(lines[0].substr(0, 32), u"rscpc: multi-byte problem. Line ");
        EXPECT_EQ(lines[1], u"rscpc: ccci_langu_dep_in_major = 12");
    }
}

// The brute movers never look at the tables; a run that stops early says
// why instead of answering 0.
TEST_F(ConvU16, BruteMovers) {
    struct Brute {
        const char* what;
        int method;
        Bytes in;
        size_t room;
        int rc;
        Bytes out;
        ptrdiff_t consumed;
    };
    for (const Brute& b : std::vector<Brute>{
             {"A_U2B", VUNCCM_BRUTE_A_U2B, {1, 2}, 4, 0, {0, 1, 0, 2}, 2},
             {"A_U2B short of room", VUNCCM_BRUTE_A_U2B, {1, 2, 3}, 5, 32, {0, 1, 0, 2}, 2},
             {"A_U2L", VUNCCM_BRUTE_A_U2L, {1, 2}, 4, 0, {1, 0, 2, 0}, 2},
             {"A_U2L with room to spare", VUNCCM_BRUTE_A_U2L, {1, 2}, 7, 0, {1, 0, 2, 0}, 2},
             {"U2B_A", VUNCCM_BRUTE_U2B_A, {0, 0x41, 1, 0x42}, 2, 0, {0x41, 0x42}, 4},
             {"U2L_A odd byte", VUNCCM_BRUTE_U2L_A, {0x41, 0, 0x42}, 2, 512, {0x41}, 2},
             {"U2L_A short of room", VUNCCM_BRUTE_U2L_A, {0x41, 0, 0x42, 0}, 1, 32, {0x41}, 2},
         }) {
        duviCObj_t o = activated("1100", "4103");
        o.method = b.method;
        const auto r = convert(o, b.in, b.room);
        EXPECT_EQ(r.rc, b.rc) << b.what;
        EXPECT_EQ(hexOf(r.out), hexOf(b.out)) << b.what;
        EXPECT_EQ(r.consumed, b.consumed) << b.what;
    }
}

// Random units into Shift-JIS and Latin-1 by every UTF-16 method: cursors
// within their ends, nothing read or written outside (sanitizers).
TEST_F(ConvU16, RandomUnits) {
    cptest::CaptureWriters quiet;
    std::mt19937 rng(35);
    for (const char* to : {"8008", "1100"})
        for (int ctrl : {0, 1})
            for (int own : {0, 1})
                for (int miss : {0, 1, 3}) {
                    duviCObj_t o =
                        activated("4103", to, {.miss = miss, .broken = miss % 3, .ctrl = ctrl, .own = own});
                    for (int k = 0; k < 50; ++k) {
                        Bytes in(rng() % 24);
                        for (auto& b : in) b = static_cast<uint8_t>(rng() % 4 ? rng() : 0xD8 + rng() % 40);
                        convert(o, in, rng() % 40);
                    }
                }
}

}  // namespace
