// Inside the TLS layer: the session handle, the process-wide state kept by the
// start, the checks every public call makes, the common exit tracer and the
// small text and address helpers the whole layer uses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "ni/ni.h"
#include "ni/si.h"
#include "process/thr.h"
#include "runtime/u16types.h"
#include "tls/tls.h"

inline constexpr uint32_t SSSL_HDL_MAGIC = 0x12763455;

// Session states.
inline constexpr int SSSL_STATE_READY = 0;
inline constexpr int SSSL_STATE_NO_CRED = 1;
inline constexpr int SSSL_STATE_HANDSHAKE = 2;
inline constexpr int SSSL_STATE_ESTABLISHED = 4;
inline constexpr int SSSL_STATE_FAILED = 7;

// Block modes: the non-blocking calls drive the session; the blocking calls
// served by the non-blocking engine; the library reads and writes the socket.
inline constexpr unsigned char SSSL_BLOCKMODE_NB = 0;
inline constexpr unsigned char SSSL_BLOCKMODE_NEW = 1;
inline constexpr unsigned char SSSL_BLOCKMODE_OLD = 2;

// Protocol names of an ALPN request: each name followed by a zero byte.
struct SSSL_ALPN_LIST {
    unsigned char* data;
    int32_t length;  // bytes, terminators included
    int32_t count;
};

struct SSSL_CTX_REC;
struct CRED_BUNDLE;
struct SSSL_HDL_DESC;

// One entry of the credential list; a CRED_HDL points at one.
struct SSSL_CRED_ENTRY {
    SSSL_CTX_REC* context;  // NULL in an empty entry
    char* pse_name;
    char* fallback_pse_name;
    int32_t role;
    unsigned char has_fallback;
    unsigned char fallback_in_use;
};
static_assert(sizeof(SSSL_CRED_ENTRY) == 32);

struct SSSL_HDL_DESC {
    uint32_t magic;
    int32_t last_rc;
    uint32_t detail_len;
    VUN_UTF16* detail_text;
    uint32_t detail_room;
    SSSL_ROLE_T role;
    SSSL_AUTH_T auth_type;
    int32_t state;
    int32_t no_target_match;
    unsigned char more_data;
    unsigned char block_mode;
    unsigned char peer_cert_received;
    unsigned char session_resumed;
    CRED_BUNDLE* cred_bundle;
    SSSL_CRED_ENTRY* cred_hdl;
    void* binding_session;
    VUN_UTF16* target_hostname;
    VUN_UTF16* uds_path;
    uint64_t target_hostname_len;
    uint16_t client_port;
    uint16_t server_port;
    unsigned char client_addr[16];
    unsigned char server_addr[16];
    SSSL_ALPN_LIST alpn_list;
    VUN_UTF16* alpn_result;
    SI_SOCK* si_sock_ref;
    SI_SOCK si_sock;
    NI_HDL ni_hdl;
    uint32_t io_flags;
    int32_t io_timeout;
    uint32_t io_state;
    int32_t pending_len;
    unsigned char renegotiations;
    unsigned char prefilled;
    VUN_UTF16* client_cert_subject;
    VUN_UTF16* client_cert_issuer;
    VUN_UTF16* client_cert_serial;
    VUN_UTF16* server_cert_subject;
    VUN_UTF16* server_cert_issuer;
    VUN_UTF16* server_cert_serial;
    SSSL_CERT_DATA client_chain[6];
    SSSL_CERT_DATA server_chain[6];
    int32_t client_chain_count;
    int32_t server_chain_count;
    VUN_UTF16* sni_hostname;
    VUN_UTF16* cipher_name;
    uint32_t cipher_suite_id;
    unsigned char cipher_id[4];
    uint32_t cipher_id_len;
    uint32_t cipher_key_size;
    uint16_t protocol_version;
    unsigned char client_chain_has_root;
    unsigned char server_chain_has_root;
};

// The binding's record of one session (hung on the handle's binding_session).
struct SSSL_CACHE;
struct VC_SSL;
struct VC_BIO;
struct VC_MemRecord;
struct KELMSSL_READ_BUFFER {
    unsigned char* data;
    int consumed;
    int filled;
    int capacity;
    int record_length;  // of the record being read; 0 while its header is incomplete
    unsigned char content_type;
    unsigned char ccs_seen;
    unsigned char count_handshake;
    unsigned char continued;  // the record's bytes are the rest of a block the library left
};
struct KELMSSL_SESSION {
    VC_SSL* ssl;            // NULL until the handshake is prepared
    SSSL_CTX_REC* context;  // the credential's context, one reference held
    char* sni_hostname;     // sent by a client, received by a server; "" none
    char* alpn_result;
    char* ciphersuites;  // of this session only, or NULL
    void* peer_certs;
    const char* pse_name;  // borrowed from the context
    SSSL_CACHE* cache_entry;
    VC_BIO* read_bio;
    VC_MemRecord* read_mem;
    VC_BIO* write_bio;
    VC_MemRecord* write_mem;  // output the library produced that still has to reach the socket
    KELMSSL_READ_BUFFER read_buffer;
    int handshake_count;
    int verify_mode;
    int write_sent;  // bytes of write_mem already sent
    int protocol_flags;
    int session_id_length;
    unsigned char session_id[32];
    uint32_t bytes_written;
    uint32_t bytes_read;
    unsigned char handshake_in_progress;
    unsigned char flush_handshake_output;
    unsigned char expect_client_hello;
    unsigned char client_hello_inspected;
    unsigned char client_hello_tls13;
    unsigned char client_hello_long_session_id;
    unsigned char shutdown_done;  // SSL_shutdown ran: an end called again only pushes
};

// ---- the binding's slot table
inline constexpr int KELMSSL_SLOT_COUNT = 28;
struct KELMSSL_FUNCS;
using KELMSSL_INIT = int (*)(unsigned char read_profile, const vunssl_init_params* params,
                             const KELMSSL_FUNCS** table);
using KELMSSL_DONE = int (*)();
using KELMSSL_SESSION_OP = int (*)(SSSL_HDL_DESC* hdl);
// Slots 5, 19: reads up to max bytes; slots 6, 20: writes length bytes.
using KELMSSL_READ = int (*)(SSSL_HDL_DESC* hdl, void* buffer, int max, int* got);
using KELMSSL_WRITE = int (*)(SSSL_HDL_DESC* hdl, const void* buffer, int length, int* written);
using KELMSSL_READPENDING = int (*)(SSSL_HDL_DESC* hdl, int* count);
// Slot 8: fills the peer's first certificate, names, cipher and version into
// the handle's peer side.
using KELMSSL_GETPEERINFO = int (*)(SSSL_HDL_DESC* hdl, unsigned char failed);
// Slot 9: up to max more chain certificates from index first of the peer
// side, its root flag and the cipher id and key size; delivered counts them.
using KELMSSL_GETPEERINFO2 = int (*)(SSSL_HDL_DESC* hdl, int first, int max, int* delivered,
                                     unsigned char failed);
// Slot 10: sweeps a server context's library session cache at now.
using KELMSSL_SERVERCACHECLEANUP = int (*)(SSSL_CTX_REC* context, time_t now, int* before, int* after);
// Slots 11 and 13 hand back the session's authentication type.
using KELMSSL_SETSESSIONCRED = int (*)(SSSL_HDL_DESC* hdl, const VUN_UTF16* name, int* auth_type);
using KELMSSL_CREATECREDHDL = int (*)(const VUN_UTF16* name, int role, const VUN_UTF16* ciphersuites,
                                      int cache_size, int cache_lifetime, SSSL_CRED_ENTRY** cred);
using KELMSSL_SETSESSIONCREDHDL = int (*)(SSSL_HDL_DESC* hdl, SSSL_CRED_ENTRY* cred, int* auth_type);
using KELMSSL_RELOADCRED = int (*)(const VUN_UTF16* name, int method, int* count);
// Slot 15: reloads one credential (cipher suites 7-bit, NULL: as before).
using KELMSSL_RELOADCREDHDL = int (*)(SSSL_CRED_ENTRY* cred, int method, const char* ciphersuites,
                                      int cache_size, int cache_lifetime, int* reloaded);
using KELMSSL_MODIFYCACHE = int (*)(SSSL_CRED_ENTRY* cred, unsigned char flush, int cache_size,
                                    int cache_lifetime);
using KELMSSL_MATCHTARGETNAME = int (*)(SSSL_HDL_DESC* hdl, const VUN_UTF16* unused, const VUN_UTF16* target);
using KELMSSL_SETSESSIONPARAM = int (*)(SSSL_HDL_DESC* hdl, int id, int iarg, const VUN_UTF16* value);
// Slot 22: length holds the buffer's capacity on entry and the value's length
// on return.
using KELMSSL_GETSESSIONPARAM = int (*)(SSSL_HDL_DESC* hdl, int id, int* length, void* buffer);
using KELMSSL_SETCREDPARAM = int (*)(SSSL_CRED_ENTRY* cred, int id, int iarg, const VUN_UTF16* value);
using KELMSSL_GETCREDPARAM = int (*)(SSSL_CRED_ENTRY* cred, int id, int* length, void* buffer);
using KELMSSL_GETDEFCREDNAME = int (*)(int role, const VUN_UTF16** current, const VUN_UTF16** configured,
                                       const VUN_UTF16** fallback, const VUN_UTF16** directory);
using KELMSSL_SETPARAM = int (*)(int id, int iarg, const VUN_UTF16* value);
using KELMSSL_PREFILL = int (*)(SSSL_HDL_DESC* hdl, const void* data, int length, int* taken);
struct KELMSSL_FUNCS {
    KELMSSL_INIT init;
    KELMSSL_DONE done;
    KELMSSL_SESSION_OP session_init, session_done, session_start;
    KELMSSL_READ read;
    KELMSSL_WRITE write;
    KELMSSL_READPENDING read_pending;
    KELMSSL_GETPEERINFO get_peer_info;
    KELMSSL_GETPEERINFO2 get_peer_info2;
    KELMSSL_SERVERCACHECLEANUP server_cache_cleanup;
    KELMSSL_SETSESSIONCRED set_session_cred;
    KELMSSL_CREATECREDHDL create_cred_hdl;
    KELMSSL_SETSESSIONCREDHDL set_session_cred_hdl;
    KELMSSL_RELOADCRED reload_cred;
    KELMSSL_RELOADCREDHDL reload_cred_hdl;
    KELMSSL_MODIFYCACHE modify_cache_by_cred_hdl;
    KELMSSL_MATCHTARGETNAME match_target_name;
    KELMSSL_SESSION_OP session_start_nb;
    KELMSSL_READ read_nb;
    KELMSSL_WRITE write_nb;
    KELMSSL_SETSESSIONPARAM set_session_param;
    KELMSSL_GETSESSIONPARAM get_session_param;
    KELMSSL_SETCREDPARAM set_cred_param;
    KELMSSL_GETCREDPARAM get_cred_param;
    KELMSSL_GETDEFCREDNAME get_def_cred_name;
    KELMSSL_SETPARAM set_param;
    KELMSSL_PREFILL prefill_read_buffer;
};
static_assert(sizeof(KELMSSL_FUNCS) == KELMSSL_SLOT_COUNT * sizeof(void*));
int KelmSSL_Init(unsigned char read_profile, const vunssl_init_params* params, const KELMSSL_FUNCS** table);
int KelmSSL_Done();

// Ends a session through the binding and frees the handle (*hdl NULL), unless
// the binding answers -71: then the handle is kept for another call.
int VunISSLSessionDone(SSSL_HDL_DESC** hdl);
// The completion of every handshake: the peer's information, the server's
// name against the target host, the session's state (4 or 7) and the exit
// trace under name. Returns rc or the completion's failure.
int VunISSLSessionStartFin(const VUN_UTF16* name, SSSL_HDL_DESC* hdl, int rc);

// ---- process-wide state (set by the start, under the start lock)
extern std::atomic<bool> sssl_is_initialized;
extern std::atomic<const KELMSSL_FUNCS*> fp_SSLwrap;
extern THR_MUTEX sssl_hdl_cache_mtx;  // "SSSL_HDL_CACHE": credentials, contexts, caches, bundles
extern THR_MUTEX sssl_hostlist_mtx;   // "SSSL_HOSTLIST": the SNI block list
extern std::atomic<bool> threads_available;
extern SSSL_CRED_ENTRY* sssl_cred_list;
extern int sssl_cred_list_len;
extern int sssl_client_cache_size;
extern int sssl_client_cache_lifetime;
extern int sssl_server_cache_size;
extern int sssl_server_cache_lifetime;
extern unsigned char sssl_default_blockmode;
extern unsigned char sssl_use_profile;
extern VUN_UTF16* sssl_DIR_INSTANCE;
extern VUN_UTF16* sssl_DIR_LIBRARY;
// Test switch: 1 or 2 makes the creation of that mutex fail at the next start.
extern std::atomic<int> sssl_test_fail_mutex;

int VunPSSLDone();

// ---- live handles and bundles
// A new zeroed session handle with its magic, registered as live; NULL when
// memory is exhausted. The session calls fill it.
SSSL_HDL_DESC* VunISSLNewHdl();
// Frees what the handle owns, zeroes it, unregisters and frees it.
void VunISSLFreeHdl(SSSL_HDL_DESC* hdl);
void VunISSLRegisterBundle(const CRED_BUNDLE* bundle);
void VunISSLUnregisterBundle(const CRED_BUNDLE* bundle);
size_t VunISSLLiveHdlCount();

// The checks of a public call: -14, -46, -84 or 0. None reads through a
// pointer that is not a live handle, a list entry or a live bundle.
int VunISSLCheckHdl(const void* hdl);
int VunISSLCheckCredHdl(const void* cred);
int VunISSLCheckBundle(const void* bundle);

// ---- exit tracer
// Argument descriptors, six bits each, the first in the lowest bits.
inline constexpr unsigned SSSL_ARG_TEXT = 1;
inline constexpr unsigned SSSL_ARG_IN = 2;
inline constexpr unsigned SSSL_ARG_OUT = 4;
inline constexpr unsigned SSSL_ARG_PTR = 8;
inline constexpr unsigned SSSL_ARG_UNSIGNED = 16;
inline constexpr unsigned SSSL_ARG_SIGNED = 32;
// One inline argument inside the parentheses of the result line.
inline constexpr unsigned SSSL_ARG_INLINE = 18;

// After the descriptor come three values per described argument:
// const VUN_UTF16* label, const void* pointer, unsigned long number.
int VunPSSLApiTrace(SSSL_HDL_DESC* hdl, const VUN_UTF16* name, int rc, unsigned descriptor, ...);

// The exit of a public call: through the tracer when the level asks for it
// (always: every time, the tracer filters), showing text (may be NULL) as
// the call's own output. Returns rc.
int VunISSLCallExit(SSSL_HDL_DESC* hdl, const VUN_UTF16* name, int rc, const VUN_UTF16* text,
                    bool always = false);
// The start and handle checks of a public call: the handle, or NULL with *rc
// -6 or -14.
SSSL_HDL_DESC* VunISSLCheckedHdl(SSSL_HDL sssl_hdl, int* rc);

// ---- lines of the layer
void VunISSLErrLine(const VUN_UTF16* format, ...);
// The same with a 7-bit format, whose %s takes 7-bit text.
void VunISSLErrLineA7(const char* format, ...) __attribute__((format(printf, 1, 2)));
// An ordinary line at level when the trace level reaches it.
void VunISSLLine(int level, const VUN_UTF16* format, ...);
void VunISSLLineA7(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A warning line ("*** WARNING => ") at level 1.
void VunISSLWarnLineA7(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- socket line, addresses, dumps
void VunISSLTrcSocketInfo(int level, SSSL_HDL_DESC* hdl);
VUN_UTF16* VunISSLGetSocketInfo(SSSL_HDL_DESC* hdl, VUN_UTF16* buffer, size_t size);
VUN_UTF16* VunISSLSiAdrToStr(const unsigned char* address, VUN_UTF16* buffer, size_t size);
void VunISSLHexDump(int level, const VUN_UTF16* label, const void* data, size_t length);
void VunISSLHexDumpLine(int level, const unsigned char* data, unsigned long offset, int count, int width,
                        bool with_text);

// ---- copies and compares
int VunISSLCopyString(const VUN_UTF16* caller, const VUN_UTF16* text, const char* text7, size_t count,
                      VUN_UTF16** copy, size_t* copied);
int VunISSLCopyStringB7(const VUN_UTF16* caller, const VUN_UTF16* text, const char* text7, size_t count,
                        char** copy, size_t* copied);
char* VunISSLDupStringB7(const char* text, size_t length);
int VunISSLstrncasecmpU(const VUN_UTF16* a, const VUN_UTF16* b, size_t n);
int VunISSLstrncasecmp(const char* a, const char* b, size_t n);
int VunISSLstrcasecmp(const char* a, const char* b);
int VunISSLNibbleValueRAW(int digit);

// ---- profile parameters
int VunISSL_VunGParam(const VUN_UTF16* area, const VUN_UTF16* name, unsigned char required,
                      unsigned char quiet, const VUN_UTF16** value, VUN_UTF16** copy16, char** copy7,
                      int* number, unsigned char* flag, unsigned char* from_profile);

// Small helpers several files of the folder share; each unit gets its own copy.
namespace {
inline bool TlsSetUp(const SSSL_HDL_DESC* hdl) {
    return hdl->state == SSSL_STATE_READY || hdl->state == SSSL_STATE_NO_CRED;
}
inline const KELMSSL_FUNCS* TlsTable() { return fp_SSLwrap.load(); }
}  // namespace
