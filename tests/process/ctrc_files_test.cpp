// Trace files, components, thread traces, settings and backups on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "thread_start.h"
#include "trace_support.h"

using namespace trace_test;

namespace {

using process_test::kThreaded;

std::string Header(const std::string& name, int level) {
    std::string ruler(51, '-');
    return "\n" + ruler + "\ntrc file: \"" + name + "\", trc level: " + std::to_string(level) +
           ", release: \"753\"\n" + ruler + "\n";
}

class CTrcTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kThreaded);
        ResetTrace();
    }
    void TearDown() override { ResetTrace(); }
    // Opens the process trace file at level 2 with one component at a level.
    TRACE_HANDLE TraceWithComponent(const std::string& path, VUN_UTF16 letter, int level) {
        tf = CTrcInit(U16(path).c_str(), 1, 2);
        TRACE_HANDLE c = nullptr;
        EXPECT_EQ(CTrcNewComp(letter, &c, nullptr), 0);
        CTrcSetParam(c, CTP_TRACELEVEL, level);
        return c;
    }
    TempDir dir_;
};

TEST_F(CTrcTest, HeaderModesAndSafety) {
    std::string path = dir_.File("dev.trc");
    mode_t old = umask(0);
    FILE* f = CTrcInit(U16(path).c_str(), 1, 3);
    umask(old);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ctrc_fp.load(), f);
    EXPECT_EQ(ct_level.load(), 3);
    EXPECT_EQ(ReadFile(path), Header("dev.trc", 3));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);

    // A second CTrcInit keeps level and process file, and shows the level in force.
    std::string second = dir_.File("second\\part.trc");
    FILE* g = CTrcInit(U16(second).c_str(), 1, 1);
    EXPECT_EQ(ct_level.load(), 3);
    EXPECT_EQ(ctrc_fp.load(), f);
    EXPECT_EQ(ReadFile(second), Header("part.trc", 3));
    // "a" appends, "w" truncates.
    CTrcFileClose(g);
    g = CTrcInit(U16(second).c_str(), 0, 1);
    CTrcFileClose(g);
    EXPECT_EQ(ReadFile(second), Header("part.trc", 3) + Header("part.trc", 3));
    g = CTrcInit(U16(second).c_str(), 1, 1);
    CTrcFileClose(g);
    EXPECT_EQ(ReadFile(second), Header("part.trc", 3));

    // A symlink planted at the path is refused like a failed open: the target is untouched.
    std::string target = dir_.File("target");
    std::string link = dir_.File("link.trc");
    { std::ofstream(target) << "keep"; }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    FILE* h = nullptr;
    std::string err = CaptureStderr(dir_, [&] { h = CTrcInit(U16(link).c_str(), 1, 2); });
    EXPECT_EQ(h, stderr);
    EXPECT_EQ(err, "*** ERROR => CTrcOpen: fopen " + link + "\n" + Header("link.trc", 3));
    EXPECT_EQ(ReadFile(target), "keep");

    // No path: standard error, no header. An empty path is a failed open.
    err = CaptureStderr(dir_, [&] { h = CTrcInit(nullptr, 1, 2); });
    EXPECT_EQ(h, stderr);
    EXPECT_EQ(err, "");
    err = CaptureStderr(dir_, [&] { h = CTrcInit(u"", 1, 2); });
    EXPECT_EQ(h, stderr);
    EXPECT_EQ(err, "*** ERROR => CTrcOpen: fopen \n" + Header("", 3));
}

TEST_F(CTrcTest, ClosingAStreamClearsEveryReference) {
    std::string path = dir_.File("p.trc");
    tf = CTrcInit(U16(path).c_str(), 1, 2);
    TRACE_HANDLE c = nullptr;
    ASSERT_EQ(CTrcNewComp(u'c', &c, nullptr), 0);
    CTrcFileClose(tf.load());
    EXPECT_EQ(ctrc_fp.load(), nullptr);
    EXPECT_EQ(tf.load(), nullptr);
    // The component went with the file: its handle is stale, never a stream.
    std::string err = CaptureStderr(dir_, [&] {
        DpLock();
        DpTrc(c, u"after close\n");
        DpUnlock();
    });
    EXPECT_EQ(err.find("after close"), std::string::npos);
    EXPECT_NE(err.find("CTRC_IS_HANDLE2"), std::string::npos);
}

int hook_levels[8];
void HookM(int level) { hook_levels[0] = level; }

TEST_F(CTrcTest, ComponentsAndSwitching) {
    std::string path = dir_.File("c.trc");
    tf = CTrcInit(U16(path).c_str(), 1, 2);
    VUN_UTF16 buf[2100];
    EXPECT_EQ(std::u16string(CTrcActComps(buf, 2100)), u"all");
    EXPECT_EQ(std::u16string(CTrcActComps(buf, 2000)), u"illegal parameter");
    EXPECT_EQ(std::u16string(CTrcActComps(buf, 2001)), u"all");
    TRACE_HANDLE m = nullptr, n = nullptr, x = nullptr;
    ASSERT_EQ(CTrcNewComp(u'm', &m, HookM), 0);
    EXPECT_EQ(hook_levels[0], 2);  // effective: min(3, ct_level 2)
    ASSERT_EQ(CTrcNewComp(u'n', &n, nullptr), 0);
    ASSERT_EQ(CTrcNewComp(u'X', &x, nullptr), 0);
    EXPECT_EQ(CTrcCompLev(m), 3);
    EXPECT_EQ(CTrcCompLev(n), 1);
    EXPECT_EQ(CTrcCompLev(tf.load()), 3);
    EXPECT_EQ(CTrcGetTraceLevelForHdl(m), 2);
    EXPECT_EQ(std::u16string(CTrcActComps(buf, 2100)), u"all, M");
    CTrcSetParam(x, CTP_TRACELEVEL, 2);
    EXPECT_EQ(std::u16string(CTrcActComps(buf, 2100)), u"All, n");
    CTrcSetParam(n, CTP_TRACELEVEL, 3);
    EXPECT_EQ(std::u16string(CTrcActComps(buf, 2100)), u"All");
    CTrcSetParam(n, CTP_TRACELEVEL, 0);
    EXPECT_EQ(std::u16string(CTrcActComps(buf, 2100)), u"MX");

    size_t before = ReadFile(path).size();
    VUN_UTF16* old_text = nullptr;
    int old_level = -1;
    ASSERT_EQ(CTrcSwitch(u"nM", 3, -1, &old_text, &old_level), 0);
    EXPECT_EQ(std::u16string(old_text), u"MX");
    EXPECT_EQ(old_level, 2);
    EXPECT_EQ(CTrcCompLev(n), 1);
    EXPECT_EQ(CTrcCompLev(m), 3);
    EXPECT_EQ(CTrcCompLev(x), 0);
    EXPECT_EQ(ct_level.load(), 2);
    EXPECT_EQ(ReadFile(path).substr(before),
              "*\n*  ACTIVE TRACE LEVEL           2\n*  ACTIVE TRACE COMPONENTS      Mn\n*\n");
    EXPECT_EQ(CTrcSwitch(u"All", 1, -1, nullptr, nullptr), -1);
    ASSERT_EQ(CTrcSwitch(u"all", 3, 1, nullptr, nullptr), 0);
    EXPECT_EQ(std::u16string(CTrcActComps(buf, 2100)), u"all");
    ASSERT_EQ(CTrcSwitch(u"X", 0x80 | 1, 2, nullptr, nullptr), 0);  // raise X to 2 explicitly
    EXPECT_EQ(CTrcCompLev(x), 2);
    EXPECT_EQ(ct_level.load(), 2);

    int level = -1;
    EXPECT_EQ(CTrcGetParam(m, CTP_TRACELEVEL, &level), 0);
    EXPECT_EQ(level, 1);
    CTRC_HOOK hook = nullptr;
    EXPECT_EQ(CTrcGetParam(m, CTP_HOOKFUNC, &hook), 0);
    EXPECT_EQ(hook, HookM);
    FILE* fp = nullptr;
    EXPECT_EQ(CTrcGetParam(nullptr, CTP_FILEPOINTER, &fp), 0);
    EXPECT_EQ(fp, ctrc_fp.load());
    EXPECT_EQ(CTrcSetParam(tf.load(), CTP_FILEPOINTER, nullptr), -1);
    EXPECT_EQ(CTrcSetParam(stderr, CTP_TRACELEVEL, 1), -1);

    // 1999 components fit; the 2000th entry fails; after CTrcLastComp none is made.
    std::string err = CaptureStderr(dir_, [&] {
        TRACE_HANDLE h;
        int made = 3;
        while (CTrcNewComp(u'z', &h, nullptr) == 0) ++made;
        EXPECT_EQ(made, 1999);
        EXPECT_EQ(h, stderr);
    });
    EXPECT_EQ(err, "*** ERROR => CTrcNewComp: too many comps\n");
}

// Each kind of switch from one start: A at 1, B and C at 2, D at 1, global 3.
TEST_F(CTrcTest, SwitchKindsAndTheGlobalLevel) {
    std::string path = dir_.File("s.trc");
    tf = CTrcInit(U16(path).c_str(), 1, 3);
    TRACE_HANDLE comps[4];
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(CTrcNewComp(static_cast<VUN_UTF16>(u'a' + i), &comps[i], nullptr), 0);
    struct Case {
        const char16_t* text;
        unsigned char mode;
        int level;
        int rc;
        int a, b, c, d, global;
        bool printed;
    } cases[] = {
        {u"aB", 2, -1, 0, 0, 1, 2, 1, 3, true},          // lower: off, upper: 1, absent: kept
        {u"aB", 3, -1, 0, 1, 3, 0, 0, 3, true},          // exactly: absent ones off
        {u"aB", 1, -1, 0, 1, 3, 2, 1, 3, true},          // raise
        {u"Allc", 0x80 | 3, 2, 0, 2, 2, 1, 2, 2, true},  // then raise: absent ones kept
        {u"allB", 3, -1, 0, 1, 3, 1, 1, 3, true},        //
        {u"all", 1, 2, -1, 1, 2, 2, 1, 3, false},        // "all" only to set exactly
        {u"B", 0x80 | 1, 1, 0, 1, 1, 2, 1, 2, true},     // the global level: the highest
        {nullptr, 3, 0, 0, 1, 2, 2, 1, 0, true},         //
        {nullptr, 3, -1, 0, 1, 2, 2, 1, 3, false},       //
    };
    for (const Case& c : cases) {
        const int start[] = {1, 2, 2, 1};
        for (int i = 0; i < 4; ++i) vun::trc::ctrcadm[i + 1].level = start[i];
        ct_level = 3;
        size_t before = ReadFile(path).size();
        const std::string name = c.text != nullptr ? std::string(c.text, c.text + strlenU16(c.text)) : "null";
        EXPECT_EQ(CTrcSwitch(c.text, c.mode, c.level, nullptr, nullptr), c.rc) << name;
        EXPECT_EQ(CTrcCompLev(comps[0]), c.a) << name;
        EXPECT_EQ(CTrcCompLev(comps[1]), c.b) << name;
        EXPECT_EQ(CTrcCompLev(comps[2]), c.c) << name;
        EXPECT_EQ(CTrcCompLev(comps[3]), c.d) << name;
        EXPECT_EQ(ct_level.load(), c.global) << name;
        EXPECT_EQ(ReadFile(path).size() > before, c.printed) << name;
    }
    // As many at 1 as above 1: named by those at 1.
    const int equal[] = {1, 2, 2, 1};
    for (int i = 0; i < 4; ++i) vun::trc::ctrcadm[i + 1].level = equal[i];
    VUN_UTF16 buf[2100];
    EXPECT_EQ(std::u16string(CTrcActComps(buf, 2100)), u"All, ad");
}

TEST_F(CTrcTest, LastComponent) {
    tf = CTrcInit(U16(dir_.File("l.trc")).c_str(), 1, 2);
    TRACE_HANDLE h = nullptr;
    EXPECT_EQ(CTrcLastComp(u'a', &h, nullptr), 0);
    EXPECT_EQ(CTrcNewComp(u'b', &h, nullptr), -1);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(ReadFile(dir_.File("l.trc")).find("*** ERROR => CTrcNewComp called after CTrcLastComp ["),
              std::string::npos);
    // Closing the process trace file allows components again.
    CTrcFileClose(tf.load());
    tf = CTrcInit(U16(dir_.File("l2.trc")).c_str(), 1, 2);
    EXPECT_EQ(CTrcNewComp(u'b', &h, nullptr), 0);
}

// Handles and parameters the trace refuses, each with its own line.
TEST_F(CTrcTest, RefusedHandlesAndParameters) {
    TRACE_HANDLE h = nullptr;
    std::string err = CaptureStderr(dir_, [&] { EXPECT_EQ(CTrcNewComp(u'a', &h, nullptr), -1); });
    EXPECT_EQ(err, "*** ERROR => CTrcNewComp: not initialized\n");
    EXPECT_EQ(h, stderr);
    std::string path = dir_.File("r.trc");
    tf = CTrcInit(U16(path).c_str(), 1, 2);
    size_t before = ReadFile(path).size();
    EXPECT_EQ(CTrcThrClose(stderr), -1);
    EXPECT_EQ(CTrcThrSetTraceLevel(stderr, 1), -1);
    CTRC_HOOK hook = nullptr;
    EXPECT_EQ(CTrcGetParam(tf.load(), CTP_HOOKFUNC, &hook), -1);
    EXPECT_EQ(CTrcSetParam(tf.load(), CTP_FILEPOINTER, nullptr), -1);
    EXPECT_EQ(CTrcSetParam(tf.load(), CTP_HOOKFUNC, nullptr), -1);
    std::string p = ThrPrefix();
    std::string body = ReadFile(path).substr(before);
    // The error lines end with their location, on the same line.
    EXPECT_EQ(body.substr(0, body.find(" [ctrc_files.c ")),
              p + "CTrcThrClose: wrong handle\n" + p + "CTrcThrClose: wrong handle\n" + p +
                  "*** ERROR => CTrcGetParam: Wrong handle for CTP_HOOKFUNC");
    EXPECT_NE(body.find(p + "CTrcSetParam: cannot set the filepointer.\n" + p +
                        "*** ERROR => CTrcSetParam: Wrong handle [ctrc_files.c "),
              std::string::npos)
        << body;
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 5) << body;

    // At level 0 the same refusals write nothing.
    ct_level = 0;
    before = ReadFile(path).size();
    EXPECT_EQ(CTrcThrClose(stderr), -1);
    EXPECT_EQ(CTrcGetParam(tf.load(), CTP_HOOKFUNC, &hook), -1);
    EXPECT_EQ(CTrcSetParam(tf.load(), CTP_FILEPOINTER, nullptr), -1);
    EXPECT_EQ(CTrcSetParam(tf.load(), CTP_HOOKFUNC, nullptr), -1);
    EXPECT_EQ(ReadFile(path).size(), before);

    // Without a process trace file there is no level or file to give, and
    // nothing to print the levels to.
    ResetTrace();
    EXPECT_EQ(CTrcPrintAct(), -1);
    int level = 7;
    FILE* fp = stdout;
    EXPECT_EQ(CTrcGetParam(tf.load(), CTP_TRACELEVEL, &level), -1);
    EXPECT_EQ(CTrcGetParam(tf.load(), CTP_FILEPOINTER, &fp), -1);
    EXPECT_EQ(level, 7);
    EXPECT_EQ(fp, stdout);
}

TEST_F(CTrcTest, ThreadTraces) {
    std::string main_path = dir_.File("main.trc");
    TRACE_HANDLE comp = TraceWithComponent(main_path, u'k', 2);
    EXPECT_EQ(CTrcThrGetTraceLevel(comp), 0x7FFFFFFF);
    std::string own_path = dir_.File("own.trc");
    std::string own_prefix;
    std::thread opener([&] {
        own_prefix = ThrPrefix();
        // An open puts the thread's own level back to the highest.
        ASSERT_EQ(CTrcThrSetTraceLevel(comp, 1), 0);
        TRACE_HANDLE own = CTrcThrOpen(U16(own_path).c_str(), 1, 2);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(CTrcThrGetTraceLevel(own), 0x7FFFFFFF);
        CTrcThrResetTrace();
        EXPECT_EQ(CTrcCompLev(own), 2);
        FILE* fp = nullptr;
        EXPECT_EQ(CTrcGetParam(nullptr, CTP_FILEPOINTER, &fp), 0);
        EXPECT_EQ(fp, CTrcFp(own));
        EXPECT_NE(fp, ctrc_fp.load());
        DpLock();
        DpTrc(own, u"own line\n");
        DpTrc(comp, u"component line\n");
        DpUnlock();
        EXPECT_EQ(CTrcThrClose(own), 0);
        EXPECT_EQ(CTrcThrClose(own), -1);
    });
    opener.join();
    DpLock();
    DpTrc(comp, u"main component line\n");
    DpUnlock();
    EXPECT_EQ(Body(own_path), own_prefix + "own line\nK  " + own_prefix + "component line\n");
    std::string k = "K  " + ThrPrefix();
    EXPECT_EQ(Body(main_path), k + "*\n" + k + "* SWITCH TRC-LEVEL to 2\n" + k + "*\n" + own_prefix +
                                   "CTrcThrClose: illegal handle\n" + k + "main component line\n");
    EXPECT_EQ(CTrcThrSetTraceLevel(comp, 1), 0);
    EXPECT_EQ(CTrcThrGetTraceLevel(comp), 1);
    DpLock();
    DpTrc(comp, u"dropped: thread level 1\n");
    DpUnlock();
    CTrcThrResetTrace();
    EXPECT_EQ(CTrcThrGetTraceLevel(comp), 0x7FFFFFFF);
    EXPECT_EQ(Body(main_path).find("dropped"), std::string::npos);

    // A full table has no entry for a thread trace either.
    std::string err = CaptureStderr(dir_, [&] {
        TRACE_HANDLE h;
        while (CTrcNewComp(u'z', &h, nullptr) == 0) {
        }
        EXPECT_EQ(CTrcThrOpen(U16(dir_.File("none.trc")).c_str(), 1, 2), nullptr);
    });
    EXPECT_EQ(err, "*** ERROR => CTrcNewComp: too many comps\n*** ERROR => CTrcNewComp: too many comps\n");
    EXPECT_NE(access(dir_.File("none.trc").c_str(), F_OK), 0);
}

// A thread's own stamp state starts with its thread trace and ends with its
// close, after which the global state applies again; closing a component's
// file frees the calling thread's record.
TEST_F(CTrcTest, ThreadTraceStampsAndRecords) {
    std::string main_path = dir_.File("main.trc");
    TRACE_HANDLE comp = TraceWithComponent(main_path, u'c', 2);
    const size_t before = Body(main_path).size();
    setenv("TZ", "UTC0", 1);
    tzset();
    vun::trc::SetClock(FakeClock);
    ct_time_res = 1;
    const time_t s = 1765401863, t = s + 100;
    auto stamp = [](time_t when) {
        tm parts{};
        gmtime_r(&when, &parts);
        char text[64];
        asctime_r(&parts, text);
        return std::string(text, 24) + "\n";
    };
    std::string own_path = dir_.File("own.trc");
    std::thread([&] {
        TRACE_HANDLE own = CTrcThrOpen(U16(own_path).c_str(), 1, 2);
        ASSERT_NE(own, nullptr);
        DpLock();
        fake_now = {s, 0};
        DpTrcNoThr(tf, u"g1\n");   // the global state: s
        DpTrcNoThr(own, u"o1\n");  // the thread's own, fresh: a stamp of its own
        fake_now = {t, 0};
        DpTrcNoThr(tf, u"g2\n");  // the global state: t
        DpUnlock();
        EXPECT_EQ(CTrcThrClose(own), 0);
        DpLock();
        DpTrcNoThr(comp, u"c1\n");  // global again: t, no stamp
        DpUnlock();

        // Closing through a component frees this thread's record: its level goes with it.
        TRACE_HANDLE again = CTrcThrOpen(U16(dir_.File("again.trc")).c_str(), 1, 2);
        ASSERT_NE(again, nullptr);
        ASSERT_EQ(CTrcThrSetTraceLevel(comp, 3), 0);
        EXPECT_EQ(CTrcFileClose(comp), 0);
        EXPECT_EQ(CTrcThrGetTraceLevel(comp), 0);
        CTrcThrResetTrace();
    }).join();
    unsetenv("TZ");
    tzset();
    EXPECT_EQ(Body(own_path), stamp(s) + "o1\n");
    EXPECT_EQ(Body(main_path).substr(before), stamp(s) + "g1\n" + stamp(t) + "g2\nC  c1\n");
    EXPECT_EQ(ctrc_fp.load(), tf.load());  // the component's file was the thread's own
}

// Thread-specific levels: a line through a component handle is dropped when
// the writing thread's own level is below the line's; system-error lines and
// lines through a stream are never. A thread trace's level is the thread's.
TEST_F(CTrcTest, ThreadLevelsFilterLinesThroughHandles) {
    std::string path = dir_.File("t.trc");
    TRACE_HANDLE comp = TraceWithComponent(path, u'v', 3);
    ASSERT_EQ(CTrcThrSetTraceLevel(comp, 1), 0);
    size_t before = ReadFile(path).size();
    enum Writer { kNormal, kError, kWarning, kSystem };
    struct Case {
        Writer writer;
        bool through_stream;
        int entry_level;
        bool written;
    } cases[] = {
        {kNormal, false, 2, false}, {kNormal, false, 1, true},   {kError, false, 2, false},
        {kError, false, 1, true},   {kWarning, false, 2, false}, {kSystem, false, 2, true},
        {kError, true, 2, true},    {kNormal, true, 2, true},
    };
    for (const Case& c : cases) {
        TRACE_HANDLE h = c.through_stream ? static_cast<TRACE_HANDLE>(tf.load()) : comp;
        DpLock();
        CTrcSaveLocation(u"l.c", 1);
        EntLev = c.entry_level;
        errno = EINTR;
        switch (c.writer) {
            case kNormal:
                DpTrcNoThr(h, u"line\n");
                break;
            case kError:
                DpTrcErrNoThr(h, u"line\n");
                break;
            case kWarning:
                DpTrcWarnNoThr(h, u"line\n");
                break;
            case kSystem:
                DpSysErrNoThr(h, u"line\n");
                break;
        }
        EntLev = 2;
        DpUnlock();
        size_t now = ReadFile(path).size();
        EXPECT_EQ(now > before, c.written) << c.writer << " " << c.through_stream << " " << c.entry_level;
        before = now;
    }
    CTrcThrResetTrace();

    // The level of a thread-trace handle: the global one, or the smaller of it
    // and the calling thread's own while thread-specific levels are on. (Its
    // own thread, so that closing it leaves this thread's stamp state alone.)
    std::string own_path = dir_.File("own.trc");
    std::thread([&] {
        TRACE_HANDLE own = CTrcThrOpen(U16(own_path).c_str(), 1, 0);
        ASSERT_NE(own, nullptr);
        // Switching every component leaves a thread trace's entry alone.
        ASSERT_EQ(CTrcSwitch(u"All", 3, -1, nullptr, nullptr), 0);
        ASSERT_EQ(CTrcSwitch(u"all", 3, -1, nullptr, nullptr), 0);
        EXPECT_EQ(CTrcCompLev(own), 0);
        EXPECT_EQ(CTrcCompLev(comp), 1);
        CTrcSetParam(comp, CTP_TRACELEVEL, 3);
        int level = -1;
        EXPECT_EQ(CTrcGetTraceLevelForHdl(own), 2);
        EXPECT_EQ(CTrcGetParam(own, CTP_TRACELEVEL, &level), 0);
        EXPECT_EQ(level, 2);
        ASSERT_EQ(CTrcThrSetTraceLevel(own, 3), 0);
        EXPECT_EQ(CTrcGetTraceLevelForHdl(own), 2);
        ct_level = 3;
        EXPECT_EQ(CTrcGetTraceLevelForHdl(own), 3);
        ASSERT_EQ(CTrcThrSetTraceLevel(own, 2), 0);
        EXPECT_EQ(CTrcGetTraceLevelForHdl(own), 2);
        // A thread that set no level of its own has 0.
        std::thread([&] { EXPECT_EQ(CTrcGetTraceLevelForHdl(own), 0); }).join();
        CTrcThrResetTrace();
        EXPECT_EQ(CTrcGetTraceLevelForHdl(own), 3);
        EXPECT_EQ(CTrcGetTraceLevelForHdl(comp), 3);
        EXPECT_EQ(CTrcGetTraceLevelForHdl(tf.load()), 3);
        // Below 2 the global level alone, also for a component that is off.
        CTrcSetParam(comp, CTP_TRACELEVEL, 0);
        EXPECT_EQ(CTrcGetTraceLevelForHdl(comp), 0);
        for (int global : {1, 0}) {
            ct_level = global;
            EXPECT_EQ(CTrcGetTraceLevelForHdl(comp), global);
            EXPECT_EQ(CTrcGetTraceLevelForHdl(own), global);
        }
        EXPECT_EQ(CTrcThrClose(own), 0);
    }).join();
}

TEST_F(CTrcTest, TruncatingTheFile) {
    std::string path = dir_.File("trunc.trc");
    tf = CTrcInit(U16(path).c_str(), 1, 2);
    TRACE_HANDLE comp = nullptr;
    ASSERT_EQ(CTrcNewComp(u'u', &comp, nullptr), 0);
    DpLock();
    DpTrcNoThr(tf, u"before\n");
    DpUnlock();
    EXPECT_EQ(CTrcFileTrunc(comp), 0);  // the component's file is the process trace file
    EXPECT_EQ(ReadFile(path), "");
    // The size count starts again at the new end: 40 bytes stay below the limit.
    ASSERT_EQ(DpTrcSetFileSizeHook(50, nullptr), 0);
    DpLock();
    DpTrcNoThr(tf, u"%s\n", std::u16string(39, u'a').c_str());
    DpUnlock();
    EXPECT_EQ(ReadFile(path), std::string(39, 'a') + "\n");
    DpTrcRmFileSizeHook();

    // Standard error and an output function are left alone; a pipe cannot be cut.
    EXPECT_EQ(CTrcFileTrunc(nullptr), 0);
    EXPECT_EQ(CTrcFileTrunc(stderr), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* pipe_end = fdopen(fds[1], "w");
    ASSERT_NE(pipe_end, nullptr);
    EXPECT_EQ(CTrcFileTrunc(pipe_end), -1);
    CTrcSetOutputMethod([](const VUN_UTF16*, int, void*) {}, nullptr);
    EXPECT_EQ(CTrcFileTrunc(pipe_end), 0);
    CTrcSetOutputMethod(nullptr, nullptr);
    fclose(pipe_end);
    close(fds[0]);
}

int hook_calls[3];
void HookA(int level) { hook_calls[0] = 10 + level; }
void HookB(int level) { hook_calls[1] = 10 + level; }

TEST_F(CTrcTest, HooksIndentationAndAFileGivenAsAStream) {
    // The first stream given becomes the process trace file; the level is set each time.
    std::string path = dir_.File("given.trc");
    FILE* given = fopen(path.c_str(), "w");
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(CTrcSetFp(given, 3), given);
    EXPECT_EQ(ctrc_fp.load(), given);
    EXPECT_EQ(ct_level.load(), 3);
    FILE* other = fopen(dir_.File("other.trc").c_str(), "w");
    EXPECT_EQ(CTrcSetFp(other, 1), other);
    EXPECT_EQ(ctrc_fp.load(), given);
    EXPECT_EQ(ct_level.load(), 1);
    fclose(other);
    ct_level = 2;

    TRACE_HANDLE a = nullptr, b = nullptr, c = nullptr;
    ASSERT_EQ(CTrcNewComp(u'a', &a, HookA), 0);
    ASSERT_EQ(CTrcNewComp(u'm', &b, HookB), 0);
    ASSERT_EQ(CTrcNewComp(u'c', &c, nullptr), 0);
    DpLock();
    DpTrcNoThr(b, u"to the given stream\n");
    DpUnlock();
    EXPECT_EQ(ReadFile(path), "M  to the given stream\n");

    // One entry's hook, or every hook, told the effective level.
    hook_calls[0] = hook_calls[1] = 0;
    ct_level = 3;
    CTrcCallHook(b);
    EXPECT_EQ(hook_calls[0], 0);
    EXPECT_EQ(hook_calls[1], 13);
    CTrcCallHook(nullptr);
    EXPECT_EQ(hook_calls[0], 11);
    EXPECT_EQ(hook_calls[1], 13);
    CTrcCallHook(c);  // no hook: nothing
    // A new hook is told at once; a new global level is told to every hook.
    hook_calls[0] = hook_calls[1] = 0;
    EXPECT_EQ(CTrcSetParam(c, CTP_HOOKFUNC, HookA), 0);
    EXPECT_EQ(hook_calls[0], 11);
    hook_calls[0] = 0;
    EXPECT_EQ(CTrcSetParam(ctrc_fp.load(), CTP_TRACELEVEL, 2), 0);
    EXPECT_EQ(ct_level.load(), 2);
    EXPECT_EQ(hook_calls[0], 11);
    EXPECT_EQ(hook_calls[1], 12);

    auto indent = [](TRACE_HANDLE h) {
        FILE* stream = nullptr;
        CTRC_HDL_INFO info{};
        CTrcTransHdl2(h, &stream, &info, nullptr);
        return info.indent;
    };
    CTrcSetHdlIndent(a, 1);
    CTrcSetGlobalIndent(2);
    EXPECT_EQ(indent(a), 2);
    EXPECT_EQ(indent(c), 2);
    CTrcChangeHdlIndent(c, 3);
    CTrcChangeGlobalIndent(-4);
    EXPECT_EQ(indent(a), 0);
    EXPECT_EQ(indent(c), 1);
    CTrcChangeGlobalIndent(2);
    EXPECT_EQ(indent(b), 2);
    EXPECT_EQ(indent(c), 3);
    CTrcSetGlobalIndent(-1);
    EXPECT_EQ(indent(b), 0);
    EXPECT_EQ(indent(c), 0);
}

TEST_F(CTrcTest, SettingsAndTheirLimits) {
    std::string path = dir_.File("set.trc");
    TRACE_HANDLE c = TraceWithComponent(path, u't', 2);
    DpTrcSetFileSizeHook(100, nullptr);
    EXPECT_EQ(DpTrcGetFileSize(), 100);
    EXPECT_EQ(DpTrcRmFileSizeHook(), 0);
    EXPECT_EQ(DpTrcGetFileSize(), -1);
    // Allowing more often than forbidding never goes below 0: a forbid then counts again.
    CTrcSetFileSwitchAllowed();
    CTrcSetFileSwitchForbidden();
    EXPECT_EQ(vun::trc::dpTrcFileNotSwitchable.load(), 1);
    CTrcSetFileSwitchReset();
    // The tag keeps 31 units.
    size_t before = ReadFile(path).size();
    CTrcSetTag(std::u16string(40, u'g').c_str());
    DpLock();
    DpTrcNoThr(c, u"x\n");
    DpUnlock();
    EXPECT_EQ(ReadFile(path).substr(before), "T  " + std::string(31, 'g') + "x\n");
    // Only option 0 installs a context hook.
    before = ReadFile(path).size();
    EXPECT_EQ(CTrcSetContextInfoHook([](int, VUN_UTF16*, int*) { return 0; }, nullptr, 1), 1);
    EXPECT_EQ(vun::trc::contextinfo_hook_func, nullptr);
    fflush(ctrc_fp.load());  // the message waits for the next flush
    EXPECT_EQ(ReadFile(path).substr(before), "CTrcSetInfoOutputFunc: option 1 not supported.\n");
}

TEST_F(CTrcTest, BackupsThroughRealRenames) {
    std::string p = dir_.File("b.trc");
    auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
    auto exists = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
    write(p, "v1");
    EXPECT_EQ(CTrcBackupFiles(U16(p).c_str(), 3), 0);
    write(p, "v2");
    EXPECT_EQ(CTrcBackupFiles(U16(p).c_str(), 3), 0);
    write(p, "v3");
    EXPECT_EQ(CTrcBackupFiles(U16(p).c_str(), 3), 0);
    write(p, "v4");
    EXPECT_EQ(CTrcBackupFiles(U16(p).c_str(), 3), 0);
    EXPECT_FALSE(exists(p));
    EXPECT_EQ(ReadFile(p + ".old"), "v4");
    EXPECT_EQ(ReadFile(p + ".old.1"), "v3");
    EXPECT_EQ(ReadFile(p + ".old.2"), "v2");
    EXPECT_FALSE(exists(p + ".old.3"));
    write(p, "v5");
    EXPECT_EQ(CTrcBackupFiles(U16(p).c_str(), 1), 0);
    EXPECT_EQ(ReadFile(p + ".old"), "v5");
    write(p, "v6");
    EXPECT_EQ(CTrcBackupFiles(U16(p).c_str(), 0), 0);
    EXPECT_FALSE(exists(p));

    write(p + ".target", "keep");
    EXPECT_EQ(CTrcRenameFile(U16(p + ".missing").c_str(), U16(p + ".target").c_str()), 1);
    EXPECT_EQ(ReadFile(p + ".target"), "keep");
    EXPECT_EQ(CTrcRenameFile(U16(p + ".target").c_str(), U16(p + ".moved").c_str()), 0);
    EXPECT_EQ(ReadFile(p + ".moved"), "keep");
    EXPECT_EQ(CTrcRenameFile(U16(p + ".moved").c_str(), U16(p + ".nodir/x").c_str()), 2);
    EXPECT_EQ(ReadFile(p + ".moved"), "keep");
    ASSERT_EQ(mkdir((p + ".emptydir").c_str(), 0700), 0);  // the target is removed first
    EXPECT_EQ(CTrcRenameFile(U16(p + ".moved").c_str(), U16(p + ".emptydir").c_str()), 0);
    EXPECT_EQ(ReadFile(p + ".emptydir"), "keep");

    // A name that would be cut is refused before anything is renamed.
    std::string longp = dir_.File(std::string(250 - dir_.path().size(), 'n'));
    write(longp, "long");
    EXPECT_EQ(CTrcBackupFiles(U16(longp).c_str(), 3), -1);
    EXPECT_EQ(ReadFile(longp), "long");
}

std::u16string captured;
int captured_calls = 0;
void Capture(const VUN_UTF16* text, int length, void* info) {
    EXPECT_EQ(info, &captured);
    captured.append(text, length);
    ++captured_calls;
}

TEST_F(CTrcTest, ProgramHeaderAndOutputFunction) {
    std::string path = dir_.File("h.trc");
    tf = CTrcInit(U16(path).c_str(), 1, 2);
    EXPECT_EQ(CTrcPrintPgmHeader(tf.load(), 7530, 0, 1425, 20170305), 0);
    auto header = [](const std::string& prefix, const std::string& sysno, const std::string& sid,
                     const std::string& profile) {
        std::string text;
        if (!sysno.empty()) text += prefix + "sysno      " + sysno + "\n";
        if (!sid.empty()) text += prefix + "sid        " + sid + "\n";
        text += prefix + "systemid   " + std::to_string(VUN_PLATFORM_ID) + " (Linux x86_64 (GNU libc))\n" +
                prefix + "relno      7530\n" + prefix + "patchlevel 0\n" + prefix + "patchno    1425\n" +
                prefix + "intno      20170305\n" + prefix +
                "make       multithreaded, Unicode, 64 bit, optimized\n";
        if (!profile.empty()) text += prefix + "profile    " + profile + "\n";
        return text + prefix + "pid        " + std::to_string(getpid()) + "\n" + prefix + "\n";
    };
    std::string expect = header("", "", "", "");
    EXPECT_EQ(Body(path), expect);
    EXPECT_EQ(CTrcPrintPgmHeaderExt(tf.load(), 7530, 0, 1425, 20170305, u"07", u"QZ1"), 0);
    expect += header("", "07", "QZ1", "");
    EXPECT_EQ(CTrcPrintPgmHeaderExt2(tf.load(), 7530, 0, 1425, 20170305, u"07", nullptr, u"/srv/qz1.pfl"), 0);
    expect += header("", "07", "", "/srv/qz1.pfl");
    EXPECT_EQ(Body(path), expect);
    // A component's header carries its letter; one below the line's level writes nothing.
    TRACE_HANDLE comp = nullptr;
    ASSERT_EQ(CTrcNewComp(u'h', &comp, nullptr), 0);
    EXPECT_EQ(CTrcPrintPgmHeaderExt2(comp, 7530, 0, 1425, 20170305, u"07", u"QZ1", u"p"), -1);
    EXPECT_EQ(Body(path), expect);
    CTrcSetParam(comp, CTP_TRACELEVEL, 2);
    expect = Body(path);
    EXPECT_EQ(CTrcPrintPgmHeaderExt2(comp, 7530, 0, 1425, 20170305, u"07", u"QZ1", u"p"), 0);
    EXPECT_EQ(Body(path), expect + header("H ", "07", "QZ1", "p"));
    // The header restarts the stamps: the next line of the same second gets one.
    vun::trc::SetClock(FakeClock);
    ct_time_res = 1;
    fake_now = {1765401863, 0};
    DpLock();
    DpTrcNoThr(tf, u"a\n");
    DpUnlock();
    expect = Body(path);
    CTrcPrintPgmHeader(tf.load(), 7530, 0, 1425, 20170305);
    expect += header("", "", "", "");
    DpLock();
    DpTrcNoThr(tf, u"b\n");
    DpUnlock();
    EXPECT_NE(Body(path).substr(expect.size()), "b\n");
    EXPECT_EQ(Body(path).substr(Body(path).size() - 2), "b\n");
    ct_time_res = 0;

    ResetTrace();
    ct_level = 3;
    CTrcSetOutputMethod(Capture, &captured);
    std::string never = dir_.File("never.trc");
    tf = CTrcInit(U16(never).c_str(), 1, 3);
    DpLock();
    DpTrcNoThr(tf, u"through the function\n");
    CTrcSaveLocation(u"o.c", 5);
    DpTrcErrNoThr(tf, u"err\n");
    DpUnlock();
    EXPECT_NE(access(never.c_str(), F_OK), 0);
    EXPECT_EQ(captured,
              U16(Header("never.trc", 3)) + u"through the function\n*** ERROR => err [o.c          5]\n");
    EXPECT_GE(captured_calls, 5);
    EXPECT_EQ(CTrcGetOutputFunc(), Capture);

    // Through an output function a header only above level 1.
    ResetTrace();
    ct_level = 1;
    CTrcSetOutputMethod(Capture, &captured);
    captured.clear();
    tf = CTrcInit(U16(never).c_str(), 1, 1);
    EXPECT_EQ(captured, u"");
}

}  // namespace
