#include "process/proc_text.h"

#include <cstring>
#include <cwchar>

#include "runtime/osutf8.h"
#include "runtime/u16string.h"

namespace vun::proc {

std::string ToUtf8(const VUN_UTF16* s) {
    if (s == nullptr) return {};
    size_t units = strlenU16(s);
    std::string out(3 * (units + 1), '\0');  // always enough for the encoder
    long n = U2sToUtf8s(out.data(), s, static_cast<long>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Decoded with the locale's own character set: the C library translates its
// texts into it, so reading the bytes as code points would garble them.
long LocaleTextToU16(const char* text, VUN_UTF16* dst, long size) {
    mbstate_t state{};
    size_t left = strlen(text);
    long n = 0;
    while (left > 0) {
        wchar_t wc = 0;
        size_t used = mbrtowc(&wc, text, left, &state);
        char32_t c = static_cast<char32_t>(wc);
        if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2) || used == 0) {
            c = 0xFFFD;
            used = 1;
            state = mbstate_t{};
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        const long units = c > 0xFFFF ? 2 : 1;
        if (n + units > size - 1) return -1;
        if (units == 2) {
            dst[n++] = static_cast<VUN_UTF16>(0xD800 + ((c - 0x10000) >> 10));
            dst[n++] = static_cast<VUN_UTF16>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            dst[n++] = static_cast<VUN_UTF16>(c);
        }
        text += used;
        left -= used;
    }
    if (size < 1) return -1;
    dst[n] = 0;
    return n;
}

}  // namespace vun::proc
