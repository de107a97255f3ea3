// The process and user code page, languages and code-page numbers.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>

#include "codepage/cptest_cache.h"
#include "codepage/process_codepage.h"

namespace {

using cptest::U16;

// The calls that return 128 still fill the output they are given, so a caller that goes on
// regardless works with 4103, 1101 or E. The front code page comes back as four zero units, and a
// null output is accepted there.
TEST(ProcessCodePage, DefaultsWithoutAContext) {
    VUN_UTF16 cp[4];
    EXPECT_EQ(duviGetUserUsingCodePage(cp), 128);
    EXPECT_EQ(U16(cp, 4), u"4103");
    EXPECT_EQ(U16(GetProcessCodePageU()), u"4103");
    EXPECT_EQ(duviGetUserUsingMBCP(cp), 128);
    EXPECT_EQ(U16(cp, 4), u"1101");
    EXPECT_EQ(duviGetUserFrontCodePage(cp), 128);
    EXPECT_EQ(U16(cp, 4), U16(4, 0));
    EXPECT_EQ(duviGetUserFrontCodePage(nullptr), 128);
    VUN_UTF16 l = 0;
    EXPECT_EQ(duviGetUserUsingLang(&l), 128);
    EXPECT_EQ(l, u'E');
    EXPECT_EQ(duviGet2ndLang(&l), 128);
    EXPECT_EQ(l, u'E');
    VUN_UTF16 list[3];
    EXPECT_EQ(duviGetLangEnglishOnly(list, 3), 128);
    EXPECT_EQ(U16(list, 3), u"E  ");
    // A length of 0 is refused with 32, whereas a length of 3 gives the letter and two blanks of
    // padding.
    EXPECT_EQ(duviGetLangEnglishOnly(list, 0), 32);
    EXPECT_TRUE(duviIsLangASLogin(u'E'));
    EXPECT_FALSE(duviIsLangASLogin(u'D'));
    EXPECT_FALSE(duviIsLangLoaded(u'E'));
    EXPECT_FALSE(duviIsLangAllowed(u'E'));
}

// The inputs are made by iconv, not typed in.
TEST(ProcessCodePage, UnderstandsCodePageNumbers) {
    // The same four digits arrive as 31 31 30 30, as F1 F1 F0 F0 or as two-byte units. The UTF-16
    // names with a fixed byte order write no byte order mark, so the text fills exactly eight
    // bytes.
    for (const char* from : {"ASCII", "IBM500", "UTF-16LE", "UTF-16BE"}) {
        iconv_t cd = iconv_open(from, "ASCII");
        ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << from;
        char in[] = "1100";
        unsigned char out[8] = {};
        char* ip = in;
        char* op = reinterpret_cast<char*>(out);
        size_t il = 4, ol = 8;
        ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), size_t(-1));
        iconv_close(cd);
        EXPECT_EQ(U16(duviUnderstandCodePageNumber(out).cp, 4), u"1100") << from;
    }
    // Bytes that are not four digits in one of those encodings come back unchanged, all eight of
    // them.
    const unsigned char other[8] = {'a', 'b', '1', '2', 1, 2, 3, 4};
    VUN_S_CODEPAGE r = duviUnderstandCodePageNumber(other);
    EXPECT_EQ(memcmp(r.cp, other, 8), 0);
}

// Runs first in its own order: the cache's query is not registered yet.
TEST(ProcessCodePage, DatabaseCodePagesFromTheProfile) {
    if (GetDBCodePages(nullptr, 0, nullptr) != 128) GTEST_SKIP() << "a cache registered its query before";
    testing::internal::CaptureStderr();
    // The return code 0 does not mean that the value was taken: "11" leaves the list empty, as the
    // count of 0 shows.
    EXPECT_EQ(SetDBCodePageFromProfile(u"11"), 0);
    VUN_UTF16 db[2][4];
    int count = -1;
    EXPECT_EQ(GetDBCodePages(db, 2, &count), 128);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(SetDBCodePageFromProfile(u"1100"), 0);
    EXPECT_EQ(GetDBCodePages(db, 2, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(U16(db[0], 4), u"1100");
    EXPECT_EQ(GetDBCodePages(db, 0, &count), 32);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Profile non-numeric. Ignored."),
              std::string::npos);
}

TEST(ProcessCodePage, SetFromEnvironmentOnce) {
    testing::internal::CaptureStderr();
    VUN_UTF16 cp[4];
    GetProcessCodePage(cp);
    EXPECT_EQ(SetProcessCodePageFromEnv(cp), 0);
    // The page in force is passed first and gives 0; a different one gives 1 and leaves 4103 in
    // place.
    EXPECT_EQ(SetProcessCodePageFromEnv(u"1100"), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ignored because of VUN profile."), std::string::npos);
    GetProcessCodePage(cp);
    EXPECT_EQ(U16(cp, 4), u"4103");
}

}  // namespace
