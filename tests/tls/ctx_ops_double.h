// A stand-in for the binding's context operations in tests: dummy library
// contexts, counted, with failures on request, and a cache whose numbers the
// test can see.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tls/tls_credentials.h"

namespace tlstest {

struct DummyLibCtx {
    std::string pse;
    int cache_entries = 5;
};

inline std::atomic<int> live_lib_ctx{0};
// A create of a PSE named "fail*" answers this code.
inline std::atomic<int> create_failure{SSSLERR_PSE_ERROR};

// The next this many creates fail with create_failure, whatever the PSE.
inline std::atomic<int> fail_next_creates{0};
// Runs at the start of each create, outside the layer's mutex.
inline void (*on_create)() = nullptr;
// The count of names in the ALPN list the last create was given; -1 for none.
inline std::atomic<int> created_alpn_count{-1};

inline int DummyCreate(int, const char* pse, const char* fallback, const char*, int, int,
                       const SSSL_ALPN_LIST* alpn, unsigned char* fallback_used, void** library_ctx,
                       int* protocol_flags, const char** ciphersuites_in_use) {
    *library_ctx = nullptr;
    created_alpn_count = alpn != nullptr ? alpn->count : -1;
    if (on_create != nullptr) on_create();
    const std::string name = pse != nullptr ? pse : "";
    // A PSE called "missing*" is not there: the fallback is taken when given.
    const bool missing = name.starts_with("missing");
    if (name.starts_with("fail") || (missing && fallback == nullptr)) return create_failure;
    if (fail_next_creates > 0) {
        --fail_next_creates;
        return create_failure;
    }
    *fallback_used = missing ? 1 : 0;
    *library_ctx = new DummyLibCtx{missing ? fallback : name};
    *protocol_flags = 0x200;
    *ciphersuites_in_use = "HIGH";
    ++live_lib_ctx;
    return 0;
}

inline void DummyFree(void* library_ctx) {
    delete static_cast<DummyLibCtx*>(library_ctx);
    --live_lib_ctx;
}

inline int DummyModifyCache(void* library_ctx, int, int, unsigned char flush, int* before, int* after) {
    auto* c = static_cast<DummyLibCtx*>(library_ctx);
    *before = c->cache_entries;
    if (flush) c->cache_entries = 0;
    *after = c->cache_entries;
    return 0;
}

// A server name "wrong*" is not in the certificate.
inline int DummyMatchServerName(void*, int, const char*, const char* name, int* match, long* lifetime) {
    *match = 1;
    *lifetime = 86400;
    return std::strncmp(name, "wrong", 5) == 0 ? SSSLERR_SRVNAME_NOTSERVICED : 0;
}

// Counts the lifetime checks; their answer is never used.
inline std::atomic<int> lifetime_checks{0};
inline int DummyCheckLifetime(void*, int, const char*) {
    ++lifetime_checks;
    return SSSLERR_PSE_ERROR;
}

inline constexpr KELMSSL_CTX_FUNCS dummy_ctx_ops = {DummyCreate, DummyFree, DummyModifyCache,
                                                    DummyMatchServerName, DummyCheckLifetime};

}  // namespace tlstest
