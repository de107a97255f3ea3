// The binding's session work: handshake completion and the classification of
// library errors, the preparation of a session's library connection, output
// flushing, the record reader with the ClientHello inspection, and the
// session I/O behind the slot table.
#pragma once

#include <cstddef>

#include "tls/cryptolib.h"
#include "tls/tls_internal.h"

struct VC_Certificates;

// ---- handshake completion and error classification
// After a library call that may have advanced the handshake: 0 or the
// layer's result (default_rc when nothing more telling is known).
int kelmssl_client_handshake_final(const VUN_UTF16* caller, const VUN_UTF16* operation, int default_rc,
                                   SSSL_HDL_DESC* hdl, int op_result);
int kelmssl_server_handshake_final(const VUN_UTF16* caller, const VUN_UTF16* operation, int default_rc,
                                   SSSL_HDL_DESC* hdl, int op_result);
// The status of the session's socket (or NI handle): 0, -10 or -33.
int kelmssl_socket_status(SSSL_HDL_DESC* hdl, bool blocking);
// The layer's result for a fatal alert the peer sent (-103 for others).
int kelmssl_kelmor_err_2_alertrc(int code);
// A failed SSL_read: 0 (result above 0), -10, a socket status or -58/-101.
int kelmssl_read_error(const VUN_UTF16* caller, SSSL_HDL_DESC* hdl, int read_result);
int kelmssl_ShowCaDNames(KELMSSL_SESSION* record, int level, bool renegotiation);
void kelmssl_get_protocol_versions(KELMSSL_SESSION* record, int* first, const VUN_UTF16** first_name,
                                   int* second, const VUN_UTF16** second_name);
// The suite in use: its name (malloc'd UTF-16, may be NULL) and two-byte id.
int kelmssl_cur_cipher_suite(const VUN_UTF16* caller, KELMSSL_SESSION* record, bool quiet, VUN_UTF16** name,
                             int* id);
int kelmssl_get_alpn_result(const VUN_UTF16* caller, KELMSSL_SESSION* record);
VUN_UTF16* kelmssl_session_id_string(const unsigned char* bytes, int length, VUN_UTF16* buffer, size_t units);
// The n-th peer certificate (1: the peer's own) copied into encoded (data
// malloc'd; empty past the chain's end); root_index n when it is self-signed.
int kelmssl_getcertificate(KELMSSL_SESSION* record, int n, SSSL_CERT_DATA* encoded, int* root_index,
                           bool force_trace);
// "AB:CD:..." of a serial number (malloc'd), NULL for none.
VUN_UTF16* kelmssl_serialno_string(const VC_OctetString* serial);

// ---- session set-up, client cache and output flushing
int kelmssl_socket_prepare(SSSL_HDL_DESC* hdl);
int kelmssl_automagic_clientSNI(SSSL_HDL_DESC* hdl);
int kelmssl_SSL_prepare(SSSL_HDL_DESC* hdl);
int kelmssl_AuthType2Verify(int role, int auth_type, int* verify_mode);
int kelmssl_Create_SSL(SSSL_HDL_DESC* hdl, KELMSSL_SESSION* record, int role);
int kelmssl_AddSSL2Cache(SSSL_HDL_DESC* hdl, bool drop_first);
void kelmssl_cli_cache_update_on_renego(SSSL_HDL_DESC* hdl);
int kelmssl_CopySessionBySSL(void* connection, void* cached);
void kelmssl_FreeSSL(void* connection);
// Bytes of the write memory record not yet sent.
int kelmssl_unsent(const KELMSSL_SESSION* record);

// ---- record reader
inline constexpr int KELMSSL_MAX_RECORD = 31776;       // buffer room a record may ask for
inline constexpr int KELMSSL_MAX_RECORD_DATA = 31744;  // a record header's length field
inline constexpr int KELMSSL_MAX_PREFILL = 66560;
int kelmssl_realloc_rdbuf(int size, KELMSSL_READ_BUFFER* buffer, bool prefill);
// The record header at bytes (available bytes readable there, at least 5).
int kelmssl_decode_tlsrec(SSSL_HDL_DESC* hdl, const unsigned char* bytes, int available, int* record_length,
                          unsigned char* record_type);
// A server's first bytes in SSLv2 form (byte 0 from 0x80, byte 2 = 1): 0 with
// the record length, 1 not decided yet (fewer than 11 bytes), or the failure.
int kelmssl_check_sslv2_hello(SSSL_HDL_DESC* hdl, const unsigned char* bytes, int available,
                              int* record_length);
int kelmssl_check_TLSext_SNI(SSSL_HDL_DESC* hdl, int record_type, const unsigned char* record,
                             int record_length);
const VUN_UTF16* kelmssl_tls_version(int major, int minor);
int kelmssl_read(SSSL_HDL_DESC* hdl, KELMSSL_READ_BUFFER* buffer, unsigned char* dest, int room, int* timeout,
                 int* delivered);

// ---- binding operations (slot table)
int KelmSSL_SessionStart(SSSL_HDL_DESC* hdl);
int KelmSSL_SessionStartNB(SSSL_HDL_DESC* hdl);
int KelmSSL_Read(SSSL_HDL_DESC* hdl, void* buffer, int max, int* got);
int KelmSSL_Write(SSSL_HDL_DESC* hdl, const void* buffer, int length, int* written);
int KelmSSL_ReadPending(SSSL_HDL_DESC* hdl, int* count);
int KelmSSL_ReadNB(SSSL_HDL_DESC* hdl, void* buffer, int max, int* got);
int KelmSSL_WriteNB(SSSL_HDL_DESC* hdl, const void* buffer, int length, int* written);
int KelmSSL_PrefillReadBuffer(SSSL_HDL_DESC* hdl, const void* data, int length, int* taken);

int KelmSSL_GetPeerInfo(SSSL_HDL_DESC* hdl, unsigned char failed);
int KelmSSL_GetPeerInfo2(SSSL_HDL_DESC* hdl, int first, int max, int* delivered, unsigned char failed);
int KelmSSL_ServerCacheCleanup(SSSL_CTX_REC* context, time_t now, int* before, int* after);
int KelmSSL_SetSessionCred(SSSL_HDL_DESC* hdl, const VUN_UTF16* name, int* auth_type);
int KelmSSL_CreateCredHdl(const VUN_UTF16* name, int role, const VUN_UTF16* ciphersuites, int cache_size,
                          int cache_lifetime, SSSL_CRED_ENTRY** cred);
int KelmSSL_SetSessionCredHdl(SSSL_HDL_DESC* hdl, SSSL_CRED_ENTRY* cred, int* auth_type);
int KelmSSL_ReloadCred(const VUN_UTF16* name, int method, int* count);
int KelmSSL_ReloadCredHdl(SSSL_CRED_ENTRY* cred, int method, const char* ciphersuites, int cache_size,
                          int cache_lifetime, int* reloaded);
int KelmSSL_ModifyCacheByCredHdl(SSSL_CRED_ENTRY* cred, unsigned char flush, int cache_size,
                                 int cache_lifetime);
int KelmSSL_MatchTargetName(SSSL_HDL_DESC* hdl, const VUN_UTF16* unused, const VUN_UTF16* target);
int KelmSSL_SetSessionParam(SSSL_HDL_DESC* hdl, int id, int iarg, const VUN_UTF16* value);
int KelmSSL_GetSessionParam(SSSL_HDL_DESC* hdl, int id, int* length, void* buffer);
int KelmSSL_SetCredParam(SSSL_CRED_ENTRY* cred, int id, int iarg, const VUN_UTF16* value);
int KelmSSL_GetCredParam(SSSL_CRED_ENTRY* cred, int id, int* length, void* buffer);
int KelmSSL_GetDefCredName(int role, const VUN_UTF16** current, const VUN_UTF16** configured,
                           const VUN_UTF16** fallback, const VUN_UTF16** directory);
int KelmSSL_SetParam(int id, int iarg, const VUN_UTF16* value);
