// The driver's start and the unload routine against a recording fake of the
// code-page cache and the CPI-C process frame: the calls, their order and
// the results INIT makes of scripted failures. The start is once per
// process, so this program holds only these cases, in this order.
#include <gtest/gtest.h>
#include <jni.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jni/hux3_main.h"
#include "process/process.h"
#include "support/temp_dir.h"
#include "support/trace_file.h"

extern "C" jint Java_com_vun_conn_rfc_driver_CpicDriver_INIT(JNIEnv*, jclass);

namespace {

std::mutex record_mutex;
std::vector<std::string> calls;
std::atomic<int> cp_init_rc{0};
std::atomic<int> attach_rc{1};

void Record(std::string what) {
    std::lock_guard<std::mutex> hold(record_mutex);
    calls.push_back(std::move(what));
}

std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(record_mutex);
    return std::exchange(calls, {});
}

using Calls = std::vector<std::string>;

}  // namespace

int rscpi_init(int errmask) {
    Record("rscpi_init " + std::to_string(errmask));
    return cp_init_rc.load();
}
int rscpf_finish(int errmask) {
    Record("rscpf_finish " + std::to_string(errmask));
    return 0;
}
void duvi_rfcpro_exit() { Record("duvi_rfcpro_exit"); }
int VUN_CPIC_PROCESS_ATTACH(VUN_UTF16** argv) {
    Record(argv == nullptr ? "attach null" : "attach argv");
    return attach_rc.load();
}
int VUN_CPIC_PROCESS_DETACH() {
    Record("detach");
    return 1;
}

// The process layer's three shutdown calls are recorded through the linker's
// --wrap (extra.cmake) and then made for real.
#define WRAPPED(mangled) __asm__("__wrap_" #mangled)
#define REAL(mangled) __asm__("__real_" #mangled)
void RealTrcProcExit() REAL(_Z12CTrcProcExitv);
void RealThrCleanup() REAL(_Z10ThrCleanupv);
int RealThrProcExit() REAL(_Z11ThrProcExitv);
void FakeTrcProcExit() WRAPPED(_Z12CTrcProcExitv);
void FakeTrcProcExit() {
    Record("CTrcProcExit");
    RealTrcProcExit();
}
void FakeThrCleanup() WRAPPED(_Z10ThrCleanupv);
void FakeThrCleanup() {
    Record("ThrCleanup");
    RealThrCleanup();
}
int FakeThrProcExit() WRAPPED(_Z11ThrProcExitv);
int FakeThrProcExit() {
    Record("ThrProcExit");
    return RealThrProcExit();
}

namespace {

// The load routine has started the thread library before any INIT: natives
// called first take its locks as real ones from the start. Declared first, so
// that no case before it has run the load routine again.
TEST(DriverLife, LoadStartsTheThreadLibrary) {
    EXPECT_EQ(ThrIsInitDone(), 1);
    EXPECT_EQ(ThrIsThreaded(), 1);
}

// The load routine's trace file, as the environment names it: the path may
// take 1,023 units of its 1,024; one more opens nothing. A file that cannot
// be opened sends the trace to standard error at the level asked for. A
// level past an int is taken as the largest one, not wrapped to a negative one.
TEST(DriverLife, LoadOpensTheTraceFileTheEnvironmentNames) {
    vuntest::TempDir dir("driverlife");
    ASSERT_FALSE(dir.path().empty());
    const std::string file = "HUXNATIVE_" + std::to_string(getpid()) + ".trc";
    // Nested folders bring the directory to the length wanted.
    auto dirOf = [&](size_t pathUnits) {
        std::string d = dir.path();
        const size_t want = pathUnits - file.size() - 1;
        while (d.size() + 150 < want) {
            d += "/" + std::string(100, 'd');
            mkdir(d.c_str(), 0700);
        }
        d += "/" + std::string(want - d.size() - 1, 'e');
        mkdir(d.c_str(), 0700);
        return d;
    };
    const int oldLevel = ct_level;
    ASSERT_EQ(tf.load(), nullptr);
    constexpr size_t kMissing = 1;  // a folder that does not exist
    struct Case {
        const char* level;
        size_t pathUnits;  // 0: the temporary folder
        int ctLevel;       // 0: no trace
    } cases[] = {
        {"0", 0, 0},
        {"-1", 0, 0},
        {"abc", 0, 0},
        {"10", 0, 10},
        {"2", 1023, 2},
        {"5", 1023, 5},
        {"2", 1024, 0},
        {"3", kMissing, 3},
        {"2147483647", 0, 2147483647},
        {"2147483648", 0, 2147483647},
        {"99999999999999", 0, 2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.level) + " " + std::to_string(c.pathUnits));
        ct_level = 0;
        setenv("HUXNATIVE_TRACE", c.level, 1);
        std::string d = c.pathUnits == kMissing ? dir.path() + "/missing"
                        : c.pathUnits != 0      ? dirOf(c.pathUnits)
                                                : dir.path();
        setenv("HUXNATIVE_TRACE_DIR", d.c_str(), 1);
        // An old file of the name is emptied, not appended to.
        const bool made = c.ctLevel != 0 && c.pathUnits != kMissing;
        if (made) {
            FILE* old = std::fopen((d + "/" + file).c_str(), "w");
            ASSERT_NE(old, nullptr);
            std::fputs("old line\n", old);
            std::fclose(old);
        }
        EXPECT_EQ(Hux3ProcessAttach(), 0);
        FILE* stream = tf.exchange(nullptr);
        EXPECT_EQ(stream != nullptr, c.ctLevel != 0);
        EXPECT_EQ(stream == stderr, c.pathUnits == kMissing);
        EXPECT_EQ(ct_level.load(), c.ctLevel);
        EXPECT_EQ(access((d + "/" + file).c_str(), F_OK) == 0, made);
        if (stream != nullptr) CTrcFileClose(stream);
        if (made) {
            std::ifstream in(d + "/" + file);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(text.find("old line"), std::string::npos) << text;
            EXPECT_NE(text.find("trc level: " + std::to_string(c.ctLevel)), std::string::npos) << text;
        }
        unlink((d + "/" + file).c_str());
    }
    // Without a directory, and with an empty one, the file is made in the
    // working directory, not in "/".
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    setenv("HUXNATIVE_TRACE", "2", 1);
    for (const char* d : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(d == nullptr ? "HUXNATIVE_TRACE_DIR unset" : "HUXNATIVE_TRACE_DIR empty");
        if (d == nullptr) {
            unsetenv("HUXNATIVE_TRACE_DIR");
        } else {
            setenv("HUXNATIVE_TRACE_DIR", d, 1);
        }
        ct_level = 0;
        EXPECT_EQ(Hux3ProcessAttach(), 0);
        FILE* stream = tf.exchange(nullptr);
        EXPECT_NE(stream, nullptr);
        EXPECT_NE(stream, stderr);
        EXPECT_EQ(ct_level.load(), 2);
        if (stream != nullptr) CTrcFileClose(stream);
        EXPECT_EQ(access(file.c_str(), F_OK), 0);
        EXPECT_NE(access(("/" + file).c_str(), F_OK), 0);
        unlink(file.c_str());
        unlink(("/" + file).c_str());
    }
    EXPECT_EQ(chdir(cwd), 0);
    unsetenv("HUXNATIVE_TRACE");
    unsetenv("HUXNATIVE_TRACE_DIR");
    ct_level = oldLevel;
}

TEST(DriverLife, FailedStartsReturnTheirCodesAndAreRunAgain) {
    Take();
    vuntest::TraceFile trace(1);
    cp_init_rc = 4711;
    EXPECT_EQ(Java_com_vun_conn_rfc_driver_CpicDriver_INIT(nullptr, nullptr), 4711);
    EXPECT_EQ(Take(), (Calls{"rscpi_init -1"}));

    cp_init_rc = 0;
    // Any attach result but 1 is a failure, not only 0.
    for (int rc : {0, 2, -1}) {
        attach_rc = rc;
        EXPECT_EQ(Java_com_vun_conn_rfc_driver_CpicDriver_INIT(nullptr, nullptr), 1) << rc;
        EXPECT_EQ(Take(), (Calls{"rscpi_init -1", "attach null"})) << rc;
    }

    attach_rc = 1;
    EXPECT_EQ(Java_com_vun_conn_rfc_driver_CpicDriver_INIT(nullptr, nullptr), 0);
    EXPECT_EQ(Take(), (Calls{"rscpi_init -1", "attach null"}));
    EXPECT_EQ(Hux3NativesInFlight(), 0);
    // Each failure is an error line with its code; the start lines need level 2.
    std::string text = trace.Text();
    for (const char* line : {"*** ERROR => DORU> Error: Initialization of the DUVI library failed (4711) [",
                             "*** ERROR => DORU> Error: Initialization of the CPIC library failed (0) [",
                             "*** ERROR => DORU> Error: Initialization of the CPIC library failed (2) [",
                             "*** ERROR => DORU> Error: Initialization of the CPIC library failed (-1) ["}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    EXPECT_EQ(text.find("DORU> Initializ"), std::string::npos) << text;
    EXPECT_EQ(text.find("Thread library"), std::string::npos) << text;
}

// Run alone these are the first calls; after the case above, later ones.
TEST(DriverLife, ConcurrentCallsStartOnce) {
    Take();
    cp_init_rc = 0;
    attach_rc = 1;
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (Java_com_vun_conn_rfc_driver_CpicDriver_INIT(nullptr, nullptr) != 0) ++bad;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    Calls started = Take();
    if (!started.empty()) {
        EXPECT_EQ(started, (Calls{"rscpi_init -1", "attach null"}));
    }
    EXPECT_EQ(Java_com_vun_conn_rfc_driver_CpicDriver_INIT(nullptr, nullptr), 0);
    EXPECT_TRUE(Take().empty());
}

TEST(DriverLife, UnloadWithNativesInFlightLeavesTheLayersUp) {
    Take();
    FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    tf = stream;
    std::fputs("held line\n", stream);
    {
        Hux3NativeCall running;
        EXPECT_EQ(Hux3ProcessDetach(), 0);
    }
    // Only the trace is written out.
    EXPECT_EQ(Take(), (Calls{"CTrcProcExit"}));
    EXPECT_EQ(tf.load(), stream);
    char written[16] = {};
    EXPECT_EQ(pread(fileno(stream), written, sizeof written - 1, 0), 10);
    EXPECT_STREQ(written, "held line\n");
    // Closed by the terminator at exit.
}

TEST(DriverLife, UnloadShutsDownInOrderAndClosesTheTrace) {
    Take();
    FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    tf = stream;
    const int fd = fileno(stream);
    EXPECT_EQ(Hux3ProcessDetach(), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
    const Calls six{"detach",       "rscpf_finish -1", "duvi_rfcpro_exit",
                    "CTrcProcExit", "ThrCleanup",      "ThrProcExit"};
    EXPECT_EQ(Take(), six);
    EXPECT_EQ(tf.load(), nullptr);
    // Nothing left to close: the terminator's second run closes nothing.
    EXPECT_EQ(Hux3ProcessDetach(), 0);
    EXPECT_EQ(Take(), six);
    EXPECT_EQ(tf.load(), nullptr);
}

// The bridge's own trace file is closed at unload, also when another stream
// (such as CPI-C's file) has become the process trace since.
TEST(DriverLife, UnloadClosesTheBridgesOwnTraceFile) {
    vuntest::TempDir dir("driverlifeown");
    ASSERT_FALSE(dir.path().empty());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);  // the file is made in the working directory
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced);
        EXPECT_EQ(doruTraceBit(4), 0);
        FILE* own = tf.load();
        ASSERT_NE(own, nullptr);
        ASSERT_NE(own, stderr);
        const int ownFd = fileno(own);
        int otherFd = ownFd;
        if (replaced) {
            FILE* other = std::tmpfile();
            ASSERT_NE(other, nullptr);
            otherFd = fileno(other);
            tf = other;
        }
        EXPECT_EQ(Hux3ProcessDetach(), 0);
        EXPECT_EQ(fcntl(ownFd, F_GETFD), -1);
        EXPECT_EQ(fcntl(otherFd, F_GETFD), -1);
        EXPECT_EQ(tf.load(), nullptr);
    }
    Take();
    ct_level = 0;
    EXPECT_EQ(chdir(cwd), 0);
}

// A process started with standard input closed hands the bridge's own file
// descriptor 0, a descriptor like any other.
TEST(DriverLife, OwnTraceFileOnDescriptorZero) {
    vuntest::TempDir dir("driverlifezero");
    ASSERT_FALSE(dir.path().empty());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const int input = dup(0);
    ASSERT_GE(input, 0);
    close(0);
    EXPECT_EQ(doruTraceBit(4), 0);
    FILE* own = tf.load();
    const int fd = own != nullptr ? fileno(own) : -1;
    EXPECT_EQ(doruTraceBit(0), 0);
    dup2(input, 0);
    close(input);
    EXPECT_EQ(fd, 0);
    EXPECT_EQ(tf.load(), nullptr);
    EXPECT_EQ(access("dev_hux_native.trc", F_OK), 0);
    EXPECT_EQ(chdir(cwd), 0);
}

TEST(DriverLife, VersionText) {
    EXPECT_STREQ(Hux3GetVersion(),
                 "@(#)VUNHux3 Library, Version: 753 Patch level: 0 Patch number: 1425 thread-safe UNICODE "
                 "build 64 bit");
}

}  // namespace
