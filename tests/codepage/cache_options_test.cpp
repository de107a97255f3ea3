// Options by cache state, the cache07 store, ISO-2022 pairs and object numbers.
#include <thread>
#include <vector>

#include "codepage/cp_error.h"
#include "codepage/cptest_cache.h"

namespace {

using cptest::CacheTest;
using cptest::U16;

// Two tables run through the same set and get calls, first before the start and then in a running
// cache. The variable is preset to -99, so a getter that returns 0 without storing anything can be
// told from one that delivers a value.
TEST_F(CacheTest, OptionsByState) {
    struct Case {
        int option, value;
        int setRc;
        int getRc, got;  // got: expected value (-99: left unchanged)
    };
    // The rows run in order and each leaves its setting behind, which is why option 8 is tried
    // with 0 and then 1. Some values are reduced to a switch: option 23 set to 5 reads back as 1.
    // Option 10 is refused with 64 and stays 0.
    const Case state0[] = {
        {1, 1, 0, 0, -99}, {4, 2, 0, 0, -99}, {6, 1, 0, 0, -99}, {16, 1, 0, 0, 0},   {20, 2, 0, 0, 0},
        {20, 1, 0, 0, 1},  {21, 7, 0, 0, 1},  {22, 1, 0, 0, 1},  {23, 0, 0, 0, 0},   {23, 5, 0, 0, 1},
        {8, 0, 0, 0, 0},   {8, 1, 0, 0, 1},   {10, 1, 64, 0, 0}, {15, 1, 0, 0, -99},
    };
    for (const Case& c : state0) {
        EXPECT_EQ(rscpso_set_option(c.option, c.value, -1), c.setRc) << c.option;
        int v = -99;
        EXPECT_EQ(rscpgo_get_option(c.option, &v), c.getRc) << c.option;
        EXPECT_EQ(v, c.got) << c.option;
    }
    // The table left option 22 on; it is switched off so that the start below runs without it.
    rscpso_set_option(22, 0, -1);
    ASSERT_EQ(rscpi_init(-1), 0);
    // In a running cache 0x10003 reads back as 3 for option 2. Option 4 now refuses the 3 with
    // code 1 and reads 2, the value the first table gave it. Options 0, 15 and 28 are illegal for
    // both calls and leave the variable alone. Switching option 8 off returns 64 and still takes
    // effect.
    const Case state2[] = {
        {1, 0x101, 0, 0, 1}, {2, 0x10003, 0, 0, 3}, {4, 3, 1, 0, 2},    {5, 0, 0, 0, 0},   {6, 0, 0, 0, 0},
        {16, 4, 0, 0, 4},    {17, 5, 0, 0, 5},      {15, 1, 1, 1, -99}, {0, 1, 1, 1, -99}, {28, 1, 1, 1, -99},
        {25, 0, 64, 0, 1},   {8, 0, 64, 0, 0},      {8, 1, 0, 0, 1},
    };
    for (const Case& c : state2) {
        EXPECT_EQ(rscpso_set_option(c.option, c.value, -1), c.setRc) << c.option;
        int v = -99;
        EXPECT_EQ(rscpgo_get_option(c.option, &v), c.getRc) << c.option;
        EXPECT_EQ(v, c.got) << c.option;
    }
    const CCCC* b = rscpmpGet();
    // The number is stored as four digits with leading zeros, so 7 becomes 0007.
    EXPECT_EQ(rscpso_set_option(24, 1100, -1), 0);
    EXPECT_EQ(U16(b->legacy_cp, 4), u"1100");
    EXPECT_EQ(rscpso_set_option(24, 7, -1), 0);
    EXPECT_EQ(U16(b->legacy_cp, 4), u"0007");
    // The version is kept before the call, because changing the size must raise it by exactly one
    // and record a reason.
    int32_t v = b->reorg_version;
    EXPECT_EQ(rscpso_set_option(3, 100000, -1), 0);
    EXPECT_EQ(b->cache07, 100000);
    EXPECT_EQ(b->reorg_version, v + 1);
    EXPECT_EQ(U16(b->reorg_reason, 22), u"Size 'cache07' changed");
    EXPECT_EQ(b->first_t7, b->length);  // the area changes at the next reorganisation
    rscpso_set_option(20, 1, -1);
}

// The database switches: set before the start without a word; afterwards
// switching one off warns, and in a cache that failed to start the warning's
// text becomes the reason of an invalidation. Option 10 never switches on
// while the cache runs.
TEST_F(CacheTest, DatabaseSwitchesWarnWhenSwitchedOffAfterTheStart) {
    // warnOn and locOn describe the report when a switch that is on gets switched off in a running
    // cache. warnOff and locOff belong to the same step in a cache that failed to start.
    const struct {
        int option;
        const char16_t* warnOn;
        int locOn;
        const char16_t* warnOff;
        int locOff;
    } cases[] = {
        {7, u"(Warning) rscpso: disconnecting from database", 61, u"Trying again without database", 62},
        {8, u"(Warning) disconnecting TCP00,.. from database", 103,
         u"Trying again without TCP00,.. from database", 110},
        {9, u"(Warning) disconnecting TCP01,.. from database", 104,
         u"Trying again without TCP01,.. from database", 111},
        {10, u"(Warning) disconnecting TCP02,.. from database", 105,
         u"Trying again without TCP02,.. from database", 112},
        {11, u"(Warning) disconnecting TCP0C from database", 106, u"Trying again without TCP0C from database",
         113},
        {12, u"(Warning) disconnecting TCPSEG,.. from database", 107,
         u"Trying again without TCPSEG,.. from database", 114},
        {13, u"(Warning) disconnecting UMG* from database", 108, u"Trying again without UMG* from database",
         115},
        {14, u"(Warning) disconnecting some tables from database", 109,
         u"Trying again without some tables from database", 116},
    };
    // Checks the newest report, which is entry 0. The parameter is compared over par1_len
    // characters, its stored length.
    auto expectReport = [](int location, const U16& text) {
        const duvi_error_entry& e = rscple_last_error()->entries[0];
        EXPECT_EQ(e.code, 64);
        EXPECT_EQ(U16(e.msg_id, 3), u"CP6");
        EXPECT_EQ(e.location, location);
        EXPECT_EQ(U16(e.par1, e.par1_len), text);
    };
    const U16 never = u"(Warning) this release never reads TCP02/03/07";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        int v = -1;
        // Clearing the old report lets the depth of 0 below prove that this call reported nothing.
        rscpce_clear_error();
        // Option 10 is the exception in the table: switching it on is refused with 64, at location
        // 117 before the start and 118 after it. Switching it off then has nothing to disconnect
        // and returns 0 without a warning.
        if (c.option == 10) {
            EXPECT_EQ(rscpso_set_option(10, 1, -1), 64);
            expectReport(117, never);
        } else {
            EXPECT_EQ(rscpso_set_option(c.option, 1, -1), 0);
            EXPECT_EQ(rscple_last_error()->depth, 0) << "no report before the start";
        }
        ASSERT_EQ(rscpi_init(-1), 0);
        if (c.option == 10) {
            EXPECT_EQ(rscpso_set_option(10, 1, -1), 64);
            expectReport(118, never);
            EXPECT_EQ(rscpso_set_option(10, 0, -1), 0) << "it was never on";
        } else {
            EXPECT_EQ(rscpso_set_option(c.option, 0, -1), 64);
            expectReport(c.locOn, c.warnOn);
            EXPECT_EQ(rscpso_set_option(c.option, 1, -1), 0);
        }
        // A cache that failed to start: the switch takes the flag, and
        // switching it off again invalidates with the warning's text.
        rscpss__set_h_ccc_state(kCccWrongVersion);
        // Only the state was changed, so the block is still there and its version and reason can
        // be inspected.
        CCCC* b = rscpmpGet();
        // Switching on must leave this version alone; only switching off invalidates and raises
        // it.
        const int32_t generation = b->reorg_version;
        EXPECT_EQ(rscpso_set_option(c.option, 1, -1), 0);
        EXPECT_EQ(rscpgo_get_option(c.option, &v), 0);
        EXPECT_EQ(v, 1);
        EXPECT_EQ(b->reorg_version, generation);
        EXPECT_EQ(rscpso_set_option(c.option, 0, -1), 64);
        expectReport(c.locOff, c.warnOff);
        EXPECT_EQ(rscpgo_get_option(c.option, &v), 0);
        EXPECT_EQ(v, 0);
        EXPECT_GT(b->reorg_version, generation);
        // The reason field holds 36 characters, cut or filled with blanks. "Trying again without
        // database" has 29 and gets seven blanks, while the text for TCP00 is cut after "from d".
        const U16 reason = U16(c.warnOff).substr(0, 36);
        EXPECT_EQ(U16(b->reorg_reason, 36), reason + U16(36 - reason.size(), u' '));
        // Finishing here puts the next row back before the start, where its first checks belong.
        rscpf_finish(-1);
        // As before the test.
        rscpso_set_option(7, 1, -1);
        rscpso_set_option(10, 0, -1);
    }
}

// In a cache that failed to start only the per-error output can be set;
// in the reinitialize state every option is traced first, an illegal one
// too; the verbosity options reach the error output.
TEST_F(CacheTest, OptionsOfAFailedAndOfAWaitingCache) {
    // These levels lie outside the cache block and outlive the test, so they are saved here and
    // put back at the end.
    const int some = h_duvi_some_stderr.load(), verbose = h_duvi_verbose_stderr.load();
    const int each = h_duvi_each_err_stderr.load(), eachTrace = h_duvi_each_err_trace.load();
    EXPECT_EQ(rscpso_set_option(6, 2, -1), 0);
    EXPECT_EQ(h_duvi_each_err_trace.load(), eachTrace) << "no effect before the start";
    ASSERT_EQ(rscpi_init(-1), 0);
    rscpss__set_h_ccc_state(kCccDamaged);
    // Option 6 chooses between two outputs: 1 switches standard error on and the trace off, and 2,
    // further down, switches the trace on.
    EXPECT_EQ(rscpso_set_option(6, 1, -1), 0);
    EXPECT_EQ(h_duvi_each_err_stderr.load(), 1);
    EXPECT_EQ(h_duvi_each_err_trace.load(), 0);
    // Code 1 marks an option as illegal in this state, while 64 says the setting was ignored. The
    // getter follows the same split: options 25 and 27 can still be read, the others return 1.
    const struct {
        int option;
        int rc;
        int location;
        const char16_t* text;
    } failed[] = {
        {1, 1, 142, u"rscpso: illegal option"},
        {5, 1, 142, u"rscpso: illegal option"},
        {16, 1, 142, u"rscpso: illegal option"},
        {25, 64, 145, u"rscpso: set option ignored after startup, CCC: wrong version"},
        {27, 64, 145, u"rscpso: set option ignored after startup, CCC: wrong version"},
    };
    for (const auto& c : failed) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(rscpso_set_option(c.option, 3, -1), c.rc);
        const duvi_error_entry& e = rscple_last_error()->entries[0];
        EXPECT_EQ(e.location, c.location);
        EXPECT_EQ(cptest::text(e.text, std::char_traits<char16_t>::length(c.text)), c.text);
        // The tens digit is dropped for options below 10, because substr(1) of a single character
        // is empty. Option 5 gives "option[5] = 3" and option 16 gives "option[16] = 3".
        EXPECT_EQ(U16(e.par1, e.par1_len), u"option[" +
                                               U16(1, u"0123456789"[c.option / 10]).substr(c.option < 10) +
                                               U16(1, u"0123456789"[c.option % 10]) + u"] = 3");
        int v = -5;
        EXPECT_EQ(rscpgo_get_option(c.option, &v), c.option >= 25 ? 0 : 1);
    }
    rscpss__set_h_ccc_state(kCccReinitialize);
    cptest::CaptureWriters capture;
    // Value 2 of option 5 selects the verbose level; value 1 falls back to the basic one and
    // clears the verbose flag.
    EXPECT_EQ(rscpso_set_option(5, 2, -1), 0);
    EXPECT_EQ(h_duvi_verbose_stderr.load(), 1);
    EXPECT_EQ(rscpso_set_option(5, 1, -1), 0);
    EXPECT_EQ(h_duvi_some_stderr.load(), 1);
    EXPECT_EQ(h_duvi_verbose_stderr.load(), 0);
    EXPECT_EQ(rscpso_set_option(6, 2, -1), 0);
    EXPECT_EQ(h_duvi_each_err_trace.load(), 1);
    // The return codes are as in the failed cache, but the locations differ: 60 instead of 142 for
    // an illegal option, and 144 instead of 145 for an ignored one.
    EXPECT_EQ(rscpso_set_option(15, 9, -1), 1);
    EXPECT_EQ(rscple_last_error()->entries[0].location, 60);
    EXPECT_EQ(rscpso_set_option(26, 1, -1), 64);
    EXPECT_EQ(rscple_last_error()->entries[0].location, 144);
    const std::vector<U16> want = {
        u"rscpso_set_option(5,2,.) while I am in reinitialize state. CCC.reorg_done=T.",
        u"rscpso_set_option(5,1,.) while I am in reinitialize state. CCC.reorg_done=T.",
        u"rscpso_set_option(6,2,.) while I am in reinitialize state. CCC.reorg_done=T.",
        u"rscpso_set_option(15,9,.) while I am in reinitialize state. CCC.reorg_done=T.",
        u"rscpso_set_option(26,1,.) while I am in reinitialize state. CCC.reorg_done=T.",
    };
    EXPECT_EQ(capture.lines(2), want);
    // Options 18 and 19: the basic level, the verbose level.
    EXPECT_EQ(rscpso_set_option(19, 1, -1), 0);
    // Asking for the basic level does not lower a verbose level that is already on.
    EXPECT_EQ(rscpso_set_option(18, 1, -1), 0);
    EXPECT_EQ(h_duvi_verbose_stderr.load(), 1) << "kept";
    // Leaving the verbose level keeps the basic output on.
    EXPECT_EQ(rscpso_set_option(19, 0, -1), 0);
    EXPECT_EQ(h_duvi_some_stderr.load(), 1);
    EXPECT_EQ(h_duvi_verbose_stderr.load(), 0);
    EXPECT_EQ(rscpso_set_option(19, 1, -1), 0);
    // Switching the basic level off takes the verbose level with it, so both options read 0
    // afterwards.
    EXPECT_EQ(rscpso_set_option(18, 0, -1), 0);
    int v = -1;
    EXPECT_EQ(rscpgo_get_option(18, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(rscpgo_get_option(19, &v), 0);
    EXPECT_EQ(v, 0);
    h_duvi_some_stderr.store(some);
    h_duvi_verbose_stderr.store(verbose);
    h_duvi_each_err_stderr.store(each);
    h_duvi_each_err_trace.store(eachTrace);
}

// The newest report of the header services: module rscpmc, source 'C', and a
// mask that does not end the process.
void expectHeaderReport(int code, int location, std::u16string_view text, std::u16string_view id,
                        std::u16string_view par) {
    // Callers must check right after the failing call, since entry 0 holds the newest report.
    const duvi_error_entry& e = rscple_last_error()->entries[0];
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.source, u'C');
    EXPECT_EQ(cptest::field(e.module, 6), u"rscpmc");
    EXPECT_EQ(e.location, location);
    // The text field is 68 characters, filled with blanks. An expected text must not be longer,
    // because the subtraction is unsigned and would wrap to a huge count.
    EXPECT_EQ(cptest::field(e.text, 68), cptest::U16(text).append(68 - text.size(), u' '));
    EXPECT_EQ(cptest::field(e.msg_id, 3), id);
    EXPECT_EQ(cptest::field(e.par1, e.par1_len), par);
}

// The store fills its area from the end of the block downwards. first_t7 is the lowest byte in use
// and end_t2 the border it may not pass, so the free room is the distance between them.
TEST_F(CacheTest, Cache07Store) {
    ASSERT_EQ(rscpi_init(-1), 0);
    CCCC* b = rscpmpGet();
    int32_t off = -1;
    void* addr = nullptr;
    unsigned char data[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    EXPECT_EQ(rscpsc7__store_in_cache_7(data, 13, &off, &addr), 0);
    // The 13 bytes take up 16, so the first entry starts at 5999984.
    EXPECT_EQ(off, 6000000 - 16);
    EXPECT_EQ(b->first_t7, off);
    EXPECT_EQ(addr, duvi_bytes(b) + off);
    EXPECT_EQ(0, memcmp(addr, data, 13));
    int32_t room = b->first_t7 - b->end_t2;
    // One byte more than the free room is the smallest size that must be refused.
    std::vector<unsigned char> big(static_cast<size_t>(room) + 1, 0xAB);
    // The copy reaches from end_t2 to the end of the block, so it would show a partial write into
    // the free room as well as damage to the first entry.
    std::vector<unsigned char> before(duvi_bytes(b) + b->end_t2, duvi_bytes(b) + b->length);
    EXPECT_EQ(rscpsc7__store_in_cache_7(big.data(), room + 1, &off, &addr), 32);
    // A refused store resets both results, so a caller cannot go on using the offset and address
    // of the entry before.
    EXPECT_EQ(off, 0);
    EXPECT_EQ(addr, nullptr);
    expectHeaderReport(32, 92, u"VUNPARAM(rsts/ccc/cache07) small", u"F1A", u"cache07&600000&?&");
    EXPECT_EQ(0, memcmp(before.data(), duvi_bytes(b) + b->end_t2, before.size())) << "nothing written";
    // Exactly the free room still fits and brings the offset down to end_t2. The address result is
    // optional here and passed as null.
    EXPECT_EQ(rscpsc7__store_in_cache_7(big.data(), room, &off, nullptr), 0);
    EXPECT_EQ(off, b->end_t2);
}

TEST_F(CacheTest, Iso2022Pairs) {
    ASSERT_EQ(rscpi_init(-1), 0);
    const CCCC* b = rscpmpGet();
    // Eleven bytes are one more than a sequence may have, which makes the refused lengths real
    // lengths of this array.
    unsigned char seq[11] = {0x1B, 0x24, 0x42, 1, 2, 3, 4, 5, 6, 7, 8};
    struct TooLong {
        int strt, back;
        const char16_t* par;
    };
    // Each side is tried alone with length 11, and then a negative length. All three get the same
    // report, which names both lengths.
    for (const TooLong& c :
         {TooLong{11, 3, u"TCPSRULE&CPATTR*&?&11/3"}, TooLong{3, 11, u"TCPSRULE&CPATTR*&?&3/11"},
          TooLong{-1, 3, u"TCPSRULE&CPATTR*&?&-1/3"}}) {
        SCOPED_TRACE(testing::Message() << c.strt << '/' << c.back);
        rscpce_clear_error();
        EXPECT_EQ(add2022(c.strt, seq, c.back, seq), 1);
        expectHeaderReport(1, 88, u"Shift-Out or Shift-In too long", u"CPU", c.par);
        EXPECT_EQ(b->noof_iso2022, 0);
    }
    // Equal pairs are not merged: these nine calls take nine slots, and the pair below takes the
    // last one.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(add2022(3, seq, 3, seq), 0);
    // Starting one byte further on, the second sequence uses the array up to its last byte and
    // differs from the first, so swapped fields would show.
    EXPECT_EQ(add2022(10, seq, 10, seq + 1), 0) << "the tenth pair, both sequences at their limit";
    EXPECT_EQ(add2022(3, seq, 3, seq), 32);
    expectHeaderReport(32, 89, u"Too many distinct Shift-Out or Shift-In sequences", u"CP6",
                       u"More than 10 distinct STRT/BACK sequences");
    EXPECT_EQ(b->noof_iso2022, 10);
    EXPECT_EQ(b->iso2022[9].strt_len, 10);
    EXPECT_EQ(b->iso2022[9].back_len, 10);
    EXPECT_EQ(0, memcmp(b->iso2022[9].strt, seq, 10));
    EXPECT_EQ(0, memcmp(b->iso2022[9].back, seq + 1, 10));
    // Entry 8 has sequences of three bytes, so index 3 is the first one beyond them.
    EXPECT_EQ(b->iso2022[8].back[3], 0) << "bytes beyond a sequence stay zero";
}

// Refused locks: nothing is added or handed out, and the lock's code is the
// result.
int refusePermission(int, unsigned char) { return 77; }

TEST_F(CacheTest, TheHeaderServicesWriteNothingWithoutTheirLocks) {
    ASSERT_EQ(rscpi_init(-1), 0);
    const CCCC* b = rscpmpGet();
    unsigned char seq[3] = {0x1B, 0x28, 0x42};
    // The number is kept to show later that the refused request did not use one up.
    const uint64_t id = b->ICUObjID;
    // The hook refuses with 77, a code of its own, so finding it as the result proves that the
    // services pass the lock's code on.
    duviSetHook_GetWritePermission(&refusePermission);
    EXPECT_EQ(add2022(3, seq, 3, seq), 77);
    uint64_t n = 99;
    EXPECT_EQ(duviGetNewICUObjectID(&n), 77);
    // Null takes the test's hook out again, and the same calls succeed below.
    duviSetHook_GetWritePermission(nullptr);
    EXPECT_EQ(b->noof_iso2022, 0);
    EXPECT_EQ(b->ICUObjID, id);
    // The caller's variable keeps its 99, so a refused request hands out no number at all.
    EXPECT_EQ(n, 99u);
    EXPECT_EQ(add2022(3, seq, 3, seq), 0);
    EXPECT_EQ(duviGetNewICUObjectID(&n), 0);
    EXPECT_EQ(n, id + 1);
}

TEST_F(CacheTest, ObjectNumbersRiseStrictlyFromEightThreads) {
    ASSERT_EQ(rscpi_init(-1), 0);
    constexpr int kThreads = 8, kEach = 200;
    // Every thread has its own list, and the outer vector is sized before the threads start. They
    // can append without a lock because none touches another's list.
    std::vector<std::vector<uint64_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&got, t] {
            for (int i = 0; i < kEach; ++i) {
                uint64_t n = 0;
                EXPECT_EQ(duviGetNewICUObjectID(&n), 0);
                // Within one thread each number must be higher than the one before; the first has
                // nothing to compare with.
                if (!got[t].empty()) {
                    EXPECT_GT(n, got[t].back());
                }
                got[t].push_back(n);
            }
        });
    for (auto& th : threads) th.join();
    std::vector<uint64_t> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    // The 1600 sorted numbers must be exactly 1 to 1600, which rules out both duplicates and gaps
    // across the threads.
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1);
    // Kept across a reorganisation that reuses the header.
    rscpict3_invalidate_convert_tables(0, 0, nullptr, 0, -1);
    // The invalidation before this call gives the reorganisation its cause. The next number must
    // then be 1601, where a counter cleared with the tables would begin at 1 again.
    rscpnr__need_reorg(0, -1);
    uint64_t n = 0;
    duviGetNewICUObjectID(&n);
    EXPECT_EQ(n, all.size() + 1);
}

}  // namespace
