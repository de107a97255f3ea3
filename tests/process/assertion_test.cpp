// The assertion report, in a child process.
#include <gtest/gtest.h>

#include "process/assertion.h"
#include "process/dptrc.h"

namespace {

TEST(VunAssert, ReportsAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(vunAssert(u"x > 0", u"cpic/conv.cpp", 123),
                 "VUN Assertion failed: x > 0, file cpic/conv.cpp:123\n");
    // With the trace on (its stream is standard error while no file is open).
    EXPECT_DEATH(
        {
            ct_level = 1;
            vunAssert(u"x > 0", u"cpic/conv.cpp", 123);
        },
        "VUN Assertion failed: x > 0, file cpic/conv.cpp:123\n"
        "(.|\n)*\\*\\*\\* ERROR => VUN Assertion failed: x > 0, file cpic/conv.cpp:123 \\[utilxx"
        "(.|\n)*Call Stack\n"
        "(.|\n)*------------------ C-STACK ----------------------"
        "(.|\n)*------------------ c-stack end ------------------");
}

}  // namespace
