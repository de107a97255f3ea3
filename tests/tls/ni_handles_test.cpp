// TLS sessions on NI handles against real peers: the NI-framed TLS peer of
// tests/peers (a Python ssl echo server and client) and openssl s_server.
// The starts and their handshake steps, framed messages through TLS, the
// name check, failures that break the handle, the close notification, and
// the buffered handles' starts as the message-server client makes them.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "child_run.h"
#include "ni/api/ni_calls.h"
#include "ni/buf/nibuf.h"
#include "ni/buf/nibuf_internal.h"
#include "ni/ni_internal.h"
#include "ni/ni_tls.h"
#include "ni/nisel.h"
#include "process/errinfo.h"
#include "process/trace_support.h"
#include "session_support.h"
#include "tls/ni_install.h"

namespace {

using tlstest::PkiLayer;
using tlstest::RandomBytes;
using tlstest::U;
using tlstest::W;
using vctest::P;

std::string A(const VUN_UTF16* s) {
    std::string out;
    for (; s != nullptr && *s != 0; ++s) out += static_cast<char>(*s);
    return out;
}

std::string Hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string PeerScript() { return std::string(VUN_SOURCE_DIR) + "/tests/peers/ni_tls_peer.py"; }

// The NI-framed TLS echo server with the certificate cert (its chain and
// key from the test PKI); its port, or 0.
int StartEchoPeer(vctest::Process* p, const std::string& cert, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"python3", PeerScript(), "server", P(cert + ".chain.pem"),
                                  P(cert + ".key")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!p->Start(argv) || !p->WaitFor("\n", 60000)) return 0;
    return std::atoi(p->output.c_str());
}

// Sends data as one message of the buffered handle h: NiBufSend's result.
// A buffer the send leaves with the caller is freed.
int SendBuffered(NI_HDL h, const std::string& data, int timeout) {
    NIBUFFER* b = nullptr;
    if (int rc = NiBufAlloc(&b, static_cast<int>(data.size()), nullptr); rc != 0) return rc;
    std::memcpy(b->data, data.data(), data.size());
    b->len = static_cast<uint32_t>(data.size());
    const int rc = NiBufSend(h, &b, timeout);
    if (b != nullptr) NiBufFree(&b);
    return rc;
}

// The peer's report of its connection 1, once it ended.
std::string PeerEnd(vctest::Process* p) {
    p->WaitFor("conn 1 ", 60000);
    p->Finish(60000);
    return p->output;
}

class NiTlsSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(layer_.rc(), 0);
        VunSSLInstallNiCalls();
    }

    NI_HDL connect(int port, bool buffered = false) {
        NI_HDL h = NI_INVALID_HDL;
        const std::u16string service = W(std::to_string(port));
        const int rc = buffered ? NiBufHandle(u"127.0.0.1", U(service), 60000, &h)
                                : NiHandle(u"127.0.0.1", U(service), 60000, &h);
        EXPECT_EQ(rc, 0);
        return h;
    }

    // The echo peer started with the certificate cert and a handle connected
    // to it, or NI_INVALID_HDL.
    NI_HDL toPeer(vctest::Process* peer, const std::string& cert, std::vector<std::string> extra = {},
                  bool buffered = false) {
        const int port = StartEchoPeer(peer, cert, std::move(extra));
        EXPECT_NE(port, 0) << peer->output;
        return port == 0 ? NI_INVALID_HDL : connect(port, buffered);
    }

    // Drives an unfinished handshake with steps of 1 ms and no data, writing
    // while the state asks for it, else reading: the last result.
    static int drive(NI_HDL h, int* state) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int rc = NIETIMEOUT;
        unsigned n = 0;
        while (rc == NIETIMEOUT && std::chrono::steady_clock::now() < end) {
            rc = (*state & NI_SSL_WANT_WRITE) != 0 ? NiWriteWithSslState(h, nullptr, 0, 1, &n, state)
                                                   : NiReadWithSslState(h, nullptr, 0, 1, &n, state);
        }
        return rc;
    }

    // A client start to the end of its handshake: the start's own result
    // first, then the drive's.
    static int startClient(NI_HDL h, const VUN_UTF16* match, int timeout, int* state) {
        int rc =
            NiSSLStartOnClientConn(h, u"localhost", match, SSSL_AUTH_NO_CLIENT_CERT, nullptr, timeout, state);
        if (rc == NIETIMEOUT) rc = drive(h, state);
        return rc;
    }

    // One message out and its echo back; what came back.
    static std::string echo(NI_HDL h, const std::string& data) {
        unsigned n = 0;
        int state = 0;
        EXPECT_EQ(NiWriteWithSslState(h, reinterpret_cast<const unsigned char*>(data.data()),
                                      static_cast<int>(data.size()), 60000, &n, &state),
                  0);
        EXPECT_EQ(n, data.size());
        EXPECT_EQ(state, NI_SSL_ACTIVE | NI_SSL_CONNECTED);
        std::string back(data.size() + 16, '\0');
        n = 0;
        EXPECT_EQ(NiReadWithSslState(h, reinterpret_cast<unsigned char*>(back.data()),
                                     static_cast<int>(back.size()), 60000, &n, &state),
                  0);
        back.resize(n);
        return back;
    }

    // A buffered handle whose client handshake waits for a peer that accepted
    // and never answers: the listening and the peer's descriptors, the handle.
    void silentHandshake(int* lfd, int* peer, NI_HDL* h) {
        int port = 0;
        *lfd = vctest::ListenLoopback(&port);
        ASSERT_GE(*lfd, 0);
        *h = connect(port, true);
        *peer = vctest::AcceptWithin(*lfd, 60000);
        ASSERT_GE(*peer, 0);
        ASSERT_EQ(NiBufSSLStartOnClientConn(*h, u"localhost", nullptr, 0, nullptr, 0), NIETIMEOUT);
    }

    PkiLayer layer_;
};

// The start gives 0 or NIETIMEOUT with the handshake's direction in the
// state; steps without data finish it (state 9); then messages of 1 B to
// 34048 B cross the record size both ways, the peer checking the framing;
// closing sends the close notification.
TEST_F(NiTlsSession, ClientHandshakeStepsAndFramedMessages) {
    vctest::Process peer;
    const NI_HDL h = toPeer(&peer, "server");
    ASSERT_NE(h, NI_INVALID_HDL);
    int state = -1;
    const int rc =
        NiSSLStartOnClientConn(h, u"localhost", nullptr, SSSL_AUTH_NO_CLIENT_CERT, nullptr, 0, &state);
    ASSERT_TRUE(rc == 0 || rc == NIETIMEOUT) << rc;
    if (rc == NIETIMEOUT) {
        EXPECT_TRUE(state == 0x03 || state == 0x05 || state == 0x07) << state;
        EXPECT_EQ(drive(h, &state), 0);
    }
    EXPECT_EQ(state, 0x09);
    int queried = -1;
    EXPECT_EQ(NiHdlGetSSLState(h, &queried), 0);
    EXPECT_EQ(queried, 0x09);
    std::string all;
    for (size_t size : {1u, 100u, 16379u, 16380u, 16381u, 16384u, 34048u}) {
        const std::string data = RandomBytes(size, static_cast<unsigned>(size));
        EXPECT_EQ(echo(h, data), data) << size;
        all += data;
    }
    EXPECT_EQ(NiCloseHandle(h), 0);
    const std::string out = PeerEnd(&peer);
    EXPECT_NE(out.find("conn 1 frames 7 bytes " + std::to_string(all.size()) + " sha " +
                       Hex(tlstest::Sha256(all)) + " end notify"),
              std::string::npos)
        << out;
}

// A message the socket cannot take at once: the write answers NIETIMEOUT
// with part of it written, and the rest goes later as the message's rest.
TEST_F(NiTlsSession, PartialWriteIsContinuedAfterTimeout) {
    vctest::Process peer;
    const NI_HDL h = toPeer(&peer, "server", {"--gate"});
    ASSERT_NE(h, NI_INVALID_HDL);
    int state = 0;
    ASSERT_EQ(startClient(h, nullptr, 60000, &state), 0);
    ASSERT_TRUE(peer.WaitFor("conn 1 waits", 60000));
    const std::string data = RandomBytes(6 << 20, 3);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    unsigned n = 0;
    int rc = NiWriteWithSslState(h, bytes, static_cast<int>(data.size()), 0, &n, &state);
    EXPECT_EQ(rc, NIETIMEOUT) << "the peer reads nothing yet";
    size_t done = n;
    EXPECT_LT(done, data.size());
    EXPECT_EQ(state, NI_SSL_ACTIVE | NI_SSL_CONNECTED | NI_SSL_WANT_WRITE);
    ASSERT_TRUE(peer.Send("go\n"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (rc == NIETIMEOUT && std::chrono::steady_clock::now() < end) {
        rc = NiWriteWithSslState(h, bytes + done, static_cast<int>(data.size() - done), 1000, &n, &state);
        done += n;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(done, data.size());
    std::string back(data.size(), '\0');
    n = 0;
    EXPECT_EQ(NiReadWithSslState(h, reinterpret_cast<unsigned char*>(back.data()),
                                 static_cast<int>(back.size()), 120000, &n, &state),
              0);
    EXPECT_EQ(n, data.size());
    EXPECT_TRUE(back == data);
    NiCloseHandle(h);
    EXPECT_NE(PeerEnd(&peer).find("conn 1 frames 1 bytes " + std::to_string(data.size())), std::string::npos);
}

// Any TLS state refuses a second start: the first session goes on. The peer
// answers no handshake message before the refusals.
TEST_F(NiTlsSession, SecondStartDuringTheHandshakeIsRefused) {
    vctest::Process peer;
    const NI_HDL h = toPeer(&peer, "server", {"--hold"});
    ASSERT_NE(h, NI_INVALID_HDL);
    ASSERT_TRUE(peer.WaitFor("conn 1 holds", 60000)) << peer.output;
    int state = 0;
    int rc = NiSSLStartOnClientConn(h, u"localhost", nullptr, SSSL_AUTH_NO_CLIENT_CERT, nullptr, 0, &state);
    ASSERT_EQ(rc, NIETIMEOUT) << "the peer holds its answer";
    EXPECT_EQ(NiSSLStartOnClientConn(h, u"localhost", nullptr, SSSL_AUTH_NO_CLIENT_CERT, nullptr, 0, &state),
              NIEINVAL);
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_DETAIL)),
              "NiISSLStartOnClientConn: parameter invalid (pHdl->mSSLState != 0)");
    EXPECT_EQ(NiBufSSLStartOnClientConn(h, u"localhost", nullptr, 0, nullptr, 0), NIEINVAL);
    EXPECT_EQ(NiHdlGetSSLState(h, &state), 0);
    ASSERT_TRUE(peer.Send("go\n"));
    EXPECT_EQ(drive(h, &state), 0);
    EXPECT_EQ(echo(h, "still the first session"), "still the first session");
    NiCloseHandle(h);
    EXPECT_NE(PeerEnd(&peer).find("conn 1 frames 1 "), std::string::npos);
}

// Failed starts: the NI code with the layer's error in the error
// information, state 0, the session ended. After a handshake step the
// handle is broken: nothing goes out in clear. A match parameter the layer
// refuses fails before any step and leaves the handle as it was.
struct Failure {
    const char* name;
    const char* cert;
    const char16_t* match;
    int rc;
    bool broken;
};

class NiTlsFailure : public NiTlsSession, public ::testing::WithParamInterface<Failure> {};

TEST_P(NiTlsFailure, EndsTheSessionAndSendsNothingInClear) {
    const Failure& f = GetParam();
    vctest::Process peer;
    const NI_HDL h = toPeer(&peer, f.cert);
    ASSERT_NE(h, NI_INVALID_HDL);
    int state = -1;
    ErrClear();
    EXPECT_EQ(startClient(h, f.match, 60000, &state), f.rc);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(NiIHdlToEntry(h)->con.mSSLHandle, nullptr);
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_DETAIL)).rfind("SSSL: ", 0), 0u) << A(ErrGetFld(ERR_FLD_DETAIL));
    unsigned n = 0;
    const int later =
        NiWriteWithSslState(h, reinterpret_cast<const unsigned char*>("secret"), 6, 1000, &n, &state);
    if (f.broken) {
        EXPECT_EQ(later, NIECONN_BROKEN);
        EXPECT_NE(A(ErrGetFld(ERR_FLD_DETAIL)).find("TLS session ended; no clear text after it"),
                  std::string::npos);
        EXPECT_EQ(NiSSLStartOnClientConn(h, u"localhost", nullptr, 0, nullptr, 1000, &state), NIECONN_BROKEN);
    }
    EXPECT_EQ(NiCloseHandle(h), 0);
    const std::string out = PeerEnd(&peer);
    EXPECT_EQ(out.find(Hex("secret")), std::string::npos) << out;
}

const Failure kFailures[] = {
    {"NameMismatch", "second", nullptr, NIESSL_SERVER_CERT_MISMATCH, true},
    {"Untrusted", "stranger", nullptr, NIESSL_ERROR, true},
    {"MatchParameterNotNone", "server", u"CN", NIESSL_BAD_MATCH_TYPE, false},
};

INSTANTIATE_TEST_SUITE_P(Starts, NiTlsFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& i) {
                             return std::string(i.param.name);
                         });

// "NONE" switches the name check off, on the caller's word only.
TEST_F(NiTlsSession, MatchParameterNoneAcceptsAnotherName) {
    vctest::Process peer;
    const NI_HDL h = toPeer(&peer, "second");
    ASSERT_NE(h, NI_INVALID_HDL);
    int state = 0;
    EXPECT_EQ(startClient(h, u"NONE", 60000, &state), 0);
    EXPECT_EQ(echo(h, "b.test"), "b.test");
    NiCloseHandle(h);
}

// The peer closes the session: the read reports it and the handle is broken.
TEST_F(NiTlsSession, PeersCloseBreaksTheHandle) {
    vctest::Process peer;
    const NI_HDL h = toPeer(&peer, "server", {"--close-after", "1"});
    ASSERT_NE(h, NI_INVALID_HDL);
    int state = 0;
    ASSERT_EQ(startClient(h, nullptr, 60000, &state), 0);
    EXPECT_EQ(echo(h, "one"), "one");
    unsigned char buf[16];
    unsigned n = 0;
    const int rc = NiReadWithSslState(h, buf, sizeof buf, 60000, &n, &state);
    EXPECT_EQ(rc, NIECONN_BROKEN) << "close_notify reads as the peer's close";
    EXPECT_EQ(state, 0);
    EXPECT_EQ(NiWriteWithSslState(h, reinterpret_cast<const unsigned char*>("secret"), 6, 1000, &n, &state),
              NIECONN_BROKEN);
    NiCloseHandle(h);
    EXPECT_EQ(PeerEnd(&peer).find(Hex("secret")), std::string::npos);
}

// The no-session-done switch: closing the handle leaves the session to its
// owner, so no close notification goes out.
TEST_F(NiTlsSession, NoSessionDoneSwitchLeavesTheSessionToItsOwner) {
    vctest::Process peer;
    const NI_HDL h = toPeer(&peer, "server");
    ASSERT_NE(h, NI_INVALID_HDL);
    int state = 0;
    ASSERT_EQ(startClient(h, nullptr, 60000, &state), 0);
    EXPECT_EQ(NiHdlSetParamNoSslSessionDone(h, 1), 0);
    SSSL_HDL session = NiIHdlToEntry(h)->con.mSSLHandle;
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(NiCloseHandle(h), 0);
    EXPECT_NE(PeerEnd(&peer).find("end eof"), std::string::npos) << peer.output;
    VunSSLSessionDone(&session);
    EXPECT_EQ(session, nullptr);
}

// A server start on an accepted handle against the Python client, which
// checks our certificate and the framing of the echoes.
TEST_F(NiTlsSession, ServerStartOnAnAcceptedHandle) {
    NI_NODEADDR local = NI_ADDR_LOCAL_I4_INIT;
    uint16_t port = NI_FINDSERV_OS;
    NI_HDL listener = NI_INVALID_HDL;
    ASSERT_EQ(NiServerHandleForAddr(&local, &port, &listener), 0);
    vctest::Process client;
    ASSERT_TRUE(client.Start({"python3", PeerScript(), "client", std::to_string(port), P("root.crt"),
                              "localhost", "1", "100", "34048"}));
    NI_HDL h = NI_INVALID_HDL;
    ASSERT_EQ(NiAcceptEx(listener, 60000, &h, nullptr, nullptr), 0);
    int state = 0;
    EXPECT_EQ(NiSSLStartOnClientConn(h, u"localhost", nullptr, 0, nullptr, 1000, &state), NIEINVAL);
    int rc = NiSSLStartOnServerConn(h, SSSL_AUTH_NO_CLIENT_CERT, 0, nullptr, &state);
    if (rc == NIETIMEOUT) rc = drive(h, &state);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(state, 0x09);
    std::vector<unsigned char> buf(65536);
    for (int i = 0; i < 3; ++i) {
        unsigned n = 0;
        ASSERT_EQ(NiReadWithSslState(h, buf.data(), static_cast<int>(buf.size()), 60000, &n, &state), 0);
        unsigned w = 0;
        ASSERT_EQ(NiWriteWithSslState(h, buf.data(), static_cast<int>(n), 60000, &w, &state), 0);
    }
    EXPECT_TRUE(client.WaitFor("ok 3", 60000)) << client.output;
    NiCloseHandle(h);
    NiCloseHandle(listener);
}

// Buffered handles start as the message-server client starts them: target
// "localhost" and no match parameter. The out-queue and the receive drive
// the handshake on; a certificate for another name fails the start.
TEST_F(NiTlsSession, BufferedClientStartChecksTheName) {
    vctest::Process peer;
    const NI_HDL h = toPeer(&peer, "server", {}, true);
    ASSERT_NE(h, NI_INVALID_HDL);
    const int rc = NiBufSSLStartOnClientConn(h, u"localhost", nullptr, 0, nullptr, 0);
    ASSERT_TRUE(rc == 0 || rc == NIETIMEOUT) << rc;
    const std::string data = RandomBytes(1000, 5);
    EXPECT_EQ(SendBuffered(h, data, 60000), 0);
    NIBUFFER* in = nullptr;
    ASSERT_EQ(NiBufReceive(h, &in, 60000), 0);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in->data), in->len), data);
    NiBufFree(&in);
    int state = 0;
    EXPECT_EQ(NiHdlGetSSLState(h, &state), 0);
    EXPECT_EQ(state, 0x09);
    NiCloseHandle(h);
    EXPECT_NE(PeerEnd(&peer).find("conn 1 frames 1 bytes 1000"), std::string::npos) << peer.output;

    vctest::Process other;
    const NI_HDL h2 = toPeer(&other, "second", {}, true);
    ASSERT_NE(h2, NI_INVALID_HDL);
    EXPECT_EQ(NiBufSSLStartOnClientConn(h2, u"localhost", nullptr, 0, nullptr, 60000),
              NIESSL_SERVER_CERT_MISMATCH);
    NiCloseHandle(h2);
}

// The server's first answer already waits on the socket when the receive
// starts, and its last flight comes late: the receive finishes the handshake
// and sends the queued message before it waits for the echo, which it would
// otherwise wait for until the peer gives up.
TEST_F(NiTlsSession, BufferedReceiveFinishesTheHandshakeFirst) {
    vctest::Process peer;
    const NI_HDL h = toPeer(&peer, "server", {"--late-finish", "0.3"}, true);
    ASSERT_NE(h, NI_INVALID_HDL);
    ASSERT_EQ(NiBufSSLStartOnClientConn(h, u"localhost", nullptr, 0, nullptr, 0), NIETIMEOUT);
    const std::string data = RandomBytes(100, 9);
    EXPECT_EQ(SendBuffered(h, data, 60000), 0);
    pollfd answer{NiIHdlToEntry(h)->con.mSocket.socketNo, POLLIN, 0};
    ASSERT_EQ(poll(&answer, 1, 60000), 1);
    NIBUFFER* in = nullptr;
    // Well short of the peer's own 30 s, so that a stall shows as a time-out.
    ASSERT_EQ(NiBufReceive(h, &in, 15000), 0);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in->data), in->len), data);
    NiBufFree(&in);
    NiCloseHandle(h);
    EXPECT_NE(PeerEnd(&peer).find("conn 1 frames 1 bytes 100 "), std::string::npos) << peer.output;
}

// A buffered handle driven by a select set alone: the handshake, a queued
// send cut into records and the receives happen on the set's events. The
// peer echoes two messages in one record, so the second one is read off the
// socket with the first and then only the TLS layer holds it: the set must
// still report it, since the socket shows nothing more.
TEST_F(NiTlsSession, BufferedMessagesThroughASelectSet) {
    vctest::Process peer;
    const NI_HDL h = toPeer(&peer, "server", {"--batch", "2"}, true);
    ASSERT_NE(h, NI_INVALID_HDL);
    NISEL* set = nullptr;
    ASSERT_EQ(NiSelNewSet2(&set, 16), 0);
    ASSERT_EQ(NiSelSet(set, h, NI_READ, nullptr), 0);
    int queue = 8;  // a message sent during the handshake waits in the out-queue
    ASSERT_EQ(NiSetHdlParam(h, NIBUFHP_MAXQUEUE, &queue), 0);
    const int rc = NiBufSSLStartOnClientConn(h, u"localhost", nullptr, 0, nullptr, 0);
    ASSERT_TRUE(rc == 0 || rc == NIETIMEOUT) << rc;

    auto send = [h](const std::string& data) { EXPECT_EQ(SendBuffered(h, data, 0), 0); };
    // Waits for the set to report the handle readable, then takes one message.
    auto receive = [h, set]() -> std::string {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (NiSelSelect(set, 60000) != 0) continue;
            unsigned char r = 0, w = 0, c = 0;
            bool readable = false;
            for (int ready; (ready = NiSelNext(set, &r, &w, &c, nullptr)) != -1;)
                readable |= ready == h && r == 1;
            if (!readable) continue;
            NIBUFFER* in = nullptr;
            const int rrc = NiBufReceive(h, &in, 0);
            if (rrc == NIETIMEOUT) continue;  // a message still coming in
            EXPECT_EQ(rrc, 0);
            if (rrc != 0 || in == nullptr) return "rc " + std::to_string(rrc);
            std::string got(reinterpret_cast<char*>(in->data), in->len);
            NiBufFree(&in);
            return got;
        }
        return "none";
    };
    const std::vector<std::pair<std::string, std::string>> pairs{
        {RandomBytes(100, 1), RandomBytes(200, 2)},
        {RandomBytes(34048, 3), RandomBytes(1, 4)},
    };
    for (const auto& [first, second] : pairs) {
        send(first);
        send(second);
        EXPECT_EQ(Hex(receive()), Hex(first)) << first.size();
        EXPECT_EQ(Hex(receive()), Hex(second)) << second.size();
    }
    int state = 0;
    EXPECT_EQ(NiHdlGetSSLState(h, &state), 0);
    EXPECT_EQ(state, 0x09);
    NiSelDestroySet(&set);
    NiCloseHandle(h);
    EXPECT_NE(PeerEnd(&peer).find("conn 1 frames 4 bytes 34349 "), std::string::npos) << peer.output;
}

// What the TLS layer still holds behind a message taken from a buffered handle
// is taken in at once: a probe's answer becomes the ping marker, half a
// message waits for its rest, and a length the layer refuses is saved as the
// handle's error for the next call.
TEST_F(NiTlsSession, BufferedReceiveTakesInWhatTheRecordHolds) {
    struct Row {
        const char* what;
        const char* tail;  // bytes behind the echo, in its record
        int next;          // the next receive's result
        int traceLevel = 2;
    };
    // The refused length's line is a level-2 line: written at level 2, not at level 1.
    const Row rows[] = {
        {"the probe's answer", "000000084e495f504f4e4700", NIEPING},
        {"half a message", "0000001061", NIETIMEOUT},
        {"a length above the largest message", "7fffffff61", NIEINTERN},
        {"the same at trace level 1", "7fffffff61", NIEINTERN, 1},
    };
    trace_test::TempDir dir;
    std::vector<std::string> extra{"--conns", "4"};
    for (const Row& r : rows) extra.insert(extra.end(), {"--tail", r.tail});
    vctest::Process peer;
    const int port = StartEchoPeer(&peer, "server", extra);
    ASSERT_NE(port, 0) << peer.output;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const NI_HDL h = connect(port, true);
        ASSERT_NE(h, NI_INVALID_HDL);
        ASSERT_EQ(NiBufSSLStartOnClientConn(h, u"localhost", nullptr, 0, nullptr, 60000), 0);
        NITAB* e = NiIHdlToEntry(h);
        NI_XHDL* x = e->con.mpXhdl;
        NI_PARAM_DATA probe{};
        probe.param = 51;  // an NI_PONG is awaited
        ASSERT_EQ(NiSetHdlParamEx(h, &probe), 0);
        const std::string data = RandomBytes(100, 5);
        ASSERT_EQ(SendBuffered(h, data, 60000), 0);
        NIBUFFER* in = nullptr;
        const std::string trace = trace_test::OpenTrace(dir, "held.trc", r.traceLevel);
        ASSERT_EQ(NiBufReceive(h, &in, 60000), 0);
        const bool lineWritten =
            trace_test::Body(trace).find("NiBufITakeTlsHeld: NiBufIIn rc -1\n") != std::string::npos;
        trace_test::ResetTrace();
        EXPECT_EQ(lineWritten, r.next == NIEINTERN && r.traceLevel == 2);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(in->data), in->len), data);
        NiBufFree(&in);
        if (r.next == NIEPING) {
            EXPECT_EQ(x->mpReadyIn, &NIPING_BUFFER);
            EXPECT_EQ(NiBufReceive(h, &in, 0), NIEPING);
            EXPECT_EQ(x->mpReadyIn, nullptr);
        } else if (r.next == NIETIMEOUT) {
            EXPECT_EQ(x->mpReadyIn, nullptr);
            ASSERT_NE(x->mpFragIn, nullptr);
            EXPECT_EQ(x->mStat, NIBUF_OK);
            EXPECT_EQ(NiBufReceive(h, &in, 0), NIETIMEOUT);
        } else {
            EXPECT_EQ(x->mStat, NIBUF_ERR);
            // The core's framing refuses the length first, and the saved record says so.
            EXPECT_EQ(NiBufReceive(h, &in, 0), NIEINTERN);
            EXPECT_EQ(A(ErrGetFld(ERR_FLD_DETAIL)),
                      "NiIRead: invalid data (0x7fffffff/0x800000); probably RAW_IO");
        }
        EXPECT_EQ(in, nullptr);
        NiCloseHandle(h);
    }
    peer.Finish(60000);
}

// A plain openssl s_server takes the NI client's handshake with the
// layer's default client credential and its suites.
TEST_F(NiTlsSession, HandshakeWithOpensslServer) {
    vctest::Process server;
    const int port = tlstest::StartQuietServer(
        &server, {"-cert", P("server.crt"), "-key", P("server.key"), "-cert_chain", P("inter.crt")});
    ASSERT_NE(port, 0) << server.output;
    const NI_HDL h = connect(port);
    int state = 0;
    EXPECT_EQ(startClient(h, nullptr, 60000, &state), 0);
    EXPECT_EQ(state, 0x09);
    unsigned n = 0;
    EXPECT_EQ(NiWriteWithSslState(h, reinterpret_cast<const unsigned char*>("ab"), 2, 60000, &n, &state), 0);
    EXPECT_TRUE(server.WaitFor("ab", 60000)) << "the 4-byte length and the payload arrive decrypted";
    EXPECT_EQ(NiCloseHandle(h), 0);
}

// The message calls refuse a handle that carries TLS: nothing goes out in
// clear, and the session goes on.
TEST_F(NiTlsSession, MessageCallsRefuseTlsHandles) {
    vctest::Process peer;
    const NI_HDL h = toPeer(&peer, "server");
    ASSERT_NE(h, NI_INVALID_HDL);
    int state = 0;
    ASSERT_EQ(startClient(h, nullptr, 60000, &state), 0);
    unsigned n = 0;
    char buf[8];
    ErrClear();
    EXPECT_EQ(NiWrite(h, "x", 1, 0, &n), NIESSL_ERROR);
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 0, &n), NIESSL_ERROR);
    EXPECT_FALSE(ErrIsAInfo()) << "a refusal the caller chose, no error record";
    EXPECT_EQ(echo(h, "after the refusals"), "after the refusals");
    NiCloseHandle(h);
    EXPECT_NE(PeerEnd(&peer).find("conn 1 frames 1 bytes 18 "), std::string::npos) << peer.output;
}

// The buffered layer's state check on a handshake that waits for the peer:
// NIETIMEOUT, no TLS output pending; a message sent meanwhile is queued and
// no WRITE is asked of the socket, so the peer sees only the ClientHello.
// Once the handshake finished the check answers 0.
TEST_F(NiTlsSession, BufferedStateCheckAndSendDuringTheHandshake) {
    int lfd = -1, peer = -1;
    NI_HDL h = NI_INVALID_HDL;
    ASSERT_NO_FATAL_FAILURE(silentHandshake(&lfd, &peer, &h));
    NITAB* e = NiIHdlToEntry(h);
    EXPECT_EQ(e->mSSLState, NI_SSL_ACTIVE | NI_SSL_WANT_READ);
    EXPECT_EQ(NiISSLCheckState(e, u"test", 1), NIETIMEOUT);
    EXPECT_FALSE(NiBufHasPendingSslWrite(e));

    NISEL* set = nullptr;
    ASSERT_EQ(NiSelNewSet2(&set, 16), 0);
    ASSERT_EQ(NiSelSet(set, h, NI_WRITE, nullptr), 0);
    NIBUFFER* b = nullptr;
    ASSERT_EQ(NiBufAlloc(&b, 4, nullptr), 0);
    std::memcpy(b->data, "mesg", 4);
    b->len = 4;
    EXPECT_EQ(NiBufSend(h, &b, 0), 0);
    EXPECT_EQ(b, nullptr);
    NI_XHDL* x = e->con.mpXhdl;
    EXPECT_NE(x->mpCurrOut, nullptr) << "queued, not written";
    EXPECT_EQ(x->mSetMode & SISEL::WRITE, 0);
    EXPECT_EQ(x->mUserStat & NI_WRITE, 0);
    NiSelDestroySet(&set);

    // A ClientHello in one handshake record, and nothing after it.
    std::string got;
    char chunk[4096];
    pollfd p{peer, POLLIN, 0};
    while (poll(&p, 1, 2000) > 0) {
        const ssize_t n = recv(peer, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
        if (got.size() >= 5 && got.size() == 5 + ((size_t(uint8_t(got[3])) << 8) | uint8_t(got[4]))) break;
    }
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(got[0], 0x16);
    EXPECT_EQ(got[5], 0x01);
    EXPECT_EQ(got.size(), 5 + ((size_t(uint8_t(got[3])) << 8) | uint8_t(got[4])));
    EXPECT_EQ(got.find("mesg"), std::string::npos);
    NiCloseHandle(h);
    close(peer);
    close(lfd);

    vctest::Process echoPeer;
    const NI_HDL h2 = toPeer(&echoPeer, "server", {}, true);
    ASSERT_NE(h2, NI_INVALID_HDL);
    int rc = NiBufSSLStartOnClientConn(h2, u"localhost", nullptr, 0, nullptr, 0);
    NITAB* e2 = NiIHdlToEntry(h2);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rc == NIETIMEOUT && std::chrono::steady_clock::now() < end) {
        int fd = -1;
        NiHdlToSock(h2, &fd);
        pollfd q{fd, static_cast<short>((e2->mSSLState & NI_SSL_WANT_WRITE) != 0 ? POLLOUT : POLLIN), 0};
        poll(&q, 1, 1000);
        rc = NiISSLCheckState(e2, u"test", 2);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(e2->mSSLState, NI_SSL_ACTIVE | NI_SSL_CONNECTED);
    EXPECT_FALSE(NiBufHasPendingSslWrite(e2));
    NiCloseHandle(h2);
}

// A receive with a message queued behind a handshake that the peer never
// answers ends with NIETIMEOUT at its deadline, although the socket stays
// writable all along. It runs in a child, which an alarm ends should the
// receive never return.
TEST_F(NiTlsSession, BufferedReceiveEndsAtItsDeadlineDuringASilentHandshake) {
    int lfd = -1, peer = -1;
    NI_HDL h = NI_INVALID_HDL;
    ASSERT_NO_FATAL_FAILURE(silentHandshake(&lfd, &peer, &h));
    EXPECT_EQ(SendBuffered(h, "mesg", 0), 0);
    NITAB* e = NiIHdlToEntry(h);
    ASSERT_TRUE(NiBufIHasReadyBuffers(e, e->con.mpXhdl));
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        NIBUFFER* in = nullptr;
        const auto start = std::chrono::steady_clock::now();
        const int rc = NiBufReceive(h, &in, 300);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        if (__gcov_dump != nullptr) __gcov_dump();
        _exit(rc != NIETIMEOUT || in != nullptr ? 1 : ms < 250 ? 2 : 0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "the receive still waited after 20 s";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another result, 2: it ended before its deadline";
    NiCloseHandle(h);
    close(peer);
    close(lfd);
}

}  // namespace
