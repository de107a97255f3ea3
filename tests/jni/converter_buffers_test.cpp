// The growing conversion of the converter natives against its cap: at the cap
// the text fits, one byte past it the loop stops with "Out of memory" and the
// requested size, and the area never grows beyond the cap. The natives run it
// with the largest Java array as the cap; a smaller one shows the same road
// without gigabytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codepage/conv.h"
#include "codepage/cp_error.h"
#include "jni/converter_buffers.h"

namespace {

using namespace vun_jni_cnv;

std::u16string field(const VUN_UTF16* units, size_t n) {
    std::u16string s(units, n);
    s.erase(s.find_last_not_of(u' ') + 1);
    return s;
}

TEST(ConverterBuffers, GrowingConversionAtItsCapAndPast) {
    constexpr size_t kCap = 4096;
    struct Case {
        size_t in;  // bytes of 1100, four bytes each in 4105
        int code;
        size_t consumed;
    };
    const Case cases[] = {{1, 0, 1}, {1024, 0, 1024}, {1025, RSCPEINTERN, 1024}, {5000, RSCPEINTERN, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        duviCObj_t o{};
        ASSERT_EQ(duviCInit(&o, u"1100", u"4105", 1, 1, 0), 0);
        ASSERT_EQ(duviCActivate(&o), 0);
        const std::vector<unsigned char> in(c.in, 'a');
        Duvi4jCnvBufCls buf;
        Progress p;
        rscpce_clear_error();
        EXPECT_EQ(growingConversion(&o, in.data(), in.size(), buf, kCap, 9, &p), c.code);
        EXPECT_EQ(p.consumed, c.consumed);
        EXPECT_EQ(p.written, 4 * c.consumed);
        EXPECT_LE(buf.GetSize(), kCap);
        for (size_t i = 0; i < p.written; ++i) ASSERT_EQ(buf.GetBuffer()[i], i % 4 ? 0 : 'a') << i;
        if (c.code == 0) continue;
        // Reported by this layer: the location of the caller, the size it would have needed.
        const duvi_error_entry& e = rscple_last_error()->entries[0];
        EXPECT_EQ(e.source, u'J');
        EXPECT_EQ(e.location, 9);
        EXPECT_EQ(field(e.msg_id, 3), u"CP8");
        EXPECT_EQ(field(e.par1, e.par1_len), u"8192&");
    }
}

}  // namespace
