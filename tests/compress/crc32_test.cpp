// CRC32Buf against zlib's crc32 for every length up to 600 at every
// alignment, long buffers and chained calls, on the carry-less-multiply path
// and the table path alike.
#include <random>

#include "compress/cs_helpers.h"

namespace {

using cstest::Bytes;

uint32_t Zlib(uint32_t reg, const unsigned char* p, size_t n) {
    // zlib takes and gives the finished CRC; ours is the register (its complement).
    return ~static_cast<uint32_t>(crc32(~reg, p, static_cast<uInt>(n)));
}

class Crc32Paths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { vun::cs::TestForcePortableCrc(GetParam()); }
    void TearDown() override { vun::cs::TestForcePortableCrc(false); }
};

TEST_P(Crc32Paths, EveryLengthAndAlignment) {
    const Bytes data = cstest::RandomData(700, 11);
    for (size_t align = 0; align < 16; align++) {
        for (size_t n = 0; n + align <= 616; n++) {
            const uint32_t start = n % 3 == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(n * 2654435761u);
            ASSERT_EQ(CRC32Buf(start, data.data() + align, n), Zlib(start, data.data() + align, n))
                << "length " << n << " alignment " << align;
        }
    }
}

TEST_P(Crc32Paths, LongBuffersAndChainedCalls) {
    const Bytes data = cstest::RandomData(3 << 20, 12);
    EXPECT_EQ(CRC32Buf(0xFFFFFFFFu, data.data(), data.size()), Zlib(0xFFFFFFFFu, data.data(), data.size()));
    std::mt19937 rng(13);
    uint32_t ours = 0xFFFFFFFFu;
    uint32_t theirs = 0xFFFFFFFFu;
    for (size_t pos = 0; pos < data.size();) {
        const size_t n = std::min<size_t>(rng() % 5000, data.size() - pos);
        ours = CRC32Buf(ours, data.data() + pos, n);
        theirs = Zlib(theirs, data.data() + pos, n);
        ASSERT_EQ(ours, theirs) << "at " << pos;
        pos += n;
    }
    const Bytes zeros(1 << 16, 0);
    EXPECT_EQ(CRC32Buf(0, zeros.data(), zeros.size()), Zlib(0, zeros.data(), zeros.size()));
}

INSTANTIATE_TEST_SUITE_P(Crc32, Crc32Paths, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "Tables" : "Dispatched";
                         });

}  // namespace
