// The methods that read 16-bit units: UTF-16 in either order decoded here
// and written through the output tables (nu16be/nu16le, ncu16, su16 and
// their l_ partners), internal character numbers (mbs16_tab), and the brute
// byte movers between Latin-1 and UTF-16.
#include <atomic>
#include <cstdio>

#include "codepage/conv_internal.h"
#include "codepage/conv_methods.h"
#include "codepage/conv_t1.h"
#include "codepage/icons.h"

namespace {

enum ConvU16Family { kPlain, kNoControls, kSpecial };
// What becomes of one decoded unit.
enum Action { kEncode, kUnconvertible, kFallback };

template <bool Big>
inline uint32_t unitAt(const unsigned char* p) {
    return Big ? uint32_t{p[0]} << 8 | p[1] : uint32_t{p[1]} << 8 | p[0];
}

inline bool control(uint32_t u) { return u <= 0x1F || (u >= 0x7F && u <= 0x9F); }

// The encoder with its common case inline; everything else takes the full
// encoder, so both paths write the same.
inline int encodeConvU16(duviRun& r, const duviOutCtx& c, uint32_t u) {
    if (duvi_write_plain(c, u, r.outPos, r.outEnd)) return 0;
    return duvi_encode_pinned(c.block, r.obj, &r.outPos, r.outEnd, u);
}

template <ConvU16Family F, bool Big>
int utf16ConvU16(duviRun& r) {
    duviCObj_t* const o = r.obj;
    duviOutCtx c = duvi_out_ctx(r.block, o, r.outStart);
    duviT1Walk w = duvi_t1_walk(r);
    w.endEntry = false;  // the fallback reports a cut character as incomplete
    const int space = duvi_space_len(o);
    const uint32_t intro = uint32_t{duviIcon2IntroB1.load(std::memory_order_relaxed)} << 8 |
                           duviIcon2IntroB2.load(std::memory_order_relaxed);
    for (;;) {
        // Runs of units that are no surrogate, control or private use and
        // whose T3 entry holds their bytes, with the cursors and the tables
        // in locals (c's address is handed out below: a byte written
        // through op could otherwise be any of its fields).
        {
            const duviOutCtx pc = c;
            duviT3Memo memo;
            const unsigned char* ip = r.inPos;
            unsigned char* op = r.outPos;
            const unsigned char* const end = r.inEnd;
            unsigned char* const outEnd = r.outEnd;
            while (end - ip >= 2) {
                const uint32_t u = unitAt<Big>(ip);
                if (u - 0xD800 < 0x800 ||
                    (F != kPlain && (control(u) || (F == kSpecial && u - 0xE000 < 0x1900))))
                    break;
                if (!duvi_write_plain_memo(pc, memo, u, op, outEnd)) break;
                ip += 2;
            }
            r.inPos = ip;
            r.outPos = op;
        }
        const ptrdiff_t left = r.inEnd - r.inPos;
        r.charStart = r.inPos;
        if (left == 0) return duvi_run_normal_end(r);
        if (left == 1) return duvi_run_incomplete(r);
        uint32_t u = unitAt<Big>(r.inPos);
        r.inPos += 2;
        Action act = kEncode;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (left < 4) {
                r.inPos = r.charStart;
                return duvi_run_incomplete(r);
            }
            const uint32_t low = unitAt<Big>(r.inPos);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                if (F == kSpecial && u >= 0xDB80) {
                    act = kFallback;
                } else {
                    u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                    r.inPos += 2;
                }
            }
        } else if (F == kNoControls && control(u)) {
            act = kUnconvertible;
        } else if (F == kSpecial) {
            if (u == intro && left >= 6) {
                const uint32_t a = unitAt<Big>(r.inPos), b = unitAt<Big>(r.inPos + 2);
                const uint32_t icon = a < 0x100 && b < 0x100 ? duvi__GetIcon_AA_i(a & 0xFF, b & 0xFF) : 0;
                if (icon) {
                    u = icon;
                    r.inPos += 4;
                }
            } else if (u >= 0xE000 && u <= 0xF8FF) {
                act = kFallback;
            } else if (control(u) && o->ctrlcodes != 1) {
                act = kUnconvertible;
            }
        }
        if (act == kEncode) {
            if (const int rc = encodeConvU16(r, c, u)) {
                if (rc == RSCPETOOLONG) return duvi_run_output_full(r);
                r.encoderCode = rc;
                return duvi_run_error(r, __LINE__);
            }
            continue;
        }
        int inner = 0, outcome;
        if (act == kUnconvertible) {
            r.brokenLen = 2;
            outcome = duvi_t1_broken(r, c, w, r.charStart + 2, w.start, &inner);
        } else {
            // Private use goes through the input code page's own tables.
            r.inPos = r.charStart;
            r.brokenLen = space;
            outcome = duvi_t1_char(r, c, w, &inner);
        }
        if (outcome != kT1Done) return duvi_t1_exit(r, outcome, inner, __LINE__);
    }
}

int mbs16(duviRun& r) {
    for (;;) {
        const ptrdiff_t left = r.inEnd - r.inPos;
        r.charStart = r.inPos;
        if (left == 0) return duvi_run_normal_end(r);
        if (left == 1) return duvi_run_incomplete(r);
        const auto k = static_cast<uint16_t>(unitAt<true>(r.inPos));
        if (const int rc = duviCEncodeVun(r.obj, &r.outPos, r.outEnd, k)) {
            r.encoderCode = rc;
            return duvi_run_error(r, __LINE__);
        }
        r.inPos += 2;
    }
}

// Latin-1 bytes to and from UTF-16 without tables. A run that stops early
// says why: output full, or an odd byte left of UTF-16 input.
int brute(duviRun& r) {
    const int m = r.obj->method;
    const bool widen = m == VUNCCM_BRUTE_A_U2B || m == VUNCCM_BRUTE_A_U2L;
    const bool big = m == VUNCCM_BRUTE_A_U2B || m == VUNCCM_BRUTE_U2B_A;
    if (widen) {
        for (; r.inPos < r.inEnd && r.outEnd - r.outPos >= 2; ++r.inPos) {
            *r.outPos++ = big ? 0 : *r.inPos;
            *r.outPos++ = big ? *r.inPos : 0;
        }
    } else {
        for (; r.inEnd - r.inPos >= 2 && r.outPos < r.outEnd; r.inPos += 2)
            *r.outPos++ = r.inPos[big ? 1 : 0];
    }
    r.charStart = r.inPos;
    if (r.inPos == r.inEnd) return duvi_run_normal_end(r);
    if (!widen && r.inEnd - r.inPos == 1) return duvi_run_incomplete(r);
    return duvi_run_output_full(r);
}

// Methods 37 to 40 are chosen for UTF-16 input only.
int notUtf16(duviRun& r) {
    duvi_trace1(u"rscpc: multi-byte problem. Line %d", __LINE__);
    duvi_trace1(u"rscpc: ccci_langu_dep_in_major = %d", r.obj->langu_dep_in_major);
    r.code = duvi_conv_error(RSCPEINTERN, -1, 95, __LINE__, u"case switch error", u"F5L");
    return duvi_run_stop(r);
}

}  // namespace

int duvi_method_u16(duviRun& r) {
    const int m = r.obj->method;
    if (m >= VUNCCM_BRUTE_A_U2B && m <= VUNCCM_BRUTE_U2L_A) return brute(r);
    // The l_ members are the even methods from 28 on.
    if (int rc = duvi_run_preamble(r, m % 2 == 0, 93, 94)) return rc;
    if (m <= VUNCCM_l_mbs16_tab) return mbs16(r);
    if (m <= VUNCCM_l_nu16be_get_tab) return utf16ConvU16<kPlain, true>(r);
    if (m <= VUNCCM_l_nu16le_get_tab) return utf16ConvU16<kPlain, false>(r);
    const int major = r.obj->in_major;
    if (major != NLS_UTF_16h && major != NLS_UTF_16l) return notUtf16(r);
    const bool big = major == NLS_UTF_16h;
    if (m <= VUNCCM_l_ncu16get_tab)
        return big ? utf16ConvU16<kNoControls, true>(r) : utf16ConvU16<kNoControls, false>(r);
    return big ? utf16ConvU16<kSpecial, true>(r) : utf16ConvU16<kSpecial, false>(r);
}
