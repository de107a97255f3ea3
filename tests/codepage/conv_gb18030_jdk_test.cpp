// GB 18030 (8401) against the JDK's GB18030, a second oracle beside
// Python's codec: every scalar value but the noncharacters, encoded
// character by character and the JDK's bytes decoded back. The JDK's
// edition moves two mappings; gb18030_jdk_differences.txt lists what may
// differ, and every entry must occur.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "codepage/conv.h"
#include "codepage/cptest_run.h"
#include "support/temp_dir.h"

namespace {

using cptest::activated;
using cptest::Bytes;
using cptest::convert;

// Builds every scalar value but the noncharacters as UTF-16LE and gives the same text to our
// converter and to the JDK's two editions. Our GB 18030 output is cut into characters and
// compared, by index, with the bytes the JDK wrote. Our decoder then reads the JDK's bytes, and
// its code points are compared with those the JDK read back. All comparisons rest on the vectors
// keeping the order and length of the scalar list. Differences become text lines, and their set
// must equal the committed list.
class ConvGb18030Jdk : public cptest::StartedCacheTest {};

using View = std::span<const uint8_t>;

std::string hexWord(View b) {
    std::string s;
    for (uint8_t x : b) {
        char h[3];
        snprintf(h, sizeof h, "%02X", x);
        s += h;
    }
    return s;
}

// Pads to four digits; supplementary characters print five or six, as in 1F600.
std::string cpText(uint32_t c) {
    char h[12];
    snprintf(h, sizeof h, "%04X", c);
    return h;
}

// A GB 18030 character is one byte below 0x80, four bytes when its second
// byte is a digit, else two.
std::vector<View> gbCharacters(const Bytes& b) {
    std::vector<View> out;
    for (size_t i = 0; i < b.size();) {
        const size_t n = b[i] < 0x80 ? 1 : i + 1 < b.size() && b[i + 1] >= 0x30 && b[i + 1] <= 0x39 ? 4 : 2;
        // The clamp keeps a character cut by the end inside the buffer. The views point into b,
        // which must outlive them.
        out.push_back(View(b).subspan(i, std::min(n, b.size() - i)));
        i += n;
    }
    return out;
}

// Joins surrogate pairs: 3D D8 00 DE gives D83D and DE00, so 0x10000 + (0x3D << 10) + 0x200 =
// U+1F600. An unpaired surrogate is kept as its own value, and an odd last byte is ignored.
std::vector<uint32_t> utf16leCodePoints(const Bytes& b) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
        uint32_t u = b[i] | b[i + 1] << 8;
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
            const uint32_t low = b[i + 2] | b[i + 3] << 8;
            if (low >= 0xDC00 && low < 0xE000) {
                u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        out.push_back(u);
    }
    return out;
}

// What the JDK gives for each character: its bytes, and what it reads back.
struct JdkAnswer {
    View bytes;  // in the edition's output
    uint32_t back;
};

// A record is a length byte, that many GB 18030 bytes, then the code point read back as four
// little-endian bytes: 01 41 41 00 00 00 is 'A' both ways. A cut record ends the parse, so the
// caller sees too few answers.
std::vector<JdkAnswer> parseAnswers(const Bytes& all) {
    std::vector<JdkAnswer> answers;
    for (size_t i = 0; i < all.size();) {
        const size_t n = all[i];
        if (i + 1 + n + 4 > all.size()) break;
        JdkAnswer a;
        a.bytes = View(all).subspan(i + 1, n);
        const uint8_t* w = all.data() + i + 1 + n;
        // The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an
        // int.
        a.back = w[0] | w[1] << 8 | w[2] << 16 | uint32_t{w[3]} << 24;
        answers.push_back(a);
        i += 1 + n + 4;
    }
    return answers;
}

// A file that cannot be opened gives empty bytes, which the caller's count check catches.
Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The JDK's default edition and, through its property, the first edition,
// in two JVMs at once.
struct Edition {
    // Must stay unchanged once answers is filled; a copied Edition's views would still point into
    // the source's bytes.
    Bytes raw;
    std::vector<JdkAnswer> answers;  // views into raw
};

std::map<std::string, Edition> jdkRoundTrips(const Bytes& utf16le) {
    std::string dir = vuntest::TempPattern("vun_gbjdk_");
    // mkdtemp writes the final name into dir itself, so the paths are built only afterwards.
    EXPECT_TRUE(mkdtemp(dir.data()));
    const std::string d = dir;
    {
        // The enclosing block closes the stream, flushing the input before the JVMs open it.
        std::ofstream in(d + "/in", std::ios::binary);
        in.write(reinterpret_cast<const char*>(utf16le.data()), static_cast<std::streamsize>(utf16le.size()));
    }
    const std::string java = std::string(VUN_JAVA) + " ";
    const std::string program =
        std::string(" ") + VUN_SOURCE_DIR + "/tests/codepage/JdkRoundTrip.java GB18030 < " + d + "/in > " + d;
    // The first edition runs in the background while the default one runs in front. The default's
    // exit status is saved before wait replaces it, so a failure of either JVM makes the command
    // fail.
    const std::string command = java + "-Djdk.charset.GB18030=2000" + program + "/2000 & first=$!; " + java +
                                program + "/default; rc=$?; wait $first && test $rc = 0";
    EXPECT_EQ(system(command.c_str()), 0) << command;
    std::map<std::string, Edition> editions;
    for (const char* e : {"2000", "default"}) {
        // Filled in place in the map, so the views refer to the bytes that are returned.
        Edition& x = editions[e];
        x.raw = readFile(d + "/" + e);
        x.answers = parseAnswers(x.raw);
        unlink((d + "/" + e).c_str());
    }
    unlink((d + "/in").c_str());
    rmdir(dir.c_str());
    return editions;
}

std::set<std::string> listedGb18030Differences() {
    std::ifstream f(std::string(VUN_SOURCE_DIR) + "/tests/codepage/gb18030_jdk_differences.txt");
    EXPECT_TRUE(f) << "gb18030_jdk_differences.txt";
    std::set<std::string> listed;
    for (std::string line; std::getline(f, line);)
        if (!line.empty() && line[0] != '#') listed.insert(line);
    return listed;
}

TEST_F(ConvGb18030Jdk, EveryScalarBothWays) {
    std::vector<uint32_t> scalars;
    Bytes utf16;
    for (uint32_t c = 0; c < 0x110000; ++c) {
        // The mask finds the last two code points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
        if ((c >= 0xD800 && c < 0xE000) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) continue;
        scalars.push_back(c);
        if (c < 0x10000) {
            utf16.insert(utf16.end(), {uint8_t(c), uint8_t(c >> 8)});
        } else {
            const uint32_t hi = 0xD800 + ((c - 0x10000) >> 10), lo = 0xDC00 + ((c - 0x10000) & 0x3FF);
            utf16.insert(utf16.end(), {uint8_t(hi), uint8_t(hi >> 8), uint8_t(lo), uint8_t(lo >> 8)});
        }
    }
    const auto editions = jdkRoundTrips(utf16);

    duviCObj_t enc = activated("4103", "8401", {.miss = 0});
    // Twice the input is enough: a two-byte unit becomes at most four bytes, and a surrogate pair
    // stays at four.
    const auto e = convert(enc, utf16, utf16.size() * 2);
    ASSERT_EQ(e.rc, 0);
    const std::vector<View> ours = gbCharacters(e.out);
    ASSERT_EQ(ours.size(), scalars.size());

    // "EDITION encode CHARACTER OURS JDK" and "EDITION decode JDK-BYTES OURS
    // JDK", our decoder reading the JDK's bytes.
    std::set<std::string> found;
    duviCObj_t dec = activated("8401", "4103", {.miss = 0});
    for (const auto& [edition, answers] : editions) {
        const std::vector<JdkAnswer>& jdk = answers.answers;
        ASSERT_EQ(jdk.size(), scalars.size()) << edition;
        Bytes theirBytes;
        for (const JdkAnswer& a : jdk) theirBytes.insert(theirBytes.end(), a.bytes.begin(), a.bytes.end());
        // The worst growth here is one ASCII byte to two UTF-16 bytes.
        const auto d = convert(dec, theirBytes, theirBytes.size() * 2);
        ASSERT_EQ(d.rc, 0) << edition;
        const std::vector<uint32_t> read = utf16leCodePoints(d.out);
        ASSERT_EQ(read.size(), scalars.size()) << edition;
        for (size_t i = 0; i < scalars.size(); ++i) {
            if (!std::ranges::equal(ours[i], jdk[i].bytes))
                found.insert(edition + " encode " + cpText(scalars[i]) + " " + hexWord(ours[i]) + " " +
                             hexWord(jdk[i].bytes));
            // Both decoders are compared on the JDK's bytes, not with the original scalar, so an
            // encoding difference alone adds no decode line.
            if (read[i] != jdk[i].back)
                found.insert(edition + " decode " + hexWord(jdk[i].bytes) + " " + cpText(read[i]) + " " +
                             cpText(jdk[i].back));
        }
    }
    EXPECT_LT(found.size(), 100u) << "the editions differ in more than a few mappings";
    const std::set<std::string> listed = listedGb18030Differences();
    for (const std::string& f : found) EXPECT_TRUE(listed.count(f)) << "not listed: " << f;
    // Fails on a stale entry, as the loop before fails on a new difference.
    for (const std::string& l : listed) EXPECT_TRUE(found.count(l)) << "listed but not found: " << l;
}

}  // namespace
