// Integer parsing: the edge cases as one table, glibc's wcstol family on
// widened input as the reference, and the white-space list.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/u16ctype.h"
#include "runtime/u16strtol.h"
#include "runtime/u16trace.h"

namespace {

using U16 = std::u16string;

// The white-space units of the built-in list.
const std::vector<char16_t> kSpaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,
                                       0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                                       0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                       0x200B, 0x2028, 0x2029, 0x202F, 0x3000};

// The sweep starts at -1 and ends at 0x10000, one step outside the 16-bit range on both sides. If
// either were taken for white space, the cast would add 0xFFFF or 0 to the result, and the
// comparison would fail. Units are collected in ascending order, so kSpaces has to stay sorted.
TEST(Isspace, ExactlyTheList) {
    std::vector<char16_t> found;
    for (int u = -1; u <= 0x10000; ++u) {
        int r = isspaceU16(u);
        ASSERT_TRUE(r == 0 || r == 1) << u;
        if (r) found.push_back(static_cast<char16_t>(u));
    }
    EXPECT_EQ(found, kSpaces);
}

// The result is kept as 64 raw bits so that signed and unsigned rows share one field: -42 is
// stored as 2^64 - 42, and the signed results are cast the same way before comparing.
struct Case {
    U16 text;
    int base;
    bool isUnsigned;
    uint64_t value;  // the result's bits
    size_t end;      // offset of the end pointer
    int err;
};

// Runs each row through both the long and the long long form, which must agree. In the first row
// the blank and U+00A0 are units 0 and 1, the minus is unit 2 and the digits are units 3 and 4, so
// the end pointer lands on the z at offset 5.
TEST(Strtol, EdgeCases) {
    const uint64_t kMax = INT64_MAX, kMin = static_cast<uint64_t>(INT64_MIN);
    // Some rules the rows fix: a prefix without a hex digit after it counts as a plain zero, so
    // "0x" ends at 1. With no digit at all the end goes back to offset 0, even past blanks or a
    // sign. Overflow still consumes the remaining digits, as in the row that ends at 23. "Aa" in
    // base 11 is 10 * 11 + 10 = 120. An illegal base gives 0, EINVAL and an end at the start of
    // the text.
    const Case cases[] = {
        {u" \u00a0-42z", 10, false, static_cast<uint64_t>(-42), 5, 0},
        {u"0x1f", 0, false, 31, 4, 0},
        {u"0x1f", 16, false, 31, 4, 0},
        {u"0X1F", 16, false, 31, 4, 0},
        {u"0x1f", 10, false, 0, 1, 0},
        {u"0x", 16, false, 0, 1, 0},
        {u"0xg", 0, false, 0, 1, 0},
        {u"  -0x", 0, false, 0, 4, 0},
        {u"017", 0, false, 15, 3, 0},
        {u"019", 0, false, 1, 2, 0},
        {u"z", 36, false, 35, 1, 0},
        {u"Aa", 11, false, 120, 2, 0},
        {u"@", 36, false, 0, 0, 0},
        {u"[", 36, false, 0, 0, 0},
        {u"Z", 35, false, 0, 0, 0},
        {u"", 10, false, 0, 0, 0},
        {u"+", 10, false, 0, 0, 0},
        {u"   ", 10, false, 0, 0, 0},
        {u"- 5", 10, false, 0, 0, 0},
        {u"1010102", 2, false, 42, 6, 0},
        {u"777", 8, false, 511, 3, 0},
        {u"12", 1, false, 0, 0, EINVAL},
        {u"12", 37, false, 0, 0, EINVAL},
        {u"12", -1, false, 0, 0, EINVAL},
        {u"12", 1, true, 0, 0, EINVAL},
        {u"9223372036854775807", 10, false, kMax, 19, 0},
        {u"9223372036854775808", 10, false, kMax, 19, ERANGE},
        {u"-9223372036854775808", 10, false, kMin, 20, 0},
        {u"-9223372036854775809", 10, false, kMin, 20, ERANGE},
        {u"99999999999999999999999x", 10, false, kMax, 23, ERANGE},
        {u"18446744073709551615", 10, true, UINT64_MAX, 20, 0},
        {u"18446744073709551616", 10, true, UINT64_MAX, 20, ERANGE},
        {u"-1", 10, true, UINT64_MAX, 2, 0},
        {u"0xffffffffffffffff", 0, true, UINT64_MAX, 18, 0},
        {u"0x10000000000000000", 0, true, UINT64_MAX, 19, ERANGE},
        {u"\uff11\uff12", 10, false, 0, 0, 0},
        {u"1\uff12", 10, false, 1, 1, 0},
    };
    for (const Case& c : cases) {
        for (int form = 0; form < 2; ++form) {
            VUN_UTF16* end = nullptr;
            // Cleared before the call because most rows expect 0; an ERANGE left by the row before
            // would otherwise fail them.
            errno = 0;
            uint64_t v;
            if (c.isUnsigned)
                v = form ? strtoullU16(c.text.c_str(), &end, c.base)
                         : strtoulU16(c.text.c_str(), &end, c.base);
            else
                v = static_cast<uint64_t>(form ? strtollU16(c.text.c_str(), &end, c.base)
                                               : strtolU16(c.text.c_str(), &end, c.base));
            // For the failure message alone: units above 0xFF lose their high byte here.
            std::string what(c.text.begin(), c.text.end());
            EXPECT_EQ(v, c.value) << what << " base " << c.base;
            // The end pointer starts as null, so offset 0 also shows that the call stored the
            // start of the text.
            EXPECT_EQ(static_cast<size_t>(end - c.text.c_str()), c.end) << what << " base " << c.base;
            EXPECT_EQ(errno, c.err) << what << " base " << c.base;
        }
    }
    // These calls also cover a null end pointer. The same text "12" gives 12 in base 10 and 18 in
    // base 16.
    EXPECT_EQ(strtolU(u"12", nullptr, 10), 12);
    EXPECT_EQ(strtoulU(u"12", nullptr, 16), 18u);
    EXPECT_EQ(tol_dummy_function(), 1);
}

TEST(Strtol, SkipsEveryListedSpace) {
    for (char16_t sp : kSpaces) {
        // Three copies of the unit precede the number, so it has to be skipped at the start and
        // again after another blank. The whole text is six units long, and the end must reach its
        // last position.
        U16 t = U16(1, sp) + U16(2, sp) + u"-12";
        VUN_UTF16* end = nullptr;
        EXPECT_EQ(strtolU16(t.c_str(), &end, 10), -12) << std::hex << static_cast<int>(sp);
        EXPECT_EQ(end, t.c_str() + t.size());
    }
    // U+205F is a space for glibc but is missing from the built-in list. Parsing therefore stops
    // before the digit, with value 0 and the end at the start.
    const U16 notSpace = u"\u205f1";
    VUN_UTF16* end = nullptr;
    EXPECT_EQ(strtolU16(notSpace.c_str(), &end, 10), 0);
    EXPECT_EQ(end, notSpace.c_str());
}

// Global because the trace callback is a plain function with no context argument through which a
// buffer could be passed.
std::string traced;
void keepTrace(const char* text, int length) { traced.append(text, static_cast<size_t>(length)); }

// A bad base is reported only at trace level high.
TEST(Strtol, IllegalBaseTraceAtLevelHigh) {
    // The trace level is shared by the process, so it is saved here and put back by the last
    // statement, together with the stderr callback.
    const int before = u16_trace_level.load();
    u16_set_trace(keepTrace, U16_TRACE_MEDIUM);
    // Cleared after the level is set, not before, because changing the level can itself write a
    // message.
    traced.clear();
    strtolU16(u"1", nullptr, 37);
    EXPECT_EQ(traced, "");
    // A null callback leaves the current one installed, so keepTrace goes on collecting at the new
    // level.
    u16_set_trace(nullptr, U16_TRACE_HIGH);
    traced.clear();
    strtoulU16(u"1", nullptr, 1);
    EXPECT_NE(traced.find("Illegal base 1 in strtolU16\n--- Unicode interface ------ End of message ------"),
              std::string::npos)
        << traced;
    u16_set_trace(u16_trace_to_stderr, before);
}

// glibc iswspace in C.UTF-8 differs from the built-in list in these units only.
bool spaceListsDiffer(char16_t u) { return isspaceU16(u) != (iswspace(u) != 0); }

TEST(StrtolAgainstGlibc, Grid) {
    // iswspace depends on the locale, and the expected differences below hold for C.UTF-8.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    std::vector<char16_t> differ;
    for (int u = 0; u < 0x10000; ++u)
        if (spaceListsDiffer(static_cast<char16_t>(u))) differ.push_back(static_cast<char16_t>(u));
    // Nine of these units are blanks in the built-in list alone; 0x205F is one for glibc alone.
    const std::vector<char16_t> measured = {0x1C, 0x1D,   0x1E,   0x1F,   0x85,
                                            0xA0, 0x2007, 0x200B, 0x202F, 0x205F};
    EXPECT_EQ(differ, measured);

    // Several bodies sit on a 64-bit limit in some base: 1y2p0ij32e8e7 is INT64_MAX in base 36 and
    // 3w5e11264sgsf is UINT64_MAX, each followed by its successor. In octal, 21 sevens are 2^63 -
    // 1, and a 2 followed by 21 zeros is 2^64.
    const std::vector<std::string> bodies = {
        "0",
        "1",
        "42",
        "z",
        "Zz9",
        "0x",
        "0x1F",
        "0Xg",
        "017",
        "019",
        "0b1",
        "12abc",
        "9223372036854775807",
        "9223372036854775808",
        "18446744073709551615",
        "18446744073709551616",
        "7fffffffffffffff",
        "8000000000000000",
        "ffffffffffffffff",
        "10000000000000000",
        "1y2p0ij32e8e7",
        "1y2p0ij32e8e8",
        "3w5e11264sgsf",
        "3w5e11264sgsg",
        "777777777777777777777",
        "1777777777777777777777",
        "2000000000000000000000",
        "11111111111111111111111111111111111111111111111111111111111111111",
    };
    const std::vector<std::string> signs = {"", "-", "+"};
    // Only units that both lists treat as white space may appear here; one of the differing units
    // would make the two parsers disagree for a reason the grid isn't about.
    const std::vector<U16> leads = {u"", u" ", u"\t\n", u"\u3000", u"\u2028 "};
    // The last three bases are illegal; for them the value and errno are still compared.
    const int bases[] = {0, 2, 8, 10, 16, 36, 1, 37, -1};
    int compared = 0;
    for (const auto& body : bodies)
        for (const auto& sign : signs)
            for (const auto& lead : leads)
                for (int base : bases) {
                    U16 text = lead;
                    for (char ch : sign + body) text.push_back(static_cast<char16_t>(ch));
                    // One wchar_t per UTF-16 unit, so end offsets in the two texts can be compared
                    // directly.
                    std::wstring wide(text.begin(), text.end());
                    for (int form = 0; form < 4; ++form) {
                        VUN_UTF16* e1 = nullptr;
                        wchar_t* e2 = nullptr;
                        uint64_t a = 0, b = 0;
                        errno = 0;
                        switch (form) {
                            case 0:
                                a = static_cast<uint64_t>(strtolU16(text.c_str(), &e1, base));
                                break;
                            case 1:
                                a = static_cast<uint64_t>(strtollU16(text.c_str(), &e1, base));
                                break;
                            case 2:
                                a = strtoulU16(text.c_str(), &e1, base);
                                break;
                            default:
                                a = strtoullU16(text.c_str(), &e1, base);
                                break;
                        }
                        // Saved at once, since errno is reset for the reference call.
                        int errA = errno;
                        errno = 0;
                        switch (form) {
                            case 0:
                                b = static_cast<uint64_t>(wcstol(wide.c_str(), &e2, base));
                                break;
                            case 1:
                                b = static_cast<uint64_t>(wcstoll(wide.c_str(), &e2, base));
                                break;
                            case 2:
                                b = wcstoul(wide.c_str(), &e2, base);
                                break;
                            default:
                                b = wcstoull(wide.c_str(), &e2, base);
                                break;
                        }
                        int errB = errno;
                        std::string what(text.begin(), text.end());
                        ++compared;
                        EXPECT_EQ(a, b) << what << " base " << base << " form " << form;
                        EXPECT_EQ(errA, errB) << what << " base " << base << " form " << form;
                        // For an illegal base glibc returns without storing an end pointer, so e2
                        // is still null and has no offset to compare.
                        if (base != 1 && base != 37 && base != -1) {
                            EXPECT_EQ(e1 - text.c_str(), e2 - wide.c_str()) << what << " base " << base;
                        }
                    }
                }
    // Guards against a grid that silently shrinks: 28 bodies, 3 signs, 5 leads, 9 bases and 4
    // forms make 15120 comparisons.
    EXPECT_GT(compared, 10000);
}

TEST(StrtolFuzz, RandomUnits) {
    // The fixed seed repeats the same texts in every run, so a failing iteration can be
    // reproduced.
    std::mt19937 rng(7);
    const char16_t alphabet[] = u"0123456789abcxyzXZ+- \t\u00a0\uff10\u3000\u205f\xd800";
    for (int iter = 0; iter < 100000; ++iter) {
        U16 t;
        // The minus one keeps the literal's terminating NUL out of the draw. Besides digits,
        // letters and signs the alphabet holds a fullwidth digit, an unlisted space and a lone
        // surrogate.
        for (int n = static_cast<int>(rng() % 24); n > 0; --n)
            t.push_back(alphabet[rng() % (std::size(alphabet) - 1)]);
        // Yields -2 to 37, so illegal bases on both sides of the valid range are drawn too.
        int base = static_cast<int>(rng() % 40) - 2;
        VUN_UTF16* end = nullptr;
        errno = 0;
        (void)strtolU16(t.c_str(), &end, base);
        // Must hold for illegal bases and empty texts as well, so the end pointer has to be stored
        // on every path.
        ASSERT_TRUE(end >= t.c_str() && end <= t.c_str() + t.size());
        ASSERT_TRUE(errno == 0 || errno == EINVAL || errno == ERANGE);
    }
}

}  // namespace
