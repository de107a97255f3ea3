// Code-page queries against the started cache (rows, kinds, spaces, the
// default country) and the character lengths against ICU's decoders.
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codepage/cache.h"
#include "codepage/conv_internal.h"
#include "codepage/conv_queries.h"
#include "codepage/cp_hooks.h"
#include "codepage/cp_thread.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_capture.h"
#include "codepage/cptest_conv.h"

namespace {

using cptest::lastError;
using U16 = std::u16string;
using Bytes = std::vector<uint8_t>;

U16 cp(const char* s) { return U16(s, s + 4); }

class ConvQueries : public cptest::CacheTest {
protected:
    void SetUp() override { ASSERT_EQ(rscpi_init(-1), 0); }
};

TEST_F(ConvQueries, EveryRowIsCopiedAndCountedOnce) {
    CCCC* b = rscpmpGet();
    ASSERT_NE(b, nullptr);
    const int rows = b->noof_char_codes;
    ASSERT_GT(rows, 300);
    std::vector<duvi_cp_row> copy(duvi_rows(b), duvi_rows(b) + rows);
    duvi_thread_block* t = rscpgtm__get_thread_mem();
    for (const duvi_cp_row& row : copy) {
        const uint32_t before = t->lookups;
        duvi_cp_row got;
        memset(&got, 0xA5, sizeof got);
        ASSERT_EQ(GetCPInfo(row.codepage, &got), 0) << cptest::narrow(U16(row.codepage, 4));
        EXPECT_EQ(memcmp(&got, &row, sizeof row), 0) << cptest::narrow(U16(row.codepage, 4));
        EXPECT_EQ(t->lookups, before + 1);
        EXPECT_EQ(rscpcpe_code_page_exists(row.codepage), 0);
        EXPECT_EQ(duviGetCPFamily(row.codepage), row.major);
        EXPECT_EQ(duviIsStacking(row.codepage), row.piled);
    }
}

// Eight threads look rows up at once: every copy is whole and each thread's
// counter rises once per call.
TEST_F(ConvQueries, LookupsFromEightThreads) {
    const VUN_UTF16* pages[] = {u"1100", u"4103", u"8000", u"8200", u"0120", u"8400", u"4110", u"8500"};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k)
        threads.emplace_back([&, k] {
            duvi_thread_block* t = rscpgtm__get_thread_mem();
            const uint32_t before = t->lookups;
            for (int i = 0; i < 500; ++i) {
                const VUN_UTF16* p = pages[(k + i) % 8];
                duvi_cp_row row;
                if (GetCPInfo(p, &row) != 0 || memcmp(row.codepage, p, 8) != 0) ++bad;
                if (duviKindiOfCP(p) == 0) ++bad;
            }
            if (t->lookups != before + 1000) ++bad;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(ConvQueries, UnknownPageAnswersAsSpecified) {
    const U16 none = cp("9999");
    duvi_cp_row row;
    const uint32_t before = rscpgtm__get_thread_mem()->lookups;
    EXPECT_EQ(GetCPInfo(none.data(), &row), 2048);
    EXPECT_EQ(rscpgtm__get_thread_mem()->lookups, before + 1);
    const auto e = lastError();
    EXPECT_EQ(e.location, 114);
    EXPECT_EQ(e.id, u"F43");
    EXPECT_EQ(e.text, u"character code \"9999\" unknown");
    EXPECT_EQ(e.par1, none);
    EXPECT_EQ(rscpcpe_code_page_exists(none.data()), 2048);
    EXPECT_EQ(duviGetCPFamily(none.data()), 0);
    EXPECT_EQ(duviLengthOfBasicChar(none.data()), 0);
    EXPECT_EQ(duviKindiOfCP(none.data()), 0);
    EXPECT_EQ(duviIsStacking(none.data()), 0);
    EXPECT_EQ(getSpaceOfCP(none.data()).len, 0);
}

TEST_F(ConvQueries, NotReadyBeforeTheStart) {
    duviCObj_t o = cptest::objectFor("1100", "4103");  // made while the cache runs
    rscpf_finish(-1);
    duvi_cp_row row;
    EXPECT_EQ(GetCPInfo(cp("1100").data(), &row), 2048);
    EXPECT_EQ(lastError().location, 112);
    EXPECT_EQ(lastError().id, u"F34");
    VUN_UTF16 country[3];
    EXPECT_EQ(rscpldc_lookup_default_country(country, -1), 2048);
    EXPECT_EQ(lastError().location, 88);
    int length = -1;
    const unsigned char a = 'a';
    EXPECT_EQ(rscplfc_length_of_1st_char(&a, 1, &o, &length, -1), 2048);
    EXPECT_EQ(lastError().location, 142);
    EXPECT_EQ(lastError().text, u"CCC not proper initialized");
    EXPECT_EQ(length, 0);
}

// A block of a foreign layout (state 4) is readable, but the look-up asks
// for state 2 after its reorganisation step.
TEST_F(ConvQueries, ForeignLayoutRefusesTheLookUp) {
    rscpss__set_h_ccc_state(kCccWrongVersion);
    duvi_cp_row row;
    const int rc = GetCPInfo(cp("1100").data(), &row);
    rscpss__set_h_ccc_state(kCccInitialized);
    EXPECT_EQ(rc, 2048);
    EXPECT_EQ(lastError().location, 113);
    EXPECT_EQ(lastError().id, u"F34");
}

// Kinds of pages whose blank and unit size ICU knows: the expected kind is
// derived from ICU's bytes for U+0020 and its smallest character.
TEST_F(ConvQueries, KindsAgreeWithIcuBlanks) {
    struct Case {
        const char* page;
        const char* icu;
    } cases[] = {
        {"0120", "ibm-500"},      {"0100", "ibm-273"},           {"1100", "ISO-8859-1"},
        {"1160", "windows-1252"}, {"1101", "US-ASCII"},          {"4110", "UTF-8"},
        {"4102", "UTF-16BE"},     {"4103", "UTF-16LE"},          {"4104", "UTF-32BE"},
        {"4105", "UTF-32LE"},     {"8000", "ibm-943_P15A-2003"}, {"8300", "windows-950"},
        {"8400", "GBK"},          {"8500", "windows-949"},       {"8450", "GB2312"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        UErrorCode e = U_ZERO_ERROR;
        UConverter* cnv = ucnv_open(c.icu, &e);
        ASSERT_TRUE(U_SUCCESS(e)) << c.icu;
        const UChar blank = 0x20;
        char bytes[8];
        const int n = ucnv_fromUChars(cnv, bytes, sizeof bytes, &blank, 1, &e);
        const int unit = ucnv_getMinCharSize(cnv);
        ucnv_close(cnv);
        int kind = 0, db = 0;
        if (n == 1 && std::string(c.icu) == "UTF-8") {
            kind = kCpKindUtf8, db = 'U';
        } else if (n == 1) {
            kind = bytes[0] == 0x20 ? kCpKindAscii : kCpKindEbcdic, db = bytes[0] == 0x20 ? 'A' : 'E';
        } else if (n == 2) {
            kind = bytes[0] == 0 ? kCpKind2ByteBig : kCpKind2ByteLittle, db = 'U';
        } else if (n == 4) {
            kind = bytes[0] == 0 ? kCpKind4ByteBig : kCpKind4ByteLittle, db = 'U';
        }
        const U16 p = cp(c.page);
        EXPECT_EQ(duviKindiOfCP(p.data()), kind);
        EXPECT_EQ(duviDBKindOfCP(reinterpret_cast<const unsigned char*>(c.page)), db);
        EXPECT_EQ(duviLengthOfBasicChar(p.data()), unit);
        const duviSpaceRecord s = getSpaceOfCP(p.data());
        ASSERT_EQ(s.len, n);
        EXPECT_EQ(memcmp(s.bytes, bytes, static_cast<size_t>(n)), 0);
        for (int k = n; k < 4; ++k) EXPECT_EQ(s.bytes[k], 0);
    }
    for (auto [kind, name] :
         {std::pair{0, u"Unknown"}, std::pair{6, u"2ByteLittle"}, std::pair{8, u"4ByteLittle"},
          std::pair{9, u"<strange value>"}, std::pair{-1, u"<strange value>"}})
        EXPECT_EQ(U16(duviKindName(kind)), name) << kind;
}

TEST_F(ConvQueries, EveryRowHasAKindAndTheEastAsianOnesAreAscii) {
    CCCC* b = rscpmpGet();
    std::vector<duvi_cp_row> rows(duvi_rows(b), duvi_rows(b) + b->noof_char_codes);
    for (const auto& row : rows) {
        const int kind = duviKindiOfCP(row.codepage);
        EXPECT_TRUE(kind >= 0 && kind <= 8);
        const int db = duviDBKindOfCP(reinterpret_cast<const unsigned char*>(U16(row.codepage, 4).data()));
        EXPECT_TRUE(db == 0 || db == 'A' || db == 'E' || db == 'U');
        if (row.major == NLS_18030_Ch) {
            EXPECT_EQ(kind, 0) << "GB 18030 has no kind";
        }
        if (row.major == NLS_shiftJIS || row.major == NLS_GBK_Ch || row.major == NLS_tradiCh) {
            EXPECT_EQ(kind, kCpKindAscii);
            EXPECT_EQ(db, 'A');
        }
    }
}

// The one-letter kind reads the page in any of its 8-byte forms; without a
// row it goes by the digits.
TEST_F(ConvQueries, OneLetterKindFromEveryForm) {
    struct Case {
        Bytes field;
        int want;
    } cases[] = {
        {{'4', '1', '0', '3', 0, 0, 0, 0}, 'U'}, {{'4', 0, '1', 0, '0', 0, '3', 0}, 'U'},
        {{0, '0', 0, '1', 0, '2', 0, '0'}, 'E'}, {{0xF1, 0xF1, 0xF0, 0xF0, 0, 0, 0, 0}, 'A'},
        {{'0', '9', '9', '9', 0, 0, 0, 0}, 'E'}, {{'6', '9', '9', '9', 0, 0, 0, 0}, 'A'},
        {{'8', '9', '9', '9', 0, 0, 0, 0}, 'A'}, {{'4', '1', '9', '9', 0, 0, 0, 0}, 'U'},
        {{'4', '5', '9', '9', 0, 0, 0, 0}, 0},   {{'9', '9', '9', '9', 0, 0, 0, 0}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(duviDBKindOfCP(c.field.data()), c.want) << c.field[0] << c.field[1];
}

const VUN_UTF16* answerShortcut(const VUN_UTF16* name) {
    return U16(name) == u"duvi/shortcut_many_converters" ? u"1" : nullptr;
}

TEST_F(ConvQueries, ShortcutParameterAnswersUnicodePagesWithoutALookup) {
    duviSetHook_vungparam(&answerShortcut);
    struct Case {
        const char* page;
        Bytes blank;
        int len, basic;
    } cases[] = {
        {"4104", {0, 0, 0, 0x20}, 4, 4}, {"4105", {0x20, 0, 0, 0}, 4, 4}, {"4100", {0, 0x20, 0, 0}, 2, 2},
        {"4103", {0x20, 0, 0, 0}, 2, 2}, {"4110", {0x20, 0, 0, 0}, 1, 1}, {"1999", {0x20, 0, 0, 0}, 1, 1},
    };
    for (const auto& c : cases) {
        const uint32_t before = rscpgtm__get_thread_mem()->lookups;
        const duviSpaceRecord s = getSpaceOfCP(cp(c.page).data());
        EXPECT_EQ(s.len, c.len) << c.page;
        EXPECT_EQ(Bytes(s.bytes, s.bytes + 4), c.blank) << c.page;
        EXPECT_EQ(duviLengthOfBasicChar(cp(c.page).data()), c.basic) << c.page;
        EXPECT_EQ(rscpgtm__get_thread_mem()->lookups, before) << c.page;
    }
    // Other pages still come from their rows.
    EXPECT_EQ(getSpaceOfCP(cp("0120").data()).bytes[0], 0x40);
}

TEST_F(ConvQueries, ObjectSpaces) {
    duviCObj_t o = cptest::objectFor("0120", "4103");
    duviSpaceRecord s = duviCGetInSpace(&o);
    EXPECT_EQ(Bytes(s.bytes, s.bytes + 4), (Bytes{0xDE, 0xAD, 0x0B, 0xAD}));
    EXPECT_EQ(s.len, 0);
    ASSERT_EQ(duviCActivate(&o), 0);
    o.in_space_len = 0;
    o.out_space_len = -1;
    s = duviCGetInSpace(&o);
    EXPECT_EQ(s.len, 1);
    EXPECT_EQ(s.bytes[0], 0x40);
    EXPECT_EQ(o.in_space_len, 1) << "stored in the object";
    s = duviCGetOutSpace(&o);
    EXPECT_EQ(s.len, 2);
    EXPECT_EQ(Bytes(s.bytes, s.bytes + 2), (Bytes{0x20, 0x00}));
    EXPECT_EQ(o.out_space_len, 2);
}

TEST_F(ConvQueries, DefaultCountryFollowsTheCache) {
    VUN_UTF16 country[3];
    ASSERT_EQ(rscpldc_lookup_default_country(country, -1), 0);
    CCCC* b = rscpmpGet();
    EXPECT_EQ(U16(country, 3), U16(b->def_country, 3));
    EXPECT_EQ(h_rscpldc_timestamp.load(), static_cast<uint32_t>(b->reorg_version));
    // An invalidation makes the next lookup reorganise first.
    ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1), 0);
    ASSERT_EQ(rscpldc_lookup_default_country(country, -1), 0);
    b = rscpmpGet();
    EXPECT_NE(b->reorg_done, 0);
    EXPECT_EQ(h_rscpldc_timestamp.load(), static_cast<uint32_t>(b->reorg_version));
    EXPECT_EQ(rscpldc_lookup_default_country(nullptr, -1), 2048);
    EXPECT_EQ(lastError().location, 83);
    EXPECT_EQ(lastError().text, u"missing parameter");
}

TEST_F(ConvQueries, LengthThroughTheObjectsTables) {
    duviCObj_t o = cptest::objectFor("8000", "4103");
    struct Case {
        Bytes bytes;
        int a, rc, length, location;
    } cases[] = {
        {{0x88, 0x9F}, 2, 0, 2, 0}, {{0x41, 0x88}, 2, 0, 1, 0},
        {{0xB1}, 1, 0, 1, 0},       {{0x88}, 1, 512, 0, 144},  // the lead byte leads to a second table
        {{}, 0, 512, 0, 144},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> exact(c.bytes.begin(), c.bytes.end());
        int length = -1;
        EXPECT_EQ(rscplfc_length_of_1st_char(exact.data(), c.a, &o, &length, -1), c.rc);
        EXPECT_EQ(length, c.length);
        if (c.rc) {
            EXPECT_EQ(lastError().location, c.location);
            EXPECT_EQ(lastError().text, u"input character broken");
        }
    }
    EXPECT_EQ(o.method, VUNCCM_unknownMeth) << "the tables' activation keeps the method";
    // A stale object is re-activated (input side only while it has no output
    // table) and keeps its method.
    ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1), 0);
    const unsigned char sjis[] = {0x88, 0x9F};
    int stale = -1;
    EXPECT_EQ(rscplfc_length_of_1st_char(sjis, 2, &o, &stale, -1), 0);
    EXPECT_EQ(stale, 2);
    EXPECT_EQ(o.timestamp, duvi_current_generation());
    EXPECT_EQ(o.out_no, 0);
    EXPECT_EQ(o.method, VUNCCM_unknownMeth);
    int length = -1;
    EXPECT_EQ(rscplfc_length_of_1st_char(nullptr, 0, nullptr, &length, -1), 2048);
    EXPECT_EQ(lastError().location, 141);
    EXPECT_EQ(length, 0);
}

// Failures after the look-up: no T1 table, a length the bytes do not hold,
// no character; the bytes go into the report.
TEST_F(ConvQueries, LengthFailuresThroughTheObject) {
    struct Case {
        const char* in;
        Bytes bytes;
        int a, rc, location;
        const char16_t* text;
        const char16_t* id;
    } cases[] = {
        {"1100", {0x41}, 1, 2048, 143, u"missing char code param", u"F38"},
        {"4103", {0x41}, 1, 512, 145, u"input character broken", u"F40"},
        {"4110", {0x80, 0x41}, 2, 2048, 146, u"character unknown", u"F40"},
        {"4110", {0xE2, 0x82}, 2, 512, 145, u"input character broken", u"F40"},
    };
    for (const Case& c : cases) {
        duviCObj_t o = cptest::objectFor(c.in, "4102");
        ASSERT_EQ(duviCActivate(&o), 0) << c.in;
        if (c.location == 143) o.in_no = 0;
        std::vector<unsigned char> exact(c.bytes.begin(), c.bytes.end());
        int length = -1;
        EXPECT_EQ(rscplfc_length_of_1st_char(exact.data(), c.a, &o, &length, -1), c.rc) << c.location;
        EXPECT_EQ(length, 0) << c.location;
        const auto e = lastError();
        EXPECT_EQ(e.location, c.location);
        EXPECT_EQ(e.text, c.text) << c.location;
        EXPECT_EQ(e.id, c.id) << c.location;
        if (c.location != 143) {
            EXPECT_FALSE(e.par1.empty()) << c.location;
        }
    }
}

// The character-length module's identification, whole and without its
// markers; its own reports carry the same text.
TEST_F(ConvQueries, CharLengthModuleIdentification) {
    const U16 whole = rscpllowId(0);
    const U16 bare = rscpllowId(1);
    ASSERT_GT(whole.size(), 10u);
    EXPECT_EQ(whole.substr(0, 10), u"@(#) $Id: ");
    EXPECT_EQ(whole.substr(10), bare);
    for (int mode : {2, -1}) EXPECT_EQ(U16(rscpllowId(mode)), whole) << mode;
    const auto lastModule = [] {
        const duvi_error_info* r = rscple_last_error();
        return cptest::field(r->entries[duvi_newest_slot(r)].module, 8);
    };
    int length = -1;
    ASSERT_EQ(rscplfc_length_of_1st_char(nullptr, 0, nullptr, &length, -1), 2048);
    const U16 reported = lastModule();
    EXPECT_EQ(reported, u"rscpllow");
    rscpe__error(32, u'C', -1, whole.c_str(), 1, 1, u"t", nullptr, nullptr, 0, nullptr, 0);
    EXPECT_EQ(lastModule(), reported);
}

// ---- duviFastLengthOf1stChar

struct Fast {
    int major;
    Bytes bytes;
    int a, want;
};

TEST(FastLength, Goldens) {
    const Fast cases[] = {
        {NLS_shiftJIS, {0x88}, 1, 2},
        {NLS_shiftJIS, {0x88, 0x20}, 2, 1},
        {NLS_shiftJIS, {0xB1}, 1, 1},
        {NLS_shiftJIS, {0xFF, 0xFF}, 2, 2},
        {NLS_UTF_16h, {0xD8, 0x3D, 0xDE, 0x00}, 4, 4},
        {NLS_UTF_16h, {0xDC, 0x00}, 2, 0},
        {NLS_UTF_16h, {0xF8, 0xFD, 0x00, 0x41, 0x00, 0x42}, 6, 6},
        {NLS_UTF_16h, {0xF8, 0xFD, 0x00, 0x41, 0x00}, 5, 6},
        {NLS_UTF_16h, {0xF8, 0xFD, 0x00, 0x41}, 4, 2},
        {NLS_UTF_16h, {0xF8, 0xFC, 0x25, 0x00}, 4, 4},
        {NLS_UTF_16h, {0x00, 0x41}, 2, 2},
        {NLS_UTF_16h, {0xD8}, 1, 4},
        {NLS_UTF_16l, {0x3D, 0xD8, 0x00, 0xDE}, 4, 4},
        {NLS_UTF_16l, {0x00, 0xDC}, 2, 0},
        {NLS_UTF_16l, {0xFD, 0xF8, 0x41, 0x00, 0x42, 0x00}, 6, 6},
        {NLS_UTF_16l, {0xFC, 0xF8, 0x00, 0x25}, 4, 4},
        {NLS_UTF_16l, {0x3D}, 1, 2},
        {NLS_18030_Ch, {0x81, 0x30, 0x81, 0x30}, 4, 4},
        {NLS_18030_Ch, {0x81, 0x30}, 2, 4},
        {NLS_18030_Ch, {0x81, 0x40}, 2, 2},
        {NLS_18030_Ch, {0x41}, 1, 1},
        {NLS_18030_Ch, {0x81, 0x30, 0x41, 0x30}, 4, 1},
        {NLS_18030_Ch, {0x81}, 1, 2},
        {NLS_UTF_8, {0xC3, 0xA9}, 2, 2},
        {NLS_UTF_8, {0x80}, 1, 0},
        {NLS_UTF_8, {0xF4, 0x8F, 0xBF, 0xBF}, 4, 4},
        {NLS_UTF_8, {0xFC}, 1, 6},
        {NLS_UTF_8, {0xFE}, 1, 0},
        {NLS_GOF_A, {0x23}, 1, 4},
        {NLS_GOF_A, {0x40}, 1, 5},
        {NLS_GOF_A, {0x5E}, 1, 6},
        {NLS_GOF_A, {0x41}, 1, 1},
        {NLS_GOF_E, {0x7B}, 1, 4},
        {NLS_GOF_E, {0xB5}, 1, 5},
        {NLS_GOF_E, {0x5F}, 1, 6},
        {NLS_corea, {0x90}, 1, 1},
        {NLS_corea, {0xA0}, 1, 2},
        {NLS_corea, {0x90, 0x41}, 2, 2},
        {NLS_2312_80_Ch, {0xB0, 0x41}, 2, 1},
        {NLS_2312_80_Ch, {0xB0}, 1, 2},
        {NLS_shiftJIS_L1, {0xE0, 0x40}, 2, 1},
        {NLS_shiftJIS_L1, {0x88, 0xFD}, 2, 1},
        {NLS_tradiCh_sJIS_L1, {0xA4, 0x40}, 2, 2},
        {NLS_tradiCh_sJIS_L1, {0x88, 0xFD}, 2, 1},
        {NLS_simplCh_sJIS_L1, {0xA0}, 1, 1},
        {NLS_simplCh_sJIS_L1, {0xB0, 0xA1}, 2, 2},
        {NLS_corea_sJIS_L1, {0x81, 0x40}, 2, 2},
        {NLS_EUC, {0xB0}, 1, 0},
        {NLS_EUC, {0xB0, 0xA1}, 2, 2},
        {NLS_JIS, {0x1B, 0x28, 0x4A}, 3, 3},
        {NLS_UCS_2l, {0x41}, 1, 2},
        {NLS_UCS_4h, {0}, 1, 4},
        {NLS_VUN16, {0}, 1, 2},
        {NLS_not, {0x41}, 1, 0},
        {NLS_HK_U31_Ch, {0x81, 0x40}, 2, 0},
        {99, {0x41}, 1, 0},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> exact(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(duviFastLengthOf1stChar(exact.data(), c.a, c.major), c.want)
            << c.major << " " << cptest::narrow(U16(c.bytes.begin(), c.bytes.end()));
    }
    for (int major = 0; major < 64; ++major) EXPECT_EQ(duviFastLengthOf1stChar(nullptr, 0, major), 0);
}

TEST(FastLength, MaxLengths) {
    const int want[][2] = {{1, 3},  {2, 8},  {3, 2},  {8, 0},  {10, 2}, {11, 4}, {12, 6}, {13, 4}, {16, 4},
                           {19, 2}, {20, 6}, {21, 6}, {29, 4}, {30, 2}, {39, 2}, {0, 0},  {9, 0},  {40, 0}};
    for (const auto& w : want) EXPECT_EQ(NLS_max_length_of_char(w[0]), w[1]) << w[0];
}

// On valid text the length equals what ICU's getNextUChar consumes; every cut
// of a character answers 0 or more than the bytes given, reading none beyond.
TEST(FastLength, AgainstIcuOnValidAndCutText) {
    struct Case {
        int major;
        const char* icu;
    } cases[] = {
        {NLS_shiftJIS, "ibm-943_P15A-2003"}, {NLS_GBK_Ch, "GBK"},       {NLS_tradiCh, "windows-950"},
        {NLS_corea, "windows-949"},          {NLS_18030_Ch, "GB18030"}, {NLS_UTF_8, "UTF-8"},
        {NLS_UTF_16h, "UTF-16BE"},           {NLS_UTF_16l, "UTF-16LE"}, {NLS_EUC, "EUC-JP"},
    };
    std::mt19937 rnd(35);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.icu);
        UErrorCode e = U_ZERO_ERROR;
        UConverter* cnv = ucnv_open(c.icu, &e);
        ASSERT_TRUE(U_SUCCESS(e));
        ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
        // Text of code points the page encodes: ASCII, CJK, kana, hangul,
        // and beyond the BMP for the pages that reach it.
        Bytes text;
        int chars = 0;
        while (chars < 3000) {
            const int pick = static_cast<int>(rnd() % 5);
            UChar32 u = pick == 0   ? 0x20 + rnd() % 0x5F
                        : pick == 1 ? 0x4E00 + rnd() % 0x5000
                        : pick == 2 ? 0x3041 + rnd() % 0x5E
                        : pick == 3 ? 0xAC00 + rnd() % 0x2BA4
                                    : 0x10000 + rnd() % 0x20000;
            // The icon and frame intros are read as the engine's own sequences.
            if (u == 0xF8FD || u == 0xF8FC) continue;
            UChar buf[2];
            int n = 0;
            U16_APPEND_UNSAFE(buf, n, u);
            char out[8];
            e = U_ZERO_ERROR;
            ucnv_resetFromUnicode(cnv);
            const int len = ucnv_fromUChars(cnv, out, sizeof out, buf, n, &e);
            // 0x8F (three-byte EUC-JP) counts as a single byte.
            if (U_FAILURE(e) || len <= 0 || (c.major == NLS_EUC && len == 3)) continue;
            text.insert(text.end(), out, out + len);
            ++chars;
        }
        ucnv_resetToUnicode(cnv);
        const char* p = reinterpret_cast<const char*>(text.data());
        const char* end = p + text.size();
        while (p < end) {
            const char* start = p;
            e = U_ZERO_ERROR;
            ucnv_getNextUChar(cnv, &p, end, &e);
            ASSERT_TRUE(U_SUCCESS(e));
            const int consumed = static_cast<int>(p - start);
            const auto* at = reinterpret_cast<const unsigned char*>(start);
            const int avail = static_cast<int>(end - start);
            ASSERT_EQ(duviFastLengthOf1stChar(at, avail, c.major), consumed) << (at - text.data());
            for (int a = 1; a < consumed; ++a) {
                std::vector<unsigned char> cut(at, at + a);
                const int got = duviFastLengthOf1stChar(cut.data(), a, c.major);
                // A Korean lead below 0xA0 alone is left to the T1 tables (1).
                if (c.major == NLS_corea && a == 1 && at[0] < 0xA0) {
                    EXPECT_EQ(got, 1);
                    continue;
                }
                EXPECT_TRUE(got == 0 || got > a) << "cut to " << a << " answered " << got;
            }
        }
        ucnv_close(cnv);
    }
}

}  // namespace
