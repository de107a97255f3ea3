// The session descriptor: creation, binding to an adapter, the start as
// initiator or acceptor, clean-up, the context's remaining lifetime and its
// replacement during a refresh.
#include <cstring>
#include <new>

#include "process/dptrc.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

namespace {

constexpr char kSessionDescriptorModule[] = "krn/snc/sncxxhd";

bool NameEmpty(const SNC_XPNAME* name) {
    return (name->aclkey == nullptr || name->aclkey_len == 0) && name->printable_nt == 0;
}

void ResetCall(SNC_HDL_DESC* desc) {
    desc->err_count = 0;
    desc->last_major = 0;
    desc->last_minor = 0;
    desc->transport_code = 0;
}

void Lower(uint32_t* level, uint32_t top) {
    if (*level > top) *level = top;
}

}  // namespace

int SncPSessionInit(SNC_HDL_DESC** out, uint32_t transport) {
    *out = nullptr;
    auto* box = new (std::nothrow) SNC_SESSION_BOX();
    if (box == nullptr) return SNCERR_NO_RESOURCE;
    SNC_HDL_DESC* d = &box->desc;
    if (!snc_sec_avail.load()) d->ctx_movable = 1;
    d->own_lock = 1;
    d->magic = SNC_HDL_MAGIC;
    d->idx = snc_ads_count < 2 ? 0 : SNC_IDX_UNDECIDED;
    d->me.adapter_idx = uint16_t(d->idx);
    d->peer.adapter_idx = uint16_t(d->idx);
    d->state = SNC_STATE_NONE;
    d->transport = transport;
    const SNC_HDL_DESC* deflt = snc_ads[0] != nullptr ? snc_ads[0]->default_hdl : nullptr;
    if (d->idx == 0 && deflt != nullptr) {
        d->qop_use = deflt->qop_use;
        d->qop_min = deflt->qop_min;
        d->qop_max = deflt->qop_max;
        d->qop_maxavail = deflt->qop_maxavail;
    } else {
        d->qop_use = uint32_t(sncqop_use);
        d->qop_min = uint32_t(sncqop_min);
        d->qop_max = uint32_t(sncqop_max);
        d->qop_maxavail = uint32_t(sncqop_maxavail);
    }
    *out = d;
    return 0;
}

void SncIFreeSession(SNC_HDL_DESC* desc) {
    if (desc == nullptr) return;
    SncPFreeXPName(&desc->me);
    SncPFreeXPName(&desc->peer);
    SncPFreeBuffer(&desc->spare);
    SncPFreeBuffer(&desc->frame_buf);
    SncIFreeErrRecord(desc);
    desc->magic = 0;
    delete reinterpret_cast<SNC_SESSION_BOX*>(desc);
}

int SncPSessionUpdate(SNC_HDL_DESC* desc, int slot) {
    if (desc->bound) return 0;
    if (slot < 0 || slot >= snc_ads_count || snc_ads[slot] == nullptr) return SNCERR_INTERNAL;
    const SNC_ADAPTER* a = snc_ads[slot];
    const SNC_HDL_DESC* deflt = a->default_hdl;
    desc->bound = 1;
    if (desc->me_set && NameEmpty(&desc->me)) {
        if (SncTraced(3))
            SncPDevTrace(3, "%.32s(snc_hdl=%p,idx=%d): <empty> me: Request for default GSS-API credentials\n",
                         "SncPSessionUpdate", static_cast<void*>(desc), slot);
    } else if (desc->me_set && desc->me.adapter_idx == slot) {
        if (SncTraced(3))
            SncPDevTrace(3, "%.32s(snc_hdl=%p,idx=%d): Requesting credentials for name\n    \"%.256s\"\n",
                         "SncPSessionUpdate", static_cast<void*>(desc), slot, desc->me.printable);
    } else {
        if (desc->me_set)
            SncPDevTraceErr(kSessionDescriptorModule, __LINE__,
                            "%.32s(snc_hdl=%p,idx=%d): Huh? me->idx==%d, overriding from Adapter\n",
                            "SncPSessionUpdate", static_cast<void*>(desc), slot, int(desc->me.adapter_idx));
        SncPFreeXPName(&desc->me);
        desc->me = SNC_XPNAME{};
        if (deflt != nullptr) {
            // The default identity may change under the global mutex.
            SncGlobalLock lock;
            int rc = SncPCopyID(&desc->me, &deflt->me);
            if (rc != 0) return rc;
        }
        if (SncTraced(3))
            SncPDevTrace(3, "%.32s(snc_hdl=%p,idx=%d): Uses adapter default cred\n    \"%.256s\"\n",
                         "SncPSessionUpdate", static_cast<void*>(desc), slot,
                         desc->me.printable_nt != 0 ? desc->me.printable : "<empty>");
    }
    desc->me_set = 1;
    desc->me.adapter_idx = uint16_t(slot);
    desc->idx = uint32_t(slot);
    desc->privacy_avail = a->has_conf;
    desc->integrity_avail = a->has_integ;
    desc->mech_id = deflt != nullptr ? deflt->mech_id : uint32_t(a->mech_id);
    desc->ctx_movable = a->exportable;
    uint32_t top = uint32_t(a->maxavail);
    Lower(&desc->qop_maxavail, top);
    Lower(&desc->qop_max, top);
    Lower(&desc->qop_use, top);
    Lower(&desc->qop_min, top);
    return 0;
}

int SncPSessionStart(SNC_HDL_DESC* desc, size_t size_hint, int role, int usage) {
    if (!SncIHdlValid(desc)) return SNCERR_BAD_SNC_HDL;
    ResetCall(desc);
    if (desc->state != SNC_STATE_NONE && desc->state != SNC_STATE_UNDECIDED) return SNCERR_SESSION_ACTIVE;
    int rc = SncPAllocBuffer(&desc->frame_buf, size_hint != 0 ? size_hint : 3500, false);
    if (rc != 0) return rc;
    desc->role = role;
    desc->ctx = nullptr;
    // A start that failed after the import leaves the session without a side
    // but holding the target and perhaps credentials: a retry drops them here.
    const SNC_ADAPTER* held = SncIAdapterOf(desc);
    SncPReleaseCred(held, "SncPSessionStart", __LINE__, &desc->cred);
    SncPReleaseName(held, "SncPSessionStart", __LINE__, &desc->gname);
    desc->gname = nullptr;
    desc->cred = nullptr;
    desc->frames_made = 0;
    desc->frames_received = 0;
    desc->acceptor_requested = 0;
    desc->refresh_countdown = snc_refresh_watermark;
    if (role != SNC_INITIATE) return 0;
    int slot = 0;
    rc = SncPGSSImportName(desc, &desc->peer, &desc->gname, &slot);
    if (rc == 0) rc = SncPSessionUpdate(desc, slot);
    if (rc == 0) rc = SncPAcquireCred(desc, &desc->me, usage, false, &desc->cred, nullptr);
    desc->ctx_movable = rc != 0;
    return rc;
}

void SncIReleaseUnwrapped(const SNC_ADAPTER* adapter, SNC_HDL_DESC* desc) {
    // An empty unwrapped message may still own memory of the library.
    if (desc->unwrapped.length == 0 && desc->unwrapped.value != nullptr && adapter != nullptr) {
        OM_uint32 minor = 0;
        SncICall<gss_release_buffer_f>(adapter, GSS_SLOT_RELEASE_BUFFER, &minor, &desc->unwrapped);
        desc->unwrapped = gss_buffer_desc{0, nullptr};
    }
    SncPReleaseBuffer(adapter, "SncIReleaseUnwrapped", __LINE__, &desc->unwrapped);
}

int SncPSessionCleanup(SNC_HDL_DESC* desc, bool release_gss, bool free_buffers) {
    ResetCall(desc);
    const SNC_ADAPTER* a = SncIAdapterOf(desc);
    if (a == nullptr) {
        if (desc->cred != nullptr || desc->unwrapped.length != 0 || desc->gname != nullptr)
            SncPDevTraceErr(kSessionDescriptorModule, __LINE__,
                            "%s(): Uh-oh!  p_snc_hdl->idx(%d) > snc_ads_count(%d) !?\n", "SncPSessionCleanup",
                            int(desc->idx), snc_ads_count);
        a = snc_ads[0];
    }
    if (release_gss) {
        SncPReleaseCred(a, "SncPSessionCleanup", __LINE__, &desc->cred);
        SncPReleaseName(a, "SncPSessionCleanup", __LINE__, &desc->gname);
    }
    if (free_buffers) {
        SncPFreeBuffer(&desc->spare);
        SncPFreeBuffer(&desc->frame_buf);
        SncIReleaseUnwrapped(a, desc);
        SncIFreeErrRecord(desc);
    }
    return 0;
}

int SncPContextTime(SNC_HDL_DESC* desc, const SNC_ADAPTER* adapter, OM_uint32* seconds) {
    *seconds = 0;
    if (desc->state != SNC_STATE_ESTABLISHED || adapter == nullptr) return SNCERR_INTERNAL;
    OM_uint32 minor = 0;
    OM_uint32 t = 0;
    OM_uint32 major = SncICall<gss_context_time_f>(adapter, GSS_SLOT_CONTEXT_TIME, &minor, desc->ctx, &t);
    int rc = 0;
    if (major == GSS_S_CONTEXT_EXPIRED || major == GSS_S_CREDENTIALS_EXPIRED) {
        t = 0;
    } else if (major != GSS_S_COMPLETE) {
        char detail[32];
        std::snprintf(detail, sizeof detail, "ptr: %p", static_cast<void*>(desc->ctx));
        SncPErrFunc(desc, adapter, SNCERR_GSSAPI, "SncPContextTime", "gss_context_time", major, minor,
                    "Inquiring for remaining lifetime of security context", "gss_ctx_id_t", detail, 0,
                    kSessionDescriptorModule, __LINE__, SNC_ERR_TRACE | SNC_ERR_TEXT | SNC_ERR_THREAD);
        t = 0;
        rc = SNCERR_GSSAPI;
    }
    if (SncTraced(4))
        SncPDevTrace(4, "      %.32s: remaining context lifetime %.64s %.64s\n", "SncPContextTime",
                     SncPCredLifetime(t),
                     rc != 0  ? "?!"
                     : t == 0 ? "(expired)"
                              : "");
    *seconds = t;
    return rc;
}

int SncPReplaceContext(SNC_HDL_DESC* desc, uint32_t new_state) {
    if (desc->role == SNC_ACCEPT && (desc->peer.aclkey == nullptr || desc->peer.aclkey_len == 0)) {
        SncPDevTraceErr(kSessionDescriptorModule, __LINE__,
                        "%.32s(): BUG! peer aclkey requiredto validate refresh!", "SncPReplaceContext");
        desc->state = SNC_STATE_ERROR;
        return SNCERR_INTERNAL;
    }
    gss_ctx_id_t old = desc->ctx;
    desc->ctx = nullptr;
    uint8_t requested = desc->acceptor_requested;
    size_t hint = desc->frame_buf.usable != 0 ? desc->frame_buf.usable : 3500;
    SncPSessionCleanup(desc, true, false);
    desc->state = SNC_STATE_NONE;
    if (new_state == SNC_STATE_DO_INI_REFR || new_state == SNC_STATE_DO_ACC_REFR)
        desc->frame_flags |= SNC_FRAME_REFRESH;
    else
        desc->frame_flags &= uint16_t(~SNC_FRAME_REFRESH);
    int rc;
    if (new_state == SNC_STATE_DO_INITIATE || new_state == SNC_STATE_DO_INI_REFR)
        rc = SncPSessionStart(desc, hint, SNC_INITIATE, GSS_C_INITIATE);
    else if (new_state == SNC_STATE_DO_ACCEPT || new_state == SNC_STATE_DO_ACC_REFR)
        rc = SncPSessionStart(desc, hint, SNC_ACCEPT, GSS_C_ACCEPT);
    else
        rc = SNCERR_INTERNAL;
    SncPDeleteContext(SncIAdapterOf(desc), "SncPReplaceContext", __LINE__, true, &old);
    desc->acceptor_requested = requested;
    desc->state = rc == 0 ? new_state : uint32_t(SNC_STATE_ERROR);
    return rc;
}
