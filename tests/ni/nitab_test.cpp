// The NI handle table: numbers and generations, the validity rule, a full
// table, concurrent closes, UNIX-domain files of listen entries, dumps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ni/ni_fixture.h"

namespace {

using ni_test::A;
using ni_test::NiTest;

// Exercises the table behind NI handles, from creation through state changes to closing, dumping
// and the final stop. Entries come from NiICreateHandle in an initial state, become usable by
// number once NiISetStat moves them on, and return to the table through NiICloseHandle or NiExit.
// Two helpers build a bare entry and one connected over a socket pair; the tests then compare
// handle numbers, descriptors, socket files and trace text. The table is shared by the whole
// process, so the expected numbers rely on each test starting with an empty one.
NITAB* create(unsigned char type = NI_HDL_CONN) {
    NITAB* h = nullptr;
    EXPECT_EQ(NiICreateHandle(&h, type, &tf), 0);
    return h;
}

// An entry in state NI_CONNECTED over one end of a socket pair.
NITAB* connectedEntry(int* otherEnd) {
    NITAB* h = create();
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The entry now owns this end, which closing the handle or NiExit closes as well. The other
    // end belongs to the caller, who has to close it.
    h->con.mSocket = {fds[0], SI_AF_UNIX, SI_SOCK_STREAM, 0};
    NiISetStat(h, NI_CONNECTED, u"test");
    *otherEnd = fds[1];
    return h;
}

TEST_F(NiTest, NumbersGenerationsAndValidity) {
    NITAB* a = create();
    NITAB* b = create();
    NITAB* c = create();
    // A number is the table index shifted left by three, plus a generation in the low three bits.
    // First use has generation 1, so indexes 0, 1 and 2 give 1, 9 and 17.
    EXPECT_EQ(a->mHdl, 1);
    EXPECT_EQ(b->mHdl, 9);
    EXPECT_EQ(c->mHdl, 17);
    EXPECT_EQ(NiIHdlToEntry(9), nullptr) << "an initial state is not usable";
    NiISetStat(b, NI_CONNECTED, u"test");
    EXPECT_EQ(NiIHdlToEntry(9), b);

    // The closed entry is handed out next, its generation advancing and wrapping
    // after 7 without touching the index (entry 2 has no bit in common with 8).
    for (NITAB* e : {b, c}) {
        const int index = e->mHdl >> 3;
        int hdl = e->mHdl;
        // For index 1 the numbers run 10 to 15, then 8, then 9 again, so a number recurs after
        // eight reopenings. Index 2 is tried too because an unmasked generation 8 would turn 16
        // into 24, the number range of index 3; with index 1 the extra bit would vanish in 8 | 8.
        for (int gen = 2; gen <= 9; ++gen) {
            ASSERT_EQ(NiICloseHandle(e, 0, 0), 0);
            NITAB* again = create();
            ASSERT_EQ(again, e);
            EXPECT_EQ(again->mHdl, index << 3 | (gen & 7));
            // The entry must leave its initial state first, or the old number would be rejected
            // for the state and not for its generation.
            NiISetStat(again, NI_CONNECTED, u"test");
            EXPECT_EQ(NiIHdlToEntry(hdl), nullptr) << "stale number " << hdl;
            EXPECT_EQ(NiIHdlToEntry(again->mHdl), again);
            hdl = again->mHdl;
        }
    }
    EXPECT_EQ(NiIHdlToEntry(-1), nullptr);
    EXPECT_EQ(NiIHdlToEntry(-9), nullptr);
    // With 16 handles this is 129, index 16, one past the last valid index 15.
    EXPECT_EQ(NiIHdlToEntry(kHandles * 8 + 1), nullptr);
    EXPECT_NE(body().find("NiICreateHandle: hdl 17 state NI_INITIAL_CON\n"), std::string::npos);
    EXPECT_NE(body().find("test: state of hdl 9 NI_CONNECTED\n"), std::string::npos);
}

TEST_F(NiTest, FullTableRefusesAndStaysUnchanged) {
    std::vector<NITAB*> all;
    for (int i = 0; i < kHandles; ++i) all.push_back(create());
    NITAB* none = nullptr;
    EXPECT_EQ(NiICreateHandle(&none, NI_HDL_CONN, &tf), NIEINVAL);
    // A failed create leaves the caller's pointer as it was.
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(ni_test::errField(ERR_FLD_DETAIL), "NiICreateHandle: no more free handles (16)");
    EXPECT_NE(body().find("NiICreateHandle: no more free handles (16)"), std::string::npos);
    for (int i = 0; i < kHandles; ++i) EXPECT_EQ(all[i]->mHdl, i * 8 + 1);
    ASSERT_EQ(NiICloseHandle(all[5], 0, 0), 0);
    // The closed entry is the only free one, so the next create has to return it, and the table is
    // full again.
    EXPECT_EQ(create(), all[5]);

    EXPECT_EQ(NiICreateHandle(&none, 4, &tf), NIEINVAL);
    // The table is full at this point, yet the message names the type: the type is checked before
    // a free entry is sought.
    EXPECT_EQ(ni_test::errField(ERR_FLD_DETAIL), "NiICreateHandle: invalid type (4)");
}

// Two closers of one entry: one closes the descriptor, the other only reports the race.
TEST_F(NiTest, ConcurrentClosersCloseOnce) {
    // Repeated because the interleaving of the two threads differs from run to run.
    for (int round = 0; round < 50; ++round) {
        int other = -1;
        NITAB* h = connectedEntry(&other);
        int fd = h->con.mSocket.socketNo;
        std::atomic<int> go{0};
        int results[2] = {1, 1};
        std::vector<std::thread> closers;
        for (int t = 0; t < 2; ++t)
            closers.emplace_back([&, t] {
                go.fetch_add(1);
                // Both threads spin until the counter reaches 2, so that the two closes start as
                // close together as possible.
                while (go.load() < 2) {
                }
                results[t] = NiICloseHandle(h, 0, 0);
            });
        for (auto& t : closers) t.join();
        // One closer must return 0 and the other NIEINVAL. The starting value 1 would upset the
        // sum if a thread stored no result.
        EXPECT_EQ(results[0] + results[1], NIEINVAL) << results[0] << " " << results[1];
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor still open";
        // The descriptor number may now belong to someone else; it must stay open.
        int reuse = ::dup(other);
        ::close(other);
        // dup takes the lowest free descriptor number, which can be the one just closed; a second
        // close by the losing thread would hit it.
        EXPECT_NE(::fcntl(reuse, F_GETFD), -1);
        ::close(reuse);
    }
    EXPECT_NE(body().find("closed in the meantime; race? (old rc=0)"), std::string::npos);
}

TEST_F(NiTest, ListenCloseRemovesSocketFile) {
    for (bool missing : {false, true}) {
        NITAB* h = create(NI_HDL_LISTEN);
        std::string path = dir.File(missing ? "gone" : "lis");
        ASSERT_EQ(SiSocketUDS(SI_SOCK_STREAM, &h->lis.mUDSocket), SI_OK);
        unsigned char raw[SI_UDS_PATH_LEN] = {};
        memcpy(raw, path.c_str(), path.size());
        ASSERT_EQ(SiBind(&h->lis.mUDSocket, raw, SI_UDS_PATH_LEN, nullptr), SI_OK);
        NiISetStat(h, NI_LISTEN, u"test");
        struct stat st;
        // Proves that the bind created the file, so its absence after the close means something.
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        if (missing) ::unlink(path.c_str());
        // In the second pass the file is already gone, and the close must still succeed. The check
        // after the loop also wants no complaint about the removal in the trace.
        EXPECT_EQ(NiICloseHandle(h, 1, 0), 0);
        EXPECT_NE(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(h->lis.mUDSocket.socketNo, -1);
    }
    EXPECT_EQ(body().find("remove '"), std::string::npos);
}

TEST_F(NiTest, DumpFitsOrIsTooSmall) {
    int other = -1;
    NITAB* h = connectedEntry(&other);
    h->mTrace = 1;
    VUN_UTF16 big[600];
    ASSERT_EQ(NiIHdlDump(h, big, 600), 0);
    std::string text = A(big);
    EXPECT_EQ(text.rfind("\nHANDLE   = 1    \nTIME     = ", 0), 0u) << text;
    EXPECT_NE(text.find("STAT     = NI_CONNECTED\nTYPE     = STREAM LOCAL\n"), std::string::npos) << text;
    EXPECT_NE(text.find("OPTIONS  = TRACE \n"), std::string::npos) << text;
    size_t n = text.size();
    VUN_UTF16 exact[600];
    // The size counts UTF-16 units including the terminator. A text of 300 characters fits in 301
    // units, while 300 gives NIETOO_SMALL.
    EXPECT_EQ(NiIHdlDump(h, exact, static_cast<uint32_t>(n + 1)), 0);
    EXPECT_EQ(NiIHdlDump(h, exact, static_cast<uint32_t>(n)), NIETOO_SMALL);
    ::close(other);
}

// A listen entry shows both sockets, the TCP address and the path, and no
// message counts; with only the UNIX-domain socket the address part is "-".
TEST_F(NiTest, ListenDumpShowsBothSockets) {
    NITAB* h = create(NI_HDL_LISTEN);
    std::string path = dir.File("dl");
    ASSERT_EQ(SiSocketUDS(SI_SOCK_STREAM, &h->lis.mUDSocket), SI_OK);
    unsigned char raw[SI_UDS_PATH_LEN] = {};
    memcpy(raw, path.c_str(), path.size());
    ASSERT_EQ(SiBind(&h->lis.mUDSocket, raw, SI_UDS_PATH_LEN, nullptr), SI_OK);
    ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, &h->lis.mIPSocket), SI_OK);
    const unsigned char loop[4] = {127, 0, 0, 1};
    ASSERT_EQ(SiBind(&h->lis.mIPSocket, loop, SI_INADDR_LEN, nullptr), SI_OK);
    // Bound without a port, so the kernel's choice is read back; it is in network byte order and
    // needs SiNtoHs for the expected text.
    uint16_t port = 0;
    ASSERT_EQ(SiGetSockName(&h->lis.mIPSocket, nullptr, 0, &port), SI_OK);
    NiISetStat(h, NI_LISTEN, u"test");
    VUN_UTF16 out[600];
    ASSERT_EQ(NiIHdlDump(h, out, 600), 0);
    std::string text = A(out);
    // The TCP socket comes first in the number list and in the local addresses, the UNIX-domain
    // one second.
    const std::string both =
        "SOCKET   = " + std::to_string(h->lis.mIPSocket.socketNo) + ", " +
        std::to_string(h->lis.mUDSocket.socketNo) +
        "\nSTAT     = NI_LISTEN\nTYPE     = STREAM IPv4 LOCAL\nOUT      = 0 messages 0 bytes\n"
        "IN       = 0 messages 0 bytes\nLOCAL    = 127.0.0.1:" +
        std::to_string(SiNtoHs(port)) + " " + path + "\nREMOTE   = -\n";
    EXPECT_NE(text.find(both), std::string::npos) << text;
    SiClose(&h->lis.mIPSocket);
    // A socket number of -1 marks the slot as empty, the same value NiICloseHandle leaves behind.
    // The dump then drops the number and the IPv4 word.
    h->lis.mIPSocket.socketNo = -1;
    ASSERT_EQ(NiIHdlDump(h, out, 600), 0);
    text = A(out);
    EXPECT_NE(text.find("SOCKET   = " + std::to_string(h->lis.mUDSocket.socketNo) +
                        "\nSTAT     = NI_LISTEN\nTYPE     = STREAM LOCAL\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("LOCAL    = - " + path + "\n"), std::string::npos) << text;
    EXPECT_EQ(NiICloseHandle(h, 1, 0), 0);
}

TEST_F(NiTest, WalkVisitsActiveEntries) {
    NITAB* a = create();
    NITAB* b = create();
    unsigned char on = 1;
    // The walk passes the pointer on to the callback for each entry. Both entries are still in
    // their initial state, so the walk reaches entries that a lookup by number would refuse.
    NiIWalkNitab(NiIHdlResetTrace, &on);
    EXPECT_EQ(a->mTrace, 1);
    EXPECT_EQ(b->mTrace, 1);
    NiITstWalk();
    EXPECT_NE(body().find("hdl 9: NiITstWalk\n"), std::string::npos);
    EXPECT_NE(body().find("hdl 1: NiITstWalk\n"), std::string::npos);
}

// Stopping NI closes every handle, from whatever thread opened it.
TEST_F(NiTest, StopClosesAllHandles) {
    int before = ni_test::openDescriptors();
    int others[3];
    for (int& o : others) connectedEntry(&o);
    for (int& o : others) ::close(o);
    // Each pair opened two descriptors and the outer ends are closed again, so three remain, one
    // per handle.
    EXPECT_EQ(ni_test::openDescriptors(), before + 3);
    EXPECT_EQ(NiExit(), 0);
    EXPECT_EQ(ni_test::openDescriptors(), before);
    // Stopping also gives up the table itself and resets its size, so no entry pointer may be used
    // afterwards.
    EXPECT_EQ(nitab, nullptr);
    EXPECT_EQ(ni_max_hdls.load(), 0);
}

}  // namespace
