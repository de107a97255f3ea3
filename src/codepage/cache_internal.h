// Shared state of the cache's files; not part of the library's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "codepage/cache_layout.h"
#include "runtime/u16types.h"

void duvi_set_building_block(CCCC* b);
// A parameter read as a decimal number; false when it is absent.
bool duvi_param_long(const VUN_UTF16* name, int64_t* value);
// One more than the highest generation seen, and now seen.
int32_t duvi_next_reorg_version();
void duvi_raise_reorg_version_seen(int32_t v);
int32_t duvi_protect_mem();
bool duvi_legacy_rfc();
// The thread's pending statistics into the header (under the write permission).
void duvi_flush_statistics(CCCC* b);
void duvi_trace1(const VUN_UTF16* format, ...);
void duvi_trace2(const VUN_UTF16* format, ...);
// A system-log entry: type, id and a text blank-padded to the 64-unit field.
void duvi_syslog(int type, const VUN_UTF16* id, const VUN_UTF16* format, ...);
// Release a retired block (no pins) through the release hook.
int duvi_retire_block(CCCC* b, int location);
#include "codepage/cp_error.h"
// The quality check of one block (counts added to *errors and *warnings).
int duvi_quality_check_block(const CCCC* b, int* errors, int* warnings, duviLineWriterUd errWriter,
                             void* errCtx, duviLineWriterUd warnWriter, void* warnCtx);
long wcstolU16(const VUN_UTF16* s);
bool duvi_cccc_destroyed();
void duvi_set_cccc_destroyed(bool v);
// A block found by the start or the reorganisation: its length is the
// allocation and its regions lie in order inside it.
bool duvi_block_sound(const CCCC* b, int32_t allocated);
// Hands the database code pages to the process code-page part.
void duvi_db_codepages_to_process();
// Periphery the cache calls (status report, table buffers, database start).
int duvi_flush_tables();
int duvi_general_db_init();
void duvi_dump_cache_status(duviLineWriter writer);
// Reports a layout version other than ours ("F37") and sets state 4.
int duvi_version_error(int location, int32_t found, int errmask);
// Judges the text of a database code-page file line by line and stores its
// pages (the reader's part after the file was read).
void duvi_read_tcpdb_text(const char* bytes, size_t size);
// A regular file's bytes, up to limit: opened without following a link and
// without blocking. False (errno set) when it cannot be opened or is no
// regular file.
bool duvi_read_small_file(const char* name, int limit, std::string* out);
// The report switches (options 21, 22, 23).
int duvi_pri_style();
int duvi_pri_w_no();
int duvi_pri_w_me();
