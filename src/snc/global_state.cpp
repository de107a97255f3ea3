/*
 * Holds the process-wide SNC state: two status flags, the global mutex and the adapter table that
 * a session reaches through its index, with a query that probes the mutex by taking it and giving
 * it back at once.
 */
#include <pthread.h>

#include <cerrno>

#include "snc/snc.h"
#include "snc/snc_internal.h"

std::atomic<bool> snc_initialized{false};
std::atomic<bool> snc_sec_avail{false};
std::atomic<THR_MUTEX*> snc_global_mtx{nullptr};

int SncQueryMutex(SNC_HDL handle) {
    if (!snc_sec_avail.load()) return snc_initialized.load() ? SNCERR_NO_SEC : SNCERR_INIT_FIRST;
    if (handle != nullptr && !SncIHdlValid(handle)) return SNCERR_BAD_SNC_HDL;
    THR_MUTEX* mtx = snc_global_mtx.load(std::memory_order_acquire);
    if (mtx == nullptr || !ThrIsThreaded()) return 0;
    // ThrMtxTryLock reports busy and failure alike: tell them apart here.
    int rc = pthread_mutex_trylock(&mtx->mutex);
    if (rc == 0) {
        ThrMtxUnlock(mtx);
        return 0;
    }
    return rc == EBUSY ? SNCERR_MUTEX_LOCKED : SNCERR_MUTEX_ERROR;
}

SNC_ADAPTER* snc_ads[SNC_MAX_ADAPTERS] = {};
int snc_ads_count = 0;
DL_HANDLE snc_dl_hdl[SNC_MAX_ADAPTERS] = {-1, -1, -1, -1};

SNC_ADAPTER* SncIAdapterOf(const SNC_HDL_DESC* desc) {
    // Callers must expect null: for no session, for an index at or past the count, and for an
    // empty slot.
    if (desc == nullptr || desc->idx >= uint32_t(snc_ads_count) || desc->idx >= SNC_MAX_ADAPTERS)
        return nullptr;
    return snc_ads[desc->idx];
}
