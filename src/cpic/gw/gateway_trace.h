// Trace lines of the gateway layer into the process trace, and the form in
// which host and service texts appear in lines and error texts.
#pragma once

#include "names/names_internal.h"
#include "process/dptrc.h"
#include "runtime/u16string.h"

namespace gwtrace {

// A line at a level, written when the process trace level reaches it.
template <class... Args>
void line(int level, const VUN_UTF16* format, Args... args) {
    if (ct_level.load(std::memory_order_relaxed) < level) return;
    DpTrcAtLevel(tf.load(), level, format, args...);
}

// An error (or, with warning, a warning) line at level 1 with its location.
template <class... Args>
void error(const VUN_UTF16* module, int source_line, bool warning, const VUN_UTF16* format, Args... args) {
    if (ct_level.load(std::memory_order_relaxed) < 1) return;
    DpLock();
    CTrcSaveLocation(module, source_line);
    EntLev = 1;
    if (warning) {
        DpTrcWarn(tf.load(), format, args...);
    } else {
        DpTrcErr(tf.load(), format, args...);
    }
    EntLev = 2;
    DpUnlock();
}

// A host or service text as lines show it: route passwords masked.
struct Shown {
    static constexpr int kUnits = 1024;
    VUN_UTF16 text[kUnits];
    explicit Shown(const VUN_UTF16* raw) {
        if (raw == nullptr) {
            strcpy_sU16(text, kUnits, u"<null>");
        } else {
            vun::names::maskRouteSecrets(raw, text, kUnits);
        }
    }
};

}  // namespace gwtrace
