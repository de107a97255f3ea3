// Runs a piece of a test in a forked child, for process-wide state such as
// the ICU load: the child's stdout and stderr come back as text.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace vuntest {

struct Child {
    int status = -1;  // exit code, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

inline std::string slurp(const char* path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// env: variables to set (nullptr value: unset). The loader's own variables
// start unset so the parent's environment cannot leak in.
inline Child inChild(const std::function<void()>& body,
                     const std::vector<std::pair<const char*, const char*>>& env = {}) {
    vuntest::TempFile outFile("vuntest_out");
    vuntest::TempFile errFile("vuntest_err");
    const int outFd = outFile.fd();
    const int errFd = errFile.fd();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        for (const char* n : {"NLSUI_7BIT_FALLBACK", "NLSUI_INIT_TRACE_LEVEL", "NLSUI_TRACE_LEVEL"})
            unsetenv(n);
        for (const auto& [k, v] : env) v != nullptr ? setenv(k, v, 1) : unsetenv(k);
        dup2(outFd, 1);
        dup2(errFd, 2);
        body();
        fflush(nullptr);
        _exit(0);
    }
    Child c;
    int st = 0;
    waitpid(pid, &st, 0);
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    c.out = slurp(outFile.path().c_str());
    c.err = slurp(errFile.path().c_str());
    return c;
}

// The " [file line] pid = N\n" suffixes of loader messages in stderr text.
struct Suffix {
    size_t begin, end;  // begin: the blank before '['
    std::string file;
    std::string pid;
};

inline std::vector<Suffix> suffixes(const std::string& err) {
    std::vector<Suffix> out;
    auto digits = [&](size_t& i) {
        const size_t from = i;
        while (i < err.size() && err[i] >= '0' && err[i] <= '9') ++i;
        return i > from;
    };
    for (size_t at = err.find(" ["); at != std::string::npos; at = err.find(" [", at + 1)) {
        size_t i = at + 2;
        const size_t sp = err.find(' ', i);
        if (sp == std::string::npos) break;
        const std::string file = err.substr(i, sp - i);
        i = sp + 1;
        if (!digits(i) || err.compare(i, 8, "] pid = ") != 0) continue;
        i += 8;
        const size_t pidAt = i;
        if (!digits(i) || i >= err.size() || err[i] != '\n') continue;
        out.push_back({at, i + 1, file, err.substr(pidAt, i - pidAt)});
    }
    return out;
}

// The stderr text with each suffix's line number dropped: " [file] pid = N\n".
inline std::string withoutLines(const std::string& err) {
    std::string out;
    size_t from = 0;
    for (const Suffix& s : suffixes(err)) {
        out += err.substr(from, s.begin - from) + " [" + s.file + "] pid = " + s.pid + "\n";
        from = s.end;
    }
    return out + err.substr(from);
}

// Loader messages without their padding and suffix, and without the lone
// line feeds of the high level.
inline std::vector<std::string> messages(const std::string& err) {
    std::vector<std::string> out;
    size_t from = 0;
    auto take = [&](std::string m) {
        m.erase(0, m.find_first_not_of('\n'));
        if (!m.empty()) out.push_back(m);
    };
    for (const Suffix& s : suffixes(err)) {
        std::string m = err.substr(from, s.begin - from);
        m.erase(m.find_last_not_of(' ') + 1);
        take(m);
        from = s.end;
    }
    take(err.substr(from));
    return out;
}

inline bool contains(const std::vector<std::string>& v, const std::string& s) {
    for (const auto& x : v)
        if (x == s) return true;
    return false;
}

}  // namespace vuntest
