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

// A misaligned side of up to this many bytes is converted through an aligned
// copy in the run's frame; a longer one is refused rather than copied to the
// heap.
constexpr ptrdiff_t kLocal = 1024;

template <typename Unit>
using WriterFn = int (*)(const Unit**, const Unit*, unsigned char**, unsigned char*);
template <typename Unit>
using ReaderFn = int (*)(const unsigned char**, const unsigned char*, Unit**, Unit*, const int*, int*);

template <typename Unit>
struct Writer {
    WriterFn<Unit> plain, noControls;
    int locAlign, locOther;
    const VUN_UTF16* otherText;
};
template <typename Unit>
struct ConvUnicodeReader {
    ReaderFn<Unit> plain, noControls;
    int locAlign, locOther;
    const VUN_UTF16* otherText;
};

bool aligned(const void* p, size_t unit) { return reinterpret_cast<uintptr_t>(p) % unit == 0; }

// A misaligned side longer than the local buffer: nothing is converted.
int misaligned(duviRun& r, int location, const void* address) {
    VUN_UTF16 par[30];
    const int n = snprintfU16(par, 30, u"%p&", address);
    r.code = duvi_conv_error(RSCPEINVAL, -1, location, __LINE__, u"Unicode requires aligned addresses",
                             u"CP7", par, n);
    return duvi_run_stop(r);
}

// A converter's result the methods do not expect (a replaced error hook).
int otherError(duviRun& r, int rc, int location, const VUN_UTF16* text) {
    r.code = duvi_conv_error(rc, -1, location, __LINE__, text, nullptr);
    return duvi_run_error(r, __LINE__);
}

// The six methods that write UTF-8. A misaligned input is converted from an
// aligned copy. The exits see the input end at the last whole unit.
template <typename Unit>
int writeUtf8ConvUnicode(duviRun& r, const Writer<Unit>& w) {
    constexpr ptrdiff_t kUnit = sizeof(Unit);
    duviCObj_t* const o = r.obj;
    const bool direct = aligned(r.inStart, kUnit);
    if (!direct && r.inLen > kLocal) return misaligned(r, w.locAlign, r.inStart);
    const WriterFn<Unit> fn = o->ctrlcodes == 0 ? w.noControls : w.plain;
    const unsigned char* const end = r.inEnd;
    r.inEnd = r.inStart + r.inLen / kUnit * kUnit;
    alignas(8) unsigned char local[kLocal];
    for (;;) {
        const ptrdiff_t n = r.inEnd - r.inPos;
        if (!direct) memcpy(local, r.inPos, static_cast<size_t>(n));
        const Unit* const from = reinterpret_cast<const Unit*>(direct ? r.inPos : local);
        const Unit* s = from;
        const int rc = fn(&s, from + n / kUnit, &r.outPos, r.outEnd);
        r.inPos += (s - from) * kUnit;
        r.charStart = r.inPos;
        if (rc == 0) {
            if (r.inPos == end) return duvi_run_normal_end(r);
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
        if (r.inPos == end) return duvi_run_normal_end(r);
    }
}

// The six methods that read UTF-8, in one converter call. A misaligned
// output is filled through an aligned copy. The output ends at the last
// whole unit, for the exits and the fill too.
template <typename Unit>
int readUtf8(duviRun& r, const ConvUnicodeReader<Unit>& w) {
    constexpr ptrdiff_t kUnit = sizeof(Unit);
    duviCObj_t* const o = r.obj;
    const bool direct = aligned(r.outStart, kUnit);
    if (!direct && r.outRoom > kLocal) return misaligned(r, w.locAlign, r.outStart);
    const ReaderFn<Unit> fn = o->ctrlcodes == 1 ? w.plain : w.noControls;
    const int substitute = static_cast<int>(o->subst_code_U4);
    const int* const sub = o->use_c_subst ? &substitute : nullptr;
    r.outEnd = r.outStart + r.outRoom / kUnit * kUnit;
    const ptrdiff_t room = r.outEnd - r.outStart;
    alignas(8) unsigned char local[kLocal];
    Unit* const to = reinterpret_cast<Unit*>(direct ? r.outStart : local);
    Unit* d = to;
    int counter = 0;
    const int rc = fn(&r.inPos, r.inEnd, &d, to + room / kUnit, sub, &counter);
    if (!direct) memcpy(r.outStart, local, static_cast<size_t>(d - to) * kUnit);
    r.outPos = r.outStart + (d - to) * kUnit;
    o->noof_subst += static_cast<uint32_t>(counter);
    r.charStart = r.inPos;
    switch (rc) {
        case 0:
            return duvi_run_normal_end(r);
        case RSCPETOOLONG:
            return duvi_run_output_full(r);
        case RSCPEUNIQ:
            return duvi_run_incomplete(r);
        case RSCPENOCONV:
            ++r.inPos;
            return duvi_run_not_convertible(r);
        default:
            return otherError(r, rc, w.locOther, w.otherText);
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

// A7_to_U6 (little-endian units, output ending at its last whole unit) and
// A7_to_U6sw (high byte first, no alignment), written byte by byte.
int widenAscii(duviRun& r) {
    duviCObj_t* const o = r.obj;
    const bool high = o->method == VUNCCM_A7_to_U6sw;
    if (!high) {
        if (!aligned(r.outStart, 2) && r.outRoom > kLocal) return misaligned(r, 310, r.outStart);
        r.outEnd = r.outStart + r.outRoom / 2 * 2;
    }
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
            return writeUtf8ConvUnicode<VUN_UTF16>(r, {U2nToUtf8n, U2nToUtf8nNoCC, 136, 187, kU2ToU8});
        case VUNCCM_U2sw_to_U8:
            return writeUtf8ConvUnicode<VUN_UTF16>(r, {U2nSwToUtf8n, U2nSwToUtf8nNoCC, 138, 191, kU2ToU8});
        case VUNCCM_U4_to_U8:
            return writeUtf8ConvUnicode<uint32_t>(r, {U4nToUtf8n, U4nToUtf8nNoCC, 156, 203, kU4ToU8});
        case VUNCCM_U4sw_to_U8:
            return writeUtf8ConvUnicode<uint32_t>(r, {U4nSwToUtf8n, U4nSwToUtf8nNoCC, 160, 207, kU4ToU8});
        case VUNCCM_U6_to_U8:
            return writeUtf8ConvUnicode<VUN_UTF16>(r, {Utf16nToUtf8n, Utf16nToUtf8nNoCC, 157, 219, kU6ToU8});
        case VUNCCM_U6sw_to_U8:
            return writeUtf8ConvUnicode<VUN_UTF16>(r,
                                                   {Utf16nSwToUtf8n, Utf16nSwToUtf8nNoCC, 161, 223, kU6ToU8});
        case VUNCCM_U8_to_U2:
            return readUtf8<VUN_UTF16>(r, {Utf8nToU2nSubst, Utf8nToU2nNoCCSubst, 137, 195, kU8ToU2});
        case VUNCCM_U8_to_U2sw:
            return readUtf8<VUN_UTF16>(r, {Utf8nToU2nSwSubst, Utf8nToU2nSwNoCCSubst, 231, 199, kU8ToU2});
        case VUNCCM_U8_to_U4:
            return readUtf8<uint32_t>(r, {Utf8nToU4nSubst, Utf8nToU4nNoCCSubst, 158, 211, kU8ToU4});
        case VUNCCM_U8_to_U4sw:
            return readUtf8<uint32_t>(r, {Utf8nToU4nSwSubst, Utf8nToU4nSwNoCCSubst, 241, 215, kU8ToU4});
        case VUNCCM_U8_to_U6:
            return readUtf8<VUN_UTF16>(r, {Utf8nToUtf16nSubst, Utf8nToUtf16nNoCCSubst, 159, 183, kU8ToU6});
        case VUNCCM_U8_to_U6sw:
            return readUtf8<VUN_UTF16>(r,
                                       {Utf8nToUtf16nSwSubst, Utf8nToUtf16nSwNoCCSubst, 242, 227, kU8ToU6});
        case VUNCCM_U2_swap:
            return swapUnits(r, 2);
        case VUNCCM_U4_swap:
            return swapUnits(r, 4);
        default:
            return widenAscii(r);
    }
}
