// The multi-byte table methods mbconv_tab, l_mbconv_tab and mbconv_2022tab:
// a direct step by input and output family (copy, the Japanese arithmetic,
// the byte escape of the transliteration format), everything else one
// character through the T1 input step.
#include <atomic>
#include <cstring>

#include "codepage/conv_internal.h"
#include "codepage/conv_methods.h"
#include "codepage/conv_t1.h"
#include "codepage/japanese.h"
#include "runtime/u16printf.h"

namespace {

inline bool withinConvMbconv(int b, int lo, int hi) { return b >= lo && b <= hi; }
inline bool sjisLeadConvMbconv(int b) { return withinConvMbconv(b, 0x81, 0x9F) || b >= 0xE0; }
inline bool sjisTrailConvMbconv(int b) { return withinConvMbconv(b, 0x40, 0x7E) || b >= 0x80; }
inline bool l1Pair(int b0, int b1) {
    return withinConvMbconv(b0, 0x81, 0x9F) &&
           (withinConvMbconv(b1, 0x40, 0x7E) || withinConvMbconv(b1, 0x80, 0xFC));
}
inline bool eucFirstConvMbconv(int b) { return b >= 0xA1 || b == 0x8E; }

bool levelOneOut(int m) {
    return m == NLS_shiftJIS_L1 || m == NLS_tradiCh_sJIS_L1 || m == NLS_simplCh_sJIS_L1 ||
           m == NLS_corea_sJIS_L1 || m == NLS_AsianUni;
}
bool gofOut(int m) { return m == NLS_GOF_A || m == NLS_GOF_E; }

// How a character's turn ended.
enum Turn {
    kNext,    // bytes written or skipped; the next character begins
    kT1,      // the T1 input step converts this character
    kT1Two,   // the same with broken length 2
    kExited,  // the run ended through an exit; m.rc holds its result
};

struct Mb {
    duviRun& r;
    duviOutCtx& c;
    duviT1Walk& w;
    int outMajor;
    bool copyAllowed;
    int rc = 0;
    // The T1 tables of the input for the same-bytes check of a copy.
    const uint32_t* start = nullptr;

    duviCObj_t* obj() const { return r.obj; }
    ptrdiff_t room() const { return r.outEnd - r.outPos; }
    ptrdiff_t left() const { return r.inEnd - r.charStart; }
    Turn exitFull() {
        r.inPos = r.charStart;
        rc = duvi_run_output_full(r);
        return kExited;
    }
    Turn exitIncomplete() {
        r.inPos = r.charStart;
        rc = duvi_run_incomplete(r);
        return kExited;
    }
    Turn advance(ptrdiff_t in, ptrdiff_t out) {
        r.inPos = r.charStart + in;
        r.outPos += out;
        return kNext;
    }
};

// The code point the input's T1 tables give a pair, or -1 when they give
// none (a rule, a broken pair, another length).
int64_t pairCode(const Mb& m, unsigned char b0, unsigned char b1) {
    const uint32_t e0 = m.start[b0];
    if ((e0 & kT1KindMask) != kT1NextTab) return -1;
    const uint32_t n = e0 & kT1ValueMask;
    if (n < m.w.lo || n > m.w.hi) return -1;
    const uint32_t e1 = duvi_t1_table(m.w, n)[b1];
    const uint32_t len = (e1 & kT1LengthMask) >> kT1LengthShift;
    if ((e1 & kT1KindMask) != kT1Code || (len != 0 && len != 2)) return -1;
    return e1 & kT1ValueMask;
}

// Whether the output tables write the pair's own two bytes for it: a pair
// copied between two pages of one family must mean the same there.
bool targetKeepsPair(const Mb& m, unsigned char b0, unsigned char b1) {
    const int64_t cp = pairCode(m, b0, b1);
    if (cp < 0 || static_cast<uint64_t>(cp) > m.c.ucharMax) return false;
    const uint16_t t = m.c.t2[cp >> 7];
    if ((t & kT2RuleMask) == kT2Rule || !(t & kT2T3) || (t & 0x7FFFu) > m.c.t3Max) return false;
    const uint32_t e = duvi_t3(m.c.block, t & 0x7FFFu)[cp & 0x7F];
    // A code of two bytes holds them in bits 16-23 and 8-15.
    return !(e & kT3Rule) && ((e >> 24) & 0x7F) == 2 && ((e >> 16) & 0xFF) == b0 && ((e >> 8) & 0xFF) == b1;
}

Turn copy2(Mb& m) {
    if (m.room() < 2) return m.exitFull();
    memcpy(m.r.outPos, m.r.charStart, 2);
    return m.advance(2, 2);
}

// copy 2 between pages of one family: only what the target maps to the same
// bytes; anything else through the tables and the miss mode, as tab reads it.
Turn familyCopy2(Mb& m) {
    const unsigned char* p = m.r.charStart;
    if (!targetKeepsPair(m, p[0], p[1])) return kT1;
    return copy2(m);
}

Turn copy1OrT1(Mb& m) {
    if (!m.copyAllowed) return kT1;
    if (m.room() < 1) return m.exitFull();
    *m.r.outPos = *m.r.charStart;
    return m.advance(1, 1);
}

Turn copy2OrT1(Mb& m) { return m.copyAllowed ? copy2(m) : kT1Two; }

struct Letter {
    unsigned char ascii, ebcdic;
};
constexpr Letter kJ{0x4A, 0xD1}, kM{0x4D, 0xD4}, kC{0x43, 0xC3}, kK{0x4B, 0xD2}, kH{0x48, 0xC8},
    kE{0x45, 0xC5};

// "^", the family letter and the pair as four upper-case hex digits; the
// EBCDIC form towards NLS_GOF_E.
Turn escape(Mb& m, Letter l) {
    if (m.room() < 6) return m.exitFull();
    const bool e = m.outMajor == NLS_GOF_E;
    unsigned char* o = m.r.outPos;
    o[0] = e ? 0x5F : 0x5E;
    o[1] = e ? l.ebcdic : l.ascii;
    for (int k = 0; k < 4; ++k) {
        const int v = (m.r.charStart[k / 2] >> (k % 2 ? 0 : 4)) & 0xF;
        o[2 + k] = static_cast<unsigned char>(v < 10 ? (e ? 0xF0 : 0x30) + v : (e ? 0xC1 : 0x41) + v - 10);
    }
    return m.advance(2, 6);
}

using Arith = int (*)(unsigned char*, int*, const unsigned char*, int*);

// An algorithmic converter at the output cursor; count is what it may read.
// A refusal ends the run with 32 at the character start.
Turn algorithmic(Mb& m, Arith f, int count, int location) {
    int room = static_cast<int>(m.room()), n = count;
    if (f(m.r.outPos, &room, m.r.charStart, &n) == 0) return m.advance(count, room);
    m.r.inPos = m.r.charStart;
    m.r.code = duvi_conv_error(RSCPETOOLONG, -1, location, __LINE__, u"char code too long", u"F42");
    m.rc = duvi_run_error(m.r, __LINE__);
    return kExited;
}

// The Shift-JIS runs towards JIS: the converter says how much it consumed.
Turn someJisConvMbconv(Mb& m, bool level1, int location) {
    int room = static_cast<int>(m.room()), n = static_cast<int>(m.left());
    const int rc = level1 ? nls_str_sjisl1_some_jis(m.r.outPos, &room, m.r.charStart, &n, m.obj()->outcode)
                          : nls_str_sjis_some_jis(m.r.outPos, &room, m.r.charStart, &n, m.obj()->outcode);
    if (rc == 0 && n > 0) return m.advance(n, room);
    m.r.inPos = m.r.charStart;
    m.r.code = duvi_conv_error(RSCPETOOLONG, -1, location, __LINE__, u"char code too long", u"F42");
    m.rc = duvi_run_error(m.r, __LINE__);
    return kExited;
}

Turn notServed(Mb&, const VUN_UTF16* text, int location, const VUN_UTF16* familyConvMbconv) {
    duvi_conv_error(RSCPENOCONV, -1, location, __LINE__, text, u"F2K", familyConvMbconv, 4, u"... ", 4);
    return kT1;
}

// JIS input: the run the arithmetic converts faithfully goes to it at once;
// an item outside JIS goes to the page's tables (which apply the miss mode),
// starting in the set of the current shift mode. The mode lives in the
// ISO-2022 input field (1 after ESC $ B, as the page's tables number it), so
// a restartable object carries it into the next call.
Turn jis(Mb& m) {
    duviCObj_t* o = m.obj();
    int target;
    switch (m.outMajor) {
        case NLS_EUC:
            target = kNlsJisToEuc;
            break;
        case NLS_shiftJIS:
        case NLS_AsianUni:
            target = kNlsJisToSjis;
            break;
        case NLS_shiftJIS_L1:
        case NLS_tradiCh_sJIS_L1:
        case NLS_simplCh_sJIS_L1:
        case NLS_corea_sJIS_L1:
            target = kNlsJisToSjisl1;
            break;
        default:
            return notServed(m, u"from JIS to non SJIS (not impl)", 127, u"JIS ");
    }
    int twoByte = in_last_2022_used(o) == 1 ? 1 : 0, stop = 0;
    int n = nls_jis_span(m.r.charStart, static_cast<int>(m.left()), twoByte, &stop);
    if (n == 0) return stop == kNlsJisCut ? m.exitIncomplete() : kT1;
    int room = static_cast<int>(m.room());
    if (nls_str_jis_any(target, m.r.outPos, &room, m.r.charStart, &n, &twoByte) == 0) {
        if (twoByte)
            set_in_last_2022_used(o, 1);
        else if (in_last_2022_used(o) == 1)
            set_in_last_2022_used(o, 0);
        return m.advance(n, room);
    }
    m.r.inPos = m.r.charStart;
    m.r.code = duvi_conv_error(RSCPETOOLONG, -1, 121, __LINE__, u"char code too long", u"F42");
    m.rc = duvi_run_error(m.r, __LINE__);
    return kExited;
}

Turn euc(Mb& m) {
    const unsigned char* p = m.r.charStart;
    if (m.left() == 1) return eucFirstConvMbconv(p[0]) ? m.exitIncomplete() : kT1;
    if (!eucFirstConvMbconv(p[0]) || !withinConvMbconv(p[1], 0xA1, 0xFE)) return kT1;
    switch (m.outMajor) {
        case NLS_EUC:
            return familyCopy2(m);
        case NLS_JIS:
            return algorithmic(m, nls_str_euc_jis, 2, 120);
        case NLS_shiftJIS:
        case NLS_VUN16:
            return algorithmic(m, nls_str_euc_sjis, 2, 120);
        case NLS_GOF_A:
        case NLS_GOF_E:
            return escape(m, kE);
        default:
            break;
    }
    if (levelOneOut(m.outMajor)) {
        if (m.room() < 2) return m.exitFull();
        if (!withinConvMbconv(p[0], 0xA1, 0xD0)) return copy1OrT1(m);
        unsigned char a = p[0], b = p[1];
        nls_euc_sjisl1(&a, &b);
        m.r.outPos[0] = a;
        m.r.outPos[1] = b;
        return m.advance(2, 2);
    }
    if (m.copyAllowed) return copy2(m);
    return notServed(m, u"from EUC to .. (not impl)", 128, u"EUC ");
}

Turn shiftJis(Mb& m) {
    const unsigned char* p = m.r.charStart;
    if (m.left() == 1) return sjisLeadConvMbconv(p[0]) ? m.exitIncomplete() : kT1;
    if (!sjisLeadConvMbconv(p[0]) || !sjisTrailConvMbconv(p[1])) return kT1;
    switch (m.outMajor) {
        case NLS_EUC:
            return algorithmic(m, nls_str_sjis_euc, 2, 122);
        case NLS_JIS:
            return someJisConvMbconv(m, false, 122);
        case NLS_shiftJIS:
        case NLS_AsianUni:
            return familyCopy2(m);
        case NLS_GOF_A:
        case NLS_GOF_E:
            return escape(m, kJ);
        default:
            break;
    }
    if (levelOneOut(m.outMajor)) return l1Pair(p[0], p[1]) ? familyCopy2(m) : copy2OrT1(m);
    return copy1OrT1(m);
}

// The level-1 actions; location is that of the input family.
Turn levelOne(Mb& m, int location) {
    switch (m.outMajor) {
        case NLS_EUC:
            return algorithmic(m, nls_str_o_sjisl1_euc, 2, location);
        case NLS_JIS:
            return someJisConvMbconv(m, true, location);
        case NLS_GOF_A:
        case NLS_GOF_E:
            return escape(m, kJ);
        default:
            break;
    }
    if (m.outMajor == NLS_shiftJIS || levelOneOut(m.outMajor)) return familyCopy2(m);
    return copy2OrT1(m);
}

// One rule for the Chinese, Korean and Hong Kong pages.
struct ConvMbconvFamily {
    int major;
    int cutFrom;      // a last byte from here is a cut character
    bool bothFromA1;  // takes b0 and b1 from 0xA1; else b0 from 0x81, b1 from 0x40
    int copyTo[4];    // copy 2 towards these (0 ends the list)
    Letter letter;
    int condTo[3];    // conditional copy towards these
    bool condBothA1;  // condition: b0 and b1 from 0xA1; else b0 from 0xA0
};
constexpr ConvMbconvFamily kFamilies[] = {
    {NLS_tradiCh, 0x81, false, {NLS_tradiCh}, kM, {NLS_tradiCh_sJIS_L1, NLS_AsianUni}, false},
    {NLS_GBK_Ch, 0x81, false, {NLS_GBK_Ch}, kC, {NLS_2312_80_Ch, NLS_simplCh_sJIS_L1, NLS_AsianUni}, true},
    {NLS_corea, 0xA0, false, {NLS_corea, NLS_corea_sJIS_L1, NLS_AsianUni}, kK, {}, false},
    {NLS_HK_PUA_Ch, 0x81, false, {NLS_tradiCh, NLS_HK_PUA_Ch}, kH, {}, false},
    {NLS_HK_U31_Ch, 0x81, false, {NLS_tradiCh, NLS_HK_PUA_Ch}, kH, {}, false},
    {NLS_2312_80_Ch,
     0xA1,
     true,
     {NLS_GBK_Ch, NLS_2312_80_Ch, NLS_simplCh_sJIS_L1, NLS_AsianUni},
     kC,
     {},
     false},
};

template <size_t N>
bool among(int major, const int (&list)[N]) {
    for (int x : list)
        if (x && x == major) return true;
    return false;
}

Turn familyConvMbconv(Mb& m, const ConvMbconvFamily& f) {
    const unsigned char* p = m.r.charStart;
    if (m.left() == 1) return p[0] >= f.cutFrom ? m.exitIncomplete() : kT1;
    const bool takes = f.bothFromA1 ? p[0] >= 0xA1 && p[1] >= 0xA1 : p[0] >= 0x81 && p[1] >= 0x40;
    if (!takes) return kT1;
    if (among(m.outMajor, f.copyTo)) return familyCopy2(m);
    if (gofOut(m.outMajor)) return escape(m, f.letter);
    if (among(m.outMajor, f.condTo)) {
        const bool cond = f.condBothA1 ? p[0] >= 0xA1 && p[1] >= 0xA1 : p[0] >= 0xA0;
        if (cond) return familyCopy2(m);
    }
    return copy1OrT1(m);
}

// A character of a mixed page's second set towards Shift-JIS: a half-width
// katakana lead is read as one byte.
Turn halfWidthGuard(Mb& m) {
    duviCObj_t* o = m.obj();
    if (!withinConvMbconv(m.r.charStart[0], 0xA1, 0xDF) || o->in_major == NLS_VUN16) return copy2OrT1(m);
    if (o->use_c_subst) {
        const int rc = duvi_encode_pinned(m.r.block, o, &m.r.outPos, m.r.outEnd, o->subst_code_U4);
        if (rc == RSCPETOOLONG) return m.exitFull();
        if (rc) {
            m.r.inPos = m.r.charStart;
            m.r.encoderCode = rc;
            m.rc = duvi_run_error(m.r, __LINE__);
            return kExited;
        }
        ++o->noof_subst;
        return m.advance(1, 0);
    }
    if (o->use_1_copy) {
        if (m.room() < 1) return m.exitFull();
        *m.r.outPos = *m.r.charStart;
        ++o->noof_subst;
        return m.advance(1, 1);
    }
    m.r.inPos = m.r.charStart;
    m.rc = duvi_run_not_convertible(m.r);
    return kExited;
}

struct Mixed {
    int major;
    int location;
    bool bothFromA1;  // second set: b0 and b1 from 0xA1; else b0 from lead, b1 from 0x40
    int leadFrom;     // the second set's lowest lead (with !bothFromA1)
    int copyTo[5];
    Letter letter;
};
constexpr Mixed kMixed[] = {
    {NLS_tradiCh_sJIS_L1,
     152,
     false,
     0xA0,
     {NLS_tradiCh, NLS_tradiCh_sJIS_L1, NLS_AsianUni, NLS_HK_PUA_Ch, NLS_HK_U31_Ch},
     kM},
    {NLS_simplCh_sJIS_L1,
     153,
     true,
     0xA1,
     {NLS_GBK_Ch, NLS_2312_80_Ch, NLS_simplCh_sJIS_L1, NLS_AsianUni},
     kC},
    {NLS_corea_sJIS_L1, 154, false, 0x81, {NLS_corea, NLS_corea_sJIS_L1, NLS_AsianUni}, kK},
    {NLS_AsianUni, 155, false, 0x81, {NLS_corea, NLS_corea_sJIS_L1, NLS_AsianUni}, kJ},
};

// The escape letter of an NLS_AsianUni character by the language's family;
// false when the family has none.
bool asianUniLetter(int major, Letter* l) {
    switch (major) {
        case NLS_shiftJIS:
            *l = kJ;
            return true;
        case NLS_tradiCh:
        case NLS_tradiCh_sJIS_L1:
            *l = kM;
            return true;
        case NLS_GBK_Ch:
        case NLS_2312_80_Ch:
        case NLS_simplCh_sJIS_L1:
            *l = kC;
            return true;
        case NLS_corea:
        case NLS_corea_sJIS_L1:
            *l = kK;
            return true;
        case NLS_HK_PUA_Ch:
            *l = kH;
            return true;
        default:
            return false;
    }
}

Turn levelOnePage(Mb& m) {
    const unsigned char* p = m.r.charStart;
    if (m.left() == 1) return withinConvMbconv(p[0], 0x81, 0x9F) ? m.exitIncomplete() : kT1;
    return l1Pair(p[0], p[1]) ? levelOne(m, 125) : kT1;
}

Turn mixed(Mb& m, const Mixed& x) {
    const unsigned char* p = m.r.charStart;
    if (m.left() == 1) {
        const bool cut = x.major == NLS_simplCh_sJIS_L1 ? withinConvMbconv(p[0], 0x81, 0x9F) || p[0] >= 0xA1
                                                        : p[0] >= 0x81;
        return cut ? m.exitIncomplete() : kT1;
    }
    if (l1Pair(p[0], p[1])) return levelOne(m, x.location);
    const bool takes = x.bothFromA1 ? p[0] >= 0xA1 && p[1] >= 0xA1 : p[0] >= x.leadFrom && p[1] >= 0x40;
    if (!takes) return kT1;
    if (among(m.outMajor, x.copyTo)) return familyCopy2(m);
    if (gofOut(m.outMajor)) {
        Letter l = x.letter;
        if (x.major == NLS_AsianUni && !asianUniLetter(m.obj()->langu_dep_in_major, &l)) return copy2OrT1(m);
        return escape(m, l);
    }
    if (m.outMajor == NLS_shiftJIS) {
        if (x.major == NLS_AsianUni && sjisLeadConvMbconv(p[0]) && sjisTrailConvMbconv(p[1]))
            return familyCopy2(m);
        return halfWidthGuard(m);
    }
    if (x.major == NLS_AsianUni) {
        const int o = m.outMajor;
        if ((o == NLS_tradiCh || o == NLS_tradiCh_sJIS_L1) && p[0] >= 0xA0) return familyCopy2(m);
        if ((o == NLS_GBK_Ch || o == NLS_2312_80_Ch || o == NLS_simplCh_sJIS_L1) && p[0] >= 0xA1 &&
            p[1] >= 0xA1)
            return familyCopy2(m);
    }
    return copy2OrT1(m);
}

// Transliteration input: escapes are units copied towards the same format.
Turn gof(Mb& m, int major) {
    const bool e = major == NLS_GOF_E;
    const unsigned char b0 = *m.r.charStart;
    const int unit = b0 == (e ? 0x7B : 0x23)   ? 4
                     : b0 == (e ? 0xB5 : 0x40) ? 5
                     : b0 == (e ? 0x5F : 0x5E) ? 6
                                               : 0;
    if (!unit) return kT1;
    if (m.left() < unit) return m.exitIncomplete();
    if (m.outMajor != major)
        return notServed(m, e ? u"from GOF_E to .. (not impl)" : u"from GOF_A to .. (not impl)",
                         e ? 124 : 123, e ? u"GOFe" : u"GOFa");
    if (m.room() < unit) return m.exitFull();
    memcpy(m.r.outPos, m.r.charStart, static_cast<size_t>(unit));
    return m.advance(unit, unit);
}

Turn directConvMbconv(Mb& m, int major) {
    switch (major) {
        case NLS_EUC:
            return euc(m);
        case NLS_JIS:
            return jis(m);
        case NLS_shiftJIS:
            return shiftJis(m);
        case NLS_shiftJIS_L1:
            return levelOnePage(m);
        case NLS_GOF_A:
        case NLS_GOF_E:
            return gof(m, major);
        default:
            break;
    }
    for (const ConvMbconvFamily& f : kFamilies)
        if (f.major == major) return familyConvMbconv(m, f);
    for (const Mixed& x : kMixed)
        if (x.major == major) return mixed(m, x);
    return kT1;
}

// The start table of the set in force: entry s of the base table.
bool startOfSetConvMbconv(const duviRun& r, const duviT1Walk& w, uint32_t* table) {
    const uint32_t e = duvi_t1_table(w, static_cast<uint32_t>(r.obj->in_no))[in_last_2022_used(r.obj)];
    const uint32_t n = e & kT1ValueMask;
    if ((e & kT1KindMask) != kT1NextTab || n < w.lo || n > w.hi) return false;
    *table = n;
    return true;
}

int notPrepared(duviRun& r, int location) {
    VUN_UTF16 set[20];
    const int n = snprintfU16(set, 20, u"%d", static_cast<int>(in_last_2022_used(r.obj)));
    r.inPos = r.charStart;
    r.code = duvi_conv_error(RSCPEINTERN, -1, location, __LINE__, u"T1 not prepared for ISO-2022 status",
                             u"CQR", u"JIS? &", 6, set, n);
    return duvi_run_error(r, __LINE__);
}

}  // namespace

int duvi_method_mbconv(duviRun& r) {
    duviCObj_t* o = r.obj;
    if (int rc = duvi_run_preamble(r, o->method == VUNCCM_l_mbconv_tab, 90, 85)) return rc;
    duviOutCtx c = duvi_out_ctx(r.block, o, r.outStart);
    duviT1Walk w = duvi_t1_walk(r);
    // The input end inside a character is always incomplete here.
    w.endEntry = false;
    const bool iso2022 = o->method == VUNCCM_mbconv_2022tab;
    Mb m{r, c, w, o->out_major, o->use_1_copy || h_mbc_copy.load(std::memory_order_relaxed) == 1};
    m.start = duvi_t1_table(w, w.start);
    const int space = duvi_space_len(o);
    while (r.inPos < r.inEnd) {
        r.charStart = r.inPos;
        int major = o->in_major;
        // The 16-bit page reads a character by its family, but not the
        // second Hong Kong one: its pairs go to the tables.
        if (major == NLS_VUN16)
            major = *r.charStart < 0x20 || o->active_major == NLS_HK_U31_Ch ? -1 : o->active_major;
        const Turn t = directConvMbconv(m, major);
        if (t == kExited) return m.rc;
        if (t == kNext) continue;
        // A 2022 page starts every character in the table of its current set.
        if (iso2022 && !startOfSetConvMbconv(r, w, &w.start)) return notPrepared(r, 253);
        r.brokenLen = t == kT1Two ? 2 : space;
        int inner = 0;
        const int outcome = duvi_t1_char(r, c, w, &inner);
        if (outcome != kT1Done) return duvi_t1_exit(r, outcome, inner, __LINE__);
    }
    return duvi_run_normal_end(r);
}
