// The flat single-byte converter: for a source and a target code page it
// says whether text passes unchanged, needs one of the built-in 256-byte
// translation tables, needs a multi-byte conversion, or cannot be handled.
// It works without the cache. The pages, region matrices and tables come from
// the data set (tools/cpdata/flat.txt); code pages are 4 UTF-16 digits, ASCII
// or EBCDIC.
#pragma once

#include <atomic>

#include "runtime/u16types.h"

// Result codes. 1 to 10 combine the source's state (1 unknown, 2 stopped)
// with the target's shifted by two bits; 49 and 81 are 17 plus 32 or 64.
enum : int {
    RSCPF1_NO_TRANSLATION = 0,
    RSCPF1_SOURCE_UNKNOWN = 1,
    RSCPF1_SOURCE_STOPPED = 2,
    RSCPF1_TARGET_UNKNOWN = 4,
    RSCPF1_TARGET_STOPPED = 8,
    RSCPF1_NOT_SURE = 11,
    RSCPF1_NOT_COMPATIBLE = 16,
    RSCPF1_TABLE = 17,
    RSCPF1_MULTIBYTE = 19,
    RSCPF1_SIMILAR = 32,
    RSCPF1_UNIFIED = 64,
};

// One code page as the converter knows it. The end entry (region 28, type 15,
// state 0) stands for every unknown page.
struct rscpf1_cpinfo {
    VUN_UTF16 codepage[4];
    int region;              // 0..27
    int type;                // manufacturer type 0..14
    std::atomic<int> state;  // 1 allowed, 0 stopped
};

// A copy of an info, as duviAskCPButMergeAlikes hands it out.
struct rscpf1_cpinfo_copy {
    VUN_UTF16 codepage[4];
    int region;
    int type;
    int state;
};

// The decision for a pair. table and name (either may be null) receive the
// translation table and its name with 17, 49 and 81, else null.
int rscpfacc2_ask_codeconv(const VUN_UTF16* source, const VUN_UTF16* target, const unsigned char** table,
                           const VUN_UTF16** name, int fallback_allowed);
// The same with fallback allowed and the bits 32 and 64 cleared.
int rscpfacc_ask_codeconv(const VUN_UTF16* source, const VUN_UTF16* target, const unsigned char** table,
                          const VUN_UTF16** name);

// 0 allowed, 1 unknown (info is then the end entry), 2 stopped. info may be null.
int rscpfac_ask_codepage(const VUN_UTF16* codepage, const rscpf1_cpinfo** info);
// As rscpfac_ask_codepage; the copy shows type 13 as 2 and 14 as 5.
int duviAskCPButMergeAlikes(const VUN_UTF16* codepage, rscpf1_cpinfo_copy* copy);
// Stops a page for the rest of the process; returns its info (the end entry
// when it is unknown).
const rscpf1_cpinfo* rscpfsc_stop_codepage(const VUN_UTF16* codepage);
// Marks the matrix entry of a pair "not sure" for the rest of the process.
void rscpfsp_stop_codepage_pair(const VUN_UTF16* source, const VUN_UTF16* target);
// The first, then the next page that is not stopped, in table order; null at
// the end. The cursor is per thread.
const rscpf1_cpinfo* rscpfg1_get_codepage();
const rscpf1_cpinfo* rscpfg2_get_codepage();

// First-use preparation; every operation above runs it once per process.
void rfccp1_init();
// Turns a code page in EBCDIC digits (first unit 0xF0-0xF9) into ASCII digits.
void ascii_or_ebcdic(VUN_UTF16* codepage);

// Texts of a result code, a region and a manufacturer type. The text of an
// unknown value lives in a per-thread buffer of each function.
const VUN_UTF16* rscpf1et(int code);
const VUN_UTF16* rscpf1cst(int region);
const VUN_UTF16* rscpf1mft(int type);
