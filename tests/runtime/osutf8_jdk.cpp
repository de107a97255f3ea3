// The OS layer's UTF-8 encoder against the JDK's modified UTF-8
// (DataOutputStream.writeUTF): both write every BMP unit and every lone
// surrogate alike. NUL and valid surrogate pairs are where they part.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runtime/osutf8.h"
#include "support/temp_dir.h"

namespace {

using U16 = std::u16string;

std::string hex(const char* b, long n) {
    std::string r;
    char buf[4];
    for (long i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, i ? " %02x" : "%02x", static_cast<unsigned char>(b[i]));
        r += buf;
    }
    return r;
}

std::string ours(const U16& s) {
    std::vector<char> out(3 * (s.size() + 1));
    long n = U2sToUtf8s(out.data(), s.c_str(), static_cast<long>(out.size()));
    return hex(out.data(), n);
}

// One JVM run for all strings: each goes out as a line of hex units, each
// comes back as a line of hex bytes.
std::vector<std::string> jdk(const std::vector<U16>& strings) {
    vuntest::TempFile file("vun_mutf8_");
    EXPECT_GE(file.fd(), 0);
    FILE* f = fdopen(dup(file.fd()), "w");
    for (const U16& s : strings) {
        for (char16_t u : s) fprintf(f, "%x ", static_cast<unsigned>(u));
        fputc('\n', f);
    }
    fclose(f);
    std::string cmd = std::string("'") + VUN_JAVA + "' " + VUN_JVM_OPTIONS + " -cp '" + VUN_MUTF8_CLASSES +
                      "' ModifiedUtf8 < " + file.path();
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> lines;
    std::string line;
    for (int c; (c = fgetc(p)) != EOF;) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(lines.size(), strings.size());
    lines.resize(strings.size());
    return lines;
}

bool high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Every unit but NUL once, in runs short enough for writeUTF's 65535 bytes; a
// '.' keeps DBFF and DC00 from meeting as a pair.
std::vector<U16> everyBmpUnit() {
    std::vector<U16> runs(1);
    for (unsigned u = 1; u <= 0xFFFF; ++u) {
        if (runs.back().size() >= 16000) runs.emplace_back();
        U16& r = runs.back();
        if (!r.empty() && high(r.back()) && low(static_cast<char16_t>(u))) r += u'.';
        r += static_cast<char16_t>(u);
    }
    return runs;
}

// Random units without NUL and without valid pairs, many of them surrogates.
U16 randomLoneSurrogateText(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    U16 s;
    while (s.size() < n) {
        char16_t u = static_cast<char16_t>(rng() % 3 ? 0xD800 + rng() % 0x800 : 1 + rng() % 0xFFFF);
        if (!s.empty() && high(s.back()) && low(u)) continue;
        s += u;
    }
    return s;
}

}  // namespace

TEST(OsUtf8Jdk, AgreesOnBmpUnitsAndLoneSurrogates) {
    std::vector<U16> cases = {
        u"abc",
        U16(1, 0x0001),
        U16(1, 0x007F),
        U16(1, 0x0080),
        U16(1, 0x07FF),
        U16(1, 0x0800),
        U16(1, 0xD7FF),
        U16(1, 0xE000),
        U16(1, 0xFFFD),
        U16(1, 0xFFFE),
        U16(1, 0xFFFF),
        U16(1, 0xD800),  // lone high surrogates
        U16(1, 0xDBFF),
        U16(1, 0xDC00),  // lone low surrogates
        U16(1, 0xDFFF),
        U16(u"a\xD800"
            "b"),
        U16(u"\xDC00\xD800"),  // low before high is no pair
        U16(u"\xD800\xD800"),  // two high surrogates
        U16(u"x\xDBFF"),       // high surrogate at the end
        randomLoneSurrogateText(20000, 1),
        randomLoneSurrogateText(20000, 2),
    };
    for (U16& run : everyBmpUnit()) cases.push_back(std::move(run));
    std::vector<std::string> ref = jdk(cases);
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_FALSE(ref[i].empty()) << "case " << i;
        EXPECT_EQ(ours(cases[i]), ref[i]) << "case " << i << " of " << cases[i].size() << " units";
    }
}

// The two known differences: the JDK writes NUL as C0 80 where ours ends the
// string, and a valid pair as two 3-byte forms where ours writes its 4 bytes.
TEST(OsUtf8Jdk, PartsAtNulAndValidPairs) {
    struct Case {
        U16 s;
        const char* jdk;
        const char* ours;
    } cases[] = {
        {U16(u"a\0\xD800", 3), "61 c0 80 ed a0 80", "61"},
        {U16(u"\xD83D\xDE00"), "ed a0 bd ed b8 80", "f0 9f 98 80"},
        {U16(u"\xDBFF\xDFFF"), "ed af bf ed bf bf", "f4 8f bf bf"},
        {U16(u"\xD800\xD800\xDC00"), "ed a0 80 ed a0 80 ed b0 80", "ed a0 80 f0 90 80 80"},
    };
    std::vector<U16> strings;
    for (const Case& c : cases) strings.push_back(c.s);
    std::vector<std::string> ref = jdk(strings);
    for (size_t i = 0; i < strings.size(); ++i) {
        EXPECT_EQ(ref[i], cases[i].jdk) << "case " << i;
        EXPECT_EQ(ours(cases[i].s), cases[i].ours) << "case " << i;
    }
}
