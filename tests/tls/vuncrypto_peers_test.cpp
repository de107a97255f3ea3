// The stand-in against real peers on loopback: openssl s_server and s_client,
// curl, in both connection modes (the library on the socket, or memory
// records moved by the test), and the error and state table each peer makes.
#include <stdio.h>

#include <string>

#include "tls/vuncrypto_support.h"

using namespace vctest;

namespace {

// Old and Memory differ in who touches the socket. In Old the library gets the descriptor through
// SSL_set_fd and does its own reads and writes. In Memory it works on the buffers of a MemConn,
// and the test carries the records between those and the socket. Standin hides the difference, so
// a test body is written once and run in both modes.
enum class Mode { Old, Memory };

// One stand-in connection on a socket in either mode.
struct Standin {
    Lib& l;
    Mode mode;
    // Owned by this object once a test has set it, and closed in the destructor. Code that closes
    // it earlier must put -1 back, as PlainHttpIsNotTls does.
    int fd = -1;
    VC_SSL* ssl = nullptr;  // mode Old
    MemConn mem;            // mode Memory

    Standin(Lib& lib, Mode m) : l(lib), mode(m) {}
    // ssl stays null in mode Memory, where mem holds the connection, so this frees the Old
    // connection alone. The connection goes before the descriptor it was given. The Lib is held by
    // reference and must outlive this object.
    ~Standin() {
        if (ssl != nullptr) l.SSL_free(ssl);
        if (fd >= 0) close(fd);
    }
    // A copy would free the same connection and close the same descriptor a second time.
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    VC_SSL* S() { return mode == Mode::Old ? ssl : mem.ssl; }
    // Creates the connection without a descriptor. If a later step of the chain fails in mode Old,
    // ssl is already set and the destructor frees it. Set fd after this and before Handshake.
    bool Make(VC_SSL_CTX* ctx, int type, int verify) {
        if (mode == Mode::Memory) return mem.Make(ctx, type, verify);
        return l.SSL_new(&ssl, ctx) == 1 && l.SSL_set_type(ssl, type) == 1 &&
               l.SSL_set_verify_mode(ssl, verify) == 1;
    }
    // Runs the handshake on fd; returns the library's result.
    int Handshake(int type) {
        // Type 3 accepts and any other type connects. The result -100 means that SSL_set_fd failed
        // and no handshake was tried.
        if (mode == Mode::Old) {
            if (l.SSL_set_fd(ssl, fd) != 1) return -100;
            return type == 3 ? l.SSL_accept(ssl) : l.SSL_connect(ssl);
        }
        // One call cannot finish a handshake in memory: it stops when it needs records from the
        // peer, as the first SSL_connect in ClientStatesAroundACertificateRequest does with -1.
        // The call is therefore handed over as a lambda, which can be run again once records have
        // moved.
        return DriveOverSocket(&mem, fd,
                               [&] { return type == 3 ? l.SSL_accept(mem.ssl) : l.SSL_connect(mem.ssl); });
    }
    int Read(char* buf, int len) {
        if (mode == Mode::Old) return l.SSL_read(ssl, buf, len);
        return DriveOverSocket(&mem, fd, [&] { return l.SSL_read(mem.ssl, buf, len); });
    }
    // In mode Memory SSL_write leaves its records in mem, so they have to be taken out and sent
    // here or the peer sees nothing. A short or failed send gives -1; otherwise the result is the
    // library's own count of plain bytes, such as 5 for "ping\n". MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test program.
    int Write(const std::string& data) {
        int r = l.SSL_write(S(), data.data(), static_cast<int>(data.size()));
        if (mode == Mode::Memory) {
            std::string out = mem.TakeOutput();
            if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return -1;
        }
        return r;
    }
    // Turns the result r of the last call on this connection into a VC_IO code. Pass the result
    // unchanged. A return of -1 means the library filled nothing in.
    int Io(int r) {
        int io = -1;
        l.SSL_check_last_io(S(), r, &io);
        return io;
    }
    // Goes from the connection to its suite number and from that to the name. It returns an empty
    // string if either step fails, which then differs from the name the peer printed.
    std::string SuiteName() {
        int suite = 0;
        const char* name = nullptr;
        if (l.SSL_get_cipher_suite_used(S(), &suite) != 1 ||
            l.SSL_CIPHER_SUITE_get_name_info(suite, &name) != 1)
            return "";
        return name;
    }
    // Formats the two id bytes the way "openssl ciphers -V" prints them, so that the strings
    // compare directly: bytes 0xC0 and 0x2F become "0xC0,0x2F". Any length other than 2 counts as
    // a failure.
    std::string SuiteId() {
        unsigned char id[4];
        int len = 0;
        if (l.SSL_get_cipher_suite_used_id(S(), id, sizeof id, &len) != 1 || len != 2) return "";
        char text[32];
        snprintf(text, sizeof text, "0x%02X,0x%02X", id[0], id[1]);
        return text;
    }
};

// Takes the text between the first occurrence of label and the end of that line, so "CIPHER is
// X\r\n" gives "X". With no line end after the label, npos - at is a huge count, which substr cuts
// down to the rest of the text.
std::string LineAfter(const std::string& text, const std::string& label) {
    size_t at = text.find(label);
    if (at == std::string::npos) return "";
    at += label.size();
    return text.substr(at, text.find_first_of("\r\n", at) - at);
}

// The id bytes "openssl ciphers -V" prints for a suite name.
std::string OpensslSuiteId(const std::string& name) {
    std::string cmd = "openssl ciphers -V " + name + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    char line[512] = "";
    std::string id;
    while (fgets(line, sizeof line, p) != nullptr) {
        char a[32], dash[8], n[128];
        // The first three fields of a line are the id, a dash and the suite name. The name must
        // match exactly because openssl can list other suites too, such as those of TLS 1.3,
        // whatever name was asked for. The widths leave one byte in each array for the terminator.
        if (sscanf(line, "%31s %7s %127s", a, dash, n) == 3 && name == n) id = a;
    }
    pclose(p);
    return id;
}

// The argument is the stem of the file names: "expired" gives expired.crt and expired.key. The
// intermediate certificate is sent along, so that a client which knows just the root can build the
// chain.
std::vector<std::string> ServerArgs(const std::string& leaf) {
    return {"-cert", P(leaf + ".crt"), "-key", P(leaf + ".key"), "-cert_chain", P("inter.crt")};
}

// The parameters are the connection mode and the stem of the server's certificate files. The
// contexts live in ctxs_ and are freed in TearDown, which runs after the locals of the test body
// are gone, so a Standin is destroyed before its context.
class Peers : public ::testing::TestWithParam<std::tuple<Mode, const char*>> {
protected:
    // A failed assertion here keeps the test body from running, so the tests can rely on the files
    // being there.
    void SetUp() override { ASSERT_FALSE(Pki().empty()); }
    void TearDown() override {
        for (VC_SSL_CTX* c : ctxs_) L().SSL_CTX_free(c);
    }
    // The context belongs to the fixture from here on and must not be freed by the test. It comes
    // from L(), and TearDown frees it through the same library.
    VC_SSL_CTX* Ctx(int type, const std::string& pse, const char* suites = "PFS:HIGH") {
        VC_SSL_CTX* c = MakeCtx(type, pse, suites);
        if (c != nullptr) ctxs_.push_back(c);
        return c;
    }
    std::vector<VC_SSL_CTX*> ctxs_;
};

TEST_P(Peers, StandinClientAgainstSServer) {
    auto [mode, leaf] = GetParam();
    Process server;
    int port = StartServer(&server, ServerArgs(leaf));
    ASSERT_GT(port, 0) << server.output;
    Standin c(L(), mode);
    // Type 2 is the client role and 3 the server role throughout. Verify mode 11 checks the
    // server's chain: ClientVerification shows it refusing a certificate that modes 0 and 8 let
    // pass.
    ASSERT_TRUE(c.Make(Ctx(2, P("anon.pse"), "PFS:HIGH"), 2, 11));
    c.fd = ConnectLoopback(port);
    ASSERT_EQ(c.Handshake(2), 1) << L().th_get_last_error_text();
    int version = 0, offered = 0;
    ASSERT_EQ(L().SSL_get_protocol_version_numbers(c.S(), &version, &offered), 1);
    // 0x0303 is the wire number of TLS 1.2.
    EXPECT_EQ(version, 0x0303);
    // s_server writes this label with capitals, s_client writes "Cipher is", so the two tests wait
    // for different texts.
    ASSERT_TRUE(server.WaitFor("CIPHER is ")) << server.output;
    std::string peer_suite = LineAfter(server.output, "CIPHER is ");
    EXPECT_EQ(c.SuiteName(), peer_suite);
    // The id is checked against the openssl command and not against the library's own name table,
    // so a wrong pairing of name and id shows up.
    EXPECT_EQ(c.SuiteId(), OpensslSuiteId(peer_suite));
    EXPECT_EQ(c.Write("ping\n"), 5);
    EXPECT_TRUE(server.WaitFor("ping"));
}

TEST_P(Peers, StandinServerAgainstSClient) {
    auto [mode, leaf] = GetParam();
    int port = 0;
    // The socket listens before s_client starts, so its connect cannot be refused. The connection
    // waits in the backlog until AcceptWithin takes it.
    int lfd = ListenLoopback(&port);
    ASSERT_GE(lfd, 0);
    Process client;
    // With -verify_return_error s_client breaks off when the chain does not verify, so a completed
    // handshake already shows that the PSE supplied a chain leading to root.crt.
    ASSERT_TRUE(client.Start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                              "-CAfile", P("root.crt"), "-verify_return_error"}));
    Standin s(L(), mode);
    ASSERT_TRUE(s.Make(Ctx(3, P(std::string(leaf) + ".pse"), "PFS:HIGH"), 3, 0));
    s.fd = AcceptWithin(lfd);
    close(lfd);
    ASSERT_GE(s.fd, 0);
    ASSERT_EQ(s.Handshake(3), 1) << L().th_get_last_error_text();
    ASSERT_TRUE(client.WaitFor("Cipher is ")) << client.output;
    std::string peer_suite = LineAfter(client.output, "Cipher is ");
    EXPECT_EQ(s.SuiteName(), peer_suite);
    EXPECT_EQ(s.SuiteId(), OpensslSuiteId(peer_suite));
    EXPECT_NE(client.output.find("Verify return code: 0 (ok)"), std::string::npos);
    int version = 0, offered = 0;
    ASSERT_EQ(L().SSL_get_protocol_version_numbers(s.S(), &version, &offered), 1);
    EXPECT_EQ(version, 0x0303);
    // This part exercises Read and then Write, in that order, on one connection. Both texts are 13
    // bytes with the newline.
    ASSERT_TRUE(client.Send("hello server\n"));
    char buf[64];
    int r = s.Read(buf, sizeof buf);
    ASSERT_GT(r, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), "hello server\n");
    EXPECT_EQ(s.Write("hello client\n"), 13);
    EXPECT_TRUE(client.WaitFor("hello client"));
    client.Finish();
}

// Two modes times two certificates give four runs of each test.
INSTANTIATE_TEST_SUITE_P(Tls12, Peers,
                         ::testing::Combine(::testing::Values(Mode::Old, Mode::Memory),
                                            ::testing::Values("server", "server_ec")),
                         [](const auto& info) {
                             // The generated names look like Old_server and Memory_server_ec.
                             // GoogleTest allows just letters, digits and underscores here, which
                             // any new leaf name has to respect.
                             return std::string(std::get<0>(info.param) == Mode::Old ? "Old_" : "Memory_") +
                                    std::get<1>(info.param);
                         });

// Runs a stand-in server (mode Old) against one s_client with args; returns
// the handshake result and fills the last error.
struct ServerOutcome {
    // These defaults are also what comes back when the setup fails before the handshake. An error
    // of 0 matches none of the codes expected below, so such a run fails its test.
    int result = 0;
    int error = 0;
    int io = -1;
    std::string peer_output;
};
ServerOutcome ServeOnce(Lib& l, VC_SSL_CTX* ctx, int verify, std::vector<std::string> client_args,
                        Mode mode = Mode::Old) {
    ServerOutcome out;
    int port = 0;
    int lfd = ListenLoopback(&port);
    Process client;
    std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), client_args.begin(), client_args.end());
    client.Start(argv);
    Standin s(l, mode);
    if (!s.Make(ctx, 3, verify)) return out;
    s.fd = AcceptWithin(lfd);
    close(lfd);
    // Clears what earlier calls left behind, so the error read after the handshake belongs to this
    // handshake.
    l.aux_free_error();
    out.result = s.Handshake(3);
    // Read before Io, so that no further library call comes between the handshake and its error.
    out.error = l.th_last_error();
    out.io = s.Io(out.result);
    client.Finish();
    out.peer_output = client.output;
    return out;
}

// A stand-in client (mode Old) against one s_server with args.
ServerOutcome ConnectOnce(Lib& l, VC_SSL_CTX* ctx, int verify, std::vector<std::string> server_args,
                          VC_SSL** keep = nullptr, Mode mode = Mode::Old) {
    ServerOutcome out;
    Process server;
    int port = StartServer(&server, server_args);
    // StartServer reports a failed start as port 0.
    if (port == 0) return out;
    Standin c(l, mode);
    if (!c.Make(ctx, 2, verify)) return out;
    c.fd = ConnectLoopback(port);
    l.aux_free_error();
    out.result = c.Handshake(2);
    out.error = l.th_last_error();
    out.io = c.Io(out.result);
    // s_server goes on accepting connections after this one, so it has to be killed; waiting for
    // it to end by itself would not work.
    server.Kill();
    out.peer_output = server.output;
    if (keep != nullptr) std::swap(*keep, c.ssl);
    return out;
}

// Takes the setup, cleanup and Ctx from Peers but is used with TEST_F, so there is no parameter
// and GetParam must not be called in these tests.
class ErrorTable : public Peers {};

TEST_F(ErrorTable, ClientVerification) {
    Lib& l = L();
    VC_SSL_CTX* ctx = Ctx(2, P("anon.pse"));
    ServerOutcome o = ConnectOnce(l, ctx, 11, {"-cert", P("stranger.crt"), "-key", P("stranger.key")});
    EXPECT_LE(o.result, 0);
    EXPECT_EQ(static_cast<unsigned>(o.error), 0x2000051du);
    // Null buffer arguments make the library allocate the text, which the test then has to give
    // back through aux_free. The stack must be printed before aux_free_error clears it.
    char* stack = l.aux_sprint_error(nullptr, nullptr, 3, 0);
    ASSERT_NE(stack, nullptr);
    EXPECT_NE(std::string(stack).find("\nSSL API error\n0x"), std::string::npos) << stack;
    l.aux_free(stack);
    l.aux_free_error();

    // An expired certificate and one not yet valid give the same code, which differs from the one
    // for an unknown issuer above. The one context serves these connections in turn, so a refusal
    // must not spoil it for the next.
    o = ConnectOnce(l, ctx, 11, ServerArgs("expired"));
    EXPECT_EQ(static_cast<unsigned>(o.error), 0x2000051cu);
    o = ConnectOnce(l, ctx, 11, ServerArgs("future"));
    EXPECT_EQ(static_cast<unsigned>(o.error), 0x2000051cu);
    // Modes 0 and 8 verify nothing.
    for (int mode : {0, 8}) {
        o = ConnectOnce(l, ctx, mode, {"-cert", P("stranger.crt"), "-key", P("stranger.key")});
        EXPECT_EQ(o.result, 1) << mode;
    }
}

TEST_F(ErrorTable, ServerRefusals) {
    Lib& l = L();
    VC_SSL_CTX* ctx = Ctx(3, P("server.pse"));
    // No forward secrecy on offer.
    ServerOutcome o = ServeOnce(l, ctx, 0, {"-cipher", "AES128-SHA", "-tls1_2"});
    // AES128-SHA exchanges keys with plain RSA, while the context's "PFS:HIGH" wants forward
    // secrecy, so no suite is shared. The client is held to TLS 1.2 because it would otherwise
    // offer TLS 1.3 suites and versions as well.
    EXPECT_EQ(static_cast<unsigned>(o.error), 0x20000305u);
    EXPECT_EQ(o.io, VC_IO_SSL);
    // TLS 1.1 only (OpenSSL offers it only at level 0), or TLS 1.3 only.
    o = ServeOnce(l, ctx, 0, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    // A client that is too old and one that is too new end in the same code, since both share no
    // version with the server.
    EXPECT_EQ(static_cast<unsigned>(o.error), 0x20000307u);
    o = ServeOnce(l, ctx, 0, {"-tls1_3"});
    EXPECT_EQ(static_cast<unsigned>(o.error), 0x20000307u);
    // Client certificate required, none sent.
    o = ServeOnce(l, ctx, 3, {});
    // Verify mode 3 makes the server demand a certificate, and s_client has none because no -cert
    // is passed.
    EXPECT_EQ(static_cast<unsigned>(o.error), 0x20000314u);
    // Mode 0 against a client that verifies nothing either.
    o = ServeOnce(l, ctx, 0, {});
    EXPECT_EQ(o.result, 1);
}

// Needs a second library with its own Lib and startup. The variable is set before the library is
// bound, so it is in place whenever the library reads it. The context is made and freed by hand
// because TearDown would pass it to L(), a different library from the one that made it.
TEST_F(ErrorTable, FallbackScsvOnTheLegacyBuild) {
    ASSERT_EQ(setenv("VUNCRYPTO_TEST_LEGACY_TLS", "1", 1), 0);
    Lib legacy;
    ASSERT_EQ(BindLib("libvuncrypto_test_knobs.so", &legacy), 98);
    legacy.SSL_API_startup();
    VC_SSL_CTX* ctx = nullptr;
    ASSERT_EQ(legacy.SSL_CTX_new(&ctx, 515, 3), 1);
    ASSERT_EQ(legacy.SSL_CTX_set_default_pse_by_name(ctx, P("server.pse").c_str(), nullptr, 0, 0), 1);
    ASSERT_EQ(legacy.SSL_CTX_set_protocol_version_flags(ctx, 0x380), 1);
    // TLS 1.1 has no AEAD suites.
    ASSERT_EQ(legacy.SSL_CTX_set_default_cipher_suites(ctx, "PFS"), 1);
    // With -fallback_scsv the client's hello says that it is retrying at a lower version than it
    // could speak. A server that supports a higher version must then refuse, which stops a forced
    // downgrade.
    ServerOutcome o =
        ServeOnce(legacy, ctx, 0, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-fallback_scsv"});
    EXPECT_EQ(static_cast<unsigned>(o.error), 0x20000315u);
    // Without the signal TLS 1.1 is spoken there.
    o = ServeOnce(legacy, ctx, 0, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    EXPECT_EQ(o.result, 1);
    legacy.SSL_CTX_free(ctx);
    unsetenv("VUNCRYPTO_TEST_LEGACY_TLS");
}

TEST_F(ErrorTable, ReceivedAlertUnknownCa) {
    Lib& l = L();
    VC_SSL_CTX* ctx = Ctx(2, P("client.pse"));
    // The server demands a client certificate but trusts other.crt alone, so it answers the one
    // from client.pse with an alert. In TLS 1.2 the client still waits for the server's Finished
    // at that point, so the alert surfaces as the error of SSL_connect itself.
    ServerOutcome o =
        ConnectOnce(l, ctx, 3,
                    {"-cert", P("server.crt"), "-key", P("server.key"), "-cert_chain", P("inter.crt"),
                     "-Verify", "1", "-CAfile", P("other.crt"), "-verify_return_error"});
    EXPECT_EQ(static_cast<unsigned>(o.error), 0x20001048u);
}

TEST_F(ErrorTable, Alpn) {
    Lib& l = L();
    VC_SSL_CTX* sctx = Ctx(3, P("server.pse"));
    const char* h2[] = {"h2"};
    ASSERT_EQ(l.SSL_CTX_set_alpn_protocols(sctx, h2, 1), 1);
    // The lists share nothing, so the server refuses. In the next call the client names http/1.1
    // first, yet h2 is chosen because it is the one protocol both have.
    ServerOutcome o = ServeOnce(l, sctx, 0, {"-alpn", "http/1.1"});
    EXPECT_EQ(static_cast<unsigned>(o.error), 0x2000051eu);
    o = ServeOnce(l, sctx, 0, {"-alpn", "http/1.1,h2"});
    EXPECT_EQ(o.result, 1);
    EXPECT_NE(o.peer_output.find("ALPN protocol: h2"), std::string::npos) << o.peer_output;

    VC_SSL_CTX* cctx = Ctx(2, P("anon.pse"));
    const char* http[] = {"http/1.1"};
    ASSERT_EQ(l.SSL_CTX_set_alpn_protocols(cctx, http, 1), 1);
    std::vector<std::string> args = ServerArgs("server");
    args.insert(args.end(), {"-alpn", "h2"});
    // With the roles turned round the lists again share nothing, but the client reports a code of
    // its own, not the one the server gave above.
    o = ConnectOnce(l, cctx, 11, args);
    EXPECT_EQ(static_cast<unsigned>(o.error), 0x20001116u);
}

TEST_F(ErrorTable, PeerGoneWithoutCloseNotify) {
    Lib& l = L();
    for (Mode mode : {Mode::Old, Mode::Memory}) {
        Process server;
        int port = StartServer(&server, ServerArgs("server"));
        ASSERT_GT(port, 0);
        Standin c(l, mode);
        ASSERT_TRUE(c.Make(Ctx(2, P("anon.pse")), 2, 11));
        c.fd = ConnectLoopback(port);
        ASSERT_EQ(c.Handshake(2), 1);
        // Waits until s_server has reported its side of the handshake, so the kill falls on an
        // established connection.
        ASSERT_TRUE(server.WaitFor("CIPHER is "));
        // SIGKILL gives s_server no chance to send close_notify; the kernel just closes its
        // socket.
        kill(server.pid, SIGKILL);
        server.Kill();
        char buf[16];
        l.aux_free_error();
        int r = c.Read(buf, sizeof buf);
        if (mode == Mode::Memory) {
            // The layer sees the socket close itself; the library sees no more input.
            EXPECT_EQ(c.Io(r), VC_IO_WANT_READ);
            continue;
        }
        // The result 0 alone does not tell a cut connection from an orderly end. The io code and
        // the error make that difference.
        EXPECT_EQ(r, 0);
        EXPECT_EQ(c.Io(r), VC_IO_CONNECTION_LOST);
        EXPECT_EQ(static_cast<unsigned>(l.th_last_error()), 0x2000050cu);
    }
}

TEST_F(ErrorTable, PlainHttpIsNotTls) {
    Lib& l = L();
    VC_SSL_CTX* ctx = Ctx(3, P("server.pse"));
    int port = 0;
    int lfd = ListenLoopback(&port);
    Process curl;
    // curl speaks plain HTTP, so the first byte to arrive is the 'G' of "GET", 0x47, where a TLS
    // handshake record starts with 0x16. The time limit keeps curl from waiting forever.
    ASSERT_TRUE(
        curl.Start({"curl", "-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port) + "/"}));
    Standin s(l, Mode::Old);
    ASSERT_TRUE(s.Make(ctx, 3, 0));
    s.fd = AcceptWithin(lfd);
    close(lfd);
    int state = 0;
    ASSERT_EQ(l.SSL_get_state(s.S(), &state), 1);
    EXPECT_EQ(state, 0x1210);
    int r = s.Handshake(3);
    EXPECT_LE(r, 0);
    EXPECT_EQ(s.Io(r), VC_IO_SSL);
    EXPECT_EQ(static_cast<unsigned>(l.th_last_error()), 0x20000301u);
    ASSERT_EQ(l.SSL_get_state(s.S(), &state), 1);
    // The state is the same as before the handshake: without a valid ClientHello the server never
    // left its starting point.
    EXPECT_EQ(state, 0x1210);
    // Closing here lets curl see the end of the connection before the test waits for it. The -1
    // keeps the destructor from closing the same number again.
    close(s.fd);
    s.fd = -1;
    curl.Finish();
}

// Moves the first records by hand instead of through DriveOverSocket, because the test must stop
// between two flights and look at the state there. The -verify option makes s_server ask for a
// client certificate, and -CAfile supplies the CA name it sends with the request.
TEST_F(ErrorTable, ClientStatesAroundACertificateRequest) {
    Lib& l = L();
    Process server;
    std::vector<std::string> args = ServerArgs("server");
    args.insert(args.end(), {"-verify", "1", "-CAfile", P("root.crt")});
    int port = StartServer(&server, args);
    ASSERT_GT(port, 0);
    MemConn c;
    ASSERT_TRUE(c.Make(Ctx(2, P("client.pse")), 2, 3));
    int fd = ConnectLoopback(port);
    // ClientHello out; then the server's whole first flight in.
    EXPECT_EQ(c.Lend([&] { return l.SSL_connect(c.ssl); }), -1);
    std::string hello = c.TakeOutput();
    ASSERT_EQ(send(fd, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    int state = 0;
    std::string flight;
    // The bytes 0e 00 00 00 are a ServerHelloDone message, type 14 with length 0, which ends the
    // server's first flight. They can be found in the raw stream because TLS 1.2 sends this flight
    // unencrypted. The explicit length 4 is needed, as the string would otherwise end at the first
    // zero byte. The loop stops after 50 reads, or when 5 seconds pass without data.
    for (int i = 0; i < 50 && flight.find(std::string("\x0e\x00\x00\x00", 4)) == std::string::npos; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        flight.append(buf, static_cast<size_t>(n));
    }
    c.inbox = flight;
    // The client now has the whole flight and answers it, but the server's Finished is still to
    // come, so the result is again -1 and the state lies between start and done.
    EXPECT_EQ(c.Lend([&] { return l.SSL_connect(c.ssl); }), -1);
    ASSERT_EQ(l.SSL_get_state(c.ssl, &state), 1);
    EXPECT_GE(state, 0x2160);
    EXPECT_NE(state, VC_STATE_OK);
    const char* text = nullptr;
    ASSERT_EQ(l.SSL_get_state_description_long(c.ssl, &text), 1);
    EXPECT_GT(strlen(text), 0u);
    const char* const* names = nullptr;
    int count = 0;
    ASSERT_EQ(l.SSL_get_certificate_request_ca_dnames(c.ssl, &names, &count), 1);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(names[0], "CN=Vun Test Root CA,O=Vun Test");
    // These are the records the call above produced, among them the client's certificate. The
    // server has to get them before it can finish its side.
    std::string out = c.TakeOutput();
    ASSERT_EQ(send(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    ASSERT_EQ(DriveOverSocket(&c, fd, [&] { return l.SSL_connect(c.ssl); }), 1);
    ASSERT_EQ(l.SSL_get_state(c.ssl, &state), 1);
    EXPECT_EQ(state, VC_STATE_OK);
    int facts = -1;
    ASSERT_EQ(l.SSL_ctrl(c.ssl, 259, &facts, nullptr), 1);
    EXPECT_EQ(facts, 0x101);
    close(fd);
}

}  // namespace
