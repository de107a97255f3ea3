// Damaged and arbitrary input for every decoder and block mode, driven with
// random chunk sizes through exact-size heap areas: bounds, progress, the
// header's length as a ceiling, and faults that stay faults.
#include <memory>

#include "cs_helpers.h"

namespace {

using namespace cstest;

struct Outcome {
    int rc = 0;
    size_t produced = 0;
};

// Drives one decompression; fails the test on any broken rule.
Outcome Drive(const Bytes& stream, std::mt19937& rng, const std::string& what) {
    Outcome o;
    Handle h;
    if (stream.size() < 8) return o;
    int rc = CsRInitDecompress(h.h, stream.data());
    if (rc < 0) {
        o.rc = rc;
        return o;
    }
    long limit = CsReadLen(stream.data());
    size_t pos = 8;
    int idle = 0, emptyTail = 0;
    for (int call = 0; call < 200000; call++) {
        size_t left = stream.size() - pos;
        size_t inLen = std::min<size_t>(left, rng() % 3 == 0 ? rng() % 8 : rng() % 3000);
        int outLen = static_cast<int>(rng() % 4 == 0 ? rng() % 4 : rng() % 5000);
        // Exact-size copies: any access outside them is an AddressSanitizer report.
        std::unique_ptr<unsigned char[]> in(new unsigned char[inLen ? inLen : 1]);
        std::unique_ptr<unsigned char[]> out(new unsigned char[outLen ? static_cast<size_t>(outLen) : 1]);
        std::memcpy(in.get(), stream.data() + pos, inLen);
        int rd = -1, wr = -1;
        rc = CsRDecompress(h.h, in.get(), static_cast<int>(inLen), out.get(), outLen, 0, &rd, &wr);
        EXPECT_GE(rd, 0) << what;
        EXPECT_GE(wr, 0) << what;
        EXPECT_LE(rd, static_cast<int>(inLen)) << what;
        EXPECT_LE(wr, outLen) << what;
        pos += static_cast<size_t>(rd);
        o.produced += static_cast<size_t>(wr);
        EXPECT_LE(static_cast<long>(o.produced), limit) << what;
        if (rc == CS_END_OF_STREAM) break;
        if (rc < 0 && rc != CS_E_OUT_EXPECTED && rc != CS_E_IN_EXPECTED && rc != CS_E_OUT_BUFFER_LEN &&
            rc != CS_E_BOTH_ZERO)
            break;
        bool progress = rc < 0 || rd > 0 || wr > 0 ||
                        (rc == CS_END_INBUFFER && rd == static_cast<int>(inLen)) ||
                        (rc == CS_END_OUTBUFFER && wr == outLen);
        idle = progress ? 0 : idle + 1;
        EXPECT_LT(idle, 3) << what << " makes no progress, rc " << rc;
        if (idle >= 3) break;
        if (pos == stream.size() && ++emptyTail > 50) break;  // truncated: waits for more
    }
    o.rc = rc;
    if (rc < 0 && rc != CS_E_OUT_EXPECTED && rc != CS_E_IN_EXPECTED && rc != CS_E_OUT_BUFFER_LEN &&
        rc != CS_E_BOTH_ZERO) {
        // A fault stays: later calls answer negative and touch nothing.
        unsigned char in[16] = {}, out[16];
        int rd = -1, wr = -1;
        EXPECT_LT(CsRDecompress(h.h, in, 16, out, 16, 0, &rd, &wr), 0) << what;
        EXPECT_EQ(rd + wr, 0) << what;
    }
    return o;
}

TEST(BadInput, MutatedStreams) {
    std::mt19937 rng(77);
    Bytes data = TextData(40000, 61);
    Bytes noise = RandomData(5000, 62);
    data.insert(data.end(), noise.begin(), noise.end());
    for (int options : {0x22, 0x00, 0x2A, 0x08, 0x92}) {
        Bytes good = Compress(data, options, 4128, 2080);
        Outcome clean = Drive(good, rng, "clean");
        EXPECT_EQ(clean.rc, CS_END_OF_STREAM) << options;
        EXPECT_EQ(clean.produced, data.size()) << options;
        for (int round = 0; round < 60; round++) {
            Bytes bad = good;
            int kind = round % 4;
            if (kind == 0) {
                for (int k = 0; k < 1 + round % 5; k++)
                    bad[8 + rng() % (bad.size() - 8)] ^= static_cast<unsigned char>(1u << (rng() % 8));
            } else if (kind == 1) {
                bad.resize(8 + rng() % (bad.size() - 8));
            } else if (kind == 2) {
                size_t at = 8 + rng() % (bad.size() - 8);
                for (size_t i = at; i < std::min(bad.size(), at + 64); i++)
                    bad[i] = static_cast<unsigned char>(rng());
            } else {
                // Arbitrary bytes behind a valid header, with a large declared length.
                Bytes junk = RandomData(3000, static_cast<unsigned>(round));
                bad.resize(8);
                CsWriteLen(bad.data(), 1 << 30);
                bad.insert(bad.end(), junk.begin(), junk.end());
            }
            Outcome o =
                Drive(bad, rng, "options " + std::to_string(options) + " round " + std::to_string(round));
            if (o.rc == CS_END_OF_STREAM && !(options & CS_CRC_BLOCKS) && kind != 1) {
                // Without CRC blocks damage may go unseen, but never past the header's length.
                EXPECT_LE(o.produced, data.size());
            }
            if (options & CS_CRC_BLOCKS) {
                // Block mode detects every damage of the codec bytes or the frame.
                EXPECT_NE(o.rc, CS_END_OF_STREAM) << options << " round " << round;
            }
        }
    }
}

TEST(BadInput, ArbitraryBytesBehindEveryHeader) {
    std::mt19937 rng(78);
    for (int round = 0; round < 200; round++) {
        Bytes s(8);
        static const unsigned char kinds[] = {0x11, 0x12, 0x19, 0x1A};
        CsRSetHead(s.data(), static_cast<int>(rng() % 100000), kinds[round % 4], round % 2 ? 0x8D : 2);
        Bytes junk = RandomData(rng() % 4000, static_cast<unsigned>(round + 1000));
        s.insert(s.end(), junk.begin(), junk.end());
        Drive(s, rng, "round " + std::to_string(round));
    }
}

}  // namespace
