// Credentials, reloads, bundles and the client cache from 8 threads at once
// (run under ThreadSanitizer and AddressSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ctx_ops_double.h"
#include "process/thr.h"
#include "session_support.h"
#include "tls/tls_binding.h"
#include "tls/tls_session_cache.h"
#include "tls_test_support.h"

using tlstest::dummy_ctx_ops;
using tlstest::live_lib_ctx;

namespace {

void FreeSession(void* s) { delete static_cast<int*>(s); }
int CopySession(void* connection, void* session) {
    *static_cast<int*>(connection) = *static_cast<int*>(session);
    return 0;
}

TEST(TlsCredentialThreads, AddReloadBundleAndCacheAtOnce) {
    ThrProcInit();
    const int lib_before = live_lib_ctx;
    ASSERT_EQ(VunSSLInit(0, tlstest::StartRecord(), nullptr), 0);
    unsigned char used = 0;
    SSSL_CRED_ENTRY* shared = nullptr;
    ASSERT_EQ(VunISSLAddCredential(&dummy_ctx_ops, "shared.pse", nullptr, SSSL_ROLE_CLIENT, nullptr, -1, -1,
                                   &used, &shared),
              0);
    CRED_BUNDLE* bundle = nullptr;
    int match = 0;
    long lifetime = 0;
    ASSERT_EQ(VunISSLAddCredHdlToCredBundle(shared, u"", &bundle, &match, &lifetime), 0);

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, shared, bundle] {
            for (int i = 0; i < 20; ++i) {
                unsigned char fb = 0;
                SSSL_CRED_ENTRY* cred = nullptr;
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i) + ".pse";
                EXPECT_EQ(VunISSLAddCredential(&dummy_ctx_ops, name.c_str(), nullptr,
                                               i % 2 ? SSSL_ROLE_SERVER : SSSL_ROLE_CLIENT, nullptr, -1, -1,
                                               &fb, &cred),
                          0);
                int count = 0;
                if (i % 5 == 0) {
                    // Retires the context the other threads hold and cache with.
                    EXPECT_EQ(VunISSLReloadCredential("shared", SSSL_RELOAD_UNCONDITIONAL, 0, &count), 0);
                } else if (i % 5 == 2) {
                    // A reload takes the lifetime this changes.
                    EXPECT_EQ(VunISSLModifyCacheByCredHdl(shared, 0, -1, 600 + t), 0);
                }

                CRED_BUNDLE* holder = nullptr;
                EXPECT_EQ(VunISSLUseCredBundle(bundle, &holder), 0);
                SSSL_CRED_ENTRY* chosen = nullptr;
                int kind = 0;
                VunISSLGetServerCredFromBundle(holder, nullptr, &chosen, &kind);
                EXPECT_EQ(chosen, shared);
                VunISSLReleaseCredBundle(&holder, 0);

                SSSL_CTX_REC* ctx = nullptr;
                ASSERT_EQ(VunISSLUseCTXbyCredHdl(shared, &ctx), 0);
                SSSL_CACHE* entry = nullptr;
                const std::u16string host = u"host" + std::u16string(1, static_cast<char16_t>(u'a' + t));
                EXPECT_EQ(VunISSLAddToCache(host.c_str(), host.size(), nullptr, nullptr, ctx, 5, new int(i),
                                            FreeSession, &entry),
                          0);
                VunISSLReleaseCacheEntry(&entry, 0);
                int connection = 0;
                VunISSLUseSessionCache(host.c_str(), host.size(), nullptr, nullptr, ctx, 5, &connection,
                                       CopySession, &entry);
                VunISSLReleaseCacheEntry(&entry, 0);
                VunISSLReleaseCTX(&ctx, 0);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(client_cred_count + server_cred_count, 161);
    VunISSLReleaseCredBundle(&bundle, 1);
    // A retired context still held at the end is deleted by the clean-up.
    SSSL_CTX_REC* held = nullptr;
    ASSERT_EQ(VunISSLUseCTXbyCredHdl(shared, &held), 0);
    int count = 0;
    ASSERT_EQ(VunISSLReloadCredential("shared", SSSL_RELOAD_UNCONDITIONAL, 0, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(VunSSLDone(), 0);
    EXPECT_EQ(live_lib_ctx, lib_before);
}

// A reload copies the ALPN list of the context it replaces while callers set
// a new list on that context: the copy and the change meet under the mutex
// (ThreadSanitizer watches), and the list left is one of those set.
TEST(TlsCredentialThreads, ReloadsWhileTheAlpnListChanges) {
    ThrProcInit();
    tlstest::PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SSSL_CRED_ENTRY* cred = kelmssl_default_cred(SSSL_ROLE_SERVER);
    ASSERT_NE(cred, nullptr);
    ASSERT_EQ(VunSSLSetCredParam(cred, SSSL_CPARAM_TLSEXT_ALPN_LIST, 0, u"h2:http/1.1"), 0);
    // Setters go on until every reload has run, so that each reload meets them.
    std::atomic<int> reloading{3};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, cred, &reloading] {
            if (t % 2 == 0) {
                for (int i = 0; i < 8; ++i) {
                    unsigned char reloaded = 0;
                    EXPECT_EQ(
                        VunSSLReloadCredHdl(cred, SSSL_RELOAD_UNCONDITIONAL, nullptr, -1, -1, &reloaded), 0);
                    EXPECT_EQ(reloaded, 1);
                }
                --reloading;
                return;
            }
            for (int i = 0; reloading > 0; ++i) {
                EXPECT_EQ(VunSSLSetCredParam(cred, SSSL_CPARAM_TLSEXT_ALPN_LIST, 0,
                                             i % 2 ? u"h2:http/1.1" : u"x-one:x-two"),
                          0);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    SSSL_CTX_REC* ctx = nullptr;
    ASSERT_EQ(VunISSLUseCTXbyCredHdl(cred, &ctx), 0);
    EXPECT_EQ(ctx->alpn.count, 2);
    const std::string list(reinterpret_cast<const char*>(ctx->alpn.data), ctx->alpn.length);
    EXPECT_TRUE(list == std::string("h2\0http/1.1\0", 12) || list == std::string("x-one\0x-two\0", 12))
        << list;
    VunISSLReleaseCTX(&ctx, 0);
}

// The owner releases each bundle as soon as it has made it, while other
// threads offer that bundle to their sessions: a bundle is either taken
// (and kept until its holder lets go) or refused with -84, never read after
// it was freed (ThreadSanitizer and AddressSanitizer watch).
TEST(TlsCredentialThreads, BundlesUsedWhileTheirOwnerReleasesThem) {
    ThrProcInit();
    ASSERT_EQ(VunSSLInit(0, tlstest::StartRecord(), nullptr), 0);
    unsigned char used = 0;
    SSSL_CRED_ENTRY* cred = nullptr;
    ASSERT_EQ(VunISSLAddCredential(&dummy_ctx_ops, "b.pse", nullptr, SSSL_ROLE_SERVER, nullptr, -1, -1, &used,
                                   &cred),
              0);
    std::atomic<CRED_BUNDLE*> latest{nullptr};
    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t) {
        users.emplace_back([&] {
            while (!done) {
                CRED_BUNDLE* holder = nullptr;
                const int rc = VunISSLUseCredBundle(latest.load(), &holder);
                EXPECT_TRUE(rc == 0 || rc == SSSLERR_BAD_CRED_BUNDLE) << rc;
                if (holder == nullptr) continue;
                ++taken;
                SSSL_CRED_ENTRY* chosen = nullptr;
                int kind = 0;
                VunISSLGetServerCredFromBundle(holder, nullptr, &chosen, &kind);
                EXPECT_EQ(chosen, cred);
                VunISSLReleaseCredBundle(&holder, 0);
            }
        });
    }
    for (int i = 0; i < 3000 || taken == 0; ++i) {
        CRED_BUNDLE* bundle = nullptr;
        int match = 0;
        long lifetime = 0;
        ASSERT_EQ(VunISSLAddCredHdlToCredBundle(cred, u"", &bundle, &match, &lifetime), 0);
        latest = bundle;
        VunISSLReleaseCredBundle(&bundle, 1);
    }
    done = true;
    for (std::thread& t : users) t.join();
    EXPECT_EQ(VunSSLDone(), 0);
}

}  // namespace
