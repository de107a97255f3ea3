// CPI-C call interface: return codes, secondary error numbers (VUN-RC), the
// process frame (attach, detach, process defaults), the CPI-C trace file, the
// error and name calls, the wire field copies, the logon record, the version
// calls and the side-information switch.
//
// Every call that has a return-code argument also stores its result there when
// the pointer is given. A failing call records its VUN-RC with a description
// and a detail in the calling thread's error information (process/errinfo.h):
// read it on the same thread with VUN_CMERRNO, VUN_CMGERR or VUN_CMPERR.
//
// All calls may be made from several threads at once unless said otherwise.
// Text pointers a call returns are constant texts, the caller's own buffer, or
// a per-thread buffer valid until the thread's next call of the same function.
#pragma once

#include <cstdio>

#include "runtime/u16types.h"

// ---- CPI-C return codes
enum : int {
    CM_OK = 0,
    CM_ALLOCATE_FAILURE_NO_RETRY = 1,
    CM_ALLOCATE_FAILURE_RETRY = 2,
    CM_CONVERSATION_TYPE_MISMATCH = 3,
    CM_SECURITY_NOT_VALID = 6,
    CM_SYNC_LVL_NOT_SUPPORTED_PGM = 8,
    CM_TPN_NOT_RECOGNIZED = 9,
    CM_TP_NOT_AVAILABLE_NO_RETRY = 10,
    CM_TP_NOT_AVAILABLE_RETRY = 11,
    CM_DEALLOCATED_ABEND = 17,
    CM_DEALLOCATED_NORMAL = 18,
    CM_PARAMETER_ERROR = 19,         // an argument is missing or out of range
    CM_PRODUCT_SPECIFIC_ERROR = 20,  // the usual failure; the VUN-RC says why
    CM_PROGRAM_ERROR_NO_TRUNC = 21,
    CM_PROGRAM_ERROR_PURGING = 22,
    CM_PROGRAM_ERROR_TRUNC = 23,
    CM_PROGRAM_PARAMETER_CHECK = 24,
    CM_PROGRAM_STATE_CHECK = 25,  // not allowed in the conversation's state
    CM_RESOURCE_FAILURE_NO_RETRY = 26,
    CM_RESOURCE_FAILURE_RETRY = 27,
    CM_UNSUCCESSFUL = 28,
    CM_OPERATION_INCOMPLETE = 35,
    CM_SYSTEM_EVENT = 36,
    CM_VUN_TIMEOUT_RETRY = 10001,  // time-out: repeat the same call or cancel
    CM_CANCEL_REQUEST = 10002,
    CM_VUN_PING_RECEIVED = 10003,
};

// ---- secondary error numbers (VUN-RC); 221..249 and 630..756 are the
// gateway's return codes, 450..499 and 760..785 this library's own.
// 0 (VUN_O_K, shared with NI) means no error.
enum VUN_RC : int {
    CPIC_ERROR = 221,
    CANT_GET_MEMORY = 222,
    NI_READ_FAILED = 223,
    NI_WRITE_FAILED = 224,
    INVALID_REQUEST = 225,
    NOT_YET_CONNECTED = 226,
    GW_WP_DIED = 227,
    SHM_READ_FAILED = 228,
    SHM_WRITE_FAILED = 229,
    CONN_EXCEEDED = 230,
    NO_MORE_WP = 231,
    CANT_START_WORKPROCESS = 232,
    WRONG_COMM_TYPE = 233,
    CONNECT_FAILED = 234,
    GW_TABLE_ERROR = 235,
    GW_CONNECT_FAILED = 236,
    GW_DISCONNECTED = 237,
    WRITE_TO_GW_FAILED = 238,
    READ_FROM_GW_FAILED = 239,
    INVALID_LEN = 240,
    INVALID_ENVIRONMENT = 241,
    GW_TIMEOUT = 242,
    GW_CONNECT_TO_KEMO = 243,
    SYSTEM_DISCONNECTED = 244,
    MEM_OVERFLOW = 245,
    WRONG_APPCHDR_VERSION = 246,
    GW_APPC_SERVER_DOWN = 247,
    TXCOM_TABLE_FAILED = 248,
    GW_TABLE_OVERFLOW = 249,
    C_NO_MEM = 450,
    C_NO_SIDE_INFO = 451,
    C_TP_START = 452,
    C_NO_INIT = 453,
    C_GETLU = 454,
    C_SIGNAL = 455,
    C_TIMEOUT = 456,
    C_ALLC = 457,
    C_SEND = 458,
    C_PREPARE = 459,
    C_FLUSH = 460,
    C_RECEIVE = 461,
    C_NO_ARGUMENT = 462,
    C_GET_ALLOCATE = 463,
    C_DEAL = 464,
    C_TP_END = 465,
    C_MAX_CONV = 466,
    C_SNAOPEN = 467,
    C_SNACTL = 468,
    C_NO_FLUSH = 469,
    C_SNACLSE = 470,
    C_STATE_CHECK = 471,
    C_NO_SIDE_INFO_ENTRY = 472,
    C_NO_CONV = 473,
    C_MANUAL_CANCELD = 474,
    C_AUTO_CANCELD = 475,
    C_NO_PARTNER = 476,
    C_CONFIRM = 477,
    C_CONFIRMED = 478,
    C_NO_HOST_IN_SIDE_INFO = 479,
    C_NO_SERV_IN_SIDE_INFO = 480,
    C_NO_PROT_IN_SIDE_INFO = 481,
    C_NO_LU_IN_SIDE_INFO = 482,
    C_NO_TP_IN_SIDE_INFO = 483,
    C_NO_GATEWAY_CONNECTION = 484,
    C_GETHOSTNAME = 485,
    C_NO_VUN_CMACCP = 486,
    C_NO_PROGRAM_NAME_ARG = 487,
    C_NO_HOST_ARG = 488,
    C_NO_SERV_ARG = 489,
    C_NO_CONVID_ARG = 490,
    C_ILLEGAL_PARAMETER = 491,
    C_LU62CVCT = 492,
    C_LU62ATTACH = 493,
    C_NO_CONV_TABLE = 494,
    C_ILL_CONV_TABLE = 495,
    C_ILL_MOD_VALUES = 496,
    C_NIHOSTTOADDR = 497,
    C_NIADDRTOHOST = 498,
    C_THOST_FAILED = 499,
    INVALID_MODE = 630,
    MAX_NO_OF_GATEWAYS = 631,
    MISSING_LU_SPEC = 632,
    MAX_CPIC_CLIENTS = 633,
    MISSING_TP_SPEC = 634,
    FORK_FAILED = 635,
    BAD_NI_HANDLE = 636,
    REXEC_FAILED = 637,
    TP_START_FAILED = 638,
    NI_DG_SEND_FAILED = 639,
    INTERNAL_ERROR = 640,
    GW_HOST_UNKNOWN = 664,
    GW_SERVICE_UNKNOWN = 665,
    GW_NI_ERROR = 666,
    GW_EXEC_FAILED = 667,
    QARN_RESTARTED = 668,
    SYM_DEST_TOO_LONG = 669,
    NO_MORE_SIDE_INFO_ENTRY = 670,
    KEMO_LOGIN_FAILED = 672,
    IMS_ERROR_PURGING = 673,
    PENDING_TERM_OUTPUT = 674,
    GW_SECURITY_ERROR = 676,
    GW_TIMEOUT_REG_PRGM = 677,
    TP_REGISTERED = 678,
    TP_NOTREGISTERED = 679,
    TP_REG_SECU_ERROR = 720,
    GW_SNC_DISABLED = 721,
    GW_SNC_REQUIRED = 722,
    GW_SNC_NAME_NOT_SET = 723,
    GW_SNC_NAME_NO_DEFAULT = 724,
    GW_SNC_PROT_NOT_SUPP = 725,
    GW_KEMO_NOT_CONNECTED = 726,
    GW_SNC_REQUIRED_FOR_LU_TP = 727,
    CONV_ID_NOT_FOUND = 728,
    GW_SNC_SECURE_PORT = 729,
    GW_SNC_START_EXT_DIS = 730,
    GW_SHUTDOWN = 731,
    GW_REM_PRGM_DISABLED = 732,
    GW_STOLEN_CONVID = 733,
    GW_NET_CONV_ERROR = 734,
    GW_MONITOR_DISABLED = 735,
    GW_DUPLICATE_CVID = 736,
    GW_CONNECT_TIMEOUT = 737,
    GW_REQ_TO_DP_FAILED = 738,
    GW_CLIENT_ALREADY_DISC = 739,
    GW_NO_HOST_IN_ROUTE = 740,
    GW_ROUTE_CONNECT_DIS = 741,
    GW_CONN_IS_FREE = 742,
    GW_CONN_IS_DISC = 743,
    GW_REQBLK_ADM_ERROR = 744,
    GW_BUFINFO_ERROR = 745,
    GW_HDLINFO_ERROR = 746,
    TP_REG_NOREG_ERROR = 747,
    TP_REG_ACCESS_DENIED = 748,
    GW_PARAM_NOT_FOUND = 749,
    GW_PRXY_ACCESS_DENIED = 750,
    GW_ACCEPT_TIMEOUT = 751,
    GW_WRONG_SERVER = 752,
    GW_WRONG_LONG_ROUTE = 753,
    GW_TP_REG_NORULE_ERROR = 754,
    GW_TP_REG_CANCEL_DENIED = 755,
    TP_REG_SECU_ERRORP = 756,
    C_NO_SIDE_INFO_GW = 760,
    C_RECEIVE_WITH_PAR = 761,
    C_NO_SNC_LIB_ARG = 762,
    C_NO_SNC_NAME_ARG = 763,
    C_SNC_INV_HANDLE = 764,
    C_SNC_DISABLED = 765,
    C_SNC_ERROR = 766,
    C_SNC_MODE_ON = 767,
    C_SNC_NOT_AVAILABLE = 768,
    C_ILLEGAL_PARAMETER2 = 769,
    C_AREA_TOO_SMALL = 770,
    C_SNC_INV_STATE = 771,
    C_RETURN_CODES = 772,
    C_REG_STATE_CHECK = 773,
    C_CPICTERR = 774,
    C_NO_SYMDEST = 775,
    C_FUNCTION_NOT_SUPPORTED = 776,
    C_NET_CONV_ERROR = 777,
    C_SIDEINFO_DISABLED = 778,
    C_TIMEOUT_BLOCK = 779,
    C_FAILOVER_ERROR = 780,
    C_PROXY_ERROR = 781,
    C_MPI_ERROR = 782,
    C_MTX_ERROR = 783,
    C_CS_ERROR = 784,
    C_SERVER_CONN_CLOSED_BY_APPL = 785,
};

// ---- conversation states (CpicStateName)
enum : int {
    CPIC_STATE_RESET = 0,
    CPIC_STATE_INIT = 1,
    CPIC_STATE_SEND = 2,
    CPIC_STATE_SEND_PENDING = 3,
    CPIC_STATE_RECEIVE = 4,
    CPIC_STATE_CONFIRM_DEALLOCATE = 5,
};

// ---- send-buffering state of a conversation (STICpicBufferStateText)
enum CPIC_BUFFER_STATE : int {
    CPIC_BUFFER_DISABLED = 0,
    CPIC_BUFFER_EMPTY = 1,
    CPIC_BUFFER_DEACT = 2,
    CPIC_BUFFER_DATA2 = 3,
    CPIC_BUFFER_FLUSH = 4,
    CPIC_BUFFER_DATA = 5,
    CPIC_BUFFER_LISTEN = 6,
    CPIC_BUFFER_LISTEN3 = 7,
};

// The SNC settings of one conversation or registration; the Java bridge fills
// one when SNC is on. Names are zero-terminated.
struct CPIC_SNC_DATA {
    unsigned char version;  // 1
    VUN_UTF16 partnername[257];
    VUN_UTF16 myname[257];
    VUN_UTF16 lib[257];
    unsigned char snc_mode;  // 0 off, 1 on, 2 undecided
    unsigned char snc_qop;
    unsigned char snc_role;  // 2 acceptor, else initiator
};

// ---- release texts
inline constexpr const VUN_UTF16* CPIC_RELEASE = u"753";
inline constexpr const VUN_UTF16* CPIC_BUILD_DATE = u"2024.07.29";
inline constexpr int CPIC_VERSION = 3;

// ======== error numbers and texts
// The description format of a VUN-RC ("" when unknown or for 0 and 1) and its
// detail format ("" when it has none). Constant texts.
const VUN_UTF16* CpicErrDescr(int number);
const VUN_UTF16* CpicErrTxt(int number);
// Names of a CPI-C return code and of a VUN-RC. A named code gives the
// constant name (also copied into buffer); any other its decimal text written
// into buffer, which is returned. The buffer holds 30 units. Without a
// buffer: "" (CPI-C codes) or null (VUN-RC), nothing written.
const VUN_UTF16* VUN_CMGETCPICERRSTR(int code, VUN_UTF16* buffer);
const VUN_UTF16* VUN_CMGETVUNERRSTR(int number, VUN_UTF16* buffer);
// The calling thread's error information as printable text, or "no VUN
// ErrInfo available"; valid until the thread's next call.
const VUN_UTF16* VUN_CMPERR();
const VUN_UTF16* VUN_CMPERRL(int language);
// The fields of the thread's error information: each given text pointer gets
// a pointer into the thread's record, *rc the VUN-RC; CM_OK. Without error
// information: *rc 0, the texts untouched, CM_PRODUCT_SPECIFIC_ERROR.
int VUN_CMGERRL(int language, const VUN_UTF16** component, const VUN_UTF16** version,
                const VUN_UTF16** module, const VUN_UTF16** line, const VUN_UTF16** error, int* rc,
                const VUN_UTF16** detail, const VUN_UTF16** syscall, const VUN_UTF16** err_no,
                const VUN_UTF16** location, const VUN_UTF16** time, const VUN_UTF16** release,
                const VUN_UTF16** errno_text, const VUN_UTF16** counter);
int VUN_CMGERR(const VUN_UTF16** component, const VUN_UTF16** version, const VUN_UTF16** module,
               const VUN_UTF16** line, const VUN_UTF16** error, int* rc, const VUN_UTF16** detail,
               const VUN_UTF16** syscall, const VUN_UTF16** err_no, const VUN_UTF16** location,
               const VUN_UTF16** time, const VUN_UTF16** release, const VUN_UTF16** errno_text,
               const VUN_UTF16** counter);
int VUN_ICMGERRL(int language, const VUN_UTF16** component, const VUN_UTF16** version,
                 const VUN_UTF16** module, const VUN_UTF16** line, const VUN_UTF16** error, int* rc,
                 const VUN_UTF16** detail, const VUN_UTF16** syscall, const VUN_UTF16** err_no,
                 const VUN_UTF16** location, const VUN_UTF16** time, const VUN_UTF16** release,
                 const VUN_UTF16** errno_text, const VUN_UTF16** counter);
// The thread's VUN-RC into *rc: CM_OK, or 0 and CM_PRODUCT_SPECIFIC_ERROR.
int VUN_CMERRNO(int* rc);
int VUN_CMRSTERRNO();  // does nothing; 0
// A free-text error record a partner sent as data: 0xC6 0xD9 0xC5 0xC5, eight
// more header bytes, then EBCDIC text. Returns the text after its leading
// blanks in a per-thread buffer (not terminated) with *length its units, at
// most 256; null without buffer or length, for a record of 12 bytes or less
// or another eyecatcher, *length then left as it was.
const VUN_UTF16* VUN_CMCERR(const unsigned char* buffer, int* length);
inline constexpr int CPIC_CERR_MAX_UNITS = 256;

// ======== name tables
// Only the low byte of code counts. A named code is copied into buffer (left
// empty when it does not fit buffer_len), an unnamed one written as "%d".
// Null without a buffer.
const VUN_UTF16* CpicFuncName(int code, VUN_UTF16* buffer, int buffer_len);
// "RESET" .. "CONFIRM DEALLOCATE", else "unknown state %d" in a per-thread buffer.
const VUN_UTF16* CpicStateName(int state);
// A named value gives its constant name (also copied into buffer), any other
// its decimal text in buffer; null and nothing written without a buffer. The
// buffer holds 28 units.
const VUN_UTF16* VUN_CMGETSTATUSSTR(int value, VUN_UTF16* buffer);
const VUN_UTF16* VUN_CMGETDATARCVSTR(int value, VUN_UTF16* buffer);
const VUN_UTF16* VUN_CMGETRTSSTR(int value, VUN_UTF16* buffer);
const VUN_UTF16* VUN_CMGETCANCELTYPESTR(int value, VUN_UTF16* buffer);
// "BUFFER_DISABLED" .. "BUFFER_LISTEN3" copied into buffer (at most size
// units) and returned as constant; other values as "%d" in buffer; "" for a
// null buffer.
const VUN_UTF16* STICpicBufferStateText(int state, VUN_UTF16* buffer, int size);

// ======== process frame
// Attach, once per process (later calls return 1 at once): takes the own
// program name from /proc when argv is null, starts the thread library and the
// trace, sets the process defaults. 1, or 0 when a start failed. Detach
// releases the thread's records, NI, the error-information key, the engine's
// globals and the trace key; always 1.
int VUN_CPIC_PROCESS_ATTACH(VUN_UTF16** argv);
int VUN_CPIC_THREAD_ATTACH();
int VUN_CPIC_PROCESS_DETACH();
int VUN_CPIC_THREAD_DETACH();
// Stores the argument list (the caller keeps it alive) and starts the trace;
// 0, or 28 when the trace library cannot start.
int VUN_CMACCP(VUN_UTF16** argv);
int VUN_CMINIT(void* a, void* b, void* c, unsigned short d);
// The text after key in the first argument (entry 1 on) that starts with it;
// else argument number index (1 on) when the list has it; else null.
const VUN_UTF16* StSearchPar(const VUN_UTF16* key, int index);
// The bare program name inside *path (cut in place at its extension and
// version suffix); null for a null pointer or string.
VUN_UTF16* CMGetDest(VUN_UTF16** path);
// Process defaults for later conversations: gateway service (at most 19
// units), host (at most 2047), protocol 'C', 'E', 'F', 'I' or 'R' (blank:
// none); null or empty leaves a value as it is. 0, or 19 with 769 or 233.
int VUN_STINIT(VUN_UTF16** argv, const VUN_UTF16* gwhost, const VUN_UTF16* gwserv, VUN_UTF16 protocol);
bool STICheckProtocol(VUN_UTF16 ch);
// Number of conversation slots, 1..1023999. The table never shrinks and
// grows only while no conversation is open (25 otherwise); starts the globals
// when they have not started. 0, 19, 20, 25, 26, 27 or 28.
int VUN_CMMAXCONV(int n);

// Allows (non-zero low byte) or forbids the side-information file for the
// process; 0.
int VUN_CMUSESIDEINFO(int use, int* rc);

// ======== CPI-C trace file
// One process-wide CPI-C trace ("CPICTRC<pid>" in CPIC_TRACE_DIR, or a
// caller's name) that is also the process trace while open; levels 0 off,
// 1 errors, 2 normal, 3 full (level 3 writes conversation data, which can
// carry logon data). Files are created 0600 and never through a symlink; a
// file that cannot be created, or a path of 1024 units or more, leaves the
// trace on standard error.
//
// VUN_CMTRACE: level 0 closes the trace (0, also when none is open); 1..3
// with a name opens that file, without one changes the level (20 when no file
// is open); other levels 20.
int VUN_CMTRACE(int level, const VUN_UTF16* name);
// Closes the trace and sets every level to 0; 19 without a caller text.
int VUN_CMCLOSETRACEFILE(const VUN_UTF16* caller);
// 20 when no file is open, 19 outside 0..3; 0 closes the file.
int VUN_CMCHANGETRACELEVEL(int level);
// Switches to the named file; the same name moves the full file to NAME.old.
// 19 without a name, 20 when no file is open, 28 when none can be opened.
int VUN_CMCHANGETRACEFILE(const VUN_UTF16* name);
// *level; 20 (and 0 stored) before the trace was set up, 19 for null.
int VUN_CMGETTRACE(int* level);
int VUN_CMGETTRACEPTR(FILE** stream);
// Makes the caller's open stream the trace at level (clamped to 0..3); 19 for null.
int VUN_CMSETTRACEPTR(FILE* stream, const VUN_UTF16* name, int level);
// Moves the file to ".old" and starts a fresh one each time it passes mb
// MiB (1..2047, else 19). Installed while a file is open; standard error as
// the trace is never moved, and other streams past the limit move nothing.
int VUN_CMSetTraceFileSize(int mb);
// Keeps the automatic set-up from opening a file; 0.
int CMDontInitTrace();

// ======== wire field copies
// UTF-16 to a UTF-8 wire field and back. With either flag the text ends at a
// NUL (and at a blank with stop_at_blank) within src_len; with zero_terminate
// one place is kept for the terminator. The field is never blank-padded.
// Results: 0 complete, 32 destination full (text cut), 512 input ends inside
// a character, 2048 invalid input; *written only on 0 and 32 (the NUL counted
// in bytes, not in units; a last zero unit without terminator not counted).
int StCpyUcToNet(unsigned char* dst, int* written, int dst_size, const VUN_UTF16* src, int src_len,
                 unsigned char zero_terminate, unsigned char stop_at_blank);
int StCpyNetToUc(VUN_UTF16* dst, int* written, int dst_size, const unsigned char* src, int src_len,
                 unsigned char zero_terminate, unsigned char stop_at_blank);
// The field as UTF-16 in the calling thread's ring of ten buffers (valid for
// nine further calls on the thread), "" on failure; terminated only with
// zero_terminate.
const VUN_UTF16* StConvNetToUc(const unsigned char* src, int len, unsigned char zero_terminate,
                               unsigned char stop_at_blank);

// ======== EBCDIC, logon record, conversion tables, versions
// in_len bytes of UTF-16 to as many EBCDIC bytes (units above 255 as '#'),
// and in_len EBCDIC bytes to UTF-16; 0, or 19 for a missing or negative argument.
int VUN_CMCNVO_UC(const VUN_UTF16* in, const int* in_len, unsigned char* out, int* out_len, int* rc);
int VUN_CMCNVI_UC(const unsigned char* in, const int* in_len, VUN_UTF16* out, int* out_len, int* rc);
int VUN_CMREPCHAR_UC(VUN_UTF16 ch, int* rc);
// Conversion tables are no longer supported: 20 with VUN-RC 776.
int STCNVO(void* a, void* b, int* rc);
int STCNVI(void* a, void* b, int* rc);
int VUN_CMLOADCONVTAB(void* a, int* rc);
int VUN_CMMODCONVTAB(void* a, void* b, void* c, int* rc);
// The 75-byte EBCDIC logon record, built into buffer (length 75 or more) or,
// without one, into a per-thread buffer valid until the thread's next logon
// call. *length becomes 75. VUN_CMLOGON upper-cases every text,
// VUN_CMLOGON2 only texts 1 and 2. Null with 20 and VUN-RC 450 when no room
// can be had, with 19 when an argument is missing.
inline constexpr int CPIC_LOGON_RECORD_LEN = 75;
unsigned char* VUN_CMLOGON(unsigned char* buffer, int* length, const VUN_UTF16* t1, const VUN_UTF16* t2,
                           VUN_UTF16 c1, const VUN_UTF16* t3, const VUN_UTF16* t4, const VUN_UTF16* t5,
                           VUN_UTF16 c2, const VUN_UTF16* t6, const VUN_UTF16* t7, int* rc);
unsigned char* VUN_CMLOGON2(unsigned char* buffer, int* length, const VUN_UTF16* t1, const VUN_UTF16* t2,
                            VUN_UTF16 c1, const VUN_UTF16* t3, const VUN_UTF16* t4, const VUN_UTF16* t5,
                            VUN_UTF16 c2, const VUN_UTF16* t6, const VUN_UTF16* t7, int* rc);
// 3; prints the build text on standard output when GET_FULL_VERSION starts
// with a non-zero number.
int VUN_CMGETVERSION();
// "753.2024.07.29" and "753", cut to buffer_len (terminated); 24 without room.
int VUN_CMBUILDVERSION(VUN_UTF16* buffer, int buffer_len);
int VUN_CMGETRELEASE(VUN_UTF16* buffer, int buffer_len);
// 0; 20 for a null pointer, 19 for a negative time-out. Stores nothing.
int CMSetTimeout(const int* timeout);
// Copies up to count units, stopping at a blank or NUL, and terminates.
void StrCopy(VUN_UTF16* dst, const VUN_UTF16* src, unsigned short count);
// Frees the thread's logon buffer (null: the calling thread's); -1 when the
// key was never made. CpicTrcProcExit deletes the key.
int CpicTrcFree(void* buffer);
void CpicTrcProcExit();
