// TLS on NI handles from many threads at once: the first starts meet in
// NI's start of the layer, then plain and buffered handles carry framed
// messages across the record size to the NI-framed echo peer, one thread each.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ni/api/ni_calls.h"
#include "ni/buf/nibuf.h"
#include "ni/ni_tls.h"
#include "process/thr.h"
#include "session_support.h"
#include "tls/ni_install.h"

using namespace tlstest;
using vctest::P;
using vctest::Process;

namespace {

// One echo through a plain TLS handle: true when the same bytes came back.
bool PlainEcho(NI_HDL h, const std::string& data) {
    unsigned n = 0;
    int state = 0;
    if (NiWriteWithSslState(h, reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()), 60000, &n, &state) != 0)
        return false;
    std::string back(data.size(), '\0');
    // A single read has to deliver the whole message, since nothing loops over a partial one: a
    // smaller n fails the echo even if the bytes so far are right.
    return NiReadWithSslState(h, reinterpret_cast<unsigned char*>(back.data()), static_cast<int>(back.size()),
                              60000, &n, &state) == 0 &&
           n == data.size() && back == data;
}

// The buffered counterpart of PlainEcho: the message goes out in one NIBUFFER and comes back in
// another that NiBufReceive supplies, so this function has to free both.
bool BufferedEcho(NI_HDL h, const std::string& data) {
    NIBUFFER* out = nullptr;
    if (NiBufAlloc(&out, static_cast<int>(data.size()), nullptr) != 0) return false;
    std::memcpy(out->data, data.data(), data.size());
    out->len = static_cast<uint32_t>(data.size());
    const int src = NiBufSend(h, &out, 60000);
    // The send gets the address of the pointer; whatever it leaves there still belongs to this
    // function.
    if (out != nullptr) NiBufFree(&out);
    NIBUFFER* in = nullptr;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int rc = NIETIMEOUT;
    // Waits in slices of one second, for 60 seconds at most; only a timeout is tried again, and a
    // failed send skips the wait altogether.
    while (src == 0 && rc == NIETIMEOUT && std::chrono::steady_clock::now() < end)
        rc = NiBufReceive(h, &in, 1000);
    const bool same =
        rc == 0 && in != nullptr && std::string(reinterpret_cast<char*>(in->data), in->len) == data;
    NiBufFree(&in);
    return same;
}

TEST(NiTlsThreads, PlainAndBufferedHandlesAtOnce) {
    ThrProcInit();  // as the library's load does: the mutexes lock from then on
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    VunSSLInstallNiCalls();
    constexpr int kThreads = 8;
    Process peer;
    ASSERT_TRUE(
        peer.Start({vctest::Python(), std::string(VUN_SOURCE_DIR) + "/tests/peers/ni_tls_peer.py", "server",
                    P("server.chain.pem"), P("server.key"), "--conns", std::to_string(kThreads)}));
    ASSERT_TRUE(peer.WaitFor("\n", 60000)) << peer.output;
    const std::string port = std::to_string(std::atoi(peer.output.c_str()));
    const std::u16string service(port.begin(), port.end());
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it; everything else is
        // shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            const bool buffered = t % 2 == 0;
            const auto* svc = reinterpret_cast<const VUN_UTF16*>(service.c_str());
            NI_HDL h = NI_INVALID_HDL;
            if ((buffered ? NiBufHandle(u"127.0.0.1", svc, 60000, &h)
                          : NiHandle(u"127.0.0.1", svc, 60000, &h)) != 0)
                return;
            // An early return leaves ok below kThreads, which is how a failed connect reaches the
            // test's result.
            int rc;
            if (buffered) {
                rc = NiBufSSLStartOnClientConn(h, u"localhost", nullptr, SSSL_AUTH_NO_CLIENT_CERT, nullptr,
                                               60000);
                if (rc == NIETIMEOUT) rc = 0;  // the send and the receive drive it on
            } else {
                int state = 0;
                unsigned n = 0;
                rc = NiSSLStartOnClientConn(h, u"localhost", nullptr, SSSL_AUTH_NO_CLIENT_CERT, nullptr,
                                            60000, &state);
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                // Calls of length 0 carry no data and only move the handshake on, in the direction
                // that state last asked for.
                while (rc == NIETIMEOUT && std::chrono::steady_clock::now() < end)
                    rc = (state & NI_SSL_WANT_WRITE) != 0
                             ? NiWriteWithSslState(h, nullptr, 0, 1000, &n, &state)
                             : NiReadWithSslState(h, nullptr, 0, 1000, &n, &state);
            }
            bool all = rc == 0;
            // A TLS record holds at most 16384 bytes of plaintext, so these need one record, two
            // (16384 + 1) and three (2 * 16384 + 1280).
            for (int size : {1, 16385, 34048}) {
                const std::string data =
                    RandomBytes(static_cast<size_t>(size), static_cast<unsigned>(t * 3 + size));
                // After a failure the remaining sizes are skipped, but the handle is still closed
                // below.
                if (all) all = buffered ? BufferedEcho(h, data) : PlainEcho(h, data);
            }
            if (all) ++ok;
            NiCloseHandle(h);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ok, kThreads);
    peer.Finish(60000);
    // Each connection carried one frame per size, 1 + 16385 + 34048 = 50434 bytes; looking up each
    // number separately makes the order in which connections end irrelevant.
    for (int c = 1; c <= kThreads; ++c)
        EXPECT_NE(peer.output.find("conn " + std::to_string(c) + " frames 3 bytes 50434 "), std::string::npos)
            << peer.output;
}

}  // namespace
