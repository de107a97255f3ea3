// The client session cache. An entry that leaves the cache while sessions
// hold it waits on the release queue and is freed by its last release; a
// flush frees only what nobody holds.
#include <cstdlib>
#include <cstring>
#include <string>

#include "tls/tls_names.h"
#include "tls/tls_session_cache.h"

// Keeps client TLS sessions in a linked list, most recently used first, so that a later connection
// to the same target can resume one. Adding or finding an entry gives the caller a counted
// reference, which goes back through VunISSLReleaseCacheEntry or VunISSLDeleteFromCache. The cache
// list, the release queue and the entry count are shared state worked on under SsslCacheLock, and
// an entry has one pair of links, so it sits in one of the two lists at a time. The same code
// clamps cache settings and times the sweep of a server context's own cache.
std::atomic<time_t> sssl_cache_test_now{0};
// Counts the cache list only; an entry waiting on the release queue has already been subtracted.
int sssl_cache_elems = 0;

namespace {

// Head and tail nodes of the two lists; never entries themselves.
SSSL_CACHE sssl_cache_start, sssl_cache_end;
SSSL_CACHE release_queue_start, release_queue_end;
// After a sweep this is the creation time of the oldest entry kept, plus 10. With a lifetime of
// 300 and an oldest entry from time 1000 it is 1010, so the first add after 1310 sweeps again.
time_t next_cache_cleanup = 0;

void InitList(SSSL_CACHE* head, SSSL_CACHE* tail) {
    head->next = tail;
    head->previous = nullptr;
    tail->previous = head;
    tail->next = nullptr;
}

// A head whose next is null has not been set up yet, so repeated calls leave filled lists alone.
// Calls come with the mutex held and before the first walk of a list.
void EnsureLists() {
    if (sssl_cache_start.next == nullptr) InitList(&sssl_cache_start, &sssl_cache_end);
    if (release_queue_start.next == nullptr) InitList(&release_queue_start, &release_queue_end);
}

// Null links mean "in no list", which makes a second call harmless and lets Remove tell whether an
// entry is already queued.
void Unlink(SSSL_CACHE* e) {
    if (e->next == nullptr || e->previous == nullptr) return;
    e->previous->next = e->next;
    e->next->previous = e->previous;
    e->next = e->previous = nullptr;
}

// The entry must be in no list beforehand, or its old neighbours would keep pointing at it.
void PushFront(SSSL_CACHE* head, SSSL_CACHE* e) {
    e->next = head->next;
    e->previous = head;
    head->next->previous = e;
    head->next = e;
}

// The whole entry: its library session, context reference and texts.
void FreeEntry(SSSL_CACHE* e) {
    // The entry may still be on the release queue here, so it has to leave its list before the
    // memory goes.
    Unlink(e);
    if (e->free_session != nullptr && e->session != nullptr) e->free_session(e->session);
    VunISSLReleaseCTX(&e->context, 1);
    std::free(e->target_host);
    std::free(e->sni_name);
    std::free(e->ciphersuites);
    std::memset(static_cast<void*>(e), 0, sizeof *e);
    std::free(e);
}

// Takes the entry out of the cache; the caller holds the mutex.
void Remove(SSSL_CACHE* e) {
    // The flag keeps a second removal of the same entry from lowering the count twice.
    if (!e->removed) {
        Unlink(e);
        --sssl_cache_elems;
        e->removed = 1;
    }
    if (e->ref_count > 0) {
        // Null links show that the entry was only now taken out of the cache; one that is already
        // queued stays where it is.
        if (e->next == nullptr) PushFront(&release_queue_start, e);
    } else {
        FreeEntry(e);
    }
}

// Drops one reference; true when that freed the entry. The caller holds the mutex.
bool Release(SSSL_CACHE* e) {
    // An entry evicted while two callers hold it goes from 2 to 1 and stays queued, then from 1 to
    // 0 and is freed. One still in the cache survives at 0, ready for the next lookup.
    if (e->ref_count > 0) --e->ref_count;
    if (e->removed && e->ref_count == 0) {
        FreeEntry(e);
        return true;
    }
    return false;
}

// Equal byte for byte, or both absent: an empty text (no SNI asked for) is
// not the same request as none at all.
bool SameOptional(const char* a, uint64_t a_len, const char* b, uint64_t b_len) {
    if (a_len != b_len || (a == nullptr) != (b == nullptr)) return false;
    // The zero test comes first because both pointers may be null at this point, and memcmp must
    // not be given null.
    return a_len == 0 || std::memcmp(a, b, a_len) == 0;
}

size_t LengthSessionCache(const char* text) { return text != nullptr ? std::strlen(text) : 0; }

}  // namespace

time_t VunISSLCacheNow() {
    const time_t t = sssl_cache_test_now.load();
    return t != 0 ? t : std::time(nullptr);
}

int VunISSLVerifyCTXCacheParams(int role, int* size, int* lifetime) {
    // A zero in either value turns caching off, so both are set to zero and callers need to test
    // only one.
    if (*size == 0 || *lifetime == 0) {
        *size = *lifetime = 0;
        return VUN_O_K;
    }
    const bool server = role == SSSL_ROLE_SERVER;
    // Negative asks for the configured default, which is taken without clamping. Other values are
    // brought into 10 to 14400: 5 becomes 10 and 20000 becomes 14400.
    if (*lifetime < 0) {
        *lifetime = server ? sssl_server_cache_lifetime : sssl_client_cache_lifetime;
    } else if (*lifetime < 10) {
        *lifetime = 10;
    } else if (*lifetime > 14400) {
        *lifetime = 14400;
    }
    if (*size < 0) {
        *size = server ? sssl_server_cache_size : sssl_client_cache_size;
    } else if (server && *size > 1000000) {
        *size = 1000000;
    } else if (!server && *size > 5000) {
        *size = 5000;
    }
    return VUN_O_K;
}

void VunISSLFlushClientCache(unsigned char locked) {
    SsslCacheLock hold(locked);
    // The loop below ends because Remove takes the first entry out of this list even when it is
    // still held and only moves to the release queue.
    EnsureLists();
    while (sssl_cache_start.next != &sssl_cache_end) Remove(sssl_cache_start.next);
    sssl_cache_elems = 0;
    next_cache_cleanup = VunISSLCacheNow() + 10;
}

int VunISSLInitCache(int size) {
    VunISSLFlushClientCache(0);
    // A negative size empties the cache but keeps the present limit.
    if (size >= 0) sssl_client_cache_size = size;
    return VUN_O_K;
}

int VunISSLAddToCache(const VUN_UTF16* target, uint64_t target_length, const char* sni_name,
                      const char* ciphersuites, SSSL_CTX_REC* context, int auth_type, void* session,
                      SSSL_SESSION_FREE free_session, SSSL_CACHE** entry) {
    *entry = nullptr;
    // Success with a null entry means that nothing was stored, and the session has not been taken
    // over.
    if (sssl_client_cache_size == 0) return VUN_O_K;
    const time_t now = VunISSLCacheNow();
    const time_t limit = now - sssl_client_cache_lifetime;
    auto* e = static_cast<SSSL_CACHE*>(std::calloc(1, sizeof(SSSL_CACHE)));
    if (e == nullptr) return SSSLERR_OUT_OF_MEMORY;
    e->session = session;
    e->free_session = free_session;
    e->auth_type = auth_type;
    e->created = e->last_used = now;
    // This first reference belongs to the caller, so the entry outlives an eviction until it is
    // released.
    e->ref_count = 1;
    size_t n = 0;
    int rc = VunISSLCopyStringB7(u"VunISSLAddToCache", target, nullptr, target != nullptr ? target_length : 0,
                                 &e->target_host, &n);
    e->target_host_length = n;
    if (rc == 0 && sni_name != nullptr) {
        rc = VunISSLCopyStringB7(u"VunISSLAddToCache", nullptr, sni_name, 0, &e->sni_name, &n);
        e->sni_name_length = n;
    }
    if (rc == 0 && ciphersuites != nullptr) {
        rc = VunISSLCopyStringB7(u"VunISSLAddToCache", nullptr, ciphersuites, 0, &e->ciphersuites, &n);
        e->ciphersuites_length = n;
    }
    // The session is not freed on this path; it stays with the caller.
    if (rc != 0) {
        std::free(e->target_host);
        std::free(e->sni_name);
        std::free(e);
        return rc;
    }
    VunISSLUseCTXwithMTX(context);
    e->context = context;

    // Allocation and copying are finished by now, so the mutex is held only for the list work.
    SsslCacheLock hold;
    EnsureLists();
    if (next_cache_cleanup < limit) {
        int removed = 0;
        // Starts later than the creation time of entries made up to now, so that the first one
        // kept replaces it. If none is kept, the next mark becomes now + 20.
        time_t oldest = now + 10;
        for (SSSL_CACHE* c = sssl_cache_start.next; c != &sssl_cache_end;) {
            // Read before Remove, which may free the entry or relink it into the release queue.
            SSSL_CACHE* next = c->next;
            if (c->created <= limit) {
                Remove(c);
                ++removed;
            } else if (c->created < oldest) {
                oldest = c->created;
            }
            c = next;
        }
        next_cache_cleanup = oldest + 10;
        VunISSLLineA7(2, "  Client SSL cache cleanup: %d removed, %d still in cache (max %d)\n", removed,
                      sssl_cache_elems, sssl_client_cache_size);
    }
    // No search for an equal entry is made, so several may exist for one target; lookups meet the
    // newest or last used one first.
    PushFront(&sssl_cache_start, e);
    ++sssl_cache_elems;
    *entry = e;
    // The tail is the entry unused for longest, since hits move to the front. Requiring more than
    // one entry keeps the new one from being evicted by its own insertion.
    if (sssl_cache_elems > 1 && sssl_cache_elems > sssl_client_cache_size) Remove(sssl_cache_end.previous);
    return VUN_O_K;
}

int VunISSLUseSessionCache(const VUN_UTF16* target, uint64_t target_length, const char* sni_name,
                           const char* ciphersuites, SSSL_CTX_REC* context, int auth_type, void* connection,
                           SSSL_SESSION_COPY copy, SSSL_CACHE** entry) {
    *entry = nullptr;
    char* host = nullptr;
    size_t host_length = 0;
    // A target that cannot be copied counts as a miss: the caller gets no entry and makes a new
    // session.
    if (VunISSLCopyStringB7(u"VunISSLUseSessionCache", target, nullptr, target != nullptr ? target_length : 0,
                            &host, &host_length) != 0) {
        return VUN_O_K;
    }
    const uint64_t sni_length = LengthSessionCache(sni_name),
                   suites_length = LengthSessionCache(ciphersuites);
    const time_t now = VunISSLCacheNow();
    SSSL_CACHE* hit = nullptr;
    int cached = 0;
    {
        SsslCacheLock hold;
        EnsureLists();
        for (SSSL_CACHE* c = sssl_cache_start.next; c != &sssl_cache_end;) {
            SSSL_CACHE* next = c->next;
            // Lengths are compared before any text, and the host ignores case. Contexts need not
            // be the same object, only share the same library_ctx.
            const bool candidate = c->target_host_length == host_length && c->sni_name_length == sni_length &&
                                   c->ciphersuites_length == suites_length && c->auth_type == auth_type &&
                                   c->context != nullptr && context != nullptr &&
                                   c->context->library_ctx == context->library_ctx &&
                                   VunISSLstrncasecmp(c->target_host, host, host_length) == 0;
            if (!candidate) {
                c = next;
                continue;
            }
            // Only matching entries are tested for age here; other expired ones wait for the sweep
            // in VunISSLAddToCache.
            if (now > c->created + sssl_client_cache_lifetime) {
                Remove(c);  // expired: never handed out
                c = next;
                continue;
            }
            if (!SameOptional(c->sni_name, c->sni_name_length, sni_name, sni_length) ||
                !SameOptional(c->ciphersuites, c->ciphersuites_length, ciphersuites, suites_length)) {
                c = next;
                continue;
            }
            // A failed copy drops the entry and ends the search, so older matches are not tried.
            if (copy(connection, c->session) != 0) {
                VunISSLLineA7(3, "  %.64s(): CopySessionBySSL() failed\n", "VunISSLUseSessionCache");
                Remove(c);
                break;
            }
            // Counted before the mutex is released, so that a flush or eviction by another thread
            // queues the entry instead of freeing it.
            ++c->ref_count;
            c->last_used = now;
            Unlink(c);
            PushFront(&sssl_cache_start, c);
            hit = c;
            break;
        }
        cached = sssl_cache_elems;
    }
    std::free(host);
    *entry = hit;
    const bool anonymous =
        auth_type == SSSL_AUTH_NO_CLIENT_CERT || auth_type == SSSL_AUTH_ANON_SRVCERT_NO_VERIFY;
    VunISSLLineA7(3, "  %.64s(): %.32s %.32s session (%lu cached)\n", "VunISSLUseSessionCache",
                  hit != nullptr ? "Trying resume" : "Creating NEW", anonymous ? "anon-cli" : "cli",
                  static_cast<unsigned long>(cached));
    return VUN_O_K;
}

unsigned char VunISSLReleaseCacheEntry(SSSL_CACHE** entry, unsigned char locked) {
    if (entry == nullptr || *entry == nullptr) return 0;
    SsslCacheLock hold(locked);
    SSSL_CACHE* e = *entry;
    *entry = nullptr;
    return Release(e) ? 1 : 0;
}

int VunISSLDeleteFromCache(SSSL_CACHE** entry, unsigned char locked, unsigned char release) {
    if (entry == nullptr || *entry == nullptr || *entry == &sssl_cache_start) return VUN_O_K;
    SsslCacheLock hold(locked);
    SSSL_CACHE* e = *entry;
    *entry = nullptr;
    // The caller's reference goes first. If that freed the entry, which had been removed earlier,
    // it must not be touched again; otherwise Remove frees it or queues it for its other holders.
    if (release == 1 && Release(e)) return VUN_O_K;
    Remove(e);
    return VUN_O_K;
}

int VunISSLFlushCacheByCTX(SSSL_CTX_REC* context, unsigned char locked, int* count) {
    int n = 0;
    {
        SsslCacheLock hold(locked);
        EnsureLists();
        for (SSSL_CACHE* c = sssl_cache_start.next; c != &sssl_cache_end;) {
            SSSL_CACHE* next = c->next;
            // Matches the context object itself, unlike the lookup, which accepts any context with
            // the same library_ctx.
            if (c->context == context) {
                Remove(c);
                ++n;
            }
            c = next;
        }
    }
    if (count != nullptr) *count = n;
    return VUN_O_K;
}

int VunISSLReleaseQueueLength() {
    SsslCacheLock hold;
    EnsureLists();
    int n = 0;
    for (SSSL_CACHE* c = release_queue_start.next; c != &release_queue_end; c = c->next) ++n;
    return n;
}

int VunISSLServerCacheExpiration(SSSL_CTX_REC* context, unsigned char force) {
    if (context == nullptr || context->cache_size == 0) return VUN_O_K;
    const time_t now = VunISSLCacheNow();
    bool due = false;
    {
        SsslCacheLock hold;
        if (!force && now < context->next_server_sweep) return VUN_O_K;
        // A tenth of the lifetime, kept within 20 to 120: a lifetime of 100 gives 20, 600 gives 60
        // and 14400 gives 120.
        int period = context->cache_lifetime / 10;
        if (period < 20) period = 20;
        if (period > 120) period = 120;
        // The very first call only schedules.
        due = context->next_server_sweep > 0;
        // Moved on under the mutex before the sweep runs, so that other threads arriving meanwhile
        // find it not yet due.
        context->next_server_sweep = now + period;
    }
    const KELMSSL_FUNCS* table = fp_SSLwrap.load();
    if (!due || table == nullptr) return VUN_O_K;
    VunISSLLineA7(3, "  %.64s(): Calling ServerCacheCleanup() (lifetime=%lu)\n",
                  "VunISSLServerCacheExpiration", static_cast<unsigned long>(sssl_server_cache_lifetime));
    int before = 0, after = 0;
    table->server_cache_cleanup(context, now, &before, &after);
    if (ct_level >= 3) {
        std::string role;
        for (const VUN_UTF16* p = VunISSLRoleAbbrev(static_cast<SSSL_ROLE_T>(context->role)); *p != 0; ++p) {
            role.push_back(static_cast<char>(*p));
        }
        VunISSLLineA7(3, "  %.64s(%.10s,\"%.256s\"): Cache max/before/now = %d/%d/%d\n",
                      "VunISSLServerCacheExpiration", role.c_str(),
                      context->pse_name != nullptr ? context->pse_name : "<NULL>", context->cache_size,
                      before, after);
    }
    return VUN_O_K;
}
