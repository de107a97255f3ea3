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

// Every line's CRC is the register over the stream up to its position; the
// positions reach the end and stop at every multiple of `segment` on the way.
void ExpectCrcLines(const std::vector<std::pair<long, uint32_t>>& lines, const Bytes& b, long segment,
                    const std::string& what) {
    ASSERT_FALSE(lines.empty()) << what;
    std::set<long> positions;
    for (auto [pos, crc] : lines) {
        ASSERT_LE(pos, static_cast<long>(b.size())) << what;
        EXPECT_EQ(crc, RegisterOf(b, static_cast<size_t>(pos))) << what << " at " << pos;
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
        EXPECT_EQ(end[0], std::make_pair(static_cast<long>(data.size()), RegisterOf(data, data.size())))
            << what;

        g_lines.clear();
        ASSERT_EQ(Decompress(s, 2080, 4128).data, data) << what;
        ExpectCrcLines(CrcLines(g_lines, "    input data: pos %ld:  CRC = %x"), s, 1024, what);
        end = CrcLines(g_lines, "<<CsRDecompress: end of stream: original CRC = %x (pos %ld)");
        ASSERT_EQ(end.size(), 1u) << what;
        EXPECT_EQ(end[0], std::make_pair(static_cast<long>(data.size()), RegisterOf(data, data.size())))
            << what;
    }
}

// The trace lines with the given layout, one per found line.
std::vector<std::string> LinesLike(const std::string& lines, const std::string& start) {
    std::vector<std::string> found;
    for (size_t at = lines.find(start); at != std::string::npos; at = lines.find(start, at + 1))
        found.push_back(lines.substr(at, lines.find('\n', at) - at));
    return found;
}

std::string Format(const char* format, long a, long b) {
    char buf[200];
    snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

struct BlockCase {
    const char* name;
    int options;
    size_t outChunk;  // below 1,024: blocks go through the block buffer
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class TraceBlocks : public ::testing::TestWithParam<BlockCase> {};

// Bit 1 on a block-mode stream: each compression call's original-data CRC,
// each block's length and CRC, the compressed-data CRC (header and codec
// bytes, no prefixes) as it grows, and each decompression call's input CRC;
// every value checked against zlib's crc32 over a de-framed copy.
TEST_P(TraceBlocks, LinesCarryTheStreamsCrcs) {
    const BlockCase c = GetParam();
    Bytes data = TextData(30000, 92);
    TraceTo t(1);
    Bytes s = Compress(data, c.options, 4128, c.outChunk);
    Unframed u = Deframe(s, data);
    ASSERT_TRUE(u.ok);
    ASSERT_GT(u.blockLens.size(), 2u);
    ExpectCrcLines(CrcLines(g_lines, "    original data: pos = %ld   CRC = %x"), data, 0, "original");
    // One compressed-data line for the header and one per block, at its end.
    std::vector<std::string> blocks, comp;
    size_t end = 8;
    comp.push_back(Format("    compress data: pos = %6ld   CRC = %8lx", 8, RegisterOf(u.stream, 8)));
    for (size_t len : u.blockLens) {
        end += len;
        blocks.push_back(Format("    new block:  length = %5ld  crc = %8lx", static_cast<long>(len),
                                RegisterOf(u.stream, end)));
        comp.push_back(Format("    compress data: pos = %6ld   CRC = %8lx", static_cast<long>(end),
                              RegisterOf(u.stream, end)));
    }
    EXPECT_EQ(LinesLike(g_lines, "    new block:"), blocks);
    EXPECT_EQ(LinesLike(g_lines, "    compress data:"), comp);
    std::vector<std::string> endLine = {Format("<<CsRCompress: end of stream: original CRC = %8lx (pos %ld)",
                                               RegisterOf(data, data.size()),
                                               static_cast<long>(data.size()))};
    EXPECT_EQ(LinesLike(g_lines, "<<CsRCompress: end"), endLine);
    size_t temporary = LinesLike(g_lines, "    using temporary buffer... ").size();
    if (c.outChunk < 1024)
        EXPECT_GE(temporary, blocks.size());
    else
        EXPECT_EQ(temporary, 0u);

    // Areas of one byte: many calls read nothing, and write no input line.
    for (auto [piece, area] : {std::pair<size_t, size_t>{2080, 4128}, {777, 4128}, {2080, 1}}) {
        g_lines.clear();
        ASSERT_EQ(Decompress(s, piece, area).data, data);
        // Every block's end is among the input positions: that is where its CRC is checked.
        ExpectCrcLines(CrcLines(g_lines, "    input data: pos %ld:  CRC = %x"), u.stream, 0, "input");
        std::set<long> positions;
        long last = 0;
        for (auto [pos, crc] : CrcLines(g_lines, "    input data: pos %ld:  CRC = %x")) {
            EXPECT_GT(pos, last) << "a line for a piece of no bytes";
            last = pos;
            positions.insert(pos);
        }
        end = 8;
        EXPECT_TRUE(positions.count(8));
        for (size_t len : u.blockLens) EXPECT_TRUE(positions.count(static_cast<long>(end += len))) << end;
        endLine[0].replace(2, 11, "CsRDecompress");
        EXPECT_EQ(LinesLike(g_lines, "<<CsRDecompress: end"), endLine);
        endLine[0].replace(2, 13, "CsRCompress");
    }
}

INSTANTIATE_TEST_SUITE_P(Trace, TraceBlocks,
                         ::testing::Values(BlockCase{"LzhDirect", 0x2A, 2080},
                                           BlockCase{"LzcDirect", 0x08, 2080},
                                           BlockCase{"LzhBuffered", 0x2A, 100},
                                           BlockCase{"LzcBuffered", 0x08, 700}),
                         [](const auto& info) { return std::string(info.param.name); });

// Damaged block-mode streams fail with -56 and name the CRC the data gave,
// whenever a trace function is set, without any mask.
TEST(Trace, BlockCrcFailuresNameTheCrc) {
    Bytes data = TextData(30000, 93);
    Bytes s = Compress(data, 0x2A, 4128, 2080);
    Unframed u = Deframe(s, data);
    ASSERT_TRUE(u.ok);
    size_t second = 8 + 8 + u.blockLens[0] + 8;  // the second block's codec bytes
    Bytes badBlock = s;
    badBlock[second + 5] ^= 0x10;
    Bytes damaged = u.stream;
    damaged[8 + u.blockLens[0] + 5] ^= 0x10;
    const std::string segment = Format("\n>>ERROR: CsRDecompress: CRC check failed: segment CRC = %8lx\n",
                                       RegisterOf(damaged, 8 + u.blockLens[0] + u.blockLens[1]), 0);
    const std::string original =
        Format("\n>>ERROR: CsRDecompress: CRC check for original data failed: data CRC = %8lx\n",
               RegisterOf(data, data.size()), 0);
    Bytes badTrailer = s;
    badTrailer[badTrailer.size() - 2] ^= 1;
    Bytes noTrailer(s.begin(), s.end() - 8);
    // A prefix with no length: only the header is checked by then.
    Bytes emptyBlock = s;
    CsWriteLen(&emptyBlock[8], 0);
    const std::string header =
        Format("\n>>ERROR: CsRDecompress: CRC check failed: segment CRC = %8lx\n", RegisterOf(s, 8), 0);
    // A prefix with no length after the codec's end: a damaged trailer.
    Bytes emptyAfterEnd = s;
    emptyAfterEnd.insert(emptyAfterEnd.end() - 8, 8, 0);
    struct Damage {
        const char* name;
        const Bytes& stream;
        const std::string& line;
    };
    for (const Damage& d :
         {Damage{"block", badBlock, segment}, Damage{"trailer CRC", badTrailer, original},
          Damage{"no trailer", noTrailer, original}, Damage{"empty block", emptyBlock, header},
          Damage{"empty block after the end", emptyAfterEnd, original}}) {
        TraceTo t(0);
        EXPECT_EQ(Decompress(d.stream, 2080, 4128).rc, CS_E_CRC_MISMATCH) << d.name;
        EXPECT_EQ(g_lines, d.line) << d.name;
    }
}

// In block mode the driver runs the codecs itself and traces a codec's failure.
TEST(Trace, BlockModeTracesCodecFailures) {
    TraceTo t(0);
    Handle h;
    unsigned char out[8];
    int rd, wr;
    EXPECT_EQ(CsRCompress(h.h, 1000, nullptr, 0, out, 7, CS_INIT | CS_CRC_BLOCKS, &rd, &wr),
              CS_E_OUT_BUFFER_LEN);
    EXPECT_EQ(g_lines, "\n>>ERROR: CsRCompress: return value = -10\n");

    g_lines.clear();
    unsigned char wide[8];
    CsRSetHead(wide, 100, 0x19, 0x8F);  // LZC asking for 15-bit codes
    EXPECT_EQ(CsRInitDecompress(h.h, wide), CS_E_MAXBITS_TOO_BIG);
    EXPECT_EQ(g_lines, "ERROR: CsRDecompress: return value = -51\n");

    // Codec bytes a decoder refuses, in blocks whose CRCs are right: LZC's
    // first code must be a byte, here it is 511.
    Bytes data = TextData(5000, 94);
    Unframed u = Deframe(Compress(data, CS_CRC_BLOCKS), data);
    ASSERT_TRUE(u.ok);
    u.stream[8] = 0xFF;
    u.stream[9] |= 0x01;
    g_lines.clear();
    EXPECT_EQ(Decompress(Reframe(u, data)).rc, CS_E_LZC_BAD_CODE);
    EXPECT_EQ(g_lines, "ERROR: CsRDecompress: return value = -60\n");
    // Plain mode has no such line.
    Bytes plain = Compress(data, CS_ALGORITHM_LZC);
    plain[8] = 0xFF;
    plain[9] |= 0x01;
    g_lines.clear();
    EXPECT_EQ(Decompress(plain).rc, CS_E_LZC_BAD_CODE);
    EXPECT_EQ(g_lines, "");
}

}  // namespace
