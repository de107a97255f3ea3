// The length of a text's first character by the page's major number, against
// golden cases and ICU's decoders on valid and cut text.
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <random>
#include <string>
#include <vector>

#include "codepage/conv_queries.h"
#include "codepage/cptest_conv.h"

namespace {

using U16 = std::u16string;
using Bytes = std::vector<uint8_t>;

// One call and its answer: a is the number of bytes offered, want the length expected. want may
// exceed a, which says how long the character would be if it were complete.
struct Fast {
    int major;
    Bytes bytes;
    int a, want;
};

TEST(FastLength, Goldens) {
    // An answer larger than the input asks for more bytes, 0 means no character can start here. In
    // GB18030, 81 alone gives 2, 81 30 gives 4 because the second byte decides, and 81 30 41 30
    // falls back to 1 because the third byte breaks the pattern. In UTF-16 the high byte decides:
    // D8 alone gives 4 in big-endian order, while 3D alone gives 2 in little-endian order, where
    // the high byte has not arrived yet. The intro F8 FD counts 6 from five bytes on, but 2 with
    // four.
    const Fast cases[] = {
        {NLS_shiftJIS, {0x88}, 1, 2},
        {NLS_shiftJIS, {0x88, 0x20}, 2, 1},
        {NLS_shiftJIS, {0xB1}, 1, 1},
        {NLS_shiftJIS, {0xFF, 0xFF}, 2, 2},
        {NLS_UTF_16h, {0xD8, 0x3D, 0xDE, 0x00}, 4, 4},
        {NLS_UTF_16h, {0xDC, 0x00}, 2, 0},
        {NLS_UTF_16h, {0xF8, 0xFD, 0x00, 0x41, 0x00, 0x42}, 6, 6},
        {NLS_UTF_16h, {0xF8, 0xFD, 0x00, 0x41, 0x00}, 5, 6},
        {NLS_UTF_16h, {0xF8, 0xFD, 0x00, 0x41}, 4, 2},
        {NLS_UTF_16h, {0xF8, 0xFC, 0x25, 0x00}, 4, 4},
        {NLS_UTF_16h, {0x00, 0x41}, 2, 2},
        {NLS_UTF_16h, {0xD8}, 1, 4},
        {NLS_UTF_16l, {0x3D, 0xD8, 0x00, 0xDE}, 4, 4},
        {NLS_UTF_16l, {0x00, 0xDC}, 2, 0},
        {NLS_UTF_16l, {0xFD, 0xF8, 0x41, 0x00, 0x42, 0x00}, 6, 6},
        {NLS_UTF_16l, {0xFC, 0xF8, 0x00, 0x25}, 4, 4},
        {NLS_UTF_16l, {0x3D}, 1, 2},
        {NLS_18030_Ch, {0x81, 0x30, 0x81, 0x30}, 4, 4},
        {NLS_18030_Ch, {0x81, 0x30}, 2, 4},
        {NLS_18030_Ch, {0x81, 0x40}, 2, 2},
        {NLS_18030_Ch, {0x41}, 1, 1},
        {NLS_18030_Ch, {0x81, 0x30, 0x41, 0x30}, 4, 1},
        {NLS_18030_Ch, {0x81}, 1, 2},
        {NLS_UTF_8, {0xC3, 0xA9}, 2, 2},
        {NLS_UTF_8, {0x80}, 1, 0},
        {NLS_UTF_8, {0xF4, 0x8F, 0xBF, 0xBF}, 4, 4},
        {NLS_UTF_8, {0xFC}, 1, 6},
        {NLS_UTF_8, {0xFE}, 1, 0},
        // Each bound of the first byte's classes.
        {NLS_UTF_8, {0x7F}, 1, 1},
        {NLS_UTF_8, {0xBF}, 1, 0},
        {NLS_UTF_8, {0xC0}, 1, 2},
        {NLS_UTF_8, {0xDF}, 1, 2},
        {NLS_UTF_8, {0xE0}, 1, 3},
        {NLS_UTF_8, {0xEF}, 1, 3},
        {NLS_UTF_8, {0xF0}, 1, 4},
        {NLS_UTF_8, {0xF7}, 1, 4},
        {NLS_UTF_8, {0xF8}, 1, 5},
        {NLS_UTF_8, {0xFB}, 1, 5},
        {NLS_UTF_8, {0xFD}, 1, 6},
        {NLS_UTF_8, {0xFF}, 1, 0},
        {NLS_GOF_A, {0x23}, 1, 4},
        {NLS_GOF_A, {0x40}, 1, 5},
        {NLS_GOF_A, {0x5E}, 1, 6},
        {NLS_GOF_A, {0x41}, 1, 1},
        {NLS_GOF_E, {0x7B}, 1, 4},
        {NLS_GOF_E, {0xB5}, 1, 5},
        {NLS_GOF_E, {0x5F}, 1, 6},
        {NLS_HK_PUA_Ch, {0x81, 0x40}, 2, 2},
        {NLS_HK_PUA_Ch, {0x81, 0x3F}, 2, 1},
        {NLS_AsianUni, {0x81}, 1, 2},
        {NLS_GBK_Ch, {0x80, 0x40}, 2, 1},
        {NLS_corea, {0x90}, 1, 1},
        {NLS_corea, {0xA0}, 1, 2},
        {NLS_corea, {0x90, 0x41}, 2, 2},
        {NLS_2312_80_Ch, {0xB0, 0x41}, 2, 1},
        {NLS_2312_80_Ch, {0xB0}, 1, 2},
        {NLS_shiftJIS_L1, {0xE0, 0x40}, 2, 1},
        {NLS_shiftJIS_L1, {0x88, 0xFD}, 2, 1},
        {NLS_tradiCh_sJIS_L1, {0xA4, 0x40}, 2, 2},
        {NLS_tradiCh_sJIS_L1, {0x88, 0xFD}, 2, 1},
        {NLS_simplCh_sJIS_L1, {0xA0}, 1, 1},
        {NLS_simplCh_sJIS_L1, {0xB0, 0xA1}, 2, 2},
        {NLS_corea_sJIS_L1, {0x81, 0x40}, 2, 2},
        {NLS_EUC, {0xB0}, 1, 0},
        {NLS_EUC, {0xB0, 0xA1}, 2, 2},
        {NLS_JIS, {0x1B, 0x28, 0x4A}, 3, 3},
        {NLS_UCS_2l, {0x41}, 1, 2},
        {NLS_UCS_4h, {0}, 1, 4},
        {NLS_VUN16, {0}, 1, 2},
        {NLS_not, {0x41}, 1, 0},
        {NLS_HK_U31_Ch, {0x81, 0x40}, 2, 0},
        {99, {0x41}, 1, 0},
    };
    for (const auto& c : cases) {
        // A heap copy of exactly the given bytes, so that a read past the end leaves the
        // allocation and a memory checker can catch it.
        std::vector<unsigned char> exact(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(duviFastLengthOf1stChar(exact.data(), c.a, c.major), c.want)
            << c.major << " " << cptest::narrow(U16(c.bytes.begin(), c.bytes.end()));
    }
    // With no bytes the answer must come before the pointer is used, which is why a null pointer
    // is passed for each major from 0 to 63, known or not.
    for (int major = 0; major < 64; ++major) EXPECT_EQ(duviFastLengthOf1stChar(nullptr, 0, major), 0);
}

// Every major: the longest character of each named one, 0 for the others.
TEST(FastLength, MaxLengths) {
    // Majors that the lists below do not name keep 0, so a newly supported major has to be entered
    // here.
    std::vector<int> want(64, 0);
    want[1] = 3;
    want[2] = 8;
    for (int m : {3, 4, 5, 6, 7, 10, 14, 19, 25, 30, 34, 35, 36, 39}) want[m] = 2;
    for (int m : {11, 13, 15, 16, 29}) want[m] = 4;
    for (int m : {12, 20, 21}) want[m] = 6;
    // Starts at -1 to cover a negative major; the condition on m keeps that value from indexing
    // the vector.
    for (int m = -1; m < 64; ++m) EXPECT_EQ(NLS_max_length_of_char(m), m < 0 ? 0 : want[m]) << m;
}

// On valid text the length equals what ICU's getNextUChar consumes; every cut
// of a character answers 0 or more than the bytes given, reading none beyond.
TEST(FastLength, AgainstIcuOnValidAndCutText) {
    // Pairs a major number with the name of the ICU converter that serves as its reference.
    struct Case {
        int major;
        const char* icu;
    } cases[] = {
        {NLS_shiftJIS, "ibm-943_P15A-2003"}, {NLS_GBK_Ch, "GBK"},       {NLS_tradiCh, "windows-950"},
        {NLS_corea, "windows-949"},          {NLS_18030_Ch, "GB18030"}, {NLS_UTF_8, "UTF-8"},
        {NLS_UTF_16h, "UTF-16BE"},           {NLS_UTF_16l, "UTF-16LE"}, {NLS_EUC, "EUC-JP"},
    };
    // The fixed seed produces the same text in each run, so a failure can be repeated.
    std::mt19937 rnd(35);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.icu);
        UErrorCode e = U_ZERO_ERROR;
        UConverter* cnv = ucnv_open(c.icu, &e);
        ASSERT_TRUE(U_SUCCESS(e));
        // With the stop callback a code point that the page lacks becomes an error and is skipped
        // below. ICU's default would write a substitution character, and the text would lose its
        // intended mix.
        ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
        // Text of code points the page encodes: ASCII, CJK, kana, hangul,
        // and beyond the BMP for the pages that reach it.
        Bytes text;
        // Counts accepted characters, not attempts, so pages that encode few of the ranges still
        // reach 3000.
        int chars = 0;
        while (chars < 3000) {
            // The five ranges are 20 to 7E, 4E00 to 9DFF, 3041 to 309E, AC00 to D7A3 and 10000 to
            // 2FFFF. None touches the surrogates, so each value is a valid code point.
            const int pick = static_cast<int>(rnd() % 5);
            UChar32 u = pick == 0   ? 0x20 + rnd() % 0x5F
                        : pick == 1 ? 0x4E00 + rnd() % 0x5000
                        : pick == 2 ? 0x3041 + rnd() % 0x5E
                        : pick == 3 ? 0xAC00 + rnd() % 0x2BA4
                                    : 0x10000 + rnd() % 0x20000;
            // The icon and frame intros are read as the engine's own sequences.
            if (u == 0xF8FD || u == 0xF8FC) continue;
            UChar buf[2];
            int n = 0;
            U16_APPEND_UNSAFE(buf, n, u);
            char out[8];
            // ICU functions return at once when they are handed a failure code, so the code left
            // by a rejected character must be cleared before the next one.
            e = U_ZERO_ERROR;
            ucnv_resetFromUnicode(cnv);
            const int len = ucnv_fromUChars(cnv, out, sizeof out, buf, n, &e);
            // 0x8F (three-byte EUC-JP) counts as a single byte.
            if (U_FAILURE(e) || len <= 0 || (c.major == NLS_EUC && len == 3)) continue;
            text.insert(text.end(), out, out + len);
            ++chars;
        }
        ucnv_resetToUnicode(cnv);
        const char* p = reinterpret_cast<const char*>(text.data());
        const char* end = p + text.size();
        while (p < end) {
            const char* start = p;
            e = U_ZERO_ERROR;
            // Moves p past one character; the distance from start is the reference length.
            ucnv_getNextUChar(cnv, &p, end, &e);
            ASSERT_TRUE(U_SUCCESS(e));
            const int consumed = static_cast<int>(p - start);
            const auto* at = reinterpret_cast<const unsigned char*>(start);
            // The whole remaining text is offered, so the following characters must not influence
            // the answer.
            const int avail = static_cast<int>(end - start);
            ASSERT_EQ(duviFastLengthOf1stChar(at, avail, c.major), consumed) << (at - text.data());
            // Tries each proper prefix of the character. Single-byte characters have none and skip
            // the loop.
            for (int a = 1; a < consumed; ++a) {
                std::vector<unsigned char> cut(at, at + a);
                const int got = duviFastLengthOf1stChar(cut.data(), a, c.major);
                // A Korean lead below 0xA0 alone is left to the T1 tables (1).
                if (c.major == NLS_corea && a == 1 && at[0] < 0xA0) {
                    EXPECT_EQ(got, 1);
                    continue;
                }
                // A prefix must not be taken for a complete character: a four-byte UTF-8 character
                // cut to 3 bytes may answer 4 or 0, but not 1, 2 or 3.
                EXPECT_TRUE(got == 0 || got > a) << "cut to " << a << " answered " << got;
            }
        }
        ucnv_close(cnv);
    }
}

}  // namespace
