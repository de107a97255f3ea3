// The table builder driven by a byte program: input sequences with codes and
// rules, outputs of 1 to 126 bytes and output rules, then a decode through
// the tables. Both free areas must stay zero, and no walk may leave the block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codepage/cache.h"
#include "codepage/cache_builder.h"
#include "codepage/cache_internal.h"
#include "codepage/cache_tables.h"
#include "codepage/cptest_block.h"
#include "codepage/cptest_walker.h"

namespace {

constexpr int32_t kLength = 240000;

bool zero(const CCCC* b, int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i)
        if (duvi_bytes(b)[i]) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    stderr = fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    CCCC* b = cptest::newAreaBlock(kLength, 220000);
    rscpsst__save_state_of_tabs();
    uint16_t anchor = rscpc1__create_t1();
    int32_t t2 = rscpc2__create_t2();
    auto* a = reinterpret_cast<uint32_t*>(duvi_bytes(b) + size_t{anchor} * kCcccT1Bytes);
    auto* t2p = reinterpret_cast<uint16_t*>(duvi_bytes(b) + t2);
    size_t i = 0;
    auto next = [&]() -> uint8_t { return i < n ? d[i++] : 0; };
    while (i + 4 < n) {
        const uint8_t op = next();
        const int len = 1 + next() % 6;
        uint8_t seq[16] = {};                               // room for the longest output asked for (len + 3)
        for (int k = 0; k < len; ++k) seq[k] = next() % 8;  // a small alphabet meets often
        const uint32_t c = 0x20 + next() * 37u;
        int rc = 0;
        switch (op % 6) {
            case 0:
                rc = rscpei6__enter_in_126code(a, u"F", c, 0, len, seq, op >> 7, (op >> 3) % 3 == 0 ? 1 : -1);
                break;
            case 1:
                rc = rscpeir__enter_in_rule(a, u"F", 0, op, op % 70, len, seq, op >> 7, (op >> 6) & 1, -1);
                break;
            case 2:
                rc = rscpeo1__enter_out_1code(t2p, u"F", c, seq[0], op >> 6, 0);
                break;
            case 3:
                rc = rscpeo4__enter_out_4code(t2p, u"F", c, len, seq[0], seq[1], seq[2], seq[3], op >> 7, 0);
                break;
            case 4:
                rc = rscpeo6__enter_out_126code(t2p, u"F", c, len + 3, seq, op >> 7, 0);
                break;
            case 5:
                rc = rscpeor__enter_out_rule(t2p, u"F", c & ~0x7Fu, op % 100, op % 70, 0, 0);
                break;
        }
        if (rc == 32 || b->overflow) break;  // a load stops at an overflow and is rolled back
    }
    if (!zero(b, b->end_t1, b->first_t2) || !zero(b, b->end_t2, b->first_t7)) abort();
    std::vector<uint8_t> input(d, d + n);
    for (auto& x : input) x %= 8;
    if (b->overflow != 2) cptest::decode(b, anchor, input);
    for (uint32_t c = 0x20; c < 0x20 + 256 * 37u; c += 37) cptest::encode(b, t2, c);
    cptest::freeAreaBlock(b);
    return 0;
}
