// The select-based sets on real socket pairs whose descriptors sit above 1024
// (one at 19000), so nothing leans on a 1024-bit descriptor set.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sisel_support.h"

using namespace sisel_test;

namespace {

// Raises the soft descriptor limit to the hard one before the first test runs. PairAt places
// descriptors at numbers from 1105 up, and dup2 onto a number at or above the soft limit fails.
class SelEnv : public ::testing::Environment {
    void SetUp() override { RaiseFdLimit(); }
};
// The constant exists for its initializer, which registers the environment during static
// initialization, before the tests are run. GoogleTest takes ownership of the object, so nothing
// here deletes it.
const auto* const kSelectEnv = ::testing::AddGlobalTestEnvironment(new SelEnv);

// A socket pair whose member end sits exactly at `fd`.
std::unique_ptr<Pair> PairAt(int fd) {
    // dup2 silently closes whatever is open at its target. Lifting both ends to 3000 or higher
    // first keeps the peer end from sitting on a target such as 1105 and being replaced by the
    // member end.
    auto p = UnixPair(3000);  // above every target used here
    // dup2 returns the target number on success. On failure the Pair goes out of scope here and
    // its destructor closes both ends, so a null result leaks nothing.
    if (!p || dup2(p->member.socketNo, fd) != fd) return nullptr;
    ::close(p->member.socketNo);
    // The record must carry the new number from here on: the set reads the descriptor from it, and
    // the Pair's destructor closes that number.
    p->member.socketNo = fd;
    return p;
}

// Runs each typed test once per set class, with a fresh set each time. The recorder gets calls
// only in a test that registers it; the others leave the set without it.
template <class Set>
class SelectSets : public ::testing::Test {
protected:
    // Tests reach this member through this->, because a typed test derives from a base that
    // depends on the template parameter and a bare name would not be looked up there.
    Set set;
    Recorder rec;
};
using SetKinds = ::testing::Types<SISEL_SELECT, SISEL_SEL_NT>;
// From here on TypeParam names the set class under test, so one body can hold expectations that
// differ by class.
TYPED_TEST_SUITE(SelectSets, SetKinds);

// Members are added as 1105, 1109, 1107 and come back as 1107, 1109, 1105. The insertion order is
// deliberately not sorted, so the result can be neither ascending nor descending by descriptor;
// only the reverse of adding fits.
TYPED_TEST(SelectSets, NewestMemberComesBackFirst) {
    ASSERT_EQ(this->set.init(16), SI_OK);
    // The set is given the address of each member record, so the Pairs live behind unique_ptr: the
    // vector may reallocate while it grows, but the records stay where they are.
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int fd : {1105, 1109, 1107}) {
        pairs.push_back(PairAt(fd));
        ASSERT_TRUE(pairs.back());
        ASSERT_EQ(this->set.set(&pairs.back()->member, SISEL::READ, pairs.back().get(), 0), SI_OK);
        // One byte from the peer makes the member readable before the wait starts, so select can
        // return at once and need not use up its 1000 ms.
        ASSERT_EQ(write(pairs.back()->peer, "x", 1), 1);
    }
    unsigned count = 0;
    ASSERT_EQ(this->set.select(1000, &count), SI_OK);
    EXPECT_EQ(count, 3u);
    std::vector<int> order;
    for (;;) {
        Hand h = NextAll(this->set);
        ASSERT_EQ(h.rc, SI_OK);
        // The end of the iteration is a null socket together with SI_OK, not an error code, so the
        // return code alone cannot stop the loop.
        if (h.sock == nullptr) break;
        EXPECT_EQ(h.read, 1);
        // The socket could take a write, but the member was added for READ only, so the write flag
        // must come back as 0.
        EXPECT_EQ(h.write, 0);
        // The data pointer registered with a member was its own Pair, so this shows that data and
        // socket come from the same entry.
        EXPECT_EQ(static_cast<const Pair*>(h.data)->member.socketNo, h.sock->socketNo);
        order.push_back(h.sock->socketNo);
    }
    EXPECT_EQ(order, (std::vector<int>{1107, 1109, 1105}));
    // After the end, the end again until the next select or startLoop.
    EXPECT_EQ(NextAll(this->set).sock, nullptr);
    // startLoop rewinds over the results of the last wait without waiting again, so the newest
    // member, 1107, comes first once more.
    ASSERT_EQ(this->set.startLoop(), SI_OK);
    EXPECT_EQ(NextAll(this->set).sock->socketNo, 1107);
}

// After the wait the order is c, b, a. Once c has been handed out, b is next in line. Removing b
// at that moment must move the iteration on to a, not end it or hand out the removed member.
TYPED_TEST(SelectSets, RemovingTheMemberAtTheEventPositionContinuesWithItsSuccessor) {
    for (unsigned char optimize : {0, 1}) {
        SCOPED_TRACE(int(optimize));
        // Each pass uses a local set instead of the fixture's, since each pass calls init and a
        // set refuses a second one.
        TypeParam set;
        ASSERT_EQ(set.init(8), SI_OK);
        // The pairs close at the end of each pass, which frees 1200 to 1202 for the next pass.
        auto a = PairAt(1200), b = PairAt(1201), c = PairAt(1202);
        for (Pair* p : {a.get(), b.get(), c.get()}) {
            ASSERT_EQ(set.set(&p->member, SISEL::READ, nullptr, 0), SI_OK);
            ASSERT_EQ(write(p->peer, "x", 1), 1);
        }
        ASSERT_EQ(set.select(1000, nullptr), SI_OK);
        EXPECT_EQ(NextAll(set).sock, &c->member);
        ASSERT_EQ(set.remove(&b->member, optimize), SI_OK);
        // The rest of the iteration is pinned down in three of the four combinations. For
        // SISEL_SELECT with optimize set to 1, no promise about the standing loop is checked.
        if (optimize == 0 || std::is_same_v<TypeParam, SISEL_SEL_NT>) {
            EXPECT_EQ(NextAll(set).sock, &a->member);
            EXPECT_EQ(NextAll(set).sock, nullptr);
        }
        EXPECT_EQ(set.isMember(&b->member), 0);
        // the removed member's descriptor left every mask
        unsigned char mode = 9;
        // Asking for the mode of a socket that has left the set is an error, not a mode of zero.
        EXPECT_EQ(set.getMode(&b->member, &mode), SI_EINVAL);
        // b was a READ member before. Adding it again for WRITE must give exactly WRITE; a READ
        // bit left in a mask by the removal would show up in the mode read back below.
        ASSERT_EQ(set.set(&b->member, SISEL::WRITE, nullptr, 0), SI_OK);
        ASSERT_EQ(set.getMode(&b->member, &mode), SI_OK);
        EXPECT_EQ(mode, SISEL::WRITE);
    }
}

// One closed descriptor makes the select call fail as a whole, so its masks say nothing about the
// other members. The set then has to find the culprit by looking at the members one by one, and
// the readable and writable ones are not reported in this round.
TYPED_TEST(SelectSets, AClosedMemberIsTheOnlyOneReported) {
    ASSERT_EQ(this->set.init(8), SI_OK);
    auto healthy = PairAt(1300), closed = PairAt(1301), writable = PairAt(1302);
    // Only the address matters; it proves that the error result still carries the data of the
    // closed member.
    int dClosed = 0;
    ASSERT_EQ(this->set.set(&healthy->member, SISEL::READ, nullptr, 0), SI_OK);
    ASSERT_EQ(this->set.set(&closed->member, SISEL::READ, &dClosed, 0), SI_OK);
    ASSERT_EQ(this->set.set(&writable->member, SISEL::WRITE, nullptr, 0), SI_OK);
    ASSERT_EQ(write(healthy->peer, "x", 1), 1);
    // Descriptor 1301 is closed while the set still lists it, which is what makes the following
    // wait fail.
    closed->CloseMember();
    // The capture starts after the members were added, so its text holds just the lines of the
    // wait and of the iteration.
    TraceCapture trc(2);
    unsigned count = 0;
    ASSERT_EQ(this->set.select(1000, &count), SI_OK);
    EXPECT_EQ(count, 1u) << "a failed wait counts nothing; the set makes it one";
    Hand h = NextAll(this->set);
    EXPECT_EQ(h.rc, SI_EINVAL_SOCK);
    EXPECT_EQ(h.sock, &closed->member);
    EXPECT_EQ(h.data, &dClosed);
    // In newest-first order the healthy member comes after the closed one. It has a byte waiting,
    // yet the iteration ends without handing it out.
    h = NextAll(this->set);
    EXPECT_EQ(h.rc, SI_OK);
    EXPECT_EQ(h.sock, nullptr);
    // The start value 9 is one the checks below do not expect, so a getStat that left the variable
    // alone would be noticed.
    unsigned char stat = 9;
    ASSERT_EQ(this->set.getStat(&healthy->member, &stat), SI_OK);
    EXPECT_EQ(stat, 0);
    ASSERT_EQ(this->set.getStat(&closed->member, &stat), SI_OK);
    // The closed member shows the invalid bit alone, without READ, although READ was what it was
    // added for.
    EXPECT_EQ(stat, SISEL::INVAL_SOCK);
    std::string t = trc.Text();
    EXPECT_NE(t.find("Select: few sockets already closed\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Select: set selFDs to 1 (no timeout)\n"), std::string::npos) << t;
    EXPECT_NE(t.find("sock 1301 already closed"), std::string::npos) << t;
    // Once it is out, the set waits normally again.
    ASSERT_EQ(this->set.remove(&closed->member, 0), SI_OK);
    // The descriptor was closed already. Without -1 in the record the Pair's destructor would
    // close number 1301 again. This must follow remove, which is given this same record to find
    // the member.
    closed->member.socketNo = -1;
    ASSERT_EQ(this->set.select(1000, &count), SI_OK);
    // The two that were held back now count: the healthy member, whose byte was not read in
    // between, and the writable one.
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(this->set.getStat(&healthy->member, &stat), SI_OK);
    EXPECT_EQ(stat, SISEL::READ);
}

// The owner hears of each member with results before the set probes it, so
// its own lines come before the "already closed" line.
class TracingRecorder : public Recorder {
public:
    // The base class keeps its record of the call, and the extra trace line puts the moment of the
    // call into the same text as the set's own lines, where the two can be compared by position.
    void selectMsg(unsigned p) override {
        Recorder::selectMsg(p);
        DpTrcAtLevel(tf.load(), 1, u"owner told of %u\n", p);
    }
};

// Newest first means idle, closed, healthy. The first next passes over idle and returns closed;
// the second passes over healthy and reaches the end. The owner must hear of all three, including
// the one that is ready but not handed out.
TYPED_TEST(SelectSets, TheOwnerIsToldBeforeAClosedMemberIsProbed) {
    TracingRecorder owner;
    this->set.regCBFunc(&owner);
    ASSERT_EQ(this->set.init(8), SI_OK);
    auto healthy = PairAt(1310), closed = PairAt(1311), idle = PairAt(1312);
    for (auto* p : {healthy.get(), closed.get(), idle.get()})
        ASSERT_EQ(this->set.set(&p->member, SISEL::READ, nullptr, 0), SI_OK);
    // Positions are asked from the set, not assumed, because the two set classes number their
    // entries differently.
    unsigned pHealthy = 0, pClosed = 0, pIdle = 0;
    ASSERT_EQ(this->set.getSocketPos(&healthy->member, &pHealthy), SI_OK);
    ASSERT_EQ(this->set.getSocketPos(&closed->member, &pClosed), SI_OK);
    ASSERT_EQ(this->set.getSocketPos(&idle->member, &pIdle), SI_OK);
    ASSERT_EQ(write(healthy->peer, "x", 1), 1);
    closed->CloseMember();
    TraceCapture trc(1);
    // Drops the createMsg and addMsg entries, so that the comparison below covers the calls of the
    // wait and the iteration alone.
    owner.calls.clear();
    ASSERT_EQ(this->set.select(1000, nullptr), SI_OK);
    // Newest first: the idle member is probed and passed over, then the closed one is reported.
    Hand h = NextAll(this->set);
    EXPECT_EQ(h.rc, SI_EINVAL_SOCK);
    EXPECT_EQ(h.sock, &closed->member);
    h = NextAll(this->set);
    EXPECT_EQ(h.rc, SI_OK);
    EXPECT_EQ(h.sock, nullptr);
    auto told = [](unsigned p) { return "selectMsg(" + std::to_string(p) + ")"; };
    // Comparing the whole list shows the order and also that each member was announced exactly
    // once.
    EXPECT_EQ(owner.calls, (std::vector<std::string>{told(pIdle), told(pClosed), told(pHealthy)}));
    const std::string t = trc.Text();
    // The newline at the end of the search text keeps a short position such as 1 from matching a
    // line about 13.
    const size_t ownerLine = t.find("owner told of " + std::to_string(pClosed) + "\n");
    const size_t closedLine = t.find("sock 1311 already closed\n");
    ASSERT_NE(ownerLine, std::string::npos) << t;
    ASSERT_NE(closedLine, std::string::npos) << t;
    // A smaller offset in the text means the line was written earlier.
    EXPECT_LT(ownerLine, closedLine) << t;
}

// A refused init must leave the set as it was: the limit stays 4, not 8, and the member is still
// there.
TYPED_TEST(SelectSets, SecondInitIsRefused) {
    ASSERT_EQ(this->set.init(4), SI_OK);
    // A plain record with a made-up number is enough here, because no wait touches the descriptor.
    SI_SOCK s{1400, AF_UNIX, SOCK_STREAM, 0};
    ASSERT_EQ(this->set.set(&s, SISEL::READ, nullptr, 0), SI_OK);
    EXPECT_EQ(this->set.init(8), SI_EINVAL);
    EXPECT_EQ(this->set.getMaxSockNo(), 4u);
    EXPECT_EQ(this->set.isMember(&s), 1);
    // 32769 is one above MAX_SOCKETS. This set is initialized already, so the size check on a
    // fresh set is covered by the tooBig row further down.
    EXPECT_EQ(this->set.init(32769), SI_EINVAL);
}

// Bit 19000 lies in byte 2375 of a mask (19000 / 8), while a 1024-bit set ends after 128 bytes.
// The wait works only if the masks are wide enough and the count passed to select reaches that
// far.
TYPED_TEST(SelectSets, FarDescriptorWaitsThroughTheWideMasks) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Descriptors run up to the limit minus one, so 19000 needs a limit of at least 19001. A
    // machine with a lower hard limit skips the test instead of failing it.
    if (lim.rlim_cur <= 19000) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur;
    ASSERT_EQ(this->set.init(4), SI_OK);
    auto p = PairAt(19000);
    ASSERT_TRUE(p);
    ASSERT_EQ(this->set.set(&p->member, SISEL::READ | SISEL::WRITE, nullptr, 1), SI_OK);
    ASSERT_EQ(write(p->peer, "x", 1), 1);
    unsigned count = 0;
    ASSERT_EQ(this->set.select(1000, &count), SI_OK);
    EXPECT_EQ(count, 2u);  // select counts each ready kind
    // The member counted twice, once per ready kind, but it is handed out in one call with both
    // flags set. The count is therefore not the number of next calls to expect.
    Hand h = NextAll(this->set);
    EXPECT_EQ(h.sock, &p->member);
    EXPECT_EQ(h.read, 1);
    EXPECT_EQ(h.write, 1);
}

// Follows one member through its whole life and compares the complete list of owner calls, so a
// missing, doubled or misplaced call fails the test.
TYPED_TEST(SelectSets, CallbacksFollowMembersByPosition) {
    this->set.regCBFunc(&this->rec);
    ASSERT_EQ(this->set.init(4), SI_OK);
    auto p = PairAt(1500);
    ASSERT_EQ(this->set.set(&p->member, SISEL::READ, nullptr, 0), SI_OK);
    unsigned pos = 0;
    ASSERT_EQ(this->set.getSocketPos(&p->member, &pos), SI_OK);
    EXPECT_EQ(this->set.getSocketNo(pos), 1500);
    ASSERT_EQ(write(p->peer, "x", 1), 1);
    ASSERT_EQ(this->set.select(1000, nullptr), SI_OK);
    // selectMsg is sent by next, not by select, so this call is needed although its result is not
    // looked at.
    NextAll(this->set);
    ASSERT_EQ(this->set.remove(&p->member, 0), SI_OK);
    // The set is empty by now, and removeAll still tells the owner through resetMsg.
    ASSERT_EQ(this->set.removeAll(0), SI_OK);
    std::string P = std::to_string(pos);
    // Both sets were asked for 4 entries. SISEL_SELECT announces 32768 positions to the owner
    // regardless, while SISEL_SEL_NT announces the 4 asked for, so an owner must size its tables
    // by createMsg and not by its own init value.
    unsigned limit = std::is_same_v<TypeParam, SISEL_SELECT> ? 32768 : 4;
    EXPECT_EQ(this->rec.calls,
              (std::vector<std::string>{"createMsg(" + std::to_string(limit) + ")", "addMsg(" + P + ")",
                                        "selectMsg(" + P + ")", "removeMsg(" + P + ")", "resetMsg()"}));
}

// Each line appears from its level on and not one level below; the sets have
// no owner callbacks, so the count and end lines are written too. Members are
// plain records at 1790 and up (no wait) or a real pair at 1780.
TYPED_TEST(SelectSets, LinesAtTheirLevels) {
    constexpr bool nt = std::is_same_v<TypeParam, SISEL_SEL_NT>;
    const std::string P = nt ? "SiSelN" : "SiSelS";
    using Act = void (*)(TypeParam&, std::vector<SI_SOCK>&);
    // The act is a plain function pointer, so the row lambdas cannot capture anything and get all
    // they need through their parameters.
    struct Row {
        const char* name;
        int level;
        std::string text;
        Act act;
    };
    // An ASSERT inside the helper leaves only the helper, not the row that called it; the failure
    // is still recorded.
    auto fill = [](TypeParam& s, std::vector<SI_SOCK>& k, int n) {
        ASSERT_EQ(s.init(8), SI_OK);
        for (int i = 0; i < n; ++i) ASSERT_EQ(s.set(&k[i], SISEL::READ, nullptr, 0), SI_OK);
    };
    // A static can be used in a lambda without being captured, which lets the row lambdas call the
    // helper and still convert to function pointers.
    static decltype(fill) Fill = fill;
    // A readable real member, selected.
    static auto readable = [](TypeParam& s) {
        auto p = PairAt(1780);
        ASSERT_TRUE(p);
        ASSERT_EQ(s.init(8), SI_OK);
        ASSERT_EQ(s.set(&p->member, SISEL::READ, nullptr, 0), SI_OK);
        ASSERT_EQ(write(p->peer, "x", 1), 1);
        ASSERT_EQ(s.select(1000, nullptr), SI_OK);
        // The first call writes the line for the socket handed out, the second the line for the
        // end, so one helper serves the selected, handedOut and end rows.
        NextAll(s);
        NextAll(s);
    };
    std::vector<Row> rows = {
        {"tooBig", 1, P + "Init: parameter too big (32769>32768)\n",
         [](TypeParam& s, std::vector<SI_SOCK>&) { EXPECT_EQ(s.init(32769), SI_EINVAL); }},
        {"added", 3, nt ? P + "Set: sock 1790 added to set pos 0\n" : P + "Set: sock 1790 added to set\n",
         [](TypeParam& s, std::vector<SI_SOCK>& k) { Fill(s, k, 1); }},
        {"events", 3, P + "Set: set events of sock 1790 to: r-w\n",
         [](TypeParam& s, std::vector<SI_SOCK>& k) {
             // The first set adds the member with READ; the second adds WRITE to that mode, which
             // gives the r-w in the line.
             Fill(s, k, 1);
             EXPECT_EQ(s.set(&k[0], SISEL::WRITE, nullptr, 0), SI_OK);
         }},
        {"clearEvents", 3, P + "Clear: set events of sock 1790 to: -p-\n",
         [](TypeParam& s, std::vector<SI_SOCK>& k) {
             Fill(s, k, 1);
             // READ and READ_PRI are both on before the clear, so taking READ away leaves -p-.
             EXPECT_EQ(s.set(&k[0], SISEL::READ_PRI, nullptr, 0), SI_OK);
             EXPECT_EQ(s.clear(&k[0], SISEL::READ), SI_OK);
         }},
        {"clearedSet", 3, P + "ClearSet: cleared set\n",
         [](TypeParam& s, std::vector<SI_SOCK>& k) {
             Fill(s, k, 1);
             EXPECT_EQ(s.clearSet(), SI_OK);
         }},
        {"notMember", 2, P + "Remove: sock 1791 not member of set\n",
         [](TypeParam& s, std::vector<SI_SOCK>& k) {
             Fill(s, k, 1);
             EXPECT_EQ(s.remove(&k[1], 0), SI_EINVAL);
         }},
        {"maximum", 1, P + (nt ? "Add" : "Set") + ": maximum of sockets reached (2)\n",
         [](TypeParam& s, std::vector<SI_SOCK>& k) {
             // Fill would allow 8 entries, so this row sizes the set itself; the third add is then
             // the first one over the limit.
             ASSERT_EQ(s.init(2), SI_OK);
             for (int i = 0; i < 2; ++i) ASSERT_EQ(s.set(&k[i], SISEL::READ, nullptr, 0), SI_OK);
             EXPECT_EQ(s.set(&k[2], SISEL::READ, nullptr, 0), SI_EINVAL);
         }},
        {"removed", 3, P + "Remove: removed sock 1791\n",
         [](TypeParam& s, std::vector<SI_SOCK>& k) {
             Fill(s, k, 2);
             EXPECT_EQ(s.remove(&k[1], 0), SI_OK);
         }},
        {"removedAll", 3, P + "RemoveAll: removed all sockets\n",
         [](TypeParam& s, std::vector<SI_SOCK>& k) {
             Fill(s, k, 1);
             EXPECT_EQ(s.removeAll(0), SI_OK);
         }},
        {"startSelect", 3, P + "Select: start select (timeout=0)\n",
         [](TypeParam& s, std::vector<SI_SOCK>&) {
             ASSERT_EQ(s.init(8), SI_OK);
             EXPECT_EQ(s.select(0, nullptr), SI_OK);
         }},
        {"selected", 2, P + "Select: of 1 sockets 1 selected\n",
         [](TypeParam& s, std::vector<SI_SOCK>&) { readable(s); }},
        {"handedOut", 3, P + "Next: sock 1780 selected (revt=r--)\n",
         [](TypeParam& s, std::vector<SI_SOCK>&) { readable(s); }},
        {"end", 3, P + "Next: no more selected sockets\n",
         [](TypeParam& s, std::vector<SI_SOCK>&) { readable(s); }},
        {"reseted", 3, P + "StartLoop: iterator reseted\n",
         [](TypeParam& s, std::vector<SI_SOCK>&) { EXPECT_EQ(s.startLoop(), SI_OK); }},
    };
    // These rows hold for SISEL_SEL_NT alone, as their lines mention entry positions or the hash
    // table over the descriptors.
    if (nt) {
        rows.push_back({"removedHole", 3, P + "Remove: removed sock 1790 (pos=0)\n",
                        [](TypeParam& s, std::vector<SI_SOCK>& k) {
                            Fill(s, k, 2);
                            EXPECT_EQ(s.remove(&k[0], 0), SI_OK);
                        }});
        rows.push_back({"hashSize", 3,
                        P + "Init: allocate " + std::to_string(FiHshGetAdmSize(8)) + " bytes for FI (8)\n",
                        [](TypeParam& s, std::vector<SI_SOCK>&) { EXPECT_EQ(s.init(8), SI_OK); }});
        // removeAll on a set that had no init complains about its hash table at level 1, but still
        // returns SI_OK.
        rows.push_back({"removeAllUnsized", 1, "*** ERROR => " + P + "RemoveAll: FI admin: AdmMem ",
                        [](TypeParam& s, std::vector<SI_SOCK>&) { EXPECT_EQ(s.removeAll(0), SI_OK); }});
    }
    ExpectEachLineAtItsLevel<TypeParam>(rows, 1790, 4, AF_UNIX);
}

// Zero is taken literally by SISEL_SELECT: the limit is 0 and the very first add fails.
// SISEL_SEL_NT and SISEL_POLL raise the same request to 2.
TEST(SelectSet, InitZeroTakesNoSocketAndRangeIsChecked) {
    SISEL_SELECT set;
    ASSERT_EQ(set.init(0), SI_OK);
    EXPECT_EQ(set.getMaxSockNo(), 0u);
    TraceCapture trc(1);
    // 32768 is the first number above the accepted range and -1 the first below it, so both edges
    // are tried.
    SI_SOCK s{1600, 0, 0, 0}, big{32768, 0, 0, 0}, neg{-1, 0, 0, 0};
    EXPECT_EQ(set.set(&s, SISEL::READ, nullptr, 0), SI_EINVAL);
    EXPECT_EQ(set.set(&big, SISEL::READ, nullptr, 0), SI_EINVAL);
    EXPECT_EQ(set.set(&neg, SISEL::READ, nullptr, 0), SI_EINVAL);
    unsigned char m;
    EXPECT_EQ(set.getMode(&big, &m), SI_EINVAL);
    // For a number out of range isMember simply answers no, while getMode reports an error.
    EXPECT_EQ(set.isMember(&big), 0);
    EXPECT_EQ(set.isMember(&neg), 0);
    std::string t = trc.Text();
    EXPECT_NE(t.find("SiSelSSet: maximum of sockets reached (0)"), std::string::npos) << t;
    EXPECT_NE(t.find("SiSelSSet: sock 32768 out of range (0<=x<32768)"), std::string::npos) << t;
    EXPECT_NE(t.find("SiSelSSet: sock -1 out of range (0<=x<32768)"), std::string::npos) << t;
    EXPECT_NE(t.find("SiSelSGetMode: sock 32768 out of range (0<=x<32768)"), std::string::npos) << t;
}

// The mark is the highest descriptor added, plus one: 1700 and 1710 give 1711. Removing 1710 does
// not lower it, even with optimize set. removeAll returns it to 0, after which adding 1700 gives
// 1701.
TEST(SelectSet, HighestMarkRisesOnlyAndRemoveAllResetsIt) {
    SISEL_SELECT set;
    ASSERT_EQ(set.init(8), SI_OK);
    SI_SOCK a{1700, 0, 0, 0}, b{1710, 0, 0, 0};
    ASSERT_EQ(set.set(&a, SISEL::READ, nullptr, 0), SI_OK);
    ASSERT_EQ(set.set(&b, SISEL::READ, nullptr, 0), SI_OK);
    EXPECT_EQ(set.highestMark(), 1711u);
    ASSERT_EQ(set.remove(&b, 1), SI_OK);
    EXPECT_EQ(set.highestMark(), 1711u);
    ASSERT_EQ(set.removeAll(0), SI_OK);
    EXPECT_EQ(set.highestMark(), 0u);
    EXPECT_EQ(set.isMember(&a), 0);
    ASSERT_EQ(set.set(&a, SISEL::READ, nullptr, 0), SI_OK);
    EXPECT_EQ(set.highestMark(), 1701u);
}

// Gives the low 32 bits of an address as eight hex digits, the form the dump uses in its pointer
// columns.
std::string Low32(const void* p) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", unsigned(reinterpret_cast<uintptr_t>(p)));
    return b;
}

// Adding 5, 9, 7 gives the list 7, 9, 5, and removing 9 joins 7 to 5. The mark stays at 10, and
// the dump runs three rows past the last marked one, 0 to 12. After removeAll the mark is 0 and
// rows 0 to 2 remain.
TEST(SelectSet, DumpShowsEveryDescriptorUpToTheMark) {
    SISEL_SELECT set;
    Recorder rec;
    set.regCBFunc(&rec);
    ASSERT_EQ(set.init(4), SI_OK);
    // These low numbers may belong to open files of the test process; that does no harm, since the
    // set is dumped but not waited on.
    SI_SOCK s5{5, 0, 0, 0}, s9{9, 0, 0, 0}, s7{7, 0, 0, 0};
    ASSERT_EQ(set.set(&s5, SISEL::READ, nullptr, 0), SI_OK);
    ASSERT_EQ(set.set(&s9, SISEL::WRITE, nullptr, 0), SI_OK);
    // The address of s5 serves as data pointer here, so the pData column has a known value that is
    // not zero.
    ASSERT_EQ(set.set(&s7, SISEL::READ | SISEL::READ_PRI, &s5, 0), SI_OK);
    ASSERT_EQ(set.remove(&s9, 0), SI_OK);
    rec.calls.clear();
    std::string out = DumpOf(set);
    EXPECT_EQ(out.rfind("SISELECT set ", 0), 0u) << out;
    EXPECT_NE(out.find("\nsockets in set: 2\nhighest pos +1: 10\nmax entries   : 4\nevent pos     : -1\n"
                       "socket list   : 7\ninvalid socket: false\nsocket list   :\n"
                       "  pos  pSocket  pData    prv nxt | socket   ev  rev\n"
                       "    0: 00000000 00000000   0   0 |      0 --- ---\n"),
              std::string::npos)
        << out;
    // The newest member heads the list; a removed one keeps its old links.
    EXPECT_NE(out.find("    5: " + Low32(&s5) + " 00000000   7  -1 |      5 r-- ---\n"), std::string::npos)
        << out;
    // The dump marks READ_PRI with an e in its event column, where the trace lines write a p.
    EXPECT_NE(out.find("    7: " + Low32(&s7) + " " + Low32(&s5) + "  -1   5 |      7 r-e ---\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("    9: 00000000 00000000   7   5 |      9 --- ---\n"), std::string::npos) << out;
    EXPECT_NE(out.find("   12: "), std::string::npos) << out;
    EXPECT_EQ(out.find("   13: "), std::string::npos) << out;
    EXPECT_EQ(rec.calls.size(), 14u);  // the header and descriptors 0 to 12
    EXPECT_EQ(rec.calls.front(), "dumpEntryMsg(-1)");
    ASSERT_EQ(set.removeAll(0), SI_OK);
    out = DumpOf(set);
    EXPECT_NE(out.find("highest pos +1: 0\n"), std::string::npos) << out;
    // An empty list shows its head as 65535, unlike the -1 that ends the links in the rows.
    EXPECT_NE(out.find("socket list   : 65535\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    2: "), std::string::npos) << out;
    EXPECT_EQ(out.find("    3: "), std::string::npos) << out;
}

// Here a request for 0 entries becomes 2. The limit on the descriptor number is separate from the
// number of entries: 32767 fits into a set of two, 32768 does not.
TEST(SelNtSet, InitRaisesToTwoAndRefusesFarDescriptors) {
    SISEL_SEL_NT set;
    ASSERT_EQ(set.init(0), SI_OK);
    EXPECT_EQ(set.getMaxSockNo(), 2u);
    TraceCapture trc(1);
    SI_SOCK far{32768, 0, 0, 0}, farther{40000, 0, 0, 0}, neg{-1, 0, 0, 0}, ok{32767, 0, 0, 0};
    EXPECT_EQ(set.set(&far, SISEL::READ, nullptr, 0), SI_EINVAL);
    EXPECT_EQ(set.set(&farther, SISEL::READ, nullptr, 0), SI_EINVAL);
    EXPECT_EQ(set.set(&neg, SISEL::READ, nullptr, 0), SI_EINVAL);
    EXPECT_EQ(set.isMember(&far), 0);
    ASSERT_EQ(set.set(&ok, SISEL::READ, nullptr, 0), SI_OK);
    std::string t = trc.Text();
    EXPECT_NE(t.find("SiSelNAdd: sock 32768 out of range (0<=x<32768)"), std::string::npos) << t;
    EXPECT_NE(t.find("SiSelNAdd: sock -1 negative"), std::string::npos) << t;
}

// Position 0 is freed by removing 1800 and taken over by 1803, so the table does not grow: the
// highest position stays at 3 while the highest descriptor mark rises to 1804.
TEST(SelNtSet, FreedEntriesAreReusedAndDumpShowsTheList) {
    SISEL_SEL_NT set;
    ASSERT_EQ(set.init(4), SI_OK);
    SI_SOCK s[3] = {{1800, 0, 0, 0}, {1801, 0, 0, 0}, {1802, 0, 0, 0}};
    for (SI_SOCK& x : s) ASSERT_EQ(set.set(&x, SISEL::READ, nullptr, 0), SI_OK);
    ASSERT_EQ(set.remove(&s[0], 0), SI_OK);
    EXPECT_EQ(set.getSocketNo(0), -1);
    SI_SOCK n{1803, 0, 0, 0};
    ASSERT_EQ(set.set(&n, SISEL::WRITE, nullptr, 0), SI_OK);
    unsigned pos = 9;
    ASSERT_EQ(set.getSocketPos(&n, &pos), SI_OK);
    EXPECT_EQ(pos, 0u);
    std::FILE* f = std::tmpfile();
    EXPECT_GT(set.dump(f), 0);
    std::rewind(f);
    std::string out(8192, '\0');
    out.resize(std::fread(out.data(), 1, out.size(), f));
    std::fclose(f);
    EXPECT_NE(out.find("SISELNT set "), std::string::npos) << out;
    EXPECT_NE(out.find("sockets in set: 3\nhighest pos +1: 3\nhighest fd  +1: 1804\n"), std::string::npos)
        << out;
    // The newest member heads the list, and it sits in the reused position 0. The free list is
    // empty again because its one entry was taken.
    EXPECT_NE(out.find("socket list   : 0\nfree list     : -1\ninvalid socket: false\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("|   1803  -w- ---"), std::string::npos) << out;
    // Freed entries chain the free list through their next column.
    ASSERT_EQ(set.remove(&s[1], 0), SI_OK);
    // Position 1 was freed first and position 0 after it, so the free list starts at 0, goes on to
    // 1 and ends there. Only 1802 at position 2 is left in the socket list.
    ASSERT_EQ(set.remove(&n, 0), SI_OK);
    out = DumpOf(set);
    EXPECT_NE(out.find("socket list   : 2\nfree list     : 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n    0:                0                0  -1   1  -1      0 |     -1  --- ---\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n    1:                0                0  -1  -1  -1      0 |     -1  --- ---\n"),
              std::string::npos)
        << out;
}

}  // namespace
