// The message server's host in its other forms: a route string through the
// test router, whose password never reaches a trace or the error
// information, and a host name that only the system resolver of a private
// namespace knows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "lg/lg_fixture.h"
#include "lg/lg_internal.h"
#include "ms/ms.h"
#include "names/netns_fixture.h"
#include "process/errinfo.h"
#include "process/thr.h"
#include "support/temp_dir.h"
#include "support/test_msgserver.h"
#include "support/test_router.h"
#include "support/trace_file.h"

namespace {
using lgtest::U;

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A message server with one server (app_a at 127.0.0.1, service 3200, its
// SNC name by address and by name) in the load-balanced group LB.
bool Serve(vuntest::TestMsgServer& ms) {
    return ms.running() && ms.ok("set", R"("serve": true, "storage": {"on": true, "mode": 2})") &&
           ms.ok("set",
                 R"("servers": [{"name": "app_a", "host": "localhost", "serv": "vunsrv", "msgtypes": 1,)"
                 R"( "ipv4": "127.0.0.1", "servno": 3200}],)"
                 R"( "keys": {"default": null, "by_addr": {"127.0.0.1:3200": "p:CN=app_a"},)"
                 R"( "by_name": {"app_a": "p:CN=app_a"}})") &&
           ms.ok("storage", R"("clear": true, "intg": [["app_a", [0,0,0,0,0,0,0,0,1073741824,0]]],)"
                            R"( "groups": [{"name": "LB", "id": 2, "type": 201, "port": 3201,)"
                            R"( "logon_reread": 100}])");
}

struct Answer {
    int rc = 0;
    int port = 0;
    std::u16string host;
    std::u16string snc;
};

// An RFC lookup of LB with the server's SNC name.
Answer Lookup(const std::u16string& mshost, const std::u16string& msserv) {
    VUN_UTF16 host[LG_HOSTNAME_LEN] = {};
    VUN_UTF16 snc[LG_SNC_LB_LEN] = {};
    uint16_t port = 0;
    Answer a;
    a.rc = LgGroup4Rfc(mshost.c_str(), msserv.c_str(), u"LB", host, LG_HOSTNAME_LEN, &port, snc,
                       LG_SNC_LB_LEN, nullptr, nullptr, 0);
    a.port = port;
    a.host = U(host);
    a.snc = U(snc);
    return a;
}

class LgMsHost : public testing::Test {
protected:
    void SetUp() override {
        ThrProcInit();
        ASSERT_EQ(LgInit(false), 0);
        LgGroupReread();
        LgSetParam(LG_PARAM_TIMEOUT, 20000);
    }
    void TearDown() override {
        LgDetach();
        LgGroupReread();
        LgSetParam(LG_PARAM_TIMEOUT, LG_DEFAULT_TIMEOUT);
    }
};

TEST_F(LgMsHost, ARouteStringGoesThroughTheRouterAndItsPasswordIsNeverShown) {
    vuntest::TestMsgServer ms(vuntest::testMsgServerScript(), {"--deadline", "120"});
    ASSERT_TRUE(Serve(ms));
    std::string recordTemplate = vuntest::TempPattern("lg-route-");
    const int fd = mkstemp(recordTemplate.data());
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string record = recordTemplate;
    vuntest::TestRouter router({"--password", "rt-secret-7", "--record", record});
    ASSERT_GT(router.port(), 0);
    const std::u16string route = W(router.hop() + "/P/rt-secret-7/H/127.0.0.1");
    const std::u16string serv = W(ms.service());

    std::string text;
    std::string packet;
    {
        vuntest::TraceFile trace(2);
        const Answer a = Lookup(route, serv);
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.port, 3300);
        EXPECT_EQ(a.host, u"127.0.0.1");
        EXPECT_EQ(a.snc, u"p:CN=app_a");
        VUN_UTF16* name = nullptr;
        EXPECT_EQ(LgApplSrvSncname(route.c_str(), serv.c_str(), nullptr, u"app_a", &name), 0);
        EXPECT_EQ(U(name), u"p:CN=app_a");
        // The router saw the route to the message server.
        std::ifstream in(record, std::ios::binary);
        packet.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

        // A wrong password: the router refuses, the lookup fails.
        LgGroupReread();
        const std::u16string wrong = W(router.hop() + "/P/rt-wrong-9/H/127.0.0.1");
        EXPECT_LT(Lookup(wrong, serv).rc, 0);
        for (int f = 0; f < ERR_INFO_FIELDS; ++f) {
            const std::u16string field = U(ErrGetFld(f));
            EXPECT_EQ(field.find(u"rt-wrong-9"), std::u16string::npos) << f;
            EXPECT_EQ(field.find(u"rt-secret-7"), std::u16string::npos) << f;
        }
        text = trace.Text();
    }
    std::remove(record.c_str());
    EXPECT_NE(packet.find("127.0.0.1"), std::string::npos);
    EXPECT_NE(packet.find(ms.service()), std::string::npos) << "the route's last hop is the message server";
    EXPECT_EQ(ms.records(R"("dir": "in", "kind": "msg", "login": {"ne": null})").size(), 2u)
        << "one login for the lookup, one for the SNC name; none past the refusing router";
    // Level 2 shows the route, with its passwords masked.
    EXPECT_NE(text.find("/P/***/H/127.0.0.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("rt-secret-7"), std::string::npos) << text;
    EXPECT_EQ(text.find("rt-wrong-9"), std::string::npos) << text;
    EXPECT_FALSE(MsIsAttached());
}

// In the child: a message server on the namespace's loopback, reached by a
// name that only its private /etc/hosts holds.
void LookUpByName(const std::string&) {
    vuntest::TestMsgServer ms(vuntest::testMsgServerScript(), {"--deadline", "120"});
    NS_CHECK(Serve(ms)) << "the message server did not start";
    if (!ms.running()) return;
    const std::u16string serv = W(ms.service());
    const Answer a = Lookup(u"msgsrv.lgns.example.test", serv);
    NS_CHECK(a.rc == 0) << a.rc;
    NS_CHECK(a.port == 3300) << a.port;
    NS_CHECK(a.snc == u"p:CN=app_a");
    NS_CHECK(ms.records(R"("dir": "in", "kind": "msg", "login": {"ne": null})").size() == 1);
    // A name the hosts file lacks: no connection.
    const Answer none = Lookup(u"absent.lgns.example.test", serv);
    NS_CHECK(none.rc == LGEMSLAYER) << none.rc;
    NS_CHECK(ms.records(R"("dir": "in", "kind": "msg", "login": {"ne": null})").size() == 1);
    LgDetach();
}

TEST_F(LgMsHost, AHostNameResolvesThroughTheSystemResolver) {
    names_test::NsSetup setup;
    setup.etcFiles = {{"hosts", "127.0.0.1 localhost\n127.0.0.1 msgsrv.lgns.example.test\n"},
                      {"nsswitch.conf", "hosts: files\nservices: files\n"}};
    names_test::runInNamespaces(setup, LookUpByName);
}

}  // namespace
