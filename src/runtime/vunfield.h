// Blank-padded fields: fixed-length text without terminator, padded on the
// right with blanks, as wire records and table rows carry it.
//
// Field lengths are in units (bytes for the 8-bit members). Non-positive
// lengths hold the empty text; a negative length is never used to read or
// write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/u16types.h"

int strflen(const VUN_UTF16* field, int n);
bool strfempty(const VUN_UTF16* p, int n);
void strfcpy(VUN_UTF16* field, const VUN_UTF16* str, int n);
void strffcpy(VUN_UTF16* field, int n, const VUN_UTF16* src, int srcLen);
int strfcmp(const VUN_UTF16* field, const VUN_UTF16* str, int n);
int strffcmp(const VUN_UTF16* fieldA, int lenA, const VUN_UTF16* fieldB, int lenB);
bool strfeql(const VUN_UTF16* field, const VUN_UTF16* str, int n);
bool strffeql(const VUN_UTF16* fieldA, int lenA, const VUN_UTF16* fieldB, int lenB);
VUN_UTF16* strfchr(const VUN_UTF16* p, VUN_UTF16 unit, int n);
bool strfall(const VUN_UTF16* p, VUN_UTF16 unit, int n);

// Field to zero-terminated string; dst holds at most n + 1 units.
void strzcpy(VUN_UTF16* dst, const VUN_UTF16* field, int n);
// Copies until a blank, a NUL or n units, then a NUL; returns the units copied.
int strz2cpy(VUN_UTF16* dst, const VUN_UTF16* src, int n);
// Bounded strzcpy; *fits (optional) becomes 1, or 0 when the text was cut.
void strz3cpy(VUN_UTF16* dst, int dstSize, const VUN_UTF16* field, int n, unsigned char* fits);

VUN_UTF16* strca_(VUN_UTF16* s);  // every '_' to a blank
VUN_UTF16* strct_(VUN_UTF16* s);  // the trailing run of '_' to blanks

VUN_UTF16* UcaFindUca(const VUN_UTF16* hay, uint64_t hayLen, const VUN_UTF16* needle, uint64_t needleLen);
VUN_UTF16* UcsFindRevUcs(const VUN_UTF16* hay, const VUN_UTF16* needle);
// Appends within a buffer of size units and always terminates.
void strcatTruncating(VUN_UTF16* dst, uint64_t size, const VUN_UTF16* src);

// 8-bit members.
bool strfallR(const char* p, char byte, int n);
int strz2cpyR(char* dst, const char* src, int n);
void memtr(void* p, size_t len, const unsigned char* table);  // table of 256 bytes
void memctr(void* dst, const void* src, size_t len, const unsigned char* table);
void* MemFindMem(const void* hay, uint64_t hayLen, const void* needle, uint64_t needleLen);
void* MemFindRevMem(const void* hay, uint64_t hayLen, const void* needle, uint64_t needleLen);
