/*
 * Turns failures in the name layer into the calling thread's error information and trace lines.
 * niError is the common path: it formats the detail, traces it if asked, stores code, text and
 * detail through ErrSet and hands the code back; paramInvalid, copyName and tableAllocFailed
 * report through it. The other writers only trace, checking ct_level first. Where CTrcSaveLocation
 * saves a location, DpLock covers both that call and the write that follows.
 */
#include <cstdarg>

#include "names/names_cache.h"
#include "names/names_internal.h"
#include "ni/nitext.h"
#include "process/errinfo.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace vun::names {

namespace {

void writeLine(int warnLevel, const VUN_UTF16* module, int line, const VUN_UTF16* detail) {
    if (warnLevel <= 0 || ct_level < warnLevel) return;
    DpLock();
    if (warnLevel == 1) {
        CTrcSaveLocation(module, line);
        DpTrcWarn(tf.load(), u"%s\n", detail);
    } else {
        // EntLev is set for this one DpTrc call and is back at 2 before DpUnlock, so the level of
        // this line does not outlast the lock.
        EntLev = warnLevel;
        DpTrc(tf.load(), u"%s\n", detail);
        EntLev = 2;
    }
    DpUnlock();
}

}  // namespace

int niError(const VUN_UTF16* module, int line, int rc, const VUN_UTF16* textArg, int warnLevel,
            const VUN_UTF16* detailFormat, ...) {
    VUN_UTF16 detail[ERR_INFO_MAX], text[ERR_INFO_MAX];
    va_list ap;
    va_start(ap, detailFormat);
    vsnprintf_sU16(detail, ERR_INFO_MAX, detailFormat, ap);
    va_end(ap);
    // The text of rc serves as a format here with textArg as its argument; a null textArg becomes
    // an empty string so that a %s in it has something to print.
    snprintf_sU16(text, ERR_INFO_MAX, NiIErrorText(rc, tf.load()), textArg != nullptr ? textArg : u"");
    writeLine(warnLevel, module, line, detail);
    // Runs after writeLine, so the trace line carries the detail as it was formatted, while ErrSet
    // gets the converted copies.
    ErrSafeAsFmtString(text, text, ERR_INFO_MAX);
    ErrSafeAsFmtString(detail, detail, ERR_INFO_MAX);
    ErrSet(NI_COMPNAME_STR, kNiVersion, module, line, text, rc, detail);
    return rc;
}

int paramInvalid(const VUN_UTF16* module, int line, const VUN_UTF16* func, const VUN_UTF16* condition) {
    return niError(module, line, NIEINVAL, nullptr, 1, u"%s: parameter invalid (%s)", func, condition);
}

int copyName(const VUN_UTF16* module, int line, const VUN_UTF16* fn, const VUN_UTF16* name, VUN_UTF16* buffer,
             unsigned bufferLen) {
    unsigned n = strlenU16(name);
    // n leaves out the terminator, so the name must be strictly shorter: 8 units need a bufferLen
    // of 9, and with 8 the message reads 8<=8.
    if (n < bufferLen) {
        strcpyU16(buffer, name);
        return 0;
    }
    // The trace line is written here without a location, and warnLevel 0 keeps niError from
    // writing a second one.
    traceLine(1, u"%s: buffer too small (%d<=%d)\n", fn, static_cast<int>(bufferLen), static_cast<int>(n));
    return niError(module, line, NIETOO_SMALL, fn, 0, u"%s: buffer too small (%d<=%d)", fn,
                   static_cast<int>(bufferLen), static_cast<int>(n));
}

const VUN_UTF16* hostStateName(unsigned state) { return state <= 12 ? NIHIMPL::ENTRY_TYPE_STR[state] : u""; }

// The state is matched as a whole, not bit by bit: 12 is 4 and 8 together and has its own word,
// while 5 or 0 yields a dash.
const VUN_UTF16* hostStateWord(unsigned state) {
    switch (state) {
        case 1:
            return u"unknown-address";
        case 2:
            return u"unknown-name";
        case 4:
            return u"valid-address";
        case 8:
            return u"valid-name";
        case 12:
            return u"valid-address/name";
        default:
            return u"-";
    }
}

int tableAllocFailed(const VUN_UTF16* module, int line, const VUN_UTF16* fn, unsigned long long bytes,
                     unsigned entries) {
    if (ct_level >= 1) {
        DpLock();
        CTrcSaveLocation(module, line);
        DpSysErr(tf.load(), u"%s: malloc failed for %d bytes (%d)\n", fn, static_cast<int>(bytes),
                 static_cast<int>(entries));
        DpUnlock();
    }
    return niError(module, line, NIEINTERN, fn, 0, u"%s: malloc failed for %d bytes", fn,
                   static_cast<int>(bytes));
}

namespace {

void warnLineVar(const VUN_UTF16* module, int line, const VUN_UTF16* format, va_list ap) {
    if (ct_level < 1) return;
    DpLock();
    CTrcSaveLocation(module, line);
    DpTrcWarnVar(tf.load(), format, ap);
    DpUnlock();
}

}  // namespace

void warnLine(const VUN_UTF16* module, int line, const VUN_UTF16* format, ...) {
    va_list ap;
    va_start(ap, format);
    warnLineVar(module, line, format, ap);
    va_end(ap);
}

int warnInvalid(const VUN_UTF16* module, int line, const VUN_UTF16* format, ...) {
    va_list ap;
    va_start(ap, format);
    warnLineVar(module, line, format, ap);
    va_end(ap);
    return NIEINVAL;
}

void errorLine(const VUN_UTF16* module, int line, NI_TRACE_REF trace, const VUN_UTF16* format, ...) {
    // Leaving before va_start means the early return owes no va_end.
    if (ct_level < 1) return;
    va_list ap;
    va_start(ap, format);
    DpLock();
    CTrcSaveLocation(module, line);
    DpTrcErrVar(trace != nullptr ? trace->load() : tf.load(), format, ap);
    DpUnlock();
    va_end(ap);
}

void traceLine(int level, const VUN_UTF16* format, ...) {
    if (ct_level < level) return;
    va_list ap;
    va_start(ap, format);
    DpTrcAtLevelVar(tf.load(), level, format, ap);
    va_end(ap);
}

void traceLineTo(NI_TRACE_REF trace, int level, const VUN_UTF16* format, ...) {
    if (ct_level < level) return;
    va_list ap;
    va_start(ap, format);
    DpTrcAtLevelVar(trace != nullptr ? trace->load() : tf.load(), level, format, ap);
    va_end(ap);
}

}  // namespace vun::names
