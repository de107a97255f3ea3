// UTF-8 strings of the operating-system layer: edge tables, ICU for
// well-formed text, Python's surrogatepass codec for lone surrogates, string
// arrays and the odd-address check.
#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/osutf8.h"
#include "support/trace_capture.h"

namespace {

using Bytes = std::string;
using U16 = std::u16string;

// Two hex digits and a blank for each byte, so "ab" gives "61 62 ". The loop variable is unsigned
// because a signed char would be sign-extended before it is printed.
Bytes hexBytes(const Bytes& b) {
    std::string r;
    char buf[4];
    for (unsigned char c : b) {
        snprintf(buf, sizeof buf, "%02x ", c);
        r += buf;
    }
    return r;
}

TEST(OsUtf8, EncodeTable) {
    // The size is the room in bytes. A character is written whole or not at all, and the
    // terminator only if a byte is left: ab and the euro sign need 2 + 3 bytes, so room for 4
    // gives ab and a terminator, and room for 5 gives all five bytes without one.
    struct Case {
        U16 src;
        long size;
        long rc;
        Bytes out;  // the bytes written, terminator included when there is one
    } cases[] = {
        {u"abcde", 0, 0, ""},
        {u"abcde", 5, 5, "abcde"},
        {u"abcde", 6, 5, Bytes("abcde\0", 6)},
        {u"ab\u20AC", 4, 2, Bytes("ab\0", 3)},
        {u"ab\u20AC", 5, 5, "ab\xE2\x82\xAC"},
        {u"\U0001F600", 5, 4, Bytes("\xF0\x9F\x98\x80\0", 5)},
        {u"\U0001F600", 4, 4, "\xF0\x9F\x98\x80"},
        {u"\U0001F600", 3, 0, Bytes("\0", 1)},
        {u"\xD800x", 9, 4, Bytes("\xED\xA0\x80x\0", 5)},
        {u"\xDE00\xD83D", 9, 6, Bytes("\xED\xB8\x80\xED\xA0\xBD\0", 7)},
        {u"\x7F\x80\x7FF\x800", 20, 8, Bytes("\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\0", 9)},
    };
    for (const auto& c : cases) {
        char buf[32];
        memset(buf, '@', sizeof buf);
        EXPECT_EQ(U2sToUtf8s(buf, c.src.c_str(), c.size), c.rc) << hexBytes(c.out);
        EXPECT_EQ(hexBytes(Bytes(buf, c.out.size())), hexBytes(c.out));
        // The byte after the expected output must still hold the fill, so neither an extra
        // terminator nor part of a character was written there.
        EXPECT_EQ(buf[c.out.size()], '@');
    }
}

TEST(OsUtf8, MeasureWithoutDestination) {
    // Without a destination the size is ignored: 0 is passed, yet the full length of 12 comes
    // back, with 3 bytes for the lone high surrogate and no terminator counted.
    EXPECT_EQ(U2sToUtf8s(nullptr, u"ab\u20AC\U0001F600\xD800", 0), 2 + 3 + 4 + 3);
    EXPECT_EQ(U2sToUtf8s(nullptr, u"", 5), 0);
}

TEST(OsUtf8, DecodeTable) {
    // Here the size counts UTF-16 units, not bytes. With room for one unit the four-byte character
    // leaves just its high surrogate, so this reader may split a pair. After bad input the units
    // already written stay and no terminator follows, as the row with a before F4 90 shows.
    struct Case {
        Bytes src;
        long size;
        long rc;
        int err;
        U16 out;  // units written, terminator included when there is one
    } cases[] = {
        {"\xF0\x9F\x98\x80", 8, 2, 0, U16(u"\xD83D\xDE00\0", 3)},
        {"\xF0\x9F\x98\x80", 1, 1, 0, u"\xD83D"},
        {"\xED\xA0\x80", 8, 1, 0, U16(u"\xD800\0", 2)},  // 3-byte surrogate forms read back
        {Bytes("\xC0\x80x", 3), 8, -1, EILSEQ, u""},     // over-long: refused
        {"\xE0\x80\xAF", 8, -1, EILSEQ, u""},
        {"\x80", 8, -1, EILSEQ, u""},
        {"\xE2\x82", 8, -1, EILSEQ, u""},
        {"a\xF4\x90\x80\x80", 8, -1, EILSEQ, u"a"},
        {"abc", 3, 3, 0, u"abc"},
        {"abc", 4, 3, 0, U16(u"abc\0", 4)},
    };
    for (const auto& c : cases) {
        VUN_UTF16 buf[16];
        std::fill(std::begin(buf), std::end(buf), u'@');
        errno = 0;
        EXPECT_EQ(Utf8sToU2s(buf, c.src.c_str(), c.size), c.rc) << hexBytes(c.src);
        EXPECT_EQ(errno, c.err) << hexBytes(c.src);
        EXPECT_EQ(U16(buf, c.out.size()), c.out) << hexBytes(c.src);
        EXPECT_EQ(buf[c.out.size()], u'@') << hexBytes(c.src);
    }
    EXPECT_EQ(Utf8sToU2s(nullptr, "a\xF0\x9F\x98\x80", 0), 3);
}

// Each length at its smallest and largest value, the forms just outside, and
// the lead bytes around each range, through the string and counted readers.
TEST(OsUtf8, DecodingBounds) {
    struct Case {
        Bytes src;
        U16 units;  // empty: refused
    } cases[] = {
        {"\x7F", u"\x7F"},
        {"\xC2\x80", u"\x80"},
        {"\xC1\xBF", u""},
        {"\xBF\x80", u""},
        {"\xDF\xBF", u"\x7FF"},
        {"\xE0\xA0\x80", u"\x800"},
        {"\xE0\x9F\xBF", u""},
        {"\xEF\xBF\xBF", u"\xFFFF"},
        {"\xF0\x90\x80\x80", u"\U00010000"},
        {"\xF0\x90\x80\x81", u"\U00010001"},
        {"\xF0\x8F\xBF\xBF", u""},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"\xF4\x90\x80\x80", u""},
        {"\xF8\x90\x80\x80", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hexBytes(c.src));
        const long want = c.units.empty() ? -1 : static_cast<long>(c.units.size());
        VUN_UTF16 buf[8];
        errno = 0;
        EXPECT_EQ(Utf8sToU2s(nullptr, c.src.c_str(), 0), want);
        EXPECT_EQ(Utf8sToU2s(buf, c.src.c_str(), 8), want);
        EXPECT_EQ(errno, c.units.empty() ? EILSEQ : 0);
        if (!c.units.empty()) {
            EXPECT_EQ(U16(buf), c.units);
        }
        const long n = static_cast<long>(c.src.size());
        // The counted reader reports refused input as 0, where the string reader gives -1. With a
        // source length given it adds no terminator, so the result is compared by length.
        EXPECT_EQ(Utf8snToU2n(buf, 8, c.src.c_str(), n, nullptr, 0), c.units.empty() ? 0 : want);
        if (!c.units.empty()) {
            EXPECT_EQ(U16(buf, c.units.size()), c.units);
        }
    }
}

// Counts and lengths end exactly where they say: nothing is read or written
// past them, and a pair is only combined when both units lie inside.
TEST(OsUtf8, CountedFormsStopAtTheirBounds) {
    VUN_UTF16 u[8];
    std::fill(std::begin(u), std::end(u), u'@');
    EXPECT_EQ(Utf8snToU2n(u, 8, "abc", 2, nullptr, 0), 2);
    EXPECT_EQ(U16(u, 3), u"ab@");
    char b[8];
    std::memset(b, '@', sizeof b);
    EXPECT_EQ(U2snToUtf8n(b, 8, u"abc", 2), 2);
    EXPECT_EQ(Bytes(b, 3), "ab@");
    EXPECT_EQ(U2snToUtf8n(b, 2, u"ab", 2), 2);  // an exact fit
    errno = 0;
    // A source length of -1 takes the text up to its terminator and converts that too, so ab needs
    // 3 bytes and 2 are too few.
    EXPECT_EQ(U2snToUtf8n(b, 2, u"ab", -1), 0);  // no room for the terminator
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(b[2], '@');
    const VUN_UTF16 pair[] = {0xD83D, 0xDE00, 0};
    // With 2 units counted the pair becomes one 4-byte character; with 1 the high surrogate stands
    // alone and takes 3 bytes, although its partner is next in memory. U2snToUtf8n, U2nToUtf8 and
    // UcnToFileLenR must agree on this.
    EXPECT_EQ(U2snToUtf8n(b, 8, pair, 2), 4);
    EXPECT_EQ(U2snToUtf8n(b, 8, pair, 1), 3);
    EXPECT_EQ(U2nToUtf8(b, pair, 2), 4);
    EXPECT_EQ(U2nToUtf8(b, pair, 1), 3);
    EXPECT_EQ(Bytes(b, 3), "\xED\xA0\xBD");
    EXPECT_EQ(UcnToFileLenR(pair, 2), 4);
    EXPECT_EQ(UcnToFileLenR(pair, 1), 3);
    // A length of 0 converts nothing.
    errno = 0;
    u[0] = u'@';
    b[0] = '@';
    EXPECT_EQ(Utf8snToU2n(u, 8, "abc", 0, nullptr, 0), 0);
    EXPECT_EQ(U2snToUtf8n(b, 8, u"abc", 0), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(u[0], u'@');
    EXPECT_EQ(b[0], '@');
}

TEST(OsUtf8, CountedForms) {
    VUN_UTF16 u[8];
    int bad = -1;
    // The literal is split because a hex escape would take the following b as one more digit. E2
    // opens a three-byte sequence that b cannot continue, so only E2 is replaced and b is read as
    // itself.
    EXPECT_EQ(Utf8snToU2n(u, 8,
                          "a\xE2"
                          "b",
                          3, &bad, u'?'),
              3);
    EXPECT_EQ(U16(u, 3), u"a?b");
    EXPECT_EQ(bad, 1);
    // Each byte of the broken sequence is replaced on its own: E2 and 82 give two question marks
    // and a count of 2, so five bytes become five units.
    EXPECT_EQ(Utf8snToU2n(u, 8,
                          "a\xE2\x82"
                          "bc",
                          5, &bad, u'?'),
              5);
    EXPECT_EQ(U16(u, 5), u"a??bc");
    EXPECT_EQ(bad, 2);
    // The length ends inside the euro sign whose last byte follows in memory.
    EXPECT_EQ(Utf8snToU2n(u, 8, "a\xE2\x82\xAC", 3, &bad, u'?'), 3);
    EXPECT_EQ(U16(u, 3), u"a??");
    EXPECT_EQ(bad, 2);
    u[1] = u'@';
    errno = 0;
    // Without a place for the count of bad bytes the reader is strict: the replacement character
    // is not used, the call fails with 0, and a terminator is put after the units that were good.
    EXPECT_EQ(Utf8snToU2n(u, 4, "a\xFF", 2, nullptr, u'?'), 0);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(u[0], u'a');
    EXPECT_EQ(u[1], 0);
    errno = 0;
    EXPECT_EQ(Utf8snToU2n(u, 2, "a\xF0\x9F\x98\x80", 5, nullptr, 0), 0);  // never half a pair
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(Utf8snToU2n(u, 3, "a\xF0\x9F\x98\x80", 5, nullptr, 0), 3);
    EXPECT_EQ(Utf8snToU2n(u, 8, "ab", -1, nullptr, 0), 3);  // terminator counted
    EXPECT_EQ(Utf8snToU2n(nullptr, 0, "ab\xF0\x9F\x98\x80", -1, nullptr, 0), 5);
    errno = 0;
    EXPECT_EQ(Utf8snToU2n(u, 2, "abc", 3, nullptr, 0), 0);
    EXPECT_EQ(errno, ERANGE);

    char b[16];
    EXPECT_EQ(U2snToUtf8n(b, 16, u"a\U0001F600", -1), 6);
    EXPECT_EQ(Bytes(b, 6), Bytes("a\xF0\x9F\x98\x80\0", 6));
    EXPECT_EQ(U2snToUtf8n(nullptr, 0, u"a\U0001F600", -1), 6);
    EXPECT_EQ(U2snToUtf8n(b, 16, u"a\xD83D", 2), 4);  // the high unit ends the count: alone
    errno = 0;
    EXPECT_EQ(U2snToUtf8n(b, 3, u"a\x20AC", 2), 0);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(U2nToUtf8(b, u"\x20AC\U0001F600", 3), 7);
    EXPECT_EQ(U2nToUtf8(nullptr, u"x", 1), -1);
    EXPECT_EQ(UcnToFileLenR(u"\x20AC\U0001F600\xDC00", 4), 10);
    EXPECT_EQ(UcnToFileLenR(nullptr, 1), -1);
    // The terminator is counted when it fits, so abc gives 4; with room for 2 the copy stops there
    // and gives 2.
    EXPECT_EQ(wcstowcs(u, u"abc", 8), 4);
    EXPECT_EQ(wcstowcs(u, u"abc", 2), 2);
}

// Gives at least n units, one more when a pair comes last. About one draw in five is a character
// above U+FFFF. NUL is never drawn, since it would end the text for readers that stop at a
// terminator. With lone set, single surrogates are kept, and two that happen to meet as high and
// low form a valid pair.
U16 randomText(size_t n, unsigned seed, bool lone) {
    std::mt19937 rng(seed);
    U16 s;
    while (s.size() < n) {
        uint32_t c = rng() % 5 == 0 ? 0x10000 + rng() % 0x100000 : 1 + rng() % 0xFFFF;
        if (c >= 0xD800 && c <= 0xDFFF && !lone) continue;
        if (c > 0xFFFF) {
            // U+1F600 less 0x10000 is 0xF600: the upper ten bits, 0x3D, give D83D and the lower
            // ten, 0x200, give DE00.
            s += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            s += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            s += static_cast<char16_t>(c);
        }
    }
    return s;
}

TEST(OsUtf8, AgreesWithIcuOnWellFormedText) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        U16 s = randomText(300, seed, false);
        // A unit takes at most 3 bytes and a pair 4 for its two units, so three per unit plus
        // three for the terminator is enough and nothing is cut.
        std::vector<char> mine(3 * (s.size() + 1));
        long n = U2sToUtf8s(mine.data(), s.c_str(), static_cast<long>(mine.size()));
        char icu[4096];
        int32_t len = 0;
        UErrorCode ec = U_ZERO_ERROR;
        // ICU ends its output with a NUL when there is room, and at most 301 units of 3 bytes
        // leave plenty in 4096; the reader below depends on that NUL.
        u_strToUTF8(icu, sizeof icu, &len, s.data(), static_cast<int32_t>(s.size()), &ec);
        ASSERT_TRUE(U_SUCCESS(ec));
        ASSERT_EQ(Bytes(mine.data(), static_cast<size_t>(n)), Bytes(icu, static_cast<size_t>(len)));

        std::vector<VUN_UTF16> back(s.size() + 1);
        EXPECT_EQ(Utf8sToU2s(back.data(), icu, static_cast<long>(back.size())), static_cast<long>(s.size()));
        EXPECT_EQ(U16(back.data()), s);
    }
}

// What Python's utf-8 codec with surrogatepass makes of the code points of s
// (pairs combined, lone surrogates kept).
Bytes pythonSurrogatepass(const U16& s) {
    std::string cps;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // D83D and DE00 give 0x3D << 10, which is 0xF400, plus 0x200 plus 0x10000: U+1F600.
            // The index then skips the low surrogate, or it would be listed a second time.
            c = ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00u) + 0x10000;
            ++i;
        }
        // Decimal numbers keep the command plain ASCII, so the shell has nothing to quote; Python
        // accepts the comma after the last one.
        cps += std::to_string(c) + ",";
    }
    std::string cmd = "python3 -c \"import sys; sys.stdout.buffer.write(''.join(map(chr,[" + cps +
                      "])).encode('utf-8','surrogatepass'))\"";
    FILE* p = popen(cmd.c_str(), "r");
    Bytes out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

TEST(OsUtf8, LoneSurrogatesAgreeWithPythonSurrogatepass) {
    for (const U16& s : {U16(u"a\xD800"
                             "b\xDC00\U0001F600\xDBFF"),
                         randomText(400, 7, true)}) {
        std::vector<char> mine(3 * (s.size() + 1));
        long n = U2sToUtf8s(mine.data(), s.c_str(), static_cast<long>(mine.size()));
        Bytes py = pythonSurrogatepass(s);
        // An empty result means that Python did not run or failed, and there is nothing to compare
        // with.
        ASSERT_FALSE(py.empty());
        EXPECT_EQ(hexBytes(Bytes(mine.data(), static_cast<size_t>(n))), hexBytes(py));
        std::vector<VUN_UTF16> back(s.size() + 1);
        EXPECT_EQ(Utf8sToU2s(back.data(), py.c_str(), static_cast<long>(back.size())),
                  static_cast<long>(s.size()));
        EXPECT_EQ(U16(back.data()), s);
    }
}

TEST(OsUtf8, CheckedFormsReportWhatDoesNotFitWhole) {
    // A report is due when the text with its terminator does not fit, and then the return value
    // equals the size. Five letters fill 5 bytes and leave no room for the terminator, so 5 comes
    // back with a report; ab and the euro sign in 4 bytes give 4, where the unchecked function
    // gives 2.
    struct Case {
        U16 src;
        long size;
        long rc;
        bool reported;
    } cases[] = {
        {u"abcd", 5, 4, false},     {u"abcde", 5, 5, true},       {u"ab\u20AC", 4, 4, true},
        {u"ab\u20AC", 6, 5, false}, {u"a\U0001F600", 5, 5, true}, {u"", 1, 0, false},
    };
    for (const auto& c : cases) {
        vuntest::TraceCapture cap(U16_TRACE_LOW);
        char buf[16];
        errno = 0;
        EXPECT_EQ(nlsui_U2sToUtf8s_checked(buf, c.src.c_str(), c.size, "t.cpp", 1, "fopenU16", "cpath",
                                           "MAX_PATH_LN"),
                  c.rc);
        EXPECT_EQ(errno, c.reported ? ENAMETOOLONG : 0);
        EXPECT_EQ(cap.count("Function fopenU16 :\nArray cpath length MAX_PATH_LN is too small."),
                  c.reported ? 1 : 0);
    }
    vuntest::TraceCapture cap(U16_TRACE_LOW);
    VUN_UTF16 u[4];
    errno = 0;
    EXPECT_EQ(nlsui_Utf8sToU2s_checked(u, "abcd", 4, "t.cpp", 1, "readlinkU16", "wbuf", "wsize"), 4);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(nlsui_Utf8sToU2s_checked(u, "a\xFF", 4, "t.cpp", 1, "readlinkU16", "wbuf", "wsize"), -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(cap.count("readlinkU16 encountered invalid UTF-8"), 1);
}

TEST(OsUtf8, StringArrays) {
    vuntest::TraceCapture quiet(U16_TRACE_NONE);
    // C3 needs a continuation byte and ( is none, so the middle entry is bad. The environment form
    // drops it and closes the gap: the third entry becomes w[1].
    const char* env[] = {"A=1", "BAD=\xC3(", "B=\xC3\xA4", nullptr};
    VUN_UTF16** w = nlsui_alloc_env(env);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(U16(w[0]), u"A=1");
    EXPECT_EQ(U16(w[1]), u"B=\u00E4");
    EXPECT_EQ(w[2], nullptr);
    EXPECT_EQ(nlsui_freeenvironU(w), 1);
    EXPECT_EQ(nlsui_alloc_env(nullptr), nullptr);

    // The command line keeps every argument; bad bytes become U+FFFD.
    const char* args[] = {"prog", "x\xC3(y", "\xF0\x9F\x98\x80"};
    w = nlsui_alloc_wcsar(3, args);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(U16(w[1]), u"x\xFFFD(y");
    EXPECT_EQ(U16(w[2]), u"\U0001F600");
    EXPECT_EQ(w[3], nullptr);

    char** m = nlsui_alloc_mbsar(w);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m[0], "prog");
    EXPECT_STREQ(m[1], "x\xEF\xBF\xBD(y");
    EXPECT_STREQ(m[2], "\xF0\x9F\x98\x80");
    EXPECT_EQ(m[3], nullptr);
    for (char** p = m; *p; ++p) free(*p);
    free(m);

    char b0[8], b1[3], b2[8];
    char* bufs[] = {b0, b1, b2};
    int sizes[] = {8, 3, 8};
    // b1 has 3 bytes: x takes one and U+FFFD would need three, so only x and the terminator are
    // stored. The cut does not change the return value of 0.
    EXPECT_EQ(nlsui_wcsar2mbsar(3, w, bufs, sizes), 0);
    EXPECT_STREQ(b0, "prog");
    EXPECT_EQ(b1[0], 'x');
    EXPECT_EQ(b1[1], 0);  // cut before U+FFFD
    nlsui_freeenvironU(w);

    EXPECT_EQ(nlsui_alloc_wcsarBase(1, args, 7), nullptr);  // a bad kind ends nothing

    // No arguments: an empty array. Whole texts of three-byte characters, an
    // empty entry kept, every buffer of a converted array filled.
    w = nlsui_alloc_wcsar(0, args);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w[0], nullptr);
    nlsui_freeenvironU(w);
    const char* more[] = {"", "ab", nullptr};
    w = nlsui_alloc_env(more);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(U16(w[0]), u"");
    EXPECT_EQ(U16(w[1]), u"ab");
    EXPECT_EQ(w[2], nullptr);
    nlsui_freeenvironU(w);
    w = nlsui_alloc_wcsar(2, more);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(U16(w[1]), u"ab");
    nlsui_freeenvironU(w);
    // Three units become nine bytes here, so space for the result must be reckoned in bytes, not
    // units.
    const VUN_UTF16* euros[] = {u"\u20AC\u20AC\u20AC", u"\u20AC", nullptr};
    m = nlsui_alloc_mbsar(euros);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m[0], "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");
    EXPECT_STREQ(m[1], "\xE2\x82\xAC");
    for (char** p = m; *p; ++p) free(*p);
    free(m);
    char e0[16] = "#", e1[8] = "#";
    char* ebufs[] = {e0, e1};
    int esizes[] = {16, 8};
    EXPECT_EQ(nlsui_wcsar2mbsar(2, euros, ebufs, esizes), 0);
    EXPECT_STREQ(e0, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");
    EXPECT_STREQ(e1, "\xE2\x82\xAC");

    setenv("VUN_OSUTF8_ENVIRON", "\xE2\x82\xAC", 1);
    w = nlsui_getenvironU();
    bool found = false;
    for (VUN_UTF16** p = w; *p; ++p) found = found || U16(*p) == u"VUN_OSUTF8_ENVIRON=\u20AC";
    EXPECT_TRUE(found);
    nlsui_freeenvironU(w);
    unsetenv("VUN_OSUTF8_ENVIRON");
}

TEST(OsUtf8, OddPointerCastCheck) {
    // alignas(2) makes raw an even address, so raw + 1 is sure to be odd.
    alignas(2) static char raw[8] = "abcdefg";
    EXPECT_EQ(nlsui_cast_raw2uc(raw, u"x.cpp", 1), reinterpret_cast<VUN_UTF16*>(raw));
    // The statement runs in a child process, so its setenv does not reach the other checks. Exit
    // code 3 means that the odd pointer came back unchanged, 4 that it did not. The star is
    // escaped because the message is matched as a regular expression.
    EXPECT_EXIT(
        {
            setenv("VUNCASTRAW2UCCHK", "0", 1);
            void* r = nlsui_cast_raw2uc(raw + 1, u"odd.cpp", 42);
            _exit(r == static_cast<void*>(raw + 1) ? 3 : 4);
        },
        testing::ExitedWithCode(3), "ERROR: Casting an odd adress to VUN_UTF16\\* in file odd.cpp, line 42");
    EXPECT_DEATH(
        {
            unsetenv("VUNCASTRAW2UCCHK");
            nlsui_cast_raw2uc(raw + 1, u"odd.cpp", 7);
        },
        "odd adress");
    for (const char* value : {"1", "00", ""}) {  // only "0" lets the odd pointer pass
        EXPECT_DEATH(
            {
                setenv("VUNCASTRAW2UCCHK", value, 1);
                nlsui_cast_raw2uc(raw + 1, u"odd.cpp", 8);
            },
            "odd adress")
            << value;
    }
    // A file name too long for its buffer still gives the pointer back.
    U16 longName(600, u'n');
    EXPECT_EXIT(
        {
            setenv("VUNCASTRAW2UCCHK", "0", 1);
            void* r = nlsui_cast_raw2uc(raw + 1, longName.c_str(), 1);
            _exit(r == static_cast<void*>(raw + 1) ? 3 : 4);
        },
        testing::ExitedWithCode(3), "in file \\?, line 1");
    // The name at its limit of 511 bytes is shown, one of 512 is not; no name
    // gives '?', an empty one nothing.
    const U16 tooLong(512, u'n'), longest(511, u'n');
    // shown is a regular expression too: n{511} between the fixed texts matches only the full
    // name, and the empty string expects the comma right after the blank.
    const struct {
        const VUN_UTF16* name;
        const char* shown;
    } names[] = {{tooLong.c_str(), "\\?"}, {longest.c_str(), "n{511}"}, {nullptr, "\\?"}, {u"", ""}};
    for (const auto& n : names) {
        EXPECT_EXIT(
            {
                setenv("VUNCASTRAW2UCCHK", "0", 1);
                nlsui_cast_raw2uc(raw + 1, n.name, 5);
                _exit(3);
            },
            testing::ExitedWithCode(3), std::string("in file ") + n.shown + ", line 5\n");
    }
}

}  // namespace
