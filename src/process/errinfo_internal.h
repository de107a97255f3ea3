// Shared between the record, transfer and printing calls of the error
// information.
#pragma once

#include <cstdarg>

#include "process/errinfo.h"

struct ERR_THREAD_AREA {
    VUN_UTF16* record;    // ERR_INFO_MAX units, or null
    VUN_UTF16* work;      // ERR_WORK_SIZE units for ErrPr, allocated with record
    int counter;          // records set or copied in by this thread
    VUN_UTF16* location;  // heap copy, or null
    int msg_no_len;       // 5
    int length;           // units of the record, 0 for none
};

namespace vun::err {

inline constexpr int kMsgNoLen = 5;

// The calling thread's area, made on first use; null when it cannot be had.
ERR_THREAD_AREA* Area();
// Allocates the record and work buffers when missing; false on failure.
bool Buffers(ERR_THREAD_AREA* area);
// An error line to tf at trace level 1 or more, the caller's file and line
// saved first as its location.
void ErrorLine(const VUN_UTF16* path, int line, const VUN_UTF16* format, ...);
void ErrorLineAt(const VUN_UTF16* path, int line, const VUN_UTF16* format, va_list ap);
// A plain line to tf at trace level `level` or more.
void InfoLine(int level, const VUN_UTF16* format, ...);

// Start of field n within record[0, length), or null when the record holds
// fewer than n + 1 terminated strings there.
const VUN_UTF16* FieldOf(const VUN_UTF16* record, int length, int n);
int CountNuls(const VUN_UTF16* record, int length);
// Record starts with "*ERR*" and its last string is "*ERR*", inside length.
bool EyecatchersOk(const VUN_UTF16* record, int length);

// The test a record passes on every road in (caller memory, the network
// form) and in the validating reader: both eyecatchers and a NUL for each of
// the 21 fields. Any field but the eyecatchers may be empty (ErrReplace
// empties COUNTER or RC of a record whose version is empty), so a record of
// 31 units passes, and what the library writes it reads back. Reads only
// [0, length); *nuls gets the NUL count once the eyecatchers are right.
enum class RecordCheck { kOk, kEyecatcher, kIncomplete };
RecordCheck CheckRecord(const VUN_UTF16* record, int length, int* nuls);

// Splits a leading "(NNNNN)" off format; *rest is the text after it. The
// number (or the empty text) goes to msg_no (N + 1 units).
void SplitMsgNo(const VUN_UTF16* format, int n, VUN_UTF16* msg_no, const VUN_UTF16** rest);
// Keeps only the conversions of format, joined by ";;;;", bounded by size.
void FmtFilter(VUN_UTF16* output, int size, const VUN_UTF16* format);
// Appends src at dst (size units in all), cutting; returns units in dst.
int Append(VUN_UTF16* dst, int size, const VUN_UTF16* src);

}  // namespace vun::err
