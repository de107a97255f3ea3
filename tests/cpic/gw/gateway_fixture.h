// A test suite's one Python test gateway, and its port as a service text.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "process/clock.h"
#include "runtime/sanitizers.h"
#include "support/test_gateway.h"

namespace gwtest {

// Heap bytes in use where the allocator keeps the count; the sanitizers'
// allocators do not (they report lost blocks themselves).
inline size_t HeapInUse() {
#if defined(VUN_ADDRESS_SANITIZER) || defined(VUN_THREAD_SANITIZER)
    return 0;
#else
    return mallinfo2().uordblks;
#endif
}

// The statistics clock as the process clock, put at 1 by start(): the
// processor time spent so far (at least `spent` microseconds) is one tick, so
// the clock stays at 1 while a step takes little of it, and wrapToZero() puts
// it back to 0, a wrap through the clock's maximum. The clock's kind, scale
// and maximum come back at the end.
class StatisticClockAtOne {
public:
    explicit StatisticClockAtOne(std::clock_t spent) {
        PfStatisticClock();
        kind_ = PfGetStatisticClock();
        pfget6_adjust10(&per_mu10_, &null10_);
        max_ = max_pfclock_val.load();
        PfSetStatisticClock(PF_CLOCK_PROCESS);
        while (std::clock() < spent) {
        }
    }
    ~StatisticClockAtOne() {
        max_pfclock_val = max_;
        pfset_adjust(per_mu10_, null10_);
        PfSetStatisticClock(kind_);
    }
    StatisticClockAtOne(const StatisticClockAtOne&) = delete;
    StatisticClockAtOne& operator=(const StatisticClockAtOne&) = delete;
    // What the clock reads right after: 1.
    static uint32_t start() {
        pfset_adjust(static_cast<int>(std::clock()) * 10, 0);
        return PfStatisticClock();
    }
    static void wrapToZero() { pfset_adjust(2000000000, 0); }

private:
    int kind_ = 0, per_mu10_ = 0, null10_ = 0;
    uint32_t max_ = 0;
};

// A time measured across the clock above: moved back to 0 or not, the
// clock's maximum, and the time that must come out (above 0xFFF0BDBF is 0).
struct ClockWrapRow {
    const char* name;
    bool back;
    uint32_t max;
    uint32_t want;
};
inline constexpr ClockWrapRow kClockWrapRows[] = {{"small maximum", true, 100, 100},
                                                  {"at the cut-off", true, 4293967295u, 4293967295u},
                                                  {"past the cut-off", true, 4293967296u, 0},
                                                  {"no time", false, 100, 0}};

// A loopback listener whose accept queue is full, so that a connect to it
// stays pending; `service` is its port as a service text.
class FullListener {
public:
    FullListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(listener_, 0) == 0 &&
              ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        for (int i = 0; ok_ && i < 3; ++i) {
            fillers_.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            ::connect(fillers_.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        const std::string port = std::to_string(ntohs(a.sin_port));
        service.assign(port.begin(), port.end());
    }
    ~FullListener() {
        for (int fd : fillers_) ::close(fd);
        ::close(listener_);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    bool ok() const { return ok_; }
    std::u16string service;

private:
    int listener_ = -1;
    bool ok_ = false;
    std::vector<int> fillers_;
};

class GatewayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The statistics clock's first reading calibrates by busy-waiting at
        // least 0.6 s, many times that on a loaded machine; this system's
        // processor-time counter ticks once a microsecond, so install that.
        pfset_adjust(10, 0);
        gw_ = new vuntest::TestGateway(vuntest::testGatewayScript());
    }
    static void TearDownTestSuite() {
        delete gw_;
        gw_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(gw_->running());
        // Only what this case causes reaches its records and commands, and
        // no setting of an earlier case stays.
        ASSERT_TRUE(gw_->reset());
        std::string port = std::to_string(gw_->tcp4Port());
        port_.assign(port.begin(), port.end());
    }
    static inline vuntest::TestGateway* gw_ = nullptr;
    std::u16string port_;
};

}  // namespace gwtest
