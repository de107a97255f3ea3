// Formatted output over UTF-16: the engine's edge cases as one table, the entry
// points' result rules, and glibc swprintf and ICU u_snprintf_u as references.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unicode/ustdio.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/rfbprintf.h"
#include "runtime/sanitizers.h"
#include "runtime/u16printf.h"
#include "support/trace_capture.h"

namespace {

using U16 = std::u16string;
// Passed on as the size itself. The rows that use it must fit the 512-unit buffer of the test; the
// longest writes 336 units and a terminator.
constexpr size_t kNone = SIZE_MAX;
constexpr VUN_UTF16 kMark = u'#';

// ------------------------------------------------------------ engine table

struct Row {
    int line;
    size_t limit;  // kNone: no limit
    // Compared by length, not up to the first zero, because %c with 0 puts a zero unit into the
    // text.
    U16 want;      // the units before the terminator
    // Not always the length of want: a text cut by the limit gives the limit, and a refused one -1
    // or -2.
    int rc;
    std::function<int(VUN_UTF16*, size_t)> call;
};

// A macro, so that __LINE__ is the line of the row and the arguments reach the variadic call with
// their own types. The lambda captures nothing, so arguments have to be constants or names at
// namespace scope, such as kNegNan.
#define ROW(limit, want, rc, ...)                                                                        \
    Row {                                                                                                \
        __LINE__, limit, want, rc, [](VUN_UTF16* b, size_t n) { return snprintfU16(b, n, __VA_ARGS__); } \
    }

const double kNegNan = std::copysign(std::nan(""), -1.0);

// 1e700L is beyond the range of double and has about 700 digits before the point, so the text with
// its six decimals fits in 1024 bytes.
std::string longDoubleText() {
    char b[1024];
    std::snprintf(b, sizeof b, "%Lf", 1e700L);
    return b;
}

U16 widenText(const std::string& s) { return U16(s.begin(), s.end()); }

// The limit counts the terminator: limit 5 leaves abcd of abcdefg and returns 5, while a text that
// fits returns its length. An error in the format returns -1 and keeps the text before the percent
// sign.
TEST(OutputEngine, EdgeCases) {
    // Zero padding gives way to blanks when the precision is smaller than the width, so %08.3f of
    // 3.14159 is three blanks and 3.142, but %05.5s of ab is 000ab. A literal that reaches the
    // limit exactly does not end the walk: with limit 3, abc%c goes on to the %c, whose refused
    // unit gives -1, while abcd%c is cut inside the literal and stops with 3.
    const Row rows[] = {
        ROW(kNone, u"a   42b", 7, u"a%5db", 42),
        ROW(kNone, u"42   |", 6, u"%-5d|", 42),
        ROW(kNone, u"00042", 5, u"%05d", 42),
        ROW(kNone, u"-0042", 5, u"%05d", -42),
        ROW(kNone, u"+42", 3, u"%+d", 42),
        ROW(kNone, u" 42", 3, u"% d", 42),
        ROW(kNone, u"007", 3, u"%.3d", 7),
        ROW(kNone, u"", 0, u"%.0d", 0),
        ROW(kNone, u"     ", 5, u"%5.0d", 0),
        ROW(kNone, u"0", 1, u"%#.0o", 0),
        ROW(kNone, u"010", 3, u"%#o", 8),
        ROW(kNone, u"00010", 5, u"%#.5o", 8),
        ROW(kNone, u"10", 2, u"%.5o", 8),
        ROW(kNone, u"0xff", 4, u"%#x", 255),
        ROW(kNone, u"0", 1, u"%#X", 0),
        ROW(kNone, u"0x00ff", 6, u"%#06x", 255),
        ROW(kNone, u"0X000", 5, u"%#.3X", 0),
        ROW(kNone, u"     005", 8, u"%08.3d", 5),
        ROW(kNone, u"   3.142", 8, u"%08.3f", 3.14159),
        ROW(kNone, u"+10", 3, u"%+o", 8),
        ROW(kNone, u"8", 1, u"%+u", 8),
        ROW(kNone, u"(null)", 6, u"%s", static_cast<VUN_UTF16*>(nullptr)),
        ROW(kNone, u"(nu", 3, u"%.3s", static_cast<VUN_UTF16*>(nullptr)),
        ROW(kNone, u"(nil)", 5, u"%p", nullptr),
        ROW(kNone, u"1234", 4, u"%p", reinterpret_cast<void*>(0x1234)),
        ROW(kNone, u"     ", 5, u"%5s", u""),
        ROW(kNone, u"", 0, u"%s", u""),
        ROW(kNone, u"ab", 2, u"a%sb", u""),
        ROW(kNone, U16(u"\0", 1), 1, u"%c", 0),
        ROW(kNone, U16(u"    \0", 5), 5, u"%5c", 0),
        ROW(kNone, u"4294967301", 10, u"%zd", (size_t{1} << 32) + 5),
        ROW(kNone, u"4294967301", 10, u"%jd", (intmax_t{1} << 32) + 5),
        ROW(kNone, u"-4294967301", 11, u"%td", -(ptrdiff_t{1} << 32) - 5),
        ROW(kNone, u"4294967301", 10, u"%ld", (1L << 32) + 5),
        ROW(kNone, u"-9223372036854775808", 20, u"%lld", INT64_MIN),
        ROW(kNone, u"18446744073709551615", 20, u"%llu", UINT64_MAX),
        ROW(kNone, u"300", 3, u"%hhd", 300),
        ROW(kNone, u"1.500000", 8, u"%f", 1.5),
        ROW(kNone, u"-1.000000e+00", 13, u"%e", -1.0),
        ROW(kNone, u"-0.000000", 9, u"%+f", -0.0),
        ROW(kNone, u"   -0.00", 8, u"%08.2f", -0.0),
        ROW(kNone, u"-00.000000", 10, u"%010f", -0.0),
        ROW(kNone, u"-nan", 4, u"% f", kNegNan),
        ROW(kNone, u"   -inf", 7, u"%7f", -HUGE_VAL),
        ROW(kNone, u"    %", 5, u"%5%"),
        ROW(kNone, u"%", 1, u"%%"),
        ROW(kNone, u"ab", -1, u"ab%y", 1),
        ROW(kNone, u"ab", -1, u"ab%n", nullptr),
        ROW(kNone, u"ab", -1, u"ab%S", u"x"),
        ROW(kNone, u"ab", -1, u"ab%C", 'x'),
        ROW(kNone, u"ab", -1, u"ab%++d", 42),
        ROW(kNone, u"ab", -1, u"ab%"),
        ROW(kNone, u"ab", -1, u"ab%5.3l"),
        ROW(kNone, u"42   ", 5, u"%--5d", 42),
        ROW(kNone, u"xyz", 3, u"%hhs", u"xyz"),
        ROW(kNone, u"xyz", 3, u"%ls", u"xyz"),
        ROW(kNone, u"+42", 3, u"%-+ #0d", 42),
        ROW(kNone, u"  x", 3, u"%*c", 3, 'x'),
        ROW(kNone, u"42", 2, u"%*d", -5, 42),
        ROW(kNone, u"h\u00e9\u4e16", 3, u"%.*s", 3, u"h\u00e9\u4e16\U0001F600"),
        ROW(kNone, u"1", 1, u"%.d", 1),
        ROW(kNone, u"", 0, u"%.d", 0),
        // a repeated 0 ends the flags, and a width never starts with 0
        ROW(kNone, u"ab", -1, u"ab%00d", 42),
        // a precision equal to the width is not smaller: zeros pad
        ROW(kNone, u"000ab", 5, u"%05.5s", u"ab"),
        // the longest floating text of the inline buffer, and one more
        ROW(kNone, u"1." + U16(333, u'0'), 335, u"%.333f", 1.0),
        ROW(kNone, u"1." + U16(334, u'0'), 336, u"%.334f", 1.0),
        // Limits.
        ROW(5, u"abcd", 5, u"%s", u"abcdefg"),
        ROW(3, u"ab", -1, u"abc%c", 'x'),
        ROW(3, u"  ", -1, u"%5c", 'x'),
        ROW(3, u"x ", 3, u"%-5c", 'x'),
        ROW(4, u"abc", 3, u"abc"),
        ROW(4, u"abc", 4, u"abcd"),
        ROW(2, u"a", -2, u"ab%#x", 255),
        ROW(3, u"ab", 0 + 3, u"ab%#x", 255),
        ROW(2, u"a", -1, u"ab%s", u""),
        ROW(6, u"ab   ", 6, u"ab%5d%d", 1, 2),
        ROW(1, u"", 1, u"%d", 12345),
        // a literal cut by the limit ends the walk; so does a directive that
        // fills the buffer: the single unit after either is never tried
        ROW(3, u"ab", 3, u"abcd%c", 'x'),
        ROW(3, u"ab", 3, u"%s%c", u"abc", 'x'),
    };
    for (const Row& r : rows) {
        // A fresh buffer of marks for each row: the zero checked behind the text can then only
        // come from the call.
        std::vector<VUN_UTF16> buf(512, kMark);
        errno = 0;
        int rc = r.call(buf.data(), r.limit);
        EXPECT_EQ(rc, r.rc) << "line " << r.line;
        EXPECT_EQ(U16(buf.data(), r.want.size()), r.want) << "line " << r.line;
        EXPECT_EQ(buf[r.want.size()], 0) << "line " << r.line;
    }
}

// An unknown directive is reported with the text after the percent sign and
// the low byte of the offending unit, at the engine's fixed place.
TEST(OutputEngine, UnknownDirectiveIsReported) {
    vuntest::TraceCapture cap(U16_TRACE_MEDIUM);
    VUN_UTF16 buf[16];
    // The parser accepts flag, width, precision and modifier, then meets U+0179, whose low byte
    // 0x79 is y. The message therefore quotes y and repeats the directive from behind the percent
    // sign as -5.2hy|.
    EXPECT_EQ(sprintfU16(buf, u"ab%-5.2h\u0179|"), -1);
    EXPECT_EQ(cap.count("Error in format string at or near 'y':\n-5.2hy|"), 1) << cap.text();
    EXPECT_EQ(cap.count("[i18n/vunu16/u16_OutCon line 116]"), 1) << cap.text();
    // A format that ends in the percent sign: the message stays whole.
    EXPECT_EQ(sprintfU16(buf, u"cd%"), -1);
    EXPECT_EQ(U16(buf), u"cd");
    // The offending unit is the terminator itself. A zero unit copied into the message would end
    // it there, so the text searched for runs on through the closing line.
    EXPECT_EQ(
        cap.count("Error in format string at or near '':\n\n--- Unicode interface ------ End of message"), 1)
        << cap.text();
}

int noTarget(const VUN_UTF16* format, ...) {
    va_list args;
    va_start(args, format);
    const size_t zero = 0;
    int rc = vvfprintfU16(nullptr, nullptr, &zero, format, args);
    va_end(args);
    return rc;
}

// Neither FILE nor buffer, limit 0: nothing is written; only a refused
// single-unit write shows, as -1, or -2 for both units of a prefix.
TEST(OutputEngine, NoTarget) {
    errno = 0;
    EXPECT_EQ(noTarget(u"abc"), 0);
    // The cut %d ends the walk with 0, so the %c behind it is not tried. In the next lines the
    // refused unit comes first; an empty %s is refused like a single unit.
    EXPECT_EQ(noTarget(u"%d|%c", 5, 'x'), 0);
    EXPECT_EQ(noTarget(u"%c", 'x'), -1);
    EXPECT_EQ(noTarget(u"%#x", 255), -2);
    EXPECT_EQ(noTarget(u"%s", u""), -1);
    EXPECT_EQ(errno, 0);
}

TEST(OutputEngine, LongFloatTextIsWhole) {
    std::vector<VUN_UTF16> buf(2000, kMark);
    U16 want = widenText(longDoubleText());
    // Guards the premise: where long double is no wider than double, 1e700L would be infinity and
    // its text far too short to leave the inline buffer.
    ASSERT_GT(want.size(), 700u);
    EXPECT_EQ(sprintfU16(buf.data(), u"%Lf", 1e700L), static_cast<int>(want.size()));
    EXPECT_EQ(U16(buf.data()), want);
    // A text longer than INT_MAX cannot be had: the call fails instead of
    // writing nothing and reporting success.
    for (int precision : {INT32_MAX, INT32_MAX - 1}) {
        errno = 0;
        EXPECT_EQ(snprintfU16(buf.data(), buf.size(), u"a%.*f", precision, 1.0), -1);
        EXPECT_EQ(errno, EOVERFLOW);
        EXPECT_EQ(U16(buf.data()), u"a");
    }
}

TEST(OutputEngine, LongTextsLeaveTheInlineBuffer) {
    U16 s(5000, u'q');
    std::vector<VUN_UTF16> buf(8000, kMark);
    EXPECT_EQ(sprintfU16(buf.data(), u"%s|%.2000d", s.c_str(), 7), 5000 + 1 + 2000);
    EXPECT_EQ(U16(buf.data()), s + u"|" + U16(1999, u'0') + u"7");
}

// A failed allocation fails the call with ENOMEM and keeps the text before it.
TEST(OutputEngine, AllocationFailureFailsTheCall) {
#if defined(VUN_ADDRESS_SANITIZER)
    // AddressSanitizer reserves far more address space for its shadow memory than the limit below
    // allows.
    GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
#else
    // The limit holds for a whole process and would starve the tests that follow, so it is set in
    // a child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // 256 MiB of address space stand against 400 << 20, or 419430400, digits: even at one byte
        // a digit the text cannot be allocated.
        rlimit lim{size_t{256} << 20, size_t{256} << 20};
        setrlimit(RLIMIT_AS, &lim);
        VUN_UTF16 buf[16];
        errno = 0;
        int a = sprintfU16(buf, u"ab%.*d", 400 << 20, 1);
        bool ok = a == -1 && errno == ENOMEM && U16(buf) == u"ab";
        errno = 0;
        int b = sprintf_sU16(buf, 16, u"cd%.*f", 400 << 20, 1.0);
        ok = ok && b == -1 && errno == ENOMEM && U16(buf) == u"cd";
        // _exit leaves without running the exit handlers and stream flushes inherited from the
        // parent; the exit code is the only report.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // WIFEXITED comes first, because a child killed by a signal, as after a crash on a null
    // pointer, has no exit code to read.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
}

// ------------------------------------------------------------ entry points

struct Buf {
    explicit Buf(size_t n = 16) : u(n, kMark) {}
    VUN_UTF16* data() { return u.data(); }
    // Returns units past the terminator as well, so that tests can see the terminator and the mark
    // behind it. n must not exceed the size given to the constructor.
    U16 raw(size_t n) const { return U16(u.data(), n); }
    std::vector<VUN_UTF16> u;
};

// The forms differ in how they report a cut. For abc in 3 units they all write ab and a
// terminator, but sprintf_s returns -1 while snprintf_s and snprintf return the limit, 3. Size 0
// writes nothing and gives -1 and 0 in the same way. A refused single unit makes snprintf_s return
// -1 too.
TEST(OutputEntry, BoundedForms) {
    struct Case {
        const char* name;
        std::function<int(VUN_UTF16*)> call;
        int rc;
        U16 after;  // the first units of the buffer afterwards
    } cases[] = {
        {"sprintf_s 4", [](VUN_UTF16* b) { return sprintf_sU16(b, 4, u"%s", u"abc"); }, 3, U16(u"abc\0#", 5)},
        {"sprintf_s 3", [](VUN_UTF16* b) { return sprintf_sU16(b, 3, u"%s", u"abc"); }, -1, U16(u"ab\0#", 4)},
        {"sprintf_s 0", [](VUN_UTF16* b) { return sprintf_sU16(b, 0, u"%s", u"abc"); }, -1, u"####"},
        {"sprintf_s bad", [](VUN_UTF16* b) { return sprintf_sU16(b, 8, u"x%y"); }, -1, U16(u"x\0#", 3)},
        {"snprintf_s 3", [](VUN_UTF16* b) { return snprintf_sU16(b, 3, u"%s", u"abc"); }, 3,
         U16(u"ab\0#", 4)},
        {"snprintf_s 0", [](VUN_UTF16* b) { return snprintf_sU16(b, 0, u"%s", u"abc"); }, 0, u"####"},
        {"snprintf_s c", [](VUN_UTF16* b) { return snprintf_sU16(b, 3, u"abc%c", 'z'); }, -1,
         U16(u"ab\0#", 4)},
        {"snprintf_s fits", [](VUN_UTF16* b) { return snprintf_sU16(b, 8, u"%d", 12); }, 2, U16(u"12\0#", 4)},
        {"snprintf 0", [](VUN_UTF16* b) { return snprintfU16(b, 0, u"%s", u"abc"); }, 0, u"####"},
        {"snprintf 3", [](VUN_UTF16* b) { return snprintfU16(b, 3, u"%s", u"abc"); }, 3, U16(u"ab\0#", 4)},
        {"vsnprintf alias", [](VUN_UTF16* b) { return snprintfU(b, 2, u"%d", 7); }, 1, U16(u"7\0#", 3)},
        {"sprintf", [](VUN_UTF16* b) { return sprintfU16(b, u"%d-%s", 7, u"x"); }, 3, U16(u"7-x\0", 4)},
        {"sprintf alias", [](VUN_UTF16* b) { return sprintfU(b, u"%x", 255); }, 2, U16(u"ff\0", 3)},
    };
    for (auto& c : cases) {
        Buf b;
        errno = 0;
        EXPECT_EQ(c.call(b.data()), c.rc) << c.name;
        EXPECT_EQ(b.raw(c.after.size()), c.after) << c.name;
        EXPECT_EQ(errno, 0) << c.name;
    }
}

// A missing target gives EBADF and a missing format EINVAL. With no format, snprintf_s still ends
// the buffer at its last unit: size 2 keeps the first mark and puts a zero at index 1, within the
// two units compared.
TEST(OutputEntry, NullArguments) {
    struct Case {
        const char* name;
        std::function<int(VUN_UTF16*)> call;
        int err;
        U16 after;
    } cases[] = {
        {"sprintf no buffer", [](VUN_UTF16*) { return sprintfU16(nullptr, u"x"); }, EBADF, u"##"},
        {"snprintf no buffer", [](VUN_UTF16*) { return snprintfU16(nullptr, 4, u"x"); }, EBADF, u"##"},
        {"sprintf_s no buffer", [](VUN_UTF16*) { return sprintf_sU16(nullptr, 4, u"x"); }, EBADF, u"##"},
        {"snprintf_s no buffer", [](VUN_UTF16*) { return snprintf_sU16(nullptr, 4, u"x"); }, EBADF, u"##"},
        {"sprintf no format", [](VUN_UTF16* b) { return sprintfU16(b, nullptr); }, EINVAL, u"##"},
        {"sprintf_s no format", [](VUN_UTF16* b) { return sprintf_sU16(b, 4, nullptr); }, EINVAL, u"##"},
        {"snprintf_s no format", [](VUN_UTF16* b) { return snprintf_sU16(b, 2, nullptr); }, EINVAL,
         U16(u"#\0", 2)},
        {"fprintf no file", [](VUN_UTF16*) { return fprintfU16(nullptr, u"x"); }, EBADF, u"##"},
    };
    for (auto& c : cases) {
        Buf b;
        errno = 0;
        EXPECT_EQ(c.call(b.data()), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
        EXPECT_EQ(b.raw(c.after.size()), c.after) << c.name;
    }
}

// The 8-bit twins beside the system's snprintf: size 0, exact fit, one short.
TEST(OutputEntry, ByteTwinsAgainstSnprintf) {
    struct Case {
        std::function<int(char*, size_t, bool)> call;  // bool: the _s form of sprintf
        std::string whole;
    };
    char ref[64];
    // The reference has 5 + 1 + 4 + 1 + 2 = 13 characters, so this case runs with sizes 0, 14 and
    // 13.
    std::snprintf(ref, sizeof ref, "%5.2f|%-4s|%x", 3.14159, "ab", 255);
    const Case cases[] = {
        {[](char* b, size_t n, bool s) {
             return s ? sprintf_sRFB(b, n, "%s", "abcd") : snprintf_sRFB(b, n, "%s", "abcd");
         },
         "abcd"},
        {[](char* b, size_t n, bool s) {
             return s ? sprintf_sRFB(b, n, "%5.2f|%-4s|%x", 3.14159, "ab", 255)
                      : snprintf_sRFB(b, n, "%5.2f|%-4s|%x", 3.14159, "ab", 255);
         },
         ref},
    };
    for (const Case& c : cases) {
        const size_t n = c.whole.size();
        for (bool sForm : {true, false}) {
            std::string b(n + 8, '#');
            EXPECT_EQ(c.call(b.data(), 0, sForm), sForm ? -1 : 0);
            EXPECT_EQ(b, std::string(n + 8, '#'));
            EXPECT_EQ(c.call(b.data(), n + 1, sForm), static_cast<int>(n));
            EXPECT_EQ(std::string(b.c_str()), c.whole);
            b.assign(n + 8, '#');
            // One byte short: both forms keep n - 1 characters, but sprintf_s reports the cut as
            // -1 and snprintf_s returns the limit, which here equals the full length.
            EXPECT_EQ(c.call(b.data(), n, sForm), sForm ? -1 : static_cast<int>(n));
            EXPECT_EQ(std::string(b.c_str()), c.whole.substr(0, n - 1));
        }
    }
}

// ------------------------------------------------------------ against glibc

// One directive of the grid, written for both engines: ours with UTF-16 text,
// glibc's with %ls/%lc for the text letters.
struct Directive {
    std::string flags, width, precision, modifier;
    char letter;
    int starWidth = 0, starPrecision = 0;
};

// The brackets make padding visible at both ends. Our engine gets the modifier as it is; for glibc
// it becomes l for text and is dropped for pointers, the percent sign and, except for L, floating
// letters. Flag -, width 5, modifier h and letter s give [%-5hs] for ours and [%-5ls] for glibc.
template <class C>
std::basic_string<C> spell(const Directive& d, bool forGlibc) {
    std::string m = d.modifier;
    if (forGlibc) {
        if (d.letter == 's' || d.letter == 'c') m = "l";
        if (d.letter == 'p' || d.letter == '%') m = "";
        if (std::strchr("aAeEfFgG", d.letter) && m != "L") m = "";
    }
    std::string s = "[%" + d.flags + d.width + d.precision + m + d.letter + "]";
    return std::basic_string<C>(s.begin(), s.end());
}

struct PrintOutcome {
    int rc;
    U16 text;
    bool operator==(const PrintOutcome&) const = default;
};

// std::dec puts the stream back after a hex escape; the result printed next on the same stream
// would otherwise come out in hex.
std::ostream& operator<<(std::ostream& o, const PrintOutcome& x) {
    o << x.rc << " '";
    for (char16_t u : x.text) {
        if (u < 128)
            o << static_cast<char>(u);
        else
            o << "\\u" << std::hex << static_cast<int>(u) << std::dec;
    }
    return o << "'";
}

// Runs one directive with the same arguments through both engines and returns our outcome first,
// glibc's second. Both buffers hold 600 units, enough for the longest grid value: 1e300 with %f
// takes about 310.
template <class... A>
std::pair<PrintOutcome, PrintOutcome> both(const Directive& d, A... a) {
    U16 f16 = spell<char16_t>(d, false);
    std::wstring fw = spell<wchar_t>(d, true);
    VUN_UTF16 ours[600];
    wchar_t theirs[600];
    PrintOutcome o, t;
    auto run = [&](auto... v) {
        o.rc = snprintfU16(ours, 600, f16.c_str(), v...);
        t.rc = swprintf(theirs, 600, fw.c_str(), v...);
    };
    // Each star takes one int ahead of the value, width before precision, so the argument list
    // depends on which of the two are stars.
    if (d.width == "*" && d.precision == ".*")
        run(d.starWidth, d.starPrecision, a...);
    else if (d.width == "*")
        run(d.starWidth, a...);
    else if (d.precision == ".*")
        run(d.starPrecision, a...);
    else
        run(a...);
    o.text = o.rc >= 0 ? U16(ours) : U16();
    // Each wchar_t becomes one UTF-16 unit, which holds because the grid's texts stay within the
    // Basic Multilingual Plane.
    if (t.rc >= 0)
        for (int i = 0; i < t.rc; ++i) t.text.push_back(static_cast<char16_t>(theirs[i]));
    return {o, t};
}

bool has(const std::string& s, char c) { return s.find(c) != std::string::npos; }

// The reviewed differences (docs/decisions/runtime.md); everything else must agree.
bool isDeviation(const Directive& d, bool nonFinite, bool nullArg, bool zeroValue) {
    // In C the minus flag overrides the zero flag, so -0 counts as no zero padding.
    const bool zeroPad = has(d.flags, '0') && !has(d.flags, '-');
    const bool floating = std::strchr("aAeEfFgG", d.letter) != nullptr;
    // C reads a negative star width as the minus flag with a positive width. Here it gives no
    // padding: in the table, %*d with -5 and 42 is just 42.
    if (d.width == "*" && d.starWidth < 0) return true;  // negative * width
    // C defines only the bare %%, so glibc is no reference once a flag, width or precision is
    // given. A modifier alone is still compared, because spell drops it for glibc.
    if (d.letter == '%') return !d.flags.empty() || !d.width.empty() || !d.precision.empty();
    if (d.letter == 'p' && !nullArg) return true;              // no 0x prefix
    if (zeroPad && std::strchr("scp", d.letter)) return true;  // zeros pad text too
    if (zeroPad && floating && nonFinite) return true;
    // For example, %08.3f of 3.14159 gives three blanks and 3.142 here, but 0003.142 in glibc.
    if (floating && zeroPad && !d.precision.empty() && !d.width.empty()) return true;  // narrow: blanks
    if (d.letter == 'o' && (has(d.flags, '+') || has(d.flags, ' '))) return true;      // signed octal
    // %.5o of 8 gives 10 here and 00010 in glibc. With # both give 00010, so there only zero is
    // taken out.
    if (d.letter == 'o' && !d.precision.empty() && (!has(d.flags, '#') || zeroValue)) return true;  // zeros
    // A precision of 3 gives (nu here, while glibc prints nothing when (null) does not fit whole.
    if (d.letter == 's' && nullArg && !d.precision.empty()) return true;           // cut "(null)"
    if ((d.letter == 'a' || d.letter == 'A') && d.precision.empty()) return true;  // precision 6
    // %#.3X of 0 gives 0X000 here; C puts no prefix before a zero, so glibc gives 000.
    if (std::strchr("xX", d.letter) && has(d.flags, '#') && zeroValue && !d.precision.empty()) return true;
    return false;
}

TEST(OutputAgainstGlibc, DirectiveGrid) {
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    const std::vector<std::string> flags = {"", "-", "+", " ", "#", "0", "-+", "+0", " #", "#0", "-0", "+ "};
    // The second member is the value for a star and is unused otherwise. Directives with -5 still
    // run through both engines, but isDeviation keeps them out of the comparison.
    const std::vector<std::pair<std::string, int>> widths = {{"", 0},   {"1", 0}, {"5", 0},
                                                             {"12", 0}, {"*", 5}, {"*", -5}};
    const std::vector<std::pair<std::string, int>> precisions = {{"", 0}, {".0", 0}, {".3", 0}, {".*", 2}};
    const std::vector<std::string> modifiers = {"", "hh", "h", "l", "ll", "z", "j", "t", "L"};
    const std::string letters = "diuoxXcspeEfFgGaA%";
    // The last value has a bit above the lower 32, so an engine that read only 32 bits of it would
    // print 5.
    const int64_t ints[] = {0, 1, -1, INT32_MIN, INT64_MIN, (int64_t{1} << 32) + 5};
    const double doubles[] = {0.0,       -0.0,         1.0,     -1.0,  1.5,     HUGE_VAL,
                              -HUGE_VAL, std::nan(""), kNegNan, 1e300, 4.9e-324};
    const VUN_UTF16* strings[] = {u"", u"h\u00e9llo \u4e16\u754c", nullptr};
    const int chars[] = {'x', 0xe9, 0x4e16};
    void* pointers[] = {nullptr, reinterpret_cast<void*>(0x1234)};

    int compared = 0, mismatches = 0;
    // Known deviations return before they are counted, so compared holds real comparisons only.
    // Messages stop after 20 mismatches, but the counting goes on.
    auto check = [&](const Directive& d, const std::pair<PrintOutcome, PrintOutcome>& r, bool deviation) {
        if (deviation) return;
        ++compared;
        if (r.first == r.second) return;
        if (++mismatches <= 20)
            ADD_FAILURE() << spell<char>(d, false) << ": ours " << r.first << ", glibc " << r.second;
    };
    // 12 flag sets, 6 widths, 4 precisions, 9 modifiers and 18 letters make 46656 directives, each
    // run with the values of its type that the filters below let through.
    for (const auto& f : flags)
        for (const auto& [w, sw] : widths)
            for (const auto& [p, sp] : precisions)
                for (const auto& m : modifiers)
                    for (char l : letters) {
                        Directive d{f, w, p, m, l, sw, sp};
                        // The modifiers under which an integer argument is 64 bits wide on this
                        // platform. The type passed has to match, since a variadic callee reads
                        // what the format tells it to.
                        const bool wide = m == "l" || m == "ll" || m == "z" || m == "j" || m == "t";
                        switch (l) {
                            case 'd':
                            case 'i':
                            case 'u':
                            case 'o':
                            case 'x':
                            case 'X':
                                if (m == "L") break;  // L on integers: int here, long long there
                                for (int64_t v : ints) {
                                    // Under hh and h glibc narrows the value and our engine does
                                    // not: %hhd of 300 prints 300 here and 44 there. 0 and 1 come
                                    // out the same either way; -1 agrees only for the signed
                                    // letters, since glibc's %hhu turns it into 255.
                                    const bool fits32 = v >= INT32_MIN && v <= INT32_MAX;
                                    // hh and h do not narrow here (deviation table)
                                    if ((m == "hh" || m == "h") && v != 0 && v != 1 &&
                                        (v != -1 || (l != 'd' && l != 'i')))
                                        continue;
                                    if (!wide && !fits32) continue;
                                    auto r = wide ? both(d, static_cast<long long>(v))
                                                  : both(d, static_cast<int>(v));
                                    check(d, r, isDeviation(d, false, false, v == 0));
                                }
                                break;
                            case 'c':
                                for (int c : chars) check(d, both(d, c), isDeviation(d, false, false, false));
                                break;
                            case 's':
                                for (const VUN_UTF16* s : strings) {
                                    std::wstring ws;
                                    if (s)
                                        for (const VUN_UTF16* q = s; *q; ++q) ws.push_back(*q);
                                    Directive dd = d;
                                    auto ours = both(dd, s);  // ours reads the UTF-16 pointer
                                    auto theirs = both(dd, s ? ws.c_str() : nullptr);
                                    check(d, {ours.first, theirs.second}, isDeviation(d, false, !s, false));
                                }
                                break;
                            case 'p':
                                for (void* q : pointers)
                                    check(d, both(d, q), isDeviation(d, false, !q, false));
                                break;
                            case '%':
                                check(d, both(d), isDeviation(d, false, false, false));
                                break;
                            default:
                                for (double v : doubles) {
                                    bool nonFinite = !std::isfinite(v);
                                    // Only L reads a long double, which a variadic call passes
                                    // differently from a double, so the cast follows the modifier.
                                    auto r = m == "L" ? both(d, static_cast<long double>(v)) : both(d, v);
                                    check(d, r, isDeviation(d, nonFinite, false, v == 0));
                                }
                        }
                    }
    EXPECT_EQ(mismatches, 0) << "of " << compared;
    // Fails if the filters and the deviation rules ever take out so much that a nearly empty
    // comparison would pass.
    EXPECT_GT(compared, 100000);
}

// ICU's formatter as a second reference for the text conversions.
TEST(OutputAgainstIcu, Strings) {
    const VUN_UTF16* texts[] = {u"", u"abc", u"h\u00e9llo \u4e16\u754c", u"\U0001F600x"};
    // Only the last shape uses two arguments. The text is passed twice for the others as well,
    // since a format ignores surplus arguments.
    const char* shapes[] = {"%s", "%8s", "%-8s|", "%.2s", "%6.3s", "<%s>%s"};
    for (const char* shape : shapes)
        for (const VUN_UTF16* t : texts) {
            std::string icuShape = shape;
            // ICU reads %s as a char string and %S as a UTF-16 one, so the letter is changed for
            // ICU alone.
            for (char& ch : icuShape)
                if (ch == 's') ch = 'S';
            U16 ours16(shape, shape + std::strlen(shape)), icu16(icuShape.begin(), icuShape.end());
            VUN_UTF16 a[128];
            UChar b[128];
            int ra = snprintfU16(a, 128, ours16.c_str(), t, t);
            int rb = u_snprintf_u(b, 128, icu16.c_str(), t, t);
            EXPECT_EQ(ra, rb) << shape;
            EXPECT_EQ(U16(a), U16(b)) << shape;
        }
}

// ------------------------------------------------------------ fuzz

// Random directives from the grammar with a matching argument: no access
// outside the buffer, a terminated buffer, a result of -1, -2 or at most the
// limit.
TEST(OutputFuzz, RandomDirectives) {
    std::mt19937 rng(12345);
    auto pick = [&](const char* set) { return set[rng() % std::strlen(set)]; };
    static const char* const kMods[] = {"", "hh", "h", "l", "ll", "j", "z", "t", "L"};
    for (int iter = 0; iter < 50000; ++iter) {
        std::string f = "ab%";
        for (int n = static_cast<int>(rng() % 4); n > 0; --n) f += pick("-+ #0");
        // 1 stands for a star width, 2 for a star precision and 3 for both; call reads it to pass
        // as many ints as the format takes.
        int stars = 0;
        if (rng() % 3 == 0) {
            f += '*';
            ++stars;
        } else if (rng() % 2) {
            f += std::to_string(rng() % 40);
        }
        if (rng() % 2) {
            f += '.';
            if (rng() % 3 == 0) {
                f += '*';
                stars += 2;
            } else if (rng() % 4) {
                f += std::to_string(rng() % 30);
            }
        }
        const std::string m = kMods[rng() % 9];
        f += m;
        // The engine refuses y, n, S and C, and % takes no argument; these five reach the last
        // branch below and get a plain 0.
        const char l = pick("diuoxXcspeEfFgGaA%ynSC");
        f += l;
        f += "cd";
        if (rng() % 8 == 0) f += '%';
        const U16 f16(f.begin(), f.end());
        // From 1 to 64 and never 0, so a terminator inside the limit can be demanded each time.
        const size_t limit = 1 + rng() % 64;
        // The eight marks behind the limit reveal a write past it.
        std::vector<VUN_UTF16> buf(limit + 8, kMark);
        const int star = static_cast<int>(rng() % 21) - 10;
        const bool wide = m == "l" || m == "ll" || m == "j" || m == "z" || m == "t";
        auto call = [&](auto v) {
            if (stars == 3) return snprintfU16(buf.data(), limit, f16.c_str(), star, star, v);
            if (stars) return snprintfU16(buf.data(), limit, f16.c_str(), star, v);
            return snprintfU16(buf.data(), limit, f16.c_str(), v);
        };
        int rc;
        // The argument's type has to follow letter and modifier, because the engine reads the
        // variadic list by them; a mismatch would be the test's own error.
        if (std::strchr("diuoxX", l))
            rc = wide ? call(static_cast<long long>(rng()) << (rng() % 32)) : call(static_cast<int>(rng()));
        else if (l == 'c')
            rc = call(static_cast<int>(rng() & 0xFFFF));
        else if (l == 's')
            rc = call(rng() % 5 ? u"fuzz\u00e9" : nullptr);
        else if (l == 'p')
            rc = call(reinterpret_cast<void*>(static_cast<uintptr_t>(rng())));
        else if (std::strchr("aAeEfFgG", l))
            rc = m == "L" ? call(static_cast<long double>(rng()) / 7)
                          : call(static_cast<double>(rng()) * 1e-3);
        else
            rc = call(0);
        ASSERT_TRUE(rc >= -2 && rc <= static_cast<int>(limit)) << f << " " << rc;
        // The search stops at the limit, so len equal to limit means that no terminator was
        // written inside it.
        size_t len = 0;
        while (len < limit && buf[len] != 0) ++len;
        ASSERT_LT(len, limit) << f;
        for (size_t k = limit; k < buf.size(); ++k) ASSERT_EQ(buf[k], kMark) << f;
    }
}

}  // namespace
