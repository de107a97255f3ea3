// The distributed-trace block from bytes typed by hand.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"

namespace {

using Block = std::array<unsigned char, DT_BLOCK_LEN>;

// The checks spell out the block's layout: version at byte 0, creator at 1 to 8, root id at 9 to
// 24, connection id at 25 to 40 and the counter at 41 to 44. A change to any field's width shifts
// the ones behind it, so these offsets fail together.
TEST(DistTraceBlock, FromTheCallersIdentifiers) {
    DISTRIBUTED_TRACING_1 dt{};
    dt.version = 2;
    // Three UTF-16 units are 6 bytes. The zeros left by the initialiser end the name, and they
    // must come out as zero bytes 4 to 8 of the block.
    std::memcpy(dt.creator_id, u"APP", 6);
    for (int i = 0; i < 16; ++i) {
        dt.root_id[i] = static_cast<unsigned char>(0xA0 + i);
        dt.connection_id[i] = static_cast<unsigned char>(0x10 + i);
    }
    // Four different bytes, so the check below tells the byte order: the most significant byte
    // comes first, whatever the host's order is.
    dt.counter = 0x01020304;
    Block b;
    // A filling that is neither zero nor part of the input: padding the function left unwritten
    // would show up as 0xEE instead of 0.
    b.fill(0xEE);
    CpicDtFromCaller(b.data(), &dt);
    const unsigned char head[] = {2, 'A', 'P', 'P', 0, 0, 0, 0, 0, 0xA0, 0xA1};
    EXPECT_EQ(std::memcmp(b.data(), head, sizeof head), 0);
    // The last root byte is 0xA0 + 15 = 0xAF at 9 + 15 = 24; the connection id follows without a
    // gap, from 0x10 at 25 to 0x10 + 15 = 0x1F at 40.
    EXPECT_EQ(b[24], 0xAF);
    EXPECT_EQ(b[25], 0x10);
    EXPECT_EQ(b[40], 0x1F);
    const unsigned char counter[] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(b.data() + 41, counter, 4), 0);

    std::memcpy(dt.creator_id, u"EIGHTCHR", 16);  // fills the field: no terminator
    CpicDtFromCaller(b.data(), &dt);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + 1), 8), "EIGHTCHR");

    // Non-ASCII creators in UTF-8: what fits the 8 bytes in whole characters,
    // the rest of the field zero.
    struct Row {
        const char* name;
        const char16_t* creator;
        // The expected 8 bytes. In "two_byte_last" seven letters and a two-byte character need 9
        // bytes, so the character is dropped whole and a zero stays; in "two_byte_ends_the_field"
        // 6 + 2 = 8 just fits. Where a zero belongs to the field the string needs its explicit
        // length, or it would end there.
        std::string field;
    } rows[] = {
        {"two_byte_first", u"\u00c4BCDEFGH",
         "\xC3\x84"
         "BCDEFG"},
        {"two_byte_last", u"ABCDEFG\u00c4", std::string("ABCDEFG\0", 8)},
        {"two_byte_ends_the_field", u"ABCDEF\u00c4", "ABCDEF\xC3\x84"},
        {"three_bytes", u"\u20acBCDEFG",
         "\xE2\x82\xAC"
         "BCDEF"},
    };
    for (const Row& r : rows) {
        // Without this a creator of 7 units would be followed by the eighth unit of the one before
        // it.
        std::memset(dt.creator_id, 0, sizeof dt.creator_id);
        std::memcpy(dt.creator_id, r.creator, std::char_traits<char16_t>::length(r.creator) * 2);
        b.fill(0xEE);
        CpicDtFromCaller(b.data(), &dt);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + 1), 8), r.field) << r.name;
        // The first root byte is still in place, so a long creator did not run over its field.
        EXPECT_EQ(b[9], 0xA0) << r.name;
    }
}

TEST(DistTraceBlock, FromTheProcessIdentifiers) {
    const unsigned char creator[8] = {'C', 'P', 'I', 'C', 0, 0, 0, 0};
    const unsigned char root[16] = {'6', '7', '5', 'A', 'B', 'C', 'D', '0',
                                    '6', '7', '5', 'A', 'B', 'C', 'D', '0'};
    Block b;
    // The two numbers become the connection id as text, eight upper-case hex digits each; the
    // creator and the root id are copied as they are.
    CpicDtFromProcess(b.data(), 1, creator, root, 0x675ABCD1, 0x675ABCD2);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(std::memcmp(b.data() + 1, creator, 8), 0);
    EXPECT_EQ(std::memcmp(b.data() + 9, root, 16), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + 25), 16), "675ABCD1675ABCD2");
    // No counter is passed in: a block made this way starts at 1.
    const unsigned char one[] = {0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(b.data() + 41, one, 4), 0);
}

TEST(DistTraceBlock, FromArguments) {
    const VUN_UTF16* root = u"00112233445566778899AABBCCDDEEFF";
    const VUN_UTF16* conn = u"ffeeddccbbaa99887766554433221100";
    // The block in a larger area: nothing is written behind it.
    std::array<unsigned char, DT_BLOCK_LEN + 32> area;
    area.fill(0xEE);
    ASSERT_TRUE(CpicDtFromArgs(area.data(), 1, root, conn, u"TENCHARSXY"));
    for (size_t i = DT_BLOCK_LEN; i < area.size(); ++i) EXPECT_EQ(area[i], 0xEE) << i;
    Block b;
    std::memcpy(b.data(), area.data(), DT_BLOCK_LEN);
    EXPECT_EQ(b[0], 1);
    const unsigned char creator[8] = {'T', 'E', 'N', 'C', 'H', 'A', 'R', 0};
    EXPECT_EQ(std::memcmp(b.data() + 1, creator, 8), 0);
    for (int i = 0; i < 16; ++i) {
        // Two hex digits make one byte: the pair "11" at i = 1 gives 0x11, "FF" at i = 15 gives 15
        // * 0x11 = 0xFF. The connection id runs the other way, from 0xFF down to 0.
        EXPECT_EQ(b[9 + i], i * 0x11) << i;
        EXPECT_EQ(b[25 + i], 0xFF - i * 0x11) << i;  // lower case gives the same bytes
    }
    EXPECT_EQ(b[44], 1);

    // Other characters keep their old values: 'G' counts as 16, '/' as -1.
    ASSERT_TRUE(CpicDtFromArgs(b.data(), 1, u"G0/0000000000000000000000000000A", conn, u""));
    EXPECT_EQ(b[9], 0x00);   // 16 * 16 + 0, cut to a byte
    EXPECT_EQ(b[10], 0xF0);  // -1 * 16 + 0
    EXPECT_EQ(b[24], 0x0A);
    // An empty creator is accepted and clears the field, which held "TENCHAR" until this call;
    // only a null one is refused.
    EXPECT_EQ(b[1], 0);

    // Arguments the block is not taken from: it stays as it was.
    struct Refused {
        const char* name;
        const VUN_UTF16 *root, *conn, *creator;
    } refused[] = {
        {"root_31", u"0011223344556677889900AABBCCDDE", conn, u"X"},
        {"root_33", u"00112233445566778899AABBCCDDEEFF0", conn, u"X"},
        {"conn_31", root, u"FFEEDDCCBBAA9988776655443322110", u"X"},
        {"conn_33", root, u"FFEEDDCCBBAA998877665544332211000", u"X"},
        {"no_root", nullptr, conn, u"X"},
        {"no_conn", root, nullptr, u"X"},
        {"no_creator", root, conn, nullptr},
    };
    // A creator from the arguments keeps at most 7 bytes in whole characters.
    struct Creator {
        const char* name;
        const VUN_UTF16* creator;
        // One byte less than a caller's structure gets: 5 + 2 = 7 fits, 6 + 2 = 8 does not and
        // loses the last character, and 3 + 4 = 7 leaves out the letters from F on.
        std::string field;
    } creators[] = {
        {"seven_bytes", u"ABCDE\u00c4", std::string("ABCDE\xC3\x84\0", 8)},
        {"character_past_seven", u"ABCDEF\u00c4", std::string("ABCDEF\0\0", 8)},
        {"three_bytes", u"\u20acBCDEFGH",
         std::string("\xE2\x82\xAC"
                     "BCDE\0",
                     8)},
    };
    for (const Creator& c : creators) {
        b.fill(0xEE);
        ASSERT_TRUE(CpicDtFromArgs(b.data(), 1, root, root, c.creator)) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + 1), 8), c.field) << c.name;
    }

    for (const Refused& r : refused) {
        // Comparing the whole block with its old filling shows that a refusal writes nothing at
        // all, not even the version.
        Block untouched;
        untouched.fill(0x77);
        Block c = untouched;
        EXPECT_FALSE(CpicDtFromArgs(c.data(), 1, r.root, r.conn, r.creator)) << r.name;
        EXPECT_EQ(c, untouched) << r.name;
    }
}

}  // namespace

namespace {

// STIGetDt takes the block from the DT_ arguments when they are usable and otherwise makes it from
// the process identifiers. The slot's trace tells which way was taken, and the bytes confirm it.
TEST(DistTraceBlock, SlotBlockFromArgumentsOrTheProcess) {
    static VUN_UTF16 prog[] = u"server";
    static VUN_UTF16 root[] = u"DT_ROOT_ID=00112233445566778899aabbccddeeff";
    static VUN_UTF16 conn[] = u"DT_CONNECTION_ID=FFEEDDCCBBAA99887766554433221100";
    static VUN_UTF16 creator[] = u"DT_CREATOR_ID=JAVACONN";
    static VUN_UTF16* argv[] = {prog, root, conn, creator, nullptr};
    ASSERT_EQ(VUN_CMACCP(argv), 0);
    cpic_dt_version = 1;
    unsigned char block[DT_BLOCK_LEN] = {};
    CONV_PROTO slot{};
    slot.dt_block = block;
    FILE* stream = std::tmpfile();
    slot.trace_level = 2;
    slot.trace_file = stream;
    // Which way the block was made, in the slot's trace.
    auto lines = [stream] {
        // Reading after writing on one stream needs a flush or a repositioning in between.
        std::fflush(stream);
        std::rewind(stream);
        std::string out;
        for (int ch; (ch = std::fgetc(stream)) != EOF;) out += char(ch);
        // Clears the end-of-file state and goes back to the start, so the next trace line
        // overwrites the text from there and the tail of a longer old text may stay. The checks
        // therefore look for a whole line up to its newline.
        std::rewind(stream);
        return out;
    };
    STIGetDt(u"test", &slot);
    EXPECT_NE(lines().find("test: dt structure copied from command line\n"), std::string::npos) << lines();
    EXPECT_EQ(block[0], 1);
    // JAVACONN has eight characters, and a creator from the arguments keeps seven.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block + 1), 8), std::string("JAVACON\0", 8));
    EXPECT_EQ(block[9], 0x00);
    EXPECT_EQ(block[24], 0xFF);
    EXPECT_EQ(block[25], 0xFF);
    EXPECT_EQ(block[44], 1);

    static VUN_UTF16 shortRoot[] = u"DT_ROOT_ID=0011223344556677889900AABBCCDDE";  // 31 characters
    // One root digit too few makes the arguments unusable as a whole, although the connection id
    // and the creator are good.
    static VUN_UTF16* fallback[] = {prog, shortRoot, conn, creator, nullptr};
    ASSERT_EQ(VUN_CMACCP(fallback), 0);
    std::memcpy(cpic_root_id, "675ABCD0675ABCD0", 16);
    std::memcpy(cpic_creator_id_a7, "CPIC\0\0\0\0", 8);
    STIGetDt(u"test", &slot);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block + 1), 8), std::string("CPIC\0\0\0\0", 8));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block + 9), 16), "675ABCD0675ABCD0");
    std::string conn_id(reinterpret_cast<char*>(block + 25), 16);
    // The process part of the connection id differs from run to run, so only its form is checked:
    // upper-case hex digits.
    EXPECT_EQ(conn_id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << conn_id;
    EXPECT_EQ(block[44], 1);
    EXPECT_NE(lines().find("test: dt structure created\n"), std::string::npos) << lines();
    DISTRIBUTED_TRACING_1 dt{};
    STICreateDt(u"test", &dt, &slot);
    EXPECT_NE(lines().find("test: dt structure copied\n"), std::string::npos) << lines();
    // Below level 2 none of the three lines.
    slot.trace_level = 1;
    const std::string before = lines();
    STICreateDt(u"quiet", &dt, &slot);
    STIGetDt(u"quiet", &slot);
    // Back to the good arguments, so that both ways of making the block run at level 1.
    ASSERT_EQ(VUN_CMACCP(argv), 0);
    STIGetDt(u"quiet", &slot);
    // The block did change silently: 0xFF can only come from the arguments, as the process way
    // writes hex digits as text there.
    EXPECT_EQ(block[25], 0xFF);
    EXPECT_EQ(lines(), before);
    slot.trace_file = nullptr;
    std::fclose(stream);
}

}  // namespace
