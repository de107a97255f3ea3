// The recording error function stand-in, installed in the converters' hook:
// the converters' codes stay 32, 512 and 2048 and every error is recorded.
#include <gtest/gtest.h>

#include <string>

#include "runtime/rscpe_standin.h"
#include "runtime/utfconv.h"

namespace {

using U16 = std::u16string;

// Returns the converter's code, 0 when all was written. room may be at most the 64 bytes of out.
int convert(const U16& in, size_t room) {
    const VUN_UTF16* src = in.data();
    unsigned char out[64];
    unsigned char* dst = out;
    return Utf16nToUtf8n(&src, in.data() + in.size(), &dst, out + room);
}

TEST(RscpeStandin, ConverterCodesStayAndErrorsAreRecorded) {
    duviSetHook_rscpe__error(rscpe__error);
    rscpe_standin_clear();
    struct Case {
        U16 in;
        size_t room;
        int rc;
    } cases[] = {{u"ab", 1, 32}, {u"a\xDC00", 8, 2048}, {u"a\xD800", 8, 512}, {u"ok", 8, 0}};
    for (const auto& c : cases) EXPECT_EQ(convert(c.in, c.room), c.rc);
    ASSERT_EQ(rscpe_standin_count(), 3);
    // Entry 0 is the newest, so the classes come in reverse order of the rows; the last row
    // converts without error and adds none.
    EXPECT_EQ(rscpe_standin_entry(0)->errClass, 512);
    EXPECT_EQ(rscpe_standin_entry(1)->errClass, 2048);
    EXPECT_EQ(rscpe_standin_entry(2)->errClass, 32);
    EXPECT_NE(rscpe_standin_entry(0)->module[0], 0);
    EXPECT_GT(rscpe_standin_entry(0)->line, 0);
    EXPECT_EQ(rscpe_standin_entry(3), nullptr);
    // Takes the hook out again, so later tests do not record here.
    duviSetHook_rscpe__error(nullptr);
}

TEST(RscpeStandin, KeepsTheNewestFiveAndItsFields) {
    rscpe_standin_clear();
    for (int i = 0; i < 7; ++i)
        rscpe__error(8, u'O', -1, u"krn/x", i, 10 + i, u"t", nullptr, nullptr, 0, nullptr, 0);
    // Seven errors were recorded and five are kept, so reportNo runs from 6 down to 2, and 0 and 1
    // are gone.
    ASSERT_EQ(rscpe_standin_count(), 5);
    EXPECT_EQ(rscpe_standin_entry(0)->reportNo, 6);
    EXPECT_EQ(rscpe_standin_entry(4)->reportNo, 2);

    U16 longPar(100, u'p');
    // Length -1 reads to the terminator and par1 keeps 64 of the 100 units; length 3 takes abc.
    // Class 16 with third argument 8 returns 0; class 8 with 8 | 16 below returns 8.
    EXPECT_EQ(rscpe__error(16, u'O', 8, nullptr, 1, 2, nullptr, nullptr, longPar.c_str(), -1, u"abcdef", 3),
              0);
    const RscpeStandinEntry* e = rscpe_standin_entry(0);
    EXPECT_EQ(U16(e->module), u"?modul?");
    EXPECT_EQ(U16(e->text), u"?text?");
    EXPECT_EQ(U16(e->par1), U16(64, u'p'));
    EXPECT_EQ(U16(e->par2), u"abc");
    EXPECT_EQ(rscpe__error(8, u'O', 8 | 16, u"m", 1, 2, u"t", nullptr, nullptr, 0, nullptr, 0), 8);
}

}  // namespace
