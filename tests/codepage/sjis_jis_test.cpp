// The Shift-JIS to JIS pair conversion against glibc iconv: every double-byte
// Shift-JIS character iconv knows becomes the EUC-JP pair less 0x80 each.
#include <gtest/gtest.h>
#include <iconv.h>

#include <vector>

#include "codepage/japanese.h"

namespace {

TEST(SjisJis, AgainstIconv) {
    iconv_t cd = iconv_open("EUC-JP", "SHIFT_JIS");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    int compared = 0;
    std::vector<int> leads;
    for (int l = 0x81; l <= 0x9F; ++l) leads.push_back(l);
    for (int l = 0xE0; l <= 0xEF; ++l) leads.push_back(l);
    for (int l : leads) {
        for (int t = 0x40; t <= 0xFC; ++t) {
            if (t == 0x7F) continue;
            char in[2] = {static_cast<char>(l), static_cast<char>(t)};
            char out[8];
            char* ip = in;
            char* op = out;
            size_t il = 2, ol = sizeof out;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || op - out != 2) continue;
            const auto e1 = static_cast<unsigned char>(out[0]), e2 = static_cast<unsigned char>(out[1]);
            if (e1 < 0xA1 || e1 > 0xFE) continue;  // half-width katakana: not JIS X 0208
            unsigned char a = static_cast<unsigned char>(l), b = static_cast<unsigned char>(t);
            nls_sjis_jis(&a, &b);
            ASSERT_EQ(a, e1 - 0x80) << std::hex << l << " " << t;
            ASSERT_EQ(b, e2 - 0x80) << std::hex << l << " " << t;
            ++compared;
        }
    }
    iconv_close(cd);
    EXPECT_GT(compared, 6000);
    unsigned char a = 0x88, b = 0x9F;  // the first level-1 kanji
    nls_sjis_jis(&a, &b);
    EXPECT_EQ(a, 0x30);
    EXPECT_EQ(b, 0x21);
}

}  // namespace
