// The per-thread work block: the thread's error record and the statistics it
// collects without a lock until it next holds the cache's write permission.
#pragma once

#include <atomic>
#include <cstdint>

#include "codepage/cp_error.h"
#include "runtime/u16types.h"

struct duvi_thread_block {
    uint8_t loader_mark;
    uint64_t reads1[32];
    uint64_t reads2[32];
    uint64_t reads_pending[32];  // not yet added to the header
    duvi_error_info err;
    uint8_t append;
    uint64_t conv_bytes_in;
    uint64_t conv_bytes_out;
    uint32_t lookups;
    uint32_t create_object;
    uint32_t object_counters[18];
    uint8_t zero12[12];
    uint8_t zero1;
};

// The calling thread's block: never null, never aborts. When the key or the
// heap fails, the thread works on a block of its own in static storage.
duvi_thread_block* rscpgtm__get_thread_mem();
// The key's destructor.
void rscpdtm__drop_thread_memory(void* block);
// Frees block (null: the caller's) and clears the thread's key value.
void duvi_free_TLS(duvi_thread_block* block);
// duvi_free_TLS(null), then deletes the key.
void duvi_rfcpro_exit();
void rscpitrc__incr_table_read_counter(int table);
const VUN_UTF16* rscpmc5Id(int kind);

// Failures of the key calls and the heap, counted.
extern std::atomic<int64_t> rscpmctec_thread_error_count;
// Reads per table in the process, and since the last status report.
extern std::atomic<uint64_t> h_table_reads[32];
extern std::atomic<uint64_t> h_table_new_reads[32];
