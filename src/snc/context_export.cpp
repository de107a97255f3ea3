// Context export and import: an established session as one block (the
// descriptor's image, the GSS-API exported context, the own and peer ACL
// keys) and a new session built from such a block.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "process/dptrc.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

namespace {

constexpr char kContextExportModule[] = "krn/snc/sncxxex";
// The block begins with a raw copy of the descriptor, so its format depends on the structure's
// layout. Import compares the size stored in the image with this value and refuses a block written
// with another one.
constexpr size_t kDescSize = sizeof(SNC_HDL_DESC);
// The smallest buffer the copying export accepts, whatever the block's real size: 27999 bytes are
// refused with SNCERR_FUNC_ARGS even if the block would fit.
constexpr size_t kMinCopy = 28000;
// Upper limit for each ACL key on import. It also keeps the later narrowing of the length to 16
// bits free of loss.
constexpr size_t kMaxKey = 1024;

// GSS-API objects of exports that could not leave this process, by the
// handles their blocks name. Only a block whose handles are listed here may
// bring them back: a forged block can never name an arbitrary address.
struct FixedExport {
    gss_ctx_id_t ctx;
    gss_cred_id_t cred;
    gss_name_t gname;  // the target of an initiator that has not begun
    // Adapter the objects belong to. Import compares it with the image's own idx, because handles
    // of one library must not be passed to another.
    uint32_t idx;
};
// Guards fixed_exports, which sessions on different threads share. Both functions that touch the
// list take it themselves, so their callers must not hold it.
std::mutex fixed_mtx;
std::vector<FixedExport> fixed_exports;

// Called once the block is complete and just before the descriptor's handles are cleared. From
// then on this entry owns the GSS-API objects until an import takes it.
void RememberFixed(const SNC_HDL_DESC* desc) {
    std::lock_guard<std::mutex> lock(fixed_mtx);
    fixed_exports.push_back(FixedExport{desc->ctx, desc->cred, desc->gname, desc->idx});
}

// Compares the three handles purely as values and never dereferences them, since they come from a
// block that may be forged. True means that ownership has moved to the caller through out.
bool TakeFixed(gss_ctx_id_t ctx, gss_cred_id_t cred, gss_name_t gname, FixedExport* out) {
    std::lock_guard<std::mutex> lock(fixed_mtx);
    for (auto it = fixed_exports.begin(); it != fixed_exports.end(); ++it) {
        if (it->ctx == ctx && it->cred == cred && it->gname == gname) {
            *out = *it;
            // Removing the entry makes a fixed block good for one import. A second import of the
            // same bytes finds nothing, so two sessions cannot end up owning the same context.
            fixed_exports.erase(it);
            return true;
        }
    }
    return false;
}

// The image a block carries: value fields only, the handles of a fixed
// export as the key of its registry entry.
void MakeImage(const SNC_HDL_DESC* desc, bool fixed, size_t g, SNC_HDL_DESC* image) {
    // The whole structure is copied first, and what must not travel is then overwritten in the
    // copy. The live descriptor stays untouched, so a failure later in the export leaves the
    // session usable.
    std::memcpy(static_cast<void*>(image), desc, kDescSize);
    image->desc_size = uint32_t(kDescSize);
    // Import has no other source for the token's length. With the two aclkey_len fields, which
    // stay in the image, it fixes where each part of the block begins.
    image->exp_ctx_len = uint32_t(g);
    image->transport_err_name = nullptr;
    image->err = nullptr;
    image->spare = SNC_BUFFER{};
    image->frame_buf = SNC_BUFFER{};
    image->unwrapped = gss_buffer_desc{0, nullptr};
    // The key pointers mean nothing outside this session. The key bytes follow the token in the
    // block, and import allocates its own copies.
    image->me.aclkey = nullptr;
    image->peer.aclkey = nullptr;
    image->own_lock = 0;
    // Without fixed objects the handles are cleared, and import then sees g == 0 with three null
    // handles as a session that has no GSS-API state to restore.
    if (!fixed) {
        image->ctx = nullptr;
        image->cred = nullptr;
        image->gname = nullptr;
    }
}

// Checks the fields later used as selectors or positions. The printable offset must fall inside
// the array, and CopyNameContextExport puts a zero in the last byte, so text read from that offset
// ends within the array. Besides real adapter indexes, 0xFFFF is accepted.
bool ValidName(const SNC_XPNAME* n) {
    return n->printable_nt <= 9 && (n->aclkey_nt == 0 || n->aclkey_nt == 3) &&
           n->printable_offset < sizeof n->printable &&
           (n->adapter_idx < snc_ads_count || n->adapter_idx == 0xFFFF);
}

// Value fields of an image, checked: a block from elsewhere steers nothing
// but the session it makes.
bool ValidImage(const SNC_HDL_DESC* im) {
    // Protection levels run from 0 to 3, and the four limits must also be in ascending order. For
    // example min 1, use 2, max 3, maxavail 3 passes, while maxavail 2 with max 3 is refused. The
    // last received level is checked for range alone.
    auto level = [](uint32_t v) { return v <= 3; };
    return im->state <= SNC_STATE_ERROR && im->role >= 0 && im->role <= 3 &&
           (im->idx < uint32_t(snc_ads_count) || im->idx == SNC_IDX_UNDECIDED) && level(im->qop_min) &&
           level(im->qop_use) && level(im->qop_max) && level(im->qop_maxavail) && level(im->qop_last_in) &&
           im->qop_min <= im->qop_use && im->qop_use <= im->qop_max && im->qop_max <= im->qop_maxavail &&
           ValidName(&im->me) && ValidName(&im->peer);
}

// Copies a name without its ACL key: the pointer and length are left to TakeKey, which sets them
// together. Flags are reduced to 0 or 1, whatever byte the block held.
void CopyNameContextExport(SNC_XPNAME* dst, const SNC_XPNAME* src) {
    dst->aclkey_nt = src->aclkey_nt;
    dst->printable_nt = src->printable_nt;
    dst->aclkey_offset = src->aclkey_offset;
    dst->printable_offset = src->printable_offset;
    dst->adapter_idx = src->adapter_idx;
    dst->mech_prefixed = src->mech_prefixed != 0;
    dst->kelmor_prefixed = src->kelmor_prefixed != 0;
    std::memcpy(dst->printable, src->printable, sizeof dst->printable);
    // The text comes from the block and may lack a terminator, so one is forced. A text filling
    // the array loses its last byte.
    dst->printable[sizeof dst->printable - 1] = 0;
}

// A key of the block as the record's own copy, zero-terminated.
int TakeKey(SNC_XPNAME* name, const unsigned char* bytes, size_t length) {
    // Cleared before anything can fail, so the record never pairs a length with a missing key and
    // can be freed after an allocation error.
    name->aclkey = nullptr;
    name->aclkey_len = 0;
    if (length == 0) return 0;
    // The extra byte is for the terminating zero and is not counted in aclkey_len: a key of 20
    // bytes takes 21 and reports 20.
    auto* key = static_cast<unsigned char*>(SncPXAlloc(length + 1, false));
    if (key == nullptr) return SNCERR_NO_RESOURCE;
    std::memcpy(key, bytes, length);
    key[length] = 0;
    name->aclkey = key;
    name->aclkey_len = uint16_t(length);
    return 0;
}

// Shared body of the two export calls. In pointer form the caller gets the address of the export
// buffer itself, otherwise a copy in its own buffer. Success consumes the session and sets the
// handle to null. A failure leaves the handle with the caller, and work then reports fix as 1.
int Export(SNC_HDL* handle, bool pointer_form, const unsigned char** block, int* block_len,
           unsigned char* buffer, size_t size, size_t* length, unsigned char* fix) {
    // Set by work on success alone. It carries the descriptor out of the frame call, so that the
    // record is freed after the frame has finished with it.
    SNC_HDL_DESC* ended = nullptr;
    // Declared out here because the trace argument keeps a pointer to it. The text is written by
    // traced after work has returned, on success and on failure.
    char result[96];
    size_t g = 0;
    size_t k1 = 0;
    size_t k2 = 0;
    // The flag and the handle's place are looked at before the handle.
    auto args = [&] { return fix == nullptr || handle == nullptr ? int(SNCERR_FUNC_ARGS) : 0; };
    // The steps have a fixed order: clean up, move the context out of the library, build the
    // block, deliver it, then strip the descriptor. Nothing is taken from the descriptor until
    // delivery has succeeded, except the context, which has to be put back on failure.
    auto work = [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* trace) {
        *fix = 1;
        // Every exit shows the block's make-up so far.
        trace->kinds = SNC_TRC_TEXT;
        trace->args[0] = SNC_TRC_ARG{"result", result, 0};
        if (pointer_form) {
            if (block == nullptr || block_len == nullptr) return int(SNCERR_FUNC_ARGS);
            *block = nullptr;
            *block_len = 0;
        } else {
            if (buffer == nullptr || size < kMinCopy || length == nullptr) return int(SNCERR_FUNC_ARGS);
            buffer[0] = 0;
            *length = 0;
        }
        if (SncTraced(3)) SncPDevTrace(3, "     snc_hdl=%p\n", static_cast<void*>(desc));
        bool valid_idx = desc->idx < uint32_t(snc_ads_count);
        // GSS-API objects can be handled only through the adapter that made them. With an invalid
        // index and objects present there is no library to call, so the export stops here.
        if (!valid_idx && (desc->ctx != nullptr || desc->cred != nullptr || desc->gname != nullptr ||
                           desc->unwrapped.length != 0)) {
            SncPDevTraceErr(kContextExportModule, __LINE__, "%s(): p_snc_hdl->idx(%d) invalid!\n",
                            "SncExportContext", int(desc->idx));
            return int(SNCERR_INTERNAL);
        }
        // A session that has not chosen an adapter owns no such objects at this point, so the
        // first adapter merely serves as a valid argument for the release calls below.
        const SNC_ADAPTER* a = valid_idx ? snc_ads[desc->idx] : snc_ads[0];
        if (desc->transport != 1) return int(SNCERR_WRONG_TRANSPORT);
        // Sessions with no handshake or with a finished one ask the clean-up to release. A session
        // between these states passes false, as it may still need what it holds.
        bool release = desc->state == SNC_STATE_NONE || desc->state >= SNC_STATE_ESTABLISHED;
        if (int cleaned = SncPSessionCleanup(desc, release, true); cleaned != 0) return cleaned;
        // A dead or failed session has no use for its context. It is deleted and the session
        // marked movable, so that it does not tie the block to this process.
        if (desc->state == SNC_STATE_DEAD || desc->state == SNC_STATE_ERROR) {
            SncPDeleteContext(a, "SncExportContext", __LINE__, true, &desc->ctx);
            desc->ctx_movable = 1;
        }
        gss_buffer_desc token{0, nullptr};
        OM_uint32 minor = 0;
        int code = 0;
        // With neither context nor credential there is nothing to bind the block to this process.
        // A remaining target name does not count: it is released at the end and left out of the
        // image.
        if (desc->ctx == nullptr && desc->cred == nullptr) {
            *fix = 0;
        } else if (desc->ctx_movable) {
            // A successful gss_export_sec_context deactivates the context and sets the handle to
            // GSS_C_NO_CONTEXT. From here the token is the only copy of the session's security
            // state.
            OM_uint32 major = SncICall<gss_export_sec_context_f>(a, GSS_SLOT_EXPORT_SEC_CONTEXT, &minor,
                                                                 &desc->ctx, &token);
            if (major != GSS_S_COMPLETE) {
                SncPErrFunc(desc, a, SNCERR_GSSAPI, "SncExportContext", "gss_export_sec_context", major,
                            minor, "Export of security context failed", nullptr, nullptr, 0,
                            kContextExportModule, __LINE__, SNC_ERR_TRACE | SNC_ERR_THREAD);
                // Whatever a failing library left in the token is its own.
                SncPReleaseBuffer(a, "SncExportContext", __LINE__, &token);
                return int(SNCERR_GSSAPI);
            }
            if (desc->ctx == nullptr && desc->cred == nullptr)
                *fix = 0;
            else if (SncTraced(1))
                SncPDevTrace(1, "Huh? %.32s() fails -- persistent GSS-API object(s): %.32s %.32s",
                             "SncExportContext", desc->ctx != nullptr ? "context" : "",
                             desc->cred != nullptr ? "creds" : "");
        }
        g = token.length;
        // A name without a key adds nothing to the block, and its length is taken as 0.
        k1 = SncHasAclKey(&desc->me) ? desc->me.aclkey_len : 0;
        k2 = SncHasAclKey(&desc->peer) ? desc->peer.aclkey_len : 0;
        // The parts lie back to back in this order: image, token, own key, peer key. With g=200,
        // k1=20 and k2=30 the own key starts at kDescSize+200, the peer key at kDescSize+220, and
        // the total is kDescSize+250.
        size_t total = kDescSize + g + k1 + k2;
        SNC_BUFFER* out = SncIExportBuffer();
        code = out != nullptr ? SncPAllocBuffer(out, total, false) : int(SNCERR_NO_RESOURCE);
        if (code == 0) {
            if (desc->state >= SNC_STATE_INITIATING && desc->state <= SNC_STATE_ESTABLISHED && *fix == 0 &&
                g == 0 && SncTraced(1))
                SncPDevTrace(1, "%.32s(): Huh? Exported gssapi sec_context has 0 bytes?\n",
                             "SncExportContext");
            SNC_HDL_DESC image;
            MakeImage(desc, *fix != 0, g, &image);
            // The image is taken while the descriptor still has its magic number. Clearing the
            // magic before this copy would make import refuse the block.
            std::memcpy(out->data, &image, kDescSize);
            if (g != 0) std::memcpy(out->data + kDescSize, token.value, g);
            if (k1 != 0) std::memcpy(out->data + kDescSize + g, desc->me.aclkey, k1);
            if (k2 != 0) std::memcpy(out->data + kDescSize + g + k1, desc->peer.aclkey, k2);
            out->length = total;
            if (pointer_form) {
                *block = out->data;
                *block_len = int(total);
            } else if (total > size) {
                if (SncTraced(1))
                    SncPDevTrace(1, "%.32s(): Buffer too small: need=%lu, supplied=%lu\n", "SncExportContext",
                                 (unsigned long)total, (unsigned long)size);
                code = SNCERR_BUFFER_TOO_SMALL;
            } else {
                std::memcpy(buffer, out->data, total);
                // The rest of the caller's buffer is zeroed, so no old content stays behind the
                // block.
                std::memset(buffer + total, 0, size - total);
                *length = total;
            }
        }
        if (code != 0) *fix = 1;
        // A token of length 0 means that no context was moved out, so there is nothing to restore.
        // Otherwise the import writes the new handle into desc->ctx and the session can go on.
        if (code != 0 && g != 0) {
            // The context already left the library: put it back.
            OM_uint32 major = SncICall<gss_import_sec_context_f>(a, GSS_SLOT_IMPORT_SEC_CONTEXT, &minor,
                                                                 &token, &desc->ctx);
            if (major != GSS_S_COMPLETE) {
                SncPDevTraceErr(kContextExportModule, __LINE__,
                                "%.32s(): Memory shortage, malloc(%u) failed\n\tSecurity context lost!",
                                "SncExportContext", unsigned(total));
                SncPErrFunc(desc, a, SNCERR_GSSAPI, "SncExportContext", "gss_import_sec_context", major,
                            minor, "Emergency re-import of security context failed", nullptr, nullptr, 0,
                            kContextExportModule, __LINE__, SNC_ERR_TRACE | SNC_ERR_THREAD);
                // The re-import failure replaces the first error, because the loss of the context
                // now matters more to the caller than a short buffer.
                code = SNCERR_GSSAPI;
            }
        }
        // Runs on success and failure alike, after the last use of the token: the block has its
        // own copy, and a re-import has already read it.
        SncPReleaseBuffer(a, "SncExportContext", __LINE__, &token);
        if (code == 0) {
            // A name the clean-up kept (a side chosen, no handshake yet) stays
            // with the objects it belongs to, or goes when nothing stays.
            if (*fix != 0)
                RememberFixed(desc);
            else
                SncPReleaseName(a, "SncExportContext", __LINE__, &desc->gname);
            // The handles now belong to the registry or are gone. They must be null before the
            // record is freed, or freeing it could release objects that a later import is to bring
            // back.
            desc->ctx = nullptr;
            desc->cred = nullptr;
            desc->gname = nullptr;
            desc->magic = 0;
            ended = desc;
        }
        return code;
    };
    auto traced = [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* trace) {
        int code = work(desc, trace);
        const SNC_BUFFER* out = SncIExportBuffer();
        std::snprintf(result, sizeof result, "%u bytes (snc=%u/me=%u/peer=%u  gssapi=%u)",
                      unsigned(out != nullptr ? out->length : 0), unsigned(kDescSize), unsigned(k1),
                      unsigned(k2), unsigned(g));
        return code;
    };
    // The handle is read here, before args has run, so a null pointer has to be caught in the
    // argument itself. args then turns it into SNCERR_FUNC_ARGS.
    int rc = SncIFrameArgsFirst("SncExportContext", SncAvail::A, handle != nullptr ? *handle : nullptr, false,
                                args, traced);
    if (ended != nullptr) {
        SncIFreeSession(ended);
        *handle = nullptr;
    }
    return rc;
}

}  // namespace

int SncExportContext(SNC_HDL* handle, const unsigned char** block, int* length, unsigned char* fix) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(&snc_hdl=%p, &&ctx=%p, &ctx_len=%p, &fix_proc=%p)\n", "SncExportContext",
                     static_cast<void*>(handle), static_cast<void*>(block), static_cast<void*>(length),
                     static_cast<void*>(fix));
    return Export(handle, true, block, length, nullptr, 0, nullptr, fix);
}

// Copying form: the block is written into the caller's buffer and length receives its size, or 0
// when the export fails after the arguments were accepted.
int SncExportContext_r(SNC_HDL* handle, unsigned char* buffer, size_t size, size_t* length,
                       unsigned char* fix) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(&snc_hdl=%p, &buf=%p, buf_max=%lu &buf_len=%p, &fix_proc=%p)\n",
                     "SncExportContext", static_cast<void*>(handle), static_cast<void*>(buffer),
                     (unsigned long)size, static_cast<void*>(length), static_cast<void*>(fix));
    return Export(handle, false, nullptr, nullptr, buffer, size, length, fix);
}

// Checks the whole block before creating a session, then copies values field by field, adds the
// keys and finally restores the context from the token or the registry. The handle is null unless
// the import succeeds.
int SncImportContext(const unsigned char* block, size_t length, SNC_HDL* handle) {
    // The block holds session keys: only its length reaches the trace.
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(&ctx=%p, ctx_len=%u, &snc_hdl=%p)\n", "SncImportContext",
                     static_cast<const void*>(block), unsigned(length), static_cast<void*>(handle));
    char input[96];
    return SncIFrame(
        "SncImportContext", SncAvail::A, nullptr, true, [&](SNC_HDL_DESC* deflt, SNC_CALL_OUT* out) {
            if (handle == nullptr || block == nullptr || length == 0) return int(SNCERR_FUNC_ARGS);
            *handle = nullptr;
            if (length < kDescSize) {
                SncPDevTraceErr(kContextExportModule, __LINE__,
                                "%.32s(): context_len=%u < sizeof(SNC_HDL)=%u !", "SncImportContext",
                                unsigned(length), unsigned(kDescSize));
                return int(SNCERR_FUNC_ARGS);
            }
            SNC_HDL_DESC image;
            // The image is copied out because the caller's block need not be aligned for the
            // structure. The checks and the copying below use this one copy.
            std::memcpy(static_cast<void*>(&image), block, kDescSize);
            // The make-up the image claims, in the exit trace of every check.
            uint64_t g = image.exp_ctx_len;
            uint64_t k1 = image.me.aclkey_len;
            uint64_t k2 = image.peer.aclkey_len;
            // The lengths come from the block and are added in 64 bits, so large claims cannot
            // wrap round to a plausible total.
            uint64_t total = kDescSize + g + k1 + k2;
            std::snprintf(input, sizeof input, "%lu bytes (snc=%u/me=%lu/peer=%lu  gssapi=%lu)",
                          (unsigned long)total, unsigned(kDescSize), (unsigned long)k1, (unsigned long)k2,
                          (unsigned long)g);
            out->kinds = SncTrcKinds(SNC_TRC_IN | SNC_TRC_TEXT);
            out->args[0] = SNC_TRC_ARG{"input context", input, 0};
            if (image.magic != SNC_HDL_MAGIC) {
                SncPDevTraceErr(kContextExportModule, __LINE__,
                                "%.32s(): invalid magic number? Is this really an\n    exported context? "
                                "(context=%p,len=%u)",
                                "SncImportContext", static_cast<const void*>(block), unsigned(length));
                return int(SNCERR_INTERNAL);
            }
            if (image.desc_size != kDescSize) {
                SncPDevTraceErr(
                    kContextExportModule, __LINE__,
                    "%.32s(): Cannot import context --\nsizeof(SNC_HDL_DESC)=%u, but context says %u",
                    "SncImportContext", unsigned(kDescSize), unsigned(image.desc_size));
                return int(SNCERR_INTERNAL);
            }
            // The length must match exactly. With g=100, k1=20 and k2=0 a block of kDescSize+120
            // bytes passes, and one byte more or less is refused. The offsets used below rely on
            // this.
            if (k1 > kMaxKey || k2 > kMaxKey || total != length) {
                SncPDevTraceErr(kContextExportModule, __LINE__,
                                "%.32s(): Bit rot?!  context should be %lu bytes\n\t(snc=%u, gss=%lu + "
                                "me=%lu + peer=%lu), "
                                "but it is %lu",
                                "SncImportContext", (unsigned long)total, unsigned(kDescSize),
                                (unsigned long)g, (unsigned long)k1, (unsigned long)k2,
                                (unsigned long)length);
                return int(SNCERR_INTERNAL);
            }
            if (!ValidImage(&image)) {
                SncPDevTraceErr(kContextExportModule, __LINE__,
                                "%.32s(): implausible session in exported context", "SncImportContext");
                return int(SNCERR_INTERNAL);
            }
            // A token takes precedence: handles in the image are looked at only when the block has
            // none. They serve as a search key and are not used as objects themselves.
            bool fixed = g == 0 && (image.ctx != nullptr || image.cred != nullptr || image.gname != nullptr);
            // ValidImage lets an undecided index through, which is fine for a session without
            // GSS-API state. Restoring a context needs a real entry of snc_ads.
            if ((g > 0 || fixed) && image.idx >= uint32_t(snc_ads_count)) {
                SncPDevTraceErr(kContextExportModule, __LINE__,
                                "%s(): Invalid idx(%d) in exported context -- can not import!\n",
                                "SncImportContext", int(image.idx));
                return int(SNCERR_INTERNAL);
            }
            SNC_HDL_DESC* d = nullptr;
            int rc = SncPSessionInit(&d, image.transport);
            if (rc != 0) return rc;
            // Values are assigned one by one instead of copying the image over the record, so none
            // of the block's pointers can reach the new session.
            d->idx = image.idx;
            d->state = image.state;
            d->role = image.role;
            d->auth_type = image.auth_type != 0;
            d->mech_id = image.mech_id;
            d->frame_flags = image.frame_flags;
            d->privacy_avail = image.privacy_avail != 0;
            d->integrity_avail = image.integrity_avail != 0;
            d->qop_use = image.qop_use;
            d->qop_min = image.qop_min;
            d->qop_max = image.qop_max;
            d->qop_maxavail = image.qop_maxavail;
            d->qop_last_in = image.qop_last_in;
            // ValidImage does not look at the peer's levels, so they are forced into 0 to 3 here:
            // a stored 6 becomes 2.
            d->peer_qop_min = image.peer_qop_min & 3;
            d->peer_qop_max = image.peer_qop_max & 3;
            d->peer_qop_use = image.peer_qop_use & 3;
            d->frames_received = image.frames_received;
            d->frames_made = image.frames_made;
            d->refresh_countdown = image.refresh_countdown;
            d->peer_mech_id = image.peer_mech_id;
            std::memcpy(d->peer_adapter, image.peer_adapter, sizeof d->peer_adapter);
            d->peer_adapter[sizeof d->peer_adapter - 1] = 0;
            d->peer_version = image.peer_version;
            d->ctx_movable = image.ctx_movable != 0;
            d->acceptor_requested = image.acceptor_requested != 0;
            d->refresh_requested = image.refresh_requested != 0;
            d->me_set = image.me_set != 0;
            d->bound = image.bound != 0;
            CopyNameContextExport(&d->me, &image.me);
            CopyNameContextExport(&d->peer, &image.peer);
            rc = TakeKey(&d->me, block + kDescSize + g, size_t(k1));
            if (rc == 0) rc = TakeKey(&d->peer, block + kDescSize + g + k1, size_t(k2));
            if (rc == 0 && g > 0) {
                const SNC_ADAPTER* a = snc_ads[d->idx];
                // The token points straight into the caller's block and is not released here. The
                // cast is needed because gss_buffer_desc has no const pointer, while the import
                // only reads its input.
                gss_buffer_desc token{size_t(g), const_cast<unsigned char*>(block + kDescSize)};
                OM_uint32 minor = 0;
                OM_uint32 major = SncICall<gss_import_sec_context_f>(a, GSS_SLOT_IMPORT_SEC_CONTEXT, &minor,
                                                                     &token, &d->ctx);
                if (major != GSS_S_COMPLETE) {
                    char detail[64];
                    std::snprintf(detail, sizeof detail, "%lu bytes", (unsigned long)length);
                    // The error is recorded on the descriptor supplied by the frame, since the new
                    // session is freed a few lines below and would take the details with it.
                    SncPErrFunc(deflt, a, SNCERR_GSSAPI, "SncImportContext", "gss_import_sec_context", major,
                                minor, "Import of security context failed", "context", detail, 0,
                                kContextExportModule, __LINE__,
                                SNC_ERR_TRACE | SNC_ERR_TEXT | SNC_ERR_THREAD);
                    rc = SNCERR_GSSAPI;
                }
            } else if (rc == 0 && fixed) {
                FixedExport entry{};
                // The registry must know these exact handles, which holds only in the process that
                // made the export. The adapter must match too, so that the handles go back to the
                // right library.
                if (!TakeFixed(image.ctx, image.cred, image.gname, &entry) || entry.idx != image.idx) {
                    SncPDevTraceErr(kContextExportModule, __LINE__,
                                    "%.32s(): context is fixed to another process", "SncImportContext");
                    rc = SNCERR_INTERNAL;
                } else {
                    d->ctx = entry.ctx;
                    d->cred = entry.cred;
                    d->gname = entry.gname;
                }
            }
            if (rc != 0) {
                // Frees the half-built session with any key already copied. The caller's handle
                // was set to null at the start and stays so.
                SncIFreeSession(d);
                return rc;
            }
            out->kinds = SncTrcKinds(SNC_TRC_IN | SNC_TRC_TEXT, SNC_TRC_OUT | SNC_TRC_PTR);
            out->args[1] = SNC_TRC_ARG{"snc_hdl", d, 0};
            *handle = d;
            return 0;
        });
}
