// Thread library: locks, process start and end, threads, keys and the
// per-thread area.
//
// Results are the THR_RC_* codes below, 0 being success. Until ThrProcInit has
// switched the process to threaded mode, plain mutexes, critical sections and
// events do nothing and report success; the shared library switches at load.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "runtime/u16types.h"

enum {
    THR_RC_OK = 0,
    THR_RC_STILL_ALIVE = 1,
    THR_RC_INVALID_PARAM = 2,
    THR_RC_EXISTS = 3,
    THR_RC_INTERNAL = 4,
    THR_RC_INVALID_ID = 5,
    THR_RC_INVALID_KEY = 6,
    THR_RC_NO_MEMORY = 7,
    THR_RC_NOT_INIT = 8,
    THR_RC_NOT_LOCKED = 9,
    THR_RC_NOT_OWNER = 10,
    THR_RC_NOT_SUPPORTED = 11,
    THR_RC_OS_ERROR = 12,
    THR_RC_DEADLOCK = 13,
    THR_RC_NO_RESOURCES = 14,
    THR_RC_TIMEOUT = 15,
};

using THR_ID = pthread_t;
inline constexpr THR_ID THR_INVALID_ID = 0xFFFFFFFFUL;

// 0x444F4E45, "DONE": the eyecatcher of an initialised critical section.
inline constexpr uint32_t THR_CS_EYECATCHER = 0x444F4E45U;
inline constexpr uint32_t THR_GENERIC_MTX_MAGIC = 0x1FA6AF8BU;

struct THR_MUTEX {
    pthread_mutex_t mutex;
};

struct THR_REC_MUTEX {
    int32_t count;
    THR_ID owner;
    pthread_mutex_t mutex;
    VUN_UTF16* tag;
};

// A zero-filled section is valid and not yet initialised: the first lock sets it up.
struct THR_CRIT_SECTION {
    uint32_t eyecatcher;
    int32_t count;
    THR_ID owner;
    pthread_mutex_t mutex;
    VUN_UTF16* tag;
};

struct THR_GENERIC_MUTEX {
    uint32_t magic;
    int32_t flags;  // bit 0: the owner may lock again
    int32_t count;
    THR_ID owner;
    VUN_UTF16* tag;
    pthread_cond_t cond;
    pthread_mutex_t mutex;
};

struct THR_EVENT {
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    int32_t state;  // 0 reset, 1 set
};

struct THR_SEMAPHORE {
    THR_MUTEX mutex;
    THR_EVENT event;
    int32_t count;
};

struct THR_RWLOCK {
    THR_MUTEX mutex;
    THR_EVENT read_event;
    THR_EVENT write_event;
    int32_t readers;  // -1 while held exclusively
    int32_t waiting_writers;
};

// Time-outs are milliseconds: 0 does not wait, a negative value waits without limit.
int ThrMtxInit(THR_MUTEX* m);
int ThrMtxLock(THR_MUTEX* m);
int ThrMtxTryLock(THR_MUTEX* m);
int ThrMtxUnlock(THR_MUTEX* m);
int ThrMtxDelete(THR_MUTEX* m);

int ThrRecMtxInit(THR_REC_MUTEX* m, const VUN_UTF16* tag);
int ThrRecMtxLock(THR_REC_MUTEX* m);
int ThrRecMtxUnlock(THR_REC_MUTEX* m);
int ThrRecMtxDelete(THR_REC_MUTEX* m);

int ThrCSInit2(THR_CRIT_SECTION* cs, const VUN_UTF16* tag);
int ThrCSLock(THR_CRIT_SECTION* cs);
int ThrCSUnlock(THR_CRIT_SECTION* cs);
int ThrCSDelete(THR_CRIT_SECTION* cs);

int ThrGenericMtxInit(THR_GENERIC_MUTEX* g, int flags, const VUN_UTF16* tag);
int ThrGenericMtxLock(THR_GENERIC_MUTEX* g, long timeout_ms);
int ThrGenericMtxUnlock(THR_GENERIC_MUTEX* g);
int ThrGenericMtxDelete(THR_GENERIC_MUTEX* g);

int ThrEvtInit(THR_EVENT* e);
int ThrEvtSet(THR_EVENT* e);
int ThrEvtReset(THR_EVENT* e);
int ThrEvtWait(THR_EVENT* e, int timeout_ms);
int ThrEvtWaitReset(THR_EVENT* e, int timeout_ms);
int ThrEvtDelete(THR_EVENT* e);

int ThrSemInit(THR_SEMAPHORE* s, int count);
int ThrSemUp(THR_SEMAPHORE* s, int n);
int ThrSemDown(THR_SEMAPHORE* s, int n);
int ThrSemDelete(THR_SEMAPHORE* s);

int ThrRwlInit(THR_RWLOCK* l);
int ThrRwlSharedLock(THR_RWLOCK* l, int timeout_ms);
int ThrRwlExclusiveLock(THR_RWLOCK* l, int timeout_ms);
int ThrRwlUnlock(THR_RWLOCK* l);
int ThrRwlDelete(THR_RWLOCK* l);

uint32_t ThrInt4Increment(uint32_t* v);
uint32_t ThrInt4Decrement(uint32_t* v);
uint32_t ThrInt4Get(uint32_t* v);
uint32_t ThrInt4Set(uint32_t* v, uint32_t x);
uint64_t ThrInt8Increment(uint64_t* v);
uint64_t ThrInt8Decrement(uint64_t* v);
uint64_t ThrInt8Get(uint64_t* v);
uint64_t ThrInt8Set(uint64_t* v, uint64_t x);

const VUN_UTF16* ThrErrToStr(int code);

// Process start and end.
void ThrSharedLibraryAware();
int ThrIProcInit();
int ThrProcInit();
void ThrProcExit();
int ThrIsThreaded();
int ThrIsInitDone();
void ThrCleanup();

// Thread list (internal; exposed for the library's own checks).
int ThrIIDSave(THR_ID id, THR_ID os_id, int detached);
int ThrIIDFree(THR_ID id);
int ThrIIDSetDetachedState(THR_ID id, int detached);
int ThrIIDCount(int* detached_count);

// Threads.
using THR_START_FUNC = void* (*)(void*);
struct THR_ATTR {
    int32_t scope;         // 0 OS default, 1 system, 2 process
    int32_t detach_state;  // 0 or 1 joinable, 2 detached
    uint64_t stack_size;   // bytes, 0 the OS default
};

THR_ID ThrGetCurrentId();
int ThrIdEqual(THR_ID a, THR_ID b);
// Library and OS thread ids are the same value: both return their argument.
THR_ID ThrIIDtoOSID(THR_ID id);
THR_ID ThrIOSIDtoID(THR_ID os_id);
VUN_UTF16* ThrId2Str(VUN_UTF16* buffer, THR_ID id);  // 21 units hold any id
int ThrCreate2(const THR_ATTR* attr, THR_START_FUNC fn, void* arg, THR_ID* id);
int ThrCreate(THR_START_FUNC fn, void* arg, THR_ID* id);
int ThrDetach(THR_ID id);
int ThrCancel(THR_ID id);
int ThrKill(THR_ID id, int signal);
[[noreturn]] void ThrExit(void* exit_value);
int ThrExitCode(THR_ID id, void** exit_value);
int ThrWait(THR_ID id, void** exit_value);
int ThrWaitAll(THR_ID* id, void** exit_value);

// Thread keys: a THR_KEY names a key of the library, or holds -1 while it does
// not exist. Each key sits on a runtime ThreadSlot (runtime/thread_slot.h), so
// the unload's ThreadSlotsDelete frees the calling thread's values through
// the keys' destructors and deletes their OS keys with the rest; a key used
// after that gets a fresh OS key. At most PTHREAD_KEYS_MAX keys at a time.
using THR_KEY = int64_t;
using THR_KEY_DESTRUCTOR = void (*)(void*);
int ThrKeyGet(THR_KEY* key, THR_KEY_DESTRUCTOR destructor);
int ThrKeyDel(THR_KEY* key);
int ThrKeyVarSet(THR_KEY* key, void* value);
void* ThrKeyVarGet(THR_KEY* key);

// The library's own per-thread area.
struct THR_THREAD_AREA {
    char* tty_buffer;
    size_t tty_capacity;
};
THR_THREAD_AREA* ThrIGlobGet();
void ThrIDestructor(void* area);

// Reentrant helpers.
char* ThrTtyname(int fd);  // per-thread buffer, valid until the thread's next call
VUN_UTF16* ThrStrtok(VUN_UTF16* s, const VUN_UTF16* delim, VUN_UTF16** save);
// The C library's asctime and ctime text (24 characters and a newline) in the
// caller's buffer, which holds THR_TIME_TEXT_UNITS units; the buffer, or null
// when the C library makes none (a year above 9999). Any thread.
inline constexpr int THR_TIME_TEXT_UNITS = 256;
VUN_UTF16* ThrAsctime(const struct tm* t, VUN_UTF16* buffer);
VUN_UTF16* ThrCtime(const time_t* t, VUN_UTF16* buffer);
struct tm* ThrLocaltime(const time_t* t, struct tm* out);
struct tm* ThrGmtime(const time_t* t, struct tm* out);
int ThrRand(unsigned* seed);
VUN_UTF16* ThrStrError(int errnum, VUN_UTF16* buffer, int size);
int64_t ThrVarSet(int64_t* variable, int64_t value);
int64_t ThrVarIncrement(int64_t* variable);
int64_t ThrVarDecrement(int64_t* variable);
void* ThrMalloc(size_t size);
int ThrFree(void* p);
