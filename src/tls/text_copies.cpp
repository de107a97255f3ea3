// Copies between the layer's UTF-16 texts and the library's 7-bit texts, and
// case-insensitive compares.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "runtime/u16string.h"
#include "runtime/uctype.h"
#include "tls/tls_internal.h"

namespace {

constexpr VUN_UTF16 kNull16[] = u"(Null)";

// A counted 7-bit text must be exactly count bytes long.
bool CountFits(const char* text7, size_t count) {
    return count == 0 || (strnlen(text7, count) == count && text7[count] == 0);
}

template <typename Unit>
size_t LengthTextCopies(const Unit* text, size_t count) {
    if (count != 0) return count;
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

}  // namespace

namespace {

// The copy of text (UTF-16) or, when NULL, of text7, in units of Out; wide
// units become what narrow makes of them.
template <typename Out, typename Narrow>
int CopyText(const VUN_UTF16* caller, const VUN_UTF16* text, const char* text7, size_t count, Out** copy,
             size_t* copied, const VUN_UTF16* count_line, const VUN_UTF16* alloc_line, Narrow narrow) {
    *copy = nullptr;
    if (copied != nullptr) *copied = 0;
    if (text == nullptr && text7 == nullptr) {
        text = kNull16;
        count = 0;
    }
    if (text == nullptr && !CountFits(text7, count)) {
        VunISSLErrLine(count_line);
        return SSSLERR_INTERNAL_BUG;
    }
    const size_t n = text != nullptr ? LengthTextCopies(text, count) : LengthTextCopies(text7, count);
    auto* out = static_cast<Out*>(std::malloc((n + 1) * sizeof(Out)));
    if (out == nullptr) {
        VunISSLErrLine(alloc_line, static_cast<unsigned long>((n + 1) * sizeof(Out)), caller);
        return SSSLERR_OUT_OF_MEMORY;
    }
    for (size_t i = 0; i < n; ++i) {
        out[i] = text != nullptr ? narrow(text[i]) : static_cast<Out>(static_cast<unsigned char>(text7[i]));
    }
    out[n] = 0;
    *copy = out;
    if (copied != nullptr) *copied = n;
    return VUN_O_K;
}

}  // namespace

int VunISSLCopyString(const VUN_UTF16* caller, const VUN_UTF16* text, const char* text7, size_t count,
                      VUN_UTF16** copy, size_t* copied) {
    return CopyText(caller, text, text7, count, copy, copied,
                    u"VunISSLCopyString() called with non-zeroterminated B7string!\n",
                    u"mallocU(%lu) failed during %.64s()\n", [](VUN_UTF16 u) { return u; });
}

int VunISSLCopyStringB7(const VUN_UTF16* caller, const VUN_UTF16* text, const char* text7, size_t count,
                        char** copy, size_t* copied) {
    // The library takes 7-bit text: anything wider becomes '#'.
    return CopyText(caller, text, text7, count, copy, copied,
                    u"VunISSLCopyStringB7() called with non-zeroterminated B7string!\n",
                    u"mallocR(%lu) failed during %.64s()\n",
                    [](VUN_UTF16 u) { return u > 127 ? '#' : static_cast<char>(u); });
}

char* VunISSLDupStringB7(const char* text, size_t length) {
    if (text == nullptr) return nullptr;
    if (length == 0) length = std::strlen(text);
    auto* out = static_cast<char*>(std::malloc(length + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, text, length);
    out[length] = 0;
    return out;
}

namespace {

// Stops after the first differing pair or a terminator on either side.
template <typename Unit, typename Lower>
int CaseCompare(const Unit* a, const Unit* b, size_t n, Lower lower) {
    if (a == b) return 0;
    if (a == nullptr || b == nullptr) return a == nullptr ? -1 : 1;
    for (size_t i = 0; i < n; ++i) {
        const int ca = lower(a[i]), cb = lower(b[i]);
        if (ca != cb || a[i] == 0 || b[i] == 0) return ca - cb;
    }
    return 0;
}

int Lower8(char c) { return std::tolower(static_cast<unsigned char>(c)); }
// The runtime's mapping in force (ICU, its built-in tables or 7-bit), as
// every other case-insensitive text of the process.
int Lower16(VUN_UTF16 u) { return tolowerU(u); }

}  // namespace

int VunISSLstrncasecmpU(const VUN_UTF16* a, const VUN_UTF16* b, size_t n) {
    return CaseCompare(a, b, n, Lower16);
}
int VunISSLstrncasecmp(const char* a, const char* b, size_t n) { return CaseCompare(a, b, n, Lower8); }
int VunISSLstrcasecmp(const char* a, const char* b) { return CaseCompare(a, b, SIZE_MAX, Lower8); }

int VunISSLNibbleValueRAW(int digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}
