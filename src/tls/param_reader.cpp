// Profile parameters of the layer. The profile lookup defines none in this
// system, so every parameter takes its reader's default.
#include <cstdlib>
#include <cstring>

#include "process/dptrc.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/u16strtol.h"
#include "runtime/vunparam.h"
#include "tls/tls_internal.h"
#include "tls/tls_trace.h"

// Builds the full parameter name, sets every requested output to its "undefined" value, then asks
// the profile. With no value found, a required parameter is an error and an optional one succeeds
// with those defaults standing. A found value is handed out as the lookup's own pointer and
// converted into whichever other forms the caller passed pointers for.
int VunISSL_VunGParam(const VUN_UTF16* area, const VUN_UTF16* name, unsigned char required,
                      unsigned char quiet, const VUN_UTF16** value, VUN_UTF16** copy16, char** copy7,
                      int* number, unsigned char* flag, unsigned char* from_profile) {
    // The longest name is 32 + 1 + 128 characters and a terminator, 162 units, so it fits.
    VUN_UTF16 full[200];
    if (area != nullptr) {
        snprintfU(full, 200, u"%.32s/%.128s", area, name);
    } else {
        snprintfU(full, 200, u"%.128s", name);
    }
    if (value != nullptr) *value = nullptr;
    if (copy16 != nullptr) *copy16 = nullptr;
    if (copy7 != nullptr) *copy7 = nullptr;
    // -1 tells a caller that no number was defined.
    if (number != nullptr) *number = -1;
    if (flag != nullptr) *flag = 0;
    if (from_profile != nullptr) *from_profile = 0;

    void* found = nullptr;
    vungfparam(full, &found, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
               nullptr, nullptr);
    const auto* text = static_cast<const VUN_UTF16*>(found);
    if (text == nullptr) {
        if (required != 0) {
            VunISSLErrLine(u" REQUIRED Parameter %.128s %.16s!\n", full, u"MISSING");
            return SSSLERR_VUNPARAM_MISSING;
        }
        if (quiet == 0 && ct_level >= 3) {
            DpTrcAtLevel(sssltf.load(), 3, u"%.16s Optional Parameter %.128s %.16s\n",
                         sssl_is_initialized ? u"  " : u"= ", full, u"undefined");
        }
        return VUN_O_K;
    }

    // A defined parameter (none in this system, kept for a real profile).
    if (from_profile != nullptr) *from_profile = 1;
    if (value != nullptr) *value = text;
    if (number != nullptr) *number = static_cast<int>(strtolU(text, nullptr, 10));
    // The first character alone decides: "true" and "yes" give 1, "on" gives 0.
    if (flag != nullptr)
        *flag = text[0] == u'1' || text[0] == u'y' || text[0] == u'Y' || text[0] == u't' || text[0] == u'T';
    if (copy16 != nullptr &&
        VunISSLCopyString(u"VunISSL_VunGParam", text, nullptr, 0, copy16, nullptr) != 0) {
        return SSSLERR_OUT_OF_MEMORY;
    }
    if (copy7 != nullptr &&
        VunISSLCopyStringB7(u"VunISSL_VunGParam", text, nullptr, 0, copy7, nullptr) != 0) {
        // A failed second copy takes the first one back, so the caller has nothing to free after
        // an error.
        if (copy16 != nullptr) {
            std::free(*copy16);
            *copy16 = nullptr;
        }
        return SSSLERR_OUT_OF_MEMORY;
    }
    return VUN_O_K;
}
