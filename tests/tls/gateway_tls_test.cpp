// The gateway protocol over TLS as a host program drives it: a connect hook
// that starts TLS after the gateway connect, a per-handle record of the TLS
// state that lets the first write or read finish the handshake, and the test
// gateway's TLS listener. What the gateway records is what a run in clear
// gives.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cpic/gw/gateway.h"
#include "cpic/gw/gateway_io.h"
#include "ni/api/ni_calls.h"
#include "ni/buf/nibuf.h"
#include "ni/nisel.h"
#include "process/clock.h"
#include "session_support.h"
#include "support/test_gateway.h"

namespace {

using tlstest::PkiLayer;
using tlstest::U;
using tlstest::W;
using vctest::P;
using vuntest::Json;
using vuntest::TestGateway;

// The host's per-handle records and what the hook's last start gave.
std::mutex infoMutex;
std::map<NI_HDL, GW_HDL_INFO> infos;
int lastStartRc = 1, lastStartState = -1;

GW_HDL_INFO* InfoOf(NI_HDL hdl) {
    const std::lock_guard<std::mutex> lock(infoMutex);
    return &infos[hdl];
}

// The host's connect: the gateway connect, then TLS to "localhost" with the
// name check; a handshake still running is finished by the first I/O.
int TlsConnect(const VUN_UTF16* host, const VUN_UTF16* service, int timeout, NI_HDL* hdl, int protocol, int) {
    int rc = GwConnect(host, service, timeout, hdl, protocol);
    if (rc != 0) return rc;
    int state = 0;
    rc = GwSSLStartOnClientConn(*hdl, u"localhost", nullptr, 0, nullptr, timeout, &state);
    lastStartRc = rc;
    lastStartState = state;
    InfoOf(*hdl)->ssl_state = state;
    if (rc == NIETIMEOUT) return 0;
    return rc;
}

// A buffered host's I/O: the gateway calls on a buffered handle never wait
// (their NI time-out is 0), so the host waits on its select set, whose
// events also send what the out-queue holds. The handle is taken only once
// the set reports it, as an event loop does.
NISEL* hostSet = nullptr;

uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

bool WaitForEvent(NI_HDL hdl, unsigned char event, int timeout) {
    if (NiSelSelect(hostSet, timeout) != 0) return false;
    unsigned char r = 0, w = 0, c = 0;
    bool ready = false;
    for (int h; (h = NiSelNext(hostSet, &r, &w, &c, nullptr)) != -1;)
        ready |= h == hdl && ((event & NI_READ) ? r : w) == 1;
    return ready;
}

int WaitingRead(NI_HDL hdl, unsigned char* buffer, int length, int timeout, int* read, int) {
    *read = 0;
    if (int rc = NiSelSet(hostSet, hdl, NI_READ, nullptr); rc != 0) return rc;
    const uint64_t end = NowMs() + static_cast<uint64_t>(timeout);
    int rc = NIETIMEOUT;
    while (rc == NIETIMEOUT && NowMs() < end)
        if (WaitForEvent(hdl, NI_READ, timeout)) rc = GwRead(hdl, buffer, length, timeout, read);
    NiSelClear(hostSet, hdl, NI_READ);
    return rc;
}

// The write, then the waits until neither the out-queue nor the TLS layer
// holds any of it.
int WaitingWrite(NI_HDL hdl, const unsigned char* data, int length, int timeout, int* written, int) {
    int rc = GwWrite(hdl, data, length, timeout, written);
    const uint64_t end = NowMs() + static_cast<uint64_t>(timeout);
    for (;;) {
        int queued = 0, state = 0;
        if (rc != 0 || NiBufGetTotalOutQueueLen(hdl, &queued) != 0 || NiHdlGetSSLState(hdl, &state) != 0)
            return rc;
        if (queued == 0 && (state & NI_SSL_WANT_WRITE) == 0) return 0;
        if (NowMs() >= end) return NIETIMEOUT;
        NiSelSelect(hostSet, timeout);
        while (NiSelNext(hostSet, nullptr, nullptr, nullptr, nullptr) != -1) {
        }
    }
}

// An 80-byte request header typed field by field, function fn, then data.
std::vector<unsigned char> AppcMessage(unsigned char fn, const std::string& data) {
    std::vector<unsigned char> m(80, 0);
    m[0] = 6;            // version
    m[1] = fn;           // function
    m[2] = 2;            // protocol
    m[4] = m[5] = 0xFF;  // uid -1
    m[76] = m[77] = m[78] = m[79] = 0xFF;
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

class GatewayTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pfset_adjust(10, 0);
        gw_ = new TestGateway(vuntest::testGatewayScript(), "",
                              TestGateway::TlsFiles{P("server.chain.pem"), P("server.key")});
    }
    static void TearDownTestSuite() {
        delete gw_;
        gw_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(layer_.rc(), 0);
        ASSERT_TRUE(gw_->running());
        ASSERT_TRUE(gw_->reset());
        ASSERT_GT(gw_->tls4Port(), 0);
        GwDefGetHdlInfoCallback(InfoOf);
        lastStartRc = 1;
        lastStartState = -1;
    }
    void TearDown() override {
        GwResetFptr();
        GwDefGetHdlInfoCallback(nullptr);
        GwSetNiBuf(0);
    }
    static void UseTls(bool on) {
        if (on)
            GwSetFptr(TlsConnect, u"TlsConnect", hostSet != nullptr ? WaitingWrite : nullptr, u"WaitingWrite",
                      hostSet != nullptr ? WaitingRead : nullptr, u"WaitingRead", nullptr, nullptr);
        else
            GwResetFptr();
    }

    // One client handshake of type to the listener (TLS or clear); the handle.
    NI_HDL connect(unsigned char type, const std::u16string& tp, bool tls) {
        const std::u16string port = W(std::to_string(tls ? gw_->tls4Port() : gw_->tcp4Port()));
        NI_HDL hdl = -1, io = -1;
        NI_NODEADDR local{};
        unsigned char version = 0, info = 0, info2 = 0;
        unsigned duration = 0;
        int snc = -1;
        VUN_UTF16 codepage[4];
        UseTls(tls);
        EXPECT_EQ(GwIConnect(type, u"127.0.0.1", nullptr, port.c_str(), u"myhost", &local, tp.c_str(),
                             nullptr, &hdl, &io, 0, &version, &duration, &info, &info2, 60000, &snc, -1,
                             nullptr, codepage, -1),
                  0);
        return hdl;
    }

    // What the gateway records of a normal client with echo, an APPC message
    // each way, and a registration.
    struct Run {
        std::string accept, connect, echo, appc, reply, registration;
    };
    Run run(bool tls) {
        Run r;
        gw_->command("forget");
        gw_->command("connect", R"("echo": 1, "once": true)");
        NI_HDL h = connect(GW_NORMAL_CLIENT, u"ZADOVED", tls);
        if (h < 0) return r;
        auto acc = gw_->expect(R"("kind": "accept")", 60000);
        if (acc) r.accept = acc->str("family") + " " + acc->str("version") + " " + acc->str("suite");
        auto con = gw_->expect(R"("kind": "connect")", 60000);
        if (con) r.connect = con->str("hex");
        auto echo = gw_->expect(R"("kind": "echo")", 60000);
        if (echo) r.echo = echo->truth("echo_ok") ? "ok" : "bad";
        const std::vector<unsigned char> msg = AppcMessage(7, std::string(20000, 'x') + "end");
        const GW_IO io = GwIo();
        int n = 0;
        EXPECT_EQ(io.write(h, msg.data(), static_cast<int>(msg.size()), 60000, &n, -1), 0);
        auto appc = gw_->expect(R"("kind": "appc")", 60000);
        if (appc) r.appc = appc->str("hex");
        const std::string reply(17000, 'r');
        gw_->command("reply", R"("raw": ")" + vuntest::hexOf(reply.data(), reply.size()) + R"(")");
        std::vector<unsigned char> buf(32768);
        EXPECT_EQ(io.read(h, buf.data(), static_cast<int>(buf.size()), 60000, &n, -1), 0);
        r.reply = std::string(buf.begin(), buf.begin() + n);
        EXPECT_EQ(GwClose(h), 0);

        h = connect(GW_REGISTER_TP, u"SERVER", tls);
        gw_->expect(R"("kind": "connect")", 60000);
        auto block = gw_->expect(R"("kind": "reg_block")", 60000);
        if (block) r.registration = block->str("hex");
        if (h >= 0) GwClose(h);
        return r;
    }

    PkiLayer layer_;
    static inline TestGateway* gw_ = nullptr;
};

TEST_F(GatewayTls, ClientRunMatchesTheRunInClear) {
    const Run clear = run(false);
    const Run tls = run(true);
    EXPECT_EQ(lastStartRc == 0 || lastStartRc == NIETIMEOUT, true) << lastStartRc;
    EXPECT_EQ(tls.accept.rfind("tls4 TLSv1.2 ECDHE-", 0), 0u) << tls.accept;
    EXPECT_FALSE(clear.connect.empty());
    EXPECT_EQ(tls.connect, clear.connect);
    EXPECT_EQ(tls.echo, "ok");
    EXPECT_EQ(clear.echo, "ok");
    EXPECT_FALSE(clear.appc.empty());
    EXPECT_EQ(tls.appc, clear.appc);
    EXPECT_EQ(tls.reply, std::string(17000, 'r'));
    EXPECT_EQ(clear.reply, tls.reply);
    EXPECT_EQ(clear.registration.size(), 1024u);
    EXPECT_EQ(tls.registration, clear.registration);
}

// The information call connects for 10 ms: a handshake that did not finish
// in them is left to its write, which the per-handle record lets finish.
TEST_F(GatewayTls, InfoCallFinishesTheHandshakeInItsWrite) {
    UseTls(true);
    gw_->command("connect", R"("info": "00050007", "once": true)");
    unsigned char info[4] = {};
    const std::u16string port = W(std::to_string(gw_->tls4Port()));
    EXPECT_EQ(GwInfo(u"127.0.0.1", port.c_str(), info), 0);
    const unsigned char want[] = {0, 5, 0, 7};
    EXPECT_EQ(std::memcmp(info, want, 4), 0);
    EXPECT_TRUE(lastStartRc == 0 || lastStartRc == NIETIMEOUT) << lastStartRc;
}

// Buffered handles take the buffered start, which reports the state 8; a
// host with its own waiting I/O on a select set runs the protocol over them
// as in clear.
TEST_F(GatewayTls, BufferedHandlesTakeTheBufferedStart) {
    const Run clear = run(false);
    ASSERT_EQ(NiSelNewSet2(&hostSet, 16), 0);
    GwSetNiBuf(100);
    const Run tls = run(true);
    NiSelDestroySet(&hostSet);
    EXPECT_EQ(lastStartState, 8);
    EXPECT_EQ(tls.accept.rfind("tls4 TLSv1.2 ECDHE-", 0), 0u) << tls.accept;
    EXPECT_EQ(tls.connect, clear.connect);
    EXPECT_EQ(tls.echo, "ok");
    EXPECT_EQ(tls.appc, clear.appc);
    EXPECT_EQ(tls.reply == std::string(17000, 'r'), true);
    EXPECT_EQ(tls.registration, clear.registration);
}

// A client start without time-out and a server start on a buffered handle
// take the buffered start too, which reports the state 8 at once.
TEST_F(GatewayTls, StartsWithoutWaitTakeTheBufferedStart) {
    NI_HDL client = -1;
    const std::u16string port = W(std::to_string(gw_->tls4Port()));
    const int connected = GwConnect(u"127.0.0.1", port.c_str(), 0, &client, 0);
    ASSERT_TRUE(connected == 0 || connected == NIECONN_PENDING) << connected;
    // The start needs the connection made: the set's write event completes it.
    ASSERT_EQ(NiSelNewSet2(&hostSet, 16), 0);
    ASSERT_EQ(NiSelSet(hostSet, client, NI_WRITE, nullptr), 0);
    ASSERT_TRUE(WaitForEvent(client, NI_WRITE, 60000));
    NiSelDestroySet(&hostSet);
    int state = -1;
    int rc = GwSSLStartOnClientConn(client, u"localhost", nullptr, 0, nullptr, 0, &state);
    EXPECT_TRUE(rc == 0 || rc == NIETIMEOUT) << rc;
    EXPECT_EQ(state, 8);
    GwClose(client);

    GwSetNiBuf(4);
    uint16_t listen_port = 0;
    NI_HDL listener = -1;
    ASSERT_EQ(GwListen2(&listen_port, &listener), 0);
    vctest::Process peer;
    ASSERT_TRUE(peer.Start({"python3", std::string(VUN_SOURCE_DIR) + "/tests/peers/ni_tls_peer.py", "client",
                            std::to_string(listen_port), P("root.crt"), "localhost", "5"}));
    NI_HDL server = -1;
    ASSERT_EQ(GwAccept(listener, 60000, &server, nullptr), 0);
    state = -1;
    rc = GwSSLStartOnServerConn(server, SSSL_AUTH_NO_CLIENT_CERT, 60000, nullptr, &state);
    EXPECT_TRUE(rc == 0 || rc == NIETIMEOUT) << rc;
    EXPECT_EQ(state, 8);
    GwClose(server);
    GwClose(listener);
}

// A certificate from another CA fails the start with the NI code.
TEST_F(GatewayTls, UntrustedGatewayGivesTheNiCode) {
    TestGateway stranger(vuntest::testGatewayScript(), "",
                         TestGateway::TlsFiles{P("stranger.chain.pem"), P("stranger.key")});
    ASSERT_TRUE(stranger.running());
    UseTls(true);
    const std::u16string port = W(std::to_string(stranger.tls4Port()));
    NI_HDL hdl = -1, io = -1;
    NI_NODEADDR local{};
    unsigned char version = 0, info = 0, info2 = 0;
    unsigned duration = 0;
    int snc = -1;
    VUN_UTF16 codepage[4];
    EXPECT_NE(GwIConnect(GW_NORMAL_CLIENT, u"127.0.0.1", nullptr, port.c_str(), u"myhost", &local, u"ZADOVED",
                         nullptr, &hdl, &io, 0, &version, &duration, &info, &info2, 60000, &snc, -1, nullptr,
                         codepage, -1),
              0);
    EXPECT_EQ(lastStartRc, NIESSL_ERROR);
    EXPECT_EQ(hdl, -1);
    EXPECT_TRUE(stranger.expect(R"("kind": "accept")", 60000).value_or(Json{}).str("tls_error") != "");
}

// The server start on a gateway listener's accepted handle, against a Python
// TLS client sending NI frames.
TEST_F(GatewayTls, ServerStartOnAnAcceptedHandle) {
    uint16_t port = 0;
    NI_HDL listener = -1;
    ASSERT_EQ(GwListen2(&port, &listener), 0);
    vctest::Process client;
    ASSERT_TRUE(client.Start({"python3", std::string(VUN_SOURCE_DIR) + "/tests/peers/ni_tls_peer.py",
                              "client", std::to_string(port), P("root.crt"), "localhost", "5", "3000"}));
    NI_HDL h = -1;
    ASSERT_EQ(GwAccept(listener, 60000, &h, nullptr), 0);
    int state = 0;
    const int rc = GwSSLStartOnServerConn(h, SSSL_AUTH_NO_CLIENT_CERT, 60000, nullptr, &state);
    ASSERT_TRUE(rc == 0 || rc == NIETIMEOUT) << rc;
    InfoOf(h)->ssl_state = state;
    GwDefGetHdlInfoCallback(InfoOf);
    std::vector<unsigned char> buf(4096);
    for (int i = 0; i < 2; ++i) {
        int n = 0;
        ASSERT_EQ(GwRead(h, buf.data(), static_cast<int>(buf.size()), 60000, &n), 0);
        int w = 0;
        ASSERT_EQ(GwWrite(h, buf.data(), n, 60000, &w), 0);
    }
    EXPECT_EQ(InfoOf(h)->ssl_state, 9);
    EXPECT_TRUE(client.WaitFor("ok 2", 60000)) << client.output;
    GwClose(h);
    GwClose(listener);
}

}  // namespace
