// What the code-page benchmarks share: a started cache with its trace lines
// silenced, and objects with the Java road's settings.
#pragma once

#include "codepage/cache.h"
#include "codepage/conv.h"
#include "codepage/cp_error.h"

namespace cpbench {

inline int quiet(const VUN_UTF16*, int) { return 0; }

inline void startCache() {
    static bool started = [] {
        rscpst_set_trace(&quiet, 1);
        return rscpi_init(-1) == 0;
    }();
    (void)started;
}

// Activated with control codes tried and own characters not converted.
inline duviCObj_t object(const VUN_UTF16* in, const VUN_UTF16* out) {
    startCache();
    duviCObj_t o;
    duviCInit(&o, in, out, 1, 0, 0);
    o.ctrlcodes = 1;
    o.ownCh = 0;
    duviCActivate(&o);
    return o;
}

}  // namespace cpbench
