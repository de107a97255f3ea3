// Network field copies: the edge cases as tables, the bytes against ICU, the
// per-thread scratch rings and a fuzz over exactly-sized buffers.
#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <malloc.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/netfield.h"

namespace {

using U16 = std::u16string;

// Destinations are filled with this before each call, so a byte the copy leaves alone shows up as
// '#' in the expected text.
constexpr char kMarkByte = '#';

// One call and its whole outcome. srcLen is passed separately from src, so a row can give a length
// shorter than the text, a negative one or kNetWholeText.
struct UcToNetCase {
    const char* name;
    U16 src;
    int srcLen;
    int dstSize;
    // With zt a single NUL follows the text and the rest stays untouched. Blanks fill the field
    // only when both zt and sab are false.
    bool zt;
    bool sab;
    // In these rows 0 is success, 32 a text cut to fit, 512 a source ending inside a character,
    // and 2048 an unpaired surrogate or a negative length.
    int rc;
    std::string out;  // the whole destination afterwards
    // Blanks and the NUL count here: ABC in a field of 8 gives 8 when padded and 4 when
    // terminated.
    int len;          // -1: outLen untouched
};

TEST(NetCopy, UcToNet) {
    // Expected texts holding a NUL carry an explicit length, since a plain literal would end at
    // the NUL. In "cut before a whole character" the NUL reserves one of 4 bytes, ab takes two,
    // and the three-byte euro sign no longer fits, so the last byte stays '#'.
    const UcToNetCase cases[] = {
        {"padded", u"ABC", 3, 8, false, false, 0, "ABC     ", 8},
        {"terminated", u"ABC", 3, 8, true, false, 0, std::string("ABC\0####", 8), 4},
        {"stop at blank", u"AB CD", 5, 8, false, true, 0, "AB######", 2},
        {"cut and terminated", u"ABCDEF", 6, 4, true, false, 32, std::string("ABC\0", 4), 4},
        {"cut before a whole character", u"ab\u20AC", 3, 4, true, false, 32, std::string("ab\0#", 4), 3},
        {"cut and padded", u"ABCDEF", 6, 4, false, false, 32, "ABCD", 4},
        {"nul passes without flags", U16(u"A\0B", 3), 3, 4, false, false, 0, std::string("A\0B ", 4), 4},
        {"whole text up to the nul", u"XY", kNetWholeText, 4, false, false, 0, "XY  ", 4},
        {"unpaired surrogate",
         u"A\xDC00"
         u"B",
         3, 4, false, false, 2048, "A###", -1},
        {"lead surrogate at the end", u"A\xD800", 2, 4, false, false, 512, "A###", -1},
        {"negative length", u"ABC", -1, 4, false, false, 2048, "####", -1},
        {"field ends before the nul", u"ABCD", 2, 4, true, false, 0, std::string("AB\0#", 4), 3},
        {"multibyte", u"\u00E9\u20AC\U0001F600", 4, 10, true, false, 0,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + std::string(1, '\0'), 10},
    };
    for (const UcToNetCase& c : cases) {
        std::string dst(static_cast<size_t>(c.dstSize), kMarkByte);
        int len = -1;
        EXPECT_EQ(UtilCpyUcToNet(dst.data(), &len, c.dstSize, c.src.c_str(), c.srcLen, c.zt, c.sab), c.rc)
            << c.name;
        EXPECT_EQ(dst, c.out) << c.name;
        EXPECT_EQ(len, c.len) << c.name;
    }
}

// The reverse direction has its own rules: sizes and lengths are in UTF-16 units, the NUL is never
// part of len, and without flags the rest of the destination is left alone instead of padded.
struct NetToUcCase {
    const char* name;
    std::string src;
    int srcLen;
    int dstSize;
    bool zt;
    bool sab;
    int rc;
    U16 out;
    int len;
};

TEST(NetCopy, NetToUc) {
    const NetToUcCase cases[] = {
        {"trailing nul not counted", std::string("AB\0", 3), 3, 4, false, false, 0, U16(u"AB\0#", 4), 2},
        {"lone nul not counted", std::string("\0", 1), 1, 2, false, false, 0, U16(u"\0#", 2), 0},
        {"terminated", "AB", 2, 4, true, false, 0, U16(u"AB\0#", 4), 2},
        {"stop at blank", "AB CD", 5, 4, false, true, 0, u"AB##", 2},
        {"invalid byte", "A\xC3(", 3, 4, false, false, 0, u"A\uFFFD(#", 3},
        {"cut", "ABCDE", 5, 3, true, false, 32, U16(u"AB\0", 3), 2},
        {"character cut at the end", "AB\xE2\x82", 4, 4, true, false, 512, u"AB##", -1},
        {"whole text", "XY", kNetWholeText, 4, true, false, 0, U16(u"XY\0#", 4), 2},
        {"negative length", "XY", -2, 4, true, false, 2048, u"####", -1},
        {"no padding", "A", 1, 3, false, false, 0, u"A##", 1},
        {"field ends before the nul", "ABCD", 2, 4, true, false, 0, U16(u"AB\0#", 4), 2},
        {"empty field", "", 0, 2, false, false, 0, u"##", 0},
    };
    for (const NetToUcCase& c : cases) {
        // A NUL unit just before the destination must not count.
        U16 buf = U16(1, u'\0') + U16(static_cast<size_t>(c.dstSize), u'#');
        // The copy sees only the units after the guard, so looking back from an empty result would
        // land on that NUL. The comparison below drops the guard again with substr(1).
        VUN_UTF16* dst = buf.data() + 1;
        int len = -1;
        EXPECT_EQ(UtilCpyNetToUc(dst, &len, c.dstSize, c.src.c_str(), c.srcLen, c.zt, c.sab), c.rc) << c.name;
        EXPECT_EQ(buf.substr(1), c.out) << c.name;
        EXPECT_EQ(len, c.len) << c.name;
    }
}

// Random text of units, pairs and (rarely) lone surrogates.
U16 randomUnits(std::mt19937& rng, size_t n, bool lone) {
    U16 s;
    // A pair adds two units at once, so the result can be one unit longer than n. Callers must
    // take the real size or trim it.
    while (s.size() < n) {
        switch (rng() % 5) {
            case 0:
                // The first three cases cover the UTF-8 widths: 0x20 to 0x7E take one byte, 0x80
                // to 0x7FF two, and 0xE000 to 0xFFFF three. The pairs below take four.
                s += static_cast<char16_t>(0x20 + rng() % 0x5F);
                break;
            case 1:
                s += static_cast<char16_t>(0x80 + rng() % 0x780);
                break;
            case 2:
                s += static_cast<char16_t>(0xE000 + rng() % 0x2000);
                break;
            case 3:
                s += static_cast<char16_t>(0xD800 + rng() % 0x400);
                s += static_cast<char16_t>(0xDC00 + rng() % 0x400);
                break;
            default:
                // A low surrogate here is always unpaired, because lead surrogates are only ever
                // added together with their partner.
                s += lone && rng() % 8 == 0 ? static_cast<char16_t>(0xDC00) : u'z';
        }
    }
    return s;
}

TEST(NetCopy, AgainstIcu) {
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        U16 src = randomUnits(rng, rng() % 40, round % 3 == 0);
        int n = static_cast<int>(src.size());
        // Four bytes per unit plus the NUL is always enough: a single unit needs at most three
        // bytes and a pair needs four for its two units. Neither converter can therefore fail for
        // lack of room.
        std::string ours(static_cast<size_t>(4 * n + 1), kMarkByte);
        int len = -1;
        int rc = UtilCpyUcToNet(ours.data(), &len, 4 * n + 1, src.data(), n, true, false);
        std::string icu(static_cast<size_t>(4 * n + 1), kMarkByte);
        int32_t icuLen = 0;
        UErrorCode err = U_ZERO_ERROR;
        u_strToUTF8(icu.data(), 4 * n + 1, &icuLen, src.data(), n, &err);
        if (U_FAILURE(err)) {
            // With ample room, ICU fails only on an unpaired surrogate, which must be reported
            // here as 2048.
            EXPECT_EQ(rc, 2048) << round;
            continue;
        }
        ASSERT_EQ(rc, 0) << round;
        // Our length includes the terminator and ICU's does not.
        ASSERT_EQ(len, icuLen + 1);
        ASSERT_EQ(ours.substr(0, static_cast<size_t>(icuLen)), icu.substr(0, static_cast<size_t>(icuLen)));

        // And back: the valid bytes give the same units as ICU's substituting reader.
        U16 back(static_cast<size_t>(n + 1), u'#');
        ASSERT_EQ(UtilCpyNetToUc(back.data(), &len, n + 1, icu.data(), icuLen, true, false), 0);
        ASSERT_EQ(U16(back.data(), static_cast<size_t>(len)), src);
    }
    // These are a lead byte without its trail byte, a stray trail byte, a byte that never occurs
    // in UTF-8, a sequence cut at the end, and a three-byte sequence broken after its lead.
    const std::string invalid[] = {"\xC3\x28", "a\x80z", "\xFE", "\xC3", "x\xE2\x28\xA1y"};
    for (const std::string& bytes : invalid) {
        int n = static_cast<int>(bytes.size());
        U16 ours(static_cast<size_t>(n + 1), u'#');
        int len = -1;
        UtilCpyNetToUc(ours.data(), &len, n + 1, bytes.data(), n, true, false);
        U16 icu(static_cast<size_t>(n + 1), u'#');
        int32_t icuLen = 0;
        UErrorCode err = U_ZERO_ERROR;
        u_strFromUTF8WithSub(icu.data(), n + 1, &icuLen, bytes.data(), n, 0xFFFD, nullptr, &err);
        if (bytes == "\xC3") {
            EXPECT_EQ(len, -1);  // a character cut at the end is the converter's 512
            // Going on would turn the len of -1 into a huge size_t for the string constructor.
            continue;
        }
        EXPECT_EQ(U16(ours.data(), static_cast<size_t>(len)), U16(icu.data(), static_cast<size_t>(icuLen)))
            << bytes;
    }
}

// Results live in ten slots per thread, so a returned pointer keeps its text only until the tenth
// later call on that thread. Results 0 to 9 are distinct from the first, and result 10 overwrites
// it.
TEST(ScratchRing, EleventhCallReusesTheFirstSlot) {
    std::vector<VUN_UTF16*> results;
    for (int i = 0; i < 11; ++i) results.push_back(UtilConvNetToUc("ABCDEFGH", 8, true, false));
    for (int i = 1; i < 10; ++i) EXPECT_NE(results[i], results[0]);
    EXPECT_EQ(results[10], results[0]);
    EXPECT_EQ(U16(results[10]), u"ABCDEFGH");
    // Empty fields take their slots too: ten calls later the first slot again.
    VUN_UTF16* first = UtilConvNetToUc("ABCDEFGH", 8, true, false);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(UtilConvNetToUc("", 0, true, false)[0], 0);
    EXPECT_EQ(UtilConvNetToUc("ABCDEFGH", 8, true, false), first);
    VUN_UTF16* other = nullptr;
    // A new thread has its own ring, so its slot must differ from all those held here. Only the
    // pointer value is compared, as the text is not read after the thread has ended.
    std::thread([&] { other = UtilConvNetToUc("ABCDEFGH", 8, true, false); }).join();
    for (VUN_UTF16* r : results) EXPECT_NE(other, r);
}

TEST(ScratchRing, WholeTextsAndFailures) {
    // Non-ASCII text comes back whole.
    char* net = UtilConvUcToNet(u"\u20AC\u20AC\u20AC", 3, true, false);
    EXPECT_STREQ(net, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");
    net = UtilConvUcToNet(u"AB", 2, false, false);
    // Without flags there is no NUL to stop at, so the result is read by count: two characters and
    // five blanks.
    EXPECT_EQ(std::string(net, 7), "AB     ");
    // A character cut at the end of the field keeps the text before it.
    EXPECT_EQ(U16(UtilConvNetToUc("AB\xE2\x82", 4, true, false)), u"AB");
    // Failures return an empty string, not null. The valid A before the bad unit is dropped too,
    // whereas the copy function leaves it in the destination.
    EXPECT_STREQ(UtilConvUcToNet(u"A\xDC00", 2, true, false), "");
    EXPECT_STREQ(UtilConvUcToNet(u"AB", -1, true, false), "");
    EXPECT_EQ(U16(UtilConvNetToUc("AB", -1, true, false)), u"");
    EXPECT_EQ(U16(UtilConvNetToUc("HOST  ", 6, true, true)), u"HOST");
    // An empty field without flags is one blank of padding.
    EXPECT_EQ(UtilConvUcToNet(u"", 0, false, false)[0], ' ');
}

// A slot is shrunk to the exact need only when it holds more than 1000 units
// beyond it.
TEST(ScratchRing, SlotShrinksOnlyWhenFarTooLarge) {
    const std::string big(2000, 'a');
    struct Case {
        int len;
        bool shrunk;
    } cases[] = {{1000, false}, {999, true}};
    // The slot holds 2001 units. A text of 1000 needs 1001 with its NUL, leaving exactly 1000
    // spare, so the slot stays; a text of 999 needs 1000, leaving 1001 spare, so it shrinks.
    for (const Case& c : cases) {
        // A fresh thread starts with an unused ring, so slot sizes left by other tests or by the
        // previous case cannot affect the result.
        std::thread([&] {
            VUN_UTF16* first = UtilConvNetToUc(big.c_str(), 2000, true, false);  // 2001 units
            for (int i = 0; i < 9; ++i) UtilConvNetToUc("A", 1, true, false);
            VUN_UTF16* again = UtilConvNetToUc(big.c_str(), c.len, true, false);  // the first slot
            // The allocator may round a block up but never below the request, so fewer usable
            // bytes than 2001 units proves that the slot was shrunk.
            const size_t usable = malloc_usable_size(again);
            EXPECT_EQ(usable < 2001 * sizeof(VUN_UTF16), c.shrunk) << c.len << ": " << usable;
            // The address is checked only for the kept slot, since shrinking may move the block.
            if (!c.shrunk) {
                EXPECT_EQ(again, first);
            }
            EXPECT_EQ(U16(again), U16(static_cast<size_t>(c.len), u'a'));
        }).join();
    }
}

// Any length or size from a record, within buffers of exactly the sizes given.
TEST(NetCopy, FuzzStaysInsideTheBuffers) {
    std::mt19937 rng(5);
    for (int round = 0; round < 4000; ++round) {
        size_t n = rng() % 12;
        U16 units = randomUnits(rng, n, true);
        // Trimming can split a final pair, which adds texts ending in a lead surrogate.
        units.resize(n);
        std::string bytes(n, 'a');
        // About a third of the bytes are 0x80 or above, mostly malformed sequences. The others are
        // A, a blank or a NUL, picked by indexing the literal.
        for (char& b : bytes) b = static_cast<char>(rng() % 3 == 0 ? 0x80 + rng() % 0x80 : "A \0"[rng() % 3]);
        std::unique_ptr<VUN_UTF16[]> u(new VUN_UTF16[n + 1]);
        std::unique_ptr<char[]> b(new char[n + 1]);
        std::copy(units.begin(), units.end(), u.get());
        std::copy(bytes.begin(), bytes.end(), b.get());
        // The terminators are needed for kNetWholeText, which reads up to the first NUL instead of
        // a given count.
        u[n] = 0;
        b[n] = 0;
        // Explicit lengths run from -4 to n and never beyond the text, because a larger one would
        // make the call read past the source by contract.
        int srcLen = rng() % 5 == 0 ? -static_cast<int>(rng() % 5) : static_cast<int>(rng() % (n + 1));
        if (rng() % 7 == 0) srcLen = kNetWholeText;
        int dstSize = static_cast<int>(rng() % 14);
        bool zt = rng() % 2 == 0;
        bool sab = rng() % 2 == 0;
        std::unique_ptr<char[]> d8(new char[static_cast<size_t>(dstSize) + 1]);
        std::unique_ptr<VUN_UTF16[]> d16(new VUN_UTF16[static_cast<size_t>(dstSize) + 1]);
        int len = -1;
        UtilCpyUcToNet(d8.get(), &len, dstSize, u.get(), srcLen, zt, sab);
        // A failed call may leave len at -1, which passes as well; what matters is that no length
        // exceeds the destination, including a size of 0.
        EXPECT_LE(len, dstSize);
        len = -1;
        UtilCpyNetToUc(d16.get(), &len, dstSize, b.get(), srcLen, zt, sab);
        EXPECT_LE(len, dstSize);
        UtilConvUcToNet(u.get(), srcLen, zt, sab);
        UtilConvNetToUc(b.get(), srcLen, zt, sab);
    }
}

}  // namespace
