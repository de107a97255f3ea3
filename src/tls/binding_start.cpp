// The binding's table, its start and stop, and the session record every TLS
// session owns beside its handle.
#include <cstdlib>
#include <cstring>

#include "tls/tls_binding.h"
#include "tls/tls_credentials.h"
#include "tls/tls_diagnostics.h"
#include "tls/tls_host_list.h"
#include "tls/tls_session.h"
#include "tls/tls_session_cache.h"

// Starts and stops the TLS binding and builds and tears down the record each session keeps in its
// handle's binding_session. KelmSSL_Init loads the library, reads the profile, creates the default
// credentials and only then hands out the function table, while most of its failures unwind
// through KelmSSL_Done. KelmSSL_SessionInit checks the handle's role against those default
// credentials, and KelmSSL_SessionDone flushes, shuts down and frees. The flag below, set from the
// caller's flags at start, decides whether a session without a default credential is an error.
std::atomic<bool> kelmssl_no_default_cred{false};

namespace {

// The fourth bit stays outside kUserDefault (1|2|4 = 7), so masking with it leaves only role bits:
// flags 9 give 9 & 7 = 1, the server alone.
constexpr uint32_t kUserServer = 1, kUserClient = 2, kUserAnonymous = 4, kUserNoDefaultCred = 8;
constexpr uint32_t kUserDefault = kUserServer | kUserClient | kUserAnonymous;

// Ends a session record and unhooks it from the handle, so a second KelmSSL_SessionDone finds
// nothing to free. peer_certs, pse_name and cred_hdl are only cleared, not freed.
void FreeRecordBindingStart(SSSL_HDL_DESC* hdl, KELMSSL_SESSION* record) {
    const KELMSSL_LIB_FUNCS* lib = kelmssl_lib.load();
    record->peer_certs = nullptr;
    // The session goes before the cache entry and context it was used with are released.
    if (record->ssl != nullptr && lib != nullptr) lib->SSL_free(record->ssl);
    record->ssl = nullptr;
    if (record->cache_entry != nullptr) VunISSLReleaseCacheEntry(&record->cache_entry, 0);
    record->pse_name = nullptr;
    hdl->cred_hdl = nullptr;
    if (record->context != nullptr) VunISSLReleaseCTX(&record->context, 0);
    std::free(record->sni_hostname);
    std::free(record->alpn_result);
    std::free(record->ciphersuites);
    std::free(record->read_buffer.data);
    std::memset(&record->read_buffer, 0, sizeof record->read_buffer);
    std::free(record);
    hdl->binding_session = nullptr;
}

}  // namespace

int KelmSSL_Init(unsigned char read_profile, const vunssl_init_params* params, const KELMSSL_FUNCS** table) {
    *table = nullptr;
    kelmssl_ForgetDefaultCreds();
    const uint32_t* user = KelmsslParamField(params, &vunssl_init_params::user_flags);
    const uint32_t* options = KelmsslParamField(params, &vunssl_init_params::option_flags);
    // No record at all asks for all three roles (7), but a record whose user_flags cannot be read
    // asks for none (0).
    const uint32_t user_flags = params == nullptr ? kUserDefault : (user != nullptr ? *user : 0);
    const uint32_t option_flags = options != nullptr ? *options : 0;
    if ((user_flags & kUserDefault) == 0)
        VunISSLLineA7(1, "= Initialization with _no_ default credentials\n");
    // Once set by a caller's record, these stay for the process.
    if ((option_flags & SSSL_PARAM_NO_PUTENV) != 0) kelmssl_no_putenv = true;
    if ((option_flags & SSSL_PARAM_NO_PV_SANITIZING) != 0) kelmssl_no_sanitize = true;

    int rc = kelmssl_LibraryStart(read_profile, params);
    // With no usable library there is nothing for KelmSSL_Done to unwind, so only the start texts
    // are freed.
    if (rc == SSSLERR_LIB_NOT_FOUND || rc == SSSLERR_INCOMPATIBLE_LIB) {
        kelmssl_free_start_texts();
        return rc;
    }
    if (rc == VUN_O_K) rc = kelmssl_ReadVunProfile(u"ssl", user_flags, params);
    if (rc == VUN_O_K) {
        kelmssl_no_default_cred = (user_flags & kUserNoDefaultCred) != 0;
        rc = kelmssl_CreateDefaultCreds(user_flags & kUserDefault);
    }
    if (rc == VUN_O_K) {
        // A missing client PSE only draws a warning, as a server-only process can still work.
        if (kelmssl_default_pse_missing(SSSL_ROLE_CLIENT)) {
            VunISSLLineA7(1, "******** Warning ********\n");
            VunISSLLineA7(1, "*** No SSL-client PSE \"%.256s\" available\n", "VUNSSLC.pse");
            VunISSLLineA7(1, "*** -- this might limit SSL-client side connectivity\n");
            VunISSLLineA7(1, "********\n");
        }
        SSSL_CRED_ENTRY* server = kelmssl_default_cred(SSSL_ROLE_SERVER);
        SSSL_CRED_ENTRY* client = kelmssl_default_cred(SSSL_ROLE_CLIENT);
        SSSL_CRED_ENTRY* anonymous = kelmssl_default_cred(SSSL_ROLE_ANONYMOUS_CLIENT);
        // One default credential of any role is enough. With none, start succeeds only if the
        // caller set flag 8.
        if (server != nullptr || client != nullptr || anonymous != nullptr || kelmssl_no_default_cred) {
            if (ct_level >= 1) {
                if (server != nullptr) kelmssl_show_cipher_suites(u"= ", server->context);
                if (params != nullptr && client != nullptr)
                    kelmssl_show_cipher_suites(u"= ", client->context);
                if (params != nullptr && anonymous != nullptr)
                    kelmssl_show_cipher_suites(u"= ", anonymous->context);
            }
            *table = &KelmSSL_funcs;
            return VUN_O_K;
        }
        VunISSLErrLineA7(
            "You MUST request SSSL_UF_NO_DEFAULT_CRED for VunSSLInit() without default creds!\n");
        rc = SSSLERR_ROLE_NOT_AVAIL;
    }
    // The result of KelmSSL_Done is dropped so that the caller sees the error that stopped the
    // start.
    KelmSSL_Done();
    return rc;
}

// Credentials and contexts are released while the library is still loaded. Unloading comes last,
// and its result is the only one reported.
int KelmSSL_Done() {
    VunISSLCleanupCredsAndCTX(0);
    kelmssl_ForgetDefaultCreds();
    kelmssl_ForgetPseNames();
    kelmssl_ResetConfiguration();
    kelmssl_free_start_texts();
    kelmssl_unload_gost_plugin();
    kelmssl_unregister_trace();
    kelmssl_no_default_cred = false;
    return kelmssl_UnloadLibrary();
}

int KelmSSL_SessionInit(SSSL_HDL_DESC* hdl) {
    // Zeroed memory matters: the teardown tells by null pointers which parts were never set up.
    auto* record = static_cast<KELMSSL_SESSION*>(std::calloc(1, sizeof(KELMSSL_SESSION)));
    if (record == nullptr) {
        KelmSSL_SessionDone(hdl);
        return SSSLERR_OUT_OF_MEMORY;
    }
    record->handshake_in_progress = 1;
    // Attached before the role checks, so that KelmSSL_SessionDone can find and free the record
    // when they fail.
    hdl->binding_session = record;

    int needed = 0;
    int rc = VUN_O_K;
    switch (hdl->role) {
        case SSSL_ROLE_CLIENT:
            if (hdl->auth_type == SSSL_AUTH_USE_CLIENT_CERT ||
                hdl->auth_type == SSSL_AUTH_SRVCERT_NO_VERIFY) {
                needed = SSSL_ROLE_CLIENT;
            } else if (kelmssl_default_cred(SSSL_ROLE_ANONYMOUS_CLIENT) != nullptr) {
                // The handle itself changes role here, so later code sees an anonymous client.
                // Without such a credential, needed becomes -1 and the lookup below is skipped.
                hdl->role = SSSL_ROLE_ANONYMOUS_CLIENT;
                needed = SSSL_ROLE_ANONYMOUS_CLIENT;
            } else {
                needed = -1;
            }
            break;
        case SSSL_ROLE_SERVER:
            needed = SSSL_ROLE_SERVER;
            break;
        case SSSL_ROLE_ANONYMOUS_CLIENT:
            if (hdl->auth_type != SSSL_AUTH_NO_CLIENT_CERT &&
                hdl->auth_type != SSSL_AUTH_ANON_SRVCERT_NO_VERIFY) {
                rc = SSSLERR_FUNC_ARGS;
            } else {
                needed = SSSL_ROLE_ANONYMOUS_CLIENT;
            }
            break;
        default:
            rc = SSSLERR_BAD_ROLE;
            break;
    }
    // The state records the missing credential either way. It is an error only if default
    // credentials were expected; otherwise the session stays open for one to be set later.
    if (rc == VUN_O_K && (needed == -1 || kelmssl_default_cred(needed) == nullptr)) {
        hdl->state = SSSL_STATE_NO_CRED;
        if (!kelmssl_no_default_cred) rc = SSSLERR_ROLE_NOT_AVAIL;
    }
    if (rc != VUN_O_K) KelmSSL_SessionDone(hdl);
    return rc;
}

// Closes in up to three steps: push pending data, send the shutdown, push what the shutdown
// produced. With SSSL_NBF_CLOSE_RETRY a blocked push returns early and keeps the record, so the
// caller must call again to have it freed.
int KelmSSL_SessionDone(SSSL_HDL_DESC* hdl) {
    const KELMSSL_LIB_FUNCS* lib = kelmssl_lib.load();
    if (lib != nullptr) lib->aux_free_error();
    auto* record = static_cast<KELMSSL_SESSION*>(hdl->binding_session);
    if (record == nullptr) return VUN_O_K;
    const bool retry = (hdl->io_flags & SSSL_NBF_CLOSE_RETRY) != 0;
    // Both pushes share the call's time limit.
    int timeout = hdl->io_timeout;
    int pushed = VUN_O_K;
    if (hdl->block_mode == SSSL_BLOCKMODE_NB) {
        pushed = kelmssl_write_pending(hdl, record, &timeout);
        if (pushed == SSSLRC_EWOULDBLOCK) {
            if (retry) return SSSLRC_EWOULDBLOCK;
            // Without the retry flag the close goes on, but the loss is remembered and the second
            // push is skipped.
            pushed = SSSLERR_UNSENT_DATA;
        }
    }
    int shutdown_rc = VUN_O_K;
    if (record->ssl != nullptr && lib != nullptr && !record->shutdown_done) {
        // Set before the call, so a repeated close goes straight to the pushes and does not shut
        // down twice.
        record->shutdown_done = 1;
        if ((hdl->io_flags & SSSL_NBF_SHUTDOWN_MODE) != 0) lib->SSL_set_shutdown_mode(record->ssl, 0);
        int out = 0;
        if (lib->SSL_shutdown(record->ssl, &out) == 0) {
            const int error = lib->th_last_error();
            int code = -1;
            lib->SSL_check_last_io(record->ssl, 0, &code);
            // A peer that is already gone or has closed is normal at this point, so these cases
            // leave shutdown_rc at success.
            if (code == VC_IO_NONE || code == VC_IO_CONNECTION_LOST || code == VC_IO_CLOSE_NOTIFY ||
                error == VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY) {
                lib->aux_free_error();
            } else {
                kelmssl_ErrTrace(u"KelmSSL_SessionDone", u"SSL_shutdown", record, record->ssl, 0);
                shutdown_rc = SSSLERR_SSL_SHUTDOWN;
            }
        }
    }
    if (hdl->block_mode != SSSL_BLOCKMODE_OLD && pushed != SSSLERR_UNSENT_DATA) {
        pushed = kelmssl_write_pending(hdl, record, &timeout);
        if (pushed == SSSLRC_EWOULDBLOCK) {
            if (retry) return SSSLRC_EWOULDBLOCK;
            pushed = SSSLERR_UNSENT_CLNOTIFY;
        }
    }
    FreeRecordBindingStart(hdl, record);
    // Unsent output outranks a failed shutdown when both happened.
    return pushed != VUN_O_K ? pushed : shutdown_rc;
}

// Entries are matched to the members of KELMSSL_FUNCS by position, so their order must follow that
// type. Two swapped functions of the same signature would still compile.
const KELMSSL_FUNCS KelmSSL_funcs = {
    KelmSSL_Init,
    KelmSSL_Done,
    KelmSSL_SessionInit,
    KelmSSL_SessionDone,
    KelmSSL_SessionStart,
    KelmSSL_Read,
    KelmSSL_Write,
    KelmSSL_ReadPending,
    KelmSSL_GetPeerInfo,
    KelmSSL_GetPeerInfo2,
    KelmSSL_ServerCacheCleanup,
    KelmSSL_SetSessionCred,
    KelmSSL_CreateCredHdl,
    KelmSSL_SetSessionCredHdl,
    KelmSSL_ReloadCred,
    KelmSSL_ReloadCredHdl,
    KelmSSL_ModifyCacheByCredHdl,
    KelmSSL_MatchTargetName,
    KelmSSL_SessionStartNB,
    KelmSSL_ReadNB,
    KelmSSL_WriteNB,
    KelmSSL_SetSessionParam,
    KelmSSL_GetSessionParam,
    KelmSSL_SetCredParam,
    KelmSSL_GetCredParam,
    KelmSSL_GetDefCredName,
    KelmSSL_SetParam,
    KelmSSL_PrefillReadBuffer,
};
