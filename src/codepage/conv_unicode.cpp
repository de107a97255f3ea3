// The Unicode methods: UTF-8 to and from UCS-2, UCS-4 and UTF-16 over the
// runtime's converters, the byte swaps, and 7-bit ASCII widened to UTF-16.
// They read no table; only a substitute the engine writes itself goes
// through the encoder.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codepage/conv_internal.h"
#include "codepage/conv_methods.h"
#include "codepage/conv_output.h"
#include "runtime/u16printf.h"
#include "runtime/utfconv.h"

namespace {

// Units of a misaligned side go through a buffer of this size in rounds.
constexpr ptrdiff_t kRound = 1024;

template <typename Unit>
using WriterFn = int (*)(const Unit**, const Unit*, unsigned char**, unsigned char*);
template <typename Unit>
using ReaderFn = int (*)(const unsigned char**, const unsigned char*, Unit**, Unit*, const int*, int*);

template <typename Unit>
struct Writer {
    WriterFn<Unit> plain, noControls;
    int locOther;
    const VUN_UTF16* otherText;
};
template <typename Unit>
struct ConvUnicodeReader {
    ReaderFn<Unit> plain, noControls;
    int locOther;
    const VUN_UTF16* otherText;
    bool swapped;
};

bool aligned(const void* p, size_t unit) { return reinterpret_cast<uintptr_t>(p) % unit == 0; }

// A converter's result the methods do not expect (a replaced error hook).
int otherError(duviRun& r, int rc, int location, const VUN_UTF16* text) {
    r.code = duvi_conv_error(rc, -1, location, __LINE__, text, nullptr);
    return duvi_run_error(r, __LINE__);
}

// The six methods that write UTF-8. A misaligned input is converted from an
// aligned copy, a round at a time.
template <typename Unit>
int writeUtf8ConvUnicode(duviRun& r, const Writer<Unit>& w) {
    constexpr ptrdiff_t kUnit = sizeof(Unit);
    duviCObj_t* const o = r.obj;
    const WriterFn<Unit> fn = o->ctrlcodes == 0 ? w.noControls : w.plain;
    const unsigned char* const wholeEnd = r.inStart + r.inLen / kUnit * kUnit;
    const bool direct = aligned(r.inPos, kUnit);
    alignas(8) unsigned char local[kRound];
    for (;;) {
        const ptrdiff_t n = direct ? wholeEnd - r.inPos : std::min(wholeEnd - r.inPos, kRound);
        const bool last = r.inPos + n == wholeEnd;
        if (!direct) memcpy(local, r.inPos, static_cast<size_t>(n));
        const Unit* const from = reinterpret_cast<const Unit*>(direct ? r.inPos : local);
        const Unit* s = from;
        int rc = fn(&s, from + n / kUnit, &r.outPos, r.outEnd);
        r.inPos += (s - from) * kUnit;
        r.charStart = r.inPos;
        // A pair cut by the end of a round is read whole by the next.
        if ((rc == 0 || rc == RSCPEUNIQ) && !last) continue;
        if (rc == 0) {
            if (r.inPos == r.inEnd) return duvi_run_normal_end(r);
            return duvi_run_incomplete(r);  // a unit cut by the end
        }
        if (rc == RSCPETOOLONG) return duvi_run_output_full(r);
        if (rc == RSCPEUNIQ) return duvi_run_incomplete(r);
        if (rc != RSCPENOCONV) return otherError(r, rc, w.locOther, w.otherText);
        if (!o->use_c_subst) {
            r.inPos += kUnit;
            return duvi_run_not_convertible(r);
        }
        const int e = duvi_encode_u4(o, &r.outPos, r.outEnd, o->subst_code_U4, 1);
        if (e == RSCPETOOLONG) return duvi_run_output_full(r);
        if (e) {
            r.encoderCode = e;
            return duvi_run_error(r, __LINE__);
        }
        r.inPos += kUnit;
        ++o->noof_subst;
        if (r.inPos == r.inEnd) return duvi_run_normal_end(r);
    }
}

// Where a UCS-4 reader must stop before the converter: a lead byte of a
// form above U+10FFFF (F4 90.., F5-FD), which the converter would take.
const unsigned char* tooLarge(const unsigned char* p, const unsigned char* end) {
    for (; p < end; ++p)
        if ((*p >= 0xF5 && *p <= 0xFD) || (*p == 0xF4 && p + 1 < end && p[1] >= 0x90 && p[1] <= 0xBF)) break;
    return p;
}

void storeU4(unsigned char* out, uint32_t v, bool swapped) {
    if (swapped) v = __builtin_bswap32(v);
    memcpy(out, &v, 4);
}

// The six methods that read UTF-8. A misaligned output is filled through an
// aligned buffer, a round at a time.
template <typename Unit>
int readUtf8(duviRun& r, const ConvUnicodeReader<Unit>& w) {
    constexpr ptrdiff_t kUnit = sizeof(Unit);
    duviCObj_t* const o = r.obj;
    const ReaderFn<Unit> fn = o->ctrlcodes == 1 ? w.plain : w.noControls;
    const int substitute = static_cast<int>(o->subst_code_U4);
    const int* const sub = o->use_c_subst ? &substitute : nullptr;
    unsigned char* const wholeEnd = r.outStart + r.outRoom / kUnit * kUnit;
    const bool direct = aligned(r.outPos, kUnit);
    alignas(8) unsigned char local[kRound];
    int counter = 0;
    auto leave = [&](int (*exit)(duviRun&)) {
        o->noof_subst += static_cast<uint32_t>(counter);
        r.charStart = r.inPos;
        return exit(r);
    };
    for (;;) {
        const ptrdiff_t room = direct ? wholeEnd - r.outPos : std::min(wholeEnd - r.outPos, kRound);
        const bool last = r.outPos + room == wholeEnd;
        Unit* const to = reinterpret_cast<Unit*>(direct ? r.outPos : local);
        Unit* d = to;
        const unsigned char* const segment = kUnit == 4 ? tooLarge(r.inPos, r.inEnd) : r.inEnd;
        const int rc = fn(&r.inPos, segment, &d, to + room / kUnit, sub, &counter);
        if (!direct) memcpy(r.outPos, local, static_cast<size_t>(d - to) * kUnit);
        r.outPos += (d - to) * kUnit;
        if (rc == RSCPETOOLONG && !last) continue;
        // Before a form above U+10FFFF (or a sequence it cuts): its lead is
        // refused as an illegal start byte, one byte per substitute.
        if (segment < r.inEnd && (rc == 0 || rc == RSCPEUNIQ)) {
            if (!sub) {
                r.charStart = r.inPos;
                ++r.inPos;
                o->noof_subst += static_cast<uint32_t>(counter);
                return duvi_run_not_convertible(r);
            }
            if (wholeEnd - r.outPos < 4) return leave(duvi_run_output_full);
            storeU4(r.outPos, o->subst_code_U4, w.swapped);
            r.outPos += 4;
            ++r.inPos;
            ++counter;
            continue;
        }
        switch (rc) {
            case 0:
                return leave(duvi_run_normal_end);
            case RSCPETOOLONG:
                return leave(duvi_run_output_full);
            case RSCPEUNIQ:
                return leave(duvi_run_incomplete);
            case RSCPENOCONV:
                o->noof_subst += static_cast<uint32_t>(counter);
                r.charStart = r.inPos;
                ++r.inPos;
                return duvi_run_not_convertible(r);
            default:
                o->noof_subst += static_cast<uint32_t>(counter);
                r.charStart = r.inPos;
                return otherError(r, rc, w.locOther, w.otherText);
        }
    }
}

// U2_swap and U4_swap, byte by byte (no alignment needed).
int swapUnits(duviRun& r, ptrdiff_t unit) {
    const ptrdiff_t n = std::min(r.inLen, r.outRoom) / unit;
    for (ptrdiff_t i = 0; i < n; ++i)
        for (ptrdiff_t k = 0; k < unit; ++k) r.outStart[i * unit + k] = r.inStart[i * unit + unit - 1 - k];
    r.inPos = r.charStart = r.inStart + n * unit;
    r.outPos = r.outStart + n * unit;
    if (r.inLen >= (n + 1) * unit) return duvi_run_output_full(r);
    if (r.inLen > n * unit)
        r.code =
            duvi_conv_error(RSCPEUNIQ, -1, unit == 2 ? 98 : 99, __LINE__, u"Unicode and odd bytes", u"F40");
    return duvi_run_normal_end(r);
}

// A7_to_U6 (little-endian units) and A7_to_U6sw (high byte first), written
// byte by byte, so no address needs alignment.
int widenAscii(duviRun& r) {
    duviCObj_t* const o = r.obj;
    const bool high = o->method == VUNCCM_A7_to_U6sw;
    const auto sub = static_cast<uint16_t>(o->subst_code_U4);
    for (; r.inPos < r.inEnd && r.outEnd - r.outPos >= 2; ++r.inPos) {
        uint16_t u = *r.inPos;
        if (u >= 0x80) {
            if (!o->use_c_subst) {
                VUN_UTF16 par[10];
                const int n = snprintfU16(par, 10, u"0x%02X", u);
                const int location = high                       ? 313
                                     : !aligned(r.outStart, 2)  ? 309
                                     : r.outRoom >= 2 * r.inLen ? 311
                                                                : 312;
                r.code = duvi_conv_error(RSCPENOCONV, -1, location, __LINE__, u"Input is not 7-bit", u"F40",
                                         par, n);
                return duvi_run_normal_end(r);
            }
            u = sub;
            ++o->noof_subst;
        }
        *r.outPos++ = static_cast<unsigned char>(high ? u >> 8 : u);
        *r.outPos++ = static_cast<unsigned char>(high ? u : u >> 8);
    }
    r.charStart = r.inPos;
    return r.inPos == r.inEnd ? duvi_run_normal_end(r) : duvi_run_output_full(r);
}

constexpr const VUN_UTF16* kU2ToU8 = u"other error in UCS-2 to UTF-8 conversion";
constexpr const VUN_UTF16* kU8ToU2 = u"other error in UTF-8 to UCS-2 conversion";
constexpr const VUN_UTF16* kU4ToU8 = u"other error in UCS-4 to UTF-8 conversion";
constexpr const VUN_UTF16* kU8ToU4 = u"other error in UTF-8 to UCS-4 conversion";
constexpr const VUN_UTF16* kU6ToU8 = u"other error in UTF-16 to UTF-8 conversion";
constexpr const VUN_UTF16* kU8ToU6 = u"other error in UTF-8 to UTF-16 conversion";

}  // namespace

int duvi_method_unicode(duviRun& r) {
    switch (r.obj->method) {
        case VUNCCM_U2_to_U8:
            return writeUtf8ConvUnicode<VUN_UTF16>(r, {U2nToUtf8n, U2nToUtf8nNoCC, 187, kU2ToU8});
        case VUNCCM_U2sw_to_U8:
            return writeUtf8ConvUnicode<VUN_UTF16>(r, {U2nSwToUtf8n, U2nSwToUtf8nNoCC, 191, kU2ToU8});
        case VUNCCM_U4_to_U8:
            return writeUtf8ConvUnicode<uint32_t>(r, {U4nToUtf8n, U4nToUtf8nNoCC, 203, kU4ToU8});
        case VUNCCM_U4sw_to_U8:
            return writeUtf8ConvUnicode<uint32_t>(r, {U4nSwToUtf8n, U4nSwToUtf8nNoCC, 207, kU4ToU8});
        case VUNCCM_U6_to_U8:
            return writeUtf8ConvUnicode<VUN_UTF16>(r, {Utf16nToUtf8n, Utf16nToUtf8nNoCC, 219, kU6ToU8});
        case VUNCCM_U6sw_to_U8:
            return writeUtf8ConvUnicode<VUN_UTF16>(r, {Utf16nSwToUtf8n, Utf16nSwToUtf8nNoCC, 223, kU6ToU8});
        case VUNCCM_U8_to_U2:
            return readUtf8<VUN_UTF16>(r, {Utf8nToU2nSubst, Utf8nToU2nNoCCSubst, 195, kU8ToU2, false});
        case VUNCCM_U8_to_U2sw:
            return readUtf8<VUN_UTF16>(r, {Utf8nToU2nSwSubst, Utf8nToU2nSwNoCCSubst, 199, kU8ToU2, true});
        case VUNCCM_U8_to_U4:
            return readUtf8<uint32_t>(r, {Utf8nToU4nSubst, Utf8nToU4nNoCCSubst, 211, kU8ToU4, false});
        case VUNCCM_U8_to_U4sw:
            return readUtf8<uint32_t>(r, {Utf8nToU4nSwSubst, Utf8nToU4nSwNoCCSubst, 215, kU8ToU4, true});
        case VUNCCM_U8_to_U6:
            return readUtf8<VUN_UTF16>(r, {Utf8nToUtf16nSubst, Utf8nToUtf16nNoCCSubst, 183, kU8ToU6, false});
        case VUNCCM_U8_to_U6sw:
            return readUtf8<VUN_UTF16>(r,
                                       {Utf8nToUtf16nSwSubst, Utf8nToUtf16nSwNoCCSubst, 227, kU8ToU6, true});
        case VUNCCM_U2_swap:
            return swapUnits(r, 2);
        case VUNCCM_U4_swap:
            return swapUnits(r, 4);
        default:
            return widenAscii(r);
    }
}
