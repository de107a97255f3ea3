#include <cstdarg>

#include "names/names_internal.h"
#include "ni/nitext.h"
#include "process/errinfo.h"
#include "runtime/u16printf.h"

namespace vun::names {

namespace {

void writeLine(int warnLevel, const VUN_UTF16* module, int line, const VUN_UTF16* detail) {
    if (warnLevel <= 0 || ct_level < warnLevel) return;
    DpLock();
    if (warnLevel == 1) {
        CTrcSaveLocation(module, line);
        DpTrcWarn(tf.load(), u"%s\n", detail);
    } else {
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
    snprintf_sU16(text, ERR_INFO_MAX, NiIErrorText(rc, tf.load()), textArg != nullptr ? textArg : u"");
    writeLine(warnLevel, module, line, detail);
    ErrSafeAsFmtString(text, text, ERR_INFO_MAX);
    ErrSafeAsFmtString(detail, detail, ERR_INFO_MAX);
    ErrSet(NI_COMPNAME_STR, kNiVersion, module, line, text, rc, detail);
    return rc;
}

int paramInvalid(const VUN_UTF16* module, int line, const VUN_UTF16* func, const VUN_UTF16* condition) {
    return niError(module, line, NIEINVAL, nullptr, 1, u"%s: parameter invalid (%s)", func, condition);
}

void traceLine(int level, const VUN_UTF16* format, ...) {
    if (ct_level < level) return;
    va_list ap;
    va_start(ap, format);
    DpLock();
    EntLev = level;
    DpTrcVar(tf.load(), format, ap);
    EntLev = 2;
    DpUnlock();
    va_end(ap);
}

}  // namespace vun::names
