// SNC: the security layer that protects CPI-C conversations with a GSS-API
// library loaded at run time. Calls take 8-bit text, read as ISO 8859-1, and
// return 0 (VUN_O_K) or a negative SNCERR_* code.
#pragma once

#include <cstdio>

// ---- return codes (0 is VUN_O_K, shared with NI)
enum : int {
    SNCERR_INIT = -1,
    SNCERR_NO_SEC = -2,
    SNCERR_NO_RESOURCE = -3,
    SNCERR_GSSAPI = -4,
    SNCERR_QOP_UNAVAIL = -5,
    SNCERR_AUTH_FAILED = -6,
    SNCERR_FUNC_ARGS = -7,
    SNCERR_NI = -8,
    SNCERR_INTERNAL = -9,
    SNCERR_DEAD = -11,
    SNCERR_INVALID_FRAME = -12,
    SNCERR_CONTEXT_EXPIRED = -13,
    SNCERR_TRY_LATER = -14,
    SNCERR_NOT_AVAIL = -15,
    SNCERR_WRONG_FRAME = -16,
    SNCERR_NAME_TOO_LONG = -17,
    SNCERR_INVALID_NAME = -18,
    SNCERR_INVALID_NAMETYPE = -19,
    SNCERR_SESSION_ACTIVE = -20,
    SNCERR_MISSING_FEATURE = -21,
    SNCERR_BUFFER_TOO_SMALL = -22,
    SNCERR_INIT_FIRST = -23,
    SNCERR_WRONG_TRANSPORT = -24,
    SNCERR_BAD_SNC_HDL = -25,
    SNCERR_SHLIBS_UNSUP = -26,
    SNCERR_INSECURE = -27,
    SNCERR_OVERSECURE = -28,
    SNCERR_SHUTDOWN_MSG = -29,
    SNCERR_SHUTDOWN = -30,
    SNCERR_REFRESH_WRONG_CRED = -31,
    SNCERR_UNKNOWN_PARAM = -32,
    SNCERR_PARAM_DENIED = -33,
    SNCERR_BAD_QOP_VALUE = -34,
    SNCERR_BAD_NT_PREFIX = -35,
    SNCERR_BAD_MECH_PREFIX = -36,
    SNCERR_PLAUSI = -37,
    SNCERR_UNKNOWN_MECH = -38,
    SNCERR_STRANGE_GSSAPI = -39,
    SNCERR_WRONG_TARGET = -40,
    SNCERR_AUTH_MISMATCH = -41,
    SNCERR_EXPNAME_UNSUPP = -42,
    SNCERR_UNICODE_MISSING = -43,
    SNCERR_UNICODE_CONVERSION = -44,
    SNCERR_THREAD_MALFUNCT = -46,
    SNCERR_MUTEX_LOCKED = -47,
    SNCERR_MUTEX_ERROR = -48,
    SNCERR_INCOMPAT_MECH = -49,
};

// ---- code texts (no trace, no lock, any thread)

// The code's name, never null. 1 gives "Unknown error"; a code without a name
// gives "Unknown errorcode <code>" in a buffer of the calling thread, valid
// until that thread names the next unknown code.
const char* SncErrorName(int code);

// The code's one-sentence description; "" for 0 and for unknown codes. A
// constant text.
const char* SncErrorDescription(int code);

// ---- handles and process-wide calls

// A session: the SNC layer's descriptor behind an opaque pointer.
using SNC_HDL = void*;

// Records `code` in the calling thread's error information for the CPI-C
// library: component "SNC (Secure Network Communication)", the code's name as
// text and its description as detail. Does nothing when the thread's record
// is already an SNC record of this code (the failing call wrote it, with more
// detail). Takes the global SNC mutex when it exists.
void SncErrSet(int code);

// Hands SNC the stream its trace lines go to (null: the process default).
// Works before SncInit and takes no SNC lock, so a caller may hold the trace
// lock. Returns 0.
int SncSetTraceFile(FILE* stream);

// Probes the global SNC mutex without waiting and without trace: -23 before
// SncInit, -2 without security, -25 for a non-null handle that is no session;
// 0 when the mutex is free (or not created), -47 when another thread holds
// it, -48 when the probe itself fails.
int SncQueryMutex(SNC_HDL handle);

// Details of a session's last error. The texts belong to SNC: they live in
// the session's error record or in constant tables and stay valid until the
// session's next failing call or its end.
struct SNC_ERROR_INFO {
    const char* name;         // SncErrorName of the code
    const char* function;     // SNC function that failed; "?" when unknown
    const char* file;         // its source file; "?" when unknown
    const char* description;  // SncErrorDescription of the code
    const char* message;      // "" when none
    const char* gss_call;     // failing GSS-API call; "" when none
    const char* major_text;   // "GSS-API(maj): ..."; "" when none
    const char* minor_text;   // "GSS-API(min): ..."; "" when none
    const char* detail;       // text detail; "" when binary or absent
    unsigned int line;
    int rc;
};
static_assert(sizeof(SNC_ERROR_INFO) == 80);

// Fills *info from the last error of the session (null: the process's own
// default session) when it has the code `rc`; the record is zeroed first.
// Returns 0; -15 when the last error has another code; -7, -23, -2 or -25.
int SncErrorInformation(SNC_HDL handle, int rc, SNC_ERROR_INFO* info);

// Copies the major (number 0) or minor (1) GSS-API status text of the
// session's last error into buffer, cut to buffer_len with the last byte 0.
// 1 when a text was copied, else 0; without error record the buffer stays
// untouched.
int SncGetErrorText(SNC_HDL handle, int number, char* buffer, unsigned int buffer_len);

// ---- start and stop

// Starts SNC once per process for a program type 0-9 (0 accepting side and
// name conversion, 9 initiating side): reads the configuration, loads the
// GSS-API libraries and, where the type asks, checks the own identity's
// credentials. *sec_avail tells whether SNC can be used. A later call returns
// the first call's result at once (waiting while it runs).
int SncInit(int program_type, const char* ini_file, unsigned char* sec_avail, void* unused);
// Ends SNC: unloads the libraries and frees what the start made.
void SncDone();
// Probes the cryptographic library named by VUNCRYPTOLIB with an identity,
// without starting SNC: 0, or a negative check code.
int SncCheck(const char16_t* identity);
