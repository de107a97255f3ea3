// The table methods for multi-byte input that read through the T1 tables
// with a twist: tab_mbtunnel and tab_mbcopy pass rejected characters
// through whole, mbget_tab and l_mbget_tab decode UTF-16 themselves, and
// 2022_tab starts every character in the table of the ISO-2022 set in force.
#include <atomic>
#include <cstring>

#include "codepage/conv_internal.h"
#include "codepage/conv_methods.h"
#include "codepage/conv_queries.h"
#include "codepage/conv_t1.h"
#include "codepage/icons.h"
#include "runtime/u16printf.h"

namespace {

// Encodes the object's substitution code point and consumes exactly one input byte. The counter
// and the input position change only after the encoder succeeds, so a full output leaves the
// rejected byte unread and uncounted.
int substituteOne(duviRun& r, int* inner) {
    duviCObj_t* o = r.obj;
    const int rc = duvi_encode_pinned(r.block, o, &r.outPos, r.outEnd, o->subst_code_U4);
    // Too little room is separated from the other encoder failures: it becomes kT1Full with inner
    // untouched, while other codes travel to the caller through inner.
    if (rc == RSCPETOOLONG) return kT1Full;
    if (rc) {
        *inner = rc;
        return kT1Error;
    }
    ++o->noof_subst;
    r.inPos = r.charStart + 1;
    return kT1Done;
}

// The room test comes before the copy, so a character is never split across the output end and
// both positions stay put when it does not fit.
int copyWhole(duviRun& r, ptrdiff_t n) {
    if (r.outEnd - r.outPos < n) return kT1Full;
    memcpy(r.outPos, r.charStart, static_cast<size_t>(n));
    r.outPos += n;
    r.inPos = r.charStart + n;
    return kT1Done;
}

// The tunnel step, where tab runs the broken-character step: the character
// the input's own structure measures passes unchanged.
int tunnel(duviRun& r, duviOutCtx&, const duviT1Walk&, const unsigned char* p, uint32_t, int* inner) {
    duviCObj_t* o = r.obj;
    const ptrdiff_t left = r.inEnd - r.charStart;
    // Measured from charStart, not from p, because the walk may already have moved some bytes into
    // the character when it gave up.
    int L = duviFastLengthOf1stChar(r.charStart, static_cast<int32_t>(left), o->in_major);
    if (o->method == VUNCCM_tab_mbtunnel) {
        // tab_mbtunnel reduces an unmeasurable or cut-off character to one byte. With L = 3 and
        // two bytes left, L becomes 1, so this branch never returns kT1Incomplete.
        if (L < 1 || L > left) L = 1;
        if (o->use_c_subst && L == 1) return substituteOne(r, inner);
        // Copied characters count as substitutions here even though their bytes pass unchanged;
        // the count waits until the copy has fitted.
        if (o->use_c_subst || o->use_1_copy) {
            const int rc = copyWhole(r, L);
            if (rc == kT1Done) ++o->noof_subst;
            return rc;
        }
        r.inPos = p;
        return kT1Stop;
    }
    // From here on the method is tab_mbcopy, where a character cut off by the input end is
    // reported as incomplete instead of being shortened to one byte.
    if (L > left) {
        r.inPos = p;
        return kT1Incomplete;
    }
    if (r.outEnd - r.outPos < L) return kT1Full;
    // Characters of two or more bytes pass through whatever the substitution options say and are
    // not counted. The options below decide only for a length of 1 or less.
    if (L >= 2) return copyWhole(r, L);
    if (o->use_c_subst) return substituteOne(r, inner);
    if (o->use_1_copy) return copyWhole(r, 1);
    r.inPos = p;
    return kT1Stop;
}

// The start table of the ISO-2022 set in force: entry s of the base table.
bool startOfSetConvMbtab(const duviRun& r, duviT1Walk* w) {
    const uint32_t e = duvi_t1_table(*w, static_cast<uint32_t>(r.obj->in_no))[in_last_2022_used(r.obj)];
    const uint32_t n = e & kT1ValueMask;
    // The entry must lead to a further table whose number lies within the walk's lo to hi. On
    // failure w->start keeps its old value, and the caller must not walk with it.
    if ((e & kT1KindMask) != kT1NextTab || n < w->lo || n > w->hi) return false;
    w->start = n;
    return true;
}

// Maps the encoder's code to a step outcome. The outcome alone cannot carry the code, so it is
// kept in r.encoderCode, from which duvi_method_mbget fills inner.
int encodeConvMbtab(duviRun& r, uint32_t value) {
    const int rc = duvi_encode_pinned(r.block, r.obj, &r.outPos, r.outEnd, value);
    if (rc == 0) return kT1Done;
    if (rc == RSCPETOOLONG) return kT1Full;
    r.encoderCode = rc;
    return kT1Error;
}

// One UTF-16 character of 2 or more bytes in either byte order (the
// little-endian branch serves the transliteration outputs that method choice
// pairs with it).
int utf16ConvMbtab(duviRun& r, duviOutCtx& c, const duviT1Walk& w, int L, bool big, int* inner) {
    const unsigned char* p = r.charStart;
    const ptrdiff_t left = r.inEnd - p;
    // Reads one 16-bit unit at offset k: bytes 20 AC give 0x20AC in big-endian order, as do AC 20
    // in little-endian order.
    auto unit = [&](int k) { return big ? p[k] << 8 | p[k + 1] : p[k + 1] << 8 | p[k]; };
    const int u = unit(0);
    r.inPos = p + 2;
    if ((u & 0xFC00) == 0xD800 && u <= 0xDB80) {
        if (left >= 4) {
            const int hi = big ? p[2] : p[3], lo = big ? p[3] : p[2];
            if (hi >= 0xDC && hi <= 0xDF) {
                r.inPos = p + 4;
                // The constant is 0xD800 * 1024 + 0xDC00 - 0x10000, which joins both surrogates in
                // one subtraction. For D83D DE00: 0x360F400 + 0xDE00 - 0x35FDC00 = 0x1F600.
                return encodeConvMbtab(r, static_cast<uint32_t>(u * 1024 + hi * 256 + lo - 0x35FDC00));
            }
        }
        // Without a matching second unit the surrogate goes to the encoder as its own value, and
        // just its two bytes are consumed.
        return encodeConvMbtab(r, static_cast<uint32_t>(u));
    }
    if (u == duviIcon2Intro.load(std::memory_order_relaxed)) {
        if (L == 6) {
            // The icon lookup takes the low-order byte of the second and third units. A result of
            // 0 means no icon, and then the intro unit is encoded alone, leaving the other four
            // bytes for the next rounds.
            const uint32_t icon = duvi__GetIcon_AA_i(p[big ? 3 : 2], p[big ? 5 : 4]);
            if (icon) {
                r.inPos = p + 6;
                return encodeConvMbtab(r, icon);
            }
        }
        return encodeConvMbtab(r, static_cast<uint32_t>(u));
    }
    if (u >= 0xE000 && u <= 0xF8FF) {
        // Private-use units are converted by the tables, so the two-byte advance made above is
        // undone first and the walk starts at the character itself.
        r.inPos = p;
        return duvi_t1_char(r, c, w, inner);
    }
    return encodeConvMbtab(r, static_cast<uint32_t>(u));
}

}  // namespace

int duvi_method_mbtunnel(duviRun& r) {
    const bool copy = r.obj->method == VUNCCM_tab_mbcopy;
    if (int rc = duvi_run_preamble(r, false, copy ? 162 : 91, copy ? 163 : 86)) return rc;
    duviOutCtx c = duvi_out_ctx(r.block, r.obj, r.outStart);
    duviT1Walk w = duvi_t1_walk(r);
    w.endEntry = false;
    // duvi_t1_char calls this step for a character the tables reject; tunnel reads the method
    // again to tell the two variants apart.
    w.broken = &tunnel;
    const int space = duvi_space_len(r.obj);
    while (r.inPos < r.inEnd) {
        r.charStart = r.inPos;
        r.brokenLen = space;
        int inner = 0;
        const int o = duvi_t1_char(r, c, w, &inner);
        if (o != kT1Done) return duvi_t1_exit(r, o, inner, __LINE__);
    }
    return duvi_run_normal_end(r);
}

int duvi_method_2022(duviRun& r) {
    if (int rc = duvi_run_preamble(r, false, 67, 34)) return rc;
    duviOutCtx c = duvi_out_ctx(r.block, r.obj, r.outStart);
    duviT1Walk w = duvi_t1_walk(r);
    const int space = duvi_space_len(r.obj);
    // Location 250 marks a failure before the first character, 251 one after at least one
    // character. The table is looked up again on each pass because the set in force can change
    // between characters.
    for (int location = 250;; location = 251) {
        if (!startOfSetConvMbtab(r, &w)) {
            VUN_UTF16 set[20];
            const int n = snprintfU16(set, 20, u"%d", static_cast<int>(in_last_2022_used(r.obj)));
            r.code = duvi_conv_error(RSCPEINTERN, -1, location, __LINE__,
                                     u"T1 not prepared for ISO-2022 status", u"CQR", u"JIS? &", 6, set, n);
            // Moves the error position to the next unread byte; otherwise charStart would still
            // name the character converted before.
            r.charStart = r.inPos;
            return duvi_run_error(r, __LINE__);
        }
        // Tested after the table lookup, so even empty input reports a set without a table.
        if (r.inPos >= r.inEnd) break;
        r.charStart = r.inPos;
        r.brokenLen = space;
        int inner = 0;
        const int o = duvi_t1_char(r, c, w, &inner);
        if (o != kT1Done) return duvi_t1_exit(r, o, inner, __LINE__);
    }
    return duvi_run_normal_end(r);
}

int duvi_method_mbget(duviRun& r) {
    duviCObj_t* o = r.obj;
    if (int rc = duvi_run_preamble(r, o->method == VUNCCM_l_mbget_tab, 93, 94)) return rc;
    duviOutCtx c = duvi_out_ctx(r.block, o, r.outStart);
    duviT1Walk w = duvi_t1_walk(r);
    w.endEntry = false;
    const int space = duvi_space_len(o);
    while (r.inPos < r.inEnd) {
        r.charStart = r.inPos;
        r.brokenLen = space;
        const ptrdiff_t left = r.inEnd - r.charStart;
        const int L = duviFastLengthOf1stChar(r.charStart, static_cast<int32_t>(left), o->in_major);
        if (L > left) return duvi_run_incomplete(r);
        if (L < 1) {
            // A lone low surrogate: reported as broken whatever broken asks.
            const int32_t broken = o->broken;
            // The setting is changed just for this call and put back before returning, so the
            // caller's object keeps its own value.
            if (broken == 1) o->broken = 0;
            const int rc = duvi_run_incomplete(r);
            o->broken = broken;
            return rc;
        }
        int inner = 0, outcome;
        if (L == 1) {
            outcome = duvi_t1_char(r, c, w, &inner);
        } else if (o->langu_dep_in_major == NLS_UTF_16h || o->langu_dep_in_major == NLS_UTF_16l) {
            outcome = utf16ConvMbtab(r, c, w, L, o->langu_dep_in_major == NLS_UTF_16h, &inner);
            // The UTF-16 step leaves encoder failures in r.encoderCode, whereas its private-use
            // path may already have set inner, which then takes precedence.
            if (outcome == kT1Error && !inner) inner = r.encoderCode;
        } else {
            duvi_trace1(u"rscpc: multi-byte problem. Line %d", __LINE__);
            duvi_trace1(u"rscpc: ccci_langu_dep_in_major = %d", static_cast<int>(o->langu_dep_in_major));
            r.code = duvi_conv_error(RSCPEINTERN, -1, 95, __LINE__, u"multi-byte problem", u"CQR");
            return duvi_run_error(r, __LINE__);
        }
        if (outcome != kT1Done) return duvi_t1_exit(r, outcome, inner, __LINE__);
    }
    return duvi_run_normal_end(r);
}
