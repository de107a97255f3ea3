/*
 * Maps SNC error codes to a symbolic name and a description, and records a bare code as the
 * thread's error. Both lookups share one linear search through a table that ends in a terminator
 * row, so an unknown code still yields a valid row. The order of the rows matters, because a code
 * listed twice is answered by its first row.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process/errinfo.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

// Searched from the top: the first -41 row wins, the terminator row (1) ends
// every search.
const SNC_ERR_ROW sncerr_list[] = {
    {-1, "SNCERR_INIT", "Resource problem or gssapi library invalid/missing"},
    {-2, "SNCERR_NO_SEC", "BUG: SNC not active -- the app mustn't call this routine"},
    {-3, "SNCERR_NO_RESOURCE", "Resource shortage -- memory allocation failed"},
    {-4, "SNCERR_GSSAPI", "An operation failed at the GSS-API level"},
    {-5, "SNCERR_QOP_UNAVAIL", "Installed product lacks requested protection level"},
    {-6, "SNCERR_AUTH_FAILED", "Authentication of the peer failed"},
    {-41, "SNCERR_AUTH_MISMATCH", "Authenticated user differs from expected peer (ACLentry)"},
    {-7, "SNCERR_FUNC_ARGS", "(bug) Invalid arguments supplied for SNC-API call"},
    {-8, "SNCERR_NI", "NI layer returned an error"},
    {-9, "SNCERR_INTERNAL", "(bug) SNC-layer is confused."},
    {-11, "SNCERR_DEAD", "The SNC session is dead and can't be used any more"},
    {-12, "SNCERR_INVALID_FRAME", "Received data is not a valid SNC frame"},
    {-13, "SNCERR_CONTEXT_EXPIRED", "The security context has expired"},
    {-14, "SNCERR_TRY_LATER", "(bug) information not yet available -- must be handled gracefully"},
    {-15, "SNCERR_NOT_AVAIL", "(bug) The requested service/info is not available"},
    {-16, "SNCERR_WRONG_FRAME", "Received an SNC frame that doesn't fit the session state"},
    {-17, "SNCERR_NAME_TOO_LONG", "The supplied name is too long"},
    {-18, "SNCERR_INVALID_NAME", "The supplied name is invalid"},
    {-19, "SNCERR_INVALID_NAMETYPE", "The supplied name type is invalid"},
    {-20, "SNCERR_SESSION_ACTIVE", "(bug) Invalid operation for an active session was requested"},
    {-21, "SNCERR_MISSING_FEATURE", "The security product lacks a required feature"},
    {-22, "SNCERR_BUFFER_TOO_SMALL", "(bug) The requested information exceeds the buffer size"},
    {-23, "SNCERR_INIT_FIRST", "(bug) SncInit() has to be called first!"},
    {-24, "SNCERR_WRONG_TRANSPORT", "(bug) A session handle is used with inappropriate API calls"},
    {-25, "SNCERR_BAD_SNC_HDL", "(bug) Bad/invalid session handle passed to SNC-call"},
    {-26, "SNCERR_SHLIBS_UNSUP", "Shared libraries are not supported on this platform"},
    {-27, "SNCERR_INSECURE", "The peer requested less protection than allowed"},
    {-28, "SNCERR_OVERSECURE", "The peer requested more protection than available"},
    {-29, "SNCERR_SHUTDOWN_MSG", "The peer ended the session with a message"},
    {-30, "SNCERR_SHUTDOWN", "The peer ended the session"},
    {-31, "SNCERR_REFRESH_WRONG_CRED", "The refresh of the security context used other credentials"},
    {-32, "SNCERR_UNKNOWN_PARAM", "(bug) The specified parameter type is unknown/undefined"},
    {-33, "SNCERR_PARAM_DENIED", "(bug) A parameter can't be set/changed in current state"},
    {-34, "SNCERR_BAD_QOP_VALUE", "(bug) An invalid QOP value was requested"},
    {-35, "SNCERR_BAD_NT_PREFIX", "The name type prefix of the name is invalid"},
    {-36, "SNCERR_BAD_MECH_PREFIX", "The mechanism prefix of the name is invalid"},
    {-37, "SNCERR_PLAUSI", "A plausibility check failed"},
    {-38, "SNCERR_UNKNOWN_MECH", "The security mechanism is unknown or not loaded"},
    {-39, "SNCERR_STRANGE_GSSAPI", "The GSS-API library behaved unexpectedly"},
    {-40, "SNCERR_WRONG_TARGET", "The peer is not the expected target"},
    {-41, "SNCERR_AUTH_MISMATCH", "The authenticated user doesn't match the given AclEntry"},
    {-42, "SNCERR_EXPNAME_UNSUPP", "The mechanism does not support exported names"},
    {-43, "SNCERR_UNICODE_MISSING", "This function is not implementted for the VUN UNICODE environment"},
    {-44, "SNCERR_UNICODE_CONVERSION", "A text could not be converted between Unicode and 8-bit"},
    {-46, "SNCERR_THREAD_MALFUNCT", "The SNC Mutex could not be initialized"},
    {-47, "SNCERR_MUTEX_LOCKED", "The (global) SNC Mutex is currently locked"},
    {-48, "SNCERR_MUTEX_ERROR", "ThrMtxTryLock(snc_global_mtx) failed unexpectedly"},
    {-49, "SNCERR_INCOMPAT_MECH", "The peer uses an incompatible security mechanism"},
    {0, "VUN_O_K", ""},
    {1, "Unknown error", ""},
};

// Stops the build when a row is added or lost without this count being changed. It covers the 48
// error rows, the row for 0 and the terminator.
static_assert(sizeof sncerr_list / sizeof sncerr_list[0] == 50);

namespace {

// Never returns null. For a code without a row, such as -10, the search stops at the terminator,
// and the caller can tell by comparing the row's code with its own.
const SNC_ERR_ROW* FindRow(int code) {
    const SNC_ERR_ROW* row = sncerr_list;
    while (row->code != code && row->code != 1) ++row;
    return row;
}

}  // namespace

const char* SncErrorName(int code) {
    const SNC_ERR_ROW* row = FindRow(code);
    // A hit returns static text, and for -41 that is the row near the top. Code 1 matches the
    // terminator itself and gives "Unknown error" without a number.
    if (row->code == code) return row->name;
    // Per thread: one process-wide buffer would be torn by two threads.
    thread_local char unknown[64];
    // For -10 this gives "Unknown errorcode -10". The text stays valid until the same thread asks
    // for another unknown code, so a caller that keeps it longer must copy it.
    std::snprintf(unknown, sizeof unknown, "Unknown errorcode %d", code);
    return unknown;
}

// An unknown code gives the terminator's empty text, the same as for 0, so an empty description
// alone does not mean success.
const char* SncErrorDescription(int code) { return FindRow(code)->description; }

void SncErrSet(int code) {
    SncGlobalLock lock;
    // If the thread already holds this code, the existing entry is kept. Setting it again would
    // replace it with one that has no module, line or text, because the call below passes none.
    if (SncIThreadHoldsCode(code)) return;
    // Runs with the global lock held from the test above, so the check and the recording form one
    // step for other users of that lock.
    SncPErrSet(nullptr, 0, nullptr, code, nullptr, nullptr, nullptr);
}
