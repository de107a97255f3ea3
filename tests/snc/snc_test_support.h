// Helpers shared by the SNC tests.
#pragma once

#include <cstdio>
#include <string>

#include <unistd.h>

#include "process/process.h"
#include "runtime/u16types.h"
#include "snc/host_bridge.h"

namespace snctest {

inline std::string A(const VUN_UTF16* s) {
    std::string out;
    for (; s != nullptr && *s != 0; ++s) out += char(*s);
    return out;
}

// Points the SNC trace at a temporary file at the given level and gives its
// text back.
class TraceFile {
public:
    explicit TraceFile(int level = 3) : f_(std::tmpfile()), old_level_(ct_level.load()) {
        snc_ntf.store(f_);
        ct_level.store(level);
    }
    ~TraceFile() {
        snc_ntf.store(nullptr);
        ct_level.store(old_level_);
        std::fclose(f_);
    }
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;
    // The lines without the writer's "[Thr <id>] " prefix.
    std::string text() {
        std::fflush(f_);
        std::rewind(f_);
        std::string raw;
        for (int c; (c = std::fgetc(f_)) != EOF;) raw += char(c);
        std::fseek(f_, 0, SEEK_END);
        std::string out;
        size_t at = 0;
        while (at < raw.size()) {
            size_t end = raw.find('\n', at);
            end = end == std::string::npos ? raw.size() : end + 1;
            std::string line = raw.substr(at, end - at);
            if (line.rfind("[Thr ", 0) == 0) {
                size_t close = line.find("] ");
                if (close != std::string::npos) line.erase(0, close + 2);
            }
            out += line;
            at = end;
        }
        return out;
    }
    void clear() {
        std::fflush(f_);
        if (ftruncate(fileno(f_), 0) == 0) std::rewind(f_);
    }

private:
    FILE* f_;
    int old_level_;
};

}  // namespace snctest
