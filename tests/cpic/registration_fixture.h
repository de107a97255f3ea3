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
    // A short request's 80 bytes for the slot, typed from the header table:
    // the request template with info SYNC_CPIC_FUNCTION, 80 in bytes 48..51,
    // no slot index and the slot's connection index.
    static std::vector<unsigned char> shortRequest(const CONV_PROTO* slot, unsigned char function) {
        std::vector<unsigned char> want(80, 0);
        want[0] = 6;
        want[1] = function;
        want[2] = slot->protocol;
        want[4] = want[5] = 0xFF;
        want[11] = static_cast<unsigned char>(ct_level.load());
        for (int i = 0; i < 4; ++i)
            want[22 + i] = static_cast<unsigned char>(slot->dt_counter >> (24 - 8 * i));
        want[30] = 0x01;
        CpicIdLoad(slot->gw_conv_id_bits, want.data() + 40);
        want[51] = 80;
        want[76] = want[77] = 0xFF;
        want[78] = static_cast<unsigned char>(uint16_t(slot->conn_idx) >> 8);
        want[79] = static_cast<unsigned char>(slot->conn_idx);
        return want;
    }
    std::vector<int> handles_;
};

}  // namespace regtest
