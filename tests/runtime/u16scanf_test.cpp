// Formatted input over UTF-16: the engine's cases as one table, streams with
// push-back and invalid UTF-8, glibc swscanf on wide copies as the reference,
// and random input.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/sanitizers.h"
#include "runtime/u16file.h"
#include "runtime/u16scanf.h"
#include "support/own_locale.h"
#include "support/trace_capture.h"

namespace {

using U16 = std::u16string;

std::string narrow(const VUN_UTF16* s, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < 128) {
            r.push_back(static_cast<char>(s[i]));
        } else {
            char b[12];
            std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(s[i]));
            r += b;
        }
    }
    return r;
}
std::string narrow(const VUN_UTF16* s) { return narrow(s, std::char_traits<char16_t>::length(s)); }

// "rc v1 v2 ..." for a readable comparison.
template <class... V>
std::string out(int rc, const V&... v) {
    std::ostringstream o;
    o << rc;
    ((o << ' ' << v), ...);
    return o.str();
}

struct ScanRow {
    int line;
    std::string want;
    std::function<std::string()> run;
};
#define SCAN_ROW(want, ...)                \
    ScanRow {                              \
        __LINE__, want, [] { __VA_ARGS__ } \
    }

TEST(InputEngine, Cases) {
    const ScanRow rows[] = {
        SCAN_ROW("2 12 abc", int a = 0; VUN_UTF16 s[8] = {}; int rc = sscanfU16(u"12 abc", u"%d %s", &a, s);
                 return out(rc, a, narrow(s));),
        SCAN_ROW("0", int a = 0; return out(sscanfU16(u"abc", u"%d", &a));),
        SCAN_ROW("-1", int a = 0; return out(sscanfU16(u"", u"%d", &a));),
        SCAN_ROW("-1", int a = 0; return out(sscanfU16(u"  ", u"%d", &a));),
        SCAN_ROW("1 1", int a = 0, b = 0; int rc = sscanfU16(u"1", u"%d %d", &a, &b); return out(rc, a);),
        SCAN_ROW("-1 0", int a = 0; int rc = sscanfU16(u"5", u"%*d %d", &a); return out(rc, a);),
        SCAN_ROW("0", int a = 0; return out(sscanfU16(u"b1", u"a%d", &a));),
        SCAN_ROW("1 42 4", int a = 0, n = 0; int rc = sscanfU16(u"  42", u"%d%n", &a, &n);
                 return out(rc, a, n);),
        SCAN_ROW("2 123 45", int a = 0, b = 0; int rc = sscanfU16(u"12345", u"%3d%d", &a, &b);
                 return out(rc, a, b);),
        SCAN_ROW("2 27 2c", unsigned a = 0; VUN_UTF16 s[8] = {};
                 int rc = sscanfU16(u"1b2c", u"%02x%s", &a, s); return out(rc, a, narrow(s));),
        SCAN_ROW("1 10", unsigned a = 0; int rc = sscanfU16(u"0a", u"%02x", &a); return out(rc, a);),
        SCAN_ROW("2 1 23", unsigned a = 0; VUN_UTF16 s[8] = {}; int rc = sscanfU16(u"0x123", u"%3x%s", &a, s);
                 return out(rc, a, narrow(s));),
        SCAN_ROW("2 1 2", unsigned a = 0; VUN_UTF16 s[8] = {}; int rc = sscanfU16(u"0x12", u"%02x%s", &a, s);
                 return out(rc, a, narrow(s));),
        SCAN_ROW("1 31", unsigned a = 0; int rc = sscanfU16(u"0x1F", u"%x", &a); return out(rc, a);),
        SCAN_ROW("3 8 16 0", int a = 0, b = 0, c = 9;
                 int rc = sscanfU16(u"010 0x10 0", u"%i %i %i", &a, &b, &c); return out(rc, a, b, c);),
        SCAN_ROW("1 -8", int a = 0; int rc = sscanfU16(u"-010", u"%i", &a); return out(rc, a);),
        SCAN_ROW("4 0 5 26 0", uint64_t a = 9, b = 0, c = 0, d = 9;
                 int rc = sscanfU16(u"(nil) 05 0x1a (NIL)", u"%p %p %p %p", &a, &b, &c, &d);
                 return out(rc, a, b, c, d);),
        // At a mismatch inside the word the unit is pushed back.
        SCAN_ROW("0 x", uint64_t a = 9; char text[] = "(nix)"; FILE* f = fmemopen(text, 5, "r");
                 int rc = fscanfU16(f, u"%p", &a); int next = fgetcU16(f); fclose(f);
                 return out(rc, static_cast<char>(next));),
        // The 0x that p skips first does not count towards the width.
        SCAN_ROW("1 421", uint64_t a = 0; int rc = sscanfU16(u"0x1a5", u"%3p", &a); return out(rc, a);),
        // A width that ends the field at its sign: the word follows.
        SCAN_ROW("2 0 x", uint64_t a = 9; VUN_UTF16 s[8] = {};
                 int rc = sscanfU16(u"-(nil)x", u"%1p%s", &a, s); return out(rc, a, narrow(s));),
        SCAN_ROW("1 44 -1", int8_t a = 0; int8_t guard = -1; int rc = sscanfU16(u"300", u"%hhd", &a);
                 return out(rc, static_cast<int>(a), static_cast<int>(guard));),
        SCAN_ROW("1 -2", int16_t a = 0; int rc = sscanfU16(u"65534", u"%hd", &a); return out(rc, a);),
        SCAN_ROW("3 4294967301 -4294967301 4294967301", intmax_t a = 0; ptrdiff_t b = 0; size_t c = 0;
                 int rc = sscanfU16(u"4294967301 -4294967301 4294967301", u"%jd %td %zu", &a, &b, &c);
                 return out(rc, a, b, c);),
        SCAN_ROW("1 9223372036854775807 34", long a = 0; errno = 0;
                 int rc = sscanfU16(u"99999999999999999999", u"%ld", &a); return out(rc, a, errno);),
        SCAN_ROW("1 inf 34", float a = 0; errno = 0; int rc = sscanfU16(u"inf", u"%f", &a);
                 return out(rc, a, errno);),
        SCAN_ROW("1 -inf", float a = 0; int rc = sscanfU16(u"-INFINITY", u"%f", &a); return out(rc, a);),
        SCAN_ROW("2 1 1", float a = 0, b = 0; int rc = sscanfU16(u"nan -NaN", u"%f %f", &a, &b);
                 return out(rc, std::isnan(a) && !std::signbit(a), std::isnan(b) && std::signbit(b));),
        SCAN_ROW("1 1", float a = 0; int rc = sscanfU16(u"NAN", u"%f", &a); return out(rc, std::isnan(a));),
        SCAN_ROW("0 0", float a = 0; int rc = sscanfU16(u"infin", u"%f", &a); return out(rc, a);),
        SCAN_ROW("0 0", float a = 0; int rc = sscanfU16(u"na", u"%f", &a); return out(rc, a);),
        SCAN_ROW("2 inf x", double a = 0; VUN_UTF16 s[4] = {}; int rc = sscanfU16(u"infx", u"%lf%s", &a, s);
                 return out(rc, a, narrow(s));),
        SCAN_ROW("2 1 1 1", float a = 0, b = 0; VUN_UTF16 s[4] = {};
                 int rc = sscanfU16(u"+1.25", u"%4f%s", &a, s); int rc2 = sscanfU16(u"-1.25", u"%4f", &b);
                 return out(rc, rc2, a == 1.2f, b == -1.2f);),
        SCAN_ROW("3 1 1 1", float a = 0; double b = 0; long double c = 0;
                 int rc = sscanfU16(u"1e5 1e5 1e5", u"%f %lf %Lf", &a, &b, &c);
                 return out(rc, a == 1e5f, b == 1e5, c == 1e5L);),
        SCAN_ROW("1 0.25", double a = 0; int rc = sscanfU16(u"2.5e-1", u"%lf", &a); return out(rc, a);),
        SCAN_ROW("0 0", double a = 0; int rc = sscanfU16(u"e5", u"%lf", &a); return out(rc, a);),
        // A width of 0 ends a floating value after its first character.
        SCAN_ROW("2 1 2", double a = 0, b = 0; int rc = sscanfU16(u"12", u"%0lf%lf", &a, &b);
                 return out(rc, a, b);),
        // L reads with the long double's precision; l rounds once, to double.
        SCAN_ROW("2 1 1", long double a = 0; double b = 0;
                 int rc = sscanfU16(u"0.1 9007199254740993.0000001", u"%Lf %lf", &a, &b);
                 return out(rc, a == 0.1L, b == 9007199254740994.0);),
        // A second sign is no part of the number.
        SCAN_ROW("0 0", float a = 0; int rc = sscanfU16(u"+-5", u"%f", &a); return out(rc, a);),
        // An upper-case exponent, and its sign after it.
        SCAN_ROW("2 0.02 x", double a = 0; VUN_UTF16 s[4] = {}; int rc = sscanfU16(u"2E-2x", u"%lf%s", &a, s);
                 return out(rc, a, narrow(s));),
        // No point after the exponent; z stores a double.
        SCAN_ROW("2 100000 .5", double a = 0; VUN_UTF16 s[8] = {};
                 int rc = sscanfU16(u"1e5.5", u"%lf%s", &a, s); return out(rc, a, narrow(s));),
        SCAN_ROW("1 1", double a = 0; int rc = sscanfU16(u"0.1", u"%zf", &a); return out(rc, a == 0.1);),
        SCAN_ROW("2 abc d", VUN_UTF16 s[8] = {}, t[8] = {}; int rc = sscanfU16(u"abcd", u"%[a-c]%s", s, t);
                 return out(rc, narrow(s), narrow(t));),
        SCAN_ROW("1 abc", VUN_UTF16 s[8] = {}; int rc = sscanfU16(u"abcd", u"%[c-a]", s);
                 return out(rc, narrow(s));),
        SCAN_ROW("1 ab", VUN_UTF16 s[8] = {}; int rc = sscanfU16(u"ab,c", u"%[^,]", s);
                 return out(rc, narrow(s));),
        SCAN_ROW("1 ]a]", VUN_UTF16 s[8] = {}; int rc = sscanfU16(u"]a]b", u"%[]a]", s);
                 return out(rc, narrow(s));),
        SCAN_ROW("1 -a-", VUN_UTF16 s[8] = {}; int rc = sscanfU16(u"-a-", u"%[a-]", s);
                 return out(rc, narrow(s));),
        SCAN_ROW("1 -a-", VUN_UTF16 s[8] = {}; int rc = sscanfU16(u"-a-b", u"%[-a]", s);
                 return out(rc, narrow(s));),
        SCAN_ROW("0", VUN_UTF16 s[8] = {}; return out(sscanfU16(u"xyz", u"%[a-c]", s));),
        SCAN_ROW("0", VUN_UTF16 s[8] = {}; return out(sscanfU16(u"abc", u"%[abc", s));),
        // Members up to the width: one, or none for a width of 0, which fails
        // and leaves the unit for the next scan.
        SCAN_ROW("2 a bc", VUN_UTF16 s[8] = {}, t[8] = {}; int rc = sscanfU16(u"abc", u"%1[a-c]%s", s, t);
                 return out(rc, narrow(s), narrow(t));),
        SCAN_ROW("1 0 #", VUN_UTF16 s[8] = {u'#'}; int a = 9;
                 int rc = sscanfU16(u"0abc", u"%d%0[a-c]", &a, s); return out(rc, a, narrow(s, 1));),
        SCAN_ROW("0 # a", VUN_UTF16 s[8] = {u'#'}; char text[] = "abc"; FILE* f = fmemopen(text, 3, "r");
                 int rc = fscanfU16(f, u"%0[a-c]", s); int next = fgetcU16(f); fclose(f);
                 return out(rc, narrow(s, 1), static_cast<char>(next));),
        SCAN_ROW("1 ab##", VUN_UTF16 s[8] = {u'#', u'#', u'#', u'#', u'#'};
                 int rc = sscanfU16(u"ab", u"%5c", s); return out(rc, narrow(s, 4));),
        // A width of 0 acts as 1 for c and s.
        SCAN_ROW("3 a b c", VUN_UTF16 s[2] = {}, t[4] = {}, u[4] = {};
                 int rc = sscanfU16(u"abc", u"%0c%0s%s", s, t, u);
                 return out(rc, narrow(s, 1), narrow(t), narrow(u));),
        SCAN_ROW("2 a b", VUN_UTF16 s[2] = {}, t[2] = {}; int rc = sscanfU16(u"ab", u"%c%c", s, t);
                 return out(rc, narrow(s, 1), narrow(t, 1));),
        // s and [ terminate what they store.
        SCAN_ROW("2 ab cd", VUN_UTF16 s[8] = {u'#', u'#', u'#', u'#'}, t[8] = {u'#', u'#', u'#', u'#'};
                 int rc = sscanfU16(u"ab cd", u"%s %[a-z]", s, t); return out(rc, narrow(s), narrow(t));),
        // A literal after the input ended is passed over: no assignment, no -1.
        SCAN_ROW("0", return out(sscanfU16(u"5", u"%*d,"));),
        // A matched literal keeps the end of the input from giving -1.
        SCAN_ROW("0", int a = 0; return out(sscanfU16(u"a", u"a%d", &a));),
        // n stores with the width of its modifier.
        SCAN_ROW("1 3 -1", int a = 0; signed char n[2] = {-1, -1};
                 int rc = sscanfU16(u"123", u"%d%hhn", &a, n);
                 return out(rc, static_cast<int>(n[0]), static_cast<int>(n[1]));),
        // A DEL read ahead goes back to the stream for the next reader.
        SCAN_ROW("1 5 127", int a = 0; char text[] = "5\x7F"; FILE* f = fmemopen(text, 2, "r");
                 int rc = fscanfU16(f, u"%d", &a); int next = fgetcU16(f); fclose(f);
                 return out(rc, a, next);),
        // U+0080, the first unit no byte can stand for, waits in the engine.
        SCAN_ROW("2 5 128", int a = 0; VUN_UTF16 c = 0; char text[] = "5\xC2\x80";
                 FILE* f = fmemopen(text, 3, "r"); int rc = fscanfU16(f, u"%d%c", &a, &c); fclose(f);
                 return out(rc, a, static_cast<int>(c));),
        SCAN_ROW("1 3", int a = 0; int rc = sscanfU16(u"123 3", u"%**d %d", 2, &a); return out(rc, a);),
        SCAN_ROW("1 1", int a = 0, b = 0; int rc = sscanfU16(u"1 2", u"%d %y", &a, &b); return out(rc, a);),
        SCAN_ROW("1 1", int a = 0; int rc = sscanfU16(u"1 2", u"%d %", &a); return out(rc, a);),
        SCAN_ROW("1 5", int a = 0; int rc = sscanfU16(u"5%x", u"%d%%x", &a); return out(rc, a);),
        SCAN_ROW("2 5 7", int a = 0, b = 0; int rc = sscanfU16(u"5%7", u"%d%%%d", &a, &b);
                 return out(rc, a, b);),
        SCAN_ROW("1 7", int a = 0; int rc = sscanfU16(u"\u00a0\u2007\u202f\u001c7", u"%d", &a);
                 return out(rc, a);),
        SCAN_ROW("0", int a = 0; return out(sscanfU16(u"\u205f7", u"%d", &a));),
        SCAN_ROW("1 1", int a = 0; std::u16string in = U16(100, u'0') + u"1";
                 int rc = sscanfU16(in.c_str(), u"%d", &a); return out(rc, a);),
        // A width of 0 ends a number after its first character.
        SCAN_ROW("2 1 23", int a = 0, b = 0; int rc = sscanfU16(u"123", u"%0d%d", &a, &b);
                 return out(rc, a, b);),
        // The skipped x counts one towards the width.
        SCAN_ROW("2 18 3", unsigned a = 0; VUN_UTF16 s[8] = {}; int rc = sscanfU16(u"0x123", u"%4x%s", &a, s);
                 return out(rc, a, narrow(s));),
        // Unsigned conversions are not clamped to the signed range; %i is.
        SCAN_ROW("2 18446744073709551615 9223372036854775807", uint64_t a = 0; int64_t b = 0;
                 int rc = sscanfU16(u"ffffffffffffffff 99999999999999999999", u"%lx %li", &a, &b);
                 return out(rc, a, b);),
        // The first and last letter digits of either case.
        SCAN_ROW("1 44975", unsigned a = 0; int rc = sscanfU16(u"afAF", u"%x", &a); return out(rc, a);),
        // Past 126 bytes the number buffer grows a second time, now on the heap.
        SCAN_ROW("1 1", int a = 0; std::u16string in = U16(300, u'0') + u"1";
                 int rc = sscanfU16(in.c_str(), u"%d", &a); return out(rc, a);),
        // A width stops the copy of an over-long token.
        SCAN_ROW("2 abc defgh", VUN_UTF16 s[4] = {}, t[8] = {};
                 int rc = sscanfU16(u"abcdefgh", u"%3s%7s", s, t); return out(rc, narrow(s), narrow(t));),
        SCAN_ROW("2 abc def", VUN_UTF16 s[4] = {}, t[4] = {};
                 int rc = sscanfU16(u"abcdefgh", u"%3[a-z]%3[a-z]", s, t);
                 return out(rc, narrow(s), narrow(t));),
    };
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    for (const ScanRow& r : rows) EXPECT_EQ(r.run(), r.want) << "line " << r.line;
}

// The decimal point is the thread locale's: here ',' from a locale compiled
// for the case (a C.UTF-8 base with its own numeric part), where '.' ends a
// number.
TEST(InputEngine, FloatsTakeTheLocalesDecimalPoint) {
    float a = 0, b = 0;
    int rc = 0;
    {
        const vuntest::OwnLocale comma(
            LC_NUMERIC_MASK,
            "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\ngrouping -1\n"
            "END LC_NUMERIC\n");
        if (!comma.ok()) GTEST_SKIP() << "localedef cannot build a locale here";
        rc = sscanfU16(u"1,5 2.5", u"%f %f", &a, &b);
    }
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(a, 1.5f);
    EXPECT_EQ(b, 2.0f);
}

TEST(InputEngine, NullArguments) {
    int a = 0;
    errno = 0;
    EXPECT_EQ(fscanfU16(nullptr, u"%d", &a), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(sscanfU16(u"1", nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// An unknown conversion is reported with the text after the percent sign and
// the low byte of the offending unit.
TEST(InputEngine, UnknownConversionIsReported) {
    vuntest::TraceCapture cap(U16_TRACE_MEDIUM);
    int a = 0;
    EXPECT_EQ(sscanfU16(u"1 2", u"%d %*5\u0171z", &a), 1);
    EXPECT_EQ(cap.count("Error in format string at or near 'q':\n*5qz"), 1) << cap.text();
    EXPECT_EQ(cap.count("[i18n/vunu16/u16_InCon line "), 1) << cap.text();
    // A format that ends in the percent sign: the count so far, and the
    // message stays whole.
    EXPECT_EQ(sscanfU16(u"7", u"%d%", &a), 1);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(
        cap.count("Error in format string at or near '':\n\n--- Unicode interface ------ End of message"), 1)
        << cap.text();
}

TEST(InputEngine, EnlargeBuffer) {
    char own[4] = {'a', 'b', 'c', 'd'};
    void* p = own;
    size_t size = sizeof own;
    int state = 0;
    u16_enlar_nuspace(&p, &size, &state);
    ASSERT_EQ(state, 2);
    EXPECT_EQ(size, 8u);
    EXPECT_NE(p, static_cast<void*>(own));
    EXPECT_EQ(std::memcmp(p, "abcd", 4), 0);
    u16_enlar_nuspace(&p, &size, &state);
    EXPECT_EQ(state, 2);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(std::memcmp(p, "abcd", 4), 0);
    std::free(p);
    for (int failed : {1, 3}) {
        p = own;
        size = 4;
        state = failed;
        u16_enlar_nuspace(&p, &size, &state);
        EXPECT_EQ(p, static_cast<void*>(own));
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(state, failed);
    }
#if !defined(VUN_ADDRESS_SANITIZER)  // its allocator stops the process on such a size
    // A doubling that cannot be had: the first allocation gives 1, a
    // reallocation 3; buffer and size stay.
    p = own;
    size = size_t{1} << 62;
    state = 0;
    u16_enlar_nuspace(&p, &size, &state);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(p, static_cast<void*>(own));
    EXPECT_EQ(size, size_t{1} << 62);
    void* heap = std::malloc(4);
    p = heap;
    state = 2;
    u16_enlar_nuspace(&p, &size, &state);
    EXPECT_EQ(state, 3);
    EXPECT_EQ(p, heap);
    EXPECT_EQ(size, size_t{1} << 62);
    std::free(heap);
#endif
    // A size whose double wraps is refused before any allocation; a size of
    // 0 doubles to 0 and still moves to a block of its own.
    for (int from : {0, 2}) {
        p = own;
        size = size_t{1} << 63;
        state = from;
        u16_enlar_nuspace(&p, &size, &state);
        EXPECT_EQ(state, from + 1);
        EXPECT_EQ(p, static_cast<void*>(own));
        EXPECT_EQ(size, size_t{1} << 63);
    }
    p = own;
    size = 0;
    state = 0;
    u16_enlar_nuspace(&p, &size, &state);
    EXPECT_EQ(state, 2);
    EXPECT_EQ(size, 0u);
    EXPECT_NE(p, static_cast<void*>(own));
    std::free(p);
}

FILE* streamOf(const std::string& bytes) {
    FILE* f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

TEST(InputStream, Utf8AndPushBack) {
    FILE* f = streamOf("12\xc3\xa9x 0x1f rest");
    int a = 0;
    unsigned b = 0;
    VUN_UTF16 s[8] = {}, t[8] = {};
    // The non-ASCII unit that ends %d comes back from the engine's slot.
    EXPECT_EQ(fscanfU16(f, u"%d%s %x %s", &a, s, &b, t), 4);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(U16(s), u"\u00e9x");
    EXPECT_EQ(b, 31u);
    EXPECT_EQ(U16(t), u"rest");
    fclose(f);
    // An ASCII unit pushed back stays in the stream for the next call.
    f = streamOf("7;8");
    EXPECT_EQ(fscanfU16(f, u"%d", &a), 1);
    EXPECT_EQ(fgetc(f), ';');
    fclose(f);
}

TEST(InputStream, InvalidUtf8ReadsAsHash) {
    FILE* f = streamOf(
        "a\xff\xfe"
        "b c");
    VUN_UTF16 s[8] = {};
    errno = 0;
    EXPECT_EQ(fscanfU16(f, u"%s", s), 1);
    EXPECT_EQ(U16(s), u"a##b");
    EXPECT_EQ(errno, EILSEQ);
    fclose(f);
}

// ------------------------------------------------------------ against glibc

struct GridFormat {
    const char16_t* ours;
    const wchar_t* theirs;
    const char* kinds;  // per conversion: i int, l long, f float, d double, s string, c three units
};

TEST(InputAgainstGlibc, Grid) {
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    const GridFormat formats[] = {
        {u"%d", L"%d", "i"},         {u"%3d", L"%3d", "i"},        {u"%i", L"%i", "i"},
        {u"%2i", L"%2i", "i"},       {u"%x", L"%x", "i"},          {u"%o", L"%o", "i"},
        {u"%u", L"%u", "i"},         {u"%ld", L"%ld", "l"},        {u"%lx", L"%lx", "l"},
        {u"%f", L"%f", "f"},         {u"%lf", L"%lf", "d"},        {u"%4lf", L"%4lf", "d"},
        {u"%le", L"%le", "d"},       {u"%s", L"%ls", "s"},         {u"%3s", L"%3ls", "s"},
        {u"%3c", L"%3lc", "c"},      {u"%[a-c]", L"%l[a-c]", "s"}, {u"%[^,]", L"%l[^,]", "s"},
        {u"%[]a]", L"%l[]a]", "s"},  {u"%d %d", L"%d %d", "ii"},   {u"%d,%d", L"%d,%d", "ii"},
        {u"a%d", L"a%d", "i"},       {u"%*d %d", L"%*d %d", "i"},  {u"%d%n", L"%d%n", "ii"},
        {u"%s %d", L"%ls %d", "si"}, {u"%d%s", L"%d%ls", "is"},    {u"%2d%d", L"%2d%d", "ii"},
    };
    const char16_t* inputs[] = {
        u"",         u"42",          u"-17",   u"+8",    u"0x1F",   u"010",   u"0",
        u"abc",      u" 12 34",      u"1,2",   u"a5",    u"12345",  u"1.5e3", u"-1.25",
        u"inf",      u"-nan",        u"0x",    u"b1",    u"\t 7 x", u"]a]b",  u"ab,c",
        u"\u3000 9", u"99999999999", u"1e",    u"-",     u".5",     u"7e+2z", u"\u00e9\u4e16 5",
        u"  ",       u"0b1",         u"1 2 3", u"cab,x", u"-0x10",  u"077",   u"8.",
    };
    int compared = 0;
    for (const GridFormat& g : formats)
        for (const char16_t* in : inputs) {
            std::wstring win(in, in + std::char_traits<char16_t>::length(in));
            alignas(16) unsigned char ours[2][256] = {}, theirs[2][256] = {};
            const U16 in16(in);
            const U16 f16(g.ours);
            // Reviewed deviations: the skipped x of a prefix counts towards the
            // width; a field cut off by the end of the input after a sign gives -1.
            if (in16.find(u'x') != U16::npos && f16.find_first_of(u"123456789") != U16::npos) continue;
            if (in16 == u"-") continue;
            // and hexadecimal floating input is not read.
            if (in16.find(u'x') != U16::npos && std::strchr("fd", g.kinds[0])) continue;
            int ro = sscanfU16(in, g.ours, ours[0], ours[1]);
            int rt = swscanf(win.c_str(), g.theirs, theirs[0], theirs[1]);
            std::string what = narrow(g.ours) + " on '" + narrow(in) + "'";
            ++compared;
            EXPECT_EQ(ro, rt) << what;
            const int n = ro < 0 ? 0 : ro;
            for (int k = 0; k < n && g.kinds[k]; ++k) {
                switch (g.kinds[k]) {
                    case 'i':
                        EXPECT_EQ(std::memcmp(ours[k], theirs[k], 4), 0) << what;
                        break;
                    case 'l':
                        EXPECT_EQ(std::memcmp(ours[k], theirs[k], 8), 0) << what;
                        break;
                    case 'f':
                        EXPECT_EQ(std::memcmp(ours[k], theirs[k], 4), 0) << what;
                        break;
                    case 'd':
                        EXPECT_EQ(std::memcmp(ours[k], theirs[k], 8), 0) << what;
                        break;
                    default: {
                        auto* o = reinterpret_cast<const VUN_UTF16*>(ours[k]);
                        auto* t = reinterpret_cast<const wchar_t*>(theirs[k]);
                        for (int u = 0; u < 64 && (o[u] || t[u]); ++u)
                            ASSERT_EQ(static_cast<wchar_t>(o[u]), t[u]) << what << " unit " << u;
                    }
                }
            }
        }
    EXPECT_GT(compared, 500);
}

TEST(InputFuzz, RandomUnits) {
    std::mt19937 rng(99);
    const char16_t alphabet[] = u"0123456789abcfxXeEinINaA.+-,()] \t\u00a0\u3000\u00e9\xd800%[^*";
    const char16_t* formats[] = {u"%d %s",   u"%5[a-f0-9]%n", u"%x%4c",   u"%lf %Lf",    u"%p %i",
                                 u"%*s %3d", u"%[^ ] %f",     u"a%db%3s", u"%hhd%hd%lld"};
    for (int iter = 0; iter < 50000; ++iter) {
        U16 in;
        for (int n = static_cast<int>(rng() % 20); n > 0; --n)
            in.push_back(alphabet[rng() % (std::size(alphabet) - 1)]);
        alignas(16) unsigned char a[64] = {}, b[64] = {}, c[64] = {};
        int rc = sscanfU16(in.c_str(), formats[rng() % std::size(formats)], a, b, c);
        ASSERT_TRUE(rc >= -1 && rc <= 3) << narrow(in.c_str());
    }
}

}  // namespace
