// The run state of a thread of this process, for tests that must know another
// thread waits (for a lock, a read) before they go on.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

namespace vuntest {

// True once the thread sleeps (in these tests: waits for a lock).
inline bool ThreadSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

}  // namespace vuntest
