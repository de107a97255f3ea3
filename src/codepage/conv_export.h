// The conversion tables of simple pairs, exported so that Java can convert
// them itself: single-byte and double-byte pages to and from UTF-16.
//
// Each exporter reads the cache without a lock, pinning the block it reads,
// and re-activates a stale object (or one whose table numbers lie outside the
// cache's areas) on its own copy first. Results: 0; 1 cache not usable; 16
// the object's settings allow no shortcut; 2048 an entry the table cannot
// express (reported on the thread's error stack; the table is filled up to
// that entry); or the re-activation's code. No exporter reads or writes
// outside the tables named below.
#pragma once

#include <cstdint>

#include "codepage/conv.h"

// Shortcut types: 0 none, 1 single-byte to UTF-16, 2 double-byte to UTF-16,
// 3 UTF-16 to single-byte, 4 UTF-16 to double-byte, 5 UTF-16 to UTF-16 of
// the other byte order, 6 of the same order.
// The type of an activated object, from its settings and the kinds of its
// two code pages; a pair without one gives 0 and a trace line
// ("duviNoShortCutConversion ...") through trace function 1. Reads neither
// the cache's tables nor the object's timestamp.
int duviCGetShortCutType(const duviCObj_t* obj);

// Element b: the UTF-16 unit of input byte b (the two output bytes, first at
// the lower address).
int duviCGetSingleByte2UnicodeTab(duviCObj_t* obj, uint16_t table[256]);
// Element c: the output byte of U+c, or the substitute's low byte. *count
// (set to 0 by the caller) becomes one more than the highest code point below
// U+10000 with a one-byte output.
int duviCGetUnicode2SingleByteTab(duviCObj_t* obj, unsigned char table[65536], int* count);

// length[i] 1 (byte i alone) or 2 (a lead byte); value[i] its unit or its
// page's offset (page number times 256); broken[i] the unit for a lead byte
// whose trail does not complete it. pages holds 256 ints per lead byte (room
// for 65,536): 0xFFFF broken, a unit, or high surrogate << 16 | low
// surrogate. *count: the number of lead bytes (set here).
int duviCGetDoubleByte2UnicodeTab(duviCObj_t* obj, uint8_t length[256], uint16_t value[256], int32_t pages[],
                                  int* count, uint16_t broken[256]);
// index[c]: the output value of U+c (first byte * 256 + second, one byte, or
// subst_code); index[0xD800 + h]: the page that serves high surrogate h.
// pages: 1,024 values per page (room for 1,024 pages). *count (set to 0 by
// the caller): one more than the last page holding a convertible character.
int duviCGetUnicode2DoubleByteTab(duviCObj_t* obj, uint16_t index[65536], uint16_t pages[], int* count);
