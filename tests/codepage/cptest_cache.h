// Test helpers for the cache: a started cache per test and block fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cptest_capture.h"

namespace cptest {

// Releases whatever cache a test left behind.
class CacheTest : public ::testing::Test {
protected:
    void TearDown() override {
        rscpf_finish(-1);
        duviSetHook_AllocateCCCC(nullptr);
        duviSetHook_ReleaseCCCC(nullptr);
        duviSetHook_vungparam(nullptr);
        duviSetHook_WaitBefClearCCCC(nullptr);
    }
};

inline U16 text(const VUN_UTF16* f, size_t n) { return U16(f, n); }

inline const duvi_cp_row* findRow(const CCCC* b, const VUN_UTF16* cp) {
    duvi_cp_row key{};
    memcpy(key.codepage, cp, 8);
    return static_cast<const duvi_cp_row*>(
        bsearch(&key, duvi_rows(b), b->noof_char_codes, sizeof(duvi_cp_row), rscpcl__cmp_lookup));
}

}  // namespace cptest
