// The quality check of the cache header: every inconsistency one line,
// nothing repaired.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cp_internal.h"
#include "runtime/u16printf.h"

namespace {

// Tests the header fields of a cache block against each other and against fixed limits, and sends
// each finding as a line of text to the caller's error or warning writer. rscpqc_quality_check
// takes the cache semaphore, turns away a null or misaligned block and passes a usable one to
// duvi_quality_check_block, which can also be called directly. Findings are formatted and counted
// in one place, with or without a writer. The offset tests run before the free areas are scanned,
// because they decide whether the bounds of a scan can be used.
struct Check {
    duviLineWriterUd errWriter;
    void* errCtx;
    duviLineWriterUd warnWriter;
    void* warnCtx;
    int errors = 0;
    int warnings = 0;

    void line(bool error, const VUN_UTF16* format, ...) {
        VUN_UTF16 buf[100];
        va_list ap;
        va_start(ap, format);
        int n = vsnprintfU16(buf, 100, format, ap);
        va_end(ap);
        // A negative result becomes an empty line, and a length beyond the buffer is cut to 99, so
        // the writer is never told to read past buf.
        if (n < 0) n = 0;
        if (n > 99) n = 99;
        if (error) {
            ++errors;
            if (errWriter) errWriter(buf, n, errCtx);
        } else {
            ++warnings;
            if (warnWriter) warnWriter(buf, n, warnCtx);
        }
    }
};

long u(uint32_t v) { return static_cast<long>(v); }
// Goes through uint32_t so that no sign bits spread into a 64-bit long: -1 prints as 4294967295
// and FFFFFFFF, not as sixteen hex digits.
long u(int32_t v) { return static_cast<long>(static_cast<uint32_t>(v)); }

// Zero bytes from `from` up to `to`, when both are trusted.
void freeArea(Check& c, const unsigned char* block, uint32_t from, uint32_t to, const VUN_UTF16* format) {
    // Needs from <= to, or the unsigned difference wraps. An area of 5000 bytes is read as 4096
    // and 904; with three nonzero bytes in it, the single line says 4997 nulls in 5000 bytes.
    uint32_t size = to - from;
    // Mostly all zeros: compare pages against a zero page first and count
    // the bytes only where one differs.
    static const unsigned char kZeros[4096] = {};
    long nulls = 0;
    for (uint32_t i = from; i < to;) {
        uint32_t n = std::min<uint32_t>(to - i, sizeof kZeros);
        if (memcmp(block + i, kZeros, n) == 0) {
            nulls += n;
        } else {
            for (uint32_t k = 0; k < n; ++k) nulls += block[i + k] == 0;
        }
        i += n;
    }
    if (static_cast<uint32_t>(nulls) != size) c.line(true, format, nulls, u(size));
}

}  // namespace

// Adapter for callers with a plain duviLineWriter: the function pointer itself travels as the
// context and is cast back here, so nothing else may be passed as that context.
void rscpep2_line_using_proc_wrapper(const VUN_UTF16* text, int len, void* writer) {
    if (writer) reinterpret_cast<duviLineWriter>(writer)(text, len);
}

// Accepts 14 digits, each under its own upper limit, followed by "00". "2024063012304500" passes
// and the same text ending in "01" fails. Positions are judged singly, so a month of 19 passes
// too. The loop stops at the first mismatch, hence a shorter terminated string is not read past
// its end.
bool duvi_rslgtch(const VUN_UTF16* s) {
    if (!s) return false;
    auto in = [](VUN_UTF16 c, char lo, char hi) { return c >= lo && c <= hi; };
    static constexpr char kHigh[14] = {'2', '9', '9', '9', '1', '9', '3', '9', '2', '9', '5', '9', '5', '9'};
    for (int i = 0; i < 14; ++i)
        if (!in(s[i], '0', kHigh[i])) return false;
    return s[14] == u'0' && s[15] == u'0';
}

int rscpqc_quality_check(duviLineWriterUd errWriter, void* errCtx, duviLineWriterUd warnWriter, void* warnCtx,
                         int, int* errors, int* warnings) {
    void* handle = nullptr;
    if (duviHook_rstrswbptr()[1]) duviHook_rstrwcf__()(u"rscpqc_quality_check", -1, nullptr, 0, &handle, 0);
    Check c{errWriter, errCtx, warnWriter, warnCtx};
    // Under the cache mutex: another thread may be loading into the block or
    // replacing it.
    const bool locked = duviHook_GetSemaphore()(0, 0) == 0;
    const CCCC* b = rscpmpGet();
    int result = 0;
    if (b && reinterpret_cast<uintptr_t>(b) % 8 != 0) {
        c.line(true, u"rscpmp is not alligned!  %p", static_cast<const void*>(b));
        // Written directly, not through line(), so the abort notice adds nothing to the error
        // count. The 29 is the length of the text and must change with it.
        if (errWriter) errWriter(u"rscpqc_quality_check aborted.", 29, errCtx);
        result = 1;
    } else if (!b) {
        c.line(true, u"CCC cache is not allocated!  %p", static_cast<const void*>(b));
        if (errWriter) errWriter(u"rscpqc_quality_check aborted.", 29, errCtx);
        result = 1;
    } else {
        result = duvi_quality_check_block(b, &c.errors, &c.warnings, errWriter, errCtx, warnWriter, warnCtx);
    }
    // The check runs even when the semaphore was refused; only a successful request is undone.
    if (locked) duviHook_RelSemaphore()(0, 0);
    if (errors) *errors = c.errors;
    if (warnings) *warnings = c.warnings;
    if (duviHook_rstrswbptr()[1]) duviHook_rstrwrf__()(result, 0, 0, &handle);
    return result;
}

// The caller must supply a non-null, aligned block and hold whatever lock it needs. Totals are
// added to *errors and *warnings, so both pointers must be valid and the counters initialised.
int duvi_quality_check_block(const CCCC* b, int* errors, int* warnings, duviLineWriterUd errWriter,
                             void* errCtx, duviLineWriterUd warnWriter, void* warnCtx) {
    Check c{errWriter, errCtx, warnWriter, warnCtx};
    const int32_t v = b->layout_version;
    if (v == kCcccHalfCooked)
        c.line(false, u"CCC version is in half cooked state: %ld", static_cast<long>(v));
    else if (v == kCcccThreeQuarterCooked)
        c.line(false, u"CCC version is in three-quarter cooked state: %ld", static_cast<long>(v));
    else if (v != kCcccInitialized)
        c.line(true, u"CCC version is bad: %ld = 0x%lX", u(v), u(v));
    if (!duvi_rslgtch(b->createdate)) c.line(true, u"CCC createdate damaged: %*.*s", 16, 16, b->createdate);
    if (!duvi_rslgtch(b->lastreorgdate))
        c.line(true, u"CCC lastreorgdate damaged: %*.*s", 16, 16, b->lastreorgdate);
    if (b->reorg_version == 0) c.line(false, u"CCC reorg_version too small: %ld", u(b->reorg_version));
    if (!b->reorg_done) c.line(false, u"CCC reorg_done: FALSE: Still waiting for re-org.");
    VUN_UTF16 r0 = b->reorg_reason[0];
    // A first unit of 0 passes, a blank is only a warning, and control characters 1 to 31 count as
    // damage. The hex bytes cover the first two UTF-16 units.
    if (r0 >= 1 && r0 <= 31) {
        const unsigned char* rb = reinterpret_cast<const unsigned char*>(b->reorg_reason);
        c.line(true, u"CCC reorg_reason damaged: \"%-*.*s\" (0x%02X%02X%02X%02X...)", 36, 36, b->reorg_reason,
               rb[0], rb[1], rb[2], rb[3]);
    } else if (r0 == 32) {
        c.line(false, u"CCC reorg_reason empty? \"%-*.*s\"", 36, 36, b->reorg_reason);
    }
    if (b->overflow != 0) c.line(false, u"CCC overflow not 'no': Still waiting for re-org.");
    // Taken as unsigned, so a negative length fails the upper limit: -1 becomes 4294967295.
    const uint32_t len = static_cast<uint32_t>(b->length);
    if (len < static_cast<uint32_t>(kCcccMinLength)) c.line(true, u"CCC length too small: %ld", u(len));
    if (len < 400000u) c.line(false, u"CCC length small: %ld", u(len));
    if (len > 16777216u) c.line(true, u"CCC length too large: %ld", u(len));
    if (static_cast<uint32_t>(b->cache07) > len / 2)
        c.line(false, u"CCC cache07 too large: %ld", u(b->cache07));
    // The expected order is first_t1, end_t1, first_t2, end_t2, first_t7, end_t7, length, where
    // neighbours may be equal. Free area 1 lies between end_t1 and first_t2, free area 2 between
    // end_t2 and first_t7.
    const uint32_t f1 = static_cast<uint32_t>(b->first_t1), e1 = static_cast<uint32_t>(b->end_t1);
    const uint32_t f2 = static_cast<uint32_t>(b->first_t2), e2 = static_cast<uint32_t>(b->end_t2);
    const uint32_t f7 = static_cast<uint32_t>(b->first_t7), e7 = static_cast<uint32_t>(b->end_t7);
    bool free1Start = true, free1End = true, free2Start = true, free2End = true;
    if (f1 > len) c.line(true, u"CCC: first_t1 > length: %9ld (0x%lX)", u(f1), u(f1));
    if (f1 % kCcccT1Bytes) c.line(true, u"CCC: first_t1 not alligned for T1: %9ld (0x%lX)", u(f1), u(f1));
    if (f1 > e1)
        c.line(true, u"CCC: first_t1 > end_t1: %9ld (0x%lX) <=! %9ld (0x%lX)", u(f1), u(f1), u(e1), u(e1));
    if (e1 > len) {
        c.line(true, u"CCC: end_t1 > length: %9ld (0x%lX)", u(e1), u(e1));
        free1Start = false;
    }
    if (e1 % kCcccT1Bytes) {
        c.line(true, u"CCC: end_t1 not alligned for T1: %9ld (0x%lX)", u(e1), u(e1));
        free1Start = false;
    }
    if (f2 > len) {
        c.line(true, u"CCC: first_t2 > length: %9ld (0x%lX)", u(f2), u(f2));
        free1End = false;
    }
    if (f2 > e2) {
        c.line(true, u"CCC: first_t2 > end_t2: %9ld (0x%lX) <=! %9ld (0x%lX)", u(f2), u(f2), u(e2), u(e2));
        // Either offset may be the wrong one, so both areas that border on T2 lose a bound.
        free1End = free2Start = false;
    }
    if (e2 > len) {
        c.line(true, u"CCC: end_t2 > length: %9ld (0x%lX)", u(e2), u(e2));
        free2Start = false;
    }
    if (f7 > len) {
        c.line(true, u"CCC: first_t7 > length: %9ld (0x%lX)", u(f7), u(f7));
        free2End = false;
    }
    if (e2 > f7) {
        c.line(true, u"CCC: end_t2 > first_t7: %9ld (0x%lX) <=! %9ld (0x%lX)", u(e2), u(e2), u(f7), u(f7));
        free2Start = false;
    }
    if (f7 > e7) {
        c.line(true, u"CCC: first_t7 > end_t7: %9ld (0x%lX) <=! %9ld (0x%lX)", u(f7), u(f7), u(e7), u(e7));
        free2End = false;
    }
    if (e7 > len) c.line(true, u"CCC: end_t7 > length: %9ld (0x%lX)", u(e7), u(e7));
    // T3 numbers count two to each T1-sized unit from the start of the block. If T1 runs from unit
    // 3 up to unit 10, the valid range is 6 to 19. A value of 0 is exempt from the test.
    const long lo = 2L * (b->first_t1 / kCcccT1Bytes), hi = 2L * (b->end_t1 / kCcccT1Bytes) - 1;
    if (b->frag_t3 != 0 && (b->frag_t3 < lo || b->frag_t3 > hi))
        c.line(false, u"CCC: frag_t3 not in T1 area: %9ld <=! %9ld <=! %9ld", lo, u(b->frag_t3), hi);
    if (b->free_t3 != 0 && (b->free_t3 < lo || b->free_t3 > hi))
        c.line(false, u"CCC: free_t3 not in T1 area: %9ld <=! %9ld <=! %9ld", lo, u(b->free_t3), hi);
    // The ceilings assume the whole length holds one kind of table: 400000 bytes allow at most 390
    // T2 and 775 T3.
    if (b->noof_t1 > len / kCcccT1Bytes)
        c.line(true, u"CCC: noof_t1 too large: %ld", static_cast<long>(b->noof_t1));
    if (b->noof_t2 > len / 1024) c.line(true, u"CCC: noof_t2 too large: %ld", static_cast<long>(b->noof_t2));
    if (b->noof_t3 > len / 516) c.line(true, u"CCC: noof_t3 too large: %ld", static_cast<long>(b->noof_t3));
    // The scans stay inside the block: a bound beyond the length is never trusted.
    if (free1Start && free1End && e1 <= len && f2 <= len) {
        // This is the only comparison of end_t1 with first_t2, so an overlap is reported here.
        // Equal offsets give an empty area and no line.
        if (e1 <= f2)
            freeArea(c, duvi_bytes(b), e1, f2, u"CCC: free area 1 only %ld nulls in %ld bytes");
        else
            c.line(true, u"CCC: free area 1 only %ld nulls in %ld bytes", 0L, u(f2 - e1));
    }
    if (free2Start && free2End && e2 <= len && f7 <= len && e2 <= f7)
        freeArea(c, duvi_bytes(b), e2, f7, u"CCC: free area 2 only %ld nulls in %ld bytes");
    auto strange = [&c](int32_t v, int32_t max, const VUN_UTF16* fmt) {
        if (v < 0 || v > max) c.line(false, fmt, static_cast<long>(v), u(v));
    };
    strange(b->mbc_copy, 3, u"CCC: mbc_copy strange value: %9ld (0x%lX)");
    // headerOption stores verbose and err_trace uncut, so setting option 5 to 7 shows up here as a
    // warning.
    strange(b->verbose, 2, u"CCC: verbose strange value: %9ld (0x%lX)");
    strange(b->err_trace, 2, u"CCC: err_trace strange value: %9ld (0x%lX)");
    if (b->TCPDB_count > 30)
        c.line(false, u"CCC: TCPDB_count strange value: %9ld (0x%lX)", u(b->TCPDB_count), u(b->TCPDB_count));
    if (b->db_cp_count > 30)
        c.line(false, u"CCC: db_cp_count strange value: %9ld (0x%lX)", u(b->db_cp_count), u(b->db_cp_count));
    if (b->mb_cp_count > 30)
        c.line(false, u"CCC: mb_cp_count strange value: %9ld (0x%lX)", u(b->mb_cp_count), u(b->mb_cp_count));
    if (static_cast<uint32_t>(b->loaded_f1_count) > 70)
        c.line(false, u"CCC: loaded_f1_count strange value: %9ld (0x%lX)", u(b->loaded_f1_count),
               u(b->loaded_f1_count));
    *errors += c.errors;
    *warnings += c.warnings;
    // Stays 0 however many findings there are; callers must look at the counts.
    return 0;
}
