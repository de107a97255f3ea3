// A GSS-API library for the loader tests: it forwards every call it exports
// to MIT's library, opened with its own dlopen (never linked, or an exported
// gss_wrap would call itself). Compile definitions shape it:
//   SHIM_EXTERNAL        exports vunsnc_init_adapter and vungss_* names; the
//                        mechanism id comes from SNC_SHIM_MECH_ID (default 7),
//                        the exportable byte from SNC_SHIM_EXPORTABLE (default
//                        1), the privacy byte from SNC_SHIM_PRIVACY (default
//                        1); SNC_SHIM_MASK_FLAGS (a number) clears those bits
//                        from the flags init_sec_context returns;
//                        SNC_SHIM_MECHS "fail" or "empty" shapes
//                        indicate_mechs, SNC_SHIM_INIT_RC the init's result;
//                        SNC_SHIM_PRIVATE_TYPES (set) gives private name
//                        types 2 to 4 the principal's OID as well;
//                        SNC_SHIM_IDENT, SNC_SHIM_SHORT_NAME and
//                        SNC_SHIM_PRODUCT replace the identification, the
//                        short name and the (otherwise absent) product text
//   SHIM_NO_V2           only the version 1 message calls (seal, unseal, sign,
//                        verify) instead of wrap, unwrap, get_mic, verify_mic
//   SHIM_NO_V1           with SHIM_NO_V2: no message calls at all
//   SHIM_NO_EXPORT_CTX   no export_sec_context
//   SHIM_NO_IMPORT_NAME  no import_name
//   SHIM_NO_OPTIONAL     none of the optional calls, nor import_sec_context
//   SHIM_MECH_UNKNOWN    reports only a mechanism no adapter knows
//   SHIM_MECH_NTLM       reports only the NTLM adapter's mechanism
//   SHIM_MECH_KELMOR     reports only the single sign-on mechanism
//   SHIM_CRYPTO          exports vuncr_get_version (the version from
//                        SNC_SHIM_CRYPTO, "major.minor"; unset: no record;
//                        its size from SNC_SHIM_RECORD_SIZE when set)
//                        and vuncr_get_kelmdir (nothing to report when
//                        SNC_SHIM_KELMDIR is "none")
//   SHIM_MODULE_INIT     exports kelmor_module_init
//   SHIM_KELMOR_MAP      the single sign-on mechanism and its name type are
//                        Kerberos 5 and its principal name underneath
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "snc/gss_interface.h"

namespace {

void* Mit(const char* name) {
    static void* lib = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
    return lib != nullptr ? dlsym(lib, name) : nullptr;
}

// 1.3.6.1.4.1.57136.9.9 and 1.3.6.1.4.1.57136.1.1.
#if defined(SHIM_MECH_UNKNOWN)
#define SHIM_MECH_OID
unsigned char mech_bytes[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0xBE, 0x30, 0x09, 0x09};
#elif defined(SHIM_MECH_NTLM)
#define SHIM_MECH_OID
unsigned char mech_bytes[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0xBE, 0x30, 0x01, 0x01};
#elif defined(SHIM_MECH_KELMOR)
#define SHIM_MECH_OID
unsigned char mech_bytes[] = {0x2B, 0x24, 0x03, 0x01, 0x25, 0x01};  // 1.3.36.3.1.37.1
#endif
#ifdef SHIM_MECH_OID
gss_OID_desc mech_oid{sizeof mech_bytes, mech_bytes};
#endif

}  // namespace

#define SHIM_CAT2(a, b) a##b
#define SHIM_CAT(a, b) SHIM_CAT2(a, b)
#ifdef SHIM_EXTERNAL
#define SHIM_NAME(name) SHIM_CAT(vungss_, name)
#else
#define SHIM_NAME(name) SHIM_CAT(gss_, name)
#endif
#define SHIM_API extern "C" __attribute__((visibility("default")))

// Exports prefix+name, forwarding to MIT's gss_<real>.
#define FWD(name, real, params, args)                               \
    SHIM_API OM_uint32 SHIM_NAME(name) params {                     \
        using fn = OM_uint32(*) params;                             \
        static fn target = reinterpret_cast<fn>(Mit("gss_" #real)); \
        return target != nullptr ? target args : GSS_S_FAILURE;     \
    }

using P = void*;
using U = OM_uint32;

#ifndef SHIM_KELMOR_MAP
FWD(acquire_cred, acquire_cred, (U * m, P n, U t, P s, int u, P c, P a, U* l), (m, n, t, s, u, c, a, l))
#endif
FWD(release_cred, release_cred, (U * m, P c), (m, c))
#ifndef SHIM_EXTERNAL
FWD(init_sec_context, init_sec_context,
    (U * m, P c, P x, P n, P o, U f, U t, P b, P i, P a, P out, U* rf, U* rt),
    (m, c, x, n, o, f, t, b, i, a, out, rf, rt))
#endif
FWD(accept_sec_context, accept_sec_context, (U * m, P x, P c, P i, P b, P s, P a, P out, U* f, U* t, P d),
    (m, x, c, i, b, s, a, out, f, t, d))
#ifndef SHIM_NO_OPTIONAL
FWD(process_context_token, process_context_token, (U * m, P x, P b), (m, x, b))
#endif
FWD(delete_sec_context, delete_sec_context, (U * m, P x, P b), (m, x, b))
FWD(context_time, context_time, (U * m, P x, U* t), (m, x, t))
#ifndef SHIM_KELMOR_MAP
FWD(display_status, display_status, (U * m, U v, int t, P o, U* c, P b), (m, v, t, o, c, b))
#endif
FWD(compare_name, compare_name, (U * m, P a, P b, int* e), (m, a, b, e))
#ifndef SHIM_KELMOR_MAP
FWD(display_name, display_name, (U * m, P n, P b, P t), (m, n, b, t))
#endif
FWD(release_name, release_name, (U * m, P n), (m, n))
FWD(release_buffer, release_buffer, (U * m, P b), (m, b))
FWD(inquire_cred, inquire_cred, (U * m, P c, P n, U* l, int* u, P s), (m, c, n, l, u, s))
#ifndef SHIM_NO_OPTIONAL
FWD(inquire_cred_by_mech, inquire_cred_by_mech, (U * m, P c, P o, P n, U* i, U* a, int* u),
    (m, c, o, n, i, a, u))
#endif
FWD(inquire_context, inquire_context, (U * m, P x, P s, P t, U* l, P o, U* f, int* lo, int* op),
    (m, x, s, t, l, o, f, lo, op))
#ifndef SHIM_NO_OPTIONAL
FWD(wrap_size_limit, wrap_size_limit, (U * m, P x, int c, U q, U r, U* o), (m, x, c, q, r, o))
FWD(import_sec_context, import_sec_context, (U * m, P b, P x), (m, b, x))
FWD(inquire_names_for_mech, inquire_names_for_mech, (U * m, P o, P s), (m, o, s))
FWD(inquire_mechs_for_name, inquire_mechs_for_name, (U * m, P n, P s), (m, n, s))
#endif
#ifndef SHIM_KELMOR_MAP
FWD(canonicalize_name, canonicalize_name, (U * m, P n, P o, P out), (m, n, o, out))
#endif
FWD(export_name, export_name, (U * m, P n, P b), (m, n, b))

#ifndef SHIM_NO_EXPORT_CTX
FWD(export_sec_context, export_sec_context, (U * m, P x, P b), (m, x, b))
#endif
#if !defined(SHIM_NO_IMPORT_NAME) && !defined(SHIM_KELMOR_MAP)
FWD(import_name, import_name, (U * m, P b, P o, P n), (m, b, o, n))
#endif
#if defined(SHIM_NO_V2) && defined(SHIM_NO_V1)
#elif defined(SHIM_NO_V2)
FWD(sign, sign, (U * m, P x, int q, P i, P o), (m, x, q, i, o))
FWD(verify, verify, (U * m, P x, P i, P t, int* q), (m, x, i, t, q))
FWD(seal, seal, (U * m, P x, int c, int q, P i, int* s, P o), (m, x, c, q, i, s, o))
FWD(unseal, unseal, (U * m, P x, P i, P o, int* s, int* q), (m, x, i, o, s, q))
#else
FWD(get_mic, get_mic, (U * m, P x, U q, P i, P o), (m, x, q, i, o))
FWD(verify_mic, verify_mic, (U * m, P x, P i, P t, U* q), (m, x, i, t, q))
FWD(wrap, wrap, (U * m, P x, int c, U q, P i, int* s, P o), (m, x, c, q, i, s, o))
FWD(unwrap, unwrap, (U * m, P x, P i, P o, int* s, U* q), (m, x, i, o, s, q))
#endif

#ifdef SHIM_MECH_OID
// Reports only its own mechanism, in a set it frees itself.
SHIM_API OM_uint32 SHIM_NAME(indicate_mechs)(U* minor, gss_OID_set* set) {
    *minor = 0;
    auto* s = static_cast<gss_OID_set_desc*>(std::malloc(sizeof(gss_OID_set_desc)));
    if (s == nullptr) return GSS_S_FAILURE;
    s->count = 1;
    s->elements = &mech_oid;
    *set = s;
    return GSS_S_COMPLETE;
}
SHIM_API OM_uint32 SHIM_NAME(release_oid_set)(U* minor, gss_OID_set* set) {
    *minor = 0;
    if (set != nullptr && *set != nullptr && (*set)->elements == &mech_oid) {
        std::free(*set);
        *set = nullptr;
        return GSS_S_COMPLETE;
    }
    using fn = OM_uint32 (*)(U*, gss_OID_set*);
    static fn target = reinterpret_cast<fn>(Mit("gss_release_oid_set"));
    return target(minor, set);
}
#elif defined(SHIM_EXTERNAL)
// SNC_SHIM_MECHS "fail" fails the call, "empty" reports no mechanism.
SHIM_API OM_uint32 SHIM_NAME(indicate_mechs)(U* minor, gss_OID_set* set) {
    using fn = OM_uint32 (*)(U*, gss_OID_set*);
    const char* knob = std::getenv("SNC_SHIM_MECHS");
    const char* real = knob != nullptr && std::strcmp(knob, "empty") == 0 ? "gss_create_empty_oid_set"
                                                                          : "gss_indicate_mechs";
    if (knob != nullptr && std::strcmp(knob, "fail") == 0) {
        *minor = 0;
        return GSS_S_FAILURE;
    }
    auto target = reinterpret_cast<fn>(Mit(real));
    return target != nullptr ? target(minor, set) : GSS_S_FAILURE;
}
FWD(release_oid_set, release_oid_set, (U * m, P s), (m, s))
#else
FWD(indicate_mechs, indicate_mechs, (U * m, P s), (m, s))
FWD(release_oid_set, release_oid_set, (U * m, P s), (m, s))
#endif

#ifdef SHIM_EXTERNAL
namespace {
unsigned char principal_bytes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x01};
gss_OID_desc principal_oid{sizeof principal_bytes, principal_bytes};
}  // namespace

// What the last call of the adapter entry was given, for the tests to read.
extern "C" {
__attribute__((visibility("default"))) uint32_t shim_init_header_size = 0;
__attribute__((visibility("default"))) int shim_init_index = -1;
}

// Fills the adapter header the way an external adapter library does.
SHIM_API int vunsnc_init_adapter(void* header, uint32_t size, int index) {
    shim_init_header_size = size;
    shim_init_index = index;
    if (header == nullptr || size < 24) return 1;
    if (const char* rc = std::getenv("SNC_SHIM_INIT_RC")) return std::atoi(rc);
    auto* h = static_cast<unsigned char*>(header);
    const char* knob = std::getenv("SNC_SHIM_MECH_ID");
    int32_t mech_id = knob != nullptr ? std::atoi(knob) : 7;
    uint32_t rev = 1, overhead = 100;
    const char* ident = "Test SNC-Adapter forwarding to Kerberos 5";
    const char* short_name = "tst";
    if (const char* text = std::getenv("SNC_SHIM_IDENT")) ident = text;
    if (const char* text = std::getenv("SNC_SHIM_SHORT_NAME")) short_name = text;
    gss_OID nametype = &principal_oid;
    std::memcpy(h + 0, &rev, 4);
    std::memcpy(h + 8, &ident, sizeof ident);
    std::memcpy(h + 16, &mech_id, 4);
    const char* exportable = std::getenv("SNC_SHIM_EXPORTABLE");
    h[20] = 1;  // integrity
    const char* privacy = std::getenv("SNC_SHIM_PRIVACY");
    h[21] = privacy != nullptr ? uint8_t(std::atoi(privacy)) : 1;
    h[23] = exportable != nullptr ? uint8_t(std::atoi(exportable)) : 1;
    std::memcpy(h + 24, &overhead, 4);
    std::memcpy(h + 40, &nametype, sizeof nametype);  // name type 6
    if (std::getenv("SNC_SHIM_PRIVATE_TYPES") != nullptr)
        for (int at = 48; at <= 64; at += 8) std::memcpy(h + at, &nametype, sizeof nametype);  // types 7 to 9
    std::memcpy(h + 72, &short_name, sizeof short_name);
    h[80] = 1;
    h[81] = 1;
    const char* product = std::getenv("SNC_SHIM_PRODUCT");
    if (product != nullptr && size > 96) std::memcpy(h + 96, &product, sizeof product);
    return 0;
}

// MIT's answer with the flags of SNC_SHIM_MASK_FLAGS taken out, as a
// mechanism that does not grant them.
SHIM_API U SHIM_NAME(init_sec_context)(U* m, P c, P x, P n, P o, U f, U t, P b, P i, P a, P out, U* rf,
                                       U* rt) {
    using fn = U (*)(U*, P, P, P, P, U, U, P, P, P, P, U*, U*);
    static fn target = reinterpret_cast<fn>(Mit("gss_init_sec_context"));
    if (target == nullptr) return GSS_S_FAILURE;
    U major = target(m, c, x, n, o, f, t, b, i, a, out, rf, rt);
    const char* mask = std::getenv("SNC_SHIM_MASK_FLAGS");
    if (mask != nullptr && rf != nullptr) *rf &= ~U(std::strtoul(mask, nullptr, 0));
    return major;
}
#endif

#ifdef SHIM_CRYPTO
namespace {
// The version record: major, minor, its size at byte 40, a product text at 56.
struct VersionRecord {
    int32_t major;
    int32_t minor;
    unsigned char unused1[32];
    int32_t size;
    unsigned char unused2[12];
    const char* product;
};
static_assert(offsetof(VersionRecord, size) == 40 && offsetof(VersionRecord, product) == 56);
VersionRecord version_record;
char product_text[64];
}  // namespace

// Major 7 and below: a record of 56 bytes, without product text.
SHIM_API void vuncr_get_version(const VersionRecord** record) {
    const char* knob = std::getenv("SNC_SHIM_CRYPTO");
    *record = nullptr;
    if (knob == nullptr) return;
    version_record.major = std::atoi(knob);
    const char* dot = std::strchr(knob, '.');
    version_record.minor = dot != nullptr ? std::atoi(dot + 1) : 0;
    const char* size = std::getenv("SNC_SHIM_RECORD_SIZE");
    version_record.size = size != nullptr ? std::atoi(size) : version_record.major >= 8 ? 64 : 56;
    std::snprintf(product_text, sizeof product_text, "Test crypto %s", knob);
    version_record.product = product_text;
    *record = &version_record;
}

SHIM_API void vuncr_get_kelmdir(const char** source, const char** directory) {
    const char* knob = std::getenv("SNC_SHIM_KELMDIR");
    const bool none = knob != nullptr && std::strcmp(knob, "none") == 0;
    *source = none ? nullptr : "environment";
    *directory = none ? nullptr : "/opt/kelm";
}
#endif

#ifdef SHIM_MODULE_INIT
SHIM_API int kelmor_module_init() { return 0; }
#endif

#ifdef SHIM_KELMOR_MAP
namespace {
unsigned char krb5_bytes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
unsigned char krb5_nt_bytes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x01};
unsigned char kelmor_nt_bytes[] = {0x2B, 0x24, 0x03, 0x01, 0x26, 0x01};  // 1.3.36.3.1.38.1
gss_OID_desc krb5_oid{sizeof krb5_bytes, krb5_bytes};
gss_OID_desc krb5_nt{sizeof krb5_nt_bytes, krb5_nt_bytes};
gss_OID_desc kelmor_nt{sizeof kelmor_nt_bytes, kelmor_nt_bytes};

bool Same(gss_OID a, const gss_OID_desc& b) {
    return a != nullptr && a->length == b.length && std::memcmp(a->elements, b.elements, b.length) == 0;
}
// The OID underneath: the mechanism and name type of Kerberos 5.
gss_OID Down(gss_OID oid) {
    if (Same(oid, mech_oid)) return &krb5_oid;
    if (Same(oid, kelmor_nt)) return &krb5_nt;
    return oid;
}
template <typename F>
F Real(const char* name) {
    return reinterpret_cast<F>(Mit(name));
}
}  // namespace

SHIM_API U SHIM_NAME(acquire_cred)(U* m, P n, U t, gss_OID_set s, int u, P c, P a, U* l) {
    gss_OID_desc elements[8];
    gss_OID_set_desc mapped{0, elements};
    for (size_t i = 0; s != nullptr && i < s->count && i < 8; ++i, ++mapped.count)
        elements[i] = *Down(&s->elements[i]);
    static auto f = Real<U (*)(U*, P, U, gss_OID_set, int, P, P, U*)>("gss_acquire_cred");
    return f(m, n, t, s != nullptr ? &mapped : nullptr, u, c, a, l);
}
SHIM_API U SHIM_NAME(display_status)(U* m, U v, int t, gss_OID o, U* c, P b) {
    static auto f = Real<U (*)(U*, U, int, gss_OID, U*, P)>("gss_display_status");
    return f(m, v, t, Down(o), c, b);
}
SHIM_API U SHIM_NAME(display_name)(U* m, P n, P b, gss_OID* t) {
    static auto f = Real<U (*)(U*, P, P, gss_OID*)>("gss_display_name");
    U rc = f(m, n, b, t);
    if (rc == GSS_S_COMPLETE && t != nullptr && Same(*t, krb5_nt)) *t = &kelmor_nt;
    return rc;
}
SHIM_API U SHIM_NAME(canonicalize_name)(U* m, P n, gss_OID o, P out) {
    static auto f = Real<U (*)(U*, P, gss_OID, P)>("gss_canonicalize_name");
    return f(m, n, Down(o), out);
}
SHIM_API U SHIM_NAME(import_name)(U* m, P b, gss_OID o, P n) {
    static auto f = Real<U (*)(U*, P, gss_OID, P)>("gss_import_name");
    return f(m, b, Down(o), n);
}
#endif
