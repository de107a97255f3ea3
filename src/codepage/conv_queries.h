// What a code page is, answered from its row in the conversion-table cache,
// and how long the first character of a byte buffer is.
//
// A code page is 4 UTF-16 digits. The row queries copy the row under the
// cache mutex (GetCPInfo) and may be called from any thread; a failed lookup
// leaves its report on the calling thread's error stack and answers as each
// function says. None ends the process.
#pragma once

#include <atomic>
#include <cstdint>

#include "codepage/cache_layout.h"
#include "codepage/conv.h"
#include "runtime/u16types.h"

// ---- row queries

// Copies the code page's row (184 bytes) into *row: 0, or 2048 ("CCC not
// proper initialized" F34, "character code ... unknown" F43) or the mutex's
// failure. Reorganises a cache that waits for it first. Counts one lookup
// for the calling thread.
int GetCPInfo(const VUN_UTF16* codepage, duvi_cp_row* row);
// GetCPInfo's result: 0 when the code page has a row.
int rscpcpe_code_page_exists(const VUN_UTF16* codepage);
// The NLS major; 0 when the lookup fails.
int duviGetCPFamily(const VUN_UTF16* codepage);
// The blank and its byte count (1, 2 or 4); count 0 (not known) when the
// lookup fails. With "duvi/shortcut_many_converters" set, the Unicode and
// 1xxx pages answer without a lookup.
duviSpaceRecord getSpaceOfCP(const VUN_UTF16* codepage);
// Bytes of the basic character: 0, 1, 2 or 4 (0 when the lookup fails).
int duviLengthOfBasicChar(const VUN_UTF16* codepage);
// The row's stacking byte (1: characters stack); 0 when the lookup fails.
int duviIsStacking(const VUN_UTF16* codepage);

// Kinds of duviKindiOfCP.
enum : int {
    kCpKindUnknown = 0,
    kCpKindStrange = 1,
    kCpKindEbcdic = 2,
    kCpKindAscii = 3,
    kCpKindUtf8 = 4,
    kCpKind2ByteBig = 5,
    kCpKind2ByteLittle = 6,
    kCpKind4ByteBig = 7,
    kCpKind4ByteLittle = 8,
};
// 0 to 8 by the row's NLS major (single-byte pages by their blank); 0 when
// the lookup fails.
int duviKindiOfCP(const VUN_UTF16* codepage);
// The trace name of a kind ("Unknown", "Strange", "EBCDIC", ...); "Unknown"
// for values outside 0-8.
const VUN_UTF16* duviKindName(int kind);
// 'A' (ASCII-based), 'E' (EBCDIC-based), 'U' (Unicode) or 0, for a code page
// in any of the 8-byte forms duviUnderstandCodePageNumber reads; without a
// row, from its digits.
int duviDBKindOfCP(const unsigned char* field8);

// The cache's default country (3 units) into buffer: 0, or 2048 ("missing
// parameter", "CCC not proper initialized"); reorganises first when the
// cache changed since the last call.
int rscpldc_lookup_default_country(VUN_UTF16* buffer, int errmask);
// The cache generation the default-country lookup last saw.
extern std::atomic<uint32_t> h_rscpldc_timestamp;

// The object's input or output space record; for an object that is not
// activated the marker DE AD 0B AD with count 0. A count below 1 is looked up
// (getSpaceOfCP of incode or outcode) and stored in the object.
duviSpaceRecord duviCGetInSpace(duviCObj_t* obj);
duviSpaceRecord duviCGetOutSpace(duviCObj_t* obj);

// ---- character lengths

// Length of the first character from the byte structure of an NLS major
// alone; a is the number of bytes available. 0 when a is below 1 or no
// character can begin there. Reads at most 6 bytes and never at or past
// bytes + a; the result may exceed a, which means the character is cut.
// No lock, no table, no allocation.
int duviFastLengthOf1stChar(const unsigned char* bytes, int32_t a, int major);
// The longest character of an NLS major in bytes; 0 for unknown majors.
int NLS_max_length_of_char(int major);
// The length of the first character through the object's T1 tables (East
// Asian and single-byte majors), else by duviFastLengthOf1stChar: 0 with
// *length set, or 512 ("input character broken": cut off) / 2048 (no object,
// cache not usable, "character unknown") with *length 0. Re-activates a
// stale object.
int rscplfc_length_of_1st_char(const unsigned char* bytes, int a, duviCObj_t* obj, int* length, int errmask);
// The character-length module's identification text; mode 1 without its
// markers.
const VUN_UTF16* rscpllowId(int mode);
