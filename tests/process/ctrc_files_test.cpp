// Trace files, components, thread traces, settings and backups on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

    // No path: standard error, no header.
    err = CaptureStderr(dir_, [&] { h = CTrcInit(nullptr, 1, 2); });
    EXPECT_EQ(h, stderr);
    EXPECT_EQ(err, "");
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

TEST_F(CTrcTest, LastComponent) {
    tf = CTrcInit(U16(dir_.File("l.trc")).c_str(), 1, 2);
    TRACE_HANDLE h = nullptr;
    EXPECT_EQ(CTrcLastComp(u'a', &h, nullptr), 0);
    EXPECT_EQ(CTrcNewComp(u'b', &h, nullptr), -1);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(ReadFile(dir_.File("l.trc")).find("*** ERROR => CTrcNewComp called after CTrcLastComp ["),
              std::string::npos);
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
    EXPECT_EQ(body.substr(0, body.find(" [ctrc_files.c ")),
              p + "CTrcThrClose: wrong handle\n" + p + "CTrcThrClose: wrong handle\n" + p +
                  "*** ERROR => CTrcGetParam: Wrong handle for CTP_HOOKFUNC\n");
    EXPECT_NE(body.find(p + "CTrcSetParam: cannot set the filepointer.\n" + p +
                        "*** ERROR => CTrcSetParam: Wrong handle\n [ctrc_files.c "),
              std::string::npos)
        << body;
}

TEST_F(CTrcTest, ThreadTraces) {
    std::string main_path = dir_.File("main.trc");
    tf = CTrcInit(U16(main_path).c_str(), 1, 2);
    TRACE_HANDLE comp = nullptr;
    CTrcNewComp(u'k', &comp, nullptr);
    CTrcSetParam(comp, CTP_TRACELEVEL, 2);
    EXPECT_EQ(CTrcThrGetTraceLevel(comp), 0x7FFFFFFF);
    std::string own_path = dir_.File("own.trc");
    std::string own_prefix;
    std::thread opener([&] {
        own_prefix = ThrPrefix();
        TRACE_HANDLE own = CTrcThrOpen(U16(own_path).c_str(), 1, 2);
        ASSERT_NE(own, nullptr);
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
    std::string expect = "systemid   " + std::to_string(VUN_PLATFORM_ID) + " (Linux x86_64 (GNU libc))\n" +
                         "relno      7530\npatchlevel 0\npatchno    1425\nintno      20170305\n"
                         "make       multithreaded, Unicode, 64 bit, optimized\n"
                         "pid        " +
                         std::to_string(getpid()) + "\n\n";
    EXPECT_EQ(Body(path), expect);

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
}

}  // namespace
