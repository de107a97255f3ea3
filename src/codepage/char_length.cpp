// Lengths of the first character: from the byte structure of an NLS major,
// and through a converter object's T1 tables.
#include <cstring>

#include "codepage/cache.h"
#include "codepage/cache_tables.h"
#include "codepage/conv_internal.h"
#include "codepage/conv_queries.h"
#include "codepage/cp_hooks.h"
#include "codepage/cp_thread.h"
#include "codepage/japanese.h"
#include "runtime/u16printf.h"

namespace {

constexpr const VUN_UTF16* kCharLengthIdent = u"@(#) $Id: //vun/codepage/rscpllow.c#1 $";

int reportCharLength(int code, int errmask, int location, int line, const VUN_UTF16* text,
                     const VUN_UTF16* id, const unsigned char* bytes = nullptr, int a = 0) {
    // show_bytes needs at least 34 units and prints at most 10 bytes, so 48 suffice for input of
    // any length.
    VUN_UTF16 par[48];
    const int n = bytes ? show_bytes(par, bytes, a) : 0;
    return rscpe__error(code, u'C', errmask, kCharLengthIdent, location, line, text, id,
                        bytes ? par : nullptr, n, nullptr, 0);
}

inline bool withinCharLength(int b, int lo, int hi) { return b >= lo && b <= hi; }

struct ByteSet {
    uint8_t v[256];
    constexpr uint8_t operator[](int b) const { return v[b]; }
};
// Both ranges include their ends. Being constexpr, the lookup tables below need no setup at run
// time.
constexpr ByteSet byteSet(int lo1, int hi1, int lo2, int hi2) {
    ByteSet s{};
    for (int b = 0; b < 256; ++b) s.v[b] = (b >= lo1 && b <= hi1) || (b >= lo2 && b <= hi2);
    return s;
}
constexpr ByteSet kSjisLead = byteSet(0x81, 0x9F, 0xE0, 0xFF);
constexpr ByteSet kSjisTrail = byteSet(0x40, 0x7E, 0x80, 0xFF);
// Ends at 0xFC, whereas kSjisTrail runs to 0xFF, so the two are not interchangeable.
inline bool l1Trail(int b) { return withinCharLength(b, 0x40, 0x7E) || withinCharLength(b, 0x80, 0xFC); }

// UTF-16 of either order: lo and hi are the offsets of a unit's low and high
// byte. q(k) is byte k, or -1 at or past a.
template <class Q>
int utf16Length(Q q, int hi, int lo) {
    const int h = q(hi);
    if (withinCharLength(h, 0xD8, 0xDB)) return 4;
    // A low surrogate cannot begin a character, so no length is given.
    if (withinCharLength(h, 0xDC, 0xDF)) return 0;
    const int b1 = duviIcon2IntroB1.load(std::memory_order_relaxed),
              b2 = duviIcon2IntroB2.load(std::memory_order_relaxed);
    // An introducer unit followed by two units with high byte 0 counts as one character of 6
    // bytes. Past the end q yields -1, which is not 0, so a cut-off sequence does not match.
    if (h == b1 && q(lo) == b2 && q(2 + hi) == 0 && q(4 + hi) == 0) return 6;
    const int f1 = duviFrame1IntroB1.load(std::memory_order_relaxed),
              f2 = duviFrame1IntroB2.load(std::memory_order_relaxed);
    if (h == f1 && q(lo) == f2 && (q(2 + hi) == 0x25 || q(2 + hi) == 0x26)) return 4;
    // Also the result for a single byte in little-endian order, where the high byte is absent. The
    // 2 then exceeds a, and rscplfc_length_of_1st_char reports broken input.
    return 2;
}

// The first byte alone decides, and the bytes after it are not checked: 0xE4 gives 3. The old 5
// and 6 byte forms are accepted, while 0xFE and 0xFF give 0.
int utf8Length(int p0) {
    if (p0 < 0x80) return 1;
    if (p0 < 0xC0) return 0;  // a continuation byte
    if (p0 < 0xE0) return 2;
    if (p0 < 0xF0) return 3;
    if (p0 < 0xF8) return 4;
    if (p0 < 0xFC) return 5;
    return p0 < 0xFE ? 6 : 0;
}

bool walksT1(int major) {
    switch (major) {
        // duviFastLengthOf1stChar has no case for this major, so the table walk is its only source
        // of a length.
        case NLS_not:
        case NLS_EUC:
        case NLS_JIS:
        case NLS_shiftJIS:
        case NLS_tradiCh:
        case NLS_GBK_Ch:
        case NLS_corea:
        case NLS_HK_PUA_Ch:
        case NLS_2312_80_Ch:
        case NLS_18030_Ch:
        case NLS_shiftJIS_L1:
        case NLS_tradiCh_sJIS_L1:
        case NLS_simplCh_sJIS_L1:
        case NLS_corea_sJIS_L1:
        case NLS_AsianUni:
            return true;
        default:
            return false;
    }
}

// Re-activation of a stale object, keeping the method it had.
int reactivate(duviCObj_t* o, int errmask, bool stale) {
    void* handle = nullptr;
    // Read once, so that the trace calls before and after the work stay paired even if the switch
    // changes meanwhile.
    const bool traced = duviHook_rstrswbptr()[1];
    int rc = 0;
    if (stale) {
        if (traced) duviHook_rstrwefb__()(u"rscpmreorg", &handle);
        // Raised for the whole reorganisation and lookup, and lowered below on success and failure
        // alike.
        h_ccc_during_reorg.fetch_add(1, std::memory_order_relaxed);
        rc = rscpnr__need_reorg(0, errmask);
        if (rc == 0) {
            // The lookup may choose a method anew, so the old one is kept aside and put back
            // whatever the lookup returns.
            const int32_t method = o->method;
            rc = lookup_convert_tables(o, 0, 1, o->out_no ? 1 : 0, errmask);
            o->method = method;
        }
        h_ccc_during_reorg.fetch_sub(1, std::memory_order_relaxed);
        if (traced) duviHook_rstrwlfb__()(&handle);
    } else {
        // The object is current and only lacks its input side, so the output side is left alone.
        rc = lookup_convert_tables(o, 0, 1, 0, errmask);
    }
    if (rc && traced) duviHook_rstrwrf__()(rc, 0, 0, &handle);
    return rc;
}

// The walk of step 5: the length from the first entry that decides the
// character, 0 when none does, -1 when it needs a byte past a. Table
// numbers from the object or the tables are checked against the block.
int walk(const CCCC* b, int32_t table, const unsigned char* bytes, int a) {
    for (int k = 0;; ++k) {
        // Checked on every round, since a link in a table can name any number. It comes before the
        // test for missing bytes, so an unsound number gives 0 and not -1.
        if (!duvi_obj_in_no_sound(b, table)) return 0;
        // A link asked for one more byte than there is. Empty input ends here too, on the first
        // round.
        if (k >= a) return -1;
        const auto* t1 = reinterpret_cast<const uint32_t*>(duvi_bytes(b) + int64_t{table} * kCcccT1Bytes);
        const uint32_t e = t1[bytes[k]];
        switch (e & kT1KindMask) {
            case kT1NextTab:
                table = static_cast<int32_t>(e & kT1ValueMask);
                // Continues the for loop, not the switch, so the next byte is looked up in the
                // linked table.
                continue;
            case kT1Code:
            case kT1OneByte:
            case kT1TwoBytes: {
                const int len = static_cast<int>((e & kT1LengthMask) >> kT1LengthShift);
                // An entry with length 0 takes the number of bytes walked: one link followed by
                // such an entry gives 2.
                return len ? len : k + 1;
            }
            default:
                // Empty entries and rules decide nothing; the caller then falls back on the byte
                // structure.
                return 0;
        }
    }
}

}  // namespace

int duviFastLengthOf1stChar(const unsigned char* bytes, int32_t a, int major) {
    if (a < 1) return 0;
    // The -1 past the end fails every lower-bound test below, so the cases can look at later bytes
    // without testing a first.
    auto q = [&](int k) { return k < a ? int{bytes[k]} : -1; };
    const int p0 = bytes[0], p1 = q(1);
    // With a single byte the lead byte alone decides. The result may then be 2 while a is 1, which
    // tells the caller that the character is cut off.
    const bool one = a == 1;
    switch (major) {
        case NLS_EUC:
            return nls_euc_lg(bytes, a);
        case NLS_JIS:
            return nls_jis_lg(bytes, a);
        // The mask turns the -1 of a missing second byte into index 0xFF, inside the table. 0x83
        // 0x41 gives 2, and 0x83 0x20 gives 1.
        case NLS_shiftJIS:
            // Without branches: Japanese text mixes the two lengths at random.
            return 1 + (kSjisLead[p0] & (one | kSjisTrail[p1 & 0xFF]));
        case NLS_tradiCh:
        case NLS_GBK_Ch:
        case NLS_HK_PUA_Ch:
        case NLS_AsianUni:
            return p0 >= 0x81 && (one || p1 >= 0x40) ? 2 : 1;
        case NLS_corea:
            if (one) return p0 >= 0xA0 ? 2 : 1;
            return p0 >= 0x81 && p1 >= 0x40 ? 2 : 1;
        case NLS_2312_80_Ch:
            return p0 >= 0xA1 && (one || p1 >= 0xA1) ? 2 : 1;
        case NLS_18030_Ch: {
            if (one) return p0 >= 0x81 ? 2 : 1;
            // A digit byte 0x30 to 0x39 in second place marks the four-byte form, as two-byte
            // characters continue from 0x40 up.
            const bool lead = withinCharLength(p0, 0x81, 0xFE) && withinCharLength(p1, 0x30, 0x39);
            // With 2 or 3 bytes the rest cannot be checked, so 4 is returned to show that input is
            // missing.
            if (a < 4 && lead) return 4;
            if (a >= 4 && lead && withinCharLength(q(2), 0x81, 0xFE) && withinCharLength(q(3), 0x30, 0x39))
                return 4;
            // Also reached when four bytes are there but the second half does not fit: 0x81 0x30
            // 0x41 0x41 gives 1.
            return p0 >= 0x81 && p1 >= 0x40 ? 2 : 1;
        }
        case NLS_shiftJIS_L1:
            return withinCharLength(p0, 0x81, 0x9F) && (one || l1Trail(p1)) ? 2 : 1;
        case NLS_tradiCh_sJIS_L1:
            if (one) return p0 >= 0x81 ? 2 : 1;
            return (p0 >= 0xA0 && p1 >= 0x40) || (withinCharLength(p0, 0x81, 0x9F) && l1Trail(p1)) ? 2 : 1;
        case NLS_simplCh_sJIS_L1:
            if (one) return withinCharLength(p0, 0x81, 0x9F) || p0 >= 0xA1 ? 2 : 1;
            return (p0 >= 0xA1 && p1 >= 0xA1) || (withinCharLength(p0, 0x81, 0x9F) && l1Trail(p1)) ? 2 : 1;
        case NLS_corea_sJIS_L1:
            if (one) return p0 >= 0x81 ? 2 : 1;
            return p0 >= 0x81 && p1 >= 0x40 ? 2 : 1;
        case NLS_UCS_2h:
        case NLS_UCS_2l:
        case NLS_VUN16:
            return 2;
        case NLS_UCS_4h:
        case NLS_UCS_4l:
            return 4;
        case NLS_UTF_8:
            return utf8Length(p0);
        case NLS_UTF_16h:
            return utf16Length(q, 0, 1);
        case NLS_UTF_16l:
            return utf16Length(q, 1, 0);
        case NLS_GOF_A:
            return p0 == 0x23 ? 4 : p0 == 0x40 ? 5 : p0 == 0x5E ? 6 : 1;
        case NLS_GOF_E:
            return p0 == 0x7B ? 4 : p0 == 0xB5 ? 5 : p0 == 0x5F ? 6 : 1;
        default:
            return 0;
    }
}

int NLS_max_length_of_char(int major) {
    switch (major) {
        case NLS_EUC:
            return 3;
        case NLS_JIS:
            return 8;
        case NLS_shiftJIS:
        case NLS_tradiCh:
        case NLS_GBK_Ch:
        case NLS_corea:
        case NLS_HK_PUA_Ch:
        case NLS_UCS_2h:
        case NLS_UCS_2l:
        case NLS_VUN16:
        case NLS_2312_80_Ch:
        case NLS_shiftJIS_L1:
        case NLS_tradiCh_sJIS_L1:
        case NLS_simplCh_sJIS_L1:
        case NLS_corea_sJIS_L1:
        case NLS_AsianUni:
            return 2;
        case NLS_UCS_4h:
        case NLS_UTF_16h:
        case NLS_UCS_4l:
        case NLS_UTF_16l:
        case NLS_18030_Ch:
            return 4;
        case NLS_UTF_8:
        case NLS_GOF_A:
        case NLS_GOF_E:
            // Matches the longest result of duviFastLengthOf1stChar for these majors, such as
            // UTF-8 lead byte 0xFC.
            return 6;
        default:
            // Unlisted majors, NLS_not among them, give 0, so a caller must not size a buffer from
            // the result unchecked.
            return 0;
    }
}

int rscplfc_length_of_1st_char(const unsigned char* bytes, int a, duviCObj_t* obj, int* length, int errmask) {
    int ignored;
    // Gives the later writes a valid target, so that a caller who only wants the return code may
    // pass null.
    if (!length) length = &ignored;
    if (!obj) {
        *length = 0;
        return reportCharLength(RSCPENOCONV, errmask, 141, __LINE__, u"missing char code param", u"F38");
    }
    if (!duvi_tables_readable(duvi_ccc_state())) {
        *length = 0;
        return reportCharLength(RSCPENOCONV, errmask, 142, __LINE__, u"CCC not proper initialized", u"F34");
    }
    // After a change of generation the table numbers in the object may no longer fit the block, so
    // this must come before in_no is used.
    if (obj->timestamp != duvi_current_generation()) {
        if (int rc = reactivate(obj, errmask, true)) return rc;
    }
    // An object may have been activated for its output side only; the input side is then looked up
    // on first need.
    if (!obj->in_set) {
        if (int rc = reactivate(obj, errmask, false)) return rc;
    }
    // Null input counts as empty, so neither the walk nor the byte rule reads from it. It still
    // ends in an error, as no character can be found.
    if (!bytes) a = 0;
    int len = 0;
    if (walksT1(obj->in_major)) {
        if (obj->in_no == 0) {
            *length = 0;
            return reportCharLength(RSCPENOCONV, errmask, 143, __LINE__, u"missing char code param", u"F38");
        }
        // The pin holds the block while walk reads it without a lock, and is given back before any
        // error is reported. Without a block, len stays 0 and the byte rule decides.
        CCCC* b = duvi_pin_block();
        len = b ? walk(b, obj->in_no, bytes, a) : 0;
        if (b) duvi_unpin_block(b);
        if (len < 0) {
            *length = 0;
            return reportCharLength(RSCPEUNIQ, errmask, 144, __LINE__, u"input character broken", u"F40",
                                    bytes, a);
        }
        // Only lengths found through the tables are counted; those from the byte rule below are
        // not.
        if (len > 0) rscpgtm__get_thread_mem()->conv_bytes_in += static_cast<uint64_t>(len);
    }
    // Reached when the tables gave no decision, and for majors that walk no T1 table.
    if (len == 0) len = duviFastLengthOf1stChar(bytes, a, obj->in_major);
    // Catches a cut-off character from either source: a lone shift-JIS byte 0x83 gives 2 by the
    // byte rule while a is 1.
    if (len > a) {
        *length = 0;
        return reportCharLength(RSCPEUNIQ, errmask, 145, __LINE__, u"input character broken", u"F40", bytes,
                                a);
    }
    // Reached for majors without a byte rule and for first bytes that cannot begin a character,
    // such as 0x80 in UTF-8.
    if (len < 1) {
        *length = 0;
        return reportCharLength(RSCPENOCONV, errmask, 146, __LINE__, u"character unknown", u"F40", bytes, a);
    }
    *length = len;
    return 0;
}

const VUN_UTF16* rscpllowId(int mode) {
    return mode == 1 ? rscpwfp__what_from_perforce(kCharLengthIdent) : kCharLengthIdent;
}
