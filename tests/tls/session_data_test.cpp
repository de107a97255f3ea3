// Data and ends of sessions: what every data and peer-information call
// answers in each session state, the argument checks that come before the
// start check, mixed block modes, records on the wire, the peer's close in
// all its forms, ends that cannot send, the last error, and sessions on NI
// handles.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <tuple>

#include "ni/api/ni_calls.h"
#include "ni/si.h"
#include "session_support.h"
#include "tls/tls_internal.h"
#include "tls/tls_socket_io.h"

using namespace tlstest;

namespace {

// The answers of the data and peer-information calls on one session.
struct Answers {
    int read_nb, write_nb, read, write, pending, pending_nb, resumed, peer, peer2, peer3;
};

Answers Ask(SSSL_HDL h) {
    Answers a{};
    char buf[16];
    unsigned io = 0;
    unsigned char more = 0;
    int n = 0;
    a.read_nb = VunSSLReadNB(h, buf, sizeof buf, 0, 0, &more, &io, &n);
    a.write_nb = VunSSLWriteNB(h, "x", 1, 0, 0, &io, &n);
    a.read = VunSSLRead(h, buf, sizeof buf, -1, &n);
    a.write = VunSSLWrite(h, "x", 1, -1, &n);
    a.pending = VunSSLReadPending(h, &n);
    a.pending_nb = VunSSLReadPendingNB(h, &n, &more, &io);
    a.resumed = VunSSLIsSessionResumed(h, &more);
    const VUN_UTF16* text = nullptr;
    a.peer = VunSSLGetPeerInfo(h, nullptr, nullptr, &text, nullptr, nullptr);
    a.peer2 = VunSSLGetPeerInfo2(h, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    a.peer3 = VunSSLGetPeerInfo3(h, &text, nullptr, nullptr, nullptr, nullptr, nullptr);
    return a;
}

void Expect(const Answers& a, const Answers& want, const char* state) {
    SCOPED_TRACE(state);
    EXPECT_EQ(a.read_nb, want.read_nb);
    EXPECT_EQ(a.write_nb, want.write_nb);
    EXPECT_EQ(a.read, want.read);
    EXPECT_EQ(a.write, want.write);
    EXPECT_EQ(a.pending, want.pending);
    EXPECT_EQ(a.pending_nb, want.pending_nb);
    EXPECT_EQ(a.resumed, want.resumed);
    EXPECT_EQ(a.peer, want.peer);
    EXPECT_EQ(a.peer2, want.peer2);
    EXPECT_EQ(a.peer3, want.peer3);
}

// Fills a socket below its session, so nothing more leaves until the peer
// reads; the count of bytes it put there.
size_t FillSocket(int fd) {
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    char junk[4096] = {};
    size_t count = 0;
    for (ssize_t n = 0; (n = send(fd, junk, sizeof junk, MSG_DONTWAIT)) > 0;) count += static_cast<size_t>(n);
    return count;
}

constexpr int k17 = SSSLERR_SESSION_NOT_STARTED, k13 = SSSLERR_NO_CONTEXT_YET,
              k86 = SSSLERR_MISSING_SESSION_CRED, k72 = SSSLERR_BLOCKMODE_MISMATCH, k71 = SSSLRC_EWOULDBLOCK;

TEST(TlsSessionStates, EveryCallAnswersByState) {
    {
        PkiLayer layer;  // no anonymous credential: a client session starts in state 1
        ASSERT_EQ(layer.rc(), 0);
        SessionPair pair;
        EXPECT_EQ(D(pair.client)->state, SSSL_STATE_READY);
        Expect(Ask(pair.client), {k17, k17, k17, k17, k17, k17, k17, k17, k17, k17}, "ready");
        ASSERT_TRUE(pair.Handshake());
        // Established in block mode 0: the blocking pair refuses it.
        Expect(Ask(pair.client), {k71, 0, k72, k72, 0, 0, 0, 0, 0, 0}, "established");
    }
    {
        PkiLayer layer("server.pse", "client.pse", "");
        ASSERT_EQ(layer.rc(), 0);
        SSSL_HDL h = nullptr;
        ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
        EXPECT_EQ(D(h)->state, SSSL_STATE_NO_CRED);
        Expect(Ask(h), {k17, k17, k86, k86, 0, k17, k17, k17, k17, k17}, "no credential");
        VunSSLSessionDone(&h);
    }
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    {
        // A handshake waiting for a server that never answers.
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        SSSL_HDL h = nullptr;
        ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
        SI_SOCK s = Sock(fds[0], AF_UNIX);
        ASSERT_EQ(VunSSLSetSiSock(h, &s), 0);
        ASSERT_EQ(VunSSLSetTargetHostname(h, u"localhost"), 0);
        unsigned io = 0;
        EXPECT_EQ(VunSSLSessionStartNB(h, 0, 0, &io), k71);
        EXPECT_EQ(io, 0x101u);
        EXPECT_EQ(D(h)->state, SSSL_STATE_HANDSHAKE);
        Expect(Ask(h), {k71, k71, k17, k17, k13, k13, k13, k13, k13, k13}, "handshake");
        EXPECT_EQ(D(h)->state, SSSL_STATE_HANDSHAKE);
        // A second start while it runs.
        EXPECT_EQ(VunSSLSessionStartNB(h, 0, 0, &io), SSSLERR_SESSION_ALREADY_STARTED);
        // The server speaks no TLS: the handshake fails.
        ASSERT_EQ(send(fds[1], "HTTP/1.0 400 Bad\r\n\r\n", 20, 0), 20);
        unsigned char more = 0;
        int n = 0;
        EXPECT_EQ(VunSSLReadNB(h, nullptr, 0, 0, 1000, &more, &io, &n), SSSLRC_NO_SSL_RESPONSE);
        EXPECT_EQ(D(h)->state, SSSL_STATE_FAILED);
        Expect(Ask(h), {k13, k13, k13, k13, 0, 0, k13, k13, k13, k13}, "failed");
        VunSSLSessionDone(&h);
        close(fds[0]);
        close(fds[1]);
    }
}

// A failing call leaves every output it was given at zero, whatever the
// caller had put there, also when one required output is missing.
TEST(TlsSessionStates, AFailingCallZeroesEveryOutputItWasGiven) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;  // not started: state 1
    ASSERT_EQ(D(pair.client)->state, SSSL_STATE_READY);
    constexpr uintptr_t kStale = 0x5a;
    const auto* stale_text = reinterpret_cast<const VUN_UTF16*>(u"stale");
    const auto* stale_bytes = reinterpret_cast<const unsigned char*>("stale");
    struct Result {
        int rc;
        std::vector<uintptr_t> outputs;
    };
    auto value = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
    struct Case {
        const char* call;
        int rc;
        std::function<Result(SSSL_HDL)> run;
    };
    const Case cases[] = {
        {"ReadNB", k17,
         [&](SSSL_HDL h) {
             unsigned io = kStale;
             unsigned char more = kStale;
             int n = kStale;
             return Result{VunSSLReadNB(h, nullptr, 0, 0, 0, &more, &io, &n), {io, more, uintptr_t(n)}};
         }},
        {"ReadNB without &bMoreData", SSSLERR_FUNC_ARGS,
         [&](SSSL_HDL h) {
             unsigned io = kStale;
             int n = kStale;
             return Result{VunSSLReadNB(h, nullptr, 0, 0, 0, nullptr, &io, &n), {io, uintptr_t(n)}};
         }},
        {"ReadNB without &IOstate", SSSLERR_FUNC_ARGS,
         [&](SSSL_HDL h) {
             unsigned char more = kStale;
             int n = kStale;
             return Result{VunSSLReadNB(h, nullptr, 0, 0, 0, &more, nullptr, &n), {more, uintptr_t(n)}};
         }},
        {"ReadNB without &readlen", SSSLERR_FUNC_ARGS,
         [&](SSSL_HDL h) {
             unsigned io = kStale;
             unsigned char more = kStale;
             return Result{VunSSLReadNB(h, nullptr, 0, 0, 0, &more, &io, nullptr), {io, more}};
         }},
        {"WriteNB", k17,
         [&](SSSL_HDL h) {
             unsigned io = kStale;
             int n = kStale;
             return Result{VunSSLWriteNB(h, "x", 1, 0, 0, &io, &n), {io, uintptr_t(n)}};
         }},
        {"WriteNB without &IOstate", SSSLERR_FUNC_ARGS,
         [&](SSSL_HDL h) {
             int n = kStale;
             return Result{VunSSLWriteNB(h, "x", 1, 0, 0, nullptr, &n), {uintptr_t(n)}};
         }},
        {"WriteNB without &written", SSSLERR_FUNC_ARGS,
         [&](SSSL_HDL h) {
             unsigned io = kStale;
             return Result{VunSSLWriteNB(h, "x", 1, 0, 0, &io, nullptr), {io}};
         }},
        {"Read", k17,
         [&](SSSL_HDL h) {
             char buf[4];
             int n = kStale;
             return Result{VunSSLRead(h, buf, 4, -1, &n), {uintptr_t(n)}};
         }},
        {"ReadPendingNB", k17,
         [&](SSSL_HDL h) {
             int n = kStale;
             unsigned char more = kStale;
             unsigned io = kStale;
             return Result{VunSSLReadPendingNB(h, &n, &more, &io), {uintptr_t(n), more, io}};
         }},
        {"ReadPendingNB without outputs", k17,
         [&](SSSL_HDL h) {
             return Result{VunSSLReadPendingNB(h, nullptr, nullptr, nullptr), {}};
         }},
        {"IsSessionResumed", k17,
         [&](SSSL_HDL h) {
             unsigned char resumed = kStale;
             return Result{VunSSLIsSessionResumed(h, &resumed), {resumed}};
         }},
        {"IsSessionResumed without output", k17,
         [&](SSSL_HDL h) {
             return Result{VunSSLIsSessionResumed(h, nullptr), {}};
         }},
        {"GetPeerInfo", k17,
         [&](SSSL_HDL h) {
             const unsigned char* cert = stale_bytes;
             int length = kStale;
             const VUN_UTF16 *subject = stale_text, *issuer = stale_text, *suite = stale_text;
             const int rc = VunSSLGetPeerInfo(h, &cert, &length, &subject, &issuer, &suite);
             return Result{rc, {value(cert), uintptr_t(length), value(subject), value(issuer), value(suite)}};
         }},
        {"GetPeerInfo with &cert alone", SSSLERR_FUNC_ARGS,
         [&](SSSL_HDL h) {
             const unsigned char* cert = stale_bytes;
             const VUN_UTF16 *subject = stale_text, *issuer = stale_text, *suite = stale_text;
             const int rc = VunSSLGetPeerInfo(h, &cert, nullptr, &subject, &issuer, &suite);
             return Result{rc, {value(cert), value(subject), value(issuer), value(suite)}};
         }},
        {"GetPeerInfo2", k17,
         [&](SSSL_HDL h) {
             const SSSL_CERT_DATA* chain = reinterpret_cast<const SSSL_CERT_DATA*>(stale_bytes);
             int count = kStale;
             const unsigned char* id = stale_bytes;
             unsigned id_length = kStale, key_size = kStale;
             const int rc = VunSSLGetPeerInfo2(h, 1, &chain, &count, &id, &id_length, &key_size);
             return Result{rc, {value(chain), uintptr_t(count), value(id), id_length, key_size}};
         }},
        {"GetPeerInfo2 with &cipher_id alone", SSSLERR_FUNC_ARGS,
         [&](SSSL_HDL h) {
             const SSSL_CERT_DATA* chain = reinterpret_cast<const SSSL_CERT_DATA*>(stale_bytes);
             int count = kStale;
             const unsigned char* id = stale_bytes;
             unsigned key_size = kStale;
             const int rc = VunSSLGetPeerInfo2(h, 1, &chain, &count, &id, nullptr, &key_size);
             return Result{rc, {value(chain), uintptr_t(count), value(id), key_size}};
         }},
        {"GetPeerInfo3", k17,
         [&](SSSL_HDL h) {
             const VUN_UTF16 *version = stale_text, *suite = stale_text, *subject = stale_text,
                             *alpn = stale_text, *sni = stale_text;
             unsigned id = kStale;
             const int rc = VunSSLGetPeerInfo3(h, &version, &suite, &id, &subject, &alpn, &sni);
             return Result{rc, {value(version), value(suite), id, value(subject), value(alpn), value(sni)}};
         }},
        {"GetPeerInfo3 without outputs", k17,
         [&](SSSL_HDL h) {
             return Result{VunSSLGetPeerInfo3(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), {}};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const Result r = c.run(pair.client);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.outputs, std::vector<uintptr_t>(r.outputs.size(), 0));
    }
}

// A query that succeeds reaches the exit tracer only from trace level 2 on:
// below it the code of the call that failed before stays the session's last
// code; a query that fails leaves its own code at every level.
TEST(TlsSessionStates, AQuerysSuccessIsTheLastCodeOnlyFromLevelTwo) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    SSSL_HDL h = pair.client;
    struct Case {
        const char* call;
        std::function<int(SSSL_HDL)> run;
    };
    const Case cases[] = {
        {"ReadPending",
         [](SSSL_HDL s) {
             int n = 0;
             return VunSSLReadPending(s, &n);
         }},
        {"ReadPendingNB",
         [](SSSL_HDL s) {
             int n = 0;
             return VunSSLReadPendingNB(s, &n, nullptr, nullptr);
         }},
        {"IsSessionResumed",
         [](SSSL_HDL s) {
             unsigned char resumed = 0;
             return VunSSLIsSessionResumed(s, &resumed);
         }},
        {"GetPeerInfo",
         [](SSSL_HDL s) { return VunSSLGetPeerInfo(s, nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"GetPeerInfo2",
         [](SSSL_HDL s) { return VunSSLGetPeerInfo2(s, 0, nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"GetPeerInfo3",
         [](SSSL_HDL s) {
             return VunSSLGetPeerInfo3(s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
         }},
    };
    auto last = [](SSSL_HDL s) {
        int code = 1;
        EXPECT_EQ(VunSSLSessionLastError(s, &code, nullptr, nullptr, nullptr, nullptr), 0);
        return code;
    };
    char buf[4];
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        for (const int level : {0, 1, 2}) {
            SCOPED_TRACE(level);
            LayerTrace trace(level);
            ASSERT_EQ(VunSSLRead(h, buf, 4, -1, &n), k72);  // a blocking read on a non-blocking session
            EXPECT_EQ(c.run(h), 0);
            EXPECT_EQ(last(h), level < 2 ? k72 : 0);
            SSSL_HDL idle = nullptr;  // not started
            ASSERT_EQ(VunSSLSessionInit(&idle, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
            EXPECT_EQ(c.run(idle), k17);
            EXPECT_EQ(last(idle), k17);
            VunSSLSessionDone(&idle);
        }
    }
}

TEST(TlsSessionStates, ArgumentsAreCheckedBeforeTheStart) {
    // The layer is not started: argument errors still come first.
    char buf[4];
    unsigned io = 0;
    unsigned char more = 0;
    int n = 0;
    SSSL_HDL none = nullptr;
    EXPECT_EQ(VunSSLReadNB(none, nullptr, 0, 0, 0, &more, &io, &n), SSSLERR_INIT_FIRST);
    EXPECT_EQ(VunSSLReadNB(none, nullptr, 1, 0, 0, &more, &io, &n), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLReadNB(none, buf, 4, 0, -2, &more, &io, &n), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLReadNB(none, buf, 4, 0, -1, &more, &io, &n), SSSLERR_INIT_FIRST);  // no limit
    EXPECT_EQ(VunSSLWriteNB(none, buf, 1, 0, -2, &io, &n), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLWriteNB(none, buf, 1, 0, -1, &io, &n), SSSLERR_INIT_FIRST);
    EXPECT_EQ(VunSSLReadNB(none, buf, 4, 0, 0, nullptr, &io, &n), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLWriteNB(none, buf, -5, 0, 0, &io, &n), SSSLERR_INIT_FIRST);  // as length 0
    EXPECT_EQ(VunSSLWriteNB(none, nullptr, 1, 0, 0, &io, &n), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLWriteNB(none, buf, 1, 0, 0, nullptr, &n), SSSLERR_FUNC_ARGS);
    const unsigned char* cert = nullptr;
    EXPECT_EQ(VunSSLGetPeerInfo(none, &cert, nullptr, nullptr, nullptr, nullptr), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLGetPeerInfo2(none, 0, nullptr, &n, nullptr, nullptr, nullptr), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLRead(none, buf, 4, -2, &n), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLRead(none, buf, 0, 5, &n), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLRead(none, buf, 4, 5, &n), SSSLERR_INIT_FIRST);

    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    EXPECT_EQ(VunSSLReadNB(pair.client, nullptr, 0, 0, 20, &more, &io, &n), 0);  // NI's continuation
    EXPECT_EQ(VunSSLWriteNB(pair.client, buf, -5, 0, 0, &io, &n), 0);
    EXPECT_EQ(n, 0);
    // A freed or foreign handle.
    EXPECT_EQ(VunSSLReadNB(buf, nullptr, 0, 0, 0, &more, &io, &n), SSSLERR_BAD_SSSL_HDL);
}

TEST(TlsSessionStates, BlockModesDoNotMix) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    // The client starts blocking (mode 2) on its thread, the server non-blocking here.
    ASSERT_TRUE(pair.BlockingHandshake());
    unsigned io = 0;
    unsigned char more = 0;
    int n = 0;
    char buf[8];
    EXPECT_EQ(VunSSLReadNB(pair.client, buf, 8, 0, 0, &more, &io, &n), SSSLERR_BLOCKMODE_MISMATCH);
    EXPECT_EQ(VunSSLWriteNB(pair.client, buf, 8, 0, 0, &io, &n), SSSLERR_BLOCKMODE_MISMATCH);
    EXPECT_EQ(VunSSLRead(pair.server, buf, 8, -1, &n), SSSLERR_BLOCKMODE_MISMATCH);
    // Data still flows both ways, each side through its own calls; the
    // blocking calls' exit lines say when they took all or filled the buffer.
    LayerTrace trace(2);
    EXPECT_EQ(VunSSLWrite(pair.client, "hello", 5, -1, &n), 0);
    EXPECT_EQ(n, 5);
    int rc = 0;
    EXPECT_EQ(ReadNB(pair.server, pair.fds[1], 5, &rc), "hello");
    EXPECT_EQ(WriteAllNB(pair.server, pair.fds[1], "world"), 0);
    EXPECT_EQ(VunSSLRead(pair.client, buf, 5, -1, &n), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "world");
    const std::string text = trace.Text();
    for (const char* line : {", written= 5 of 5 (all)\"\n", ", max=5, received=5 (max)\"\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// A non-blocking call refused by a session started blocking in mode 1 hands
// out nothing of what the blocking read left: more data waits in the
// handle, the refused read still says none, and its exit line agrees.
TEST(TlsSessionStates, ARefusedNonBlockingCallHandsOutNothing) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    ASSERT_TRUE(pair.BlockingHandshake(SSSL_BLOCKMODE_NEW));
    ASSERT_EQ(WriteAllNB(pair.server, pair.fds[1], "hello world"), 0);
    char buf[8];
    int n = 0;
    ASSERT_EQ(VunSSLRead(pair.client, buf, 5, -1, &n), 0);
    ASSERT_EQ(n, 5);
    ASSERT_EQ(D(pair.client)->more_data, 1);
    D(pair.client)->io_state = SSSL_IO_NEED_READ;  // as a read that waited leaves it
    LayerTrace trace(2);
    unsigned io = 7;
    unsigned char more = 7;
    EXPECT_EQ(VunSSLReadNB(pair.client, buf, 8, 0, 0, &more, &io, &n), SSSLERR_BLOCKMODE_MISMATCH);
    EXPECT_EQ(more, 0);
    EXPECT_EQ(io, 0u);
    io = 7;
    EXPECT_EQ(VunSSLWriteNB(pair.client, "x", 1, 0, 0, &io, &n), SSSLERR_BLOCKMODE_MISMATCH);
    EXPECT_EQ(io, 0u);
    const std::string text = trace.Text();
    for (const char* line :
         {"    in: text  = \"fl=0x00, max=8, got=0, more=N, io=idle\"\n", ", written= 0 of 1 io=idle\"\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // The rest is still the blocking read's.
    EXPECT_EQ(VunSSLRead(pair.client, buf, 8, -1, &n), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), " world");
}

// The peer's data goes out only once the reader waits for it: a blocking
// read then surely meets an empty socket first.
namespace late_data {
SSSL_HDL writer = nullptr;
int writer_fd = -1;
bool sent = false;
int Poll(SI_POLL_FD* fds, unsigned count, int timeout_ms, unsigned* ready, int* err) {
    if (!sent) {
        sent = true;
        EXPECT_EQ(WriteAllNB(writer, writer_fd, "ping"), 0);
    }
    return SiPoll(fds, count, timeout_ms, ready, err);
}
}  // namespace late_data

// A blocking write whose peer has gone fails after the library took the first
// record: the caller learns of no bytes written, only the failure.
TEST(TlsSessionData, AFailedBlockingWriteCountsNothing) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    ASSERT_TRUE(pair.BlockingHandshake(SSSL_BLOCKMODE_NEW));
    shutdown(pair.fds[1], SHUT_RDWR);
    const std::string data(40000, 'd');
    int n = -1;
    EXPECT_NE(VunSSLWrite(pair.client, data.data(), static_cast<int>(data.size()), -1, &n), 0);
    EXPECT_EQ(n, 0);
}

// A blocking read of a session in block mode 1 waits without limit, whatever
// time-out it was given.
TEST(TlsSessionData, ABlockingReadWaitsWithoutLimit) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    ASSERT_TRUE(pair.BlockingHandshake(SSSL_BLOCKMODE_NEW));
    late_data::writer = pair.server;
    late_data::writer_fd = pair.fds[1];
    late_data::sent = false;
    VunISSLSetPollForTest(late_data::Poll);
    LayerTrace trace(2);
    char buf[8];
    int n = 0;
    EXPECT_EQ(VunSSLRead(pair.client, buf, sizeof buf, 5, &n), 0);
    VunISSLSetPollForTest(nullptr);
    EXPECT_TRUE(late_data::sent);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "ping");
    const std::string wait = "SSL:SiPoll(sock=" + std::to_string(pair.fds[0]) + ", evt=R, timeout=  -1 ms)\n";
    EXPECT_NE(trace.Text().find(wait), std::string::npos) << trace.Text();
}

// The exit lines of the non-blocking calls: the read's buffer, what it got
// and whether more waits; the write's buffer and what it took; both with the
// I/O state, also when the arguments are refused. What the read left is
// pending, as the query of it says.
TEST(TlsSessionData, NonBlockingCallsTraceTheirExit) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    LayerTrace trace(2);
    unsigned io = 0;
    unsigned char more = 0;
    int n = 0;
    char buf[5];
    EXPECT_EQ(VunSSLReadNB(pair.server, buf, 5, 0, 0, &more, &io, &n), k71);  // nothing sent yet
    EXPECT_EQ(VunSSLWriteNB(pair.client, "hello world", 11, 0, 0, &io, &n), 0);
    EXPECT_EQ(n, 11);
    // The record is on the socket: the read fills its buffer, and the rest waits.
    int rc = k71;
    pollfd p{pair.fds[1], POLLIN, 0};
    while (rc == k71 && poll(&p, 1, 60000) == 1) rc = VunSSLReadNB(pair.server, buf, 5, 0, 0, &more, &io, &n);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(more, 1);
    int pending = 0;
    unsigned char pending_more = 0;
    unsigned pending_io = 9;
    EXPECT_EQ(VunSSLReadPendingNB(pair.server, &pending, &pending_more, &pending_io), 0);
    EXPECT_EQ(pending, 6);
    EXPECT_EQ(pending_more, 1);
    EXPECT_EQ(pending_io, 0u);
    EXPECT_EQ(VunSSLWriteNB(pair.client, nullptr, 3, 0, 0, &io, &n), SSSLERR_FUNC_ARGS);
    const std::string text = trace.Text();
    for (const char* line :
         {")==SSSLRC_EWOULDBLOCK\n", "    in: text  = \"fl=0x00, max=5, got=0, more=N, io=idle\"\n",
          "    in: text  = \"fl=0x00, max=5, got=5 (max), more=Y, io=idle\"\n",
          ", written= 11 of 11 (all) io=idle\"\n", "    in: text  = \"pendlen=6, more=Y, io=idle\"\n",
          "<<- ERROR: VunSSLWriteNB()==SSSLERR_FUNC_ARGS\n",
          "    in: text  = \"buf= (nil), written= 0 of 3 io=idle\"\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("SSL:SSL_write("), std::string::npos) << text;  // a level 3 line
}

// A read while the handshake waits for the peer's last flight, which came
// with data: the one call ends the handshake and returns the data.
TEST(TlsSessionData, AReadThatEndsTheHandshakeReturnsData) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    pair.client_rc = VunSSLSessionStartNB(pair.client, 0, 0, &pair.client_io);
    pair.server_rc = VunSSLSessionStartNB(pair.server, 0, 0, &pair.server_io);
    // Both step until one side is through; the other then still waits.
    for (int i = 0; i < 2000 && SessionPair::Running(pair.client_rc, pair.client_io) &&
                    SessionPair::Running(pair.server_rc, pair.server_io);
         ++i) {
        pollfd p[2] = {{pair.fds[0], POLLIN, 0}, {pair.fds[1], POLLIN, 0}};
        poll(p, 2, 10);
        pair.client_rc = SessionPair::Step(pair.client, &pair.client_io);
        if (SessionPair::Running(pair.client_rc, pair.client_io))
            pair.server_rc = SessionPair::Step(pair.server, &pair.server_io);
    }
    const bool client_first = !SessionPair::Running(pair.client_rc, pair.client_io);
    SSSL_HDL writer = client_first ? pair.client : pair.server;
    SSSL_HDL reader = client_first ? pair.server : pair.client;
    ASSERT_EQ(D(writer)->state, SSSL_STATE_ESTABLISHED);
    ASSERT_EQ(D(reader)->state, SSSL_STATE_HANDSHAKE);
    unsigned io = 0;
    unsigned char more = 0;
    int n = 0;
    ASSERT_EQ(VunSSLWriteNB(writer, "hello", 5, 0, 1000, &io, &n), 0);
    ASSERT_EQ(n, 5);
    char buf[16] = {};
    EXPECT_EQ(VunSSLReadNB(reader, buf, sizeof buf, 0, 5000, &more, &io, &n), 0);
    EXPECT_EQ(D(reader)->state, SSSL_STATE_ESTABLISHED);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(io & SSSL_IO_HANDSHAKE, 0U);
}

// The session parameters the binding is asked for, counted.
KELMSSL_GETSESSIONPARAM g_real_get_session_param = nullptr;
int g_session_param_asks = 0;
int CountedSessionParam(SSSL_HDL_DESC* hdl, int id, int* length, void* buffer) {
    ++g_session_param_asks;
    return g_real_get_session_param(hdl, id, length, buffer);
}

// Each call's entry line at level 3 with every argument it was given, and
// the exit texts of the blocking pair refused by a non-blocking session and
// of the queries of a server whose client showed no certificate.
TEST(TlsSessionData, EveryCallTracesItsEntryAndExit) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    SSSL_HDL h = pair.server;
    LayerTrace trace(3);
    char buf[4];
    unsigned io = 0;
    unsigned char more = 0;
    int n = 0;
    EXPECT_EQ(VunSSLReadNB(h, nullptr, 0, 0x12, 0, &more, &io, &n), 0);
    EXPECT_EQ(VunSSLWriteNB(h, buf, -3, 0x34, -1, &io, &n), 0);
    EXPECT_EQ(VunSSLRead(h, buf, 4, 5, &n), k72);
    EXPECT_EQ(VunSSLWrite(h, "x", 1, -1, &n), k72);
    EXPECT_EQ(VunSSLRead(h, buf, 0, -1, &n), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLWrite(h, buf, 0, -1, &n), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLReadPending(h, &n), 0);
    EXPECT_EQ(VunSSLReadPendingNB(h, &n, &more, &io), 0);
    EXPECT_EQ(VunSSLIsSessionResumed(h, &more), 0);
    const unsigned char* cert = nullptr;
    int cert_len = 7;
    const VUN_UTF16 *subject = u"x", *issuer = u"x", *suite = nullptr, *version = nullptr, *alpn = u"x",
                    *sni = nullptr;
    ASSERT_EQ(VunSSLGetPeerInfo(h, &cert, &cert_len, &subject, &issuer, &suite), 0);
    EXPECT_EQ(cert_len, 0);
    EXPECT_EQ(subject, nullptr);
    const SSSL_CERT_DATA* chain = nullptr;
    const unsigned char* id = nullptr;
    unsigned id_length = 0, key_size = 0;
    ASSERT_EQ(VunSSLGetPeerInfo2(h, 1, &chain, &n, &id, &id_length, &key_size), 0);
    EXPECT_EQ(n, 0);
    unsigned suite_id = 0;
    // The ALPN result and the SNI name come from the binding only when asked
    // for, though this level traces the outputs.
    KELMSSL_FUNCS counted = *fp_SSLwrap.load();
    g_real_get_session_param = counted.get_session_param;
    counted.get_session_param = &CountedSessionParam;
    const KELMSSL_FUNCS* kept = fp_SSLwrap.exchange(&counted);
    g_session_param_asks = 0;
    const int unasked = VunSSLGetPeerInfo3(h, &version, &suite, &suite_id, &subject, nullptr, nullptr);
    const int asks_unasked = g_session_param_asks;
    const int asked = VunSSLGetPeerInfo3(h, &version, &suite, &suite_id, &subject, &alpn, &sni);
    fp_SSLwrap = kept;
    EXPECT_EQ(unasked, 0);
    EXPECT_EQ(asks_unasked, 0);
    ASSERT_EQ(asked, 0);
    EXPECT_EQ(g_session_param_asks, 2);
    EXPECT_EQ(alpn, nullptr);
    ASSERT_NE(version, nullptr);
    const std::string text = Unprefixed(trace.Text());
    const std::string hp = Ptr(h), b = Ptr(buf), m = Ptr(&more), i = Ptr(&io), c = Ptr(&n);
    for (const std::string& line : std::initializer_list<std::string>{
             "->> VunSSLReadNB(sssl_hdl=" + hp +
                 ", buf=(nil), buf_max=0, flags=0x0012, timeout=0, &bMoreData=" + m + ", &IOstate=" + i +
                 ", &readlen=" + c + ")\n",
             "    in: text  = \"fl=0x12, max=0, got=0, more=N, io=idle\"\n",
             "->> VunSSLWriteNB(sssl_hdl=" + hp + ", buf=" + b +
                 ", len=-3, flags=0x0034, timeout=-1, &IOstate=" + i + ", &written=" + c + ")\n",
             "    in: text  = \"buf= " + b + ", written= 0 of 0 io=idle\"\n",
             "->> VunSSLRead(sssl_hdl=" + hp + ", buf=" + b + ", buf_max=4, timeout=5, &readlen=" + c + ")\n",
             "    in: text  = \"buf= " + b + ", max=4, received=0\"\n",
             "->> VunSSLWrite(sssl_hdl=" + hp + ", buf=",
             ", len=1, timeout=-1, &writelen=" + c + ")\n",
             ", written= 0 of 1\"\n",
             "    in: text  = \"buf= " + b + ", max=0, received=0\"\n",
             "    in: text  = \"buf= " + b + ", written= 0 of 0\"\n",
             "->> VunSSLReadPending(sssl_hdl=" + hp + ", &pendlen=" + c + ")\n",
             "->> VunSSLReadPendingNB(sssl_hdl=" + hp + ", &plen=" + c + ", &more=" + m + ", &ios=" + i +
                 ")\n",
             "    in: text  = \"pendlen=0, more=N, io=idle\"\n",
             "->> VunSSLIsSessionResumed(sssl_hdl=" + hp + ", &session_is_resumed=" + m + ")\n",
             "->> VunSSLGetPeerInfo(sssl_hdl=" + hp + ", &cert=" + Ptr(&cert) +
                 ", &cert_len=" + Ptr(&cert_len) + ",\n\t &subject_dn=" + Ptr(&subject) +
                 ", &issuer_dn=" + Ptr(&issuer) + ", &csuite_name=" + Ptr(&suite) + ")\n",
             ", cert=<no cert>, cipher=",
             "->> VunSSLGetPeerInfo2(sssl_hdl=" + hp + ", &cert_array=" + Ptr(&chain) +
                 ", &cert_array_size=" + c + ",\n\t &cipher_id=" + Ptr(&id) +
                 ", &cipher_id_len=" + Ptr(&id_length) + ", &cipher_key_size=" + Ptr(&key_size) + ")\n",
             "#certs= 0, keysize= 256, cipher= c030\"\n",
             "->> VunSSLGetPeerInfo3(sssl_hdl=" + hp + ", &proto_vers=" + Ptr(&version) + ", &csuite_name=" +
                 Ptr(&suite) + ",\n\t &csuite_id=" + Ptr(&suite_id) + ", &peer_subj_name=" + Ptr(&subject) +
                 ",\n\t &alpn_result=" + Ptr(&alpn) + ", &tlsext_sni=" + Ptr(&sni) + ")\n",
             "\"pv=" + Narrow(version) + ":cs=" + Narrow(suite) +
                 ":cs_id={0xc0,0x30}:alpn=:sni=localhost:<no_peer_cert>\"\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

// A binding that answers an empty text, with a length or without one.
int g_empty_answer_length = 0;
int EmptySessionParam(SSSL_HDL_DESC*, int, int* length, void* buffer) {
    *length = g_empty_answer_length;
    if (buffer != nullptr) static_cast<VUN_UTF16*>(buffer)[0] = 0;
    return VUN_O_K;
}

// The ALPN result and the SNI name are kept only when the binding names one:
// an empty answer leaves both outputs NULL, and the binding is asked again.
TEST(TlsSessionData, AnEmptyAlpnOrSniAnswerIsNoText) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    SSSL_HDL h = pair.client;
    KELMSSL_FUNCS empty = *fp_SSLwrap.load();
    empty.get_session_param = &EmptySessionParam;
    const KELMSSL_FUNCS* kept = fp_SSLwrap.exchange(&empty);
    for (int length : {0, 1, 259}) {
        g_empty_answer_length = length;
        const VUN_UTF16 *alpn = u"x", *sni = u"x";
        EXPECT_EQ(VunSSLGetPeerInfo3(h, nullptr, nullptr, nullptr, nullptr, &alpn, &sni), 0) << length;
        EXPECT_EQ(alpn, nullptr) << length;
        EXPECT_EQ(sni, nullptr) << length;
        EXPECT_EQ(D(h)->alpn_result, nullptr) << length;
        EXPECT_EQ(D(h)->sni_hostname, nullptr) << length;
    }
    fp_SSLwrap = kept;
}

// The application-data records a write puts on the wire, read from the
// other end of the socket without decrypting.
std::vector<int> RecordsOnTheWire(int fd, size_t expect_bytes) {
    std::string raw;
    char buf[65536];
    while (raw.size() < expect_bytes) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    std::vector<int> lengths;
    for (size_t at = 0; at + 5 <= raw.size();) {
        const int length =
            static_cast<unsigned char>(raw[at + 3]) << 8 | static_cast<unsigned char>(raw[at + 4]);
        if (raw[at] == 23) lengths.push_back(length);
        at += 5 + static_cast<size_t>(length);
    }
    return lengths;
}

TEST(TlsSessionData, AWriteOfMoreThanOneRecordIsCut) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (const size_t size : {16384u, 16385u}) {
        SCOPED_TRACE(size);
        SessionPair pair;
        ASSERT_TRUE(pair.Handshake());
        LayerTrace trace(3);
        // 'q' is no hex digit: a pointer in the trace cannot look like the payload.
        EXPECT_EQ(WriteAllNB(pair.client, pair.fds[0], std::string(size, 'q')), 0);
        // 8 bytes of explicit nonce and 16 of tag per record (AES-GCM).
        const size_t wire = size > 16384 ? 5 + 16384 + 24 + 5 + 1 + 24 : 5 + 16384 + 24;
        const std::vector<int> records = RecordsOnTheWire(pair.fds[1], wire);
        const std::string text = trace.Text();
        if (size == 16384) {
            EXPECT_EQ(records, std::vector<int>({16384 + 24}));
            EXPECT_NE(text.find("SSL:SSL_write(len=16384) net="), std::string::npos) << text;
        } else {
            EXPECT_EQ(records, std::vector<int>({16384 + 24, 1 + 24}));
            EXPECT_NE(text.find("SSL:SSL_write(len=1) net="), std::string::npos) << text;
        }
        // Only lengths reach the trace, never a byte of the payload.
        EXPECT_EQ(text.find("qqqq"), std::string::npos) << text;
        EXPECT_EQ(text.find("71 71 71"), std::string::npos) << text;
        EXPECT_EQ(text.find("HexDump"), std::string::npos);
    }
}

TEST(TlsSessionData, DataBeforeACloseComesFirst) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    {
        // close_notify after the data.
        SessionPair pair;
        ASSERT_TRUE(pair.Handshake());
        EXPECT_EQ(WriteAllNB(pair.server, pair.fds[1], "last words"), 0);
        EXPECT_EQ(VunSSLSessionDone(&pair.server), 0);
        int rc = -1;
        EXPECT_EQ(ReadNB(pair.client, pair.fds[0], 10, &rc), "last words");
        EXPECT_EQ(rc, 0);
        char buf[16];
        unsigned io = 0;
        unsigned char more = 0;
        int n = -1;
        EXPECT_EQ(VunSSLReadNB(pair.client, buf, 16, 0, 1000, &more, &io, &n), SSSLRC_CONN_CLOSED);
        EXPECT_EQ(n, 0);
    }
    {
        // The data record, then the connection ends without close_notify.
        SessionPair pair;
        ASSERT_TRUE(pair.Handshake());
        EXPECT_EQ(WriteAllNB(pair.server, pair.fds[1], "abrupt"), 0);
        shutdown(pair.fds[1], SHUT_RDWR);
        char buf[16];
        unsigned io = 0;
        unsigned char more = 0;
        int n = -1;
        EXPECT_EQ(VunSSLReadNB(pair.client, buf, 16, SSSL_NBF_READ_ALL, 1000, &more, &io, &n), 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "abrupt");
        EXPECT_EQ(VunSSLReadNB(pair.client, buf, 16, 0, 1000, &more, &io, &n), SSSLRC_CONN_CLOSED);
        EXPECT_EQ(n, 0);
        // The end ignores what the peer did.
        const int done = VunSSLSessionDone(&pair.client);
        EXPECT_TRUE(done == 0 || done == SSSLRC_CONN_CLOSED) << done;
        EXPECT_EQ(pair.client, nullptr);
    }
}

// A read of length 0 outside a handshake only pushes output; with
// SSSL_NBF_READ_EMPTY it asks the socket whether bytes wait.
TEST(TlsSessionData, AnEmptyReadAsksTheSocketOnlyWhenTold) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    unsigned io = 9;
    unsigned char more = 9;
    int n = -1;
    EXPECT_EQ(VunSSLReadNB(pair.client, nullptr, 0, 0, 20, &more, &io, &n), 0);
    EXPECT_EQ(io, 0u);
    EXPECT_EQ(more, 0);
    EXPECT_EQ(VunSSLReadNB(pair.client, nullptr, 0, SSSL_NBF_READ_EMPTY, 20, &more, &io, &n),
              SSSLRC_EWOULDBLOCK);
    EXPECT_EQ(WriteAllNB(pair.server, pair.fds[1], "waiting"), 0);
    EXPECT_EQ(VunSSLReadNB(pair.client, nullptr, 0, SSSL_NBF_READ_EMPTY, 1000, &more, &io, &n), 0);
    EXPECT_EQ(n, 0);
    int rc = -1;
    EXPECT_EQ(ReadNB(pair.client, pair.fds[0], 7, &rc), "waiting");
    EXPECT_EQ(rc, 0);
}

// A read of length 0 with SSSL_NBF_READ_EMPTY takes no more than a header's
// worth while no record has begun, even with SSSL_NBF_READ_ALL, and hands a
// record that is no application data (the peer's close_notify) to the
// library.
TEST(TlsSessionData, AnEmptyReadTakesInWhatIsNoData) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    ASSERT_EQ(WriteAllNB(pair.server, pair.fds[1], "waiting"), 0);
    unsigned io = 0;
    unsigned char more = 0;
    int n = -1;
    EXPECT_EQ(
        VunSSLReadNB(pair.client, nullptr, 0, SSSL_NBF_READ_EMPTY | SSSL_NBF_READ_ALL, 1000, &more, &io, &n),
        0);
    EXPECT_EQ(n, 0);
    const KELMSSL_READ_BUFFER& rb =
        static_cast<KELMSSL_SESSION*>(D(pair.client)->binding_session)->read_buffer;
    EXPECT_EQ(rb.filled - rb.consumed, 16);
    EXPECT_EQ(rb.content_type, 23);
    int rc = -1;
    EXPECT_EQ(ReadNB(pair.client, pair.fds[0], 7, &rc), "waiting");
    VunSSLSessionDone(&pair.server);
    EXPECT_EQ(VunSSLReadNB(pair.client, nullptr, 0, SSSL_NBF_READ_EMPTY, 1000, &more, &io, &n),
              SSSLRC_CONN_CLOSED);
    EXPECT_EQ(n, 0);
}

// A resumed client ends its handshake on reading the server's Finished, but
// its own ChangeCipherSpec and Finished cannot leave yet: the IOstate word
// still says handshake, so the caller pushes before the handshake is judged.
TEST(TlsSessionData, AResumedClientsLastFlightThatCannotLeave) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    {
        SessionPair first;
        ASSERT_TRUE(first.Handshake());
    }
    SessionPair pair;
    unsigned client_io = 0, server_io = 0;
    ASSERT_EQ(VunSSLSessionStartNB(pair.client, 0, 0, &client_io), SSSLRC_EWOULDBLOCK);
    ASSERT_EQ(VunSSLSessionStartNB(pair.server, 0, 0, &server_io), SSSLRC_EWOULDBLOCK);
    // The server's answer waits; the client's socket is filled below it.
    FillSocket(pair.fds[0]);
    unsigned char more = 0;
    int n = 0;
    EXPECT_EQ(VunSSLReadNB(pair.client, nullptr, 0, 0, 0, &more, &client_io, &n), SSSLRC_EWOULDBLOCK);
    EXPECT_EQ(client_io, SSSL_IO_HANDSHAKE | SSSL_IO_NEED_WRITE);
    EXPECT_EQ(D(pair.client)->state, SSSL_STATE_HANDSHAKE);
    EXPECT_EQ(TlsBindingRecord(D(pair.client))->handshake_in_progress, 0);
    EXPECT_EQ(VunSSLSessionDoneNB(&pair.client, 0, 0, nullptr), SSSLERR_UNSENT_DATA);  // without waiting
}

// A client whose peer is gone before its start: the ClientHello cannot
// leave, the start answers -10 and fails, and the completion judges the
// handshake as one that stopped without a failing step.
TEST(TlsSessionData, AStartWhosePeerIsGone) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    close(pair.fds[1]);
    pair.fds[1] = -1;
    LayerTrace trace(1);
    unsigned io = 0;
    EXPECT_EQ(VunSSLSessionStartNB(pair.client, 0, 0, &io), SSSLRC_CONN_CLOSED);
    EXPECT_EQ(D(pair.client)->state, SSSL_STATE_FAILED);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("KelmSSL_SessionStartNB(): incomplete initial SSL/TLS handshake"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("from SSL_write()"), std::string::npos) << text;
}

// A client's second flight that could not leave: the next read pushes it and,
// the push done, goes on to read the server's answer within the same call,
// which ends the handshake.
TEST(TlsSessionData, AReadPushesAFlightAndReadsTheAnswer) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    unsigned client_io = 0, server_io = 0;
    ASSERT_EQ(VunSSLSessionStartNB(pair.client, 0, 0, &client_io), SSSLRC_EWOULDBLOCK);
    ASSERT_EQ(VunSSLSessionStartNB(pair.server, 0, 0, &server_io), SSSLRC_EWOULDBLOCK);
    const size_t junk = FillSocket(pair.fds[0]);
    unsigned char more = 0;
    int n = 0;
    ASSERT_EQ(VunSSLReadNB(pair.client, nullptr, 0, 0, 0, &more, &client_io, &n), SSSLRC_EWOULDBLOCK);
    ASSERT_EQ(client_io, SSSL_IO_HANDSHAKE | SSSL_IO_NEED_WRITE);
    ASSERT_EQ(TlsBindingRecord(D(pair.client))->handshake_in_progress, 1);
    // The server takes the junk off the socket, then goes on with its handshake.
    std::string taken(junk, '\0');
    ASSERT_EQ(recv(pair.fds[1], taken.data(), junk, MSG_WAITALL), static_cast<ssize_t>(junk));
    int server_rc = SSSLRC_EWOULDBLOCK;
    std::thread server([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (SessionPair::Running(server_rc, server_io) && MsLeft(end) > 0) {
            pollfd p{pair.fds[1], POLLIN, 0};
            poll(&p, 1, 100);
            server_rc = SessionPair::Step(pair.server, &server_io);
        }
    });
    EXPECT_EQ(VunSSLReadNB(pair.client, nullptr, 0, 0, 60000, &more, &client_io, &n), 0);
    server.join();
    EXPECT_EQ(server_rc, 0);
    EXPECT_EQ(D(pair.client)->state, SSSL_STATE_ESTABLISHED);
    EXPECT_EQ(client_io, 0u);
}

// A client whose peer goes away in the handshake says at which step, with
// its output still unsent or already out; a server says nothing of it.
TEST(TlsSessionData, AHandshakeThePeerEnds) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    struct Case {
        bool server, unsent;
        const char* line;
    };
    for (const Case& c :
         {Case{false, false, "*** ERROR during KelmSSL_WriteNB() from SSL::SiRecv()==SSSLRC_CONN_CLOSED\n"},
          Case{false, true, "*** ERROR during KelmSSL_WriteNB() from SSL::SiSend()==SSSLRC_CONN_CLOSED\n"},
          Case{true, false, nullptr}}) {
        SCOPED_TRACE(c.server ? "server" : c.unsent ? "output unsent" : "output sent");
        SessionPair pair;
        SSSL_HDL& h = c.server ? pair.server : pair.client;
        unsigned io = 0;
        if (c.server) {
            ASSERT_EQ(VunSSLSessionStartNB(pair.client, 0, 0, &io), SSSLRC_EWOULDBLOCK);
            ASSERT_EQ(VunSSLSessionStartNB(pair.server, 0, 0, &io), SSSLRC_EWOULDBLOCK);
            close(pair.fds[0]);
            pair.fds[0] = -1;
        } else {
            if (c.unsent) FillSocket(pair.fds[0]);
            ASSERT_EQ(VunSSLSessionStartNB(pair.client, 0, 0, &io), SSSLRC_EWOULDBLOCK);
            EXPECT_EQ(io & SSSL_IO_NEED_WRITE, c.unsent ? SSSL_IO_NEED_WRITE : 0u);
            close(pair.fds[1]);
            pair.fds[1] = -1;
        }
        LayerTrace trace(1);
        int n = 0;
        EXPECT_EQ(VunSSLWriteNB(h, nullptr, 0, 0, 1000, &io, &n), SSSLRC_CONN_CLOSED);
        EXPECT_EQ(D(h)->state, SSSL_STATE_FAILED);
        const std::string text = trace.Text();
        if (c.line != nullptr) {
            EXPECT_NE(text.find(c.line), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("*** ERROR during KelmSSL_WriteNB()"), std::string::npos) << text;
        }
        int last = 0;
        EXPECT_EQ(VunSSLSessionLastError(h, &last, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(last, SSSLRC_CONN_CLOSED);
    }
}

// A write told not to wait keeps its records for later instead of waiting
// out its time limit for a socket that is full; a peer that then goes away
// ends the session's writes without a handshake error.
TEST(TlsSessionData, AWriteThatMustNotWaitKeepsItsRecords) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    FillSocket(pair.fds[0]);
    // A write that waits is let go only once the peer reads, long after
    // one that does not wait has come back.
    std::atomic<bool> returned{false};
    std::thread drain([&] {
        for (int i = 0; i < 100 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (returned) return;
        char buf[65536];
        while (recv(pair.fds[1], buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    });
    unsigned io = 0;
    int n = 0;
    const int rc = VunSSLWriteNB(pair.client, "abc", 3, SSSL_NBF_WRITE_NOWAIT, 60000, &io, &n);
    returned = true;
    drain.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(io, SSSL_IO_NEED_WRITE);
    EXPECT_GT(kelmssl_unsent(TlsBindingRecord(D(pair.client))), 0);
    {
        // The query of what is pending tells the same.
        LayerTrace trace(2);
        unsigned char more = 9;
        unsigned pending_io = 0;
        EXPECT_EQ(VunSSLReadPendingNB(pair.client, &n, &more, &pending_io), 0);
        EXPECT_EQ(pending_io, SSSL_IO_NEED_WRITE);
        EXPECT_NE(trace.Text().find("    in: text  = \"pendlen=0, more=N, io=W\"\n"), std::string::npos)
            << trace.Text();
    }
    // The peer goes away: once established, that is the caller's answer
    // alone, without a handshake error.
    close(pair.fds[1]);
    pair.fds[1] = -1;
    LayerTrace trace(1);
    EXPECT_EQ(VunSSLWriteNB(pair.client, nullptr, 0, 0, 1000, &io, &n), SSSLRC_CONN_CLOSED);
    EXPECT_EQ(D(pair.client)->state, SSSL_STATE_ESTABLISHED);
    EXPECT_EQ(trace.Text().find("*** ERROR during KelmSSL_WriteNB()"), std::string::npos) << trace.Text();
}

// The type of the first record still unsent names the wait: a read keeps
// the handshake bit for a handshake record (22) or a ChangeCipherSpec (20),
// the last flight of a handshake that ended on this side; a write for
// anything but data (23). The record's first byte is set for each row.
TEST(TlsSessionData, TheFirstUnsentRecordNamesTheWait) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    FillSocket(pair.fds[0]);
    unsigned io = 0;
    int n = 0;
    ASSERT_EQ(VunSSLWriteNB(pair.client, "abc", 3, SSSL_NBF_WRITE_NOWAIT, 0, &io, &n), 0);
    ASSERT_EQ(io, SSSL_IO_NEED_WRITE);
    KELMSSL_SESSION* record = TlsBindingRecord(D(pair.client));
    constexpr unsigned kW = SSSL_IO_NEED_WRITE, kHW = SSSL_IO_HANDSHAKE | SSSL_IO_NEED_WRITE;
    for (const auto& [type, read_io, write_io] : {std::tuple{20, kHW, kHW}, std::tuple{21, kW, kHW},
                                                  std::tuple{22, kHW, kHW}, std::tuple{23, kW, kW}}) {
        SCOPED_TRACE(type);
        record->write_mem->data[0] = static_cast<char>(type);
        char buf[16];
        unsigned char more = 9;
        EXPECT_EQ(VunSSLReadNB(pair.client, buf, sizeof buf, SSSL_NBF_NO_FLUSH, 0, &more, &io, &n), k71);
        EXPECT_EQ(io, read_io);
        EXPECT_EQ(more, 0);
        EXPECT_EQ(VunSSLWriteNB(pair.client, nullptr, 0, 0, 0, &io, &n), k71);
        EXPECT_EQ(io, write_io);
        record->flush_handshake_output = 0;  // the push of a handshake record sets it
    }
    record->write_mem->data[0] = 23;
    close(pair.fds[1]);  // the ends need not wait for a peer that does not read
    pair.fds[1] = -1;
}

TEST(TlsSessionData, ACloseInsideARecordIsTraced) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (const auto& [bytes, level] :
         {std::pair{"\x17\x03\x03\x00\x40\x01\x02", 2}, std::pair{"\x17\x03", 2},
          std::pair{"\x17\x03\x03\x00\x40\x01\x02", 1}, std::pair{"\x17\x03", 1}}) {
        SCOPED_TRACE(level);
        const size_t length = bytes[2] == 0 ? 2 : 7;
        SessionPair pair;
        ASSERT_TRUE(pair.Handshake());
        LayerTrace trace(level);
        ASSERT_EQ(send(pair.fds[1], bytes, length, 0), static_cast<ssize_t>(length));
        shutdown(pair.fds[1], SHUT_WR);
        char buf[16];
        unsigned io = 0;
        unsigned char more = 0;
        int n = 0;
        int rc = SSSLRC_EWOULDBLOCK;
        for (int i = 0; i < 10 && rc == SSSLRC_EWOULDBLOCK; ++i)
            rc = VunSSLReadNB(pair.client, buf, 16, 0, 1000, &more, &io, &n);
        EXPECT_EQ(rc, SSSLRC_CONN_CLOSED);
        EXPECT_EQ(io & SSSL_IO_NEED_READ, 0u);
        const std::string text = trace.Text();
        if (level < 2) {
            EXPECT_EQ(text.find("on conn close"), std::string::npos) << text;  // a level-2 line
        } else if (length == 7) {
            EXPECT_NE(text.find("Incomplete TLS record (7 of 69 bytes) on conn close!"), std::string::npos)
                << text;
        } else {
            EXPECT_NE(text.find("Incomplete TLS record header (2 bytes) on conn close!"), std::string::npos)
                << text;
        }
    }
}

// A close met by the push of earlier output, before any read, leaves the
// part of a record held from an earlier read waited for and untraced; the
// read that then meets the close (the push skipped) traces it.
TEST(TlsSessionData, AClosedPushLeavesAHeldRecordWaiting) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    char buf[16];
    unsigned io = 0;
    unsigned char more = 0;
    int n = 0;
    ASSERT_EQ(send(pair.fds[1], "\x17\x03\x03\x00\x40\x01\x02", 7, 0), 7);
    ASSERT_EQ(VunSSLReadNB(pair.client, buf, 16, 0, 0, &more, &io, &n), k71);
    ASSERT_EQ(io, SSSL_IO_NEED_READ);
    FillSocket(pair.fds[0]);
    ASSERT_EQ(VunSSLWriteNB(pair.client, "abc", 3, SSSL_NBF_WRITE_NOWAIT, 0, &io, &n), 0);
    ASSERT_EQ(io, SSSL_IO_NEED_WRITE);
    close(pair.fds[1]);
    pair.fds[1] = -1;
    LayerTrace trace(2);
    EXPECT_EQ(VunSSLReadNB(pair.client, buf, 16, 0, 0, &more, &io, &n), SSSLRC_CONN_CLOSED);
    EXPECT_EQ(io, SSSL_IO_NEED_WRITE | SSSL_IO_NEED_READ);
    EXPECT_EQ(trace.Text().find("on conn close"), std::string::npos) << trace.Text();
    EXPECT_EQ(VunSSLReadNB(pair.client, buf, 16, SSSL_NBF_NO_FLUSH, 0, &more, &io, &n), SSSLRC_CONN_CLOSED);
    EXPECT_EQ(io, SSSL_IO_NEED_WRITE);
    EXPECT_NE(trace.Text().find("  Incomplete TLS record (7 of 69 bytes) on conn close!\n"),
              std::string::npos)
        << trace.Text();
}

// Ends that cannot send: a peer that never reads.
TEST(TlsSessionEnd, APeerThatNeverReads) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (const bool retry : {true, false}) {
        SCOPED_TRACE(retry);
        SessionPair pair;
        ASSERT_TRUE(pair.Handshake());
        // Fill the socket and the session's output until nothing more goes.
        ASSERT_EQ(FillBelowNB(pair.client, pair.fds[0]), SSSLRC_EWOULDBLOCK);
        SSSL_HDL h = pair.client;
        unsigned done_io = 0;
        if (retry) {
            EXPECT_EQ(VunSSLSessionDoneNB(&pair.client, SSSL_NBF_CLOSE_RETRY, 100, &done_io),
                      SSSLRC_EWOULDBLOCK);
            EXPECT_EQ(pair.client, h);  // kept, still a live handle
            EXPECT_EQ(D(h)->magic, SSSL_HDL_MAGIC);
            EXPECT_EQ(done_io & SSSL_IO_NEED_WRITE, SSSL_IO_NEED_WRITE);
            // Once the peer reads, a later call ends it.
            std::atomic<bool> stop{false};
            std::thread drain([&] {
                char buf[65536];
                while (!stop) {
                    pollfd p{pair.fds[1], POLLIN, 0};
                    if (poll(&p, 1, 50) > 0 && recv(pair.fds[1], buf, sizeof buf, 0) == 0) break;
                }
            });
            int end = SSSLRC_EWOULDBLOCK;
            for (int i = 0; i < 100 && end == SSSLRC_EWOULDBLOCK; ++i)
                end = VunSSLSessionDoneNB(&pair.client, SSSL_NBF_CLOSE_RETRY, 100, &done_io);
            EXPECT_EQ(end, 0);
            EXPECT_EQ(pair.client, nullptr);
            stop = true;
            drain.join();
        } else {
            EXPECT_EQ(VunSSLSessionDoneNB(&pair.client, 0, 100, &done_io), SSSLERR_UNSENT_DATA);
            EXPECT_EQ(pair.client, nullptr);
            EXPECT_NE(VunISSLCheckHdl(h), 0);
        }
    }
}

// A wait that finds the socket not ready, at once.
int NeverReady(SI_POLL_FD*, unsigned, int, unsigned* ready, int*) {
    *ready = 0;
    return SI_OK;
}

// A blocking start in block mode 1 waits for its peer without a limit.
TEST(TlsSessionData, ABlockingStartWaitsWithoutLimit) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;  // the server never answers
    ASSERT_EQ(VunSSLSetSessionParam(pair.client, SSSL_SPARAM_BLOCKING_TYPE, SSSL_BLOCKMODE_NEW, nullptr), 0);
    VunISSLSetPollForTest(NeverReady);
    LayerTrace trace(2);
    EXPECT_NE(VunSSLSessionStart(pair.client), 0);
    VunISSLSetPollForTest(nullptr);
    const std::string wait = "SSL:SiPoll(sock=" + std::to_string(pair.fds[0]) + ", evt=R, timeout=  -1 ms)\n";
    EXPECT_NE(trace.Text().find(wait), std::string::npos) << trace.Text();
}

// The blocking end gives its close_notify ten seconds to leave, then frees
// the session all the same.
TEST(TlsSessionEnd, TheBlockingEndWaitsTenSeconds) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (const int level : {1, 2}) {
        SCOPED_TRACE(level);
        SessionPair pair;
        ASSERT_TRUE(pair.BlockingHandshake(SSSL_BLOCKMODE_NEW));
        FillSocket(pair.fds[0]);
        VunISSLSetPollForTest(NeverReady);
        LayerTrace trace(level);
        EXPECT_EQ(VunSSLSessionDone(&pair.client), SSSLERR_UNSENT_CLNOTIFY);
        VunISSLSetPollForTest(nullptr);
        EXPECT_EQ(pair.client, nullptr);
        const std::string text = trace.Text();
        const std::string wait =
            "SSL:SiPoll(sock=" + std::to_string(pair.fds[0]) + ", evt=W, timeout=10000 ms)\n";
        EXPECT_EQ(text.find(wait) != std::string::npos, level == 2) << text;
        // An unsent close_notify is not worth a line at level 1.
        EXPECT_EQ(text.find("<<- VunSSLSessionDone()==SSSLERR_UNSENT_CLNOTIFY\n") != std::string::npos,
                  level == 2)
            << text;
    }
}

// Block mode 1: the end pushes only the close_notify. Told to retry, an end
// keeps the session until the close_notify has gone, and shuts it down once.
TEST(TlsSessionEnd, ACloseNotifyThatCannotBeSent) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (const bool retry : {false, true}) {
        SCOPED_TRACE(retry);
        SessionPair pair;
        ASSERT_TRUE(pair.BlockingHandshake(SSSL_BLOCKMODE_NEW));
        const size_t filled = FillSocket(pair.fds[0]);
        if (!retry) {
            EXPECT_EQ(VunSSLSessionDoneNB(&pair.client, 0, 100, nullptr), SSSLERR_UNSENT_CLNOTIFY);
            EXPECT_EQ(pair.client, nullptr);
            continue;
        }
        SSSL_HDL h = pair.client;
        unsigned io = 0;
        EXPECT_EQ(VunSSLSessionDoneNB(&pair.client, SSSL_NBF_CLOSE_RETRY, 100, &io), SSSLRC_EWOULDBLOCK);
        EXPECT_EQ(pair.client, h);
        EXPECT_EQ(io & SSSL_IO_NEED_WRITE, SSSL_IO_NEED_WRITE);
        // The peer takes the filler; the next end sends the close_notify.
        std::string junk(filled, '\0');
        size_t got = 0;
        for (ssize_t n = 0; got < filled && (n = recv(pair.fds[1], junk.data(), filled - got, 0)) > 0;)
            got += static_cast<size_t>(n);
        ASSERT_EQ(got, filled);
        EXPECT_EQ(VunSSLSessionDoneNB(&pair.client, SSSL_NBF_CLOSE_RETRY, 100, &io), 0);
        EXPECT_EQ(pair.client, nullptr);
        unsigned char more = 0;
        char buf[16];
        int n = -1;
        EXPECT_EQ(VunSSLReadNB(pair.server, buf, sizeof buf, 0, 1000, &more, &io, &n), SSSLRC_CONN_CLOSED);
    }
}

// An end whose peer has gone answers with the closed connection, whether
// it finds output left over (block mode 0) or only has the close_notify to
// send (block mode 1), and whether or not it was told to retry.
TEST(TlsSessionEnd, APeerThatHasGone) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (const int mode : {SSSL_BLOCKMODE_NB, SSSL_BLOCKMODE_NEW}) {
        for (const unsigned flags : {0u, unsigned{SSSL_NBF_CLOSE_RETRY}}) {
            SCOPED_TRACE(std::to_string(mode) + "/" + std::to_string(flags));
            SessionPair pair;
            if (mode == SSSL_BLOCKMODE_NB) {
                ASSERT_TRUE(pair.Handshake());
                ASSERT_EQ(FillBelowNB(pair.client, pair.fds[0]), SSSLRC_EWOULDBLOCK);
            } else {
                ASSERT_TRUE(pair.BlockingHandshake(mode));
            }
            close(pair.fds[1]);
            pair.fds[1] = -1;
            EXPECT_EQ(VunSSLSessionDoneNB(&pair.client, flags, 100, nullptr), SSSLRC_CONN_CLOSED);
            EXPECT_EQ(pair.client, nullptr);
        }
    }
}

// An end in shutdown mode sends no close_notify: the peer finds nothing.
TEST(TlsSessionEnd, ShutdownModeSendsNoCloseNotify) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (const unsigned flags : {0u, unsigned{SSSL_NBF_SHUTDOWN_MODE}}) {
        SCOPED_TRACE(flags);
        SessionPair pair;
        ASSERT_TRUE(pair.Handshake());
        EXPECT_EQ(VunSSLSessionDoneNB(&pair.client, flags, 1000, nullptr), 0);
        char alert[64];
        const ssize_t n = recv(pair.fds[1], alert, sizeof alert, MSG_DONTWAIT);
        if (flags == 0) {
            EXPECT_GT(n, 5);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, EAGAIN);
        }
    }
}

// An SSL_shutdown that fails, its peer not closed: swapped in for one end.
int failed_shutdowns = 0;
int FailingShutdown(VC_SSL*, int*) {
    ++failed_shutdowns;
    return 0;
}
int AnSslError() { return VC_ERR_SSL; }
int NoClosedPeer(VC_SSL*, int, int* code) {
    *code = VC_IO_SSL;
    return 1;
}
// Frees of the ended session's connection, handed on to the real call.
const VC_SSL* g_ended_ssl = nullptr;
int g_ended_ssl_frees = 0;
const KELMSSL_LIB_FUNCS* g_real_end_lib = nullptr;
void CountEndedFree(VC_SSL* ssl) {
    if (ssl != nullptr && ssl == g_ended_ssl) ++g_ended_ssl_frees;
    g_real_end_lib->SSL_free(ssl);
}

// An end whose shutdown fails answers with that failure unless output left
// over could not leave first: then that answer is the end's, the failure only
// traced; either way the connection is freed. Told to retry, an end that
// cannot push its output shuts nothing down yet and keeps its connection.
TEST(TlsSessionEnd, AFailingShutdownBehindUnsentOutput) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    const struct {
        const char* what;
        bool unsent;
        unsigned flags;
        int rc, shutdowns, frees;
    } rows[] = {
        {"nothing left to send", false, 0, SSSLERR_SSL_SHUTDOWN, 1, 1},
        {"output left", true, 0, SSSLERR_UNSENT_DATA, 1, 1},
        {"output left, retried", true, SSSL_NBF_CLOSE_RETRY, SSSLRC_EWOULDBLOCK, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SessionPair pair;
        ASSERT_TRUE(pair.Handshake());
        if (row.unsent) {
            ASSERT_EQ(FillBelowNB(pair.client, pair.fds[0]), SSSLRC_EWOULDBLOCK);
        }
        KELMSSL_LIB_FUNCS odd = *kelmssl_lib.load();
        odd.SSL_shutdown = FailingShutdown;
        odd.th_last_error = AnSslError;
        odd.SSL_check_last_io = NoClosedPeer;
        odd.SSL_free = CountEndedFree;
        g_real_end_lib = kelmssl_lib.load();
        g_ended_ssl = static_cast<KELMSSL_SESSION*>(D(pair.client)->binding_session)->ssl;
        g_ended_ssl_frees = 0;
        failed_shutdowns = 0;
        LayerTrace trace(1);
        const KELMSSL_LIB_FUNCS* real = kelmssl_lib.exchange(&odd);
        const int rc = VunSSLSessionDoneNB(&pair.client, row.flags, 0, nullptr);
        kelmssl_lib = real;
        EXPECT_EQ(rc, row.rc);
        EXPECT_EQ(failed_shutdowns, row.shutdowns);
        EXPECT_EQ(g_ended_ssl_frees, row.frees);
        EXPECT_EQ(trace.Text().find("KelmSSL_SessionDone: SSL_shutdown() failed  (536872193/0x20000501)") !=
                      std::string::npos,
                  row.shutdowns == 1)
            << trace.Text();
        if (pair.client != nullptr) {
            EXPECT_EQ(VunSSLSessionDoneNB(&pair.client, 0, 0, nullptr), SSSLERR_UNSENT_DATA);
        }
    }
}

TEST(TlsSessionEnd, LastErrorAfterAFailedStart) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(send(fds[1], "SSH-2.0-Test\r\n", 14, 0), 14);
    SSSL_HDL h = nullptr;
    ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
    SI_SOCK s = Sock(fds[0], AF_UNIX);
    ASSERT_EQ(VunSSLSetSiSock(h, &s), 0);
    unsigned io = 0;
    EXPECT_EQ(VunSSLSessionStartNB(h, 0, 1000, &io), SSSLRC_NO_SSL_REQUEST);
    int code = 0;
    const VUN_UTF16* name = nullptr;
    const VUN_UTF16* desc = nullptr;
    const VUN_UTF16* detail = nullptr;
    unsigned length = 0;
    ASSERT_EQ(VunSSLSessionLastError(h, &code, &name, &desc, &detail, &length), 0);
    EXPECT_EQ(code, SSSLRC_NO_SSL_REQUEST);
    EXPECT_EQ(Narrow(name), "SSSLRC_NO_SSL_REQUEST");
    EXPECT_NE(Narrow(desc), "<?>");
    EXPECT_TRUE(Narrow(detail).starts_with("VunSSLSessionStartNB()==SSSLRC_NO_SSL_REQUEST\n"))
        << Narrow(detail);
    EXPECT_EQ(length, Narrow(detail).size());
    // Every output is optional; a bad handle leaves them at their defaults.
    EXPECT_EQ(VunSSLSessionLastError(h, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(VunSSLSessionLastError(&io, &code, &name, &desc, &detail, &length), SSSLERR_BAD_SSSL_HDL);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Narrow(name), "<?>");
    EXPECT_EQ(Narrow(detail), "");
    VunSSLSessionDone(&h);
    close(fds[0]);
    close(fds[1]);
}

// Sessions on NI handles: endpoints from the handle, a handshake through it,
// and a handle whose connection broke.
TEST(TlsSessionNi, EndpointsAndHandshakeOnAnNiHandle) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    int port = 0;
    const int lfd = vctest::ListenLoopback(&port);
    ASSERT_GE(lfd, 0);
    NI_HDL ni = NI_INVALID_HDL;
    const std::u16string service = W(std::to_string(port));
    ASSERT_EQ(NiHandle(u"127.0.0.1", U(service), 5000, &ni), 0);
    const int peer = vctest::AcceptWithin(lfd, 60000);
    ASSERT_GE(peer, 0);

    SSSL_HDL client = nullptr, server = nullptr;
    ASSERT_EQ(VunSSLSessionInit(&client, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
    ASSERT_EQ(VunSSLSetNiHdl(client, NI_INVALID_HDL), SSSLERR_BAD_NI_HDL);
    ASSERT_EQ(VunSSLSetNiHdl(client, ni), 0);
    EXPECT_EQ(D(client)->ni_hdl, ni);
    EXPECT_EQ(D(client)->si_sock_ref, nullptr);
    EXPECT_EQ(D(client)->server_port, port);
    EXPECT_NE(D(client)->client_port, 0);
    EXPECT_EQ(D(client)->client_addr[15], 1);  // 127.0.0.1, IPv4-mapped
    EXPECT_EQ(D(client)->client_addr[10], 0xff);
    ASSERT_EQ(VunSSLSetTargetHostname(client, u"localhost"), 0);

    ASSERT_EQ(VunSSLSessionInit(&server, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
    SI_SOCK s = Sock(peer);
    ASSERT_EQ(VunSSLSetSiSock(server, &s), 0);
    EXPECT_EQ(D(server)->client_port, D(client)->client_port);
    EXPECT_EQ(D(server)->server_port, port);
    std::thread side([&] { EXPECT_EQ(DriveStartNB(server, peer), 0); });
    int fd = -1;
    ASSERT_EQ(NiHdlToSock(ni, &fd), 0);
    EXPECT_EQ(DriveStartNB(client, fd), 0);
    side.join();
    EXPECT_EQ(WriteAllNB(client, fd, "over NI"), 0);
    int rc = 0;
    EXPECT_EQ(ReadNB(server, peer, 7, &rc), "over NI");
    VunSSLSessionDone(&client);
    VunSSLSessionDone(&server);

    // Sessions set on the handle before the reset meet it when their
    // handshakes start: the line at level 3, not at 2.
    SSSL_HDL late[2] = {nullptr, nullptr};
    for (SSSL_HDL& h : late) {
        ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
        ASSERT_EQ(VunSSLSetNiHdl(h, ni), 0);
        ASSERT_EQ(VunSSLSetTargetHostname(h, u"localhost"), 0);
    }

    // The peer resets the connection: the handle is broken.
    char ended[256];  // the server's close_notify, which would still read as data
    while (recv(fd, ended, sizeof ended, MSG_DONTWAIT) > 0) {
    }
    linger reset{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(peer);
    pollfd reset_seen{fd, 0, 0};  // only an error or hang-up ends the wait
    ASSERT_EQ(poll(&reset_seen, 1, 60000), 1);
    ASSERT_EQ(VunSSLSessionInit(&client, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
    EXPECT_EQ(VunSSLSetNiHdl(client, ni), SSSLRC_CONN_CLOSED);
    VunSSLSessionDone(&client);
    for (int level : {3, 2}) {
        LayerTrace trace(level);
        unsigned io = 0;
        SSSL_HDL& h = late[level - 2];
        EXPECT_EQ(VunSSLSessionStartNB(h, 0, 0, &io), SSSLRC_CONN_CLOSED);
        EXPECT_EQ(trace.Text().find("  peer has already closed the connection\n") != std::string::npos,
                  level == 3)
            << trace.Text();
        VunSSLSessionDone(&h);
    }
    NiCloseHandle(ni);
    close(lfd);
}

}  // namespace
