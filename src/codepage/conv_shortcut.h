// T1 shortcuts: for a pair of 7-bit compatible single-byte pages, a copy of
// the source's T1 table whose entries write the target's bytes directly.
// Built by activation under the cache's write permission, kept in the
// cache, shared by every converter of the pair. Internal to the engine.
#pragma once

#include <cstdint>

#include "codepage/cache_layout.h"
#include "codepage/conv.h"

// A shortcut record in the cache's secondary area, chained from the source
// row (next_in) and the target row (next_out) by offsets in the block.
struct duvi_t1_shortcut {
    VUN_UTF16 incode[4];
    VUN_UTF16 outcode[4];
    uint16_t t1;  // the table objects of the pair use as in_no
    uint16_t reserved18;
    int32_t sequences;    // the source slot's word after its T1 number
    uint16_t duplicated;  // T1 tables copied for the shortcut
    uint16_t reserved26;
    int32_t longest;  // the source slot's length word
    int32_t next_in;
    int32_t next_out;
};
static_assert(sizeof(duvi_t1_shortcut) == 40 && offsetof(duvi_t1_shortcut, next_in) == 32);

// Neither side language-dependent, and no flat-table mode that excludes it.
bool t1shortcutPossible(const duviCObj_t* obj);
// Method tab with the Java road's settings, both pages 7-bit compatible.
bool t1shortcutWanted(const duviCObj_t* obj, const duvi_cp_row* in, const duvi_cp_row* out);
// The entry of the pair in the source row's chain.
bool t1shortcutEntered(const duviCObj_t* obj, const duvi_cp_row* in, const duvi_cp_row* out,
                       const duvi_t1_shortcut** entry);
// Builds and links a shortcut; the caller holds the semaphore and the write
// permission. 0, or 32 when the cache has no room (rows and tables then as
// they were), or another class.
int enterT1shortcut(duviCObj_t* obj, duvi_cp_row* in, duvi_cp_row* out, const duvi_t1_shortcut** entry);
// The object's in_no becomes the shortcut's table.
int useT1shortcut(duviCObj_t* obj, const duvi_cp_row* in, const duvi_cp_row* out,
                  const duvi_t1_shortcut* entry);
// 0 when table (and the tables it leads to) needs no change or was changed;
// 128 when it would need one and write is 0; another class on failure.
int enterShortcutIntoOneT1(duviCObj_t* obj, uint32_t table, int write, duvi_t1_shortcut* entry);
