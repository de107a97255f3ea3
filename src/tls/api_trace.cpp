// The common exit of the public calls: the handle's last code and detail text,
// and the result line with the arguments the caller describes.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "process/dptrc.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "tls/tls_internal.h"
#include "tls/tls_names.h"
#include "tls/tls_trace.h"

namespace {

// Room in UTF-16 units for each small buffer here: the summary line, one formatted number and the
// inline argument.
constexpr int kApiTraceLineRoom = 128;
constexpr int kTextArgLimit = 384;

bool OneOf(int rc, std::initializer_list<int> codes) {
    for (int c : codes) {
        if (rc == c) return true;
    }
    return false;
}

// Results that write nothing at trace level 1.
bool QuietAtLevel1(int rc) { return OneOf(rc, {0, -10, -20, -25, -26, -27, -43, -71, -78, -95, -400, -401}); }

// The order matters only in that whatever is in neither list is an ERROR. -75 is a warning missing
// from the quiet list, so it is written at level 1 too, while -20 and -25 to -27 need level 2.
const VUN_UTF16* Prefix(int rc) {
    if (OneOf(rc, {0, -10, -43, -71, -78, -95, -400, -401})) return u"<<-";
    if (OneOf(rc, {-20, -25, -26, -27, -75})) return u"<<- WARNING:";
    return u"<<- ERROR:";
}

// Results after which the connection is worth showing.
bool ShowsConnection(int rc) { return !OneOf(rc, {0, -10, -71, -78, -400, -401}); }

// The first failure after a binding error keeps the binding's text behind its
// summary line; later failures replace the text.
void KeepDetail(SSSL_HDL_DESC* hdl, const VUN_UTF16* name, int rc) {
    // The code is stored before the test below, so a success or a would-block updates last_rc but
    // leaves the detail text alone.
    hdl->last_rc = rc;
    if (rc == 0 || rc == SSSLRC_EWOULDBLOCK) return;
    VUN_UTF16 line[kApiTraceLineRoom];
    int len = snprintfU(line, kApiTraceLineRoom, u"%.40s()==%.64s\n", name, VunISSLErrorName(rc));
    if (len < 0) return;
    // The format yields at most 40 + 4 + 64 + 1 = 109 units. The cut to 127 keeps the copies below
    // inside the buffer if the format ever grows.
    if (len >= kApiTraceLineRoom) len = kApiTraceLineRoom - 1;
    // A detail_room above zero marks a text that may still get a summary put in front. With len 30
    // and detail_len 100, 101 units (terminator included) move up by 30, the line fills the gap
    // and detail_len becomes 130.
    if (hdl->detail_room > 0 && hdl->detail_text != nullptr && hdl->detail_len > 0) {
        if (static_cast<uint32_t>(len) < hdl->detail_room) {
            std::memmove(hdl->detail_text + len, hdl->detail_text, (hdl->detail_len + 1) * sizeof(VUN_UTF16));
            std::memcpy(hdl->detail_text, line, len * sizeof(VUN_UTF16));
            hdl->detail_len += len;
        }
        // Cleared even when the summary did not fit, so the next failure takes the replacing path
        // below.
        hdl->detail_room = 0;
        return;
    }
    auto* copy = static_cast<VUN_UTF16*>(std::malloc((len + 1) * sizeof(VUN_UTF16)));
    // The old text is freed only after this allocation succeeds; without memory the handle keeps
    // what it had.
    if (copy == nullptr) return;
    std::memcpy(copy, line, (len + 1) * sizeof(VUN_UTF16));
    std::free(hdl->detail_text);
    hdl->detail_text = copy;
    hdl->detail_len = len;
    hdl->detail_room = 0;
}

struct Arg {
    const VUN_UTF16* label;
    const void* pointer;
    unsigned long number;
};

// The reference lets the caller's list advance. Callers must pass exactly this triple, with the
// number as unsigned long (0UL, not 0), or the following reads go astray.
Arg NextArg(va_list& ap) {
    Arg a;
    a.label = va_arg(ap, const VUN_UTF16*);
    a.pointer = va_arg(ap, const void*);
    a.number = va_arg(ap, unsigned long);
    return a;
}

// The first matching kind wins: pointer, number, text, and otherwise a hex dump of a.number bytes.
// The caller holds the trace lock and has set EntLev.
void ShowArg(FILE* fp, unsigned bits, const Arg& a) {
    const bool in = (bits & SSSL_ARG_IN) != 0, out = (bits & SSSL_ARG_OUT) != 0;
    const VUN_UTF16* dir = in && !out ? u"    in:" : out && !in ? u"   out:" : u"in/out:";
    const VUN_UTF16* label = a.label != nullptr ? a.label : u"";
    if (bits & SSSL_ARG_PTR) {
        DpTrc(fp, u"%s %.16s %.64s = %p\n", dir, u"ptr", label, a.pointer);
    } else if (bits & (SSSL_ARG_UNSIGNED | SSSL_ARG_SIGNED)) {
        VUN_UTF16 value[kApiTraceLineRoom];
        const bool is_signed = (bits & SSSL_ARG_UNSIGNED) == 0;
        // A caller-given format (a program constant) picks the number's form.
        const auto* format = static_cast<const VUN_UTF16*>(a.pointer);
        if (format == nullptr) format = is_signed ? u"%ld" : u"%lu";
        snprintfU(value, kApiTraceLineRoom, format, a.number);
        DpTrc(fp, u"%s %.16s %.64s = %.128s\n", dir, is_signed ? u"long" : u"ulong", label, value);
    } else if (bits & SSSL_ARG_TEXT) {
        if (a.pointer == nullptr) return;
        const auto* text = static_cast<const VUN_UTF16*>(a.pointer);
        // A number of 0 means the text is zero-terminated; otherwise it gives the length, and no
        // terminator is needed.
        size_t len = a.number != 0 ? a.number : strlenU(text);
        if (len > kTextArgLimit) len = kTextArgLimit;
        DpTrc(fp, u"%s %.16s %.64s = \"%.*s\"\n", dir, u"text", label, static_cast<int>(len), text);
    } else {
        VunISSLHexDump(EntLev, label, a.pointer, a.number);
    }
}

}  // namespace

void VunISSLErrLine(const VUN_UTF16* format, ...) {
    if (ct_level < 1) return;
    va_list ap;
    va_start(ap, format);
    DpLock();
    CTrcSaveLocation(u"tls", 0);
    DpTrcErrVar(sssltf.load(), format, ap);
    DpUnlock();
    va_end(ap);
}

void VunISSLErrLineA7(const char* format, ...) {
    if (ct_level < 1) return;
    va_list ap;
    va_start(ap, format);
    DpLock();
    CTrcSaveLocation(u"tls", 0);
    DpTrcErrVarA7(sssltf.load(), format, ap);
    DpUnlock();
    va_end(ap);
}

void VunISSLLine(int level, const VUN_UTF16* format, ...) {
    if (ct_level < level) return;
    va_list ap;
    va_start(ap, format);
    DpTrcAtLevelVar(sssltf.load(), level, format, ap);
    va_end(ap);
}

void VunISSLLineA7(int level, const char* format, ...) {
    if (ct_level < level) return;
    va_list ap;
    va_start(ap, format);
    DpLock();
    // EntLev is shared, so it is changed under the lock and put back to 2, the resting value used
    // throughout, before unlocking.
    EntLev = level;
    DpTrcVarA7(sssltf.load(), format, ap);
    EntLev = 2;
    DpUnlock();
    va_end(ap);
}

void VunISSLWarnLineA7(const char* format, ...) {
    if (ct_level < 1) return;
    va_list ap;
    va_start(ap, format);
    DpLock();
    EntLev = 1;
    DpTrcWarnVarA7(sssltf.load(), format, ap);
    EntLev = 2;
    DpUnlock();
    va_end(ap);
}

int VunISSLCallExit(SSSL_HDL_DESC* hdl, const VUN_UTF16* name, int rc, const VUN_UTF16* text, bool always) {
    // This shortcut also skips the handle's bookkeeping: last_rc keeps its former value unless
    // always is set.
    if (!always && ct_level < 2 && rc == 0) return rc;
    if (text == nullptr) return VunPSSLApiTrace(hdl, name, rc, 0);
    return VunPSSLApiTrace(hdl, name, rc, SSSL_ARG_TEXT | SSSL_ARG_IN, u"", text, 0UL);
}

SSSL_HDL_DESC* VunISSLCheckedHdl(SSSL_HDL sssl_hdl, int* rc) {
    if (!sssl_is_initialized) {
        *rc = SSSLERR_INIT_FIRST;
        return nullptr;
    }
    if ((*rc = VunISSLCheckHdl(sssl_hdl)) != 0) return nullptr;
    return static_cast<SSSL_HDL_DESC*>(sssl_hdl);
}

// Returns rc unchanged so that callers can end with it. The descriptor holds up to five 6-bit
// groups, lowest first, and each non-zero group stands for one label, pointer, number triple in
// the variable arguments.
int VunPSSLApiTrace(SSSL_HDL_DESC* hdl, const VUN_UTF16* name, int rc, unsigned descriptor, ...) {
    const bool valid = hdl != nullptr && VunISSLCheckHdl(hdl) == 0;
    if (valid && name != nullptr) KeepDetail(hdl, name, rc);
    const int level = ct_level.load();
    if (level == 0 || (level == 1 && QuietAtLevel1(rc))) return rc;

    const VUN_UTF16* prefix = name != nullptr ? Prefix(rc) : u" ";
    if (name == nullptr) name = u"VunSSLISessionStartFin";
    FILE* fp = sssltf.load();

    DpLock();
    // Results that skip the block below are all quiet at level 1 and have already returned, so 2
    // is right for them.
    int line_level = 2;
    if (ShowsConnection(rc)) {
        line_level = level < 2 ? 1 : 2;
        EntLev = line_level;
        if (sssl_is_initialized && valid) {
            if (hdl->target_hostname != nullptr && hdl->target_hostname_len > 0) {
                DpTrc(fp, u"  Target Hostname=\"%.192s\"\n", hdl->target_hostname);
            }
            VunISSLTrcSocketInfo(line_level, hdl);
        }
    }
    EntLev = line_level;

    va_list ap;
    va_start(ap, descriptor);
    VUN_UTF16 inline_text[kApiTraceLineRoom] = {0};
    // A lone inline argument goes inside the parentheses: label "n" and number 7 with a handle
    // give ", n=7" after the handle's address.
    if (descriptor == SSSL_ARG_INLINE) {
        const Arg a = NextArg(ap);
        snprintfU(inline_text, kApiTraceLineRoom, u"%.8s%.34s=%lu", hdl != nullptr ? u", " : u"",
                  a.label != nullptr ? a.label : u"", a.number);
    }
    if (hdl != nullptr) {
        DpTrc(fp, u"%.64s %.64s(sssl_hdl=%p%.64s)==%.64s\n", prefix, name, static_cast<void*>(hdl),
              inline_text, VunISSLErrorName(rc));
    } else {
        DpTrc(fp, u"%.64s %.64s(%.64s)==%.64s\n", prefix, name, inline_text, VunISSLErrorName(rc));
    }
    if (descriptor != SSSL_ARG_INLINE) {
        for (int i = 0; i < 5; ++i) {
            const unsigned bits = (descriptor >> (6 * i)) & 0x3f;
            if (bits == 0) continue;
            // The triple is taken before the skip below, so that a hidden output does not shift
            // the arguments after it. Outputs are shown only when rc is 0.
            const Arg a = NextArg(ap);
            if ((bits & SSSL_ARG_IN) == 0 && rc != 0) continue;
            // A dump's own lines put the entry level back to 2.
            EntLev = line_level;
            ShowArg(fp, bits, a);
        }
    }
    va_end(ap);
    EntLev = 2;
    DpUnlock();
    return rc;
}
