// Eight threads calling the process-wide 8-bit calls at once: start and
// repeated starts, code texts, error records, the mutex probe, and names
// turned into ACL keys under the call frame, with MIT's library loaded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"
#include "snc_test_support.h"

namespace {

TEST(SncThreads, EightThreadsOnTheProcessWideCalls) {
    ThrProcInit();
    setenv("KRB5_CONFIG", "/dev/null", 1);
    snctest::TraceFile trace(1);
    std::atomic<int> failures{0};
    auto worker = [&](int id) {
        for (int round = 0; round < 40; ++round) {
            unsigned char avail = 0;
            if (SncInit(id % 2 == 0 ? 0 : 9, nullptr, &avail, nullptr) != 0 || avail != 1) ++failures;
            // Unknown codes are named in a buffer of each thread.
            int code = -1000 - id * 100 - round;
            if (std::string(SncErrorName(code)) != "Unknown errorcode " + std::to_string(code)) ++failures;
            SncErrSet(-4 - id % 3);
            int busy = SncQueryMutex(nullptr);
            if (busy != 0 && busy != SNCERR_MUTEX_LOCKED) ++failures;
            // A name to its ACL key, under the frame as the name calls do.
            std::string name = "p:user" + std::to_string(id) + "@SNC.TEST";
            int rc =
                SncIFrame("SncNameToAclKey", SncAvail::A, nullptr, true, [&](SNC_HDL_DESC* d, SNC_CALL_OUT*) {
                    SNC_XPNAME xp{};
                    int r = SncPSetNewName(d, &xp, name.c_str(), 0, false);
                    if (r == 0 && (xp.aclkey_len != 2 + 4 + 11 + 4 + name.size() - 2 ||
                                   std::strcmp(xp.printable, name.c_str()) != 0))
                        r = -99;
                    SncPFreeXPName(&xp);
                    return r;
                });
            if (rc != 0) ++failures;
            SNC_ERROR_INFO info;
            SncErrorInformation(nullptr, SNCERR_GSSAPI, &info);
            char text[64];
            SncGetErrorText(nullptr, 0, text, sizeof text);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back(worker, i);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << trace.TextWithoutThreadIds();
    SncDone();
    EXPECT_FALSE(snc_initialized.load());
}

}  // namespace
