// The session calls: create and end a session, choose its side and levels,
// and run data through the engine.
#include <cstdio>
#include <cstring>

#include "process/dptrc.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

namespace {

constexpr char kSessionCallsModule[] = "krn/snc/sncxxss";
// SncGetAdapterName returns this as the adapter name while security is unavailable. It goes
// through the same copy as a real name, so a buffer that is too short gets it cut and the matching
// error.
constexpr char kNoLibrary[] = "Internal Dummy SNC-Adapter -- no GSS-API library installed.\n";

// Fills trace slot 0 and overwrites the kinds word as a whole. A call with a second argument must
// therefore set `kinds` again for both slots, as SncSetQOP does once it has a result to show.
void Out(SNC_CALL_OUT* out, int kinds, const char* name, const void* value, size_t length) {
    out->kinds = kinds;
    out->args[0] = SNC_TRC_ARG{name, value, length};
}

// Chooses the accepting side; the expected peer, when given, is already in
// the peer record.
int StartAcceptor(SNC_HDL_DESC* desc, int hint) {
    // Callers reject a negative hint beforehand, because the cast to size_t would turn -1 into a
    // huge size.
    int rc = SncPSessionStart(desc, size_t(hint), SNC_ACCEPT, GSS_C_ACCEPT);
    // The state moves on only after a successful start, so a refused start does not leave the
    // session marked as accepting.
    if (rc == 0) desc->state = SNC_STATE_DO_ACCEPT;
    return rc;
}

// Parses the expected peer or target into the peer record; a session that
// already has a side keeps its peer.
int ParsePeer(SNC_HDL_DESC* desc, const void* name, size_t length, bool key) {
    // Tested before the name is parsed, so a second attempt to choose a side cannot overwrite the
    // peer of a running session. The callers that take text pass length 0, those that take a
    // binary key pass its real length and key = true.
    if (desc->state != SNC_STATE_NONE && desc->state != SNC_STATE_UNDECIDED) return SNCERR_SESSION_ACTIVE;
    return SncPSetNewName(desc, &desc->peer, name, length, key);
}

int StartInitiator(SNC_HDL_DESC* desc, int auth_type, int hint) {
    // The parsed target decides the adapter, so ParsePeer must have run first and the index must
    // be set before the session starts on it. An adapter index outside the loaded range leaves
    // desc->idx as it was.
    if (desc->peer.adapter_idx < snc_ads_count) desc->idx = desc->peer.adapter_idx;
    int rc = SncPSessionStart(desc, size_t(hint), SNC_INITIATE, GSS_C_INITIATE);
    if (rc == 0) {
        // Stored after SncPSessionStart and only on success, together with the state, so a failed
        // start keeps the earlier authentication type.
        desc->auth_type = uint32_t(auth_type);
        desc->state = SNC_STATE_DO_INITIATE;
    }
    return rc;
}

// Copies an adapter text: at most `size` bytes, the last one 0; -22 when the
// text with its terminator does not fit.
int CopyText(char* buffer, size_t size, const char* text) {
    // With size 5, "abcd" gives n = 4 and k = 4: four bytes are copied, buffer[4] becomes 0 and
    // the result is 0. "abcde" gives k = 5: the last byte is replaced by the terminator, "abcd"
    // remains, and since 6 > 5 the error is returned. The caller thus gets a usable cut text even
    // on failure.
    size_t n = std::strlen(text);
    size_t k = n < size ? n : size;
    std::memcpy(buffer, text, k);
    // Needs a size of at least 1, since the last byte is written unconditionally.
    buffer[size - 1] = 0;
    if (k < size) buffer[k] = 0;
    return n + 1 > size ? SNCERR_BUFFER_TOO_SMALL : 0;
}

}  // namespace

// Creates a session outside the usual SncIFrame path, as there is no descriptor to lock yet; the
// global lock covers both the creation and its trace record.
int SncSessionInit(SNC_HDL* handle) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(&snc_hdl=%p)\n", "SncSessionInit", static_cast<void*>(handle));
    // Leaves before the lock is taken and before *handle is written, so the caller's variable
    // keeps its old value when the library is not initialized.
    if (!snc_initialized.load()) return SNCERR_INIT_FIRST;
    // The frame without a session: nothing of another session is reset, and
    // a failure is recorded for no session.
    int rc = 0;
    // Starts as null and is stored in *handle whatever the result, so a creation that fails
    // without making a descriptor leaves the caller a null handle and not a stale one.
    SNC_HDL_DESC* made = nullptr;
    {
        SncGlobalLock lock;
        if (handle == nullptr) {
            rc = SNCERR_FUNC_ARGS;
        } else {
            *handle = nullptr;
            rc = SncPSessionInit(&made, 1);
            *handle = made;
        }
        // A failure is recorded at every trace level, a success only from level 2 on.
        if (SncTraced(2) || rc != 0)
            SncPApiTrace(nullptr, "SncSessionInit", rc, SncTrcKinds(SNC_TRC_OUT | SNC_TRC_PTR), "snc_hdl",
                         static_cast<const void*>(made), size_t(0));
    }
    return rc;
}

// Tears a session down in two steps: inside the frame its security objects are released and the
// descriptor is invalidated, and after the frame the memory itself is freed and the caller's
// handle cleared.
int SncSessionDone(SNC_HDL* handle) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(&snc_hdl=%p)\n", "SncSessionDone", static_cast<void*>(handle));
    if (!snc_initialized.load()) return SNCERR_INIT_FIRST;
    // Must come before the frame, whose argument list already dereferences `handle`. The failure
    // is recorded for no session, under the global lock.
    if (handle == nullptr) {
        SncGlobalLock lock;
        SncPApiTrace(nullptr, "SncSessionDone", SNCERR_FUNC_ARGS, 0);
        return SNCERR_FUNC_ARGS;
    }
    SNC_HDL_DESC* done = nullptr;
    int rc = SncIFrame("SncSessionDone", SncAvail::B, *handle, false, [&](SNC_HDL_DESC* desc, SNC_CALL_OUT*) {
        if (SncTraced(3)) SncPDevTrace(3, "     snc_hdl=%p\n", static_cast<void*>(desc));
        int code = 0;
        // Without security the context, names and cleanup are skipped and the code stays 0, but
        // the descriptor is still invalidated and freed below.
        if (snc_sec_avail.load()) {
            // The context goes first, while the descriptor still tells which adapter it belongs
            // to; the general cleanup comes last and supplies the return code.
            SncPDeleteContext(SncIAdapterOf(desc), "SncSessionDone", __LINE__, false, &desc->ctx);
            SncPFreeXPName(&desc->me);
            SncPFreeXPName(&desc->peer);
            code = SncPSessionCleanup(desc, true, true);
        }
        // Freed after the frame lets go of the session's mutex.
        desc->magic = 0;
        done = desc;
        return code;
    });
    // `done` is set only when the lambda ran. If the frame refuses the handle, nothing is freed
    // and *handle is kept. If only the cleanup failed, the session is gone all the same and
    // *handle is null, so the call cannot be repeated for it.
    if (done != nullptr) {
        SncIFreeSession(done);
        *handle = nullptr;
    }
    return rc;
}

// Sets the minimum, maximum and used protection level of a session, or the process-wide defaults
// when the handle is null. Besides the levels 1 to 3 it accepts 7, 8 and 9, which refer to other
// values: 7 to a minimum, 8 to the present setting, 9 to a maximum. Maximum, minimum and use are
// worked out in this order because each may refer to the one before, and nothing is stored until
// all three are accepted.
int SncSetQOP(SNC_HDL handle, int min, int max, int use) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, min=%.30s, max=%.30s, qop=%.30s)\n", "SncSetQOP", handle,
                     SncIQOPName(min), SncIQOPName(max), SncIQOPName(use));
    // Both texts live outside the lambda because the trace arguments point at them and must stay
    // valid until SncIFrame returns.
    char asked[160];
    char result[160];
    return SncIFrame("SncSetQOP", SncAvail::A, handle, true, [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* out) {
        std::snprintf(asked, sizeof asked, "min=%u (%.30s), max=%u (%.30s), use=%u (%.30s)", unsigned(min),
                      SncIQOPName(min), unsigned(max), SncIQOPName(max), unsigned(use), SncIQOPName(use));
        // Set before the values are checked, so the trace arguments hold the request even when it
        // is refused.
        Out(out, SncTrcKinds(SNC_TRC_IN | SNC_TRC_TEXT), "qop values", asked, 0);
        bool session = handle != nullptr;
        int min0 = session ? int(desc->qop_min) : sncqop_min;
        int max0 = session ? int(desc->qop_max) : sncqop_max;
        int use0 = session ? int(desc->qop_use) : sncqop_use;
        int avail = session ? int(desc->qop_maxavail) : sncqop_maxavail;
        int nmax, nmin, nuse;
        // Here 7 means the old minimum, as the new one is not known yet; 8 and 9 both keep the old
        // maximum.
        if (max == 8 || max == 9)
            nmax = max0;
        else if (max == 7)
            nmax = min0;
        else if (max >= 1 && max <= 3)
            nmax = max;
        else
            return int(SNCERR_BAD_QOP_VALUE);
        // A maximum beyond what is available is lowered silently: asking for 3 with 2 available
        // gives 2. An explicit `use` beyond it is an error instead.
        if (nmax > avail) nmax = avail;
        // 9 takes the maximum just computed, already limited to what is available, while 7 and 8
        // keep the old minimum.
        if (min == 7 || min == 8)
            nmin = min0;
        else if (min == 9)
            nmin = nmax;
        else if (min >= 1 && min <= 3)
            nmin = min;
        else
            return int(SNCERR_BAD_QOP_VALUE);
        // The minimum wins over a lower maximum as far as it is available. With 2 available, min=2
        // and max=1 give 2 and 2; min=3 and max=1 also give 2 and 2, because 3 cannot be reached.
        // Afterwards nmin <= nmax <= avail holds.
        if (nmin > nmax) {
            if (nmin > avail)
                nmin = nmax = avail;
            else
                nmax = nmin;
        }
        // 7 and 9 refer to the new limits computed above, 8 to the old value, which may lie
        // outside them and is fitted in below.
        if (use == 8)
            nuse = use0;
        else if (use == 7)
            nuse = nmin;
        else if (use == 9)
            nuse = nmax;
        else if (use >= 1 && use <= 3) {
            // An explicit level is a demand, so it is refused rather than lowered.
            if (use > avail) return int(SNCERR_QOP_UNAVAIL);
            nuse = use;
        } else
            return int(SNCERR_BAD_QOP_VALUE);
        // An explicit level above the maximum raises the maximum: max=1 with use=2 and 3 available
        // ends with a maximum of 2. The branch above `avail` is reached only through use=8, when
        // the old value is higher than what is now available.
        if (nuse > nmax) {
            if (nuse > avail)
                nuse = nmax = avail;
            else
                nmax = nuse;
        }
        // Completes the order nmin <= nuse <= nmax. For example, an old use of 1 kept with 8
        // becomes 2 when the new minimum is 2.
        if (nuse < nmin) nuse = nmin;
        // All refusals have returned by now, so the three values change together or not at all.
        if (session) {
            desc->qop_min = uint32_t(nmin);
            desc->qop_max = uint32_t(nmax);
            desc->qop_use = uint32_t(nuse);
        } else {
            sncqop_min = nmin;
            sncqop_max = nmax;
            sncqop_use = nuse;
        }
        if (SncTraced(2)) {
            std::snprintf(result, sizeof result, "min=%u (old:%u), max=%u (old:%u), use=%u (old:%u)",
                          unsigned(nmin), unsigned(min0), unsigned(nmax), unsigned(max0), unsigned(nuse),
                          unsigned(use0));
            // Declares the second slot in addition to the first, whose argument is still the one
            // set at the start.
            out->kinds = SncTrcKinds(SNC_TRC_IN | SNC_TRC_TEXT, SNC_TRC_TEXT);
            out->args[1] = SNC_TRC_ARG{" resulting", result, 0};
        }
        return 0;
    });
}

// Reads the levels of a session, or the process-wide defaults for a null handle. Any of the four
// result pointers may be null when the caller does not want that value.
int SncGetQOP(SNC_HDL handle, int* min, int* max, int* use, int* last_in) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, &min=%p, &max=%p, &qop=%p, &last_in=%p)\n", "SncGetQOP",
                     handle, static_cast<void*>(min), static_cast<void*>(max), static_cast<void*>(use),
                     static_cast<void*>(last_in));
    char values[160];
    return SncIFrame("SncGetQOP", SncAvail::A, handle, true, [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* out) {
        bool session = handle != nullptr;
        // One copy serves both the results and the trace, so they agree. The defaults have no last
        // received level, so 0 stands in for it.
        int v[4] = {session ? int(desc->qop_min) : sncqop_min, session ? int(desc->qop_max) : sncqop_max,
                    session ? int(desc->qop_use) : sncqop_use, session ? int(desc->qop_last_in) : 0};
        if (min != nullptr) *min = v[0];
        if (max != nullptr) *max = v[1];
        if (use != nullptr) *use = v[2];
        if (last_in != nullptr) *last_in = v[3];
        if (SncTraced(2)) {
            std::snprintf(values, sizeof values, "min=%.30s, max=%.30s, use=%.30s, last_in=%.30s",
                          SncIQOPName(v[0]), SncIQOPName(v[1]), SncIQOPName(v[2]), SncIQOPName(v[3]));
            Out(out, SNC_TRC_TEXT, "qop values", values, 0);
        }
        return 0;
    });
}

// Tells whether a level can be used. The frame's return code is dropped, so a refused handle, a
// session not yet established and an unavailable level all give the same 0.
unsigned char SncQueryProtection(SNC_HDL handle, int qop) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, qop=%.30s)\n", "SncQueryProtection", handle, SncIQOPName(qop));
    unsigned char answer = 0;
    SncIFrame("SncQueryProtection", SncAvail::C, handle, true, [&](SNC_HDL_DESC* desc, SNC_CALL_OUT*) {
        if (desc == nullptr) return 0;
        // Availability is answered for a given session only once it is established; without a
        // handle the state does not matter.
        if (handle != nullptr && desc->state != SNC_STATE_ESTABLISHED) return 0;
        // Level 1 is available once this point is reached, 2 and 3 depend on the descriptor, and
        // any other number gives 0.
        answer = qop == 1 ? 1 : qop == 2 ? desc->integrity_avail : qop == 3 ? desc->privacy_avail : 0;
        return 0;
    });
    return answer;
}

int SncSessionAcceptor(SNC_HDL handle, int size_hint) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, buf_size_hint=%d)\n", "SncSessionAcceptor", handle, size_hint);
    return SncIFrame("SncSessionAcceptor", SncAvail::A, handle, false,
                     [&](SNC_HDL_DESC* desc, SNC_CALL_OUT*) {
                         // Checked inside the frame, so the refusal passes through it like any
                         // other result.
                         if (size_hint < 0) return int(SNCERR_FUNC_ARGS);
                         return StartAcceptor(desc, size_hint);
                     });
}

int SncSessionAcceptFrom(SNC_HDL handle, int size_hint, const char* from_name) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, buf_size_hint=%d,\n    from_name='%.260s')\n",
                     "SncSessionAcceptFrom", handle, size_hint, SncShown(from_name));
    return SncIFrame("SncSessionAcceptFrom", SncAvail::A, handle, false,
                     [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* out) {
                         if (from_name == nullptr || *from_name == 0 || size_hint < 0)
                             return int(SNCERR_FUNC_ARGS);
                         // The name is parsed before the side is chosen, because ParsePeer refuses
                         // a session that has one. If the start then fails, the parsed peer stays
                         // in the descriptor.
                         int rc = ParsePeer(desc, from_name, 0, false);
                         if (rc == 0) rc = StartAcceptor(desc, size_hint);
                         if (rc == 0) Out(out, SNC_TRC_TEXT, "name parses to", desc->peer.printable, 0);
                         return rc;
                     });
}

int SncSessionAcceptFromAK(SNC_HDL handle, int size_hint, const unsigned char* key, size_t key_len) {
    if (SncTraced(3)) {
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, buf_size_hint=%d,\n    from_aclkey=%p from_aclkey_len=%u)\n",
                     "SncSessionAcceptFromAK", handle, size_hint, static_cast<const void*>(key),
                     unsigned(key_len));
        if (key != nullptr) SncPHexDump(3, "from_aclkey", key, key_len, key_len);
    }
    return SncIFrame("SncSessionAcceptFromAK", SncAvail::A, handle, false,
                     [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* out) {
                         if (key == nullptr || key_len == 0 || size_hint < 0) return int(SNCERR_FUNC_ARGS);
                         // Same order as for a text name, but the key is binary: its length is
                         // passed along, as no terminator marks its end.
                         int rc = ParsePeer(desc, key, key_len, true);
                         if (rc == 0) rc = StartAcceptor(desc, size_hint);
                         if (rc == 0) Out(out, SNC_TRC_TEXT, "name parses to", desc->peer.printable, 0);
                         return rc;
                     });
}

int SncSessionInitiator(SNC_HDL handle, int auth_type, int size_hint, const char* target) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, auth_type=%u, buf_size_hint=%u,\n     target='%.260s')\n",
                     "SncSessionInitiator", handle, unsigned(auth_type), unsigned(size_hint),
                     SncShown(target));
    return SncIFrame(
        "SncSessionInitiator", SncAvail::A, handle, false, [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* out) {
            // Both slots are declared before any check, so a refused call still carries its
            // target; the second is filled only once parsing has been tried.
            out->kinds = SncTrcKinds(SNC_TRC_IN | SNC_TRC_TEXT, SNC_TRC_TEXT);
            out->args[0] = SNC_TRC_ARG{"target   ", target, 0};
            // Only 0 and 1 are accepted as authentication type, and this is the one place before
            // StartInitiator stores it where the text form is checked.
            if (target == nullptr || *target == 0 || (auth_type != 0 && auth_type != 1) || size_hint < 0)
                return int(SNCERR_FUNC_ARGS);
            int rc = ParsePeer(desc, target, 0, false);
            // A refused second side parsed nothing: its peer is not shown.
            if (rc == SNCERR_SESSION_ACTIVE) return rc;
            if (rc == 0) rc = StartInitiator(desc, auth_type, size_hint);
            // Set on success and on a failed parse or start alike, unlike the accepting calls,
            // which show the parsed name only on success.
            out->args[1] = SNC_TRC_ARG{"parses to", desc->peer.printable, 0};
            return rc;
        });
}

int SncSessionInitiatorAK(SNC_HDL handle, int auth_type, int size_hint, const unsigned char* key,
                          size_t key_len) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, buf_size_hint=%u,\n     target=%p, target_len=%u)\n",
                     "SncSessionInitiatorAK", handle, unsigned(size_hint), static_cast<const void*>(key),
                     unsigned(key_len));
    return SncIFrame(
        "SncSessionInitiatorAK", SncAvail::A, handle, false, [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* out) {
            out->kinds = SncTrcKinds(SNC_TRC_IN, SNC_TRC_TEXT);
            // The key is put in the trace arguments with its length, since it is not text.
            out->args[0] = SNC_TRC_ARG{"target_acl_key", key, key_len};
            if (key == nullptr || key_len == 0 || (auth_type != 0 && auth_type != 1) || size_hint < 0)
                return int(SNCERR_FUNC_ARGS);
            int rc = ParsePeer(desc, key, key_len, true);
            // The session already has a side, so the peer record belongs to the earlier call and
            // is kept out of this call's trace.
            if (rc == SNCERR_SESSION_ACTIVE) return rc;
            if (rc == 0) rc = StartInitiator(desc, auth_type, size_hint);
            out->args[1] = SNC_TRC_ARG{"parses to     ", desc->peer.printable, 0};
            return rc;
        });
}

// Has two uses: with a null handle `slot` picks an entry of the adapter table, and with a session
// `slot` is ignored and the session's own adapter is named.
int SncGetAdapterName(SNC_HDL handle, unsigned int slot, char* buffer, size_t size) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, slot=%u, &name=%p, max_len=%u)\n", "SncGetAdapterName", handle,
                     slot, static_cast<void*>(buffer), unsigned(size));
    auto work = [&](SNC_HDL_DESC* desc, SNC_CALL_OUT*) {
        if (!snc_sec_avail.load()) return CopyText(buffer, size, kNoLibrary);
        const SNC_ADAPTER* a = nullptr;
        if (handle == nullptr) {
            // The bound is tested first so that the table is never read past its end; an empty
            // slot within it gives the same error.
            if (slot >= unsigned(SNC_MAX_ADAPTERS) || snc_ads[slot] == nullptr) return int(SNCERR_NOT_AVAIL);
            a = snc_ads[slot];
        } else {
            // An acceptor that has not learned its peer's adapter does not name its own either.
            // Before establishment that may still change, so the caller is told to try later; from
            // then on the name counts as not available.
            if (desc->role == SNC_ACCEPT && desc->peer_adapter[0] == 0)
                return int(desc->state < SNC_STATE_ESTABLISHED ? SNCERR_TRY_LATER : SNCERR_NOT_AVAIL);
            a = SncIAdapterOf(desc);
            // An undecided session has no adapter yet.
            if (a == nullptr) return int(SNCERR_TRY_LATER);
        }
        return CopyText(buffer, size, a->ident);
    };
    // Without security the text is the same whatever the handle, which is
    // then not looked at.
    SNC_HDL looked_at = snc_sec_avail.load() ? handle : nullptr;
    // SncIEmptyBuffer is evaluated before the frame is entered, and its result goes in as the
    // verdict on the arguments, ahead of the handle and `work`.
    return SncIFrameArgsFirst("SncGetAdapterName", SncAvail::B, looked_at, true,
                              SncIEmptyBuffer(buffer, size), work);
}

int SncGetPeerAdapterName(SNC_HDL handle, char* buffer, size_t size) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, &name=%p, max_len=%u)\n", "SncGetPeerAdapterName", handle,
                     static_cast<void*>(buffer), unsigned(size));
    auto work = [&](SNC_HDL_DESC* desc, SNC_CALL_OUT*) {
        // A name already received is returned in whatever state the session is; the state only
        // decides which error explains a missing one.
        if (desc->peer_adapter[0] != 0) return CopyText(buffer, size, desc->peer_adapter);
        // Relies on the numeric order of the state constants: a new state placed between these two
        // would also answer "try later".
        if (desc->state >= SNC_STATE_UNDECIDED && desc->state <= SNC_STATE_ACC_REFR)
            return int(SNCERR_TRY_LATER);
        // An established session should know its peer's adapter, so a missing name there is an
        // internal error; in the remaining states it is simply not available.
        return int(desc->state == SNC_STATE_ESTABLISHED ? SNCERR_INTERNAL : SNCERR_NOT_AVAIL);
    };
    return SncIFrameArgsFirst("SncGetPeerAdapterName", SncAvail::A, handle, false,
                              SncIEmptyBuffer(buffer, size), work);
}

// Turns caller data into at most one frame to send. *out with *out_len is that frame, while *done
// tells whether the input has been dealt with. Both are needed, since a call can produce a frame
// without having taken the data.
int SncProcessOutput(SNC_HDL handle, const void* in, int in_len, unsigned char* done, void** out,
                     int* out_len) {
    // The data calls are traced from level 2 on, with lengths only: the
    // payload never goes to the trace.
    if (SncTraced(2))
        SncPDevTrace(2,
                     "->> %.32s(snc_hdl=%p, ibuf=%p, ilen=%u,\n          &idone=%p, &obuf=%p, &oused=%p)\n",
                     "SncProcessOutput", handle, in, unsigned(in_len), static_cast<void*>(done),
                     static_cast<void*>(out), static_cast<void*>(out_len));
    char values[160];
    return SncIFrame(
        "SncProcessOutput", SncAvail::B, handle, false, [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* trace) {
            // A null input is allowed with length 0, which lets the caller drive the session
            // without having data to send.
            if (done == nullptr || out == nullptr || out_len == nullptr || in_len < 0 ||
                (in == nullptr && in_len > 0))
                return int(SNCERR_FUNC_ARGS);
            // Without security the output is the caller's own buffer, not a copy, so it lives only
            // as long as the input does. State and transport are not looked at.
            if (!snc_sec_avail.load()) {
                *out = const_cast<void*>(in);
                *out_len = in_len;
                *done = 1;
                return 0;
            }
            // Security is on: a session without a side must not send in clear.
            if (desc->state == SNC_STATE_NONE) return int(SNCERR_INTERNAL);
            if (desc->transport != 1) return int(SNCERR_WRONG_TRANSPORT);
            *done = 0;
            *out = nullptr;
            *out_len = 0;
            // Emptied first, as a length left from an earlier call would make `produced` true for
            // a frame that this call did not build.
            desc->frame_buf.length = 0;
            SNC_FRAME_ITEM input{size_t(in_len), const_cast<void*>(in)};
            size_t consumed = 0;
            int bits = 0;
            int rc = SncPFrameOut(desc, &input, &desc->frame_buf, &consumed, &bits);
            // Both conditions are needed: the engine must ask for sending, and there must be bytes
            // to send.
            bool produced = (bits & SNC_BIT_SEND) != 0 && desc->frame_buf.length != 0;
            // With 100 bytes in and 100 consumed, done is 1; with 0 consumed it stays 0 and the
            // data is still pending. An empty input is done only when the session is established
            // and no frame came out, so during the setup it stays 0.
            if ((in_len == 0 && !produced && desc->state == SNC_STATE_ESTABLISHED) ||
                (in_len > 0 && consumed == size_t(in_len)))
                *done = 1;
            else if (consumed > 0 && consumed < size_t(in_len)) {
                *done = 1;
                SncPDevTraceErr(kSessionCallsModule, __LINE__, "%.32s(): Huh? used only %u of %u bytes !?",
                                "SncProcessOutput", unsigned(consumed), unsigned(in_len));
            }
            // Does not depend on rc, so a frame the engine built while failing still reaches the
            // caller. *out points into the session's frame buffer, which the next output call
            // empties and reuses.
            if (produced) {
                *out = desc->frame_buf.data;
                *out_len = int(desc->frame_buf.length);
            }
            if (rc == 0 && SncTraced(2)) {
                std::snprintf(values, sizeof values, "(%.32s) in=%lu of %lu, out=%lu",
                              *done ? SncIQOPName(int(desc->qop_use)) : "no data", (unsigned long)consumed,
                              (unsigned long)in_len, (unsigned long)*out_len);
                Out(trace, SNC_TRC_TEXT, "return values", values, 0);
            }
            return rc;
        });
}

// Reads received bytes and can yield two things at once: decoded data in *out and a frame to
// return to the peer in *back. One call handles at most two frames, the second only when the first
// produced a back frame.
int SncProcessInput(SNC_HDL handle, const void* in, int in_len, void** out, int* out_len, void** back,
                    int* back_len) {
    if (SncTraced(2))
        SncPDevTrace(2,
                     "->> %.32s(snc_hdl=%p, ibuf=%p, ilen=%u, &obuf=%p,\n          &olen=%p, &backbuf=%p, "
                     "&backlen=%p)\n",
                     "SncProcessInput", handle, in, unsigned(in_len), static_cast<void*>(out),
                     static_cast<void*>(out_len), static_cast<void*>(back), static_cast<void*>(back_len));
    char values[160];
    return SncIFrame(
        "SncProcessInput", SncAvail::B, handle, false, [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* trace) {
            // Tested before the arguments and before the check for security, so a wrong transport
            // is refused even when data would pass through unchanged.
            if (desc->transport != 1) return int(SNCERR_WRONG_TRANSPORT);
            if (in == nullptr || out == nullptr || out_len == nullptr || back == nullptr ||
                back_len == nullptr || in_len < 0)
                return int(SNCERR_FUNC_ARGS);
            *out = nullptr;
            *out_len = 0;
            *back = nullptr;
            *back_len = 0;
            // The input is handed through uncopied as the output, and the back frame stays empty.
            if (!snc_sec_avail.load()) {
                *out = const_cast<void*>(in);
                *out_len = in_len;
                return 0;
            }
            if (desc->state == SNC_STATE_NONE) return int(SNCERR_INTERNAL);
            // Wraps the caller's memory without copying it; all three sizes start at the input
            // length.
            SNC_BUFFER input{static_cast<unsigned char*>(const_cast<void*>(in)), size_t(in_len),
                             size_t(in_len), size_t(in_len)};
            void* data = nullptr;
            size_t data_len = 0;
            size_t used = 0;
            int bits = 0;
            // Empty input reads no frame but still reports its values.
            int rc =
                in_len == 0 ? 0 : SncPFrameIn(desc, &input, &desc->frame_buf, &data, &data_len, &used, &bits);
            if ((bits & SNC_BIT_SEND) != 0) {
                // A request to send without any bytes contradicts itself and leaves nothing to
                // hand back.
                if (desc->frame_buf.length == 0) return int(SNCERR_INTERNAL);
                *back = desc->frame_buf.data;
                *back_len = int(desc->frame_buf.length);
                // Only the length is reset. The bytes stay in place, and *back still points at
                // them with the length saved above.
                desc->frame_buf.length = 0;
                // With 300 bytes in and a first frame of 120, `rest` starts at offset 120 with 180
                // bytes left; if the second read takes all of them, `used` becomes 300.
                if (rc == 0 && used < size_t(in_len)) {
                    // The first back frame still occupies the frame buffer: the
                    // second frame is read into the spare one.
                    SNC_BUFFER rest{input.data + used, input.size - used, input.size - used,
                                    input.length - used};
                    void* data2 = nullptr;
                    size_t data2_len = 0;
                    size_t used2 = 0;
                    int bits2 = 0;
                    rc = SncPFrameIn(desc, &rest, &desc->spare, &data2, &data2_len, &used2, &bits2);
                    used += used2;
                    // The second frame's data replaces that of the first only when it has some, so
                    // data found by the first read is not lost.
                    if (data2 != nullptr) {
                        data = data2;
                        data_len = data2_len;
                    }
                    // There is just one *back to return and the first frame already occupies it,
                    // so a second frame to send cannot be delivered and ends the call with an
                    // error.
                    if ((bits2 & SNC_BIT_SEND) != 0) {
                        SncPDevTraceErr(kSessionCallsModule, __LINE__,
                                        "%.32s(): Ooops! I've messed up my buffer !?", "SncProcessInput");
                        return int(SNCERR_INTERNAL);
                    }
                }
            }
            // Leftover bytes are only reported in the trace: rc stays 0 and the caller is not told
            // how much was consumed.
            if (rc == 0 && used < size_t(in_len))
                SncPDevTraceErr(kSessionCallsModule, __LINE__, "%.32s(): Ooops, remaining input data= %u !?",
                                "SncProcessInput", unsigned(size_t(in_len) - used));
            // Data of length 0 is reported as none, leaving *out null and *out_len 0 as set at the
            // start.
            if (data != nullptr && data_len > 0) {
                *out = data;
                *out_len = int(data_len);
            }
            if (rc == 0 && SncTraced(2)) {
                // The received level is shown only when data came out; a call that only exchanged
                // frames shows "no data".
                std::snprintf(values, sizeof values, "(%.32s) in=%lu, back=%lu, out=%lu",
                              *out_len > 0 ? SncIQOPName(int(desc->qop_last_in)) : "no data",
                              (unsigned long)in_len, (unsigned long)*back_len, (unsigned long)*out_len);
                Out(trace, SNC_TRC_TEXT, "return values", values, 0);
            }
            return rc;
        });
}
