// Portability shims: vunPoll against poll(2) on socketpairs and pipes, the
// temporary-file templates against glibc's mkstemps, exhaustion through an
// injected opener, and closing descriptors in a child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/uxport.h"
#include "support/temp_dir.h"

namespace {

using U16 = std::u16string;

// The tests write to b and read from a. For a pipe that order matters, since a is the read end and
// b the write end; a socket pair would work either way round.
struct Pair {
    int a, b;
};

Pair sockets() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    return {sv[0], sv[1]};
}

Pair pipes() {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    return {p[0], p[1]};
}

// Both answers for one set of entries.
void compare(std::vector<pollfd> fds, int timeout, const char* what) {
    // poll writes revents in place, so each side gets its own copy. The calls run one after the
    // other, so descriptor states must not change in between.
    std::vector<pollfd> mine = fds, theirs = fds;
    int a = vunPoll(mine.data(), mine.size(), timeout);
    int b = poll(theirs.data(), theirs.size(), timeout);
    EXPECT_EQ(a, b) << what;
    for (size_t i = 0; i < fds.size(); ++i)
        EXPECT_EQ(mine[i].revents, theirs[i].revents) << what << " #" << i;
}

TEST(Poll, SameEventsAsTheKernel) {
    for (auto make : {sockets, pipes}) {
        Pair p = make();
        short in = POLLIN | POLLRDNORM, out = POLLOUT;
        // One entry is ready here: nothing has been sent to p.a, p.b has room to write, and a
        // negative descriptor is passed over with revents 0.
        compare({{p.a, in, 0}, {p.b, out, 0}, {-1, in, 0}}, 0, "idle");
        ASSERT_EQ(write(p.b, "x", 1), 1);
        compare({{p.a, in, 0}, {p.a, POLLPRI, 0}}, 0, "readable");
        // The byte written above is still unread, so p.a has both data and a hang-up to report,
        // and POLLHUP arrives without being asked for.
        close(p.b);
        compare({{p.a, in, 0}}, 0, "peer closed");
        // Duplicating and closing yields a number that was valid a moment ago. Nothing may open a
        // descriptor before the checks below, or the number would be in use again.
        int dead = dup(p.a);
        close(dead);
        std::vector<pollfd> bad = {{dead, in, 0}, {p.a, in, 0}};
        // An invalid descriptor counts as an answered entry: one for POLLNVAL and one for the
        // readable p.a make 2.
        EXPECT_EQ(vunPoll(bad.data(), bad.size(), 0), 2);
        EXPECT_EQ(bad[0].revents, POLLNVAL);
        compare(bad, 0, "closed descriptor");
        close(p.a);
    }
    // The 7 is a stale value, there to show that an ignored entry has its revents cleared and not
    // just skipped.
    pollfd none = {-1, POLLIN, 7};
    EXPECT_EQ(vunPoll(&none, 1, 0), 0);
    EXPECT_EQ(none.revents, 0);
}

TEST(Poll, WaitsForTheTimeout) {
    Pair p = sockets();
    pollfd f = {p.a, POLLIN, 0};
    auto t0 = std::chrono::steady_clock::now();
    // Nothing is written to p.b, so only the timeout can end the wait. A wait cut to whole seconds
    // would last about 1000 ms and fail the 1400 bound below.
    EXPECT_EQ(vunPoll(&f, 1, 1500), 0);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 1400);
    close(p.a);
    close(p.b);
}

TEST(Poll, DescriptorsAbove2048) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // The soft limit can't be raised past the hard one, and dup2 to 4500 needs a soft limit above
    // that number.
    if (rl.rlim_max < 5000) GTEST_SKIP() << "hard descriptor limit " << rl.rlim_max;
    struct rlimit raised = {5000, rl.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    Pair p = sockets();
    // Descriptor 4500 shares the open socket of p.a, so the byte written to p.b makes it readable.
    ASSERT_EQ(dup2(p.a, 4500), 4500);
    ASSERT_EQ(write(p.b, "y", 1), 1);
    compare({{4500, POLLIN, 0}, {p.b, POLLOUT, 0}}, 0, "high descriptor");
    close(4500);
    close(p.a);
    close(p.b);
    setrlimit(RLIMIT_NOFILE, &rl);
}

class Mkstemps : public testing::Test {
protected:
    void SetUp() override {
        // With an empty path the templates would turn into names directly under the root
        // directory.
        ASSERT_FALSE(tmp_.path().empty());
        dir_ = tmp_.path();
    }
    // A hook left installed would answer for the opener in the next test, which may need real
    // files.
    void TearDown() override { VUN_mkstemps_set_test_hooks(nullptr, nullptr, 0); }
    vuntest::TempDir tmp_{"vun_mks_"};
    std::string dir_;
};

// The six X must stand directly before the suffix. With "aXXXXXX.txt", suffix 4 leaves "XXXXXX"
// there, but suffix 3 leaves "XXXXX." and is refused with EINVAL.
TEST_F(Mkstemps, TemplateRulesAgreeWithGlibc) {
    struct Case {
        std::string leaf;
        int suffix;
    } cases[] = {{"aXXXXXX.txt", 4}, {"aXXXXXX.txt", 3}, {"XXXXXX", 0},        {"XXXXX", 0},
                 {"aXXXXXX", 1},     {"XXXXXX.tx", 4},   {"bXXXXXXsuffix", 6}, {"cXXXXXX", -1}};
    for (const auto& c : cases) {
        // The name is written into the template, so each of the three calls needs a fresh copy.
        std::string s8 = dir_ + "/" + c.leaf, g8 = s8;
        U16 s16(s8.begin(), s8.end());
        errno = 0;
        int mine = VUN_mkstemps(s16.data(), c.suffix);
        // errno is saved after each call because the next one may overwrite it.
        int mineErr = errno;
        int mine8 = VUN_mkstempsR(s8.data(), c.suffix);
        int mine8Err = errno;
        int theirs = mkstemps(g8.data(), c.suffix);
        int theirsErr = errno;
        EXPECT_EQ(mine >= 0, theirs >= 0) << c.leaf << " " << c.suffix;
        EXPECT_EQ(mine8 >= 0, theirs >= 0) << c.leaf << " " << c.suffix;
        if (theirs < 0) {
            EXPECT_EQ(mineErr, theirsErr);
            EXPECT_EQ(mine8Err, theirsErr);
            continue;
        }
        EXPECT_TRUE(fcntl(mine, F_GETFD) & FD_CLOEXEC);
        std::string made(s16.begin(), s16.end());
        EXPECT_EQ(made.substr(made.size() - c.suffix), c.leaf.substr(c.leaf.size() - c.suffix));
        EXPECT_EQ(made.find("XXXXXX"), std::string::npos);
        EXPECT_EQ(access(made.c_str(), F_OK), 0);
        EXPECT_EQ(access(s8.c_str(), F_OK), 0);
        struct stat st;
        fstat(mine, &st);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        close(mine);
        close(mine8);
        close(theirs);
    }
    EXPECT_EQ(VUN_mkstemps(nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

int g_calls = 0;
int refuse16(const VUN_UTF16*, int, int) {
    ++g_calls;
    errno = EACCES;
    return -1;
}
int taken16(const VUN_UTF16*, int, int) {
    ++g_calls;
    errno = EEXIST;
    return -1;
}
int taken8(const char*, int, int) {
    ++g_calls;
    errno = EEXIST;
    return -1;
}

// 999 refusals, a name taken, 999 refusals, then a name that opens: a taken
// name starts the count of refusals again.
int mixed16(const VUN_UTF16*, int, int) {
    ++g_calls;
    // If the taken name at call 1000 did not restart the count, call 1001 would be the 1000th
    // refusal and end the search.
    if (g_calls == 2000) return 42;
    errno = g_calls == 1000 ? EEXIST : EACCES;
    return -1;
}

std::vector<U16> g_names16;
int record16(const VUN_UTF16* path, int, int) {
    // The path is copied because its buffer is reused for the next name; EEXIST then makes the
    // caller try another.
    g_names16.emplace_back(path);
    errno = EEXIST;
    return -1;
}
// 42 is only a marker for success. No file is opened, so the tests must not close it.
int opened16(const VUN_UTF16*, int, int) { return 42; }
int opened8(const char*, int, int) { return 42; }

TEST_F(Mkstemps, TemplatesAtTheirLengthAndTheNameAlphabet) {
    VUN_mkstemps_set_test_hooks(opened16, opened8, 0);
    struct Case {
        std::string tmpl;
        int suffix;
        int rc;
    } cases[] = {{"XXXXXX", 0, 42}, {"XXXXX", 0, -1}, {"XXXXXXab", 2, 42}, {"XXXXXab", 2, -1}};
    for (const auto& c : cases) {
        U16 t16(c.tmpl.begin(), c.tmpl.end());
        std::string t8 = c.tmpl;
        errno = 0;
        EXPECT_EQ(VUN_mkstemps(t16.data(), c.suffix), c.rc) << c.tmpl;
        EXPECT_EQ(VUN_mkstempsR(t8.data(), c.suffix), c.rc) << c.tmpl;
        if (c.rc < 0) EXPECT_EQ(errno, EINVAL) << c.tmpl;
    }
    // A negative suffix length never looks past the terminator, not even at
    // six X that follow it in memory.
    char hidden8[] = "aXXXXXX\0XXXXXX";
    // The string has 7 units, so an unchecked start of 7 - 6 + 7 = 8 would land on the first X
    // behind the terminator.
    VUN_UTF16 hidden16[] = u"aXXXXXX\0XXXXXX";
    errno = 0;
    EXPECT_EQ(VUN_mkstempsR(hidden8, -7), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(VUN_mkstemps(hidden16, -7), -1);
    EXPECT_EQ(errno, EINVAL);

    // 62 names in a row take every character of the alphabet in the first place.
    g_names16.clear();
    // The third argument limits the names tried, and record16 reports each as taken, so 62 are
    // recorded.
    VUN_mkstemps_set_test_hooks(record16, nullptr, 62);
    U16 t = u"aXXXXXX";
    EXPECT_EQ(VUN_mkstemps(t.data(), 0), -1);
    ASSERT_EQ(g_names16.size(), 62u);
    std::string firsts;
    for (const U16& name : g_names16) firsts += static_cast<char>(name[1]);
    // The starting character isn't fixed, so the names are sorted; equality then means that each
    // character occurred exactly once.
    std::sort(firsts.begin(), firsts.end());
    EXPECT_EQ(firsts, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
}

TEST_F(Mkstemps, ExhaustionThroughAnInjectedOpener) {
    U16 m = u"/x/aXXXXXX";
    g_calls = 0;
    VUN_mkstemps_set_test_hooks(mixed16, nullptr, 0);
    EXPECT_EQ(VUN_mkstemps(m.data(), 0), 42);
    EXPECT_EQ(g_calls, 2000);

    U16 t = u"/x/aXXXXXX";
    g_calls = 0;
    VUN_mkstemps_set_test_hooks(refuse16, nullptr, 0);
    EXPECT_EQ(VUN_mkstemps(t.data(), 0), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(g_calls, 1000);

    g_calls = 0;
    VUN_mkstemps_set_test_hooks(taken16, taken8, 5000);
    t = u"/x/aXXXXXX";
    EXPECT_EQ(VUN_mkstemps(t.data(), 0), -1);
    EXPECT_EQ(errno, EEXIST);
    // This must be checked before the 8-bit call below, as taken8 adds to the same counter.
    EXPECT_EQ(g_calls, 5000);
    EXPECT_EQ(t[0], 0);  // the template is emptied
    char t8[] = "/x/bXXXXXX";
    EXPECT_EQ(VUN_mkstempsR(t8, 0), -1);
    EXPECT_EQ(t8[0], 0);
}

TEST(Closefrom, ClosesFromLowUp) {
    // The closing happens in a child so that the test process keeps its own descriptors.
    pid_t pid = fork();
    if (pid == 0) {
        int a = open("/dev/null", O_RDONLY);
        // The gap between a and 777 shows that closing goes on past unused numbers.
        int b = dup2(a, 777);
        VunClosefrom(3);
        bool ok = fcntl(a, F_GETFD) == -1 && fcntl(b, F_GETFD) == -1;
        for (int fd = 0; fd < 3; ++fd) ok = ok && fcntl(fd, F_GETFD) != -1;
        // _exit skips the exit handlers and stream flushing inherited from the test process; the
        // status carries the result back.
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(RlimitSetParam(u"a", u"b"), -1);
    EXPECT_EQ(RlimitTestParam(u"a", u"b"), -1);
    UxportDummy();
}

}  // namespace
