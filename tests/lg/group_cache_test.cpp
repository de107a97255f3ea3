// The group cache without a message server: keys (router entries on their
// service text), reread reasons, the fallback's time-out on the seconds
// clock, the slot for a group read again, dropping entries, and the names of
// the favourite types.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "lg/lg_fixture.h"
#include "lg/lg_internal.h"
#include "process/thr.h"
#include "runtime/u16string.h"

namespace {
using lgtest::U;

// Fills cache slots by hand and checks how the layer finds, ages, replaces and drops them. The
// cache is shared by all tests in the process, so it is emptied before and after each one and the
// cache time-out is set back to its default. Ages are made by giving entries times relative to one
// reading of LgINow and passing a shifted time to the calls, so no test has to wait.
class LgCache : public testing::Test {
protected:
    void SetUp() override {
        ThrProcInit();
        LgGroupReread();
        LgSetParam(LG_PARAM_LB_CACHE_TIMEOUT, LG_DEFAULT_LB_CACHE_TIMEOUT);
    }
    void TearDown() override { LgGroupReread(); }

    // Puts a group into slot i as a reread would leave it.
    static void Put(int i, const VUN_UTF16* mshost, const VUN_UTF16* msserv, uint16_t servno,
                    const VUN_UTF16* group, int64_t firstRead, int timeReread, int64_t lastRead,
                    int kind = 0) {
        LG_LIST& e = LgICache()[i];
        // Whatever the slot held is dropped first, so a test can fill the same slot repeatedly.
        LgIGroupFree(i);
        e.in_use = 1;
        // Host and service are heap copies, not the test's literals, because the slot must be one
        // that LgIGroupFree can drop.
        e.mshost = strdupU16(mshost);
        e.msserv = strdupU16(msserv);
        e.servno = servno;
        strcpyU16(e.group, group);
        e.first_read = firstRead;
        e.time_reread = timeReread;
        e.last_read = lastRead;
        // Above zero, so that used-up logons are not a reason to read the group again.
        e.logons_left = 5;
        e.vhost = -1;
        e.kind = kind;
        e.aslist = static_cast<LG_ASLIST_LB*>(std::calloc(2, sizeof(LG_ASLIST_LB)));
        e.count = 2;
    }
};

// Each failing lookup differs from the stored entry in one part of the key: vhost, kind, host,
// service, then group.
TEST_F(LgCache, EntriesAreKeyedByServerGroupVhostAndKind) {
    const int64_t now = LgINow();
    Put(0, u"ms1", u"3600", 3600, u"G", now, 300, now);
    EXPECT_EQ(LgIFindEntry(u"ms1", u"3600", 3600, false, u"G", -1, 0), 0);
    EXPECT_EQ(LgIFindEntry(u"ms1", u"3600", 3600, false, u"G", 0, 0), -1);
    EXPECT_EQ(LgIFindEntry(u"ms1", u"3600", 3600, false, u"G", -1, 2), -1);
    EXPECT_EQ(LgIFindEntry(u"ms2", u"3600", 3600, false, u"G", -1, 0), -1);
    EXPECT_EQ(LgIFindEntry(u"ms1", u"3601", 3601, false, u"G", -1, 0), -1);
    EXPECT_EQ(LgIFindEntry(u"ms1", u"3600", 3600, false, u"H", -1, 0), -1);
}

TEST_F(LgCache, RouterEntriesAreKeyedOnTheServiceText) {
    uint16_t a = 0, b = 0;
    bool router = false;
    ASSERT_EQ(LgIServiceNumber(u"/H/gw/H/ms", u"3299", &a, &router), 0);
    EXPECT_TRUE(router);
    // For a route string the number is the sum of the character codes of the service: 51 + 50 + 57
    // + 57 = 215. "3929" has the same digits and gives 215 too, so the number cannot tell the two
    // apart and the lookup has to compare the text.
    EXPECT_EQ(a, 51 + 50 + 57 + 57);
    ASSERT_EQ(LgIServiceNumber(u"/H/gw/H/ms", u"3929", &b, &router), 0);
    EXPECT_EQ(a, b);  // the sums collide
    const int64_t now = LgINow();
    Put(0, u"/H/gw/H/ms", u"3299", a, u"G", now, 300, now);
    EXPECT_EQ(LgIFindEntry(u"/H/gw/H/ms", u"3299", a, true, u"G", -1, 0), 0);
    EXPECT_EQ(LgIFindEntry(u"/H/gw/H/ms", u"3929", b, true, u"G", -1, 0), -1);
}

TEST_F(LgCache, HOnlyIsNoRouteString) {
    uint16_t servno = 0;
    // Starts as true to show that the call writes the flag in the negative case as well.
    bool router = true;
    ASSERT_EQ(LgIServiceNumber(u"/H/", u"3299", &servno, &router), 0);
    EXPECT_FALSE(router);
    EXPECT_EQ(servno, 3299);
    EXPECT_EQ(LgIServiceNumber(u"host", u"no-such-service-here", &servno, &router), LGENILAYER);
}

TEST_F(LgCache, RereadReasonsInTheirOrder) {
    const int64_t now = LgINow();
    LG_LIST e{};
    e.first_read = now;
    e.time_reread = 300;
    e.logons_left = 1;
    EXPECT_EQ(LgIRereadReason(&e, now), 0);
    e.kind = 1;
    EXPECT_EQ(LgIRereadReason(&e, now), 1);
    e.kind = 2;
    // The limit is strict: with a reread time of 300 the group is due at 301 seconds but not yet
    // at 300.
    EXPECT_EQ(LgIRereadReason(&e, now + 301), 2);
    EXPECT_EQ(LgIRereadReason(&e, now + 300), 0);
    e.logons_left = 0;
    EXPECT_EQ(LgIRereadReason(&e, now), 3);
    // A group that is not load-balanced keeps first_read 0: always due.
    LG_LIST plain{};
    plain.time_reread = 32767;
    plain.logons_left = 1;
    EXPECT_EQ(LgIRereadReason(&plain, now), 2);
}

TEST_F(LgCache, FallbackLastsTheCacheTimeoutInWholeSeconds) {
    LgSetParam(LG_PARAM_LB_CACHE_TIMEOUT, 2500);  // two whole seconds
    const int64_t now = LgINow();
    Put(3, u"ms", u"3600", 3600, u"G", now, 300, now);
    EXPECT_EQ(LgIGroupSetOutdated(3, now), 0);
    // If this second call moved the moment to now + 1, the entry would be only two seconds old at
    // now + 3 and would wrongly still be usable.
    EXPECT_EQ(LgIGroupSetOutdated(3, now + 1), 0);  // the first moment stays
    EXPECT_EQ(LgICache()[3].outdated_since, now);
    // The result is the slot itself while the fallback holds, or -1 once more than two seconds
    // have passed, and then the slot is emptied as well.
    EXPECT_EQ(LgIGroupCacheTimeIsExpired(3, now + 2), 3);
    EXPECT_EQ(LgIGroupCacheTimeIsExpired(3, now + 3), -1);
    EXPECT_EQ(LgICache()[3].in_use, 0);
}

TEST_F(LgCache, ClockMovesForTests) {
    const int64_t before = LgINow();
    LgIAdvanceClockForTest(1000);
    EXPECT_GE(LgINow(), before + 1000);
    // The shift stays in force until it is taken back, and later tests read the same clock.
    LgIAdvanceClockForTest(-1000);
}

TEST_F(LgCache, SlotForARereadIsFreeThenExpiredThenLongestUnused) {
    const int64_t now = LgINow();
    // Slot 0 was used longest ago, at now - 100, and each later slot one second after the one
    // before it.
    for (int i = 0; i < LG_CACHE_SIZE; ++i) Put(i, u"ms", u"3600", 3600, u"G", now, 300, now - 100 + i);
    LgIGroupFree(9);
    EXPECT_EQ(LgIGetEntry(now, -1), 9);
    EXPECT_EQ(LgIGetEntry(now, 9), 0);  // the entry under reread is never taken
    // Slots 0 and 9 come back as just used, which leaves slot 1, at now - 99, as the one longest
    // unused.
    Put(0, u"ms", u"3600", 3600, u"G", now, 300, now);
    Put(9, u"ms", u"3600", 3600, u"G", now, 300, now);
    // Expired: the first whose reread time has passed, never the one kept.
    LgICache()[5].first_read = now - 400;
    LgICache()[7].first_read = now - 400;
    EXPECT_EQ(LgIGetEntry(now, 5), 7);
    EXPECT_EQ(LgICache()[7].in_use, 0);
    Put(7, u"ms", u"3600", 3600, u"G", now, 300, now);
    LgICache()[5].first_read = now;
    // Longest unused: slot 1 answered longest ago; on equal times the later slot.
    EXPECT_EQ(LgIGetEntry(now, -1), 1);
    Put(1, u"ms", u"3600", 3600, u"G", now, 300, now - 200);
    LgICache()[2].last_read = now - 200;
    EXPECT_EQ(LgIGetEntry(now, 2), 1);
    // Slot 1 was emptied when it was handed out, so it is filled again to restore the tie with
    // slot 2.
    Put(1, u"ms", u"3600", 3600, u"G", now, 300, now - 200);
    EXPECT_EQ(LgIGetEntry(now, -1), 2);
}

TEST_F(LgCache, ClockSetBackStillFindsASlot) {
    const int64_t now = LgINow();
    // Every last use lies in the future, so all idle times are negative; a search that expects at
    // least zero would find no slot.
    for (int i = 0; i < LG_CACHE_SIZE; ++i) Put(i, u"ms", u"3600", 3600, u"G", now, 300, now + 5000);
    const int idx = LgIGetEntry(now, 31);
    EXPECT_GE(idx, 0);
    EXPECT_LT(idx, 31);
}

// The kind is not part of this match: slots 0 and 1 both fit, and one call drops one of them. Null
// host and service match any server, so the next call takes slot 1 and leaves slot 2. A group that
// is not cached is no error.
TEST_F(LgCache, GroupFreeDropsTheFirstMatchOnly) {
    const int64_t now = LgINow();
    Put(0, u"ms", u"3600", 3600, u"G", now, 300, now);
    Put(1, u"ms", u"3600", 3600, u"G", now, 300, now, 2);
    Put(2, u"other", u"3600", 3600, u"G", now, 300, now);
    EXPECT_EQ(LgGroupFree(u"ms", u"3600", u"NOTCACHED"), 0);
    EXPECT_EQ(LgICache()[0].in_use, 1);
    EXPECT_EQ(LgGroupFree(u"ms", u"3600", u"G"), 0);
    EXPECT_EQ(LgICache()[0].in_use, 0);
    EXPECT_EQ(LgICache()[1].in_use, 1);
    EXPECT_EQ(LgGroupFree(nullptr, nullptr, u"G"), 0);
    EXPECT_EQ(LgICache()[1].in_use, 0);
    EXPECT_EQ(LgICache()[2].in_use, 1);
    EXPECT_EQ(LgGroupFree(u"ms", u"no-such-service-here", u"G"), LGEINVAL);
    EXPECT_EQ(LgGroupFree(u"ms", u"3600", nullptr), LGEINVAL);
    EXPECT_EQ(U(ErrGetFld(ERR_FLD_ERROR)).find(u"group = NULL") != std::u16string::npos, true);
}

TEST_F(LgCache, RereadDropsEveryGroup) {
    const int64_t now = LgINow();
    for (int i = 0; i < 4; ++i) Put(i, u"ms", u"3600", 3600, u"G", now, 300, now);
    EXPECT_EQ(LgGroupReread(), 0);
    for (int i = 0; i < LG_CACHE_SIZE; ++i) EXPECT_EQ(LgICache()[i].in_use, 0);
}

TEST(LgFavType, NamesByValue) {
    const std::pair<int, std::u16string> cases[] = {{0, u"BEST"},
                                                    {100, u"BEST"},
                                                    {101, u"RANDOM"},
                                                    {200, u"RANDOM"},
                                                    {201, u"ROUND_ROBIN"},
                                                    {202, u"WEIGHTED_ROUND_ROBIN"},
                                                    {203, u"ROUND_ROBIN"},
                                                    {255, u"ROUND_ROBIN"},
                                                    {256, u"256"},
                                                    {-1, u"-1"},
                                                    {INT32_MIN, u"-2147483648"}};
    for (const auto& [type, name] : cases) {
        // The longest name, WEIGHTED_ROUND_ROBIN, has 20 characters and needs the 21st unit for
        // its terminator.
        VUN_UTF16 buf[21];
        EXPECT_EQ(U(LgGetFavType(type, buf)), name) << type;
    }
    // Without a buffer the answer is an empty string, not a null pointer.
    EXPECT_EQ(U(LgGetFavType(5, nullptr)), u"");
}

}  // namespace
