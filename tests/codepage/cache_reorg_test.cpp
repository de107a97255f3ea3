// The locks of a reorganisation, a reconnect and the attach-address record,
// each call with its location, with hooks that refuse one call; the lines of
// a reorganisation and of a reconnect; the statistics flush.
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "codepage/cache_queries.h"
#include "codepage/conv_internal.h"
#include "codepage/cp_internal.h"
#include "codepage/cp_thread.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_conv.h"

namespace {

using cptest::CacheTest;
using cptest::Params;
using cptest::U16;

constexpr int kRefused = 77;

// Every mutex and permission call as kind and location ("S130" takes the
// mutex at 130, "s53" releases it, "P"/"p" the permission); the call named
// by g_refuse fails with 77 and is marked "!" (a refused take takes nothing,
// a refused release still releases, so the test's thread stays sound).
std::vector<std::string> g_lockCalls;
std::string g_refuse;

int lockCall(char kind, int location, unsigned char flag, int (*real)(int, unsigned char), bool take) {
    std::string call = kind + std::to_string(location);
    const bool refused = call == g_refuse;
    g_lockCalls.push_back(refused ? call + "!" : call);
    if (refused && take) return kRefused;
    const int rc = real(location, flag);
    return refused ? kRefused : rc;
}
int takeMutex(int l, unsigned char f) { return lockCall('S', l, f, &rscph_GetSemaphore, true); }
int giveMutex(int l, unsigned char f) { return lockCall('s', l, f, &rscph_RelSemaphore, false); }
int takePermission(int l, unsigned char f) { return lockCall('P', l, f, &dummy_GetWritePermission, true); }
int givePermission(int l, unsigned char f) { return lockCall('p', l, f, &dummy_RelWritePermission, false); }

struct RecordLocks {
    explicit RecordLocks(std::string refuse = "") {
        g_lockCalls.clear();
        g_refuse = std::move(refuse);
        duviSetHook_GetSemaphore(&takeMutex);
        duviSetHook_RelSemaphore(&giveMutex);
        duviSetHook_GetWritePermission(&takePermission);
        duviSetHook_RelWritePermission(&givePermission);
    }
    ~RecordLocks() {
        duviSetHook_GetSemaphore(nullptr);
        duviSetHook_RelSemaphore(nullptr);
        duviSetHook_GetWritePermission(nullptr);
        duviSetHook_RelWritePermission(nullptr);
        g_refuse.clear();
    }
    static std::string calls() {
        std::string s;
        for (const std::string& c : g_lockCalls) s += (s.empty() ? "" : " ") + c;
        return s;
    }
};

U16 number(long n) {
    U16 s;
    for (char ch : std::to_string(n)) s += static_cast<char16_t>(ch);
    return s;
}

std::string narrow(const U16& s) { return std::string(s.begin(), s.end()); }

bool hasLine(const std::vector<U16>& lines, const U16& want, bool prefix = false) {
    for (const U16& l : lines)
        if (prefix ? l.rfind(want, 0) == 0 : l == want) return true;
    return false;
}

// Mode 0 takes and releases both, mode 1 leaves the permission it took to
// its caller, mode 2 takes nothing; a refused take gives back what was
// taken, a failing release is the result; the quality check (its mutex at 0)
// follows a layout, also one that failed.
TEST_F(CacheTest, AReorganisationTakesAndReleasesItsLocksByMode) {
    const struct {
        const char* name;
        bool due;
        int mode;
        const char* refuse;
        const char* calls;
        int rc;
        bool done;
    } cases[] = {
        {"nothing due", false, 0, "", "S130 s53", 0, true},
        {"mode 0", true, 0, "", "S130 P121 p53 s53 S0 s0", 0, true},
        {"mode 3 as mode 0 without the permission", true, 3, "", "S130 s53 S0 s0", 0, true},
        {"mode 1", true, 1, "", "P121 S0 s0", 0, true},
        {"mode 2", true, 2, "", "S0 s0", 0, true},
        {"mutex refused", true, 0, "S130", "S130!", kRefused, false},
        {"permission refused", true, 0, "P121", "S130 P121! s119", kRefused, false},
        {"mode 1, permission refused", true, 1, "P121", "P121!", kRefused, false},
        {"mutex release fails", true, 0, "s53", "S130 P121 p53 s53! S0 s0", kRefused, true},
        {"nothing due, mutex release fails", false, 0, "s53", "S130 s53!", kRefused, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(rscpi_init(-1), 0);
        if (c.due) {
            ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1), 0);
        }
        // Modes 1 and 2 run inside the caller's locks.
        if (c.mode == 1 || c.mode == 2) {
            ASSERT_EQ(rscph_GetSemaphore(1, 0), 0);
        }
        int rc = -1;
        std::string calls;
        {
            cptest::CaptureWriters quiet;
            RecordLocks locks(c.refuse);
            rc = rscpnr__need_reorg(c.mode, -1);
            calls = RecordLocks::calls();
        }
        if (c.mode == 1 || c.mode == 2) rscph_RelSemaphore(2, 0);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(rscpmpGet()->reorg_done, c.done ? 1 : 0);
        rscpf_finish(-1);
    }
}

// The lines of a reorganisation: the system-log entry "E14" with the size
// and the reason, the trace line, the wait through its hook; a rebuilt
// header also "E10" and its line; "duvi/ccc/dump" writes the status report
// to standard error, unless it begins with '0'.
int g_waited = -1;
int noWait(int seconds) {
    g_waited = seconds;
    return 0;
}

TEST_F(CacheTest, AReorganisationWritesItsLinesAndTheDumpWhenAsked) {
    const struct {
        const char* name;
        const char16_t* dump;
        bool rebuilt;
        bool dumped;
    } cases[] = {
        {"no dump", nullptr, false, false},
        {"dump", u"1", false, true},
        {"dump switched off", u"0x", false, false},
        {"rebuilt", nullptr, true, false},
    };
    duviSetHook_WaitBefClearCCCC(&noWait);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(rscpi_init(-1), 0);
        CCCC* b = rscpmpGet();
        const long length = b->length;
        ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"why", 3, -1), 0);
        if (c.rebuilt) b->eyecatcher[2] = u'x';
        std::map<U16, U16> params;
        if (c.dump) params[u"duvi/ccc/dump"] = c.dump;
        Params p(params);
        cptest::CaptureWriters capture;
        cptest::CaptureSyslog syslog;
        g_waited = -1;
        testing::internal::CaptureStderr();
        ASSERT_EQ(rscpnr__need_reorg(0, -1), 0);
        fflush(stderr);
        const std::string err = testing::internal::GetCapturedStderr();
        const U16 size = number(length);
        EXPECT_TRUE(hasLine(
            capture.lines(2),
            u"CCC cache with " + size + u" bytes reorganizing because of why" + U16(33, u' ') + u"."));
        bool e14 = false, e10 = false;
        for (const cptest::SyslogEntry& e : syslog.entries()) {
            e14 = e14 ||
                  (e.id == u"E14" && e.type == u'i' &&
                   e.text == U16(u"RSCPCCC ") + U16(9 - size.size(), u' ') + size + u"why" + U16(44, u' '));
            e10 = e10 || e.id == u"E10";
        }
        EXPECT_TRUE(e14);
        EXPECT_EQ(e10, c.rebuilt);
        EXPECT_EQ(hasLine(capture.lines(2), u"CCC cache with " + size + u" bytes reorganized."), c.rebuilt);
        EXPECT_EQ(g_waited, 0);
        const std::string head = "rscpmc:rscpnr__need_reorg()\n      : Last state before reorganizing:\n";
        EXPECT_EQ(err.rfind(head, 0) == 0, c.dumped) << err.substr(0, 200);
        if (c.dumped) {
            EXPECT_GT(err.size(), head.size() + 2);
            EXPECT_EQ(err.substr(err.size() - 2), "\r\n");
        } else {
            EXPECT_EQ(err, "");
        }
        rscpf_finish(-1);
    }
}

TEST(CacheLines, TheDumpWriterEndsEachLineWithCrLf) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_stderr(u"abc", 2), 0);
    fflush(stderr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ab\r\n");
}

// Reconnect from the reinitialize state: with the tables valid it compares
// the last state change with the last reorganisation; with them due it
// reorganises; a generation the process has seen is passed first; a
// foreign layout leaves state 4.
TEST_F(CacheTest, AReconnectInTheReinitializeStateComesBackOrSaysWhyNot) {
    const struct {
        const char* name;
        bool due;
        bool reorgLater;  // the last reorganisation after the state change
        bool seenAhead;
        bool foreign;
        const char* refuse;
        int rc;
        int state;
        const char* calls;
        const char16_t* lastLine;
    } cases[] = {
        {"valid, reorganised since", false, true, false, false, "", 0, kCccInitialized, "S26 s59",
         u"Code page converter switched back to initialized state. CCC.reorg_done=T."},
        {"valid, nothing since", false, false, false, false, "", 2048, kCccReinitialize, "S26 s59",
         u"rscpr__reconnect: database seems to be still offline and/or CCC not good.\n"},
        {"due", true, false, false, false, "", 0, kCccInitialized, "S26 P121 S0 s0 p120 s59",
         u"Code page converter switched back to initialized state. CCC.reorg_done=T."},
        {"a generation seen ahead", true, false, true, false, "", 0, kCccInitialized,
         "S26 P138 S0 s0 p120 s59",
         u"Code page converter switched back to initialized state. CCC.reorg_done=T."},
        {"seen ahead, nothing since", false, false, true, false, "", 2048, kCccReinitialize,
         "S26 P138 p120 s59", u"rscpr__reconnect: database seems to be still offline and/or CCC not good.\n"},
        {"foreign layout", false, true, false, true, "", 1, kCccWrongVersion, "S26 s63",
         u"CCC buffer version should be 201509142 but is  21509142"},
        {"mutex refused", false, true, false, false, "S26", kRefused, kCccReinitialize, "S26!",
         u"Try CCC reconnect at "},
        {"permission refused", false, true, true, false, "P138", kRefused, kCccReinitialize, "S26 P138! s59",
         u"Try CCC reconnect at "},
        {"mutex release fails", false, true, false, false, "s59", kRefused, kCccInitialized, "S26 s59!",
         u"Code page converter switched back to initialized state. CCC.reorg_done=T."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(rscpi_init(-1), 0);
        CCCC* b = rscpmpGet();
        if (c.due) {
            ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, nullptr, 0, -1), 0);
        }
        rscpss__set_h_ccc_state(kCccReinitialize);
        duvi_state_history_entry h[7];
        duvi_ccc_state_history(h);
        // Stamps in the same second compare equal: "nothing since".
        memcpy(b->lastreorgdate, h[0].stamp, sizeof b->lastreorgdate);
        if (c.reorgLater) b->lastreorgdate[0] = u'9';
        const int32_t v = b->reorg_version;
        if (c.seenAhead) duvi_raise_reorg_version_seen(v + 5);
        if (c.foreign) b->layout_version = kCcccThreeQuarterCooked;
        cptest::CaptureWriters capture;
        cptest::CaptureSyslog syslog;
        int rc = -1;
        std::string calls;
        {
            RecordLocks locks(c.refuse);
            rc = rscpr__reconnect(-1);
            calls = RecordLocks::calls();
        }
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(duvi_ccc_state(), c.state);
        EXPECT_EQ(calls, c.calls);
        const std::vector<U16> lines = capture.lines(1);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind(c.lastLine, 0), 0u) << narrow(lines.back());
        EXPECT_TRUE(hasLine(lines, u"Try CCC reconnect at ", true));
        if (c.refuse[0] != 'S' && c.refuse[0] != 'P') {
            EXPECT_TRUE(hasLine(lines, u"In reinitialize state reuse shared memory at ", true));
        }
        if (!c.due && c.refuse[0] == 0 && !c.foreign) {
            EXPECT_TRUE(hasLine(lines, u"rscpr__reconnect:    h_ccc_state <-> CCC.lastreorgd\n"));
            EXPECT_TRUE(hasLine(lines, c.reorgLater ? u"rscpr__reconnect: I may work again.\n"
                                                    : u"rscpr__reconnect: database seems to be still offline "
                                                      u"and/or CCC not good.\n"));
        }
        const CCCC* n = rscpmpGet();
        if (c.seenAhead && c.refuse[0] == 0) {
            EXPECT_GE(n->reorg_version, v + 6) << "above every generation seen";
        }
        bool cqe = false;
        for (const cptest::SyslogEntry& e : syslog.entries())
            cqe = cqe || (e.id == u"CQE" && e.text.substr(61, 3) == u"132");
        EXPECT_EQ(cqe, c.state == kCccInitialized);
        const auto& last = rscple_last_error()->entries[0];
        if (c.rc == 2048) {
            EXPECT_EQ(U16(last.msg_id, 3), u"F34");
            EXPECT_EQ(last.location, 112);
        }
        if (c.foreign) {
            EXPECT_EQ(U16(last.msg_id, 3), u"F37");
            EXPECT_EQ(last.location, 149);
        }
        rscpf_finish(-1);
    }
}

// The attach slots: the block's own address ends the scan, the first empty
// slot takes it as the mode and the lock say, five foreign ones take
// nothing; a store tells the caller (2) that it holds the permission.
TEST_F(CacheTest, TheAttachAddressIsRecordedOnceInTheFirstFreeSlot) {
    void* const other = reinterpret_cast<void*>(0x1000);
    const struct {
        const char* name;
        int mode, lock;
        int taken;  // slots already holding another address
        const char* calls;
        int slot;  // where the address lands, -1 nowhere
    } cases[] = {
        {"mode 2", 2, 0, 1, "", 1},
        {"mode 2, locked", 2, 1, 0, "", 0},
        {"mode 1 without lock", 1, 0, 0, "", -1},
        {"mode 0 without lock", 0, 0, 0, "", -1},
        {"mode 1 with lock", 1, 1, 2, "P122", 2},
        {"mode 0 with lock", 0, 1, 4, "S123 P123", 4},
        {"five others", 2, 0, 5, "", -1},
    };
    ASSERT_EQ(rscpi_init(-1), 0);
    CCCC* b = rscpmpGet();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 5; ++i) b->attach[i] = i < c.taken ? other : nullptr;
        int result = 0;
        std::string calls;
        {
            RecordLocks locks;
            rscpuaa__update_attach_address(c.mode, c.lock, &result);
            calls = RecordLocks::calls();
        }
        EXPECT_EQ(calls, c.calls);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(b->attach[i], i == c.slot ? b : i < c.taken ? other : nullptr) << i;
        EXPECT_EQ(result, c.slot >= 0 ? 2 : 0);
        if (c.mode == 0 && c.lock) {
            EXPECT_EQ(duviReleaseWritePermissionAndSema(1), 0);
        }
        // Recorded: a second call finds it and stops.
        if (c.slot >= 0) {
            result = 0;
            RecordLocks locks;
            rscpuaa__update_attach_address(c.mode, c.lock, &result);
            EXPECT_EQ(RecordLocks::calls(), "");
            EXPECT_EQ(result, 0);
        }
    }
    // A refused permission records nothing.
    for (int i = 0; i < 5; ++i) b->attach[i] = nullptr;
    int result = 0;
    {
        RecordLocks locks("P122");
        rscpuaa__update_attach_address(1, 1, &result);
    }
    EXPECT_EQ(b->attach[0], nullptr);
    EXPECT_EQ(result, 0);
}

// A thread's counters reach the header when it gets the write permission,
// in the initialized state only, and start again from zero.
TEST_F(CacheTest, TheThreadsStatisticsReachTheHeaderWithThePermission) {
    ASSERT_EQ(rscpi_init(-1), 0);
    CCCC* b = rscpmpGet();
    duvi_thread_block* t = rscpgtm__get_thread_mem();
    duvi1agwp__once_after_i_got_write_permission();
    const CCCC before = *b;
    auto pend = [&] {
        t->conv_bytes_in = 11;
        t->conv_bytes_out = 12;
        t->lookups = 3;
        t->create_object = 4;
        t->object_counters[17] = 5;
        t->reads_pending[31] = 6;
    };
    pend();
    rscpss__set_h_ccc_state(kCccReinitialize);
    duvi1agwp__once_after_i_got_write_permission();
    EXPECT_EQ(b->lookups, before.lookups) << "not outside the initialized state";
    EXPECT_EQ(t->lookups, 3u);
    rscpss__set_h_ccc_state(kCccInitialized);
    ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
    EXPECT_EQ(duviReleaseWritePermissionAndSema(2), 0);
    EXPECT_EQ(b->conv_bytes_in, before.conv_bytes_in + 11);
    EXPECT_EQ(b->conv_bytes_out, before.conv_bytes_out + 12);
    EXPECT_EQ(b->lookups, before.lookups + 3);
    EXPECT_EQ(b->create_object, before.create_object + 4);
    EXPECT_EQ(b->object_counters[17], before.object_counters[17] + 5);
    EXPECT_EQ(b->table_reads[31], before.table_reads[31] + 6);
    EXPECT_EQ(t->conv_bytes_in + t->conv_bytes_out + t->lookups + t->create_object + t->object_counters[17] +
                  t->reads_pending[31],
              0u);
}

// Mutex first, permission second, released the other way round; a refused
// permission gives the mutex back; a failing mutex release is described
// through writer 1 and is the result, else the permission's is.
TEST_F(CacheTest, TheMutexAndThePermissionPairUp) {
    const struct {
        const char* name;
        bool take;
        const char* refuse;
        int rc;
        const char* calls;
        const char16_t* described;
    } cases[] = {
        {"take", true, "", 0, "S7 P7", nullptr},
        {"take, permission refused", true, "P7", kRefused, "S7 P7! s7", nullptr},
        {"take, mutex refused", true, "S7", kRefused, "S7!", nullptr},
        {"release", false, "", 0, "p7 s7", nullptr},
        {"release, permission fails", false, "p7", kRefused, "p7! s7", nullptr},
        {"release, mutex fails", false, "s7", kRefused, "p7 s7!",
         u"ThrMtx'CCC' by after failing duviReleaseWritePermission at 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.take) {
            ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
        }
        cptest::CaptureWriters capture;
        int rc = -1;
        std::string calls;
        {
            RecordLocks locks(c.refuse);
            rc = c.take ? duviRequestSemaAndWritePermission(7) : duviReleaseWritePermissionAndSema(7);
            calls = RecordLocks::calls();
        }
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(calls, c.calls);
        if (c.described) {
            EXPECT_TRUE(hasLine(capture.lines(1), c.described));
        } else {
            EXPECT_TRUE(capture.lines(1).empty());
        }
        if (c.take && c.rc == 0) {
            EXPECT_EQ(duviReleaseWritePermissionAndSema(2), 0);
        }
    }
    cptest::CaptureWriters capture;
    {
        RecordLocks locks("s8");
        ASSERT_EQ(rscpqs__request_sema(8), 0);
        EXPECT_EQ(rscprs__release_sema(8), kRefused);
        EXPECT_EQ(RecordLocks::calls(), "S8 s8!");
    }
    EXPECT_TRUE(hasLine(capture.lines(1), u"ThrMtx'CCC' by after failing rscprs__release_sema at 8"));
}

// Whoever asks for a reorganisation counts it as in progress and, with the
// trace switch on, reports it as the block "rscpmreorg": seen from inside,
// at the wait before clearing.
int g_reorgBlocks = 0;
int g_seenDuring = -1, g_blocksSeen = -1;
void countReorgBlock(const VUN_UTF16* name, void**) {
    if (U16(name) == u"rscpmreorg") ++g_reorgBlocks;
}
int noteDuring(int) {
    g_seenDuring = h_ccc_during_reorg.load();
    g_blocksSeen = g_reorgBlocks;
    return 0;
}

TEST_F(CacheTest, EveryReorganisationIsCountedAndTraced) {
    const struct {
        const char* name;
        bool reinitialize;
        int (*run)();
    } cases[] = {
        {"activation", false,
         [] {
             duviCObj_t o = cptest::objectFor("1100", "4103");
             return duvi_lookup_convert_tables(&o, 0, 1, 1, -1, false);
         }},
        {"query", false,
         [] {
             int value = 0;
             return rscpuga_utf8_gui_allowed(&value);
         }},
        {"start in the reinitialize state", true, [] { return rscpi_init(-1); }},
        {"reconnect", true, [] { return rscpr__reconnect(-1); }},
    };
    static const unsigned char on[4] = {0, 1, 0, 0};
    duviSetHook_WaitBefClearCCCC(&noteDuring);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(rscpi_init(-1), 0);
        ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1), 0);
        if (c.reinitialize) rscpss__set_h_ccc_state(kCccReinitialize);
        duviSetHook_rstrswbptr(on);
        duviSetHook_rstrwefb__(&countReorgBlock);
        g_reorgBlocks = 0;
        g_seenDuring = g_blocksSeen = -1;
        cptest::CaptureWriters quiet;
        const int rc = c.run();
        duviSetHook_rstrwefb__(nullptr);
        duviSetHook_rstrswbptr(nullptr);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(g_seenDuring, 1);
        EXPECT_EQ(g_blocksSeen, 1);
        EXPECT_EQ(h_ccc_during_reorg.load(), 0);
        EXPECT_EQ(rscpmpGet()->reorg_done, 1);
        rscpf_finish(-1);
    }
}

}  // namespace
