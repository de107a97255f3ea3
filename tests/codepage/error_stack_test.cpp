// The per-thread error record: slots, sub-errors, getters, syslog lines and
// the fatal path.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "codepage/cp_error.h"
#include "codepage/cp_hooks.h"
#include "codepage/cp_thread.h"
#include "codepage/cptest_capture.h"
#include "runtime/utfconv.h"

namespace {

using cptest::U16;

// Gives the expected value of a fixed-width field: short text is filled with blanks, and resize
// also cuts text longer than n. pad(u"TS", 20) is "TS" and 18 blanks.
U16 pad(U16 s, size_t n) {
    s.resize(n, u' ');
    return s;
}

// Raises an ordinary error without parameters. The -1 is a mask with each bit set, so no code
// passed here can take the fatal path.
int err(int code, VUN_UTF16 src = u'C', int location = 1, const VUN_UTF16* text = u"t",
        const VUN_UTF16* id = u"CP8") {
    return rscpe__error(code, src, -1, u"rscpmc", location, 10, text, id, nullptr, 0, nullptr, 0);
}

class ErrorStack : public ::testing::Test {
protected:
    // The record belongs to the thread, so entries left by an earlier test would otherwise still
    // be there when the next one starts.
    void SetUp() override { rscpce_clear_error(); }
    cptest::CaptureWriters capture;
};

TEST_F(ErrorStack, FirstErrorRestartsAndFillsTheSlot) {
    // A length of -1 measures the parameter up to its terminator, so "abc" gives 3; the explicit 2
    // cuts "defgh" to "de". The id "CP8XYZ" is cut to its three-unit field.
    EXPECT_EQ(rscpe__error(16, u'C', -1, u"@(#) $Id: //x/krn/duvi/rscpmc.c#7 $", 5, 77, u"bad", u"CP8XYZ",
                           u"abc", -1, u"defgh", 2),
              16);
    const duvi_error_info* r = rscple_last_error();
    ASSERT_EQ(r->depth, 1);
    const duvi_error_entry& e = r->entries[0];
    EXPECT_EQ(e.source, u'C');
    EXPECT_EQ(cptest::field(e.module, 8), pad(u"rscpmc", 8));
    EXPECT_EQ(e.location, 5);
    EXPECT_EQ(e.line, 77);
    EXPECT_EQ(cptest::field(e.msg_class, 20), pad(u"TS", 20));
    EXPECT_EQ(cptest::field(e.msg_number, 3), u"005");
    EXPECT_EQ(cptest::field(e.msg_id, 3), u"CP8");
    EXPECT_EQ(e.par1_len, 3);
    EXPECT_EQ(cptest::field(e.par1, 64), pad(u"abc", 64));
    EXPECT_EQ(e.par2_len, 2);
    EXPECT_EQ(cptest::field(e.par2, 64), pad(u"de", 64));
    EXPECT_EQ(cptest::field(e.text, 68), pad(u"bad", 68));
    EXPECT_EQ(e.logged, 1);
    EXPECT_GT(e.call_number, 0);
    // Code 16 asks for the syslog: one 80-unit line.
    auto lines = capture.lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 80u);
    EXPECT_EQ(lines[0].substr(0, 16), u"Syslog: k CP8 : ");
    // The two parameters follow each other with no separator: "abc" and the cut "de".
    EXPECT_EQ(lines[0].substr(16, 5), u"abcde");
    // The prefix takes 16 units and the parameter area 53, so the module and right-aligned
    // location start at unit 69; their 11 units end the line at exactly 80.
    EXPECT_EQ(lines[0].substr(16 + 53, 11), u"rscpmc    5");
}

TEST_F(ErrorStack, CodesSourcesAndSyslogAsATable) {
    // Where a number is set, it is the position of the code's bit counted from one: 2048 is 2 to
    // the 11th, hence "012". Code 2 blanks the number instead, and source 'I' leaves the old one
    // alone.
    struct Case {
        int code;
        VUN_UTF16 source;
        const VUN_UTF16* number;
        size_t syslogLines;
    } cases[] = {
        {1, u'C', u"001", 1},    {8, u'O', u"004", 1},  {16, u'E', u"005", 1},
        {32, u'C', u"006", 0},   {64, u'C', u"007", 1}, {2048, u'J', u"012", 0},
        {4096, u'C', u"013", 1}, {2, u'C', u"   ", 0},  {16, u'I', u"xyz", 0},
    };
    for (const Case& c : cases) {
        rscpce_clear_error();
        duvi_error_entry& e0 = rscple_last_error()->entries[0];
        // Plants three UTF-16 units, six bytes, so that a number left untouched can be told from
        // one overwritten with blanks. It has to follow the clear and precede the error.
        memcpy(e0.msg_number, u"xyz", 6);
        // Drops the lines of the previous case, so that the count below belongs to this code
        // alone.
        cptest::CaptureWriters::clear();
        err(c.code, c.source, 1, u"t", u"CP9");
        EXPECT_EQ(cptest::field(e0.msg_number, 3), c.number) << c.code << " " << char(c.source);
        EXPECT_EQ(capture.lines(1).size(), c.syslogLines) << c.code << " " << char(c.source);
    }
}

TEST_F(ErrorStack, ParametersAndTextsAreCutAndPadded) {
    U16 longPar(100, u'p');
    U16 longText(100, u'x');
    // The length 100 is cut to the 64 units of the slot, and the length 7 of a null parameter is
    // ignored.
    rscpe__error(32, u'C', -1, nullptr, 1, 2, longText.c_str(), nullptr, longPar.c_str(), 100, nullptr, 7);
    const duvi_error_entry& e = rscple_last_error()->entries[0];
    EXPECT_EQ(e.par1_len, 64);
    EXPECT_EQ(cptest::field(e.par1, 64), U16(64, u'p'));
    EXPECT_EQ(e.par2_len, 0);  // a null parameter counts as empty
    EXPECT_EQ(cptest::field(e.module, 8), pad(u"?modul?", 8));
    EXPECT_EQ(cptest::field(e.text, 68), U16(68, u'x'));
    EXPECT_EQ(cptest::field(e.msg_id, 3), u"   ");
    // No append was asked for, so this error goes into slot 0 again and the reference e shows the
    // new values. Length 0 makes "zz" an empty parameter.
    rscpe__error(32, u'C', -1, u"m", 1, 2, nullptr, u"A", u"zz", 0, nullptr, 0);
    EXPECT_EQ(cptest::field(e.text, 68), pad(u"?text?", 68));
    EXPECT_EQ(cptest::field(e.msg_id, 3), u"A  ");
    EXPECT_EQ(cptest::field(e.par1, 64), U16(64, u' '));
}

TEST_F(ErrorStack, AppendedErrorsKeepTheFirstFourAndTheNewest) {
    err(32, u'C', 100);
    for (int i = 1; i < 6; ++i) {
        // The request to append holds for one error only, so it is repeated before each one; the
        // error after the loop restarts the stack for want of it.
        rscpeas__append_source();
        err(32, u'C', 100 + i);
    }
    const duvi_error_info* r = rscple_last_error();
    EXPECT_EQ(r->depth, 6);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r->entries[i].location, 100 + i);
    // Depth counts all six errors, but slots 0 to 3 keep locations 100 to 103 and slot 4 is
    // overwritten by each later error: 104 was there until 105 replaced it.
    EXPECT_EQ(r->entries[4].location, 105);
    int loc = 0;
    VUN_UTF16 mod[8];
    EXPECT_EQ(rscpeFinalErrorProc(r, mod, 8, &loc), 6);
    EXPECT_EQ(loc, 105);
    EXPECT_EQ(rscpeStartingErrorCode(r), 32);
    // Without the flag the stack restarts.
    err(8, u'C', 7);
    EXPECT_EQ(r->depth, 1);
    EXPECT_EQ(rscpeFinalErrorCode(r), 8);
}

TEST_F(ErrorStack, SubErrorsLieUnderTheCallersEntry) {
    // With errno at zero, the ENOENT found in the record can only have come from the argument.
    errno = 0;
    rscpeff__err_from_filesystem(ENOENT, u"/tmp/S1100.CPA", -1);
    // The sub-error has to come first: it makes the next error land above it without a call to
    // rscpeas__append_source, and the caller's code 8 becomes the final one.
    err(8, u'C', 10, u"cannot read");
    const duvi_error_info* r = rscple_last_error();
    ASSERT_EQ(r->depth, 2);
    EXPECT_EQ(r->entries[0].source, u'F');
    EXPECT_EQ(r->entries[1].source, u'C');
    EXPECT_EQ(r->err_no, ENOENT);
    EXPECT_EQ(cptest::field(r->file_text, 72), pad(u"/tmp/S1100.CPA", 72));
    EXPECT_EQ(rscpeFinalErrorCode(r), 8);

    struct Case {
        void (*raise)();
        VUN_UTF16 letter;
    } cases[] = {
        {[] { rscpeft__err_from_rtab(4, 1, 300, u"TCP00", u"KEY1"); }, u'T'},
        {[] { rscpefn__err_from_ntab(5); }, u'N'},
        {[] { rscpefs__err_from_rsql(6); }, u'S'},
        {[] { rscpefq__err_from_sql(-7, u"line1\nline2\tx", -1); }, u'Q'},
    };
    for (const Case& c : cases) {
        rscpce_clear_error();
        c.raise();
        err(32);
        EXPECT_EQ(r->depth, 2);
        EXPECT_EQ(r->entries[0].source, c.letter);
    }
    // The last one was SQL: its message kept, with control codes as blanks.
    EXPECT_EQ(rscpeFinalSqlCode(r), -7);
    VUN_UTF16 msg[68];
    int n = rscpeFinalSqlMsg(r, msg, 68);
    EXPECT_EQ(U16(msg, n), u"");  // length -1 copies nothing: a length below 1 gives blanks
    rscpefq__err_from_sql(-7, u"line1\nline2", 11);
    n = rscpeFinalSqlMsg(r, msg, 68);
    EXPECT_EQ(U16(msg, n), u"line1 line2");
    rscpce_clear_error();
    rscpeft__err_from_rtab(4, 1, 300, u"TCP00", u"KEY1");
    // The kind is kept in eight bits: 300 - 256 = 44.
    EXPECT_EQ(r->rtab_kind, 300 & 0xFF);
    EXPECT_EQ(cptest::field(r->table_name, 30), pad(u"TCP00", 30));
    // Without a 'Q' slot an error drops the SQL details.
    err(32);
    EXPECT_EQ(r->sql_code, 0);
}

TEST_F(ErrorStack, ErrnoIsKeptUntilTheNextClear) {
    errno = EACCES;
    err(32);
    // A different errno before an appended error shows that the value stored by the first one is
    // not replaced.
    errno = EIO;
    rscpeas__append_source();
    err(32);
    EXPECT_EQ(rscple_last_error()->err_no, EACCES);
    rscpce_clear_error();
    EXPECT_EQ(rscple_last_error()->err_no, 0);
    EXPECT_EQ(cptest::field(rscple_last_error()->impromptu_caller, 30), U16(30, u' '));
}

TEST_F(ErrorStack, GettersOfTheNewestEntry) {
    EXPECT_EQ(rscpeStartingErrorCode(nullptr), 16);
    EXPECT_EQ(rscpeFinalErrorCode(nullptr), 16);
    // Starting at 9 makes sure the zeros below were really written by the getters for a null
    // record.
    int l1 = 9, l2 = 9, loc = 9;
    EXPECT_EQ(rscpeFinalErrorParams(nullptr, nullptr, &l1, 0, nullptr, &l2, 0), 0);
    EXPECT_EQ(l1 + l2, 0);
    EXPECT_EQ(rscpeFinalErrorProc(nullptr, nullptr, 0, &loc), 0);
    EXPECT_EQ(loc, 0);
    // The stored "p1  " counts its blanks, but the getter drops them and reports 2. The room of 1
    // for the second parameter cuts "p2" to "p".
    rscpe__error(32, u'C', -1, u"rscpmc", 3, 4, u"Gr\u00fc\u00dfe  ", u"CPX", u"p1  ", -1, u"p2", 2);
    const duvi_error_info* r = rscple_last_error();
    VUN_UTF16 b1[10], b2[10];
    EXPECT_EQ(rscpeFinalErrorParams(r, b1, &l1, 10, b2, &l2, 1), 3);
    EXPECT_EQ(U16(b1, l1), u"p1");
    EXPECT_EQ(U16(b2, l2), u"p");
    VUN_UTF16 t[68];
    EXPECT_EQ(U16(t, rscpeFinalErrorText(r, t, 68)), u"Gr\u00fc\u00dfe");
    char a[68] = {};
    // Each character outside ASCII becomes one '#', so the result has 5 bytes where real UTF-8
    // would take 7.
    EXPECT_EQ(rscpeFinalErrorTextU8(r, a, 68), 5);
    EXPECT_EQ(std::string(a, 5), "Gr##e");
}

TEST_F(ErrorStack, ModuleNamesFromSourceIdentifiers) {
    // The module is what follows the last slash, without the extension and the revision, cut or
    // padded to eight units.
    struct Case {
        const VUN_UTF16* ident;
        U16 module;
    } cases[] = {
        {u"@(#) $Id: //bas/krn/duvi/rscpmc.c#12 $", u"rscpmc  "},
        {u"$Id: /a/b/rscpmc5.c#1 $", u"rscpmc5 "},
        {u"rscpf1", u"rscpf1  "},
        {u"verylongmodulename.c", u"verylong"},
        {u"x.c", u"x       "},
    };
    for (const Case& c : cases) {
        rscpe__error(32, u'C', -1, c.ident, 1, 1, u"t", nullptr, nullptr, 0, nullptr, 0);
        EXPECT_EQ(cptest::field(rscple_last_error()->entries[0].module, 8), c.module);
    }
    EXPECT_EQ(U16(rscpvfp__version_from_perforce(u"@(#) $Id: //a/b.c#12 $")), u"12");
    EXPECT_EQ(U16(rscpvfp__version_from_perforce(u"no hash")), u"0");
    EXPECT_EQ(U16(rscpvfp__version_from_perforce(u"a#b#12345678901 x")), u"0");
    EXPECT_EQ(U16(rscpwfp__what_from_perforce(u"@(#) $Id: abc")), u"abc");
}

TEST_F(ErrorStack, SwitchesReportWhatWasSetBefore) {
    // Each call returns the value it replaces, so the results trail the arguments by one: 0, 2, 1.
    // The last call leaves the switch off again.
    EXPECT_EQ(rscpsv__set_verbose(2), 0);
    EXPECT_EQ(rscpsv__set_verbose(1), 2);
    EXPECT_EQ(h_duvi_verbose_stderr.load(), 0);
    EXPECT_EQ(rscpsv__set_verbose(0), 1);
    // Each error writes the report through writer 1 while the switch is on.
    rscpsv__set_err_trace(1);
    err(32, u'C', 1, u"reported");
    rscpsv__set_err_trace(0);
    // The boxed report of one entry: frame, title, from, code, text, module,
    // parameters, (a stale errno,) bottom.
    auto lines = capture.lines(1);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_NE(lines[4].find(u"reported"), U16::npos);
    EXPECT_EQ(rscpgt_get_trace(1), &cptest::capture1);
    // A number with no writer of its own yields a real function, not null.
    EXPECT_EQ(rscpgt_get_trace(7), &rscpwen__write_err_nowhere);
}

// The hook is a plain function pointer without a context argument, so what it receives is kept in
// globals.
int g_dext_type = 0, g_dext_no = 0;
U16 g_dext_class;
void recordDext(int type, const VUN_UTF16* cls, int no, int, int, const VUN_UTF16*, int, const VUN_UTF16*,
                int) {
    g_dext_type = type;
    g_dext_class = cls;
    g_dext_no = no;
}

TEST_F(ErrorStack, ACodeOutsideTheMaskTakesTheFatalPath) {
    duviSetHook_vun_dext(&recordDext);
    // The counter outlives a single test, so only its increase is checked, not a fixed value.
    int64_t before = rscpe_abortcnt.load();
    // The third argument is the mask of codes the caller accepts. It is 0 here, so 16384 lies
    // outside it; with the recording hook returning normally, the call still returns its code.
    EXPECT_EQ(rscpe__error(16384, u'C', 0, u"rscpmc", -55, 55, u"Tryed to ignore a rollback", u"F26", nullptr,
                           0, nullptr, 0),
              16384);
    EXPECT_EQ(rscpe_abortcnt.load(), before + 1);
    EXPECT_EQ(g_dext_type, 10);
    EXPECT_EQ(g_dext_class, u"TS");
    // 16384 is 2 to the 14th, so its number is 15 by the same bit rule as the message numbers.
    EXPECT_EQ(g_dext_no, 15);
    // The callers of this system pass -1: never fatal.
    EXPECT_EQ(err(16384), 16384);
    EXPECT_EQ(rscpe_abortcnt.load(), before + 1);
    duviSetHook_vun_dext(nullptr);
}

TEST_F(ErrorStack, TheConvertersKeepTheirCodesAndRecordEntries) {
    // The converters report through this hook, so it must be in place before the first conversion.
    duviSetHook_rscpe__error(&rscpe__error);
    // The three failures: room for one byte only where "ab" needs two, a low surrogate with no
    // high one before it, and a high surrogate at the end of the input.
    struct Case {
        U16 in;
        size_t room;
        int rc;
    } cases[] = {{u"ab", 1, 32}, {u"a\xDC00", 8, 2048}, {u"a\xD800", 8, 512}};
    for (const Case& c : cases) {
        const VUN_UTF16* src = c.in.data();
        unsigned char out[8];
        unsigned char* dst = out;
        EXPECT_EQ(Utf16nToUtf8n(&src, c.in.data() + c.in.size(), &dst, out + c.room), c.rc);
        EXPECT_EQ(rscpeFinalErrorCode(rscple_last_error()), c.rc);
        EXPECT_EQ(rscple_last_error()->entries[0].source, u'O');
    }
    duviSetHook_rscpe__error(nullptr);
    EXPECT_TRUE(capture.lines(1).empty());  // none of these classes goes to the syslog
}

U16 g_userLine;
int g_flushes = 0, g_stackTraces = 0;
FILE* g_traceStream = nullptr;
bool traceOn() { return true; }
void countFlush() { ++g_flushes; }
// Copies the text into a U16, so it can be compared after the hook has returned.
void keepUserLine(int, const VUN_UTF16*, int, const VUN_UTF16* text, int) { g_userLine = text; }
int countStackTrace(FILE* stream) {
    ++g_stackTraces;
    g_traceStream = stream;
    return 0;
}

TEST_F(ErrorStack, ReportsAskedForAtEveryError) {
    // The user trace: one line, the parameters at their given length; a code
    // outside the mask flushes first.
    duviSetHook_rstrcusr(&traceOn);
    duviSetHook_rstrfn_flush_next(&countFlush);
    duviSetHook_rstrw2usrU(&keepUserLine);
    const U16 longPar(100, u'x');
    rscpe__error(32, u'C', -1, u"//src/rscpmc.c#3 $", 7, 11, u"too long", u"CPX", longPar.c_str(), 100, u"p2",
                 -1);
    // The source identifier is cut at '#', and the brackets hold location and line. The trace
    // shows all 100 units of the parameter, while the slot checked next keeps 64.
    EXPECT_EQ(g_userLine, u"rscpe__error 32 at //src/rscpmc.c(7;11) \"too long\" (" + longPar + u",p2)");
    EXPECT_EQ(rscple_last_error()->entries[0].par1_len, 64);
    EXPECT_EQ(g_flushes, 0);
    duviSetHook_vun_dext(&recordDext);
    // Keeps whatever the fatal path writes to standard error out of the test output; the captured
    // text is not examined.
    testing::internal::CaptureStderr();
    rscpe__error(256, u'C', 0, nullptr, 1, 2, nullptr, nullptr, nullptr, 5, nullptr, 0);
    testing::internal::GetCapturedStderr();
    duviSetHook_vun_dext(nullptr);
    EXPECT_EQ(g_dext_type, 8);
    EXPECT_EQ(g_flushes, 1);
    // The user trace puts "?module?" for a null module, unlike the slot's "?modul?".
    EXPECT_EQ(g_userLine, u"rscpe__error 256 at ?module?(1;2) \"?text?\" (,)");
    duviSetHook_rstrcusr(nullptr);
    duviSetHook_rstrfn_flush_next(nullptr);
    duviSetHook_rstrw2usrU(nullptr);

    // Standard error: the heading, then the boxed report.
    rscpsrts_rstr_to_stderr(1);
    EXPECT_EQ(rscpgrts_rstr_to_stderr(), 1);
    testing::internal::CaptureStderr();
    err(32, u'C', 1, u"to standard error");
    const std::string out = testing::internal::GetCapturedStderr();
    rscpsrts_rstr_to_stderr(0);
    // A search backwards from position 0 can only match at the start, so the heading must be the
    // first thing written.
    EXPECT_EQ(out.rfind("rscpe__error tracing:\n", 0), 0u) << out;
    EXPECT_NE(out.find("to standard error"), std::string::npos) << out;

    // The stack trace, into standard error while no trace file is set.
    rscpsst_set_stack_trace(&countStackTrace);
    // Registering the function is not enough: this error leaves the count at 0, and only the one
    // raised under trace level 2 calls it.
    err(32);
    EXPECT_EQ(g_stackTraces, 0);
    rscpsv__set_err_trace(2);
    err(32);
    rscpsv__set_err_trace(0);
    EXPECT_EQ(rscpsst_set_stack_trace(nullptr), &countStackTrace);
    EXPECT_EQ(g_stackTraces, 1);
    EXPECT_EQ(g_traceStream, stderr);

    // The utilities' texts.
    const VUN_UTF16* text = nullptr;
    int n = 0;
    rscpr2s__returncode_to_string(32, &text, &n);
    EXPECT_EQ(U16(text, n), u"   32");
    rscpce_clear_error();
    rscpeft__err_from_rtab(4, 1, 44, u"TCP00", u"KEY1");
    rscprti__rtab_info(-3, u"RTAB", &text, &n);
    // The table name keeps its full width of 30 units, padding included, before the closing '&'.
    EXPECT_EQ(U16(text, n), u"RTAB&44&-3&" + pad(u"TCP00", 30) + u"&");
}

}  // namespace
