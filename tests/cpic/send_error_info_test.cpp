// Sending the thread's error information to the partner, against the Python
// test gateway: the DEALLOCATE it makes with and without a record, and the
// release of the conversation.
#include <gtest/gtest.h>

#include <string>

#include "cpic/conversation.h"
#include "cpic/conversation_fixture.h"
#include "cpic/cpic_fixture.h"
#include "cpic/cpic_internal.h"

namespace {

using convtest::CurrentConversations;
using convtest::VunRc;

class SendErrInfo : public convtest::ConversationTest {
protected:
    void open(unsigned char* id) { initClient(id, &conn_); }
    // The DEALLOCATE the gateway received on the conversation's connection.
    std::vector<unsigned char> deallocate() {
        auto rec = gw_->expect(R"("kind": "appc", "dir": "in", "function": 11, "conn": )" + conn_);
        return rec.has_value() ? rec->bytes("hex") : std::vector<unsigned char>{};
    }
    static int be32(const std::vector<unsigned char>& m, size_t at) {
        return static_cast<int>((uint32_t(m[at]) << 24) | (uint32_t(m[at + 1]) << 16) |
                                (uint32_t(m[at + 2]) << 8) | m[at + 3]);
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
    EXPECT_EQ(VUN_CMSENDERRINFO(id, 766, 6, &rc), 0);
    EXPECT_EQ(rc, 0);
    auto m = deallocate();
    ASSERT_GT(m.size(), 80u);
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
    EXPECT_EQ(VUN_CMSENDERRINFO(id, 474, 18, nullptr), 0);
    auto m = deallocate();
    ASSERT_EQ(m.size(), 80u);
    EXPECT_EQ(m[30], 0x01);
    EXPECT_EQ(be32(m, 32), 18);
    EXPECT_EQ(be32(m, 36), 474);
    EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
}

TEST_F(SendErrInfo, NullAndUnknownIds) {
    int rc = -1;
    EXPECT_EQ(VUN_CMSENDERRINFO(nullptr, 766, 6, &rc), 19);
    EXPECT_EQ(rc, 19);
    EXPECT_EQ(VunRc(), 769);
    ErrClear();
    const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
    EXPECT_EQ(VUN_CMSENDERRINFO(unknown, 766, 6, &rc), 19);
    EXPECT_EQ(VunRc(), 0) << "an unknown conversation records nothing";
}

}  // namespace
