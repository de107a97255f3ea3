// UTF-16 <-> UTF-8 converters, the error hook and the decoding tables.
#include "runtime/utfconv.h"

#include "runtime/utfconv_core.h"

using namespace vun::utf;

// Default hook: ignores the details and returns the class it was given. A replacement has the same
// signature, and its return value takes the place of that class.
int rscph_rscpe__error(int errClass, VUN_UTF16, int, const VUN_UTF16*, int, int, const VUN_UTF16*,
                       const VUN_UTF16*, const VUN_UTF16*, int, const VUN_UTF16*, int) {
    return errClass;
}

// Constant-initialised and trivially destructible: safe to read while the
// process exits.
constinit std::atomic<duviErrorFn> duviHook_rscpe__error{&rscph_rscpe__error};

// Null brings the default back, so the pointer is never null and can be called without a test. The
// relaxed store publishes only the pointer: data that a new hook relies on must be made visible to
// other threads by other means.
void duviSetHook_rscpe__error(duviErrorFn fn) {
    duviHook_rscpe__error.store(fn ? fn : &rscph_rscpe__error, std::memory_order_relaxed);
}

// clang-format off
const unsigned char bytesFromUTF8[256] = {
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6, 6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,
    6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6, 6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,
    1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1, 1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,
    2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2, 3,3,3,3,3,3,3,3,4,4,4,4,5,5,6,6,
};
// Differs from bytesFromUTF8 only at 0x00 to 0x1F and at 0x7F, the ASCII control characters, which
// hold 7 and not 0. Tab and line feed are among them.
const unsigned char bytesFromUTF8NoCC[256] = {
    7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7, 7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7,
    6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6, 6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,
    6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6, 6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,
    1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1, 1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,
    2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2, 3,3,3,3,3,3,3,3,4,4,4,4,5,5,6,6,
};
// clang-format on
const uint32_t offsetsFromUTF8[6] = {0, 0x3080, 0xE2080, 0x3C82080, 0xFA082080, 0x82082080};
// Smallest value that needs the given number of follow-up bytes; a smaller result means an
// overlong form. C1 81 yields 0x41, which is below 0x80. offsetsFromUTF8 has the same index and
// removes the marker bits left when raw bytes are added up in steps of six bits: C3 A9 gives
// 0x3169, and less 0x3080 that is 0xE9.
const uint32_t minValForLength[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};

namespace {

using Src16 = const VUN_UTF16**;
using Dst8 = unsigned char**;
using Src8 = const unsigned char**;
using Dst16 = VUN_UTF16**;

// Report numbers: half surrogate in middle, at end, lone low, control, full.
constexpr EncSite kEnc86r{kMod86r, 14, 12, 15, 16, 13, 0};
// The current native encoders share kEnc86r under every policy. The Old forms for NoCC, GD and
// Subst have sites of their own, so a full buffer is 33, 2 or 34 there and 13 in the shared site.
constexpr EncSite kEncNoCCOld{kMod86r, 35, 31, 36, 16, 33, 0};
constexpr EncSite kEncGDOld{kMod86r, 0, 1, 0, 0, 2, 0};
constexpr EncSite kEncSubstOld{kMod86r, 0, 0, 0, 0, 34, 0};
// Same numbers as kEnc86r except for the control character, which is 0 here and 16 there.
constexpr EncSite kEnc86w{kMod86w, 14, 12, 15, 0, 13, 0};
// The swapped NoCC and GD sites repeat the numbers of the Old native ones under the other module
// constant.
constexpr EncSite kEncSwNoCC{kMod86w, 35, 31, 36, 16, 33, 0};
constexpr EncSite kEncSwGD{kMod86w, 0, 1, 0, 0, 2, 0};

// Report numbers: full, control near the end, start byte near the end, cut,
// control, start byte, C1 control, follow-up, overlong, surrogate, beyond,
// pair full.
constexpr DecSite kSiteDec86r{kMod86r, 51, 52, 53, 54, 55, 56,
                              57,      58, 59, 60, 61, 62, u"UTF-8 beyond UTF-32"};
// The last two numbers belong to characters outside UCS-2: 32 for a code point beyond UTF-32, and
// 9 for a surrogate pair that does not fit into the space left.
constexpr DecSite kSiteDecSubstOld{kMod86r, 6, 0, 11, 7, 0, 10, 0, 8, 17, 0, 32, 9, u"UTF-8 bejond UTF-32"};
// Every case has a number here except the surrogate, which stays 0. The decoders using this site
// have the refusal of surrogates switched off.
constexpr DecSite kSiteDecNoCCOld{kMod86r, 18, 19, 20, 21, 22, 23,
                                  28,      25, 24, 0,  26, 27, u"UTF-8 bejond UTF-32"};
// Only the two kinds of full buffer are numbered: 29 for a single unit and 30 for a pair.
constexpr DecSite kSiteDecSubstAllOld{kMod86r, 29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30, u"UTF-8 bejond UTF-32"};
// Number for number the same as kSiteDecSubstOld, so a report must be read together with its
// module to tell the two apart.
constexpr DecSite kSiteDecSwSubst{kMod86w, 6, 0, 11, 7, 0, 10, 0, 8, 17, 0, 32, 9, u"UTF-8 bejond UTF-32"};
constexpr DecSite kSiteDecSwNoCC{kMod86w, 18, 19, 20, 21, 22, 23,
                                 28,      25, 24, 0,  26, 27, u"UTF-8 bejond UTF-32"};

// Used only with decodeUtf8Unchecked, which takes this shorter kind of site in place of a DecSite.
constexpr RawDecSite kRawOld{kMod86r, 3, 4, 5};
constexpr RawDecSite kRawSw{kMod86w, 3, 4, 5};

}  // namespace

// Turns a policy known only at run time into the template argument that encodeUtf8 needs, so every
// policy has its own call. The source and destination cursors are passed by address and handed on
// as they are.
int Utf16nToUtf8nBase(Src16 src, const VUN_UTF16* srcEnd, Dst8 dst, unsigned char* dstEnd, int substitute,
                      int policy) {
    switch (policy) {
        case kStrict:
            return encodeUtf8<Form::Utf16, false, kStrict>(src, srcEnd, dst, dstEnd, 0, kEnc86r);
        case kGD:
            return encodeUtf8<Form::Utf16, false, kGD>(src, srcEnd, dst, dstEnd, 0, kEnc86r);
        case kNoCC:
            return encodeUtf8<Form::Utf16, false, kNoCC>(src, srcEnd, dst, dstEnd, 0, kEnc86r);
        // Catches kSubst and also any value that is no known policy. This is the only branch that
        // uses substitute; the others pass 0.
        default:
            return encodeUtf8<Form::Utf16, false, kSubst>(src, srcEnd, dst, dstEnd,
                                                          static_cast<uint32_t>(substitute), kEnc86r);
    }
}

// Equals Utf16nToUtf8nBase with kStrict, but the policy is fixed at compile time and no switch is
// run.
int Utf16nToUtf8n(Src16 src, const VUN_UTF16* srcEnd, Dst8 dst, unsigned char* dstEnd) {
    return encodeUtf8<Form::Utf16, false, kStrict>(src, srcEnd, dst, dstEnd, 0, kEnc86r);
}
int Utf16nToUtf8nNoCC(Src16 src, const VUN_UTF16* srcEnd, Dst8 dst, unsigned char* dstEnd) {
    return encodeUtf8<Form::Utf16, false, kNoCC>(src, srcEnd, dst, dstEnd, 0, kEnc86r);
}
int Utf16nToUtf8nGD(Src16 src, const VUN_UTF16* srcEnd, Dst8 dst, unsigned char* dstEnd) {
    return encodeUtf8<Form::Utf16, false, kGD>(src, srcEnd, dst, dstEnd, 0, kEnc86r);
}
// The substitute arrives as int and is handed on as unsigned, so -1 reaches the encoder as
// 0xFFFFFFFF.
int Utf16nToUtf8nSubst(Src16 src, const VUN_UTF16* srcEnd, Dst8 dst, unsigned char* dstEnd, int substitute) {
    return encodeUtf8<Form::Utf16, false, kSubst>(src, srcEnd, dst, dstEnd, static_cast<uint32_t>(substitute),
                                                  kEnc86r);
}
// Replaces with duviReplacementCharacter and leaves the rest to Utf16nToUtf8nSubst, so both report
// with the same numbers.
int Utf16nToUtf8nSubstAll(Src16 src, const VUN_UTF16* srcEnd, Dst8 dst, unsigned char* dstEnd) {
    return Utf16nToUtf8nSubst(src, srcEnd, dst, dstEnd, duviReplacementCharacter);
}
// Has the same template arguments and the same site as Utf16nToUtf8n, so the two give the same
// results and reports.
int Utf16nToUtf8nOld(Src16 src, const VUN_UTF16* srcEnd, Dst8 dst, unsigned char* dstEnd) {
    return encodeUtf8<Form::Utf16, false, kStrict>(src, srcEnd, dst, dstEnd, 0, kEnc86r);
}
// Converts as Utf16nToUtf8nNoCC does; only the report numbers differ. A half surrogate at the end
// is 31 here and 12 there.
int Utf16nToUtf8nNoCCOld(Src16 src, const VUN_UTF16* srcEnd, Dst8 dst, unsigned char* dstEnd) {
    return encodeUtf8<Form::Utf16, false, kNoCC>(src, srcEnd, dst, dstEnd, 0, kEncNoCCOld);
}
int Utf16nToUtf8nGDOld(Src16 src, const VUN_UTF16* srcEnd, Dst8 dst, unsigned char* dstEnd) {
    return encodeUtf8<Form::Utf16, false, kGD>(src, srcEnd, dst, dstEnd, 0, kEncGDOld);
}
int Utf16nToUtf8nSubstOld(Src16 src, const VUN_UTF16* srcEnd, Dst8 dst, unsigned char* dstEnd,
                          int substitute) {
    return encodeUtf8<Form::Utf16, false, kSubst>(src, srcEnd, dst, dstEnd, static_cast<uint32_t>(substitute),
                                                  kEncSubstOld);
}
// Goes through the Old form, not Utf16nToUtf8nSubst, so that a full buffer keeps its number 34.
int Utf16nToUtf8nSubstAllOld(Src16 src, const VUN_UTF16* srcEnd, Dst8 dst, unsigned char* dstEnd) {
    return Utf16nToUtf8nSubstOld(src, srcEnd, dst, dstEnd, duviReplacementCharacter);
}
// The swapped encoders pass true as the second template argument and otherwise use the same
// policies as the native ones. There is no swapped form with a substitute.
int Utf16nSwToUtf8n(Src16 src, const VUN_UTF16* srcEnd, Dst8 dst, unsigned char* dstEnd) {
    return encodeUtf8<Form::Utf16, true, kStrict>(src, srcEnd, dst, dstEnd, 0, kEnc86w);
}
int Utf16nSwToUtf8nNoCC(Src16 src, const VUN_UTF16* srcEnd, Dst8 dst, unsigned char* dstEnd) {
    return encodeUtf8<Form::Utf16, true, kNoCC>(src, srcEnd, dst, dstEnd, 0, kEncSwNoCC);
}
int Utf16nSwToUtf8nGD(Src16 src, const VUN_UTF16* srcEnd, Dst8 dst, unsigned char* dstEnd) {
    return encodeUtf8<Form::Utf16, true, kGD>(src, srcEnd, dst, dstEnd, 0, kEncSwGD);
}

// Both the policy and the refusal of surrogates are template arguments of decodeUtf8, so four
// policies times two settings are spelled out as eight calls. All share one site, which means that
// a report number does not reveal the policy.
int Utf8nToUtf16nBase(Src8 src, const unsigned char* srcEnd, Dst16 dst, VUN_UTF16* dstEnd,
                      const int* substitute, int* counter, int policy, bool refuseSurrogates) {
    using F = Form;
    if (refuseSurrogates) {
        switch (policy) {
            case kDecUnchecked:
                return decodeUtf8<F::Utf16, false, kDecUnchecked, true>(src, srcEnd, dst, dstEnd, substitute,
                                                                        counter, kSiteDec86r);
            case kDecChecked:
                return decodeUtf8<F::Utf16, false, kDecChecked, true>(src, srcEnd, dst, dstEnd, substitute,
                                                                      counter, kSiteDec86r);
            case kDecNoCC:
                return decodeUtf8<F::Utf16, false, kDecNoCC, true>(src, srcEnd, dst, dstEnd, substitute,
                                                                   counter, kSiteDec86r);
            // As in the encoder, a policy that matches no case falls to the substituting branch,
            // here kDecSubstAll.
            default:
                return decodeUtf8<F::Utf16, false, kDecSubstAll, true>(src, srcEnd, dst, dstEnd, substitute,
                                                                       counter, kSiteDec86r);
        }
    }
    // Repeats the cases above with false as the last template argument. A new policy has to be
    // added to both switches, or one setting would send it to the default.
    switch (policy) {
        case kDecUnchecked:
            return decodeUtf8<F::Utf16, false, kDecUnchecked, false>(src, srcEnd, dst, dstEnd, substitute,
                                                                     counter, kSiteDec86r);
        case kDecChecked:
            return decodeUtf8<F::Utf16, false, kDecChecked, false>(src, srcEnd, dst, dstEnd, substitute,
                                                                   counter, kSiteDec86r);
        case kDecNoCC:
            return decodeUtf8<F::Utf16, false, kDecNoCC, false>(src, srcEnd, dst, dstEnd, substitute, counter,
                                                                kSiteDec86r);
        default:
            return decodeUtf8<F::Utf16, false, kDecSubstAll, false>(src, srcEnd, dst, dstEnd, substitute,
                                                                    counter, kSiteDec86r);
    }
}

// Passes null for the substitute and the counter, so decodeUtf8 must be able to do without both
// under kDecUnchecked.
int Utf8nToUtf16nGD(Src8 src, const unsigned char* srcEnd, Dst16 dst, VUN_UTF16* dstEnd) {
    return decodeUtf8<Form::Utf16, false, kDecUnchecked, false>(src, srcEnd, dst, dstEnd, nullptr, nullptr,
                                                                kSiteDec86r);
}
// The everyday checked decoder: surrogates written as three bytes are not refused.
// Utf8nToUtf16nSubstStrict differs from it in that one argument.
int Utf8nToUtf16nSubst(Src8 src, const unsigned char* srcEnd, Dst16 dst, VUN_UTF16* dstEnd,
                       const int* substitute, int* counter) {
    return decodeUtf8<Form::Utf16, false, kDecChecked, false>(src, srcEnd, dst, dstEnd, substitute, counter,
                                                              kSiteDec86r);
}
int Utf8nToUtf16nNoCCSubst(Src8 src, const unsigned char* srcEnd, Dst16 dst, VUN_UTF16* dstEnd,
                           const int* substitute, int* counter) {
    return decodeUtf8<Form::Utf16, false, kDecNoCC, false>(src, srcEnd, dst, dstEnd, substitute, counter,
                                                           kSiteDec86r);
}
int Utf8nToUtf16nSubstAll(Src8 src, const unsigned char* srcEnd, Dst16 dst, VUN_UTF16* dstEnd,
                          const int* substitute, int* counter) {
    return decodeUtf8<Form::Utf16, false, kDecSubstAll, false>(src, srcEnd, dst, dstEnd, substitute, counter,
                                                               kSiteDec86r);
}
// The only decoder here with a fixed policy that refuses surrogates. ED A0 80, which spells
// U+D800, is such a sequence, and number 60 in the shared site stands for it.
int Utf8nToUtf16nSubstStrict(Src8 src, const unsigned char* srcEnd, Dst16 dst, VUN_UTF16* dstEnd,
                             const int* substitute, int* counter) {
    return decodeUtf8<Form::Utf16, false, kDecChecked, true>(src, srcEnd, dst, dstEnd, substitute, counter,
                                                             kSiteDec86r);
}
// The same conversion as Utf8nToUtf16nSubst with other report numbers: a full buffer is 6 here and
// 51 there. A change to the template affects both.
int Utf8nToUtf16nSubstOld(Src8 src, const unsigned char* srcEnd, Dst16 dst, VUN_UTF16* dstEnd,
                          const int* substitute, int* counter) {
    return decodeUtf8<Form::Utf16, false, kDecChecked, false>(src, srcEnd, dst, dstEnd, substitute, counter,
                                                              kSiteDecSubstOld);
}
// Converts as Utf8nToUtf16nNoCCSubst does, but reports a full buffer as 18.
int Utf8nToUtf16nNoCCSubstOld(Src8 src, const unsigned char* srcEnd, Dst16 dst, VUN_UTF16* dstEnd,
                              const int* substitute, int* counter) {
    return decodeUtf8<Form::Utf16, false, kDecNoCC, false>(src, srcEnd, dst, dstEnd, substitute, counter,
                                                           kSiteDecNoCCOld);
}
// Passes the same policy as Utf8nToUtf16nSubstAll, with a site in which only lack of room has a
// number.
int Utf8nToUtf16nSubstAllOld(Src8 src, const unsigned char* srcEnd, Dst16 dst, VUN_UTF16* dstEnd,
                             const int* substitute, int* counter) {
    return decodeUtf8<Form::Utf16, false, kDecSubstAll, false>(src, srcEnd, dst, dstEnd, substitute, counter,
                                                               kSiteDecSubstAllOld);
}
// The swapped decoders take the substitute and counter just as the native ones do, and have no
// form that refuses surrogates.
int Utf8nToUtf16nSwSubst(Src8 src, const unsigned char* srcEnd, Dst16 dst, VUN_UTF16* dstEnd,
                         const int* substitute, int* counter) {
    return decodeUtf8<Form::Utf16, true, kDecChecked, false>(src, srcEnd, dst, dstEnd, substitute, counter,
                                                             kSiteDecSwSubst);
}
int Utf8nToUtf16nSwNoCCSubst(Src8 src, const unsigned char* srcEnd, Dst16 dst, VUN_UTF16* dstEnd,
                             const int* substitute, int* counter) {
    return decodeUtf8<Form::Utf16, true, kDecNoCC, false>(src, srcEnd, dst, dstEnd, substitute, counter,
                                                          kSiteDecSwNoCC);
}
// Not a renamed Utf8nToUtf16nGD: that one runs decodeUtf8 with kDecUnchecked, this one the
// separate decodeUtf8Unchecked. A change in one template does not reach the other.
int Utf8nToUtf16nGDOld(Src8 src, const unsigned char* srcEnd, Dst16 dst, VUN_UTF16* dstEnd) {
    return decodeUtf8Unchecked<Form::Utf16, false>(src, srcEnd, dst, dstEnd, kRawOld);
}
// The swapped GD decoder follows the Old native one and uses decodeUtf8Unchecked, so its numbers
// are 3, 4 and 5 and not those from 51 up.
int Utf8nToUtf16nSwGD(Src8 src, const unsigned char* srcEnd, Dst16 dst, VUN_UTF16* dstEnd) {
    return decodeUtf8Unchecked<Form::Utf16, true>(src, srcEnd, dst, dstEnd, kRawSw);
}
