// The threaded tests of the code pages run as the library does, whose load
// starts the thread library: the cache's per-thread blocks hang on a thread
// key, which is created under the thread library's lock only once that runs
// threaded. Without it, threads that first ask for their block at the same
// time race on the key.
#include <gtest/gtest.h>

#include "process/thr.h"

namespace {

class ThreadLibrary : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(ThrProcInit(), THR_RC_OK); }
};

const auto* const kThreadLibrary = ::testing::AddGlobalTestEnvironment(new ThreadLibrary);

TEST(ThreadLibrary, StartedBeforeTheThreadedTests) { EXPECT_EQ(ThrIsThreaded(), 1); }

}  // namespace
