// LZC streams against the real compress(1) (ncompress) and gzip, in both
// directions, and the decoder's refusals.
#include "cs_helpers.h"

namespace {

using namespace cstest;

// Bytes 5 onwards of a plain LZC stream are a .Z file.
Bytes ToDotZ(const Bytes& s) { return Bytes(s.begin() + 5, s.end()); }

// A .Z file with our 5-byte prefix (length, then 0x11) is an LZC stream.
Bytes FromDotZ(const Bytes& z, size_t len) {
    Bytes s(5);
    CsWriteLen(s.data(), static_cast<int>(len));
    s[4] = 0x11;
    s.insert(s.end(), z.begin(), z.end());
    return s;
}

Bytes Ncompress(const Bytes& data, const std::string& flags) {
    std::string in = TempDir() + "/ncin", out = TempDir() + "/ncout.Z";
    WriteFile(in, data);
    // compress exits 2 when the output is not smaller; it is written all the same.
    int st = RunCmd("compress -c " + flags + " < " + in + " > " + out);
    EXPECT_TRUE(st == 0 || st == 512) << st;
    return ReadFile(out);
}

// What the tool makes of a .Z file; a failing tool must succeed unless `mayFail`.
Bytes DecodeWith(const std::string& tool, const Bytes& dotZ, bool mayFail = false) {
    std::string in = TempDir() + "/dec.Z", out = TempDir() + "/dec.out";
    WriteFile(in, dotZ);
    int st = RunCmd(tool + " < " + in + " > " + out + " 2>/dev/null");
    if (!mayFail) {
        EXPECT_EQ(st, 0) << tool;
    }
    return ReadFile(out);
}

TEST(LzcFormat, SingleByteStream) {
    Bytes s = Compress(ToBytes("A"), CS_ALGORITHM_LZC);
    EXPECT_EQ(s, (Bytes{0x01, 0, 0, 0, 0x11, 0x1F, 0x9D, 0x8D, 0x41, 0x00}));
    EXPECT_EQ(ToDotZ(s), Ncompress(ToBytes("A"), "-b 13"));
    Handle h;
    unsigned char head[8];
    ASSERT_EQ(CsRInitCompress(h.h, head, 1000, CS_ALGORITHM_LZC), 0);
    EXPECT_EQ(Bytes(head, head + 8), (Bytes{0xE8, 0x03, 0, 0, 0x11, 0x1F, 0x9D, 0x8D}));
}

// Streams need no storage from the caller: the handle's context holds it.
TEST(LzcFormat, CallerStorageSizeIsZero) { EXPECT_EQ(CsRGetStorageSize(), 0); }

TEST(LzcFormat, StartRefusals) {
    Handle h;
    unsigned char out[16];
    int rd, wr;
    EXPECT_EQ(CsRCompress(h.h, 0, nullptr, 0, out, 16, CS_INIT, &rd, &wr), CS_E_STREAM_LEN);
    EXPECT_EQ(CsRCompress(h.h, 10, nullptr, 0, out, 7, CS_INIT, &rd, &wr), CS_E_OUT_BUFFER_LEN);
    // A failed start leaves nothing to continue.
    EXPECT_EQ(CsRCompress(h.h, 10, out, 1, out + 8, 8, 0, &rd, &wr), CS_E_OUT_BUFFER_LEN);
}

// Small inputs are byte for byte what compress -b 13 writes.
TEST(LzcNcompress, SmallInputsAreByteIdentical) {
    for (const Bytes& d :
         {ToBytes("TOBEORNOTTOBEORTOBEORNOT#"), TextData(3000, 3), ZeroHeavy(2000), RandomData(600)}) {
        Bytes s = Compress(d, CS_ALGORITHM_LZC);
        EXPECT_EQ(ToDotZ(s), Ncompress(d, "-b 13"));
    }
}

// Large inputs fill the table and clear it; compress -d and gzip -dc both decode them.
TEST(LzcNcompress, LargeInputsDecodeWithCompressAndGzip) {
    struct Corpus {
        const char* name;
        Bytes data;
    };
    Bytes mixed = TextData(600000, 8);
    Bytes noise = RandomData(300000, 9);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    Bytes moreText = TextData(400000, 10);
    mixed.insert(mixed.end(), moreText.begin(), moreText.end());
    for (const Corpus& c :
         {Corpus{"text", TextData(1500000, 6)}, {"zero-heavy", ZeroHeavy(1200000)}, {"mixed", mixed}}) {
        Bytes s = Compress(c.data, CS_ALGORITHM_LZC, 4128, 2080);
        Bytes z = ToDotZ(s);
        EXPECT_EQ(DecodeWith("compress -d -c", z), c.data) << c.name;
        EXPECT_EQ(DecodeWith("gzip -dc", z), c.data) << c.name;
        EXPECT_EQ(Decompress(s, 2080, 4128).data, c.data) << c.name;
        // Same method, so about the same size as compress -b 13 (the benchmark holds the tight figure).
        EXPECT_LT(z.size(), Ncompress(c.data, "-b 13").size() * 115 / 100) << c.name;
    }
}

// compress output of every width our decoder accepts. (-b 9 and -C follow.)
TEST(LzcNcompress, CompressOutputDecodesWithOurs) {
    Bytes data = TextData(1100000, 14);
    Bytes zeros = ZeroHeavy(300000, 15);
    data.insert(data.end(), zeros.begin(), zeros.end());
    for (std::string flags : {"-b 10", "-b 11", "-b 12", "-b 13", "-b 14"}) {
        Bytes s = FromDotZ(Ncompress(data, flags), data.size());
        DecodeResult r = Decompress(s, 2080, 4128);
        EXPECT_EQ(r.rc, CS_END_OF_STREAM) << flags;
        EXPECT_EQ(r.data, data) << flags;
    }
    for (std::string flags : {"-b 15", "-b 16"}) {
        Bytes s = FromDotZ(Ncompress(data, flags), data.size());
        EXPECT_EQ(Decompress(s).rc, CS_E_MAXBITS_TOO_BIG) << flags;
    }
}

// compress -b 9 and -C (no clear codes) output. This compress writes both
// wrongly once its codes pass the literals (-C numbers its codes from 257, as
// in block mode; -b 9 breaks when its table fills), and then neither compress
// -d nor gzip reads them. Where those two read the output, ours must too, to
// the same bytes; where they do not, ours refuses with a negative code and
// never delivers more than the header's length. -C alone asks for 16-bit
// codes: -51.
TEST(LzcNcompress, NineBitAndCompatibleOutputWhereReadable) {
    Bytes distinct(256);
    for (int i = 0; i < 256; ++i) distinct[i] = static_cast<unsigned char>(i);
    Bytes large = TextData(1100000, 17);
    Bytes zeros = ZeroHeavy(200000, 18);
    large.insert(large.end(), zeros.begin(), zeros.end());
    struct Input {
        const char* name;
        Bytes data;
    };
    const Input inputs[] = {{"distinct bytes", distinct}, {"text", TextData(700, 19)}, {"large", large}};
    int readable = 0;
    for (std::string flags : {"-b 9", "-C -b 9", "-C -b 11", "-C -b 13", "-C -b 14"}) {
        for (const Input& in : inputs) {
            std::string what = flags + ", " + in.name;
            Bytes z = Ncompress(in.data, flags);
            bool byCompress = DecodeWith("compress -d -c", z, true) == in.data;
            EXPECT_EQ(DecodeWith("gzip -dc", z, true) == in.data, byCompress) << what;
            DecodeResult r = Decompress(FromDotZ(z, in.data.size()), 2080, 4128);
            if (&in == &inputs[0]) {
                EXPECT_TRUE(byCompress) << what;  // codes of literals only
            }
            if (byCompress) {
                ++readable;
                EXPECT_EQ(r.rc, CS_END_OF_STREAM) << what;
                EXPECT_EQ(r.data, in.data) << what;
            } else {
                EXPECT_LT(r.rc, 0) << what;
                EXPECT_LE(r.data.size(), in.data.size()) << what;
            }
        }
    }
    EXPECT_GE(readable, 5);
    EXPECT_EQ(Decompress(FromDotZ(Ncompress(distinct, "-C"), distinct.size())).rc, CS_E_MAXBITS_TOO_BIG);
}

TEST(LzcChunks, OneByteAreas) {
    Bytes data = TextData(20000, 16);
    Bytes whole = Compress(data, CS_ALGORITHM_LZC);
    EXPECT_EQ(Compress(data, CS_ALGORITHM_LZC, 1, 1), whole);
    EXPECT_EQ(Compress(data, CS_ALGORITHM_LZC, 4128, 2080), whole);
    EXPECT_EQ(Compress(data, CS_ALGORITHM_LZC, 5, 3), whole);

    // Decompression into 1-byte areas: 2 on every call but the last.
    Handle h;
    ASSERT_EQ(CsRInitDecompress(h.h, whole.data()), 0);
    size_t pos = 8;
    Bytes got;
    int rc, twos = 0;
    for (;;) {
        unsigned char b;
        int rd, wr;
        rc = CsRDecompress(h.h, whole.data() + pos, static_cast<int>(whole.size() - pos), &b, 1, 0, &rd, &wr);
        pos += static_cast<size_t>(rd);
        if (wr) got.push_back(b);
        if (rc != CS_END_OUTBUFFER) break;
        twos++;
    }
    EXPECT_EQ(rc, CS_END_OF_STREAM);
    EXPECT_EQ(twos, static_cast<int>(data.size()) - 1);
    EXPECT_EQ(got, data);
    EXPECT_EQ(Decompress(whole, 1, 1).data, data);
    EXPECT_EQ(Decompress(whole, 7, 1000).data, data);
}

TEST(LzcDecompress, InputEndingInsideAGroupIsAllRead) {
    Bytes data = TextData(5000, 17);
    Bytes s = Compress(data, CS_ALGORITHM_LZC);
    Handle h;
    ASSERT_EQ(CsRInitDecompress(h.h, s.data()), 0);
    Bytes out(10000);
    int rd, wr;
    EXPECT_EQ(CsRDecompress(h.h, s.data() + 8, 13, out.data(), 10000, 0, &rd, &wr), CS_END_INBUFFER);
    EXPECT_EQ(rd, 13);
    // Calls without input, without an address or at the output's own, answer 3 as well.
    int rd0, wr0;
    EXPECT_EQ(CsRDecompress(h.h, nullptr, 0, out.data() + wr, 10000 - wr, 0, &rd0, &wr0), CS_END_INBUFFER);
    EXPECT_EQ(CsRDecompress(h.h, out.data() + wr, 0, out.data() + wr, 10000 - wr, 0, &rd0, &wr0),
              CS_END_INBUFFER);
    EXPECT_EQ(rd0 + wr0, 0);
    size_t total = static_cast<size_t>(wr);
    EXPECT_EQ(CsRDecompress(h.h, s.data() + 21, static_cast<int>(s.size() - 21), out.data() + total,
                            static_cast<int>(out.size() - total), 0, &rd, &wr),
              CS_END_OF_STREAM);
    total += static_cast<size_t>(wr);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(total)), data);
    // After the end: 1 at once, nothing read.
    EXPECT_EQ(CsRDecompress(h.h, s.data(), 5, out.data(), 10, 0, &rd, &wr), CS_END_OF_STREAM);
    EXPECT_EQ(rd + wr, 0);
}

// A start without room for output takes the header alone and answers 2; the
// codes wait for the next call, whatever data came with the header.
TEST(LzcDecompress, StartWithoutOutputReadsTheHeaderAlone) {
    Bytes data = TextData(2000, 5);
    Bytes s = Compress(data, CS_ALGORITHM_LZC);
    for (unsigned char* area : {static_cast<unsigned char*>(nullptr), s.data()}) {
        Handle h;
        int rd = -1, wr = -1;
        EXPECT_EQ(CsRDecompress(h.h, s.data(), static_cast<int>(s.size()), area, 0, CS_INIT, &rd, &wr),
                  CS_END_OUTBUFFER);
        EXPECT_EQ(rd, 8);
        EXPECT_EQ(wr, 0);
        Bytes out(3000);
        EXPECT_EQ(
            CsRDecompress(h.h, s.data() + 8, static_cast<int>(s.size() - 8), out.data(), 3000, 0, &rd, &wr),
            CS_END_OF_STREAM);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + wr), data);
    }
    // The header alone: 2 as well, and the stream goes on from its first code.
    Handle h;
    int rd, wr;
    EXPECT_EQ(CsRDecompress(h.h, s.data(), 8, nullptr, 0, CS_INIT, &rd, &wr), CS_END_OUTBUFFER);
    EXPECT_EQ(rd, 8);
    Bytes out(3000);
    EXPECT_EQ(CsRDecompress(h.h, s.data() + 8, static_cast<int>(s.size() - 8), out.data(), 3000, 0, &rd, &wr),
              CS_END_OF_STREAM);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + wr), data);
    // With room for output and only the header: 3.
    EXPECT_EQ(CsRDecompress(h.h, s.data(), 8, out.data(), 3000, CS_INIT, &rd, &wr), CS_END_INBUFFER);
    EXPECT_EQ(rd, 8);
}

TEST(LzcDecompress, Refusals) {
    Bytes good = Compress(TextData(3000), CS_ALGORITHM_LZC);
    struct Case {
        const char* what;
        Bytes stream;
        int rc;
    };
    std::vector<Case> cases;
    Bytes b = good;
    b[7] = 0x8F;
    cases.push_back({"15-bit codes", b, CS_E_MAXBITS_TOO_BIG});
    b[7] = 0x88;
    cases.push_back({"8-bit codes", b, CS_E_MAXBITS_TOO_BIG});
    b = good;
    b[6] = 0x9E;
    cases.push_back({"magic", b, CS_E_FILENOTCOMPRESSED});
    // First code 300: not a byte.
    cases.push_back({"first code above 255", FromDotZ({0x1F, 0x9D, 0x8D, 0x2C, 0x01}, 5), CS_E_LZC_BAD_CODE});
    // 'A' then code 300, above the next free code 257.
    cases.push_back(
        {"code above the next free", FromDotZ({0x1F, 0x9D, 0x8D, 0x41, 0x58, 0x02}, 5), CS_E_LZC_BAD_CODE});
    cases.push_back({"first code 256", FromDotZ({0x1F, 0x9D, 0x8D, 0x00, 0x01}, 5), CS_E_LZC_BAD_CODE});
    // 'A' then 257, the code being defined: AAA.
    cases.push_back(
        {"the code being defined", FromDotZ({0x1F, 0x9D, 0x8D, 0x41, 0x02, 0x02}, 3), CS_END_OF_STREAM});
    for (const auto& c : cases) EXPECT_EQ(Decompress(c.stream).rc, c.rc) << c.what;
    EXPECT_EQ(Decompress(FromDotZ({0x1F, 0x9D, 0x8D, 0x41, 0x02, 0x02}, 3)).data, ToBytes("AAA"));
    // Streams that decode: a first code of 255; without block mode 256 is the
    // first string ('A', 'B', then 256 = AB); a header's length of 0 is an empty stream.
    const struct {
        const char* what;
        Bytes stream;
        Bytes data;
    } decodes[] = {
        {"first code 255", FromDotZ({0x1F, 0x9D, 0x8D, 0xFF, 0x00}, 1), Bytes{0xFF}},
        {"256 without block mode", FromDotZ({0x1F, 0x9D, 0x0D, 0x41, 0x84, 0x00, 0x04}, 4), ToBytes("ABAB")},
        {"length 0", FromDotZ({0x1F, 0x9D, 0x8D}, 0), Bytes{}},
    };
    for (const auto& g : decodes) {
        const DecodeResult d = Decompress(g.stream);
        EXPECT_EQ(d.rc, CS_END_OF_STREAM) << g.what;
        EXPECT_EQ(d.data, g.data) << g.what;
    }
    b = good;
    b[7] = 0x8E;
    EXPECT_NE(Decompress(b).rc, CS_E_MAXBITS_TOO_BIG);
}

// A reused context: a stream that refers to codes it never defined must not
// see the table of the stream before.
TEST(LzcDecompress, NoBytesOfAnEarlierStream) {
    Handle h;
    Bytes secret = Compress(ToBytes("SECRETSECRETSECRETSECRET"), CS_ALGORITHM_LZC);
    Bytes out(100);
    int rd, wr;
    ASSERT_EQ(CsRDecompress(h.h, secret.data(), static_cast<int>(secret.size()), out.data(), 100, CS_INIT,
                            &rd, &wr),
              CS_END_OF_STREAM);
    Bytes probe = FromDotZ({0x1F, 0x9D, 0x8D, 0x41, 0x04, 0x02}, 20);  // 'A' then 258
    EXPECT_EQ(
        CsRDecompress(h.h, probe.data(), static_cast<int>(probe.size()), out.data(), 100, CS_INIT, &rd, &wr),
        CS_E_LZC_BAD_CODE);
}

}  // namespace
