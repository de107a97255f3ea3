// The method 1B_to_1B: two single-byte pages related by one 256-byte table
// of the flat converter, kept in the cache's secondary area.
#include <algorithm>
#include <atomic>

#include "codepage/conv_internal.h"
#include "codepage/conv_methods.h"

// The table offset is only good for the block the object was activated on:
// a stale object is re-activated first, and one that no longer gets this
// method converts by the method it got.
int duvi_method_1b_to_1b(duviRun& r) {
    duviCObj_t* const o = r.obj;
    for (int attempt = 0;; ++attempt) {
        CCCC* b = duvi_pin_block();
        if (!b) return duvi_conv_error(RSCPENOCONV, -1, 34, __LINE__, u"CCC not proper initialized", u"F34");
        if (o->timestamp == duvi_block_generation(b) && duvi_obj_f1_sound(b, o->ccci_f1_in_7)) {
            r.block = b;
            break;
        }
        duvi_unpin_block(b);
        if (attempt == 2)
            return duvi_conv_error(RSCPENOCONV, -1, 180, __LINE__, u"missing char code param", u"F38");
        if (int rc = duvi_reactivate(o, 1, true)) return rc;
        if (o->method != VUNCCM_1B_to_1B) return duvi_run_dispatch(r);
    }
    const unsigned char* const table = duvi_bytes(r.block) + o->ccci_f1_in_7;
    const ptrdiff_t n = std::min(r.inLen, r.outRoom);
    const unsigned char* const in = r.inStart;
    unsigned char* const out = r.outStart;
    for (ptrdiff_t i = 0; i < n; ++i) out[i] = table[in[i]];
    r.inPos = r.charStart = r.inStart + n;
    r.outPos = r.outStart + n;
    // Room for the whole input converts it all; less ends as output full.
    if (r.outRoom < r.inLen) return duvi_run_output_full(r);
    return duvi_run_normal_end(r);
}
