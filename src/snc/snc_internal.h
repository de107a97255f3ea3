// Internal records and tables of the SNC layer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "process/thr.h"

struct SNC_ERR_ROW {
    int code;
    const char* name;
    const char* description;
};

// 50 rows; see error_codes.cpp for the search rule.
extern const SNC_ERR_ROW sncerr_list[];

// ---- process-wide state, written by the start and stop of SNC
extern std::atomic<bool> snc_initialized;  // SncInit has run
extern std::atomic<bool> snc_sec_avail;    // at least one GSS-API library is in use
// SNC_GLOBAL_MTX: one plain mutex, null until SncInit creates it. Every call
// touching SNC state or a session holds it; the trace lock nests inside it.
extern std::atomic<THR_MUTEX*> snc_global_mtx;

// Takes and releases SNC_GLOBAL_MTX when it exists.
class SncGlobalLock {
public:
    SncGlobalLock() : mtx_(snc_global_mtx.load(std::memory_order_acquire)) {
        if (mtx_ != nullptr) ThrMtxLock(mtx_);
    }
    ~SncGlobalLock() {
        if (mtx_ != nullptr) ThrMtxUnlock(mtx_);
    }
    SncGlobalLock(const SncGlobalLock&) = delete;
    SncGlobalLock& operator=(const SncGlobalLock&) = delete;

private:
    THR_MUTEX* mtx_;
};

// ---- session descriptor
inline constexpr uint32_t SNC_HDL_MAGIC = 0xcaffee0;

// The head of the 2016-byte session descriptor: what the calls of this layer
// check before a session exists. The sessions fill in the rest.
struct SNC_HDL_DESC {
    uint32_t desc_size;    // written by context export
    uint32_t exp_ctx_len;  // written by context export
    uint32_t magic;        // SNC_HDL_MAGIC while valid
    uint32_t idx;          // adapter slot, 0xFFFF while undecided
    unsigned char rest[2016 - 16];
};
static_assert(sizeof(SNC_HDL_DESC) == 2016);

// A usable handle: non-null and carrying the magic.
inline bool SncIHdlValid(const void* handle) {
    return handle != nullptr && static_cast<const SNC_HDL_DESC*>(handle)->magic == SNC_HDL_MAGIC;
}

// ---- memory and growing buffers

// The largest wrap overhead of the loaded adapters, read at every growth.
extern std::atomic<size_t> snc_max_wrap_overhead;

// SNC's growing byte buffer; usable = size - snc_max_wrap_overhead - 56.
struct SNC_BUFFER {
    unsigned char* data;  // owned
    size_t size;
    size_t usable;
    size_t length;
};

// Zeroed memory when clear is set; null (and an error line) on failure.
void* SncPXAlloc(size_t size, bool clear);
void SncPXFree(void** pointer);
// Grows the buffer to hold n payload bytes beside the wrap overhead; keep
// copies the bytes in use. 0, or -3 (buffer unchanged) when memory fails or
// n is too large for a block.
int SncPAllocBuffer(SNC_BUFFER* buffer, size_t n, bool keep);
void SncPFreeBuffer(SNC_BUFFER* buffer);

// ---- names of the enumerations for traces; "????" for other values
const char* SncIFrameName(int value);
const char* SncIStateName(int value);
const char* SncIRoleName(int value);
const char* SncIQOPName(int value);
const char* SncINTName(int value);
