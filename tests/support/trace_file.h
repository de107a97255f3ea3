// Captures a trace stream: while it lives, the process trace stream (or the
// one given, such as the SNC trace's) is a temporary file at the given level;
// lines are read back as bytes.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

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

// A line the trace writer puts in when the second changed between two
// lines, such as "Tue Dec 15 19:07:10 2026".
inline bool IsTimeStampLine(std::string_view line) {
    return line.size() == 24 && line[3] == ' ' && line[7] == ' ' && line[13] == ':' && line[16] == ':' &&
           line[19] == ' ';
}

class TraceFile {
public:
    explicit TraceFile(int level = 3) : TraceFile(tf, level) {}
    TraceFile(std::atomic<FILE*>& stream, int level)
        : stream_(stream), file_(std::tmpfile()), oldStream_(stream.load()), oldLevel_(ct_level.load()) {
        stream_ = file_;
        ct_level = level;
    }
    ~TraceFile() {
        stream_ = oldStream_;
        ct_level = oldLevel_;
        std::fclose(file_);
    }
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    std::string Text() { return StreamText(file_); }

    // The lines without the writer's "[Thr <id>] " prefix.
    std::string TextWithoutThreadIds() {
        const std::string raw = Text();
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

    // Forgets what was written so far.
    void Clear() {
        std::fflush(file_);
        if (ftruncate(fileno(file_), 0) == 0) std::rewind(file_);
    }

private:
    std::atomic<FILE*>& stream_;
    FILE* file_;
    FILE* oldStream_;
    int oldLevel_;
};

}  // namespace vuntest
