// The per-thread work block behind one thread key.
#include <cstdlib>
#include <cstring>

#include "codepage/cp_thread.h"
#include "process/thr.h"

std::atomic<int64_t> rscpmctec_thread_error_count{0};
std::atomic<uint64_t> h_table_reads[32];
std::atomic<uint64_t> h_table_new_reads[32];

namespace {

THR_KEY h_duvi_thr_key = -1;
// Raised whenever the key is deleted, so that a thread's remembered block is
// looked up again through the new key.
std::atomic<uint64_t> g_key_generation{1};

// The thread's block as last looked up, and the key generation it belongs to
// (one thread-local record: one lookup on the hot path).
struct Remembered {
    duvi_thread_block* block = nullptr;
    uint64_t generation = 0;
};
thread_local Remembered t_remembered;
// Where a thread works when the key or the heap fails: one per thread, so
// threads never share an error stack.
thread_local duvi_thread_block t_fallback{};

void zeroForUse(duvi_thread_block* b) {
    uint64_t pending[32];
    memcpy(pending, b->reads_pending, sizeof pending);
    memset(static_cast<void*>(b), 0, sizeof *b);
    memcpy(b->reads_pending, pending, sizeof pending);
}

duvi_thread_block* fallback(const char* line) {
    rscpmctec_thread_error_count.fetch_add(1, std::memory_order_relaxed);
    fputs(line, stderr);
    zeroForUse(&t_fallback);
    t_remembered.block = &t_fallback;
    t_remembered.generation = g_key_generation.load(std::memory_order_acquire);
    return &t_fallback;
}

bool keyExists() { return std::atomic_ref<THR_KEY>(h_duvi_thr_key).load(std::memory_order_acquire) != -1; }

}  // namespace

void rscpdtm__drop_thread_memory(void* block) {
    if (!block) return;
    if (t_remembered.block == block) t_remembered.block = nullptr;
    free(block);
}

duvi_thread_block* rscpgtm__get_thread_mem() {
    uint64_t gen = g_key_generation.load(std::memory_order_acquire);
    if (t_remembered.block && t_remembered.generation == gen) return t_remembered.block;
    int rc = ThrKeyGet(&h_duvi_thr_key, rscpdtm__drop_thread_memory);
    if (rc != THR_RC_OK && rc != THR_RC_EXISTS) return fallback("rscpmc5: ThrKeyGet failed\n");
    auto* b = static_cast<duvi_thread_block*>(ThrKeyVarGet(&h_duvi_thr_key));
    if (!b) {
        b = static_cast<duvi_thread_block*>(calloc(1, sizeof(duvi_thread_block)));
        if (!b) return fallback("rscpmc5: no memory for the thread block\n");
        if (ThrKeyVarSet(&h_duvi_thr_key, b) != THR_RC_OK) {
            free(b);
            return fallback("rscpmc5: ThrKeyVarSet failed\n");
        }
    }
    t_remembered.block = b;
    t_remembered.generation = gen;
    return b;
}

void duvi_free_TLS(duvi_thread_block* block) {
    if (!keyExists()) return;
    auto* own = static_cast<duvi_thread_block*>(ThrKeyVarGet(&h_duvi_thr_key));
    if (!block) block = own;
    if (block == own) ThrKeyVarSet(&h_duvi_thr_key, nullptr);
    if (t_remembered.block == block) t_remembered.block = nullptr;
    if (block && block != &t_fallback) free(block);
}

void duvi_rfcpro_exit() {
    duvi_free_TLS(nullptr);
    if (keyExists()) ThrKeyDel(&h_duvi_thr_key);
    g_key_generation.fetch_add(1, std::memory_order_acq_rel);
    t_remembered.block = nullptr;
}

void rscpitrc__incr_table_read_counter(int table) {
    if (table < 0 || table >= 32) return;
    h_table_reads[table].fetch_add(1, std::memory_order_relaxed);
    duvi_thread_block* b = rscpgtm__get_thread_mem();
    ++b->reads1[table];
    ++b->reads2[table];
}

const VUN_UTF16* rscpmc5Id(int kind) {
    static constexpr const VUN_UTF16* kIdent = u"@(#) $Id: //vun/codepage/thread_work_block.cpp#1 $";
    if (kind == 1) return rscpwfp__what_from_perforce(kIdent);
    if (kind == 2) return rscpvfp__version_from_perforce(kIdent);
    if (kind == 3) return u"0";
    return kIdent;
}
