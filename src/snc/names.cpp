// SNC names: printable names ("p:CN=ALICE", "p/krb5:alice") and ACL keys
// (the 2-byte mechanism id and the GSS-API exported name), parsed, stored
// and converted through the GSS-API library.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process/dptrc.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

// Constant, so no thread reads it half written; the start needs not fill it.
const char snc_nametype_prefix[10] = {0, 'n', 'u', 0, 's', 'c', 'p', 'x', 'y', 'z'};

namespace {

constexpr char kNamesModule[] = "krn/snc/sncxxnm";
// Upper bound for the stored key, the two id bytes included. It also keeps the length well inside
// the 16 bits of aclkey_len.
constexpr size_t kMaxAclKey = 1024;
// The length 6 of this word is written out in SncPImportPrName, so a change here has to be made
// there as well.
constexpr char kKelmorPrefix[] = "kelmor";

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Pointer and length must both be set. The empty name has neither, and the functions below then
// use the printable form or refuse the name.
bool HasAclKey(const SNC_XPNAME* name) { return name->aclkey != nullptr && name->aclkey_len != 0; }

// The slot's adapter, or null past the loaded ones.
const SNC_ADAPTER* Adapter(int slot) {
    return slot >= 0 && slot < snc_ads_count && slot < SNC_MAX_ADAPTERS ? snc_ads[slot] : nullptr;
}

// The printable prefix between letter and name: ":", "/krb5:" or "/kelmor:".
void PrefixOf(const SNC_XPNAME* name, int slot, char* out, size_t size) {
    // The kelmor mark is tested first because SncPImportPrName sets mech_prefixed along with it.
    // In the other order the name would come back with the adapter's own prefix instead of the one
    // the user wrote.
    const SNC_ADAPTER* a = Adapter(slot);
    if (name->kelmor_prefixed)
        std::snprintf(out, size, "/%s:", kKelmorPrefix);
    else if (name->mech_prefixed && a != nullptr)
        std::snprintf(out, size, "/%s:", a->prefix);
    else
        std::snprintf(out, size, ":");
}

}  // namespace

// Trims blanks from both ends and takes off one pair of matching quotes, then goes on trimming
// inside them. For a blank, "p:A" in double quotes and another blank, the length goes 7, 6, 5 and
// then 3, with start at the p. The result points into the caller's text and is not terminated at
// the returned length.
size_t SncPStripQuotesTrBlanks(const char* text, size_t length, const char** start) {
    if (length == 0) length = std::strlen(text);
    bool unquoted = false;
    // The loop stops below two characters, so both ends can be compared and taking off 2 cannot
    // wrap. A single blank is therefore returned as it is.
    while (length >= 2) {
        if (Blank(text[0])) {
            ++text;
            --length;
        } else if (Blank(text[length - 1])) {
            // Only one pair of quotes goes: with unquoted set, a second pair is kept as part of
            // the name.
            --length;
        } else if (!unquoted && text[0] == text[length - 1] && (text[0] == '"' || text[0] == '\'')) {
            unquoted = true;
            ++text;
            length -= 2;
        } else {
            break;
        }
    }
    *start = text;
    return length;
}

// Releases the key and nothing else: printable text, its type, the adapter index and the prefix
// flags stay. SncPExportGSSName depends on that, as it still needs the text for error records and
// the flags for the new printable form. A caller that wants an empty name assigns a fresh
// SNC_XPNAME afterwards.
SNC_XPNAME* SncPFreeXPName(SNC_XPNAME* name) {
    if (name == nullptr) return name;
    if (name->aclkey != nullptr && name->aclkey_len != 0) std::free(name->aclkey);
    name->aclkey = nullptr;
    name->aclkey_len = 0;
    name->aclkey_offset = 0;
    name->aclkey_nt = 0;
    return name;
}

// Stores one of the two forms and leaves the other's contents alone, except that both set the
// adapter index. Type 3 builds the ACL key, the other types the printable text. For those, bytes
// must not point into name->printable, which is cleared before the copy.
int SncPSetName(int type, int slot, const void* bytes, size_t length, SNC_XPNAME* name) {
    if (type == 3) {
        const SNC_ADAPTER* a = Adapter(slot);
        if (a == nullptr) return SNCERR_INTERNAL;
        // A key that cannot be stored leaves none: never the previous one.
        SncPFreeXPName(name);
        if (length == 0)
            SncPDevTraceErr(kNamesModule, __LINE__, "%.32s(): setting an empty name? expect trouble!",
                            "SncPSetName");
        // The longest exported name accepted is 1021 bytes: 1021 + 2 is 1023, still below 1024.
        // The old key is already gone when this refuses.
        if (length + 2 >= kMaxAclKey) return SNCERR_NAME_TOO_LONG;
        // Room for two id bytes, the exported name and a closing zero that aclkey_len does not
        // count. SncPFreeXPName gives the block to std::free, so the allocator must return memory
        // that std::free accepts.
        auto* key = static_cast<unsigned char*>(SncPXAlloc(length + 3, false));
        if (key == nullptr) return SNCERR_NO_RESOURCE;
        // The mechanism id goes in with its high byte first, the order SncPImportAclKey reads: id
        // 3 becomes the bytes 0 and 3.
        key[0] = uint8_t(uint32_t(a->mech_id) >> 8);
        key[1] = uint8_t(a->mech_id);
        if (length > 0) std::memcpy(key + 2, bytes, length);
        key[length + 2] = 0;
        name->aclkey = key;
        name->aclkey_offset = 2;
        name->aclkey_len = uint16_t(length + 2);
        name->aclkey_nt = 3;
        name->adapter_idx = uint16_t(slot);
        return 0;
    }
    // Type 0 arrives here when SncPImportPrName found no type for the letter, so that case also
    // ends as an invalid name type.
    if (type < 1 || type > 9 || type == 5) return SNCERR_INVALID_NAMETYPE;
    char prefix[16];
    PrefixOf(name, slot, prefix, sizeof prefix);
    size_t prefix_len = std::strlen(prefix);
    // Counts the letter, the prefix, the name and the terminator: "p:CN=ALICE" gives 1 + 8 + 2 =
    // 11, which must be below the array's size. Checked before the array is cleared, so a name
    // that is too long leaves the former text in place.
    if (prefix_len + length + 2 >= sizeof name->printable) return SNCERR_NAME_TOO_LONG;
    std::memset(name->printable, 0, sizeof name->printable);
    name->printable[0] = snc_nametype_prefix[type];
    std::memcpy(name->printable + 1, prefix, prefix_len);
    if (length > 0) std::memcpy(name->printable + 1 + prefix_len, bytes, length);
    // Position of the name proper behind letter and prefix: 2 in "p:CN=ALICE", 7 in
    // "p/krb5:alice". SncPGetName starts reading there.
    name->printable_offset = uint16_t(prefix_len + 1);
    name->printable_nt = uint32_t(type);
    name->adapter_idx = uint16_t(slot);
    return 0;
}

// Splits the text into type letter, optional mechanism prefix and name, then has SncPSetName store
// it. The target is overwritten at once without releasing anything, so it must not own a key and
// text must not lie inside it.
int SncPImportPrName(SNC_HDL_DESC* desc, const char* caller, const char* text, size_t length,
                     SNC_XPNAME* name) {
    *name = SNC_XPNAME{};
    const char* input = text != nullptr ? text : "";
    const char* p = nullptr;
    size_t n = SncPStripQuotesTrBlanks(input, length != 0 ? length : std::strlen(input), &p);
    // Without a prefix in the text the name belongs to the session's adapter. A missing session or
    // an index past the loaded adapters means slot 0.
    int slot = desc != nullptr && desc->idx < uint32_t(snc_ads_count) ? int(desc->idx) : 0;
    int rc = 0;
    size_t at = 2;  // start of the name proper
    int type = 0;
    // Needs a letter and a separator. The slash form needs a third character too, so that the
    // search for the colon below has at least one byte to look at.
    if (n < 2 || (p[1] != ':' && p[1] != '/') || (p[1] == '/' && n < 3)) {
        rc = SNCERR_BAD_NT_PREFIX;
    } else if (p[1] == '/') {
        const char* colon = static_cast<const char*>(std::memchr(p + 2, ':', n - 2));
        if (colon == nullptr) {
            rc = SNCERR_BAD_MECH_PREFIX;
        } else {
            size_t prefix_len = size_t(colon - (p + 2));
            // In "p/krb5:alice" the colon is at 6, so the prefix has 4 characters and the name
            // starts at 7. In "p/:alice" the prefix is empty: the default slot stays and the name
            // is stored as "p:alice".
            at = size_t(colon - p) + 1;
            if (prefix_len > 0) {
                int found = -1;
                for (int i = 0; i < SNC_MAX_ADAPTERS && snc_ads[i] != nullptr && found < 0; ++i) {
                    // Comparing the lengths first demands a whole match and keeps memcmp inside
                    // both strings; a mere beginning of an adapter's prefix does not select it.
                    if (std::strlen(snc_ads[i]->prefix) == prefix_len &&
                        std::memcmp(snc_ads[i]->prefix, p + 2, prefix_len) == 0)
                        found = i;
                }
                // Tried only when no adapter carries this word as its own prefix. It then stands
                // for the first adapter with mechanism id 3, and the flag keeps the user's
                // spelling for PrefixOf.
                if (found < 0 && prefix_len == 6 && std::memcmp(p + 2, kKelmorPrefix, 6) == 0) {
                    for (int i = 0; i < SNC_MAX_ADAPTERS && snc_ads[i] != nullptr && found < 0; ++i)
                        if (snc_ads[i]->mech_id == 3) found = i;
                    name->kelmor_prefixed = found >= 0;
                }
                if (found < 0) {
                    rc = SNCERR_UNKNOWN_MECH;
                } else {
                    slot = found;
                    name->mech_prefixed = 1;
                }
            }
            if (rc == 0 && at >= n) rc = SNCERR_INVALID_NAME;
        }
    }
    if (rc == 0) {
        const SNC_ADAPTER* a = Adapter(slot);
        for (int t = 1; t <= 9 && type == 0; ++t) {
            // A letter counts only if the chosen adapter has an OID for that type, so the same
            // text can be valid for one mechanism and refused for another. This is why the slot
            // has to be settled first.
            if (t == 5 || snc_nametype_prefix[t] == 0 || snc_nametype_prefix[t] != p[0]) continue;
            // Type 1 is the library's default name type, which has no OID.
            if (t == 1 || (a != nullptr && a->nt_oids[t] != nullptr)) type = t;
        }
        // The prefix flags must be set by now, because SncPSetName rebuilds the prefix from them
        // rather than copying it from the input.
        rc = SncPSetName(type, slot, p + at, n - at, name);
        if (rc != 0) {
            name->mech_prefixed = 0;
            name->kelmor_prefixed = 0;
        }
    }
    // Parsing and storing errors meet here and give one error record, which shows the input as it
    // was passed in, before blanks and quotes were taken off.
    if (rc != 0) {
        SncPErrFunc(desc, Adapter(slot), rc, caller, nullptr, 0, 0, "SncPImportPrName() parsing error",
                    "name", input, length, kNamesModule, __LINE__, SNC_ERR_TRACE | SNC_ERR_TEXT);
    }
    return rc;
}

// Finds the adapter by the id in the first two bytes; 0 and 3 give id 3. These bytes are cut off
// before storing, since SncPSetName writes them again from the adapter, and would otherwise double
// them.
int SncPImportAclKey(SNC_HDL_DESC*, SNC_XPNAME* name, const unsigned char* key, size_t length) {
    if (key == nullptr || length < 2) return SNCERR_INVALID_NAME;
    int mech = key[0] << 8 | key[1];
    for (int i = 0; i < SNC_MAX_ADAPTERS && snc_ads[i] != nullptr; ++i)
        if (snc_ads[i]->mech_id == mech) return SncPSetName(3, i, key + 2, length - 2, name);
    return SNCERR_UNKNOWN_MECH;
}

// Describes a name for the GSS-API without copying: bytes points into name, which must stay
// unchanged while the result is in use. The key is preferred over the printable text when both
// exist.
int SncPGetName(SNC_XPNAME* name, const void** bytes, size_t* length, gss_OID* oid, int* type, int* slot) {
    *bytes = nullptr;
    *length = 0;
    *oid = nullptr;
    *type = 0;
    *slot = 0;
    // The empty name stops here, before its possibly undecided adapter index is judged below.
    if (!HasAclKey(name) && name->printable_nt == 0) return SNCERR_INTERNAL;
    if (name->adapter_idx >= snc_ads_count) {
        SncPDevTraceErr(kNamesModule, __LINE__, "SncPGetName(): Bug? invalid p_id->idx (%d)",
                        int(name->adapter_idx));
        // The repair is written into the name itself, so later calls use slot 0 without tracing
        // this again.
        name->adapter_idx = 0;
    }
    const SNC_ADAPTER* a = Adapter(name->adapter_idx);
    if (a == nullptr) return SNCERR_INTERNAL;
    *slot = name->adapter_idx;
    if (HasAclKey(name)) {
        *bytes = name->aclkey + 2;
        *length = name->aclkey_len - 2u;
        *type = 3;
    } else {
        // Offset and length are both held inside the array, so a damaged record cannot lead the
        // read past its end.
        size_t offset = name->printable_offset < sizeof name->printable ? name->printable_offset : 0;
        *bytes = name->printable + offset;
        *length = strnlen(name->printable + offset, sizeof name->printable - offset);
        *type = int(name->printable_nt);
    }
    *oid = *type >= 0 && *type <= 9 ? a->nt_oids[*type] : nullptr;
    return 0;
}

int SncPDisplayGSSName(SNC_HDL_DESC* desc, int slot, gss_name_t gname, SNC_XPNAME* name) {
    const SNC_ADAPTER* a = Adapter(slot);
    if (gname == nullptr || a == nullptr) {
        SncPDevTraceErr(kNamesModule, __LINE__, "%.32s(): Huh? Got a NULL name!", "SncPDisplayGSSName");
        return SNCERR_INTERNAL;
    }
    OM_uint32 minor = 0;
    gss_buffer_desc text{0, nullptr};
    gss_OID type_oid = nullptr;
    OM_uint32 major = SncICall<gss_display_name_f>(a, GSS_SLOT_DISPLAY_NAME, &minor, gname, &text, &type_oid);
    if (major != GSS_S_COMPLETE) {
        SncPErrFunc(desc, a, SNCERR_GSSAPI, "SncPDisplayGSSName", "gss_display_name", major, minor,
                    "Conversion to printable name failed", "name", name->printable, 0, kNamesModule, __LINE__,
                    SNC_ERR_TRACE | SNC_ERR_TEXT | SNC_ERR_THREAD);
        return SNCERR_GSSAPI;
    }
    int rc = 0;
    const char* value = static_cast<const char*>(text.value);
    // The library's buffer has a length and need not be terminated, so the trace lines below print
    // it with an explicit limit.
    int shown = int(text.length < 260 ? text.length : 260);
    if (text.length == 0 || value == nullptr) {
        SncPDevTraceErr(kNamesModule, __LINE__, "%.32s(): Huh? no printable name!", "SncPDisplayGSSName");
        rc = SNCERR_STRANGE_GSSAPI;
    } else if (type_oid == nullptr) {
        SncPDevTraceErr(kNamesModule, __LINE__, "%.32s(): Huh? no nametype OID for '%.*s'!",
                        "SncPDisplayGSSName", shown, value);
        rc = SNCERR_STRANGE_GSSAPI;
    } else {
        int type = 0;
        // Types 1, 3 and 5 are left out: 1 has no OID to compare, 3 is the key form and 5 is
        // refused by SncPSetName. The first type whose OID matches wins.
        for (int t : {2, 4, 6, 7, 8, 9})
            if (type == 0 && SncPCompareOID(type_oid, a->nt_oids[t])) type = t;
        if (type == 0) {
            SncPDevTraceErr(kNamesModule, __LINE__, "%.32s(): Huh? Unregcognized nametype OID for '%.*s'!",
                            "SncPDisplayGSSName", shown, value);
            rc = SNCERR_STRANGE_GSSAPI;
        } else {
            // Replaces the printable form only; the key that SncPExportGSSName has just stored in
            // the same name survives. The prefix flags already in name decide how the text begins.
            rc = SncPSetName(type, slot, value, text.length, name);
        }
    }
    // Released only now, because value points into this buffer and both the trace lines and
    // SncPSetName read from it.
    SncPReleaseBuffer(a, "SncPDisplayGSSName", __LINE__, &text);
    return rc;
}

// Fills name from a GSS-API name: the key by exporting it and, if display is set, the printable
// text. With canonicalize the handle in *gname is exchanged for the canonical one. Either way the
// caller releases *gname afterwards, and the exchanged original is released here.
int SncPExportGSSName(SNC_HDL_DESC* desc, int slot, gss_name_t* gname, SNC_XPNAME* name, bool canonicalize,
                      bool display) {
    const SNC_ADAPTER* a = Adapter(slot);
    if (a == nullptr || gname == nullptr) return SNCERR_INTERNAL;
    SncPFreeXPName(name);
    OM_uint32 minor = 0;
    OM_uint32 major = 0;
    gss_name_t replaced = nullptr;
    // Names the library call that failed and serves as the failure flag: once set, the export is
    // skipped and one error record is written for either call.
    const char* call = nullptr;
    if (canonicalize) {
        gss_name_t canonical = nullptr;
        major = SncICall<gss_canonicalize_name_f>(a, GSS_SLOT_CANONICALIZE_NAME, &minor, *gname, a->mech_oid,
                                                  &canonical);
        if (major != GSS_S_COMPLETE) {
            SncPReleaseName(a, "SncPExportGSSName", __LINE__, &canonical);
            call = "gss_canonicalize_name";
        } else {
            replaced = *gname;
            *gname = canonical;
        }
    }
    int rc = 0;
    if (call == nullptr) {
        gss_buffer_desc exported{0, nullptr};
        major = SncICall<gss_export_name_f>(a, GSS_SLOT_EXPORT_NAME, &minor, *gname, &exported);
        if (major != GSS_S_COMPLETE) {
            call = "gss_export_name";
        } else {
            rc = SncPSetName(3, slot, exported.value, exported.length, name);
            // When this fails, the key stored just before remains in name, so the caller has to
            // release it along with the error.
            if (rc == 0 && display) rc = SncPDisplayGSSName(desc, slot, *gname, name);
        }
        SncPReleaseBuffer(a, "SncPExportGSSName", __LINE__, &exported);
    }
    if (call != nullptr) {
        SncPErrFunc(desc, a, SNCERR_GSSAPI, "SncPExportGSSName", call, major, minor, nullptr, "name",
                    name->printable, 0, kNamesModule, __LINE__,
                    SNC_ERR_TRACE | SNC_ERR_TEXT | SNC_ERR_THREAD);
        rc = SNCERR_GSSAPI;
    }
    SncPReleaseName(a, "SncPExportGSSName", __LINE__, &replaced);
    return rc;
}

// Turns text or key into a complete name with both forms, by importing it, passing it through the
// GSS-API library and exporting it again. The target changes only on success or for an empty
// input, which makes it blank and returns 0.
int SncPSetNewName(SNC_HDL_DESC* desc, SNC_XPNAME* target, const void* text, size_t length, bool key) {
    const auto* bytes = static_cast<const unsigned char*>(text);
    if (length == 0 && (bytes == nullptr || bytes[0] == 0)) {
        SncPFreeXPName(target);
        *target = SNC_XPNAME{};
        // With a single adapter the choice is clear, so the blank name gets slot 0; with several
        // it stays undecided.
        target->adapter_idx = snc_ads_count == 1 ? 0 : SNC_IDX_UNDECIDED;
        return 0;
    }
    if (length == 0) length = std::strlen(static_cast<const char*>(text));
    bool is_key = key || (length > 2 && bytes[0] == 4 && bytes[1] == 1);
    SNC_XPNAME temp{};
    int rc = is_key ? SncPImportAclKey(desc, &temp, bytes, length)
                    : SncPImportPrName(desc, "SncPSetNewName", static_cast<const char*>(text), length, &temp);
    gss_name_t gname = nullptr;
    int slot = 0;
    if (rc == 0) rc = SncPGSSImportName(desc, &temp, &gname, &slot);
    if (rc == 0) rc = SncPExportGSSName(desc, slot, &gname, &temp, gname == nullptr, true);
    // Runs after failures as well: the steps above are skipped once rc is set, but a handle
    // imported before the failing step must still be given back.
    SncPReleaseName(Adapter(slot), "SncPSetNewName", __LINE__, &gname);
    if (rc != 0) {
        SncPFreeXPName(&temp);
        return rc;
    }
    // The target's old key is freed first, then temp's block passes to it with the struct copy.
    // Freeing temp after this would leave the target with a dead pointer.
    SncPFreeXPName(target);
    *target = temp;
    return 0;
}

// Fills name with the owner of the acquired credentials, replacing both key and printable text.
// The lifetime is not written when acquiring fails, so a caller sets its own starting value, as
// SncGetIdentity does.
int SncPNameFromCred(SNC_HDL_DESC* desc, SNC_XPNAME* name, int usage, OM_uint32* lifetime) {
    gss_cred_id_t cred = nullptr;
    OM_uint32 remaining = 0;
    int rc = SncPAcquireCred(desc, name, usage, false, &cred, nullptr);
    if (rc != 0) return rc;
    if (name->adapter_idx >= snc_ads_count) {
        SncPDevTraceErr(kNamesModule, __LINE__, "%s(): Uh-oh -- p_id->idx(%d) > snc_ads_count(%d) !?\n",
                        "SncPNameFromCred", int(name->adapter_idx), snc_ads_count);
        return SNCERR_INTERNAL;
    }
    int slot = name->adapter_idx;
    const SNC_ADAPTER* a = snc_ads[slot];
    bool had_name = name->printable_nt != 0;
    gss_name_t gname = nullptr;
    OM_uint32 minor = 0;
    OM_uint32 major = SncICall<gss_inquire_cred_f>(a, GSS_SLOT_INQUIRE_CRED, &minor, cred, &gname, &remaining,
                                                   nullptr, nullptr);
    // Expired credentials still name their owner; any other bit beside the
    // expiry means the call's outputs cannot be trusted.
    if (major == GSS_S_COMPLETE || major == GSS_S_CREDENTIALS_EXPIRED) {
        // Canonicalizing comes first because gss_export_name accepts only names bound to one
        // mechanism. The canonical handle then replaces gname and is the one released below.
        rc = SncPExportGSSName(desc, slot, &gname, name, true, true);
    } else {
        char message[96];
        std::snprintf(message, sizeof message, "Could't inquire %.16s%.16scredentials%.8s\n",
                      had_name ? "" : "DEFAULT ", usage == GSS_C_ACCEPT ? "ACCEPTING " : "INITIATING ",
                      had_name ? " for" : "");
        SncPErrFunc(desc, a, SNCERR_GSSAPI, "SncPNameFromCred", "gss_inquire_cred", major, minor, message,
                    "name", had_name ? name->printable : nullptr, 0, kNamesModule, __LINE__,
                    SNC_ERR_TRACE | SNC_ERR_TEXT | SNC_ERR_THREAD);
        rc = SNCERR_GSSAPI;
    }
    SncPReleaseName(a, "SncPNameFromCred", __LINE__, &gname);
    SncPReleaseCred(a, "SncPNameFromCred", __LINE__, &cred);
    // Written even when the export or the inquiry failed, so the lifetime means something only
    // together with a return code of 0.
    if (lifetime != nullptr) *lifetime = remaining;
    return rc;
}

// Copies the struct, then gives dst a key block of its own. A key that dst held before is not
// released, so dst must be empty or freed by the caller first.
int SncPCopyID(SNC_XPNAME* dst, const SNC_XPNAME* src) {
    *dst = *src;
    if (!HasAclKey(src)) return 0;
    auto* key = static_cast<unsigned char*>(SncPXAlloc(size_t(src->aclkey_len) + 1, false));
    if (key == nullptr) {
        // At this point dst still shares src's block from the struct copy. The pointer is dropped
        // so that the same block is not freed twice; the printable part stays copied.
        dst->aclkey = nullptr;
        dst->aclkey_len = 0;
        dst->aclkey_offset = 0;
        dst->aclkey_nt = 0;
        return SNCERR_NO_RESOURCE;
    }
    std::memcpy(key, src->aclkey, src->aclkey_len);
    key[src->aclkey_len] = 0;
    dst->aclkey = key;
    return 0;
}

// Compares the keys alone, so two spellings of one name can be equal. The id bytes take part,
// which makes the same exported name under two mechanisms different. A return of 0 only says the
// comparison was possible; the answer is in equal, which is false on errors. Lengths are compared
// first, so memcmp stays inside both blocks.
int SncPCompareXPName(const SNC_XPNAME* a, const SNC_XPNAME* b, bool* equal) {
    *equal = false;
    if (!HasAclKey(a) || !HasAclKey(b)) {
        SncPDevTraceErr(kNamesModule, __LINE__, "%.32s(): Bug?! defect xp_name", "SncPCompareXPName");
        return SNCERR_INTERNAL;
    }
    if (a->aclkey_nt != 3 || b->aclkey_nt != 3) {
        SncPDevTraceErr(kNamesModule, __LINE__, "%.32s(): Bug?! incomparable names!", "SncPCompareXPName");
        return SNCERR_INTERNAL;
    }
    *equal = a->aclkey_len == b->aclkey_len && std::memcmp(a->aclkey, b->aclkey, a->aclkey_len) == 0;
    return 0;
}
