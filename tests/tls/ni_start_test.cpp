// NI starts the TLS layer itself when nobody did: no start record, the
// cryptographic library beside the program (as it is installed beside
// libvunhux3.so) and the PSEs of KELMDIR. A program of its own, in a folder of
// its own with the library's copies, so that no other test started the layer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "child_run.h"
#include "ni/api/ni_calls.h"
#include "ni/ni_internal.h"
#include "ni/ni_tls.h"
#include "pse_folder.h"
#include "tls/ni_install.h"
#include "tls/tls_internal.h"
#include "tls_test_support.h"
#include "vuncrypto_support.h"

namespace {

using tlstest::PseFolder;
using tlstest::RunInChild;

// One client start to the echo peer, driven to its end, then one message
// each way: the start's result, or -100 when the message did not come back.
int StartAndEcho(int port) {
    NI_HDL h = NI_INVALID_HDL;
    const std::string service = std::to_string(port);
    const std::u16string wide(service.begin(), service.end());
    if (NiHandle(u"127.0.0.1", reinterpret_cast<const VUN_UTF16*>(wide.c_str()), 60000, &h) != 0) return -200;
    int state = 0;
    unsigned n = 0;
    int rc =
        NiSSLStartOnClientConn(h, u"localhost", nullptr, SSSL_AUTH_NO_CLIENT_CERT, nullptr, 60000, &state);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rc == NIETIMEOUT && std::chrono::steady_clock::now() < end)
        rc = (state & NI_SSL_WANT_WRITE) != 0 ? NiWriteWithSslState(h, nullptr, 0, 1, &n, &state)
                                              : NiReadWithSslState(h, nullptr, 0, 1, &n, &state);
    if (rc == 0) {
        unsigned char back[8] = {};
        if (NiWriteWithSslState(h, reinterpret_cast<const unsigned char*>("again"), 5, 60000, &n, &state) !=
                0 ||
            NiReadWithSslState(h, back, sizeof back, 60000, &n, &state) != 0 || n != 5 ||
            std::string(reinterpret_cast<char*>(back), 5) != "again")
            rc = -100;
    }
    NiCloseHandle(h);
    return rc;
}

// A start that finds no PSE fails and leaves the layer stopped; the next
// start calls the layer's start again and succeeds once the PSEs are there.
TEST(NiTlsLayerStart, FailedStartIsTriedAgainByTheNextStart) {
    vctest::Process peer;
    ASSERT_TRUE(peer.Start({"python3", std::string(VUN_SOURCE_DIR) + "/tests/peers/ni_tls_peer.py", "server",
                            vctest::P("server.chain.pem"), vctest::P("server.key"), "--conns", "2"}));
    ASSERT_TRUE(peer.WaitFor("\n", 60000)) << peer.output;
    const int port = std::atoi(peer.output.c_str());
    ASSERT_GT(port, 0) << peer.output;
    PseFolder folder;
    const auto r = RunInChild({{"KELMDIR", folder.dir()}}, 1, [&folder, port](std::string* s) {
        VunSSLInstallNiCalls();
        const int first = StartAndEcho(port);
        *s += "first=" + std::to_string(first) + (sssl_is_initialized ? " started" : " stopped");
        folder.Put("server.pse", "VUNSSLS.pse");
        folder.Put("client.pse", "VUNSSLC.pse");
        folder.Put("anon.pse", "VUNSSLA.pse");
        const int second = StartAndEcho(port);
        *s += " second=" + std::to_string(second) + (sssl_is_initialized ? " started" : " stopped");
        return second;
    });
    for (const char* pse : {"VUNSSLS.pse", "VUNSSLC.pse", "VUNSSLA.pse"}) folder.Own(pse);
    EXPECT_EQ(r.rc, 0) << r.summary << "\n" << r.trace;
    EXPECT_EQ(r.summary, "first=" + std::to_string(NiISSLtoNiErr(SSSLERR_PSE_NOT_EXISTING)) +
                             " stopped second=0 started")
        << r.trace;
    peer.Finish(60000);
    EXPECT_NE(peer.output.find("conn 2 frames 1 bytes 5 "), std::string::npos) << peer.output;
}

}  // namespace
