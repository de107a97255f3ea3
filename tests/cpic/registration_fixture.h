// A registered-server test's gateway: registrations made through the select
// set and withdrawn at the end of each test.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "cpic/conversation_fixture.h"
#include "cpic/registered_server.h"

namespace regtest {

class RegistrationTest : public convtest::ConversationTest {
protected:
    void SetUp() override {
        // Real locks: the engine's threads meet here as in a host program.
        ThrProcInit();
        convtest::ConversationTest::SetUp();
        // The set and its wakeup channel live as long as the process: make
        // them before a test counts descriptors.
        ASSERT_EQ(STIInitSelSet(nullptr), CM_OK);
        settle();
    }
    void TearDown() override {
        for (int h : handles_) VUN_CMUNREGTP3(h, nullptr);
        handles_.clear();
        convtest::ConversationTest::TearDown();
    }
    int reg3(const VUN_UTF16* tp, int* handle) {
        int rc = -1;
        int result = VUN_CMREGTP3(tp, u"127.0.0.1", port_.c_str(), handle, nullptr, &rc);
        EXPECT_EQ(rc, result);
        if (result == CM_OK) handles_.push_back(*handle);
        return result;
    }
    int unreg3(int handle) {
        int rc = -1;
        int result = VUN_CMUNREGTP3(handle, &rc);
        EXPECT_EQ(rc, result);
        if (result == CM_OK) std::erase(handles_, handle);
        return result;
    }
    // Lets the select set apply what other calls posted (closes included):
    // one wait without time, then every ready handle taken. The handles
    // handed out, in order.
    static std::vector<int> settle() {
        std::vector<int> ready;
        VUN_CMLISTEN(0, nullptr);
        for (int i = 0; i < 64; ++i) {
            int hdl = -1;
            if (VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr) != CM_OK || hdl == -1) break;
            ready.push_back(hdl);
        }
        return ready;
    }
    // The registration's slot, found by its id.
    static CONV_PROTO* regSlot(unsigned char mode, int ni_hdl) {
        unsigned char id[8];
        CpicRegConvId(id, mode, ni_hdl);
        return STISearchConv(id, 0, 0);
    }
    std::vector<int> handles_;
};

}  // namespace regtest
