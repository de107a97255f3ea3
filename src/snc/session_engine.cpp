// The session engine: the GSS-API handshake carried in SNC frames, level
// agreement, refreshes, data protection by MIC or wrap, and ERROR frames.
// Everything here runs under the session's own mutex only.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process/dptrc.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

namespace {

constexpr char kSessionEngineModule[] = "krn/snc/sncxxfr";

const char* StateName(uint32_t state) { return SncIStateName(int(state)); }

int Expired(OM_uint32 major) {
    return major == GSS_S_CONTEXT_EXPIRED ? SNCERR_CONTEXT_EXPIRED : SNCERR_GSSAPI;
}

// Records a data-path failure with the length only: the payload never goes
// into records or traces.
void DataError(SNC_HDL_DESC* desc, const SNC_ADAPTER* a, int code, const char* function, const char* call,
               OM_uint32 major, OM_uint32 minor, const char* message, size_t length) {
    char detail[48];
    std::snprintf(detail, sizeof detail, "%lu bytes", (unsigned long)length);
    SncPErrFunc(desc, a, code, function, call, major, minor, message, "input data", detail, 0,
                kSessionEngineModule, __LINE__, SNC_ERR_TRACE | SNC_ERR_TEXT | SNC_ERR_THREAD);
}

int Confused(SNC_HDL_DESC* desc, const SNC_FRAME_INFO* fi) {
    size_t token = fi->item[SNC_FRAME_TOKEN].length;
    size_t data = fi->item[SNC_FRAME_DATA].length;
    SncPDevTraceErr(kSessionEngineModule, __LINE__,
                    "SncPFrameIn(): Unexpected situation -- I'm confused\n"
                    "   I received frame FR_%.32s(len=%d/token=%d/data=%d)\n"
                    "   during state=SNC_STATE_%.32s, role=SNC_%.32s",
                    SncIFrameName(int(fi->type)), int(fi->used), int(token), int(data),
                    StateName(desc->state), SncIRoleName(desc->role));
    return SNCERR_WRONG_FRAME;
}

// The adapter text of the peer's INIT or ACCEPT, at most 159 characters.
void StorePeerAdapter(SNC_HDL_DESC* desc, const SNC_FRAME_INFO* fi) {
    const SNC_FRAME_ITEM& d = fi->item[SNC_FRAME_DATA];
    size_t n = d.length < sizeof desc->peer_adapter - 1 ? d.length : sizeof desc->peer_adapter - 1;
    std::memset(desc->peer_adapter, 0, sizeof desc->peer_adapter);
    if (n > 0) std::memcpy(desc->peer_adapter, d.value, n);
}

// The initiator takes the acceptor's announced levels (INIT_REQ, ACCEPT).
void TakePeerLevels(SNC_HDL_DESC* desc, const SNC_FRAME_INFO* fi) {
    if (fi->qop_use == 0) return;
    desc->peer_qop_min = uint32_t(fi->qop_min);
    desc->peer_qop_max = uint32_t(fi->qop_max);
    desc->peer_qop_use = uint32_t(fi->qop_use);
    if (desc->qop_use < desc->peer_qop_min) {
        desc->qop_use = desc->peer_qop_min;
        if (desc->qop_max < desc->qop_use) desc->qop_max = desc->qop_use;
        if (SncTraced(2))
            SncPDevTrace(2, "  %.32s(): data_protection RAISED to acceptor's qop_min = %d (%.30s)\n",
                         "SncPFrameIn", int(desc->qop_use), SncIQOPName(int(desc->qop_use)));
    }
}

// A frame whose flags are those the session had before a context step.
int MakeFrameWithFlags(SNC_HDL_DESC* desc, uint16_t flags, const SNC_FRAME_ITEM* token,
                       const SNC_FRAME_ITEM* data, int type, const SNC_FRAME_ITEM* items, SNC_BUFFER* out) {
    uint16_t now = desc->frame_flags;
    desc->frame_flags = flags;
    int rc = SncPMakeFrame(desc, token, data, type, 0, items, out);
    desc->frame_flags = now;
    return rc;
}

SNC_FRAME_ITEM OwnAdapterText(const SNC_HDL_DESC* desc) {
    const SNC_ADAPTER* a = SncIAdapterOf(desc);
    const char* text = a != nullptr ? a->ident : "";
    return SNC_FRAME_ITEM{std::strlen(text), const_cast<char*>(text)};
}

// Starts (or continues) the initiator's handshake: one context step and
// its INIT frame. The frame keeps the flags from before the step: a step
// that completes at once clears the refresh bit, and the peer must still
// see the INIT of a refresh as one.
int Initiate(SNC_HDL_DESC* desc, SNC_BUFFER* frame, int* bits) {
    const SNC_ADAPTER* a = SncIAdapterOf(desc);
    const uint16_t flags_before = desc->frame_flags;
    gss_buffer_desc out{0, nullptr};
    int rc = SncPEstablishContext(desc, nullptr, &out);
    if (rc == 0) {
        SNC_FRAME_ITEM items[8] = {};
        if (SncHasAclKey(&desc->peer))
            items[0] = SNC_FRAME_ITEM{desc->peer.aclkey_len, desc->peer.aclkey};
        else
            SncPDevTraceErr(kSessionEngineModule, __LINE__, "OOPS!: Where is my canonical peer name?");
        SNC_FRAME_ITEM token{out.length, out.value};
        SNC_FRAME_ITEM data = OwnAdapterText(desc);
        rc = MakeFrameWithFlags(desc, flags_before, &token, &data, SNC_FRAME_INIT, items, frame);
    }
    if (rc != 0) desc->state = SNC_STATE_ERROR;
    SncPReleaseBuffer(a, "SncPFrameOut", __LINE__, &out);
    if (rc == 0)
        *bits = desc->state == SNC_STATE_ESTABLISHED ? SNC_BIT_SEND : SNC_BIT_SEND | SNC_BIT_HANDSHAKE;
    return rc;
}

int Protect(SNC_HDL_DESC* desc, const SNC_FRAME_ITEM* in, SNC_BUFFER* frame) {
    const SNC_ADAPTER* a = SncIAdapterOf(desc);
    if (a == nullptr) return SNCERR_INTERNAL;
    gss_buffer_desc input{in->length, in->value};
    gss_buffer_desc token{0, nullptr};
    OM_uint32 minor = 0;
    int rc = 0;
    switch (desc->qop_use) {
        case 1:
            return SncPMakeFrame(desc, nullptr, in, SNC_FRAME_DATA_OPEN, 0, nullptr, frame);
        case 2: {
            OM_uint32 major =
                SncICall<gss_get_mic_f>(a, GSS_SLOT_GET_MIC, &minor, desc->ctx, 0, &input, &token);
            if (major != GSS_S_COMPLETE) {
                rc = Expired(major);
                DataError(desc, a, rc, "SncPFrameOut", "gss_get_mic", major, minor,
                          "Integrity protection of data failed", in->length);
            } else {
                SNC_FRAME_ITEM mic{token.length, token.value};
                rc = SncPMakeFrame(desc, &mic, in, SNC_FRAME_DATA_MIC, 0, nullptr, frame);
            }
            break;
        }
        case 3: {
            int conf = 0;
            OM_uint32 major = SncICall<gss_wrap_f>(a, GSS_SLOT_WRAP, &minor, desc->ctx, 1, gss_qop_t(0),
                                                   &input, &conf, &token);
            if (major != GSS_S_COMPLETE) {
                rc = Expired(major);
                DataError(desc, a, rc, "SncPFrameOut", "gss_wrap", major, minor,
                          "Privacy protection of data failed", in->length);
            } else if (conf == 0) {
                rc = SNCERR_QOP_UNAVAIL;
                DataError(desc, a, rc, "SncPFrameOut", "gss_wrap", major, minor,
                          "Privacy protection refused? (*conf_state==FALSE)!", in->length);
            } else {
                SNC_FRAME_ITEM wrapped{token.length, token.value};
                rc = SncPMakeFrame(desc, &wrapped, nullptr, SNC_FRAME_DATA_WRAP, 0, nullptr, frame);
            }
            break;
        }
        default:
            return SNCERR_INTERNAL;
    }
    SncPReleaseBuffer(a, "SncPFrameOut", __LINE__, &token);
    return rc;
}

// Whether an initiator with credentials of lifetime L renews a context with
// r seconds left.
bool WorthRefreshing(OM_uint32 L, OM_uint32 r, bool urgent) {
    uint64_t life = L;
    uint64_t rest = r;
    uint64_t w = uint64_t(snc_refresh_watermark > 0 ? snc_refresh_watermark : 0);
    return L == GSS_C_INDEFINITE || (urgent && rest < 60) || (rest < w + 600 && life > rest + 600) ||
           (rest <= 300 && life > rest + 300);
}

int Output(SNC_HDL_DESC* desc, const SNC_FRAME_ITEM* in, SNC_BUFFER* frame, size_t* consumed, int* bits) {
    uint16_t extra = 0;
    for (;;) {
        switch (desc->state) {
            case SNC_STATE_DEAD:
            case SNC_STATE_ERROR:
                return SNCERR_DEAD;
            case SNC_STATE_DO_INI_REFR: {
                int rc = SncPReplaceContext(desc, SNC_STATE_DO_INI_REFR);
                if (rc != 0) return rc;
                desc->state = SNC_STATE_INI_REFR;
                return Initiate(desc, frame, bits);
            }
            case SNC_STATE_DO_INITIATE:
                desc->state = SNC_STATE_INITIATING;
                return Initiate(desc, frame, bits);
            case SNC_STATE_DO_ACCEPT:
            case SNC_STATE_DO_ACC_REFR: {
                if (desc->state == SNC_STATE_DO_ACC_REFR) desc->frame_flags |= SNC_FRAME_REFRESH;
                desc->acceptor_requested = 1;
                int rc = SncPMakeFrame(desc, nullptr, nullptr, SNC_FRAME_INIT_REQ, extra, nullptr, frame);
                if (rc == 0) *bits = SNC_BIT_SEND | SNC_BIT_HANDSHAKE;
                return rc;
            }
            case SNC_STATE_INITIATING:
            case SNC_STATE_ACCEPTING:
            case SNC_STATE_INI_REFR:
            case SNC_STATE_ACC_REFR:
                *bits = SNC_BIT_HANDSHAKE;
                return 0;
            case SNC_STATE_ESTABLISHED:
                break;
            default:
                return SNCERR_INTERNAL;
        }

        if (in->length == 0) return 0;
        if (desc->role == SNC_INITIATE && desc->qop_last_in == 0 && desc->peer_version >= 4)
            desc->qop_min = desc->qop_use;
        if (desc->refresh_requested && (desc->role == SNC_ACCEPT || desc->role == SNC_INITIATE)) {
            desc->refresh_requested = 0;
            extra = SNC_FRAME_APP_REFRESH;
            if (desc->role == SNC_ACCEPT) {
                if (SncTraced(3))
                    SncPDevTrace(3, "%.32s(): REQUESTING security context refresh\n", "SncPFrameOut");
                desc->state = SNC_STATE_DO_ACC_REFR;
            } else {
                if (SncTraced(3))
                    SncPDevTrace(3, "%.32s(): INITIATING security context refresh\n", "SncPFrameOut");
                desc->acceptor_requested = 0;
                desc->state = SNC_STATE_DO_INI_REFR;
            }
            continue;
        }
        const SNC_ADAPTER* a = SncIAdapterOf(desc);
        OM_uint32 r = 0;
        int rc = SncPContextTime(desc, a, &r);
        if (rc != 0) return rc;
        if (desc->refresh_countdown >= 0 && r <= uint32_t(desc->refresh_countdown)) {
            if (r == 0 || desc->refresh_countdown <= 0) {
                desc->refresh_countdown = -1;
                if (SncTraced(3)) SncPDevTrace(3, "%.32s(): Security context expired\n", "SncPFrameOut");
            } else {
                int64_t m = desc->role == SNC_ACCEPT ? 240 : snc_prg == 5 ? 5 : 120;
                desc->refresh_countdown = desc->refresh_countdown > m ? desc->refresh_countdown - m : 0;
                if (SncTraced(3))
                    SncPDevTrace(3, "%.32s(): *** security context expires in %.64s\n", "SncPFrameOut",
                                 SncPCredLifetime(r));
            }
            if (desc->role == SNC_ACCEPT) {
                if (SncTraced(3))
                    SncPDevTrace(3, "%.32s(): REQUESTING security context refresh\n", "SncPFrameOut");
                desc->state = SNC_STATE_DO_ACC_REFR;
                continue;
            }
            if (desc->role != SNC_INITIATE) return SNCERR_INTERNAL;
            OM_uint32 L = 0;
            SncPCheckCred(desc, GSS_C_INITIATE, &L);
            if (WorthRefreshing(L, r, false)) {
                if (SncTraced(3))
                    SncPDevTrace(3, "%.32s(): INITIATING security context refresh\n", "SncPFrameOut");
                desc->acceptor_requested = 0;
                desc->state = SNC_STATE_DO_INI_REFR;
                continue;
            }
            if (SncTraced(3))
                SncPDevTrace(3, "%.32s(): Credentials too old! (lifetime = %.64s)\n", "SncPFrameOut",
                             SncPCredLifetime(L));
        }
        rc = Protect(desc, in, frame);
        if (rc == 0) {
            *bits = SNC_BIT_SEND;
            *consumed = in->length;
        }
        return rc;
    }
}

// Opens a data frame in ESTABLISHED.
int DataIn(SNC_HDL_DESC* desc, const SNC_BUFFER* in, const SNC_FRAME_INFO* fi, void** data, size_t* data_len,
           int* bits) {
    const SNC_ADAPTER* a = SncIAdapterOf(desc);
    if (a == nullptr) return SNCERR_INTERNAL;
    SncIReleaseUnwrapped(a, desc);
    const SNC_FRAME_ITEM& tok = fi->item[SNC_FRAME_TOKEN];
    const SNC_FRAME_ITEM& dat = fi->item[SNC_FRAME_DATA];
    gss_buffer_desc token{tok.length, tok.value};
    gss_buffer_desc part{dat.length, dat.value};
    OM_uint32 minor = 0;
    uint32_t level = 0;
    void* found = nullptr;
    size_t found_len = 0;
    if (fi->type == SNC_FRAME_DATA_OPEN) {
        level = 1;
        found = dat.value;
        found_len = dat.length;
    } else if (fi->type == SNC_FRAME_DATA_MIC) {
        gss_qop_t qop = 0;
        OM_uint32 major =
            SncICall<gss_verify_mic_f>(a, GSS_SLOT_VERIFY_MIC, &minor, desc->ctx, &part, &token, &qop);
        if (major != GSS_S_COMPLETE) {
            int rc = Expired(major);
            DataError(desc, a, rc, "SncPFrameIn", "gss_verify_mic", major, minor,
                      "Integrity check on data failed", in->length);
            return rc;
        }
        level = 2;
        found = dat.value;
        found_len = dat.length;
    } else {
        int conf = 0;
        gss_qop_t qop = 0;
        OM_uint32 major = SncICall<gss_unwrap_f>(a, GSS_SLOT_UNWRAP, &minor, desc->ctx, &token,
                                                 &desc->unwrapped, &conf, &qop);
        int rc = 0;
        const char* message = nullptr;
        if (major != GSS_S_COMPLETE) {
            rc = Expired(major);
            message = "Recovery of privacy protected data failed";
        } else if (desc->unwrapped.length > token.length) {
            rc = SNCERR_STRANGE_GSSAPI;
            message = "unexpected data growth when unwrapping";
        } else if (conf == 0) {
            rc = SNCERR_INSECURE;
            message = "Privacy violation?? (*conf_state==FALSE)!";
        }
        if (rc != 0) {
            DataError(desc, a, rc, "SncPFrameIn", "gss_unwrap", major, minor, message, in->length);
            SncIReleaseUnwrapped(a, desc);
            return rc;
        }
        level = 3;
        found = desc->unwrapped.value;
        found_len = desc->unwrapped.length;
    }
    if (desc->role == SNC_ACCEPT && desc->qop_last_in == 0) {
        if (desc->qop_min < level) desc->qop_min = level;
        if (desc->qop_use != level && level >= desc->qop_min) {
            desc->qop_use = level;
            if (desc->qop_max < level) desc->qop_max = level;
            if (SncTraced(2))
                SncPDevTrace(2, "  %.32s(): adjusting QOP to %u (%.30s)\n", "SncPFrameIn", unsigned(level),
                             SncIQOPName(int(level)));
        }
    }
    desc->qop_last_in = level;
    // Data below the agreed minimum is refused, not delivered.
    if (level < desc->qop_min) return SNCERR_INSECURE;
    *data = found;
    *data_len = found_len;
    *bits |= SNC_BIT_DATA;
    return 0;
}

// The initiator's answer to a refresh INIT_REQ.
int RefreshRequest(SNC_HDL_DESC* desc, const SNC_FRAME_INFO* fi, SNC_BUFFER* frame, int* bits) {
    desc->acceptor_requested = 1;
    bool refresh = false;
    if ((fi->flags & SNC_FRAME_APP_REFRESH) != 0) {
        if (SncTraced(3))
            SncPDevTrace(3, "      %.32s(): Refresh request from remote application received\n",
                         "SncPFrameIn");
        refresh = true;
    } else if (desc->state == SNC_STATE_INI_REFR) {
        return 0;
    } else {
        OM_uint32 L = 0;
        OM_uint32 r = 0;
        int rc = SncPCheckCred(desc, GSS_C_INITIATE, &L);
        if (rc == 0) rc = SncPContextTime(desc, SncIAdapterOf(desc), &r);
        if (rc != 0) return rc;
        if (snc_prg != 5 && r != GSS_C_INDEFINITE && desc->refresh_countdown > 120)
            desc->refresh_countdown -= 120;
        refresh = WorthRefreshing(L, r, true);
        if (!refresh) {
            if (SncTraced(3))
                SncPDevTrace(3, "%.32s(): Refresh Request ignored, Credentials near expiration (%.64s)\n",
                             "SncPFrameIn", SncPCredLifetime(L));
            rc = SncPMakeFrame(desc, nullptr, nullptr, SNC_FRAME_REJECTED, SNC_FRAME_REFRESH, nullptr, frame);
            if (rc != 0) {
                desc->state = SNC_STATE_ERROR;
                return rc;
            }
            desc->frame_flags &= uint16_t(~SNC_FRAME_REFRESH);
            desc->acceptor_requested = 0;
            *bits = SNC_BIT_SEND;
            return 0;
        }
    }
    desc->state = SNC_STATE_DO_INI_REFR;
    SNC_FRAME_ITEM none{0, nullptr};
    size_t consumed = 0;
    return Output(desc, &none, frame, &consumed, bits);
}

// One context step with the peer's token; its output token goes back in a
// frame of type `answer`, or, when the step ends without one, `ack` (-1:
// nothing) goes back. Frames carry the flags from before the step.
int StepAndAnswer(SNC_HDL_DESC* desc, const SNC_FRAME_INFO* fi, SNC_BUFFER* frame, int* bits, int answer,
                  int ack) {
    const SNC_ADAPTER* a = SncIAdapterOf(desc);
    uint16_t flags_before = desc->frame_flags;
    gss_buffer_desc in_token{fi->item[SNC_FRAME_TOKEN].length, fi->item[SNC_FRAME_TOKEN].value};
    gss_buffer_desc out{0, nullptr};
    int rc = SncPEstablishContext(desc, &in_token, &out);
    if (rc == 0 && desc->state != SNC_STATE_ESTABLISHED) {
        if (out.length == 0) {
            if (desc->role == SNC_ACCEPT)
                SncPDevTraceErr(kSessionEngineModule, __LINE__,
                                "%.32s(): while processing an FR_INIT\n   gss_accept_sec_context() failed to "
                                "return a token!",
                                "SncPFrameIn");
            else
                SncPDevTraceErr(kSessionEngineModule, __LINE__,
                                "%.32s(): while processing an FR_ACCEPT\n   gss_init_sec_context() failed to "
                                "return a token!",
                                "SncPFrameIn");
            rc = SNCERR_INTERNAL;
        } else {
            *bits |= SNC_BIT_HANDSHAKE;
        }
    }
    if (rc == 0) {
        if (out.length != 0) {
            SNC_FRAME_ITEM token{out.length, out.value};
            SNC_FRAME_ITEM data = OwnAdapterText(desc);
            rc = MakeFrameWithFlags(desc, flags_before, &token, &data, answer, nullptr, frame);
            if (rc == 0) *bits |= SNC_BIT_SEND;
        } else {
            if (ack >= 0) {
                rc = MakeFrameWithFlags(desc, flags_before, nullptr, nullptr, ack, nullptr, frame);
                if (rc == 0) *bits |= SNC_BIT_SEND;
            }
            desc->acceptor_requested = 0;
        }
        if (rc != 0) desc->state = SNC_STATE_ERROR;
    }
    SncPReleaseBuffer(a, "SncPFrameIn", __LINE__, &out);
    return rc;
}

int AcceptorInit(SNC_HDL_DESC* desc, const SNC_FRAME_INFO* fi, SNC_BUFFER* frame, int* bits) {
    if (desc->state == SNC_STATE_UNDECIDED) {
        int rc = SncPSessionStart(desc, 0, SNC_ACCEPT, GSS_C_ACCEPT);
        if (rc != 0) {
            desc->state = SNC_STATE_ERROR;
            return rc;
        }
        desc->state = SNC_STATE_DO_ACCEPT;
    }
    if (desc->role != SNC_ACCEPT) return Confused(desc, fi);
    StorePeerAdapter(desc, fi);
    bool refresh = (fi->flags & SNC_FRAME_REFRESH) != 0;
    if (refresh && (desc->state == SNC_STATE_ESTABLISHED || desc->state == SNC_STATE_DO_ACC_REFR)) {
        if (SncTraced(3))
            SncPDevTrace(3, "%.32s(): ACCEPTING security context refresh cycle\n", "SncPFrameIn");
        int rc = SncPReplaceContext(desc, SNC_STATE_DO_ACC_REFR);
        if (rc != 0) return rc;
    }
    if (desc->idx >= uint32_t(snc_ads_count)) {
        for (int i = 0; i < snc_ads_count; ++i) {
            if (snc_ads[i] != nullptr && uint32_t(snc_ads[i]->mech_id) == fi->mech_id) {
                SncPSessionUpdate(desc, i);
                break;
            }
        }
    }
    const SNC_ADAPTER* a = SncIAdapterOf(desc);
    if (a == nullptr || uint32_t(a->mech_id) != fi->mech_id) {
        char detail[480];
        char peer_prefix[32];
        SncPMechPrefix(fi->mech_id, peer_prefix);
        if (a != nullptr) {
            std::snprintf(detail, sizeof detail,
                          "  Peer SNC-Adapter = \"%.200s\"\n  Our  SNC-Adapter = \"%.200s\"",
                          desc->peer_adapter, snc_ads[0]->ident);
        } else {
            int n = std::snprintf(detail, sizeof detail,
                                  "  Peer SNC-Adapter = %.32s\n  Our SNC-Adapters = ", peer_prefix);
            for (int i = 0; i < snc_ads_count && n < 412; ++i) {
                if (snc_ads[i] == nullptr) continue;
                n += std::snprintf(detail + n, sizeof detail - size_t(n), "%s%.7s", i > 0 ? ", " : "",
                                   snc_ads[i]->prefix);
            }
        }
        SncPDevTraceErr(kSessionEngineModule, __LINE__,
                        "%.32s(): Peer's SNC library is non-interoperable with ours!\n%.400s", "SncPFrameIn",
                        detail);
        desc->state = SNC_STATE_ERROR;
        return SNCERR_INCOMPAT_MECH;
    }
    int rc = SncPSessionUpdate(desc, int(desc->idx));
    if (rc != 0) return rc;
    switch (desc->state) {
        case SNC_STATE_DO_ACCEPT:
        case SNC_STATE_ACCEPTING:
            desc->state = SNC_STATE_ACCEPTING;
            break;
        case SNC_STATE_DO_ACC_REFR:
        case SNC_STATE_ACC_REFR:
            desc->state = SNC_STATE_ACC_REFR;
            break;
        default:
            return Confused(desc, fi);
    }
    if (fi->qop_use != 0) {
        desc->peer_qop_min = uint32_t(fi->qop_min);
        desc->peer_qop_max = uint32_t(fi->qop_max);
        desc->peer_qop_use = uint32_t(fi->qop_use);
        if (desc->qop_use < desc->peer_qop_use) {
            desc->qop_use = desc->peer_qop_use;
            if (desc->qop_max < desc->qop_use) desc->qop_max = desc->qop_use;
            if (SncTraced(3))
                SncPDevTrace(3, "  %.32s(): data_protection raised to initiator's qop = %d (%.30s)\n",
                             "SncPFrameIn", int(desc->qop_use), SncIQOPName(int(desc->qop_use)));
        }
        if (desc->peer_qop_use < desc->qop_use && desc->peer_qop_use >= desc->qop_min &&
            desc->acceptor_requested && desc->qop_last_in == 0 && desc->peer_version <= 5)
            desc->qop_use = desc->peer_qop_use;
    }
    const SNC_FRAME_ITEM& target = fi->item[0];
    // Without a configured own name the acceptor keeps the default accepting
    // credentials: the initiator must not choose the acceptor's identity. An
    // item of length 0 is present all the same and fails to parse.
    if (target.value != nullptr && SncHasAclKey(&desc->me)) {
        SNC_XPNAME proposed{};
        rc =
            SncPImportAclKey(desc, &proposed, static_cast<const unsigned char*>(target.value), target.length);
        if (rc != 0) {
            if (SncTraced(2))
                SncPDevTrace(2, "%.32s(): parsing of supplied\n    canonical name failed (%.32s)\n",
                             "SncPFrameIn", SncErrorName(rc));
        } else {
            bool equal = false;
            rc = SncPCompareXPName(&desc->me, &proposed, &equal);
            SncPFreeXPName(&proposed);
            if (rc != 0) {
                SncPDevTraceErr(kSessionEngineModule, __LINE__, "%.32s(): SncPCompareXPName failed?!",
                                "SncPFrameIn");
                desc->state = SNC_STATE_ERROR;
                return rc;
            }
            if (!equal) {
                if (SncTraced(2))
                    SncPDevTrace(2,
                                 "%.32s(): rejecting init request since we don't match this\n"
                                 "    target name: \"%.256s\"\n",
                                 "SncPFrameIn", desc->me.printable);
                rc = SncPMakeErrorFrame(desc, SNCERR_WRONG_TARGET, 0, frame);
                if (rc != 0) {
                    desc->state = SNC_STATE_ERROR;
                    return rc;
                }
                desc->state = SNC_STATE_DO_ACCEPT;
                *bits = SNC_BIT_SEND;
                return 0;
            }
        }
    }
    if (desc->cred == nullptr) {
        rc = SncPAcquireCred(desc, &desc->me, GSS_C_ACCEPT, false, &desc->cred, nullptr);
        if (rc != 0) {
            desc->state = SNC_STATE_ERROR;
            return rc;
        }
    }
    bool ack = !desc->acceptor_requested;
    return StepAndAnswer(desc, fi, frame, bits, SNC_FRAME_ACCEPT, ack ? SNC_FRAME_ACCEPT_ACK : -1);
}

int InitiatorAccept(SNC_HDL_DESC* desc, const SNC_FRAME_INFO* fi, SNC_BUFFER* frame, int* bits) {
    StorePeerAdapter(desc, fi);
    TakePeerLevels(desc, fi);
    // Peers of this adapter kind never expect the acknowledgement.
    bool ack = desc->acceptor_requested && std::strstr(desc->peer_adapter, "sncxxiad.c") == nullptr;
    return StepAndAnswer(desc, fi, frame, bits, SNC_FRAME_INIT, ack ? SNC_FRAME_INIT_ACK : -1);
}

void EndSession(SNC_HDL_DESC* desc) {
    desc->state = SNC_STATE_DEAD;
    SncPDeleteContext(SncIAdapterOf(desc), "SncPFrameIn", __LINE__, true, &desc->ctx);
}

}  // namespace

int SncPEstablishContext(SNC_HDL_DESC* desc, gss_buffer_t in, gss_buffer_t out) {
    const SNC_ADAPTER* a = SncIAdapterOf(desc);
    if (a == nullptr) {
        SncPDevTraceErr(kSessionEngineModule, __LINE__,
                        "%s(): Uh-oh!  snc_hdl->idx(%d) > snc_ads_count(%d) !?", "SncPEstablishContext",
                        int(desc->idx), snc_ads_count);
        return SNCERR_INTERNAL;
    }
    OM_uint32 req = GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;
    if (a->mutual_auth && desc->auth_type != 0) req |= GSS_C_MUTUAL_FLAG;
    if (a->replay_detect) req |= GSS_C_REPLAY_FLAG;
    gss_buffer_t input = in != nullptr && in->length != 0 ? in : nullptr;
    bool was_refresh = (desc->frame_flags & SNC_FRAME_REFRESH) != 0;
    OM_uint32 minor = 0;
    OM_uint32 ret_flags = 0;
    OM_uint32 time = 0;
    OM_uint32 major = 0;
    const char* call = nullptr;
    if (desc->role == SNC_INITIATE) {
        call = "gss_init_sec_context";
        major = SncICall<gss_init_sec_context_f>(a, GSS_SLOT_INIT_SEC_CONTEXT, &minor, desc->cred, &desc->ctx,
                                                 desc->gname, gss_OID(nullptr), req,
                                                 OM_uint32(snc_req_lifetime), gss_channel_bindings_t(nullptr),
                                                 input, (gss_OID*)nullptr, out, &ret_flags, &time);
    } else if (desc->role == SNC_ACCEPT) {
        call = "gss_accept_sec_context";
        gss_buffer_desc empty{0, nullptr};
        gss_name_t source = nullptr;
        major = SncICall<gss_accept_sec_context_f>(
            a, GSS_SLOT_ACCEPT_SEC_CONTEXT, &minor, &desc->ctx, desc->cred, input != nullptr ? input : &empty,
            gss_channel_bindings_t(nullptr), &source, (gss_OID*)nullptr, out, &ret_flags, &time,
            (gss_cred_id_t*)nullptr);
        if (source != nullptr) {
            SncPReleaseName(a, "SncPEstablishContext", __LINE__, &desc->gname);
            desc->gname = source;
        }
    } else {
        return SNCERR_INTERNAL;
    }
    if (major == GSS_S_CONTINUE_NEEDED) {
        desc->ctx_movable = 0;
        return 0;
    }
    int rc = 0;
    if (major != GSS_S_COMPLETE) {
        rc = SNCERR_GSSAPI;
        const char* label = "target";
        if (desc->role == SNC_INITIATE) {
            SncPDevTraceErr(kSessionEngineModule, __LINE__, "%.32s() failed for target='%.260s'",
                            "SncPEstablishContext", desc->peer.printable);
        } else {
            label = "source";
            if (desc->gname != nullptr) SncPDisplayGSSName(desc, int(desc->idx), desc->gname, &desc->peer);
        }
        SncPErrFunc(desc, a, rc, "SncPEstablishContext", call, major, minor,
                    "Unable to establish the security context", label, desc->peer.printable, 0,
                    kSessionEngineModule, __LINE__, SNC_ERR_TRACE | SNC_ERR_TEXT | SNC_ERR_THREAD);
    } else {
        desc->state = SNC_STATE_ESTABLISHED;
        desc->frame_flags &= uint16_t(~SNC_FRAME_REFRESH);
        OM_uint32 t = 0;
        rc = SncPContextTime(desc, a, &t);
        if (rc == 0 && t == 0) rc = SNCERR_CONTEXT_EXPIRED;
        if (rc == 0) {
            if (t != GSS_C_INDEFINITE && int64_t(t) < desc->refresh_countdown)
                desc->refresh_countdown = t / 2;
            if (desc->peer_version < 2) desc->refresh_countdown = -1;
        }
        if (rc == 0 && desc->role == SNC_ACCEPT) {
            if (desc->gname == nullptr) {
                rc = SNCERR_AUTH_FAILED;
            } else {
                SNC_XPNAME source{};
                rc = SncPExportGSSName(desc, int(desc->idx), &desc->gname, &source, true, true);
                if (rc == 0 && SncHasAclKey(&desc->peer)) {
                    bool equal = false;
                    rc = SncPCompareXPName(&desc->peer, &source, &equal);
                    const char* what = was_refresh ? "refresh" : "requested";
                    if (rc == 0 && !equal) {
                        rc = was_refresh ? SNCERR_REFRESH_WRONG_CRED : SNCERR_AUTH_MISMATCH;
                        if (SncTraced(1))
                            SncPDevTrace(1,
                                         "%.16s%.32s(): %.32s -- wrong peer!\n   expecting   = \"%.260s\"\n"
                                         "   but peer is = \"%.260s\"\n",
                                         "*** ERROR => ", "SncPEstablishContext", SncErrorName(rc),
                                         desc->peer.printable, source.printable);
                    } else if (rc == 0 && SncTraced(2)) {
                        SncPDevTrace(2,
                                     "  %.32s(): %.32s authentication succeeded for\n    peer = \"%.260s\"\n",
                                     "SncPEstablishContext", what, source.printable);
                    }
                    SncPFreeXPName(&source);
                } else if (rc == 0) {
                    SncPFreeXPName(&desc->peer);
                    desc->peer = source;
                } else {
                    SncPFreeXPName(&source);
                }
            }
            // The own name of an acceptor that used its default credentials
            // is the one the context was accepted for.
            if (rc == 0 && !SncHasAclKey(&desc->me) && desc->me.printable_nt == 0) {
                gss_name_t target = nullptr;
                OM_uint32 m2 = 0;
                if (a->funcs[GSS_SLOT_INQUIRE_CONTEXT] != nullptr &&
                    SncICall<gss_inquire_context_f>(a, GSS_SLOT_INQUIRE_CONTEXT, &m2, desc->ctx,
                                                    (gss_name_t*)nullptr, &target, (OM_uint32*)nullptr,
                                                    (gss_OID*)nullptr, (OM_uint32*)nullptr, (int*)nullptr,
                                                    (int*)nullptr) == GSS_S_COMPLETE &&
                    target != nullptr) {
                    SNC_XPNAME own{};
                    if (SncPExportGSSName(desc, int(desc->idx), &target, &own, true, true) == 0) {
                        SncPFreeXPName(&desc->me);
                        desc->me = own;
                    } else {
                        SncPFreeXPName(&own);
                    }
                }
                SncPReleaseName(a, "SncPEstablishContext", __LINE__, &target);
            }
        }
        if (rc == 0) {
            if (SncTraced(3))
                SncPDevTrace(3,
                             "%.32s(): Security context established, lifetime %.64s\n      peer=\"%.260s\"\n",
                             "SncPEstablishContext", SncPCredLifetime(t), desc->peer.printable);
            desc->qop_maxavail = 1;
            desc->integrity_avail = (ret_flags & GSS_C_INTEG_FLAG) != 0;
            if (desc->integrity_avail) desc->qop_maxavail = 2;
            desc->privacy_avail = (ret_flags & GSS_C_CONF_FLAG) != 0;
            if (desc->privacy_avail) desc->qop_maxavail = 3;
            desc->ctx_movable = a->exportable;
            if (((req & GSS_C_MUTUAL_FLAG) != 0 && (ret_flags & GSS_C_MUTUAL_FLAG) == 0) ||
                (desc->qop_use >= 3 && !desc->privacy_avail) ||
                (desc->qop_use >= 2 && !desc->integrity_avail)) {
                rc = SNCERR_MISSING_FEATURE;
            } else {
                // Levels stay ordered: a maximum above what the context grants
                // would also make the session's export unimportable.
                if (desc->qop_max > desc->qop_maxavail) desc->qop_max = desc->qop_maxavail;
                SncPReleaseName(a, "SncPEstablishContext", __LINE__, &desc->gname);
                SncPReleaseCred(a, "SncPEstablishContext", __LINE__, &desc->cred);
                return 0;
            }
        }
    }
    SncPDeleteContext(a, "SncPEstablishContext", __LINE__, true, &desc->ctx);
    desc->ctx_movable = 1;
    desc->state = SNC_STATE_ERROR;
    SncPReleaseName(a, "SncPEstablishContext", __LINE__, &desc->gname);
    SncPReleaseCred(a, "SncPEstablishContext", __LINE__, &desc->cred);
    return rc;
}

int SncPFrameOut(SNC_HDL_DESC* desc, const SNC_FRAME_ITEM* in, SNC_BUFFER* frame, size_t* consumed,
                 int* bits) {
    *consumed = 0;
    *bits = 0;
    if (SncTraced(3))
        SncPDevTrace(3, "  ->> %.32s(): state=%.32s, role=%.32s, p_in->len=%d\n", "SncPFrameOut",
                     StateName(desc->state), SncIRoleName(desc->role), int(in->length));
    return Output(desc, in, frame, consumed, bits);
}

int SncPFrameIn(SNC_HDL_DESC* desc, const SNC_BUFFER* in, SNC_BUFFER* frame, void** data, size_t* data_len,
                size_t* used, int* bits) {
    *data = nullptr;
    *data_len = 0;
    *used = 0;
    *bits = 0;
    frame->length = 0;
    if (SncTraced(3))
        SncPDevTrace(3, "  ->> %.32s(): state=%.32s, role=%.32s, p_in->used=%d\n", "SncPFrameIn",
                     StateName(desc->state), SncIRoleName(desc->role), int(in->length));
    if (in->length == 0) return 0;
    if (desc->state == SNC_STATE_DEAD) return SNCERR_DEAD;
    SNC_FRAME_INFO fi;
    if (SncPUnFrame(desc, in, &fi) != 0) {
        SncPDevTraceErr(kSessionEngineModule, __LINE__,
                        "%.32s(): SNCFRAME header invalid, damaged or missing!", "SncPFrameIn");
        return SNCERR_INVALID_FRAME;
    }
    *used = fi.used;
    desc->peer_version = fi.version;
    desc->peer_mech_id = fi.mech_id;
    bool data_frame =
        fi.type == SNC_FRAME_DATA_OPEN || fi.type == SNC_FRAME_DATA_MIC || fi.type == SNC_FRAME_DATA_WRAP;
    if (data_frame && desc->state == SNC_STATE_ESTABLISHED)
        return DataIn(desc, in, &fi, data, data_len, bits);
    bool refresh = (fi.flags & SNC_FRAME_REFRESH) != 0;
    uint32_t state = desc->state;
    switch (fi.type) {
        case SNC_FRAME_REVERSE_REQ:
            return state == SNC_STATE_UNDECIDED ? SNCERR_INTERNAL : Confused(desc, &fi);
        case SNC_FRAME_INIT_REQ: {
            if (desc->role != SNC_INITIATE) return Confused(desc, &fi);
            if (refresh) return RefreshRequest(desc, &fi, frame, bits);
            if (state == SNC_STATE_NONE || state == SNC_STATE_UNDECIDED) return Confused(desc, &fi);
            TakePeerLevels(desc, &fi);
            // The acceptor asked first: it waits for INIT_ACK after the handshake.
            desc->acceptor_requested = 1;
            if (state == SNC_STATE_INITIATING) return 0;
            if (state != SNC_STATE_DO_INITIATE) {
                if (SncTraced(2))
                    SncPDevTrace(2, "%.32s(): FR_INIT_REQ received, %.32s sec_context.\n", "SncPFrameIn",
                                 desc->ctx != nullptr ? "replacing existing" : "initiating new");
                int rc = SncPReplaceContext(desc, SNC_STATE_DO_INITIATE);
                if (rc != 0) return rc;
            }
            SNC_FRAME_ITEM none{0, nullptr};
            size_t consumed = 0;
            return Output(desc, &none, frame, &consumed, bits);
        }
        case SNC_FRAME_INIT:
            return AcceptorInit(desc, &fi, frame, bits);
        case SNC_FRAME_INIT_ACK:
            if (desc->role != SNC_ACCEPT || state != SNC_STATE_ESTABLISHED) return Confused(desc, &fi);
            desc->acceptor_requested = 0;
            return 0;
        case SNC_FRAME_ACCEPT:
            if ((state == SNC_STATE_INITIATING && !refresh) || (state == SNC_STATE_INI_REFR && refresh))
                return InitiatorAccept(desc, &fi, frame, bits);
            return Confused(desc, &fi);
        case SNC_FRAME_ACCEPT_ACK:
            if (desc->role != SNC_INITIATE || state != SNC_STATE_ESTABLISHED) return Confused(desc, &fi);
            desc->acceptor_requested = 0;
            return 0;
        case SNC_FRAME_ACCEPT_FAILED:
            if (desc->role != SNC_INITIATE ||
                (state != SNC_STATE_INITIATING && state != SNC_STATE_ESTABLISHED))
                return Confused(desc, &fi);
            EndSession(desc);
            return SNCERR_AUTH_FAILED;
        case SNC_FRAME_DATA_OPEN:
        case SNC_FRAME_DATA_MIC:
        case SNC_FRAME_DATA_WRAP:
            return 0;
        case SNC_FRAME_SHUTDOWN:
            EndSession(desc);
            return SNCERR_SHUTDOWN;
        case SNC_FRAME_SHUTDOWN_MSG:
            EndSession(desc);
            *data = fi.item[SNC_FRAME_DATA].value;
            *data_len = fi.item[SNC_FRAME_DATA].length;
            *bits |= SNC_BIT_DATA;
            return SNCERR_SHUTDOWN_MSG;
        case SNC_FRAME_REJECTED:
            if (refresh && state == SNC_STATE_DO_ACC_REFR) {
                if (SncTraced(3)) SncPDevTrace(3, "%.32s(): Refresh request rejected\n", "SncPFrameIn");
                desc->state = SNC_STATE_ESTABLISHED;
                desc->frame_flags &= uint16_t(~SNC_FRAME_REFRESH);
                return 0;
            }
            if (state >= SNC_STATE_DO_INITIATE && state <= SNC_STATE_DO_ACC_REFR) {
                desc->state = SNC_STATE_ERROR;
                return Confused(desc, &fi);
            }
            return 0;
        case SNC_FRAME_ERROR:
            return SncPReceiveErrorFrame(desc, &fi);
        default:
            return 0;
    }
}

int SncPMakeErrorFrame(SNC_HDL_DESC* desc, int code, uint16_t flags, SNC_BUFFER* frame) {
    if (code != SNCERR_WRONG_TARGET) return SNCERR_INTERNAL;
    SNC_FRAME_ITEM items[8] = {};
    if (SncHasAclKey(&desc->me)) items[0] = SNC_FRAME_ITEM{desc->me.aclkey_len, desc->me.aclkey};
    size_t name_len = 0;
    char* name =
        desc->me.printable_nt != 0 ? SncPExternalizeString(desc->me.printable, 0, 256, &name_len) : nullptr;
    if (name != nullptr) items[2] = SNC_FRAME_ITEM{name_len, name};
    unsigned char number[2] = {uint8_t(uint32_t(-code) >> 8), uint8_t(-code)};
    items[3] = SNC_FRAME_ITEM{2, number};
    unsigned char zero = 0;
    SNC_FRAME_ITEM data{1, &zero};
    int rc = SncPMakeFrame(desc, nullptr, &data, SNC_FRAME_ERROR, flags, items, frame);
    std::free(name);
    return rc;
}

int SncPReceiveErrorFrame(SNC_HDL_DESC* desc, const SNC_FRAME_INFO* info) {
    desc->state = SNC_STATE_ERROR;
    const SNC_FRAME_ITEM& item = info->item[3];
    if (item.value == nullptr || item.length != 2) {
        SncPDevTraceErr(kSessionEngineModule, __LINE__, "%.32s(): Error code missing in ERROR-Frame!",
                        "SncPReceiveErrorFrame");
        return SNCERR_INVALID_FRAME;
    }
    const auto* b = static_cast<const unsigned char*>(item.value);
    int code = -(b[0] << 8 | b[1]);
    // Only codes of this layer come back to the caller.
    if (code > -1 || code < -49) return SNCERR_INVALID_FRAME;
    char* message =
        SncPLocalizeString(static_cast<const char*>(info->item[4].value), info->item[4].length, 256);
    char* name = SncPLocalizeString(static_cast<const char*>(info->item[2].value), info->item[2].length, 256);
    if (code == SNCERR_WRONG_TARGET) {
        // The answering name is unauthenticated: kept in the record and the
        // trace, never as the peer's name.
        SncPErrFunc(desc, SncIAdapterOf(desc), code, "SncPReceiveErrorFrame", nullptr, 0, 0,
                    message != nullptr ? message : "", "answer from", name != nullptr ? name : "", 0,
                    kSessionEngineModule, __LINE__, SNC_ERR_TRACE | SNC_ERR_TEXT | SNC_ERR_THREAD);
    } else if (SncTraced(3)) {
        SncPDevTrace(3, "%.32s(): Unexpected Error %d from remote\n", "SncPReceiveErrorFrame", code);
    }
    std::free(message);
    std::free(name);
    return code;
}
