// Library contexts: their creation with PSE fallback and emergency settings,
// ALPN hand-over, the five context operations the credential layer calls,
// the session id, and the default PSE names with the optional memory PSE.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/u16string.h"
#include "tls/tls_binding.h"
#include "tls/tls_credentials.h"
#include "tls/tls_diagnostics.h"
#include "tls/tls_host_list.h"
#include "tls/tls_name_match.h"

// Builds and services the library's contexts for server, client and anonymous client. The
// credential layer enters through KelmSSL_CTXfuncs; creation passes from CreateCtx to
// kelmssl_Create_xSSL_CTX, which picks settings by role, and on to kelmssl_Create_SSL_CTX, which
// sets PSE, protocol flags, suites and ALPN in turn. Refused flags or suites are followed by an
// attempt with built-in emergency values. A failed creation frees the context and hands out null.
// The default PSE names are kept here too, filled by kelmssl_DefaultPseNames once the PSE
// directory is known and dropped by kelmssl_ForgetPseNames.
const char* kelmssl_mempse = nullptr;

namespace {

// The masks go to SSL_CTX_new as they are, together with the types below. kServerType also decides
// in kelmssl_Create_SSL_CTX which side's defaults apply.
constexpr int kServerVersionMask = 515, kClientVersionMask = 768;
constexpr int kServerType = 3, kClientType = 2;
constexpr int kServerOptions = 10, kClientOptions = 5145;
constexpr int kCacheModeOff = 0, kCacheModeServer = 130;
constexpr int kCacheMax = 1000000;

// Last-resort settings of one side. The number in flags and the one leading suites are the same:
// the field is what gets applied, while the number in the string is parsed off and ignored.
struct Emergency {
    unsigned flags;
    const char* suites;
    const char* text;
};
constexpr Emergency kServerEmergency{
    135, "135:PFS:HIGH", "Emergency PV-Flags -- Server Protocol versions TLSv1.2+TLSv1.1+TLSv1.0"};
constexpr Emergency kClientEmergency{
    134, "134:PFS:HIGH:!aECDSA", "Emergency PV-Flags -- Client Protocol versions TLSv1.2+TLSv1.1+TLSv1.0"};

// Default PSE files by role (index = role).
char* g_default_pse[4] = {};
// The composed names in UTF-16, indexed by role like the array above, with at most 255 units and a
// zero. An empty row means that no name is stored.
VUN_UTF16 g_configured_pse[4][256] = {};

const char* RoleText(int role) {
    switch (role) {
        case SSSL_ROLE_CLIENT:
            return "Client";
        case SSSL_ROLE_SERVER:
            return "Server";
        default:
            return "AnonClient";
    }
}

// Only these two codes open the way to the fallback PSE. Other failures, such as a missing PIN,
// are reported for the first name at once.
bool PseMissing(int error) { return error == VC_ERR_PSE_NOT_FOUND || error == 0x4501; }

// Sets the PSE, or the fallback when the first does not exist; the name in
// use, or NULL with the code after the error line.
const char* SetPse(const KELMSSL_LIB_FUNCS* lib, VC_SSL_CTX* ctx, const char* pse, const char* fallback,
                   unsigned char* fallback_used, int* rc) {
    static constexpr const VUN_UTF16* kName = u"kelmssl_Create_SSL_CTX";
    *rc = VUN_O_K;
    if (lib->SSL_CTX_set_default_pse_by_name(ctx, pse, nullptr, 0, 0) != 0) return pse;
    if (PseMissing(lib->th_last_error()) && fallback != nullptr) {
        // Clears the first error, so that it is not mixed with one the fallback may raise.
        lib->aux_free_error();
        if (lib->SSL_CTX_set_default_pse_by_name(ctx, fallback, nullptr, 0, 0) != 0) {
            VunISSLLineA7(1, "=  %.64s():  PSE \"%.256s\" not found,\n", "kelmssl_Create_SSL_CTX", pse);
            VunISSLLineA7(1, "=      using PSE \"%.256s\" as fallback\n", fallback);
            *fallback_used = 1;
            return fallback;
        }
        // The first name's error is the one to report.
        lib->aux_free_error();
        // Tried again only to bring back its error, which is read with th_last_error just below.
        lib->SSL_CTX_set_default_pse_by_name(ctx, pse, nullptr, 0, 0);
    }
    const int error = lib->th_last_error();
    const char* what;
    if (PseMissing(error)) {
        what = "PSE does not exist or File not found";
        *rc = SSSLERR_PSE_NOT_EXISTING;
    } else if (error == VC_ERR_PSE_PIN) {
        what = "missing SSO credentials, PSE is protected with PIN/password";
        *rc = SSSLERR_PSE_MISSING_PIN;
    } else {
        what = "unable to use";
        *rc = SSSLERR_PSE_ERROR;
    }
    VunISSLErrLineA7("  %.64s():  PSE \"%.256s\": %.64s!\n", "kelmssl_Create_SSL_CTX", pse, what);
    kelmssl_ErrTrace(kName, u"SSL_CTX_set_default_pse_by_name", nullptr, nullptr, 0);
    return nullptr;
}

// Adapts the typed function to the void pointers of the function table. The local ctx is copied
// out after a failure as well, and is null then.
int CreateCtx(int role, const char* pse, const char* fallback, const char* ciphersuites, int cache_size,
              int cache_lifetime, const SSSL_ALPN_LIST* alpn, unsigned char* fallback_used,
              void** library_ctx, int* flags, const char** in_use) {
    VC_SSL_CTX* ctx = nullptr;
    const int rc = kelmssl_Create_xSSL_CTX(role, pse, fallback, ciphersuites, cache_size, cache_lifetime,
                                           alpn, fallback_used, &ctx, flags, in_use);
    *library_ctx = ctx;
    return rc;
}

void FreeCtx(void* ctx) { kelmssl_Free_xSSL_CTX(static_cast<VC_SSL_CTX*>(ctx)); }

// The function called returns nothing, so the code is VUN_O_K in each case; counts left at -1 show
// that no cache was looked at.
int ModifyCache(void* ctx, int role, int size, unsigned char flush, int* before, int* after) {
    kelmssl_ModifyCache_xSSL_CTX(static_cast<VC_SSL_CTX*>(ctx), role, size, flush, before, after);
    return VUN_O_K;
}

int MatchServerName(void* ctx, int role, const char* pse, const char* name, int* match, long* validity) {
    return kelmssl_MatchServerName_xSSL_CTX(static_cast<VC_SSL_CTX*>(ctx), role, pse, name, match, validity);
}

// Only the code and the trace lines are of use here. The seconds are dropped, so an expired
// certificate still gives VUN_O_K.
int CheckLifetime(void* ctx, int role, const char* pse) {
    long validity = -1;
    return kelmssl_CheckCredLifetime_xSSL_CTX(static_cast<VC_SSL_CTX*>(ctx), role, pse, &validity, nullptr);
}

}  // namespace

// Filled by position, so the order has to follow the members of KELMSSL_CTX_FUNCS.
const KELMSSL_CTX_FUNCS KelmSSL_CTXfuncs = {CreateCtx, FreeCtx, ModifyCache, MatchServerName, CheckLifetime};

// The data holds the names back to back, each ended by a zero byte: "h2" and "http/1.1" take 3 + 9
// = 12 bytes. The array handed over points into alpn->data; nothing is copied here. With both a
// context and a session given, only the context is set.
int kelmssl_push_alpn_list(SSSL_HDL_DESC*, VC_SSL_CTX* ctx, VC_SSL* ssl, const SSSL_ALPN_LIST* alpn) {
    // Having nothing to hand over is a success, even when no library is loaded.
    if (alpn == nullptr || alpn->data == nullptr || alpn->length <= 0 || alpn->count <= 0) return VUN_O_K;
    if (ctx == nullptr && ssl == nullptr) return VUN_O_K;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (lib == nullptr) return SSSLERR_INIT_FIRST;
    std::vector<const char*> names;
    try {
        // Room for the names and the closing null pointer, so the push_backs below do not allocate
        // and cannot throw outside this try.
        names.reserve(static_cast<size_t>(alpn->count) + 2);
    } catch (...) {
        return SSSLERR_OUT_OF_MEMORY;
    }
    const char* data = reinterpret_cast<const char*>(alpn->data);
    int at = 0;
    // Ends with the data or after count names, whichever comes first. For the 12 bytes above, at
    // goes from 0 to 3 to 12. Without the last zero byte the length is 11 and at still ends at 12,
    // which is how the missing byte is noticed.
    while (at < alpn->length && static_cast<int>(names.size()) < alpn->count) {
        names.push_back(data + at);
        while (at < alpn->length && data[at] != 0) ++at;
        ++at;
    }
    // A last name without its zero byte is not handed over unterminated.
    if (!names.empty() && at > alpn->length) names.pop_back();
    // The closing null pointer is left out of found: two names give found = 2.
    names.push_back(nullptr);
    const int found = static_cast<int>(names.size()) - 1;
    if (ctx != nullptr) {
        // The entry is null in a library without ALPN. That becomes an error only here, where
        // there is something to set.
        if (lib->SSL_CTX_set_alpn_protocols == nullptr) return SSSLERR_NOT_SUPPORTED_BY_LIB;
        if (lib->SSL_CTX_set_alpn_protocols(ctx, names.data(), found) == 0) {
            kelmssl_ErrTrace(u"kelmssl_push_alpn_list", u"SSL_CTX_set_alpn_protocols()", nullptr, nullptr, 0);
            return SSSLERR_SET_ALPN_PROTOCOLS;
        }
        return VUN_O_K;
    }
    if (lib->SSL_set_alpn_protocols == nullptr) return SSSLERR_NOT_SUPPORTED_BY_LIB;
    if (lib->SSL_set_alpn_protocols(ssl, names.data(), found) == 0) {
        kelmssl_ErrTrace(u"kelmssl_push_alpn_list", u"SSL_set_alpn_protocols()", nullptr, ssl, 0);
        return SSSLERR_SET_ALPN_PROTOCOLS;
    }
    return VUN_O_K;
}

// Hands out the context only when the steps that cannot be made up for have succeeded. The text in
// *ciphersuites_in_use is not a copy: it is the caller's string, the side's default or a constant,
// and lives no longer than that. A null pse gives a context without a PSE.
int kelmssl_Create_SSL_CTX(int version_mask, int type, int role, int options, const char* pse,
                           const char* fallback, const char* ciphersuites, const SSSL_ALPN_LIST* alpn,
                           unsigned char* fallback_used, VC_SSL_CTX** context, int* flags_in_use,
                           const char** ciphersuites_in_use) {
    static constexpr const VUN_UTF16* kName = u"kelmssl_Create_SSL_CTX";
    *fallback_used = 0;
    *context = nullptr;
    *flags_in_use = 0;
    *ciphersuites_in_use = nullptr;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (lib == nullptr) return SSSLERR_INIT_FIRST;
    VC_SSL_CTX* ctx = nullptr;
    if (lib->SSL_CTX_new(&ctx, version_mask, type) == 0 || ctx == nullptr) {
        kelmssl_ErrTrace(kName, u"SSL_CTX_new", nullptr, nullptr, 0);
        return SSSLERR_SSLCTX_NEW;
    }
    lib->SSL_CTX_set_options(ctx, options);
    const char* pse_in_use = pse;
    if (pse != nullptr) {
        int rc = VUN_O_K;
        pse_in_use = SetPse(lib, ctx, pse, fallback, fallback_used, &rc);
        if (rc != VUN_O_K) {
            // From here on an error return has to free ctx, because *context is still null and the
            // caller could not do it.
            lib->SSL_CTX_free(ctx);
            return rc;
        }
    }

    // The side follows type and not role, so an anonymous client gets the client's default suites
    // and emergency values.
    const bool server = type == kServerType;
    const int side = server ? SSSL_ROLE_SERVER : SSSL_ROLE_CLIENT;
    const char* default_cs = kelmssl_default_ciphersuites(side);
    const Emergency& emergency = server ? kServerEmergency : kClientEmergency;
    *ciphersuites_in_use = default_cs;
    unsigned flags = 0;
    // The string may open with protocol flags, as in "135:PFS:HIGH": the number goes to flags and
    // the suites come back.
    const char* suites =
        kelmssl_parse_pvflags_from_cs(ciphersuites != nullptr ? ciphersuites : default_cs, &flags);
    if (flags != 0 && lib->SSL_CTX_set_protocol_version_flags == nullptr)
        VunISSLLineA7(1, "No support for SSL protocol version parameter in your VUNCRYPTOLIB!\n");
    // A caller's string may hold flags and no suites. The default suites are used then, but the
    // caller's flags stay, since those of the default string go to ignored. *ciphersuites_in_use
    // keeps the default set above.
    if (ciphersuites != nullptr && (suites == nullptr || *suites == 0)) {
        unsigned ignored = 0;
        suites = kelmssl_parse_pvflags_from_cs(default_cs, &ignored);
    } else if (ciphersuites != nullptr) {
        *ciphersuites_in_use = ciphersuites;
    }

    // Called for zero as well, so the test below looks at the sanitized flags and not at the
    // parsed number.
    flags = kelmssl_pv_flags_sanitizer("kelmssl_Create_SSL_CTX", flags, role, nullptr);
    *flags_in_use = static_cast<int>(flags);
    // True when there are flags to set, the library can set them and it refuses. That does not end
    // the creation: the emergency flags, sanitized for the same role, are tried next.
    if (flags != 0 && lib->SSL_CTX_set_protocol_version_flags != nullptr &&
        lib->SSL_CTX_set_protocol_version_flags(ctx, flags) == 0) {
        VunISSLErrLineA7("SSL_CTX_set_protocol_version_flags(%lu) failed!\n",
                         static_cast<unsigned long>(flags));
        kelmssl_ErrTrace(kName, u"SSL_CTX_set_protocol_version_flags", nullptr, nullptr, 0);
        const unsigned fallback_flags = kelmssl_pv_flags_sanitizer(nullptr, emergency.flags, role, nullptr);
        // The error has been traced; it is cleared so that it is not taken for one of the next
        // call.
        lib->aux_free_error();
        if (lib->SSL_CTX_set_protocol_version_flags(ctx, fallback_flags) != 0)
            VunISSLLineA7(1, "  Warning: %.80s!)\n", emergency.text);
        *flags_in_use = static_cast<int>(fallback_flags);
    }

    // Stays false when there are no suites at all as well as when the library refuses them; both
    // lead to the emergency suites.
    bool set = false;
    if (suites != nullptr && *suites != 0) {
        set = lib->SSL_CTX_set_default_cipher_suites(ctx, suites) != 0;
        if (!set) {
            VunISSLErrLineA7("cannot set ciphersuites \"%.500s\"\n  for PSE \"%.256s\"\n", suites,
                             pse_in_use != nullptr ? pse_in_use : "");
            kelmssl_ErrTrace(kName, u"SSL_CTX_set_default_cipher_suites", nullptr, nullptr, 0);
        }
    }
    bool emergency_used = false;
    if (!set) {
        emergency_used = true;
        *ciphersuites_in_use = emergency.suites;
        VunISSLLineA7(1, "Warning: Emergency ciphersuites=\"%s\"\n", emergency.suites);
        unsigned ignored = 0;
        // Only the suites of the emergency text are used. Its number ends in ignored, because the
        // protocol flags were settled further up.
        const char* text = kelmssl_parse_pvflags_from_cs(emergency.suites, &ignored);
        lib->aux_free_error();
        if (lib->SSL_CTX_set_default_cipher_suites(ctx, text) == 0) {
            VunISSLErrLineA7("Setting emergency ciphersuites \"%.256s\" FAILED!\n  for PSE \"%.256s\"\n",
                             emergency.suites, pse_in_use != nullptr ? pse_in_use : "");
            kelmssl_ErrTrace(kName, u"SSL_CTX_set_default_cipher_suites", nullptr, nullptr, 0);
            // There is nothing left to try after the emergency suites, so this failure does end
            // the creation.
            lib->SSL_CTX_free(ctx);
            return SSSLERR_SSLCTX_NEW;
        }
    }
    // A failed ALPN hand-over has no substitute, unlike refused flags or suites, and ends the
    // creation.
    if (const int rc = kelmssl_push_alpn_list(nullptr, ctx, nullptr, alpn); rc != 0) {
        lib->SSL_CTX_free(ctx);
        return rc;
    }
    if (ct_level >= 1) {
        kelmssl_show_pvflags(ctx, nullptr, kName, u"=   ", role, 1);
        // This line appears at level 1 alone. After an emergency it shows the emergency suites in
        // place of those asked for.
        if (ct_level == 1) {
            VunISSLLineA7(
                1, "=   %.32s %.32sciphersuites=%.250s\n", RoleText(role), emergency_used ? "Emergency " : "",
                emergency_used ? emergency.suites : (ciphersuites != nullptr ? ciphersuites : default_cs));
        }
    }
    *context = ctx;
    return VUN_O_K;
}

// For a server, cache_size 0 turns the library's cache off, a negative one takes the server
// default and one above 1000000 is cut to that. The lifetime counts only as zero or not, and zero
// turns the cache off too. For clients neither has an effect.
int kelmssl_Create_xSSL_CTX(int role, const char* pse, const char* fallback, const char* ciphersuites,
                            int cache_size, int cache_lifetime, const SSSL_ALPN_LIST* alpn,
                            unsigned char* fallback_used, VC_SSL_CTX** context, int* flags,
                            const char** default_used) {
    *fallback_used = 0;
    *context = nullptr;
    *flags = 0;
    *default_used = nullptr;
    if (cache_size == 0 || cache_lifetime == 0) cache_size = 0;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    int rc;
    if (role == SSSL_ROLE_SERVER) {
        rc = kelmssl_Create_SSL_CTX(kServerVersionMask, kServerType, role, kServerOptions, pse, fallback,
                                    ciphersuites, alpn, fallback_used, context, flags, default_used);
        if (rc == 0) {
            // With -1 the size becomes sssl_server_cache_size. If that is 0, the off mode is
            // chosen below.
            if (cache_size < 0) cache_size = sssl_server_cache_size;
            if (cache_size > kCacheMax) cache_size = kCacheMax;
            // lib is not tested because rc is 0 only after kelmssl_Create_SSL_CTX has found the
            // table. Failures of the two cache calls are traced, and the context is returned all
            // the same.
            if (lib->SSL_CTX_set_session_cache_mode(*context,
                                                    cache_size > 0 ? kCacheModeServer : kCacheModeOff) == 0) {
                kelmssl_ErrTrace(u"kelmssl_Create_xSSL_CTX", u"SSL_CTX_set_session_cache_mode", nullptr,
                                 nullptr, 0);
            }
            if (lib->SSL_CTX_set_session_cache_max_items(*context, cache_size) == 0) {
                kelmssl_ErrTrace(u"kelmssl_Create_xSSL_CTX", u"SSL_CTX_set_session_cache_max_items", nullptr,
                                 nullptr, 0);
            }
        }
    } else if (role == SSSL_ROLE_CLIENT || role == SSSL_ROLE_ANONYMOUS_CLIENT) {
        rc = kelmssl_Create_SSL_CTX(kClientVersionMask, kClientType, role, kClientOptions, pse, fallback,
                                    ciphersuites, alpn, fallback_used, context, flags, default_used);
        // Client sessions are kept by the layer's own cache, never the library's.
        if (rc == 0 && lib->SSL_CTX_set_session_cache_mode(*context, kCacheModeOff) == 0)
            kelmssl_ErrTrace(u"kelmssl_Create_xSSL_CTX", u"SSL_CTX_set_session_cache_mode", nullptr, nullptr,
                             0);
    } else {
        // The outputs were cleared on entry, so an unknown role hands out a null context.
        rc = SSSLERR_BAD_ROLE;
    }
    return rc;
}

// Does nothing for a null context or when the library's table is not there.
void kelmssl_Free_xSSL_CTX(VC_SSL_CTX* ctx) {
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (ctx != nullptr && lib != nullptr) lib->SSL_CTX_free(ctx);
}

// Size 0 turns the cache off and empties it, a positive size turns it on and sets its limit, a
// negative one leaves both alone. So size -1 with flush 1 drops the sessions and keeps the
// settings. Without a server's context nothing is touched and both counts stay -1.
void kelmssl_ModifyCache_xSSL_CTX(VC_SSL_CTX* ctx, int role, int size, unsigned char flush, int* before,
                                  int* after) {
    if (before != nullptr) *before = -1;
    if (after != nullptr) *after = -1;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (ctx == nullptr || role != SSSL_ROLE_SERVER || lib == nullptr) return;
    // Read before the flush and again as the last step, so the caller can compare the counts.
    if (before != nullptr) lib->SSL_CTX_get_session_cache_number(ctx, before);
    if (size == 0) lib->SSL_CTX_set_session_cache_mode(ctx, kCacheModeOff);
    if (size > 0) lib->SSL_CTX_set_session_cache_mode(ctx, kCacheModeServer);
    if (flush != 0 || size == 0) lib->SSL_CTX_flush_session_cache(ctx, 0);
    if (size > 0) lib->SSL_CTX_set_session_cache_max_items(ctx, size);
    if (after != nullptr) lib->SSL_CTX_get_session_cache_number(ctx, after);
}

// Puts the certificate's remaining seconds into *validity, which must not be null: 0 is expired,
// -2 not yet valid, -1 unknown. Expiry is no error: the call warns and returns VUN_O_K, so a
// caller who cares has to look at *validity. Anonymous clients are skipped.
int kelmssl_CheckCredLifetime_xSSL_CTX(VC_SSL_CTX* ctx, int role, const char* pse, long* validity,
                                       VC_Certificate** own) {
    if (own != nullptr) *own = nullptr;
    *validity = -1;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (ctx == nullptr || role == SSSL_ROLE_ANONYMOUS_CLIENT || lib == nullptr) return VUN_O_K;
    if (lib->SSL_CTX_get_default_pse_cert == nullptr) {
        VunISSLLineA7(2, "  ** Warning: VUNCRYPTOLIB without SSL_CTX_get_default_pse_cert!\n");
        return VUN_O_K;
    }
    VC_Certificate* cert = nullptr;
    int seconds = -1;
    const char* utc = nullptr;
    // On this error *validity keeps its -1 and *own its null.
    if (lib->SSL_CTX_get_default_pse_cert(ctx, -1, &cert, &seconds, &utc) != 1) return SSSLERR_PSE_ERROR;
    // While the layer is starting the flag is still false, and the lines then begin with "= " like
    // the start banner.
    const char* prefix = sssl_is_initialized ? "  " : "= ";
    bool warned = false;
    if (seconds == 0 || seconds == -2) {
        warned = true;
        VunISSLLineA7(1,
                      "*** WARNING => Own Cert %.32s! -- limiting UTCTime=%.32s\n%s  PSE file=\"%.256s\"\n",
                      seconds == 0 ? "Expired" : "Not Yet Valid", utc != nullptr ? utc : "??", prefix,
                      pse != nullptr ? pse : "??");
    } else if (seconds > 0 && seconds < 2147483647) {
        int hours = 0, minutes = 0, rest = 0;
        // As an example, 100000 seconds come out as 1 day and 03:46:40.
        const long days = kelmssl_convert_time_dhms(seconds, &hours, &minutes, &rest);
        VunISSLLineA7(
            2, "%2s  Cert validity %d days +%02d:%02d:%02d -- UTCTime=%.32s\n%s  PSE file=\"%.256s\"\n",
            prefix, static_cast<int>(days), hours, minutes, rest, utc != nullptr ? utc : "??", prefix,
            pse != nullptr ? pse : "??");
    }
    // A certificate that drew the warning is described whatever ct_level is, others from level 2
    // on.
    if (warned || ct_level >= 2) kelmssl_trace_certinfo(cert, 15);
    *validity = seconds;
    if (own != nullptr) *own = cert;
    return VUN_O_K;
}

// *matches ends as 1 for a fit, 0 for a mismatch and -1 when that was not decided: no context,
// certificate or name, or another error in the comparison. The return code tells only of the
// lifetime check, so a mismatch still gives VUN_O_K.
int kelmssl_MatchServerName_xSSL_CTX(VC_SSL_CTX* ctx, int role, const char* pse, const char* name,
                                     int* matches, long* validity) {
    if (matches != nullptr) *matches = -1;
    long ignored = -1;
    // The lifetime check writes through validity without a test, so a null pointer is replaced by
    // a local variable.
    if (validity == nullptr) validity = &ignored;
    *validity = -1;
    if (ctx == nullptr) return VUN_O_K;
    VC_Certificate* cert = nullptr;
    if (const int rc = kelmssl_CheckCredLifetime_xSSL_CTX(ctx, role, pse, validity, &cert); rc != 0)
        return rc;
    if (cert != nullptr && name != nullptr && matches != nullptr) {
        std::u16string wide(name, name + std::strlen(name));
        const int rc =
            kelmssl_MatchServerNameToCert(nullptr, cert, reinterpret_cast<const VUN_UTF16*>(wide.c_str()));
        if (rc == 0) *matches = 1;
        if (rc == SSSLERR_SERVER_CERT_MISMATCH) *matches = 0;
    }
    return VUN_O_K;
}

// *length is the buffer's size on entry and the length of the id on return. Without a session, or
// when reading fails, it becomes 0 while the code stays VUN_O_K, so callers have to test the
// length.
int kelmssl_get_session_id(KELMSSL_SESSION* record, unsigned char* buffer, int* length) {
    const int size = *length;
    if (buffer != nullptr && size > 0) std::memset(buffer, 0, static_cast<size_t>(size));
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    VC_SSL_SESSION* session = nullptr;
    if (lib == nullptr || record == nullptr || record->ssl == nullptr ||
        lib->SSL_get_session(record->ssl, &session) == 0 || session == nullptr) {
        // Without a library or an ssl nothing was asked, so there is no library error to trace.
        if (lib != nullptr && record != nullptr && record->ssl != nullptr)
            kelmssl_ErrTrace(u"kelmssl_get_session_id", u"SSL_get_session", record, record->ssl, 0);
        *length = 0;
        return VUN_O_K;
    }
    if (lib->SSL_SESSION_get_session_id(session, buffer, length) == 0) {
        kelmssl_ErrTrace(u"kelmssl_get_session_id", u"SSL_SESSION_get_session_id", record, record->ssl, 0);
        *length = 0;
    }
    return VUN_O_K;
}

// A given name wins, and data is not looked at then. Otherwise data is loaded into a new memory
// PSE, whose name goes to *pse and, widened, into buffer. *name_out then points to buffer and is
// good only as long as that is.
int kelmssl_optional_mempse(const VUN_UTF16* name, const void* data, uint32_t length, const char** pse,
                            VUN_UTF16* buffer, size_t units, const VUN_UTF16** name_out) {
    *name_out = name;
    if (name != nullptr || data == nullptr || length == 0) return VUN_O_K;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    // The delete function is called by kelmssl_ForgetPseNames and not here. Without it the PSE
    // could not be removed again, so none is created.
    if (lib == nullptr || lib->vun_create_memory_PSE == nullptr || lib->vun_load_memory_PSE == nullptr ||
        lib->vun_delete_memory_PSE == nullptr) {
        return SSSLERR_INCOMPATIBLE_LIB;
    }
    // The loader takes an int, so a length above 0x7fffffff is refused before a PSE is created.
    if (length > 0x7fffffffU || lib->vun_create_memory_PSE(pse) != 0 || *pse == nullptr)
        return SSSLERR_OUT_OF_MEMORY;
    // On this error and the next, *pse stays set. kelmssl_DefaultPseNames passes kelmssl_mempse
    // for it, so kelmssl_ForgetPseNames can still delete the PSE.
    if (lib->vun_load_memory_PSE(*pse, data, static_cast<int>(length)) != 0) return SSSLERR_OUT_OF_MEMORY;
    const size_t n = std::strlen(*pse);
    if (n >= units) return SSSLERR_OUT_OF_MEMORY;
    // Runs up to and including n, so the zero is copied too; the test above made sure it fits.
    for (size_t i = 0; i <= n; ++i) buffer[i] = static_cast<unsigned char>((*pse)[i]);
    *name_out = buffer;
    return VUN_O_K;
}

// Works through the three roles and returns at the first failure, keeping the names of the roles
// already done. Filled slots are skipped, so a later call goes on with the missing ones, and new
// names take effect only after kelmssl_ForgetPseNames.
int kelmssl_DefaultPseNames(uint32_t, const VUN_UTF16* server, const VUN_UTF16* client,
                            const VUN_UTF16* anonymous, const vunssl_init_params* params) {
    struct Row {
        int role;
        const VUN_UTF16* name;
        const VUN_UTF16* parameter;
        const VUN_UTF16* file;
    } rows[] = {{SSSL_ROLE_SERVER, server, u"server_pse", u"VUNSSLS.pse"},
                {SSSL_ROLE_CLIENT, client, u"client_pse", u"VUNSSLC.pse"},
                {SSSL_ROLE_ANONYMOUS_CLIENT, anonymous, u"anon_pse", u"VUNSSLA.pse"}};
    for (const Row& row : rows) {
        if (g_default_pse[row.role] != nullptr) continue;
        const VUN_UTF16* name = row.name;
        const VUN_UTF16* directory = kelmssl_pse_dir();
        // 127 of its 128 units take a name: a memory PSE name of 127
        // characters is refused.
        VUN_UTF16 memory_name[128];
        // Only the anonymous client can take its PSE from memory, and only when no name was given
        // for it.
        if (row.role == SSSL_ROLE_ANONYMOUS_CLIENT && params != nullptr && name == nullptr) {
            const void* const* data = KelmsslParamField(params, &vunssl_init_params::memory_pse);
            const uint32_t* length = KelmsslParamField(params, &vunssl_init_params::memory_pse_length);
            if (data != nullptr && length != nullptr && *data != nullptr && *length != 0) {
                const int rc = kelmssl_optional_mempse(nullptr, *data, *length, &kelmssl_mempse, memory_name,
                                                       127, &name);
                if (rc != 0) return rc;
                // The name now stands for a PSE in memory and not for a file, so no directory may
                // be put before it.
                if (name != nullptr) directory = nullptr;
            }
        }
        VUN_UTF16* name16 = nullptr;
        char* name7 = nullptr;
        if (const int rc = VunISSLComposeFilename(name, row.parameter, row.file, directory, &name16, &name7);
            rc != 0)
            return rc;
        // g_default_pse takes over name7, which kelmssl_ForgetPseNames frees. name16 is only
        // copied from and freed at the end of the round.
        g_default_pse[row.role] = name7;
        size_t n = 0;
        // A longer name is cut at 255 units in this copy alone; the one in g_default_pse stays
        // whole.
        for (; name16 != nullptr && name16[n] != 0 && n < 255; ++n) g_configured_pse[row.role][n] = name16[n];
        g_configured_pse[row.role][n] = 0;
        std::free(name16);
    }
    return VUN_O_K;
}

// The range test keeps a wrong role from reading outside the array. Null means a wrong role or no
// name yet, and the pointer is good only until kelmssl_ForgetPseNames.
const char* kelmssl_default_pse(int role) { return role >= 1 && role <= 3 ? g_default_pse[role] : nullptr; }

// A valid role without a name gives an empty string here, where kelmssl_default_pse gives null.
const VUN_UTF16* kelmssl_configured_pse(int role) {
    return role >= 1 && role <= 3 ? g_configured_pse[role] : nullptr;
}

// Has to run while the library is loaded: without its table the memory PSE is only forgotten, not
// deleted. The nulled slots let kelmssl_DefaultPseNames fill them again.
void kelmssl_ForgetPseNames() {
    for (int role = 1; role <= 3; ++role) {
        std::free(g_default_pse[role]);
        g_default_pse[role] = nullptr;
        g_configured_pse[role][0] = 0;
    }
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (kelmssl_mempse != nullptr && lib != nullptr && lib->vun_delete_memory_PSE != nullptr)
        lib->vun_delete_memory_PSE(kelmssl_mempse);
    kelmssl_mempse = nullptr;
}
