// The TLS layer: the public VunSSL calls through which NI runs TLS sessions on
// its sockets and the message-server client obtains credentials.
//
// Every call returns an int: 0 (VUN_O_K) for success, a negative SSSLERR_*
// code for an error, or a negative SSSLRC_* code for an outcome that is not an
// error (the peer closed, the call would block, the peer spoke no TLS, a host
// is on the SNI block list).
#pragma once

#include <cstdint>
#include <cstdio>

#include "ni/ni.h"
#include "ni/nicodes.h"
#include "ni/si.h"
#include "runtime/u16types.h"

// ---- return codes (gaps in the numbering are codes that do not exist)
inline constexpr int SSSLERR_LIB_NOT_FOUND = -1;
inline constexpr int SSSLERR_INCOMPATIBLE_LIB = -2;
inline constexpr int SSSLERR_LIBINIT_FAILED = -3;
inline constexpr int SSSLERR_OUT_OF_MEMORY = -4;
inline constexpr int SSSLERR_FUNC_ARGS = -5;
inline constexpr int SSSLERR_INIT_FIRST = -6;
inline constexpr int SSSLERR_NOT_YET_IMPLEMENTED = -7;
inline constexpr int SSSLERR_INTERNAL_BUG = -8;
inline constexpr int SSSLERR_UNKNOWN_BEHAVIOUR = -9;
inline constexpr int SSSLRC_CONN_CLOSED = -10;
inline constexpr int SSSLERR_SERVER_ONLY = -11;
inline constexpr int SSSLERR_CLIENT_ONLY = -12;
inline constexpr int SSSLERR_NO_CONTEXT_YET = -13;
inline constexpr int SSSLERR_BAD_SSSL_HDL = -14;
inline constexpr int SSSLERR_BAD_AUTH_TYPE = -15;
inline constexpr int SSSLERR_BAD_ROLE = -16;
inline constexpr int SSSLERR_SESSION_NOT_STARTED = -17;
inline constexpr int SSSLERR_SESSION_ALREADY_STARTED = -18;
inline constexpr int SSSLERR_PEER_INFO_FAILED = -19;
inline constexpr int SSSLERR_NO_CLIENT_CERT = -20;
inline constexpr int SSSLERR_NO_SERVER_CERT = -21;
inline constexpr int SSSLERR_VUNPARAM_MISSING = -22;
inline constexpr int SSSLERR_NEED_NI_HDL = -23;
inline constexpr int SSSLERR_BAD_NI_HDL = -24;
inline constexpr int SSSLRC_NO_SSL_REQUEST = -25;
inline constexpr int SSSLRC_HTTP_REQUEST = -26;
inline constexpr int SSSLRC_HTTPS_PROXY_REQUEST = -27;
inline constexpr int SSSLERR_MISSING_TARGET_HOSTNAME = -28;
inline constexpr int SSSLERR_THREAD_MALFUNCT = -29;
inline constexpr int SSSLERR_SERVER_CERT_MISMATCH = -30;
inline constexpr int SSSLERR_ROLE_NOT_AVAIL = -31;
inline constexpr int SSSLERR_NEED_SI_SOCK = -32;
inline constexpr int SSSLERR_BAD_SI_SOCK = -33;
inline constexpr int SSSLERR_SISEND = -36;
inline constexpr int SSSLERR_SIRECV = -37;
inline constexpr int SSSLERR_SIPEEK = -38;
inline constexpr int SSSLERR_PLATFORM_UNSUPPORTED = -39;
inline constexpr int SSSLERR_PSE_ERROR = -40;
inline constexpr int SSSLERR_FILENAME_TRUNCATED = -41;
inline constexpr int SSSLERR_CRED_NOT_FOUND = -42;
inline constexpr int SSSLERR_NOT_SUPPORTED_BY_LIB = -43;
inline constexpr int SSSLERR_NOT_IMPLEMENTED_SERVER = -44;
inline constexpr int SSSLERR_NOT_IMPLEMENTED_CLIENT = -45;
inline constexpr int SSSLERR_BAD_CRED_HDL = -46;
inline constexpr int SSSLERR_BAD_TARGET_NAME = -47;
inline constexpr int SSSLERR_BAD_MATCH_TYPE = -48;
inline constexpr int SSSLERR_BAD_MATCH_VALUE = -49;
inline constexpr int SSSLERR_CERT_PRIVKEY_MISMATCH = -52;
inline constexpr int SSSLERR_SSLCTX_NEW = -54;
inline constexpr int SSSLERR_SSL_NEW = -55;
inline constexpr int SSSLERR_SSL_ACCEPT = -56;
inline constexpr int SSSLERR_SSL_CONNECT = -57;
inline constexpr int SSSLERR_SSL_READ = -58;
inline constexpr int SSSLERR_SSL_WRITE = -59;
inline constexpr int SSSLERR_SSL_SHUTDOWN = -60;
inline constexpr int SSSLERR_SSL_SET_TYPE = -61;
inline constexpr int SSSLERR_SSL_SET_FD = -62;
inline constexpr int SSSLERR_BIO_MEM_NEW = -63;
inline constexpr int SSSLERR_SSL_SET_BIO = -64;
inline constexpr int SSSLERR_BIO_ERROR = -65;
inline constexpr int SSSLERR_SSL_CTRL = -66;
inline constexpr int SSSLERR_SSL_SET_VERIFY_MODE = -67;
inline constexpr int SSSLERR_SET_ALPN_PROTOCOLS = -68;
inline constexpr int SSSLERR_SESSION_CIPHERSUITES = -69;
inline constexpr int SSSLERR_LIB_WITHOUT_NONBLOCK = -70;
inline constexpr int SSSLRC_EWOULDBLOCK = -71;
inline constexpr int SSSLERR_BLOCKMODE_MISMATCH = -72;
inline constexpr int SSSLERR_TLS_RECORD_TOO_LARGE = -73;
inline constexpr int SSSLERR_BAD_SSL2_CLIENTHELLO = -74;
inline constexpr int SSSLRC_NO_SSL_RESPONSE = -75;
inline constexpr int SSSLERR_SRVNAME_NOTSERVICED = -76;
inline constexpr int SSSLERR_UNSENT_DATA = -77;
inline constexpr int SSSLERR_UNSENT_CLNOTIFY = -78;
inline constexpr int SSSLERR_UNKNOWN_PARAM = -79;
inline constexpr int SSSLERR_BAD_X500DN_IN_CERT = -80;
inline constexpr int SSSLERR_OWN_CERT_EXPIRED = -81;
inline constexpr int SSSLERR_PSE_MISSING_PIN = -82;
inline constexpr int SSSLERR_PSE_NOT_EXISTING = -83;
inline constexpr int SSSLERR_BAD_CRED_BUNDLE = -84;
inline constexpr int SSSLERR_CRED_BUNDLE_LIMIT = -85;
inline constexpr int SSSLERR_MISSING_SESSION_CRED = -86;
inline constexpr int SSSLERR_BAD_PARAM_VALUE = -87;
inline constexpr int SSSLERR_CRED_ROLE_MISMATCH = -88;
inline constexpr int SSSLERR_UNKNOWN_SESSION_PARAM = -90;
inline constexpr int SSSLERR_INVALID_SESSION_PARAM = -91;
inline constexpr int SSSLERR_BUFFER_TOO_SMALL = -92;
inline constexpr int SSSLERR_NO_IPADDR_NAME = -93;
inline constexpr int SSSLERR_NAME_TOO_LONG = -94;
inline constexpr int SSSLERR_BAD_SRVNAME = -95;
inline constexpr int SSSLERR_UNKNOWN_CRED_PARAM = -96;
inline constexpr int SSSLERR_BAD_CRED_PARAM = -97;
inline constexpr int SSSLERR_BAD_ALPN_LIST = -98;
inline constexpr int SSSLERR_NO_COMMON_CIPHERSUITE = -100;
inline constexpr int SSSLERR_PEER_CERT_EXPIRED = -101;
inline constexpr int SSSLERR_PEER_CERT_UNTRUSTED = -102;
inline constexpr int SSSLERR_HANDSHAKE_FAILURE = -103;
inline constexpr int SSSLERR_ALPN_NO_COMMON_PROTOCOL = -104;
inline constexpr int SSSLERR_ALPN_SERVER_ABORTED = -105;
inline constexpr int SSSLERR_MISSING_CLIENT_CERT = -106;
inline constexpr int SSSLERR_INAPPROPRIATE_FALLBACK = -107;
inline constexpr int SSSLERR_UNSUPP_PROTOCOL_VERSION = -108;
inline constexpr int SSSLERR_CLIENT_CERT_UNTRUSTED = -109;
inline constexpr int SSSLERR_CLIENT_CERT_EXPIRED = -110;
inline constexpr int SSSLERR_ALERT_UNEXPECTED_MESSAGE = -120;
inline constexpr int SSSLERR_ALERT_BAD_RECORD_MAC = -121;
inline constexpr int SSSLERR_ALERT_HANDSHAKE_FAILURE = -122;
inline constexpr int SSSLERR_ALERT_BAD_CERTIFICATE = -123;
inline constexpr int SSSLERR_ALERT_UNSUPP_CERTIFICATE = -124;
inline constexpr int SSSLERR_ALERT_CERTIFICATE_REVOKED = -125;
inline constexpr int SSSLERR_ALERT_CERTIFICATE_EXPIRED = -126;
inline constexpr int SSSLERR_ALERT_CERTIFICATE_UNKNOWN = -127;
inline constexpr int SSSLERR_ALERT_ILLEGAL_PARAMETER = -128;
inline constexpr int SSSLERR_ALERT_UNKNOWN_CA = -129;
inline constexpr int SSSLERR_ALERT_ACCESS_DENIED = -130;
inline constexpr int SSSLERR_ALERT_DECODE_ERROR = -131;
inline constexpr int SSSLERR_ALERT_DECRYPT_ERROR = -132;
inline constexpr int SSSLERR_ALERT_PROTOCOL_VERSION = -133;
inline constexpr int SSSLERR_ALERT_INSUFF_SECURITY = -134;
inline constexpr int SSSLERR_ALERT_INTERNAL_ERROR = -135;
inline constexpr int SSSLERR_ALERT_INAPPROPRIATE_FB = -136;
inline constexpr int SSSLERR_ALERT_MISSING_EXTENSION = -137;
inline constexpr int SSSLERR_ALERT_UNRECOGNIZED_NAME = -138;
inline constexpr int SSSLERR_ALERT_CERT_REQUIRED = -139;
inline constexpr int SSSLRC_SNI_BLOCKLIST_MATCH = -400;
inline constexpr int SSSLRC_AUTOMAGIC_SNI_INACTIVE = -401;

// ---- session roles and authentication modes
enum SSSL_ROLE_T : int {
    SSSL_ROLE_CLIENT = 1,
    SSSL_ROLE_SERVER = 2,
    SSSL_ROLE_ANONYMOUS_CLIENT = 3,  // a client without a certificate of its own
};

enum SSSL_AUTH_T : int {
    SSSL_AUTH_NO_CLIENT_CERT = 0,
    SSSL_AUTH_ASK_CLIENT_CERT = 1,
    SSSL_AUTH_REQUIRE_CLIENT_CERT = 2,
    SSSL_AUTH_USE_CLIENT_CERT = 3,
    SSSL_AUTH_ANON_SRVCERT_NO_VERIFY = 4,
    SSSL_AUTH_SRVCERT_NO_VERIFY = 5,
};

// IOstate word of the non-blocking calls. 0x200 has a text but is never set;
// a caller asking whether the handshake still runs tests 0x300.
inline constexpr unsigned SSSL_IO_NEED_READ = 0x1;
inline constexpr unsigned SSSL_IO_NEED_WRITE = 0x2;
inline constexpr unsigned SSSL_IO_HANDSHAKE = 0x100;

// Flags of the non-blocking calls (NI passes 0).
inline constexpr unsigned SSSL_NBF_READ_EXACT = 0x1;        // read exactly what the current record lacks
inline constexpr unsigned SSSL_NBF_READ_ALL = 0x4;          // read ahead as far as the buffer holds
inline constexpr unsigned SSSL_NBF_CLOSE_RETRY = 0x400;     // an end that cannot send in time answers -71
inline constexpr unsigned SSSL_NBF_READ_EMPTY = 0x800;      // read from the socket even for length 0
inline constexpr unsigned SSSL_NBF_SHUTDOWN_MODE = 0x1000;  // end without a close_notify
inline constexpr unsigned SSSL_NBF_NO_FLUSH = 0x2000;       // a read pushes no pending output
inline constexpr unsigned SSSL_NBF_WRITE_NOWAIT = 0x4000;   // once data is taken, push without waiting

// Global parameters of VunSSLSetParam.
inline constexpr int SSSL_GPARAM_AUTOMAGIC_SNI = 1;
inline constexpr int SSSL_GPARAM_ADD_SNI_BLOCKLIST = 2;
inline constexpr int SSSL_GPARAM_REPLACE_SNI_BLOCKLIST = 3;
inline constexpr int SSSL_GPARAM_FLUSH_SNI_BLOCKLIST = 4;
// Credential parameters of VunSSLSetCredParam.
inline constexpr int SSSL_CPARAM_TLSEXT_ALPN_LIST = 4;
// Session parameters of VunSSLSetSessionParam and VunSSLGetSessionParam.
inline constexpr int SSSL_SPARAM_TLSEXT_SNI_HOSTNAME = 1;
inline constexpr int SSSL_SPARAM_CHBIND_TLS_UNIQUE = 2;  // read only
inline constexpr int SSSL_SPARAM_BLOCKING_TYPE = 3;      // 1 or 2, before the start
inline constexpr int SSSL_SPARAM_TLSEXT_ALPN_LIST = 4;
inline constexpr int SSSL_SPARAM_TLSEXT_ALPN_RESULT = 5;  // read only
inline constexpr int SSSL_SPARAM_SESSION_CIPHERSUITES = 6;
// Reload conditions.
inline constexpr int SSSL_RELOAD_IFCHANGED = 0;
inline constexpr int SSSL_RELOAD_UNCONDITIONAL = 1;

// ---- the layer

// A TLS session: one record owned by the layer; callers hold only the pointer,
// which every call checks before use.
using SSSL_HDL = void*;
// A credential (a PSE with its library context): made by the layer, never
// freed by callers; checked as an entry of the layer's credential list.
using CRED_HDL = void*;
// Credentials of a server by the name a client asks for.
struct CRED_BUNDLE;

// An encoded certificate handed out by the peer-information calls; it belongs
// to the session.
struct SSSL_CERT_DATA {
    unsigned char* data;
    int32_t length;
};

// Optional input of VunSSLInit (texts UTF-16). size counts the bytes the
// caller filled; fields beyond it are not read.
struct vunssl_init_params {
    uint64_t size;
    uint32_t user_flags;    // 1 server, 2 client, 4 anonymous default credential, 8 none needed
    uint32_t option_flags;  // 1 server cache size, 2 its lifetime, 4 client cache size, 8 its lifetime, ...
    const VUN_UTF16* library_name;
    const VUN_UTF16* server_pse;
    const VUN_UTF16* client_pse;
    const VUN_UTF16* anonymous_pse;
    const VUN_UTF16* pse_directory;
    const VUN_UTF16* server_ciphersuites;
    int32_t server_cache_size;
    int32_t server_cache_lifetime;
    int32_t client_cache_size;
    int32_t client_cache_lifetime;
    const VUN_UTF16* client_ciphersuites;
    const VUN_UTF16* gost_plugin_name;
    uint32_t server_protocol_flags;
    uint32_t client_protocol_flags;
    const void* memory_pse;
    uint32_t memory_pse_length;
};
inline constexpr uint32_t SSSL_PARAM_SERVER_CACHE_SIZE = 0x1;
inline constexpr uint32_t SSSL_PARAM_SERVER_CACHE_LIFETIME = 0x2;
inline constexpr uint32_t SSSL_PARAM_CLIENT_CACHE_SIZE = 0x4;
inline constexpr uint32_t SSSL_PARAM_CLIENT_CACHE_LIFETIME = 0x8;

// Starts the layer once (a later call does nothing and returns 0). A failed
// start leaves it stopped with everything undone. 0, -4, -29 or the code of
// the library's start (-1 not found, -2 incompatible, ...).
int VunSSLInit(unsigned char read_profile, const vunssl_init_params* init_params, void* return_reserved);
// Stops the layer: the result of the library's stop, 0 when not started, -8
// while sessions still live (nothing is stopped then).
int VunSSLDone();

// ---- code names

// Name of rc, never NULL. A known code gives a constant text; an unknown one
// "SSSLERR-Unknown-0x%04x" in a buffer of the calling thread, valid until that
// thread's next unknown lookup. Needs no start of the layer; traces its entry
// at level 3 and its result at level 2.
const VUN_UTF16* VunSSLErrorName(int rc);

// ---- trace stream

// Makes fp the layer's trace stream (null: standard error). The cryptographic
// library's trace target follows when it was unset or was the previous stream.
// Works before and after the start; always 0.
int VunSSLSetTraceFile(FILE* fp);

// ---- sessions
// Outputs are zeroed first; texts and certificates handed out belong to the
// session and live until its end. A session is used by one thread at a time.

// Creates a session of role (1 CLIENT, 2 SERVER, 3 ANONYMOUS-CLIENT) and
// authentication type (SSSL_AUTH_T); CLIENT with 0 or 4 becomes
// ANONYMOUS-CLIENT. 0, or -31 in state 1 when the role has no default
// credential; -5, -6, -4, -15, -16. A failure leaves *sssl_hdl NULL.
int VunSSLSessionInit(SSSL_HDL* sssl_hdl, int role, int auth_type);
// The connection of the session, before the start: a copy of the socket
// record (-33 for none), or an NI handle (-24; -10 when it is broken).
int VunSSLSetSiSock(SSSL_HDL sssl_hdl, SI_SOCK* si_sock);
int VunSSLSetNiHdl(SSSL_HDL sssl_hdl, NI_HDL ni_hdl);
// The host a client means to reach: sent as SNI and matched against the
// server's certificate. -5 for NULL, empty or dots only; -12 on a server.
int VunSSLSetTargetHostname(SSSL_HDL sssl_hdl, const VUN_UTF16* hostname);
// "NONE" (any case) switches the match against the target host off (with a
// warning); anything else -48.
int VunSSLTargetMatchParam(SSSL_HDL sssl_hdl, const VUN_UTF16* matchparam);
// The handshake, blocking: 0 established; -30 the certificate does not name
// the target host; else the failure (the session can only be ended then).
int VunSSLSessionStart(SSSL_HDL sssl_hdl);
// One step of the handshake within timeout ms: 0 done, -71 call again (or
// VunSSLReadNB/VunSSLWriteNB with length 0) when the socket is ready for what
// *IOstate asks (SSSL_IO_*; 0x300 set: the handshake still runs).
int VunSSLSessionStartNB(SSSL_HDL sssl_hdl, unsigned flags, int timeout, unsigned* IOstate);
// Bytes already read from the connection (a peeked ClientHello), before the
// start: at most 66559 in all (-87), after the start -18.
int VunSSLPrefillReadBuffer(SSSL_HDL sssl_hdl, const void* data, int len, int* taken);
// Ends and frees the session (a close_notify is sent, waiting up to 10 s for
// pending output); *sssl_hdl becomes NULL. The result tells how the end went
// (-10: the peer had closed; -77/-78: output left unsent).
int VunSSLSessionDone(SSSL_HDL* sssl_hdl);
// The same within timeout; with SSSL_NBF_CLOSE_RETRY output that cannot be
// sent in time answers -71 and keeps the session for another call.
int VunSSLSessionDoneNB(SSSL_HDL* sssl_hdl, unsigned flags, int timeout, unsigned* IOstate);
// The session's last code with its name and description, and the detail text
// of the last failure (valid until the next failure or the end). Each output
// may be NULL.
int VunSSLSessionLastError(SSSL_HDL sssl_hdl, int* rc, const VUN_UTF16** rc_name, const VUN_UTF16** rc_desc,
                           const VUN_UTF16** rc_detail, unsigned* detail_len);

// ---- data
// Non-blocking read within timeout ms: 0 with *readlen bytes (0 possible), -71
// nothing complete yet (*IOstate tells what to wait for), -10 the peer closed.
// buf_max 0 only continues pending work (a running handshake, unsent output).
int VunSSLReadNB(SSSL_HDL sssl_hdl, void* buf, int buf_max, unsigned flags, int timeout,
                 unsigned char* bMoreData, unsigned* IOstate, int* readlen);
// Non-blocking write: *written counts the bytes taken; -71 output is still
// pending (call again with the rest, or with length 0). A negative len writes
// nothing, like 0.
int VunSSLWriteNB(SSSL_HDL sssl_hdl, const void* buf, int len, unsigned flags, int timeout, unsigned* IOstate,
                  int* written);
// Blocking read and write of a session started with VunSSLSessionStart
// (timeout is checked and otherwise unused: they wait without limit).
int VunSSLRead(SSSL_HDL sssl_hdl, void* buf, int buf_max, int timeout, int* readlen);
int VunSSLWrite(SSSL_HDL sssl_hdl, const void* buf, int len, int timeout, int* writelen);
// Decrypted bytes a read returns without touching the socket.
int VunSSLReadPending(SSSL_HDL sssl_hdl, int* pendlen);
int VunSSLReadPendingNB(SSSL_HDL sssl_hdl, int* plen, unsigned char* more, unsigned* ios);
int VunSSLIsSessionResumed(SSSL_HDL sssl_hdl, unsigned char* session_is_resumed);
// The peer's first certificate (cert and cert_len both or neither), its
// subject and issuer, and the cipher suite's name.
int VunSSLGetPeerInfo(SSSL_HDL sssl_hdl, const unsigned char** cert, int* cert_len,
                      const VUN_UTF16** subject_dn, const VUN_UTF16** issuer_dn,
                      const VUN_UTF16** csuite_name);
// The peer's chain (less a self-signed root when omit_root), the cipher id
// bytes and the key size; pairs given both or neither.
int VunSSLGetPeerInfo2(SSSL_HDL sssl_hdl, unsigned char omit_root, const SSSL_CERT_DATA** cert_array,
                       int* cert_array_size, const unsigned char** cipher_id, unsigned* cipher_id_len,
                       unsigned* cipher_key_size);
// Protocol version text, cipher suite name and id, the peer's subject, the
// ALPN protocol agreed and the SNI name (NULL when none).
int VunSSLGetPeerInfo3(SSSL_HDL sssl_hdl, const VUN_UTF16** proto_vers, const VUN_UTF16** csuite_name,
                       unsigned* csuite_id, const VUN_UTF16** peer_subj_name, const VUN_UTF16** alpn_result,
                       const VUN_UTF16** tlsext_sni);

// ---- credentials and parameters
// A state-0 or state-1 session takes the credential; success makes it
// startable (state 0), a failure unstartable (state 1, -86 at the start).
int VunSSLSetSessionCredential(SSSL_HDL sssl_hdl, const VUN_UTF16* cred_name);
int VunSSLSetSessionCredHdl(SSSL_HDL sssl_hdl, CRED_HDL cred_hdl);
// A server session picks its credential by the client's SNI name.
int VunSSLSetSessionCredBundle(SSSL_HDL sssl_hdl, CRED_BUNDLE* cred_bundle);
// The credential an established session used.
int VunSSLGetSessionCredHdl(SSSL_HDL sssl_hdl, CRED_HDL* cred_hdl);
// A credential of a PSE name or path, or "**DEFAULT**" of the role; csuites
// NULL and -1 for csize and cltime take the layer's settings.
int VunSSLCreateCredHdl(const VUN_UTF16* cred_name, int role, const VUN_UTF16* csuites, int csize, int cltime,
                        CRED_HDL* cred_hdl);
// Reloads the PSEs of that name ("**ALL**": all) when changed (when 0) or
// always (1); *count of those reloaded.
int VunSSLReloadCredential(const VUN_UTF16* cred_name, int when, int* count);
int VunSSLReloadCredHdl(CRED_HDL cred_hdl, int when, const VUN_UTF16* csuites, int csize, int cltime,
                        unsigned char* reloaded);
int VunSSLModifyCacheByCredHdl(CRED_HDL cred_hdl, unsigned char flush, int csize, int cltime);
// Adds a server credential under a server name ("" the default, "**ANY_SRVNAME**"
// any other; a NULL credential removes the name), making the bundle when
// *cred_bundle is NULL. The last two outputs are optional.
int VunSSLAddCredHdlToCredBundle(CRED_HDL cred_hdl, const VUN_UTF16* server_name, CRED_BUNDLE** cred_bundle,
                                 int* srvid_match, long* cred_lifetime);
// The owner's release; sessions holding the bundle keep it until they end.
int VunSSLReleaseCredBundle(CRED_BUNDLE** cred_bundle);
// Process-wide parameters (SSSL_GPARAM_*).
int VunSSLSetParam(int gparam, int iarg, const VUN_UTF16* parg);
// 0 when the host may be sent as SNI, -400 on the block list, -401 automatic
// SNI off, -94/-95 not a name that can be sent.
int VunSSLSearchSniBlocklist(const VUN_UTF16* hostname);
int VunSSLSetCredParam(CRED_HDL cred_hdl, int cparam, int iarg, const VUN_UTF16* parg);
// Session parameters (SSSL_SPARAM_*). Get: *iarg holds the buffer's capacity
// (units for texts, bytes for tls-unique) and receives the length; -92 with
// the length needed when it does not fit; parg NULL asks for the length.
int VunSSLSetSessionParam(SSSL_HDL sssl_hdl, int sparam, int iarg, const VUN_UTF16* parg);
int VunSSLGetSessionParam(SSSL_HDL sssl_hdl, int sparam, int* iarg, void* parg);
// Names of the role's credential in use, as configured, its fallback, and the
// PSE directory (role 0: the directory alone); the texts are the layer's.
int VunSSLGetDefaultCredName(int role, const VUN_UTF16** acred, const VUN_UTF16** ocred,
                             const VUN_UTF16** fbcred, const VUN_UTF16** psedir);
