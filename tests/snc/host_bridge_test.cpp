// The 8-bit bridge: bounded copies, trace lines, error records, parameters
// and the loader, read back through the real host services.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "process/dptrc.h"
#include "process/process.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"
#include "snc_test_support.h"
#include "support/temp_dir.h"

// In a coverage build (tools/mutate) a child writes its counters before
// _exit; elsewhere this is NULL.
extern "C" void __gcov_dump(void) __attribute__((weak));

namespace {

using snctest::A;
using snctest::TraceFile;

// Calls the SNC bridge functions that turn 8-bit text into 16-bit text and back, then checks what
// the host holds afterwards: the error record through ErrGetFld, the text of a trace file,
// parameter values taken from the environment, and the loader's return codes. The error record is
// shared by the whole process, so the cases that write it clear it with ErrClear before and after
// use. Cases about component levels write from a forked child, which reports the lines it found as
// bits of its exit code, so the parent's trace globals keep their values. The SncCodes cases at
// the end compare the code table with the two lookup functions that read it.
class SncBridge : public ::testing::Test {
protected:
    // Runs once before the first SncBridge case, not before each one. The SncCodes cases are plain
    // TESTs and do not go through it.
    static void SetUpTestSuite() { ThrProcInit(); }
};

TEST_F(SncBridge, WideningCopyTable) {
    struct Case {
        std::string source;
        // A std::string cannot stand for a null pointer, so this flag makes the call pass nullptr
        // instead of the empty source.
        bool null_source;
        int cap;
        int rc;
        // Units expected before the terminator; everything from this index up to the capacity must
        // be zero.
        size_t copied;
    };
    // The capacity counts the terminator. So 255 characters fit into 256 and return 0, while 300
    // are cut to 255 and return 32; "abcd" into 4 leaves "abc". A null source is a success that
    // yields an empty string.
    const Case cases[] = {
        {"abc", false, 1, 32, 0},
        {"", true, 8, 0, 0},
        {std::string(300, 'x'), false, 256, 32, 255},
        {std::string(255, 'y'), false, 256, 0, 255},
        {"abcd", false, 4, 32, 3},
        {"abc", false, 4, 0, 3},
    };
    for (const Case& c : cases) {
        // The filler makes both a missing clear and a write past the capacity visible. 300 units
        // are more than the largest capacity, 256, so reading dst[c.cap] below stays in range.
        std::u16string dst(300, u'#');
        int rc = SncI_strmaxcpy_char2UC(dst.data(), c.null_source ? nullptr : c.source.c_str(), c.cap);
        EXPECT_EQ(rc, c.rc) << c.source.size() << "/" << c.cap;
        // With a capacity below 2 not even a terminator is written, so the whole buffer is
        // compared and the checks for a terminated string are skipped.
        if (c.cap < 2) {
            EXPECT_EQ(dst, std::u16string(300, u'#'));
            continue;
        }
        EXPECT_EQ(std::u16string(dst.c_str()), std::u16string(c.source.begin(), c.source.begin() + c.copied));
        // Cleared over the whole capacity, untouched past it.
        for (int i = int(c.copied); i < c.cap; ++i) EXPECT_EQ(dst[i], 0);
        EXPECT_EQ(dst[c.cap], u'#');
    }
}

TEST_F(SncBridge, NarrowingCopyTable) {
    char dst[8];
    std::memset(dst, '#', sizeof dst);
    // A capacity of 1 is refused as in the widening copy: 32 comes back and the buffer keeps its
    // old content, without a terminator.
    EXPECT_EQ(SncI_strmaxcpy_UC2char(dst, u"abc", 1), 32);
    EXPECT_EQ(dst[0], '#');
    EXPECT_EQ(SncI_strmaxcpy_UC2char(dst, nullptr, 8), 0);
    EXPECT_STREQ(dst, "");
    // Eight characters need nine bytes with the terminator, so the last one is dropped and 32
    // reports the cut.
    EXPECT_EQ(SncI_strmaxcpy_UC2char(dst, u"abcdefgh", 8), 32);
    EXPECT_STREQ(dst, "abcdefg");
}

TEST_F(SncBridge, LatinOneBothWaysAndLossyTraceNarrowing) {
    VUN_UTF16 wide[4];
    // The byte must widen as unsigned. Where char is signed, a plain conversion would give 0xFFE9
    // instead of 0x00E9.
    EXPECT_EQ(SncI_strmaxcpy_char2UC(wide, "\xE9", 4), 0);
    EXPECT_EQ(wide[0], 0x00E9);
    char narrow[4];
    // This copy keeps only the low byte of a unit, 0x20AC becoming 0xAC, and still returns 0. The
    // caller is not told of the loss, which is why names go through SncI_strmaxcpy_UC2name
    // instead.
    EXPECT_EQ(SncI_strmaxcpy_UC2char(narrow, u"\u20AC", 4), 0);
    EXPECT_EQ((unsigned char)narrow[0], 0xAC);
}

TEST_F(SncBridge, NameNarrowingRefusesUnitsAboveLatinOne) {
    char dst[16];
    std::memset(dst, '#', sizeof dst);
    // Keeping the low byte would turn U+0151 into 0x51, the letter Q, and the result would be a
    // different, valid-looking name. The name copy therefore returns an error and leaves the
    // target as it was.
    EXPECT_EQ(SncI_strmaxcpy_UC2name(dst, u"p:\u0151x", 16), SNCERR_INVALID_NAME);
    EXPECT_EQ(dst[0], '#');  // nothing half-written
    EXPECT_EQ(SncI_strmaxcpy_UC2name(dst, u"p:\u00E9x", 16), 0);
    EXPECT_STREQ(dst, "p:\xE9x");
    // The last unit that fits is looked at; U+00FF is the last one kept.
    EXPECT_EQ(SncI_strmaxcpy_UC2name(dst, u"ab\u0151", 4), SNCERR_INVALID_NAME);
    // Capacity 2 leaves room for one unit, so this pair tests the limit itself: U+0100 is the
    // first unit refused and U+00FF the last one accepted.
    EXPECT_EQ(SncI_strmaxcpy_UC2name(dst, u"\u0100", 2), SNCERR_INVALID_NAME);
    EXPECT_EQ(SncI_strmaxcpy_UC2name(dst, u"\u00FF", 2), 0);
    EXPECT_STREQ(dst, "\xFF");
    // Units past the capacity are not looked at: the copy is cut anyway.
    EXPECT_EQ(SncI_strmaxcpy_UC2name(dst, u"abc\u0151", 4), 32);
    EXPECT_STREQ(dst, "abc");
}

TEST_F(SncBridge, ErrorLineCarriesModuleCutToTenAndLine) {
    TraceFile trace;
    SncPDevTraceErr("krn/snc/sncxxdl", 462, "load of %s failed", "lib.so");
    std::string text = trace.TextWithoutThreadIds();
    // The first ten characters of "krn/snc/sncxxdl" are "krn/snc/sn". The format passed in has no
    // newline, so the one expected here is added by the bridge after the module and line number.
    EXPECT_NE(text.find("*** ERROR => load of lib.so failed [krn/snc/sn 462]\n"), std::string::npos) << text;
}

TEST_F(SncBridge, TraceLineGoesToTheSncStreamWithPercentKept) {
    TraceFile trace;
    // SncPDevTrace formats the line itself, so "%%" comes out as one percent sign. The finished
    // text must not be used as a format again, or that sign would start a new conversion.
    SncPDevTrace(2, "SncInit(): %s %d%%\n", "level", 50);
    // Here "%d" is part of the argument, not of the format, and has to reach the file unchanged.
    SncPCallDpTrc(2, "%s", "a %d stays\n");
    std::string text = trace.TextWithoutThreadIds();
    EXPECT_NE(text.find("SncInit(): level 50%\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a %d stays\n"), std::string::npos) << text;
}

TEST_F(SncBridge, ErrSetRecordsComponentVersionAndFormats) {
    ErrClear();
    EXPECT_FALSE(SncPErrIsAInfo());
    // Text and detail share one argument list: the text takes "gss_wrap" and the detail goes on
    // with the next argument, "x".
    SncPErrSet("krn/snc/sncxx", 77, "call %s failed", SNCERR_GSSAPI, "detail %s", "gss_wrap", "x");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_COMPONENT)), "SNC (Secure Network Communication)");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_VERSION)), "6");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_ERROR)), "call gss_wrap failed");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_DETAIL)), "detail x");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_RC)), "-4");
    EXPECT_TRUE(SncPErrIsAInfo());

    // Without text: the code's name and description.
    SncPErrSet("krn/snc/sncxx", 78, nullptr, SNCERR_AUTH_MISMATCH, nullptr, nullptr, nullptr);
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_ERROR)), "SNCERR_AUTH_MISMATCH");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_DETAIL)), "Authenticated user differs from expected peer (ACLentry)");

    char buf[64];
    std::memset(buf, '#', sizeof buf);
    EXPECT_STREQ(SncPErrGetFld(ERR_FLD_RC, buf, sizeof buf), "-41");
    // Four bytes hold three characters and the terminator, so the long component text is cut to
    // "SNC".
    EXPECT_STREQ(SncPErrGetFld(ERR_FLD_COMPONENT, buf, 4), "SNC");
    // Size 0 and a negative size leave no room even for a terminator, so the buffer must stay
    // untouched. It is refilled first because the calls above have overwritten it.
    std::memset(buf, '#', sizeof buf);
    SncPErrGetFld(ERR_FLD_RC, buf, 0);
    EXPECT_EQ(buf[0], '#');
    SncPErrGetFld(ERR_FLD_RC, buf, -1);
    EXPECT_EQ(buf[0], '#');
    // Room for the terminator only: emptied.
    EXPECT_STREQ(SncPErrGetFld(ERR_FLD_RC, buf, 1), "");
    EXPECT_EQ(buf[1], '#');
    ErrClear();
}

TEST_F(SncBridge, ErrSetSysWithMarkerKeepsPercentSigns) {
    ErrClear();
    // snc_MakeSafeFmtString as the first argument marks text and detail as finished strings, not
    // formats. "%d" and "%s" then stay as they are and the argument "b" is not inserted. The
    // system call name and the error number 2 land in fields of their own.
    SncPErrSetSys("krn/snc/sncxx", 5, 0, "rate %d of %s", SNCERR_INIT, "at 100%", "dlopen", 2,
                  snc_MakeSafeFmtString, "b", nullptr, nullptr, nullptr);
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_ERROR)), "rate %d of %s");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_DETAIL)), "at 100%");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_SYSCALL)), "dlopen");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_ERRNO)), "2");
    // Doubled, the text is cut to the 255 units a format holds.
    const std::string percent = std::string(100, '%') + std::string(100, 'x');
    // The 100 percent signs are doubled to 200 units, which leaves 255 - 200 = 55 for the x
    // characters. Formatting folds the pairs again, so 100 percent signs and 55 x come back.
    SncPErrSetSys("m", 5, 0, percent.c_str(), SNCERR_INIT, nullptr, "s", 0, snc_MakeSafeFmtString, nullptr,
                  nullptr, nullptr, nullptr);
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_ERROR)), std::string(100, '%') + std::string(55, 'x'));
    // The detail likewise.
    SncPErrSetSys("m", 5, 0, "t", SNCERR_INIT, percent.c_str(), "s", 0, snc_MakeSafeFmtString, nullptr,
                  nullptr, nullptr, nullptr);
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_DETAIL)), std::string(100, '%') + std::string(55, 'x'));
    ErrClear();
}

// The log flag reaches the host: only a flagged record writes its log line
// into the process trace.
TEST_F(SncBridge, ErrSetSysPassesTheLogFlag) {
    // The log level is global to the process, so the old value is kept and put back after the loop
    // for the cases that follow.
    const int old_log = ct_log_level.load();
    ct_log_level = 1;
    for (const unsigned char logflag : {0, 1}) {
        // This is the process trace of vuntest, not the SNC stream that the unqualified TraceFile
        // stands for in the other cases. A new one per round keeps the flagged record's line out
        // of the other round.
        vuntest::TraceFile process_trace(1);
        SncPErrSetSys("krn/snc/sncxx", 9, logflag, "t", SNCERR_INIT, "load failed", "dlopen", 0, nullptr,
                      nullptr, nullptr, nullptr, nullptr);
        // The log line is built from the detail and the system call, not from the text "t". It
        // must be there exactly when the flag is nonzero, so the comparison covers both rounds.
        EXPECT_EQ(process_trace.TextWithoutThreadIds().find("***LOG Q0I=> load failed: dlopen") !=
                      std::string::npos,
                  logflag != 0)
            << int(logflag) << process_trace.TextWithoutThreadIds();
    }
    ct_log_level = old_log;
    ErrClear();
}

TEST_F(SncBridge, ParametersNeverNull) {
    // Removes a value the test process may have inherited, so the lookup really meets an unset
    // parameter.
    unsetenv("snc_bridge_unset_param");
    const char* value = SncPvungparam("snc_bridge_unset_param");
    // The pointer is asserted before it is read as a string, because a null here should end the
    // case and not go on to the comparison.
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "");
    setenv("snc_bridge_set_param", "libx.so", 1);
    EXPECT_STREQ(SncPvungparam("snc_bridge_set_param"), "libx.so");
    unsetenv("snc_bridge_set_param");
    // The name has just been removed from the environment again, and the default lookup must
    // answer with an empty string too, not with null.
    ASSERT_NE(SncPvungdefparam("snc_bridge_set_param"), nullptr);
    EXPECT_STREQ(SncPvungdefparam("snc_bridge_set_param"), "");
}

TEST_F(SncBridge, LoaderRefusesCutNamesAndLoadsBareOnes) {
    // 9 + 250 + 3 = 262 characters, more than the 255 that fit. The call has to fail with
    // DLEINVAL, since a cut path would name another file.
    std::string long_name = "/usr/lib/" + std::string(250, 'a') + ".so";
    DL_HANDLE handle = -1;
    EXPECT_EQ(SncPDlLoadLib(long_name.c_str(), &handle), DLEINVAL);
    // A bare name of normal length passes the length check and goes to the library search, so a
    // missing library gives DLENOACCESS instead of DLEINVAL.
    EXPECT_EQ(SncPDlLoadLib("libvun_snc_no_such_library.so", &handle), DLENOACCESS);

    // Asserted, not just expected, because the symbol lookups below need a real handle. The
    // machine must have the Kerberos GSS-API library installed.
    ASSERT_EQ(SncPDlLoadLib("libgssapi_krb5.so.2", &handle), DL_OK);
    void* address = nullptr;
    EXPECT_EQ(SncPDlLoadFunc(handle, "gss_import_name", nullptr, &address), DL_OK);
    EXPECT_NE(address, nullptr);
    // The two failures stay distinct here as well: an unknown symbol is DLENOACCESS, a name too
    // long to widen is DLEINVAL.
    EXPECT_EQ(SncPDlLoadFunc(handle, "gss_no_such_call", nullptr, &address), DLENOACCESS);
    EXPECT_EQ(SncPDlLoadFunc(handle, std::string(300, 'g').c_str(), nullptr, &address), DLEINVAL);
    EXPECT_EQ(DlUnloadLib(&handle), DL_OK);
}

// Each text the bridge widens for a host service has its width: one unit
// less passes whole, a longer text is cut to that.
TEST_F(SncBridge, ErrorRecordFieldsAtTheirWidths) {
    // Says which parameter of the call receives the long value. TEXT and ARG are both read back
    // from ERR_FLD_ERROR, because arguments end up inside the formatted text.
    enum Field { MODULE, TEXT, DETAIL, ARG, SYSCALL };
    struct Row {
        const char* name;
        bool sys;   // through SncPErrSetSys
        bool safe;  // with the marker
        Field field;
        int arg;  // which argument, for ARG
        // Size of the 16-bit buffer in units, terminator included, so width - 1 characters is the
        // longest text kept whole.
        size_t width;
    } rows[] = {
        {"module", false, false, MODULE, 0, 80},      {"text", false, false, TEXT, 0, 256},
        {"detail", false, false, DETAIL, 0, 256},     {"argument 1", false, false, ARG, 0, 256},
        {"argument 2", false, false, ARG, 1, 256},    {"sys module", true, false, MODULE, 0, 80},
        {"sys text", true, false, TEXT, 0, 256},      {"sys detail", true, false, DETAIL, 0, 256},
        {"system call", true, false, SYSCALL, 0, 64}, {"sys argument 1", true, false, ARG, 0, 256},
        {"sys argument 2", true, false, ARG, 1, 256}, {"sys argument 3", true, false, ARG, 2, 256},
        {"sys argument 4", true, false, ARG, 3, 256}, {"sys argument 5", true, false, ARG, 4, 256},
        {"safe text", true, true, TEXT, 0, 256},      {"safe detail", true, true, DETAIL, 0, 256},
    };
    for (const Row& r : rows) {
        // For a width of 80 the lengths are 79 and 80. The first fits exactly and the second loses
        // one character, so both must read back as 79.
        for (size_t n : {r.width - 1, r.width}) {
            SCOPED_TRACE(std::string(r.name) + " of " + std::to_string(n));
            const std::string value(n, 'w');
            const char* module = r.field == MODULE ? value.c_str() : "m";
            // For an argument row the text is nothing but conversions, one per argument the
            // function takes. The other arguments are empty, so the formatted text is exactly the
            // long value.
            const char* text = r.field == TEXT  ? value.c_str()
                               : r.field != ARG ? "t"
                               : r.sys          ? "%s%s%s%s%s"
                                                : "%s%s";
            const char* detail = r.field == DETAIL ? value.c_str() : "d";
            const char* args[5] = {"", "", "", "", ""};
            if (r.field == ARG) args[r.arg] = value.c_str();
            // The marker takes the place of the first argument. This cannot overwrite a long
            // value, since the rows with the marker test only text and detail.
            if (r.safe) args[0] = snc_MakeSafeFmtString;
            // Cleared in every round, so a field left over from the previous length cannot satisfy
            // the check.
            ErrClear();
            if (r.sys) {
                SncPErrSetSys(module, 1, 0, text, SNCERR_INIT, detail,
                              r.field == SYSCALL ? value.c_str() : "s", 0, args[0], args[1], args[2], args[3],
                              args[4]);
            } else {
                SncPErrSet(module, 1, text, SNCERR_INIT, detail, args[0], args[1]);
            }
            const int field = r.field == MODULE    ? ERR_FLD_MODULE
                              : r.field == DETAIL  ? ERR_FLD_DETAIL
                              : r.field == SYSCALL ? ERR_FLD_SYSCALL
                                                   : ERR_FLD_ERROR;
            EXPECT_EQ(A(ErrGetFld(field)), std::string(r.width - 1, 'w'));
        }
    }
    ErrClear();
}
// Trace texts are widened into 1024 units and formats into 128; a line
// formatted by SncPDevTrace or SncPDevTraceErr holds at most 1023 characters.
TEST_F(SncBridge, TraceTextsAtTheirWidths) {
    // Measures the longest unbroken run instead of counting every match, so a stray x elsewhere in
    // the file does not add to the result.
    auto longest_run = [](const std::string& text, char c) {
        size_t best = 0, run = 0;
        for (char t : text) {
            run = t == c ? run + 1 : 0;
            if (run > best) best = run;
        }
        return best;
    };
    struct Row {
        const char* name;
        int how;  // 0 SncPCallDpTrc text, 1 its format, 2 SncPDevTrace, 3 SncPDevTraceErr
        size_t width;
    } rows[] = {
        {"text", 0, 1024},
        {"format", 1, 128},
        {"formatted line", 2, 1024},
        {"error line", 3, 1024},
    };
    for (const Row& r : rows) {
        for (size_t n : {r.width - 1, r.width}) {
            SCOPED_TRACE(std::string(r.name) + " of " + std::to_string(n));
            // A new file per round: a long run left by the previous length would hide a shorter
            // one.
            TraceFile trace;
            const std::string value(n, 'x');
            switch (r.how) {
                case 0:
                    SncPCallDpTrc(2, "%s", value.c_str());
                    break;
                case 1:
                    // The format is "%s" followed by n - 2 x characters, n in all, and its
                    // argument is empty, so only the x characters show in the trace.
                    SncPCallDpTrc(2, ("%s" + std::string(n - 2, 'x')).c_str(), "");
                    break;
                case 2:
                    SncPDevTrace(2, "%s", value.c_str());
                    break;
                default:
                    SncPDevTraceErr("m", 1, "%s", value.c_str());
                    break;
            }
            // The long text carries no newline, so the line is ended here before the file is read.
            SncPCallDpTrc(2, "%s", "\n");
            // A format cut to 127 units still spends two of them on "%s", which leaves 128 - 3 =
            // 125 x characters. In the other rows all 1023 units are x.
            const size_t kept = r.how == 1 ? r.width - 3 : r.width - 1;
            EXPECT_EQ(longest_run(trace.TextWithoutThreadIds(), 'x'), kept);
        }
    }
    // The entry level is back at rest after each line.
    TraceFile trace;
    // The call uses level 3 because it differs from the resting level 2; a level left behind by
    // the call would then show.
    SncPCallDpTrc(3, "%s", "");
    EXPECT_EQ(EntLev, 2);
}

// Runs `write` in a child whose SNC stream is a trace component of the
// level, at process level 2; `seen` reads the file into the child's exit code,
// which is returned (-1 when the child did not exit).
int InComponent(int component_level, void (*write)(), int (*seen)(const std::string& text)) {
    // Only the path is needed. The child opens the file itself through CTrcInit.
    vuntest::TempFile file("snc_component_");
    file.Close();
    const std::string path = file.path();
    // The code below changes tf, snc_ntf and ct_level, which are global. In a child those changes
    // end with the process.
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        const std::u16string path16(path.begin(), path.end());
        tf = CTrcInit(reinterpret_cast<const VUN_UTF16*>(path16.c_str()), 1, 3);
        TRACE_HANDLE component = nullptr;
        // 99 lies outside the results the callers expect, at most 15, so a failed setup cannot
        // pass for a valid answer.
        if (CTrcNewComp(u's', &component, nullptr) != 0) _exit(99);
        CTrcSetParam(component, CTP_TRACELEVEL, component_level);
        // snc_ntf is declared as a FILE pointer but carries the component handle here, hence the
        // cast.
        snc_ntf = static_cast<FILE*>(component);
        ct_level = 2;
        write();
        // The stream is detached before the trace is closed, so nothing can write through the
        // component afterwards. The close must come before the file is read, or lines still
        // buffered would be missing.
        snc_ntf = nullptr;
        CTrcFileClose(tf.load());
        std::ifstream in(path);
        const int code =
            seen(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        if (__gcov_dump != nullptr) __gcov_dump();
        // _exit skips destructors and atexit handlers, so the copies of the parent's objects are
        // not cleaned up by the child. An exit status carries eight bits, so `seen` has to return
        // a value from 0 to 255.
        _exit(code);
    }
    int status = 0;
    // A child killed by a signal gives -1, which no caller expects, so a crash fails the case.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Each line goes out at its own level: a trace component of level 0 takes
// only the error line, one of level 1 also a level-1 line but not a level-2
// one.
TEST_F(SncBridge, LinesKeepTheirLevelsInAComponent) {
    for (const int component_level : {0, 1, 2}) {
        // InComponent takes plain function pointers, so neither lambda may capture anything. The
        // level is passed as an argument instead.
        const int seen = InComponent(
            component_level,
            [] {
                SncPDevTraceErr("m", 1, "%s", "level-0 line");
                SncPDevTrace(1, "%s", "level-1 line\n");
                SncPCallDpTrc(2, "%s", "level-2 line\n");
            },
            [](const std::string& text) {
                // One bit per line: 1 for the level-0 line, 2 for level 1 and 4 for level 2.
                return (text.find("ERROR => level-0 line [m") != std::string::npos ? 1 : 0) |
                       (text.find("level-1 line") != std::string::npos ? 2 : 0) |
                       (text.find("level-2 line") != std::string::npos ? 4 : 0);
            });
        // Component level 0 gives 1, level 1 gives 1 + 2 = 3, and level 2 gives 1 + 2 + 4 = 7.
        EXPECT_EQ(seen, component_level == 0 ? 1 : component_level == 1 ? 3 : 7) << component_level;
    }
}

// The exit line of a success goes out at level 2, that of a failure at level
// 1, with their descriptor lines: a component of level 1 takes only the
// failure's, one of level 0 neither.
TEST_F(SncBridge, ExitLinesKeepTheirLevelsInAComponent) {
    for (const int component_level : {0, 1, 2}) {
        const int seen = InComponent(
            component_level,
            [] {
                SncPApiTrace(nullptr, "SncFine", 0, SncTrcKinds(SNC_TRC_IN | SNC_TRC_TEXT), "good", "g",
                             size_t(0));
                SncPApiTrace(nullptr, "SncRefused", SNCERR_FUNC_ARGS, SncTrcKinds(SNC_TRC_IN | SNC_TRC_TEXT),
                             "bad", "b", size_t(0));
            },
            [](const std::string& text) {
                // Bits 1 and 2 are the successful call's exit line and descriptor, bits 4 and 8
                // those of the refused call. Separate bits show whether a descriptor went out at
                // another level than its exit line.
                return (text.find("SncFine()==VUN_O_K") != std::string::npos ? 1 : 0) |
                       (text.find(" in: good = \"g\"") != std::string::npos ? 2 : 0) |
                       (text.find("SncRefused()==SNCERR_FUNC_ARGS") != std::string::npos ? 4 : 0) |
                       (text.find(" in: bad = \"b\"") != std::string::npos ? 8 : 0);
            });
        // At level 1 only the failure's pair is there, 4 + 8 = 12. At level 2 all four lines are,
        // which makes 15.
        EXPECT_EQ(seen, component_level == 0 ? 0 : component_level == 1 ? 12 : 15) << component_level;
    }
}

// Parameter values come whole; library and symbol names are widened into
// 256 units, and a longer one is not loaded cut.
TEST_F(SncBridge, ParameterValuesAndLoaderNamesAtTheirWidths) {
    // Values come whole, past 255 characters too: a cut library path or
    // identity would name another file or principal.
    for (size_t n : {size_t(255), size_t(256), size_t(4000)}) {
        setenv("snc_bridge_long_value", std::string(n, 'v').c_str(), 1);
        EXPECT_EQ(std::string(SncPvungparam("snc_bridge_long_value")), std::string(n, 'v')) << n;
    }
    unsetenv("snc_bridge_long_value");

    // The directory does not exist, so a path that passes the length check must fail in the search
    // with DLENOACCESS. That tells it apart from a refusal for length. The prefix is 13
    // characters, so 242 letters make the 255 that still fit.
    const std::string dir = "/nonexistent/";
    DL_HANDLE handle = -1;
    EXPECT_EQ(SncPDlLoadLib((dir + std::string(255 - dir.size(), 'a')).c_str(), &handle), DLENOACCESS);
    EXPECT_EQ(SncPDlLoadLib((dir + std::string(256 - dir.size(), 'a')).c_str(), &handle), DLEINVAL);
    ASSERT_EQ(SncPDlLoadLib("libgssapi_krb5.so.2", &handle), DL_OK);
    void* address = nullptr;
    // A valid handle is needed to reach the name check. 255 characters are looked up and not
    // found, while 256 are refused beforehand.
    EXPECT_EQ(SncPDlLoadFunc(handle, std::string(255, 'g').c_str(), nullptr, &address), DLENOACCESS);
    EXPECT_EQ(SncPDlLoadFunc(handle, std::string(256, 'g').c_str(), nullptr, &address), DLEINVAL);
    EXPECT_EQ(DlUnloadLib(&handle), DL_OK);
}

// The table's 50 rows in their order: -41 twice, no -10 or -45, then 0 and
// the terminator.
TEST(SncCodes, EveryRowInTableOrder) {
    // All codes and names are compared as one string, so a row that is missing, added or moved
    // shows up in a single check.
    const char* const names =
        "-1 SNCERR_INIT -2 SNCERR_NO_SEC -3 SNCERR_NO_RESOURCE -4 SNCERR_GSSAPI -5 SNCERR_QOP_UNAVAIL "
        "-6 SNCERR_AUTH_FAILED -41 SNCERR_AUTH_MISMATCH -7 SNCERR_FUNC_ARGS -8 SNCERR_NI -9 SNCERR_INTERNAL "
        "-11 SNCERR_DEAD -12 SNCERR_INVALID_FRAME -13 SNCERR_CONTEXT_EXPIRED -14 SNCERR_TRY_LATER "
        "-15 SNCERR_NOT_AVAIL -16 SNCERR_WRONG_FRAME -17 SNCERR_NAME_TOO_LONG -18 SNCERR_INVALID_NAME "
        "-19 SNCERR_INVALID_NAMETYPE -20 SNCERR_SESSION_ACTIVE -21 SNCERR_MISSING_FEATURE "
        "-22 SNCERR_BUFFER_TOO_SMALL -23 SNCERR_INIT_FIRST -24 SNCERR_WRONG_TRANSPORT -25 SNCERR_BAD_SNC_HDL "
        "-26 SNCERR_SHLIBS_UNSUP -27 SNCERR_INSECURE -28 SNCERR_OVERSECURE -29 SNCERR_SHUTDOWN_MSG "
        "-30 SNCERR_SHUTDOWN -31 SNCERR_REFRESH_WRONG_CRED -32 SNCERR_UNKNOWN_PARAM -33 SNCERR_PARAM_DENIED "
        "-34 SNCERR_BAD_QOP_VALUE -35 SNCERR_BAD_NT_PREFIX -36 SNCERR_BAD_MECH_PREFIX -37 SNCERR_PLAUSI "
        "-38 SNCERR_UNKNOWN_MECH -39 SNCERR_STRANGE_GSSAPI -40 SNCERR_WRONG_TARGET -41 SNCERR_AUTH_MISMATCH "
        "-42 SNCERR_EXPNAME_UNSUPP -43 SNCERR_UNICODE_MISSING -44 SNCERR_UNICODE_CONVERSION "
        "-46 SNCERR_THREAD_MALFUNCT -47 SNCERR_MUTEX_LOCKED -48 SNCERR_MUTEX_ERROR -49 SNCERR_INCOMPAT_MECH "
        "0 VUN_O_K 1 Unknown error";
    std::string rows;
    // The count is fixed at 50, so the loop also reads the last two rows, 0 at index 48 and the
    // terminator 1 at index 49.
    for (int i = 0; i < 50; ++i)
        rows += (i != 0 ? " " : "") + std::to_string(sncerr_list[i].code) + " " + sncerr_list[i].name;
    EXPECT_EQ(rows, names);
    // The second -41 row, never found, and the two empty descriptions.
    EXPECT_STREQ(sncerr_list[40].description, "The authenticated user doesn't match the given AclEntry");
    EXPECT_STREQ(sncerr_list[48].description, "");
    EXPECT_STREQ(sncerr_list[49].description, "");
    // This row stands behind the second -41, so the lookup must get past the duplicate to find it.
    EXPECT_STREQ(SncErrorName(-42), "SNCERR_EXPNAME_UNSUPP");
}

TEST(SncCodes, NamesAndDescriptions) {
    struct Case {
        int code;
        const char* name;
        // Null means that only the name is compared.
        const char* description;
    };
    // -41 must give the description of its first row in the table. The terminator's own code, 1,
    // yields its bare name, while a code without a row, such as -10 or -50, gets the number added
    // to the text.
    const Case cases[] = {
        {-41, "SNCERR_AUTH_MISMATCH", "Authenticated user differs from expected peer (ACLentry)"},
        {-10, "Unknown errorcode -10", ""},
        {-45, "Unknown errorcode -45", ""},
        {1, "Unknown error", ""},
        {0, "VUN_O_K", ""},
        {-1, "SNCERR_INIT", "Resource problem or gssapi library invalid/missing"},
        {-23, "SNCERR_INIT_FIRST", "(bug) SncInit() has to be called first!"},
        {-43, "SNCERR_UNICODE_MISSING", "This function is not implementted for the VUN UNICODE environment"},
        {-48, "SNCERR_MUTEX_ERROR", "ThrMtxTryLock(snc_global_mtx) failed unexpectedly"},
        {-49, "SNCERR_INCOMPAT_MECH", nullptr},
        {-2, "SNCERR_NO_SEC", "BUG: SNC not active -- the app mustn't call this routine"},
        {-3, "SNCERR_NO_RESOURCE", "Resource shortage -- memory allocation failed"},
        {-4, "SNCERR_GSSAPI", "An operation failed at the GSS-API level"},
        {-5, "SNCERR_QOP_UNAVAIL", "Installed product lacks requested protection level"},
        {-7, "SNCERR_FUNC_ARGS", "(bug) Invalid arguments supplied for SNC-API call"},
        {-8, "SNCERR_NI", "NI layer returned an error"},
        {-9, "SNCERR_INTERNAL", "(bug) SNC-layer is confused."},
        {-14, "SNCERR_TRY_LATER", "(bug) information not yet available -- must be handled gracefully"},
        {-15, "SNCERR_NOT_AVAIL", "(bug) The requested service/info is not available"},
        {-20, "SNCERR_SESSION_ACTIVE", "(bug) Invalid operation for an active session was requested"},
        {-22, "SNCERR_BUFFER_TOO_SMALL", "(bug) The requested information exceeds the buffer size"},
        {-24, "SNCERR_WRONG_TRANSPORT", "(bug) A session handle is used with inappropriate API calls"},
        {-25, "SNCERR_BAD_SNC_HDL", "(bug) Bad/invalid session handle passed to SNC-call"},
        {-32, "SNCERR_UNKNOWN_PARAM", "(bug) The specified parameter type is unknown/undefined"},
        {-33, "SNCERR_PARAM_DENIED", "(bug) A parameter can't be set/changed in current state"},
        {-34, "SNCERR_BAD_QOP_VALUE", "(bug) An invalid QOP value was requested"},
        {-46, "SNCERR_THREAD_MALFUNCT", "The SNC Mutex could not be initialized"},
        {-47, "SNCERR_MUTEX_LOCKED", "The (global) SNC Mutex is currently locked"},
        {-50, "Unknown errorcode -50", ""},
        {2147483647, "Unknown errorcode 2147483647", ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(SncErrorName(c.code), c.name);
        if (c.description != nullptr) {
            EXPECT_STREQ(SncErrorDescription(c.code), c.description);
        }
    }
    // Every named code has a non-empty description but 0.
    for (int code = -49; code < 0; ++code)
        if (code != -10 && code != -45) {
            // -10 and -45 are skipped because they have no row and so have an empty description.
            EXPECT_STRNE(SncErrorDescription(code), "") << code;
        }
}

}  // namespace
