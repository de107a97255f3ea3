// Runs a piece of the layer's start in a child process with an environment
// of its own, so that no case leaks its variables or its loaded library into
// another. The child traces into a file at the given level; the parent gets
// the result code, a summary the piece wrote and the trace.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "process/dptrc.h"
#include "support/temp_dir.h"
#include "tls/tls.h"

// In a coverage build (tools/mutate) a child writes its counters before
// _exit, into the folder the parent's GCOV_PREFIX names; elsewhere this is NULL.
extern "C" void __gcov_dump(void) __attribute__((weak));

namespace tlstest {

struct ChildResult {
    int rc = 1;           // the piece's result (0 or a negative code)
    std::string summary;  // what the piece chose to report
    std::string trace;
};

// True while /proc/self/maps lists a file of that name.
inline bool Mapped(const std::string& file) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("/" + file) != std::string::npos) return true;
    }
    return false;
}

using EnvList = std::vector<std::pair<std::string, std::string>>;

// piece returns its result and may append to summary. The environment holds
// only env (plus PATH for helpers the piece runs, and TMPDIR for their files).
inline ChildResult RunInChild(const EnvList& env, int level,
                              const std::function<int(std::string* summary)>& piece) {
    vuntest::TempFile file("tls_child_");
    EXPECT_GE(file.fd(), 0);
    file.Close();
    const char* path = file.path().c_str();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        std::string keep_path = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
        std::string keep_tmp = vuntest::TempRoot();
        const char* gcov = getenv("GCOV_PREFIX");
        const std::string keep_gcov = gcov != nullptr ? gcov : "";
        clearenv();
        if (!keep_gcov.empty()) setenv("GCOV_PREFIX", keep_gcov.c_str(), 1);
        setenv("PATH", keep_path.c_str(), 1);
        setenv("TMPDIR", keep_tmp.c_str(), 1);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        FILE* out = std::fopen(path, "w+");
        FILE* trace = std::tmpfile();
        ct_level = level;
        VunSSLSetTraceFile(trace);
        std::string summary;
        const int rc = piece(&summary);
        std::fflush(trace);
        std::rewind(trace);
        std::fprintf(out, "%d\n%s\n--trace--\n", rc, summary.c_str());
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, trace)) > 0) std::fwrite(buf, 1, n, out);
        std::fclose(out);
        if (__gcov_dump != nullptr) __gcov_dump();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ChildResult result;
    FILE* in = std::fopen(path, "r");
    std::string all;
    if (in != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) all.append(buf, n);
        std::fclose(in);
    }
    const size_t nl = all.find('\n');
    const size_t mark = all.find("\n--trace--\n");
    if (nl == std::string::npos || mark == std::string::npos) return result;
    result.rc = std::atoi(all.substr(0, nl).c_str());
    result.summary = all.substr(nl + 1, mark - nl - 1);
    result.trace = all.substr(mark + 11);
    return result;
}

}  // namespace tlstest
