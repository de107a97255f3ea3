// Handle statistics against the bytes a peer counted, and the socket probe
// under a lowered descriptor limit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "ni/api/ni_calls.h"
#include "ni/ni_fixture.h"
#include "ni/py_peer.h"

namespace {

using ni_test::errField;
using ni_test::NiTest;
using ni_test::Peer;
using ni_test::U;

// Drives a live connection, a listener and handle numbers that are not in use through the
// statistics getters, and measures how many sockets the process can still open. The echo peer
// sends back what NiWrite sent, so the totals of both directions can be held against one sum. The
// getters report failure only through the error record, so a test reads the record right after the
// getter in question.
class HandleStats : public NiTest {};

TEST_F(HandleStats, CountersMatchWhatThePeerCounted) {
    Peer peer("echo");
    const std::u16string serv = U(std::to_string(peer.port()));
    NI_HDL h = -1;
    const int64_t before = time(nullptr);
    ASSERT_EQ(NiHandleForProto(u"127.0.0.1", serv.c_str(), NI_PROTO_FAM_IPv4, 2000, &h), 0);
    EXPECT_GE(NiHdlGetStartTime(h), before);
    EXPECT_LE(NiHdlGetStartTime(h), time(nullptr));
    EXPECT_EQ(NiHdlGetOutOctets(h), 0u);
    EXPECT_EQ(NiHdlGetInMsgs(h), 0u);
    EXPECT_EQ(NiHdlGetConStat(h), NI_CONNECTED);
    unsigned n = 0;
    char data[100] = {};
    uint64_t sent = 0;
    // The empty message adds no octets but counts as a message: 100 + 0 + 37 gives 137 octets and
    // 3 messages in each direction.
    for (int len : {100, 0, 37}) {
        ASSERT_EQ(NiWrite(h, data, len, 2000, &n), 0);
        sent += len;
        ASSERT_EQ(NiRead(h, data, 100, 2000, &n), 0);
        EXPECT_EQ(n, unsigned(len));
    }
    EXPECT_EQ(NiHdlGetOutOctets(h), sent);
    EXPECT_EQ(NiHdlGetInOctets(h), sent);
    EXPECT_EQ(NiHdlGetOutMsgs(h), 3u);
    EXPECT_EQ(NiHdlGetInMsgs(h), 3u);
    EXPECT_EQ(NiCloseHandle(h), 0);
    // A closed handle yields 0, the same value as an idle one; only the error record tells the two
    // apart.
    EXPECT_EQ(NiHdlGetOutOctets(h), 0u);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiHdlGetOutOctets: invalid hdl " + std::to_string(h));
}

TEST_F(HandleStats, ListenersAndInvalidHandles) {
    uint16_t port = NI_FINDSERV_OS;
    NI_HDL l = -1;
    ASSERT_EQ(NiServerHandleForPort(&port, &l), 0);
    EXPECT_EQ(NiHdlGetConStat(l), NI_LISTEN);
    EXPECT_EQ(NiHdlGetInOctets(l), 0u);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiHdlGetInOctets: parameter invalid (pHdl->mType == NI_LISTEN)");
    EXPECT_EQ(NiHdlGetOutMsgs(l), 0u);
    EXPECT_EQ(NiHdlGetConStat(-1), 0);
    EXPECT_EQ(NiHdlGetStartTime(-1), 0);
    EXPECT_EQ(NiCloseHandle(l), 0);
}

TEST_F(HandleStats, MaxSocketsBelowTheDescriptorLimit) {
    EXPECT_EQ(NiGetMaxSockets(0), 0);
    EXPECT_EQ(NiGetMaxSockets(5), 5);
    const int open = ni_test::openDescriptors();
    // The limit is lowered in a child because it would otherwise stay in force for later tests.
    // Exit status 10 means the limit could not be set, 1 that the numbers were wrong.
    pid_t pid = fork();
    if (pid == 0) {
        rlimit lim{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(10);
        // openDescriptors also counts the descriptor it opens on /proc/self/fd. With 5 really
        // open, before is 6, and n must reach at least 64 - 6 - 1 = 57.
        const int before = ni_test::openDescriptors();
        const int n = NiGetMaxSockets(1000);
        const int after = ni_test::openDescriptors();
        std::fprintf(stderr, "before %d, sockets %d, after %d\n", before, n, after);
        // Every descriptor below the limit that was free, and nothing left open.
        _exit(n >= 64 - before - 1 && n < 64 && after == before ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ni_test::openDescriptors(), open);
}

}  // namespace
