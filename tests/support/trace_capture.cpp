/*
 * Swaps the runtime's trace level and sink for a capturing pair and puts the old pair back at the
 * end. The sink is a plain function pointer without an object, so the captured texts live in one
 * process-wide list behind a mutex. Readers work on a copy; a new capture empties the list for
 * all.
 */
#include "support/trace_capture.h"

#include <mutex>

#include "runtime/u16trace.h"

namespace vuntest {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_calls;

void captureSink(const char* text, int length) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.emplace_back(text, static_cast<size_t>(length));
}

}  // namespace

TraceCapture::TraceCapture(int level) {
    clear();
    oldLevel_ = u16_trace_level.exchange(level);
    oldSink_ = u16_trace_func.exchange(captureSink);
}

TraceCapture::~TraceCapture() {
    u16_trace_func.store(oldSink_);
    u16_trace_level.store(oldLevel_);
}

std::vector<std::string> TraceCapture::calls() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

std::string TraceCapture::text() const {
    std::string all;
    for (const auto& c : calls()) all += c + "\n";
    return all;
}

int TraceCapture::count(const std::string& needle) const {
    int n = 0;
    for (const auto& c : calls())
        if (c.find(needle) != std::string::npos) ++n;
    return n;
}

void TraceCapture::clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
}

}  // namespace vuntest
