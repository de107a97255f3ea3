// Every flat table against the loader's own tables of its two pages: byte b
// decoded through the source page's input tables (controls included) and
// the character encoded through the target page's output tables; SUB where
// the source decodes nothing or the target has no single byte. A character
// the target drops on output (1824's marks) keeps the byte the target reads
// it from.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "codepage/cptest_loader.h"
#include "codepage/f5data.h"

namespace {

using cptest::Bytes;
using cptest::CacheTest;
using cptest::load;
using cptest::Params;
using cptest::rowOf;
using cptest::U16;

class FlatTablesLoaded : public CacheTest {};

uint8_t flatSubstitute(const std::string& page) {
    std::u16string p(page.begin(), page.end());
    const unsigned char* row = rscpf5gir_get_f5_codepage_raw(p.c_str());
    return row != nullptr && row[7] == '0' && row[8] == '1' ? 0x3F : 0x1A;
}

// The character of one byte through a page's variant-1 input tables.
bool decodeByte(const std::string& page, uint8_t b, uint32_t* cp) {
    const std::vector<cptest::Decoded> d = cptest::decode(rscpmpGet(), rowOf(page)->in[1].anchor_t1, {b});
    if (d.size() != 1 || d[0].kind != 1 || d[0].bytes != 1) return false;
    *cp = d[0].value;
    return true;
}

TEST_F(FlatTablesLoaded, EveryTableEqualsTheLoadedPages) {
    Params p(std::map<U16, U16>{{u"rsts/ccc/cachesize", u"16776192"}});
    ASSERT_EQ(rscpi_init(-1), 0);
    std::set<std::string> loaded;
    int tables = 0;
    for (const F5FlatTable* t = F5_F1TABLES; t->table != nullptr; ++t, ++tables) {
        const std::string src(t->source, 4), dst(t->target, 4);
        SCOPED_TRACE(src + " -> " + dst);
        for (const std::string& page : {src, dst}) {
            if (!loaded.insert(page).second) continue;
            ASSERT_EQ(load(page, 6), 0) << page;   // input, variant 1
            ASSERT_EQ(load(page, 22), 0) << page;  // output, variant 1
        }
        const int32_t t2 = static_cast<int32_t>(rowOf(dst)->out[1].t2_offset);
        ASSERT_NE(t2, 0);
        std::map<uint32_t, uint8_t> targetReads;
        for (int x = 255; x >= 0; --x) {
            uint32_t c = 0;
            if (decodeByte(dst, uint8_t(x), &c)) targetReads[c] = uint8_t(x);
        }
        const uint8_t sub = flatSubstitute(dst);
        for (int b = 0; b < 256; ++b) {
            uint8_t want = sub;
            uint32_t c = 0;
            if (decodeByte(src, uint8_t(b), &c)) {
                const cptest::Encoded e = cptest::encode(rscpmpGet(), t2, c);
                if (e.bytes.size() == 1)
                    want = e.bytes[0];
                else if (e.rule && (e.ruleEntry & 0x7F) == 72 && targetReads.count(c))
                    want = targetReads[c];
            }
            EXPECT_EQ(int(t->table[b]), int(want)) << "byte " << b;
        }
    }
    EXPECT_GE(tables, 80);
}

}  // namespace
