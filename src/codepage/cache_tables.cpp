// Taking and giving back T1, T2 and T3 tables in the cache block, the saved
// table state of a load and the copy map of a copy pass.
#include "codepage/cache_tables.h"

#include <cstdio>
#include <cstring>

#include "codepage/cache.h"
#include "codepage/cp_internal.h"
#include "runtime/u16printf.h"

namespace {

// One load or copy pass at a time, under the cache mutex.
struct SavedTabs {
    // The T1 area grows up to end_t1 and the T2 area grows down to first_t2, with the free space
    // between them. Restoring these two offsets is therefore enough to give back every table taken
    // since the save.
    int32_t end_t1, first_t2;
    uint16_t noof_t1, noof_t2, noof_t3;
};
SavedTabs g_saved{};
// One byte per T1 number, set to 1 once that table has been copied; null outside a copy pass.
unsigned char* h_t1_copied_ptr = nullptr;
// Zero whenever the map is null, so a range test against it also guards the pointer.
uint16_t h_t1_copy_cachesize = 0;

int tooSmallCacheTables(CCCC* b) {
    // The flag stays in the block after the error has been returned.
    b->overflow = 1;
    VUN_UTF16 par[64];
    int n = snprintfU16(par, 64, u"cachesize&%ld&?&", static_cast<long>(b->length));
    return rscpe__error(32, u'C', -1, kDuviModule, 90, __LINE__, u"VUNPARAM(rsts/ccc/cachesize) too small",
                        u"F1A", par, n, nullptr, 0);
}

}  // namespace

int rscpaT1__allocate_a_T1(uint32_t** address, uint16_t* number) {
    CCCC* b = duvi_write_block();
    // The sum is made in 64 bits so that it cannot wrap. A gap of exactly one table is enough.
    if (!b || b->first_t2 < static_cast<int64_t>(b->end_t1) + kCcccT1Bytes) {
        if (address) *address = nullptr;
        if (number) *number = 0;
        return b ? tooSmallCacheTables(b) : RSCPEINTERN;
    }
    // A table's number is its byte offset divided by 1032, so end_t1 of 2064 gives number 2. This
    // relies on end_t1 being a multiple of the T1 size.
    const uint16_t n = static_cast<uint16_t>(b->end_t1 / kCcccT1Bytes);
    b->end_t1 += kCcccT1Bytes;
    ++b->noof_t1;
    if (address)
        *address = reinterpret_cast<uint32_t*>(duvi_bytes(b) + static_cast<size_t>(n) * kCcccT1Bytes);
    if (number) *number = n;
    return 0;
}

uint16_t rscpc1__create_t1() {
    uint16_t n = 0;
    if (rscpaT1__allocate_a_T1(nullptr, &n)) {
        // This goes back to the last rscpsst__save_state_of_tabs, not just one step: all tables
        // taken since then are lost, including those that succeeded.
        rscppt__pop_tabs(nullptr, u"immediate overflow");
        return 0;
    }
    return n;
}

uint16_t rscpd1__duplicate_t1(uint16_t number) {
    CCCC* b = duvi_write_block();
    uint16_t n = rscpc1__create_t1();
    // Number 0 means there is no source: the caller gets a new table with nothing copied into it.
    if (!n || !number) return n;
    memcpy(duvi_bytes(b) + static_cast<size_t>(n) * kCcccT1Bytes,
           duvi_bytes(b) + static_cast<size_t>(number) * kCcccT1Bytes, kCcccT1Bytes);
    return n;
}

int rscpaT2__allocate_a_T2(uint16_t** address, int32_t* offset) {
    CCCC* b = duvi_write_block();
    const int32_t s = b ? duvi_t2_bytes(b) : 0;
    // Unlike the T1 test, a gap of exactly s bytes is refused.
    if (!b || static_cast<int64_t>(b->first_t2) - b->end_t1 <= s) {
        if (address) *address = nullptr;
        if (offset) *offset = 0;
        return b ? tooSmallCacheTables(b) : RSCPEINTERN;
    }
    // The area grows downwards, so the lowered first_t2 is itself the offset of the new table.
    b->first_t2 -= s;
    ++b->noof_t2;
    if (address) *address = reinterpret_cast<uint16_t*>(duvi_bytes(b) + b->first_t2);
    if (offset) *offset = b->first_t2;
    return 0;
}

int32_t rscpc2__create_t2() {
    int32_t off = 0;
    if (rscpaT2__allocate_a_T2(nullptr, &off)) {
        rscppt__pop_tabs(nullptr, u"immediate overflow");
        return 0;
    }
    return off;
}

int32_t rscpd2__duplicate_t2(int32_t offset) {
    CCCC* b = duvi_write_block();
    int32_t n = rscpc2__create_t2();
    if (!n || !offset) return n;
    // Copies the size before duvi_t2_bytes rounds it up to 8: a max_enhanced_uchar of 300 gives 12
    // bytes copied out of 16 allocated.
    memcpy(duvi_bytes(b) + n, duvi_bytes(b) + offset,
           static_cast<size_t>((b->max_enhanced_uchar + 127) >> 7) * 4);
    return n;
}

uint16_t rscpc3__create_t3() {
    CCCC* b = duvi_write_block();
    if (!b) return 0;
    uint16_t m = 0;
    // T3 blocks are half the size of a T1 table, so space is taken for two at a time. The unused
    // half from an earlier call goes first, then the single block in free_t3, and only then new
    // space.
    if (b->frag_t3) {
        m = static_cast<uint16_t>(b->frag_t3);
        b->frag_t3 = 0;
    } else if (b->free_t3) {
        m = static_cast<uint16_t>(b->free_t3);
        b->free_t3 = 0;
    } else if (static_cast<int64_t>(b->end_t1) + kCcccT1Bytes > b->first_t2) {
        // Only the flag is set here: no error is reported and no tables are popped, unlike
        // rscpc1__create_t1. The caller has to act on the 0.
        b->overflow = 1;
        return 0;
    } else {
        // T3 numbers count in steps of 516 bytes from the block start. With end_t1 at 2064 this
        // call returns 4, keeps 5 in frag_t3 for the next call and moves end_t1 to 3096.
        m = static_cast<uint16_t>(b->end_t1 / kT3Bytes);
        b->frag_t3 = m + 1;
        b->end_t1 += kCcccT1Bytes;
    }
    ++b->noof_t3;
    return m;
}

uint16_t rscpd3__duplicate_t3(uint16_t number) {
    CCCC* b = duvi_write_block();
    uint16_t m = rscpc3__create_t3();
    if (!m || !number) return m;
    memcpy(duvi_bytes(b) + static_cast<size_t>(m) * kT3Bytes,
           duvi_bytes(b) + static_cast<size_t>(number) * kT3Bytes, kT3Bytes);
    return m;
}

int rscpcst1__check_space_for_a_T1() {
    CCCC* b = duvi_write_block();
    if (!b) return RSCPEINTERN;
    // Adds the header and one row more than there are code pages now, and holds the sum against
    // end_t2. No T1 size enters into it.
    int64_t need = kCcccHeaderBytes + static_cast<int64_t>(kCcccRowBytes) * (b->noof_char_codes + 1);
    if (need <= b->end_t2) return 0;
    VUN_UTF16 par[64];
    int n = snprintfU16(par, 64, u"cachesize&%ld&?&", static_cast<long>(b->length));
    return rscpe__error(1, u'C', -1, kDuviModule, 5, __LINE__, u"VUNPARAM(rsts/ccc/cachesize) too small",
                        u"F24", par, n, nullptr, 0);
}

void rscpsst__save_state_of_tabs() {
    CCCC* b = duvi_write_block();
    if (!b) return;
    // There is one slot, so a second save replaces the first and saves cannot be nested.
    g_saved = {b->end_t1, b->first_t2, b->noof_t1, b->noof_t2, b->noof_t3};
}

void rscppt__pop_tabs(void*, const VUN_UTF16*) {
    CCCC* b = duvi_write_block();
    if (!b) return;
    // The create functions hand out space without clearing it, so what is given back must be
    // zeroed here. The range tests keep the memset length positive and its start inside the table
    // areas.
    if (b->end_t1 > g_saved.end_t1 && g_saved.end_t1 >= b->first_t1)
        memset(duvi_bytes(b) + g_saved.end_t1, 0, static_cast<size_t>(b->end_t1 - g_saved.end_t1));
    if (b->first_t2 < g_saved.first_t2 && g_saved.first_t2 <= b->end_t2)
        memset(duvi_bytes(b) + b->first_t2, 0, static_cast<size_t>(g_saved.first_t2 - b->first_t2));
    // Both may name blocks in the range just released, so they must not be handed out again.
    b->frag_t3 = 0;
    b->free_t3 = 0;
    b->end_t1 = g_saved.end_t1;
    b->first_t2 = g_saved.first_t2;
    b->noof_t1 = g_saved.noof_t1;
    b->noof_t2 = g_saved.noof_t2;
    b->noof_t3 = g_saved.noof_t3;
}

void rscpat__ask_tabs(uint16_t* t1, uint16_t* t2, uint16_t* t3) {
    CCCC* b = duvi_write_block();
    // Counts are relative to the last save: what the current load has taken so far.
    if (t1) *t1 = b ? static_cast<uint16_t>(b->noof_t1 - g_saved.noof_t1) : 0;
    if (t2) *t2 = b ? static_cast<uint16_t>(b->noof_t2 - g_saved.noof_t2) : 0;
    if (t3) *t3 = b ? static_cast<uint16_t>(b->noof_t3 - g_saved.noof_t3) : 0;
}

int duvi_store_long_string(const unsigned char* bytes, int length, int32_t* offset) {
    CCCC* b = duvi_write_block();
    // No rounding to 8 here, so strings lie back to back: first_t7 of 5000 and length 6 give
    // offset 4994.
    int64_t at = b ? static_cast<int64_t>(b->first_t7) - length : -1;
    if (!b || length < 0 || at < b->end_t2) {
        if (offset) *offset = 0;
        VUN_UTF16 par[64];
        int n = snprintfU16(par, 64, u"cache07&%ld&?&", b ? static_cast<long>(b->end_t7 - b->end_t2) : 0L);
        return rscpe__error(32, u'C', -1, kDuviModule, 91, __LINE__, u"VUNPARAM(rsts/ccc/cache07) small",
                            u"F1A", par, n, nullptr, 0);
    }
    b->first_t7 = static_cast<int32_t>(at);
    if (length) memcpy(duvi_bytes(b) + at, bytes, static_cast<size_t>(length));
    if (offset) *offset = static_cast<int32_t>(at);
    return 0;
}

void rscpsct1__start_copying_of_t1_tables(uint16_t length) {
    h_t1_copied_ptr =
        length ? static_cast<unsigned char*>(duviHook_rstg_get()(2, 0, u"RSCPML  ", length, 0, -1)) : nullptr;
    if (length && !h_t1_copied_ptr)
        fprintf(stderr, "rscpml: Cannot get %ld bytes.\n", static_cast<long>(length));
    // If the memory could not be had, the size stays 0 and the pass runs without a map: marks are
    // dropped and each table counts as not yet copied.
    h_t1_copy_cachesize = h_t1_copied_ptr ? length : 0;
    if (h_t1_copied_ptr) memset(h_t1_copied_ptr, 0, length);
}

void rscpfct1__finish_copying_of_t1_tables() {
    // A nonzero size implies a valid pointer. Both are reset afterwards, so a second call frees
    // nothing.
    if (h_t1_copy_cachesize) duviHook_rstg_free()(2, h_t1_copied_ptr, 254, -1);
    h_t1_copied_ptr = nullptr;
    h_t1_copy_cachesize = 0;
}

void rscpct1__copied_t1_table(uint16_t number) {
    if (number < h_t1_copy_cachesize) h_t1_copied_ptr[number] = 1;
}

bool T1_not_yet_copied(uint16_t number) {
    // The range test must come first, because the map pointer is null while the size is 0.
    return number >= h_t1_copy_cachesize || h_t1_copied_ptr[number] == 0;
}

uint16_t t1_index_by_t1_ent_ptr(const uint32_t* entry) {
    const CCCC* b = duvi_write_block();
    // The division accepts a pointer to any entry of the table, not just its first: byte 2100 of
    // the block gives table 2. The entry must lie in the block that duvi_write_block returns now.
    return static_cast<uint16_t>((reinterpret_cast<const unsigned char*>(entry) - duvi_bytes(b)) /
                                 kCcccT1Bytes);
}
