// The conversion tables inside the cache block: T1 tables (input bytes to
// characters), T2 tables with T3 blocks (characters to output bytes) and the
// long-character area. The entry layouts are the interface the conversion
// engine reads without a lock.
#pragma once

#include <cstdint>

#include "codepage/cache_layout.h"
#include "runtime/u16types.h"

inline constexpr int kT1Entries = 258;  // 256 bytes, [256] truncation, [257] builder only
inline constexpr int kT3Entries = 129;  // 128 characters, the last word unused
inline constexpr int kT3Bytes = 516;
static_assert(kT1Entries * 4 == kCcccT1Bytes && kT3Entries * 4 == kT3Bytes && 2 * kT3Bytes == kCcccT1Bytes);

// T1 entries: bits 31-29 kind, 28-24 length, 23-0 value.
enum : uint32_t {
    kT1KindMask = 0xE0000000u,
    kT1Empty = 0x00000000u,
    kT1Code = 0x20000000u,
    kT1NextTab = 0x40000000u,
    kT1Rule = 0x60000000u,
    kT1OneByte = 0x80000000u,
    kT1TwoBytes = 0xA0000000u,
    kT1LengthMask = 0x1F000000u,
    kT1ValueMask = 0x00FFFFFFu,
};
inline constexpr int kT1LengthShift = 24;
// T2 entries: 0 none, 0x4000 | attribute << 7 | rule a T2 rule, 0x8000 | T3 number.
enum : uint16_t { kT2Rule = 0x4000, kT2RuleMask = 0xE000, kT2T3 = 0x8000 };
// T3 entries: bit 31 a rule (bits 23-8 attribute, 6-0 number); else bits
// 31-24 the length L: 1-3 bytes inline from bit 23, 4-126 at the offset in
// bits 23-0 of the long-character area.
enum : uint32_t { kT3Rule = 0x80000000u };

inline uint32_t t1Entry(uint32_t kind, int length, uint32_t value) {
    return kind | (static_cast<uint32_t>(length & 31) << kT1LengthShift) | (value & kT1ValueMask);
}

// The bytes of a T2 table for the block's max enhanced uchar.
inline int32_t duvi_t2_bytes(const CCCC* b) {
    const int64_t s = ((static_cast<int64_t>(b->max_enhanced_uchar) + 127) >> 7) * 4;
    return static_cast<int32_t>((s + 7) / 8 * 8);
}

int rscpaT1__allocate_a_T1(uint32_t** address, uint16_t* number);
uint16_t rscpc1__create_t1();
uint16_t rscpd1__duplicate_t1(uint16_t number);
int rscpaT2__allocate_a_T2(uint16_t** address, int32_t* offset);
int32_t rscpc2__create_t2();
int32_t rscpd2__duplicate_t2(int32_t offset);
uint16_t rscpc3__create_t3();
uint16_t rscpd3__duplicate_t3(uint16_t number);
void rscpsst__save_state_of_tabs();
void rscppt__pop_tabs(void* context, const VUN_UTF16* reason);
void rscpat__ask_tabs(uint16_t* t1, uint16_t* t2, uint16_t* t3);
// A string of 4 to 126 bytes into the long-character area: 0 with its offset,
// or 32 ("F1A") when it does not fit.
int duvi_store_long_string(const unsigned char* bytes, int length, int32_t* offset);

void rscpsct1__start_copying_of_t1_tables(uint16_t length);
void rscpfct1__finish_copying_of_t1_tables();
void rscpct1__copied_t1_table(uint16_t number);
bool T1_not_yet_copied(uint16_t number);
uint16_t t1_index_by_t1_ent_ptr(const uint32_t* entry);
