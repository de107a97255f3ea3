// Captures the developer trace: while it lives, the process trace stream is a
// temporary file at the given level; lines are read back as bytes.
#pragma once

#include <cstdio>
#include <string>

#include "process/process.h"

namespace vuntest {

// Everything written to a stream so far; the stream stays open for appending.
inline std::string StreamText(FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
    std::fseek(file, 0, SEEK_END);
    return out;
}

class TraceFile {
public:
    explicit TraceFile(int level = 3) : file_(std::tmpfile()), oldTf_(tf.load()), oldLevel_(ct_level.load()) {
        tf = file_;
        ct_level = level;
    }
    ~TraceFile() {
        tf = oldTf_;
        ct_level = oldLevel_;
        std::fclose(file_);
    }
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    std::string Text() { return StreamText(file_); }

private:
    FILE* file_;
    FILE* oldTf_;
    int oldLevel_;
};

}  // namespace vuntest
