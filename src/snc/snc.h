// SNC: the security layer that protects CPI-C conversations with a GSS-API
// library loaded at run time. Calls take 8-bit text, read as ISO 8859-1, and
// return 0 (VUN_O_K) or a negative SNCERR_* code.
#pragma once

#include <cstddef>
#include <cstdio>

#include "runtime/u16types.h"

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

// ---- sessions (one per protected conversation). Levels: 1 authentication
// only, 2 integrity, 3 privacy; 7, 8 and 9 ask for the configured minimum,
// default and maximum.
int SncSessionInit(SNC_HDL* handle);
// Ends the session in any state and sets *handle to null.
int SncSessionDone(SNC_HDL* handle);
// A null handle sets or reads the process defaults.
int SncSetQOP(SNC_HDL handle, int min, int max, int use);
int SncGetQOP(SNC_HDL handle, int* min, int* max, int* use, int* last_in);
// 1 when the established session (null: the process default) offers the
// level, else 0.
unsigned char SncQueryProtection(SNC_HDL handle, int qop);
// Choosing the side, once per session. The size hint is the largest block
// the caller expects to protect (0: 3500).
int SncSessionAcceptor(SNC_HDL handle, int size_hint);
int SncSessionAcceptFrom(SNC_HDL handle, int size_hint, const char* from_name);
int SncSessionAcceptFromAK(SNC_HDL handle, int size_hint, const unsigned char* key, size_t key_len);
int SncSessionInitiator(SNC_HDL handle, int auth_type, int size_hint, const char* target);
int SncSessionInitiatorAK(SNC_HDL handle, int auth_type, int size_hint, const unsigned char* key,
                          size_t key_len);
int SncGetAdapterName(SNC_HDL handle, unsigned int slot, char* buffer, size_t size);
int SncGetPeerAdapterName(SNC_HDL handle, char* buffer, size_t size);
// Protects outgoing data. While the context is being set up the data is not
// taken (*done 0) and *out is a handshake frame to send; afterwards *out is
// the protected frame. *out lives until the next call on the session.
int SncProcessOutput(SNC_HDL handle, const void* in, int in_len, unsigned char* done, void** out,
                     int* out_len);
// Reads received frames: *out is application data, *back a frame to send
// back to the peer. Both live until the next call on the session.
int SncProcessInput(SNC_HDL handle, const void* in, int in_len, void** out, int* out_len, void** back,
                    int* back_len);

// ---- names: printable ("p:alice@SNC.TEST") and ACL keys. Pointer results
// live in the session, or for the conversions in the calling thread until its
// next conversion of the same kind.
int SncSetMyName(SNC_HDL handle, const char* name);
int SncSetMyAclKey(SNC_HDL handle, const unsigned char* key, size_t key_len);
int SncGetIdentity(SNC_HDL handle, char* buffer, size_t size, int role, unsigned char check, long* lifetime);
int SncGetMyName(SNC_HDL handle, const char** name);
int SncGetMyName_r(SNC_HDL handle, char* buffer, size_t size);
int SncGetMyAclKey(SNC_HDL handle, const unsigned char** key, int* key_len);
int SncGetMyAclKey_r(SNC_HDL handle, unsigned char* buffer, size_t size, size_t* length);
int SncGetPeerName(SNC_HDL handle, const char** name);
int SncGetPeerAclKey(SNC_HDL handle, const unsigned char** key, int* key_len);
int SncAclKeyToName(const unsigned char* key, size_t key_len, const char** name);
int SncAclKeyToName_r(const unsigned char* key, size_t key_len, char* buffer, size_t size);
int SncNameToAclKey(const char* name, const unsigned char** key, int* key_len);
int SncNameToAclKey_r(const char* name, unsigned char* buffer, size_t size, size_t* length);

// ---- context export and import, refresh, frame detection, parameters

// Parameter types of SncSetParam, SncGetParam and SncGetSessionParam.
enum : int {
    SNC_PARAM_LIBNAME = 1,          // GSS-API library of slot 0 (session: its slot)
    SNC_PARAM_MECH_1 = 2,           // short mechanism name and id of slot 0
    SNC_PARAM_SESSION_MECH = 3,     // the same of the session's adapter
    SNC_PARAM_CRYPTO_FAMILY = 4,    // the session adapter's library family flag
    SNC_PARAM_CHECK_SUPPORTED = 5,  // the session adapter supports the identity check
    SNC_PARAM_MECH_2 = 6,
    SNC_PARAM_MECH_3 = 7,
    SNC_PARAM_LIBNAME_1 = 8,
    SNC_PARAM_LIBNAME_2 = 9,
    SNC_PARAM_LIBNAME_3 = 10,
};

// Turns an established session into one block and ends it (*handle null).
// *fix 1: the block can only be imported in this process. The pointer form's
// block lives in the calling thread until its next export; the copy form
// needs at least 28000 bytes.
int SncExportContext(SNC_HDL* handle, const unsigned char** block, int* length, unsigned char* fix);
int SncExportContext_r(SNC_HDL* handle, unsigned char* buffer, size_t size, size_t* length,
                       unsigned char* fix);
int SncImportContext(const unsigned char* block, size_t length, SNC_HDL* handle);
int SncQueryFixProcess(SNC_HDL handle, unsigned char* fix);
// The next frame the session sends starts a refresh of its context.
int SncRefreshContext(SNC_HDL handle);
// 1 when the bytes begin an SNC frame (more than the 8-byte eye-catcher).
unsigned char SncDetectFrame(const void* pointer, size_t length);
// Library names (types 1, 8-10) only before SncInit (-33 after).
int SncSetParam(int type, const char* value);
int SncGetParam(int type, const char** text, int* number);
int SncGetSessionParam(SNC_HDL handle, int type, const char** text, int* number);

// ---- UTF-16 twins. Names going in hold at most 255 units, each at most
// U+00FF. Pointer results live with the name record they come from; the
// static forms return a buffer of the calling thread.
int SncInitU(int program_type, const VUN_UTF16* ini_file, unsigned char* sec_avail, void* unused);
int SncSetParamU(int type, const VUN_UTF16* value, int unused);
int SncGetParamU(int type, const VUN_UTF16** text, int* number);
int SncGetSessionParamU(SNC_HDL handle, int type, const VUN_UTF16** text, int* number);
int SncSetMyNameU(SNC_HDL handle, const VUN_UTF16* name);
int SncSessionAcceptFromU(SNC_HDL handle, int size_hint, const VUN_UTF16* from_name);
int SncSessionInitiatorU(SNC_HDL handle, int auth_type, int size_hint, const VUN_UTF16* target);
int SncNameToAclKeyU(const VUN_UTF16* name, const unsigned char** key, int* key_len);
int SncNameToAclKeyU_r(const VUN_UTF16* name, unsigned char* buffer, int size, int* length);
int SncGetPeerNameU(SNC_HDL handle, const VUN_UTF16** name);
int SncGetMyNameU(SNC_HDL handle, const VUN_UTF16** name);
int SncAclKeyToNameU(const unsigned char* key, int key_len, const VUN_UTF16** name);
int SncAclKeyToNameU_r(const unsigned char* key, int key_len, VUN_UTF16* buffer, int capacity);
int SncGetMyNameU_r(SNC_HDL handle, VUN_UTF16* buffer, int capacity);
int SncGetIdentityU(SNC_HDL handle, VUN_UTF16* buffer, int capacity, int role, unsigned char check,
                    long* lifetime);
int SncGetAdapterNameU(SNC_HDL handle, unsigned int slot, VUN_UTF16* buffer, int capacity);
int SncGetPeerAdapterNameU(SNC_HDL handle, VUN_UTF16* buffer, int capacity);
VUN_UTF16* SncErrorNameU_r(int code, VUN_UTF16* buffer, int capacity);
VUN_UTF16* SncErrorDescriptionU_r(int code, VUN_UTF16* buffer, int capacity);
const VUN_UTF16* SncErrorNameU(int code);
const VUN_UTF16* SncErrorDescriptionU(int code);
int SncGetErrorTextU(SNC_HDL handle, int number, VUN_UTF16* buffer, int capacity);

// SNC_ERROR_INFO with UTF-16 texts.
struct SNC_ERROR_INFO_U {
    const VUN_UTF16* name;
    const VUN_UTF16* function;
    const VUN_UTF16* file;
    const VUN_UTF16* description;
    const VUN_UTF16* message;
    const VUN_UTF16* gss_call;
    const VUN_UTF16* major_text;
    const VUN_UTF16* minor_text;
    const VUN_UTF16* detail;
    unsigned int line;
    int rc;
};
int SncErrorInformationU(SNC_HDL handle, int rc, SNC_ERROR_INFO_U* info);
int SncSetTraceFileU(FILE* stream);
