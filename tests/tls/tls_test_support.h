// Helpers of the TLS layer's tests: UTF-16 texts as std::string and a
// temporary trace stream for the layer.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "process/process.h"
#include "runtime/u16types.h"
#include "support/trace_file.h"
#include "tls/tls.h"

namespace tlstest {

// 7-bit view of a UTF-16 text; a unit above 127 shows as '?'. NULL gives "(null)".
inline std::string Narrow(const VUN_UTF16* text) {
    if (text == nullptr) return "(null)";
    std::string out;
    for (; *text != 0; ++text) out.push_back(*text < 128 ? static_cast<char>(*text) : '?');
    return out;
}

// A trace without the thread prefix of each line and without time-stamp lines.
inline std::string Unprefixed(const std::string& text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.starts_with("[Thr ")) line = line.substr(line.find("] ") + 2);
        at = end + 1;
        if (vuntest::IsTimeStampLine(line)) continue;
        out += line;
        if (end < text.size()) out += '\n';
    }
    return out;
}

// While it lives, the layer traces into a temporary file at the given level.
class LayerTrace {
public:
    // Without time stamps: a new second, or the writer's every fortieth line,
    // would put one (at level 1 with a blank line before it) amid the lines a
    // test compares.
    explicit LayerTrace(int level)
        : file_(std::tmpfile()), oldLevel_(ct_level.load()), oldTimeRes_(ct_time_res.exchange(0)) {
        ct_level = level;
        VunSSLSetTraceFile(file_);
    }
    ~LayerTrace() {
        VunSSLSetTraceFile(nullptr);
        ct_level = oldLevel_;
        ct_time_res = oldTimeRes_;
        std::fclose(file_);
    }
    LayerTrace(const LayerTrace&) = delete;
    LayerTrace& operator=(const LayerTrace&) = delete;

    FILE* file() const { return file_; }
    std::string Text() { return vuntest::StreamText(file_); }

private:
    FILE* file_;
    int oldLevel_;
    int oldTimeRes_;
};

// The cryptographic library's file in the build tree, as UTF-16.
inline const VUN_UTF16* LibraryName() {
    static const std::u16string name = u"" VUNCRYPTO_LIB_DIR "/libvuncrypto.so";
    return reinterpret_cast<const VUN_UTF16*>(name.c_str());
}

// A start record that loads the library from the build tree and asks for no
// default credential (the layer then starts without PSE files).
inline const vunssl_init_params* StartRecord() {
    static vunssl_init_params record = [] {
        vunssl_init_params p{};
        p.size = sizeof p;
        p.user_flags = 8;
        p.library_name = LibraryName();
        return p;
    }();
    return &record;
}

}  // namespace tlstest
