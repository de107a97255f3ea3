// The class pointers and the case functions against real things: ICU linked
// into this program, and glibc's wide and 8-bit functions. Loading happens in
// child processes.
#include <gtest/gtest.h>
#include <strings.h>
#include <unicode/uchar.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <random>
#include <string>
#include <vector>

#include "runtime/child_process.h"
#include "runtime/icuload_internal.h"
#include "runtime/ucase.h"
#include "runtime/uctype.h"

namespace {

using vuntest::Child;
using vuntest::inChild;

// The child counts disagreements in bad and prints three numbers. The parent judges only that
// text, so a single wrong unit turns the leading 0 into another count.
TEST(ClassPointers, MatchIcuForEveryUnit) {
    const Child c = inChild([] {
        int bad = 0;
        for (int32_t u = 0; u <= 0xFFFF; ++u) {
            // Both sides are reduced to zero or nonzero first, because a class function may answer
            // yes with any nonzero value. Raw comparison would count 1 against 4 as a mismatch.
            bad += (isalnumU(u) != 0) != (u_isalnum(u) != 0);
            bad += (isalphaU(u) != 0) != (u_isalpha(u) != 0);
            bad += (iscntrlU(u) != 0) != (u_iscntrl(u) != 0);
            bad += (islowerU(u) != 0) != (u_islower(u) != 0);
            bad += (isprintU(u) != 0) != (u_isprint(u) != 0);
            bad += (isspaceU(u) != 0) != (u_isspace(u) != 0);
            bad += (isupperU(u) != 0) != (u_isupper(u) != 0);
            bad += tolowerU(u) != u_tolower(u);
            bad += toupperU(u) != u_toupper(u);
            // The left side is not reduced here, so isgraphU must answer exactly 0 or 1. U+00A0 is
            // printable to ICU and counts as graphic here, although u_isgraph would reject it.
            bad += isgraphU(u) != (u_isprint(u) && u != 0x20);
            // Punctuation is whatever prints and is neither alphanumeric nor U+0020, so '+'
            // belongs to it, which u_ispunct leaves out as a symbol.
            bad += ispunctU(u) != (u_isprint(u) && !u_isalnum(u) && u != 0x20);
        }
        // The dynamic loader hands back the very library linked here.
        const bool same = reinterpret_cast<void*>(toupperU.get()) == reinterpret_cast<void*>(&u_toupper) &&
                          reinterpret_cast<void*>(tolowerU.get()) == reinterpret_cast<void*>(&u_tolower);
        printf("%d %d %d", bad, same, vun::icu::binding() == vun::icu::Binding::Icu);
    });
    EXPECT_EQ(c.out, "0 1 1") << c.err;
}

int tolowerCalls = 0;
// Forwards to ICU, so results stay the same while tolowerCalls shows whether a comparison went
// through the pointer.
int32_t countingLower(int32_t c) {
    ++tolowerCalls;
    return u_tolower(c);
}

TEST(CaseFunctions, EdgeCases) {
    const Child c = inChild([] {
        // The result is the difference of the first unequal lowered units: 'c' - 'd' is -1, and
        // the end of "abc" against 'd' is 0 - 100 = -100.
        printf("%d %d ", strcasecmpU16(u"ABC", u"abd"), strcasecmpU16(u"abc", u"abcd"));
        printf("%d %d ", strncasecmpU16(u"abX", u"ABY", 2), strncasecmpU16(u"a", u"b", 0));
        const std::u16string s = u"\u00C4\u00D6";
        const std::u16string t = u"\u00E4\u00F6";
        tolowerU.set(countingLower);
        // Equal strings must be settled without lowering, so the call count printed next is still
        // 0.
        const int same = strcasecmpU16(s.c_str(), s.c_str());
        printf("%d %d ", same, tolowerCalls);
        // U+00C4 and U+00E4 differ as units, so this comparison has to reach the counting function
        // to find them equal.
        const int other = strcasecmpU16(s.c_str(), t.c_str());
        printf("%d %d ", other, tolowerCalls > 0);
        char16_t abc[] = u"abc", ab[] = u"ab";
        strntoupperU16(abc, 2);
        // A length beyond the string must stop at the terminator; the array holds just three
        // units.
        strntoupperU16(ab, 5);
        printf("%d %d ", abc == std::u16string(u"ABc"), ab == std::u16string(u"AB"));
        char16_t ae[] = u"\u00E4x";
        strtoupperU16(ae);
        printf("%04X %d", static_cast<unsigned>(ae[0]), strncasecmpR("abc", "xyz", 0));
    });
    EXPECT_EQ(c.out, "-1 -100 0 0 0 0 0 1 1 1 00C4 0") << c.err;
}

TEST(CaseFunctions, SevenBitLeavesNonAsciiWithTheTwoLines) {
    const Child c = inChild([] {
        // Only U+00E4 is reported and left alone; the 'a' behind it is still raised to 0041, so
        // the refusal does not end the loop over the string.
        setCtype7bit();
        char16_t ae[] = u"\u00E4a";
        strtoupperU16(ae);
        printf("%04X %04X", static_cast<unsigned>(ae[0]), static_cast<unsigned>(ae[1]));
    });
    EXPECT_EQ(c.out, "00E4 0041");
    const auto m = vuntest::messages(c.err);
    EXPECT_EQ(
        m, (std::vector<std::string>{"ERROR: Non 7-bit character U+00E4 encountered in function toupperU\n",
                                     "This is not supported in 7-bit mode.\n"}));
}

// Letters of Latin-1, Greek and Cyrillic on which glibc and ICU agree.
std::vector<char16_t> agreedLetters() {
    // towlower and towupper follow LC_CTYPE, so the caller sets the locale first. In the "C"
    // locale glibc leaves U+00C4 unchanged and the filter would drop it.
    std::vector<char16_t> out;
    auto add = [&](char32_t from, char32_t to) {
        for (char32_t ch = from; ch <= to; ++ch) {
            const wint_t w = ch;
            if (towlower(w) == static_cast<wint_t>(u_tolower(ch)) &&
                towupper(w) == static_cast<wint_t>(u_toupper(ch)) && towlower(w) <= 0xFFFF &&
                towupper(w) <= 0xFFFF)
                out.push_back(static_cast<char16_t>(ch));
        }
    };
    // No range includes 0, so the random strings built from these letters have no terminator
    // inside.
    add(0x20, 0x7E);
    add(0xC0, 0x17F);
    add(0x386, 0x3CE);
    add(0x400, 0x45F);
    return out;
}

TEST(CaseFunctions, AgainstGlibcWideFunctions) {
    const Child c = inChild([] {
        // A missing locale prints text that cannot equal "0 1", so it fails the test instead of
        // skipping it.
        if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) return (void)printf("no locale");
        const std::vector<char16_t> letters = agreedLetters();
        std::mt19937 rng(6);
        std::uniform_int_distribution<size_t> pick(0, letters.size() - 1), len(0, 12);
        int bad = 0;
        for (int i = 0; i < 20000; ++i) {
            std::u16string a, b;
            for (size_t n = len(rng); n > 0; --n) a += letters[pick(rng)];
            // Often a case variant of a, so that equal and near-equal pairs occur.
            if (i % 2 == 0) {
                for (char16_t ch : a) b += rng() % 2 ? static_cast<char16_t>(towupper(ch)) : ch;
                // Changing just the last letter makes pairs that differ late, where a comparison
                // that stops too early would call them equal.
                if (rng() % 3 == 0 && !b.empty()) b.back() = letters[pick(rng)];
            } else {
                for (size_t n = len(rng); n > 0; --n) b += letters[pick(rng)];
            }
            const std::wstring wa(a.begin(), a.end()), wb(b.begin(), b.end());
            const int ours = strcasecmpU16(a.c_str(), b.c_str());
            const int theirs = wcscasecmp(wa.c_str(), wb.c_str());
            // Only the signs are compared, since the C library promises no particular magnitude.
            bad += (ours > 0) != (theirs > 0) || (ours < 0) != (theirs < 0);
            const size_t n = len(rng);
            const int oursN = strncasecmpU16(a.c_str(), b.c_str(), n);
            const int theirsN = wcsncasecmp(wa.c_str(), wb.c_str(), n);
            bad += (oursN > 0) != (theirsN > 0) || (oursN < 0) != (theirsN < 0);

            // The copies start as '#' with one extra unit, so a forgotten terminator is still '#'
            // when the last unit is checked for 0.
            std::u16string up = a, low = a, cup(a.size() + 1, u'#'), clow(a.size() + 1, u'#');
            strtoupperU16(up.data());
            strtolowerU16(low.data());
            strcpytoupperU16(cup.data(), a.c_str());
            strcpytolowerU16(clow.data(), a.c_str());
            for (size_t k = 0; k < a.size(); ++k) {
                bad += up[k] != towupper(a[k]) || cup[k] != up[k];
                bad += low[k] != towlower(a[k]) || clow[k] != low[k];
            }
            bad += cup[a.size()] != 0 || clow[a.size()] != 0;
        }
        // The size check keeps the test from passing on a letter set that the agreement filter has
        // nearly emptied.
        printf("%d %d", bad, letters.size() > 300);
    });
    EXPECT_EQ(c.out, "0 1") << c.err;
}

TEST(CaseFunctions, EightBitAgainstGlibc) {
    for (const char* locale : {"C", "C.UTF-8"}) {
        const Child c = inChild([locale] {
            if (setlocale(LC_CTYPE, locale) == nullptr) return (void)printf("no locale");
            std::mt19937 rng(8);
            std::uniform_int_distribution<int> byte(1, 255), len(0, 10);
            // The pool holds the neighbours of the letter ranges, '@' and '[' around A to Z, '`'
            // and '{' around a to z, so a range that is off by one shows up.
            const char pool[] = "aAbBzZ@[`{\x80\xC4\xE4\xFF";
            int bad = 0;
            for (int i = 0; i < 20000; ++i) {
                std::string a, b;
                for (int n = len(rng); n > 0; --n)
                    a += i % 2 ? pool[rng() % (sizeof pool - 1)] : char(byte(rng));
                for (int n = len(rng); n > 0; --n)
                    b += i % 2 ? pool[rng() % (sizeof pool - 1)] : char(byte(rng));
                if (i % 4 == 0) b = a;
                const int ours = strcasecmpR(a.c_str(), b.c_str()), theirs = strcasecmp(a.c_str(), b.c_str());
                bad += (ours > 0) != (theirs > 0) || (ours < 0) != (theirs < 0);
                const size_t n = static_cast<size_t>(len(rng));
                const int oursN = strncasecmpR(a.c_str(), b.c_str(), n);
                const int theirsN = strncasecmp(a.c_str(), b.c_str(), n);
                bad += (oursN > 0) != (theirsN > 0) || (oursN < 0) != (theirsN < 0);
                std::string up = a, low = a, cup(a.size() + 1, '#'), clow(a.size() + 1, '#');
                strtoupperR(up.data());
                strtolowerR(low.data());
                strcpytoupperR(cup.data(), a.c_str());
                strcpytolowerR(clow.data(), a.c_str());
                for (size_t k = 0; k < a.size(); ++k) {
                    // toupper and tolower need a value in unsigned char range; a signed char 0xE4
                    // would be passed as -28.
                    const auto ch = static_cast<unsigned char>(a[k]);
                    bad += static_cast<unsigned char>(up[k]) != toupper(ch) || cup[k] != up[k];
                    bad += static_cast<unsigned char>(low[k]) != tolower(ch) || clow[k] != low[k];
                }
                std::string nup = a;
                strntoupperR(nup.data(), 2);
                // Only the first two bytes may change. Strings of length 0 and 1 occur too, where
                // the limit exceeds the string.
                for (size_t k = 0; k < a.size(); ++k) bad += nup[k] != (k < 2 ? up[k] : a[k]);
            }
            printf("%d", bad);
        });
        EXPECT_EQ(c.out, "0") << locale;
    }
}

}  // namespace
