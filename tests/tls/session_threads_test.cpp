// Sessions on many threads at once: clients sharing the client cache against
// a threaded Python echo server, and servers sharing their credential's
// session cache against s_clients that reconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "process/thr.h"
#include "session_support.h"
#include "tls/tls_binding.h"
#include "tls/tls_internal.h"
#include "tls/tls_session.h"

using namespace tlstest;
using vctest::P;
using vctest::Process;

namespace {

TEST(TlsSessionThreads, ClientsAgainstAnEchoServer) {
    ThrProcInit();  // as the library's load does: the layer's mutexes lock from then on
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    Process peer;
    ASSERT_TRUE(peer.Start({vctest::Python(), std::string(VUN_SOURCE_DIR) + "/tests/tls/tls_test_peers.py",
                            "echo-server", P("server.chain.pem"), P("server.key")}));
    ASSERT_TRUE(peer.WaitFor("\n", 60000));
    const int port = std::atoi(peer.output.c_str() + peer.output.find("port ") + 5);
    ASSERT_GT(port, 0);
    // A full handshake ends at the client before the server has stored its
    // session (the server's Finished comes last), so a session another thread
    // has just cached may still be unknown to the server and cost a full
    // handshake. Once every first session has echoed its data the server holds
    // all of them: from then on every session resumes, also when the threads
    // take the same entry at once, and again when they come back to it.
    constexpr int kThreads = 8, kSessionsEach = 3;
    std::atomic<int> ok{0}, resumed_later{0};
    std::barrier first_sessions_done(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSessionsEach; ++i) {
                if (i == 1) first_sessions_done.arrive_and_wait();
                const int fd = vctest::ConnectLoopback(port);
                SSSL_HDL h = nullptr;
                if (VunSSLSessionInit(&h, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT) != 0) {
                    close(fd);
                    continue;
                }
                SI_SOCK s = Sock(fd);
                int rc = VunSSLSetSiSock(h, &s);
                if (rc == 0) rc = VunSSLSetTargetHostname(h, u"localhost");
                if (rc == 0) rc = DriveStartNB(h, fd, 60000);
                const std::string data = RandomBytes(65536 + t * 100 + i, static_cast<unsigned>(t * 10 + i));
                if (rc == 0) rc = WriteAllNB(h, fd, data, 60000);
                int read_rc = 0;
                const std::string back = rc == 0 ? ReadNB(h, fd, data.size(), &read_rc, 60000) : "";
                unsigned char was_resumed = 0;
                VunSSLIsSessionResumed(h, &was_resumed);
                if (rc == 0 && back == data) ++ok;
                if (i > 0 && was_resumed) ++resumed_later;
                VunSSLSessionDone(&h);
                close(fd);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ok, kThreads * kSessionsEach);
    EXPECT_EQ(resumed_later, kThreads * (kSessionsEach - 1));
    EXPECT_EQ(VunISSLLiveHdlCount(), 0u);
}

// Clients that finish their handshakes and read their ALPN result while
// another thread replaces the ALPN list of their credential: whether the
// context asks for ALPN is read under the mutex the change takes
// (ThreadSanitizer watches).
TEST(TlsSessionThreads, AlpnResultsWhileTheCredentialListChanges) {
    ThrProcInit();
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    Process peer;
    ASSERT_TRUE(peer.Start({vctest::Python(), std::string(VUN_SOURCE_DIR) + "/tests/tls/tls_test_peers.py",
                            "echo-server", P("server.chain.pem"), P("server.key")}));
    ASSERT_TRUE(peer.WaitFor("\n", 60000));
    const int port = std::atoi(peer.output.c_str() + peer.output.find("port ") + 5);
    ASSERT_GT(port, 0);
    SSSL_CRED_ENTRY* cred = kelmssl_default_cred(SSSL_ROLE_CLIENT);
    ASSERT_NE(cred, nullptr);
    std::atomic<bool> stop{false};
    std::thread changer([&stop, cred] {
        for (int i = 0; !stop.load(); ++i)
            EXPECT_EQ(
                VunSSLSetCredParam(cred, SSSL_CPARAM_TLSEXT_ALPN_LIST, 0, i % 2 ? u"h2:http/1.1" : u"x-one"),
                0);
    });
    constexpr int kThreads = 4, kSessionsEach = 3;
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&ok, port] {
            for (int i = 0; i < kSessionsEach; ++i) {
                const int fd = vctest::ConnectLoopback(port);
                SSSL_HDL h = nullptr;
                if (VunSSLSessionInit(&h, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT) != 0) {
                    close(fd);
                    continue;
                }
                SI_SOCK s = Sock(fd);
                int rc = VunSSLSetSiSock(h, &s);
                if (rc == 0) rc = VunSSLSetTargetHostname(h, u"localhost");
                if (rc == 0) rc = DriveStartNB(h, fd, 60000);
                // Read again and again, so that the reads meet the changes.
                for (int r = 0; rc == 0 && r < 200; ++r) {
                    char result[64];
                    int length = sizeof result;
                    rc = VunSSLGetSessionParam(h, SSSL_SPARAM_TLSEXT_ALPN_RESULT, &length, result);
                }
                if (rc == 0) ++ok;
                VunSSLSessionDone(&h);
                close(fd);
            }
        });
    }
    for (std::thread& t : clients) t.join();
    stop = true;
    changer.join();
    EXPECT_EQ(ok, kThreads * kSessionsEach);
    EXPECT_EQ(VunISSLLiveHdlCount(), 0u);
}

// Clients deciding their server name while another thread replaces and
// flushes the block list: the list is asked for under its mutex.
TEST(TlsSessionThreads, ServerNamesWhileTheBlockListChanges) {
    ThrProcInit();
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    std::atomic<bool> stop{false};
    std::thread changer([&stop] {
        for (int i = 0; !stop.load(); ++i) {
            if (i % 2 == 0) {
                EXPECT_EQ(
                    VunSSLSetParam(SSSL_GPARAM_REPLACE_SNI_BLOCKLIST, 0, u"name.invalid,*.blocked.test"), 0);
            } else {
                EXPECT_EQ(VunSSLSetParam(SSSL_GPARAM_FLUSH_SNI_BLOCKLIST, 0, nullptr), 0);
            }
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> blocked{0}, kept{0};
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&blocked, &kept] {
            for (int i = 0; i < 50; ++i) {
                SSSL_HDL h = nullptr;
                ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
                EXPECT_EQ(VunSSLSetTargetHostname(h, u"peer.test"), 0);
                EXPECT_EQ(VunSSLSetSessionParam(h, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, u"name.invalid"), 0);
                EXPECT_EQ(kelmssl_automagic_clientSNI(D(h)), 0);
                const char* held = TlsBindingRecord(D(h))->sni_hostname;
                if (held == nullptr) {
                    ++blocked;
                } else {
                    EXPECT_STREQ(held, "name.invalid");
                    ++kept;
                }
                VunSSLSessionDone(&h);
            }
        });
    }
    for (std::thread& t : clients) t.join();
    stop = true;
    changer.join();
    EXPECT_EQ(blocked + kept, 200);
    EXPECT_EQ(VunSSLSetParam(SSSL_GPARAM_FLUSH_SNI_BLOCKLIST, 0, nullptr), 0);
}

TEST(TlsSessionThreads, ServersAgainstReconnectingClients) {
    ThrProcInit();
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    int port = 0;
    const int lfd = vctest::ListenLoopback(&port);
    ASSERT_GE(lfd, 0);
    constexpr int kClients = 8, kConnectionsEach = 6;  // s_client -reconnect connects six times
    std::vector<Process> clients(kClients);
    for (Process& c : clients) {
        ASSERT_TRUE(c.Start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                             "-reconnect", "-no_ticket", "-CAfile", P("root.crt")}));
    }
    std::atomic<int> left{kClients * kConnectionsEach}, ok{0}, resumed{0}, ended{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([&] {
            while (left-- > 0) {
                const int fd = vctest::AcceptWithin(lfd, 60000);
                if (fd < 0) break;
                SSSL_HDL h = nullptr;
                if (VunSSLSessionInit(&h, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT) == 0) {
                    SI_SOCK s = Sock(fd);
                    if (VunSSLSetSiSock(h, &s) == 0 && DriveStartNB(h, fd, 60000) == 0) {
                        ++ok;
                        unsigned char was_resumed = 0;
                        VunSSLIsSessionResumed(h, &was_resumed);
                        if (was_resumed) ++resumed;
                    }
                    VunSSLSessionDone(&h);
                }
                close(fd);
            }
            ++ended;
        });
    }
    // The caller changes the servers' cache lifetime meanwhile; each full
    // handshake gives its session the lifetime of the moment.
    SSSL_CRED_ENTRY* cred = kelmssl_default_cred(SSSL_ROLE_SERVER);
    for (int i = 0; i < 1000000 && ended < kClients; ++i) {
        EXPECT_EQ(VunSSLModifyCacheByCredHdl(cred, 0, -1, 1800 + i % 2), 0);
        std::this_thread::yield();
    }
    for (std::thread& t : threads) t.join();
    for (Process& c : clients) c.Finish();
    EXPECT_EQ(ok, kClients * kConnectionsEach);
    EXPECT_EQ(resumed, kClients * (kConnectionsEach - 1));
    close(lfd);
}

}  // namespace
