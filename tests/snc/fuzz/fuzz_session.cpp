// The session engine on arbitrary input, frame detection, and the import of
// exported blocks.
// The session sits in a state picked by the first byte, over an adapter of
// stub GSS-API calls: whatever the frames say, the engine reads only inside
// the input and the session, and an imported block makes a session only
// from checked values.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "snc/snc_internal.h"

namespace {

using U = OM_uint32;

// A failing call of the slot's own type (a call through another type is
// itself undefined).
template <typename F>
struct Stub;
template <typename... A>
struct Stub<U (*)(U*, A...)> {
    static U Fail(U* minor, A...) {
        *minor = 0;
        return GSS_S_FAILURE;
    }
};
template <typename F>
gss_any_f FailOf() {
    return reinterpret_cast<gss_any_f>(&Stub<F>::Fail);
}
U ContextTime(U* minor, gss_ctx_id_t, U* t) {
    *minor = 0;
    *t = 300;
    return 0;
}
U Unwrap(U* minor, gss_ctx_id_t, gss_buffer_t in, gss_buffer_t out, int* conf, gss_qop_t*) {
    *minor = 0;
    out->length = in->length / 2;
    out->value = std::malloc(out->length + 1);
    if (out->length != 0) std::memcpy(out->value, in->value, out->length);
    *conf = in->length % 2;
    return in->length % 3 == 0 ? GSS_S_FAILURE : 0;
}
U VerifyMic(U* minor, gss_ctx_id_t, gss_buffer_t msg, gss_buffer_t mic, gss_qop_t*) {
    *minor = 0;
    unsigned char mix = 0;
    for (size_t i = 0; i < msg->length; ++i) mix ^= static_cast<unsigned char*>(msg->value)[i];
    for (size_t i = 0; i < mic->length; ++i) mix ^= static_cast<unsigned char*>(mic->value)[i];
    // Read every byte: the sanitizer checks both buffers are there.
    volatile unsigned char sink = mix;
    (void)sink;
    return mic->length % 2 == 0 ? 0 : GSS_S_FAILURE;
}
U ReleaseBuffer(U* minor, gss_buffer_t b) {
    *minor = 0;
    std::free(b->value);
    b->value = nullptr;
    b->length = 0;
    return 0;
}
template <typename H>
U Release(U* minor, H* handle) {
    *minor = 0;
    *handle = nullptr;
    return 0;
}
U DeleteContext(U* minor, gss_ctx_id_t* ctx, gss_buffer_t) { return Release(minor, ctx); }
U DisplayStatus(U* minor, U, int, gss_OID, U* ctx, gss_buffer_t out) {
    *minor = 0;
    *ctx = 0;
    *out = gss_buffer_desc{0, nullptr};
    return 0;
}

SNC_ADAPTER* Adapter() {
    static SNC_ADAPTER* a = [] {
        static SNC_ADAPTER adapter{};
        adapter.mech_id = 2;
        adapter.maxavail = 3;
        adapter.exportable = 1;
        std::strcpy(adapter.prefix, "krb5");
        std::strcpy(adapter.ident, "fuzz adapter");
        adapter.funcs[GSS_SLOT_ACQUIRE_CRED] = FailOf<gss_acquire_cred_f>();
        adapter.funcs[GSS_SLOT_INIT_SEC_CONTEXT] = FailOf<gss_init_sec_context_f>();
        adapter.funcs[GSS_SLOT_ACCEPT_SEC_CONTEXT] = FailOf<gss_accept_sec_context_f>();
        adapter.funcs[GSS_SLOT_GET_MIC] = FailOf<gss_get_mic_f>();
        adapter.funcs[GSS_SLOT_WRAP] = FailOf<gss_wrap_f>();
        adapter.funcs[GSS_SLOT_DISPLAY_NAME] = FailOf<gss_display_name_f>();
        adapter.funcs[GSS_SLOT_IMPORT_NAME] = FailOf<gss_import_name_f>();
        adapter.funcs[GSS_SLOT_INQUIRE_CRED] = FailOf<gss_inquire_cred_f>();
        adapter.funcs[GSS_SLOT_INQUIRE_CONTEXT] = FailOf<gss_inquire_context_f>();
        adapter.funcs[GSS_SLOT_CANONICALIZE_NAME] = FailOf<gss_canonicalize_name_f>();
        adapter.funcs[GSS_SLOT_EXPORT_NAME] = FailOf<gss_export_name_f>();
        adapter.funcs[GSS_SLOT_EXPORT_SEC_CONTEXT] = FailOf<gss_export_sec_context_f>();
        adapter.funcs[GSS_SLOT_IMPORT_SEC_CONTEXT] = FailOf<gss_import_sec_context_f>();
        adapter.funcs[GSS_SLOT_CONTEXT_TIME] = reinterpret_cast<gss_any_f>(&ContextTime);
        adapter.funcs[GSS_SLOT_UNWRAP] = reinterpret_cast<gss_any_f>(&Unwrap);
        adapter.funcs[GSS_SLOT_VERIFY_MIC] = reinterpret_cast<gss_any_f>(&VerifyMic);
        adapter.funcs[GSS_SLOT_RELEASE_BUFFER] = reinterpret_cast<gss_any_f>(&ReleaseBuffer);
        adapter.funcs[GSS_SLOT_DELETE_SEC_CONTEXT] = reinterpret_cast<gss_any_f>(&DeleteContext);
        adapter.funcs[GSS_SLOT_RELEASE_NAME] = reinterpret_cast<gss_any_f>(&Release<gss_name_t>);
        adapter.funcs[GSS_SLOT_RELEASE_CRED] = reinterpret_cast<gss_any_f>(&Release<gss_cred_id_t>);
        adapter.funcs[GSS_SLOT_DISPLAY_STATUS] = reinterpret_cast<gss_any_f>(&DisplayStatus);
        static SNC_HDL_DESC deflt{};
        deflt.magic = SNC_HDL_MAGIC;
        adapter.default_hdl = &deflt;
        return &adapter;
    }();
    snc_ads[0] = a;
    snc_ads_count = 1;
    snc_initialized = true;
    snc_sec_avail = true;
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Adapter();
    if (size < 2) return 0;
    std::vector<unsigned char> input(data + 2, data + size);
    // Frame detection looks at the first 8 bytes only, and only past them.
    const bool frame = input.size() > 8 && std::memcmp(input.data(), "SNCFRAME", 8) == 0;
    if (SncDetectFrame(input.data(), input.size()) != (frame ? 1 : 0)) std::abort();
    SNC_HDL h = nullptr;
    if (data[0] == 0xFF) {
        // An exported block: structure only, the context token left out.
        if (input.size() >= sizeof(SNC_HDL_DESC)) std::memset(input.data() + 4, 0, 4);
        if (SncImportContext(input.data(), input.size(), &h) == 0) {
            auto* d = static_cast<SNC_HDL_DESC*>(h);
            if (d->state > SNC_STATE_ERROR || d->qop_min > d->qop_use || d->ctx != nullptr) std::abort();
            SncSessionDone(&h);
        }
        return 0;
    }
    if (SncSessionInit(&h) != 0) return 0;
    auto* d = static_cast<SNC_HDL_DESC*>(h);
    d->state = data[0] % 15;
    d->role = data[1] % 3;
    d->qop_min = 1;
    d->qop_use = d->qop_max = d->qop_maxavail = 3;
    d->peer_version = 6;
    d->bound = 1;
    d->ctx = reinterpret_cast<gss_ctx_id_t>(0x10);
    void *out = nullptr, *back = nullptr;
    int len = 0, back_len = 0;
    const unsigned char* in = input.empty() ? data : input.data();
    if (SncProcessInput(h, in, int(input.size()), &out, &len, &back, &back_len) == 0 && out != nullptr) {
        // Data lies in the input or in the session's unwrapped buffer.
        auto* p = static_cast<unsigned char*>(out);
        bool inside = p >= input.data() && p + len <= input.data() + input.size();
        bool unwrapped = p == d->unwrapped.value && size_t(len) <= d->unwrapped.length;
        if (!inside && !unwrapped) std::abort();
    }
    d->ctx = nullptr;
    SncSessionDone(&h);
    return 0;
}
