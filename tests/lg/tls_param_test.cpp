// TLS through the logon-group layer: its codes over the client's for the
// setting and the reload, and TLS asked at every login the layer makes once
// it was set (per call, with LgAttach, and again after the client dropped
// the connection). A recording table stands in for the TLS layer: its start
// answers 0, so the login then goes on in clear to the test message server.
#include <gtest/gtest.h>

#include <string>

#include "lg/lg_fixture.h"
#include "lg/lg_internal.h"
#include "ms/ms.h"
#include "ms/ms_internal.h"
#include "process/thr.h"
#include "support/test_msgserver.h"

namespace {
using lgtest::U;

struct LgTlsCalls {
    int creates = 0, reloads = 0, starts = 0;
    int reloadRc = 0;
    int authType = -1;
};
LgTlsCalls lgTlsCalls;
int lgTlsCredential;

const MS_TLS_FUNCS lgRecordingTls = {
    [](const VUN_UTF16*, int, const VUN_UTF16*, int, int, MS_SSL_CRED_HDL* out) {
        ++lgTlsCalls.creates;
        *out = &lgTlsCredential;
        return 0;
    },
    [](MS_SSL_CRED_HDL, int, const VUN_UTF16*, int, int, unsigned char* reloaded) {
        ++lgTlsCalls.reloads;
        *reloaded = 1;
        return lgTlsCalls.reloadRc;
    },
    [](NI_HDL, const VUN_UTF16*, const VUN_UTF16*, int authType, MS_SSL_CRED_HDL, int) {
        ++lgTlsCalls.starts;
        lgTlsCalls.authType = authType;
        return 0;
    },
};

constexpr const VUN_UTF16* kLgTlsPath = u"/pse/lg-client.pse";

class LgTls : public testing::Test {
protected:
    void SetUp() override {
        ThrProcInit();
        ASSERT_EQ(LgInit(false), 0);
        MsIForgetTlsForTest();
        lgTlsCalls = LgTlsCalls{};
        MsSetTlsFuncs(&lgRecordingTls);
        ASSERT_TRUE(ms_.running());
        const std::string s = ms_.service();
        serv_ = std::u16string(s.begin(), s.end());
    }
    void TearDown() override {
        LgDetach();
        LgSetSSLParam(0, 0, const_cast<VUN_UTF16*>(kLgTlsPath));
        LgSetParam(LG_PARAM_TIMEOUT, LG_DEFAULT_TIMEOUT);
        MsSetTlsFuncs(nullptr);
        MsIForgetTlsForTest();
    }
    int Sid(const VUN_UTF16* host) {
        VUN_UTF16 sid[9];
        return LgGetSID(host, host != nullptr ? serv_.c_str() : nullptr, sid, 9);
    }
    size_t Logins() { return ms_.records(R"("dir": "in", "kind": "msg", "login": {"ne": null})").size(); }

    vuntest::TestMsgServer ms_{vuntest::testMsgServerScript(), {"--serve", "--deadline", "120"}};
    std::u16string serv_;
};

TEST_F(LgTls, TheSettingFailsAsTheLayerWhenTheClientRefusesIt) {
    // The client needs a path the first time, and keeps the first one.
    EXPECT_EQ(LgSetSSLParam(1, 7, nullptr), LGEMSLAYER);
    EXPECT_EQ(last_msrc.load(), MSEINVAL);
    // A refused setting is not on: the next login goes in clear.
    EXPECT_EQ(Sid(u"127.0.0.1"), 0);
    EXPECT_EQ(lgTlsCalls.starts, 0);
    EXPECT_EQ(LgSetSSLParam(1, 7, const_cast<VUN_UTF16*>(kLgTlsPath)), 0);
    EXPECT_EQ(LgSetSSLParam(1, 7, const_cast<VUN_UTF16*>(u"/pse/other.pse")), LGEMSLAYER);
    EXPECT_EQ(last_msrc.load(), MSEINVAL);
    LgErrSet(LGEMSLAYER);
    EXPECT_EQ(U(ErrGetFld(ERR_FLD_COMPONENT)), u"MS (message handling interface, multithreaded)");
    EXPECT_EQ(U(ErrGetFld(ERR_FLD_RC)), u"-3");
    EXPECT_EQ(LgSetSSLParam(1, 7, nullptr), 0) << "the first path stays";
}

TEST_F(LgTls, TheReloadKeepsSuccessAndMapsEveryFailure) {
    EXPECT_EQ(LgReloadCert(), LGEINVAL) << "before a TLS login made the credential";
    EXPECT_EQ(lgTlsCalls.reloads, 0);
    ASSERT_EQ(LgSetSSLParam(1, 7, const_cast<VUN_UTF16*>(kLgTlsPath)), 0);
    ASSERT_EQ(MsISSLCredInit(), 0);
    const struct {
        int tlsRc;
        int want;
    } cases[] = {{0, 0}, {-1, LGEMSLAYER}, {5, LGEMSLAYER}};
    for (const auto& c : cases) {
        lgTlsCalls.reloadRc = c.tlsRc;
        last_msrc.store(0);
        EXPECT_EQ(LgReloadCert(), c.want) << c.tlsRc;
        EXPECT_EQ(last_msrc.load(), c.want == 0 ? 0 : MSESSLLAYER) << c.tlsRc;
    }
    EXPECT_EQ(lgTlsCalls.reloads, 3);
}

TEST_F(LgTls, EveryLoginAsksForTlsUntilItIsSwitchedOff) {
    ASSERT_EQ(LgSetSSLParam(1, 7, const_cast<VUN_UTF16*>(kLgTlsPath)), 0);
    // Each call logs in and out.
    ASSERT_EQ(Sid(u"127.0.0.1"), 0);
    ASSERT_EQ(Sid(u"127.0.0.1"), 0);
    EXPECT_EQ(lgTlsCalls.starts, 2);
    EXPECT_EQ(lgTlsCalls.authType, 7);
    EXPECT_EQ(lgTlsCalls.creates, 1) << "one credential for the process";
    // The connection LgAttach keeps, and its login again after the client
    // dropped it (a storage request that timed out).
    ASSERT_TRUE(ms_.ok("set", R"("storage": {"on": true, "mode": 2})"));
    ASSERT_TRUE(ms_.ok("storage", R"("intg": [["SRV", [1,2,3,4,5,6,7,8,9,10]]])"));
    ASSERT_EQ(LgAttach(u"127.0.0.1", serv_.c_str()), 0);
    EXPECT_EQ(lgTlsCalls.starts, 3);
    ASSERT_TRUE(ms_.ok("on", R"("match": {"msflag": 4}, "count": 1, "reply": {"ignore": true})"));
    LgSetParam(LG_PARAM_TIMEOUT, 300);
    int intg[10] = {};
    EXPECT_EQ(LgGetInteger(nullptr, nullptr, u"SRV", intg), LGEMSLAYER);
    LgSetParam(LG_PARAM_TIMEOUT, 20000);
    EXPECT_FALSE(MsIsAttached());
    ASSERT_EQ(LgGetInteger(nullptr, nullptr, u"SRV", intg), 0);
    EXPECT_EQ(intg[9], 10);
    EXPECT_EQ(lgTlsCalls.starts, 4);
    EXPECT_EQ(Logins(), 4u);
    ASSERT_EQ(LgDetach(), 0);
    // Off: the next login goes without.
    ASSERT_EQ(LgSetSSLParam(0, 7, nullptr), 0);
    ASSERT_EQ(Sid(u"127.0.0.1"), 0);
    EXPECT_EQ(lgTlsCalls.starts, 4);
    EXPECT_EQ(Logins(), 5u);
}

// The switch is on for any value above 0, as the client's own MSP_SSL:
// not cut to a byte, where 256 would be 0.
TEST_F(LgTls, AnySwitchAboveZeroIsOn) {
    const struct {
        int ssl;
        bool on;
    } cases[] = {{1, true}, {2, true}, {256, true}, {0, false}, {-1, false}, {-256, false}};
    for (const auto& c : cases) {
        ASSERT_EQ(LgSetSSLParam(c.ssl, 7, const_cast<VUN_UTF16*>(kLgTlsPath)), 0) << c.ssl;
        const int before = lgTlsCalls.starts;
        ASSERT_EQ(Sid(u"127.0.0.1"), 0) << c.ssl;
        EXPECT_EQ(lgTlsCalls.starts - before, c.on ? 1 : 0) << c.ssl;
    }
}

}  // namespace
