// Internal records and tables of the SNC layer.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "process/dlux.h"
#include "process/dptrc.h"
#include "process/thr.h"
#include "runtime/u16types.h"
#include "snc/gss_interface.h"
#include "snc/snc.h"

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

// Takes and releases SNC_GLOBAL_MTX when it exists (or the given mutex).
class SncGlobalLock {
public:
    SncGlobalLock() : SncGlobalLock(snc_global_mtx.load(std::memory_order_acquire)) {}
    explicit SncGlobalLock(THR_MUTEX* mtx) : mtx_(mtx) {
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

// ---- name record: an SNC name as printable text and as ACL key (the 2-byte
// big-endian mechanism id, then the GSS-API exported name)
struct SNC_XPNAME {
    unsigned char* aclkey;  // owned, zero-terminated beyond aclkey_len
    uint32_t aclkey_nt;     // 3 with an ACL key, else 0
    uint32_t printable_nt;  // 1-9, 0 without printable name
    uint16_t aclkey_offset;
    uint16_t aclkey_len;
    uint16_t printable_offset;  // start of the name proper in printable
    uint16_t adapter_idx;       // 0xFFFF while undecided
    uint8_t mech_prefixed;
    uint8_t kelmor_prefixed;
    char printable[256];
    VUN_UTF16 printable_u16[256];
};
static_assert(sizeof(SNC_XPNAME) == 800);
inline constexpr uint16_t SNC_IDX_UNDECIDED = 0xFFFF;

// ---- a session's last recorded error: one allocation, the texts after the
// fixed fields
struct SNC_ERR_RECORD {
    const char* function;
    const char* file;
    const char* gss_call;
    const char* major_text;
    const char* minor_text;
    const char* adapter;  // null without adapter
    const char* message;
    const unsigned char* detail;  // zero-terminated
    size_t detail_len;
    uint32_t major;
    uint32_t minor;
    uint32_t line;
    int code;
    uint8_t display_failed;
    uint8_t detail_is_text;
};

// ---- session descriptor
inline constexpr uint32_t SNC_HDL_MAGIC = 0xcaffee0;

struct SNC_HDL_DESC {
    uint32_t desc_size;    // written by context export
    uint32_t exp_ctx_len;  // written by context export
    uint32_t magic;        // SNC_HDL_MAGIC while valid
    uint32_t idx;          // adapter slot, 0xFFFF while undecided
    uint32_t transport;    // 1 for sessions made by SncSessionInit
    uint32_t state;
    int32_t role;
    uint32_t auth_type;
    uint32_t mech_id;     // written into every frame
    uint32_t last_major;  // GSS-API status of the call's first error
    uint32_t last_minor;
    uint32_t transport_code;
    uint16_t frame_flags;  // ORed into every frame; 0x0001 refresh
    uint8_t privacy_avail;
    uint8_t integrity_avail;
    uint32_t qop_use;
    uint32_t qop_min;
    uint32_t qop_max;
    uint32_t qop_maxavail;
    uint32_t qop_last_in;
    uint32_t peer_qop_min;
    uint32_t peer_qop_max;
    uint32_t peer_qop_use;
    int32_t frames_received;  // counted by the frame reader
    int32_t frames_made;      // counted by the frame writer
    const char* (*transport_err_name)(uint32_t code);
    SNC_ERR_RECORD* err;
    SNC_BUFFER spare;
    SNC_BUFFER frame_buf;
    gss_ctx_id_t ctx;
    gss_name_t gname;
    gss_cred_id_t cred;
    gss_buffer_desc unwrapped;
    SNC_XPNAME me;
    SNC_XPNAME peer;
    int64_t refresh_countdown;
    uint32_t peer_mech_id;
    char peer_adapter[160];
    uint8_t peer_version;
    uint8_t err_count;  // errors recorded during the current call
    uint8_t ctx_movable;
    uint8_t acceptor_requested;
    uint8_t refresh_requested;
    uint8_t me_set;
    uint8_t bound;
    uint8_t own_lock;  // allocated with its own mutex (SncPSessionInit)
    unsigned char reserved[2016 - 1996];
};
static_assert(offsetof(SNC_HDL_DESC, frames_made) == 88);
static_assert(offsetof(SNC_HDL_DESC, me) == 216);
static_assert(offsetof(SNC_HDL_DESC, bound) == 1994);
static_assert(sizeof(SNC_HDL_DESC) == 2016);

// A usable handle: non-null and carrying the magic.
inline bool SncIHdlValid(const void* handle) {
    return handle != nullptr && static_cast<const SNC_HDL_DESC*>(handle)->magic == SNC_HDL_MAGIC;
}

// ---- adapters: one per loaded GSS-API library
inline constexpr int SNC_MAX_ADAPTERS = 4;
inline constexpr uint32_t SNC_ADAPTER_HEADER_SIZE = 104;

struct SNC_ADAPTER {
    // The header, filled by the adapter's init function (an external library
    // writes it, so the layout is fixed).
    uint32_t interface_rev;
    uint32_t variant;
    const char* ident_text;
    int32_t mech_id;  // 0 from an external adapter: ignore the library
    uint8_t has_integ;
    uint8_t has_conf;
    uint8_t opt_flag;
    uint8_t exportable;
    uint32_t wrap_overhead;
    uint32_t unused1;
    gss_OID nametypes[5];  // SNC name types 5-9
    const char* short_name;
    uint8_t mutual_auth;
    uint8_t replay_detect;
    uint8_t unused2[14];
    const char* product_version;  // only when the header size passed exceeds 96
    // SNC's own fields.
    SNC_HDL_DESC* default_hdl;
    gss_OID_set mech_set;
    gss_OID mech_oid;
    char prefix[8];
    gss_any_f funcs[GSS_SLOT_COUNT];
    int maxavail;
    gss_OID nt_oids[10];
    char ident[160];
    uint8_t internal;
    uint8_t unused3;
    uint8_t snc_check_supported;
    uint8_t crypto_lib_family;
    char product[160];
};
static_assert(offsetof(SNC_ADAPTER, ident_text) == 8);
static_assert(offsetof(SNC_ADAPTER, mech_id) == 16);
static_assert(offsetof(SNC_ADAPTER, wrap_overhead) == 24);
static_assert(offsetof(SNC_ADAPTER, nametypes) == 32);
static_assert(offsetof(SNC_ADAPTER, short_name) == 72);
static_assert(offsetof(SNC_ADAPTER, mutual_auth) == 80);
static_assert(offsetof(SNC_ADAPTER, product_version) == 96);
static_assert(offsetof(SNC_ADAPTER, default_hdl) == SNC_ADAPTER_HEADER_SIZE);

using snc_init_adapter_f = int (*)(SNC_ADAPTER* header, uint32_t header_size, int index);

// The adapters by index, handed out in load order without gaps; written only
// by the start, stop and check of SNC (serialised), read by everything else.
extern SNC_ADAPTER* snc_ads[SNC_MAX_ADAPTERS];
extern int snc_ads_count;
extern DL_HANDLE snc_dl_hdl[SNC_MAX_ADAPTERS];

// The adapter of a descriptor, or null when its index is not loaded.
SNC_ADAPTER* SncIAdapterOf(const SNC_HDL_DESC* desc);

// Calls a function slot with the entry's type.
template <typename F, typename... Args>
OM_uint32 SncICall(const SNC_ADAPTER* adapter, int slot, Args... args) {
    return reinterpret_cast<F>(adapter->funcs[slot])(args...);
}

// ---- error recorder and dumps

// Flags of SncPErrFunc.
enum : int {
    SNC_ERR_TRACE = 1,     // write the error to the trace now
    SNC_ERR_TEXT = 2,      // the detail is text
    SNC_ERR_THREAD = 8,    // also record in the thread's error information
    SNC_ERR_LOGFLAG = 16,  // the log flag of the error information
};

// Records a failure on the session (the first of a call is kept), traces it
// and feeds the thread's error information as the flags ask. Never fails.
void SncPErrFunc(SNC_HDL_DESC* desc, const SNC_ADAPTER* adapter, int code, const char* function,
                 const char* gss_call, OM_uint32 major, OM_uint32 minor, const char* message,
                 const char* detail_name, const void* detail, size_t detail_len, const char* file, int line,
                 int flags);
// Frees a session's error record.
void SncIFreeErrRecord(SNC_HDL_DESC* desc);
// Releases a buffer the GSS-API library handed out; {0, null} afterwards.
void SncPReleaseBuffer(const SNC_ADAPTER* adapter, const char* caller, int line, gss_buffer_t buffer);

void SncPHexDump(int level, const char* label, const void* address, size_t length, size_t maximum);
void SncPHexDumpLine(int level, const void* address, size_t offset, size_t count);

// ---- 7-bit network text of ERROR frames
// Local character by network code: 32-126 themselves, others none (0).
extern const std::array<unsigned char, 128> snc_dbg_ascii_table;
// Network code by local character, 0 for none.
extern const std::array<unsigned char, 256> snc_dbg_loc_to_ascii;
size_t SncPStringToNet(char* out, const char* text, size_t size);
size_t SncPNetToString(char* out, const char* text, size_t size);
// New heap texts (free with std::free), or null.
char* SncPExternalizeString(const char* text, size_t length, size_t maximum, size_t* out_length);
char* SncPLocalizeString(const char* text, size_t length, size_t maximum);

// ---- exit trace and the call frame

// Kinds of an exit-trace descriptor, 6 bits each in one int, the first
// descriptor in the lowest bits.
enum : int {
    SNC_TRC_TEXT = 1,
    SNC_TRC_IN = 2,
    SNC_TRC_OUT = 4,  // shown only when the call succeeds
    SNC_TRC_PTR = 8,
    SNC_TRC_NUM = 16,  // the length is the number, the value its format or null
    SNC_TRC_HIDE = 32,
};
inline constexpr int SncTrcKinds(int k1, int k2 = 0, int k3 = 0) { return k1 | k2 << 6 | k3 << 12; }

struct SNC_TRC_ARG {
    const char* name;
    const void* value;
    size_t length;
};

// The calling thread's error information is an SNC record of this code.
bool SncIThreadHoldsCode(int code);

// Exit line of a call, with the descriptors of each non-zero kind group as
// (name, value, length) triples; records a failure unless the thread already
// holds this SNC code.
void SncPApiTrace(SNC_HDL_DESC* desc, const char* call, int code, int kinds, ...);
void SncIApiTrace(SNC_HDL_DESC* desc, const char* call, int code, int kinds, const SNC_TRC_ARG* args);

// Availability check of a call: A returns at once without exit line; B
// needs only a started SNC; C checks inside the lock.
enum class SncAvail { A, B, C };

// What a call hands its frame: the exit-trace descriptors.
struct SNC_CALL_OUT {
    int kinds = 0;
    SNC_TRC_ARG args[3] = {};
};

// The frame of a public call after its entry line: availability, lock,
// handle (null gives adapter 0's default descriptor when null_default),
// per-call error reset, the work, exit trace, unlock. `mutex` is the lock
// the call holds (null: none). `args`, when given, is the argument check of
// a call that looks at its arguments before its handle: its code wins over
// -25 and the work then does not run.
int SncIRunCall(const char* call, SncAvail form, THR_MUTEX* mutex, SNC_HDL handle, bool null_default,
                int (*work)(SNC_HDL_DESC* desc, void* context, SNC_CALL_OUT* out), void* context,
                int (*args)(void* context) = nullptr);

template <typename Work>
int SncIFrame(const char* call, SncAvail form, SNC_HDL handle, bool null_default, Work&& work) {
    return SncIRunCall(
        call, form, snc_global_mtx.load(std::memory_order_acquire), handle, null_default,
        [](SNC_HDL_DESC* desc, void* context, SNC_CALL_OUT* out) {
            return (*static_cast<std::remove_reference_t<Work>*>(context))(desc, out);
        },
        &work);
}

// The frame of a call that checks its arguments (`args`, returning a code)
// inside the lock but before its handle.
template <typename Args, typename Work>
int SncIFrameArgsFirst(const char* call, SncAvail form, SNC_HDL handle, bool null_default, Args&& args,
                       Work&& work) {
    struct Both {
        std::remove_reference_t<Args>* args;
        std::remove_reference_t<Work>* work;
    } both{&args, &work};
    return SncIRunCall(
        call, form, snc_global_mtx.load(std::memory_order_acquire), handle, null_default,
        [](SNC_HDL_DESC* desc, void* context, SNC_CALL_OUT* out) {
            return (*static_cast<Both*>(context)->work)(desc, out);
        },
        &both, [](void* context) { return (*static_cast<Both*>(context)->args)(); });
}

// The argument check of a call that fills the caller's text buffer: -7
// without one, else the buffer starts empty.
inline auto SncIEmptyBuffer(char* buffer, size_t size) {
    return [buffer, size] {
        if (buffer == nullptr || size == 0) return int(SNCERR_FUNC_ARGS);
        buffer[0] = 0;
        return 0;
    };
}

// ---- loading GSS-API libraries (the start and the check serialise these)

extern "C" OM_uint32 SncIDummy_no_func();
// "DLENOACCESS", "DLEINVAL", "DLEOVERFLOW" or the number.
const char* SncIDLErrName(int code);
bool SncPCompareOID(const gss_OID_desc* a, const gss_OID_desc* b);
bool SncPOIDinOIDset(const gss_OID_desc* oid, const gss_OID_set_desc* set);
// Loads library `name` into adapter slot i; `need` makes the context-transfer
// calls required. 0 also when an external adapter asked to be ignored (the
// slot then stays empty).
int SncPDLInit(int i, const char* name, bool need);
// Frees an adapter record and the mechanism set it holds.
void SncIFreeAdapter(SNC_ADAPTER** adapter);
// The mechanism OIDs of the internal Kerberos 5 and NTLM adapters.
gss_OID snc_krb5_mech_oid();
gss_OID snc_ntlm_mech_oid();

// ---- GSS-API objects through a descriptor's adapter
int SncPGSSImportName(SNC_HDL_DESC* desc, SNC_XPNAME* name, gss_name_t* gname, int* index);
int SncPAcquireCred(SNC_HDL_DESC* desc, SNC_XPNAME* name, int usage, bool quiet, gss_cred_id_t* cred,
                    OM_uint32* lifetime);
int SncPCheckCred(SNC_HDL_DESC* desc, int usage, OM_uint32* lifetime);
void SncPReleaseName(const SNC_ADAPTER* adapter, const char* caller, int line, gss_name_t* name);
void SncPReleaseCred(const SNC_ADAPTER* adapter, const char* caller, int line, gss_cred_id_t* cred);
void SncPDeleteContext(const SNC_ADAPTER* adapter, const char* caller, int line, bool quiet,
                       gss_ctx_id_t* ctx);

// ---- names

// The one-letter prefixes of the name types 1-9 (0 for none).
extern const char snc_nametype_prefix[10];
// Drops surrounding blanks and one pair of enclosing quotes; the new length.
size_t SncPStripQuotesTrBlanks(const char* text, size_t length, const char** start);
int SncPImportPrName(SNC_HDL_DESC* desc, const char* caller, const char* text, size_t length,
                     SNC_XPNAME* name);
int SncPImportAclKey(SNC_HDL_DESC* desc, SNC_XPNAME* name, const unsigned char* key, size_t length);
int SncPSetName(int type, int slot, const void* bytes, size_t length, SNC_XPNAME* name);
// Fills `target` from a printable name or an ACL key through the GSS-API
// library; the target stays unchanged on failure.
int SncPSetNewName(SNC_HDL_DESC* desc, SNC_XPNAME* target, const void* text, size_t length, bool key);
int SncPGetName(SNC_XPNAME* name, const void** bytes, size_t* length, gss_OID* oid, int* type, int* slot);
int SncPExportGSSName(SNC_HDL_DESC* desc, int slot, gss_name_t* gname, SNC_XPNAME* name, bool canonicalize,
                      bool display);
int SncPDisplayGSSName(SNC_HDL_DESC* desc, int slot, gss_name_t gname, SNC_XPNAME* name);
int SncPNameFromCred(SNC_HDL_DESC* desc, SNC_XPNAME* name, int usage, OM_uint32* lifetime);
int SncPCopyID(SNC_XPNAME* dst, const SNC_XPNAME* src);
SNC_XPNAME* SncPFreeXPName(SNC_XPNAME* name);
int SncPCompareXPName(const SNC_XPNAME* a, const SNC_XPNAME* b, bool* equal);

// ---- start and configuration
extern int snc_init_rc;
extern int snc_prg;                // program type of the start, 10 before
extern int snc_refresh_watermark;  // seconds before expiry to refresh
extern int snc_req_lifetime;       // asked context lifetime; -1 indefinite, 0 default
extern int sncqop_min, sncqop_max, sncqop_use, sncqop_maxavail;
extern char* snc_libname[SNC_MAX_ADAPTERS];
extern int snc_libsrc[SNC_MAX_ADAPTERS];  // 1 default, 2 SNC_LIB_64, 4 SNC_LIB, 5 profile, 6 set
extern char* snc_trcbegin[SNC_MAX_ADAPTERS];
// The calling thread's conversion records and export buffer; freed at the
// thread's exit, or by SncIFreeThreadRecords (SncDone). Null when there is no
// memory for them.
SNC_XPNAME* SncIAcl2NameRecord();
SNC_XPNAME* SncIName2AclRecord();
SNC_BUFFER* SncIExportBuffer();
void SncIFreeThreadRecords();

// Adapter i's default descriptor from the configured levels; a weaker
// adapter lowers only its own descriptor.
int SncIInit(int threshold, SNC_HDL_DESC** slot, int i);
// Frees adapter i with its default descriptor and unloads its library; the
// count is the caller's.
void SncIDropAdapter(int i);
// Frees every adapter and unloads its library.
void SncIDone();
void SncIProfileParam(const char* area, const char* name, const char* deflt, bool* missing, const char** text,
                      int* value);
const char* SncPGetLibname(const char* caller, int slot);
int SncPSetLibname(const char* name, int slot);
// SncPSetLibname under the start mutex, for the parameter call.
int SncISetLibname(const char* name, int slot);
// The library name in effect for a slot, under the start mutex.
const char* SncIGetLibname(int slot);
// Adapter 0's flags for the session parameters 4 (cryptographic library
// family) and 5 (identity check supported).
int SncIAdapterFlag(int type, int* value);

// "Indefinite", "Expired" or "%02uh %02um %02us", in a buffer of the thread.
const char* SncPCredLifetime(OM_uint32 seconds);
// "\"krb5\"    (0x0002)" or "mid0777 (0x0309)" into buffer (32 bytes or more).
char* SncPMechPrefix(int id, char* buffer);
// Heap copy (length 0 or less: up to the terminator), or null.
char* SncPNewString(const char* text, int length);

// ---- names of the enumerations for traces; "????" for other values
const char* SncIFrameName(int value);
const char* SncIStateName(int value);
const char* SncIRoleName(int value);
const char* SncIQOPName(int value);
const char* SncINTName(int value);

// ---- frames: a 24-byte big-endian header "SNCFRAME", an optional extension
// of numbered items, the security token and the data part.
enum SNC_FRAME_T : int {
    SNC_FRAME_REVERSE_REQ = 0,
    SNC_FRAME_INIT_REQ = 1,
    SNC_FRAME_INIT = 2,
    SNC_FRAME_INIT_ACK = 3,
    SNC_FRAME_ACCEPT = 4,
    SNC_FRAME_ACCEPT_ACK = 5,
    SNC_FRAME_ACCEPT_FAILED = 6,
    SNC_FRAME_DATA_OPEN = 7,
    SNC_FRAME_DATA_MIC = 8,
    SNC_FRAME_DATA_WRAP = 9,
    SNC_FRAME_SHUTDOWN = 10,
    SNC_FRAME_SHUTDOWN_MSG = 11,
    SNC_FRAME_REJECTED = 12,
    SNC_FRAME_ERROR = 13,
};
inline constexpr size_t SNC_FRAME_HEADER_LEN = 24;
inline constexpr uint8_t SNC_PROTOCOL_VERSION = 6;
inline constexpr uint16_t SNC_FRAME_REFRESH = 0x0001;
inline constexpr uint16_t SNC_FRAME_APP_REFRESH = 0x0100;

// A part of a frame, laid out as a GSS-API buffer descriptor.
struct SNC_FRAME_ITEM {
    size_t length;
    void* value;
};

// What the reader found; pointers point into the caller's input.
struct SNC_FRAME_INFO {
    uint32_t type;
    uint8_t version;
    uint16_t mech_id;
    uint16_t flags;
    size_t header_len;
    size_t used;                    // bytes of this frame; the next frame starts there
    int qop_min, qop_max, qop_use;  // from the flags when valid, else 0
    uint32_t ext_flags;
    SNC_FRAME_ITEM item[10];  // 0-7 extension items, 8 the token, 9 the data
};
inline constexpr int SNC_FRAME_TOKEN = 8;
inline constexpr int SNC_FRAME_DATA = 9;

// True when the type is 0 to 13 and token and data lengths obey its rule.
bool SncPCheckFrame(int type, size_t token_len, size_t data_len);
// Writes one frame into out (replacing its content). 0; -9 when token and data
// break the type's rule or a length does not fit its field (out untouched);
// -3 when out cannot grow.
int SncPMakeFrame(SNC_HDL_DESC* desc, const SNC_FRAME_ITEM* token, const SNC_FRAME_ITEM* data, int type,
                  uint16_t flags, const SNC_FRAME_ITEM* items, SNC_BUFFER* out);
// Reads the frame at the start of in->data (in->length bytes). 0, or -12 for
// anything that is not a whole, well-formed frame. Never reads outside the
// input.
int SncPUnFrame(SNC_HDL_DESC* desc, const SNC_BUFFER* in, SNC_FRAME_INFO* info);

// ---- sessions: states, roles and the descriptor's life
enum SNC_STATE_T : uint32_t {
    SNC_STATE_NONE = 0,
    SNC_STATE_UNDECIDED = 1,
    SNC_STATE_DO_INITIATE = 2,
    SNC_STATE_DO_ACCEPT = 3,
    SNC_STATE_DO_INI_REFR = 4,
    SNC_STATE_DO_ACC_REFR = 5,
    SNC_STATE_INITIATING = 6,
    SNC_STATE_ACCEPTING = 7,
    SNC_STATE_INI_REFR = 8,
    SNC_STATE_ACC_REFR = 9,
    SNC_STATE_ESTABLISHED = 10,
    SNC_STATE_SHUTDOWN = 11,
    SNC_STATE_SHUTDOWN_MSG = 12,
    SNC_STATE_DEAD = 13,
    SNC_STATE_ERROR = 14,
};
enum : int32_t { SNC_NO_ROLE = 0, SNC_INITIATE = 1, SNC_ACCEPT = 2, SNC_HIDDEN_INITIATE = 3 };

// A session made by SncPSessionInit: the descriptor first, so the handle is
// the box's address; the mutex serialises the calls on this one session.
struct SNC_SESSION_BOX {
    SNC_HDL_DESC desc;
    std::mutex lock;
};
static_assert(offsetof(SNC_SESSION_BOX, desc) == 0);
inline std::mutex* SncISessionMutex(SNC_HDL_DESC* desc) {
    return desc->own_lock ? &reinterpret_cast<SNC_SESSION_BOX*>(desc)->lock : nullptr;
}

int SncPSessionInit(SNC_HDL_DESC** out, uint32_t transport);
// Frees a session made by SncPSessionInit (its GSS-API objects must be gone).
void SncIFreeSession(SNC_HDL_DESC* desc);
int SncPSessionUpdate(SNC_HDL_DESC* desc, int slot);
int SncPSessionStart(SNC_HDL_DESC* desc, size_t size_hint, int role, int usage);
int SncPSessionCleanup(SNC_HDL_DESC* desc, bool release_gss, bool free_buffers);
// Releases the session's unwrapped data, an empty message's memory included.
void SncIReleaseUnwrapped(const SNC_ADAPTER* adapter, SNC_HDL_DESC* desc);
int SncPContextTime(SNC_HDL_DESC* desc, const SNC_ADAPTER* adapter, OM_uint32* seconds);
int SncPReplaceContext(SNC_HDL_DESC* desc, uint32_t new_state);

// ---- the session engine; bits of its results
enum : int { SNC_BIT_SEND = 2, SNC_BIT_HANDSHAKE = 4, SNC_BIT_DATA = 8 };
int SncPFrameOut(SNC_HDL_DESC* desc, const SNC_FRAME_ITEM* in, SNC_BUFFER* frame, size_t* consumed,
                 int* bits);
int SncPFrameIn(SNC_HDL_DESC* desc, const SNC_BUFFER* in, SNC_BUFFER* frame, void** data, size_t* data_len,
                size_t* used, int* bits);
int SncPEstablishContext(SNC_HDL_DESC* desc, gss_buffer_t in, gss_buffer_t out);
int SncPMakeErrorFrame(SNC_HDL_DESC* desc, int code, uint16_t flags, SNC_BUFFER* frame);
int SncPReceiveErrorFrame(SNC_HDL_DESC* desc, const SNC_FRAME_INFO* info);

// Small helpers several files of the folder share; each unit gets its own copy.
namespace {
inline SNC_HDL_DESC* SncDefaultDescriptor() {
    return snc_ads[0] != nullptr ? snc_ads[0]->default_hdl : nullptr;
}
inline bool SncHasAclKey(const SNC_XPNAME* name) { return name->aclkey != nullptr && name->aclkey_len != 0; }
inline const char* SncShown(const char* text) { return text != nullptr ? text : "(Null)"; }
inline bool SncTraced(int level) { return ct_level.load() >= level; }
}  // namespace
