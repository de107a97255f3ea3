// Unicode-interface trace: the runtime's own diagnostic channel.
//
// One process-wide level, one replaceable sink (standard error by default), a
// message frame, dumps of bytes and units, and the reporters the runtime calls
// on out-of-memory, short arrays, invalid UTF-8 and bad format strings. Every
// message reaches the sink as one text. Below the level "high" no report shows
// the text or value around an invalid sequence, only its offset and bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "runtime/u16types.h"

// Named levels. Every test of the level compares unsigned, so -1 acts as high.
constexpr int U16_TRACE_NONE = 0;
constexpr int U16_TRACE_LOW = 1;
constexpr int U16_TRACE_MEDIUM = 4;
constexpr int U16_TRACE_HIGH = 16;

// The sink: text (not terminated, no trailing newline) and its length in bytes.
using U16TraceFunc = void (*)(const char* text, int length);

extern std::atomic<int> u16_trace_level;
extern std::atomic<U16TraceFunc> u16_trace_func;
extern std::atomic<int> no_fgetcU_errors_max;
extern std::atomic<int> fgetcU_errors_interval;

// True when the level is at least `level` (compared unsigned).
inline bool u16_trace_at(int level) {
    return static_cast<unsigned>(u16_trace_level.load(std::memory_order_relaxed)) >=
           static_cast<unsigned>(level);
}

void u16_set_trace(U16TraceFunc sink, int level);
void u16_set_trace_func(U16TraceFunc sink);
void u16_trace_to_stderr(const char* text, int length);

// One framed message; tests no level. `end` appends the end line.
void u16_traceMsg(const char* message, const char* path, int line, int end);
void u16_endTraceMsg();
void u16_internalErrorMsg(const char* path, int line);
void u16_traceFopen(const char* name, int fd, const char* function, const char* path, int line);

void u16_rawDump(const void* bytes, int count);
void u16_rawStrDump(const char* s);
void u16_charDump(const VUN_UTF16* units, int count);
// record: byte 0 the count (0 to 4), bytes 1 to 4 the bytes of the bad sequence.
void u16_rawAndCharDump(const unsigned char* record, const VUN_UTF16* first, const VUN_UTF16* end);
// Dumps up to 80 further bytes of a seekable stream and seeks back; only at
// level high and when NLSUI_FILE_TRACE is set, not empty and not "0".
void u16_rawFileDumpOpt(FILE* stream);

void u16_utf8conv_error(VUN_UTF16* dst, const char* src, long size, const char* path, int line,
                        const char* function);
void u16_malloc_error(const char* function, const char* path, int line);
void u16_array_short(const char* length_name, const char* function, const char* array_name, const char* path,
                     int line);
void u16_unknownFormatStr(const VUN_UTF16* position, char offending, const char* path, int line);

void u16_set_fgetcU_error_parameters(int max_messages, int64_t interval_seconds);
void u16_set_cmdline(const char* text);
int ascii7bitToU16(VUN_UTF16* dst, const char* src, int count);
const void* dbgAlignCheckStringU16(const void* p);

// The clock of the invalid-UTF-8 limiter of fgetcU16 (seconds since the
// epoch); replaceable so the one-hour interval can be tested. NULL restores it.
using U16ClockFunc = int64_t (*)();
void u16_set_fgetcU_clock(U16ClockFunc clock);
int64_t u16_fgetcU_now();
