// Traces of failed library calls and the detail text a session keeps. None
// of this changes the outcome of the call that failed.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "process/dptrc.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "tls/tls_binding.h"
#include "tls/tls_cryptolib.h"
#include "tls/tls_diagnostics.h"
#include "tls/tls_host_list.h"
#include "tls/tls_name_match.h"
#include "tls/tls_names.h"
#include "tls/tls_session.h"
#include "tls/tls_trace.h"

// Reports a failed TLS library call in two forms: trace lines written at once, and a text stored
// on the session's handle. kelmssl_ErrTrace drives the first form, handing connection and session
// properties to kelmssl_ErrTraceSslProps before it prints the error stack. kelmssl_ErrTrace_detail
// drives the second: it gathers its lines, plans the size, then fills one allocation. Both start
// from the library's last error and share the helpers for state, cipher suites, version flags and
// the stack. kelmssl_ErrTrace ends by calling aux_free_error, so a caller that wants both forms
// has to build the detail text first.
size_t kelmssl_detail_limit = 3000;
char kelmssl_lib_info[256] = "";
// Time of the last print of kelmssl_lib_info. It is atomic because kelmssl_ErrTraceSslProps uses a
// compare-exchange on it to pick the one thread that prints.
std::atomic<time_t> kelmssl_lib_info_shown{0};

namespace {

// Both ends are inclusive. For a last error in this range no error stack is fetched, neither for
// the trace nor for the detail text.
constexpr int kAlertFirst = 0x20001000, kAlertLast = 0x200013ff;
// The detail text adds this line and the closing one with a fixed length of 30 and plans 30 + 30 +
// 2 units for them, so a change of wording must keep that length or change those numbers too.
constexpr VUN_UTF16 kStackOpen[] = u">> ---- KelmSSL ErrStack: ----";
constexpr VUN_UTF16 kStackClose[] = u"<< ---------------------------";
constexpr int kStateComplete = 0x300;

struct PvFlag {
    unsigned value;
    const char* name;
};
// Table order is output order. A bit without an entry shows up only in the number: 0x608 prints as
// 1544 with the names TLSv1.3,TLSv1.2, since 8 has no name here.
constexpr PvFlag kPvFlags[] = {{0x400, "TLSv1.3"}, {0x200, "TLSv1.2"}, {0x100, "TLSv1.1"}, {0x80, "TLSv1.0"},
                               {0x40, "SSLv3"},    {0x20, "STRICT"},   {0x10, "CCec"},     {4, "NO_GAP"},
                               {2, "BEST"},        {1, "BC"}};

bool IsAlertDiagnostics(int error) { return error >= kAlertFirst && error <= kAlertLast; }

// The roles that send a server name.
bool SendsSniDiagnostics(int role) { return role == SSSL_ROLE_CLIENT || role == SSSL_ROLE_ANONYMOUS_CLIENT; }

// Widens byte by byte without decoding, so a two-byte UTF-8 character becomes two units. The
// unsigned cast keeps 0xE9 as 0x00E9 instead of sign-extending it. A null text gives an empty
// string.
std::u16string WideDiagnostics(const char* text) {
    std::u16string out;
    for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<unsigned char>(*text));
    return out;
}

// The pointer is good only while the string lives. Passing a temporary is fine inside one call's
// argument list, because it lasts until the full expression ends; keeping the pointer for a later
// statement is not.
const VUN_UTF16* WDiagnostics(const std::u16string& s) {
    return reinterpret_cast<const VUN_UTF16*>(s.c_str());
}

const VUN_UTF16* IoName(int code) {
    static constexpr const VUN_UTF16* names[] = {u"SSL_ERROR_NONE",
                                                 u"SSL_ERROR_CONNECTION_LOST",
                                                 u"SSL_ERROR_RECEIVED_CLOSE_NOTIFY",
                                                 u"SSL_ERROR_SHOULD_HANDSHAKE",
                                                 u"SSL_ERROR_SHOULD_READ",
                                                 u"SSL_ERROR_SHOULD_WRITE",
                                                 u"SSL_ERROR_SSL",
                                                 u"SSL_ERROR_UNKNOWN"};
    // The position in the array is the code, so the order of names must not change. Codes outside
    // 0 to 7, such as -1 or 8, get the fallback text.
    return code >= 0 && code <= 7 ? names[code] : u"** unknown SSL error code ***";
}

const VUN_UTF16* RoleName(int role) {
    switch (role) {
        case 0:
            return u"";
        case SSSL_ROLE_CLIENT:
            return u"Client";
        case SSSL_ROLE_SERVER:
            return u"Server";
        case SSSL_ROLE_ANONYMOUS_CLIENT:
            return u"AnonClient";
        default:
            return u"<?huh?>";
    }
}

// The cipher suites of a context: its own, else the default of its side.
const char* ContextSuites(const SSSL_CTX_REC* ctx) {
    // Gives an empty string instead of null, because kelmssl_ErrTraceSslProps dereferences the
    // result without a check.
    if (ctx == nullptr) return "";
    return ctx->ciphersuites != nullptr ? ctx->ciphersuites : kelmssl_default_ciphersuites(ctx->role);
}

// The cipher suites of a failure: the session's, else the context's.
const char* SuitesOf(const KELMSSL_SESSION* record, bool* session_own) {
    *session_own = record->ciphersuites != nullptr && *record->ciphersuites != 0;
    // An empty session string counts as no suites of its own and falls through to the context,
    // whose result may itself be empty.
    return *session_own ? record->ciphersuites : ContextSuites(record->context);
}

std::u16string LoadTime(const SSSL_CTX_REC* ctx) {
    VUN_UTF16 stamp[32];
    VunISSLTimeStampStringU(stamp, 32, ctx->created);
    return std::u16string(reinterpret_cast<const char16_t*>(stamp));
}

std::u16string Abbrev(int role) {
    return std::u16string(
        reinterpret_cast<const char16_t*>(VunISSLRoleAbbrev(static_cast<SSSL_ROLE_T>(role))));
}

}  // namespace

const char* kelmssl_default_ciphersuites(int role) {
    // Every role other than the server, the anonymous client and unknown values included, gets the
    // client list. On either side a list set in the global wins over the built-in constant.
    if (role == SSSL_ROLE_SERVER)
        return kelmssl_default_cs_server != nullptr ? kelmssl_default_cs_server : KELMSSL_CS_SERVER_DEFAULT;
    return kelmssl_default_cs_client != nullptr ? kelmssl_default_cs_client : KELMSSL_CS_CLIENT_DEFAULT;
}

// Both outputs are reset first, so without a connection or library the caller sees a null name and
// code 0. Code 0 is also the index of SSL_ERROR_NONE; only the name tells the two apart.
void kelmssl_get_io_error(KELMSSL_SESSION*, VC_SSL* ssl, int call_result, const VUN_UTF16** name, int* code) {
    *name = nullptr;
    *code = 0;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (ssl == nullptr || lib == nullptr) return;
    // Preset because the result of the check is not looked at: if the call leaves io alone, the
    // caller gets the unknown code and not a stale one.
    int io = VC_IO_UNKNOWN;
    lib->SSL_check_last_io(ssl, call_result, &io);
    *code = io;
    *name = IoName(io);
}

// Fetches the library's error stack and tidies it in place: CRs go, trailing newlines shrink to at
// most one, and below trace level 3 some leading lines are dropped. The result is null for no
// library, an alert or no stack; otherwise the caller must release it with the library's aux_free,
// even when it is empty.
char* kelmssl_cleansed_ErrStack(int last_error) {
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (lib == nullptr || IsAlertDiagnostics(last_error)) return nullptr;
    char* stack = lib->aux_sprint_error(nullptr, nullptr, 3, 0);
    if (stack == nullptr || *stack == 0) return stack;
    // Lines of the stack, without CRs.
    size_t n = 0, before = 0;
    // Compacts over the same memory. n counts what is kept and before what was read, so the write
    // position never passes the read position.
    for (const char* p = stack; *p != 0; ++p, ++before) {
        if (*p != '\r') stack[n++] = *p;
    }
    std::vector<size_t> starts;
    int last_0x = -1;
    // Notes where the first 31 lines start and which of them was the last to begin with 0x. Later
    // lines are still kept in the text; they just cannot serve as a cut point.
    for (size_t i = 0; i < n && starts.size() < 31; ++i) {
        if (i == 0 || stack[i - 1] == '\n') {
            if (std::strncmp(stack + i, "0x", 2) == 0) last_0x = static_cast<int>(starts.size());
            starts.push_back(i);
        }
    }
    while (n > 0 && stack[n - 1] == '\n') --n;
    // A closing newline goes back only if a CR or newline was removed, since only then is there
    // room for it before the old terminator. "a\r\nb\n" has 6 - 1 = 5 characters and ends as the 4
    // of "a\nb\n"; "a\nb" stays without one.
    if (n < before) stack[n++] = '\n';
    stack[n] = 0;
    if (ct_level < 3) {
        size_t from = 0;
        // For these three codes everything up to and including the last 0x line is dropped. With
        // 0x on the third of four lines (last_0x is 2), the text starts at starts[3]. Nothing is
        // dropped if 0x opens the first line or no line follows it.
        if (last_error == 0x20000510 || last_error == 0x5ff || last_error == 0x2000051d) {
            if (last_0x > 0 && static_cast<size_t>(last_0x) + 1 < starts.size()) from = starts[last_0x + 1];
        } else if (starts.size() > 2 && (std::strncmp(stack + starts[1], "VUNCRYPTO API error", 19) == 0 ||
                                         std::strncmp(stack + starts[1], "SSL API error", 13) == 0)) {
            from = starts[2];
        }
        // A recorded start can lie past n once trailing newlines are trimmed, hence the upper
        // check. The + 1 moves the terminator along, and memmove is needed because source and
        // target overlap.
        if (from > 0 && from < n) std::memmove(stack, stack + from, n - from + 1);
    }
    return stack;
}

// Traces the handshake state unless it is complete and returns it. The result is 0 without a
// library, session or connection.
int kelmssl_showstate(KELMSSL_SESSION* record) {
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (lib == nullptr || record == nullptr || record->ssl == nullptr) return 0;
    int state = 0;
    if (lib->SSL_get_state(record->ssl, &state) == 0) {
        // The null connection matters: given one, kelmssl_ErrTrace would run
        // kelmssl_ErrTraceSslProps, which calls this function again, and a failing state query
        // could recurse.
        kelmssl_ErrTrace(u"kelmssl_showstate", u"SSL_get_state", nullptr, nullptr, 0);
        return state;
    }
    if (state == kStateComplete) return state;
    const char* text = nullptr;
    if (lib->SSL_get_state_description_long(record->ssl, &text) == 0) {
        kelmssl_ErrTrace(u"kelmssl_showstate", u"SSL_get_state_description_long", nullptr, nullptr, 0);
    }
    VUN_UTF16* description = nullptr;
    // The placeholder covers a null or an empty description, so a failed lookup above still yields
    // a state line. The copy is owned here and released with std::free after printing.
    if (VunISSLCopyString(u"kelmssl_showstate", nullptr,
                          text != nullptr && *text != 0 ? text : "(internal KELMOR error)", 0, &description,
                          nullptr) != 0) {
        VunISSLErrLine(u"Huh? VunISSLCopyString() failed!\n");
        return state;
    }
    VunISSLLine(1, u"  SSL_get_state()==0x%04lx \"%.256s\"\n", static_cast<unsigned long>(state),
                description);
    std::free(description);
    return state;
}

// Like kelmssl_showstate, but writes the line to a buffer. The buffer is emptied first and stays
// empty on a failed state query or a complete handshake, so callers test its first unit instead of
// the returned state.
int kelmssl_state_string(KELMSSL_SESSION* record, VUN_UTF16* buffer, size_t units) {
    if (buffer == nullptr || units == 0) return 0;
    buffer[0] = 0;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (lib == nullptr || record == nullptr || record->ssl == nullptr) return 0;
    int state = 0;
    if (lib->SSL_get_state(record->ssl, &state) == 0) {
        const int e = lib->th_last_error();
        // Written as a plain error line, not through kelmssl_ErrTrace, whose aux_free_error call
        // would come before kelmssl_ErrTrace_detail has fetched the error stack.
        VunISSLErrLine(u"KelmSSL:SSL_get_state() failed(%lx/0x%04lx)}\n", static_cast<unsigned long>(e),
                       static_cast<unsigned long>(e));
        return state;
    }
    if (state == kStateComplete) return state;
    const char* text = nullptr;
    // Stays in place both when the description call fails and when it succeeds with a null text,
    // so the state number is still reported.
    std::u16string description = u"(?missing text?)";
    if (lib->SSL_get_state_description_long(record->ssl, &text) == 0) {
        const int e = lib->th_last_error();
        VunISSLErrLine(u"KelmSSL:SSL_get_state_description_long() failed (%lx/0x%04lx)\n",
                       static_cast<unsigned long>(e), static_cast<unsigned long>(e));
    } else if (text != nullptr) {
        description = WideDiagnostics(text);
    }
    snprintfU(buffer, units, u"  SSL:SSL_get_state()==0x%04lx \"%.128s\"", static_cast<unsigned long>(state),
              WDiagnostics(description));
    return state;
}

// The mask picks the lines: 1 subject, 2 issuer, 4 serial number, 8 validity, so 15 prints all
// four. A part the library cannot supply or print is skipped and the others still appear.
void kelmssl_trace_certinfo(VC_Certificate* cert, int mask) {
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (lib == nullptr || cert == nullptr || ct_level < 1) return;
    const VUN_UTF16* prefix = sssl_is_initialized ? u"  " : u"= ";
    auto dn = [&](VC_DName* name, const VUN_UTF16* format) {
        char* text = name != nullptr ? lib->aux_sprint_DName(nullptr, name) : nullptr;
        if (text == nullptr) return;
        VunISSLLine(1, format, prefix, WDiagnostics(WideDiagnostics(text)));
        lib->aux_free_String(&text);
    };
    if (mask & 1) dn(lib->aux_get_subject_of_Certificate(cert), u"%s  Subject : %s\n");
    if (mask & 2) dn(lib->aux_get_issuer_of_Certificate(cert), u"%s  Issuer  : %s\n");
    if (mask & 4) {
        if (VC_OctetString* serial = lib->aux_get_serialnumber_of_Certificate(cert)) {
            // Two owners are involved: the hex text is released with std::free, while the serial
            // number goes back through the library's own call, also when no hex text could be
            // made.
            if (VUN_UTF16* hex = kelmssl_serialno_string(serial)) {
                VunISSLLine(1, u"%s  SerialNo: %s\n", prefix, hex);
                std::free(hex);
            }
            lib->aux_free_OctetString(&serial);
        }
    }
    if (mask & 8) {
        VC_Validity* validity = lib->aux_get_validity_of_Certificate(cert);
        char* text = validity != nullptr ? lib->aux_sprint_Validity(nullptr, validity) : nullptr;
        if (text != nullptr) {
            const std::u16string v = WideDiagnostics(text);
            // Splits the validity text at its first newline so both halves get the prefix. The
            // first half gets a newline from the format; the rest is printed without one and
            // relies on the line end in the text itself.
            const size_t nl = v.find(u'\n');
            if (nl != std::u16string::npos) {
                VunISSLLine(1, u"%s  %.*s\n", prefix, static_cast<int>(nl), WDiagnostics(v));
                VunISSLLine(1, u"%s  %s", prefix, WDiagnostics(v.substr(nl + 1)));
            } else {
                VunISSLLine(1, u"%s  %s", prefix, WDiagnostics(v));
            }
            lib->aux_free_String(&text);
        }
    }
}

// Describes the protocol version flags of a context or, failing that, of a connection. The buffer
// is emptied first and stays empty when there is no object to ask, the query fails or no flag is
// set.
void kelmssl_pvflags_string(VC_SSL_CTX* ctx, VC_SSL* ssl, const VUN_UTF16*, const VUN_UTF16* prefix, int role,
                            VUN_UTF16* buffer, size_t units) {
    if (buffer == nullptr || units == 0) return;
    buffer[0] = 0;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (lib == nullptr) return;
    unsigned flags = 0;
    const void* object = nullptr;
    const VUN_UTF16* source = nullptr;
    // The context wins if both objects are given. The library entry itself can be null, so it is
    // tested before the call.
    if (ctx != nullptr && lib->SSL_CTX_get_protocol_version_flags != nullptr) {
        object = ctx;
        source = u"SSL_CTX";
        if (lib->SSL_CTX_get_protocol_version_flags(ctx, &flags) == 0) {
            VunISSLErrLine(u"SSL_CTX_get_protocol_version_flags(%p) failed!\n", object);
            kelmssl_ErrTrace(u"kelmssl_pvflags_string", u"SSL_CTX_get_protocol_version_flags", nullptr,
                             nullptr, 0);
            return;
        }
    } else if (ssl != nullptr && lib->SSL_get_protocol_version_flags != nullptr) {
        object = ssl;
        source = u"SSL";
        if (lib->SSL_get_protocol_version_flags(ssl, &flags) == 0) {
            VunISSLErrLine(u"SSL_get_protocol_version_flags(%p) failed!\n", object);
            kelmssl_ErrTrace(u"kelmssl_pvflags_string", u"SSL_get_protocol_version_flags", nullptr, nullptr,
                             0);
            return;
        }
    } else {
        return;
    }
    if (flags == 0) return;
    std::u16string names;
    for (const PvFlag& f : kPvFlags) {
        if ((flags & f.value) != f.value) continue;
        if (names.size() >= 236) {
            names += u",...";
            break;
        }
        if (!names.empty()) names += u",";
        names += WideDiagnostics(f.name).substr(0, 15);
    }
    // All ten names with nine commas come to 64 characters, inside the 80 allowed here; flags
    // added beyond that are cut. For a client context with 0x600 the line ends in pvflags=1536
    // (TLSv1.3,TLSv1.2).
    snprintfU(buffer, units, u"%.16s%.32s %.8s %p pvflags=%lu (%.80s)", prefix, RoleName(role), source,
              object, static_cast<unsigned long>(flags), WDiagnostics(names));
    buffer[units - 1] = 0;
}

void kelmssl_show_pvflags(VC_SSL_CTX* ctx, VC_SSL* ssl, const VUN_UTF16* function, const VUN_UTF16* prefix,
                          int role, int level) {
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    // Level is both the threshold and the level the line is written at, so a caller passes the
    // same number it would use for its own trace lines.
    if (lib == nullptr || lib->SSL_CTX_get_protocol_version_flags == nullptr || ct_level < level) return;
    VUN_UTF16 text[256];
    kelmssl_pvflags_string(ctx, ssl, function, prefix, role, text, 256);
    VunISSLLine(level, u"%.256s\n", text);
}

// Lists a context's default cipher suites. The result is 1 only if the name of some suite could
// not be found; a failed query and the early exits give 0.
int kelmssl_show_cipher_suites(const VUN_UTF16* prefix, SSSL_CTX_REC* context) {
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (lib == nullptr || context == nullptr) return 0;
    int ids[63];
    int count = 63;
    // count goes in as the room in ids and comes back as the number of suites. The query runs
    // before the level check, so its failure is traced even when the list itself is not wanted.
    if (lib->SSL_CTX_get_default_cipher_suites(static_cast<VC_SSL_CTX*>(context->library_ctx), ids, &count) ==
        0) {
        kelmssl_ErrTrace(u"kelmssl_show_cipher_suites", u"SSL_CTX_get_default_cipher_suites", nullptr,
                         nullptr, 0);
        return 0;
    }
    if (ct_level < 2) return 0;
    const char* suites = context->ciphersuites != nullptr ? context->ciphersuites
                                                          : kelmssl_default_ciphersuites(context->role);
    const std::u16string text = WideDiagnostics(std::string(suites).substr(0, 1023).c_str());
    VunISSLLine(1, u"%.32s SSL_CTX ciphersuites=%.256s\n", prefix, WDiagnostics(text));
    // The role is range-checked here because RoleName gives an empty string for role 0, which
    // would leave a gap in the sentence.
    VunISSLLine(1, u"%.32sThe %.80s SSL_CTX provides these %d cipher suites:\n", prefix,
                context->role >= 1 && context->role <= 3 ? RoleName(context->role) : u"<?huh?>", count);
    int rc = 0;
    // The second bound keeps the index inside ids even if the count handed back is larger than the
    // array.
    for (int i = 0; i < count && i < 63; ++i) {
        const char* name = nullptr;
        VUN_UTF16 line[300];
        // n is where the name begins: for 1 to 999 the number part takes 3 + 1 + 2 = 6 units,
        // leaving 294, so a name of up to 255 characters fits with its terminator.
        const int n = snprintfU(line, 300, u"%3d.  ", i + 1);
        if (lib->SSL_CIPHER_SUITE_get_name_info(ids[i], &name) == 0 || name == nullptr) {
            kelmssl_ErrTrace(u"kelmssl_show_cipher_suites", u"SSL_CIPHER_SUITE_get_name_info", nullptr,
                             nullptr, 0);
            snprintfU(line + n, 300 - n, u"error!");
            // One unnamed suite marks the result but does not end the list; its line says error!
            // and the loop goes on.
            rc = 1;
        } else if (std::strlen(name) >= 256) {
            snprintfU(line + n, 300 - n, u"name too long to display (%u)",
                      static_cast<unsigned>(std::strlen(name)));
        } else {
            snprintfU(line + n, 300 - n, u"%s", WDiagnostics(WideDiagnostics(name)));
        }
        VunISSLLine(1, u"%.32s    %.256s\n", prefix, line);
    }
    return rc;
}

void kelmssl_show_client_cipher_suites(KELMSSL_SESSION* record, const VUN_UTF16*, int level) {
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (lib == nullptr || record == nullptr || record->ssl == nullptr || ct_level < level) return;
    char text[1024] = "";
    if (lib->SSL_get_cipher_suites_peer(record->ssl, text, 1023) == 0) return;
    // The library is given 1023 of the 1024 bytes, and the last one is set here, so the text is
    // terminated however much was written.
    text[1023] = 0;
    VunISSLLine(level, u"  Client-offered Ciphersuites: \"%.1024s\"\n", WDiagnostics(WideDiagnostics(text)));
}

// Joins names with colons into at most 1023 characters plus terminator. It stops at the first name
// that does not fit, even if a later, shorter one would.
void kelmssl_join_cipher_names(const char* const* names, int count, char (&text)[1024]) {
    size_t n = 0;
    text[0] = 0;
    for (int i = 0; i < count; ++i) {
        if (names[i] == nullptr) continue;  // a suite without a name is skipped
        // The separator depends on text already written, not on i, so skipped names at the front
        // leave no leading colon.
        const size_t length = std::strlen(names[i]), separator = n > 0 ? 1 : 0;
        if (n + separator + length > 1023) {
            // The dots overwrite the end of the last name, so the length stays the same and the
            // terminator is already in place. With n at 1015 and a name of 10, 1015+1+10 passes
            // 1023 and characters 1012 to 1014 become dots. A first name that is too long leaves
            // the text empty.
            if (n >= 4) std::memcpy(text + n - 3, "...", 3);
            break;
        }
        if (separator) text[n++] = ':';
        std::memcpy(text + n, names[i], length);
        n += length;
        text[n] = 0;
    }
}

void kelmssl_show_ssl_cipher_suites(VC_SSL* ssl, const VUN_UTF16*, int level) {
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (lib == nullptr || ssl == nullptr || ct_level < level) return;
    int ids[64];
    int count = 64;
    if (lib->SSL_get_cipher_suites(ssl, ids, &count) == 0) return;
    const char* names[64];
    for (int i = 0; i < count && i < 64; ++i) {
        names[i] = nullptr;
        // Reset to null on failure whatever the call stored, because null is what
        // kelmssl_join_cipher_names skips.
        if (lib->SSL_CIPHER_SUITE_get_name_info(ids[i], &names[i]) == 0) names[i] = nullptr;
    }
    char text[1024];
    kelmssl_join_cipher_names(names, count < 64 ? count : 64, text);
    VunISSLLine(level, u"  Server-configured Ciphersuites: \"%.1024s\"\n",
                WDiagnostics(WideDiagnostics(text)));
}

// Prints the failed call and then whatever is known about its session. Handle and session may both
// be null; without a session only the first lines appear. The caller's io_code decides whether the
// library's last error or the outcome name is shown.
void kelmssl_ErrTraceSslProps(const VUN_UTF16* function, const VUN_UTF16* call, const VUN_UTF16* outcome,
                              int io_code, SSSL_HDL_DESC* hdl, KELMSSL_SESSION* record) {
    if (ct_level < 1) return;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    const int last = lib != nullptr ? lib->th_last_error() : 0;
    if (io_code == VC_IO_SSL && last != 0) {
        VunISSLLine(1, u"*** ERROR in %.64s: %.64s() lasterr 0x%08x\n", function, call,
                    static_cast<unsigned>(last));
        // A last error other than 0 implies the library is loaded, so lib needs no check of its
        // own here.
        const char* text = lib->th_get_last_error_text();
        if (text != nullptr && *text != 0)
            VunISSLLine(1, u"  => \"%.128s\"\n", WDiagnostics(WideDiagnostics(text)));
    } else {
        VunISSLLine(1, u"*** ERROR during %.64s() from %.64s()==%.128s\n", function, call,
                    outcome != nullptr ? outcome : u"");
    }
    if (record == nullptr) return;
    SSSL_CTX_REC* ctx = record->context;
    // Socket details need the handle; without it, or without a context, the state alone is traced
    // if there is a connection.
    if (hdl != nullptr && ctx != nullptr) {
        kelmssl_showstate(record);
        VunISSLTrcSocketInfo(1, hdl);
    } else if (record->ssl != nullptr) {
        kelmssl_showstate(record);
    }
    if (record->pse_name != nullptr && ctx != nullptr) {
        VunISSLLine(1, u"  %.6s SSL session PSE \"%.256s\" (load=%s, rcnt=%lu)\n",
                    WDiagnostics(Abbrev(ctx->role)), WDiagnostics(WideDiagnostics(record->pse_name)),
                    WDiagnostics(LoadTime(ctx)), static_cast<unsigned long>(ctx->generation));
    }
    // These five codes print the own certificate whatever the handshake state. Code 0x20001040
    // does so only for a client in state 0x21d0. Anonymous clients are left out in both cases.
    const bool own_cert_error = last == 0x20001046 || last == 0x20001048 || last == 0x20001042 ||
                                last == 0x20001045 || last == 0x20001044;
    if (ctx != nullptr && lib != nullptr && lib->SSL_CTX_get_default_pse_cert != nullptr &&
        ctx->role != SSSL_ROLE_ANONYMOUS_CLIENT && (own_cert_error || last == 0x20001040)) {
        // Stays 0 without a connection, so 0x20001040 alone then prints no certificate.
        int state = 0;
        if (record->ssl != nullptr) lib->SSL_get_state(record->ssl, &state);
        if (own_cert_error || (state == 0x21d0 && ctx->role == SSSL_ROLE_CLIENT)) {
            VC_Certificate* cert = nullptr;
            int validity = 0;
            if (lib->SSL_CTX_get_default_pse_cert(static_cast<VC_SSL_CTX*>(ctx->library_ctx), -1, &cert,
                                                  &validity, nullptr) == 1) {
                kelmssl_trace_certinfo(cert, 15);
            }
        }
    }
    bool own = false;
    const char* suites = SuitesOf(record, &own);
    // The version flags are read from the same object as the suites: the connection for
    // session-specific suites, else the context.
    if (own) {
        VunISSLLine(1, u"  session-specific ciphersuites=%.255s\n", WDiagnostics(WideDiagnostics(suites)));
        kelmssl_show_pvflags(nullptr, record->ssl, function, u"  ", ctx != nullptr ? ctx->role : 0, 1);
    } else if (*suites != 0) {
        VunISSLLine(1, u"  SSL_CTX ciphersuites=%.255s\n", WDiagnostics(WideDiagnostics(suites)));
        kelmssl_show_pvflags(ctx != nullptr ? static_cast<VC_SSL_CTX*>(ctx->library_ctx) : nullptr, nullptr,
                             function, u"  ", ctx != nullptr ? ctx->role : 0, 1);
    }
    if (record->sni_hostname != nullptr && *record->sni_hostname != 0) {
        VunISSLLine(1, u"  TLSextSNI server_name=\"%.255s\"\n",
                    WDiagnostics(WideDiagnostics(record->sni_hostname)));
    } else if (ctx != nullptr && SendsSniDiagnostics(ctx->role)) {
        VunISSLLine(1, u"  no TLSextSNI was sent\n");
    }
    // This name is already UTF-16 and goes out as it is, unlike the 8-bit names above that need
    // widening.
    if (hdl != nullptr && hdl->target_hostname != nullptr && hdl->target_hostname_len > 0) {
        VunISSLLine(1, u"  Target Hostname=\"%.192s\"\n", hdl->target_hostname);
    }
    const time_t now = std::time(nullptr);
    time_t shown = kelmssl_lib_info_shown.load();
    // Prints the library information at most once in more than 60 seconds: after a print at 1000,
    // a call at 1060 stays silent and one at 1061 prints. If two threads get this far together,
    // the exchange fails for the one that finds the time already changed.
    if (kelmssl_lib_info[0] != 0 && now - shown > 60 &&
        kelmssl_lib_info_shown.compare_exchange_strong(shown, now)) {
        VunISSLLine(1, u"  %s\n", WDiagnostics(WideDiagnostics(kelmssl_lib_info)));
    }
}

void kelmssl_ErrTrace(const VUN_UTF16* function, const VUN_UTF16* call, KELMSSL_SESSION* record, VC_SSL* ssl,
                      int call_result) {
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    // Read before anything else, because kelmssl_ErrTraceSslProps makes more library calls before
    // this error is printed.
    const int last = lib != nullptr ? lib->th_last_error() : 0;
    if (ssl != nullptr) {
        const VUN_UTF16* name = nullptr;
        int code = 0;
        kelmssl_get_io_error(record, ssl, call_result, &name, &code);
        kelmssl_ErrTraceSslProps(function, call, name, code, nullptr, record);
    }
    // Also the way out when the library is not loaded, since last is then 0; the code below uses
    // lib unchecked.
    if (last == 0) {
        VunISSLLine(1, u"  (No LastError / Kelm-SSL ErrorStack available!)\n");
        return;
    }
    const char* text = lib->th_get_last_error_text();
    VunISSLLine(1, u"%.40s: %.40s() failed  (%lu/0x%08lx)\n   => \"%.200s\"\n", function, call,
                static_cast<unsigned long>(static_cast<unsigned>(last)),
                static_cast<unsigned long>(static_cast<unsigned>(last)),
                WDiagnostics(WideDiagnostics(text != nullptr ? text : "none")));
    char* stack = kelmssl_cleansed_ErrStack(last);
    if (stack != nullptr && *stack != 0 && ct_level >= 1) {
        // Frame and stack are written under one hold of the lock, so output from others that take
        // it cannot land between them.
        DpLock();
        VunISSLLine(1, u">> ===== KelmSSL ErrStack: =====\n%.5120s", WDiagnostics(WideDiagnostics(stack)));
        VunISSLLine(1, u"<< =============================\n");
        DpUnlock();
    }
    // Comes after the message and stack have been fetched, since both are read from the library's
    // error state. The stack text is a separate allocation and is released even if the trace level
    // kept it from being printed.
    lib->aux_free_error();
    if (stack != nullptr) lib->aux_free(stack);
}

// Builds the text kept in hdl->detail_text: the error line, one line per known property, then as
// many whole stack lines as the limit allows. The handle owns the result, which replaces and frees
// the previous one.
void kelmssl_ErrTrace_detail(SSSL_HDL_DESC* hdl, const VUN_UTF16* call) {
    if (hdl == nullptr) return;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    auto* record = static_cast<KELMSSL_SESSION*>(hdl->binding_session);
    const int last = lib != nullptr ? lib->th_last_error() : 0;

    // Stays empty when there is neither a last error nor a call name, and add then skips it. The
    // longest form, with both texts at their limits, takes 352 units and so fits.
    VUN_UTF16 error_line[384] = {0};
    const VUN_UTF16* name = call != nullptr ? call : u"??";
    if (last != 0) {
        const char* text = lib->th_get_last_error_text();
        // Going through unsigned keeps a code with its top bit set at eight hex digits; a direct
        // cast to a 64-bit long would sign-extend it.
        const auto code = static_cast<unsigned long>(static_cast<unsigned>(last));
        if (text != nullptr && *text != 0) {
            snprintfU(error_line, 384, u"  SSL:%.48s() failed  (%lu/0x%04lx)\n  => \"%.256s\"", name, code,
                      code, WDiagnostics(WideDiagnostics(text)));
        } else {
            snprintfU(error_line, 384, u"  SSL:%.48s() failed  (%lu/0x%04lx) (?text missing?)", name, code,
                      code);
        }
    } else if (call != nullptr) {
        // With no library error the reason comes from the handle's last return code or, failing
        // that, from the connection's I/O state.
        if (hdl->last_rc == SSSLRC_CONN_CLOSED) {
            snprintfU(error_line, 384, u"  %.48s() failed   rc==%s", call,
                      VunISSLErrorName(SSSLRC_CONN_CLOSED));
        } else {
            const VUN_UTF16* io = nullptr;
            int code = 0;
            kelmssl_get_io_error(record, record != nullptr ? record->ssl : nullptr, 0, &io, &code);
            snprintfU(error_line, 384, u"  %.48s()==%s", call, io != nullptr ? io : u"");
        }
    }

    // Lines are collected first, without newlines, so that the buffer can be sized before anything
    // is written.
    std::vector<std::u16string> pieces;
    VUN_UTF16 piece[512];
    if (record != nullptr) {
        kelmssl_state_string(record, piece, 512);
        if (piece[0] != 0) pieces.emplace_back(reinterpret_cast<const char16_t*>(piece));
    }
    if (VunISSLGetSocketInfo(hdl, piece, 257) != nullptr)
        pieces.emplace_back(reinterpret_cast<const char16_t*>(piece));
    SSSL_CTX_REC* ctx = record != nullptr ? record->context : nullptr;
    if (record != nullptr && record->pse_name != nullptr && ctx != nullptr) {
        snprintfU(piece, 512, u"  %.6s SSL session PSE \"%.160s\" (load=%s, rcnt= %lu)",
                  WDiagnostics(Abbrev(hdl->role)), WDiagnostics(WideDiagnostics(record->pse_name)),
                  WDiagnostics(LoadTime(ctx)), static_cast<unsigned long>(ctx->generation));
        pieces.emplace_back(reinterpret_cast<const char16_t*>(piece));
    }
    if (ctx != nullptr) {
        // Without a connection the session's own suites are not in use yet:
        // the line names the context's.
        bool own = false;
        const char* suites = SuitesOf(record, &own);
        own = own && record->ssl != nullptr;
        if (!own) suites = ContextSuites(ctx);
        snprintfU(piece, 512,
                  own ? u"  session-specific ciphersuites=%.256s" : u"  SSL_CTX ciphersuites=%.256s",
                  WDiagnostics(WideDiagnostics(suites)));
        pieces.emplace_back(reinterpret_cast<const char16_t*>(piece));
        kelmssl_pvflags_string(own ? nullptr : static_cast<VC_SSL_CTX*>(ctx->library_ctx),
                               own ? record->ssl : nullptr, u"kelmssl_ErrTrace_detail", u"  ", ctx->role,
                               piece, 256);
        if (piece[0] != 0) pieces.emplace_back(reinterpret_cast<const char16_t*>(piece));
    }
    if (record != nullptr && record->sni_hostname != nullptr && *record->sni_hostname != 0) {
        snprintfU(piece, 512, u"  TLSextSNI server_name=\"%.192s\"",
                  WDiagnostics(WideDiagnostics(record->sni_hostname)));
        pieces.emplace_back(reinterpret_cast<const char16_t*>(piece));
    } else if (ctx != nullptr && SendsSniDiagnostics(ctx->role)) {
        pieces.emplace_back(u"  no TLSextSNI was sent");
    }
    if (hdl->target_hostname != nullptr && hdl->target_hostname_len > 0) {
        snprintfU(piece, 512, u"  Target Hostname=\"%.192s\"", hdl->target_hostname);
        pieces.emplace_back(reinterpret_cast<const char16_t*>(piece));
    }

    const size_t error_length = strlenU(error_line);
    // The loop adds the pieces without their newlines; those, seven at most, come out of the 264
    // spare units.
    size_t total = 264 + error_length + 1;
    for (const std::u16string& p : pieces) total += p.size();
    std::string stack;
    if (last != 0 && !IsAlertDiagnostics(last)) {
        if (char* raw = kelmssl_cleansed_ErrStack(last)) {
            if (*raw != 0) {
                // A stack's two frames count in the plan whether or not it fits.
                total += 30 + 30 + 2;
                // The check also keeps the unsigned subtraction below from wrapping. With a limit
                // of 3000 and a total of 900, up to 2100 characters are copied.
                if (total + 10 < kelmssl_detail_limit) {
                    // Only the first whole lines that fit.
                    for (const char* p = raw; *p != 0 && stack.size() < kelmssl_detail_limit - total; ++p) {
                        if (*p != '\r') stack.push_back(*p);
                    }
                    const size_t nl = stack.rfind('\n');
                    // Keeps only lines that end in a newline, and nothing if there is none. If the
                    // last newline is at 2049, 2050 characters stay and 900 becomes 900+2050+1 =
                    // 2951. The loop that adds the lines relies on this to find a newline each
                    // time.
                    stack.resize(nl == std::string::npos ? 0 : nl + 1);
                    if (!stack.empty()) total += stack.size() + 1;
                }
            }
            lib->aux_free(raw);
        }
    }
    const size_t capacity = total + 2;
    // Zeroed memory means the text is terminated even if nothing gets added. On failure the handle
    // keeps its previous text.
    auto* text = static_cast<VUN_UTF16*>(std::calloc(total + 12, sizeof(VUN_UTF16)));
    if (text == nullptr) return;
    size_t used = 0;
    bool ok = true;
    auto add = [&](const VUN_UTF16* s, size_t n) {
        // The first piece that does not fit stops all later ones, so the text ends there instead
        // of continuing with a gap.
        if (ok && !kelmssl_AddStringToBuffer(text, true, capacity, s, n, &used)) ok = false;
    };
    add(error_line, error_length);
    for (const std::u16string& p : pieces) add(WDiagnostics(p), p.size());
    if (!stack.empty()) {
        add(kStackOpen, 30);
        size_t at = 0;
        while (ok && at < stack.size()) {
            const size_t nl = stack.find('\n', at);
            const std::string one = stack.substr(at, nl - at);
            // This variant takes 8-bit text and writes the newline of a blank stack line too,
            // where kelmssl_AddStringToBuffer would skip an empty piece altogether.
            if (!kelmssl_AddStringToBufferEx(text, SSSL_ADD_NEWLINE, capacity, nullptr, 0, one.c_str(),
                                             one.size(), 0, &used)) {
                ok = false;
            }
            at = nl + 1;
        }
        add(kStackClose, 30);
    }
    // A miscount is only reported; the part that did fit is still stored below.
    if (!ok) {
        VunISSLErrLine(
            u"%s(): Dazed and confused, ErrString buffer miscalculated (buf_ok==FALSE, cur_len=%ld)\n",
            u"kelmssl_ErrTrace_detail", static_cast<long>(used));
    }
    if (used > kelmssl_detail_limit) {
        VunISSLErrLine(u"%s(): Huh? Unexpected ErrString size (%ld instead of < %ld)\n",
                       u"kelmssl_ErrTrace_detail", static_cast<long>(used),
                       static_cast<long>(kelmssl_detail_limit));
        used = kelmssl_detail_limit;
        text[used] = 0;
    }
    std::free(hdl->detail_text);
    hdl->detail_text = text;
    hdl->detail_len = static_cast<uint32_t>(used);
    // Units left behind the terminator: with a total of 951 and 700 used, 963 were allocated and
    // 963 - 700 - 1 = 262 remain.
    hdl->detail_room = static_cast<uint32_t>(total + 12 - used - 1);
}
