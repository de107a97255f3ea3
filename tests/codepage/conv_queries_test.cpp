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

// Takes exactly four characters, so "9999" becomes u"9999"; a shorter literal would be read past
// its end. The result is a temporary, so cp("1100").data() stays valid just to the end of the full
// call expression.
U16 cp(const char* s) { return U16(s, s + 4); }

class ConvQueries : public cptest::CacheTest {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests below can rely on a
    // started cache without checking it again.
    void SetUp() override { ASSERT_EQ(rscpi_init(-1), 0); }
};

TEST_F(ConvQueries, EveryRowIsCopiedAndCountedOnce) {
    CCCC* b = rscpmpGet();
    ASSERT_NE(b, nullptr);
    const int rows = b->noof_char_codes;
    ASSERT_GT(rows, 300);
    // The comparison runs against a snapshot taken before the first query, not against the live
    // rows of the block.
    std::vector<duvi_cp_row> copy(duvi_rows(b), duvi_rows(b) + rows);
    duvi_thread_block* t = rscpgtm__get_thread_mem();
    for (const duvi_cp_row& row : copy) {
        const uint32_t before = t->lookups;
        duvi_cp_row got;
        // The fill pattern makes a field that GetCPInfo leaves unwritten show up in the memcmp of
        // the whole row.
        memset(&got, 0xA5, sizeof got);
        ASSERT_EQ(GetCPInfo(row.codepage, &got), 0) << cptest::narrow(U16(row.codepage, 4));
        EXPECT_EQ(memcmp(&got, &row, sizeof row), 0) << cptest::narrow(U16(row.codepage, 4));
        // Checked straight after GetCPInfo, because the other queries can raise the same counter;
        // the eight-thread test counts duviKindiOfCP as one look-up too.
        EXPECT_EQ(t->lookups, before + 1);
        EXPECT_EQ(rscpcpe_code_page_exists(row.codepage), 0);
        EXPECT_EQ(duviGetCPFamily(row.codepage), row.major);
        EXPECT_EQ(duviIsStacking(row.codepage), row.piled);
    }
}

// Eight threads look rows up at once: every copy is whole and each thread's
// counter rises once per call.
TEST_F(ConvQueries, LookupsFromEightThreads) {
    // The literals are four UTF-16 units long, which is why a page field can be compared with them
    // over 8 bytes.
    const VUN_UTF16* pages[] = {u"1100", u"4103", u"8000", u"8200", u"0120", u"8400", u"4110", u"8500"};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k)
        threads.emplace_back([&, k] {
            // Fetched inside the thread function, since the block and its counter belong to the
            // calling thread; a pointer taken outside would count for the wrong thread.
            duvi_thread_block* t = rscpgtm__get_thread_mem();
            const uint32_t before = t->lookups;
            for (int i = 0; i < 500; ++i) {
                // The offset k staggers the threads so that different pages are asked for at the
                // same moment: thread 3 at i = 6 takes index 9 % 8 = 1, which is "4103".
                const VUN_UTF16* p = pages[(k + i) % 8];
                duvi_cp_row row;
                // The row is compared just when the call succeeded; after a failure the short
                // circuit keeps the unfilled row from being read.
                if (GetCPInfo(p, &row) != 0 || memcmp(row.codepage, p, 8) != 0) ++bad;
                if (duviKindiOfCP(p) == 0) ++bad;
            }
            // Two queries per round over 500 rounds give 1000 look-ups, with nothing added by the
            // other seven threads.
            if (t->lookups != before + 1000) ++bad;
        });
    // All threads must be joined before the tally is read, and before the locals they captured by
    // reference go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(ConvQueries, UnknownPageAnswersAsSpecified) {
    const U16 none = cp("9999");
    duvi_cp_row row;
    const uint32_t before = rscpgtm__get_thread_mem()->lookups;
    EXPECT_EQ(GetCPInfo(none.data(), &row), 2048);
    // A look-up that finds nothing is counted just like one that succeeds.
    EXPECT_EQ(rscpgtm__get_thread_mem()->lookups, before + 1);
    // The report is copied before further queries run, because a later failing query may put a
    // newer one in its place.
    const auto e = lastError();
    EXPECT_EQ(e.location, 114);
    EXPECT_EQ(e.id, u"F43");
    EXPECT_EQ(e.text, u"character code \"9999\" unknown");
    EXPECT_EQ(e.par1, none);
    EXPECT_EQ(rscpcpe_code_page_exists(none.data()), 2048);
    // The queries that return a value rather than a code answer 0 for an unknown page, so a caller
    // cannot tell that from a row holding 0.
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
    // Starting from -1 proves that the 0 checked below was written by the failing call and was not
    // simply left over.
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
    // The code is kept and the state put back before the first check, so a failed expectation
    // cannot leave the cache in the foreign state for the rest of the test.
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
        // The return value is the number of bytes for one blank: 1 for the single-byte and mixed
        // pages, 2 for UTF-16BE (00 20) and 4 for UTF-32LE (20 00 00 00). The explicit BE and LE
        // converters write no byte order mark, so the count is the blank alone.
        const int n = ucnv_fromUChars(cnv, bytes, sizeof bytes, &blank, 1, &e);
        const int unit = ucnv_getMinCharSize(cnv);
        ucnv_close(cnv);
        int kind = 0, db = 0;
        // UTF-8 has to be picked out by name and first, because its blank is the single byte 0x20,
        // just as in an ASCII page.
        if (n == 1 && std::string(c.icu) == "UTF-8") {
            kind = kCpKindUtf8, db = 'U';
        } else if (n == 1) {
            // The value of the blank tells the two families apart: ISO-8859-1 gives 0x20, while
            // ibm-500 gives 0x40 and so counts as EBCDIC.
            kind = bytes[0] == 0x20 ? kCpKindAscii : kCpKindEbcdic, db = bytes[0] == 0x20 ? 'A' : 'E';
        } else if (n == 2) {
            // The position of the zero byte gives the byte order: 00 20 is big endian, 20 00
            // little endian. The four-byte branch uses the same test on its first byte.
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
        // The bytes behind the blank must be zero up to the full four, so callers may compare or
        // copy the whole array.
        for (int k = n; k < 4; ++k) EXPECT_EQ(s.bytes[k], 0);
    }
    // Kinds outside the known range, on either side, get a fixed text instead of an index past the
    // names: 9 lies just above 4ByteLittle and -1 below Unknown.
    for (auto [kind, name] :
         {std::pair{0, u"Unknown"}, std::pair{6, u"2ByteLittle"}, std::pair{8, u"4ByteLittle"},
          std::pair{9, u"<strange value>"}, std::pair{-1, u"<strange value>"}})
        EXPECT_EQ(U16(duviKindName(kind)), name) << kind;
}

// Every row's two kinds from its family (and blank and minor), as the
// tables of the kinds give them; a row of each family that no built-in page
// has is made by giving a row that family.
int familyKind(int major, int minor, const duvi_cp_row& row) {
    switch (major) {
        case 0:
            // Family 0 says nothing by itself, so the blank decides: no blank gives 0, a blank
            // longer than one byte gives 1, then 0x20 gives 3, 0x40 gives 2 and another byte gives
            // 1.
            if (row.space_len == 0) return 0;
            if (row.space_len != 1) return 1;
            return row.space[0] == 0x20 ? 3 : row.space[0] == 0x40 ? 2 : 1;
        case 1:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 20:
        case 25:
        case 30:
        case 34:
        case 35:
        case 36:
        case 39:
            return 3;
        case 2:
            // Here the minor number matters: minor 0 gives 3, a non-zero minor gives 1. The letter
            // of this family stays 'A' in both cases.
            return minor ? 1 : 3;
        case 12:
            return 4;
        case 10:
        case 13:
        case 19:
            return 5;
        case 14:
        case 16:
            return 6;
        case 11:
            return 7;
        case 15:
            return 8;
        case 21:
            return 2;
        default:
            // Families without an entry, such as 9, 17 and 18, have no known kind.
            return 0;
    }
}
// The letter cannot be derived from the kind: families 8 and 19 have the kinds 3 and 5 but no
// letter, so this needs a table of its own.
int familyLetter(int major, const duvi_cp_row& row) {
    if (major == 0)
        return row.space_len != 1 ? 0 : row.space[0] == 0x20 ? 'A' : row.space[0] == 0x40 ? 'E' : 0;
    if ((major >= 1 && major <= 7) || major == 20 || major == 25 || major == 30 ||
        (major >= 34 && major <= 36) || major == 39)
        return 'A';
    if (major >= 10 && major <= 16) return 'U';
    return major == 21 ? 'E' : 0;
}

TEST_F(ConvQueries, EveryRowsKindsByItsFamily) {
    CCCC* b = rscpmpGet();
    // The constness is cast away because the test edits a row in place; the queries read the live
    // rows, so the edit changes their answers at once.
    auto* rows = const_cast<duvi_cp_row*>(duvi_rows(b));
    const int n = b->noof_char_codes;
    auto check = [](const duvi_cp_row& row) {
        const U16 page(row.codepage, 4);
        const std::string field(page.begin(), page.end());
        EXPECT_EQ(duviKindiOfCP(row.codepage), familyKind(row.major, row.minor, row))
            << field << " " << row.major;
        EXPECT_EQ(duviDBKindOfCP(reinterpret_cast<const unsigned char*>(field.data())),
                  familyLetter(row.major, row))
            << field << " " << row.major;
    };
    // The untouched rows are checked first, before a row is altered below.
    for (int i = 0; i < n; ++i) check(rows[i]);
    // Every family, on the row of 1100 (a blank 0x20), with minor 0 and 1.
    duvi_cp_row* latin = nullptr;
    for (int i = 0; i < n; ++i)
        if (U16(rows[i].codepage, 4) == u"1100") latin = &rows[i];
    ASSERT_NE(latin, nullptr);
    // The whole row is saved, since family, minor, blank and blank length are all changed and have
    // to be put back together.
    const duvi_cp_row saved = *latin;
    // The range runs past 39, the highest family with a kind, so 40 and 41 exercise the default
    // answer as well.
    for (int major = 0; major <= 41; ++major)
        for (int minor : {0, 1}) {
            latin->major = static_cast<uint16_t>(major);
            latin->minor = static_cast<uint16_t>(minor);
            check(*latin);
        }
    // The blank decides a single-byte page's kinds.
    latin->major = 0;
    // Expected kind and letter for these pairs: 0x40 with length 1 gives 2 and 'E'; 0x41 with
    // length 1 gives 1 and no letter; 0x20 with length 2 gives 1 and no letter; length 0 gives 0
    // and no letter.
    for (auto [blank, len] :
         {std::pair{0x40, 1}, std::pair{0x41, 1}, std::pair{0x20, 2}, std::pair{0x20, 0}}) {
        latin->space[0] = static_cast<uint8_t>(blank);
        latin->space_len = len;
        check(*latin);
    }
    *latin = saved;
}

// The one-letter kind reads the page in any of its 8-byte forms; without a
// row it goes by the digits.
TEST_F(ConvQueries, OneLetterKindFromEveryForm) {
    // The first cases spell pages as narrow digits padded with zeros, as UTF-16 units of both byte
    // orders and as EBCDIC digits, where F1 F1 F0 F0 is 1100. The later ones are pages without a
    // row, where 4199 gives 'U' but 4599 gives 0.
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
    // Answers a single parameter and returns null for the rest; the literal has static storage, so
    // the returned pointer stays valid after the call.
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
        {"4101", {0x20, 0, 0, 0}, 2, 2}, {"4102", {0, 0x20, 0, 0}, 2, 2}, {"4103", {0x20, 0, 0, 0}, 2, 2},
        {"4110", {0x20, 0, 0, 0}, 1, 1}, {"1999", {0x20, 0, 0, 0}, 1, 1},
    };
    for (const auto& c : cases) {
        // Taken anew per case and compared after both queries, so a look-up by either getSpaceOfCP
        // or duviLengthOfBasicChar would show.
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
    // An object that is not activated yet answers with a marker pattern and length 0, so the
    // length has to be tested before the bytes are used.
    EXPECT_EQ(Bytes(s.bytes, s.bytes + 4), (Bytes{0xDE, 0xAD, 0x0B, 0xAD}));
    EXPECT_EQ(s.len, 0);
    ASSERT_EQ(duviCActivate(&o), 0);
    // Both 0 and -1 count as a length not yet known; the getters then work out the blank again and
    // store its length in the object.
    o.in_space_len = 0;
    o.out_space_len = -1;
    s = duviCGetInSpace(&o);
    EXPECT_EQ(s.len, 1);
    EXPECT_EQ(s.bytes[0], 0x40);
    EXPECT_EQ(o.in_space_len, 1) << "stored in the object";
    s = duviCGetOutSpace(&o);
    EXPECT_EQ(s.len, 2);
    // Page 4103 is little endian, so its blank is 20 00; bytes beyond the length are not checked
    // here.
    EXPECT_EQ(Bytes(s.bytes, s.bytes + 2), (Bytes{0x20, 0x00}));
    EXPECT_EQ(o.out_space_len, 2);
    // direct, the lowest activated method, and a value past the last.
    duviCObj_t d = cptest::objectFor("4103", "4103");
    ASSERT_EQ(duviCActivate(&d), 0);
    ASSERT_EQ(d.method, VUNCCM_direct);
    EXPECT_EQ(duviCGetInSpace(&d).len, 2);
    // One past the highest method is treated like an object that was not activated: length 0 and
    // the marker bytes.
    d.method = VUNCCM_A7_to_U6sw + 1;
    EXPECT_EQ(duviCGetOutSpace(&d).len, 0);
    EXPECT_EQ(duviCGetOutSpace(&d).bytes[0], 0xDE);
}

TEST_F(ConvQueries, DefaultCountryFollowsTheCache) {
    VUN_UTF16 country[3];
    ASSERT_EQ(rscpldc_lookup_default_country(country, -1), 0);
    CCCC* b = rscpmpGet();
    // The country is three units without a terminator, so both sides are built with an explicit
    // length.
    EXPECT_EQ(U16(country, 3), U16(b->def_country, 3));
    // The look-up leaves the reorganisation version of the block in the timestamp, which ties the
    // stored country to that state of the cache.
    EXPECT_EQ(h_rscpldc_timestamp.load(), static_cast<uint32_t>(b->reorg_version));
    // An invalidation makes the next lookup reorganise first.
    ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1), 0);
    ASSERT_EQ(rscpldc_lookup_default_country(country, -1), 0);
    // The block is fetched again after the reorganisation instead of relying on the pointer taken
    // before it.
    b = rscpmpGet();
    EXPECT_NE(b->reorg_done, 0);
    EXPECT_EQ(h_rscpldc_timestamp.load(), static_cast<uint32_t>(b->reorg_version));
    EXPECT_EQ(rscpldc_lookup_default_country(nullptr, -1), 2048);
    EXPECT_EQ(lastError().location, 83);
    EXPECT_EQ(lastError().text, u"missing parameter");
}

TEST_F(ConvQueries, LengthThroughTheObjectsTables) {
    // The object is deliberately not activated: the first length call has to prepare its input
    // tables itself, and the method must still be unknown afterwards.
    duviCObj_t o = cptest::objectFor("8000", "4103");
    struct Case {
        Bytes bytes;
        // Here a is the byte count handed to the call. A location is compared just for the failing
        // cases; {0x41, 0x88} gives length 1 because the second byte is not part of the first
        // character.
        int a, rc, length, location;
    } cases[] = {
        {{0x88, 0x9F}, 2, 0, 2, 0}, {{0x41, 0x88}, 2, 0, 1, 0},
        {{0xB1}, 1, 0, 1, 0},       {{0x88}, 1, 512, 0, 144},  // the lead byte leads to a second table
        {{}, 0, 512, 0, 144},
    };
    for (const auto& c : cases) {
        // The copy is exactly as long as the input, so a read beyond the given bytes leaves the
        // buffer and can be caught by a memory checker.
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
    // The stamp must have caught up with the current generation, which shows that the call
    // refreshed the stale object instead of using its old tables.
    EXPECT_EQ(o.timestamp, duvi_current_generation());
    EXPECT_EQ(o.out_no, 0);
    EXPECT_EQ(o.method, VUNCCM_unknownMeth);
    int length = -1;
    // With no input and no object the call is refused, yet the length is still set to 0, so
    // callers do not see the -1.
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
        // Cleared after the activation, so the call meets an object that is up to date but has no
        // input table.
        if (c.location == 143) o.in_no = 0;
        std::vector<unsigned char> exact(c.bytes.begin(), c.bytes.end());
        int length = -1;
        EXPECT_EQ(rscplfc_length_of_1st_char(exact.data(), c.a, &o, &length, -1), c.rc) << c.location;
        EXPECT_EQ(length, 0) << c.location;
        const auto e = lastError();
        EXPECT_EQ(e.location, c.location);
        EXPECT_EQ(e.text, c.text) << c.location;
        EXPECT_EQ(e.id, c.id) << c.location;
        // The first case fails over the missing table rather than the input, so no bytes are
        // required in its report.
        if (c.location != 143) {
            EXPECT_FALSE(e.par1.empty()) << c.location;
        }
    }
}

// With the trace switch on, each query gives the entry notice with its name;
// the length through an object gives none.
std::vector<U16> g_queryNotices;
void queryEntered(const VUN_UTF16* name, int, const void*, int, void**, int) {
    const U16 n(name);
    // With start position 0, rfind matches at the beginning of the name alone, so this drops
    // notices whose name starts with "lookup_" and keeps the outer query names.
    if (n.rfind(u"lookup_", 0) != 0) g_queryNotices.push_back(n);
}
// The "{ " prefix marks the start of a block, so it cannot be mistaken for an entry notice in the
// shared list.
void queryBlock(const VUN_UTF16* name, void**) { g_queryNotices.push_back(u"{ " + U16(name)); }

TEST_F(ConvQueries, EntryNoticesWhenTraced) {
    // Static, so the address given to the hook does not depend on this stack frame.
    static const unsigned char on[4] = {0, 1, 0, 0};
    duviSetHook_rstrswbptr(on);
    duviSetHook_rstrwcf__(&queryEntered);
    g_queryNotices.clear();
    duvi_cp_row row;
    VUN_UTF16 country[3];
    const unsigned char ebcdic[8] = {'0', '1', '2', '0', 0, 0, 0, 0};
    // Return values are ignored on purpose; the calls follow the order of the expected list, and
    // the unknown page 9999 gives its notice too.
    GetCPInfo(cp("1100").data(), &row);
    rscpcpe_code_page_exists(cp("9999").data());
    duviGetCPFamily(cp("8000").data());
    getSpaceOfCP(cp("4103").data());
    duviLengthOfBasicChar(cp("4104").data());
    duviIsStacking(cp("1100").data());
    duviKindiOfCP(cp("0120").data());
    duviDBKindOfCP(ebcdic);
    rscpldc_lookup_default_country(country, -1);
    duviCObj_t o = cptest::objectFor("1100", "4103");
    ASSERT_EQ(duviCActivate(&o), 0);
    int length = -1;
    const unsigned char a = 'a';
    // The object must be activated and the input valid, so that the absence of a notice comes from
    // a complete successful call.
    rscplfc_length_of_1st_char(&a, 1, &o, &length, -1);
    duviSetHook_rstrwcf__(nullptr);
    duviSetHook_rstrswbptr(nullptr);
    const std::vector<U16> want = {
        u"GetCPInfo",     u"rscpcpe_code_page_exists", u"duviGetCPFamily",
        u"getSpaceOfCP",  u"duviLengthOfBasicChar",    u"duviIsStacking",
        u"duviKindiOfCP", u"duviDBKindOfCP",           u"rscpldc_lookup_default_country"};
    EXPECT_EQ(g_queryNotices, want);
}

std::vector<int> g_taken;
int refuseQueryMutex(int location, unsigned char) {
    g_taken.push_back(location);
    // An arbitrary non-zero value; finding it as the result of GetCPInfo shows that the hook's
    // answer is passed through unchanged.
    return 77;
}
std::vector<int> g_released;
int recordRelease(int location, unsigned char) {
    g_released.push_back(location);
    // Refuses the release after a found row (60) but not the one after an unknown page (61), so
    // the second path keeps its own answer of 2048.
    return location == 60 ? 5 : 0;
}

// A look-up after an invalidation reorganises first inside the traced
// block; a mutex that cannot be had, or released, gives the hook's answer.
TEST_F(ConvQueries, LookUpReorganisesAndAnswersTheMutex) {
    static const unsigned char on[4] = {0, 1, 0, 0};
    // The invalidation comes before the hooks are set, so the list records the work of the
    // look-ups and not of the invalidation.
    ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1), 0);
    duviSetHook_rstrswbptr(on);
    duviSetHook_rstrwefb__(&queryBlock);
    g_queryNotices.clear();
    duvi_cp_row row;
    EXPECT_EQ(GetCPInfo(cp("1100").data(), &row), 0);
    // The second look-up must add no notice: the first one already reorganised, so a single block
    // is expected for both calls.
    EXPECT_EQ(GetCPInfo(cp("1100").data(), &row), 0);
    duviSetHook_rstrwefb__(nullptr);
    duviSetHook_rstrswbptr(nullptr);
    EXPECT_EQ(g_queryNotices, std::vector<U16>{u"{ rscpmreorg"});
    EXPECT_NE(rscpmpGet()->reorg_done, 0);
    g_taken.clear();
    duviSetHook_GetSemaphore(&refuseQueryMutex);
    EXPECT_EQ(GetCPInfo(cp("1100").data(), &row), 77);
    duviSetHook_GetSemaphore(nullptr);
    // One entry means the mutex is asked for once and not retried after the refusal.
    EXPECT_EQ(g_taken, std::vector<int>{28});
    g_released.clear();
    duviSetHook_RelSemaphore(&recordRelease);
    EXPECT_EQ(GetCPInfo(cp("1100").data(), &row), 5);
    EXPECT_EQ(GetCPInfo(cp("9999").data(), &row), 2048);
    duviSetHook_RelSemaphore(nullptr);
    // Both paths give the mutex back exactly once, at different locations; a missing release would
    // leave a gap in this list.
    EXPECT_EQ(g_released, (std::vector<int>{60, 61}));
    // The look-up copies the header's copy mode for the runs.
    CCCC* b = rscpmpGet();
    // The header is shared state, so the old mode is written back below, and one more look-up is
    // needed to carry it into h_mbc_copy.
    const int32_t mode = b->mbc_copy;
    b->mbc_copy = 3;
    EXPECT_EQ(GetCPInfo(cp("1100").data(), &row), 0);
    EXPECT_EQ(h_mbc_copy.load(), 3);
    b->mbc_copy = mode;
    EXPECT_EQ(GetCPInfo(cp("1100").data(), &row), 0);
    EXPECT_EQ(h_mbc_copy.load(), mode);
}

// An error mask other than -1 is announced on the trace writer, in hex.
TEST_F(ConvQueries, DefaultCountryAnnouncesAnOtherErrorMask) {
    // Must exist before the call so that the line is captured; the unusual mask is announced but
    // does not make the look-up fail.
    cptest::CaptureWriters capture;
    VUN_UTF16 country[3];
    EXPECT_EQ(rscpldc_lookup_default_country(country, 0x7FF), 0);
    EXPECT_EQ(capture.lines(1), std::vector<U16>{u"rscpldc_lookup_default_country: errmask=0x7ff"});
}

// The character-length module's identification, whole and without its
// markers; its own reports carry the same text.
TEST_F(ConvQueries, CharLengthModuleIdentification) {
    const U16 whole = rscpllowId(0);
    const U16 bare = rscpllowId(1);
    // Stops the test before substr(10), which would throw on a string shorter than the ten-unit
    // marker.
    ASSERT_GT(whole.size(), 10u);
    EXPECT_EQ(whole.substr(0, 10), u"@(#) $Id: ");
    EXPECT_EQ(whole.substr(10), bare);
    // Just mode 1 strips the marker; the other values tried, 2 and -1, behave like 0.
    for (int mode : {2, -1}) EXPECT_EQ(U16(rscpllowId(mode)), whole) << mode;
    // Reads the module field of the newest entry, so it has to be called right after the report it
    // is meant to check.
    const auto lastModule = [] {
        const duvi_error_info* r = rscple_last_error();
        return cptest::field(r->entries[duvi_newest_slot(r)].module, 8);
    };
    int length = -1;
    ASSERT_EQ(rscplfc_length_of_1st_char(nullptr, 0, nullptr, &length, -1), 2048);
    const U16 reported = lastModule();
    EXPECT_EQ(reported, u"rscpllow");
    // Feeding the whole identification to the error routine directly must produce the same short
    // module name as the module's own report.
    rscpe__error(32, u'C', -1, whole.c_str(), 1, 1, u"t", nullptr, nullptr, 0, nullptr, 0);
    EXPECT_EQ(lastModule(), reported);
}

}  // namespace
