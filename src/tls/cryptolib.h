// The cryptographic library the TLS layer loads at run time (libvuncrypto.so):
// its handle types, records and the 98 calls the layer binds by name.
//
// Calls return non-zero (as a rule 1) on success and 0 on failure, except the
// vuncr_* calls and the memory-PSE calls, which return 0 on success. SSL_read,
// SSL_write, SSL_connect, SSL_accept and SSL_do_handshake return a count or 1,
// or a value up to 0 that SSL_check_last_io explains. A failing call leaves its
// code in the calling thread's last error (th_last_error).
#pragma once

#include <stdint.h>

extern "C" {

// Opaque handles: only stored and passed.
struct VC_SSL_CTX;
// One connection, made by SSL_new from a VC_SSL_CTX or by SSL_duplicate from another connection,
// and given up with SSL_free.
struct VC_SSL;
// Reached from a connection through SSL_get_session. The call table has no function to free one,
// only calls to set its timeout and read its id.
struct VC_SSL_SESSION;
// Created by BIO_new with a type and attached by SSL_set_bio, which takes separate ones for
// reading and writing. For the memory type, BIO_mem_get_mem gives access to the VC_MemRecord
// behind it.
struct VC_BIO;
// The peer's certificates as delivered by SSL_get_peer_certificates. Single ones are picked by
// index with aux_get_Certificate_n_from_Certificates.
struct VC_Certificates;
struct VC_Certificate;
// Subject or issuer of a certificate. Names are compared with aux_cmp_DName and turned into text
// with aux_sprint_DName, as the fields are not visible here.
struct VC_DName;
// Can only be turned into text, by aux_sprint_Validity; no call in the table returns the two times
// as numbers.
struct VC_Validity;

// Memory record of a memory BIO. The layer rewrites it: a read BIO reads from
// data + (size - length) and lowers length; a write BIO appends whole TLS
// records at data + length.
struct VC_MemRecord {
    // For reading, this is the number of bytes not yet consumed. With size 100 and length 100
    // reading starts at data + 0; after 30 bytes length is 70 and reading goes on at data + 30.
    // For writing, it is the number of bytes stored so far, and so the offset of the next append.
    int length;
    char* data;
    // Reading needs this to stay the total that length counts down from; changing one without the
    // other moves the read position.
    int size;
};

// Version record of vuncr_get_version. The fields from mt_safe on count only
// when record_length exceeds 44, 56 and 80 in turn.
struct VC_Version {
    // The library fills this record and the layer reads it by position, so order and types must
    // not change. Four ints take 16 bytes, suffix ends at 24 and text at 40, which puts
    // record_length at 40.
    int major;
    int minor;
    int patch;
    int patch_level;
    char suffix[8];
    char text[16];
    // Tells how much of the record the loaded library provides. A length of 56 covers mt_safe at
    // 44 but not description at 56, which must then be left unread.
    int record_length;
    int mt_safe;  // at 44
    // Fills the bytes from 48 to 56, so that description lands on its offset.
    char reserved1[8];
    const char* description;  // at 56, where the SNC adapter reads its product text
    // With 8-byte pointers description ends at 64, and these 16 bytes bring the next field to 80.
    char reserved2[16];
    unsigned char nonblocking;  // at 80
};

// Octet string handed out by e_Certificate and the serial-number call, freed
// with aux_free_OctetString.
struct VC_OctetString {
    // The content is binary and may contain zero bytes, so this length, not a terminator, marks
    // its end. aux_free_OctetString takes the address of the pointer to the record.
    int length;
    unsigned char* data;
};

// Certificate entry list: DER content bytes of the attribute type as key, and
// the value as printable 7-bit text.
struct VC_CertEntry {
    const unsigned char* key;
    // Compare the length as well as the bytes: one identifier can be the beginning of a longer
    // one, and a component of 0 is encoded as a zero byte.
    int key_length;
    char* value;
};
struct VC_CertEntryList {
    // Number of elements in entries. The kind passed to vunkelm_create_CertEntryList decides
    // whether they come from the subject or from the alternative names. The list goes back as a
    // whole through vunkelm_free_CertEntryList.
    int count;
    VC_CertEntry* entries;
};

// Kinds of vunkelm_create_CertEntryList.
enum : int { VC_ENTRIES_SUBJECT = 0, VC_ENTRIES_SUBJECT_ALT_NAMES = 1 };

// Memory BIO type of BIO_new.
inline constexpr int VC_BIO_TYPE_MEM = 0x406;

// Callbacks the library calls for its own trace lines (types 1 to 5).
typedef int (*VC_TraceLevelCallback)(void);
// Handed to the library together with the level callback by Vuncryptolib_RegisterTraceCallback.
// Functions passed there need exactly this signature and C linkage, as the library calls them
// through the bare pointer.
typedef int (*VC_TraceCallback)(int type, const char* component, const char* location, const char* message);

// X(return type, name, parameter list, required) for every call, in the
// order of the layer's binding table.
#define VUNCRYPTO_CALLS(X)                                                                                  \
    X(int, SSL_API_startup, (void), 1)                                                                      \
    X(int, SSL_API_cleanup, (void), 1)                                                                      \
    X(int, SSL_API_get_last_error, (void), 1)                                                               \
    X(int, SSL_check_last_io, (VC_SSL * ssl, int result, int* code), 1)                                     \
    X(int, SSL_new, (VC_SSL * *ssl, VC_SSL_CTX * ctx), 1)                                                   \
    X(int, SSL_duplicate, (VC_SSL * ssl, VC_SSL * *copy), 1)                                                \
    X(int, SSL_set_session_by_ssl, (VC_SSL * ssl, VC_SSL * from), 1)                                        \
    X(int, SSL_clear, (VC_SSL * ssl), 1)                                                                    \
    X(int, SSL_set_fd, (VC_SSL * ssl, int fd), 1)                                                           \
    X(int, SSL_accept, (VC_SSL * ssl), 1)                                                                   \
    X(int, SSL_connect, (VC_SSL * ssl), 1)                                                                  \
    X(int, SSL_set_verify_mode, (VC_SSL * ssl, int mode), 1)                                                \
    X(int, SSL_get_state, (VC_SSL * ssl, int* state), 1)                                                    \
    X(int, SSL_read, (VC_SSL * ssl, void* buf, int len), 1)                                                 \
    X(int, SSL_write, (VC_SSL * ssl, const void* buf, int len), 1)                                          \
    X(int, SSL_pending, (VC_SSL * ssl, int* count), 1)                                                      \
    X(int, SSL_set_shutdown_mode, (VC_SSL * ssl, int mode), 1)                                              \
    X(int, SSL_shutdown, (VC_SSL * ssl, int* out), 1)                                                       \
    X(void, SSL_free, (VC_SSL * ssl), 1)                                                                    \
    X(int, SSL_renegotiate, (VC_SSL * ssl), 1)                                                              \
    X(int, SSL_ctrl, (VC_SSL * ssl, int command, void* arg, void* parg), 0)                                 \
    X(int, SSL_do_handshake, (VC_SSL * ssl), 1)                                                             \
    X(int, SSL_is_session_resumed, (VC_SSL * ssl, int* resumed), 1)                                         \
    X(int, SSL_get_session, (VC_SSL * ssl, VC_SSL_SESSION * *session), 1)                                   \
    X(int, SSL_get_state_description_long, (VC_SSL * ssl, const char** text), 1)                            \
    X(int, SSL_get_certificate_request_ca_dnames, (VC_SSL * ssl, const char* const** names, int* count), 0) \
    X(int, SSL_CTX_new, (VC_SSL_CTX * *ctx, int version_mask, int type), 1)                                 \
    X(int, SSL_CTX_set_default_pse_by_name,                                                                 \
      (VC_SSL_CTX * ctx, const char* name, const char* pin, int r1, int r2), 1)                             \
    X(int, SSL_CTX_get_default_pse_cert,                                                                    \
      (VC_SSL_CTX * ctx, int index, VC_Certificate** cert, int* validity, const char** not_after), 0)       \
    X(int, SSL_CTX_set_default_verify_mode, (VC_SSL_CTX * ctx, int mode), 1)                                \
    X(int, SSL_CTX_set_options, (VC_SSL_CTX * ctx, int options), 1)                                         \
    X(int, SSL_CTX_set_session_cache_mode, (VC_SSL_CTX * ctx, int mode), 1)                                 \
    X(int, SSL_CTX_set_session_cache_max_items, (VC_SSL_CTX * ctx, int items), 1)                           \
    X(int, SSL_CTX_get_session_cache_number, (VC_SSL_CTX * ctx, int* count), 1)                             \
    X(int, SSL_CTX_get_default_cipher_suites, (VC_SSL_CTX * ctx, int* ids, int* count), 1)                  \
    X(int, SSL_CTX_set_default_cipher_suites, (VC_SSL_CTX * ctx, const char* text), 1)                      \
    X(int, SSL_CTX_flush_session_cache, (VC_SSL_CTX * ctx, long time), 1)                                   \
    X(void, SSL_CTX_free, (VC_SSL_CTX * ctx), 1)                                                            \
    X(int, SSL_CTX_set_protocol_version_flags, (VC_SSL_CTX * ctx, unsigned flags), 0)                       \
    X(int, SSL_CTX_get_protocol_version_flags, (VC_SSL_CTX * ctx, unsigned* flags), 0)                      \
    X(int, SSL_get_protocol_version_numbers, (VC_SSL * ssl, int* version, int* offered), 0)                 \
    X(int, SSL_CTX_set_alpn_protocols, (VC_SSL_CTX * ctx, const char* const* names, int count), 0)          \
    X(int, SSL_set_alpn_protocols, (VC_SSL * ssl, const char* const* names, int count), 0)                  \
    X(int, SSL_get_alpn_protocol, (VC_SSL * ssl, char* buf, int size, int* length), 0)                      \
    X(int, SSL_set_protocol_version_flags, (VC_SSL * ssl, unsigned flags), 0)                               \
    X(int, SSL_get_protocol_version_flags, (VC_SSL * ssl, unsigned* flags), 0)                              \
    X(int, SSL_set_cipher_suites, (VC_SSL * ssl, const char* text), 0)                                      \
    X(int, SSL_get_peer_certificates, (VC_SSL * ssl, VC_Certificates * *list), 1)                           \
    X(int, SSL_CIPHER_SUITE_get_name_info, (int suite, const char** name), 1)                               \
    X(int, SSL_CIPHER_SUITE_get_info, (int suite, const char** description), 1)                             \
    X(int, SSL_CIPHER_SUITE_get_sym_key_size, (int suite, int* bits), 1)                                    \
    X(int, SSL_get_cipher_suite_used, (VC_SSL * ssl, int* suite), 1)                                        \
    X(int, SSL_get_cipher_suite_used_id, (VC_SSL * ssl, unsigned char* buf, int size, int* length), 0)      \
    X(int, SSL_get_cipher_suites, (VC_SSL * ssl, int* ids, int* count), 1)                                  \
    X(int, SSL_get_cipher_suites_peer, (VC_SSL * ssl, char* text, int size), 1)                             \
    X(int, SSL_SESSION_set_timeout, (VC_SSL_SESSION * session, long seconds), 1)                            \
    X(int, SSL_SESSION_get_session_id, (VC_SSL_SESSION * session, unsigned char* buf, int* length), 1)      \
    X(int, SSL_set_type, (VC_SSL * ssl, int type), 1)                                                       \
    X(int, SSL_set_read_ahead_mode, (VC_SSL * ssl, int on), 1)                                              \
    X(int, SSL_set_bio, (VC_SSL * ssl, VC_BIO * rbio, VC_BIO * wbio), 1)                                    \
    X(int, BIO_new, (VC_BIO * *bio, int type), 1)                                                           \
    X(int, BIO_free, (VC_BIO * bio), 1)                                                                     \
    X(int, BIO_free_all, (VC_BIO * bio), 1)                                                                 \
    X(int, BIO_read, (VC_BIO * bio, void* buf, int len), 1)                                                 \
    X(int, BIO_write, (VC_BIO * bio, const void* buf, int len), 1)                                          \
    X(int, BIO_mem_get_mem, (VC_BIO * bio, VC_MemRecord * *record), 1)                                      \
    X(char*, aux_sprint_error, (void* r1, void* r2, int level, int flags), 1)                               \
    X(int, th_last_error, (void), 1)                                                                        \
    X(const char*, th_get_last_error_text, (void), 1)                                                       \
    X(void, aux_free, (void* p), 1)                                                                         \
    X(void, aux_free_error, (void), 1)                                                                      \
    X(VC_Certificate*, aux_get_Certificate_n_from_Certificates, (VC_Certificates * list, int n), 1)         \
    X(VC_OctetString*, e_Certificate, (VC_Certificate * cert), 1)                                           \
    X(VC_OctetString*, aux_get_serialnumber_of_Certificate, (VC_Certificate * cert), 1)                     \
    X(VC_Validity*, aux_get_validity_of_Certificate, (VC_Certificate * cert), 1)                            \
    X(VC_DName*, aux_get_subject_of_Certificate, (VC_Certificate * cert), 1)                                \
    X(VC_DName*, aux_get_issuer_of_Certificate, (VC_Certificate * cert), 1)                                 \
    X(int, aux_cmp_DName, (VC_DName * a, VC_DName * b), 1)                                                  \
    X(char*, aux_sprint_DName, (void* r, VC_DName* name), 1)                                                \
    X(char*, aux_sprint_Validity, (void* r, VC_Validity* validity), 1)                                      \
    X(void, aux_free_String, (char** text), 1)                                                              \
    X(void, aux_free_OctetString, (VC_OctetString * *string), 1)                                            \
    X(int, vuncr_init, (void), 0)                                                                           \
    X(int, vuncr_done, (void), 0)                                                                           \
    X(int, vuncr_get_version, (const VC_Version** version), 0)                                              \
    X(int, vuncr_get_kelmdir, (const char** origin, const char** dir), 0)                                   \
    X(int, vuncr_set_kelmdir, (const char* dir), 0)                                                         \
    X(int, vuncr_config, (const char* name, const char* value), 0)                                          \
    X(VC_CertEntryList*, vunkelm_create_CertEntryList, (VC_Certificate * cert, int kind), 1)                \
    X(void, vunkelm_free_CertEntryList, (VC_CertEntryList * *list), 1)                                      \
    X(char*, vunkelm_sprint_CertEntryList, (VC_CertEntryList * list), 1)                                    \
    X(int, vun_create_memory_PSE, (const char** pse), 0)                                                    \
    X(int, vun_delete_memory_PSE, (const char* pse), 0)                                                     \
    X(int, vun_load_memory_PSE, (const char* pse, const void* data, int length), 0)                         \
    X(int, vuncr_set_property_int, (const char* name, int value), 0)                                        \
    X(int, vuncr_get_property_int, (const char* name, int* value), 0)                                       \
    X(int, Vuncryptolib_RegisterTraceCallback, (VC_TraceLevelCallback level, VC_TraceCallback trace), 0)    \
    X(int, Vuncryptolib_SetTraceLevel, (int level), 0)

// One function-pointer type per call: SSL_new_fn and so on.
#define VUNCRYPTO_FN_TYPE(ret, name, params, required) typedef ret(*name##_fn) params;
// Each entry becomes a pointer type; for SSL_pending the result is typedef
// int(*SSL_pending_fn)(VC_SSL * ssl, int* count). No function is declared, so using this header
// creates no link-time need for the library. Nothing checks the types against the loaded library
// either: a wrong parameter list in the table compiles and makes the call undefined. The required
// column is ignored in this expansion.
VUNCRYPTO_CALLS(VUNCRYPTO_FN_TYPE)
#undef VUNCRYPTO_FN_TYPE

}  // extern "C"

// Codes of th_last_error that the layer tests.
enum : int {
    // The enum has no name and is based on int, so its values compare directly with the int from
    // th_last_error. The numbers belong to the library's interface and cannot be renumbered here.
    VC_ERR_NOT_TLS = 0x20000301,
    VC_ERR_NO_SHARED_CIPHER = 0x20000305,
    VC_ERR_UNSUPPORTED_VERSION = 0x20000307,
    VC_ERR_NO_CLIENT_CERT_SENT = 0x20000314,
    // In TLS a server gives this answer when a client marks its attempt as a retry with a lower
    // version although the server supports a higher one.
    VC_ERR_INAPPROPRIATE_FALLBACK = 0x20000315,
    VC_ERR_SSL = 0x20000501,
    VC_ERR_NOT_AVAILABLE = 0x20000502,
    VC_ERR_HANDSHAKE_FAILURE = 0x20000503,
    VC_ERR_NO_PEER_CERT = 0x20000508,
    // The stream ended without the closing alert of TLS, so the data may have been cut short. An
    // orderly end shows up as VC_IO_CLOSE_NOTIFY instead.
    VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY = 0x2000050c,
    VC_ERR_NO_CERT_REQUEST = 0x2000050f,
    VC_ERR_CERT_TIME = 0x2000051c,
    VC_ERR_CERT_UNTRUSTED = 0x2000051d,
    VC_ERR_NO_COMMON_ALPN = 0x2000051e,
    // The start of a range rather than a single error; the code below lies 0x116 above it.
    VC_ERR_ALERT_BASE = 0x20001000,
    // The offset 0x116 is 278, while TLS numbers this alert 120. The code must therefore be
    // compared as a whole and not built from the base and the alert number.
    VC_ERR_ALERT_NO_APPLICATION_PROTOCOL = 0x20001116,
    VC_ERR_ARGUMENT = 0x20000201,
    VC_ERR_MEMORY = 0x20000202,
    // The PSE codes from here to VC_ERR_PSE_CONTENT are small numbers without the 0x20000000 part
    // of the codes above, so a test for that part would miss them. They are not in numeric order
    // either: 0x720 stands between 0x1021 and 0x1022.
    VC_ERR_PSE_NOT_FOUND = 0x1021,
    VC_ERR_PSE_PIN = 0x720,
    VC_ERR_PSE_FORMAT = 0x1022,
    VC_ERR_PSE_KEY_MISMATCH = 0x1023,
    VC_ERR_PSE_CONTENT = 0x1024,
    // The literal is 2685403170 and does not fit an int, so without the cast this enumerator would
    // not compile. As an int it is -1609564126; a test for codes greater than 0 would miss it.
    VC_ERR_FIPS_UNAVAILABLE = static_cast<int>(0xa0100022),
    // Written in decimal, unlike its neighbours; in hex it is 0x22.
    VC_ERR_KELMDIR = 34,
};

// Values of SSL_check_last_io.
enum : int {
    // SSL_check_last_io stores one of these through its code pointer, while its own return value
    // only tells whether the check worked. It needs the result of the I/O call it is asked about,
    // so that result must be kept until then.
    VC_IO_NONE = 0,
    VC_IO_CONNECTION_LOST = 1,
    // The peer ended its side in the way TLS provides, so the data received before it is complete.
    VC_IO_CLOSE_NOTIFY = 2,
    VC_IO_SHOULD_HANDSHAKE = 3,
    // Not a failure: the same call is to be repeated once more input has arrived. A write can ask
    // for this too, since a handshake running inside it may have to read first.
    VC_IO_WANT_READ = 4,
    // The counterpart for output: records must be sent or taken from the write BIO before the call
    // is repeated. A read can ask for it as well.
    VC_IO_WANT_WRITE = 5,
    VC_IO_SSL = 6,
    VC_IO_UNKNOWN = 7,
};

// SSL_get_state: handshake complete.
inline constexpr int VC_STATE_OK = 0x300;
