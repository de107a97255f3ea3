// Credentials, names and contexts of the GSS-API library, through the
// adapter a descriptor or name belongs to.
#include <cstdio>
#include <cstring>

#include "process/dptrc.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

namespace {

constexpr char kGssObjectsModule[] = "krn/snc/sncxxgs";

// A name counts as given when it has a key of non-zero length or a printable text. Without either,
// the functions below ask for the adapter's default identity.
bool HasName(const SNC_XPNAME* name) {
    return (name->aclkey != nullptr && name->aclkey_len > 0) || name->printable_nt != 0;
}

// Falls back to adapter 0 for an index outside the table: with two adapters, 1 stays 1 and 5
// becomes 0.
int ValidIndex(uint32_t idx) { return idx < uint32_t(snc_ads_count) ? int(idx) : 0; }

// A release that failed: recorded as -37 with the handle's address, traced,
// never returned.
void ReportCleanup(const SNC_ADAPTER* adapter, const char* caller, int line, const char* call,
                   OM_uint32 major, OM_uint32 minor, const char* message, const char* type,
                   const void* handle) {
    char text[32];
    // With a usual 64-bit address the text needs 23 characters and its terminator, so 32 bytes
    // hold it.
    std::snprintf(text, sizeof text, "ptr: %p", handle);
    SncPErrFunc(nullptr, adapter, SNCERR_PLAUSI, caller, call, major, minor, message, type, text, 0,
                "sncxx*.c", line, SNC_ERR_TRACE | SNC_ERR_TEXT);
}

}  // namespace

// Does nothing for a null pointer or an empty handle and leaves the handle null otherwise, so a
// second call on the same variable has no effect. caller and line name the place that asked for
// the release, because a failure shows up only in the report.
void SncPReleaseName(const SNC_ADAPTER* adapter, const char* caller, int line, gss_name_t* name) {
    if (name == nullptr || *name == nullptr) return;
    if (adapter == nullptr) {
        SncPDevTraceErr(kGssObjectsModule, __LINE__, "%.32s(): Huh -- pads==NULL ?? (%.32s)",
                        "SncPReleaseName", caller);
        *name = nullptr;
        return;
    }
    OM_uint32 minor = 0;
    // The library gets the address of the handle and may clear it, so the value is kept for the
    // report.
    gss_name_t value = *name;
    OM_uint32 major = SncICall<gss_release_name_f>(adapter, GSS_SLOT_RELEASE_NAME, &minor, name);
    if (major != GSS_S_COMPLETE)
        ReportCleanup(adapter, caller, line, "gss_release_name", major, minor,
                      "Cleanup: trying to release GSSAPI internal name", "gss_name_t", value);
    *name = nullptr;
}

void SncPReleaseCred(const SNC_ADAPTER* adapter, const char* caller, int line, gss_cred_id_t* cred) {
    // With no adapter there is no library to call, and the handle keeps its value; the name and
    // context versions clear theirs in that case.
    if (cred == nullptr || *cred == nullptr || adapter == nullptr) return;
    OM_uint32 minor = 0;
    gss_cred_id_t value = *cred;
    OM_uint32 major = SncICall<gss_release_cred_f>(adapter, GSS_SLOT_RELEASE_CRED, &minor, cred);
    if (major != GSS_S_COMPLETE)
        ReportCleanup(adapter, caller, line, "gss_release_cred", major, minor,
                      "Cleanup: trying to release credentials failed", "gss_cred_id_t", value);
    *cred = nullptr;
}

// quiet only chooses how a failure is reported: one trace line instead of a recorded error.
// Whatever the outcome, and also without an adapter, the context handle ends up null and must not
// be used again.
void SncPDeleteContext(const SNC_ADAPTER* adapter, const char* caller, int line, bool quiet,
                       gss_ctx_id_t* ctx) {
    if (ctx == nullptr || *ctx == nullptr) return;
    if (adapter != nullptr) {
        OM_uint32 minor = 0;
        gss_ctx_id_t value = *ctx;
        // The null last argument asks for no output token, so there is nothing to send to the
        // peer.
        OM_uint32 major =
            SncICall<gss_delete_sec_context_f>(adapter, GSS_SLOT_DELETE_SEC_CONTEXT, &minor, ctx, nullptr);
        if (major != GSS_S_COMPLETE) {
            if (quiet) {
                SncPDevTraceErr(
                    kGssObjectsModule, __LINE__,
                    "%.32s(): Huh? gss_delete_sec_context(ctx=%p) failed (maj_stat=0x%08x, min_stat=0x%08x)",
                    caller, static_cast<void*>(value), major, minor);
            } else {
                ReportCleanup(adapter, caller, line, "gss_delete_sec_context", major, minor,
                              "Cleanup: trying to delete security context failed", "gss_ctx_id_t", value);
            }
        }
    }
    *ctx = nullptr;
}

// Turns a name into a GSS handle and tells which adapter it belongs to. On success the caller owns
// the handle, and a null one stands for the default identity. If SncPGetName fails, the index is
// left unset and must not be read.
int SncPGSSImportName(SNC_HDL_DESC* desc, SNC_XPNAME* name, gss_name_t* gname, int* index) {
    *gname = nullptr;
    if (HasName(name)) {
        const void* bytes = nullptr;
        size_t length = 0;
        gss_OID type_oid = nullptr;
        int type = 0;
        int slot = 0;
        int rc = SncPGetName(name, &bytes, &length, &type_oid, &type, &slot);
        if (rc != 0) return rc;
        // The slot is stored in the name because SncPAcquireCred later picks the library from
        // there; a handle may only go back to the library that made it.
        name->adapter_idx = uint16_t(slot);
        const SNC_ADAPTER* adapter = snc_ads[slot];
        gss_buffer_desc input{length, const_cast<void*>(bytes)};
        OM_uint32 minor = 0;
        gss_name_t imported = nullptr;
        const char* call = "gss_import_name";
        OM_uint32 major =
            SncICall<gss_import_name_f>(adapter, GSS_SLOT_IMPORT_NAME, &minor, &input, type_oid, &imported);
        // Type 3 is an exported name, which GSS-API already binds to one mechanism, so the import
        // is enough. Other types are converted to the adapter's mechanism, and the intermediate
        // handle is released whether or not that worked. major and minor still describe the failed
        // call afterwards, since the release keeps its own status.
        if (major == GSS_S_COMPLETE && type != 3) {
            call = "gss_canonicalize_name";
            major = SncICall<gss_canonicalize_name_f>(adapter, GSS_SLOT_CANONICALIZE_NAME, &minor, imported,
                                                      adapter->mech_oid, gname);
            SncPReleaseName(adapter, "SncPGSSImportName", __LINE__, &imported);
        } else {
            *gname = imported;
        }
        if (major != GSS_S_COMPLETE) {
            // An exported name is binary, so it is reported as bytes with a length and without
            // SNC_ERR_TEXT; other types are reported by their printable text.
            bool exported = type == 3;
            SncPErrFunc(
                desc, adapter, SNCERR_GSSAPI, "SncPGSSImportName", call, major, minor,
                "Import of a name failed", "name",
                exported ? static_cast<const void*>(bytes) : name->printable, exported ? length : 0,
                kGssObjectsModule, __LINE__,
                exported ? SNC_ERR_TRACE | SNC_ERR_THREAD : SNC_ERR_TRACE | SNC_ERR_TEXT | SNC_ERR_THREAD);
            SncPReleaseName(adapter, "SncPGSSImportName", __LINE__, gname);
            *index = name->adapter_idx;
            return SNCERR_GSSAPI;
        }
    } else {
        // Nothing is imported here; the name just takes over the descriptor's adapter, or adapter
        // 0 when there is no descriptor.
        name->adapter_idx = uint16_t(desc != nullptr ? ValidIndex(desc->idx) : 0);
    }
    *index = name->adapter_idx;
    return 0;
}

// Imports the name, brings name and descriptor to the same adapter, then acquires credentials for
// that adapter's mechanism. On success the caller owns the credential. The lifetime pointer is
// optional and stays unwritten on the early returns before the acquire call.
int SncPAcquireCred(SNC_HDL_DESC* desc, SNC_XPNAME* name, int usage, bool quiet, gss_cred_id_t* cred,
                    OM_uint32* lifetime) {
    *cred = nullptr;
    gss_name_t gname = nullptr;
    int index = 0;
    int rc = SncPGSSImportName(desc, name, &gname, &index);
    if (rc != 0) return rc;
    if (uint32_t(index) != desc->idx) {
        if (HasName(name)) {
            SncPDevTraceErr(
                kGssObjectsModule, __LINE__,
                "%.32s(): Huh--Bug? p_id->idx(%d)!= p_snc_hdl->idx(%d)\n\tsecurity context establishment "
                "might fail",
                "SncPAcquireCred", index, int(desc->idx));
            // An existing context was made under the descriptor's current adapter, so the index
            // cannot change under it. Without one, the descriptor follows the name.
            if (desc->ctx != nullptr) {
                SncPReleaseName(snc_ads[index], "SncPAcquireCred", __LINE__, &gname);
                return SNCERR_INTERNAL;
            }
            desc->idx = uint32_t(index);
        } else {
            // Without a name the indexes differ only if the descriptor's is out of range: with two
            // adapters, 5 was imported as 0, and the check below resets the descriptor to 0 too.
            name->adapter_idx = uint16_t(ValidIndex(desc->idx));
        }
    }
    if (name->adapter_idx >= snc_ads_count) name->adapter_idx = 0;
    if (desc->idx >= uint32_t(snc_ads_count)) desc->idx = 0;
    const SNC_ADAPTER* adapter = snc_ads[name->adapter_idx];
    desc->mech_id = uint32_t(adapter->mech_id);

    // A set of one limits the request to this adapter's mechanism; a null gname asks for the
    // default credentials.
    gss_OID_set_desc mechs{1, adapter->mech_oid};
    OM_uint32 minor = 0;
    OM_uint32 time = 0;
    OM_uint32 major = SncICall<gss_acquire_cred_f>(adapter, GSS_SLOT_ACQUIRE_CRED, &minor, gname,
                                                   GSS_C_INDEFINITE, &mechs, usage, cred, nullptr, &time);
    if (major != GSS_S_COMPLETE) {
        time = 0;
        // Only a plain "none" or "expired" is quiet; a calling error beside
        // it is a fault worth its trace.
        if (quiet && lifetime != nullptr && (major == GSS_S_CREDENTIALS_EXPIRED || major == GSS_S_NO_CRED)) {
            rc = 0;
        } else {
            bool named = name->printable_nt != 0;
            char message[96];
            std::snprintf(message, sizeof message, "Could't acquire %.16s%.16scredentials%.8s\n",
                          HasName(name) ? "" : "DEFAULT ",
                          usage == GSS_C_ACCEPT ? "ACCEPTING " : "INITIATING ", HasName(name) ? " for" : "");
            SncPErrFunc(desc, adapter, SNCERR_GSSAPI, "SncPAcquireCred", "gss_acquire_cred", major, minor,
                        message, "name", named ? name->printable : nullptr, 0, kGssObjectsModule, __LINE__,
                        quiet ? SNC_ERR_TRACE | SNC_ERR_TEXT : SNC_ERR_TRACE | SNC_ERR_TEXT | SNC_ERR_THREAD);
            rc = SNCERR_GSSAPI;
        }
        SncPReleaseCred(adapter, "SncPAcquireCred", __LINE__, cred);
    }
    if (lifetime != nullptr) *lifetime = time;
    SncPReleaseName(adapter, "SncPAcquireCred", __LINE__, &gname);
    return rc;
}

// The answer is in the lifetime, not in the return value, which is 0 on each path; lifetime 0
// means no usable credentials.
int SncPCheckCred(SNC_HDL_DESC* desc, int usage, OM_uint32* lifetime) {
    *lifetime = 0;
    if (desc->idx >= uint32_t(snc_ads_count)) {
        SncPDevTraceErr(kGssObjectsModule, __LINE__, "%s(): snc_hdl->idx(%d) > snc_ads_count(%d) !?",
                        "SncPCheckCred", int(desc->idx), snc_ads_count);
        return 0;
    }
    gss_cred_id_t cred = nullptr;
    if (SncPAcquireCred(desc, &desc->me, usage, true, &cred, lifetime) != 0)
        *lifetime = 0;
    else if (cred != nullptr && SncTraced(3))
        SncPDevTrace(3, "%.32s(): Credentials available, lifetime = %.64s\n", "SncPCheckCred",
                     SncPCredLifetime(*lifetime));
    // The adapter is looked up after the acquire, because that call may have changed desc->idx.
    SncPReleaseCred(SncIAdapterOf(desc), "SncPCheckCred", __LINE__, &cred);
    return 0;
}
