// The layer's attachment against the test message server: which calls log
// in anew, the stored pair, forced and kept detaches, and the re-attach after
// the client dropped the connection on its own.
#include <gtest/gtest.h>

#include <string>

#include "lg/lg_fixture.h"
#include "lg/lg_internal.h"
#include "ms/ms.h"
#include "process/thr.h"
#include "support/test_msgserver.h"

namespace {
using lgtest::U;

class LgAttachment : public testing::Test {
protected:
    void SetUp() override {
        ThrProcInit();
        ASSERT_EQ(LgInit(false), 0);
        ASSERT_TRUE(ms_.running());
        ASSERT_TRUE(ms_.ok("set", R"("serve": true, "storage": {"on": true, "mode": 2})"));
        const std::string s = ms_.service();
        serv_ = std::u16string(s.begin(), s.end());
    }
    void TearDown() override { LgDetach(); }
    size_t Logins() { return ms_.records(R"("dir": "in", "kind": "msg", "login": {"ne": null})").size(); }
    vuntest::TestMsgServer ms_{vuntest::testMsgServerScript(), {"--deadline", "120"}};
    std::u16string serv_;
};

TEST_F(LgAttachment, SamePairKeepsTheConnectionAnotherServiceReplacesIt) {
    ASSERT_EQ(LgIAttach(u"127.0.0.1", serv_.c_str()), 0);
    const std::u16string copyHost = u"127.0.0.1", copyServ = serv_;
    ASSERT_EQ(LgIAttach(copyHost.c_str(), copyServ.c_str()), 0);  // equal strings elsewhere
    EXPECT_EQ(Logins(), 1u);
    EXPECT_EQ(LgIAttach(u"127.0.0.1", u"1"), LGEMSLAYER);  // another service: detached, then refused
    VUN_UTF16* host = nullptr;
    EXPECT_FALSE(LgIsAttached(&host, nullptr));
}

TEST_F(LgAttachment, KeptAndForcedDetaches) {
    ASSERT_EQ(LgAttach(u"127.0.0.1", serv_.c_str()), 0);
    EXPECT_EQ(LgIDetach(nullptr, false), 0);
    EXPECT_TRUE(MsIsAttached());
    EXPECT_EQ(LgIDetach(nullptr, true), 0);
    EXPECT_FALSE(MsIsAttached());
    VUN_UTF16* host = nullptr;
    VUN_UTF16* serv = nullptr;
    ASSERT_TRUE(LgIsAttached(&host, &serv));
    EXPECT_EQ(U(host), u"127.0.0.1");
    ASSERT_EQ(LgIAttach(nullptr, nullptr), 0);  // logs in anew with the stored pair
    EXPECT_TRUE(MsIsAttached());
    EXPECT_EQ(Logins(), 2u);
}

TEST_F(LgAttachment, AllocAdmRefusesAMissingServiceAndKeepsNothing) {
    EXPECT_EQ(LgIAllocAdm(u"host", u"3600"), 0);
    EXPECT_EQ(LgIAllocAdm(u"host", nullptr), LGEINVAL);
    LgDetach();
    EXPECT_FALSE(LgIsAttached(nullptr, nullptr));
}

TEST_F(LgAttachment, AfterTheClientDroppedTheConnectionTheNextCallLogsInAgain) {
    ASSERT_TRUE(ms_.ok("storage", R"("intg": [["SRV", [1,2,3,4,5,6,7,8,9,10]]])"));
    ASSERT_EQ(LgAttach(u"127.0.0.1", serv_.c_str()), 0);
    ASSERT_TRUE(ms_.ok("on", R"("match": {"msflag": 4}, "count": 1, "reply": {"ignore": true})"));
    LgSetParam(LG_PARAM_TIMEOUT, 300);
    int intg[10] = {};
    EXPECT_EQ(LgGetInteger(nullptr, nullptr, u"SRV", intg), LGEMSLAYER);
    LgSetParam(LG_PARAM_TIMEOUT, 20000);
    EXPECT_EQ(LgGetInteger(nullptr, nullptr, u"SRV", intg), 0);
    EXPECT_EQ(intg[9], 10);
    EXPECT_EQ(Logins(), 2u);
}

TEST_F(LgAttachment, ACallNamingTheServerLeavesNothingOpen) {
    ASSERT_TRUE(ms_.ok("storage", R"("intg": [["SRV", [1,2,3,4,5,6,7,8,9,10]]])"));
    int intg[10] = {};
    EXPECT_EQ(LgGetInteger(u"127.0.0.1", serv_.c_str(), u"SRV", intg), 0);
    EXPECT_FALSE(MsIsAttached());
    EXPECT_FALSE(LgIsAttached(nullptr, nullptr));
    EXPECT_EQ(LgGetInteger(u"127.0.0.1", serv_.c_str(), u"", intg), LGEINVAL);
    EXPECT_EQ(Logins(), 1u);
}

}  // namespace
