// A test suite's one Python test gateway, and its port as a service text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/test_gateway.h"

namespace gwtest {

class GatewayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gw_ = new vuntest::TestGateway(vuntest::testGatewayScript()); }
    static void TearDownTestSuite() {
        delete gw_;
        gw_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(gw_->running());
        gw_->command("forget");  // expect sees only what this test causes
        std::string port = std::to_string(gw_->tcp4Port());
        port_.assign(port.begin(), port.end());
    }
    static inline vuntest::TestGateway* gw_ = nullptr;
    std::u16string port_;
};

}  // namespace gwtest
