// The code-page loader: builds a code page's conversion tables in the cache
// block from the built-in data set, the first time the conversion engine
// needs a table variant of it.
//
// Every function here runs with the cache mutex and the write permission held
// (duviRequestSemaAndWritePermission) and writes only into the block being
// written (duvi_write_block). Results are 0 or an RSCPE* code; every failure
// is also on the calling thread's error stack (rscple_last_error), and a
// failed step gives its tables back (rscppt__pop_tabs), so a failure leaves
// the variants loaded before it intact.
//
// The built-in data is trusted, but every reader here also bounds what it
// reads: attribute texts of at most 20 units, sequences of at most 10 bytes,
// build lists of at most 100 entries nested at most 10 deep.
#pragma once

#include <cstdint>

#include "codepage/cache_layout.h"
#include "codepage/f5data.h"
#include "runtime/u16types.h"

// ---- the engine's entry point

// Builds the variant of kind (input 5, 6, 9, 10; output 21, 22, 25, 26: base,
// with control codes, with own characters, with both) for the code page of
// row, a row of the block being written. The base variant of the side is
// built first when it is not loaded; a variant already loaded is kept. Call
// only when the wanted variant's anchor is 0; afterwards read its anchor and
// longest (an anchor is stored last, with release ordering). 32 when the
// block has no room left (the engine then reorganises), 2048 for a page whose
// build segment is not in the data set.
int rscplc__load_codepage(int kind, duvi_cp_row* row);

// The variant number of a kind: ((kind & 12) - 4) / 2 + (kind & 3) - 1, or
// -1 when that is outside 0..3.
int duvi_variant_of_kind(int kind);
inline bool duvi_input_kind(int kind) { return kind >= 0 && kind <= 10; }

// ---- the segment walk

// Selections: bits 0-1 levels (1 base, 2 control), bits 2-3 characters (4 up
// to U+10FFFF, 8 above, 0 all).
enum : int {
    kDuviSelBase = 5,
    kDuviSelControl = 6,
    kDuviSelOwn = 9,
    kDuviSelControlAll = 2,
};

int rscplcr__load_cp_recursive(int kind, duvi_cp_row* row, duvi_cp_row* row2, uint32_t* anchorT1,
                               uint16_t* t2, int selection, int outMode, int inMode, int depth, int copyMode);
int rscpluc5__load_unicode_cp_F5(int kind, duvi_cp_row* row, duvi_cp_row* row2, duvi_cp_row* row3,
                                 uint32_t* anchorT1, uint16_t* t2, int selection, int outMode, int inMode,
                                 int depth, int copyMode);
// The code-page file "S++++.CPA" (or the name of "duvi/file/codepage"): only
// opened and closed, never read. Names with a '/' or characters other than
// letters, digits, '.', '_' and '-' are refused without opening; FIFOs,
// links and other non-regular files are refused without blocking.
int rscplucf__load_unicode_cp_file(int kind, duvi_cp_row* row, duvi_cp_row* row2, duvi_cp_row* row3,
                                   uint32_t* anchorT1, uint16_t* t2, int selection, int outMode, int inMode,
                                   int depth, int copyMode);
// Applies one segment (map, rule or build list) of the data set.
int rscplus5__load_unicode_seg_F5(int kind, duvi_cp_row* row, const VUN_UTF16* segid5, uint32_t* anchorT1,
                                  uint16_t* t2, int selection, int levelCode, int outMode, int inMode,
                                  int depth, int copyMode);
int F5_TCPSBUILD_by_seq(const void* a, const void* b);
int duplicate_and_add_in(duvi_cp_row* row, int from, int to, int selection);
int duplicate_and_add_out(duvi_cp_row* row, int from, int to, int selection);

// ---- maps and ISO-2022 rules

int ApplyMapFromF5(int kind, duvi_cp_row* row, const VUN_UTF16* segid5, const F5SegRecord* rec,
                   uint32_t* anchorT1, uint16_t* t2, int selection, int outMode, int inMode, int depth,
                   int copyMode);
int ApplyRuleF5(int rule, int kind, duvi_cp_row* row, const VUN_UTF16* segid5, uint32_t* anchorT1,
                uint16_t* t2, int selection, int outMode, int inMode, int depth, int copyMode,
                const VUN_UTF16* attr1, int len1, const VUN_UTF16* attr2, int len2);

// One shift state of an ISO-2022 page: the map it enters and its escapes.
struct duviIso2022Attr {
    VUN_UTF16 segment[5];  // blank-padded
    int startLen;
    unsigned char start[10];
    int backLen;
    unsigned char back[10];
};
// Parses "SEG[,unsj|uneuc],START,BACK" (attribute 2 joined to attribute 1).
// 2048 ("F5L", locations 39-43) for text left over, two un-shift flags, a
// sequence over 10 bytes, a name over 5 units, or a sequence that is not an
// even number of hexadecimal digits; the parsed parts stay within bounds.
int rscppia__parse_iso2022_attr(duvi_cp_row* row, const VUN_UTF16* attr1, int len1, const VUN_UTF16* attr2,
                                int len2, int* sjis, int* euc, duviIso2022Attr* out);
// Parses and finds (or registers) the pair; the pair's index through *index.
int look_iso2022_attr(duvi_cp_row* row, const VUN_UTF16* segid5, const VUN_UTF16* attr1, int len1,
                      const VUN_UTF16* attr2, int len2, int* sjis, int* euc, int* index, VUN_UTF16* segment5);
// Enters the escapes of every group of the row into every group's tree.
int addEscapeSeqForT1Switching(duvi_cp_row* row, uint32_t* anchorT1, int inMode, int copyMode);

// The ISO-2022 pairs of the block being written.
bool get2022ByIx(int index, int* startLen, const unsigned char** start, int* backLen,
                 const unsigned char** back);
int get2022IxBySi(int length, const unsigned char* sequence);
int get2022IxBy2022(int startLen, const unsigned char* start, int backLen, const unsigned char* back);

// ---- algorithmic rules

int ApplyRule(int rule, int kind, duvi_cp_row* row, const VUN_UTF16* segid5, uint32_t* anchorT1, uint16_t* t2,
              int selection, int outMode, int inMode, int depth, int copyMode, const VUN_UTF16* attr1,
              int len1, const VUN_UTF16* attr2, int len2);
// Reads a range "FIRST,LAST,CODE" and "MIN,MAX": 0, or 2048 ("CPU") for a
// text that is not such a range (over 20 units, odd or non-hexadecimal
// digits, more than 4 code bytes, first above last, last above U+10FFFF, a
// first code outside the minimums and maximums).
int rscpgra__getRangeAttr(const VUN_UTF16* attr1, int len1, const VUN_UTF16* attr2, int len2,
                          unsigned char first[4], unsigned char spare[4], unsigned char min[4],
                          unsigned char max[4], int* n, uint32_t* firstChar, uint32_t* lastChar);
int rscpgra2__getRangeAttr2(const VUN_UTF16* attr1, int len1, const VUN_UTF16* attr2, int len2,
                            uint32_t* first, uint32_t* last);
// Finds or makes the rule-information record of a range: 0 with its index,
// or 32 when the table is full (the record at 29 is never reused).
int prepareXMLRule(const VUN_UTF16* attr1, int len1, const VUN_UTF16* attr2, int len2, uint32_t first,
                   uint32_t last, int n, const unsigned char* code, const unsigned char* min,
                   const unsigned char* max, uint16_t* index);
int rscph6tb__hex6_to_bin(const VUN_UTF16* text6);

// ---- for tests: the directory the loader reads (null: the built-in one)
using duviSegmentLookupFn = const F5SegRecord* (*)(const char* id5);
duviSegmentLookupFn duvi_set_segment_lookup(duviSegmentLookupFn fn);
const F5SegRecord* duvi_find_segment(const char* id5);
