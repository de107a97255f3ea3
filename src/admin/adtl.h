// The admin storage: named integer, short-text and long-text entries that a
// message server keeps for its clients, reached through admin records of
// opcode AD_RZL_STRG whose internal body (200 bytes, the 100 units of
// AD_RECORD::body) is a storage request or reply:
//
//   byte 0 type (STRG_TYPE_*), 1 name length, 2 value offset, 3 value length,
//   4..43 name (20 UTF-16 units, blank-padded, compared whole),
//   44..   value: 10 big-endian 32-bit integers, 40 units of short text, a
//          long-text piece of 70 or 60 units, or a read-all window (marker
//          0x00001CB9, skip, count, marker, big-endian).
//
// Client side: builders fill a request body, parsers read reply bodies.
// Server side: storages behind handles, the executor AdXStrg / AdXStrgSec to
// register for AD_RZL_STRG (admin.h), the dump, and the storage file.
#pragma once

#include <cstdio>

#include "admin/admin.h"

// ---- request types
enum : int {
    STRG_TYPE_READALL = 10,
    STRG_TYPE_READALL_I = 11,
    STRG_TYPE_READALL_C = 12,
    STRG_TYPE_READALL_LC = 13,
    STRG_TYPE_READALL_OFFSET_I = 15,
    STRG_TYPE_READALL_OFFSET_C = 16,
    STRG_TYPE_READALL_OFFSET_LC = 17,
    STRG_TYPE_READALL_OFFSET = 20,
    STRG_TYPE_READ_I = 21,
    STRG_TYPE_READ_C = 22,
    STRG_TYPE_READ_LC = 23,
    STRG_TYPE_WRITE_I = 31,
    STRG_TYPE_WRITE_C = 32,
    STRG_TYPE_WRITE_LC = 33,
    STRG_TYPE_DEL_I = 41,
    STRG_TYPE_DEL_C = 42,
    STRG_TYPE_DEL_LC = 43,
    STRG_TYPE_CREATE_I = 51,
    STRG_TYPE_CREATE_C = 52,
    STRG_TYPE_CREATE_LC = 53,
    STRG_TYPE_DUMP = 90,
    STRG_TYPE_INVALID = 99,
};

// ---- results, carried in a reply record's errcode byte
enum : int {
    AD_STRG_ERROR = 1,          // unknown request type
    AD_STRG_INVALID_ARG = 2,    // missing argument, body of the wrong type, start outside the area
    AD_STRG_NOT_INITED = 3,     // the storage could not be set up
    AD_RZL_STRG_NOT_FOUND = 4,  // no such entry, or no further one
    AD_RZL_STRG_EXISTS = 5,     // create of a name that exists
    AD_RZL_STRG_ERROR = 8,      // no room, or a long-text piece outside the value
    AD_RZL_ACCESS_DENIED = 9,   // a change or a dump in read-only mode
};

constexpr int AD_STRG_BODY_LEN = 200;
constexpr int AD_STRG_NAME_LEN = 20;    // units
constexpr int AD_STRG_TEXT_LEN = 40;    // units of a short text
constexpr int AD_STRG_LTEXT_LEN = 200;  // units of a long text
constexpr int AD_STRG_INT_COUNT = 10;
constexpr int AD_STRG_READALL_MARK = 0x00001CB9;

// ---- builders
// Each clears the 200-byte body and writes one request: 0, or 2 with the body
// untouched when body, a name or a value is null or the name's first unit is
// 0. Names (20 units), text values (40 units) and integer values (10) are
// taken as fields of that size, except AdtlStrgBldRqDelIntg, whose name is
// zero-terminated, cut to 20 units and blank-padded. The window forms send
// skip and count as given (the storage reads a count of 0 or less as no limit
// and lowers one above 290).
int AdtlStrgBldRqReadall(VUN_UTF16* body);
int AdtlStrgBldRqReadall2(VUN_UTF16* body, int skip, int count);
int AdtlStrgBldRqReadallIntg(VUN_UTF16* body);
int AdtlStrgBldRqReadallIntg2(VUN_UTF16* body, int skip, int count);
int AdtlStrgBldRqReadallText(VUN_UTF16* body);
int AdtlStrgBldRqReadallText2(VUN_UTF16* body, int skip, int count);
int AdtlStrgBldRqReadallLongText(VUN_UTF16* body);
int AdtlStrgBldRqReadallTextLong2(VUN_UTF16* body, int skip, int count);
int AdtlStrgBldRqReadIntg(VUN_UTF16* body, const VUN_UTF16* name);
int AdtlStrgBldRqReadText(VUN_UTF16* body, const VUN_UTF16* name);
int AdtlStrgBldRqReadLongText(VUN_UTF16* body, const VUN_UTF16* name);
int AdtlStrgBldRqWriteIntg(VUN_UTF16* body, const VUN_UTF16* name, const int* values);
int AdtlStrgBldRqCreateIntg(VUN_UTF16* body, const VUN_UTF16* name, const int* values);
int AdtlStrgBldRqWriteText(VUN_UTF16* body, const VUN_UTF16* name, const VUN_UTF16* value);
int AdtlStrgBldRqCreateText(VUN_UTF16* body, const VUN_UTF16* name, const VUN_UTF16* value);
int AdtlStrgBldRqDelIntg(VUN_UTF16* body, const VUN_UTF16* name);
int AdtlStrgBldRqDelText(VUN_UTF16* body, const VUN_UTF16* name);
int AdtlStrgBldRqDelLongText(VUN_UTF16* body, const VUN_UTF16* name);
int AdtlStrgBldRqDump(VUN_UTF16* body);
int AdtlStrgBldRqInv(VUN_UTF16* body);
// A long text as the bodies of three records (pieces at 0, 70 and 140); the
// caller sets their opcode AD_RZL_STRG and appends them to one block. The
// write form takes a zero-terminated value of at most 200 units (more: 2,
// nothing written) followed by zeros; the create form a 200-unit field.
int AdtlStrgBldRqWriteLongText(AD_RECORD* recs, const VUN_UTF16* name, const VUN_UTF16* value);
int AdtlStrgBldRqCreateLongText(AD_RECORD* recs, const VUN_UTF16* name, const VUN_UTF16* value);

// ---- parsers of reply bodies
// Results point into buffers of the calling thread, overwritten by its next
// call of the same parser; only the long-text value is zero-terminated, the
// other texts are read with their lengths (units before the first 0, trailing
// blanks left out). 0, or 2 for a null argument or a body of another type.
// Integers: types 21 and 11; values receives the 10 integers.
int AdtlStrgRspGetIntg(const VUN_UTF16* body, const VUN_UTF16** name, int* nameWidth, int* nameLen,
                       int* values);
// Short texts: types 22 and 12; name and value are contiguous (20 + 40 units).
int AdtlStrgRspGetText(const VUN_UTF16* body, const VUN_UTF16** name, int* nameWidth, int* nameLen,
                       const VUN_UTF16** value, int* valueWidth, int* valueLen);
// The last complete long text of a reply block (pieces 0, 70, 140 in order):
// 0; the errcode of a long-text record that failed; 2 when the block holds no
// complete long text (outputs untouched); the block reader's code when the
// block is bad (also as a level-1 trace line).
int AdtlStrgRspGetLongText(const AD_BLOCK* block, int blockLen, const VUN_UTF16** name, int* nameWidth,
                           int* nameLen, const VUN_UTF16** value, int* valueWidth, int* valueLen);
// 1 integer, 2 short-text, 3 long-text body (read, read-all and window types); 0 otherwise.
int AdtlStrgGetType(const VUN_UTF16* body);
// The code's name, copied into buf (22 units) and returned as a constant, or
// "%d" in buf; a null buf gives null.
const VUN_UTF16* AdtlErrorText(int code, VUN_UTF16* buf);

// ---- storages (server side)
// A storage holds three areas of slots; names are 20 units compared whole, a
// slot is free while its name's first unit is 0. Short texts whose value
// starts with "LG_EYECAT" (logon-group records) take slots from 0, other
// texts from 100. Areas grow by 200 slots and never shrink.
struct AD_STRG_HDL;

// The built-in handle's storage with these capacities (negative counts as 0;
// a short-text capacity below 100 is raised by 100): 0, also when it exists
// already; 3 when it cannot be had (an area above 2 GiB among the causes).
int AdtlInit(int maxIntg, int maxText, int maxLongText);
// Releases the built-in handle's storage; its next use sets it up with 200
// slots per area.
void AdtlFree();
// A new handle with its own storage, or null when it cannot be set up.
AD_STRG_HDL* AdtlCreateHdl(int maxIntg, int maxText, int maxLongText);
// Releases *hdl and its storage and sets *hdl to null; the built-in handle is
// current again when it was current. Null or *hdl null: nothing.
void AdtlDestroyHdl(AD_STRG_HDL** hdl);
// Makes hdl current for the executor, the dump and the file; null: the
// built-in handle.
void AdtlSetHdl(AD_STRG_HDL* hdl);
// The current handle.
AD_STRG_HDL* AdtlIGetHdl();
// The name of a request type ("STRG_TYPE_READ_I"), else "".
const VUN_UTF16* AdtlRqStrgType2Str(int type);
// Writes the storage of hdl to the trace at level 1. 0.
int DumpStrg(AD_STRG_HDL* hdl);

// The executor, to register for AD_RZL_STRG (AdDefOpcode / AdDefOpcodeSec):
// one reply body per call on the current handle's storage, setting *more to 2
// while another reply follows and to 3 on the last. Modes 2 and 3 give full
// access; 1 and every other value are read-only (writes, creates, deletes and
// the dump answer 9). Safe on any request bytes. Result: an AD_STRG_* code.
int AdXStrg(const VUN_UTF16* request, VUN_UTF16* reply, unsigned char* more);
int AdXStrgSec(const VUN_UTF16* request, VUN_UTF16* reply, unsigned char* more, int mode);
// 1 for a write or create of the short text "FAV_COMPUTE_SERVER  ", else 0.
int AdXStrgLoadBalance(const VUN_UTF16* request);

// ---- the storage file (UTF-8 text, one entry per line, tab-separated)
// Writes the current storage to fileName (a path of the host's choosing):
// a new file beside it, synced and renamed over it, with the old file's
// permission bits (else 0600); a symlink there is replaced. An entry that
// could not be loaded back equal (a tab, newline or unpaired surrogate in a
// name or value, an empty text value) refuses the whole file. 0; 1 for a null
// name, a refused entry or any failure to write, the old file then untouched.
int AdtlSerialize(const VUN_UTF16* fileName, int minor);
// The same lines into an open file, entries checked first: 0, or 1 with
// nothing written.
int AdtlISerialze(FILE* file, int minor);
// Loads a storage file through the executor registered for AD_RZL_STRG (mode
// 2) into a fresh storage, which replaces the current handle's only when
// every line was applied; long-text lines are passed over. 0; 1 for a missing
// or unreadable file, a bad line or a refused request (a repeated integer
// name is passed over, the first line winning); or the code of a failing
// call. On failure the storage is left as it was.
int AdtlDeserialize(const VUN_UTF16* fileName);
