// The CPI-C engine's shared parts: error recording and trace lines, the
// conversation slot record and table, the per-thread record, the process-wide
// settings, the slot I/O functions and the SNC function table.
//
// Lock order: conv_proto_cs, then getenv_cs, innermost the trace lock;
// sideinfo_cs only around a side-information lookup; snc_cs around one SNC
// call. No CPI-C lock is held while a connect, send or receive waits. Slot
// searches read the table without a lock: slot storage never moves, and the
// fields a search reads (in_use, the two ids, id_assigned, the trace copies)
// are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cpic/cpic.h"
#include "ni/ni.h"
#include "process/dptrc.h"
#include "process/errinfo.h"
#include "process/thr.h"
#include "snc/snc.h"

// ======== error recording
inline constexpr const VUN_UTF16* kCpicEngineComp = u"CPIC (TCP/IP) with Unicode";
inline constexpr const VUN_UTF16* cpic_component = u"CPIC with Unicode";  // the call interface
inline constexpr const VUN_UTF16* kCpicEngineModule = u"krn/si/cpic/kemocpic";
inline constexpr const VUN_UTF16* kCpicCallModule = u"krn/si/cpic/cpicts";
inline constexpr const VUN_UTF16* kCpicSideModule = u"krn/si/cpic/cpicside";
inline constexpr int kCpicErrVersion = 3;

// Records VUN-RC number with its description and detail, both filled from
// args (the description's conversions first). syscall null means none.
template <class... Args>
void CpicErrSetAt(const VUN_UTF16* component, const VUN_UTF16* module, int line, int number,
                  const VUN_UTF16* syscall, int err, Args... args) {
    ErrSetSys(component, kCpicErrVersion, module, line, 0, CpicErrDescr(number), number, CpicErrTxt(number),
              syscall != nullptr ? syscall : u"", err, args...);
}

// A call's result, also into *rc when the caller gave a place for it.
inline int CpicStoreRc(int result, int* rc) {
    if (rc != nullptr) *rc = result;
    return result;
}

// ======== name tables: {code, name} sorted by code; the name or null.
struct CpicCodeName {
    int code;
    const VUN_UTF16* name;
};
const VUN_UTF16* CpicFindName(const CpicCodeName* begin, const CpicCodeName* end, int code);

// ======== CPI-C trace (the stream and level of cpic_trace_file.cpp)
// Changed only under the trace lock; read by level tests without it.
extern std::atomic<int> cpic_tl;
extern std::atomic<FILE*> cpic_tf;

// One line at a level to a stream read under the trace lock, so that a file
// switch never leaves a writer holding a closed stream.
template <class... Args>
void CpicTrcTo(const std::atomic<FILE*>& stream, int level, const VUN_UTF16* format, Args... args) {
    DpLock();
    EntLev = level;
    DpTrc(stream.load(), format, args...);
    EntLev = 2;
    DpUnlock();
}

template <class... Args>
void CpicTrc(int level, const VUN_UTF16* format, Args... args) {
    if (cpic_tl.load(std::memory_order_relaxed) < level) return;
    CpicTrcTo(cpic_tf, level, format, args...);
}

template <class... Args>
void CpicTrcNoThr(int level, const VUN_UTF16* format, Args... args) {
    if (cpic_tl.load(std::memory_order_relaxed) < level) return;
    DpLock();
    EntLev = level;
    DpTrcNoThr(cpic_tf.load(), format, args...);
    EntLev = 2;
    DpUnlock();
}

// A stream as given, or a stream that a file switch may replace, read under
// the trace lock.
inline FILE* CpicStreamNow(FILE* stream) { return stream; }
inline FILE* CpicStreamNow(const std::atomic<FILE*>& stream) { return stream.load(); }

// A located line (level 1) of a kind (DpTrcErr, DpTrcWarn) to a stream.
using CpicLineKind = void (*)(TRACE_HANDLE, const VUN_UTF16*, ...);
template <class Stream, class... Args>
void CpicLocatedLine(CpicLineKind kind, const Stream& stream, const VUN_UTF16* module, int line,
                     const VUN_UTF16* format, Args... args) {
    DpLock();
    CTrcSaveLocation(module, line);
    EntLev = 1;
    kind(CpicStreamNow(stream), format, args...);
    EntLev = 2;
    DpUnlock();
}

// An error line (level 1) with its source location.
template <class... Args>
void CpicTrcErrAt(const VUN_UTF16* module, int line, const VUN_UTF16* format, Args... args) {
    if (cpic_tl.load(std::memory_order_relaxed) < 1) return;
    CpicLocatedLine(DpTrcErr, cpic_tf, module, line, format, args...);
}

// A warning (level 1) with its source location.
template <class... Args>
void CpicTrcWarnAt(const VUN_UTF16* module, int line, const VUN_UTF16* format, Args... args) {
    if (cpic_tl.load(std::memory_order_relaxed) < 1) return;
    CpicLocatedLine(DpTrcWarn, cpic_tf, module, line, format, args...);
}

// Lines to a stream and level a caller passed (the start's, a lookup's), or
// to a stream a file switch may replace (the CPI-C one, a slot's): that one
// is read under the trace lock, as a copy could be closed by then.
struct CpicTraceTo {
    FILE* stream;
    int level;
    const std::atomic<FILE*>* live = nullptr;
    template <class... Args>
    void Line(int at, const VUN_UTF16* format, Args... args) const {
        if (level < at) return;
        DpLock();
        EntLev = at;
        DpTrc(live != nullptr ? live->load() : stream, format, args...);
        EntLev = 2;
        DpUnlock();
    }
    template <class... Args>
    void Error(const VUN_UTF16* module, int line, const VUN_UTF16* format, Args... args) const {
        Located(DpTrcErr, module, line, format, args...);
    }
    template <class... Args>
    void Warn(const VUN_UTF16* module, int line, const VUN_UTF16* format, Args... args) const {
        Located(DpTrcWarn, module, line, format, args...);
    }

private:
    template <class... Args>
    void Located(CpicLineKind kind, const VUN_UTF16* module, int line, const VUN_UTF16* format,
                 Args... args) const {
        if (level < 1) return;
        if (live != nullptr) {
            CpicLocatedLine(kind, *live, module, line, format, args...);
        } else {
            CpicLocatedLine(kind, stream, module, line, format, args...);
        }
    }
};

// The printed error information of the thread at level 2 ("%s\n").
void CpicTrcErrInfo();

// ======== slot I/O functions (the gateway network adapter)
using STI_READ_FN = int (*)(NI_HDL hdl, unsigned char* buffer, int length, int timeout, int* read, int slot);
using STI_WRITE_FN = int (*)(NI_HDL hdl, const unsigned char* data, int length, int timeout, int* written,
                             int slot);
using STI_CLOSE_FN = int (*)(NI_HDL hdl, int slot);
int STINiRead(NI_HDL hdl, unsigned char* buffer, int length, int timeout, int* read, int slot);
int STINiWrite(NI_HDL hdl, const unsigned char* data, int length, int timeout, int* written, int slot);
int STINiCloseHandle(NI_HDL hdl, int slot);

// ======== SNC layer, called through one table so that tests can put a fake
// mechanism in place. Codes: 0, or negative SNCERR_ codes.
using SNC_HDL = void*;
struct CPIC_SNC_FUNCS {
    int (*SetTraceFile)(FILE* stream);
    int (*SetParamU)(int param, const VUN_UTF16* value, int flags);
    int (*Init)(int program_type, const VUN_UTF16* profile, unsigned char* available);
    int (*SessionInit)(SNC_HDL* session);
    int (*SetMyNameU)(SNC_HDL session, const VUN_UTF16* name);
    int (*SessionInitiatorU)(SNC_HDL session, int auth_type, int size_hint, const VUN_UTF16* partner);
    int (*SessionAcceptor)(SNC_HDL session, int size_hint);
    int (*SetQOP)(SNC_HDL session, int min, int max, int use);
    int (*ProcessOutput)(SNC_HDL session, const void* data, int length, unsigned char* done, void** out,
                         int* out_length);
    int (*ProcessInput)(SNC_HDL session, const void* frame, int length, void** data, int* data_length,
                        void** token, int* token_length);
    int (*SessionDone)(SNC_HDL* session);
    int (*GetPeerNameU)(SNC_HDL session, const VUN_UTF16** name);
    int (*GetPeerAclKey)(SNC_HDL session, const unsigned char** key, int* key_length);
    int (*NameToAclKeyU_r)(const VUN_UTF16* name, unsigned char* key, int capacity, int* key_length);
    int (*AclKeyToNameU_r)(const unsigned char* key, int key_length, VUN_UTF16* name, int capacity);
    VUN_UTF16* (*ErrorNameU_r)(int code, VUN_UTF16* buffer, int capacity);
    void (*ErrSet)(int code);
};
// The table in use; CpicSetSncFuncs(null) puts the built-in one back. Install
// before the first conversation.
const CPIC_SNC_FUNCS* CpicSncFuncs();
void CpicSetSncFuncs(const CPIC_SNC_FUNCS* funcs);
extern const CPIC_SNC_FUNCS cpic_snc_builtin;

// ======== slots
inline constexpr int CPIC_BUFFER_SIZE = 34581;  // data buffer of a slot
inline constexpr int CPIC_DT_BLOCK_SIZE = 45;
inline constexpr int CPIC_MAX_CONV_LIMIT = 1023999;
inline constexpr int CPIC_DEFAULT_MAX_CONV = 200;

// One conversation or registration. Fields a search reads without the lock
// are atomics; the rest belong to the thread running the conversation.
struct CONV_PROTO {
    std::atomic<uint64_t> ext_conv_id_bits;  // the 8 id bytes; use CpicSlotExtId
    std::atomic<uint64_t> gw_conv_id_bits;
    std::atomic<unsigned char> id_assigned;  // the id is stored; unassigned slots are never found
    std::atomic<uint32_t> generation;        // raised at every reset
    int slot_index;
    unsigned char allocated;
    unsigned char hdr_version;
    unsigned char interrupted_func;
    unsigned char protocol;
    std::atomic<unsigned char> in_use;
    unsigned char own_timeout;
    unsigned char conn_broken;
    int16_t conn_idx;
    int hdr_len;
    int async_count;
    int timeout_count;
    int first_call_state;
    VUN_UTF16* gwhost;
    VUN_UTF16* gwserv;
    VUN_UTF16* sym_dest;
    NI_HDL gw_hdl;
    NI_HDL io_hdl;
    int ping_written;
    unsigned int no_nicheck;
    unsigned char select_served;
    unsigned char* buffer;  // CPIC_BUFFER_SIZE bytes
    int rcv_timeout;
    int partial_len;
    VUN_UTF16* reg_id;
    int reg_state;
    int reg_hook;
    std::atomic<unsigned char> reg_busy;  // a call works on the registration
    unsigned char started_program;
    VUN_UTF16 partner_codepage[4];
    int buffer_state;
    int held_len;
    unsigned char listen_unbuffered;  // BUFFER_LISTEN entered without buffering
    void* snc_ctx;
    int snc_active;
    CPIC_SNC_DATA* snc_data;
    int offset;
    unsigned char* local_data;
    unsigned char* pieces_store;  // pieces moved out of buffer while a sync's reply uses it
    int bytes_to_read;
    int saved_data_received;
    int saved_status_received;
    int saved_rts;
    int saved_rc;
    unsigned char use_local_buffer;
    unsigned char cancel_received;
    int connect_timeout;
    int trace_raw;
    int trace_appchdr;
    unsigned char accept_info;
    unsigned char accept_info2;
    std::atomic<int> trace_level;  // kept by a reset; written under the trace lock
    int saved_trace_level;
    unsigned char trace_inherited;
    std::atomic<FILE*> trace_file;  // kept by a reset; read and written under the trace lock
    unsigned char ping;
    time_t select_request_time;
    unsigned char ping_pending;
    int ping_reply;
    int ping_timeout;
    std::atomic<unsigned char> unresponsive;  // the waiting thread reads it without a lock
    std::atomic<unsigned char> unresponsive_reported;
    time_t ping_begin_interval;
    int select_status;
    unsigned char streaming;
    unsigned char local_receive;
    unsigned char* dt_block;  // CPIC_DT_BLOCK_SIZE bytes
    int dt_counter;
    void* user_data;
    STI_READ_FN read_fn;
    const VUN_UTF16* read_fn_name;
    STI_WRITE_FN write_fn;
    const VUN_UTF16* write_fn_name;
    STI_CLOSE_FN close_fn;
    const VUN_UTF16* close_fn_name;
};

inline void CpicIdStore(std::atomic<uint64_t>& bits, const unsigned char id[8]) {
    uint64_t v;
    std::memcpy(&v, id, 8);
    bits.store(v, std::memory_order_release);
}
inline void CpicIdLoad(const std::atomic<uint64_t>& bits, unsigned char id[8]) {
    uint64_t v = bits.load(std::memory_order_acquire);
    std::memcpy(id, &v, 8);
}
// Stores the conversation id and marks it assigned (initialise, accept, registration).
void CpicSlotAssignId(CONV_PROTO* slot, const unsigned char id[8]);

// "map ext to gw" to the CPI-C trace when the slot's two ids differ.
void CpicTrcIdMap(CONV_PROTO* slot, const VUN_UTF16* name);

// A line to the slot's own trace at the slot's level.
template <class... Args>
void CpicSlotTrc(CONV_PROTO* slot, int level, const VUN_UTF16* format, Args... args) {
    if (slot->trace_level.load(std::memory_order_relaxed) < level) return;
    CpicTrcTo(slot->trace_file, level, format, args...);
}

// An error line of the engine to the slot's own trace, when its level is 1 or more.
template <class... Args>
void CpicSlotErr(CONV_PROTO* slot, int line, const VUN_UTF16* format, Args... args) {
    if (slot->trace_level.load() < 1) return;
    CpicLocatedLine(DpTrcErr, slot->trace_file, kCpicEngineModule, line, format, args...);
}

// A warning of the engine to the slot's own trace, when its level is 1 or more.
template <class... Args>
void CpicSlotWarn(CONV_PROTO* slot, int line, const VUN_UTF16* format, Args... args) {
    if (slot->trace_level.load() < 1) return;
    CpicLocatedLine(DpTrcWarn, slot->trace_file, kCpicEngineModule, line, format, args...);
}

// The slot's trace kept for lines after its reset: the CPI-C stream is
// followed (a file switch may close it meanwhile), a stream of the slot's own
// is kept as it is.
inline CpicTraceTo CpicSlotTraceKept(CONV_PROTO* slot) {
    DpLock();
    FILE* stream = slot->trace_file.load();
    CpicTraceTo to{stream, slot->trace_level.load(), stream == cpic_tf.load() ? &cpic_tf : nullptr};
    DpUnlock();
    return to;
}

// An 8-byte id as 8 characters for lines and error texts; the converter's
// ring keeps two results apart.
inline const VUN_UTF16* CpicIdText(const unsigned char* id) { return StConvNetToUc(id, 8, 1, 0); }

// The table: slots live in chunks that never move; conv_proto_count slots
// exist (0 before the table is made).
extern std::atomic<int> conv_proto_count;
extern int cpic_curr_conv;  // under conv_proto_cs
extern int cpic_peak_conv;
CONV_PROTO* CpicSlot(int index);  // null outside the table
int STIGetNewConv(const VUN_UTF16* caller, int* index);
// The globals started when needed and a free slot taken; CM_OK, or the code of
// what failed. host_fatal, the trace stream and level go to a start of the
// globals.
int CpicTakeNewSlot(const VUN_UTF16* caller, CONV_PROTO** slot, unsigned char host_fatal,
                    FILE* trace_stream = nullptr, int trace_level = 0);
// The slot of a call that failed given back: the error information to the
// slot's trace, then the release when it was connected, else the reset.
void CpicGiveSlotBack(CONV_PROTO* slot, bool connected);
int STIInitConvProto(CONV_PROTO* slot, unsigned char count_down);
CONV_PROTO* STISearchConv(const unsigned char* id, unsigned char report, unsigned char also_gw);
bool STICheckConv(const unsigned char* id);
void STIGenerateNewConvId(CONV_PROTO* slot);
// The gateway's id stored as the slot's gateway id, and given to the slot
// unless a slot in use already holds it (with blank_taken, also when it is
// blank): then "found duplicate conversation id" and a local id. Check and
// assignment are one step under conv_proto_cs; true for a duplicate.
bool CpicSlotTakeGwId(CONV_PROTO* slot, const unsigned char id[8], bool blank_taken, const VUN_UTF16* name);
// Test seam: called between the check and the assignment (null removes it).
void CpicSetIdCheckedHookForTest(void (*hook)(CONV_PROTO* slot));
// Test seam: the counter of local ids (its last value; the next id counts on).
void CpicSetLocalIdCounterForTest(int value);
int STIAllocConvMem(int n);
int STIGetConnIdx();
void CpicFreeSlots();

// ======== per-thread record
struct CPIC_GLOB {
    int conv_index;  // search shortcut, -1 none
    int own_name_length;
    VUN_UTF16 own_name[65];
};
extern THR_KEY cpic_glob_key;
CPIC_GLOB* STIGetGlob();
int CpicFreeGlob(void* record);

// ======== globals (set at the start, read without a lock after it)
extern std::atomic<int> cpic_initialized;
extern std::atomic<int> cpic_max_conv;
extern std::atomic<int> cpic_use_uds;
extern int cpic_trace_len;
extern unsigned char cpic_buffering;
extern unsigned char cpic_buffering_init;
extern unsigned char cpic_with_lu_addr;
extern std::atomic<int> cpic_connect_timeout;
extern std::atomic<int> cpic_timeout;
extern int cpic_trace_raw;
extern unsigned char cpic_trace_raw_init;
extern int cpic_trace_appchdr;
extern unsigned char cpic_trace_appchdr_init;
extern std::atomic<unsigned char> cpic_ping;
extern std::atomic<int> cpic_ping_reply;
extern std::atomic<int> cpic_ping_reply_timeout;
extern std::atomic<int> cpic_ping_period;
extern std::atomic<int> cpic_ping_timeout;
extern std::atomic<unsigned char> cpic_ping_set;
extern int cpic_select_check_period;
extern int cpic_select_check_timeout;
extern std::atomic<int> cpic_no_nicheck;
extern std::atomic<unsigned char> cpic_accept_remote_trace;
extern std::atomic<unsigned char> cpic_use_sideinfo;

extern THR_CRIT_SECTION conv_proto_cs;
extern THR_CRIT_SECTION sideinfo_cs;
extern THR_CRIT_SECTION wakeup_cs;
extern THR_CRIT_SECTION snc_cs;

inline constexpr int CPIC_HOSTNAME_UNITS = 129;
extern VUN_UTF16 my_hostname[CPIC_HOSTNAME_UNITS];
// The own address, replaced by every gateway connect: copied in and out under a lock.
void CpicGetMyHostAddr(NI_NODEADDR* out);
void CpicSetMyHostAddr(const NI_NODEADDR* addr);
extern unsigned char cpic_dt_version;
extern VUN_UTF16 cpic_creator_id[8];
extern unsigned char cpic_creator_id_a7[8];
extern unsigned char cpic_root_id[16];
// One 8-byte half of the root id from a reading of the clock.
void CpicRootIdHalf(time_t now, unsigned char* half);

int STInitGlobals(int* rc, unsigned char host_fatal, FILE* trace_stream, int trace_level);
// The start of a call that needs the globals: STInitGlobals unless they are
// made; CM_OK, or the code of what failed. Only a conversation's initialise and
// the slot count need the own host name (host_fatal 1); the other calls start
// with the all-zero address when it cannot be read.
int CpicStartGlobals(unsigned char host_fatal, FILE* trace_stream = nullptr, int trace_level = 0);
void CpicProExit();
// Test seam: the own-host-name lookup of the start and of the registration
// block (null: NiMyHostName).
using CPIC_HOST_NAME_FN = int (*)(VUN_UTF16* name, int units);
void CpicSetHostNameFnForTest(CPIC_HOST_NAME_FN fn);
int CpicMyHostName(VUN_UTF16* name, int units);
// How often attach read the own path from /proc (tests).
int CpicOwnPathReads();
const VUN_UTF16* STIGetenv(const VUN_UTF16* name);
int STInitCS();
int STISetPingPeriod(int seconds);
int STISetPingReplyTimeout(int seconds);

// ======== process defaults (copied out under their lock)
inline constexpr int CPIC_GWHOST_UNITS = 2049;
inline constexpr int CPIC_GWSERV_UNITS = 21;
inline constexpr int CPIC_TP_NAME_UNITS = 65;
struct CPIC_PROCESS_DEFAULTS {
    VUN_UTF16 gw_hostname[CPIC_GWHOST_UNITS];
    unsigned char hostname_initialized;
    VUN_UTF16 gw_service[CPIC_GWSERV_UNITS];
    unsigned char service_initialized;
    VUN_UTF16 protocol;
    unsigned char protocol_initialized;
    VUN_UTF16 my_TP_name[CPIC_TP_NAME_UNITS];
    unsigned short my_TP_name_length;
};
void CpicGetProcessDefaults(CPIC_PROCESS_DEFAULTS* out);
// The argument list VUN_CMACCP stored, or null.
VUN_UTF16** CpicStoredArgs();
// Takes the own TP name from entry 0 of the stored argument list (7-bit names
// only, at most 64 units, others leave it); true when entry 0 gave a name.
bool CpicTakeTpName();
// Sets the own TP name (length 0..64 units, checked by the caller).
void CpicSetTpName(const VUN_UTF16* name, int length);

// ======== side information
enum : int { CPIC_SI_STRING = 1, CPIC_SI_CHAR = 2, CPIC_SI_DIGIT = 3, CPIC_SI_SHORT = 4, CPIC_SI_INT = 5 };
// One key of a caller's table, ended by an entry without a name. For a string
// the value holds capacity + 1 units; after a value was stored, capacity is
// the units stored (1 for a character or digit, 8 for a number). A key the
// caller passes with found set keeps its value.
struct CPIC_SI {
    const VUN_UTF16* name;
    int name_len;
    void* value;
    int capacity;
    int type;
    int value_len;
    unsigned char found;
    unsigned char from_common;
};
// Looks dest up in the side-information file (path, else SIDE_INFO, else
// "sideinfo") and fills the table; COMMON_PART completes it, read once per
// process. 0; 24 with 775 for no destination; 20 with 451 (file missing or
// refused) or 472 (no entry). Takes sideinfo_cs. Lines go to trace_live,
// read under the trace lock at each line, when given (a stream a file switch
// may close meanwhile), else to trace_stream.
int STIReadSideInfo(const VUN_UTF16* path, const VUN_UTF16* dest, CPIC_SI* keys, unsigned char keep_open,
                    int* vunrc, int trace_level, FILE* trace_stream,
                    const std::atomic<FILE*>* trace_live = nullptr);
// Splits one line into key and value (each as long as the line); false for a
// comment or a line without '='.
bool STIReadSideInfoLine(VUN_UTF16* key, VUN_UTF16* value, const VUN_UTF16* line);
bool STIDestFound(const VUN_UTF16* dest, const VUN_UTF16* entry, int trace_level, FILE* trace_stream);

// A decimal setting (environment, arguments) as an int; a number past the int
// range takes its end rather than the low bits, which would read as another,
// valid number.
int CpicDecimalSetting(const VUN_UTF16* value);

// ======== trace set-up run at the start of the calls
void CpicTrcInit(unsigned char read_env, unsigned char use_level, int level, unsigned char stop,
                 const VUN_UTF16* caller);
// The set-up once more, at level 1, when no trace is open, for a slot that is
// to write into the process's trace; nothing before the first set-up.
void CpicTrcSetUpAgain(const VUN_UTF16* caller);
int CpicGetTZOffset();
int CpicGetTraceLevel();
int STIChangeTraceAll();
int STIChangeTraceLevelAll();
int STIChangeTraceFileAll();
int CpicRenameFile(const VUN_UTF16* old_path, const VUN_UTF16* new_path);
// A copy of the trace state, taken under the trace lock.
struct CPIC_TRACE_STATE {
    int level;
    FILE* stream;
    unsigned char init_trace;
    VUN_UTF16 name[256];
    VUN_UTF16 path[1024];
};
void CpicTrcGetState(CPIC_TRACE_STATE* out);

// Small helpers several files of the folder share; each unit gets its own copy.
namespace {
struct CsLock {
    CsLock() { ThrCSLock(&conv_proto_cs); }
    ~CsLock() { ThrCSUnlock(&conv_proto_cs); }
    CsLock(const CsLock&) = delete;
    CsLock& operator=(const CsLock&) = delete;
};
inline bool CpicEmpty(const VUN_UTF16* s) { return s == nullptr || s[0] == 0; }
constexpr unsigned char kCpicBlankId[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
constexpr int kCpicErrCopyUnits = 500;
constexpr int kCpicHostMax = 2048;
}  // namespace
