// Admin records: the fixed-size commands and answers a client exchanges with
// the message server, and the block they travel in.
//
// A record exists in two forms. Code works with AD_RECORD, whose body is 100
// UTF-16 units that each record kind overlays with its fields; blocks hold only
// AD_RECORD_EXT, whose body is 100 bytes in the kind's wire layout. A block is a
// 36-byte header ("AD-EYECATCH", version, type, record size and count as
// decimal fields) followed by its records, 36 + 104 x n bytes in all.
//
// Every call may be made from several threads; text the calls hand out lives
// in the caller's buffer or in a per-thread buffer, as each call says.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/u16types.h"

// ---- results (ADE*)
enum : int {
    AD_OK = 0,
    ADEINVAL = -1,           // no block, opcode out of range, no conversion pair
    ADEBLKTOOLARGE = -2,     // no room for another record
    ADEHEAD_DESTROYED = -3,  // header checks failed
    ADEHEAPOVERFLOW = -4,    // a block buffer could not be allocated
    ADACCESSDENIED = -5,
    ADNOTRACE = -6,
    ADCALLBACKNOTDEFINED = 1,
};

// ---- block and records
constexpr int AD_EYECATCH_LEN = 12;  // "AD-EYECATCH" and a zero byte
constexpr int AD_BODY_LEN = 100;
constexpr int AD_REC_EXT_LEN = 104;
constexpr int AD_HEAD_LEN = 36;
constexpr int AD_NUM_FIELD_LEN = 11;
constexpr int AD_VERSION = 1;
constexpr int AD_REQUEST = 1;
constexpr int AD_REPLY = 2;
constexpr int AD_DEFAULT_MAX_RECS = 297;
constexpr int AD_LONG_MAX_RECS = 10000;

// The header; the records follow it at byte 36 + 104 x i.
struct AD_BLOCK {
    char eyecatcher[AD_EYECATCH_LEN];
    unsigned char version;
    unsigned char type;
    char recSize[AD_NUM_FIELD_LEN];
    char recCount[AD_NUM_FIELD_LEN];
};
static_assert(sizeof(AD_BLOCK) == AD_HEAD_LEN);

// Internal form. The fourth header byte is the execution result (0 success,
// else the low 8 bits of the handler's code); it is not called errno, which
// the C library takes.
struct AD_RECORD {
    unsigned char opcode;
    unsigned char ser;      // sequence number of a reply among the replies to one request
    unsigned char ex;       // 1 once executed
    unsigned char errcode;  // result of the execution
    VUN_UTF16 body[AD_BODY_LEN];
};
static_assert(sizeof(AD_RECORD) == 4 + 2 * AD_BODY_LEN);

// External form, as it travels.
struct AD_RECORD_EXT {
    unsigned char opcode;
    unsigned char ser;
    unsigned char ex;
    unsigned char errcode;
    unsigned char body[AD_BODY_LEN];
};
static_assert(sizeof(AD_RECORD_EXT) == AD_REC_EXT_LEN);

// Capacity of a block (297 records, 30924 bytes, or 10000 and 1,040,036 once
// raised for long messages).
extern std::atomic<int> ad_max_recs;
extern std::atomic<int> ad_scratch_len;

// An empty request block: eye-catcher, version 1, type 1, record size 104, count 0.
void AdInitBlk(AD_BLOCK* block);
// Header bytes 0 and a body of blanks.
void AdInitRec(AD_RECORD* rec);
void AdInitRecExt(AD_RECORD_EXT* rec);

// Decimal number fields of n characters, right-aligned and blank-padded, '-'
// in front of a negative value. Writing: 0, or -1 with '*' in the first
// position when the value does not fit; n <= 0 writes nothing and gives -1.
// Reading: the value, or -1 when the field holds no number (blanks only, no
// digit, '+', or digits beyond the range of an int).
int AdNumToUtf8(int value, char* field, int n);
int AdNumToStr(int value, VUN_UTF16* field, int n);
int AdUtf8ToNum(const char* field, int n);
int AdStrToNum(const VUN_UTF16* field, int n);

// Text fields: UTF-16 [src, srcEnd) into UTF-8 [dst, dstEnd) and back, the
// destination blank-filled first. A character that does not fit whole is
// dropped, never split. The converter's code (0 success); callers here ignore it.
int AdCvtStrToUtf8(const VUN_UTF16* src, const VUN_UTF16* srcEnd, unsigned char* dst, unsigned char* dstEnd);
int AdCvtStrToUC(const unsigned char* src, const unsigned char* srcEnd, VUN_UTF16* dst, VUN_UTF16* dstEnd);

// The header's text fields to EBCDIC (code page 500) and back, in place;
// version, type and records untouched.
void AdBlkConvertToForeign(AD_BLOCK* block);
void AdBlkConvertFromForeign(AD_BLOCK* block);

// The block dump at trace level 2: header line and one line per record (at
// most ad_max_recs); a null block writes nothing. Only for checked blocks.
void AdTraceBlk(const AD_BLOCK* block);

// ---- opcodes
enum : int {
    AD_GENERAL = 0,
    AD_PROFILE = 1,
    AD_WPSTAT = 2,
    AD_QUEUE = 3,
    AD_STARTSTOP = 4,
    AD_WPCONF = 5,
    AD_USRLST = 6,
    AD_WPKILL = 7,
    AD_TIMEINFO = 8,
    AD_TM_RECONNECT = 9,
    AD_ALRT_GET_STATE = 10,
    AD_ALRT_OPERATION = 11,
    AD_ALRT_SET_PARAM = 12,
    AD_DB_RECONNECT = 13,
    AD_ECHO = 14,
    AD_MSGSERVER = 15,
    AD_WPCONF2 = 16,
    AD_GENERAL2 = 17,
    AD_SET_LIST_PARAM = 18,
    AD_DUMP_STATUS = 19,
    AD_RZL = 20,
    AD_RZL_STRG = 21,
    AD_COUNT_WPS = 22,
    AD_QUEUE2 = 23,
    AD_EM = 25,
    AD_ES = 26,
    AD_SHUTDOWN_STATE = 27,
    AD_SHUTDOWN_INFO = 28,
    AD_SHUTDOWN_ERROR = 29,
    AD_DISPLACE = 31,
    AD_GET_TIMETAB = 32,
    AD_SET_TIMETAB = 33,
    AD_MSBUF = 40,
    AD_ARFC_NOREQ = 41,
    AD_ENQID_INFO = 42,
    AD_DEL_USER = 43,
    AD_SPO_ADM = 44,
    AD_NTAB_SYNC = 45,
    AD_SHARED_PARAMETER = 46,
    AD_RESET_TRACE = 47,
    AD_RESET_USR02 = 48,
    AD_WALL_CREATE = 49,
    AD_WALL_DELETE = 50,
    AD_WALL_MODIFY = 51,
    AD_SERVER_STATE = 52,
    AD_SELFIDENT = 60,
    AD_DP_TRACE_CHANGE = 61,
    AD_DP_DUMP_NIHDL = 62,
    AD_DP_CALL_DELAYED = 63,
    AD_GW_ADM = 64,
    AD_DP_WAKEUP_MODE = 65,
    AD_KOSM_SYS_EVENT = 66,
    AD_SHARED_PARAM_ALL_WPS = 67,
    AD_SECSESSION_UPDATE = 68,
    AD_SECSESSION_TERMINATE = 69,
    AD_ASRF_REQUEST = 70,
    AD_GET_NILIST = 71,
    AD_LOAD_INFO = 72,
    AD_TEST = 73,
    AD_HANDLE_ACL = 74,
    AD_ENQ_LOG_RESET = 75,
    AD_OAUTHBUFFRESET = 76,
    AD_RESET_BUFFERED_TABLE = 77,
    AD_SESSION_REQUEST = 78,
    AD_PROFILE2 = 79,
    AD_DUVI_ASYNC = 80,
    AD_BATCH_INFO = 81,
    AD_SOFT_CANCEL = 82,
    AD_CREATE_SNAPSHOT = 83,
    AD_KERNEL_UPDATE_INFO = 84,
    AD_SYNC_LOAD_FMT = 85,
    AD_GET_NILIST_PORT = 86,
    AD_CHECK_SERVICE = 87,
    AD_KRB_UPDATE_KEYTAB = 88,
    AD_RSAU_CHECK_FILE = 89,
    AD_ARFC_NOREQ_2 = 90,
    AD_RESET_BUF_TAB_PARAM = 91,
    AD_VIRTUAL_DDIC_MODE = 92,
    AD_GENERAL3 = 93,
    AD_LOAD_INFO_V2 = 94,
};

// ---- names
// The opcode's name ("AD_RZL_STRG"), or "AD_OPCODE_%d" in a per-thread buffer
// that the thread's next such call overwrites.
const VUN_UTF16* AdOpcodeText(unsigned char opcode);
// The code's name, also copied into buf; any other code as "%d" in buf, which
// is returned. buf holds at least 21 units.
const VUN_UTF16* AdErrorText(int code, VUN_UTF16* buf);
// The storage request type's name ("PERM_TYPE_DUMP"), or "%d" in a per-thread
// buffer of 32 units.
const VUN_UTF16* AdStrgText(int type);
// The highest named opcode (94): the highest the block writer accepts.
constexpr int AD_MAX_OPCODE = 94;

// ---- record conversion
// A kind's pair: internal body (100 units; the EM kinds correct their key in
// place) to the 100-byte external body, and back. Results are not used.
using AD_CVT_TO_EXT_FN = int (*)(VUN_UTF16* in, unsigned char* out);
using AD_CVT_TO_INT_FN = int (*)(const unsigned char* in, VUN_UTF16* out);

// Replaces the pair of one opcode for all later conversions; the built-in
// pairs are registered once, before the first conversion and before the first
// call of this function, so a pair registered early is kept.
void AdRegisterCvtFunctions(unsigned char opcode, AD_CVT_TO_EXT_FN toExt, AD_CVT_TO_INT_FN toInt);
void AdRegisterDefaultCvtFunctions();
// The opcode's registered function on the two bodies: 0, or ADEINVAL when none.
int AdCallRegisteredCvtToExt(unsigned char opcode, VUN_UTF16* in, unsigned char* out);
int AdCallRegisteredCvtToInt(unsigned char opcode, const unsigned char* in, VUN_UTF16* out);
// Whole records: the four header bytes, then the body through the registry;
// a body without a pair is left as the caller initialised it (traced).
void AdCvtRecToExt(AD_RECORD* in, AD_RECORD_EXT* out);
void AdCvtRecToInt(const AD_RECORD_EXT* in, AD_RECORD* out);
// The copy-only pair: the first 100 bytes of the internal body, unchanged.
int AdCvtNoneToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtNoneToInt(const unsigned char* in, VUN_UTF16* out);

// ---- writing and reading blocks
// Appends rec, converted, to the calling thread's request block: mode 1 starts
// a new block (opened by a self-identification record unless rec is one or an
// admin-storage record), other modes append. *block and *len receive the block
// and its length (36 + 104 x records); the block stays valid and grows with
// each append until the thread's next mode-1 call. 0; ADEINVAL for an opcode
// above 94 or a missing out-argument (nothing changed); ADEBLKTOOLARGE when no
// record fits (the block keeps its records); ADEHEAPOVERFLOW. A null rec only
// resets the out-arguments in mode 1.
int AdWriteRec(AD_RECORD* rec, unsigned char mode, AD_BLOCK** block, int* len);
// Reads a received block of len bytes, safe on any bytes: *state 1 on the
// first call checks the header (eye-catcher, version 0 or 1, record size 104,
// len = 36 + 104 x count); each call then points *rec at the next record in
// internal form (a per-thread record holding only that record's data, valid
// until the thread's next call), stepping over a leading self-identification
// record, and leaves *state 2 while more follow, 3 when none does (*rec then
// unchanged). 0; ADEINVAL for no block; ADEHEAD_DESTROYED for a bad header. The
// block must stay unchanged until state 3.
int AdReadRec(const AD_BLOCK* block, int len, unsigned char* state, AD_RECORD** rec);
// Fills an AD_SELFIDENT record; units 76..99 are left as they are. 0.
int AdGetSelfIdentRecord(AD_RECORD* rec);
// Stores the capacity into whichever pointer is not null.
void AdSizeInfo(int* maxRecs, int* scratchLen);
// Raises the capacity to 10000 records once; every thread's block under
// construction is dropped at its next use. 0.
int AdAdjustBufferForLongMessages();
int AdKeyVersion();  // 1

// The name of a logon group's favourite type ("BEST", "RANDOM", "ROUND_ROBIN",
// "WEIGHTED_ROUND_ROBIN", else the number) in buf of bufUnits units; a name
// that does not fit leaves an empty text. A null buf gives an empty text.
const VUN_UTF16* AdGetFavType(int type, VUN_UTF16* buf, int bufUnits);

// ---- local execution
// Handlers get a request's internal body (100 units, read-only), the body of
// the reply record to fill (blank at the call) and the more flag: 1 at the
// first call for a record; a handler leaves 2 to be called again with the same
// input for another reply record, anything else ends the record. The result's
// low 8 bits become the reply record's errcode. The second set also gets the
// caller's mode.
using AD_FUNC = int (*)(const VUN_UTF16* in, VUN_UTF16* out, unsigned char* more);
using AD_FUNC_SEC = int (*)(const VUN_UTF16* in, VUN_UTF16* out, unsigned char* more, int mode);
// Statistics hooks, called with the opcode around each executed record.
using AD_STAT_FN = int (*)(unsigned char opcode);

constexpr int AD_MAX_EXEC_OPCODE = 100;  // opcodes 0..99 have handlers

// Executes a block of len bytes (safe on any bytes) through the handlers: each
// request record not yet executed (ex 0) and of an opcode below 100 is answered
// by one or more reply records in the calling thread's reply buffer, which
// stays valid until the thread's next execution. foreign: the header arrives
// in EBCDIC (converted in place) and the reply's header leaves in it. mode 3
// selects the plain handlers, any other the second set, which receives it.
// A record without a handler is answered with errcode 1 (0 for AD_SELFIDENT).
// Results: 0 with *reply and *replyLen set; ADEINVAL (no block or no
// out-argument), ADEBLKTOOLARGE (the replies do not fit), ADEHEAD_DESTROYED,
// ADEHEAPOVERFLOW; on failure the out-arguments are left as they were.
// Executions, handler installation and the storage calls of adtl.h are
// serialised by one process-wide lock held for the whole call, so handlers
// run one at a time; a handler must not wait for another thread that
// executes blocks.
int AdIExecBlkConv(AD_BLOCK* block, int len, AD_BLOCK** reply, int* replyLen, unsigned char foreign,
                   int mode);
int AdExecBlk(AD_BLOCK* block, int len, AD_BLOCK** reply, int* replyLen);
int AdExecBlkConv(AD_BLOCK* block, int len, AD_BLOCK** reply, int* replyLen, unsigned char foreign);
int AdExecBlkConvSec(AD_BLOCK* block, int len, AD_BLOCK** reply, int* replyLen, unsigned char foreign,
                     int mode);

// Installs an opcode's handler and clears its counters: 0, or ADEINVAL for an
// opcode of 100 or above. The first successful call of each set installs the
// echo handler for AD_ECHO before its own handler.
int AdDefOpcode(unsigned char opcode, AD_FUNC handler);
int AdDefOpcodeSec(unsigned char opcode, AD_FUNC_SEC handler);
// Copy the input body to the output body (when there is one), more 3, 0.
int AdEcho(const VUN_UTF16* in, VUN_UTF16* out, unsigned char* more);
int AdEchoSec(const VUN_UTF16* in, VUN_UTF16* out, unsigned char* more, int mode);
// Removes every handler and counter; the echo handlers are not installed again.
void AdClearOpcodes();
// While statistics are on, every executed record counts for its opcode:
// 1,000,000 x wraps + count.
void AdActivateStat();
void AdDeactivateStat();
// Counters of an opcode that has a plain handler: action 1 clears them,
// action 2 stores count and wraps into out[0] and out[1] (0 and 0 first in
// every case). 0; ADEINVAL for an opcode of 100 or above, another action or
// no out.
int AdAccessOpcode(unsigned char opcode, int action, int* out);
// which 0: the hook before each record, 1: after. 0, or -1 for another which.
int AdRegisterExtStat(AD_STAT_FN hook, int which);
