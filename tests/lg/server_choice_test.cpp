// The load-balancing choice: favourite types, turns and ratios, the quality
// update with peer values at the ends of the int range, membership bits, the
// random numbers against glibc's rand_r, and the address a choice hands out.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "lg/lg_fixture.h"
#include "lg/lg_internal.h"

namespace {
using lgtest::U;

// The members are filled by position: {u"A", 5, -1, 0, 3} is quality 5, delta -1, no work
// processes and random 3. Members left out are 0, and a delta of 0 has a meaning of its own in the
// quality update.
struct Server {
    std::u16string name;
    int quality = 0;
    int delta = 0;
    int dia_wp = 0;
    int random = 0;
};

// A cache entry owning its servers, in the order given.
struct Group {
    // The entry points into the vector below and owns nothing. A copy of a Group would still point
    // at the servers of the one it was copied from.
    LG_LIST e{};
    std::vector<LG_ASLIST_LB> servers;
    Group(int favType, const std::vector<Server>& list) {
        e.fav_type = favType;
        servers.resize(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            LG_ASLIST_LB& s = servers[i];
            // Clearing the record also supplies the terminator of the name, since the copy below
            // brings the name's units without one.
            std::memset(&s, 0, sizeof s);
            std::memcpy(s.asname, list[i].name.data(), list[i].name.size() * 2);
            s.intg[LG_INTG_QUALITY] = list[i].quality;
            s.intg[LG_INTG_DELTA] = list[i].delta;
            s.intg[LG_INTG_DIA_WP] = list[i].dia_wp;
            s.random = list[i].random;
            s.snc_state = LG_SNC_NOT_ASKED;
        }
        // The address is taken after the resize; growing the vector later would leave the entry
        // pointing at freed memory.
        e.aslist = servers.data();
        e.count = static_cast<int>(servers.size());
        e.lb_active = 1;
    }
    // One lookup: the chosen server's name, its quality updated.
    std::u16string Pick() {
        const int i = LgIChooseServer(&e, false, false, -1, 0);
        if (i < 0) return u"-";
        // The update lowers the quality of the server just chosen, and this is what moves the next
        // pick on to another one. A choice alone would give the same server again.
        LgIUpdateQuality(&servers[static_cast<size_t>(i)]);
        return U(servers[static_cast<size_t>(i)].asname);
    }
};

TEST(LgChoice, RoundRobinTakesEachServerInTurn) {
    Group g(201, {{u"A"}, {u"B"}, {u"C"}});
    LgIPrepareServers(&g.e, 7);
    std::vector<std::u16string> order;
    for (int i = 0; i < 4; ++i) order.push_back(g.Pick());
    EXPECT_NE(order[0], order[1]);
    EXPECT_NE(order[1], order[2]);
    EXPECT_NE(order[0], order[2]);
    // Each server starts at 1000 with a delta of -1. After three picks they are level at 999, and
    // the tie goes to the earliest one again.
    EXPECT_EQ(order[3], order[0]);
    for (const auto& s : g.servers) EXPECT_EQ(s.intg[LG_INTG_DELTA], -1);
}

// The type decides whether the given qualities count: 300 replaces 7 and 9 by 1000, as for type
// 201, while -5 keeps them and sorts B with its 9 to the front.
TEST(LgChoice, AboveTwoHundredFiftyFiveIsRoundRobinBelowZeroIsBest) {
    Group rr(300, {{u"A", 7, -3}, {u"B", 9, -3}});
    LgIPrepareServers(&rr.e, 1);
    EXPECT_EQ(rr.servers[0].intg[LG_INTG_QUALITY], 1000);
    Group best(-5, {{u"A", 7, -3}, {u"B", 9, -3}});
    LgIPrepareServers(&best.e, 1);
    EXPECT_EQ(U(best.servers[0].asname), u"B");  // sorted by quality
    EXPECT_EQ(best.servers[0].intg[LG_INTG_QUALITY], 9);
}

// The delta is -(10000 / work processes): 10 give -1000 and 20 give -500. A pick of A costs twice
// as much quality as a pick of B, so B is picked twice as often.
TEST(LgChoice, WeightedRoundRobinFollowsTheWorkProcesses) {
    Group g(202, {{u"A", 0, 0, 10}, {u"B", 0, 0, 20}});
    LgIPrepareServers(&g.e, 11);
    std::map<std::u16string, int> deltas;
    // The deltas are looked up by name because the preparation may reorder the servers.
    for (const auto& s : g.servers) deltas[U(s.asname)] = s.intg[LG_INTG_DELTA];
    EXPECT_EQ(deltas[u"A"], -1000);
    EXPECT_EQ(deltas[u"B"], -500);
    std::map<std::u16string, int> picks;
    for (int i = 0; i < 30000; ++i) ++picks[g.Pick()];
    EXPECT_NEAR(picks[u"B"] / 30000.0, 2.0 / 3.0, 0.01);
    EXPECT_NEAR(picks[u"A"] / 30000.0, 1.0 / 3.0, 0.01);
}

// 10000 / 20000 is 0 in integers, so the first update derives the delta from the quality: a tenth
// of 10000000 is 1000000, which leaves 9000000.
TEST(LgChoice, WeightAboveTenThousandStartsWithADeltaOfZero) {
    Group g(202, {{u"A", 0, 0, 20000}});
    LgIPrepareServers(&g.e, 3);
    EXPECT_EQ(g.servers[0].intg[LG_INTG_DELTA], 0);
    EXPECT_EQ(g.Pick(), u"A");
    EXPECT_EQ(g.servers[0].intg[LG_INTG_DELTA], -1000000);
    EXPECT_EQ(g.servers[0].intg[LG_INTG_QUALITY], 9000000);
}

// Zero work processes cannot serve as a divisor. The server gets the small fixed values instead
// and so stays in the choice.
TEST(LgChoice, WeightedServerWithoutWorkProcessesGetsQualityOne) {
    Group g(202, {{u"A", 0, 0, 0}});
    LgIPrepareServers(&g.e, 3);
    EXPECT_EQ(g.servers[0].intg[LG_INTG_QUALITY], 1);
    EXPECT_EQ(g.servers[0].intg[LG_INTG_DELTA], -1);
}

// With a delta of 0 the first pick fixes the step at a tenth of the quality: 5 for A, 4 for B. A
// goes 50, 45, 40, wins the tie with B at 40 and drops to 35; B then goes 40, 36, 32; A is ahead
// again with 35 and ends at 30.
TEST(LgChoice, BestTakesTheHighestQualityAndTheEarlierOnTies) {
    Group g(50, {{u"A", 50, 0}, {u"B", 40, 0}});
    std::u16string seq;
    for (int i = 0; i < 6; ++i) seq += g.Pick();
    EXPECT_EQ(seq, u"AAABBA");
    EXPECT_EQ(g.servers[0].intg[LG_INTG_QUALITY], 30);
    EXPECT_EQ(g.servers[1].intg[LG_INTG_QUALITY], 32);
}

// INT_MIN marks a server as used up. B starts one above it, is picked once, and its delta of -1
// takes it to the mark, so the second pick finds nobody.
TEST(LgChoice, QualityAtIntMinIsNeverChosen) {
    Group g(50, {{u"A", INT_MIN, -1}});
    EXPECT_EQ(g.Pick(), u"-");
    Group h(50, {{u"A", INT_MIN, -1}, {u"B", INT_MIN + 1, -1}});
    EXPECT_EQ(h.Pick(), u"B");
    EXPECT_EQ(h.Pick(), u"-");
}

TEST(LgChoice, PeerValuesSaturateInsteadOfWrapping) {
    struct Case {
        int quality, delta, quality_after, delta_after;
    };
    // A delta of 0 is replaced by minus a tenth of the quality's size, then by minus half of it,
    // then by -1, whichever is first not 0. So -7 gives -3 and ends at -10, while 1 gives -1
    // because 1 / 2 is 0 as well.
    const Case cases[] = {
        {INT_MIN + 5, -100, INT_MIN, -100},         // the sum stops at the bottom
        {INT_MIN + 5, INT_MAX, INT_MIN, -INT_MAX},  // a positive delta is negated first
        {INT_MAX, 0, INT_MAX - INT_MAX / 10, -(INT_MAX / 10)},
        {-7, 0, -10, -3},  // quality / 10 is 0: quality / 2
        {1, 0, 0, -1},
        {0, 0, -1, -1},
    };
    for (const Case& c : cases) {
        LG_ASLIST_LB s{};
        s.intg[LG_INTG_QUALITY] = c.quality;
        s.intg[LG_INTG_DELTA] = c.delta;
        LgIUpdateQuality(&s);
        EXPECT_EQ(s.intg[LG_INTG_QUALITY], c.quality_after) << c.quality << " " << c.delta;
        EXPECT_EQ(s.intg[LG_INTG_DELTA], c.delta_after) << c.quality << " " << c.delta;
    }
}

TEST(LgChoice, SncAskedSkipsServersWithoutSncUnlessDetailsAreAsked) {
    Group g(50, {{u"A", 50, -1}, {u"B", 40, -1}});
    g.servers[0].snc_state = LG_SNC_NONE;
    g.servers[1].snc_state = LG_SNC_FOUND;
    // No update runs between these calls, so the qualities stay at 50 and 40 and the results
    // differ just by the flags and the SNC states.
    EXPECT_EQ(LgIChooseServer(&g.e, true, false, -1, 0), 1);
    EXPECT_EQ(LgIChooseServer(&g.e, true, true, -1, 0), 0);
    g.servers[1].snc_state = LG_SNC_NONE;
    EXPECT_EQ(LgIChooseServer(&g.e, true, false, -1, 0), -1);
}

// Id 1 is the highest bit and id 32 the lowest, so the bit is found by shifting 0x80000000 right
// by (id - 1) modulo 32. Id 0 therefore lands on the lowest bit, as 32 does.
TEST(LgChoice, MembershipBitOfTheGroupId) {
    EXPECT_TRUE(LgIIsMember(static_cast<int>(0x80000000U), 1));
    EXPECT_FALSE(LgIIsMember(static_cast<int>(0x80000000U), 2));
    EXPECT_TRUE(LgIIsMember(1, 32));
    EXPECT_TRUE(LgIIsMember(1, 0));
    EXPECT_TRUE(LgIIsMember(2, 31));
    EXPECT_TRUE(LgIIsMember(static_cast<int>(0x80000000U), 33));  // ids wrap by 32
    EXPECT_TRUE(LgIIsMember(1, 255 - 223));
    EXPECT_FALSE(LgIIsMember(0, 1));
}

TEST(LgChoice, RandomNumbersAreGlibcRandRScaledToOneToAThousand) {
    unsigned mine = 12345, glibc = 12345;
    int lowest = 1000, highest = 1;
    for (int i = 0; i < 1000000; ++i) {
        const int n = LgIGetRandomNumber(&mine);
        const int r = rand_r(&glibc);
        // The largest value of rand_r, 2147483647, scales to just under 1000 and is cut to 999, so
        // the result stays within 1 to 1000. The assertion ends the loop at the first difference,
        // after which the two seeds may no longer match.
        ASSERT_EQ(n, 1 + static_cast<int>(1000.0 * r / 2147483648.0));
        lowest = std::min(lowest, n);
        highest = std::max(highest, n);
    }
    EXPECT_EQ(lowest, 1);
    EXPECT_EQ(highest, 1000);
}

TEST(LgChoice, TheProcessGeneratorIsNotReseeded) {
    std::srand(99);
    const int expected = std::rand();
    std::srand(99);
    Group g(201, {{u"A"}, {u"B"}});
    LgIPrepareServers(&g.e, 1);
    // A call of rand() within the preparation would show here too, as this would then be a later
    // number of the sequence.
    EXPECT_EQ(std::rand(), expected);
}

TEST(LgChoice, SortPutsHigherQualityThenHigherRandomFirst) {
    Group g(50, {{u"A", 5, -1, 0, 3}, {u"B", 9, -1, 0, 1}, {u"C", 5, -1, 0, 8}});
    std::qsort(g.servers.data(), g.servers.size(), sizeof(LG_ASLIST_LB), aslist_comp);
    EXPECT_EQ(U(g.servers[0].asname), u"B");
    EXPECT_EQ(U(g.servers[1].asname), u"C");
    EXPECT_EQ(U(g.servers[2].asname), u"A");
    LG_ASLIST_LB lo{}, hi{};
    lo.intg[LG_INTG_QUALITY] = INT_MIN;
    hi.intg[LG_INTG_QUALITY] = INT_MAX;
    // Subtracting the qualities would overflow for INT_MIN and INT_MAX and could turn the sign. A
    // positive result puts the first argument behind the second.
    EXPECT_GT(aslist_comp(&lo, &hi), 0);  // no overflow in the comparison
    EXPECT_LT(aslist_comp(&hi, &lo), 0);
}

TEST(LgChoice, AddressFromTheShortTextEndsAtCommaOrTheAddressRoom) {
    struct Case {
        std::u16string ip_text;
        bool use_ip;
        std::u16string addr;
    };
    // This address is longer than the short text can carry. What is expected back is the text's
    // room less its terminator and the three units of "IP=".
    const std::u16string long45(45, u'9');
    const Case cases[] = {
        {u"IP=10.1.2.3,foo", true, u"10.1.2.3"},
        {u"x IP=::1", true, u"::1"},
        {u"no address", true, u"(kept)"},
        {u"IP=1.2.3.4", false, u"10.0.0.7"},
        {u"IP=" + long45 + u"77", true, long45.substr(0, LG_IPTEXT_LEN - 1 - 3)},
    };
    for (const Case& c : cases) {
        LG_ASLIST_LB s{};
        // The copy stops one unit before the end, so the zero from the initialisation stays as
        // terminator.
        std::memcpy(s.ip_text, c.ip_text.data(), std::min<size_t>(c.ip_text.size(), LG_IPTEXT_LEN - 1) * 2);
        s.use_ip = c.use_ip;
        std::memcpy(s.hadrstr, u"10.0.0.7", 9 * 2);
        // The marker shows whether the function wrote at all: a text without "IP=" must leave the
        // caller's address as it was.
        VUN_UTF16 addr[LG_ADDR_LEN] = u"(kept)";
        LgIServerAddr(&s, addr, LG_ADDR_LEN);
        EXPECT_EQ(U(addr), c.addr) << std::string(c.ip_text.begin(), c.ip_text.end());
        EXPECT_EQ(std::u16string(s.ip_text).substr(0, 3),
                  c.ip_text.substr(0, 3));  // the cache is not changed
    }
}

// Kind 2 adds 100, kinds 0 and 1 return the port unchanged. 65435 still reaches 65535, while 65436
// would need 65536 and is refused instead of wrapping to 0.
TEST(LgChoice, RfcPortAddsAHundredWithinSixteenBits) {
    uint16_t port = 0;
    EXPECT_EQ(LgIRfcPort(3201, 2, &port), 0);
    EXPECT_EQ(port, 3301);
    EXPECT_EQ(LgIRfcPort(3201, 0, &port), 0);
    EXPECT_EQ(port, 3201);
    EXPECT_EQ(LgIRfcPort(65435, 2, &port), 0);
    EXPECT_EQ(port, 65535);
    EXPECT_EQ(LgIRfcPort(65436, 2, &port), LGENOSERVER);
    EXPECT_EQ(LgIRfcPort(65535, 1, &port), 0);
}

TEST(LgChoice, Dec2DualShowsTheHighestBitFirst) {
    // 32 digits and the terminator.
    VUN_UTF16 buf[33];
    EXPECT_EQ(U(LgIDec2Dual(0x80000001U, buf)), u"1" + std::u16string(30, u'0') + u"1");
    EXPECT_EQ(U(LgIDec2Dual(0, buf)), std::u16string(32, u'0'));
}

}  // namespace
