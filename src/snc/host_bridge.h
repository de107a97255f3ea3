// The bridge between SNC's 8-bit text and the UTF-16 host services: bounded
// copies, trace lines, the thread's error information, parameters and the
// dynamic loader. Every trace line and error record of SNC goes through here.
#pragma once

#include <atomic>
#include <cstdio>

#include "process/dlux.h"
#include "runtime/u16types.h"

// The stream every SNC trace line goes to (null: the process default). Read
// under the trace lock, stored without any SNC lock.
extern std::atomic<FILE*> snc_ntf;

// Component text and version of every SNC error record.
extern const char snc_component_name[];
inline constexpr int SNC_COMPONENT_VERSION = 6;

// Marker for the first argument of SncPErrSetSys: text and detail are not
// formats and are recorded as they stand.
extern const char snc_MakeSafeFmtString[];

// ---- bounded copies
// Capacity below 2: 32, nothing written. Otherwise the destination is cleared
// over its capacity and up to capacity - 1 characters are copied and
// terminated; 32 when the source was cut, else 0 (NULL source: empty, 0).
// Narrowing keeps the low 8 bits of each unit: for traces and error records.
int SncI_strmaxcpy_char2UC(VUN_UTF16* dst, const char* src, int cap);
int SncI_strmaxcpy_UC2char(char* dst, const VUN_UTF16* src, int cap);
// Narrowing for names: a unit above U+00FF gives SNCERR_INVALID_NAME and the
// destination stays untouched; otherwise as SncI_strmaxcpy_UC2char.
int SncI_strmaxcpy_UC2name(char* dst, const VUN_UTF16* src, int cap);

// ---- trace lines (callers test ct_level first)
void SncPDevTrace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void SncPDevTraceErr(const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// One line at the level: format holds one "%s" for text.
void SncPCallDpTrc(int level, const char* format, const char* text);

// ---- the calling thread's error information
bool SncPErrIsAInfo();
// Field n (3 return code, 4 component, 9 detail) narrowed into buf; "" when
// absent. Returns buf.
char* SncPErrGetFld(int n, char* buf, int size);
// text NULL: the code's name and description. text and detail are formats
// taking a1 and a2.
int SncPErrSet(const char* module, int line, const char* text, int code, const char* detail, const char* a1,
               const char* a2);
int SncPErrSetSys(const char* module, int line, unsigned char logflag, const char* text, int code,
                  const char* detail, const char* syscall, int err, const char* a1, const char* a2,
                  const char* a3, const char* a4, const char* a5);

// ---- parameters: the value narrowed into a buffer of the calling thread,
// "" when unset, never NULL; valid until the thread's next lookup.
const char* SncPvungparam(const char* name);
const char* SncPvungdefparam(const char* name);

// ---- loader: the DlLoadLib and DlLoadFunc codes; a name that does not fit
// 255 units gives DLEINVAL rather than loading a cut name.
int SncPDlLoadLib(const char* name, DL_HANDLE* handle);
int SncPDlLoadFunc(DL_HANDLE handle, const char* name, void* flags, void** address);
