// The select set facade, the type byte mapping, the function interface and
// the poll set, on real socket pairs and TCP connections above 1024 and on a
// replaced wait where the kernel cannot be made to answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sisel_support.h"

using namespace sisel_test;

namespace {

// UnixPair and TcpPair lift their descriptors to 1100 or higher with F_DUPFD, which fails when the
// soft limit is not above that floor. Raising the limit once before the first test keeps this from
// depending on the shell's setting.
class SiSelEnv : public ::testing::Environment {
    void SetUp() override { RaiseFdLimit(); }
};
// Registered during static initialization so that it is in place before the tests are run;
// GoogleTest owns and deletes the object.
const auto* const kSiSelEnv = ::testing::AddGlobalTestEnvironment(new SiSelEnv);

// Returns the name as a string object, so comparing it with a literal compares the characters.
std::u16string Name(SISEL* s) { return s->getClassName(); }

// The byte a caller passes and the set type it leads to are numbered differently: byte 1 means
// type 3, SELECT, while a null pointer and the bytes 0 and 2 all mean type 1, POLL. Other bytes,
// here 3 and 200, give type 0 and are refused.
TEST(SiSelFacade, TypeBytesChooseTheSetLimitAndName) {
    struct Row {
        bool null;
        // Also filled in for the null row, because the trace line reports a null pointer as 0.
        unsigned char byte;
        SI_SELECT_SET_TYPE type;
        const char16_t* specName;  // nullptr: refused
        unsigned limit;
    };
    const Row rows[] = {
        {true, 0, 1, u"SISEL_POLL", 32768},  {false, 0, 1, u"SISEL_POLL", 32768},
        {false, 2, 1, u"SISEL_POLL", 32768}, {false, 1, 3, u"SISEL_SELECT", 32768},
        {false, 3, 0, nullptr, 0},           {false, 200, 0, nullptr, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "byte " << int(r.byte) << (r.null ? " (null)" : ""));
        unsigned char b = r.byte;
        const unsigned char* p = r.null ? nullptr : &b;
        EXPECT_EQ(SiSelGetSelectSetType(p), r.type);
        {
            // This capture has a block of its own, so it has ended before the level 1 capture
            // below begins.
            TraceCapture limitTrc(2);
            EXPECT_EQ(SiSelGetMaxSocketNoForSelectSetType(p), r.limit);
            const char* typeName = r.type == 1 ? "POLL" : r.type == 3 ? "SELECT" : "UNKNOWN";
            EXPECT_NE(
                limitTrc.Text().find("SiSelGetMaxSocketNoForSelectSetType: got select set type " +
                                     std::to_string(r.type) + " (SI_SEL_TYPE_" + typeName + "), maxSockNo " +
                                     std::to_string(r.limit) + " for pImpl " + std::to_string(r.byte) + "\n"),
                std::string::npos)
                << limitTrc.Text();
        }
        SISEL_IMPL facade;
        TraceCapture trc(1);
        int rc = facade.addSpecImpl(p);
        if (r.specName == nullptr) {
            EXPECT_EQ(rc, SI_EINVAL);
            // After a refusal the facade is left without an implementation behind it, so there is
            // nothing to forward calls to.
            EXPECT_EQ(facade.spec, nullptr);
            EXPECT_NE(trc.Text().find("SiSelGetSelectSetType: invalid implementation type " +
                                      std::to_string(r.byte)),
                      std::string::npos)
                << trc.Text();
            // The creating function turns the same refusal into a null result and writes an error
            // line of its own, after the one checked above.
            EXPECT_EQ(SISEL_IMPL::createSet(&b), nullptr);
            EXPECT_NE(trc.Text().find("*** ERROR => SiSelCreateSet: failed to create select class [sixxsel"),
                      std::string::npos)
                << trc.Text();
        } else {
            ASSERT_EQ(rc, SI_OK);
            EXPECT_EQ(Name(facade.spec), r.specName);
            EXPECT_EQ(Name(&facade), u"SISEL_IMPL");
        }
    }
}

TEST(SiSelFacade, TypeNamesAndEventGlobals) {
    const char16_t* names[] = {u"SI_SEL_TYPE_UNKNOWN", u"SI_SEL_TYPE_POLL",   u"SI_SEL_TYPE_EPOLL",
                               u"SI_SEL_TYPE_SELECT",  u"SI_SEL_TYPE_SEL_NT", u"SI_SEL_TYPE_SEL_NT_FC",
                               u"SI_SEL_TYPE_UNKNOWN"};
    // Index 6 is one past the last known type and must give the same name as index 0.
    for (unsigned t = 0; t < 7; ++t)
        EXPECT_EQ(std::u16string(SiSelGetTypeNameForSelectSetType(t)), names[t]) << t;
    // The event values are separate bits so that one byte can combine them: a reset connection can
    // report READ with SOCK_ERROR, which is 1 + 128 = 129.
    EXPECT_EQ(SISEL_READ, 1);
    EXPECT_EQ(SISEL_WRITE, 2);
    EXPECT_EQ(SISEL_READ_PRI, 8);
    EXPECT_EQ(SISEL_INVAL_SOCK, 64);
    EXPECT_EQ(SISEL_SOCK_ERROR, 128);
    EXPECT_EQ(SISEL_SELECT::MAX_SOCKETS, 32768u);
    EXPECT_EQ(SISEL_SEL_NT::MAX_SOCKETS, 32768u);
}

// Covers the handle rules of the function interface: a failed create sets the handle to null,
// destroy sets it to null, and destroying a null handle succeeds.
TEST(SiSelFunctions, NewAndDestroy) {
    SISEL_IMPL* set = reinterpret_cast<SISEL_IMPL*>(&set);  // anything but NULL
    EXPECT_EQ(SiSelNewSet(&set, 32769), SI_EINVAL);
    EXPECT_EQ(set, nullptr);
    ASSERT_EQ(SiSelNewSet(&set, 1), SI_OK);
    ASSERT_NE(set, nullptr);
    // The poll set raises a request for 1 entry to 2, and the facade passes the raised limit on.
    EXPECT_EQ(getMaxSockNo(set), 2u);
    EXPECT_EQ(Name(set->spec), u"SISEL_POLL");
    EXPECT_EQ(SiSelDestroySet(&set), SI_OK);
    EXPECT_EQ(set, nullptr);
    EXPECT_EQ(SiSelDestroySet(&set), SI_OK);
    // SiSelRemove lets the set compact: the last member moves into the first hole.
    ASSERT_EQ(SiSelNewSet(&set, 8), SI_OK);
    std::vector<SI_SOCK> k;
    // All records are created before the first one is added. The set hands these very addresses
    // back, and a vector that still grew could move them.
    for (int i = 0; i < 5; ++i) k.push_back(SI_SOCK{2000 + i, AF_INET, SOCK_STREAM, 0});
    for (const SI_SOCK& s : k) ASSERT_EQ(SiSelSet(set, &s, SISEL::READ, nullptr), SI_OK);
    for (int i : {1, 2, 3}) ASSERT_EQ(SiSelRemove(set, &k[i]), SI_OK);
    unsigned pos = 0;
    // With 1, 2 and 3 gone, two members are spread over five positions. Member 4 then moves into
    // position 1, the first hole, and the caller sees the new position here.
    ASSERT_EQ(set->spec->getSocketPos(&k[4], &pos), SI_OK);
    EXPECT_EQ(pos, 1u);
    SiSelDestroySet(&set);
}

// The function interface drives one real readable member end to end.
TEST(SiSelFunctions, WaitAndIterateThroughThePlainCalls) {
    SISEL_IMPL* set = nullptr;
    ASSERT_EQ(SiSelNewSet(&set, 8), SI_OK);
    auto a = UnixPair(), b = UnixPair();
    // The values do not matter; the two addresses tell the members' data apart.
    int da = 1, db = 2;
    ASSERT_EQ(SiSelSet(set, &a->member, SISEL::READ, &da), SI_OK);
    ASSERT_EQ(SiSelSetAbs(set, &b->member, SISEL::READ | SISEL::WRITE, &db), SI_OK);
    // b was added for READ and WRITE. Taking READ away leaves a member waiting for WRITE, which an
    // idle socket satisfies at once.
    ASSERT_EQ(SiSelClear(set, &b->member, SISEL::READ), SI_OK);
    unsigned char mode = 0;
    ASSERT_EQ(SiSelMode(set, &b->member, &mode), SI_OK);
    EXPECT_EQ(mode, SISEL::WRITE);
    EXPECT_EQ(isMember(set, &a->member), 1);
    const void* d = nullptr;
    ASSERT_EQ(getData(set, &a->member, &d), SI_OK);
    EXPECT_EQ(d, &da);
    // Replaces the data pointer of a member that is already in the set; next must return the new
    // one further down.
    ASSERT_EQ(setData(set, &a->member, &db), SI_OK);
    ASSERT_EQ(write(a->peer, "x", 1), 1);
    unsigned count = 0;
    ASSERT_EQ(SiSelSelect(set, 1000, &count), SI_OK);
    // a is readable because of the byte just written, and b is writable without any help, so both
    // are counted.
    EXPECT_EQ(count, 2u);
    unsigned char stat = 0;
    ASSERT_EQ(SiSelStat(set, &a->member, &stat), SI_OK);
    EXPECT_EQ(stat, SISEL::READ);
    unsigned char r = 9, w = 9;
    const SI_SOCK* s = nullptr;
    // A null pointer for a kind means that the caller does not ask for it. This call asks for
    // reads only and gets a, which comes first.
    ASSERT_EQ(SiSelNext(set, &r, nullptr, nullptr, &s, &d), SI_OK);
    EXPECT_EQ(s, &a->member);
    EXPECT_EQ(d, &db);
    // b is ready for writing only, so it can be handed out only by a call that asks for the write
    // flag.
    ASSERT_EQ(SiSelNext(set, &r, nullptr, &w, &s, &d), SI_OK);
    EXPECT_EQ(s, &b->member);
    EXPECT_EQ(w, 1);
    ASSERT_EQ(SiSelStartLoop(set), SI_OK);
    ASSERT_EQ(SiSelNext(set, &r, nullptr, nullptr, &s, &d), SI_OK);
    EXPECT_EQ(s, &a->member);
    // clearSet takes away the events but not the members: a answers with mode 0 instead of an
    // error, and it can still be removed afterwards.
    ASSERT_EQ(SiSelClearSet(set), SI_OK);
    ASSERT_EQ(SiSelMode(set, &a->member, &mode), SI_OK);
    EXPECT_EQ(mode, 0);
    ASSERT_EQ(SiSelRemove(set, &a->member), SI_OK);
    EXPECT_EQ(isMember(set, &a->member), 0);
    ASSERT_EQ(SiSelRemoveAll(set), SI_OK);
    EXPECT_EQ(isMember(set, &b->member), 0);
    std::FILE* f = std::tmpfile();
    // dump must also succeed on a set that removeAll has just emptied.
    EXPECT_GT(dump(set, f), 0);
    std::fclose(f);
    SiSelDestroySet(&set);
}

// ---------------------------------------------------------------- poll set

class PollSet : public ::testing::Test {
protected:
    // The recorder is registered before any init, so a test can also see the createMsg call. The
    // six records carry numbers only; no descriptor is opened for them, so a test that waits on
    // them must first replace the poll function.
    void SetUp() override {
        set.regCBFunc(&rec);
        for (int i = 0; i < 6; ++i) socks.push_back(SI_SOCK{2000 + i, AF_INET, SOCK_STREAM, 0});
    }
    // siSelPollFn is shared by the whole program. Restoring it here, which happens even when a
    // test stops early, keeps a replaced wait from reaching the next test.
    void TearDown() override { siSelPollFn = SiPoll; }
    SISEL_POLL set;
    Recorder rec;
    // Filled in SetUp and not resized afterwards, so the addresses given to the set stay valid for
    // the whole test.
    std::vector<SI_SOCK> socks;
};

// 0 and 1 are raised to 2, 32768 is the largest size accepted, and 32769 is refused. A set whose
// init was refused for its size reports 32768 as its limit, while a refused second init keeps the
// limit of the first.
TEST_F(PollSet, InitLimitsAndSecondInit) {
    struct Row {
        unsigned ask;
        int rc;
        unsigned limit;
    };
    for (Row r :
         {Row{0, SI_OK, 2}, Row{1, SI_OK, 2}, Row{32768, SI_OK, 32768}, Row{32769, SI_EINVAL, 32768}}) {
        SISEL_POLL s;
        EXPECT_EQ(s.init(r.ask), r.rc) << r.ask;
        EXPECT_EQ(s.getMaxSockNo(), r.limit) << r.ask;
    }
    ASSERT_EQ(set.init(4), SI_OK);
    ASSERT_EQ(set.set(&socks[0], SISEL::READ, nullptr, 0), SI_OK);
    EXPECT_EQ(set.init(8), SI_EINVAL);
    EXPECT_EQ(set.getMaxSockNo(), 4u);
    EXPECT_EQ(set.isMember(&socks[0]), 1);
}

// Goes through the refusals: a negative descriptor, a third member in a set of two, and each call
// that looks up a member, tried with 2003, which was not added.
TEST_F(PollSet, AddRefusesNegativeAndFullAndReportsNotMembers) {
    ASSERT_EQ(set.init(2), SI_OK);
    SI_SOCK neg{-1, 0, 0, 0};
    TraceCapture trc(2);
    EXPECT_EQ(set.set(&neg, SISEL::READ, nullptr, 0), SI_EINVAL);
    ASSERT_EQ(set.set(&socks[0], SISEL::READ, nullptr, 0), SI_OK);
    ASSERT_EQ(set.set(&socks[1], SISEL::READ, nullptr, 0), SI_OK);
    EXPECT_EQ(set.set(&socks[2], SISEL::READ, nullptr, 0), SI_EINVAL);
    unsigned char m;
    const void* d;
    unsigned pos;
    EXPECT_EQ(set.clear(&socks[3], SISEL::READ), SI_EINVAL);
    EXPECT_EQ(set.remove(&socks[3], 1), SI_EINVAL);
    EXPECT_EQ(set.getMode(&socks[3], &m), SI_EINVAL);
    EXPECT_EQ(set.getStat(&socks[3], &m), SI_EINVAL);
    EXPECT_EQ(set.getData(&socks[3], &d), SI_EINVAL);
    EXPECT_EQ(set.setData(&socks[3], &d), SI_EINVAL);
    EXPECT_EQ(set.getSocketPos(&socks[3], &pos), SI_EINVAL);
    std::string t = trc.Text();
    EXPECT_NE(t.find("SiSelPAdd: sock -1 negative"), std::string::npos) << t;
    EXPECT_NE(t.find("SiSelPAdd: maximum of sockets reached (2)"), std::string::npos) << t;
    EXPECT_NE(t.find("SiSelPClear: sock 2003 not member of set"), std::string::npos) << t;
    EXPECT_NE(t.find("SiSelPGetSocketPos: sock 2003 not member of set"), std::string::npos) << t;
}

// Two kinds of removal are told apart. Taking out the last position shortens the used part of the
// array from 3 to 2 and leaves no hole. Taking out position 0 keeps the length and leaves a hole,
// which the next add fills before the array grows.
TEST_F(PollSet, RemovingLastShrinksAndAHoleIsReusedFirst) {
    ASSERT_EQ(set.init(8), SI_OK);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(set.set(&socks[i], SISEL::READ, nullptr, 0), SI_OK);
    ASSERT_EQ(set.remove(&socks[2], 0), SI_OK);
    EXPECT_EQ(set.usedLength(), 2u);
    EXPECT_EQ(set.freeList(), nullptr);
    ASSERT_EQ(set.remove(&socks[0], 0), SI_OK);
    EXPECT_EQ(set.usedLength(), 2u);
    const SI_POLL_FD& hole = set.pollArray()[0];
    // poll skips entries with a negative descriptor, so a hole can stay inside the array that is
    // passed to it. Events and results are zeroed as well, so nothing of the old member is left.
    EXPECT_EQ(hole.fd, -1);
    EXPECT_EQ(hole.events, 0);
    EXPECT_EQ(hole.revents, 0);
    EXPECT_EQ(set.getSocketNo(0), -1);
    // Position 2 lies past the used part by now; it answers -1, just like the hole at 0.
    EXPECT_EQ(set.getSocketNo(2), -1);
    ASSERT_EQ(set.set(&socks[3], SISEL::READ, nullptr, 0), SI_OK);
    unsigned pos = 9;
    ASSERT_EQ(set.getSocketPos(&socks[3], &pos), SI_OK);
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(set.getSocketNo(0), 2003);
    EXPECT_EQ(set.memberCount(), 2u);
}

// With five members, removing 1 and 2 leaves holes and the length stays 5. Removing 3 leaves two
// members in five positions, which sets off the compaction: member 4 moves to position 1, the
// holes behind it fall away and the length becomes 2.
TEST_F(PollSet, CompactionMovesTheLastMembersIntoTheHoles) {
    ASSERT_EQ(set.init(8), SI_OK);
    int data[5];
    for (int i = 0; i < 5; ++i) ASSERT_EQ(set.set(&socks[i], SISEL::READ, &data[i], 0), SI_OK);
    rec.calls.clear();
    ASSERT_EQ(set.remove(&socks[1], 1), SI_OK);
    ASSERT_EQ(set.remove(&socks[2], 1), SI_OK);
    EXPECT_EQ(set.usedLength(), 5u);
    ASSERT_EQ(set.remove(&socks[3], 1), SI_OK);
    // The owner hears of the removal first and of the move after it. An owner that keeps its own
    // table by position has to copy entry 4 to entry 1 when it gets moveMsg, or its table no
    // longer matches the set.
    EXPECT_EQ(rec.calls,
              (std::vector<std::string>{"removeMsg(1)", "removeMsg(2)", "removeMsg(3)", "moveMsg(4, 1)"}));
    EXPECT_EQ(set.usedLength(), 2u);
    EXPECT_EQ(set.freeList(), nullptr);
    unsigned pos = 9;
    ASSERT_EQ(set.getSocketPos(&socks[4], &pos), SI_OK);
    EXPECT_EQ(pos, 1u);
    const void* d = nullptr;
    // The data pointer has to travel with the socket; otherwise the moved member would answer with
    // the data of the one removed from position 1.
    ASSERT_EQ(set.getData(&socks[4], &d), SI_OK);
    EXPECT_EQ(d, &data[4]);
    EXPECT_EQ(set.getSocketNo(1), 2004);
    // The hash index follows the move: the next new member appends at 2.
    ASSERT_EQ(set.set(&socks[5], SISEL::READ, nullptr, 0), SI_OK);
    ASSERT_EQ(set.getSocketPos(&socks[5], &pos), SI_OK);
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(set.isMember(&socks[1]), 0);
    EXPECT_EQ(set.isMember(&socks[3]), 0);
}

// Calling set for a socket that is already a member changes its events but not its data: &d1 stays
// although &d2 is passed. The last argument decides between adding to the mode (0) and replacing
// it (1).
TEST_F(PollSet, SetKeepsDataAndAppliesAdditiveOrAbsoluteModes) {
    ASSERT_EQ(set.init(4), SI_OK);
    int d1, d2;
    ASSERT_EQ(set.set(&socks[0], SISEL::READ, &d1, 0), SI_OK);
    ASSERT_EQ(set.set(&socks[0], SISEL::WRITE, &d2, 0), SI_OK);
    const void* d = nullptr;
    ASSERT_EQ(set.getData(&socks[0], &d), SI_OK);
    EXPECT_EQ(d, &d1);
    EXPECT_EQ(set.pollArray()[0].events, SI_POLLIN | SI_POLLOUT);
    // READ is gone because the mode is replaced, and the extra bit 0x40 is not a kind to wait for,
    // so it is dropped and does not reach the poll events.
    ASSERT_EQ(set.set(&socks[0], SISEL::WRITE | 0x40, &d2, 1), SI_OK);
    EXPECT_EQ(set.pollArray()[0].events, SI_POLLOUT);
    ASSERT_EQ(set.set(&socks[0], SISEL::READ_PRI, nullptr, 0), SI_OK);
    unsigned char m = 0;
    ASSERT_EQ(set.getMode(&socks[0], &m), SI_OK);
    EXPECT_EQ(m, SISEL::READ_PRI | SISEL::WRITE);
    ASSERT_EQ(set.clear(&socks[0], SISEL::WRITE), SI_OK);
    ASSERT_EQ(set.getMode(&socks[0], &m), SI_OK);
    EXPECT_EQ(m, SISEL::READ_PRI);
    // Four calls of set gave a single addMsg, as the owner is told about new members and not about
    // changed events.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"createMsg(4)", "addMsg(0)"}));
}

// A replaced wait that reports fixed revents, or fails a number of times first.
struct FakePoll {
    // The state is static because the hook is a plain function pointer that has no object to carry
    // it.
    static inline std::vector<short> revents;
    static inline int failures = 0;
    static inline int failCode = SI_EINTR;
    static inline int calls = 0;
    // Stands in for SiPoll with the same parameters. It does not look at the timeout, so a test
    // may pass -1 without blocking.
    static int Fn(SI_POLL_FD* fds, unsigned count, int, unsigned* ready, int* err) {
        ++calls;
        // A failing call counts down and returns before it touches the results or the ready count.
        // With failures at 4999, the first 4999 calls fail and call 5000 succeeds.
        if (failures > 0) {
            --failures;
            *err = failCode == SI_EINTR ? EINTR : EAGAIN;
            return failCode;
        }
        unsigned n = 0;
        for (unsigned i = 0; i < count; ++i) {
            // Each entry's result is overwritten, as the real poll does, so nothing survives from
            // an earlier wait. Positions beyond the given list get 0.
            fds[i].revents = i < revents.size() ? revents[i] : 0;
            if (fds[i].revents) ++n;
        }
        *ready = n;
        return SI_OK;
    }
    // Sets the whole static state, including the call counter, so that nothing of a previous use
    // is carried over.
    static void Install(std::vector<short> r, int fail = 0, int code = SI_EINTR) {
        revents = std::move(r);
        failures = fail;
        failCode = code;
        calls = 0;
        siSelPollFn = Fn;
    }
};

// The conditions are checked in a fixed order, and an error wins over ready flags in the same
// entry: POLLNVAL with POLLIN gives SI_EINVAL_SOCK, POLLHUP with POLLIN gives SI_EINVAL, and
// POLLERR gives SI_EINTERN. Only an entry without any of these hands out flags.
TEST_F(PollSet, NextChecksInvalidHangUpErrorBeforeTheFlags) {
    ASSERT_EQ(set.init(8), SI_OK);
    int data[5];
    for (int i = 0; i < 5; ++i) ASSERT_EQ(set.set(&socks[i], SISEL::READ | SISEL::WRITE, &data[i], 0), SI_OK);
    FakePoll::Install({short(SI_POLLNVAL | SI_POLLIN), short(SI_POLLHUP | SI_POLLIN), SI_POLLERR, 0,
                       short(SI_POLLIN | SI_POLLPRI)});
    unsigned count = 0;
    ASSERT_EQ(set.select(0, &count), SI_OK);
    // Five members but four results, since position 3 reports nothing.
    EXPECT_EQ(count, 4u);
    struct Want {
        int rc;
        // An index into socks and data; -1 stands for the end of the iteration, where both
        // pointers must be null.
        int sock;
        unsigned char r, p, w;
    };
    // The value 7 means untouched: next writes the flags only for a member that is handed out
    // normally, so a caller must look at the return code and the socket before using them. The end
    // appears twice because asking again must give the end again.
    const Want want[] = {{SI_EINVAL_SOCK, 0, 7, 7, 7}, {SI_EINVAL, 1, 7, 7, 7}, {SI_EINTERN, 2, 7, 7, 7},
                         {SI_OK, 4, 1, 1, 0},          {SI_OK, -1, 7, 7, 7},    {SI_OK, -1, 7, 7, 7}};
    for (const Want& w : want) {
        unsigned char r = 7, p = 7, wr = 7;
        // Socket and data start with other addresses, so the null pointers at the end must have
        // been written by next.
        const SI_SOCK* s = &socks[5];
        const void* d = &count;
        int rc = set.next(&r, &p, &wr, &s, &d);
        EXPECT_EQ(rc, w.rc);
        EXPECT_EQ(s, w.sock < 0 ? nullptr : &socks[w.sock]);
        EXPECT_EQ(d, w.sock < 0 ? nullptr : &data[w.sock]);
        EXPECT_EQ(r, w.r);
        EXPECT_EQ(p, w.p);
        EXPECT_EQ(wr, w.w);
    }
    unsigned char st = 0;
    ASSERT_EQ(set.getStat(&socks[0], &st), SI_OK);
    // getStat shows the combination, where next reports the error alone: the READ bit is kept
    // beside INVAL_SOCK here and beside SOCK_ERROR below.
    EXPECT_EQ(st, SISEL::READ | SISEL::INVAL_SOCK);
    ASSERT_EQ(set.getStat(&socks[1], &st), SI_OK);
    EXPECT_EQ(st, SISEL::READ | SISEL::SOCK_ERROR);
    const SI_SOCK* so = nullptr;
    const void* d = nullptr;
    ASSERT_EQ(set.getStatEx(&socks[4], &st, &so, &d), SI_OK);
    EXPECT_EQ(st, SISEL::READ | SISEL::READ_PRI);
    EXPECT_EQ(so, &socks[4]);
    EXPECT_EQ(d, &data[4]);
    // select resets the iteration
    ASSERT_EQ(set.select(0, nullptr), SI_OK);
    // The loop above had reached its end, and the new wait starts again at the first position.
    EXPECT_EQ(NextAll(set).sock, &socks[0]);
}

// Members 0 and 1 are readable only, so a call that asks only for writes goes past them to member
// 2. The owner is told about each entry with results on the way, whether or not it is handed out.
TEST_F(PollSet, UnaskedKindsArePassedOverButSelectMsgStillSeesThem) {
    ASSERT_EQ(set.init(8), SI_OK);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(set.set(&socks[i], SISEL::READ | SISEL::WRITE, nullptr, 0), SI_OK);
    FakePoll::Install({SI_POLLIN, SI_POLLIN, short(SI_POLLOUT | SI_POLLIN)});
    ASSERT_EQ(set.select(0, nullptr), SI_OK);
    rec.calls.clear();
    const SI_SOCK* s = nullptr;
    unsigned char w = 0;
    ASSERT_EQ(set.next(nullptr, nullptr, &w, &s, nullptr), SI_OK);
    EXPECT_EQ(s, &socks[2]);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"selectMsg(0)", "selectMsg(1)", "selectMsg(2)"}));
    ASSERT_EQ(set.startLoop(), SI_OK);
    // With no kind asked for, no ready flag can match, so the iteration runs straight to the end
    // although all three members have results.
    ASSERT_EQ(set.next(nullptr, nullptr, nullptr, &s, nullptr), SI_OK);
    EXPECT_EQ(s, nullptr);
}

// The iteration ends after the entries poll reported; members removed or
// added behind it, and a restarted loop, still get every event exactly once.
TEST_F(PollSet, IterationAfterRemovalsReusedHolesAndRestarts) {
    ASSERT_EQ(set.init(8), SI_OK);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(set.set(&socks[i], SISEL::READ, nullptr, 0), SI_OK);
    // Events sit at positions 1, 3 and 5, with quiet members between them, so both passing over
    // and stopping after the last event are exercised.
    FakePoll::Install({0, SI_POLLIN, 0, SI_POLLIN, 0, SI_POLLIN});
    unsigned count = 0;
    ASSERT_EQ(set.select(0, &count), SI_OK);
    ASSERT_EQ(count, 3u);
    // Collects the rest of the current loop as offsets from 2000. The guard ends it after eight
    // rounds, more than the six members could need, so an iteration that fails to end gives a
    // wrong list and not a hang.
    auto order = [this] {
        std::vector<int> got;
        const SI_SOCK* s = nullptr;
        for (int guard = 0; guard < 8; ++guard) {
            unsigned char r = 0;
            EXPECT_EQ(set.next(&r, nullptr, nullptr, &s, nullptr), SI_OK);
            if (s == nullptr) break;
            got.push_back(s->socketNo - 2000);
        }
        return got;
    };
    const SI_SOCK* s = nullptr;
    unsigned char r = 0;
    ASSERT_EQ(set.next(&r, nullptr, nullptr, &s, nullptr), SI_OK);
    EXPECT_EQ(s, &socks[1]);
    // Member 3 has an event that was not yet handed out. Its removal must take that event out of
    // the loop without losing the one at position 5 behind it.
    ASSERT_EQ(set.remove(&socks[3], 0), SI_OK);
    EXPECT_EQ(order(), std::vector<int>{5});
    ASSERT_EQ(set.startLoop(), SI_OK);
    EXPECT_EQ(order(), (std::vector<int>{1, 5}));
    // Back into its hole: no event until the next wait.
    ASSERT_EQ(set.set(&socks[3], SISEL::READ, nullptr, 0), SI_OK);
    ASSERT_EQ(set.startLoop(), SI_OK);
    EXPECT_EQ(order(), (std::vector<int>{1, 5}));
    // Compaction ends a standing loop; a new one finds the moved event.
    ASSERT_EQ(set.startLoop(), SI_OK);
    ASSERT_EQ(set.next(&r, nullptr, nullptr, &s, nullptr), SI_OK);
    EXPECT_EQ(s, &socks[1]);
    // With optimize at 0 the holes stay, so members 1, 4 and 5 are still at their old positions
    // and the loop that was started is still standing.
    for (int i : {0, 2, 3}) ASSERT_EQ(set.remove(&socks[i], 0), SI_OK);
    // Removing 4 with optimize set leaves two members in six positions, and the set compacts to a
    // length of 2.
    ASSERT_EQ(set.remove(&socks[4], 1), SI_OK);
    ASSERT_EQ(set.usedLength(), 2u);
    EXPECT_EQ(order(), std::vector<int>{});
    ASSERT_EQ(set.startLoop(), SI_OK);
    // Member 5 moved into the hole at position 0 and took its event along, so it now comes before
    // member 1.
    EXPECT_EQ(order(), (std::vector<int>{5, 1}));
    // A position handed out and then freed answers for nobody, not even -1.
    ASSERT_EQ(set.startLoop(), SI_OK);
    ASSERT_EQ(set.next(&r, nullptr, nullptr, &s, nullptr), SI_OK);
    ASSERT_EQ(s, &socks[5]);
    ASSERT_EQ(set.remove(&socks[5], 0), SI_OK);
    unsigned char st = 0;
    EXPECT_EQ(set.getStat(&socks[5], &st), SI_EINVAL);
    // The freed position holds -1 as its descriptor, so a lookup comparing only numbers would take
    // this record for a member.
    const SI_SOCK none{-1, AF_INET, SOCK_STREAM, 0};
    EXPECT_EQ(set.getStat(&none, &st), SI_EINVAL);
    EXPECT_EQ(set.getStat(&socks[1], &st), SI_OK);
    EXPECT_EQ(st, SISEL::READ);
}

// Interrupted waits are repeated without counting towards a limit, so 10000 of them are survived.
// EAGAIN is repeated too, but the 5000th in a row ends select with SI_EINTERN.
TEST_F(PollSet, InterruptsRepeatAndEagainGivesUpAtTheLimit) {
    ASSERT_EQ(set.init(4), SI_OK);
    ASSERT_EQ(set.set(&socks[0], SISEL::READ, nullptr, 0), SI_OK);
    FakePoll::Install({SI_POLLIN}, 10000, SI_EINTR);
    unsigned count = 0;
    ASSERT_EQ(set.select(-1, &count), SI_OK);
    // 10000 interrupted calls and the one that succeeded.
    EXPECT_EQ(FakePoll::calls, 10001);
    EXPECT_EQ(count, 1u);

    TraceCapture trc(1);
    // Any code other than SI_EINTR makes the fake wait report EAGAIN as its error number. One
    // failure below the limit still succeeds, but leaves a warning in the trace.
    FakePoll::Install({SI_POLLIN}, 4999, SI_ETIMEOUT);
    ASSERT_EQ(set.select(-1, &count), SI_OK);
    EXPECT_NE(trc.Text().find("SiSelPSelect: poll looped 4999 times, caused by EAGAIN (limit=5000)"),
              std::string::npos)
        << trc.Text();
    FakePoll::Install({SI_POLLIN}, 5000, SI_ETIMEOUT);
    EXPECT_EQ(set.select(-1, &count), SI_EINTERN);
    // The wait is not tried again after the 5000th failure, although the next call would have
    // succeeded.
    EXPECT_EQ(FakePoll::calls, 5000);
    std::string t = trc.Text();
    EXPECT_NE(t.find("poll looped 5000 times, caused by EAGAIN (limit=5000)"), std::string::npos) << t;
    EXPECT_NE(t.find("SiSelPSelect: SiPoll failed (" + std::to_string(EAGAIN) + "-"), std::string::npos) << t;
}

TEST_F(PollSet, DumpShowsEntriesOwnerColumnsAndFreeList) {
    ASSERT_EQ(set.init(8), SI_OK);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(set.set(&socks[i], SISEL::READ, nullptr, 0), SI_OK);
    // Removing the first of three members leaves a hole, so the dump shows two sockets but a
    // highest position of 3.
    ASSERT_EQ(set.remove(&socks[0], 0), SI_OK);
    std::FILE* f = std::tmpfile();
    rec.calls.clear();
    EXPECT_GT(set.dump(f), 0);
    std::rewind(f);
    std::string out(8192, '\0');
    out.resize(std::fread(out.data(), 1, out.size(), f));
    std::fclose(f);
    EXPECT_NE(out.find("sockets in set: 2\nhighest pos +1: 3\nmax entries   : 8\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("free list     : >0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("|   2001    1 (i--)"), std::string::npos) << out;
    EXPECT_EQ(rec.calls.front(), "dumpEntryMsg(-1)");
    // The dump goes three positions past the used part: a length of 3 gives rows 0 to 5, which
    // with the header makes seven calls.
    EXPECT_EQ(rec.calls.size(), 7u);  // header and positions 0 to 5
}

// When member 4 moves to position 1, its old entry must be wiped. A copy left there would show the
// same socket twice and could turn up again when the table grows.
TEST_F(PollSet, CompactionLeavesNoStaleCopyBehind) {
    set.regCBFunc(nullptr);
    ASSERT_EQ(set.init(8), SI_OK);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(set.set(&socks[i], SISEL::READ, nullptr, 0), SI_OK);
    for (int i : {1, 2, 3}) ASSERT_EQ(set.remove(&socks[i], 1), SI_OK);
    ASSERT_EQ(set.usedLength(), 2u);
    const std::string out = DumpOf(set);
    // The member moved from 4 to 1 shows once; position 4 is free.
    EXPECT_NE(out.find("|   2004 "), std::string::npos) << out;
    // The first and the last match are the same, so the socket appears exactly once.
    EXPECT_EQ(out.find("|   2004 "), out.rfind("|   2004 ")) << out;
    EXPECT_NE(out.find("\n    4: 00000000 00000000  -1  -1      0 |     -1 "), std::string::npos) << out;
}

// Emptying the set must clear the entries and the hash lookups but keep the memory from init, so
// that members can be added again without another init.
TEST_F(PollSet, RemoveAllEmptiesAndKeepsTheTables) {
    ASSERT_EQ(set.init(4), SI_OK);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(set.set(&socks[i], SISEL::READ, nullptr, 0), SI_OK);
    ASSERT_EQ(set.removeAll(7), SI_OK);
    EXPECT_EQ(rec.calls.back(), "resetMsg()");
    EXPECT_EQ(set.memberCount(), 0u);
    EXPECT_EQ(set.usedLength(), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(set.isMember(&socks[i]), 0);
    // No caller pointer stays in the table.
    set.regCBFunc(nullptr);
    const std::string out = DumpOf(set);
    for (const char* row :
         {"\n    0: 00000000 00000000 ", "\n    1: 00000000 00000000 ", "\n    2: 00000000 00000000 "})
        EXPECT_NE(out.find(row), std::string::npos) << out;
    set.regCBFunc(&rec);
    // Four adds use up the whole limit of 4, so this succeeds only if all the positions used
    // before have been given back.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(set.set(&socks[i], SISEL::READ, nullptr, 0), SI_OK);
    EXPECT_EQ(set.memberCount(), 4u);
}

// The ASSERT lines leave only this helper; a row goes on after a failed fill, with the failure
// recorded.
void Fill(SISEL_POLL& s, std::vector<SI_SOCK>& k, int n) {
    ASSERT_EQ(s.init(8), SI_OK);
    for (int i = 0; i < n; ++i) ASSERT_EQ(s.set(&k[i], SISEL::READ, nullptr, 0), SI_OK);
}

// Members 0 to 4; the third removal compacts.
void CompactFive(SISEL_POLL& s, std::vector<SI_SOCK>& k) {
    // Five members minus three leave two, so the last call both removes member 3 and moves member
    // 4 to position 1. This gives the optimizing and the moving line.
    Fill(s, k, 5);
    for (int i : {1, 2, 3}) EXPECT_EQ(s.remove(&k[i], 1), SI_OK);
}

void WaitWith(SISEL_POLL& s, std::vector<short> r) {
    // This replaces the shared poll function and leaves it replaced; the trace test restores it
    // after its last row.
    FakePoll::Install(std::move(r));
    ASSERT_EQ(s.select(0, nullptr), SI_OK);
}

// Each line appears from its level on and not one level below; the set has no
// owner callbacks, so the count and end lines are written too.
TEST(PollSetTrace, LinesAtTheirLevels) {
    // The function pointer takes a captureless lambda as well as a named helper such as
    // CompactFive.
    struct Row {
        const char* name;
        int level;
        std::string text;
        void (*act)(SISEL_POLL&, std::vector<SI_SOCK>&);
    };
    const Row rows[] = {
        {"tooBig", 1, "SiSelPInit: parameter too big (32769>32768)\n",
         [](SISEL_POLL& s, std::vector<SI_SOCK>&) { EXPECT_EQ(s.init(32769), SI_EINVAL); }},
        {"removeAllUnsized", 1, "*** ERROR => SiSelPRemoveAll: FI admin: AdmMem ",
         [](SISEL_POLL& s, std::vector<SI_SOCK>&) { EXPECT_EQ(s.removeAll(0), SI_OK); }},
        {"hashSize", 3, "SiSelPInit: allocate " + std::to_string(FiHshGetAdmSize(8)) + " bytes for FI (8)\n",
         [](SISEL_POLL& s, std::vector<SI_SOCK>&) { EXPECT_EQ(s.init(8), SI_OK); }},
        {"added", 3, "SiSelPSet: sock 2000 added to set pos 0\n",
         [](SISEL_POLL& s, std::vector<SI_SOCK>& k) { Fill(s, k, 1); }},
        {"events", 3, "SiSelPSet: set events of sock 2000 to: r-w\n",
         [](SISEL_POLL& s, std::vector<SI_SOCK>& k) {
             Fill(s, k, 1);
             EXPECT_EQ(s.set(&k[0], SISEL::WRITE, nullptr, 0), SI_OK);
         }},
        {"clearEvents", 3, "SiSelPClear: set events of sock 2000 to: -p-\n",
         [](SISEL_POLL& s, std::vector<SI_SOCK>& k) {
             Fill(s, k, 1);
             EXPECT_EQ(s.set(&k[0], SISEL::READ_PRI, nullptr, 0), SI_OK);
             EXPECT_EQ(s.clear(&k[0], SISEL::READ), SI_OK);
         }},
        {"clearedSet", 3, "SiSelPClearSet: cleared set\n",
         [](SISEL_POLL& s, std::vector<SI_SOCK>& k) {
             Fill(s, k, 1);
             EXPECT_EQ(s.clearSet(), SI_OK);
         }},
        {"notMember", 2, "SiSelPRemove: sock 2001 not member of set\n",
         [](SISEL_POLL& s, std::vector<SI_SOCK>& k) {
             Fill(s, k, 1);
             EXPECT_EQ(s.remove(&k[1], 1), SI_EINVAL);
         }},
        {"removedLast", 3, "SiSelPRemove: removed last sock 2001 (pos=1)\n",
         [](SISEL_POLL& s, std::vector<SI_SOCK>& k) {
             // The second of two members is at the last position, so its removal shortens the
             // array and writes the "removed last" line.
             Fill(s, k, 2);
             EXPECT_EQ(s.remove(&k[1], 1), SI_OK);
         }},
        {"removedHole", 3, "SiSelPRemove: removed sock 2000 (pos=0)\n",
         [](SISEL_POLL& s, std::vector<SI_SOCK>& k) {
             // The same call for position 0 leaves a hole behind and therefore writes the other
             // removal line, without the word last.
             Fill(s, k, 2);
             EXPECT_EQ(s.remove(&k[0], 1), SI_OK);
         }},
        {"optimizing", 2, "SiSelPOptimizeSet: optimizing select set (2<<5)\n", CompactFive},
        {"moving", 3, "SiSelPOptimizeSet: moving entry 4 to 1\n", CompactFive},
        {"removedAll", 3, "SiSelPRemoveAll: removed all sockets\n",
         [](SISEL_POLL& s, std::vector<SI_SOCK>& k) {
             Fill(s, k, 1);
             EXPECT_EQ(s.removeAll(0), SI_OK);
         }},
        {"startSelect", 3, "SiSelPSelect: start select (timeout=0)\n",
         [](SISEL_POLL& s, std::vector<SI_SOCK>& k) {
             Fill(s, k, 1);
             // One member and no event: select succeeds with nothing ready, as after a timeout.
             WaitWith(s, {0});
         }},
        {"selected", 2, "SiSelPSelect: of 2 sockets 1 selected\n",
         [](SISEL_POLL& s, std::vector<SI_SOCK>& k) {
             Fill(s, k, 2);
             WaitWith(s, {0, SI_POLLIN});
         }},
        {"reseted", 3, "SiSelPStartLoop: iterator reseted\n",
         [](SISEL_POLL& s, std::vector<SI_SOCK>&) { EXPECT_EQ(s.startLoop(), SI_OK); }},
        {"closed", 1, "SiSelPNext: sock 2000 already closed\n",
         [](SISEL_POLL& s, std::vector<SI_SOCK>& k) {
             Fill(s, k, 1);
             // A closed descriptor is traced at level 1 already, while a hang up or an error on an
             // open one needs level 2.
             WaitWith(s, {SI_POLLNVAL});
             EXPECT_EQ(NextAll(s).rc, SI_EINVAL_SOCK);
         }},
        {"hangUp", 2, "SiSelPNext: a hang up occurred in sock 2000\n",
         [](SISEL_POLL& s, std::vector<SI_SOCK>& k) {
             Fill(s, k, 1);
             WaitWith(s, {SI_POLLHUP});
             EXPECT_EQ(NextAll(s).rc, SI_EINVAL);
         }},
        {"error", 2, "SiSelPNext: an error occurred in sock 2000\n",
         [](SISEL_POLL& s, std::vector<SI_SOCK>& k) {
             Fill(s, k, 1);
             WaitWith(s, {SI_POLLERR});
             EXPECT_EQ(NextAll(s).rc, SI_EINTERN);
         }},
        {"handedOut", 3, "SiSelPNext: sock 2001 selected (pos=1; revt=r-w)\n",
         [](SISEL_POLL& s, std::vector<SI_SOCK>& k) {
             Fill(s, k, 2);
             WaitWith(s, {0, short(SI_POLLIN | SI_POLLOUT)});
             EXPECT_EQ(NextAll(s).sock, &k[1]);
         }},
        {"end", 3, "SiSelPNext: no more selected sockets (pos=2)\n",
         [](SISEL_POLL& s, std::vector<SI_SOCK>& k) {
             Fill(s, k, 2);
             WaitWith(s, {0, SI_POLLIN});
             // The first call hands out position 1. The second finds nothing more and reports
             // position 2, just past the last event.
             NextAll(s);
             EXPECT_EQ(NextAll(s).sock, nullptr);
         }},
    };
    ExpectEachLineAtItsLevel<SISEL_POLL>(rows, 2000, 6, AF_INET);
    // This test has no fixture whose TearDown would do it, so the real wait is put back here for
    // the kernel tests below.
    siSelPollFn = SiPoll;
}

// ---------------------------------------------------------------- real kernel events

struct KernelCase {
    const char* name;
    bool tcp;
    void (*provoke)(Pair&);
    int rc;
    // The expected read flag after next; 7 is the value set beforehand and means that next did not
    // write it.
    unsigned char read;
    unsigned char stat;
};

// Wraps the member function so that it fits the provoke pointer; the loop below also compares
// against this address.
void CloseMember(Pair& p) { p.CloseMember(); }
// Ends only the sending direction. The peer descriptor stays open and is closed later by the Pair.
void PeerFin(Pair& p) { shutdown(p.peer, SHUT_WR); }
// A linger time of zero makes close send a reset instead of a normal end. The helper also sets the
// peer number to -1, so the destructor does not close it again.
void PeerReset(Pair& p) { CloseWithReset(p.peer); }
void PeerClose(Pair& p) {
    ::close(p.peer);
    p.peer = -1;
}

// Checks against the real kernel what the replaced wait only assumes. A normal end of the stream
// counts as readable, since a read then returns 0 bytes, whereas a reset or a closed local peer is
// reported by next as SI_EINVAL, with READ still visible in the status.
TEST(PollSetKernel, EventsOfClosedMemberFinResetAndPeerClose) {
    const KernelCase cases[] = {
        {"closed member", false, CloseMember, SI_EINVAL_SOCK, 7, SISEL::INVAL_SOCK},
        {"peer FIN", true, PeerFin, SI_OK, 1, SISEL::READ},
        {"peer RST", true, PeerReset, SI_EINVAL, 7, SISEL::READ | SISEL::SOCK_ERROR},
        {"UDS peer close", false, PeerClose, SI_EINVAL, 7, SISEL::READ | SISEL::SOCK_ERROR},
    };
    for (const KernelCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A second member without any event, added first. It must be neither counted nor handed
        // out, so next has to go past it to reach the provoked one.
        auto quiet = UnixPair();
        // FIN and RST exist only on TCP connections, so those two cases need a loopback pair; the
        // others use a local socket pair.
        auto p = c.tcp ? TcpPair() : UnixPair();
        ASSERT_TRUE(p && quiet);
        SISEL_IMPL* set = nullptr;
        ASSERT_EQ(SiSelNewSet(&set, 4), SI_OK);
        int data = 0;
        ASSERT_EQ(SiSelSet(set, &quiet->member, SISEL::READ, nullptr), SI_OK);
        ASSERT_EQ(SiSelSet(set, &p->member, SISEL::READ, &data), SI_OK);
        c.provoke(*p);
        unsigned count = 0;
        // The 2000 ms are an upper bound; the wait returns as soon as the provoked event has
        // reached the member.
        ASSERT_EQ(SiSelSelect(set, 2000, &count), SI_OK);
        EXPECT_EQ(count, 1u);
        unsigned char stat = 0;
        ASSERT_EQ(SiSelStat(set, &p->member, &stat), SI_OK);
        EXPECT_EQ(stat, c.stat);
        unsigned char r = 7;
        const SI_SOCK* s = nullptr;
        const void* d = nullptr;
        EXPECT_EQ(SiSelNext(set, &r, nullptr, nullptr, &s, &d), c.rc);
        EXPECT_EQ(s, &p->member);
        EXPECT_EQ(d, &data);
        EXPECT_EQ(r, c.read);
        // An error result is used up like any other: the same member is not handed out a second
        // time in this loop.
        EXPECT_EQ(SiSelNext(set, &r, nullptr, nullptr, &s, &d), SI_OK);
        EXPECT_EQ(s, nullptr);
        SiSelDestroySet(&set);
        // In this case the descriptor is closed already, so the number is taken out of the record
        // to keep the Pair from closing it once more. This happens after the set is destroyed,
        // because the set was still using the record.
        if (c.provoke == CloseMember) p->member.socketNo = -1;
    }
}

}  // namespace
