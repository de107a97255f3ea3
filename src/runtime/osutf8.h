// UTF-8 strings of the operating-system layer.
//
// The platform's 8-bit strings are taken as UTF-8. The encoders write a
// surrogate pair as its 4-byte form and a lone surrogate as its 3-byte form,
// so 3 x (units + 1) bytes always hold a string. The decoders refuse over-long
// forms, values above U+10FFFF and bad continuation bytes, but accept 3-byte
// surrogate forms, which the encoders write for lone surrogates.
#pragma once

#include <cstddef>

#include "runtime/u16trace.h"
#include "runtime/u16types.h"

// Bytes written without the terminator; equal to size when the buffer is full
// and unterminated; with dst NULL, the bytes needed (size ignored).
long U2sToUtf8s(char* dst, const VUN_UTF16* src, long size);
// Units written without the terminator; equal to size when full and
// unterminated; with dst NULL, the units needed; -1 with EILSEQ when invalid.
long Utf8sToU2s(VUN_UTF16* dst, const char* src, long size);
// Counted forms: a length of -1 means up to and including the terminator.
// 0 with ERANGE when the result does not fit; with dst NULL or size 0 the
// bytes needed.
long U2snToUtf8n(char* dst, long size, const VUN_UTF16* src, long length);
// Without a counter, invalid input gives 0 with EILSEQ and a NUL unit at the
// failing position; with one, each bad byte is replaced by `substitute` and
// counted.
long Utf8snToU2n(VUN_UTF16* dst, long size, const char* src, long length, int* errors, VUN_UTF16 substitute);
long U2nToUtf8(char* dst, const VUN_UTF16* src, long count);
long UcnToFileLenR(const VUN_UTF16* src, long count);
long wcstowcs(VUN_UTF16* dst, const VUN_UTF16* src, long n);

// Checked forms: a text that does not fit whole (also one cut before its last
// character) is reported, sets ENAMETOOLONG and gives size.
long nlsui_U2sToUtf8s_checked(char* dst, const VUN_UTF16* src, long size, const char* path, int line,
                              const char* function, const char* buffer_name, const char* limit_name);
long nlsui_Utf8sToU2s_checked(VUN_UTF16* dst, const char* src, long size, const char* path, int line,
                              const char* function, const char* buffer_name, const char* limit_name);

// String arrays: NULL-terminated, each string and the array on the heap.
char** nlsui_alloc_mbsar(const VUN_UTF16* const* strings);
int nlsui_wcsar2mbsar(int count, const VUN_UTF16* const* strings, char** buffers, const int* sizes);
// kind 0: command line (invalid UTF-8 becomes U+FFFD); kind 1: environment
// (invalid entries are dropped). NULL on allocation failure or a bad kind.
VUN_UTF16** nlsui_alloc_wcsarBase(int count, const char* const* strings, int kind);
VUN_UTF16** nlsui_alloc_wcsar(int count, const char* const* strings);
VUN_UTF16** nlsui_alloc_env(const char* const* env);
VUN_UTF16** nlsui_getenvironU();
int nlsui_freeenvironU(VUN_UTF16** strings);

// Reporters of the operating-system layer.
void nlsui_malloc_error(const char* function, const char* path, int line);
void nlsui_array_short(const char* limit_name, const char* function, const char* buffer_name,
                       const char* path, int line);
void nlsui_utf8conv_error(VUN_UTF16* dst, const char* src, long size, const char* path, int line,
                          const char* function);
void nlsui_internalErrorMsg(const char* path, int line);
void nlsui_set_trace(U16TraceFunc sink, int level);
void nlsui_set_trace_func(U16TraceFunc sink);

// Odd-address check of a raw pointer used as VUN_UTF16 text: reports to
// standard error and aborts unless VUNCASTRAW2UCCHK is "0". Returns the pointer.
VUN_UTF16* nlsui_cast_raw2uc(void* raw, const VUN_UTF16* file, int line);
void cast_raw2ucChkFailed();
