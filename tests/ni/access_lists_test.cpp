// Accept list and per-peer trace list: limits by peer class, slot reuse, the
// full list, and the trace masks' set and clear rules.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ni/access_lists.h"
#include "ni/ni_fixture.h"
#include "ni/nip.h"
#include "support/temp_dir.h"

namespace {

using ni_test::errField;

// An IPv4-mapped address (documentation ranges; this host may own one of 192.0.2.0/24).
NI_NODEADDR v4(unsigned a, unsigned b, unsigned c, unsigned d) {
    NI_NODEADDR x{};
    x.addr[10] = x.addr[11] = 0xFF;
    x.addr[12] = static_cast<unsigned char>(a);
    x.addr[13] = static_cast<unsigned char>(b);
    x.addr[14] = static_cast<unsigned char>(c);
    x.addr[15] = static_cast<unsigned char>(d);
    return x;
}

// Builds a mask for the IPv4 part of a mapped address, so the first 12 bytes stay all ones. For 20
// bits, 12 host bits remain: byte 15 becomes 0 and byte 14 becomes 0xF0.
NI_NODEADDR prefix(int bits) {
    NI_NODEADDR m{};
    for (int i = 0; i < 16; ++i) m.addr[i] = 0xFF;
    int hostBits = 32 - bits;
    for (int i = 15; hostBits > 0; --i, hostBits -= 8)
        m.addr[i] = hostBits >= 8 ? 0 : static_cast<unsigned char>(0xFF << hostBits);
    return m;
}

class NiAclTest : public ni_test::NiTest {
protected:
    void TearDown() override {
        // The accept list and the trace list are not tied to a handle and would outlive the test.
        // Both results are ignored, since releasing or clearing fails when a test left nothing to
        // undo.
        NiAlRelease();
        // A zero mask makes every address match, so this pair removes all trace entries.
        NI_NODEADDR all{};
        NiClearTraceForPeer(&all, &all);
        // A test may have closed some of these handles already. Only those whose number still
        // leads to the same entry are closed here.
        for (NITAB* h : handles)
            if (NiIHdlToEntry(h->mHdl) == h) NiICloseHandle(h, 0, 0);
        NiTest::TearDown();
    }
    // An accepted handle from `peer`, run through the admission check.
    NITAB* accept(const NI_NODEADDR& peer, bool* admitted) {
        // No socket is involved: the peer address is written into a fresh handle and the state is
        // set to accepted, so the check sees any peer a test wants. A refused handle is closed at
        // once, an admitted one stays open until TearDown.
        NITAB* h = nullptr;
        EXPECT_EQ(NiICreateHandle(&h, NI_HDL_CONN, &tf), 0);
        h->con.mPeerAddr = peer;
        NiISetStat(h, NI_ACCEPTED, u"test");
        *admitted = NiIAlCheckAccept(h) == 1;
        if (!*admitted) {
            NiICloseHandle(h, 0, 0);
            return nullptr;
        }
        handles.push_back(h);
        return h;
    }
    // The admitted handle is dropped but not closed. Its connection keeps counting against the
    // peer's limit, and the tests below rely on that.
    bool admit(const NI_NODEADDR& peer) {
        bool ok;
        accept(peer, &ok);
        return ok;
    }
    std::vector<NITAB*> handles;
};

TEST_F(NiAclTest, InitChecksAndCalls) {
    // The rules are: size at least 10, each maximum at least 1, and suspicious <= unknown <=
    // friendly. Some rows break two of them, so the order of the checks matters: 0/3/0 must name
    // the unknown maximum, not the suspicious one.
    struct Case {
        uint32_t size;
        uint16_t unk, fri, sus;
        const char* detail;
    } cases[] = {
        {9, 3, 3, 3, "NiAlInit: parameter invalid (addrListSize < 10)"},
        {10, 0, 3, 0, "NiAlInit: parameter invalid (maxUnknownConns < 1)"},
        {10, 3, 0, 3, "NiAlInit: parameter invalid (maxFriendlyConns < 1)"},
        {10, 3, 3, 0, "NiAlInit: parameter invalid (maxSuspiciousConns < 1)"},
        {10, 3, 5, 5, "NiAlInit: parameter invalid (maxSuspiciousConns > maxUnknownConns)"},
        {10, 3, 2, 1, "NiAlInit: parameter invalid (maxUnknownConns > maxFriendlyConns)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NiAlInit(c.size, c.unk, c.fri, c.sus), NIEINVAL) << c.detail;
        EXPECT_EQ(errField(ERR_FLD_DETAIL), c.detail);
    }
    EXPECT_EQ(NiAlRelease(), NIECALL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiAlRelease: accept list not initialized");
    ASSERT_EQ(NiAlInit(10, 3, 4, 2), 0) << "the mutex was released on every refusal";
    // A second init is refused while the list exists; it neither resizes nor resets it.
    EXPECT_EQ(NiAlInit(10, 3, 4, 2), NIECALL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiAlInit: accept list already initialized");
    EXPECT_NE(body().find("accept list initialized (size=10; max conns: 3/4/2)"), std::string::npos);
}

TEST_F(NiAclTest, LimitsByClass) {
    // The limits are 2 connections for an unknown peer, 3 for a friendly one and 1 for a
    // suspicious one.
    ASSERT_EQ(NiAlInit(10, 2, 3, 1), 0);
    NI_NODEADDR a = v4(198, 51, 100, 1), b = v4(198, 51, 100, 2), c = v4(198, 51, 100, 3),
                d = v4(203, 0, 113, 50);
    bool ok;
    NITAB* first = accept(a, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(first->con.mAlCounted, 1);
    EXPECT_TRUE(admit(a));
    EXPECT_FALSE(admit(a)) << "third connection of an unknown peer";
    EXPECT_NE(body().find("connection rejected (unknown peer"), std::string::npos);
    // Closing a counted handle frees its place. Peer a goes from 2 to 1 and back to 2 with the
    // next admission, the count read from the list below.
    NiICloseHandle(first, 0, 0);
    EXPECT_TRUE(admit(a)) << "after one closed";

    // Invader refused with no connection; friendly before its first connection.
    ASSERT_EQ(NiAlChangeType2(&b, NI_AL_TYPE_INVADER, 1), 0) << errField(ERR_FLD_DETAIL);
    EXPECT_FALSE(admit(b));
    ASSERT_EQ(NiAlChangeType2(&c, NI_AL_TYPE_FRIENDLY, 1), 0);
    // Three connections pass where an unknown peer would stop at two, and the fourth is refused.
    EXPECT_TRUE(admit(c));
    EXPECT_TRUE(admit(c));
    EXPECT_TRUE(admit(c));
    EXPECT_FALSE(admit(c));
    // Suspicious by handle: the handle's connection is given back.
    bool okd;
    NITAB* hd = accept(d, &okd);
    ASSERT_TRUE(okd);
    // Changing the class through a handle takes that handle out of the count while it stays open.
    // The peer is then at 0 of 1, so one more connection fits and the next doesn't.
    ASSERT_EQ(NiAlChangeType(hd->mHdl, NI_AL_TYPE_SUSPICIOUS), 0);
    EXPECT_EQ(hd->con.mAlCounted, 0);
    EXPECT_TRUE(admit(d));
    EXPECT_FALSE(admit(d));
    EXPECT_EQ(NiAlChangeType(hd->mHdl, 7), NIEINVAL);

    NI_NODEADDR* addrs = nullptr;
    unsigned char* types = nullptr;
    uint16_t* counts = nullptr;
    uint32_t n = 0;
    // The call allocates three parallel arrays, where index i is the same peer in each, and the
    // caller must free all three.
    ASSERT_EQ(NiAlGetList(&addrs, &types, &counts, &n), 0);
    // The entries appear in the order in which the peers were first seen: a, b, c, d. The invader
    // has one too, although it never had a connection.
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(std::memcmp(&addrs[0], &a, 16), 0);
    EXPECT_EQ(std::memcmp(&addrs[3], &d, 16), 0);
    EXPECT_EQ(types[1], NI_AL_TYPE_INVADER);
    EXPECT_EQ(types[2], NI_AL_TYPE_FRIENDLY);
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[2], 3);
    // Peer d has two open handles but counts 1, because the handle used for the class change was
    // given back.
    EXPECT_EQ(counts[3], 1);
    std::free(addrs);
    std::free(types);
    std::free(counts);

    // This host's own address can't be given a class.
    NI_NODEADDR local = NI_ADDR_LOCAL_I4_INIT;
    EXPECT_EQ(NiAlChangeType2(&local, NI_AL_TYPE_FRIENDLY, 1), NIEINVAL);
    EXPECT_EQ(NiAlChangeType2(nullptr, NI_AL_TYPE_FRIENDLY, 1), NIEINVAL);
}

TEST_F(NiAclTest, FullListReusesIdleFriendlySlotsAndRefusesOthers) {
    ASSERT_EQ(NiAlInit(10, 1, 1, 1), 0);
    // Nine unknown peers with one open connection each take nine of the ten slots, and none of
    // those can be reused while its connection lives.
    for (unsigned i = 0; i < 9; ++i) ASSERT_TRUE(admit(v4(198, 51, 100, 10 + i)));
    // The last slot: a friendly peer without connections.
    NI_NODEADDR f = v4(198, 51, 100, 99);
    // Setting a class takes a slot even without a connection, which fills the list.
    ASSERT_EQ(NiAlChangeType2(&f, NI_AL_TYPE_FRIENDLY, 1), 0);
    EXPECT_NE(body().find("last free accept list entry in use (10)"), std::string::npos);
    NI_NODEADDR newcomer = v4(203, 0, 113, 1);
    EXPECT_TRUE(admit(newcomer)) << "the idle friendly slot is reused";
    // Now every slot is unknown and busy: a new peer finds no slot and is refused.
    EXPECT_FALSE(admit(v4(203, 0, 113, 2)));
    EXPECT_NE(body().find("no free slot found (max=10)"), std::string::npos);
    EXPECT_NE(body().find("connection rejected (no free slot for peer"), std::string::npos);
}

TEST_F(NiAclTest, TracePeerList) {
    NI_NODEADDR a = v4(192, 0, 2, 1);
    NI_NODEADDR n16 = v4(192, 0, 0, 0), m16 = prefix(16);
    // A null mask stands for the single address.
    ASSERT_EQ(NiSetTraceForPeer(&a, nullptr), 0);
    ASSERT_EQ(NiSetTraceForPeer(&n16, &m16), 0);
    NI_NODEADDR list[8], masks[8];
    uint32_t found = 0;
    ASSERT_EQ(NiGetTraceForPeerList(list, masks, 8, &found), 0);
    EXPECT_EQ(found, 2u);

    // Clearing rules: the network removes both; the address alone only itself;
    // a wider network both; a narrower one containing A only A's entry.
    struct Case {
        NI_NODEADDR addr;
        int bits;  // 0: no mask
        uint32_t left;
    } cases[] = {{n16, 16, 0}, {a, 0, 1}, {v4(192, 0, 0, 0), 8, 0}, {v4(192, 0, 2, 0), 24, 1}};
    for (const Case& c : cases) {
        ASSERT_EQ(NiSetTraceForPeer(&a, nullptr), 0);
        ASSERT_EQ(NiSetTraceForPeer(&n16, &m16), 0);
        // For 0 bits this mask is built but not passed; the call gets null and clears just the one
        // address.
        NI_NODEADDR m = prefix(c.bits);
        ASSERT_EQ(NiClearTraceForPeer(&c.addr, c.bits ? &m : nullptr), 0);
        NiGetTraceForPeerList(list, masks, 8, &found);
        EXPECT_EQ(found, c.left) << c.bits;
        NI_NODEADDR all{};
        NiClearTraceForPeer(&all, &all);
    }
    NI_NODEADDR all{};
    // Clearing an empty list is an error, which is why the clean-up calls ignore their result.
    EXPECT_EQ(NiClearTraceForPeer(&all, &all), NIEINVAL) << "no occupied slots";

    // Five entries fill the trace list, and the sixth is refused instead of replacing an older
    // one.
    for (unsigned i = 0; i < 5; ++i) {
        NI_NODEADDR x = v4(192, 0, 2, 20 + i);
        ASSERT_EQ(NiSetTraceForPeer(&x, nullptr), 0);
    }
    EXPECT_EQ(NiSetTraceForPeer(&a, nullptr), NIETOO_SMALL);
    // `found` is the number of entries in use, not the number copied: it is 5 although only two
    // fit. Don't use it as the bound for reading the arrays.
    NiGetTraceForPeerList(list, masks, 2, &found);
    EXPECT_EQ(found, 5u);

    // A matching peer's handle is traced.
    NITAB* h = nullptr;
    ASSERT_EQ(NiICreateHandle(&h, NI_HDL_CONN, &tf), 0);
    handles.push_back(h);
    // The peer address is passed in directly, so the match is tested without a connection. It is
    // the second entry from the short read just above.
    NiICheckPeerAddr(h, &list[1]);
    EXPECT_EQ(h->mTrace, 1);
    EXPECT_NE(body().find("peer of hdl " + std::to_string(h->mHdl) + " matches trace mask"),
              std::string::npos);
}

// ---- real accepts from a second network namespace

// Whether this process may make network namespaces (root with CAP_NET_ADMIN).
bool canRunIpNamespaces() {
    if (::geteuid() != 0 || std::system("command -v ip >/dev/null 2>&1") != 0) return false;
    // unshare moves the calling process into a new namespace, so it is tried in a child and the
    // test runner keeps its own network. A child killed by a signal counts as "no".
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

using ni_test::childCheck;
using ni_test::shell;

// A client process in the peer namespace: "c SRC PORT" connects from SRC and
// answers with the connection's index, "x N" closes connection N.
struct PeerClient {
    FILE* to = nullptr;
    FILE* from = nullptr;
    pid_t pid = -1;
    explicit PeerClient(const std::string& ns) {
        int in[2], out[2];
        // If a pipe can't be made, both streams stay null and pid stays -1, values the destructor
        // skips.
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close_range(3, ~0U, 0);  // the test runner's pipes must see this process end
            // The sockets are kept in a list because Python would close them once nothing refers
            // to them. The answers are flushed since output to a pipe is buffered, and say() would
            // otherwise wait for ever.
            const char* script =
                "import socket,sys\n"
                "conns=[]\n"
                "for line in sys.stdin:\n"
                "  op,a,b=line.split()\n"
                "  if op=='c':\n"
                "    s=socket.socket(); s.bind((a,0)); s.connect(('198.51.100.1',int(b))); conns.append(s)\n"
                "    print(len(conns)-1, flush=True)\n"
                "  else:\n"
                "    conns[int(a)].close(); print('closed', flush=True)\n";
            ::execlp("ip", "ip", "netns", "exec", ns.c_str(), "python3", "-c", script,
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The child's pipe ends are closed in this process by now. If the write end of the answers
        // stayed open here, a dead client would never show as end of file.
        to = ::fdopen(in[1], "w");
        from = ::fdopen(out[0], "r");
    }
    // Waits for the answer, so on return the client's connect has completed. The result keeps its
    // newline, and an empty string means the client is gone.
    std::string say(const std::string& line) {
        std::fprintf(to, "%s\n", line.c_str());
        std::fflush(to);
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, from) == nullptr) return "";
        return buf;
    }
    // The command pipe is closed first: end of input ends the script's loop, and only then can
    // waitpid return.
    ~PeerClient() {
        if (to != nullptr) std::fclose(to);
        if (from != nullptr) std::fclose(from);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

// Runs in the death test's own process, which made its own fixture folder
// own_dir: removed here, since _exit runs no destructor.
void acceptsFromPeerNamespace(const std::string& own_dir) {
    // The process id in the name keeps parallel runs apart, since named namespaces are visible
    // across the whole machine.
    std::string ns = "nisel-acl-" + std::to_string(::getpid());
    ::alarm(200);  // a backstop against a hang: set-ups took minutes on a loaded machine
    if (::unshare(CLONE_NEWNET) != 0) {
        vuntest::RemoveTree(own_dir);
        ::_exit(2);
    }
    // A veth pair links the two namespaces: vS here has address .1, vP on the far side has .2, .3
    // and .4. One client process can thus appear as three peers. The first failing command stops
    // the chain.
    bool up = shell("ip link set lo up") && shell("ip netns add " + ns) &&
              shell("ip link add vS type veth peer name vP netns " + ns) &&
              shell("ip addr add 198.51.100.1/24 dev vS && ip link set vS up") &&
              shell("ip netns exec " + ns +
                    " sh -c 'ip link set lo up && ip link set vP up && ip addr add 198.51.100.2/24 dev vP && "
                    "ip addr add 198.51.100.3/24 dev vP && ip addr add 198.51.100.4/24 dev vP'");
    childCheck(up, "namespace set-up");
    NITAB* l = nullptr;
    NI_NODEADDR own = v4(198, 51, 100, 1);
    uint16_t port = 0;
    childCheck(NiIListen(&own, &port, NI_PROTO_FAM_IPv4, 0, 8, &l, 0) == 0, "listen");
    // NiIListen returns the port in network order. It is converted for the client's text but used
    // unchanged for the local connects below.
    std::string p = std::to_string(ntohs(port));
    childCheck(NiAlInit(10, 2, 3, 1) == 0, "init");
    PeerClient peer(ns);
    auto acceptOne = [&](const std::string& src, NITAB** out) {
        std::fprintf(stderr, "connect %s: %s", src.c_str(), peer.say("c " + src + " " + p).c_str());
        *out = nullptr;
        // A refused peer isn't reported to the caller. The accept goes on waiting, so every
        // refusal here shows as NIETIMEOUT after three seconds.
        return NiIAccept(l, 3000, &tf, out);
    };
    NITAB *h1, *h2, *h3;
    childCheck(acceptOne("198.51.100.2", &h1) == 0 && h1->con.mAlCounted == 1, "first of unknown peer");
    childCheck(acceptOne("198.51.100.2", &h2) == 0, "second of unknown peer");
    childCheck(acceptOne("198.51.100.2", &h3) == NIETIMEOUT, "third of unknown peer refused");
    // Leaves h2 as the only counted connection from .2, so the next one fits the limit of 2 again.
    NiICloseHandle(h1, 0, 0);
    childCheck(acceptOne("198.51.100.2", &h3) == 0, "admitted after one closed");

    NI_NODEADDR invader = v4(198, 51, 100, 3), friendly = v4(198, 51, 100, 4);
    childCheck(NiAlChangeType2(&invader, NI_AL_TYPE_INVADER, 1) == 0, "invader set");
    childCheck(acceptOne("198.51.100.3", &h1) == NIETIMEOUT, "invader refused at 0 connections");
    childCheck(NiAlChangeType2(&friendly, NI_AL_TYPE_FRIENDLY, 1) == 0, "friendly set");
    childCheck(NiSetTraceForPeer(&friendly, nullptr) == 0, "trace peer set");
    childCheck(acceptOne("198.51.100.4", &h1) == 0 && h1->mTrace == 1, "friendly traced");
    // h1 is overwritten, but the earlier handle stays open and counted. The friendly peer thus
    // reaches 3, and its fourth connection is refused.
    childCheck(acceptOne("198.51.100.4", &h1) == 0, "friendly 2");
    childCheck(acceptOne("198.51.100.4", &h1) == 0, "friendly 3 beyond the unknown maximum");
    childCheck(acceptOne("198.51.100.4", &h1) == NIETIMEOUT, "friendly 4 refused");

    // Connections from this host's own address are never counted.
    for (int i = 0; i < 3; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0xC6336401);  // 198.51.100.1
        a.sin_port = port;
        childCheck(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "local connect");
        NITAB* h = nullptr;
        childCheck(NiIAccept(l, 3000, &tf, &h) == 0 && h->con.mAlCounted == 0,
                   "local peer admitted uncounted");
    }
    // Done by hand because _exit skips the destructor of `peer`. The client has to end before its
    // namespace is deleted.
    std::fclose(peer.to);
    peer.to = nullptr;
    ::waitpid(peer.pid, nullptr, 0);
    peer.pid = -1;
    shell("ip netns del " + ns);
    vuntest::RemoveTree(own_dir);
    ::_exit(ni_test::childFailures == 0 ? 0 : 1);
}

TEST_F(NiAclTest, RealAcceptsFromASecondNamespace) {
    if (!canRunIpNamespaces()) GTEST_SKIP() << "needs root with CAP_NET_ADMIN and iproute2";
    // In this style the child starts the test binary afresh and runs the fixture's SetUp itself,
    // so dir.path() below is evaluated there and names the child's own folder. The namespace
    // change stays in that child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(acceptsFromPeerNamespace(dir.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
