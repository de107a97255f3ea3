// The lines of a database code-page file, judged as the start reads them,
// into a block of the fuzzer's own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"

namespace {

CCCC* block() {
    static CCCC* b = [] {
        auto* p = static_cast<CCCC*>(calloc(1, 200000));
        p->length = 200000;
        p->end_t2 = p->first_t2 = 180000;
        p->end_t7 = p->first_t7 = 200000;
        return p;
    }();
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The format-error lines go nowhere; the sanitizers still write to fd 2.
    stderr = fopen("/dev/null", "w");
    duvi_set_building_block(block());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rscpvDB__start_store_TCPDB();
    duvi_read_tcpdb_text(reinterpret_cast<const char*>(data), size);
    const CCCC* b = block();
    if (b->db_cp_count > kCcccDbCpMax) abort();
    return 0;
}
