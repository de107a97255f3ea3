// The layer's public calls from several threads at once against one test
// message server: every answer is one the server could give, and the shared
// connection, cache and rings hold (ThreadSanitizer runs this program).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lg/lg_internal.h"
#include "ms/ms.h"
#include "process/thr.h"
#include "runtime/u16string.h"
#include "support/test_msgserver.h"

namespace {

TEST(LgThreads, LookupsListsAndStorageMixed) {
    ThrProcInit();
    // Every ASSERT stands before the first thread starts. One that returned early later on would
    // destroy joinable threads and end the process.
    ASSERT_EQ(LgInit(false), 0);
    vuntest::TestMsgServer ms(vuntest::testMsgServerScript(), {"--deadline", "120"});
    ASSERT_TRUE(ms.running());
    ASSERT_TRUE(ms.ok("set", R"("serve": true, "storage": {"on": true, "mode": 2}, "servers": [)"
                             R"({"name": "app_a", "msgtypes": 1, "ipv4": "127.0.0.1", "servno": 3200},)"
                             R"({"name": "app_b", "msgtypes": 1, "ipv4": "127.0.0.1", "servno": 3210}])"));
    ASSERT_TRUE(ms.ok("storage",
                      R"("clear": true, "intg": [["app_a", [0,0,0,0,0,0,0,0,1073741824,0]],)"
                      R"(["app_b", [0,0,0,0,0,0,0,0,1073741824,0]], ["COUNTER", [1,2,3,4,5,6,7,8,9,10]]],)"
                      R"("groups": [{"name": "LB", "id": 2, "type": 201, "logon_reread": 7},)"
                      R"({"name": "PLAIN", "id": 0, "port": 3201}])"));
    // In milliseconds. Four threads compete for one connection, so a slow run must not turn into
    // time-outs that would count as wrong answers.
    LgSetParam(LG_PARAM_TIMEOUT, 30000);
    const std::string s = ms.service();
    // Widens character by character, which is right for plain ASCII only.
    const std::u16string serv(s.begin(), s.end());
    // The threads only count their failures; the main thread checks the sum once, after the joins.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it. The rest is captured by reference and stays
        // alive until the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                VUN_UTF16 host[LG_HOSTNAME_LEN];
                uint16_t port = 0;
                // Each thread meets each case five times in its 20 rounds, and in any one round
                // the four threads start at different cases, so unlike calls overlap.
                switch ((t + i) % 4) {
                    case 0: {
                        const int rc = LgGroup4Rfc(u"127.0.0.1", serv.c_str(), u"LB", host, LG_HOSTNAME_LEN,
                                                   &port, nullptr, 0, nullptr, nullptr, 0);
                        // LB may be answered by either server, so both ports are right: 3200 leads
                        // to 3300 and 3210 to 3310.
                        if (rc != 0 || (port != 3300 && port != 3310)) ++wrong;
                        break;
                    }
                    case 1: {
                        const int rc = LgGroup4Rfc(u"127.0.0.1", serv.c_str(), u"PLAIN", host,
                                                   LG_HOSTNAME_LEN, &port, nullptr, 0, nullptr, nullptr, 0);
                        // The group's own port 3201 gives 3301 by the same step of 100, so there
                        // is just one right answer.
                        if (rc != 0 || port != 3301 || strcmpU16(host, u"127.0.0.1") != 0) ++wrong;
                        break;
                    }
                    case 2: {
                        LG_ASLIST* as = nullptr;
                        LG_CLLIST* cl = nullptr;
                        int asn = 0, cln = 0;
                        // The lists stay valid for further lists of their kind: read at once.
                        const int rc = LgApplSrvInfo(u"127.0.0.1", serv.c_str(), &as, &asn, &cl, &cln);
                        if (rc != 0 || asn != 2 || cln != 2) ++wrong;
                        break;
                    }
                    default: {
                        int intg[10] = {};
                        // The last of the ten values is compared, so a reply that was cut short
                        // would not pass.
                        if (LgGetInteger(u"127.0.0.1", serv.c_str(), u"COUNTER", intg) != 0 || intg[9] != 10)
                            ++wrong;
                        // Only thread 0 gets here, in rounds 3, 11 and 19: for the others t + i is
                        // no 3 modulo 4 in those rounds. The reread therefore falls among the
                        // other threads' running lookups.
                        if (i % 8 == 3) LgGroupReread();
                        break;
                    }
                }
            }
        });
    }
    // The joins must come before the count is read and before the server and the strings the
    // threads refer to go out of scope.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // Once all calls have returned, none may have left an attachment behind.
    EXPECT_FALSE(MsIsAttached());
    LgGroupReread();
    // The time-out belongs to the process, not to this test, so it is put back.
    LgSetParam(LG_PARAM_TIMEOUT, LG_DEFAULT_TIMEOUT);
}

}  // namespace
