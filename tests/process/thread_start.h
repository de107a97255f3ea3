// The thread library, started once in a test program before its first case:
// the threaded process-services tests check kThreaded first.
#pragma once

#include "process/thr.h"

namespace process_test {

inline const bool kThreaded = [] {
    ThrSharedLibraryAware();
    return ThrProcInit() == THR_RC_OK;
}();

}  // namespace process_test
