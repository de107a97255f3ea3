// A fixture whose process-wide record is logged in at a serving test
// message server (tests/peers/mspeer) on loopback.
#pragma once

#include <gtest/gtest.h>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "support/test_msgserver.h"

namespace ms_test {

class ServedAttach : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ms_.running());
        ASSERT_EQ(MsInit(), 0);
        ASSERT_EQ(::MsAttach(u"-", u"-", 0, u"127.0.0.1", U16(ms_.service()).c_str()), 0);
        ASSERT_TRUE(ms_.expect(R"("login": true)").has_value());
    }
    void TearDown() override { ::MsDetach(); }

    vuntest::TestMsgServer ms_{vuntest::testMsgServerScript(), {"--serve"}};
};

}  // namespace ms_test
