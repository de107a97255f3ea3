// Shift_JIS, EUC-JP, JIS and the JIS printer forms by arithmetic.
#include "codepage/japanese.h"

#include <cstdint>
#include <cstring>

namespace {

using byte = unsigned char;

// On kFull the converters leave *outLen as the caller set it, though part of the output may
// already be written.
constexpr int kDone = 0, kFull = 32, kNotConvertible = 2048;

inline bool withinJapanese(int b, int lo, int hi) { return b >= lo && b <= hi; }
// The gap from A0 to DF holds the single-byte katakana, so the first byte alone tells a pair from
// a kana.
inline bool sjisLeadJapanese(int b) { return withinJapanese(b, 0x81, 0x9F) || withinJapanese(b, 0xE0, 0xEF); }
// 7F is not a valid second byte; toJis and fromJis close that hole in their arithmetic.
inline bool sjisTrailJapanese(int b) {
    return withinJapanese(b, 0x40, 0x7E) || withinJapanese(b, 0x80, 0xFC);
}
// Level 1 leads map to JIS rows 21 to 5E, below the point where the lead offset changes.
inline bool l1Lead(int b) { return withinJapanese(b, 0x81, 0x9F); }
inline bool kana(int b) { return withinJapanese(b, 0xA1, 0xDF); }
inline bool eucFirstJapanese(int b) { return b >= 0xA1 || b == 0x8E; }
inline bool eucSecond(int b) { return withinJapanese(b, 0xA1, 0xFE); }

// Row/cell from Shift_JIS; lead offset 0x70, and 0xB0 from 0xA0 unless
// level1 (whose leads never reach 0xA0 on valid input).
inline void toJis(byte* a, byte* b, bool level1) {
    // Copies, because both results depend on both input bytes and the first is overwritten before
    // the second is worked out.
    const int b1 = *a, b2 = *b;
    // One lead byte covers two rows, and a second byte below 9F selects the lower, odd one. 82 A0
    // gives row 2 * (82 - 70) = 24 and cell A0 - 7E = 22, all hexadecimal.
    const int off = (level1 || b1 < 0xA0) ? 0x70 : 0xB0;
    *a = static_cast<byte>(2 * (b1 - off) - (b2 < 0x9F ? 1 : 0));
    *b = static_cast<byte>(b2 < 0x80 ? b2 - 0x1F : b2 < 0x9F ? b2 - 0x20 : b2 - 0x7E);
}

inline void fromJis(byte* a, byte* b, bool level1) {
    const int row = *a, cell = *b;
    // Row 5F is where the leads jump over the katakana: row 5E gives lead 9F, row 5F gives E0.
    const int off = (level1 || row < 0x5F) ? 0x70 : 0xB0;
    *a = static_cast<byte>(((row + 1) >> 1) + off);
    // Odd rows take second bytes 40 to 9E, stepping over 7F from cell 60 on; even rows take 9F to
    // FC. So 24 22 returns to 82 A0.
    if (row & 1)
        *b = static_cast<byte>(cell + (cell < 0x60 ? 0x1F : 0x20));
    else
        *b = static_cast<byte>(cell + 0x7E);
}

// Adding 80 modulo 256 is its own inverse, so it serves both directions between JIS and EUC: 24 22
// and A4 A2.
inline void flip(byte* a, byte* b) {
    *a = static_cast<byte>(*a + 0x80);
    *b = static_cast<byte>(*b + 0x80);
}

// The output side of one call: every put checks the room first.
struct JapaneseOut {
    byte* p;
    // The size of the whole buffer, not what is left; n counts the bytes written.
    int room;
    int n = 0;
    // put itself does not check, so a caller must have asked here, or tested n against room,
    // beforehand.
    bool fits(int k) const { return room - n >= k; }
    void put(byte b) { p[n++] = b; }
    void put(const byte* s, int k) {
        memcpy(p + n, s, static_cast<size_t>(k));
        n += k;
    }
};

constexpr byte kEscKanji[] = {0x1B, 0x24, 0x42};  // ESC $ B
constexpr byte kEscRoman[] = {0x1B, 0x28, 0x4A};  // ESC ( J
constexpr byte kEscpOn[] = {0x1C, 0x26};          // FS &
constexpr byte kEscpOff[] = {0x1C, 0x2E};         // FS .
constexpr byte kPageOn[] = {0x1D, 0x31, 0x3B, 0x31, 0x73, 0x6D, 0x4D};
constexpr byte kPageOff[] = {0x1D, 0x30, 0x3B, 0x31, 0x73, 0x6D, 0x4D};

// The byte sequences that switch to two-byte characters and back, for one output form.
struct Shifts {
    const byte* on;
    int onLen;
    const byte* off;
    int offLen;
    bool startOneByte;  // printer forms: nothing before leading single bytes
};
// Without startOneByte even plain text opens with a sequence: "A" becomes 1B 28 4A 41 here, but
// stays 41 with kEscp.
constexpr Shifts kJis{kEscKanji, 3, kEscRoman, 3, false};
constexpr Shifts kEscp{kEscpOn, 2, kEscpOff, 2, true};
constexpr Shifts kPage{kPageOn, 7, kPageOff, 7, true};

enum class Src { Sjis, Sjisl1, Euc };

// Into JIS or a printer form, with the mode: 0 none, 1 one-byte, 2 two-byte.
int toShifted(Src src, const Shifts& sh, byte* out, int* outLen, const byte* inp, int* inLen) {
    if (*outLen <= 0) return kFull;
    JapaneseOut o{out, *outLen};
    const int n = *inLen;
    int mode = sh.startOneByte ? 1 : 0;
    // Writes the switching sequence when the mode really changes. When it does not fit, nothing is
    // written, the mode stays and the caller returns kFull.
    auto enter = [&](int m) {
        if (mode == m) return true;
        const byte* s = m == 2 ? sh.on : sh.off;
        const int k = m == 2 ? sh.onLen : sh.offLen;
        if (!o.fits(k)) return false;
        o.put(s, k);
        mode = m;
        return true;
    };
    int i = 0;
    while (i < n) {
        if (o.n >= o.room) return kFull;
        const int b0 = inp[i];
        // -1 stands for no next byte; a lone lead byte at the end is then copied as a single byte.
        const int b1 = i + 1 < n ? inp[i + 1] : -1;
        bool pair = false;
        switch (src) {
            case Src::Sjis:
                pair = sjisLeadJapanese(b0) && b1 >= 0 && sjisTrailJapanese(b1);
                break;
            case Src::Sjisl1:
                pair = l1Lead(b0) && b1 >= 0 && sjisTrailJapanese(b1);
                break;
            case Src::Euc:
                // 8E is excluded because it introduces one half-width katakana, which is written
                // in one-byte mode further down.
                pair = b0 != 0x8E && eucFirstJapanese(b0) && b1 >= 0 && eucSecond(b1);
                break;
        }
        if (pair) {
            // Switching comes first, and room for the pair is tested after it, as the sequence has
            // used some up. Shift_JIS 82 A0 41 becomes 1B 24 42 24 22 1B 28 4A 41.
            if (!enter(2) || !o.fits(2)) return kFull;
            byte a = static_cast<byte>(b0), b = static_cast<byte>(b1);
            if (src == Src::Euc) {
                flip(&a, &b);
            } else {
                toJis(&a, &b, src == Src::Sjisl1);
            }
            o.put(a);
            o.put(b);
            i += 2;
            continue;
        }
        // An SS2 pair of EUC-JP: the half-width katakana byte alone.
        const bool ss2 = src == Src::Euc && b0 == 0x8E && b1 >= 0 && eucSecond(b1);
        if (!enter(1) || !o.fits(1)) return kFull;
        o.put(static_cast<byte>(ss2 ? b1 : b0));
        i += ss2 ? 2 : 1;
    }
    // The output must end in one-byte mode so that whatever follows is read correctly; the closing
    // sequence needs room too.
    if (mode == 2 && !enter(1)) return kFull;
    *outLen = o.n;
    return kDone;
}

// From JIS; twoByte carries the mode in and out.
int fromJisText(int target, byte* out, int* outLen, const byte* inp, int* inLen, int* twoByte) {
    JapaneseOut o{out, *outLen};
    const int n = *inLen;
    // Worked on locally and stored back only on success, so after kFull the caller can repeat the
    // call with the mode it began with.
    bool two = *twoByte != 0;
    int i = 0;
    while (i < n) {
        if (o.n >= o.room) return kFull;
        const int b0 = inp[i];
        // An escape needs all three bytes. One that is cut off or unknown falls through, and its
        // 1B is copied as an ordinary control byte.
        if (b0 == 0x1B && i + 2 < n) {
            const int b1 = inp[i + 1], b2 = inp[i + 2];
            // Both ESC ( J and ESC ( B return to one-byte mode; only ESC $ B starts two-byte mode.
            if ((b1 == 0x24 && b2 == 0x42) || (b1 == 0x28 && (b2 == 0x4A || b2 == 0x42))) {
                two = b1 == 0x24;
                i += 3;
                continue;
            }
        }
        // Control bytes, and a last byte without a partner, are copied singly even in two-byte
        // mode.
        if (two && b0 >= 0x20 && i + 1 < n) {
            if (!o.fits(2)) return kFull;
            byte a = static_cast<byte>(b0), b = inp[i + 1];
            if (target == kNlsJisToEuc)
                flip(&a, &b);
            else
                fromJis(&a, &b, target == kNlsJisToSjisl1);
            o.put(a);
            o.put(b);
            i += 2;
            continue;
        }
        // EUC-JP marks a half-width katakana with a leading 8E, so one byte becomes two and the
        // room test above is not enough.
        if (target == kNlsJisToEuc && kana(b0)) {
            if (!o.fits(2)) return kFull;
            o.put(0x8E);
        }
        o.put(static_cast<byte>(b0));
        ++i;
    }
    *twoByte = two ? 1 : 0;
    *outLen = o.n;
    return kDone;
}

// Begins in one-byte mode and drops the mode at the end, so it suits complete texts. For text in
// pieces, nls_str_jis_any keeps the mode between calls.
int jisText(int target, byte* out, int* outLen, const byte* inp, int* inLen) {
    int two = 0;
    return fromJisText(target, out, outLen, inp, inLen, &two);
}

int eucToSjis(bool level1, byte* out, int* outLen, const byte* inp, int* inLen) {
    JapaneseOut o{out, *outLen};
    const int n = *inLen;
    int i = 0;
    while (i < n) {
        if (o.n >= o.room) return kFull;
        const int b0 = inp[i];
        const int b1 = i + 1 < n ? inp[i + 1] : -1;
        if (eucFirstJapanese(b0) && b1 >= 0 && eucSecond(b1)) {
            if (b0 == 0x8E) {
                // Level 1 output has no single-byte katakana here and gets "#" instead: 8E B1
                // gives 23, otherwise B1. The room test at the top of the loop covers this one
                // byte.
                o.put(static_cast<byte>(level1 ? 0x23 : b1));
            } else {
                if (!o.fits(2)) return kFull;
                byte a = static_cast<byte>(b0), b = static_cast<byte>(b1);
                flip(&a, &b);
                fromJis(&a, &b, level1);
                o.put(a);
                o.put(b);
            }
            i += 2;
            continue;
        }
        // A byte that starts no valid pair is copied unchanged.
        o.put(static_cast<byte>(b0));
        ++i;
    }
    *outLen = o.n;
    return kDone;
}

// Two bytes per character, no escapes.
int toNec(bool level1, byte* out, int* outLen, const byte* inp, int* inLen) {
    if (*outLen <= 0) return kFull;
    JapaneseOut o{out, *outLen};
    const int n = *inLen;
    for (int i = 0; i < n;) {
        if (!o.fits(2)) return kFull;
        const int b0 = inp[i];
        // With level1 both bytes are tested; otherwise a first byte from 80 up that is not
        // katakana takes the next byte with it.
        const bool pair =
            i + 1 < n && (level1 ? l1Lead(b0) && sjisTrailJapanese(inp[i + 1]) : b0 >= 0x80 && !kana(b0));
        if (pair) {
            byte a = static_cast<byte>(b0), b = inp[i + 1];
            toJis(&a, &b, level1);
            o.put(a);
            o.put(b);
            i += 2;
        } else {
            // Single bytes are widened with a leading zero: 41 becomes 00 41, while the pair 82 A0
            // becomes 24 22.
            o.put(0x00);
            o.put(static_cast<byte>(b0));
            ++i;
        }
    }
    *outLen = o.n;
    return kDone;
}

int someJisJapanese(bool level1, byte* out, int* outLen, const byte* inp, int* inLen,
                    const VUN_UTF16* outcode) {
    // Reads exactly four units as a decimal number without checking them, so outcode must hold
    // four digits.
    uint16_t cp = 0;
    for (int k = 0; k < 4; ++k) cp = static_cast<uint16_t>(cp * 10 + (outcode[k] - 0x30));
    // Measures the leading run of two-byte characters; conversion stops before the first single
    // byte. *inLen returns the run, so the caller can deal with the rest. It is 0 when the text
    // starts with a single byte.
    int run = 0;
    while (*inLen - run >= 2) {
        const int b0 = inp[run], b1 = inp[run + 1];
        const bool pair = level1
                              ? l1Lead(b0) && sjisTrailJapanese(b1)
                              : (l1Lead(b0) || b0 >= 0xE0) && (withinJapanese(b1, 0x40, 0x7E) || b1 >= 0x80);
        if (!pair) break;
        run += 2;
    }
    const Src src = level1 ? Src::Sjisl1 : Src::Sjis;
    int rc;
    switch (cp) {
        case 8200:
            rc = toShifted(src, kJis, out, outLen, inp, &run);
            break;
        case 8210:
            rc = toShifted(src, kEscp, out, outLen, inp, &run);
            break;
        case 8211:
            rc = toShifted(src, kPage, out, outLen, inp, &run);
            break;
        default:
            // Any other code gets the form without switching sequences.
            rc = toNec(level1, out, outLen, inp, &run);
            break;
    }
    *inLen = run;
    return rc;
}

}  // namespace

// The functions from here to nls_euc_jis convert one pair in place and do not check it; the caller
// has to have established that it is a valid pair.
void nls_sjis_jis(byte* a, byte* b) { toJis(a, b, false); }
void nls_sjisl1_jis(byte* a, byte* b) { toJis(a, b, true); }
void nls_jis_sjis(byte* a, byte* b) { fromJis(a, b, false); }
void nls_jis_sjisl1(byte* a, byte* b) { fromJis(a, b, true); }
// Goes by way of JIS: 82 A0 to 24 22 to A4 A2. The reverse functions undo the steps in the
// opposite order.
void nls_sjis_euc(byte* a, byte* b) {
    toJis(a, b, false);
    flip(a, b);
}
void nls_sjisl1_euc(byte* a, byte* b) {
    toJis(a, b, true);
    flip(a, b);
}
void nls_euc_sjis(byte* a, byte* b) {
    flip(a, b);
    fromJis(a, b, false);
}
void nls_euc_sjisl1(byte* a, byte* b) {
    flip(a, b);
    fromJis(a, b, true);
}
void nls_jis_euc(byte* a, byte* b) { flip(a, b); }
void nls_euc_jis(byte* a, byte* b) { flip(a, b); }

int nls_str_sjis_euc(byte* out, int* outLen, const byte* inp, int* inLen) {
    if (*outLen <= 0) return kFull;
    // Katakana grow from one byte to two: a shared buffer is read from a copy.
    byte work[256];
    // True when the two buffers overlap. Output written ahead of the reading position would
    // otherwise destroy input not yet read.
    if (*inLen > 0 && inp < out + *outLen && out < inp + *inLen) {
        // At most 256 bytes are taken from an overlapping input. *inLen reports the cut, and the
        // caller must convert the remainder separately.
        if (*inLen > 256) *inLen = 256;
        memcpy(work, inp, static_cast<size_t>(*inLen));
        inp = work;
    }
    JapaneseOut o{out, *outLen};
    const int n = *inLen;
    for (int i = 0; i < n;) {
        if (o.n >= o.room) return kFull;
        const int b0 = inp[i];
        if (sjisLeadJapanese(b0) && i + 1 < n && sjisTrailJapanese(inp[i + 1])) {
            if (!o.fits(2)) return kFull;
            byte a = static_cast<byte>(b0), b = inp[i + 1];
            nls_sjis_euc(&a, &b);
            o.put(a);
            o.put(b);
            i += 2;
        } else if (kana(b0)) {
            // A katakana byte needs two bytes in EUC-JP: B1 becomes 8E B1.
            if (!o.fits(2)) return kFull;
            o.put(0x8E);
            o.put(static_cast<byte>(b0));
            ++i;
        } else {
            o.put(static_cast<byte>(b0));
            ++i;
        }
    }
    *outLen = o.n;
    return kDone;
}

int nls_str_o_sjisl1_euc(byte* out, int* outLen, const byte* inp, int* inLen) {
    if (*outLen <= 0) return kFull;
    JapaneseOut o{out, *outLen};
    const int n = *inLen;
    for (int i = 0; i < n; i += 2) {
        if (o.n >= o.room) return kFull;
        // Stops at the first thing that is not a level 1 pair. Pairs keep their size, so *outLen
        // is then also the offset of the offending input byte; *inLen is not changed.
        if (!(l1Lead(inp[i]) && i + 1 < n && sjisTrailJapanese(inp[i + 1]))) {
            *outLen = o.n;
            return kNotConvertible;
        }
        if (!o.fits(2)) return kFull;
        byte a = inp[i], b = inp[i + 1];
        // The general function serves here because the offsets differ only for leads from A0 up,
        // which l1Lead has ruled out.
        nls_sjis_euc(&a, &b);
        o.put(a);
        o.put(b);
    }
    *outLen = o.n;
    return kDone;
}

int nls_str_euc_sjis(byte* out, int* outLen, const byte* in, int* inLen) {
    return eucToSjis(false, out, outLen, in, inLen);
}
int nls_str_euc_sjisl1(byte* out, int* outLen, const byte* in, int* inLen) {
    return eucToSjis(true, out, outLen, in, inLen);
}
int nls_str_jis_sjis(byte* out, int* outLen, const byte* in, int* inLen) {
    return jisText(kNlsJisToSjis, out, outLen, in, inLen);
}
int nls_str_jis_sjisl1(byte* out, int* outLen, const byte* in, int* inLen) {
    return jisText(kNlsJisToSjisl1, out, outLen, in, inLen);
}
int nls_str_jis_euc(byte* out, int* outLen, const byte* in, int* inLen) {
    return jisText(kNlsJisToEuc, out, outLen, in, inLen);
}
// The one JIS reader that takes and returns the mode, for text that arrives in pieces.
int nls_str_jis_any(int target, byte* out, int* outLen, const byte* in, int* inLen, int* twoByte) {
    return fromJisText(target, out, outLen, in, inLen, twoByte);
}
int nls_str_euc_jis(byte* out, int* outLen, const byte* in, int* inLen) {
    return toShifted(Src::Euc, kJis, out, outLen, in, inLen);
}
int nls_str_sjis_jis(byte* out, int* outLen, const byte* in, int* inLen) {
    return toShifted(Src::Sjis, kJis, out, outLen, in, inLen);
}
int nls_str_sjisl1_jis(byte* out, int* outLen, const byte* in, int* inLen) {
    return toShifted(Src::Sjisl1, kJis, out, outLen, in, inLen);
}
int nls_str_sjis_escp(byte* out, int* outLen, const byte* in, int* inLen) {
    return toShifted(Src::Sjis, kEscp, out, outLen, in, inLen);
}
int nls_str_sjisl1_escp(byte* out, int* outLen, const byte* in, int* inLen) {
    return toShifted(Src::Sjisl1, kEscp, out, outLen, in, inLen);
}
// Same conversion as nls_str_sjis_escp, with the longer kPage sequences around two-byte runs.
int nls_str_sjis_escp_macro(byte* out, int* outLen, const byte* in, int* inLen) {
    return toShifted(Src::Sjis, kPage, out, outLen, in, inLen);
}
int nls_str_sjisl1_escp_macro(byte* out, int* outLen, const byte* in, int* inLen) {
    return toShifted(Src::Sjisl1, kPage, out, outLen, in, inLen);
}
int nls_str_sjis_NEC(byte* out, int* outLen, const byte* in, int* inLen) {
    return toNec(false, out, outLen, in, inLen);
}
int nls_str_sjisl1_NEC(byte* out, int* outLen, const byte* in, int* inLen) {
    return toNec(true, out, outLen, in, inLen);
}
int nls_str_sjis_some_jis(byte* out, int* outLen, const byte* in, int* inLen, const VUN_UTF16* outcode) {
    return someJisJapanese(false, out, outLen, in, inLen, outcode);
}
int nls_str_sjisl1_some_jis(byte* out, int* outLen, const byte* in, int* inLen, const VUN_UTF16* outcode) {
    return someJisJapanese(true, out, outLen, in, inLen, outcode);
}

// Returns how many leading bytes are complete and valid. *stop tells why it ended: end of input, a
// character or escape cut off, or an invalid byte at the returned offset.
int nls_jis_span(const byte* p, int n, int twoByte, int* stop) {
    bool two = twoByte != 0;
    int i = 0;
    *stop = kNlsJisEnd;
    while (i < n) {
        const int b0 = p[i];
        if (b0 == 0x1B) {
            if (i + 2 < n) {
                const int b1 = p[i + 1], b2 = p[i + 2];
                if ((b1 == 0x24 && b2 == 0x42) || (b1 == 0x28 && (b2 == 0x4A || b2 == 0x42))) {
                    two = b1 == 0x24;
                    i += 3;
                    continue;
                }
            } else if (i + 1 == n || p[i + 1] == 0x24 || p[i + 1] == 0x28) {
                *stop = kNlsJisCut;
                return i;
            }
        }
        if (b0 < 0x20) {
            ++i;
        } else if (two) {
            // The first half of a two-byte character is left for the next piece.
            if (i + 1 == n) {
                *stop = kNlsJisCut;
                return i;
            }
            // Both bytes must lie in 21 to 7E, so a space in two-byte mode is invalid.
            if (!withinJapanese(b0, 0x21, 0x7E) || !withinJapanese(p[i + 1], 0x21, 0x7E)) break;
            i += 2;
        } else if (b0 < 0x80 || kana(b0)) {
            ++i;
        } else {
            break;
        }
    }
    // The breaks above leave i short of n; running out of input leaves it equal to n.
    if (i < n) *stop = kNlsJisInvalid;
    return i;
}

// 0 means that more bytes are needed. A lead with an unsuitable second byte counts as a single
// byte, so a caller keeps moving.
int nls_euc_lg(const byte* p, int length) {
    if (length < 1) return 0;
    if (!eucFirstJapanese(p[0])) return 1;
    if (length < 2) return 0;
    return eucSecond(p[1]) ? 2 : 1;
}

// Length of the piece at p: 1 for an ordinary byte, 3 for a lone ESC ( J, or a whole two-byte run
// with its escapes. 0 means too few bytes or an unknown escape.
int nls_jis_lg(const byte* p, int length) {
    if (length < 1) return 0;
    if (p[0] >= 0x20) return 1;
    // Any control byte stands for the escape.
    if (length < 3) return 0;
    if (p[1] == 0x28 && p[2] == 0x4A) return 3;
    if (p[1] != 0x24 || p[2] != 0x42) return 0;
    int at = 3;
    // Steps in pairs until ESC ( J, which is counted in: 1B 24 42 24 22 1B 28 4A gives 8. Other
    // escapes are stepped over and the run goes on.
    while (at < length) {
        if (p[at] < 0x20) {
            const int next = at + 1 < length ? p[at + 1] : -1;
            const int third = at + 2 < length ? p[at + 2] : -1;
            if (next == 0x28) {
                at += 3;
                if (third == 0x4A) break;
            } else {
                at += next == 0x24 ? 3 : 2;
            }
        } else {
            at += 2;
        }
    }
    // Can exceed length when the run is cut off: four bytes 1B 24 42 24 give 5. A caller has to
    // compare before using it.
    return at;
}
