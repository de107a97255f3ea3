// Captures what the runtime's Unicode-interface trace hands its sink.
#pragma once

#include <string>
#include <vector>

#include "runtime/u16trace.h"

namespace vuntest {

// Installs a capturing sink at the given level; restores sink and level on
// destruction without the level-change message.
class TraceCapture {
public:
    explicit TraceCapture(int level);
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Every sink call so far, one entry each.
    std::vector<std::string> calls() const;
    // All calls joined with newlines, as the default sink would write them.
    std::string text() const;
    // Sink calls whose text contains `needle`.
    int count(const std::string& needle) const;
    void clear();

private:
    int oldLevel_;
    void (*oldSink_)(const char*, int);
};

}  // namespace vuntest
