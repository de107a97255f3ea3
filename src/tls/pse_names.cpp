// PSE and file names, server names of bundles, and ALPN protocol lists.
#include <cstdlib>
#include <cstring>
#include <string>

#include "process/dptrc.h"
#include "runtime/u16string.h"
#include "tls/tls_credentials.h"
#include "tls/tls_trace.h"

namespace {

// Compares PSE and file names, builds file names from settings, checks server names, and turns
// ALPN texts into lists. VunISSLComposeFilename relies on the profile reader for a missing name
// and on VunISSLComposeDsSpec for the directory; the other functions stand alone. Nothing is kept
// between calls: results go into buffers or records of the caller, and allocated ones pass to the
// caller on success.
constexpr size_t kPathCapacity = 1019;
// An ALPN entry carries its length in one byte, so a longer name could not be sent.
constexpr size_t kMaxAlpnName = 255;

}  // namespace

// Gives 0 for equal names, otherwise a sign as strcmp does. For "a" and "a.pse" the scan stops at
// index 1, where one name has ended and the other continues with exactly ".pse".
int VunISSLCompareB7PseNames(const char* a, const char* b) {
    size_t i = 0;
    while (a[i] != 0 && a[i] == b[i]) ++i;
    if (a[i] == b[i]) return 0;
    // "a" names the same PSE as "a.pse".
    if (a[i] == 0 && std::strcmp(b + i, ".pse") == 0) return 0;
    if (b[i] == 0 && std::strcmp(a + i, ".pse") == 0) return 0;
    return static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
}

// No suffix rule here: "a" and "a.pse" are different files.
int VunISSLCompareB7Filenames(const char* a, const char* b) { return std::strcmp(a, b); }

// The capacity counts the slash and the terminator: "/sec" and "x.pse" need 4 + 1 + 5 + 1 = 11
// units.
int VunISSLComposeDsSpec(const VUN_UTF16* directory, const VUN_UTF16* name, VUN_UTF16* buffer,
                         size_t capacity) {
    if (directory == nullptr || name == nullptr || buffer == nullptr || capacity == 0) return -1;
    // Emptied before the length check, so a name that does not fit leaves an empty string and not
    // old content.
    buffer[0] = 0;
    const size_t d = strlenU(directory), n = strlenU(name);
    if (d + 1 + n + 1 > capacity) return -1;
    std::memcpy(buffer, directory, d * sizeof(VUN_UTF16));
    buffer[d] = u'/';
    std::memcpy(buffer + d + 1, name, n * sizeof(VUN_UTF16));
    buffer[d + 1 + n] = 0;
    return 0;
}

// The name comes from the argument, then the profile parameter, then the default. A bare name is
// placed in the directory. Either output may be null if that form is not wanted.
int VunISSLComposeFilename(const VUN_UTF16* name, const VUN_UTF16* parameter, const VUN_UTF16* default_name,
                           const VUN_UTF16* directory, VUN_UTF16** name16, char** name7) {
    if (name16 != nullptr) *name16 = nullptr;
    if (name7 != nullptr) *name7 = nullptr;
    bool took_default = false;
    if (name == nullptr || *name == 0) {
        const VUN_UTF16* value = nullptr;
        if (parameter != nullptr && sssl_use_profile) {
            // The parameter is required exactly when there is no default to fall back on.
            const int rc = VunISSL_VunGParam(u"ssl", parameter, default_name == nullptr, 1, &value, nullptr,
                                             nullptr, nullptr, nullptr, nullptr);
            if (rc != 0) return rc;
        }
        name = value;
        if (name == nullptr) {
            name = default_name;
            took_default = parameter != nullptr;
        }
    }
    if (name == nullptr) name = u"";

    VUN_UTF16 path[kPathCapacity];
    const std::u16string text(name);
    // Names with a slash, with the memory PSE prefix, or with a colon from the third character on
    // are left as they are. "ab:c" is therefore kept, while the colon in "C:x" sits too early to
    // count and the directory is added.
    const bool as_is = text.empty() || text.find(u'/') != std::u16string::npos ||
                       text.starts_with(u"#_MemPSE_#") ||
                       (text.size() > 2 && text.find(u':', 2) != std::u16string::npos);
    if (!as_is && directory != nullptr && *directory != 0) {
        // A directory of 1000 and a name of 17 units just fit, since 1000 + 1 + 17 + 1 is 1019.
        if (VunISSLComposeDsSpec(directory, name, path, kPathCapacity) != 0) {
            VunISSLErrLine(u"%.64s(): len(path)=%d + len(filename)=%d  max=%d\n", u"VunISSLComposeFilename",
                           static_cast<int>(strlenU(directory)), static_cast<int>(strlenU(name)),
                           static_cast<int>(kPathCapacity));
            return SSSLERR_FILENAME_TRUNCATED;
        }
        name = path;
    }
    // No name at all is no file: nothing is copied, the line still shows it.
    if (name16 != nullptr && !text.empty() &&
        VunISSLCopyString(u"VunISSLComposeFilename", name, nullptr, 0, name16, nullptr) != 0) {
        return SSSLERR_OUT_OF_MEMORY;
    }
    if (name7 != nullptr && !text.empty() &&
        VunISSLCopyStringB7(u"VunISSLComposeFilename", name, nullptr, 0, name7, nullptr) != 0) {
        if (name16 != nullptr) {
            std::free(*name16);
            *name16 = nullptr;
        }
        return SSSLERR_OUT_OF_MEMORY;
    }
    if (ct_level >= 2) {
        const VUN_UTF16* prefix = sssl_is_initialized ? u"  " : u"= ";
        const VUN_UTF16* label = parameter != nullptr ? parameter : u"";
        if (took_default) {
            DpTrcAtLevel(sssltf.load(), 2, u"%s%.64s(%.64s): using default \"%.256s\"\n", prefix,
                         u"VunISSLComposeFilename", label, name);
        } else {
            DpTrcAtLevel(sssltf.load(), 2, u"%s%.64s(%.64s): Filename = \"%.256s\"\n", prefix,
                         u"VunISSLComposeFilename", label, name);
        }
    }
    return VUN_O_K;
}

// Lowers the name in place, so the buffer must be writable, and after a failure the part before
// the bad character is already lowered.
int VunISSLCheckSrvNameB7(char* name, size_t length, unsigned char allow_address) {
    if (length > 255) return SSSLERR_NAME_TOO_LONG;
    bool host = false;
    for (size_t i = 0; i < length; ++i) {
        char& c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || c == '-' || c == '_') {
            host = true;
        } else if (c == '.') {
            // Rejects a leading dot and an empty label such as in "a..b"; a single trailing dot
            // passes.
            if (i == 0 || name[i - 1] == '.') return SSSLERR_BAD_SRVNAME;
        } else if (c < '0' || c > '9') {
            return SSSLERR_BAD_SRVNAME;
        }
    }
    if (!host && !allow_address) return SSSLERR_NO_IPADDR_NAME;
    return VUN_O_K;
}

// "h2:http/1.1" becomes two zero-terminated names in 12 bytes with count 2. A null list clears the
// record. The record must be initialised beforehand, because its old data is freed.
int VunISSLParseAlpnList(const VUN_UTF16* list, SSSL_ALPN_LIST* record) {
    if (record == nullptr) return SSSLERR_INTERNAL_BUG;
    if (list == nullptr) {
        std::free(record->data);
        *record = SSSL_ALPN_LIST{};
        return VUN_O_K;
    }
    char* text = nullptr;
    size_t n = 0;
    if (int rc = VunISSLCopyStringB7(u"VunISSLParseAlpnList", list, nullptr, 0, &text, &n); rc != 0)
        return rc;
    // Rewritten in place: each name followed by a zero byte.
    size_t out = 0, name_start = 0;
    int count = 0, rc = VUN_O_K;
    auto end_name = [&] {
        if (out == name_start) return;  // empty names are skipped
        if (out - name_start > kMaxAlpnName) rc = SSSLERR_NAME_TOO_LONG;
        // The zero takes the place of the colon or of the text's terminator, so writing never
        // overtakes reading.
        text[out++] = 0;
        name_start = out;
        ++count;
    };
    for (size_t i = 0; i < n && rc == 0; ++i) {
        if (text[i] == ':') {
            end_name();
        } else if (text[i] == '\\') {
            if (i + 1 >= n) {
                rc = SSSLERR_BAD_ALPN_LIST;
            } else if (text[i + 1] == 'x') {
                const int hi = i + 2 < n ? VunISSLNibbleValueRAW(text[i + 2]) : -1;
                const int lo = i + 3 < n ? VunISSLNibbleValueRAW(text[i + 3]) : -1;
                // A zero byte would end the name early in the list's format.
                if (hi < 0 || lo < 0 || hi * 16 + lo == 0) {
                    rc = SSSLERR_BAD_ALPN_LIST;
                } else {
                    // "\x3a" puts a colon into the name instead of ending it; i moves by 3 here
                    // and by 1 in the loop, past all four characters.
                    text[out++] = static_cast<char>(hi * 16 + lo);
                    i += 3;
                }
            } else {
                // A backslash before another character takes that character literally, so "\:" is
                // a colon within a name.
                text[out++] = text[++i];
            }
        } else {
            text[out++] = text[i];
        }
    }
    if (rc == 0) end_name();
    // The record is still untouched here, so a bad list leaves the previous one in force.
    if (rc != 0) {
        std::free(text);
        return rc;
    }
    std::free(record->data);
    *record = SSSL_ALPN_LIST{};
    // A text of separators alone, such as "::", succeeds and leaves an empty record.
    if (count > 0 && out > 0) {
        record->data = reinterpret_cast<unsigned char*>(text);
        record->length = static_cast<int32_t>(out);
        record->count = count;
    } else {
        std::free(text);
    }
    return VUN_O_K;
}
