// Helpers shared by the loader's files; not part of the library's interface.
#pragma once

#include <cstdint>

#include "codepage/cache_layout.h"
#include "runtime/u16types.h"

inline constexpr const VUN_UTF16* kLoaderModule = u"rscpdl";

// Table numbers of the read statistics.
enum : int {
    kReadTcpsbuild = 11,
    kReadTcpseg = 12,
    kReadTcpsptl = 13,
    kReadTcpspts = 14,
    kReadTcpsrule = 15,
};

// Adds n reads of a table to the block being written and to the process.
void duvi_count_reads(int table, uint64_t n);

// rscpe__error(code, 'C', -1, "rscpdl", location, ...) with the first
// parameter formatted (null format: none) and the second as given (length
// -1: up to its terminator).
int duvi_loader_report(int code, int location, int line, const VUN_UTF16* text, const VUN_UTF16* id,
                       const VUN_UTF16* par2, int par2Len, const VUN_UTF16* format, ...);

// One more mapping in the variant of kind; its longest raised to length.
void duvi_count_entry(duvi_cp_row* row, int kind, int length);
// The variant of kind is bad (a kind no caller passes): reported, and the
// block marked for a reorganisation.
int duvi_bad_kind(int kind, int location);
// Whether a character passes the selection's range test.
inline bool duvi_in_range(uint32_t c, int selection) {
    const int r = selection & 12;
    return !(r == 8 && c <= 0x10FFFF) && !(r == 4 && c > 0x10FFFF);
}
// A 5-unit segment id as 7-bit bytes (false when it is not 7-bit).
bool duvi_segid_bytes(const VUN_UTF16* segid5, char* out5);
