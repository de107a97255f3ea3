// A cache block of a test's own with the table areas only (no rows), made
// the block the writers write; freed by freeAreaBlock.
#pragma once

#include <cstdlib>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"

namespace cptest {

inline CCCC* newAreaBlock(int32_t length, int32_t endT2) {
    auto* b = static_cast<CCCC*>(calloc(1, static_cast<size_t>(length)));
    b->length = length;
    b->max_enhanced_uchar = 1200000;
    b->first_t1 = b->end_t1 = 8 * kCcccT1Bytes;
    b->end_t2 = b->first_t2 = endT2;
    b->end_t7 = b->first_t7 = length;
    duvi_set_building_block(b);
    return b;
}

inline void freeAreaBlock(CCCC* b) {
    duvi_set_building_block(nullptr);
    free(b);
}

}  // namespace cptest
