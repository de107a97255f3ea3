// The cache status report: frame, separators, bars, rows and statistics.
#include <gtest/gtest.h>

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
    b->rfc_condensed_offset = store(bytes, 17);
    b->rfc_condensed_len = 17;
    const U16 legacy(65, u'a');
    b->rfc_legacy_offset = store(legacy.data(), 130);
    b->rfc_legacy_len = 65;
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
