// Credentials of the TLS layer: the credential list, the counted context
// records made from PSEs, credential bundles for server names, ALPN lists and
// PSE file names. Everything here is guarded by "SSSL_HDL_CACHE"; a call with
// a `locked` argument takes it unless the caller says it holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "tls/tls_internal.h"

// The binding's five operations on library contexts; a credential keeps a
// pointer to them and reaches its library context only through them.
struct KELMSSL_CTX_FUNCS {
    // Makes a library context from the PSE (or the fallback PSE).
    int (*create)(int role, const char* pse, const char* fallback_pse, const char* ciphersuites,
                  int cache_size, int cache_lifetime, const SSSL_ALPN_LIST* alpn,
                  unsigned char* fallback_used, void** library_ctx, int* protocol_flags,
                  const char** ciphersuites_in_use);
    void (*free)(void* library_ctx);
    int (*modify_cache)(void* library_ctx, int role, int cache_size, unsigned char flush, int* before,
                        int* after);
    int (*match_server_name)(void* library_ctx, int role, const char* pse, const char* server_name,
                             int* match, long* lifetime);
    int (*check_cred_lifetime)(void* library_ctx, int role, const char* pse);
};

struct SSSL_CTX_REC {
    SSSL_CTX_REC* retired_link;  // NULL while current; else the next retired record or the end marker
    void* library_ctx;
    const KELMSSL_CTX_FUNCS* ops;
    char* pse_name;  // of the PSE actually used
    char* ciphersuites;
    const char* ciphersuites_in_use;
    SSSL_ALPN_LIST alpn;
    int64_t ref_count;
    int32_t role;
    int32_t protocol_flags;
    int32_t cache_size;
    int32_t cache_lifetime;
    time_t next_server_sweep;
    time_t created;
    int32_t generation;
    uint64_t pse_stamp;  // of the PSE file when the context was made; 0 unknown
};

struct SSSL_BUNDLE_ENTRY {
    SSSL_CRED_ENTRY* cred;
    char* server_name;  // 7-bit, lower case
    uint64_t name_length;
};

inline constexpr int sssl_cred_bundle_max_entries = 64;

struct CRED_BUNDLE {
    SSSL_CRED_ENTRY* default_cred;
    SSSL_CRED_ENTRY* any_name_cred;
    int32_t ref_count;
    int32_t released;
    int32_t entry_count;
    int32_t max_entries;
    SSSL_BUNDLE_ENTRY entries[sssl_cred_bundle_max_entries];
};

extern int client_cred_count;
extern int server_cred_count;

// Holds "SSSL_HDL_CACHE" for a scope unless the caller holds it already.
class SsslCacheLock {
public:
    explicit SsslCacheLock(unsigned char locked = 0);
    ~SsslCacheLock();
    SsslCacheLock(const SsslCacheLock&) = delete;
    SsslCacheLock& operator=(const SsslCacheLock&) = delete;

private:
    bool held_;
};

// ---- contexts and credentials
// A stamp of a PSE file's state (time of change, size, file id); 0 when the
// file cannot be read.
uint64_t VunISSLPseStamp(const char* path);
int VunISSLCreateCTX(const KELMSSL_CTX_FUNCS* ops, const char* pse, const char* fallback_pse, int role,
                     const char* ciphersuites, int cache_size, int cache_lifetime, const SSSL_ALPN_LIST* alpn,
                     unsigned char* fallback_used, SSSL_CTX_REC** context);
int VunISSLDeleteCTX(SSSL_CTX_REC** context, unsigned char locked);
int VunISSLUseCTXbyCredHdl(SSSL_CRED_ENTRY* cred, SSSL_CTX_REC** context);
// A context's session lifetime: a cache change writes it under the mutex
// while sessions use the context.
int VunISSLContextLifetime(const SSSL_CTX_REC* context);
// Whether a context asks for ALPN: a credential parameter call replaces its
// list under the mutex while sessions use the context.
bool VunISSLContextAsksAlpn(const SSSL_CTX_REC* context);
void VunISSLUseCTXwithMTX(SSSL_CTX_REC* context);
int VunISSLReleaseCTX(SSSL_CTX_REC** context, unsigned char locked);
void VunISSLGetCredCountMTX(int role, int* first, int* end);
int VunISSLAddCredential(const KELMSSL_CTX_FUNCS* ops, const char* pse, const char* fallback_pse, int role,
                         const char* ciphersuites, int cache_size, int cache_lifetime,
                         unsigned char* fallback_used, SSSL_CRED_ENTRY** cred);
int VunISSLFindOrCreateCTX(SSSL_HDL_DESC* hdl, const KELMSSL_CTX_FUNCS* ops, const char* pse, int role,
                           SSSL_CTX_REC** context);
int VunISSLReloadCredential(const char* pse, int method, unsigned char all, int* count);
int VunISSLReloadCredHdl(SSSL_CRED_ENTRY* cred, const char* pse, const char* fallback_pse,
                         const char* ciphersuites, int cache_size, int cache_lifetime,
                         unsigned char* fallback_used, int* reloaded);
int VunISSLModifyCacheByCredHdl(SSSL_CRED_ENTRY* cred, unsigned char flush, int cache_size,
                                int cache_lifetime);
void VunISSLCleanupCredsAndCTX(unsigned char locked);

// ---- ALPN lists: "h2:http/1.1", with \xHH and \c escapes
int VunISSLParseAlpnList(const VUN_UTF16* list, SSSL_ALPN_LIST* record);

// ---- bundles
int VunISSLCreateCredBundle(CRED_BUNDLE** bundle, SSSL_CRED_ENTRY* default_cred);
int VunISSLUseCredBundle(CRED_BUNDLE* bundle, CRED_BUNDLE** holder);
int VunISSLReleaseCredBundle(CRED_BUNDLE** bundle, unsigned char final);
int VunISSLAddCredHdlToCredBundle(SSSL_CRED_ENTRY* cred, const VUN_UTF16* server_name, CRED_BUNDLE** bundle,
                                  int* match, long* lifetime);
// kind: 1 the name's entry, 2 the default (no name), 3 the any-name credential
// (which may be NULL), 0 no bundle.
int VunISSLGetServerCredFromBundle(CRED_BUNDLE* bundle, const char* sni_name, SSSL_CRED_ENTRY** cred,
                                   int* kind);
int VunISSLCheckSrvNameB7(char* name, size_t length, unsigned char allow_address);

// ---- names
int VunISSLCompareB7PseNames(const char* a, const char* b);
int VunISSLCompareB7Filenames(const char* a, const char* b);
int VunISSLComposeFilename(const VUN_UTF16* name, const VUN_UTF16* parameter, const VUN_UTF16* default_name,
                           const VUN_UTF16* directory, VUN_UTF16** name16, char** name7);
int VunISSLComposeDsSpec(const VUN_UTF16* directory, const VUN_UTF16* name, VUN_UTF16* buffer,
                         size_t capacity);

// ---- from the session caches
int VunISSLVerifyCTXCacheParams(int role, int* size, int* lifetime);
int VunISSLFlushCacheByCTX(SSSL_CTX_REC* context, unsigned char locked, int* count);
void VunISSLFlushClientCache(unsigned char locked);
