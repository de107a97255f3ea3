// Test helpers for conversion runs: activated objects with the settings a
// case names, one run with a guard byte behind the output, and glibc's iconv
// as an oracle.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "codepage/conv.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_conv.h"
#include "support/temp_dir.h"

namespace cptest {

using Bytes = std::vector<uint8_t>;

// Bytes as lower-case hex pairs, each followed by a blank.
inline std::string hexOf(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
        s += ' ';
    }
    return s;
}

// miss: 0 stop, 1 substitute, 3 copy. ctrl 1 and own 0 are the Java road's.
struct Settings {
    int miss = 1;
    int broken = 0;
    int ctrl = 1;
    int own = 0;
};

inline duviCObj_t activated(const char* in, const char* out, Settings s = {}) {
    duviCObj_t o = objectFor(in, out, s.miss);
    o.broken = s.broken;
    o.ctrlcodes = s.ctrl;
    o.ownCh = s.own;
    EXPECT_EQ(duviCActivate(&o), 0) << in << "->" << out;
    return o;
}

struct RunResult {
    int rc = 0;
    ptrdiff_t written = 0, consumed = 0;
    Bytes out;  // the bytes written
};

// One run over exactly sized heap copies; a write past the room fails.
inline RunResult convert(duviCObj_t& o, const Bytes& in, size_t room) {
    std::vector<uint8_t> input(in);
    std::vector<uint8_t> out(room + 1, 0xEE);
    unsigned char* op = out.data();
    const unsigned char* ip = input.data();
    RunResult r;
    r.rc = duviCConvert(&o, &op, out.data() + room, &ip, input.data() + input.size());
    r.written = op - out.data();
    r.consumed = ip - input.data();
    EXPECT_EQ(out[room], 0xEE) << "wrote past the output end";
    EXPECT_TRUE(r.written >= 0 && static_cast<size_t>(r.written) <= room);
    EXPECT_TRUE(r.consumed >= 0 && static_cast<size_t>(r.consumed) <= in.size());
    out.resize(static_cast<size_t>(r.written < 0 ? 0 : r.written));
    r.out = out;
    return r;
}

// One case of a table of runs: the input, the settings, and what the run
// returns, writes, consumes and counts.
struct RunCase {
    const char* what;
    Bytes in;
    Settings s;
    int rc;
    Bytes out;
    ptrdiff_t consumed;
    uint32_t substitutes;
    size_t room = 32;
};

inline void runCases(const char* from, const char* to, int method, const std::vector<RunCase>& cases) {
    for (const RunCase& c : cases) {
        duviCObj_t o = activated(from, to, c.s);
        ASSERT_EQ(o.method, method) << c.what;
        const auto r = convert(o, c.in, c.room);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(hexOf(r.out), hexOf(c.out)) << c.what;
        EXPECT_EQ(r.consumed, c.consumed) << c.what;
        EXPECT_EQ(o.noof_subst, c.substitutes) << c.what;
    }
}

struct Iconv {
    iconv_t cd;
    Iconv(const char* to, const char* from) : cd(iconv_open(to, from)) {}
    ~Iconv() {
        if (cd != iconv_t(-1)) iconv_close(cd);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd != iconv_t(-1); }
    // Converts all of in and flushes; false at the first refusal, with the
    // offset of the refused input in *at.
    bool run(const Bytes& in, Bytes& out, size_t* at = nullptr) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        out.assign(in.size() * 4 + 16, 0);
        char* src = reinterpret_cast<char*>(const_cast<uint8_t*>(in.data()));
        char* dst = reinterpret_cast<char*>(out.data());
        size_t srcLeft = in.size(), dstLeft = out.size();
        const bool ok = iconv(cd, &src, &srcLeft, &dst, &dstLeft) != size_t(-1) &&
                        iconv(cd, nullptr, nullptr, &dst, &dstLeft) != size_t(-1);
        if (at) *at = in.size() - srcLeft;
        out.resize(out.size() - dstLeft);
        return ok;
    }
};

// A missing reference is a loud skip locally and a failure in CI.
#define CPTEST_REQUIRE_ICONV(to, from)                                                  \
    if (!cptest::Iconv(to, from).ok()) {                                                \
        if (std::getenv("VUN_CI") != nullptr) GTEST_FAIL() << "iconv lacks " << (from); \
        GTEST_SKIP() << "iconv lacks " << (from);                                       \
    }

// The single-byte pages that equal a page of glibc's iconv, with its name.
struct IconvPage {
    const char* page;
    const char* name;
};
inline const std::vector<IconvPage>& iconvSingleBytePages() {
    static const std::vector<IconvPage> pages = {
        {"1100", "ISO-8859-1"}, {"1180", "ISO-8859-1"}, {"1101", "US-ASCII"},   {"1160", "CP1252"},
        {"1401", "ISO-8859-2"}, {"1404", "CP1250"},     {"1500", "ISO-8859-5"}, {"1504", "CP1251"},
        {"1610", "ISO-8859-9"}, {"1614", "CP1254"},     {"1704", "CP1253"},     {"1900", "ISO-8859-4"},
        {"1904", "CP1257"},     {"8704", "CP1256"},     {"0120", "IBM500"}};
    return pages;
}

// A started cache for every test.
class StartedCacheTest : public CacheTest {
protected:
    void SetUp() override { ASSERT_EQ(rscpi_init(-1), 0); }
};

// The output of a Java program of this folder run by the JDK with its
// arguments, the input given on its standard input.
inline std::string runJdkProgram(const std::string& programAndArgs, const Bytes& input) {
    std::string path = vuntest::TempPattern("vun_jdk_");
    const int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
#ifdef VUN_JAVA
    const std::string java = VUN_JAVA;
#else
    const std::string java = "java";
#endif
    const std::string command =
        java + " " + VUN_SOURCE_DIR + "/tests/codepage/" + programAndArgs + " < " + path;
    FILE* p = popen(command.c_str(), "r");
    std::string all;
    char buf[1 << 16];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
    EXPECT_TRUE(p && pclose(p) == 0) << command;
    unlink(path.c_str());
    return all;
}

inline std::vector<std::string> linesOf(const std::string& all) {
    std::vector<std::string> lines;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The JDK's charsets through tests/codepage/JdkCodec.java: "decode" gives a
// line per input line, "encode" one string with all the bytes.
inline std::vector<std::string> jdkCodec(const char* mode, const char* charset, const Bytes& input) {
    const std::string all = runJdkProgram(std::string("JdkCodec.java ") + mode + " " + charset, input);
    if (std::string(mode) == "encode") return {all};
    return linesOf(all);
}

}  // namespace cptest
