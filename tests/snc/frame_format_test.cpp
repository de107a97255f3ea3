// SNC frames written by the writer and read back, against bytes built here
// by hand from the header layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "process/process.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"
#include "snc_test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

void Add16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void Add32(Bytes& b, uint32_t v) {
    Add16(b, v >> 16);
    Add16(b, v);
}

// A frame as a peer would send it: header fields given one by one.
Bytes Frame(int type, int version, size_t header_len, const std::string& token, const std::string& data,
            uint16_t mech, uint16_t flags, const Bytes& ext = {}) {
    Bytes b = {'S', 'N', 'C', 'F', 'R', 'A', 'M', 'E', uint8_t(type), uint8_t(version)};
    Add16(b, uint32_t(header_len));
    Add32(b, uint32_t(token.size()));
    Add32(b, uint32_t(data.size()));
    Add16(b, mech);
    Add16(b, flags);
    b.insert(b.end(), ext.begin(), ext.end());
    b.insert(b.end(), token.begin(), token.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

SNC_FRAME_ITEM Item(const std::string& s) { return {s.size(), const_cast<char*>(s.data())}; }
SNC_FRAME_ITEM Item(std::string&&) = delete;  // would dangle
SNC_FRAME_ITEM Item(const char* literal) { return {std::strlen(literal), const_cast<char*>(literal)}; }

std::string Text(const SNC_FRAME_ITEM& item) {
    return item.value == nullptr ? std::string() : std::string(static_cast<char*>(item.value), item.length);
}

class SncFrames : public ::testing::Test {
protected:
    void SetUp() override {
        desc_.magic = SNC_HDL_MAGIC;
        desc_.mech_id = 2;
        snc_max_wrap_overhead.store(100);
    }
    void TearDown() override {
        SncPFreeBuffer(&out_);
        snc_max_wrap_overhead.store(0);
    }
    // Keeps the input: the frame info points into it.
    int Read(const Bytes& bytes) {
        input_ = bytes;
        SNC_BUFFER in{input_.data(), input_.size(), 0, input_.size()};
        return SncPUnFrame(&desc_, &in, &info_);
    }
    Bytes Written() const { return Bytes(out_.data, out_.data + out_.length); }

    SNC_HDL_DESC desc_{};
    SNC_BUFFER out_{};
    SNC_FRAME_INFO info_{};
    Bytes input_;
};

TEST_F(SncFrames, WriterMatchesHandBuiltBytesAndReadsBack) {
    struct Case {
        int type;
        std::string token;
        std::string data;
        uint16_t flags;
    };
    const Case cases[] = {
        {SNC_FRAME_DATA_WRAP, std::string(300, 'w'), "", 0},
        // A token length that needs the upper half of its field.
        {SNC_FRAME_DATA_WRAP, std::string(70000, 'w'), "", 0},
        {SNC_FRAME_DATA_MIC, "mic", "payload", 0},
        {SNC_FRAME_DATA_OPEN, "", "open data", SNC_FRAME_REFRESH},
        {SNC_FRAME_INIT_ACK, "", "", 0},
        {SNC_FRAME_ERROR, "", std::string(1, '\0'), 0},
    };
    for (const Case& c : cases) {
        SNC_FRAME_ITEM token = Item(c.token), data = Item(c.data);
        ASSERT_EQ(SncPMakeFrame(&desc_, c.token.empty() ? nullptr : &token, c.data.empty() ? nullptr : &data,
                                c.type, c.flags, nullptr, &out_),
                  0)
            << c.type;
        EXPECT_EQ(Written(), Frame(c.type, 6, 24, c.token, c.data, 2, c.flags)) << c.type;
        ASSERT_EQ(Read(Written()), 0) << c.type;
        EXPECT_EQ(info_.type, uint32_t(c.type));
        EXPECT_EQ(info_.version, 6);
        EXPECT_EQ(info_.mech_id, 2);
        EXPECT_EQ(info_.used, out_.length);
        EXPECT_EQ(Text(info_.item[SNC_FRAME_TOKEN]), c.token);
        EXPECT_EQ(Text(info_.item[SNC_FRAME_DATA]), c.data);
    }
    EXPECT_EQ(desc_.frames_made, 6);
    EXPECT_EQ(desc_.frames_received, 6);
}

TEST_F(SncFrames, ReaderRefusals) {
    Bytes good = Frame(SNC_FRAME_DATA_OPEN, 6, 24, "", "x", 2, 0);
    Bytes short_input(good.begin(), good.begin() + 23);
    Bytes bad_eye = good;
    bad_eye[7] = 'e';
    const Bytes cases[] = {
        short_input,
        bad_eye,
        Frame(SNC_FRAME_DATA_WRAP, 6, 24, "tok", "data", 2, 0),  // data where none belongs
        Frame(SNC_FRAME_DATA_MIC, 6, 24, "", "data", 2, 0),      // MIC without token
        Frame(SNC_FRAME_ERROR, 6, 24, "tok", "", 2, 0),          // the last type with a rule, a token
        Frame(SNC_FRAME_INIT_ACK, 6, 23, "", "", 2, 0),          // header below 24
        Frame(SNC_FRAME_INIT_ACK, 6, 0, "", "", 2, 0),
        Frame(SNC_FRAME_INIT_ACK, 6, 25, "", "", 2, 0),             // header past the input
        Frame(SNC_FRAME_INIT_ACK, 3, 27, "", "", 2, 0, {0, 0, 0}),  // extension below 4
        // Extension below 4 with a zero token byte after it: never read as the bitmap's last byte.
        Frame(SNC_FRAME_INIT, 6, 27, std::string(1, '\0'), "", 2, 0, {0, 0, 0}),
    };
    int i = 0;
    for (const Bytes& b : cases) EXPECT_EQ(Read(b), SNCERR_INVALID_FRAME) << i++;
    // Token or data lengths past the input.
    Bytes long_token = Frame(SNC_FRAME_DATA_WRAP, 6, 24, "tok", "", 2, 0);
    long_token.pop_back();
    EXPECT_EQ(Read(long_token), SNCERR_INVALID_FRAME);
    Bytes huge = Frame(SNC_FRAME_DATA_OPEN, 6, 24, "", "d", 2, 0);
    huge[16] = 0xFF;
    EXPECT_EQ(Read(huge), SNCERR_INVALID_FRAME);
    // Each byte of the 32-bit length counts in its own place.
    for (int at : {17, 18}) {
        Bytes wide = Frame(SNC_FRAME_DATA_OPEN, 6, 24, "", "d", 2, 0);
        wide[size_t(at)] = 0x01;
        EXPECT_EQ(Read(wide), SNCERR_INVALID_FRAME) << at;
    }
    EXPECT_EQ(desc_.frames_received, 0);
    // Token and data each fit but together run past the end: one byte short
    // of their end, three short (a 28-byte frame), and the exact end.
    const Bytes both = Frame(14, 6, 24, "tok", "data", 2, 0);
    for (size_t shortBy : {1, 3}) {
        EXPECT_EQ(Read(Bytes(both.begin(), both.end() - long(shortBy))), SNCERR_INVALID_FRAME) << shortBy;
    }
    ASSERT_EQ(Read(both), 0);
    EXPECT_EQ(info_.used, 31u);
}

TEST_F(SncFrames, UnknownTypesPassAndBackToBackFramesAdvance) {
    EXPECT_EQ(Read(Frame(14, 6, 24, "tok", "data", 9, 0)), 0);
    EXPECT_EQ(info_.type, 14u);
    EXPECT_EQ(Text(info_.item[SNC_FRAME_DATA]), "data");

    Bytes two = Frame(SNC_FRAME_INIT_ACK, 6, 24, "", "", 2, 0);
    Bytes second = Frame(SNC_FRAME_DATA_OPEN, 6, 24, "", "next", 2, 0);
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_EQ(Read(two), 0);
    EXPECT_EQ(info_.used, 24u);
    // Absent parts have no pointer, also when bytes follow in the input.
    EXPECT_EQ(info_.item[SNC_FRAME_TOKEN].value, nullptr);
    EXPECT_EQ(info_.item[SNC_FRAME_DATA].value, nullptr);
    ASSERT_EQ(Read(Bytes(two.begin() + long(info_.used), two.end())), 0);
    EXPECT_EQ(Text(info_.item[SNC_FRAME_DATA]), "next");
    EXPECT_EQ(info_.item[SNC_FRAME_TOKEN].value, nullptr);
}

TEST_F(SncFrames, ProtectionLevelsFromFlags) {
    struct Case {
        uint16_t flags;
        int min, max, use;
    };
    const Case cases[] = {{0x0036, 0, 0, 0}, {0x005A, 1, 3, 2}, {0x0001, 0, 0, 0}, {0x007E, 3, 3, 3}};
    for (const Case& c : cases) {
        ASSERT_EQ(Read(Frame(SNC_FRAME_INIT_REQ, 6, 24, "", "", 2, c.flags)), 0);
        EXPECT_EQ(info_.flags, c.flags);
        EXPECT_EQ(info_.qop_min, c.min) << c.flags;
        EXPECT_EQ(info_.qop_max, c.max) << c.flags;
        EXPECT_EQ(info_.qop_use, c.use) << c.flags;
    }
}

TEST_F(SncFrames, WriterPutsLevelsAndSessionFlagsIntoHandshakeFrames) {
    desc_.qop_min = 1;
    desc_.qop_max = 3;
    desc_.qop_use = 2;
    desc_.frame_flags = SNC_FRAME_REFRESH;
    ASSERT_EQ(
        SncPMakeFrame(&desc_, nullptr, nullptr, SNC_FRAME_INIT_REQ, SNC_FRAME_APP_REFRESH, nullptr, &out_),
        0);
    EXPECT_EQ(Written(), Frame(SNC_FRAME_INIT_REQ, 6, 24, "", "", 2, 0x0100 | 0x0001 | 0x5A));
    // Data frames carry no levels.
    SNC_FRAME_ITEM data = Item("d");
    ASSERT_EQ(SncPMakeFrame(&desc_, nullptr, &data, SNC_FRAME_DATA_OPEN, 0, nullptr, &out_), 0);
    EXPECT_EQ(Written(), Frame(SNC_FRAME_DATA_OPEN, 6, 24, "", "d", 2, 0x0001));
    // Each level keeps its two bits, the mechanism id its low 16 bits.
    desc_.qop_min = 5;
    desc_.qop_max = 7;
    desc_.qop_use = 6;
    desc_.frame_flags = 0;
    desc_.mech_id = 0x10007;
    SNC_FRAME_ITEM token = Item("ctx");
    ASSERT_EQ(SncPMakeFrame(&desc_, &token, nullptr, SNC_FRAME_ACCEPT, 0, nullptr, &out_), 0);
    EXPECT_EQ(Written(), Frame(SNC_FRAME_ACCEPT, 6, 24, "ctx", "", 7, 0x5A));
}

TEST_F(SncFrames, ExtensionItemsWrittenAndRead) {
    std::string key = "0123456789";
    SNC_FRAME_ITEM items[8] = {};
    items[0] = Item(key);
    SNC_FRAME_ITEM token = Item("ctx");
    ASSERT_EQ(SncPMakeFrame(&desc_, &token, nullptr, SNC_FRAME_INIT, 0, items, &out_), 0);
    Bytes ext;
    Add32(ext, 1);
    Add16(ext, 10);
    ext.insert(ext.end(), key.begin(), key.end());
    EXPECT_EQ(Written(), Frame(SNC_FRAME_INIT, 6, 40, "ctx", "", 2, 0, ext));
    ASSERT_EQ(Read(Written()), 0);
    EXPECT_EQ(info_.header_len, 40u);
    EXPECT_EQ(info_.ext_flags, 1u);
    EXPECT_EQ(Text(info_.item[0]), key);
    EXPECT_EQ(Text(info_.item[SNC_FRAME_TOKEN]), "ctx");

    // Error report: own key, printable name, the negated code; an empty item.
    SNC_FRAME_ITEM err[8] = {};
    std::string name = "p:alice", code = std::string("\x00\x28", 2);
    err[0] = Item("");
    err[2] = Item(name);
    err[3] = Item(code);
    std::string one(1, '\0');
    SNC_FRAME_ITEM data = Item(one);
    ASSERT_EQ(SncPMakeFrame(&desc_, nullptr, &data, SNC_FRAME_ERROR, 0, err, &out_), 0);
    ASSERT_EQ(Read(Written()), 0);
    EXPECT_EQ(info_.ext_flags, 0x0Du);
    EXPECT_EQ(info_.item[0].length, 0u);
    EXPECT_NE(info_.item[0].value, nullptr);
    EXPECT_EQ(Text(info_.item[2]), name);
    EXPECT_EQ(Text(info_.item[3]), code);
    EXPECT_EQ(info_.header_len, 24u + 4 + 2 + 2 + 7 + 2 + 2);
}

TEST_F(SncFrames, ExtensionVersionRules) {
    Bytes ext = {0, 0, 0, 1, 0, 1};  // bitmap 1, item of length 1 in 6 bytes
    EXPECT_EQ(Read(Frame(SNC_FRAME_INIT_ACK, 2, 30, "", "", 2, 0, ext)), 0);
    EXPECT_EQ(info_.ext_flags, 0u);
    EXPECT_EQ(Read(Frame(SNC_FRAME_INIT_ACK, 3, 30, "", "", 2, 0, ext)), SNCERR_INVALID_FRAME);
    // The item's own length field cut off by the extension's end.
    EXPECT_EQ(Read(Frame(SNC_FRAME_INIT_ACK, 3, 29, "", "", 2, 0, {0, 0, 0, 1, 0})), SNCERR_INVALID_FRAME);
    // A bitmap alone is an extension; bits from 8 on name no item.
    EXPECT_EQ(Read(Frame(SNC_FRAME_INIT_ACK, 6, 28, "", "", 2, 0, {0, 0, 0, 0})), 0);
    ASSERT_EQ(Read(Frame(SNC_FRAME_INIT_ACK, 6, 28, "", "", 2, 0, {0xFF, 0xFF, 0xFF, 0})), 0);
    EXPECT_EQ(info_.ext_flags, 0xFFFFFF00u);
    // Items 1 and 5 to 7 are skipped over; unread bytes are ignored.
    snctest::TraceFile trace(3);
    Bytes more = {0, 0, 0, 0x22, 0, 1, 'a', 0, 2, 'b', 'c', 9, 9};
    ASSERT_EQ(Read(Frame(SNC_FRAME_INIT_ACK, 6, 24 + more.size(), "", "", 2, 0, more)), 0);
    EXPECT_EQ(Text(info_.item[1]), "a");
    EXPECT_EQ(Text(info_.item[5]), "bc");
    const std::string unread = "unparsed header ext. left";
    EXPECT_NE(trace.Text().find(unread + " (len=2)--ignored."), std::string::npos) << trace.Text();
    trace.Clear();
    ASSERT_EQ(Read(Frame(SNC_FRAME_INIT_ACK, 6, 24 + 11, "", "", 2, 0, Bytes(more.begin(), more.end() - 2))),
              0);
    EXPECT_EQ(trace.Text().find(unread), std::string::npos) << trace.Text();
}

TEST_F(SncFrames, WriterRefusalsLeaveTheOutputUntouched) {
    SNC_FRAME_ITEM token = Item("tok"), data = Item("data");
    ASSERT_EQ(SncPMakeFrame(&desc_, nullptr, &data, SNC_FRAME_DATA_OPEN, 0, nullptr, &out_), 0);
    Bytes before = Written();
    EXPECT_EQ(SncPMakeFrame(&desc_, &token, &data, SNC_FRAME_DATA_WRAP, 0, nullptr, &out_), SNCERR_INTERNAL);
    EXPECT_EQ(SncPMakeFrame(&desc_, nullptr, &data, SNC_FRAME_DATA_MIC, 0, nullptr, &out_), SNCERR_INTERNAL);
    EXPECT_EQ(SncPMakeFrame(&desc_, nullptr, nullptr, 14, 0, nullptr, &out_), SNCERR_INTERNAL);
    std::string big(65536, 'k'), at_limit(65535 - 24 - 4 - 2, 'k');
    SNC_FRAME_ITEM items[8] = {};
    items[0] = Item(big);
    EXPECT_EQ(SncPMakeFrame(&desc_, &token, nullptr, SNC_FRAME_INIT, 0, items, &out_), SNCERR_INTERNAL);
    std::string past_limit = at_limit + "k";
    items[0] = Item(past_limit);
    EXPECT_EQ(SncPMakeFrame(&desc_, &token, nullptr, SNC_FRAME_INIT, 0, items, &out_), SNCERR_INTERNAL);
    // A token or data part one past the 32-bit length field (never read).
    SNC_FRAME_ITEM huge{size_t(1) << 32, token.value};
    EXPECT_EQ(SncPMakeFrame(&desc_, &huge, nullptr, SNC_FRAME_DATA_WRAP, 0, nullptr, &out_), SNCERR_INTERNAL);
    EXPECT_EQ(SncPMakeFrame(&desc_, nullptr, &huge, SNC_FRAME_DATA_OPEN, 0, nullptr, &out_), SNCERR_INTERNAL);
    // At the field's limit the frame is valid but the buffer cannot grow that
    // far: -3, refused before anything is allocated or read.
    SNC_FRAME_ITEM limit{0xFFFFFFFF, token.value};
    EXPECT_EQ(SncPMakeFrame(&desc_, &limit, nullptr, SNC_FRAME_DATA_WRAP, 0, nullptr, &out_),
              SNCERR_NO_RESOURCE);
    EXPECT_EQ(SncPMakeFrame(&desc_, nullptr, &limit, SNC_FRAME_DATA_OPEN, 0, nullptr, &out_),
              SNCERR_NO_RESOURCE);
    EXPECT_EQ(Written(), before);
    EXPECT_EQ(desc_.frames_made, 1);
    items[0] = Item(at_limit);
    ASSERT_EQ(SncPMakeFrame(&desc_, &token, nullptr, SNC_FRAME_INIT, 0, items, &out_), 0);
    ASSERT_EQ(Read(Written()), 0);
    EXPECT_EQ(info_.header_len, 65535u);
    EXPECT_EQ(info_.item[0].length, at_limit.size());
}

// The writer's and reader's trace lines, word for word with their level: the
// frame lines from level 3 only, the reader's complaints as error lines.
TEST_F(SncFrames, TraceLines) {
    const Bytes ext6 = {0, 0, 0, 1, 0, 1};  // bitmap 1, item of length 1 in 6 bytes
    struct Row {
        const char* what;
        int level;
        Bytes input;  // read; empty: an INIT with a 10-byte item written, then read
        int rc;
        std::vector<std::string> lines;  // in this order, between others
    } rows[] = {
        {"written and read",
         3,
         {},
         0,
         {"      MakeFrame: (ext_flags = 0x00000001, ext_len = 16)",
          "      MakeFrame: (len=43, token=3, data=0, flags=0x0000) FR_INIT >>\n",
          "      UnFrame: (len=43, token=3, data=0, flags=0x0000) FR_INIT <<\n",
          "      UnFrame: (ext_flags= 0x00000001, ext_len= 16)\n"}},
        {"written and read below level 3", 2, {}, 0, {}},
        {"extension below 4 bytes",
         1,
         Frame(SNC_FRAME_INIT_ACK, 3, 27, "", "", 2, 0, {0, 0, 0}),
         SNCERR_INVALID_FRAME,
         {"*** ERROR =>   UnFrame: short header extension length [krn/snc/sn"}},
        {"extension of a version 2 peer",
         1,
         Frame(SNC_FRAME_INIT_ACK, 2, 30, "", "", 2, 0, ext6),
         0,
         {"*** ERROR =>   UnFrame: ignoring header extensionsin Protocol V2 ! [krn/snc/sn"}},
        {"item past the extension",
         1,
         Frame(SNC_FRAME_INIT_ACK, 3, 30, "", "", 2, 0, ext6),
         SNCERR_INVALID_FRAME,
         {"*** ERROR =>   UnFrame: ext_header field too large (1) [krn/snc/sn"}},
        // One byte of an item's length field left: nothing is read past the
        // extension (the token's byte would show as the length).
        {"half an item length",
         1,
         Frame(SNC_FRAME_INIT, 3, 29, "\x07", "", 2, 0, {0, 0, 0, 1, 0}),
         SNCERR_INVALID_FRAME,
         {"*** ERROR =>   UnFrame: ext_header field too large (0) [krn/snc/sn"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        snctest::TraceFile trace(r.level);
        if (r.input.empty()) {
            std::string key = "0123456789";
            SNC_FRAME_ITEM items[8] = {};
            items[0] = Item(key);
            SNC_FRAME_ITEM token = Item("ctx");
            ASSERT_EQ(SncPMakeFrame(&desc_, &token, nullptr, SNC_FRAME_INIT, 0, items, &out_), 0);
            EXPECT_EQ(Read(Written()), r.rc);
        } else {
            EXPECT_EQ(Read(r.input), r.rc);
        }
        const std::string text = trace.TextWithoutThreadIds();
        size_t at = 0;
        for (const std::string& line : r.lines) {
            at = text.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << text;
        }
        if (r.lines.empty()) {
            EXPECT_EQ(text.find("Frame: ("), std::string::npos) << text;
        }
        EXPECT_EQ(text.find("Ooops"), std::string::npos) << text;
    }
}

TEST(SncFrameRule, Table) {
    EXPECT_TRUE(SncPCheckFrame(SNC_FRAME_INIT, 1, 0));
    EXPECT_TRUE(SncPCheckFrame(SNC_FRAME_INIT, 1, 5));
    EXPECT_FALSE(SncPCheckFrame(SNC_FRAME_INIT, 0, 5));
    EXPECT_TRUE(SncPCheckFrame(SNC_FRAME_REVERSE_REQ, 0, 1));
    EXPECT_FALSE(SncPCheckFrame(SNC_FRAME_SHUTDOWN, 0, 1));
    {
        // A type past the table is refused without looking into it.
        snctest::TraceFile trace(1);
        EXPECT_FALSE(SncPCheckFrame(14, 0, 0));
        EXPECT_EQ(trace.Text().find("BUG!"), std::string::npos) << trace.Text();
    }
    EXPECT_FALSE(SncPCheckFrame(-1, 0, 0));
    // The presence rule of every type, token and data each absent or present:
    // 0 must be absent, 1 present, 2 either.
    const int rules[14][2] = {{0, 1}, {0, 0}, {1, 2}, {0, 0}, {1, 2}, {0, 0}, {0, 2},
                              {0, 1}, {1, 1}, {1, 0}, {0, 0}, {0, 1}, {0, 0}, {0, 2}};
    auto obeys = [](int rule, size_t length) { return rule == 2 || (rule == 1) == (length > 0); };
    for (int type = 0; type < 14; ++type) {
        for (size_t t : {0, 5}) {
            for (size_t d : {0, 7}) {
                EXPECT_EQ(SncPCheckFrame(type, t, d), obeys(rules[type][0], t) && obeys(rules[type][1], d))
                    << type << " " << t << " " << d;
            }
        }
    }
}

}  // namespace
