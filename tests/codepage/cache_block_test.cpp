// The block layout, its sizes and the rows the readers store.
#include <cstdlib>
#include <map>
#include <string>

#include "codepage/cptest_cache.h"
#include "codepage/f5data.h"

namespace {

using cptest::CacheTest;
using cptest::Params;
using cptest::U16;

TEST(CacheSizes, FromParametersAsATable) {
    // Sizes go up to the next multiple of 16, and cache07 is a tenth of the length when not given:
    // 170001 gives 170016, and a tenth of that, 17001.6, gives 17008. A length below 170000 is
    // refused, one above 16776192 is cut to that with a message but return code 0, and an empty
    // cache07 counts as not given.
    struct Case {
        std::map<U16, U16> params;
        int rc;
        int32_t length;
        int32_t cache07;
        const VUN_UTF16* id;  // the newest error, or null for none
        int location;
    } cases[] = {
        {{}, 0, 6000000, 600000, nullptr, 0},
        {{{u"rsts/ccc/cachesize", u"169999"}}, 1, 0, 0, u"F24", 11},
        {{{u"rsts/ccc/cachesize", u"170000"}}, 0, 170000, 17008, nullptr, 0},
        {{{u"rsts/ccc/cachesize", u"16776193"}}, 0, 16776192, 1677632, u"CQH", 143},
        {{{u"rsts/ccc/cachesize", u"20000000"}}, 0, 16776192, 1677632, u"CQH", 143},
        {{{u"rsts/ccc/cachesize", u"170001"}}, 0, 170016, 17008, nullptr, 0},
        {{{u"rsts/ccc/cache07", u"199"}}, 1, 0, 0, u"F24", 11},
        {{{u"rsts/ccc/cache07", u""}}, 0, 6000000, 600000, nullptr, 0},
        {{{u"rsts/ccc/cache07", u"201"}}, 0, 6000000, 208, nullptr, 0},
    };
    for (const Case& c : cases) {
        Params p(c.params);
        rscpce_clear_error();
        int32_t length = 0, cache07 = 0;
        EXPECT_EQ(find_cachesizes(&length, &cache07), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(cache07, c.cache07);
        }
        const duvi_error_info* r = rscple_last_error();
        if (c.id) {
            ASSERT_EQ(r->depth, 1);
            EXPECT_EQ(U16(r->entries[0].msg_id, 3), c.id);
            EXPECT_EQ(r->entries[0].location, c.location);
        } else {
            EXPECT_EQ(r->depth, 0);
        }
    }
    // Values below the minimum are raised to it and the call still returns 0: 100 becomes 2442 and
    // 5 becomes 1200000.
    Params p({{u"duvi/ccc/max_intern_code", u"100"}, {u"duvi/ccc/max_intern_uchar", u"5"}});
    int32_t v = 0;
    EXPECT_EQ(find_vuncode_max(&v), 0);
    EXPECT_EQ(v, 2442);
    EXPECT_EQ(find_uchar_max(&v), 0);
    EXPECT_EQ(v, 1200000);
    {
        // The layout keeps the internal maximum in 16 bits.
        Params high({{u"duvi/ccc/max_intern_code", u"70000"}, {u"duvi/ccc/max_intern_uchar", u"1200001"}});
        EXPECT_EQ(find_vuncode_max(&v), 0);
        EXPECT_EQ(v, 65535);
        EXPECT_EQ(find_uchar_max(&v), 0);
        EXPECT_EQ(v, 1200001);
    }
    // cache07 may take up to half of the length: 85000 is half of 170000 and passes, 85001 does
    // not. The other refused values also lie just one beyond their bound.
    EXPECT_TRUE(validate_cachesizes(170000, 85000));
    EXPECT_FALSE(validate_cachesizes(170000, 85001));
    EXPECT_FALSE(validate_cachesizes(16776193, 200));
    EXPECT_FALSE(validate_vuncode_max(2441));
    EXPECT_FALSE(validate_uchar_max(1199999));
    EXPECT_TRUE(validate_uchar_max(-1));  // compared unsigned
}

TEST_F(CacheTest, DefaultLayout) {
    ASSERT_EQ(rscpi_init(-1), 0);
    const CCCC* b = rscpmpGet();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(duvi_ccc_state(), kCccInitialized);
    EXPECT_EQ(b->magic, 77);
    EXPECT_EQ(U16(b->eyecatcher, 12), u">>RSCPCCC<< ");
    EXPECT_EQ(b->layout_version, 201509142);
    EXPECT_EQ(b->length, 6000000);
    EXPECT_EQ(b->cache07, 600000);
    // The last 600000 bytes are set aside for cache07, so T2 ends at 6000000 - 600000 = 5400000.
    // Both areas start empty, with first equal to end; T7 is filled downwards from the end of the
    // block.
    EXPECT_EQ(b->end_t2, 5400000);
    EXPECT_EQ(b->first_t2, 5400000);
    EXPECT_EQ(b->first_t7, 6000000);
    EXPECT_EQ(b->end_t7, 6000000);
    EXPECT_EQ(b->max_intern_code, 65278);  // the reserved top of the internal list raises it
    EXPECT_EQ(b->max_enhanced_uchar, 1200000);
    EXPECT_EQ(b->reorg_version, duvi_last_reorg_version_seen());
    EXPECT_EQ(b->reorg_done, 1);
    EXPECT_EQ(b->mbc_copy, 2);
    EXPECT_EQ(b->protect, 1);
    EXPECT_EQ(U16(b->kind_of_memory, 12), u"malloc      ");
    EXPECT_EQ(b->attach[0], b);
    EXPECT_EQ(U16(b->legacy_cp, 4), u"    ");
    EXPECT_EQ(U16(b->def_country, 3), u"   ");
    EXPECT_EQ(b->db_cp_count, 1);
    EXPECT_EQ(U16(b->db_cps[0], 4), u"4103");
    EXPECT_TRUE(duvi_rslgtch(b->createdate));
    // Rows, internal characters and the T1 area.
    EXPECT_EQ(b->noof_char_codes, 396);
    // The rows begin at byte 7552 and take 184 bytes each. The list of internal characters follows
    // right behind them, here at 7552 + 184 * 396 = 80416.
    EXPECT_EQ(b->tcp01_offset, 7552 + 184 * 396);
    // The list takes 3 bytes an entry, counting entry 0. T1 starts at the first multiple of 1032
    // at or behind its end, and the two comparisons below pin this from both sides.
    EXPECT_EQ(b->first_t1 % 1032, 0);
    EXPECT_GE(b->first_t1, 7552 + 184 * 396 + 3 * (b->tcp01_mappings + 1));
    EXPECT_LT(b->first_t1 - 1032, 7552 + 184 * 396 + 3 * (b->tcp01_mappings + 1));
    EXPECT_EQ(b->end_t1, b->first_t1);
    EXPECT_EQ(b->table_reads[0], 396u);
    EXPECT_EQ(b->table_reads[2], 4911u);  // the first row is not a read
    EXPECT_EQ(b->table_reads[5], 1u);
}

TEST_F(CacheTest, RowsSortedWithTheirSources) {
    ASSERT_EQ(rscpi_init(-1), 0);
    const CCCC* b = rscpmpGet();
    int obsolete = 0;
    for (int i = 0; i < b->noof_char_codes; ++i) {
        const duvi_cp_row& r = duvi_rows(b)[i];
        if (i) {
            // Strictly smaller, so the rows are sorted and no two of them compare equal.
            EXPECT_LT(rscpcl__cmp_lookup(&duvi_rows(b)[i - 1], &r), 0);
        }
        EXPECT_TRUE(r.source == u'2' || r.source == u'1');
        obsolete += r.source == u'1';
        EXPECT_EQ(r.origin, u'2');
        EXPECT_EQ(cptest::findRow(b, r.codepage), &r);
    }
    EXPECT_EQ(obsolete, 50);
    const duvi_cp_row* r1100 = cptest::findRow(b, u"1100");
    ASSERT_NE(r1100, nullptr);
    EXPECT_EQ(r1100->enc, 8);
    EXPECT_EQ(r1100->bit, 4);
    EXPECT_EQ(r1100->space_len, 1);
    EXPECT_EQ(r1100->space[0], 0x20);
    const duvi_cp_row* r0100 = cptest::findRow(b, u"0100");
    ASSERT_NE(r0100, nullptr);
    EXPECT_EQ(r0100->bit, 1);
    // 0x40 is the EBCDIC blank, where code page 1100 above has the ASCII blank 0x20.
    EXPECT_EQ(r0100->space[0], 0x40);
    const duvi_cp_row* r4000 = cptest::findRow(b, u"4000");
    ASSERT_NE(r4000, nullptr);
    EXPECT_EQ(r4000->ambiguous, 1);
    EXPECT_EQ(cptest::findRow(b, u"1160")->flags & kDuviRowIs1160Or8341, kDuviRowIs1160Or8341);
    EXPECT_EQ(cptest::findRow(b, u"1101")->flags & kDuviRowIs1101, kDuviRowIs1101);
    // The internal-character list: entry n big-endian.
    const unsigned char* list = duvi_bytes(b) + b->tcp01_offset;
    int filled = 0;
    // Entries are numbered from 1, and one whose three bytes are all zero is a number without a
    // character and is not counted.
    for (int n = 1; n <= b->tcp01_mappings; ++n)
        filled += (list[3 * n] | list[3 * n + 1] | list[3 * n + 2]) != 0;
    EXPECT_GT(filled, 4000);
}

// The built-in data needs no correction: a start stores every row without a
// word on standard error (the system log's default sink).
TEST_F(CacheTest, BuiltInDataStartsQuietly) {
    // The capture encloses the start alone and ends before the first assertion, which would
    // otherwise leave standard error captured when it fails.
    testing::internal::CaptureStderr();
    const int rc = rscpi_init(-1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(err, "");
    const CCCC* b = rscpmpGet();
    EXPECT_EQ(b->table_reads[0], 396u);  // this start read the rows
    EXPECT_EQ(cptest::findRow(b, u"4000")->major, 19);
}

// SNC_LEGACY_VUN_CP becomes one i18n row, read and stored (its first four
// units, whatever they are); without it, and for the RFC destinations, the
// readers say so on standard error only when errors go there; the database
// list takes whole code pages of the parameter and ignores a shorter rest.
TEST_F(CacheTest, TheSettingsReadersTakeTheEnvironmentAndTheParameter) {
    // The second case checks that units are counted and not bytes: 0xC4 0x80 is one character in
    // UTF-8, U+0100, so it completes the four units after "110" and the Z is cut off.
    const struct {
        const char* name;
        const char* legacy;
        bool verbose;
        const char16_t* legacyCp;
        uint32_t reads;
        const char* err;
    } cases[] = {
        {"legacy code page", "1100", true, u"1100", 1,
         "read_RFCDES was called and returned OK without doing anything.\n"},
        {"legacy code page, not ASCII, longer", "110\xC4\x80Z", false, u"110\u0100", 1, ""},
        {"nothing, quiet", nullptr, false, u"    ", 0, ""},
        {"nothing, verbose", nullptr, true, u"    ", 0,
         "read_TCP0I was called and returned OK without doing anything.\n"
         "read_RFCDES was called and returned OK without doing anything.\n"},
    };
    const int some = h_duvi_some_stderr.load();
    // Seven digits hold one whole code page, 4103; the rest, 123, is shorter than four units and
    // is dropped.
    Params p(std::map<U16, U16>{{u"duvi/operride/TCPDB", u"4103123"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.legacy) {
            setenv("SNC_LEGACY_VUN_CP", c.legacy, 1);
        } else {
            unsetenv("SNC_LEGACY_VUN_CP");
        }
        h_duvi_some_stderr.store(c.verbose ? 1 : 0);
        testing::internal::CaptureStderr();
        const int rc = rscpi_init(-1);
        const std::string err = testing::internal::GetCapturedStderr();
        // Put back before the assertions, so that a failing case does not leave the switch or the
        // variable set for later tests.
        h_duvi_some_stderr.store(some);
        unsetenv("SNC_LEGACY_VUN_CP");
        ASSERT_EQ(rc, 0);
        const CCCC* b = rscpmpGet();
        EXPECT_EQ(U16(b->legacy_cp, 4), c.legacyCp);
        EXPECT_EQ(b->dbmcpl_n.cached, 0) << "the field after the legacy code page";
        EXPECT_EQ(b->table_reads[10], c.reads);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(b->db_cp_count, 1);
        EXPECT_EQ(U16(b->db_cps[0], 4), u"4103");
        EXPECT_EQ(U16(b->db_cps[1], 4), u"    ") << "the slot after it stays blank";
        EXPECT_EQ(b->table_reads[6], 1u) << "one code page, the rest ignored";
        // Releases the block, so that the next case builds a new one from its own environment.
        rscpf_finish(-1);
    }
}

TEST_F(CacheTest, ACacheTooSmallForTheListsIsRefused) {
    // 80000 is less than half of 170000, so the sizes themselves are valid, but only 90000 bytes
    // are left in front of the cache07 part. The rows end at 80416, and more than 4000 internal
    // characters of 3 bytes each need over 12000 more, so the lists do not fit.
    Params p({{u"rsts/ccc/cachesize", u"170000"}, {u"rsts/ccc/cache07", u"80000"}});
    EXPECT_EQ(rscpi_init(-1), 1);
    const duvi_error_info* r = rscple_last_error();
    EXPECT_EQ(U16(r->entries[0].msg_id, 3), u"F24");
    EXPECT_EQ(r->entries[0].location, 17);
    EXPECT_EQ(U16(r->entries[0].par1, 16), u"cachesize&170000");
    EXPECT_EQ(duvi_ccc_state(), kCccDamaged);
    EXPECT_EQ(rscpi_init(-1), 1);  // damaged until released
    EXPECT_EQ(U16(rscple_last_error()->entries[0].msg_id, 3), u"F36");
}

// Rows stored into a block of the test's own.
class RowStore : public ::testing::Test {
protected:
    // Sets up a zeroed block by hand. Settings start at 0, T7 is empty with 400000 - 360000 =
    // 40000 bytes, the number the overflow message quotes later, and there is room for ten rows
    // ahead of the list of internal characters. A test that stores more rows would run into that
    // list.
    void SetUp() override {
        mem = static_cast<CCCC*>(calloc(1, 400000));
        mem->length = 400000;
        mem->end_t2 = mem->first_t2 = 360000;
        mem->end_t7 = mem->first_t7 = 400000;
        mem->tcp01_offset = 7552 + 184 * 10;
        duvi_set_building_block(mem);
    }
    // Takes the block out of use before it is freed, so that no store function is left with a
    // dangling pointer.
    void TearDown() override {
        duvi_set_building_block(nullptr);
        free(mem);
    }
    static U16 row(const U16& cp, const U16& type, const U16& kind, const U16& major) {
        // Fixed columns: code page at 0, type at 7, kind at 9, major at 81. The arguments must
        // have exactly the length they replace, since replace would otherwise shift the columns
        // behind them.
        U16 r(113, u' ');
        r.replace(0, 4, cp);
        r.replace(7, 2, type);
        r.replace(9, 2, kind);
        r.replace(81, 2, major);
        r.replace(83, 2, u"00");
        return r;
    }
    // An active TCP0I row.
    static U16 tcp0i(const U16& key, const U16& value) {
        // The key starts at 0, the active flag is unit 20, a stamp of 14 units follows at 21 and
        // the value takes 240 units from 35 to 274. Each text replaces as many units as it has, so
        // no column moves.
        U16 r(287, u' ');
        r.replace(0, key.size(), key);
        r[20] = u'X';
        r.replace(35, value.size(), value);
        return r;
    }
    // An RFCDES row of a connection type.
    static U16 rfcdes(const U16& dest, const U16& opt, VUN_UTF16 type = u'3') {
        // The destination takes units 0 to 31, the type is unit 32 and the options start at 33.
        U16 r(283, u' ');
        r.replace(0, dest.size(), dest);
        r[32] = type;
        r.replace(33, opt.size(), opt);
        return r;
    }
    CCCC* mem = nullptr;
};

TEST_F(RowStore, CodePageRowsAsATable) {
    // With 10 columns the major of 1100 is not taken and stays 0, though the row says 12. The kind
    // gives the width, 02 for 16 bits and 05 for 32, and the blank follows the byte order: 00 20
    // for 4102, 20 00 for 4103. Two majors are corrected, 4000 from 00 to 19 and 6200 from 34 to
    // 39.
    struct Case {
        U16 cp, type, kind, major;
        int columns;
        int wantMajor;
        std::initializer_list<uint8_t> space;
        uint16_t enc;
    } cases[] = {
        {u"1100", u"04", u"01", u"12", 10, 0, {0x20}, 8},
        {u"4000", u"00", u"02", u"00", 24, 19, {0x00, 0x20}, 16},
        {u"6200", u"00", u"01", u"34", 24, 39, {}, 8},
        {u"4102", u"00", u"02", u"10", 24, 10, {0x00, 0x20}, 16},
        {u"4103", u"00", u"02", u"14", 24, 14, {0x20, 0x00}, 16},
        {u"4104", u"00", u"05", u"11", 24, 11, {0, 0, 0, 0x20}, 32},
        {u"4110", u"00", u"04", u"12", 24, 12, {0x20}, 8},
    };
    cptest::CaptureSyslog syslog;
    for (const Case& c : cases) {
        rscps00__store_TCP00(row(c.cp, c.type, c.kind, c.major).c_str(), c.columns, u'2');
        const duvi_cp_row& r = duvi_rows(mem)[mem->noof_char_codes - 1];
        EXPECT_EQ(r.major, c.wantMajor) << std::string(c.cp.begin(), c.cp.end());
        EXPECT_EQ(r.enc, c.enc);
        EXPECT_EQ(r.space_len, static_cast<int>(c.space.size()));
        if (c.space.size()) {
            EXPECT_EQ(0, memcmp(r.space, std::data(c.space), c.space.size()));
        }
        EXPECT_EQ(r.origin, u'2');
    }
    // The two corrections went to the syslog hook.
    auto entries = syslog.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].type, 32);
    EXPECT_EQ(entries[0].id, u"E16");
    // The message part is 31 units long and is filled with 22 blanks up to unit 53, which is why
    // the checks below cut the text at 31 and 53.
    EXPECT_EQ(entries[0].text, U16(u"code page 4000&set major to 19&").append(22, u' ') + u"rscpmc  081");
    EXPECT_EQ(entries[1].text.substr(0, 31), u"code page 6200&set major to 39&");
    EXPECT_EQ(entries[1].text.substr(53), u"rscpmc  081");
}

// Row 4000 of the built-in data carries major 19: stored as it is, it gives
// the bytes that the correction of a major 00 gives, which still logs.
TEST_F(RowStore, BuiltInRow4000IsTheCorrectedOne) {
    // Walks the packed rows in steps of their fixed byte size up to the one for 4000. A row that
    // starts with a blank ends the search, and the assertion below then fails.
    const unsigned char* p = F5_TCP00contents;
    while (p[0] != ' ' && memcmp(p, "4000", 4) != 0) p += kF5Tcp00RowBytes;
    ASSERT_EQ(memcmp(p, "4000", 4), 0);
    VUN_UTF16 builtIn[kF5Tcp00WideUnits];
    rscpf5d00__decompress_tcp00(builtIn, p);
    EXPECT_EQ(U16(builtIn + 81, 2), u"19");
    // The same row with only its major, units 81 and 82, set to 00, so a difference between the
    // two stored rows could come from nothing else.
    U16 fromElsewhere(builtIn, kF5Tcp00WideUnits);
    fromElsewhere.replace(81, 2, u"00");
    cptest::CaptureSyslog syslog;
    rscps00__store_TCP00(builtIn, rscpf5_CP00_fields, u'2');
    EXPECT_TRUE(syslog.entries().empty());
    rscps00__store_TCP00(fromElsewhere.c_str(), rscpf5_CP00_fields, u'2');
    ASSERT_EQ(mem->noof_char_codes, 2);
    const duvi_cp_row* rows = duvi_rows(mem);
    EXPECT_EQ(rows[0].major, 19);
    // Compares every byte of the two rows, so the corrected one must match in all fields and not
    // just in the major.
    EXPECT_EQ(memcmp(&rows[0], &rows[1], sizeof(duvi_cp_row)), 0);
    const auto entries = syslog.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text.substr(0, 31), u"code page 4000&set major to 19&");
}

TEST_F(RowStore, InternalCharacters) {
    // The number has five digits at 0, the text starts at 5 and the six hex digits at 35.
    auto tcp01 = [](const U16& no, const U16& txt, const U16& hex) {
        U16 r(41, u' ');
        r.replace(0, 5, no);
        r.replace(5, txt.size(), txt);
        r.replace(35, 6, hex);
        return r;
    };
    // This row raises the highest internal code to 65278 but stores no entry, so the number of
    // mappings stays 0.
    rscps01__store_TCP01(tcp01(u"65278", u"from TCP01_last_vuncode_max", u"      ").c_str());
    EXPECT_EQ(mem->tcp01_mappings, 0);
    EXPECT_EQ(mem->max_intern_code, 65278);
    rscps01__store_TCP01(tcp01(u"00005", u"x", u"00E4C0").c_str());
    // tcp01_mappings is the highest number stored, not a count: number 5 alone makes it 5. Its
    // entry lies at byte 5 * 3 = 15 of the list.
    EXPECT_EQ(mem->tcp01_mappings, 5);
    const unsigned char* e = duvi_bytes(mem) + mem->tcp01_offset + 15;
    EXPECT_EQ(e[0], 0x00);
    EXPECT_EQ(e[1], 0xE4);
    EXPECT_EQ(e[2], 0xC0);
    rscps01__store_TCP01(tcp01(u"00007", u"blank digits", u"      ").c_str());
    EXPECT_EQ(mem->tcp01_mappings, 7);
    // Entry 7 lies at byte 7 * 3 = 21. Blank digits leave it zero, but its number still raises
    // tcp01_mappings.
    EXPECT_EQ(duvi_bytes(mem)[mem->tcp01_offset + 21], 0);
    EXPECT_EQ(rscph2i__hex_to_int(u'a', u'F'), 15);
}

TEST_F(RowStore, SettingsAndDatabasePages) {
    rscpv0I__start_store_TCP0I();
    // The cases build on each other, as each leaves its value in the block: the empty utf8gui is
    // an error and keeps the 4 set before it. The first letter decides, large or small, so "nein"
    // counts as n. Numbers are bounded at 2147483647 on both sides of zero, so -2147483648 gives
    // -2147483647; a negative one is stored and also reported.
    struct Case {
        U16 key, value;
        int32_t CCCC::*field;
        int32_t want;
        bool error;
    } cases[] = {
        {u"utf8gui", u"Yes", &CCCC::utf8gui, 0, false},
        {u"utf8gui", u"nein", &CCCC::utf8gui, 2, false},
        {u"utf8gui", u"Auto", &CCCC::utf8gui, 4, false},
        {u"utf8gui", u"auto", &CCCC::utf8gui, 4, false},
        {u"utf8gui", u"", &CCCC::utf8gui, 4, true},
        {u"rtlinltr", u"enable", &CCCC::rtlinltr, 1, false},
        {u"rtlinltr", u"x", &CCCC::rtlinltr, 1, true},
        {u"normalize_input", u"D", &CCCC::normalize_input, 0, false},
        {u"cfont_cache_version", u"-3", &CCCC::cfont_cache_version, -3, true},
        {u"cfont_cache_version", u"1234567890", &CCCC::cfont_cache_version, 1234567890, false},
        {u"cfont_cache_version", u"2147483647", &CCCC::cfont_cache_version, 2147483647, false},
        {u"cfont_cache_version", u"2147483648", &CCCC::cfont_cache_version, 2147483647, false},
        {u"cfont_cache_version", u"99999999999999999999", &CCCC::cfont_cache_version, 2147483647, false},
        {u"cfont_cache_version", u"-2147483648", &CCCC::cfont_cache_version, -2147483647, true},
    };
    for (const Case& c : cases) {
        rscpce_clear_error();
        rscps0I__store_TCP0I(tcp0i(c.key, c.value).c_str());
        EXPECT_EQ(mem->*c.field, c.want) << std::string(c.key.begin(), c.key.end());
        EXPECT_EQ(rscple_last_error()->depth, c.error ? 1 : 0);
    }
    // A bad value keeps the setting and names key and value.
    struct Bad {
        U16 key, value, text, allowed;
        int32_t CCCC::*field;
    } bad[] = {
        {u"utf8gui", u"xyz", u"TCP0I(utf8gui) not valid", u"y,u,n,e,a", &CCCC::utf8gui},
        {u"bidi_ctrl_filter", u"on", u"TCP0I(bidi_ctrl_filter) not valid", u"d,e", &CCCC::bidi_ctrl_filter},
        {u"print_indic_digits", u"1", u"TCP0I(print_indic_digits) not valid", u"d,e",
         &CCCC::print_indic_digits},
        {u"normalize_input", u"yes", u"TCP0I(normalize_input) not valid", u"d,e", &CCCC::normalize_input},
        {u"rtlinltr", u"", u"TCP0I(rtlinltr) not valid", u"d,e", &CCCC::rtlinltr},
        {u"cfont_cache_version", u"-12", u"TCP0I(cfont_cache_version) not valid", u"d,e",
         &CCCC::cfont_cache_version},
    };
    for (const Bad& c : bad) {
        rscpce_clear_error();
        const int32_t before = mem->*c.field;
        rscps0I__store_TCP0I(tcp0i(c.key, c.value).c_str());
        const duvi_error_entry& e = rscple_last_error()->entries[0];
        ASSERT_EQ(rscple_last_error()->depth, 1) << std::string(c.key.begin(), c.key.end());
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(U16(e.msg_id, 3), u"CP9");
        EXPECT_EQ(U16(e.text, c.text.size()), c.text);
        EXPECT_EQ(U16(e.par1, e.par1_len),
                  u"TCP0I&" + c.key + u"&'" + c.value + u"'&not&" + c.allowed + u"&&");
        if (c.field != &CCCC::cfont_cache_version) {
            EXPECT_EQ(mem->*c.field, before);
        }
    }
    EXPECT_EQ(mem->cfont_cache_version, -12);  // stored, then reported
    for (const U16& key : {U16(u"bidi_ctrl_filter"), U16(u"print_indic_digits")}) {
        rscps0I__store_TCP0I(tcp0i(key, u"Enabled").c_str());
    }
    EXPECT_EQ(mem->bidi_ctrl_filter, 1);
    EXPECT_EQ(mem->print_indic_digits, 1);
    // A row that is not active changes nothing.
    U16 inactive = tcp0i(u"bidi_ctrl_filter", u"d");
    // Without the X in unit 20 the row is not active, and the field keeps the 1 that "Enabled"
    // gave it.
    inactive[20] = u' ';
    rscps0I__store_TCP0I(inactive.c_str());
    EXPECT_EQ(mem->bidi_ctrl_filter, 1);
    rscps0I__store_TCP0I(tcp0i(u"legacy_cp", u"1100").c_str());
    EXPECT_EQ(U16(mem->legacy_cp, 4), u"1100");
    rscps0I__store_TCP0I(tcp0i(u"processed_languages", u"DEFJ").c_str());
    EXPECT_EQ(mem->lang_system_state, 2);
    EXPECT_EQ(mem->lang_system_len, 4);
    // The text goes to the lower end of the used part of T7: 4 units take 8 bytes, so first_t7
    // moves down and becomes the offset of the text.
    EXPECT_EQ(mem->lang_system_offset % 4, 0);
    EXPECT_EQ(mem->first_t7, mem->lang_system_offset);
    EXPECT_EQ(0, memcmp(duvi_bytes(mem) + mem->lang_system_offset, u"DEFJ", 8));
    // The logon languages: a text of 3 units (6 bytes) goes down to a 4-byte
    // boundary; with 5 bytes of room it is left out, its length still set.
    mem->first_t7 = mem->end_t2 + 5;
    rscpce_clear_error();
    rscps0I__store_TCP0I(tcp0i(u"logon_languages", u"DEF").c_str());
    EXPECT_EQ(mem->logon_languages_state, 0);
    EXPECT_EQ(mem->logon_languages_len, 3);
    EXPECT_EQ(mem->first_t7, mem->end_t2 + 5);
    const duvi_error_entry& full = rscple_last_error()->entries[0];
    EXPECT_EQ(full.code, 32);
    EXPECT_EQ(U16(full.msg_id, 3), u"F1A");
    EXPECT_EQ(U16(full.text, 32), u"VUNPARAM(rsts/ccc/cache07) small");
    EXPECT_EQ(U16(full.par1, full.par1_len), u"cache07&40000&?&");
    // One byte more is just enough: 360006 - 6 = 360000 is a multiple of 4 and equals end_t2, so
    // the area is used to its last byte.
    mem->first_t7 = mem->end_t2 + 6;
    rscps0I__store_TCP0I(tcp0i(u"logon_languages", u"DEF").c_str());
    EXPECT_EQ(mem->logon_languages_state, 2);
    EXPECT_EQ(mem->logon_languages_offset, mem->end_t2);
    EXPECT_EQ(mem->first_t7, mem->end_t2);
    // Reset by hand, as the state is still 2 from DEFJ and would hide whether the empty text sets
    // it.
    mem->lang_system_state = 0;
    rscps0I__store_TCP0I(tcp0i(u"processed_languages", u"").c_str());
    EXPECT_EQ(mem->lang_system_state, 0) << "an empty text is not stored";
    EXPECT_EQ(mem->lang_system_len, 0);
    // A value fills its 240 units; the name of who set it is not part of it.
    mem->first_t7 = mem->end_t7;
    U16 longest = tcp0i(u"processed_languages", U16(240, u'L'));
    // The value ends at unit 274, so the name at 275 touches it without a blank between them;
    // reading on to the next blank would count 243. Below, a blank in unit 274 makes the length
    // 239, as trailing blanks are not counted.
    longest.replace(275, 4, u"ZOE ");
    rscps0I__store_TCP0I(longest.c_str());
    EXPECT_EQ(mem->lang_system_len, 240);
    longest.replace(274, 1, u" ");
    rscps0I__store_TCP0I(longest.c_str());
    EXPECT_EQ(mem->lang_system_len, 239);

    rscpvDB__start_store_TCPDB();
    rscpsDB__store_TCPDB(u"4102");
    rscpsDB__store_TCPDB(u"4103");
    rscpce_clear_error();
    rscpzDB__fini_store_TCPDB(0);
    EXPECT_EQ(rscple_last_error()->depth, 0);
    // The pages run 1000, 1010 and so on to 1590. With 4102 and 4103 in front, the 50 places of
    // the list end with the 48th of them, 1470, while TCPDB_count goes on to 62.
    for (int i = 0; i < 60; ++i) {
        VUN_UTF16 cp[4] = {u'1', static_cast<VUN_UTF16>(u'0' + i / 10), static_cast<VUN_UTF16>(u'0' + i % 10),
                           u'0'};
        rscpsDB__store_TCPDB(cp);
    }
    EXPECT_EQ(mem->TCPDB_count, 62);
    EXPECT_EQ(mem->db_cp_count, 50);
    testing::internal::CaptureStderr();
    rscpzDB__fini_store_TCPDB(0);
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("TCPDB is not empty: code page 1000\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("code page 1470\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("code page 1480"), std::string::npos) << "the 51st is not listed";
    const duvi_error_entry& e = rscple_last_error()->entries[0];
    EXPECT_EQ(U16(e.msg_id, 3), u"CP2");
    EXPECT_EQ(U16(e.text, 22), u"TCPDB should be empty.");
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.location, 73);
    EXPECT_EQ(U16(e.par1, e.par1_len), u"TCPDB&");
    EXPECT_EQ(U16(e.par2, e.par2_len), u"62&");
    // A code page that only begins like a Unicode one is not one.
    rscpvDB__start_store_TCPDB();
    rscpsDB__store_TCPDB(u"4102");
    rscpsDB__store_TCPDB(u"4101");
    rscpce_clear_error();
    testing::internal::CaptureStderr();
    rscpzDB__fini_store_TCPDB(0);
    const std::string unicodeLike = testing::internal::GetCapturedStderr();
    EXPECT_NE(unicodeLike.find("code page 4101\n"), std::string::npos);
    EXPECT_EQ(unicodeLike.find("code page 4102"), std::string::npos);
    EXPECT_EQ(rscple_last_error()->depth, 1);
    // The count stops at its 16-bit bound.
    mem->TCPDB_count = 65534;
    // The first call reaches 65535 and the second leaves it there; wrapping to 0 would make a full
    // table look empty.
    rscpsDB__store_TCPDB(u"4103");
    rscpsDB__store_TCPDB(u"4103");
    EXPECT_EQ(mem->TCPDB_count, 65535);
}

TEST_F(RowStore, DefaultCountry) {
    // The number of fields decides how a row is read: with 2, the fourth unit is the language. The
    // old number is kept and put back at the end, because it outlives this test.
    const int fields = duviCP0D_fields.exchange(2);
    rscpv0D__start_store_TCP0D();
    rscpce_clear_error();
    rscps0D__store_TCP0D(u"DE D");
    rscpz0D__fini_store_TCP0D();
    EXPECT_EQ(rscple_last_error()->depth, 0);
    EXPECT_EQ(U16(mem->def_country, 3), u"DE ");
    EXPECT_EQ(mem->def_language, u'D');
    // Two rows: the second one holds, reported as more than one default.
    rscpv0D__start_store_TCP0D();
    rscps0D__store_TCP0D(u"FR F");
    rscps0D__store_TCP0D(u"IT I");
    rscpz0D__fini_store_TCP0D();
    const duvi_error_entry& multiple = rscple_last_error()->entries[0];
    EXPECT_EQ(multiple.code, 1);
    EXPECT_EQ(U16(multiple.msg_id, 3), u"CP2");
    EXPECT_EQ(U16(multiple.text, 33), u"TCP0D: multiple default countries");
    EXPECT_EQ(U16(multiple.par1, multiple.par1_len), u"TCP0D&");
    EXPECT_EQ(U16(multiple.par2, multiple.par2_len), u"2&");
    EXPECT_EQ(multiple.location, 71);
    EXPECT_EQ(U16(mem->def_country, 3), u"IT ");
    // The old default "3CN" becomes "CN ".
    rscpce_clear_error();
    rscpv0D__start_store_TCP0D();
    rscps0D__store_TCP0D(u"3CN1");
    rscpz0D__fini_store_TCP0D();
    ASSERT_EQ(rscple_last_error()->depth, 1);
    const duvi_error_entry& old = rscple_last_error()->entries[0];
    EXPECT_EQ(old.code, 1);
    EXPECT_EQ(U16(old.msg_id, 3), u"CP6");
    EXPECT_EQ(U16(old.par1, old.par1_len), u"TCP0D&3CN&CN &");
    EXPECT_EQ(old.location, 72);
    EXPECT_EQ(U16(mem->def_country, 3), u"CN ");
    EXPECT_EQ(mem->def_language, u'1');
    // Only "3CN" itself is renamed.
    rscpce_clear_error();
    rscpv0D__start_store_TCP0D();
    rscps0D__store_TCP0D(u"3CX1");
    rscpz0D__fini_store_TCP0D();
    EXPECT_EQ(rscple_last_error()->depth, 0);
    EXPECT_EQ(U16(mem->def_country, 3), u"3CX");
    duviCP0D_fields.store(1);
    rscps0D__store_TCP0D(u"I\u0130\u0130I");  // every unit of the country whole
    EXPECT_EQ(U16(mem->def_country, 3), u"I\u0130\u0130");
    EXPECT_EQ(mem->def_language, u' ');
    duviCP0D_fields.store(fields);
}

TEST_F(RowStore, LegacyCallersKeepTheFirstOfADuplicate) {
    cptest::CaptureWriters capture;
    // TCP0I rows name a caller and its destination, RFCDES rows carry the options of a
    // destination, and the consolidation joins both once all are stored. ABC gets its options
    // through DEST1 and counts as explicit; XYZ comes from the I= of DEST3 and is implicit. The
    // second row for ABC is dropped.
    rscps0I__store_TCP0I(tcp0i(u"rfcMDMPinc_ABC", u"DEST1").c_str());
    U16 again = tcp0i(u"rfcMDMPinc_ABC", u"DEST2");
    again.replace(21, 8, u"20261215");  // a stamp shorter than its 14 units
    rscps0I__store_TCP0I(again.c_str());
    rscpsRFCDES__store_RFCDES(rfcdes(u"DEST1", u"R=Y,m=<=1E-1100,").c_str());
    rscpsRFCDES__store_RFCDES(rfcdes(u"DEST3", u"R=Y,m=<=1D-1100,I=XYZ,").c_str());
    rscpcTR__consolidate_TCP0I_RFCDES();
    auto lines = capture.lines(1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], u"TCP0I legacy caller. duplicate for sid `ABC' with timestmp=`20261215': omit!");
    EXPECT_NE(lines.back().find(u"explicit 1, implicit 1"), U16::npos);
    // The offset is in bytes, the length in units. A caller is its sid, a zero, language and code
    // page, and a zero: ABC takes 3 + 1 + 6 + 1 = 11 units, both together 22. The text needs the
    // explicit length because of the zeros inside it.
    const VUN_UTF16* list = reinterpret_cast<const VUN_UTF16*>(duvi_bytes(mem) + mem->rfc_legacy_offset);
    U16 all(list, mem->rfc_legacy_len);
    EXPECT_EQ(all, U16(u"ABC\0E,1100\0XYZ\0D,1100\0", 22));
}

TEST_F(RowStore, LegacyCallersThatAreLeftOut) {
    cptest::CaptureWriters capture;
    rscps0I__store_TCP0I(tcp0i(u"rfcMDMPinc_", u"DEST1").c_str());
    rscps0I__store_TCP0I(tcp0i(u"rfcMDMPinc_QQ", u"").c_str());
    rscps0I__store_TCP0I(tcp0i(u"rfcMDMPinc_NOD", u"NOWHERE").c_str());
    rscps0I__store_TCP0I(tcp0i(u"rfcMDMPincXNOD", u"NOWHERE").c_str());        // not a caller key
    rscps0I__store_TCP0I(tcp0i(u"rfcMDMPinc_LONGSIDAB", u"NOWHERE").c_str());  // a sid of all 9 units
    rscps0I__store_TCP0I(tcp0i(u"rfcMDMPinc_ABC", u"DEST1").c_str());
    rscpsRFCDES__store_RFCDES(rfcdes(u"DEST1", u"R=Y,m=<=1E-1100,I=ABC,").c_str());
    rscpsRFCDES__store_RFCDES(rfcdes(u"DEST2", u"R=Y,m=<=1E-1100").c_str());
    rscpsRFCDES__store_RFCDES(rfcdes(u"DEST3", u"R=Y,m=<=1D-1100,I=XYZ").c_str());
    // DEST4 with d=1, DEST5 without R=Y, DEST6 of type T and DEST7 without I= lead to no entry and
    // to no message, so the expected lines do not mention them.
    rscpsRFCDES__store_RFCDES(rfcdes(u"DEST4", u"R=Y,d=1,m=<=1D-1100,I=D4,").c_str());
    rscpsRFCDES__store_RFCDES(rfcdes(u"DEST5", u"m=<=1D-1100,I=D5,").c_str());
    rscpsRFCDES__store_RFCDES(rfcdes(u"DEST6", u"R=Y,m=<=1D-1100,I=D6,", u'T').c_str());
    rscpsRFCDES__store_RFCDES(rfcdes(u"DEST7", u"R=Y,m=<=1J-8000,").c_str());
    rscpcTR__consolidate_TCP0I_RFCDES();
    // The order is part of the check: rows spoilt in themselves come first, then destinations not
    // found, where LONGSIDAB stands before NOD although it was stored after it.
    const std::vector<U16> want = {
        u"TCP0I legacy caller. sid(0) or destination(5) empty: omit.",
        u"TCP0I legacy caller. sid(2) or destination(0) empty: omit.",
        u"RFCDES legacy caller. rfcdest `DEST2': Lang.CP without `,' termination.",
        u"RFCDES legacy caller. rfcdest `DEST3': SID without `,' termination.",
        u"TCP0I/RFCDES consolidation. TCP0I: destination `NOWHERE' for `LONGSIDAB' not in RFCDES: omit.",
        u"TCP0I/RFCDES consolidation. TCP0I: destination `NOWHERE' for `NOD' not in RFCDES: omit.",
        u"TCP0I/RFCDES consolidation. RFCDES: SID `ABC' already picked up: omit.",
        u"TCP0I/RFCDES consolidation. Final Destinations: explicit 1, implicit 0.",
    };
    EXPECT_EQ(capture.lines(1), want);
    const VUN_UTF16* list = reinterpret_cast<const VUN_UTF16*>(duvi_bytes(mem) + mem->rfc_legacy_offset);
    EXPECT_EQ(U16(list, mem->rfc_legacy_len), U16(u"ABC\0E,1100\0", 11));

    // A list that does not fit is left empty.
    capture.clear();
    rscpsRFCDES__store_RFCDES(rfcdes(u"DEST8", u"R=Y,m=<=1E-1100,I=Q8,").c_str());
    // The list for Q8 needs 2 + 1 + 6 + 1 = 10 units or 20 bytes, and only 15 bytes are left. The
    // final counts cover DEST8 alone, so the first consolidation has used up the rows stored
    // before it.
    mem->first_t7 = mem->end_t2 + 15;
    rscpcTR__consolidate_TCP0I_RFCDES();
    EXPECT_EQ(mem->rfc_legacy_offset, 0);
    EXPECT_EQ(mem->rfc_legacy_len, 0);
    const std::vector<U16> overflow = {
        u"TCP0I/RFCDES consolidation. RFCDES: `Q8' from destination `DEST8'.",
        u"TCP0I/RFCDES consolidation. RFC legacy MDMP caller list (len=20): not stored due to CCC overflow "
        u"(set "
        u"to empty).",
        u"TCP0I/RFCDES consolidation. Final Destinations: explicit 0, implicit 1.",
    };
    EXPECT_EQ(capture.lines(1), overflow);
}

TEST(QualityCheck, TimeStamps) {
    // The 16 digits are year, month, day, hour, minute and second, with two more at the end. Those
    // two are checked as well: the last case is refused for its 01 where 00 passes.
    EXPECT_TRUE(duvi_rslgtch(u"2000010100000000"));
    EXPECT_TRUE(duvi_rslgtch(u"2026121223595900"));
    EXPECT_FALSE(duvi_rslgtch(u"2000210100000000"));  // a 13th month and more
    EXPECT_FALSE(duvi_rslgtch(u"2000010130000000"));  // 30th hour
    EXPECT_FALSE(duvi_rslgtch(u"20000101000000a0"));
    EXPECT_FALSE(duvi_rslgtch(u"3000010100000000"));
    EXPECT_FALSE(duvi_rslgtch(u"2000010100000001"));
}

}  // namespace
