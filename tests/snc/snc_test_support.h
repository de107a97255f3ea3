// Helpers shared by the SNC tests.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "process/process.h"
#include "runtime/u16types.h"
#include "snc/host_bridge.h"
#include "support/trace_file.h"

#if defined(__SANITIZE_ADDRESS__)
#define SNCTEST_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SNCTEST_LEAK_CHECKS 1
#endif
#endif
#ifdef SNCTEST_LEAK_CHECKS
#include <sanitizer/lsan_interface.h>
#endif

namespace snctest {

// The GSS-API library keeps a copy of the name it was asked to acquire
// accepting credentials for when its keytab does not hold that name, and hands
// it to nobody; a failed acquire also leaves per-thread error state that is
// lost when the library is unloaded: a call that fails that way is kept out of
// the leak check.
class GssLibraryLeakAllowed {
public:
    explicit GssLibraryLeakAllowed(bool when = true) : on_(when) {
#ifdef SNCTEST_LEAK_CHECKS
        if (on_) __lsan_disable();
#endif
    }
    ~GssLibraryLeakAllowed() {
#ifdef SNCTEST_LEAK_CHECKS
        if (on_) __lsan_enable();
#endif
    }
    GssLibraryLeakAllowed(const GssLibraryLeakAllowed&) = delete;
    GssLibraryLeakAllowed& operator=(const GssLibraryLeakAllowed&) = delete;

private:
    [[maybe_unused]] bool on_;
};

inline std::string A(const VUN_UTF16* s) {
    std::string out;
    for (; s != nullptr && *s != 0; ++s) out += char(*s);
    return out;
}

// The SNC trace in a temporary file at the given level.
class TraceFile : public vuntest::TraceFile {
public:
    explicit TraceFile(int level = 3) : vuntest::TraceFile(snc_ntf, level) {}

    // The lines without thread prefixes and without the time-stamp lines the
    // writer may put between any two of them (at level 1 with an empty line
    // before each stamp).
    std::string Unstamped() {
        std::vector<std::string> lines;
        std::istringstream in(TextWithoutThreadIds());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i) {
            const bool beforeStamp = i + 1 < lines.size() && vuntest::IsTimeStampLine(lines[i + 1]);
            if (vuntest::IsTimeStampLine(lines[i]) || (lines[i].empty() && beforeStamp)) continue;
            out += lines[i] + "\n";
        }
        return out;
    }
};

}  // namespace snctest
