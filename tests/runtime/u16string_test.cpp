// UTF-16 strings and memory: bounded-copy rules as tables, the unbounded
// functions against glibc's wide-string functions on widened copies, and the
// word scans at every alignment.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/u16string.h"

namespace {

using U16 = std::u16string;

// A destination array pre-filled with a marker so untouched units show.
constexpr VUN_UTF16 kSentinel = u'#';

// Invariant of the array: init sits at the front, followed by a 0 only where there is room, so an
// init of exactly n units leaves it without a terminator. A longer init would write past the
// vector. With the default init a non-empty array starts as an empty string: Dest(6) holds 0 and
// then five markers.
struct Dest {
    explicit Dest(size_t n, const U16& init = u"") : units(n, kSentinel) {
        std::copy(init.begin(), init.end(), units.begin());
        if (init.size() < n) units[init.size()] = 0;
    }
    VUN_UTF16* data() { return units.data(); }
    std::vector<VUN_UTF16> units;
};

// Takes the array by its size, so units behind the first 0 are compared too; a string built from
// data() would stop there.
U16 raw(const Dest& d) { return U16(d.units.begin(), d.units.end()); }

// The source is copied until the room runs out, and only then is the first unit cleared. With size
// 3 and "abc" the units b and c are therefore already in place and the array reads 0, b, c. A size
// of 0 stores nothing and still returns 0.
TEST(BoundedCopy, StrcpyS) {
    struct Case {
        size_t size;
        U16 src;
        int rc;
        U16 after;  // the whole array afterwards
    } cases[] = {
        {4, u"abc", 0, U16(u"abc\0", 4)},
        {3, u"abc", ERANGE, U16(u"\0bc", 3)},
        {0, u"abc", 0, u""},
        {1, u"", 0, U16(u"\0", 1)},
        {1, u"x", ERANGE, U16(u"\0", 1)},
        {6, u"ab", 0, U16(u"ab\0###", 6)},
        // past the units copied one at a time: the last that fits, and one more
        {10, u"abcdefghi", 0, U16(u"abcdefghi\0", 10)},
        {10, u"abcdefghij", ERANGE, U16(u"\0bcdefghij", 10)},
    };
    for (const auto& c : cases) {
        Dest d(c.size);
        errno = 0;
        EXPECT_EQ(strcpy_sU16(d.data(), c.size, c.src.c_str()), c.rc) << c.size;
        EXPECT_EQ(raw(d), c.after) << c.size;
        // The failure is told by the return value alone; errno keeps the 0 set before the call,
        // even for ERANGE.
        EXPECT_EQ(errno, 0);
    }
}

// Unlike strcpy_sU16, a source that does not fit is cut and still gives 0: size 4 with n 10 keeps
// "abc" and its terminator. The text is the shortest of n, the source and size - 1. A count of
// SIZE_MAX must work as well, so adding 1 to n may not wrap.
TEST(BoundedCopy, StrncpyS) {
    struct Case {
        size_t size;
        U16 src;
        size_t n;
        U16 text;
    } cases[] = {
        {4, u"abcdef", 10, u"abc"}, {10, u"abcdef", 2, u"ab"}, {10, u"ab", 5, u"ab"},
        {1, u"ab", 5, u""},         {3, u"ab", 0, u""},        {3, u"ab", SIZE_MAX, u"ab"},
        {4, u"abcdef", 4, u"abc"},  {4, u"abcdef", 3, u"abc"}, {10, u"abc", 0, u""},
    };
    for (const auto& c : cases) {
        Dest d(c.size, U16(c.size, kSentinel));  // no terminator before the call
        EXPECT_EQ(strncpy_sU16(d.data(), c.size, c.src.c_str(), c.n), 0);
        // One unit more than the text is compared. As the array held only markers, a 0 in that
        // place must come from the call. What follows it is not checked here.
        EXPECT_EQ(raw(d).substr(0, c.text.size() + 1), c.text + u'\0') << c.size << " " << c.n;
    }
    // The array really has two units while the call is told 0, so a stray terminator would show up
    // instead of hitting foreign memory.
    std::vector<VUN_UTF16> none(2, kSentinel);
    EXPECT_EQ(strncpy_sU16(none.data(), 0, u"ab", 5), 0);
    EXPECT_EQ(U16(none.begin(), none.end()), u"##");
}

// The two appends fail differently. In five units "ab" leaves room for two more and the
// terminator. strcat_sU16 copies c, d, e up to the end before it clears the first unit, giving 0,
// b, c, d, e. strncat_sU16 with n 3 leaves the units after "ab" as they were, giving 0, b, 0 and
// two markers. A count of 9 is fine when the source has one unit, because the shorter of the two
// decides.
TEST(BoundedCopy, StrcatAndStrncatS) {
    struct Case {
        const char* what;
        bool counted;
        size_t n;
        U16 src;
        int rc;
        U16 after;
    } cases[] = {
        {"fits", false, 0, u"cd", 0, U16(u"abcd\0", 5)},
        {"runs into the end", false, 0, u"cde", ERANGE, U16(u"\0bcde", 5)},
        {"counted fits", true, 2, u"cde", 0, U16(u"abcd\0", 5)},
        {"counted whole room", true, 3, u"cde", ERANGE, U16(u"\0b\0##", 5)},
        {"counted short source", true, 9, u"c", 0, U16(u"abc\0#", 5)},
        {"counted zero", true, 0, u"cde", 0, U16(u"ab\0##", 5)},
    };
    for (const auto& c : cases) {
        Dest d(5, u"ab");
        // n matters only for the counted rows; the others pass 0 as a filler.
        int rc = c.counted ? strncat_sU16(d.data(), 5, c.src.c_str(), c.n)
                           : strcat_sU16(d.data(), 5, c.src.c_str());
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(raw(d), c.after) << c.what;
    }
}

// When no terminator lies within the stated size there is no string to append to. The result is
// ERANGE, but the first unit is not cleared, in contrast to an append that runs out of room.
TEST(BoundedCopy, AppendWithoutTerminatorLeavesDestination) {
    for (bool counted : {false, true}) {
        std::vector<VUN_UTF16> d{u'a', u'b', u'c'};
        int rc = counted ? strncat_sU16(d.data(), 3, u"x", 1) : strcat_sU16(d.data(), 3, u"x");
        EXPECT_EQ(rc, ERANGE);
        EXPECT_EQ(U16(d.begin(), d.end()), u"abc");
        // A size of 0 counts as a missing terminator and gives ERANGE, whereas strcpy_sU16 returns
        // 0 for it.
        EXPECT_EQ(counted ? strncat_sU16(d.data(), 0, u"x", 1) : strcat_sU16(d.data(), 0, u"x"), ERANGE);
        EXPECT_EQ(U16(d.begin(), d.end()), u"abc");
    }
}

TEST(BoundedCopy, MemcpyAndMemmoveS) {
    const U16 src = u"vwxyz";
    for (bool move : {false, true}) {
        Dest d(4, u"abc");
        auto call = move ? memmove_sU16 : memcpy_sU16;
        EXPECT_EQ(call(d.data(), 4, src.data(), 5), ERANGE);
        // A count above the size clears all four units, not just the first as the string functions
        // do.
        EXPECT_EQ(raw(d), U16(4, 0));
        EXPECT_EQ(call(d.data(), 4, src.data(), 4), 0);
        // Four units into four is allowed, since memory copies need no room for a terminator.
        EXPECT_EQ(raw(d), u"vwxy");
    }
    VUN_UTF16 overlap[] = u"abcdef";
    // Six units remain from overlap + 1. Moving a to e up by one overwrites b to f and leaves the
    // terminator at index 6 alone; a plain forward copy would smear the a over the rest.
    EXPECT_EQ(memmove_sU16(overlap + 1, 6, overlap, 5), 0);
    EXPECT_EQ(U16(overlap), u"aabcde");
}

// The steps share one buffer, so their order matters: each strcpy_sRFB of "ab" restores a
// terminated string after a failure has cleared the first byte.
TEST(BoundedCopy, ByteTwinsFollowTheSameRules) {
    char d[5];
    std::memset(d, '#', sizeof d);
    EXPECT_EQ(strcpy_sRFB(d, 3, "abc"), ERANGE);
    EXPECT_EQ(std::string(d, 3), std::string("\0bc", 3));
    EXPECT_EQ(strcpy_sRFB(d, 0, "abc"), 0);
    EXPECT_EQ(strcpy_sRFB(d, 5, "ab"), 0);
    EXPECT_EQ(strcat_sRFB(d, 5, "cd"), 0);
    EXPECT_STREQ(d, "abcd");
    EXPECT_EQ(strcpy_sRFB(d, 5, "ab"), 0);
    EXPECT_EQ(strcat_sRFB(d, 5, "cde"), ERANGE);
    EXPECT_EQ(std::string(d, 5), std::string("\0bcde", 5));
    EXPECT_EQ(strcpy_sRFB(d, 5, "ab"), 0);
    EXPECT_EQ(strncat_sRFB(d, 5, "cde", 3), ERANGE);
    // Only three bytes are compared, because those behind the terminator are left over from the
    // earlier calls.
    EXPECT_EQ(std::string(d, 3), std::string("\0b\0", 3));
    EXPECT_EQ(strcpy_sRFB(d, 5, "ab"), 0);
    EXPECT_EQ(strncat_sRFB(d, 5, "cde", 2), 0);
    EXPECT_STREQ(d, "abcd");
    EXPECT_EQ(strncpy_sRFB(d, 4, "abcdef", 10), 0);
    EXPECT_STREQ(d, "abc");
    char full[3] = {'a', 'b', 'c'};
    // The array holds no terminator, so the append must refuse it and leave its bytes alone.
    EXPECT_EQ(strcat_sRFB(full, 3, "x"), ERANGE);
    EXPECT_EQ(std::string(full, 3), "abc");
    EXPECT_EQ(memcpy_sRFB(d, 4, "vwxyz", 5), ERANGE);
    EXPECT_EQ(std::string(d, 4), std::string(4, '\0'));
    EXPECT_EQ(strnlenRFB("abc", 2), 2u);
    EXPECT_EQ(strnlenRFB("abc", 9), 3u);
}

// Random strings over an alphabet with surrogates, U+FFFF, high units and
// repeats, so that ordering and search see the interesting values.
U16 randomText(std::mt19937& rng, size_t maxLen) {
    // The values sit on both sides of the limits that matter: 0xD7FF and 0xE000 around the
    // surrogates, 0x7FFF and 0x8000 around the sign bit of 16 bits. 0 is absent, so size() of the
    // result is also its string length.
    static const VUN_UTF16 alphabet[] = {u'a',   u'b',   u',',   0x00E9, 0xD7FF, 0xD800, 0xDBFF,
                                         0xDC00, 0xE000, 0xFFFF, 0x8000, 0x7FFF, 0x0100};
    std::uniform_int_distribution<size_t> len(0, maxLen), pick(0, std::size(alphabet) - 1);
    U16 s(len(rng), u'a');
    for (auto& u : s) u = alphabet[pick(rng)];
    // Two units replace two, so the length stays. In a string of 8, units 4 and 5 become copies of
    // units 0 and 1, which gives searches false starts.
    if (s.size() > 4 && rng() % 2) s.replace(s.size() / 2, 2, s.substr(0, 2));  // repeated structure
    return s;
}

// Each unit becomes one wchar_t and surrogate pairs are not joined, so lengths and offsets agree
// on both sides. glibc's wchar_t has 32 bits, so units from 0x8000 up stay positive and keep their
// unsigned order.
std::wstring widen(const U16& s) { return std::wstring(s.begin(), s.end()); }

// The C standard fixes only the sign of a comparison result, so the amounts of the two libraries
// may differ.
int sign(long v) { return (v > 0) - (v < 0); }

TEST(AgainstWideStrings, RandomStrings) {
    // The fixed seed makes a failing iteration come back on the next run.
    std::mt19937 rng(1101);
    for (int i = 0; i < 4000; ++i) {
        // About one time in four b is the first half of a, so that prefixes, equal beginnings and
        // search hits do occur; two independent random texts would rarely give them.
        U16 a = randomText(rng, 12), b = rng() % 4 ? randomText(rng, 12) : a.substr(0, a.size() / 2);
        std::wstring wa = widen(a), wb = widen(b);
        size_t n = rng() % 14;
        ASSERT_EQ(strlenU16(a.c_str()), wcslen(wa.c_str()));
        ASSERT_EQ(strlenU16(a.c_str()), std::char_traits<char16_t>::length(a.c_str()));
        ASSERT_EQ(strnlenU16(a.c_str(), n), wcsnlen(wa.c_str(), n));
        ASSERT_EQ(sign(strcmpU16(a.c_str(), b.c_str())), sign(wcscmp(wa.c_str(), wb.c_str())));
        ASSERT_EQ(sign(strncmpU16(a.c_str(), b.c_str(), n)), sign(wcsncmp(wa.c_str(), wb.c_str(), n)));
        // The shorter length keeps both memory comparisons inside their strings.
        size_t m = std::min(a.size(), b.size());
        ASSERT_EQ(sign(memcmpU16(a.data(), b.data(), m)), sign(wmemcmp(wa.data(), wb.data(), m)));
        ASSERT_EQ(sign(memcmpU16(a.data(), b.data(), m)),
                  sign(std::char_traits<char16_t>::compare(a.data(), b.data(), m)));
        // An empty b turns the search into one for 0: strchrU16 and strrchrU16 then find the
        // terminator, while memchrU16 over a.size() units stops before it and finds nothing.
        VUN_UTF16 c = b.empty() ? 0 : b[0];
        // Pointers into different buffers cannot be compared, so each becomes an offset from its
        // own start, with -1 for null.
        auto offset = [&](const VUN_UTF16* p) { return p ? p - a.c_str() : -1; };
        auto woffset = [&](const wchar_t* p) { return p ? p - wa.c_str() : -1; };
        ASSERT_EQ(offset(strchrU16(a.c_str(), c)), woffset(wcschr(wa.c_str(), c)));
        ASSERT_EQ(offset(strrchrU16(a.c_str(), c)), woffset(wcsrchr(wa.c_str(), c)));
        ASSERT_EQ(offset(memchrU16(a.c_str(), c, a.size())), woffset(wmemchr(wa.c_str(), c, a.size())));
        ASSERT_EQ(offset(strstrU16(a.c_str(), b.c_str())), woffset(wcsstr(wa.c_str(), wb.c_str())));
        ASSERT_EQ(offset(strpbrkU16(a.c_str(), b.c_str())), woffset(wcspbrk(wa.c_str(), wb.c_str())));
        ASSERT_EQ(strspnU16(a.c_str(), b.c_str()), wcsspn(wa.c_str(), wb.c_str()));
        ASSERT_EQ(strcspnU16(a.c_str(), b.c_str()), wcscspn(wa.c_str(), wb.c_str()));

        // 20 units are enough for both steps: n is at most 13, and the append needs at most 4 + 12
        // units and a terminator. The rest must keep its marker.
        std::vector<VUN_UTF16> d(20, kSentinel);
        std::vector<wchar_t> wd(20, L'#');
        strncpyU16(d.data(), a.c_str(), n);
        wcsncpy(wd.data(), wa.c_str(), n);
        // The whole arrays are compared, which covers the zeros that fill up to n after a short
        // source, and the missing terminator when the source has n units or more.
        ASSERT_EQ(widen(U16(d.begin(), d.end())), std::wstring(wd.begin(), wd.end()));
        U16 start = randomText(rng, 4);
        std::copy(start.begin(), start.end(), d.begin());
        d[start.size()] = 0;
        std::copy(start.begin(), start.end(), wd.begin());
        wd[start.size()] = 0;
        strncatU16(d.data(), b.c_str(), n);
        wcsncat(wd.data(), wb.c_str(), n);
        ASSERT_EQ(widen(U16(d.begin(), d.end())), std::wstring(wd.begin(), wd.end()));
    }
}

TEST(Ordering, UnitsCompareUnsigned) {
    // Read as a signed 16-bit number 0xFFFF would be -1 and sort before the letter.
    EXPECT_GT(strcmpU16(u"\uFFFF", u"a"), 0);
    const VUN_UTF16 high[] = {0xD800, 0}, priv[] = {0xE000, 0}, below[] = {0xD7FF, 0};
    EXPECT_LT(strcmpU16(high, priv), 0);
    EXPECT_GT(strcmpU16(high, below), 0);
    // The result is the difference of the first unequal units, here the terminator against c: 0 -
    // 99 = -99.
    EXPECT_EQ(strcmpU16(u"ab", u"abc"), -int(u'c'));
    EXPECT_EQ(strncmpU16(u"abc", u"abd", 0), 0);
    EXPECT_EQ(strncmpU16(u"abc", u"abd", 2), 0);
    // A memory comparison goes on past the 0 at index 1 and finds the difference at index 2.
    EXPECT_EQ(memcmpU16(u"a\0b", u"a\0c", 3), int(u'b') - int(u'c'));
}

TEST(Search, TerminatorAndEmptyNeedle) {
    const VUN_UTF16* s = u"abca";
    EXPECT_EQ(strchrU16(s, 0), s + 4);
    EXPECT_EQ(strrchrU16(s, 0), s + 4);
    EXPECT_EQ(strrchrU16(s, u'a'), s + 3);
    EXPECT_EQ(strchrU16(s, 0x10000 | u'b'), s + 1);  // only the low 16 bits count
    EXPECT_EQ(strchrU16(s, u'z'), nullptr);
    EXPECT_EQ(strstrU16(s, u""), s);
    EXPECT_EQ(memchrU16(s, u'a', 0), nullptr);
}

// The single 0 in a buffer of x moves through 24 lengths from 8 starting offsets, so a scan that
// reads whole words meets it in every position of a word. The highest index used is 7 + 23 = 30
// for the 0 and 31 for the marker after a copy, well within 64.
TEST(WordScan, EveryAlignmentAndTerminatorPosition) {
    alignas(16) VUN_UTF16 buf[64];
    alignas(16) char bytes[64];
    for (size_t start = 0; start < 8; ++start) {
        for (size_t len = 0; len < 24; ++len) {
            std::fill(std::begin(buf), std::end(buf), u'x');
            buf[start + len] = 0;
            EXPECT_EQ(strlenU16(buf + start), len);
            // The limits cover nothing, the middle, the last unit before the terminator, the
            // terminator itself, and a point beyond it; the smaller of limit and length must win.
            for (size_t n : {size_t(0), len / 2, len, len + 1, len + 9})
                EXPECT_EQ(strnlenU16(buf + start, n), std::min(n, len)) << start << " " << len << " " << n;
            std::memset(bytes, 'x', sizeof bytes);
            bytes[start + len] = 0;
            for (size_t n : {size_t(0), len / 2, len, len + 1, len + 9})
                EXPECT_EQ(strnlenRFB(bytes + start, n), std::min(n, len));
            // Source and destination offsets vary independently, giving all 64 pairs of alignments
            // for the copies.
            for (size_t dstart = 0; dstart < 8; ++dstart) {
                alignas(16) VUN_UTF16 d[64];
                std::fill(std::begin(d), std::end(d), kSentinel);
                strcpyU16(d + dstart, buf + start);
                EXPECT_EQ(U16(d + dstart), U16(buf + start));
                EXPECT_EQ(d[dstart + len + 1], kSentinel);  // nothing stored past the terminator
                std::fill(std::begin(d), std::end(d), kSentinel);
                EXPECT_EQ(strcpy_sU16(d + dstart, 30, buf + start), 0);
                EXPECT_EQ(d[dstart + len + 1], kSentinel);
            }
        }
    }
}

TEST(WordScan, UnitsThatLookLikeZeroInAWord) {
    // 0x0001/0x8000 pairs make the word test fire where no unit is 0.
    const VUN_UTF16 tricky[] = {0x0100, 0x8000, 0x0001, 0xFFFF, 0x8001, 0x0001, 0x8000, 0x0100, 0x00FF, 0};
    // The shift moves each of these units through the positions of a word, as a false hit may
    // depend on its place and its neighbours.
    for (size_t start = 0; start < 8; ++start) {
        alignas(16) VUN_UTF16 buf[32];
        std::copy(std::begin(tricky), std::end(tricky), buf + start);
        EXPECT_EQ(strlenU16(buf + start), 9u);
    }
}

TEST(WordScan, HeapStringsEndingAtTheAllocation) {
    // Under AddressSanitizer this shows the scans stay within their word.
    for (size_t len = 0; len < 20; ++len) {
        // The block has exactly len + 1 units, so the terminator is the last thing in it.
        auto* p = static_cast<VUN_UTF16*>(std::malloc((len + 1) * sizeof(VUN_UTF16)));
        memsetU16(p, u'y', len);
        p[len] = 0;
        EXPECT_EQ(strlenU16(p), len);
        // The limit reaches past the allocation here; the scan has to end at the terminator
        // instead of reading on to the limit.
        EXPECT_EQ(strnlenU16(p, len + 5), len);
        VUN_UTF16* copy = strdupU16(p);
        EXPECT_EQ(strcmpU16(copy, p), 0);
        std::free(copy);
        std::free(p);
    }
}

TEST(Unbounded, CopyAppendFillDuplicate) {
    VUN_UTF16 d[16];
    EXPECT_EQ(strcpyU16(d, u"ab"), d);
    EXPECT_EQ(strcatU16(d, u"cd"), d);
    EXPECT_EQ(U16(d), u"abcd");
    // Only the low 16 bits of the fill value are stored, and no terminator is added, hence the
    // check of just three units below.
    EXPECT_EQ(memsetU16(d, 0x10000 | u'z', 3), d);
    EXPECT_EQ(U16(d, 3), u"zzz");
    VUN_UTF16 src[] = u"12345";
    // Source and destination overlap by three units: 1 to 4 move up one place and the first 1
    // stays, giving 11234.
    EXPECT_EQ(memmoveU(src + 1, src, 4), src + 1);
    EXPECT_EQ(U16(src), u"11234");
    VUN_UTF16* m = callocU(2, 3);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(memcmpU16(m, U16(6, 0).data(), 6), 0);
    m = reallocU(m, 10);
    ASSERT_NE(m, nullptr);
    std::free(m);
    EXPECT_EQ(mallocU(SIZE_MAX), nullptr);
    // A unit count whose bytes overflow is refused, not wrapped to a small block.
    const size_t wraps = SIZE_MAX / sizeof(VUN_UTF16) + 1;
    // With a 64-bit size_t wraps is 2^63 units. Their 2^64 bytes would come out as 0, and an
    // allocation of 0 bytes could succeed.
    EXPECT_EQ(mallocU(wraps), nullptr);
    EXPECT_EQ(callocU(1, wraps), nullptr);
    EXPECT_EQ(reallocU(nullptr, wraps), nullptr);
}

// Delimiters before a token are skipped and a run of them counts as one, so "a,,b" has no empty
// token. How the saved pointer ends depends on what follows the last token, and the two texts show
// both ways.
TEST(Tokenise, ReentrantEndsWithEinval) {
    VUN_UTF16 text[] = u"  a,,b ";
    VUN_UTF16* saved = nullptr;
    EXPECT_EQ(U16(strtok_rU16(text, u" ,", &saved)), u"a");
    EXPECT_EQ(U16(strtok_rU16(nullptr, u" ,", &saved)), u"b");
    ASSERT_NE(saved, nullptr);
    // The space after b was taken as its end, so the saved position is the terminator behind it.
    // The next call finds nothing there, returns null and sets the saved pointer to null.
    EXPECT_EQ(*saved, 0);
    EXPECT_EQ(strtok_rU16(nullptr, u" ,", &saved), nullptr);
    EXPECT_EQ(saved, nullptr);
    errno = 0;
    // With neither a text nor a saved position there is nothing to continue, which is the case
    // that sets EINVAL.
    EXPECT_EQ(strtok_rU16(nullptr, u" ,", &saved), nullptr);
    EXPECT_EQ(errno, EINVAL);

    VUN_UTF16 tight[] = u"a,,b";
    saved = nullptr;
    EXPECT_EQ(U16(strtok_rU16(tight, u",", &saved)), u"a");
    EXPECT_EQ(U16(strtok_rU16(nullptr, u",", &saved)), u"b");
    // Here b runs up to the terminator with no delimiter after it, so the saved pointer is null at
    // once and the very next call gives EINVAL.
    EXPECT_EQ(saved, nullptr);
    errno = 0;
    EXPECT_EQ(strtok_rU16(nullptr, u",", &saved), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Tokenise, ByteTwin) {
    // The text has to be a writable array, because tokens are ended by writing a 0 into it.
    char text[] = "  a,,b ";
    char* saved = nullptr;
    EXPECT_STREQ(strtok_rRFB(text, " ,", &saved), "a");
    EXPECT_STREQ(strtok_rRFB(nullptr, " ,", &saved), "b");
    EXPECT_EQ(strtok_rRFB(nullptr, " ,", &saved), nullptr);
    errno = 0;
    EXPECT_EQ(strtok_rRFB(nullptr, " ,", &saved), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// strtokU16 keeps its position between calls by itself. A new text without a single token returns
// null and does not replace that position, so the first array must still be alive when the scan
// goes on.
TEST(Tokenise, SavedPositionKeptWhenOnlyDelimitersRemain) {
    VUN_UTF16 first[] = u"x;y";
    EXPECT_EQ(U16(strtokU16(first, u";")), u"x");
    VUN_UTF16 commas[] = u",,,";
    EXPECT_EQ(strtokU16(commas, u","), nullptr);
    EXPECT_EQ(U16(strtokU16(nullptr, u";")), u"y");  // continues the first text
    EXPECT_EQ(strtokU16(nullptr, u";"), nullptr);
}

TEST(Tokenise, EachThreadHasItsOwnPosition) {
    // Each thread cuts up its own copy of the text, so the only thing the two could share is the
    // position inside strtokU16.
    auto run = [](U16 text, std::vector<U16>* out) {
        std::vector<VUN_UTF16> buf(text.begin(), text.end());
        buf.push_back(0);
        for (VUN_UTF16* t = strtokU16(buf.data(), u" "); t; t = strtokU16(nullptr, u" ")) {
            out->push_back(t);
            // Giving way after each token makes it likely that the calls interleave; a position
            // common to both threads would then mix their tokens.
            std::this_thread::yield();
        }
    };
    std::vector<U16> a, b;
    std::thread ta(run, U16(u"a1 a2 a3 a4 a5"), &a), tb(run, U16(u"b1 b2 b3"), &b);
    // Both threads must have ended before a and b are read, as they fill them without a lock.
    ta.join();
    tb.join();
    EXPECT_EQ(a, (std::vector<U16>{u"a1", u"a2", u"a3", u"a4", u"a5"}));
    EXPECT_EQ(b, (std::vector<U16>{u"b1", u"b2", u"b3"}));
}

}  // namespace
