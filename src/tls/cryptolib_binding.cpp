// Binding the cryptographic library's calls by name.
#include <dlfcn.h>
#include <limits.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "tls/tls_cryptolib.h"
#include "tls/tls_internal.h"

// Loads a library at run time, fills a table with pointers to its calls and publishes the table
// through this atomic pointer. The path is resolved to a canonical file first, then the library is
// loaded, and each address looked up must come from that file before it enters the table. The
// store is the last step, so a reader sees either null or a finished table. A failed attempt
// leaves the pointer null, and a later call can try again.
std::atomic<const KELMSSL_LIB_FUNCS*> kelmssl_lib{nullptr};

namespace {

// A name the library does not export is still found in its dependencies
// (OpenSSL's own SSL_read): only calls of the file itself count.
bool FromFile(void* fn, const char* real_path) {
    Dl_info info{};
    if (dladdr(fn, &info) == 0 || info.dli_fname == nullptr) return false;
    char found[PATH_MAX];
    return realpath(info.dli_fname, found) != nullptr && std::strcmp(found, real_path) == 0;
}

}  // namespace

int kelmssl_bind_library(const VUN_UTF16* path) {
    static std::mutex bind_lock;
    std::lock_guard<std::mutex> hold(bind_lock);
    // Bound once per process: sessions keep using the table they started with.
    if (kelmssl_lib.load() != nullptr) return VUN_O_K;
    std::string path8;
    for (const VUN_UTF16* p = path; p != nullptr && *p != 0; ++p) {
        // Only ASCII passes, so the cast to char loses nothing and realpath checks the same name
        // that DlLoadLib is given.
        if (*p > 127) return SSSLERR_LIB_NOT_FOUND;
        path8.push_back(static_cast<char>(*p));
    }
    char real_path[PATH_MAX];
    if (realpath(path8.c_str(), real_path) == nullptr) return SSSLERR_LIB_NOT_FOUND;
    // Zeroed memory, so an optional call that is not found keeps a null entry.
    auto* table = static_cast<KELMSSL_LIB_FUNCS*>(std::calloc(1, sizeof(KELMSSL_LIB_FUNCS)));
    if (table == nullptr) return SSSLERR_OUT_OF_MEMORY;
    if (DlLoadLib(path, &table->handle) != 0) {
        std::free(table);
        return SSSLERR_LIB_NOT_FOUND;
    }
    // A missing required call only clears this flag; the rest of the list is still tried, and the
    // cleanup is done once after it.
    bool complete = true;
#define KELMSSL_LIB_BIND(ret, name, params, required)                                   \
    {                                                                                   \
        void* fn = nullptr;                                                             \
        if (DlLoadFunc(table->handle, u"" #name, nullptr, &fn) == 0 && fn != nullptr && \
            FromFile(fn, real_path)) {                                                  \
            table->name = reinterpret_cast<name##_fn>(fn);                              \
        } else if (required) {                                                          \
            complete = false;                                                           \
        }                                                                               \
    }
    VUNCRYPTO_CALLS(KELMSSL_LIB_BIND)
#undef KELMSSL_LIB_BIND
    if (!complete) {
        DlUnloadLib(&table->handle);
        std::free(table);
        return SSSLERR_INCOMPATIBLE_LIB;
    }
    kelmssl_lib = table;
    return VUN_O_K;
}
