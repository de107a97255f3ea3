// Unicode-interface trace and error reports.
#include "runtime/u16trace.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "runtime/rfbprintf.h"
#include "runtime/u16env.h"
#include "runtime/u16string.h"

// Formats diagnostic messages and dumps and hands them to a replaceable sink, by default stderr.
// u16_traceMsg builds a framed message in a stack buffer; the other reporters prepare a text and
// pass it there, while the dump functions send plain lines straight to the sink. Level, sink and
// clock are atomics that may be changed while other threads report. u16_traceMsg does not test the
// level itself, so its callers decide whether to report. A message opened with end = 0 must be
// closed with u16_endTraceMsg.
std::atomic<int> u16_trace_level{U16_TRACE_MEDIUM};
std::atomic<U16TraceFunc> u16_trace_func{u16_trace_to_stderr};
std::atomic<int> no_fgetcU_errors_max{100};
std::atomic<int> fgetcU_errors_interval{3600};

namespace {

constexpr char kEndLine[] = "--- Unicode interface ------ End of message ------";
// 50 characters, without the terminating zero.
constexpr int kEndLineLen = sizeof kEndLine - 1;
constexpr size_t kFrameSize = 1024;

// The command line shown in the first frame. Nothing in the library stores it
// (it may carry passwords); u16_set_cmdline exists for programs that want it.
std::mutex& cmdlineMutex() {
    // Allocated once and never deleted, so messages sent while static objects are being destroyed
    // still find a live mutex.
    static auto* m = new std::mutex;
    return *m;
}
// Up to 256 characters and a terminator, guarded by cmdlineMutex.
char g_cmdline[257];
std::once_flag g_cmdlineOnce;

// Null means the system time.
std::atomic<U16ClockFunc> g_clock{nullptr};

// Above 0 while this thread reports an unaligned string, so that a sink which runs the same check
// does not recurse without end.
thread_local int t_alignCheckDepth = 0;

// The acquire load pairs with the release store in u16_set_trace_func, so a sink sees what was set
// up before it was installed. A null sink drops the text.
void toSink(const char* text, int len) {
    U16TraceFunc f = u16_trace_func.load(std::memory_order_acquire);
    if (f) f(text, len);
}

// snprintf that never reports more than it stored.
int appendf(char* buf, size_t size, size_t at, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int appendf(char* buf, size_t size, size_t at, const char* fmt, ...) {
    if (at >= size) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + at, size - at, fmt, ap);
    va_end(ap);
    if (n < 0) return 0;
    // vsnprintf returns the length it wanted, not what it stored. With size 10, at 8 and "abc" it
    // returns 3 but stores one character, and this gives 1, so adding results to at never passes
    // the terminator.
    return static_cast<int>(std::min<size_t>(static_cast<size_t>(n), size - at - 1));
}

}  // namespace

void u16_trace_to_stderr(const char* text, int length) {
    // A negative length would turn into a huge size_t.
    if (length < 0) length = 0;
    // One lock around text and newline keeps lines from different threads apart.
    flockfile(stderr);
    fwrite_unlocked(text, 1, static_cast<size_t>(length), stderr);
    putc_unlocked('\n', stderr);
    funlockfile(stderr);
}

// A null sink is ignored and the current one stays.
void u16_set_trace_func(U16TraceFunc sink) {
    if (sink) u16_trace_func.store(sink, std::memory_order_release);
}

void u16_set_trace(U16TraceFunc sink, int level) {
    int old = u16_trace_level.exchange(level);
    u16_set_trace_func(sink);
    // Switching to level 0 from an old level between 0 and medium is silent. Other changes are
    // announced, through the new sink if one was given.
    if (old >= 0 && old <= U16_TRACE_MEDIUM && level == 0) return;
    const char* name = "";
    switch (level) {
        case U16_TRACE_NONE:
            name = "none";
            break;
        case U16_TRACE_LOW:
            name = "low";
            break;
        case U16_TRACE_MEDIUM:
            name = "medium";
            break;
        case U16_TRACE_HIGH:
            name = "high";
            break;
        default:
            break;
    }
    char text[64];
    snprintf(text, sizeof text, "U16 trace level set to %s", name);
    u16_traceMsg(text, __FILE__, __LINE__, 1);
}

// Sends one frame: a header with place, process and time, the command line in the first message of
// the process, then the message, cut to fit. A non-zero end adds the closing line.
void u16_traceMsg(const char* message, const char* path, int line, int end) {
    char buf[kFrameSize];
    if (!path) path = "";
    if (!message) message = "";
    size_t plen = strlen(path);
    const char* shown = path;
    const char* dots = "";
    if (plen > 60) {
        dots = "...";
        // Keeps the end of a long path, which names the file: three dots and 57 characters make
        // 60.
        shown = path + plen - 57;
    }
    char shownPath[61];
    snprintf(shownPath, sizeof shownPath, "%s%s", dots, shown);
    size_t at = 0;
    at += appendf(buf, sizeof buf, at, "--- Unicode interface [%.60s line %d] pid = %d time = %ld:\n",
                  shownPath, line, static_cast<int>(getpid()), static_cast<long>(time(nullptr)));
    bool first = false;
    // Only the one thread whose lambda runs sees first become true.
    std::call_once(g_cmdlineOnce, [&] { first = true; });
    if (first) {
        std::lock_guard<std::mutex> lock(cmdlineMutex());
        at += appendf(buf, sizeof buf, at, "Cmdline : %s\n", g_cmdline);
        at += appendf(buf, sizeof buf, at, "\n");
    }
    size_t p = at - 1;  // the newline that ends the header part
    // Leaves room for the closing part. The message ends by offset 969 at the latest; the newline
    // and the 50 characters of kEndLine bring that to 1020, where the terminator still fits in
    // 1024. Without the closing line the message may run to 1021.
    size_t room = (end ? 968 : 1020) - std::min<size_t>(p, 968);
    size_t mlen = strnlen(message, room);
    memcpy(buf + at, message, mlen);
    at += mlen;
    if (end) {
        buf[at++] = '\n';
        memcpy(buf + at, kEndLine, kEndLineLen);
        at += kEndLineLen;
    }
    buf[at] = 0;
    toSink(buf, static_cast<int>(at));
}

void u16_endTraceMsg() { toSink(kEndLine, kEndLineLen); }

void u16_internalErrorMsg(const char* path, int line) {
    if (u16_trace_at(U16_TRACE_LOW)) u16_traceMsg("Internal error", path, line, 1);
}

void u16_traceFopen(const char* name, int fd, const char* function, const char* path, int line) {
    if (!name) name = "";
    if (!function) function = "";
    size_t n = strlen(name);
    const char* dots = n > 80 ? "..." : "";
    // Keeps the last 80 characters of a long name: one of 100 is shown from index 20 after the
    // dots.
    const char* tail = n > 80 ? name + n - 80 : name;
    char text[112];
    snprintf(text, sizeof text, "%.10s \"%s%s\" (fileno 0x%x)", function, dots, tail,
             static_cast<unsigned>(fd));
    u16_traceMsg(text, path, line, 1);
}

// Writes one line per 16 bytes, in hex and as characters. Bytes outside 0x21 to 0x7E, the space
// among them, appear as dots.
void u16_rawDump(const void* bytes, int count) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    for (int off = 0; off < count; off += 16) {
        // Exactly one full row: 16 times 3 for the hex part, 2 separators, 16 characters, the
        // closing bar and the terminator.
        char line[68];
        int n = std::min(16, count - off);
        size_t at = 0;
        for (int i = 0; i < 16; ++i) {
            if (i < n)
                at += snprintf(line + at, sizeof line - at, " %02x", b[off + i]);
            else
                at += snprintf(line + at, sizeof line - at, "   ");
        }
        line[at++] = ' ';
        line[at++] = '|';
        for (int i = 0; i < 16; ++i) {
            unsigned char c = i < n ? b[off + i] : ' ';
            line[at++] = i >= n ? ' ' : (c >= 0x21 && c <= 0x7E ? static_cast<char>(c) : '.');
        }
        line[at++] = '|';
        line[at] = 0;
        toSink(line, static_cast<int>(at));
    }
}

// Shows at most 80 bytes and stops before the terminator.
void u16_rawStrDump(const char* s) { u16_rawDump(s, static_cast<int>(strnlen(s, 80))); }

void u16_charDump(const VUN_UTF16* units, int count) {
    for (int off = 0; off < count; off += 8) {
        // 8 times 5 for the hex part, 3 separators, 8 characters, the closing bar and the
        // terminator make 53.
        char line[53];
        int n = std::min(8, count - off);
        size_t at = 0;
        for (int i = 0; i < 8; ++i) {
            if (i < n)
                at += snprintf(line + at, sizeof line - at, " %04x", static_cast<unsigned>(units[off + i]));
            else
                at += snprintf(line + at, sizeof line - at, "     ");
        }
        line[at++] = ' ';
        line[at++] = ' ';
        line[at++] = '|';
        for (int i = 0; i < 8; ++i) {
            VUN_UTF16 u = i < n ? units[off + i] : u' ';
            line[at++] = i >= n ? ' ' : (u >= 0x20 && u <= 0x7F ? static_cast<char>(u) : '.');
        }
        line[at++] = '|';
        line[at] = 0;
        toSink(line, static_cast<int>(at));
    }
}

// record holds a byte count in its first element and then the bytes. The range from first to end
// holds the units decoded before the bad sequence; two null pointers count as none.
void u16_rawAndCharDump(const unsigned char* record, const VUN_UTF16* first, const VUN_UTF16* end) {
    int n = std::min<int>(record[0], 4);
    if (n > 0) u16_rawDump(record + 1, n);
    long count = end > first ? end - first : 0;
    if (!u16_trace_at(U16_TRACE_HIGH)) {
        // The units may be a secret (a password in a configuration line).
        char text[80];
        int len =
            snprintf(text, sizeof text, "Characters previously read: %ld (shown at trace level high)", count);
        // Even a 19-digit count makes only 75 characters, so len never exceeds what text holds.
        toSink(text, len);
        return;
    }
    toSink("Characters previously read:", 27);
    if (count > 80) {
        // Keeps the last 80 units, those nearest the problem.
        first = end - 80;
        count = 80;
    }
    u16_charDump(first, static_cast<int>(count));
}

void u16_rawFileDumpOpt(FILE* stream) {
    if (!stream || !u16_trace_at(U16_TRACE_HIGH)) return;
    std::string v;
    // The dump needs the variable to be set to something other than an empty text or "0", on top
    // of trace level high.
    if (!vun_env_read8("NLSUI_FILE_TRACE", &v) || v.empty() || v == "0") return;
    // Only a seekable stream is dumped, and it is put back where it was.
    long pos = ftell(stream);
    if (pos < 0) return;
    unsigned char bytes[80];
    size_t n = fread(bytes, 1, sizeof bytes, stream);
    bool eof = feof(stream);
    if (fseek(stream, pos, SEEK_SET) != 0) return;
    if (!eof) clearerr(stream);
    u16_rawDump(bytes, static_cast<int>(n));
}

// Called after a conversion has failed: decodes src again to find the bad sequence and report it.
// A given dst is filled again with up to size units; without one the scan runs to the terminator
// or the bad sequence.
void u16_utf8conv_error(VUN_UTF16* dst, const char* src, long size, const char* path, int line,
                        const char* function) {
    if (!u16_trace_at(U16_TRACE_LOW) || !src) return;
    char text[128];
    int tlen = snprintf(text, sizeof text, "%.50s encountered invalid UTF-8", function ? function : "");
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    unsigned char record[5] = {0, 0, 0, 0, 0};
    long limit = dst ? size : -1;
    long units = 0;
    size_t pos = 0;
    bool found = false;
    while (limit < 0 || units < limit) {
        unsigned b0 = s[pos];
        unsigned value;
        if (b0 < 0x80) {
            value = b0;
            // The second byte is tested before a third is read, so the scan does not run past a
            // terminator. C3 A9 gives 3 << 6 | 0x29, which is 0xE9.
            pos += 1;
        } else if ((b0 & 0xE0) == 0xC0 && (s[pos + 1] & 0xC0) == 0x80) {
            value = ((b0 & 0x1F) << 6) | (s[pos + 1] & 0x3F);
            pos += 2;
        } else if ((b0 & 0xF0) == 0xE0 && (s[pos + 1] & 0xC0) == 0x80 && (s[pos + 2] & 0xC0) == 0x80) {
            value = ((b0 & 0x0F) << 12) | ((s[pos + 1] & 0x3F) << 6) | (s[pos + 2] & 0x3F);
            pos += 3;
        } else {
            // The bad sequence: the lead byte and what was read after it; a
            // three-byte lead reads two bytes unless the first ends the string.
            int n = 1;
            // A stray continuation byte, or a lead of 0xF0 and up, is recorded alone.
            if ((b0 & 0xE0) == 0xC0)
                n = 2;
            else if ((b0 & 0xF0) == 0xE0)
                n = s[pos + 1] == 0 ? 2 : 3;
            for (int i = 0; i < n; ++i) record[1 + i] = s[pos + i];
            record[0] = static_cast<unsigned char>(n);
            found = true;
            break;
        }
        // A decoded zero ends the text and is not stored in dst.
        if (value == 0) break;
        if (dst) dst[units] = static_cast<VUN_UTF16>(value);
        ++units;
    }
    if (!found) tlen += snprintf(text + tlen, sizeof text - tlen, " (but where?)");
    // Opened without a closing line, because the dumps below belong to the same message;
    // u16_endTraceMsg closes it.
    u16_traceMsg(text, path, line, 0);
    if (u16_trace_at(U16_TRACE_HIGH)) {
        u16_rawAndCharDump(record, dst, dst ? dst + units : dst);
        toSink("All bytes to process", 20);
        u16_rawStrDump(src);
    } else {
        // Below level high only the bad bytes and their offset are shown, not the text around
        // them.
        if (record[0] > 0) u16_rawDump(record + 1, record[0]);
        char where[64];
        int n = snprintf(where, sizeof where, "Invalid sequence at byte offset %zu", pos);
        if (found) toSink(where, n);
    }
    u16_endTraceMsg();
}

void u16_malloc_error(const char* function, const char* path, int line) {
    if (u16_trace_at(U16_TRACE_LOW)) {
        char text[96];
        snprintf(text, sizeof text, "%.64s : malloc : Out of memory.", function ? function : "");
        fprintf(stderr, "%s\n", text);
        u16_traceMsg(text, path, line, 1);
    }
    // Set last, and at every trace level, since the output calls above may change errno.
    errno = ENOMEM;
}

void u16_array_short(const char* length_name, const char* function, const char* array_name, const char* path,
                     int line) {
    if (!u16_trace_at(U16_TRACE_LOW)) return;
    char text[192];
    snprintf(text, sizeof text, "Function %.64s :\nArray %.32s length %.32s is too small.",
             function ? function : "", array_name ? array_name : "", length_name ? length_name : "");
    u16_traceMsg(text, path, line, 1);
}

void u16_unknownFormatStr(const VUN_UTF16* position, char offending, const char* path, int line) {
    if (!u16_trace_at(U16_TRACE_MEDIUM)) return;
    char text[128];
    // A zero byte would end the message there: the end of the format (or a
    // unit with a zero low byte) shows as nothing between the quotes.
    const char near[2] = {offending, 0};
    size_t at =
        static_cast<size_t>(snprintf(text, sizeof text, "Error in format string at or near '%s':\n", near));
    for (const VUN_UTF16* p = position; p && at < sizeof text - 1; ++p) {
        // Each unit is reduced to its low byte, so text outside Latin-1 is not recognisable here.
        text[at++] = static_cast<char>(*p & 0xFF);
        if (*p == 0) break;
    }
    // The loop may stop because the buffer is full, before any terminator was copied.
    text[std::min(at, sizeof text - 1)] = 0;
    u16_traceMsg(text, path, line, 1);
}

// A negative argument leaves its setting as it was.
void u16_set_fgetcU_error_parameters(int max_messages, int64_t interval_seconds) {
    if (max_messages >= 0) no_fgetcU_errors_max.store(max_messages);
    if (interval_seconds >= 0) fgetcU_errors_interval.store(static_cast<int>(interval_seconds));
}

void u16_set_cmdline(const char* text) {
    std::lock_guard<std::mutex> lock(cmdlineMutex());
    // Longer text is cut to 256 characters, and null stores an empty text.
    strncpy_sRFB(g_cmdline, sizeof g_cmdline, text ? text : "", 256);
}

// Returns the number of units before the terminator, which is copied too. If none occurs within
// count bytes, the result is count and dst is not terminated.
int ascii7bitToU16(VUN_UTF16* dst, const char* src, int count) {
    for (int i = 0; i < count; ++i) {
        // The cast stops sign extension: with a signed char, byte 0xE9 would become 0xFFE9 instead
        // of 0x00E9.
        dst[i] = static_cast<unsigned char>(src[i]);
        if (src[i] == 0) return i;
    }
    return count;
}

// Reports an odd address and returns p unchanged in any case, so a call can wrap an argument in
// place.
const void* dbgAlignCheckStringU16(const void* p) {
    if ((reinterpret_cast<uintptr_t>(p) & 1) && t_alignCheckDepth == 0) {
        ++t_alignCheckDepth;
        char text[128];
        int n = snprintf(text, sizeof text,
                         "dbgAlignCheckStringU16(): ERROR: The following string is unaligned:\n");
        const char* s = static_cast<const char*>(p);
        size_t len = strnlen(s, 40);
        memcpy(text + n, s, len);
        text[n + len] = 0;
        u16_traceMsg(text, "<unknown>", 0, 1);
        --t_alignCheckDepth;
    }
    return p;
}

void u16_set_fgetcU_clock(U16ClockFunc clock) { g_clock.store(clock); }

int64_t u16_fgetcU_now() {
    // Loaded once, so the pointer tested is the one called even if another thread changes the
    // clock.
    U16ClockFunc f = g_clock.load();
    return f ? f() : static_cast<int64_t>(time(nullptr));
}
