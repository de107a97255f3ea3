// Loading GSS-API libraries into adapters: MIT's library by file name as in
// production, and shims built from the entry-point tables that forward to it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "process/errinfo.h"
#include "process/process.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"
#include "snc_test_support.h"

// Declared by hand, so these have to follow the definitions. A changed parameter list shows up
// when linking, but a changed variable type or return type does not.
extern int sncqop_min, sncqop_max, sncqop_use;
int SncIInit(int threshold, SNC_HDL_DESC** slot, int i);
void SncIDone();
int SncIResolveFunctions(DL_HANDLE handle, gss_any_f* slots, const void* table, const char* prefix, bool need,
                         int* mask);

namespace {

using snctest::A;
using snctest::TraceFile;

// A bare file name is left to the system's library search. A name with a directory in it has to be
// absolute, as the "relative/libgss.so" case below shows.
constexpr char kMit[] = "libgssapi_krb5.so.2";

// The shims sit next to this program.
std::string Shim(const char* name) {
    // readlink adds no terminating zero, so the length comes from its result. If it fails, the
    // directory is empty and the path starts at "/snc_shims", which makes the load in the test
    // fail rather than pick up some other library.
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir(self, n > 0 ? size_t(n) : 0);
    return dir.substr(0, dir.rfind('/')) + "/snc_shims/libsnc_shim_" + name + ".so";
}

// RTLD_NOLOAD only finds a library that is already in the process, so null can also mean that the
// shim is not loaded; one test uses it for just that. The dlclose returns only the reference taken
// here. The address stays usable as long as the adapter keeps the shim loaded, so it must not be
// used after SncIDone.
void* ShimSymbol(const char* shim, const char* symbol) {
    void* h = dlopen(Shim(shim).c_str(), RTLD_NOW | RTLD_NOLOAD);
    void* s = h != nullptr ? dlsym(h, symbol) : nullptr;
    if (h != nullptr) dlclose(h);
    return s;
}

// The entry the loader leaves in a slot it could not fill. Comparing a slot with this address
// tells a missing call from a resolved one, since such a slot is not null.
gss_any_f DummyFunc() { return reinterpret_cast<gss_any_f>(&SncIDummy_no_func); }

// The library's release of a mechanism set, noting the set it was handed.
gss_release_oid_set_f real_release_oid_set = nullptr;
gss_OID_set released_mech_set = nullptr;
OM_uint32 NotedSetRelease(OM_uint32* minor, gss_OID_set* set) {
    // Noted before forwarding, because gss_release_oid_set clears the caller's pointer. Afterwards
    // the noted pointer is good only for comparing, as the set behind it has been freed.
    released_mech_set = *set;
    return real_release_oid_set(minor, set);
}

// The adapters, loader handles and counters are process-wide, so each test has to start and end
// with nothing loaded. The shims take their settings from environment variables, here called
// knobs, which are process-wide too and therefore cleared on both sides of a test.
class SncLoader : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ThrProcInit();
        // No credentials anywhere: nothing under /etc or the home directory.
        setenv("KRB5_CONFIG", "/dev/null", 1);
        setenv("KRB5CCNAME", "FILE:/nonexistent/snc-loader-cc", 1);
        setenv("KRB5_CLIENT_KTNAME", "FILE:/nonexistent/snc-loader-ckt", 1);
        setenv("KRB5_KTNAME", "FILE:/nonexistent/snc-loader-kt", 1);
    }
    void SetUp() override {
        // Starting from 0 lets a test that expects 100 show that its own load raised the value.
        snc_max_wrap_overhead = 0;
        // A case that stopped at a failed assertion may have left a knob set.
        ClearKnobs();
    }
    void TearDown() override {
        // Also runs after tests that have already called SncIDone themselves, so that function has
        // to cope with being called when no adapter is left.
        SncIDone();
        snc_max_wrap_overhead = 0;
        // Nor does a knob reach the shims that later suites' runners load.
        ClearKnobs();
    }
    static void ClearKnobs() {
        for (const char* knob :
             {"SNC_SHIM_CRYPTO", "SNC_SHIM_IDENT", "SNC_SHIM_INIT_RC", "SNC_SHIM_KELMDIR", "SNC_SHIM_MECHS",
              "SNC_SHIM_MECH_ID", "SNC_SHIM_PRIVACY", "SNC_SHIM_PRIVATE_TYPES", "SNC_SHIM_PRODUCT",
              "SNC_SHIM_RECORD_SIZE", "SNC_SHIM_SHORT_NAME"})
            unsetenv(knob);
    }
    // Adapter 0's default descriptor, made as the start makes it.
    static SNC_HDL_DESC* DefaultDescriptor() {
        // Needs adapter 0 loaded. The result is the adapter's own default_hdl and not a copy: the
        // tests do not free it, they put back the idx they change, and they must not use it once
        // the adapter is gone.
        sncqop_max = sncqop_min = sncqop_use = 3;
        EXPECT_EQ(SncIInit(2, &snc_ads[0]->default_hdl, 0), 0);
        return snc_ads[0]->default_hdl;
    }
};

TEST_F(SncLoader, MitLoadsAsKerberosAdapter) {
    TraceFile trace(3);
    // The last argument asks for the two context transfer calls; with true a library lacking them
    // is refused.
    ASSERT_EQ(SncPDLInit(0, kMit, true), 0);
    ASSERT_NE(snc_ads[0], nullptr);
    const SNC_ADAPTER* a = snc_ads[0];
    EXPECT_EQ(snc_ads_count, 1);
    EXPECT_NE(snc_dl_hdl[0], -1);
    EXPECT_EQ(a->mech_id, 2);
    EXPECT_STREQ(a->prefix, "krb5");
    EXPECT_EQ(a->maxavail, 3);
    EXPECT_EQ(a->wrap_overhead, 100u);
    EXPECT_EQ(snc_max_wrap_overhead.load(), 100u);
    EXPECT_EQ(a->mutual_auth, 1);
    EXPECT_EQ(a->replay_detect, 1);
    EXPECT_EQ(a->internal, 1);
    EXPECT_STREQ(a->ident, "Internal SNC-Adapter (Rev 1.0) to Kerberos 5/GSS-API v2");
    EXPECT_STREQ(a->product, "");
    // MIT reports 1.2.840.113554.1.2.2 but not the old OID: the second row.
    EXPECT_TRUE(SncPCompareOID(a->mech_oid, snc_krb5_mech_oid()));
    EXPECT_TRUE(SncPOIDinOIDset(a->mech_oid, a->mech_set));
    // Every slot resolved to the library's own entry, the init to the adapter.
    void* mit = dlopen(kMit, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(mit, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(a->funcs[GSS_SLOT_WRAP]), dlsym(mit, "gss_wrap"));
    EXPECT_EQ(reinterpret_cast<void*>(a->funcs[GSS_SLOT_EXPORT_NAME]), dlsym(mit, "gss_export_name"));
    EXPECT_EQ(reinterpret_cast<void*>(a->funcs[GSS_SLOT_INQUIRE_MECHS_FOR_NAME]),
              dlsym(mit, "gss_inquire_mechs_for_name"));
    // Slots 1 to 29 in their order.
    const char* const by_slot[] = {"acquire_cred",
                                   "release_cred",
                                   "init_sec_context",
                                   "accept_sec_context",
                                   "process_context_token",
                                   "delete_sec_context",
                                   "context_time",
                                   "get_mic",
                                   "verify_mic",
                                   "wrap",
                                   "unwrap",
                                   "display_status",
                                   "indicate_mechs",
                                   "compare_name",
                                   "display_name",
                                   "import_name",
                                   "release_name",
                                   "release_buffer",
                                   "release_oid_set",
                                   "inquire_cred",
                                   "inquire_cred_by_mech",
                                   "inquire_context",
                                   "wrap_size_limit",
                                   "export_sec_context",
                                   "import_sec_context",
                                   "inquire_names_for_mech",
                                   "inquire_mechs_for_name",
                                   "canonicalize_name",
                                   "export_name"};
    // Slot 0 has no name in the list, so slot s belongs to by_slot[s - 1]: slot 1 is
    // gss_acquire_cred and slot 29 is gss_export_name. A slot added without a name here stops the
    // build instead of reading past the array.
    static_assert(std::size(by_slot) == GSS_SLOT_COUNT - 1);
    for (int slot = 1; slot < GSS_SLOT_COUNT; ++slot) {
        const std::string symbol = std::string("gss_") + by_slot[slot - 1];
        EXPECT_EQ(reinterpret_cast<void*>(a->funcs[slot]), dlsym(mit, symbol.c_str())) << symbol;
    }
    dlclose(mit);
    EXPECT_NE(a->funcs[GSS_SLOT_ADAPTER_INIT], DummyFunc());
    // Name types: 2-4 standard, 5 and 6 the principal name, 7-9 none.
    EXPECT_EQ(a->nt_oids[1], nullptr);
    EXPECT_EQ(a->nt_oids[3]->length, 6u);
    EXPECT_EQ(a->nt_oids[5], a->nt_oids[6]);
    EXPECT_EQ(a->nt_oids[6]->length, 10u);
    EXPECT_EQ(a->nt_oids[7], nullptr);
    std::string text = trace.TextWithoutThreadIds();
    EXPECT_NE(text.find("  File \"libgssapi_krb5.so.2\" dynamically loaded as GSS-API v2 library.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  The internal Adapter for the loaded GSS-API mechanism identifies as:\n  Internal "
                        "SNC-Adapter (Rev 1.0) to Kerberos 5/GSS-API v2\n"),
              std::string::npos);
    EXPECT_NE(text.find("  <<- SncPDLInit()==VUN_O_K\n"), std::string::npos);
    // The mechanism set goes back to the library with its adapter.
    real_release_oid_set = reinterpret_cast<gss_release_oid_set_f>(a->funcs[GSS_SLOT_RELEASE_OID_SET]);
    // The real function is saved first because NotedSetRelease forwards to it. The set's address
    // is copied as well, since the adapter that a points to is gone after SncIDone.
    snc_ads[0]->funcs[GSS_SLOT_RELEASE_OID_SET] = reinterpret_cast<gss_any_f>(&NotedSetRelease);
    const gss_OID_set held = a->mech_set;
    released_mech_set = nullptr;
    SncIDone();
    // Without this check a null set would pass the next comparison, as released_mech_set was reset
    // to null.
    EXPECT_NE(held, nullptr);
    EXPECT_EQ(released_mech_set, held);
}

// Version 1 libraries name the four protection calls seal, unseal, sign and verify. The loader
// puts them into the slots of their version 2 counterparts, so code calling through GSS_SLOT_WRAP
// need not know which version it got.
TEST_F(SncLoader, VersionOneLibraryFillsTheProtectionSlots) {
    TraceFile trace(1);
    std::string path = Shim("v1");
    ASSERT_EQ(SncPDLInit(0, path.c_str(), true), 0) << trace.TextWithoutThreadIds();
    const SNC_ADAPTER* a = snc_ads[0];
    EXPECT_NE(trace.TextWithoutThreadIds().find("dynamically loaded as GSS-API v1 library.\n"),
              std::string::npos);
    struct Slot {
        int slot;
        const char* name;
    };
    for (const Slot& s : {Slot{GSS_SLOT_WRAP, "gss_seal"}, Slot{GSS_SLOT_UNWRAP, "gss_unseal"},
                          Slot{GSS_SLOT_GET_MIC, "gss_sign"}, Slot{GSS_SLOT_VERIFY_MIC, "gss_verify"}}) {
        void* expected = ShimSymbol("v1", s.name);
        // Checked before the comparison, so that a symbol missing from the shim is reported as
        // such and not as a wrong slot.
        ASSERT_NE(expected, nullptr) << s.name;
        EXPECT_EQ(reinterpret_cast<void*>(a->funcs[s.slot]), expected) << s.name;
    }
}

TEST_F(SncLoader, ContextTransferRequiredOnlyWhenAsked) {
    std::string path = Shim("noexport");
    TraceFile trace(1);
    EXPECT_EQ(SncPDLInit(0, path.c_str(), false), 0);
    ASSERT_NE(snc_ads[0], nullptr);
    EXPECT_EQ(snc_ads[0]->funcs[GSS_SLOT_EXPORT_SEC_CONTEXT], DummyFunc());
    SncIDone();
    // Puts a foreign record in place, so the error text checked below can only come from the
    // failing load.
    ErrSetSys(u"none", 1, u"", 0, 0, u"clear", 1, u"", u"", 0);
    EXPECT_EQ(SncPDLInit(0, path.c_str(), true), SNCERR_INIT);
    EXPECT_EQ(snc_ads[0], nullptr);
    EXPECT_EQ(snc_dl_hdl[0], -1);
    EXPECT_NE(trace.TextWithoutThreadIds().find(
                  "SncIResolveFunctions(): Unresolved GSS-API function: gss_export_sec_context"),
              std::string::npos)
        << trace.TextWithoutThreadIds();
    // Only the start is compared, because the library's path follows and depends on where the
    // tests were built. The first line has 33 characters, the line break is one, and 15 of the
    // second line make 49.
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_ERROR)).substr(0, 49),
              "Missing GSS-API Function Pointers\nin ELF shared l");
    EXPECT_NE(A(ErrGetFld(ERR_FLD_ERROR)).find(path), std::string::npos);
}

// A library without the optional calls loads, each left a dummy; its missing
// import_sec_context counts only where context transfer is asked for.
TEST_F(SncLoader, OptionalCallsMayBeMissing) {
    const std::string path = Shim("nooptional");
    TraceFile trace(1);
    ASSERT_EQ(SncPDLInit(0, path.c_str(), false), 0) << trace.TextWithoutThreadIds();
    ASSERT_NE(snc_ads[0], nullptr);
    for (int slot :
         {GSS_SLOT_PROCESS_CONTEXT_TOKEN, GSS_SLOT_INQUIRE_CRED_BY_MECH, GSS_SLOT_WRAP_SIZE_LIMIT,
          GSS_SLOT_INQUIRE_NAMES_FOR_MECH, GSS_SLOT_INQUIRE_MECHS_FOR_NAME, GSS_SLOT_IMPORT_SEC_CONTEXT})
        EXPECT_EQ(snc_ads[0]->funcs[slot], DummyFunc()) << slot;
    EXPECT_EQ(reinterpret_cast<void*>(snc_ads[0]->funcs[GSS_SLOT_EXPORT_SEC_CONTEXT]),
              ShimSymbol("nooptional", "gss_export_sec_context"));
    // Has to come before the second load: both loads write to the same trace, and the second one
    // does name an unresolved call.
    EXPECT_EQ(trace.TextWithoutThreadIds().find("Unresolved GSS-API function"), std::string::npos)
        << trace.TextWithoutThreadIds();
    SncIDone();
    EXPECT_EQ(SncPDLInit(0, path.c_str(), true), SNCERR_INIT);
    EXPECT_EQ(snc_ads[0], nullptr);
    const std::string text = trace.TextWithoutThreadIds();
    EXPECT_NE(text.find("SncIResolveFunctions(): Unresolved GSS-API function: gss_import_sec_context"),
              std::string::npos)
        << text;
    // Only the transfer call is named: the optional ones stay quiet.
    EXPECT_EQ(text.find("Unresolved GSS-API function: gss_wrap_size_limit"), std::string::npos) << text;
}

// One shim is loaded again and again under different knobs. A knob has to be set before the load
// that should see it, and each round ends with SncIDone so that the next one finds index 0 empty.
TEST_F(SncLoader, ExternalAdapterUsesItsOwnPrefixAndHeader) {
    std::string path = Shim("external");
    TraceFile trace(1);
    setenv("SNC_SHIM_MECH_ID", "7", 1);
    ASSERT_EQ(SncPDLInit(0, path.c_str(), true), 0) << trace.TextWithoutThreadIds();
    const SNC_ADAPTER* a = snc_ads[0];
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->internal, 0);
    EXPECT_EQ(a->mech_id, 7);
    EXPECT_STREQ(a->prefix, "tst");
    EXPECT_STREQ(a->ident, "Test SNC-Adapter forwarding to Kerberos 5");
    EXPECT_EQ(a->maxavail, 3);
    EXPECT_EQ(reinterpret_cast<void*>(a->funcs[GSS_SLOT_WRAP]), ShimSymbol("external", "vungss_wrap"));
    EXPECT_EQ(reinterpret_cast<void*>(a->funcs[GSS_SLOT_ADAPTER_INIT]),
              ShimSymbol("external", "vunsnc_init_adapter"));
    // The first mechanism the library reports.
    ASSERT_NE(a->mech_set, nullptr);
    // The adapter's mechanism OID points into the mechanism set and is no copy, so the set has to
    // live as long as the adapter does.
    EXPECT_EQ(a->mech_oid, &a->mech_set->elements[0]);
    std::string text = trace.TextWithoutThreadIds();
    EXPECT_NE(text.find("dynamically loaded as external SNC-Adapter.\n"), std::string::npos);
    EXPECT_NE(text.find("  The SNC-Adapter identifies as:\n  Test SNC-Adapter forwarding to Kerberos 5\n"),
              std::string::npos);
    // The entry is told the header's size and the adapter's index.
    auto* header_size = static_cast<uint32_t*>(ShimSymbol("external", "shim_init_header_size"));
    auto* index = static_cast<int*>(ShimSymbol("external", "shim_init_index"));
    ASSERT_NE(header_size, nullptr);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(*header_size, 104u);
    EXPECT_EQ(*index, 0);
    SncIDone();
    // Unloaded with its adapter, the library is looked up again.
    ASSERT_EQ(SncPDLInit(2, path.c_str(), true), 0);
    index = static_cast<int*>(ShimSymbol("external", "shim_init_index"));
    ASSERT_NE(index, nullptr);
    // The adapter goes to index 2 although 0 and 1 are empty: the entry is told the index that was
    // asked for and not the number of adapters loaded.
    EXPECT_EQ(*index, 2);
    SncIDone();

    // A mechanism id above 255 fills both bytes of an ACL key, high byte first.
    setenv("SNC_SHIM_MECH_ID", "4660", 1);
    ASSERT_EQ(SncPDLInit(0, path.c_str(), true), 0);
    // 4660 is 0x1234, so the key starts with 0x12, 0x34. The swapped bytes read as 0x3412, which
    // is 13330, and no loaded adapter has that id.
    const unsigned char key[] = {0x12, 0x34, 0x04, 0x01};
    const unsigned char swapped[] = {0x34, 0x12, 0x04, 0x01};
    SNC_XPNAME name{};
    EXPECT_EQ(SncPImportAclKey(nullptr, &name, swapped, sizeof swapped), SNCERR_UNKNOWN_MECH);
    ASSERT_EQ(SncPImportAclKey(nullptr, &name, key, sizeof key), 0);
    // The stored key is the whole input, with the two id bytes included, so its length is 4 here.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name.aclkey), name.aclkey_len),
              std::string(reinterpret_cast<const char*>(key), sizeof key));
    SncPFreeXPName(&name);
    SncIDone();

    // The letters of the private name types are taken when the adapter has
    // their OIDs.
    setenv("SNC_SHIM_MECH_ID", "7", 1);
    for (bool offered : {false, true}) {
        offered ? setenv("SNC_SHIM_PRIVATE_TYPES", "1", 1) : unsetenv("SNC_SHIM_PRIVATE_TYPES");
        ASSERT_EQ(SncPDLInit(0, path.c_str(), true), 0);
        // The letters x, y and z stand for name types 7, 8 and 9. The counter moves on only when
        // the types are offered; a refused name leaves type 0 in the record.
        uint32_t type = 7;
        for (const char* text : {"x:alice", "y:alice", "z:alice"}) {
            EXPECT_EQ(SncPImportPrName(nullptr, "test", text, 0, &name),
                      offered ? 0 : SNCERR_INVALID_NAMETYPE)
                << text;
            EXPECT_EQ(name.printable_nt, offered ? type++ : 0u) << text;
        }
        if (offered) {
            // The record is reused for each text, so it ends up holding the last one.
            EXPECT_STREQ(name.printable, "z:alice");
        }
        SncIDone();
    }
    unsetenv("SNC_SHIM_PRIVATE_TYPES");

    // Integrity without privacy: level 2 at most.
    setenv("SNC_SHIM_PRIVACY", "0", 1);
    ASSERT_EQ(SncPDLInit(0, path.c_str(), true), 0);
    unsetenv("SNC_SHIM_PRIVACY");
    // The level follows from what the adapter says it can do: 3 with integrity and privacy, 2 with
    // integrity alone, and 1 with neither, as the NTLM test shows.
    EXPECT_EQ(snc_ads[0]->maxavail, 2);
    SncIDone();

    // The adapter's texts are kept to their rooms: 7 characters of the short
    // name, 159 of the identification and of the product text.
    struct Texts {
        // The rows sit on both sides of each limit. With 8 characters only the short name is cut,
        // to 7; with 159 the other two still fit; with 160 they lose their last character.
        size_t length;  // of each of the three
        size_t prefix, ident, product;
    };
    for (const Texts& t :
         {Texts{7, 7, 7, 7}, Texts{8, 7, 8, 8}, Texts{159, 7, 159, 159}, Texts{160, 7, 159, 159}}) {
        SCOPED_TRACE(t.length);
        const std::string ident(t.length, 'i'), short_name(t.length, 's'), product(t.length, 'v');
        setenv("SNC_SHIM_IDENT", ident.c_str(), 1);
        setenv("SNC_SHIM_SHORT_NAME", short_name.c_str(), 1);
        setenv("SNC_SHIM_PRODUCT", product.c_str(), 1);
        // The same trace serves every round, so it is emptied first; otherwise a line of an
        // earlier load could satisfy the searches below.
        trace.Clear();
        ASSERT_EQ(SncPDLInit(0, path.c_str(), true), 0);
        EXPECT_EQ(std::string(snc_ads[0]->prefix), short_name.substr(0, t.prefix));
        EXPECT_EQ(std::string(snc_ads[0]->ident), ident.substr(0, t.ident));
        EXPECT_EQ(std::string(snc_ads[0]->product), product.substr(0, t.product));
        const std::string text = trace.TextWithoutThreadIds();
        // This line shows the adapter's text before it is cut to its field: at length 160 the
        // trace has all 160 characters while ident keeps 159. The product line further down shows
        // the stored, shortened text.
        EXPECT_NE(text.find("  The SNC-Adapter identifies as:\n  " + ident.substr(0, 160) + "\n"),
                  std::string::npos);
        EXPECT_NE(text.find("  Product Version = " + product.substr(0, t.product) + "\n"), std::string::npos);
        SncIDone();
    }
    // An empty product text is none.
    setenv("SNC_SHIM_PRODUCT", "", 1);
    trace.Clear();
    ASSERT_EQ(SncPDLInit(0, path.c_str(), true), 0);
    EXPECT_STREQ(snc_ads[0]->product, "");
    EXPECT_EQ(trace.TextWithoutThreadIds().find("Product Version"), std::string::npos);
    SncIDone();
    unsetenv("SNC_SHIM_IDENT");
    unsetenv("SNC_SHIM_SHORT_NAME");
    unsetenv("SNC_SHIM_PRODUCT");

    // Mechanism id 0: ignored, slot empty, library unloaded, result 0.
    trace.Clear();
    setenv("SNC_SHIM_MECH_ID", "0", 1);
    // Result 0 does not mean that an adapter is there. A caller has to look at snc_ads[0] as well,
    // because an ignored library leaves the entry null and the count unchanged.
    EXPECT_EQ(SncPDLInit(0, path.c_str(), true), 0);
    EXPECT_EQ(snc_ads[0], nullptr);
    EXPECT_EQ(snc_ads_count, 0);
    EXPECT_EQ(snc_dl_hdl[0], -1);
    EXPECT_NE(trace.TextWithoutThreadIds().find("  ... and will be ignored.\n"), std::string::npos);
}

TEST_F(SncLoader, RefusedLibrariesLeaveNothingBehind) {
    // What the thread's error information holds afterwards: its error text
    // contains `record`; null where only a trace line says why.
    constexpr char kMissing[] = "Missing GSS-API Function Pointers\nin ELF shared library \"";
    // The knob is set only around the load of its own row, so the same external shim can fail in
    // several ways. Rows without a knob rely on what the library itself lacks.
    struct Case {
        std::string path;
        const char* line;
        const char* record;
        const char* knob = nullptr;  // NAME=value for the external shim
        const char* value = nullptr;
    };
    const Case cases[] = {
        {Shim("unknownoid"), "SncPDLInit(): None of the gss-api mechanisms\n    in \"", nullptr},
        {Shim("noimportname"), "SncIResolveFunctions(): Unresolved GSS-API function: gss_import_name",
         kMissing},
        {Shim("noprotection"), "SncIResolveFunctions(): Unresolved GSS-API function: gss_seal", kMissing},
        {Shim("external"), "SncPDLInit(#2 ): gss_indicate_mechs() failed",
         "\nSTOP! -- initial call to gss_indicate_mechs() failed", "SNC_SHIM_MECHS", "fail"},
        {Shim("external"), "SncPDLInit(): No gss-api mechanism\n    in \"", nullptr, "SNC_SHIM_MECHS",
         "empty"},
        {Shim("external"), "SncPDLInit(): snc_init_adapter() failed", nullptr, "SNC_SHIM_INIT_RC", "5"},
        {"/nonexistent/libgss.so",
         "SncPDLInit()==SNCERR_INIT, Adapter #2 (/nonexistent/libgss.so) not loaded",
         "Unable to load GSS-API ELF shared library\nnamed \"/nonexistent/libgss.so\""},
        {"relative/libgss.so", "not loaded", "named \"relative/libgss.so\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + (c.knob != nullptr ? c.value : ""));
        TraceFile trace(1);
        // The marker tells the two kinds of failure apart: with a null record the component must
        // still read "untouched" after the load.
        ErrSetSys(u"untouched", 1, u"", 0, 0, u"marker", 1, u"", u"", 0);
        if (c.knob != nullptr) setenv(c.knob, c.value, 1);
        // Messages count adapters from 1, so index 1 appears as "#2" in the expected texts.
        int rc = SncPDLInit(1, c.path.c_str(), true);
        if (c.knob != nullptr) unsetenv(c.knob);
        EXPECT_EQ(rc, SNCERR_INIT);
        EXPECT_EQ(snc_ads[1], nullptr);
        EXPECT_EQ(snc_ads_count, 0);
        EXPECT_EQ(snc_dl_hdl[1], -1);
        std::string text = trace.TextWithoutThreadIds();
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_NE(text.find("not loaded"), std::string::npos) << text;
        if (c.record == nullptr) {
            EXPECT_EQ(A(ErrGetFld(ERR_FLD_COMPONENT)), "untouched");
        } else {
            EXPECT_EQ(A(ErrGetFld(ERR_FLD_RC)), "-1");
            EXPECT_NE(A(ErrGetFld(ERR_FLD_ERROR)).find(c.record), std::string::npos)
                << A(ErrGetFld(ERR_FLD_ERROR));
            // Compares addresses and not texts, which works because the rows concerned point at
            // this very kMissing array. A row written with its own copy of the text would skip the
            // two checks below.
            if (c.record == kMissing) {
                EXPECT_NE(A(ErrGetFld(ERR_FLD_ERROR)).find(c.path + "\""), std::string::npos);
                EXPECT_EQ(A(ErrGetFld(ERR_FLD_DETAIL)), "");
            }
        }
        // RTLD_NOLOAD returns null once the last reference is gone, so this finds a refused
        // library that was not unloaded. If one is found, the reference just taken is given back.
        void* still = dlopen(c.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(still, nullptr) << "the refused library stays loaded";
        if (still != nullptr) dlclose(still);
    }
    // A library that cannot be opened records the loader's detail.
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_COMPONENT)), "SNC (Secure Network Communication)");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_ERROR)),
              "SncPDLInit(#2 )==SNCERR_INIT\nUnable to load GSS-API ELF shared library\nnamed "
              "\"relative/libgss.so\"");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_SYSCALL)), "dlopen");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_RC)), "-1");
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_DETAIL)),
              "dlopen(\"relative/libgss.so\") FAILED\n  \"refused: a path must be absolute\" ");
    // A name the bridge refuses never reaches the loader, which so records
    // nothing: the detail names the call.
    const std::string too_long = "/nonexistent/" + std::string(300, 'z');
    EXPECT_EQ(SncPDLInit(1, too_long.c_str(), true), SNCERR_INIT);
    // The path has 13 + 300 = 313 characters, and the detail quotes only the first 128 of them.
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_DETAIL)), "DlLoadLib(\"" + too_long.substr(0, 128) + "\") FAILED");
    // Nor does a record left from before count, unless the loader wrote it
    // with the code this load failed with (-3 for the refused name).
    struct Left {
        const VUN_UTF16* component;
        int code;
        bool taken;
    };
    // Both the component and the code have to fit. The first row has the right component with
    // another code, the third the right code from another component; only the second, with both,
    // lends its detail to the new record.
    for (const Left& l :
         {Left{u"DL (Dynamic Loader)", DLENOACCESS, false}, Left{u"DL (Dynamic Loader)", DLEINVAL, true},
          Left{u"NI (network interface)", DLEINVAL, false}}) {
        SCOPED_TRACE(std::to_string(l.code) + (l.taken ? " taken" : " not taken"));
        ErrSetSys(l.component, 1, u"", 0, 0, u"earlier", l.code, u"earlier detail", u"", 0);
        EXPECT_EQ(SncPDLInit(1, too_long.c_str(), true), SNCERR_INIT);
        EXPECT_EQ(A(ErrGetFld(ERR_FLD_DETAIL)),
                  l.taken ? std::string("earlier detail")
                          : "DlLoadLib(\"" + too_long.substr(0, 128) + "\") FAILED");
    }
    // The library is one that loads at index 0, so it is the index 4 that is refused, and with a
    // code of its own instead of SNCERR_INIT.
    EXPECT_EQ(SncPDLInit(4, kMit, true), SNCERR_INTERNAL);
}

TEST_F(SncLoader, NtlmMechanismOffersAuthenticationOnly) {
    ASSERT_EQ(SncPDLInit(0, Shim("ntlmoid").c_str(), true), 0);
    const SNC_ADAPTER* a = snc_ads[0];
    EXPECT_EQ(a->mech_id, 4);
    EXPECT_STREQ(a->prefix, "vunntlm");
    // The adapter claims neither integrity nor privacy, which leaves level 1, authentication.
    EXPECT_EQ(a->maxavail, 1);
    EXPECT_EQ(a->mutual_auth, 0);
    EXPECT_EQ(a->replay_detect, 0);
    EXPECT_TRUE(SncPCompareOID(a->mech_oid, snc_ntlm_mech_oid()));
    EXPECT_NE(a->nt_oids[6], nullptr);
    EXPECT_FALSE(SncPCompareOID(a->nt_oids[6], a->mech_oid));
    // The longest prefix, seven characters, still leaves 254 in all.
    const std::string fits = "p/vunntlm:" + std::string(244, 'a');
    SNC_XPNAME name{};
    EXPECT_EQ(SncPImportPrName(nullptr, "test", fits.c_str(), 0, &name), 0);
    EXPECT_EQ(name.printable, fits);
    EXPECT_EQ(SncPImportPrName(nullptr, "test", (fits + "a").c_str(), 0, &name), SNCERR_NAME_TOO_LONG);
}

// Which text the adapter shows depends on the symbols the library has and on the version it
// reports. The rows cover three shims and, for the first, versions on both sides of each change:
// 7.1, then 8.2 and 8.3, then 8.4 and above.
TEST_F(SncLoader, SingleSignOnAdapterNamesWhatItFinds) {
    struct Case {
        const char* shim;
        const char* version;  // SNC_SHIM_CRYPTO, null: unset
        const char* ident;
        int family;
        int check;
        const char* product;
        const char* record_size = nullptr;  // SNC_SHIM_RECORD_SIZE
        bool kelmdir = true;                // the library reports its directory
    };
    const Case cases[] = {
        {"kelmor_crypto", "8.5", "Internal SNC-Adapter (Rev 1.1) to Farrowkit", 1, 1, "Test crypto 8.5"},
        {"kelmor_crypto", "8.2", "Internal SNC-Adapter (Rev 1.1) to Quillet Login Library", 1, 1,
         "Test crypto 8.2"},
        {"kelmor_crypto", "8.4", "Internal SNC-Adapter (Rev 1.1) to Farrowkit", 1, 1, "Test crypto 8.4"},
        {"kelmor_crypto", "9.1", "Internal SNC-Adapter (Rev 1.1) to Farrowkit", 1, 1, "Test crypto 9.1"},
        {"kelmor_crypto", "8.3", "Internal SNC-Adapter (Rev 1.1) to Quillet Login Library", 1, 1,
         "Test crypto 8.3"},
        {"kelmor_crypto", "7.1", "Internal SNC-Adapter (Rev 1.1) to VUNCRYPTOLIB 5.x", 1, 0, ""},
        // A record of 57 bytes holds the product text.
        {"kelmor_crypto", "7.1", "Internal SNC-Adapter (Rev 1.1) to VUNCRYPTOLIB 5.x", 1, 0,
         "Test crypto 7.1", "57"},
        {"kelmor_crypto", nullptr, "Internal SNC-Adapter (Rev 1.1) to VUNCRYPTOLIB 5.x", 1, 0, ""},
        {"kelmor_crypto", nullptr, "Internal SNC-Adapter (Rev 1.1) to VUNCRYPTOLIB 5.x", 1, 0, "", nullptr,
         false},
        {"kelmor_sso", nullptr, "Internal SNC-Adapter (Rev 1.1) to VUN Grovemark Single Sign-On v1.x", 0, 1,
         ""},
        {"kelmor_plain", nullptr, "Internal SNC-Adapter (Rev 1.1) to VUN Single Sign-On GSS-API v2", 0, 0,
         ""},
    };
    for (const Case& c : cases) {
        TraceFile trace(1);
        // Each knob is either set or removed in every round, so a row does not inherit the
        // settings of the one before.
        c.version != nullptr ? setenv("SNC_SHIM_CRYPTO", c.version, 1) : unsetenv("SNC_SHIM_CRYPTO");
        c.record_size != nullptr ? setenv("SNC_SHIM_RECORD_SIZE", c.record_size, 1)
                                 : unsetenv("SNC_SHIM_RECORD_SIZE");
        c.kelmdir ? unsetenv("SNC_SHIM_KELMDIR") : setenv("SNC_SHIM_KELMDIR", "none", 1);
        ASSERT_EQ(SncPDLInit(0, Shim(c.shim).c_str(), true), 0) << c.shim << trace.TextWithoutThreadIds();
        const SNC_ADAPTER* a = snc_ads[0];
        EXPECT_EQ(a->mech_id, 3);
        EXPECT_STREQ(a->prefix, "vunsso");
        EXPECT_STREQ(a->ident, c.ident) << c.shim << " " << (c.version ? c.version : "-");
        EXPECT_EQ(a->crypto_lib_family, c.family);
        EXPECT_EQ(a->snc_check_supported, c.check);
        EXPECT_STREQ(a->product, c.product);
        std::string text = trace.TextWithoutThreadIds();
        // Comparing two truth values checks both directions: the line must appear for a row that
        // expects it and must be absent for any other.
        EXPECT_EQ(text.find("  KELMDIR=\"/opt/kelm\" (from environment)\n") != std::string::npos,
                  c.family == 1 && c.kelmdir)
            << text;
        EXPECT_EQ(text.find("  KELMDIR=\"?? Unset ??\" (from <unknown>)\n") != std::string::npos, !c.kelmdir)
            << text;
        EXPECT_EQ(text.find("  Product Version = ") != std::string::npos, *c.product != 0);
        // The fixed prefix "kelmor" names this adapter too.
        SNC_XPNAME name{};
        EXPECT_EQ(SncPImportPrName(nullptr, "test", "p/kelmor:CN=X", 0, &name), 0);
        EXPECT_STREQ(name.printable, "p/kelmor:CN=X");
        EXPECT_EQ(name.kelmor_prefixed, 1);
        // The prefix has to match to its last letter; one that differs only there belongs to no
        // adapter.
        EXPECT_EQ(SncPImportPrName(nullptr, "test", "p/kelmoX:CN=X", 0, &name), SNCERR_UNKNOWN_MECH);
        EXPECT_EQ(SncPImportPrName(nullptr, "test", "p/vunsso:CN=X", 0, &name), 0);
        EXPECT_STREQ(name.printable, "p/vunsso:CN=X");
        // The record still held 1 from the name with the other prefix, so this also shows that an
        // import sets the flag anew.
        EXPECT_EQ(name.kelmor_prefixed, 0);
        // 254 characters in all, whichever prefix names the adapter.
        for (const char* prefix : {"p/kelmor:", "p/vunsso:"}) {
            // Both prefixes take 9 characters with "p/" and the colon, so 245 letters fill the
            // name up to 254.
            const std::string fits = prefix + std::string(254 - std::strlen(prefix), 'a');
            EXPECT_EQ(SncPImportPrName(nullptr, "test", fits.c_str(), 0, &name), 0) << prefix;
            EXPECT_EQ(name.printable, fits);
            EXPECT_EQ(SncPImportPrName(nullptr, "test", (fits + "a").c_str(), 0, &name), SNCERR_NAME_TOO_LONG)
                << prefix;
        }
        SncIDone();
    }
    unsetenv("SNC_SHIM_CRYPTO");
    unsetenv("SNC_SHIM_RECORD_SIZE");
    unsetenv("SNC_SHIM_KELMDIR");
}

// Each internal adapter's init function, called as the loader calls it:
// the header it fills, and 1 for no header or one shorter than 24 bytes.
TEST_F(SncLoader, InternalAdaptersFillTheHeader) {
    struct Row {
        std::string library;
        uint32_t variant;
        int mech_id;
        uint8_t protection;  // has_integ and has_conf
        uint8_t opt_flag;
        uint8_t mutual;  // mutual_auth and replay_detect
        const char* short_name;
    };
    const Row rows[] = {
        {kMit, 0, 2, 1, 1, 1, "krb5"},
        {Shim("kelmor_plain"), 1, 3, 1, 0, 1, "vunsso"},
        {Shim("ntlmoid"), 0, 4, 0, 0, 0, "vunntlm"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.short_name);
        // The load is only there to obtain the init function and a valid handle at index 0. The
        // function then fills the separate header h, so the adapter's own data plays no part in
        // the checks.
        ASSERT_EQ(SncPDLInit(0, r.library.c_str(), true), 0);
        auto init = reinterpret_cast<snc_init_adapter_f>(snc_ads[0]->funcs[GSS_SLOT_ADAPTER_INIT]);
        SNC_ADAPTER h{};
        // 23 bytes is one short of the smallest header accepted and 24 is that smallest size. The
        // refused calls come first, so the values checked below come from the third.
        EXPECT_EQ(init(&h, 23, 0), 1);
        EXPECT_EQ(init(nullptr, SNC_ADAPTER_HEADER_SIZE, 0), 1);
        EXPECT_EQ(init(&h, 24, 0), 0);
        EXPECT_EQ(h.interface_rev, 1u);
        EXPECT_EQ(h.variant, r.variant);
        EXPECT_EQ(h.mech_id, r.mech_id);
        EXPECT_EQ(h.has_integ, r.protection);
        EXPECT_EQ(h.has_conf, r.protection);
        EXPECT_EQ(h.opt_flag, r.opt_flag);
        EXPECT_EQ(h.exportable, 1);
        EXPECT_EQ(h.wrap_overhead, 100u);
        EXPECT_EQ(h.mutual_auth, r.mutual);
        EXPECT_EQ(h.replay_detect, r.mutual);
        EXPECT_STREQ(h.short_name, r.short_name);
        EXPECT_NE(h.nametypes[0], nullptr);
        // The first two private name types share one OID object, so the pointers themselves are
        // equal; the third entry is empty.
        EXPECT_EQ(h.nametypes[1], h.nametypes[0]);
        EXPECT_EQ(h.nametypes[2], nullptr);
        SncIDone();
    }
    // The version record is read only from a header longer than 96 bytes,
    // and only the loader handle of a valid index is asked.
    setenv("SNC_SHIM_CRYPTO", "8.5", 1);
    ASSERT_EQ(SncPDLInit(0, Shim("kelmor_crypto").c_str(), true), 0);
    auto init = reinterpret_cast<snc_init_adapter_f>(snc_ads[0]->funcs[GSS_SLOT_ADAPTER_INIT]);
    SNC_ADAPTER h{};
    // With 96 bytes the version is not asked for, and the adapter falls back to the text and the
    // flag of an unknown version. With 97 bytes it reads 8.5 and names the newer library.
    EXPECT_EQ(init(&h, 96, 0), 0);
    EXPECT_STREQ(h.ident_text, "Internal SNC-Adapter (Rev 1.1) to VUNCRYPTOLIB 5.x");
    EXPECT_EQ(h.snc_check_supported, 0);
    // Cleared between the calls, so nothing that the previous one wrote can satisfy the next
    // check.
    h = SNC_ADAPTER{};
    EXPECT_EQ(init(&h, 97, 0), 0);
    EXPECT_STREQ(h.ident_text, "Internal SNC-Adapter (Rev 1.1) to Farrowkit");
    // Indexes below and beyond the table have no handle to ask for symbols. The adapter then gives
    // its plain text and family 0, although the library it belongs to has the crypto entry.
    for (int index : {-1, SNC_MAX_ADAPTERS, 7}) {
        h = SNC_ADAPTER{};
        EXPECT_EQ(init(&h, SNC_ADAPTER_HEADER_SIZE, index), 0);
        EXPECT_STREQ(h.ident_text, "Internal SNC-Adapter (Rev 1.1) to VUN Single Sign-On GSS-API v2")
            << index;
        EXPECT_EQ(h.crypto_lib_family, 0) << index;
    }
    unsetenv("SNC_SHIM_CRYPTO");
}

TEST_F(SncLoader, TwoLibrariesTakeTheNextIndexes) {
    ASSERT_EQ(SncPDLInit(0, kMit, true), 0);
    ASSERT_EQ(SncPDLInit(1, Shim("external").c_str(), true), 0);
    EXPECT_EQ(snc_ads_count, 2);
    EXPECT_EQ(snc_ads[0]->mech_id, 2);
    EXPECT_EQ(snc_ads[1]->mech_id, 7);
    // Different handles show that the second load opened its own library and did not take over the
    // first one's entry.
    EXPECT_NE(snc_dl_hdl[0], snc_dl_hdl[1]);
    EXPECT_EQ(snc_max_wrap_overhead.load(), 100u);
}

TEST_F(SncLoader, OidComparisons) {
    unsigned char a_bytes[] = {1, 2, 3};
    unsigned char b_bytes[] = {1, 2, 4};
    // The descriptors a and a2 are separate but equal, b differs in its last byte only, and
    // shorter uses the same bytes as a, so that its length alone sets it apart.
    gss_OID_desc a{3, a_bytes}, a2{3, a_bytes}, b{3, b_bytes}, shorter{2, a_bytes};
    // The matching entry comes second, so the search has to go past one that does not match.
    gss_OID_desc elements[] = {b, a2};
    gss_OID_set_desc set{2, elements};
    EXPECT_TRUE(SncPCompareOID(&a, &a2));
    EXPECT_FALSE(SncPCompareOID(&a, &b));
    EXPECT_FALSE(SncPCompareOID(&a, &shorter));
    EXPECT_FALSE(SncPCompareOID(&a, nullptr));
    EXPECT_TRUE(SncPOIDinOIDset(&a, &set));
    EXPECT_FALSE(SncPOIDinOIDset(&shorter, &set));
    EXPECT_FALSE(SncPOIDinOIDset(nullptr, &set));
    EXPECT_FALSE(SncPOIDinOIDset(&a, nullptr));
    EXPECT_STREQ(SncIDLErrName(DLENOACCESS), "DLENOACCESS");
    EXPECT_STREQ(SncIDLErrName(DLEINVAL), "DLEINVAL");
    EXPECT_STREQ(SncIDLErrName(DLENOHANDLE), "DLEOVERFLOW");
    // A code without a name is given as its decimal number.
    EXPECT_STREQ(SncIDLErrName(-9), "-9");
}

// A missing entry point leaves the failing stand-in in its slot; what its
// kind makes of that: nothing for an optional call, a flag for the caller
// to act on otherwise. A prefixed name longer than the buffer is refused.
TEST_F(SncLoader, MissingEntryPointsByKind) {
    // The loader receives its table as const void*, so this struct has to keep the layout it
    // reads: name, slot, kind, flags, with a null name as the last row. The compiler cannot notice
    // a difference, and a change to the loader's row has to be repeated here.
    struct Call {
        const char* name;
        int slot;
        int kind;
        void* flags;
    };
    // The expected mask shows how a kind is reported. A missing transfer call gives 2 and no trace
    // line when it is not needed, but 1 and a line when it is, just like a required call. Kinds 16
    // and 4 come back as themselves without a line, and what follows from them is left to the
    // caller.
    struct Row {
        const char* label;
        const char* name;
        int kind;
        bool need;
        int rc;
        int mask;
        bool unresolved_line;
    } rows[] = {
        {"optional", "no_such_call", 0, true, 0, 0, false},
        {"required", "no_such_call", 1, false, 0, 1, true},
        {"transfer not needed", "no_such_call", 2, false, 0, 2, false},
        {"transfer needed", "no_such_call", 2, true, 0, 1, true},
        {"version 2 protection", "no_such_call", 16, true, 0, 16, false},
        {"adapter entry", "no_such_call", 4, true, 0, 4, false},
        {"58 units after the prefix", nullptr, 0, true, 0, 0, false},
        {"59 units after the prefix", nullptr, 0, true, SNCERR_INTERNAL, 0, false},
    };
    // Loaded directly and not through SncPDLInit, so no adapter owns the handle and the test has
    // to unload it itself.
    DL_HANDLE handle = -1;
    ASSERT_EQ(SncPDlLoadLib(kMit, &handle), DL_OK);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // Without a name: one of 58 or 59 units, "gss_" making 62 or 63.
        const std::string name = r.name != nullptr ? r.name : std::string(r.rc == 0 ? 58 : 59, 'x');
        // The first row is a call the library does have. It must add nothing to the mask although
        // its kind is 16, so each bit seen comes from the second row. The table only points to the
        // text of name, which therefore has to outlive it.
        const Call table[] = {{"wrap", GSS_SLOT_WRAP, 16, nullptr},
                              {name.c_str(), GSS_SLOT_WRAP_SIZE_LIMIT, r.kind, nullptr},
                              {nullptr, 0, 0, nullptr}};
        gss_any_f slots[GSS_SLOT_COUNT] = {};
        // Starts at -1, so an expected 0 proves that the function wrote the value.
        int mask = -1;
        TraceFile trace(1);
        EXPECT_EQ(SncIResolveFunctions(handle, slots, table, "gss_", r.need, &mask), r.rc);
        EXPECT_EQ(mask, r.mask);
        EXPECT_NE(slots[GSS_SLOT_WRAP], nullptr);
        if (r.rc == 0) {
            EXPECT_EQ(slots[GSS_SLOT_WRAP_SIZE_LIMIT], DummyFunc());
            if (slots[GSS_SLOT_WRAP_SIZE_LIMIT] == DummyFunc()) {
                EXPECT_EQ(reinterpret_cast<OM_uint32 (*)()>(slots[GSS_SLOT_WRAP_SIZE_LIMIT])(),
                          GSS_S_FAILURE);
            }
        } else {
            EXPECT_NE(trace.TextWithoutThreadIds().find("SncIResolveFunctions(): function name xxxx"),
                      std::string::npos);
        }
        EXPECT_EQ(trace.TextWithoutThreadIds().find("Unresolved GSS-API function: gss_no_such_call") !=
                      std::string::npos,
                  r.unresolved_line);
    }
    // The same handle is used once more below, now that its library has been unloaded.
    EXPECT_EQ(DlUnloadLib(&handle), DL_OK);

    // A handle the loader no longer knows: any other loader code ends the
    // lookup at once.
    const Call table[] = {{"wrap", GSS_SLOT_WRAP, 16, nullptr}, {nullptr, 0, 0, nullptr}};
    gss_any_f slots[GSS_SLOT_COUNT] = {};
    int mask = -1;
    TraceFile trace(1);
    EXPECT_EQ(SncIResolveFunctions(handle, slots, table, "gss_", true, &mask), SNCERR_INIT);
    EXPECT_EQ(slots[GSS_SLOT_WRAP], DummyFunc());
    EXPECT_EQ(mask, 0);
    EXPECT_NE(trace.TextWithoutThreadIds().find("SncIResolveFunctions(): DlLoadFunc(wrap)==DLEINVAL"),
              std::string::npos)
        << trace.TextWithoutThreadIds();
}

// Which entry points a library must have: one without any names each
// required call, the context transfer calls only where they are asked for;
// one without the protection calls of either version names the four of
// version 1.
TEST_F(SncLoader, EveryRequiredEntryPointIsNamed) {
    // Changing which calls the loader insists on has to be repeated here, as the sets are compared
    // as a whole: a name too many fails just like one missing.
    const std::set<std::string> required = {
        "gss_acquire_cred",       "gss_release_cred",    "gss_init_sec_context", "gss_accept_sec_context",
        "gss_delete_sec_context", "gss_context_time",    "gss_display_status",   "gss_indicate_mechs",
        "gss_compare_name",       "gss_display_name",    "gss_import_name",      "gss_release_name",
        "gss_release_buffer",     "gss_release_oid_set", "gss_inquire_cred",     "gss_inquire_context",
        "gss_canonicalize_name",  "gss_export_name"};
    const std::set<std::string> transfer = {"gss_export_sec_context", "gss_import_sec_context"};
    // Collects the word after each mark, up to a blank or line end. If neither follows, the length
    // passed to substr is larger than the rest and the word runs to the end of the text. A set
    // drops repeats and the order of the lines.
    auto named = [](const std::string& text) {
        const std::string mark = "Unresolved GSS-API function: ";
        std::set<std::string> names;
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
            const size_t from = at + mark.size();
            names.insert(text.substr(from, text.find_first_of(" \n", from) - from));
        }
        return names;
    };
    for (const bool need : {false, true}) {
        SCOPED_TRACE(need ? "transfer needed" : "transfer not needed");
        TraceFile trace(1);
        // The C library can be opened but has none of the GSS-API names, so each required call is
        // reported in a single load. This also shows that the loader does not stop at the first
        // one missing.
        EXPECT_EQ(SncPDLInit(0, "libc.so.6", need), SNCERR_INIT);
        EXPECT_EQ(snc_ads[0], nullptr);
        std::set<std::string> expected = required;
        if (need) expected.insert(transfer.begin(), transfer.end());
        EXPECT_EQ(named(trace.TextWithoutThreadIds()), expected);
    }
    TraceFile trace(1);
    EXPECT_EQ(SncPDLInit(0, Shim("noprotection").c_str(), true), SNCERR_INIT);
    // The version 1 names are the last ones tried, so those are reported, and the version 2 names
    // that were also missing are not.
    EXPECT_EQ(named(trace.TextWithoutThreadIds()),
              (std::set<std::string>{"gss_seal", "gss_unseal", "gss_sign", "gss_verify"}));
}

TEST_F(SncLoader, QuietCredentialCheckWithoutCredentials) {
    ASSERT_EQ(SncPDLInit(0, kMit, true), 0);
    SNC_HDL_DESC* d = DefaultDescriptor();
    ASSERT_NE(d, nullptr);
    // Name type 6 for adapter 0; the text is 14 characters long.
    ASSERT_EQ(SncPSetName(6, 0, "alice@SNC.TEST", 14, &d->me), 0);
    ErrSetSys(u"untouched", 1, u"", 0, 0, u"marker", 1, u"", u"", 0);
    OM_uint32 lifetime = 99;
    {
        snctest::GssLibraryLeakAllowed leak;
        // Having no credentials is an answer here and not an error: the result is 0 and the
        // lifetime goes from 99 to 0. A caller has to look at the lifetime to know, as the
        // thread's error record is left alone.
        EXPECT_EQ(SncPCheckCred(d, GSS_C_INITIATE, &lifetime), 0);
    }
    EXPECT_EQ(lifetime, 0u);
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_COMPONENT)), "untouched");
    // Not quiet: -4 with the library's texts, recorded for the thread.
    gss_cred_id_t cred = nullptr;
    d->err_count = 0;
    {
        snctest::GssLibraryLeakAllowed leak;
        EXPECT_EQ(SncPAcquireCred(d, &d->me, GSS_C_INITIATE, false, &cred, nullptr), SNCERR_GSSAPI);
    }
    EXPECT_EQ(cred, nullptr);
    EXPECT_EQ(A(ErrGetFld(ERR_FLD_RC)), "-4");
    ASSERT_NE(d->err, nullptr);
    EXPECT_STREQ(d->err->message, "Could't acquire INITIATING credentials for\n");
    // A major status also carries calling errors and supplementary bits, so only the routine error
    // part is compared.
    EXPECT_EQ(d->last_major & GSS_ROUTINE_ERROR_MASK, GSS_S_NO_CRED);

    // A descriptor whose index names no loaded adapter: 0 with no lifetime.
    for (uint32_t idx : {1u, 3u}) {
        TraceFile trace(1);
        d->idx = idx;
        lifetime = 99;
        EXPECT_EQ(SncPCheckCred(d, GSS_C_INITIATE, &lifetime), 0);
        EXPECT_EQ(lifetime, 0u);
        // The descriptor belongs to adapter 0 and is used again, so its index is put back at once.
        d->idx = 0;
        EXPECT_NE(trace.TextWithoutThreadIds().find("SncPCheckCred(): snc_hdl->idx(" + std::to_string(idx) +
                                                    ") > snc_ads_count(1) !?"),
                  std::string::npos)
            << trace.TextWithoutThreadIds();
    }
}

// A library's answer to a credential request: only a plain "no credentials"
// or "expired" passes quietly, and only for a caller that takes the lifetime;
// any other failure is -4 on the descriptor, and for the thread unless quiet.
OM_uint32 acquire_answer = GSS_S_COMPLETE;
gss_OID_set_desc acquire_mechs{};  // the set it was asked for
OM_uint32 AnsweringAcquire(OM_uint32* minor, gss_name_t, OM_uint32, gss_OID_set mechs, gss_cred_usage_t,
                           gss_cred_id_t* cred, gss_OID_set*, OM_uint32* time) {
    // Copies the count and the element pointer, because the caller's set need not exist any more
    // when the test looks at it.
    acquire_mechs = mechs != nullptr ? *mechs : gss_OID_set_desc{};
    *minor = 0;
    *cred = nullptr;
    // Hands out a lifetime even along with a failure. The rows expect 0, which shows that
    // SncPAcquireCred does not pass on this 77.
    if (time != nullptr) *time = 77;
    return acquire_answer;
}

TEST_F(SncLoader, AcquireIsQuietOnlyAboutPlainMissingCredentials) {
    ASSERT_EQ(SncPDLInit(0, kMit, true), 0);
    SNC_HDL_DESC* d = DefaultDescriptor();
    ASSERT_NE(d, nullptr);
    struct Row {
        const char* what;
        // The quiet way needs the whole status to match. GSS_S_NO_CRED with the calling error
        // 0x01000000 added, or the expired status with the bit 0x0008, contains the right routine
        // error but is still reported as -4.
        OM_uint32 major;
        bool quiet;
        bool lifetime;  // the caller takes one
        bool named;
        int usage;
        int rc;
        const char* message;  // of the descriptor's record, null for none
        bool thread;          // recorded for the thread too
    } rows[] = {
        {"no credentials", GSS_S_NO_CRED, true, true, true, GSS_C_INITIATE, 0, nullptr, false},
        {"expired", GSS_S_CREDENTIALS_EXPIRED, true, true, false, GSS_C_ACCEPT, 0, nullptr, false},
        {"no credentials beside a calling error", GSS_S_NO_CRED | 0x01000000, true, true, true,
         GSS_C_INITIATE, SNCERR_GSSAPI, "Could't acquire INITIATING credentials for\n", false},
        {"expired beside a supplementary bit", GSS_S_CREDENTIALS_EXPIRED | 0x0008, true, true, true,
         GSS_C_INITIATE, SNCERR_GSSAPI, "Could't acquire INITIATING credentials for\n", false},
        {"failure", GSS_S_FAILURE, true, true, false, GSS_C_ACCEPT, SNCERR_GSSAPI,
         "Could't acquire DEFAULT ACCEPTING credentials\n", false},
        {"no lifetime taken", GSS_S_NO_CRED, true, false, true, GSS_C_ACCEPT, SNCERR_GSSAPI,
         "Could't acquire ACCEPTING credentials for\n", false},
        {"not quiet", GSS_S_CREDENTIALS_EXPIRED, false, true, false, GSS_C_INITIATE, SNCERR_GSSAPI,
         "Could't acquire DEFAULT INITIATING credentials\n", true},
    };
    gss_any_f kept = snc_ads[0]->funcs[GSS_SLOT_ACQUIRE_CRED];
    // Only this one slot is replaced; the names in the rows are still made by the real library.
    // The old entry is put back at the end.
    snc_ads[0]->funcs[GSS_SLOT_ACQUIRE_CRED] = reinterpret_cast<gss_any_f>(&AnsweringAcquire);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SNC_XPNAME name{};
        if (r.named) {
            ASSERT_EQ(SncPSetName(6, 0, "alice@SNC.TEST", 14, &name), 0);
        }
        acquire_answer = r.major;
        d->err_count = 0;
        // Removes the record of the previous row, so a null d->err afterwards means that this call
        // recorded nothing.
        SncIFreeErrRecord(d);
        ErrSetSys(u"untouched", 1, u"", 0, 0, u"marker", 1, u"", u"", 0);
        gss_cred_id_t cred = nullptr;
        OM_uint32 lifetime = 99;
        // A row that takes no lifetime passes null, and the local variable then has to keep its
        // 99.
        EXPECT_EQ(SncPAcquireCred(d, &name, r.usage, r.quiet, &cred, r.lifetime ? &lifetime : nullptr), r.rc);
        EXPECT_EQ(cred, nullptr);
        EXPECT_EQ(lifetime, r.lifetime ? 0u : 99u);
        if (r.message == nullptr) {
            EXPECT_EQ(d->err, nullptr);
        } else if (d->err != nullptr) {
            EXPECT_STREQ(d->err->message, r.message);
            EXPECT_STREQ(d->err->gss_call, "gss_acquire_cred");
            EXPECT_EQ(d->err->detail_is_text, 1);
            // For the default credentials the detail is still there, with nothing between the
            // quotes.
            EXPECT_EQ(reinterpret_cast<const char*>(d->err->detail),
                      std::string("name=\"") + (r.named ? name.printable : "") + "\"");
        } else {
            ADD_FAILURE() << "no record";
        }
        EXPECT_EQ(A(ErrGetFld(ERR_FLD_COMPONENT)) != "untouched", r.thread);
        // The one mechanism of the adapter.
        EXPECT_EQ(acquire_mechs.count, 1u);
        // The set handed to the library points straight at the adapter's own OID, so credentials
        // are asked for this mechanism and not for each one the library offers.
        EXPECT_EQ(acquire_mechs.elements, snc_ads[0]->mech_oid);
        SncPFreeXPName(&name);
    }
    // A descriptor whose index is past the loaded adapters takes adapter 0.
    SNC_XPNAME none{};
    // Unlike SncPCheckCred, which gives up on such an index, this call goes on with adapter 0 and
    // writes that index into the descriptor as well as the name.
    d->idx = 1;
    acquire_answer = GSS_S_NO_CRED;
    gss_cred_id_t cred = nullptr;
    OM_uint32 lifetime = 99;
    EXPECT_EQ(SncPAcquireCred(d, &none, GSS_C_INITIATE, true, &cred, &lifetime), 0);
    EXPECT_EQ(d->idx, 0u);
    EXPECT_EQ(none.adapter_idx, 0);
    snc_ads[0]->funcs[GSS_SLOT_ACQUIRE_CRED] = kept;
}

// A name the library will not take: -4 with no GSS-API name left, the
// printable name as text detail or the exported token as bytes; an exported
// name is never canonicalized.
template <typename In>
OM_uint32 RefusingNameCall(OM_uint32* minor, In, gss_OID, gss_name_t* out) {
    *minor = 0;
    *out = nullptr;
    return GSS_S_BAD_NAME;
}

TEST_F(SncLoader, NameImportFailures) {
    ASSERT_EQ(SncPDLInit(0, kMit, true), 0);
    SNC_HDL_DESC* d = DefaultDescriptor();
    ASSERT_NE(d, nullptr);
    // The last row expects success even though its slot refuses: that works only if the
    // canonicalize call is not made for an exported name.
    struct Row {
        const char* what;
        bool exported;
        int slot;
        int rc;
        const char* call;
    } rows[] = {
        {"printable, import refused", false, GSS_SLOT_IMPORT_NAME, SNCERR_GSSAPI, "gss_import_name"},
        {"printable, canonicalize refused", false, GSS_SLOT_CANONICALIZE_NAME, SNCERR_GSSAPI,
         "gss_canonicalize_name"},
        {"exported, import refused", true, GSS_SLOT_IMPORT_NAME, SNCERR_GSSAPI, "gss_import_name"},
        {"exported, canonicalize refused", true, GSS_SLOT_CANONICALIZE_NAME, 0, nullptr},
    };
    // The two calls differ only in their input argument, a buffer or a name. The slot gets the
    // version with its own type, since calling a function through a pointer of another type is
    // undefined.
    auto refusing = [](int slot) {
        return slot == GSS_SLOT_IMPORT_NAME ? reinterpret_cast<gss_any_f>(&RefusingNameCall<gss_buffer_t>)
                                            : reinterpret_cast<gss_any_f>(&RefusingNameCall<gss_name_t>);
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SNC_XPNAME name{};
        // SncPSetNewName also produces the exported form, which SncPImportPrName does not. Either
        // name is made before the slot is replaced, because the real library calls are needed for
        // it.
        ASSERT_EQ(r.exported ? SncPSetNewName(d, &name, "p:alice@SNC.TEST", 0, false)
                             : SncPImportPrName(d, "test", "p:alice@SNC.TEST", 0, &name),
                  0);
        ASSERT_EQ(name.aclkey != nullptr, r.exported);
        // The key starts with the two bytes of the mechanism id, and the library's token is what
        // follows them.
        const std::string token =
            r.exported ? std::string(reinterpret_cast<const char*>(name.aclkey) + 2, name.aclkey_len - 2u)
                       : std::string();
        d->err_count = 0;
        SncIFreeErrRecord(d);
        ErrSetSys(u"untouched", 1, u"", 0, 0, u"marker", 1, u"", u"", 0);
        gss_any_f kept = snc_ads[0]->funcs[r.slot];
        snc_ads[0]->funcs[r.slot] = refusing(r.slot);
        gss_name_t gname = nullptr;
        int index = -1;
        TraceFile trace(1);
        int rc = SncPGSSImportName(d, &name, &gname, &index);
        // Put back right after the call, so that releasing the name and the next row work with the
        // real library.
        snc_ads[0]->funcs[r.slot] = kept;
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(index, 0);
        EXPECT_EQ(gname != nullptr, rc == 0);
        SncPReleaseName(snc_ads[0], "test", __LINE__, &gname);
        if (r.call == nullptr) {
            EXPECT_EQ(d->err, nullptr);
        } else if (d->err != nullptr) {
            EXPECT_STREQ(d->err->message, "Import of a name failed");
            EXPECT_STREQ(d->err->gss_call, r.call);
            EXPECT_EQ(d->err->detail_is_text, r.exported ? 0 : 1);
            // Compared by length and not as a C string, because an exported token may contain zero
            // bytes.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->err->detail), d->err->detail_len),
                      r.exported ? token : "name=\"p:alice@SNC.TEST\"");
            EXPECT_EQ(A(ErrGetFld(ERR_FLD_RC)), "-4");
            EXPECT_NE(trace.TextWithoutThreadIds().find("*** ERROR => SncPGSSImportName()==SNCERR_GSSAPI"),
                      std::string::npos);
        } else {
            ADD_FAILURE() << "no record";
        }
        SncPFreeXPName(&name);
    }
    // No name: the default name, of the descriptor's adapter or of adapter 0
    // when the descriptor's is not loaded or there is no descriptor.
    for (uint32_t idx : {0u, 1u, 9u}) {
        SNC_XPNAME none{};
        none.adapter_idx = 3;
        d->idx = idx;
        gss_name_t gname = nullptr;
        int index = -1;
        EXPECT_EQ(SncPGSSImportName(idx != 9 ? d : nullptr, &none, &gname, &index), 0);
        EXPECT_EQ(gname, nullptr);
        EXPECT_EQ(index, 0) << idx;
        EXPECT_EQ(none.adapter_idx, 0) << idx;
    }
    d->idx = 0;
}

// A name of the second adapter handed with a descriptor of the first: the
// descriptor follows the name, with its mechanism id, unless it already has
// a security context.
TEST_F(SncLoader, CredentialsForANameOfAnotherAdapter) {
    ASSERT_EQ(SncPDLInit(0, kMit, true), 0);
    ASSERT_EQ(SncPDLInit(1, Shim("external").c_str(), true), 0);
    SNC_HDL_DESC* d = DefaultDescriptor();
    ASSERT_NE(d, nullptr);
    struct Row {
        const char* name;
        bool has_context;
        int rc;
        uint32_t idx_after;
    } rows[] = {
        {"no context yet", false, SNCERR_GSSAPI, 1},  // no credentials anywhere
        {"context in place", true, SNCERR_INTERNAL, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SNC_XPNAME name{};
        ASSERT_EQ(SncPSetName(6, 1, "alice@SNC.TEST", 14, &name), 0);
        // The first row moves the descriptor to adapter 1, so index and mechanism id are both set
        // back before each call.
        d->idx = 0;
        d->mech_id = uint32_t(snc_ads[0]->mech_id);
        d->err_count = 0;
        int fake = 0;
        // The address of a local variable serves only as a value that is not null. It is no real
        // context, so it is removed after the call, before any cleanup could pass it to the
        // library.
        d->ctx = r.has_context ? reinterpret_cast<gss_ctx_id_t>(&fake) : nullptr;
        TraceFile trace(1);
        gss_cred_id_t cred = nullptr;
        {
            // Leaks are tolerated only in the row that gets as far as the library; the refused one
            // is still checked.
            snctest::GssLibraryLeakAllowed leak(r.rc == SNCERR_GSSAPI);
            EXPECT_EQ(SncPAcquireCred(d, &name, GSS_C_INITIATE, false, &cred, nullptr), r.rc);
        }
        d->ctx = nullptr;
        EXPECT_EQ(cred, nullptr);
        EXPECT_EQ(d->idx, r.idx_after);
        // The two fields have to change together: a descriptor with the index of one adapter and
        // the mechanism id of another would contradict itself.
        EXPECT_EQ(d->mech_id, uint32_t(snc_ads[r.idx_after]->mech_id));
        EXPECT_NE(trace.TextWithoutThreadIds().find(
                      "SncPAcquireCred(): Huh--Bug? p_id->idx(1)!= p_snc_hdl->idx(0)\n\tsecurity context "
                      "establishment might fail"),
                  std::string::npos)
            << trace.TextWithoutThreadIds();
        SncPFreeXPName(&name);
    }
    d->idx = 0;
}

// Loading into an index that still holds an adapter replaces it, with a
// line saying so: the old library is unloaded and the index counts once.
TEST_F(SncLoader, LoadingOverAnAdapterReplacesIt) {
    ASSERT_EQ(SncPDLInit(0, kMit, true), 0);
    ASSERT_EQ(SncPDLInit(1, Shim("v1").c_str(), true), 0);
    // Gives the adapter a default descriptor, so that replacing it also has to deal with an
    // adapter already in use and not only a freshly loaded one.
    ASSERT_EQ(SncIInit(2, &snc_ads[1]->default_hdl, 1), 0);
    ASSERT_EQ(snc_ads_count, 2);
    TraceFile trace(1);
    ASSERT_EQ(SncPDLInit(1, Shim("external").c_str(), true), 0);
    ASSERT_NE(snc_ads[1], nullptr);
    EXPECT_EQ(snc_ads[1]->mech_id, 7);
    EXPECT_EQ(snc_ads_count, 2);
    // Null here means that the shim is no longer in the process, as ShimSymbol does not load
    // anything itself.
    EXPECT_EQ(ShimSymbol("v1", "gss_seal"), nullptr) << "the replaced library stays loaded";
    EXPECT_NE(trace.TextWithoutThreadIds().find("SncPDLInit(): Adapter structure #2 non-empty?!!"),
              std::string::npos)
        << trace.TextWithoutThreadIds();
    // A failed load over a filled index leaves it empty and uncounted.
    ASSERT_EQ(SncPDLInit(1, "/nonexistent/libgss.so", true), SNCERR_INIT);
    EXPECT_EQ(snc_ads[1], nullptr);
    EXPECT_EQ(snc_dl_hdl[1], -1);
    EXPECT_EQ(snc_ads_count, 1);
}

}  // namespace
