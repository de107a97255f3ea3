// Bounded formatting of byte strings.
#include "runtime/rfbprintf.h"

#include <climits>
#include <cstdio>

namespace {

// n from vsnprintf, or -1 when the text did not fit (the prefix is terminated).
int formatBounded(char* buf, size_t size, const char* format, va_list ap) {
    int n = vsnprintf(buf, size, format, ap);
    // vsnprintf returns the length the whole text needs without its terminator, so n equal to size
    // is already a cut: with size 8, seven characters give 7 and eight give -1.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        // After a vsnprintf error the buffer need not be terminated, so the last byte is set here.
        // Size must not be 0, or the index would wrap; both callers return before that.
        buf[size - 1] = 0;
        return -1;
    }
    return n;
}

}  // namespace

int vsprintf_sRFB(char* buf, size_t size, const char* format, va_list ap) {
    if (size == 0) return -1;
    return formatBounded(buf, size, format, ap);
}

int sprintf_sRFB(char* buf, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsprintf_sRFB(buf, size, format, ap);
    va_end(ap);
    return n;
}

int vsnprintf_sRFB(char* buf, size_t size, const char* format, va_list ap) {
    if (size == 0) return 0;
    int n = formatBounded(buf, size, format, ap);
    if (n >= 0) return n;
    return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

int snprintf_sRFB(char* buf, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf_sRFB(buf, size, format, ap);
    va_end(ap);
    return n;
}
