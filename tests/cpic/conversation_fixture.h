// A conversation test's gateway: the Python test gateway on TCP (NI's local
// connects switched off), conversations opened through initialise and
// released at the end of each test, and the counts a failure must not change.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway_fixture.h"
#include "ni/api/ni_calls.h"
#include "support/closed_port.h"
#include "support/test_gateway.h"

namespace convtest {

inline int OpenFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr) ++n;
    if (d != nullptr) closedir(d);
    return n;
}

inline int CurrentConversations() {
    ThrCSLock(&conv_proto_cs);
    int n = cpic_curr_conv;
    ThrCSUnlock(&conv_proto_cs);
    return n;
}

inline int VunRc() {
    int rc = 0;
    VUN_CMERRNO(&rc);
    return rc;
}

class ConversationTest : public gwtest::GatewayTest {
protected:
    void SetUp() override {
        gwtest::GatewayTest::SetUp();
        // The gateway listens on TCP only.
        cpic_use_uds = 0;
        NiSetParam(NIP_CONNLOCAL, 0);
        gw_->command("set", R"("streaming": false)");
        gw_->command("connect", "");
        setenv("USER", "convtester", 1);
    }
    void TearDown() override { releaseAll(); }
    // Releases the conversations still open; call it before a captured trace
    // the slots write to goes away.
    void releaseAll() {
        for (auto& id : open_) {
            CONV_PROTO* slot = STISearchConv(id.data(), 0, 0);
            if (slot != nullptr) STIDEAL(slot);
        }
        open_.clear();
    }
    int init(const VUN_UTF16* dest, const VUN_UTF16* lu, const VUN_UTF16* tp, VUN_UTF16 protocol,
             CPIC_INIT_OPT* opt = nullptr, const VUN_UTF16* host = u"127.0.0.1",
             const VUN_UTF16* serv = nullptr, unsigned char* id_out = nullptr) {
        unsigned char id[8] = {};
        int rc = -1;
        int result = VUN_STINIT4(id_out != nullptr ? id_out : id, dest, lu, tp, host,
                                 serv != nullptr ? serv : port_.c_str(), protocol, 0, nullptr, opt, &rc);
        EXPECT_EQ(rc, result);
        if (result == CM_OK)
            open_.emplace_back(id_out != nullptr ? id_out : id, (id_out != nullptr ? id_out : id) + 8);
        return result;
    }
    // A client conversation to the test gateway (its id into id) and the
    // number of its gateway connection, from the gateway's answer.
    void initClient(unsigned char* id, std::string* conn, CPIC_INIT_OPT* opt = nullptr) {
        ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I', opt, u"127.0.0.1", nullptr, id), CM_OK);
        auto reply = gw_->expect(R"("kind": "appc", "dir": "out", "function": 1)");
        ASSERT_TRUE(reply.has_value());
        *conn = std::to_string(reply->num("conn"));
    }
    std::vector<unsigned char> initRequest() {
        auto rec = gw_->expect(R"("kind": "appc", "dir": "in", "function": 1)");
        EXPECT_TRUE(rec.has_value());
        return rec ? rec->bytes("hex") : std::vector<unsigned char>{};
    }
    std::vector<std::vector<unsigned char>> open_;
};

}  // namespace convtest
