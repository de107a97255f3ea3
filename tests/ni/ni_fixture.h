// Helpers of the NI core tests: a started NI with a private UNIX-domain path
// template, a trace file, readers of the error record, and descriptor counts.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ni/ni.h"
#include "process/errinfo.h"
#include "process/trace_support.h"

namespace ni_test {

inline std::string A(const VUN_UTF16* s) {
    std::string out;
    for (; s && *s; ++s) out += static_cast<char>(*s);
    return out;
}

inline std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline std::string errField(int n) { return A(ErrGetFld(n)); }

inline int openDescriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// Whether this process may make network namespaces (CAP_NET_ADMIN), asked in a child.
inline bool canMakeNamespaces() {
    pid_t pid = fork();
    if (pid == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Checks of a scenario that runs in a child process (in network namespaces of
// its own): each failure is printed and counted; the child exits with 1 when any failed.
inline int childFailures = 0;
inline void childCheck(bool ok, const std::string& what) {
    if (!ok) {
        ++childFailures;
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    }
}

// Runs a shell command, shown on stderr first; whether it succeeded.
inline bool shell(const std::string& cmd) {
    std::fprintf(stderr, "+ %s\n", cmd.c_str());
    return std::system(cmd.c_str()) == 0;
}

// Entries on the list of handles in use.
inline int activeHandles() {
    int n = 0;
    for (NITAB* h = g_pActiveHdlList; h != nullptr; h = h->mpNext) ++n;
    return n;
}

inline void setUdsPath(const std::string& dir) {
    std::u16string path = U(dir + "/s%d");
    NI_PARAM_DATA p{};
    p.param = NIP_UDS_PATH;
    p.datatype = NI_DT_UCPTR;
    p.value.ucptr_val = path.data();
    ASSERT_EQ(NiSetParamEx(&p), 0);
}

// NI started with a small table, a trace file at level 2 and a private UDS path.
class NiTest : public ::testing::Test {
protected:
    static constexpr int kHandles = 16;
    void SetUp() override {
        ThrProcInit();
        trace = trace_test::OpenTrace(dir, "ni.trc", 2);
        ASSERT_EQ(NiInit2(kHandles), 0);
        setUdsPath(dir.path());
        ErrClear();
    }
    void TearDown() override {
        while (niIsInitialized.load() > 0) NiExit();
        niIsInitialized = 0;
        trace_test::ResetTrace();
    }
    std::string body() const { return trace_test::Body(trace); }
    trace_test::TempDir dir;
    std::string trace;
};

}  // namespace ni_test
