// Socket options through the public calls, read back with getsockopt on the
// handle's own descriptor.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "ni/api/ni_calls.h"
#include "ni/ni_fixture.h"

namespace {

using ni_test::errField;
using ni_test::NiTest;

// Asks the kernel directly, bypassing the library. A failed getsockopt records a non-fatal failure
// and returns -1, which a check for nonzero would still read as switched on.
int sysOpt(int fd, int level, int option) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, level, option, &v, &len), 0);
    return v;
}

// Gives each test a connected TCP client and its listener on loopback. No accept is needed,
// because the kernel completes the connection from the listen queue.
class SocketOptions : public NiTest {
protected:
    void SetUp() override {
        NiTest::SetUp();
        // The port goes in as a request for a system-chosen one and comes back as the real port,
        // so the listener has to exist before the client can connect.
        uint16_t port = NI_FINDSERV_OS;
        NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
        ASSERT_EQ(NiServerHandleForAddr(&loop, &port, &listener), 0);
        ASSERT_EQ(NiHandleForAddrEx(&loop, port, NI_PROTO_FAM_IPv4, 0, 0, 2000, &tf, &client), 0);
        // The descriptor still belongs to the client handle; tests only inspect it and must not
        // close it.
        ASSERT_EQ(NiHdlToSock(client, &fd), 0);
    }
    // Runs even when an assertion stopped SetUp early, so either handle may still be -1 here; the
    // results of the closes are therefore not checked.
    void TearDown() override {
        NiCloseHandle(client);
        NiCloseHandle(listener);
        NiTest::TearDown();
    }
    NI_HDL listener = -1, client = -1;
    int fd = -1;
};

TEST_F(SocketOptions, FlagsReadBackAsTheSystemHasThem) {
    struct Case {
        const char* name;
        int (*set)(NI_HDL, unsigned char);
        int (*get)(NI_HDL, unsigned char*);
        int level, option;
    } cases[] = {
        {"reuse", NiSetSO_ReuseAddr, NiGetSO_ReuseAddr, SOL_SOCKET, SO_REUSEADDR},
        {"keepalive", NiSetSO_KeepAlive, NiGetSO_KeepAlive, SOL_SOCKET, SO_KEEPALIVE},
        {"nodelay", NiSetTCP_NoDelay, NiGetTCP_NoDelay, IPPROTO_TCP, TCP_NODELAY},
    };
    for (const Case& c : cases) {
        // On comes before off, so the second pass has to clear what the first one set.
        for (unsigned char on : {1, 0}) {
            SCOPED_TRACE(std::string(c.name) + (on ? " on" : " off"));
            EXPECT_EQ(c.set(client, on), 0);
            // Only zero against nonzero is compared, since the kernel need not report a set flag
            // as exactly 1.
            EXPECT_EQ(sysOpt(fd, c.level, c.option) != 0, on == 1);
            // 7 is neither expected value, so a getter that leaves the byte untouched fails in
            // both passes.
            unsigned char got = 7;
            EXPECT_EQ(c.get(client, &got), 0);
            EXPECT_EQ(got, on);
        }
    }
    EXPECT_NE(body().find("set option SOL_SOCKET-SO_KEEPALIVE of hdl " + std::to_string(client) + " to TRUE"),
              std::string::npos);
    // A byte other than 1 switches the option on and is traced as FALSE.
    EXPECT_EQ(NiSetTCP_NoDelay(client, 2), 0);
    // The loop ended with no-delay off, so a nonzero value here can only come from the call with
    // 2.
    EXPECT_NE(sysOpt(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(
        body().find("set option SI_IPPROTO_TCP-TCP_NODELAY of hdl " + std::to_string(client) + " to FALSE"),
        std::string::npos);
    // Address reuse never sets SO_REUSEPORT.
    EXPECT_EQ(NiSetSO_ReuseAddr(client, 1), 0);
    EXPECT_EQ(sysOpt(fd, SOL_SOCKET, SO_REUSEPORT), 0);
}

TEST_F(SocketOptions, LingerAndBuffers) {
    EXPECT_EQ(NiSetSO_Linger(client, 1, 5), 0);
    unsigned char on = 0;
    int seconds = 0;
    EXPECT_EQ(NiGetSO_Linger(client, &on, &seconds), 0);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(seconds, 5);
    EXPECT_EQ(NiSetSO_Linger(client, 0, 0), 0);

    // Linux doubles the sizes asked for; the calls show what the system keeps.
    EXPECT_EQ(NiSetSO_SndBuf(client, 65536), 0);
    int size = 0;
    EXPECT_EQ(NiGetSO_SndBuf(client, &size), 0);
    EXPECT_EQ(size, sysOpt(fd, SOL_SOCKET, SO_SNDBUF));
    // 65536 asked for reads back as 131072. Linux caps the request at net.core.wmem_max before
    // doubling, so this exact figure needs a limit of at least 65536.
    EXPECT_EQ(size, 2 * 65536);
    EXPECT_EQ(NiSetSO_RcvBuf(client, 32768), 0);
    EXPECT_EQ(NiGetSO_RcvBuf(client, &size), 0);
    // The receive size is compared only with the kernel's own value, not with a fixed number.
    EXPECT_EQ(size, sysOpt(fd, SOL_SOCKET, SO_RCVBUF));
}

TEST_F(SocketOptions, RefusalsBeforeAnySystemCall) {
    unsigned char flag = 0;
    int value = 0;
    NI_NODEADDR addr{};
    // The second row is wrong in two ways, a listener and a null pointer, and expects the pointer
    // text: the pointer check comes before the handle type check. The lambdas capture by reference
    // and run only in the loop below.
    const std::pair<std::function<int()>, const char*> cases[] = {
        {[&] { return NiGetSO_Linger(client, nullptr, &value); },
         "NiGetSO_Linger: parameter invalid (pOnOff == NULL)"},
        {[&] { return NiGetSO_Linger(listener, nullptr, &value); },
         "NiGetSO_Linger: parameter invalid (pOnOff == NULL)"},
        {[&] { return NiGetSO_Linger(client, &flag, nullptr); },
         "NiGetSO_Linger: parameter invalid (pTimeout == NULL)"},
        {[&] { return NiGetSO_KeepAlive(client, nullptr); },
         "NiGetSO_KeepAlive: parameter invalid (pValue == NULL)"},
        {[&] { return NiGetSO_SndBuf(client, nullptr); },
         "NiGetSO_SndBuf: parameter invalid (pValue == NULL)"},
        {[&] { return NiGetIP_MulticastIF(client, nullptr); },
         "NiGetIP_MulticastIF: parameter invalid (pAddr == NULL)"},
        {[&] { return NiGetIP_MulticastTTL(client, nullptr); },
         "NiGetIP_MulticastTTL: parameter invalid (pHops == NULL)"},
        {[&] { return NiSetSO_KeepAlive(listener, 1); },
         "NiSetSO_KeepAlive: parameter invalid (pHdl->mType == NI_LISTEN)"},
        {[&] { return NiGetTCP_NoDelay(listener, &flag); },
         "NiGetTCP_NoDelay: parameter invalid (pHdl->mType == NI_LISTEN)"},
        {[&] { return NiSetIP_MulticastIF(listener, addr); },
         "NiSetIP_MulticastIF: parameter invalid (pHdl->mType == NI_LISTEN)"},
        {[&] { return NiSetSO_SndBuf(-1, 1); }, "NiSetSO_SndBuf: invalid hdl -1"},
    };
    for (const auto& [call, detail] : cases) {
        SCOPED_TRACE(detail);
        // Neighbouring rows can expect the same text, so without clearing, a detail left by the
        // previous row could pass for this one.
        ErrClear();
        EXPECT_EQ(call(), NIEINVAL);
        EXPECT_EQ(errField(ERR_FLD_DETAIL), detail);
    }
    // Address reuse takes listening handles.
    EXPECT_EQ(NiSetSO_ReuseAddr(listener, 1), 0);
    EXPECT_EQ(NiGetSO_ReuseAddr(listener, &flag), 0);
    EXPECT_EQ(flag, 1);
}

// A datagram entry on an unbound UDP socket of the given family.
NITAB* datagramEntry(int family) {
    // Builds the handle by hand: a table entry first, then a raw socket placed in it, then the
    // unconnected datagram state. The caller owns the entry and releases it with NiICloseHandle.
    NITAB* h = nullptr;
    if (NiICreateHandle(&h, NI_HDL_CONN, &tf) != 0) return nullptr;
    h->con.mSocket = {::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0), family, SI_SOCK_DGRAM, 0};
    NiISetStat(h, NI_DG_UNCONNECTED, u"test");
    return h;
}

TEST_F(SocketOptions, MulticastOfDatagramHandles) {
    NITAB* dg = datagramEntry(AF_INET);
    ASSERT_NE(dg, nullptr);
    const NI_HDL h = dg->mHdl;
    // Only the low byte of the hop count survives: 0x105 is 261, and 261 - 256 leaves the 5
    // expected below.
    EXPECT_EQ(NiSetIP_MulticastTTL(h, 0x105), 0);
    int hops = 0;
    EXPECT_EQ(NiGetIP_MulticastTTL(h, &hops), 0);
    EXPECT_EQ(hops, 5);
    EXPECT_EQ(hops, sysOpt(dg->con.mSocket.socketNo, IPPROTO_IP, IP_MULTICAST_TTL));
    NI_NODEADDR iface{};
    EXPECT_EQ(NiGetIP_MulticastIF(h, &iface), 0);
    const NI_NODEADDR any4 = NI_ADDR_ANY_I4_INIT, loop4 = NI_ADDR_LOCAL_I4_INIT;
    // A fresh socket has no multicast interface chosen, which reads back as the IPv4 any address.
    // The whole structure is compared, so its prefix bytes must match too.
    EXPECT_EQ(std::memcmp(&iface, &any4, sizeof iface), 0);
    EXPECT_EQ(NiSetIP_MulticastIF(h, loop4), 0);
    EXPECT_EQ(NiGetIP_MulticastIF(h, &iface), 0);
    EXPECT_EQ(std::memcmp(&iface, &loop4, sizeof iface), 0);
    // Address reuse on a datagram handle: SO_REUSEADDR, never SO_REUSEPORT.
    EXPECT_EQ(NiSetSO_ReuseAddr(h, 1), 0);
    EXPECT_EQ(sysOpt(dg->con.mSocket.socketNo, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(sysOpt(dg->con.mSocket.socketNo, SOL_SOCKET, SO_REUSEPORT), 0);
    // Closing ends the use of both dg and h, so this comes after the last look at the descriptor.
    EXPECT_EQ(NiICloseHandle(dg, 0, 0), 0);

    // An IPv6 socket has no IPv4 multicast interface: refused before any system call.
    NITAB* dg6 = datagramEntry(AF_INET6);
    ASSERT_NE(dg6, nullptr);
    // Preloaded with loopback so that the comparison below proves the refused getter still
    // overwrites its output with the any address.
    iface = loop4;
    EXPECT_EQ(NiGetIP_MulticastIF(dg6->mHdl, &iface), NIEINVAL);
    EXPECT_EQ(std::memcmp(&iface, &any4, sizeof iface), 0);
    EXPECT_EQ(NiSetIP_MulticastIF(dg6->mHdl, loop4), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiSetIP_MulticastIF: parameter invalid (socket family != AF_INET)");
    EXPECT_EQ(NiICloseHandle(dg6, 0, 0), 0);
}

}  // namespace
