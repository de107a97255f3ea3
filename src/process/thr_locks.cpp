// Locks of the thread library: thin layers over POSIX mutexes and condition
// variables. Timed waits run on the monotonic clock so a step of the wall
// clock neither stretches nor cuts them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "process/proc_text.h"
#include "process/thr.h"
#include "process/thr_internal.h"
#include "runtime/runtime.h"

namespace vun::thr {

// Turns POSIX results into THR_RC_* codes and builds the larger locks from the smaller ones.
// Semaphores and read-write locks keep their counts under a briefly held THR_MUTEX, release it
// before sleeping on a THR_EVENT, and test the counts again after waking. Critical sections set
// themselves up on first lock, under cs_mutex, which the counters share. Until the process is
// threaded, plain mutexes, critical sections and events return success without touching their
// POSIX objects, while recursive mutexes, generic mutexes and counters lock regardless. The init
// functions for mutexes and events create real objects in either mode, so these are ready when the
// switch comes.
pthread_mutex_t cs_mutex = PTHREAD_MUTEX_INITIALIZER;

VUN_UTF16* TagCopy(const VUN_UTF16* tag) { return tag != nullptr ? strdupU16(tag) : nullptr; }

// Nulling the pointer makes a second call harmless, since free accepts null.
void TagFree(VUN_UTF16** tag) {
    free(*tag);
    *tag = nullptr;
}

// Reached when an unlock drives a lock count below zero. The count no longer matches the callers'
// lock calls, so the process ends here and does not return an error code.
void Panic(const char* fn, const VUN_UTF16* tag) {
    fprintf(stderr, "%s: PANIC: #unlock > #lock, tag: \"", fn);
    fputs(tag != nullptr ? vun::proc::ToUtf8(tag).c_str() : "not set", stderr);
    fputs("\"\n", stderr);
    fflush(stderr);
    abort();
}

}  // namespace vun::thr

using vun::thr::cs_mutex;
using vun::thr::thr_init_done;
using vun::thr::thr_threaded;

namespace {

// The attribute object is needed only while the mutex is created, so it is destroyed on success
// and failure alike.
int MakeRecursive(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return THR_RC_OS_ERROR;
    int rc = THR_RC_OK;
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0 || pthread_mutex_init(m, &attr) != 0) {
        rc = THR_RC_OS_ERROR;
    }
    pthread_mutexattr_destroy(&attr);
    return rc;
}

// The condition must use the same clock as Deadline. With the default realtime clock, the
// monotonic deadlines passed to pthread_cond_timedwait would be compared with the wrong time.
int CondInit(pthread_cond_t* c) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return THR_RC_OS_ERROR;
    int rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(c, &attr) == 0
                 ? THR_RC_OK
                 : THR_RC_OS_ERROR;
    pthread_condattr_destroy(&attr);
    return rc;
}

// Turns a positive time-out into an absolute monotonic time, so a loop that waits again after a
// wake-up keeps its original end point.
timespec Deadline(long ms) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (ms % 1000) * 1000000L;
    // pthread_cond_timedwait rejects nanoseconds of a full second or more, so the excess is
    // carried. With 1500 ms added to 10 s and 700000000 ns, the sum is 11 s and 1200000000 ns,
    // which becomes 12 s and 200000000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// One wait on cond: without limit for a negative time-out, else until the
// deadline. 0 woken, 15 expired, 12 any other failure.
int CondWait(pthread_cond_t* c, pthread_mutex_t* m, long timeout_ms, const timespec& deadline) {
    int e = timeout_ms < 0 ? pthread_cond_wait(c, m) : pthread_cond_timedwait(c, m, &deadline);
    if (e == 0) return THR_RC_OK;
    return e == ETIMEDOUT ? THR_RC_TIMEOUT : THR_RC_OS_ERROR;
}

// Gives the plain struct field atomic access, so the set-up test in ThrCSLock can run without
// cs_mutex.
std::atomic_ref<uint32_t> Eyecatcher(THR_CRIT_SECTION* cs) {
    return std::atomic_ref<uint32_t>(cs->eyecatcher);
}

// Shared body of both event waits. With reset set, the waiter that sees state 1 puts it back to 0
// under the mutex, so one ThrEvtSet releases one such waiter.
int EvtWait(THR_EVENT* e, int timeout_ms, bool reset) {
    if (!ThrThreaded()) return THR_RC_OK;
    if (pthread_mutex_lock(&e->mutex) != 0) return THR_RC_OS_ERROR;
    // The deadline stays zero for the other time-outs: 0 returns before any wait, and a negative
    // value makes CondWait ignore it.
    timespec deadline = timeout_ms > 0 ? Deadline(timeout_ms) : timespec{};
    int rc;
    for (;;) {
        // The state is tested before each wait, so a set that came earlier is not lost, and a
        // spurious wake-up merely goes round again.
        if (e->state == 1) {
            if (reset) e->state = 0;
            rc = THR_RC_OK;
            break;
        }
        if (timeout_ms == 0) {
            rc = THR_RC_TIMEOUT;
            break;
        }
        rc = CondWait(&e->cond, &e->mutex, timeout_ms, deadline);
        if (rc != THR_RC_OK) break;
    }
    if (pthread_mutex_unlock(&e->mutex) != 0) rc = THR_RC_OS_ERROR;
    return rc;
}

int EvtStore(THR_EVENT* e, int state) {
    if (!ThrThreaded()) return THR_RC_OK;
    if (pthread_mutex_lock(&e->mutex) != 0) return THR_RC_OS_ERROR;
    int rc = THR_RC_OK;
    e->state = state;
    // The signal is sent with the mutex held, so a waiter cannot slip between its test of the
    // state and its sleep. Sets are not counted: two in a row with no waiter between them leave
    // the state at 1.
    if (state == 1 && pthread_cond_signal(&e->cond) != 0) rc = THR_RC_OS_ERROR;
    if (pthread_mutex_unlock(&e->mutex) != 0) rc = THR_RC_OS_ERROR;
    return rc;
}

// Counters always lock; a failure of the lock itself is ignored.
struct CounterLock {
    // The member initialiser takes the lock, and rc remembers the outcome so that the destructor
    // unlocks only what was really locked.
    int rc = pthread_mutex_lock(&cs_mutex);
    ~CounterLock() {
        if (rc == 0) pthread_mutex_unlock(&cs_mutex);
    }
};

}  // namespace

// ---- plain mutexes

int ThrMtxInit(THR_MUTEX* m) {
    return pthread_mutex_init(&m->mutex, nullptr) == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

int ThrMtxLock(THR_MUTEX* m) {
    if (!ThrThreaded()) return THR_RC_OK;
    return pthread_mutex_lock(&m->mutex) == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

// A mutex that is already held gives THR_RC_OS_ERROR, the same code as any other failure.
int ThrMtxTryLock(THR_MUTEX* m) {
    if (!ThrThreaded()) return THR_RC_OK;
    return pthread_mutex_trylock(&m->mutex) == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

int ThrMtxUnlock(THR_MUTEX* m) {
    if (!ThrThreaded()) return THR_RC_OK;
    return pthread_mutex_unlock(&m->mutex) == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

int ThrMtxDelete(THR_MUTEX* m) {
    if (!ThrInitDone()) return THR_RC_NOT_INIT;
    return pthread_mutex_destroy(&m->mutex) == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

// ---- recursive mutexes

int ThrRecMtxInit(THR_REC_MUTEX* m, const VUN_UTF16* tag) {
    int rc = MakeRecursive(&m->mutex);
    if (rc != THR_RC_OK) return rc;
    m->count = 0;
    m->owner = THR_INVALID_ID;
    m->tag = vun::thr::TagCopy(tag);
    return THR_RC_OK;
}

int ThrRecMtxLock(THR_REC_MUTEX* m) {
    if (pthread_mutex_lock(&m->mutex) != 0) return THR_RC_INVALID_PARAM;
    // The count is changed only after the mutex is obtained. It mirrors the nesting depth and
    // exists so that the unlock can detect a surplus call.
    ++m->count;
    return THR_RC_OK;
}

int ThrRecMtxUnlock(THR_REC_MUTEX* m) {
    // The count drops before the mutex is released, because afterwards another thread may own it.
    // Two locks allow two unlocks; a third takes the count from 0 to -1 and panics.
    if (--m->count < 0) vun::thr::Panic("ThrRecMtxUnlock", m->tag);
    return pthread_mutex_unlock(&m->mutex) == 0 ? THR_RC_OK : THR_RC_INVALID_PARAM;
}

int ThrRecMtxDelete(THR_REC_MUTEX* m) {
    if (!ThrInitDone()) return THR_RC_NOT_INIT;
    vun::thr::TagFree(&m->tag);
    return pthread_mutex_destroy(&m->mutex) == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

// ---- critical sections

int ThrCSInit2(THR_CRIT_SECTION* cs, const VUN_UTF16* tag) {
    if (!ThrInitDone()) {
        int rc = ThrIProcInit();
        if (rc != THR_RC_OK) return rc;
    }
    if (pthread_mutex_lock(&cs_mutex) != 0) return THR_RC_OS_ERROR;
    int rc = THR_RC_EXISTS;
    // The test is made under cs_mutex, so when two threads race to set up one section, only one
    // creates the mutex and the other finds the eyecatcher.
    if (Eyecatcher(cs).load(std::memory_order_acquire) != THR_CS_EYECATCHER) {
        rc = MakeRecursive(&cs->mutex);
        if (rc == THR_RC_OK) {
            cs->owner = THR_INVALID_ID;
            cs->count = 0;
            cs->tag = vun::thr::TagCopy(tag);
            // Last store: a thread that sees the eyecatcher sees a ready mutex.
            Eyecatcher(cs).store(THR_CS_EYECATCHER, std::memory_order_release);
        }
    }
    pthread_mutex_unlock(&cs_mutex);
    return rc;
}

int ThrCSLock(THR_CRIT_SECTION* cs) {
    if (!ThrThreaded()) return THR_RC_OK;
    if (!ThrInitDone()) {
        int rc = ThrIProcInit();
        if (rc != THR_RC_OK) return rc;
    }
    if (Eyecatcher(cs).load(std::memory_order_acquire) != THR_CS_EYECATCHER) {
        // The return code is ignored on purpose: THR_RC_EXISTS means another thread finished the
        // set-up first, which serves just as well. The eyecatcher decides whether the section is
        // usable.
        ThrCSInit2(cs, nullptr);
        if (Eyecatcher(cs).load(std::memory_order_acquire) != THR_CS_EYECATCHER) return THR_RC_INTERNAL;
    }
    if (pthread_mutex_lock(&cs->mutex) != 0) return THR_RC_INVALID_PARAM;
    ++cs->count;
    return THR_RC_OK;
}

// Lock and unlock must fall on the same side of the switch to threaded mode. A lock made before it
// was not counted, so its unlock afterwards ends in THR_RC_NOT_INIT or a panic.
int ThrCSUnlock(THR_CRIT_SECTION* cs) {
    if (!ThrThreaded()) return THR_RC_OK;
    if (!ThrInitDone() || Eyecatcher(cs).load(std::memory_order_acquire) != THR_CS_EYECATCHER) {
        return THR_RC_NOT_INIT;
    }
    if (--cs->count < 0) vun::thr::Panic("ThrCSUnlock", cs->tag);
    return pthread_mutex_unlock(&cs->mutex) == 0 ? THR_RC_OK : THR_RC_INVALID_PARAM;
}

int ThrCSDelete(THR_CRIT_SECTION* cs) {
    if (!ThrThreaded()) return THR_RC_OK;
    if (!ThrInitDone()) return THR_RC_NOT_INIT;
    if (pthread_mutex_lock(&cs_mutex) != 0) return THR_RC_OS_ERROR;
    int rc = THR_RC_NOT_INIT;
    if (Eyecatcher(cs).load(std::memory_order_acquire) == THR_CS_EYECATCHER) {
        // Clearing the eyecatcher returns the section to its not-yet-initialised state: a second
        // delete gives THR_RC_NOT_INIT, and a later lock sets it up again. No thread may hold or
        // await the section at this point.
        Eyecatcher(cs).store(0, std::memory_order_release);
        vun::thr::TagFree(&cs->tag);
        rc = pthread_mutex_destroy(&cs->mutex) == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
    }
    pthread_mutex_unlock(&cs_mutex);
    return rc;
}

// ---- generic mutexes

int ThrGenericMtxInit(THR_GENERIC_MUTEX* g, int flags, const VUN_UTF16* tag) {
    if (CondInit(&g->cond) != THR_RC_OK) return THR_RC_OS_ERROR;
    if (pthread_mutex_init(&g->mutex, nullptr) != 0) {
        pthread_cond_destroy(&g->cond);
        return THR_RC_OS_ERROR;
    }
    g->magic = THR_GENERIC_MTX_MAGIC;
    g->flags = flags;
    g->owner = THR_INVALID_ID;
    g->count = 0;
    g->tag = vun::thr::TagCopy(tag);
    return THR_RC_OK;
}

int ThrGenericMtxLock(THR_GENERIC_MUTEX* g, long timeout_ms) {
    if (g->magic != THR_GENERIC_MTX_MAGIC) return THR_RC_INVALID_PARAM;
    if (pthread_mutex_lock(&g->mutex) != 0) return THR_RC_OS_ERROR;
    timespec deadline = timeout_ms > 0 ? Deadline(timeout_ms) : timespec{};
    THR_ID self = pthread_self();
    int rc;
    for (;;) {
        // A count of 0 alone means free. The owner field is not cleared by the unlock, so it has
        // meaning only while the count is above 0.
        if (g->count == 0) {
            g->count = 1;
            g->owner = self;
            rc = THR_RC_OK;
            break;
        }
        // Without flag bit 0 the owner waits like any other thread, and with a negative time-out
        // it would wait for itself without end.
        if ((g->flags & 1) != 0 && pthread_equal(g->owner, self)) {
            ++g->count;
            rc = THR_RC_OK;
            break;
        }
        if (timeout_ms == 0) {
            rc = THR_RC_TIMEOUT;
            break;
        }
        rc = CondWait(&g->cond, &g->mutex, timeout_ms, deadline);
        if (rc != THR_RC_OK) break;
    }
    pthread_mutex_unlock(&g->mutex);
    return rc;
}

int ThrGenericMtxUnlock(THR_GENERIC_MUTEX* g) {
    if (g->magic != THR_GENERIC_MTX_MAGIC) return THR_RC_INVALID_PARAM;
    if (pthread_mutex_lock(&g->mutex) != 0) return THR_RC_OS_ERROR;
    // Only the count is checked, not the calling thread. The signal goes out even if the lock
    // stays held: going from 2 to 1 may wake a waiter, which sees a non-zero count and waits on.
    if (--g->count < 0) vun::thr::Panic("ThrGenericMtxUnlock", g->tag);
    int rc = pthread_cond_signal(&g->cond) == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
    pthread_mutex_unlock(&g->mutex);
    return rc;
}

int ThrGenericMtxDelete(THR_GENERIC_MUTEX* g) {
    if (!ThrInitDone()) return THR_RC_NOT_INIT;
    if (g->magic != THR_GENERIC_MTX_MAGIC) return THR_RC_INVALID_PARAM;
    vun::thr::TagFree(&g->tag);
    // With the magic gone, a later lock, unlock or delete returns THR_RC_INVALID_PARAM and leaves
    // the destroyed objects alone.
    g->magic = 0;
    int rc = THR_RC_OK;
    if (pthread_cond_destroy(&g->cond) != 0) rc = THR_RC_OS_ERROR;
    if (pthread_mutex_destroy(&g->mutex) != 0) rc = THR_RC_OS_ERROR;
    return rc;
}

// ---- events

int ThrEvtInit(THR_EVENT* e) {
    if (CondInit(&e->cond) != THR_RC_OK) return THR_RC_OS_ERROR;
    if (pthread_mutex_init(&e->mutex, nullptr) != 0) {
        pthread_cond_destroy(&e->cond);
        return THR_RC_OS_ERROR;
    }
    e->state = 0;
    return THR_RC_OK;
}

int ThrEvtSet(THR_EVENT* e) { return EvtStore(e, 1); }
int ThrEvtReset(THR_EVENT* e) { return EvtStore(e, 0); }
int ThrEvtWait(THR_EVENT* e, int timeout_ms) { return EvtWait(e, timeout_ms, false); }
int ThrEvtWaitReset(THR_EVENT* e, int timeout_ms) { return EvtWait(e, timeout_ms, true); }

int ThrEvtDelete(THR_EVENT* e) {
    if (!ThrInitDone()) return THR_RC_NOT_INIT;
    int rc = THR_RC_OK;
    if (pthread_mutex_destroy(&e->mutex) != 0) rc = THR_RC_OS_ERROR;
    if (pthread_cond_destroy(&e->cond) != 0) rc = THR_RC_OS_ERROR;
    return rc;
}

// ---- semaphores

int ThrSemInit(THR_SEMAPHORE* s, int count) {
    int rc = ThrMtxInit(&s->mutex);
    if (rc == THR_RC_OK) rc = ThrEvtInit(&s->event);
    s->count = count;
    return rc;
}

int ThrSemUp(THR_SEMAPHORE* s, int n) {
    int rc = ThrMtxLock(&s->mutex);
    if (rc != THR_RC_OK) return rc;
    // The event is set before the count grows, but a woken thread must first take the mutex held
    // here, so it sees the new count.
    ThrEvtSet(&s->event);
    s->count += n;
    return ThrMtxUnlock(&s->mutex);
}

int ThrSemDown(THR_SEMAPHORE* s, int n) {
    // Units are taken one at a time; any other amount is refused before the semaphore is touched.
    if (n != 1) return THR_RC_NOT_SUPPORTED;
    int rc = ThrMtxLock(&s->mutex);
    if (rc != THR_RC_OK) return rc;
    while (s->count == 0) {
        // Unthreaded, the event never waits: nobody could raise the count.
        if (!ThrThreaded()) return THR_RC_NOT_INIT;
        // The mutex is released before the wait, as ThrSemUp needs it to raise the count. A raise
        // in this gap is not lost, because the event stays set until a waiter resets it.
        ThrMtxUnlock(&s->mutex);
        rc = ThrEvtWaitReset(&s->event, -1);
        if (rc != THR_RC_OK) return rc;
        rc = ThrMtxLock(&s->mutex);
        if (rc != THR_RC_OK) return rc;
        // One set releases one waiter, so the wake-up is handed on while units remain. After a
        // raise from 0 to 3, the first waiter sees 3 and sets the event again, the second sees 2
        // and does the same, and the third sees 1 and stops.
        if (s->count > n) ThrEvtSet(&s->event);
    }
    s->count -= n;
    return ThrMtxUnlock(&s->mutex);
}

int ThrSemDelete(THR_SEMAPHORE* s) {
    ThrEvtDelete(&s->event);
    return ThrMtxDelete(&s->mutex);
}

// ---- read-write locks

int ThrRwlInit(THR_RWLOCK* l) {
    int rc = ThrMtxInit(&l->mutex);
    if (rc == THR_RC_OK) rc = ThrEvtInit(&l->read_event);
    if (rc == THR_RC_OK) rc = ThrEvtInit(&l->write_event);
    l->readers = 0;
    l->waiting_writers = 0;
    return rc;
}

int ThrRwlSharedLock(THR_RWLOCK* l, int timeout_ms) {
    for (;;) {
        int rc = ThrMtxLock(&l->mutex);
        if (rc != THR_RC_OK) return rc;
        // A waiting writer keeps new readers out even while other readers hold the lock; otherwise
        // a steady flow of readers could hold it off forever.
        bool taken = l->readers >= 0 && l->waiting_writers == 0;
        if (taken) ++l->readers;
        ThrMtxUnlock(&l->mutex);
        if (taken) {
            // Pass the wake-up on so that other waiting readers get in too.
            ThrEvtSet(&l->read_event);
            return THR_RC_OK;
        }
        if (timeout_ms == 0) return THR_RC_TIMEOUT;
        rc = ThrEvtWaitReset(&l->read_event, timeout_ms);
        if (rc != THR_RC_OK) return rc;
    }
}

// A writer registers in waiting_writers once, however often it loops, and is taken off the count
// when it gets the lock or gives up.
int ThrRwlExclusiveLock(THR_RWLOCK* l, int timeout_ms) {
    bool registered = false;
    int failed = THR_RC_OK;
    for (;;) {
        int rc = ThrMtxLock(&l->mutex);
        if (rc != THR_RC_OK) return rc;
        if (!registered) {
            ++l->waiting_writers;
            registered = true;
        }
        bool taken = false;
        if (l->readers == 0) {
            --l->waiting_writers;
            l->readers = -1;
            taken = true;
        } else if (timeout_ms == 0) {
            --l->waiting_writers;
        }
        ThrMtxUnlock(&l->mutex);
        if (taken) return THR_RC_OK;
        if (timeout_ms == 0) return failed != THR_RC_OK ? failed : THR_RC_TIMEOUT;
        rc = ThrEvtWaitReset(&l->write_event, timeout_ms);
        if (rc != THR_RC_OK) {
            // A failed or expired wait does not return at once. Setting the time-out to 0 forces
            // one more pass, which either takes a lock freed meanwhile or removes the registration
            // that would keep readers out, then returns the saved code.
            failed = rc;
            timeout_ms = 0;
        }
    }
}

int ThrRwlUnlock(THR_RWLOCK* l) {
    int rc = ThrMtxLock(&l->mutex);
    if (rc != THR_RC_OK) return rc;
    if (l->readers < 0) {
        l->readers = 0;
    } else {
        --l->readers;
    }
    // Both values are copied under the mutex, so the choice of whom to wake rests on one
    // consistent state.
    int writers = l->waiting_writers;
    int readers = l->readers;
    rc = ThrMtxUnlock(&l->mutex);
    if (rc != THR_RC_OK) return rc;
    // Writers go first, but only once the lock is free. If 2 readers hold it and a writer waits,
    // the first unlock leaves 1 and wakes nobody, and the second leaves 0 and sets write_event.
    // With no writer waiting, one reader is woken and passes the wake-up on.
    if (writers > 0 && readers == 0) return ThrEvtSet(&l->write_event);
    if (writers == 0) return ThrEvtSet(&l->read_event);
    return THR_RC_OK;
}

int ThrRwlDelete(THR_RWLOCK* l) {
    ThrEvtDelete(&l->write_event);
    ThrEvtDelete(&l->read_event);
    return ThrMtxDelete(&l->mutex);
}

// ---- counters

template <typename T, typename Op>
T Counted(T* v, Op op) {
    CounterLock lock;
    return op(*v);
}

uint32_t ThrInt4Increment(uint32_t* v) {
    return Counted(v, [](uint32_t& x) { return ++x; });
}
// Unsigned arithmetic wraps: decrementing 0 yields 4294967295.
uint32_t ThrInt4Decrement(uint32_t* v) {
    return Counted(v, [](uint32_t& x) { return --x; });
}
uint32_t ThrInt4Get(uint32_t* v) {
    return Counted(v, [](uint32_t& x) { return x; });
}
uint32_t ThrInt4Set(uint32_t* v, uint32_t n) {
    return Counted(v, [n](uint32_t& x) { return x = n; });
}
uint64_t ThrInt8Increment(uint64_t* v) {
    return Counted(v, [](uint64_t& x) { return ++x; });
}
uint64_t ThrInt8Decrement(uint64_t* v) {
    return Counted(v, [](uint64_t& x) { return --x; });
}
uint64_t ThrInt8Get(uint64_t* v) {
    return Counted(v, [](uint64_t& x) { return x; });
}
uint64_t ThrInt8Set(uint64_t* v, uint64_t n) {
    return Counted(v, [n](uint64_t& x) { return x = n; });
}

// ---- texts

const VUN_UTF16* ThrErrToStr(int code) {
    // Indexed directly by the THR_RC_* value, so the order must follow that enum. A new code needs
    // its text here and a new upper limit in the range check below.
    static const VUN_UTF16* const texts[] = {
        u"Operation completed successfully.",
        u"Thread still alive.",
        u"Invalid parameter passed.",
        u"Attempt was made to initialize an item which already exists.",
        u"Thread library internal error.",
        u"Thread ID is invalid.",
        u"Thread specific data key is invalid.",
        u"Error occurred while attempting to allocate memory.",
        u"Thread library not yet initialized.",
        u"Attempt was made to unlock a critical section which is not currently locked.",
        u"Attempt was made to unlock a critical section owned by another thread.",
        u"Threads not supported on this platform.",
        u"Operating system error occurred.",
        u"Operation would cause the calling thread to deadlock.",
        u"Operation failed due to lack of resources.",
        u"Operation timed out.",
    };
    if (code < 0 || code > THR_RC_TIMEOUT) return u"Error code not defined by the thread library.";
    return texts[code];
}
