// UUIDs: the byte re-ordering, the system generator's output, and the text
// codecs against the standard base-32 alphabet and their own base-64 one.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process/uuid.h"

namespace {

using Bytes = std::vector<unsigned char>;

TEST(Uuid, ReorderExample) {
    // Read as a version 1 UUID, bytes 0-7 hold the time fields with the version in the high half
    // of byte 6, bytes 8-9 the variant and clock sequence, and bytes 10-15 the node.
    const unsigned char s[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0x1C, 0xDE,
                                 0x9F, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE};
    // The node moves to the front. 1C DE loses its version digit and becomes CD, then DE, whose D
    // is a marker chosen by the variant byte. The other time bytes follow, shifted to make room
    // for marker bits: 0x89 gives 0x80 | (0x89 >> 2) = A2. Near the end 0x67 and 0x9F share a
    // byte: the low three bits of 0x67 moved up five give E0, and the low five bits of 0x9F give
    // 1F, together FF.
    const unsigned char want[16] = {0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xCD, 0xDE,
                                    0xA2, 0xB5, 0x60, 0x24, 0x68, 0xAC, 0xFF, 0x12};
    unsigned char d[16];
    pfuuid_reorder(s, d);
    EXPECT_EQ(Bytes(d, d + 16), Bytes(want, want + 16));
}

TEST(Uuid, VariantAndVersionCheck) {
    unsigned char u[16] = {};
    // The high half of byte 6 is the version, here 1, and the top two bits of byte 8 must be 10,
    // so 0x80 to 0xBF is the accepted range.
    u[6] = 0x1F;
    u[8] = 0x80;
    EXPECT_EQ(pfuuid_check_variant_version(u), 1);
    u[8] = 0xC0;
    EXPECT_EQ(pfuuid_check_variant_version(u), 0);
    // 0xBF is still a valid variant, so the refusal below can come from the version alone.
    u[8] = 0xBF;
    u[6] = 0x4F;  // version 4
    EXPECT_EQ(pfuuid_check_variant_version(u), 0);
}

TEST(Uuid, CreatedUuidsAreOrderedAndDistinct) {
    std::set<Bytes> seen;
    for (int i = 0; i < 200; ++i) {
        // raw feeds the format and re-ordering checks; mine is then overwritten by a newly created
        // UUID, and that one goes into the set.
        unsigned char raw[16], mine[16];
        ASSERT_EQ(pfcreate_vun_uuid_spec(raw, 0, 0), 0);
        ASSERT_EQ(pfuuid_check_variant_version(raw), 1);
        pfuuid_reorder(raw, mine);
        EXPECT_EQ(mine[8] & 0x80, 0x80);
        ASSERT_EQ(pfcreate_vun_uuid(mine), 0);
        EXPECT_TRUE(seen.insert(Bytes(mine, mine + 16)).second);
    }
    // Ordered: the generator's node leads, and the variant bit 0x20 picks the high half of byte 7.
    unsigned char raw[16], ordered[16];
    // The last argument selects the layout: 0 gives the plain UUID, 1 the re-ordered one. These
    // are two different UUIDs, so only the parts that stay the same between calls, the node and
    // the variant bits, can be compared.
    ASSERT_EQ(pfcreate_vun_uuid_spec(raw, 0, 0), 0);
    ASSERT_EQ(pfcreate_vun_uuid_spec(ordered, 0, 1), 0);
    EXPECT_EQ(Bytes(ordered, ordered + 6), Bytes(raw + 10, raw + 16));
    EXPECT_EQ(ordered[7] >> 4, (raw[8] & 0x20) ? 0xE : 0xD);
    EXPECT_EQ(ordered[8] & 0x80, 0x80);
    unsigned char many[16 * 5];
    EXPECT_EQ(pfcreate_vun_uuids(many, 5), 0);
    EXPECT_EQ(pfcreate_vun_uuids(many, 0), 0);
    unsigned char forced[16];
    EXPECT_EQ(pfcreate_vun_uuid_force(forced), 0);
    // Initialising again after UUIDs have been created must still succeed.
    EXPECT_EQ(pfuuid_init(), 0);
}

TEST(Uuid, ThreadsGetDistinctUuids) {
    // Sized before the threads start, so the references they capture stay valid. Each thread
    // appends to its own vector, which needs no lock, and the results are merged after the joins.
    std::vector<std::vector<Bytes>> perThread(8);
    std::vector<std::thread> threads;
    for (auto& out : perThread)
        threads.emplace_back([&out] {
            for (int i = 0; i < 250; ++i) {
                unsigned char u[16];
                pfcreate_vun_uuid(u);
                out.emplace_back(u, u + 16);
            }
        });
    for (auto& t : threads) t.join();
    std::set<Bytes> all;
    for (auto& v : perThread) all.insert(v.begin(), v.end());
    // 8 threads times 250 UUIDs; a single duplicate would make the set smaller.
    EXPECT_EQ(all.size(), 2000u);
}

TEST(Uuid, ByteAndHexForms) {
    unsigned char u[16], out[16];
    // 17 is 0x11, so the bytes run 00, 11, 22 up to FF and each prints as a doubled hex digit.
    for (int i = 0; i < 16; ++i) u[i] = static_cast<unsigned char>(i * 17);
    // The length is capacity on input and size on output: 15 is too small, while 20 is accepted
    // and comes back as 16.
    unsigned len = 15;
    EXPECT_EQ(pfuuid_net(u, out, &len), 1);
    EXPECT_EQ(pfuuid_net(u, out, nullptr), 1);
    len = 20;
    EXPECT_EQ(pfuuid_net(u, out, &len), 0);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(Bytes(out, out + 16), Bytes(u, u + 16));
    EXPECT_EQ(pfuuid_host(out, 15, u), 1);
    out[15] = 0x77;
    EXPECT_EQ(pfuuid_host(out, 16, u), 0);
    EXPECT_EQ(u[15], 0x77);
    // Undoes the 0x77 that pfuuid_host copied in, since the hex text below expects FF at the end.
    u[15] = 0xFF;
    VUN_UTF16 hex[33];
    // 32 digits need 33 units because of the terminator, yet the length reported on success leaves
    // the terminator out.
    len = 32;
    EXPECT_EQ(pfuuid_print(u, hex, &len), 1);
    len = 33;
    EXPECT_EQ(pfuuid_print(u, hex, &len), 0);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(std::u16string(hex), u"00112233445566778899AABBCCDDEEFF");
}

// Encodes into a buffer of room units and returns the text up to where the output cursor stopped.
// The codec advances both cursors it is given, so the start of the buffer is kept separately.
std::u16string encode64(const Bytes& in, size_t room = 256) {
    std::vector<VUN_UTF16> buf(room);
    VUN_UTF16* o = buf.data();
    const unsigned char* i = in.data();
    size_t groups = 0;
    EXPECT_EQ(pfuuid_encodeBase64Uc(&o, buf.data() + room, &i, in.data() + in.size(), &groups), 0);
    return std::u16string(buf.data(), o);
}

// Returns the codec's result code and trims out to the bytes written, also on failure. Decoded
// data must fit into 256 bytes.
int decode64(const std::u16string& text, Bytes* out) {
    out->assign(256, 0);
    unsigned char* o = out->data();
    const VUN_UTF16* i = text.data();
    int rc = pfuuid_decodeBase64Uc(&o, out->data() + out->size(), &i, text.data() + text.size(), nullptr);
    out->resize(static_cast<size_t>(o - out->data()));
    return rc;
}

TEST(Uuid, Base64OwnAlphabet) {
    Bytes seq(16);
    for (int i = 0; i < 16; ++i) seq[i] = static_cast<unsigned char>(i);
    // Digits stand for 0-9, then upper-case letters from 10 and lower-case ones from 36. Bytes 03
    // 04 05 split into 0, 48, 16, 5 and give "0mG5". The single last byte 0F splits into 3 and 48,
    // giving "3m" and two padding signs.
    EXPECT_EQ(encode64(seq), u"00420mG51WS82GeB30qE3m==");
    EXPECT_EQ(encode64(Bytes{0x00, 0x01}), u"004=");  // the low bits of a final second byte
    Bytes back;
    EXPECT_EQ(decode64(u"00420mG51WS82GeB30qE3m==", &back), 0);
    EXPECT_EQ(back, seq);
    EXPECT_EQ(decode64(u"00420mG51WS82GeB30qE3m", &back), 1);  // two characters, no padding
    EXPECT_EQ(decode64(u"0", &back), 1);
    // Long input: a line feed before every twentieth group, and it decodes back.
    Bytes big(200);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7 + 1);
    // 200 bytes make 67 groups, or 268 characters before line feeds, which is more than the
    // default room of 256.
    std::u16string text = encode64(big, 400);
    // Nineteen groups of four characters come first, so the line feed sits at index 76.
    EXPECT_EQ(text.find(u'\n'), 76u);
    EXPECT_EQ(decode64(text, &back), 0);
    EXPECT_EQ(back, big);
}

TEST(Uuid, Base64StopsWhenOutOfRoom) {
    Bytes seq(6, 0xAB);
    VUN_UTF16 buf[6];
    VUN_UTF16* o = buf;
    const unsigned char* i = seq.data();
    // Six bytes need eight units but there is room for six: the first group is written and the
    // second is left unread.
    EXPECT_EQ(pfuuid_encodeBase64Uc(&o, buf + 6, &i, seq.data() + 6, nullptr), 2);
    EXPECT_EQ(o - buf, 4);
    EXPECT_EQ(i - seq.data(), 3);
    unsigned char bytes[4];
    unsigned char* ob = bytes;
    std::u16string text = u"qqqqqqqq";
    const VUN_UTF16* it = text.data();
    EXPECT_EQ(pfuuid_decodeBase64Uc(&ob, bytes + 4, &it, text.data() + 8, nullptr), 2);
    EXPECT_EQ(ob - bytes, 3);
    EXPECT_EQ(it - text.data(), 4);  // back at the start of the group that did not fit
    EXPECT_EQ(pfuuid_encodeBase64Uc(nullptr, buf, &i, seq.data(), nullptr), 1);
}

// Each group is written whole or not at all, never past the end given; a
// group that does not fit leaves the cursors before it.
TEST(Uuid, TextCodecsAtTheirLimits) {
    // Tells the loop which codec a row runs and, through that, whether room counts UTF-16 units or
    // bytes.
    enum Op { kEncode32, kDecode32, kDecode64, kEncode64 };
    // One codec call with its expected outcome: room is the output space offered, and written and
    // read are how far the two cursors must have moved.
    struct Case {
        const char* label;
        Op op;
        std::string input;  // bytes to encode, or the text to decode
        size_t room;
        int rc;
        size_t written, read;
    };
    // Result 2 means no room and leaves the input before the group, while 1 means a malformed
    // group, which is consumed without output. Base-32 turns 5 bytes into 8 characters, so 10
    // bytes need 16 units and with 15 only the first 8 are written. One or six base-32 values
    // before the padding do not form a valid final group.
    const Case cases[] = {
        {"encodeFullGroupsFit", kEncode32, "foobarbazq", 16, 0, 16, 10},
        {"encodeSecondFullGroupShort", kEncode32, "foobarbazq", 15, 2, 8, 5},
        {"encodeFinalGroupFits", kEncode32, "foobar", 16, 0, 16, 6},
        {"encodeFinalGroupShort", kEncode32, "foobar", 15, 2, 8, 5},
        {"encodeNoRoom", kEncode32, "f", 7, 2, 0, 0},
        {"decodeFullGroupsFit", kDecode32, "MZXW6YTBMZXW6YTB", 10, 0, 10, 16},
        {"decodeSecondFullGroupShort", kDecode32, "MZXW6YTBMZXW6YTB", 9, 2, 5, 8},
        {"decodeFinalGroupFits", kDecode32, "MZXW6YTBOI======", 6, 0, 6, 16},
        {"decodeFinalGroupShort", kDecode32, "MZXW6YTBOI======", 5, 2, 5, 8},
        {"decodeAlphabetEnds", kDecode32, "A2222227", 5, 0, 5, 8},
        {"decodeOneValue", kDecode32, "M=======", 8, 1, 0, 8},
        {"decodeSixValues", kDecode32, "MZXW6Y==", 8, 1, 0, 8},
        {"decode64FullGroupFits", kDecode64, "AAEC", 3, 0, 3, 4},
        {"decode64TwoBytesFit", kDecode64, "AAE=", 2, 0, 2, 4},
        {"decode64TwoBytesShort", kDecode64, "AAE=", 1, 2, 0, 0},
        {"decode64OneValue", kDecode64, "A===", 8, 1, 0, 4},
        {"encode64GroupFits", kEncode64, "abc", 4, 0, 4, 3},
        {"encode64GroupShort", kEncode64, "abc", 3, 2, 0, 0},
        {"encode64FinalGroupShort", kEncode64, "abcd", 4, 2, 4, 3},
        // After 19 groups a line feed needs one unit; it is written even when
        // the next group then finds no room.
        {"encode64LineFeedFits", kEncode64, std::string(60, 'a'), 77, 2, 77, 57},
        {"encode64LineFeedShort", kEncode64, std::string(60, 'a'), 76, 2, 76, 57},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const bool encode = c.op == kEncode32 || c.op == kEncode64;
        // One element more than the codec is told about serves as a guard: it must still hold its
        // fill value after the call. The buffer for the other direction is not used by the row.
        std::vector<VUN_UTF16> units(encode ? c.room + 1 : 0x100, u'#');
        std::vector<unsigned char> bytes(encode ? 0x100 : c.room + 1, 0xEE);
        const unsigned char* in = reinterpret_cast<const unsigned char*>(c.input.data());
        // Decoders read UTF-16, so the row's ASCII input is widened here; encoders take the same
        // characters as raw bytes through in.
        std::u16string text(c.input.begin(), c.input.end());
        size_t written = 0, read = 0;
        if (encode) {
            VUN_UTF16* o = units.data();
            const unsigned char* i = in;
            VUN_UTF16* end = units.data() + c.room;
            EXPECT_EQ(c.op == kEncode32 ? pfuuid_encodeBase32Uc(&o, end, &i, in + c.input.size())
                                        : pfuuid_encodeBase64Uc(&o, end, &i, in + c.input.size(), nullptr),
                      c.rc);
            written = size_t(o - units.data());
            read = size_t(i - in);
            EXPECT_EQ(units[c.room], u'#');
        } else {
            unsigned char* o = bytes.data();
            const VUN_UTF16* i = text.data();
            int rc = c.op == kDecode32
                         ? pfuuid_decodeBase32Uc(&o, bytes.data() + c.room, &i, text.data() + text.size())
                         : pfuuid_decodeBase64Uc(&o, bytes.data() + c.room, &i, text.data() + text.size(),
                                                 nullptr);
            EXPECT_EQ(rc, c.rc);
            written = size_t(o - bytes.data());
            read = size_t(i - text.data());
            EXPECT_EQ(bytes[c.room], 0xEE);
        }
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(read, c.read);
    }
    // A missing cursor or end.
    unsigned char b[8];
    unsigned char* ob = b;
    // Covers a cursor that points to null, as distinct from a null cursor address, which is tried
    // further down. Both give 1, as does a null end.
    const VUN_UTF16* none = nullptr;
    std::u16string text = u"AAEC";
    const VUN_UTF16* it = text.data();
    EXPECT_EQ(pfuuid_decodeBase32Uc(&ob, b + 8, &none, text.data() + 4), 1);
    EXPECT_EQ(pfuuid_decodeBase64Uc(&ob, b + 8, &it, nullptr, nullptr), 1);
    EXPECT_EQ(pfuuid_decodeBase64Uc(nullptr, b + 8, &it, text.data() + 4, nullptr), 1);
    VUN_UTF16 u16[8];
    const unsigned char* ib = b;
    EXPECT_EQ(pfuuid_encodeBase32Uc(nullptr, u16 + 8, &ib, b + 5), 1);
}

TEST(Uuid, Base32MatchesTheStandardVectors) {
    // Covers each possible size of the last group, from empty to one byte past a full group. For
    // example "f" is 0x66, which splits into 01100 and 11000, or 12 and 24, and so "MY" plus six
    // padding signs.
    const std::pair<std::string, std::u16string> vectors[] = {
        {"", u""},
        {"f", u"MY======"},
        {"fo", u"MZXQ===="},
        {"foo", u"MZXW6==="},
        {"foob", u"MZXW6YQ="},
        {"fooba", u"MZXW6YTB"},
        {"foobar", u"MZXW6YTBOI======"},
    };
    for (const auto& [plain, coded] : vectors) {
        std::vector<VUN_UTF16> buf(64);
        VUN_UTF16* o = buf.data();
        auto* in = reinterpret_cast<const unsigned char*>(plain.data());
        const unsigned char* i = in;
        // Stops the test on failure, since the text and the decoding below depend on this result.
        ASSERT_EQ(pfuuid_encodeBase32Uc(&o, buf.data() + 64, &i, in + plain.size()), 0);
        EXPECT_EQ(std::u16string(buf.data(), o), coded) << plain;
        unsigned char back[16];
        unsigned char* ob = back;
        const VUN_UTF16* ic = coded.data();
        ASSERT_EQ(pfuuid_decodeBase32Uc(&ob, back + 16, &ic, coded.data() + coded.size()), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), static_cast<size_t>(ob - back)), plain);
    }
    // Lower-case letters are skipped, padding and all.
    std::u16string lower = u"mzxq====";
    unsigned char back[8];
    unsigned char* ob = back;
    const VUN_UTF16* ic = lower.data();
    // Skipped characters are not an error: the result is 0, but the output cursor has not moved.
    EXPECT_EQ(pfuuid_decodeBase32Uc(&ob, back + 8, &ic, lower.data() + lower.size()), 0);
    EXPECT_EQ(ob, back);
    std::u16string bad = u"MZX=====";  // three values give no whole byte count
    // The earlier call advanced the input cursor, so both cursors are set again before the next
    // decode.
    ob = back;
    ic = bad.data();
    EXPECT_EQ(pfuuid_decodeBase32Uc(&ob, back + 8, &ic, bad.data() + bad.size()), 1);
}

}  // namespace
