// The locale file reader and the no-database answers, on files the test
// writes into a fresh directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "codepage/cache_queries.h"
#include "codepage/cp_internal.h"
#include "codepage/cptest_cache.h"
#include "codepage/enum_names.h"
#include "codepage/locale_tables.h"
#include "codepage/process_codepage.h"
#include "support/temp_dir.h"

namespace {

using cptest::U16;

// Each test runs inside its own new directory, so the plain file names it uses are its own files.
// TearDown ends a search the test may have left open, goes back to the old directory and only then
// removes the new one.
class Tcp0c : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        rscpce_clear_error();
    }
    void TearDown() override {
        rscpf29_FinishTCP0C();
        ASSERT_EQ(chdir(cwd), 0);
        std::string cmd = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static void write(const char* name, const std::string& text) {
        // Binary mode and a string with its own length put the bytes on disk unchanged, NUL bytes
        // and missing line ends included.
        std::ofstream(name, std::ios::binary) << text;
    }
    // Every match of a search as "lang country modifier codepage locale".
    static std::vector<std::string> all(int* last) {
        // Reads until the call returns something other than 0 and hands that value out through
        // last, because at the end of a search it is the number of matches. A null field, one the
        // row does not have, shows as "-".
        std::vector<std::string> out;
        const VUN_UTF16 *l, *c, *m, *cp, *loc;
        int rc;
        while ((rc = rscpf2r_ReadTCP0C(&l, &c, &m, &cp, &loc)) == 0) {
            auto s = [](const VUN_UTF16* p) {
                return p ? duvi_u16_to_utf8(p, int(std::char_traits<char16_t>::length(p))) : std::string("-");
            };
            out.push_back(s(l) + " " + s(c) + " " + s(m) + " " + s(cp) + " " + s(loc));
        }
        *last = rc;
        return out;
    }
    char cwd[4096];
    std::string dir = vuntest::TempPattern("cptcp0c");
};

// The first line names the table and, by its first character, the separator. The fields are
// system, language, country, modifier, code page, one that searches do not return, and locale. The
// blanks behind one system name and the AIX row are there for the searches below.
const char* kFile =
    ";TCP0C\n"
    "# comment;x;y\n"
    "Linux;D;DE;m;1100;x;de_DE.ISO8859-1\n"
    "Linux;E;US;m;1100;x;en_US.ISO8859-1\n"
    "Linux  ;F;FR;euro;1100;x;fr_FR@euro\n"
    "AIX;D;DE;m;1100;x;De_DE\n";

TEST_F(Tcp0c, SearchesAndSeparators) {
    write("T.DAT", kFile);
    int last = 0;
    // The language criterion is a set of one-letter codes: "DE" takes the rows of D and of E. The
    // F row falls out by its language, the AIX row by its system.
    ASSERT_EQ(rscpf21_InitTCP0C(u"T.DAT", u"Linux", u"DE", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(all(&last),
              (std::vector<std::string>{"D DE m 1100 de_DE.ISO8859-1", "E US m 1100 en_US.ISO8859-1"}));
    EXPECT_EQ(last, 2);
    // Reporting the count ended the search, so a further read gives -1.
    EXPECT_EQ(rscpf2r_ReadTCP0C(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    // A criterion matches a field with blanks behind it; "." is this system.
    ASSERT_EQ(rscpf21_InitTCP0C(u"T.DAT", u".", u"F", u"FR", u"euro", &duvi_uname_os), 0);
    EXPECT_EQ(all(&last), (std::vector<std::string>{"F FR euro 1100 fr_FR@euro"}));
    EXPECT_EQ(rscpf21_InitTCP0C(u"T.DAT", u".", nullptr, nullptr, nullptr, nullptr), 3);
    // Three matches, then the count.
    ASSERT_EQ(rscpf21_InitTCP0C(u"T.DAT", nullptr, u"DEF", nullptr, nullptr, nullptr), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rscpf2r_ReadTCP0C(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(rscpf2r_ReadTCP0C(nullptr, nullptr, nullptr, nullptr, nullptr), 4);
    // The separator comes from the first character of the file, so the same reader takes a file
    // with bars.
    write("B.DAT", "|TCP0C\nLinux|D|DE||m|1100|x|de\n");
    ASSERT_EQ(rscpf21_InitTCP0C(u"B.DAT", u"Linux", nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(all(&last).size(), 1u);
    write("X.DAT", ";TCP0Cx\n");
    EXPECT_EQ(rscpf21_InitTCP0C(u"X.DAT", nullptr, nullptr, nullptr, nullptr, nullptr), 2);
    // A short row is reported with its number and text; an active criterion
    // whose field is missing skips it.
    write("S.DAT", ";TCP0C\nLinux;D\nLinux;D;DE;m;1100;x;de\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(rscpf21_InitTCP0C(u"S.DAT", nullptr, u"D", u"DE", nullptr, nullptr), 0);
    EXPECT_EQ(all(&last), (std::vector<std::string>{"D DE m 1100 de"}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "format error in line 2:\nLinux;D\n");
    EXPECT_EQ(strcmpTs(u"Linux   ", u"Linux"), 0);
    EXPECT_NE(strcmpTs(u"Linux  x", u"Linux"), 0);
}

TEST_F(Tcp0c, CriteriaAtTheirLimits) {
    write("T.DAT", kFile);
    // Lengths at the limit and one over it: 16 units for the system and the modifier, 30 for the
    // languages; the country takes 3. A longer criterion is refused with 3, not cut. Init returns
    // 0 even where no row can match, since it only starts the search.
    const std::u16string s16(16, u'a'), s17(17, u'a'), s30(30, u'D'), s31(31, u'D');
    EXPECT_EQ(rscpf21_InitTCP0C(u"T.DAT", s16.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(rscpf21_InitTCP0C(u"T.DAT", s17.c_str(), nullptr, nullptr, nullptr, nullptr), 3);
    EXPECT_EQ(rscpf21_InitTCP0C(u"T.DAT", nullptr, s30.c_str(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(rscpf21_InitTCP0C(u"T.DAT", nullptr, s31.c_str(), nullptr, nullptr, nullptr), 3);
    EXPECT_EQ(rscpf21_InitTCP0C(u"T.DAT", nullptr, nullptr, u"DEU", nullptr, nullptr), 0);
    EXPECT_EQ(rscpf21_InitTCP0C(u"T.DAT", nullptr, nullptr, u"DEUT", nullptr, nullptr), 3);
    EXPECT_EQ(rscpf21_InitTCP0C(u"T.DAT", nullptr, nullptr, nullptr, s16.c_str(), nullptr), 0);
    EXPECT_EQ(rscpf21_InitTCP0C(u"T.DAT", nullptr, nullptr, nullptr, s17.c_str(), nullptr), 3);
}

TEST_F(Tcp0c, HostileFiles) {
    testing::internal::CaptureStderr();
    int last = 0;
    write("E.DAT", "");
    EXPECT_EQ(rscpf21_InitTCP0C(u"E.DAT", nullptr, nullptr, nullptr, nullptr, nullptr), 2);
    write("O.DAT", ";");
    EXPECT_EQ(rscpf21_InitTCP0C(u"O.DAT", nullptr, nullptr, nullptr, nullptr, nullptr), 2);
    // Lines of 497, 498 and 100,000 units, a row of six, eight and fifty
    // fields, NUL bytes, bad UTF-8 and a last row without its line end.
    std::string f = ";TCP0C\n";
    // head is 16 units long, so the first row gets 497 - 16 = 481 letters and the second 482.
    const std::string head = "L;D;DE;m;1100;x;";
    f += head + std::string(497 - head.size(), 'a') + "\n";  // 497 units, then its line feed alone
    f += head + std::string(498 - head.size(), 'b') + "\n";
    f += head + std::string(100000, 'c') + "\n";
    f += "L;D;DE;m;1100;x\n";  // six fields: still matched, no locale
    f += "L;D;DE;m;1100;x;y;z\n";
    f += "L";
    for (int i = 0; i < 49; ++i) f += ";f";
    f += "\n";
    // The length of 21 is given because a plain literal would end at the NUL and lose the rest of
    // the row.
    f += std::string("L;D;DE;m;1100;x;n\0ul\n", 21);
    f += "L;D;DE;m;1100;x;\xff\xfe\xc3\n";
    f += "L;E;DE;m;1100;x;last";
    write("H.DAT", f);
    ASSERT_EQ(rscpf21_InitTCP0C(u"H.DAT", u"L", nullptr, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> rows = all(&last);
    // What becomes of each odd row is left open; the test asks for at least six matches, the first
    // and the last intact and the six-field row among them. It must stop here if there are fewer,
    // as rows[0] and rows.back() need a filled vector.
    ASSERT_GE(rows.size(), 6u);
    EXPECT_EQ(rows[0], "D DE m 1100 " + std::string(497 - head.size(), 'a'));
    EXPECT_NE(std::find(rows.begin(), rows.end(), "D DE m 1100 -"), rows.end());
    EXPECT_EQ(rows.back(), "E DE m 1100 last");
    EXPECT_EQ(last, int(rows.size()));
    for (const std::string& r : rows) EXPECT_LE(r.size(), 520u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("E.DAT is empty\nO.DAT is not a TCP0C dump\n"), 0u);
    EXPECT_NE(err.find("format error in line"), std::string::npos);
}

TEST_F(Tcp0c, FormatErrorsAreLimited) {
    std::string f = ";TCP0C\n";
    // Each of the 100 rows has two fields where a row needs more. Twenty are reported one by one
    // and a note says that others are suppressed, so a broken file cannot flood standard error.
    for (int i = 0; i < 100; ++i) f += "a;b\n";
    write("F.DAT", f);
    testing::internal::CaptureStderr();
    ASSERT_EQ(rscpf21_InitTCP0C(u"F.DAT", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    int last = 0;
    all(&last);
    std::string err = testing::internal::GetCapturedStderr();
    size_t n = 0;
    for (size_t p = err.find("format error in line"); p != std::string::npos;
         p = err.find("format error in line", p + 1))
        ++n;
    EXPECT_EQ(n, 20u);
    EXPECT_NE(err.find("suppressed"), std::string::npos);
}

TEST_F(Tcp0c, OnlyRegularFilesOpen) {
    // A FIFO with no writer would block a plain open for reading; the call has to refuse it and
    // return 1.
    ASSERT_EQ(mkfifo("TCP0C.DAT", 0600), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(rscpf21_InitTCP0C(u"TCP0C.DAT", nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    unlink("TCP0C.DAT");
    ASSERT_EQ(mkdir("TCP0C.DAT", 0700), 0);
    EXPECT_EQ(rscpf21_InitTCP0C(u"TCP0C.DAT", nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    rmdir("TCP0C.DAT");
    // The link leads to a valid file, so the 1 can only come from its being a link.
    write("real.DAT", kFile);
    ASSERT_EQ(symlink("real.DAT", "TCP0C.DAT"), 0);
    EXPECT_EQ(rscpf21_InitTCP0C(u"TCP0C.DAT", nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    cptest::CaptureSyslog log;
    duvi_tcp0c_record r{};
    duvi_pad(r.os, 16, u"Linux", 5);
    duvi_pad(r.lang, 1, u"D", 1);
    // A length of 0 leaves the key blank, and a blank key does not narrow the search: the row
    // found below has country DE and modifier m.
    duvi_pad(r.country, 3, nullptr, 0);
    duvi_pad(r.modifier, 8, nullptr, 0);
    EXPECT_EQ(rscps0c__select_from_TCP0C(&r, -1), 128);
    testing::internal::GetCapturedStderr();
    const duvi_error_info* e = rscple_last_error();
    EXPECT_EQ(U16(e->entries[0].msg_id, 3), u"CQA");
    EXPECT_EQ(U16(e->entries[0].text, 22), u"Cannot read TCP0C file");
    unlink("TCP0C.DAT");
    write("TCP0C.DAT", kFile);
    // The same record is used again, which works because a failed select leaves the keys as they
    // were. The first Linux row with language D is taken.
    EXPECT_EQ(rscps0c__select_from_TCP0C(&r, -1), 0);
    EXPECT_EQ(U16(r.codepage, 4), u"1100");
    EXPECT_EQ(U16(r.locale, 16), u"de_DE.ISO8859-1 ");
}

// Global because the hook is a plain function pointer, and a lambda turned into one cannot
// capture.
U16 g_syslogText;

// A select that finds no file or no row reports the file to the system log
// and the error number in its parameter, and leaves the record's keys.
TEST_F(Tcp0c, ASelectWithoutAFileOrARowKeepsTheKeys) {
    duviRslgw1paramFn before = duviSetHook_rslgw1param(
        [](const VUN_UTF16* text, int len) { g_syslogText.assign(text, size_t(len)); });
    duvi_tcp0c_record r{};
    duvi_pad(r.os, 16, u"Linux", 5);
    // No row of kFile has language Q, so the pass with the file can read it but finds no match.
    duvi_pad(r.lang, 1, u"Q", 1);
    duvi_pad(r.country, 3, u"DE", 2);
    duvi_pad(r.modifier, 8, nullptr, 0);
    // The result fields get known contents before the call, so that the memcmp also notices a
    // write to them.
    duvi_pad(r.locale, 255, u"kept", 4);
    duvi_pad(r.codepage, 4, u"0000", 4);
    const duvi_tcp0c_record keys = r;
    for (bool withFile : {false, true}) {
        SCOPED_TRACE(withFile);
        if (withFile) write("TCP0C.DAT", kFile);
        g_syslogText.clear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(rscps0c__select_from_TCP0C(&r, -1), 128);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(memcmp(&r, &keys, sizeof r), 0);
        EXPECT_EQ(g_syslogText, u"TCP0C.DAT");
        const duvi_error_entry& e = rscple_last_error()->entries[0];
        EXPECT_EQ(e.location, 11);
        if (!withFile) {
            // 2 is ENOENT, the error of the missing file. With a file present the number is left
            // open, and only the part from the first & is compared.
            EXPECT_EQ(U16(e.par1, e.par1_len), u"2&TCP0C&");
        }
        EXPECT_EQ(U16(e.par1, e.par1_len).substr(U16(e.par1, e.par1_len).find(u'&')), u"&TCP0C&");
    }
    duviSetHook_rslgw1param(before);
}

// Searches on eight threads at once never see each other's rows.
TEST_F(Tcp0c, SearchesPerThread) {
    write("T.DAT", kFile);
    std::vector<std::thread> ts;
    std::atomic<int> bad{0};
    // The threads only count failures, and the one check comes after the join. t is captured by
    // value because the loop changes it while the threads run.
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // E and F each occur in one row only, so neighbouring threads look for different
                // rows, and a first hit of the other language would show that searches were mixed
                // up.
                const VUN_UTF16* lang = t % 2 ? u"E" : u"F";
                if (rscpf21_InitTCP0C(u"T.DAT", nullptr, lang, nullptr, nullptr, nullptr) != 0) ++bad;
                const VUN_UTF16* l = nullptr;
                if (rscpf2r_ReadTCP0C(&l, nullptr, nullptr, nullptr, nullptr) != 0 || !l || l[0] != lang[0])
                    ++bad;
                rscpf29_FinishTCP0C();
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad, 0);
}

TEST(NoDatabase, FixedAnswers) {
    VUN_UTF16 t[10];
    // "no info" needs seven units. A field of 5 is filled with n, one of 10 gets three blanks
    // behind the text, and 7 fits exactly.
    EXPECT_EQ(rscpitdd__info_tabin_DD(0, 0, t, 5), 2);
    EXPECT_EQ(U16(t, 5), u"nnnnn");
    rscpitdd__info_tabin_DD(0, 0, t, 10);
    EXPECT_EQ(U16(t, 10), u"no info   ");
    rscpitdd__info_tabin_DD(0, 0, t, 7);
    EXPECT_EQ(U16(t, 7), u"no info");
    VUN_UTF16 cp[4];
    int flag = 0;
    EXPECT_EQ(duviGetCPForImportFrom(cp, &flag), 128);
    EXPECT_EQ(U16(cp, 4), u"4103");
    EXPECT_EQ(flag, 1);
    // Static because the callback is a lambda without captures, which can still reach a static
    // local; cleared because it outlives a run of the test.
    static std::vector<U16> lines;
    lines.clear();
    EXPECT_EQ(duviLoadUmgCctlCacheW([](const VUN_UTF16* s, int n) {
                  lines.emplace_back(s, n);
                  return 0;
              }),
              8192);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 19u);
    EXPECT_EQ(rscps09__select_from_TCP09(nullptr, -1), 128);
    VUN_UTF16 list[3];
    // No room for an entry gives 32. With room for 3 the code is 128 and the list is filled in all
    // the same, E with blanks behind it.
    EXPECT_EQ(duviGetASLoginLangList(list, 0), 32);
    EXPECT_EQ(duviGetASLoginLangList(list, 3), 128);
    EXPECT_EQ(U16(list, 3), u"E  ");
}

// The missing tables' errors: code, location, id, text and parameter, with
// the standard-error line of those that write one.
TEST(NoDatabase, TheMissingTablesReportTheirErrors) {
    struct Row {
        const char* name;
        int (*call)();
        int code, location;
        const VUN_UTF16 *id, *text, *par;
        std::string err;
    } rows[] = {
        {"TCP09", [] { return rscps09__select_from_TCP09(nullptr, -1); }, 128, 1, u"F12",
         u"No database, no TCP09", u"TCP09", ""},
        {"UmgCctlCache", [] { return duviLoadUmgCctlCacheW(nullptr); }, 8192, 2, u"CQB",
         u"no DB => no UMGCCTL", u"UMGCCTL", ""},
        {"UmgCctlLine",
         [] {
             // Calls that also fill an output are checked inside the lambda: a wrong output gives
             // -1, which no row expects, so the comparison of the code fails. end starts at 0 and
             // must become 1.
             int end = 0;
             const int rc =
                 duviGetUmgCctlLine(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &end);
             return end == 1 ? rc : -1;
         },
         128, 3, u"CQB", u"no DB => no UMGCCTL", u"UMGCCTL", ""},
        {"FallBackCP",
         [] {
             VUN_UTF16 cp[4] = {};
             const int rc = rscpumgGetFallBackCP(cp);
             return U16(cp, 4) == u"4103" ? rc : -1;
         },
         8192, 12, u"CQB", u"no DB => no UMGSETTING(S)", u"UMGSETTING(S)",
         "rscpumgGetFallBackCP: If there is no database, then there is no table UMGCCTL.\n"},
        {"TransportSw",
         [] {
             int sw = 0;
             const int rc = rscpumgGetTransportSw(&sw);
             return sw == 1 ? rc : -1;
         },
         8192, 13, u"CQB", u"no DB => no UMGSETTING(S)", u"UMGSETTING(S)",
         "rscpumgGetTransportSw: If there is no database, then there is no table UMGCCTL.\n"},
        {"ExportToSw",
         [] {
             int sw = 0;
             const int rc = rscpumgGetExportToSw(&sw);
             return sw == 1 ? rc : -1;
         },
         8192, 14, u"CQB", u"no DB => no UMGSETTING(S)", u"UMGSETTING(S)",
         "rscpumgGetExportToSw: If there is no database, then there is no table UMGCCTL.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rscpce_clear_error();
        testing::internal::CaptureStderr();
        EXPECT_EQ(row.call(), row.code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
        const duvi_error_info* e = rscple_last_error();
        ASSERT_EQ(e->depth, 1);
        EXPECT_EQ(e->entries[0].code, row.code);
        EXPECT_EQ(e->entries[0].location, row.location);
        EXPECT_EQ(e->entries[0].source, u'C');
        EXPECT_EQ(U16(e->entries[0].msg_id, 3), row.id);
        // Cut to the length of the expected text, so that whatever follows it in the field does
        // not count.
        EXPECT_EQ(U16(e->entries[0].text).substr(0, U16(row.text).size()), row.text);
        EXPECT_EQ(U16(e->entries[0].par1, e->entries[0].par1_len), row.par);
    }
    rscpce_clear_error();
}

// The database stubs: what they answer and what they write to standard
// error with and without the two output options.
TEST(NoDatabase, StubsAndTheirStandardErrorLines) {
    static std::vector<U16> lines;
    lines.clear();
    duviUmgCctlStatistic([](const VUN_UTF16* t, int n) {
        lines.emplace_back(t, n);
        return 0;
    });
    EXPECT_EQ(lines, (std::vector<U16>{u"As there is no database connect included in this module,",
                                       u"  the cache for UMGCCTL is empty."}));
    int differs = -1, like = -1;
    EXPECT_EQ(duviIsCPLikeSystemCP(u"1100", &differs, &like), 0);
    EXPECT_EQ(differs, 0);
    EXPECT_EQ(like, 1);
    // Option 7 is switched on first to show that rscpdbconnect switches it off, although the call
    // returns a true value.
    ASSERT_EQ(rscpso_set_option(7, 1, -1), 0);
    EXPECT_TRUE(rscpdbconnect());
    int use = -1;
    ASSERT_EQ(rscpgo_get_option(7, &use), 0);
    EXPECT_EQ(use, 0);

    struct Row {
        const char* name;
        int (*call)();
        int rc;
        std::string some, verbose;  // with option 18, with option 19
    } rows[] = {
        {"DbName",
         [] {
             fprintf_db_name();
             return 0;
         },
         0, "rscpccf: Connected to no Database.\n", "rscpccf: Connected to no Database.\n"},
        {"GeneralDbInit", [] { return rscpgdi__general_db_init(0); }, 0, "",
         "rscpgdi__general_db_init ignored \n"},
        {"FlushOneTable", [] { return rscpf1t__flush_one_table(u"TCP0C"); }, 0,
         "rscpf1t__flush_one_table: I guess db_ntab would have answered \"unbuffered\" for table TCP0C\n",
         "rscpf1t__flush_one_table: I guess db_ntab would have answered \"unbuffered\" for table TCP0C\n"},
        {"CheckTabinDD", [] { return rscpctdd__check_tabin_DD(nullptr, nullptr, nullptr); }, 2, "",
         "rscpctdd__check_tabin_DD returned 2 without doing anything \n"},
        {"NtabOfStructure", [] { return rscpgns_get_ntab_of_structure(nullptr); }, 128,
         "rscptua: There is no DB connection.\n", "rscptua: There is no DB connection.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Only the row that returns 128 writes its line without an option; the others are expected
        // to be silent then.
        const std::string quiet = row.rc == 128 ? row.some : "";
        for (int option : {0, 18, 19}) {
            if (option) {
                ASSERT_EQ(rscpso_set_option(option, 1, -1), 0);
            }
            testing::internal::CaptureStderr();
            EXPECT_EQ(row.call(), row.rc);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), option == 0    ? quiet
                                                              : option == 18 ? row.some
                                                                             : row.verbose)
                << option;
            ASSERT_EQ(rscpso_set_option(18, 0, -1), 0);
        }
    }
}

}  // namespace

namespace {

class CacheTestInThreads : public cptest::CacheTest {};

// Takes the lines of the status reports and drops them. Their text is not checked; what matters is
// that the reports run beside the other calls.
int quietSink(const VUN_UTF16*, int) { return 0; }

// Queries, names of unnamed values and status reports from eight threads,
// each thread's answers as on one thread.
TEST_F(CacheTestInThreads, PeripheryFromEightThreads) {
    ASSERT_EQ(rscpi_init(-1), 0);
    std::vector<std::thread> ts;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&bad, t] {
            for (int i = 0; i < 50; ++i) {
                int v = -1;
                if (rscpuga_utf8_gui_allowed(&v) != 0) ++bad;
                VUN_UTF16 db[4][4];
                int count = -1;
                if (duviGetDBCodePages(db, 4, &count) != 0) ++bad;
                // Each thread asks for a value of its own, 100 to 107, so thread 3 must read
                // unknown(103); the name meant for another thread in its place would count as bad.
                const std::string n = std::to_string(100 + t);
                const U16 want = u"unknown(" + U16(n.begin(), n.end()) + u")";
                const VUN_UTF16* name = rscpnm__name_method(100 + t);
                if (U16(name) != want) ++bad;
                rscpcs_cache_status(&quietSink, i % 2 ? 0x17 : 0x3ff);
                VUN_UTF16 cp[4];
                if (duviGetUserUsingCodePage(cp) != 128 || U16(cp, 4) != u"4103") ++bad;
            }
        });
    for (auto& th : ts) th.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
