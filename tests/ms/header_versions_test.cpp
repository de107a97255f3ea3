// Header versions: version-4 messages written down to the 70-byte and
// 228-byte layouts and received ones brought up, against bytes typed from the
// layout tables; the 10000-byte limit of old headers at its edge.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "support/trace_file.h"

namespace {

using ms_test::Hex;
using Buffer = std::vector<unsigned char>;

// Takes n bytes as they are, zeros included, so a check on a blank-padded name field sees its full
// width instead of stopping at a terminator.
std::string Str(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

using ms_test::Pad;

// A version-4 message typed from the field table, with data bytes 0, 1, 2...
std::string V4(size_t data, const std::string& to = "MSG_SERVER", const std::string& from = "CLIENT_77") {
    // Offsets the tests rely on: version at 12, the 40-byte receiver at 14, four single bytes at
    // 54..57, the key at 58, the 40-byte sender at 68 and the service number at 108, which makes
    // 110 bytes before the data. The sum starts from a std::string, so the '\0' is appended as a
    // character.
    std::string m = std::string("**MESSAGE**") + '\0' + '\x04' + '\xF3' + Pad(to, 40) + '\x05' + '\xA1' +
                    '\x02' + '\x01' + "KEY-ABCD" + '\x02' + '\x01' + Pad(from, 40) + '\x0C' + '\xE4';
    // Byte i is i * 7 cut to eight bits (0, 7, 14 and so on). As 7 is odd, the pattern repeats
    // after 256 bytes and no sooner, so data moved to a place a few bytes off do not compare
    // equal.
    for (size_t i = 0; i < data; ++i) m += static_cast<char>(i * 7);
    return m;
}

// The same message in the 70-byte layout (bytes 35..37 zero).
std::string V3(size_t data, const std::string& to = "MSG_SERVER", const std::string& from = "CLIENT_77") {
    // Names take 20 bytes here, so the key starts at 38, the sender at 48 and the service number
    // at 68; the data follow at 70.
    std::string m = std::string("**MESSAGE**") + '\0' + '\x03' + '\xF3' + Pad(to, 20) + '\x05' +
                    std::string(3, '\0') + "KEY-ABCD" + '\x02' + '\x01' + Pad(from, 20) + '\x0C' + '\xE4';
    for (size_t i = 0; i < data; ++i) m += static_cast<char>(i * 7);
    return m;
}

TEST(MsHeaderVersions, DownToThreeCutsNamesAndKeepsData) {
    const std::string msg = V4(40);
    ASSERT_EQ(msg.size(), 150u);
    // The fill differs from what the header should hold, so a byte the conversion skips, such as
    // the zeros at 35..37, shows in the comparison. Of the 150 bytes 110 are header, and the 40
    // data bytes behind a 70-byte header give 110.
    Buffer dst(MS_BUFFER_LEN, 0xEE);
    int newLen = 0;
    ASSERT_EQ(
        MsIIConvertHeaderOut(reinterpret_cast<const unsigned char*>(msg.data()), dst.data(), 150, &newLen, 3),
        0);
    EXPECT_EQ(newLen, 110);
    EXPECT_EQ(Hex(dst.data(), 110), Hex(V3(40)));
    EXPECT_EQ(Str(dst.data() + 14, 20), "MSG_SERVER" + std::string(10, ' '));
}

TEST(MsHeaderVersions, DownToTwoMovesDataBehindTheLongHeader) {
    const std::string msg = V4(40);
    for (unsigned char target : {2, 1}) {
        Buffer dst(MS_BUFFER_LEN, 0x20);  // blanks where the service would go
        int newLen = 0;
        ASSERT_EQ(MsIIConvertHeaderOut(reinterpret_cast<const unsigned char*>(msg.data()), dst.data(), 150,
                                       &newLen, target),
                  0);
        EXPECT_EQ(newLen, 150 + 118);
        // The first 68 bytes are those of the 70-byte layout up to its service number. The number
        // itself has no place at 68 here: 160 zero bytes run from there to the data at 228.
        std::string expected = V3(0).substr(0, 68);
        expected[12] = static_cast<char>(target);
        EXPECT_EQ(Hex(dst.data(), 68), Hex(expected));
        EXPECT_EQ(Hex(dst.data() + 68, 160), Hex(std::string(160, '\0')));  // 88..107 zero: no service text
        EXPECT_EQ(Hex(dst.data() + 228, 40), Hex(msg.substr(110)));
    }
}

TEST(MsHeaderVersions, DownInPlace) {
    for (unsigned char target : {3, 2}) {
        Buffer buf(MS_BUFFER_LEN, 0);
        // 300 data bytes are more than either shift, 40 down or 118 up, so old and new place
        // overlap. For version 2 the data go from 110..409 to 228..527, and a plain copy from the
        // front would overwrite bytes not yet moved.
        const std::string msg = V4(300);
        std::memcpy(buf.data(), msg.data(), msg.size());
        int newLen = 0;
        // Source and target are one buffer. The sender's new place at 48..67 covers the old key at
        // 58..65, so the key has to be taken before the sender is written.
        ASSERT_EQ(MsIIConvertHeaderOut(buf.data(), buf.data(), 410, &newLen, target), 0);
        const int head = target == 3 ? 70 : 228;
        EXPECT_EQ(newLen, head + 300);
        EXPECT_EQ(Hex(buf.data() + head, 300), Hex(msg.substr(110)));
        EXPECT_EQ(Hex(buf.data() + 14, 20), Hex(Pad("MSG_SERVER", 20)));
    }
}

TEST(MsHeaderVersions, OldHeadersCarryAtMostTenThousandDataBytes) {
    Buffer buf(MS_BUFFER_LEN, 0);
    const std::string at = V4(10000);
    std::memcpy(buf.data(), at.data(), at.size());
    Buffer dst(MS_BUFFER_LEN, 0);
    // No conversion yields -7, so the mark shows whether a refused call wrote the length. 10110 is
    // the header with 10000 data bytes, 10111 is one too many, and 109 is less than a version-4
    // header.
    int newLen = -7;
    for (unsigned char target : {3, 2}) {
        EXPECT_EQ(MsIIConvertHeaderOut(buf.data(), dst.data(), 10110, &newLen, target), 0);
        EXPECT_EQ(newLen, target == 3 ? 10070 : 10228);
        newLen = -7;
        EXPECT_EQ(MsIIConvertHeaderOut(buf.data(), dst.data(), 10111, &newLen, target), MSEINVAL);
        EXPECT_EQ(newLen, -7);
        EXPECT_EQ(MsIIConvertHeaderOut(buf.data(), dst.data(), 109, &newLen, target), MSEINVAL);
    }
    // Received: 10000 data bytes come up, 10001 are no message server's; the
    // largest buffer length of every version is refused without a write.
    for (const auto& [version, head] : {std::pair{3, 70}, {2, 228}}) {
        // The fill also stands where the leading **MESSAGE** would be, and the first call is still
        // expected to succeed: the conversion does not check that text.
        Buffer in(MS_BUFFER_LEN, 0x41);
        in[12] = static_cast<unsigned char>(version);
        EXPECT_EQ(
            MsIConvertHeaderIn(in.data(), head + 10000, &newLen, 4, static_cast<unsigned char>(version)), 0);
        EXPECT_EQ(newLen, 10110);
        // Taken after the conversion that succeeded, so the two refused calls are held against the
        // converted message.
        const Buffer before = in;
        EXPECT_EQ(
            MsIConvertHeaderIn(in.data(), head + 10001, &newLen, 4, static_cast<unsigned char>(version)),
            MSEWRONGSERVER);
        EXPECT_EQ(
            MsIConvertHeaderIn(in.data(), MS_BUFFER_LEN, &newLen, 4, static_cast<unsigned char>(version)),
            MSEWRONGSERVER);
        EXPECT_TRUE(in == before);
    }
}

TEST(MsHeaderVersions, UpFromThree) {
    // 70 bytes come in and 110 are compared, so the fill shows what is left unwritten. The sender
    // has exactly 20 characters: its old field holds no blank, and the blanks up to 40 must be
    // added.
    Buffer buf(MS_BUFFER_LEN, 0x55);
    const std::string v3 = V3(0, "APP1", "A_SENDER_WITH_20CHRS");
    std::memcpy(buf.data(), v3.data(), 70);
    int newLen = 0;
    vuntest::TraceFile trace(2);
    ASSERT_EQ(MsIConvertHeaderIn(buf.data(), 70, &newLen, 4, 3), 0);
    EXPECT_EQ(newLen, 110);
    std::string expected = V4(0, "APP1", "A_SENDER_WITH_20CHRS");
    expected[12] = '\x03';  // the version stays 3: the login reads it
    expected[55] = expected[56] = expected[57] = '\0';
    EXPECT_EQ(Hex(buf.data(), 110), Hex(expected));
    EXPECT_NE(trace.Text().find("MsIConvertHeaderIn: transform data ( 3 >> 4 )"), std::string::npos);

    // With data; a sender whose bytes 55..57 would fall on the support mask.
    const std::string withData = V3(33, "X", "BBBBBBBBBBBBBBBBBBBB");
    std::memcpy(buf.data(), withData.data(), withData.size());
    ASSERT_EQ(MsIConvertHeaderIn(buf.data(), 103, &newLen, 4, 3), 0);
    EXPECT_EQ(newLen, 143);
    // The 05 comes from old offset 34. The old sender at 48..67 covered 55..57 with its letters,
    // so these bytes must be cleared once the sender has been moved on to 68.
    EXPECT_EQ(Hex(buf.data() + 54, 4), "05000000");
    EXPECT_EQ(Hex(buf.data() + 110, 33), Hex(withData.substr(70)));
}

TEST(MsHeaderVersions, ShortOldMessagesAreIncomplete) {
    Buffer buf(MS_BUFFER_LEN, 0);
    int newLen = 0;
    // 69 and 227 are one byte less than the headers of versions 3 and 2. This refusal does write
    // the length, as -1, whereas the refused outgoing conversions leave it alone.
    EXPECT_EQ(MsIConvertHeaderIn(buf.data(), 69, &newLen, 4, 3), MSEHEADERINCOMPLETE);
    EXPECT_EQ(newLen, -1);
    EXPECT_EQ(MsIConvertHeaderIn(buf.data(), 227, &newLen, 4, 2), MSEHEADERINCOMPLETE);
    EXPECT_EQ(newLen, -1);
    EXPECT_EQ(MsIConvertHeaderIn(buf.data(), 0, &newLen, 4, 0), MSEHEADERINCOMPLETE);
}

// A version-2 message: bytes 12..87 stay, the service text at 88..107 gives
// the port, the data move from 228 to 110.
TEST(MsHeaderVersions, UpFromTwoLooksUpTheService) {
    // servno is the pair of bytes expected at 108, high byte first. A service that cannot be
    // resolved is no error: the conversion succeeds with number 0.
    const struct {
        const char* service;
        const char* servno;
    } cases[] = {
        {"vungw00", "0ce4"},  // 3300
        {"vungw17", "0cf5"},  // 3317
        {"-", "0000"},
        {"", "0000"},
        {"no-such-service-x", "0000"},
        {"00000000000000003317", "0cf5"},  // a port filling all 20 bytes
    };
    for (const auto& c : cases) {
        Buffer buf(MS_BUFFER_LEN, 0x66);
        std::string v2 = V3(0).substr(0, 68);
        v2[12] = '\x02';
        // 68 bytes, 20 zeros, 20 of service text, 120 of filler and 10 of data make 238. The
        // filler is not zero, so the number at 108 must be written even where it is 0.
        v2 += std::string(20, '\0') + Pad(c.service, 20) + std::string(120, '\x77') + "DATA-BYTES";
        ASSERT_EQ(v2.size(), 238u);
        std::memcpy(buf.data(), v2.data(), v2.size());
        int newLen = 0;
        ASSERT_EQ(MsIConvertHeaderIn(buf.data(), 238, &newLen, 4, 2), 0) << c.service;
        EXPECT_EQ(newLen, 120);
        // Unlike a version-3 message, whose names move, this one keeps its first 108 bytes,
        // service text included.
        EXPECT_EQ(Hex(buf.data(), 108), Hex(v2.substr(0, 108))) << c.service;
        EXPECT_EQ(Hex(buf.data() + 108, 2), c.servno) << c.service;
        EXPECT_EQ(Str(buf.data() + 110, 10), "DATA-BYTES");
    }
}

TEST(MsHeaderVersions, SameVersionChangesNothing) {
    Buffer buf(MS_BUFFER_LEN, 0);
    const std::string msg = V4(20);
    std::memcpy(buf.data(), msg.data(), msg.size());
    int newLen = 0;
    EXPECT_EQ(MsIConvertHeaderIn(buf.data(), 130, &newLen, 4, 4), 0);
    EXPECT_EQ(newLen, 130);
    EXPECT_EQ(MsIConvertHeaderIn(buf.data(), 130, &newLen, 3, 3), 0);
    EXPECT_EQ(MsIConvertHeaderIn(buf.data(), 130, &newLen, 6, 5), 0);  // nothing above version 4
    EXPECT_EQ(newLen, 130);
    EXPECT_EQ(Hex(buf.data(), 130), Hex(msg));
    unsigned char* out = nullptr;
    // With nothing to convert, out points at the caller's own message and not at a copy, so it is
    // valid no longer than buf.
    EXPECT_EQ(MsIConvertHeaderOut(buf.data(), &out, 130, &newLen, 4, 4), 0);
    EXPECT_EQ(out, buf.data());
    EXPECT_EQ(newLen, 130);
    newLen = -1;
    EXPECT_EQ(MsIIConvertHeaderOut(buf.data(), buf.data(), 130, &newLen, 4), 0);
    EXPECT_EQ(newLen, 130);
    EXPECT_EQ(Hex(buf.data(), 130), Hex(msg));
}

TEST(MsHeaderVersions, WrappersLeaveTheMessageUnchanged) {
    const std::string msg = V4(25);
    // The buffer ends with the message's 135 bytes. The version-2 form needs 253, so it could not
    // be built in place.
    Buffer buf(msg.begin(), msg.end());
    const Buffer before = buf;
    unsigned char* out = nullptr;
    int newLen = 0;
    vuntest::TraceFile trace(2);
    ASSERT_EQ(MsIConvertHeaderOut(buf.data(), &out, 135, &newLen, 4, 3), 0);
    EXPECT_TRUE(buf == before);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, buf.data());
    EXPECT_EQ(newLen, 95);
    EXPECT_EQ(Hex(out, 95), Hex(V3(25)));
    EXPECT_NE(trace.Text().find("MsIConvertHeaderOut: transform data ( 4 >> 3 )"), std::string::npos);

    Buffer dst(MS_BUFFER_LEN, 0);
    out = nullptr;
    ASSERT_EQ(MsIConvertHeaderOut2(buf.data(), dst.data(), &out, 135, &newLen, 4, 2), 0);
    EXPECT_TRUE(buf == before);
    EXPECT_EQ(out, dst.data());
    EXPECT_EQ(newLen, 135 + 118);
    // A conversion that is due needs both the target buffer and the length output; leaving out
    // either one is refused.
    EXPECT_EQ(MsIConvertHeaderOut2(buf.data(), nullptr, &out, 135, &newLen, 4, 3), MSEINVAL);
    EXPECT_EQ(MsIConvertHeaderOut2(buf.data(), dst.data(), &out, 135, nullptr, 4, 3), MSEINVAL);
    // Without a conversion: the message itself, outputs only where given.
    EXPECT_EQ(MsIConvertHeaderOut2(buf.data(), nullptr, nullptr, 135, nullptr, 3, 3), 0);
    EXPECT_EQ(MsIConvertHeaderOut2(buf.data(), nullptr, &out, 135, nullptr, 3, 4), 0);
    EXPECT_EQ(out, buf.data());
}

}  // namespace
