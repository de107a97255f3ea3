// Helpers of the trace tests: a temporary directory, files read back as
// bytes, the expected thread prefix, and a reset of the process-wide trace state.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "process/dptrc_internal.h"
#include "process/process.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace trace_test {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

inline std::string ThrPrefix() { return "[Thr " + std::to_string(pthread_self()) + "] "; }

class TempDir {
public:
    std::string File(const std::string& name) const { return dir_.file(name); }
    const std::string& path() const { return dir_.path(); }

private:
    vuntest::TempDir dir_{"vuntrc"};
};

// Runs fn with the real standard error sent to a file, and returns what it got.
template <typename Fn>
std::string CaptureStderr(const TempDir& dir, Fn fn) {
    std::string path = dir.File("stderr.txt");
    fflush(stderr);
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return ReadFile(path);
}

// A fixed clock for the time stamps.
inline timeval fake_now{};
inline int FakeClock(timeval* now) {
    *now = fake_now;
    return 0;
}

// Closes the trace file and puts every setting back to its start value.
inline void ResetTrace() {
    DpLock();
    if (ctrc_fp.load() != nullptr) CTrcFileClose(ctrc_fp.load());
    tf = nullptr;
    CTrcSetOutputMethod(nullptr, nullptr);
    CTrcSetContextInfoHook(nullptr, nullptr, 0);
    DpTrcRmFileSizeHook();
    DpTrcRmAllPattern();
    CTrcClearTag();
    CTrcThrResetTrace();
    CTrcSetFileSwitchReset();
    CTrcSetPrintThreadId(true);
    CTrcResetMaxLinesBetweenTimestamps();
    CTrcSetHiding(1);
    vun::trc::SetClock(nullptr);
    vun::trc::ForgetLocation();
    ct_time_res = 0;
    ct_level = 2;
    EntLev = 2;
    DpUnlock();
}

// While it lives, every line the trace writer starts brings a time stamp:
// a stamp put inside a line written in pieces shows.
class StampOnEveryLine {
public:
    StampOnEveryLine() : oldResolution_(ct_time_res.load()) {
        if (oldResolution_ <= 0) ct_time_res = 1;
        CTrcSetMaxLinesBetweenTimestamps(1);
    }
    ~StampOnEveryLine() {
        CTrcResetMaxLinesBetweenTimestamps();
        ct_time_res = oldResolution_;
    }
    StampOnEveryLine(const StampOnEveryLine&) = delete;
    StampOnEveryLine& operator=(const StampOnEveryLine&) = delete;

private:
    int oldResolution_;
};

// Opens a fresh trace file as the process trace and returns its path.
inline std::string OpenTrace(const TempDir& dir, const std::string& name = "dev.trc", int level = 2) {
    ResetTrace();
    std::string path = dir.File(name);
    std::u16string p = U16(path);
    tf = CTrcInit(p.c_str(), 1, level);
    return path;
}

// The file's contents after its header.
inline std::string Body(const std::string& path) {
    std::string all = ReadFile(path);
    std::string ruler(51, '-');
    size_t second = all.find(ruler + "\n", all.find(ruler) + 52);
    return second == std::string::npos ? all : all.substr(second + 52);
}

}  // namespace trace_test
