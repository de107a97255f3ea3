// Shared by the engine's files: error reports, the cache areas an object may
// name, and the lock state of one activation. Not part of the interface.
#pragma once

#include <atomic>
#include <cstdint>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cache_tables.h"
#include "codepage/conv.h"
#include "codepage/cp_error.h"
#include "codepage/loader.h"

// A report of the engine (source letter 'C'); returns code.
int duvi_conv_error(int code, int errmask, int location, int line, const VUN_UTF16* text, const VUN_UTF16* id,
                    const VUN_UTF16* par1 = nullptr, int len1 = 0, const VUN_UTF16* par2 = nullptr,
                    int len2 = 0);

// The process-wide copy of the header's mbc_copy, taken by every activation.
extern std::atomic<int32_t> h_mbc_copy;

// Whether the cache state lets runs read tables (2, 4, 5).
inline bool duvi_tables_readable(int state) {
    return state == kCccInitialized || state == kCccWrongVersion || state == kCccReinitialize;
}

// The object's table numbers lie inside the areas of block b: an object
// from a caller is never trusted to index the cache.
bool duvi_obj_in_no_sound(const CCCC* b, int32_t in_no);
inline bool duvi_obj_out_no_sound(const CCCC* b, int32_t off) {
    return off > 0 && (off & 1) == 0 && off >= b->first_t1 && int64_t{off} + duvi_t2_bytes(b) <= b->end_t2;
}
bool duvi_obj_f1_sound(const CCCC* b, int32_t offset);

// A row of the current block by code page, or null.
const duvi_cp_row* duvi_find_row(const CCCC* b, const VUN_UTF16* codepage);

// Runs the language step of the choice and the table; sets obj->method and
// may ask for another round (*again). Returns 0 or 2048.
int duvi_choose_method(duviCObj_t* obj, const duvi_cp_row* inRow, int errmask, bool* again);

// Activation; keepShift lets a run's re-activation keep the ISO-2022 shift
// state instead of refusing it.
int duvi_lookup_convert_tables(duviCObj_t* obj, int reset, int doIn, int doOut, int errmask, bool keepShift);
// The current block waits for a reorganisation (its reorg_done is 0).
bool duvi_reorg_pending();
// The current block's generation (acquire), 0 without a block.
uint32_t duvi_current_generation();
// The generation of a block the caller holds pinned (acquire).
inline uint32_t duvi_block_generation(const CCCC* b) {
    return static_cast<uint32_t>(
        std::atomic_ref<int32_t>(const_cast<CCCC*>(b)->reorg_version).load(std::memory_order_acquire));
}

// A stale or out-of-bounds object re-activated against the current block:
// trace block "rscpmreorg", the pending reorganisation, then its tables
// looked up again (the input side only when doIn). keepShift keeps the
// ISO-2022 input shift state, as a run in the middle of a text needs; without
// it the object is refused as a new activation refuses it. 0 or the class.
int duvi_reactivate(duviCObj_t* o, int doIn, bool keepShift);

// The last attempt of a reader whose object kept going stale between its
// re-activation and its pin, other threads reorganising in between: both
// under the cache mutex, which no invalidation or reorganisation can take
// before the block is pinned. 0 with *block pinned (the caller unpins it)
// when the object carries the block's generation and fits(block, o) holds
// (no fits: the generation alone); the re-activation's class; or -1 with
// nothing pinned, the object still not fitting.
int duvi_reactivate_and_pin(duviCObj_t* o, int doIn, bool keepShift,
                            bool (*fits)(const CCCC* b, const duviCObj_t* o), CCCC** block);

// Small helpers several files of the folder share; each unit gets its own copy.
namespace {
inline bool cpIsCode(const VUN_UTF16* cp, const char* digits) {
    for (int i = 0; i < 4; ++i)
        if (cp[i] != static_cast<VUN_UTF16>(digits[i])) return false;
    return true;
}
}  // namespace
