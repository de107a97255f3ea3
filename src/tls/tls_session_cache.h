// The client session cache of the TLS layer (most recently used first, with
// a lifetime and a release queue for entries that left it while held) and
// the sweeps of the library's server caches.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "tls/tls_credentials.h"

using SSSL_SESSION_FREE = void (*)(void* session);
// Puts the cached session into a connection: 0 on success.
using SSSL_SESSION_COPY = int (*)(void* connection, void* session);

struct SSSL_CACHE {
    SSSL_CACHE* next;
    SSSL_CACHE* previous;
    void* session;
    SSSL_SESSION_FREE free_session;
    SSSL_CTX_REC* context;  // one reference held
    char* target_host;
    char* sni_name;
    char* ciphersuites;
    uint64_t target_host_length;
    uint64_t sni_name_length;
    uint64_t ciphersuites_length;
    int64_t ref_count;
    time_t created;
    time_t last_used;
    int32_t auth_type;
    int32_t removed;
};

// The cache's clock in seconds; a test sets a time of its own (0: the real one).
extern std::atomic<time_t> sssl_cache_test_now;
time_t VunISSLCacheNow();

// Entries on the cache list.
extern int sssl_cache_elems;

int VunISSLInitCache(int size);
int VunISSLAddToCache(const VUN_UTF16* target, uint64_t target_length, const char* sni_name,
                      const char* ciphersuites, SSSL_CTX_REC* context, int auth_type, void* session,
                      SSSL_SESSION_FREE free_session, SSSL_CACHE** entry);
int VunISSLUseSessionCache(const VUN_UTF16* target, uint64_t target_length, const char* sni_name,
                           const char* ciphersuites, SSSL_CTX_REC* context, int auth_type, void* connection,
                           SSSL_SESSION_COPY copy, SSSL_CACHE** entry);
// 1 when this call freed the entry.
unsigned char VunISSLReleaseCacheEntry(SSSL_CACHE** entry, unsigned char locked);
int VunISSLDeleteFromCache(SSSL_CACHE** entry, unsigned char locked, unsigned char release);
int VunISSLServerCacheExpiration(SSSL_CTX_REC* context, unsigned char force);
// Entries on the release queue (for tests and traces).
int VunISSLReleaseQueueLength();
