// The three default credentials of the process (server, client, anonymous
// client) with the fallback chain between their PSE files, and the trace of
// a session's credential.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "tls/tls_binding.h"
#include "tls/tls_credentials.h"
#include "tls/tls_names.h"

namespace {

// By role (index = role). Sessions read them while another caller makes a
// default on demand or reloads one: atomics.
std::atomic<SSSL_CRED_ENTRY*> g_default_cred[4] = {};
// The PSE name behind each default, null until one has been added. These are pointers and not
// copies, so the text must outlive its use here.
std::atomic<const char*> g_pse_in_use[4] = {};
// True when the role's own PSE was reported missing and the fallback stands in for it.
std::atomic<bool> g_pse_missing[4] = {};
// One creation on demand at a time: two callers asking for a missing
// default at once would each make one.
std::mutex g_on_demand;
// The names callers read (VunSSLGetDefaultCredName): in use and fallback.
VUN_UTF16 g_name_in_use[4][256] = {};
VUN_UTF16 g_fallback_name[4][256] = {};

// Copies at most 255 characters and always ends the text; a longer name is cut, and null gives an
// empty name. The cast to unsigned char keeps high bytes from being sign-extended: 0xE9 becomes
// 0x00E9 and not 0xFFE9.
void WidenDefaultCredentials(const char* text, VUN_UTF16 (&out)[256]) {
    size_t n = 0;
    for (; text != nullptr && text[n] != 0 && n < 255; ++n) out[n] = static_cast<unsigned char>(text[n]);
    out[n] = 0;
}

// Copies from g_pse_in_use, so that entry must be updated first. Both callers hold the cache lock,
// under which the names are read.
void NoteNames(int role, const char* fallback) {
    WidenDefaultCredentials(g_pse_in_use[role], g_name_in_use[role]);
    WidenDefaultCredentials(fallback, g_fallback_name[role]);
}

int Add(int role, const char* fallback) {
    unsigned char missing = 0;
    SSSL_CRED_ENTRY* cred = nullptr;
    const int rc = VunISSLAddCredential(&KelmSSL_CTXfuncs, kelmssl_default_pse(role), fallback, role, nullptr,
                                        -1, -1, &missing, &cred);
    // A failure leaves before anything is stored, so the role keeps the default and the names it
    // had.
    if (rc != 0) return rc;
    SsslCacheLock hold;  // the names are read under it
    g_pse_missing[role] = missing != 0;
    g_pse_in_use[role] = missing != 0 ? fallback : kelmssl_default_pse(role);
    NoteNames(role, fallback);
    // Stored last: a reader that finds the credential without taking the lock also finds its name
    // and missing flag in place.
    g_default_cred[role] = cred;
    return VUN_O_K;
}

}  // namespace

// The roles are bits: 1 server, 2 client, 4 anonymous client, so 7 makes all three. The order
// matters, because each later role takes its fallback from what the earlier ones have in use. A
// failure stops the run and keeps the defaults already made.
int kelmssl_CreateDefaultCreds(uint32_t roles) {
    if ((roles & 1) != 0) {
        if (const int rc = Add(SSSL_ROLE_SERVER, nullptr); rc != 0) return rc;
    }
    if ((roles & 2) != 0) {
        const char* fallback = g_default_cred[SSSL_ROLE_SERVER].load() != nullptr
                                   ? g_pse_in_use[SSSL_ROLE_SERVER].load()
                                   : nullptr;
        if (const int rc = Add(SSSL_ROLE_CLIENT, fallback); rc != 0) return rc;
    }
    if ((roles & 4) != 0) {
        // When the client itself runs on its fallback, this is already the server's file, so the
        // chain reaches the server through the client. Without a client default the server's file
        // is taken directly.
        const char* fallback = g_pse_in_use[SSSL_ROLE_CLIENT].load();
        if (fallback == nullptr) fallback = g_pse_in_use[SSSL_ROLE_SERVER];
        if (const int rc = Add(SSSL_ROLE_ANONYMOUS_CLIENT, fallback); rc != 0) return rc;
    }
    return VUN_O_K;
}

int kelmssl_GetDefaultCred(int role, SSSL_CRED_ENTRY** cred, const char** pse) {
    *cred = nullptr;
    if (pse != nullptr) *pse = nullptr;
    uint32_t bit;
    switch (role) {
        case SSSL_ROLE_SERVER:
            bit = 1;
            break;
        case SSSL_ROLE_CLIENT:
            bit = 2;
            break;
        case SSSL_ROLE_ANONYMOUS_CLIENT:
            bit = 4;
            break;
        default:
            return SSSLERR_BAD_ROLE;
    }
    // Tested without the mutex for the usual case and again under it, since another caller may
    // have made the default while this one waited.
    if (g_default_cred[role].load() == nullptr) {
        std::lock_guard<std::mutex> once(g_on_demand);
        if (g_default_cred[role].load() == nullptr) {
            // Add reads the role's PSE name, so the names must be set before the default is made.
            if (kelmssl_default_pse(role) == nullptr) {
                if (const int rc = kelmssl_DefaultPseNames(bit, nullptr, nullptr, nullptr, nullptr); rc != 0)
                    return rc;
            }
            // Makes only the role asked for. Defaults of other roles serve as fallback if they
            // exist, but are not created for that purpose.
            if (const int rc = kelmssl_CreateDefaultCreds(bit); rc != 0) return rc;
        }
    }
    *cred = g_default_cred[role];
    if (pse != nullptr) *pse = g_pse_in_use[role];
    return VUN_O_K;
}

SSSL_CRED_ENTRY* kelmssl_default_cred(int role) {
    return role >= 1 && role <= 3 ? g_default_cred[role].load() : nullptr;
}

bool kelmssl_default_pse_missing(int role) { return role >= 1 && role <= 3 && g_pse_missing[role]; }

void kelmssl_ForgetDefaultCreds() {
    // Only the references are cleared; nothing is freed here. The next kelmssl_GetDefaultCred for
    // a role creates its default again.
    for (int role = 0; role < 4; ++role) {
        g_default_cred[role] = nullptr;
        g_pse_in_use[role] = nullptr;
        g_pse_missing[role] = false;
        g_name_in_use[role][0] = 0;
        g_fallback_name[role][0] = 0;
    }
}

const char* kelmssl_default_pse_in_use(int role) {
    return role >= 1 && role <= 3 ? g_pse_in_use[role].load() : nullptr;
}

void kelmssl_default_fallback(int role, const char* fallback) {
    if (role < 1 || role > 3) return;
    SsslCacheLock hold;
    // Changes only the name that callers read; the credential and the PSE in use stay as they are.
    WidenDefaultCredentials(fallback, g_fallback_name[role]);
}

void kelmssl_default_reloaded(int role, const char* fallback, bool fallback_used) {
    if (role < 1 || role > 3) return;
    SsslCacheLock hold;
    // g_default_cred is left alone: a reload changes where the credential came from, while the
    // role keeps the same entry.
    g_pse_missing[role] = fallback_used;
    g_pse_in_use[role] = fallback_used ? fallback : kelmssl_default_pse(role);
    NoteNames(role, fallback);
}

void kelmssl_default_names(int role, const VUN_UTF16** in_use, const VUN_UTF16** fallback) {
    *in_use = *fallback = nullptr;
    if (role < 1 || role > 3) return;
    SsslCacheLock hold;
    // The caller gets a pointer into the static array, so a later reload rewrites the text it
    // points to. An empty name is reported as null.
    if (g_name_in_use[role][0] != 0) *in_use = g_name_in_use[role];
    if (g_fallback_name[role][0] != 0) *fallback = g_fallback_name[role];
}

void kelmssl_trace_cred(KELMSSL_SESSION* record, SSSL_CRED_ENTRY* cred, int auth_type, int kind) {
    if (ct_level < 2) return;
    static constexpr const char* kKinds[] = {"?!", "Matching", "Default", "Fallback"};
    // Kinds 1 to 3 print as Matching, Default and Fallback; 0 and values out of range print as
    // "?!".
    const char* kind_text = kind >= 0 && kind <= 3 ? kKinds[kind] : "?!";
    char sni[160];
    if (record != nullptr && record->sni_hostname != nullptr && record->sni_hostname[0] != 0) {
        std::snprintf(sni, sizeof sni, "for TLSextSNI=\"%.128s\"", record->sni_hostname);
    } else {
        std::snprintf(sni, sizeof sni, "for no TLSextSNI");
    }
    if (cred == nullptr) {
        VunISSLLineA7(2, "  no %s cred_hdl configured %s\n", kind_text, sni);
        return;
    }
    std::string auth;
    for (const VUN_UTF16* p = VunISSLAuthTypeName(static_cast<SSSL_AUTH_T>(auth_type)); *p != 0; ++p)
        auth.push_back(static_cast<char>(*p & 0x7f));
    const char* pse = record != nullptr && record->pse_name != nullptr ? record->pse_name : "?!";
    VunISSLLineA7(2, "  %s cred_hdl=%p  %s\n    (%.32s) PSE \"%.256s\"\n", kind_text,
                  static_cast<void*>(cred), sni, auth.c_str(), pse);
}
