// Environment access.
#include "runtime/u16env.h"

#include <cstdlib>

std::mutex& nls_mutex() {
    static auto* m = new std::mutex;  // never destroyed: used until the process ends
    return *m;
}

bool vun_env_read8(const char* name, std::string* value) {
    std::lock_guard<std::mutex> lock(nls_mutex());
    const char* v = getenv(name);
    if (!v) return false;
    value->assign(v);
    return true;
}
