// The distributed-trace block from bytes typed by hand.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "cpic/gw/gateway.h"

namespace {

using Block = std::array<unsigned char, DT_BLOCK_LEN>;

TEST(DistTraceBlock, FromTheCallersIdentifiers) {
    DISTRIBUTED_TRACING_1 dt{};
    dt.version = 2;
    std::memcpy(dt.creator_id, u"JCO", 6);
    for (int i = 0; i < 16; ++i) {
        dt.root_id[i] = static_cast<unsigned char>(0xA0 + i);
        dt.connection_id[i] = static_cast<unsigned char>(0x10 + i);
    }
    dt.counter = 0x01020304;
    Block b;
    b.fill(0xEE);
    CpicDtFromCaller(b.data(), &dt);
    const unsigned char head[] = {2, 'J', 'C', 'O', 0, 0, 0, 0, 0, 0xA0, 0xA1};
    EXPECT_EQ(std::memcmp(b.data(), head, sizeof head), 0);
    EXPECT_EQ(b[24], 0xAF);
    EXPECT_EQ(b[25], 0x10);
    EXPECT_EQ(b[40], 0x1F);
    const unsigned char counter[] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(b.data() + 41, counter, 4), 0);

    std::memcpy(dt.creator_id, u"EIGHTCHR", 16);  // fills the field: no terminator
    CpicDtFromCaller(b.data(), &dt);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + 1), 8), "EIGHTCHR");
}

TEST(DistTraceBlock, FromTheProcessIdentifiers) {
    const unsigned char creator[8] = {'C', 'P', 'I', 'C', 0, 0, 0, 0};
    const unsigned char root[16] = {'6', '7', '5', 'A', 'B', 'C', 'D', '0',
                                    '6', '7', '5', 'A', 'B', 'C', 'D', '0'};
    Block b;
    CpicDtFromProcess(b.data(), 1, creator, root, 0x675ABCD1, 0x675ABCD2);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(std::memcmp(b.data() + 1, creator, 8), 0);
    EXPECT_EQ(std::memcmp(b.data() + 9, root, 16), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + 25), 16), "675ABCD1675ABCD2");
    const unsigned char one[] = {0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(b.data() + 41, one, 4), 0);
}

TEST(DistTraceBlock, FromArguments) {
    const VUN_UTF16* root = u"00112233445566778899AABBCCDDEEFF";
    const VUN_UTF16* conn = u"ffeeddccbbaa99887766554433221100";
    Block b{};
    ASSERT_TRUE(CpicDtFromArgs(b.data(), 1, root, conn, u"TENCHARSXY"));
    EXPECT_EQ(b[0], 1);
    const unsigned char creator[8] = {'T', 'E', 'N', 'C', 'H', 'A', 'R', 0};
    EXPECT_EQ(std::memcmp(b.data() + 1, creator, 8), 0);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(b[9 + i], i * 0x11) << i;
        EXPECT_EQ(b[25 + i], 0xFF - i * 0x11) << i;  // lower case gives the same bytes
    }
    EXPECT_EQ(b[44], 1);

    // Other characters keep their old values: 'G' counts as 16, '/' as -1.
    ASSERT_TRUE(CpicDtFromArgs(b.data(), 1, u"G0/0000000000000000000000000000A", conn, u""));
    EXPECT_EQ(b[9], 0x00);   // 16 * 16 + 0, cut to a byte
    EXPECT_EQ(b[10], 0xF0);  // -1 * 16 + 0
    EXPECT_EQ(b[24], 0x0A);
    EXPECT_EQ(b[1], 0);

    Block untouched;
    untouched.fill(0x77);
    Block c = untouched;
    EXPECT_FALSE(
        CpicDtFromArgs(c.data(), 1, u"0011223344556677889900AABBCCDDE", conn, u"X"));  // 31 characters
    EXPECT_FALSE(CpicDtFromArgs(c.data(), 1, root, u"FFEEDDCCBBAA998877665544332211000", u"X"));  // 33
    EXPECT_FALSE(CpicDtFromArgs(c.data(), 1, nullptr, conn, u"X"));
    EXPECT_EQ(c, untouched);
}

}  // namespace
