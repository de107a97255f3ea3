// The process-wide conversion-table cache: its block, states, start and
// release, reorganisation, options, cache07 store, rows and quality check.
//
// Every writer of the block holds the cache mutex and, inside it, the write
// permission. Readers take no lock: a run pins the block it reads
// (duvi_pin_block), and a reorganisation lays a new block out and publishes
// it, so a pinned block is never rewritten and is released at its last unpin.
#pragma once

#include <atomic>
#include <cstdint>

#include "codepage/cache_layout.h"
#include "codepage/cp_error.h"
#include "codepage/cp_hooks.h"
#include "runtime/u16types.h"

// The current block (null before the start and after the release); stored
// with release ordering, read with acquire.
extern std::atomic<CCCC*> rscpmp;
CCCC* rscpmpGet();

// Cache states.
enum : int {
    kCccNotStarted = 0,
    kCccStarting = 1,
    kCccInitialized = 2,
    kCccDamaged = 3,
    kCccWrongVersion = 4,
    kCccReinitialize = 5,
};
int duvi_ccc_state();
struct duvi_state_history_entry {
    int32_t state;
    VUN_UTF16 stamp[16];
};
// The last 7 transitions, newest first.
void duvi_ccc_state_history(duvi_state_history_entry out[7]);
void rscpss__set_h_ccc_state(int state);
// The highest reorg_version this process has seen or set.
int32_t duvi_last_reorg_version_seen();
extern std::atomic<int> h_ccc_during_reorg;

// ---- block layout
int find_cachesizes(int32_t* length, int32_t* cache07);
int find_vuncode_max(int32_t* value);
int find_uchar_max(int32_t* value);
bool validate_cachesizes(int32_t length, int32_t cache07);
bool validate_vuncode_max(int32_t value);
bool validate_uchar_max(int32_t value);
int rscpmi__memory_init(int32_t length, int32_t cache07, uint16_t maxInternCode, const VUN_UTF16* kind12,
                        int errmask);
int rscpcl__cmp_lookup(const void* a, const void* b);
void rscpmd_memory_destroy(int32_t offset, int32_t length, int byte);
// The block the writers write: the one being laid out, else the current one.
CCCC* duvi_write_block();

// ---- room for one more code-page row (the tables are in cache_tables.h)
int rscpcst1__check_space_for_a_T1();

// ---- start and finish
int rscpi_init(int errmask);
int rscpi__init(int errmask);
int rscpi_init_just_in_case(const VUN_UTF16* callerName);
int rscpf_finish(int errmask);
int getParamInto_E000_F8FF(const VUN_UTF16* name, VUN_UTF16* value);
void check_once_per_process();
void check_once_per_shm_reinit();
struct stat;
int statU16(const VUN_UTF16* path, struct stat* buffer);
extern std::atomic<VUN_UTF16> duviIcon2Intro, duviPrtCtrl5Intro, duviDBC_replacement, duviFrame1Intro;
extern std::atomic<unsigned char> duviIcon2IntroB1, duviIcon2IntroB2, duviIcon2IntroU8_1, duviIcon2IntroU8_2,
    duviIcon2IntroU8_3, duviFrame1IntroB1, duviFrame1IntroB2;

// ---- reorganisation, reconnect, invalidation
int rscpnr__need_reorg(int mode, int errmask);
// rscpnr__need_reorg counted in h_ccc_during_reorg and, with the trace switch
// on, reported as the function-trace block "rscpmreorg".
int duvi_need_reorg_counted(int mode, int errmask);
int rscpr__reconnect(int errmask);
int rscpict3_invalidate_convert_tables(int, int, const VUN_UTF16* reason, int reasonLen, int errmask);
int rscpict3__invalidate_convert_tables(int, int, const VUN_UTF16* reason, int reasonLen, int errmask);
int rscpict4_invalidate_convert_tables(const VUN_UTF16* table, int tableLen, const VUN_UTF16* key, int keyLen,
                                       const VUN_UTF16* reason, int reasonLen, int errmask);
void rscpuaa__update_attach_address(int mode, int lock, int* result);
int duviRequestSemaAndWritePermission(int location);
int duviReleaseWritePermissionAndSema(int location);
void duvi1agwp__once_after_i_got_write_permission();
int rscpqs__request_sema(int location);
int rscprs__release_sema(int location);

// A run pins the current block and reads it without a lock until it unpins;
// a block retired by a reorganisation or the release is handed to the release
// hook at its last unpin. Pins belong to the thread that takes them. Null
// when there is no block, or when the thread holds eight other blocks.
CCCC* duvi_pin_block();
void duvi_unpin_block(CCCC* block);

// ---- options
int rscpso_set_option(int option, int value, int errmask);
int rscpgo_get_option(int option, int* value);
void setUcNormalization(int value);

// ---- cache07, ISO-2022 pairs, object numbers
int rscpsc7__store_in_cache_7(const void* data, int32_t length, int32_t* offset, void** address);
int add2022WithoutSema(int strtLen, const unsigned char* strt, int backLen, const unsigned char* back);
int add2022(int strtLen, const unsigned char* strt, int backLen, const unsigned char* back);
int duviGetNewICUObjectID(uint64_t* number);

// ---- table readers and row stores
int rscpli__load_init(int errmask);
int rscplf__load_finish(int unused);
int rscplp__load_possible();
int rscpr00__read_TCP00(int errmask);
int rscpr00A__read_TCP00A(int errmask);
int rscpr01__read_TCP01(int errmask);
int rscpr0D__read_TCP0D(int errmask);
int rscprDB__read_TCPDB(int errmask);
void use_a_TCPDB(const VUN_UTF16* codepage, int len);
int rscpr0I__read_TCP0I(int errmask);
void use_a_TCP0I(const VUN_UTF16* row);
int rscprRFCDES__read_RFCDES();
extern std::atomic<int> duviCP0D_fields;

void rscps00__store_TCP00(const VUN_UTF16* row, int columns, VUN_UTF16 origin);
void rscps01__store_TCP01(const VUN_UTF16* row);
void rscpv0D__start_store_TCP0D();
void rscps0D__store_TCP0D(const VUN_UTF16* row);
void rscpz0D__fini_store_TCP0D();
void rscpvDB__start_store_TCPDB();
void rscpsDB__store_TCPDB(const VUN_UTF16* codepage);
void rscpzDB__fini_store_TCPDB(int unused);
void rscpv0I__start_store_TCP0I();
void rscps0I__store_TCP0I(const VUN_UTF16* row);
void rscpz0I__fini_store_TCP0I();
void rscpvRFCDES__start_store_RFCDES();
void rscpsRFCDES__store_RFCDES(const VUN_UTF16* row);
void rscpzRFCDES__fini_store_RFCDES();
void rscpcTR__consolidate_TCP0I_RFCDES();
int rscph2i__hex_to_int(VUN_UTF16 high, VUN_UTF16 low);

// ---- quality check
int rscpqc_quality_check(duviLineWriterUd errWriter, void* errCtx, duviLineWriterUd warnWriter, void* warnCtx,
                         int level, int* errors, int* warnings);
bool duvi_rslgtch(const VUN_UTF16* stamp16);
void rscpep2_line_using_proc_wrapper(const VUN_UTF16* text, int len, void* writer);

// ---- periphery (the status report, table buffers, process code page)
int rscpf1t__flush_one_table(const VUN_UTF16* table);
int rscpgdi__general_db_init(int);
int rscpcs_cache_status(duviLineWriter writer, int sections);
int duviGetDBCodePages(VUN_UTF16 (*out)[4], int max, int* count);
int SetDBCodePageFromDUVI(int (*getter)(VUN_UTF16 (*)[4], int, int*));
