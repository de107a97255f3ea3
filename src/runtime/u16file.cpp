// UTF-16 text on UTF-8 streams.
#include "runtime/u16file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "runtime/u16string.h"
#include "runtime/u16trace.h"
#include "runtime/utf8_internal.h"

namespace {

constexpr int kBad = '#';

// Limiter of the single-character reader's reports.
std::atomic<int> g_fgetcErrors{0};
std::atomic<int64_t> g_lastFgetcError{0};

// RAII hold of a stream's lock.
class StreamLock {
public:
    explicit StreamLock(FILE* f) : f_(f) { flockfile(f_); }
    ~StreamLock() { funlockfile(f_); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;

private:
    FILE* f_;
};

int bad(unsigned char* rec, int n, int* error) {
    rec[0] = static_cast<unsigned char>(n);
    errno = EILSEQ;
    if (error) *error = EILSEQ;
    return kBad;
}

// Decodes the sequence whose lead byte b0 has been read. Every byte read
// stays consumed; the record gets the lead and the bytes read after it.
int decodeAfterLead(FILE* f, int b0, unsigned char* rec, int* error) {
    if (b0 < 0x80) return b0;
    rec[1] = static_cast<unsigned char>(b0);
    if (b0 < 0xC0 || b0 > 0xF7) return bad(rec, 1, error);
    int len = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    uint32_t value = static_cast<uint32_t>(b0) & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (int i = 1; i < len; ++i) {
        int b = getc_unlocked(f);
        if (b == EOF) return bad(rec, i, error);
        rec[1 + i] = static_cast<unsigned char>(b);
        if ((b & 0xC0) != 0x80) return bad(rec, i + 1, error);
        value = (value << 6) | (static_cast<uint32_t>(b) & 0x3F);
    }
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value > 0x10FFFF || value < kMin[len] || (value >= 0xD800 && value <= 0xDFFF))
        return bad(rec, len, error);
    return static_cast<int>(value);
}

int fdOf(FILE* f) { return f ? fileno(f) : -1; }

void reportRead(const char* who, FILE* f, bool withFileno, const unsigned char* rec, const VUN_UTF16* first,
                const VUN_UTF16* end) {
    if (!u16_trace_at(U16_TRACE_LOW)) return;
    char text[96];
    if (withFileno)
        snprintf(text, sizeof text, "Invalid UTF-8 encountered by %s (fileno 0x%x)", who,
                 static_cast<unsigned>(fdOf(f)));
    else
        snprintf(text, sizeof text, "Invalid UTF-8 encountered by %s", who);
    u16_traceMsg(text, __FILE__, __LINE__, 0);
    u16_rawAndCharDump(rec, first, end);
    u16_endTraceMsg();
}

void reportFgetc(FILE* f, const unsigned char* rec) {
    if (!u16_trace_at(U16_TRACE_LOW)) return;
    int n = g_fgetcErrors.fetch_add(1) + 1;
    int max = no_fgetcU_errors_max.load();
    int interval = fgetcU_errors_interval.load();
    char text[128];
    if (n < max) {
        snprintf(text, sizeof text, "Invalid UTF-8 encountered by fgetcU16 (fileno 0x%x)",
                 static_cast<unsigned>(fdOf(f)));
        u16_traceMsg(text, __FILE__, __LINE__, 0);
        if (rec[0] > 0) u16_rawDump(rec + 1, rec[0]);
        u16_rawFileDumpOpt(f);
        u16_endTraceMsg();
    } else if (n == max) {
        snprintf(text, sizeof text,
                 "Too many invalid UTF-8 in fgetcU16, no more error message will be written for %d seconds",
                 interval);
        u16_traceMsg(text, __FILE__, __LINE__, 1);
        g_lastFgetcError.store(u16_fgetcU_now());
    } else if (u16_fgetcU_now() > g_lastFgetcError.load() + interval) {
        u16_traceMsg("fgetcU16 error counter reset", __FILE__, __LINE__, 1);
        g_fgetcErrors.store(0);
    }
}

// Stores c as one unit or a surrogate pair within room units (at least
// one); with one unit of room a pair is cut to its high unit. Returns the
// units stored.
size_t storeChar(VUN_UTF16* dst, size_t room, int c) {
    if (c <= 0xFFFF) {
        dst[0] = static_cast<VUN_UTF16>(c);
        return 1;
    }
    uint32_t v = static_cast<uint32_t>(c) - 0x10000;
    dst[0] = static_cast<VUN_UTF16>((v >> 10) + 0xD800);
    if (room < 2) return 1;
    dst[1] = static_cast<VUN_UTF16>((v & 0x3FF) + 0xDC00);
    return 2;
}

bool needsPair(int b0) { return b0 >= 0xF0 && b0 <= 0xF7; }

using vun_utf8::encode;

// Line reader shared by fgetsU16 and gets_sU16. Returns the units stored;
// *ended tells whether the stream ended before anything ended the line.
struct LineResult {
    size_t stored = 0;
    bool sawInvalid = false;
    bool eofEmpty = false;  // the stream ended with nothing read
    unsigned char rec[5] = {0, 0, 0, 0, 0};
};

LineResult readLine(FILE* f, VUN_UTF16* buf, size_t room, bool keepNewline) {
    LineResult r;
    bool readAny = false;
    while (r.stored < room) {
        int b0 = getc_unlocked(f);
        if (b0 == EOF) break;
        readAny = true;
        // A pair that does not fit ends the line here and is read whole by
        // the next call; a buffer of one unit in all takes its high unit, so
        // that every call moves on.
        if (needsPair(b0) && room - r.stored < 2 && r.stored > 0) {
            ungetc(b0, f);
            break;
        }
        int err = 0;
        int c = decodeAfterLead(f, b0, r.rec, &err);
        if (err) r.sawInvalid = true;
        if (c == '\n' && !keepNewline) break;
        r.stored += storeChar(buf + r.stored, room - r.stored, c);
        if (c == '\n') break;
    }
    r.eofEmpty = !readAny;
    return r;
}

}  // namespace

int getc_unlockedU16_errno(FILE* stream, unsigned char* badbytes, int* error) {
    if (error) *error = 0;
    int b0 = getc_unlocked(stream);
    if (b0 == EOF) return -1;
    return decodeAfterLead(stream, b0, badbytes, error);
}

int getc_unlockedU16(FILE* stream, unsigned char* badbytes) {
    return getc_unlockedU16_errno(stream, badbytes, nullptr);
}

int fgetcU16(FILE* stream) {
    unsigned char rec[5] = {0, 0, 0, 0, 0};
    int err = 0;
    int c;
    {
        StreamLock lock(stream);
        c = getc_unlockedU16_errno(stream, rec, &err);
    }
    if (c > 0xFFFF) {
        // Shown in the report as the bytes of the character itself.
        rec[0] = static_cast<unsigned char>(encode(static_cast<uint32_t>(c), rec + 1));
        reportFgetc(stream, rec);
        return 0xFFFD;
    }
    if (err) reportFgetc(stream, rec);
    return c;
}

VUN_UTF16* fgetsU16(VUN_UTF16* buf, int size, FILE* stream) {
    if (size < 1) return nullptr;
    LineResult r;
    bool error;
    {
        StreamLock lock(stream);
        r = readLine(stream, buf, static_cast<size_t>(size) - 1, true);
        error = ferror_unlocked(stream);
    }
    if (r.sawInvalid) reportRead("fgetsU16", stream, true, r.rec, buf, buf + r.stored);
    if (r.stored == 0 && r.eofEmpty && size > 1) return nullptr;
    buf[r.stored] = 0;
    return error ? nullptr : buf;
}

VUN_UTF16* gets_sU16(VUN_UTF16* buf, size_t size) {
    if (size == 0) return nullptr;
    LineResult r;
    bool error;
    {
        StreamLock lock(stdin);
        r = readLine(stdin, buf, size - 1, false);
        error = ferror_unlocked(stdin);
    }
    if (r.sawInvalid) reportRead("getsU16", stdin, false, r.rec, buf, buf + r.stored);
    if ((r.stored == 0 && r.eofEmpty) || error) {
        buf[0] = 0;
        return nullptr;
    }
    buf[r.stored] = 0;
    return buf;
}

char* gets_sRFB(char* buf, size_t size) {
    if (size == 0) return nullptr;
    size_t n = 0;
    bool readAny = false;
    bool error;
    {
        StreamLock lock(stdin);
        while (n < size - 1) {
            int b = getc_unlocked(stdin);
            if (b == EOF) break;
            readAny = true;
            if (b == '\n') break;
            buf[n++] = static_cast<char>(b);
        }
        error = ferror_unlocked(stdin);
    }
    if ((n == 0 && !readAny) || error) {
        buf[0] = 0;
        return nullptr;
    }
    buf[n] = 0;
    return buf;
}

size_t freadU16(VUN_UTF16* buf, size_t item_size, size_t count, FILE* stream) {
    if (item_size == 0) return 0;
    size_t total;
    if (__builtin_mul_overflow(item_size, count, &total)) total = SIZE_MAX;
    size_t stored = 0;
    bool invalid = false;
    bool ended = false;
    unsigned char rec[5] = {0, 0, 0, 0, 0};
    {
        StreamLock lock(stream);
        while (stored < total) {
            int b0 = getc_unlocked(stream);
            if (b0 == EOF) {
                ended = true;
                break;
            }
            int err = 0;
            int c = decodeAfterLead(stream, b0, rec, &err);
            if (err) invalid = true;
            // With one unit left a pair gives its high unit: a short count
            // keeps meaning the end of the stream or an error.
            stored += storeChar(buf + stored, total - stored, c);
        }
    }
    if (ended && invalid) reportRead("freadU16", stream, true, rec, buf, buf + stored);
    return stored / item_size;
}

int putc_unlockedU16(int unit, FILE* stream) {
    unsigned char b[3];
    int n = encode(static_cast<uint32_t>(unit) & 0xFFFF, b);
    for (int i = 0; i < n; ++i)
        if (putc_unlocked(b[i], stream) == EOF) return -1;
    return unit;
}

int fputcU16(int unit, FILE* stream) {
    StreamLock lock(stream);
    return putc_unlockedU16(unit, stream);
}

long fwrite_unlockedU16(const VUN_UTF16* units, size_t item_size, size_t count, FILE* stream, size_t* bytes,
                        int fail_on_nothing) {
    size_t total;
    if (item_size == 0 || count == 0 || __builtin_mul_overflow(item_size, count, &total)) total = 0;
    if (total == 0) {
        if (bytes) *bytes = 0;
        return 0;
    }
    // The buffer goes out once it holds more than kFlushAbove bytes, so a
    // character of four bytes always fits after the test.
    constexpr size_t kFlushAbove = 506;
    unsigned char buf[kFlushAbove + 6];
    size_t len = 0;
    size_t i = 0;
    size_t done = 0;  // units whose bytes are all written
    size_t unwritten = 0;
    size_t written = 0;
    while (i < total) {
        // A run of units after which, and only after its last step, the buffer
        // may hold more than kFlushAbove bytes: a unit gives at most three bytes
        // and a pair four for two units, one more than three when it straddles
        // the run's end. So the buffer is handed over at the same step as when
        // it was tested after every character, which the short-write count needs.
        const size_t run = std::max<size_t>(1, (kFlushAbove - len) / 3);
        const size_t end = i + std::min(total - i, run);
        while (i < end) {
            const uint32_t u = units[i];
            if (u < 0x80) {
                buf[len++] = static_cast<unsigned char>(u);
                i += 1;
            } else if (u < 0x800) {
                buf[len] = static_cast<unsigned char>(0xC0 | (u >> 6));
                buf[len + 1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
                len += 2;
                i += 1;
            } else if (u < 0xD800 || u > 0xDFFF) {
                buf[len] = static_cast<unsigned char>(0xE0 | (u >> 12));
                buf[len + 1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
                buf[len + 2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
                len += 3;
                i += 1;
            } else if (u <= 0xDBFF && i + 1 < total && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                const uint32_t c = ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u) + 0x10000;
                len += static_cast<size_t>(encode(c, buf + len));
                i += 2;
            } else {
                buf[len++] = '#';
                i += 1;
            }
        }
        if (len > kFlushAbove || i >= total) {
            size_t w = fwrite_unlocked(buf, 1, len, stream);
            written += w;
            if (w == len) {
                done = i;
                len = 0;
                continue;
            }
            if (w == 0 && fail_on_nothing) return -1;
            size_t counted = done + w / 3;
            unwritten = total > counted ? total - counted : 0;
            if (unwritten == 0) unwritten = 1;
            break;
        }
    }
    if (bytes) *bytes = written;
    return static_cast<long>((total - unwritten) / item_size);
}

int fputsU16(const VUN_UTF16* s, FILE* stream) {
    size_t n = strlenU16(s);
    if (n == 0) return 0;
    size_t bytes = 0;
    long r;
    {
        StreamLock lock(stream);
        r = fwrite_unlockedU16(s, 1, n, stream, &bytes, 1);
    }
    return r < 0 ? -1 : static_cast<int>(bytes);
}

int putsU16(const VUN_UTF16* s) {
    StreamLock lock(stdout);
    int a = fputsU16(s, stdout);
    int b = fputsU16(u"\n", stdout);
    return a < 0 || b < 0 ? -1 : a + b;
}

size_t fwriteU16_impl(const VUN_UTF16* units, size_t item_size, size_t count, FILE* stream, size_t* bytes) {
    StreamLock lock(stream);
    return static_cast<size_t>(fwrite_unlockedU16(units, item_size, count, stream, bytes, 0));
}

size_t fwriteU16(const VUN_UTF16* units, size_t item_size, size_t count, FILE* stream) {
    return fwriteU16_impl(units, item_size, count, stream, nullptr);
}

size_t u16_fwriteU16(const VUN_UTF16* units, size_t item_size, size_t count, FILE* stream, size_t* bytes) {
    return fwriteU16_impl(units, item_size, count, stream, bytes);
}
