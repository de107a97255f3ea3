// Trace state shared by the writer, the file and setting calls, the log lines
// and the hex dumps. Everything here is guarded by the trace lock unless it is
// atomic.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "process/dptrc.h"
#include "process/proc_text.h"

// One per thread, behind the key ctrc_key; zero-filled at creation.
struct CTRC_THR_ADM {
    FILE* stream;      // the thread's own trace file, or null
    int level;         // used while thread-specific levels are in force
    time_t last_sec;   // stamp state at resolution 1; -1: the global state applies
    long last_tv_sec;  // stamp state at finer resolution; -1: the global state applies
    long last_tv_usec;
    CTRC_THR_ADM* next;  // all live records, so a closed stream can be cleared in each
    CTRC_THR_ADM* prev;
};

namespace vun::trc {

inline constexpr int kScratch = 8192;
inline constexpr int kMaxComps = 2000;

struct CTRCADM {
    VUN_UTF16 letter;  // upper case; 0 for a thread-trace handle
    int level;
    int indent;
    CTRC_HOOK hook;
    CTRC_THR_ADM* thr;  // record of the thread that made the entry
};

extern CTRCADM ctrcadm[kMaxComps];
extern int next_free_comp;
extern bool thr_spec_trace;
extern std::atomic<CTRC_OUTPUT_FUNC> output_func;
extern void* output_info;
extern FILE* output_stream;
extern CTRC_CONTEXT_HOOK contextinfo_hook_func;
extern void* contextinfo_hook_ctx;
extern VUN_UTF16 dpTrcTag[32];
extern unsigned dpTrcTagLen;
extern std::atomic<bool> dpTrcPrintThreadId;
extern std::atomic<int> max_lines_between_timestamps;
extern int64_t ctrc_max_file_size;
extern CTRC_SIZE_HOOK ctrc_file_size_hook;
extern std::atomic<int> dpTrcFileNotSwitchable;
extern std::atomic<int> dpTrcHidingActive;
extern const VUN_UTF16 dptrc_warn_tag[];
extern const VUN_UTF16 dptrc_error_tag[];

// What one resolution of a handle yields.
struct Resolved {
    FILE* stream = nullptr;
    VUN_UTF16 letter = 0;
    int level = 0;
    int indent = 0;
    CTRC_THR_ADM* thr = nullptr;
    CTRCADM* entry = nullptr;  // for component and thread-trace handles
};

// false for a stale handle inside the component table (diagnosed, never a stream).
bool Resolve(TRACE_HANDLE handle, Resolved* out);
CTRCADM* EntryOf(TRACE_HANDLE handle);  // a handed-out entry, or null

// Writes to the output function or the stream (as UTF-8, counting its bytes).
void Emit(FILE* stream, const VUN_UTF16* text, size_t units);
void Flush(FILE* stream);
// The stream, ctrc_fp, tf and every thread record naming it forget it.
void ForgetStream(FILE* stream);
void ForgetPositions();
void ResetGlobalStamp();
void ITrcTime(const Resolved& r, int flags);
void ITrcVar(TRACE_HANDLE h, int encoding, int flags, const void* format, va_list ap);
// " [%-12.12s %.5s]\n" from the saved location; returns the units written (at most 24).
int LocationSuffix(VUN_UTF16* dst);
// Reports the trace patterns found in a written record.
void PatternCheck(TRACE_HANDLE h, FILE* stream, const VUN_UTF16* record);

// Clock of the time stamps; tests replace it.
using ClockFunc = int (*)(timeval* now);
void SetClock(ClockFunc clock);
// Empties the saved location, as at process start; for tests.
void ForgetLocation();

using vun::proc::ToUtf8;

}  // namespace vun::trc

// Small helpers several files of the folder share; each unit gets its own copy.
namespace {
struct DpLockGuard {
    DpLockGuard() { DpLock(); }
    ~DpLockGuard() { DpUnlock(); }
    DpLockGuard(const DpLockGuard&) = delete;
    DpLockGuard& operator=(const DpLockGuard&) = delete;
};
}  // namespace
