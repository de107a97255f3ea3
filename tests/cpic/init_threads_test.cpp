// Initialise from many threads at once against the test gateway: every
// conversation opens and is released, none sees another's bytes.
#include <gtest/gtest.h>

#include <atomic>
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

TEST_F(InitThreads, SixteenThreadsInitialiseAndDeallocate) {
    constexpr int kThreads = 16, kRounds = 5;
    std::atomic<int> failures{0};
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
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
    for (auto& th : threads) th.join();
    std::string all;
    for (auto& e : errors) all += e;
    EXPECT_EQ(failures.load(), 0) << all;
}

}  // namespace
