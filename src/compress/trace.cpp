// Compression trace: the debug mask, the host's trace function, the file
// trace function and the hex dump.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "compress/compress.h"
#include "runtime/u16printf.h"

// Writes trace text to a file and hex dumps to a callback. CsTPrintf opens its file on the first
// call and keeps it open, with one lock around opening and writing. TshowBuf reads pCsTrc once per
// call and passes that function one finished line at a time, so it does nothing until a function
// is stored there.
std::atomic<int> g_cs_debug{0};
std::atomic<CsTrcFunc> pCsTrc{nullptr};

namespace {

std::mutex g_trcLock;
FILE* trcfile = nullptr;

}  // namespace

int CsTPrintf(const VUN_UTF16* format, ...) {
    std::lock_guard<std::mutex> lock(g_trcLock);
    // A failed open leaves trcfile null, so the next call tries again.
    if (!trcfile) {
        // Never follow a planted link, never hand the file to a child program.
        int fd = ::open("cstrace.trc", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            trcfile = ::fdopen(fd, "wb");
            if (!trcfile) ::close(fd);
        }
        if (!trcfile) {
            std::fputs("\nError:trace file could not be opened\n", stdout);
            std::fflush(stdout);
            return -1;
        }
    }
    va_list args;
    va_start(args, format);
    int n = vfprintfU16(trcfile, format, args);
    va_end(args);
    std::fflush(trcfile);
    return n;
}

void TshowBuf(const unsigned char* data, int n, int end) {
    CsTrcFunc trc = pCsTrc.load(std::memory_order_acquire);
    if (!trc || !data || n <= 0) return;
    int first = end - n;
    // Rounds down to a multiple of 20, also below zero: 35 gives 20, and -5 gives -20.
    int lineStart = first >= 0 ? first - first % 20 : first - (20 + first % 20) % 20;
    for (int line = lineStart; line < end; line += 20) {
        char buf[160];
        int k = first > line ? first - line : 0;    // index of the line's first byte
        int j = end < line + 20 ? end - line : 20;  // one past its last byte
        // Blanks stand in for the bytes before the first: k = 15 needs 30 digits and 3 gaps, 33
        // columns.
        int len = std::snprintf(buf, sizeof buf, "%10d | %*s", line, 2 * k + k / 5, "");
        for (int i = k; i < j; i++) {
            if (i % 5 == 0 && i != 0 && i != k) buf[len++] = ' ';
            len += std::snprintf(buf + len, sizeof buf - static_cast<size_t>(len), "%02x",
                                 data[line + i - first]);
        }
        // A full line takes 40 digits and 3 gaps, 43 columns; with j = 10 the width is 21 and 22
        // blanks follow.
        int width = 2 * j + (j - 1) / 5;
        len += std::snprintf(buf + len, sizeof buf - static_cast<size_t>(len), "%*s | ", 43 - width, "");
        for (int i = k; i < j; i++) {
            unsigned char c = data[line + i - first];
            buf[len++] = c < 32 || c > 127 ? '.' : static_cast<char>(c);
        }
        buf[len++] = '\n';
        // The callback's format takes UTF-16, so each byte is widened.
        VUN_UTF16 text[160];
        for (int i = 0; i < len; i++) text[i] = static_cast<unsigned char>(buf[i]);
        text[len] = 0;
        trc(u"%s", text);
    }
}
