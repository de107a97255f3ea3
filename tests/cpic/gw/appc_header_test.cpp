// APPC header versions and the parameter block, from bytes typed by hand.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "cpic/cpic.h"
#include "cpic/gw/gateway.h"
#include "support/trace_file.h"

namespace {

// A version-6 header whose byte i holds i + 1, followed by 20 data bytes
// 0xD0.., placed 80 bytes into a buffer so that it may grow towards the front.
struct Message {
    std::array<unsigned char, 400> buffer{};
    unsigned char* header = buffer.data() + 80;
    int length = 100;
    Message() {
        for (int i = 0; i < 80; ++i) header[i] = static_cast<unsigned char>(i + 1);
        header[0] = 6;
        for (int i = 0; i < 20; ++i) header[80 + i] = static_cast<unsigned char>(0xD0 + i);
    }
    const unsigned char* dataEnd() const { return header + 100; }
};

TEST(AppcHeader, LengthsByVersion) {
    const int want[] = {0, 76, 100, 100, 138, 78, 80, 0};
    for (int v = 0; v <= 7; ++v) EXPECT_EQ(GwHdrLen2(static_cast<unsigned char>(v)), want[v]) << v;
    EXPECT_EQ(GwHdrLen2(255), 0);
    unsigned char h[80] = {5};
    EXPECT_EQ(GwHdrLen(h), 78);
}

TEST(AppcHeader, ConversionKeepsTheHeaderEndAtTheData) {
    {
        Message m;
        unsigned char* start = GwOutCheck(m.header, 5, &m.length);
        EXPECT_EQ(m.length, 98);
        EXPECT_EQ(start, m.header + 2);
        EXPECT_EQ(start[0], 5);
        EXPECT_EQ(start[1], 2);
        EXPECT_EQ(start[76], 77);  // CommIdx is the last field
        EXPECT_EQ(start[77], 78);
        EXPECT_EQ(start[78], 0xD0);
    }
    {
        Message m;
        unsigned char* start = GwOutCheck(m.header, 1, &m.length);
        EXPECT_EQ(m.length, 96);
        EXPECT_EQ(start, m.header + 4);
        EXPECT_EQ(start[75], 76);
        EXPECT_EQ(start[76], 0xD0);  // neither CommIdx nor ConnIdx
    }
    {
        Message m;
        unsigned char* start = GwOutCheck(m.header, 4, &m.length);
        EXPECT_EQ(m.length, 158);
        EXPECT_EQ(start, m.header - 58);
        EXPECT_EQ(start[0], 4);
        EXPECT_EQ(start[79], 80);
        for (int i = 80; i < 138; ++i) EXPECT_EQ(start[i], 0) << i;
        EXPECT_EQ(start[138], 0xD0);
    }
    {
        Message m;  // 2 and 3 share their length
        m.header[0] = 2;
        int before = m.length;
        EXPECT_EQ(GwOutCheck(m.header, 3, &before), m.header);
        EXPECT_EQ(before, 100);
        EXPECT_EQ(m.header[0], 3);
    }
}

TEST(AppcHeader, ConversionRefusesAndSkips) {
    vuntest::TraceFile trace(2);
    struct Case {
        unsigned char from, to;
        bool line;
    } cases[] = {{6, 6, false}, {255, 5, true}, {6, 255, true}, {6, 9, true}, {0, 6, true}};
    for (const Case& c : cases) {
        Message m;
        m.header[0] = c.from;
        Message original = m;
        EXPECT_EQ(GwOutCheck(m.header, c.to, &m.length), m.header);
        EXPECT_EQ(m.length, 100);
        EXPECT_EQ(m.buffer, original.buffer);
        GwOutCheck2(m.header, c.to, &m.length);
        EXPECT_EQ(m.length, 100);
        EXPECT_EQ(m.buffer, original.buffer);
    }
    std::string text = trace.Text();
    for (const char* fn : {"GwOutCheck:", "GwOutCheck2:"}) {
        for (const char* rest : {" invalid version: appc_hdr->version=255, target_version=5\n",
                                 " invalid version: appc_hdr->version=6, target_version=255\n",
                                 " invalid version: appc_hdr->version=6, target_version=9\n",
                                 " invalid version: appc_hdr->version=0, target_version=6\n"})
            EXPECT_NE(text.find(std::string(fn) + rest), std::string::npos) << fn << rest << text;
    }
    EXPECT_EQ(text.find("version=6, target_version=6"), std::string::npos);
    EXPECT_EQ(text.find("corrected"), std::string::npos);
}

TEST(AppcHeader, ConversionInPlaceMovesTheData) {
    Message m;
    GwOutCheck2(m.header, 5, &m.length);
    EXPECT_EQ(m.length, 98);
    EXPECT_EQ(m.header[0], 5);
    EXPECT_EQ(m.header[77], 78);
    EXPECT_EQ(m.header[78], 0xD0);
    EXPECT_EQ(m.header[97], 0xE3);
    Message l;
    GwOutCheck2(l.header, 4, &l.length);
    EXPECT_EQ(l.length, 158);
    EXPECT_EQ(l.header[79], 80);
    for (int i = 80; i < 138; ++i) EXPECT_EQ(l.header[i], 0) << i;
    EXPECT_EQ(l.header[138], 0xD0);
    EXPECT_EQ(l.header[157], 0xE3);
    // A single data byte moves too.
    Message one;
    one.length = 81;
    GwOutCheck2(one.header, 4, &one.length);
    EXPECT_EQ(one.length, 139);
    EXPECT_EQ(one.header[137], 0);
    EXPECT_EQ(one.header[138], 0xD0);
}

// A header: function, info, info2, info3 and vun_params_len.
std::array<unsigned char, 80> hdr(unsigned char function, unsigned char info, unsigned char info2 = 0,
                                  unsigned char info3 = 0, int params_len = 0) {
    std::array<unsigned char, 80> h{};
    h[0] = 6;
    h[1] = function;
    h[30] = info;
    h[10] = info2;
    h[16] = info3;
    h[26] = static_cast<unsigned char>(params_len >> 8);
    h[27] = static_cast<unsigned char>(params_len);
    return h;
}

TEST(AppcHeader, ParameterBlockLengths) {
    struct Case {
        std::array<unsigned char, 80> h;
        unsigned long received;
        int full;
    } cases[] = {
        {hdr(1, 0x04, 0, 0x80), 340, 373},
        {hdr(202, 0x04, 0, 0x40), 295, 373},
        {hdr(1, 0x04, 0x03, 0xC0), 340, 373},    // the distributed-trace bit decides first
        {hdr(202, 0x04, 0x03, 0x40), 295, 373},  // then the extended options, before the LU bits
        {hdr(1, 0x04, 0, 0x3F), 268, 373},       // no other info3 bit implies a form
        {hdr(1, 0x04, 0x03), 268, 373},          // long LU and long address
        {hdr(1, 0x04, 0x02), 124, 373},          // long address only
        {hdr(1, 0x04, 0xFE), 124, 373},          // beside every info2 bit but the long LU name
        {hdr(1, 0x04), 268, 373},
        {hdr(13, 0x04), 64, 64},
        {hdr(15, 0x04), 144, 144},
        {hdr(203, 0x04), 8, 8},
        {hdr(204, 0x04), 8, 8},
        {hdr(9, 0x04), 373, 373},
        {hdr(1, 0x04, 0, 0x80, 200), 200, 373},
        {hdr(1, 0x04, 0, 0x80, 1), 1, 373},  // any length given wins over the implied one
        {hdr(9, 0x04, 0, 0, 0x7FFF), 32767, 373},
        {hdr(9, 0x04, 0, 0, 0x8000), 32768, 373},  // an unsigned length
        {hdr(9, 0x04, 0, 0, 0xFFFF), 65535, 373},
        {hdr(1, 0x01, 0, 0x80, 373), 0, 0},  // no block bit: no block, whatever 26..27 hold
        {hdr(9, 0xFB, 0, 0, 373), 0, 0},     // every other info bit
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GwGet_Received_vun_params_ln(c.h.data()), c.received) << int(c.h[1]);
        EXPECT_EQ(GwGetVunParamsLength(c.h.data()), static_cast<int>(c.received));
        EXPECT_EQ(Get_Vunparam_length(c.h.data()), c.full) << int(c.h[1]);
    }
}

// An initialise request with the 340-byte form behind it (bytes 1..340 of
// the block hold their offset's low byte plus 1).
std::vector<unsigned char> init340(size_t area) {
    std::vector<unsigned char> msg(area, 0xEE);
    auto h = hdr(1, 0x05, 0, 0x80);
    std::memcpy(msg.data(), h.data(), 80);
    for (int i = 0; i < 340; ++i) msg[80 + i] = static_cast<unsigned char>(i + 1);
    return msg;
}

TEST(AppcHeader, OlderInitBlockIsWidenedWhenTheAreaHasRoom) {
    vuntest::TraceFile trace(2);
    auto msg = init340(453);
    int length = 420;
    int params = -1;
    EXPECT_EQ(GwCheckReceivedVunParams(msg.data(), 453, &length, &params), 0);
    EXPECT_EQ(length, 453);
    EXPECT_EQ(params, 373);
    EXPECT_EQ(msg[26], 0x01);
    EXPECT_EQ(msg[27], 0x75);
    for (int i = 0; i < 33; ++i) EXPECT_EQ(msg[80 + i], 0) << i;
    EXPECT_EQ(msg[80 + 33], 1);    // first byte of the DT block
    EXPECT_EQ(msg[80 + 372], 84);  // 340 & 0xFF
    EXPECT_NE(
        trace.Text().find("GwCheckReceivedVunParams: expand received vun_params hdr (340 -> 373 bytes)"),
        std::string::npos);

    auto small = init340(452);
    auto before = small;
    length = 420;
    EXPECT_EQ(GwCheckReceivedVunParams(small.data(), 452, &length, &params), 0);
    EXPECT_EQ(length, 420);
    EXPECT_EQ(params, 340);
    EXPECT_EQ(small, before);
    EXPECT_NE(
        trace.Text().find("GwCheckReceivedVunParams: reject expansion from (340 -> 373 bytes): area too "
                          "small (452 bytes)"),
        std::string::npos);
}

// The lines of the conversions and of the block checks show from level 2 on.
TEST(AppcHeader, LinesShowFromLevelTwo) {
    for (int level : {1, 2}) {
        SCOPED_TRACE(level);
        vuntest::TraceFile trace(level);
        Message refused, shorter, in_place;
        GwOutCheck(refused.header, 9, &refused.length);
        GwOutCheck(shorter.header, 5, &shorter.length);
        GwOutCheck2(in_place.header, 5, &in_place.length);
        auto msg = init340(453);
        int length = 420, params = -1;
        EXPECT_EQ(GwCheckReceivedVunParams(msg.data(), 453, &length, &params), 0);
        auto explicit_len = hdr(13, 0x04, 0, 0, 40);
        auto no_block = hdr(15, 0x01, 0, 0, 144);
        GwGet_Received_vun_params_ln(explicit_len.data());
        GwGet_Received_vun_params_ln(no_block.data());
        auto cramped = init340(452);
        length = 420;
        EXPECT_EQ(GwCheckReceivedVunParams(cramped.data(), 452, &length, &params), 0);
        const std::string text = trace.Text();
        for (const char* line :
             {"GwOutCheck: invalid version: appc_hdr->version=6, target_version=9\n",
              "GwOutCheck: corrected input/output\n", "GwOutCheck2: corrected input/output\n",
              "GwGet_Received_vun_params_ln: INITIALIZE_CONVERSATION vun_params_len = 340\n",
              "GwGet_Received_vun_params_ln: SET_TP_NAME vun_params_len = 40\n",
              "GwCheckReceivedVunParams: expand received vun_params hdr (340 -> 373 bytes)\n"})
            EXPECT_EQ(text.find(line) != std::string::npos, level >= 2) << line << text;
        // Without the block bit there is no block and no line.
        EXPECT_EQ(text.find("SET_PARTNER_LU_NAME"), std::string::npos) << text;
        // The refused widening is a warning, written from level 1 on.
        EXPECT_NE(
            text.find("*** WARNING => GwCheckReceivedVunParams: reject expansion from (340 -> 373 bytes): "
                      "area too small (452 bytes) [gwxx"),
            std::string::npos)
            << text;
    }
}

// The block is the message's last bytes: data in front of it stay where they
// are, the block moves behind the zeros that widen it.
TEST(AppcHeader, BlockBehindDataIsWidenedInPlace) {
    auto h = hdr(203, 0x04, 0, 0, 4);
    std::vector<unsigned char> msg(120, 0xEE);
    std::memcpy(msg.data(), h.data(), 80);
    for (int i = 0; i < 10; ++i) msg[80 + i] = static_cast<unsigned char>(0xA0 + i);
    for (int i = 0; i < 4; ++i) msg[90 + i] = static_cast<unsigned char>(0xB0 + i);
    int length = 94, params = -1;
    EXPECT_EQ(GwCheckReceivedVunParams(msg.data(), 120, &length, &params), 0);
    EXPECT_EQ(length, 98);
    EXPECT_EQ(params, 8);
    EXPECT_EQ(msg[26], 0);
    EXPECT_EQ(msg[27], 8);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(msg[80 + i], 0xA0 + i) << i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(msg[90 + i], 0) << i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(msg[94 + i], 0xB0 + i) << i;
    EXPECT_EQ(msg[98], 0xEE);
}

// A block as long as its whole form, or longer, is taken as it is: no
// expansion, and the length field stays as the partner sent it.
TEST(AppcHeader, WholeBlockIsNotExpanded) {
    struct Case {
        const char* name;
        std::array<unsigned char, 80> h;
        int length, params;
    } cases[] = {
        {"implied whole send block", hdr(203, 0x04), 88, 8},
        {"longer than the whole form", hdr(9, 0x04, 0, 0, 400), 480, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vuntest::TraceFile trace(2);
        std::vector<unsigned char> msg(600, 0x11);
        std::memcpy(msg.data(), c.h.data(), 80);
        const auto before = msg;
        int length = c.length, params = -1;
        EXPECT_EQ(GwCheckReceivedVunParams(msg.data(), 600, &length, &params), 0);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(params, c.params);
        EXPECT_EQ(msg, before);
        EXPECT_EQ(trace.Text().find("expand"), std::string::npos) << trace.Text();
    }
}

TEST(AppcHeader, ShortMessagesAreRefused) {
    auto h = hdr(1, 0x05, 0, 0x80);
    std::vector<unsigned char> msg(500, 0);
    std::memcpy(msg.data(), h.data(), 80);
    struct Case {
        int length, result, params;
    } cases[] = {
        {80, 0, 0},                       // the header alone
        {79, 240, 373},                   // shorter than its header
        {0, 240, 373},  {419, 240, 373},  // one byte short of the 340-byte form
        {420, 0, 373},
    };
    for (const Case& c : cases) {
        vuntest::TraceFile trace(2);
        int length = c.length;
        int params = -1;
        EXPECT_EQ(GwCheckReceivedVunParams(msg.data(), 500, &length, &params), c.result) << c.length;
        EXPECT_EQ(params, c.params) << c.length;
        // The block's length is taken (and traced) before any message but the bare header is judged.
        EXPECT_EQ(trace.Text().find(
                      "GwGet_Received_vun_params_ln: INITIALIZE_CONVERSATION vun_params_len = 340\n") !=
                      std::string::npos,
                  c.length != 80)
            << c.length << trace.Text();
    }
    // A length of 0x8000 and up is no negative one: the block cannot fit.
    auto huge = hdr(9, 0x04, 0, 0, 0xFFFF);
    std::memcpy(msg.data(), huge.data(), 80);
    for (int length : {500, 453}) {
        int params = -1;
        EXPECT_EQ(GwCheckReceivedVunParams(msg.data(), 500, &length, &params), 240) << length;
        EXPECT_EQ(params, 373);
    }
    auto plain = hdr(9, 0x01, 0, 0, 373);  // no block bit
    std::memcpy(msg.data(), plain.data(), 80);
    int length = 90;
    int params = -1;
    EXPECT_EQ(GwCheckReceivedVunParams(msg.data(), 500, &length, &params), 0);
    EXPECT_EQ(params, 0);
    EXPECT_EQ(length, 90);
}

}  // namespace
