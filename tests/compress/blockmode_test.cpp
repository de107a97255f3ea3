// CRC block mode: a de-framer written from the block layout checks every
// prefix and the trailer with zlib's crc32 and hands the unframed stream to
// zlib and compress(1); then corruption, piecewise input and the end rules.
#include "cs_helpers.h"

namespace {

using namespace cstest;

TEST(Crc32, HandlesAndRegister) {
    const unsigned char abc[] = "abc";
    CRC32_HANDLE* h = CRC32NewHandle(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->segLen, 65536u);
    CRC32HBuffer(h, abc, 3, 0);
    EXPECT_EQ(h->reg, 0xCADBBE3Du);
    EXPECT_EQ(CRC32FreeHandle(h), 0x352441C2u);
    EXPECT_EQ(CRC32FreeHandle(nullptr), 0u);

    unsigned char twenty[20] = {};
    CRC32_HANDLE* b = CRC32NewHandle(8);
    EXPECT_EQ(CRC32HBuffer(b, twenty, 20, 1), 8u);
    EXPECT_EQ(b->pos, 0u);
    CRC32_HANDLE* u = CRC32NewHandle(8);
    EXPECT_EQ(CRC32HBuffer(u, twenty, 20, 0), 20u);
    EXPECT_EQ(u->pos, 4u);
    EXPECT_EQ(u->total, 20u);
    CRC32FreeHandle(b);
    CRC32FreeHandle(u);
}

TEST(Crc32, MatchesZlibAtRandomSplits) {
    Bytes data = RandomData(100000, 31);
    std::mt19937 rng(5);
    CRC32_HANDLE* h = CRC32NewHandle(0);
    size_t pos = 0;
    while (pos < data.size()) {
        size_t n = std::min<size_t>(rng() % 3000, data.size() - pos);
        CRC32HBuffer(h, data.data() + pos, static_cast<unsigned>(n), 0);
        pos += n;
    }
    EXPECT_EQ(CRC32FreeHandle(h),
              static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
}

// Byte 4 of the header, plain and in block mode, and what its readers make of
// it: the algorithm nibble with the block-mode bit, and the version nibble.
TEST(BlockMode, HeaderBytes) {
    const struct {
        int options, byte4, algorithm;
    } cases[] = {{0x2A, 0x1A, 10}, {0x08, 0x19, 9}, {0x22, 0x12, 2}, {0x00, 0x11, 1}};
    for (const auto& c : cases) {
        Handle h;
        unsigned char head[8];
        ASSERT_EQ(CsRInitCompress(h.h, head, 1000, c.options), 0);
        EXPECT_EQ(head[4], c.byte4) << c.options;
        EXPECT_EQ(CsRGetAlgorithm(head), c.algorithm) << c.options;
        EXPECT_EQ(CsRGetVersion(head), 1) << c.options;
        EXPECT_EQ(CsRGetLen(head), 1000) << c.options;
    }
    // The readers take any version nibble.
    unsigned char other[8];
    ASSERT_EQ(CsRSetHead(other, 5, 0xF2, 2), 0);
    EXPECT_EQ(CsRGetVersion(other), 15);
    EXPECT_EQ(CsRGetAlgorithm(other), 2);
}

// Framed output of both codecs, in the main road's chunk sizes and in small areas.
TEST(BlockMode, DeframedStreamsMatchTheOracles) {
    Bytes text = TextData(300000, 41);
    struct Case {
        int options;
        size_t in, out;
    };
    for (Case c : {Case{0x2A, 4128, 2080},
                   {0x2A, 100000, 100},
                   {0x08, 4128, 2080},
                   {0x08, 777, 100},
                   {0x9A, 1, 5000}}) {
        Bytes s =
            Compress(c.in == 1 ? Bytes(text.begin(), text.begin() + 20000) : text, c.options, c.in, c.out);
        const Bytes& data = c.in == 1 ? Bytes(text.begin(), text.begin() + 20000) : text;
        Unframed u = Deframe(s, data);
        ASSERT_TRUE(u.ok) << c.options << " " << c.out;
        size_t cap = c.out >= 1024 ? c.out - 8 : 1016;
        for (size_t len : u.blockLens) EXPECT_LE(len, cap);
        u.stream[4] &= 0xF7;
        if (c.options & CS_ALGORITHM_LZH) {
            Bytes got;
            ASSERT_TRUE(ZlibInflateLzh(u.stream, &got));
            EXPECT_EQ(got, data);
        } else {
            std::string in = TempDir() + "/bm.Z", out = TempDir() + "/bm.out";
            WriteFile(in, Bytes(u.stream.begin() + 5, u.stream.end()));
            ASSERT_EQ(RunCmd("compress -d -c < " + in + " > " + out), 0);
            EXPECT_EQ(ReadFile(out), data);
        }
        EXPECT_EQ(Decompress(s, 2080, 4128).data, data);
        EXPECT_EQ(Decompress(s, 1, 3000).data, data);
    }
}

TEST(BlockMode, SmallOutputAreasDeliverBlocksInPieces) {
    Bytes data = TextData(50000, 42);
    Handle h;
    Bytes out(100);
    int rd, wr;
    ASSERT_EQ(CsRCompress(h.h, static_cast<int>(data.size()), nullptr, 0, out.data(), 100, 0x2B, &rd, &wr),
              CS_END_OUTBUFFER);
    size_t pos = 0;
    int twos = 0, rc;
    do {
        rc = CsRCompress(h.h, static_cast<int>(data.size()), data.data() + pos,
                         static_cast<int>(data.size() - pos), out.data(), 100, 0, &rd, &wr);
        ASSERT_GE(rc, 0);
        pos += static_cast<size_t>(rd);
        if (rc == CS_END_OUTBUFFER) {
            EXPECT_EQ(wr, 100);
            twos++;
        }
    } while (rc != CS_END_OF_STREAM);
    EXPECT_GT(twos, 10);
    // After the end there is no block state.
    EXPECT_EQ(CsRCompress(h.h, 10, data.data(), 1, out.data(), 100, 0, &rd, &wr), CS_E_NO_BLOCK_STATE);
}

// Every byte of a block is covered: a flipped bit fails in the call that brings the block's last byte.
TEST(BlockMode, FlippedBitsFailBeforeDecoding) {
    Bytes data = TextData(30000, 43);
    Bytes s = Compress(data, 0x2A, 4128, 2080);
    Unframed u = Deframe(s, data);
    ASSERT_TRUE(u.ok);
    size_t blockStart = 8 + 8 + u.blockLens[0] + 8;  // second block's codec bytes
    size_t blockEnd = blockStart + u.blockLens[1];
    Bytes bad = s;
    bad[blockStart + 5] ^= 0x10;
    Handle h;
    ASSERT_EQ(CsRInitDecompress(h.h, bad.data()), 0);
    Bytes out(200000);
    size_t pos = 8, total = 0;
    int rc, rd, wr;
    // Deliver in pieces that end exactly at the damaged block's last byte.
    do {
        size_t n = std::min<size_t>(1000, blockEnd - pos);
        rc = CsRDecompress(h.h, bad.data() + pos, static_cast<int>(n), out.data() + total,
                           static_cast<int>(out.size() - total), 0, &rd, &wr);
        if (rc < 0) break;
        pos += static_cast<size_t>(rd);
        total += static_cast<size_t>(wr);
    } while (pos < blockEnd);
    EXPECT_EQ(rc, CS_E_CRC_MISMATCH);
    EXPECT_EQ(pos + 1000 >= blockEnd, true);
    // Later calls answer the same without decoding.
    EXPECT_EQ(CsRDecompress(h.h, bad.data() + pos, 10, out.data(), 100, 0, &rd, &wr), CS_E_CRC_MISMATCH);
    EXPECT_EQ(wr, 0);

    Bytes badTrailer = s;
    badTrailer[badTrailer.size() - 2] ^= 1;
    EXPECT_EQ(Decompress(badTrailer, 2080, 4128).rc, CS_E_CRC_MISMATCH);
    Bytes badLen = s;
    badLen[badLen.size() - 8] ^= 1;
    EXPECT_EQ(Decompress(badLen, 2080, 4128).rc, CS_E_CRC_MISMATCH);
}

// Block lengths of 0 or below are refused rather than used as a segment length.
TEST(BlockMode, BadBlockLengthsAreRefused) {
    Bytes data = TextData(3000, 44);
    Bytes s = Compress(data, 0x2A, 4128, 2080);
    for (int len : {0, -1, -2000000000}) {
        Bytes bad = s;
        CsWriteLen(&bad[8], len);
        EXPECT_EQ(Decompress(bad).rc, CS_E_CRC_MISMATCH) << len;
    }
}

TEST(BlockMode, OneBytePiecesAndBlockBoundaries) {
    Bytes data = TextData(20000, 45);
    Bytes s = Compress(data, 0x2A, 4128, 2080);
    Unframed u = Deframe(s, data);
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(Decompress(s, 1, 4128).data, data);
    // Input all read before the codec is through: the trailer is still told from a prefix.
    for (size_t in : {size_t{223}, size_t{100000}}) {
        DecodeResult r = Decompress(s, in, 1);
        EXPECT_EQ(r.rc, CS_END_OF_STREAM) << in;
        EXPECT_EQ(r.data, data) << in;
    }

    Handle h;
    ASSERT_EQ(CsRInitDecompress(h.h, s.data()), 0);
    Bytes out(100000);
    int rd, wr;
    // A call ending inside the first prefix answers 3.
    EXPECT_EQ(CsRDecompress(h.h, s.data() + 8, 5, out.data(), 100000, 0, &rd, &wr), CS_END_INBUFFER);
    EXPECT_EQ(rd, 5);
    // A call reaching past the first block answers 0 with read up to the block's end.
    int rest = static_cast<int>(s.size() - 13);
    EXPECT_EQ(CsRDecompress(h.h, s.data() + 13, rest, out.data(), 100000, 0, &rd, &wr), CS_BLOCK_DONE);
    EXPECT_EQ(static_cast<size_t>(rd), 3 + u.blockLens[0]);
}

// Areas of one byte: the codec's run at a block prefix may fill the area
// before the block's own bytes are decoded; they wait for the next call.
TEST(BlockMode, OneByteOutputAreasAcrossBlocks) {
    Bytes text = TextData(12000, 46);
    Bytes runs = ZeroHeavy(12000, 47);
    for (int options : {0x08, 0x2A}) {
        for (const Bytes& data : {text, runs}) {
            for (size_t outChunk : {size_t{1}, size_t{100}}) {
                Bytes s = Compress(data, options, 898, outChunk);
                for (size_t in : {size_t{149}, s.size()}) {
                    DecodeResult r = Decompress(s, in, 1);
                    EXPECT_EQ(r.rc, CS_END_OF_STREAM) << options << " " << outChunk << " " << in;
                    EXPECT_EQ(r.data, data) << options << " " << outChunk << " " << in;
                }
            }
        }
    }
}

// A block whose CRC register is 0 decodes: the expected CRC is not a state marker.
TEST(BlockMode, ZeroRegisterBlocks) {
    Bytes head(8);
    CsRSetHead(head.data(), 2, 0x19, 0x8D);
    Bytes block = Compress(ToBytes("xy"), CS_ALGORITHM_LZC);
    block.erase(block.begin(), block.begin() + 8);
    // Bytes behind the codec's end are read, not decoded; the register's own four
    // bytes, appended, bring it to 0.
    uint32_t reg = ~static_cast<uint32_t>(crc32(0, head.data(), 8));
    reg = ~static_cast<uint32_t>(crc32(~reg, block.data(), static_cast<uInt>(block.size())));
    for (int i = 0; i < 4; i++) block.push_back(static_cast<unsigned char>(reg >> (8 * i)));
    Bytes s = head;
    Bytes prefix(8);
    CsWriteLen(prefix.data(), static_cast<int>(block.size()));
    CsWriteLen(prefix.data() + 4, 0);
    s.insert(s.end(), prefix.begin(), prefix.end());
    s.insert(s.end(), block.begin(), block.end());
    Bytes trailer(8);
    CsWriteLen(trailer.data(), 2);
    CsWriteLen(trailer.data() + 4, static_cast<int>(RegisterOf(ToBytes("xy"), 2)));
    s.insert(s.end(), trailer.begin(), trailer.end());
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
        DecodeResult r = Decompress(s, piece);
        EXPECT_EQ(r.rc, CS_END_OF_STREAM) << piece;
        EXPECT_EQ(r.data, ToBytes("xy")) << piece;
    }
}

// Blocks of leftover bytes after the codec's end are read, not decoded, and
// still checked against their prefixes' CRCs: 1 to 16 bytes each, no more.
TEST(BlockMode, BlocksAfterTheCodecsEndAreChecked) {
    const Bytes text = TextData(3000, 48);
    const struct {
        const char* what;
        int options;
        Bytes data;
    } streams[] = {{"LZC", 0x08, ToBytes("xy")}, {"LZH", 0x2A, text}};
    const struct {
        size_t bytes;
        bool flipped;
        int rc;
    } leftovers[] = {{1, false, CS_END_OF_STREAM},
                     {3, false, CS_END_OF_STREAM},
                     {16, false, CS_END_OF_STREAM},
                     {17, false, CS_E_CRC_MISMATCH},
                     {3, true, CS_E_CRC_MISMATCH}};
    for (const auto& c : streams) {
        const Unframed u = Deframe(Compress(c.data, c.options), c.data);
        ASSERT_TRUE(u.ok) << c.what;
        for (const auto& l : leftovers) {
            Unframed padded = u;
            padded.stream.insert(padded.stream.end(), l.bytes, 0);
            padded.blockLens.push_back(l.bytes);
            Bytes s = Reframe(padded, c.data);
            if (l.flipped) s[s.size() - 8 - 2] ^= 1;  // the last block's middle byte
            for (size_t piece : {size_t{0}, size_t{1}}) {
                const std::string what = std::string(c.what) + " " + std::to_string(l.bytes) +
                                         (l.flipped ? " flipped" : "") + " in pieces of " +
                                         std::to_string(piece);
                DecodeResult r = Decompress(s, piece);
                EXPECT_EQ(r.rc, l.rc) << what;
                if (l.rc == CS_END_OF_STREAM) {
                    EXPECT_EQ(r.data, c.data) << what;
                }
            }
        }
        // Every codec byte in a block of its own: blocks of one byte are blocks.
        Unframed ones = u;
        ones.blockLens.assign(u.stream.size() - 8, 1);
        for (size_t piece : {size_t{0}, size_t{1}}) {
            DecodeResult r = Decompress(Reframe(ones, c.data), piece);
            EXPECT_EQ(r.rc, CS_END_OF_STREAM) << c.what << " in one-byte blocks, pieces of " << piece;
            EXPECT_EQ(r.data, c.data) << c.what << " in one-byte blocks, pieces of " << piece;
        }
    }
}

// A call whose input is all read while the codec still has output answers 2;
// the next call without input delivers the rest.
TEST(BlockMode, CallsWithoutInputDeliverWhatTheCodecHolds) {
    for (int options : {0x2A, 0x08}) {
        Bytes data = TextData(2000, 49);
        Bytes s = Compress(data, options);
        Handle h;
        ASSERT_EQ(CsRInitDecompress(h.h, s.data()), 0);
        // The one block, without the trailer, into areas of one byte.
        const size_t end = s.size() - 8;
        size_t pos = 8;
        Bytes got;
        unsigned char byte;
        int rc, rd, wr, emptyCalls = 0;
        do {
            rc = CsRDecompress(h.h, s.data() + pos, static_cast<int>(end - pos), &byte, 1, 0, &rd, &wr);
            ASSERT_GE(rc, 0) << options;
            if (pos == end) emptyCalls++;
            pos += static_cast<size_t>(rd);
            if (wr == 1) got.push_back(byte);
        } while (rc == CS_END_OUTBUFFER);
        EXPECT_GT(emptyCalls, 0) << options;
        EXPECT_EQ(got, data) << options;
        EXPECT_EQ(CsRDecompress(h.h, s.data() + end, 8, &byte, 1, 0, &rd, &wr), CS_END_OF_STREAM) << options;
    }
}

TEST(BlockMode, AfterTheEnd) {
    Bytes data = TextData(2000, 46);
    Bytes s = Compress(data, 0x2A);
    Handle h;
    Bytes out(5000);
    int rd, wr;
    ASSERT_EQ(CsRInitDecompress(h.h, s.data()), 0);
    ASSERT_EQ(CsRDecompress(h.h, s.data() + 8, static_cast<int>(s.size() - 8), out.data(), 5000, 0, &rd, &wr),
              CS_END_OF_STREAM);
    EXPECT_EQ(CsRDecompress(h.h, s.data(), 0, out.data(), 5000, 0, &rd, &wr), CS_END_OF_STREAM);
    EXPECT_EQ(rd + wr, 0);
    EXPECT_EQ(CsRDecompress(h.h, s.data(), 4, out.data(), 5000, 0, &rd, &wr), CS_E_NO_BLOCK_STATE);
    // A stream whose trailer never comes fails when the caller has nothing more.
    Handle h2;
    ASSERT_EQ(CsRInitDecompress(h2.h, s.data()), 0);
    EXPECT_EQ(
        CsRDecompress(h2.h, s.data() + 8, static_cast<int>(s.size() - 16), out.data(), 5000, 0, &rd, &wr),
        CS_END_INBUFFER);
    EXPECT_EQ(CsRDecompress(h2.h, s.data(), 0, out.data(), 5000, 0, &rd, &wr), CS_E_CRC_MISMATCH);
    // Seven trailer bytes with the codec's end: they wait for the eighth.
    Handle h3;
    ASSERT_EQ(CsRInitDecompress(h3.h, s.data()), 0);
    EXPECT_EQ(
        CsRDecompress(h3.h, s.data() + 8, static_cast<int>(s.size() - 9), out.data(), 5000, 0, &rd, &wr),
        CS_BLOCK_DONE);
    EXPECT_EQ(rd, static_cast<int>(s.size() - 16));
    EXPECT_EQ(CsRDecompress(h3.h, s.data() + s.size() - 8, 8, out.data(), 5000, 0, &rd, &wr),
              CS_END_OF_STREAM);
}

// A new start on a handle with an unfinished block-mode stream releases its state (no leak under ASan).
TEST(BlockMode, RestartReleasesState) {
    Handle h;
    unsigned char head[8];
    for (int i = 0; i < 5; i++) ASSERT_EQ(CsRInitCompress(h.h, head, 1000, 0x2A), 0);
    ASSERT_EQ(CsRInitDecompress(h.h, head), 0);
    ASSERT_EQ(CsRInitDecompress(h.h, head), 0);
}

}  // namespace
