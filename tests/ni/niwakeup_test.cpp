// Wakeup server and clients over the private datagram pair: carriage, counts,
// closing with clients, a full queue, descriptor exhaustion, and many senders
// against one waiter in an NI select set.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ni/ni_fixture.h"
#include "ni/nisel.h"
#include "ni/niwakeup.h"

namespace {

using ni_test::NiTest;

// Drives datagram wakeup servers and their clients through the public calls and checks return
// codes, counts, error fields and trace lines. Most tests start with open(), which opens a server
// and attaches one client. NiWakeupExec then queues one-byte signals and NiWakeupExec2 whole
// requests, which NiWakeupCollect and NiWakeupCollect2 take out on the server's side. Both
// pointers live in the fixture, so TearDown can release what a test left behind. A server closed
// while a client is attached keeps its record until the last detach, and several tests rely on
// that order.
class NiWakeupTest : public NiTest {
protected:
    // Both calls set the caller's pointer to null, so a test that has already detached or closed
    // is skipped here. The base class comes last, once the wakeup objects are gone.
    void TearDown() override {
        if (client != nullptr) NiWakeupDetach(&client);
        if (server != nullptr) NiWakeupClose(&server);
        NiTest::TearDown();
    }
    // A failed ASSERT leaves this function but not the test that called it; the test then goes on
    // with null pointers.
    void open() {
        ASSERT_EQ(NiWakeupOpen(&server), 0);
        ASSERT_EQ(NiWakeupAttach(server, &client), 0);
    }
    NI_WAKEUP_SERVER* server = nullptr;
    NI_WAKEUP_CLIENT* client = nullptr;
};

TEST_F(NiWakeupTest, OpenRefusesASetPointer) {
    int before = ni_test::openDescriptors();
    // A non-null value that points at nothing: the call has to refuse it by the value alone, since
    // following it would crash the test.
    auto* taken = reinterpret_cast<NI_WAKEUP_SERVER*>(0x10);
    EXPECT_EQ(NiWakeupOpen(&taken), NIEINVAL);
    EXPECT_EQ(ni_test::errField(ERR_FLD_DETAIL), "NiWakeupOpen: parameter invalid (*ppServer != NULL)");
    EXPECT_EQ(NiWakeupOpen(nullptr), NIEINVAL);
    // A refused open must not leave a socket behind, so the number of open descriptors has to be
    // the same as at the start.
    EXPECT_EQ(ni_test::openDescriptors(), before);
    EXPECT_EQ(NiWakeupGetNiHdl(nullptr), -1);
    EXPECT_EQ(NiWakeupGetCntNo(nullptr), 0xFFFFFFFFu);
}

// Refused arguments of the public calls: NIEINVAL, the detail text and the
// same text as a warning line.
TEST_F(NiWakeupTest, NullArgumentsAreRefused) {
    NI_WAKEUP_SERVER* noServer = nullptr;
    NI_WAKEUP_CLIENT* noClient = nullptr;
    unsigned char byte = 0;
    uint32_t count = 7;
    // Each row holds a call and the exact text expected from it. The texts all differ, so a trace
    // line left by an earlier row cannot satisfy a later one.
    const struct {
        std::function<int()> call;
        const char* detail;
    } cases[] = {
        {[&] { return NiWakeupClose(nullptr); }, "NiWakeupClose: parameter invalid (ppServer == NULL)"},
        {[&] { return NiWakeupClose(&noServer); }, "NiWakeupClose: parameter invalid (*ppServer == NULL)"},
        {[&] { return NiWakeupDetach(nullptr); }, "NiWakeupDetach: parameter invalid (ppClient == NULL)"},
        {[&] { return NiWakeupDetach(&noClient); }, "NiWakeupDetach: parameter invalid (*ppClient == NULL)"},
        {[&] { return NiWakeupExec(nullptr); }, "NiWakeupExec: parameter invalid (pClient == NULL)"},
        {[&] { return NiWakeupExec2(nullptr, &byte, 1); },
         "NiWakeupExec2: parameter invalid (pClient == NULL)"},
        {[&] { return NiWakeupCollect(nullptr, &count); },
         "NiWakeupCollect: parameter invalid (pServer == NULL)"},
        {[&] { return NiWakeupCollect2(nullptr, &byte, 1, nullptr); },
         "NiWakeupCollect2: parameter invalid (pServer == NULL)"},
        {[&] { return NiWakeupOpen(nullptr); }, "NiWakeupOpen: parameter invalid (ppServer == NULL)"},
        {[&] { return int(NiWakeupGetNiHdl(nullptr)); },
         "NiWakeupGetNiHdl: parameter invalid (pServer == NULL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        // Clears the error fields, so that a result from the row before cannot pass for this
        // one's.
        ErrClear();
        int rc = c.call();
        // rfind with position 0 is a prefix test. NiWakeupGetNiHdl returns a handle and so answers
        // -1, while the error record still carries NIEINVAL like the other rows.
        EXPECT_EQ(rc, std::string(c.detail).rfind("NiWakeupGetNiHdl", 0) == 0 ? -1 : NIEINVAL);
        EXPECT_EQ(ni_test::errField(ERR_FLD_RC), std::to_string(NIEINVAL));
        EXPECT_EQ(ni_test::errField(ERR_FLD_DETAIL), c.detail);
        EXPECT_NE(body().find(std::string("*** WARNING => ") + c.detail + " ["), std::string::npos) << body();
    }
}

// A foreign datagram ends the drain, but the wakeup bytes before it stay counted.
TEST_F(NiWakeupTest, ForeignDatagramKeepsTheCountBeforeIt) {
    open();
    // Two wakeup bytes in one datagram are foreign because of the length, although each byte has
    // the right value.
    unsigned char two[2] = {0x76, 0x76};
    ASSERT_EQ(NiWakeupExec(client), 0);
    ASSERT_EQ(NiWakeupExec(client), 0);
    ASSERT_EQ(NiWakeupExec2(client, two, 2), 0);
    ASSERT_EQ(NiWakeupExec(client), 0);
    uint32_t count = 99;
    // The queue holds signal, signal, two-byte datagram, signal. The first collect counts 2, takes
    // out the foreign datagram and stops; the next one finds the single signal behind it.
    EXPECT_EQ(NiWakeupCollect(server, &count), NIETOO_BIG);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(NiWakeupCollect(server, &count), 0) << "the byte after the foreign datagram is still queued";
    EXPECT_EQ(count, 1u);
    // One byte that is not the wakeup byte is foreign too.
    const unsigned char other = 0x77;
    ASSERT_EQ(NiWakeupExec2(client, &other, 1), 0);
    EXPECT_EQ(NiWakeupCollect(server, &count), NIETOO_BIG);
    EXPECT_EQ(count, 0u);
}

// A closed server's record stays while any client is attached: the first of
// two detaches keeps it, the second frees it.
TEST_F(NiWakeupTest, ClosedServerLastsUntilTheLastDetach) {
    open();
    NI_WAKEUP_CLIENT* second = nullptr;
    ASSERT_EQ(NiWakeupAttach(server, &second), 0);
    // The detach lines are written at level 3; at level 2 the searches below would find nothing.
    ct_level = 3;
    ASSERT_EQ(NiWakeupClose(&server), 0);
    ASSERT_EQ(NiWakeupDetach(&client), 0);
    std::string b = body();
    // The search for the count starts at the detach line, so a " (1)" from an earlier line does
    // not match. If the detach line is absent, the start is npos and the search fails as it
    // should.
    EXPECT_NE(b.find(" (1)\n", b.find("NiWakeupDetach: wakeup client detached from ")), std::string::npos)
        << b;
    EXPECT_EQ(b.find("last wakeup client detached"), std::string::npos);
    // The send reads the closed state from the shared record, so this call would touch freed
    // memory if the first detach had released it.
    EXPECT_EQ(NiWakeupExec(second), NIECONN_BROKEN) << "the record is still there";
    ASSERT_EQ(NiWakeupDetach(&second), 0);
    EXPECT_NE(body().find("NiWakeupDetach: last wakeup client detached from "), std::string::npos);
    ct_level = 2;
}

// Each call's own line at level 3 (level 2 for the received datagram and the
// closed server), none of them at level 2 when only level 2 is asked.
TEST_F(NiWakeupTest, TraceLinesOfEachCall) {
    const char* const level3[] = {
        "NiWakeupOpen: new datagram wakeup server ",    "NiWakeupAttach: new wakeup client attached to ",
        "NiWakeupExec: send wakeup signal to ",         "NiWakeupExec2: send wakeup signal to ",
        "NiWakeupDetach: wakeup client detached from ", "NiWakeupClose: close wakup server ",
        "NiWakeupClose: delete wakup server ",          "NiWakeupDetach: last wakeup client detached from ",
    };
    for (int level : {2, 3}) {
        SCOPED_TRACE(level);
        // The trace grows through both passes; searching from this offset keeps the lines of the
        // first pass out of the second.
        size_t start = body().size();
        ct_level = level;
        // This server never gets a client, so the pass covers both ways to close: with nobody
        // attached, and with a client that detaches later.
        NI_WAKEUP_SERVER* other = nullptr;
        ASSERT_EQ(NiWakeupOpen(&other), 0);
        open();
        unsigned char req[5] = {1, 2, 3, 4, 5}, got[8];
        ASSERT_EQ(NiWakeupExec(client), 0);
        ASSERT_EQ(NiWakeupExec2(client, req, 5), 0);
        uint32_t count = 0, len = 0;
        // The one-byte signal is counted and the five-byte request ends the drain, but it is
        // consumed too. That is why the next collect finds an empty queue and returns NIETIMEOUT.
        ASSERT_EQ(NiWakeupCollect(server, &count), NIETOO_BIG);
        ASSERT_EQ(NiWakeupCollect2(server, got, sizeof got, &len), NIETIMEOUT);
        ASSERT_EQ(NiWakeupDetach(&client), 0);
        ASSERT_EQ(NiWakeupAttach(server, &client), 0);
        ASSERT_EQ(NiWakeupClose(&server), 0);
        ASSERT_EQ(NiWakeupExec(client), NIECONN_BROKEN);
        ASSERT_EQ(NiWakeupDetach(&client), 0);
        ASSERT_EQ(NiWakeupClose(&other), 0);
        std::string b = body().substr(start);
        int hdl = 0, sock = 0;
        // With the line absent, find gives npos and min turns it into the end of the text; sscanf
        // then reads an empty string and does not return 2.
        EXPECT_EQ(std::sscanf(b.c_str() + std::min(b.size(), b.find("NiIWakeupReceive: hdl ")),
                              "NiIWakeupReceive: hdl %d received 1 bytes (sock %d)\n", &hdl, &sock),
                  2)
            << b;
        EXPECT_NE(b.find("NiIWakeupReceive: hdl " + std::to_string(hdl) + " received 5 bytes (sock "),
                  std::string::npos);
        EXPECT_NE(b.find("NiWakeupExec: wakeup server "), std::string::npos);
        EXPECT_NE(b.find(" already closed\n"), std::string::npos);
        // Compares presence with the level, so the same loop demands the lines at level 3 and
        // forbids them at level 2.
        for (const char* line : level3) EXPECT_EQ(b.find(line) != std::string::npos, level == 3) << line;
        if (level == 3) {
            EXPECT_NE(b.find("(len=5; sock "), std::string::npos);
            size_t at = b.find("NiWakeupAttach: new wakeup client attached to ");
            // Five characters ending at the line break: starting four before it gives the space,
            // the bracket, the digit, the bracket and the break itself.
            EXPECT_EQ(b.substr(b.find('\n', at) - 4, 5), " (1)\n") << "attach names the new count";
        }
    }
    ct_level = 2;
}

TEST_F(NiWakeupTest, RequestsAndWakeupBytes) {
    open();
    EXPECT_EQ(NiWakeupGetCntNo(server), 1u);
    unsigned char req[32], got[32];
    // Runs from 1 to 31 * 7 + 1 = 218, so no value wraps or repeats, and a shifted or swapped byte
    // would show in the comparison.
    for (int i = 0; i < 32; ++i) req[i] = static_cast<unsigned char>(i * 7 + 1);
    ASSERT_EQ(NiWakeupExec2(client, req, 32), 0);
    uint32_t len = 0;
    ASSERT_EQ(NiWakeupCollect2(server, got, 32, &len), 0);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(std::memcmp(req, got, 32), 0);
    EXPECT_EQ(NiWakeupCollect2(server, got, 32, &len), NIETIMEOUT);

    for (int i = 0; i < 3; ++i) ASSERT_EQ(NiWakeupExec(client), 0);
    // Starts at a value no step here produces, so the checks prove that the call wrote the count,
    // including the 0 when nothing was queued.
    uint32_t count = 99;
    EXPECT_EQ(NiWakeupCollect(server, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(NiWakeupCollect(server, &count), NIETIMEOUT);
    EXPECT_EQ(count, 0u);

    ASSERT_EQ(NiWakeupExec2(client, req, 2), 0);
    EXPECT_EQ(NiWakeupCollect(server, &count), NIETOO_BIG);
}

TEST_F(NiWakeupTest, AttachRefusalsAreSilent) {
    ASSERT_EQ(NiWakeupOpen(&server), 0);
    // The whole trace is compared before and after, so a line of any wording would fail the test.
    std::string before = body();
    auto* set = reinterpret_cast<NI_WAKEUP_CLIENT*>(0x10);
    EXPECT_EQ(NiWakeupAttach(server, &set), NIEINVAL);
    EXPECT_EQ(NiWakeupAttach(server, nullptr), NIEINVAL);
    EXPECT_EQ(NiWakeupAttach(nullptr, &client), NIEINVAL);
    EXPECT_EQ(body(), before);
}

TEST_F(NiWakeupTest, ClosingWithAClientAttached) {
    open();
    ct_level = 3;
    ASSERT_EQ(NiWakeupClose(&server), 0);
    // The caller's pointer is cleared at once, though the record lives on for the client, which
    // still gets a proper error from it.
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(NiWakeupExec(client), NIECONN_BROKEN);
    ASSERT_EQ(NiWakeupDetach(&client), 0);
    EXPECT_EQ(client, nullptr);
    EXPECT_NE(body().find("NiWakeupDetach: last wakeup client detached from"), std::string::npos);
    ct_level = 2;
}

TEST_F(NiWakeupTest, FullQueueRefusesTheSend) {
    open();
    unsigned char req[32] = {};
    // The bound of 100000 ends the loop should the queue never fill; rc would then still be 0 and
    // the next check would fail.
    int rc = 0, sent = 0;
    while (sent < 100000 && (rc = NiWakeupExec2(client, req, 32)) == 0) ++sent;
    // The sender is not blocked by a full queue: nobody reads here, so a blocking send would hang
    // the test.
    EXPECT_EQ(rc, NIETIMEOUT);
    EXPECT_GT(sent, 0);
    int received = 0;
    uint32_t len;
    while (NiWakeupCollect2(server, req, 32, &len) == 0) ++received;
    EXPECT_EQ(received, sent) << "nothing accepted was dropped";
}

TEST_F(NiWakeupTest, FailedAttachLeavesTheServerUsable) {
    ASSERT_EQ(NiWakeupOpen(&server), 0);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    // Fill every free descriptor up to a lowered limit, so the duplicate fails.
    rlimit low = saved;
    // Only the soft limit is lowered, so the saved value can be restored without privileges. A low
    // limit also keeps the number of duplicates below small.
    low.rlim_cur = rlim_t(ni_test::openDescriptors() + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    // dup takes the lowest free number, so gaps are filled as well, until the call fails at the
    // limit.
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
    EXPECT_NE(NiWakeupAttach(server, &client), 0);
    EXPECT_EQ(client, nullptr);
    // The fillers must go and the limit must be back before the second attach, which uses the same
    // server to show that the failure left it intact.
    for (int fd : filler) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(NiWakeupAttach(server, &client), 0);
    EXPECT_EQ(NiWakeupExec(client), 0);
    EXPECT_EQ(NiWakeupDetach(&client), 0);
    EXPECT_EQ(NiWakeupClose(&server), 0);
}

TEST_F(NiWakeupTest, QueuedRequestWakesTheNextWaitAtOnce) {
    open();
    NISEL* set = nullptr;
    ASSERT_EQ(NiSelNewSet2(&set, 8), 0);
    // The server pointer goes in as the user data of the handle and is expected back from
    // NiSelNext below.
    ASSERT_EQ(NiSelSet(set, NiWakeupGetNiHdl(server), NI_READ, server), 0);
    // Sent before the wait begins: the select has to notice a datagram that is already queued, not
    // just one that arrives later.
    ASSERT_EQ(NiWakeupExec(client), 0);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(NiSelSelect(set, 10000), 0);
    // Two seconds is far below the 10000 ms wait, so an overlooked datagram cannot pass as a slow
    // wakeup.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    const void* data = nullptr;
    unsigned char r = 0;
    EXPECT_EQ(NiSelNext(set, &r, nullptr, nullptr, &data), NiWakeupGetNiHdl(server));
    EXPECT_EQ(data, server);
    NiSelDestroySet(&set);
}

TEST_F(NiWakeupTest, ManySendersOneWaiter) {
    open();
    NISEL* set = nullptr;
    ASSERT_EQ(NiSelNewSet2(&set, 8), 0);
    ASSERT_EQ(NiSelSet(set, NiWakeupGetNiHdl(server), NI_READ, nullptr), 0);
    constexpr int kThreads = 8, kEach = 2000;
    // Each sender writes its own row, and the rows are read after the join, so no lock is needed.
    std::vector<std::vector<char>> refused(kThreads, std::vector<char>(kEach, 0));
    std::atomic<int> running{kThreads};
    std::vector<std::thread> senders;
    // The thread number is captured by value because the loop changes t while the threads are
    // running.
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                unsigned char req[32] = {};
                // Thread and message number travel in the first eight bytes, which lets the
                // receiver tick off each request individually.
                std::memcpy(req, &t, sizeof t);
                std::memcpy(req + 4, &i, sizeof i);
                if (NiWakeupExec2(client, req, 32) != 0) refused[t][i] = 1;
            }
            --running;
        });
    std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kEach, 0));
    int foreign = 0;
    for (;;) {
        // Read before the drain, not after it. Once it is true, everything the senders queued is
        // already there and the drain below gets it; checked afterwards, a request sent in between
        // could be left behind.
        bool done = running.load() == 0;
        // The result is ignored: on a time-out the drain finds nothing, and the loop comes round
        // to look at the running count again.
        NiSelSelect(set, 50);
        unsigned char req[32];
        uint32_t len = 0;
        while (NiWakeupCollect2(server, req, 32, &len) == 0) {
            int t, i;
            std::memcpy(&t, req, sizeof t);
            std::memcpy(&i, req + 4, sizeof i);
            // The range checks come before the numbers are used as indexes, so a damaged request
            // is counted and not written outside the table.
            if (len != 32 || t < 0 || t >= kThreads || i < 0 || i >= kEach)
                ++foreign;
            else
                ++seen[t][i];
        }
        if (done) break;
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(foreign, 0);
    int lost = 0, twice = 0, refusedCount = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            refusedCount += refused[t][i];
            // A refused request may be absent, since the queue can be full. An accepted one seen
            // twice counts in both totals, a refused one seen once just in the second.
            if (refused[t][i] == 0 && seen[t][i] != 1) ++lost;
            if (seen[t][i] > 1 || (refused[t][i] == 1 && seen[t][i] != 0)) ++twice;
        }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice, 0);
    // Refusals depend on timing and are no failure, so their number is merely recorded with the
    // test result.
    RecordProperty("refused", refusedCount);
    NiSelDestroySet(&set);
}

}  // namespace
