// Developer trace: the trace lock, the line writers, trace files, components,
// settings, log lines, trace patterns and stack lines.
//
// Call sites test the level first, take the lock with DpLock, write, and
// release it with DpUnlock; an error line is preceded by CTrcSaveLocation
// under the same hold. Writers never test ct_level themselves.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "runtime/u16types.h"

// A stream, null (standard error) or a component handle made by CTrcNewComp
// or CTrcThrOpen; resolved under the trace lock on every call.
using TRACE_HANDLE = FILE*;

extern std::atomic<int> ct_level;     // 0 off, 1 errors and warnings, 2 normal, 3 full
extern int EntLev;                    // level of the line being written, 2 at rest (under the lock)
extern std::atomic<FILE*> tf;         // the process trace stream
extern std::atomic<FILE*> ctrc_fp;    // the trace file opened first
extern std::atomic<int> ct_time_res;  // stamp resolution: <=0 none, 1 seconds, >1 tenths
extern std::atomic<int> ct_log_level;

// ---- lock and location
void DpLock();
void DpUnlock();
int DpTrcGetRecursionCount();
bool CTrcInitMutex();
void CTrcSaveLocation(const VUN_UTF16* path, int line);

// ---- handle resolution
struct CTRC_THR_ADM;
struct CTRC_HDL_INFO {
    VUN_UTF16 letter;  // 0 for streams and thread traces
    int level;
    int indent;
};
FILE* CTrcFp(TRACE_HANDLE handle);
void CTrcTransHdl2(TRACE_HANDLE handle, FILE** stream, CTRC_HDL_INFO* info, CTRC_THR_ADM** thread_record);
void CTrcTransHdl(TRACE_HANDLE handle, FILE** stream, VUN_UTF16* letter, int* level);
CTRC_THR_ADM* CTrcIGetThrAdm(void* ignored);

// An ordinary line at a level in one call: takes the lock, sets EntLev for the
// line and releases both (the caller has tested the level).
void DpTrcAtLevel(TRACE_HANDLE h, int level, const VUN_UTF16* format, ...);
void DpTrcAtLevelVar(TRACE_HANDLE h, int level, const VUN_UTF16* format, va_list ap);

// ---- line writers (the caller holds the trace lock)
void DpTrc(TRACE_HANDLE h, const VUN_UTF16* format, ...);
void DpTrcVar(TRACE_HANDLE h, const VUN_UTF16* format, va_list ap);
void DpTrcNoThr(TRACE_HANDLE h, const VUN_UTF16* format, ...);
void DpTrcNoThrVar(TRACE_HANDLE h, const VUN_UTF16* format, va_list ap);
void DpTrcNoTi(TRACE_HANDLE h, const VUN_UTF16* format, ...);
void DpTrcNoTiVar(TRACE_HANDLE h, const VUN_UTF16* format, va_list ap);
void DpTrcNoTiNoThr(TRACE_HANDLE h, const VUN_UTF16* format, ...);
void DpTrcNoTiNoThrVar(TRACE_HANDLE h, const VUN_UTF16* format, va_list ap);
void DpTrcA7(TRACE_HANDLE h, const char* format, ...) __attribute__((format(printf, 2, 3)));
void DpTrcVarA7(TRACE_HANDLE h, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
void DpTrcA7Fmt(TRACE_HANDLE h, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
void DpTrcNoThrA7(TRACE_HANDLE h, const char* format, ...) __attribute__((format(printf, 2, 3)));
void DpTrcNoThrVarA7(TRACE_HANDLE h, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
void DpTrcNoTiA7(TRACE_HANDLE h, const char* format, ...) __attribute__((format(printf, 2, 3)));
void DpTrcNoTiVarA7(TRACE_HANDLE h, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
void DpTrcNoTiNoThrA7(TRACE_HANDLE h, const char* format, ...) __attribute__((format(printf, 2, 3)));
void DpTrcNoTiNoThrVarA7(TRACE_HANDLE h, const char* format, va_list ap)
    __attribute__((format(printf, 2, 0)));
void DpTrcErr(TRACE_HANDLE h, const VUN_UTF16* format, ...);
void DpTrcErrVar(TRACE_HANDLE h, const VUN_UTF16* format, va_list ap);
void DpTrcErrNoThr(TRACE_HANDLE h, const VUN_UTF16* format, ...);
void DpTrcErrA7(TRACE_HANDLE h, const char* format, ...) __attribute__((format(printf, 2, 3)));
void DpTrcErrVarA7(TRACE_HANDLE h, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
void DpTrcErrNoThrA7(TRACE_HANDLE h, const char* format, ...) __attribute__((format(printf, 2, 3)));
void DpTrcWarn(TRACE_HANDLE h, const VUN_UTF16* format, ...);
void DpTrcWarnVar(TRACE_HANDLE h, const VUN_UTF16* format, va_list ap);
void DpTrcWarnNoThr(TRACE_HANDLE h, const VUN_UTF16* format, ...);
void DpTrcWarnNoThrVar(TRACE_HANDLE h, const VUN_UTF16* format, va_list ap);
void DpTrcWarnA7(TRACE_HANDLE h, const char* format, ...) __attribute__((format(printf, 2, 3)));
void DpTrcWarnVarA7(TRACE_HANDLE h, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
void DpTrcWarnNoThrA7(TRACE_HANDLE h, const char* format, ...) __attribute__((format(printf, 2, 3)));
void DpSysErr(TRACE_HANDLE h, const VUN_UTF16* format, ...);
void DpSysErrNoThr(TRACE_HANDLE h, const VUN_UTF16* format, ...);
void DpSysErrA7(TRACE_HANDLE h, const char* format, ...) __attribute__((format(printf, 2, 3)));
void DpSysErrNoThrA7(TRACE_HANDLE h, const char* format, ...) __attribute__((format(printf, 2, 3)));
void DpTrcTime(TRACE_HANDLE h);
void DpTrcTimeNoThr(TRACE_HANDLE h);
void RstrTrc(TRACE_HANDLE h, const VUN_UTF16* format, ...);
void RstrTrcA7(TRACE_HANDLE h, const char* format, ...) __attribute__((format(printf, 2, 3)));

// 0 all fitted, -2 cut to room - 1, -1 formatter failure; *length the units (bytes) stored.
int DpTrcVSprintfU(VUN_UTF16* dest, int room, const VUN_UTF16* format, va_list ap, int* length);
int DpTrcVSprintf(char* dest, int room, const char* format, va_list ap, int* length)
    __attribute__((format(printf, 3, 0)));
int DpITrcGetThrNo(VUN_UTF16* dest, int room);
void CTrcIPrintfOutputFunc(FILE* stream, const VUN_UTF16* format, ...);
void CTrcIVarOutputFunc(FILE* stream, const VUN_UTF16* format, va_list ap);

// ---- trace files
FILE* CTrcInit(const VUN_UTF16* path, unsigned char mode, int level);  // mode 1 "w", else "a"
FILE* CTrcOpen(const VUN_UTF16* path, const char* mode);
int CTrcInitLib();
FILE* CTrcSetFp(FILE* stream, int level);
void CTrcSetTraceLevelFct(int level);
int CTrcGetTraceLevelFct();
FILE* CTrcGetFpTf();
void CTrcSetFpTf(FILE* stream);
int CTrcFileClose(TRACE_HANDLE handle);
int CTrcFileTrunc(TRACE_HANDLE handle);
int CTrcRenameFile(const VUN_UTF16* from, const VUN_UTF16* to);
int CTrcBackupFiles(const VUN_UTF16* path, int count);
void CTrcProcExit();

// ---- components
using CTRC_HOOK = void (*)(int level);
int CTrcNewComp(VUN_UTF16 letter, TRACE_HANDLE* handle, CTRC_HOOK hook);
int CTrcLastComp(VUN_UTF16 letter, TRACE_HANDLE* handle, CTRC_HOOK hook);
void CTrcCallHook(TRACE_HANDLE entry);
int CTrcCompLev(TRACE_HANDLE handle);
int CTrcGetTraceLevelForHdl(TRACE_HANDLE handle);
int CTrcSwitch(const VUN_UTF16* text, unsigned char mode, int level, VUN_UTF16** text_out, int* level_out);
const VUN_UTF16* CTrcActComps(VUN_UTF16* buffer, int size);
int CTrcPrintAct();
void CTrcSetHdlIndent(TRACE_HANDLE handle, int n);
void CTrcChangeHdlIndent(TRACE_HANDLE handle, int delta);
void CTrcSetGlobalIndent(int n);
void CTrcChangeGlobalIndent(int delta);

// ---- thread traces
TRACE_HANDLE CTrcThrOpen(const VUN_UTF16* path, unsigned char mode, int level);
int CTrcThrSetTraceLevel(TRACE_HANDLE handle, int level);
int CTrcThrGetTraceLevel(TRACE_HANDLE handle);
void CTrcThrResetTrace();
int CTrcThrClose(TRACE_HANDLE handle);
void CTrcIFreeThrAdm(void* record);

// ---- parameters
enum : int {
    CTP_TRACELEVEL = 0x10000000,
    CTP_FILEPOINTER = 0x10000001,
    CTP_HOOKFUNC = 0x10000002,
};
int CTrcGetParam(TRACE_HANDLE handle, int id, void* out);
int CTrcSetParam(TRACE_HANDLE handle, int id, ...);

// ---- size limit and file switching
using CTRC_SIZE_HOOK = void (*)(TRACE_HANDLE handle, long position);
int DpTrcSetFileSizeHook(int64_t size, CTRC_SIZE_HOOK hook);
int64_t DpTrcGetFileSize();
int DpTrcRmFileSizeHook();
void CTrcSetFileSwitchForbidden();
void CTrcSetFileSwitchAllowed();
void CTrcSetFileSwitchReset();

// ---- output and hooks
using CTRC_OUTPUT_FUNC = void (*)(const VUN_UTF16* text, int length, void* info);
using CTRC_CONTEXT_HOOK = int (*)(int what, VUN_UTF16* buffer, int* length);
void CTrcSetOutputMethod(CTRC_OUTPUT_FUNC function, void* info);
CTRC_OUTPUT_FUNC CTrcGetOutputFunc();
int CTrcSetContextInfoHook(CTRC_CONTEXT_HOOK hook, void* context, int option);

// ---- appearance
void CTrcSetTag(const VUN_UTF16* text);
void CTrcClearTag();
void CTrcSetPrintThreadId(bool flag);
void CTrcSetMaxLinesBetweenTimestamps(int n);
void CTrcResetMaxLinesBetweenTimestamps();
void CTrcSetHiding(int flag);
int CTrcGetHiding();
int CTrcPrintPgmHeader(TRACE_HANDLE h, int relno, int patchlevel, int patchno, int intno);
int CTrcPrintPgmHeaderExt(TRACE_HANDLE h, int relno, int patchlevel, int patchno, int intno,
                          const VUN_UTF16* sysno, const VUN_UTF16* sid);
int CTrcPrintPgmHeaderExt2(TRACE_HANDLE h, int relno, int patchlevel, int patchno, int intno,
                           const VUN_UTF16* sysno, const VUN_UTF16* sid, const VUN_UTF16* profile);

// The platform this library is built for, as the program header and the
// socket layer report it.
inline constexpr int VUN_PLATFORM_ID = 1030;
inline constexpr const VUN_UTF16* VUN_PLATFORM_TEXT = u"Linux x86_64 (GNU libc)";

// ---- log lines and system-log records (the caller holds the trace lock)
void DpELogErr(TRACE_HANDLE h, const VUN_UTF16* id, const VUN_UTF16* format, ...);
void DpELog(const VUN_UTF16* id, const VUN_UTF16* format, ...);
void DpELogFun(const VUN_UTF16* id, const VUN_UTF16* first, const VUN_UTF16* second, const VUN_UTF16* format,
               ...);
bool DpSLogFilter(const VUN_UTF16* id, int kind, const VUN_UTF16* format);
void DpSLog(const VUN_UTF16* id, const VUN_UTF16* format, ...);
void DpSLogFun(const VUN_UTF16* id, const VUN_UTF16* first, const VUN_UTF16* second, const VUN_UTF16* format,
               ...);
void DpSLogErr(TRACE_HANDLE h, const VUN_UTF16* id, const VUN_UTF16* format, ...);
using CTRC_RSLG_WRITER = void (*)(int type, const VUN_UTF16* id, const VUN_UTF16* record);
using CTRC_RSLG_COPY = void (*)(VUN_UTF16* destination, const VUN_UTF16* text, int width);
using CTRC_RSLG_1PARAM = void (*)(long a, long b, long c, long d, long e, long f);
void CTrcHookRslg(CTRC_RSLG_1PARAM one_param, CTRC_RSLG_WRITER writer, CTRC_RSLG_COPY copy);
void CTrcRslgw1param(long a, long b, long c, long d, long e, long f);

// ---- trace patterns
using CTRC_PATTERN_FUNC = void (*)(TRACE_HANDLE h, const VUN_UTF16* pattern);
int DpTrcAddPattern(const VUN_UTF16* pattern, CTRC_PATTERN_FUNC function);
int DpTrcGetPatterns(const VUN_UTF16** patterns, int count);
int DpTrcRmPattern(const VUN_UTF16* pattern);
int DpTrcRmAllPattern();
bool DpTrcStringMatch(const VUN_UTF16* text, const VUN_UTF16* pattern);
bool DpTrcPatternMatch(const VUN_UTF16* text, const VUN_UTF16* pattern, bool prefix, bool ignore_case);

// ---- small services
void perrno(TRACE_HANDLE h);
void DpCompSpace(VUN_UTF16* text, int count);
VUN_UTF16* DpTrcLtoA(int64_t value, VUN_UTF16* buffer, int size);
struct CTRC_LOGGING_INFO {
    unsigned char active;
    int64_t size;
    unsigned char global;
};
int CTrcGetLoggingInfo(const VUN_UTF16* spec, CTRC_LOGGING_INFO* record);
int CTrcSignal();
int CTrcStack(TRACE_HANDLE h);
int CTrcStack2(TRACE_HANDLE h, int option);
int DpTDumpStackAddrs();
int DpTStackSymbol();
