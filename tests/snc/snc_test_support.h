// Helpers shared by the SNC tests.
#pragma once

#include <cstdio>
#include <string>

#include "process/process.h"
#include "runtime/u16types.h"
#include "snc/host_bridge.h"
#include "support/trace_file.h"

namespace snctest {

inline std::string A(const VUN_UTF16* s) {
    std::string out;
    for (; s != nullptr && *s != 0; ++s) out += char(*s);
    return out;
}

// The SNC trace in a temporary file at the given level.
class TraceFile : public vuntest::TraceFile {
public:
    explicit TraceFile(int level = 3) : vuntest::TraceFile(snc_ntf, level) {}
};

}  // namespace snctest
