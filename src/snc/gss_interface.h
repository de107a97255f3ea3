// The GSS-API version 2 C bindings (RFC 2744) as SNC calls them through the
// function table of a library loaded at run time. SNC never links a GSS-API
// library; the struct tags are our own so that a test may include a real
// library's header beside this one in another file.
#pragma once

#include <cstddef>
#include <cstdint>

using OM_uint32 = uint32_t;

// Two OIDs are equal when length and octets match; the address says nothing, so compare them with
// SncPCompareOID.
struct snc_gss_oid {
    OM_uint32 length;
    void* elements;  // DER contents octets
};
using gss_OID_desc = snc_gss_oid;
using gss_OID = snc_gss_oid*;

struct snc_gss_oid_set {
    // Number of descriptors in the array at elements; they lie side by side and are not pointers.
    size_t count;
    gss_OID elements;
};
using gss_OID_set_desc = snc_gss_oid_set;
using gss_OID_set = snc_gss_oid_set*;

// value is counted, not null-terminated, so text taken from it must be bounded by length. A buffer
// filled by the library has to go back through that library's release slot, not through free.
struct snc_gss_buffer {
    size_t length;
    void* value;
};
using gss_buffer_desc = snc_gss_buffer;
using gss_buffer_t = snc_gss_buffer*;

// Opaque handles; null means none (or the default).
using gss_name_t = struct snc_gss_name*;
using gss_ctx_id_t = struct snc_gss_ctx*;
using gss_cred_id_t = struct snc_gss_cred*;
using gss_channel_bindings_t = struct snc_gss_channel_bindings*;
using gss_qop_t = OM_uint32;
using gss_cred_usage_t = int;

inline constexpr gss_cred_usage_t GSS_C_BOTH = 0;
inline constexpr gss_cred_usage_t GSS_C_INITIATE = 1;
inline constexpr gss_cred_usage_t GSS_C_ACCEPT = 2;
// These two tell gss_display_status which kind of number it gets: a major status, whose meaning is
// common to all mechanisms, or a minor status, which only the mechanism can explain.
inline constexpr int GSS_C_GSS_CODE = 1;
inline constexpr int GSS_C_MECH_CODE = 2;
// Stands for a lifetime without a limit, so it must not be added to a clock value as if it were
// seconds.
inline constexpr OM_uint32 GSS_C_INDEFINITE = 0xFFFFFFFFu;
// The context flags are single bits and are combined with OR; all five together make 0x3E.
inline constexpr OM_uint32 GSS_C_MUTUAL_FLAG = 2;
inline constexpr OM_uint32 GSS_C_REPLAY_FLAG = 4;
inline constexpr OM_uint32 GSS_C_SEQUENCE_FLAG = 8;
inline constexpr OM_uint32 GSS_C_CONF_FLAG = 16;
inline constexpr OM_uint32 GSS_C_INTEG_FLAG = 32;

inline constexpr OM_uint32 GSS_S_COMPLETE = 0;
// A supplementary bit rather than an error: the context needs another token from the peer. A plain
// test for nonzero would take it for a failure.
inline constexpr OM_uint32 GSS_S_CONTINUE_NEEDED = 1;
// Routine errors are numbers shifted left by 16, not single bits. They have to be compared after
// masking: 0xB0000 shares bits with 0xD0000, so a bit test would confuse the two.
inline constexpr OM_uint32 GSS_S_BAD_NAME = 0x20000;
inline constexpr OM_uint32 GSS_S_NO_CRED = 0x70000;
inline constexpr OM_uint32 GSS_S_CREDENTIALS_EXPIRED = 0xB0000;
inline constexpr OM_uint32 GSS_S_CONTEXT_EXPIRED = 0xC0000;
inline constexpr OM_uint32 GSS_S_FAILURE = 0xD0000;
// The three masks divide the word without overlap. 0x010D0002 splits into routine error
// 0x000D0000, calling error 0x01000000 and supplementary bits 0x0002.
inline constexpr OM_uint32 GSS_ROUTINE_ERROR_MASK = 0x00FF0000;
inline constexpr OM_uint32 GSS_CALLING_ERROR_MASK = 0xFF000000;
inline constexpr OM_uint32 GSS_SUPPLEMENTARY_MASK = 0x0000FFFF;

// Entry points, by RFC 2744 signature.
using gss_acquire_cred_f = OM_uint32 (*)(OM_uint32*, gss_name_t, OM_uint32, gss_OID_set, gss_cred_usage_t,
                                         gss_cred_id_t*, gss_OID_set*, OM_uint32*);
using gss_release_cred_f = OM_uint32 (*)(OM_uint32*, gss_cred_id_t*);
using gss_init_sec_context_f = OM_uint32 (*)(OM_uint32*, gss_cred_id_t, gss_ctx_id_t*, gss_name_t, gss_OID,
                                             OM_uint32, OM_uint32, gss_channel_bindings_t, gss_buffer_t,
                                             gss_OID*, gss_buffer_t, OM_uint32*, OM_uint32*);
using gss_accept_sec_context_f = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t*, gss_cred_id_t, gss_buffer_t,
                                               gss_channel_bindings_t, gss_name_t*, gss_OID*, gss_buffer_t,
                                               OM_uint32*, OM_uint32*, gss_cred_id_t*);
using gss_delete_sec_context_f = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t*, gss_buffer_t);
using gss_context_time_f = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t, OM_uint32*);
using gss_display_status_f = OM_uint32 (*)(OM_uint32*, OM_uint32, int, gss_OID, OM_uint32*, gss_buffer_t);
using gss_indicate_mechs_f = OM_uint32 (*)(OM_uint32*, gss_OID_set*);
using gss_compare_name_f = OM_uint32 (*)(OM_uint32*, gss_name_t, gss_name_t, int*);
using gss_display_name_f = OM_uint32 (*)(OM_uint32*, gss_name_t, gss_buffer_t, gss_OID*);
using gss_import_name_f = OM_uint32 (*)(OM_uint32*, gss_buffer_t, gss_OID, gss_name_t*);
using gss_release_name_f = OM_uint32 (*)(OM_uint32*, gss_name_t*);
using gss_release_buffer_f = OM_uint32 (*)(OM_uint32*, gss_buffer_t);
using gss_release_oid_set_f = OM_uint32 (*)(OM_uint32*, gss_OID_set*);
using gss_inquire_cred_f = OM_uint32 (*)(OM_uint32*, gss_cred_id_t, gss_name_t*, OM_uint32*,
                                         gss_cred_usage_t*, gss_OID_set*);
using gss_canonicalize_name_f = OM_uint32 (*)(OM_uint32*, gss_name_t, gss_OID, gss_name_t*);
using gss_export_name_f = OM_uint32 (*)(OM_uint32*, gss_name_t, gss_buffer_t);
using gss_get_mic_f = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t, gss_qop_t, gss_buffer_t, gss_buffer_t);
using gss_verify_mic_f = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, gss_qop_t*);
using gss_wrap_f = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t, int, gss_qop_t, gss_buffer_t, int*, gss_buffer_t);
using gss_unwrap_f = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, int*, gss_qop_t*);
using gss_export_sec_context_f = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t*, gss_buffer_t);
using gss_import_sec_context_f = OM_uint32 (*)(OM_uint32*, gss_buffer_t, gss_ctx_id_t*);
using gss_inquire_context_f = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t, gss_name_t*, gss_name_t*, OM_uint32*,
                                            gss_OID*, OM_uint32*, int*, int*);

// The 30 slots of an adapter's function table; slot 0 is the adapter's own
// init function.
enum : int {
    // The values are positions in an adapter's function table. The loader's main name table
    // repeats them as plain numbers, so renumbering here requires the same change there.
    GSS_SLOT_ADAPTER_INIT = 0,
    GSS_SLOT_ACQUIRE_CRED = 1,
    GSS_SLOT_RELEASE_CRED = 2,
    GSS_SLOT_INIT_SEC_CONTEXT = 3,
    GSS_SLOT_ACCEPT_SEC_CONTEXT = 4,
    // Slots 5, 21, 23, 26 and 27 are optional for the loader and have no typed signature above.
    // When a library lacks one, its slot holds the placeholder that reports GSS_S_FAILURE.
    GSS_SLOT_PROCESS_CONTEXT_TOKEN = 5,
    GSS_SLOT_DELETE_SEC_CONTEXT = 6,
    GSS_SLOT_CONTEXT_TIME = 7,
    // Slots 8 to 11 may come from libraries with the older names sign, verify, seal and unseal;
    // callers use the same slot either way.
    GSS_SLOT_GET_MIC = 8,
    GSS_SLOT_VERIFY_MIC = 9,
    GSS_SLOT_WRAP = 10,
    GSS_SLOT_UNWRAP = 11,
    GSS_SLOT_DISPLAY_STATUS = 12,
    GSS_SLOT_INDICATE_MECHS = 13,
    GSS_SLOT_COMPARE_NAME = 14,
    GSS_SLOT_DISPLAY_NAME = 15,
    GSS_SLOT_IMPORT_NAME = 16,
    GSS_SLOT_RELEASE_NAME = 17,
    GSS_SLOT_RELEASE_BUFFER = 18,
    GSS_SLOT_RELEASE_OID_SET = 19,
    GSS_SLOT_INQUIRE_CRED = 20,
    GSS_SLOT_INQUIRE_CRED_BY_MECH = 21,
    GSS_SLOT_INQUIRE_CONTEXT = 22,
    GSS_SLOT_WRAP_SIZE_LIMIT = 23,
    GSS_SLOT_EXPORT_SEC_CONTEXT = 24,
    GSS_SLOT_IMPORT_SEC_CONTEXT = 25,
    GSS_SLOT_INQUIRE_NAMES_FOR_MECH = 26,
    GSS_SLOT_INQUIRE_MECHS_FOR_NAME = 27,
    GSS_SLOT_CANONICALIZE_NAME = 28,
    GSS_SLOT_EXPORT_NAME = 29,
    // Must stay one more than the highest slot, because the loader presets the table by counting
    // up to it.
    GSS_SLOT_COUNT = 30,
};

// A slot as stored: cast to the entry's type before calling.
using gss_any_f = void (*)();
