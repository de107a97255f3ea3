// Loading the real cryptographic library and its test-only builds: binding,
// version gates, FIPS, KELMDIR, the GOST step and the trace callbacks. Each
// start runs in a child process with its own environment.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_run.h"
#include "process/dlux.h"
#include "process/dptrc.h"
#include "support/temp_dir.h"
#include "tls/tls_binding.h"
#include "tls/tls_trace.h"
#include "tls_test_support.h"

namespace {

using tlstest::EnvList;
using tlstest::RunInChild;

std::string LibPath(const std::string& file) { return std::string(VUNCRYPTO_LIB_DIR) + "/" + file; }

// Starts the library part of the layer from file; the summary tells what the
// start left behind.
int StartFrom(const std::string& file, std::string* summary, uint32_t options = 0) {
    const std::u16string name(file.begin(), file.end());
    vunssl_init_params p{};
    p.size = sizeof p;
    p.user_flags = 7;
    p.option_flags = options;
    p.library_name = reinterpret_cast<const VUN_UTF16*>(name.c_str());
    const int rc = kelmssl_LibraryStart(1, &p);
    const KELMSSL_LIB_FUNCS* lib = kelmssl_lib.load();
    char text[256];
    std::snprintf(text, sizeof text,
                  "best=0x%x crypto_trace=%d registered=%d nonblocking=%d ctrl=%d bound=%d",
                  kelmssl_best_pv_flag.load(), kelmssl_crypto_trace.load() ? 1 : 0,
                  kelmssl_trace_registered.load() ? 1 : 0, kelmssl_nonblocking.load() ? 1 : 0,
                  lib != nullptr && lib->SSL_ctrl != nullptr ? 1 : 0, lib != nullptr ? 1 : 0);
    *summary += text;
    return rc;
}

// Starts the library part from the installed library named by a record, with
// the record's PSE folder when one is given.
int StartWithRecord(unsigned char read_profile, const std::u16string* folder = nullptr) {
    static const std::u16string name = u"" VUNCRYPTO_LIB_DIR "/libvuncrypto.so";
    vunssl_init_params p{};
    p.size = sizeof p;
    p.library_name = reinterpret_cast<const VUN_UTF16*>(name.c_str());
    if (folder != nullptr) p.pse_directory = reinterpret_cast<const VUN_UTF16*>(folder->c_str());
    return kelmssl_LibraryStart(read_profile, &p);
}

// The slots of the function table the start filled.
int BoundSlots() {
    const KELMSSL_LIB_FUNCS* lib = kelmssl_lib.load();
    int bound = 0;
#define COUNT_SLOT(ret, name, params, required) bound += lib != nullptr && lib->name != nullptr ? 1 : 0;
    VUNCRYPTO_CALLS(COUNT_SLOT)
#undef COUNT_SLOT
    return bound;
}

EnvList WithKelmdir(EnvList env = {}) {
    env.emplace_back("KELMDIR", VUNCRYPTO_LIB_DIR);
    return env;
}

TEST(TlsLibraryLoading, InstalledLibraryBindsEveryRow) {
    const auto r = RunInChild(WithKelmdir(), 2, [](std::string* s) {
        const int rc = StartFrom(LibPath("libvuncrypto.so"), s);
        *s += " slots=" + std::to_string(BoundSlots());
        return rc;
    });
    EXPECT_EQ(r.rc, 0) << r.trace;
    EXPECT_NE(r.summary.find("best=0x200 crypto_trace=1 registered=1 nonblocking=1 ctrl=1 bound=1 slots=98"),
              std::string::npos)
        << r.summary;
    for (const char* line : {
             "=   disabled FIPS 140-2 crypto kernel",
             "=   found VUNCRYPTOLIB 8.5.0 over OpenSSL",
             "=  FRK implements support for session-specific cipher suites",
             "=   current UserID: \"",
             "\",  env-var USER=<not set>\n",
             "=   found KELMDIR environment variable",
             "=   using KELMDIR=" VUNCRYPTO_LIB_DIR "\n",
             "= VunISSLComposeFilename(ssl_lib): Filename = \"" VUNCRYPTO_LIB_DIR "/libvuncrypto.so\"\n",
         }) {
        EXPECT_NE(r.trace.find(line), std::string::npos) << line << "\n" << r.trace;
    }
    EXPECT_EQ(r.trace.find("Panic?"), std::string::npos) << r.trace;

    // Each line at its level: at level 1 the level-1 lines without the
    // level-2 ones; at level 0 none.
    // USER is shown with 61 of its characters.
    const auto one = RunInChild(WithKelmdir({{"USER", std::string(70, 'u')}}), 1,
                                [](std::string* s) { return StartFrom(LibPath("libvuncrypto.so"), s); });
    EXPECT_EQ(one.rc, 0);
    const passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    EXPECT_NE(one.trace.find("=   current UserID: \"" + std::string(me->pw_name) + "\",  env-var USER=\"" +
                             std::string(61, 'u') + "\"\n"),
              std::string::npos)
        << one.trace;
    for (const char* line :
         {"=   disabled FIPS 140-2 crypto kernel", "=   found VUNCRYPTOLIB 8.5.0 over OpenSSL",
          "=   current UserID: \"", "=   found KELMDIR environment variable",
          "=   using KELMDIR=" VUNCRYPTO_LIB_DIR "\n"}) {
        EXPECT_NE(one.trace.find(line), std::string::npos) << line << "\n" << one.trace;
    }
    for (const char* line : {"=  FRK implements support", "VunISSLComposeFilename(ssl_lib)"})
        EXPECT_EQ(one.trace.find(line), std::string::npos) << line << "\n" << one.trace;
    const auto none =
        RunInChild(WithKelmdir(), 0, [](std::string* s) { return StartFrom(LibPath("libvuncrypto.so"), s); });
    EXPECT_EQ(none.rc, 0);
    EXPECT_EQ(none.trace, "");
}

// A user id the password database does not know shows the lookup's error in
// place of a name. The child changes only its real user id, so it can still
// write its results.
TEST(TlsLibraryLoading, AUserIdWithoutANameShowsTheLookupsError) {
    if (geteuid() != 0) GTEST_SKIP() << "changing the real user id needs root";
    const auto r = RunInChild({}, 1, [](std::string* s) {
        uid_t uid = 54321;
        while (getpwuid(uid) != nullptr) ++uid;
        if (setresuid(uid, static_cast<uid_t>(-1), static_cast<uid_t>(-1)) != 0) return -99;
        show_current_user();
        *s += std::to_string(getuid());
        return 0;
    });
    ASSERT_EQ(r.rc, 0) << r.trace;
    EXPECT_NE(r.trace.find("=   current UserID: \"<errno=2>\",  env-var USER=<not set>\n"), std::string::npos)
        << r.summary << "\n"
        << r.trace;
}

TEST(TlsLibraryLoading, OptionalCallMissingStarts) {
    auto r = RunInChild(WithKelmdir(), 1,
                        [](std::string* s) { return StartFrom(LibPath("libvuncrypto_test_noctrl.so"), s); });
    EXPECT_EQ(r.rc, 0) << r.trace;
    EXPECT_NE(r.summary.find("ctrl=0 bound=1"), std::string::npos) << r.summary;

    // Without one of the four calls sessions cannot have cipher suites of their own.
    for (const char* file :
         {"libvuncrypto_test_nosuites.so", "libvuncrypto_test_nosuites_setpv.so",
          "libvuncrypto_test_nosuites_getpv.so", "libvuncrypto_test_nosuites_ctxpv.so", "libvuncrypto.so"}) {
        r = RunInChild(WithKelmdir(), 2, [file](std::string* s) {
            const int rc = StartFrom(LibPath(file), s);
            *s += kelmssl_session_ciphersuites ? " suites" : " no-suites";
            return rc;
        });
        const bool whole = std::string(file) == "libvuncrypto.so";
        EXPECT_EQ(r.rc, 0) << r.trace;
        EXPECT_NE(r.summary.find(whole ? " suites" : " no-suites"), std::string::npos) << file << r.summary;
        EXPECT_EQ(r.trace.find("=  FRK implements support for session-specific cipher suites\n") !=
                      std::string::npos,
                  whole)
            << file << "\n"
            << r.trace;
    }
}

// Each required call: a library without it fails the start with the line
// naming it, before the line naming the file, and leaves nothing bound or
// loaded, so a later start from the whole library succeeds.
const char* const kRequiredCalls[] = {
#define REQUIRED_NAME(ret, name, params, required) required ? #name : nullptr,
    VUNCRYPTO_CALLS(REQUIRED_NAME)
#undef REQUIRED_NAME
};

std::vector<std::string> RequiredCalls() {
    std::vector<std::string> names;
    for (const char* name : kRequiredCalls)
        if (name != nullptr) names.emplace_back(name);
    return names;
}

class TlsLibraryRequiredCall : public ::testing::TestWithParam<std::string> {};

TEST_P(TlsLibraryRequiredCall, MissingFailsTheStartAndUnloads) {
    const std::string file = "libvuncrypto_test_without_" + GetParam() + ".so";
    const auto r = RunInChild(WithKelmdir(), 1, [&file](std::string* s) {
        if (access(LibPath(file).c_str(), R_OK) != 0) return -99;
        const int rc = StartFrom(LibPath(file), s);
        *s += tlstest::Mapped(file) ? " still-mapped" : " unmapped";
        std::string again;
        *s += " again=" + std::to_string(StartFrom(LibPath("libvuncrypto.so"), &again));
        return rc;
    });
    EXPECT_EQ(r.rc, SSSLERR_INCOMPATIBLE_LIB) << r.trace;
    EXPECT_NE(r.summary.find("bound=0 unmapped again=0"), std::string::npos) << r.summary;
    const size_t missing = r.trace.find("Missing function \"" + GetParam() + "\"");
    const size_t unable = r.trace.find("Unable to load \"" + LibPath(file) + "\"");
    EXPECT_NE(missing, std::string::npos) << r.trace;
    EXPECT_NE(unable, std::string::npos) << r.trace;
    EXPECT_LT(missing, unable);
    EXPECT_EQ(r.trace.rfind("Missing function"), missing) << r.trace;
}

INSTANTIATE_TEST_SUITE_P(Without, TlsLibraryRequiredCall, ::testing::ValuesIn(RequiredCalls()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(TlsLibraryRequiredCalls, NinetyEightRowsSeventyTwoRequired) {
    EXPECT_EQ(std::size(kRequiredCalls), 98u);
    EXPECT_EQ(RequiredCalls().size(), 72u);
}

// An older library offers none of the 26 calls the layer can do without: it
// starts with those slots empty and every feature behind them off.
TEST(TlsLibraryLoading, LibraryWithoutAnyOptionalCallStarts) {
    const auto r = RunInChild(WithKelmdir(), 2, [](std::string* s) {
        const int rc = StartFrom(LibPath("libvuncrypto_test_nooptional.so"), s);
        *s += " slots=" + std::to_string(BoundSlots());
        *s += kelmssl_session_ciphersuites ? " suites" : " no-suites";
        return rc;
    });
    EXPECT_EQ(r.rc, 0) << r.trace;
    EXPECT_NE(r.summary.find("best=0x200 crypto_trace=0 registered=0 nonblocking=0 ctrl=0 bound=1 slots=72 "
                             "no-suites"),
              std::string::npos)
        << r.summary;
    for (const char* absent : {"Missing function", "FIPS 140-2 crypto kernel", "FRK implements support"})
        EXPECT_EQ(r.trace.find(absent), std::string::npos) << absent << "\n" << r.trace;
    for (const char* line :
         {"=   found *plain* KELMOR library\n", "=   using KELMDIR=" VUNCRYPTO_LIB_DIR "\n"})
        EXPECT_NE(r.trace.find(line), std::string::npos) << line << "\n" << r.trace;
}

TEST(TlsLibraryLoading, FilesThatCannotBeTrustedOrFoundGiveMinusOne) {
    std::string dir = vuntest::TempPattern("tls_untrusted_");
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string copy = std::string(dir) + "/libvuncrypto.so", text = std::string(dir) + "/libtext.so";
    {
        std::ifstream from(LibPath("libvuncrypto.so"), std::ios::binary);
        std::ofstream to(copy, std::ios::binary);
        to << from.rdbuf();
        std::ofstream(text) << "no library\n";
    }
    // Neither root nor this process's user.
    const uid_t stranger = geteuid() == 4321 ? 4322 : 4321;
    struct Case {
        const char* what;
        std::string file;
        mode_t file_mode, dir_mode;
        uid_t file_owner;
        uid_t dir_owner = geteuid();
    } cases[] = {
        {"missing", LibPath("libvuncrypto_absent.so"), 0644, 0700, geteuid()},
        {"relative", "vuncrypto/libvuncrypto.so", 0644, 0700, geteuid()},
        {"group-writable file", copy, 0664, 0700, geteuid()},
        {"world-writable folder", copy, 0644, 0777, geteuid()},
        // The loader itself would take a file from a folder such as /tmp.
        {"world-writable folder with the sticky bit", copy, 0644, 01777, geteuid()},
        {"file of another user", copy, 0644, 0700, stranger},
        {"folder of another user", copy, 0644, 0755, geteuid(), stranger},
        {"trusted but no library", text, 0644, 0700, geteuid()},
    };
    for (const Case& c : cases) {
        chmod(copy.c_str(), c.file_mode);
        chmod(dir.c_str(), c.dir_mode);
        // Only root can hand a file to another user; otherwise the row has no file.
        if (chown(copy.c_str(), c.file_owner, static_cast<gid_t>(-1)) != 0 ||
            chown(dir.c_str(), c.dir_owner, static_cast<gid_t>(-1)) != 0)
            continue;
        const auto r = RunInChild({}, 1, [&c](std::string* s) { return StartFrom(c.file, s); });
        EXPECT_EQ(r.rc, SSSLERR_LIB_NOT_FOUND) << c.what;
        EXPECT_NE(r.trace.find("Unable to load \"" + c.file + "\""), std::string::npos) << c.what << r.trace;
    }
    ASSERT_EQ(chown(copy.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chown(dir.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    chmod(dir.c_str(), 0700);
    chmod(copy.c_str(), 0644);
    // The same copy, kept private, loads.
    const auto r = RunInChild({}, 1, [&copy](std::string* s) { return StartFrom(copy, s); });
    EXPECT_EQ(r.rc, 0) << r.trace;
    unlink(copy.c_str());
    unlink(text.c_str());
    rmdir(dir.c_str());
    // A plain name too long to join to the layer's folder names no file.
    const auto longer =
        RunInChild({}, 1, [](std::string* s) { return StartFrom(std::string(1019, 'n'), s); });
    EXPECT_EQ(longer.rc, SSSLERR_LIB_NOT_FOUND);
    EXPECT_NE(longer.trace.find("VunISSLComposeFilename(): len(path)="), std::string::npos) << longer.trace;
    EXPECT_NE(longer.trace.find("Unable to load \"\""), std::string::npos) << longer.trace;
}

// The version text keeps its first 255 characters: a library whose path is
// 250 characters long (the loader takes 255) makes it longer.
TEST(TlsLibraryLoading, VersionTextOfALibraryInADeepFolder) {
    std::string dir = vuntest::TempPattern("tls_deep_");
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string file = "/libvuncrypto.so";
    ASSERT_LT(dir.size() + 1 + file.size(), 250u);
    const std::string inner = dir + "/" + std::string(250 - dir.size() - 1 - file.size(), 'v');
    ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
    const std::string copy = inner + file;
    {
        std::ifstream from(LibPath("libvuncrypto.so"), std::ios::binary);
        std::ofstream to(copy, std::ios::binary);
        to << from.rdbuf();
    }
    const auto r = RunInChild(WithKelmdir(), 1, [&copy](std::string* s) {
        std::string ignored;
        const int rc = StartFrom(copy, &ignored);
        *s = tlstest::Narrow(kelmssl_version_text());
        return rc;
    });
    unlink(copy.c_str());
    rmdir(inner.c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(r.rc, 0) << r.trace;
    EXPECT_EQ(r.summary.size(), 255u) << r.summary;
    // The release label is the build stamp's first field.
    EXPECT_EQ(r.summary.rfind("(753 patchno 1425,linuxx86_64) Farrowkit 8.5.0 (" + dir + "/vvv", 0), 0u)
        << r.summary;
}

TEST(TlsLibraryLoading, VersionGates) {
    struct Case {
        EnvList env;
        int rc;
        const char* summary;
        const char* line;  // expected in the trace, or ""
        int level = 1;     // the line's level: one below, a start that succeeds leaves it out
    } cases[] = {
        {{{"VUNCRYPTO_TEST_VERSION", "8.4.30"}},
         0,
         "best=0x80 crypto_trace=0",
         "=   WARNING: Old Farrowkit 8.4.30 is limited to TLSv1.0\n"},
        {{{"VUNCRYPTO_TEST_VERSION", "8.3.0"}}, 0, "best=0x80", "Old Farrowkit 8.3.0 is limited"},
        {{{"VUNCRYPTO_TEST_VERSION", "8.4.31"}}, 0, "best=0x200 crypto_trace=0", ""},
        {{{"VUNCRYPTO_TEST_VERSION", "8.4.47"}}, 0, "best=0x200 crypto_trace=0", ""},
        {{{"VUNCRYPTO_TEST_VERSION", "8.4.48"}}, 0, "best=0x200 crypto_trace=1", ""},
        {{{"VUNCRYPTO_TEST_VERSION", "5.5.5"}, {"VUNCRYPTO_TEST_PATCH_LEVEL", "3"}},
         0,
         "best=0x80",
         "=   WARNING: Old VUNCRYPTOLIB 5.5.5pl3 is limited to TLSv1.0\n"},
        {{{"VUNCRYPTO_TEST_VERSION", "7.0.0"}},
         0,
         "best=0x80",
         "=   WARNING: unrecognized Library version 7.0.0, presumably limited to TLSv1.0\n"},
        // Just below the old versions.
        {{{"VUNCRYPTO_TEST_VERSION", "8.2.999"}},
         0,
         "best=0x80",
         "=   WARNING: unrecognized Library version 8.2.999, presumably limited to TLSv1.0\n"},
        {{{"VUNCRYPTO_TEST_RECORD_LENGTH", "44"}},
         SSSLERR_INCOMPATIBLE_LIB,
         "bound=0",
         "MULTI-THREADED VUNCRYPTOLIB REQUIRED"},
        {{{"VUNCRYPTO_TEST_MT_SAFE", "0"}},
         SSSLERR_INCOMPATIBLE_LIB,
         "bound=0",
         "MULTI-THREADED VUNCRYPTOLIB REQUIRED"},
        // Too short for the description: the old form of the library text.
        {{{"VUNCRYPTO_TEST_RECORD_LENGTH", "56"}, {"VUNCRYPTO_TEST_VERSION", "8.4.40"}},
         0,
         "nonblocking=0",
         "=   found *OLD* VUNCRYPTOLIB  8.4.40 pl0  (vuncrypto) MT-safe\n"},
        {{{"VUNCRYPTO_TEST_NONBLOCKING", "0"}, {"VUNCRYPTO_TEST_RECORD_LENGTH", "81"}},
         0,
         "nonblocking=0",
         ""},
        // Each optional field counts from one byte past its threshold.
        {{{"VUNCRYPTO_TEST_RECORD_LENGTH", "45"}},
         0,
         "bound=1",
         "=   found *OLD* VUNCRYPTOLIB  8.5.0 pl0  (vuncrypto) MT-safe\n"},
        {{{"VUNCRYPTO_TEST_RECORD_LENGTH", "57"}}, 0, "nonblocking=0", "=   found VUNCRYPTOLIB 8.5.0 over "},
        // Long enough for a description that is not there: the old form.
        {{{"VUNCRYPTO_TEST_NO_DESCRIPTION", "1"}},
         0,
         "nonblocking=1",
         "=   found *OLD* VUNCRYPTOLIB  8.5.0 pl0  (vuncrypto) MT-safe\n"},
        {{{"VUNCRYPTO_TEST_RECORD_LENGTH", "80"}}, 0, "nonblocking=0", ""},
        {{{"VUNCRYPTO_TEST_RECORD_LENGTH", "81"}}, 0, "nonblocking=1", ""},
        {{{"VUNCRYPTO_TEST_INIT_FAIL", "5"}},
         SSSLERR_LIBINIT_FAILED,
         "bound=0",
         "Global initialization (vuncr_init) failed with return code 5 "},
        {{{"VUNCRYPTO_TEST_VERSION_FAIL", "7"}},
         SSSLERR_LIBINIT_FAILED,
         "bound=0",
         "vuncr_get_version()==7 (FAILURE)  Farrowkit Initialization bug?? [tls"},
        // Success without a record is a failure too.
        {{{"VUNCRYPTO_TEST_VERSION_NULL", "1"}},
         SSSLERR_LIBINIT_FAILED,
         "bound=0",
         "vuncr_get_version()==0 (FAILURE)  Farrowkit Initialization bug?? [tls"},
        // A failed read of the FIPS property is a line of level 2 and no failure.
        {{{"VUNCRYPTO_TEST_PROPERTY_FAIL", "9"}},
         0,
         "bound=1",
         "=   vuncr_get_property_int() failed with return code = 9 \n",
         2},
        // The first registration, without the level callback, counts too.
        {{{"VUNCRYPTO_TEST_VERSION", "8.4.47"}}, 0, "crypto_trace=0 registered=1", ""},
    };
    for (const Case& c : cases) {
        const std::string label = c.env.front().first + "=" + c.env.front().second;
        for (const int level : {c.level, c.level - 1}) {
            const auto r = RunInChild(WithKelmdir(c.env), level, [](std::string* s) {
                return StartFrom(LibPath("libvuncrypto_test_knobs.so"), s);
            });
            EXPECT_EQ(r.rc, c.rc) << label << "\n" << r.trace;
            EXPECT_NE(r.summary.find(c.summary), std::string::npos) << label << ": " << r.summary;
            if (level == c.level) {
                EXPECT_NE(r.trace.find(c.line), std::string::npos) << label << "\n" << r.trace;
            } else if (c.rc == 0 && *c.line != 0) {
                EXPECT_EQ(r.trace.find(c.line), std::string::npos) << label << "\n" << r.trace;
            }
            if (c.rc == SSSLERR_INCOMPATIBLE_LIB && level >= 1) {
                const std::string bang = "=> " + std::string(53, '!') + " ";
                EXPECT_NE(r.trace.find(bang), std::string::npos) << r.trace;
            }
        }
    }
}

// An old library's limit goes with it, and so does its non-blocking support:
// a library without version call loaded after it in the same process has
// the best flag 0x200 and no non-blocking I/O.
TEST(TlsLibraryLoading, TheBestFlagGoesWithItsLibrary) {
    const auto r = RunInChild(WithKelmdir({{"VUNCRYPTO_TEST_VERSION", "8.4.30"}}), 1, [](std::string* s) {
        StartFrom(LibPath("libvuncrypto_test_knobs.so"), s);
        kelmssl_unregister_trace();
        kelmssl_UnloadLibrary();
        *s += " then ";
        return StartFrom(LibPath("libvuncrypto_test_plain.so"), s);
    });
    EXPECT_EQ(r.rc, 0) << r.trace;
    EXPECT_EQ(r.summary.substr(0, 9), "best=0x80") << r.summary;
    EXPECT_NE(r.summary.find(" then best=0x200 "), std::string::npos) << r.summary;
    const size_t then = r.summary.find(" then ");
    EXPECT_NE(r.summary.substr(0, then).find(" nonblocking=1 "), std::string::npos) << r.summary;
    EXPECT_NE(r.summary.find(" nonblocking=0 ", then), std::string::npos) << r.summary;
}

TEST(TlsLibraryLoading, PlainLibraryWithoutVersionCall) {
    const auto r = RunInChild(
        WithKelmdir(), 1, [](std::string* s) { return StartFrom(LibPath("libvuncrypto_test_plain.so"), s); });
    EXPECT_EQ(r.rc, 0) << r.trace;
    EXPECT_NE(r.summary.find("best=0x200 crypto_trace=0"), std::string::npos) << r.summary;
    EXPECT_NE(r.trace.find("=   found *plain* KELMOR library\n"), std::string::npos) << r.trace;
    EXPECT_NE(r.trace.find("=   using KELMDIR=" VUNCRYPTO_LIB_DIR "\n"), std::string::npos) << r.trace;
    const auto none = RunInChild(
        WithKelmdir(), 0, [](std::string* s) { return StartFrom(LibPath("libvuncrypto_test_plain.so"), s); });
    EXPECT_EQ(none.rc, 0);
    EXPECT_EQ(none.trace, "");
}

TEST(TlsLibraryLoading, FipsSwitch) {
    auto r = RunInChild(WithKelmdir({{"frk_fips_enable", "1"}}), 1,
                        [](std::string* s) { return StartFrom(LibPath("libvuncrypto.so"), s); });
    // Debian's OpenSSL has no FIPS provider.
    EXPECT_EQ(r.rc, SSSLERR_LIBINIT_FAILED);
    EXPECT_NE(r.trace.find("FIPS 140-2 mode in Farrowkit can not be activated"), std::string::npos)
        << r.trace;
    EXPECT_NE(r.summary.find("bound=0"), std::string::npos);
    for (const EnvList& env : {EnvList{{"frk_fips_enable", "0"}}, EnvList{}}) {
        r = RunInChild(WithKelmdir(env), 1,
                       [](std::string* s) { return StartFrom(LibPath("libvuncrypto.so"), s); });
        EXPECT_EQ(r.rc, 0);
        EXPECT_NE(r.trace.find("=   disabled FIPS 140-2 crypto kernel \n"), std::string::npos) << r.trace;
    }
    // A value the library refuses: a line of level 2, and the kernel stays off.
    const std::string refused = "=   vuncr_set_property_int() failed with return code = " +
                                std::to_string(static_cast<int>(VC_ERR_ARGUMENT)) + " \n";
    for (const int level : {1, 2}) {
        r = RunInChild(WithKelmdir({{"frk_fips_enable", "2"}}), level,
                       [](std::string* s) { return StartFrom(LibPath("libvuncrypto.so"), s); });
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.trace.find(refused) != std::string::npos, level == 2) << r.trace;
        EXPECT_NE(r.trace.find("=   disabled FIPS 140-2 crypto kernel \n"), std::string::npos) << r.trace;
    }
    // The FIPS line needs both FIPS asked for and the library's FIPS code.
    const std::string fips_code = std::to_string(static_cast<int>(VC_ERR_FIPS_UNAVAILABLE));
    struct Case {
        const char* fips;
        std::string init_fail;
        bool fips_line;
    } cases[] = {{"1", "5", false}, {"0", fips_code, false}, {"1", fips_code, true}};
    for (const Case& c : cases) {
        r = RunInChild(WithKelmdir({{"frk_fips_enable", c.fips}, {"VUNCRYPTO_TEST_INIT_FAIL", c.init_fail}}),
                       1, [](std::string* s) { return StartFrom(LibPath("libvuncrypto_test_knobs.so"), s); });
        EXPECT_EQ(r.rc, SSSLERR_LIBINIT_FAILED);
        const std::string general =
            "Global initialization (vuncr_init) failed with return code " + c.init_fail + " ";
        EXPECT_EQ(r.trace.find("FIPS 140-2 mode in Farrowkit can not be activated") != std::string::npos,
                  c.fips_line)
            << c.fips << " " << c.init_fail << "\n"
            << r.trace;
        EXPECT_EQ(r.trace.find(general) != std::string::npos, !c.fips_line) << r.trace;
    }
}

TEST(TlsLibraryLoading, KelmdirCheck) {
    // 300 units: cut to 240 with the error line; the cut folder does not
    // exist, so the library keeps what it found itself.
    const std::string long_dir = "/" + std::string(299, 'k');
    auto r = RunInChild({{"KELMDIR", long_dir}}, 1,
                        [](std::string* s) { return StartFrom(LibPath("libvuncrypto.so"), s); });
    EXPECT_EQ(r.rc, 0) << r.trace;
    EXPECT_NE(r.trace.find("*** ERROR: length of KELMDIR (300) exteeds 240 chars, truncating it!"),
              std::string::npos)
        << r.trace;
    EXPECT_NE(r.trace.find("vuncr_set_kelmdir(\"" + long_dir.substr(0, 240) + "\") failed !!"),
              std::string::npos);
    EXPECT_NE(r.trace.find("=   KELMDIR location determined through \"environment variable KELMDIR\" --"),
              std::string::npos)
        << r.trace;
    EXPECT_NE(r.trace.find("=   using KELMDIR="), std::string::npos);

    // The environment's limit: 240 units pass whole, 241 are cut.
    for (const auto& [length, cut] : {std::pair{240, false}, {241, true}}) {
        const std::string dir = "/" + std::string(length - 1, 'k');
        r = RunInChild({{"KELMDIR", dir}}, 1,
                       [](std::string* s) { return StartFrom(LibPath("libvuncrypto.so"), s); });
        EXPECT_EQ(r.rc, 0) << length;
        EXPECT_EQ(r.trace.find("*** ERROR: length of KELMDIR (" + std::to_string(length) +
                               ") exteeds 240 chars") != std::string::npos,
                  cut)
            << length << "\n"
            << r.trace;
        // The library read the same variable: a whole value is not set again,
        // a cut one names a folder that is not there.
        EXPECT_EQ(
            r.trace.find("vuncr_set_kelmdir(\"" + dir.substr(0, 240) + "\") failed !!") != std::string::npos,
            cut)
            << length << "\n"
            << r.trace;
        EXPECT_NE(r.trace.find("=   using KELMDIR=" + dir.substr(0, 240) + (cut ? "k\n" : "\n")),
                  std::string::npos)
            << length << "\n"
            << r.trace;
    }

    // The record's folder counts only below 1022 units, and not when empty:
    // otherwise the environment's does.
    for (const auto& row : {std::pair{1021, true}, {1022, false}, {0, false}}) {
        const int length = row.first;
        const bool taken = row.second;
        r = RunInChild(WithKelmdir(), 1, [length](std::string*) {
            const std::u16string dir = length == 0 ? u"" : u"/" + std::u16string(length - 1, u'd');
            return StartWithRecord(1, &dir);
        });
        EXPECT_EQ(r.rc, 0) << length;
        EXPECT_EQ(r.trace.find("=   KELMDIR location supplied via vunssl_init_params\n") != std::string::npos,
                  taken)
            << length << "\n"
            << r.trace;
        EXPECT_EQ(r.trace.find("vuncr_set_kelmdir(\"/dd") != std::string::npos, taken) << length;
        EXPECT_EQ(r.trace.find("=   found KELMDIR environment variable\n") != std::string::npos, !taken)
            << length << "\n"
            << r.trace;
    }

    // A record's folder with a unit above 127 is not handed to the library:
    // a 7-bit form of it could name another folder.
    r = RunInChild({}, 1, [](std::string*) {
        const std::u16string dir = u"/tmp/\u00e9";
        return StartWithRecord(1, &dir);
    });
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.trace.find("=   KELMDIR location supplied via vunssl_init_params\n"), std::string::npos)
        << r.trace;
    EXPECT_EQ(r.trace.find("vuncr_set_kelmdir("), std::string::npos) << r.trace;
    EXPECT_NE(r.trace.find("Panic?  VUNCRYPTOLIB does not know KELMDIR ?"), std::string::npos) << r.trace;

    // Nothing anywhere: the library knows no folder either.
    r = RunInChild({}, 1, [](std::string* s) { return StartFrom(LibPath("libvuncrypto.so"), s); });
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.trace.find("= Huh?  $(DIR_INSTANCE) not defined -- cannot set KELMDIR !?"),
              std::string::npos);
    EXPECT_NE(r.trace.find("Panic?  VUNCRYPTOLIB does not know KELMDIR ?"), std::string::npos) << r.trace;
    r = RunInChild({}, 0, [](std::string* s) { return StartFrom(LibPath("libvuncrypto.so"), s); });
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.trace, "");

    // The record's folder is set in the library and wins over the environment.
    const auto record_folder = [](std::string* s) {
        const std::u16string dir = u"" VUNCRYPTO_LIB_DIR;
        const int rc = StartWithRecord(1, &dir);
        *s += tlstest::Narrow(kelmssl_kelmdir());
        return rc;
    };
    r = RunInChild({{"KELMDIR", "/tmp"}}, 0, record_folder);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.trace, "");
    r = RunInChild({{"KELMDIR", "/tmp"}}, 1, record_folder);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.summary, VUNCRYPTO_LIB_DIR);
    EXPECT_NE(r.trace.find("=   KELMDIR location supplied via vunssl_init_params\n"), std::string::npos)
        << r.trace;
    EXPECT_EQ(r.trace.find("determined through"), std::string::npos) << r.trace;
}

// With the profile read, $(DIR_INSTANCE)/sec is the folder set in the library.
TEST(TlsLibraryLoading, KelmdirFromTheInstanceFolder) {
    std::string dir = vuntest::TempPattern("tls_instance_");
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    ASSERT_EQ(mkdir((dir + "/sec").c_str(), 0700), 0);
    struct Case {
        std::string instance;
        unsigned char read_profile;
        std::string line;   // expected
        std::string never;  // not expected
    } cases[] = {
        {dir, 1, "=   using KELMDIR=" + dir + "/sec\n", "determined through"},
        {dir, 0, "Panic?  VUNCRYPTOLIB does not know KELMDIR ?\n", "vuncr_set_kelmdir("},
        {dir + "/none", 1, "vuncr_set_kelmdir(\"" + dir + "/none/sec\") failed !!", "using KELMDIR"},
        // The composed folder at its limit (1023 units) and one past it.
        {"/" + std::string(1018, 'i'), 1, "vuncr_set_kelmdir(\"/iii", "VunISSLComposeDsSpec("},
        {"/" + std::string(1019, 'i'), 1,
         "VunISSLComposeDsSpec(/" + std::string(249, 'i') + ") failed with -1 !??", "vuncr_set_kelmdir("},
    };
    for (const Case& c : cases) {
        const auto r = RunInChild({}, 1, [&c](std::string*) {
            static std::u16string instance;
            instance.assign(c.instance.begin(), c.instance.end());
            sssl_DIR_INSTANCE = reinterpret_cast<VUN_UTF16*>(instance.data());
            return StartWithRecord(c.read_profile);
        });
        const std::string label = c.instance.substr(0, 40) + " " + std::to_string(c.read_profile);
        EXPECT_EQ(r.rc, 0) << label;
        EXPECT_NE(r.trace.find(c.line), std::string::npos) << label << "\n" << r.trace;
        EXPECT_EQ(r.trace.find(c.never), std::string::npos) << label << "\n" << r.trace;
        EXPECT_EQ(r.trace.find("*** No $(DIR_INSTANCE)"), std::string::npos) << label;
    }
    rmdir((dir + "/sec").c_str());
    rmdir(dir.c_str());

    // No source of the layer's, but the library knows a folder (set by an
    // earlier start while the file stayed mapped): the warning and its source.
    const auto known = [](std::string*) {
        void* keep = dlopen(LibPath("libvuncrypto.so").c_str(), RTLD_NOW);
        if (keep == nullptr) return -99;
        const std::u16string folder = u"" VUNCRYPTO_LIB_DIR;
        if (const int rc = StartWithRecord(0, &folder); rc != 0) return rc;
        kelmssl_unregister_trace();
        kelmssl_UnloadLibrary();
        return StartWithRecord(0);
    };
    const auto none = RunInChild({}, 0, known);
    EXPECT_EQ(none.rc, 0);
    EXPECT_EQ(none.trace, "");
    const auto r = RunInChild({}, 1, known);
    EXPECT_EQ(r.rc, 0) << r.trace;
    const size_t warning =
        r.trace.find("*** No $(DIR_INSTANCE), maybe you should define env-var KELMDIR ?\n");
    ASSERT_NE(warning, std::string::npos) << r.trace;
    const std::string stars = "] " + std::string(25, '*') + "\n";
    EXPECT_NE(r.trace.rfind(stars, warning), std::string::npos) << r.trace;
    EXPECT_NE(r.trace.find(stars, warning), std::string::npos) << r.trace;
    EXPECT_NE(r.trace.find("=   KELMDIR location determined through \"vuncr_set_kelmdir()\" --\n", warning),
              std::string::npos)
        << r.trace;
    EXPECT_NE(r.trace.find("=   using KELMDIR=" VUNCRYPTO_LIB_DIR "\n", warning), std::string::npos)
        << r.trace;
}

TEST(TlsLibraryLoading, GostPluginNeverLoadsFromThisLibrary) {
    const auto r =
        RunInChild(WithKelmdir({{"ssl_GOST_plugin_filename", "/usr/lib/gost.so"}}), 1, [](std::string* s) {
            const int rc = StartFrom(LibPath("libvuncrypto.so"), s);
            *s += kelmssl_gost_loaded ? " gost" : " no-gost";
            return rc;
        });
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.summary.find("no-gost"), std::string::npos);
    EXPECT_NE(r.trace.find("=   ...NO GOST plugin support in this security toolkit!\n"), std::string::npos)
        << r.trace;
    const auto none = RunInChild(WithKelmdir({{"ssl_GOST_plugin_filename", "/usr/lib/gost.so"}}), 0,
                                 [](std::string* s) { return StartFrom(LibPath("libvuncrypto.so"), s); });
    EXPECT_EQ(none.rc, 0);
    EXPECT_EQ(none.trace, "");

    // The record's name counts with its flag and a size that holds the whole
    // field (past 88, as far as 96); a name without folder is joined to
    // DIR_LIBRARY (1023 units at most).
    // Below level 1 the rows write no line.
    for (const int level : {1, 0}) {
        const auto g = RunInChild(WithKelmdir(), level, [](std::string* s) {
            std::string ignored;
            if (const int rc = StartFrom(LibPath("libvuncrypto.so"), &ignored); rc != 0) return rc;
            static const std::u16string path = u"/x/gost.so", plain = u"gost.so";
            static std::u16string library;
            struct Row {
                uint32_t size, flags;
                const std::u16string* name;
                size_t library_length;
            } rows[] = {
                {95, SSSL_PARAM_GOST_PLUGIN_NAME, &path, 0},
                {96, 0, &path, 0},
                {96, SSSL_PARAM_GOST_PLUGIN_NAME, nullptr, 0},
                {96, SSSL_PARAM_GOST_PLUGIN_NAME, &path, 0},
                {96, SSSL_PARAM_GOST_PLUGIN_NAME, &plain, 1015},
                {96, SSSL_PARAM_GOST_PLUGIN_NAME, &plain, 1016},
                {96, SSSL_PARAM_GOST_PLUGIN_NAME, &path, 1016},  // a name with its folder is not joined
            };
            for (const Row& row : rows) {
                vunssl_init_params p{};
                p.size = row.size;
                p.option_flags = row.flags;
                if (row.name != nullptr)
                    p.gost_plugin_name = reinterpret_cast<const VUN_UTF16*>(row.name->c_str());
                library = u"/" + std::u16string(row.library_length > 0 ? row.library_length - 1 : 0, u'l');
                sssl_DIR_LIBRARY =
                    row.library_length > 0 ? reinterpret_cast<VUN_UTF16*>(library.data()) : nullptr;
                FILE* lines = std::tmpfile();
                VunSSLSetTraceFile(lines);
                const int rc = kelmssl_load_gost_plugin(0, &p);
                VunSSLSetTraceFile(nullptr);
                const std::string text = vuntest::StreamText(lines);
                std::fclose(lines);
                *s += std::to_string(rc);
                if (text.find("...NO GOST plugin support") != std::string::npos) *s += " unsupported";
                if (text.find("cannot compose the GOST plugin name") != std::string::npos) *s += " too long";
                *s += "; ";
            }
            sssl_DIR_LIBRARY = nullptr;
            return 0;
        });
        EXPECT_EQ(g.rc, 0) << g.trace;
        EXPECT_EQ(g.summary, level == 1
                                 ? "-1; -1; -1; -1 unsupported; -1 unsupported; -1 too long; -1 unsupported; "
                                 : "-1; -1; -1; -1; -1; -1; -1; ")
            << g.trace;
    }
}

TEST(TlsLibraryLoading, UnloadForgetsTheLibrary) {
    const auto r = RunInChild(WithKelmdir(), 1, [](std::string* s) {
        std::string ignored;
        const int rc = StartFrom(LibPath("libvuncrypto_test_noctrl.so"), &ignored);
        *s += tlstest::Mapped("libvuncrypto_test_noctrl.so") ? "mapped" : "absent";
        kelmssl_unregister_trace();
        kelmssl_UnloadLibrary();
        *s += tlstest::Mapped("libvuncrypto_test_noctrl.so") ? " mapped" : " absent";
        *s += kelmssl_lib.load() == nullptr ? " unbound" : " bound";
        return rc;
    });
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.summary, "mapped absent unbound");
}

// The library is asked to end only what a start began: after a start that
// initialised it, its clean-up and done calls run at the unload; a start
// that failed before that point unloads the file without them.
TEST(TlsLibraryLoading, UnloadEndsOnlyAnInitialisedLibrary) {
    struct Case {
        const char* what;
        EnvList env;
        int rc;
        const char* calls;
    } cases[] = {
        {"started", {}, 0, "SSL_API_cleanup\nvuncr_done\n"},
        {"init failed", {{"VUNCRYPTO_TEST_INIT_FAIL", "5"}}, SSSLERR_LIBINIT_FAILED, ""},
        {"version failed", {{"VUNCRYPTO_TEST_VERSION_FAIL", "7"}}, SSSLERR_LIBINIT_FAILED, ""},
    };
    for (const Case& c : cases) {
        vuntest::TempFile log("tls_calls_");
        ASSERT_FALSE(log.path().empty());
        log.Close();
        EnvList env = WithKelmdir(c.env);
        env.emplace_back("VUNCRYPTO_TEST_CALL_LOG", log.path());
        const auto r = RunInChild(env, 1, [](std::string* s) {
            const int rc = StartFrom(LibPath("libvuncrypto_test_knobs.so"), s);
            kelmssl_unregister_trace();
            kelmssl_UnloadLibrary();
            return rc;
        });
        std::ifstream in(log.path());
        const std::string calls{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(r.rc, c.rc) << c.what << r.trace;
        EXPECT_EQ(calls, c.calls) << c.what;
    }
}

TEST(TlsLibraryLoading, LoadedTwiceOnRequestAndUnloadedWhole) {
    const auto r = RunInChild(WithKelmdir(), 1, [](std::string* s) {
        std::string ignored;
        const int rc = StartFrom(LibPath("libvuncrypto_test_noctrl.so"), &ignored, SSSL_DBGPARM_DLLOAD_TWICE);
        const DL_HANDLE handle = kelmssl_lib.load()->handle;
        *s += std::to_string(vun::dl::UseCount(handle));
        kelmssl_unregister_trace();
        kelmssl_UnloadLibrary();
        *s += std::string(" ") + (tlstest::Mapped("libvuncrypto_test_noctrl.so") ? "mapped" : "absent");
        return rc;
    });
    EXPECT_EQ(r.rc, 0) << r.trace;
    EXPECT_EQ(r.summary, "2 absent");
    EXPECT_NE(r.trace.find("  Warning: SSSL_DBGPARM_DLLOAD_TWICE requested, DLL loaded twice (0)"),
              std::string::npos)
        << r.trace;
    const auto none = RunInChild(WithKelmdir(), 0, [](std::string* s) {
        return StartFrom(LibPath("libvuncrypto_test_noctrl.so"), s, SSSL_DBGPARM_DLLOAD_TWICE);
    });
    EXPECT_EQ(none.rc, 0);
    EXPECT_EQ(none.trace, "");
}

// Without a record the library is the file beside the layer's own code: in a
// test program that is the program's folder, where there is none.
TEST(TlsLibraryLoading, WithoutARecordTheFileBesideTheLayer) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string beside(exe);
    beside = beside.substr(0, beside.rfind('/')) + "/libvuncrypto.so";
    const auto r = RunInChild({{"LD_LIBRARY_PATH", VUNCRYPTO_LIB_DIR}}, 1,
                              [](std::string*) { return VunSSLInit(1, nullptr, nullptr); });
    EXPECT_EQ(r.rc, SSSLERR_LIB_NOT_FOUND);
    EXPECT_NE(r.trace.find("Unable to load \"" + beside + "\""), std::string::npos) << r.trace;
    EXPECT_NE(r.trace.find("*** ERROR => Loading of SSL library failed -- NO SSL available!"),
              std::string::npos)
        << r.trace;
}

class TlsLibraryTrace : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = std::tmpfile();
        old_ = frk_tf.exchange(file_);
        kelmssl_crypto_trace = true;
    }
    void TearDown() override {
        kelmssl_crypto_trace = false;
        frk_tf = old_;
        ct_level = 0;
        std::fclose(file_);
    }
    // The lines from the first of the library's, without the stamp before it.
    std::string Text() {
        const std::string text = tlstest::Unprefixed(vuntest::StreamText(file_));
        const size_t first = text.find("FRK[");
        return first == std::string::npos ? std::string() : text.substr(first);
    }
    FILE* file_ = nullptr;
    FILE* old_ = nullptr;
};

TEST_F(TlsLibraryTrace, TypesAndLevels) {
    ct_level = 0;
    Farrowkit_Trace_Callback(1, "C", "L", "one at zero");
    ct_level = 1;
    EXPECT_EQ(Farrowkit_Trace_Callback(1, "C", "L", "one"), 1);
    Farrowkit_Trace_Callback(2, "C", "L", "two");
    Farrowkit_Trace_Callback(3, "C", "L", "three");
    ct_level = 2;
    Farrowkit_Trace_Callback(2, nullptr, nullptr, "two again");
    Farrowkit_Trace_Callback(6, "C", "L", "six");
    Farrowkit_Trace_Callback(5, "C", "L", "five below three");
    ct_level = 3;
    Farrowkit_Trace_Callback(6, "C", "L", "six at three");
    Farrowkit_Trace_Callback(0, "C", "L", "zero");
    Farrowkit_Trace_Callback(4, "C", nullptr, nullptr);
    EXPECT_EQ(Text(), "FRK[C]: one\nFRK[??]: two again\nFRK[C]:  [??]\n");

    // Nothing while the library's trace target is unset, nor while crypto
    // tracing is off (a library too old for it), whatever the type.
    frk_tf = nullptr;
    Farrowkit_Trace_Callback(1, "C", "L", "lost");
    frk_tf = file_;
    kelmssl_crypto_trace = false;
    for (const int type : {1, 2, 3}) EXPECT_EQ(Farrowkit_Trace_Callback(type, "C", "L", "lost"), type);
    EXPECT_EQ(Text().find("lost"), std::string::npos);
}

TEST_F(TlsLibraryTrace, LongMessagesAreCutAtLineEnds) {
    ct_level = 3;
    std::string message;
    for (int i = 0; i < 100; ++i) message += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
    ASSERT_EQ(message.size(), 10000u);
    Farrowkit_Trace_Callback(3, "C", "where", message.c_str());
    const std::string text = Text();
    // Pieces of 41 lines (4100 characters) each, then the rest with the location.
    const std::string first = "FRK[C]: " + message.substr(0, 4099) + "\n";
    ASSERT_EQ(text.substr(0, first.size()), first);
    const std::string second = message.substr(4100, 4099) + "\n";
    ASSERT_EQ(text.substr(first.size(), second.size()), second);
    const std::string rest = message.substr(8200) + " [where]\n";
    EXPECT_EQ(text.substr(first.size() + second.size()), rest);
}

TEST_F(TlsLibraryTrace, PieceLengthAtItsLimit) {
    ct_level = 3;
    const std::string at(4096, 'a'), past(4097, 'p');
    struct Row {
        std::string message;
        std::string lines;
    };
    const Row rows[] = {
        // A piece that is not cut keeps its CR; a cut one loses it.
        {at + "\r\nb", "FRK[C]: " + at + "\r\nb [L]\n"},
        {past + "\nb", "FRK[C]: " + past + "\nb [L]\n"},
        {past + "\r\nb", "FRK[C]: " + past + "\nb [L]\n"},
        {past + "\n", "FRK[C]: " + past + "\n [L]\n"},
    };
    size_t shown = 0;
    for (const Row& row : rows) {
        Farrowkit_Trace_Callback(5, "C", "L", row.message.c_str());
        const std::string text = Text();
        EXPECT_EQ(text.substr(shown), row.lines) << row.message.size();
        shown = text.size();
    }
}

// The library's lines carry their levels: into a trace component of level 2
// the cut pieces of a long message (level 3) do not go, into one of level 3
// they do; a type-1 line goes into a component of level 1.
TEST(TlsLibraryTraceLevel, LinesKeepTheirLevelsInAComponent) {
    for (const int component_level : {1, 2, 3}) {
        vuntest::TempFile file("frk_component_");
        file.Close();
        const std::string path = file.path();
        const auto r = RunInChild({}, 3, [&path, component_level](std::string* s) {
            const std::u16string path16(path.begin(), path.end());
            tf = CTrcInit(reinterpret_cast<const VUN_UTF16*>(path16.c_str()), 1, 3);
            TRACE_HANDLE component = nullptr;
            if (CTrcNewComp(u'f', &component, nullptr) != 0) return -99;
            CTrcSetParam(component, CTP_TRACELEVEL, component_level);
            frk_tf = static_cast<FILE*>(component);
            kelmssl_crypto_trace = true;
            std::string message;
            for (int i = 0; i < 100; ++i) {
                char line[16];
                std::snprintf(line, sizeof line, "line%03d", i);
                message += line + std::string(92, '.') + "\n";
            }
            Farrowkit_Trace_Callback(1, "C", "L", "one");
            Farrowkit_Trace_Callback(3, "C", "L", message.c_str());
            Farrowkit_Trace_Callback(4, "C", "L", "short");
            frk_tf = nullptr;
            CTrcFileClose(tf.load());
            std::ifstream in(path);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            *s += text.find("FRK[C]: one") != std::string::npos ? "one" : "-";
            *s += text.find("FRK[C]: line000") != std::string::npos ? " first" : " -";
            *s += text.find("line041") != std::string::npos ? " later" : " -";
            *s += text.find("line099.") != std::string::npos ? " rest" : " -";
            *s += text.find("FRK[C]: short [L]") != std::string::npos ? " short" : " -";
            return 0;
        });
        EXPECT_EQ(r.rc, 0) << r.trace;
        EXPECT_EQ(r.summary, component_level < 3 ? "one - - - -" : "one first later rest short")
            << component_level;
    }
}

TEST(TlsLibraryTraceLevel, FollowsTheLayerUpToFive) {
    for (const auto& [level, expected] : {std::pair{0, 0}, {1, 1}, {3, 3}, {5, 5}, {6, 0}, {7, 0}}) {
        ct_level = level;
        EXPECT_EQ(Farrowkit_GetTraceLevel_Callback(), expected) << level;
    }
    ct_level = 0;
}

}  // namespace
