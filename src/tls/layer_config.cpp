// The layer's configuration at start: PSE directory, block mode, automatic
// client SNI with its block list, and the default suites and flags of both
// sides. The profile defines nothing in this system, so the init record, the
// environment and the defaults decide.
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/u16env.h"
#include "runtime/u16string.h"
#include "tls/tls_binding.h"
#include "tls/tls_credentials.h"
#include "tls/tls_host_list.h"
#include "tls/tls_internal.h"

// Settles the layer's settings at start and holds the results for both sides.
// kelmssl_ReadVunProfile runs the steps in order: PSE directory, the record's protocol flags,
// default PSE names, client SNI, then suites and flags of server and client. The first failing
// step ends the run with its code, and what earlier steps stored stays until
// kelmssl_ResetConfiguration puts the defaults back. The directory has to come before the PSE
// names, which are composed from it, and the record's protocol flags before SideDefaults, which
// starts from them.
std::atomic<bool> sssl_csni_enabled{true};
std::atomic<int> sssl_csni_source{SSSL_CSNI_SOURCE_DEFAULT};
char* kelmssl_default_cs_server = nullptr;
char* kelmssl_default_cs_client = nullptr;

namespace {

// Longest directory in units, without its terminating zero; the path buffer has one unit more.
constexpr size_t kPseDirMax = 1019;
constexpr size_t kBlockListMax = 1024;

std::u16string g_pse_dir;
bool g_pse_dir_set = false;

std::string NarrowLayerConfig(const VUN_UTF16* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) out.push_back(*text < 128 ? static_cast<char>(*text) : '?');
    return out;
}

// An environment variable: NULL when unset or empty (an empty one counts as unset).
const VUN_UTF16* Env(const VUN_UTF16* name) {
    const VUN_UTF16* value = getenvU16(name);
    return value != nullptr && *value != 0 ? value : nullptr;
}

// An absolute DIR_INSTANCE comes first, with "sec" composed onto it; else an absolute kelmdir is
// taken as it is. With neither, the directory stays unset and the call still succeeds. A relative
// DIR_INSTANCE such as "inst" falls through to kelmdir, whereas one that cannot be composed ends
// with an error and no fallback.
int ChoosePseDirectory() {
    g_pse_dir.clear();
    g_pse_dir_set = false;
    if (sssl_DIR_INSTANCE != nullptr && sssl_DIR_INSTANCE[0] == u'/') {
        VUN_UTF16 path[kPseDirMax + 1];
        if (VunISSLComposeDsSpec(sssl_DIR_INSTANCE, u"sec", path, kPseDirMax + 1) != 0) {
            VunISSLErrLineA7("VunISSLComposeDsSpec() failed: len(dir)=%lu, len(subdir)=%lu, max=%lu\n",
                             static_cast<unsigned long>(strlenU(sssl_DIR_INSTANCE)), 3UL,
                             static_cast<unsigned long>(kPseDirMax));
            return SSSLERR_FILENAME_TRUNCATED;
        }
        VunISSLLineA7(2, "=   DIR_INSTANCE=\"%.256s\"\n", NarrowLayerConfig(sssl_DIR_INSTANCE).c_str());
        g_pse_dir.assign(reinterpret_cast<const char16_t*>(path));
        g_pse_dir_set = true;
    } else if (const VUN_UTF16* kelmdir = kelmssl_kelmdir(); kelmdir != nullptr && kelmdir[0] == u'/') {
        if (strlenU(kelmdir) > kPseDirMax) return SSSLERR_FILENAME_TRUNCATED;
        g_pse_dir.assign(reinterpret_cast<const char16_t*>(kelmdir));
        g_pse_dir_set = true;
    }
    if (g_pse_dir_set) {
        std::string dir7;
        for (char16_t c : g_pse_dir) dir7.push_back(c < 128 ? static_cast<char>(c) : '?');
        VunISSLLineA7(2, "=   using sssl_pse_dir=\"%.256s\"\n", dir7.c_str());
    }
    return VUN_O_K;
}

// The automatic client SNI switch and its block list: 0, or -4 when the list
// cannot be built (going on would send SNI to the hosts it blocks).
int ConfigureSni(const vunssl_init_params* params) {
    const VUN_UTF16* enabled = Env(u"VUNSSL_CLIENT_SNI_ENABLED");
    const VUN_UTF16* list_name = u"VUNSSL_CLIENT_SNI_BLOCKLIST";
    const VUN_UTF16* list = Env(list_name);
    if (list == nullptr) {
        list_name = u"VUNSSL_CLIENT_SNI_BLACKLIST";
        list = Env(list_name);
    }
    // Starts from the current source and is stored only at the end, so a block list that cannot be
    // built leaves sssl_csni_source as it was.
    int source = sssl_csni_source.load();
    std::string block_text;
    if (sssl_use_profile != 0) {
        int mode = -1;
        VunISSL_VunGParam(u"ssl", u"new_blockmode", 0, 1, nullptr, nullptr, nullptr, &mode, nullptr, nullptr);
        if (mode == SSSL_BLOCKMODE_NEW || mode == SSSL_BLOCKMODE_OLD)
            sssl_default_blockmode = static_cast<unsigned char>(mode);
        // from_profile tells a switch set to off from one that is not defined: in both cases on is
        // 0.
        unsigned char on = 0, from_profile = 0;
        VunISSL_VunGParam(u"ssl", u"client_sni_enabled", 0, 1, nullptr, nullptr, nullptr, nullptr, &on,
                          &from_profile);
        if (from_profile != 0) {
            sssl_csni_enabled = on != 0;
            source = SSSL_CSNI_SOURCE_PROFILE;
        }
        char* text = nullptr;
        VunISSL_VunGParam(u"ssl", u"client_sni_blocklist", 0, 1, nullptr, nullptr, &text, nullptr, nullptr,
                          nullptr);
        // The second parameter name is asked only when the first gives no text. free accepts the
        // null pointer, so no test is needed here or below.
        if (text == nullptr || *text == 0) {
            std::free(text);
            text = nullptr;
            VunISSL_VunGParam(u"ssl", u"client_sni_blacklist", 0, 1, nullptr, nullptr, &text, nullptr,
                              nullptr, nullptr);
        }
        // strnlen looks at no more than 1024 characters, which is also the most that is copied.
        if (text != nullptr) block_text.assign(text, strnlen(text, kBlockListMax));
        std::free(text);
        // The environment is never written; the values stay in the layer.
        if (source == SSSL_CSNI_SOURCE_PROFILE && enabled == nullptr) {
            VunISSLLineA7(1, "=   %screating Envvar %.*s\n", "not ", 64, "VUNSSL_CLIENT_SNI_ENABLED=1");
            if (list == nullptr && !block_text.empty()) {
                std::string assignment = "VUNSSL_CLIENT_SNI_BLOCKLIST=";
                for (char c : block_text) {
                    if (c != ' ' && c != '\t') assignment.push_back(c);
                }
                VunISSLLineA7(1, "=   %screating Envvar %.*s\n", "not ", 1100, assignment.c_str());
            }
        }
    }
    // A switch from the profile outranks the environment. The list variable is used only together
    // with the switch variable, and then it replaces a list the profile gave.
    if (source != SSSL_CSNI_SOURCE_PROFILE && enabled != nullptr) {
        const VUN_UTF16 c = enabled[0];
        // The first character alone decides: "no", "False" and "0" turn SNI off, "1" and "yes"
        // turn it on.
        const bool off = c == u'f' || c == u'F' || c == u'n' || c == u'N' || c == u'0' || c == u' ';
        sssl_csni_enabled = !off;
        source = SSSL_CSNI_SOURCE_ENVIRONMENT;
        VunISSLLineA7(1, "=   Envvar %.64s=%.16s\n", "VUNSSL_CLIENT_SNI_ENABLED", off ? "FALSE" : "TRUE");
        if (list != nullptr) {
            const std::string list7 = NarrowLayerConfig(list);
            VunISSLLineA7(1, "=   Envvar %.64s=%.1024s\n", NarrowLayerConfig(list_name).c_str(),
                          list7.c_str());
            block_text = list7.substr(0, kBlockListMax);
        }
    }
    if (!block_text.empty()) {
        // The 1 asks for replacement, so an earlier list is dropped and not extended. Without any
        // text the call is left out, because empty text would remove the list.
        if (const int rc = VunISSLHostListAddEntries(block_text.c_str(), 1, &sssl_csni_host_blocklist);
            rc != 0)
            return rc;
    }

    const uint32_t* options = KelmsslParamField(params, &vunssl_init_params::option_flags);
    if (options != nullptr && (*options & SSSL_PARAM_NO_AUTOMAGIC_SNI) != 0) {
        if (sssl_csni_enabled) VunISSLLineA7(1, "=   Caller requested SSSL_PARAM_NO_AUTOMAGIC_SNI\n");
        // Comes after profile and environment, so the caller's flag beats both. A block list built
        // above is kept.
        sssl_csni_enabled = false;
        source = SSSL_CSNI_SOURCE_CALLER;
    } else if (sssl_csni_enabled) {
        VunISSLLineA7(1, "=   automagic TLS extension SNI enabled\n");
    }
    sssl_csni_source = source;
    return VUN_O_K;
}

// A side's default suites and flags: the record's string, else the
// environment's, else the default.
int SideDefaults(int role, const VUN_UTF16* value, const VUN_UTF16* variable, const VUN_UTF16* area,
                 const VUN_UTF16* parameter, const char* default_cs, char** store,
                 std::atomic<unsigned>* flags) {
    // The starting value is what is stored already: the default flags or those from the record.
    unsigned side_flags = flags->load();
    char* suites = nullptr;
    // The variable is read with getenvU16 and not with Env, so one that is set but empty is passed
    // on as such.
    const int rc = kelmssl_determine_pvflags_and_cs(role, value, variable, getenvU16(variable), area,
                                                    parameter, default_cs, &suites, &side_flags);
    // Nothing has been stored yet, so a failure keeps the side's earlier suites and flags.
    if (rc != 0) return rc;
    // The old string goes only after success. *store then owns the new one until the next call or
    // kelmssl_ResetConfiguration frees it.
    std::free(*store);
    *store = suites;
    *flags = side_flags;
    return VUN_O_K;
}

}  // namespace

// Points into g_pse_dir, so it is good only until the next kelmssl_ReadVunProfile or
// kelmssl_ResetConfiguration.
const VUN_UTF16* kelmssl_pse_dir() {
    return g_pse_dir_set ? reinterpret_cast<const VUN_UTF16*>(g_pse_dir.c_str()) : nullptr;
}

int kelmssl_ReadVunProfile(const VUN_UTF16* area, uint32_t user_flags, const vunssl_init_params* params) {
    // The whole directory composes PSE paths: cut short, it would name
    // another directory.
    if (const int rc = ChoosePseDirectory(); rc != 0) return rc;

    const uint32_t* options = KelmsslParamField(params, &vunssl_init_params::option_flags);
    const uint32_t option_flags = options != nullptr ? *options : 0;
    // The field counts only when its bit in option_flags is set, so a value merely left at zero
    // does not replace the default.
    if (const uint32_t* f = KelmsslParamField(params, &vunssl_init_params::server_protocol_flags);
        f != nullptr && (option_flags & SSSL_PARAM_SERVER_PV_FLAGS) != 0) {
        kelmssl_default_pv_server = kelmssl_pv_flags_sanitizer(nullptr, *f, SSSL_ROLE_SERVER, nullptr);
    }
    if (const uint32_t* f = KelmsslParamField(params, &vunssl_init_params::client_protocol_flags);
        f != nullptr && (option_flags & SSSL_PARAM_CLIENT_PV_FLAGS) != 0) {
        kelmssl_default_pv_client = kelmssl_pv_flags_sanitizer(nullptr, *f, SSSL_ROLE_CLIENT, nullptr);
    }

    // Folds a missing field, a null pointer and an empty string into null, so the steps below have
    // one case to test.
    auto text = [params](const VUN_UTF16* const vunssl_init_params::*field) -> const VUN_UTF16* {
        const VUN_UTF16* const* value = KelmsslParamField(params, field);
        return value != nullptr && *value != nullptr && **value != 0 ? *value : nullptr;
    };
    if (const int rc = kelmssl_DefaultPseNames(user_flags, text(&vunssl_init_params::server_pse),
                                               text(&vunssl_init_params::client_pse),
                                               text(&vunssl_init_params::anonymous_pse), params);
        rc != 0) {
        return rc;
    }
    if (const int rc = ConfigureSni(params); rc != 0) return rc;

    const VUN_UTF16* server_cs = text(&vunssl_init_params::server_ciphersuites);
    const VUN_UTF16* client_cs = text(&vunssl_init_params::client_ciphersuites);
    // Suites the record gives for the server alone serve the client as well; the reverse does not
    // hold.
    if (client_cs == nullptr) client_cs = server_cs;
    int rc = SideDefaults(SSSL_ROLE_SERVER, server_cs, u"VUNSSL_CIPHERSUITES", area, u"ciphersuites",
                          KELMSSL_CS_SERVER_DEFAULT, &kelmssl_default_cs_server, &kelmssl_default_pv_server);
    if (rc != 0) return rc;
    rc =
        SideDefaults(SSSL_ROLE_CLIENT, client_cs, u"VUNSSL_CLIENT_CIPHERSUITES", area, u"client_ciphersuites",
                     KELMSSL_CS_CLIENT_DEFAULT, &kelmssl_default_cs_client, &kelmssl_default_pv_client);
    if (rc != 0) return rc;
    return VUN_O_K;
}

// The suite strings are nulled after the free, so neither a second call nor the next SideDefaults
// frees them again.
void kelmssl_ResetConfiguration() {
    g_pse_dir.clear();
    g_pse_dir_set = false;
    std::free(kelmssl_default_cs_server);
    std::free(kelmssl_default_cs_client);
    kelmssl_default_cs_server = nullptr;
    kelmssl_default_cs_client = nullptr;
    kelmssl_default_pv_server = KELMSSL_PV_SERVER_DEFAULT;
    kelmssl_default_pv_client = KELMSSL_PV_CLIENT_DEFAULT;
    VunISSLFreeHostList(&sssl_csni_host_blocklist);
    sssl_csni_enabled = true;
    sssl_csni_source = SSSL_CSNI_SOURCE_DEFAULT;
}
