// LZ4 block streams against liblz4 itself: small hand-made blocks for the
// dictionary rule, and liblz4's own streaming calls as the second side.
#include "compress/lz4_blocks.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return b;
}

// Text-like data: words from a small list, so that matches reach far back.
Bytes TextBytes(size_t n, unsigned seed) {
    static const char* words[] = {"compress ", "stream ", "block ",    "handle ",   "dictionary ",
                                  "int ",      "return ", "const ",    "unsigned ", "char* ",
                                  "{\n",       "}\n",     "(void);\n", "0x7f, "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % std::size(words)];
        b.insert(b.end(), w, w + std::strlen(w));
    }
    b.resize(n);
    return b;
}

// Feeds one compressed block through the decompressor.
int Decode(Lz4BlockDecompressor& d, const Bytes& block, int m, Bytes* out) {
    unsigned char* in = d.InputArea(static_cast<int>(block.size()));
    if (in == nullptr) return -1000;
    if (!block.empty()) std::memcpy(in, block.data(), block.size());
    const unsigned char* data = nullptr;
    int r = d.Decompress(static_cast<int>(block.size()), m, &data);
    if (r >= 0 && out != nullptr) out->assign(data, data + r);
    return r;
}

int Encode(Lz4BlockCompressor& c, const Bytes& block, Bytes* out, int capacity = LZ4B_MAX_COMPRESSED) {
    unsigned char* in = c.InputArea(static_cast<int>(block.size()));
    if (in == nullptr) return -1000;
    if (!block.empty()) std::memcpy(in, block.data(), block.size());
    const unsigned char* data = nullptr;
    int r = c.Compress(static_cast<int>(block.size()), capacity, &data);
    if (r > 0) {
        out->assign(data, data + r);
    } else {
        out->clear();
    }
    return r;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A block of literals only: token, length bytes, the literals.
Bytes LiteralBlock(const Bytes& data) {
    Bytes b;
    size_t n = data.size();
    if (n < 15) {
        b.push_back(static_cast<unsigned char>(n << 4));
    } else {
        b.push_back(0xF0);
        size_t rest = n - 15;
        while (rest >= 255) {
            b.push_back(0xFF);
            rest -= 255;
        }
        b.push_back(static_cast<unsigned char>(rest));
    }
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

TEST(Lz4Blocks, BoundMatchesTheLibrary) {
    EXPECT_EQ(LZ4_compressBound(LZ4B_MAX_BLOCK), LZ4B_MAX_COMPRESSED);
    EXPECT_EQ(LZ4_compressBound(LZ4B_MAX_BLOCK), 1052704);
}

TEST(Lz4Blocks, DictionaryIsThePreviousOutput) {
    const Bytes match = {0x06, 0x0A, 0x00, 0x50, 'a',
                         'b',  'c',  'd',  'e'};  // 10 back, 10 long; then 5 literals
    ASSERT_EQ(LiteralBlock(Str("0123456789")).size(), 11u);
    {
        Lz4BlockDecompressor d;
        Bytes out;
        ASSERT_EQ(Decode(d, LiteralBlock(Str("0123456789")), 10, &out), 10);
        EXPECT_EQ(Decode(d, match, 64, &out), 15);  // more room than needed: only the result counts
        EXPECT_EQ(std::string(out.begin(), out.end()), "0123456789abcde");
        // The 15 bytes are the next dictionary: 10 back is now "56789abcde".
        EXPECT_EQ(Decode(d, match, 15, &out), 15);
        EXPECT_EQ(std::string(out.begin(), out.end()), "56789abcdeabcde");
    }
    {
        Lz4BlockDecompressor d;  // 9 bytes of dictionary are too few
        Bytes out;
        ASSERT_EQ(Decode(d, LiteralBlock(Str("123456789")), 9, &out), 9);
        EXPECT_EQ(Decode(d, match, 15, &out), -4);
    }
    {
        Lz4BlockDecompressor d;  // no dictionary at all
        EXPECT_EQ(Decode(d, match, 15, nullptr), -4);
    }
}

TEST(Lz4Blocks, DictionaryIsTheLast64KiB) {
    Bytes big = RandomBytes(70000, 7);
    Bytes first = LiteralBlock(big);
    ASSERT_EQ(first[0], 0xF0);
    ASSERT_EQ(first.size(), 1u + 274 + 1 + 70000);
    ASSERT_EQ(first[275], 0x73);
    Lz4BlockDecompressor d;
    Bytes out;
    ASSERT_EQ(Decode(d, first, 70000, &out), 70000);
    Bytes far = {0x06, 0xFF, 0xFF, 0x50, 'v', 'w', 'x', 'y', 'z'};
    ASSERT_EQ(Decode(d, far, 15, &out), 15);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), Bytes(big.end() - 65535, big.end() - 65525));
}

TEST(Lz4Blocks, EqualRandomBlocksReferBack) {
    Bytes block = RandomBytes(100, 42);
    Lz4BlockCompressor c;
    ASSERT_TRUE(c.ok());
    Bytes first, second;
    EXPECT_EQ(c.index(), 0);
    EXPECT_EQ(Encode(c, block, &first), 102);
    EXPECT_EQ(c.index(), 1);
    EXPECT_EQ(Encode(c, block, &second), 10);
    EXPECT_EQ(c.index(), 0);

    Lz4BlockDecompressor alone;
    EXPECT_EQ(Decode(alone, second, 100, nullptr), -5);
    EXPECT_EQ(alone.index(), 0);
    Lz4BlockDecompressor d;
    Bytes out;
    ASSERT_EQ(Decode(d, first, 100, &out), 100);
    EXPECT_EQ(d.index(), 1);
    ASSERT_EQ(Decode(d, second, 100, &out), 100);
    EXPECT_EQ(out, block);
    EXPECT_EQ(d.index(), 0);
}

TEST(Lz4Blocks, FailedCompressionRestartsTheStream) {
    Bytes block = RandomBytes(100, 42);
    // Output too short, or none at all: refused, index kept, and the stream
    // forgets the block before.
    for (int capacity : {9, 0}) {
        Lz4BlockCompressor c;
        Bytes first, out;
        ASSERT_EQ(Encode(c, block, &first), 102);
        ASSERT_EQ(c.index(), 1);
        EXPECT_EQ(Encode(c, block, &out, capacity), -1) << capacity;
        EXPECT_EQ(c.index(), 1);
        Bytes independent;
        ASSERT_EQ(Encode(c, block, &independent), 102) << capacity;
        Lz4BlockDecompressor fresh;
        Bytes back;
        ASSERT_EQ(Decode(fresh, independent, 100, &back), 100);
        EXPECT_EQ(back, block);
    }
    Lz4BlockCompressor c;
    Bytes out;
    ASSERT_EQ(Encode(c, block, &out), 102);
    // Lengths outside the limits are refused before LZ4 runs, the index kept.
    EXPECT_EQ(c.InputArea(-1), nullptr);
    EXPECT_EQ(c.InputArea(LZ4B_MAX_BLOCK + 1), nullptr);
    EXPECT_NE(c.InputArea(LZ4B_MAX_BLOCK), nullptr);
    EXPECT_EQ(c.Compress(LZ4B_MAX_BLOCK + 1, 16, nullptr), -1);
    EXPECT_EQ(c.Compress(-1, 16, nullptr), -1);
    EXPECT_EQ(c.Compress(16, LZ4B_MAX_COMPRESSED + 1, nullptr), -1);
    EXPECT_EQ(c.index(), 1);
}

TEST(Lz4Blocks, FailedDecompressionKeepsTheDictionary) {
    Bytes data = TextBytes(300000, 3);
    Lz4BlockCompressor c;
    std::vector<Bytes> blocks;
    for (size_t pos = 0; pos < data.size(); pos += 100000) {
        Bytes part(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + 100000));
        Bytes comp;
        ASSERT_GT(Encode(c, part, &comp), 0);
        blocks.push_back(comp);
    }
    Lz4BlockDecompressor d;
    Bytes out, all;
    ASSERT_EQ(Decode(d, blocks[0], 100000, &out), 100000);
    all = out;
    // A cut block fails; the index and the dictionary stay, so the whole block
    // decodes on the next try.
    Bytes cut(blocks[1].begin(), blocks[1].end() - 5);
    EXPECT_LT(Decode(d, cut, 100000, &out), 0);
    EXPECT_EQ(d.index(), 1);
    ASSERT_EQ(Decode(d, blocks[1], 100000, &out), 100000);
    all.insert(all.end(), out.begin(), out.end());
    // A flipped byte is caught or decodes to other bytes, never to the data.
    Bytes corrupt = blocks[2];
    corrupt[corrupt.size() / 2] ^= 0x5A;
    Lz4BlockDecompressor probe;
    ASSERT_EQ(Decode(probe, blocks[0], 100000, &out), 100000);
    ASSERT_EQ(Decode(probe, blocks[1], 100000, &out), 100000);
    if (Decode(probe, corrupt, 100000, &out) >= 0) {
        EXPECT_NE(out, Bytes(data.begin() + 200000, data.end()));
    }
    ASSERT_EQ(Decode(d, blocks[2], 100000, &out), 100000);
    all.insert(all.end(), out.begin(), out.end());
    EXPECT_EQ(all, data);
    // Out-of-range lengths.
    EXPECT_EQ(d.InputArea(-1), nullptr);
    EXPECT_EQ(d.InputArea(LZ4B_MAX_COMPRESSED + 1), nullptr);
    EXPECT_EQ(d.Decompress(LZ4B_MAX_COMPRESSED + 1, 10, nullptr), -1);
    EXPECT_EQ(d.Decompress(1, -1, nullptr), -1);
}

// An empty block is a block: one token byte, decoded to nothing, and the
// stream goes on after it; each limit is itself allowed.
TEST(Lz4Blocks, EmptyBlocksAndTheLimitsThemselves) {
    Lz4BlockCompressor c;
    Lz4BlockDecompressor d;
    Bytes empty, out;
    ASSERT_EQ(Encode(c, Bytes{}, &empty), 1);
    EXPECT_EQ(empty, Bytes{0x00});
    EXPECT_EQ(c.index(), 1);
    EXPECT_EQ(Decode(d, empty, 0, &out), 0);
    EXPECT_EQ(d.index(), 1);
    const Bytes block = RandomBytes(100, 7);
    Bytes comp;
    ASSERT_GT(Encode(c, block, &comp), 0);
    ASSERT_EQ(Decode(d, comp, 100, &out), 100);
    EXPECT_EQ(out, block);
    EXPECT_EQ(c.index(), 0);
    EXPECT_EQ(d.index(), 0);
    EXPECT_NE(d.InputArea(LZ4B_MAX_COMPRESSED), nullptr);
}

// Blocks growing by a little each time move an area only when they outgrow
// one and a half times its size, not at every larger block, and still
// round-trip.
TEST(Lz4Blocks, GrowingBlocksKeepTheirAreas) {
    Lz4BlockCompressor c;
    Lz4BlockDecompressor d;
    const unsigned char* lastIn[2] = {nullptr, nullptr};
    const unsigned char* lastOut[2] = {nullptr, nullptr};
    int inMoves = 0, outMoves = 0, blocks = 0;
    for (int n = 1000; n <= 256000; n += n / 20 + 1, ++blocks) {
        Bytes part = TextBytes(static_cast<size_t>(n), static_cast<unsigned>(n));
        int i = c.index();
        unsigned char* in = c.InputArea(n);
        ASSERT_NE(in, nullptr);
        inMoves += lastIn[i] != nullptr && lastIn[i] != in;
        lastIn[i] = in;
        std::memcpy(in, part.data(), part.size());
        const unsigned char* data = nullptr;
        int size = c.Compress(n, LZ4_compressBound(n), &data);
        ASSERT_GT(size, 0);
        Bytes comp(data, data + size);

        int o = d.index();
        unsigned char* dIn = d.InputArea(size);
        ASSERT_NE(dIn, nullptr);
        std::memcpy(dIn, comp.data(), comp.size());
        const unsigned char* decoded = nullptr;
        ASSERT_EQ(d.Decompress(size, n, &decoded), n);
        ASSERT_EQ(Bytes(decoded, decoded + n), part);
        outMoves += lastOut[o] != nullptr && lastOut[o] != decoded;
        lastOut[o] = decoded;
    }
    // From 1,000 to 256,000 bytes is 14 growths by half, in each of two areas.
    EXPECT_GT(blocks, 100);
    EXPECT_LE(inMoves, 2 * 14);
    EXPECT_LE(outMoves, 2 * 14);
}

// Our blocks decode with liblz4's own calls, and liblz4's streaming blocks
// decode with ours, at every block size the protocol uses.
TEST(Lz4Blocks, StreamsMatchLiblz4BothWays) {
    for (int blockSize : {LZ4B_MAX_BLOCK, 65536, 4096, 100}) {
        SCOPED_TRACE(blockSize);
        for (const Bytes& data :
             {TextBytes(3 * LZ4B_MAX_BLOCK + 12345, 9), RandomBytes(200000, 5), Bytes(70000, 0)}) {
            Lz4BlockCompressor ours;
            Lz4BlockDecompressor ourDecoder;
            LZ4_stream_t* theirs = LZ4_createStream();
            Bytes prevTheirs, decodedPrev;
            size_t blocks = 0;
            for (size_t pos = 0; pos < data.size(); pos += static_cast<size_t>(blockSize), ++blocks) {
                size_t n = std::min(static_cast<size_t>(blockSize), data.size() - pos);
                Bytes part(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + n));
                // Ours, decoded by liblz4 with the previous block's last 64 KiB as dictionary.
                Bytes comp;
                ASSERT_GT(Encode(ours, part, &comp), 0);
                Bytes back(n);
                size_t d = std::min<size_t>(decodedPrev.size(), LZ4B_MAX_DICT);
                int r = LZ4_decompress_safe_usingDict(
                    reinterpret_cast<const char*>(comp.data()), reinterpret_cast<char*>(back.data()),
                    static_cast<int>(comp.size()), static_cast<int>(n),
                    reinterpret_cast<const char*>(decodedPrev.data() + decodedPrev.size() - d),
                    static_cast<int>(d));
                ASSERT_EQ(r, static_cast<int>(n));
                ASSERT_EQ(back, part);
                decodedPrev = back;
                // liblz4's streaming compressor, each block a fresh heap copy, decoded by ours.
                Bytes copy = part;
                Bytes theirComp(static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))));
                int size =
                    LZ4_compress_fast_continue(theirs, reinterpret_cast<const char*>(copy.data()),
                                               reinterpret_cast<char*>(theirComp.data()), static_cast<int>(n),
                                               static_cast<int>(theirComp.size()), 1);
                ASSERT_GT(size, 0);
                theirComp.resize(static_cast<size_t>(size));
                prevTheirs.swap(copy);  // kept until the next block is compressed
                Bytes out;
                ASSERT_EQ(Decode(ourDecoder, theirComp, static_cast<int>(n), &out), static_cast<int>(n));
                ASSERT_EQ(out, part);
                // The same stream of blocks, the same bytes: acceleration 1 and the
                // previous block as history, as liblz4's own caller gives them.
                ASSERT_EQ(comp, theirComp);
            }
            LZ4_freeStream(theirs);
        }
    }
}

}  // namespace
