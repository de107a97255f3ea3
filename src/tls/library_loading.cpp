// Loading and binding the cryptographic library, its version gates, trace
// callbacks and the start-up check of KELMDIR. Runs inside the one-time start
// (under the start lock); the callbacks may run on any of the library's
// threads and only read atomics and write under the trace lock.
#include <dlfcn.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "process/dptrc.h"
#include "runtime/u16env.h"
#include "runtime/u16string.h"
#include "runtime/vunparam.h"
#include "runtime/vunversion_build.h"
#include "tls/tls_binding.h"
#include "tls/tls_credentials.h"
#include "tls/tls_diagnostics.h"
#include "tls/tls_internal.h"
#include "tls/tls_trace.h"

// Brings a cryptographic library into the process as one sequence: kelmssl_LibraryStart composes a
// file name, kelmssl_LoadLibrary opens it and fills the static table g_slots, InitialiseLibrary
// configures it and reads its version, and kelmssl_startup_check settles the key directory and may
// load a plug-in. Other code reaches the functions through the atomic pointer kelmssl_lib, which
// is set only once binding has succeeded. Optional functions stay null in the table, so their
// presence steers much of the flow. Undoing runs backwards: trace callbacks and plug-in must go
// while the library is still mapped, because both are released by calling into it.
std::atomic<const KELMSSL_LIB_FUNCS*> kelmssl_lib{nullptr};
// Holds 0x80 when InitialiseLibrary finds a version it takes to be limited to TLSv1.0, otherwise
// 0x200. A library without a version call keeps the 0x200.
std::atomic<unsigned> kelmssl_best_pv_flag{0x200};
// Decides whether kelmssl_UnloadLibrary calls SSL_API_cleanup and vuncr_done before it closes the
// file.
std::atomic<bool> kelmssl_lib_initialized{false};
std::atomic<bool> kelmssl_session_ciphersuites{false};
std::atomic<bool> kelmssl_nonblocking{false};
std::atomic<bool> kelmssl_trace_registered{false};
std::atomic<bool> kelmssl_crypto_trace{false};
// Packed form made by VersionNumber; 0 while no version has been read.
std::atomic<int> kelmssl_version_number{0};
std::atomic<bool> kelmssl_gost_loaded{false};

namespace {

constexpr const char* kLibraryFile = "libvuncrypto.so";
// A longer KELMDIR variable is cut to this length, whereas a directory passed in the parameters
// that reaches kKelmdirParamMax is ignored, not cut.
constexpr size_t kKelmdirEnvMax = 240;
constexpr size_t kKelmdirParamMax = 1022;
constexpr size_t kPieceChars = 4096;

using GostLoadFn = int (*)(const char*);
using GostUnloadFn = int (*)(void);

// The slot table lives for the process: a reader that loaded the pointer just
// before the stop finds empty slots, never freed memory.
constexpr KELMSSL_LIB_FUNCS EmptyTable() {
    KELMSSL_LIB_FUNCS t{};
    // The handle value -1 means "nothing loaded" throughout; 0 would be taken for an open library.
    t.handle = -1;
    return t;
}
KELMSSL_LIB_FUNCS g_slots = EmptyTable();
// Used only for SSSL_DBGPARM_DLLOAD_TWICE. It has to be closed separately, as the second load is a
// reference of its own.
DL_HANDLE g_second_handle = -1;
std::u16string g_library_name;
std::u16string g_version_text;
std::u16string g_kelmdir;
// Kept apart from the text so that kelmssl_kelmdir can answer null for "not known" instead of an
// empty string.
bool g_kelmdir_known = false;
std::string g_gost_name;
GostLoadFn g_gost_load = nullptr;
GostUnloadFn g_gost_unload = nullptr;

// Turns each char into one unit without decoding, which is exact for 7-bit text.
std::u16string WideLibraryLoading(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// The result points into the argument, so it lasts only as long as that string lives unchanged.
const VUN_UTF16* WLibraryLoading(const std::u16string& s) {
    return reinterpret_cast<const VUN_UTF16*>(s.c_str());
}

// 7-bit form of a UTF-16 text; false when a unit is not 7-bit.
bool Narrow7(const VUN_UTF16* text, std::string* out) {
    // A null text counts as empty and succeeds. On failure the output keeps the characters before
    // the offending unit, which callers may still put in a log line.
    out->clear();
    for (; text != nullptr && *text != 0; ++text) {
        if (*text > 127) return false;
        out->push_back(static_cast<char>(*text));
    }
    return true;
}

std::u16string FromU16(const VUN_UTF16* text) {
    std::u16string out;
    for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char16_t>(*text));
    return out;
}

bool Env8(const char* name, std::string* value) { return vun_env_read8(name, value); }

// The folder of the code of this library: libvunhux3.so when built as one.
std::string OwnFolder() {
    Dl_info info{};
    // Looks up the address of a function defined here, so the answer is the module that contains
    // this code, wherever it was loaded from.
    if (dladdr(reinterpret_cast<void*>(&kelmssl_LoadLibrary), &info) == 0 || info.dli_fname == nullptr)
        return std::string();
    char real[PATH_MAX];
    // Links are resolved first, so the folder is that of the real file: "/opt/a/lib.so" gives
    // "/opt/a". Any failure gives an empty string.
    if (realpath(info.dli_fname, real) == nullptr) return std::string();
    std::string path(real);
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Code only from a file that neither group nor others could have changed,
// in a folder of the same kind, owned by root or this process's user.
bool TrustedFile(const std::string& path) {
    // A relative name would depend on the current directory, so it is refused before the file
    // system is asked.
    if (path.empty() || path[0] != '/') return false;
    const uid_t me = geteuid();
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Mode 0755 owned by root passes; 0775 fails on the group write bit whoever the owner is.
    if ((st.st_uid != 0 && st.st_uid != me) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    // For a file directly under the root, such as "/x.so", the last slash is at 0 and one
    // character is kept, giving "/" and not an empty name.
    const std::string folder = path.substr(0, path.rfind('/') == 0 ? 1 : path.rfind('/'));
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return (st.st_uid == 0 || st.st_uid == me) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A name the file does not export is still found in what it depends on
// (OpenSSL's own SSL_read): only calls of the file itself count.
bool FromFile(void* fn, const char* real_path) {
    Dl_info info{};
    if (dladdr(fn, &info) == 0 || info.dli_fname == nullptr) return false;
    char found[PATH_MAX];
    // Both sides are resolved paths, so a library opened through a link still matches its own
    // functions.
    return realpath(info.dli_fname, found) != nullptr && std::strcmp(found, real_path) == 0;
}

void EmptySlots() {
    // The handle is carried over so that the table never shows handle 0. kelmssl_UnloadLibrary has
    // already set it to -1, which lets the next load proceed.
    const DL_HANDLE handle = g_slots.handle;
    g_slots = KELMSSL_LIB_FUNCS{};
    g_slots.handle = handle;
}

// Expands one block per row of VUNCRYPTO_CALLS. A missing optional function leaves its slot null,
// which later code tests; a missing required one returns at once with the table half filled, and
// kelmssl_LoadLibrary then empties it.
int Bind(const std::string& real_path) {
#define KELMSSL_BIND_ROW(ret, name, params, required)                                    \
    {                                                                                    \
        void* fn = nullptr;                                                              \
        if (DlLoadFunc(g_slots.handle, u"" #name, nullptr, &fn) == 0 && fn != nullptr && \
            FromFile(fn, real_path.c_str())) {                                           \
            g_slots.name = reinterpret_cast<name##_fn>(fn);                              \
        } else if (required) {                                                           \
            VunISSLErrLineA7("Missing function \"%.128s\"\n", #name);                    \
            return SSSLERR_INCOMPATIBLE_LIB;                                             \
        }                                                                                \
    }
    VUNCRYPTO_CALLS(KELMSSL_BIND_ROW)
#undef KELMSSL_BIND_ROW
    return VUN_O_K;
}

// Version 8.4.30 becomes 8004030, so versions compare as plain integers while minor and patch stay
// below 1000.
int VersionNumber(const VC_Version* v) { return v->major * 1000000 + v->minor * 1000 + v->patch; }

void ReleaseText(std::string* out) {
    const char* stamp = VUN_PRODUCT_VERSION;
    out->clear();
    // Takes the text up to the first comma, at most 31 characters; an empty result becomes "?" so
    // the version line always has something to show.
    for (int n = 0; n < 31 && stamp[n] != 0 && stamp[n] != ','; ++n) out->push_back(stamp[n]);
    if (out->empty()) out->push_back('?');
}

// Steps 3 to 10 of the start, after the file is bound.
int InitialiseLibrary(unsigned char read_profile) {
    const KELMSSL_LIB_FUNCS& f = g_slots;
    // Stays 0 when the profile is not read, the parameter is absent or its value is not 7-bit;
    // atoi also gives 0 for text that does not start with a number.
    int fips = 0;
    if (read_profile != 0) {
        if (const VUN_UTF16* value = vungparam(u"frk/fips/enable"); value != nullptr) {
            std::string text;
            if (Narrow7(value, &text)) fips = std::atoi(text.c_str());
        }
    }
    if (f.Vuncryptolib_RegisterTraceCallback != nullptr) {
        // Registered without a level callback, since the version that decides about one is not
        // known yet. Farrowkit_Trace_Callback writes nothing until kelmssl_crypto_trace is set
        // below.
        f.Vuncryptolib_RegisterTraceCallback(nullptr, Farrowkit_Trace_Callback);
        kelmssl_trace_registered = true;
    }
    if (f.vuncr_set_property_int != nullptr) {
        // A refused property is only logged; the start goes on and the result of vuncr_init
        // decides.
        if (const int rc = f.vuncr_set_property_int("FIPS_140_2_CRYPTO_KERNEL_ACTIVE", fips); rc != 0)
            VunISSLLineA7(2, "=   vuncr_set_property_int() failed with return code = %d \n", rc);
    }
    if (f.vuncr_init != nullptr) {
        if (const int rc = f.vuncr_init(); rc != 0) {
            // Only the message differs here: both cases end the start with SSSLERR_LIBINIT_FAILED.
            if (fips == 1 && rc == VC_ERR_FIPS_UNAVAILABLE) {
                VunISSLErrLineA7("FIPS 140-2 mode in Farrowkit can not be activated\n");
            } else {
                VunISSLErrLineA7("Global initialization (vuncr_init) failed with return code %d \n", rc);
            }
            return SSSLERR_LIBINIT_FAILED;
        }
    }
    if (f.vuncr_get_property_int != nullptr) {
        int value = 0;
        if (const int rc = f.vuncr_get_property_int("FIPS_140_2_CRYPTO_KERNEL_ACTIVE", &value); rc != 0) {
            VunISSLLineA7(2, "=   vuncr_get_property_int() failed with return code = %d \n", rc);
        } else {
            VunISSLLineA7(1, "=   %s FIPS 140-2 crypto kernel \n", value == 1 ? "enabled" : "disabled");
        }
    }
    if (f.vuncr_get_version != nullptr) {
        const VC_Version* v = nullptr;
        const int rc = f.vuncr_get_version(&v);
        if (rc != 0 || v == nullptr) {
            VunISSLErrLineA7("vuncr_get_version()==%d (FAILURE)  Farrowkit Initialization bug??\n", rc);
            return SSSLERR_LIBINIT_FAILED;
        }
        const int number = VersionNumber(v);
        kelmssl_version_number = number;
        std::string release, name;
        ReleaseText(&release);
        Narrow7(WLibraryLoading(g_library_name), &name);
        char text[256 + 128];
        // The platform tag of the layer's start line.
        const char* tag = std::strlen(VUN_PLATFORM) >= 2 ? VUN_PLATFORM : "Linux x86_64";
        snprintf(text, sizeof text, "(%s patchno 1425,%s) Farrowkit %d.%d.%d (%.256s)", release.c_str(), tag,
                 v->major, v->minor, v->patch, name.c_str());
        // The buffer has 384 bytes, but the text is cut to 255 characters before it is stored in
        // both places.
        text[255] = 0;
        g_version_text = WideLibraryLoading(text);
        std::snprintf(kelmssl_lib_info, sizeof kelmssl_lib_info, "%s", text);
        // Only versions from 8.4.48 on get the level callback and real trace output.
        if (number > 8004047 && f.Vuncryptolib_RegisterTraceCallback != nullptr) {
            f.Vuncryptolib_RegisterTraceCallback(Farrowkit_GetTraceLevel_Callback, Farrowkit_Trace_Callback);
            kelmssl_trace_registered = true;
            kelmssl_crypto_trace = true;
        }
        // The tests go from exact to general. 5.5.5 and the range 8.3.0 to 8.4.30 are named as
        // old, 8.4.31 and above get 0x200, and whatever remains, such as 8.2.9 (8002009), is
        // treated as unrecognized and limited.
        if (number == 5005005) {
            kelmssl_best_pv_flag = 0x80;
            VunISSLLineA7(1, "=   WARNING: Old VUNCRYPTOLIB 5.5.5pl%d is limited to TLSv1.0\n",
                          v->patch_level);
        } else if (number >= 8003000 && number <= 8004030) {
            kelmssl_best_pv_flag = 0x80;
            VunISSLLineA7(1, "=   WARNING: Old Farrowkit %d.%d.%d is limited to TLSv1.0\n", v->major,
                          v->minor, v->patch);
        } else if (number > 8004030) {
            kelmssl_best_pv_flag = 0x200;
        } else {
            kelmssl_best_pv_flag = 0x80;
            VunISSLLineA7(
                1, "=   WARNING: unrecognized Library version %d.%d.%d, presumably limited to TLSv1.0\n",
                v->major, v->minor, v->patch);
        }
    }
    // Session-specific suites need all four calls, so a library with only some of them counts as
    // having no support.
    if (f.SSL_get_protocol_version_flags != nullptr && f.SSL_set_protocol_version_flags != nullptr &&
        f.SSL_set_cipher_suites != nullptr && f.SSL_CTX_get_protocol_version_flags != nullptr) {
        kelmssl_session_ciphersuites = true;
        VunISSLLineA7(2, "=  FRK implements support for session-specific cipher suites\n");
    }
    // From here on kelmssl_UnloadLibrary also runs the library's own cleanup calls.
    kelmssl_lib_initialized = true;
    f.SSL_API_startup();
    return VUN_O_K;
}

// The flag is only ever raised, never cleared, so the caller must start it at false. A path that
// is not 7-bit, or a library without the call, raises it without a log line.
void SetKelmdir(const std::u16string& dir, bool* failed) {
    std::string dir7;
    if (!Narrow7(WLibraryLoading(dir), &dir7) || g_slots.vuncr_set_kelmdir == nullptr) {
        *failed = true;
        return;
    }
    if (g_slots.vuncr_set_kelmdir(dir7.c_str()) != 0) {
        *failed = true;
        VunISSLErrLineA7("vuncr_set_kelmdir(\"%.250s\") failed !!\n", dir7.c_str());
    }
}

void StarLine(int count) {
    char line[64];
    std::memset(line, '*', static_cast<size_t>(count));
    // The terminator needs a place in the 64 bytes, so count must lie between 0 and 63.
    line[count] = 0;
    VunISSLLineA7(1, "%s\n", line);
}

// One 7-bit line at level into the target the callback found set.
void FrkLine(FILE* target, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void FrkLine(FILE* target, int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    DpLock();
    // The level is shared with other trace output, so it is changed and put back to 2 while the
    // lock is held.
    EntLev = level;
    DpTrcVarA7(target, format, ap);
    EntLev = 2;
    DpUnlock();
    va_end(ap);
}

}  // namespace

int kelmssl_LoadLibrary(const VUN_UTF16* name, uint32_t option_flags) {
    // Bound once until unloaded: sessions keep using the slots they started with.
    if (g_slots.handle != -1) return VUN_O_K;
    std::string path;
    int rc = VUN_O_K;
    char real_path[PATH_MAX];
    // The checks run before anything is opened, because opening a library already runs code from
    // it. An empty name fails here too, as it is not absolute.
    if (!Narrow7(name, &path) || !TrustedFile(path) || realpath(path.c_str(), real_path) == nullptr) {
        rc = SSSLERR_LIB_NOT_FOUND;
    } else if (DlLoadLib(name, &g_slots.handle) != 0) {
        g_slots.handle = -1;
        rc = SSSLERR_LIB_NOT_FOUND;
    } else {
        if ((option_flags & SSSL_DBGPARM_DLLOAD_TWICE) != 0) {
            const int twice = DlLoadLib(name, &g_second_handle);
            // A failed second load is reported but does not fail the start; -1 keeps the unload
            // from closing it.
            if (twice != 0) g_second_handle = -1;
            VunISSLLineA7(1, "  Warning: SSSL_DBGPARM_DLLOAD_TWICE requested, DLL loaded twice (%d)\n",
                          twice);
        }
        rc = Bind(real_path);
    }
    if (rc != VUN_O_K) {
        VunISSLErrLineA7("%.64s(): Unable to load \"%.256s\"\n", "kelmssl_LoadLibrary", path.c_str());
        // One way out for each failure: it closes whatever was opened and empties slots that Bind
        // had already filled.
        kelmssl_UnloadLibrary();
        return rc;
    }
    // Published last, so readers of the pointer do not meet a table that is still being bound.
    kelmssl_lib = &g_slots;
    return VUN_O_K;
}

int kelmssl_UnloadLibrary() {
    // Withdrawn before anything is torn down, so new readers find no library. With nothing loaded,
    // the rest of the function merely resets state.
    kelmssl_lib = nullptr;
    if (g_slots.handle != -1) {
        // The cleanup calls live in the library itself, so they must come before DlUnloadLib, and
        // the slots may be emptied only after them.
        if (kelmssl_lib_initialized && g_slots.SSL_API_cleanup != nullptr) g_slots.SSL_API_cleanup();
        if (kelmssl_lib_initialized && g_slots.vuncr_done != nullptr) g_slots.vuncr_done();
        DlUnloadLib(&g_slots.handle);
        g_slots.handle = -1;
    }
    if (g_second_handle != -1) {
        DlUnloadLib(&g_second_handle);
        g_second_handle = -1;
    }
    EmptySlots();
    kelmssl_nonblocking = false;
    kelmssl_version_number = 0;
    // A library without a version call must not inherit an old one's limit.
    kelmssl_best_pv_flag = 0x200;
    kelmssl_lib_initialized = false;
    return VUN_O_K;
}

// A failed load has already cleaned up after itself and returns directly; failures after that are
// undone here.
int kelmssl_LibraryStart(unsigned char read_profile, const vunssl_init_params* params) {
    // Only an absolute name, or the file beside this library: the loader's
    // search path must not choose the code that runs.
    const VUN_UTF16* const* given = KelmsslParamField(params, &vunssl_init_params::library_name);
    const std::u16string folder = WideLibraryLoading(OwnFolder());
    const std::u16string fallback = WideLibraryLoading(kLibraryFile);
    VUN_UTF16* composed = nullptr;
    int rc = VunISSLComposeFilename(given != nullptr ? *given : nullptr, u"ssl_lib",
                                    WLibraryLoading(fallback), WLibraryLoading(folder), &composed, nullptr);
    // A name that cannot be composed names no file that could be loaded.
    g_library_name = rc == VUN_O_K ? FromU16(composed) : std::u16string();
    std::free(composed);

    const uint32_t* options = KelmsslParamField(params, &vunssl_init_params::option_flags);
    rc = kelmssl_LoadLibrary(WLibraryLoading(g_library_name), options != nullptr ? *options : 0);
    if (rc != VUN_O_K) return rc;
    rc = InitialiseLibrary(read_profile);
    if (rc == VUN_O_K) {
        const VUN_UTF16* const* dir = KelmsslParamField(params, &vunssl_init_params::pse_directory);
        rc = kelmssl_startup_check(read_profile, params, dir != nullptr ? *dir : nullptr);
    }
    if (rc != VUN_O_K) {
        // Must precede the unload, because it reaches the library through its slot. No plug-in
        // needs undoing, since kelmssl_startup_check loads one only just before it returns
        // success.
        kelmssl_unregister_trace();
        kelmssl_UnloadLibrary();
    }
    return rc;
}

void show_current_user() {
    char name[64] = "";
    passwd pw{};
    passwd* found = nullptr;
    char buffer[4096];
    const int err = getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found);
    if (found != nullptr) {
        snprintf(name, sizeof name, "%.63s", found->pw_name);
    } else {
        // getpwuid_r returns 0 with no entry when the user is simply unknown, so ENOENT stands in
        // for the missing error number.
        snprintf(name, sizeof name, "<errno=%d>", err != 0 ? err : ENOENT);
    }
    std::string user;
    char shown[64];
    if (Env8("USER", &user)) {
        // 61 characters, two quotes and the terminator fill the 64 bytes exactly.
        snprintf(shown, sizeof shown, "\"%.61s\"", user.c_str());
    } else {
        snprintf(shown, sizeof shown, "<not set>");
    }
    VunISSLLineA7(1, "=   current UserID: \"%s\",  env-var USER=%s\n", name, shown);
}

int kelmssl_startup_check(unsigned char read_profile, const vunssl_init_params* params,
                          const VUN_UTF16* params_kelmdir) {
    const KELMSSL_LIB_FUNCS& f = g_slots;
    std::string env;
    // A variable that is set but empty counts as not set.
    const bool have_env = Env8("KELMDIR", &env) && !env.empty();
    if (have_env && env.size() > kKelmdirEnvMax) {
        VunISSLErrLineA7("*** ERROR: length of KELMDIR (%lu) exteeds %lu chars, truncating it!\n",
                         static_cast<unsigned long>(env.size()), static_cast<unsigned long>(kKelmdirEnvMax));
        env.resize(kKelmdirEnvMax);
    }
    // Without a version call there is no thread check and the library is not told a directory: the
    // variable is only recorded, and without it no plug-in is tried.
    if (f.vuncr_get_version == nullptr) {
        VunISSLLineA7(1, "=   found *plain* KELMOR library\n");
        if (!have_env) return VUN_O_K;
        g_kelmdir = WideLibraryLoading(env);
        g_kelmdir_known = true;
        VunISSLLineA7(1, "=   using KELMDIR=%.250s\n", env.c_str());
        kelmssl_load_gost_plugin(read_profile, params);
        return VUN_O_K;
    }

    const VC_Version* v = nullptr;
    bool mt_safe = false;
    if (f.vuncr_get_version(&v) == 0 && v != nullptr) {
        // The record states its own length, and a later field is read only if the record is long
        // enough to contain it. A short record therefore counts as not MT-safe, as does a failed
        // version call, and the start is refused.
        mt_safe = v->record_length > 44 && v->mt_safe != 0;
        const char* mt_text = mt_safe ? "MT-safe" : "NOT MT-safe";
        char text[400];
        if (v->record_length > 56 && v->description != nullptr) {
            snprintf(text, sizeof text, "%s", v->description);
        } else {
            snprintf(text, sizeof text, "*OLD* VUNCRYPTOLIB  %d.%d.%d%.32s pl%d  (%.64s) %.64s", v->major,
                     v->minor, v->patch, v->suffix, v->patch_level, v->text, mt_text);
        }
        VunISSLLineA7(1, "=   found %.256s\n", text);
        kelmssl_nonblocking = v->record_length > 80 && v->nonblocking != 0;
    }
    if (!mt_safe) {
        const std::string bang(53, '!');
        VunISSLErrLineA7("%s\n", bang.c_str());
        VunISSLErrLineA7("MULTI-THREADED VUNCRYPTOLIB REQUIRED\n");
        VunISSLErrLineA7("%s\n", bang.c_str());
        return SSSLERR_INCOMPATIBLE_LIB;
    }
    show_current_user();

    bool taken = false, set_failed = false, have_instance = false;
    // The sources rank as parameter, environment, then instance directory. A parameter that is
    // empty or has 1022 or more units counts as absent, so the next source gets its turn.
    const bool have_param =
        params_kelmdir != nullptr && *params_kelmdir != 0 && strlenU(params_kelmdir) < kKelmdirParamMax;
    if (have_param) {
        VunISSLLineA7(1, "=   KELMDIR location supplied via vunssl_init_params\n");
        SetKelmdir(FromU16(params_kelmdir), &set_failed);
        taken = true;
    } else if (have_env) {
        VunISSLLineA7(1, "=   found KELMDIR environment variable\n");
        const char* origin = nullptr;
        const char* known = nullptr;
        // The library is told only if it cannot name its directory or names a different one; when
        // it already agrees with the variable, nothing is set.
        if (f.vuncr_get_kelmdir == nullptr || f.vuncr_get_kelmdir(&origin, &known) != 0 || known == nullptr ||
            env != known) {
            SetKelmdir(WideLibraryLoading(env), &set_failed);
        }
        taken = true;
    } else if (read_profile != 0) {
        if (sssl_DIR_INSTANCE != nullptr && *sssl_DIR_INSTANCE != 0) {
            // Set even if composing the path fails below, because it records that an instance is
            // defined and so suppresses the star-framed hint.
            have_instance = true;
            VUN_UTF16 path[1024];
            if (const int crc = VunISSLComposeDsSpec(sssl_DIR_INSTANCE, u"sec", path, std::size(path));
                crc != 0) {
                std::string dir7;
                Narrow7(sssl_DIR_INSTANCE, &dir7);
                VunISSLErrLineA7("VunISSLComposeDsSpec(%.250s) failed with %d !??\n", dir7.c_str(), crc);
            } else {
                SetKelmdir(FromU16(path), &set_failed);
                taken = true;
            }
        } else {
            VunISSLLineA7(1, "= Huh?  $(DIR_INSTANCE) not defined -- cannot set KELMDIR !?\n");
        }
    }

    const char* origin = nullptr;
    const char* dir = nullptr;
    // What gets recorded is the library's own answer, not the value passed to it, so a failed set
    // shows the directory really in use. With no answer the start still succeeds, but without a
    // plug-in.
    if (f.vuncr_get_kelmdir == nullptr || f.vuncr_get_kelmdir(&origin, &dir) != 0 || dir == nullptr ||
        *dir == 0) {
        VunISSLLineA7(1, "Panic?  VUNCRYPTOLIB does not know KELMDIR ?\n");
        return VUN_O_K;
    }
    const std::string known(dir);
    const std::string source(origin != nullptr ? origin : "<unknown>");
    g_kelmdir = WideLibraryLoading(known);
    g_kelmdir_known = true;
    if (!have_instance && !have_param && !have_env) {
        StarLine(25);
        VunISSLLineA7(1, "*** No $(DIR_INSTANCE), maybe you should define env-var KELMDIR ?\n");
        StarLine(25);
    }
    // Names the library's own source when none of the three was used or the set failed.
    if (!taken || set_failed)
        VunISSLLineA7(1, "=   KELMDIR location determined through \"%.256s\" --\n", source.c_str());
    VunISSLLineA7(1, "=   using KELMDIR=%.250s\n", known.c_str());
    kelmssl_load_gost_plugin(read_profile, params);
    return VUN_O_K;
}

// Returns 0 only when the plug-in is loaded; -1 also covers "none configured".
// kelmssl_startup_check ignores the result, so a missing plug-in does not stop the start.
int kelmssl_load_gost_plugin(unsigned char read_profile, const vunssl_init_params* params) {
    kelmssl_gost_loaded = false;
    g_gost_load = nullptr;
    g_gost_unload = nullptr;
    g_gost_name.clear();
    constexpr const char* kPrefix = "=   ";

    std::u16string name;
    if (read_profile != 0) {
        if (const VUN_UTF16* value = vungparam(u"ssl/GOST_plugin_filename"); value != nullptr)
            name = FromU16(value);
    }
    const uint32_t* options = KelmsslParamField(params, &vunssl_init_params::option_flags);
    const VUN_UTF16* const* given = KelmsslParamField(params, &vunssl_init_params::gost_plugin_name);
    // A name in the parameters replaces the profile's, but only if its flag is set, the structure
    // is larger than 88 bytes and the name is not empty.
    if (options != nullptr && (*options & SSSL_PARAM_GOST_PLUGIN_NAME) != 0 && params->size > 88 &&
        given != nullptr && *given != nullptr && **given != 0) {
        name = FromU16(*given);
    }
    if (name.empty()) return -1;
    // A bare file name is looked for in the library directory. If that directory is not defined,
    // the name stays relative and TrustedFile refuses it later.
    if (name.find(u'/') == std::u16string::npos && sssl_DIR_LIBRARY != nullptr && *sssl_DIR_LIBRARY != 0) {
        VUN_UTF16 path[1024];
        if (VunISSLComposeDsSpec(sssl_DIR_LIBRARY, WLibraryLoading(name), path, std::size(path)) != 0) {
            VunISSLLineA7(1, "%s%.64s(): cannot compose the GOST plugin name\n", kPrefix,
                          "kelmssl_load_gost_plugin");
            return -1;
        }
        name = FromU16(path);
    }
    for (char16_t c : name) g_gost_name.push_back(static_cast<char>(c & 0x7f));

    void* load = nullptr;
    void* unload = nullptr;
    if (DlLoadFunc(g_slots.handle, u"load_GOST_plugin", nullptr, &load) != 0 || load == nullptr) {
        VunISSLLineA7(1, "%.32s...NO GOST plugin support in this security toolkit!\n", kPrefix);
        return -1;
    }
    // A toolkit that can load but not unload a plug-in is not used, since the plug-in could not be
    // released again.
    if (DlLoadFunc(g_slots.handle, u"unload_GOST_plugin", nullptr, &unload) != 0 || unload == nullptr)
        return -1;
    // The plug-in is code too: only from a file nobody else could have changed.
    if (!TrustedFile(g_gost_name)) {
        VunISSLLineA7(1, "%.32s%.64s GOST plugin \"%.256s\".\n", kPrefix, "ERROR trying to load",
                      g_gost_name.c_str());
        return -1;
    }
    // Stored only after the file check. If the load then fails, the pointers remain but
    // kelmssl_gost_loaded is false, so no unload is called.
    g_gost_load = reinterpret_cast<GostLoadFn>(load);
    g_gost_unload = reinterpret_cast<GostUnloadFn>(unload);
    const bool loaded = g_gost_load(g_gost_name.c_str()) == 0;
    kelmssl_gost_loaded = loaded;
    VunISSLLineA7(1, "%.32s%.64s GOST plugin \"%.256s\".\n", kPrefix,
                  loaded ? "...successfully loaded" : "ERROR trying to load", g_gost_name.c_str());
    return loaded ? 0 : -1;
}

// Has to run before kelmssl_UnloadLibrary, because g_gost_unload points into that library. A
// second call does nothing more.
void kelmssl_unload_gost_plugin() {
    if (kelmssl_gost_loaded && g_gost_unload != nullptr) g_gost_unload();
    kelmssl_gost_loaded = false;
    g_gost_load = nullptr;
    g_gost_unload = nullptr;
}

void kelmssl_unregister_trace() {
    if (!kelmssl_trace_registered) return;
    // Switched off first, so that a callback arriving before the library drops its registration
    // returns without writing.
    kelmssl_crypto_trace = false;
    if (g_slots.Vuncryptolib_RegisterTraceCallback != nullptr)
        g_slots.Vuncryptolib_RegisterTraceCallback(nullptr, nullptr);
    kelmssl_trace_registered = false;
}

// The pointer goes into g_kelmdir and ends with kelmssl_free_start_texts or a new start.
const VUN_UTF16* kelmssl_kelmdir() { return g_kelmdir_known ? WLibraryLoading(g_kelmdir) : nullptr; }

const VUN_UTF16* kelmssl_version_text() { return WLibraryLoading(g_version_text); }

// Invalidates pointers handed out by kelmssl_kelmdir and kelmssl_version_text. It also clears the
// cipher suite flag, which kelmssl_UnloadLibrary leaves alone.
void kelmssl_free_start_texts() {
    g_library_name.clear();
    g_kelmdir.clear();
    g_kelmdir_known = false;
    g_gost_name.clear();
    g_version_text.clear();
    kelmssl_lib_info[0] = 0;
    kelmssl_session_ciphersuites = false;
}

extern "C" int Farrowkit_Trace_Callback(int type, const char* component, const char* location,
                                        const char* message) {
    // Read once: a target cleared meanwhile must not turn into the null
    // handle, which the trace writer takes for stderr.
    FILE* const target = frk_tf.load();
    if (target == nullptr || !kelmssl_crypto_trace) return type;
    // The three texts are printed with %s, so null is replaced before use.
    if (component == nullptr) component = "??";
    if (location == nullptr) location = "??";
    if (message == nullptr) message = "";
    const int level = ct_level.load();
    if (type == 1 || type == 2) {
        // Types 1 and 2 need a level of at least their own number and are written without the
        // location.
        if (level >= type) FrkLine(target, type, "FRK[%s]: %s\n", component, message);
        return type;
    }
    // Types 3 to 5 share one threshold: level 3 lets them all through, and they are written at
    // level 3.
    if (type < 3 || type > 5 || level < 3) return type;
    // Long messages go out in pieces cut at line ends, so that no line
    // outgrows the trace writer.
    const char* piece = message;
    bool written = false;
    for (const char* p = message; *p != 0; ++p) {
        const bool crlf = p[0] == '\r' && p[1] == '\n';
        if (*p != '\n' && !crlf) continue;
        // The cut falls at the first line end more than 4096 characters after the start of the
        // piece. With line ends at 4000 and 5000, the first is passed over and the second closes a
        // piece of 5000; the next starts at 5001.
        if (static_cast<size_t>(p - piece) <= kPieceChars) {
            if (crlf) ++p;
            continue;
        }
        const int length = static_cast<int>(p - piece);
        if (!written) {
            FrkLine(target, 3, "FRK[%s]: %.*s\n", component, length, piece);
        } else {
            FrkLine(target, 3, "%.*s\n", length, piece);
        }
        written = true;
        // Steps onto the line feed of a CR LF pair, so that the next piece starts after it and not
        // with a stray line feed.
        if (crlf) ++p;
        piece = p + 1;
    }
    // The rest after the last cut carries the location, so it appears once per message. The
    // component prefix is only on the first piece.
    if (written) {
        FrkLine(target, 3, "%s [%s]\n", piece, location);
    } else {
        FrkLine(target, 3, "FRK[%s]: %s [%s]\n", component, message, location);
    }
    return type;
}

extern "C" int Farrowkit_GetTraceLevel_Callback(void) {
    const int level = ct_level.load();
    // A level above 5 is reported as 0, not capped at 5.
    return level <= 5 ? level : 0;
}
