// Helpers of the CPI-C tests: UTF-16 text, reference EBCDIC from iconv, and a
// CPI-C trace captured in a temporary file.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cpic/cpic_internal.h"
#include "support/temp_dir.h"
#include "support/thread_state.h"

namespace cpictest {

// Waits until bytes bytes can be read from sock without waiting: a record
// of the test gateway comes before its write, so the record alone does not
// mean a read finds the message. 1 when they are there.
inline int WaitForBytes(int sock, int bytes, int timeout_ms) {
    int one = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) != 0) return -1;
    pollfd p = {sock, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms);
    setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    return ready;
}

// Waits until the peer's reset has reached sock, so that the next write on
// it fails: the test gateway records a close before its socket closes. The
// bound only ends a broken test; true once the reset is there.
inline bool WaitForReset(int sock) {
    pollfd p = {sock, 0, 0};
    return poll(&p, 1, 60000) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

using vuntest::ThreadSleeps;

inline std::string U8(const VUN_UTF16* s) {
    std::string out;
    if (s == nullptr) return out;
    for (; *s != 0; ++s) out += *s < 0x80 ? char(*s) : '?';
    return out;
}

inline std::string U8n(const VUN_UTF16* s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s[i] < 0x80 ? char(s[i]) : '?';
    return out;
}

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The bytes iconv makes of UTF-8 text in code page IBM500: the reference that
// does not share our converters.
inline std::vector<unsigned char> Ibm500(const std::string& text) {
    vuntest::TempFile file("cpic_iconv_");
    EXPECT_GE(file.fd(), 0);
    EXPECT_EQ(write(file.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    file.Close();
    std::string cmd = "iconv -f UTF-8 -t IBM500 " + file.path();
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<unsigned char> out;
    int c;
    while (p != nullptr && (c = std::fgetc(p)) != EOF) out.push_back(static_cast<unsigned char>(c));
    if (p != nullptr) pclose(p);
    return out;
}

// Routes the CPI-C trace into a temporary file at a level; restores on exit.
class CpicTraceFile {
public:
    explicit CpicTraceFile(int level) {
        file_ = std::tmpfile();
        DpLock();
        old_level_ = cpic_tl.exchange(level);
        old_stream_ = cpic_tf.exchange(file_);
        DpUnlock();
    }
    // Slots opened meanwhile took this stream: they get the old one back before
    // it closes, so a test that ends early (a failed assertion) leaves no slot
    // writing to a closed stream.
    ~CpicTraceFile() {
        DpLock();
        cpic_tl = old_level_;
        cpic_tf = old_stream_;
        const int slots = conv_proto_count.load();
        for (int i = 0; i < slots; i++) {
            CONV_PROTO* slot = CpicSlot(i);
            if (slot != nullptr && slot->trace_file.load() == file_) slot->trace_file = old_stream_;
        }
        DpUnlock();
        std::fclose(file_);
    }
    std::string Text() {
        DpLock();
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        int c;
        while ((c = std::fgetc(file_)) != EOF) out += char(c);
        std::fseek(file_, 0, SEEK_END);
        DpUnlock();
        return out;
    }
    FILE* stream() const { return file_; }

private:
    FILE* file_;
    int old_level_;
    FILE* old_stream_;
};

// The lines of a call's own in a trace text (the call's name fn begins
// them, or its banner), past their thread tags; the prologue's
// distributed-trace line is left out.
inline std::vector<std::string> OwnLines(const std::string& trace, const std::string& fn) {
    std::vector<std::string> got;
    std::istringstream text(trace);
    for (std::string line; std::getline(text, line);) {
        if (line.rfind("[Thr ", 0) == 0) line.erase(0, line.find("] ") + 2);
        if (line.rfind(fn + ":START:", 0) == 0) continue;
        if (line.rfind(fn, 0) == 0 || line.rfind("*************** " + fn, 0) == 0) got.push_back(line);
    }
    return got;
}

inline std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// What one run of the scenario runner printed.
struct ScenarioRun {
    int status = -1;
    std::string out;
    std::string err;
    std::map<std::string, std::string> values;  // the last value of each key
    std::string operator[](const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? std::string("<missing>") : it->second;
    }
};

// Runs tests/cpic/cpic_scenario, or another runner program next to this test
// program, in a fresh process with the given variables set (null value: unset).
// A wrapper (such as unshare) runs first with the runner and args after it.
inline ScenarioRun RunScenario(const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, const char*>>& env = {},
                               const std::vector<std::string>& wrapper = {},
                               const std::string& program = "cpic_scenario") {
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = std::string(self, n > 0 ? size_t(n) : 0);
    std::string runner = dir.substr(0, dir.rfind('/')) + "/" + program;
    vuntest::TempFile out_file("cpic_scn_out");
    vuntest::TempFile err_file("cpic_scn_err");
    const int out_fd = out_file.fd();
    const int err_fd = err_file.fd();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        for (const char* v : {"CPIC_TRACE", "CPIC_TRACE_DIR", "CPIC_TRACE_LOGGING", "CPIC_MAX_CONV",
                              "SIDE_INFO", "CPIC_USE_UDS"})
            unsetenv(v);
        for (const auto& [k, v] : env) v != nullptr ? setenv(k.c_str(), v, 1) : unsetenv(k.c_str());
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        std::vector<char*> argv;
        for (const std::string& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(const_cast<char*>(runner.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ScenarioRun run;
    int st = 0;
    waitpid(pid, &st, 0);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    run.out = Slurp(out_file.path());
    run.err = Slurp(err_file.path());
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) run.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return run;
}

// This test program run again under strace for the cases of `filter`,
// tracing the system calls `calls`. traced false: strace could not trace
// here (no strace, no ptrace) or this is that run already.
struct StraceRun {
    bool traced = false;
    int status = -1;
    std::vector<std::string> lines;
};
inline StraceRun RunUnderStrace(const std::string& filter, const std::string& calls) {
    StraceRun run;
    if (getenv("VUN_UNDER_STRACE") != nullptr || system("strace -V > /dev/null 2>&1") != 0) return run;
    vuntest::TempFile file("cpic_strace_");
    if (file.fd() < 0) return run;
    file.Close();
    const std::string& path = file.path();
    std::string self(PATH_MAX, '\0');
    ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    self.resize(n > 0 ? size_t(n) : 0);
    // LeakSanitizer cannot run under ptrace.
    std::string cmd = "VUN_UNDER_STRACE=1 ASAN_OPTIONS=detect_leaks=0 strace -o " + path +
                      " -e trace=" + calls + " " + self + " --gtest_filter=" + filter + " > /dev/null 2>&1";
    run.status = system(cmd.c_str());
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
        if (line.find(") = ") != std::string::npos) run.traced = true;
        run.lines.push_back(line);
    }
    return run;
}

// A temporary directory removed with its files at the end.
class TempDir : public vuntest::TempDir {
public:
    TempDir() : vuntest::TempDir("cpic_dir") {}
};

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

}  // namespace cpictest
