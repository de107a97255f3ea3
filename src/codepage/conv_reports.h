// Reports for traces and for callers that cache converter objects: the
// object dump, the object key, and the inspection of single cache tables.
// None of these is on a conversion path; all run on any thread without a
// lock and keep no state between calls.
#pragma once

#include <cstdint>

#include "codepage/conv.h"
#include "codepage/cp_error.h"

// ---- converter objects

// Prints obj line by line through write (lines of at most 100 units).
// verbosity 0 or less: only the privacy line between separators; 21: only
// the method and its number; 1 to 20 and 22 on: the object, more fields the
// higher the level (2, 3 and 4 add lines).
void duviCDumpObject(const duviCObj_t* obj, duviLineWriter write, int verbosity);
// The lines of obj that differ from other; with no other, or other == obj,
// the full report.
void duviCDump2ndObject(const duviCObj_t* obj, duviLineWriter write, int verbosity, const duviCObj_t* other);

// Two objects with equal keys convert alike. Word 0: the code pages' digits
// and the settings; word 1: the substitute and, in its high half, the
// timestamp (*timestamp, or the object's own when it is null). The language
// fields and use_1_subst are in the key too.
void duviGetCObjKey(uint64_t key[2], const duviCObj_t* obj, const int* timestamp);
// Word 0 first, then word 1, as unsigned numbers: -1, 0 or 1.
int duviCmpCObjKey(const uint64_t a[2], const uint64_t b[2]);
// The key's 16 bytes in memory order as one 47-unit line.
void duviCObjKeyDump(const unsigned char key[16], duviLineWriterUd write3, void* context, int ignored);
// Adds count to the calling thread's object-cache counter (object counter 17).
void duviIncObjCacheCnt(const void* ignored, unsigned count, int ignored2);

// ---- the cache's tables

// Prints one piece of the cache through write. kind and data (big-endian
// numbers; data must hold the bytes its kind reads):
//   1  T1 number (2 bytes), entry index (2)     one T1 entry
//   2  T2 offset (4), code point (3)            the T2 entry of its block
//   3  -                                        the two character limits
//   4  T1 number (4), entry index (2)           one T1 entry
//   5  T3 block (4), code point (3)             one T3 entry
//   6  T2 offset (4)                            the whole T2 table
//   7  T3 block (4)                             the whole T3 block
//   8  -                                        hex dump of the cache block
//   9  -                                        one fixed line
// 0, 1 for another kind ("illegal parameter"), 16 for a table, offset or
// index outside the cache's areas or without a started cache (nothing is
// read then), reported with errmask.
int rscpls__look_single(int kind, const unsigned char* data, duviLineWriter write, int errmask);
// "[%06lx..%06lx]": the code points of T2 block `block`, in a buffer of the
// calling thread that its next call overwrites.
const VUN_UTF16* show_t2_range(int block);
