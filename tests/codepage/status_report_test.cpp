// The cache status report: frame, separators, bars, rows and statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codepage/cp_internal.h"
#include "codepage/cp_thread.h"
#include "codepage/cptest_cache.h"
#include "codepage/loader.h"
#include "codepage/status_report.h"

namespace {

using cptest::CacheTest;
using cptest::U16;

// The report hands its lines to a plain function pointer that has no context argument, so they
// have to be gathered in a global.
std::vector<U16> g_statusLines;
int collectStatus(const VUN_UTF16* t, int n) {
    // The text is taken by its given length, not up to a terminator, so a stray zero unit inside a
    // line would show up in a comparison.
    g_statusLines.emplace_back(t, static_cast<size_t>(n));
    return 0;
}
// Runs one report and returns a copy of its lines, so an earlier result stays usable after the
// next run clears the global. A run is not free of side effects: with 0x04 it also starts a new
// statistic period.
std::vector<U16> statusReport(int options) {
    g_statusLines.clear();
    rscpcs_cache_status(&collectStatus, options);
    return g_statusLines;
}
// Counts the separators, which are lines holding a colon and nothing else.
int colons(const std::vector<U16>& lines) {
    int n = 0;
    for (const U16& l : lines) n += l == u":";
    return n;
}

TEST(StatusReport, Bars) {
    // A cell has two halves. A slash marks one whose right half is covered, a backslash one whose
    // left half is. With 25 cells, 50 of 100 is position 12.5, so the bar from 50 to 100 has 12
    // empty cells, a slash and 12 full ones. An empty range gets a single mark: 96 of 100 is
    // position 24.0 and gives a backslash in cell 24, 1 of 50 is 0.5 and gives a slash in cell 0.
    // At 100 of 100 no cell follows, so the last one gets a slash.
    struct Case {
        long from, to, total;
        U16 want;
    } cases[] = {
        {0, 0, 100, u"\\" + U16(24, u'_')},
        {100, 100, 100, U16(24, u'_') + u"/"},
        {0, 100, 100, U16(25, u'X')},
        {50, 100, 100, U16(12, u'_') + u"/" + U16(12, u'X')},
        {0, 50, 0, U16(25, u'?')},
        {60, 50, 100, U16(25, u'?')},
        {0, 0, 0, U16(25, u'?')},
        {0, 1, 1, U16(25, u'X')},
        {96, 96, 100, U16(24, u'_') + u"\\"},  // an empty range one step before the end
        {1, 1, 50, u"/" + U16(24, u'_')},      // an empty range on an odd half-step
    };
    for (const Case& c : cases) {
        VUN_UTF16 b[26];
        // The sentinel sits directly behind the 25 cells; the bar is not terminated, so a zero
        // written there would be caught as well.
        b[25] = u'#';
        percentage_bar(b, 25, c.from, c.to, c.total);
        EXPECT_EQ(U16(b, 25), c.want) << c.from << " " << c.to << " " << c.total;
        EXPECT_EQ(b[25], u'#');  // nothing past the width
    }
    // Widths 1 and 10000 are drawn, 10001 is one '?'.
    std::vector<VUN_UTF16> wide(10002, u'#');
    percentage_bar(wide.data(), 1, 0, 1, 1);
    EXPECT_EQ(U16(wide.data(), 2), u"X#");
    percentage_bar(wide.data(), 10000, 0, 1, 1);
    EXPECT_EQ(U16(wide.data(), 10001), U16(10000, u'X') + u"#");
    wide.assign(10002, u'#');
    // A width that is refused still writes one unit. The buffer therefore needs room for a
    // question mark even when the width is 0, as the next case shows.
    percentage_bar(wide.data(), 10001, 0, 1, 1);
    EXPECT_EQ(U16(wide.data(), 2), u"?#");
    VUN_UTF16 one[2] = {u'-', u'-'};
    percentage_bar(one, 0, 0, 1, 1);
    EXPECT_EQ(one[0], u'?');
    EXPECT_EQ(one[1], u'-');
    EXPECT_EQ(U16(name_state(3)), u"not good");
    EXPECT_EQ(U16(name_state(4)), u"wrong_version");
}

TEST_F(CacheTest, StatusReportSections) {
    EXPECT_EQ(statusReport(0x01).size(), 5u);  // no block
    ASSERT_EQ(rscpi_init(-1), 0);
    // A separator stands between two sections and not before the first one, so a single section
    // has none.
    EXPECT_EQ(colons(statusReport(0x03)), 1);
    EXPECT_EQ(colons(statusReport(0x02)), 0);
    std::vector<U16> r = statusReport(0x11);
    EXPECT_EQ(colons(r), 1);
    // Every line fits the 100-unit buffer and carries no line end.
    for (int options : {0x01, 0x02, 0x04, 0x10, 0x20 | 0x17, 0xffff})
        for (const U16& l : statusReport(options)) {
            EXPECT_LE(l.size(), 99u);
            EXPECT_EQ(l.find(u'\n'), U16::npos);
        }
    // Rows without tables only with 0x20.
    const size_t plain = statusReport(0x02).size(), all = statusReport(0x22).size();
    EXPECT_GT(all, plain + 300);
    // Loading changes the shared block, so it happens between the request and the release of the
    // write permission. The report runs after the release.
    ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
    duvi_cp_row* row = const_cast<duvi_cp_row*>(cptest::findRow(rscpmpGet(), u"1100"));
    ASSERT_EQ(rscplc__load_codepage(5, row), 0);
    duviReleaseWritePermissionAndSema(2);
    r = statusReport(0x02);
    EXPECT_EQ(r.size(), plain + 2);  // the row and its variant line
    // Seven lines of frame and column heads come before the first row, which puts the loaded code
    // page at index 7.
    EXPECT_EQ(r[7].substr(0, 6), u"| 1100");
}

// The last column counts the reads since the previous report. The first report clears it, so in
// the second the ten units at the end of each table line are blank. The number of lines stays the
// same because the totals are kept.
TEST_F(CacheTest, StatusReportReadStatisticStartsANewPeriod) {
    ASSERT_EQ(rscpi_init(-1), 0);
    std::vector<U16> first = statusReport(0x04);
    std::vector<U16> second = statusReport(0x04);
    ASSERT_GT(second.size(), 5u);
    // Skips the four lines at the top and the closing line, which carry no counts.
    for (size_t i = 4; i + 1 < second.size(); ++i)
        EXPECT_EQ(second[i].substr(second[i].size() - 10), U16(10, u' ')) << i;
    EXPECT_EQ(first.size(), second.size());
}

TEST_F(CacheTest, StatusReportInAWrongState) {
    ASSERT_EQ(rscpi_init(-1), 0);
    rscpss__set_h_ccc_state(kCccWrongVersion);
    std::vector<U16> r = statusReport(0x01);
    // The state is put back before the first assertion. An ASSERT that fails leaves the test at
    // once, and the wrong state would then stay behind.
    rscpss__set_h_ccc_state(kCccInitialized);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[1], u"| Char code cache");
    EXPECT_NE(r[4].find(u"wrong_version"), U16::npos);
    rscpss__set_h_ccc_state(kCccDamaged);
    r = statusReport(0x01);
    rscpss__set_h_ccc_state(kCccInitialized);
    // A damaged block gives one line less than a wrong version does, so the state is named at
    // index 3 and not at 4.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_NE(r[3].find(u"not good"), U16::npos);
}

TEST_F(CacheTest, DumpWritesNothingVisible) {
    ASSERT_EQ(rscpi_init(-1), 0);
    // Capturing starts after the initialization, so output from that step cannot make the test
    // fail.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    rscpdcs_dump_cache_status();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

namespace {

// Stores bytes in the block's cache07 area and returns their offset.
int32_t store(const void* data, int32_t length) {
    // The length is in bytes, and the callers hold the write permission. EXPECT is used because
    // ASSERT needs a function that returns void; after a failed store the offset may still be 0.
    int32_t off = 0;
    void* at = nullptr;
    EXPECT_EQ(rscpsc7__store_in_cache_7(data, length, &off, &at), 0);
    return off;
}

// Puts the RFC condensed list and the legacy caller list into the block.
void setRfcLists(CCCC* b, const unsigned char* bytes, int n, const U16& legacy) {
    b->rfc_condensed_offset = store(bytes, n);
    b->rfc_condensed_len = static_cast<uint16_t>(n);
    // The two lists are measured differently. The condensed one has its length in bytes, the
    // legacy one in UTF-16 units, so 65 letters are stored as 130 bytes with a length field of 65.
    b->rfc_legacy_offset = store(legacy.data(), static_cast<int32_t>(2 * legacy.size()));
    b->rfc_legacy_len = static_cast<uint16_t>(legacy.size());
}

// Returns up to count lines, beginning with the first that starts with the given text, and fewer
// at the end of the report. Without a match the result is empty, so a caller that reads element 0
// relies on the line being there.
std::vector<U16> section(const std::vector<U16>& all, const U16& first, size_t count) {
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].rfind(first, 0) == 0)
            return std::vector<U16>(all.begin() + long(i),
                                    all.begin() + long(std::min(all.size(), i + count)));
    return {};
}

TEST_F(CacheTest, StatusReportLanguagesAndRfcLists) {
    ASSERT_EQ(rscpi_init(-1), 0);
    CCCC* b = rscpmpGet();
    ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
    // The lengths lie on both sides of the layout's limits. 23 letters still fit behind the label,
    // 24 move to a line of their own, and 70 are cut into pieces of 32, 32 and 6. The stores below
    // take bytes, hence 140, 48 and 46.
    const U16 t70(70, u'L'), t24(24, u'M'), t23(23, u'N');
    b->lang_system_state = b->lang_instance_state = b->logon_languages_state = 2;
    b->lang_system_offset = store(t70.data(), 140);
    b->lang_system_len = 70;
    b->lang_instance_offset = store(t24.data(), 48);
    b->lang_instance_len = 24;
    b->logon_languages_offset = store(t23.data(), 46);
    b->logon_languages_len = 23;
    // One byte more than a dump line holds, so the z starts a second line whose hex part is padded
    // to 32 digits. Values without a printable form, such as 0 to 9 here, appear as dots in the
    // text part.
    const unsigned char bytes[17] = {'1', '1', '0', '0', 'D', 'E', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 'z'};
    const U16 legacy(65, u'a');
    setRfcLists(b, bytes, 17, legacy);
    // A value the report has no name for, which it has to show as question marks.
    b->utf8gui = 7;
    duviReleaseWritePermissionAndSema(2);

    std::vector<U16> r = statusReport(0x40);
    EXPECT_EQ(section(r, u"| utf8gui", 1)[0], u"| utf8gui                 ? ?");
    std::vector<U16> sys = section(r, u"|    system  ", 4);
    ASSERT_EQ(sys.size(), 4u);
    EXPECT_EQ(sys[1], u"|       \"" + U16(32, u'L') + u"\"");
    EXPECT_EQ(sys[3], u"|       \"" + U16(6, u'L') + u"\"");
    std::vector<U16> inst = section(r, u"|    instance", 2);
    EXPECT_EQ(inst[1], u"|       \"" + t24 + u"\"");
    EXPECT_EQ(section(r, u"| logon_languages", 1)[0], u"| logon_languages      \"" + t23 + u"\"");

    r = statusReport(0x100);
    std::vector<U16> dump = section(r, u"|    length [Byte]", 5);
    ASSERT_EQ(dump.size(), 5u);
    EXPECT_EQ(dump[0], u"|    length [Byte]     17");
    EXPECT_EQ(dump[2], u"|    31313030444500010203040506070809 |1100DE..........|");
    EXPECT_EQ(dump[3], u"|    7a" + U16(30, u' ') + u" |z               |");
    EXPECT_EQ(dump[4], u"---");
    std::vector<U16> leg = section(r, u"|    dump (separator", 3);
    ASSERT_EQ(leg.size(), 3u);
    EXPECT_EQ(leg[1], u"|    " + U16(64, u'a'));
    EXPECT_EQ(leg[2], u"|    a");

    // The counters show the thread's column also when it is 0.
    r = statusReport(0x200);
    EXPECT_EQ(section(r, u"| lookups", 1)[0].substr(0, 30), u"| lookups                   0 ");
    for (int options : {0x40, 0x80, 0x100, 0x200, 0x3ff})
        for (const U16& l : statusReport(options)) EXPECT_LE(l.size(), 99u);
    VUN_UTF16 bits[80];
    // Every bit owns a column five units wide, and a clear bit leaves its column blank. 0x05 has
    // bits 0 and 2 set, which puts LOGI at position 0 and ALOW at position 10. Six columns without
    // the last gap make 29 units.
    langSrcBits(bits, 80, 0x05);
    EXPECT_EQ(U16(bits), u"LOGI      ALOW               ");
}

}  // namespace

namespace {

TEST_F(CacheTest, StatusReportMapsListsAndTables) {
    ASSERT_EQ(rscpi_init(-1), 0);
    CCCC* b = rscpmpGet();
    ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
    b->lang_map_state = 2;
    b->mb_cp_count = 1;
    memcpy(b->mb_cps[0], u"8000", 8);
    // The map is indexed by the letter less 0x20. Its first number counts code pages from 1: E has
    // 1 and finds mb_cps[0], while J has 2, which lies beyond the single entry and is reported as
    // out of bounds.
    b->lang_mbcp_map['E' - 0x20][0] = 1;
    b->lang_mbcp_map['E' - 0x20][1] = 2;
    b->lang_mbcp_map['J' - 0x20][0] = 2;
    b->lang_mbcp_map['J' - 0x20][1] = 1;
    duvi_dbmcpl& n = b->dbmcpl_n;
    n.cached = 1;
    memcpy(n.defCP, u"4103", 8);
    n.no_of_pages = 1;
    n.cps_offset = store(u"4103", 8);
    // The array is copied into the block as raw bytes, so the order and widths of these fields
    // must match what the report reads: 2 + 1 + 1 + 4, eight bytes for each language. An index
    // from 0 names a page, -1 means not set and -2 ambiguous. H has 1, but the only page is number
    // 0, so it is shown as strange.
    struct Mapping {
        uint16_t lang;
        uint8_t bits, unused;
        int32_t index;
    } maps[] = {{u'E', 0x03, 0, 0}, {u'F', 0, 0, -1}, {u'G', 0x20, 0, -2}, {u'H', 0, 0, 1}};
    n.no_of_langs = 4;
    n.LangCPMap_o = store(maps, sizeof maps);
    b->dbmcpl_m.cached = 0;
    b->lang_instance_state = 2;
    // Exactly one full dump line, as are the 64 letters of the legacy list. The closing rule must
    // follow directly, with no empty second line.
    const unsigned char bytes[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',
                                     'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
    const U16 legacy(64, u'b');
    setRfcLists(b, bytes, 16, legacy);
    b->noof_iso2022 = 1;
    // The two lengths come first, then the sequence that starts the double-byte set, ESC $ B, and
    // the one that goes back to ASCII, ESC ( B.
    b->iso2022[0] = {3, 3, {0x1b, 0x24, 0x42}, {0x1b, 0x28, 0x42}};
    b->loaded_f1_count = 1;
    // The top bit of the hash is set, so its signed decimal form is negative while the hexadecimal
    // form is not.
    b->loaded_f1[0] = {0x8000000100000002ULL, 4096, 0};
    b->ruleInfo_count = 1;
    duvi_rule_info& rule = b->ruleInfo[0];
    // The rule is cleared first because only some of its fields are set below. The attribute texts
    // are copied without a terminator, which makes len1 and len2 the only marks of their ends.
    rule = {};
    memcpy(rule.attr1, u"AB", 4);
    memcpy(rule.attr2, u"CDE", 6);
    rule.len1 = 2;
    rule.len2 = 3;
    rule.first = 0x10000;
    rule.last = 0x10FFFF;
    rule.n = 2;
    rule.base = 5;
    // Each entry holds the byte of the first character, the lowest and highest value, an unprinted
    // field, the width and the weight. The width is highest - lowest + 1: 0xFE - 0x81 + 1 = 126
    // and 0x39 - 0x30 + 1 = 10. The last byte weighs 1 and the one before it 10, the width of the
    // last.
    rule.byte[0] = {0x90, 0x81, 0xFE, 0, 126, 10};
    rule.byte[1] = {0x30, 0x30, 0x39, 0, 10, 1};
    // With both numbers 0 the line for the invalidation is left out. For the reorganization one
    // number that is not 0 is enough to show the line, here the parent's 7.
    b->invalidated_by[0] = b->invalidated_by[1] = 0;
    b->reorganized_by[0] = 0;
    b->reorganized_by[1] = 7;
    b->fill_space_out = 0;
    b->fill_bytes_out = 3;
    duviReleaseWritePermissionAndSema(2);

    std::vector<U16> r = statusReport(0x80);
    std::vector<U16> want = {
        u"| language to MB code page mapping",
        u"|    E      ->       8000 working    <locale_not_used>",
        u"|    J -> 2 -> 1 ->  <out_of_bounds>  <locale_not_used>",
        kCpReportRule,
        u"| DBMCPL_n_cached      TRUE",
        u"|   n_defCP       4103",
        u"|   n_no_of_pages 1",
    };
    // The next line copies the first seven entries by iterator, which needs them to exist.
    ASSERT_GE(r.size(), 20u);
    EXPECT_EQ(std::vector<U16>(r.begin(), r.begin() + 7), want);
    want = {
        u"|   Code pages:",
        u"|    0 : 4103",
        u"|   Language mappings:",
        u"|    0 : E ->   0  (\"4103\")    LOGI LOAD" + U16(20, u' '),
        u"|    1 : F ->  -1  (not set)   " + U16(29, u' '),
        u"|    2 : G ->  -2  (ambiguous) " + U16(25, u' ') + u"UNOP",
        u"|    3 : H ->   1  (strange)   " + U16(29, u' '),
        u"| DBMCPL_m_cached     FALSE",
        kCpReportRule,
    };
    EXPECT_EQ(section(r, u"|   Code pages:", 9), want);

    r = statusReport(0x100);
    want = {u"|    length [Byte]     16",
            u"|    " + U16(32, u' ').replace(0, 5, u"dump:") + u" |" + U16(16, u' ') + u"|",
            u"|    6162636465666768696a6b6c6d6e6f70 |abcdefghijklmnop|", u"---"};
    EXPECT_EQ(section(r, u"|    length [Byte]", 4), want);
    want = {u"|    dump (separator 0 mapped to ~):", u"|    " + legacy, u"---"};
    EXPECT_EQ(section(r, u"|    dump (separator", 3), want);

    r = statusReport(0x40);
    EXPECT_TRUE(section(r, u"| invalidated by", 1).empty());
    EXPECT_EQ(section(r, u"| reorganized by", 1),
              std::vector<U16>{u"| reorganized by            0 (parent PId 7)"});
    EXPECT_EQ(section(r, u"| fill.space(out)", 1),
              std::vector<U16>{u"| fill.space(out)           0   or unused"});
    EXPECT_EQ(section(r, u"| fill.bytes(out)", 1), std::vector<U16>{u"| fill.bytes(out)           3"});
    want = {
        u"| noof_iso2022_p. 1",
        u"|      0: STRT     (3) 1b 24 42",
        u"|       : BACK     (3) 1b 28 42",
        u"---",
        u"| loaded_f1_count 1",
        u"|      0: hash      -9223372032559808510 (0x8000000100000002)",
        u"|         offset    4096 (0x00001000)",
        u"---",
        u"| ruleInfo_count  1",
        u"|      0: rule     68(AB,CDE)",
        u"|       : Unicode  010000..10FFFF",
        u"|       : seqLg    2",
        u"|       : uidFirst 000005 (5)",
        u"|       : byteOf1   90 30",
        u"|       : minV      81 30",
        u"|       : maxV      FE 39",
        u"|       : byteWidth     126      10",
        u"|       : weight         10       1",
        kCpReportRule,
    };
    EXPECT_EQ(section(r, u"| noof_iso2022_p.", 19), want);

    // The map's other states.
    for (int32_t state : {1, 0}) {
        ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
        b->lang_map_state = state;
        duviReleaseWritePermissionAndSema(2);
        r = statusReport(0x80);
        ASSERT_GE(r.size(), 2u);
        EXPECT_EQ(r[1], state == 1 ? u"|    lang -> MB c.p.   <not possible>"
                                   : u"|    lang -> MB c.p.   <not initialized>");
    }
}

}  // namespace

namespace {

// Returns everything from the first match to the end of the report. Unlike section it sets no
// limit, so the test can also check how many lines there are.
std::vector<U16> linesFrom(const std::vector<U16>& all, const U16& first) {
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].rfind(first, 0) == 0) return std::vector<U16>(all.begin() + long(i), all.end());
    return {};
}

TEST_F(CacheTest, StatusReportFrameWithoutABlockOrInAWrongState) {
    const std::vector<U16> stub = {u"-----------------RSCPCCCC---", u"| Char code cache", u"| ",
                                   u"| <not allocated>", u"-----------------"};
    // Even with all options set, a missing block leaves just these five lines and no separators.
    EXPECT_EQ(statusReport(0xffff), stub);
    ASSERT_EQ(rscpi_init(-1), 0);
    // Separators stay while the state leaves the sections out.
    rscpss__set_h_ccc_state(kCccWrongVersion);
    std::vector<U16> r = statusReport(0x1f);
    rscpss__set_h_ccc_state(kCccInitialized);
    // Five lines of frame and seven separators, with no section text between them.
    ASSERT_EQ(r.size(), 12u);
    EXPECT_EQ(std::vector<U16>(r.begin() + 5, r.end()), std::vector<U16>(7, u":"));
    // The shorthand adds the four header sections.
    EXPECT_EQ(statusReport(0x08), statusReport(0x3c8));
    // 0x3c8 is 0x08 together with 0x40, 0x80, 0x100 and 0x200, the bits of those four sections.
    EXPECT_EQ(colons(statusReport(0x08)), 4);
}

TEST_F(CacheTest, StatusReportMemoryLayout) {
    ASSERT_EQ(rscpi_init(-1), 0);
    CCCC* b = rscpmpGet();
    CCCC saved;
    // The fields below are overwritten with invented values, among them the block's own length.
    // The whole header is saved here and copied back before the write permission is released.
    memcpy(&saved, b, sizeof saved);
    ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
    b->magic = 0;
    b->protect = 1;
    // Five places for addresses: the block's own, a different one and three empty ones. Only
    // 0x1234 may appear as an additional address.
    b->attach[0] = b;
    b->attach[1] = reinterpret_cast<void*>(0x1234);
    b->attach[2] = b->attach[3] = b->attach[4] = nullptr;
    b->noof_char_codes = 3;
    b->max_intern_code = 65;
    b->max_enhanced_uchar = 66;
    b->tcp01_mappings = 67;
    b->unused_tcp00_entries = 4;
    b->noof_t1 = 5;
    b->noof_t3 = 6;
    b->noof_t2 = 7;
    // With a length of 1000 and 25 cells, one cell stands for 40 bytes. The free range from 400 to
    // 500 runs from position 10 to 12.5: ten empty cells, two full ones and a backslash. The next
    // table starts in the middle of that cell, so its bar begins with a slash.
    b->first_t1 = 200;
    b->end_t1 = 400;
    b->first_t2 = 500;
    b->end_t2 = 700;
    b->first_t7 = 800;
    b->end_t7 = 1000;
    b->length = 1000;
    b->cache07 = 250;
    std::vector<U16> r = statusReport(0x21);
    // The second report differs in four fields only, so each change in its lines can be traced to
    // one of them.
    b->protect = 2;
    b->unused_tcp00_entries = 0;
    b->cache07 = 300;
    b->layout_version = kCcccThreeQuarterCooked;
    std::vector<U16> other = statusReport(0x01);
    memcpy(b, &saved, sizeof saved);
    duviReleaseWritePermissionAndSema(2);

    EXPECT_EQ(r[3], u"| state of memory        initialized");
    int after = 0;
    for (const U16& l : r) after += l.rfind(u"|            after   ", 0) == 0;
    EXPECT_EQ(after, 6);
    std::vector<U16> tail = linesFrom(r, u"| address");
    ASSERT_EQ(tail.size(), 23u);
    // The address depends on where the block was mapped, so only the end of this line is compared,
    // and the full comparison starts one line later.
    EXPECT_EQ(tail[0].substr(tail[0].size() - 13), u"  (read-only)");
    const std::vector<U16> want = {
        u"|   also seen at      0x00001234",
        u"| noof char codes                  3",
        u"| max vun code                    65",
        u"| max enhanced uchar              66",
        u"| TCP01 mappings                  67",
        u"| Unused TCP00 entries             4",
        u"| start of CCCT1       200 |---            XXXXX____________________",
        u"| noof char CCCT1s      |--|       5",
        u"| noof char CCCT3s      |--|       6       _____XXXXX_______________",
        u"| end   of CCCT1       400 |---",
        u"| free                  ---|     100 bytes __________XX\\____________",
        u"| start of CCCT2       500 |---",
        u"| noof char CCCT2s      ---|       7       ____________/XXXX\\_______",
        u"| end   of CCCT2       700 |---",
        u"| free                  ---|     100 bytes _________________/XX_____",
        u"| start of long c.     800 |---",
        u"| for long chars        ---|     200 bytes ____________________XXXXX",
        u"| end   of long c.    1000 |---",
        u"| length              1000",
        u"---",
        u"| TCP07 area size       250",
        kCpReportRule,
    };
    EXPECT_EQ(std::vector<U16>(tail.begin() + 1, tail.end()), want);
    // No unused entries, a TCP07 area as large as its region, an unknown
    // protection and a layout not finished.
    EXPECT_EQ(other[3], u"| state of memory    three-quarter c");
    tail = linesFrom(other, u"| address");
    // Three lines fewer than before: the one for unused entries, the one for the TCP07 area and
    // the rule above it.
    ASSERT_EQ(tail.size(), 20u);
    EXPECT_EQ(tail[0].substr(tail[0].size() - 24), u"  (permission undefined)");
    EXPECT_EQ(tail[6].rfind(u"| start of CCCT1", 0), 0u);
    EXPECT_EQ(tail[18], u"| length              1000");
    EXPECT_EQ(tail[19], kCpReportRule);
}

// A shortcut record of the engine: input and output code page, T1 anchor,
// characters, T1 tables and the offset of the next record.
int32_t storeShortcut(const VUN_UTF16* in, const VUN_UTF16* out, uint16_t anchor, int32_t chars, uint16_t t1s,
                      int32_t next) {
    // The record is built byte by byte at fixed offsets: the code pages at 0 and 8, the anchor at
    // 16, the characters at 20, the tables at 24 and the next record at 32. Bytes between the
    // fields stay zero, and a next offset of 0 ends the chain.
    unsigned char s[36] = {};
    memcpy(s, in, 8);
    memcpy(s + 8, out, 8);
    memcpy(s + 16, &anchor, 2);
    memcpy(s + 20, &chars, 4);
    memcpy(s + 24, &t1s, 2);
    memcpy(s + 32, &next, 4);
    return store(s, 36);
}

TEST_F(CacheTest, StatusReportRowsSegmentsAndReadStatistic) {
    ASSERT_EQ(rscpi_init(-1), 0);
    CCCC* b = rscpmpGet();
    ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
    duvi_cp_row& row = *const_cast<duvi_cp_row*>(cptest::findRow(b, u"1100"));
    // The origin is kept aside because the row is cleared completely in the next step.
    const VUN_UTF16 origin = static_cast<VUN_UTF16>(row.origin);
    row = {};
    memcpy(row.codepage, u"1100", 8);
    row.origin = origin;
    row.source = u'4';
    row.in[0] = {12, 0, 256, 2, 0, 0};
    row.out[0] = {3456, 250, 3, 0, 0};
    row.in[2] = {13, 0, 100, 1, 0, 0};
    // The segment report prints the four longest lengths of the input side. The 4 on the output
    // side stays hidden as long as one of the input's is set, and shows up later when this 2 is
    // cleared.
    row.in[1].longest = 2;
    row.out[3].longest = 4;
    row.major = 7;
    row.minor = 40;
    row.enc = 1;
    row.bit = 8;
    row.ambiguous = 1;
    row.piled = 1;
    row.space[0] = 0x20;
    row.space[1] = 0x40;
    row.space_len = 2;
    memcpy(row.segid, u"SEG01", 10);
    // Bits 0 and 9 are printed as their own digits at their own places, with dots for the eight
    // clear bits between them.
    row.flags = 1u << 0 | 1u << 9 | kDuviRowFirstFlagX | kDuviRowIs1101;
    // The chain is built from its end, since a record can only name its successor once that one
    // has an offset. The inner call therefore stores 6100 first, and 4110 becomes the head.
    row.first_shortcut_in =
        storeShortcut(u"1100", u"4110", 21, 95, 1, storeShortcut(u"1100", u"6100", 22, 190, 2, 0));
    row.n_shortcut_in = 2;
    duviReleaseWritePermissionAndSema(2);

    std::vector<U16> r = statusReport(0x02);
    std::vector<U16> want = {
        u"| 1100      12    3456   2  1   3     256    250     7,40    1 8AX 2:2040",
        u"| 1100      12    3456   2  1   3     256    250      ,             :",
        u"| 1100s     13       0   1  0   0     100      0      ,             :",
        u"| 11004110  21           1             95             ,             :",
        u"| 11006100  22           2            190             ,             :",
    };
    EXPECT_EQ(section(r, u"| 1100", 5), want);
    r = statusReport(0x10);
    EXPECT_EQ(section(r, u"| 1100", 1)[0],
              u"| 1100 |F5-mem|TCPSEG|SEG01|0........9|__=000, C_=002, _S=000, CS=000|S 7");

    // A count of space bytes out of range is shown as stored; the chain ends
    // at the row's number of records; the output lengths stand in for the
    // input's; a source that is not known is "elsewhere".
    ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
    memcpy(row.space, "\x20\x40\x41\x42", 4);
    row.space_len = 6;
    // The chain itself still has two records; the smaller count alone must stop the walk after
    // 4110.
    row.n_shortcut_in = 1;
    row.in[1].longest = 0;
    row.source = u'9';
    duviReleaseWritePermissionAndSema(2);
    r = statusReport(0x02);
    std::vector<U16> rows = section(r, u"| 1100", 5);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].substr(rows[0].size() - 11), u" 6:20404142");
    EXPECT_EQ(rows[3].substr(0, 10), u"| 11004110");
    // Five lines were cut out regardless of their text, so the last one now belongs to whatever
    // follows this row, not to the second record.
    EXPECT_NE(rows[4].rfind(u"| 11006100", 0), 0u);
    r = statusReport(0x10);
    EXPECT_EQ(section(r, u"| 1100", 1)[0],
              u"| 1100 |F5-mem|  else|SEG01|0........9|__=000, C_=000, _S=000, CS=004|S 7");
    ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
    row.out[3].longest = 0;
    duviReleaseWritePermissionAndSema(2);
    r = statusReport(0x10);
    EXPECT_EQ(section(r, u"| 1100", 1)[0], u"| 1100 |F5-mem|  else|SEG01|0........9|no information|S 7");

    // The four forms of a statistic line.
    duvi_thread_block* t = rscpgtm__get_thread_mem();
    // The columns are the block's count, the thread's pending reads, the total and the new reads.
    // A pending count of 0 also drops its plus sign, a new count of 0 leaves a blank, and a line
    // with nothing but zeros is left out unless 0x20 is set.
    const uint64_t counts[4][4] = {{5, 6, 7, 8}, {5, 6, 7, 0}, {5, 0, 7, 8}, {0, 0, 0, 0}};
    for (int k = 0; k < 4; ++k) {
        b->table_reads[20 + k] = static_cast<uint32_t>(counts[k][0]);
        t->reads_pending[20 + k] = counts[k][1];
        h_table_reads[20 + k] = counts[k][2];
        h_table_new_reads[20 + k] = counts[k][3];
    }
    r = statusReport(0x04);
    want = {
        u"| UMGPMIG                   5  +       6          7          8",
        u"| UMGPMDIC                  5  +       6          7           ",
        u"| UMGLANGCP                 5                     7          8",
    };
    EXPECT_EQ(section(r, u"| UMGPMIG", 3), want);
    EXPECT_TRUE(section(r, u"| UMGLNOCP", 1).empty());
    r = statusReport(0x24);
    EXPECT_EQ(section(r, u"| UMGLNOCP", 1)[0],
              u"| UMGLNOCP                  0                     0           ");
    // The 8 new reads are gone because the report before this one closed their period.
    EXPECT_EQ(section(r, u"| UMGPMIG", 1)[0],
              u"| UMGPMIG                   5  +       6          7           ");
    // These counters are set back by hand so that the invented numbers do not reach later tests.
    // The new reads need no such step, since each statistic report clears them.
    for (int k = 0; k < 4; ++k) {
        b->table_reads[20 + k] = 0;
        t->reads_pending[20 + k] = 0;
        h_table_reads[20 + k] = 0;
    }
}

// The hook is a plain function pointer, so its lambda cannot capture anything and leaves the name
// here.
const VUN_UTF16* g_enteredAs = nullptr;

TEST_F(CacheTest, StatusReportAnnouncesItselfToTheFunctionTrace) {
    // The hook is given a pointer to these bytes, and static storage keeps them valid for as long
    // as it is set.
    static const unsigned char on[4] = {0, 1, 0, 0};
    duviSetHook_rstrswbptr(on);
    duviRstrwcfFn before = duviSetHook_rstrwcf__(
        [](const VUN_UTF16* fn, int, const void*, int, void**, int) { g_enteredAs = fn; });
    statusReport(0x01);
    duviSetHook_rstrwcf__(before);
    duviSetHook_rstrswbptr(nullptr);
    // Stops before the name is read through a null pointer if the hook was not called. Both hooks
    // have been put back by then.
    ASSERT_NE(g_enteredAs, nullptr);
    EXPECT_EQ(U16(g_enteredAs), u"rscpcs_cache_status");
}

}  // namespace
