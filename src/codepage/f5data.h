// The built-in code-page data set: byte formats, the fixed symbols and the
// accessors over them.
//
// The data itself is generated at build time from the recipes in
// tools/cpdata/ (see tools/cpgen.cpp); this header fixes the layout that the
// table readers and the loader read byte by byte.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "runtime/u16types.h"

static_assert(sizeof(void*) == 8, "the data set stores 8-byte addresses");
static_assert(std::endian::native == std::endian::little, "the data set is little-endian");

// Code-page list: rows of 97 bytes of 7-bit text, ended by a row starting with a blank.
inline constexpr size_t kF5Tcp00RowBytes = 97;
inline constexpr size_t kF5Tcp00WideUnits = 113;
// Internal-character list: 5-byte records (number 16 bits, code point 24 bits, big-endian).
inline constexpr size_t kF5Tcp01RecordBytes = 5;
inline constexpr size_t kF5Tcp01WideUnits = 41;
inline constexpr size_t kF5SegWideUnits = 72;
inline constexpr size_t kF5IdBytes = 5;
inline constexpr size_t kF5BuildEntryBytes = 8;
inline constexpr size_t kF5RuleBytes = 43;
inline constexpr size_t kF5RuleAttrMax = 20;
inline constexpr int kF5BuildListMax = 100;

// Segment kinds (low 2 bits of the directory record's kind byte).
enum : unsigned char { kF5SegMap = 1, kF5SegRule = 2, kF5SegBuild = 3 };

struct F5SegRecord {
    char id[5];
    unsigned char kind;
    unsigned char zero[2];
    const void* content;
};
static_assert(sizeof(F5SegRecord) == 16 && offsetof(F5SegRecord, content) == 8);

// SPTL entry: character number and code length in one word, then the bytes' address.
struct F5Sptl {
    uint32_t word;
    uint32_t zero;
    const unsigned char* bytes;
};
static_assert(sizeof(F5Sptl) == 16);

// Map header: the four counts, then the four arrays. SPT1 entries are 32-bit
// words, SPT2 and SPTS entries 8 bytes each (held as 64-bit words).
struct F5MapHeader {
    uint32_t n_spt1;
    uint32_t n_spt2;
    uint32_t n_spts;
    uint32_t n_sptl;
    const uint32_t* spt1;
    const uint64_t* spt2;
    const uint64_t* spts;
    const F5Sptl* sptl;
};
static_assert(sizeof(F5MapHeader) == 48);
static_assert(sizeof(uint32_t) == 4 && sizeof(uint64_t) == 8);

struct F5Alias {
    char codepage[4];
    char zero[4];
    const char* name;
};
static_assert(sizeof(F5Alias) == 16);

// A flat single-byte translation table: byte b of the source page becomes
// table[b]. The name is "t_SSSS_to_TTTT B20 yyyymmdd hhmmss".
struct F5FlatTable {
    char source[4];
    char target[4];
    const unsigned char* table;
    const VUN_UTF16* name;
};
static_assert(sizeof(F5FlatTable) == 24);

// The fixed symbols of the data set.
extern const unsigned char F5_TCP00contents[];
extern const unsigned char F5_TCP01contents[];
extern const F5SegRecord F5_SEG[];
extern const F5Alias F5_TCP00A_JAVA[];
extern const F5Alias F5_TCP00A_HTTP[];
extern const int64_t rscpf5_version;
extern const int32_t rscpf5_CP00_fields;
extern const int32_t F5_TCP01_vuncode_max;

// The flat tables, ended by an entry with a blank source and null pointers.
// Bytes a page does not decode, or whose character the target lacks, are the
// target's SUB (0x3F for EBCDIC targets, 0x1A otherwise).
extern const F5FlatTable F5_F1TABLES[];
extern const unsigned char t_1100_to_0120[256];

// The flat converter's data (tools/cpdata/flat.txt): its code pages in table
// order, the region matrices the generator derived, the subset pairs and the
// explicit conversions. A matrix entry's code is 0, 8, 16 or 17; 17 names
// F5_F1TABLES[table].
struct F5FlatPage {
    char page[4];
    int8_t region;
    int8_t type;
};
struct F5FlatEntry {
    uint8_t code;
    uint8_t table;
};
inline constexpr int kF5FlatTypes = 15;
inline constexpr int kF5FlatRegions = 28;
struct F5FlatMatrix {
    int32_t region;  // -1 ends the list
    const VUN_UTF16* name;
    F5FlatEntry entry[kF5FlatTypes * kF5FlatTypes];
};
struct F5FlatSubset {
    int8_t source, target;  // -1 ends the list
};
struct F5FlatExplicit {
    char source[4];  // blank ends the list
    char target[4];
    F5FlatEntry entry;
};
extern const F5FlatPage F5_F1PAGES[];  // ended by a blank page
extern const F5FlatMatrix F5_F1MATRICES[];
extern const F5FlatSubset F5_F1SUBSETS[];
extern const F5FlatExplicit F5_F1EXPLICIT[];

// Accessors. Text results point to per-thread buffers that the next call of
// the same operation on the same thread overwrites. Text arguments are 7-bit:
// a unit above 0x7F or a null pointer finds nothing.

// Code-page cursor: f1 sets it to the first row and returns that row's page
// (4 units, not terminated); f2 returns the page under the cursor and advances,
// null at the end or before f1.
const VUN_UTF16* rscpf5f1_get_codepage();
const VUN_UTF16* rscpf5f2_get_codepage();

// The stored row of a page whose build segment is in the directory, else null.
const unsigned char* rscpf5gir_get_f5_codepage_raw(const VUN_UTF16* codepage);
// The widened 113-unit row of such a page, else null.
const VUN_UTF16* rscpf5gi_get_f5_codepage(const VUN_UTF16* codepage);

void rscpf5d00__decompress_tcp00(VUN_UTF16* row, const unsigned char* stored);
// Widens the record at *pos into 41 units and advances *pos by 5; false at the
// end record (the row is then blank and *pos stays).
bool rscpf5d01__decompress_tcp01(VUN_UTF16* row, const unsigned char** pos);

// Segment cursor: as the code-page cursor, over the directory's 5-unit ids.
const VUN_UTF16* rscpf5g1_get_segment();
const VUN_UTF16* rscpf5g2_get_segment();

const F5SegRecord* rscpf5gsr_get_f5_segment_raw(const char* id);
// The widened 72-unit directory row (id, kind letter M, R or S), else null.
const VUN_UTF16* rscpf5gs_get_f5_segment(const VUN_UTF16* id);

// "4103410241034110": the pages 4103, 4102, 4103 and 4110, 4 units each.
const VUN_UTF16* rscpg_utf16_cc();
