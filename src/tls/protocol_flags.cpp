// Protocol-version flags of library contexts: the flag field of a cipher-suite
// string, the sanitising rules, and where a side's suites and flags come from.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/u16string.h"
#include "tls/tls_binding.h"
#include "tls/tls_internal.h"

// Turns one side's cipher-suite setting into suite text and protocol flags. The setting is an
// explicit value, a profile value, an environment value passed in by the caller, or a default,
// chosen in kelmssl_determine_pvflags_and_cs. That text may begin with a decimal flag field, which
// the parser splits off and the sanitizer then adjusts to the role. The atomics here are
// process-wide and are read on each sanitizer call, so a change affects later results but not
// flags already handed out.
std::atomic<unsigned> kelmssl_default_pv_server{KELMSSL_PV_SERVER_DEFAULT};
std::atomic<unsigned> kelmssl_default_pv_client{KELMSSL_PV_CLIENT_DEFAULT};
std::atomic<bool> kelmssl_no_sanitize{false};
std::atomic<bool> kelmssl_no_putenv{false};

namespace {

// Bits the sanitizer strips from a request.
constexpr unsigned kTls13AndNewer = 0x400 | 0x800 | 0x1000 | 0x2000;
// Bits that count as a version choice; when none of them is set, the sanitizer puts in a default.
constexpr unsigned kVersionsOrBest =
    SSSL_PV_TLSV1_2 | SSSL_PV_TLSV1_1 | SSSL_PV_TLSV1_0 | SSSL_PV_SSLV3 | SSSL_PV_BEST;
// An environment value of this length or longer is passed over as if it were not set.
constexpr size_t kValueMax = 512;

}  // namespace

// Returns the suite text after the field, or null when there is none. "135:HIGH" gives 135 and
// "HIGH", "135" gives 135 and null, "HIGH" gives 0 and "HIGH". The result points into the given
// text and lives no longer than it.
const char* kelmssl_parse_pvflags_from_cs(const char* text, unsigned* flags) {
    *flags = 0;
    if (text == nullptr || *text == 0) return nullptr;
    while (*text == ' ' || *text == '\t') ++text;
    if (std::isdigit(static_cast<unsigned char>(*text)) == 0) return text;
    const char* end = text;
    unsigned long long value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*end)) != 0; ++end) {
        // A longer field still counts as a field; its value stops growing.
        if (value <= 0xffffffffULL) value = value * 10 + static_cast<unsigned>(*end - '0');
    }
    // Digits run into other characters belong to a suite name: "3DES" is returned whole, with
    // flags 0.
    if (*end != ':' && *end != 0) return text;
    *flags = value > 0xffffffffULL ? 0xffffffffU : static_cast<unsigned>(value);
    return *end == ':' ? end + 1 : nullptr;
}

// The order of steps matters: role bits go first, then unsupported versions, then defaults are
// filled in, and after that BEST and the gaps between versions are resolved on whatever is left.
// With kelmssl_no_sanitize set, only the role bit is dropped.
unsigned kelmssl_pv_flags_sanitizer(const char* caller, unsigned flags, int role, unsigned char* removed) {
    const unsigned given = flags;
    const bool server = role == SSSL_ROLE_SERVER;
    flags &= server ? ~SSSL_PV_CCEC : ~SSSL_PV_BC;
    if (removed != nullptr) *removed = 0;
    if (kelmssl_no_sanitize) return flags;
    // These two bits are no version choice, so they must outlive the replacement of the flags by a
    // default.
    const unsigned keep = flags & (SSSL_PV_CCEC | SSSL_PV_NO_GAP);
    bool removal = false;
    if ((flags & kTls13AndNewer) != 0) {
        flags &= ~kTls13AndNewer;
        removal = true;
        // A request for nothing but stripped versions gets the compiled-in default; one that named
        // no version at all gets the adjustable default below.
        if ((flags & kVersionsOrBest) == 0)
            flags = (server ? KELMSSL_PV_SERVER_DEFAULT : KELMSSL_PV_CLIENT_DEFAULT) | keep;
    } else if ((flags & kVersionsOrBest) == 0) {
        flags = (server ? kelmssl_default_pv_server.load() : kelmssl_default_pv_client.load()) | keep;
    }
    // Must come before the version rules, so that the versions added here pass through them as
    // well.
    if ((flags & SSSL_PV_BEST) != 0) flags |= kelmssl_best_pv_flag.load();
    if ((flags & SSSL_PV_STRICT) == 0) {
        // Without STRICT, asking for 1.2 alone also enables 1.1 and 1.0; with STRICT it stays 1.2
        // alone.
        if ((flags & (SSSL_PV_TLSV1_1 | SSSL_PV_TLSV1_2)) != 0) flags |= SSSL_PV_TLSV1_0 | SSSL_PV_TLSV1_1;
    } else {
        flags &= ~SSSL_PV_BEST;
    }
    // Applies under STRICT too: 1.2 together with 1.0 brings in 1.1, so the range has no hole.
    if ((flags & SSSL_PV_TLSV1_2) != 0 && (flags & SSSL_PV_TLSV1_0) != 0) flags |= SSSL_PV_TLSV1_1;
    if (removal && caller != nullptr) {
        VunISSLLineA7(
            1, "  %s(): removing unsupported TLSv1.3 protocol version flag(s), %s pv_flags=%u (was %u)\n",
            caller, server ? "srv" : "cli", flags, given);
    }
    flags &= ~SSSL_PV_BEST;
    if (removed != nullptr) *removed = removal ? 1 : 0;
    return flags;
}

// An explicit value skips both profile and environment. Otherwise a value really set in the
// profile wins over the environment, and the environment wins over a value that did not come from
// the profile. default_cs is used when none of these yields a text.
int kelmssl_determine_pvflags_and_cs(int role, const VUN_UTF16* value, const VUN_UTF16* variable,
                                     const VUN_UTF16* variable_value, const VUN_UTF16* area,
                                     const VUN_UTF16* profile_name, const char* default_cs,
                                     char** ciphersuites, unsigned* flags) {
    if (ciphersuites != nullptr) *ciphersuites = nullptr;
    const VUN_UTF16* found = value;
    if (found == nullptr) {
        const VUN_UTF16* profile_value = nullptr;
        unsigned char from_profile = 0;
        if (sssl_use_profile != 0) {
            // Not quiet: the suites are the one setting whose absence the trace shows.
            const int rc = VunISSL_VunGParam(area, profile_name, 0, 0, &profile_value, nullptr, nullptr,
                                             nullptr, nullptr, &from_profile);
            if (rc != 0) return rc;
        }
        found = profile_value;
        const size_t length = variable_value != nullptr ? strlenU(variable_value) : 0;
        if (from_profile == 0 && length > 0 && length < kValueMax) {
            std::string name7, area7, param7;
            for (const VUN_UTF16* p = variable; p != nullptr && *p != 0; ++p)
                name7.push_back(static_cast<char>(*p & 0x7f));
            if (profile_value != nullptr) {
                for (const VUN_UTF16* p = area; p != nullptr && *p != 0; ++p)
                    area7.push_back(static_cast<char>(*p & 0x7f));
                for (const VUN_UTF16* p = profile_name; *p != 0; ++p)
                    param7.push_back(static_cast<char>(*p & 0x7f));
                VunISSLLineA7(1, "=   Envvar %.32s overrides default profile parameter value %.16s/%.32s\n",
                              name7.c_str(), area7.c_str(), param7.c_str());
            }
            // This form is for the trace line; the value itself is passed on unconverted in found.
            std::string value7;
            for (size_t i = 0; i < length; ++i)
                value7.push_back(variable_value[i] < 128 ? static_cast<char>(variable_value[i]) : '?');
            VunISSLLineA7(1, "=   Envvar %.32s=%.*s\n", name7.c_str(), static_cast<int>(kValueMax),
                          value7.c_str());
            found = variable_value;
        } else if (from_profile != 0 && found != nullptr && variable_value == nullptr &&
                   variable != nullptr && strlenU(found) < kValueMax) {
            // The process environment is never written while Java threads
            // run; the value stays in the layer.
            std::string assignment;
            for (const VUN_UTF16* p = variable; *p != 0 && assignment.size() < 32; ++p)
                assignment.push_back(static_cast<char>(*p & 0x7f));
            assignment.push_back('=');
            // "%.32s=%.256s": the value's own 256, however short the name.
            const size_t value_end = assignment.size() + 256;
            for (const VUN_UTF16* p = found; *p != 0 && assignment.size() < value_end; ++p)
                assignment.push_back(static_cast<char>(*p & 0x7f));
            VunISSLLineA7(1, "=   %screating Envvar %.*s\n", "not ", 575, assignment.c_str());
        }
    }
    // Stays null when the default is used, so the free at the end is right for both cases.
    char* copy = nullptr;
    const char* use = default_cs;
    if (found != nullptr) {
        const int rc =
            VunISSLCopyStringB7(u"kelmssl_determine_pvflags_and_cs", found, nullptr, 0, &copy, nullptr);
        if (rc != 0) return rc;
        use = copy;
    }
    unsigned parsed = 0;
    // suites tells whether suite text follows the field; the copy handed out below is made from
    // use, so it still has its number in front.
    const char* suites = kelmssl_parse_pvflags_from_cs(use, &parsed);
    // A missing field or a field of 0 leaves the caller's flags as they were.
    if (flags != nullptr && parsed != 0) *flags = kelmssl_pv_flags_sanitizer(nullptr, parsed, role, nullptr);
    int rc = VUN_O_K;
    // "135:" names flags only, like "135": an empty suite text would leave
    // every context of the side on the emergency suites.
    if (ciphersuites != nullptr && suites != nullptr && *suites != 0) {
        *ciphersuites = VunISSLDupStringB7(use, 0);
        if (*ciphersuites == nullptr) rc = SSSLERR_OUT_OF_MEMORY;
    }
    std::free(copy);
    return rc;
}
