// Loading a GSS-API library into an adapter: its entry points into the
// function table, and the adapter that describes its mechanism.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process/dptrc.h"
#include "process/errinfo.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

namespace {

constexpr char kGssLoaderModule[] = "krn/snc/sncxxdl";
constexpr char kSharedLibrary[] = "ELF shared library";

// Entry-point kinds of the name tables.
enum : int {
    // Apart from this zero the kinds are bits that SncIResolveFunctions collects in its mask for
    // entry points it did not find. A missing optional function therefore leaves no trace in the
    // mask.
    KIND_OPTIONAL = 0,
    KIND_REQUIRED = 1,
    // Exporting and importing a context; these count as required only when the caller of
    // SncPDLInit asks for them.
    KIND_TRANSFER = 2,
    KIND_ADAPTER = 4,
    // A library without these is not refused at once: SncPDLInit then tries the version 1 names.
    KIND_V2_PROTECTION = 16,
};

struct SNC_DL_CALL {
    const char* name;
    int slot;
    int kind;
    // Handed unchanged to SncPDlLoadFunc; null in every row here.
    void* flags;
};

// This single name decides what was loaded: a library that exports it brings its own adapter
// description, any other is matched against the built-in ones.
const SNC_DL_CALL snc_dl_calls[] = {
    {"vunsnc_init_adapter", GSS_SLOT_ADAPTER_INIT, KIND_ADAPTER, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Names stand without their prefix, which SncIResolveFunctions puts in front: "gss_" for a plain
// library, "vungss_" for an external adapter. A null name ends the table.
const SNC_DL_CALL gss_dl_calls[] = {
    {"acquire_cred", 1, KIND_REQUIRED, nullptr},
    {"release_cred", 2, KIND_REQUIRED, nullptr},
    {"init_sec_context", 3, KIND_REQUIRED, nullptr},
    {"accept_sec_context", 4, KIND_REQUIRED, nullptr},
    {"process_context_token", 5, KIND_OPTIONAL, nullptr},
    {"delete_sec_context", 6, KIND_REQUIRED, nullptr},
    {"context_time", 7, KIND_REQUIRED, nullptr},
    {"get_mic", 8, KIND_V2_PROTECTION, nullptr},
    {"verify_mic", 9, KIND_V2_PROTECTION, nullptr},
    {"wrap", 10, KIND_V2_PROTECTION, nullptr},
    {"unwrap", 11, KIND_V2_PROTECTION, nullptr},
    {"display_status", 12, KIND_REQUIRED, nullptr},
    {"indicate_mechs", 13, KIND_REQUIRED, nullptr},
    {"compare_name", 14, KIND_REQUIRED, nullptr},
    {"display_name", 15, KIND_REQUIRED, nullptr},
    {"import_name", 16, KIND_REQUIRED, nullptr},
    {"release_name", 17, KIND_REQUIRED, nullptr},
    {"release_buffer", 18, KIND_REQUIRED, nullptr},
    {"release_oid_set", 19, KIND_REQUIRED, nullptr},
    {"inquire_cred", 20, KIND_REQUIRED, nullptr},
    {"inquire_cred_by_mech", 21, KIND_OPTIONAL, nullptr},
    {"inquire_context", 22, KIND_REQUIRED, nullptr},
    {"wrap_size_limit", 23, KIND_OPTIONAL, nullptr},
    {"export_sec_context", 24, KIND_TRANSFER, nullptr},
    {"import_sec_context", 25, KIND_TRANSFER, nullptr},
    {"inquire_names_for_mech", 26, KIND_OPTIONAL, nullptr},
    {"inquire_mechs_for_name", 27, KIND_OPTIONAL, nullptr},
    {"canonicalize_name", 28, KIND_REQUIRED, nullptr},
    {"export_name", 29, KIND_REQUIRED, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Version 1 names for the four protection calls, resolved into the same slots as their successors.
// They are required because this table is tried only after the newer names were missing.
const SNC_DL_CALL gssv1_dl_calls[] = {
    {"seal", GSS_SLOT_WRAP, KIND_REQUIRED, nullptr},
    {"unseal", GSS_SLOT_UNWRAP, KIND_REQUIRED, nullptr},
    {"sign", GSS_SLOT_GET_MIC, KIND_REQUIRED, nullptr},
    {"verify", GSS_SLOT_VERIFY_MIC, KIND_REQUIRED, nullptr},
    {nullptr, 0, 0, nullptr},
};

// ---- OIDs (DER contents octets)
unsigned char krb5_old_bytes[] = {0x2B, 0x05, 0x01, 0x05, 0x02};                      // 1.3.5.1.5.2
unsigned char krb5_bytes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};  // 1.2.840.113554.1.2.2
unsigned char kelmor_bytes[] = {0x2B, 0x24, 0x03, 0x01, 0x25, 0x01};                  // 1.3.36.3.1.37.1
unsigned char ntlm_bytes[] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                              0x83, 0xBE, 0x30, 0x01, 0x01};  // 1.3.6.1.4.1.57136.1.1
unsigned char krb5_principal_bytes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x01};
unsigned char kelmor_nt_bytes[] = {0x2B, 0x24, 0x03, 0x01, 0x26, 0x01};  // 1.3.36.3.1.38.1
unsigned char ntlm_nt_bytes[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x83,
                                 0xBE, 0x30, 0x02, 0x01, 0x01};  // 1.3.6.1.4.1.57136.2.1.1
unsigned char user_name_bytes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x01, 0x01};
unsigned char exported_name_bytes[] = {0x2B, 0x06, 0x01, 0x05, 0x06, 0x04};
unsigned char host_service_bytes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x01, 0x04};

// The length is taken from the array, so the arrays must hold exactly the contents octets, without
// tag, length or a closing null.
gss_OID_desc krb5_old_oid{sizeof krb5_old_bytes, krb5_old_bytes};
gss_OID_desc krb5_oid{sizeof krb5_bytes, krb5_bytes};
gss_OID_desc kelmor_oid{sizeof kelmor_bytes, kelmor_bytes};
gss_OID_desc ntlm_oid{sizeof ntlm_bytes, ntlm_bytes};
gss_OID_desc krb5_principal_oid{sizeof krb5_principal_bytes, krb5_principal_bytes};
gss_OID_desc kelmor_nt_oid{sizeof kelmor_nt_bytes, kelmor_nt_bytes};
gss_OID_desc ntlm_nt_oid{sizeof ntlm_nt_bytes, ntlm_nt_bytes};
gss_OID_desc user_name_oid{sizeof user_name_bytes, user_name_bytes};
gss_OID_desc exported_name_oid{sizeof exported_name_bytes, exported_name_bytes};
gss_OID_desc host_service_oid{sizeof host_service_bytes, host_service_bytes};

// SncPCompareOID looks at the length first, so an octet lost from these arrays would make the OID
// match nothing; this stops the build instead.
static_assert(sizeof ntlm_bytes == 10 && sizeof ntlm_nt_bytes == 11);

// Fills in the description that an external adapter would supply itself. Like its siblings it
// returns nonzero for a null adapter or a header below 24 bytes, which SncPDLInit treats as a
// failed load.
int snc_krb5_init_adapter(SNC_ADAPTER* a, uint32_t size, int) {
    if (a == nullptr || size < 24) return 1;
    a->interface_rev = 1;
    a->variant = 0;
    a->ident_text = "Internal SNC-Adapter (Rev 1.0) to Kerberos 5/GSS-API v2";
    a->mech_id = 2;
    // SncPDLInit derives the highest protection level from these two; with both set it becomes 3.
    a->has_integ = a->has_conf = 1;
    a->opt_flag = 1;
    a->exportable = 1;
    a->wrap_overhead = 100;
    a->nametypes[0] = a->nametypes[1] = &krb5_principal_oid;
    a->short_name = "krb5";
    a->mutual_auth = a->replay_detect = 1;
    return 0;
}

// The identification names what the loaded library turns out to be.
int snc_kelmor_init_adapter(SNC_ADAPTER* a, uint32_t size, int index) {
    if (a == nullptr || size < 24) return 1;
    a->interface_rev = 1;
    a->variant = 1;
    a->ident_text = "Internal SNC-Adapter (Rev 1.1) to VUN Single Sign-On GSS-API v2";
    a->mech_id = 3;
    a->has_integ = a->has_conf = 1;
    a->opt_flag = 0;
    a->exportable = 1;
    a->wrap_overhead = 100;
    a->nametypes[0] = a->nametypes[1] = &kelmor_nt_oid;
    a->short_name = "vunsso";
    a->mutual_auth = a->replay_detect = 1;

    DL_HANDLE handle = index >= 0 && index < SNC_MAX_ADAPTERS ? snc_dl_hdl[index] : -1;
    void* get_version = nullptr;
    void* module_init = nullptr;
    // A symbol that is not found is no error here, it just leads on to the next probe.
    if (handle != -1 && SncPDlLoadFunc(handle, "vuncr_get_version", nullptr, &get_version) == DL_OK) {
        a->ident_text = "Internal SNC-Adapter (Rev 1.1) to VUNCRYPTOLIB 5.x";
        a->crypto_lib_family = 1;
        if (size > 96) {
            const unsigned char* record = nullptr;
            reinterpret_cast<void (*)(const unsigned char**)>(get_version)(&record);
            if (record != nullptr) {
                int major = 0, minor = 0, record_size = 0;
                // The version record is read by byte offset: numbers at 0, 4 and 40, and a pointer
                // to the product version at 56. memcpy avoids any demand on alignment.
                std::memcpy(&major, record, sizeof major);
                std::memcpy(&minor, record + 4, sizeof minor);
                std::memcpy(&record_size, record + 40, sizeof record_size);
                // Version 8.3 takes this branch, 8.4 and 9.0 the next one, and anything below 8
                // keeps the text set above.
                if (major == 8 && minor < 4) {
                    a->ident_text = "Internal SNC-Adapter (Rev 1.1) to Quillet Login Library";
                    a->snc_check_supported = 1;
                } else if (major >= 8) {
                    a->ident_text = "Internal SNC-Adapter (Rev 1.1) to Farrowkit";
                    a->snc_check_supported = 1;
                }
                if (record_size > 56)
                    std::memcpy(&a->product_version, record + 56, sizeof a->product_version);
            }
        }
        // Asked for the trace only; the adapter does not change whether the function exists or
        // not.
        void* get_kelmdir = nullptr;
        if (SncPDlLoadFunc(handle, "vuncr_get_kelmdir", nullptr, &get_kelmdir) == DL_OK) {
            const char* source = nullptr;
            const char* directory = nullptr;
            reinterpret_cast<void (*)(const char**, const char**)>(get_kelmdir)(&source, &directory);
            if (SncTraced(1))
                SncPDevTrace(1, "  KELMDIR=\"%.128s\" (from %.128s)\n",
                             directory != nullptr ? directory : "?? Unset ??",
                             source != nullptr ? source : "<unknown>");
        }
    } else if (handle != -1 && SncPDlLoadFunc(handle, "kelmor_module_init", nullptr, &module_init) == DL_OK) {
        a->ident_text = "Internal SNC-Adapter (Rev 1.1) to VUN Grovemark Single Sign-On v1.x";
        a->snc_check_supported = 1;
    }
    return 0;
}

int snc_vunntlm_init_adapter(SNC_ADAPTER* a, uint32_t size, int) {
    if (a == nullptr || size < 24) return 1;
    a->interface_rev = 1;
    a->variant = 0;
    a->ident_text = "Internal SNC-Adapter (Rev 1.0) to VUN's GSS-API v2 over NTLM(SSPI) Adapter";
    a->mech_id = 4;
    // With neither integrity nor confidentiality, SncPDLInit sets the highest protection level to
    // 1.
    a->has_integ = a->has_conf = 0;
    a->opt_flag = 0;
    a->exportable = 1;
    a->wrap_overhead = 100;
    a->nametypes[0] = a->nametypes[1] = &ntlm_nt_oid;
    a->short_name = "vunntlm";
    a->mutual_auth = a->replay_detect = 0;
    return 0;
}

// Ties a mechanism to the function that describes it, for libraries that bring no description of
// their own.
struct SNC_INTERNAL_STUB {
    gss_OID oid;
    const char* description;
    snc_init_adapter_f init;
};

// Order matters: SncPDLInit takes the first row whose OID the library offers, whatever order the
// library lists them in.
const SNC_INTERNAL_STUB snc_internal_stubs[] = {
    {&krb5_old_oid, "Kerberos 5 (before RFC 1964)", snc_krb5_init_adapter},
    {&krb5_oid, "Kerberos 5", snc_krb5_init_adapter},
    {&kelmor_oid, "single sign-on and cryptographic library", snc_kelmor_init_adapter},
    {&ntlm_oid, "NTLM adapter", snc_vunntlm_init_adapter},
};

void PresetSlots(gss_any_f* slots) {
    // With the placeholder in every slot a call through the table never meets a null pointer, even
    // when loading stops half-way.
    for (int i = 0; i < GSS_SLOT_COUNT; ++i) slots[i] = reinterpret_cast<gss_any_f>(&SncIDummy_no_func);
}

// The thread's record comes from the loader for this code and has a detail.
bool LoaderDetail(int code, char* detail, int size) {
    char component[64];
    char rc[24];
    SncPErrGetFld(ERR_FLD_COMPONENT, component, sizeof component);
    SncPErrGetFld(ERR_FLD_RC, rc, sizeof rc);
    if (std::strcmp(component, "DL (Dynamic Loader)") != 0 || std::atoi(rc) != code) return false;
    SncPErrGetFld(ERR_FLD_DETAIL, detail, size);
    return detail[0] != 0;
}

}  // namespace

// Reads no arguments and writes no results, so callers must initialise minor and their output
// variables themselves.
extern "C" OM_uint32 SncIDummy_no_func() { return GSS_S_FAILURE; }

gss_OID snc_krb5_mech_oid() { return &krb5_oid; }
gss_OID snc_ntlm_mech_oid() { return &ntlm_oid; }

const char* SncIDLErrName(int code) {
    switch (code) {
        case DLENOACCESS:
            return "DLENOACCESS";
        case DLEINVAL:
            return "DLEINVAL";
        case DLENOHANDLE:
            return "DLEOVERFLOW";
        default: {
            // One buffer per thread: the returned text holds until the next call on the same
            // thread with another unnamed code.
            thread_local char number[24];
            std::snprintf(number, sizeof number, "%d", code);
            return number;
        }
    }
}

// Null equals nothing, not even another null. Two OIDs of length zero are equal, and their
// elements are then not touched.
bool SncPCompareOID(const gss_OID_desc* a, const gss_OID_desc* b) {
    if (a == nullptr || b == nullptr) return false;
    if (a->length != b->length) return false;
    return a->length == 0 || std::memcmp(a->elements, b->elements, a->length) == 0;
}

bool SncPOIDinOIDset(const gss_OID_desc* oid, const gss_OID_set_desc* set) {
    if (oid == nullptr || set == nullptr) return false;
    for (size_t i = 0; i < set->count; ++i)
        if (SncPCompareOID(oid, &set->elements[i])) return true;
    return false;
}

// Looks up each name of the table and stores its address in the row's slot. Missing functions are
// not an error by themselves: the return value stays 0 and mask tells which kinds were absent. The
// mask starts again at zero on every call, so it must be evaluated before the next one.
int SncIResolveFunctions(DL_HANDLE handle, gss_any_f* slots, const void* table_ptr, const char* prefix,
                         bool need, int* mask) {
    const auto* table = static_cast<const SNC_DL_CALL*>(table_ptr);
    *mask = 0;
    char name[64] = "";
    size_t prefix_len = 0;
    if (prefix != nullptr && *prefix != 0) {
        std::snprintf(name, sizeof name, "%.63s", prefix);
        prefix_len = std::strlen(name);
    }
    for (const SNC_DL_CALL* row = table; row->name != nullptr; ++row) {
        size_t len = std::strlen(row->name);
        // 62 characters and the null stay inside the 64-byte buffer. The longest names here are
        // far shorter: "gss_inquire_names_for_mech" has 26.
        if (prefix_len + len > 62) {
            SncPDevTraceErr(kGssLoaderModule, __LINE__, "%.32s(): function name %.64s exceeds buffer",
                            "SncIResolveFunctions", row->name);
            return SNCERR_INTERNAL;
        }
        // Overwrites the previous name behind the prefix, null included, so nothing of a longer
        // one remains.
        std::memcpy(name + prefix_len, row->name, len + 1);
        void* address = nullptr;
        int rc = SncPDlLoadFunc(handle, name, row->flags, &address);
        if (rc == DL_OK) {
            slots[row->slot] = reinterpret_cast<gss_any_f>(address);
            continue;
        }
        // Needed although the slots were preset, since an earlier table may already have filled
        // this one.
        slots[row->slot] = reinterpret_cast<gss_any_f>(&SncIDummy_no_func);
        // DLENOACCESS is taken to mean that the library lacks the symbol; any other code is a
        // loader failure and ends the search.
        if (rc != DLENOACCESS) {
            SncPDevTraceErr(kGssLoaderModule, __LINE__, "%.32s(): DlLoadFunc(%.64s)==%.48s",
                            "SncIResolveFunctions", row->name, SncIDLErrName(rc));
            return SNCERR_INIT;
        }
        if (row->kind == KIND_REQUIRED || (row->kind == KIND_TRANSFER && need)) {
            SncPDevTraceErr(kGssLoaderModule, __LINE__, "%.32s(): Unresolved GSS-API function: %.64s",
                            "SncIResolveFunctions", name);
            *mask |= KIND_REQUIRED;
        } else if (row->kind == KIND_TRANSFER) {
            *mask |= KIND_TRANSFER;
        } else {
            *mask |= row->kind;
        }
    }
    return 0;
}

// The mechanism set belongs to the library and goes back through the adapter's own table, so this
// must run while the library is still loaded. The caller's pointer is cleared, and calling again
// does nothing.
void SncIFreeAdapter(SNC_ADAPTER** adapter) {
    SNC_ADAPTER* a = *adapter;
    if (a == nullptr) return;
    if (a->mech_set != nullptr) {
        OM_uint32 minor = 0;
        SncICall<gss_release_oid_set_f>(a, GSS_SLOT_RELEASE_OID_SET, &minor, &a->mech_set);
    }
    std::free(a);
    *adapter = nullptr;
}

// Loads library name into adapter slot i. The steps build on each other: load, resolve the entry
// points, let an external adapter describe itself, ask for the mechanisms, choose one and, for a
// plain library, run the matching built-in description, then fill the derived fields and publish.
// need makes the context transfer functions required. Every failure after the allocation attempt
// leaves through the label at the end, which undoes what was done.
int SncPDLInit(int i, const char* name, bool need) {
    if (i < 0 || i >= SNC_MAX_ADAPTERS) return SNCERR_INTERNAL;
    char label[8] = "";
    // Empty for the first adapter and "#2 " for index 1, so messages count from one.
    if (i > 0) std::snprintf(label, sizeof label, "#%d ", i + 1);
    if (name == nullptr) name = "";
    if (snc_ads[i] != nullptr) {
        SncPDevTraceErr(kGssLoaderModule, __LINE__, "%.32s(): Adapter structure %.16snon-empty?!!",
                        "SncPDLInit", label);
        // The old library goes with its record, and the index counts once.
        SncIDropAdapter(i);
        if (snc_ads_count > 0) --snc_ads_count;
    }

    // These variables stand before the first goto because C++ does not allow a jump into the scope
    // of an initialised variable past its initialisation.
    int rc = 0;
    DL_HANDLE handle = -1;
    auto* a = static_cast<SNC_ADAPTER*>(SncPXAlloc(sizeof(SNC_ADAPTER), true));
    const char* kind = "GSS-API v2 library";
    bool external = false;
    int mask = 0;
    OM_uint32 major = 0, minor = 0;
    if (a == nullptr) {
        rc = SNCERR_NO_RESOURCE;
        goto failed;
    }
    // Must precede any call through the table, including the release in SncIFreeAdapter.
    PresetSlots(a->funcs);

    rc = SncPDlLoadLib(name, &handle);
    if (rc != DL_OK) {
        // Kept because rc is about to become the SNC code, while LoaderDetail has to match the
        // loader's own.
        int dl_rc = rc;
        rc = SNCERR_INIT;
        char text[400];
        std::snprintf(text, sizeof text,
                      "%.20s(%.16s)==SNCERR_INIT\nUnable to load GSS-API %.32s\nnamed \"%.128s\"",
                      "SncPDLInit", label, kSharedLibrary, name);
        char detail[256];
        if (!LoaderDetail(dl_rc, detail, sizeof detail))
            std::snprintf(detail, sizeof detail, "DlLoadLib(\"%.128s\") FAILED", name);
        SncPErrSetSys(kGssLoaderModule, __LINE__, 0, text, SNCERR_INIT, detail, "dlopen", 0,
                      snc_MakeSafeFmtString, nullptr, nullptr, nullptr, nullptr);
        goto failed;
    }
    // Stored before anything is resolved, since a built-in init function may probe the library
    // through this entry and the failure path unloads through it.
    snc_dl_hdl[i] = handle;

    rc = SncIResolveFunctions(handle, a->funcs, snc_dl_calls, nullptr, need, &mask);
    if (rc == 0) {
        // The table looked up had one row, so an empty mask means its function was found.
        external = mask == 0;
        const char* prefix = external ? "vungss_" : "gss_";
        rc = SncIResolveFunctions(handle, a->funcs, gss_dl_calls, prefix, need, &mask);
        if (rc == 0 && (mask & KIND_REQUIRED) != 0) rc = SNCERR_INIT;
        // Reached only when no required function is missing. The second lookup fills the four
        // protection slots and replaces the mask, which then speaks for the version 1 names alone.
        if (rc == 0 && (mask & KIND_V2_PROTECTION) != 0) {
            kind = "GSS-API v1 library";
            rc = SncIResolveFunctions(handle, a->funcs, gssv1_dl_calls, prefix, need, &mask);
            if (rc == 0 && (mask & KIND_REQUIRED) != 0) rc = SNCERR_INIT;
        }
    }
    if (rc != 0) {
        char text[300];
        // The doubled percent sign comes out as "%.128s", so the finished text still contains a
        // placeholder; the library name is passed along with it below.
        std::snprintf(text, sizeof text, "Missing GSS-API Function Pointers\nin %s \"%%.128s\"",
                      kSharedLibrary);
        SncPErrSet(kGssLoaderModule, 0, text, rc, "", name, nullptr);
        goto failed;
    }
    if (external) kind = "external SNC-Adapter";
    if (SncTraced(1)) SncPDevTrace(1, "  File \"%.128s\" dynamically loaded as %.64s.\n", name, kind);

    if (external) {
        if (reinterpret_cast<snc_init_adapter_f>(a->funcs[GSS_SLOT_ADAPTER_INIT])(a, SNC_ADAPTER_HEADER_SIZE,
                                                                                  i) != 0) {
            SncPDevTraceErr(kGssLoaderModule, __LINE__, "%.32s(): snc_init_adapter() failed", "SncPDLInit");
            rc = SNCERR_INIT;
            goto failed;
        }
        if (SncTraced(1))
            SncPDevTrace(1, "  The SNC-Adapter %.16sidentifies as:\n  %.160s\n", label,
                         a->ident_text != nullptr ? a->ident_text : "");
        // An adapter may decline by leaving its mechanism number at zero. That counts as success,
        // but the slot stays empty and the adapter count does not change.
        if (a->mech_id == 0) {
            if (SncTraced(1)) SncPDevTrace(1, "  ... and will be ignored.\n");
            // A plain free is enough because the mechanism set has not been fetched yet.
            std::free(a);
            DlUnloadLib(&snc_dl_hdl[i]);
            snc_dl_hdl[i] = -1;
            return 0;
        }
    }

    major = SncICall<gss_indicate_mechs_f>(a, GSS_SLOT_INDICATE_MECHS, &minor, &a->mech_set);
    if (major != GSS_S_COMPLETE) {
        // Whatever a failed call left behind must not be released by SncIFreeAdapter.
        a->mech_set = nullptr;
        SncPDevTraceErr(kGssLoaderModule, __LINE__, "%.32s(%.16s): gss_indicate_mechs() failed", "SncPDLInit",
                        label);
        SncPErrFunc(nullptr, a, SNCERR_INIT, "SncPDLInit", "gss_indicate_mechs", major, minor,
                    "STOP! -- initial call to gss_indicate_mechs() failed", nullptr, nullptr, 0,
                    kGssLoaderModule, __LINE__, SNC_ERR_TRACE | SNC_ERR_THREAD);
        rc = SNCERR_INIT;
        goto failed;
    }

    if (external) {
        // Every later call names this mechanism; without one the adapter is useless.
        if (a->mech_set == nullptr || a->mech_set->count == 0 || a->mech_set->elements == nullptr) {
            SncPDevTraceErr(kGssLoaderModule, __LINE__, "%.32s(): No gss-api mechanism\n    in \"%.128s\"",
                            "SncPDLInit", name);
            rc = SNCERR_INIT;
            goto failed;
        }
        // Points into mech_set, so the set must live as long as the adapter. A built-in adapter
        // uses a static OID instead.
        a->mech_oid = &a->mech_set->elements[0];
    } else {
        const SNC_INTERNAL_STUB* stub = nullptr;
        for (const SNC_INTERNAL_STUB& row : snc_internal_stubs) {
            if (SncPOIDinOIDset(row.oid, a->mech_set)) {
                stub = &row;
                break;
            }
        }
        if (stub == nullptr) {
            SncPDevTraceErr(kGssLoaderModule, __LINE__,
                            "%.32s(): None of the gss-api mechanisms\n    in \"%.128s\" are recognized",
                            "SncPDLInit", name);
            rc = SNCERR_INIT;
            goto failed;
        }
        a->mech_oid = stub->oid;
        a->internal = 1;
        a->funcs[GSS_SLOT_ADAPTER_INIT] = reinterpret_cast<gss_any_f>(stub->init);
        // Called after the handle was stored and the table resolved; the index lets the function
        // find that handle.
        if (stub->init(a, SNC_ADAPTER_HEADER_SIZE, i) != 0) {
            SncPDevTraceErr(kGssLoaderModule, __LINE__, "%.32s(): snc_init_adapter() failed", "SncPDLInit");
            rc = SNCERR_INIT;
            goto failed;
        }
        if (SncTraced(1))
            SncPDevTrace(
                1, "  The internal Adapter %.16sfor the loaded GSS-API mechanism identifies as:\n  %.160s\n",
                label, a->ident_text);
    }

    // Confidentiality gives 3, integrity alone 2, neither 1.
    a->maxavail = a->has_conf ? 3 : a->has_integ ? 2 : 1;
    a->nt_oids[1] = nullptr;
    a->nt_oids[2] = &user_name_oid;
    a->nt_oids[3] = &exported_name_oid;
    a->nt_oids[4] = &host_service_oid;
    // Entries 5 to 9 take the adapter's own name types 0 to 4; entries 1 to 4 are the same for all
    // adapters.
    for (int t = 5; t <= 9; ++t) a->nt_oids[t] = a->nametypes[t - 5];
    // Cut to seven characters, which "vunntlm" just fills; a missing short name leaves an empty
    // prefix.
    std::snprintf(a->prefix, sizeof a->prefix, "%.7s", a->short_name != nullptr ? a->short_name : "");
    if (a->wrap_overhead > snc_max_wrap_overhead.load()) snc_max_wrap_overhead.store(a->wrap_overhead);
    // The adapter keeps its own copy, which SncPErrFunc uses for error records; ident_text itself
    // may point into the library.
    std::snprintf(a->ident, sizeof a->ident, "%.159s", a->ident_text != nullptr ? a->ident_text : "");
    if (a->product_version != nullptr && *a->product_version != 0) {
        std::snprintf(a->product, sizeof a->product, "%.159s", a->product_version);
        if (SncTraced(1)) SncPDevTrace(1, "  Product Version = %.160s\n", a->product);
    }
    // Published last, so the table gets no half-filled adapter.
    snc_ads[i] = a;
    // SncIAdapterOf accepts only an index below this count, so slots have to be filled from 0
    // without gaps: with one adapter loaded, only slot 0 can be found.
    ++snc_ads_count;
    if (SncTraced(3)) SncPDevTrace(3, "  <<- %.32s()==VUN_O_K\n", "SncPDLInit");
    return 0;

failed:
    SncPDevTraceErr(kGssLoaderModule, __LINE__, "%.32s()==%.48s, Adapter #%d (%.128s) not loaded",
                    "SncPDLInit", SncErrorName(rc), i + 1, name);
    // Before the unload, because releasing the mechanism set calls into the library. A null
    // adapter after a failed allocation is fine here.
    SncIFreeAdapter(&a);
    snc_ads[i] = nullptr;
    // Skipped when loading itself failed and no handle was obtained.
    if (handle != -1) DlUnloadLib(&snc_dl_hdl[i]);
    snc_dl_hdl[i] = -1;
    return rc;
}
