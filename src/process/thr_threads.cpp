// Thread library: process start and end, the thread list, threads, keys, the
// per-thread area and reentrant helpers.
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "process/proc_text.h"
#include "process/thr.h"
#include "process/thr_internal.h"
#include "runtime/runtime.h"
#include "runtime/thread_slot.h"

namespace vun::thr {
// Layers a small thread API over pthreads and reports most results as THR_RC codes. Initialisation
// lists the calling thread and raises the flags below; creating, joining, detaching and cancelling
// are refused until ThrThreaded() holds. The linked list decides which ids may be joined:
// ThrCreate2 appends to it, and joins, ThrCancel and process end remove from it. Keys are indexes
// into a table of runtime slots, and the per-thread area behind ThrTtyname hangs on one such key.
// Separate mutexes guard the list with its counts, key creation and deletion, and the wait-all
// flag together with the counter helpers.
std::atomic<int> thr_init_done{0};
// Raised by ThrProcInit alone. The lazy ThrIProcInit sets only thr_init_done, so a process can be
// initialised without being threaded.
std::atomic<int> thr_threaded{0};
}  // namespace vun::thr

using vun::thr::thr_init_done;
using vun::thr::thr_threaded;

namespace {

// Allocated by ThrIIDSave and owned by the list until ThrIIDFree unlinks and frees it.
struct THR_LIST_ENTRY {
    THR_ID id;
    THR_ID os_id;
    // Kept at exactly 0 or 1, so that ThrIIDSetDetachedState can compare old and new state when it
    // adjusts the count.
    unsigned char detached;
    THR_LIST_ENTRY* next;
};

// A key is a slot of the runtime's (ThreadSlot), the process's one per-thread
// mechanism: the unload's ThreadSlotsDelete frees the calling thread's values
// and deletes the OS keys of these with every other, and a key used after
// that gets a fresh OS key. A key variable holds its entry's index in
// thr_dest_table. Entries are never freed (the runtime lists their slots); a
// deleted key's entry serves the next ThrKeyGet.
struct THR_KEY_ENTRY {
    ThreadSlot slot;  // its destroy is the key's destructor
    // False while the entry is free for reuse. It turns true only once the slot has its OS key.
    std::atomic<bool> in_use{false};
    explicit THR_KEY_ENTRY(THR_KEY_DESTRUCTOR destructor) : slot(destructor) {}
};
constexpr int kMaxThrKeys = PTHREAD_KEYS_MAX;  // more could have no OS key

// Nonzero keeps ThrIProcInit from registering the exit handler, so it has to be set before the
// first initialisation to matter.
std::atomic<int> thr_shr_lib{0};
// A flag instead of a held mutex, because a wait-all can block for long while the counter helpers
// still need cs_thrinc.
bool thr_waitall_lock = false;  // under cs_thrinc
// Stays true across ThrProcExit, so a later initialisation does not register the handler a second
// time.
bool thr_atexit_registered = false;

THR_LIST_ENTRY* thr_head_ptr = nullptr;  // list and counts under cs_thrtab
THR_LIST_ENTRY* thr_tail_ptr = nullptr;
int thr_id_count = 0;
int thr_detached_count = 0;

// Written under cs_thrlib, read without a lock.
std::atomic<THR_KEY_ENTRY*> thr_dest_table[kMaxThrKeys] = {};
// Number of table positions ever filled. It only grows, and each position below it holds a
// non-null entry.
std::atomic<int> thr_dest_count{0};
// As in any key variable, -1 means that no key has been made yet.
THR_KEY thr_tsd_key = -1;

// Statically initialised and never destroyed: a thread that traces or creates
// a key while another runs the process exit must not find a destroyed mutex.
pthread_mutex_t cs_thrtab = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t cs_thrlib = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t cs_thrinc = PTHREAD_MUTEX_INITIALIZER;
// Serialises the process initialisation, which lazy locks may start on demand.
pthread_mutex_t proc_init_mutex = PTHREAD_MUTEX_INITIALIZER;

// Scoped lock that remembers the result of locking, so the destructor unlocks only a mutex it
// really acquired. Callers that must not go on without the lock test rc.
struct Guard {
    pthread_mutex_t* m;
    int rc;
    explicit Guard(pthread_mutex_t* mutex) : m(mutex), rc(pthread_mutex_lock(mutex)) {}
    ~Guard() {
        if (rc == 0) pthread_mutex_unlock(m);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

void ProcExitHandler() { ThrProcExit(); }

// The entry of a key that exists, or null.
THR_KEY_ENTRY* KeyEntry(THR_KEY key) {
    // The acquire load pairs with the release store of the count in KeyGetLocked: an index below
    // the count has its pointer published, so the entry needs no null check.
    if (key < 0 || key >= thr_dest_count.load(std::memory_order_acquire)) return nullptr;
    THR_KEY_ENTRY* e = thr_dest_table[key].load(std::memory_order_acquire);
    return e->in_use.load(std::memory_order_acquire) ? e : nullptr;
}

// Once the process is threaded the caller must hold cs_thrlib. A key that already exists is left
// alone, and the destructor passed here is then ignored.
int KeyGetLocked(THR_KEY* key, THR_KEY_DESTRUCTOR destructor) {
    if (*key != -1 && KeyEntry(*key) != nullptr) return THR_RC_EXISTS;
    const int count = thr_dest_count.load(std::memory_order_relaxed);
    // Finds the lowest free position. With three entries of which 1 was deleted, the search stops
    // at 1 and the count stays 3; with all three in use it stops at 3, and a new entry raises the
    // count to 4.
    int index = 0;
    while (index < count && thr_dest_table[index].load(std::memory_order_relaxed)->in_use.load()) ++index;
    if (index == kMaxThrKeys) {
        *key = -1;
        return THR_RC_NO_RESOURCES;
    }
    if (index == count) {
        auto* made = new (std::nothrow) THR_KEY_ENTRY(destructor);
        if (made == nullptr) {
            *key = -1;
            return THR_RC_NO_MEMORY;
        }
        // The pointer goes in before the count, since KeyEntry reads both without the lock and
        // trusts any index below the count.
        thr_dest_table[index].store(made, std::memory_order_release);
        thr_dest_count.store(count + 1, std::memory_order_release);
    }
    THR_KEY_ENTRY* e = thr_dest_table[index].load(std::memory_order_relaxed);
    // A reused entry still carries the destructor of the key that held it before.
    e->slot.destroy = destructor;
    // On failure the entry stays in the table with in_use false, so a later call can take it up
    // again.
    if (ThreadSlotMakeKey(&e->slot) != 0) {
        *key = -1;
        return THR_RC_NO_RESOURCES;
    }
    // Marked in use before the index is published, so a thread that reads the new index through
    // LoadKey finds a live entry.
    e->in_use.store(true, std::memory_order_release);
    // The key variable is a plain integer owned by the caller; atomic_ref lets LoadKey read it
    // without a lock while it is written here.
    std::atomic_ref<THR_KEY>(*key).store(index, std::memory_order_release);
    return THR_RC_OK;
}

THR_KEY LoadKey(THR_KEY* key) { return std::atomic_ref<THR_KEY>(*key).load(std::memory_order_acquire); }

// Makes the key when it does not exist yet; 0 when it is usable.
int EnsureKey(THR_KEY* key) {
    // A key made on this path has no destructor. THR_RC_EXISTS means that another thread made it
    // after this check, which is just as good.
    if (LoadKey(key) != -1) return THR_RC_OK;
    int rc = ThrKeyGet(key, nullptr);
    return rc == THR_RC_EXISTS ? THR_RC_OK : rc;
}

// The caller must hold cs_thrtab, and the returned entry is valid only as long as it does.
THR_LIST_ENTRY* FindEntry(THR_ID id) {
    for (THR_LIST_ENTRY* e = thr_head_ptr; e != nullptr; e = e->next) {
        if (pthread_equal(e->id, id)) return e;
    }
    return nullptr;
}

// Takes cs_thrtab itself, so it must not be called with that mutex held.
bool ListedThrThreads(THR_ID id) {
    Guard g(&cs_thrtab);
    return FindEntry(id) != nullptr;
}

}  // namespace

// ---- process start and end

void ThrSharedLibraryAware() { thr_shr_lib.store(1); }

int ThrIProcInit() {
    if (ThrInitDone()) return THR_RC_OK;
    Guard g(&proc_init_mutex);
    // Repeated under the mutex: a thread that waited for another's initialisation would otherwise
    // list itself as a second initial thread.
    if (ThrInitDone()) return THR_RC_OK;
    // The initial thread is listed as not detached, which is why ThrWaitAll treats a remainder of
    // one as nothing left to wait for.
    ThrIIDSave(pthread_self(), pthread_self(), 0);
    if (thr_shr_lib.load() == 0 && !thr_atexit_registered) {
        thr_atexit_registered = true;
        atexit(ProcExitHandler);
    }
    // Raised last, after the list entry and exit handler are dealt with, because the first check
    // above returns without taking the mutex.
    thr_init_done.store(1, std::memory_order_release);
    return THR_RC_OK;
}

int ThrProcInit() {
    int rc = ThrIProcInit();
    if (rc == THR_RC_OK) thr_threaded.store(1, std::memory_order_release);
    return rc;
}

// Empties the list without joining anything. A second call finds the flag cleared and returns, and
// a later ThrProcInit can start again.
void ThrProcExit() {
    Guard g(&proc_init_mutex);
    if (!ThrInitDone()) return;
    ThrIIDFree(THR_INVALID_ID);
    thr_threaded.store(0, std::memory_order_release);
    thr_init_done.store(0, std::memory_order_release);
}

int ThrIsThreaded() { return thr_threaded.load(std::memory_order_acquire); }
int ThrIsInitDone() { return thr_init_done.load(std::memory_order_acquire); }

void ThrCleanup() {
    THR_ID self = pthread_self();
    if (!pthread_equal(self, THR_INVALID_ID)) ThrIIDFree(self);
}

// ---- thread list

int ThrIIDSave(THR_ID id, THR_ID os_id, int detached) {
    // Allocated before the lock is taken, so cs_thrtab is held only for the linking.
    auto* e = static_cast<THR_LIST_ENTRY*>(malloc(sizeof(THR_LIST_ENTRY)));
    if (e == nullptr) return THR_RC_NO_MEMORY;
    e->id = id;
    e->os_id = os_id;
    e->detached = detached != 0 ? 1 : 0;
    e->next = nullptr;
    Guard g(&cs_thrtab);
    // Appending keeps the list in order of registration, which is the order in which WaitForAll
    // joins.
    if (thr_tail_ptr != nullptr) {
        thr_tail_ptr->next = e;
    } else {
        thr_head_ptr = e;
    }
    thr_tail_ptr = e;
    ++thr_id_count;
    if (e->detached) ++thr_detached_count;
    return THR_RC_OK;
}

// THR_INVALID_ID removes every entry; any other id removes its first match only. Finding nothing
// to remove, as with an empty list, gives THR_RC_INVALID_ID.
int ThrIIDFree(THR_ID id) {
    Guard g(&cs_thrtab);
    if (g.rc != 0) return THR_RC_OS_ERROR;
    bool all = pthread_equal(id, THR_INVALID_ID);
    bool removed = false;
    THR_LIST_ENTRY* prev = nullptr;
    THR_LIST_ENTRY* e = thr_head_ptr;
    while (e != nullptr) {
        // Read now, because the entry may be freed before the loop advances.
        THR_LIST_ENTRY* next = e->next;
        if (all || pthread_equal(e->id, id)) {
            if (prev != nullptr) {
                prev->next = next;
            } else {
                thr_head_ptr = next;
            }
            // Removing C from A, B, C moves the tail back to B. Removing the only entry makes it
            // null, which tells ThrIIDSave to set the head again.
            if (thr_tail_ptr == e) thr_tail_ptr = prev;
            --thr_id_count;
            if (e->detached) --thr_detached_count;
            e->id = THR_INVALID_ID;
            free(e);
            removed = true;
            if (!all) break;
        } else {
            prev = e;
        }
        e = next;
    }
    return removed ? THR_RC_OK : THR_RC_INVALID_ID;
}

int ThrIIDSetDetachedState(THR_ID id, int detached) {
    Guard g(&cs_thrtab);
    if (g.rc != 0) return THR_RC_OS_ERROR;
    THR_LIST_ENTRY* e = FindEntry(id);
    if (e == nullptr) return THR_RC_INVALID_ID;
    unsigned char flag = detached != 0 ? 1 : 0;
    // Only a real change moves the count: detaching a joinable thread adds 1, and detaching it
    // again adds 0.
    if (flag != e->detached) thr_detached_count += flag != 0 ? 1 : -1;
    e->detached = flag;
    return THR_RC_OK;
}

int ThrIIDCount(int* detached_count) {
    Guard g(&cs_thrtab);
    if (detached_count != nullptr) *detached_count = thr_detached_count;
    return thr_id_count;
}

// ---- thread ids and threads

THR_ID ThrGetCurrentId() { return pthread_self(); }
int ThrIdEqual(THR_ID a, THR_ID b) { return pthread_equal(a, b); }
// The pthread id serves as both kinds of id, so the two conversions return their argument.
THR_ID ThrIIDtoOSID(THR_ID id) { return id; }
THR_ID ThrIOSIDtoID(THR_ID os_id) { return os_id; }

// The caller's buffer needs room for 21 units where unsigned long has 64 bits: up to 20 digits and
// the terminator. Digits come out lowest first, so 305 is collected as 5, 0, 3 and then copied in
// reverse. The do loop makes an id of 0 yield "0".
VUN_UTF16* ThrId2Str(VUN_UTF16* buffer, THR_ID id) {
    VUN_UTF16 digits[24];
    int n = 0;
    unsigned long v = id;
    do {
        digits[n++] = static_cast<VUN_UTF16>(u'0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = 0; i < n; ++i) buffer[i] = digits[n - 1 - i];
    buffer[n] = 0;
    return buffer;
}

int ThrCreate2(const THR_ATTR* attr, THR_START_FUNC fn, void* arg, THR_ID* id) {
    *id = THR_INVALID_ID;
    if (!ThrThreaded()) return THR_RC_NOT_INIT;
    // All zeros select the default scope, a joinable thread and the default stack size.
    THR_ATTR defaults{};
    if (attr == nullptr) attr = &defaults;
    pthread_attr_t pa;
    if (pthread_attr_init(&pa) != 0) return THR_RC_OS_ERROR;
    if (attr->scope == 1) pthread_attr_setscope(&pa, PTHREAD_SCOPE_SYSTEM);
    if (attr->scope == 2) pthread_attr_setscope(&pa, PTHREAD_SCOPE_PROCESS);
    bool detached = attr->detach_state == 2;
    pthread_attr_setdetachstate(&pa, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    // Linux refuses stacks below PTHREAD_STACK_MIN, which is above the 8192 floor.
    const size_t floor = PTHREAD_STACK_MIN > 8192 ? PTHREAD_STACK_MIN : 8192;
    size_t stack = attr->stack_size;
    // Zero asks for the system default, raised to at least 0x80000 bytes; an explicit size is
    // raised only to the floor.
    if (stack == 0) {
        size_t dflt = 0;
        pthread_attr_getstacksize(&pa, &dflt);
        stack = dflt < 0x80000 ? 0x80000 : dflt;
    } else if (stack < floor) {
        stack = floor;
    }
    // The floor still fails when the static TLS of the program outgrows it
    // (EINVAL): raise the stack until the OS accepts it.
    pthread_t t;
    int e;
    // A request of 16384 bytes is doubled at most five times, up to 524288 (0x80000), where the
    // loop gives up. A size that starts at or above that limit is tried once, and an error other
    // than EINVAL ends the loop at once.
    for (;;) {
        pthread_attr_setstacksize(&pa, stack);
        e = pthread_create(&t, &pa, fn, arg);
        if (e != EINVAL || stack >= 0x80000) break;
        stack *= 2;
    }
    pthread_attr_destroy(&pa);
    if (e != 0) return e == EAGAIN || e == ENOMEM ? THR_RC_NO_RESOURCES : THR_RC_OS_ERROR;
    ThrIIDSave(t, t, detached ? 1 : 0);
    *id = t;
    return THR_RC_OK;
}

int ThrCreate(THR_START_FUNC fn, void* arg, THR_ID* id) { return ThrCreate2(nullptr, fn, arg, id); }

int ThrDetach(THR_ID id) {
    if (!ThrThreaded()) return THR_RC_NOT_INIT;
    // Going through the list first turns away an unregistered id before pthread_detach sees it.
    int rc = ThrIIDSetDetachedState(id, 1);
    if (rc != THR_RC_OK) return rc;
    return pthread_detach(id) == 0 ? THR_RC_OK : THR_RC_INVALID_ID;
}

int ThrCancel(THR_ID id) {
    if (!ThrThreaded()) return THR_RC_NOT_INIT;
    if (pthread_cancel(id) != 0) return THR_RC_INVALID_ID;
    // The entry goes as soon as the request is accepted, so a later ThrWait on this id returns
    // THR_RC_INVALID_ID.
    ThrIIDFree(id);
    return THR_RC_OK;
}

int ThrKill(THR_ID id, int signal) {
    if (!ThrThreaded()) return THR_RC_NOT_INIT;
    int e = pthread_kill(id, signal);
    if (e == 0) return THR_RC_OK;
    if (e == ESRCH) return THR_RC_INVALID_ID;
    return e == EINVAL ? THR_RC_INVALID_PARAM : THR_RC_OS_ERROR;
}

void ThrExit(void* exit_value) { pthread_exit(exit_value); }

// Success joins the thread and drops its entry, so the exit value can be fetched once; asking
// again gives THR_RC_INVALID_ID.
int ThrExitCode(THR_ID id, void** exit_value) {
    if (!ThrThreaded()) return THR_RC_NOT_INIT;
    if (pthread_equal(id, pthread_self())) return THR_RC_STILL_ALIVE;
    // Joining an id that is no longer a thread is undefined: ask the list first,
    // and probe with a try-join instead of a signal.
    if (!ListedThrThreads(id)) return THR_RC_INVALID_ID;
    void* value = nullptr;
    int e = pthread_tryjoin_np(id, &value);
    if (e == EBUSY) return THR_RC_STILL_ALIVE;
    if (e == 0) {
        if (exit_value != nullptr) *exit_value = value;
        ThrIIDFree(id);
        return THR_RC_OK;
    }
    return e == ESRCH || e == EINVAL ? THR_RC_INVALID_ID : THR_RC_OS_ERROR;
}

namespace {

bool TakeWaitAllFlag() {
    Guard g(&cs_thrinc);
    if (thr_waitall_lock) return false;
    thr_waitall_lock = true;
    return true;
}

void DropWaitAllFlag() {
    Guard g(&cs_thrinc);
    thr_waitall_lock = false;
}

// ThrWait with the invalid id: joins every other registered thread. A thread
// whose join failed is not tried again, so the walk ends.
int WaitForAll(void** exit_value) {
    // A second wait-all is refused instead of queued. From here on each way out of the loop must
    // reach DropWaitAllFlag, or later wait-alls would be refused for good.
    if (!TakeWaitAllFlag()) return THR_RC_DEADLOCK;
    THR_ID self = pthread_self();
    std::vector<THR_ID> failed;
    int result = THR_RC_OK;
    void* last = nullptr;
    // Each round searches from the head again, because ThrWait removes entries and the list may
    // change while the lock is released.
    for (;;) {
        THR_ID next = THR_INVALID_ID;
        bool found = false;
        bool broken = false;
        {
            Guard g(&cs_thrtab);
            for (THR_LIST_ENTRY* e = thr_head_ptr; e != nullptr; e = e->next) {
                // Handing this id to ThrWait would mean "wait for all" and lead back here, so the
                // walk stops.
                if (pthread_equal(e->id, THR_INVALID_ID)) {
                    broken = true;
                    break;
                }
                if (pthread_equal(e->id, self)) continue;
                bool tried = false;
                for (THR_ID f : failed) tried = tried || pthread_equal(f, e->id);
                if (tried) continue;
                // Only the id leaves the locked block: ThrWait takes cs_thrtab itself and can
                // block until the thread ends.
                next = e->id;
                found = true;
                break;
            }
        }
        if (broken) {
            result = THR_RC_INTERNAL;
            break;
        }
        if (!found) break;
        void* value = nullptr;
        int rc = ThrWait(next, &value);
        // The remaining threads are still joined after a failure; the last failure becomes the
        // result.
        if (rc != THR_RC_OK) {
            result = rc;
            failed.push_back(next);
        }
        // The caller receives the last non-null exit value, and its variable stays untouched if
        // there was none.
        if (value != nullptr) last = value;
    }
    DropWaitAllFlag();
    if (exit_value != nullptr && last != nullptr) *exit_value = last;
    return result;
}

}  // namespace

int ThrWait(THR_ID id, void** exit_value) {
    if (!ThrThreaded()) return THR_RC_NOT_INIT;
    // The order matters: only after the caller's own id and the wait-for-all id are ruled out does
    // the list decide whether pthread_join may be called.
    if (pthread_equal(id, pthread_self())) return THR_RC_DEADLOCK;
    if (pthread_equal(id, THR_INVALID_ID)) return WaitForAll(exit_value);
    if (!ListedThrThreads(id)) return THR_RC_INVALID_ID;
    void* value = nullptr;
    int e = pthread_join(id, &value);
    // Returns with the entry still listed, unlike the other join results, which all remove it
    // below.
    if (e == EDEADLK) return THR_RC_DEADLOCK;
    int rc = e == 0 ? THR_RC_OK : THR_RC_INVALID_ID;
    if (e == 0 && exit_value != nullptr) *exit_value = value;
    ThrIIDFree(id);
    return rc;
}

int ThrWaitAll(THR_ID* id, void** exit_value) {
    // Waits until one thread, whichever ThrExitCode first finds ended, has been joined, and
    // returns its id. It shares the flag with WaitForAll, so the two cannot run together.
    if (!TakeWaitAllFlag()) return THR_RC_DEADLOCK;
    THR_ID self = pthread_self();
    int rc;
    do {
        std::vector<THR_ID> ids;
        {
            Guard g(&cs_thrtab);
            // The initial thread plus one detached thread gives 2 - 1 = 1, so nothing is left to
            // join; a further joinable thread gives 3 - 1 = 2 and the polling goes on.
            if (thr_id_count - thr_detached_count <= 1) {
                *id = THR_INVALID_ID;
                rc = THR_RC_DEADLOCK;
                break;
            }
            // The ids are copied because ThrExitCode locks cs_thrtab itself and must run after
            // this block releases it.
            for (THR_LIST_ENTRY* e = thr_head_ptr; e != nullptr; e = e->next) {
                if (!pthread_equal(e->os_id, self)) ids.push_back(e->os_id);
            }
        }
        // Doubles as the "keep polling" value of the loop condition, so a round that decides
        // nothing is repeated.
        rc = THR_RC_DEADLOCK;
        bool decided = false;
        for (THR_ID t : ids) {
            void* value = nullptr;
            int r = ThrExitCode(t, &value);
            if (r == THR_RC_OK) {
                *id = t;
                if (exit_value != nullptr) *exit_value = value;
                rc = THR_RC_OK;
                decided = true;
                break;
            }
            // A thread still running or no longer joinable is passed over; any other code ends the
            // wait and goes back to the caller.
            if (r != THR_RC_STILL_ALIVE && r != THR_RC_INVALID_ID) {
                *id = THR_INVALID_ID;
                rc = r;
                decided = true;
                break;
            }
        }
        if (!decided) {
            timeval one_second{1, 0};
            // With no descriptors select is a plain sleep, so the end of a thread may be noticed
            // up to about a second late.
            select(0, nullptr, nullptr, nullptr, &one_second);
        }
    } while (rc == THR_RC_DEADLOCK);
    DropWaitAllFlag();
    return rc;
}

// ---- thread keys

int ThrKeyGet(THR_KEY* key, THR_KEY_DESTRUCTOR destructor) {
    if (!ThrThreaded()) return KeyGetLocked(key, destructor);
    Guard g(&cs_thrlib);
    if (g.rc != 0) return THR_RC_OS_ERROR;
    return KeyGetLocked(key, destructor);
}

int ThrKeyDel(THR_KEY* key) {
    auto del = [key]() {
        if (*key == -1) return static_cast<int>(THR_RC_INVALID_PARAM);
        int rc = THR_RC_INVALID_KEY;
        if (THR_KEY_ENTRY* e = KeyEntry(*key); e != nullptr) {
            // Cleared before the OS key is deleted, so KeyEntry stops handing out the entry first.
            e->in_use.store(false, std::memory_order_release);
            rc = ThreadSlotDeleteKey(&e->slot) == 0 ? THR_RC_OK : THR_RC_INVALID_KEY;
        }
        // Reset even when the index named no live key, so the next use of the variable makes a
        // fresh one.
        std::atomic_ref<THR_KEY>(*key).store(-1, std::memory_order_release);
        return rc;
    };
    if (!ThrThreaded()) return del();
    Guard g(&cs_thrlib);
    if (g.rc != 0) return THR_RC_OS_ERROR;
    return del();
}

int ThrKeyVarSet(THR_KEY* key, void* value) {
    int rc = EnsureKey(key);
    if (rc != THR_RC_OK) return rc;
    // EnsureKey accepts any value except -1; an index that is out of range or belongs to a deleted
    // key is caught here.
    THR_KEY_ENTRY* e = KeyEntry(LoadKey(key));
    if (e == nullptr) return THR_RC_INVALID_KEY;
    int err = ThreadSlotSet(&e->slot, value);
    if (err == 0) return THR_RC_OK;
    if (err == ENOMEM) return THR_RC_NO_MEMORY;
    return err == EINVAL ? THR_RC_INVALID_KEY : THR_RC_OS_ERROR;
}

void* ThrKeyVarGet(THR_KEY* key) {
    // Reading can create the key too. A null result therefore covers an unset value as well as a
    // failure.
    if (EnsureKey(key) != THR_RC_OK) return nullptr;
    THR_KEY_ENTRY* e = KeyEntry(LoadKey(key));
    return e != nullptr ? ThreadSlotGet(&e->slot) : nullptr;
}

// ---- per-thread area

THR_THREAD_AREA* ThrIGlobGet() {
    // Starts the process initialisation on demand, so helpers such as ThrTtyname work without a
    // prior ThrProcInit.
    if (!ThrInitDone() && ThrIProcInit() != THR_RC_OK) return nullptr;
    if (LoadKey(&thr_tsd_key) == -1) {
        int rc = ThrKeyGet(&thr_tsd_key, ThrIDestructor);
        if (rc != THR_RC_OK && rc != THR_RC_EXISTS) return nullptr;
    }
    auto* area = static_cast<THR_THREAD_AREA*>(ThrKeyVarGet(&thr_tsd_key));
    if (area != nullptr) return area;
    // Zeroed memory leaves tty_buffer null, which ThrTtyname takes as "not allocated yet".
    area = static_cast<THR_THREAD_AREA*>(calloc(1, sizeof(THR_THREAD_AREA)));
    if (area == nullptr) return nullptr;
    // An area that could not be stored would be unreachable, so it is freed here.
    if (ThrKeyVarSet(&thr_tsd_key, area) != THR_RC_OK) {
        free(area);
        return nullptr;
    }
    return area;
}

void ThrIDestructor(void* value) {
    if (LoadKey(&thr_tsd_key) == -1) return;
    // The OS hands the thread's value to the destructor with the slot already
    // cleared; a null argument means the calling thread's own area.
    auto* own = static_cast<THR_THREAD_AREA*>(ThrKeyVarGet(&thr_tsd_key));
    // The slot is emptied before the area is freed, so neither a later ThrIGlobGet nor the
    // thread's exit meets a dangling pointer.
    if (own != nullptr) ThrKeyVarSet(&thr_tsd_key, nullptr);
    auto* area = value != nullptr ? static_cast<THR_THREAD_AREA*>(value) : own;
    if (area == nullptr) return;
    free(area->tty_buffer);
    free(area);
}

// ---- reentrant helpers

char* ThrTtyname(int fd) {
    // The returned name lives in the calling thread's area: the next call on that thread
    // overwrites it, and ThrIDestructor frees it.
    THR_THREAD_AREA* area = ThrIGlobGet();
    if (area == nullptr) return nullptr;
    if (area->tty_buffer == nullptr) {
        area->tty_buffer = static_cast<char*>(malloc(64));
        if (area->tty_buffer == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        area->tty_capacity = 64;
    }
    for (;;) {
        int e = ttyname_r(fd, area->tty_buffer, area->tty_capacity);
        if (e == 0) return area->tty_buffer;
        // The buffer grows in steps of 64 from 64 bytes. At 1024 it may still grow once, so 1088
        // is the last size tried.
        if (e != ERANGE || area->tty_capacity > 1024) return nullptr;
        // Held in a separate pointer because a failed realloc leaves the old buffer allocated, and
        // the area must keep owning it.
        auto* bigger = static_cast<char*>(realloc(area->tty_buffer, area->tty_capacity + 64));
        if (bigger == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        area->tty_buffer = bigger;
        area->tty_capacity += 64;
    }
}

VUN_UTF16* ThrStrtok(VUN_UTF16* s, const VUN_UTF16* delim, VUN_UTF16** save) {
    return strtok_rU16(s, delim, save);
}
VUN_UTF16* ThrAsctime(const struct tm* t, VUN_UTF16* buffer) { return asctime_rU16(t, buffer); }
VUN_UTF16* ThrCtime(const time_t* t, VUN_UTF16* buffer) { return ctime_rU16(t, buffer); }
struct tm* ThrLocaltime(const time_t* t, struct tm* out) {
    return localtime_r(t, out);
}
struct tm* ThrGmtime(const time_t* t, struct tm* out) {
    return gmtime_r(t, out);
}
int ThrRand(unsigned* seed) { return rand_r(seed); }

VUN_UTF16* ThrStrError(int errnum, VUN_UTF16* buffer, int size) {
    if (size < 1) return nullptr;
    char text[512];
    // glibc has a text for every number ("Unknown error N"); only a known one counts.
    const char* msg = strerrordesc_np(errnum) != nullptr ? strerror_r(errnum, text, sizeof text) : nullptr;
    // A negative result sends a known error to the "too long" text. An unknown number such as 9999
    // skips the conversion and yields "(9999) - illegal errno".
    if (msg != nullptr && vun::proc::LocaleTextToU16(msg, buffer, size) >= 0) return buffer;
    char fallback[64];
    snprintf(fallback, sizeof fallback,
             msg != nullptr ? "(%d) - error text too long" : "(%d) - illegal errno", errnum);
    int i = 0;
    // Cuts the text to fit: a size of 8 takes seven characters and the terminator.
    for (; i < size - 1 && fallback[i] != 0; ++i) buffer[i] = static_cast<VUN_UTF16>(fallback[i]);
    buffer[i] = 0;
    return buffer;
}

// The three counter helpers are atomic only towards each other, through cs_thrinc; a direct access
// to the variable bypasses that lock.
int64_t ThrVarSet(int64_t* variable, int64_t value) {
    if (!ThrThreaded()) return *variable = value;
    Guard g(&cs_thrinc);
    return *variable = value;
}

int64_t ThrVarIncrement(int64_t* variable) {
    if (!ThrThreaded()) return ++*variable;
    Guard g(&cs_thrinc);
    // The result is read under the lock, so two threads incrementing from 5 receive 6 and 7, not
    // the same value.
    return ++*variable;
}

int64_t ThrVarDecrement(int64_t* variable) {
    if (!ThrThreaded()) return --*variable;
    Guard g(&cs_thrinc);
    return --*variable;
}

void* ThrMalloc(size_t size) { return malloc(size); }

// A null pointer is accepted, as free ignores it, and the result is always 0.
int ThrFree(void* p) {
    free(p);
    return 0;
}
