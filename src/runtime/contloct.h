// Continuous local time: local time that never runs backwards.
//
// When the clock is set back, the repeated wall-clock period is shown once,
// stretched over the real period before and after the switch; when it is put
// forward, the result jumps with the wall clock. The mode ("on", "old", "off")
// is read once from the parameter "zdate/DSTswitch_contloctime".
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "runtime/u16types.h"

// Trace sink: printf-style over a UTF-16 format; %s arguments are UTF-16.
using ContLoctTrcFn = int (*)(FILE* stream, const VUN_UTF16* format, ...);
// Parameter lookup: the value of a parameter, or null when it has none.
using ContLoctParamFn = const VUN_UTF16* (*)(const VUN_UTF16* name);

// Dispatchers by mode.
struct tm* localtime_cont(const time_t* t);  // per-thread record
struct tm* localtime_cont_r(const time_t* t, struct tm* result);
time_t mktime_cont(struct tm* tm);
VUN_UTF16* ctime_cont_r(const time_t* t, VUN_UTF16* buf);  // buf as asctime_rU16 needs
VUN_UTF16* ctime_cont(const time_t* t);                    // per-thread buffer

// The zone-table method.
struct tm* ContLoctLocaltimeCont(const time_t* t);  // per-thread record
struct tm* ContLoctLocaltimeCont_R(const time_t* t, struct tm* result);
time_t ContLoctMktime(struct tm* tm);
long ContLoctGetTimeZoneOffset(time_t t);
int ContLoctGetTimezoneIndex(time_t t);
void ContLoctCreateTimeTable(time_t start);
int ContLoctGetNextSwitch(time_t t, time_t* next);
long ContLoctTmDiff(const struct tm* a, const struct tm* b, const void* unused);
VUN_UTF16* ContLoctGetAscTime(const struct tm* tm, VUN_UTF16* buf);  // buf of at least 80 units

// Mode and set-up.
struct tm* ContLoct_Init(ContLoctParamFn lookup);
int getPPContTime();
int ContLoctSetParam(const VUN_UTF16* name, const VUN_UTF16* value);
VUN_UTF16* ContLoctGetParam(const VUN_UTF16* name, const VUN_UTF16* value);  // per-thread buffer
int ContLoctTestParam(const VUN_UTF16* name, const VUN_UTF16* value);
void ContLoctRegisterTrace(ContLoctTrcFn fn, FILE* stream);
void ContLoctSetTraceLevel(int level);

// The zone table: intervals of constant offset (seconds west of UTC) and flag.
struct ContLoctZoneEntry {
    int64_t start;
    int64_t end;  // inclusive
    int64_t offset;
    int8_t isdst;
};
// The published table (null while none exists), its entry count and capacity.
const ContLoctZoneEntry* ContLoctGetZoneMap(int* top, int* size);

// Replaceable local breakdown and allocator, so that tests can make them fail.
// Null restores localtime_r and realloc. Set before the first conversion.
using ContLoctBreakdownFn = struct tm* (*)(const time_t* t, struct tm* result);
using ContLoctReallocFn = void* (*)(void* p, size_t bytes);
void ContLoctSetBreakdownHook(ContLoctBreakdownFn fn);
void ContLoctSetReallocHook(ContLoctReallocFn fn);

// The older method: the doubled interval around each converted time.
struct tm* localtime_cont_old(const time_t* t);  // per-thread record and cache
struct tm* localtime_cont_r_old(const time_t* t, struct tm* result);
time_t mktime_cont_old(struct tm* tm);
int IsDoubleInterval_GetInterval(time_t t, time_t* start, time_t* end);
int GetDoubleInterval(time_t t, long d, time_t* start, time_t* end, const struct tm* local);
int IsDoubleInterval(time_t t);
int IsDst(time_t t);
