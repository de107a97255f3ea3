// Integer parsing over UTF-16 text: one scanner, four result types.
#include "runtime/u16strtol.h"

#include <cerrno>
#include <cstdio>

#include "runtime/u16ctype.h"
#include "runtime/u16trace.h"

namespace {

// Turns UTF-16 digits into 64-bit integers in two steps. scanU16strtol handles white space, sign,
// prefix and digits and returns an unsigned magnitude with flags in this struct; strtolU16 and
// strtoulU16 then apply the sign and the range of their result type. The ll forms simply forward,
// as the results are 64 bits wide either way.
struct Scan {
    // The magnitude without its sign; meaningless once overflow is set.
    uint64_t value;
    bool negative;
    bool overflow;
    bool ok;  // false: bad base (errno already set)
};

inline int digitValue(VUN_UTF16 u) {
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'z') return u - u'a' + 10;
    if (u >= u'A' && u <= u'Z') return u - u'A' + 10;
    // Above the largest base, 36, so any other unit, the terminator included, ends the digit loop.
    return 99;
}

Scan scanU16strtol(const VUN_UTF16* s, VUN_UTF16** end, int base) {
    Scan r{0, false, false, true};
    const VUN_UTF16* start = s;
    if (base < 0 || base == 1 || base > 36) {
        if (u16_trace_at(U16_TRACE_HIGH)) {
            char text[48];
            std::snprintf(text, sizeof text, "Illegal base %d in strtolU16", base);
            u16_traceMsg(text, "i18n/vunu16/u16_strtol", __LINE__, 1);
        }
        if (end) *end = const_cast<VUN_UTF16*>(start);
        // Set after the trace call, which could itself change errno.
        errno = EINVAL;
        r.ok = false;
        return r;
    }
    const VUN_UTF16* p = s;
    while (isspaceU16(*p)) ++p;
    if (*p == u'-') {
        r.negative = true;
        ++p;
    } else if (*p == u'+') {
        ++p;
    }
    const VUN_UTF16* afterPrefix = nullptr;  // the 'x' of a skipped "0x"
    if (p[0] == u'0' && (base == 0 || base == 16) && (p[1] == u'x' || p[1] == u'X')) {
        afterPrefix = p + 1;
        p += 2;
        base = 16;
    } else if (base == 0) {
        // The leading 0 is not skipped but read as a digit, so "0" alone counts as a number.
        base = p[0] == u'0' ? 8 : 10;
    }
    const uint64_t b = static_cast<uint64_t>(base);
    // Tests for overflow before multiplying. In base 10 cutoff is 1844674407370955161 and cutlim
    // is 5, so at the cutoff a digit of 5 still fits and 6 does not.
    const uint64_t cutoff = UINT64_MAX / b;
    const uint64_t cutlim = UINT64_MAX % b;
    const VUN_UTF16* digits = p;
    for (int d; (d = digitValue(*p)) < base; ++p) {
        // Keeps consuming digits so that end lands behind the whole number.
        if (r.overflow) continue;
        const uint64_t ud = static_cast<uint64_t>(d);
        if (r.value > cutoff || (r.value == cutoff && ud > cutlim))
            r.overflow = true;
        else
            r.value = r.value * b + ud;
    }
    if (p == digits) {
        r.value = 0;
        r.negative = false;
        if (end) *end = const_cast<VUN_UTF16*>(afterPrefix ? afterPrefix : start);
        return r;
    }
    if (end) *end = const_cast<VUN_UTF16*>(p);
    return r;
}

}  // namespace

int64_t strtolU16(const VUN_UTF16* s, VUN_UTF16** end, int base) {
    Scan r = scanU16strtol(s, end, base);
    if (!r.ok) return 0;
    constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
    // A negative number may be one larger in magnitude: 2^63 is accepted with a minus sign and
    // clamped without.
    if (r.overflow || r.value > kMaxPos + (r.negative ? 1 : 0)) {
        errno = ERANGE;
        return r.negative ? INT64_MIN : INT64_MAX;
    }
    // Two's complement negation in unsigned arithmetic covers -2^63.
    return r.negative ? static_cast<int64_t>(0 - r.value) : static_cast<int64_t>(r.value);
}

int64_t strtollU16(const VUN_UTF16* s, VUN_UTF16** end, int base) { return strtolU16(s, end, base); }

uint64_t strtoulU16(const VUN_UTF16* s, VUN_UTF16** end, int base) {
    Scan r = scanU16strtol(s, end, base);
    if (!r.ok) return 0;
    if (r.overflow) {
        errno = ERANGE;
        return UINT64_MAX;
    }
    // A minus sign negates modulo 2^64, so "-1" gives UINT64_MAX without an error.
    return r.negative ? 0 - r.value : r.value;
}

uint64_t strtoullU16(const VUN_UTF16* s, VUN_UTF16** end, int base) { return strtoulU16(s, end, base); }

int tol_dummy_function() { return 1; }
