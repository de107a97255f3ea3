// Fuzz target of the answer line a GUI client program writes, one per mode
// (support/fuzz/fuzz_mode.h):
//   1 the input's units as a line, as the launcher hands it to scanGuiPipe;
//   2 the input's bytes read as the launcher reads the pipe (UTF-8, at most
//     2,046 units, the line ended at its first newline), then scanned.
// The answer must be exactly what the line says: the text after "RFC_OK" and
// its separator below 1,024 units, after "RFC_ERROR=" below 512, else empty.
// The message and the line sit in exact-size heap areas.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "jni/gui_launcher.h"
#include "process/dptrc.h"
#include "runtime/u16file.h"
#include "support/fuzz/fuzz_mode.h"

namespace {

constexpr size_t kLineUnits = 2048;  // the launcher's zeroed line buffer

std::u16string Expected(const std::u16string& line, int* rc) {
    *rc = 1;
    if (line.starts_with(u"RFC_OK")) {
        *rc = 0;
        std::u16string rest = line.size() > 7 ? line.substr(7) : u"";
        return rest.size() < kGuiMessageUnits ? rest : u"";
    }
    if (line.starts_with(u"RFC_ERROR=")) {
        std::u16string rest = line.substr(10);
        return rest.size() < 512 ? rest : u"";
    }
    return u"";
}

void Scan(const VUN_UTF16* line) {
    std::u16string text(line);
    int want = 0;
    std::u16string expected = Expected(text, &want);
    std::unique_ptr<VUN_UTF16[]> message(new VUN_UTF16[kGuiMessageUnits]);
    std::memset(message.get(), 0x55, kGuiMessageUnits * sizeof(VUN_UTF16));
    int rc = scanGuiPipe(message.get(), line);
    size_t n = 0;
    while (n < kGuiMessageUnits && message[n] != 0) ++n;
    if (rc != want || n == kGuiMessageUnits || std::u16string(message.get(), n) != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Trace lines are written too, to nowhere.
    static FILE* sink = [] {
        FILE* f = std::fopen("/dev/null", "w");
        tf = f;
        ct_level = 2;
        return f;
    }();
    (void)sink;
    std::unique_ptr<VUN_UTF16[]> line(new VUN_UTF16[kLineUnits]());
    if (vunfuzz::Mode(2) == 1) {
        // Units up to the reader's 2,046, without a zero inside.
        size_t units = std::min(size / 2, kLineUnits - 2);
        std::memcpy(line.get(), data, units * 2);
        for (size_t i = 0; i < units; ++i) {
            if (line[i] == 0) return 0;
        }
        line[units] = 0;
        Scan(line.get());
        return 0;
    }
    if (size == 0) return 0;  // fmemopen refuses an empty buffer
    FILE* pipe = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (pipe == nullptr) return 0;
    VUN_UTF16* got = fgetsU16(line.get(), kLineUnits - 1, pipe);
    std::fclose(pipe);
    if (got == nullptr) return 0;
    size_t n = 0;
    while (line[n] != 0) ++n;
    if (n > kLineUnits - 2) std::abort();
    for (size_t i = 0; i < n; ++i) {
        if (line[i] == u'\n') {
            line[i] = 0;
            break;
        }
    }
    Scan(line.get());
    return 0;
}
