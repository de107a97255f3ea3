// The byte layout of the conversion-table cache block: the header, the
// code-page rows and the sizes the conversion engine reads without a lock.
// Every offset is fixed; the static_asserts below pin them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "runtime/u16types.h"

// Maps the cache block onto plain structs: a CCCC header at byte 0, the code-page rows directly
// behind it, and table areas whose bounds stand in the header. Places inside the block are given
// as numbers relative to its start, and the inline functions at the end turn the block pointer
// into a row or byte pointer to which they apply. Code that shares a block must agree on each
// offset, so a new field has to take reserved bytes, or the asserts and the sizes must change
// together.
static_assert(sizeof(void*) == 8, "the block holds 8-byte attach addresses");
static_assert(std::endian::native == std::endian::little, "the block is read in native little-endian order");

inline constexpr int32_t kCcccMagic = 77;
inline constexpr int32_t kCcccHalfCooked = 11509142;
inline constexpr int32_t kCcccThreeQuarterCooked = 21509142;
inline constexpr int32_t kCcccInitialized = 201509142;
inline constexpr int kCcccHeaderBytes = 7552;
inline constexpr int kCcccRowBytes = 184;
// This is 258 entries of 4 bytes. A T1 table number times this size is the table's byte offset in
// the block.
inline constexpr int kCcccT1Bytes = 1032;
// Depends on both sizes above: 7552 + 10 * 184 = 9392. Change it along with either of them.
inline constexpr int kCcccSaveBytes = 9392;  // header and the first ten rows
inline constexpr int32_t kCcccMinLength = 170000;
// Lies below 2^24, so the 24-bit string offset in a T3 entry can reach any byte of the block. It
// is also 16256 * 1032, so T1 table numbers stay below 16256 and fit in uint16_t.
inline constexpr int32_t kCcccMaxLength = 16776192;
inline constexpr int32_t kCcccDefaultLength = 6000000;
inline constexpr int32_t kCcccMinCache07 = 200;
inline constexpr int32_t kCcccMinVuncodeMax = 2442;
inline constexpr int32_t kCcccMinUcharMax = 1200000;
// Sizes db_cps in the header: 50 names of 4 units take 400 bytes, from 566 to 966. Another value
// moves the fields behind it.
inline constexpr int kCcccDbCpMax = 50;

struct duvi_iso2022_pair {
    uint16_t strt_len;
    uint16_t back_len;
    uint8_t strt[10];
    uint8_t back[10];
};
// Ten of these pairs fill the header from 992 to 1232, where the attach addresses begin.
static_assert(sizeof(duvi_iso2022_pair) == 24);

struct duvi_f1_loaded {
    uint64_t hash;
    uint32_t offset;
    uint32_t reserved;
};
// A multiple of 8 keeps hash aligned in an array: 70 records take 1120 bytes, from 1744 to 2864.
static_assert(sizeof(duvi_f1_loaded) == 16);

struct duvi_dbmcpl {
    uint8_t cached;
    uint8_t reserved[3];
    int32_t no_of_pages;
    int32_t cps_offset;
    VUN_UTF16 defCP[4];
    int32_t no_of_langs;
    int32_t LangCPMap_o;
};
static_assert(sizeof(duvi_dbmcpl) == 28);

// One rule-information record: a multi-byte range whose codes are a
// mixed-radix count from base (code byte j = min[j] + ((c - base) / weight[j])
// mod radix[j]). The tables name a record by its index.
struct duvi_rule_info {
    uint8_t unused0[4];
    VUN_UTF16 attr1[20];
    VUN_UTF16 attr2[20];
    uint8_t len1;
    uint8_t len2;
    uint8_t unused86[2];
    int32_t first;
    int32_t last;
    int32_t n;
    int32_t base;
    // With min 0x21 and radix 94 in both bytes and weights 94 and 1, a distance c - base of 200
    // gives 200 / 94 = 2 and 200 mod 94 = 12, so the code is 23 2D.
    struct {
        uint8_t first, min, max, unused;
        int32_t radix;
        int32_t weight;
    } byte[4];
};
static_assert(sizeof(duvi_rule_info) == 152 && offsetof(duvi_rule_info, first) == 88 &&
              offsetof(duvi_rule_info, byte) == 104);
// Thirty records of 152 bytes run from 2868 to 7428. A higher maximum would move ICUObjID and all
// that follows it.
inline constexpr int kDuviRuleInfoMax = 30;

// Text fields are blank-padded units without terminator.
struct CCCC {
    // The number in a reserved field's name is its own offset. These fields spell out the gaps
    // that alignment would otherwise leave, so no byte of the header is unnamed padding.
    int32_t magic;
    int32_t layout_version;
    VUN_UTF16 eyecatcher[12];
    VUN_UTF16 createdate[16];
    VUN_UTF16 lastreorgdate[16];
    int32_t reorg_version;
    uint8_t reorg_done;
    uint8_t reserved101;
    VUN_UTF16 reorg_reason[36];
    uint8_t reserved174[2];
    int32_t noof_reorgs;
    int32_t dd_reorg_version;
    uint8_t dd_reorg_done;
    uint8_t reserved185[3];
    int32_t noof_dd_reorgs;
    int32_t overflow;
    // The size of the whole block in bytes, header included; the hex dump runs up to it.
    int32_t length;
    int32_t cache07;
    // Area bounds are byte offsets from the block's start, and an end is the first byte past its
    // area. A table that ends exactly at end_t1 is therefore still inside.
    int32_t first_t1;
    int32_t end_t1;
    int32_t first_t2;
    int32_t end_t2;
    int32_t first_t7;
    int32_t end_t7;
    int32_t frag_t3;
    int32_t free_t3;
    // These counters have 16 bits and wrap after 65535.
    uint16_t noof_char_codes;
    uint16_t noof_t1;
    uint16_t noof_t2;
    uint16_t noof_t3;
    int32_t attaches;
    uint32_t lookups;
    uint32_t create_object;
    uint32_t object_counters[18];
    uint64_t conv_bytes_in;
    uint64_t conv_bytes_out;
    int32_t fill_space_out;
    int32_t fill_bytes_out;
    int32_t trunc_bytes_in;
    int32_t max_intern_code;
    // The inspection of a whole T2 table divides this by 128 to find the last block to show; a
    // negative value means there is none.
    int32_t max_enhanced_uchar;
    int32_t unused_tcp00_entries;
    uint32_t table_reads[32];
    uint8_t mbc_in_sbcs;
    uint8_t reserved497[3];
    int32_t mbc_copy;
    int32_t verbose;
    int32_t err_trace;
    int32_t rfc_trace_mdmp;
    int32_t rfc_trace_conversions;
    VUN_UTF16 def_country[3];
    VUN_UTF16 def_language;
    // Processed languages: state (0 not initialized, 1 not possible, 2 list
    // present), offset in the block, length in units.
    int32_t lang_system_state;
    int32_t lang_system_offset;
    uint16_t lang_system_len;
    uint8_t reserved538[2];
    int32_t lang_instance_state;
    int32_t lang_instance_offset;
    uint16_t lang_instance_len;
    uint8_t reserved550[2];
    int32_t logon_languages_state;
    int32_t logon_languages_offset;
    uint16_t logon_languages_len;
    uint16_t TCPDB_count;
    uint16_t db_cp_count;
    VUN_UTF16 db_cps[kCcccDbCpMax][4];
    uint8_t reserved966[2];
    int32_t tcp01_offset;
    uint16_t tcp01_mappings;
    uint8_t reserved974[2];
    int32_t rfc_condensed_offset;
    uint16_t rfc_condensed_len;
    uint8_t reserved982[2];
    int32_t rfc_legacy_offset;
    uint16_t rfc_legacy_len;
    uint16_t noof_iso2022;
    duvi_iso2022_pair iso2022[10];
    // Pointers need 8-byte alignment, which 1232 gives. The five take 40 bytes up to 1272, relying
    // on the pointer size asserted at the top.
    void* attach[5];
    int32_t utf8gui;
    int32_t rtlinltr;
    int32_t print_indic_digits;
    int32_t bidi_ctrl_filter;
    int32_t normalize_input;
    int32_t cfont_cache_version;
    int32_t protect;
    uint8_t lang_mbcp_map[96][2];
    int32_t lang_map_state;
    uint16_t mb_cp_count;
    VUN_UTF16 mb_cps[30][4];
    uint8_t reserved1738[2];
    int32_t loaded_f1_count;
    duvi_f1_loaded loaded_f1[70];
    int32_t ruleInfo_count;
    duvi_rule_info ruleInfo[kDuviRuleInfoMax];
    // Brings ICUObjID to 7432, a multiple of 8. Without it the compiler would insert the same four
    // bytes unnamed.
    uint8_t reserved7428[4];
    uint64_t ICUObjID;
    VUN_UTF16 legacy_cp[4];
    duvi_dbmcpl dbmcpl_n;
    duvi_dbmcpl dbmcpl_m;
    int32_t created_by[2];
    int32_t reorganized_by[2];
    int32_t invalidated_by[2];
    // Ends at 7528 + 24 = 7552, already a multiple of 8, so the header has no tail padding and the
    // first row follows at once.
    VUN_UTF16 kind_of_memory[12];
};

// The field name is the assert's message, so after a change of layout the first failing line names
// the first listed field that moved.
#define DUVI_AT(field, off) static_assert(offsetof(CCCC, field) == (off), #field)
DUVI_AT(magic, 0);
DUVI_AT(layout_version, 4);
DUVI_AT(eyecatcher, 8);
DUVI_AT(createdate, 32);
DUVI_AT(lastreorgdate, 64);
DUVI_AT(reorg_version, 96);
DUVI_AT(reorg_done, 100);
DUVI_AT(reorg_reason, 102);
DUVI_AT(noof_reorgs, 176);
DUVI_AT(dd_reorg_version, 180);
DUVI_AT(dd_reorg_done, 184);
DUVI_AT(noof_dd_reorgs, 188);
DUVI_AT(overflow, 192);
DUVI_AT(length, 196);
DUVI_AT(cache07, 200);
DUVI_AT(first_t1, 204);
DUVI_AT(end_t1, 208);
DUVI_AT(first_t2, 212);
DUVI_AT(end_t2, 216);
DUVI_AT(first_t7, 220);
DUVI_AT(end_t7, 224);
DUVI_AT(frag_t3, 228);
DUVI_AT(free_t3, 232);
DUVI_AT(noof_char_codes, 236);
DUVI_AT(noof_t1, 238);
DUVI_AT(noof_t2, 240);
DUVI_AT(noof_t3, 242);
DUVI_AT(attaches, 244);
DUVI_AT(lookups, 248);
DUVI_AT(create_object, 252);
DUVI_AT(object_counters, 256);
DUVI_AT(conv_bytes_in, 328);
DUVI_AT(conv_bytes_out, 336);
DUVI_AT(fill_space_out, 344);
DUVI_AT(fill_bytes_out, 348);
DUVI_AT(trunc_bytes_in, 352);
DUVI_AT(max_intern_code, 356);
DUVI_AT(max_enhanced_uchar, 360);
DUVI_AT(unused_tcp00_entries, 364);
DUVI_AT(table_reads, 368);
DUVI_AT(mbc_in_sbcs, 496);
DUVI_AT(mbc_copy, 500);
DUVI_AT(verbose, 504);
DUVI_AT(err_trace, 508);
DUVI_AT(rfc_trace_mdmp, 512);
DUVI_AT(rfc_trace_conversions, 516);
DUVI_AT(def_country, 520);
DUVI_AT(def_language, 526);
DUVI_AT(lang_system_state, 528);
DUVI_AT(lang_system_offset, 532);
DUVI_AT(lang_system_len, 536);
DUVI_AT(lang_instance_state, 540);
DUVI_AT(lang_instance_len, 548);
DUVI_AT(logon_languages_state, 552);
DUVI_AT(logon_languages_offset, 556);
DUVI_AT(logon_languages_len, 560);
DUVI_AT(TCPDB_count, 562);
DUVI_AT(db_cp_count, 564);
DUVI_AT(db_cps, 566);
DUVI_AT(tcp01_offset, 968);
DUVI_AT(tcp01_mappings, 972);
DUVI_AT(rfc_condensed_offset, 976);
DUVI_AT(rfc_condensed_len, 980);
DUVI_AT(rfc_legacy_offset, 984);
DUVI_AT(rfc_legacy_len, 988);
DUVI_AT(noof_iso2022, 990);
DUVI_AT(iso2022, 992);
DUVI_AT(attach, 1232);
DUVI_AT(utf8gui, 1272);
DUVI_AT(rtlinltr, 1276);
DUVI_AT(print_indic_digits, 1280);
DUVI_AT(bidi_ctrl_filter, 1284);
DUVI_AT(normalize_input, 1288);
DUVI_AT(cfont_cache_version, 1292);
DUVI_AT(protect, 1296);
DUVI_AT(lang_mbcp_map, 1300);
DUVI_AT(lang_map_state, 1492);
DUVI_AT(mb_cp_count, 1496);
DUVI_AT(mb_cps, 1498);
DUVI_AT(loaded_f1_count, 1740);
DUVI_AT(loaded_f1, 1744);
DUVI_AT(ruleInfo_count, 2864);
DUVI_AT(ruleInfo, 2868);
DUVI_AT(ICUObjID, 7432);
DUVI_AT(legacy_cp, 7440);
DUVI_AT(dbmcpl_n, 7448);
DUVI_AT(dbmcpl_m, 7476);
DUVI_AT(created_by, 7504);
DUVI_AT(reorganized_by, 7512);
DUVI_AT(invalidated_by, 7520);
DUVI_AT(kind_of_memory, 7528);
#undef DUVI_AT
// The size assert also ties the struct to kCcccHeaderBytes, from which duvi_rows computes where
// the rows begin.
static_assert(sizeof(CCCC) == kCcccHeaderBytes && alignof(CCCC) == 8);

// One input variant of a code-page row.
struct duvi_cp_in_variant {
    uint16_t anchor_t1;  // 0 = not loaded
    uint16_t reserved2;
    int32_t n_sequences;
    uint16_t n_t1;
    uint16_t reserved10;
    int32_t longest;
};
// One output variant.
struct duvi_cp_out_variant {
    // A byte offset with 32 bits, since 16 bits could not reach across a block of up to 16776192
    // bytes. Zero is free to mean not loaded, because the header stands at offset 0.
    uint32_t t2_offset;  // 0 = not loaded
    int32_t n_outputs;
    uint16_t n_t3;
    uint16_t reserved10;
    int32_t longest;
};
static_assert(sizeof(duvi_cp_in_variant) == 16 && sizeof(duvi_cp_out_variant) == 16);

// Row flags.
enum : uint16_t {
    // Covers bits 0 to 9, so the single flags start at bit 10. A new flag must stay clear of this
    // mask and fit in 16 bits.
    kDuviRowIso2022Groups = 0x03FF,
    kDuviRowFirstFlagX = 1u << 10,
    kDuviRowIs1160Or8341 = 1u << 11,
    kDuviRowIs1101 = 1u << 12,
};

struct duvi_cp_row {
    VUN_UTF16 codepage[4];
    // The four input variants take bytes 8 to 72 and the four output variants 72 to 136, at 16
    // bytes each.
    duvi_cp_in_variant in[4];
    duvi_cp_out_variant out[4];
    uint16_t enc;
    uint16_t major;
    uint16_t minor;
    uint8_t bit;
    uint8_t piled;
    VUN_UTF16 source;
    uint8_t ambiguous;
    uint8_t reserved147;
    uint8_t space[4];
    int32_t space_len;
    uint16_t origin;
    VUN_UTF16 segid[5];
    uint16_t flags;
    uint8_t reserved170[2];
    int32_t first_shortcut_in;
    int32_t first_shortcut_out;
    uint8_t n_shortcut_in;
    uint8_t n_shortcut_out;
    // Fills the row up to 184 bytes. Rows lie back to back, so the size is also the step from one
    // row to the next.
    uint8_t reserved182[2];
};
#define DUVI_ROW_AT(field, off) static_assert(offsetof(duvi_cp_row, field) == (off), #field)
DUVI_ROW_AT(in, 8);
DUVI_ROW_AT(out, 72);
DUVI_ROW_AT(enc, 136);
DUVI_ROW_AT(major, 138);
DUVI_ROW_AT(minor, 140);
DUVI_ROW_AT(bit, 142);
DUVI_ROW_AT(piled, 143);
DUVI_ROW_AT(source, 144);
DUVI_ROW_AT(ambiguous, 146);
DUVI_ROW_AT(space, 148);
DUVI_ROW_AT(space_len, 152);
DUVI_ROW_AT(origin, 156);
DUVI_ROW_AT(segid, 158);
DUVI_ROW_AT(flags, 168);
DUVI_ROW_AT(first_shortcut_in, 172);
DUVI_ROW_AT(first_shortcut_out, 176);
DUVI_ROW_AT(n_shortcut_in, 180);
DUVI_ROW_AT(n_shortcut_out, 181);
#undef DUVI_ROW_AT
static_assert(sizeof(duvi_cp_row) == kCcccRowBytes);

// Row i lies at 7552 + i * 184, so row 10 starts at 9392. Nothing checks the index here; the
// caller must keep it within the rows the block holds.
inline duvi_cp_row* duvi_rows(CCCC* b) {
    return reinterpret_cast<duvi_cp_row*>(reinterpret_cast<unsigned char*>(b) + kCcccHeaderBytes);
}
inline const duvi_cp_row* duvi_rows(const CCCC* b) {
    return reinterpret_cast<const duvi_cp_row*>(reinterpret_cast<const unsigned char*>(b) + kCcccHeaderBytes);
}
// Offsets in the block count bytes, so they must be added to this pointer. Added to a CCCC
// pointer, an offset would be scaled by 7552.
inline unsigned char* duvi_bytes(CCCC* b) { return reinterpret_cast<unsigned char*>(b); }
inline const unsigned char* duvi_bytes(const CCCC* b) { return reinterpret_cast<const unsigned char*>(b); }
