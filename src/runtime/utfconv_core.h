// The one encoder and the two decoders behind every UTF-8 converter. Members
// differ only in the element form, byte order, policy and the module and report
// numbers they pass to the error hook. Private to the converter sources.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "runtime/utfconv.h"

namespace vun::utf {

inline constexpr int kFull = 32;
inline constexpr int kCut = 512;
inline constexpr int kInvalid = 2048;

// Ucs2 takes each unit as a character of its own, so surrogates are neither paired nor refused by
// the encoder. Only Utf16 builds and splits pairs, and only Ucs4 uses 32-bit elements.
enum class Form { Utf16, Ucs2, Ucs4 };

// Policies of the encoder.
inline constexpr int kStrict = 0;
inline constexpr int kGD = 1;
inline constexpr int kNoCC = 2;
inline constexpr int kSubst = 3;

// Policies of the checked decoder.
inline constexpr int kDecUnchecked = 0;
inline constexpr int kDecChecked = 1;
inline constexpr int kDecNoCC = 2;
// With this policy a sequence cut off by the end of the input is substituted as well, so
// decodeUtf8 can stop early only for lack of room. A caller that feeds input in pieces would get a
// substitute for a character split between two of them.
inline constexpr int kDecSubstAll = 3;

// Module identification texts: a four-unit marker, then the module path.
inline constexpr VUN_UTF16 kMod86r[] = u"@(#)krn/duvi/rscpu86r";
inline constexpr VUN_UTF16 kMod86w[] = u"@(#)krn/duvi/rscpu86w";
inline constexpr VUN_UTF16 kMod46r[] = u"@(#)krn/duvi/rscpu46r";
inline constexpr VUN_UTF16 kMod66r[] = u"@(#)krn/duvi/rscpu66r";
inline constexpr VUN_UTF16 kMod82r[] = u"@(#)krn/duvi/rscpu82r";
inline constexpr VUN_UTF16 kMod82w[] = u"@(#)krn/duvi/rscpu82w";
inline constexpr VUN_UTF16 kMod84r[] = u"@(#)krn/duvi/rscpu84r";
inline constexpr VUN_UTF16 kMod84w[] = u"@(#)krn/duvi/rscpu84w";

// Returns whatever the hook answers, and the callers store that as their return code and leave
// their loop regardless. A hook that maps a class to 0 therefore makes a stopped conversion look
// complete, unless the caller compares the source cursor with its end. The line passed is the
// __LINE__ of the call in this header and shifts when lines are added above it; the report number
// does not.
inline int report(int cls, const VUN_UTF16* ident, int number, int line, const VUN_UTF16* text) {
    duviErrorFn fn = duviHook_rscpe__error.load(std::memory_order_relaxed);
    // Skipping four units drops the marker, so every module text passed in must begin with one.
    return fn(cls, u'O', -1, ident + 4, number, line, text, nullptr, nullptr, 0, nullptr, 0);
}

template <class E>
inline E swapped(E v) {
    if constexpr (sizeof(E) == 2)
        return static_cast<E>(__builtin_bswap16(static_cast<uint16_t>(v)));
    else
        return static_cast<E>(__builtin_bswap32(static_cast<uint32_t>(v)));
}

// All range tests work on the uint32_t returned here, after the bytes are in native order. Tests
// of the form v - low < count depend on that unsigned type: a value below low wraps to a huge
// number and fails the single comparison.
template <bool Swap, class E>
inline uint32_t loadElem(const E* p) {
    E v = *p;
    if constexpr (Swap) v = swapped(v);
    return static_cast<uint32_t>(v);
}

// The value is cut to the element's width before the swap, so a 16-bit element keeps only the low
// 16 bits. Callers have to sort out larger values first.
template <bool Swap, class E>
inline void storeElem(E* p, uint32_t v) {
    E e = static_cast<E>(v);
    if constexpr (Swap) e = swapped(e);
    *p = e;
}

// Writes a value from U+10000 to U+10FFFF as a surrogate pair.
template <bool Swap>
inline VUN_UTF16* storePair(VUN_UTF16* d, uint32_t v) {
    // Removing 0x10000 leaves 20 bits, ten for each half. U+1F600 becomes 0xF600, whose upper part
    // 0x3D gives D83D and whose lower part 0x200 gives DE00. The caller must have made sure of two
    // free elements.
    v -= 0x10000;
    storeElem<Swap>(d, 0xD800 + (v >> 10));
    storeElem<Swap>(d + 1, 0xDC00 + (v & 0x3FF));
    return d + 2;
}

// Covers 0x00 to 0x1F and 0x7F to 0x9F. Tab, carriage return and line feed are control codes here
// too, so text with line breaks is refused under kNoCC.
inline bool isControl(uint32_t v) { return v < 0x20 || v - 0x7F < 0x21; }

// Surrogate values count as ordinary three-byte values. The result is right only up to 0x7FFFFFFF,
// the most that six bytes can carry, so encodeUtf8 removes larger values before it asks.
inline int utf8Length(uint32_t v) {
    if (v < 0x80) return 1;
    if (v < 0x800) return 2;
    if (v < 0x10000) return 3;
    if (v < 0x200000) return 4;
    if (v < 0x4000000) return 5;
    return 6;
}

inline void writeUtf8(unsigned char* d, uint32_t v, int n) {
    static constexpr unsigned char kFirstByteMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    // Fills from the last byte backwards, six bits at a time, and what is left of v goes into the
    // lead byte. For 0x20AC with n = 3 this writes AC, then 82, and the remaining 2 with mark E0
    // gives E2. With n = 1 the loop does not run and the mark is 0, so ASCII is stored as it is.
    for (int i = n - 1; i > 0; --i) {
        d[i] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        v >>= 6;
    }
    d[0] = static_cast<unsigned char>(v | kFirstByteMark[n]);
}

// Report numbers of an encoder member; 0 where the member cannot report.
struct EncSite {
    const VUN_UTF16* module;
    int halfMiddle, halfEnd, lowMiddle, control, full, range;
};

// Encodes UTF-16, UCS-2 or UCS-4 elements into UTF-8. Under kGD an UCS-4
// value above 0x7FFFFFFF becomes U+FFFD; under kStrict and kNoCC it is refused.
template <Form F, bool Swap, int Policy, class E>
int encodeUtf8(const E** srcp, const E* srcEnd, unsigned char** dstp, unsigned char* dstEnd, uint32_t subst,
               const EncSite& site) {
    const E* s = *srcp;
    unsigned char* d = *dstp;
    int rc = 0;
    while (s < srcEnd) {
        // kNoCC is left out because this path has no control code test, and Ucs4 because the tests
        // below assume 16-bit units. The loop needs three free bytes so that no branch has to
        // check for room; with less room the general code below takes over and measures each
        // character exactly.
        if constexpr (F != Form::Ucs4 && Policy != kNoCC) {
            // Characters of up to three bytes without the general checks,
            // ASCII four units at a time.
            while (s < srcEnd && dstEnd - d >= 3) {
                const uint32_t v = loadElem<Swap>(s);
                if (v < 0x80) {
                    if constexpr (!Swap) {
                        uint64_t w;
                        // The mask is zero only if all four units are below 0x80. The loop
                        // guarantees just three free bytes, hence the separate test for four.
                        // Taking unit k from bits 16k upwards relies on a little-endian load, and
                        // memcpy avoids any alignment demand on s.
                        if (srcEnd - s >= 4 && dstEnd - d >= 4 &&
                            (std::memcpy(&w, s, 8), (w & 0xFF80FF80FF80FF80ULL) == 0)) {
                            d[0] = static_cast<unsigned char>(w);
                            d[1] = static_cast<unsigned char>(w >> 16);
                            d[2] = static_cast<unsigned char>(w >> 32);
                            d[3] = static_cast<unsigned char>(w >> 48);
                            s += 4;
                            d += 4;
                            continue;
                        }
                    }
                    *d++ = static_cast<unsigned char>(v);
                } else if (v < 0x800) {
                    d[0] = static_cast<unsigned char>(0xC0 | (v >> 6));
                    d[1] = static_cast<unsigned char>(0x80 | (v & 0x3F));
                    d += 2;
                } else if (F == Form::Ucs2 || v - 0xD800 >= 0x800) {
                    d[0] = static_cast<unsigned char>(0xE0 | (v >> 12));
                    d[1] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
                    d[2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
                    d += 3;
                } else {
                    // A surrogate needs its neighbour or the policy to decide, so it goes to the
                    // general code, which handles one character and then returns to this loop.
                    break;
                }
                ++s;
            }
            if (s == srcEnd) break;
        }
        uint32_t v = loadElem<Swap>(s);
        int units = 1;
        if constexpr (F == Form::Utf16) {
            if (v - 0xD800 < 0x400) {
                if (s + 1 < srcEnd) {
                    uint32_t lo = loadElem<Swap>(s + 1);
                    if (lo - 0xDC00 < 0x400) {
                        // Joins ten bits from each half: D83D DE00 gives 0xF400 + 0x200 + 0x10000
                        // = 0x1F600. Setting units to 2 makes the cursor pass both halves, but
                        // only after the room check has succeeded.
                        v = ((v - 0xD800) << 10) + (lo - 0xDC00) + 0x10000;
                        units = 2;
                    } else if constexpr (Policy == kStrict || Policy == kNoCC) {
                        rc = report(kInvalid, site.module, site.halfMiddle, __LINE__,
                                    u"Half surrogate in middle");
                        break;
                    } else if constexpr (Policy == kSubst) {
                        // units stays 1, so the unit after the lone half is examined afresh: D800
                        // 0041 yields the substitute and then 'A'. Under kGD neither branch
                        // applies and the half is written as a three-byte value.
                        v = subst;
                    }
                } else if constexpr (Policy == kSubst) {
                    // kSubst does not wait for more input here. A pair split between two calls
                    // ends up as two substitutes, one for each half.
                    v = subst;
                } else {
                    // Applies to kGD as well, although that policy lets a half surrogate pass
                    // elsewhere. The cursor stays on the half so that the next call can see the
                    // whole pair.
                    rc = report(kCut, site.module, site.halfEnd, __LINE__, u"Half surrogate at end");
                    break;
                }
            } else if (v - 0xDC00 < 0x400) {
                if constexpr (Policy == kStrict || Policy == kNoCC) {
                    rc = report(kInvalid, site.module, site.lowMiddle, __LINE__,
                                u"Half low surrogate in middle");
                    break;
                } else if constexpr (Policy == kSubst) {
                    v = subst;
                }
            }
            if constexpr (Policy == kSubst) {
                if (v > 0x7FFFFFFF) v = 0xFFFD;
            }
        }
        if constexpr (Policy == kNoCC) {
            if (isControl(v)) {
                rc = report(kInvalid, site.module, site.control, __LINE__, u"control code not allowed");
                break;
            }
        }
        if constexpr (F == Form::Ucs4) {
            if (v > 0x7FFFFFFF) {
                if constexpr (Policy == kGD) {
                    v = 0xFFFD;
                } else {
                    rc = report(kInvalid, site.module, site.range, __LINE__, u"UCS-4 has only 31 bits.");
                    break;
                }
            }
        }
        int n = utf8Length(v);
        // Room for the whole character is checked before the first byte is written and before s
        // moves, which keeps partial characters out of the destination.
        if (dstEnd - d < n) {
            rc = report(kFull, site.module, site.full, __LINE__, u"dest buffer overflow");
            break;
        }
        writeUtf8(d, v, n);
        d += n;
        s += units;
    }
    *srcp = s;
    *dstp = d;
    return rc;
}

// Report numbers of a checked decoder member; 0 where it cannot report.
struct DecSite {
    const VUN_UTF16* module;
    int full, controlNearEnd, startNearEnd, cut, control, start, c1Control, followUp, overlong, surrogate,
        beyond, pairFull;
    const VUN_UTF16* beyondText;
};

template <Form F>
using OutElem = std::conditional_t<F == Form::Ucs4, uint32_t, VUN_UTF16>;

// Decodes UTF-8 into UTF-16, UCS-2 or UCS-4 elements under a policy.
template <Form F, bool Swap, int Policy, bool RefuseSurrogates>
int decodeUtf8(const unsigned char** srcp, const unsigned char* srcEnd, OutElem<F>** dstp, OutElem<F>* dstEnd,
               const int* substitute, int* counter, const DecSite& site) {
    using E = OutElem<F>;
    const unsigned char* table = Policy == kDecNoCC ? bytesFromUTF8NoCC : bytesFromUTF8;
    // Decides between substituting and reporting for every kind of invalid input below.
    // kDecSubstAll substitutes even without a pointer, using U+FFFD.
    const bool substOn = substitute != nullptr || Policy == kDecSubstAll;
    const uint32_t sub = substitute ? static_cast<uint32_t>(*substitute) : 0xFFFDu;
    const unsigned char* s = *srcp;
    E* d = *dstp;
    int rc = 0;

    auto putSubst = [&] {
        // Writes exactly one element without a room check; the test of d at the head of each
        // round, or after the fast loop, covers it. For 16-bit output a substitute above 0xFFFF
        // loses its upper bits. The counter grows by substitutes written, not by bytes skipped.
        storeElem<Swap>(d++, sub);
        if (counter) ++*counter;
    };

    while (s < srcEnd) {
        // Room is tested before the input is looked at, so a full destination is reported even if
        // the next bytes are invalid or cut short.
        if (d >= dstEnd) {
            rc = report(kFull, site.module, site.full, __LINE__, u"dest buffer overflow");
            break;
        }
        if constexpr (Policy != kDecNoCC) {
            // Well-formed sequences of up to three bytes without the general
            // checks, ASCII eight bytes at a time.
            while (srcEnd - s > 2 && d < dstEnd) {
                const unsigned l = *s;
                if (l < 0x80) {
                    uint64_t w;
                    if (srcEnd - s >= 8 && dstEnd - d >= 8 &&
                        (std::memcpy(&w, s, 8), (w & 0x8080808080808080ULL) == 0)) {
                        for (int i = 0; i < 8; ++i) storeElem<Swap>(d + i, s[i]);
                        s += 8;
                        d += 8;
                        continue;
                    }
                    storeElem<Swap>(d++, l);
                    ++s;
                } else if (l - 0xC2u < 0x1E && (s[1] & 0xC0) == 0x80) {
                    storeElem<Swap>(d++, ((l & 0x1Fu) << 6) | (s[1] & 0x3Fu));
                    s += 2;
                } else if (l - 0xE0u < 0x10 && (s[1] & s[2] & 0xC0) == 0x80 && ((s[1] | s[2]) & 0x40) == 0) {
                    uint32_t v = ((l & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
                    // Overlong forms and refused surrogates are left to the general code, which
                    // knows the policy and the report number. Under kDecUnchecked it accepts the
                    // overlong form.
                    if (v < 0x800 || (RefuseSurrogates && v - 0xD800 < 0x800)) break;
                    storeElem<Swap>(d++, v);
                    s += 3;
                } else {
                    break;
                }
            }
            if (s == srcEnd) break;
            // Going back to the loop head lets the one report there handle the full destination.
            if (d >= dstEnd) continue;
        }
        const unsigned lead = *s;
        const unsigned t = table[lead];
        // Compares the bytes after the lead with the number it needs. The markers 6 and 7 are
        // larger than any real count, so illegal start bytes and control bytes near the end also
        // arrive here and must be sorted out before the input is called cut.
        if (static_cast<size_t>(srcEnd - s - 1) < t) {
            if (t == 7) {
                if (substOn) {
                    putSubst();
                    ++s;
                    continue;
                }
                rc = report(kInvalid, site.module, site.controlNearEnd, __LINE__,
                            u"control codes not allowed here");
                break;
            }
            if (t == 6 && Policy != kDecUnchecked) {
                if (substOn) {
                    putSubst();
                    ++s;
                    continue;
                }
                rc = report(kInvalid, site.module, site.startNearEnd, __LINE__, u"illegal start byte");
                break;
            }
            if constexpr (Policy == kDecSubstAll) {
                // One substitute for the cut sequence: the lead byte and the
                // follow-up bytes that made it to the end.
                putSubst();
                ++s;
                while (s < srcEnd && (*s & 0xC0) == 0x80) ++s;
                continue;
            }
            rc = report(kCut, site.module, site.cut, __LINE__, u"source exhausted within a char");
            break;
        }
        if (t == 0) {
            storeElem<Swap>(d++, lead);
            ++s;
            continue;
        }
        if (t >= 6) {
            if (substOn) {
                putSubst();
                ++s;
                continue;
            }
            if (t == 7)
                rc = report(kInvalid, site.module, site.control, __LINE__, u"control codes not allowed here");
            else
                rc = report(kInvalid, site.module, site.start, __LINE__, u"illegal start byte");
            break;
        }
        uint32_t v = lead;
        unsigned all = 0xFF, any = 0;
        for (unsigned i = 1; i <= t; ++i) {
            // The marker bits are added along with the data and removed in one subtraction. E2 82
            // AC sums to 0xE412C, and taking off 0xE2080 leaves 0x20AC. In six-byte forms the sum
            // exceeds 32 bits, but unsigned wrap-around cancels out in the subtraction.
            v = (v << 6) + s[i];
            all &= s[i];
            any |= s[i];
        }
        v -= offsetsFromUTF8[t];
        const unsigned len = t + 1;
        if constexpr (Policy == kDecNoCC) {
            if (t == 1 && lead == 0xC2 && s[1] - 0x81u < 0x1F) {
                if (substOn) {
                    putSubst();
                    s += 2;
                    continue;
                }
                rc = report(kInvalid, site.module, site.c1Control, __LINE__,
                            u"control codes not allowed here");
                break;
            }
        }
        if constexpr (Policy != kDecUnchecked) {
            // Bit 7 must be set in every follow-up byte and bit 6 in none, which the AND and the
            // OR over all of them show at once. Only the lead byte is skipped on substitution,
            // because the offending byte may start a valid character: E2 41 42 gives one
            // substitute, then 'A' and 'B'.
            if (!(all & 0x80) || (any & 0x40)) {
                if (substOn) {
                    putSubst();
                    ++s;
                    continue;
                }
                rc = report(kInvalid, site.module, site.followUp, __LINE__, u"illegal follow-up byte");
                break;
            }
            // C0 80 decodes to 0, which fits in one byte, and is therefore overlong. The sequence
            // is well formed, so a substitute replaces all of it, unlike the case above.
            if (v < minValForLength[t]) {
                if (substOn) {
                    putSubst();
                    s += len;
                    continue;
                }
                rc = report(kInvalid, site.module, site.overlong, __LINE__, u"overlong UTF-8 sequence");
                break;
            }
        }
        if constexpr (RefuseSurrogates) {
            if (v - 0xD800 < 0x800) {
                if (substOn) {
                    putSubst();
                    s += len;
                    continue;
                }
                rc = report(kInvalid, site.module, site.surrogate, __LINE__, u"surrogate area");
                break;
            }
        }
        if constexpr (F == Form::Ucs4) {
            storeElem<Swap>(d++, v);
        } else if (v <= 0xFFFF) {
            storeElem<Swap>(d++, v);
        } else if constexpr (F == Form::Ucs2) {
            if (substOn) {
                putSubst();
                s += len;
                continue;
            }
            rc = report(kInvalid, site.module, site.beyond, __LINE__, site.beyondText);
            break;
        } else if (v > 0x10FFFF) {
            if constexpr (Policy == kDecUnchecked) {
                // No valid pair exists for it.
                storeElem<Swap>(d++, 0xFFFD);
            } else {
                if (substOn) {
                    putSubst();
                    s += len;
                    continue;
                }
                rc = report(kInvalid, site.module, site.beyond, __LINE__, site.beyondText);
                break;
            }
        } else {
            // The loop head guarantees only one free element and a pair needs two. Stopping before
            // either half is written lets the caller resume at the lead byte.
            if (dstEnd - d < 2) {
                rc = report(kFull, site.module, site.pairFull, __LINE__, u"dest buffer overflow");
                break;
            }
            d = storePair<Swap>(d, v);
        }
        s += len;
    }
    *srcp = s;
    *dstp = d;
    return rc;
}

// Report numbers of an unchecked decoder member.
struct RawDecSite {
    const VUN_UTF16* module;
    int cut, full, pairFull;
};

// Decodes UTF-8 without checks: a stray byte stands for itself; values that
// the output cannot hold become U+FFFD.
template <Form F, bool Swap>
int decodeUtf8Unchecked(const unsigned char** srcp, const unsigned char* srcEnd, OutElem<F>** dstp,
                        OutElem<F>* dstEnd, const RawDecSite& site) {
    using E = OutElem<F>;
    const unsigned char* s = *srcp;
    E* d = *dstp;
    int rc = 0;
    while (s < srcEnd) {
        const unsigned lead = *s;
        const unsigned t = bytesFromUTF8[lead];
        // A byte that cannot start a sequence counts as needing six more, so 0x80 with three bytes
        // behind it ends in kCut rather than being copied. This test precedes the room test, the
        // reverse of the order in decodeUtf8.
        if (static_cast<size_t>(srcEnd - s - 1) < t) {
            rc = report(kCut, site.module, site.cut, __LINE__, u"source exhausted");
            break;
        }
        uint32_t v = lead;
        unsigned len = 1;
        if (t != 6) {
            // Follow-up bytes are added unseen. C2 41 yields 0x41 and uses up both bytes, while C0
            // 41 falls below zero, wraps to a huge value and is stored as U+FFFD by the range
            // tests below.
            for (unsigned i = 1; i <= t; ++i) v = (v << 6) + s[i];
            v -= offsetsFromUTF8[t];
            len = t + 1;
        }
        if (d >= dstEnd) {
            rc = report(kFull, site.module, site.full, __LINE__, u"dest buffer overflow");
            break;
        }
        if constexpr (F == Form::Ucs4) {
            storeElem<Swap>(d++, v > 0x7FFFFFFF ? 0xFFFDu : v);
        } else if (v <= 0xFFFF) {
            storeElem<Swap>(d++, v);
        } else if (F == Form::Ucs2 || v > 0x10FFFF) {
            storeElem<Swap>(d++, 0xFFFD);
        } else {
            if (dstEnd - d < 2) {
                rc = report(kFull, site.module, site.pairFull, __LINE__, u"dest buffer overflow");
                break;
            }
            d = storePair<Swap>(d, v);
        }
        s += len;
    }
    *srcp = s;
    *dstp = d;
    return rc;
}

}  // namespace vun::utf
