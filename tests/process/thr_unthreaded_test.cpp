// The thread library before and around ThrProcInit. Nothing in this program
// switches to threaded mode up front; every test runs in a fresh child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "process/process.h"

namespace {

// Exercises process-wide thread library state, so each scenario runs in a child that EXPECT_EXIT
// starts and the mode set in one cannot leak into another. The child steps through library calls
// and hands each condition to Check, which ends it with that step's number; the parent sees the
// number as the exit status. Codes must stay non-zero and distinct within a child, because
// reaching the closing _exit(0) is what counts as a pass. The exit handler test works differently:
// its status comes from ReportThreaded.
void Check(bool ok, int code) {
    // _exit skips atexit handlers, so nothing registered by the library can run or change the
    // status on the way out.
    if (!ok) _exit(code);
}

// Covers the state before ThrProcInit, so no call that starts the library may be added to this
// body. Locks answer 0 even when taken twice, deletes and thread calls answer THR_RC_NOT_INIT, and
// a failed ThrCreate overwrites the caller's id, here 42, with THR_INVALID_ID.
TEST(ThrUnthreadedDeathTest, LocksDoNothingBeforeProcInit) {
    EXPECT_EXIT(
        {
            THR_MUTEX m;
            Check(ThrMtxInit(&m) == 0, 1);
            Check(ThrMtxLock(&m) == 0 && ThrMtxLock(&m) == 0, 2);  // nothing is locked
            Check(ThrMtxTryLock(&m) == 0 && ThrMtxUnlock(&m) == 0, 3);
            THR_CRIT_SECTION cs{};
            Check(ThrCSLock(&cs) == 0 && ThrCSUnlock(&cs) == 0 && ThrCSDelete(&cs) == 0, 4);
            Check(cs.eyecatcher == 0, 5);
            // Deletes before any process start.
            THR_REC_MUTEX r;
            THR_EVENT e;
            THR_GENERIC_MUTEX g;
            Check(
                ThrRecMtxInit(&r, u"r") == 0 && ThrEvtInit(&e) == 0 && ThrGenericMtxInit(&g, 0, nullptr) == 0,
                6);
            Check(ThrMtxDelete(&m) == THR_RC_NOT_INIT && ThrRecMtxDelete(&r) == THR_RC_NOT_INIT, 7);
            Check(ThrEvtDelete(&e) == THR_RC_NOT_INIT && ThrGenericMtxDelete(&g) == THR_RC_NOT_INIT, 8);
            // Recursive mutexes lock always.
            Check(ThrRecMtxLock(&r) == 0 && r.count == 1 && ThrRecMtxUnlock(&r) == 0, 9);
            // Events never wait; a semaphore at 0 refuses instead of spinning.
            Check(ThrEvtWait(&e, -1) == 0 && ThrEvtSet(&e) == 0 && e.state == 0, 10);
            THR_SEMAPHORE s;
            ThrSemInit(&s, 0);
            Check(ThrSemDown(&s, 1) == THR_RC_NOT_INIT, 11);
            THR_ID id = 42;
            Check(ThrCreate([](void*) -> void* { return nullptr; }, nullptr, &id) == THR_RC_NOT_INIT, 12);
            Check(id == THR_INVALID_ID, 13);
            const THR_ID self = ThrGetCurrentId();
            Check(ThrDetach(self) == THR_RC_NOT_INIT && ThrCancel(self) == THR_RC_NOT_INIT &&
                      ThrKill(self, 0) == THR_RC_NOT_INIT && ThrExitCode(self, nullptr) == THR_RC_NOT_INIT &&
                      ThrWait(self, nullptr) == THR_RC_NOT_INIT,
                  15);
            Check(ThrIsThreaded() == 0 && ThrIsInitDone() == 0, 14);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// Follows one process through start, stop and restart, so the order of steps matters. ThrCleanup
// empties the thread list, which the wait for all threads relies on. The three saves then give a
// count of 3, with 1 detached from the entry whose last argument is 1, and ThrProcExit clears both
// numbers.
TEST(ThrUnthreadedDeathTest, ProcInitAndExit) {
    EXPECT_EXIT(
        {
            Check(ThrProcInit() == 0 && ThrProcInit() == 0, 1);
            Check(ThrIsThreaded() == 1, 2);
            int detached = -1;
            Check(ThrIIDCount(&detached) == 1 && detached == 0, 3);
            ThrCleanup();
            Check(ThrIIDCount(nullptr) == 0, 4);
            // Waiting for all threads on an empty list returns at once.
            Check(ThrWait(THR_INVALID_ID, nullptr) == 0, 5);
            ThrIIDSave(ThrGetCurrentId(), ThrGetCurrentId(), 0);
            ThrIIDSave(1, 1, 1);
            ThrIIDSave(2, 2, 0);
            Check(ThrIIDCount(&detached) == 3 && detached == 1, 6);
            Check(ThrIIDSetDetachedState(2, 1) == 0 && ThrIIDSetDetachedState(77, 1) == THR_RC_INVALID_ID, 7);
            ThrProcExit();
            Check(ThrIIDCount(&detached) == 0 && detached == 0, 8);
            Check(ThrIsThreaded() == 0 && ThrIsInitDone() == 0, 9);
            THR_MUTEX m;
            ThrMtxInit(&m);
            Check(ThrMtxLock(&m) == 0 && ThrMtxLock(&m) == 0, 10);  // unthreaded again
            Check(ThrProcInit() == 0 && ThrIsThreaded() == 1, 11);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// Our own exit handler, registered before ThrProcInit, runs after any handler
// ThrProcInit registers: it tells whether ThrProcExit already ran.
void ReportThreaded() { _exit(ThrIsThreaded() != 0 ? 3 : 4); }

// Handlers run in reverse order of registration, and ReportThreaded replaces the status 0 with its
// own. The children must therefore leave through exit, as _exit would run no handler.
TEST(ThrUnthreadedDeathTest, ExitHandlerOnlyOutsideASharedLibrary) {
    EXPECT_EXIT(
        {
            atexit(ReportThreaded);
            ThrProcInit();
            exit(0);
        },
        testing::ExitedWithCode(4), "");
    // A second child keeps the ThrSharedLibraryAware setting apart from the first case. Status 3
    // means the library was still threaded when the last handler ran.
    EXPECT_EXIT(
        {
            atexit(ReportThreaded);
            ThrSharedLibraryAware();
            ThrProcInit();
            exit(0);
        },
        testing::ExitedWithCode(3), "");
}

// Shows that the two state flags are separate: initialising a section sets ThrIsInitDone while
// ThrIsThreaded stays 0.
TEST(ThrUnthreadedDeathTest, SectionInitStartsTheLibraryButNotThreads) {
    EXPECT_EXIT(
        {
            THR_CRIT_SECTION cs{};
            Check(ThrCSInit2(&cs, u"x") == 0 && ThrIsInitDone() == 1 && ThrIsThreaded() == 0, 1);
            Check(ThrIGlobGet() != nullptr, 2);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
