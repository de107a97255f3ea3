// Sending the thread's error information to the partner, against the Python
// test gateway: the DEALLOCATE it makes with and without a record, and the
// release of the conversation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpic/conversation.h"
#include "cpic/conversation_fixture.h"
#include "cpic/cpic_fixture.h"
#include "cpic/cpic_internal.h"

namespace {

using convtest::CurrentConversations;
using convtest::VunRc;

// Each test opens a client conversation, calls VUN_CMSENDERRINFO and compares the gateway's
// recording with a header built beforehand. The order matters: a successful call releases the
// slot, so whatever comes from STISearchConv must be read before it.
class SendErrInfo : public convtest::ConversationTest {
protected:
    void open(unsigned char* id) { initClient(id, &conn_); }
    // The DEALLOCATE the gateway received on the conversation's connection.
    std::vector<unsigned char> deallocate() {
        // The search key ends in conn_, so open() must have run first. If no DEALLOCATE is found
        // the result is empty, which the tests' size assertions catch before any byte is indexed.
        auto rec = gw_->expect(R"("kind": "appc", "dir": "in", "function": 11, "conn": )" + conn_);
        return rec.has_value() ? rec->bytes("hex") : std::vector<unsigned char>{};
    }
    // Reads four bytes, high byte first, without a bounds check; the caller must know that m holds
    // at least at + 4 bytes.
    static int be32(const std::vector<unsigned char>& m, size_t at) {
        return static_cast<int>((uint32_t(m[at]) << 24) | (uint32_t(m[at + 1]) << 16) |
                                (uint32_t(m[at + 2]) << 8) | m[at + 3]);
    }
    // The DEALLOCATE's 80 header bytes for the conversation before the call,
    // as the header table gives them: protocol 3, both codes, the gateway's
    // conversation id, no slot index and no connection index.
    static std::vector<unsigned char> expectedHeader(const unsigned char* id, int cpic_rc, int gw_rc) {
        const CONV_PROTO* slot = STISearchConv(id, 0, 0);
        std::vector<unsigned char> want(80, 0);
        // With no slot the header stays all zero, so the later comparison fails instead of the
        // helper dereferencing null.
        if (slot == nullptr) return want;
        want[0] = 6;
        want[1] = 11;
        want[2] = 3;
        want[4] = want[5] = 0xFF;
        want[11] = static_cast<unsigned char>(ct_level.load());
        // Writes the three numbers high byte first, with shifts of 24, 16, 8 and 0. A gw_rc of 766
        // (0x2FE) becomes 00 00 02 FE at offsets 36 to 39.
        for (int i = 0; i < 4; ++i) {
            want[22 + i] = static_cast<unsigned char>(slot->dt_counter >> (24 - 8 * i));
            want[32 + i] = static_cast<unsigned char>(cpic_rc >> (24 - 8 * i));
            want[36 + i] = static_cast<unsigned char>(gw_rc >> (24 - 8 * i));
        }
        // This is the value for a message without a record; the test that sends one overwrites it
        // with 0x11.
        want[30] = 0x01;
        CpicIdLoad(slot->gw_conv_id_bits, want.data() + 40);
        for (int i = 76; i < 80; ++i) want[i] = 0xFF;
        return want;
    }
    std::string conn_;
};

TEST_F(SendErrInfo, WithTheThreadsRecord) {
    unsigned char id[8];
    open(id);
    int convs = CurrentConversations();
    int rc = -1;
    EXPECT_EQ(STDEAL(nullptr, &rc), 19);  // leaves error 769 on the thread
    ASSERT_EQ(VunRc(), 769);
    // Four different bytes make a swapped or shifted counter visible in the header comparison.
    STISearchConv(id, 0, 0)->dt_counter = 0x01020304;
    // The helper takes the CPIC code first and the gateway code second, the reverse of
    // VUN_CMSENDERRINFO's arguments.
    auto want = expectedHeader(id, 6, 766);
    EXPECT_EQ(VUN_CMSENDERRINFO(id, 766, 6, &rc), 0);
    EXPECT_EQ(rc, 0);
    auto m = deallocate();
    ASSERT_GT(m.size(), 80u);
    // The record's length isn't fixed here, so it is taken from the received message: 300 bytes
    // after the header would give 0x01 and 0x2C.
    want[8] = static_cast<unsigned char>((m.size() - 80) >> 8);
    want[9] = static_cast<unsigned char>(m.size() - 80);
    want[30] = 0x11;
    EXPECT_EQ(std::vector<unsigned char>(m.begin(), m.begin() + 80), want);
    EXPECT_EQ(m[30], 0x11) << "a synchronous function with error information";
    EXPECT_EQ(size_t((m[8] << 8) | m[9]), m.size() - 80) << "the record's length";
    EXPECT_EQ(be32(m, 32), 6);
    EXPECT_EQ(be32(m, 36), 766);
    EXPECT_EQ(STISearchConv(id, 0, 0), nullptr) << "released";
    EXPECT_EQ(CurrentConversations(), convs - 1);
    EXPECT_EQ(VunRc(), 769) << "the thread keeps its record";
}

TEST_F(SendErrInfo, WithoutARecord) {
    unsigned char id[8];
    open(id);
    ErrClear();
    // expectedHeader never reads conn_idx, so if this value reached the message the full
    // comparison would fail.
    STISearchConv(id, 0, 0)->conn_idx = 0x0A0B;  // stays out of the message
    const auto want = expectedHeader(id, 18, 474);
    // The return code pointer may be null; the result is then checked through the return value
    // alone.
    EXPECT_EQ(VUN_CMSENDERRINFO(id, 474, 18, nullptr), 0);
    auto m = deallocate();
    ASSERT_EQ(m.size(), 80u);
    EXPECT_EQ(m, want);
    EXPECT_EQ(m[30], 0x01);
    EXPECT_EQ(be32(m, 32), 18);
    EXPECT_EQ(be32(m, 36), 474);
    EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
}

TEST_F(SendErrInfo, TraceLinesAndARefusedState) {
    // The trace must be in place before the call whose lines are searched below.
    cpictest::CpicTraceFile trace(2);
    unsigned char id[8];
    open(id);
    ErrClear();
    EXPECT_EQ(VUN_CMSENDERRINFO(id, 474, 18, nullptr), 0);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("*************** VUN_CMSENDERRINFO ***************\n"), std::string::npos) << text;
    EXPECT_NE(text.find("VUN_CMSENDERRINFO: conversation_ID: " + std::string(reinterpret_cast<char*>(id), 8) +
                        "\n"),
              std::string::npos);
    EXPECT_NE(text.find("VUN_CMSENDERRINFO: (C_MANUAL_CANCELD / CM_DEALLOCATED_NORMAL)\n"), std::string::npos)
        << text;
    // A conversation whose allocate is still outstanding takes no other call:
    // nothing is sent and the conversation stays.
    open(id);
    STISearchConv(id, 0, 0)->interrupted_func = CPIC_F_CMALLC;
    int rc = -1;
    EXPECT_EQ(VUN_CMSENDERRINFO(id, 474, 18, &rc), 20);
    EXPECT_EQ(rc, 20);
    EXPECT_NE(STISearchConv(id, 0, 0), nullptr);
    // The second open() replaced conn_, so the DEALLOCATE from the first conversation isn't
    // counted here.
    EXPECT_EQ(gw_->records(R"("kind": "appc", "dir": "in", "function": 11, "conn": )" + conn_).size(), 0u);
    STISearchConv(id, 0, 0)->interrupted_func = 0;
}

TEST_F(SendErrInfo, NullAndUnknownIds) {
    int rc = -1;
    EXPECT_EQ(VUN_CMSENDERRINFO(nullptr, 766, 6, &rc), 19);
    EXPECT_EQ(rc, 19);
    EXPECT_EQ(VunRc(), 769);
    EXPECT_NE(
        cpictest::U8(ErrGetFld(ERR_FLD_ERROR))
            .find("illegal parameter value ( function=VUN_CMSENDERRINFO / parameter=convid / value=<NULL> )"),
        std::string::npos)
        << cpictest::U8(ErrGetFld(ERR_FLD_ERROR));
    // Removes the 769 left by the null id; otherwise the zero expected below could not show that
    // the unknown id records nothing.
    ErrClear();
    // Ids are exactly eight bytes with no terminating zero.
    const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
    EXPECT_EQ(VUN_CMSENDERRINFO(unknown, 766, 6, &rc), 19);
    EXPECT_EQ(VunRc(), 0) << "an unknown conversation records nothing";
}

}  // namespace
