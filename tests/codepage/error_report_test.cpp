// The error reports against committed goldens, and their switches.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "codepage/cp_error.h"
#include "codepage/cp_hooks.h"
#include "codepage/cp_internal.h"
#include "codepage/cptest_cache.h"

namespace {

using cptest::U16;

// Raises errors in the thread's error record and compares what the printers make of it with
// fixture files, inline lists or single columns. report() gathers the lines a printer hands to its
// callback: 4 selects the full report, another value the short listing. The fixture begins each
// test with a started cache, a cleared record and the print switches at style 1, without call
// numbers and with the library's own sources shown. Tests then raise entries through error() or
// the sub-error functions, sometimes overwrite fields of the record, and print it again.
std::vector<std::string> report(int which = 4) {
    std::vector<std::string> lines;
    // The vector travels through ud, as the lambda captures nothing; each callback call becomes
    // one UTF-8 line.
    auto w = [](const VUN_UTF16* t, int n, void* ud) {
        static_cast<std::vector<std::string>*>(ud)->push_back(duvi_u16_to_utf8(t, n));
    };
    if (which == 4)
        rscpep4_err_print4(rscple_last_error(), w, &lines);
    else
        rscpep4s_err_print4_short(rscple_last_error(), w, &lines);
    return lines;
}

// A file that cannot be opened gives no lines, so a comparison with it fails instead of passing
// unnoticed.
std::vector<std::string> golden(const std::string& name) {
    std::ifstream in(std::string(VUN_SOURCE_DIR) + "/tests/codepage/fixtures/" + name);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// A cache the host started: no error names an impromptu start.
class Reports : public cptest::CacheTest {
protected:
    void SetUp() override {
        ASSERT_EQ(rscpi_init(-1), 0);
        rscpce_clear_error();
        rscpsps__set_pri_style(1);
        rscpspwn__set_pri_w_no(0);
        rscpspwm__set_pri_w_me(1);
    }
    // The switches outlive a test, so they go back to the values of SetUp before the base class
    // tears down the cache.
    void TearDown() override {
        rscpsps__set_pri_style(1);
        rscpspwn__set_pri_w_no(0);
        rscpspwm__set_pri_w_me(1);
        cptest::CacheTest::TearDown();
    }
    // One error from 'C' with errno 0, at a fixed line.
    static int error(int code, const VUN_UTF16* p1, int l1, const VUN_UTF16* p2, int l2) {
        // The record takes up errno, and a value left by an earlier call would add the OS block to
        // the report.
        errno = 0;
        // 36 and 4711 come back in the output as location and line, as in "locat=36 line=4711".
        return rscpe__error(code, u'C', -1, u"rscpdl", 36, 4711, u"in segment \"0101T\"not in F5 memory",
                            u"CPD", p1, l1, p2, l2);
    }
    static void expectWidth72(const std::vector<std::string>& lines) {
        // A boxed line is a bar, 70 columns and a bar. size() counts UTF-8 bytes, so the check
        // suits ASCII texts.
        for (const std::string& l : lines) EXPECT_EQ(l.size(), 72u) << l;
    }
};

TEST_F(Reports, AFirstErrorIsEightLines) {
    error(16, u"0101T&2014/09/30&", -1, nullptr, 0);
    std::vector<std::string> r = report();
    EXPECT_EQ(r, golden("report_first_error.txt"));
    expectWidth72(r);
}

// The stream form: a line of one blank, then the boxed report a line each,
// flushed (the file's descriptor sees it all without the stream's help).
TEST_F(Reports, TheStreamFormIsABlankLineTheReportAndAFlush) {
    error(16, u"0101T&2014/09/30&", -1, nullptr, 0);
    std::string want = " \n";
    for (const std::string& l : golden("report_first_error.txt")) want += l + "\n";
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    rscpep1_err_print1(rscple_last_error(), f);
    // The 16 spare bytes let surplus output show up as a difference instead of being cut off.
    std::string got(want.size() + 16, '\0');
    // Reading through the descriptor bypasses the stream's buffer, so text that was not flushed
    // would be missing here.
    const ssize_t n = pread(fileno(f), got.data(), got.size(), 0);
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(got, want);
    // A null stream must be accepted too.
    rscpep1_err_print1(rscple_last_error(), nullptr);
    std::fclose(f);
}

TEST_F(Reports, SixErrorsShowFiveNewestFirst) {
    for (int i = 1; i <= 6; ++i) {
        rscpeas__append_source();
        // The last error alone has code 32, so finding it in r[3], the code line of the first box,
        // shows that the newest entry leads.
        error(i == 6 ? 32 : 1, nullptr, 0, nullptr, 0);
    }
    std::vector<std::string> r = report();
    // Both headings count, since the newest entry says "Error from" and the older ones say "Error
    // propagation from".
    int froms = 0;
    for (auto& l : r)
        froms += l.rfind("| Error from:", 0) == 0 || l.rfind("| Error propagation from:", 0) == 0;
    EXPECT_EQ(froms, 5);
    EXPECT_NE(r[3].find("   32  RSCPETOOLONG"), std::string::npos) << r[3];
    expectWidth72(r);
}

TEST_F(Reports, AFileSubErrorUnderAnError) {
    errno = 0;
    // 9 is the length of the file name in UTF-16 units.
    rscpeff__err_from_filesystem(ENOENT, u"S1100.CPA", 9);
    rscpeas__append_source();
    error(8, u"1100&2&", -1, nullptr, 0);
    std::vector<std::string> r = report();
    EXPECT_EQ(r, golden("report_file_sub_error.txt"));
    // The OS block is for an errno that no entry has printed; here the file entry already accounts
    // for ENOENT.
    for (auto& l : r) EXPECT_EQ(l.find("Some OS information"), std::string::npos);
    expectWidth72(r);
}

TEST_F(Reports, ParameterColumns) {
    const std::u16string p64(64, u'x'), p40(40, u'y'), p30(30, u'a'), p16(16, u'b'), p10(10, u'c');
    struct Case {
        const std::u16string* p1;
        const std::u16string* p2;
        size_t tslLines;
    } cases[] = {{&p30, &p16, 1}, {&p40, &p10, 2}, {&p64, nullptr, 2}};
    // A parameter line has 53 columns for its values. Lengths 30 and 16 leave seven of them for
    // what stands between and fit on one line; 40 and 10 leave three and need two lines.
    for (const Case& c : cases) {
        rscpce_clear_error();
        error(1, c.p1->c_str(), int(c.p1->size()), c.p2 ? c.p2->c_str() : nullptr,
              c.p2 ? int(c.p2->size()) : 0);
        std::vector<std::string> r = report();
        expectWidth72(r);
        // Counts the TSL01 line and its continuations, which start with a bar and 13 blanks. The
        // title line is indented as well, hence the exclusion of DUVI.
        size_t tsl = 0;
        for (auto& l : r)
            tsl += l.rfind("| TSL01:", 0) == 0 ||
                   (l.rfind("|             ", 0) == 0 && l.find("DUVI") == std::string::npos);
        EXPECT_EQ(tsl, c.tslLines) << c.p1->size();
        if (!c.p2) {
            // The prefix up to the value takes 18 columns and the closing bar one, so 72 - 19 = 53
            // of the 64 x stand in r[6]. The other 11 follow in r[7], indented by the same 18
            // columns.
            EXPECT_NE(r[6].find(std::string(53, 'x') + "|"), std::string::npos) << r[6];
            EXPECT_EQ(r[7].substr(0, 18), "|                 ") << r[7];
        }
    }
}

TEST_F(Reports, UnknownCodeStrangerAndImpromptu) {
    error(3, nullptr, 0, nullptr, 0);
    std::vector<std::string> r = report();
    // Code 3 has no name, so blanks fill the rest of the line.
    EXPECT_EQ(r[3], "| code:    3  " + std::string(51, ' ') + "      |");
    rscpce_clear_error();
    errno = 0;
    // Called directly because error() fixes the source to 'C'; 'J' is a source the report does not
    // know, which cuts the box down to four lines.
    rscpe__error(1, u'J', -1, u"rscpdl", 1, 1, u"x", u"XXX", nullptr, 0, nullptr, 0);
    r = report();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_NE(r[2].find("stranger"), std::string::npos);
    rscpsps__set_pri_style(2);
    r = report();
    EXPECT_NE(r[1].find("from: stranger"), std::string::npos);
    EXPECT_EQ(r.size(), 3u);
    rscpsps__set_pri_style(3);
    // The style was 2 before, so an unknown value sets it back to 1 and does not keep the old one.
    EXPECT_EQ(rscpgps__get_pri_style(), 1);
    // A record never cleared: no impromptu line; depth 0: the frame only.
    duvi_error_info zero{};
    std::vector<std::string> lines;
    rscpep4_err_print4(
        &zero,
        [](const VUN_UTF16* t, int n, void* ud) {
            static_cast<std::vector<std::string>*>(ud)->push_back(duvi_u16_to_utf8(t, n));
        },
        &lines);
    // The three lines are the top frame, the title and the bottom frame.
    EXPECT_EQ(lines.size(), 3u);
    // 20 bytes are the ten UTF-16 units of the name without a terminator; the record was zeroed
    // beforehand.
    memcpy(zero.impromptu_caller, u"someCaller", 20);
    lines.clear();
    rscpep4_err_print4(
        &zero,
        [](const VUN_UTF16* t, int n, void* ud) {
            static_cast<std::vector<std::string>*>(ud)->push_back(duvi_u16_to_utf8(t, n));
        },
        &lines);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3].rfind("| Impromptu CCC initialization by someCaller", 0), 0u);
}

TEST_F(Reports, CallNumbers) {
    rscpspwn__set_pri_w_no(2);
    // A value other than 0 and 1 reads back as 0.
    EXPECT_EQ(rscpgpwn__get_pri_w_no(), 0);
    rscpspwn__set_pri_w_no(1);
    error(1, nullptr, 0, nullptr, 0);
    // After the clear in SetUp the single entry sits in slot 0. Its number is overwritten so that
    // the expected columns are fixed.
    rscple_last_error()->entries[0].call_number = 123456789;
    std::vector<std::string> r = report();
    expectWidth72(r);
    // Nine digits get a line of their own below the "from" line: 1 + 49 + 11 + 9 + 2 = 72 columns.
    // The short number 42 stays at the end of the "from" line in r[2].
    EXPECT_EQ(r[3], "|" + std::string(49, ' ') + std::string(11, ' ') + "123456789 |");
    rscple_last_error()->entries[0].call_number = 42;
    r = report();
    EXPECT_NE(r[2].find("       42 |"), std::string::npos) << r[2];
}

TEST_F(Reports, AStaleErrnoAddsTheOsBlock) {
    errno = EACCES;
    // Called directly, since error() would reset errno first.
    rscpe__error(1, u'C', -1, u"rscpdl", 1, 1, u"x", u"XXX", nullptr, 0, nullptr, 0);
    std::vector<std::string> r = report();
    expectWidth72(r);
    ASSERT_GE(r.size(), 4u);
    // The block is the last thing before the bottom frame: heading, message, frame.
    EXPECT_EQ(r[r.size() - 3], "| Some OS information, which may or may not belong to this error:      |");
    EXPECT_NE(r[r.size() - 2].find(strerror(EACCES)), std::string::npos);
    for (int e : {ENOENT, EACCES, EIO, ENAMETOOLONG})
        EXPECT_EQ(U16(get_errno_text(e)), U16(std::u16string(strerror(e), strerror(e) + strlen(strerror(e)))))
            << e;
    EXPECT_EQ(U16(get_errno_text(0)), u" ");
}

TEST_F(Reports, SyslogOnceAndShortListing) {
    cptest::CaptureSyslog log;
    error(1, u"par", 3, nullptr, 0);
    rscpep3_err_print3(rscple_last_error());
    // Printing the same record again must not log it a second time.
    rscpep3_err_print3(rscple_last_error());
    EXPECT_EQ(cptest::CaptureSyslog::entries().size(), 1u);
    // 5 is simply a value other than 4 and selects the short listing.
    std::vector<std::string> s = report(5);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1], "par");
    EXPECT_EQ(s[2], "  at rscpdl   locat=36 line=4711");
}

std::vector<std::pair<int, U16>> g_params;
// The hook has no user-data argument, so what it receives is kept in globals.
void keepParams(int count, const duviSyslogParam* list) {
    for (int i = 0; i < count; ++i) g_params.emplace_back(list[i].len, U16(list[i].text, list[i].len));
}
U16 g_fileLine;
void keepFileLine(const VUN_UTF16* text, int len) { g_fileLine.assign(text, len); }

// A chain of every sub-error under an entry of source 'I', in both styles
// and to the syslog.
TEST_F(Reports, SubErrorsOfEveryKind) {
    // Empties sub-error slots 0 to 4, matching the five entries that the chain below builds.
    for (int i = 0; i < 5; ++i) rscpcse__clear_sub_error(rscple_last_error(), i);
    rscpeft__err_from_rtab(4, 1, 3, u"TCP00", u"KEY1");
    rscpefn__err_from_ntab(5);
    rscpefs__err_from_rsql(6);
    rscpefq__err_from_sql(-7, u"no table", 8);
    errno = 0;
    rscpe__error(16, u'I', -1, u"rscpdl", 9, 99, u"top", u"CPX", u"a", 1, nullptr, 0);
    // Four sub-errors and the entry on top make five, as many as a report shows, so none is pushed
    // out.
    ASSERT_EQ(rscple_last_error()->depth, 5);
    const std::string sep = "|" + std::string(70, '-') + "|";
    const std::vector<std::string> boxed = {
        ".------------------------------============----------------------------.",
        "|                              DUVI - Error                            |",
        "| Error from:             Internationalization (I18n, NLS)             |",
        "| code:   16                                                           |",
        "| top                                                                  |",
        "| module: rscpdl   no:    9 line:    99                    T100:       |",
        "| TSL01: CPX  p3: a                                                    |",
        sep,
        "| Error propagation from: Database management (SQL)                    |",
        "| SQL error      -7                                                    |",
        "| no table                                                             |",
        sep,
        "| Error propagation from: General table access (RSQL)                  |",
        "| RSQL error       6                                                   |",
        sep,
        "| Error propagation from: DD name-table access (NTAB)                  |",
        "| NTAB error       5                                                   |",
        sep,
        "| Error propagation from: Primary key table access (RTAB)              |",
        "| RTAB error       4                                                   |",
        "| table       TCP00                                                    |",
        "| db key      KEY1                                                     |",
        "`----------------------------------------------------------------------'",
    };
    // Style 1 prints the newest entry first, so the chain appears in the reverse of the order in
    // which it was raised.
    EXPECT_EQ(report(), boxed);
    rscpsps__set_pri_style(2);
    const std::string dashes(40, '-');
    const std::vector<std::string> brief = {
        dashes,
        "propagated from: Primary key table access (RTAB)    ",
        "RTAB error       4",
        "table TCP00" + std::string(25, ' '),
        "db key KEY1" + std::string(26, ' '),
        dashes,
        "propagated from: DD name-table access (NTAB)        ",
        "NTAB error       5",
        dashes,
        "propagated from: General table access (RSQL)        ",
        "RSQL error       6",
        dashes,
        "propagated from: Database management (SQL)          ",
        "SQL error      -7",
        "no table" + std::string(60, ' '),
        dashes,
        "from: Internationalization (I18n, NLS)   ",
        "code: 16",
        "top" + std::string(77, ' '),
        "module: rscpdl   location:    9 line:    99",
        "TSL01: CPX  p3: a       ",
        std::string(39, '-') + ".",
    };
    // Style 2 runs the other way, from the RTAB error raised first to the entry raised last, and
    // has no title.
    EXPECT_EQ(report(), brief);
    // The short listing, newest first in this style.
    const std::vector<std::string> listing = report(5);
    ASSERT_EQ(listing.size(), 11u);
    EXPECT_EQ(listing[0], "top" + std::string(65, ' '));
    EXPECT_EQ(listing[1], "a");
    EXPECT_EQ(listing[2], "  at rscpdl   location=9 line=99");
    rscpsps__set_pri_style(1);

    // The syslog takes the table key and the entry, each once.
    cptest::CaptureSyslog log;
    g_params.clear();
    duviSetHook_rslgwparams(&keepParams);
    rscpep3_err_print3(rscple_last_error());
    rscpep3_err_print3(rscple_last_error());
    duviSetHook_rslgwparams(nullptr);
    // One pair in spite of two prints: the key of the RTAB sub-error with its length 4.
    EXPECT_EQ(g_params, (std::vector<std::pair<int, U16>>{{4, u"KEY1"}}));
    const auto entries = cptest::CaptureSyslog::entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, 107);
    EXPECT_EQ(entries[0].id, u"CPX");
    // The parameter is padded to 53 units, then come the module and the location.
    EXPECT_EQ(entries[0].text, u"a" + U16(52, u' ') + u"rscpdl    9");

    // A file sub-error goes to the one-parameter hook.
    rscpce_clear_error();
    // With length -1 the whole path is taken, as the text caught by the hook shows.
    rscpeff__err_from_filesystem(ENOENT, u"/tmp/S1100.CPA", -1);
    // The hook has to be in place before error(), because that call does the logging itself and no
    // printer is called afterwards.
    duviSetHook_rslgw1param(&keepFileLine);
    error(8, u"p", 1, u"q", 1);  // its class goes to the syslog at once
    duviSetHook_rslgw1param(nullptr);
    EXPECT_EQ(g_fileLine, u"/tmp/S1100.CPA");
}

// With the "from" line off for the library's own entries, a 'C' entry shows
// only its call number (when those are on); the short form drops its line.
TEST_F(Reports, OwnEntriesWithoutTheirSource) {
    rscpspwm__set_pri_w_me(0);
    EXPECT_EQ(rscpgpwm__get_pri_w_me(), 0);
    error(1, nullptr, 0, nullptr, 0);
    std::vector<std::string> r = report();
    ASSERT_EQ(r.size(), 7u);
    // The code line moves up to index 2, where the "from" line otherwise stands.
    EXPECT_EQ(r[2].rfind("| code:    1  RSCPEINTERN", 0), 0u) << r[2];
    rscpspwn__set_pri_w_no(1);
    rscple_last_error()->entries[0].call_number = 77;
    r = report();
    EXPECT_EQ(r[2], "|" + std::string(49, ' ') + std::string(18, ' ') + "77 |");
    rscpsps__set_pri_style(2);
    r = report();
    // In style 2 the number is set into the dashed line, and the code follows directly without a
    // source line.
    EXPECT_EQ(r[0], "-------------------------------------77-");
    EXPECT_EQ(r[1], "code:    1  RSCPEINTERN  ");
    // A stale errno and a SQL code that no entry printed come first.
    rscple_last_error()->err_no = EIO;
    // These fields are set by hand, so no entry of the chain accounts for them.
    rscple_last_error()->sql_code = 3;
    // 8 bytes are the four UTF-16 units of the word, without a terminator.
    memcpy(rscple_last_error()->sql_msg, u"gone", 8);
    r = report();
    ASSERT_GE(r.size(), 4u);
    // Style 2 puts these blocks ahead of the entry, while style 1 adds the OS block at the end.
    EXPECT_EQ(r[1], std::string("from: OS: (maybe not related) errno: 5  ") + strerror(EIO));
    EXPECT_EQ(r[3].rfind("from DB: (maybe not related) SQL error code       3  gone", 0), 0u) << r[3];
    rscpsps__set_pri_style(1);
    r = report();
    expectWidth72(r);
    const auto sql = std::find(r.begin(), r.end(),
                               "| Some SQL information, which may or may not belong to this error:     |");
    // Must stop the test on a miss, as the lines after the heading are read through this iterator.
    ASSERT_NE(sql, r.end());
    EXPECT_EQ(sql[1], "| SQL error code       3                                               |");
    EXPECT_EQ(sql[2].rfind("| gone ", 0), 0u);
}

}  // namespace
