// Traffic control, datagram groups, service-number rules, link-local test,
// password comparison and the reverse-invoke entry points.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "names/fake_resolver.h"
#include "names/names_cache.h"
#include "ni/api/ni_calls.h"
#include "ni/ni_fixture.h"
#include "ni/ni_internal.h"
#include "ni/pair_fixture.h"
#include "ni/traffic_control.h"

namespace {

using ni_test::A;
using ni_test::U;

// Fixture for handles made by hand: accepted() puts one end of a UNIX socket pair into a new NI
// entry and keeps the other end in peers. Tests then set the entry's counters, flags and end time
// directly, so no traffic and no waiting are needed to bring a handle to its target or its
// deadline.
class NiTcTest : public ni_test::NiTest {
protected:
    // The peer ends belong to no NI handle, so closing the handles would not release them; the
    // fixture has to do it.
    void TearDown() override {
        for (int fd : peers) ::close(fd);
        NiTest::TearDown();
    }
    // NI_ACCEPTED is the type that NiITcAddHdl demands. Passing NI_CONNECTED gives a handle that
    // differs only in its type, which is what the refusal test needs.
    NITAB* accepted(unsigned char state = NI_ACCEPTED) {
        NITAB* h = nullptr;
        EXPECT_EQ(NiICreateHandle(&h, NI_HDL_CONN, &tf), 0);
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // From here the entry holds sv[0] as its socket, described by family and type as NI stores
        // them. Only sv[1] stays with the fixture; putting both ends in peers would close the
        // entry's descriptor behind its back.
        h->con.mSocket = {sv[0], SI_AF_UNIX, SI_SOCK_STREAM, 0};
        peers.push_back(sv[1]);
        NiISetStat(h, static_cast<NI_STAT>(state), u"test");
        return h;
    }
    // Compares entry pointers and never reads through h, so it can also be asked about an entry
    // that has just been closed.
    bool listed(const NITAB* h) {
        for (NITAB* x = g_pTcHdlList; x != nullptr; x = x->mpTcNext)
            if (x == h) return true;
        return false;
    }
    std::vector<int> peers;
};

// What a callback records, reached through pTcArg. It must outlive the handle's stay on the list,
// because the check passes this pointer to the callback.
struct Calls {
    int n = 0;
    NI_HDL last = -1;
    NITAB* closeAlso = nullptr;  // closed by the callback with the handle itself
    bool rearm = false;
};

// Counts the call but neither deletes nor renews the handle. The check treats that as an unhandled
// deadline: it writes an error line and takes the handle off itself.
void countCall(NI_HDL hdl, void* arg) {
    auto* c = static_cast<Calls*>(arg);
    ++c->n;
    c->last = hdl;
}

// The smallest record the add accepts: a positive check time, one threshold and a callback. With
// inOctets 0 there is no threshold left, so the caller must set another one or expect NIEINVAL.
NI_TC_PARAM param(Calls* calls, uint64_t inOctets = 100) {
    NI_TC_PARAM p{};
    p.checkTime = 5;
    p.inOctets = inOctets;
    p.pTcArg = calls;
    p.pTcFunc = countCall;
    return p;
}

// Each bad record starts as a fresh param() with one field spoiled, so a refusal can only come
// from that field.
TEST_F(NiTcTest, AddRefusals) {
    Calls calls;
    NITAB* h = accepted();
    NI_TC_PARAM p = param(&calls);
    p.checkTime = 0;
    EXPECT_EQ(NiITcAddHdl(h, &p), NIEINVAL);
    p = param(&calls, 0);
    EXPECT_EQ(NiITcAddHdl(h, &p), NIEINVAL);
    EXPECT_NE(body().find("invalid TC thresholds"), std::string::npos);
    p = param(&calls);
    p.pTcFunc = nullptr;
    EXPECT_EQ(NiITcAddHdl(h, &p), NIEINVAL);
    EXPECT_FALSE(listed(h));
    NITAB* c = accepted(NI_CONNECTED);
    p = param(&calls);
    EXPECT_EQ(NiITcAddHdl(c, &p), NIEINVAL);
    EXPECT_EQ(NiITcAddHdl(nullptr, &p), NIEINVAL);
    EXPECT_EQ(NiITcAddHdl(h, nullptr), NIEINVAL);

    // Only a stream socket of IPv4, IPv6 or the UNIX domain is watched; any
    // other is refused without a line and without error information.
    struct Sock {
        const char* what;
        int family, type;
        int rc;
    } socks[] = {
        {"UNIX-domain stream", SI_AF_UNIX, SI_SOCK_STREAM, 0},
        {"IPv4 stream", SI_AF_INET, SI_SOCK_STREAM, 0},
        {"IPv6 stream", SI_AF_INET6, SI_SOCK_STREAM, 0},
        {"IPv4 datagram", SI_AF_INET, SI_SOCK_DGRAM, NIEINVAL},
        {"UNIX-domain datagram", SI_AF_UNIX, SI_SOCK_DGRAM, NIEINVAL},
        {"another family", SI_AF_UNIX + SI_AF_INET + SI_AF_INET6, SI_SOCK_STREAM, NIEINVAL},
    };
    for (const Sock& k : socks) {
        NITAB* s = accepted();
        // Only the description in the entry changes; the descriptor stays a UNIX stream socket.
        // The IPv4 and IPv6 rows are still accepted, so the add decides by these two fields and
        // does not ask the kernel.
        s->con.mSocket.family = k.family;
        s->con.mSocket.type = k.type;
        ErrClear();
        // body() keeps growing over the whole test, so the length before the call marks where this
        // call's own output begins.
        const size_t from = body().size();
        p = param(&calls);
        EXPECT_EQ(NiITcAddHdl(s, &p), k.rc) << k.what;
        EXPECT_EQ(listed(s), k.rc == 0) << k.what;
        EXPECT_FALSE(ErrIsAInfo()) << k.what;
        if (k.rc != 0) {
            EXPECT_EQ(body().substr(from), "") << k.what;
        }
        if (k.rc == 0) {
            // A row that was accepted leaves the list again before its socket description is
            // changed back, so the next row starts with nothing of this one listed.
            ASSERT_EQ(NiITcDelHdl(s), 0);
        }
        // The entry describes its real descriptor again before anything later, such as a close,
        // works with it.
        s->con.mSocket.family = SI_AF_UNIX;
        s->con.mSocket.type = SI_SOCK_STREAM;
    }
}

// Each target against its own counter, counted from the counters at the add:
// one short keeps the handle listed, reaching it takes the handle off with the
// warning and without a callback, also long before the deadline.
TEST_F(NiTcTest, EachTargetMetAtItsCounter) {
    struct Target {
        const char* what;
        void (*set)(NI_TC_PARAM*);     // the threshold: 10 units, or the TLS condition
        void (*advance)(NITAB*, int);  // moves the counter by that many units
        bool shortOnlyAtZero;          // the TLS condition has no count
    } targets[] = {
        {"bytes received", [](NI_TC_PARAM* p) { p->inOctets = 10; },
         [](NITAB* h, int n) { h->con.mBytesIn += uint64_t(n); }, false},
        {"bytes sent", [](NI_TC_PARAM* p) { p->outOctets = 10; },
         [](NITAB* h, int n) { h->con.mBytesOut += uint64_t(n); }, false},
        {"messages received", [](NI_TC_PARAM* p) { p->inMsgs = 10; },
         [](NITAB* h, int n) { h->con.mMsgsIn += uint32_t(n); }, false},
        {"messages sent", [](NI_TC_PARAM* p) { p->outMsgs = 10; },
         [](NITAB* h, int n) { h->con.mMsgsOut += uint32_t(n); }, false},
        {"TLS finished", [](NI_TC_PARAM* p) { p->sslConnected = 1; },
         [](NITAB* h, int n) {
             // Makes the flag fit the 9 + 1 pattern of the counter rows: a step of 9 leaves the
             // handshake unfinished, a step of 1 or 10 sets the bit. It is set, not counted, so
             // further steps change nothing.
             if (n != 9) h->mSSLState |= NI_SSL_CONNECTED;  // finished by the last unit
         },
         true},
    };
    for (const Target& t : targets) {
        SCOPED_TRACE(t.what);
        Calls calls;
        NITAB* h = accepted();
        // The counters start well above the threshold of 10. A check that compared them directly,
        // not their growth since the add, would find each target met at once and fail the "one
        // short" expectation.
        h->con.mBytesIn = h->con.mBytesOut = 1000;
        h->con.mMsgsIn = h->con.mMsgsOut = 1000;
        // The default byte threshold is switched off, so t.set() alone decides what is watched.
        // The check time of 600 seconds keeps the deadline out of the way: a removal here can only
        // mean a target met.
        NI_TC_PARAM p = param(&calls, 0);
        p.checkTime = 600;
        t.set(&p);
        ASSERT_EQ(NiITcAddHdl(h, &p), 0);
        // Every other counter far past anything: only this target counts.
        for (const Target& other : targets)
            if (&other != &t) other.advance(h, 10);
        // For a counter row this gives 1009 against a base of 1000, a growth of 9 where 10 are
        // wanted. The next step of 1 makes it 1010 and meets the target.
        t.advance(h, 9);
        NiITcCheck();
        EXPECT_TRUE(listed(h)) << "one short";
        t.advance(h, 1);
        const size_t from = body().size();
        NiITcCheck();
        EXPECT_FALSE(listed(h)) << "reached";
        EXPECT_NE(body().find("*** WARNING => NiITcCheck: invalid status of hdl " + std::to_string(h->mHdl) +
                                  " - remove handle with NiTcDelHdl() [",
                              from),
                  std::string::npos)
            << body().substr(from);
        EXPECT_EQ(calls.n, 0);

        // Renewed now, the counters of this moment are the base again.
        ASSERT_EQ(NiITcAddHdl(h, &p), 0);
        // The second add takes 1010 as its base, so 1019 is one short and 1020 is enough. The TLS
        // bit is still set from the first round, so that row has no short state to test and is met
        // at the next check without another step.
        if (!t.shortOnlyAtZero) {
            t.advance(h, 9);
            NiITcCheck();
            EXPECT_TRUE(listed(h)) << "renewed, one short";
            t.advance(h, 1);
        }
        NiITcCheck();
        EXPECT_FALSE(listed(h)) << "renewed and reached";
        NiICloseHandle(h, 0, 0);
    }

    // Two targets: meeting one of them is not enough.
    Calls calls;
    NITAB* h = accepted();
    NI_TC_PARAM p = param(&calls, 10);
    p.outMsgs = 2;
    ASSERT_EQ(NiITcAddHdl(h, &p), 0);
    // The 10 bytes are complete but only one of the two messages is counted, so the handle has to
    // stay until the second one.
    h->con.mBytesIn += 10;
    h->con.mMsgsOut += 1;
    NiITcCheck();
    EXPECT_TRUE(listed(h));
    h->con.mMsgsOut += 1;
    NiITcCheck();
    EXPECT_FALSE(listed(h));
}

// The check at and around a handle's deadline, on the wall clock NI reads.
class NiTcClock : public NiTcTest {
protected:
    void SetUp() override {
        NiTcTest::SetUp();
        saved = ni_internal::niWallSeconds;
        now = 5000;
        // NI reads its wall clock through this pointer, so replacing it lets a test jump to any
        // second without sleeping. The old function is saved first, since the pointer is global
        // and would otherwise stay frozen for later tests.
        ni_internal::niWallSeconds = [] { return now; };
    }
    void TearDown() override {
        ni_internal::niWallSeconds = saved;
        NiTcTest::TearDown();
    }
    // Static because a lambda that captures nothing, as a plain function pointer requires, cannot
    // reach a member of the fixture object. The value therefore outlives a test, and SetUp sets it
    // anew each time.
    static inline int64_t now = 0;
    int64_t (*saved)() = nullptr;
};

// Takes the handle off the list while the check is still working on it. The check must notice this
// and neither remove it again nor write the "must be removed" error.
void delOnCall(NI_HDL hdl, void* arg) {
    ++static_cast<Calls*>(arg)->n;
    NiTcDelHdl(hdl);
}

// Adds the handle again while it is still listed, which counts as an update and not as a second
// entry. That is how a callback keeps its handle under watch past a deadline.
void renewOnCall(NI_HDL hdl, void* arg) {
    auto* c = static_cast<Calls*>(arg);
    ++c->n;
    NI_TC_PARAM p = param(c);
    NiTcAddHdl(hdl, &p);
}

// Each case adds a handle at second 5000 with a check time of 5, moves the clock and runs one
// check. The deadline itself counts as reached: at 5004 nothing happens, at 5005 the callback
// runs. Entries spoiled at 5000 show what the check looks at even before the deadline.
TEST_F(NiTcClock, WhatTheCheckDoesAtTheDeadline) {
    struct Case {
        const char* what;
        int64_t passed;  // seconds after the add, of a check time of 5
        void (*callback)(NI_HDL, void*);
        void (*spoil)(NITAB*);  // done to the listed entry before the check
        int calls;
        bool stays;
        // An empty list is a condition too: the check must then write nothing at all.
        std::vector<std::string> lines;  // written by the check, in order ("%d": the handle)
    };
    const Case cases[] = {
        {"one second before", 4, countCall, nullptr, 0, true, {}},
        {"at the deadline, the callback does nothing",
         5,
         countCall,
         nullptr,
         1,
         false,
         {"] NiITcCheck: calling traffic control callback for hdl %d\n",
          "] *** ERROR => NiITcCheck: hdl %d must be removed from application\nremove handle from list ["}},
        {"long after, the callback deletes it",
         500,
         delOnCall,
         nullptr,
         1,
         false,
         {"] NiITcCheck: calling traffic control callback for hdl %d\n",
          "] NiITcDelHdl: removed hdl %d from traffic control list\n"}},
        {"the callback renews it",
         5,
         renewOnCall,
         nullptr,
         1,
         true,
         {"] NiITcCheck: calling traffic control callback for hdl %d\n",
          "] NiITcAddHdl: update hdl %d in traffic control list\n"}},
        {"the callback is gone",
         5,
         countCall,
         [](NITAB* h) { h->con.mpTcFunc = nullptr; },
         0,
         false,
         {"] *** ERROR => NiITcCheck: invalid TC callback for hdl %d\nremove handle from list ["}},
        {"the callback is gone, before the deadline",
         4,
         countCall,
         [](NITAB* h) { h->con.mpTcFunc = nullptr; },
         0,
         true,
         {}},
        {"no longer marked as listed",
         0,
         countCall,
         [](NITAB* h) { h->mInTcList = 0; },
         0,
         false,
         {"] NiITcCheck: hdl %d removed from traffic control list\n"}},
        {"entry freed",
         0,
         countCall,
         [](NITAB* h) { h->mType = NI_FREE; },
         0,
         false,
         {"] NiITcCheck: hdl %d removed from traffic control list\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Calls calls;
        NITAB* h = accepted();
        // Kept because the "entry freed" case overwrites mType, and the clean-up needs the real
        // type back.
        const unsigned char type = h->mType;
        NI_TC_PARAM p = param(&calls);
        p.pTcFunc = c.callback;
        ASSERT_EQ(NiITcAddHdl(h, &p), 0);
        ASSERT_EQ(h->con.mTcEndTime, now + 5);
        if (c.spoil != nullptr) c.spoil(h);
        const int64_t start = now;
        // The clock moves only after the add, so the end time was computed from the old second.
        // With passed = 4 the check runs at 5004 against an end time of 5005.
        now += c.passed;
        const size_t from = body().size();
        EXPECT_EQ(NiITcCheck(), 0);
        const std::string written = body().substr(from);
        EXPECT_EQ(calls.n, c.calls);
        EXPECT_EQ(listed(h), c.stays);
        // The position is carried from one expected line to the next, so the lines must appear in
        // the listed order and not just somewhere in the output.
        size_t at = 0;
        for (std::string want : c.lines) {
            // Works on a copy of the expected text, since the handle number is known only now. The
            // loop ends because a number never contains the placeholder.
            for (size_t d; (d = want.find("%d")) != std::string::npos;)
                want.replace(d, 2, std::to_string(h->mHdl));
            at = written.find(want, at);
            EXPECT_NE(at, std::string::npos) << want << " in\n" << written;
            // A failed find leaves at at npos; searching on from there would report each following
            // line as missing as well.
            if (at == std::string::npos) break;
        }
        if (c.lines.empty()) {
            EXPECT_EQ(written, "");
        }
        // What spoil did is undone before the close: first the type, then a regular removal if the
        // entry is still listed, and last the list mark. The entry goes back with its own type and
        // with no mark left over.
        h->mType = type;
        if (listed(h)) NiITcDelHdl(h);
        h->mInTcList = 0;
        NiICloseHandle(h, 0, 0);
        // Each case begins at the same second, whatever the one before it let pass.
        now = start;
    }
}

TEST_F(NiTcTest, CheckCallsBackAndRemoves) {
    Calls calls;
    NITAB* a = accepted();
    NITAB* b = accepted();
    NI_TC_PARAM p = param(&calls);
    ASSERT_EQ(NiITcAddHdl(a, &p), 0);
    ASSERT_EQ(NiITcAddHdl(b, &p), 0);
    // A new handle goes in at the head, so b, added after a, comes first. Adding a again must
    // leave that order alone.
    ASSERT_EQ(g_pTcHdlList, b);
    ASSERT_EQ(NiITcAddHdl(a, &p), 0);
    EXPECT_NE(body().find("update hdl " + std::to_string(a->mHdl) + " in traffic control list"),
              std::string::npos);
    EXPECT_EQ(g_pTcHdlList, b) << "an update keeps the order";

    NiITcCheck();
    EXPECT_EQ(calls.n, 0) << "before the end time";
    // Past the end time with fewer bytes read than required: one callback,
    // which does nothing, so the handle goes.
    a->con.mBytesIn += 50;
    // An end time of 0 lies in the past on any real clock, which makes both handles due without
    // waiting. Handle a has 50 of its 100 bytes, while b is given all 100.
    a->con.mTcEndTime = b->con.mTcEndTime = 0;
    b->con.mBytesIn += 100;  // b met its target
    NiITcCheck();
    // Both were past their end time, but only a was called back: a target that is met takes
    // precedence over the deadline, and b leaves with a warning alone.
    EXPECT_EQ(calls.n, 1);
    EXPECT_EQ(calls.last, a->mHdl);
    EXPECT_FALSE(listed(a));
    EXPECT_FALSE(listed(b));
    std::string t = body();
    EXPECT_NE(t.find("hdl " + std::to_string(a->mHdl) + " must be removed from application"),
              std::string::npos);
    EXPECT_NE(t.find("invalid status of hdl " + std::to_string(b->mHdl)), std::string::npos);
    NiITcCheck();
    EXPECT_EQ(calls.n, 1);

    // A closed handle leaves the list at its close.
    ASSERT_EQ(NiITcAddHdl(a, &p), 0);
    ASSERT_EQ(NiICloseHandle(a, 0, 0), 0);
    EXPECT_FALSE(listed(a));
}

// A callback that closes the handle it was called for and then a second one from the same list. It
// is the hardest thing a callback can do to the check's walk over the linked entries.
void closeBoth(NI_HDL hdl, void* arg) {
    auto* c = static_cast<Calls*>(arg);
    ++c->n;
    if (NITAB* h = NiIHdlToEntry(hdl)) NiICloseHandle(h, 0, 0);
    // The second entry is closed only while its number still leads to the same entry, so a
    // repeated call would not close it twice.
    if (c->closeAlso != nullptr && NiIHdlToEntry(c->closeAlso->mHdl) == c->closeAlso)
        NiICloseHandle(c->closeAlso, 0, 0);
}

// New entries go to the head, so first is visited first and second is its successor. A walk that
// had picked its next entry before the callback would carry on with a closed one; the list must
// end up empty after a single call.
TEST_F(NiTcTest, CallbackClosingItsOwnAndTheNextHandle) {
    Calls calls;
    NITAB* second = accepted();
    NITAB* first = accepted();
    NI_TC_PARAM p = param(&calls);
    p.pTcFunc = closeBoth;
    ASSERT_EQ(NiITcAddHdl(second, &p), 0);
    ASSERT_EQ(NiITcAddHdl(first, &p), 0);
    ASSERT_EQ(g_pTcHdlList, first);
    calls.closeAlso = second;
    first->con.mTcEndTime = second->con.mTcEndTime = 0;
    NiITcCheck();
    EXPECT_EQ(calls.n, 1) << "the closed successor is not called back";
    EXPECT_EQ(g_pTcHdlList, nullptr);
}

// ---- the public calls, on handles of a real connection over loopback

bool onTcList(NI_HDL hdl) {
    // Compares handle numbers because the public calls deal in numbers; a closed handle's number
    // is simply not found.
    for (NITAB* x = g_pTcHdlList; x != nullptr; x = x->mpTcNext)
        if (x->mHdl == hdl) return true;
    return false;
}

// Gives each test a real connection. The server end is the accepted one and so the one that can be
// watched; the client end serves to send data and to stand for the wrong type.
class NiTcPublic : public ni_test::NiPairTest {
protected:
    void SetUp() override {
        NiPairTest::SetUp();
        pair(&client, &server);
    }
    NI_HDL client = -1, server = -1;
};

// There are two kinds of refusal, both NIEINVAL. A wrong handle or a missing record leaves a text
// in the error information, while a bad value inside the record is only written to the trace and
// leaves the error information empty.
TEST_F(NiTcPublic, RefusalsOfTheAddAndTheDelete) {
    Calls calls;
    NI_TC_PARAM good = param(&calls);
    NI_TC_PARAM noTime = param(&calls);
    noTime.checkTime = 0;
    NI_TC_PARAM noTarget = param(&calls, 0);
    NI_TC_PARAM noCallback = param(&calls);
    noCallback.pTcFunc = nullptr;
    // With three faults in one record, three error lines are expected in this order, so the add
    // must not stop at the first bad value.
    NI_TC_PARAM allWrong = param(&calls, 0);
    allWrong.checkTime = -2;
    allWrong.pTcFunc = nullptr;
    struct Case {
        const char* what;
        NI_HDL hdl;
        const NI_TC_PARAM* p;
        std::string detail;              // "": nothing in the error information
        std::vector<std::string> lines;  // written by this call, in this order
    } cases[] = {
        {"handle number not in use",
         12345,
         &good,
         "NiTcAddHdl: invalid hdl 12345",
         {"*** WARNING => NiTcAddHdl: invalid hdl 12345"}},
        {"connected handle",
         client,
         &good,
         "NiITcAddHdl: parameter invalid (pHdl->mType != NI_ACCEPTED)",
         {"*** WARNING => NiITcAddHdl: parameter invalid (pHdl->mType != NI_ACCEPTED)"}},
        {"listening handle",
         listener,
         &good,
         "NiITcAddHdl: parameter invalid (pHdl->mType != NI_ACCEPTED)",
         {}},
        {"no record",
         server,
         nullptr,
         "NiITcAddHdl: parameter invalid (pParam == NULL)",
         {"*** WARNING => NiITcAddHdl: parameter invalid (pParam == NULL)"}},
        {"check time 0", server, &noTime, "", {"*** ERROR => NiITcAddHdl: invalid TC checktime '0' ["}},
        {"no threshold",
         server,
         &noTarget,
         "",
         {"*** ERROR => NiITcAddHdl: invalid TC thresholds\ninOctets = '0', outOctets = '0'\ninMsgs = '0', "
          "outMsgs = '0'\nsslConnected = 'false' ["}},
        {"no callback", server, &noCallback, "", {"*** ERROR => NiITcAddHdl: invalid TC callback ["}},
        {"every fault at once",
         server,
         &allWrong,
         "",
         {"*** ERROR => NiITcAddHdl: invalid TC checktime '-2' [",
          "*** ERROR => NiITcAddHdl: invalid TC thresholds\n",
          "*** ERROR => NiITcAddHdl: invalid TC callback ["}},
    };
    for (const Case& c : cases) {
        // Without this, the text of an earlier case would still be there and an expected empty
        // detail could not be told from a stale one.
        ErrClear();
        const size_t from = body().size();
        EXPECT_EQ(NiTcAddHdl(c.hdl, c.p), NIEINVAL) << c.what;
        EXPECT_EQ(ni_test::errField(ERR_FLD_DETAIL), c.detail) << c.what;
        const std::string written = body().substr(from);
        size_t at = 0;
        for (const std::string& line : c.lines) {
            at = written.find(line, at);
            EXPECT_NE(at, std::string::npos) << c.what << ": " << line << "\n" << written;
            if (at == std::string::npos) break;
        }
        EXPECT_EQ(g_pTcHdlList, nullptr) << c.what;
    }

    // Deleting what is not listed: -8, nothing recorded for a handle in use.
    ErrClear();
    // The handle is in use but not listed, which is refused quietly. The number 12345 below
    // belongs to no handle and does leave a text.
    EXPECT_EQ(NiTcDelHdl(server), NIEINVAL);
    EXPECT_FALSE(ErrIsAInfo());
    EXPECT_EQ(NiTcDelHdl(12345), NIEINVAL);
    EXPECT_EQ(ni_test::errField(ERR_FLD_DETAIL), "NiTcDelHdl: invalid hdl 12345");

    // Only the TLS condition is a threshold too; the handle's close takes it off.
    NI_TC_PARAM tls = param(&calls, 0);
    tls.sslConnected = 1;
    ASSERT_EQ(NiTcAddHdl(server, &tls), 0);
    EXPECT_TRUE(onTcList(server));
    ASSERT_EQ(NiCloseHandle(server), 0);
    EXPECT_EQ(g_pTcHdlList, nullptr);
    // The same number that was refused quietly above now gives "invalid hdl", because the close
    // has freed it.
    EXPECT_EQ(NiTcDelHdl(server), NIEINVAL);
    EXPECT_EQ(ni_test::errField(ERR_FLD_DETAIL), "NiTcDelHdl: invalid hdl " + std::to_string(server));
    EXPECT_EQ(calls.n, 0);
}

TEST_F(NiTcPublic, AddRenewDeleteAndTheTargetMetByReading) {
    Calls calls;
    NI_TC_PARAM p = param(&calls, 10);
    // Far longer than the test runs, so no deadline can interfere with the removal by target.
    p.checkTime = 600;
    const std::string hdl = std::to_string(server);
    ASSERT_EQ(NiTcAddHdl(server, &p), 0);
    EXPECT_TRUE(onTcList(server));
    EXPECT_NE(body().find("NiITcAddHdl: add hdl " + hdl + " in traffic control list"), std::string::npos);
    ASSERT_EQ(NiTcAddHdl(server, &p), 0);
    EXPECT_NE(body().find("NiITcAddHdl: update hdl " + hdl + " in traffic control list"), std::string::npos);
    ASSERT_EQ(NiTcDelHdl(server), 0);
    EXPECT_FALSE(onTcList(server));
    EXPECT_NE(body().find("removed hdl " + hdl + " from traffic control list"), std::string::npos);
    EXPECT_EQ(NiTcDelHdl(server), NIEINVAL);

    // Listed again: nine bytes read leave it short, the tenth meets the target
    // and the next check takes it off without a callback.
    ASSERT_EQ(NiTcAddHdl(server, &p), 0);
    char buf[16];
    unsigned n = 0;
    // After the first message 9 of 10 bytes are counted and the handle stays; the second brings
    // the count to 10. Only the payload counts: with the four length bytes in front of each
    // message, the first would already make 13 and meet the target.
    for (int len : {9, 1}) {
        ASSERT_EQ(NiWrite(client, "0123456789", len, 2000, &n), 0);
        ASSERT_EQ(NiRead(server, buf, sizeof buf, 2000, &n), 0);
        ASSERT_EQ(n, unsigned(len));
        EXPECT_EQ(NiTcCheck(), 0);
        EXPECT_EQ(onTcList(server), len == 9) << len;
    }
    EXPECT_NE(body().find("invalid status of hdl " + hdl + " - remove handle with NiTcDelHdl()"),
              std::string::npos);
    EXPECT_EQ(calls.n, 0);
    EXPECT_EQ(NiTcDelHdl(server), NIEINVAL);
}

// Times on NI's own wall clock: time() reads a coarser clock, which can still
// show the last second when NI's deadline has passed.
struct Closer {
    // Raised as the callback's last step, so a count of 1 means that the time is recorded and the
    // close has been made.
    std::atomic<int> calls{0};
    int64_t at = 0;
};

// The time is taken before the close, so it shows when the check decided to call and not how long
// closing took.
void closeOnCall(NI_HDL hdl, void* arg) {
    auto* c = static_cast<Closer*>(arg);
    c->at = ni_internal::niWallSeconds();
    NiCloseHandle(hdl);
    ++c->calls;
}

// A target missed at the deadline: the check calls back once, and the
// callback's close reaches the other end of the connection.
TEST_F(NiTcPublic, MissedDeadlineCallsBackAndTheCloseReachesThePeer) {
    Closer closer;
    NI_TC_PARAM p{};
    p.checkTime = 1;
    p.inMsgs = 1;
    p.pTcArg = &closer;
    p.pTcFunc = closeOnCall;
    // Read before the add, so the handle's end time is at least this value plus 1. The comparison
    // below then holds even if the second changes between the two lines.
    const int64_t added = ni_internal::niWallSeconds();
    ASSERT_EQ(NiTcAddHdl(server, &p), 0);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The client never writes, so the one message wanted cannot arrive and only the deadline ends
    // the wait. The limit of ten seconds runs on the steady clock, so a wall clock that is changed
    // cannot make the loop endless.
    while (closer.calls == 0 && std::chrono::steady_clock::now() < give_up) {
        EXPECT_EQ(NiTcCheck(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(closer.calls, 1);
    EXPECT_GE(closer.at, added + 1) << "not before the deadline";
    EXPECT_FALSE(onTcList(server));
    EXPECT_NE(body().find("NiITcCheck: calling traffic control callback for hdl " + std::to_string(server)),
              std::string::npos);
    char buf[8];
    unsigned n = 0;
    // The client sees the end of the connection, which proves that the callback closed the socket
    // and did not merely drop the handle from the list.
    EXPECT_EQ(NiRead(client, buf, sizeof buf, 2000, &n), NIECONN_BROKEN);
    EXPECT_EQ(NiTcCheck(), 0);
    EXPECT_EQ(closer.calls, 1);
}

// The computed port is a base plus the two digits: 3200 for vundp, 3300 for vungw, and 4700 or
// 4800 when an s follows. So vungw07s gives 4800 + 7 = 4807. Being covered is a separate question:
// "3299" is covered as a plain number although no port is computed from it.
TEST_F(NiTcTest, ServiceNumberRules) {
    struct Name {
        const char* name;
        unsigned char covered;
        unsigned port;  // 0: none computed
    } names[] = {{"vundp07", 1, 3207}, {"vungw07s", 1, 4807}, {"vungw07", 1, 3307},  {"vundp99s", 1, 4799},
                 {"vundp7", 0, 0},     {"vunxx07", 0, 0},     {"3299", 1, 0},        {"4700", 1, 0},
                 {"3400", 0, 0},       {"4699", 0, 0},        {"vundp07x", 0, 4707}, {"", 0, 0}};
    for (const Name& n : names) {
        std::u16string u = U(n.name);
        EXPECT_EQ(NiIVunServNameCheck(u.c_str()), n.covered) << n.name;
        // A marker that shows whether the output was written: a name without a computed port must
        // leave it untouched. A computed port arrives in network byte order, hence the htons in
        // the comparison.
        uint16_t port = 0xABCD;
        EXPECT_EQ(NiIGetCalcNetServNoForServName(u.c_str(), &port), n.port != 0 ? 1 : 0) << n.name;
        EXPECT_EQ(port, n.port != 0 ? htons(uint16_t(n.port)) : 0xABCD) << n.name;
    }
    VUN_UTF16 buf[16];
    // The length counts characters including the terminator. "vundp11s" needs 9, so 8 is refused
    // and 10 is enough; "vungw01" needs 8 and fits into 9.
    EXPECT_EQ(NiIGetCalcServNameForNetServNo(htons(4711), buf, 8), 0);
    EXPECT_EQ(NiIGetCalcServNameForNetServNo(htons(4711), buf, 10), 1);
    EXPECT_EQ(A(buf), "vundp11s");
    EXPECT_EQ(NiIGetCalcServNameForNetServNo(htons(3301), buf, 9), 1);
    EXPECT_EQ(A(buf), "vungw01");
    EXPECT_EQ(NiIGetCalcServNameForNetServNo(htons(3400), buf, 16), 0);
    // 3399 is the last number of its range, 3300 + 99, and 4900 the first one above the range that
    // starts at 4800.
    EXPECT_EQ(NiIVunNetServNoCheck(htons(3399)), 1);
    EXPECT_EQ(NiIVunNetServNoCheck(htons(4900)), 0);
}

TEST_F(NiTcTest, LinkLocalAndNonLocalBind) {
    NI_NODEADDR fe80{{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    EXPECT_EQ(NiIIsAddrLinkLocal(fe80), 1);
    NI_NODEADDR apipa{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 169, 254, 1, 1}};
    int saved = niHandleLinkLocalAddr;
    niHandleLinkLocalAddr = 0;
    EXPECT_EQ(NiIIsAddrLinkLocal(apipa), 0);
    niHandleLinkLocalAddr = 1;
    EXPECT_EQ(NiIIsAddrLinkLocal(apipa), 1);
    // The switch is global, so the value found at the start goes back for whatever runs next in
    // this process.
    niHandleLinkLocalAddr = saved;
    EXPECT_EQ(NiIIsNonLocalBindActive(), 0);
}

TEST_F(NiTcTest, PasswordComparison) {
    std::string ref = "correct horse";
    EXPECT_EQ(NiITimeConstPasswordCheck(ref.c_str(), "correct horse"), 0);
    EXPECT_EQ(NiITimeConstPasswordCheck(ref.c_str(), "correct horsf"), NIEINTERN);
    EXPECT_EQ(NiITimeConstPasswordCheck(ref.c_str(), "correct horse!"), NIEINTERN);
    EXPECT_EQ(NiITimeConstPasswordCheck(ref.c_str(), "correct"), NIEINTERN);
    // Two equal texts of 113 characters are still refused, while 112 pass: the length limit comes
    // before equality.
    std::string longText(113, 'p');
    EXPECT_EQ(NiITimeConstPasswordCheck(longText.c_str(), longText.c_str()), NIEINTERN);
    std::string limit(112, 'p');
    EXPECT_EQ(NiITimeConstPasswordCheck(limit.c_str(), limit.c_str()), 0);
    // A one-byte reference on the heap: a longer user text must not read past it.
    auto* shortRef = new char[2]{'c', 0};
    EXPECT_EQ(NiITimeConstPasswordCheck(shortRef, "correct horse"), NIEINTERN);
    delete[] shortRef;
    // A missing text is a caller's mistake and answers NIEINVAL, to be told apart from the
    // NIEINTERN of a password that does not match.
    EXPECT_EQ(NiITimeConstPasswordCheck(nullptr, "x"), NIEINVAL);
    EXPECT_EQ(NiITimeConstPasswordCheck("x", nullptr), NIEINVAL);
}

TEST_F(NiTcTest, ReverseInvokeIsInactive) {
    ErrClear();
    EXPECT_EQ(NiRiClose(), 0);
    EXPECT_FALSE(ErrIsAInfo());
    EXPECT_EQ(NiIRiCliGetHdl(), nullptr);
    EXPECT_EQ(NiIRiCliAccept(0), NIEINTERN);
    EXPECT_EQ(ni_test::errField(ERR_FLD_DETAIL), "NiIRiCliAccept: reverse invoke (RI) inactive");
    int rc = 0;
    // The return value 1 and the result in rc are two separate answers here; a caller that looks
    // only at the return value misses the NIEINTERN.
    EXPECT_EQ(NiIRiCliConnect(nullptr, 0, 0, nullptr, &rc), 1);
    EXPECT_EQ(rc, NIEINTERN);
    EXPECT_EQ(NiIRiSrvPeek(nullptr, 0), NIEINTERN);
    // A value that is not null and must never be followed: it proves that the refused accept sets
    // the output to null and does not leave it as it was.
    NITAB* out = reinterpret_cast<NITAB*>(0x1);
    EXPECT_EQ(NiIRiSrvAccept(nullptr, 0, &tf, 0, &out), NIEINTERN);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(NiIRiSrvCloseHandle(nullptr), NIEINTERN);
    EXPECT_EQ(NiIRiSrvProcEvent(nullptr, 5, nullptr), 0);
    EXPECT_NE(body().find("NiIRiSrvPeek: reverse invoke (RI) inactive"), std::string::npos);
}

TEST_F(NiTcTest, AddrToHost) {
    NI_NODEADDR local = NI_ADDR_LOCAL_I4_INIT;
    // The real resolver answers here, so the name depends on the machine. The test can only demand
    // some text that is not the error text.
    std::string name = A(NiAddrToHost(&local));
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, "*** ERROR ***");
}

// Against a resolver the test controls: a known name, an unknown address as
// text, any other failure as the error text, and one buffer per thread.
TEST_F(NiTcTest, AddrToHostOutcomesAndThreadBuffers) {
    // Put in place before the first lookup, so the answers below come from the test's own table
    // and not from the network.
    names_test::UseFakeDns fake;
    auto& dns = names_test::dns();
    NI_NODEADDR known = names_test::addr("192.0.2.10"), unknown = names_test::addr("192.0.2.11"),
                failing = names_test::addr("2001:db8::12");
    dns.reverse[names_test::hex(known)] = "ten.example";
    dns.reverse[names_test::hex(failing)] = std::string(300, 'n');  // the resolver's buffer is too small

    // The pointer leads to a buffer that the next call on this thread fills again, so each result
    // is compared before another lookup is made.
    const VUN_UTF16* first = NiAddrToHost(&known);
    EXPECT_EQ(A(first), "ten.example");
    EXPECT_EQ(A(NiAddrToHost(&unknown)), "192.0.2.11");
    EXPECT_EQ(A(NiAddrToHost(&failing)), "*** ERROR ***");
    EXPECT_EQ(A(NiAddrToHost(nullptr)), "localhost");
    EXPECT_EQ(NiAddrToHost(&known), first) << "the calling thread's buffer";

    // Another thread writes its own buffer; this thread's text stays.
    EXPECT_EQ(A(NiAddrToHost(&known)), "ten.example");
    const VUN_UTF16* other = nullptr;
    std::string otherText;
    // The text is copied inside the thread because its buffer need not outlive it. After the join
    // only the pointer value of other is compared, and it is never read through.
    std::thread([&] {
        other = NiAddrToHost(&unknown);
        otherText = A(other);
    }).join();
    EXPECT_NE(other, first);
    EXPECT_EQ(otherText, "192.0.2.11");
    EXPECT_EQ(A(first), "ten.example");
}

// The service cache's life times, read through a member pointer of a subclass.
struct ServTtl : NISIMPL {
    // Naming the fields through the derived class is what makes them accessible, while the member
    // pointers still have the base's type and so work on a plain NISIMPL without a cast. The index
    // order is valid, unknown name, unknown port, the same as in wantServ.
    static unsigned get(const NISIMPL* s, int which) {
        std::atomic<unsigned> NISIMPL::*fields[] = {&ServTtl::ttlValid_, &ServTtl::ttlUnknownName_,
                                                    &ServTtl::ttlUnknownPort_};
        return (s->*fields[which]).load();
    }
};

TEST_F(NiTcTest, HSBufInitStartsBothCachesOnce) {
    // The NI start made the caches: a second start is refused and changes nothing.
    NIHIMPL* before = NiIHostCache();
    ASSERT_NE(before, nullptr);
    ErrClear();
    // The 7 entries asked for must not take effect: the cache object stays the same and the index
    // size remains 100.
    EXPECT_EQ(NiHSBufInit(nullptr, 0, 7, 1, 1, 1, 1, 1, 1), NIECALL);
    EXPECT_EQ(ni_test::errField(ERR_FLD_DETAIL), "NiIHSBufInit: already initialized");
    EXPECT_NE(body().find("NiHSBufInit: HS Buffer init failed (rc=-24)"), std::string::npos) << body();
    EXPECT_EQ(NiIHostCache(), before);
    EXPECT_EQ(NiIGetHSBufIndexSize(), 100u);

    // A fresh start with the caller's numbers; the pointer and the byte are ignored.
    struct Case {
        void* ignored;
        unsigned char flag;
        unsigned entries, hValid, hName, hAddr, sValid, sName, sPort;
        unsigned wantHost[3], wantServ[3];  // 0 or above 86400 valid becomes 86400
    } cases[] = {
        {nullptr, 0, 10, 60, 70, 80, 90, 100, 110, {60, 70, 80}, {90, 100, 110}},
        {reinterpret_cast<void*>(0x1), 255, 1, 0, 0, 0, 0, 0, 0, {86400, 0, 0}, {86400, 0, 0}},
        {this, 1, 3, 86401, 86401, 86401, 99999, 90000, 86401, {86400, 86400, 86400}, {86400, 86400, 86400}},
        {nullptr, 0, 0, 86400, 1, 2, 86400, 3, 4, {86400, 1, 2}, {86400, 3, 4}},
    };
    // The life times are treated differently. In the second row a valid time of 0 becomes 86400
    // while the two others stay 0; in the third row 86401 is cut to 86400 in each place. The last
    // row shows that 0 entries are accepted.
    for (const Case& c : cases) {
        // An init on top of existing caches is refused with NIECALL, as shown above, so each row
        // must release them first.
        NiIHSBufRelease();
        ASSERT_EQ(
            NiHSBufInit(c.ignored, c.flag, c.entries, c.hValid, c.hName, c.hAddr, c.sValid, c.sName, c.sPort),
            0)
            << c.entries;
        ASSERT_NE(NiIHostCache(), nullptr);
        ASSERT_NE(NiIServCache(), nullptr);
        EXPECT_EQ(NiIGetHSBufIndexSize(), c.entries);
        EXPECT_EQ(NiIServCache()->getIndexSize(), c.entries);
        unsigned v = 0;
        for (unsigned i = 0; i < 3; ++i) {
            // The host cache names its kinds by bit: 1, 2 and 4 for i = 0, 1 and 2, in the order
            // valid, name, address of wantHost. The service cache is read by plain index.
            ASSERT_EQ(NiIGetHBufTimeout(&v, 1u << i), 0);
            EXPECT_EQ(v, c.wantHost[i]) << c.entries << " host kind " << i;
            EXPECT_EQ(ServTtl::get(NiIServCache(), int(i)), c.wantServ[i]) << c.entries << " serv kind " << i;
        }
    }

    // An entry count whose tables cannot be made: the code comes back, no cache
    // is left behind, and a later good start succeeds.
    NiIHSBufRelease();
    // Both cache pointers must be null afterwards. If one cache survived a failed start, the next
    // init would be at risk of the "already initialized" refusal.
    EXPECT_EQ(NiHSBufInit(nullptr, 0, 0xFFFFFFFFu, 0, 600, 600, 0, 600, 600), NIEINTERN);
    EXPECT_EQ(NiIHostCache(), nullptr);
    EXPECT_EQ(NiIServCache(), nullptr);
    EXPECT_NE(body().find("NiHSBufInit: HS Buffer init failed (rc=-1)"), std::string::npos) << body();
    // Also puts back caches with the index size of 100 that the test found at its start.
    EXPECT_EQ(NiHSBufInit(nullptr, 0, 100, 0, 600, 600, 0, 600, 600), 0);
    EXPECT_EQ(NiIGetHSBufIndexSize(), 100u);
}

// Membership as the kernel lists it: /proc/net/igmp (hex, host order of the
// raw word) and /proc/net/igmp6.
bool kernelHasGroup(const std::string& file, const std::string& hex) {
    // A file that cannot be opened yields an empty text and so the answer false, the same as a
    // group that is not listed.
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    std::string all = s.str();
    // The IPv6 list is written in lower-case hex and the IPv4 list in upper case, so the text is
    // raised to one case before the search. The cast matters because toupper is undefined for a
    // negative char.
    for (char& c : all) c = char(std::toupper(static_cast<unsigned char>(c)));
    return all.find(hex) != std::string::npos;
}

TEST_F(NiTcTest, MulticastJoinAndLeave) {
    struct Family {
        int af;
        NI_NODEADDR group;
        const char* procFile;
        const char* hex;
    } families[] = {
        {AF_INET, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 239, 1, 2, 3}}, "/proc/net/igmp", "030201EF"},
        {AF_INET6,
         {{0xFF, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}},
         "/proc/net/igmp6",
         "FF150000000000000000000000001234"},
    };
    for (const Family& f : families) {
        int fd = ::socket(f.af, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        NITAB* h = nullptr;
        ASSERT_EQ(NiICreateHandle(&h, NI_HDL_CONN, &tf), 0);
        // The entry is built by hand as an unconnected datagram handle, since the group calls need
        // a datagram socket of the group's own family.
        h->con.mSocket = {fd, f.af, SI_SOCK_DGRAM, 0};
        NiISetStat(h, NI_DG_UNCONNECTED, u"test");
        int rc = NiDgHdlJoinGroup(h->mHdl, &f.group);
        // Joining depends on the machine's interfaces and routes, so a failure here skips the test
        // and does not fail it. The handle is closed first because the skip returns from the test
        // at once.
        if (rc != 0) {
            NiICloseHandle(h, 0, 0);
            GTEST_SKIP() << "no multicast-capable interface and route here (" << f.af << ")";
        }
        EXPECT_TRUE(kernelHasGroup(f.procFile, f.hex)) << f.procFile;
        EXPECT_NE(body().find("NiIDgHdlGroupAdm: join"), std::string::npos);
        EXPECT_EQ(NiDgHdlLeaveGroup(h->mHdl, &f.group), 0);
        // The kernel's list covers the whole network namespace and not just this socket, so the
        // check relies on no other socket being a member of the same group.
        EXPECT_FALSE(kernelHasGroup(f.procFile, f.hex));
        EXPECT_NE(NiDgHdlLeaveGroup(h->mHdl, &f.group), 0) << "not a member any more";
        NiICloseHandle(h, 0, 0);
    }
    // A number that leads to no handle is refused with NIEINVAL, and this needs no multicast on
    // the machine.
    EXPECT_EQ(NiDgHdlJoinGroup(-1, &families[0].group), NIEINVAL);
}

}  // namespace
