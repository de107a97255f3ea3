// The attach over real TLS: the test message server speaks TLS with a
// certificate of the test PKI, the client checks it against the host it
// was given, and a certificate for another name fails the attach without
// a login in clear.
#include <gtest/gtest.h>

#include <string>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_internal.h"
#include "support/test_msgserver.h"
#include "tls/ni_install.h"
#include "tls/session_support.h"

namespace {

using ms_test::U16;

class MsAttachRealTls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(layer_.rc(), 0);
        VunSSLInstallNiCalls();
        MsIForgetTlsForTest();
        MsSetTlsFuncs(nullptr);
        ASSERT_EQ(MsIInit(), 0);
    }
    void TearDown() override {
        MsIDetach(&conn_);
        MsIFreeResource(&conn_);  // a failed attach leaves its texts on the record
        MsIForgetTlsForTest();
    }
    // The test message server speaking TLS with the PKI's certificate cert.
    static std::vector<std::string> Args(const std::string& cert) {
        return {"--serve", "--tls", vctest::P(cert + ".chain.pem"), vctest::P(cert + ".key")};
    }
    int Attach(vuntest::TestMsgServer& ms, const VUN_UTF16* host) {
        const std::u16string pse = U16(vctest::P("client.pse"));
        if (MsISetSSLParam(&conn_, 1, SSSL_AUTH_NO_CLIENT_CERT, pse.c_str()) != 0) return -999;
        conn_.ms_timeL = 60000;
        const std::u16string service = U16(ms.service());
        return MsIAttach(&conn_, u"TLS_CLIENT", u"-", 0, host, service.c_str(), 4, 0, nullptr, 0, 0, 0,
                         nullptr, 0);
    }

    tlstest::PkiLayer layer_;
    MS_CONNECTION conn_;
};

TEST_F(MsAttachRealTls, ALeafNamingTheHostPasses) {
    vuntest::TestMsgServer ms(vuntest::testMsgServerScript(), Args("server"));
    ASSERT_TRUE(ms.running());
    ASSERT_EQ(Attach(ms, u"localhost"), 0);
    EXPECT_TRUE(ms.expect(R"("kind": "tls")", 60000).has_value());
    auto login = ms.expect(R"("login": true)", 60000);
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->str("fromname"), "TLS_CLIENT" + std::string(30, ' '));
    // An exchange through the session.
    EXPECT_EQ(MsISendKeepalive(&conn_, 1, 60000, MS_REQUEST), 0);
}

TEST_F(MsAttachRealTls, ALeafForAnotherNameFailsWithoutClearText) {
    vuntest::TestMsgServer ms(vuntest::testMsgServerScript(), Args("second"));
    ASSERT_TRUE(ms.running());
    EXPECT_EQ(Attach(ms, u"localhost"), MSESSLLAYER);
    EXPECT_EQ(conn_.attached, 0);
    EXPECT_EQ(conn_.hdl, NI_INVALID_HDL);
    EXPECT_TRUE(ms.records(R"("login": true)").empty());
    EXPECT_TRUE(ms.records(R"("kind": "msg")").empty());
}

}  // namespace
