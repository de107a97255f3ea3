// Sessions of the layer against real peers on loopback: handshakes as client
// and server in the three block modes against openssl s_server and s_client,
// data both ways checked by SHA-256, the protocol floor, the server
// certificates a client accepts and refuses, and host names end to end
// against OpenSSL's own name checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "ni/api/ni_calls.h"
#include "session_support.h"
#include "tls/tls_binding.h"
#include "tls/tls_credentials.h"
#include "tls/tls_cryptolib.h"
#include "tls/tls_internal.h"
#include "tls/tls_session.h"
#include "tls/tls_session_cache.h"

using namespace tlstest;
using vctest::P;
using vctest::Process;

namespace {

// Reads the peer process's output until it holds n bytes (a thread of its own).
std::string Collect(Process* p, size_t n, int timeout_ms = 60000) {
    // The deadline is fixed once before the loop, so several partial reads share one budget of
    // timeout_ms instead of each starting the full time again.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (p->output.size() < n && MsLeft(end) > 0) p->ReadSome(MsLeft(end));
    // A timeout is not reported here: the text gathered so far comes back short, and the caller's
    // comparison of SHA-256 sums fails and prints how many bytes had arrived.
    return p->output;
}

// One byte, the largest plaintext a TLS 1.2 record carries (2^14 = 16384), one byte past it so
// that a second record is needed, and 1 MiB, which fills 64 such records. The sizes run in this
// order over one session, so a byte left over from one round would spoil the next.
const size_t kSizes[] = {1, 16384, 16385, 1 << 20};

// Data both ways through a started client session and s_server -quiet.
void ExchangeWithQuietServer(SSSL_HDL hdl, int fd, Process* server, bool blocking) {
    // s_server -quiet prints what it receives and sends what it is given on its standard input, so
    // the process's output checks the write path and its input feeds the read path. The up and
    // down transfers of a round run one after the other, not at the same time.
    for (size_t size : kSizes) {
        SCOPED_TRACE(size);
        // The second argument is the size here and the size plus 7 for the way back, so the two
        // blocks of one round differ and data that merely came back from the server could not pass
        // for the answer.
        const std::string up = RandomBytes(size, static_cast<unsigned>(size));
        // Collect counts the whole of output, so bytes of the round before would let it stop too
        // early. The clearing has to come before the collector thread starts, because from then on
        // that thread owns the string.
        server->output.clear();
        std::string seen;
        // The output must be drained while the write is still running. With 1 MiB under way and
        // nobody reading, the server would block on its own output, stop reading the socket, and
        // the blocking write with timeout -1 would not come back.
        std::thread collector([&] { seen = Collect(server, size); });
        if (blocking) {
            int written = 0;
            EXPECT_EQ(VunSSLWrite(hdl, up.data(), static_cast<int>(up.size()), -1, &written), 0);
            EXPECT_EQ(written, static_cast<int>(up.size()));
        } else {
            EXPECT_EQ(WriteAllNB(hdl, fd, up), 0);
        }
        // The join makes seen complete and safe to read, since the collector writes it from its
        // own thread.
        collector.join();
        EXPECT_EQ(Sha256(seen), Sha256(up)) << seen.size();

        const std::string down = RandomBytes(size, static_cast<unsigned>(size) + 7);
        // The same reason in the other direction: feeding the server 1 MiB from this thread could
        // block until the session reads, and the session reads in this thread.
        std::thread feeder([&] { server->Send(down); });
        std::string got;
        if (blocking) {
            // The buffer is larger than one record's 16384 bytes of plaintext, so a record fits
            // whole. A single read may still give less than size, hence the loop; a failing read
            // leaves it, and the comparison of the sums then reports the short data.
            std::vector<char> buf(70000);
            while (got.size() < size) {
                int n = 0;
                if (VunSSLRead(hdl, buf.data(), static_cast<int>(buf.size()), -1, &n) != 0) break;
                got.append(buf.data(), static_cast<size_t>(n));
            }
        } else {
            int rc = 0;
            // ReadNB gets the byte count wanted and hands its last result back through rc, which
            // is checked apart from the data so that a failed read and wrong bytes can be told
            // from each other.
            got = ReadNB(hdl, fd, size, &rc);
            EXPECT_EQ(rc, 0);
        }
        feeder.join();
        EXPECT_EQ(Sha256(got), Sha256(down)) << got.size();
    }
}

// Follows one non-blocking client from its role before the handshake to data after it. The
// negotiated facts are read twice, as text through the public call and as a number from the
// descriptor, so that the two cannot drift apart.
TEST(TlsSessionHandshake, ClientNonBlockingAgainstServerMovesData) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    Process server;
    const int port = StartQuietServer(&server, ServeArgs("server"));
    ASSERT_GT(port, 0);
    ClientSession c(port, "localhost");
    ASSERT_EQ(c.init_rc, 0);
    // The session was made without naming an authentication type, and the helper's default gives
    // the client role that shows no certificate.
    EXPECT_EQ(D(c.hdl)->role, SSSL_ROLE_ANONYMOUS_CLIENT);
    ASSERT_EQ(DriveStartNB(c.hdl, c.fd), 0) << c.Detail();
    EXPECT_EQ(c.state(), SSSL_STATE_ESTABLISHED);
    const VUN_UTF16* version = nullptr;
    const VUN_UTF16* suite = nullptr;
    unsigned id = 0;
    // The null arguments are outputs the caller does not want; the call has to succeed with them
    // left out. The values expected next belong together: 0x0303 is the TLS 1.2 version number on
    // the wire, and 0xc030 is the registered number of the suite whose name is checked.
    ASSERT_EQ(VunSSLGetPeerInfo3(c.hdl, &version, &suite, &id, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Narrow(version), "TLSv1.2");
    EXPECT_EQ(D(c.hdl)->protocol_version, 0x0303);
    EXPECT_EQ(Narrow(suite), "ECDHE-RSA-AES256-GCM-SHA384");
    EXPECT_EQ(id, 0xc030u);
    ExchangeWithQuietServer(c.hdl, c.fd, &server, false);
}

// s_server -quiet and a client session of the blocking type, its handshake done.
std::unique_ptr<ClientSession> BlockingClient(Process* server, int mode) {
    // The caller owns the server process and must declare it before the session, so that the
    // session is destroyed first and can still end against a living peer.
    const int port = StartQuietServer(server, ServeArgs("server"));
    if (port <= 0) return nullptr;
    auto c = std::make_unique<ClientSession>(port, "a.test");
    // The blocking type decides which engine performs the handshake, so it is set between the
    // creation of the session and its start.
    EXPECT_EQ(VunSSLSetSessionParam(c->hdl, SSSL_SPARAM_BLOCKING_TYPE, mode, nullptr), 0);
    const int rc = VunSSLSessionStart(c->hdl);
    EXPECT_EQ(rc, 0) << c->Detail();
    // A failed start has already been recorded as a test failure with the session's detail text.
    // The null result lets the caller stop with one assertion instead of running data through a
    // session that was not established; the failed session is destroyed here.
    return rc == 0 ? std::move(c) : nullptr;
}

TEST(TlsSessionHandshake, ClientBlockingInBothEnginesMovesData) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    // Both blocking engines run the same exchange with a server process and a session of their
    // own, so nothing the first mode leaves behind can help or disturb the second. The
    // descriptor's block_mode is checked to be sure that the requested engine was the one used.
    for (int mode : {SSSL_BLOCKMODE_NEW, SSSL_BLOCKMODE_OLD}) {
        SCOPED_TRACE(mode);
        Process server;
        std::unique_ptr<ClientSession> client = BlockingClient(&server, mode);
        ASSERT_NE(client, nullptr);
        ClientSession& c = *client;
        EXPECT_EQ(c.state(), SSSL_STATE_ESTABLISHED);
        EXPECT_EQ(D(c.hdl)->block_mode, mode);
        ExchangeWithQuietServer(c.hdl, c.fd, &server, true);
    }
}

// A blocking start in mode 2 names the server for either client role: the
// server learns the target's name.
TEST(TlsSessionHandshake, ABlockingStartNamesTheServer) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    // A client that shows no certificate of its own is an anonymous one.
    for (const int auth : {SSSL_AUTH_USE_CLIENT_CERT, SSSL_AUTH_NO_CLIENT_CERT}) {
        SCOPED_TRACE(auth);
        // The pair holds both ends of a connection inside this process, which lets the test ask
        // the server end what name it received instead of reading it from another program's
        // output.
        SessionPair pair(auth);
        EXPECT_EQ(D(pair.client)->role,
                  auth == SSSL_AUTH_USE_CLIENT_CERT ? SSSL_ROLE_CLIENT : SSSL_ROLE_ANONYMOUS_CLIENT);
        ASSERT_EQ(VunSSLSetTargetHostname(pair.client, u"a.test"), 0);
        // The switch is process-wide and is turned off when a client names its own target by hand,
        // as the table of AutomaticServerName shows. It is set again here so that the outcome does
        // not depend on which tests ran before.
        sssl_csni_enabled = true;
        ASSERT_TRUE(pair.BlockingHandshake(SSSL_BLOCKMODE_OLD));
        const VUN_UTF16* sni = nullptr;
        // The name is taken from the server's handle, not the client's: it counts as sent only
        // when it has crossed the wire. The pointer starts as null, so a call that leaves it alone
        // is caught by the next assertion.
        ASSERT_EQ(VunSSLGetPeerInfo3(pair.server, nullptr, nullptr, nullptr, nullptr, nullptr, &sni), 0);
        ASSERT_NE(sni, nullptr);
        EXPECT_EQ(Narrow(sni), "a.test");
    }
}

// A blocking read into a buffer the record fills keeps the count of what the
// library still holds; a read that takes the rest leaves none.
TEST(TlsSessionHandshake, ABlockingReadKeepsWhatIsLeftPending) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    Process server;
    std::unique_ptr<ClientSession> client = BlockingClient(&server, SSSL_BLOCKMODE_OLD);
    ASSERT_NE(client, nullptr);
    // The split depends on the ten bytes arriving as a unit: the first read takes 4 of them into a
    // buffer of that size, and 10 - 4 = 6 remain decrypted inside the library.
    ASSERT_TRUE(server.Send("0123456789"));  // one record
    char buf[16];
    // Both counters start at -1, a value no correct answer has, so a call that succeeds without
    // writing its result does not pass.
    int n = 0, pending = -1, held = -1;
    ASSERT_EQ(VunSSLRead(client->hdl, buf, 4, -1, &n), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "0123");
    // The count is asked for at two levels, through the layer's public call and through the
    // binding directly. Both must say 6; a caller that waits on the socket would otherwise sleep
    // although data is already there.
    EXPECT_EQ(VunSSLReadPending(client->hdl, &pending), 0);
    EXPECT_EQ(KelmSSL_ReadPending(D(client->hdl), &held), 0);
    EXPECT_EQ(pending, 6);
    EXPECT_EQ(held, 6);
    // There is room for 16 bytes but only 6 are left. Even with the endless timeout the read
    // returns these 6 instead of waiting for the buffer to fill, and both counts drop to 0.
    ASSERT_EQ(VunSSLRead(client->hdl, buf, sizeof buf, -1, &n), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "456789");
    EXPECT_EQ(VunSSLReadPending(client->hdl, &pending), 0);
    EXPECT_EQ(KelmSSL_ReadPending(D(client->hdl), &held), 0);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(held, 0);
}

// A blocking write, read or end whose library call answers short or fails:
// the library's write, read or shutdown and its two explanations swapped in
// for the one call.
const KELMSSL_LIB_FUNCS* real_lib = nullptr;
int odd_write = 0;  // the answer of the swapped write: below 0 a failure, else bytes short
int odd_last_error = 0;
int odd_io = VC_IO_UNKNOWN;
int odd_shutdown_calls = 0;
// A positive odd_write really sends fewer bytes: with len 4 and odd_write 1, three bytes go out
// and 3 is the answer. Zero or a negative value is handed back as it stands and nothing is sent.
int OddWrite(VC_SSL* ssl, const void* buf, int len) {
    if (odd_write > 0) return real_lib->SSL_write(ssl, buf, len - odd_write);
    return odd_write;
}
// The read shares odd_write with the write as its answer and leaves the buffer untouched, which is
// enough for an answer of 0.
int OddRead(VC_SSL*, void*, int) { return odd_write; }
// Answers 0, the library's failure value, and leaves the second argument alone. The counter lets
// the test see that a failed shutdown is not tried again.
int OddShutdown(VC_SSL*, int*) {
    ++odd_shutdown_calls;
    return 0;
}
int OddLastError() { return odd_last_error; }

// The descriptor fd now holds a loopback connection whose peer has reset it.
void ResetUnder(int fd) {
    // Builds a second connection, lets its peer reset it, and puts it under the descriptor number
    // the session already holds. The session notices nothing until its next call looks at the
    // socket.
    int port = 0;
    const int lfd = vctest::ListenLoopback(&port);
    ASSERT_GE(lfd, 0);
    const int s = vctest::ConnectLoopback(port);
    const int peer = vctest::AcceptWithin(lfd);
    close(lfd);
    ASSERT_GE(s, 0);
    ASSERT_GE(peer, 0);
    // Linger switched on with a time of 0 makes close send a reset instead of the orderly end of
    // stream, which would look like a peer that simply finished.
    linger reset{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(peer);
    pollfd reset_seen{s, 0, 0};  // only an error or hang-up ends the wait
    // The reset travels asynchronously, so the wait makes sure it has reached s before the session
    // is given the descriptor; without it the call under test might still find a healthy
    // connection.
    ASSERT_EQ(poll(&reset_seen, 1, 60000), 1);
    // dup2 closes what fd referred to before and keeps the number, so the session needs no change.
    // After this s is a second reference to the same connection and can be closed.
    ASSERT_EQ(dup2(s, fd), fd);
    close(s);
}
// odd_io kUntold: the library cannot tell and leaves the code as it was.
constexpr int kUntold = -100;
// Two outcomes are kept apart: an answer of 1 with a code, and an answer of 0 with the caller's
// variable untouched. The second checks that the binding does not act on a code it was not given.
int OddCheckLastIo(VC_SSL*, int, int* code) {
    if (odd_io == kUntold) return 0;
    *code = odd_io;
    return 1;
}

// A write gives its error; a read answered with 0 is the peer's close; an
// end whose SSL_shutdown fails ends cleanly when the peer closed, else with
// the shutdown's failure, whose trace names no error a call before the end
// left behind.
TEST(TlsSessionHandshake, BlockingWriteOrEndThatFails) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    enum Call { kWrite, kRead, kEnd };
    // A row names the call, what the swapped library answers (result, last error, last I/O code),
    // and what must come out of it (return code and trace line). The same library answer can end
    // differently by call: an I/O code of VC_IO_CONNECTION_LOST is a closed connection for a write
    // or read, but success for an end.
    struct Case {
        const char* name;
        Call call;
        int write;
        int last_error;
        int io;
        int rc;
        const char* line;
        bool reset = false;  // the connection under the session is reset before the call
        int level = 0;       // the line's level: shown there, not one level below (0: run at 3)
        bool stale = false;  // the library's own last error, and a stale one left before the call
    } cases[] = {
        {"short write", kWrite, 1, 0, VC_IO_UNKNOWN, SSSLERR_SSL_WRITE,
         "SSL_write() wrote less than requested ?!"},
        {"write without close notify", kWrite, -1, VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY, VC_IO_SSL,
         SSSLRC_CONN_CLOSED, "  no SSL close notify alert messages have been exchanged", false, 2},
        {"write to a closed peer", kWrite, 0, 0, VC_IO_CONNECTION_LOST, SSSLRC_CONN_CLOSED,
         "  peer has closed connection", false, 3},
        {"write after the peer's close_notify", kWrite, 0, 0, VC_IO_CLOSE_NOTIFY, SSSLRC_CONN_CLOSED,
         "  peer has closed connection", false, 3},
        {"write with no I/O to blame", kWrite, -1, VC_ERR_SSL, VC_IO_NONE, SSSLRC_CONN_CLOSED,
         "  peer has closed connection", false, 3},
        {"write failure", kWrite, -1, VC_ERR_SSL, VC_IO_SSL, SSSLERR_SSL_WRITE,
         "KelmSSL_Write: SSL_write() failed  (536872193/0x20000501)"},
        {"write failure on a reset connection", kWrite, -1, VC_ERR_SSL, VC_IO_SSL, SSSLRC_CONN_CLOSED,
         " (SI_ECONN_BROKEN)\n", true},
        {"read answered with 0", kRead, 0, 0, VC_IO_CONNECTION_LOST, SSSLRC_CONN_CLOSED,
         "  peer has closed connection", false, 3},
        {"end failure", kEnd, 0, VC_ERR_SSL, VC_IO_SSL, SSSLERR_SSL_SHUTDOWN,
         "KelmSSL_SessionDone: SSL_shutdown() failed  (536872193/0x20000501)"},
        {"end failure's exit", kEnd, 0, VC_ERR_SSL, VC_IO_SSL, SSSLERR_SSL_SHUTDOWN,
         "<<- ERROR: VunSSLSessionDone()==SSSLERR_SSL_SHUTDOWN\n", false, 1},
        {"end without close notify", kEnd, 0, VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY, VC_IO_SSL, 0,
         "<<- VunSSLSessionDone()==VUN_O_K"},
        {"end with a closed peer", kEnd, 0, VC_ERR_SSL, VC_IO_CONNECTION_LOST, 0,
         "<<- VunSSLSessionDone()==VUN_O_K"},
        {"end after the peer's close_notify", kEnd, 0, VC_ERR_SSL, VC_IO_CLOSE_NOTIFY, 0,
         "<<- VunSSLSessionDone()==VUN_O_K"},
        {"end with no I/O to blame", kEnd, 0, VC_ERR_SSL, VC_IO_NONE, 0, "<<- VunSSLSessionDone()==VUN_O_K"},
        {"end whose last I/O the library cannot tell", kEnd, 0, VC_ERR_SSL, kUntold, SSSLERR_SSL_SHUTDOWN,
         "KelmSSL_SessionDone: SSL_shutdown() failed  (536872193/0x20000501)"},
        {"end failure after a stale error", kEnd, 0, 0, VC_IO_SSL, SSSLERR_SSL_SHUTDOWN,
         "  (No LastError / Kelm-SSL ErrorStack available!)", false, 0, true},
    };
    for (const Case& c : cases) {
        // A row with level 0 runs once at trace level 3. A row with level L runs at L - 1 and at
        // L: for 3 that is level 2, where the line must not appear, and then level 3, where it
        // must. The return code is checked in both runs.
        for (int level = c.level == 0 ? 3 : c.level - 1; level <= (c.level == 0 ? 3 : c.level); ++level) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
            Process server;
            // The connection is real and its handshake is done with the unchanged library; only
            // the one call afterwards meets the altered table. A new server and session per run
            // are needed because the case may break the session for good.
            std::unique_ptr<ClientSession> cl = BlockingClient(&server, SSSL_BLOCKMODE_OLD);
            ASSERT_NE(cl, nullptr);
            // The table is copied whole and a few entries are replaced, so whatever else the
            // binding calls still reaches the real library.
            KELMSSL_LIB_FUNCS odd = *kelmssl_lib.load();
            if (c.call == kWrite) {
                odd.SSL_write = OddWrite;
            } else if (c.call == kRead) {
                odd.SSL_read = OddRead;
            } else {
                odd.SSL_shutdown = OddShutdown;
            }
            // In the stale row the real last-error function stays in place, because that row is
            // about what the real library remembers from an earlier call.
            if (!c.stale) odd.th_last_error = OddLastError;
            odd.SSL_check_last_io = OddCheckLastIo;
            odd_write = c.write;
            odd_last_error = c.last_error;
            odd_io = c.io;
            odd_shutdown_calls = 0;
            // The descriptor is exchanged before the library table, with the handshake long
            // finished, so that only the call under test meets the dead connection.
            if (c.reset) ResetUnder(cl->fd);
            // The exchange returns the table that was active. OddWrite needs it for the bytes it
            // passes on, and it is what is put back afterwards.
            real_lib = kelmssl_lib.exchange(&odd);
            // The trace opens after the handshake, so the lines searched below come from the one
            // call and not from the setup.
            LayerTrace trace(level);
            int written = -1;
            char buf[4];
            // A refused call sets the thread's last error, which nothing reads.
            if (c.stale) {
                // Called through the real table rather than the swapped one, so that it leaves a
                // genuine error behind and does not raise odd_shutdown_calls, which must be
                // exactly 1 later. The text of that error is what the trace is later searched for.
                EXPECT_EQ(real_lib->SSL_shutdown(nullptr, nullptr), 0);
            }
            const int rc = c.call == kWrite  ? VunSSLWrite(cl->hdl, "four", 4, -1, &written)
                           : c.call == kRead ? VunSSLRead(cl->hdl, buf, 4, -1, &written)
                                             : VunSSLSessionDone(&cl->hdl);
            // The real table goes back before anything can leave this scope. The altered one is a
            // local that dies before the session does, and the session's destructor still calls
            // the library.
            kelmssl_lib = real_lib;
            EXPECT_EQ(rc, c.rc);
            if (level < c.level) {
                EXPECT_EQ(trace.Text().find(c.line), std::string::npos) << trace.Text();
                continue;
            }
            if (c.call == kWrite) {
                // The count is 0 even for the short write, where 3 of the 4 bytes did go out: a
                // caller gets an error with nothing counted, not a partial success.
                EXPECT_EQ(written, 0);
                // The binding's own count, which the exit line shows, is 0 as well.
                EXPECT_NE(trace.Text().find("written= 0 of 4"), std::string::npos) << trace.Text();
            } else if (c.call == kRead) {
                EXPECT_EQ(written, 0);
            } else {
                // An end is final whatever the library answers: one attempt at the shutdown, and
                // the caller's handle is null afterwards, also in the rows that return an error.
                EXPECT_EQ(odd_shutdown_calls, 1);
                EXPECT_EQ(cl->hdl, nullptr);
                EXPECT_EQ(trace.Text().find("invalid argument"), std::string::npos) << trace.Text();
            }
            EXPECT_NE(trace.Text().find(c.line), std::string::npos) << trace.Text();
        }
    }
}

// The binding's blocking pair serves block mode 2 only: in the modes of the
// layer's own engine each answers -72 with a count of 0, and the data the
// peer sent is still there for the non-blocking read.
TEST(TlsSessionHandshake, TheBlockingPairOutsideItsMode) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    // A fresh pair for each mode, because the test writes the block mode into the descriptor by
    // hand after the handshake instead of going through the public parameter.
    for (const unsigned char mode : {SSSL_BLOCKMODE_NB, SSSL_BLOCKMODE_NEW}) {
        SCOPED_TRACE(mode);
        SessionPair pair;
        ASSERT_TRUE(pair.Handshake());
        SSSL_HDL_DESC* hdl = D(pair.client);
        hdl->block_mode = mode;
        int written = -1;
        // The data is sent before the refused calls. That way the read could have succeeded, and
        // its refusal is due to the mode and not to an empty socket.
        ASSERT_EQ(VunSSLWriteNB(pair.server, "data", 4, 0, 1000, &pair.server_io, &written), 0);
        char buf[8];
        int n = -1;
        EXPECT_EQ(KelmSSL_Read(hdl, buf, sizeof buf, &n), SSSLERR_BLOCKMODE_MISMATCH);
        EXPECT_EQ(n, 0);
        // Reset to -1 so that the 0 expected after the write is written by the write itself and is
        // not left over from the read.
        n = -1;
        EXPECT_EQ(KelmSSL_Write(hdl, "four", 4, &n), SSSLERR_BLOCKMODE_MISMATCH);
        EXPECT_EQ(n, 0);
        unsigned char more = 0;
        // Both modes of the loop are brought to the non-blocking one for the closing read. It must
        // deliver the four bytes intact, which shows that the refused read took nothing from the
        // socket or the library.
        hdl->block_mode = SSSL_BLOCKMODE_NB;
        ASSERT_EQ(VunSSLReadNB(pair.client, buf, sizeof buf, 0, 60000, &more, &pair.client_io, &n), 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "data");
    }
}

// A non-blocking write whose library write fails, takes nothing, or takes
// bytes without producing any output.
int SilentWrite(VC_SSL*, const void*, int len) { return len; }

// Shows how the non-blocking write treats three odd library answers. A refusal is an error with 0
// written; an answer of 0 is a success with 0 written and a remark in the trace; bytes taken
// without any network output are an error although the count says 4.
TEST(TlsSessionHandshake, NonBlockingWriteThatFails) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    struct Case {
        const char* name;
        SSL_write_fn write;
        // The last row uses SilentWrite, which does not look at this value; it stands there as 0.
        int answer;  // of OddWrite
        int rc;
        int written;
        const char* line;
        const char* call_line;  // at level 3
    } cases[] = {
        {"refused", OddWrite, -1, SSSLERR_SSL_WRITE, 0,
         "KelmSSL_WriteNB: SSL_write() failed  (536872193/0x20000501)", "  SSL:SSL_write(len=4)==-1\n"},
        {"nothing taken", OddWrite, 0, 0, 0, "KelmSSL_WriteNB(): strange -- SSL_write()==0 ?",
         "  SSL:SSL_write(len=4)==0\n"},
        {"no output", SilentWrite, 0, SSSLERR_SSL_WRITE, 4,
         "KelmSSL_WriteNB(): strange -- SSL_write()>0, but no network write data ?",
         "  SSL:SSL_write(len=4) net=0  (out=4 of 4, prev="},
    };
    // The two "strange" lines are of level 1, the lines naming each write of level 3.
    for (const auto& [c, level] : {std::pair{cases[0], 3}, std::pair{cases[1], 3}, std::pair{cases[2], 3},
                                   std::pair{cases[0], 2}, std::pair{cases[2], 2}, std::pair{cases[1], 1},
                                   std::pair{cases[2], 1}, std::pair{cases[1], 0}, std::pair{cases[2], 0}}) {
        // The case and the level are two separate scopes, because one case runs at several levels
        // and a failure message has to name both.
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(level);
        SessionPair pair;
        ASSERT_TRUE(pair.Handshake());
        KELMSSL_LIB_FUNCS odd = *kelmssl_lib.load();
        odd.SSL_write = c.write;
        odd.th_last_error = OddLastError;
        // The answers are set before the table is exchanged, so that the altered library is
        // complete from its first call.
        odd_write = c.answer;
        odd_last_error = VC_ERR_SSL;
        real_lib = kelmssl_lib.exchange(&odd);
        LayerTrace trace(level);
        unsigned io = 0;
        int written = -1;
        const int rc = VunSSLWriteNB(pair.client, "four", 4, 0, 1000, &io, &written);
        // Put back before the checks, since the pair's destructor still uses the library and the
        // altered table ends with this round.
        kelmssl_lib = real_lib;
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(written, c.written);
        const std::string text = trace.Text();
        // The comparison works in both directions: found must equal expected. At level 2 the
        // refusal line has to be there and the line naming the write has to be absent; at level 0
        // neither may appear.
        EXPECT_EQ(text.find(c.line) != std::string::npos, level > 0) << text;
        EXPECT_EQ(text.find(c.call_line) != std::string::npos, level >= 3) << text;
    }
}

// The preparation of a client connection against a library that refuses one
// call: each refusal has its result, and a failure leaves no connection.
int RefuseSslNew(VC_SSL**, VC_SSL_CTX*) { return 0; }
// One refusal serves three entries of the same shape: the setting of the type, of the verify mode
// and of the descriptor.
int RefuseInt(VC_SSL*, int) { return 0; }
int RefuseBioNew(VC_BIO**, int) { return 0; }
const KELMSSL_LIB_FUNCS* g_real_bio_lib = nullptr;
int g_bios_made = 0;
VC_BIO* g_first_bio = nullptr;
int g_first_bio_freed = 0;
// Lets the first BIO be made and refuses the second, to reach the state in which half of a pair
// exists. The first one is remembered so that its release can be recognised.
int RefuseSecondBioNew(VC_BIO** bio, int type) {
    if (++g_bios_made == 2) return 0;
    const int rc = g_real_bio_lib->BIO_new(bio, type);
    g_first_bio = *bio;
    return rc;
}
// Counts the release of that one BIO and still performs it. The null test keeps the start value of
// g_first_bio from matching a release of a null pointer.
int CountFirstBioFree(VC_BIO* bio) {
    if (bio != nullptr && bio == g_first_bio) ++g_first_bio_freed;
    return g_real_bio_lib->BIO_free(bio);
}
int g_read_ahead = -1;
// Keeps the mode that was asked for before refusing it, so the test can check the argument
// although the call has no effect.
int RefuseReadAhead(VC_SSL*, int mode) {
    g_read_ahead = mode;
    return 0;
}
int RefuseSetBio(VC_SSL*, VC_BIO*, VC_BIO*) { return 0; }
int RefuseMemRecord(VC_BIO*, VC_MemRecord**) { return 0; }
int RefuseCtrl(VC_SSL*, int, void*, void*) { return 0; }
int RefuseSuiteText(VC_SSL*, const char*) { return 0; }
const KELMSSL_LIB_FUNCS* g_real_flags_lib = nullptr;
// Refuses the one value the session asks for and passes others on, so that the fallback to the
// context's flags can succeed. RefuseFlags turns down that fallback too, which separates the two
// rows that differ in the warning about restoring.
int RefuseFlags544(VC_SSL* ssl, unsigned flags) {
    return flags == 544 ? 0 : g_real_flags_lib->SSL_set_protocol_version_flags(ssl, flags);
}
int RefuseFlags(VC_SSL*, unsigned) { return 0; }
int RefuseAlpnNames(VC_SSL*, const char* const*, int) { return 0; }

TEST(TlsSessionSetup, LibraryRefusalsWhilePreparing) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    ASSERT_TRUE(kelmssl_session_ciphersuites);
    struct Row {
        const char* what;
        void (*refuse)(KELMSSL_LIB_FUNCS*);
        unsigned char block_mode;
        const char* suites;  // the session's own cipher-suite string, or NULL
        int rc;
        // A failure does not always take the connection object away. Once the object is
        // configured, a refused descriptor or BIO leaves it in the record for the session's end to
        // release, while a refusal while it is being configured removes it.
        bool connection;  // the session keeps its connection object
        const char* line;
        const char* absent = nullptr;  // a line the row must not write
        int flags = -1;                // the session's protocol flags; -2 the context's, -1 unchecked
        bool alpn = false;             // the session asks for an ALPN list
        int level = 1;
    };
    const Row rows[] = {
        {"SSL_new", [](KELMSSL_LIB_FUNCS* l) { l->SSL_new = &RefuseSslNew; }, SSSL_BLOCKMODE_OLD, nullptr,
         SSSLERR_SSL_NEW, false, ""},
        {"SSL_set_type", [](KELMSSL_LIB_FUNCS* l) { l->SSL_set_type = &RefuseInt; }, SSSL_BLOCKMODE_OLD,
         nullptr, SSSLERR_SSL_SET_TYPE, false, ""},
        {"SSL_set_verify_mode", [](KELMSSL_LIB_FUNCS* l) { l->SSL_set_verify_mode = &RefuseInt; },
         SSSL_BLOCKMODE_OLD, nullptr, SSSLERR_SSL_SET_VERIFY_MODE, false, ""},
        {"SSL_set_fd", [](KELMSSL_LIB_FUNCS* l) { l->SSL_set_fd = &RefuseInt; }, SSSL_BLOCKMODE_OLD, nullptr,
         SSSLERR_SSL_SET_FD, true, ""},
        {"BIO_new", [](KELMSSL_LIB_FUNCS* l) { l->BIO_new = &RefuseBioNew; }, SSSL_BLOCKMODE_NB, nullptr,
         SSSLERR_BIO_MEM_NEW, true, ""},
        {"BIO_new for the second",
         [](KELMSSL_LIB_FUNCS* l) {
             // The refusing lambda runs before the exchange, so the active table is still the real
             // one at this point and can be kept for passing the first call on.
             g_real_bio_lib = kelmssl_lib.load();
             g_bios_made = 0;
             l->BIO_new = &RefuseSecondBioNew;
             l->BIO_free = &CountFirstBioFree;
         },
         SSSL_BLOCKMODE_NEW, nullptr, SSSLERR_BIO_MEM_NEW, true, ""},
        {"SSL_set_bio", [](KELMSSL_LIB_FUNCS* l) { l->SSL_set_bio = &RefuseSetBio; }, SSSL_BLOCKMODE_NB,
         nullptr, SSSLERR_SSL_SET_BIO, true, ""},
        {"BIO_mem_get_mem", [](KELMSSL_LIB_FUNCS* l) { l->BIO_mem_get_mem = &RefuseMemRecord; },
         SSSL_BLOCKMODE_NEW, nullptr, SSSLERR_BIO_ERROR, true, ""},
        {"SSL_set_read_ahead_mode",
         [](KELMSSL_LIB_FUNCS* l) { l->SSL_set_read_ahead_mode = &RefuseReadAhead; }, SSSL_BLOCKMODE_NB,
         nullptr, 0, true, "(No LastError / Kelm-SSL ErrorStack available!)"},
        {"SSL_ctrl", [](KELMSSL_LIB_FUNCS* l) { l->SSL_ctrl = &RefuseCtrl; }, SSSL_BLOCKMODE_OLD, nullptr, 0,
         true, "*** ERROR =>   SSL:SSL_ctrl(SSL_CTRL_SET_TLSEXT_SNI_HOSTNAME) FAILED with rc=0"},
        {"SSL_set_cipher_suites", [](KELMSSL_LIB_FUNCS* l) { l->SSL_set_cipher_suites = &RefuseSuiteText; },
         SSSL_BLOCKMODE_OLD, "HIGH", SSSLERR_SESSION_CIPHERSUITES, false,
         "*** ERROR => can not set ciphersuites \"HIGH\"\n  for PSE \""},
        {"SSL_set_protocol_version_flags",
         [](KELMSSL_LIB_FUNCS* l) { l->SSL_set_protocol_version_flags = &RefuseFlags544; },
         SSSL_BLOCKMODE_OLD, "544:HIGH", 0, true,
         "*** ERROR => SSL_set_protocol_version_Flags(544) failed! [", nullptr, -2},
        {"SSL_set_protocol_version_flags for the parent's too",
         [](KELMSSL_LIB_FUNCS* l) { l->SSL_set_protocol_version_flags = &RefuseFlags; }, SSSL_BLOCKMODE_OLD,
         "544:HIGH", 0, true, "*** ERROR => SSL_set_protocol_version_Flags(544) failed! [",
         "Warning: restoring", -2},
        {"SSL_set_protocol_version_flags, the warning below its level",
         [](KELMSSL_LIB_FUNCS* l) { l->SSL_set_protocol_version_flags = &RefuseFlags544; },
         SSSL_BLOCKMODE_OLD, "544:HIGH", 0, true, "", "Warning: restoring", -2, false, 0},
        {"session flags taken", [](KELMSSL_LIB_FUNCS*) {}, SSSL_BLOCKMODE_OLD, "544:HIGH", 0, true, "",
         "SSL_set_protocol_version_Flags", 544},
        {"SSL_set_alpn_protocols", [](KELMSSL_LIB_FUNCS* l) { l->SSL_set_alpn_protocols = &RefuseAlpnNames; },
         SSSL_BLOCKMODE_OLD, nullptr, SSSLERR_SET_ALPN_PROTOCOLS, false,
         "*** ERROR during kelmssl_push_alpn_list() from SSL_set_alpn_protocols()()", nullptr, -1, true},
    };
    // A new pair per row gives a record without a connection. The parts of a start are then called
    // by hand, socket first and connection second, so that only the connection's preparation meets
    // the refusal.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SessionPair pair(SSSL_AUTH_NO_CLIENT_CERT, SSSL_AUTH_NO_CLIENT_CERT, u"host.example");
        auto* hdl = static_cast<SSSL_HDL_DESC*>(pair.client);
        hdl->block_mode = row.block_mode;
        KELMSSL_SESSION* record = TlsBindingRecord(hdl);
        ASSERT_EQ(kelmssl_socket_prepare(hdl), 0);
        // The preparation announces the record's server name through SSL_ctrl. A name is put in
        // where there is none, as otherwise the row that refuses SSL_ctrl would have nothing to
        // refuse.
        if (record->sni_hostname == nullptr) record->sni_hostname = strdup("host.example");
        // The record gets a heap copy, because a session's strings must outlive the constant table
        // and be releasable by their owner.
        if (row.suites != nullptr) record->ciphersuites = strdup(row.suites);
        if (row.alpn) {
            ASSERT_EQ(VunSSLSetSessionParam(pair.client, SSSL_SPARAM_TLSEXT_ALPN_LIST, 0, u"h2"), 0);
        }
        KELMSSL_LIB_FUNCS odd = *kelmssl_lib.load();
        row.refuse(&odd);
        // The refusal is built in the local copy first and becomes active in one step, so the
        // setup above still ran against the full library.
        g_real_flags_lib = kelmssl_lib.exchange(&odd);
        std::string text;
        int rc = 0;
        {
            // The inner scope closes the trace before the checks; the text is copied out while the
            // trace still exists.
            LayerTrace trace(row.level);
            rc = kelmssl_SSL_prepare(hdl);
            text = trace.Text();
        }
        kelmssl_lib = g_real_flags_lib;
        // The server name goes to every connection made; only a refusal is said.
        EXPECT_EQ(text.find("FAILED with rc=") != std::string::npos, odd.SSL_ctrl == &RefuseCtrl) << text;
        EXPECT_EQ(rc, row.rc);
        // Checked apart from the return code, because three rows end with 0 although a call was
        // refused: read-ahead, the server name and the protocol flags are wishes whose refusal is
        // traced but does not stop the preparation.
        EXPECT_EQ(record->ssl != nullptr, row.connection);
        EXPECT_NE(text.find(row.line), std::string::npos) << text;
        if (row.absent != nullptr) {
            EXPECT_EQ(text.find(row.absent), std::string::npos) << text;
        }
        if (row.rc == SSSLERR_SESSION_CIPHERSUITES) {
            // The refusal names the credential's PSE.
            ASSERT_NE(record->context->pse_name, nullptr);
            const std::string pse(record->context->pse_name);
            EXPECT_NE(text.find("  for PSE \"" + pse.substr(0, 256) + "\""), std::string::npos) << text;
        }
        if (row.flags != -1) {
            // With -2 the record must show the flags of the context, which means the session's own
            // request was dropped and not half applied. The row where nothing is refused expects
            // 544, the number at the front of its suite string.
            EXPECT_EQ(record->protocol_flags, row.flags == -2 ? record->context->protocol_flags : row.flags);
        }
        // Only the rows that got the context's flags back are expected to say so. The rows that
        // name an absent text are the ones where restoring failed or the trace level hides the
        // warning.
        if (row.flags == -2 && row.absent == nullptr) {
            EXPECT_NE(text.find("  Warning: restoring parent SSL_CTX pv_flags=" +
                                std::to_string(record->context->protocol_flags) + "!\n"),
                      std::string::npos)
                << text;
        }
    }
    EXPECT_EQ(g_read_ahead, 1);       // read-ahead asked on
    EXPECT_EQ(g_first_bio_freed, 1);  // the first of a pair not made is let go

    // A pair of role and authentication type without a verify mode (the
    // public calls refuse it earlier) ends the preparation before any
    // credential or connection is taken.
    SessionPair pair(SSSL_AUTH_NO_CLIENT_CERT, SSSL_AUTH_NO_CLIENT_CERT, u"host.example");
    auto* hdl = static_cast<SSSL_HDL_DESC*>(pair.client);
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    ASSERT_EQ(kelmssl_socket_prepare(hdl), 0);
    // Written straight into the descriptor, because this value belongs to a server and the public
    // calls would not let a client have it.
    hdl->auth_type = SSSL_AUTH_ASK_CLIENT_CERT;
    EXPECT_EQ(kelmssl_SSL_prepare(hdl), SSSLERR_BAD_AUTH_TYPE);
    EXPECT_EQ(record->ssl, nullptr);
    EXPECT_EQ(record->context, nullptr);
    // Put back before the pair is destroyed, so that its end runs with a valid combination.
    hdl->auth_type = SSSL_AUTH_NO_CLIENT_CERT;
}

// The socket's preparation: the handshake flags by role, the socket's mode,
// and a library without non-blocking I/O refusing the two modes that need it
// before any connection object exists; a socket whose peer went away, or a
// descriptor already closed, ends it before any flag is set.
TEST(TlsSessionSetup, SocketPreparation) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    // The rows switch this process-wide flag off for one call at a time and set it to true
    // afterwards, which is right only if it was true to begin with.
    ASSERT_TRUE(kelmssl_nonblocking);
    enum Socket { kOwn, kReset, kClosed };
    struct Row {
        const char* what;
        bool nonblocking;  // the library's non-blocking I/O
        unsigned char block_mode;
        int rc;
        Socket socket = kOwn;
    } rows[] = {
        {"mode NB", true, SSSL_BLOCKMODE_NB, 0},
        {"mode OLD without the library's non-blocking I/O", false, SSSL_BLOCKMODE_OLD, 0},
        {"mode NB without it", false, SSSL_BLOCKMODE_NB, SSSLERR_LIB_WITHOUT_NONBLOCK},
        {"mode NEW without it", false, SSSL_BLOCKMODE_NEW, SSSLERR_LIB_WITHOUT_NONBLOCK},
        {"peer gone, mode NB", true, SSSL_BLOCKMODE_NB, SSSLRC_CONN_CLOSED, kReset},
        {"peer gone, mode OLD", true, SSSL_BLOCKMODE_OLD, SSSLRC_CONN_CLOSED, kReset},
        {"descriptor closed", true, SSSL_BLOCKMODE_NB, SSSLERR_BAD_SI_SOCK, kClosed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SessionPair pair;
        // Both ends go through the same row, because the expectation differs in one flag only: the
        // server waits for a ClientHello, the client does not.
        for (SSSL_HDL h : {pair.client, pair.server}) {
            SSSL_HDL_DESC* hdl = D(h);
            KELMSSL_SESSION* record = TlsBindingRecord(hdl);
            hdl->block_mode = row.block_mode;
            // The pair may have set these flags while it was built. Clearing them first makes the
            // values checked below the work of this one call.
            record->handshake_in_progress = record->flush_handshake_output = record->expect_client_hello = 0;
            int gone[2] = {-1, -1};
            if (row.socket != kOwn) {
                // A peer that closed with a byte unread: the socket answers a reset.
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, gone), 0);
                ASSERT_EQ(send(gone[0], "x", 1, 0), 1);
                close(gone[1]);
                if (row.socket == kClosed) close(gone[0]);
                // Only the number in the descriptor is changed. The pair's own socket stays open
                // in pair.fds, and its number is put back at the end so that the pair ends with
                // the socket it owns.
                hdl->si_sock_ref->socketNo = gone[0];
            }
            kelmssl_nonblocking = row.nonblocking;
            const int rc = kelmssl_socket_prepare(hdl);
            kelmssl_nonblocking = true;
            EXPECT_EQ(rc, row.rc);
            // The flags depend on the socket and not on the return code. A library without
            // non-blocking I/O is refused only after the flags are set and the socket's mode is
            // switched, so those rows expect 1 together with an error; a dead or closed socket
            // expects 0.
            const int set = row.socket == kOwn ? 1 : 0;
            EXPECT_EQ(record->handshake_in_progress, set);
            EXPECT_EQ(record->flush_handshake_output, set);
            EXPECT_EQ(record->expect_client_hello, hdl->role == SSSL_ROLE_SERVER ? set : 0);
            EXPECT_EQ(record->ssl, nullptr);
            if (row.socket == kOwn) {
                const int flags = fcntl(hdl->si_sock_ref->socketNo, F_GETFL);
                // Checked for the refused modes as well: the descriptor must be blocking in mode
                // OLD and non-blocking in the other two, even when the call then returned an
                // error.
                EXPECT_EQ((flags & O_NONBLOCK) == 0, row.block_mode == SSSL_BLOCKMODE_OLD);
            } else {
                // In the closed row the number was already given back to the system, so closing it
                // again could hit a descriptor opened since.
                if (row.socket == kReset) close(gone[0]);
                hdl->si_sock_ref->socketNo = pair.fds[h == pair.client ? 0 : 1];
            }
        }
    }
}

// A session on an NI handle takes the handle's socket, in the mode the
// session's block mode asks for; a handle closed before the start ends the
// preparation before any flag is set.
TEST(TlsSessionSetup, SocketPreparationOnAnNiHandle) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    NI_NODEADDR local = NI_ADDR_LOCAL_I4_INIT;
    uint16_t port = NI_FINDSERV_OS;
    NI_HDL listener = NI_INVALID_HDL;
    // The port goes in as a request and comes back as the port actually bound, which the
    // connections below dial. One listener serves all rounds.
    ASSERT_EQ(NiServerHandleForAddr(&local, &port, &listener), 0);
    for (const bool closed : {false, true}) {
        for (const unsigned char mode : {SSSL_BLOCKMODE_NB, SSSL_BLOCKMODE_OLD}) {
            SCOPED_TRACE(std::to_string(mode) + (closed ? " closed" : ""));
            NI_HDL dialer = NI_INVALID_HDL, accepted = NI_INVALID_HDL;
            ASSERT_EQ(NiHandleForAddr(&local, port, 60000, &dialer), 0);
            ASSERT_EQ(NiAcceptEx(listener, 60000, &accepted, nullptr, nullptr), 0);
            SSSL_HDL client = nullptr;
            ASSERT_EQ(VunSSLSessionInit(&client, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
            ASSERT_EQ(VunSSLSetNiHdl(client, dialer), 0);
            SSSL_HDL_DESC* hdl = D(client);
            hdl->block_mode = mode;
            int fd = -1;
            // The socket number is read while the handle is still open, because the live rounds
            // compare it with the number the session finds for itself.
            ASSERT_EQ(NiHdlToSock(dialer, &fd), 0);
            if (closed) NiCloseHandle(dialer);
            KELMSSL_SESSION* record = TlsBindingRecord(hdl);
            record->handshake_in_progress = record->flush_handshake_output = 0;
            const int rc = kelmssl_socket_prepare(hdl);
            if (closed) {
                EXPECT_EQ(rc, SSSLERR_BAD_NI_HDL);
                // A closed handle must leave the session without a socket reference, so that no
                // later step works on a number the system may have handed to someone else.
                EXPECT_EQ(hdl->si_sock_ref, nullptr);
                EXPECT_EQ(record->handshake_in_progress, 0);
                EXPECT_EQ(record->flush_handshake_output, 0);
            } else {
                EXPECT_EQ(rc, 0);
                // For a session on an NI handle the reference points at the descriptor's own
                // socket structure, which the preparation fills with the handle's number.
                ASSERT_EQ(hdl->si_sock_ref, &hdl->si_sock);
                EXPECT_EQ(hdl->si_sock.socketNo, fd);
                EXPECT_EQ(record->handshake_in_progress, 1);
                EXPECT_EQ(record->flush_handshake_output, 1);
                EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) == 0, mode == SSSL_BLOCKMODE_OLD);
                // The handle belongs to the caller and the session only borrows its socket, so the
                // test closes it itself. In the closed rounds this has already happened, which is
                // why the call sits in this branch.
                NiCloseHandle(dialer);
            }
            EXPECT_EQ(record->expect_client_hello, 0);
            VunSSLSessionDone(&client);
            NiCloseHandle(accepted);
        }
    }
    NiCloseHandle(listener);
}

// The server name a client sends without being told: the target's host in
// lower case, none for an address or a blocked name; a caller's own name is
// held against the block list, and a caller naming the target itself turns
// the automatic name off for the process.
TEST(TlsSessionSetup, AutomaticServerName) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    struct Row {
        const char* what;
        const char16_t* target;      // NULL: none
        const char16_t* sni;         // the caller's own; NULL: not decided
        const char16_t* block_list;  // NULL: none
        const char* held;            // the name the session then holds; NULL: none
        const char* line;            // "": none
        int level;                   // of the line
        bool stays_on;               // the process-wide switch
    };
    // The longest name a target gives, and one past it.
    const std::u16string at = std::u16string(255, u'n') + u":443", past(256, u'n');
    // The target with exactly 255 letters must arrive whole in the session once its port is cut
    // off. With 256 letters no name is held and nothing is traced, so an overlong target is left
    // out rather than shortened.
    const std::string name(255, 'n');
    const std::string added = "  Automagically adding TLSextSNI for '" + name + "'\n";
    // The last rows mark out when a caller's own name turns the automatic one off. It must equal
    // the target's host without port and regardless of case, hold a dot and have at least five
    // characters: a.tes does it, a.te and abcdef do not. With a block list in force even an equal
    // name leaves the switch on.
    const Row rows[] = {
        {"target with port and case", u"Host.Example:443", nullptr, nullptr, "host.example",
         "  Automagically adding TLSextSNI for 'host.example'\n", 2, true},
        {"an address", u"127.0.0.1", nullptr, nullptr, nullptr, "", 2, true},
        {"an IPv6 address", u"fe80::1", nullptr, nullptr, nullptr, "", 2, true},
        {"an IPv6 address in brackets", u"[fe80::1]:443", nullptr, nullptr, nullptr, "", 2, true},
        {"a target of 255 characters", at.c_str(), nullptr, nullptr, name.c_str(), added.c_str(), 2, true},
        {"a target of 256 characters", past.c_str(), nullptr, nullptr, nullptr, "", 2, true},
        {"no target", nullptr, nullptr, nullptr, nullptr, "", 2, true},
        {"target blocked", u"Blocked.Test", nullptr, u"*.example,blocked.test", nullptr,
         "  TLSextSNI excluded/blocklisted Host 'blocked.test'\n", 2, true},
        {"target not blocked", u"free.test", nullptr, u"*.example", "free.test",
         "  Automagically adding TLSextSNI for 'free.test'\n", 2, true},
        {"caller asks for none", u"a.test", u"", nullptr, "",
         "  Caller requested *NO* sending of TLSextSNI\n", 2, true},
        {"caller's name blocked", u"a.test", u"Blocked.Test", u"blocked.test", nullptr,
         "  TLSextSNI excluded/blocklisted Host 'blocked.test'\n", 2, true},
        {"caller names the target beside a block list", u"a.test", u"a.test", u"*.example", "a.test", "", 1,
         true},
        {"caller names the target", u"A.Test:443", u"a.test", nullptr, "a.test",
         "  Disabling automagic TLSextSNI--Caller-supplied SNI detected for 'a.test'!\n", 1, false},
        {"caller names the target, its letters at the alphabet's ends", u"AZ.test", u"az.test", nullptr,
         "az.test", "  Disabling automagic TLSextSNI--Caller-supplied SNI detected for 'az.test'!\n", 1,
         false},
        {"five characters with a dot", u"a.tes", u"A.TES", nullptr, "a.tes",
         "  Disabling automagic TLSextSNI--Caller-supplied SNI detected for 'a.tes'!\n", 1, false},
        {"four characters", u"a.te", u"a.te", nullptr, "a.te", "", 1, true},
        {"no dot", u"abcdef", u"abcdef", nullptr, "abcdef", "", 1, true},
        {"target longer", u"a.test", u"a.tes", nullptr, "a.tes", "", 1, true},
        {"caller's name longer", u"a.tes:443", u"a.test", nullptr, "a.test", "", 1, true},
        {"one character differs", u"b.test", u"a.test", nullptr, "a.test", "", 1, true},
        {"caller's name without target", nullptr, u"a.test", nullptr, "a.test", "", 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The block list is process-wide and would carry over from the row before, so it is
        // emptied first and then filled only where the row has one.
        ASSERT_EQ(VunSSLSetParam(SSSL_GPARAM_FLUSH_SNI_BLOCKLIST, 0, nullptr), 0);
        if (row.block_list != nullptr) {
            ASSERT_EQ(VunSSLSetParam(SSSL_GPARAM_REPLACE_SNI_BLOCKLIST, 0, row.block_list), 0);
        }
        // Two runs per row: one level below the line's own, where it must be missing, and at its
        // level, where it must appear. The name held and the switch are checked in both, so the
        // result cannot depend on tracing.
        for (int level : {row.level - 1, row.level}) {
            // A run can turn the switch off, and the second run of the same row needs it on again
            // to take the same path.
            sssl_csni_enabled = true;
            SSSL_HDL h = nullptr;
            ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
            if (row.target != nullptr) {
                ASSERT_EQ(VunSSLSetTargetHostname(h, row.target), 0);
            }
            // Null and the empty string are different wishes: null leaves the decision to the
            // layer, while an empty name is the caller's order to send none and is then held as an
            // empty string.
            if (row.sni != nullptr) {
                ASSERT_EQ(VunSSLSetSessionParam(h, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, row.sni), 0);
            }
            std::string text;
            {
                LayerTrace trace(level);
                EXPECT_EQ(kelmssl_automagic_clientSNI(D(h)), 0);
                text = trace.Text();
            }
            const char* held = TlsBindingRecord(D(h))->sni_hostname;
            // Comparing the two null tests first reports a name that should not exist as well as
            // one that is absent; the strings are compared only when both are there.
            EXPECT_EQ(held == nullptr, row.held == nullptr) << level;
            if (held != nullptr && row.held != nullptr) {
                EXPECT_STREQ(held, row.held);
            }
            EXPECT_EQ(sssl_csni_enabled.load(), row.stays_on) << level;
            if (row.line[0] == 0 || level < row.level) {
                EXPECT_EQ(text.find("TLSextSNI"), std::string::npos) << level << ": " << text;
            } else {
                EXPECT_NE(text.find(row.line), std::string::npos) << text;
                // The first and the last place of the word must be the same, which means it occurs
                // once: the decision is announced a single time and without a second,
                // contradicting line.
                EXPECT_EQ(text.find("TLSextSNI"), text.rfind("TLSextSNI")) << text;
            }
            VunSSLSessionDone(&h);
        }
    }
    // Later tests in this process expect an automatic name and an empty list, and the last rows of
    // the table may have left either one changed.
    sssl_csni_enabled = true;
    EXPECT_EQ(VunSSLSetParam(SSSL_GPARAM_FLUSH_SNI_BLOCKLIST, 0, nullptr), 0);
}

// A session without a credential of its own takes its role's default (a
// client that sends none the anonymous one); none there is -42 and no
// connection object.
TEST(TlsSessionSetup, DefaultCredentialOfTheRole) {
    // The failing rows keep the other roles' credentials in place. A server without its own must
    // fail although client and anonymous credentials exist, which shows that a role does not
    // borrow from another.
    struct Row {
        const char* what;
        const char *server, *client, *anonymous;  // the default PSEs, "" none
        int role, auth, rc;
    } rows[] = {
        {"server without one", "", "client.pse", "anon.pse", SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT,
         SSSLERR_CRED_NOT_FOUND},
        {"anonymous client without one", "server.pse", "client.pse", "", SSSL_ROLE_ANONYMOUS_CLIENT,
         SSSL_AUTH_NO_CLIENT_CERT, SSSLERR_CRED_NOT_FOUND},
        {"client without one", "server.pse", "", "anon.pse", SSSL_ROLE_CLIENT, SSSL_AUTH_USE_CLIENT_CERT,
         SSSLERR_CRED_NOT_FOUND},
        {"server", "server.pse", "", "", SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT, 0},
        {"anonymous client", "server.pse", "", "anon.pse", SSSL_ROLE_ANONYMOUS_CLIENT,
         SSSL_AUTH_NO_CLIENT_CERT, 0},
        {"client", "server.pse", "client.pse", "", SSSL_ROLE_CLIENT, SSSL_AUTH_USE_CLIENT_CERT, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The layer is built anew for each row, because the default credentials are settled when
        // it is initialised.
        PkiLayer layer(row.server, row.client, row.anonymous);
        ASSERT_EQ(layer.rc(), 0);
        SSSL_HDL h = nullptr;
        ASSERT_EQ(VunSSLSessionInit(&h, row.role, row.auth), 0);
        SSSL_HDL_DESC* hdl = D(h);
        // The public call must not have adjusted the role, as the default credential is chosen by
        // it.
        ASSERT_EQ(hdl->role, row.role);
        hdl->block_mode = SSSL_BLOCKMODE_NB;  // memory records: no socket needed
        KELMSSL_SESSION* record = TlsBindingRecord(hdl);
        EXPECT_EQ(kelmssl_SSL_prepare(hdl), row.rc);
        EXPECT_EQ(record->ssl != nullptr, row.rc == 0);
        if (row.rc == 0) {
            // On success the session must share the role's default instead of holding a copy: the
            // credential, its context and the PSE name are compared by address.
            SSSL_CRED_ENTRY* cred = kelmssl_default_cred(row.role);
            ASSERT_NE(cred, nullptr);
            EXPECT_EQ(hdl->cred_hdl, cred);
            EXPECT_EQ(record->context, cred->context);
            EXPECT_EQ(record->pse_name, cred->context->pse_name);
        }
        VunSSLSessionDone(&h);
    }
}

// Output of the library waiting for the socket: nothing to send is 0; a
// full socket stops with -71 and keeps the count, the next call goes on from
// there; a handshake record sets the flush flag, which only an ended
// handshake clears, once all is sent.
const KELMSSL_LIB_FUNCS* g_real_state_lib = nullptr;
// A state query that fails leaves it unknown whether the handshake is over, and the flush flag
// then has to stay up.
int RefuseState(VC_SSL*, int*) { return 0; }

TEST(TlsSessionSetup, PendingOutputGoesOnWhereItStopped) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    SSSL_HDL_DESC* hdl = D(pair.client);
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    // The record's own memory buffer is set aside, because the rows put a local one in its place.
    // It has to return before the session ends, or the session would be left with a pointer to a
    // dead local.
    VC_MemRecord* own = record->write_mem;
    ASSERT_EQ(kelmssl_unsent(record), 0);
    int timeout = 0;
    // A record without an output buffer counts as having nothing to send and is not an error.
    record->write_mem = nullptr;
    EXPECT_EQ(kelmssl_write_pending(hdl, record, &timeout), 0);

    struct Row {
        const char* what;
        unsigned char first;  // the type of the first record
        unsigned char flag;   // the flush flag before
        bool state_known;     // the library answers the state query (handshake ended)
        unsigned char after;
    } rows[] = {
        {"handshake record, handshake ended", 22, 0, true, 0},
        {"handshake record, state unknown", 22, 0, false, 1},
        {"data record", 23, 0, false, 0},
        {"data record while flushing, state unknown", 23, 1, false, 1},
        {"data record while flushing, handshake ended", 23, 1, true, 0},
    };
    // A small send buffer makes sure that 1 MiB cannot leave in one call, so the first attempt
    // must stop in the middle.
    int small = 4096;
    ASSERT_EQ(setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string data = RandomBytes(1 << 20, row.first);
        // The first byte of a TLS record is its content type, 22 for handshake and 23 for
        // application data. The rest may be random, since the function under test sends bytes and
        // does not parse what follows.
        data[0] = static_cast<char>(row.first);
        VC_MemRecord out{static_cast<int>(data.size()), data.data(), static_cast<int>(data.size())};
        // The record now points at out, a local of this round. Both the buffer and the count of
        // bytes sent are set together, because the count is an offset into this very buffer.
        record->write_mem = &out;
        record->write_sent = 0;
        record->flush_handshake_output = row.flag;
        KELMSSL_LIB_FUNCS odd = *kelmssl_lib.load();
        if (!row.state_known) odd.SSL_get_state = &RefuseState;
        g_real_state_lib = kelmssl_lib.exchange(&odd);
        EXPECT_EQ(kelmssl_write_pending(hdl, record, &timeout), SSSLRC_EWOULDBLOCK);
        EXPECT_GT(record->write_sent, 0);
        // Progress lives in write_sent while the buffer keeps its full length. The next call
        // continues at that offset, so no byte is moved, lost or sent a second time.
        EXPECT_LT(record->write_sent, out.length);
        EXPECT_EQ(out.length, static_cast<int>(data.size()));
        // The type is looked at when sending starts. A handshake record raises the flag even
        // though the socket filled up, and a data record leaves it as it was, set or not.
        EXPECT_EQ(record->flush_handshake_output, row.first == 22 ? 1 : row.flag);
        std::string got;
        int rc = SSSLRC_EWOULDBLOCK;
        std::vector<char> buf(65536);
        // Besides the result, two limits end the loop: a number of rounds, and the receipt of more
        // than was sent, so a function that kept starting over from the front would fail instead
        // of running on.
        for (int i = 0; i < 100000 && rc == SSSLRC_EWOULDBLOCK && got.size() <= data.size(); ++i) {
            ssize_t n;
            // Emptying the receiving end makes room for the next part. MSG_DONTWAIT turns an empty
            // socket into -1 and ends the inner loop rather than blocking the only thread.
            while ((n = recv(pair.fds[1], buf.data(), buf.size(), MSG_DONTWAIT)) > 0)
                got.append(buf.data(), static_cast<size_t>(n));
            rc = kelmssl_write_pending(hdl, record, &timeout);
        }
        kelmssl_lib = g_real_state_lib;
        EXPECT_EQ(rc, 0);
        ssize_t n;
        // The call that finished sent bytes after the last round of receiving, so they have to be
        // fetched before the totals are compared.
        while ((n = recv(pair.fds[1], buf.data(), buf.size(), MSG_DONTWAIT)) > 0)
            got.append(buf.data(), static_cast<size_t>(n));
        EXPECT_EQ(got.size(), data.size());
        EXPECT_EQ(Sha256(got), Sha256(data));
        // Once everything is out, length and offset both return to 0, and one more call then finds
        // nothing to do. A length left standing would send the same data again.
        EXPECT_EQ(out.length, 0);
        EXPECT_EQ(record->write_sent, 0);
        EXPECT_EQ(record->flush_handshake_output, row.after);
        EXPECT_EQ(kelmssl_write_pending(hdl, record, &timeout), 0);  // nothing left
    }
    // The session's own buffer comes back with an offset of 0, as the pair is still to be closed
    // and the local buffers are gone.
    record->write_mem = own;
    record->write_sent = 0;
    record->flush_handshake_output = 0;
}

// Storing an established client session in the client cache: its line and
// a new entry in place of the old, nothing without a session id or a cache,
// the library refusing the copy (a known refusal of a session with suites of
// its own said at level 2 and cleared, any other traced).
// What call writes at trace level with the library's table changed by change.
template <typename Change, typename Call>
std::string WithLibrary(int level, Change change, Call call) {
    // The change works on a copy and runs while the real table is still active, so it may load
    // that table itself, as several callers do to pass calls on. The trace then covers nothing but
    // call, and the real table is back before the copy goes out of scope.
    KELMSSL_LIB_FUNCS odd = *kelmssl_lib.load();
    change(&odd);
    const KELMSSL_LIB_FUNCS* real = kelmssl_lib.exchange(&odd);
    LayerTrace trace(level);
    call();
    std::string text = trace.Text();
    kelmssl_lib = real;
    return text;
}

// A non-blocking client start whose first step the library refuses: an
// answer of 0, or -1 for another reason than waiting for input, fails the
// start with -57 after the step's error and state traces.
int ConnectAnswer = 0;
int OddConnect(VC_SSL*) { return ConnectAnswer; }

// The error line must name the library's reason for the given I/O code, and the state line must
// follow the failure. The two answers take different paths in the library's interface but must
// reach the caller as the same result.
TEST(TlsSessionSetup, AStartWhoseFirstStepFails) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    struct Row {
        int answer, io;
        const char* line;
    };
    for (const Row& row : {Row{0, VC_IO_NONE, "SSL_connect()==SSL_ERROR_NONE\n"},
                           Row{-1, VC_IO_SSL, "SSL_connect()==SSL_ERROR_SSL\n"}}) {
        SCOPED_TRACE(row.answer);
        SessionPair pair;
        unsigned state_io = 0;
        int rc = 0;
        const std::string text = WithLibrary(
            1,
            [&](KELMSSL_LIB_FUNCS* l) {
                ConnectAnswer = row.answer;
                odd_io = row.io;
                l->SSL_connect = OddConnect;
                l->SSL_check_last_io = OddCheckLastIo;
            },
            [&] { rc = VunSSLSessionStartNB(pair.client, 0, 0, &state_io); });
        EXPECT_EQ(rc, SSSLERR_SSL_CONNECT);
        EXPECT_EQ(D(pair.client)->state, SSSL_STATE_FAILED);
        for (const std::string& line :
             {std::string("*** ERROR during KelmSSL_SessionStartNB() from ") + row.line,
              std::string("  SSL_get_state()==")})
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        // The connection is open and empty, so the non-blocking receive fails with -1; an answer
        // of 0 would mean that the client had closed it.
        char hello[8];
        EXPECT_EQ(recv(pair.fds[1], hello, sizeof hello, MSG_DONTWAIT), -1);  // nothing was sent
    }
}

// The binding's starts whose preparation fails: the preparing step's code,
// no connection object, nothing sent; the non-blocking start also leaves the
// session failed. A socket whose peer went away stops the socket's
// preparation, a client without a default credential the connection's.
TEST(TlsSessionSetup, AStartWhosePreparationFails) {
    struct Row {
        const char* what;
        bool blocking;
        bool server;
        bool peer_gone;  // else the client's default credential is missing
        int rc;
    } rows[] = {
        {"blocking client, peer gone", true, false, true, SSSLRC_CONN_CLOSED},
        {"blocking server, peer gone", true, true, true, SSSLRC_CONN_CLOSED},
        {"non-blocking client, peer gone", false, false, true, SSSLRC_CONN_CLOSED},
        {"non-blocking server, peer gone", false, true, true, SSSLRC_CONN_CLOSED},
        {"blocking client without a credential", true, false, false, SSSLERR_CRED_NOT_FOUND},
        {"non-blocking client without a credential", false, false, false, SSSLERR_CRED_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // An empty name leaves out the default credential of the anonymous client, which is the
        // role the pair's client has. The socket rows get it, so that they can fail only because
        // of the socket.
        PkiLayer layer("server.pse", "client.pse", row.peer_gone ? "anon.pse" : "");
        ASSERT_EQ(layer.rc(), 0);
        SessionPair pair;
        SSSL_HDL_DESC* hdl = D(row.server ? pair.server : pair.client);
        // The pair keeps the client's descriptor at index 0 and the server's at index 1.
        const int own = row.server ? 1 : 0;
        if (row.peer_gone) {
            // The peer closed with a byte unread: the socket answers a reset.
            ASSERT_EQ(send(pair.fds[own], "x", 1, 0), 1);
            close(pair.fds[1 - own]);
            // The descriptor is marked as gone so that the pair does not close the same number
            // again at its end.
            pair.fds[1 - own] = -1;
        }
        hdl->block_mode = row.blocking ? SSSL_BLOCKMODE_OLD : SSSL_BLOCKMODE_NB;
        // The binding's functions are called directly, so the state the public start would have
        // set is written by hand. Without it the difference checked below, unchanged for the
        // blocking start and failed for the other, could not be seen.
        hdl->state = SSSL_STATE_HANDSHAKE;
        EXPECT_EQ(row.blocking ? KelmSSL_SessionStart(hdl) : KelmSSL_SessionStartNB(hdl), row.rc);
        EXPECT_EQ(hdl->state, row.blocking ? SSSL_STATE_HANDSHAKE : SSSL_STATE_FAILED);
        EXPECT_EQ(TlsBindingRecord(hdl)->ssl, nullptr);
        if (!row.peer_gone) {
            char hello[8];
            EXPECT_EQ(recv(pair.fds[1], hello, sizeof hello, MSG_DONTWAIT), -1);  // nothing was sent
        }
    }
}

// Runs body(row, client, record) for each row on a fresh pair after its
// handshake, where the client's record holds the one entry of the client
// cache; a row that cannot have that, or a fatal failure, ends the table.
template <typename Row, size_t N, typename Body>
void OnCachedClients(const Row (&rows)[N], Body body) {
    // The body must empty the client cache before it returns. A row that left its entry would let
    // the next pair resume, and that row would then no longer start from a freshly stored session.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SessionPair pair;
        SSSL_HDL_DESC* hdl = D(pair.client);
        ASSERT_TRUE(pair.Handshake());
        KELMSSL_SESSION* record = TlsBindingRecord(hdl);
        ASSERT_NE(record->cache_entry, nullptr);
        ASSERT_EQ(sssl_cache_elems, 1);
        body(row, hdl, record);
        // An assertion inside the body returns from the body alone. This check carries the failure
        // outwards, so the table does not go on with a cache in an unknown condition.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

int g_cleared = 0;
int g_last_error = 0;
int RefuseDuplicate(VC_SSL*, VC_SSL**) { return 0; }
// Frees of the connection copy a cache entry held.
const void* g_cached_copy = nullptr;
int g_copy_frees = 0;
const KELMSSL_LIB_FUNCS* g_real_free_lib = nullptr;
// Counts by address and still frees, so a leak and a double free of the cached copy both show as a
// number other than 1. The null test keeps an unset address from matching.
void CountCopyFree(VC_SSL* ssl) {
    if (ssl != nullptr && ssl == g_cached_copy) ++g_copy_frees;
    g_real_free_lib->SSL_free(ssl);
}
int LastError() { return g_last_error; }
void CountClear() { ++g_cleared; }

// The rows separate three endings: a new entry in place of the old, the old entry kept because no
// copy could be made or the cache is off, and no entry at all when the session has no id or the
// old one was to be dropped first.
TEST(TlsSessionSetup, ClientCacheStore) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    struct Row {
        const char* what;
        bool drop_first;
        int id_length;   // -1: the session's own
        int cache_size;  // of the client cache
        bool refuse;     // SSL_duplicate refuses, with g_last_error
        int last_error;
        const char* suites;  // the session's own
        int level;
        const char* line;
        const char* absent;
        bool new_entry;  // the session holds a new entry; else its old one, or none (entries 0)
        int entries;
    } rows[] = {
        {"stored", false, -1, 500, false, 0, nullptr, 3,
         "  kelmssl_AddSSL2Cache(): Creating new SSSL_CACHE entry\n", "session_id_len", true, 1},
        {"stored, its line one level up", false, -1, 500, false, 0, nullptr, 2, "", "SSSL_CACHE", true, 1},
        {"no session id", false, 0, 500, false, 0, nullptr, 2,
         "  kelmssl_AddSSL2Cache(): session_id_len==0 -- session not cache-able\n", "SSSL_CACHE", false, 0},
        {"no session id, its line one level up", false, 0, 500, false, 0, nullptr, 1, "", "session_id_len",
         false, 0},
        {"no cache", false, -1, 0, false, 0, nullptr, 4, "", "SSSL_CACHE", false, 1},
        {"no cache, the old entry dropped first", true, -1, 0, false, 0, nullptr, 4, "", "SSSL_CACHE", false,
         0},
        {"copy refused for the session's suites", false, -1, 500, true, 0x20000504, "HIGH", 2,
         "  kelmssl_AddSSL2Cache(): unable to cache this session (FRK regression error with session_cs)\n",
         "SSL_duplicate() failed", false, 1},
        {"that refusal one level up", false, -1, 500, true, 0x20000504, "HIGH", 1, "", "FRK", false, 1},
        {"that refusal without suites of its own", false, -1, 500, true, 0x20000504, nullptr, 1,
         "kelmssl_AddSSL2Cache: SSL_duplicate() failed  (536872196/0x20000504)\n", "FRK", false, 1},
        {"another refusal", false, -1, 500, true, 0x20000505, "HIGH", 1,
         "kelmssl_AddSSL2Cache: SSL_duplicate() failed  (536872197/0x20000505)\n", "FRK", false, 1},
    };
    OnCachedClients(rows, [&](const Row& row, SSSL_HDL_DESC* hdl, KELMSSL_SESSION* record) {
        // After the call this pointer may refer to a freed entry. It serves only for comparing
        // addresses from then on, and what is needed from the entry itself is taken before the
        // call.
        SSSL_CACHE* old = record->cache_entry;
        const int queued = VunISSLReleaseQueueLength();
        if (row.id_length >= 0) record->session_id_length = row.id_length;
        if (row.suites != nullptr) record->ciphersuites = strdup(row.suites);
        // A size of 0 switches the client cache off. The size is global and is put back right
        // after the call, before a check could end the row.
        sssl_client_cache_size = row.cache_size;
        // The trace prints a library error in both notations, so 0x20000504 from the row has to
        // appear as 536872196. Of the two codes used here only this one has the quiet treatment,
        // and only together with a cipher-suite string of the session's own.
        g_last_error = row.last_error;
        g_cleared = 0;
        g_cached_copy = old->session;
        g_copy_frees = 0;
        const std::string text = WithLibrary(
            row.level,
            [&](KELMSSL_LIB_FUNCS* l) {
                g_real_free_lib = kelmssl_lib.load();
                // The counting free is installed for every row, also for those where nothing is
                // refused, because an old entry can go in either.
                l->SSL_free = &CountCopyFree;
                if (!row.refuse) return;
                l->SSL_duplicate = &RefuseDuplicate;
                l->th_last_error = &LastError;
                l->aux_free_error = &CountClear;
            },
            [&] { EXPECT_EQ(kelmssl_AddSSL2Cache(hdl, row.drop_first), 0); });
        sssl_client_cache_size = 500;
        // An empty line is found at position 0, so a row without an expected line passes here and
        // is decided by the text that must be absent.
        EXPECT_NE(text.find(row.line), std::string::npos) << text;
        EXPECT_EQ(text.find(row.absent), std::string::npos) << text;
        if (row.new_entry) {
            EXPECT_NE(record->cache_entry, nullptr);
            EXPECT_NE(record->cache_entry, old);
        } else {
            // With one entry left the session must still hold its old one: a failed copy does not
            // cost the client the session it had stored. With none left the record must not keep a
            // pointer to the freed entry.
            EXPECT_EQ(record->cache_entry, row.entries == 0 ? nullptr : old);
        }
        EXPECT_EQ(sssl_cache_elems, row.entries);
        if (row.entries == 0) {
            EXPECT_EQ(g_copy_frees, 1);  // the dropped entry's copy freed with it
        }
        EXPECT_EQ(VunISSLReleaseQueueLength(), queued);  // an entry let go is freed, not left held
        EXPECT_EQ(g_cleared, row.refuse ? 1 : 0);        // said, or traced; cleared either way
        // Empties the cache for this context so that the next row begins with a full handshake and
        // exactly one entry.
        VunISSLFlushCacheByCTX(record->context, 0, nullptr);
    });
}

// A blocking client after each read: a changed session id is stored and the
// session cached again, with its line at level 2; the same id, or none to be
// had, changes nothing.
int RefuseSession(VC_SSL*, VC_SSL_SESSION**) { return 0; }
// A session id of g_id_answer bytes (only its first one written).
int g_id_answer = 0;
int g_renego_id_room = 0;  // the room the library was offered
const unsigned char kAnsweredId[] = {0x5a};
// The length argument works in both directions: it brings the room offered and takes back the
// length of the id. The room is kept for the check, and only one byte is written whatever length
// is claimed, so a claim of 33 cannot overrun the caller's buffer.
int AnswerId(VC_SSL_SESSION*, unsigned char* buffer, int* length) {
    g_renego_id_room = *length;
    buffer[0] = kAnsweredId[0];
    *length = g_id_answer;
    return 1;
}

// The renegotiation is simulated from the other side: the id stored in the session is altered, so
// the library's unchanged id looks new. A longer id than the 32 bytes the session can hold is not
// taken over, although it differs.
TEST(TlsSessionSetup, ClientCacheAfterRenegotiation) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    struct Row {
        const char* what;
        int change;  // 0 none, 1 a byte of the stored id, 2 its length
        bool refuse_session;
        int level;
        bool stored;
        int id_length = 0;  // of the id the library gives; 0 its own
    } rows[] = {
        {"same id", 0, false, 4, false},
        {"another id", 1, false, 2, true},
        {"another id, its line one level up", 1, false, 1, true},
        {"another length", 2, false, 2, true},
        {"no id to be had", 1, true, 4, false},
        {"an id of one byte", 0, false, 2, true, 1},
        {"an id longer than 32 bytes", 1, false, 2, false, 33},
    };
    OnCachedClients(rows, [&](const Row& row, SSSL_HDL_DESC* hdl, KELMSSL_SESSION* record) {
        SSSL_CACHE* old = record->cache_entry;
        const int queued = VunISSLReleaseQueueLength();
        g_id_answer = row.id_length;
        g_renego_id_room = 0;
        // The last byte is addressed as length - 1 below, which needs an id to be there.
        ASSERT_GT(record->session_id_length, 0);
        unsigned char id[32];
        const int length = record->session_id_length;
        // The whole array is copied, not only the used part, so that the original can be compared
        // after the stored one was altered.
        std::memcpy(id, record->session_id, sizeof id);
        // Flipping one bit of the last byte is the smallest difference there is, and it is caught
        // only if the comparison runs over the full length.
        if (row.change == 1) record->session_id[length - 1] ^= 1;
        if (row.change == 2) record->session_id_length = length - 1;
        const std::string text = WithLibrary(
            row.level,
            [&](KELMSSL_LIB_FUNCS* l) {
                if (row.refuse_session) l->SSL_get_session = &RefuseSession;
                if (row.id_length != 0) l->SSL_SESSION_get_session_id = &AnswerId;
            },
            [&] { kelmssl_cli_cache_update_on_renego(hdl); });
        if (row.id_length != 0) {
            EXPECT_EQ(g_renego_id_room, 32);  // the id's buffer, not a byte more
        }
        // The entry and the trace are judged apart: a changed id is stored at level 1 as well,
        // only without its line.
        EXPECT_EQ(record->cache_entry != old, row.stored);
        EXPECT_EQ(text.find("  renego  TLS session_id=\"") != std::string::npos, row.stored && row.level >= 2)
            << text;
        EXPECT_EQ(text.find("  (No certificate request received from Server)\n") != std::string::npos,
                  row.stored && row.level >= 2)
            << text;
        EXPECT_EQ(VunISSLReleaseQueueLength(), queued);  // the old entry freed, not left held
        if (row.stored) {
            // When the library answers by itself, the id it gives is the original one, so storing
            // it undoes the alteration made above and the saved copy is the expected value.
            const int stored = row.id_length != 0 ? row.id_length : length;
            EXPECT_EQ(record->session_id_length, stored);
            EXPECT_EQ(std::memcmp(record->session_id, row.id_length != 0 ? kAnsweredId : id,
                                  static_cast<size_t>(stored)),
                      0);
            EXPECT_EQ(sssl_cache_elems, 1);
        }
        VunISSLFlushCacheByCTX(record->context, 0, nullptr);
    });
}

// A client's blocking read that finds the session's id changed (as after a
// renegotiation) stores the session in the client cache anew.
TEST(TlsSessionSetup, ABlockingReadStoresARenegotiatedSession) {
    // The table before this test calls the update directly; this one shows that a blocking read
    // reaches it. The handshake is blocking too, because the read under test belongs to that
    // engine.
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    ASSERT_TRUE(pair.BlockingHandshake(SSSL_BLOCKMODE_OLD));
    KELMSSL_SESSION* record = TlsBindingRecord(D(pair.client));
    ASSERT_GT(record->session_id_length, 0);
    const SSSL_CACHE* old = record->cache_entry;
    ASSERT_NE(old, nullptr);
    record->session_id[record->session_id_length - 1] ^= 1;
    // One byte from the server gives the read something to return. The check of the session id
    // happens after a read, so a read that found nothing could leave the entry as it was.
    ASSERT_EQ(WriteAllNB(pair.server, pair.fds[1], "x"), 0);
    LayerTrace trace(2);
    char buf[4];
    int n = 0;
    EXPECT_EQ(VunSSLRead(pair.client, buf, sizeof buf, -1, &n), 0);
    EXPECT_EQ(n, 1);
    EXPECT_NE(record->cache_entry, old);
    EXPECT_NE(trace.Text().find("  renego  TLS session_id=\""), std::string::npos) << trace.Text();
}

// A resumed client's end lets go of the cache entry it took: the entry stays
// cached for the next client, one holder fewer.
TEST(TlsSessionSetup, AResumedClientsEndReleasesItsEntry) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    {
        // The first pair exists only to fill the cache. Its end must leave the entry behind, which
        // the count after the block confirms before the second pair relies on it.
        SessionPair first;
        ASSERT_TRUE(first.Handshake());
    }
    ASSERT_EQ(sssl_cache_elems, 1);
    SessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    ASSERT_EQ(D(pair.client)->session_resumed, 1);
    const SSSL_CACHE* entry = TlsBindingRecord(D(pair.client))->cache_entry;
    ASSERT_NE(entry, nullptr);
    // The count is taken while the resumed client still holds the entry. After its end the entry
    // may be read again only because the cache itself still keeps it, which the element count
    // shows first.
    const int64_t holders = entry->ref_count;
    VunSSLSessionDone(&pair.client);
    EXPECT_EQ(sssl_cache_elems, 1);
    EXPECT_EQ(entry->ref_count, holders - 1);
}

// A cached session the library will not copy into a new connection: the
// line at level 3, the entry goes, and the connection is prepared anew.
int RefuseCopy(VC_SSL*, VC_SSL*) { return 0; }

TEST(TlsSessionSetup, ACachedSessionThatCannotBeCopied) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    // The refusal removes the entry, so each level needs its own first handshake to put one back.
    // Level 2 runs the same path and differs only in the trace line.
    for (int level : {3, 2}) {
        SCOPED_TRACE(level);
        {
            SessionPair first;
            ASSERT_TRUE(first.Handshake());
        }
        ASSERT_EQ(sssl_cache_elems, 1);
        SessionPair pair;
        SSSL_HDL_DESC* hdl = D(pair.client);
        ASSERT_EQ(kelmssl_socket_prepare(hdl), 0);
        // The server name has to be settled before the connection is prepared, because the
        // preparation passes the record's name on to the library.
        kelmssl_automagic_clientSNI(hdl);
        int rc = -1;
        const std::string text = WithLibrary(
            level, [](KELMSSL_LIB_FUNCS* l) { l->SSL_set_session_by_ssl = &RefuseCopy; },
            [&] { rc = kelmssl_SSL_prepare(hdl); });
        // A cached session that cannot be used is no error for the caller: the client loses the
        // shortcut, not the connection. The entry is dropped so that the next client does not try
        // it again.
        EXPECT_EQ(rc, 0);
        EXPECT_NE(TlsBindingRecord(hdl)->ssl, nullptr);
        EXPECT_EQ(TlsBindingRecord(hdl)->cache_entry, nullptr);
        EXPECT_EQ(sssl_cache_elems, 0);
        EXPECT_EQ(text.find("  kelmssl_CopySessionBySSL(): SSL_set_session_by_ssl() failed!\n") !=
                      std::string::npos,
                  level == 3)
            << text;
    }
}

// The completion of a finished handshake step, asked again on an
// established pair with the library's answers shaped: the client's session
// line and its certificate-request description, the peer certificates each
// side has or lacks, the resumed query refused, the CA names, the server's
// session line and lifetime, and each session-id line.
struct FinalAnswers {
    int resumed = 0;  // -1: the query refused
    int state = VC_STATE_OK;
    // As the rows show, the low byte says what was asked (1 a request, 2 an empty one, anything
    // else none) and the next byte is 1 when a certificate went out. So 0x101 gives
    // "CertReq+CertSent" and 0x201 gives "CertReq-NoCert". With -1 or a refused query the
    // description stays empty.
    int facts = -3;  // SSL_ctrl 259: -3 refused, else its value
    int error = 0;   // the library's last error, 0 its own
    // Refused and none given are different answers: the first is a failed call, whose last error
    // decides what it means, and the second is a successful call with a null list.
    int certs = 0;   // the peer certificates: 0 the library's, 1 refused, 2 none given
    bool refuse_suite_name = false;
    bool refuse_session = false;
    bool refuse_id = false;       // SSL_SESSION_get_session_id
    bool endless = false;         // the peer's chain gives a certificate for every number
    bool no_lifetime = false;     // the server's context has no session lifetime
    bool odd_id = false;          // the suite's id bytes are 01 ff
    bool refuse_timeout = false;  // SSL_SESSION_set_timeout
};
FinalAnswers g_final;
const KELMSSL_LIB_FUNCS* g_final_lib = nullptr;
// Stays at -1 as long as no lifetime was set, which the test uses to show that the call was not
// made.
long g_timeout = -1;
int FinalResumed(VC_SSL*, int* resumed) {
    *resumed = g_final.resumed;
    return g_final.resumed < 0 ? 0 : 1;
}
int FinalState(VC_SSL*, int* state) {
    *state = g_final.state;
    return 1;
}
// Only the one query is answered here. Other commands share this entry and must reach the library,
// or unrelated parts of the completion would fail.
int FinalCtrl(VC_SSL* ssl, int command, void* value, void* pointer) {
    if (command != 259) return g_final_lib->SSL_ctrl(ssl, command, value, pointer);
    *static_cast<int*>(value) = g_final.facts;
    return g_final.facts == -3 ? 0 : 1;
}
// A row without an error code sees the library's own last error, so the trace of a refusal without
// a code can be told from one with a code.
int FinalError() { return g_final.error != 0 ? g_final.error : g_final_lib->th_last_error(); }
int FinalCerts(VC_SSL* ssl, VC_Certificates** list) {
    if (g_final.certs == 0) return g_final_lib->SSL_get_peer_certificates(ssl, list);
    *list = nullptr;
    return g_final.certs == 2 ? 1 : 0;
}
int FinalSuiteName(int suite, const char** text) {
    if (g_final.refuse_suite_name) return 0;
    return g_final_lib->SSL_CIPHER_SUITE_get_name_info(suite, text);
}
int FinalSession(VC_SSL* ssl, VC_SSL_SESSION** session) {
    if (g_final.refuse_session) return 0;
    return g_final_lib->SSL_get_session(ssl, session);
}
// The fixed pair 01 ff has a leading zero and a high bit, so the trace line proves that two
// hexadecimal digits are printed for each byte and that the bytes are not taken as signed.
int FinalSuiteId(VC_SSL* ssl, unsigned char* buffer, int size, int* length) {
    if (!g_final.odd_id) return g_final_lib->SSL_get_cipher_suite_used_id(ssl, buffer, size, length);
    buffer[0] = 0x01;
    buffer[1] = 0xff;
    *length = 2;
    return 1;
}
// For an endless chain the same certificate is returned whatever number is asked for, so the loop
// counting them would not stop unless it has a limit of its own.
VC_Certificate* FinalNth(VC_Certificates* list, int n) {
    return g_final_lib->aux_get_Certificate_n_from_Certificates(list, g_final.endless ? 1 : n);
}
int FinalSessionId(VC_SSL_SESSION* session, unsigned char* buffer, int* length) {
    if (g_final.refuse_id) return 0;
    return g_final_lib->SSL_SESSION_get_session_id(session, buffer, length);
}
// The value is noted before the refusal, because a lifetime that is turned down was still asked
// for with the right number of seconds.
int FinalTimeout(VC_SSL_SESSION* session, long seconds) {
    g_timeout = seconds;
    if (g_final.refuse_timeout) return 0;
    return g_final_lib->SSL_SESSION_set_timeout(session, seconds);
}

// The completion is asked a second time on a pair that is already established, with the library's
// answers shaped per row. That reaches combinations a real peer cannot be made to produce, such as
// an unfinished state next to a certificate.
TEST(TlsSessionCompletion, FinishedSteps) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    // In the row names, one level up means a run one trace level lower, where the line must be
    // absent. Rows that are busy have a state other than VC_STATE_OK and show that an unfinished
    // handshake outweighs the otherwise fitting result.
    struct Row {
        const char* what;
        bool server;
        int auth;  // the completing side's authentication type
        int level, rc;
        const char* line;
        const char* absent;
        FinalAnswers answers{};
        int handshakes = 1;
        bool client_cert = false;  // the handshake sent a client certificate
        bool long_id = false;      // the ClientHello offered a session id of 16 bytes or more
        bool alpn = false;         // the session asks for an ALPN list
    };
    constexpr int kNo = SSSL_AUTH_NO_CLIENT_CERT, kAsk = SSSL_AUTH_ASK_CLIENT_CERT,
                  kRequire = SSSL_AUTH_REQUIRE_CLIENT_CERT, kBusy = 0x2000;
    // The path length is the number of certificates less the peer's own: a chain of two is shown
    // as 1, and the endless one, cut off at 64, as 63. The states 0x215f and 0x2160 mark the point
    // from which a client can already tell whether a certificate was requested.
    const Row rows[] = {
        {"client, no request",
         false,
         kNo,
         3,
         0,
         "  SSLSessionStart: new SSL session (TLSv1.2) no CertRequest\n",
         nullptr,
         {.facts = 0}},
        {"client, certificate sent unasked",
         false,
         kNo,
         3,
         0,
         "  SSLSessionStart: new SSL session (TLSv1.2) *forbidden*!? no CertReq+CertSen\n",
         nullptr,
         {.facts = 0x100}},
        {"client, asked, none sent",
         false,
         kNo,
         3,
         0,
         "  SSLSessionStart: new SSL session (TLSv1.2) CertReq-NoCert\n",
         nullptr,
         {.facts = 1}},
        {"client, asked and sent",
         false,
         kNo,
         3,
         0,
         "  SSLSessionStart: new SSL session (TLSv1.2) CertReq+CertSent\n",
         nullptr,
         {.facts = 0x101}},
        {"client, empty request",
         false,
         kNo,
         3,
         0,
         "  SSLSessionStart: new SSL session (TLSv1.2) empty CertReq-NoCert\n",
         nullptr,
         {.facts = 2}},
        {"client, empty request, sent",
         false,
         kNo,
         3,
         0,
         "  SSLSessionStart: new SSL session (TLSv1.2) empty CertReq+CertSent\n",
         nullptr,
         {.facts = 0x102}},
        {"client, request kind past 2",
         false,
         kNo,
         3,
         0,
         "  SSLSessionStart: new SSL session (TLSv1.2) no CertRequest\n",
         nullptr,
         {.facts = 3}},
        {"client, sent past 1",
         false,
         kNo,
         3,
         0,
         "  SSLSessionStart: new SSL session (TLSv1.2) CertReq-NoCert\n",
         nullptr,
         {.facts = 0x201}},
        {"client, facts of -1",
         false,
         kNo,
         3,
         0,
         "  SSLSessionStart: new SSL session (TLSv1.2) \n",
         nullptr,
         {.facts = -1}},
        {"client, facts refused",
         false,
         kNo,
         3,
         0,
         "  SSLSessionStart: new SSL session (TLSv1.2) \n",
         nullptr,
         {}},
        {"client session line one level up",
         false,
         kNo,
         2,
         0,
         "  new     TLS session_id=\"",
         "SSLSessionStart",
         {.facts = 0}},
        {"client, stored in the cache",
         false,
         kNo,
         3,
         0,
         "  kelmssl_AddSSL2Cache(): Creating new SSSL_CACHE entry\n",
         nullptr,
         {}},
        {"client, resumed",
         false,
         kNo,
         3,
         0,
         "  SSLSessionStart: resumed SSL session (TLSv1.2) no CertRequest\n",
         "Creating new SSSL_CACHE entry",
         {.resumed = 1, .facts = 0}},
        {"client, resumed, an ALPN list asked for",
         false,
         kNo,
         3,
         0,
         "  SSLSessionStart: resumed SSL session (TLSv1.2) no CertRequest\n",
         "Creating new SSSL_CACHE entry",
         {.resumed = 1, .facts = 0},
         1,
         false,
         false,
         true},
        {"client, resumed, its id",
         false,
         kNo,
         2,
         0,
         "  resumed TLS session_id=\"",
         "No certificate request",
         {.resumed = 1}},
        {"client, renegotiated",
         false,
         kNo,
         3,
         0,
         "  SSLSessionStart: renego SSL session (TLSv1.2) no CertRequest\n",
         nullptr,
         {.facts = 0},
         2},
        {"client, renegotiated, its id", false, kNo, 2, 0, "  renego  TLS session_id=\"", nullptr, {}, 2},
        {"client, the CA names",
         false,
         kNo,
         2,
         0,
         "  (No certificate request received from Server)\n",
         nullptr,
         {}},
        {"client, the CA names one level up", false, kNo, 1, 0, "", "No certificate request", {}},
        {"client, resumed query refused",
         false,
         kNo,
         3,
         SSSLERR_UNKNOWN_BEHAVIOUR,
         "VunSSLTest: SSL_is_session_resumed() failed",
         "SSLSessionStart",
         {.resumed = -1, .error = VC_ERR_SSL}},
        {"client, resumed query refused while busy",
         false,
         kNo,
         3,
         SSSLERR_SSL_CONNECT,
         "VunSSLTest(): incomplete initial SSL/TLS handshake",
         "SSLSessionStart",
         {.resumed = -1, .state = kBusy, .error = VC_ERR_SSL}},
        {"client, certificates",
         false,
         kNo,
         3,
         0,
         "  Server Certificate available (FCPath-Len= 1)\n",
         nullptr,
         {}},
        {"client, a chain without end counted to 64",
         false,
         kNo,
         3,
         0,
         "  Server Certificate available (FCPath-Len= 63)\n",
         nullptr,
         {.endless = true}},
        {"client, no server certificate",
         false,
         kNo,
         3,
         SSSLERR_NO_SERVER_CERT,
         "  Stop! Required server certificate not present\n",
         nullptr,
         {.error = VC_ERR_NO_PEER_CERT, .certs = 1}},
        {"client, no server certificate, its line one level up",
         false,
         kNo,
         2,
         SSSLERR_NO_SERVER_CERT,
         "",
         "Stop!",
         {.certs = 2}},
        {"client, certificates, their line one level up",
         false,
         kNo,
         2,
         0,
         "",
         "Server Certificate available",
         {}},
        {"client, none given",
         false,
         kNo,
         3,
         SSSLERR_NO_SERVER_CERT,
         "  Stop! Required server certificate not present\n",
         "(No LastError",
         {.certs = 2}},
        {"client, refused without a code",
         false,
         kNo,
         3,
         SSSLERR_UNKNOWN_BEHAVIOUR,
         "(No LastError",
         "Stop!",
         {.certs = 1}},
        {"client, certificates refused",
         false,
         kNo,
         3,
         SSSLERR_UNKNOWN_BEHAVIOUR,
         "VunSSLTest: SSL_get_peer_certificates() failed",
         "Stop!",
         {.error = VC_ERR_SSL, .certs = 1}},
        {"client, incomplete at the certificate request",
         false,
         kNo,
         2,
         SSSLERR_SSL_CONNECT,
         "  (No certificate request received from Server)\n",
         nullptr,
         {.state = 0x2160}},
        {"client, incomplete before it",
         false,
         kNo,
         2,
         SSSLERR_SSL_CONNECT,
         "VunSSLTest(): incomplete initial SSL/TLS handshake",
         "No certificate request",
         {.state = 0x215f}},
        {"client, no server certificate while busy",
         false,
         kNo,
         3,
         SSSLERR_SSL_CONNECT,
         "VunSSLTest(): incomplete initial SSL/TLS handshake",
         "Stop!",
         {.state = kBusy, .error = VC_ERR_NO_PEER_CERT, .certs = 1}},
        {"client, no session to take the id from",
         false,
         kNo,
         2,
         0,
         "  kelmssl_AddSSL2Cache(): session_id_len==0 -- session not cache-able\n",
         "Creating new SSSL_CACHE entry",
         {.refuse_session = true}},
        {"client, no session to take the id from, its error",
         false,
         kNo,
         3,
         0,
         "*** ERROR during kelmssl_get_session_id() from SSL_get_session()",
         nullptr,
         {.refuse_session = true}},
        {"client, no session id",
         false,
         kNo,
         3,
         0,
         "*** ERROR during kelmssl_get_session_id() from SSL_SESSION_get_session_id()",
         "Creating new SSSL_CACHE entry",
         {.refuse_id = true}},
        {"client, no session id, its line",
         false,
         kNo,
         2,
         0,
         "  new     TLS session_id=\"<empty>\"\n",
         nullptr,
         {.refuse_id = true}},
        {"server, none asked",
         true,
         kNo,
         3,
         0,
         "  No Client Cert requested (AUTH_NO_CLIENT_CERT)\n",
         nullptr,
         {}},
        {"server, none asked, one level up", true, kNo, 2, 0, "", "No Client Cert requested", {}},
        {"server, none asked while busy",
         true,
         kNo,
         1,
         SSSLERR_UNKNOWN_BEHAVIOUR,
         "  No Client Cert requested (AUTH_NO_CLIENT_CERT)\n",
         nullptr,
         {.state = kBusy}},
        {"server, none asked while busy, below its level",
         true,
         kNo,
         0,
         SSSLERR_UNKNOWN_BEHAVIOUR,
         "",
         "No Client Cert requested",
         {.state = kBusy}},
        {"server, none sent", true, kAsk, 3, 0, "  No Client Certificate\n", nullptr, {}},
        {"server, none sent while busy",
         true,
         kAsk,
         1,
         SSSLERR_UNKNOWN_BEHAVIOUR,
         "  No Client Certificate\n",
         nullptr,
         {.state = kBusy}},
        {"server, none sent while busy, below its level",
         true,
         kAsk,
         0,
         SSSLERR_UNKNOWN_BEHAVIOUR,
         "",
         "No Client Certificate",
         {.state = kBusy}},
        {"server, its cipher suites", true, kNo, 3, 0, "  Server-configured Ciphersuites: \"", nullptr, {}},
        {"server, the client's cipher suites",
         true,
         kNo,
         3,
         0,
         "  Client-offered Ciphersuites: \"",
         nullptr,
         {}},
        {"server, cipher suites one level up", true, kNo, 2, 0, "", "Ciphersuites: \"", {}},
        {"server, without a session lifetime", true, kNo, 1, 0, "", nullptr, {.no_lifetime = true}},
        {"server, none sent, one level up", true, kAsk, 2, 0, "", "No Client Certificate", {}},
        {"server, certificates refused",
         true,
         kAsk,
         3,
         0,
         "VunSSLTest: SSL_get_peer_certificates() failed",
         nullptr,
         {.error = VC_ERR_SSL, .certs = 1}},
        {"server, none given", true, kAsk, 3, 0, "  No Client Certificate\n", "(No LastError", {.certs = 2}},
        {"server, required, none sent, one level up",
         true,
         kRequire,
         2,
         SSSLERR_NO_CLIENT_CERT,
         "",
         "Stop!",
         {}},
        {"server, required, none sent",
         true,
         kRequire,
         3,
         SSSLERR_NO_CLIENT_CERT,
         "  Stop! Required client certificate not present\n",
         nullptr,
         {}},
        {"server, optional certificate",
         true,
         kAsk,
         3,
         0,
         "  Optional Client Certificate available (FCPath-Len= 1)\n",
         nullptr,
         {},
         1,
         true},
        {"server, optional certificate while busy, one level up",
         true,
         kAsk,
         2,
         SSSLERR_UNKNOWN_BEHAVIOUR,
         "",
         "Client Certificate available",
         {.state = kBusy},
         1,
         true},
        {"server, required certificate",
         true,
         kRequire,
         3,
         0,
         "  REQUIRED Client Certificate available (FCPath-Len= 1)\n",
         nullptr,
         {},
         1,
         true},
        {"server, a chain without end counted to 64",
         true,
         kAsk,
         3,
         0,
         "  Optional Client Certificate available (FCPath-Len= 63)\n",
         nullptr,
         {.endless = true},
         1,
         true},
        {"server, incomplete",
         true,
         kAsk,
         1,
         SSSLERR_UNKNOWN_BEHAVIOUR,
         "VunSSLTest(): incomplete initial SSL/TLS handshake",
         nullptr,
         {.state = kBusy}},
        {"server, new session", true, kNo, 2, 0, "  New session (TLSv1.2, ", nullptr, {}},
        {"server, resumed session",
         true,
         kNo,
         2,
         0,
         "  Cached session resumed (TLSv1.2, ",
         nullptr,
         {.resumed = 1}},
        {"server, resumed, an ALPN list asked for",
         true,
         kNo,
         2,
         0,
         "  Cached session resumed (TLSv1.2, ",
         nullptr,
         {.resumed = 1},
         1,
         false,
         false,
         true},
        {"server, the suite's id bytes", true, kNo, 2, 0, "{01,ff})\n", nullptr, {.odd_id = true}},
        {"server, no suite name",
         true,
         kNo,
         2,
         0,
         ", <?missing cipher suite name?>{",
         nullptr,
         {.refuse_suite_name = true}},
        {"server, session line one level up", true, kNo, 1, 0, "", "New session", {}},
        {"server, its id", true, kNo, 2, 0, "  new     TLS session_id=\"", nullptr, {}},
        {"server, resumed id", true, kNo, 2, 0, "  resumed TLS session_id=\"", nullptr, {.resumed = 1}},
        {"server, renegotiated id", true, kNo, 2, 0, "  renego  TLS session_id=\"", nullptr, {}, 2},
        {"server, a failed resumption",
         true,
         kNo,
         2,
         0,
         "  (failed resume)  new TLS session_id=\"",
         nullptr,
         {},
         1,
         false,
         true},
        {"server, session refused",
         true,
         kNo,
         1,
         0,
         "VunSSLTest: SSL_get_session() failed",
         nullptr,
         {.error = VC_ERR_SSL, .refuse_session = true}},
        {"server, lifetime refused",
         true,
         kNo,
         1,
         0,
         "VunSSLTest: SSL_SESSION_set_timeout() failed",
         nullptr,
         {.error = VC_ERR_SSL, .refuse_timeout = true}},
        {"server, no session id",
         true,
         kNo,
         2,
         0,
         "  new     TLS session_id=\"<empty>\"\n",
         nullptr,
         {.refuse_id = true}},
        {"server, resumed query refused",
         true,
         kNo,
         1,
         0,
         "VunSSLTest: SSL_is_session_resumed() failed",
         nullptr,
         {.resumed = -1, .error = VC_ERR_SSL}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A client certificate is sent only in the rows that need one. The handshake itself runs
        // with a lenient type, so that a server requiring a certificate can be tested without the
        // library ending the handshake first.
        SessionPair pair(row.client_cert ? SSSL_AUTH_USE_CLIENT_CERT : kNo, row.client_cert ? kAsk : kNo);
        ASSERT_TRUE(pair.Handshake());
        SSSL_HDL_DESC* hdl = D(row.server ? pair.server : pair.client);
        KELMSSL_SESSION* record = TlsBindingRecord(hdl);
        // The row's type is put in after the handshake and affects only the completion asked
        // below.
        hdl->auth_type = static_cast<SSSL_AUTH_T>(row.auth);
        // More than one handshake on a connection makes it a renegotiation, which changes the
        // wording of the session line and of the id's line.
        record->handshake_count = row.handshakes;
        record->client_hello_long_session_id = row.long_id ? 1 : 0;
        if (row.alpn) {
            ASSERT_EQ(VunISSLParseAlpnList(u"h2", &hdl->alpn_list), 0);
        }
        // The handshake has already set this flag. It is cleared so that the value checked at the
        // end comes from the completion under test.
        hdl->peer_cert_received = 0;
        // The context is shared with the sessions of later rows, so the lifetime set to 0 for one
        // row must be put back.
        const int32_t lifetime_kept = record->context->cache_lifetime;
        if (row.answers.no_lifetime) record->context->cache_lifetime = 0;
        g_final = row.answers;
        g_timeout = -1;
        const int queued = VunISSLReleaseQueueLength();
        int rc = -1;
        const std::string text = WithLibrary(
            row.level,
            [](KELMSSL_LIB_FUNCS* l) {
                g_final_lib = kelmssl_lib.load();
                l->SSL_is_session_resumed = &FinalResumed;
                l->SSL_get_state = &FinalState;
                l->SSL_ctrl = &FinalCtrl;
                l->th_last_error = &FinalError;
                l->SSL_get_peer_certificates = &FinalCerts;
                l->SSL_CIPHER_SUITE_get_name_info = &FinalSuiteName;
                l->SSL_get_session = &FinalSession;
                l->SSL_SESSION_set_timeout = &FinalTimeout;
                l->SSL_SESSION_get_session_id = &FinalSessionId;
                l->aux_get_Certificate_n_from_Certificates = &FinalNth;
                l->SSL_get_cipher_suite_used_id = &FinalSuiteId;
            },
            [&] {
                rc = row.server ? kelmssl_server_handshake_final(u"VunSSLTest", u"SSL_accept",
                                                                 SSSLERR_SSL_ACCEPT, hdl, 1)
                                : kelmssl_client_handshake_final(u"VunSSLTest", u"SSL_connect",
                                                                 SSSLERR_SSL_CONNECT, hdl, 1);
            });
        // The return code depends on the role as well: the same unfinished state is
        // SSSLERR_SSL_CONNECT for the client and SSSLERR_UNKNOWN_BEHAVIOUR for the server,
        // although each function is given its own error code.
        EXPECT_EQ(rc, row.rc);
        EXPECT_NE(text.find(row.line), std::string::npos) << text;
        if (row.absent != nullptr) {
            EXPECT_EQ(text.find(row.absent), std::string::npos) << text;
        }
        record->context->cache_lifetime = lifetime_kept;
        EXPECT_EQ(VunISSLReleaseQueueLength(), queued);  // a client's cache entry let go is freed
        // A new server session gets its context's lifetime, when it has one;
        // nothing else sets one.
        const bool lifetime = row.server && rc == 0 && row.answers.resumed != 1 &&
                              !row.answers.refuse_session && !row.answers.no_lifetime;
        // Without a positive lifetime in the context, the comparison below could not tell a
        // lifetime that was set from one that was not.
        EXPECT_GT(lifetime_kept, 0);
        // When the library refuses the lifetime, the call was still made and the value is
        // expected. A resumed session keeps the lifetime it was given when it was new.
        EXPECT_EQ(g_timeout, lifetime ? lifetime_kept : -1);
        // The rows that take away the suite's name or replace its bytes have their own expected
        // lines, so they are left out of this general check.
        if (row.server && rc == 0 && row.level >= 2 && !row.answers.refuse_suite_name &&
            !row.answers.odd_id) {
            // The server's session line names the suite and its two id bytes.
            VUN_UTF16* name = nullptr;
            int id = 0;
            ASSERT_EQ(kelmssl_cur_cipher_suite(u"VunSSLTest", record, true, &name, &id), 0);
            char bytes[16];
            // The suite's number is shown as its two bytes on the wire: 0xc030 becomes {c0,30}.
            std::snprintf(bytes, sizeof bytes, "{%02x,%02x})\n", id >> 8, id & 0xff);
            const std::string line =
                std::string(row.answers.resumed == 1 ? "  Cached session resumed" : "  New session") +
                " (TLSv1.2, " + Narrow(name) + bytes;
            // The name was allocated for the caller, who has to release it.
            std::free(name);
            EXPECT_NE(text.find(line), std::string::npos) << line << text;
        }
        if (rc == 0) {
            EXPECT_EQ(hdl->session_resumed, row.answers.resumed == 1 ? 1 : 0);
            // A client expects its server's certificate in all cases. A server has one only if it
            // asked and the handshake carried one, so an unasked certificate is not counted.
            const bool certs =
                row.answers.certs == 0 && (!row.server || (row.auth != kNo && row.client_cert));
            EXPECT_EQ(hdl->peer_cert_received, certs ? 1 : 0);
            // An id the library cannot give is none, and such a client session is not cached.
            const bool no_id = row.answers.refuse_id || row.answers.refuse_session;
            EXPECT_EQ(record->session_id_length, no_id ? 0 : 32);
            if (!row.server && row.answers.resumed != 1) {
                // Whether a new client session is cached hangs on the id alone. Resumed sessions
                // are left out, as they hold an entry taken from the cache rather than one they
                // stored.
                EXPECT_EQ(record->cache_entry == nullptr, no_id);
            }
        }
        // The client's context is used in the server rows too, because the client end of the pair
        // also stored its session. Left there, it would turn the next row's handshake into a
        // resumption.
        VunISSLFlushCacheByCTX(TlsBindingRecord(D(pair.client))->context, 0, nullptr);
    }
}

// Our server against s_client; ASK and REQUIRE see the client's certificate.
struct ServerCase {
    const char* name;
    int mode;  // 0 non-blocking, else the blocking type
    int auth;
    bool client_cert;
    int rc = 0;
};

class TlsSessionServer : public ::testing::TestWithParam<ServerCase> {};

// The peer is a program of its own, so the server is checked against a second implementation of
// the protocol. Success is judged by what the server knows of the client afterwards, not by the
// client's output.
TEST_P(TlsSessionServer, HandshakeWithClient) {
    const ServerCase& c = GetParam();
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    int port = 0;
    // The socket listens before the client process starts, so the client's connection waits in the
    // queue until the session accepts it.
    const int lfd = vctest::ListenLoopback(&port);
    ASSERT_GE(lfd, 0);
    std::vector<std::string> args{"openssl",
                                  "s_client",
                                  "-connect",
                                  "127.0.0.1:" + std::to_string(port),
                                  "-CAfile",
                                  P("root.crt"),
                                  "-verify_return_error"};
    if (c.client_cert) {
        for (const char* a : {"-cert", "-key", "-cert_chain"}) args.push_back(a);
        // The three options are in the list already, and the values are put between them from the
        // end. Two places before the end is ahead of -key, so client.crt follows -cert; then one
        // place before the end is ahead of -cert_chain, so client.key follows -key. The last value
        // is appended.
        args.insert(args.end() - 2, P("client.crt"));
        args.insert(args.end() - 1, P("client.key"));
        args.push_back(P("inter.crt"));
    }
    Process client;
    ASSERT_TRUE(client.Start(args));
    ServerSession s(lfd, c.auth);
    int rc;
    if (c.mode == 0) {
        rc = DriveStartNB(s.hdl, s.fd);
    } else {
        ASSERT_EQ(VunSSLSetSessionParam(s.hdl, SSSL_SPARAM_BLOCKING_TYPE, c.mode, nullptr), 0);
        rc = VunSSLSessionStart(s.hdl);
    }
    ASSERT_EQ(rc, c.rc);
    // A refused handshake leaves nothing to ask about the peer; only the state is checked, and the
    // listening socket is closed on this way out too.
    if (c.rc != 0) {
        EXPECT_EQ(D(s.hdl)->state, SSSL_STATE_FAILED);
        close(lfd);
        return;
    }
    EXPECT_EQ(D(s.hdl)->state, SSSL_STATE_ESTABLISHED);
    const VUN_UTF16* subject = nullptr;
    const VUN_UTF16* issuer = nullptr;
    const unsigned char* cert = nullptr;
    int cert_len = 0;
    ASSERT_EQ(VunSSLGetPeerInfo(s.hdl, &cert, &cert_len, &subject, &issuer, nullptr), 0);
    // Having a certificate is not enough: a server that does not ask gets none. The rows without a
    // request or without a certificate must report null pointers instead of empty texts.
    if (c.client_cert && c.auth != SSSL_AUTH_NO_CLIENT_CERT) {
        EXPECT_EQ(Narrow(subject), "O=Vun Test,CN=Vun Test Client");
        EXPECT_EQ(Narrow(issuer), "O=Vun Test,CN=Vun Test Intermediate CA");
        EXPECT_GT(cert_len, 500);
        // The serial number as OpenSSL itself prints it.
        const std::string serial = vctest::Shell("openssl x509 -noout -serial -in " + P("client.crt"));
        std::string hex;
        // The tool prints the serial as name=HEX and a line end. Taking only hexadecimal digits
        // after the equals sign drops the line end.
        for (char ch : serial.substr(serial.find('=') + 1)) {
            if (std::isxdigit(static_cast<unsigned char>(ch))) hex.push_back(ch);
        }
        std::string ours;
        for (char ch : Narrow(D(s.hdl)->client_cert_serial)) {
            // The layer writes the serial with colons between the bytes. They are removed so that
            // both notations can be compared as one run of digits.
            if (ch != ':') ours.push_back(ch);
        }
        EXPECT_EQ(ours, hex);
    } else {
        EXPECT_EQ(cert, nullptr);
        EXPECT_EQ(subject, nullptr);
    }
    close(lfd);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TlsSessionServer,
    ::testing::Values(ServerCase{"NB", 0, SSSL_AUTH_NO_CLIENT_CERT, false},
                      ServerCase{"New", SSSL_BLOCKMODE_NEW, SSSL_AUTH_NO_CLIENT_CERT, false},
                      ServerCase{"Old", SSSL_BLOCKMODE_OLD, SSSL_AUTH_NO_CLIENT_CERT, false},
                      ServerCase{"NBAsk", 0, SSSL_AUTH_ASK_CLIENT_CERT, true},
                      ServerCase{"NBAskNone", 0, SSSL_AUTH_ASK_CLIENT_CERT, false},
                      ServerCase{"NBRequire", 0, SSSL_AUTH_REQUIRE_CLIENT_CERT, true},
                      // Without a certificate the library refuses the handshake itself.
                      ServerCase{"NBRequireNone", 0, SSSL_AUTH_REQUIRE_CLIENT_CERT, false,
                                 SSSLERR_MISSING_CLIENT_CERT},
                      ServerCase{"OldRequire", SSSL_BLOCKMODE_OLD, SSSL_AUTH_REQUIRE_CLIENT_CERT, true}),
    [](const ::testing::TestParamInfo<ServerCase>& i) { return std::string(i.param.name); });

// The binding's fetch of the peer information after a finished handshake,
// failing or leaving the server's subject empty, swapped in for one run.
KELMSSL_GETPEERINFO real_peer_info = nullptr;
int peer_info_rc = 0;
// The real fetch runs first in both variants, so the descriptor is filled as usual. Then either
// its result is replaced by the row's code, or the subject is cut to an empty string by a
// terminator in its first place.
int OddPeerInfo(SSSL_HDL_DESC* hdl, unsigned char failed) {
    const int rc = real_peer_info(hdl, failed);
    if (peer_info_rc != 0) return peer_info_rc;
    if (hdl->server_cert_subject != nullptr) hdl->server_cert_subject[0] = 0;
    return rc;
}

struct PeerInfoCase {
    const char* name;
    bool server;
    int fetch_rc;  // 0: the fetch succeeds with an empty subject
    int rc;
    const char* line;
};

// GoogleTest prints a parameter through this function; without it a struct like this one is shown
// as raw bytes.
void PrintTo(const PeerInfoCase& c, std::ostream* os) { *os << c.name; }

class TlsSessionPeerInfo : public ::testing::TestWithParam<PeerInfoCase> {};

// The cryptographic handshake succeeds in these rows, and the session must still fail because the
// layer cannot say who the peer is. Both roles run through the same swapped function.
TEST_P(TlsSessionPeerInfo, FetchThatFailsEndsTheHandshake) {
    const PeerInfoCase& c = GetParam();
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    KELMSSL_FUNCS odd = *fp_SSLwrap.load();
    real_peer_info = odd.get_peer_info;
    odd.get_peer_info = &OddPeerInfo;
    peer_info_rc = c.fetch_rc;
    // The swap happens in the layer's table of binding functions, one level above the library's
    // table that other tests replace. The altered table is a local, so the kept one is put back
    // after the session has ended in its block.
    const KELMSSL_FUNCS* kept = fp_SSLwrap.exchange(&odd);
    LayerTrace trace(1);
    int rc = 0, state = -1;
    if (c.server) {
        int port = 0;
        const int lfd = vctest::ListenLoopback(&port);
        ASSERT_GE(lfd, 0);
        Process client;
        ASSERT_TRUE(client.Start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                  "-CAfile", P("root.crt")}));
        ServerSession s(lfd, SSSL_AUTH_NO_CLIENT_CERT);
        rc = DriveStartNB(s.hdl, s.fd);
        state = D(s.hdl)->state;
        close(lfd);
    } else {
        Process server;
        const int port = vctest::StartServer(&server, ServeArgs("server"));
        ASSERT_GT(port, 0);
        ClientSession cl(port, "localhost");
        ASSERT_EQ(cl.init_rc, 0);
        rc = DriveStartNB(cl.hdl, cl.fd);
        // The state is copied out because the session ends with its block, while the checks come
        // after the table is restored.
        state = cl.state();
    }
    fp_SSLwrap = kept;
    // The server passes the fetch's own code on, but the client reports SSSLERR_NO_SERVER_CERT for
    // the same failure. An empty subject counts as a fault of the certificate and has a code of
    // its own.
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(state, SSSL_STATE_FAILED);
    EXPECT_NE(trace.Text().find(c.line), std::string::npos) << trace.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TlsSessionPeerInfo,
    ::testing::Values(PeerInfoCase{"ServerFetchFails", true, SSSLERR_OUT_OF_MEMORY, SSSLERR_OUT_OF_MEMORY,
                                   "VunISSLGetPeerInfo() failed -- Failing Client Authentication!"},
                      PeerInfoCase{"ClientFetchFails", false, SSSLERR_OUT_OF_MEMORY, SSSLERR_NO_SERVER_CERT,
                                   "VunISSLGetPeerInfo() failed -- Failing Server Verification!"},
                      PeerInfoCase{"ClientEmptySubject", false, 0, SSSLERR_BAD_X500DN_IN_CERT,
                                   "VunISSLGetPeerInfo() returned empty subject DN -- Failing Server "
                                   "verification!"}),
    [](const ::testing::TestParamInfo<PeerInfoCase>& i) { return std::string(i.param.name); });

// Both sides have no version in common. The test also checks that the failure is kept in the
// session, where a caller can ask for its code and text later.
TEST(TlsSessionHandshake, ClientRefusesTls13OnlyServer) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    Process server;
    std::vector<std::string> args = ServeArgs("server");
    args.push_back("-tls1_3");
    const int port = vctest::StartServer(&server, args);
    ASSERT_GT(port, 0);
    ClientSession c(port, "localhost");
    LayerTrace trace(3);
    const int rc = DriveStartNB(c.hdl, c.fd);
    // Two codes are accepted, as the refusal can reach the caller as the server's alert or as the
    // client's own judgement of the version.
    EXPECT_TRUE(rc == SSSLERR_ALERT_PROTOCOL_VERSION || rc == SSSLERR_UNSUPP_PROTOCOL_VERSION)
        << rc << trace.Text();
    EXPECT_EQ(c.state(), SSSL_STATE_FAILED);
    // The facts a failed handshake never settled are not looked for loudly.
    EXPECT_EQ(trace.Text().find("SSL_get_cipher_suite_used"), std::string::npos) << trace.Text();
    int code = 0;
    const VUN_UTF16* name = nullptr;
    const VUN_UTF16* detail = nullptr;
    unsigned length = 0;
    ASSERT_EQ(VunSSLSessionLastError(c.hdl, &code, &name, nullptr, &detail, &length), 0);
    EXPECT_EQ(code, rc);
    const std::string text = Narrow(detail);
    // In non-blocking operation the failure surfaces in the start or in a later read, depending on
    // when the server's answer arrives, and the text begins with the call that met it.
    EXPECT_TRUE(text.starts_with("VunSSLSessionStartNB()==") || text.starts_with("VunSSLReadNB()==")) << text;
    // The length is given in characters and leaves out any terminator.
    EXPECT_EQ(length, text.size());
}

// A server refusing protocol versions other than TLS 1.2.
struct VersionCase {
    const char* name;
    std::vector<std::string> client_args;
    int rc;
};

class TlsSessionVersions : public ::testing::TestWithParam<VersionCase> {};

// A client offering TLS 1.3 beside 1.2 must be brought down to 1.2, while one that offers only
// another version is refused with a single code for newer and older ones alike.
TEST_P(TlsSessionVersions, ServerNegotiatesOnlyTls12) {
    const VersionCase& c = GetParam();
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    LayerTrace trace(2);
    int port = 0;
    const int lfd = vctest::ListenLoopback(&port);
    std::vector<std::string> args{"openssl", "s_client",   "-connect", "127.0.0.1:" + std::to_string(port),
                                  "-CAfile", P("root.crt")};
    args.insert(args.end(), c.client_args.begin(), c.client_args.end());
    Process client;
    ASSERT_TRUE(client.Start(args));
    ServerSession s(lfd);
    EXPECT_EQ(DriveStartNB(s.hdl, s.fd), c.rc);
    if (c.rc == 0) {
        EXPECT_EQ(D(s.hdl)->protocol_version, 0x0303);
        // The server's trace lists the versions as the client offered them, 0x0304 for TLS 1.3
        // ahead of 0x0303 for TLS 1.2. This proves that 1.3 was on the table and was declined.
        EXPECT_NE(trace.Text().find("supported_versions(43)=\"0x0304,0x0303"), std::string::npos)
            << trace.Text();
        EXPECT_EQ(static_cast<KELMSSL_SESSION*>(D(s.hdl)->binding_session)->client_hello_tls13, 1);
    }
    close(lfd);
}

// The row for TLS 1.1 lowers OpenSSL's security level to 0, since at its usual level a current
// client may not send such an offer at all, and the refusal would then not be the server's.
INSTANTIATE_TEST_SUITE_P(
    Offers, TlsSessionVersions,
    ::testing::Values(
        VersionCase{"Tls13And12", {}, 0},
        VersionCase{"Tls13Only", {"-tls1_3"}, SSSLERR_UNSUPP_PROTOCOL_VERSION},
        VersionCase{"Tls11", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, SSSLERR_UNSUPP_PROTOCOL_VERSION}),
    [](const ::testing::TestParamInfo<VersionCase>& i) { return std::string(i.param.name); });

// The server certificates an anonymous client accepts: the rows of the
// certificates table.
struct CertCase {
    const char* name;
    std::string leaf;
    std::string chain;
    std::string target;
    int auth;
    bool no_match;
    int rc;
};

class TlsSessionCertificates : public ::testing::TestWithParam<CertCase> {};

// The chain, the validity period, the purpose and the name are varied one at a time, with the code
// each must produce. A mismatch of the name must also leave a text that helps to find the cause.
TEST_P(TlsSessionCertificates, ClientChecksTheServer) {
    const CertCase& c = GetParam();
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    LayerTrace trace(1);
    Process server;
    const int port = vctest::StartServer(&server, ServeArgs(c.leaf, c.chain));
    ASSERT_GT(port, 0);
    ClientSession cl(port, c.target, c.auth);
    ASSERT_EQ(cl.init_rc, 0);
    // Set before the start, as the match is made while the handshake completes.
    if (c.no_match) {
        ASSERT_EQ(VunSSLTargetMatchParam(cl.hdl, u"NoNe"), 0);
    }
    EXPECT_EQ(DriveStartNB(cl.hdl, cl.fd), c.rc) << cl.Detail();
    EXPECT_EQ(cl.state(), c.rc == 0 ? SSSL_STATE_ESTABLISHED : SSSL_STATE_FAILED);
    const std::string text = trace.Text();
    // Giving up a check must not pass silently: both ways of relaxing the verification, no name
    // match and no verification at all, leave a warning at trace level 1.
    if (c.no_match) {
        EXPECT_NE(text.find("*** WARNING =>   caller requested NO target matching"), std::string::npos)
            << text;
    }
    if (c.auth == SSSL_AUTH_SRVCERT_NO_VERIFY) {
        EXPECT_NE(text.find("*** WARNING =>   Warning: SSSL_AUTH_SERVER_CERT_NO_VERIFY requested"),
                  std::string::npos)
            << text;
    }
    if (c.rc == SSSLERR_SERVER_CERT_MISMATCH) {
        const std::string detail = cl.Detail();
        // As the server's certificate arrives at a time the client does not control, the mismatch
        // may come out of the start or of a later read, and the text is headed by either one.
        EXPECT_TRUE(detail.starts_with("VunSSLReadNB()==SSSLERR_SERVER_CERT_MISMATCH\n") ||
                    detail.starts_with("VunSSLSessionStartNB()==SSSLERR_SERVER_CERT_MISMATCH\n"))
            << detail;
        // The text must hold both sides of the comparison, the name that was wanted and the
        // subject, issuer and alternative names that were found.
        EXPECT_NE(detail.find("TargetHostname     = \"" + c.target + "\""), std::string::npos) << detail;
        EXPECT_NE(detail.find("ServerCert.subject = <O=Vun Test,CN="), std::string::npos) << detail;
        EXPECT_NE(detail.find("ServerCert.issuer  = <O=Vun Test,CN=Vun Test Intermediate CA>"),
                  std::string::npos)
            << detail;
        EXPECT_NE(detail.find("ServerCert.SANs    = "), std::string::npos) << detail;
    }
}

// The two name failures appear a second time with matching switched off and must then succeed,
// which ties the failure to the name alone. The untrusted chain is likewise repeated with
// verification switched off. Certificates that are too old and not yet valid share one code.
INSTANTIATE_TEST_SUITE_P(
    Rows, TlsSessionCertificates,
    ::testing::Values(
        CertCase{"Localhost", "server", "inter.crt", "localhost", SSSL_AUTH_NO_CLIENT_CERT, false, 0},
        CertCase{"SecondName", "server", "inter.crt", "a.test", SSSL_AUTH_NO_CLIENT_CERT, false, 0},
        CertCase{"Address4", "server", "inter.crt", "127.0.0.1", SSSL_AUTH_NO_CLIENT_CERT, false, 0},
        CertCase{"Address6", "server", "inter.crt", "::1", SSSL_AUTH_NO_CLIENT_CERT, false, 0},
        CertCase{"OtherCa", "stranger", "", "localhost", SSSL_AUTH_NO_CLIENT_CERT, false,
                 SSSLERR_PEER_CERT_UNTRUSTED},
        CertCase{"Expired", "expired", "inter.crt", "a.test", SSSL_AUTH_NO_CLIENT_CERT, false,
                 SSSLERR_PEER_CERT_EXPIRED},
        CertCase{"Future", "future", "inter.crt", "a.test", SSSL_AUTH_NO_CLIENT_CERT, false,
                 SSSLERR_PEER_CERT_EXPIRED},
        CertCase{"SelfSigned", "other", "", "localhost", SSSL_AUTH_NO_CLIENT_CERT, false,
                 SSSLERR_PEER_CERT_UNTRUSTED},
        CertCase{"ClientOnly", "client_only", "inter.crt", "localhost", SSSL_AUTH_NO_CLIENT_CERT, false,
                 SSSLERR_PEER_CERT_UNTRUSTED},
        CertCase{"WrongName", "server", "inter.crt", "b.test", SSSL_AUTH_NO_CLIENT_CERT, false,
                 SSSLERR_SERVER_CERT_MISMATCH},
        CertCase{"ZeroByteName", "zero", "inter.crt", "bank.test", SSSL_AUTH_NO_CLIENT_CERT, false,
                 SSSLERR_SERVER_CERT_MISMATCH},
        CertCase{"WrongNameNone", "server", "inter.crt", "b.test", SSSL_AUTH_NO_CLIENT_CERT, true, 0},
        CertCase{"ZeroByteNameNone", "zero", "inter.crt", "bank.test", SSSL_AUTH_NO_CLIENT_CERT, true, 0},
        CertCase{"NoVerify", "stranger", "", "localhost", SSSL_AUTH_SRVCERT_NO_VERIFY, false, 0}),
    [](const ::testing::TestParamInfo<CertCase>& i) { return std::string(i.param.name); });

TEST(TlsSessionHandshake, ServerRefusesOurClientCertificate) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    Process server;
    std::vector<std::string> args = ServeArgs("server");
    // -Verify makes the client certificate compulsory, and the only authority the server is given
    // did not issue ours. The server therefore ends the handshake with an alert, which the client
    // has to turn into its own specific code.
    for (const std::string& a : {std::string("-Verify"), std::string("1"),
                                 std::string("-verify_return_error"), std::string("-CAfile"), P("other.crt")})
        args.push_back(a);
    const int port = vctest::StartServer(&server, args);
    ASSERT_GT(port, 0);
    ClientSession c(port, "localhost", SSSL_AUTH_USE_CLIENT_CERT);
    EXPECT_EQ(DriveStartNB(c.hdl, c.fd), SSSLERR_ALERT_UNKNOWN_CA);
    EXPECT_EQ(c.state(), SSSL_STATE_FAILED);
}

// A client meeting a server that asks for its certificate, or not: what the
// request was and whether a certificate went in the session line, and the
// certificate authorities the server named, one line each.
TEST(TlsSessionHandshake, ClientFacingACertificateRequest) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    // With -verify the server asks for a certificate but goes on without one. The authorities
    // given by -CAfile are also the names it sends in its request, which is why the last row
    // leaves the option out to get an empty list.
    const std::vector<std::string> ask{"-verify", "1", "-CAfile", P("root.crt")};
    const std::string named = "  Server's List of trusted CAs (from initial CertRequest message):\n";
    struct Row {
        const char* what;
        std::vector<std::string> asks;  // the server's options
        int auth;
        const char* request;  // as the session line says it
        std::vector<std::string> lines;
        const char* absent;
    };
    const Row rows[] = {
        {"not asked",
         {},
         SSSL_AUTH_NO_CLIENT_CERT,
         "no CertRequest",
         {"  (No certificate request received from Server)\n"},
         "trusted CAs"},
        {"asked, none sent",
         ask,
         SSSL_AUTH_NO_CLIENT_CERT,
         "CertReq-NoCert",
         {named, "    #1  \"CN=Vun Test Root CA,O=Vun Test\"\n"},
         "#2"},
        {"asked and sent",
         ask,
         SSSL_AUTH_USE_CLIENT_CERT,
         "CertReq+CertSent",
         {named, "    #1  \"CN=Vun Test Root CA,O=Vun Test\"\n"},
         "#2"},
        {"asked without naming an authority",
         {"-verify", "1"},
         SSSL_AUTH_NO_CLIENT_CERT,
         "empty CertReq-NoCert",
         {named},
         "#1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Process server;
        std::vector<std::string> args = ServeArgs("server");
        args.insert(args.end(), row.asks.begin(), row.asks.end());
        const int port = vctest::StartServer(&server, args);
        ASSERT_GT(port, 0);
        ClientSession c(port, "localhost", row.auth);
        std::string text;
        {
            LayerTrace trace(3);
            EXPECT_EQ(DriveStartNB(c.hdl, c.fd), 0) << c.Detail();
            // Copied while the trace exists, and before the session ends, so that lines written by
            // the end are not searched.
            text = trace.Text();
        }
        EXPECT_NE(
            text.find("  SSLSessionStart: new SSL session (TLSv1.2) " + std::string(row.request) + "\n"),
            std::string::npos)
            << text;
        EXPECT_NE(text.find("  Server Certificate available (FCPath-Len= 1)\n"), std::string::npos) << text;
        // The position moves on with each line found, so the heading has to come before the
        // numbered authority and not merely somewhere in the text.
        size_t at = 0;  // each line after the one before
        for (const std::string& line : row.lines) {
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << text;
        }
        // For the rows with one authority the text "#2" proves that the list stops there, and for
        // the empty request "#1" proves that the heading stands alone.
        EXPECT_EQ(text.find(row.absent), std::string::npos) << text;
        // The next row connects to the same host name. With a session left in the cache it could
        // resume, and the line expected there says "new".
        VunISSLFlushCacheByCTX(TlsBindingRecord(D(c.hdl))->context, 0, nullptr);
    }
}

TEST(TlsSessionHandshake, ClientReachesRsaAndEcdsaServers) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    // Both key types are reached with one and the same suite string, so it has to offer suites for
    // RSA and for ECDSA certificates.
    for (const char* leaf : {"server", "server_ec"}) {
        SCOPED_TRACE(leaf);
        Process server;
        const int port = vctest::StartServer(&server, ServeArgs(leaf));
        ASSERT_GT(port, 0);
        ClientSession c(port, "a.test");
        // The default client suites leave ECDSA servers out; the session asks for them.
        ASSERT_EQ(VunSSLSetSessionParam(c.hdl, SSSL_SPARAM_SESSION_CIPHERSUITES, 0, u"PFS:HIGH"), 0);
        EXPECT_EQ(DriveStartNB(c.hdl, c.fd), 0) << c.Detail();
    }
}

// The target names a client accepts are exactly those OpenSSL's own checks
// accept for the served certificate.
TEST(TlsSessionHandshake, HostNamesAgreeWithOpenSsl) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    // The list mixes upper and lower case, a trailing dot, ports, addresses of both families, a
    // name one label too deep and names found in only some of the certificates. No result is
    // written down, because OpenSSL decides for each name and certificate.
    const char* targets[] = {"localhost", "LocalHost", "a.test",    "A.Test",        "a.test.",   "b.test",
                             "x.a.test",  "test",      "127.0.0.1", "::1",           "127.0.0.2", "bank.test",
                             "ok.a.test", "ok.A.TEST", "evil.test", "localhost:443", "[::1]:443"};
    for (const char* leaf : {"server", "second", "zero"}) {
        // The served certificate is read from its file, so the reference judges the same
        // certificate the client receives in the handshake.
        FILE* f = std::fopen(P(std::string(leaf) + ".crt").c_str(), "r");
        ASSERT_NE(f, nullptr);
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        ASSERT_NE(x, nullptr);
        Process server;
        std::vector<std::string> args = ServeArgs(leaf);
        args.push_back("-naccept");
        // The server ends by itself after as many connections as there are targets, so each target
        // must open exactly one.
        args.push_back(std::to_string(std::size(targets)));
        const int port = vctest::StartServer(&server, args);
        ASSERT_GT(port, 0);
        for (const char* target : targets) {
            std::string name = target;
            if (name.starts_with("[")) {
                // OpenSSL's functions take a bare name, so what the client strips must be stripped
                // here as well. In "[::1]:443" the closing bracket is at index 4, and 4 - 1 = 3
                // characters from index 1 give "::1".
                name = name.substr(1, name.find(']') - 1);
            } else if (const size_t colon = name.find(':'); colon != std::string::npos && name != "::1") {
                // Cuts the port, so "localhost:443" becomes "localhost". The bare IPv6 address is
                // excepted, as its colons do not introduce a port and the cut would leave it
                // empty.
                name.resize(colon);
            }
            // A trailing dot only marks a name as complete, so "a.test." is looked up as "a.test".
            if (!name.empty() && name.back() == '.') name.pop_back();
            // A colon left at this point can only belong to an IPv6 address, and digits and dots
            // alone make an IPv4 one. The distinction matters because addresses are compared with
            // other entries of the certificate than names.
            const bool address = name.find(':') != std::string::npos ||
                                 name.find_first_not_of("0123456789.") == std::string::npos;
            // Compared with 1 explicitly, because these functions answer 0 for no match and a
            // negative number for an internal error, which must not count as a match.
            const bool oracle = address ? X509_check_ip_asc(x, name.c_str(), 0) == 1
                                        : X509_check_host(x, name.c_str(), name.size(), 0, nullptr) == 1;
            // The client gets the target as it was written, with port, brackets, dot and case, so
            // its own reduction of the name is part of what is compared.
            ClientSession c(port, target);
            EXPECT_EQ(DriveStartNB(c.hdl, c.fd), oracle ? 0 : SSSLERR_SERVER_CERT_MISMATCH)
                << leaf << " " << target;
        }
        // PEM_read_X509 allocated the certificate for the caller; it is used for the whole list of
        // targets and released once per file.
        X509_free(x);
    }
}

}  // namespace
