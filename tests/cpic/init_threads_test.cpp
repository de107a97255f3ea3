// Initialise from many threads at once against the test gateway: every
// conversation opens and is released, none sees another's bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cpic/conversation_fixture.h"
#include "process/process.h"

namespace {

// A program that calls from several threads declares itself threaded first,
// as the Java bridge's start does: until then the thread library's locks are
// no-ops.
class InitThreads : public convtest::ConversationTest {
protected:
    void SetUp() override {
        ThrProcInit();
        convtest::ConversationTest::SetUp();
    }
};

// Opens 16 * 5 = 80 conversations, up to 16 at a time. The workers only count and note failures,
// and the one check runs in the main thread after the joins.
TEST_F(InitThreads, SixteenThreadsInitialiseAndDeallocate) {
    constexpr int kThreads = 16, kRounds = 5;
    std::atomic<int> failures{0};
    // One string per thread, sized before any thread starts: each worker appends to its own
    // element only, so no lock is needed. The shared counter is atomic instead.
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, since the loop changes it while the threads already run.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                unsigned char id[8] = {};
                int rc = -1;
                int result = VUN_STINIT4(id, nullptr, u"LU", u"TP", u"127.0.0.1", port_.c_str(), 'I', 0,
                                         nullptr, nullptr, &rc);
                if (result != CM_OK) {
                    ++failures;
                    errors[t] += std::to_string(result) + "/" + std::to_string(convtest::VunRc()) + " ";
                    continue;
                }
                STDEAL(id, &rc);
            }
        });
    }
    // The strings in errors are plain data, so they may be read only once every writer has been
    // joined.
    for (auto& th : threads) th.join();
    std::string all;
    for (auto& e : errors) all += e;
    EXPECT_EQ(failures.load(), 0) << all;
}

// Local addresses set, and resolutions that fail, while other threads
// connect: every connection leaves from one of the addresses set.
TEST_F(InitThreads, LocalAddressChangesWhileThreadsConnect) {
    constexpr int kSetters = 4, kConnecters = 4, kRounds = 8;
    int func_rc = 0;
    // Set before any thread starts; otherwise a connecter that ran ahead of the first setter could
    // leave from an address outside the allowed two.
    ASSERT_EQ(VUN_CMSETLOCALADDR(u"127.0.0.2", 9, &func_rc), 0);
    const size_t accepts_before = gw_->records(R"("kind": "accept")").size();
    std::atomic<bool> stop{false};
    std::atomic<int> set_ok{0}, set_failed{0};
    std::vector<std::thread> setters;
    for (int t = 0; t < kSetters; ++t) {
        setters.emplace_back([&, t] {
            static const std::u16string kAddresses[] = {u"127.0.0.2", u"127.0.0.3", u"no-such-host.invalid"};
            // The cap ends a setter even if stop is never set: 2000 rounds with 500 microseconds
            // of sleep are at least one second.
            for (int i = 0; !stop.load() && i < 2000; ++i) {
                // The offset t makes neighbouring setters start on different entries: t = 2, i = 0
                // gives entry 2, the name meant to fail, while t = 0 starts on 127.0.0.2.
                const std::u16string& a = kAddresses[(t + i) % 3];
                int frc = 0;
                (VUN_CMSETLOCALADDR(a.c_str(), int(a.size()), &frc) == CM_OK ? set_ok : set_failed)++;
                usleep(500);
            }
        });
    }
    std::vector<std::string> sources(kConnecters * kRounds);
    std::atomic<int> failures{0};
    std::vector<std::thread> connecters;
    for (int t = 0; t < kConnecters; ++t) {
        connecters.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                unsigned char id[8] = {};
                int rc = -1, sock = -1;
                if (VUN_STINIT4(id, nullptr, u"LU", u"TP", u"127.0.0.1", port_.c_str(), 'I', 0, nullptr,
                                nullptr, &rc) != CM_OK) {
                    ++failures;
                    continue;
                }
                sockaddr_in own{};
                socklen_t len = sizeof own;
                char text[INET_ADDRSTRLEN] = {};
                // If either call fails, text stays empty. The empty string is not an allowed
                // address, so the check of the sources reports it.
                if (VUN_CMHANDLE(id, &sock, &rc) == CM_OK &&
                    getsockname(sock, reinterpret_cast<sockaddr*>(&own), &len) == 0)
                    inet_ntop(AF_INET, &own.sin_addr, text, sizeof text);
                // Each round has its own element, so the threads share none: t = 1, r = 3 writes 1
                // * 8 + 3 = 11 of 32.
                sources[size_t(t * kRounds + r)] = text;
                STDEAL(id, &rc);
            }
        });
    }
    // Connecters are joined first, so stop is set only when the last connection has been made.
    for (auto& th : connecters) th.join();
    stop = true;
    for (auto& th : setters) th.join();
    // Restored before the checks, and after every join: a failed ASSERT returns at once, and
    // destroying a thread still joinable would end the process.
    ASSERT_EQ(VUN_CMSETLOCALADDR(u"0.0.0.0", 7, &func_rc), 0);
    EXPECT_EQ(failures.load(), 0);
    // Without at least one success and one failure among the setters, the test would not have
    // covered the mix it is for.
    EXPECT_GT(set_ok.load(), 0);
    EXPECT_GT(set_failed.load(), 0);
    const std::set<std::string> allowed = {"127.0.0.2", "127.0.0.3"};
    for (const std::string& s : sources) EXPECT_EQ(allowed.count(s), 1u) << "source " << s;
    // The gateway saw the same.
    auto accepts = gw_->records(R"("kind": "accept")");
    ASSERT_EQ(accepts.size(), accepts_before + size_t(kConnecters * kRounds));
    // Skips the accepts recorded before the threads ran: with 2 of those, entries 2 to 33 are
    // checked.
    for (size_t i = accepts_before; i < accepts.size(); ++i)
        EXPECT_EQ(allowed.count(accepts[i].str("peer")), 1u) << "peer " << accepts[i].str("peer");
}

}  // namespace
