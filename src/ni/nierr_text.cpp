// NI code names and message texts.
#include <iterator>

#include "ni/nicodes.h"
#include "ni/nitext.h"
#include "process/dptrc.h"

// Holds the NI message texts and one table that ties each listed code to its name and text.
// NiIErrorName, NiIErrorText and NiIIsKnownCode all go through the same linear search, and the
// first two fall back to a traced placeholder, so they do not return null. The text constants are
// also used directly by the error mapping, which asks NiITextTakesArg whether a text wants a
// filling. All strings are static, so callers can keep the pointers and must not free them.
const VUN_UTF16 NI_COMPNAME_STR[] = u"NI (network interface)";
const VUN_UTF16 NI_ERROR_STR[] = u"*** ERROR ***";
const VUN_UTF16 NI_EINTERN_STR[] = u"internal error";
// A text is used as a format. Adding or removing a %s changes which arguments the code that
// reports it has to pass, so check those places together with the text.
const VUN_UTF16 NI_EHOST_UNKNOWN_STR[] = u"hostname '%s' unknown";
const VUN_UTF16 NI_ESERV_UNKNOWN_STR[] = u"service '%s' unknown";
const VUN_UTF16 NI_ESERV_USED_STR[] = u"service '%s' in use";
const VUN_UTF16 NI_ETIMEOUT_STR[] = u"timeout occured";
const VUN_UTF16 NI_ECONN_BROKEN_STR[] = u"connection to partner '%s' broken";
// Shared by NIETOO_SMALL, NIEINVAL and NIEPING in the table, so a change of wording shows up for
// all three.
const VUN_UTF16 NI_EINVAL_STR[] = u"internal error\n(this retcode should be handled by caller of NI-layer)";
const VUN_UTF16 NI_ECONN_REFUSED_STR[] = u"partner '%s' not reached";
const VUN_UTF16 NI_ECONN_PENDING_STR[] = u"timeout while pending for route completion";
const VUN_UTF16 NI_EVERSION_STR[] = u"invalid client version";
const VUN_UTF16 NI_ENOFREEPORT_STR[] = u"no free connect port found within range";
const VUN_UTF16 NI_EMYHOST_VERIFY_STR[] = u"verify own hostname '%s' failed";

namespace {

struct CodeEntry {
    int code;
    const VUN_UTF16* name;
    const VUN_UTF16* text;  // null: the code has no text
};

const VUN_UTF16 kSncFailure[] = u"SNC processing failed:\n%s";

// The order matters only for equal codes, where the first entry wins. A new code needs an entry
// here before NiIIsKnownCode accepts it. A null text is allowed and makes NiIErrorText answer as
// for an unknown code, while the name is still found. Some route texts hold several %s, for
// instance four in NIEROUT_PERM_DENIED, so one filling is not enough for them.
const CodeEntry kCodes[] = {
    {VUN_O_K, u"VUN_O_K", nullptr},
    {NIEINTERN, u"NIEINTERN", NI_EINTERN_STR},
    {NIEHOST_UNKNOWN, u"NIEHOST_UNKNOWN", NI_EHOST_UNKNOWN_STR},
    {NIESERV_UNKNOWN, u"NIESERV_UNKNOWN", NI_ESERV_UNKNOWN_STR},
    {NIESERV_USED, u"NIESERV_USED", NI_ESERV_USED_STR},
    {NIETIMEOUT, u"NIETIMEOUT", NI_ETIMEOUT_STR},
    {NIECONN_BROKEN, u"NIECONN_BROKEN", NI_ECONN_BROKEN_STR},
    {NIETOO_SMALL, u"NIETOO_SMALL", NI_EINVAL_STR},
    {NIEINVAL, u"NIEINVAL", NI_EINVAL_STR},
    {NIECONN_REFUSED, u"NIECONN_REFUSED", NI_ECONN_REFUSED_STR},
    {NIEPING, u"NIEPING", NI_EINVAL_STR},
    {NIECONN_PENDING, u"NIECONN_PENDING", NI_ECONN_PENDING_STR},
    {NIEVERSION, u"NIEVERSION", NI_EVERSION_STR},
    {NIENOFREEPORT, u"NIENOFREEPORT", NI_ENOFREEPORT_STR},
    {NIEMYHOST_VERIFY, u"NIEMYHOST_VERIFY", NI_EMYHOST_VERIFY_STR},
    {NIESNC_FAILURE, u"NIESNC_FAILURE", kSncFailure},
    {NIEOPCODE, u"NIEOPCODE", u"Opcode received"},
    {NIEQUE_FULL, u"NIEQUE_FULL", u"Queue overflow"},
    {NIETOO_BIG, u"NIETOO_BIG", u"Network packet too big"},
    {NIEACCEPT, u"NIEACCEPT", u"Accepted handle pending"},
    {NIEPASSED, u"NIEPASSED", u"Handle passed to other process"},
    {NIENO_ANSWER, u"NIENO_ANSWER", nullptr},
    {NIECALL, u"NIECALL", u"Unexpected function call"},
    {NIEACLDENY, u"NIEACLDENY", nullptr},
    {NIEACLLOAD, u"NIEACLLOAD", nullptr},
    {NIESSL_ERROR, u"NIESSL_ERROR", nullptr},
    {NIESSL_CONN_CLOSED, u"NIESSL_CONN_CLOSED", nullptr},
    {NIESSL_BAD_SSSL_HDL, u"NIESSL_BAD_SSSL_HDL", nullptr},
    {NIESSL_BAD_AUTH_TYPE, u"NIESSL_BAD_AUTH_TYPE", nullptr},
    {NIESSL_PEER_INFO_FAILED, u"NIESSL_PEER_INFO_FAILED", nullptr},
    {NIESSL_NO_CLIENT_CERT, u"NIESSL_NO_CLIENT_CERT", nullptr},
    {NIESSL_NO_SERVER_CERT, u"NIESSL_NO_SERVER_CERT", nullptr},
    {NIESSL_NO_SSL3_REQUEST, u"NIESSL_NO_SSL3_REQUEST", nullptr},
    {NIESSL_SERVER_CERT_MISMATCH, u"NIESSL_SERVER_CERT_MISMATCH", nullptr},
    {NIESSL_PSE_ERROR, u"NIESSL_PSE_ERROR", nullptr},
    {NIESSL_CRED_NOT_FOUND, u"NIESSL_CRED_NOT_FOUND", nullptr},
    {NIESSL_BAD_TARGET_NAME, u"NIESSL_BAD_TARGET_NAME", nullptr},
    {NIESSL_BAD_MATCH_TYPE, u"NIESSL_BAD_MATCH_TYPE", nullptr},
    {NIESSL_BAD_MATCH_VALUE, u"NIESSL_BAD_MATCH_VALUE", nullptr},
    {NIEROUT_HOST_UNKNOWN, u"NIEROUT_HOST_UNKNOWN", NI_EHOST_UNKNOWN_STR},
    {NIEROUT_SERV_UNKNOWN, u"NIEROUT_SERV_UNKNOWN", NI_ESERV_UNKNOWN_STR},
    {NIEROUT_CONN_REFUSED, u"NIEROUT_CONN_REFUSED", NI_ECONN_REFUSED_STR},
    {NIEROUT_INTERN, u"NIEROUT_INTERN", NI_EINTERN_STR},
    {NIEROUT_PERM_DENIED, u"NIEROUT_PERM_DENIED", u"%s: route permission denied (%s to %s, %s)"},
    {NIEROUT_CONN_BROKEN, u"NIEROUT_CONN_BROKEN", u"connection to %s, %s broken"},
    {NIEROUT_VERSION, u"NIEROUT_VERSION", NI_EVERSION_STR},
    {NIEROUT_CANCELED, u"NIEROUT_CANCELED", u"route canceled by administator"},
    {NIEROUT_SHUTDOWN, u"NIEROUT_SHUTDOWN", u"router shutdown"},
    {NIEROUT_INFO_DENIED, u"NIEROUT_INFO_DENIED", u"info access denied (%s to %s, %s)"},
    {NIEROUT_OVERFLOW, u"NIEROUT_OVERFLOW", u"maximum number of clients reached"},
    {NIEROUT_MODE_DENIED, u"NIEROUT_MODE_DENIED", u"talkmode Native2 not allowed"},
    {NIEROUT_NOCLIENT, u"NIEROUT_NOCLIENT", u"invalid client requested"},
    {NIEROUT_EXTERN, u"NIEROUT_EXTERN", nullptr},
    {NIEROUT_SNC_FAILURE, u"NIEROUT_SNC_FAILURE", kSncFailure},
};

// Returns a pointer into the static table, or null when no entry has the code.
const CodeEntry* find(int code) {
    for (const CodeEntry& e : kCodes)
        if (e.code == code) return &e;
    return nullptr;
}

// Gives both lookups the same fallback: the placeholder is returned at any trace level, the line
// is written from level 1 on. EntLev is changed and restored under the lock, as in NiISystemError.
const VUN_UTF16* unknown(int code, TRACE_HANDLE tfh, const VUN_UTF16* fn) {
    if (ct_level >= 1) {
        DpLock();
        EntLev = 1;
        DpTrc(tfh, u"%s: unknown error %d\n", fn, code);
        EntLev = 2;
        DpUnlock();
    }
    return NI_ERROR_STR;
}

}  // namespace

const VUN_UTF16* NiIErrorName(int code, TRACE_HANDLE tfh) {
    const CodeEntry* e = find(code);
    return e != nullptr ? e->name : unknown(code, tfh, u"NiIErrorName");
}

const VUN_UTF16* NiIErrorText(int code, TRACE_HANDLE tfh) {
    const CodeEntry* e = find(code);
    // A listed code without a text takes the same path as an unlisted one: NIEACLDENY yields "***
    // ERROR ***" and a trace line here, though NiIErrorName knows it.
    return e != nullptr && e->text != nullptr ? e->text : unknown(code, tfh, u"NiIErrorText");
}

// Tests for the entry alone, so codes without a text, such as NIENO_ANSWER, count as known.
bool NiIIsKnownCode(int code) { return find(code) != nullptr; }

bool NiITextTakesArg(const VUN_UTF16* text) {
    // A null or empty text gives false. Looking one character ahead stays inside the string,
    // because the terminator follows the last character. Only %s is looked for, and the result
    // does not tell how many there are.
    for (; text != nullptr && *text != 0; ++text)
        if (text[0] == u'%' && text[1] == u's') return true;
    return false;
}
