// SNC sessions from many threads: each session has its own lock, so a
// session waiting on the KDC stalls no other session.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "session_pair.h"

namespace {

using namespace snctest;

class SncSessionThreads : public SncRealmTest {};

TEST_F(SncSessionThreads, EightPairsStreamAtPrivacy) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            Pair p;
            p.Establish();
            Bytes message(28000);
            for (int i = 0; i < 10; ++i) {
                for (size_t k = 0; k < message.size(); ++k)
                    message[k] = uint8_t(k * 7 + size_t(t) + size_t(i));
                Sent there = Pair::Send(p.ini, p.acc, message);
                Sent back = Pair::Send(p.acc, p.ini, message);
                if (there.rc != 0 || there.out != message || back.rc != 0 || back.out != message) ++failures;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(SncSessionThreads, AWaitOnTheKdcStallsNoOtherSession) {
    std::string why;
    Krb5Realm* realm = Krb5Realm::Get(&why);
    ASSERT_NE(realm, nullptr) << why;
    Pair busy;
    busy.Establish();
    // The waiting session needs a ticket for a service not asked for yet.
    Pair waiting("p:svc/other@SNC.TEST");
    ASSERT_EQ(kill(realm->kdc_pid(), SIGSTOP), 0);
    std::atomic<bool> entered{false}, finished{false};
    std::thread stuck([&] {
        entered = true;
        Sent init = Output(waiting.ini, {});
        EXPECT_EQ(init.rc, 0);
        finished = true;
    });
    while (!entered) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int trips = 0;
    for (int i = 0; i < 100; ++i) {
        Sent s = Pair::Send(busy.ini, busy.acc, B("round trip"));
        Sent r = Pair::Send(busy.acc, busy.ini, s.out);
        if (r.rc == 0 && r.out == B("round trip")) ++trips;
    }
    bool still_waiting = !finished;
    kill(realm->kdc_pid(), SIGCONT);
    stuck.join();
    EXPECT_EQ(trips, 100);
    EXPECT_TRUE(still_waiting) << "the KDC answered while stopped?";
}

}  // namespace
