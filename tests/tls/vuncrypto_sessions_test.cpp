// Sessions, server names and channel bindings against real peers: resumption
// with openssl s_server and s_client, SNI both ways, and tls-unique against a
// Python ssl peer, full and resumed, in both roles.
#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "tls/vuncrypto_support.h"

using namespace vctest;

namespace {

// Writes two lower-case digits per byte, so 0x0A 0xFF becomes "0aff". The buffer b holds the two
// digits and the terminator.
std::string Hex(const unsigned char* p, int n) {
    std::string out;
    char b[3];
    for (int i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

// len goes in as the size of the buffer and comes back as the length used. A TLS session id has at
// most 32 bytes, so the text has at most 64 digits. An empty string stands for a failed call.
std::string SessionId(VC_SSL* ssl) {
    VC_SSL_SESSION* session = nullptr;
    unsigned char id[32];
    int len = sizeof id;
    if (L().SSL_get_session(ssl, &session) != 1 || L().SSL_SESSION_get_session_id(session, id, &len) != 1)
        return "";
    return Hex(id, len);
}

// tls-unique is the first Finished message of the handshake. In a full TLS 1.2 handshake the
// client sends it, in a resumed one the server does, which is why the tests compare both kinds
// with the peer.
std::string TlsUnique(VC_SSL* ssl) {
    int len = 0;
    const unsigned char* bytes = nullptr;
    if (L().SSL_ctrl(ssl, 258, &len, &bytes) != 1) return "";
    return Hex(bytes, len);
}

// Stays at -1 if the library gives no answer, so a failed query is not taken for a full handshake.
int Resumed(VC_SSL* ssl) {
    int r = -1;
    L().SSL_is_session_resumed(ssl, &r);
    return r;
}

// A stand-in connection on a socket, the library on the socket (mode OLD).
struct Conn {
    VC_SSL* ssl = nullptr;
    int fd = -1;
    ~Conn() { Close(); }
    // Takes over fd_ straight away, so the destructor closes it even when a later step fails. A
    // negative descriptor from a failed connect or accept ends the chain before the library is
    // called.
    bool Open(VC_SSL_CTX* ctx, int type, int verify, int fd_) {
        fd = fd_;
        return fd >= 0 && L().SSL_new(&ssl, ctx) == 1 && L().SSL_set_type(ssl, type) == 1 &&
               L().SSL_set_verify_mode(ssl, verify) == 1 && L().SSL_set_fd(ssl, fd) == 1;
    }
    // Sends close_notify and ends the connection.
    void Close() {
        // The order matters: the shutdown still needs the open socket to send its message, and the
        // connection is freed before its descriptor is closed. Both fields are reset, so the
        // destructor does nothing more after an explicit Close.
        if (ssl != nullptr) {
            int out = 0;
            L().SSL_shutdown(ssl, &out);
            L().SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// Keeps the contexts until TearDown, which runs after the Conn objects of a test body are gone, so
// a connection never outlives its context.
class Sessions : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(Pki().empty()); }
    void TearDown() override {
        for (VC_SSL_CTX* c : ctxs_) L().SSL_CTX_free(c);
    }
    VC_SSL_CTX* Ctx(int type, const std::string& pse) {
        VC_SSL_CTX* c = MakeCtx(type, pse);
        if (c != nullptr) ctxs_.push_back(c);
        return c;
    }
    std::vector<VC_SSL_CTX*> ctxs_;
};

// The session has to survive the connection it came from. The duplicate carries it past the end of
// the first Conn and hands it to the second one.
TEST_F(Sessions, ClientResumesWithADuplicate) {
    Lib& l = L();
    Process server;
    int port = StartServer(&server, {"-cert", P("server.crt"), "-key", P("server.key"), "-cert_chain",
                                     P("inter.crt"), "-naccept", "2"});
    ASSERT_GT(port, 0);
    VC_SSL_CTX* ctx = Ctx(2, P("anon.pse"));
    VC_SSL* copy = nullptr;
    std::string first_id;
    {
        // The inner block closes the first connection before the second one opens, since s_server
        // serves one connection at a time.
        Conn c;
        ASSERT_TRUE(c.Open(ctx, 2, 11, ConnectLoopback(port)));
        ASSERT_EQ(l.SSL_connect(c.ssl), 1);
        EXPECT_EQ(Resumed(c.ssl), 0);
        first_id = SessionId(c.ssl);
        // 32 bytes of session id give 64 hex digits.
        EXPECT_EQ(first_id.size(), 64u);
        ASSERT_EQ(l.SSL_duplicate(c.ssl, &copy), 1);
    }
    Conn c2;
    ASSERT_TRUE(c2.Open(ctx, 2, 11, ConnectLoopback(port)));
    // Must come before SSL_connect, because the session is offered in the ClientHello.
    ASSERT_EQ(l.SSL_set_session_by_ssl(c2.ssl, copy), 1);
    ASSERT_EQ(l.SSL_connect(c2.ssl), 1);
    EXPECT_EQ(Resumed(c2.ssl), 1);
    EXPECT_EQ(SessionId(c2.ssl), first_id);
    l.SSL_free(copy);
}

// One stand-in server connection per s_client connection, n in all; the
// client's input is closed first, so it ends each connection itself.
int ServeResumable(Process* client, VC_SSL_CTX* ctx, int lfd, int n) {
    close(client->in);
    // Marks the pipe as closed, so that the descriptor is not closed a second time through the
    // Process.
    client->in = -1;
    int resumed = 0;
    for (int i = 0; i < n; ++i) {
        Conn s;
        // If no client arrives or a handshake fails, the loop ends early and the count stays below
        // what the caller expects from a full run.
        if (!s.Open(ctx, 3, 0, AcceptWithin(lfd))) break;
        if (L().SSL_accept(s.ssl) != 1) break;
        resumed += Resumed(s.ssl);
        char buf[16];
        L().SSL_read(s.ssl, buf, sizeof buf);  // until s_client closes
    }
    return resumed;
}

TEST_F(Sessions, ServerCacheResumesAndFlushes) {
    Lib& l = L();
    VC_SSL_CTX* ctx = Ctx(3, P("server.pse"));
    ASSERT_EQ(l.SSL_CTX_set_session_cache_mode(ctx, 130), 1);
    ASSERT_EQ(l.SSL_CTX_set_session_cache_max_items(ctx, 100), 1);
    int port = 0;
    int lfd = ListenLoopback(&port);
    std::string addr = "127.0.0.1:" + std::to_string(port);
    {
        Process client;
        ASSERT_TRUE(client.Start({"openssl", "s_client", "-connect", addr, "-reconnect", "-no_ticket"}));
        // With -reconnect s_client makes one connection and then five more with the same session,
        // so 6 are served and 5 of them resumed. Without tickets the server can resume from its
        // own cache alone.
        int resumed = ServeResumable(&client, ctx, lfd, 6);
        client.Finish();
        EXPECT_EQ(resumed, 5) << client.output;
        EXPECT_NE(client.output.find("Reused, TLSv1.2"), std::string::npos) << client.output;
    }
    int n = -1;
    ASSERT_EQ(l.SSL_CTX_get_session_cache_number(ctx, &n), 1);
    EXPECT_GE(n, 1);
    // Entries not yet expired at a time in the past stay; 0 flushes all.
    ASSERT_EQ(l.SSL_CTX_flush_session_cache(ctx, 1000), 1);
    ASSERT_EQ(l.SSL_CTX_get_session_cache_number(ctx, &n), 1);
    EXPECT_GE(n, 1);
    std::string sess = P("client.sess");
    {
        Process client;
        ASSERT_TRUE(client.Start({"openssl", "s_client", "-connect", addr, "-no_ticket", "-sess_out", sess}));
        // This connection leaves its session in the file and in the server's cache. The flush that
        // follows removes the server's half, so the client later offers a session the server no
        // longer knows.
        ServeResumable(&client, ctx, lfd, 1);
        client.Finish();
    }
    ASSERT_EQ(l.SSL_CTX_flush_session_cache(ctx, 0), 1);
    ASSERT_EQ(l.SSL_CTX_get_session_cache_number(ctx, &n), 1);
    EXPECT_EQ(n, 0);
    Process client;
    ASSERT_TRUE(client.Start({"openssl", "s_client", "-connect", addr, "-no_ticket", "-sess_in", sess}));
    // A count of 0 would also result from a failed accept. The client's "New" line below shows
    // that a full handshake really took place.
    EXPECT_EQ(ServeResumable(&client, ctx, lfd, 1), 0);
    client.Finish();
    EXPECT_NE(client.output.find("New, TLSv1.2"), std::string::npos) << client.output;
    close(lfd);
}

TEST_F(Sessions, ClientSendsSniAndGetsTheSecondCertificate) {
    Lib& l = L();
    Process server;
    int port = StartServer(&server, {"-cert", P("server.crt"), "-key", P("server.key"), "-servername",
                                     "b.test", "-cert2", P("second.crt"), "-key2", P("second.key")});
    ASSERT_GT(port, 0);
    Conn c;
    // Mode 8 checks no chain, which is not the matter here.
    ASSERT_TRUE(c.Open(Ctx(2, P("anon.pse")), 2, 8, ConnectLoopback(port)));
    // A name with a space is refused, and so is one of 256 characters, one more than a DNS name
    // may have.
    EXPECT_EQ(l.SSL_ctrl(c.ssl, 256, nullptr, const_cast<char*>("bad name")), 0);
    EXPECT_EQ(l.SSL_ctrl(c.ssl, 256, nullptr, const_cast<char*>(std::string(256, 'a').c_str())), 0);
    // The name travels in the ClientHello, so it must be set before SSL_connect.
    ASSERT_EQ(l.SSL_ctrl(c.ssl, 256, nullptr, const_cast<char*>("b.test")), 1);
    ASSERT_EQ(l.SSL_connect(c.ssl), 1);
    VC_Certificates* list = nullptr;
    ASSERT_EQ(l.SSL_get_peer_certificates(c.ssl, &list), 1);
    // Index 1 yields the server's own certificate. The null buffer makes the library allocate the
    // text, which is given back through aux_free_String.
    char* subject = l.aux_sprint_DName(
        nullptr, l.aux_get_subject_of_Certificate(l.aux_get_Certificate_n_from_Certificates(list, 1)));
    EXPECT_STREQ(subject, "O=Vun Test,CN=b.test");
    l.aux_free_String(&subject);
    // s_server prints this when the name received equals its -servername value and it changes to
    // the second certificate.
    EXPECT_TRUE(server.WaitFor("Switching server context"));
}

TEST_F(Sessions, ServerReadsTheNameTheClientSent) {
    Lib& l = L();
    int port = 0;
    int lfd = ListenLoopback(&port);
    Process client;
    ASSERT_TRUE(client.Start(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", "x.test"}));
    Conn s;
    ASSERT_TRUE(s.Open(Ctx(3, P("server.pse")), 3, 0, AcceptWithin(lfd)));
    close(lfd);
    ASSERT_EQ(l.SSL_accept(s.ssl), 1);
    int len = -1;
    const char* name = nullptr;
    ASSERT_EQ(l.SSL_ctrl(s.ssl, 257, &len, &name), 1);
    // The length does not count the terminator, though the name is also readable as a C string.
    EXPECT_EQ(len, 6);
    EXPECT_STREQ(name, "x.test");
    // Closing first lets s_client see the end of the connection before the test waits for it.
    s.Close();
    client.Finish();
}

// The library on a socket whose peer goes away without close_notify: an end
// or a reset is a lost connection, never a read to try again, whatever errno
// held before.
TEST_F(Sessions, APeerGoneIsALostConnection) {
    Lib& l = L();
    for (bool reset : {false, true}) {
        int port = 0;
        const int lfd = ListenLoopback(&port);
        ASSERT_GE(lfd, 0);
        Conn c, s;
        ASSERT_TRUE(c.Open(Ctx(2, P("anon.pse")), 2, 11, ConnectLoopback(port)));
        ASSERT_TRUE(s.Open(Ctx(3, P("server.pse")), 3, 0, AcceptWithin(lfd)));
        close(lfd);
        // Both ends live in this process and their calls block, so the two handshakes have to run
        // at the same time. The join comes before s is used again, which keeps the connection in
        // one thread's hands at a time.
        std::thread server([&] { EXPECT_EQ(l.SSL_accept(s.ssl), 1); });
        ASSERT_EQ(l.SSL_connect(c.ssl), 1);
        server.join();
        if (reset) {
            // Lingering switched on with a time of 0 makes close send a reset instead of an
            // orderly end.
            linger off{1, 0};
            setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        }
        // Freed by hand, since Conn::Close would call SSL_shutdown first. With ssl set to null,
        // the Close below just closes the socket.
        l.SSL_free(s.ssl);  // no close_notify
        s.ssl = nullptr;
        s.Close();
        char buf[16];
        // A receive that meets the end of the stream returns 0 and leaves errno alone. A library
        // that looked at errno in that case would see this old EAGAIN and report a read to be
        // tried again.
        errno = EAGAIN;
        const int r = l.SSL_read(c.ssl, buf, sizeof buf);
        int io = -1;
        l.SSL_check_last_io(c.ssl, r, &io);
        EXPECT_EQ(io, VC_IO_CONNECTION_LOST) << (reset ? "reset" : "end");
        EXPECT_EQ(r, 0) << (reset ? "reset" : "end");
        l.aux_free_error();
    }
}

// Collects one entry per "unique " in the output, made of the value and the digit after the next
// "reused ". For example, "unique 0aff reused 1" becomes "0aff 1", the form in which the tests
// build their own values.
std::vector<std::string> Uniques(const std::string& output) {
    std::vector<std::string> out;
    for (size_t at = output.find("unique "); at != std::string::npos; at = output.find("unique ", at + 1))
        out.push_back(output.substr(at + 7, output.find(' ', at + 7) - at - 7) + " " +
                      output.substr(output.find("reused ", at) + 7, 1));
    return out;
}

// Ours and the Python peer's, full then resumed. The peer may print its
// second line after our side is done (a resumed handshake ends on the
// server), so the test waits for both lines, not for a pause.
void ExpectSameUniques(const std::string (&mine)[2], Process* python) {
    EXPECT_TRUE(python->WaitFor("reused 1\n")) << python->output;
    python->Finish();
    std::vector<std::string> theirs = Uniques(python->output);
    ASSERT_EQ(theirs.size(), 2u) << python->output;
    EXPECT_EQ(mine[0], theirs[0]);
    EXPECT_EQ(mine[1], theirs[1]);
    // The comparison above would also hold if both sides had made two full handshakes; this
    // demands that the second one was resumed.
    EXPECT_EQ(mine[1].back(), '1');
}

TEST_F(Sessions, TlsUniqueEqualsPythonAsClient) {
    Lib& l = L();
    Process python;
    std::string script = std::string(VUN_SOURCE_DIR) + "/tests/tls/tls_unique_peer.py";
    ASSERT_TRUE(python.Start({Python(), script, "server", P("server.chain.pem"), P("server.key")}));
    ASSERT_TRUE(python.WaitFor("\n")) << python.output;
    // The wait for a newline above makes sure the whole number has arrived. The 5 skips "port ",
    // and atoi stops at the line end.
    int port = atoi(python.output.substr(python.output.find("port ") + 5).c_str());
    ASSERT_GT(port, 0);
    VC_SSL_CTX* ctx = Ctx(2, P("anon.pse"));
    std::string mine[2];
    VC_SSL* copy = nullptr;
    for (int i = 0; i < 2; ++i) {
        Conn c;
        ASSERT_TRUE(c.Open(ctx, 2, 11, ConnectLoopback(port)));
        // copy is null in the first round, which makes that handshake a full one. The duplicate
        // made at the end of that round carries the session into the second.
        if (copy != nullptr) {
            ASSERT_EQ(l.SSL_set_session_by_ssl(c.ssl, copy), 1);
        }
        ASSERT_EQ(l.SSL_connect(c.ssl), 1) << l.th_get_last_error_text();
        mine[i] = TlsUnique(c.ssl) + " " + std::to_string(Resumed(c.ssl));
        if (copy == nullptr) {
            ASSERT_EQ(l.SSL_duplicate(c.ssl, &copy), 1);
        }
    }
    l.SSL_free(copy);
    ExpectSameUniques(mine, &python);
}

TEST_F(Sessions, TlsUniqueEqualsPythonAsServer) {
    Lib& l = L();
    VC_SSL_CTX* ctx = Ctx(3, P("server.pse"));
    // The server's session cache is switched on so that the peer's second connection can be
    // resumed. Here the Python client keeps the session, so no duplicate is needed.
    ASSERT_EQ(l.SSL_CTX_set_session_cache_mode(ctx, 130), 1);
    int port = 0;
    int lfd = ListenLoopback(&port);
    Process python;
    std::string script = std::string(VUN_SOURCE_DIR) + "/tests/tls/tls_unique_peer.py";
    ASSERT_TRUE(python.Start({Python(), script, "client", std::to_string(port), P("root.crt")}));
    std::string mine[2];
    for (int i = 0; i < 2; ++i) {
        Conn s;
        ASSERT_TRUE(s.Open(ctx, 3, 0, AcceptWithin(lfd)));
        ASSERT_EQ(l.SSL_accept(s.ssl), 1) << l.th_get_last_error_text() << python.output;
        mine[i] = TlsUnique(s.ssl) + " " + std::to_string(Resumed(s.ssl));
        char buf[4];
        // One byte in each direction keeps the connection open until the peer has finished the
        // handshake and sent its byte. Conn then closes at the end of the round.
        ASSERT_EQ(l.SSL_read(s.ssl, buf, 1), 1);
        ASSERT_EQ(l.SSL_write(s.ssl, "y", 1), 1);
    }
    close(lfd);
    ExpectSameUniques(mine, &python);
}

}  // namespace
