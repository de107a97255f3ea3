// UTF-8 strings of the operating-system layer.
#include "runtime/osutf8.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/rfbprintf.h"
#include "runtime/u16env.h"
#include "runtime/u16string.h"
#include "runtime/utf8_internal.h"

// Converts text between UTF-16 and UTF-8, for NUL-terminated strings and for counted ones, and
// builds string arrays for the command line and the environment. UTF-8 input is read through
// decodeOne and UTF-16 input through vun_utf8::next, in measuring as in writing, so both passes
// step through the text alike. The plain converters tell failure by their result and errno; the
// checked variants add a diagnostic. The array builders allocate each string separately, and the
// process environment is copied under nls_mutex() before its conversion starts.
extern char** environ;

namespace {

// Decodes one character; avail < 0 means the text is NUL-terminated. Returns
// the bytes taken, or 0 for an invalid sequence.
int decodeOne(const unsigned char* s, long avail, uint32_t* value) {
    unsigned b0 = s[0];
    if (b0 < 0x80) {
        *value = b0;
        return 1;
    }
    int len;
    uint32_t v;
    if (b0 >= 0xC0 && b0 <= 0xDF) {
        len = 2;
        v = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        v = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF7) {
        len = 4;
        v = b0 & 0x07;
    } else {
        return 0;
    }
    // Counted text may end inside a character, so the length is checked before any continuation
    // byte is read. NUL-terminated text has no such limit and relies on the loop below.
    if (avail >= 0 && avail < len) return 0;
    for (int i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;  // also stops at a NUL
        v = (v << 6) | (s[i] & 0x3F);
    }
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The minimum for each length refuses overlong forms: C0 80 decodes to 0, below 0x80. E2 82 AC
    // grows from 0x02 over 0x82 to 0x20AC and passes the 0x800 minimum.
    if (v < kMin[len] || v > 0x10FFFF) return 0;
    *value = v;
    return len;
}

}  // namespace

// Without dst it only measures, not counting the terminator. Otherwise it returns the bytes before
// the terminator, or size when the text fills the buffer and no terminator was written.
long U2sToUtf8s(char* dst, const VUN_UTF16* src, long size) {
    if (!dst) {
        long n = 0;
        for (long k = 0; src[k];) {
            int units;
            n += vun_utf8::length(vun_utf8::next(src + k, true, &units));
            k += units;
        }
        return n;
    }
    long n = 0;
    long k = 0;
    while (n < size) {
        if (src[k] == 0) {
            dst[n] = 0;
            return n;
        }
        int units;
        uint32_t c = vun_utf8::next(src + k, true, &units);
        int need = vun_utf8::length(c);
        // A character is written whole or not at all. "ab" and U+20AC with size 4 stop here at n =
        // 2, since 2 + 3 > 4, and the result 2 looks like that of a complete text.
        if (n + need > size) {
            dst[n] = 0;
            return n;
        }
        n += vun_utf8::encode(c, reinterpret_cast<unsigned char*>(dst + n));
        k += units;
    }
    return size;
}

// Returns the units before the terminator, size when no terminator fitted, or -1 with EILSEQ for
// invalid input. Without dst it measures, and a character above U+FFFF counts as two units.
long Utf8sToU2s(VUN_UTF16* dst, const char* src, long size) {
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    if (!dst) {
        long n = 0;
        for (;;) {
            uint32_t v;
            int len = decodeOne(s, -1, &v);
            if (len == 0) {
                errno = EILSEQ;
                return -1;
            }
            if (v == 0) return n;
            n += v > 0xFFFF ? 2 : 1;
            s += len;
        }
    }
    long i = 0;
    while (i < size) {
        uint32_t v;
        int len = decodeOne(s, -1, &v);
        if (len == 0) {
            errno = EILSEQ;
            return -1;
        }
        s += len;
        if (v > 0xFFFF) {
            // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
            // give D83D and whose lower ten bits 0x200 give DE00.
            dst[i] = static_cast<VUN_UTF16>(((v - 0x10000) >> 10) + 0xD800);
            if (i < size - 1) {
                ++i;
                dst[i] = static_cast<VUN_UTF16>(((v - 0x10000) & 0x3FF) + 0xDC00);
            }
        } else {
            dst[i] = static_cast<VUN_UTF16>(v);
            if (v == 0) return i;
        }
        ++i;
    }
    return size;
}

// A negative length means NUL-terminated input, and then the terminator is written and counted.
// With a length given, NULs are ordinary characters and no terminator is added. A null dst or size
// 0 only counts; too little room gives 0 with ERANGE.
long U2snToUtf8n(char* dst, long size, const VUN_UTF16* src, long length) {
    bool counting = !dst || size == 0;
    long n = 0;
    for (long k = 0; length < 0 || k < length;) {
        if (!counting && n >= size) {
            errno = ERANGE;
            return 0;
        }
        if (length < 0 && src[k] == 0) {
            if (!counting) dst[n] = 0;
            return n + 1;
        }
        int units;
        // The unit after this one may be looked at only if it belongs to the input; NUL-terminated
        // text has at least its terminator there.
        uint32_t c = vun_utf8::next(src + k, length < 0 || k + 1 < length, &units);
        int need = vun_utf8::length(c);
        if (!counting) {
            if (n + need > size) {
                errno = ERANGE;
                return 0;
            }
            vun_utf8::encode(c, reinterpret_cast<unsigned char*>(dst + n));
        }
        n += need;
        k += units;
    }
    return n;
}

// The reverse of U2snToUtf8n, with the same meaning of length and size. A null errors makes
// invalid input fail with 0 and EILSEQ; otherwise each bad byte is replaced by substitute and
// counted.
long Utf8snToU2n(VUN_UTF16* dst, long size, const char* src, long length, int* errors, VUN_UTF16 substitute) {
    if (errors) *errors = 0;
    if (size == 0) dst = nullptr;
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    long pos = 0;
    long i = 0;
    while (length < 0 || pos < length) {
        if (dst && i >= size) {
            errno = ERANGE;
            return 0;
        }
        uint32_t v;
        int len = decodeOne(s + pos, length < 0 ? -1 : length - pos, &v);
        if (len == 0) {
            if (!errors) {
                if (dst) dst[i] = 0;
                errno = EILSEQ;
                return 0;
            }
            // Only one byte is skipped, so decoding can pick up at the next valid lead. A counted
            // input ending in E2 82 gives two substitutes and two errors.
            ++*errors;
            v = substitute;
            len = 1;  // go on after the lead byte
        }
        pos += len;
        if (v > 0xFFFF) {
            if (dst && i >= size - 1) {  // never half a character
                errno = ERANGE;
                return 0;
            }
            if (dst) {
                dst[i] = static_cast<VUN_UTF16>(((v - 0x10000) >> 10) + 0xD800);
                dst[i + 1] = static_cast<VUN_UTF16>(((v - 0x10000) & 0x3FF) + 0xDC00);
            }
            i += 2;
            continue;
        }
        if (dst) dst[i] = static_cast<VUN_UTF16>(v);
        ++i;
        // Leaving after the increment puts the terminator into the returned count.
        if (length < 0 && v == 0) break;
    }
    return i;
}

// There is no size to check against: dst must have room for the whole result, which UcnToFileLenR
// measures for the same src and count. No terminator is written.
long U2nToUtf8(char* dst, const VUN_UTF16* src, long count) {
    if (!dst) return -1;
    long n = 0;
    for (long k = 0; k < count;) {
        int units;
        uint32_t c = vun_utf8::next(src + k, k + 1 < count, &units);
        n += vun_utf8::encode(c, reinterpret_cast<unsigned char*>(dst + n));
        k += units;
    }
    return n;
}

long UcnToFileLenR(const VUN_UTF16* src, long count) {
    if (!src) return -1;
    long n = 0;
    for (long k = 0; k < count;) {
        int units;
        n += vun_utf8::length(vun_utf8::next(src + k, k + 1 < count, &units));
        k += units;
    }
    return n;
}

// The result counts the terminator if it was copied: "abc" gives 4 with n = 10, but 3 and no
// terminator with n = 3. A negative n copies nothing.
long wcstowcs(VUN_UTF16* dst, const VUN_UTF16* src, long n) {
    long len = static_cast<long>(strlenU16(src)) + 1;
    long k = len < n ? len : n;
    if (k > 0) memcpy(dst, src, static_cast<size_t>(k) * sizeof(VUN_UTF16));
    return k < 0 ? 0 : k;
}

// Returns size for every text that did not fit with its terminator, so callers have one value to
// test. With size 4, "ab" and U+20AC convert to 2 bytes but measure 5, and the result becomes 4.
long nlsui_U2sToUtf8s_checked(char* dst, const VUN_UTF16* src, long size, const char* path, int line,
                              const char* function, const char* buffer_name, const char* limit_name) {
    long r = U2sToUtf8s(dst, src, size);
    // A text cut before a character of several bytes also comes back below
    // the size; measuring tells it from a whole one.
    if (r == size || (r < size && U2sToUtf8s(nullptr, src, 0) != r)) {
        nlsui_array_short(limit_name, function, buffer_name, path, line);
        errno = ENAMETOOLONG;
        return size;
    }
    return r;
}

// One comparison with size is enough here, because Utf8sToU2s has no early stop for a character
// that does not fit. Invalid input stays -1 with its errno kept across the report.
long nlsui_Utf8sToU2s_checked(VUN_UTF16* dst, const char* src, long size, const char* path, int line,
                              const char* function, const char* buffer_name, const char* limit_name) {
    long r = Utf8sToU2s(dst, src, size);
    if (r == -1) {
        int e = errno;
        nlsui_utf8conv_error(dst, src, size, path, line, function);
        errno = e;
    } else if (r == size) {
        nlsui_array_short(limit_name, function, buffer_name, path, line);
        errno = ENAMETOOLONG;
    }
    return r;
}

char** nlsui_alloc_mbsar(const VUN_UTF16* const* strings) {
    size_t count = 0;
    while (strings[count]) ++count;
    // The extra zeroed entry ends the array. The caller owns the array and each string in it.
    auto** out = static_cast<char**>(calloc(count + 1, sizeof(char*)));
    if (!out) {
        nlsui_malloc_error("nlsui_alloc_mbsar", __FILE__, __LINE__);
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        // A UTF-16 unit needs at most 3 bytes of UTF-8, so text and terminator always fit and the
        // result below needs no check.
        size_t bytes = 3 * (strlenU16(strings[i]) + 1);
        out[i] = static_cast<char*>(malloc(bytes));
        if (!out[i]) {
            for (size_t k = 0; k < i; ++k) free(out[k]);
            free(out);
            nlsui_malloc_error("nlsui_alloc_mbsar", __FILE__, __LINE__);
            return nullptr;
        }
        U2sToUtf8s(out[i], strings[i], static_cast<long>(bytes));
    }
    return out;
}

// Each buffers[i] must hold sizes[i] bytes. The result is 0 even if a text was cut, so callers who
// need to know must measure.
int nlsui_wcsar2mbsar(int count, const VUN_UTF16* const* strings, char** buffers, const int* sizes) {
    for (int i = count - 1; i >= 0; --i) U2sToUtf8s(buffers[i], strings[i], sizes[i]);
    return 0;
}

VUN_UTF16** nlsui_alloc_wcsarBase(int count, const char* const* strings, int kind) {
    const char* what = kind == 0 ? "Command Line Conversion" : kind == 1 ? "Environment Conversion" : nullptr;
    if (!what || count < 0) {
        nlsui_internalErrorMsg(__FILE__, __LINE__);
        return nullptr;
    }
    // Zeroed entries keep the array null-terminated while it fills, which lets nlsui_freeenvironU
    // release a partly built one.
    auto** out = static_cast<VUN_UTF16**>(calloc(static_cast<size_t>(count) + 1, sizeof(VUN_UTF16*)));
    if (!out) {
        nlsui_malloc_error(what, __FILE__, __LINE__);
        return nullptr;
    }
    int n = 0;
    for (int i = 0; i < count; ++i) {
        long len = static_cast<long>(strlen(strings[i]));
        // No UTF-8 character gives more units than it has bytes (4 bytes give 2 units), so the
        // byte length plus one for the terminator is enough.
        auto* w = static_cast<VUN_UTF16*>(malloc((static_cast<size_t>(len) + 1) * sizeof(VUN_UTF16)));
        if (!w) {
            nlsui_malloc_error(what, __FILE__, __LINE__);
            nlsui_freeenvironU(out);
            return nullptr;
        }
        if (kind == 0) {
            // Invalid bytes of an argument become U+FFFD: one byte gives at
            // most one unit, so the copy always fits.
            int bad = 0;
            Utf8snToU2n(w, len + 1, strings[i], -1, &bad, 0xFFFD);
            if (bad) nlsui_utf8conv_error(nullptr, strings[i], 0, __FILE__, __LINE__, what);
        } else if (Utf8sToU2s(w, strings[i], len + 1) < 0) {
            nlsui_utf8conv_error(nullptr, strings[i], 0, __FILE__, __LINE__, what);
            free(w);
            continue;  // the entry is dropped
        }
        // n falls behind i once an environment entry is dropped, which keeps the array free of
        // gaps. Arguments are repaired instead of dropped, so they keep their positions.
        out[n++] = w;
    }
    out[n] = nullptr;
    return out;
}

VUN_UTF16** nlsui_alloc_wcsar(int count, const char* const* strings) {
    return nlsui_alloc_wcsarBase(count, strings, 0);
}

VUN_UTF16** nlsui_alloc_env(const char* const* env) {
    if (!env) return nullptr;
    int count = 0;
    while (env[count]) ++count;
    return nlsui_alloc_wcsarBase(count, env, 1);
}

VUN_UTF16** nlsui_getenvironU() {
    // Copied under the lock: a set may move environ meanwhile.
    std::vector<std::string> copy;
    {
        std::lock_guard<std::mutex> lock(nls_mutex());
        if (!environ) return nullptr;
        for (char** e = environ; *e; ++e) copy.emplace_back(*e);
    }
    std::vector<const char*> ptrs;
    // These pointers lead into the strings of copy, which must not change or go away until the
    // conversion is done.
    for (const auto& s : copy) ptrs.push_back(s.c_str());
    ptrs.push_back(nullptr);
    return nlsui_alloc_env(ptrs.data());
}

// Stops at the first null entry, so the array must have no gaps. It suits the results of
// nlsui_alloc_wcsar and nlsui_alloc_env too, and accepts null.
int nlsui_freeenvironU(VUN_UTF16** strings) {
    if (strings) {
        for (VUN_UTF16** p = strings; *p; ++p) free(*p);
        free(strings);
    }
    return 1;
}

void nlsui_malloc_error(const char* function, const char* path, int line) {
    u16_malloc_error(function, path, line);
}
void nlsui_array_short(const char* limit_name, const char* function, const char* buffer_name,
                       const char* path, int line) {
    // Reporting may change errno, so the value is put back for the caller, who may still need the
    // cause of the failure.
    int e = errno;
    u16_array_short(limit_name, function, buffer_name, path, line);
    errno = e;
}
void nlsui_utf8conv_error(VUN_UTF16* dst, const char* src, long size, const char* path, int line,
                          const char* function) {
    int e = errno;
    u16_utf8conv_error(dst, src, size, path, line, function);
    errno = e;
}
void nlsui_internalErrorMsg(const char* path, int line) { u16_internalErrorMsg(path, line); }
void nlsui_set_trace(U16TraceFunc sink, int level) { u16_set_trace(sink, level); }
void nlsui_set_trace_func(U16TraceFunc sink) { u16_set_trace_func(sink); }

// An even address is returned as it is. An odd one is reported on stderr and then ends the
// process, unless cast_raw2ucChkFailed returns; in that case the odd pointer is handed back.
VUN_UTF16* nlsui_cast_raw2uc(void* raw, const VUN_UTF16* file, int line) {
    if ((reinterpret_cast<uintptr_t>(raw) & 1) == 0) return static_cast<VUN_UTF16*>(raw);
    char fileC[512];
    long r = file ? nlsui_U2sToUtf8s_checked(fileC, file, sizeof fileC, __FILE__, __LINE__,
                                             "nlsui_cast_raw2uc", "fileC", "MAX_FILENAME_LN")
                  : -1;
    // A missing name, or one too long for the buffer, is shown as "?".
    if (r < 0 || r == static_cast<long>(sizeof fileC)) strcpy_sRFB(fileC, sizeof fileC, "?");
    // Large enough for the longest message: 511 bytes of name, 59 of fixed text, up to 11 for the
    // line number and the terminator make 582.
    char text[612];
    sprintf_sRFB(text, sizeof text, "ERROR: Casting an odd adress to VUN_UTF16* in file %s, line %d\n", fileC,
                 line);
    ssize_t ignored = write(STDERR_FILENO, text, strnlen(text, sizeof text));
    (void)ignored;
    cast_raw2ucChkFailed();
    return static_cast<VUN_UTF16*>(raw);
}

// Aborts unless VUNCASTRAW2UCCHK can be read and is exactly "0"; an unset variable or any other
// value ends the process.
void cast_raw2ucChkFailed() {
    std::string v;
    if (!vun_env_read8("VUNCASTRAW2UCCHK", &v) || v != "0") abort();
}
