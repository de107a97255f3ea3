// Code-page queries against the started cache (rows, kinds, spaces, the
// default country) and the character lengths through a converter object.
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <atomic>
#include <cstring>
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

}  // namespace
