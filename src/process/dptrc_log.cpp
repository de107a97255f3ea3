// Log lines, system-log records, trace patterns, stack lines and small
// trace services.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "process/dptrc_internal.h"
#include "process/thr.h"
#include "runtime/runtime.h"
#include "runtime/u16printf.h"
#include "runtime/ucase.h"
#include "runtime/uctype.h"

using namespace vun::trc;

namespace {

// Hooks are installed without a lock and read under the trace lock.
std::atomic<CTRC_RSLG_WRITER> ct_rslgwri2{nullptr};
std::atomic<CTRC_RSLG_COPY> ct_strfcpy{nullptr};
std::atomic<CTRC_RSLG_1PARAM> ct_rslgw1param{nullptr};

// A slot with a null text is free. The text is the table's own copy from strdupU16 and is freed
// when the pattern is removed.
struct Pattern {
    VUN_UTF16* text;
    CTRC_PATTERN_FUNC function;
};
constexpr int kPatterns = 32;
// The used slots stay packed at the front: adding takes the first free slot and removal closes
// gaps. The scans rely on this and stop at the first null text.
Pattern ctrc_pattern[kPatterns];

// The text of a log line: at most 99 units in a blank-filled buffer of 100.
int LogText(VUN_UTF16 (&buf)[100], const VUN_UTF16* format, va_list ap) {
    memsetU16(buf, u' ', 100);
    int len = 0;
    DpTrcVSprintfU(buf, 100, format, ap, &len);
    return len;
}

// The saved location split as a log record needs it: the source name's first
// columns, and the line number right-aligned in 4.
void SavedLocation(VUN_UTF16* name8, VUN_UTF16* line4) {
    VUN_UTF16 suffix[32];
    LocationSuffix(suffix);  // " [" name(12) " " line(<=5) "]\n"
    memcpy(name8, suffix + 2, 8 * sizeof(VUN_UTF16));
    const VUN_UTF16* line = suffix + 15;
    int n = 0;
    while (n < 4 && line[n] != u']') ++n;
    for (int i = 0; i < 4; ++i) line4[i] = i < 4 - n ? u' ' : line[i - (4 - n)];
}

// Compares from the start of t. '*' stands for any run of units, also an empty one, '?' for
// exactly one unit, and a backslash makes the next pattern unit literal. With prefix set, the text
// may go on after the pattern has ended.
bool Match(const VUN_UTF16* t, const VUN_UTF16* p, bool prefix, bool ignore_case) {
    for (;;) {
        if (*p == 0) return prefix || *t == 0;
        // Only '*' can still match at the end of the text. This test also keeps the steps below
        // from moving t past its terminator.
        if (*t == 0 && *p != u'*') return false;
        if (*p == u'*') {
            if (p[1] == 0) return true;
            // Tries the rest of the pattern on every tail, the empty one included: "*c" on "abc"
            // tries "abc", "bc" and then "c", which matches. The loop ends only by returning, so
            // control never runs on into the steps for single units.
            for (const VUN_UTF16* s = t;; ++s) {
                if (Match(s, p + 1, prefix, ignore_case)) return true;
                if (*s == 0) return false;
            }
        }
        if (*p == u'?') {
            ++t;
            ++p;
            continue;
        }
        if (*p == u'\\') {
            ++p;
            // A backslash at the very end has no unit to make literal, so the pattern matches
            // nothing.
            if (*p == 0) return false;
        }
        VUN_UTF16 a = *t, b = *p;
        if (ignore_case) {
            a = static_cast<VUN_UTF16>(toupperU(a));
            b = static_cast<VUN_UTF16>(toupperU(b));
        }
        if (a != b) return false;
        ++t;
        ++p;
    }
}

// Log line prefixes: thread, component letter, indentation.
bool LogPrefix(TRACE_HANDLE h, Resolved* r) {
    // False means that the caller must write nothing: the handle is stale, or its component is
    // below level 1. Otherwise the start of the line is already out and the caller has to complete
    // it.
    if (!Resolve(h, r)) return false;
    // A letter of 0 means that the handle is not a component's, so there is no component level to
    // test.
    if (r->letter != 0 && r->level < 1) return false;
    DpTrcTime(h);
    VUN_UTF16 thr[48];
    if (DpITrcGetThrNo(thr, 48) > 0) CTrcIPrintfOutputFunc(r->stream, u"%s", thr);
    if (r->letter != 0) CTrcIPrintfOutputFunc(r->stream, u"%c  ", r->letter);
    for (int i = 0; i < r->indent; ++i) CTrcIPrintfOutputFunc(r->stream, u"  ");
    return true;
}

}  // namespace

namespace vun::trc {

void PatternCheck(TRACE_HANDLE h, FILE* stream, const VUN_UTF16* record) {
    for (int i = 0; i < kPatterns && ctrc_pattern[i].text != nullptr; ++i) {
        if (!DpTrcStringMatch(record, ctrc_pattern[i].text)) continue;
        CTrcIPrintfOutputFunc(stream, u"\nDpTrc: found match for pattern >%s< in output\n",
                              ctrc_pattern[i].text);
        // The function gets the table's own copy of the pattern. It must not free it, and the
        // pointer is good only until the pattern is removed.
        if (ctrc_pattern[i].function != nullptr) ctrc_pattern[i].function(h, ctrc_pattern[i].text);
    }
}

}  // namespace vun::trc

// ---- log lines into the trace

void DpELogErr(TRACE_HANDLE h, const VUN_UTF16* id, const VUN_UTF16* format, ...) {
    if (DpSLogFilter(id, 0, format)) return;
    Resolved r;
    if (!LogPrefix(h, &r)) return;
    CTrcIPrintfOutputFunc(r.stream, u"***LOG %3.3s=> ", id);
    va_list ap;
    va_start(ap, format);
    CTrcIVarOutputFunc(r.stream, format, ap);
    va_end(ap);
    VUN_UTF16 suffix[32];
    // Both arguments are evaluated before Emit starts, so LocationSuffix has filled the buffer by
    // then. The unit count makes a terminator unnecessary.
    Emit(r.stream, suffix, LocationSuffix(suffix));
    Flush(r.stream);
}

namespace {

// A log line through tf: the text cut to 99 units with its blank runs
// compressed; with two further texts when first is given.
void ELogVar(const VUN_UTF16* id, const VUN_UTF16* first, const VUN_UTF16* second, const VUN_UTF16* format,
             va_list ap) {
    if (DpSLogFilter(id, 0, format)) return;
    Resolved r;
    if (!LogPrefix(tf.load(), &r)) return;
    VUN_UTF16 text[100];
    // LogText fills the buffer first, as it supplies the count. DpCompSpace then shrinks the text
    // in place and zeroes the units it frees, so that %s below ends at the right place.
    DpCompSpace(text, LogText(text, format, ap));
    VUN_UTF16 suffix[32];
    suffix[LocationSuffix(suffix)] = 0;
    // A null first selects the short layout, so callers that want the long one must pass at least
    // an empty string.
    if (first == nullptr) {
        CTrcIPrintfOutputFunc(r.stream, u"***LOG %3.3s=> %s%s", id, text, suffix);
    } else {
        CTrcIPrintfOutputFunc(r.stream, u"***LOG %3.3s=> %s, %s (%s)%s", id, first, second, text, suffix);
    }
    Flush(r.stream);
}

}  // namespace

void DpELog(const VUN_UTF16* id, const VUN_UTF16* format, ...) {
    va_list ap;
    va_start(ap, format);
    ELogVar(id, nullptr, nullptr, format, ap);
    va_end(ap);
}

void DpELogFun(const VUN_UTF16* id, const VUN_UTF16* first, const VUN_UTF16* second, const VUN_UTF16* format,
               ...) {
    va_list ap;
    va_start(ap, format);
    // An empty string replaces a null first, which ELogVar would otherwise take as the request for
    // the layout without the two texts.
    ELogVar(id, first != nullptr ? first : u"", second != nullptr ? second : u"", format, ap);
    va_end(ap);
}

// True would suppress the record; the callers test this before they format or write. With false
// for all arguments every record goes through.
bool DpSLogFilter(const VUN_UTF16*, int, const VUN_UTF16*) { return false; }

// ---- system-log records

namespace {

// Up to 52 units of text leave room for the location: text at 0 to 51, name at 52 to 59, line
// number at 60 to 63, terminator at 64. From 53 units on, the text takes all 64 columns and the
// location is dropped. The two layouts go out under different numbers, 108 and 32. Both hooks must
// be set.
void SLogText(const VUN_UTF16* id, const VUN_UTF16* text, int len) {
    CTRC_RSLG_WRITER writer = ct_rslgwri2.load();
    CTRC_RSLG_COPY copy = ct_strfcpy.load();
    VUN_UTF16 rec[72] = {};
    if (len <= 52) {
        copy(rec, text, 52);
        SavedLocation(rec + 52, rec + 60);
        rec[64] = 0;
        writer(108, id, rec);
    } else {
        copy(rec, text, 64);
        rec[64] = 0;
        writer(32, id, rec);
    }
}

}  // namespace

void DpSLog(const VUN_UTF16* id, const VUN_UTF16* format, ...) {
    if (ct_rslgwri2.load() == nullptr || ct_strfcpy.load() == nullptr) return;
    VUN_UTF16 text[100];
    va_list ap;
    va_start(ap, format);
    int len = LogText(text, format, ap);
    va_end(ap);
    // The hooks may change errno, so the caller's value is put back after they have run.
    int saved = errno;
    SLogText(id, text, len);
    errno = saved;
}

void DpSLogFun(const VUN_UTF16* id, const VUN_UTF16* first, const VUN_UTF16* second, const VUN_UTF16* format,
               ...) {
    CTRC_RSLG_WRITER writer = ct_rslgwri2.load();
    CTRC_RSLG_COPY copy = ct_strfcpy.load();
    if (writer == nullptr || copy == nullptr || DpSLogFilter(id, 1, format)) return;
    VUN_UTF16 text[100];
    va_list ap;
    va_start(ap, format);
    int len = LogText(text, format, ap);
    va_end(ap);
    int saved = errno;
    // The limit comes from the same 52 columns: 38 for the text and 7 for each of the two names.
    // With a longer text the names are dropped and SLogText chooses the layout.
    if (len <= 38) {
        VUN_UTF16 rec[72] = {};
        copy(rec, text, 38);
        copy(rec + 38, first, 7);
        copy(rec + 45, second, 7);
        SavedLocation(rec + 52, rec + 60);
        rec[64] = 0;
        writer(109, id, rec);
    } else {
        SLogText(id, text, len);
    }
    errno = saved;
}

void DpSLogErr(TRACE_HANDLE h, const VUN_UTF16* id, const VUN_UTF16* format, ...) {
    CTRC_RSLG_WRITER writer = ct_rslgwri2.load();
    if (writer == nullptr || DpSLogFilter(id, 0, format)) return;
    Resolved r;
    // The handle only decides whether the record is written; the text itself goes to the writer
    // hook, not to the handle's stream.
    if (!Resolve(h, &r) || (r.letter != 0 && r.level < 1)) return;
    VUN_UTF16 text[100];
    va_list ap;
    va_start(ap, format);
    int len = LogText(text, format, ap);
    va_end(ap);
    VUN_UTF16 suffix[32];
    LocationSuffix(suffix);
    // savloc itself (the name in 12 columns, then the line number), in the
    // room the 100-unit buffer has left after the text.
    int n = len;
    // Stops at index 98, so that the terminator still fits at 99. After a text of 95 units just
    // the first four units of the name are added.
    auto put = [&](VUN_UTF16 c) {
        if (n < 99) text[n++] = c;
    };
    // Positions 2 to 13 hold the name and 15 onwards the line number; the blank between them at 14
    // is left out.
    for (int i = 2; i < 14; ++i) put(suffix[i]);
    for (int i = 15; suffix[i] != u']'; ++i) put(suffix[i]);
    text[n] = 0;
    int saved = errno;
    writer(32, id, text);
    errno = saved;
}

void CTrcHookRslg(CTRC_RSLG_1PARAM one_param, CTRC_RSLG_WRITER writer, CTRC_RSLG_COPY copy) {
    ct_rslgw1param = one_param;
    ct_strfcpy = copy;
    // The writer is stored last. DpSLog tests the writer first, so when it sees a newly installed
    // one, the matching copy function is already in place.
    ct_rslgwri2 = writer;
}

void CTrcRslgw1param(long a, long b, long c, long d, long e, long f) {
    CTRC_RSLG_1PARAM fn = ct_rslgw1param.load();
    if (fn != nullptr) fn(a, b, c, d, e, f);
}

// ---- trace patterns

int DpTrcAddPattern(const VUN_UTF16* pattern, CTRC_PATTERN_FUNC function) {
    DpLockGuard lock;
    // Takes the first free slot without looking for duplicates, so a pattern added twice is stored
    // and reported twice. The result is -1 when all slots are used or the copy fails; a failed
    // copy leaves the slot free.
    for (Pattern& p : ctrc_pattern) {
        if (p.text != nullptr) continue;
        p.text = strdupU16(pattern);
        if (p.text == nullptr) return -1;
        p.function = function;
        return 0;
    }
    return -1;
}

// Returns the number of stored patterns even if it exceeds count, so a call with count 0 tells how
// large the array must be. The pointers handed out are the table's own copies and end with the
// removal of their pattern.
int DpTrcGetPatterns(const VUN_UTF16** patterns, int count) {
    DpLockGuard lock;
    int n = 0;
    while (n < kPatterns && ctrc_pattern[n].text != nullptr) {
        if (n < count) patterns[n] = ctrc_pattern[n].text;
        ++n;
    }
    return n;
}

int DpTrcRmPattern(const VUN_UTF16* pattern) {
    DpLockGuard lock;
    // Every stored copy goes, also copies in neighbouring slots.
    int w = 0;
    for (int i = 0; i < kPatterns && ctrc_pattern[i].text != nullptr; ++i) {
        if (strcmpU16(ctrc_pattern[i].text, pattern) == 0) {
            free(ctrc_pattern[i].text);
        } else {
            ctrc_pattern[w++] = ctrc_pattern[i];
        }
    }
    // The slots behind the kept ones still hold pointers that were moved forward or freed.
    // Clearing them prevents a second free and marks them as unused.
    for (int i = w; i < kPatterns; ++i) ctrc_pattern[i] = Pattern{};
    return 0;
}

int DpTrcRmAllPattern() {
    DpLockGuard lock;
    for (Pattern& p : ctrc_pattern) {
        free(p.text);
        p = Pattern{};
    }
    return 0;
}

bool DpTrcPatternMatch(const VUN_UTF16* text, const VUN_UTF16* pattern, bool prefix, bool ignore_case) {
    return Match(text, pattern, prefix, ignore_case);
}

// Finds the pattern anywhere in the text by starting Match at each unit equal to the pattern's
// first. An empty pattern is never found, since no unit of the text equals its terminator.
bool DpTrcStringMatch(const VUN_UTF16* text, const VUN_UTF16* pattern) {
    if (pattern[0] == u'*' || pattern[0] == u'?') return Match(text, pattern, true, false);
    size_t needed = 0;
    // '*' may stand for nothing and is not counted: "ab*c" needs at least 3 units of text.
    for (const VUN_UTF16* p = pattern; *p != 0; ++p) needed += *p != u'*' ? 1 : 0;
    if (strlenU16(text) < needed) return false;
    for (const VUN_UTF16* t = text; *t != 0; ++t) {
        if (*t == pattern[0] && Match(t, pattern, true, false)) return true;
    }
    return false;
}

// ---- small services

void perrno(TRACE_HANDLE h) {
    // Read first, before Resolve or the output calls can change it.
    int e = errno;
    Resolved r;
    if (!Resolve(h, &r) || (r.letter != 0 && r.level < 1)) return;
    if (strerrordesc_np(e) == nullptr) {
        CTrcIPrintfOutputFunc(r.stream, u" (%d) - no string representation", e);
        return;
    }
    VUN_UTF16 text[256];
    CTrcIPrintfOutputFunc(r.stream, u" (%d: %s)", e, ThrStrError(e, text, 256));
    errno = e;
}

// Works in place on count units and keeps the first blank of each run: "a   b" with count 5
// becomes "a b" followed by two zero units.
void DpCompSpace(VUN_UTF16* text, int count) {
    if (text == nullptr || count <= 0) return;
    int w = 0;
    for (int i = 0; i < count; ++i) {
        if (text[i] == u' ' && w > 0 && text[w - 1] == u' ') continue;
        text[w++] = text[i];
    }
    for (int i = w; i < count; ++i) text[i] = 0;
}

VUN_UTF16* DpTrcLtoA(int64_t value, VUN_UTF16* buffer, int size) {
    if (size <= 0) return buffer;
    // The magnitude in unsigned arithmetic, so the most negative value has one too.
    uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // Filled from the last digit to the first, with a dot after every three digits, so 1234567
    // ends up as "1.234.567". The longest value has 19 digits, 6 dots and a sign, 26 units in all.
    VUN_UTF16 rev[32];
    int n = 0;
    int digits = 0;
    do {
        if (digits > 0 && digits % 3 == 0) rev[n++] = u'.';
        rev[n++] = static_cast<VUN_UTF16>(u'0' + mag % 10);
        mag /= 10;
        ++digits;
    } while (mag != 0);
    if (value < 0) rev[n++] = u'-';
    if (n > size - 1) n = size - 1;
    for (int i = 0; i < n; ++i) buffer[i] = rev[n - 1 - i];
    buffer[n] = 0;
    return buffer;
}

// Accepts OFF, or ON with a size in K or M and an optional GLOBAL=ON, in either case, separated by
// commas or blanks. "on, 10m, global=on" yields active 1, size 10485760 and global 1. A null
// record only checks the text. The result is -1 for anything else, and the record is then
// unchanged.
int CTrcGetLoggingInfo(const VUN_UTF16* spec, CTRC_LOGGING_INFO* record) {
    if (spec == nullptr) return -1;
    VUN_UTF16 copy[129];
    strncpy_sU16(copy, 129, spec, 128);
    strtoupperU16(copy);
    VUN_UTF16* save = nullptr;
    VUN_UTF16* first = strtok_rU16(copy, u", ", &save);
    if (first == nullptr) return -1;
    if (strcmpU16(first, u"OFF") == 0) {
        // Only active is set; size and global keep what the caller had in them.
        if (record != nullptr) record->active = 0;
        return 0;
    }
    if (strcmpU16(first, u"ON") != 0) return -1;
    VUN_UTF16* size = strtok_rU16(nullptr, u", ", &save);
    if (size == nullptr || size[0] < u'0' || size[0] > u'9') return -1;
    // Unsigned, so that an absurdly long number wraps instead of overflowing.
    uint64_t value = 0;
    VUN_UTF16* p = size;
    for (; *p >= u'0' && *p <= u'9'; ++p) value = value * 10 + static_cast<uint64_t>(*p - u'0');
    VUN_UTF16 unit = *p;
    // The unit may follow the digits directly, as in "10M", or be the next word, as in "10 M".
    // Only its first letter counts, and without any unit the text is refused.
    if (!isalphaU(unit)) {
        VUN_UTF16* next = strtok_rU16(nullptr, u", ", &save);
        unit = next != nullptr ? next[0] : 0;
    }
    if (unit == u'K') {
        value *= 1024;
    } else if (unit == u'M') {
        value *= 1048576;
    } else {
        return -1;
    }
    VUN_UTF16* next = strtok_rU16(nullptr, u", ", &save);
    if (record != nullptr) {
        record->active = 1;
        record->size = static_cast<int64_t>(value);
        record->global = next != nullptr && strcmpU16(next, u"GLOBAL=ON") == 0 ? 1 : 0;
    }
    return 0;
}

int CTrcSignal() { return 0; }

int CTrcStack(TRACE_HANDLE h) { return CTrcStack2(h, 0); }

// Each of the two lines is written under its own lock, and the flush runs between them outside it,
// so lines of other threads may come in between.
int CTrcStack2(TRACE_HANDLE h, int) {
    DpLock();
    EntLev = 2;
    DpTrcNoTi(h, u"------------------ C-STACK ----------------------\n");
    DpUnlock();
    FILE* stream = CTrcFp(h);
    if (stream != nullptr) Flush(stream);
    DpLock();
    DpTrcNoTi(h, u"------------------ c-stack end ------------------\n");
    DpUnlock();
    return 0;
}

int DpTDumpStackAddrs() { return -1; }
int DpTStackSymbol() { return -1; }
