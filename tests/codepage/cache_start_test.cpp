// Start, finish, reorganisation, invalidation and the block hand-over.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "codepage/cp_internal.h"
#include "codepage/cptest_cache.h"
#include "support/temp_dir.h"

namespace {

using cptest::CacheTest;
using cptest::Params;
using cptest::U16;

// Atomic and global because a plain function pointer serves as the hook and cannot carry state of
// its own. A test sets it to zero before it counts.
std::atomic<int> g_releases{0};
// Counts and then forwards to the real release with unchanged arguments, so the block is still
// given back and the result the cache sees is the real one.
int countingRelease(void* block, int location, char* destroyed) {
    ++g_releases;
    return rscph_ReleaseCCCC(block, location, destroyed);
}

std::atomic<int> g_locks{0};
// Same pattern for the lock. Tests use a count of 0 to prove that a path returns without asking
// for the semaphore.
int countingLock(int location, unsigned char flag) {
    ++g_locks;
    return rscph_GetSemaphore(location, flag);
}

TEST_F(CacheTest, StatesAndHistory) {
    duviSetHook_ReleaseCCCC(&countingRelease);
    g_releases = 0;
    // A finish with nothing started succeeds and must not reach the release hook, as there is no
    // block to hand back.
    EXPECT_EQ(rscpf_finish(-1), 0);
    EXPECT_EQ(g_releases, 0);
    ASSERT_EQ(rscpi_init(-1), 0);
    CCCC* b = rscpmpGet();
    int32_t v = b->reorg_version;
    // A start on a running cache succeeds without laying anything out: the block address and the
    // generation stay as they were.
    EXPECT_EQ(rscpi_init(-1), 0);
    EXPECT_EQ(rscpmpGet(), b);
    EXPECT_EQ(b->reorg_version, v);
    EXPECT_EQ(rscpf_finish(-1), 0);
    EXPECT_EQ(g_releases, 1);
    EXPECT_EQ(rscpmpGet(), nullptr);
    EXPECT_EQ(duvi_ccc_state(), kCccNotStarted);
    ASSERT_EQ(rscpi_init(-1), 0);
    // The first block is gone by now, yet the new one must carry a higher generation, so that
    // number has to survive the finish within the process.
    EXPECT_GT(rscpmpGet()->reorg_version, v);
    duvi_state_history_entry h[7];
    duvi_ccc_state_history(h);
    // Each real start leaves two entries and the finish between them one, 2 + 1 + 2 = 5. The
    // repeated start on the running cache adds none.
    int want[] = {2, 1, 0, 2, 1};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(h[i].state, want[i]) << i;
        EXPECT_TRUE(duvi_rslgtch(h[i].stamp)) << i;
    }
}

// A block handed to the start as found, not laid out.
std::vector<unsigned char> g_found;
int32_t g_found_alloc = 0;
// Replaces the allocation hook. It reports first = 0 and attached = 1, so the start must treat the
// bytes of g_found as a block laid out earlier. The copy is limited to the smaller of the two
// sizes; when more is requested than g_found holds, the rest of the block stays unset.
int foundBlock(void** block, char* first, char* attached, VUN_UTF16* kind, int size, int, int, int) {
    void* p = malloc(static_cast<size_t>(size));
    memcpy(p, g_found.data(), std::min(g_found.size(), static_cast<size_t>(size)));
    *block = p;
    *first = 0;
    *attached = 1;
    g_found_alloc = size;
    duvi_pad(kind, 12, u"shm", 3);
    return 0;
}

// Takes a byte copy of a properly started block. The copy has to be made before the finish, which
// gives the block back. EXPECT is used because ASSERT cannot return from a function with a result.
std::vector<unsigned char> laidOutBlock() {
    EXPECT_EQ(rscpi_init(-1), 0);
    const CCCC* b = rscpmpGet();
    std::vector<unsigned char> copy(duvi_bytes(b), duvi_bytes(b) + b->length);
    rscpf_finish(-1);
    return copy;
}

TEST_F(CacheTest, AFoundBlockIsUsedWhenItsLayoutIsOurs) {
    // This must come before the hook is set, or the start inside laidOutBlock would itself be
    // handed a found block.
    g_found = laidOutBlock();
    duviSetHook_AllocateCCCC(&foundBlock);
    int32_t seen = duvi_last_reorg_version_seen();
    ASSERT_EQ(rscpi_init(-1), 0);
    const CCCC* b = rscpmpGet();
    EXPECT_EQ(b->reorg_version, seen + 1);  // the process has seen this generation already
    // The copied header already counts the start that laid it out; attaching to it adds the
    // second.
    EXPECT_EQ(b->attaches, 2);
    EXPECT_EQ(duvi_ccc_state(), kCccInitialized);
}

TEST_F(CacheTest, AFoundBlockOfAnotherLayoutIsRefusedUntouched) {
    // Each spoil breaks one check. A foreign layout version gives its own state and message. A
    // length that is 16 short, an area starting 8 past the end, or two areas in swapped order all
    // count as damage.
    struct Case {
        void (*spoil)(CCCC*);
        int state;
        const VUN_UTF16* id;
    } cases[] = {
        {[](CCCC* b) { b->layout_version = kCcccHalfCooked; }, kCccWrongVersion, u"F37"},
        {[](CCCC* b) { b->length -= 16; }, kCccDamaged, u"F36"},
        {[](CCCC* b) { b->first_t7 = b->length + 8; }, kCccDamaged, u"F36"},
        {[](CCCC* b) { std::swap(b->first_t1, b->first_t2); }, kCccDamaged, u"F36"},
    };
    std::vector<unsigned char> good = laidOutBlock();
    duviSetHook_AllocateCCCC(&foundBlock);
    cptest::CaptureWriters capture;
    for (const Case& c : cases) {
        // Every case begins from the sound copy again, so that the damage of one case does not
        // leak into the next.
        g_found = good;
        c.spoil(reinterpret_cast<CCCC*>(g_found.data()));
        EXPECT_EQ(rscpi_init(-1), 1);
        EXPECT_EQ(duvi_ccc_state(), c.state);
        EXPECT_EQ(U16(rscple_last_error()->entries[0].msg_id, 3), c.id);
        // The refused block is still reachable here. Comparing it in full shows that neither the
        // attach count nor the generation was raised before the refusal.
        EXPECT_EQ(0, memcmp(rscpmpGet(), g_found.data(), g_found.size())) << "nothing written";
        rscpf_finish(-1);
    }
    auto lines = capture.lines(1);
    // The found version has eight digits and is printed right-aligned in nine places, hence the
    // two blanks after "but is".
    bool versionLine = false;
    for (const U16& l : lines)
        versionLine = versionLine || l == u"CCC buffer version should be 201509142 but is  11509142";
    EXPECT_TRUE(versionLine);
}

TEST_F(CacheTest, InvalidationRaisesTheGeneration) {
    ASSERT_EQ(rscpi_init(-1), 0);
    CCCC* b = rscpmpGet();
    int32_t v = b->reorg_version;
    EXPECT_EQ(rscpict3_invalidate_convert_tables(0, 0, nullptr, 0, -1), 0);
    // Without a reason the function enters its own name: 34 characters, filled with 2 blanks to
    // the field's 36.
    EXPECT_EQ(U16(b->reorg_reason, 36), U16(u"rscpict3_invalidate_convert_tables  "));
    U16 longReason(50, u'r');
    // A reason of 50 characters is cut to the 36 the field holds.
    EXPECT_EQ(rscpict3_invalidate_convert_tables(0, 0, longReason.c_str(), 50, -1), 0);
    EXPECT_EQ(b->reorg_version, v + 2);
    EXPECT_EQ(U16(b->reorg_reason, 36), U16(36, u'r'));
    // Invalidation only marks the tables as due; the flag stays 0 until a reorganisation has run.
    EXPECT_EQ(b->reorg_done, 0);
    EXPECT_EQ(b->invalidated_by[0], getpid());
    int32_t dd = b->dd_reorg_version;
    // For this table name the call raises the dictionary generation as well as the general one,
    // each by 1.
    EXPECT_EQ(rscpict4_invalidate_convert_tables(u"DDNTT*", -1, u"k", 1, nullptr, 0, -1), 0);
    EXPECT_EQ(b->dd_reorg_version, dd + 1);
    EXPECT_EQ(b->reorg_version, v + 3);
    EXPECT_EQ(U16(b->reorg_reason, 34), u"rscpict4_invalidate_convert_tables");
    EXPECT_EQ(rscpict4_invalidate_convert_tables(u"TCP00", -1, nullptr, 0, nullptr, 0, -1), 0);
    EXPECT_EQ(b->reorg_version, v + 4);
    // A generation this process has already handed out is never given again.
    duvi_raise_reorg_version_seen(v + 10);
    // The block stands at v + 4 but the process has seen v + 10. The next number is one above the
    // larger, v + 11, and the process then remembers that one too.
    EXPECT_EQ(rscpict3_invalidate_convert_tables(0, 0, nullptr, 0, -1), 0);
    EXPECT_EQ(b->reorg_version, v + 11);
    EXPECT_EQ(duvi_last_reorg_version_seen(), v + 11);
}

TEST_F(CacheTest, InvalidationInADamagedCacheIsRefused) {
    // These two sizes together make the start fail and leave the cache in state 3, which the
    // refused invalidation reports as its first parameter.
    Params p({{u"rsts/ccc/cachesize", u"170000"}, {u"rsts/ccc/cache07", u"80000"}});
    EXPECT_EQ(rscpi_init(-1), 1);
    EXPECT_EQ(rscpict3_invalidate_convert_tables(0, 0, nullptr, 0, -1), 1);
    const duvi_error_entry& e = rscple_last_error()->entries[0];
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.location, 40);
    EXPECT_EQ(U16(e.msg_id, 3), u"F44");
    EXPECT_EQ(U16(e.text, 20), u"CCC in illegal state");
    // The text is exactly 20 characters long, so the next position shows that the field is filled
    // with blanks and not ended by a zero.
    EXPECT_EQ(e.text[20], u' ');
    EXPECT_EQ(U16(e.par1, e.par1_len), u"3&") << "the state";
}

TEST_F(CacheTest, ReorganisationKeepsTheHeaderIdentity) {
    ASSERT_EQ(rscpi_init(-1), 0);
    CCCC* b = rscpmpGet();
    // A reorganisation with nothing to do touches nothing.
    std::vector<unsigned char> before(duvi_bytes(b), duvi_bytes(b) + kCcccHeaderBytes);
    // The tables are valid here, so the call must keep the block where it is and leave every
    // header byte alone.
    EXPECT_EQ(rscpnr__need_reorg(0, -1), 0);
    EXPECT_EQ(rscpmpGet(), b);
    EXPECT_EQ(0, memcmp(before.data(), b, kCcccHeaderBytes));
    // Mode 2 takes no lock.
    duviSetHook_GetSemaphore(&countingLock);
    g_locks = 0;
    EXPECT_EQ(rscpnr__need_reorg(2, -1), 0);
    EXPECT_EQ(g_locks, 0);
    duviSetHook_GetSemaphore(nullptr);

    // Values a fresh layout would not produce, so that the checks below can tell what is carried
    // over from what is set anew.
    b->object_counters[3] = 5;
    b->table_reads[7] = 9;
    b->ICUObjID = 41;
    b->attaches = 3;
    b->rfc_trace_mdmp = 1;
    b->mbc_copy = 1;
    b->verbose = 0;
    ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"why", 3, -1), 0);
    // Read after the invalidation, which has already raised it. The reorganisation keeps this
    // number and does not raise it again.
    int32_t v = b->reorg_version;
    // The old header is copied because the reorganisation moves to another block, after which b is
    // no longer read. Callers likewise have to fetch the pointer again.
    std::vector<unsigned char> saved(duvi_bytes(b), duvi_bytes(b) + kCcccHeaderBytes);
    const CCCC* s = reinterpret_cast<const CCCC*>(saved.data());
    EXPECT_EQ(rscpnr__need_reorg(0, -1), 0);
    const CCCC* n = rscpmpGet();
    EXPECT_NE(n, b);
    EXPECT_EQ(n->reorg_version, v);
    EXPECT_EQ(n->reorg_done, 1);
    EXPECT_EQ(n->noof_reorgs, s->noof_reorgs + 1);
    EXPECT_EQ(0, memcmp(n->createdate, s->createdate, sizeof n->createdate));
    EXPECT_EQ(0, memcmp(n->created_by, s->created_by, sizeof n->created_by));
    EXPECT_EQ(n->attaches, 3);
    EXPECT_EQ(n->ICUObjID, 41u);
    EXPECT_EQ(n->rfc_trace_mdmp, 1);
    EXPECT_EQ(n->mbc_copy, 1);
    EXPECT_EQ(n->object_counters[3], 5u);  // added to the fresh layout's zeros
    EXPECT_EQ(n->table_reads[7], 9u);
    // Building the new tables adds 396 reads of its own to the saved count: a saved 396 would
    // become 792.
    EXPECT_EQ(n->table_reads[0], s->table_reads[0] + 396);
    // This entry points at the block itself, so it must be set for the new address; a plain header
    // copy would leave it on the old block.
    EXPECT_EQ(n->attach[0], n);
    EXPECT_EQ(n->reorg_reason[0], 0);  // afresh
    EXPECT_EQ(duvi_ccc_state(), kCccInitialized);
}

// When the saved header has an unfinished layout version or a wrong eyecatcher, the reorganisation
// does not keep the saved generation but picks a new one, while the counters and the ICU id still
// carry over.
TEST_F(CacheTest, AHalfBuiltSaveStartsANewGeneration) {
    struct Case {
        int32_t layout;
        bool eyeOk;
        int32_t saved, reorgs, cache07;
    } cases[] = {
        {kCcccThreeQuarterCooked, true, 5, 7, 600000},
        {kCcccInitialized, false, 1000000, 10, 600000},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(rscpi_init(-1), 0);
        CCCC* b = rscpmpGet();
        // Makes a reorganisation due; the header is spoiled only afterwards.
        ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, nullptr, 0, -1), 0);
        b->layout_version = c.layout;
        if (!c.eyeOk) b->eyecatcher[3] = u'x';
        b->reorg_version = c.saved;
        b->noof_reorgs = c.reorgs;
        b->ICUObjID = 99;
        int32_t seen = duvi_last_reorg_version_seen();
        // A saved generation counts only from 2 to 999999, otherwise 1 stands in for it. Case one
        // gives max(5, 7, seen) + 1, at least 8; case two gives max(1, 10, seen) + 1, at least 11.
        int32_t want = std::max({c.saved >= 2 && c.saved <= 999999 ? c.saved : 1, c.reorgs, seen}) + 1;
        EXPECT_EQ(rscpnr__need_reorg(0, -1), 0);
        const CCCC* n = rscpmpGet();
        EXPECT_EQ(n->reorg_version, want);
        EXPECT_EQ(n->noof_reorgs, c.reorgs + 1);
        EXPECT_EQ(n->ICUObjID, 99u);
        EXPECT_EQ(n->layout_version, kCcccInitialized);
        rscpf_finish(-1);
    }
    // A saved cache07 of 0 is taken from the saved bounds.
    ASSERT_EQ(rscpi_init(-1), 0);
    CCCC* b = rscpmpGet();
    rscpict3_invalidate_convert_tables(0, 0, nullptr, 0, -1);
    b->cache07 = 0;
    EXPECT_EQ(rscpnr__need_reorg(0, -1), 0);
    EXPECT_EQ(rscpmpGet()->cache07, 600000);
}

TEST_F(CacheTest, ReconnectOutsideTheReinitializeState) {
    // Before a start there is nothing to reconnect to, and the call fails with F34.
    EXPECT_EQ(rscpr__reconnect(-1), 2048);
    EXPECT_EQ(U16(rscple_last_error()->entries[0].msg_id, 3), u"F34");
    EXPECT_EQ(rscple_last_error()->entries[0].location, 147);
    ASSERT_EQ(rscpi_init(-1), 0);
    duviSetHook_GetSemaphore(&countingLock);
    g_locks = 0;
    // On a running cache both calls return at once, which the lock count of 0 proves.
    EXPECT_EQ(rscpr__reconnect(-1), 0);
    EXPECT_EQ(rscpi_init_just_in_case(u"x"), 0);
    EXPECT_EQ(g_locks, 0);
    duviSetHook_GetSemaphore(nullptr);
}

// A start in the reinitialize state lays nothing out: it reuses the block,
// counts no attach, reorganises when the tables are due, and switches back.
TEST_F(CacheTest, AStartInTheReinitializeStateReusesTheBlockAndSwitchesBack) {
    const struct {
        const char* what;
        bool invalidated;
        const VUN_UTF16* reuseLineEnd;
    } cases[] = {
        {"tables valid", false, u"CCC.reorg_done=T."},
        {"tables due", true, u"CCC.reorg_done=f."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(rscpi_init(-1), 0);
        const int32_t attaches = rscpmpGet()->attaches;
        if (c.invalidated) {
            ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, nullptr, 0, -1), 0);
        }
        // Only the state is switched; the block stays allocated, which is what the next start has
        // to pick up.
        rscpss__set_h_ccc_state(kCccReinitialize);
        cptest::CaptureWriters capture;
        cptest::CaptureSyslog syslog;
        ASSERT_EQ(rscpi_init(-1), 0);
        EXPECT_EQ(duvi_ccc_state(), kCccInitialized);
        // The pointer is fetched anew because in the second case the start also reorganises, which
        // may move the block. The flag is 1 in both cases for the same reason.
        EXPECT_EQ(rscpmpGet()->attaches, attaches);
        EXPECT_EQ(rscpmpGet()->reorg_done, 1);
        const std::vector<U16> lines = capture.lines(1);
        auto has = [&](const U16& want, bool prefix) {
            for (const U16& l : lines)
                if (prefix ? l.rfind(want, 0) == 0 : l == want) return true;
            return false;
        };
        EXPECT_TRUE(has(u"Try CCC initialization in state: 5 . (CCC not in reach.)", false));
        bool reuse = false;
        // The address in the middle of the line varies, so only the beginning and the last 17
        // characters, the length of the expected ending, are compared.
        for (const U16& l : lines)
            reuse = reuse || (l.rfind(u"In reinitialize state reuse shared memory at ", 0) == 0 &&
                              l.size() > 17 && l.substr(l.size() - 17) == c.reuseLineEnd);
        EXPECT_TRUE(reuse);
        EXPECT_TRUE(has(u"Code page converter switched back to initialized state. CCC.reorg_done=T.", false));
        // The message has 25 characters and is filled with 28 blanks to 53, followed by the place
        // it was raised.
        bool cqe = false;
        for (const cptest::SyslogEntry& e : syslog.entries())
            cqe = cqe || (e.id == u"CQE" && e.type == u' ' &&
                          e.text == U16(u"CCC in initialized state.") + U16(28, u' ') + u"rscpmc  132");
        EXPECT_TRUE(cqe);
        rscpf_finish(-1);
    }
}

// A start entered again while it runs (here from the parameter hook it
// asks) fails with the init loop and leaves the running start alone.
int g_nestedRc = -1;
int g_nestedLocation = -1;
U16 g_nestedId;
// Runs in the middle of the outer start. The nested start has to fail before it asks for this
// parameter, or the hook would call itself without end. The error is copied at once, as a later
// one could replace it.
const VUN_UTF16* nestingParam(const VUN_UTF16* name) {
    if (U16(name) == u"duvi/pua/icon2intro") {
        g_nestedRc = rscpi__init(-1);
        g_nestedId = U16(rscple_last_error()->entries[0].msg_id, 3);
        g_nestedLocation = rscple_last_error()->entries[0].location;
    }
    return nullptr;
}

TEST_F(CacheTest, AStartWithinAStartIsTheInitLoop) {
    duviSetHook_vungparam(&nestingParam);
    // Neither 0 nor 1, so a hook that was not reached would show up in the check below.
    g_nestedRc = -1;
    ASSERT_EQ(rscpi_init(-1), 0);
    EXPECT_EQ(g_nestedRc, 1);
    EXPECT_EQ(g_nestedId, u"F6P");
    EXPECT_EQ(g_nestedLocation, 80);
    EXPECT_EQ(duvi_ccc_state(), kCccInitialized);
}

TEST_F(CacheTest, IntroCharacters) {
    // Accepted are values from E000 to F8FF. One below, one above and a five-digit value all fall
    // back to F8FF and are logged as E16.
    struct Case {
        const VUN_UTF16* value;
        VUN_UTF16 want;
        bool logged;
    } cases[] = {
        {u"E000", 0xE000, false}, {u"F8FF", 0xF8FF, false}, {u"DFFF", 0xF8FF, true},
        {u"F900", 0xF8FF, true},  {u"E0000", 0xF8FF, true}, {u"F8FD", 0xF8FD, false},
    };
    cptest::CaptureSyslog syslog;
    for (const Case& c : cases) {
        Params p(std::map<U16, U16>{{u"duvi/pua/icon2intro", c.value}});
        // The capture spans all cases, so only entries added since this point belong to the
        // current one.
        size_t before = syslog.entries().size();
        ASSERT_EQ(rscpi_init(-1), 0);
        EXPECT_EQ(duviIcon2Intro.load(), c.want);
        bool e16 = false;
        auto entries = syslog.entries();
        for (size_t i = before; i < entries.size(); ++i)
            e16 = e16 || (entries[i].id == u"E16" && entries[i].text.find(u"duvi/pua/icon2intro&") == 0);
        EXPECT_EQ(e16, c.logged);
        rscpf_finish(-1);
    }
    // The last case leaves F8FD, whose UTF-8 form is EF A3 BD: the top 4 bits F, then 23 and 3D in
    // hex as two groups of 6 bits. The bytes outlast the finish.
    EXPECT_EQ(duviIcon2IntroU8_1.load(), 0xEF);
    EXPECT_EQ(duviIcon2IntroU8_2.load(), 0xA3);
    EXPECT_EQ(duviIcon2IntroU8_3.load(), 0xBD);
}

TEST(CacheStat, AgainstStat) {
    std::string dir = vuntest::TempPattern("vun_cp_stat");
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string file = std::string(dir) + "/f";
    std::ofstream(file) << "abc";
    std::string link = std::string(dir) + "/dangling";
    ASSERT_EQ(symlink("/nonexistent/x", link.c_str()), 0);
    // Widens byte by byte, which is right for ASCII paths only.
    auto u16 = [](const std::string& s) { return U16(s.begin(), s.end()); };
    struct stat a {
    }, b{};
    EXPECT_EQ(statU16(u16(file).c_str(), &a), 0);
    ASSERT_EQ(stat(file.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_size, 3);
    errno = 0;
    // The link itself exists, so ENOENT shows that links are followed as stat does.
    EXPECT_EQ(statU16(u16(link).c_str(), &a), -1);
    EXPECT_EQ(errno, ENOENT);
    U16 p1024(1024, u'a'), p1025(1025, u'a');
    p1024[0] = u'/';
    p1025[0] = u'/';
    errno = 0;
    EXPECT_EQ(statU16(p1024.c_str(), &a), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);  // from stat: a name part above 255 bytes
    errno = 0;
    EXPECT_EQ(statU16(p1025.c_str(), &a), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    unlink(link.c_str());
    unlink(file.c_str());
    rmdir(dir.c_str());
}

TEST_F(CacheTest, ACatchInitFileIsLeftAlone) {
    // The file name is looked up in the current directory, so the test works in a directory of its
    // own and goes back before removing it.
    std::string dir = vuntest::TempPattern("vun_cp_catch");
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::ofstream("DUVI_CATCH_INIT") << "x";
    cptest::CaptureWriters capture;
    EXPECT_EQ(rscpi_init_just_in_case(u"ConvertInit"), 0);
    struct stat st {};
    EXPECT_EQ(stat("DUVI_CATCH_INIT", &st), 0);
    auto lines = capture.lines(1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], u"Impromptu CCC initialization by 'ConvertInit'.");
    EXPECT_EQ(U16(rscple_last_error()->impromptu_caller, 11), u"           ");  // cleared by the start
    // The start blanks the caller in the error record, but the name is remembered elsewhere: the
    // next error raised puts it back.
    rscpe__error(32, u'C', -1, u"x", 1, 1, u"t", nullptr, nullptr, 0, nullptr, 0);
    EXPECT_EQ(U16(rscple_last_error()->impromptu_caller, 11), u"ConvertInit");
    unlink("DUVI_CATCH_INIT");
    ASSERT_EQ(chdir(old), 0);
    rmdir(dir.c_str());
}

}  // namespace
