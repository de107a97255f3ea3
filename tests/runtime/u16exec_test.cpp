// Program execution: forked children exec the system's echo and env with
// UTF-16 arguments; the limits fail before any exec.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/u16exec.h"
#include "support/trace_capture.h"

namespace {

using U16 = std::u16string;

std::string which(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
        std::string p = std::string(dir) + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

U16 widenAscii(const std::string& s) { return U16(s.begin(), s.end()); }

// Runs body in a child whose standard output is captured; returns the output
// and the exit status.
template <class Body>
std::pair<std::string, int> inChild(Body body) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        body();
        _exit(errno == ENOENT ? 101 : errno == ENAMETOOLONG ? 102 : 103);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

TEST(Exec, ArgumentsArriveAsUtf8) {
    std::string echo = which("echo");
    ASSERT_FALSE(echo.empty());
    U16 path = widenAscii(echo);
    const VUN_UTF16* argv[] = {u"echo", u"\u00E4", u"\U0001F600", u"\xD800x", nullptr};
    auto [out, st] = inChild([&] { execvU16(path.c_str(), argv); });
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, "\xC3\xA4 \xF0\x9F\x98\x80 \xED\xA0\x80x\n");

    auto [out2, st2] = inChild([&] { execlU16(path.c_str(), u"echo", u"l\u00E4", nullptr); });
    EXPECT_EQ(out2, "l\xC3\xA4\n");
    auto [out3, st3] = inChild([&] { execlpU16(u"echo", u"echo", u"path", nullptr); });
    EXPECT_EQ(out3, "path\n");
    auto [out4, st4] = inChild([&] { execvpU16(u"echo", argv); });
    EXPECT_EQ(st4, 0);
}

TEST(Exec, EnvironmentVectors) {
    std::string env = which("env");
    ASSERT_FALSE(env.empty());
    U16 path = widenAscii(env);
    const VUN_UTF16* argv[] = {u"env", nullptr};
    const VUN_UTF16* envp[] = {u"A=\u00E4", u"B=2", nullptr};
    const VUN_UTF16* none[] = {nullptr};
    auto [out, st] = inChild([&] { execveU16(path.c_str(), argv, envp); });
    EXPECT_EQ(out, "A=\xC3\xA4\nB=2\n");
    auto [empty, st2] = inChild([&] { execveU16(path.c_str(), argv, none); });
    EXPECT_EQ(empty, "");
    EXPECT_EQ(st2, 0);
    auto [out3, st3] = inChild([&] { execleU16(path.c_str(), u"env", nullptr, envp); });
    EXPECT_EQ(out3, "A=\xC3\xA4\nB=2\n");
}

#define A8 u"a", u"a", u"a", u"a", u"a", u"a", u"a", u"a"

TEST(Exec, LimitsFailBeforeAnyExec) {
    std::string echo = which("echo");
    U16 path = widenAscii(echo);
    // 63 arguments start the program, 64 do not.
    auto [out, st] = inChild([&] {
        execlU16(path.c_str(), A8, A8, A8, A8, A8, A8, A8, u"a", u"a", u"a", u"a", u"a", u"a", u"b", nullptr);
    });
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out.size(), 62u * 2);
    testing::internal::CaptureStderr();
    errno = EDOM;
    int r = execlU16(path.c_str(), A8, A8, A8, A8, A8, A8, A8, A8, nullptr);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, EDOM);  // left as it was
    EXPECT_NE(testing::internal::GetCapturedStderr().find("MAX_PARAM_NUMBER"), std::string::npos);

    // A name of 1024 bytes is tried (the kernel answers), 1025 is not.
    const VUN_UTF16* argv[] = {u"x", nullptr};
    std::string long1024;
    while (long1024.size() < 1024) long1024 += "/d";
    errno = 0;
    EXPECT_EQ(execvU16(widenAscii(long1024).c_str(), argv), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(execvU16(widenAscii(long1024 + "d").c_str(), argv), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // 1023 bytes and a three-byte character: cut before it, the name would fit.
    errno = 0;
    EXPECT_EQ(execvU16((widenAscii(long1024.substr(0, 1023)) + u"\u20AC").c_str(), argv), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    struct Case {
        int rc;
        int err;
    } nulls[] = {
        {execvU16(nullptr, argv), ENOENT},           {execvpU16(nullptr, argv), ENOENT},
        {execlU16(nullptr, u"x", nullptr), ENOENT},  {execlU16(path.c_str(), nullptr), ENOENT},
        {execlpU16(nullptr, u"x", nullptr), ENOENT},
    };
    for (const auto& c : nulls) EXPECT_EQ(c.rc, -1);
    errno = 0;
    execlpU16(nullptr, u"x", nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    execvU16(nullptr, argv);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // A program that cannot start: a broken check must not replace the test.
    EXPECT_EQ(
        execleU16(u"/nonexistent/program", u"x", nullptr, static_cast<const VUN_UTF16* const*>(nullptr)), -1);
    EXPECT_EQ(errno, EINVAL);

    // Too much text for the stack bound.
    U16 big(100000, u'\u00E4');
    const VUN_UTF16* huge[] = {u"x", big.c_str(), big.c_str(), nullptr};
    errno = 0;
    EXPECT_EQ(execvU16(path.c_str(), huge), -1);
    EXPECT_EQ(errno, E2BIG);
    // The bound is 256 KiB for the vector and its strings: three pointers,
    // "x" and a text of 262117 bytes meet it and reach the kernel.
    for (size_t n : {size_t{262117}, size_t{262118}}) {
        const U16 text(n, u'a');
        const VUN_UTF16* atBound[] = {u"x", text.c_str(), nullptr};
        errno = 0;
        EXPECT_EQ(execvU16(u"/nonexistent/program", atBound), -1);
        EXPECT_EQ(errno, n == 262117 ? ENOENT : E2BIG) << n;
    }
}

TEST(Exec, FailingCallsTakeNoHeap) {
    const VUN_UTF16* argv[] = {u"x", u"\u00E4\u00E4\u00E4", nullptr};
    struct mallinfo2 before = mallinfo2();
    for (int i = 0; i < 100; ++i) execvU16(u"/nonexistent/program", argv);
    struct mallinfo2 after = mallinfo2();
    EXPECT_EQ(before.uordblks, after.uordblks);
    EXPECT_EQ(before.hblkhd, after.hblkhd);
}

}  // namespace
