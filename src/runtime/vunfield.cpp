// Blank-padded fields and their 8-bit members.
#include "runtime/vunfield.h"

#include <cstring>

#include "runtime/u16string.h"

namespace {

// Measures, copies, compares and searches fixed-length fields of 16-bit units whose unused tail is
// blanks, with byte versions of some operations. No length is stored with a field: textLength
// finds it from the right on demand, and the ordering and the copies to terminated strings build
// on it, while copies into a field end in fillBlanksVunfield. Templates let both unit sizes run
// the same loops. Nothing is allocated or kept between calls; returned pointers lead into the
// caller's buffers.
constexpr VUN_UTF16 kBlank = u' ';

// Length of a field's text: the last non-blank unit plus one.
int textLength(const VUN_UTF16* field, int n) {
    while (n > 0 && field[n - 1] == kBlank) --n;
    return n > 0 ? n : 0;
}

void fillBlanksVunfield(VUN_UTF16* p, int n) {
    for (int i = 0; i < n; ++i) p[i] = kBlank;
}

// Steps 2 and 3 of both comparisons: a and b are the text lengths of the
// string side and the field side.
int compareTexts(const VUN_UTF16* field, int b, const VUN_UTF16* str, int a) {
    int m = a < b ? a : b;
    int c = memcmpU16(field, str, static_cast<size_t>(m));
    if (a == b || c != 0) return c;
    // With equal common parts the longer text wins, by its first extra unit: field "AB  " against
    // "ABC" has b = 2, a = 3, m = 2 and gives -67, the negated 'C'.
    return b < a ? -static_cast<int>(str[m]) : static_cast<int>(field[m]);
}

template <class T>
T* findFirst(const T* hay, uint64_t hayLen, const T* needle, uint64_t needleLen) {
    if (needleLen == 0) return const_cast<T*>(hay);
    // Must precede the loop: the unsigned hayLen - needleLen would wrap to a huge bound.
    if (needleLen > hayLen) return nullptr;
    for (uint64_t i = 0; i <= hayLen - needleLen; ++i) {
        if (hay[i] == needle[0] && memcmp(hay + i, needle, needleLen * sizeof(T)) == 0)
            return const_cast<T*>(hay + i);
    }
    return nullptr;
}

template <class T>
T* findLast(const T* hay, uint64_t hayLen, const T* needle, uint64_t needleLen) {
    if (needleLen > hayLen) return nullptr;
    // The body runs from hayLen - needleLen down to 0 without the unsigned index wrapping: lengths
    // 5 and 2 visit 3, 2, 1, 0. An empty needle matches at once at hay + hayLen.
    for (uint64_t i = hayLen - needleLen + 1; i-- > 0;) {
        if (memcmp(hay + i, needle, needleLen * sizeof(T)) == 0) return const_cast<T*>(hay + i);
    }
    return nullptr;
}

template <class T>
int copyToBlank(T* dst, const T* src, int n, T blank) {
    int i = 0;
    // Stops at the first blank, even an inner one: "AB CD" yields "AB", where strzcpy keeps all
    // five units. dst needs n + 1 units; with n of 0 or less only the terminator is written.
    for (; i < n && src[i] != 0 && src[i] != blank; ++i) dst[i] = src[i];
    dst[i] = 0;
    return i;
}

template <class T>
bool allEqual(const T* p, T unit, int n) {
    // A count of 0 or less skips the loop and answers true, which strffeql relies on when both
    // lengths agree.
    for (int i = n - 1; i >= 0; --i) {
        if (p[i] != unit) return false;
    }
    return true;
}

}  // namespace

int strflen(const VUN_UTF16* field, int n) { return field == nullptr ? 0 : textLength(field, n); }

bool strfempty(const VUN_UTF16* p, int n) { return allEqual(p, kBlank, n); }

void strfcpy(VUN_UTF16* field, const VUN_UTF16* str, int n) {
    if (field == nullptr || n < 1) return;
    int i = 0;
    if (str != nullptr) {
        for (; i < n && str[i] != 0; ++i) field[i] = str[i];
    }
    // A null or short str leaves the rest to blanks, so "AB" in a field of 5 gets three of them. A
    // str of n units or more is cut, and no terminator is written.
    fillBlanksVunfield(field + i, n - i);
}

void strffcpy(VUN_UTF16* field, int n, const VUN_UTF16* src, int srcLen) {
    if (n < 1) return;
    if (src == nullptr) {
        // A null source of length 0 leaves the field as it was; with another length it blanks the
        // whole field.
        if (srcLen != 0) fillBlanksVunfield(field, n);
        return;
    }
    int copied = srcLen >= n ? n : (srcLen > 0 ? srcLen : 0);
    memmove(field, src, static_cast<size_t>(copied) * sizeof(VUN_UTF16));
    // Blanks go in after the move: src may overlap the field, and padding first could destroy
    // units still to be copied.
    fillBlanksVunfield(field + copied, n - copied);
}

int strfcmp(const VUN_UTF16* field, const VUN_UTF16* str, int n) {
    if (str == nullptr || field == nullptr || n <= 0) {
        if (n > 0 && field != nullptr) return field[0];
        if (str != nullptr) return -static_cast<int>(str[0]);
        return 0;
    }
    // Only the field loses its trailing blanks; those in str count, so field "AB  " sorts before
    // the string "AB ".
    return compareTexts(field, textLength(field, n), str, static_cast<int>(strlenU16(str)));
}

int strffcmp(const VUN_UTF16* fieldA, int lenA, const VUN_UTF16* fieldB, int lenB) {
    if (fieldA == nullptr || fieldB == nullptr || lenA <= 0 || lenB <= 0) {
        if (lenA > 0 && fieldA != nullptr) return fieldA[0];
        if (lenB > 0 && fieldB != nullptr) return -static_cast<int>(fieldB[0]);
        return 0;
    }
    return compareTexts(fieldA, textLength(fieldA, lenA), fieldB, textLength(fieldB, lenB));
}

bool strfeql(const VUN_UTF16* field, const VUN_UTF16* str, int n) {
    if (field == nullptr || str == nullptr) return field == str;
    int len = textLength(field, n);
    return static_cast<size_t>(len) == strlenU16(str) && memcmpU16(field, str, static_cast<size_t>(len)) == 0;
}

bool strffeql(const VUN_UTF16* fieldA, int lenA, const VUN_UTF16* fieldB, int lenB) {
    if (fieldA == nullptr || fieldB == nullptr) return fieldA == fieldB;
    if (lenA < 0) lenA = 0;
    if (lenB < 0) lenB = 0;
    int common = lenA < lenB ? lenA : lenB;
    // The shared length must match exactly and the rest of the longer field must be blank, so "AB"
    // of length 2 equals "AB   " of length 5.
    if (memcmpU16(fieldA, fieldB, static_cast<size_t>(common)) != 0) return false;
    return lenA > lenB ? strfempty(fieldA + common, lenA - common)
                       : strfempty(fieldB + common, lenB - common);
}

VUN_UTF16* strfchr(const VUN_UTF16* p, VUN_UTF16 unit, int n) {
    for (int i = 0; i < n; ++i) {
        if (p[i] == unit) return const_cast<VUN_UTF16*>(p + i);
    }
    return nullptr;
}

bool strfall(const VUN_UTF16* p, VUN_UTF16 unit, int n) { return allEqual(p, unit, n); }

void strzcpy(VUN_UTF16* dst, const VUN_UTF16* field, int n) {
    int len = textLength(field, n);
    memmove(dst, field, static_cast<size_t>(len) * sizeof(VUN_UTF16));
    dst[len] = 0;
}

int strz2cpy(VUN_UTF16* dst, const VUN_UTF16* src, int n) { return copyToBlank(dst, src, n, kBlank); }

void strz3cpy(VUN_UTF16* dst, int dstSize, const VUN_UTF16* field, int n, unsigned char* fits) {
    int len = textLength(field, n);
    // Strictly less keeps a unit for the terminator: with dstSize 4, "ABC" fits, while "ABCD" is
    // cut to "ABC" and reports 0. Trailing blanks do not count as cut text.
    if (len < dstSize) {
        memmove(dst, field, static_cast<size_t>(len) * sizeof(VUN_UTF16));
        dst[len] = 0;
        if (fits != nullptr) *fits = 1;
        return;
    }
    if (dstSize > 1) memmove(dst, field, static_cast<size_t>(dstSize - 1) * sizeof(VUN_UTF16));
    if (dstSize > 0) dst[dstSize - 1] = 0;
    if (fits != nullptr) *fits = 0;
}

VUN_UTF16* strca_(VUN_UTF16* s) {
    for (VUN_UTF16* p = s; *p != 0; ++p) {
        if (*p == u'_') *p = kBlank;
    }
    return s;
}

VUN_UTF16* strct_(VUN_UTF16* s) {
    for (size_t i = strlenU16(s); i > 0 && s[i - 1] == u'_'; --i) s[i - 1] = kBlank;
    return s;
}

VUN_UTF16* UcaFindUca(const VUN_UTF16* hay, uint64_t hayLen, const VUN_UTF16* needle, uint64_t needleLen) {
    return findFirst(hay, hayLen, needle, needleLen);
}

VUN_UTF16* UcsFindRevUcs(const VUN_UTF16* hay, const VUN_UTF16* needle) {
    size_t hayLen = strlenU16(hay);
    size_t needleLen = strlenU16(needle);
    if (needleLen == 0) return const_cast<VUN_UTF16*>(hay + hayLen);
    return findLast(hay, hayLen, needle, needleLen);
}

void strcatTruncating(VUN_UTF16* dst, uint64_t size, const VUN_UTF16* src) {
    if (dst == nullptr || size == 0) return;
    // Measured within the buffer: a text without terminator there is cut anyway.
    size_t len = strnlenU16(dst, size);
    // With size 6, "ABCD" and "XYZ", two units are requested and the second gives way to the
    // terminator: "ABCDX".
    if (len < size) strncpyU16(dst + len, src, size - len);
    dst[size - 1] = 0;
}

bool strfallR(const char* p, char byte, int n) { return allEqual(p, byte, n); }

int strz2cpyR(char* dst, const char* src, int n) { return copyToBlank(dst, src, n, ' '); }

void memtr(void* p, size_t len, const unsigned char* table) {
    auto* b = static_cast<unsigned char*>(p);
    // Unsigned bytes index the table, so values from 128 up stay within its 256 entries.
    for (size_t i = 0; i < len; ++i) b[i] = table[b[i]];
}

void memctr(void* dst, const void* src, size_t len, const unsigned char* table) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    for (size_t i = 0; i < len; ++i) d[i] = table[s[i]];
}

void* MemFindMem(const void* hay, uint64_t hayLen, const void* needle, uint64_t needleLen) {
    return findFirst(static_cast<const unsigned char*>(hay), hayLen,
                     static_cast<const unsigned char*>(needle), needleLen);
}

void* MemFindRevMem(const void* hay, uint64_t hayLen, const void* needle, uint64_t needleLen) {
    return findLast(static_cast<const unsigned char*>(hay), hayLen, static_cast<const unsigned char*>(needle),
                    needleLen);
}
