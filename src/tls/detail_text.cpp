// Pieces of a session's detail text, added only when they fit whole.
#include <cstring>

#include "runtime/u16string.h"
#include "tls/tls_name_match.h"

// Appends pieces of text to a UTF-16 buffer and keeps it terminated, with *used as the running
// length that successive calls share. Both functions work out the full size first and return 0,
// with buffer and *used untouched, when it does not fit. The second also adds quotes, brackets and
// a cut to a maximum, and widens 8-bit text.
int kelmssl_AddStringToBuffer(VUN_UTF16* buffer, bool newline, size_t capacity, const VUN_UTF16* text,
                              size_t length, size_t* used) {
    if (text == nullptr || length == 0) return 1;
    const size_t extra = newline ? 1 : 0;
    // The >= keeps one unit for the terminator: with capacity 10 and 4 used, 5 more fit but 6 do
    // not.
    if (*used + length + extra >= capacity) return 0;
    std::memcpy(buffer + *used, text, length * sizeof(VUN_UTF16));
    *used += length;
    if (newline) buffer[(*used)++] = u'\n';
    buffer[*used] = 0;
    return 1;
}

int kelmssl_AddStringToBufferEx(VUN_UTF16* buffer, unsigned flags, size_t capacity, const VUN_UTF16* text,
                                size_t length, const char* text7, size_t length7, size_t maximum,
                                size_t* used) {
    if (text != nullptr && length == 0) length = strlenU(text);
    if (text == nullptr) {
        if (text7 == nullptr) return 1;
        length = length7 != 0 ? length7 : std::strlen(text7);
    }
    const bool cut = maximum > 0 && maximum < length;
    const size_t taken = cut ? maximum : length;
    const size_t framing = ((flags & SSSL_ADD_QUOTES) ? 2 : 0) + ((flags & SSSL_ADD_BRACKETS) ? 2 : 0);
    // The dots come on top of maximum: abcdef cut at 4, with quotes and newline, takes 4+3+2+1 =
    // 10 units.
    const size_t total = taken + (cut ? 3 : 0) + framing + ((flags & SSSL_ADD_NEWLINE) ? 1 : 0);
    if (*used + total >= capacity) return 0;
    VUN_UTF16* out = buffer + *used;
    if (flags & SSSL_ADD_BRACKETS) *out++ = u'<';
    if (flags & SSSL_ADD_QUOTES) *out++ = u'"';
    for (size_t i = 0; i < taken; ++i)
        *out++ = text != nullptr ? text[i] : static_cast<unsigned char>(text7[i]);
    if (cut) {
        for (int i = 0; i < 3; ++i) *out++ = u'.';
    }
    if (flags & SSSL_ADD_QUOTES) *out++ = u'"';
    if (flags & SSSL_ADD_BRACKETS) *out++ = u'>';
    if (flags & SSSL_ADD_NEWLINE) *out++ = u'\n';
    *out = 0;
    *used += total;
    return 1;
}
