// The layer's start from 8 threads at once, and the library's trace callback
// on its callers' threads while the layer traces (run under ThreadSanitizer
// and AddressSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process/dlux.h"
#include "tls/tls_binding.h"
#include "tls/tls_credentials.h"
#include "tls/tls_trace.h"
#include "tls_test_support.h"
#include "vuncrypto_support.h"

namespace {

// Each of the eight threads calls VunSSLInit with the same parameters, then makes library calls
// and trace callbacks. The checks run after the joins, so they read the final state.
TEST(TlsBindingThreads, EightStartsLoadOnceAndTraceTogether) {
    const std::string server = vctest::P("server.pse"), client = vctest::P("client.pse"),
                      anon = vctest::P("anon.pse");
    const std::u16string s16(server.begin(), server.end()), c16(client.begin(), client.end()),
        a16(anon.begin(), anon.end());
    vunssl_init_params p = *tlstest::StartRecord();
    p.user_flags = 7;
    // The parameters hold bare pointers into s16, c16 and a16, so these strings must stay alive
    // and unchanged until the threads are joined.
    p.server_pse = reinterpret_cast<const VUN_UTF16*>(s16.c_str());
    p.client_pse = reinterpret_cast<const VUN_UTF16*>(c16.c_str());
    p.anonymous_pse = reinterpret_cast<const VUN_UTF16*>(a16.c_str());

    tlstest::LayerTrace trace(2);
    std::atomic<int> go{0};
    std::vector<int> results(8, 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // This is a start gate: each thread counts itself in and yields until the count
            // reaches 8, so the starts overlap instead of following thread creation.
            ++go;
            while (go.load() < 8) std::this_thread::yield();
            // Each thread writes only its own element, so the vector needs no lock. Elements begin
            // at 1, so a result that was never stored fails the check for 0.
            results[i] = VunSSLInit(1, &p, nullptr);
            // Library calls on this thread: the library traces through the
            // layer's callback while the layer writes its own lines.
            for (int n = 0; n < 5; ++n) {
                unsigned char fallback = 0;
                VC_SSL_CTX* ctx = nullptr;
                int flags = 0;
                const char* in_use = nullptr;
                if (kelmssl_Create_xSSL_CTX(SSSL_ROLE_CLIENT, client.c_str(), nullptr, nullptr, 0, 0, nullptr,
                                            &fallback, &ctx, &flags, &in_use) == 0) {
                    kelmssl_Free_xSSL_CTX(ctx);
                }
                // A direct call puts a known text in the trace, whatever the library itself
                // chooses to report.
                Farrowkit_Trace_Callback(2, "T", "here", "from a caller's thread");
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int rc : results) EXPECT_EQ(rc, 0);
    ASSERT_NE(kelmssl_lib.load(), nullptr);
    // Eight successful starts must leave one use of the loaded library, not eight.
    EXPECT_EQ(vun::dl::UseCount(kelmssl_lib.load()->handle), 1);
    int used = 0;
    // A filled slot is one with a context. Three PSEs were passed in, so a count above 3 would
    // mean that credentials were added more than once.
    for (int i = 0; i < sssl_cred_list_len; ++i) used += sssl_cred_list[i].context != nullptr ? 1 : 0;
    EXPECT_EQ(used, 3);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("FRK[VUNCRYPTO]: "), std::string::npos);
    EXPECT_NE(text.find("FRK[T]: from a caller's thread"), std::string::npos);
    EXPECT_EQ(VunSSLDone(), 0);
}

// The library's context creation, where a first caller waits up to two
// seconds for a second: callers let in together to make one default would
// meet there.
const KELMSSL_LIB_FUNCS* g_real_lib = nullptr;
std::atomic<int> g_creating{0};
std::atomic<int> g_most_creating{0};
// Records the highest number of callers inside at once, then forwards to the real function. If two
// overlap, the second gets now = 2, raises the maximum to 2 and ends the first one's wait.
int WaitingCtxNew(VC_SSL_CTX** ctx, int version_mask, int type) {
    const int now = ++g_creating;
    int most = g_most_creating.load();
    // A failed exchange reloads most, so the loop ends once this count is stored or another thread
    // has stored one at least as high.
    while (now > most && !g_most_creating.compare_exchange_weak(most, now)) {
    }
    for (int i = 0; i < 200 && now == 1 && g_creating.load() == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The call must go through the saved table: kelmssl_lib points to the table holding this
    // function, so using it would recurse.
    const int rc = g_real_lib->SSL_CTX_new(ctx, version_mask, type);
    --g_creating;
    return rc;
}

TEST(TlsBindingThreads, ADefaultAskedForByEightAtOnceIsMadeOnce) {
    const std::string server = vctest::P("server.pse"), client = vctest::P("client.pse");
    const std::u16string s16(server.begin(), server.end()), c16(client.begin(), client.end());
    vunssl_init_params p = *tlstest::StartRecord();
    p.user_flags = 8;  // no default credential at the start
    p.server_pse = reinterpret_cast<const VUN_UTF16*>(s16.c_str());
    p.client_pse = reinterpret_cast<const VUN_UTF16*>(c16.c_str());
    ASSERT_EQ(VunSSLInit(1, &p, nullptr), 0);
    KELMSSL_LIB_FUNCS waiting = *kelmssl_lib.load();
    waiting.SSL_CTX_new = WaitingCtxNew;
    // The table is swapped before any thread starts, so all of them see both pointers set.
    g_real_lib = kelmssl_lib.exchange(&waiting);
    std::atomic<int> go{0};
    std::vector<int> results(8, 1);
    std::vector<CRED_HDL> creds(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            ++go;
            while (go.load() < 8) std::this_thread::yield();
            results[i] = VunSSLCreateCredHdl(u"**DEFAULT**", SSSL_ROLE_CLIENT, nullptr, -1, -1, &creds[i]);
        });
    }
    for (std::thread& t : threads) t.join();
    // The waiting table is a local, so the real one goes back after the joins and before
    // VunSSLDone.
    kelmssl_lib = g_real_lib;
    // Zero would mean the replacement was never reached, and 2 or more that creations overlapped.
    EXPECT_EQ(g_most_creating.load(), 1);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(results[i], 0) << i;
        EXPECT_EQ(creds[i], creds[0]) << i;
    }
    EXPECT_NE(creds[0], nullptr);
    EXPECT_EQ(creds[0], kelmssl_default_cred(SSSL_ROLE_CLIENT));
    int used = 0;
    // Creations made one after another would still give a maximum of 1; counting filled slots
    // catches such duplicates.
    for (int i = 0; i < sssl_cred_list_len; ++i) used += sssl_cred_list[i].context != nullptr ? 1 : 0;
    EXPECT_EQ(used, 1);
    EXPECT_EQ(VunSSLDone(), 0);
}

}  // namespace
