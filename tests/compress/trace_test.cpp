// Compression trace: the dump layout, the file trace function, and what the
// debug mask does to streams.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "cs_helpers.h"
#include "runtime/u16printf.h"

namespace {

using namespace cstest;

std::mutex g_linesLock;
std::string g_lines;

int Collect(const VUN_UTF16* format, ...) {
    VUN_UTF16 buf[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintfU16(buf, 512, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_linesLock);
    for (int i = 0; buf[i]; i++) g_lines.push_back(static_cast<char>(buf[i]));
    return n;
}

struct TraceTo {
    explicit TraceTo(int mask) {
        g_lines.clear();
        pCsTrc = Collect;
        g_cs_debug = mask;
    }
    ~TraceTo() {
        g_cs_debug = 0;
        pCsTrc = nullptr;
    }
};

TEST(Trace, ShowBufLines) {
    TraceTo t(0);
    std::string text = "Hello, stream world\x01\x02 and more bytes here.";
    Bytes b(text.begin(), text.end());
    // 27 bytes ending at stream position 50: positions 23 to 49.
    TshowBuf(b.data(), 27, 50);
    EXPECT_EQ(g_lines,
              "        20 |       4865 6c6c6f2c20 7374726561 6d20776f72 | Hello, stream wor\n"
              "        40 | 6c64010220 616e64206d                       | ld.. and m\n");
    g_lines.clear();
    TshowBuf(b.data(), 20, 20);
    EXPECT_EQ(g_lines, "         0 | 48656c6c6f 2c20737472 65616d2077 6f726c6401 | Hello, stream world.\n");
}

TEST(Trace, FileFunctionOpensOnceAndRetries) {
    EXPECT_EXIT(
        {
            std::string dir = TempDir() + "/trc";
            mkdir(dir.c_str(), 0700);
            if (chdir(dir.c_str()) != 0) std::exit(3);
            rmdir("cstrace.trc");
            unlink("cstrace.trc");
            mkdir("cstrace.trc", 0700);  // cannot be opened as a file
            CsTPrintf(u"lost %d\n", 1);
            rmdir("cstrace.trc");
            CsTPrintf(u"first %d\n", 2);
            unlink("cstrace.trc");  // still open: later lines go to the same file
            CsTPrintf(u"second %s\n", u"line");
            struct stat st {};
            bool reopened = stat("cstrace.trc", &st) == 0;
            std::exit(reopened ? 4 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    // The open failure is reported on standard output; the mode is owner-only.
    std::string dir = TempDir() + "/trc2";
    mkdir(dir.c_str(), 0700);
    EXPECT_EXIT(
        {
            if (chdir(dir.c_str()) != 0) std::exit(3);
            CsTPrintf(u"x %d\n", 7);
            struct stat st {};
            if (stat("cstrace.trc", &st) != 0 || (st.st_mode & 0777) != 0600) std::exit(5);
            std::exit(ReadFile("cstrace.trc") == ToBytes("x 7\n") ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
}

// Any mask sends the preamble count 0 alone: the first data byte's low two bits are 0.
TEST(Trace, MaskDropsThePreamble) {
    TraceTo t(1);
    for (int i = 0; i < 20; i++) {
        Bytes s = Compress(TextData(100, static_cast<unsigned>(i)), 0x22);
        EXPECT_EQ(s[8] & 3, 0);
    }
    EXPECT_NE(g_lines.find(">>CsRCompress: handle = "), std::string::npos);
    EXPECT_NE(g_lines.find("<<CsRCompress: rc = 1"), std::string::npos);
}

TEST(Trace, CrossCheckPassesAndFails) {
    TraceTo t(3);
    Bytes data = TextData(50000, 81);
    for (int options : {0x22, 0x00, 0x2A, 0x08}) {
        Bytes s = Compress(data, options, 4128, 2080);
        EXPECT_EQ(Decompress(s).data, data);
    }
    EXPECT_NE(g_lines.find("early decompress: rc = 1"), std::string::npos);
    // A check that fails fails the compression call: here its handle was taken away.
    Handle h;
    unsigned char head[8];
    ASSERT_EQ(CsRInitCompress(h.h, head, 1000, 0x22), 0);
    int cross = vun::cs::TestCrossHandle(h.h);
    ASSERT_GT(cross, 0);
    CsRCloseHandle(cross);
    Bytes out(3000);
    int rd, wr;
    EXPECT_EQ(CsRCompress(h.h, 1000, data.data(), 1000, out.data(), 3000, 0, &rd, &wr), CS_E_INVALID_HANDLE);
}

// (pos, CRC) of every trace line of the given layout.
std::vector<std::pair<long, uint32_t>> CrcLines(const std::string& lines, const char* layout) {
    std::vector<std::pair<long, uint32_t>> found;
    size_t at = 0;
    while (at < lines.size()) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        std::string line = lines.substr(at, end - at);
        long pos = 0;
        unsigned crc = 0;
        bool crcFirst = std::string(layout).find("CRC = %x (pos") != std::string::npos;
        int n =
            crcFirst ? sscanf(line.c_str(), layout, &crc, &pos) : sscanf(line.c_str(), layout, &pos, &crc);
        if (n == 2) found.emplace_back(pos, crc);
        at = end + 1;
    }
    return found;
}

// The register after the first n bytes: the complement of zlib's CRC-32.
uint32_t Register(const Bytes& b, long n) {
    return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(n))) ^ 0xFFFFFFFFu;
}

// Every line's CRC is the register over the stream up to its position; the
// positions reach the end and stop at every multiple of `segment` on the way.
void ExpectCrcLines(const std::vector<std::pair<long, uint32_t>>& lines, const Bytes& b, long segment,
                    const std::string& what) {
    ASSERT_FALSE(lines.empty()) << what;
    std::set<long> positions;
    for (auto [pos, crc] : lines) {
        ASSERT_LE(pos, static_cast<long>(b.size())) << what;
        EXPECT_EQ(crc, Register(b, pos)) << what << " at " << pos;
        positions.insert(pos);
    }
    EXPECT_EQ(*positions.rbegin(), static_cast<long>(b.size())) << what;
    for (long p = segment; segment && p < static_cast<long>(b.size()); p += segment)
        EXPECT_TRUE(positions.count(p)) << what << " misses " << p;
}

// Bit 1 on a plain stream: CRC lines of the original data per call, of the
// compressed data per call and 1,024-byte segment, of a decompression's input
// ahead of each call, and the original CRC at the end, in both directions.
TEST(Trace, PlainStreamsTraceTheirCrcs) {
    Bytes data = TextData(30000, 91);
    for (int options : {0x22, 0x00}) {
        std::string what = "options " + std::to_string(options);
        TraceTo t(1);
        Bytes s = Compress(data, options, 4128, 2080);
        ExpectCrcLines(CrcLines(g_lines, "    original data: pos = %ld   CRC = %x"), data, 0, what);
        ExpectCrcLines(CrcLines(g_lines, "    compress data: pos = %ld   CRC = %x"), s, 1024, what);
        auto end = CrcLines(g_lines, "<<CsRCompress: end of stream: original CRC = %x (pos %ld)");
        ASSERT_EQ(end.size(), 1u) << what;
        EXPECT_EQ(end[0], std::make_pair(static_cast<long>(data.size()), Register(data, data.size())))
            << what;

        g_lines.clear();
        ASSERT_EQ(Decompress(s, 2080, 4128).data, data) << what;
        ExpectCrcLines(CrcLines(g_lines, "    input data: pos %ld:  CRC = %x"), s, 1024, what);
        end = CrcLines(g_lines, "<<CsRDecompress: end of stream: original CRC = %x (pos %ld)");
        ASSERT_EQ(end.size(), 1u) << what;
        EXPECT_EQ(end[0], std::make_pair(static_cast<long>(data.size()), Register(data, data.size())))
            << what;
    }
    // Block-mode streams carry their CRCs in the stream instead.
    TraceTo t(1);
    Bytes s = Compress(data, 0x2A, 4128, 2080);
    EXPECT_EQ(Decompress(s, 2080, 4128).data, data);
    EXPECT_EQ(g_lines.find("data: pos"), std::string::npos);
    EXPECT_EQ(g_lines.find("end of stream"), std::string::npos);
}

}  // namespace
