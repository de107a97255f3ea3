// Test helpers for the code-page library: capture of the line writers and a
// parameter hook answering from a table.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "codepage/cp_error.h"
#include "codepage/cp_hooks.h"

namespace cptest {

using U16 = std::u16string;

inline std::mutex& captureMutex() {
    static std::mutex m;
    return m;
}
inline std::vector<U16>& captured(int which) {
    static std::vector<U16> lines[3];
    return lines[which - 1];
}
inline int capture1(const VUN_UTF16* t, int n) {
    std::lock_guard<std::mutex> g(captureMutex());
    captured(1).emplace_back(t, static_cast<size_t>(n));
    return 0;
}
inline int capture2(const VUN_UTF16* t, int n) {
    std::lock_guard<std::mutex> g(captureMutex());
    captured(2).emplace_back(t, static_cast<size_t>(n));
    return 0;
}

// Routes line writers 1 and 2 into captured() for the life of the object.
struct CaptureWriters {
    duviLineWriter old1, old2;
    CaptureWriters() {
        clear();
        old1 = rscpst_set_trace(&capture1, 1);
        old2 = rscpst_set_trace(&capture2, 2);
    }
    ~CaptureWriters() {
        rscpst_set_trace(old1, 1);
        rscpst_set_trace(old2, 2);
    }
    static void clear() {
        std::lock_guard<std::mutex> g(captureMutex());
        captured(1).clear();
        captured(2).clear();
    }
    static std::vector<U16> lines(int which) {
        std::lock_guard<std::mutex> g(captureMutex());
        return captured(which);
    }
};

// Records the system-log entries (type, id, text) instead of writing them,
// for the life of the object; no rate limit applies.
struct SyslogEntry {
    int type;
    U16 id;
    U16 text;
};
inline std::vector<SyslogEntry>& syslogEntries() {
    static std::vector<SyslogEntry> e;
    return e;
}
inline void recordSyslog(int type, const VUN_UTF16* id, const VUN_UTF16* text) {
    std::lock_guard<std::mutex> g(captureMutex());
    syslogEntries().push_back({type, U16(id, 3), U16(text, 64)});
}
struct CaptureSyslog {
    CaptureSyslog() {
        std::lock_guard<std::mutex> g(captureMutex());
        syslogEntries().clear();
        duviSetHook_rslgwri2(&recordSyslog);
    }
    ~CaptureSyslog() { duviSetHook_rslgwri2(nullptr); }
    static std::vector<SyslogEntry> entries() {
        std::lock_guard<std::mutex> g(captureMutex());
        return syslogEntries();
    }
};

inline std::map<U16, U16>& params() {
    static std::map<U16, U16> p;
    return p;
}
inline const VUN_UTF16* paramHook(const VUN_UTF16* name) {
    auto it = params().find(name);
    return it == params().end() ? nullptr : it->second.c_str();
}
// Installs the table's parameter hook for the life of the object.
struct Params {
    explicit Params(std::map<U16, U16> p) {
        params() = std::move(p);
        duviSetHook_vungparam(&paramHook);
    }
    ~Params() {
        duviSetHook_vungparam(nullptr);
        params().clear();
    }
};

inline U16 field(const VUN_UTF16* f, size_t n) { return U16(f, n); }

}  // namespace cptest
