// The layer's start from 8 threads at once, and the library's trace callback
// on its callers' threads while the layer traces (run under ThreadSanitizer
// and AddressSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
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

TEST(TlsBindingThreads, EightStartsLoadOnceAndTraceTogether) {
    const std::string server = vctest::P("server.pse"), client = vctest::P("client.pse"),
                      anon = vctest::P("anon.pse");
    const std::u16string s16(server.begin(), server.end()), c16(client.begin(), client.end()),
        a16(anon.begin(), anon.end());
    vunssl_init_params p = *tlstest::StartRecord();
    p.user_flags = 7;
    p.server_pse = reinterpret_cast<const VUN_UTF16*>(s16.c_str());
    p.client_pse = reinterpret_cast<const VUN_UTF16*>(c16.c_str());
    p.anonymous_pse = reinterpret_cast<const VUN_UTF16*>(a16.c_str());

    tlstest::LayerTrace trace(2);
    std::atomic<int> go{0};
    std::vector<int> results(8, 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            ++go;
            while (go.load() < 8) std::this_thread::yield();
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
                Farrowkit_Trace_Callback(2, "T", "here", "from a caller's thread");
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int rc : results) EXPECT_EQ(rc, 0);
    ASSERT_NE(kelmssl_lib.load(), nullptr);
    EXPECT_EQ(vun::dl::UseCount(kelmssl_lib.load()->handle), 1);
    int used = 0;
    for (int i = 0; i < sssl_cred_list_len; ++i) used += sssl_cred_list[i].context != nullptr ? 1 : 0;
    EXPECT_EQ(used, 3);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("FRK[VUNCRYPTO]: "), std::string::npos);
    EXPECT_NE(text.find("FRK[T]: from a caller's thread"), std::string::npos);
    EXPECT_EQ(VunSSLDone(), 0);
}

}  // namespace
