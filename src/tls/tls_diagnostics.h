// What the layer writes when a call of the cryptographic library fails: the
// library's last error, its cleaned error stack, the session's properties,
// and the compact detail text a session keeps for its caller; with the
// displays of protocol flags, cipher suites and certificates.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>

#include "tls/cryptolib.h"
#include "tls/tls_credentials.h"

// Most units of a session's detail text; a test may lower it.
extern size_t kelmssl_detail_limit;
// The library's information line of the start and when it was last shown.
extern char kelmssl_lib_info[256];
extern std::atomic<time_t> kelmssl_lib_info_shown;

void kelmssl_ErrTrace(const VUN_UTF16* function, const VUN_UTF16* call, KELMSSL_SESSION* record, VC_SSL* ssl,
                      int call_result);
void kelmssl_ErrTraceSslProps(const VUN_UTF16* function, const VUN_UTF16* call, const VUN_UTF16* outcome,
                              int io_code, SSSL_HDL_DESC* hdl, KELMSSL_SESSION* record);
void kelmssl_ErrTrace_detail(SSSL_HDL_DESC* hdl, const VUN_UTF16* call);
// The I/O code of a call result and its name (NULL and 0 without ssl).
void kelmssl_get_io_error(KELMSSL_SESSION* record, VC_SSL* ssl, int call_result, const VUN_UTF16** name,
                          int* code);
// The error stack without what helps nobody; free with the library's aux_free.
char* kelmssl_cleansed_ErrStack(int last_error);
int kelmssl_showstate(KELMSSL_SESSION* record);
int kelmssl_state_string(KELMSSL_SESSION* record, VUN_UTF16* buffer, size_t units);
// mask: 1 subject, 2 issuer, 4 serial number, 8 validity.
void kelmssl_trace_certinfo(VC_Certificate* cert, int mask);
void kelmssl_pvflags_string(VC_SSL_CTX* ctx, VC_SSL* ssl, const VUN_UTF16* function, const VUN_UTF16* prefix,
                            int role, VUN_UTF16* buffer, size_t units);
void kelmssl_show_pvflags(VC_SSL_CTX* ctx, VC_SSL* ssl, const VUN_UTF16* function, const VUN_UTF16* prefix,
                          int role, int level);
// 0, or 1 when a suite's name could not be looked up.
int kelmssl_show_cipher_suites(const VUN_UTF16* prefix, SSSL_CTX_REC* context);
void kelmssl_show_client_cipher_suites(KELMSSL_SESSION* record, const VUN_UTF16* function, int level);
void kelmssl_show_ssl_cipher_suites(VC_SSL* ssl, const VUN_UTF16* function, int level);
// Names joined by ':' into at most 1023 characters; a name that does not fit
// ends the list with "..." in its last three characters.
void kelmssl_join_cipher_names(const char* const* names, int count, char (&text)[1024]);
// The default cipher-suite text of a side.
const char* kelmssl_default_ciphersuites(int role);
