// Formatted output to a FILE: UTF-8 bytes checked against ICU's UTF-8 of the
// expected UTF-16 text, failing and short writes through a cookie stream.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/u16printf.h"

namespace {

using U16 = std::u16string;

std::string icuUtf8(const U16& text) {
    char out[1024];
    int32_t n = 0;
    UErrorCode ec = U_ZERO_ERROR;
    u_strToUTF8WithSub(out, sizeof out, &n, text.data(), static_cast<int32_t>(text.size()), u'#', nullptr,
                       &ec);
    EXPECT_TRUE(U_SUCCESS(ec));
    return std::string(out, static_cast<size_t>(n));
}

std::string contents(FILE* f) {
    fflush(f);
    rewind(f);
    std::string s;
    for (int c; (c = fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
}

TEST(FileOutput, Utf8OfTheText) {
    struct Case {
        const char* name;
        int (*call)(FILE*);
        U16 text;  // what goes out, as UTF-16 (lone surrogates as '#')
        int rc;    // UTF-16 units
    } cases[] = {
        {"plain", [](FILE* f) { return fprintfU16(f, u"a%5db|%-4s|%c", 42, u"\u00e9\u4e16", 0x20ac); },
         u"a   42b|\u00e9\u4e16  |\u20ac", 14},
        {"pair in a string", [](FILE* f) { return fprintfU16(f, u"<%s>", u"\U0001F600"); }, u"<\U0001F600>",
         4},
        {"pair in the format", [](FILE* f) { return fprintfU16(f, u"\U0001F600%d", 1); }, u"\U0001F6001", 3},
        {"lone surrogate", [](FILE* f) { return fprintfU16(f, u"%s|", u"a\xd800z"); }, u"a#z|", 4},
        {"pair as two units", [](FILE* f) { return fprintfU16(f, u"%c%c", 0xd83d, 0xde00); }, u"##", 2},
        {"empty string", [](FILE* f) { return fprintfU16(f, u"[%s][%3s]", u"", u""); }, u"[][   ]", 7},
        {"bad directive", [](FILE* f) { return fprintfU16(f, u"ab%yc"); }, u"ab", -1},
        {"long float", [](FILE* f) { return fprintfU16(f, u"%.300f", 1.0); }, u"1." + U16(300, u'0'), 302},
    };
    for (const Case& c : cases) {
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(c.call(f), c.rc) << c.name;
        EXPECT_EQ(contents(f), icuUtf8(c.text)) << c.name;
        fclose(f);
    }
}

// A stream that accepts `room` bytes and then fails every write.
struct FailingStream {
    size_t room;
    std::string got;
};

ssize_t failingWrite(void* cookie, const char* buf, size_t n) {
    auto* l = static_cast<FailingStream*>(cookie);
    size_t k = n < l->room ? n : l->room;
    l->got.append(buf, k);
    l->room -= k;
    if (k == 0) {
        errno = ENOSPC;
        return -1;
    }
    return static_cast<ssize_t>(k);
}

TEST(FileOutput, FailedAndShortWrites) {
    const size_t rooms[] = {0, 3, 10};
    for (size_t room : rooms) {
        FailingStream l{room, {}};
        cookie_io_functions_t io{nullptr, failingWrite, nullptr, nullptr};
        FILE* f = fopencookie(&l, "w", io);
        ASSERT_NE(f, nullptr);
        // A one-byte buffer: glibc's unbuffered mode reports failed writes as
        // complete, a buffered one reports them short.
        static char one[1];
        setvbuf(f, one, _IOFBF, 1);
        EXPECT_EQ(fprintfU16(f, u"%s-%d-%c", u"abcdefgh", 12345, 'z'), -1) << room;
        fclose(f);
        EXPECT_EQ(l.got, std::string("abcdefgh-12345-z").substr(0, room)) << room;
    }
    // A text written in part is a failed write, also as the call's last.
    FailingStream l{4, {}};
    cookie_io_functions_t io{nullptr, failingWrite, nullptr, nullptr};
    FILE* f = fopencookie(&l, "w", io);
    ASSERT_NE(f, nullptr);
    static char one[1];
    setvbuf(f, one, _IOFBF, 1);
    EXPECT_EQ(fprintfU16(f, u"abcdef"), -1);
    fclose(f);
}

// A stream that refuses every write: a literal or text gives -1, a refused
// two-unit prefix -2; refused padding is no error, and an empty text writes
// nothing to a file.
TEST(FileOutput, RefusedWrites) {
    FILE* f = fopen("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fprintfU16(f, u"ab"), -1);
    EXPECT_EQ(fprintfU16(f, u"%c", 'x'), -1);
    EXPECT_EQ(fprintfU16(f, u"%#x", 255), -2);
    EXPECT_EQ(fprintfU16(f, u"%#o", 8), -1);
    EXPECT_EQ(fprintfU16(f, u"%5s", u""), 0);
    fclose(f);
}

TEST(FileOutput, PrintfCountsUnits) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 1);
        int rc = printfU16(u"%s\U0001F600", u"\u00e9\u4e16");
        fflush(stdout);
        _exit(rc);
    }
    close(fds[1]);
    char buf[64];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);  // units, not the 9 bytes
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), icuUtf8(u"\u00e9\u4e16\U0001F600"));
}

TEST(FileOutput, NullFile) {
    errno = 0;
    EXPECT_EQ(fprintfU16(nullptr, u"x"), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
