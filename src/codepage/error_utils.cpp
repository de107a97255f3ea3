// Small text helpers of the error stack: blank-padded fields, module names
// from source identifiers, code texts.
#include <algorithm>
#include <cstdarg>

#include "codepage/cp_error.h"
#include "codepage/cp_internal.h"
#include "runtime/osutf8.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

// Fills exactly n units and writes no terminator. A negative len means that src ends at its
// terminator or after n units; a null src gives an all-blank field. "AB" with n = 4 becomes "AB"
// and two blanks, and longer text is cut at n.
void duvi_pad(VUN_UTF16* field, int n, const VUN_UTF16* src, int len) {
    if (!field || n <= 0) return;
    int k = 0;
    if (src) {
        if (len < 0) len = static_cast<int>(strnlenU16(src, static_cast<size_t>(n)));
        k = std::min(len, n);
        for (int i = 0; i < k; ++i) field[i] = src[i];
    }
    for (int i = k; i < n; ++i) field[i] = u' ';
}

std::string duvi_u16_to_utf8(const VUN_UTF16* text, int len) {
    if (!text || len <= 0) return {};
    // Three bytes per unit are enough: a single unit needs at most three in UTF-8, and a surrogate
    // pair needs four for its two units.
    std::string s(static_cast<size_t>(len) * 3, '\0');
    long n = U2nToUtf8(s.data(), text, len);
    s.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return s;
}

// Drops trailing blanks but keeps inner ones: "AB C" in a field of 6 has length 4. An all-blank
// field gives 0.
int duvi_strflen(const VUN_UTF16* field, int n) {
    if (!field || n < 1) return 0;
    while (n > 0 && field[n - 1] == u' ') --n;
    return n;
}

// dst needs room for n + 1 units, since a field without trailing blanks is copied whole before the
// terminator. A null field leaves an empty string.
void duvi_strzcpy(VUN_UTF16* dst, const VUN_UTF16* field, int n) {
    int len = duvi_strflen(field, n);
    for (int i = 0; i < len; ++i) dst[i] = field[i];
    dst[len] = 0;
}

namespace {

bool startsWithErrorUtils(const VUN_UTF16* s, const VUN_UTF16* prefix) {
    while (*prefix)
        if (*s++ != *prefix++) return false;
    return true;
}

bool endsName(VUN_UTF16 c) { return c == 0 || c == u' ' || c == u'#' || c == u'\t'; }

}  // namespace

const VUN_UTF16* rscpwfp__what_from_perforce(const VUN_UTF16* ident) {
    if (!ident) return ident;
    // Each prefix is optional, and at most one blank is skipped after it. "@(#) $Id: //a/b.c#3 $"
    // yields "//a/b.c#3 $" as a pointer into the argument, not a copy.
    if (startsWithErrorUtils(ident, u"@(#)")) ident += 4;
    if (*ident == u' ') ++ident;
    if (startsWithErrorUtils(ident, u"$Id:")) ident += 4;
    if (*ident == u' ') ++ident;
    return ident;
}

// The result is 8 units to be read by count: either the padded per-thread buffer, which the next
// call may overwrite, or a pointer into ident itself, where more text can follow the eighth unit.
const VUN_UTF16* myModulnameFromWhatstring(const VUN_UTF16* ident) {
    thread_local VUN_UTF16 buf[9];
    const VUN_UTF16* s = rscpwfp__what_from_perforce(ident);
    if (!s) return u"?modul?";
    if (*s == u'/') {
        const VUN_UTF16* last = s;
        // The scan stops at the end of the path, so slashes further on, as in a date, cannot be
        // taken for the last path separator.
        for (const VUN_UTF16* p = s; !endsName(*p); ++p)
            if (*p == u'/') last = p;
        s = last + 1;
    }
    int n = 0;
    while (s[n] && s[n] != u'.' && s[n] != u' ' && s[n] != u'#' && s[n] != u'\t') ++n;
    // A short name ended by a delimiter is cut there and padded: "//a/rscp.c#4" gives "rscp" and
    // four blanks. Names of 8 or more units fall through to the final return.
    if (s[n] && n < 8) {
        duvi_pad(buf, 8, s, n);
        buf[8] = 0;
        return buf;
    }
    if (strnlenU16(s, 8) < 8) {
        duvi_pad(buf, 8, s, -1);
        buf[8] = 0;
        return buf;
    }
    return s;
}

const VUN_UTF16* rscpvfp__version_from_perforce(const VUN_UTF16* ident) {
    thread_local VUN_UTF16 buf[11];
    if (!ident) return u"0";
    const VUN_UTF16* first = strchrU16(ident, u'#');
    // The revision is looked for after the second '#', the first being the one inside "@(#)".
    // "@(#) $Id: //a/b.c#12 $" gives "12", while the same text without "@(#)" has one '#' and
    // gives "0".
    const VUN_UTF16* second = first ? strchrU16(first + 1, u'#') : nullptr;
    if (!second) return u"0";
    const VUN_UTF16* rev = second + 1;
    const VUN_UTF16* blank = strchrU16(rev, u' ');
    const VUN_UTF16* dollar = strchrU16(rev, u'$');
    // The nearer of blank and dollar ends the revision; if one is absent the other decides.
    const VUN_UTF16* end = !blank ? dollar : !dollar ? blank : std::min(blank, dollar);
    if (!end) return u"0";
    long n = end - rev;
    if (n < 1 || n > 10) return u"0";
    for (long i = 0; i < n; ++i) buf[i] = rev[i];
    buf[n] = 0;
    return buf;
}

void rscpr2s__returncode_to_string(long code, const VUN_UTF16** text, int* len) {
    thread_local VUN_UTF16 buf[20];
    int n = snprintfU16(buf, 20, u"%5ld", code);
    if (text) *text = buf;
    // The length is capped at 19, the most text the buffer holds beside its terminator.
    if (len) *len = n < 0 ? 0 : std::min(n, 19);
}

void rscprti__rtab_info(long code, const VUN_UTF16* prefix, const VUN_UTF16** text, int* len) {
    thread_local VUN_UTF16 buf[340];
    // The table kind and name come from the last error record, while code and prefix are the
    // caller's. Prefix "P", kind 2 and code 28 give "P&2&28&" followed by up to 30 units of the
    // name and a closing '&'.
    const duvi_error_info* r = rscple_last_error();
    int n = snprintfU16(buf, 340, u"%s&%d&%ld&%.*s&", prefix ? prefix : u"", static_cast<int>(r->rtab_kind),
                        code, 30, r->table_name);
    if (text) *text = buf;
    if (len) *len = n < 0 ? 0 : std::min(n, 339);
}

void DuviReportOut::put(const VUN_UTF16* format, ...) {
    VUN_UTF16 line[100];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintfU16(line, 100, format, ap);
    va_end(ap);
    // The writer gets at most 99 units, because one of the 100 is the terminator; a formatting
    // failure is passed on as an empty line.
    writer(line, n < 0 ? 0 : n > 99 ? 99 : n, ud);
}

// Bypasses the formatter, so a percent sign stays literal and the 99-unit limit of put does not
// apply.
void DuviReportOut::text(const VUN_UTF16* t) { writer(t, static_cast<int>(strlenU16(t)), ud); }

// The void pointer is the writer function itself, so it must have been made from a duviLineWriter;
// a pointer to any other type makes this call undefined.
void duvi_call_line_writer(const VUN_UTF16* text, int len, void* writer) {
    reinterpret_cast<duviLineWriter>(writer)(text, len);
}
