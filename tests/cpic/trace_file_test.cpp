// The CPI-C trace file: automatic and explicit opening, the opening lines,
// level and file changes, the size limit with its rotation, and the SNC
// hand-over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cpic/cpic_fixture.h"
#include "cpic/cpic_internal.h"
#include "process/trace_support.h"

using cpictest::Lines;
using cpictest::RunScenario;
using cpictest::Slurp;
using cpictest::TempDir;
using cpictest::U16;
using cpictest::U8;

namespace {

// Runs the explicit trace calls with a fresh file state and closes at the end.
class CpicTraceCalls : public testing::Test {
protected:
    void SetUp() override { ThrProcInit(); }
    void TearDown() override {
        VUN_CMCLOSETRACEFILE(u"test");
        DpTrcRmFileSizeHook();
    }
    // A slot of the started globals' table, or null.
    static CONV_PROTO* TakeSlot() {
        int rc = -1;
        int index = -1;
        if (STInitGlobals(&rc, 0, nullptr, 0) != 0 || STIGetNewConv(u"test", &index) != 0) return nullptr;
        return CpicSlot(index);
    }
    TempDir dir_;
};

size_t Find(const std::string& text, const std::string& needle, size_t from = 0) {
    size_t at = text.find(needle, from);
    EXPECT_NE(at, std::string::npos) << "missing: " << needle;
    return at == std::string::npos ? from : at;
}

// The opening lines in their order, from the file header to the program header.
void ExpectOpening(const std::string& text, const std::string& name, int level, const std::string& caller) {
    size_t at =
        Find(text, "trc file: \"" + name + "\", trc level: " + std::to_string(level) + ", release: \"753\"");
    at = Find(text, "opened by " + caller + " (version=753.2024.07.29)", at);
    at = Find(text, "Timezone: GMT ", at);
    at = Find(text, "relno      7530", at);
    at = Find(text, "patchlevel 0", at);
    at = Find(text, "patchno    1425", at);
    Find(text, "intno      20170305", at);
}

TEST(CpicTraceScenarios, OpenedFromEnvironment) {
    TempDir dir;
    auto run = RunScenario({"trace_env"}, {{"CPIC_TRACE", "2"}, {"CPIC_TRACE_DIR", dir.path().c_str()}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["stinit"], "0");
    std::string name = "CPICTRC" + run["pid"];
    std::string path = dir.file(name);
    EXPECT_EQ(run["trace_path"], path);
    EXPECT_EQ(run["trace_name"], name);
    EXPECT_EQ(run["ct_level"], "2");
    EXPECT_EQ(run["stream"], "file");
    EXPECT_EQ(run["tf_same"], "1");
    EXPECT_EQ(run["gettrace_level"], "2");
    EXPECT_EQ(run["size_limit"], std::to_string(100LL * 1048576));
    EXPECT_EQ(run["time_res"], "10");
    std::string text = Slurp(path);
    std::vector<std::string> lines = Lines(text);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[2], "trc file: \"" + name + "\", trc level: 2, release: \"753\"");
    EXPECT_EQ(lines[1], lines[3]);
    ExpectOpening(text, name, 2, "VUN_STINIT");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The value of CPIC_TRACE is a decimal number without a range check; without
// it a later set-up asking for a level opens the file; with 0, the set-up an
// accept asks for when no file is open opens it at level 1.
TEST(CpicTraceScenarios, EnvironmentValues) {
    struct Case {
        const char* name;
        const char* value;  // nullptr: not set
        const char* arg;
        const char* level;
        const char* gettrace_rc;
        const char* init_trace;  // after the process set-up
        const char* opener;
    } cases[] = {
        {"not set", nullptr, "", "1", "20", "1", "STIInit"},
        {"not set, initialise asks for no trace", nullptr, "init0", "1", "20", "1", "STIInit"},
        {"not range-checked", "12", "", "12", "0", "0", "VUN_STINIT"},
        {"past the int range", "4294967298", "", "2147483647", "0", "0", "VUN_STINIT"},
        {"closed, set up again", "0", "again", "1", "0", "0", "STICmAccpTp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::pair<std::string, const char*>> env = {{"CPIC_TRACE_DIR", dir.path().c_str()}};
        if (c.value != nullptr) env.emplace_back("CPIC_TRACE", c.value);
        auto run = RunScenario({"trace_env", c.arg}, env);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run["stream"], "file");
        EXPECT_EQ(run["cpic_tl"], c.level);
        EXPECT_EQ(run["init_trace"], "0");
        EXPECT_EQ(run["gettrace_rc"], c.gettrace_rc);
        EXPECT_EQ(run["init_trace_after_stinit"], c.init_trace);
        EXPECT_NE(
            Slurp(dir.file("CPICTRC" + run["pid"])).find(std::string("opened by ") + c.opener + " (version="),
            std::string::npos);
    }
}

// CPIC_TRACE at 0, or the automatic set-up switched off before the first
// call: no file, and the set-up counts as done.
TEST(CpicTraceScenarios, SetUpThatOpensNothing) {
    struct Case {
        const char* name;
        const char* value;
        const char* arg;
    } cases[] = {{"level 0", "0", ""}, {"switched off", "2", "dont"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto run = RunScenario({"trace_env", c.arg},
                               {{"CPIC_TRACE", c.value}, {"CPIC_TRACE_DIR", dir.path().c_str()}});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run["stream"], "none");
        EXPECT_EQ(run["cpic_tl"], "1");  // raised by the later set-up, without a file
        EXPECT_EQ(run["init_trace_after_stinit"], "0");
        EXPECT_EQ(run["init_trace"], "0");
        EXPECT_EQ(run["gettrace_rc"], "0");
        EXPECT_EQ(run["gettrace_level"], "0");
        if (*c.arg != 0) {
            EXPECT_EQ(run["dont_rc"], "0");
        }
        EXPECT_EQ(run["time_res"], "1");  // left as it was: no file opened
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
    }
}

TEST(CpicTraceScenarios, SizeLimitFromLogging) {
    TempDir dir;
    struct Case {
        const char* value;
        long long mb;
    } cases[] = {{"5000", 100}, {"3", 3}, {"12", 12}, {"0", 100}, {"4294967299", 100}, {"-4294967293", 100}};
    for (const Case& c : cases) {
        auto run = RunScenario(
            {"trace_env"},
            {{"CPIC_TRACE", "1"}, {"CPIC_TRACE_DIR", dir.path().c_str()}, {"CPIC_TRACE_LOGGING", c.value}});
        EXPECT_EQ(run["size_limit"], std::to_string(c.mb * 1048576)) << c.value;
    }
}

// The size limit's lines: the first accepted limit reads "limited to", every
// later one (accepted before the file opened or not) "change ... from".
TEST(CpicTraceScenarios, SizeLimitLines) {
    struct Case {
        std::vector<std::string> steps;
        const char* line;    // present
        const char* absent;  // not present
        long long mb;        // installed, -1 none
    } cases[] = {
        {{"open2", "4"},
         "VUN_CMSetTraceFileSize: trace file size limited to 4 MB\n",
         "change trace file size",
         4},
        // A later automatic set-up leaves an installed limit alone.
        {{"open2", "4", "init"},
         "VUN_CMSetTraceFileSize: trace file size limited to 4 MB\n",
         "change trace file size",
         4},
        {{"7", "open2", "9"},
         "VUN_CMSetTraceFileSize: change trace file size limit from 7 to 9 MB\n",
         "limited to",
         9},
        {{"open2", "4", "6"},
         "VUN_CMSetTraceFileSize: change trace file size limit from 4 to 6 MB\n",
         "from -1",
         6},
        {{"open2", "3", "2048"},
         "*** ERROR => VUN_CMSetTraceFileSize: invalid value: 2048 , allowed 1 - 2047 only",
         "to 2048",
         3},
        {{"open1", "0", "5"}, "", "invalid value", 5},
        // Refused while no file is open: no line, also at level 2; the set-up
        // that raised the level settled 100 without installing it.
        {{"level2", "0", "open2", "5"},
         "VUN_CMSetTraceFileSize: change trace file size limit from 100 to 5 MB\n",
         "invalid value",
         5},
        // Settled once: a file opened after it gets no limit from a later set-up.
        {{"level2", "open2", "init"}, "", "trace file size", -1},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<std::string> args = {"trace_size", dir.file("t")};
        args.insert(args.end(), c.steps.begin(), c.steps.end());
        auto run = RunScenario(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string text = Slurp(dir.file("t"));
        EXPECT_NE(text.find(c.line), std::string::npos) << c.line << "\n" << text;
        EXPECT_EQ(text.find(c.absent), std::string::npos) << c.absent << "\n" << text;
        EXPECT_EQ(run["size_limit"], std::to_string(c.mb < 0 ? -1 : c.mb * 1048576)) << c.line;
        EXPECT_EQ(run["gettrace_rc"], "0") << c.line;  // the file opened, the set-up is over
        EXPECT_EQ(run.err.find("invalid value"), std::string::npos) << run.err;
    }
}

std::string DateOffset(const char* tz) {
    std::string cmd = std::string("TZ='") + tz + "' date +%z";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[32] = {};
    if (p != nullptr) {
        if (std::fgets(buf, sizeof buf, p) == nullptr) buf[0] = 0;
        pclose(p);
    }
    std::string z(buf);
    if (z.size() < 5) return "?";
    return "GMT " + z.substr(0, 1) + z.substr(1, 2) + ":" + z.substr(3, 2);
}

// glibc's date under the same TZ is the reference for the time-zone line.
TEST(CpicTraceScenarios, TimeZoneLine) {
    TempDir dir;
    for (const char* tz : {"ABC5:30", "IST-5:30", "UTC0", "CET-1CEST,M3.5.0,M10.5.0/3",
                           "EST5EDT,M3.2.0,M11.1.0", "AAA-14", "XYZ-13:46", "NST3:30NDT,M3.2.0,M11.1.0",
                           "AEST-10AEDT,M10.1.0,M4.1.0/3", "ACST-9:30ACDT,M10.1.0,M4.1.0/3"}) {
        auto run = RunScenario({"trace_env"},
                               {{"CPIC_TRACE", "1"}, {"CPIC_TRACE_DIR", dir.path().c_str()}, {"TZ", tz}});
        std::string text = Slurp(dir.file("CPICTRC" + run["pid"]));
        EXPECT_NE(text.find("Timezone: " + DateOffset(tz) + "\n"), std::string::npos) << tz << "\n" << text;
    }
    EXPECT_EQ(DateOffset("ABC5:30"), "GMT -05:30");
    EXPECT_EQ(DateOffset("IST-5:30"), "GMT +05:30");
}

TEST(CpicTraceScenarios, BeforeSetUpAndCallersStream) {
    auto run = RunScenario({"trace_before_setup"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["gettrace_rc"], "20");
    EXPECT_EQ(run["gettrace_level"], "0");
    EXPECT_EQ(run["gettrace_null_rc"], "20");
    EXPECT_EQ(run["settraceptr_rc"], "0");
    EXPECT_EQ(run["cpic_tl"], "3");
    EXPECT_EQ(run["init_trace"], "0");
    EXPECT_EQ(run["gettrace_rc2"], "0");
    EXPECT_EQ(run["gettrace_level2"], "3");
}

TEST(CpicTraceScenarios, SymlinkNotFollowed) {
    TempDir dir;
    std::string target = dir.file("target");
    { std::ofstream(target) << "keep\n"; }
    auto run = RunScenario({"trace_symlink", dir.path(), target},
                           {{"CPIC_TRACE", "1"}, {"CPIC_TRACE_DIR", dir.path().c_str()}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Slurp(target), "keep\n");
    struct stat st {};
    ASSERT_EQ(lstat(run["link"].c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(CpicTraceCalls, LevelChecks) {
    std::u16string name = U16(dir_.file("t1"));
    EXPECT_EQ(VUN_CMTRACE(4, name.c_str()), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(VUN_CMTRACE(-1, name.c_str()), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(Slurp(dir_.file("t1")), "");
    EXPECT_EQ(VUN_CMTRACE(2, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(VUN_CMTRACE(0, u"any"), CM_OK);
    EXPECT_EQ(VUN_CMCHANGETRACELEVEL(1), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(VUN_CMCHANGETRACELEVEL(7), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(VUN_CMCHANGETRACEFILE(name.c_str()), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(VUN_CMCHANGETRACEFILE(nullptr), CM_PARAMETER_ERROR);
    EXPECT_EQ(VUN_CMCLOSETRACEFILE(nullptr), CM_PARAMETER_ERROR);
    EXPECT_EQ(VUN_CMSetTraceFileSize(0), CM_PARAMETER_ERROR);
    EXPECT_EQ(VUN_CMSetTraceFileSize(2048), CM_PARAMETER_ERROR);
    EXPECT_EQ(VUN_CMSetTraceFileSize(1), CM_OK);
    EXPECT_EQ(VUN_CMSetTraceFileSize(2047), CM_OK);
    EXPECT_EQ(VUN_CMGETTRACEPTR(nullptr), CM_PARAMETER_ERROR);
    EXPECT_EQ(VUN_CMSETTRACEPTR(nullptr, nullptr, 1), CM_PARAMETER_ERROR);
    // A set-up asking for the level the CPI-C trace already has leaves the
    // process trace's own level alone.
    ASSERT_EQ(cpic_tl.load(), 0);
    ct_level = 2;
    CpicTrcInit(0, 0, 0, 0, u"test");
    EXPECT_EQ(ct_level.load(), 2);
    ct_level = 0;
    // A level raised without a file: closing writes no line, on no stream.
    CpicTrcInit(0, 0, 1, 0, u"test");
    ASSERT_EQ(cpic_tl.load(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(VUN_CMCLOSETRACEFILE(u"test"), CM_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cpic_tl.load(), 0);
}

// Levels at their bounds; a name of 255 units is kept, one of 256 is not; the
// path keeps 1023 units and ".old" fits behind them, one more opens nothing;
// a second VUN_CMTRACE writes its switch line and closes the first file, and
// the last close leaves no descriptor open.
TEST_F(CpicTraceCalls, BoundsOfLevelsNamesAndPaths) {
    auto fds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
    const auto open_before = fds();
    const std::string dir = dir_.path() + "/";
    ASSERT_LT(dir.size(), 250u);
    auto padded = [&](size_t units, const std::string& file) {
        return dir + std::string(units - dir.size() - file.size(), '/') + file;
    };
    const std::string n255 = padded(255, "a"), n256 = padded(256, "b");
    ASSERT_EQ(VUN_CMTRACE(3, U16(n255).c_str()), CM_OK);
    CPIC_TRACE_STATE st;
    CpicTrcGetState(&st);
    EXPECT_EQ(U8(st.name), n255);
    EXPECT_EQ(VUN_CMCHANGETRACELEVEL(4), CM_PARAMETER_ERROR);
    EXPECT_EQ(VUN_CMCHANGETRACELEVEL(-1), CM_PARAMETER_ERROR);
    ASSERT_EQ(VUN_CMTRACE(1, U16(n256).c_str()), CM_OK);
    CpicTrcGetState(&st);
    EXPECT_EQ(U8(st.name), "");
    EXPECT_EQ(U8(st.path), n256);
    EXPECT_NE(
        Slurp(dir_.file("a")).find("VUN_CMTRACE (caller): switch trace file " + n255 + "  to " + n256 + "\n"),
        std::string::npos);
    // A name without a directory goes below CPIC_TRACE_DIR: 1023 units with
    // the directory, and the ".old" behind them (too long a path for the
    // system, so the move fails and says where it went).
    const std::string long_dir = padded(1021, "");
    setenv("CPIC_TRACE_DIR", long_dir.c_str(), 1);
    ASSERT_EQ(VUN_CMCHANGETRACEFILE(u"c"), CM_OK);
    CpicTrcGetState(&st);
    const std::string p1023 = long_dir + "/c";
    EXPECT_EQ(U8(st.path), p1023);
    testing::internal::CaptureStderr();
    ASSERT_EQ(VUN_CMCHANGETRACEFILE(u"c"), CM_OK);
    // A path of 1024 units, cut to the buffer, would name another file: "c"
    // with the directory, or "d" beside "dd". None is opened, so "c" keeps
    // its lines, and the trace goes to standard error.
    ASSERT_EQ(VUN_CMCHANGETRACEFILE(u"cc"), CM_OK);
    EXPECT_EQ(cpic_tf.load(), stderr);
    unsetenv("CPIC_TRACE_DIR");
    const std::string p1024 = padded(1024, "dd");
    ASSERT_EQ(VUN_CMCHANGETRACEFILE(U16(p1024).c_str()), CM_OK);
    EXPECT_EQ(cpic_tf.load(), stderr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("rename (" + p1023 + " -> " + p1023 + ".old) failed: "), std::string::npos) << err;
    EXPECT_NE(err.find("*** ERROR => CpicTrcOpen: fopen " + p1023 + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("*** ERROR => CpicTrcOpen: fopen " + p1024.substr(0, 1023) + "\n"), std::string::npos);
    EXPECT_NE(Slurp(p1023).find("switch trace file c  to cc\n"), std::string::npos);
    EXPECT_EQ(access(dir_.file("d").c_str(), F_OK), -1);
    // A caller's stream takes a level clamped to 0..3.
    FILE* own = std::fopen(dir_.file("own").c_str(), "w");
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(VUN_CMSETTRACEPTR(own, nullptr, 4), CM_OK);
    EXPECT_EQ(cpic_tl.load(), 3);
    ASSERT_EQ(VUN_CMSETTRACEPTR(own, nullptr, -1), CM_OK);
    EXPECT_EQ(cpic_tl.load(), 0);
    ASSERT_EQ(VUN_CMCLOSETRACEFILE(u"test"), CM_OK);
    EXPECT_EQ(fds(), open_before);
}

TEST_F(CpicTraceCalls, OpenChangeLevelAndClose) {
    std::u16string name = U16(dir_.file("t2"));
    ASSERT_EQ(VUN_CMTRACE(2, name.c_str()), CM_OK);
    FILE* stream = nullptr;
    EXPECT_EQ(VUN_CMGETTRACEPTR(&stream), CM_OK);
    EXPECT_NE(stream, nullptr);
    EXPECT_EQ(tf.load(), stream);
    EXPECT_EQ(VUN_CMCHANGETRACELEVEL(7), CM_PARAMETER_ERROR);
    EXPECT_EQ(VUN_CMCHANGETRACELEVEL(3), CM_OK);
    EXPECT_EQ(ct_level.load(), 3);
    int level = 0;
    EXPECT_EQ(VUN_CMGETTRACE(&level), CM_OK);
    EXPECT_EQ(level, 3);
    EXPECT_EQ(VUN_CMGETTRACE(nullptr), CM_PARAMETER_ERROR);
    EXPECT_EQ(VUN_CMCHANGETRACELEVEL(0), CM_OK);
    EXPECT_EQ(tf.load(), nullptr);
    EXPECT_EQ(cpic_tf.load(), nullptr);
    std::string text = Slurp(dir_.file("t2"));
    ExpectOpening(text, "t2", 2, "VUN_CMTRACE");
    EXPECT_NE(text.find("set global filename to " + dir_.file("t2")), std::string::npos);
    EXPECT_NE(text.find("change trace level from 3 to 0 and close file"), std::string::npos);
}

// A level change says so at the old level 1 or more, also when the level
// stays; from level 0 it changes silently.
TEST_F(CpicTraceCalls, LevelChangeLines) {
    const std::string path = dir_.file("lv");
    ASSERT_EQ(VUN_CMTRACE(1, U16(path).c_str()), CM_OK);
    EXPECT_EQ(EntLev, 2);  // at rest again after the opening lines
    EXPECT_EQ(VUN_CMCHANGETRACELEVEL(2), CM_OK);
    EXPECT_EQ(VUN_CMCHANGETRACELEVEL(2), CM_OK);
    FILE* stream = cpic_tf.load();
    ASSERT_EQ(VUN_CMSETTRACEPTR(stream, nullptr, 0), CM_OK);
    EXPECT_EQ(VUN_CMCHANGETRACELEVEL(3), CM_OK);
    EXPECT_EQ(cpic_tl.load(), 3);
    EXPECT_EQ(ct_level.load(), 3);
    ASSERT_EQ(VUN_CMCLOSETRACEFILE(u"test"), CM_OK);
    const std::string text = Slurp(path);
    size_t at = Find(text, "VUN_CMCHANGETRACELEVEL: change trace level from 1 to 2 \n");
    Find(text, "VUN_CMCHANGETRACELEVEL: change trace level from 2 to 2 \n", at + 1);
    EXPECT_EQ(text.find("change trace level from 0"), std::string::npos) << text;
}

// A new file at level 0 (a caller's stream set at that level) opens nothing
// and goes to standard error, after the time-stamp resolution was set.
TEST_F(CpicTraceCalls, ChangeFileAtLevelZeroOpensNothing) {
    ASSERT_EQ(VUN_CMTRACE(2, U16(dir_.file("z1")).c_str()), CM_OK);
    ASSERT_EQ(VUN_CMSETTRACEPTR(cpic_tf.load(), nullptr, 0), CM_OK);
    ct_time_res = 1;
    ct_level = 3;  // raised by the process trace meanwhile: the switch puts it back to the CPI-C level
    EXPECT_EQ(VUN_CMCHANGETRACEFILE(U16(dir_.file("z2")).c_str()), CM_OK);
    EXPECT_EQ(ct_level.load(), 0);
    EXPECT_EQ(cpic_tf.load(), stderr);
    EXPECT_EQ(tf.load(), stderr);
    EXPECT_EQ(ct_time_res.load(), 10);
    EXPECT_EQ(access(dir_.file("z1").c_str(), F_OK), 0);
    EXPECT_EQ(access(dir_.file("z2").c_str(), F_OK), -1);
    EXPECT_EQ(Slurp(dir_.file("z1")).find("switch trace file"), std::string::npos);
}

// A file that cannot be created: the trace goes to standard error, which no
// later call closes.
TEST_F(CpicTraceCalls, FileThatCannotBeCreatedGoesToStandardError) {
    const std::string path = dir_.file("missing/t");
    testing::internal::CaptureStderr();
    EXPECT_EQ(VUN_CMTRACE(2, U16(path).c_str()), CM_OK);
    EXPECT_EQ(cpic_tf.load(), stderr);
    EXPECT_EQ(tf.load(), stderr);
    EXPECT_EQ(VUN_CMCHANGETRACEFILE(U16(path).c_str()), CM_OK);
    EXPECT_EQ(cpic_tf.load(), stderr);
    EXPECT_EQ(VUN_CMCHANGETRACEFILE(u""), CM_OK);  // the trace library's standard error, without a line
    EXPECT_EQ(cpic_tf.load(), stderr);
    EXPECT_EQ(VUN_CMCLOSETRACEFILE(u"test"), CM_OK);
    EXPECT_EQ(cpic_tf.load(), nullptr);
    // Standard error is still open, descriptor and stream.
    const bool fd_open = fcntl(STDERR_FILENO, F_GETFD) != -1;
    const bool writes = std::fputs("still open\n", stderr) != EOF && std::fflush(stderr) == 0;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fd_open);
    EXPECT_TRUE(writes);
    // The same name again moves no file aside: there is none, and that is no failure to report.
    EXPECT_EQ(err.find("failed: errno"), std::string::npos) << err;
    // The trace library says so and falls back itself; the opening lines follow.
    size_t at = Find(err, "*** ERROR => CTrcOpen: fopen " + path + "\n");
    at = Find(err, "opened by VUN_CMTRACE (version=753.2024.07.29)", at);
    at = Find(err, "VUN_CMTRACE: set global filename to " + path + "\n", at);
    at = Find(err, "*** ERROR => CTrcOpen: fopen " + path + "\n", at);
    at = Find(err, "opened by VUN_CMCHANGETRACEFILE", at);
    at = Find(err, "VUN_CMCLOSETRACEFILE: Trace File closed by test \n", at);
    Find(err, "still open\n", at);
    EXPECT_EQ(err.find("CpicTrcOpen: fopen"), std::string::npos);
}

// The lines each call writes, into the file that is open at the time; names
// longer than 80 characters are cut to 80.
TEST_F(CpicTraceCalls, CallLines) {
    const std::string first = dir_.file("t8");
    const std::string second = dir_.file(std::string(90, 'n'));
    const std::string third = dir_.file("t8c");
    ASSERT_EQ(VUN_CMTRACE(2, U16(first).c_str()), CM_OK);
    FILE* stream = nullptr;
    ASSERT_EQ(VUN_CMGETTRACEPTR(&stream), CM_OK);
    char pointer[64];
    std::snprintf(pointer, sizeof pointer, "%lx", reinterpret_cast<unsigned long>(stream));
    EXPECT_EQ(VUN_CMGETTRACEPTR(nullptr), CM_PARAMETER_ERROR);
    EXPECT_EQ(VUN_CMSETTRACEPTR(nullptr, u"none", 2), CM_PARAMETER_ERROR);
    ASSERT_EQ(VUN_CMCHANGETRACEFILE(U16(second).c_str()), CM_OK);
    FILE* own = std::fopen(third.c_str(), "w");
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(VUN_CMSETTRACEPTR(own, u"own stream", 9), CM_OK);  // the level is clamped to 3
    const std::string fourth = dir_.file("t8d");
    FILE* unnamed = std::fopen(fourth.c_str(), "w");
    ASSERT_NE(unnamed, nullptr);
    ASSERT_EQ(VUN_CMSETTRACEPTR(unnamed, nullptr, 2), CM_OK);  // a switch line without " to"
    ASSERT_EQ(VUN_CMCLOSETRACEFILE(u"tester"), CM_OK);
    struct Case {
        std::string file, line;
    } cases[] = {
        {first, std::string("VUN_CMGETTRACEPTR: trace file pointer = ") + pointer + "\n"},
        {first, "VUN_CMGETTRACEPTR: trace file pointer = <NULL>\n"},
        {first, "VUN_CMSETTRACEPTR: trace file pointer = <NULL>\n"},
        {first, "VUN_CMCHANGETRACEFILE: Close current trace file.\n"},
        {first, "VUN_CMCHANGETRACEFILE: New trace file name  " + second.substr(0, 80) + "\n"},
        {second, "VUN_CMCHANGETRACEFILE: set global filename to  " + second.substr(0, 80) + "\n"},
        {second, "VUN_CMSETTRACEPTR (caller): switch trace file " + second + "  to own stream\n"},
        {third, "VUN_CMSETTRACEPTR: write trace to own stream\n"},
        {third, "VUN_CMSETTRACEPTR: set trace level to 3\n"},
        {third, "VUN_CMSETTRACEPTR (caller): switch trace file " + second + " \n"},
        {fourth, "VUN_CMSETTRACEPTR: set trace level to 2\n"},
        {fourth, "VUN_CMCLOSETRACEFILE: Trace Level set to 0 \n"},
        {fourth, "VUN_CMCLOSETRACEFILE: Trace File closed by tester \n"},
    };
    for (const Case& c : cases) {
        const std::string text = Slurp(c.file);
        EXPECT_NE(text.find(c.line), std::string::npos) << c.line << "in " << c.file << ":\n" << text;
    }
}

TEST_F(CpicTraceCalls, ChangeFileSameNameKeepsOld) {
    std::u16string name = U16(dir_.file("t3"));
    ASSERT_EQ(VUN_CMTRACE(2, name.c_str()), CM_OK);
    CpicTrc(2, u"first contents\n");
    {
        // A time stamp due on every line must not fall inside the switch line.
        const trace_test::StampOnEveryLine stamps;
        ASSERT_EQ(VUN_CMCHANGETRACEFILE(name.c_str()), CM_OK);
    }
    CpicTrc(2, u"second contents\n");
    VUN_CMCLOSETRACEFILE(u"test");
    std::string old = Slurp(dir_.file("t3.old"));
    std::string now = Slurp(dir_.file("t3"));
    EXPECT_NE(old.find("first contents"), std::string::npos);
    std::string path = dir_.file("t3");
    EXPECT_NE(old.find("VUN_CMCHANGETRACEFILE (caller): switch trace file " + path + "  to " + path + "\n"),
              std::string::npos);
    EXPECT_EQ(now.find("first contents"), std::string::npos);
    EXPECT_NE(now.find("second contents"), std::string::npos);
    ExpectOpening(now, "t3", 2, "VUN_CMCHANGETRACEFILE");
    EXPECT_NE(now.find("Trace File closed by test"), std::string::npos);
}

// A directory in the way of ".old": both failures are reported and the fresh file still opens.
TEST_F(CpicTraceCalls, ChangeFileSameNameOldBlocked) {
    std::string path = dir_.file("t6");
    ASSERT_EQ(mkdir((path + ".old").c_str(), 0700), 0);
    { std::ofstream(path + ".old/keep") << "x\n"; }
    std::u16string name = U16(path);
    ASSERT_EQ(VUN_CMTRACE(2, name.c_str()), CM_OK);
    CpicTrc(2, u"first contents\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(VUN_CMCHANGETRACEFILE(name.c_str()), CM_OK);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("unlink(" + path + ".old) failed: errno = 21\n"), std::string::npos) << err;
    EXPECT_NE(err.find("rename (" + path + " -> " + path + ".old) failed: errno = 21\n"), std::string::npos)
        << err;
    VUN_CMCLOSETRACEFILE(u"test");
    std::string now = Slurp(path);
    EXPECT_EQ(now.find("first contents"), std::string::npos);
    ExpectOpening(now, "t6", 2, "VUN_CMCHANGETRACEFILE");
}

TEST_F(CpicTraceCalls, ChangeFileOtherNameTruncatesNew) {
    { std::ofstream(dir_.file("t5")) << "stale text\n"; }
    std::u16string first = U16(dir_.file("t4"));
    std::u16string second = U16(dir_.file("t5"));
    ASSERT_EQ(VUN_CMTRACE(1, first.c_str()), CM_OK);
    CpicTrc(1, u"in t4\n");
    ASSERT_EQ(VUN_CMCHANGETRACEFILE(second.c_str()), CM_OK);
    VUN_CMCLOSETRACEFILE(u"test");
    std::string t4 = Slurp(dir_.file("t4"));
    EXPECT_NE(t4.find("in t4"), std::string::npos);
    EXPECT_NE(t4.find(" to " + dir_.file("t5")), std::string::npos);
    EXPECT_EQ(Slurp(dir_.file("t5")).find("stale text"), std::string::npos);
    EXPECT_EQ(Slurp(dir_.file("t4.old")), "");
}

// A name with either separator is the path as it stands: CPIC_TRACE_DIR
// applies only to a bare name.
TEST_F(CpicTraceCalls, NameWithSeparatorIgnoresDirectory) {
    TempDir other;
    setenv("CPIC_TRACE_DIR", other.path().c_str(), 1);
    // The backslash name is relative: it is opened in the working folder.
    struct InDir {
        std::filesystem::path was = std::filesystem::current_path();
        explicit InDir(const std::string& dir) { std::filesystem::current_path(dir); }
        ~InDir() { std::filesystem::current_path(was); }
    } in_dir(dir_.path());
    struct Case {
        std::string name, path, file;
    } const cases[] = {{dir_.file("t6"), dir_.file("t6"), dir_.file("t6")},
                       {"t7\\x", "t7\\x", dir_.file("t7\\x")},
                       {"t8", other.file("t8"), other.file("t8")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(VUN_CMTRACE(1, U16(c.name).c_str()), CM_OK);
        CPIC_TRACE_STATE st;
        CpicTrcGetState(&st);
        EXPECT_EQ(cpictest::U8(st.path), c.path);
        VUN_CMCLOSETRACEFILE(u"test");
        EXPECT_NE(Slurp(c.file), "");
    }
    unsetenv("CPIC_TRACE_DIR");
}

#define CPIC_TEST_LINE                                                                        \
    u"writer %d line %d "                                                                     \
    u"......................................................................................" \
    u"........................\n"

int CountLines(const std::string& text, const std::string& needle) {
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// One rotation at 1 MiB while eight threads write: every line lands in the
// full file or in the fresh one.
TEST_F(CpicTraceCalls, RotationLosesNoLine) {
    std::u16string name = U16(dir_.file("rot"));
    ASSERT_EQ(VUN_CMTRACE(2, name.c_str()), CM_OK);
    ASSERT_EQ(VUN_CMSetTraceFileSize(1), CM_OK);
    constexpr int kThreads = 8;
    constexpr int kLines = 1200;  // about 1.5 MiB: one rotation
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) CpicTrc(2, CPIC_TEST_LINE, t, i);
        });
    }
    for (auto& th : threads) th.join();
    VUN_CMCLOSETRACEFILE(u"test");
    std::string old = Slurp(dir_.file("rot.old"));
    std::string now = Slurp(dir_.file("rot"));
    ASSERT_EQ(CountLines(old, "DpTrc: maximum file size reached"), 1);
    EXPECT_EQ(CountLines(now, "DpTrc: maximum file size reached"), 0);
    EXPECT_EQ(CountLines(old, "writer ") + CountLines(now, "writer "), kThreads * kLines);
    EXPECT_NE(now.find("CpicFileSizeHook: name of trace file " + dir_.file("rot")), std::string::npos);
    ExpectOpening(now, "rot", 2, "VUN_CMCHANGETRACEFILE");
}

// 2.5 MiB of trace rotate twice; each full file ends just past the limit. A
// name too long to keep (256 units or more) rotates under the path it was
// opened with, not into a file without a name.
TEST_F(CpicTraceCalls, RotatedEachTimePastLimit) {
    const std::string dir = dir_.path() + "/";
    for (const std::string& path : {dir + "big", dir + std::string(256 - dir.size() - 3, '/') + "big"}) {
        SCOPED_TRACE(path.size());
        // Both names are one file: each row starts without the other's.
        std::filesystem::remove(dir_.file("big"));
        std::filesystem::remove(dir_.file("big.old"));
        ASSERT_EQ(VUN_CMTRACE(1, U16(path).c_str()), CM_OK);
        ASSERT_EQ(VUN_CMSetTraceFileSize(1), CM_OK);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 16500; ++i) CpicTrc(1, CPIC_TEST_LINE, 0, i);
        EXPECT_NE(cpic_tf.load(), stderr);
        VUN_CMCLOSETRACEFILE(u"test");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(err.empty()) << err.substr(0, 400);
        struct stat st {};
        ASSERT_EQ(stat(dir_.file("big.old").c_str(), &st), 0);
        EXPECT_GT(st.st_size, 1048576);
        EXPECT_LT(st.st_size, 1048576 + 1024);
        std::string old = Slurp(dir_.file("big.old"));
        ExpectOpening(old, "big", 1, "VUN_CMCHANGETRACEFILE");  // the second generation
        EXPECT_NE(old.find("CpicFileSizeHook: name of trace file"), std::string::npos);
        EXPECT_EQ(CountLines(old, "writer 0 line 0 "), 0);
        EXPECT_NE(Slurp(dir_.file("big")).find("writer 0 line 16499 "), std::string::npos);
    }
}

// A stream that is not the trace file passing the limit: standard error as
// the trace (its file could not be created) or a conversation's own file. No
// switch follows, so standard error gets no file header per line and the
// trace file is not moved aside for another's size; the trace file still
// moves at its own limit, standard error's included once a file opens.
TEST_F(CpicTraceCalls, OnlyTheTraceFileMovesAtTheLimit) {
    struct Case {
        const char* name;
        bool trace_to_stderr;
    } cases[] = {{"standard error is the trace", true}, {"a conversation's own file", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir_.file("lim"), own_path = dir_.file("own");
        std::filesystem::remove(file + ".old");
        const std::string full(1100000, 'x');
        testing::internal::CaptureStderr();
        FILE* own = std::fopen(own_path.c_str(), "w");
        ASSERT_NE(own, nullptr);
        FILE* grown = c.trace_to_stderr ? stderr : own;
        std::fputs(full.c_str(), grown);
        std::fflush(grown);
        ASSERT_EQ(VUN_CMTRACE(1, U16(c.trace_to_stderr ? dir_.file("missing/lim") : file).c_str()), CM_OK);
        ASSERT_EQ(VUN_CMSetTraceFileSize(1), CM_OK);
        FILE* trace = cpic_tf.load();
        if (!c.trace_to_stderr) {
            // The trace file itself at the limit, not past it.
            const std::string pad(size_t(1048576 - std::ftell(trace)), '.');
            std::fputs(pad.c_str(), trace);
            std::fflush(trace);
        }
        for (int i = 0; i < 5; ++i) CpicTraceTo{grown, 1}.Line(1, u"grown line %d\n", i);
        EXPECT_EQ(cpic_tf.load(), trace);
        EXPECT_EQ(access((file + ".old").c_str(), F_OK), -1);
        if (c.trace_to_stderr) {
            // Closed, the limit stays off for a line to no stream; a file gets it back.
            VUN_CMCLOSETRACEFILE(u"test");
            CpicTraceTo{nullptr, 1}.Line(1, u"grown line %d\n", 5);
            EXPECT_EQ(VUN_CMTRACE(1, U16(file).c_str()), CM_OK);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        std::fclose(own);
        const std::string text = c.trace_to_stderr ? err : Slurp(own_path);
        EXPECT_EQ(CountLines(text, "opened by"), c.trace_to_stderr ? 1 : 0);
        EXPECT_EQ(CountLines(text, "grown line "), c.trace_to_stderr ? 6 : 5);
        EXPECT_EQ(CountLines(text, "maximum file size reached"), c.trace_to_stderr ? 1 : 5);
        for (int i = 0; i < 9000; ++i) CpicTrc(1, CPIC_TEST_LINE, 0, i);
        VUN_CMCLOSETRACEFILE(u"test");
        EXPECT_NE(Slurp(file + ".old").find("DpTrc: maximum file size reached"), std::string::npos);
        DpTrcRmFileSizeHook();
    }
}

// SNC traces under its own mutex while another thread switches files under
// the trace lock: the hand-over must not wait for SNC's mutex.
TEST_F(CpicTraceCalls, SncHandOverWithoutDeadlock) {
    std::u16string a = U16(dir_.file("sa")), b = U16(dir_.file("sb"));
    ASSERT_EQ(VUN_CMTRACE(2, a.c_str()), CM_OK);
    std::atomic<bool> done{false};
    std::thread watchdog([&done] {
        for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
            std::fprintf(stderr, "deadlock between the SNC hand-over and SNC's trace\n");
            _exit(1);
        }
    });
    std::thread snc([] {
        unsigned char first = 0xEE;
        CpicSncFuncs()->Init(0, nullptr, &first);
        unsigned char available = 0xEE;
        for (int i = 0; i < 3000; ++i) CpicSncFuncs()->Init(0, nullptr, &available);
        EXPECT_EQ(available, first);
    });
    for (int i = 0; i < 300; ++i) ASSERT_EQ(VUN_CMCHANGETRACEFILE(i % 2 == 0 ? b.c_str() : a.c_str()), CM_OK);
    snc.join();
    done = true;
    watchdog.join();
    unsigned char available = 1;
    CpicSncFuncs()->Init(0, nullptr, &available);  // its line goes to the current file
    VUN_CMCLOSETRACEFILE(u"test");
    EXPECT_NE(Slurp(dir_.file("sa")).find("<<- SncInit()=="), std::string::npos);
}

// A located line, or a line to a followed stream, whose writer waits for the
// trace lock while the stream is switched lands in the new stream: the writer
// reads the stream under the lock, never the closed one it would have found
// before.
TEST_F(CpicTraceCalls, LocatedLineWaitingForSwitchGoesToNewStream) {
    CONV_PROTO* slot = TakeSlot();
    ASSERT_NE(slot, nullptr);
    struct Case {
        const char* name;
        void (*write)(CONV_PROTO*);
    } cases[] = {
        {"error", [](CONV_PROTO*) { CpicTrcErrAt(kCpicCallModule, 1, u"%s\n", u"waiting line"); }},
        {"warning", [](CONV_PROTO*) { CpicTrcWarnAt(kCpicCallModule, 1, u"%s\n", u"waiting line"); }},
        {"slot error", [](CONV_PROTO* s) { CpicSlotErr(s, 1, u"%s\n", u"waiting line"); }},
        {"slot warning", [](CONV_PROTO* s) { CpicSlotWarn(s, 1, u"%s\n", u"waiting line"); }},
        {"followed stream, line",
         [](CONV_PROTO*) {
             CpicTraceTo{nullptr, 1, &cpic_tf}.Line(1, u"%s\n", u"waiting line");
         }},
        {"followed stream, error",
         [](CONV_PROTO* s) {
             CpicTraceTo{nullptr, 1, &s->trace_file}.Error(kCpicEngineModule, 1, u"%s\n", u"waiting line");
         }},
        {"followed stream, warning",
         [](CONV_PROTO*) {
             CpicTraceTo{nullptr, 1, &cpic_tf}.Warn(kCpicEngineModule, 1, u"%s\n", u"waiting line");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = dir_.file("w1"), second = dir_.file("w2");
        ASSERT_EQ(VUN_CMTRACE(1, U16(first).c_str()), CM_OK);
        // Opened before the first file closes, so it cannot take the closed
        // stream's memory.
        FILE* own = std::fopen(second.c_str(), "w");
        ASSERT_NE(own, nullptr);
        DpLock();
        std::atomic<pid_t> tid{0};
        std::thread writer([&tid, &c, slot] {
            tid = gettid();
            c.write(slot);
        });
        while (tid.load() == 0 || !cpictest::ThreadSleeps(tid.load())) std::this_thread::yield();
        EXPECT_EQ(VUN_CMSETTRACEPTR(own, u"own", 1), CM_OK);
        DpUnlock();
        writer.join();
        VUN_CMCLOSETRACEFILE(u"test");
        EXPECT_EQ(Slurp(first).find("waiting line"), std::string::npos);
        EXPECT_NE(Slurp(second).find("waiting line"), std::string::npos);
    }
    STIInitConvProto(slot, 1);
}

// A slot's trace kept across its reset follows the CPI-C stream through a
// switch, and keeps a stream of the slot's own when the slot is taken again.
TEST_F(CpicTraceCalls, SlotTraceKeptAcrossReset) {
    CONV_PROTO* slot = TakeSlot();
    ASSERT_NE(slot, nullptr);
    const std::string first = dir_.file("k1"), second = dir_.file("k2"), own_path = dir_.file("k3");
    ASSERT_EQ(VUN_CMTRACE(2, U16(first).c_str()), CM_OK);
    const CpicTraceTo followed = CpicSlotTraceKept(slot);
    FILE* own = std::fopen(own_path.c_str(), "w");
    ASSERT_NE(own, nullptr);
    FILE* next = std::fopen(second.c_str(), "w");
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(VUN_CMSETTRACEPTR(next, u"next", 2), CM_OK);  // closes the first file
    followed.Line(2, u"followed line\n");
    DpLock();
    slot->trace_file = own;
    DpUnlock();
    const CpicTraceTo kept = CpicSlotTraceKept(slot);
    STIInitConvProto(slot, 1);
    DpLock();
    slot->trace_file = cpic_tf.load();  // as a new conversation takes it
    DpUnlock();
    kept.Line(2, u"kept line\n");
    VUN_CMCLOSETRACEFILE(u"test");
    std::fclose(own);
    EXPECT_NE(Slurp(second).find("followed line"), std::string::npos);
    EXPECT_EQ(Slurp(second).find("kept line"), std::string::npos);
    EXPECT_NE(Slurp(own_path).find("kept line"), std::string::npos);
}

std::atomic<FILE*> fake_snc_stream{nullptr};
std::atomic<int> fake_snc_calls{0};

// Every stream change reaches SNC, the close included.
TEST_F(CpicTraceCalls, SncGetsEveryStream) {
    CPIC_SNC_FUNCS fake = cpic_snc_builtin;
    fake.SetTraceFile = [](FILE* f) {
        fake_snc_stream = f;
        ++fake_snc_calls;
        return 0;
    };
    CpicSetSncFuncs(&fake);
    std::u16string a = U16(dir_.file("s1")), b = U16(dir_.file("s2"));
    ASSERT_EQ(VUN_CMTRACE(1, a.c_str()), CM_OK);
    EXPECT_EQ(fake_snc_stream.load(), cpic_tf.load());
    ASSERT_EQ(VUN_CMCHANGETRACEFILE(b.c_str()), CM_OK);
    EXPECT_EQ(fake_snc_stream.load(), cpic_tf.load());
    EXPECT_NE(fake_snc_stream.load(), nullptr);
    VUN_CMCLOSETRACEFILE(u"test");
    EXPECT_EQ(fake_snc_stream.load(), nullptr);
    EXPECT_EQ(tf.load(), nullptr);
    CpicSetSncFuncs(nullptr);
    EXPECT_EQ(CpicSncFuncs(), &cpic_snc_builtin);
}

}  // namespace
