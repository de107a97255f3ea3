// The table builder: enters input sequences (with their character or rule)
// and outputs (bytes or rule) of a code page into its T1, T2 and T3 tables,
// keeping the input trees prefix-consistent in any order of calls.
//
// Copy mode 0 builds in place, 1 duplicates tables not yet copied in the
// running copy pass before changing them. Overwrite modes: 1 replaces a
// filled entry, the others keep it (3 also replaces on the one-byte output
// side). Prefix -1 enters into the tree at the anchor, 0..11 into the tree of
// that ISO-2022 group, which hangs from entry [prefix] of the anchor.
#pragma once

#include <cstdint>

#include "runtime/u16types.h"

int rscpei6__enter_in_126code(uint32_t* anchor, const VUN_UTF16* name, uint32_t character, int copyMode,
                              int length, const unsigned char* bytes, int overwrite, int prefix);
int rscpeir__enter_in_rule(uint32_t* anchor, const VUN_UTF16* name, int copyMode, uint16_t rule,
                           int attribute, int length, const unsigned char* bytes, int overwrite,
                           unsigned char firstFree, int prefix);
uint16_t rscpn1__next_t1(uint32_t* entry, int copyMode, int depth);
uint16_t rscpce1__copy_enlongating_t1(uint32_t* entry, int depth);
int fillCharInAllEmptySlots(uint32_t* entry, uint32_t code, int length, int copyMode);
int fillBacktraceCharIntoSlot(uint32_t* entry, uint32_t code, int length, int copyMode);
uint16_t rscpp1__prepend_t1(uint16_t number);
uint16_t rscpn3__next_t3(uint16_t* t2entry, int copyMode);
int rscpeo1__enter_out_1code(uint16_t* t2, const VUN_UTF16* name, uint32_t character, unsigned char byte,
                             int overwrite, int copyMode);
int rscpeo4__enter_out_4code(uint16_t* t2, const VUN_UTF16* name, uint32_t character, int length,
                             unsigned char b1, unsigned char b2, unsigned char b3, unsigned char b4,
                             int overwrite, int copyMode);
int rscpeo6__enter_out_126code(uint16_t* t2, const VUN_UTF16* name, uint32_t character, int length,
                               const unsigned char* bytes, int overwrite, int copyMode);
int rscpeor__enter_out_rule(uint16_t* t2, const VUN_UTF16* name, uint32_t character, uint16_t rule,
                            int attribute, int, int copyMode);
// Removes a character's output (so that a dropping rule can take its place):
// 0, or 512 when its block is one T2 rule, 32 without room for a copy.
int duvi_clear_out_1code(uint16_t* t2, uint32_t character, int copyMode);
