// Binding the cryptographic library as the layer does: every name through the
// dynamic loader, exactly those names exported, the test-only builds, the
// version record, KELMDIR, the FIPS property, and OpenSSL in the same process.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "openssl_ssl.h"
#include "support/temp_dir.h"
#include "tls/vuncrypto_support.h"

using namespace vctest;

namespace {

// Runs nm over the library's dynamic symbol table and keeps the third column of the lines that
// have address, type and name. If popen fails, or nm prints nothing usable, the set is empty, and
// the comparison with AllNames() then fails in the calling test.
std::set<std::string> ExportedNames(const char* file) {
    std::set<std::string> names;
    std::string cmd = "nm -D --defined-only " + LibPath(file);
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return names;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
        char addr[64], type[8], name[256];
        // The field widths are one below the array sizes, which leaves room for the terminating
        // zero.
        if (sscanf(line, "%63s %7s %255s", addr, type, name) != 3) continue;
        if (strcmp(type, "A") == 0) continue;  // the version node itself
        std::string n = name;
        // nm appends the symbol version, so "SSL_read@@VUNCRYPTO_1" is cut to "SSL_read". Without
        // an '@' find gives npos and the name stays whole.
        names.insert(n.substr(0, n.find('@')));
    }
    pclose(p);
    return names;
}

// Expands the VUNCRYPTO_CALLS list with a macro that turns the name argument into a string. The
// expected set thus comes from that list and needs no second copy here.
std::set<std::string> AllNames() {
    std::set<std::string> names;
#define VCTEST_NAME(ret, name, params, required) names.insert(#name);
    VUNCRYPTO_CALLS(VCTEST_NAME)
#undef VCTEST_NAME
    return names;
}

TEST(VuncryptoBinding, EveryNameBindsThroughTheLoader) {
    Lib lib;
    EXPECT_EQ(BindLib("libvuncrypto.so", &lib), 98);
    EXPECT_NE(lib.SSL_read, nullptr);
    EXPECT_NE(lib.Vuncryptolib_SetTraceLevel, nullptr);
    EXPECT_EQ(DlUnloadLib(&lib.handle), 0);
}

TEST(VuncryptoBinding, ExportsExactlyTheNamesUnderItsOwnVersion) {
    std::set<std::string> all = AllNames();
    // A name listed twice would collapse in the set and bring the size below 98, so this also
    // checks the list for duplicates.
    ASSERT_EQ(all.size(), 98u);
    EXPECT_EQ(ExportedNames("libvuncrypto.so"), all);
    // nm runs a second time because ExportedNames cuts off the version suffix that is counted
    // here.
    FILE* p = popen(("nm -D --defined-only " + LibPath("libvuncrypto.so")).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    int versioned = 0;
    while (fgets(line, sizeof line, p) != nullptr) versioned += strstr(line, "@@VUNCRYPTO_1") != nullptr;
    pclose(p);
    EXPECT_EQ(versioned, 98);
    // The export object does not link OpenSSL; the implementation does.
    FILE* d = popen(("readelf -d " + LibPath("libvuncrypto.so")).c_str(), "r");
    ASSERT_NE(d, nullptr);
    std::string needed;
    while (fgets(line, sizeof line, d) != nullptr)
        if (strstr(line, "NEEDED") != nullptr) needed += line;
    pclose(d);
    // This check also guards the next one: had readelf printed nothing, the text would be empty
    // and the search for "libssl" alone would pass.
    EXPECT_NE(needed.find("libvuncrypto_impl.so"), std::string::npos);
    EXPECT_EQ(needed.find("libssl"), std::string::npos);
}

// For a build with one name left out, the export set must lack just that name and BindLib must
// count 97, one below the full 98.
TEST(VuncryptoBinding, TestBuildsLeaveOutOneName) {
    struct Case {
        const char* file;
        const char* missing;
        bool in_openssl;  // a function of that name behind the library
    } cases[] = {{"libvuncrypto_test_without_SSL_read.so", "SSL_read", true},
                 {"libvuncrypto_test_noctrl.so", "SSL_ctrl", true},
                 {"libvuncrypto_test_plain.so", "vuncr_get_version", false},
                 {"libvuncrypto_test_nosuites.so", "SSL_set_cipher_suites", false},
                 {"libvuncrypto_test_nosuites_setpv.so", "SSL_set_protocol_version_flags", false},
                 {"libvuncrypto_test_nosuites_getpv.so", "SSL_get_protocol_version_flags", false},
                 {"libvuncrypto_test_nosuites_ctxpv.so", "SSL_CTX_get_protocol_version_flags", false}};
    for (const Case& c : cases) {
        std::set<std::string> expected = AllNames();
        expected.erase(c.missing);
        EXPECT_EQ(ExportedNames(c.file), expected) << c.file;
        Lib lib;
        EXPECT_EQ(BindLib(c.file, &lib), 97) << c.file;
        // The loader still finds OpenSSL's function of that name behind it.
        void* fn = nullptr;
        std::u16string name = Wide(c.missing);
        if (c.in_openssl) {
            // A lookup through a library handle also searches the libraries it depends on, so a
            // left-out SSL_read is still found, but in OpenSSL. FromFile tells the two apart by
            // where the address lies. The count of 97 above shows that BindLib doesn't take such a
            // function for the library's own.
            EXPECT_EQ(DlLoadFunc(lib.handle, reinterpret_cast<const VUN_UTF16*>(name.c_str()), nullptr, &fn),
                      0);
            EXPECT_FALSE(FromFile(fn, LibPath(c.file)));
        }
        DlUnloadLib(&lib.handle);
    }
    // The knobs build leaves nothing out, so it is compared with the full set, outside the loop.
    EXPECT_EQ(ExportedNames("libvuncrypto_test_knobs.so"), AllNames());
}

TEST(VuncryptoBinding, VersionRecordNamesOpenSslAndIsNewEnough) {
    const VC_Version* v = nullptr;
    ASSERT_EQ(L().vuncr_get_version(&v), 0);
    ASSERT_NE(v, nullptr);
    EXPECT_GE(v->record_length, 81);
    // The version is folded into one number that sorts correctly while minor and patch stay below
    // 1000: 8.4.47 gives 8004047 and fails, 8.4.48 gives 8004048 and passes.
    EXPECT_GT(v->major * 1000000 + v->minor * 1000 + v->patch, 8004047);
    EXPECT_EQ(v->mt_safe, 1);
    EXPECT_EQ(v->nonblocking, 1);
    ASSERT_NE(v->description, nullptr);
    // OpenSSL_version is called in the OpenSSL linked into this program, so the description must
    // contain that same version text.
    EXPECT_NE(std::string(v->description).find(OpenSSL_version(OPENSSL_VERSION)), std::string::npos);
    EXPECT_NE(L().vuncr_get_version(nullptr), 0);
    // The SNC adapter reads the same record by byte offset: the size at 40 and
    // the product text at 56, the description the TLS layer shows.
    const auto* bytes = reinterpret_cast<const unsigned char*>(v);
    int size_at_40 = 0;
    const char* text_at_56 = nullptr;
    memcpy(&size_at_40, bytes + 40, sizeof size_at_40);
    memcpy(&text_at_56, bytes + 56, sizeof text_at_56);
    EXPECT_EQ(size_at_40, v->record_length);
    // Both sides are const char*, so EXPECT_EQ compares the addresses, not the characters: offset
    // 56 must hold the very pointer of the description field.
    EXPECT_EQ(text_at_56, v->description);
}

TEST(VuncryptoBinding, KelmDirSetAndGet) {
    Lib& l = L();
    std::string tmpl = vuntest::TempPattern("vun-kelmdir-");
    // mkdtemp replaces the end of the pattern in place, so from here on tmpl holds the name of the
    // created directory.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    std::string file = std::string(tmpl) + "/plain";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // A regular file, a missing path and a null pointer are all refused with the same code, 34.
    EXPECT_EQ(l.vuncr_set_kelmdir(file.c_str()), 34);
    EXPECT_EQ(l.vuncr_set_kelmdir("/no/such/dir"), 34);
    EXPECT_EQ(l.vuncr_set_kelmdir(nullptr), 34);
    ASSERT_EQ(l.vuncr_set_kelmdir(tmpl.c_str()), 0);
    const char* origin = nullptr;
    const char* dir = nullptr;
    ASSERT_EQ(l.vuncr_get_kelmdir(&origin, &dir), 0);
    ASSERT_NE(dir, nullptr);
    EXPECT_STREQ(dir, tmpl.c_str());
    ASSERT_NE(origin, nullptr);
    EXPECT_NE(std::string(origin).find("vuncr_set_kelmdir"), std::string::npos);
    // A PSE name without '/' is found in KELMDIR.
    std::string pse = std::string(tmpl) + "/VUNSSLS.pse";
    ASSERT_EQ(system(("cp " + P("server.pse") + " " + pse).c_str()), 0);
    VC_SSL_CTX* ctx = MakeCtx(3, "VUNSSLS.pse");
    EXPECT_NE(ctx, nullptr);
    l.SSL_CTX_free(ctx);
    // rmdir removes only an empty directory, so both files have to go first.
    unlink(pse.c_str());
    unlink(file.c_str());
    rmdir(tmpl.c_str());
}

TEST(VuncryptoBinding, FipsPropertyFailsInitWithoutProvider) {
    Lib& l = L();
    // Starts at -1, so that the 0 expected below can only have been written by the call.
    int value = -1;
    ASSERT_EQ(l.vuncr_get_property_int("FIPS_140_2_CRYPTO_KERNEL_ACTIVE", &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_NE(l.vuncr_get_property_int("NO_SUCH_PROPERTY", &value), 0);
    EXPECT_EQ(l.vuncr_init(), 0);
    // Setting the property succeeds even without a provider; the failure shows only at the next
    // vuncr_init.
    ASSERT_EQ(l.vuncr_set_property_int("FIPS_140_2_CRYPTO_KERNEL_ACTIVE", 1), 0);
    // Debian ships no FIPS provider.
    struct stat st;
    if (stat("/usr/lib/x86_64-linux-gnu/ossl-modules/fips.so", &st) != 0) {
        // The code is above the largest int, so the returned value is compared as unsigned.
        EXPECT_EQ(static_cast<unsigned>(l.vuncr_init()), 0xa0100022u);
    }
    // Switched back and initialised again because other tests work with the same library through
    // L().
    ASSERT_EQ(l.vuncr_set_property_int("FIPS_140_2_CRYPTO_KERNEL_ACTIVE", 0), 0);
    EXPECT_EQ(l.vuncr_init(), 0);
    EXPECT_NE(l.vuncr_config("anything", "1"), 0);
}

// The library's own events reach the registered callback by type and level.
std::vector<std::string> g_lines;
// The level LevelCb reports to the library. A test changes it here without registering the
// callbacks again.
int g_level = 0;
// Stores an event as "type component message", for example "2 VUNCRYPTO server context made"; the
// third argument is dropped.
int TraceCb(int type, const char* component, const char*, const char* message) {
    g_lines.push_back(std::to_string(type) + " " + component + " " + message);
    return type;
}
int LevelCb() { return g_level; }

TEST(VuncryptoBinding, TraceCallbacksReportEventsByLevel) {
    Lib& l = L();
    g_lines.clear();
    g_level = 2;
    // Registration reports success as 1, unlike the vuncr_ calls, which return 0.
    ASSERT_EQ(l.Vuncryptolib_RegisterTraceCallback(LevelCb, TraceCb), 1);
    VC_SSL_CTX* ctx = MakeCtx(3, P("server.pse"));
    ASSERT_NE(ctx, nullptr);
    l.SSL_CTX_free(ctx);
    bool made = false, loaded = false;
    for (const std::string& s : g_lines) {
        // Comparing the position with 0 demands the text at the start of the line, which fixes the
        // type and the component too.
        made |= s.find("2 VUNCRYPTO server context made") == 0;
        loaded |= s.find("PSE \"" + P("server.pse") + "\" loaded") != std::string::npos;
    }
    EXPECT_TRUE(made);
    EXPECT_TRUE(loaded);
    g_lines.clear();
    g_level = 1;
    ctx = MakeCtx(2, "");
    l.SSL_CTX_free(ctx);
    EXPECT_TRUE(g_lines.empty());
    // Null for both callbacks ends the reporting: even at level 5 the next context leaves g_lines
    // empty.
    ASSERT_EQ(l.Vuncryptolib_RegisterTraceCallback(nullptr, nullptr), 1);
    g_level = 5;
    ctx = MakeCtx(2, "");
    l.SSL_CTX_free(ctx);
    EXPECT_TRUE(g_lines.empty());
}

// OpenSSL linked into this program beside the stand-in: both work, neither
// calls into the other.
TEST(VuncryptoBinding, OpenSslInTheSameProcessStaysOpenSsl) {
    // The plain SSL_ names here are OpenSSL's own, linked into this program; the library's
    // functions of the same names are reached only through the pointers in Lib.
    SSL_CTX* real_ctx = SSL_CTX_new(TLS_method());
    ASSERT_NE(real_ctx, nullptr);
    SSL* real = SSL_new(real_ctx);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(SSL_get_state(real), TLS_ST_BEFORE);
    SSL_free(real);
    SSL_CTX_free(real_ctx);

    Lib& l = L();
    VC_SSL_CTX* sctx = MakeCtx(3, P("server.pse"));
    VC_SSL_CTX* cctx = MakeCtx(2, P("anon.pse"));
    ASSERT_NE(sctx, nullptr);
    ASSERT_NE(cctx, nullptr);
    MemConn s, c;
    ASSERT_TRUE(s.Make(sctx, 3, 0));
    ASSERT_TRUE(c.Make(cctx, 2, 11));
    // Client and server exchange their records in memory, so the handshake needs no socket.
    EXPECT_TRUE(HandshakeInMemory(&c, &s));
    l.SSL_CTX_free(sctx);
    l.SSL_CTX_free(cctx);
}

// The test-only build reads its version record and start from the
// environment, so the layer's gating can be tried; the installed one does not.
TEST(VuncryptoBinding, KnobsBuildTakesItsValuesFromTheEnvironment) {
    struct Knob {
        const char* name;
        const char* value;
    } knobs[] = {{"VUNCRYPTO_TEST_VERSION", "8.4.30"},   {"VUNCRYPTO_TEST_PATCH_LEVEL", "7"},
                 {"VUNCRYPTO_TEST_RECORD_LENGTH", "44"}, {"VUNCRYPTO_TEST_MT_SAFE", "0"},
                 {"VUNCRYPTO_TEST_NONBLOCKING", "0"},    {"VUNCRYPTO_TEST_INIT_FAIL", "5"}};
    // Set before the library is loaded, so the values are there whether it reads them at load time
    // or at a later call.
    for (const Knob& k : knobs) ASSERT_EQ(setenv(k.name, k.value, 1), 0);
    Lib knobs_lib;
    ASSERT_EQ(BindLib("libvuncrypto_test_knobs.so", &knobs_lib), 98);
    const VC_Version* v = nullptr;
    ASSERT_EQ(knobs_lib.vuncr_get_version(&v), 0);
    // 8.4.30 from the environment becomes 8 * 1000000 + 4 * 1000 + 30 = 8004030.
    EXPECT_EQ(v->major * 1000000 + v->minor * 1000 + v->patch, 8004030);
    EXPECT_EQ(v->patch_level, 7);
    EXPECT_EQ(v->record_length, 44);
    EXPECT_EQ(v->mt_safe, 0);
    EXPECT_EQ(v->nonblocking, 0);
    EXPECT_EQ(knobs_lib.vuncr_init(), 5);
    // The installed library in the same process ignores them.
    const VC_Version* real = nullptr;
    ASSERT_EQ(L().vuncr_get_version(&real), 0);
    // The full structure size, not the 44 still set in the environment at this point.
    EXPECT_EQ(real->record_length, static_cast<int>(sizeof(VC_Version)));
    EXPECT_EQ(L().vuncr_init(), 0);
    // The environment belongs to the whole process, so the values are removed before other tests
    // run.
    for (const Knob& k : knobs) unsetenv(k.name);
}

}  // namespace
