// Own and peer names of a session in both forms, and the conversions between
// printable names and ACL keys.
#include <cstdio>
#include <cstring>

#include "process/dptrc.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

namespace {

constexpr char kIdentityCallsModule[] = "krn/snc/sncxxid";

// Own name from text or key: the session's before it starts, or with a null
// handle the default identity of the name's adapter.
int SetMine(SNC_HDL handle, SNC_HDL_DESC* desc, const void* name, size_t length, bool key) {
    if (desc == nullptr) return SNCERR_NOT_AVAIL;
    // The own name is fixed once the session has left SNC_STATE_NONE. This check also covers the
    // descriptor SncIFrame supplies for a null handle.
    if (desc->state != SNC_STATE_NONE) return SNCERR_NOT_AVAIL;
    SNC_XPNAME temp{};
    int rc = SncPSetNewName(desc, &temp, name, length, key);
    if (rc != 0) return rc;
    // A blank name may come back with SNC_IDX_UNDECIDED, which is no table position. An index at
    // or past snc_ads_count therefore falls back to slot 0 before it is used to reach into
    // snc_ads.
    int slot = temp.adapter_idx < snc_ads_count ? temp.adapter_idx : 0;
    SNC_HDL_DESC* target = handle != nullptr ? desc : snc_ads[slot]->default_hdl;
    if (target == nullptr) {
        // temp already owns the key block that SncPSetNewName allocated. Nothing has taken it over
        // on this path, so it has to be released here.
        SncPFreeXPName(&temp);
        return SNCERR_NOT_AVAIL;
    }
    // The old key block must go before the assignment overwrites its pointer. The plain struct
    // copy then passes temp's block to the target, so temp must not be freed after it.
    SncPFreeXPName(&target->me);
    target->me = temp;
    // Only a session of its own records the slot and the me_set mark. For a null handle the name
    // lands in the adapter's default handle, and desc keeps its idx and me_set.
    if (handle != nullptr) {
        desc->idx = uint32_t(slot);
        desc->me_set = 1;
    }
    return 0;
}

// Copies a printable name when it fits with its terminator.
int CopyNameIdentityCalls(char* buffer, size_t size, const char* name) {
    size_t n = std::strlen(name);
    // The terminator needs a byte too, so a length equal to the size is refused: "p:CN=ALICE" has
    // 10 characters and needs a size of 11. Nothing is copied on refusal, and a size of 0 always
    // ends here, which keeps size - 1 below from wrapping.
    if (n >= size) return SNCERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, name, n + 1);
    buffer[size - 1] = 0;
    return 0;
}

// Copies a key and zeroes the rest of the buffer. An empty name has no key
// bytes at all (a null pointer), which memcpy may not be handed.
int CopyKey(unsigned char* buffer, size_t size, size_t* length, const SNC_XPNAME* name) {
    // An exact fit is accepted, since a key carries its length and no terminator is copied. With
    // 12 key bytes and a buffer of 16, 12 are copied, 4 are zeroed and the length becomes 12. On
    // refusal the length keeps the 0 its callers stored, so the needed size is not reported back.
    if (size < name->aclkey_len) return SNCERR_BUFFER_TOO_SMALL;
    if (name->aclkey_len != 0) std::memcpy(buffer, name->aclkey, name->aclkey_len);
    std::memset(buffer + name->aclkey_len, 0, size - name->aclkey_len);
    *length = name->aclkey_len;
    return 0;
}

// Puts the buffer's size in front of the exit trace's descriptors: the
// detail of a buffer that was too small.
void BufMax(SNC_CALL_OUT* out, const char* name, size_t size) {
    // Each descriptor takes 6 bits of kinds, the first one lowest. The shift moves the present
    // ones up one place and frees the low bits for the size.
    out->kinds = SNC_TRC_IN | SNC_TRC_NUM | out->kinds << 6;
    // Moved from the back to the front so that no entry is overwritten before it is copied. Up to
    // two descriptors survive the move, which is the largest number the calls here have set by
    // then.
    out->args[2] = out->args[1];
    out->args[1] = out->args[0];
    out->args[0] = SNC_TRC_ARG{name, nullptr, size};
}

// Pointer form (`pointer_form`) or copy form; the result is looked at
// before the handle.
int MyName(SNC_HDL handle, bool pointer_form, const char** pointer, char* buffer, size_t size) {
    // Checks and clears the caller's result. SncIFrameArgsFirst gets it apart from the work so
    // that a bad result argument is reported ahead of a bad handle. The int casts give the returns
    // of the lambda one type, which its deduced return type requires.
    auto args = [&] {
        if (!pointer_form) return SncIEmptyBuffer(buffer, size)();
        if (pointer == nullptr) return int(SNCERR_FUNC_ARGS);
        *pointer = nullptr;
        return 0;
    };
    auto work = [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* out) {
        if (desc == nullptr) return int(SNCERR_NOT_AVAIL);
        // A session without a printable name takes it from its initiating credentials.
        // SncPNameFromCred stores it in desc->me, so the next call finds it there and skips the
        // credential lookup.
        if (desc->me.printable_nt == 0) {
            int rc = SncPNameFromCred(desc, &desc->me, GSS_C_INITIATE, nullptr);
            if (rc != 0) return rc;
        }
        // The descriptors are filled only once a name exists; a failed lookup leaves them unset.
        // In pointer form the caller gets the address of the session's own array, whose text
        // changes when the name is set again.
        out->kinds = SncTrcKinds(SNC_TRC_OUT | SNC_TRC_TEXT);
        out->args[0] = SNC_TRC_ARG{"myname ", desc->me.printable, 0};
        if (pointer_form) {
            *pointer = desc->me.printable;
            return 0;
        }
        int rc = CopyNameIdentityCalls(buffer, size, desc->me.printable);
        if (rc == SNCERR_BUFFER_TOO_SMALL) BufMax(out, "buf_max", size);
        return rc;
    };
    return SncIFrameArgsFirst("SncGetMyName", SncAvail::A, handle, true, args, work);
}

// Works like MyName, but on the key. The pointer form hands out the block owned by desc->me: the
// caller must not free it, and it goes stale as soon as SncPFreeXPName runs on that name, for
// example when a new own name is set.
int MyAclKey(SNC_HDL handle, bool pointer_form, const unsigned char** key, int* key_len,
             unsigned char* buffer, size_t size, size_t* length) {
    auto args = [&] {
        if (pointer_form) {
            // Pointer and length are only useful together, so one without the other is refused
            // before either is written.
            if (key == nullptr || key_len == nullptr) return int(SNCERR_FUNC_ARGS);
            *key = nullptr;
            *key_len = 0;
        } else {
            if (buffer == nullptr || length == nullptr || size == 0) return int(SNCERR_FUNC_ARGS);
            // Clearing the first byte and the length is enough to make the result read as empty
            // when a later step fails. The rest of the buffer is zeroed by CopyKey on success.
            buffer[0] = 0;
            *length = 0;
        }
        return 0;
    };
    auto work = [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* out) {
        if (desc == nullptr) return int(SNCERR_NOT_AVAIL);
        // Set before the lookup, so that the trace of a failed one still shows the printable name
        // the key was to be created from.
        out->kinds = SncTrcKinds(SNC_TRC_TEXT);
        out->args[0] = SNC_TRC_ARG{"created from", desc->me.printable, 0};
        // A name stored by SetMine brings its key along, unless it was the empty name. In that
        // case, and when no name was set, the key comes from the initiating credentials.
        if (!SncHasAclKey(&desc->me)) {
            int rc = SncPNameFromCred(desc, &desc->me, GSS_C_INITIATE, nullptr);
            if (rc != 0) return rc;
        }
        // The lookup may have replaced both name and key, so the key is described only now. It
        // goes in front, and the printable name set above moves to second place.
        out->kinds = SncTrcKinds(SNC_TRC_OUT, SNC_TRC_TEXT);
        out->args[1] = out->args[0];
        out->args[0] = SNC_TRC_ARG{"myaclkey", desc->me.aclkey, desc->me.aclkey_len};
        if (pointer_form) {
            *key = desc->me.aclkey;
            *key_len = desc->me.aclkey_len;
            return 0;
        }
        int rc = CopyKey(buffer, size, length, &desc->me);
        if (rc == SNCERR_BUFFER_TOO_SMALL) BufMax(out, "buf_max ", size);
        return rc;
    };
    return SncIFrameArgsFirst("SncGetMyAclKey", SncAvail::A, handle, true, args, work);
}

// Exactly one form is in use: pointer for SncAclKeyToName, buffer and size for SncAclKeyToName_r.
// No session is involved, so SncIFrame is given a null handle. The name is built in the record
// from SncIAcl2NameRecord, and the pointer form returns an address inside it, good until that
// record is used again.
int AclKeyToName(const unsigned char* key, size_t key_len, const char** pointer, char* buffer, size_t size) {
    return SncIFrame("SncAclKeyToName", SncAvail::A, nullptr, true,
                     [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* out) {
                         // The results are emptied before the arguments are judged, so a refused
                         // call does not leave an old pointer or text with the caller.
                         if (pointer != nullptr) *pointer = nullptr;
                         bool usable = buffer != nullptr && size > 0;
                         if (usable) buffer[0] = 0;
                         out->kinds = SncTrcKinds(SNC_TRC_IN);
                         out->args[0] = SNC_TRC_ARG{"aclkey ", key, key_len};
                         // A key length of 0 must not get through: SncPSetNewName reads a zero
                         // length as "measure the text", and would run strlen over key bytes or
                         // accept a leading zero byte as an empty name.
                         if ((pointer == nullptr && !usable) || key == nullptr || key_len == 0)
                             return int(SNCERR_FUNC_ARGS);
                         SNC_XPNAME* record = SncIAcl2NameRecord();
                         if (record == nullptr) return int(SNCERR_NO_RESOURCE);
                         // The record still holds the result of its previous use. Its key block is
                         // released first, because resetting the struct alone would lose the only
                         // pointer to it.
                         SncPFreeXPName(record);
                         *record = SNC_XPNAME{};
                         int rc = SncPSetNewName(desc, record, key, key_len, true);
                         if (rc != 0) return rc;
                         // From here the exit trace shows input and result. If the copy below does
                         // not fit, BufMax adds the size in front, making three descriptors.
                         out->kinds = SncTrcKinds(SNC_TRC_IN, SNC_TRC_OUT | SNC_TRC_TEXT);
                         out->args[1] = SNC_TRC_ARG{"name   ", record->printable, 0};
                         if (pointer != nullptr) {
                             *pointer = record->printable;
                             return 0;
                         }
                         rc = CopyNameIdentityCalls(buffer, size, record->printable);
                         if (rc == SNCERR_BUFFER_TOO_SMALL) BufMax(out, "buf_max", size);
                         return rc;
                     });
}

// The reverse of AclKeyToName, built in a different record, the one from SncIName2AclRecord. The
// pointer form returns that record's key block, which the record goes on owning and which its next
// use frees.
int NameToAclKey(const char* name, const unsigned char** key, int* key_len, unsigned char* buffer,
                 size_t size, size_t* length) {
    // No name: refused for no session, before the default one is reset.
    if (name == nullptr && snc_sec_avail.load()) {
        // This path does not pass through SncIFrame, so it takes the global lock itself and writes
        // its own exit trace. The lock is held until the return.
        SncGlobalLock lock;
        SncPApiTrace(nullptr, "SncNameToAclKey", SNCERR_FUNC_ARGS, SncTrcKinds(SNC_TRC_IN | SNC_TRC_TEXT),
                     "name   ", static_cast<const void*>(nullptr), size_t(0));
        return SNCERR_FUNC_ARGS;
    }
    return SncIFrame("SncNameToAclKey", SncAvail::A, nullptr, true,
                     [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* out) {
                         out->kinds = SncTrcKinds(SNC_TRC_IN | SNC_TRC_TEXT);
                         out->args[0] = SNC_TRC_ARG{"name   ", name, 0};
                         // Either pointer selects the pointer form, and then both are required.
                         // With both null the call is judged as the copy form, so
                         // SncNameToAclKey(name, NULL, NULL) ends in SNCERR_FUNC_ARGS because it
                         // passes no buffer.
                         if (key != nullptr || key_len != nullptr) {
                             if (key == nullptr || key_len == nullptr) return int(SNCERR_FUNC_ARGS);
                             *key = nullptr;
                             *key_len = 0;
                         } else {
                             if (buffer == nullptr || length == nullptr || size == 0)
                                 return int(SNCERR_FUNC_ARGS);
                             buffer[0] = 0;
                             *length = 0;
                         }
                         SNC_XPNAME* record = SncIName2AclRecord();
                         if (record == nullptr) return int(SNCERR_NO_RESOURCE);
                         SncPFreeXPName(record);
                         *record = SNC_XPNAME{};
                         // Length 0 makes SncPSetNewName measure the text. An empty text is no
                         // error: the record stays without a key, and the caller gets 0 together
                         // with a null key, or a zeroed buffer, and length 0.
                         int rc = SncPSetNewName(desc, record, name, 0, false);
                         if (rc != 0) return rc;
                         out->kinds = SncTrcKinds(SNC_TRC_IN | SNC_TRC_TEXT, SNC_TRC_OUT);
                         out->args[1] = SNC_TRC_ARG{"aclkey ", record->aclkey, record->aclkey_len};
                         // Testing key alone is enough to tell the forms apart, since a key
                         // without key_len was refused above.
                         if (key != nullptr) {
                             *key = record->aclkey;
                             *key_len = record->aclkey_len;
                             return 0;
                         }
                         rc = CopyKey(buffer, size, length, record);
                         if (rc == SNCERR_BUFFER_TOO_SMALL) BufMax(out, "buf_max", size);
                         return rc;
                     });
}

}  // namespace

// A null or empty name does not fail: it clears the stored own name, and the next SncGetMyName
// then asks the credentials. The length 0 handed to SetMine stands for a terminated text.
int SncSetMyName(SNC_HDL handle, const char* name) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, myname=\"%.260s\")\n", "SncSetMyName", handle, SncShown(name));
    return SncIFrame("SncSetMyName", SncAvail::A, handle, true, [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* out) {
        out->kinds = SncTrcKinds(SNC_TRC_IN | SNC_TRC_TEXT);
        out->args[0] = SNC_TRC_ARG{"myname", name, 0};
        return SetMine(handle, desc, name, 0, false);
    });
}

int SncSetMyAclKey(SNC_HDL handle, const unsigned char* key, size_t key_len) {
    if (SncTraced(3)) {
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, aclkey=%p, aclkey_len=%u)\n", "SncSetMyAclKey", handle,
                     static_cast<const void*>(key), unsigned(key_len));
        if (key != nullptr) SncPHexDump(3, "aclkey", key, key_len, key_len);
    }
    return SncIFrame("SncSetMyAclKey", SncAvail::A, handle, true, [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* out) {
        out->kinds = SncTrcKinds(SNC_TRC_IN | SNC_TRC_NUM);
        // The exit trace gives the size only. The key bytes are dumped on entry at level 3.
        out->args[0] = SNC_TRC_ARG{"aclkey", "%lu bytes", key != nullptr ? key_len : 0};
        // A null key or a zero length is turned into the empty name, which clears the identity.
        // Passed on unchanged, a null key with a length would be refused as invalid, and a key
        // with length 0 would be measured as text.
        if (key == nullptr || key_len == 0) return SetMine(handle, desc, nullptr, 0, true);
        return SetMine(handle, desc, key, key_len, true);
    });
}

// Gives the own name and, when check is not 0, asks the credentials for the given role and so
// refreshes desc->me and the lifetime. With check 0 only the stored name is looked at and the
// lifetime stays 0.
int SncGetIdentity(SNC_HDL handle, char* buffer, size_t size, int role, unsigned char check, long* lifetime) {
    if (SncTraced(3))
        SncPDevTrace(
            3, "->> %.32s(snc_hdl=%p, &name_buf=%p,\n   name_len_max=%u, role=%s, check=%d, &lifetime= %p)\n",
            "SncGetIdentity", handle, static_cast<void*>(buffer), unsigned(size), SncIRoleName(role),
            int(check), static_cast<void*>(lifetime));
    // Lives outside the lambda because a trace descriptor points at it. SncIFrame uses the
    // descriptors after the lambda has returned, when a local of the lambda would be gone.
    char words[64] = "";
    return SncIFrame("SncGetIdentity", SncAvail::A, handle, true, [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* out) {
        if (buffer == nullptr || size == 0) return int(SNCERR_FUNC_ARGS);
        // Cleared before the role is checked, so a call with a bad role or a failing lookup still
        // leaves an empty name and a lifetime of 0.
        std::memset(buffer, 0, size);
        if (lifetime != nullptr) *lifetime = 0;
        if (role != GSS_C_INITIATE && role != GSS_C_ACCEPT) return int(SNCERR_FUNC_ARGS);
        if (desc == nullptr) return int(SNCERR_NOT_AVAIL);
        if (check != 0) {
            OM_uint32 seconds = 0;
            int rc = SncPNameFromCred(desc, &desc->me, role, &seconds);
            if (rc != 0) return rc;
            // The text form serves the trace alone, so it is made only for check 1 and when level
            // 2 is traced; otherwise the lifetime shows as empty.
            if (check == 1 && SncTraced(2))
                std::snprintf(words, sizeof words, "%s", SncPCredLifetime(seconds));
            // Unlimited credentials are reported as -1, other values as the seconds themselves:
            // 3600 stays 3600.
            if (lifetime != nullptr) *lifetime = seconds == GSS_C_INDEFINITE ? -1L : long(seconds);
        }
        out->kinds = SncTrcKinds(SNC_TRC_OUT | SNC_TRC_TEXT, SNC_TRC_OUT | SNC_TRC_TEXT);
        out->args[0] = SNC_TRC_ARG{"myname", desc->me.printable_nt != 0 ? desc->me.printable : nullptr, 0};
        out->args[1] = SNC_TRC_ARG{"lifetime", words, 0};
        // No known name is a success with an empty buffer, so the caller has to look at the text
        // as well as the return code.
        if (desc->me.printable_nt == 0) return 0;
        return CopyNameIdentityCalls(buffer, size, desc->me.printable);
    });
}

int SncGetMyName(SNC_HDL handle, const char** name) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, &myname=%p)\n", "SncGetMyName", handle,
                     static_cast<void*>(name));
    return MyName(handle, true, name, nullptr, 0);
}

int SncGetMyName_r(SNC_HDL handle, char* buffer, size_t size) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, &buf=%p, buf_max=%lu)\n", "SncGetMyName_r", handle,
                     static_cast<void*>(buffer), (unsigned long)size);
    return MyName(handle, false, nullptr, buffer, size);
}

int SncGetMyAclKey(SNC_HDL handle, const unsigned char** key, int* key_len) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, &aclkey=%p, &aclkey_len=%p)\n", "SncGetMyAclKey", handle,
                     static_cast<void*>(key), static_cast<void*>(key_len));
    return MyAclKey(handle, true, key, key_len, nullptr, 0, nullptr);
}

int SncGetMyAclKey_r(SNC_HDL handle, unsigned char* buffer, size_t size, size_t* length) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, &buf=%p, buf_max=%lu, &buf_len=%p)\n", "SncGetMyAclKey_r",
                     handle, static_cast<void*>(buffer), (unsigned long)size, static_cast<void*>(length));
    return MyAclKey(handle, false, nullptr, nullptr, buffer, size, length);
}

// Hands out the peer's name from inside the session, or a code that tells whether asking again can
// help. Unlike the own-name calls, it passes false to SncIFrame and uses desc without a null test,
// so it needs a real session there.
int SncGetPeerName(SNC_HDL handle, const char** name) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, &peer_name=%p)\n", "SncGetPeerName", handle,
                     static_cast<void*>(name));
    return SncIFrame(
        "SncGetPeerName", SncAvail::A, handle, false, [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* out) {
            if (name == nullptr) return int(SNCERR_FUNC_ARGS);
            *name = nullptr;
            if (desc->state == SNC_STATE_NONE) return int(SNCERR_TRY_LATER);
            if (desc->peer.printable_nt != 0) {
                *name = desc->peer.printable;
                out->kinds = SncTrcKinds(SNC_TRC_OUT | SNC_TRC_TEXT);
                out->args[0] = SNC_TRC_ARG{"peer_name", desc->peer.printable, 0};
                return 0;
            }
            // Tested before the role: an established session must have its peer's name, whichever
            // side it is on, so a missing one is an internal error and not a matter of waiting.
            if (desc->state == SNC_STATE_ESTABLISHED) {
                SncPDevTraceErr(kIdentityCallsModule, __LINE__,
                                "%.32s(): Huh? state=ESTABLISHED, but no peer_name !?", "SncGetPeerName");
                return int(SNCERR_INTERNAL);
            }
            // The initiating side gets no hint to retry: the peer's name is not something later
            // handshake steps are expected to bring.
            if (desc->role == SNC_INITIATE) {
                SncPDevTraceErr(kIdentityCallsModule, __LINE__, "%.32s(): peer_name not set !?",
                                "SncGetPeerName");
                return int(SNCERR_NOT_AVAIL);
            }
            // The accepting side learns the name during the handshake. Up to SNC_STATE_ACC_REFR it
            // may still arrive, so the caller is told to try later; past that state it counts as
            // not available.
            if (desc->role == SNC_ACCEPT)
                return int(desc->state <= SNC_STATE_ACC_REFR ? SNCERR_TRY_LATER : SNCERR_NOT_AVAIL);
            return int(SNCERR_INTERNAL);
        });
}

// Takes the same decisions as SncGetPeerName, on the key. The returned block belongs to
// desc->peer, so the caller copies it if it must outlive the session's peer name.
int SncGetPeerAclKey(SNC_HDL handle, const unsigned char** key, int* key_len) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(snc_hdl=%p, &peer_aclkey=%p, &peer_aclkey_len=%p)\n", "SncGetPeerAclKey",
                     handle, static_cast<void*>(key), static_cast<void*>(key_len));
    return SncIFrame(
        "SncGetPeerAclKey", SncAvail::A, handle, false, [&](SNC_HDL_DESC* desc, SNC_CALL_OUT* out) {
            if (key == nullptr || key_len == nullptr) return int(SNCERR_FUNC_ARGS);
            *key = nullptr;
            *key_len = 0;
            if (desc->state == SNC_STATE_NONE) return int(SNCERR_TRY_LATER);
            if (SncHasAclKey(&desc->peer)) {
                *key = desc->peer.aclkey;
                *key_len = desc->peer.aclkey_len;
                out->kinds = SncTrcKinds(SNC_TRC_OUT);
                out->args[0] = SNC_TRC_ARG{"peer_aclkey", desc->peer.aclkey, desc->peer.aclkey_len};
                return 0;
            }
            if (desc->state == SNC_STATE_ESTABLISHED) {
                SncPDevTraceErr(kIdentityCallsModule, __LINE__,
                                "%.32s(): Huh? state=ESTABLISHED, but no peer_aclkey !?", "SncGetPeerAclKey");
                return int(SNCERR_INTERNAL);
            }
            if (desc->role == SNC_INITIATE) {
                SncPDevTraceErr(kIdentityCallsModule, __LINE__, "%.32s(): peer_aclkey not set !?",
                                "SncGetPeerAclKey");
                return int(SNCERR_NOT_AVAIL);
            }
            if (desc->role == SNC_ACCEPT)
                return int(desc->state <= SNC_STATE_ACC_REFR ? SNCERR_TRY_LATER : SNCERR_NOT_AVAIL);
            return int(SNCERR_INTERNAL);
        });
}

int SncAclKeyToName(const unsigned char* key, size_t key_len, const char** name) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(&aclkey=%p, aclkey_len=%u, &pp_name=%p)\n", "SncAclKeyToName",
                     static_cast<const void*>(key), unsigned(key_len), static_cast<void*>(name));
    return AclKeyToName(key, key_len, name, nullptr, 0);
}

int SncAclKeyToName_r(const unsigned char* key, size_t key_len, char* buffer, size_t size) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(&aclkey=%p, aclkey_len=%u, &buf=%p, buf_max=%lu)\n", "SncAclKeyToName",
                     static_cast<const void*>(key), unsigned(key_len), static_cast<void*>(buffer),
                     (unsigned long)size);
    return AclKeyToName(key, key_len, nullptr, buffer, size);
}

int SncNameToAclKey(const char* name, const unsigned char** key, int* key_len) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(name=\"%.260s\", &aclkey=%p, &aclkey_len=%p)\n", "SncNameToAclKey",
                     SncShown(name), static_cast<void*>(key), static_cast<void*>(key_len));
    return NameToAclKey(name, key, key_len, nullptr, 0, nullptr);
}

int SncNameToAclKey_r(const char* name, unsigned char* buffer, size_t size, size_t* length) {
    if (SncTraced(3))
        SncPDevTrace(3, "->> %.32s(name=\"%.260s\", &buf=%p, buf_max=%lu, &buf_len=%p)\n",
                     "SncNameToAclKey_r", SncShown(name), static_cast<void*>(buffer), (unsigned long)size,
                     static_cast<void*>(length));
    return NameToAclKey(name, nullptr, nullptr, buffer, size, length);
}
