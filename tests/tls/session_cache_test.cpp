// The client session cache on the cache's own clock: order of use, lifetime,
// matching of requests, entries held by sessions across evictions and
// flushes, the rule for cache settings and the server sweeps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "ctx_ops_double.h"
#include "session_support.h"
#include "tls/tls_binding.h"
#include "tls/tls_session_cache.h"
#include "tls_test_support.h"

using tlstest::dummy_ctx_ops;
using tlstest::LayerTrace;
using tlstest::Narrow;

namespace {

std::atomic<int> live_sessions{0};

// A library session: its number; 99 cannot be copied.
void* NewSession(int n) {
    ++live_sessions;
    return new int(n);
}
void FreeSession(void* s) {
    --live_sessions;
    delete static_cast<int*>(s);
}
int CopySession(void* connection, void* session) {
    if (*static_cast<int*>(session) == 99) return -1;
    *static_cast<int*>(connection) = *static_cast<int*>(session);
    return 0;
}

class TlsSessionCache : public ::testing::Test {
protected:
    void SetUp() override {
        sssl_cache_test_now = 1000000;
        ASSERT_EQ(VunSSLInit(0, tlstest::StartRecord(), nullptr), 0);
        unsigned char used = 0;
        ASSERT_EQ(VunISSLAddCredential(&dummy_ctx_ops, "c.pse", nullptr, SSSL_ROLE_CLIENT, nullptr, -1, -1,
                                       &used, &cred_),
                  0);
        ctx_ = cred_->context;
    }
    void TearDown() override {
        EXPECT_EQ(VunSSLDone(), 0);
        sssl_cache_test_now = 0;
        sssl_client_cache_size = 500;
        sssl_client_cache_lifetime = 3600;
        EXPECT_EQ(live_sessions, 0);
    }

    // Adds a session for host (NULL: a session without target name) and lets
    // its creating session go.
    void Put(const char16_t* host, int n, const char* sni = nullptr, int auth = SSSL_AUTH_SRVCERT_NO_VERIFY,
             const char* suites = nullptr) {
        SSSL_CACHE* e = nullptr;
        ASSERT_EQ(
            VunISSLAddToCache(host, Length(host), sni, suites, ctx_, auth, NewSession(n), FreeSession, &e),
            0);
        VunISSLReleaseCacheEntry(&e, 0);
    }
    // The number of the session a lookup resumes, 0 for a miss; the entry is let go.
    int Get(const char16_t* host, const char* sni = nullptr, int auth = SSSL_AUTH_SRVCERT_NO_VERIFY,
            const char* suites = nullptr) {
        int connection = 0;
        SSSL_CACHE* e = nullptr;
        VunISSLUseSessionCache(host, Length(host), sni, suites, ctx_, auth, &connection, CopySession, &e);
        EXPECT_EQ(e != nullptr, connection != 0);
        VunISSLReleaseCacheEntry(&e, 0);
        return connection;
    }

    static size_t Length(const char16_t* host) {
        return host != nullptr ? std::char_traits<char16_t>::length(host) : 0;
    }

    SSSL_CRED_ENTRY* cred_ = nullptr;
    SSSL_CTX_REC* ctx_ = nullptr;
};

TEST_F(TlsSessionCache, SizeZeroCachesNothing) {
    VunISSLInitCache(0);
    SSSL_CACHE* e = reinterpret_cast<SSSL_CACHE*>(8);
    void* session = NewSession(1);
    EXPECT_EQ(VunISSLAddToCache(u"h", 1, nullptr, nullptr, ctx_, 5, session, FreeSession, &e), 0);
    EXPECT_EQ(e, nullptr);
    FreeSession(session);  // not taken
    EXPECT_EQ(Get(u"h"), 0);
    EXPECT_EQ(sssl_cache_elems, 0);
}

TEST_F(TlsSessionCache, EvictsTheLeastRecentlyUsed) {
    VunISSLInitCache(2);
    Put(u"a", 1);
    Put(u"b", 2);
    EXPECT_EQ(Get(u"a"), 1);  // a is now the most recently used
    Put(u"c", 3);
    EXPECT_EQ(sssl_cache_elems, 2);
    EXPECT_EQ(Get(u"b"), 0);
    EXPECT_EQ(Get(u"a"), 1);
    EXPECT_EQ(Get(u"c"), 3);
    // A size below 0 flushes and keeps the size.
    VunISSLInitCache(-1);
    EXPECT_EQ(sssl_cache_elems, 0);
    EXPECT_EQ(sssl_client_cache_size, 2);
}

TEST_F(TlsSessionCache, RequestsMatchOnlyLikeSessions) {
    constexpr int kAnon = SSSL_AUTH_ANON_SRVCERT_NO_VERIFY, kCli = SSSL_AUTH_SRVCERT_NO_VERIFY;
    Put(u"Host.Test", 1);
    Put(u"sni.test", 2, "a");
    Put(u"anon.test", 3, nullptr, kAnon);
    Put(u"cs.test", 4, nullptr, kCli, "HIGH");
    Put(u"plain.test", 5);
    Put(nullptr, 6);            // a session without target name
    Put(u"nosni.test", 7, "");  // SNI asked to stay unsent
    Put(u"nocs.test", 8, nullptr, kCli, "");
    struct Lookup {
        const char16_t* host;
        const char *sni, *suites;
        int auth, want;
    } lookups[] = {
        {u"host.TEST", nullptr, nullptr, kCli, 1},  // host case ignored
        {u"host.test", "a", nullptr, kCli, 0},
        {u"sni.test", nullptr, nullptr, kCli, 0},
        {u"sni.test", "b", nullptr, kCli, 0},
        {u"sni.test", "a", nullptr, kCli, 2},
        {u"anon.test", nullptr, nullptr, kCli, 0},
        {u"anon.test", nullptr, nullptr, kAnon, 3},
        {u"host.tes", nullptr, nullptr, kCli, 0},
        // The session's own cipher suites must be asked for byte for byte.
        {u"cs.test", nullptr, nullptr, kCli, 0},
        {u"cs.test", nullptr, "HIGI", kCli, 0},
        {u"cs.test", nullptr, "HIGH", kCli, 4},
        {u"plain.test", nullptr, "HIGH", kCli, 0},
        // An empty text is present: it matches only an empty text, never none.
        {u"nosni.test", nullptr, nullptr, kCli, 0},
        {u"nosni.test", "", nullptr, kCli, 7},
        {u"plain.test", "", nullptr, kCli, 0},
        {u"nocs.test", nullptr, nullptr, kCli, 0},
        {u"nocs.test", nullptr, "", kCli, 8},
        {u"plain.test", nullptr, "", kCli, 0},
        // No target name is the text "(Null)".
        {nullptr, nullptr, nullptr, kCli, 6},
        {u"(null)", nullptr, nullptr, kCli, 6},
    };
    for (const Lookup& l : lookups) {
        EXPECT_EQ(Get(l.host, l.sni, l.auth, l.suites), l.want)
            << Narrow(l.host) << " " << (l.sni != nullptr ? l.sni : "-") << " "
            << (l.suites != nullptr ? l.suites : "-") << " " << l.auth;
    }
    // Another credential's context is another library context.
    unsigned char used = 0;
    SSSL_CRED_ENTRY* other = nullptr;
    ASSERT_EQ(VunISSLAddCredential(&dummy_ctx_ops, "o.pse", nullptr, SSSL_ROLE_CLIENT, nullptr, -1, -1, &used,
                                   &other),
              0);
    std::swap(ctx_, other->context);
    EXPECT_EQ(Get(u"host.test"), 0);
    std::swap(ctx_, other->context);
}

TEST_F(TlsSessionCache, ExpiredEntriesAreNeverHandedOut) {
    sssl_client_cache_lifetime = 60;
    Put(u"old", 1);
    sssl_cache_test_now = sssl_cache_test_now + 30;
    Put(u"new", 2);
    sssl_cache_test_now = sssl_cache_test_now + 31;
    EXPECT_EQ(Get(u"old"), 0);
    EXPECT_EQ(sssl_cache_elems, 1);  // the lookup removed it
    EXPECT_EQ(Get(u"new"), 2);
    // An add sweeps once the oldest is more than 10 s past its time.
    sssl_cache_test_now = sssl_cache_test_now + 100;
    LayerTrace trace(2);
    Put(u"newer", 3);
    EXPECT_NE(trace.Text().find("Client SSL cache cleanup: 1 removed, 0 still in cache (max 500)"),
              std::string::npos)
        << trace.Text();
    EXPECT_EQ(sssl_cache_elems, 1);
}

// A failed copy costs the entry; its line and the lookup's are of level 3.
TEST_F(TlsSessionCache, AFailedCopyCostsTheEntry) {
    for (const int level : {2, 3}) {
        SCOPED_TRACE(level);
        Put(u"h", 99);
        LayerTrace trace(level);
        EXPECT_EQ(Get(u"h"), 0);
        EXPECT_EQ(sssl_cache_elems, 0);
        const std::string text = trace.Text();
        EXPECT_EQ(text.find("  VunISSLUseSessionCache(): CopySessionBySSL() failed\n") != std::string::npos,
                  level == 3)
            << text;
        EXPECT_EQ(text.find("  VunISSLUseSessionCache(): Creating NEW cli session (0 cached)\n") !=
                      std::string::npos,
                  level == 3)
            << text;
    }
}

// The target host counts with the length the session gives, not to its end.
TEST_F(TlsSessionCache, TheTargetCountsWithItsGivenLength) {
    SSSL_CACHE* e = nullptr;
    ASSERT_EQ(VunISSLAddToCache(u"host.test:1", 9, nullptr, nullptr, ctx_, SSSL_AUTH_SRVCERT_NO_VERIFY,
                                NewSession(7), FreeSession, &e),
              0);
    EXPECT_STREQ(e->target_host, "host.test");
    EXPECT_EQ(e->target_host_length, 9u);
    VunISSLReleaseCacheEntry(&e, 0);
    int connection = 0;
    VunISSLUseSessionCache(u"host.test:2", 9, nullptr, nullptr, ctx_, SSSL_AUTH_SRVCERT_NO_VERIFY,
                           &connection, CopySession, &e);
    EXPECT_EQ(connection, 7);
    VunISSLReleaseCacheEntry(&e, 0);
}

// A lookup passes over an expired entry of the request (removing it) to a
// younger one behind it; a copy that fails ends the walk without a hit,
// though a fitting entry is left behind it.
TEST_F(TlsSessionCache, TheWalkPastExpiredEntriesAndAFailedCopy) {
    sssl_client_cache_lifetime = 60;
    const time_t start = sssl_cache_test_now;
    Put(u"h", 1);
    sssl_cache_test_now = start - 30;  // made earlier, yet in front
    Put(u"h", 2);
    sssl_cache_test_now = start + 31;
    EXPECT_EQ(Get(u"h"), 1);
    EXPECT_EQ(sssl_cache_elems, 1);

    Put(u"h", 99);  // in front of 1; cannot be copied
    EXPECT_EQ(Get(u"h"), 0);
    EXPECT_EQ(sssl_cache_elems, 1);
    EXPECT_EQ(Get(u"h"), 1);
}

// Removing the entries of one context leaves those of others.
TEST_F(TlsSessionCache, FlushByContextTakesOnlyItsOwn) {
    unsigned char used = 0;
    SSSL_CRED_ENTRY* other = nullptr;
    ASSERT_EQ(VunISSLAddCredential(&dummy_ctx_ops, "o.pse", nullptr, SSSL_ROLE_CLIENT, nullptr, -1, -1, &used,
                                   &other),
              0);
    Put(u"a", 1);
    std::swap(ctx_, other->context);
    Put(u"b", 2);
    Put(u"c", 3);
    std::swap(ctx_, other->context);
    int flushed = -1;
    EXPECT_EQ(VunISSLFlushCacheByCTX(other->context, 0, &flushed), 0);
    EXPECT_EQ(flushed, 2);
    EXPECT_EQ(sssl_cache_elems, 1);
    EXPECT_EQ(live_sessions, 1);
    EXPECT_EQ(other->context->ref_count, 0);  // the entries gave their references back
    EXPECT_EQ(Get(u"a"), 1);
}

// Each lookup's level-3 line: hit or miss, and whether the request's
// authentication type is an anonymous client's.
TEST_F(TlsSessionCache, LookupLinesNameHitAndKind) {
    struct Row {
        int auth;
        bool cached;
        const char* line;
    } rows[] = {
        {SSSL_AUTH_NO_CLIENT_CERT, true,
         "VunISSLUseSessionCache(): Trying resume anon-cli session (1 cached)\n"},
        {SSSL_AUTH_NO_CLIENT_CERT, false,
         "VunISSLUseSessionCache(): Creating NEW anon-cli session (0 cached)\n"},
        {SSSL_AUTH_ANON_SRVCERT_NO_VERIFY, true,
         "VunISSLUseSessionCache(): Trying resume anon-cli session (1 cached)\n"},
        {SSSL_AUTH_USE_CLIENT_CERT, true, "VunISSLUseSessionCache(): Trying resume cli session (1 cached)\n"},
        {SSSL_AUTH_SRVCERT_NO_VERIFY, false,
         "VunISSLUseSessionCache(): Creating NEW cli session (0 cached)\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.auth) + (r.cached ? " cached" : ""));
        VunISSLInitCache(10);
        if (r.cached) Put(u"h", 1, nullptr, r.auth);
        LayerTrace trace(3);
        EXPECT_EQ(Get(u"h", nullptr, r.auth), r.cached ? 1 : 0);
        EXPECT_NE(trace.Text().find(r.line), std::string::npos) << trace.Text();
    }
}

// The lifetime at its edges: a lookup hands an entry out up to its last
// second; an add sweeps once the oldest entry has been expired for more than
// 10 s and removes what was created at or before the limit.
TEST_F(TlsSessionCache, LifetimeAtItsEdges) {
    sssl_client_cache_lifetime = 60;
    const time_t start = sssl_cache_test_now;  // the flush set the next sweep to start + 10
    Put(u"kept", 1);
    sssl_cache_test_now = start + 60;
    EXPECT_EQ(Get(u"kept"), 1);
    sssl_cache_test_now = start + 61;
    EXPECT_EQ(Get(u"kept"), 0);

    const time_t t = sssl_cache_test_now;
    VunISSLInitCache(500);  // the next sweep once the limit passes t + 10
    struct Step {
        time_t at;
        const char* line;  // nullptr: no line (no sweep, or one below the line's level)
        int level = 2;
    } steps[] = {
        {t, nullptr},
        {t + 11, nullptr},
        {t + 12, nullptr},
        {t + 70, nullptr},  // limit t + 10
        {t + 71,
         "Client SSL cache cleanup: 2 removed, 2 still in cache (max 500)\n"},  // t + 11 is at the limit
        {t + 82, nullptr},  // the next sweep once the limit passes t + 12 + 10
        {t + 83, "Client SSL cache cleanup: 1 removed, 3 still in cache (max 500)\n"},
        // A sweep that empties the cache (its line is of level 2) puts the
        // next one 20 s after it.
        {t + 1000, nullptr, 1},
        {t + 1080, nullptr},
        {t + 1081, "Client SSL cache cleanup: 1 removed, 1 still in cache (max 500)\n"},
    };
    int n = 10;
    for (const Step& s : steps) {
        SCOPED_TRACE(long(s.at - start));
        sssl_cache_test_now = s.at;
        LayerTrace trace(s.level);
        Put(u"x", n++);
        const std::string text = trace.Text();
        EXPECT_EQ(text.find("Client SSL cache cleanup: ") != std::string::npos, s.line != nullptr) << text;
        if (s.line != nullptr) {
            EXPECT_NE(text.find(s.line), std::string::npos) << text;
        }
    }
}

TEST_F(TlsSessionCache, HeldEntriesOutliveEvictionAndFlush) {
    VunISSLInitCache(1);
    SSSL_CACHE* held = nullptr;
    ASSERT_EQ(VunISSLAddToCache(u"a", 1, nullptr, nullptr, ctx_, 5, NewSession(1), FreeSession, &held), 0);
    Put(u"b", 2);  // evicts a, which its session still holds
    EXPECT_EQ(held->removed, 1);
    EXPECT_EQ(VunISSLReleaseQueueLength(), 1);
    EXPECT_EQ(Get(u"a"), 0);
    EXPECT_EQ(live_sessions, 2);
    EXPECT_EQ(VunISSLReleaseCacheEntry(&held, 0), 1);  // freed by its holder
    EXPECT_EQ(VunISSLReleaseQueueLength(), 0);
    EXPECT_EQ(live_sessions, 1);

    // A flush frees what nobody holds and leaves held entries to their holders.
    VunISSLInitCache(10);
    Put(u"c", 3);
    SSSL_CACHE* in_use = nullptr;
    int connection = 0;
    VunISSLUseSessionCache(u"c", 1, nullptr, nullptr, ctx_, SSSL_AUTH_SRVCERT_NO_VERIFY, &connection,
                           CopySession, &in_use);
    ASSERT_NE(in_use, nullptr);
    Put(u"d", 4);
    VunISSLFlushClientCache(0);
    EXPECT_EQ(sssl_cache_elems, 0);
    EXPECT_EQ(live_sessions, 1);
    EXPECT_EQ(VunISSLReleaseQueueLength(), 1);
    EXPECT_EQ(*static_cast<int*>(in_use->session), 3);  // still valid
    EXPECT_EQ(VunISSLReleaseCacheEntry(&in_use, 0), 1);
    EXPECT_EQ(live_sessions, 0);
    EXPECT_EQ(ctx_->ref_count, 0);  // every entry gave its context reference back
}

// A release too many leaves the count at 0, so a later holder's reference
// still keeps the entry through an eviction.
TEST_F(TlsSessionCache, AReleaseTooManyKeepsTheCountAtZero) {
    VunISSLInitCache(1);
    SSSL_CACHE* e = nullptr;
    ASSERT_EQ(VunISSLAddToCache(u"a", 1, nullptr, nullptr, ctx_, 5, NewSession(1), FreeSession, &e), 0);
    SSSL_CACHE* again = e;
    EXPECT_EQ(VunISSLReleaseCacheEntry(&e, 0), 0);
    EXPECT_EQ(VunISSLReleaseCacheEntry(&again, 0), 0);
    int connection = 0;
    SSSL_CACHE* held = nullptr;
    VunISSLUseSessionCache(u"a", 1, nullptr, nullptr, ctx_, 5, &connection, CopySession, &held);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->ref_count, 1);
    Put(u"b", 2);  // evicts a under its holder
    EXPECT_EQ(VunISSLReleaseQueueLength(), 1);
    EXPECT_EQ(*static_cast<int*>(held->session), 1);
    EXPECT_EQ(VunISSLReleaseCacheEntry(&held, 0), 1);
}

TEST_F(TlsSessionCache, DeletingWithAndWithoutTheCallersReference) {
    SSSL_CACHE* e = nullptr;
    ASSERT_EQ(VunISSLAddToCache(u"a", 1, nullptr, nullptr, ctx_, 5, NewSession(1), FreeSession, &e), 0);
    SSSL_CACHE* copy = e;
    EXPECT_EQ(VunISSLDeleteFromCache(&e, 0, 1), 0);  // a failed handshake: release and remove
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(live_sessions, 0);
    (void)copy;
    ASSERT_EQ(VunISSLAddToCache(u"b", 1, nullptr, nullptr, ctx_, 5, NewSession(2), FreeSession, &e), 0);
    SSSL_CACHE* mine = e;
    int flushed = 0;
    VunISSLFlushCacheByCTX(ctx_, 0, &flushed);
    EXPECT_EQ(flushed, 1);
    EXPECT_EQ(live_sessions, 1);
    VunISSLReleaseCacheEntry(&mine, 0);
    EXPECT_EQ(live_sessions, 0);
    SSSL_CACHE* none = nullptr;
    EXPECT_EQ(VunISSLDeleteFromCache(&none, 0, 1), 0);

    // A failed handshake on an entry another session holds still takes it out
    // of the cache; the other holder keeps it until its own release.
    Put(u"s", 3);
    SSSL_CACHE *first = nullptr, *second = nullptr;
    int connection = 0;
    VunISSLUseSessionCache(u"s", 1, nullptr, nullptr, ctx_, SSSL_AUTH_SRVCERT_NO_VERIFY, &connection,
                           CopySession, &first);
    VunISSLUseSessionCache(u"s", 1, nullptr, nullptr, ctx_, SSSL_AUTH_SRVCERT_NO_VERIFY, &connection,
                           CopySession, &second);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(VunISSLDeleteFromCache(&first, 0, 1), 0);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(sssl_cache_elems, 0);
    EXPECT_EQ(second->removed, 1);
    EXPECT_EQ(second->ref_count, 1);
    EXPECT_EQ(VunISSLReleaseQueueLength(), 1);
    EXPECT_EQ(Get(u"s"), 0);
    EXPECT_EQ(live_sessions, 1);
    EXPECT_EQ(VunISSLReleaseCacheEntry(&second, 0), 1);
    EXPECT_EQ(live_sessions, 0);
}

TEST(TlsCacheSettings, Normalised) {
    struct Case {
        int role, size, lifetime, want_size, want_lifetime;
    } cases[] = {
        {SSSL_ROLE_CLIENT, 9000, 5, 5000, 10},
        {SSSL_ROLE_SERVER, 20000, 20000, 20000, 14400},
        {SSSL_ROLE_SERVER, 2000000, 100, 1000000, 100},
        {SSSL_ROLE_CLIENT, 0, 100, 0, 0},
        {SSSL_ROLE_SERVER, 100, 0, 0, 0},
        {SSSL_ROLE_CLIENT, -1, -1, 500, 3600},
        {SSSL_ROLE_SERVER, -1, -1, 15000, 1800},
        {SSSL_ROLE_ANONYMOUS_CLIENT, 5000, 14400, 5000, 14400},
        {SSSL_ROLE_CLIENT, 5001, 14401, 5000, 14400},
        {SSSL_ROLE_CLIENT, 1, 9, 1, 10},
        {SSSL_ROLE_CLIENT, 1, 10, 1, 10},
        {SSSL_ROLE_SERVER, 1000001, 11, 1000000, 11},
        {SSSL_ROLE_SERVER, 1000000, 14400, 1000000, 14400},
        {SSSL_ROLE_SERVER, 5001, 1, 5001, 10},
        {SSSL_ROLE_ANONYMOUS_CLIENT, 5001, -1, 5000, 3600},
        {SSSL_ROLE_SERVER, 1, -5, 1, 1800},
    };
    for (const Case& c : cases) {
        int size = c.size, lifetime = c.lifetime;
        EXPECT_EQ(VunISSLVerifyCTXCacheParams(c.role, &size, &lifetime), 0);
        EXPECT_EQ(size, c.want_size) << c.role << " " << c.size << " " << c.lifetime;
        EXPECT_EQ(lifetime, c.want_lifetime) << c.role << " " << c.size << " " << c.lifetime;
    }
}

// The sweeps of a real server context holding the session of one real
// handshake: scheduled by the lifetime, and dropping what has expired.
TEST(TlsServerCacheSweep, ByLifetime) {
    struct Case {
        int lifetime, period;
    } cases[] = {{1800, 120}, {300, 30}, {100, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lifetime);
        tlstest::PkiLayer layer;
        ASSERT_EQ(layer.rc(), 0);
        SSSL_CRED_ENTRY* server = kelmssl_default_cred(SSSL_ROLE_SERVER);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(VunSSLModifyCacheByCredHdl(server, 0, -1, c.lifetime), 0);
        SSSL_CTX_REC* ctx = server->context;
        ASSERT_EQ(ctx->cache_lifetime, c.lifetime);
        const time_t now = time(nullptr);
        sssl_cache_test_now = now;
        {
            tlstest::SessionPair pair;  // its start schedules the first sweep
            ASSERT_TRUE(pair.Handshake());
        }
        EXPECT_EQ(ctx->next_server_sweep, now + c.period);
        LayerTrace trace(3);
        VunISSLServerCacheExpiration(ctx, 0);  // not yet due
        EXPECT_EQ(trace.Text().find("Calling ServerCacheCleanup()"), std::string::npos);
        sssl_cache_test_now = now + c.period;
        VunISSLServerCacheExpiration(ctx, 0);
        // The first line names the process-wide lifetime, not the context's.
        EXPECT_NE(trace.Text().find("  VunISSLServerCacheExpiration(): Calling ServerCacheCleanup() "
                                    "(lifetime=1800)\n"),
                  std::string::npos)
            << trace.Text();
        EXPECT_NE(trace.Text().find("  VunISSLServerCacheExpiration(srv,\"" + std::string(ctx->pse_name) +
                                    "\"): Cache max/before/now = 15000/1/1\n"),
                  std::string::npos)
            << trace.Text();
        // Past the session's lifetime the forced sweep drops it.
        sssl_cache_test_now = now + c.lifetime + 5;
        VunISSLServerCacheExpiration(ctx, 1);
        EXPECT_NE(trace.Text().find("Cache max/before/now = 15000/1/0"), std::string::npos) << trace.Text();
        const size_t sweeps = [&] {
            size_t n = 0;
            const std::string text = trace.Text();
            for (size_t at = 0; (at = text.find("Calling ServerCacheCleanup()", at)) != std::string::npos;
                 ++at)
                ++n;
            return n;
        }();
        EXPECT_EQ(sweeps, 2u);
        ctx->cache_size = 0;
        VunISSLServerCacheExpiration(ctx, 1);
        EXPECT_EQ(trace.Text().find("Cache max/before/now = 0/"), std::string::npos);
        sssl_cache_test_now = 0;
    }
}

// The period between server sweeps is a tenth of the context's lifetime, at
// least 20 s and at most 120 s; the first call only schedules, and no call
// before that time sweeps unless forced.
TEST(TlsServerCacheSweep, PeriodAtItsBounds) {
    struct Case {
        int lifetime, period;
    } cases[] = {{10, 20},    {199, 20},   {209, 20},   {210, 21},
                 {1190, 119}, {1209, 120}, {1219, 120}, {14400, 120}};
    sssl_cache_test_now = 5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lifetime);
        SSSL_CTX_REC ctx{};
        ctx.role = SSSL_ROLE_SERVER;
        ctx.cache_size = 7;
        ctx.cache_lifetime = c.lifetime;
        EXPECT_EQ(VunISSLServerCacheExpiration(&ctx, 0), 0);
        EXPECT_EQ(ctx.next_server_sweep, 5000 + c.period);
        sssl_cache_test_now = 5000 + c.period - 1;
        VunISSLServerCacheExpiration(&ctx, 0);
        EXPECT_EQ(ctx.next_server_sweep, 5000 + c.period);
        sssl_cache_test_now = 5000;
    }
    sssl_cache_test_now = 0;
}

// The first call only schedules, even when forced; the sweep's lines are
// of level 3.
TEST(TlsServerCacheSweep, TheFirstCallSchedulesOnly) {
    tlstest::PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SSSL_CTX_REC* ctx = kelmssl_default_cred(SSSL_ROLE_SERVER)->context;
    ASSERT_EQ(ctx->next_server_sweep, 0);
    sssl_cache_test_now = 7000;
    struct Call {
        int level;
        bool lines;
    } calls[] = {{3, false}, {2, false}, {3, true}};
    for (const Call& c : calls) {
        LayerTrace trace(c.level);
        VunISSLServerCacheExpiration(ctx, 1);
        const std::string text = trace.Text();
        EXPECT_EQ(ctx->next_server_sweep, 7000 + 120);
        EXPECT_EQ(text.find("Calling ServerCacheCleanup()") != std::string::npos, c.lines) << text;
        EXPECT_EQ(text.find("Cache max/before/now") != std::string::npos, c.lines) << text;
    }
    sssl_cache_test_now = 0;
}

// A context without a library context is swept without a library call:
// both counts stay -1.
TEST(TlsServerCacheSweep, AContextWithoutLibraryContext) {
    tlstest::PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SSSL_CTX_REC ctx{};
    ctx.role = SSSL_ROLE_SERVER;
    ctx.cache_size = 7;
    ctx.next_server_sweep = 1;
    for (int level : {1, 0}) {
        LayerTrace trace(level);
        VunISSLServerCacheExpiration(&ctx, 1);
        EXPECT_EQ(trace.Text().find("Huh? KelmSSL_ServerCacheCleanup() called with NULL ctx!\n") !=
                      std::string::npos,
                  level == 1)
            << trace.Text();
    }
    int before = 5, after = 5;
    EXPECT_EQ(fp_SSLwrap.load()->server_cache_cleanup(&ctx, time(nullptr), &before, &after), 0);
    EXPECT_EQ(before, -1);
    EXPECT_EQ(after, -1);
    EXPECT_EQ(fp_SSLwrap.load()->server_cache_cleanup(nullptr, time(nullptr), nullptr, nullptr), 0);
    // A real context: counted before and after, and a flush that works is not traced.
    LayerTrace trace(1);
    EXPECT_EQ(fp_SSLwrap.load()->server_cache_cleanup(kelmssl_default_cred(SSSL_ROLE_SERVER)->context,
                                                      time(nullptr), &before, &after),
              0);
    EXPECT_EQ(before, 0);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(trace.Text().find("ErrorStack"), std::string::npos) << trace.Text();
    EXPECT_EQ(trace.Text().find("failed"), std::string::npos) << trace.Text();
    // A flush the library refuses is traced; the counts are still taken and
    // the sweep still succeeds.
    KELMSSL_LIB_FUNCS odd = *TlsLib();
    odd.SSL_CTX_flush_session_cache = [](VC_SSL_CTX*, long) { return 0; };
    odd.th_last_error = [] { return 0x20000001; };
    const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
    before = after = 5;
    const int rc = fp_SSLwrap.load()->server_cache_cleanup(kelmssl_default_cred(SSSL_ROLE_SERVER)->context,
                                                           time(nullptr), &before, &after);
    kelmssl_lib = kept;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(before, 0);
    EXPECT_EQ(after, 0);
    EXPECT_NE(trace.Text().find("KelmSSL_ServerCacheCleanup: SSL_CTX_flush_session_cache() failed"),
              std::string::npos)
        << trace.Text();
}

}  // namespace
