// How many pages the cache holds, and what an overflow leaves behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "codepage/cptest_loader.h"
#include "codepage/f5_lists.h"
#include "codepage/f5_raw.h"

namespace {

using cptest::Bytes;
using cptest::CacheTest;
using cptest::load;
using cptest::Params;
using cptest::U16;

const int kKinds[] = {5, 6, 9, 10, 21, 22, 25, 26};

// A digest of everything a page's loaded variants decode and encode.
size_t digest(const std::string& page) {
    const CCCC* b = rscpmpGet();
    const duvi_cp_row* r = cptest::rowOf(page);
    size_t h = 0;
    auto mix = [&h](size_t v) { h = h * 1000003u ^ v; };
    for (int v = 0; v < 4; ++v) {
        if (r->in[v].anchor_t1) {
            std::map<Bytes, uint32_t> seqs;
            Bytes prefix;
            cptest::sequences(b, r->in[v].anchor_t1, prefix, seqs);
            for (auto& [s, e] : seqs) mix(std::hash<std::string>()(cptest::hex(s))), mix(e);
        }
        if (r->out[v].t2_offset)
            for (auto& [c, e] : cptest::outputs(b, static_cast<int32_t>(r->out[v].t2_offset)))
                mix(c), mix(e.rule ? e.ruleEntry : std::hash<std::string>()(cptest::hex(e.bytes)));
    }
    return h;
}

struct Fill {
    int pages = 0;
    int32_t longBytes = 0;
    std::string overflowAt;
};

// Loads the pages in list order in all kinds until one does not fit.
Fill fill(std::vector<std::pair<std::string, size_t>>* loaded) {
    Fill f;
    for (const std::string& page : f5raw::words(f5lists::kLoadablePages)) {
        for (int k : kKinds) {
            CCCC* b = rscpmpGet();
            const int32_t end1 = b->end_t1, first2 = b->first_t2, first7 = b->first_t7;
            const uint16_t t1 = b->noof_t1, t2 = b->noof_t2;
            const int rc = load(page, k);
            if (rc == 32) {
                // The step that did not fit gave its tables back.
                EXPECT_EQ(b->end_t1, end1) << page << " " << k;
                EXPECT_EQ(b->first_t2, first2) << page << " " << k;
                EXPECT_EQ(b->noof_t1, t1);
                EXPECT_EQ(b->noof_t2, t2);
                (void)first7;
                f.overflowAt = page;
                f.longBytes = b->end_t7 - b->first_t7;
                return f;
            }
            EXPECT_EQ(rc, 0) << page << " " << k;
        }
        ++f.pages;
        if (loaded) loaded->push_back({page, 0});
    }
    f.longBytes = rscpmpGet()->end_t7 - rscpmpGet()->first_t7;
    return f;
}

class Capacity : public CacheTest {};

TEST_F(Capacity, PagesInTheLargestCache) {
    Params p(std::map<U16, U16>{{u"rsts/ccc/cachesize", u"16776192"}});
    ASSERT_EQ(rscpi_init(-1), 0);
    Fill f = fill(nullptr);
    printf("16776192 bytes: %d of 102 pages in all 8 kinds (overflow at %s), long-character area %d bytes\n",
           f.pages, f.overflowAt.empty() ? "none" : f.overflowAt.c_str(), f.longBytes);
    RecordProperty("pages_16776192", f.pages);
    EXPECT_GT(f.pages, 20);
}

TEST_F(Capacity, AnOverflowChangesNothingLoaded) {
    ASSERT_EQ(rscpi_init(-1), 0);
    std::vector<std::pair<std::string, size_t>> loaded;
    Fill f = fill(&loaded);
    printf("6000000 bytes: %d pages in all 8 kinds (overflow at %s), long-character area %d bytes\n", f.pages,
           f.overflowAt.c_str(), f.longBytes);
    RecordProperty("pages_6000000", f.pages);
    ASSERT_FALSE(f.overflowAt.empty());
    // Walk every loaded page again: the overflow left them as they were.
    // (Digests taken now and after a second overflow attempt.)
    for (auto& [page, h] : loaded) h = digest(page);
    rscpmpGet()->overflow = 0;
    EXPECT_EQ(load(f.overflowAt, 26), 32);
    for (auto& [page, h] : loaded) EXPECT_EQ(digest(page), h) << page;
}

}  // namespace
