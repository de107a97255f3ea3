// NI select sets: creation, handle kinds, waits on real sockets above 1024,
// the buffered layer's hooks through a fake, recalls, and stale handles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "ni/buf/nibuf_internal.h"
#include "ni/ni_fixture.h"
#include "ni/nisel.h"
#include "ni/sisel_support.h"

namespace {

using ni_test::A;
using sisel_test::Lift;

// Each test works on at most one set of the fixture, held in set, plus the handles it creates;
// peers keeps the far ends of the socket pairs. NiSelBufTest derives from this class and changes
// nothing but the hook table and the kind of handle.
class NiSelTest : public ni_test::NiTest {
protected:
    void SetUp() override {
        // The limit is raised before the base fixture starts, because the tests work with
        // descriptor numbers above 1024; SelectTypeSetWaits asserts that it really got such a
        // number.
        sisel_test::RaiseFdLimit();
        NiTest::SetUp();
        // The hook table is a global. Putting the defaults back here and in TearDown keeps a fake
        // table from one test out of the next.
        niBufSelHooks = niBufSelDefaultHooks;
    }
    void TearDown() override {
        // The set goes first, while the handles and the hook table it worked with are still in
        // place, so any hook call made during the destruction meets the table the test used. The
        // base class's TearDown runs last.
        if (set != nullptr) NiSelDestroySet(&set);
        niBufSelHooks = niBufSelDefaultHooks;
        for (int fd : peers) ::close(fd);
        NiTest::TearDown();
    }
    // The cast gives the tests the internals they assert on: the socket set in spec, the entries,
    // the two lists and the iteration position. It holds only while set points to a set made by
    // the NiSelNewSet functions.
    NISEL_IMPL* impl() { return static_cast<NISEL_IMPL*>(set); }

    // A connected handle over a UNIX-domain pair; the peer end is returned.
    NITAB* plain(int* peer, bool tcp = false) {
        // UNIX-domain pairs are the default. Tests that need TCP behaviour, such as out-of-band
        // data or a reset, ask for tcp.
        auto p = tcp ? sisel_test::TcpPair() : sisel_test::UnixPair();
        NITAB* h = nullptr;
        EXPECT_EQ(NiICreateHandle(&h, NI_HDL_CONN, &tf), 0);
        h->con.mSocket = p->member;
        NiISetStat(h, NI_CONNECTED, u"test");
        // Ownership moves out of the pair here: the handle now holds the member descriptor and
        // peers the other one. With both numbers in the pair set to -1, each descriptor has a
        // single owner.
        p->member.socketNo = -1;
        *peer = p->peer;
        p->peer = -1;
        peers.push_back(*peer);
        return h;
    }

    // A listen handle on loopback TCP and a UNIX-domain path; the TCP port is returned.
    NITAB* listener(uint16_t* port) {
        NITAB* h = nullptr;
        EXPECT_EQ(NiICreateHandle(&h, NI_HDL_LISTEN, &tf), 0);
        int t = Lift(::socket(AF_INET, SOCK_STREAM, 0));
        // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back.
        // Tests running side by side therefore do not compete for a port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(t, 4), 0);
        ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
        *port = ntohs(a.sin_port);
        int u = Lift(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un ua{};
        ua.sun_family = AF_UNIX;
        // The descriptor number of the TCP socket makes the path distinct among listeners that are
        // open at the same time.
        std::string path = dir.File("l" + std::to_string(t));
        std::snprintf(ua.sun_path, sizeof ua.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
        EXPECT_EQ(::listen(u, 4), 0);
        h->lis.mIPSocket = {t, AF_INET, SOCK_STREAM, 0};
        h->lis.mUDSocket = {u, AF_UNIX, SOCK_STREAM, 0};
        NiISetStat(h, NI_LISTEN, u"test");
        return h;
    }

    // Moves the handle's socket onto the descriptor a closed handle had, as the
    // kernel's newest-first reuse often does by itself.
    void onDescriptor(NITAB* h, int fd) {
        // If the kernel already handed out this number there is nothing to move. Going on would be
        // wrong: dup2 of a descriptor onto itself does nothing, and the close after it would then
        // shut the handle's only socket.
        if (h->con.mSocket.socketNo == fd) return;
        // A fatal assertion leaves only this helper, not the test, which is why the callers wrap
        // the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(::dup2(h->con.mSocket.socketNo, fd), fd);
        ::close(h->con.mSocket.socketNo);
        h->con.mSocket.socketNo = fd;
    }

    // The size counts positions, not handles. A listen handle takes two of them, so a listener
    // with four plain handles needs six.
    void newSet(int size = 64) { ASSERT_EQ(NiSelNewSet2(&set, size), 0); }

    // A new set with a member (data) closed behind its back, and the next
    // connection: another handle on the closed member's descriptor.
    struct Reused {
        NITAB* closed;  // the closed member's entry
        // Both numbers are saved before the close. The next connection can get the same table
        // entry, and closed->mHdl then shows the new handle's number instead of the old one.
        int closedHdl, fd;
        NITAB* next;
        int nextPeer;
    };
    void closeAndReuse(const void* data, Reused* r) {
        newSet();
        int pa;
        r->closed = plain(&pa);
        r->closedHdl = r->closed->mHdl;
        r->fd = r->closed->con.mSocket.socketNo;
        ASSERT_EQ(NiSelSet(set, r->closedHdl, NI_READ, data), 0);
        // The set is not told about the close, so it still has a position for the old handle. That
        // stale position is what the callers test.
        ASSERT_EQ(NiICloseHandle(r->closed, 0, 0), 0);
        r->next = plain(&r->nextPeer);
        ASSERT_NO_FATAL_FAILURE(onDescriptor(r->next, r->fd));
        // The callers depend on this: entry and descriptor may both be reused, and the handle
        // number is then all that tells the old member from the new one.
        ASSERT_NE(r->next->mHdl, r->closedHdl);
    }

    struct Ready {
        int hdl;
        unsigned char r, w, c;
        const void* data;
    };
    // Takes every ready handle of the last wait by calling NiSelNext until it gives -1. This uses
    // up the set's iteration, so a second drain without a new wait is no way to see the same
    // results again. An empty vector means that nothing was ready.
    std::vector<Ready> drain() {
        std::vector<Ready> out;
        for (;;) {
            Ready x{-1, 0, 0, 0, nullptr};
            x.hdl = NiSelNext(set, &x.r, &x.w, &x.c, &x.data);
            if (x.hdl == -1) return out;
            out.push_back(x);
        }
    }

    NISEL* set = nullptr;
    // Closed in TearDown. A test that closes a peer itself must also erase it here, or the number
    // would be closed a second time, perhaps after the kernel gave it to another socket.
    std::vector<int> peers;
};

// The text must not be empty: a send of 0 bytes returns 0 and fails the assertion.
void put(int fd, const char* text = "x") { ASSERT_GT(::send(fd, text, std::strlen(text), 0), 0); }

TEST_F(NiSelTest, CreationArguments) {
    // The pointer starts out non-null so that the checks below prove that a refused call sets it
    // to null rather than leaving it alone.
    NISEL* s = reinterpret_cast<NISEL*>(0x1);
    EXPECT_EQ(NiSelNewSet2(&s, -1), NIEINVAL);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(NiSelNewSet2(&s, 32769), NIEINVAL);
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(ni_test::errField(ERR_FLD_DETAIL).find("param maxSockets invalid (32769)"), std::string::npos)
        << ni_test::errField(ERR_FLD_DETAIL);
    // Sizes 0 and 1 are accepted but raised to 2, the number of positions one listen handle needs.
    for (int size : {0, 1}) {
        ASSERT_EQ(NiSelNewSet2(&s, size), 0);
        EXPECT_EQ(s->getMaxSockNo(), 2u);
        EXPECT_EQ(NiSelDestroySet(&s), 0);
        EXPECT_EQ(s, nullptr);
    }
    // The type is passed by pointer. Value 3 is outside the known types and refused, while 1 gives
    // the select type, as the name check shows.
    unsigned char three = 3, one = 1;
    EXPECT_EQ(NiSelNewSet3(&s, 10, &three), NIEINVAL);
    ASSERT_EQ(NiSelNewSet3(&s, 10, &one), 0);
    EXPECT_EQ(A(NiSelGetSelTypeNameString(s)), "SISEL_SELECT");
    NiSelDestroySet(&s);
    EXPECT_EQ(NiSelNewSet2(nullptr, 4), NIEINVAL);
    // The two null cases differ: a pointer to a null set is fine and gives 0, while a null pointer
    // in place of it is refused.
    EXPECT_EQ(NiSelDestroySet(&s), 0) << "a NULL set pointer";
    EXPECT_EQ(NiSelDestroySet(nullptr), NIEINVAL);
    ErrClear();
    // The return value 0 is also what a set without errors gives. The refusal shows only in the
    // error information, so that is cleared before the call and read after it.
    EXPECT_EQ(NiSelGetError(nullptr), 0);
    EXPECT_EQ(ni_test::errField(ERR_FLD_RC), "-8");
    EXPECT_EQ(NiSelGetSelTypeNameString(nullptr), nullptr);
}

// Each refused argument: the code, the detail in the error information and a
// warning with its location; the handle -1 gives a plain level-2 line instead.
TEST_F(NiSelTest, ArgumentFailures) {
    newSet(4);
    int peer;
    const int hdl = plain(&peer)->mHdl;
    // One past the only handle this test creates, expected to be refused as an invalid number.
    const std::string bad = std::to_string(hdl + 1);
    // The rows hold plain function pointers, and only lambdas without captures convert to those.
    // Statics can be used in them without a capture. They are assigned below and not initialised
    // here, since an initialiser would run just once even if the test is repeated in one process.
    static NISEL* s;
    static int h;
    s = set;
    h = hdl;
    struct Row {
        std::string detail;
        int result;
        int (*call)();
    };
    // The result differs by function: most give NIEINVAL, NiSelNext gives -1 as it does at the end
    // of an iteration, and calls without an error code count as 0. The NiSelIsMember row with a
    // bad handle passes a null set too and still expects the handle text, which fixes the order:
    // handle first, then set.
    const Row rows[] = {
        {"NiSelNewSet3: parameter invalid (pNewSelSet == NULL)", NIEINVAL,
         [] { return NiSelNewSet3(nullptr, 4, nullptr); }},
        {"NiSelNewSet3: parameter invalid (maxSockets < 0)", NIEINVAL,
         [] {
             NISEL* n = nullptr;
             return NiSelNewSet3(&n, -1, nullptr);
         }},
        {"NiSelNewSet3: parameter invalid (pImpl != NULL && *pImpl != SISEL_IMPL::POLL && *pImpl != "
         "SISEL_IMPL::SELECT && *pImpl != SISEL_IMPL::F_CONN)",
         NIEINVAL,
         [] {
             NISEL* n = nullptr;
             unsigned char three = 3;
             return NiSelNewSet3(&n, 4, &three);
         }},
        {"NiSelNewSet2: parameter invalid (pNewSelSet == NULL)", NIEINVAL,
         [] { return NiSelNewSet2(nullptr, 4); }},
        {"NiSelNewSet2: parameter invalid (maxSockets < 0)", NIEINVAL,
         [] {
             NISEL* n = nullptr;
             return NiSelNewSet2(&n, -1);
         }},
        {"NiSelDestroySet: parameter invalid (pSelSet == NULL)", NIEINVAL,
         [] { return NiSelDestroySet(nullptr); }},
        {"NiSelSet: parameter invalid (pSet == NULL)", NIEINVAL,
         [] { return NiSelSet(nullptr, h, NI_READ, nullptr); }},
        {"NiSelSet: invalid hdl " + bad, NIEINVAL, [] { return NiSelSet(s, h + 1, NI_READ, nullptr); }},
        {"NiSelClear: parameter invalid (pSet == NULL)", NIEINVAL,
         [] { return NiSelClear(nullptr, h, NI_READ); }},
        {"NiSelClear: invalid hdl " + bad, NIEINVAL, [] { return NiSelClear(s, h + 1, NI_READ); }},
        {"NiSelClearSet: parameter invalid (pSet == NULL)", NIEINVAL, [] { return NiSelClearSet(nullptr); }},
        {"NiSelSelect: parameter invalid (pSet == NULL)", NIEINVAL, [] { return NiSelSelect(nullptr, 0); }},
        {"NiSelNext: parameter invalid (pSet == NULL)", -1,
         [] {
             unsigned char r = 0;
             return NiSelNext(nullptr, &r, nullptr, nullptr, nullptr);
         }},
        {"NiSelIsMember: parameter invalid (pSet == NULL)", NIEINVAL,
         [] { return NiSelIsMember(nullptr, h); }},
        {"NiSelIsMember: invalid hdl " + bad, NIEINVAL, [] { return NiSelIsMember(nullptr, h + 1); }},
        {"NiSelGetError: parameter invalid (pSet == NULL)", 0, [] { return NiSelGetError(nullptr); }},
        {"NiSelGetSelTypeNameString: parameter invalid (pSet == NULL)", 0,
         [] { return NiSelGetSelTypeNameString(nullptr) == nullptr ? 0 : 1; }},
        {"NiSelDump: parameter invalid (pSet == NULL)", 0,
         [] {
             NiSelDump(nullptr, stderr);
             return 0;
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.detail);
        // Marks the end of the trace so far, so the search below sees only what this call wrote
        // and not the similar lines of earlier rows.
        size_t from = body().size();
        // Without this, a call that recorded nothing could pass on the fields left by the row
        // before it.
        ErrClear();
        EXPECT_EQ(r.call(), r.result);
        EXPECT_EQ(ni_test::errField(ERR_FLD_DETAIL), r.detail);
        EXPECT_EQ(ni_test::errField(ERR_FLD_RC), "-8");
        EXPECT_NE(body().substr(from).find("*** WARNING => " + r.detail + " [nixxsel"), std::string::npos)
            << body().substr(from);
    }
    // The handle -1: a plain line from level 2 on, no warning.
    for (int level : {2, 1}) {
        ct_level = level;
        size_t from = body().size();
        EXPECT_EQ(NiSelSet(set, -1, NI_READ, nullptr), NIEINVAL);
        EXPECT_EQ(ni_test::errField(ERR_FLD_DETAIL), "NiSelSet: invalid hdl -1");
        std::string t = body().substr(from);
        // Compares two truths: at level 2 the line must be there, at level 1 it must be missing.
        // The error information is filled in at both levels.
        EXPECT_EQ(t.find("NiSelSet: invalid hdl -1\n") != std::string::npos, level == 2) << t;
        EXPECT_EQ(t.find("WARNING"), std::string::npos) << t;
    }
    ct_level = 2;
}

// The first set is number 1 and the loop makes 255 more, numbers 2 to 256, each named differently
// from the first. Number 257 gets the first name again although that set is still alive, so a set
// name in a trace is not unique among live sets.
TEST_F(NiSelTest, The257thSetRepeatsTheFirstName) {
    NISEL* first = nullptr;
    ASSERT_EQ(NiSelNewSet2(&first, 2), 0);
    std::string name = A(static_cast<NISEL_IMPL*>(first)->mSetName);
    NISEL* s = nullptr;
    for (int i = 1; i < 256; ++i) {
        ASSERT_EQ(NiSelNewSet2(&s, 2), 0);
        EXPECT_NE(A(static_cast<NISEL_IMPL*>(s)->mSetName), name);
        NiSelDestroySet(&s);
    }
    ASSERT_EQ(NiSelNewSet2(&s, 2), 0);
    EXPECT_EQ(A(static_cast<NISEL_IMPL*>(s)->mSetName), name);
    NiSelDestroySet(&s);
    NiSelDestroySet(&first);
}

TEST_F(NiSelTest, KindsAndModes) {
    // Size 2 is chosen so that the listen handle alone fills the set and the next handle meets the
    // limit.
    newSet(2);
    uint16_t port;
    NITAB* l = listener(&port);
    int peer;
    NITAB* c = plain(&peer);
    EXPECT_EQ(NiSelSet(set, l->mHdl, NI_WRITE, nullptr), NIEINVAL);
    EXPECT_NE(ni_test::errField(ERR_FLD_DETAIL).find("invalid flags for listen hdl"), std::string::npos);
    EXPECT_EQ(NiSelSet(set, c->mHdl, NISEL::CONNECT, nullptr), NIEINVAL);
    EXPECT_NE(ni_test::errField(ERR_FLD_DETAIL).find("invalid flags for none listen hdl"), std::string::npos);

    // The listen handle takes both positions of the set.
    ASSERT_EQ(NiSelSet(set, l->mHdl, NISEL::CONNECT, nullptr), 0);
    EXPECT_EQ(impl()->mpEntries[0].hdl, l->mHdl);
    EXPECT_EQ(impl()->mpEntries[1].hdl, l->mHdl);
    unsigned char m = 0;
    ASSERT_EQ(set->getMode(l->mHdl, &m), 0);
    EXPECT_EQ(m, NISEL::CONNECT);
    // The set reports CONNECT for the handle, but the socket set below it knows only socket
    // events. An incoming connection makes a listening socket readable, hence the read flags on
    // both sockets.
    for (const SI_SOCK* s : {&l->lis.mIPSocket, &l->lis.mUDSocket}) {
        unsigned char sm = 0;
        ASSERT_EQ(impl()->spec->getMode(s, &sm), SI_OK);
        EXPECT_EQ(sm, SISEL::READ | SISEL::READ_PRI) << "both sockets wait for connections";
    }
    EXPECT_EQ(NiSelSet(set, c->mHdl, NI_READ, nullptr), NIEINVAL);
    EXPECT_NE(ni_test::errField(ERR_FLD_DETAIL).find("maxSockets reached (2)"), std::string::npos)
        << ni_test::errField(ERR_FLD_DETAIL);
    // Clearing the last mode removes the handle and frees both positions, which the plain handle
    // needs in the next block.
    EXPECT_EQ(NiSelClear(set, l->mHdl, NISEL::CONNECT), 0);
    EXPECT_EQ(NiSelIsMember(set, l->mHdl), 0) << "no mode left: taken out";

    // Plain handle: adding bits keeps the data pointer; clearing per mode.
    int d1 = 1, d2 = 2;
    ASSERT_EQ(NiSelSet(set, c->mHdl, NI_READ, &d1), 0);
    ASSERT_EQ(NiSelSet(set, c->mHdl, NI_WRITE, &d2), 0);
    ASSERT_EQ(set->getMode(c->mHdl, &m), 0);
    EXPECT_EQ(m, NI_READ | NI_WRITE);
    const void* d = nullptr;
    ASSERT_EQ(set->getData(c->mHdl, &d), 0);
    EXPECT_EQ(d, &d1);
    EXPECT_EQ(NiSelClear(set, c->mHdl, NI_WRITE), 0);
    ASSERT_EQ(set->getMode(c->mHdl, &m), 0);
    EXPECT_EQ(m, NI_READ);
    EXPECT_EQ(NiSelClear(set, c->mHdl, NI_READ), 0);
    EXPECT_EQ(NiSelIsMember(set, c->mHdl), 0);
    // NiSelClear accepts a valid handle that is not a member and returns 0. The set's own clear
    // method refuses the same case with NIEINVAL, see CallsOnAHandleNotInTheSet.
    EXPECT_EQ(NiSelClear(set, c->mHdl, NI_READ), 0) << "not a member";
    ASSERT_EQ(NiSelSet(set, c->mHdl, NI_READ | NI_WRITE, nullptr), 0);
    // 255 has every mode bit set, so it clears whatever modes the handle has and thereby removes
    // it. Later tests use it for that purpose.
    EXPECT_EQ(NiSelClear(set, c->mHdl, 255), 0);
    EXPECT_EQ(NiSelIsMember(set, c->mHdl), 0);

    // An invalid handle: the function refuses, the set's own query stays silent.
    ErrClear();
    EXPECT_EQ(set->isMember(c->mHdl + 1), 0);
    EXPECT_FALSE(ErrIsAInfo());
    // The function reports the bad handle by its return value, where the method above gives a
    // plain 0 that cannot be told from "not a member".
    EXPECT_EQ(NiSelIsMember(set, c->mHdl + 1), -8);
    EXPECT_EQ(NiSelClear(nullptr, c->mHdl, 1), NIEINVAL);
}

TEST_F(NiSelTest, WaitsOnRealSockets) {
    newSet();
    uint16_t port;
    NITAB* l = listener(&port);
    int pa, pb, pc, pt;
    NITAB* a = plain(&pa);
    NITAB* b = plain(&pb);
    NITAB* c = plain(&pc);
    NITAB* t = plain(&pt, true);
    // Each handle gets the address of its own variable as data, so a result paired with the wrong
    // position shows up as a wrong pointer.
    int da = 1, db = 2, dc = 3, dl = 4, dt = 5;
    ASSERT_EQ(NiSelSet(set, l->mHdl, NISEL::CONNECT, &dl), 0);
    ASSERT_EQ(NiSelSet(set, a->mHdl, NI_READ, &da), 0);
    ASSERT_EQ(NiSelSet(set, b->mHdl, NI_READ, &db), 0);
    ASSERT_EQ(NiSelSet(set, c->mHdl, NI_READ, &dc), 0);
    ASSERT_EQ(NiSelSet(set, t->mHdl, NI_READ, &dt), 0);

    // A time-out of 0 looks once and returns. Nothing has been sent yet, so no handle may be ready
    // and the iteration ends at its first step.
    EXPECT_EQ(NiSelSelect(set, 0), NIETIMEOUT);
    EXPECT_EQ(NiSelNext(set, nullptr, nullptr, nullptr, nullptr), -1);

    // Three handles come back in the reverse of the poll array's order.
    put(pa);
    put(pb);
    put(pc);
    ASSERT_EQ(NiSelSelect(set, 1000), 0);
    auto got = drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].hdl, c->mHdl);
    EXPECT_EQ(got[1].hdl, b->mHdl);
    EXPECT_EQ(got[2].hdl, a->mHdl);
    EXPECT_EQ(got[0].data, &dc);
    EXPECT_EQ(got[0].r, 1);
    // The bytes have to be read off after the checks: a socket stays readable while data is
    // pending, and a, b and c would turn up again in every later wait.
    char buf[8];
    ::recv(a->con.mSocket.socketNo, buf, 8, 0);
    ::recv(b->con.mSocket.socketNo, buf, 8, 0);
    ::recv(c->con.mSocket.socketNo, buf, 8, 0);

    // An incoming connection: connect 1, read 0.
    int cl = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    // The connect succeeds before anyone accepts, because the kernel completes it into the listen
    // backlog. The listener then stays ready until the accept below takes the connection.
    ASSERT_EQ(::connect(cl, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(NiSelSelect(set, 1000), 0);
    got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdl, l->mHdl);
    EXPECT_EQ(got[0].c, 1);
    EXPECT_EQ(got[0].r, 0);
    EXPECT_EQ(got[0].data, &dl);
    ::close(::accept(l->lis.mIPSocket.socketNo, nullptr, nullptr));
    ::close(cl);

    // Out-of-band data reads as read.
    ASSERT_EQ(::send(pt, "!", 1, MSG_OOB), 1);
    ASSERT_EQ(NiSelSelect(set, 1000), 0);
    got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdl, t->mHdl);
    EXPECT_EQ(got[0].r, 1);
    ::recv(t->con.mSocket.socketNo, buf, 1, MSG_OOB);

    // A hang-up on a handle waiting to read gives read; the read meets the break.
    ::close(pb);
    peers.erase(std::find(peers.begin(), peers.end(), pb));
    ASSERT_EQ(NiSelSelect(set, 1000), 0);
    got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdl, b->mHdl);
    EXPECT_EQ(got[0].r, 1);
    unsigned char in[8];
    uint32_t n = 0;
    EXPECT_EQ(NiIRead(b, in, 8, 0, NI_RAW_IO, &n), NIECONN_BROKEN);
    // A socket with a hang-up stays ready, so b has to leave the set or the time-out expected
    // below would not happen.
    NiSelClear(set, b->mHdl, 255);

    // A closed member is dropped and the wait goes on to its time-out.
    ::close(a->con.mSocket.socketNo);
    // The descriptor of a was closed directly, leaving handle and set unaware. The set finds out
    // during the wait, drops the member and does not count it as ready.
    EXPECT_EQ(NiSelSelect(set, 50), NIETIMEOUT);
    EXPECT_NE(body().find("NiSelISelectInt: remove closed hdl " + std::to_string(a->mHdl)),
              std::string::npos);
    EXPECT_EQ(NiSelIsMember(set, a->mHdl), 0);
    // The number is already closed. Without the -1 the clean-up of the handle could close it
    // again.
    a->con.mSocket.socketNo = -1;
}

// A reset on a plain TCP handle waiting to read: read for both set types, and
// the read meets the break.
TEST_F(NiSelTest, ResetPeerGivesReadAndTheReadBreaks) {
    for (unsigned char type : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "type " << int(type));
        ASSERT_EQ(NiSelNewSet3(&set, 8, &type), 0);
        int pq, pt;
        // Quiet never gets an event. It is there so that the single result proves the wait picked
        // out the reset handle and did not report everything.
        NITAB* quiet = plain(&pq, true);
        NITAB* t = plain(&pt, true);
        int dq = 1, dt = 2;
        ASSERT_EQ(NiSelSet(set, quiet->mHdl, NI_READ, &dq), 0);
        ASSERT_EQ(NiSelSet(set, t->mHdl, NI_READ, &dt), 0);
        // Erased first because CloseWithReset closes the descriptor itself.
        peers.erase(std::find(peers.begin(), peers.end(), pt));
        sisel_test::CloseWithReset(pt);
        ASSERT_EQ(NiSelSelect(set, 1000), 0);
        auto got = drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].hdl, t->mHdl);
        EXPECT_EQ(got[0].data, &dt);
        EXPECT_EQ(got[0].r, 1);
        EXPECT_EQ(got[0].w, 0);
        EXPECT_EQ(got[0].c, 0);
        unsigned char in[8];
        uint32_t n = 0;
        EXPECT_EQ(NiIRead(t, in, 8, 0, NI_RAW_IO, &n), NIECONN_BROKEN);
        // Destroyed inside the loop because the next round puts its own set into the same member.
        // The two handles are closed after the set so that it never holds closed members.
        NiSelDestroySet(&set);
        NiICloseHandle(t, 0, 0);
        NiICloseHandle(quiet, 0, 0);
    }
}

// The set watches the descriptor it was given, but the handle now names another one. The event on
// the old descriptor is therefore not passed on: the wait times out and counts one error. The
// second round gives 1 again and not 2, so the count starts afresh with each select.
TEST_F(NiSelTest, ForeignDescriptorCountsOncePerHandleAndSelect) {
    newSet();
    int pa, pb;
    NITAB* a = plain(&pa);
    NITAB* b = plain(&pb);
    ASSERT_EQ(NiSelSet(set, a->mHdl, NI_READ, nullptr), 0);
    // The handle's socket is swapped behind the set's back.
    int own = a->con.mSocket.socketNo;
    a->con.mSocket.socketNo = b->con.mSocket.socketNo;
    put(pa);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(NiSelSelect(set, 30), NIETIMEOUT);
        EXPECT_EQ(NiSelGetError(set), 1);
    }
    // Without this, a and b would both hold the descriptor of b, which would be closed twice, and
    // the one belonging to a would stay open.
    a->con.mSocket.socketNo = own;
}

TEST_F(NiSelTest, StaleHandleNeverComesBack) {
    int dA = 1, dB = 2;
    Reused r;
    ASSERT_NO_FATAL_FAILURE(closeAndReuse(&dA, &r));
    // The next connection gets the same entry and the same descriptor.
    NITAB* b = r.next;
    // Makes sure the hard case is really met: the same entry and the same descriptor under a new
    // handle number.
    ASSERT_EQ(b, r.closed);
    const int pb = r.nextPeer, fdA = r.fd;
    ASSERT_EQ(NiSelSet(set, b->mHdl, NI_READ, &dB), 0);
    put(pb);
    ASSERT_EQ(NiSelSelect(set, 1000), 0);
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdl, b->mHdl);
    EXPECT_EQ(got[0].data, &dB);

    // Closed and reused without a new set: the wait drops the event.
    char buf[4];
    ::recv(fdA, buf, 4, 0);
    // Saved before the close, because the next connection may take over the entry and overwrite
    // its number.
    int hB = b->mHdl;
    ASSERT_EQ(NiICloseHandle(b, 0, 0), 0);
    int pc;
    NITAB* c = plain(&pc);
    ASSERT_NO_FATAL_FAILURE(onDescriptor(c, fdA));
    put(pc);
    EXPECT_EQ(NiSelSelect(set, 30), NIETIMEOUT);
    // The event on the reused descriptor must not turn c into a member. It was never added, even
    // though its socket sits where the closed handle's was.
    EXPECT_EQ(NiSelIsMember(set, c->mHdl), 0);
    EXPECT_NE(body().find("remove stale hdl " + std::to_string(hB)), std::string::npos);
}

// A handle that reuses a closed member's descriptor but was never added is no
// member: no answer, data or flags of the closed handle reach it.
TEST_F(NiSelTest, StalePositionAnswersNoQueryForItsSuccessor) {
    int dA = 1, dB = 2;
    Reused r;
    ASSERT_NO_FATAL_FAILURE(closeAndReuse(&dA, &r));
    const int hA = r.closedHdl, hB = r.next->mHdl, pb = r.nextPeer;
    const void* data = &dB;
    unsigned char mode = 9;
    // The set finds positions by descriptor, and this one leads to the position of the closed
    // handle. Each query must notice that the handle number differs and treat hB as not in the
    // set. The trace line checked below shows that the stale position is dropped on the way.
    EXPECT_EQ(impl()->getData(hB, &data), NIEINVAL);
    EXPECT_EQ(impl()->getMode(hB, &mode), NIEINVAL);
    EXPECT_EQ(NiSelIsMember(set, hB), 0);
    EXPECT_NE(body().find("remove stale hdl " + std::to_string(hA)), std::string::npos);
    EXPECT_EQ(NiSelClear(set, hB, NI_READ), 0);

    // Added now with write only: the closed handle's read flag is not inherited.
    ASSERT_EQ(NiSelSet(set, hB, NI_WRITE, &dB), 0);
    ASSERT_EQ(impl()->getMode(hB, &mode), 0);
    EXPECT_EQ(mode, NI_WRITE);
    ASSERT_EQ(impl()->getData(hB, &data), 0);
    EXPECT_EQ(data, &dB);
    // The socket is now readable as well as writable, so a read flag left over from the closed
    // handle would show as r 1. Only the write that was asked for may be reported.
    put(pb);
    ASSERT_EQ(NiSelSelect(set, 1000), 0);
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdl, hB);
    EXPECT_EQ(got[0].r, 0);
    EXPECT_EQ(got[0].w, 1);
    EXPECT_EQ(got[0].data, &dB);
}

// ---- a fake buffered layer, written from what the set relies on

struct FakeX {
    NISEL_IMPL* set = nullptr;
    // What the user asked for. It can differ from what is ready, which is userStat.
    unsigned char userMode = 0;
    // What the fake has ready for the user. The hooks only add bits to it, so a test that wants
    // the handle not ready again has to clear it by hand.
    unsigned char userStat = 0;
    // Counts calls of the hooks, including those where nothing could be read, so it also serves to
    // count the passes of a wait.
    int processed = 0, errors = 0;
    bool consume = true;  // reading the socket makes a message for the user
};

FakeX* fx(NI_XHDL* x) { return reinterpret_cast<FakeX*>(x); }

// Positions move when the set compacts itself, so they are looked up afresh for each use and not
// kept in FakeX.
int posOf(NITAB* h, NISEL_IMPL* s, unsigned* pos) { return s->spec->getSocketPos(&h->con.mSocket, pos); }

// Brings the socket set and the ready list in line with the fake after each change. With userMode
// NI_READ and userStat NI_READ the handle goes on the list. With userMode NI_WRITE and userStat
// NI_READ the two share no bit, so it comes off, although a message is waiting.
void update(NITAB* h, FakeX* f, NISEL_IMPL* s) {
    unsigned char m = (f->userMode & NI_READ) ? (SISEL::READ | SISEL::READ_PRI) : 0;
    if (f->userMode & NI_WRITE) m |= SISEL::WRITE;
    s->spec->set(&h->con.mSocket, m, nullptr, 1);
    unsigned pos;
    // The lists work by position, so a handle without one cannot be linked or unlinked.
    if (posOf(h, s, &pos) != SI_OK) return;
    if (f->userStat & f->userMode)
        s->listInsert(&s->mBufList, int(pos));
    else
        s->listRemove(&s->mBufList, int(pos));
}

// The entries are matched by order alone. The mode and status hooks have the same signature, so
// swapping them would still compile.
const NISEL_BUF_HOOKS fakeHooks = {
    [](NITAB* h, NI_XHDL* x, NISEL_IMPL* s, unsigned char mode, const void* data, unsigned char absolute) {
        FakeX* f = fx(x);
        // A handle can belong to one set at a time; a second set is refused before anything is
        // changed.
        if (f->set != nullptr && f->set != s) return int(NIEINVAL);
        if (f->set == nullptr) {
            f->set = s;
            f->userMode = mode;
            // The first call enters the socket with no mode but with the user's data pointer. The
            // update that follows passes a null pointer for data, and the tests still expect the
            // user's pointer afterwards, so it has to be stored here.
            if (int rc = s->spec->set(&h->con.mSocket, 0, data, 1); rc != SI_OK)
                return s->setError(rc, u"NiBufISelSet", h->mHdl);
        } else {
            // Absolute replaces the mode, otherwise bits are added: with NI_READ present, adding
            // NI_WRITE gives both, while an absolute NI_WRITE leaves only that.
            f->userMode = absolute ? mode : f->userMode | mode;
        }
        update(h, f, s);
        return 0;
    },
    [](NITAB* h, NI_XHDL* x, NISEL_IMPL* s, unsigned char mode) {
        fx(x)->userMode &= ~mode;
        update(h, fx(x), s);
        return 0;
    },
    [](NITAB* h, NI_XHDL* x, NISEL_IMPL* s, unsigned char) {
        unsigned pos;
        fx(x)->userMode = 0;
        // The list entry must go while the position still exists. A position removed while linked
        // is reported as an internal status error, see EntryLeftOnAListIsReportedAndUnlinked.
        if (posOf(h, s, &pos) == SI_OK) s->listRemove(&s->mBufList, int(pos));
        fx(x)->set = nullptr;
        return 0;
    },
    [](NITAB*, NI_XHDL* x, NISEL_IMPL*, unsigned char* mode) {
        *mode = fx(x)->userMode;
        return 0;
    },
    [](NITAB*, NI_XHDL* x, NISEL_IMPL*, unsigned char* stat) {
        *stat = fx(x)->userStat;
        return 0;
    },
    [](NITAB*, NI_XHDL* x, NISEL_IMPL* s) -> unsigned char { return fx(x)->set == s ? 1 : 0; },
    [](NITAB* h, NI_XHDL* x, NISEL_IMPL* s, unsigned, unsigned char readable, unsigned char) {
        FakeX* f = fx(x);
        ++f->processed;
        // Reads at most 64 bytes per event and turns them into a message by setting NI_READ.
        // MSG_DONTWAIT keeps a wrong readable flag from blocking the test. With consume off
        // nothing is read, the socket stays readable and the user has nothing, which makes the set
        // wait again.
        if (readable && f->consume) {
            char buf[64];
            if (::recv(h->con.mSocket.socketNo, buf, sizeof buf, MSG_DONTWAIT) > 0) f->userStat |= NI_READ;
        }
        update(h, f, s);
    },
    [](NITAB* h, NI_XHDL* x, NISEL_IMPL* s) {
        ++fx(x)->errors;
        // An error counts as ready to read, so the user is woken and meets the break when reading.
        fx(x)->userStat |= NI_READ;
        update(h, fx(x), s);
    },
    [](NITAB*, NI_XHDL*, FILE* file) { fprintfU16(file, u" buf"); },
};

int fakeClose(NITAB*, NI_XHDL*) { return 0; }
// Only the close operation is filled in. Tests must not read or write through a buffered handle.
const NI_XHDL_OPS fakeOps = {fakeClose, nullptr, nullptr, nullptr, nullptr, nullptr};

class NiSelBufTest : public NiSelTest {
protected:
    void SetUp() override {
        NiSelTest::SetUp();
        // Comes after the base SetUp, which installs the default hooks and would overwrite these.
        niBufSelHooks = fakeHooks;
    }
    // The handle keeps a bare pointer to f, which usually lives on the test's stack. The test has
    // to set mpXhdl back to null before f ends, since the fixture closes the handles later.
    NITAB* buffered(int* peer, FakeX* f) {
        NITAB* h = plain(peer);
        h->con.mpXhdl = reinterpret_cast<NI_XHDL*>(f);
        h->con.mpXhdlOps = &fakeOps;
        return h;
    }
};

// The buffered layer's own hooks refuse a buffered handle that belongs to
// another set, and it does not become a member of this one.
TEST_F(NiSelBufTest, BufferedLayerRefusesAHandleOfAnotherSet) {
    niBufSelHooks = niBufSelDefaultHooks;
    newSet();
    NISEL* other = nullptr;
    ASSERT_EQ(NiSelNewSet2(&other, 4), 0);
    // A real NI_XHDL is needed here because the default hooks work on it. A FakeX has a different
    // layout.
    NI_XHDL x{};
    x.mpSelSet = static_cast<NISEL_IMPL*>(other);
    int p;
    NITAB* h = plain(&p);
    h->con.mpXhdl = &x;
    h->con.mpXhdlOps = &fakeOps;
    EXPECT_EQ(NiSelSet(set, h->mHdl, NI_READ, nullptr), NIEINVAL);
    EXPECT_EQ(NiSelIsMember(set, h->mHdl), 0);
    // The refusal must leave the handle with the set that already had it.
    EXPECT_EQ(x.mpSelSet, static_cast<NISEL_IMPL*>(other));
    NiSelDestroySet(&other);
    h->con.mpXhdl = nullptr;  // x ends here; the fixture closes a plain handle
    h->con.mpXhdlOps = nullptr;
}

TEST_F(NiSelBufTest, EventsGoToTheLayerAndTheReadyListReturnsAtOnce) {
    newSet();
    FakeX f;
    int pb, pp;
    NITAB* h = buffered(&pb, &f);
    NITAB* q = plain(&pp);
    int dh = 7;
    ASSERT_EQ(NiSelSet(set, h->mHdl, NI_READ, &dh), 0);
    ASSERT_EQ(NiSelSet(set, q->mHdl, NI_READ, nullptr), 0);
    EXPECT_EQ(NiSelIsMember(set, h->mHdl), 1);
    put(pb);
    ASSERT_EQ(NiSelSelect(set, 1000), 0);
    // The event went to the layer's hook exactly once. The layer then put the handle on the ready
    // list, from which the drain below takes it.
    EXPECT_EQ(f.processed, 1);
    EXPECT_EQ(impl()->mSelList.count, 0) << "never on the select list";
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdl, h->mHdl);
    EXPECT_EQ(got[0].data, &dh);

    // Still on the ready list: the next wait returns at once.
    auto t0 = std::chrono::steady_clock::now();
    // No new data has arrived. The five-second time-out against a limit of two seconds shows that
    // a filled ready list cuts the wait short.
    ASSERT_EQ(NiSelSelect(set, 5000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_NE(body().find("handles ready; reset timeout"), std::string::npos);
    // The plain handle comes first (select list), the ready list after it.
    put(pp);
    ASSERT_EQ(NiSelSelect(set, 1000), 0);
    got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].hdl, q->mHdl);
    EXPECT_EQ(got[1].hdl, h->mHdl);

    // A hang-up reaches the layer's error hook.
    ::close(pb);
    peers.erase(std::find(peers.begin(), peers.end(), pb));
    // Takes the pending message away and, with the unlinking below, the list entry too. Otherwise
    // the next wait could return because of them and would prove nothing about the hang-up.
    f.userStat = 0;
    unsigned pos;
    ASSERT_EQ(posOf(h, impl(), &pos), SI_OK);
    impl()->listRemove(&impl()->mBufList, int(pos));
    ASSERT_EQ(NiSelSelect(set, 1000), 0);
    EXPECT_GE(f.errors, 1);

    // Removing the handle takes it off the ready list through the layer.
    EXPECT_EQ(NiSelClear(set, h->mHdl, 255), 0);
    EXPECT_EQ(impl()->mBufList.count, 0);
    EXPECT_EQ(f.set, nullptr);
    h->con.mpXhdl = nullptr;
}

// The entry is linked by hand and then removed straight from the socket set, so the layer's remove
// hook never runs. The removal has to notice the leftover link, report it and repair the list; a
// head of -1 is the empty list.
TEST_F(NiSelBufTest, EntryLeftOnAListIsReportedAndUnlinked) {
    newSet();
    FakeX f;
    int p;
    NITAB* h = buffered(&p, &f);
    ASSERT_EQ(NiSelSet(set, h->mHdl, NI_READ, nullptr), 0);
    unsigned pos;
    ASSERT_EQ(posOf(h, impl(), &pos), SI_OK);
    impl()->listInsert(&impl()->mBufList, int(pos));
    ASSERT_EQ(impl()->mBufList.count, 1);
    ASSERT_EQ(impl()->spec->remove(&h->con.mSocket, 0), SI_OK);
    EXPECT_EQ(impl()->mBufList.count, 0);
    EXPECT_EQ(impl()->mBufList.head, -1);
    EXPECT_NE(body().find("NiSelIRemoveMsg: internal status error"), std::string::npos);
    // The fake still names the set as its owner, because the hook that would have cleared this was
    // bypassed.
    f.set = nullptr;
    h->con.mpXhdl = nullptr;
}

TEST_F(NiSelBufTest, CompactionCarriesEntriesListsAndIteration) {
    newSet();
    // Sized up front, because the handles keep pointers to the elements and a growing vector would
    // move them.
    std::vector<FakeX> fakes(5);
    std::vector<NITAB*> hs;
    std::vector<int> ps(5);
    for (int i = 0; i < 5; ++i) {
        hs.push_back(buffered(&ps[i], &fakes[i]));
        ASSERT_EQ(NiSelSet(set, hs[i]->mHdl, NI_READ, nullptr), 0);
    }
    // The last one has a message: it sits on the ready list at position 4.
    put(ps[4]);
    ASSERT_EQ(NiSelSelect(set, 1000), 0);
    ASSERT_EQ(impl()->mBufList.head, 4);
    // Select leaves the iteration standing on the first result, before any NiSelNext. The removals
    // below therefore happen in the middle of an iteration.
    ASSERT_EQ(impl()->mNextPos, 4) << "the iteration stands on it";
    // Removing three with compaction moves position 4 down.
    for (int i = 1; i < 4; ++i) ASSERT_EQ(NiSelClear(set, hs[i]->mHdl, 255), 0);
    unsigned pos;
    ASSERT_EQ(posOf(hs[4], impl(), &pos), SI_OK);
    // The exact new position is left open; it only has to be lower. Whatever it is, the entry, the
    // list head and the iteration must all name the same one. Had one of them stayed at 4, the
    // drain would miss the handle or read an outdated position.
    EXPECT_LT(pos, 4u);
    EXPECT_EQ(impl()->mpEntries[pos].hdl, hs[4]->mHdl);
    EXPECT_EQ(impl()->mBufList.head, int(pos));
    EXPECT_EQ(impl()->mNextPos, int(pos));
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdl, hs[4]->mHdl);
    for (int i : {0, 4}) NiSelClear(set, hs[i]->mHdl, 255);
    for (NITAB* h : hs) h->con.mpXhdl = nullptr;
}

TEST_F(NiSelBufTest, RecallsEndAtOneDeadline) {
    newSet();
    FakeX f;
    f.consume = false;  // socket stays readable, the user never gets anything
    int p;
    NITAB* h = buffered(&p, &f);
    ASSERT_EQ(NiSelSet(set, h->mHdl, NI_READ, nullptr), 0);
    put(p);
    // These counters are global and run across calls and sets, so they are put into a known state
    // before they are checked.
    nisel_recall::cnt = 0;
    nisel_recall::nextTrace = 1000;
    nisel_recall::mode = 0;
    // Each pass waits only the rest of one deadline: with a clock that moves
    // 1 ms per reading, a 100 ms wait ends after about 100 passes.
    static int64_t fakeMs;
    fakeMs = 0;
    niSelNowMs = [] { return fakeMs++; };
    unsigned count = 99;
    // Called on the set itself and not through NiSelSelect. Here a time-out shows as result 0 with
    // count 0; the start value 99 proves that count was written.
    EXPECT_EQ(set->select(100, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_GE(f.processed, 50);
    // Every pass reads the clock at least once, which costs 1 ms, so 100 ms allow no more than
    // about 100 passes. The lower bound of 50 leaves room for a second reading per pass.
    EXPECT_LE(f.processed, 101);
    // A clock that stands still: the passes stop at 20000.
    f.processed = 0;
    // With a stopped clock the deadline is never reached, so only the limit on passes can end the
    // call.
    niSelNowMs = [] { return int64_t(0); };
    EXPECT_EQ(set->select(100, &count), 0);
    EXPECT_EQ(f.processed, 20000);
    niSelNowMs = niSelNowMsDefault;
    // Real time: recalls never stretch the wait far past its time-out.
    f.processed = 0;
    nisel_recall::cnt = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(set->select(100, &count), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_GT(f.processed, 1);
    // Counts calls that needed a recall, not passes: many passes went by in this one call, yet it
    // adds just 1.
    EXPECT_EQ(nisel_recall::cnt.load(), 1u);

    // The level-1 line in the 1001st such call in a row, then at 100000 and 1000000.
    for (unsigned at : {1000u, 100000u, 1000000u}) {
        // Setting the counter spares a million real calls. Each select adds one, so 1000 becomes
        // 1001 and passes the first threshold. The number in brackets in the trace is the mode
        // before the line, 0, 1 and 2, and mode ends at 3.
        nisel_recall::cnt = at;
        EXPECT_EQ(NiSelSelect(set, 0), NIETIMEOUT);
    }
    EXPECT_EQ(nisel_recall::mode.load(), 3u);
    EXPECT_EQ(nisel_recall::nextTrace.load(), 1000000u);
    std::string b = body();
    EXPECT_NE(b.find("select recall after 1 tries (0)\n"), std::string::npos) << b;
    EXPECT_NE(b.find("select recall after 1 tries (1)\n"), std::string::npos);
    EXPECT_NE(b.find("select recall after 1 tries (2)\n"), std::string::npos);

    // A call without recall resets the counters.
    f.consume = true;
    EXPECT_EQ(NiSelSelect(set, 100), 0);
    EXPECT_EQ(nisel_recall::cnt.load(), 0u);
    EXPECT_EQ(nisel_recall::nextTrace.load(), 1000u);
    NiSelClear(set, h->mHdl, 255);
    h->con.mpXhdl = nullptr;
}

}  // namespace

namespace {

// A set of the select type waits like the poll set.
TEST_F(NiSelTest, SelectTypeSetWaits) {
    unsigned char one = SISEL_IMPL::SELECT;
    ASSERT_EQ(NiSelNewSet3(&set, 16, &one), 0);
    int pa, pb;
    NITAB* a = plain(&pa);
    NITAB* b = plain(&pb);
    // A precondition of the test: 1024 is the usual size of an fd_set, and the select type has to
    // work with descriptors beyond it.
    ASSERT_GT(a->con.mSocket.socketNo, 1024);
    ASSERT_EQ(NiSelSet(set, a->mHdl, NI_READ, &pa), 0);
    ASSERT_EQ(NiSelSet(set, b->mHdl, NI_READ, &pb), 0);
    EXPECT_EQ(NiSelSelect(set, 0), NIETIMEOUT);
    put(pb);
    ASSERT_EQ(NiSelSelect(set, 1000), 0);
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdl, b->mHdl);
    EXPECT_EQ(got[0].data, &pb);
}

// An independent writer: a Python process writes tagged messages to random
// members of a 200-member set; the waiter must report exactly the handles
// that got one, each message's bytes, and nothing else.
TEST_F(NiSelTest, IndependentWriterOver200Handles) {
    // A table large enough for 200 handles.
    while (niIsInitialized.load() > 0) NiExit();
    // The loop above calls NiExit until the initialisation count is down to 0, so that this call
    // sets up a new table with the larger size.
    ASSERT_EQ(NiInit2(256), 0);
    newSet(256);
    constexpr int kMembers = 200;
    std::vector<NITAB*> hs;
    std::vector<int> ps(kMembers);
    std::string fds;
    for (int i = 0; i < kMembers; ++i) {
        hs.push_back(plain(&ps[size_t(i)]));
        // The index itself travels as the data pointer and is turned back into a number when the
        // handle is reported. Index 0 becomes a null pointer, which is a valid value here.
        ASSERT_EQ(NiSelSet(set, hs.back()->mHdl, NI_READ, reinterpret_cast<const void*>(intptr_t(i))), 0);
        ::fcntl(ps[size_t(i)], F_SETFD, 0);  // inherited by the writer
        fds += (i ? "," : "") + std::to_string(ps[size_t(i)]);
    }
    // The fixed seed keeps the choice of members the same from run to run. Each message carries
    // member and sequence number, for example <17:42>, and the same pair is printed as the record
    // of what was sent.
    const char* script =
        "import os,random,sys\n"
        "fds=[int(x) for x in sys.argv[1].split(',')]\n"
        "random.seed(11)\n"
        "for n in range(600):\n"
        "  i=random.randrange(len(fds))\n"
        "  os.write(fds[i], b'<%d:%d>' % (i, n))\n"
        "  print(i, n)\n";
    int out[2];
    // The writer's output is read only after it has ended, so the pipe must hold all of it. A line
    // has at most 8 bytes, such as "199 599" and the newline, which makes 4800 bytes for 600
    // lines, well below the usual 64 KiB of a Linux pipe.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execlp("python3", "python3", "-c", script, fds.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The child has its own copy of the descriptor table since the fork, so closing on exec can be
    // switched on again here without taking the sockets from the writer.
    for (int fd : ps) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> received(kMembers);
    int spurious = 0, foreign = 0;
    bool writerDone = false;
    // Ends after three time-outs counted once the writer is gone. Everything it sent is in the
    // sockets by then, so further waits can only bring data still unread or a false report.
    for (int quiet = 0; quiet < 3;) {
        if (!writerDone) {
            int st = 0;
            // Asked only until the process has been collected; a second waitpid for it would fail.
            // The status check also catches 127, the exit code when python3 could not be started.
            writerDone = ::waitpid(pid, &st, WNOHANG) == pid;
            if (writerDone) {
                ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
            }
        }
        if (NiSelSelect(set, 100) == NIETIMEOUT) {
            if (writerDone) ++quiet;
            continue;
        }
        unsigned char r = 0;
        const void* data = nullptr;
        for (int h; (h = NiSelNext(set, &r, nullptr, nullptr, &data)) != -1;) {
            auto i = size_t(reinterpret_cast<intptr_t>(data));
            // The range is tested before the index is used. After that the handle must be the one
            // the index stands for, or data and handle come from different members.
            if (i >= size_t(kMembers) || hs[i]->mHdl != h) {
                ++foreign;
                continue;
            }
            char buf[4096];
            // MSG_DONTWAIT turns a report without data into a count in spurious instead of a hang.
            // Bytes beyond the buffer stay in the socket and are appended after the next wait.
            ssize_t n = ::recv(hs[i]->con.mSocket.socketNo, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                ++spurious;
            else
                received[i].append(buf, size_t(n));
        }
    }
    std::vector<std::string> expected(kMembers);
    FILE* f = ::fdopen(out[0], "r");
    // The parent closed its write end after the fork, so the loop meets the end of the file once
    // the writer's lines are used up.
    for (int i, n; std::fscanf(f, "%d %d", &i, &n) == 2;)
        expected[size_t(i)] += "<" + std::to_string(i) + ":" + std::to_string(n) + ">";
    std::fclose(f);
    EXPECT_EQ(foreign, 0);
    EXPECT_EQ(spurious, 0);
    // Comparing whole strings per member finds lost, doubled, misdirected and reordered messages
    // alike.
    for (int i = 0; i < kMembers; ++i) EXPECT_EQ(received[size_t(i)], expected[size_t(i)]) << i;
}

// A valid handle that is not a member: each per-handle call of the set refuses
// it with its own text, on every kind of concrete set.
TEST_F(NiSelTest, CallsOnAHandleNotInTheSet) {
    int peer;
    // Valid but never added, so the calls get past the check of the handle number and fail on
    // membership.
    NITAB* c = plain(&peer);
    const std::string hdl = std::to_string(c->mHdl);
    struct Call {
        const char* text;
        int (*call)(NISEL*, int);
    };
    const Call calls[] = {
        {"NiSelIClear: clear", [](NISEL* s, int h) { return s->clear(h, NI_READ); }},
        {"NiSelIRemove: remove", [](NISEL* s, int h) { return s->remove(h, 0); }},
        {"NiSelIGetMode: getMode",
         [](NISEL* s, int h) {
             unsigned char m = 0;
             return s->getMode(h, &m);
         }},
        {"NiSelIGetStat: getStat",
         [](NISEL* s, int h) {
             unsigned char st = 0;
             return s->getStat(h, &st);
         }},
        {"NiSelIGetData: getData",
         [](NISEL* s, int h) {
             const void* d = nullptr;
             return s->getData(h, &d);
         }},
        {"NiSelISetData: setData", [](NISEL* s, int h) { return s->setData(h, nullptr); }},
    };
    // The refusal must be the same for all three types, because the text comes from the common
    // layer and not from the concrete set.
    for (unsigned char type : {SISEL_IMPL::POLL, SISEL_IMPL::SELECT, SISEL_IMPL::F_CONN}) {
        NISEL* s = nullptr;
        ASSERT_EQ(NiSelNewSet3(&s, 8, &type), 0);
        for (const Call& call : calls) {
            SCOPED_TRACE(std::string(A(s->getClassName())) + " " + call.text);
            size_t from = body().size();
            ErrClear();
            EXPECT_EQ(call.call(s, c->mHdl), NIEINVAL);
            std::string detail =
                std::string(call.text) + " failed for hdl " + hdl + "; handle not member of set";
            EXPECT_EQ(ni_test::errField(ERR_FLD_DETAIL), detail);
            EXPECT_NE(body().substr(from).find("*** WARNING => " + detail + " [nixxsel"), std::string::npos)
                << body().substr(from);
        }
        NiSelDestroySet(&s);
    }
}

// A concrete set whose calls fail with a chosen code.
struct FailingSet : SISEL_POLL {
    int code = SI_OK;
    int fail(int rc) const { return code != SI_OK ? code : rc; }
    int set(const SI_SOCK* s, unsigned char m, const void* d, unsigned char a) override {
        return fail(SISEL_POLL::set(s, m, d, a));
    }
    int clear(const SI_SOCK* s, unsigned char m) override { return fail(SISEL_POLL::clear(s, m)); }
    int remove(const SI_SOCK* s, unsigned char o) override { return fail(SISEL_POLL::remove(s, o)); }
    int removeAll(unsigned char f) override { return fail(SISEL_POLL::removeAll(f)); }
    int getMode(const SI_SOCK* s, unsigned char* m) override { return fail(SISEL_POLL::getMode(s, m)); }
    int getStat(const SI_SOCK* s, unsigned char* st) override { return fail(SISEL_POLL::getStat(s, st)); }
    int getData(const SI_SOCK* s, const void** d) override { return fail(SISEL_POLL::getData(s, d)); }
    int setData(const SI_SOCK* s, const void* d) override { return fail(SISEL_POLL::setData(s, d)); }
};

// Every failure of the concrete set becomes NIEINTERN with the text of its call
// and code; SI_EINTERN is an internal error where the call has such a text.
TEST_F(NiSelTest, SocketSetFailures) {
    newSet(4);
    auto* failing = new FailingSet;
    // Registered before init so that the new socket set reports to this NISEL_IMPL just as the
    // replaced one did.
    failing->regCBFunc(&impl()->mCbFuncs);
    ASSERT_EQ(failing->init(4), SI_OK);
    // The old socket set loses its callbacks before it is deleted, so nothing it does on the way
    // out can reach entries that now belong to its successor.
    impl()->spec->regCBFunc(nullptr);
    delete impl()->spec;
    // The set holds the object from here on; the test does not delete it.
    impl()->spec = failing;
    int peer;
    NITAB* c = plain(&peer);
    const std::string hdl = std::to_string(c->mHdl), name = A(impl()->mSetName);
    unsigned char byte = 0;
    const void* data = nullptr;
    struct Case {
        int sirc;
        std::string detail;
        // A std::function, unlike the plain pointers in the other tables, because these lambdas
        // capture local variables.
        std::function<int()> call;
    };
    // The local name hides the fixture's member set from here on, hence this->set in the lambdas.
    auto set = [&] { return this->set->set(c->mHdl, NI_READ, nullptr, 0); };
    auto clear = [&] { return this->set->clear(c->mHdl, NI_READ); };
    auto remove = [&] { return this->set->remove(c->mHdl, 0); };
    auto getMode = [&] { return this->set->getMode(c->mHdl, &byte); };
    auto getStat = [&] { return this->set->getStat(c->mHdl, &byte); };
    auto getData = [&] { return this->set->getData(c->mHdl, &data); };
    auto setData = [&] { return this->set->setData(c->mHdl, nullptr); };
    auto removeAll = [&] { return this->set->removeAll(0); };
    const std::string of = " failed for hdl " + hdl;
    // The codes show up as numbers in the texts: SI_EINVAL as 1, SI_EADDR_NAVAIL as 7 and
    // SI_EINTERN as 14. Set, clear, remove and removeAll have a text for SI_EINTERN, while the get
    // calls print it as unknown error 14.
    const Case cases[] = {
        {SI_EINTERN, "NiSelISet: set" + of + " set" + name + "; internal error", set},
        {SI_EADDR_NAVAIL, "NiSelISet: set" + of + " set" + name + "; unknown error 7", set},
        {SI_EINTERN, "NiSelIClear: clear" + of + "; internal error", clear},
        {SI_EADDR_NAVAIL, "NiSelIClear: clear" + of + "; unknown error 7", clear},
        {SI_EINTERN, "NiSelIRemove: remove" + of + "; internal error", remove},
        {SI_EADDR_NAVAIL, "NiSelIRemove: remove" + of + "; unknown error 7", remove},
        {SI_EINTERN, "NiSelIGetMode: getMode" + of + "; unknown error 14", getMode},
        {SI_EADDR_NAVAIL, "NiSelIGetStat: getStat" + of + "; unknown error 7", getStat},
        {SI_EINTERN, "NiSelIGetData: getData" + of + "; unknown error 14", getData},
        {SI_EADDR_NAVAIL, "NiSelISetData: setData" + of + "; unknown error 7", setData},
        {SI_EINTERN, "NiSelIRemoveAll: removeAll failed; internal error", removeAll},
        {SI_EINVAL, "NiSelIRemoveAll: removeAll failed; unknown error 1", removeAll},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.detail);
        failing->code = k.sirc;
        size_t from = body().size();
        EXPECT_EQ(k.call(), NIEINTERN);
        EXPECT_EQ(ni_test::errField(ERR_FLD_DETAIL), k.detail);
        EXPECT_NE(body().find("*** ERROR => " + k.detail + " [nixxsel", from), std::string::npos)
            << body().substr(from);
    }
    // Lets the real results through again, so that the last call and the destruction in TearDown
    // work normally.
    failing->code = SI_OK;
    EXPECT_EQ(this->set->removeAll(0), 0);
}

TEST_F(NiSelTest, DumpAndClearSet) {
    newSet(8);
    int p;
    NITAB* c = plain(&p);
    ASSERT_EQ(NiSelSet(set, c->mHdl, NI_READ, nullptr), 0);
    char* text = nullptr;
    size_t size = 0;
    // The buffer and its size are valid only after the stream is closed, so they are copied after
    // fclose. The memory then belongs to the caller and is freed here.
    FILE* f = ::open_memstream(&text, &size);
    NiSelDump(set, f);
    std::fclose(f);
    std::string d(text, size);
    std::free(text);
    EXPECT_NE(d.find("NISEL set "), std::string::npos);
    EXPECT_NE(d.find("max entries   : 8"), std::string::npos);
    EXPECT_NE(d.find(" | hdl " + std::to_string(c->mHdl)), std::string::npos) << d;
    EXPECT_NE(d.find(" C 35 "), std::string::npos) << d;
    NiSelDump(set, nullptr);
    EXPECT_EQ(ni_test::errField(ERR_FLD_DETAIL), "NiSelDump: parameter invalid (pFile == NULL)");
    // Empties the set but keeps it usable: the membership query after it gets a normal answer.
    EXPECT_EQ(NiSelClearSet(set), 0);
    EXPECT_EQ(NiSelIsMember(set, c->mHdl), 0);
    unsigned char select = SISEL_IMPL::SELECT;
    // Matches the limit seen in CreationArguments, where a set of 32769 is refused.
    EXPECT_EQ(NiSelGetMaxSocketNoForSelectSetType(&select), 32768u);
}

}  // namespace
