// Hex dumps of buffers into the layer's trace.
#include "process/dptrc.h"
#include "runtime/u16printf.h"
#include "tls/tls_internal.h"
#include "tls/tls_trace.h"

namespace {

// Writes memory to the trace as rows of offset, hex bytes and readable text. The buffer function
// prints a heading and cuts the data into rows of 16 bytes; the row function formats one row in a
// local array. Both return at once when the trace level is too low.
constexpr int kHexDumpLineRoom = 200;

VUN_UTF16 DumpChar(unsigned char c) { return c >= 32 && c < 127 ? c : u'.'; }

}  // namespace

void VunISSLHexDumpLine(int level, const unsigned char* data, unsigned long offset, int count, int width,
                        bool with_text) {
    if (ct_level < level) return;
    static constexpr char kHex[] = "0123456789abcdef";
    VUN_UTF16 line[kHexDumpLineRoom];
    int n = snprintfU(line, kHexDumpLineRoom, u"   %05lx: ", offset);
    // Drops units once the line is full and keeps the last one for the terminator. A full row of
    // 16 with a five-digit offset needs 10 + 48 + 2 + 18 = 78 units.
    auto put = [&](VUN_UTF16 u) {
        if (n < kHexDumpLineRoom - 1) line[n++] = u;
    };
    for (int i = 0; i < width; ++i) {
        if (i < count) {
            put(kHex[data[i] >> 4]);
            put(kHex[data[i] & 15]);
            put(u' ');
        } else {
            // Three blanks replace a missing byte, so the text column lines up on a short last
            // row.
            put(u' ');
            put(u' ');
            put(u' ');
        }
        if (i % 8 == 7) put(u' ');
    }
    if (with_text) {
        for (int i = 0; i < width; ++i) {
            if (i % 8 == 0) put(u' ');
            put(i < count ? DumpChar(data[i]) : u' ');
        }
    }
    while (n > 0 && line[n - 1] == u' ') --n;
    line[n] = 0;
    DpTrcAtLevel(sssltf.load(), level, u"%.100s\n", line);
}

void VunISSLHexDump(int level, const VUN_UTF16* label, const void* data, size_t length) {
    if (ct_level < level) return;
    FILE* fp = sssltf.load();
    if (data == nullptr || length == 0) {
        DpTrcAtLevel(fp, level, u"  %.128s contains no data { &buf= %p, buf_len= %lu }\n", label, data,
                     static_cast<unsigned long>(length));
        return;
    }
    // Held from the heading to the last row, to keep the dump together.
    DpLock();
    DpTrcAtLevel(fp, level, u"  HexDump of %.128s { &buf= %p, buf_len= %lu }\n", label, data,
                 static_cast<unsigned long>(length));
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t at = 0; at < length; at += 16) {
        // 20 bytes give rows of 16 and 4.
        const int count = length - at < 16 ? static_cast<int>(length - at) : 16;
        VunISSLHexDumpLine(level, bytes + at, at, count, 16, true);
    }
    DpUnlock();
}
