// Operating-system texts against glibc's own texts, converted with ICU.
#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/child_process.h"
#include "runtime/u16ostext.h"
#include "support/trace_capture.h"

namespace {

using U16 = std::u16string;

// Gives the reference text by a route that does not touch the runtime under test. The result is an
// owned copy, so a later strerror call that reuses its buffer cannot change it.
U16 icu(const char* s) {
    UChar out[1024];
    int32_t len = 0;
    UErrorCode ec = U_ZERO_ERROR;
    u_strFromUTF8(out, 1024, &len, s, -1, &ec);
    EXPECT_TRUE(U_SUCCESS(ec));
    return U16(out, static_cast<size_t>(len));
}

TEST(ErrorTexts, AgreeWithGlibcAndCutAtTheSize) {
    for (int e : {ENOENT, EACCES, ENAMETOOLONG, EILSEQ, 0, 9999}) {
        U16 want = icu(strerror(e));
        const VUN_UTF16* s = strerrorU16(e);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(U16(s), want) << e;
    }
    U16 want = icu(strerror(ENOENT));
    size_t len = want.size();
    // Sizes count the terminator. With glibc's English text of 25 characters, size 26 succeeds, 25
    // gives ERANGE and the first 24 units, and 1 gives ERANGE and an empty text.
    struct Case {
        size_t size;
        int rc;
        U16 text;
    } cases[] = {
        {len + 1, 0, want}, {len + 20, 0, want}, {len, ERANGE, want.substr(0, len - 1)}, {1, ERANGE, u""}};
    for (const auto& c : cases) {
        VUN_UTF16 buf[128];
        std::fill(std::begin(buf), std::end(buf), u'@');
        EXPECT_EQ(strerror_rU16(ENOENT, buf, c.size), c.rc) << c.size;
        EXPECT_EQ(U16(buf), c.text);
    }
    VUN_UTF16 buf[4] = {u'@', u'@'};
    EXPECT_EQ(strerror_rU16(ENOENT, nullptr, 10), ERANGE);
    EXPECT_EQ(strerror_rU16(ENOENT, buf, 0), ERANGE);
    EXPECT_EQ(buf[0], u'@');
    EXPECT_EQ(strerror_rU16(9999, buf, 4), EINVAL);  // the system's answer, buffer untouched
    EXPECT_EQ(buf[0], u'@');

    const VUN_UTF16* a = strerrorU16(ENOENT);
    const VUN_UTF16* b = strerrorU16(EACCES);
    EXPECT_EQ(a, b);  // one buffer per thread
    EXPECT_EQ(U16(a), icu(strerror(EACCES)));
    const VUN_UTF16* other = nullptr;
    // The pointer is compared after join but not read through, as the thread's buffer need not
    // outlive the thread.
    std::thread([&] { other = strerrorU16(EPERM); }).join();
    EXPECT_NE(other, a);
    EXPECT_EQ(U16(a), icu(strerror(EACCES)));  // untouched by the other thread
}

// A message catalogue of one entry and no header, so that gettext hands the
// translation over unconverted.
void writeCatalogue(const std::string& path, const std::string& id, const std::string& str) {
    // Offsets are in bytes. The seven header words take 28, where the table of ids starts; its one
    // pair of length and offset takes 8, which puts the table of translations at 36 and the first
    // text at 44. A hash table size of 0 makes gettext search the ids instead.
    const uint32_t head[7] = {0x950412de, 0, 1, 28, 36, 0, 44};
    // Lengths leave out the terminator, though it is written too. An id of 25 bytes fills 44 to 69
    // with it, and the translation starts at 44 + 25 + 1 = 70.
    const uint32_t ids[2] = {static_cast<uint32_t>(id.size()), 44};
    const uint32_t strs[2] = {static_cast<uint32_t>(str.size()), static_cast<uint32_t>(44 + id.size() + 1)};
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(head, 4, 7, f);
    fwrite(ids, 4, 2, f);
    fwrite(strs, 4, 2, f);
    fwrite(id.c_str(), 1, id.size() + 1, f);
    fwrite(str.c_str(), 1, str.size() + 1, f);
    fclose(f);
}

// glibc translates its error texts through the catalogue bound to its domain;
// one in Latin-1 gives a text that is not UTF-8.
TEST(ErrorTexts, TextNotUtf8IsReplaced) {
    vuntest::TempDir dir("vun_msgs_");
    const std::string d = dir.path() + "/vt";
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((d + "/LC_MESSAGES").c_str(), 0700), 0);
    // The id has to match glibc's untranslated text byte for byte, so it is taken before the
    // catalogue is bound. The literal is in two pieces because b and e are hex digits and would
    // otherwise join the escape.
    writeCatalogue(d + "/LC_MESSAGES/libc.mo", strerror(ENOENT),
                   "Datei \xfc"
                   "berall fort");
    // Locale and text domain belong to the whole process, so they are changed in a child only. The
    // exit codes tell which step failed.
    const vuntest::Child c = vuntest::inChild(
        [&] {
            // gettext ignores LANGUAGE while the locale is plain C.
            setlocale(LC_ALL, "C.UTF-8");
            bindtextdomain("libc", dir.path().c_str());
            if (strerror(ENOENT)[6] != '\xfc') _exit(3);  // the catalogue is not in use
            const U16 replaced = u"Could not convert error no. 2 to UTF-16 characters";
            const VUN_UTF16* s = strerrorU16(ENOENT);
            if (s == nullptr || U16(s) != replaced) _exit(4);
            VUN_UTF16 buf[64];
            // A replacement that fits gives EILSEQ, one that does not gives ERANGE. It has 50
            // units: size 51 holds it whole, size 50 leaves the first 49.
            struct Case {
                size_t size;
                int rc;
                U16 text;
            } cases[] = {
                {replaced.size() + 1, EILSEQ, replaced},
                {replaced.size(), ERANGE, replaced.substr(0, replaced.size() - 1)},
            };
            for (const Case& k : cases) {
                if (strerror_rU16(ENOENT, buf, k.size) != k.rc || U16(buf) != k.text) _exit(5);
            }
            if (strerror_rU16(EACCES, buf, 64) != 0) _exit(6);  // other texts as they are
        },
        {{"LANGUAGE", "vt"}});
    EXPECT_EQ(c.status, 0) << c.err;
}

TEST(ErrorTexts, PerrorWritesPrefixAndText) {
    testing::internal::CaptureStderr();
    errno = ENOENT;
    int r = perrorU16(u"open \u00E4");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, std::string("open \xC3\xA4: ") + strerror(ENOENT) + "\n");
    EXPECT_EQ(r, 1);
    testing::internal::CaptureStderr();
    errno = EACCES;
    // An empty prefix still brings the colon and the blank; the C library's perror leaves both out
    // in that case.
    perrorU16(u"");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(": ") + strerror(EACCES) + "\n");
}

TEST(TimeTexts, AgreeWithGlibc) {
    time_t t = 1700000000;
    struct tm tm;
    gmtime_r(&t, &tm);
    char a[64], c[64];
    asctime_r(&tm, a);
    ctime_r(&t, c);
    VUN_UTF16 buf[256];
    EXPECT_EQ(asctime_rU16(&tm, buf), buf);
    EXPECT_EQ(U16(buf), icu(a));
    EXPECT_EQ(ctime_rU16(&t, buf), buf);
    EXPECT_EQ(U16(buf), icu(c));
    EXPECT_EQ(U16(asctimeU16(&tm)), icu(a));
    EXPECT_EQ(U16(ctimeU16(&t)), icu(c));
    EXPECT_EQ(asctime_rU16(nullptr, buf), nullptr);

    char f[64];
    size_t flen = strftime(f, sizeof f, "%Y-%m-%d %H:%M:%S", &tm);
    U16 want = icu(f);
    // The text has 19 characters, so size 20 is the smallest that works and 19 already gives 0. C
    // leaves the contents of the buffer open after a 0; here the first unit must be unchanged.
    struct Case {
        size_t size;
        size_t rc;
    } cases[] = {{flen + 1, flen}, {flen, 0}, {1, 0}};
    for (const auto& k : cases) {
        std::fill(std::begin(buf), std::end(buf), u'@');
        EXPECT_EQ(strftimeU16(buf, k.size, u"%Y-%m-%d %H:%M:%S", &tm), k.rc);
        if (k.rc)
            EXPECT_EQ(U16(buf), want);
        else
            EXPECT_EQ(buf[0], u'@');  // untouched
    }
    EXPECT_EQ(strftimeU16(nullptr, 10, u"%Y", &tm), 0u);
    EXPECT_EQ(strftimeU16(buf, 256, u"", &tm), 0u);
    // An empty text also returns 0, as the line before shows, so errno has to tell a refused
    // format from it and must start at 0.
    errno = 0;
    EXPECT_EQ(strftimeU16(buf, 256, nullptr, &tm), 0u);
    EXPECT_EQ(errno, EINVAL);
    // The format's buffer holds 255 bytes and the terminator.
    EXPECT_EQ(strftimeU16(buf, 256, U16(255, u'x').c_str(), &tm), 255u);
    EXPECT_EQ(U16(buf), U16(255, u'x'));
    // A result of 256 units would not fit buf either and would give 0 anyway; ENAMETOOLONG shows
    // that the format itself was refused.
    for (size_t n : {256, 300}) {
        errno = 0;
        EXPECT_EQ(strftimeU16(buf, 256, U16(n, u'x').c_str(), &tm), 0u);
        EXPECT_EQ(errno, ENAMETOOLONG);
    }
}

TEST(SystemTexts, LocaleHostTtyDigits) {
    const char* now = setlocale(LC_NUMERIC, nullptr);
    const VUN_UTF16* l = setlocaleU16(LC_NUMERIC, nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(U16(l), icu(now));
    EXPECT_EQ(U16(setlocaleU16(LC_NUMERIC, u"C")), u"C");
    EXPECT_EQ(setlocaleU16(LC_NUMERIC, u"xx_NOWHERE"), nullptr);
    // A name of 255 bytes reaches the platform, which knows no such locale;
    // one of 256 does not fit its buffer.
    errno = 0;
    EXPECT_EQ(setlocaleU16(LC_NUMERIC, U16(255, u'x').c_str()), nullptr);
    EXPECT_NE(errno, ENAMETOOLONG);
    EXPECT_EQ(setlocaleU16(LC_NUMERIC, U16(256, u'x').c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);

    char host[256];
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    U16 want = icu(host);
    VUN_UTF16 buf[300];
    EXPECT_EQ(gethostnameU16(buf, want.size() + 1), 0);
    EXPECT_EQ(U16(buf), want);
    errno = 0;
    EXPECT_EQ(gethostnameU16(buf, want.size()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    int decpt = 0, sign = 0, d2 = 0, s2 = 0;
    char want8[64];
    // Five digits of -3.14159 are 31416. The text carries neither sign nor point; these come back
    // through the two int pointers.
    ecvt_r(-3.14159, 5, &d2, &s2, want8, sizeof want8);
    EXPECT_EQ(U16(ecvtU16(-3.14159, 5, &decpt, &sign)), icu(want8));
    EXPECT_EQ(decpt, d2);
    EXPECT_EQ(sign, s2);
    std::string many(200, '7');
    errno = 0;
    vuntest::TraceCapture cap(U16_TRACE_LOW);
    // The helper is called directly with 200 digits. It keeps 127, and the loss shows in the trace
    // but not in errno, so the capture has to be in place first.
    U16 kept = U16(vun_detail::ecvtDigitsToU16(many.c_str()));
    EXPECT_EQ(kept, U16(127, u'7'));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(cap.count("Function excvtU16 :\nArray wstring length MAX_NDIGITS is too small."), 1);
}

}  // namespace
