// The binding's start: loading and binding the cryptographic library, its
// version gates and trace callbacks, and the start-up check of KELMDIR.
#pragma once

#include <atomic>

#include "runtime/u16types.h"
#include "tls/tls.h"
#include "tls/tls_cryptolib.h"
#include "tls/tls_internal.h"

// Option flags of vunssl_init_params read by the start.
inline constexpr uint32_t SSSL_PARAM_GOST_PLUGIN_NAME = 0x10;
inline constexpr uint32_t SSSL_DBGPARM_DLLOAD_TWICE = 0x40000;

// ---- process-wide library state (written by the one-time start and stop)
// The protocol version BEST stands for: 0x200, or 0x80 for an old library.
extern std::atomic<unsigned> kelmssl_best_pv_flag;
extern std::atomic<bool> kelmssl_lib_initialized;
extern std::atomic<bool> kelmssl_session_ciphersuites;  // the four session-suite calls are bound
extern std::atomic<bool> kelmssl_nonblocking;           // the version record allows memory-record I/O
extern std::atomic<bool> kelmssl_trace_registered;
extern std::atomic<bool> kelmssl_crypto_trace;   // the library's lines reach frk_tf
extern std::atomic<int> kelmssl_version_number;  // major * 1000000 + minor * 1000 + patch; 0 unknown
extern std::atomic<bool> kelmssl_gost_loaded;

// Loads name (absolute, or a file name beside this library) and binds every
// row: 0, -1 (not loadable, or a file or folder others could have changed) or
// -2 (a required call missing; nothing stays loaded).
int kelmssl_LoadLibrary(const VUN_UTF16* name, uint32_t option_flags);
// Cleans up and unloads the library and empties every slot; 0.
int kelmssl_UnloadLibrary();
// The library steps of the start, from choosing the file to the KELMDIR
// check: 0 or the code of the first failure (the library is unloaded then).
int kelmssl_LibraryStart(unsigned char read_profile, const vunssl_init_params* params);
int kelmssl_startup_check(unsigned char read_profile, const vunssl_init_params* params,
                          const VUN_UTF16* params_kelmdir);
int kelmssl_load_gost_plugin(unsigned char read_profile, const vunssl_init_params* params);
// Unloads the GOST plug-in when one is loaded.
void kelmssl_unload_gost_plugin();
// Unregisters the library's trace callbacks.
void kelmssl_unregister_trace();
// The layer's KELMDIR text (UTF-16), NULL when unknown; valid until the stop.
const VUN_UTF16* kelmssl_kelmdir();
// The library's version text, "" before the start.
const VUN_UTF16* kelmssl_version_text();
void kelmssl_free_start_texts();

extern "C" {
int Farrowkit_Trace_Callback(int type, const char* component, const char* location, const char* message);
int Farrowkit_GetTraceLevel_Callback(void);
}
void show_current_user();

// ---- protocol flags, cipher suites and configuration
inline constexpr unsigned SSSL_PV_TLSV1_3 = 0x400, SSSL_PV_TLSV1_2 = 0x200, SSSL_PV_TLSV1_1 = 0x100,
                          SSSL_PV_TLSV1_0 = 0x80, SSSL_PV_SSLV3 = 0x40, SSSL_PV_STRICT = 0x20,
                          SSSL_PV_CCEC = 0x10, SSSL_PV_NO_GAP = 4, SSSL_PV_BEST = 2, SSSL_PV_BC = 1;
inline constexpr unsigned KELMSSL_PV_SERVER_DEFAULT = 135, KELMSSL_PV_CLIENT_DEFAULT = 134;
inline constexpr const char* KELMSSL_CS_SERVER_DEFAULT = "135:PFS:HIGH::EC_X25519:EC_P256:EC_HIGH";
inline constexpr const char* KELMSSL_CS_CLIENT_DEFAULT = "134:PFS:HIGH:!aECDSA::EC_X25519:EC_P256:EC_HIGH";
// Further option flags of vunssl_init_params.
inline constexpr uint32_t SSSL_PARAM_SERVER_PV_FLAGS = 0x20, SSSL_PARAM_CLIENT_PV_FLAGS = 0x40,
                          SSSL_PARAM_NO_PUTENV = 0x80, SSSL_PARAM_NO_AUTOMAGIC_SNI = 0x100,
                          SSSL_PARAM_NO_PV_SANITIZING = 0x80000;
// Where the automatic client SNI switch was last set from.
inline constexpr int SSSL_CSNI_SOURCE_DEFAULT = 0, SSSL_CSNI_SOURCE_PROFILE = 1,
                     SSSL_CSNI_SOURCE_ENVIRONMENT = 2, SSSL_CSNI_SOURCE_CALLER = 3;

// Default flags of the sides: 135 and 134 until configured.
extern std::atomic<unsigned> kelmssl_default_pv_server;
extern std::atomic<unsigned> kelmssl_default_pv_client;
extern std::atomic<bool> kelmssl_no_sanitize;
extern std::atomic<bool> kelmssl_no_putenv;
extern std::atomic<bool> kelmssl_no_default_cred;
// Sessions read the switch while a caller may change it: atomics.
extern std::atomic<bool> sssl_csni_enabled;
extern std::atomic<int> sssl_csni_source;
// Configured default cipher-suite strings (flag field included), NULL until set.
extern char* kelmssl_default_cs_server;
extern char* kelmssl_default_cs_client;
extern const char* kelmssl_mempse;

// The suite part after a leading "digits:" field (NULL when none follows the
// digits) and the field's flags (0 when there is none).
const char* kelmssl_parse_pvflags_from_cs(const char* text, unsigned* flags);
unsigned kelmssl_pv_flags_sanitizer(const char* caller, unsigned flags, int role, unsigned char* removed);
int kelmssl_determine_pvflags_and_cs(int role, const VUN_UTF16* value, const VUN_UTF16* variable,
                                     const VUN_UTF16* variable_value, const VUN_UTF16* area,
                                     const VUN_UTF16* profile_name, const char* default_cs,
                                     char** ciphersuites, unsigned* flags);
int kelmssl_ReadVunProfile(const VUN_UTF16* area, uint32_t user_flags, const vunssl_init_params* params);
void kelmssl_ResetConfiguration();
// The PSE directory, NULL when none was found.
const VUN_UTF16* kelmssl_pse_dir();

// ---- library contexts and default credentials
struct KELMSSL_CTX_FUNCS;
extern const KELMSSL_CTX_FUNCS KelmSSL_CTXfuncs;
int kelmssl_Create_SSL_CTX(int version_mask, int type, int role, int options, const char* pse,
                           const char* fallback, const char* ciphersuites, const SSSL_ALPN_LIST* alpn,
                           unsigned char* fallback_used, VC_SSL_CTX** context, int* flags_in_use,
                           const char** ciphersuites_in_use);
int kelmssl_Create_xSSL_CTX(int role, const char* pse, const char* fallback, const char* ciphersuites,
                            int cache_size, int cache_lifetime, const SSSL_ALPN_LIST* alpn,
                            unsigned char* fallback_used, VC_SSL_CTX** context, int* flags,
                            const char** default_used);
void kelmssl_Free_xSSL_CTX(VC_SSL_CTX* ctx);
void kelmssl_ModifyCache_xSSL_CTX(VC_SSL_CTX* ctx, int role, int size, unsigned char flush, int* before,
                                  int* after);
int kelmssl_MatchServerName_xSSL_CTX(VC_SSL_CTX* ctx, int role, const char* pse, const char* name,
                                     int* matches, long* validity);
int kelmssl_CheckCredLifetime_xSSL_CTX(VC_SSL_CTX* ctx, int role, const char* pse, long* validity,
                                       VC_Certificate** own);
int kelmssl_push_alpn_list(SSSL_HDL_DESC* hdl, VC_SSL_CTX* ctx, VC_SSL* ssl, const SSSL_ALPN_LIST* alpn);
int kelmssl_get_session_id(KELMSSL_SESSION* record, unsigned char* buffer, int* length);
int kelmssl_optional_mempse(const VUN_UTF16* name, const void* data, uint32_t length, const char** pse,
                            VUN_UTF16* buffer, size_t units, const VUN_UTF16** name_out);
int kelmssl_DefaultPseNames(uint32_t flags, const VUN_UTF16* server, const VUN_UTF16* client,
                            const VUN_UTF16* anonymous, const vunssl_init_params* params);
const char* kelmssl_default_pse(int role);
const VUN_UTF16* kelmssl_configured_pse(int role);
void kelmssl_ForgetPseNames();
int kelmssl_CreateDefaultCreds(uint32_t roles);
int kelmssl_GetDefaultCred(int role, SSSL_CRED_ENTRY** cred, const char** pse);
SSSL_CRED_ENTRY* kelmssl_default_cred(int role);
bool kelmssl_default_pse_missing(int role);
void kelmssl_ForgetDefaultCreds();
// The PSE file a default credential uses now (its own or its fallback).
const char* kelmssl_default_pse_in_use(int role);
// After a reload of a default credential: which PSE it uses now.
void kelmssl_default_reloaded(int role, const char* fallback, bool fallback_used);
// The role's fallback name, set when a reload of its default chooses it.
void kelmssl_default_fallback(int role, const char* fallback);
// The names (UTF-16) of the PSE in use and of the fallback; NULL when none.
void kelmssl_default_names(int role, const VUN_UTF16** in_use, const VUN_UTF16** fallback);
void kelmssl_trace_cred(KELMSSL_SESSION* record, SSSL_CRED_ENTRY* cred, int auth_type, int kind);

// ---- the binding's table and session records
extern const KELMSSL_FUNCS KelmSSL_funcs;
int KelmSSL_SessionInit(SSSL_HDL_DESC* hdl);
int KelmSSL_SessionDone(SSSL_HDL_DESC* hdl);
// Sends what the write memory record still holds within *timeout (lowered by
// the time waited): 0, SSSLRC_EWOULDBLOCK when output is left,
// SSSLRC_CONN_CLOSED or an error.
int kelmssl_write_pending(SSSL_HDL_DESC* hdl, KELMSSL_SESSION* record, int* timeout);

// A field of the caller's record, or NULL when its size does not reach it.
template <typename T>
const T* KelmsslParamField(const vunssl_init_params* p, T const vunssl_init_params::*field) {
    if (p == nullptr) return nullptr;
    const size_t end =
        reinterpret_cast<const char*>(&(p->*field)) - reinterpret_cast<const char*>(p) + sizeof(T);
    return p->size >= end ? &(p->*field) : nullptr;
}

// Small helpers several files of the folder share; each unit gets its own copy.
namespace {
inline const KELMSSL_LIB_FUNCS* TlsLib() { return kelmssl_lib.load(); }
inline KELMSSL_SESSION* TlsBindingRecord(SSSL_HDL_DESC* hdl) {
    return static_cast<KELMSSL_SESSION*>(hdl->binding_session);
}
}  // namespace
