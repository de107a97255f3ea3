// The process-wide calls: SncErrSet against the thread's real error
// information, the trace stream hand-over and the probe of the global mutex
// held by another thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "process/process.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

namespace {

// Narrows each UTF-16 unit to one char, which keeps only ASCII intact. A null pointer gives an
// empty string, so a field without text compares equal to "".
std::string A(const VUN_UTF16* s) {
    std::string out;
    for (; s != nullptr && *s != 0; ++s) out += char(*s);
    return out;
}

// Sets the start state for one test and puts it back.
class StartState {
public:
    // The destructor writes fixed values (null, false, false), not the ones found here, so two
    // objects must not overlap: the end of the inner one would clear the state of the outer one.
    StartState(bool initialized, bool sec_avail, THR_MUTEX* mtx) {
        snc_initialized.store(initialized);
        snc_sec_avail.store(sec_avail);
        snc_global_mtx.store(mtx);
    }
    ~StartState() {
        snc_global_mtx.store(nullptr);
        snc_sec_avail.store(false);
        snc_initialized.store(false);
    }
};

// A StartState is a local of the test body and so ends before TearDown deletes mtx_; the global
// pointer is not left on a deleted mutex.
class SncGlobalCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ThrProcInit(); }
    void SetUp() override {
        ThrMtxInit(&mtx_);
        ErrClear();
    }
    void TearDown() override {
        ErrClear();
        ThrMtxDelete(&mtx_);
    }
    THR_MUTEX mtx_{};
};

TEST_F(SncGlobalCalls, ErrSetKeepsTheFailingCallsRecordAndReplacesOthers) {
    StartState state(true, true, &mtx_);
    SncPErrSet("krn/snc/sncxx", 12, "gss_init_sec_context failed", SNCERR_GSSAPI, "GSS-API(maj): %s",
               "No credentials were supplied", nullptr);
    SncErrSet(SNCERR_GSSAPI);
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_ERROR)), "gss_init_sec_context failed");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_DETAIL)), "GSS-API(maj): No credentials were supplied");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_LINE)), "12");

    SncErrSet(SNCERR_AUTH_FAILED);
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_COMPONENT)), "SNC (Secure Network Communication)");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_ERROR)), "SNCERR_AUTH_FAILED");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_RC)), "-6");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_DETAIL)), SncErrorDescription(SNCERR_AUTH_FAILED));

    // The same code from another component is not SNC's record.
    ErrSet(u"CPIC with Unicode", 1, u"cpic", 3, u"other", -6, u"");
    // The number matches the record's -6, but its component does not; the code alone is no proof
    // that SNC wrote the record.
    SncErrSet(SNCERR_AUTH_FAILED);
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_COMPONENT)), "SNC (Secure Network Communication)");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_ERROR)), "SNCERR_AUTH_FAILED");
}

// No StartState here, so the test gives the call no global mutex and the record has to be made
// without one.
TEST_F(SncGlobalCalls, ErrSetWorksBeforeStart) {
    SncErrSet(SNCERR_INIT_FIRST);
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_ERROR)), "SNCERR_INIT_FIRST");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_DETAIL)), "(bug) SncInit() has to be called first!");
}

TEST_F(SncGlobalCalls, TraceStreamHandedOverUnderTheTraceLock) {
    FILE* f = std::tmpfile();
    StartState state(true, true, &mtx_);
    // CPI-C hands the stream over holding the trace lock while another
    // thread traces holding the SNC mutex: neither may wait for the other.
    std::promise<void> locked;
    std::atomic<bool> go{false};
    std::thread tracer([&] {
        // The tracer keeps the SNC mutex until go is set, and go is set only after SncSetTraceFile
        // returns. If that call waited for the mutex, both threads would hang.
        SncGlobalLock lock;
        locked.set_value();
        while (!go.load()) std::this_thread::yield();
        SncPDevTrace(1, "%s\n", "from the mutex holder");
    });
    locked.get_future().wait();
    DpLock();
    EXPECT_EQ(SncSetTraceFile(f), 0);
    DpUnlock();
    // Raised before go lets the tracer run and restored only after the join, so the line at level
    // 1 is written whatever the level was before.
    int old_level = ct_level.exchange(2);
    go.store(true);
    tracer.join();
    ct_level.store(old_level);
    EXPECT_EQ(snc_ntf.load(), f);
    // The stream is taken back before fclose, so no later trace line goes to a closed file.
    EXPECT_EQ(SncSetTraceFile(nullptr), 0);
    std::fflush(f);
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text += char(c);
    std::fclose(f);
    EXPECT_NE(text.find("from the mutex holder\n"), std::string::npos) << text;
}

TEST_F(SncGlobalCalls, QueryMutexTable) {
    SNC_HDL_DESC desc{};
    desc.magic = SNC_HDL_MAGIC;
    SNC_HDL_DESC stale{};
    {
        StartState state(false, false, nullptr);
        // The missing start is reported before the handle is looked at: the stale one, with magic
        // 0, gives the same answer as null.
        EXPECT_EQ(SncQueryMutex(nullptr), SNCERR_INIT_FIRST);
        EXPECT_EQ(SncQueryMutex(&stale), SNCERR_INIT_FIRST);
    }
    {
        StartState state(true, false, &mtx_);
        EXPECT_EQ(SncQueryMutex(nullptr), SNCERR_NO_SEC);
    }
    {
        StartState state(true, true, nullptr);
        // Without a mutex there is nothing to be busy, so the answer is 0, yet a given handle is
        // still checked.
        EXPECT_EQ(SncQueryMutex(nullptr), 0);
        EXPECT_EQ(SncQueryMutex(&stale), SNCERR_BAD_SNC_HDL);
    }
    StartState state(true, true, &mtx_);
    EXPECT_EQ(SncQueryMutex(&desc), 0);
    EXPECT_EQ(SncQueryMutex(nullptr), 0);

    // Held by another thread: busy, not a failure; free again afterwards.
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        SncGlobalLock lock;
        held.set_value();
        release.get_future().wait();
    });
    // Waiting for the promise makes sure that the other thread has the lock before the probe.
    held.get_future().wait();
    EXPECT_EQ(SncQueryMutex(&desc), SNCERR_MUTEX_LOCKED);
    release.set_value();
    holder.join();
    EXPECT_EQ(SncQueryMutex(&desc), 0);

    // Neither free nor busy: a robust mutex whose holder ended without
    // letting go.
    THR_MUTEX orphaned{};
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&orphaned.mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    // The join makes sure the owner is gone. The next attempt to lock a robust mutex then returns
    // EOWNERDEAD, which is neither success nor EBUSY.
    std::thread([&orphaned] { pthread_mutex_lock(&orphaned.mutex); }).join();
    snc_global_mtx.store(&orphaned);
    EXPECT_EQ(SncQueryMutex(&desc), SNCERR_MUTEX_ERROR);
    // The global pointer leaves the local mutex before that is destroyed. A lock attempt answered
    // with EOWNERDEAD makes the caller the owner, so the mutex is marked consistent and unlocked
    // first.
    snc_global_mtx.store(&mtx_);
    pthread_mutex_consistent(&orphaned.mutex);
    pthread_mutex_unlock(&orphaned.mutex);
    pthread_mutex_destroy(&orphaned.mutex);
}

}  // namespace
