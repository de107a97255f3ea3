// Parameters of SNC and of a session's adapter, refresh on request, the
// fix-to-process query and frame detection.
#include <cstring>

#include "process/dptrc.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

namespace {

// Library-name slot of a parameter type, -1 for other types.
int LibSlot(int type) {
    // Two parameter types share slot 0, so the unnumbered library name and the first numbered one
    // read and write the same setting.
    switch (type) {
        case SNC_PARAM_LIBNAME:
        case SNC_PARAM_LIBNAME_1:
            return 0;
        case SNC_PARAM_LIBNAME_2:
            return 1;
        case SNC_PARAM_LIBNAME_3:
            return 2;
        default:
            return -1;
    }
}

}  // namespace

// Tells in advance whether an export would bind the session to this process. An established
// session whose context cannot be moved gives 1. A dead or failed one gives 0 whatever its flag
// says, since export deletes its context anyway.
int SncQueryFixProcess(SNC_HDL handle, unsigned char* fix) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, &fix_process=%p)\n", "SncQueryFixProcess", handle,
                     static_cast<void*>(fix));
    // Cleared before the frame is entered, so a call the frame refuses still leaves a defined 0
    // behind.
    if (fix != nullptr) *fix = 0;
    return SncIFrame(
        "SncQueryFixProcess", SncAvail::A, handle, false, [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* out) {
            if (fix == nullptr) return int(SNCERR_FUNC_ARGS);
            *fix = desc->state != SNC_STATE_DEAD && desc->state != SNC_STATE_ERROR && !desc->ctx_movable;
            out->kinds = SncTrcKinds(SNC_TRC_OUT | SNC_TRC_TEXT);
            out->args[0] = SNC_TRC_ARG{"fix", *fix ? "TRUE" : "FALSE", 0};
            return 0;
        });
}

// Records the wish for a refresh and sends nothing itself. The flag is part of the exported image,
// so a request still pending survives a move to another process.
int SncRefreshContext(SNC_HDL handle) {
    if (SncTraced(3)) SncPDevTrace(3, "->> %.32s(snc_hdl=%p)\n", "SncRefreshContext", handle);
    return SncIFrame("SncRefreshContext", SncAvail::A, handle, false,
                     [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* out) {
                         out->kinds = SncTrcKinds(SNC_TRC_IN | SNC_TRC_PTR);
                         out->args[0] = SNC_TRC_ARG{"snc_hdl", desc, 0};
                         // Before the first handshake is complete there is no context to refresh,
                         // and the caller is told to try again later.
                         if (desc->state < SNC_STATE_ESTABLISHED) return int(SNCERR_TRY_LATER);
                         desc->refresh_requested = 1;
                         return 0;
                     });
}

unsigned char SncDetectFrame(const void* pointer, size_t length) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(ptr=%p, len=%lu)\n", "SncDetectFrame", pointer, (unsigned long)length);
    // The length is tested before memcmp, so a short buffer is not read beyond its end. Eight
    // bytes holding just the marker are not enough: a frame needs at least nine.
    bool found = pointer != nullptr && length > 8 && std::memcmp(pointer, "SNCFRAME", 8) == 0;
    if (SncTraced(2)) {
        // The lock is taken for the trace alone, which uses the shared default descriptor. The
        // detection itself reads nothing but the caller's bytes.
        SncGlobalLock lock;
        SncPApiTrace(SncDefaultDescriptor(), "SncDetectFrame", 0, SncTrcKinds(SNC_TRC_OUT | SNC_TRC_TEXT),
                     "result", found ? "true" : "false", size_t(0));
    }
    return found ? 1 : 0;
}

int SncSetParam(int type, const char* value) {
    int slot = LibSlot(type);
    // An unknown type is refused without touching the library names. Otherwise the result is
    // whatever SncISetLibname decides for that slot.
    int rc = slot < 0 ? SNCERR_UNKNOWN_PARAM : SncISetLibname(value, slot);
    if (SncTraced(2) || rc != 0) {
        SncGlobalLock lock;
        SncPApiTrace(SncDefaultDescriptor(), "SncSetParam", rc, 0);
    }
    return rc;
}

// Both outputs are optional and are emptied first, so after an error or for an unused adapter slot
// they hold null and 0. Library names can be asked for without SNC being active, the mechanism
// types cannot.
int SncGetParam(int type, const char** text, int* number) {
    if (number != nullptr) *number = 0;
    if (text != nullptr) *text = nullptr;
    int slot = LibSlot(type);
    int rc = 0;
    if (slot >= 0) {
        if (text != nullptr) *text = SncIGetLibname(slot);
    } else if (type == SNC_PARAM_MECH_1 || type == SNC_PARAM_MECH_2 || type == SNC_PARAM_MECH_3) {
        SncGlobalLock lock;
        if (!snc_sec_avail.load()) {
            // Tells apart an SNC that was initialized but is not active from one that was never
            // initialized.
            rc = snc_initialized.load() ? SNCERR_NO_SEC : SNCERR_INIT_FIRST;
        } else {
            int i = type == SNC_PARAM_MECH_1 ? 0 : type == SNC_PARAM_MECH_2 ? 1 : 2;
            // An empty adapter slot is not an error: the call returns 0 and the outputs stay
            // empty, so callers have to test the text for null.
            if (snc_ads[i] != nullptr) {
                if (text != nullptr) *text = snc_ads[i]->prefix;
                if (number != nullptr) *number = snc_ads[i]->mech_id;
            }
        }
    } else {
        rc = SNCERR_UNKNOWN_PARAM;
    }
    if (SncTraced(2) || rc != 0) {
        // The lock of the mechanism branch has ended with its block, so this one does not nest
        // inside it.
        SncGlobalLock lock;
        SncPApiTrace(SncDefaultDescriptor(), "SncGetParam", rc, 0);
    }
    return rc;
}

int SncGetSessionParam(SNC_HDL handle, int type, const char** text, int* number) {
    // Inside the lock, after the availability check: the outputs emptied,
    // then an unknown type refused before the handle is looked at.
    auto args = [&] {
        if (number != nullptr) *number = 0;
        if (text != nullptr) *text = nullptr;
        return type <= 0 || type > SNC_PARAM_LIBNAME_3 ? int(SNCERR_UNKNOWN_PARAM) : 0;
    };
    return SncIFrameArgsFirst(
        "SncGetSessionParam", SncAvail::A, handle, true, args, [&](SNC_HDL_DESC* desc, SNC_CALL_OUT*) {
            // The adapter is settled only once the handshake has begun. A missing session, an
            // earlier state or an index outside the table all give SNCERR_TRY_LATER, which also
            // protects the table access that follows.
            if (desc == nullptr || desc->state < SNC_STATE_INITIATING || desc->idx >= uint32_t(snc_ads_count))
                return int(SNCERR_TRY_LATER);
            const SNC_ADAPTER* a = snc_ads[desc->idx];
            switch (type) {
                case SNC_PARAM_LIBNAME:
                    if (text == nullptr) return int(SNCERR_FUNC_ARGS);
                    // The names are fixed once SNC runs.
                    *text = snc_libname[desc->idx];
                    return 0;
                case SNC_PARAM_SESSION_MECH:
                    // One of the two outputs is enough here, while the other types insist on the
                    // one they fill.
                    if (text == nullptr && number == nullptr) return int(SNCERR_FUNC_ARGS);
                    if (text != nullptr) *text = a->prefix;
                    if (number != nullptr) *number = a->mech_id;
                    return 0;
                case SNC_PARAM_CRYPTO_FAMILY:
                case SNC_PARAM_CHECK_SUPPORTED:
                    if (number == nullptr) return int(SNCERR_FUNC_ARGS);
                    *number = type == SNC_PARAM_CRYPTO_FAMILY ? a->crypto_lib_family : a->snc_check_supported;
                    return 0;
                default:
                    // Reached by types that pass the range check in args but have no per-session
                    // value.
                    return int(SNCERR_UNKNOWN_PARAM);
            }
        });
}
