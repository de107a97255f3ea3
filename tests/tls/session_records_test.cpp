// The record reader against odd peers and records: clear-text requests,
// SSLv2-format hellos, oversized and empty records, a ClientHello cut in two,
// the ClientHello inspection on crafted bytes (lists that claim more than
// their extension holds), the read buffer's sizes and the bytes a caller
// hands over before the start.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/socket.h>

#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "openssl_ssl.h"
#include "session_support.h"
#include "tls/tls_binding.h"
#include "tls/tls_session.h"

using namespace tlstest;
using vctest::P;
using vctest::Process;

namespace {

// A server session on one end of a socket pair; the test plays the client
// on the other end with raw bytes.
struct RawClient {
    SSSL_HDL server = nullptr;
    int fds[2] = {-1, -1};
    RawClient() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        EXPECT_EQ(VunSSLSessionInit(&server, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
        SI_SOCK s = Sock(fds[0], AF_UNIX);
        EXPECT_EQ(VunSSLSetSiSock(server, &s), 0);
    }
    ~RawClient() {
        if (server != nullptr) VunSSLSessionDone(&server);
        for (int fd : fds) close(fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    void Send(const std::string& bytes) {
        ASSERT_EQ(send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    int Start(int timeout_ms = 5000) { return DriveStartNB(server, fds[0], timeout_ms); }
};

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// An SSLv2-format CLIENT-HELLO: version major.minor, seven cipher specs, no
// session id, a challenge of 16 bytes; length adds to the record length.
std::string Sslv2Hello(int major, int minor, int length_delta = 0) {
    std::string h =
        Bytes({0x80, 0x2e + length_delta, 0x01, major, minor, 0x00, 0x15, 0x00, 0x00, 0x00, 0x10});
    for (int suite : {0x00002f, 0x000035, 0x00009c, 0x00009d, 0x00c02f, 0x00c030, 0x0000ff}) {
        h += Bytes({suite >> 16, (suite >> 8) & 0xff, suite & 0xff});
    }
    h += std::string(16, '\x42');
    return h;
}

struct OddCase {
    const char* name;
    std::string bytes;
    int rc;
    const char* trace;
    const char* library_trace = "";   // what the library said, when it decided
    bool peer_stops_reading = false;  // the server's answer cannot be sent
};

// A ClientHello as a real client sends it.
std::string RealClientHello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL* ssl = SSL_new(ctx);
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_tlsext_host_name(ssl, "localhost");
    EXPECT_EQ(SSL_connect(ssl), -1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
    std::string hello(data, static_cast<size_t>(length));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

class TlsRecordsOdd : public ::testing::TestWithParam<OddCase> {};

TEST_P(TlsRecordsOdd, ServerMeetsBytes) {
    const OddCase& c = GetParam();
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    RawClient raw;
    raw.Send(c.bytes);
    if (c.peer_stops_reading) shutdown(raw.fds[1], SHUT_RD);
    LayerTrace trace(2);
    unsigned io = 0;
    // All bytes are there before the start: the first call decides, unless
    // the library has to hear more.
    const int rc =
        c.peer_stops_reading || c.rc != 1 ? VunSSLSessionStartNB(raw.server, 0, 0, &io) : raw.Start();
    if (c.rc == 1) {
        // A library failure, never a refusal of the reader.
        EXPECT_LT(rc, 0);
        EXPECT_NE(rc, SSSLRC_NO_SSL_REQUEST);
        EXPECT_NE(rc, SSSLERR_BAD_SSL2_CLIENTHELLO);
        EXPECT_NE(rc, SSSLERR_TLS_RECORD_TOO_LARGE);
    } else {
        EXPECT_EQ(rc, c.rc);
    }
    EXPECT_NE(trace.Text().find(c.trace), std::string::npos) << trace.Text();
    EXPECT_NE(trace.Text().find(c.library_trace), std::string::npos) << trace.Text();
    EXPECT_EQ(D(raw.server)->state, SSSL_STATE_FAILED);
}

std::string Oversized(int length) {
    std::string r = Bytes({0x16, 0x03, 0x01, length >> 8, length & 0xff});
    r += std::string(static_cast<size_t>(length), '\x01');
    return r;
}

// The level-2 line of an oversized record that is taken: its text
// right-aligned in 128 columns after two blanks.
const std::string kOversizedLine =
    std::string(2 + 128 - 45, ' ') + "  SSL:read() oversized TLS record (len=18438)\n";

INSTANTIATE_TEST_SUITE_P(
    Bytes, TlsRecordsOdd,
    ::testing::Values(
        OddCase{"Connect", "CONNECT x:443 HTTP/1.1\r\n\r\n", SSSLRC_HTTPS_PROXY_REQUEST,
                "Peer is no SSL/TLS Client"},
        OddCase{"Post", "POST / HTTP/1.1\r\n\r\n", SSSLRC_HTTP_REQUEST, "[\"POST / HTTP/1.1"},
        OddCase{"SshBanner", "SSH-2.0-OpenSSH_9.2\r\n", SSSLRC_NO_SSL_REQUEST, " 53 53 48 2d 32"},
        OddCase{"Sslv2Hello", Sslv2Hello(3, 1), 1, "Initial SSL 2.0 CLIENT-HELLO (clv=3,1)",
                "  SSL:SSL_read(netin=   48) hs, processed=   48\n"},
        // The shape of an SSLv2 hello, but the first byte lacks the length
        // flag 0x80: that is no SSLv2 hello.
        OddCase{"Sslv2ShapeAt7f", Bytes({0x7f, 0x2e, 0x01, 0x03, 0x01, 0x7f, 0x15, 0x00, 0x00, 0x00, 0x10}),
                SSSLRC_NO_SSL_REQUEST,
                "Peer is no SSL/TLS Client [\"...........\" 7f 2e 01 03 01 7f 15 00 00 00 10]"},
        OddCase{"Sslv2Only", Sslv2Hello(2, 0), SSSLRC_NO_SSL_REQUEST, "Client offers only SSL 2.0"},
        OddCase{"Sslv2BadLength", Sslv2Hello(3, 1, 1), SSSLERR_BAD_SSL2_CLIENTHELLO,
                "Invalid SSLv2 record length (80 2f)"},
        // Consistent lengths, but 32769 bytes in all: more than the read
        // buffer takes for one record (16 read plus 11 held).
        OddCase{"Sslv2TooLarge", Bytes({0xff, 0xff, 0x01, 0x03, 0x01, 0x7f, 0xe6, 0x00, 0x00, 0x00, 0x10}),
                SSSLERR_TLS_RECORD_TOO_LARGE,
                "REJECTING excessively large TLS record size (req=32779, max=31776)!"},
        // Taken by the reader, refused by the library.
        OddCase{"Oversized", Oversized(18433), SSSLRC_NO_SSL_REQUEST, kOversizedLine.c_str(),
                "client doesn't talk SSL/TLS!"},
        OddCase{"TooLarge", Bytes({0x16, 0x03, 0x01, 0x7c, 0x01, 1, 1, 1, 1, 1, 1}),
                SSSLERR_TLS_RECORD_TOO_LARGE, "oversized TLS record (len=31750)"},
        // A later header is checked as the first is: clear text behind a
        // hello is a request in clear.
        OddCase{"ClearTextBehindTheHello", RealClientHello() + "GET / HTTP/1.0\r\n\r\n", SSSLRC_HTTP_REQUEST,
                "Peer is no SSL/TLS Client [\"GET / HTTP/1.0..\" 47 45 54 20 2f"},
        OddCase{"DataFirst", Bytes({0x17, 0x03, 0x03, 0x00, 0x06, 1, 2, 3, 4, 5, 6}), SSSLERR_SSL_READ,
                "kelmssl_read(): app data record (len=6) received during handshake!"},
        // The flight that answers the hello fails to go out: that failure is
        // the result, not the library's wish to read on.
        OddCase{"AnswerUnsent", RealClientHello(), SSSLRC_CONN_CLOSED, "  SSL:SSL_read(netin=", "", true}),
    [](const ::testing::TestParamInfo<OddCase>& i) { return std::string(i.param.name); });

// An SSLv2-format hello that comes in pieces: nothing is decided before
// eleven bytes are there.
TEST(TlsRecords, AnSslv2HelloInPieces) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (const size_t cut : {4, 10}) {
        SCOPED_TRACE(cut);
        RawClient raw;
        const std::string hello = Sslv2Hello(3, 1);
        raw.Send(hello.substr(0, cut));
        LayerTrace trace(2);
        unsigned io = 0;
        EXPECT_EQ(VunSSLSessionStartNB(raw.server, 0, 0, &io), SSSLRC_EWOULDBLOCK);
        EXPECT_EQ(io, SSSL_IO_HANDSHAKE | SSSL_IO_NEED_READ);
        EXPECT_EQ(trace.Text().find("SSL 2.0"), std::string::npos) << trace.Text();
        raw.Send(hello.substr(cut));
        unsigned char more = 0;
        int n = 0;
        const int rc = VunSSLReadNB(raw.server, nullptr, 0, 0, 1000, &more, &io, &n);
        EXPECT_LT(rc, 0);  // the library's refusal
        EXPECT_NE(rc, SSSLRC_NO_SSL_REQUEST);
        EXPECT_NE(trace.Text().find("  Initial SSL 2.0 CLIENT-HELLO (clv=3,1)\n"), std::string::npos)
            << trace.Text();
    }
}

// Bytes that came with the hello in one read: a bare header behind it is
// checked before the hello goes to the library; four bytes are no header
// yet, the hello goes to the library and the fifth byte decides.
TEST(TlsRecords, BytesBehindTheHello) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (const char* behind : {"GET /", "GET "}) {
        SCOPED_TRACE(behind);
        RawClient raw;
        raw.Send(RealClientHello() + behind);
        LayerTrace trace(2);
        unsigned io = 0;
        const bool whole = std::strlen(behind) == 5;
        EXPECT_EQ(VunSSLSessionStartNB(raw.server, SSSL_NBF_READ_ALL, 0, &io),
                  whole ? SSSLRC_HTTP_REQUEST : SSSLRC_EWOULDBLOCK);
        EXPECT_EQ(trace.Text().find("  SSL:SSL_read(netin=") == std::string::npos, whole) << trace.Text();
        if (whole) continue;
        EXPECT_EQ(trace.Text().find("Peer is no SSL/TLS"), std::string::npos) << trace.Text();
        raw.Send("/");
        unsigned char more = 0;
        int n = 0;
        EXPECT_EQ(VunSSLReadNB(raw.server, nullptr, 0, 0, 1000, &more, &io, &n), SSSLRC_HTTP_REQUEST);
    }
}

TEST(TlsRecords, ServerMeetsCurlInClear) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    int port = 0;
    const int lfd = vctest::ListenLoopback(&port);
    Process curl;
    ASSERT_TRUE(
        curl.Start({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/"}));
    const int fd = vctest::AcceptWithin(lfd, 60000);
    SSSL_HDL h = nullptr;
    ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
    SI_SOCK s = Sock(fd);
    ASSERT_EQ(VunSSLSetSiSock(h, &s), 0);
    EXPECT_EQ(DriveStartNB(h, fd), SSSLRC_HTTP_REQUEST);
    VunSSLSessionDone(&h);
    close(fd);
    close(lfd);
}

TEST(TlsRecords, ClientMeetsAPlainServer) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (const std::string& banner :
         {std::string("220 plain echo ready\r\n"), std::string("HTTP/"), Bytes({0x15, 0, 0, 0, 2, 2, 40})}) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_EQ(send(fds[1], banner.data(), banner.size(), 0), static_cast<ssize_t>(banner.size()));
        SSSL_HDL h = nullptr;
        ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
        SI_SOCK s = Sock(fds[0], AF_UNIX);
        ASSERT_EQ(VunSSLSetSiSock(h, &s), 0);
        ASSERT_EQ(VunSSLSetTargetHostname(h, u"localhost"), 0);
        LayerTrace trace(1);
        // The bytes are there before the start: its first call decides.
        unsigned io = 0;
        const int rc = VunSSLSessionStartNB(h, 0, 0, &io);
        if (banner[0] != 0x15) {
            EXPECT_EQ(rc, SSSLRC_NO_SSL_RESPONSE);
            EXPECT_NE(trace.Text().find("Peer is no SSL/TLS Server [\"" + banner.substr(0, 16) + "\""),
                      std::string::npos)
                << trace.Text();
        } else {
            // The alert answer of a broken server is taken as a record and read.
            EXPECT_NE(rc, SSSLRC_NO_SSL_RESPONSE);
            EXPECT_NE(trace.Text().find("Invalid TLS record with TLS alert response from Server"),
                      std::string::npos)
                << trace.Text();
        }
        VunSSLSessionDone(&h);
        close(fds[0]);
        close(fds[1]);
    }
}

TEST(TlsRecords, AClientHelloInTwoRecordsIsHandled) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    int port = 0;
    const int lfd = vctest::ListenLoopback(&port);
    Process client;
    ASSERT_TRUE(
        client.Start({vctest::Python(), Peers(), "raw-hello", std::to_string(port), "a.test", "split"}));
    const int fd = vctest::AcceptWithin(lfd, 60000);
    SSSL_HDL h = nullptr;
    ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
    SI_SOCK s = Sock(fd);
    ASSERT_EQ(VunSSLSetSiSock(h, &s), 0);
    LayerTrace trace(4);
    EXPECT_EQ(DriveStartNB(h, fd), 0);
    ASSERT_TRUE(client.WaitFor("\n", 60000));
    EXPECT_EQ(client.output, "handshake ok\n");
    const std::string text = trace.Text();
    EXPECT_NE(text.find("fragmented TLS ClientHello handshake message not currently supported"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("(Pre-fill)"), std::string::npos) << text;  // nothing was prefilled
    VunSSLSessionDone(&h);
    close(fd);
    close(lfd);
}

TEST(TlsRecords, PrefilledBytesStartTheHandshake) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    int port = 0;
    const int lfd = vctest::ListenLoopback(&port);
    Process client;
    ASSERT_TRUE(client.Start({vctest::Python(), Peers(), "raw-hello", std::to_string(port), "a.test"}));
    const int fd = vctest::AcceptWithin(lfd, 60000);
    // The caller looked at the first bytes itself.
    char first[10];
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    ASSERT_EQ(recv(fd, first, sizeof first, MSG_WAITALL), 10);
    EXPECT_EQ(first[0], 0x16);
    SSSL_HDL h = nullptr;
    ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
    SI_SOCK s = Sock(fd);
    ASSERT_EQ(VunSSLSetSiSock(h, &s), 0);
    int taken = 0;
    ASSERT_EQ(VunSSLPrefillReadBuffer(h, first, 10, &taken), 0);
    EXPECT_EQ(taken, 10);
    EXPECT_EQ(D(h)->prefilled, 1);
    LayerTrace trace(2);
    EXPECT_EQ(DriveStartNB(h, fd), 0);
    EXPECT_NE(trace.Text().find("(Pre-fill)    (in=10)"), std::string::npos) << trace.Text();
    EXPECT_EQ(VunSSLPrefillReadBuffer(h, first, 1, &taken), SSSLERR_SESSION_ALREADY_STARTED);
    EXPECT_EQ(taken, 0);
    ASSERT_TRUE(client.WaitFor("\n", 60000));
    EXPECT_EQ(client.output, "handshake ok\n");
    VunSSLSessionDone(&h);
    close(fd);
    close(lfd);
}

// The line that tells of pre-filled bytes is one of level 2.
TEST(TlsRecords, ThePrefillLineIsOneOfLevelTwo) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (const int level : {1, 2}) {
        SCOPED_TRACE(level);
        SessionPair pair;
        unsigned io = 0;
        ASSERT_EQ(VunSSLSessionStartNB(pair.client, 0, 0, &io), SSSLRC_EWOULDBLOCK);
        char first[10];
        ASSERT_EQ(recv(pair.fds[1], first, sizeof first, MSG_WAITALL), 10);
        int taken = 0;
        ASSERT_EQ(VunSSLPrefillReadBuffer(pair.server, first, 10, &taken), 0);
        LayerTrace trace(level);
        EXPECT_EQ(VunSSLSessionStartNB(pair.server, 0, 0, &io), SSSLRC_EWOULDBLOCK);
        EXPECT_EQ(trace.Text().find("(Pre-fill)    (in=10)") != std::string::npos, level == 2)
            << trace.Text();
    }
}

TEST(TlsRecords, PrefillLimits) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    const std::string data(66560, '\x16');
    struct Case {
        std::vector<int> lengths;
        int last_rc;
        int taken;
        int filled;
        const char* line;  // the refusal's line
    } cases[] = {
        {{66559}, 0, 66559, 66559, nullptr},
        {{0}, 0, 0, 0, nullptr},
        {{66560}, SSSLERR_BAD_PARAM_VALUE, 0, 0, "unacceptable data_len value (66560) (0<=x<=66560)"},
        {{-1}, SSSLERR_BAD_PARAM_VALUE, 0, 0, "unacceptable data_len value (-1) (0<=x<=66560)"},
        {{66000, 559}, 0, 559, 66559, nullptr},
        // Exactly the limit in all passes the call's own check; a buffer too
        // small for it is not grown that far.
        {{66000, 560},
         SSSLERR_BAD_PARAM_VALUE,
         0,
         66000,
         "REJECTING excessively large Prefill data_len (req=66560"},
        {{66559, 1}, 0, 1, 66560, nullptr},
        {{66559, 2},
         SSSLERR_BAD_PARAM_VALUE,
         0,
         66559,
         "data_len value (2) exceeds preread buffer (len=66559, max=66560)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lengths.front()) + "+" + std::to_string(c.lengths.back()));
        SSSL_HDL h = nullptr;
        ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
        EXPECT_EQ(D(h)->block_mode, SSSL_BLOCKMODE_OLD);
        LayerTrace trace(1);
        int rc = 0, taken = -1;
        for (int length : c.lengths) rc = VunSSLPrefillReadBuffer(h, data.data(), length, &taken);
        EXPECT_EQ(rc, c.last_rc);
        EXPECT_EQ(taken, c.taken);
        auto* record = static_cast<KELMSSL_SESSION*>(D(h)->binding_session);
        EXPECT_EQ(record->read_buffer.filled, c.filled);
        if (c.lengths.size() > 1 || rc == 0) {
            EXPECT_EQ(D(h)->block_mode, SSSL_BLOCKMODE_NEW);  // a blocking start reads the buffer
        }
        if (c.line != nullptr) {
            EXPECT_NE(trace.Text().find(c.line), std::string::npos) << trace.Text();
        }
        VunSSLSessionDone(&h);
    }
    // A session still without a credential takes bytes as well.
    SSSL_HDL h = nullptr;
    ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
    D(h)->state = SSSL_STATE_NO_CRED;
    int taken = -1;
    EXPECT_EQ(VunSSLPrefillReadBuffer(h, data.data(), 5, &taken), 0);
    EXPECT_EQ(taken, 5);
    // No bytes need no buffer; bytes named without one are refused.
    for (const int length : {0, 1}) {
        taken = -1;
        EXPECT_EQ(VunSSLPrefillReadBuffer(h, nullptr, length, &taken), length == 0 ? 0 : SSSLERR_FUNC_ARGS);
        EXPECT_EQ(taken, 0);
    }
    VunSSLSessionDone(&h);
}

TEST(TlsRecords, ReadBufferSizes) {
    struct Case {
        int size;
        bool prefill;
        int rc;
        int capacity;
    } cases[] = {// Each step of the growth table at its bound and one past it.
                 {3584, false, 0, 4064},   {3585, false, 0, 8128},
                 {7680, false, 0, 8128},   {7681, false, 0, 12224},
                 {11776, false, 0, 12224}, {11777, false, 0, 16320},
                 {15872, false, 0, 16320}, {15873, false, 0, 20400},
                 {18464, false, 0, 20400}, {18465, false, 0, 18497},
                 {31776, false, 0, 31808}, {31777, false, SSSLERR_TLS_RECORD_TOO_LARGE, 0},
                 {66559, true, 0, 66591},  {66560, true, SSSLERR_BAD_PARAM_VALUE, 0}};
    for (const Case& c : cases) {
        KELMSSL_READ_BUFFER rb{};
        EXPECT_EQ(kelmssl_realloc_rdbuf(c.size, &rb, c.prefill), c.rc) << c.size;
        EXPECT_EQ(rb.capacity, c.capacity) << c.size;
        std::free(rb.data);
    }
    // Growth keeps the bytes not yet consumed at the start.
    KELMSSL_READ_BUFFER rb{};
    ASSERT_EQ(kelmssl_realloc_rdbuf(100, &rb, false), 0);
    std::memcpy(rb.data, "0123456789", 10);
    rb.filled = 10;
    rb.consumed = 4;
    ASSERT_EQ(kelmssl_realloc_rdbuf(5000, &rb, false), 0);
    EXPECT_EQ(rb.consumed, 0);
    EXPECT_EQ(rb.filled, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rb.data), 6), "456789");
    // A size the buffer already holds changes nothing.
    rb.consumed = 2;
    const unsigned char* kept = rb.data;
    ASSERT_EQ(kelmssl_realloc_rdbuf(8128, &rb, false), 0);
    EXPECT_EQ(rb.data, kept);
    EXPECT_EQ(rb.consumed, 2);
    EXPECT_EQ(rb.capacity, 8128);
    std::free(rb.data);
    // Prefill data above a record's limit grows by 32 bytes with a level-3
    // warning; up to that limit it grows as a record does, quietly.
    for (const auto& [size, capacity, warned] :
         {std::tuple{31776, 31808, false}, std::tuple{31777, 31809, true}}) {
        for (int level : {3, 2}) {
            KELMSSL_READ_BUFFER prefill{};
            LayerTrace trace(level);
            EXPECT_EQ(kelmssl_realloc_rdbuf(size, &prefill, true), 0);
            EXPECT_EQ(prefill.capacity, capacity);
            std::free(prefill.data);
            const std::string line =
                "  Warning: huge Prefill data len (req=" + std::to_string(size) + ", max=66560)!\n";
            EXPECT_EQ(trace.Text().find(line) != std::string::npos, warned && level == 3)
                << size << " " << level << ": " << trace.Text();
        }
    }
}

// A line ("" for none) written at line_level: traced at that level, while
// below it neither the line nor any warning, error or word shows.
void ExpectLineOfLevel(const std::string& text, const char* line, int line_level, int level,
                       const char* word) {
    if (*line == 0 || level < line_level) {
        EXPECT_EQ(text.find(" =>"), std::string::npos) << level << ": " << text;
        EXPECT_EQ(text.find(word), std::string::npos) << level << ": " << text;
    } else {
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
}

// The header check on bytes alone: the TLS bounds of the first three bytes,
// the warning line and its byte count, the requests a server names, the
// alert answer a client reads on, and the two record-length limits. Each
// line is written at its level and not below.
TEST(TlsRecords, HeaderCheck) {
    constexpr int kClient = SSSL_ROLE_CLIENT, kServer = SSSL_ROLE_SERVER;
    struct Row {
        int role;
        std::string bytes;
        int rc;
        int length;  // with the header
        int type;
        const char* line;  // "": no line at all
        int level = 1;
    } rows[] = {
        {kClient, Bytes({20, 3, 0, 0, 1}), 0, 6, 20, ""},
        // A record of exactly 18432 bytes is quiet also where the oversized line would show.
        {kClient, Bytes({23, 3, 31, 0x48, 0}), 0, 18437, 23, "", 2},
        {kClient, Bytes({19, 3, 1, 0, 5}), SSSLRC_NO_SSL_RESPONSE, 0, 0,
         "*** WARNING =>  Peer is no SSL/TLS Server [\".....\" 13 03 01 00 05]\n"},
        {kClient, Bytes({24, 3, 1, 0, 5}), SSSLRC_NO_SSL_RESPONSE, 0, 0, "Peer is no SSL/TLS Server"},
        {kClient, Bytes({22, 2, 1, 0, 5}), SSSLRC_NO_SSL_RESPONSE, 0, 0, "Peer is no SSL/TLS Server"},
        {kClient, Bytes({22, 3, 32, 0, 5}), SSSLRC_NO_SSL_RESPONSE, 0, 0, "Peer is no SSL/TLS Server"},
        // The alert answer of a broken server is read on.
        {kClient, Bytes({21, 0, 0, 0, 2, 1, 0}), 0, 7, 21,
         "*** WARNING =>  Invalid TLS record with TLS alert response from Server [\".......\" 15 00 00 00 02 "
         "01 "
         "00]\n"},
        {kClient, Bytes({21, 1, 0, 0, 2, 1, 0}), SSSLRC_NO_SSL_RESPONSE, 0, 0, "Peer is no SSL/TLS Server"},
        {kClient, Bytes({21, 0, 1, 0, 2, 1, 0}), SSSLRC_NO_SSL_RESPONSE, 0, 0, "Peer is no SSL/TLS Server"},
        {kClient, Bytes({21, 0, 0, 1, 2, 1, 0}), SSSLRC_NO_SSL_RESPONSE, 0, 0, "Peer is no SSL/TLS Server"},
        {kClient, Bytes({21, 0, 0, 0, 3, 1, 0}), SSSLRC_NO_SSL_RESPONSE, 0, 0, "Peer is no SSL/TLS Server"},
        {kServer, Bytes({21, 0, 0, 0, 2, 1, 0}), SSSLRC_NO_SSL_REQUEST, 0, 0,
         "Invalid TLS record with TLS alert response from Client"},
        // At most 16 bytes are shown; bytes outside 32..126 as '.'.
        {kServer, "SSH-2.0-OpenSSH_9.2\r\n", SSSLRC_NO_SSL_REQUEST, 0, 0,
         "*** WARNING =>  Peer is no SSL/TLS Client [\"SSH-2.0-OpenSSH_\" 53 53 48 2d 32 2e 30 2d 4f 70 65 "
         "6e 53 "
         "53 48 5f]\n"},
        // Fewer than 16 bytes there: only those are shown.
        {kServer, "abcdefghijklmno", SSSLRC_NO_SSL_REQUEST, 0, 0,
         "*** WARNING =>  Peer is no SSL/TLS Client [\"abcdefghijklmno\" 61 62 63 64 65 66 67 68 "
         "69 6a 6b 6c 6d 6e 6f]\n"},
        {kServer, Bytes({0x1f, 0x20, 0x7e, 0x7f, 0x80, 'A'}), SSSLRC_NO_SSL_REQUEST, 0, 0,
         "*** WARNING =>  Peer is no SSL/TLS Client [\". ~..A\" 1f 20 7e 7f 80 41]\n"},
        {kServer, "GET /", SSSLRC_HTTP_REQUEST, 0, 0, "[\"GET /\" 47 45 54 20 2f]\n"},
        {kServer, "GETX /", SSSLRC_NO_SSL_REQUEST, 0, 0, "Peer is no SSL/TLS Client"},
        {kServer, "POST ", SSSLRC_HTTP_REQUEST, 0, 0, "Peer is no SSL/TLS Client"},
        {kServer, "POSTX", SSSLRC_NO_SSL_REQUEST, 0, 0, "Peer is no SSL/TLS Client"},
        {kServer, "CONNE", SSSLRC_HTTPS_PROXY_REQUEST, 0, 0, "Peer is no SSL/TLS Client"},
        {kServer, "CONNX", SSSLRC_NO_SSL_REQUEST, 0, 0, "Peer is no SSL/TLS Client"},
        // Record lengths: 18432 quietly, up to 31744 with a level-2 line.
        {kServer, Bytes({22, 3, 3, 0x48, 0x01}), 0, 18438, 22,
         "    SSL:read() oversized TLS record (len=18438)\n", 2},
        {kServer, Bytes({22, 3, 3, 0x7c, 0x00}), 0, 31749, 22, "oversized TLS record (len=31749)\n", 2},
        {kServer, Bytes({22, 3, 3, 0x7c, 0x01}), SSSLERR_TLS_RECORD_TOO_LARGE, 0, 0,
         "*** ERROR =>   SSL:read() oversized TLS record (len=31750)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        SSSL_HDL_DESC hdl{};
        hdl.role = static_cast<SSSL_ROLE_T>(row.role);
        for (int level : {row.level, row.level - 1}) {
            // Exactly the bytes: a read past them is a sanitizer error.
            auto* exact = static_cast<unsigned char*>(std::malloc(row.bytes.size()));
            std::memcpy(exact, row.bytes.data(), row.bytes.size());
            LayerTrace trace(level);
            int length = -1;
            unsigned char type = 99;
            EXPECT_EQ(kelmssl_decode_tlsrec(&hdl, exact, static_cast<int>(row.bytes.size()), &length, &type),
                      row.rc);
            std::free(exact);
            EXPECT_EQ(length, row.length);
            EXPECT_EQ(type, row.type);
            ExpectLineOfLevel(trace.Text(), row.line, row.level, level, "oversized");
        }
    }
}

// The first eleven bytes of an SSLv2-format hello on a server: the record
// length (with the 0x80 flag) is 9 plus the three lengths, plus delta.
std::string Sslv2Head(int major, int minor, int suites, int session_id, int challenge, int delta = 0) {
    const int length = 9 + suites + session_id + challenge + delta;
    return Bytes({0x80 | length >> 8, length & 0xff, 1, major, minor, suites >> 8, suites & 0xff,
                  session_id >> 8, session_id & 0xff, challenge >> 8, challenge & 0xff});
}

// Each bound of an SSLv2-format hello: what is not one goes to the header
// check, a wrong record length is -74, an SSL 2.0 offer -25 from five bytes
// on; fewer than eleven bytes decide nothing.
TEST(TlsRecords, Sslv2HelloCheck) {
    const char* const kNoTls = "Peer is no SSL/TLS Client";
    struct Row {
        const char* name;
        std::string bytes;
        int rc;
        int length;        // with the two-byte head
        const char* line;  // "": no line at all
        int level = 1;
    } rows[] = {
        {"Consistent", Sslv2Head(3, 1, 21, 0, 16), 0, 48, "  Initial SSL 2.0 CLIENT-HELLO (clv=3,1)\n", 2},
        {"Ssl20", Sslv2Head(2, 0, 21, 0, 16), SSSLRC_NO_SSL_REQUEST, 0,
         "*** ERROR => kelmssl_read(): Client offers only SSL 2.0 -- which we do not support"},
        {"Ssl20InFiveBytes", Sslv2Head(2, 0, 21, 0, 16).substr(0, 5), SSSLRC_NO_SSL_REQUEST, 0,
         "Client offers only SSL 2.0"},
        {"Version21", Sslv2Head(2, 1, 0, 0, 16), SSSLRC_NO_SSL_REQUEST, 0, kNoTls},
        {"TenBytes", Sslv2Head(3, 1, 21, 0, 16).substr(0, 10), 1, 0, ""},
        {"Minor31", Sslv2Head(3, 31, 21, 0, 16), 0, 48, "(clv=3,31)", 2},
        {"Minor32", Sslv2Head(3, 32, 21, 0, 16), SSSLRC_NO_SSL_REQUEST, 0, kNoTls},
        {"Major4", Sslv2Head(4, 1, 21, 0, 16), SSSLRC_NO_SSL_REQUEST, 0, kNoTls},
        {"SessionId16", Sslv2Head(3, 1, 21, 16, 16), 0, 64, "(clv=3,1)", 2},
        {"SessionId15", Sslv2Head(3, 1, 21, 15, 16), SSSLRC_NO_SSL_REQUEST, 0, kNoTls},
        {"SessionId17", Sslv2Head(3, 1, 21, 17, 16), SSSLRC_NO_SSL_REQUEST, 0, kNoTls},
        {"SessionId256", Sslv2Head(3, 1, 21, 256, 16), SSSLRC_NO_SSL_REQUEST, 0, kNoTls},
        {"Challenge0", Sslv2Head(3, 1, 21, 0, 0), SSSLRC_NO_SSL_REQUEST, 0, kNoTls},
        {"Challenge1", Sslv2Head(3, 1, 21, 0, 1), 0, 33, "(clv=3,1)", 2},
        {"Challenge255", Sslv2Head(3, 1, 21, 0, 255), 0, 287, "(clv=3,1)", 2},
        {"Challenge256", Sslv2Head(3, 1, 21, 0, 256), SSSLRC_NO_SSL_REQUEST, 0, kNoTls},
        // A cipher-spec length above 255 and a record length with bits above the 0x80 flag.
        {"Suites256", Sslv2Head(3, 1, 256, 0, 16), 0, 283, "(clv=3,1)", 2},
        {"LengthOneShort", Sslv2Head(3, 1, 21, 0, 16, -1), SSSLERR_BAD_SSL2_CLIENTHELLO, 0,
         "*** ERROR => kelmssl_read(): Invalid SSLv2 record length (80 2d)"},
        {"LengthOneLong", Sslv2Head(3, 1, 256, 0, 16, 1), SSSLERR_BAD_SSL2_CLIENTHELLO, 0,
         "Invalid SSLv2 record length (81 1a)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SSSL_HDL_DESC hdl{};
        hdl.role = SSSL_ROLE_SERVER;
        for (int level : {row.level, row.level - 1}) {
            // Exactly the bytes: a read past them is a sanitizer error.
            auto* exact = static_cast<unsigned char*>(std::malloc(row.bytes.size()));
            std::memcpy(exact, row.bytes.data(), row.bytes.size());
            LayerTrace trace(level);
            int length = -1;
            EXPECT_EQ(kelmssl_check_sslv2_hello(&hdl, exact, static_cast<int>(row.bytes.size()), &length),
                      row.rc);
            std::free(exact);
            EXPECT_EQ(length, row.length);
            const std::string text = trace.Text();
            ExpectLineOfLevel(text, row.line, row.level, level, "SSL 2.0");
            if (row.line == kNoTls) {
                EXPECT_EQ(text.find("SSL 2.0"), std::string::npos) << text;
            }
        }
    }
}

TEST(TlsRecords, VersionNames) {
    const std::pair<std::pair<int, int>, std::u16string> rows[] = {
        {{3, 0}, u"SSLv3"},     {{3, 1}, u"TLSv1.0"},   {{3, 2}, u"TLSv1.1"},
        {{3, 3}, u"TLSv1.2"},   {{3, 4}, u"TLSv1.3"},   {{3, 5}, u"TLSv1.4"},
        {{3, 6}, u"(003,006)"}, {{2, 0}, u"(002,000)"}, {{254, 253}, u"(254,253)"}};
    for (const auto& [version, name] : rows) {
        EXPECT_EQ(std::u16string(
                      reinterpret_cast<const char16_t*>(kelmssl_tls_version(version.first, version.second))),
                  name)
            << version.first << "," << version.second;
    }
    // Another thread's unknown version leaves this thread's text alone.
    const VUN_UTF16* mine = kelmssl_tls_version(7, 8);
    std::thread([] { kelmssl_tls_version(9, 9); }).join();
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(mine)), u"(007,008)");
}

// ClientHellos built field by field, in buffers of exactly their size.
struct Hello {
    std::vector<unsigned char> extensions;
    std::vector<unsigned char> header{3, 1};
    std::vector<unsigned char> version{3, 3};
    size_t session_id = 0;
    std::vector<unsigned char> suites{0xc0, 0x30};
    std::vector<unsigned char> compression{1, 0};  // its length byte, then the methods
    std::vector<unsigned char> tail;               // raw bytes after them, without extensions
    std::vector<unsigned char> Record(int record_type = 22) const {
        std::vector<unsigned char> body = version;
        body.insert(body.end(), 32, 7);  // random
        body.push_back(static_cast<unsigned char>(session_id));
        body.insert(body.end(), session_id, 5);
        body.insert(body.end(), {static_cast<unsigned char>(suites.size() >> 8),
                                 static_cast<unsigned char>(suites.size())});
        body.insert(body.end(), suites.begin(), suites.end());
        body.insert(body.end(), compression.begin(), compression.end());
        body.insert(body.end(), tail.begin(), tail.end());
        if (!extensions.empty()) {
            body.push_back(static_cast<unsigned char>(extensions.size() >> 8));
            body.push_back(static_cast<unsigned char>(extensions.size()));
            body.insert(body.end(), extensions.begin(), extensions.end());
        }
        std::vector<unsigned char> hs{1, 0, static_cast<unsigned char>(body.size() >> 8),
                                      static_cast<unsigned char>(body.size())};
        hs.insert(hs.end(), body.begin(), body.end());
        std::vector<unsigned char> r{static_cast<unsigned char>(record_type), header[0], header[1],
                                     static_cast<unsigned char>(hs.size() >> 8),
                                     static_cast<unsigned char>(hs.size())};
        r.insert(r.end(), hs.begin(), hs.end());
        return r;
    }
    void Add(int type, const std::vector<unsigned char>& data) {
        extensions.insert(
            extensions.end(),
            {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type),
             static_cast<unsigned char>(data.size() >> 8), static_cast<unsigned char>(data.size())});
        extensions.insert(extensions.end(), data.begin(), data.end());
    }
};

std::vector<unsigned char> ServerName(const std::string& name, int list_delta = 0) {
    const int list = static_cast<int>(name.size()) + 3 + list_delta;
    std::vector<unsigned char> d{static_cast<unsigned char>(list >> 8), static_cast<unsigned char>(list), 0,
                                 static_cast<unsigned char>(name.size() >> 8),
                                 static_cast<unsigned char>(name.size())};
    d.insert(d.end(), name.begin(), name.end());
    return d;
}

struct InspectCase {
    const char* name;
    Hello hello;
    const char* sni;  // NULL: none stored
    int tls13;
    const char* trace;
    int level = 3;
    int long_id = 0;
    const char* absent = nullptr;  // a text the trace must not hold
};

class TlsClientHello : public ::testing::TestWithParam<InspectCase> {};

TEST_P(TlsClientHello, Inspection) {
    const InspectCase& c = GetParam();
    SSSL_HDL_DESC hdl{};
    KELMSSL_SESSION record{};
    hdl.role = SSSL_ROLE_SERVER;
    hdl.binding_session = &record;
    const std::vector<unsigned char> bytes = c.hello.Record();
    // A copy of exactly the record's size: a read past it is a sanitizer error.
    auto* exact = static_cast<unsigned char*>(std::malloc(bytes.size()));
    std::memcpy(exact, bytes.data(), bytes.size());
    LayerTrace trace(c.level);
    EXPECT_EQ(kelmssl_check_TLSext_SNI(&hdl, 22, exact, static_cast<int>(bytes.size())), 0);
    std::free(exact);
    EXPECT_EQ(record.client_hello_inspected, 1);
    if (c.sni != nullptr) {
        ASSERT_NE(record.sni_hostname, nullptr);
        EXPECT_STREQ(record.sni_hostname, c.sni);
    } else {
        EXPECT_EQ(record.sni_hostname, nullptr);
    }
    EXPECT_EQ(record.client_hello_tls13, c.tls13);
    EXPECT_EQ(record.client_hello_long_session_id, c.long_id);
    EXPECT_NE(trace.Text().find(c.trace), std::string::npos) << trace.Text();
    if (c.absent != nullptr) {
        EXPECT_EQ(trace.Text().find(c.absent), std::string::npos) << trace.Text();
    }
    std::free(record.sni_hostname);
}

Hello With(int type, const std::vector<unsigned char>& data) {
    Hello h;
    h.Add(type, data);
    return h;
}

Hello Two(int t1, const std::vector<unsigned char>& d1, int t2, const std::vector<unsigned char>& d2) {
    Hello h;
    h.Add(t1, d1);
    h.Add(t2, d2);
    return h;
}

// A ClientHello with a server name, one field changed.
Hello Named(void (*change)(Hello*)) {
    Hello h = With(0, ServerName("a.test"));
    change(&h);
    return h;
}

std::vector<unsigned char> Versions(int count) {
    std::vector<unsigned char> d{static_cast<unsigned char>(2 * count)};
    for (int i = 0; i < count; ++i) d.insert(d.end(), {3, static_cast<unsigned char>(i)});
    return d;
}

// A server_name list whose first entry is of another type and 260 bytes long.
std::vector<unsigned char> OtherEntryFirst(const std::string& name) {
    std::vector<unsigned char> entries{2, 1, 4};
    entries.insert(entries.end(), 260, 'o');
    entries.insert(entries.end(), {0, 0, static_cast<unsigned char>(name.size())});
    entries.insert(entries.end(), name.begin(), name.end());
    std::vector<unsigned char> d{static_cast<unsigned char>(entries.size() >> 8),
                                 static_cast<unsigned char>(entries.size())};
    d.insert(d.end(), entries.begin(), entries.end());
    return d;
}

const char* const kHelloFailed = "parsing ClientHello failed";
const std::string kName255(255, 'n');
const char* const kExtensionsFailed = "parsing TLS extensions failed";

INSTANTIATE_TEST_SUITE_P(
    Fields, TlsClientHello,
    ::testing::Values(
        InspectCase{"HeaderMinor15", Named([](Hello* h) {
                        h->header = {3, 15};
                    }),
                    "a.test", 0, "TLSextSNI"},
        InspectCase{"HeaderMinor16", Named([](Hello* h) {
                        h->header = {3, 16};
                    }),
                    nullptr, 0, "", 3, 0, "ClientHello"},
        InspectCase{"ClientVersion315", Named([](Hello* h) {
                        h->version = {3, 15};
                    }),
                    "a.test", 0, "client_version=3,15 ((003,015))"},
        InspectCase{"ClientVersion316", Named([](Hello* h) {
                        h->version = {3, 16};
                    }),
                    nullptr, 0, kHelloFailed},
        InspectCase{"LinesAtLevel2", Named([](Hello* h) {
                        h->version = {3, 1};
                    }),
                    "a.test", 0, "  (3,1) ClientHello client_version=3,1 (TLSv1.0)  (len=58)\n", 2, 0,
                    "without"},
        // 41 bytes of handshake at the least (NoExtensions has that many):
        // one fewer is refused before any field is traced.
        InspectCase{"Handshake40", Named([](Hello* h) {
                        h->suites = {0xc0};
                        h->extensions.clear();
                    }),
                    nullptr, 0, kHelloFailed, 2, 0, "client_version"},
        InspectCase{"SessionId15", Named([](Hello* h) { h->session_id = 15; }), "a.test", 0,
                    "ClientHello session_id=\"05050505 05050505 05050505 050505\"", 2},
        // Every line of the inspection is of level 2 or 3.
        InspectCase{"QuietAtLevel1", Two(0, ServerName("a.test"), 43, Versions(12)), "a.test", 1, "", 1, 0,
                    "ClientHello"},
        InspectCase{"FailureQuietAtLevel1", Named([](Hello* h) { h->suites.clear(); }), nullptr, 0, "", 1, 0,
                    "parsing"},
        InspectCase{"ExtensionsFailureQuietAtLevel1", With(0, {0}), nullptr, 0, "", 1, 0, "parsing"},
        InspectCase{"ExtensionsFailureAtLevel2", With(0, {0}), nullptr, 0,
                    "kelmssl_check_TLSext_SNI(): parsing TLS extensions failed\n", 2},
        InspectCase{"NoExtensionsAtLevel2", Hello{}, nullptr, 0, "", 2, 0, "without"},
        InspectCase{"SessionId16", Named([](Hello* h) { h->session_id = 16; }), "a.test", 0, "TLSextSNI", 3,
                    1},
        InspectCase{"SessionId32", Named([](Hello* h) { h->session_id = 32; }), "a.test", 0, "TLSextSNI", 3,
                    1},
        InspectCase{"SessionId33", Named([](Hello* h) { h->session_id = 33; }), nullptr, 0, kHelloFailed},
        // A long session id counts only when four bytes follow it.
        InspectCase{"SessionIdThenFourBytes", Named([](Hello* h) {
                        h->session_id = 16;
                        h->compression.clear();
                        h->extensions.clear();
                    }),
                    nullptr, 0, kHelloFailed, 3, 1},
        InspectCase{"SessionIdThenThreeBytes", Named([](Hello* h) {
                        h->session_id = 16;
                        h->suites = {0xc0};
                        h->compression.clear();
                        h->extensions.clear();
                    }),
                    nullptr, 0, kHelloFailed, 3, 0},
        InspectCase{"Suites128", Named([](Hello* h) { h->suites.assign(256, 0x2f); }), "a.test", 0,
                    "TLSextSNI"},
        InspectCase{"SuitesOdd", Named([](Hello* h) {
                        h->suites = {0xc0, 0x30, 0};
                    }),
                    nullptr, 0, kHelloFailed},
        InspectCase{"SuitesNone", Named([](Hello* h) { h->suites.clear(); }), nullptr, 0, kHelloFailed},
        InspectCase{"CompressionNone", Named([](Hello* h) { h->compression = {0}; }), nullptr, 0,
                    kHelloFailed},
        InspectCase{"CompressionTwo", Named([](Hello* h) {
                        h->compression = {2, 1, 0};
                    }),
                    "a.test", 0, "TLSextSNI"},
        InspectCase{"CompressionOneShort", Named([](Hello* h) {
                        h->compression = {2, 1};
                        h->extensions.clear();
                    }),
                    nullptr, 0, kHelloFailed, 3, 0, "TLS extensions"},
        InspectCase{"EmptyExtensions", Named([](Hello* h) {
                        h->extensions.clear();
                        h->tail = {0, 0};
                    }),
                    nullptr, 0, "*without* TLSextSNI", 3, 0, "failed"},
        // Too few bytes for the extensions' length, or for an extension's head.
        InspectCase{"OneByteAfterCompression", Named([](Hello* h) {
                        h->extensions.clear();
                        h->tail = {0};
                    }),
                    nullptr, 0, kExtensionsFailed},
        InspectCase{"ThreeByteExtensionHead", Named([](Hello* h) {
                        h->extensions.clear();
                        h->tail = {0, 3, 0, 10, 0};
                    }),
                    nullptr, 0, kExtensionsFailed}),
    [](const ::testing::TestParamInfo<InspectCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Extensions, TlsClientHello,
    ::testing::Values(
        InspectCase{"PaddingBeforeName", Two(21, std::vector<unsigned char>(300, 0), 0, ServerName("a.test")),
                    "a.test", 0, "TLSextSNI", 3, 0, "failed"},
        InspectCase{"EmptyServerName", Two(0, {}, 10, {0, 2, 0, 29}), nullptr, 0,
                    "with TLS extensions but *without* TLSextSNI", 3, 0, "failed"},
        InspectCase{"NoServerNameAtLevel2", With(10, {0, 2, 0, 29}), nullptr, 0, "", 2, 0, "without"},
        InspectCase{"NameLineAtLevel2", With(0, ServerName("a.test")), "a.test", 0, "TLSextSNI=\"a.test\"",
                    2},
        InspectCase{"EmptyExtensionLast", Two(0, ServerName("a.test"), 10, {}), "a.test", 0, "TLSextSNI", 3,
                    0, "failed"},
        InspectCase{"EmptyNameList", With(0, {0, 0}), nullptr, 0, "*without* TLSextSNI", 3, 0, "failed"},
        InspectCase{"NameListOfOneByte", With(0, {0}), nullptr, 0, kExtensionsFailed},
        // The last three bytes of the list are an entry's head claiming a name.
        InspectCase{"EntryHeadOnly", With(0, {0, 3, 0, 0, 1}), nullptr, 0, kExtensionsFailed},
        InspectCase{"VersionsWithout13", With(43, {2, 3, 3}), nullptr, 0,
                    "supported_versions(43)=\"0x0303\""},
        InspectCase{"EmptyVersionsBeforeName", Two(43, {}, 0, ServerName("a.test")), "a.test", 0, "TLSextSNI",
                    3, 0, "failed"},
        InspectCase{"OtherEntryFirst", With(0, OtherEntryFirst("b.test")), "b.test", 0, "TLSextSNI", 3, 0,
                    "failed"},
        InspectCase{"TwoBytesAfterTheName", With(0, {0, 11, 0, 0, 6, 'c', '.', 't', 'e', 's', 't', 9, 9}),
                    "c.test", 0, "TLSextSNI", 3, 0, "failed"},
        InspectCase{"NameOf255", With(0, ServerName(kName255)), kName255.c_str(), 0, "TLSextSNI"},
        InspectCase{"LettersAtTheirBounds", With(0, ServerName("@AZ[`az{")), "@az[`az{", 0, "TLSextSNI"},
        InspectCase{"BytesAround127", With(0, ServerName("a\x7f\x80")), "a\x7f#", 0, "TLSextSNI"},
        InspectCase{"VersionsOneShort", With(43, {4, 3, 4, 3}), nullptr, 0, kExtensionsFailed},
        InspectCase{"TwelveVersions", With(43, Versions(12)), nullptr, 1,
                    "supported_versions(43)=\"0x0300,0x0301,0x0302,0x0303,0x0304,0x0305,0x0306,0x0307,0x0308,"
                    "0x0309,0x030a, ...\"",
                    2}),
    [](const ::testing::TestParamInfo<InspectCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Hellos, TlsClientHello,
    ::testing::Values(
        InspectCase{"NoExtensions", Hello{}, nullptr, 0, "ClientHello without TLS extensions"},
        InspectCase{"UpperCaseName", With(0, ServerName("Host.A.Test")), "host.a.test", 0,
                    "ClientHello TLSextSNI=\"host.a.test\""},
        InspectCase{"NoServerName", Two(10, {0, 2, 0, 29}, 11, {1, 0}), nullptr, 0,
                    "with TLS extensions but *without* TLSextSNI"},
        InspectCase{"ListLongerThanExtension", With(0, ServerName("a.test", 1)), nullptr, 0,
                    "parsing TLS extensions failed"},
        InspectCase{"EntryLongerThanList", With(0, ServerName("a.test", -1)), nullptr, 0,
                    "parsing TLS extensions failed"},
        InspectCase{"Versions", With(43, {4, 3, 4, 3, 3}), nullptr, 1,
                    "supported_versions(43)=\"0x0304,0x0303\""},
        InspectCase{"VersionsCountPastExtension", With(43, {6, 3, 4, 3, 3}), nullptr, 0,
                    "parsing TLS extensions failed"},
        InspectCase{"VersionsCountOdd", With(43, {3, 3, 4, 3}), nullptr, 0, "parsing TLS extensions failed"},
        InspectCase{"VersionsCountZero", With(43, {0}), nullptr, 0, "parsing TLS extensions failed"},
        InspectCase{"NameOf256", With(0, ServerName(std::string(256, 'n'))), nullptr, 0,
                    "parsing TLS extensions failed"},
        InspectCase{"ZeroByteInName", With(0, ServerName(std::string("bank.test\0.evil", 15))),
                    "bank.test#.evil", 0, "TLSextSNI=\"bank.test#.evil\""}),
    [](const ::testing::TestParamInfo<InspectCase>& i) { return std::string(i.param.name); });

TEST(TlsClientHelloCut, FragmentsAndMisfits) {
    SSSL_HDL_DESC hdl{};
    KELMSSL_SESSION record{};
    hdl.role = SSSL_ROLE_SERVER;
    hdl.binding_session = &record;
    std::vector<unsigned char> r = With(0, ServerName("a.test")).Record();
    LayerTrace trace(2);
    // The handshake says more than the record holds: cut in two.
    std::vector<unsigned char> first(r.begin(), r.begin() + 30);
    first[3] = 0;
    first[4] = 25;
    EXPECT_EQ(kelmssl_check_TLSext_SNI(&hdl, 22, first.data(), 30), 0);
    EXPECT_NE(trace.Text().find("fragmented TLS ClientHello handshake message"), std::string::npos);
    // A handshake of more than 16380 bytes.
    std::vector<unsigned char> huge = r;
    huge[6] = 0x40;
    EXPECT_EQ(kelmssl_check_TLSext_SNI(&hdl, 22, huge.data(), static_cast<int>(huge.size())), 0);
    EXPECT_NE(trace.Text().find("huge TLS ClientHello handshake message > 16 KByte"), std::string::npos);
    // A record length other than the header's.
    EXPECT_EQ(kelmssl_check_TLSext_SNI(&hdl, 22, r.data(), static_cast<int>(r.size()) - 1), 0);
    EXPECT_NE(trace.Text().find("parsing ClientHello failed"), std::string::npos);
    EXPECT_EQ(record.sni_hostname, nullptr);

    // Handshake lengths against the record's 62 bytes of payload, and records
    // too short for a handshake head; the expected line, or "" for none.
    struct Cut {
        std::vector<unsigned char> bytes;
        const char* line;
    } cuts[] = {
        {{22, 3, 1, 0, 0}, "parsing ClientHello failed"},
        {{22, 3, 1, 0}, ""},
        {{22, 3, 1, 0, 3, 1, 0, 0}, "parsing ClientHello failed"},
        {{22, 3, 1, 0, 1, 1}, "parsing ClientHello failed"},
        // The 4-byte head alone is read: a handshake it announces is missing.
        {{22, 3, 1, 0, 4, 1, 0, 0, 1},
         "fragmented TLS ClientHello handshake message not currently supported by VunSSL (len=1, reclen=9)"},
        // Another handshake type is passed over however short its record.
        {{22, 3, 1, 0, 3, 2, 0, 0}, ""},
        {{22, 3, 1, 0, 1, 16}, ""},
    };
    const std::tuple<int, int, int, const char*> lengths[] = {
        {0, 0, 59,
         "fragmented TLS ClientHello handshake message not currently supported by VunSSL (len=59, "
         "reclen=67)"},
        {0, 0x3F, 0xFC,
         "fragmented TLS ClientHello handshake message not currently supported by VunSSL (len=16380, "
         "reclen=67)"},
        {0, 0x3F, 0xFD,
         "huge TLS ClientHello handshake message > 16 KByte not currently supported by VunSSL (len=16381, "
         "reclen=67)"},
        {1, 0, 58,
         "huge TLS ClientHello handshake message > 16 KByte not currently supported by VunSSL (len=65594, "
         "reclen=67)"},
    };
    for (const auto& [hi, mid, lo, line] : lengths) {
        std::vector<unsigned char> b = r;
        b[6] = static_cast<unsigned char>(hi);
        b[7] = static_cast<unsigned char>(mid);
        b[8] = static_cast<unsigned char>(lo);
        LayerTrace one(2);
        EXPECT_EQ(kelmssl_check_TLSext_SNI(&hdl, 22, b.data(), static_cast<int>(b.size())), 0);
        EXPECT_NE(one.Text().find(line), std::string::npos) << one.Text();
    }
    for (const Cut& c : cuts) {
        // Exactly the record's bytes: a read past them is a sanitizer error.
        auto* exact = static_cast<unsigned char*>(std::malloc(c.bytes.size()));
        std::memcpy(exact, c.bytes.data(), c.bytes.size());
        LayerTrace one(2);
        EXPECT_EQ(kelmssl_check_TLSext_SNI(&hdl, 22, exact, static_cast<int>(c.bytes.size())), 0);
        std::free(exact);
        const std::string text = one.Text();
        if (*c.line != 0) {
            EXPECT_NE(text.find(c.line), std::string::npos) << c.bytes.size() << ": " << text;
        }
        const char* const absent = *c.line != 0 ? "ClientHello handshake" : "ClientHello";
        if (std::strstr(c.line, absent) == nullptr) {
            EXPECT_EQ(text.find(absent), std::string::npos) << c.bytes.size() << ": " << text;
        }
    }
}

// A copy of the binding's table whose read, on the forced session only,
// reports forced_read bytes where the library took a record and gave none.
// With forced_answer it first writes one byte there, once, as a library
// that answers what it reads.
int forced_read = 0;
bool forced_answer = false;
SSSL_HDL forced_hdl = nullptr;
const KELMSSL_LIB_FUNCS* forced_lib_kept = nullptr;
int ForcedRead(VC_SSL* ssl, void* buf, int len) {
    const auto* record = static_cast<KELMSSL_SESSION*>(D(forced_hdl)->binding_session);
    if (forced_answer && ssl == record->ssl) {
        forced_answer = false;
        forced_lib_kept->SSL_write(ssl, "!", 1);
    }
    const int r = forced_lib_kept->SSL_read(ssl, buf, len);
    return r <= 0 && forced_read != 0 && ssl == record->ssl ? forced_read : r;
}

TEST(TlsRecords, TheLibraryAnswersOutOfTurn) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    struct Row {
        const char* name;
        bool during_handshake;
        int client_rc;
        const char* line;
        const char* absent;
        bool answer_unsent = false;  // the read's own output cannot leave
    } rows[] = {
        // Bytes "read" from the peer's close_notify.
        {"after the handshake", false, SSSLERR_INTERNAL_BUG,
         "*** ERROR => kelmssl_read(): Huh!? app data (len=3) returned from handshake message!?", nullptr},
        // A failed push of the read's output replaces only a success.
        {"after the handshake, its answer unsent", false, SSSLERR_INTERNAL_BUG, "Huh!? app data (len=3)",
         nullptr, true},
        // Bytes "read" from the server's first flight: the handshake's own
        // completion judges them.
        {"during the handshake", true, SSSLERR_SSL_READ,
         "*** ERROR => kelmssl_read(): incomplete initial SSL/TLS handshake", "Huh!?"},
    };
    KELMSSL_LIB_FUNCS odd = *TlsLib();
    odd.SSL_read = &ForcedRead;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SessionPair pair;
        forced_hdl = pair.client;
        forced_read = 3;
        forced_lib_kept = kelmssl_lib.exchange(&odd);
        LayerTrace trace(2);
        int rc = 0;
        if (row.during_handshake) {
            // Until the client's start ends.
            unsigned client_io = 0, server_io = 0;
            rc = VunSSLSessionStartNB(pair.client, 0, 0, &client_io);
            int server_rc = VunSSLSessionStartNB(pair.server, 0, 0, &server_io);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (SessionPair::Running(rc, client_io) && MsLeft(end) > 0) {
                pollfd p[2] = {{pair.fds[0], POLLIN, 0}, {pair.fds[1], POLLIN, 0}};
                poll(p, 2, 10);
                rc = SessionPair::Step(pair.client, &client_io);
                if (SessionPair::Running(server_rc, server_io))
                    server_rc = SessionPair::Step(pair.server, &server_io);
            }
        } else {
            forced_read = 0;
            EXPECT_TRUE(pair.Handshake());
            VunSSLSessionDone(&pair.server);
            forced_read = 3;
            if (row.answer_unsent) {
                forced_answer = true;
                EXPECT_EQ(shutdown(pair.fds[0], SHUT_WR), 0);
            }
            char buf[16];
            unsigned io = 0;
            unsigned char more = 0;
            int n = -1;
            rc = VunSSLReadNB(pair.client, buf, sizeof buf, 0, 1000, &more, &io, &n);
            EXPECT_EQ(n, 0);
        }
        kelmssl_lib = forced_lib_kept;
        EXPECT_EQ(rc, row.client_rc);
        EXPECT_NE(trace.Text().find(row.line), std::string::npos) << trace.Text();
        if (row.absent != nullptr) {
            EXPECT_EQ(trace.Text().find(row.absent), std::string::npos) << trace.Text();
        }
    }
}

// A client reading with SSSL_NBF_READ_ALL takes the server's flight in one
// read and hands its records to the library in one call.
TEST(TlsRecords, AFlightInOneRead) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (int level : {4, 3}) {
        SCOPED_TRACE(level);
        SessionPair pair;
        LayerTrace trace(level);
        ASSERT_TRUE(pair.Handshake(60000, SSSL_NBF_READ_ALL));
        const std::string text = Unprefixed(trace.Text());
        // One count per handshake at each end, however its records came.
        EXPECT_EQ(TlsBindingRecord(D(pair.client))->handshake_count, 1);
        EXPECT_EQ(TlsBindingRecord(D(pair.server))->handshake_count, 1);
        if (level == 3) {
            EXPECT_EQ(text.find("TLS record type="), std::string::npos) << text;
            continue;
        }
        // The server's first flight: ServerHello, Certificate, key exchange
        // and ServerHelloDone, merged into one block.
        const std::regex flight(
            "  TLS record type=22 \\(Handshake\\)  len=(\\d+)\n"
            "(?:.*  merging TLS record type=22 \\(Handshake\\)  len=\\d+  \\(total=\\d+\\)\n){2}"
            ".*  merging TLS record type=22 \\(Handshake\\)  len=4  \\(total=(\\d+)\\)\n"
            ".*  SSL:SSL_read\\(netin= *(\\d+)\\) hs, processed= *(\\d+)\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, flight)) << text;
        EXPECT_EQ(m[2], m[3]);
        EXPECT_EQ(m[3], m[4]);
        // ChangeCipherSpec and Finished (AES-256-GCM: 40 bytes) as one.
        EXPECT_NE(text.find("  TLS record type=20 (ChangeCipherSpec)  len=1\n"), std::string::npos) << text;
        EXPECT_NE(text.find("  merging TLS record type=22 (Handshake)  len=40  (total=51)\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("  SSL:SSL_read(netin=   51) css+fin, processed=   51\n"), std::string::npos)
            << text;
    }
}

// How much the client asks the socket for once a header says what is
// missing of its record: the missing bytes plus a header, rounded up to 16;
// exactly what is missing with SSSL_NBF_READ_EXACT; the buffer's free room
// with SSSL_NBF_READ_ALL.
TEST(TlsRecords, ReadSizes) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (unsigned flags : {0u, unsigned{SSSL_NBF_READ_EXACT}, unsigned{SSSL_NBF_READ_ALL}}) {
        SCOPED_TRACE(flags);
        SessionPair pair;
        LayerTrace trace(4);
        ASSERT_TRUE(pair.Handshake(60000, flags));
        const std::string text = Unprefixed(trace.Text());
        char sock[32];
        std::snprintf(sock, sizeof sock, "SSL:SiRecv(sock=%4d)", pair.fds[0]);
        // The client's first read, before any header.
        const size_t first = text.find(sock);
        ASSERT_NE(first, std::string::npos) << text;
        const std::string line = text.substr(first, text.find('\n', first) - first);
        EXPECT_TRUE(line.ends_with(flags == SSSL_NBF_READ_ALL ? " max=4064)" : " max=16)")) << line;
        // A header read on its own (16 bytes), then the rest of its record.
        const std::string read =
            std::regex_replace(std::string(sock), std::regex("[()]"), "\\$&") + "== 0 \\(SI_OK\\) +";
        const std::regex header_then_read(
            read + "\\(in=16, max=16\\)\n[^\n]*  TLS record type=\\d+ \\([A-Za-z]+\\)  len=(\\d+)\n[^\n]*  " +
            read + "\\(in=(\\d+), max=(\\d+)\\)");
        int reads = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), header_then_read);
             it != std::sregex_iterator(); ++it) {
            const int missing = std::stoi((*it)[1]) + 5 - 16;
            const int max = std::stoi((*it)[3]);
            EXPECT_EQ(max, flags == SSSL_NBF_READ_EXACT ? missing : (missing + 5 + 15) / 16 * 16)
                << it->str();
            ++reads;
        }
        if (flags == SSSL_NBF_READ_ALL) {
            EXPECT_EQ(reads, 0) << text;  // every record came whole
        } else {
            EXPECT_GT(reads, 0) << text;
        }
    }
}

// Bytes the library holds after a short read: a read of length 0 leaves
// them, a longer one takes them from the library alone, and one the library
// refuses forgets them.
int NoBytes(VC_SSL*, void*, int) { return 0; }

TEST(TlsRecords, BytesTheLibraryHolds) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    char buf[32];
    unsigned io = 0;
    unsigned char more = 0;
    int n = -1;
    for (const char* data : {"0123456789abcdef", "ghijklmnopqrstuv"}) {
        ASSERT_EQ(WriteAllNB(pair.server, pair.fds[1], data), 0);
        ASSERT_EQ(VunSSLReadNB(pair.client, buf, 4, 0, 1000, &more, &io, &n), 0);
        ASSERT_EQ(n, 4);
        EXPECT_EQ(D(pair.client)->pending_len, 12);
        EXPECT_EQ(more, 1);
        if (data[0] == '0') {
            EXPECT_EQ(VunSSLReadNB(pair.client, nullptr, 0, SSSL_NBF_READ_EMPTY, 1000, &more, &io, &n), 0);
            EXPECT_EQ(n, 0);
            EXPECT_EQ(D(pair.client)->pending_len, 12);
            EXPECT_EQ(VunSSLReadNB(pair.client, buf, sizeof buf, 0, 1000, &more, &io, &n), 0);
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "456789abcdef");
            EXPECT_EQ(D(pair.client)->pending_len, 0);
        } else {
            KELMSSL_LIB_FUNCS odd = *TlsLib();
            odd.SSL_read = &NoBytes;
            const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
            const int rc = VunSSLReadNB(pair.client, buf, sizeof buf, 0, 1000, &more, &io, &n);
            kelmssl_lib = kept;
            EXPECT_EQ(rc, SSSLRC_CONN_CLOSED);
            EXPECT_EQ(n, 0);
            EXPECT_EQ(D(pair.client)->pending_len, 0);
        }
    }
}

// A raw OpenSSL server (TLS 1.2, AES-256-GCM, no tickets) on one end of a
// socket pair, over memory buffers so that what it writes leaves in one send,
// and a client session of the layer on the other end, started. The server's
// last flight and data written right after it leave together.
struct OpenSslPeer {
    int fds[2] = {-1, -1};
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL* ssl = nullptr;
    BIO* out = BIO_new(BIO_s_mem());
    SSSL_HDL h = nullptr;
    explicit OpenSslPeer(const std::string& after_finished = "", unsigned start_flags = 0) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, P("server.chain.pem").c_str()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, P("server.key").c_str(), SSL_FILETYPE_PEM), 1);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, "ECDHE-RSA-AES256-GCM-SHA384");
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        ssl = SSL_new(ctx);
        BIO* in = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        std::thread accept([&] {
            int r = 0;
            while ((r = SSL_accept(ssl)) != 1) {
                ASSERT_EQ(SSL_get_error(ssl, r), SSL_ERROR_WANT_READ);
                Send();
                char buf[16384];
                const ssize_t n = recv(fds[1], buf, sizeof buf, 0);
                ASSERT_GT(n, 0);
                BIO_write(in, buf, static_cast<int>(n));
            }
            if (!after_finished.empty()) {
                EXPECT_EQ(SSL_write(ssl, after_finished.data(), static_cast<int>(after_finished.size())),
                          static_cast<int>(after_finished.size()));
            }
            Send();
        });
        EXPECT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
        SI_SOCK s = Sock(fds[0], AF_UNIX);
        EXPECT_EQ(VunSSLSetSiSock(h, &s), 0);
        EXPECT_EQ(VunSSLSetTargetHostname(h, u"localhost"), 0);
        EXPECT_EQ(DriveStartNB(h, fds[0], 60000, nullptr, start_flags), 0);
        accept.join();
    }
    ~OpenSslPeer() {
        VunSSLSessionDone(&h);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fds[0]);
        close(fds[1]);
    }
    OpenSslPeer(const OpenSslPeer&) = delete;
    OpenSslPeer& operator=(const OpenSslPeer&) = delete;
    // Everything the server wrote, in one send.
    void Send() {
        char* data = nullptr;
        const long length = BIO_get_mem_data(out, &data);
        if (length > 0) {
            EXPECT_EQ(send(fds[1], data, static_cast<size_t>(length), 0), length);
        }
        BIO_reset(out);
    }
};

// Data records sealed here with the session's keys (TLS 1.2, AES-256-GCM),
// as the raw server would send them with the given sequence numbers.
struct Sealer {
    unsigned char block[72];  // client and server MAC keys (none), keys, IVs
    explicit Sealer(SSL* ssl) {
        // key_block = PRF(master, "key expansion", server_random + client_random)
        unsigned char master[48], randoms[64];
        EXPECT_EQ(SSL_SESSION_get_master_key(SSL_get_session(ssl), master, sizeof master), sizeof master);
        SSL_get_server_random(ssl, randoms, 32);
        SSL_get_client_random(ssl, randoms + 32, 32);
        EVP_PKEY_CTX* prf = EVP_PKEY_CTX_new_id(EVP_PKEY_TLS1_PRF, nullptr);
        size_t block_length = sizeof block;
        EXPECT_EQ(EVP_PKEY_derive_init(prf), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_tls1_prf_md(prf, EVP_sha384()), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set1_tls1_prf_secret(prf, master, sizeof master), 1);
        EXPECT_EQ(
            EVP_PKEY_CTX_add1_tls1_prf_seed(prf, reinterpret_cast<const unsigned char*>("key expansion"), 13),
            1);
        EXPECT_EQ(EVP_PKEY_CTX_add1_tls1_prf_seed(prf, randoms, sizeof randoms), 1);
        EXPECT_EQ(EVP_PKEY_derive(prf, block, &block_length), 1);
        EVP_PKEY_CTX_free(prf);
    }
    std::string Record(unsigned char seq_low, const std::string& payload) const {
        const unsigned char seq[8] = {0, 0, 0, 0, 0, 0, 0, seq_low};
        unsigned char nonce[12];
        std::memcpy(nonce, block + 68, 4);
        std::memcpy(nonce + 4, seq, 8);
        unsigned char aad[13];
        std::memcpy(aad, seq, 8);
        aad[8] = 23;
        aad[9] = 3;
        aad[10] = 3;
        aad[11] = static_cast<unsigned char>(payload.size() >> 8);
        aad[12] = static_cast<unsigned char>(payload.size());
        EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
        int n = 0;
        std::string sealed(payload.size(), '\0');
        unsigned char tag[16];
        EXPECT_EQ(EVP_EncryptInit_ex(gcm, EVP_aes_256_gcm(), nullptr, block + 32, nonce), 1);
        EXPECT_EQ(EVP_EncryptUpdate(gcm, nullptr, &n, aad, sizeof aad), 1);
        if (!payload.empty()) {
            EXPECT_EQ(EVP_EncryptUpdate(gcm, reinterpret_cast<unsigned char*>(sealed.data()), &n,
                                        reinterpret_cast<const unsigned char*>(payload.data()),
                                        static_cast<int>(payload.size())),
                      1);
        }
        EXPECT_EQ(EVP_EncryptFinal_ex(gcm, tag, &n), 1);
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_GET_TAG, 16, tag), 1);
        EVP_CIPHER_CTX_free(gcm);
        const size_t length = 8 + payload.size() + 16;
        std::string r = Bytes({23, 3, 3, static_cast<int>(length >> 8), static_cast<int>(length & 0xff)});
        r.append(reinterpret_cast<const char*>(seq), 8);
        r += sealed;
        r.append(reinterpret_cast<const char*>(tag), 16);
        return r;
    }
};

// An empty application-data record gives 0 bytes and a level-3 line; a read
// goes on only when a further header is there (the server's Finished was its
// record 0: the empty one is record 1).
TEST(TlsRecords, AnEmptyDataRecordGivesNoBytes) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    const char* const kLine = "  TLS app_data(23) record with 0 Bytes payload received (SSL_read()==-1)\n";
    struct Row {
        const char* name;
        int level;
        std::string behind;  // bytes after the empty record
        int timeout, rc;
        std::string data;  // what the read hands out
        unsigned flags = 0;
    } rows[] = {
        {"alone", 3, "", 2000, 0, ""},
        // Reading all reads on only after bytes came.
        {"alone, reading all", 3, "", 2000, 0, "", SSSL_NBF_READ_ALL},
        {"alone at level 2", 2, "", 2000, 0, ""},
        {"then data", 3, "sealed", 2000, 0, "behind"},
        {"then four bytes of a header", 3, Bytes({23, 3, 3, 0}), 0, 0, ""},
        {"then a header alone", 3, Bytes({23, 3, 3, 0, 30}), 0, SSSLRC_EWOULDBLOCK, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OpenSslPeer peer;
        const Sealer sealer(peer.ssl);
        std::string bytes = sealer.Record(1, "");
        bytes += row.behind == "sealed" ? sealer.Record(2, "behind") : row.behind;
        ASSERT_EQ(send(peer.fds[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        LayerTrace trace(row.level);
        char buf[16];
        unsigned io = 0;
        unsigned char more = 0;
        int got = -1;
        EXPECT_EQ(VunSSLReadNB(peer.h, buf, sizeof buf, row.flags, row.timeout, &more, &io, &got), row.rc);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), row.data);
        EXPECT_EQ(trace.Text().find(kLine) != std::string::npos, row.level >= 3) << trace.Text();
    }
}

// Data while the session is in a handshake again (as after a request to
// renegotiate): refused, whether the caller asks for bytes or only looks.
TEST(TlsRecords, DataDuringAHandshake) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (const int room : {16, 0}) {
        SCOPED_TRACE(room);
        OpenSslPeer peer;
        ASSERT_EQ(SSL_write(peer.ssl, "first", 5), 5);
        peer.Send();
        TlsBindingRecord(D(peer.h))->handshake_in_progress = 1;
        LayerTrace trace(1);
        char buf[16];
        unsigned io = 0;
        unsigned char more = 0;
        int n = -1;
        EXPECT_EQ(
            VunSSLReadNB(peer.h, room > 0 ? buf : nullptr, room, SSSL_NBF_READ_EMPTY, 1000, &more, &io, &n),
            SSSLERR_SSL_READ);
        EXPECT_EQ(n, 0);
        EXPECT_NE(trace.Text().find("*** ERROR => kelmssl_read(): app data record (len=29) received during "
                                    "handshake!"),
                  std::string::npos)
            << trace.Text();
    }
}

// A copy of the binding's table whose read, once, lends the library only the
// first lent_part bytes of the block, as a library that stops inside it does.
int lent_part = 0;
SSSL_HDL lent_hdl = nullptr;
const KELMSSL_LIB_FUNCS* lent_kept = nullptr;
int PartRead(VC_SSL* ssl, void* buf, int len) {
    VC_MemRecord* in = TlsBindingRecord(D(lent_hdl))->read_mem;
    const int hidden = lent_part > 0 && in->size > lent_part ? in->size - lent_part : 0;
    lent_part = 0;
    in->size -= hidden;
    in->length -= hidden;
    const int r = lent_kept->SSL_read(ssl, buf, len);
    in->size += hidden;
    in->length += hidden;
    return r;
}

// The library took all but three bytes of a data record: the rest stays for
// the library, not for a look without room, and a handshake begun meanwhile
// does not refuse it as new data.
TEST(TlsRecords, TheRestOfADataRecord) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    KELMSSL_LIB_FUNCS part = *TlsLib();
    part.SSL_read = &PartRead;
    for (const bool handshake : {false, true}) {
        SCOPED_TRACE(handshake);
        OpenSslPeer peer;
        ASSERT_EQ(SSL_write(peer.ssl, "first", 5), 5);
        peer.Send();
        lent_hdl = peer.h;
        lent_part = 34 - 3;
        lent_kept = kelmssl_lib.exchange(&part);
        char buf[16];
        unsigned io = 0;
        unsigned char more = 0;
        int n = -1;
        VunSSLReadNB(peer.h, buf, sizeof buf, 0, 1000, &more, &io, &n);
        EXPECT_EQ(n, 0);
        LayerTrace trace(2);
        if (handshake) {
            TlsBindingRecord(D(peer.h))->handshake_in_progress = 1;
            VunSSLReadNB(peer.h, buf, sizeof buf, 0, 0, &more, &io, &n);
            EXPECT_EQ(trace.Text().find("received during handshake"), std::string::npos) << trace.Text();
            EXPECT_NE(trace.Text().find("  SSL:SSL_read(netin=    3) "), std::string::npos) << trace.Text();
        } else {
            EXPECT_EQ(VunSSLReadNB(peer.h, nullptr, 0, SSSL_NBF_READ_EMPTY, 1000, &more, &io, &n), VUN_O_K);
            EXPECT_EQ(n, 0);
            EXPECT_EQ(trace.Text().find("SSL:SSL_read("), std::string::npos) << trace.Text();
            EXPECT_EQ(VunSSLReadNB(peer.h, buf, sizeof buf, 0, 1000, &more, &io, &n), VUN_O_K);
            EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max(n, 0))), "first");
        }
        kelmssl_lib = lent_kept;
    }
}

// The header of the peer's request to renegotiate has come, its body not
// yet: a write waits for the handshake step instead of sending data.
TEST(TlsRecords, AWriteWhileARenegotiationRequestArrives) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    OpenSslPeer peer;
    ASSERT_EQ(SSL_renegotiate(peer.ssl), 1);
    SSL_do_handshake(peer.ssl);
    char* request = nullptr;
    const long length = BIO_get_mem_data(peer.out, &request);
    ASSERT_GT(length, 5);
    ASSERT_EQ(request[0], 22);
    ASSERT_EQ(send(peer.fds[1], request, static_cast<size_t>(length - 1), 0), length - 1);
    char buf[16];
    unsigned io = 0;
    unsigned char more = 0;
    int n = -1;
    EXPECT_EQ(VunSSLReadNB(peer.h, buf, sizeof buf, 0, 0, &more, &io, &n), SSSLRC_EWOULDBLOCK);
    const KELMSSL_SESSION* record = TlsBindingRecord(D(peer.h));
    ASSERT_EQ(record->handshake_in_progress, 1);
    ASSERT_EQ(record->flush_handshake_output, 0);
    EXPECT_EQ(VunSSLWriteNB(peer.h, "abc", 3, 0, 0, &io, &n), SSSLRC_EWOULDBLOCK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(io, SSSL_IO_HANDSHAKE | SSSL_IO_NEED_READ);
    EXPECT_EQ(recv(peer.fds[1], buf, sizeof buf, MSG_DONTWAIT), -1);
}

// A renegotiation the peer asked for ends inside a read with room, its data
// behind its Finished in the same socket read: the read goes on to the data.
TEST(TlsRecords, ARenegotiationThatEndsInsideARead) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    OpenSslPeer peer;
    const int handshakes = D(peer.h)->renegotiations;
    // A full handshake: the peer's Finished comes last, after the client's.
    SSL_set_options(peer.ssl, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    ASSERT_EQ(SSL_renegotiate(peer.ssl), 1);
    SSL_do_handshake(peer.ssl);
    peer.Send();
    char buf[16];
    unsigned io = 0;
    unsigned char more = 0;
    int n = -1;
    // Two flights each way; the peer's last one carries its data behind it.
    for (const char* data : {"", "after"}) {
        EXPECT_EQ(VunSSLReadNB(peer.h, buf, sizeof buf, 0, 0, &more, &io, &n), SSSLRC_EWOULDBLOCK);
        EXPECT_EQ(n, 0);
        char flight[16384];
        const ssize_t got = recv(peer.fds[1], flight, sizeof flight, 0);
        ASSERT_GT(got, 0);
        BIO_write(SSL_get_rbio(peer.ssl), flight, static_cast<int>(got));
        EXPECT_EQ(SSL_read(peer.ssl, flight, sizeof flight), -1);
        if (*data != '\0') {
            EXPECT_EQ(SSL_write(peer.ssl, data, 5), 5);
        }
        peer.Send();
    }
    EXPECT_EQ(VunSSLReadNB(peer.h, buf, sizeof buf, 0, 0, &more, &io, &n), VUN_O_K);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max(n, 0))), "after");
    EXPECT_EQ(TlsBindingRecord(D(peer.h))->handshake_in_progress, 0);
    EXPECT_EQ(D(peer.h)->renegotiations, handshakes + 1);
}

// A ChangeCipherSpec after the handshake is a handshake step: the library
// judges it as one, and the record is traced as handshake input; from two
// bytes of payload on it is traced as one that carries a Finished.
TEST(TlsRecords, AChangeCipherSpecAfterTheHandshake) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (const auto& [ccs, line] :
         {std::pair{Bytes({20, 3, 3, 0, 1, 1}), "  SSL:SSL_read(netin=    6) ccs, processed=    6\n"},
          std::pair{Bytes({20, 3, 3, 0, 2, 1, 1}),
                    "  SSL:SSL_read(netin=    7) css+fin, processed=    7\n"}}) {
        OpenSslPeer peer;
        ASSERT_EQ(send(peer.fds[1], ccs.data(), ccs.size(), 0), static_cast<ssize_t>(ccs.size()));
        LayerTrace trace(2);
        char buf[16];
        unsigned io = 0;
        unsigned char more = 0;
        int n = -1;
        EXPECT_EQ(VunSSLReadNB(peer.h, buf, sizeof buf, 0, 1000, &more, &io, &n), SSSLERR_SSL_READ);
        EXPECT_NE(trace.Text().find(line), std::string::npos) << trace.Text();
    }
}

// A library that answers a read with output of its own (as one does that
// acknowledges a key update): outside a handshake the read pushes it without
// waiting, unless the caller asked for no flush, and so does the next read.
const KELMSSL_LIB_FUNCS* answering_kept = nullptr;
int AnsweringRead(VC_SSL* ssl, void* buf, int len) {
    const int r = answering_kept->SSL_read(ssl, buf, len);
    if (r > 0) answering_kept->SSL_write(ssl, "!", 1);
    return r;
}

// A read while the socket cannot take more of what the session wrote: the
// push before it gives up without waiting and the read goes on.
TEST(TlsRecords, AReadWhileTheSocketIsFull) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    OpenSslPeer peer;
    ASSERT_EQ(FillBelowNB(peer.h, peer.fds[0]), SSSLRC_EWOULDBLOCK);
    ASSERT_EQ(SSL_write(peer.ssl, "first", 5), 5);
    peer.Send();
    char buf[16];
    unsigned io = 0;
    unsigned char more = 0;
    int n = -1;
    EXPECT_EQ(VunSSLReadNB(peer.h, buf, sizeof buf, 0, 1000, &more, &io, &n), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "first");
    EXPECT_EQ(io, SSSL_IO_NEED_WRITE);
    EXPECT_EQ(VunSSLSessionDoneNB(&peer.h, 0, 0, nullptr), SSSLERR_UNSENT_DATA);  // without waiting
}

// The handshake has ended but its last flight is still going out (the
// handshake-output flag is set, the socket full): a record already in the
// buffer is still reported, not hidden behind the unsent flight.
TEST(TlsRecords, ARecordHeldWhileTheLastFlightGoesOut) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    OpenSslPeer peer;
    ASSERT_EQ(SSL_write(peer.ssl, "first", 5), 5);
    ASSERT_EQ(SSL_write(peer.ssl, "second!", 7), 7);
    peer.Send();
    char buf[16];
    unsigned io = 0;
    unsigned char more = 0;
    int n = -1;
    ASSERT_EQ(VunSSLReadNB(peer.h, buf, 5, SSSL_NBF_READ_ALL, 1000, &more, &io, &n), 0);
    ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), "first");
    ASSERT_EQ(more, 1);  // the second record came whole
    ASSERT_EQ(FillBelowNB(peer.h, peer.fds[0]), SSSLRC_EWOULDBLOCK);
    KELMSSL_SESSION* record = TlsBindingRecord(D(peer.h));
    ASSERT_GT(kelmssl_unsent(record), 0);
    ASSERT_EQ(record->handshake_in_progress, 0);
    record->write_mem->data[0] = 20;  // a ChangeCipherSpec and Finished never sent
    record->flush_handshake_output = 1;
    EXPECT_EQ(VunSSLReadNB(peer.h, buf, sizeof buf, 0, 0, &more, &io, &n), SSSLRC_EWOULDBLOCK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(io, SSSL_IO_NEED_WRITE | SSSL_IO_HANDSHAKE);
    EXPECT_EQ(more, 1);
    record->write_mem->data[0] = 23;
    EXPECT_EQ(VunSSLSessionDoneNB(&peer.h, 0, 0, nullptr), SSSLERR_UNSENT_DATA);  // without waiting
}

TEST(TlsRecords, OutputOfARead) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    const ssize_t kRecord = 5 + 8 + 1 + 16;
    for (const unsigned flags : {0u, unsigned{SSSL_NBF_NO_FLUSH}}) {
        SCOPED_TRACE(flags);
        OpenSslPeer peer;
        ASSERT_EQ(SSL_write(peer.ssl, "first", 5), 5);
        peer.Send();
        KELMSSL_LIB_FUNCS answering = *TlsLib();
        answering.SSL_read = &AnsweringRead;
        answering_kept = kelmssl_lib.exchange(&answering);
        char buf[16];
        unsigned io = 0;
        unsigned char more = 0;
        int n = -1;
        const int rc = VunSSLReadNB(peer.h, buf, sizeof buf, flags, 1000, &more, &io, &n);
        kelmssl_lib = answering_kept;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(n, 5);
        char out[64];
        if (flags == 0) {
            EXPECT_EQ(recv(peer.fds[1], out, sizeof out, MSG_DONTWAIT), kRecord);
            EXPECT_EQ(io, 0u);
            continue;
        }
        EXPECT_EQ(io, SSSL_IO_NEED_WRITE);
        EXPECT_EQ(VunSSLReadNB(peer.h, buf, sizeof buf, flags, 0, &more, &io, &n), SSSLRC_EWOULDBLOCK);
        EXPECT_EQ(recv(peer.fds[1], out, sizeof out, MSG_DONTWAIT), -1);
        EXPECT_EQ(VunSSLReadNB(peer.h, buf, sizeof buf, 0, 0, &more, &io, &n), SSSLRC_EWOULDBLOCK);
        EXPECT_EQ(recv(peer.fds[1], out, sizeof out, MSG_DONTWAIT), kRecord);
    }
    // A push that fails for good is the record reader's result, its bytes
    // handed out (the session's read then takes them as a success).
    OpenSslPeer peer;
    ASSERT_EQ(SSL_write(peer.ssl, "first", 5), 5);
    peer.Send();
    ASSERT_EQ(shutdown(peer.fds[0], SHUT_WR), 0);
    KELMSSL_LIB_FUNCS answering = *TlsLib();
    answering.SSL_read = &AnsweringRead;
    answering_kept = kelmssl_lib.exchange(&answering);
    unsigned char buf[16];
    int timeout = 1000, delivered = -1;
    D(peer.h)->io_flags = 0;
    const int rc = kelmssl_read(D(peer.h), &TlsBindingRecord(D(peer.h))->read_buffer, buf, sizeof buf,
                                &timeout, &delivered);
    kelmssl_lib = answering_kept;
    EXPECT_EQ(rc, SSSLRC_CONN_CLOSED);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(delivered)), "first");
}

// Records of the raw server that reach the client in one read: each data
// record goes to the library alone, so each read hands out one record (one
// call takes several with SSSL_NBF_READ_ALL), the second without a read from
// the socket when it came whole; data right behind the server's Finished is
// not taken into the handshake's block.
TEST(TlsRecords, RecordsInOneSend) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    struct Row {
        const char* name;
        unsigned flags;
        int room;
        std::vector<std::string> reads;  // what each call hands out
        bool close_notify = false;       // the server ends behind its data
        const char* after_finished = "";
        bool look = false;  // a call of length 0 after the first read
        int unread = -1;    // bytes the first call leaves on the socket
    } rows[] = {
        {"one record a call", 0, 64, {"first", "second!"}},
        {"exact reads", SSSL_NBF_READ_EXACT, 64, {"first", "second!"}},
        {"both in one call", SSSL_NBF_READ_ALL, 64, {"firstsecond!"}},
        {"both, the second cut", SSSL_NBF_READ_ALL, 8, {"firstsec", "ond!"}},
        {"cut by a small buffer", 0, 3, {"fir", "st", "sec", "ond", "!"}},
        {"then close_notify", 0, 64, {"first", "second!"}, true},
        {"then close_notify, all at once", SSSL_NBF_READ_ALL, 64, {"firstsecond!"}, true},
        {"behind the Finished", 0, 64, {"early", "first", "second!"}, false, "early"},
        // The second record is there whole: a look finds it at once.
        {"a look between", SSSL_NBF_READ_ALL, 5, {"first", "secon", "d!"}, false, "", true},
        // A full buffer ends the call: the second record stays on the socket.
        {"all, exact, filled by the first",
         SSSL_NBF_READ_ALL | SSSL_NBF_READ_EXACT,
         5,
         {"first", "secon", "d!"},
         false,
         "",
         false,
         36},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LayerTrace trace(2);
        // The start reads ahead: the data behind the Finished comes with it.
        OpenSslPeer peer(row.after_finished, SSSL_NBF_READ_ALL);
        ASSERT_EQ(SSL_write(peer.ssl, "first", 5), 5);
        ASSERT_EQ(SSL_write(peer.ssl, "second!", 7), 7);
        if (row.close_notify) {
            EXPECT_EQ(SSL_shutdown(peer.ssl), 0);
        }
        peer.Send();
        char buf[64];
        unsigned io = 0;
        unsigned char more = 0;
        int n = -1;
        for (const std::string& expected : row.reads) {
            ASSERT_EQ(VunSSLReadNB(peer.h, buf, row.room, row.flags, 1000, &more, &io, &n), 0);
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), expected);
            if (row.look && expected == row.reads[0]) {
                EXPECT_EQ(more, 1);  // the next header is read: its record is there
                EXPECT_EQ(VunSSLReadNB(peer.h, nullptr, 0, SSSL_NBF_READ_EMPTY, 1000, &more, &io, &n), 0);
                EXPECT_EQ(n, 0);
                EXPECT_EQ(more, 1);
            }
            if (row.unread >= 0 && expected == row.reads[0]) {
                char peek[64];
                EXPECT_EQ(recv(peer.fds[0], peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT), row.unread);
                EXPECT_EQ(io, 0u);
            }
        }
        // Nothing more came: nothing is left.
        EXPECT_EQ(VunSSLReadNB(peer.h, buf, row.room, row.flags, 0, &more, &io, &n),
                  row.close_notify ? SSSLRC_CONN_CLOSED : SSSLRC_EWOULDBLOCK);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(more, 0);
        const std::string text = Unprefixed(trace.Text());
        // Each data record (5 + 8 + 7 + 16 bytes at most) is lent alone.
        EXPECT_EQ(text.find("(remain="), std::string::npos) << text;
        const std::string first =
            "  SSL:SSL_read(reclen=   34) data, out=    " + std::to_string(std::min(row.room, 5)) + "\n";
        EXPECT_NE(text.find(first), std::string::npos) << text;
        if (row.room == 64) {
            EXPECT_NE(text.find("  SSL:SSL_read(reclen=   36) data, out=    7\n"), std::string::npos) << text;
        }
    }
}

// The read that completes a data record asks for its missing bytes and a
// header's five, rounded up to 16: payloads of 14 and 15 bytes (records of
// 43 and 44 bytes, 27 and 28 missing after the first 16) sit at the edge.
TEST(TlsRecords, ReadSizeAtTheRoundingEdge) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (const auto& [payload, max] : {std::pair{14, 32}, std::pair{15, 48}}) {
        SCOPED_TRACE(payload);
        OpenSslPeer peer;
        const std::string data(static_cast<size_t>(payload), 'd');
        ASSERT_EQ(SSL_write(peer.ssl, data.data(), payload), payload);
        peer.Send();
        LayerTrace trace(4);
        char buf[64];
        unsigned io = 0;
        unsigned char more = 0;
        int n = -1;
        ASSERT_EQ(VunSSLReadNB(peer.h, buf, sizeof buf, 0, 1000, &more, &io, &n), 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), data);
        const std::string text = Unprefixed(trace.Text());
        const std::string read =
            "(in=" + std::to_string(payload + 13) + ", max=" + std::to_string(max) + ")\n";
        EXPECT_NE(text.find("(in=16, max=16)\n"), std::string::npos) << text;
        EXPECT_NE(text.find(read), std::string::npos) << text;
    }
}

}  // namespace
