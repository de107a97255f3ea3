// UCS-2 and UCS-4 converters, and the UTF-16 copies.
#include "runtime/utfconv.h"
#include "runtime/utfconv_core.h"

using namespace vun::utf;

namespace {

using UcsconvU8 = unsigned char;
using U16 = VUN_UTF16;

// Report numbers: half in middle, half at end, lone low, control, full, range.
constexpr EncSite kEnc82r{kMod82r, 0, 0, 0, 0, 13, 0};
// The swapped sites repeat the numbers of the native ones and differ only in the module constant,
// so the module tells the two directions of byte order apart in a report.
constexpr EncSite kEnc82w{kMod82w, 0, 0, 0, 0, 13, 0};
// A full buffer is number 33 here and 13 in the plain sites, and only the NoCC sites number the
// control character, with 16.
constexpr EncSite kEnc82rNoCC{kMod82r, 0, 0, 0, 16, 33, 0};
constexpr EncSite kEnc82wNoCC{kMod82w, 0, 0, 0, 16, 33, 0};
// The last number, 14 for a value out of range, is set only for 32-bit input. A 16-bit unit cannot
// exceed 0xFFFF.
constexpr EncSite kEnc84r{kMod84r, 0, 0, 0, 0, 13, 14};
constexpr EncSite kEnc84w{kMod84w, 0, 0, 0, 0, 13, 14};
constexpr EncSite kEnc84rNoCC{kMod84r, 0, 0, 0, 16, 33, 14};
constexpr EncSite kEnc84wNoCC{kMod84w, 0, 0, 0, 16, 33, 14};
// The GD encoders number just the full buffer, as 2.
constexpr EncSite kEnc84rGD{kMod84r, 0, 0, 0, 0, 2, 0};
constexpr EncSite kEnc84wGD{kMod84w, 0, 0, 0, 0, 2, 0};

// Report numbers: full, control near the end, start byte near the end, cut,
// control, start byte, C1 control, follow-up, overlong, surrogate, beyond,
// pair full.
constexpr DecSite kDec82r{kMod82r, 6, 0, 11, 7, 0, 10, 0, 8, 17, 0, 12, 0, u"UTF-8 bejond UCS-2"};
// A code point above 0xFFFF does not fit one UCS-2 unit, so these sites carry a number and a text
// for that case, 12 here and 26 in the NoCC pair.
constexpr DecSite kDec82w{kMod82w, 6, 0, 11, 7, 0, 10, 0, 8, 17, 0, 12, 0, u"UTF-8 bejond UCS-2"};
constexpr DecSite kDec82rNoCC{kMod82r, 18, 19, 20, 21, 22, 23, 28, 25, 24, 0, 26, 0, u"UTF-8 bejond UCS-2"};
constexpr DecSite kDec82wNoCC{kMod82w, 18, 19, 20, 21, 22, 23, 28, 25, 24, 0, 26, 0, u"UTF-8 bejond UCS-2"};
// A 32-bit unit holds supplementary code points, so the number for "beyond" is 0 and the text is
// null. The other numbers match those of the UCS-2 sites.
constexpr DecSite kDec84r{kMod84r, 6, 0, 11, 7, 0, 10, 0, 8, 17, 0, 0, 0, nullptr};
constexpr DecSite kDec84w{kMod84w, 6, 0, 11, 7, 0, 10, 0, 8, 17, 0, 0, 0, nullptr};
constexpr DecSite kDec84rNoCC{kMod84r, 18, 19, 20, 21, 22, 23, 28, 25, 24, 0, 0, 0, nullptr};
constexpr DecSite kDec84wNoCC{kMod84w, 18, 19, 20, 21, 22, 23, 28, 25, 24, 0, 0, 0, nullptr};

constexpr RawDecSite kRaw82r{kMod82r, 3, 4, 0};
constexpr RawDecSite kRaw82w{kMod82w, 3, 4, 0};
constexpr RawDecSite kRaw84r{kMod84r, 3, 4, 0};
constexpr RawDecSite kRaw84w{kMod84w, 3, 4, 0};

// Unsigned subtraction makes one comparison cover both bounds: 0xDBFF gives 0x3FF and passes,
// 0xDC00 gives 0x400 and fails, and 0x0041 wraps to a huge value and fails.
bool isHigh(uint32_t u) { return u - 0xD800 < 0x400; }
bool isLow(uint32_t u) { return u - 0xDC00 < 0x400; }

}  // namespace

// Works on local cursors and writes both back on every exit, so after a full buffer the caller can
// go on from the value that did not fit. Values above 0x10FFFF become U+FFFD without a report.
// Values from 0xD800 to 0xDFFF are stored as single units, also without one.
int U4nToUtf16n(const uint32_t** srcp, const uint32_t* srcEnd, U16** dstp, U16* dstEnd) {
    const uint32_t* s = *srcp;
    U16* d = *dstp;
    int rc = 0;
    for (; s < srcEnd; ++s) {
        if (d >= dstEnd) {
            rc = report(kFull, kMod46r, 1, __LINE__, u"dest buffer overflow");
            break;
        }
        uint32_t v = *s;
        if (v <= 0xFFFF) {
            *d++ = static_cast<U16>(v);
        } else if (v > 0x10FFFF) {
            *d++ = 0xFFFD;
        } else {
            // The loop's own test promised room for one unit only. Checking for two before storing
            // keeps half a pair out of the output: with one unit left, 0x1F600 stays unread in the
            // source.
            if (dstEnd - d < 2) {
                rc = report(kFull, kMod46r, 2, __LINE__, u"dest buffer overflow");
                break;
            }
            d = storePair<false>(d, v);
        }
    }
    *srcp = s;
    *dstp = d;
    return rc;
}

// Joins surrogate pairs into one value. A lone half with another unit after it is copied as it is
// and not reported, while a high half as the last unit stops the conversion with kCut and stays
// unread, so it can be presented again together with the next block.
int Utf16nToU4n(const U16** srcp, const U16* srcEnd, uint32_t** dstp, uint32_t* dstEnd) {
    const U16* s = *srcp;
    uint32_t* d = *dstp;
    int rc = 0;
    while (s < srcEnd) {
        uint32_t v = *s;
        int units = 1;
        if (isHigh(v)) {
            // Must come before the look at s[1], which would otherwise read past srcEnd.
            if (s + 1 == srcEnd) {
                rc = report(kCut, kMod46r, 3, __LINE__, u"half surrogate at end");
                break;
            }
            if (isLow(s[1])) {
                // For D83D DE00 this is (0x3D << 10) + 0x200 + 0x10000 = 0x1F600.
                v = ((v - 0xD800) << 10) + (s[1] - 0xDC00u) + 0x10000;
                units = 2;
            }
        }
        // The source has not moved yet, so a stop for lack of room leaves a whole pair unread and
        // not just its second half.
        if (d >= dstEnd) {
            rc = report(kFull, kMod46r, 4, __LINE__, u"dest buffer overflow");
            break;
        }
        *d++ = v;
        s += units;
    }
    *srcp = s;
    *dstp = d;
    return rc;
}

// Copies well-formed text and puts '#' in place of each lone surrogate, reporting it and carrying
// on. rc keeps the result of the last report, so an early invalid unit can still decide the return
// value although all input was converted, and a later stop replaces it.
int Utf16nToUtf16n(const U16** srcp, const U16* srcEnd, U16** dstp, U16* dstEnd) {
    const U16* s = *srcp;
    U16* d = *dstp;
    int rc = 0;
    while (s < srcEnd) {
        const U16 u = *s;
        // Once this has passed, a high half is known to have a unit after it, which is what makes
        // the reads of s[1] below valid.
        if (isHigh(u) && s + 1 == srcEnd) {
            rc = report(kCut, kMod66r, 6, __LINE__, u"Half surrogate at end");
            break;
        }
        if (isHigh(u) && isLow(s[1])) {
            // Both halves are stored or neither, so the output never ends inside a pair that the
            // input had complete.
            if (dstEnd - d < 2) {
                rc = report(kFull, kMod66r, 8, __LINE__, u"dest buffer overflow");
                break;
            }
            d[0] = u;
            d[1] = s[1];
            d += 2;
            s += 2;
            continue;
        }
        // Room first: a stop here revisits the unit, so it is reported once.
        if (d >= dstEnd) {
            rc = report(kFull, kMod66r, 8, __LINE__, u"dest buffer overflow");
            break;
        }
        // The unit after this one is known not to be a low half. Only the high half is consumed,
        // and the follower is examined afresh: D83D 0041 becomes "#A".
        if (isHigh(u)) {
            rc = report(kInvalid, kMod66r, 5, __LINE__, u"Half surrogate in middle");
            *d++ = u'#';
        } else if (isLow(u)) {
            rc = report(kInvalid, kMod66r, 7, __LINE__, u"Half low surrogate in middle");
            *d++ = u'#';
        } else {
            *d++ = u;
        }
        ++s;
    }
    *srcp = s;
    *dstp = d;
    return rc;
}

// The encoders from here on only fix the template arguments: unit form, swapped or not, and
// policy. The 0 fills the substitute argument, which is given a real value only with the kSubst
// policy in utfconv.cpp.
int U2nToUtf8n(const U16** s, const U16* se, UcsconvU8** d, UcsconvU8* de) {
    return encodeUtf8<Form::Ucs2, false, kStrict>(s, se, d, de, 0, kEnc82r);
}
int U2nSwToUtf8n(const U16** s, const U16* se, UcsconvU8** d, UcsconvU8* de) {
    return encodeUtf8<Form::Ucs2, true, kStrict>(s, se, d, de, 0, kEnc82w);
}
int U2nToUtf8nNoCC(const U16** s, const U16* se, UcsconvU8** d, UcsconvU8* de) {
    return encodeUtf8<Form::Ucs2, false, kNoCC>(s, se, d, de, 0, kEnc82rNoCC);
}
int U2nSwToUtf8nNoCC(const U16** s, const U16* se, UcsconvU8** d, UcsconvU8* de) {
    return encodeUtf8<Form::Ucs2, true, kNoCC>(s, se, d, de, 0, kEnc82wNoCC);
}
// The GD decoders for UCS forms use decodeUtf8Unchecked, a template apart from decodeUtf8, and
// take neither a substitute nor a counter. A change to decodeUtf8 does not reach them.
int Utf8nToU2nGD(const UcsconvU8** s, const UcsconvU8* se, U16** d, U16* de) {
    return decodeUtf8Unchecked<Form::Ucs2, false>(s, se, d, de, kRaw82r);
}
int Utf8nToU2nSwGD(const UcsconvU8** s, const UcsconvU8* se, U16** d, U16* de) {
    return decodeUtf8Unchecked<Form::Ucs2, true>(s, se, d, de, kRaw82w);
}
// sub and counter go straight through to the template. The last template argument is the surrogate
// refusal that Utf8nToUtf16nBase offers as a choice, and it is off in all UCS decoders.
int Utf8nToU2nSubst(const UcsconvU8** s, const UcsconvU8* se, U16** d, U16* de, const int* sub,
                    int* counter) {
    return decodeUtf8<Form::Ucs2, false, kDecChecked, false>(s, se, d, de, sub, counter, kDec82r);
}
int Utf8nToU2nSwSubst(const UcsconvU8** s, const UcsconvU8* se, U16** d, U16* de, const int* sub,
                      int* counter) {
    return decodeUtf8<Form::Ucs2, true, kDecChecked, false>(s, se, d, de, sub, counter, kDec82w);
}
// Policy and site change together: kDecNoCC goes with the NoCC numbers, so a full buffer is
// reported as 18 and not as 6.
int Utf8nToU2nNoCCSubst(const UcsconvU8** s, const UcsconvU8* se, U16** d, U16* de, const int* sub,
                        int* counter) {
    return decodeUtf8<Form::Ucs2, false, kDecNoCC, false>(s, se, d, de, sub, counter, kDec82rNoCC);
}
int Utf8nToU2nSwNoCCSubst(const UcsconvU8** s, const UcsconvU8* se, U16** d, U16* de, const int* sub,
                          int* counter) {
    return decodeUtf8<Form::Ucs2, true, kDecNoCC, false>(s, se, d, de, sub, counter, kDec82wNoCC);
}

// The source cursor counts 32-bit units here, so se - *s is a number of code points and not of
// bytes.
int U4nToUtf8n(const uint32_t** s, const uint32_t* se, UcsconvU8** d, UcsconvU8* de) {
    return encodeUtf8<Form::Ucs4, false, kStrict>(s, se, d, de, 0, kEnc84r);
}
int U4nSwToUtf8n(const uint32_t** s, const uint32_t* se, UcsconvU8** d, UcsconvU8* de) {
    return encodeUtf8<Form::Ucs4, true, kStrict>(s, se, d, de, 0, kEnc84w);
}
int U4nToUtf8nNoCC(const uint32_t** s, const uint32_t* se, UcsconvU8** d, UcsconvU8* de) {
    return encodeUtf8<Form::Ucs4, false, kNoCC>(s, se, d, de, 0, kEnc84rNoCC);
}
// Refuses values above 0x7FFFFFFF like its native twin instead of hiding them.
int U4nSwToUtf8nNoCC(const uint32_t** s, const uint32_t* se, UcsconvU8** d, UcsconvU8* de) {
    return encodeUtf8<Form::Ucs4, true, kNoCC>(s, se, d, de, 0, kEnc84wNoCC);
}
// In this direction GD is a policy of the shared encodeUtf8 and not a template of its own, unlike
// in the decoders.
int U4nToUtf8nGD(const uint32_t** s, const uint32_t* se, UcsconvU8** d, UcsconvU8* de) {
    return encodeUtf8<Form::Ucs4, false, kGD>(s, se, d, de, 0, kEnc84rGD);
}
int U4nSwToUtf8nGD(const uint32_t** s, const uint32_t* se, UcsconvU8** d, UcsconvU8* de) {
    return encodeUtf8<Form::Ucs4, true, kGD>(s, se, d, de, 0, kEnc84wGD);
}
int Utf8nToU4nGD(const UcsconvU8** s, const UcsconvU8* se, uint32_t** d, uint32_t* de) {
    return decodeUtf8Unchecked<Form::Ucs4, false>(s, se, d, de, kRaw84r);
}
int Utf8nToU4nSwGD(const UcsconvU8** s, const UcsconvU8* se, uint32_t** d, uint32_t* de) {
    return decodeUtf8Unchecked<Form::Ucs4, true>(s, se, d, de, kRaw84w);
}
// Same policy as Utf8nToU2nSubst. The form decides what happens above 0xFFFF, and the site
// therefore has no number for that case.
int Utf8nToU4nSubst(const UcsconvU8** s, const UcsconvU8* se, uint32_t** d, uint32_t* de, const int* sub,
                    int* counter) {
    return decodeUtf8<Form::Ucs4, false, kDecChecked, false>(s, se, d, de, sub, counter, kDec84r);
}
int Utf8nToU4nSwSubst(const UcsconvU8** s, const UcsconvU8* se, uint32_t** d, uint32_t* de, const int* sub,
                      int* counter) {
    return decodeUtf8<Form::Ucs4, true, kDecChecked, false>(s, se, d, de, sub, counter, kDec84w);
}
int Utf8nToU4nNoCCSubst(const UcsconvU8** s, const UcsconvU8* se, uint32_t** d, uint32_t* de, const int* sub,
                        int* counter) {
    return decodeUtf8<Form::Ucs4, false, kDecNoCC, false>(s, se, d, de, sub, counter, kDec84rNoCC);
}
int Utf8nToU4nSwNoCCSubst(const UcsconvU8** s, const UcsconvU8* se, uint32_t** d, uint32_t* de,
                          const int* sub, int* counter) {
    return decodeUtf8<Form::Ucs4, true, kDecNoCC, false>(s, se, d, de, sub, counter, kDec84wNoCC);
}
