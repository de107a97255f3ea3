// LZH streams: our compressor against zlib's inflater and gzip, zlib-made
// streams through our decompressor, and hand-made streams for every refusal.
#include "cs_helpers.h"

namespace {

using namespace cstest;

// Holds the preamble seed at 12345 for as long as the object lives, and the destructor puts it
// back to 0, also when an ASSERT leaves the test early. Declare it as a named variable before the
// first compression whose bytes are compared, since the preamble bits are part of the stream.
struct FixedSeed {
    FixedSeed() { vun::cs::TestSetPreambleSeed(12345); }
    ~FixedSeed() { vun::cs::TestSetPreambleSeed(0); }
};

TEST(LzhFormat, HeaderAndLevelFromOptions) {
    struct Case {
        int options;
        int level;
    };
    // The level sits in the bits above the low four: 0x93 >> 4 is 9. Levels 0 (options 3) and 10
    // (0xA3) lie outside 1 to 9 and become 2. Low digits 2 and 3 give the same header.
    for (Case c : {Case{0x22, 2}, {0x93, 9}, {0x23, 2}, {0xA3, 2}, {3, 2}, {0x13, 1}, {0x63, 6}}) {
        Handle h;
        unsigned char head[8];
        ASSERT_EQ(CsRInitCompress(h.h, head, 1000, c.options), 0) << c.options;
        // The length 1000 is 0x3E8, written low byte first as E8 03 00 00; the last header byte
        // carries the level that was really used.
        const unsigned char want[8] = {0xE8, 0x03, 0,    0,
                                       0x12, 0x1F, 0x9D, static_cast<unsigned char>(c.level)};
        EXPECT_EQ(0, std::memcmp(head, want, 8)) << "options " << c.options;
    }
}

TEST(LzhFormat, EmptyStreamEndsAtOnceAndEightByteAreaGivesHeaderFirst) {
    Handle h;
    unsigned char out[100];
    int rd, wr;
    EXPECT_EQ(CsRCompress(h.h, 0, nullptr, 0, out, 100, 0x23, &rd, &wr), CS_END_OF_STREAM);
    // 8 header bytes, then at least 12 bits for a fixed block (2 preamble, 3 block header, 7 for
    // the end code), which take 2 bytes, and the closing zero byte: 11.
    EXPECT_GE(wr, 11);
    Bytes s(out, out + wr);
    Bytes got;
    EXPECT_TRUE(ZlibInflateLzh(s, &got));
    EXPECT_TRUE(got.empty());

    Handle h2;
    // Eight bytes hold the header and nothing more, so the call answers 2 although there is no
    // data to compress. The next call, without CS_INIT, writes the block, and the two pieces
    // joined must still inflate.
    EXPECT_EQ(CsRCompress(h2.h, 0, nullptr, 0, out, 8, 0x23, &rd, &wr), CS_END_OUTBUFFER);
    EXPECT_EQ(wr, 8);
    Bytes s2(out, out + 8);
    EXPECT_EQ(CsRCompress(h2.h, 0, nullptr, 0, out, 100, 0, &rd, &wr), CS_END_OF_STREAM);
    s2.insert(s2.end(), out, out + wr);
    EXPECT_TRUE(ZlibInflateLzh(s2, &got));
}

// Our streams decode with zlib to exactly our data, and zlib leaves the final zero byte unread.
TEST(LzhZlib, OurStreamsInflateWithZlib) {
    struct Corpus {
        const char* name;
        Bytes data;
    };
    std::vector<Corpus> corpora = {{"text", TextData(200000)},          {"random", RandomData(70000)},
                                   {"zeros", Bytes(100000, 0)},         {"zero-heavy", ZeroHeavy(120000)},
                                   {"short", ToBytes("abcabcabcabcX")}, {"one", ToBytes("A")}};
    for (const auto& c : corpora) {
        for (int level : {1, 2, 3, 6, 9}) {
            Bytes s = Compress(c.data, CS_ALGORITHM_LZH | (level << 4));
            // Guards the read of s[7] below.
            ASSERT_GE(s.size(), 9u);
            EXPECT_EQ(s[7], level);
            Bytes got;
            // Starts at a value the check below would reject, so a helper that left it untouched
            // could not pass for one unread byte.
            size_t unused = 99;
            ASSERT_TRUE(ZlibInflateLzh(s, &got, &unused)) << c.name << " level " << level;
            EXPECT_EQ(got, c.data) << c.name << " level " << level;
            EXPECT_EQ(unused, 1u) << c.name;
            EXPECT_EQ(Decompress(s).data, c.data) << c.name << " level " << level;
        }
    }
}

TEST(LzhZlib, SizeIsCloseToZlib) {
    Bytes data = TextData(400000, 7);
    for (int level : {1, 2, 6, 9}) {
        Bytes ours = Compress(data, CS_ALGORITHM_LZH | (level << 4));
        // Preamble count 0, so the comparison is with plain zlib blocks behind the same kind of
        // header. The limit of 110 percent is integer arithmetic and rounds down.
        Bytes theirs = ZlibMakeLzh(data, level, Z_DEFAULT_STRATEGY, 0);
        EXPECT_LT(ours.size(), theirs.size() * 110 / 100) << "level " << level;
    }
}

// The same bytes whatever the chunking, the preamble fixed by the test seed.
TEST(LzhChunks, ChunkingDoesNotChangeTheStream) {
    // Must come before the first Compress: without a fixed seed two runs over the same data could
    // differ in their preamble bits, and the comparisons would fail for a reason that has nothing
    // to do with chunking.
    FixedSeed seed;
    Bytes data = TextData(60000, 4);
    Bytes whole = Compress(data, 0x22);
    struct Chunks {
        size_t in, out;
    };
    for (Chunks c : {Chunks{4128, 2080}, {1, 1}, {7, 13}, {100000, 1}, {1, 100000}, {16384, 9}}) {
        // One byte in and one byte out runs on the first 3000 bytes alone, so it needs a reference
        // of its own; `whole` stands for all 60000.
        if (c.in == 1 && c.out == 1) {
            Bytes part(data.begin(), data.begin() + 3000);
            EXPECT_EQ(Compress(part, 0x22, 1, 1), Compress(part, 0x22)) << "1/1";
            continue;
        }
        EXPECT_EQ(Compress(data, 0x22, c.in, c.out), whole) << c.in << "/" << c.out;
    }
    EXPECT_EQ(Decompress(whole, 2080, 4128).data, data);
    EXPECT_EQ(Decompress(whole, 1, 1).data, data);
    EXPECT_EQ(Decompress(whole, 3, 5000).data, data);
}

TEST(LzhChunks, InitCompressThenDataEqualsOneStartCall) {
    FixedSeed seed;
    Bytes data = TextData(5000, 9);
    Bytes one = Compress(data, 0x22);
    Handle h;
    // CsRInitCompress writes just the 8 header bytes here. The data call then passes options 0
    // instead of CS_INIT, which would start a new stream, so `out` receives the body alone and has
    // to be appended to the header.
    Bytes s(8);
    ASSERT_EQ(CsRInitCompress(h.h, s.data(), static_cast<int>(data.size()), 0x22), 0);
    Bytes out(20000);
    int rd, wr;
    ASSERT_EQ(CsRCompress(h.h, static_cast<int>(data.size()), data.data(), static_cast<int>(data.size()),
                          out.data(), static_cast<int>(out.size()), 0, &rd, &wr),
              CS_END_OF_STREAM);
    s.insert(s.end(), out.begin(), out.begin() + wr);
    EXPECT_EQ(s, one);
}

TEST(LzhCompress, InputBeyondTheStreamLengthIsNotRead) {
    Bytes data = TextData(1000);
    Handle h;
    Bytes out(4000);
    int rd, wr;
    // The stream length is 600 while 1000 bytes are offered: the call must stop at 600, report
    // that in rd and finish the stream, leaving the rest to the caller.
    ASSERT_EQ(CsRCompress(h.h, 600, data.data(), 1000, out.data(), 4000, 0x23, &rd, &wr), CS_END_OF_STREAM);
    EXPECT_EQ(rd, 600);
    Bytes got;
    ASSERT_TRUE(ZlibInflateLzh(Bytes(out.begin(), out.begin() + wr), &got));
    EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 600));
}

TEST(LzhCompress, NoInputAfterThreeIsRefused) {
    Bytes data = TextData(1000);
    Handle h;
    Bytes out(4000);
    int rd, wr;
    // Half of the promised 2000 bytes: the compressor takes them and answers 3, asking for more. A
    // following call with no input is then an error, as the stream still lacks 1000 bytes.
    ASSERT_EQ(CsRCompress(h.h, 2000, data.data(), 1000, out.data(), 4000, 0x23, &rd, &wr), CS_END_INBUFFER);
    EXPECT_EQ(CsRCompress(h.h, 2000, data.data(), 0, out.data(), 4000, 0, &rd, &wr), CS_E_IN_EXPECTED);
    // Not a fault of the stream: it goes on with the rest.
    EXPECT_EQ(CsRCompress(h.h, 2000, data.data(), 1000, out.data(), 4000, 0, &rd, &wr), CS_END_OF_STREAM);
}

// Waiting block bytes that fill the area exactly are the whole call: nothing
// is read, result 2; fewer than the area leave room to compress on.
TEST(LzhCompress, WaitingBytesThatFillTheAreaEndTheCall) {
    const Bytes data = RandomData(60000, 6);
    const int len = static_cast<int>(data.size());
    for (int spare : {0, 1}) {
        // Calls the compressor directly rather than through a handle, because the test has to read
        // ovCount, the number of finished bytes still waiting for output room. The same state and
        // rng go into each call.
        auto s = std::make_unique<vun::cs::LzhComp>();
        uint32_t rng = 1;
        Bytes out(200000);
        int rd, wr;
        // An area of 8 takes the header alone, so `got` starts at 8 below and no input has been
        // consumed yet.
        ASSERT_EQ(vun::cs::CsRComprLZH(s.get(), len, nullptr, 0, out.data(), 8, CS_INIT | 0x22, &rd, &wr,
                                       &rng, true),
                  CS_END_OUTBUFFER);
        size_t pos = 0, got = 8;
        // With room for a single byte, the compressor reads input until a block is ready, delivers
        // one byte of it and keeps the rest, which ovCount then counts.
        ASSERT_EQ(vun::cs::CsRComprLZH(s.get(), len, data.data(), static_cast<unsigned>(len),
                                       out.data() + got, 1, 0, &rd, &wr, &rng, true),
                  CS_END_OUTBUFFER);
        pos += static_cast<size_t>(rd);
        got += static_cast<size_t>(wr);
        const int waiting = s->ovCount;
        ASSERT_GT(waiting, 0);
        // Input must be left over. Otherwise rd == 0 would prove nothing for spare 0, and spare 1
        // would have nothing to read.
        ASSERT_LT(pos, data.size());
        const int rc = vun::cs::CsRComprLZH(s.get(), len, data.data() + pos, static_cast<unsigned>(len) - pos,
                                            out.data() + got, waiting + spare, 0, &rd, &wr, &rng, true);
        if (spare == 0) {
            EXPECT_EQ(rc, CS_END_OUTBUFFER);
            EXPECT_EQ(rd, 0);
            EXPECT_EQ(wr, waiting);
        } else {
            EXPECT_GT(rd, 0);
        }
        pos += static_cast<size_t>(rd);
        got += static_cast<size_t>(wr);
        // Drains the stream until a call answers something other than 2. That last call may also
        // have read and written, so its counts are added before the break. The bound of 100 keeps
        // a compressor that makes no progress from hanging the test.
        for (int guard = 0; guard < 100; guard++) {
            if (vun::cs::CsRComprLZH(s.get(), len, data.data() + pos, static_cast<unsigned>(len) - pos,
                                     out.data() + got, static_cast<int>(out.size() - got), 0, &rd, &wr, &rng,
                                     true) != CS_END_OUTBUFFER) {
                pos += static_cast<size_t>(rd);
                got += static_cast<size_t>(wr);
                break;
            }
            pos += static_cast<size_t>(rd);
            got += static_cast<size_t>(wr);
        }
        // The round trip shows that no waiting byte was lost or written twice at the edges of the
        // small areas, for either value of spare.
        EXPECT_EQ(Decompress(Bytes(out.begin(), out.begin() + static_cast<long>(got))).data, data) << spare;
    }
}

// 300 equal bytes: two literals, then matches of 258 and 40 at distance 1, as a fixed block.
TEST(LzhCompress, EqualBytesGiveTheExpectedSymbols) {
    Bytes data(300, 'a');
    Bytes s = Compress(data, 0x22);
    ASSERT_GE(s.size(), 9u);
    BitWriter w;
    // The preamble is random here, so it is copied from the stream itself: the low two bits give a
    // count n of 0 to 3, and n filler bits follow. With n = 2 the mask is 3 and bits 2 and 3 are
    // taken.
    unsigned n = s[8] & 3;
    w.Bits(n, 2);
    w.Bits((s[8] >> 2) & ((1u << n) - 1), static_cast<int>(n));
    // Final-block flag, then type 1, fixed codes. The symbols cover 1 + 1 + 258 + 40 = 300 bytes;
    // 258 is the longest match deflate can express, and 256 ends the block.
    w.Bits(1, 1);
    w.Bits(1, 2);
    w.FixedLit('a');
    w.FixedLit('a');
    w.FixedMatch(258, 1);
    w.FixedMatch(40, 1);
    w.FixedLit(256);
    Bytes want(s.begin(), s.begin() + 8);
    Bytes body = w.Finish();
    want.insert(want.end(), body.begin(), body.end());
    want.push_back(0);
    EXPECT_EQ(s, want);
}

// Streams made by zlib in every strategy decode with ours; stored blocks are refused.
TEST(LzhZlib, ZlibStreamsDecodeWithOurs) {
    Bytes text = TextData(50000, 11);
    Bytes mixed = TextData(20000, 12);
    Bytes noise = RandomData(3000, 13);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    for (int level = 1; level <= 9; level++) {
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE, Z_FILTERED}) {
            for (int pre = 0; pre <= 3; pre++) {
                Bytes s = ZlibMakeLzh(level % 2 ? text : mixed, level, strategy, pre);
                Bytes got;
                // Checks the test stream with zlib first, so that a failure further down points at
                // our decompressor and not at the way the stream was made.
                ASSERT_TRUE(ZlibInflateLzh(s, &got));
                DecodeResult r = Decompress(s, 2080, 4128);
                ASSERT_EQ(r.rc, CS_END_OF_STREAM) << level << "/" << strategy << "/" << pre;
                EXPECT_EQ(r.data, level % 2 ? text : mixed);
            }
        }
    }
}

TEST(LzhZlib, StoredBlocksAreRefused) {
    Bytes text = TextData(5000);
    // Four ways to get a stored block out of zlib: level 0 stores everything, random data does not
    // shrink and is stored even at level 6, and a sync or full flush puts an empty stored block
    // into the stream.
    EXPECT_EQ(Decompress(ZlibMakeLzh(text, 0, Z_DEFAULT_STRATEGY, 1)).rc, CS_E_STORED_BLOCK);
    EXPECT_EQ(Decompress(ZlibMakeLzh(RandomData(5000), 6, Z_DEFAULT_STRATEGY, 2)).rc, CS_E_STORED_BLOCK);
    EXPECT_EQ(Decompress(ZlibMakeLzh(text, 6, Z_DEFAULT_STRATEGY, 0, Z_SYNC_FLUSH)).rc, CS_E_STORED_BLOCK);
    EXPECT_EQ(Decompress(ZlibMakeLzh(text, 6, Z_DEFAULT_STRATEGY, 3, Z_FULL_FLUSH)).rc, CS_E_STORED_BLOCK);
}

// gzip as a second inflater: our deflate bits wrapped in a gzip member.
TEST(LzhGzip, GzipInflatesOurStreams) {
    Bytes data = TextData(1 << 20, 21);
    for (int level : {2, 9}) {
        Bytes s = Compress(data, CS_ALGORITHM_LZH | (level << 4));
        // Re-align the deflate bits: drop the preamble by inflating with zlib to find where the blocks end.
        z_stream z{};
        ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
        // The preamble takes 2 bits plus its count, so 2 to 5 bits of s[8] are dropped. The
        // remaining 3 to 6 already belong to the first block and are handed to zlib through
        // inflatePrime; the input proper starts at s[9].
        int skip = 2 + (s[8] & 3);
        inflatePrime(&z, 8 - skip, s[8] >> skip);
        Bytes sink(data.size() + 16);
        z.next_in = s.data() + 9;
        z.avail_in = static_cast<uInt>(s.size() - 9);
        z.next_out = sink.data();
        z.avail_out = static_cast<uInt>(sink.size());
        ASSERT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
        // zlib leaves the bytes after the final block in avail_in, so this is the index just past
        // the last deflate byte. The closing zero byte stays out of the gzip member.
        size_t endByte = s.size() - z.avail_in;
        inflateEnd(&z);
        // Shift the bit stream right by the preamble so it starts on a byte.
        BitWriter w;
        // Deflate fills bytes from the lowest bit up, so the bits are copied in that order. In
        // byte 8 the copy begins after the preamble; the other bytes go over whole.
        for (size_t i = 8; i < endByte; i++) {
            int from = i == 8 ? skip : 0;
            for (int b = from; b < 8; b++) w.Bits((s[i] >> b) & 1u, 1);
        }
        Bytes deflated = w.Finish();
        // The 10-byte gzip header: magic, method 8 for deflate, no flags, no time, no extra flags,
        // system 3 for Unix.
        Bytes gz = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
        gz.insert(gz.end(), deflated.begin(), deflated.end());
        // The gzip trailer is the CRC-32 of the plain data and its length, both low byte first.
        // gzip verifies the two, so exit status 0 already means that the contents matched.
        uint32_t crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
        uint32_t len = static_cast<uint32_t>(data.size());
        for (int i = 0; i < 4; i++) gz.push_back(static_cast<unsigned char>(crc >> (8 * i)));
        for (int i = 0; i < 4; i++) gz.push_back(static_cast<unsigned char>(len >> (8 * i)));
        std::string in = TempDir() + "/lzh.gz", out = TempDir() + "/lzh.out";
        WriteFile(in, gz);
        ASSERT_EQ(RunCmd("gzip -dc " + in + " > " + out), 0);
        EXPECT_EQ(ReadFile(out), data) << "level " << level;
    }
}

TEST(LzhDecompress, StartAndEndReads) {
    Bytes data = TextData(3000);
    Bytes s = Compress(data, 0x22);
    Handle h;
    Bytes out(5000);
    int rd, wr;
    EXPECT_EQ(CsRDecompress(h.h, s.data(), 8, out.data(), 5000, CS_INIT, &rd, &wr), CS_END_INBUFFER);
    EXPECT_EQ(rd, 8);
    // No input and no output room: the call cannot get anywhere and is refused. The stream itself
    // is unharmed, as the next call decodes it to the end.
    EXPECT_EQ(CsRDecompress(h.h, s.data(), 0, out.data(), 0, 0, &rd, &wr), CS_E_BOTH_ZERO);
    // Bytes behind the final block count as read.
    Bytes tail(s.begin() + 8, s.end());
    tail.insert(tail.end(), {1, 2, 3, 4, 5});
    EXPECT_EQ(CsRDecompress(h.h, tail.data(), static_cast<int>(tail.size()), out.data(), 5000, 0, &rd, &wr),
              CS_END_OF_STREAM);
    EXPECT_EQ(rd, static_cast<int>(tail.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + wr), data);
    // Seven bytes cannot start a stream.
    EXPECT_EQ(CsRDecompress(h.h, s.data(), 7, out.data(), 5000, CS_INIT, &rd, &wr), CS_E_IN_BUFFER_LEN);
}

TEST(LzhDecompress, BackReferencesAcrossWindows) {
    Bytes block = TextData(10000, 5);
    Bytes data;
    // Each repeat lies 10000 bytes behind its model, within the largest distance of 16384, while
    // the 60000 bytes in total run well past one window. The copies therefore have to work across
    // the window's wrap, and the size limit below checks that the compressor finds them.
    for (int i = 0; i < 6; i++) data.insert(data.end(), block.begin(), block.end());
    Bytes s = Compress(data, 0x92);
    EXPECT_LT(s.size(), 12000u);
    EXPECT_EQ(Decompress(s, 2080, 4128).data, data);
    DecodeResult z = Decompress(ZlibMakeLzh(data, 9, Z_DEFAULT_STRATEGY, 1));
    EXPECT_EQ(z.rc, CS_END_OF_STREAM);
    EXPECT_EQ(z.data, data);
}

// A preamble of count 0 and the header of a final block of the given type.
BitWriter FinalBlock(unsigned type) {
    BitWriter w;
    w.Bits(0, 2);
    w.Bits(1, 1);
    w.Bits(type, 2);
    // The writer stands at bit 5 of its first byte, so whatever the caller adds next is the body
    // of the block.
    return w;
}

// Hand-made streams for every refusal, including the mended ones.
TEST(LzhDecompress, CorruptStreamsAreRefused) {
    struct Case {
        const char* what;
        Bytes stream;
        int rc;
    };
    std::vector<Case> cases;
    {
        BitWriter w = FinalBlock(0);  // stored
        cases.push_back({"stored block", LzhStream(5, w), CS_E_STORED_BLOCK});
    }
    {
        BitWriter w = FinalBlock(3);  // reserved
        cases.push_back({"reserved block", LzhStream(5, w), CS_E_STORED_BLOCK});
    }
    {
        BitWriter w = FinalBlock(2);
        // The field holds the count less 257, so 30 means 287, one more than the 286 that deflate
        // allows. The 9 zero bits are the other two counts.
        w.Bits(30, 5);  // 287 literal/length codes
        w.Bits(0, 9);
        cases.push_back({"287 codes", LzhStream(5, w), CS_E_TOO_MANY_CODES});
    }
    {
        BitWriter w = FinalBlock(2);
        w.Bits(0, 14);
        // Bit-length code lengths 16:1 17:2 18:3 0:0 -> incomplete with more than one code.
        w.Bits(1 | 2 << 3 | 3 << 6, 12);
        cases.push_back({"incomplete code", LzhStream(5, w), CS_E_BAD_HUF_TREE});
    }
    {
        BitWriter w = FinalBlock(1);
        w.FixedLit('x');
        w.FixedMatch(3, 2);  // reaches before the stream's first byte
        w.FixedLit(256);
        cases.push_back({"distance too far", LzhStream(4, w), CS_E_INVALIDCODE});
    }
    for (unsigned dist : {16384u, 16385u}) {
        // More than 16 KB of output first, so only the window's size limits the distance.
        BitWriter w = FinalBlock(1);
        w.FixedLit('x');
        // One literal and 64 matches of 258 make 16513 bytes, so both distances stay inside the
        // output already produced. The header length, 16516 with the last match, is exact, so a
        // length error cannot hide the distance check.
        for (int i = 0; i < 64; i++) w.FixedMatch(258, 1);
        w.FixedMatch(3, dist);
        w.FixedLit(256);
        cases.push_back(
            dist == 16384
                ? Case{"distance of the whole window", LzhStream(1 + 64 * 258 + 3, w), CS_END_OF_STREAM}
                : Case{"distance past the window", LzhStream(1 + 64 * 258 + 3, w), CS_E_INVALIDCODE});
    }
    {
        BitWriter w = FinalBlock(1);
        // The fixed code has a bit pattern for 286, so it can be written and read, but deflate
        // gives it no meaning.
        w.FixedLit(286);  // not a symbol
        cases.push_back({"literal/length code 286", LzhStream(4, w), CS_E_INVALIDCODE});
    }
    {
        BitWriter w = FinalBlock(1);
        w.FixedLit('x');
        w.FixedLit('y');
        w.FixedLit(256);
        // The same two-byte block under two headers: 3 promises too much and 1 too little, and
        // both must give the same error.
        cases.push_back({"ends short of the header's length", LzhStream(3, w), CS_E_LENGTH_MISMATCH});
        cases.push_back({"more than the header's length", LzhStream(1, w), CS_E_LENGTH_MISMATCH});
    }
    {
        BitWriter w = FinalBlock(1);
        w.FixedLit('x');
        w.FixedMatch(10, 1);
        w.FixedLit(256);
        // The literal and the match make 11 bytes. A header of 5 is overrun in the middle of the
        // match, while 11 fits exactly and shows that the bits themselves are valid.
        cases.push_back({"match beyond the header's length", LzhStream(5, w), CS_E_LENGTH_MISMATCH});
        cases.push_back({"valid hand-made stream", LzhStream(11, w), CS_END_OF_STREAM});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(Decompress(c.stream).rc, c.rc) << c.what;
        // In 1-byte pieces, fields and codes are split between calls, and the decoder must still
        // arrive at the same result.
        EXPECT_EQ(Decompress(c.stream, 1, 1).rc, c.rc) << c.what << " in 1-byte pieces";
    }
}

// After a fault the stream stays failed until a new start.
TEST(LzhDecompress, FaultsAreSticky) {
    BitWriter w = FinalBlock(0);
    Bytes bad = LzhStream(5, w);
    Handle h;
    Bytes out(100);
    int rd, wr;
    ASSERT_EQ(
        CsRDecompress(h.h, bad.data(), static_cast<int>(bad.size()), out.data(), 100, CS_INIT, &rd, &wr),
        CS_E_STORED_BLOCK);
    // Input is on offer, but without CS_INIT the earlier error comes back and nothing is read. A
    // start on the same handle then clears it.
    EXPECT_EQ(CsRDecompress(h.h, bad.data(), 3, out.data(), 100, 0, &rd, &wr), CS_E_STORED_BLOCK);
    EXPECT_EQ(rd, 0);
    Bytes good = Compress(ToBytes("hello"), 0x22);
    EXPECT_EQ(
        CsRDecompress(h.h, good.data(), static_cast<int>(good.size()), out.data(), 100, CS_INIT, &rd, &wr),
        CS_END_OF_STREAM);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + wr), ToBytes("hello"));
}

}  // namespace
