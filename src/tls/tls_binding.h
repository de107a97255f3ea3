// The binding's start: loading and binding the cryptographic library, its
// version gates and trace callbacks, and the start-up check of KELMDIR.
#pragma once

#include <atomic>

#include "runtime/u16types.h"
#include "tls/tls.h"
#include "tls/tls_cryptolib.h"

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

// A field of the caller's record, or NULL when its size does not reach it.
template <typename T>
const T* KelmsslParamField(const vunssl_init_params* p, T const vunssl_init_params::*field) {
    if (p == nullptr) return nullptr;
    const size_t end =
        reinterpret_cast<const char*>(&(p->*field)) - reinterpret_cast<const char*>(p) + sizeof(T);
    return p->size >= end ? &(p->*field) : nullptr;
}
