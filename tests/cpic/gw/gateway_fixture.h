// A test suite's one Python test gateway, and its port as a service text.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <string>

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
