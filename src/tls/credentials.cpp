// The credential list and its counted context records. A reload installs a
// new context under the mutex and retires the old one, which lives on until
// the last session using it lets go.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tls/tls_credentials.h"
#include "tls/tls_names.h"

// The credential list fills from both ends: client and anonymous client entries from index 0
// upwards, server entries from the last index downwards. With a length of 10, two clients and
// three servers occupy 0 to 1 and 7 to 9, and the next ones go to 2 and 6. Both counts change
// under the cache mutex.
int client_cred_count = 0;
int server_cred_count = 0;

namespace {

// Ends the retired list, so that a retired record always has a non-NULL link.
SSSL_CTX_REC end_of_ctx_free_list;
// An empty list points at the end marker, not at NULL. VunISSLReleaseCTX depends on it: a non-NULL
// retired_link is its only sign that a record was retired, even for the last one in the list.
SSSL_CTX_REC* sssl_ctx_free_list = &end_of_ctx_free_list;

// Each UTF-16 unit from 128 up becomes one '?', so a character stored as a surrogate pair becomes
// two. NULL gives an empty string.
std::string NarrowCredentials(const VUN_UTF16* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) out.push_back(*text < 128 ? static_cast<char>(*text) : '?');
    return out;
}

const char* OrNull(const char* text) { return text != nullptr ? text : "<NULL>"; }

// Frees what the record owns, then the record. The library context is released through ops, so
// that must happen before the memset clears both pointers. A half-built record is accepted:
// freeing NULL strings does nothing and a NULL library_ctx is skipped.
void FreeRecordCredentials(SSSL_CTX_REC* ctx) {
    std::free(ctx->pse_name);
    std::free(ctx->ciphersuites);
    if (ctx->ops != nullptr && ctx->library_ctx != nullptr) ctx->ops->free(ctx->library_ctx);
    std::free(ctx->alpn.data);
    std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
    std::free(ctx);
}

// Takes a retired record off the retired list; false when it is not there.
bool Unretire(SSSL_CTX_REC* ctx) {
    // Walking the addresses of the links lets the head and an inner record be unlinked by the same
    // assignment. The caller holds the mutex.
    for (SSSL_CTX_REC** at = &sssl_ctx_free_list; *at != &end_of_ctx_free_list; at = &(*at)->retired_link) {
        if (*at == ctx) {
            *at = ctx->retired_link;
            return true;
        }
    }
    return false;
}

// NULL comes back both for a NULL source and for a failed copy, so callers check the source to
// tell the two apart.
char* Dup(const char* text) { return text != nullptr ? VunISSLDupStringB7(text, 0) : nullptr; }

// A copy of a list with data (nothing for an empty one); false when it cannot be made.
bool CopyAlpn(const SSSL_ALPN_LIST& from, SSSL_ALPN_LIST* to) {
    *to = SSSL_ALPN_LIST{};
    // A list without usable length also comes out with NULL data, so later code can test data
    // alone to see whether there is a list.
    if (from.data == nullptr || from.length <= 0) return true;
    to->data = static_cast<unsigned char*>(std::malloc(from.length));
    if (to->data == nullptr) return false;
    std::memcpy(to->data, from.data, from.length);
    to->length = from.length;
    to->count = from.count;
    return true;
}

}  // namespace

// Condenses modification time, size, inode and device into one number, so a changed or replaced
// file can be noticed without reading it. 0 is reserved for a NULL path or a failed stat.
uint64_t VunISSLPseStamp(const char* path) {
    struct stat st {};
    if (path == nullptr || stat(path, &st) != 0) return 0;
    uint64_t h = 1469598103934665603ULL;
    for (const uint64_t v : {static_cast<uint64_t>(st.st_mtim.tv_sec),
                             static_cast<uint64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_size),
                             static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev)}) {
        // The product wraps modulo 2^64, which is defined for unsigned types. The result depends
        // on the order of the five values.
        h = (h ^ v) * 1099511628211ULL;
    }
    // A hash that happens to be 0 is moved to 1, so an existing file never looks like a missing
    // one.
    return h != 0 ? h : 1;
}

// A non-zero argument says that the caller already holds the mutex. held_ records whether this
// object took it, so the destructor undoes just that, even if threads_available changes in
// between.
SsslCacheLock::SsslCacheLock(unsigned char locked) : held_(locked == 0 && threads_available) {
    if (held_) ThrMtxLock(&sssl_hdl_cache_mtx);
}

SsslCacheLock::~SsslCacheLock() {
    if (held_) ThrMtxUnlock(&sssl_hdl_cache_mtx);
}

// Builds a record that no credential refers to yet, with a use count of 0. The caller installs it
// in a list entry or deletes it. On any error *context stays NULL and *fallback_used is 0.
int VunISSLCreateCTX(const KELMSSL_CTX_FUNCS* ops, const char* pse, const char* fallback_pse, int role,
                     const char* ciphersuites, int cache_size, int cache_lifetime, const SSSL_ALPN_LIST* alpn,
                     unsigned char* fallback_used, SSSL_CTX_REC** context) {
    *fallback_used = 0;
    *context = nullptr;
    // Zeroed memory gives NULL pointers and a zero count, which lets the error path delete the
    // record whichever step failed.
    auto* ctx = static_cast<SSSL_CTX_REC*>(std::calloc(1, sizeof(SSSL_CTX_REC)));
    if (ctx == nullptr) return SSSLERR_OUT_OF_MEMORY;
    ctx->ops = ops;
    ctx->role = role;
    ctx->cache_size = cache_size;
    ctx->cache_lifetime = cache_lifetime;
    ctx->created = std::time(nullptr);
    int rc = alpn == nullptr || CopyAlpn(*alpn, &ctx->alpn) ? VUN_O_K : SSSLERR_OUT_OF_MEMORY;
    if (rc == 0 && ciphersuites != nullptr && (ctx->ciphersuites = Dup(ciphersuites)) == nullptr) {
        rc = SSSLERR_OUT_OF_MEMORY;
    }
    if (rc == 0) {
        // The library gets the record's own copies of the cipher suites and the ALPN list, so
        // those copies come first. An empty list is passed as NULL.
        rc = ops->create(role, pse, fallback_pse, ctx->ciphersuites, cache_size, cache_lifetime,
                         ctx->alpn.data != nullptr ? &ctx->alpn : nullptr, fallback_used, &ctx->library_ctx,
                         &ctx->protocol_flags, &ctx->ciphersuites_in_use);
    }
    // create has set *fallback_used by now, so the record carries the name of the PSE really
    // opened, and the stamp below belongs to that same file.
    if (rc == 0 && (ctx->pse_name = Dup(*fallback_used ? fallback_pse : pse)) == nullptr)
        rc = SSSLERR_OUT_OF_MEMORY;
    if (rc == 0) ctx->pse_stamp = VunISSLPseStamp(ctx->pse_name);
    if (rc == 0 && role != SSSL_ROLE_ANONYMOUS_CLIENT) {
        ops->check_cred_lifetime(ctx->library_ctx, role, ctx->pse_name);
    }
    if (rc != 0) {
        *fallback_used = 0;
        // Deleted as any record is: its library context is freed under the mutex.
        VunISSLDeleteCTX(&ctx, 0);
        return rc;
    }
    *context = ctx;
    return VUN_O_K;
}

// Clears the caller's pointer and frees the record whatever its count. A count above 0 is only
// traced as an error, so ordinary callers must first make sure that no session still uses the
// record.
int VunISSLDeleteCTX(SSSL_CTX_REC** context, unsigned char locked) {
    if (context == nullptr || *context == nullptr) return VUN_O_K;
    SsslCacheLock hold(locked);
    SSSL_CTX_REC* ctx = *context;
    *context = nullptr;
    if (ctx->ref_count != 0) {
        VunISSLErrLineA7("%.64s(): deleting SSL_CTX (cred \"%.250s\",refcount=%ld)\n", "VunISSLDeleteCTX",
                         OrNull(ctx->pse_name), static_cast<long>(ctx->ref_count));
    } else {
        VunISSLLineA7(3, "%.64s(): deleting SSL_CTX (cred \"%.250s\",refcount=%ld)\n", "VunISSLDeleteCTX",
                      OrNull(ctx->pse_name), 0L);
    }
    FreeRecordCredentials(ctx);
    return VUN_O_K;
}

// On success the caller owns one use of the context and gives it back with VunISSLReleaseCTX.
// Lookup and increment share one hold of the mutex; otherwise a reload could retire and free the
// context between them.
int VunISSLUseCTXbyCredHdl(SSSL_CRED_ENTRY* cred, SSSL_CTX_REC** context) {
    *context = nullptr;
    if (VunISSLCheckCredHdl(cred) != 0) return SSSLERR_BAD_CRED_HDL;
    SsslCacheLock hold;
    if (cred->context == nullptr) return SSSLERR_BAD_CRED_HDL;
    ++cred->context->ref_count;
    *context = cred->context;
    return VUN_O_K;
}

// The mutex is needed because VunISSLModifyCacheByCredHdl may change the lifetime of a context in
// use.
int VunISSLContextLifetime(const SSSL_CTX_REC* context) {
    SsslCacheLock hold;
    return context->cache_lifetime;
}

bool VunISSLContextAsksAlpn(const SSSL_CTX_REC* context) {
    if (context == nullptr) return false;
    SsslCacheLock hold;
    return context->alpn.data != nullptr;
}

// Adds a use to a record that the caller already keeps alive, for instance through a use of its
// own.
void VunISSLUseCTXwithMTX(SSSL_CTX_REC* context) {
    if (context == nullptr) return;
    SsslCacheLock hold;
    ++context->ref_count;
}

// Gives back one use. A record still installed in a credential stays at count 0; a retired one is
// freed there. If a session and a running reload both hold a retired context, its count goes from
// 2 to 1 when the reload ends and to 0 when the session lets go, which frees it.
int VunISSLReleaseCTX(SSSL_CTX_REC** context, unsigned char locked) {
    if (context == nullptr || *context == nullptr) return VUN_O_K;
    SsslCacheLock hold(locked);
    SSSL_CTX_REC* ctx = *context;
    *context = nullptr;
    // Decrementing here would wrap or go negative and keep a retired record from being freed.
    if (ctx->ref_count == 0) {
        VunISSLErrLineA7("%.64s(): ref_count==0! for cred \"%.250s\"!\n", "VunISSLReleaseCTX",
                         OrNull(ctx->pse_name));
    } else {
        --ctx->ref_count;
    }
    if (ctx->ref_count == 0 && ctx->retired_link != nullptr) {
        if (!Unretire(ctx)) {
            VunISSLErrLineA7("%.64s(): didn't find free_list entry for cred \"%.250s\"!\n",
                             "VunISSLReleaseCTX", OrNull(ctx->pse_name));
        }
        // The argument 1 is needed because the mutex is already held, by this call or by its
        // caller.
        VunISSLDeleteCTX(&ctx, 1);
    }
    return VUN_O_K;
}

namespace {

// The index range of a role's credentials; the caller holds the mutex.
void CredRange(int role, int* first, int* end) {
    // The range is half-open. Anonymous clients share the client range, so a caller that needs one
    // of the two must also compare the entry's role. Three servers in a list of 10 give 7 to 10;
    // an unknown role gives an empty range.
    if (role == SSSL_ROLE_CLIENT || role == SSSL_ROLE_ANONYMOUS_CLIENT) {
        *first = 0;
        *end = client_cred_count;
    } else if (role == SSSL_ROLE_SERVER) {
        *first = sssl_cred_list_len - server_cred_count;
        *end = sssl_cred_list_len;
    } else {
        *first = *end = 0;
    }
}

}  // namespace

void VunISSLGetCredCountMTX(int role, int* first, int* end) {
    SsslCacheLock hold;
    CredRange(role, first, end);
}

// Adds an entry without looking for an existing one of the same name; VunISSLFindOrCreateCTX does
// that search. The returned pointer leads into the list itself. Entries do not move, so it stays
// usable until VunISSLCleanupCredsAndCTX clears them.
int VunISSLAddCredential(const KELMSSL_CTX_FUNCS* ops, const char* pse, const char* fallback_pse, int role,
                         const char* ciphersuites, int cache_size, int cache_lifetime,
                         unsigned char* fallback_used, SSSL_CRED_ENTRY** cred) {
    *fallback_used = 0;
    *cred = nullptr;
    VunISSLVerifyCTXCacheParams(role, &cache_size, &cache_lifetime);
    SSSL_CTX_REC* ctx = nullptr;
    int rc = VunISSLCreateCTX(ops, pse, fallback_pse, role, ciphersuites, cache_size, cache_lifetime, nullptr,
                              fallback_used, &ctx);
    if (rc != 0) {
        VunISSLErrLineA7("%s(): Error %.64s trying to create %.32s Credential\n        for \"%s\"\n",
                         "VunISSLAddCredential", NarrowCredentials(VunISSLErrorName(rc)).c_str(),
                         NarrowCredentials(VunISSLRoleName(static_cast<SSSL_ROLE_T>(role))).c_str(),
                         OrNull(pse));
        return rc;
    }
    // Both names are copied before the mutex is taken, which leaves a full list as the only way to
    // fail inside the block.
    char* name = Dup(pse);
    char* fallback = Dup(fallback_pse);
    if ((pse != nullptr && name == nullptr) || (fallback_pse != nullptr && fallback == nullptr)) {
        std::free(name);
        std::free(fallback);
        VunISSLDeleteCTX(&ctx, 0);
        return SSSLERR_OUT_OF_MEMORY;
    }
    {
        SsslCacheLock hold;
        // One slot always stays free: with a length of 10 the ninth credential fits (8 + 1 < 10)
        // and the tenth is refused.
        if (client_cred_count + server_cred_count + 1 < sssl_cred_list_len) {
            const int index =
                role == SSSL_ROLE_SERVER ? sssl_cred_list_len - server_cred_count - 1 : client_cred_count;
            SSSL_CRED_ENTRY& e = sssl_cred_list[index];
            e.context = ctx;
            e.pse_name = name;
            e.fallback_pse_name = fallback;
            e.role = role;
            e.has_fallback = fallback_pse != nullptr;
            e.fallback_in_use = *fallback_used;
            *cred = &e;
            // The count goes up last, after the entry is filled, and under the same hold, so a
            // reader using CredRange never meets a half-filled entry.
            ++(role == SSSL_ROLE_SERVER ? server_cred_count : client_cred_count);
            return VUN_O_K;
        }
    }
    VunISSLErrLineA7("%.64s(): max. number of creds in use (ssl/cred_cache_size=%d)\n",
                     "VunISSLAddCredential", sssl_cred_list_len);
    std::free(name);
    std::free(fallback);
    *fallback_used = 0;
    // VunISSLDeleteCTX takes the mutex itself with the argument 0, so it runs after the block
    // above has released it.
    VunISSLDeleteCTX(&ctx, 0);
    return SSSLERR_OUT_OF_MEMORY;
}

int VunISSLFindOrCreateCTX(SSSL_HDL_DESC* hdl, const KELMSSL_CTX_FUNCS* ops, const char* pse, int role,
                           SSSL_CTX_REC** context) {
    *context = nullptr;
    if (role < SSSL_ROLE_CLIENT || role > SSSL_ROLE_ANONYMOUS_CLIENT) return SSSLERR_BAD_ROLE;
    SSSL_CRED_ENTRY* found = nullptr;
    {
        // Entries are read under the mutex: other threads add credentials.
        SsslCacheLock hold;
        int first = 0, end = 0;
        CredRange(role, &first, &end);
        for (int i = first; i < end && found == nullptr; ++i) {
            SSSL_CRED_ENTRY& e = sssl_cred_list[i];
            // The role test separates clients from anonymous clients, which lie in one range.
            if (e.role == role && e.pse_name != nullptr && pse != nullptr &&
                VunISSLCompareB7PseNames(e.pse_name, pse) == 0) {
                found = &e;
            }
        }
    }
    if (found == nullptr) {
        unsigned char fallback_used = 0;
        if (int rc = VunISSLAddCredential(ops, pse, nullptr, role, nullptr, -1, -1, &fallback_used, &found);
            rc != 0) {
            return rc;
        }
    }
    const int rc = VunISSLUseCTXbyCredHdl(found, context);
    if (rc == 0 && hdl != nullptr) hdl->cred_hdl = found;
    return rc;
}

// Reloads the entries whose name, or whose fallback name while the fallback is in use, matches
// pse; a non-zero all takes each entry with a context. *count receives the number really reloaded.
int VunISSLReloadCredential(const char* pse, int method, unsigned char all, int* count) {
    *count = 0;
    // The concerned entries are chosen under the mutex; the reloads run
    // outside it, as they call the library.
    std::vector<SSSL_CRED_ENTRY*> concerned;
    {
        SsslCacheLock hold;
        for (int role : {SSSL_ROLE_SERVER, SSSL_ROLE_CLIENT}) {
            int first = 0, end = 0;
            CredRange(role, &first, &end);
            for (int i = first; i < end; ++i) {
                const SSSL_CRED_ENTRY& e = sssl_cred_list[i];
                if (e.context == nullptr) continue;
                const bool named =
                    pse != nullptr &&
                    ((e.pse_name != nullptr && VunISSLCompareB7PseNames(e.pse_name, pse) == 0) ||
                     (e.fallback_in_use && e.fallback_pse_name != nullptr &&
                      VunISSLCompareB7PseNames(e.fallback_pse_name, pse) == 0));
                if (all || named) concerned.push_back(&sssl_cred_list[i]);
            }
        }
    }
    if (concerned.empty()) {
        VunISSLLineA7(2, "  VunSSL_Reload(): No active SSSL credential matches name \"%.256s\"\n",
                      OrNull(pse));
        return VUN_O_K;
    }
    const KELMSSL_FUNCS* table = fp_SSLwrap.load();
    if (table == nullptr) return SSSLERR_INIT_FIRST;
    int result = VUN_O_K;
    // A failure does not stop the loop. If the second of three fails, *count is 2 and the second
    // one's error is returned.
    for (SSSL_CRED_ENTRY* cred : concerned) {
        int reloaded = 0;
        const int rc = table->reload_cred_hdl(cred, method, nullptr, -1, -1, &reloaded);
        if (rc == 0 && reloaded != 0) ++*count;
        if (rc != 0 && result == 0) result = rc;
    }
    return result;
}

// Builds a new context from the old one's settings, swaps it in and retires the old one. Until the
// swap the credential keeps working with its old context, so a failed reload changes nothing in
// it.
int VunISSLReloadCredHdl(SSSL_CRED_ENTRY* cred, const char* pse, const char* fallback_pse,
                         const char* ciphersuites, int cache_size, int cache_lifetime,
                         unsigned char* fallback_used, int* reloaded) {
    *fallback_used = 0;
    *reloaded = 0;
    SSSL_CTX_REC* old = nullptr;
    if (int rc = VunISSLUseCTXbyCredHdl(cred, &old); rc != 0) return rc;
    // Negative numbers and a NULL cipher list mean that the old value is kept. The cipher text is
    // borrowed from old, which the use taken above keeps alive.
    if (cache_size < 0) cache_size = old->cache_size;
    if (cache_lifetime < 0) cache_lifetime = VunISSLContextLifetime(old);
    if (ciphersuites == nullptr) ciphersuites = old->ciphersuites;
    VunISSLVerifyCTXCacheParams(old->role, &cache_size, &cache_lifetime);
    // The old list is taken under the mutex: a credential parameter call
    // replaces it there while this reload runs.
    SSSL_ALPN_LIST alpn{};
    bool copied = false;
    {
        SsslCacheLock hold;
        copied = CopyAlpn(old->alpn, &alpn);
    }
    SSSL_CTX_REC* fresh = nullptr;
    int rc = copied ? VunISSLCreateCTX(old->ops, pse, fallback_pse, old->role, ciphersuites, cache_size,
                                       cache_lifetime, &alpn, fallback_used, &fresh)
                    : SSSLERR_OUT_OF_MEMORY;
    // VunISSLCreateCTX made its own copy, so this one is freed on success and on failure.
    std::free(alpn.data);
    if (rc != 0) {
        VunISSLReleaseCTX(&old, 0);
        return rc;
    }
    fresh->generation = old->generation + 1;
    SSSL_CTX_REC* replaced = nullptr;
    SSSL_CTX_REC* extra = nullptr;
    {
        SsslCacheLock hold;
        // Two reloads can start from the same context A. If the first installs B, the second finds
        // B here, not A. It then retires B, while A was already retired by the first. The extra
        // use keeps B alive for the flush below.
        replaced = cred->context;
        if (replaced != old) {
            // Another reload replaced it meanwhile: hold that one too.
            ++replaced->ref_count;
            extra = replaced;
        }
        cred->context = fresh;
        cred->fallback_in_use = *fallback_used;
        replaced->retired_link = sssl_ctx_free_list;
        sssl_ctx_free_list = replaced;
    }
    *reloaded = 1;
    // Client sessions are flushed by context, server sessions through the library's cache call
    // with size 0 and flush 1. Both need the replaced context, so they come before the releases.
    if (replaced->role != SSSL_ROLE_SERVER) {
        int flushed = 0;
        VunISSLFlushCacheByCTX(replaced, 0, &flushed);
        VunISSLLineA7(3, "%s(): flushed cli cache for cred \"%.250s\" (%d entries)\n", "VunISSLReloadCredHdl",
                      OrNull(replaced->pse_name), flushed);
    } else if (replaced->ops != nullptr) {
        VunISSLLineA7(3, "%s(): flushing srv cache for cred \"%.250s\"\n", "VunISSLReloadCredHdl",
                      OrNull(replaced->pse_name));
        int before = 0, after = 0;
        replaced->ops->modify_cache(replaced->library_ctx, replaced->role, 0, 1, &before, &after);
        VunISSLLineA7(3, "  %.64s(%.10s,%p,\"%.256s\"): Cache max/before/now = %d/%d/%d\n",
                      "VunISSLReloadCredHdl",
                      NarrowCredentials(VunISSLRoleAbbrev(static_cast<SSSL_ROLE_T>(replaced->role))).c_str(),
                      static_cast<void*>(cred), OrNull(pse), replaced->cache_size, before, after);
    }
    // extra is NULL unless another reload came in between, which the release accepts. Without
    // sessions left, these calls free the retired contexts.
    VunISSLReleaseCTX(&extra, 0);
    VunISSLReleaseCTX(&old, 0);
    return VUN_O_K;
}

// Works on the context that is current at the call. A lifetime stored here is also picked up by a
// later reload that passes a negative one.
int VunISSLModifyCacheByCredHdl(SSSL_CRED_ENTRY* cred, unsigned char flush, int cache_size,
                                int cache_lifetime) {
    SSSL_CTX_REC* ctx = nullptr;
    if (int rc = VunISSLUseCTXbyCredHdl(cred, &ctx); rc != 0) return rc;
    VunISSLVerifyCTXCacheParams(ctx->role, &cache_size, &cache_lifetime);
    if (cache_lifetime > 0) {
        SsslCacheLock hold;
        ctx->cache_lifetime = cache_lifetime;
    }
    int before = 0, after = 0;
    ctx->ops->modify_cache(ctx->library_ctx, ctx->role, cache_size, flush, &before, &after);
    VunISSLLineA7(3, "  %.64s(%.10s,%p,\"%.256s\"): Cache max/before/now = %d/%d/%d\n",
                  "VunISSLModifyCacheByCredHdl",
                  NarrowCredentials(VunISSLRoleAbbrev(static_cast<SSSL_ROLE_T>(ctx->role))).c_str(),
                  static_cast<void*>(cred), OrNull(ctx->pse_name), ctx->cache_size, before, after);
    VunISSLReleaseCTX(&ctx, 0);
    return VUN_O_K;
}

// Frees all credentials and retired contexts without waiting for their uses to end, so no session
// may touch its context afterwards.
void VunISSLCleanupCredsAndCTX(unsigned char locked) {
    SsslCacheLock hold(locked);
    VunISSLFlushClientCache(1);
    // The whole list is walked, not just the two ranges. In an unused slot the pointers must be
    // NULL, which makes each step do nothing.
    for (int i = 0; sssl_cred_list != nullptr && i < sssl_cred_list_len; ++i) {
        SSSL_CRED_ENTRY& e = sssl_cred_list[i];
        VunISSLDeleteCTX(&e.context, 1);
        std::free(e.pse_name);
        std::free(e.fallback_pse_name);
        std::memset(static_cast<void*>(&e), 0, sizeof e);
    }
    client_cred_count = server_cred_count = 0;
    while (sssl_ctx_free_list != &end_of_ctx_free_list) {
        SSSL_CTX_REC* ctx = sssl_ctx_free_list;
        // The next link is read before the deletion, which clears and frees the record. The loop
        // stops at the end marker, which is static and must not be freed.
        sssl_ctx_free_list = ctx->retired_link;
        VunISSLDeleteCTX(&ctx, 1);
    }
}
