// Reloads racing checks: a check sees the old list or the new one, never a
// handle without a list, and the accept's question is asked under the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "names/names.h"
#include "ni/access_control_lists.h"
#include "ni/api/ni_calls.h"
#include "ni/ni_fixture.h"

namespace {

using namespace ni_test;

TEST_F(NiTest, AclReloadsRacingChecks) {
    uint16_t port = NI_FINDSERV_OS;
    NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    NI_HDL l = -1;
    ASSERT_EQ(NiServerHandleForAddr(&loop, &port, &l), 0);
    NITAB* entry = NiIHdlToEntry(l);
    const VUN_UTF16* lists[2] = {u"permit 192.0.2.0/24\ndeny ::/0",
                                 u"deny 192.0.2.0/24\npermit 198.51.100.0/24"};
    ASSERT_EQ(NiAclCreate(l, lists[0], nullptr), 0);
    NI_NODEADDR probe{}, mask{};
    unsigned char range = 0;
    ASSERT_EQ(NiStrToAddrMask(u"192.0.2.5", &probe, &mask, &range), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> odd{0}, seen[2] = {0, 0};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 4; ++t)
        checkers.emplace_back([&] {
            while (!stop.load()) {
                const int rc = NiIAclAdmit(entry, &probe);
                if (rc == 0)
                    ++seen[0];
                else if (rc == NIEACLDENY)
                    ++seen[1];
                else
                    ++odd;
                if (NiAclCheckAddr(l, &probe) == NIEINVAL) ++odd;  // no list in between
            }
        });
    for (int i = 0; i < 100; ++i) EXPECT_EQ(NiAclCreate(l, lists[i % 2 == 0 ? 1 : 0], nullptr), 0);
    stop = true;
    for (std::thread& t : checkers) t.join();
    EXPECT_EQ(odd.load(), 0);
    EXPECT_GT(seen[0].load() + seen[1].load(), 0);
    EXPECT_EQ(NiCloseHandle(l), 0);
}

}  // namespace
