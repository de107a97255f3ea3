// Environment access.
//
// Copies handed out by getenvU16 are interned and never freed, so a pointer
// that one thread holds stays valid whatever other threads read. Strings
// handed to putenv stay alive while the environment may hold them.
#include "runtime/u16env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/osutf8.h"
#include "runtime/rfbprintf.h"
#include "runtime/u16string.h"
#include "runtime/u16trace.h"

extern char** environ;

namespace {

constexpr VUN_UTF16 kEmpty[1] = {0};
constexpr long kMaxEnvLn = 256;

// Never destroyed: copies stay valid until the process ends.
struct Tables {
    std::unordered_map<std::string, VUN_UTF16*> copies;  // key: name, NUL, value
    std::vector<char*> putStrings;
    size_t putSize = 128;
};

Tables& tables() {
    static auto* t = new Tables;
    return *t;
}

bool inEnviron(const char* p) {
    if (!environ) return false;
    for (char** e = environ; *e; ++e)
        if (*e == p) return true;
    return false;
}

void traceU16env(const char* format, int value) {
    char text[128];
    snprintf_sRFB(text, sizeof text, format, value);
    u16_traceMsg(text, __FILE__, __LINE__, 0);
}

// Frees the strings that have left the environment; grows the table when
// fewer than 24 slots stay free. Called under nls_mutex when it is full.
void cleanPutTable(Tables& t) {
    bool traced = u16_trace_at(U16_TRACE_HIGH);
    if (traced)
        traceU16env("Entering cleanup_putenv_table(). \nAllocated table lines = %i\n",
                    int(t.putStrings.size()));
    std::vector<char*> kept;
    for (char* s : t.putStrings) {
        if (inEnviron(s))
            kept.push_back(s);
        else
            free(s);
    }
    t.putStrings.swap(kept);
    if (traced) traceU16env("Entries after shrinking: %i\n", int(t.putStrings.size()));
    if (t.putStrings.size() > t.putSize - 24) {
        t.putSize += 128;
        if (traced) traceU16env("Enlarging table to %i\n", int(t.putSize));
    }
}

}  // namespace

std::mutex& nls_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

bool vun_env_read8(const char* name, std::string* value) {
    std::lock_guard<std::mutex> lock(nls_mutex());
    const char* v = getenv(name);
    if (!v) return false;
    value->assign(v);
    return true;
}

const VUN_UTF16* getenvU16(const VUN_UTF16* name) {
    if (!name) return nullptr;
    char cname[kMaxEnvLn];
    long r = nlsui_U2sToUtf8s_checked(cname, name, kMaxEnvLn, __FILE__, __LINE__, "getenvU16", "cname",
                                      "MAX_ENV_LN");
    if (r == kMaxEnvLn) return nullptr;
    std::string key(cname);
    key.push_back('\0');
    {
        std::lock_guard<std::mutex> lock(nls_mutex());
        const char* v = getenv(cname);
        if (!v) return nullptr;
        if (!*v) return kEmpty;
        key.append(v);
        auto& copies = tables().copies;
        auto it = copies.find(key);
        if (it != copies.end()) return it->second;
    }
    std::string_view value(key.data() + strlen(cname) + 1, key.size() - strlen(cname) - 1);
    auto* copy = static_cast<VUN_UTF16*>(malloc((value.size() + 1) * sizeof(VUN_UTF16)));
    if (!copy) {
        nlsui_malloc_error("getenvU16", __FILE__, __LINE__);
        return nullptr;
    }
    if (Utf8sToU2s(copy, value.data(), static_cast<long>(value.size()) + 1) < 0) {
        nlsui_utf8conv_error(copy, value.data(), static_cast<long>(value.size()) + 1, __FILE__, __LINE__,
                             "getenvU16");
        free(copy);
        errno = EILSEQ;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(nls_mutex());
    try {
        auto [it, inserted] = tables().copies.emplace(std::move(key), copy);
        if (!inserted) free(copy);  // another thread interned the same value first
        return it->second;
    } catch (const std::bad_alloc&) {
        free(copy);
        nlsui_malloc_error("getenvU16", __FILE__, __LINE__);
        return nullptr;
    }
}

int putenvU16(const VUN_UTF16* assignment) {
    if (!assignment) {
        errno = EINVAL;
        return -1;
    }
    long bytes = 3 * (static_cast<long>(strlenU16(assignment)) + 1);
    auto* copy = static_cast<char*>(malloc(static_cast<size_t>(bytes)));
    if (!copy) {
        nlsui_malloc_error("putenvU16", __FILE__, __LINE__);
        return -1;
    }
    nlsui_U2sToUtf8s_checked(copy, assignment, bytes, __FILE__, __LINE__, "putenvU16", "cptr", "len");
    std::lock_guard<std::mutex> lock(nls_mutex());
    if (putenv(copy) != 0) {
        int e = errno;
        free(copy);
        errno = e;
        return -1;
    }
    Tables& t = tables();
    try {
        if (t.putStrings.size() >= t.putSize) cleanPutTable(t);
        t.putStrings.push_back(copy);
    } catch (const std::bad_alloc&) {
        // The variable is set; the string stays in the environment untracked.
    }
    return 0;
}
