// The start of SNC, one fresh process per case (the runner next to this
// program), against MIT's library and, for credentials, a throw-away KDC.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "krb5_realm.h"
#include "snc/snc_internal.h"
#include "support/temp_dir.h"

namespace {

using Env = std::vector<std::pair<std::string, const char*>>;

// Takes the directory from the running binary and not from the working directory, so the runner
// and the shims are found wherever the test is started. readlink() writes no terminating zero; the
// count it returns sets the length. When it fails, the path is empty, rfind() gives npos and the
// result is an empty string.
std::string ProgramDir() {
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? size_t(n) : 0);
    return path.substr(0, path.rfind('/'));
}

// Maps a short name to a shim library beside the program: "v1" becomes
// <dir>/snc_shims/libsnc_shim_v1.so. The result is a temporary. Where only its c_str() goes into
// an Env, it has to live until Start() returns, which holds when both stand in the same full
// expression.
std::string ShimPath(const char* name) { return ProgramDir() + "/snc_shims/libsnc_shim_" + name + ".so"; }

// What one runner left behind: its raw stdout in out, its raw stderr in trace, and in state the
// key=value lines that Start() picked out of stdout. Step results such as "init:0 rc=0 avail=1"
// stay in out and have to be searched for there.
struct StartRun {
    std::map<std::string, std::string> state;
    std::string out;
    std::string trace;
    // A key the runner did not print gives "<missing>", so a comparison fails with a readable
    // value, and the lookup adds nothing to the map as std::map's own operator[] would.
    std::string operator[](const std::string& key) const {
        auto it = state.find(key);
        return it == state.end() ? "<missing>" : it->second;
    }
};

// Reads a file from its beginning and closes the descriptor, so a descriptor can be passed here
// once. The seek is needed because the child wrote through a duplicate of the same open file,
// which leaves the shared offset at the end. A read error ends the loop like the end of the file
// does.
std::string Slurp(int fd) {
    std::string s;
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
    close(fd);
    return s;
}

// Starts the runner with the steps; every SNC variable not named is unset.
StartRun Start(const std::vector<std::string>& steps, const Env& env = {}) {
    std::string out_path = vuntest::TempPattern("snc_run_out");
    std::string err_path = vuntest::TempPattern("snc_run_err");
    // mkstemp() replaces the pattern inside the string, which is why the strings are not const.
    // The names are unlinked right after; the files live on through the descriptors and vanish
    // with the last one, also when a test ends early. Plain files, unlike pipes, cannot block a
    // runner that writes a lot before the parent reads.
    int out_fd = mkstemp(out_path.data());
    int err_fd = mkstemp(err_path.data());
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    std::string runner = ProgramDir() + "/snc_start_runner";
    // Writes out pending stdio text before the process is doubled, so the child starts with no
    // unwritten copy of it.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        for (const char* v : {"SNC_LIB", "SNC_LIB_64", "SNC_LIB_2", "SNC_LIB_64_2", "SNC_LIB_3", "SNC_LIB_4",
                              "SNC_REF_WATERMARK", "SNC_CTX_LIFETIME", "SNC_QOP", "snc_gssapi_lib",
                              "snc_data_protection_max", "snc_data_protection_min", "snc_data_protection_use",
                              "snc_identity_as", "snc_identity_ms", "snc_enable", "VUNCRYPTOLIB"})
            unsetenv(v);
        // Tickets a runner gets stay in that runner: other principals in the
        // shared cache would stand in the way of the next one's.
        setenv("KRB5CCNAME", "MEMORY:runner", 1);
        // Runs after the unsetting and after KRB5CCNAME, so what a case names wins over both.
        // Entries are applied in order and a later one for the same name replaces the earlier;
        // WhatEachProgramTypeNeeds relies on this when it appends a second snc_enable. A null
        // value removes the variable, also one inherited from the test's environment.
        for (const auto& [k, v] : env) v != nullptr ? setenv(k.c_str(), v, 1) : unsetenv(k.c_str());
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // argv borrows the characters of runner and steps, which both outlive the execv() call.
        // The array has to end with a null pointer, and its first entry is the program path
        // itself.
        std::vector<char*> argv{const_cast<char*>(runner.c_str())};
        for (const std::string& s : steps) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv() failed. _exit() skips the exit handlers and stdio buffers
        // copied from the test process, and 127 makes the exit status check in the parent fail.
        _exit(127);
    }
    int status = 0;
    // The runner has to be finished before its files are read, otherwise the output could be cut
    // short.
    waitpid(pid, &status, 0);
    StartRun run;
    run.out = Slurp(out_fd);
    run.trace = Slurp(err_fd);
    // The runner exits with 0 even when a step in it returns an error; such errors are in its
    // output. This catches a crash or a runner that could not be started. It is an EXPECT because
    // googletest's fatal assertions cannot be used in a function that returns a value.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.out << run.trace;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        // A line counts as state when it has a '=' and no space: "qop=3,3,3" is stored under qop,
        // while "init:0 rc=0 avail=1" is passed over. The split is at the first '=', so a value
        // may hold more of them. When a key is printed again, the later value stays.
        size_t eq = line.find('=');
        if (eq != std::string::npos && line.find(' ') == std::string::npos)
            run.state[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return run;
}

// The trace without the "[Thr <id>] " that begins each line.
std::string WithoutThreadIds(const std::string& text) {
    // Needed where a searched text runs over a line break, because the prefix of the second line
    // would otherwise stand in the middle of it.
    return std::regex_replace(text, std::regex("\\[Thr [0-9]+\\] "), "");
}

// Counts overlapping matches too, since the search goes on one character after the last hit: "aa"
// is found twice in "aaa".
int Occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Cases that need no credentials. The variable is set once in the test process before the first of
// them, and the runners inherit it because Start() leaves KRB5_CONFIG alone, so Kerberos works on
// an empty configuration whatever the machine has.
class SncStart : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("KRB5_CONFIG", "/dev/null", 1); }
};

// A second start answers with the result of the first, whichever program type it names; after a
// stop the next start does the full work again. The second start is tried with the same type and
// with two others.
TEST_F(SncStart, SecondStartReturnsAtOnceAndStopStartsOver) {
    for (const char* second : {"init:0", "init:5", "init:9"}) {
        StartRun r = Start({"init:0", second, "done", "init:9"});
        EXPECT_NE(r.out.find("init:0 rc=0 avail=1\n" + std::string(second) + " rc=0 avail=1\n"),
                  std::string::npos)
            << r.out;
        // One line per real start: the first init:0 and the init:9 after the stop. A count of 3
        // would mean that the start in between had done the work again.
        EXPECT_EQ(Occurrences(r.trace, "Initializing Secure Network Communication (SNC)"), 2) << r.trace;
        // The state comes from the end of the run, so it shows the type of the start after the
        // stop and not that of the first or second one.
        EXPECT_EQ(r["prg"], "9");
        EXPECT_EQ(r["sec_avail"], "1");
        EXPECT_NE(r.trace.find("Linux x86_64 (glibc) (mt,ascii,VUN_UC/size_t/void* = 16/64/64)"),
                  std::string::npos);
    }
}

// 10 and -1 lie just outside the program types 0 to 9 that the other cases start. All three calls
// return -7 and leave the process not started, with no adapter loaded.
TEST_F(SncStart, BadArgumentsChangeNothing) {
    StartRun r = Start({"init:10", "init:null", "init:-1"});
    // The searched text stops after the rc of init:null, so nothing is required of what that step
    // prints behind it.
    EXPECT_NE(r.out.find("init:10 rc=-7 avail=238\ninit:null rc=-7"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("init:-1 rc=-7 avail=238"), std::string::npos) << r.out;
    EXPECT_EQ(r["initialized"], "0");
    EXPECT_EQ(r["ads"], "0");
    // After a start, the stored result stays that start's.
    r = Start({"init:0", "init:10"});
    EXPECT_EQ(r["init_rc"], "0");
    EXPECT_EQ(r["initialized"], "1");
}

TEST_F(SncStart, EnvironmentSettings) {
    struct Case {
        const char* name;
        const char* value;
        const char* key;
        const char* expected;
    };
    // The watermark is held between 600 and 21600 seconds, and text that is no number gives 600. A
    // lifetime of 0 stays, a negative one becomes -1, and one too large for a signed 32-bit number
    // becomes 2147483647. A positive lifetime below the watermark plus 10 is raised to that sum:
    // 100 becomes 610, while 611 is kept. SNC_QOP from 1 to 3 sets minimum and default level and
    // leaves the maximum at 3; the other values give 3,3,3.
    const Case cases[] = {
        {"SNC_REF_WATERMARK", "300", "watermark", "600"},
        {"SNC_REF_WATERMARK", "30000", "watermark", "21600"},
        {"SNC_REF_WATERMARK", "1200", "watermark", "1200"},
        {"SNC_REF_WATERMARK", "x", "watermark", "600"},
        {"SNC_REF_WATERMARK", "21599", "watermark", "21599"},
        {"SNC_REF_WATERMARK", "21600", "watermark", "21600"},
        {"SNC_REF_WATERMARK", "599", "watermark", "600"},
        {"SNC_CTX_LIFETIME", "", "lifetime", "-1"},
        {"SNC_CTX_LIFETIME", "611", "lifetime", "611"},
        {"SNC_CTX_LIFETIME", "1000", "lifetime", "1000"},
        {"SNC_CTX_LIFETIME", "2147483648", "lifetime", "2147483647"},
        {"SNC_CTX_LIFETIME", "-5", "lifetime", "-1"},
        {"SNC_CTX_LIFETIME", "0", "lifetime", "0"},
        {"SNC_CTX_LIFETIME", "100", "lifetime", "610"},
        {"SNC_QOP", "2", "qop", "2,2,3"},
        {"SNC_QOP", "0", "qop", "3,3,3"},
        {"SNC_QOP", "7", "qop", "3,3,3"},
        {"SNC_QOP", "1", "qop", "1,1,3"},
        {"SNC_QOP", "4", "qop", "3,3,3"},
    };
    // One runner per row, because the settings are looked at in what a single start leaves behind.
    for (const Case& c : cases) {
        StartRun r = Start({"init:0"}, {{c.name, c.value}});
        EXPECT_EQ(r[c.key], c.expected) << c.name << "=" << c.value;
    }
    // The lifetime asked for stays above a raised watermark.
    StartRun r = Start({"init:0"}, {{"SNC_REF_WATERMARK", "1200"}, {"SNC_CTX_LIFETIME", "100"}});
    // 1200 + 10 = 1210, so the lower bound moves with the watermark in force and is not a constant
    // 610.
    EXPECT_EQ(r["lifetime"], "1210");
}

// Works out the three protection levels that result from the profile parameters, which the runner
// takes from environment variables with '_' where the parameter name has '/'. Type 9 follows them;
// type 0 ignores them and keeps 3,3,3.
TEST_F(SncStart, ProtectionParametersByProgramType) {
    const char* max = "snc_data_protection_max";
    const char* min = "snc_data_protection_min";
    const char* use = "snc_data_protection_use";
    struct Case {
        const char* type;
        Env env;
        const char* qop;  // minimum, default, maximum
    };
    // The maximum is held in 1 to 3 first: -2 gives 1 and 9 gives 3; a leading zero, plus sign or
    // white space does not disturb the number. Then the minimum is brought under that maximum and
    // the default between the two. With max=2 and min=3 the minimum falls to 2, giving 2,2,2; with
    // min=2 and use=1 the default rises to 2, giving 2,2,3; with max=2, min=1 and use=3 it falls
    // to 2, giving 1,2,2.
    const Case cases[] = {
        {"init:9", {{max, "1"}}, "1,1,1"},
        {"init:9", {{max, "-2"}}, "1,1,1"},
        {"init:9", {{max, "9"}}, "3,3,3"},
        {"init:9", {{max, "02"}}, "2,2,2"},
        {"init:9", {{max, "+2"}}, "2,2,2"},
        {"init:9", {{max, " \t2"}}, "2,2,2"},
        {"init:0", {{max, "1"}}, "3,3,3"},
        {"init:0", {{min, "1"}, {use, "2"}}, "3,3,3"},
        // The minimum is held below the maximum and above 1; the default
        // between the two.
        {"init:9", {{min, "2"}}, "2,3,3"},
        {"init:9", {{max, "2"}, {min, "3"}}, "2,2,2"},
        {"init:9", {{min, "0"}}, "1,3,3"},
        {"init:9", {{min, "2"}, {use, "1"}}, "2,2,3"},
        {"init:9", {{max, "2"}, {min, "1"}, {use, "3"}}, "1,2,2"},
        {"init:9", {{min, "1"}, {use, "1"}}, "1,1,3"},
        // SNC_QOP gives the defaults of minimum and default level.
        {"init:9", {{"SNC_QOP", "2"}}, "2,2,3"},
        {"init:9", {{"SNC_QOP", "1"}, {use, "2"}}, "1,2,3"},
        {"init:9", {{"SNC_QOP", "2"}, {min, "3"}}, "3,3,3"},
        {"init:9", {{"SNC_QOP", "2"}, {max, "1"}}, "1,1,1"},
    };
    for (const Case& c : cases) {
        // The row has no name of its own, so a failure is labelled with what was set, such as
        // "init:9 snc_data_protection_max=1".
        std::string what = c.type;
        for (const auto& [k, v] : c.env) what += std::string(" ") + k + "=" + v;
        StartRun r = Start({c.type}, c.env);
        EXPECT_EQ(r["qop"], c.qop) << what;
        // The first adapter's own levels equal the general ones here because the library loaded
        // does not lower them. FurtherSlots has the case where a weak adapter makes the two
        // differ.
        EXPECT_EQ(r["desc0"], c.qop) << what;
    }
    // Type 0 says that it ignores each setting; type 9 traces what it took.
    StartRun r;
    // One parameter alone is enough to bring the line, and the start after the loop shows that
    // without a parameter it stays away.
    for (const char* name : {max, min, use}) {
        r = Start({"init:0"}, {{name, "1"}});
        EXPECT_NE(r.trace.find("snc/data_protection/* ignored by program type 0"), std::string::npos)
            << name << r.trace;
    }
    r = Start({"init:0"});
    EXPECT_EQ(r.trace.find("ignored by program type 0"), std::string::npos) << r.trace;
    r = Start({"init:9"}, {{"snc_data_protection_max", "2"}});
    EXPECT_NE(r.trace.find("SncInit():   found snc/data_protection/max=2, using 2 (Integrity Level)"),
              std::string::npos)
        << r.trace;
    r = Start({"init:9"}, {{"snc_data_protection_min", "1"}});
    // A minimum of 1 lowers neither the default nor the maximum, so both stay at 3. The value is
    // accepted, but with a warning in the trace.
    EXPECT_EQ(r["qop"], "1,3,3");
    EXPECT_NE(r.trace.find("WARNING: snc/data_protection/min=1"), std::string::npos) << r.trace;
}

// Follows where the name of each library comes from. The src values seen here are 5 for the
// profile parameter, 2 for SNC_LIB_64, 4 for SNC_LIB, 6 for a name given through the setter, 1 for
// the built-in libgssapi_krb5.so.2 and 0 for a slot without a name. Slots count from 0 while the
// variables and trace lines count from 1, so slot 1 belongs to SNC_LIB_2 and "Library #2".
TEST_F(SncStart, LibraryNameSources) {
    StartRun r = Start({"init:0"},
                       {{"SNC_LIB_64", "/nonexistent/lib64.so"}, {"snc_gssapi_lib", "libgssapi_krb5.so.2"}});
    // The profile parameter wins over SNC_LIB_64. The latter names a file that does not exist, so
    // taking it would show in lib0 and src0 and also fail the start.
    EXPECT_EQ(r["lib0"], "libgssapi_krb5.so.2");
    EXPECT_EQ(r["src0"], "5");
    EXPECT_NE(r.trace.find("Trying profile parameter \"snc/gssapi_lib\" as\n"), std::string::npos) << r.trace;
    r = Start({"init:0"}, {{"SNC_LIB_64", "libgssapi_krb5.so.2"}});
    EXPECT_EQ(r["src0"], "2");
    EXPECT_NE(r.trace.find("Trying environment variable SNC_LIB_64 as\n"), std::string::npos) << r.trace;
    // The longest name the profile holds, 255 characters, is taken whole.
    const std::string longest = "/nonexistent/" + std::string(255 - 13, 'n');
    // "/nonexistent/" has 13 characters, so 242 times 'n' brings the name to 255. The file need
    // not exist, as only the recorded name is looked at.
    r = Start({"init:0"}, {{"snc_gssapi_lib", longest.c_str()}});
    EXPECT_EQ(r["lib0"], longest);
    // A longer one is taken whole too, and the loader refuses it as it does
    // SNC_LIB of that length: its first 255 characters here name a library
    // that loads.
    std::string loadable = ShimPath("v1");
    // The padding below subtracts the size from 255 in unsigned arithmetic, so a longer path would
    // wrap to a huge number.
    ASSERT_LT(loadable.size(), 255u);
    // Pads the path to exactly 255 characters without changing the file it names. "/." adds two at
    // a time, so an odd gap first takes a single "/". From 100 characters the gap of 155 is odd:
    // one slash makes 101, and 77 times "/." makes 255.
    if ((255 - loadable.size()) % 2 != 0) loadable.insert(0, "/");
    while (loadable.size() < 255) loadable.insert(0, "/.");
    // Confirms that the padded path still leads to the shim, so that a failed start below cannot
    // come from the padding.
    ASSERT_EQ(access(loadable.c_str(), R_OK), 0) << loadable;
    r = Start({"init:0"}, {{"snc_gssapi_lib", loadable.c_str()}});
    EXPECT_NE(r.out.find("init:0 rc=0"), std::string::npos) << r.out;
    // Cut to 255 characters this name would load, so rc=-1 shows that the full 256 characters
    // reached the loader. The temporary string lives until Start() has returned.
    r = Start({"init:0"}, {{"snc_gssapi_lib", (loadable + "x").c_str()}});
    EXPECT_EQ(r["lib0"], loadable + "x");
    EXPECT_NE(r.out.find("init:0 rc=-1 avail=0"), std::string::npos) << r.out;
    r = Start({"init:0"}, {{"SNC_LIB_64", ""}, {"SNC_LIB", "/nonexistent/lib.so"}});
    EXPECT_EQ(r["lib0"], "libgssapi_krb5.so.2");
    EXPECT_EQ(r["src0"], "1");
    EXPECT_EQ(r["sec_avail"], "1");
    r = Start({"init:0"}, {{"SNC_LIB", "/nonexistent/lib.so"}});
    // SNC_LIB alone is followed even though its file does not exist: the start fails with -1 and
    // does not fall back to the built-in name.
    EXPECT_EQ(r["src0"], "4");
    EXPECT_NE(r.out.find("init:0 rc=-1 avail=0"), std::string::npos);
    EXPECT_EQ(r["initialized"], "0");
    // Through the setter: first over every source, an empty name gives the
    // configured one back.
    std::string v1 = "setlib:0:" + ShimPath("v1");
    // Two starts in one process. The trace checks concern the first, which uses the name from the
    // setter; lib0 and src0 are printed at the end and so belong to the second, which is back on
    // the profile parameter.
    r = Start({v1, "init:0", "done", "setlib:0:", "init:0"}, {{"snc_gssapi_lib", "libgssapi_krb5.so.2"}});
    EXPECT_NE(r.trace.find("Trying filename supplied through SncSetParam(LIBNAME) as\n"), std::string::npos);
    EXPECT_NE(r.trace.find("dynamically loaded as GSS-API v1 library"), std::string::npos);
    EXPECT_EQ(r["lib0"], "libgssapi_krb5.so.2");
    EXPECT_EQ(r["src0"], "5");
    // The UTF-16 setter narrows the library-name types only.
    r = Start({"setparamu:1:zero.so", "setparamu:9:one.so", "setparamu:10:two.so", "setparamu:2:mech"});
    // Types 1, 9 and 10 reach slots 0, 1 and 2, as the lib0 to lib2 checks below show; type 2 is
    // refused with -32. Type 8 is a second way to slot 0, tried on its own so that type 1 cannot
    // hide it.
    EXPECT_NE(r.out.find("setparamu:1:zero.so rc=0\nsetparamu:9:one.so rc=0\nsetparamu:10:two.so rc=0\n"
                         "setparamu:2:mech rc=-32"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r["lib0"], "zero.so");
    EXPECT_EQ(r["lib1"], "one.so");
    EXPECT_EQ(r["lib2"], "two.so");
    EXPECT_EQ(r["src1"], "6");
    r = Start({"setparamu:8:zero.so"});
    EXPECT_EQ(r["lib0"], "zero.so");
    // The longest name the setter takes comes back whole in UTF-16.
    r = Start({"setparamu:1:" + std::string(1023, 'l'), "getparamu"});
    // units counts UTF-16 code units, one for each of the 1023 ASCII characters.
    EXPECT_NE(r.out.find(" rc=0\ngetparamu rc=0 units=1023\n"), std::string::npos) << r.out;
    // Four slots: the last takes a name, one past it is refused.
    r = Start({"setlib:3:three.so", "setlib:4:four.so"});
    // Slot numbers run from 0 to 3, so 4 is the first one refused, with -3.
    EXPECT_NE(r.out.find("setlib:3:three.so rc=0\nsetlib:4:four.so rc=-3\n"), std::string::npos) << r.out;
    EXPECT_EQ(r["lib3"], "three.so");
    EXPECT_EQ(r["src3"], "6");
    // An empty name for a further slot gives back what is configured there,
    // and with nothing configured leaves the slot without a name.
    r = Start({"setlib:1:one.so", "setlib:1:"}, {{"SNC_LIB_2", "/nonexistent/second.so"}});
    EXPECT_NE(r.out.find("setlib:1:one.so rc=0\nsetlib:1: rc=0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r["lib1"], "/nonexistent/second.so");
    EXPECT_EQ(r["src1"], "4");
    r = Start({"setlib:1:one.so", "setlib:1:"});
    // The call returns -3 because it finds nothing to put back, yet the name set before is gone:
    // lib1 has none and src1 is 0.
    EXPECT_NE(r.out.find("setlib:1:one.so rc=0\nsetlib:1: rc=-3\n"), std::string::npos) << r.out;
    EXPECT_EQ(r["lib1"], "(null)");
    EXPECT_EQ(r["src1"], "0");
}

// What happens with more than one library: how far the slots are scanned, which failures are
// ignored, what is unloaded and how each adapter's strength enters the levels. ads is the number
// of adapters loaded, and mech1 is the mechanism id of the adapter in slot 1.
TEST_F(SncStart, FurtherSlots) {
    // Slots 0, 1 and 3 configured: the scan stops at the empty slot 2.
    StartRun r = Start({"init:0"}, {{"SNC_LIB_2", ShimPath("external").c_str()},
                                    {"SNC_LIB_4", ShimPath("ntlmoid").c_str()}});
    // The built-in library in slot 0 and the external shim in slot 1. SNC_LIB_4 belongs to slot 3,
    // behind the gap, so it is not even named in the trace.
    EXPECT_EQ(r["ads"], "2");
    EXPECT_EQ(r["mech1"], "7");
    EXPECT_NE(
        WithoutThreadIds(r.trace).find("environment variable SNC_LIB_2 as\n    gssapi library name #2: \""),
        std::string::npos)
        << r.trace;
    EXPECT_EQ(r["lib3"], "(null)");
    EXPECT_EQ(Occurrences(r.trace, "ntlmoid"), 0);
    // A further library that fails is ignored with what loaded so far.
    r = Start({"init:0"}, {{"SNC_LIB_2", "/nonexistent/second.so"}});
    EXPECT_NE(r.out.find("init:0 rc=0 avail=1"), std::string::npos);
    EXPECT_EQ(r["ads"], "1");
    EXPECT_NE(r.trace.find("SncInit(): ignoring Library #2 \"/nonexistent/second.so\"\n"), std::string::npos)
        << r.trace;
    r = Start({"init:9"}, {{"SNC_LIB_2", "/nonexistent/second.so"}});
    // Type 9 writes the ignored library's name without the quotes that type 0 puts around it,
    // hence the two different texts.
    EXPECT_NE(r.trace.find("SncInit(): ignoring Library #2 /nonexistent/second.so\n"), std::string::npos);
    // Types 0 and 9 need no context-transfer calls.
    r = Start({"init:0", "done", "init:9"}, {{"SNC_LIB", ShimPath("noexport").c_str()}});
    // The same library serves as the one and only adapter in slot 0 here. For a type that needs
    // the calls this fails the start, as WhatEachProgramTypeNeeds shows.
    EXPECT_NE(r.out.find("init:0 rc=0 avail=1\ndone\ninit:9 rc=0 avail=1\n"), std::string::npos) << r.out;
    // A start and a stop unload only what they loaded: another layer's use
    // of the same library stays, and no empty slot is unloaded.
    r = Start({"dlload:libgssapi_krb5.so.2", "init:0", "done", "init:9", "done"});
    // The load made by the dlload step is the one left. Two starts and two stops together unload
    // twice, once per stop, so neither the foreign load nor the three empty slots are touched.
    EXPECT_EQ(r["dlload_count"], "1") << r.out;
    EXPECT_EQ(Occurrences(r.trace, "DlUnloadLib"), 2) << r.trace;
    // All four slots, each named by another source.
    r = Start({"init:0"}, {{"SNC_LIB_2", ShimPath("external").c_str()},
                           {"SNC_LIB_64_3", ShimPath("ntlmoid").c_str()},
                           {"snc_gssapi_lib_4", ShimPath("kelmor_plain").c_str()}});
    EXPECT_EQ(r["ads"], "4") << r.trace;
    // Joined single digits: mechanism 7 from external, 4 from ntlmoid and 3 from kelmor_plain, in
    // slot order. The sources on the next line read the same way: 4 for SNC_LIB_2, 2 for
    // SNC_LIB_64_3 and 5 for snc_gssapi_lib_4.
    EXPECT_EQ(r["mech1"] + r["mech2"] + r["mech3"], "743");
    EXPECT_EQ(r["src1"] + r["src2"] + r["src3"], "425");
    EXPECT_NE(WithoutThreadIds(r.trace).find("profile parameter \"snc/gssapi_lib_4\" as\n    gssapi library "
                                             "name #4: \""),
              std::string::npos)
        << r.trace;
    // A stronger further adapter raises the highest level available.
    r = Start({"init:0"}, {{"SNC_LIB", ShimPath("ntlmoid").c_str()}, {"SNC_LIB_2", "libgssapi_krb5.so.2"}});
    EXPECT_EQ(r["ads"], "2");
    // maxavail is the highest level over the adapters, here that of the second, while each
    // descriptor keeps its own limits: 1,1,1 for the weak first adapter and 3,3,3 for the other.
    EXPECT_EQ(r["maxavail"], "3");
    EXPECT_EQ(r["desc0"], "1,1,1");
    EXPECT_EQ(r["desc1"], "3,3,3");
    // A weak adapter lowers its own descriptor only.
    r = Start({"init:9"}, {{"SNC_LIB_2", ShimPath("ntlmoid").c_str()}});
    EXPECT_EQ(r["ads"], "2");
    EXPECT_EQ(r["desc1"], "1,1,1");
    EXPECT_EQ(r["desc0"], "3,3,3");
    EXPECT_EQ(r["qop"], "3,3,3");
    EXPECT_EQ(r["maxavail"], "3");
    // At level 1 this line is not written for a further adapter, as a row in TraceLinesOfTheStart
    // shows. The check therefore counts on the level the runner uses when SNC_RUNNER_LEVEL is not
    // given.
    EXPECT_NE(r.trace.find("SncIInit(): \"vunntlm\" limits snc/data_protection/max = 1 (Open)"),
              std::string::npos)
        << r.trace;
    EXPECT_NE(r.trace.find("SncIInit(): \"vunntlm\" limits snc/data_protection/min = 1 (Open)"),
              std::string::npos);
}

// The start's lines, each at its level: the environment, the switch that
// keeps SNC off, the verbose configuration of the program types that ask for
// it, the process user, a second start and the stop.
TEST_F(SncStart, TraceLinesOfTheStart) {
    struct passwd* pw = getpwuid(getuid());
    const std::string user = "      UserId=\"" +
                             std::string(pw != nullptr ? pw->pw_name
                                                       : "<?"
                                                         "?>") +
                             "\" (" + std::to_string(getuid()) + "), envvar USER=";
    // One start, or a short sequence of steps, with the text its output has to contain, the text
    // the trace has to contain and optionally one it must not. find() meets an empty text at
    // position 0, so a row whose line is empty tests only out and quiet.
    struct Row {
        const char* name;
        std::vector<std::string> steps;
        Env env;
        const char* level;  // SNC_RUNNER_LEVEL
        const char* out;
        std::string line;   // written at the level
        const char* quiet;  // not written, or null
    };
    // Env holds plain pointers, so the strings that rows point into are named variables that live
    // as long as the table.
    const std::string ntlm = ShimPath("ntlmoid");
    // In slot 0 this adapter leaves the start successful but with avail=0, and a second start of
    // another type repeats that result. The rows also forbid "library name #2" in the trace: the
    // scan ends there although SNC_LIB_2 names a library that loads.
    const std::string ignored = ShimPath("external");  // with mechanism id 0: asks to be ignored
    // The common beginning of three rows, which add the parameter name and the closing quote. With
    // the quote, "as" cannot match a longer name such as "as_2".
    const char* identity_lines = "SncInit(): Missing profile parameter \"snc/identity/";
    // The longest identity a printable name holds, and one more: the value
    // reaches the import whole, not cut to fit.
    const std::string longest = "p:" + std::string(243, 'a') + "@SNC.TEST";
    // 2 characters for "p:", 244 for the name and 9 for the realm part make 255; the name before
    // it has one 'a' less and comes to 254. The shorter fails later with -4, at the credentials,
    // the longer at once with -17 and before its "found" line.
    const std::string too_long = "p:" + std::string(244, 'a') + "@SNC.TEST";
    // Level 1 has the configuration and error lines and the exit line of a failed call; level 2
    // adds the watermark, the lifetime and the exit line of a successful call; level 3 adds entry
    // lines and the notice of a second start; level 4 adds the parameter lookups. Rows with a
    // quiet text often pin the level just below the one where a line appears. Times are written
    // out: a lifetime of 100 is raised to 610 seconds and reads 00h 10m 10s, and a watermark of
    // 1200 reads 00h 20m 00s.
    const Row rows[] = {
        {"an identity of 254 characters is taken whole",
         {"init:4"},
         {{"snc_identity_ms", longest.c_str()}},
         "1",
         "init:4 rc=-4 avail=0",
         "SncInit():   found:    snc/identity/ms=" + longest + "\n",
         nullptr},
        {"an identity of 255 characters is too long",
         {"init:4"},
         {{"snc_identity_ms", too_long.c_str()}},
         "1",
         "init:4 rc=-17 avail=0",
         "<<- ERROR: SncInit()==SNCERR_NAME_TOO_LONG",
         "snc/identity/ms="},
        {"enable unset keeps type 3 off",
         {"init:3"},
         {},
         "1",
         "init:3 rc=0 avail=0\ninitialized=1",
         "",
         "external security disabled"},
        {"enable 0 keeps type 6 off",
         {"init:6"},
         {{"snc_enable", "0"}},
         "1",
         "init:6 rc=0 avail=0\ninitialized=1",
         "SncInit(): snc/enable=0, external security disabled\n",
         nullptr},
        {"enable 1 goes on to the identity",
         {"init:3"},
         {{"snc_enable", "1"}},
         "1",
         "init:3 rc=-1 avail=0",
         "SncInit(): Missing profile parameter \"snc/identity/as\" !",
         nullptr},
        {"enable -1 goes on too",
         {"init:3"},
         {{"snc_enable", "-1"}},
         "1",
         "init:3 rc=-1 avail=0",
         "SncInit(): Missing profile parameter \"snc/identity/as\" !",
         nullptr},
        {"watermark",
         {"init:9"},
         {{"SNC_REF_WATERMARK", "1200"}},
         "2",
         "init:9 rc=0",
         "SncInit(): security context refresh watermark at 00h 20m 00s\n",
         nullptr},
        {"watermark only from level 2", {"init:9"}, {}, "1", "init:9 rc=0", "", "refresh watermark"},
        {"lifetime indefinite",
         {"init:9"},
         {{"SNC_CTX_LIFETIME", "-5"}},
         "2",
         "init:9 rc=0",
         "SncInit(): will ask for security context lifetime indefinite\n",
         nullptr},
        {"lifetime of the mechanism",
         {"init:9"},
         {{"SNC_CTX_LIFETIME", "0"}},
         "2",
         "init:9 rc=0",
         "SncInit(): will ask for security context lifetime mechanism default\n",
         nullptr},
        {"lifetime above the watermark",
         {"init:9"},
         {{"SNC_CTX_LIFETIME", "100"}},
         "2",
         "init:9 rc=0",
         "SncInit(): will ask for security context lifetime 00h 10m 10s\n",
         nullptr},
        {"no lifetime line unset", {"init:9"}, {}, "2", "init:9 rc=0", "", "security context lifetime"},
        {"quality of protection",
         {"init:0"},
         {{"SNC_QOP", "2"}},
         "1",
         "init:0 rc=0",
         "SncInit(): from environment SNC_QOP=2 (Integrity Level)\n",
         nullptr},
        {"quality of protection at the top",
         {"init:0"},
         {{"SNC_QOP", "3"}},
         "1",
         "init:0 rc=0",
         "SncInit(): from environment SNC_QOP=3 (Privacy Level)\n",
         nullptr},
        {"entry line",
         {"init:9"},
         {},
         "3",
         "init:9 rc=0",
         "->> SncInit(prg=9, ini_fname=(NULL), &sec_avail=0x",
         nullptr},
        {"entry line with an ini file name shows 256 characters of it",
         {"init:9:" + std::string(256, 'i') + "x"},
         {},
         "3",
         "rc=0 avail=1",
         "->> SncInit(prg=9, ini_fname=" + std::string(256, 'i') + ", &sec_avail=0x",
         nullptr},
        {"second start",
         {"init:0", "init:9"},
         {},
         "3",
         "init:9 rc=0 avail=1",
         "SncInit(): already initialized, ignoring this call\n",
         nullptr},
        {"stop", {"init:0", "done"}, {}, "3", "done", "->> SncDone()\n", nullptr},
        {"exit line of a start",
         {"init:9"},
         {},
         "2",
         "init:9 rc=0 avail=1\ninitialized=1\nsec_avail=1\ninit_rc=0\nprg=9\nmutex=1\n",
         "<<- SncInit()==VUN_O_K\n    out: sec_avail = \"true\"\n",
         nullptr},
        {"exit line of a start that leaves SNC off",
         {"init:3"},
         {},
         "2",
         "init:3 rc=0 avail=0",
         "<<- SncInit()==VUN_O_K\n    out: sec_avail = \"false\"\n",
         nullptr},
        {"no exit line of a start at level 1",
         {"init:9"},
         {},
         "1",
         "init:9 rc=0 avail=1",
         "",
         "<<- SncInit()"},
        {"a failed start's exit line at level 1 shows no output",
         {"init:9"},
         {{"SNC_LIB", "/nonexistent/gss.so"}},
         "1",
         "init:9 rc=-1 avail=0\ninitialized=0\nsec_avail=0\ninit_rc=-1\nprg=9\nmutex=0\n",
         "<<- SncInit()==SNCERR_INIT\n",
         "sec_avail ="},
        {"bad arguments' exit line at level 1",
         {"init:10"},
         {},
         "1",
         "init:10 rc=-7",
         "<<- ERROR: SncInit()==SNCERR_FUNC_ARGS\n",
         "sec_avail ="},
        {"exit line of a stop",
         {"init:0", "done"},
         {},
         "2",
         "done\ninitialized=0\nsec_avail=0\ninit_rc=0\nprg=0\nmutex=0\n",
         "<<- SncDone()==VUN_O_K\n",
         nullptr},
        {"no exit line of a stop at level 1", {"init:0", "done"}, {}, "1", "done", "", "<<- SncDone()"},
        {"library name undefined",
         {"init:1"},
         {},
         "1",
         "init:1 rc=-1",
         "SncInit(): snc/gssapi_lib UNDEFINED in profile!\n      YOU DEFINITELY SHOULD SET snc/gssapi_lib "
         "!!\n",
         nullptr},
        {"library name from the environment is undefined in the profile",
         {"init:1"},
         {{"SNC_LIB", "libgssapi_krb5.so.2"}},
         "1",
         "init:1 rc=-1",
         "SncInit(): snc/gssapi_lib UNDEFINED in profile!\n",
         nullptr},
        {"library name set through the call is not asked for",
         {"setlib:0:libgssapi_krb5.so.2", "init:1"},
         {},
         "1",
         "init:1 rc=-1",
         "SncInit(): Trying filename supplied through SncSetParam(LIBNAME) as\n",
         "UNDEFINED"},
        {"library name found",
         {"init:1"},
         {{"snc_gssapi_lib", "libgssapi_krb5.so.2"}},
         "1",
         "init:1 rc=-1",
         "SncInit(): found  snc/gssapi_lib=libgssapi_krb5.so.2\n",
         "Trying"},
        {"protection parameter missing",
         {"init:1"},
         {},
         "1",
         "init:1 rc=-1",
         "SncInit(): missing snc/data_protection/max= , using 3 (Privacy Level)\n",
         nullptr},
        {"process user",
         {"init:9"},
         {{"USER", "snc-tester"}},
         "1",
         "init:9 rc=0",
         user + "\"snc-tester\"\n",
         nullptr},
        {"process user without USER",
         {"init:9"},
         {{"USER", nullptr}},
         "1",
         "init:9 rc=0",
         user + "\"<undefined>\"\n",
         nullptr},
        {"initiating credentials missing",
         {"init:5"},
         {{"KRB5_CLIENT_KTNAME", "FILE:/nonexistent/snc-start-ckt"}},
         "1",
         "init:5 rc=-4 avail=0",
         "  FATAL SNCERR -- Initiating Credendtials:    \"krb5\"    (0x0002) not available!\n",
         "debug hint"},
        {"type 9 ignores the switch and the identities",
         {"init:9"},
         {{"snc_enable", "0"}},
         "1",
         "init:9 rc=0 avail=1",
         "",
         "external security disabled"},
        {"type 2 asks for identity/as",
         {"init:2"},
         {},
         "1",
         "init:2 rc=-1",
         identity_lines + std::string("as\""),
         nullptr},
        {"type 6 asks for identity/lpd, quiet about the library name",
         {"init:6"},
         {{"snc_enable", "1"}},
         "1",
         "init:6 rc=-1",
         identity_lines + std::string("lpd\""),
         "UNDEFINED"},
        {"type 7 asks for identity/gw",
         {"init:7"},
         {},
         "1",
         "init:7 rc=-1",
         identity_lines + std::string("gw\""),
         nullptr},
        {"type 8 asks for identity/gw",
         {"init:8"},
         {},
         "1",
         "init:8 rc=-1",
         identity_lines + std::string("gw\""),
         nullptr},
        {"an identity refused before credentials",
         {"init:1"},
         {{"snc_identity_as", "q:alice@SNC.TEST"}},
         "1",
         "init:1 rc=-19 avail=0\ninitialized=0",
         "<<- ERROR: SncInit()==SNCERR_INVALID_NAMETYPE",
         "debug hint"},
        {"type 6 names the library it found where it is tried",
         {"init:6"},
         {{"snc_enable", "1"}, {"snc_gssapi_lib", "libgssapi_krb5.so.2"}},
         "1",
         "init:6 rc=-1",
         "SncInit(): Trying profile parameter \"snc/gssapi_lib\" as\n",
         "found  snc/gssapi_lib"},
        {"type 6 traces found protection parameters only",
         {"init:6"},
         {{"snc_enable", "1"}, {"snc_data_protection_max", "2"}},
         "1",
         "init:6 rc=-1",
         "SncInit():   found snc/data_protection/max=2, using 2 (Integrity Level)\n",
         "missing snc/"},
        {"parameter found, at level 4",
         {"init:9"},
         {{"snc_data_protection_max", "2"}},
         "4",
         "init:9 rc=0",
         "  <<- SncIProfileParam(): (custom) snc/data_protection/max = \"2\" value=2\n",
         nullptr},
        {"parameter by default, at level 4",
         {"init:9"},
         {{"snc_data_protection_max", "2"}},
         "4",
         "init:9 rc=0",
         "  <<- SncIProfileParam(): (default) snc/data_protection/min = \"3\" value=3\n",
         nullptr},
        {"no parameter lookups at level 3", {"init:9"}, {}, "3", "init:9 rc=0", "", "SncIProfileParam()"},
        {"a weaker first adapter is traced at level 1 by type 9",
         {"init:9"},
         {{"SNC_LIB", ntlm.c_str()}},
         "1",
         "init:9 rc=0 avail=1",
         "SncIInit(): \"vunntlm\" limits snc/data_protection/max = 1 (Open)\n",
         nullptr},
        {"a weaker further adapter is quiet at level 1",
         {"init:9"},
         {{"SNC_LIB_2", ntlm.c_str()}},
         "1",
         "init:9 rc=0 avail=1",
         "",
         "limits"},
        {"a weaker first adapter is quiet at level 1 for type 0",
         {"init:0"},
         {{"SNC_LIB", ntlm.c_str()}},
         "1",
         "init:0 rc=0 avail=1",
         "",
         "limits"},
        {"a weaker first adapter is traced at level 2 for type 0",
         {"init:0"},
         {{"SNC_LIB", ntlm.c_str()}},
         "2",
         "init:0 rc=0 avail=1",
         "SncIInit(): \"vunntlm\" limits snc/data_protection/min = 1 (Open)\n",
         nullptr},
        {"type 0 without an adapter: started, not available",
         {"init:0", "init:9"},
         {{"SNC_LIB", ignored.c_str()}, {"SNC_SHIM_MECH_ID", "0"}, {"SNC_LIB_2", "libgssapi_krb5.so.2"}},
         "1",
         "init:0 rc=0 avail=0\ninit:9 rc=0 avail=0\ninitialized=1\nsec_avail=0\ninit_rc=0\nprg=0",
         "",
         "library name #2"},
        {"type 9 without an adapter: started, not available",
         {"init:9", "init:0"},
         {{"SNC_LIB", ignored.c_str()}, {"SNC_SHIM_MECH_ID", "0"}, {"SNC_LIB_2", "libgssapi_krb5.so.2"}},
         "1",
         "init:9 rc=0 avail=0\ninit:0 rc=0 avail=0\ninitialized=1\nsec_avail=0\ninit_rc=0\nprg=9",
         "",
         "library name #2"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A copy, because the rows are const and the level is added for each run. It goes to the
        // end, where it would also win over a level in the row.
        Env env = r.env;
        env.emplace_back("SNC_RUNNER_LEVEL", r.level);
        StartRun run = Start(r.steps, env);
        // Several expected texts span two lines, so the prefixes have to go before the search.
        const std::string trace = WithoutThreadIds(run.trace);
        EXPECT_NE(run.out.find(r.out), std::string::npos) << run.out;
        EXPECT_NE(trace.find(r.line), std::string::npos) << trace;
        if (r.quiet != nullptr) {
            EXPECT_EQ(trace.find(r.quiet), std::string::npos) << trace;
        }
    }
}

// The step result of a check is its own code and not that of the SNC call below it: -1 when SNC is
// already running, -3 for a library or identity not given, -4 when the library does not load, -6
// when the identity is refused, -7 without credentials, -8 and -9 when the library is not one the
// check accepts. The rc in the trace's "Finished" line is a different value.
TEST_F(SncStart, StopAndCheckWithoutStart) {
    StartRun r = Start({"done"}, {{"SNC_RUNNER_LEVEL", "1"}});
    EXPECT_NE(r.trace.find("<<- ERROR: SncDone()==SNCERR_INIT_FIRST"), std::string::npos) << r.trace;
    EXPECT_EQ(r["initialized"], "0");
    r = Start({"check:p:alice@SNC.TEST"});
    EXPECT_NE(r.out.find("rc=-3"), std::string::npos) << r.out;
    EXPECT_EQ(r["qop"], "1,3,3");  // what a check sets before anything else
    EXPECT_NE(r.trace.find("Parameter VUNCRYPTOLIB not set"), std::string::npos) << r.trace;
    // A check that loads nothing, first in the process, leaves the
    // libraries other layers loaded alone.
    r = Start({"dlload:libgssapi_krb5.so.2", "check:p:alice@SNC.TEST"});
    EXPECT_NE(r.out.find("dlload:libgssapi_krb5.so.2 rc=0\ncheck:p:alice@SNC.TEST rc=-3\n"),
              std::string::npos)
        << r.out;
    // The count of 1 is the load made by the dlload step. A check that unloaded whatever its slot
    // held would lower it or write a DlUnloadLib line.
    EXPECT_EQ(r["dlload_count"], "1");
    EXPECT_EQ(r.trace.find("DlUnloadLib"), std::string::npos) << r.trace;
    // Nor does a second check: the first left its slot without a handle.
    r = Start({"dlload:libgssapi_krb5.so.2", "check:p:alice@SNC.TEST", "check:p:alice@SNC.TEST"});
    EXPECT_EQ(r["dlload_count"], "1");
    EXPECT_EQ(r.trace.find("DlUnloadLib"), std::string::npos) << r.trace;
    // An empty identity and a null one end in the same way, and before the library named by
    // VUNCRYPTOLIB is loaded, which the absence of a DlLoadLib line proves. The step returns -3
    // while the trace finishes with rc=0.
    for (const char* step : {"check:", "checknull"}) {
        r = Start({step}, {{"VUNCRYPTOLIB", "libgssapi_krb5.so.2"}});
        EXPECT_NE(r.out.find(std::string(step) + " rc=-3\n"), std::string::npos) << r.out;
        EXPECT_NE(WithoutThreadIds(r.trace).find("SncCheck(): Invalid parameter for SNC identity, aborting "
                                                 "check!\nSncCheck(): Finished (rc=0)\n"),
                  std::string::npos)
            << r.trace;
        EXPECT_EQ(r.trace.find("DlLoadLib"), std::string::npos) << r.trace;
    }
    // The check needs the process for itself: after a start it gives up with -1, even though
    // library and identity are both given.
    r = Start({"init:0", "check:p:alice@SNC.TEST"}, {{"VUNCRYPTOLIB", "libgssapi_krb5.so.2"}});
    EXPECT_NE(r.out.find("check:p:alice@SNC.TEST rc=-1"), std::string::npos) << r.out;
    EXPECT_NE(WithoutThreadIds(r.trace).find(
                  "SncCheck(): SNC already running, aborting check!\nSncCheck(): Finished (rc=0)\n"),
              std::string::npos)
        << r.trace;
    // A library that does not load, a name the library refuses, an adapter
    // that asks to be ignored (no library to ask for its flags).
    struct Case {
        // The mech field goes to the external shim as its mechanism id. 7 is the id the shim also
        // reports by itself in FurtherSlots; 0 makes it ask to be ignored.
        const char* library;
        const char* identity;
        const char* mech;
        const char* rc;
        const char* line;
    };
    const std::string external = ShimPath("external");
    for (const Case& c :
         {Case{"/nonexistent/crypto.so", "p:alice@SNC.TEST", "7", "rc=-4",
               "SncCheck(): An error occurred when trying to load the SNC library (rc=-1), aborting check!"},
          Case{"libgssapi_krb5.so.2", "q:alice", "7", "rc=-6",
               "SncCheck(): An error occurred when trying to set the SNC identity (rc="},
          Case{external.c_str(), "p:alice@SNC.TEST", "0", "rc=-9",
               "SncCheck(): Unknown SNC Library (rc=-15)"}}) {
        r = Start({std::string("check:") + c.identity},
                  {{"VUNCRYPTOLIB", c.library}, {"SNC_SHIM_MECH_ID", c.mech}});
        EXPECT_NE(r.out.find(c.rc), std::string::npos) << c.library << r.out << r.trace;
        EXPECT_NE(r.trace.find(c.line), std::string::npos) << r.trace;
        // A check that failed halfway, with a library already loaded in the later cases, leaves no
        // adapter behind and does not count as a start.
        EXPECT_EQ(r["ads"], "0");
        EXPECT_EQ(r["initialized"], "0");
    }
}

// Cases with credentials: the realm's KDC, shared by the runners.
class SncStartKrb5 : public ::testing::Test {
protected:
    // The first call has to bring up the realm, and a failure is reported with its reason.
    // googletest skips the test body after a fatal failure in SetUp(), so
    // SessionsOverAnExternalAdapter can follow the pointer from Get() without a check of its own.
    void SetUp() override {
        std::string why;
        if (snctest::Krb5Realm::Get(&why) == nullptr) GTEST_FAIL() << why;
    }
};

// Walks type 1 and type 4 through identity and credentials. Type 1 reads identity/as and checks
// accepting and initiating credentials; type 4 reads identity/ms and checks accepting ones. rc=-1
// stands for a parameter that was not given, rc=-4 for credentials that could not be had.
TEST_F(SncStartKrb5, IdentityAndCredentials) {
    StartRun r = Start({"init:1"});
    EXPECT_NE(r.out.find("init:1 rc=-1 avail=0"), std::string::npos) << r.out;
    EXPECT_NE(r.trace.find("SncInit(): Missing profile parameter \"snc/identity/as\" !"), std::string::npos)
        << r.trace;
    EXPECT_EQ(r["initialized"], "0");

    r = Start({"init:1"}, {{"snc_identity_as", "p:host/localhost@SNC.TEST"}});
    EXPECT_NE(r.out.find("init:1 rc=0 avail=1"), std::string::npos) << r.out << r.trace;
    EXPECT_EQ(r["me0"], "p:host/localhost@SNC.TEST");
    EXPECT_NE(r.trace.find("SncInit():   found:    snc/identity/as=p:host/localhost@SNC.TEST"),
              std::string::npos)
        << r.trace;
    EXPECT_NE(r.trace.find("SncInit(): Accepting  Cred:    \"krb5\"    (0x0002) ok, lifetime="),
              std::string::npos)
        << r.trace;
    EXPECT_NE(r.trace.find("SncInit(): Initiating Cred:    \"krb5\"    (0x0002) ok, lifetime="),
              std::string::npos);

    // A second adapter reads its identity from the parameter with its number.
    const std::string external = ShimPath("external");
    r = Start({"init:1"},
              {{"snc_identity_as", "p:host/localhost@SNC.TEST"}, {"SNC_LIB_2", external.c_str()}});
    // A second adapter that loads but has no identity fails the whole start, whereas a second
    // library that cannot be used is ignored, as the noexport case below shows.
    EXPECT_NE(r.out.find("init:1 rc=-1 avail=0"), std::string::npos) << r.out << r.trace;
    EXPECT_NE(r.trace.find("SncInit(): Missing profile parameter \"snc/identity/as_2\" !"), std::string::npos)
        << r.trace;
    r = Start({"init:1"}, {{"snc_identity_as", "p:host/localhost@SNC.TEST"},
                           {"snc_identity_as_2", "p:host/localhost@SNC.TEST"},
                           {"SNC_LIB_2", external.c_str()}});
    EXPECT_NE(r.out.find("init:1 rc=0 avail=1"), std::string::npos) << r.out << r.trace;
    EXPECT_NE(r.trace.find("SncInit():   found #2: snc/identity/as_2=p:host/localhost@SNC.TEST"),
              std::string::npos)
        << r.trace;
    // The label changes with the slot: "Cred #2:" instead of "Cred:" with padding, and "mid0007"
    // because mechanism 7 has no name of its own.
    EXPECT_NE(r.trace.find("SncInit(): Accepting  Cred #2: mid0007 (0x0007) ok, lifetime="),
              std::string::npos)
        << r.trace;

    // A further library without the context-transfer calls that type 1
    // needs is ignored.
    r = Start({"init:1"}, {{"snc_identity_as", "p:host/localhost@SNC.TEST"},
                           {"SNC_LIB_2", ShimPath("noexport").c_str()}});
    EXPECT_NE(r.out.find("init:1 rc=0 avail=1"), std::string::npos) << r.out << r.trace;
    EXPECT_EQ(r["ads"], "1");
    EXPECT_NE(r.trace.find("SncInit(): ignoring Library #2 " + ShimPath("noexport") + "\n"),
              std::string::npos)
        << r.trace;

    // Type 4 needs no context transfer: the same library is taken as the
    // second adapter, which then asks for its own identity.
    r = Start({"init:4"}, {{"snc_identity_ms", "p:host/localhost@SNC.TEST"},
                           {"SNC_LIB_2", ShimPath("noexport").c_str()}});
    // The failed start is the proof that the library was taken: an ignored one would not have been
    // asked for ms_2, and the start would have gone through with the first adapter.
    EXPECT_NE(r.out.find("init:4 rc=-1 avail=0"), std::string::npos) << r.out << r.trace;
    EXPECT_NE(r.trace.find("SncInit(): Missing profile parameter \"snc/identity/ms_2\" !"), std::string::npos)
        << r.trace;

    // Type 4 (accepting credentials of identity/ms) for a name without key.
    r = Start({"init:4"}, {{"snc_identity_ms", "p:nobody@SNC.TEST"}});
    EXPECT_NE(r.out.find("init:4 rc=-4 avail=0"), std::string::npos) << r.out << r.trace;
    EXPECT_NE(r.trace.find("FATAL SNCERR -- Accepting Credentials:    \"krb5\"    (0x0002) not available!"),
              std::string::npos)
        << r.trace;
    EXPECT_NE(r.trace.find("GSS-API(maj): "), std::string::npos);
    // The hint names the principal the keytab does offer, which helps when the configured identity
    // has a typing error. It has a form of its own for the case that there is no default, tested
    // next.
    EXPECT_NE(r.trace.find("    (debug hint: default acceptor = \"p:host/localhost@SNC.TEST\")\n"),
              std::string::npos)
        << r.trace;
    EXPECT_EQ(r["initialized"], "0");
    // Without a keytab there is no default acceptor either.
    r = Start({"init:4"},
              {{"snc_identity_ms", "p:nobody@SNC.TEST"}, {"KRB5_KTNAME", "FILE:/nonexistent/snc-kt"}});
    EXPECT_NE(r.out.find("init:4 rc=-4 avail=0"), std::string::npos) << r.out << r.trace;
    EXPECT_NE(r.trace.find("    (debug hint: no default acceptor cred available)\n"), std::string::npos)
        << r.trace;
    // A name the library calls bad gets the hint too; one it fails on for
    // another reason does not.
    struct Hint {
        // Both names fail with -4, so the return code cannot tell them apart; the difference is in
        // the hint alone.
        const char* identity;
        bool hinted;
    };
    for (const Hint& h : {Hint{"p:", true}, Hint{"p:alice@@SNC.TEST", false}}) {
        r = Start({"init:4"}, {{"snc_identity_ms", h.identity}});
        EXPECT_NE(r.out.find("init:4 rc=-4 avail=0"), std::string::npos) << h.identity << r.out << r.trace;
        // Compares found or not found with the expectation, so the row with false fails when the
        // hint does appear.
        EXPECT_EQ(r.trace.find("    (debug hint: default acceptor = \"p:host/localhost@SNC.TEST\")\n") !=
                      std::string::npos,
                  h.hinted)
            << h.identity << r.trace;
    }
}

// What each program type asks for at start: its identity parameter, the
// credentials checked, the context-transfer calls, the switch and the
// verbose configuration lines. Every identity names the one principal that
// may both accept and initiate.
TEST_F(SncStartKrb5, WhatEachProgramTypeNeeds) {
    // One program type and what it asks for. transfer means that a first library without the
    // context-transfer calls is refused, enable that the type reads snc_enable, and verbose that
    // parameters left at their default are traced as missing.
    struct Row {
        int type;
        const char* identity;  // null: none read
        bool initiating, accepting, transfer, enable, verbose;
    };
    const Row rows[] = {
        {1, "as", true, true, true, false, true},       {2, "as", true, true, true, false, true},
        {3, "as", true, false, false, true, true},      {4, "ms", false, true, false, false, true},
        {5, nullptr, true, false, false, false, false}, {6, "lpd", false, true, false, true, false},
        {7, "gw", true, true, false, false, true},      {8, "gw", true, true, false, false, true},
    };
    const char* me = "p:host/localhost@SNC.TEST";
    const std::string noexport = ShimPath("noexport");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        const std::string step = "init:" + std::to_string(row.type);
        // All four identities are given, so the "found" lines show which one a type really reads.
        // The level is fixed at 1, where these lines are already written.
        Env env = {{"snc_identity_as", me},  {"snc_identity_gw", me}, {"snc_identity_ms", me},
                   {"snc_identity_lpd", me}, {"snc_enable", "1"},     {"SNC_RUNNER_LEVEL", "1"}};
        StartRun r = Start({step}, env);
        const std::string trace = WithoutThreadIds(r.trace);
        EXPECT_NE(r.out.find(step + " rc=0 avail=1"), std::string::npos) << r.out << trace;
        // The searched text stops before the parameter's last part, so it counts identities of
        // every kind: exactly one line for types that read one, none for type 5. The next check
        // then settles which it was.
        EXPECT_EQ(Occurrences(trace, "SncInit():   found:    snc/identity/"),
                  row.identity != nullptr ? 1 : 0);
        if (row.identity != nullptr) {
            EXPECT_NE(trace.find("found:    snc/identity/" + std::string(row.identity) + "=" + me),
                      std::string::npos)
                << trace;
        }
        EXPECT_EQ(Occurrences(trace, "SncInit(): Accepting  Cred:    \"krb5\"    (0x0002) ok"),
                  row.accepting ? 1 : 0);
        EXPECT_EQ(Occurrences(trace, "SncInit(): Initiating Cred:    \"krb5\"    (0x0002) ok"),
                  row.initiating ? 1 : 0);
        EXPECT_EQ(Occurrences(trace, "SncInit(): missing snc/data_protection/max= , using 3"),
                  row.verbose ? 1 : 0);
        // The switch off: only the types that read it stay off.
        env.emplace_back("snc_enable", "0");
        // The appended 0 replaces the 1 given above, as Start() applies entries in order. Types 3
        // and 6 then start without SNC, with rc=0 and avail=0; the others do not look at the
        // switch and become available as before.
        r = Start({step}, env);
        EXPECT_NE(r.out.find(step + (row.enable ? " rc=0 avail=0" : " rc=0 avail=1")), std::string::npos)
            << r.out;
        // A library without the context-transfer calls.
        env.back().second = "1";
        // The switch is turned on again through back() before this entry is added, since
        // afterwards back() would be the library. Here the library is in slot 0 with nothing to
        // fall back on, so types 1 and 2 fail instead of ignoring it.
        env.emplace_back("SNC_LIB", noexport.c_str());
        r = Start({step}, env);
        EXPECT_NE(r.out.find(step + (row.transfer ? " rc=-1 avail=0" : " rc=0 avail=1")), std::string::npos)
            << r.out << r.trace;
    }
}

// With MIT's library the check gets through loading, identity and both credentials and fails at
// the last question, whether the library is one of those it is meant for. The two cases after that
// stop it earlier, at one kind of credentials each.
TEST_F(SncStartKrb5, CheckWithMitNamesNeitherFlag) {
    StartRun r = Start({"check:p:host/localhost@SNC.TEST"}, {{"VUNCRYPTOLIB", "libgssapi_krb5.so.2"}});
    EXPECT_NE(r.out.find("rc=-9"), std::string::npos) << r.out << r.trace;
    EXPECT_NE(
        WithoutThreadIds(r.trace).find("SncCheck(): The check works only with the cryptographic library "
                                       "and its single sign-on product from release 2.0 on\nAborting "
                                       "check!\nSncCheck(): Finished (rc=0)\n"),
        std::string::npos)
        << r.trace;
    EXPECT_EQ(r["ads"], "0");
    // Accepting credentials first, then initiating ones.
    struct Case {
        // The order shows in the messages. The first identity has no key, so accepting fails
        // first; the second can accept, but a client keytab that does not exist leaves it nothing
        // to initiate with. A null keytab makes Start() unset the variable.
        const char* identity;
        const char* client_keytab;  // null: unset
        const char* line;
    };
    for (const Case& c :
         {Case{"p:nobody@SNC.TEST", nullptr,
               "SncCheck(): An error occurred when trying to acquire accepting credentials for SNC identity "
               "(rc=-4), aborting check!\n"},
          Case{"p:host/localhost@SNC.TEST", "FILE:/nonexistent/snc-check-ckt",
               "SncCheck(): An error occurred when trying to acquire initiating credentials for SNC identity "
               "(rc=-4), aborting check!\n"}}) {
        r = Start({std::string("check:") + c.identity},
                  {{"VUNCRYPTOLIB", "libgssapi_krb5.so.2"}, {"KRB5_CLIENT_KTNAME", c.client_keytab}});
        EXPECT_NE(r.out.find("rc=-7"), std::string::npos) << c.identity << r.out << r.trace;
        EXPECT_NE(r.trace.find(c.line), std::string::npos) << r.trace;
        // Here the trace ends with the SNC code -4 while the step returns the check's own -7, so
        // the two have to be looked for separately.
        EXPECT_NE(r.trace.find("SncCheck(): Finished (rc=-4)"), std::string::npos) << r.trace;
        EXPECT_EQ(r["ads"], "0");
    }
}

// The check against a single sign-on library (a shim over Kerberos 5): its
// version decides the flags, and so the result; the older single sign-on
// module sets only the check's flag.
TEST_F(SncStartKrb5, CheckWithTheCryptographicLibrary) {
    // The same library named by a path of 255 characters, the longest a
    // parameter's value holds: it is loaded by that name, not a cut one.
    const std::string library = ShimPath("kelmor_crypto");
    const std::string module = ShimPath("kelmor_sso");
    // The file name keeps its leading slash, so directory and file can be joined again without
    // adding one.
    const std::string file = library.substr(library.rfind('/'));
    std::string longest = library.substr(0, library.rfind('/'));
    while (longest.size() + file.size() + 2 <= 255) longest += "/.";
    // The loop adds "/." while two more characters fit and so ends at 254 or 255; one more slash
    // closes a gap of one. From 100 characters, 77 rounds give 254 and the slash 255. The padding
    // goes between directory and file, where it does not change the file named.
    if (longest.size() + file.size() < 255) longest += '/';
    longest += file;
    // Also stops the test when the build directory alone makes the path too long for padding.
    ASSERT_EQ(longest.size(), 255u);
    struct Case {
        const char* version;
        const char* rc;
        // A reference, so the rows have to name variables that outlive the loop, which library,
        // module and longest do.
        const std::string& library;
    };
    for (const Case& c :
         {Case{"8.5", "SNC.TEST rc=0\n", library}, Case{"7.1", "SNC.TEST rc=-8\n", library},
          Case{"8.5", "SNC.TEST rc=0\n", longest}, Case{nullptr, "SNC.TEST rc=-8\n", module}}) {
        // Version 8.5 passes, under the short path and the padded one alike. Version 7.1 and the
        // older module, run with SNC_SHIM_CRYPTO unset, end with -8. The line break in the
        // expected text keeps "rc=0" from matching a longer value.
        StartRun r = Start({"check:p:host/localhost@SNC.TEST"},
                           {{"VUNCRYPTOLIB", c.library.c_str()}, {"SNC_SHIM_CRYPTO", c.version}});
        // version is null for the module, and a null char pointer must not be written to a stream.
        EXPECT_NE(r.out.find(c.rc), std::string::npos) << (c.version ? c.version : "-") << r.out << r.trace;
        EXPECT_EQ(r["ads"], "0");
        EXPECT_EQ(r["initialized"], "0");
        // Finished with rc=0 also where the step returns -8: the SNC calls themselves succeeded
        // and only the verdict on the library differs.
        EXPECT_NE(r.trace.find("SncCheck(): Finished (rc=0)"), std::string::npos) << r.trace;
    }
}

// Sessions over an external adapter library of our own (a shim forwarding
// to MIT): beside MIT as a second adapter, with its exportable byte 0, and
// with the privacy flag missing from what its context call grants.
TEST_F(SncStartKrb5, SessionsOverAnExternalAdapter) {
    const std::string shim = ShimPath("external");
    std::string why;
    // Passed to each runner by name, so the result does not hang on the KRB5_CONFIG this process
    // holds, which SncStart sets to /dev/null.
    const std::string config = snctest::Krb5Realm::Get(&why)->dir() + "/krb5.conf";
    // expected lists the keys that matter to the case; other keys the runner prints are not looked
    // at. A null traced leaves out the trace checks.
    struct Case {
        const char* what;
        Env env;
        const char* step;
        std::map<std::string, std::string> expected;
        const char* traced = nullptr;
    };
    // pair:3 asks for privacy and pair:2 for integrity. With one adapter a fresh session is bound
    // to index 0 at once; with two it starts at 65535 and gets its index in the handshake. The
    // mask 16 is GSS_C_CONF_FLAG, the privacy flag: without it the handshake at level 3 fails with
    // -21, while level 2 goes through and still delivers. With exportable 0 the export carries no
    // token, yet import and delivery work.
    const Case cases[] = {
        {"two adapters, own name of the other",
         {{"SNC_LIB", "libgssapi_krb5.so.2"}, {"SNC_LIB_2", shim.c_str()}},
         "override",
         {{"own_idx", "1"},
          {"bound_idx", "0"},
          {"bound_own_idx", "0"},
          {"set_default", "0"},
          {"default0_mine", "0"},
          {"default1_mine", "1"}},
         "SncPSessionUpdate(snc_hdl="},
        {"two adapters",
         {{"SNC_LIB", "libgssapi_krb5.so.2"}, {"SNC_LIB_2", shim.c_str()}},
         "pair:3",
         {{"ads", "2"},
          {"fresh_idx", "65535"},
          {"fresh_peer_idx", "65535"},
          {"handshake", "0"},
          {"idx", "0"}}},
        {"external, exportable",
         {{"SNC_LIB", shim.c_str()}},
         "pair:3",
         {{"mech0", "7"},
          {"fresh_idx", "0"},
          {"handshake", "0"},
          {"fix", "0"},
          {"export_fix", "0"},
          {"import", "0"},
          {"delivered", "1"}}},
        {"external, exportable 0",
         {{"SNC_LIB", shim.c_str()}, {"SNC_SHIM_EXPORTABLE", "0"}},
         "pair:3",
         {{"handshake", "0"},
          {"fix", "1"},
          {"export_fix", "1"},
          {"export_token", "0"},
          {"import", "0"},
          {"delivered", "1"}}},
        {"privacy not granted",
         {{"SNC_LIB", shim.c_str()}, {"SNC_SHIM_MASK_FLAGS", "16"}},
         "pair:3",
         {{"handshake", "-21"}, {"ini_state", "14"}}},
        {"privacy not granted, integrity asked",
         {{"SNC_LIB", shim.c_str()}, {"SNC_SHIM_MASK_FLAGS", "16"}},
         "pair:2",
         {{"handshake", "0"}, {"ini_state", "10"}, {"import", "0"}, {"delivered", "1"}}},
    };
    for (const Case& c : cases) {
        Env env = c.env;
        env.emplace_back("KRB5_CONFIG", config.c_str());
        // The session step works on what the start before it loaded, so the two have to share a
        // process.
        StartRun r = Start({"init:0", c.step}, env);
        for (const auto& [key, value] : c.expected)
            EXPECT_EQ(r[key], value) << c.what << ": " << key << "\n" << r.out;
        if (c.traced != nullptr) {
            EXPECT_NE(r.trace.find(c.traced), std::string::npos) << c.what << "\n" << r.trace;
            // Belongs to the override case, the one with a traced text: the session arrives with
            // index 0 but its own name is of adapter 1, and the name's adapter is replaced.
            EXPECT_NE(r.trace.find(",idx=0): Huh? me->idx==1, overriding from Adapter\n"), std::string::npos)
                << c.what << "\n"
                << r.trace;
        }
    }
    // An exported context of an exportable adapter carries MIT's token.
    StartRun r = Start({"init:0", "pair:3"}, {{"SNC_LIB", shim.c_str()}, {"KRB5_CONFIG", config.c_str()}});
    // The counterpart to the exportable 0 row, where the token is 0. atoi() turns "<missing>" into
    // 0, so a key that was not printed fails here as well.
    EXPECT_GT(std::atoi(r["export_token"].c_str()), 0) << r.out;
}

// Calls the text helpers directly in the test process, without a runner or a start.
TEST(SncStartTexts, LifetimesAndMechanismLabels) {
    // 3661 seconds are 3600 + 60 + 1, one of each unit. 0xFFFFFFFF is GSS-API's value for an
    // indefinite lifetime and must not be written as hours.
    EXPECT_STREQ(SncPCredLifetime(3661), "01h 01m 01s");
    EXPECT_STREQ(SncPCredLifetime(0xFFFFFFFFu), "Indefinite");
    EXPECT_STREQ(SncPCredLifetime(0), "Expired");
    EXPECT_STREQ(SncPCredLifetime(36000), "10h 00m 00s");
    // A second below the hour.
    EXPECT_STREQ(SncPCredLifetime(3599), "00h 59m 59s");
    char buffer[32];
    EXPECT_STREQ(SncPMechPrefix(2, buffer), "\"krb5\"    (0x0002)");
    EXPECT_STREQ(SncPMechPrefix(4, buffer), "\"vunntlm\" (0x0004)");
    // An id without a name shows four decimal digits and then the same id in hexadecimal: 777 is
    // 0x0309. 10777 gives the very same label, so both parts are formed after 10000 has been taken
    // off.
    EXPECT_STREQ(SncPMechPrefix(777, buffer), "mid0777 (0x0309)");
    EXPECT_STREQ(SncPMechPrefix(10777, buffer), "mid0777 (0x0309)");
    // Copies the given number of characters and ends them with a zero. The caller owns the copy
    // and releases it with free(); a null source gives null.
    char* copy = SncPNewString("abcdef", 3);
    EXPECT_STREQ(copy, "abc");
    std::free(copy);
    EXPECT_EQ(SncPNewString(nullptr, 0), nullptr);
    // Four slots: none past the last, even with a variable that would name
    // a fifth, nor below the first.
    setenv("SNC_LIB_5", "/nonexistent/fifth.so", 1);
    // Index 4 would be the fifth slot, whose variable by the naming rule is SNC_LIB_5. Setting it
    // shows that the index itself is refused and not just found empty.
    EXPECT_EQ(SncPGetLibname(nullptr, 4), nullptr);
    // Start() does not clear this name, so runners started later from this process would inherit
    // it.
    unsetenv("SNC_LIB_5");
    EXPECT_EQ(SncPGetLibname("SncInit", -1), nullptr);
}

}  // namespace
