/*
 * Builds its string functions on three loops: mapping in place, mapping into a copy, and comparing
 * mapped values until they differ. Each loop takes the mapping of one unit or byte as a parameter.
 * The exported functions only pick a loop, a mapping and a limit, with SIZE_MAX standing for no
 * limit.
 */
#include "runtime/ucase.h"

#include <cctype>
#include <cstdint>

#include "runtime/uctype.h"

namespace {

// Values below 0x80 never reach toupperU, so converting pure ASCII text does not set off the ICU
// load behind that pointer. Each half of a surrogate pair is mapped on its own.
VUN_UTF16 upperUnit(VUN_UTF16 c) {
    if (c >= 0x61 && c <= 0x7A) return static_cast<VUN_UTF16>(c - 0x20);
    return c < 0x80 ? c : static_cast<VUN_UTF16>(toupperU(c));
}

VUN_UTF16 lowerUnit(VUN_UTF16 c) {
    if (c >= 0x41 && c <= 0x5A) return static_cast<VUN_UTF16>(c + 0x20);
    return c < 0x80 ? c : static_cast<VUN_UTF16>(tolowerU(c));
}

unsigned char upperByte(unsigned char c) {
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 0x20);
    return c < 0x80 ? c : static_cast<unsigned char>(std::toupper(c));
}

unsigned char lowerByte(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 0x20);
    return c < 0x80 ? c : static_cast<unsigned char>(std::tolower(c));
}

template <typename T, typename Map>
T* mapInPlace(T* s, size_t n, Map map) {
    // The limit is tested first, so s[n] is never read. No terminator is written.
    for (size_t i = 0; i < n && s[i] != 0; ++i) s[i] = static_cast<T>(map(s[i]));
    return s;
}

template <typename T, typename Map>
T* mapCopy(T* dst, const T* src, Map map) {
    size_t i = 0;
    // The test reads the source after the store, so the terminating 0 is copied too. dst needs
    // room for the length plus one.
    do dst[i] = static_cast<T>(map(src[i]));
    while (src[i++] != 0);
    return dst;
}

// Stops where the lowered unit of a is 0 or differs from that of b.
template <typename T, typename Lower>
int compareLowered(const T* a, const T* b, size_t n, Lower lower) {
    // Identical pointers are equal without being read.
    if (a == b) return 0;
    for (size_t i = 0; i < n; ++i) {
        const int ca = lower(a[i]);
        const int cb = lower(b[i]);
        // Testing ca alone is enough: if only b has ended, the values differ. "Abc" against "abd"
        // gives 0x63 - 0x64 = -1, and a shorter a gives a negative result.
        if (ca == 0 || ca != cb) return ca - cb;
    }
    return 0;
}

}  // namespace

int strcasecmpU16(const VUN_UTF16* a, const VUN_UTF16* b) { return strncasecmpU16(a, b, SIZE_MAX); }

// ASCII letters by arithmetic: every binding of tolowerU maps them alike.
int strncasecmpU16(const VUN_UTF16* a, const VUN_UTF16* b, size_t n) {
    return compareLowered(a, b, n, [](VUN_UTF16 c) { return static_cast<int>(lowerUnit(c)); });
}

VUN_UTF16* strtoupperU16(VUN_UTF16* s) { return mapInPlace(s, SIZE_MAX, upperUnit); }
VUN_UTF16* strtolowerU16(VUN_UTF16* s) { return mapInPlace(s, SIZE_MAX, lowerUnit); }
VUN_UTF16* strntoupperU16(VUN_UTF16* s, size_t n) { return mapInPlace(s, n, upperUnit); }
VUN_UTF16* strntolowerU16(VUN_UTF16* s, size_t n) { return mapInPlace(s, n, lowerUnit); }
VUN_UTF16* strcpytoupperU16(VUN_UTF16* dst, const VUN_UTF16* src) { return mapCopy(dst, src, upperUnit); }
VUN_UTF16* strcpytolowerU16(VUN_UTF16* dst, const VUN_UTF16* src) { return mapCopy(dst, src, lowerUnit); }

int strcasecmpR(const char* a, const char* b) { return strncasecmpR(a, b, SIZE_MAX); }

// Bytes from 0x80 up as the locale's tolower gives them, taken as 0 to 255.
int strncasecmpR(const char* a, const char* b, size_t n) {
    return compareLowered(a, b, n, [](char c) { return std::tolower(static_cast<unsigned char>(c)) & 0xFF; });
}

char* strtoupperR(char* s) { return mapInPlace(s, SIZE_MAX, upperByte); }
char* strtolowerR(char* s) { return mapInPlace(s, SIZE_MAX, lowerByte); }
char* strntoupperR(char* s, size_t n) { return mapInPlace(s, n, upperByte); }
char* strntolowerR(char* s, size_t n) { return mapInPlace(s, n, lowerByte); }
char* strcpytoupperR(char* dst, const char* src) { return mapCopy(dst, src, upperByte); }
char* strcpytolowerR(char* dst, const char* src) { return mapCopy(dst, src, lowerByte); }
