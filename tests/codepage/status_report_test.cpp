// The cache status report: frame, separators, bars, rows and statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codepage/cp_internal.h"
#include "codepage/cptest_cache.h"
#include "codepage/loader.h"
#include "codepage/status_report.h"

namespace {

using cptest::CacheTest;
using cptest::U16;

std::vector<U16> g_statusLines;
int collectStatus(const VUN_UTF16* t, int n) {
    g_statusLines.emplace_back(t, static_cast<size_t>(n));
    return 0;
}
std::vector<U16> statusReport(int options) {
    g_statusLines.clear();
    rscpcs_cache_status(&collectStatus, options);
    return g_statusLines;
}
int colons(const std::vector<U16>& lines) {
    int n = 0;
    for (const U16& l : lines) n += l == u":";
    return n;
}

TEST(StatusReport, Bars) {
    struct Case {
        long from, to, total;
        U16 want;
    } cases[] = {
        {0, 0, 100, u"\\" + U16(24, u'_')}, {100, 100, 100, U16(24, u'_') + u"/"},
        {0, 100, 100, U16(25, u'X')},       {50, 100, 100, U16(12, u'_') + u"/" + U16(12, u'X')},
        {0, 50, 0, U16(25, u'?')},          {60, 50, 100, U16(25, u'?')},
    };
    for (const Case& c : cases) {
        VUN_UTF16 b[25];
        percentage_bar(b, 25, c.from, c.to, c.total);
        EXPECT_EQ(U16(b, 25), c.want) << c.from << " " << c.to;
    }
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
    ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
    duvi_cp_row* row = const_cast<duvi_cp_row*>(cptest::findRow(rscpmpGet(), u"1100"));
    ASSERT_EQ(rscplc__load_codepage(5, row), 0);
    duviReleaseWritePermissionAndSema(2);
    r = statusReport(0x02);
    EXPECT_EQ(r.size(), plain + 2);  // the row and its variant line
    EXPECT_EQ(r[7].substr(0, 6), u"| 1100");
}

TEST_F(CacheTest, StatusReportReadStatisticStartsANewPeriod) {
    ASSERT_EQ(rscpi_init(-1), 0);
    std::vector<U16> first = statusReport(0x04);
    std::vector<U16> second = statusReport(0x04);
    ASSERT_GT(second.size(), 5u);
    for (size_t i = 4; i + 1 < second.size(); ++i)
        EXPECT_EQ(second[i].substr(second[i].size() - 10), U16(10, u' ')) << i;
    EXPECT_EQ(first.size(), second.size());
}

TEST_F(CacheTest, StatusReportInAWrongState) {
    ASSERT_EQ(rscpi_init(-1), 0);
    rscpss__set_h_ccc_state(kCccWrongVersion);
    std::vector<U16> r = statusReport(0x01);
    rscpss__set_h_ccc_state(kCccInitialized);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[1], u"| Char code cache");
    EXPECT_NE(r[4].find(u"wrong_version"), U16::npos);
    rscpss__set_h_ccc_state(kCccDamaged);
    r = statusReport(0x01);
    rscpss__set_h_ccc_state(kCccInitialized);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_NE(r[3].find(u"not good"), U16::npos);
}

TEST_F(CacheTest, DumpWritesNothingVisible) {
    ASSERT_EQ(rscpi_init(-1), 0);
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
    int32_t off = 0;
    void* at = nullptr;
    EXPECT_EQ(rscpsc7__store_in_cache_7(data, length, &off, &at), 0);
    return off;
}

// Puts the RFC condensed list and the legacy caller list into the block.
void setRfcLists(CCCC* b, const unsigned char* bytes, int n, const U16& legacy) {
    b->rfc_condensed_offset = store(bytes, n);
    b->rfc_condensed_len = static_cast<uint16_t>(n);
    b->rfc_legacy_offset = store(legacy.data(), static_cast<int32_t>(2 * legacy.size()));
    b->rfc_legacy_len = static_cast<uint16_t>(legacy.size());
}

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
    const U16 t70(70, u'L'), t24(24, u'M'), t23(23, u'N');
    b->lang_system_state = b->lang_instance_state = b->logon_languages_state = 2;
    b->lang_system_offset = store(t70.data(), 140);
    b->lang_system_len = 70;
    b->lang_instance_offset = store(t24.data(), 48);
    b->lang_instance_len = 24;
    b->logon_languages_offset = store(t23.data(), 46);
    b->logon_languages_len = 23;
    const unsigned char bytes[17] = {'1', '1', '0', '0', 'D', 'E', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 'z'};
    const U16 legacy(65, u'a');
    setRfcLists(b, bytes, 17, legacy);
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
    b->lang_mbcp_map['E' - 0x20][0] = 1;
    b->lang_mbcp_map['E' - 0x20][1] = 2;
    b->lang_mbcp_map['J' - 0x20][0] = 2;
    b->lang_mbcp_map['J' - 0x20][1] = 1;
    duvi_dbmcpl& n = b->dbmcpl_n;
    n.cached = 1;
    memcpy(n.defCP, u"4103", 8);
    n.no_of_pages = 1;
    n.cps_offset = store(u"4103", 8);
    struct Mapping {
        uint16_t lang;
        uint8_t bits, unused;
        int32_t index;
    } maps[] = {{u'E', 0x03, 0, 0}, {u'F', 0, 0, -1}, {u'G', 0x20, 0, -2}, {u'H', 0, 0, 1}};
    n.no_of_langs = 4;
    n.LangCPMap_o = store(maps, sizeof maps);
    b->dbmcpl_m.cached = 0;
    b->lang_instance_state = 2;
    const unsigned char bytes[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',
                                     'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
    const U16 legacy(64, u'b');
    setRfcLists(b, bytes, 16, legacy);
    b->noof_iso2022 = 1;
    b->iso2022[0] = {3, 3, {0x1b, 0x24, 0x42}, {0x1b, 0x28, 0x42}};
    b->loaded_f1_count = 1;
    b->loaded_f1[0] = {0x8000000100000002ULL, 4096, 0};
    b->ruleInfo_count = 1;
    duvi_rule_info& rule = b->ruleInfo[0];
    rule = {};
    memcpy(rule.attr1, u"AB", 4);
    memcpy(rule.attr2, u"CDE", 6);
    rule.len1 = 2;
    rule.len2 = 3;
    rule.first = 0x10000;
    rule.last = 0x10FFFF;
    rule.n = 2;
    rule.base = 5;
    rule.byte[0] = {0x90, 0x81, 0xFE, 0, 126, 10};
    rule.byte[1] = {0x30, 0x30, 0x39, 0, 10, 1};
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
