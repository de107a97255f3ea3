// The cache status report (rscpcs_cache_status, cache.h): lines of at most
// 99 units without line ends, for a person diagnosing the cache. Options:
// 0x01 memory, 0x02 code pages, 0x04 read statistic (starts a new counting
// period), 0x10 segments, 0x20 complete (also empty rows and the state
// history). It takes the cache mutex and only reads the block.
#pragma once

#include <cstdint>

#include "codepage/cache_layout.h"
#include "codepage/cp_error.h"
#include "runtime/u16types.h"

// "fresh", "init_started", "initialized", "wrong_version", "reinitialize",
// else "not good".
const VUN_UTF16* name_state(int state);
// width units (no terminator) showing from..to of total; '?' when it cannot
// be drawn.
void percentage_bar(VUN_UTF16* out, int width, long from, long to, long total);
// The report with every option into a line sink that keeps only the last line.
void rscpdcs_dump_cache_status();
int rscpdcsl_dump_cache_status_lup(const VUN_UTF16* text, int len);
// The six source-bit words of a language mapping ("LOGI LOAD ALOW POSS ULCP
// UNOP", four blanks for a clear bit).
void langSrcBits(VUN_UTF16* out, int size, uint8_t bits);

// The report's sections on the header (0x40: header, settings and
// languages, database and table lists; 0x200 counters; 0x80 language map and
// cached database lists; 0x100 RFC lists).
void duvi_report_header(const CCCC* b, duviLineWriter writer);
void duvi_report_counters(const CCCC* b, duviLineWriter writer);
void duvi_report_settings(const CCCC* b, duviLineWriter writer);
void duvi_report_lang_map(const CCCC* b, duviLineWriter writer);
void duvi_report_rfc(const CCCC* b, duviLineWriter writer);
void duvi_report_tables(const CCCC* b, duviLineWriter writer);
