// Output rules: Unicode forms, icon sequences, ISO-2022 shifts, algorithmic
// ranges and the drop rule, as T2 and T3 entries name them.
#include <cstring>

#include "codepage/conv_internal.h"
#include "codepage/conv_output.h"
#include "codepage/icons.h"

namespace {

unsigned char by(uint32_t v) { return static_cast<unsigned char>(v & 0xFF); }

// The Unicode forms: bytes of code point c for rules 10-16 and 50-52.
int unicodeForm(int rule, uint32_t c, unsigned char b[4]) {
    // Only rules 13 and 16 use v, the offset above 0xFFFF that is split into surrogates. For
    // smaller code points the subtraction wraps, which the other rules never see.
    const uint32_t v = c - 0x10000;
    switch (rule) {
        case 10:
            b[0] = by(c >> 8), b[1] = by(c);
            return 2;
        case 11:
            b[0] = 0, b[1] = by(c >> 16), b[2] = by(c >> 8), b[3] = by(c);
            return 4;
        case 12:
            b[0] = by(c & 0x7F);
            return 1;
        case 13:
            // Ten bits of v go into each surrogate, high byte first. For c = 0x1F600, v is 0xF600
            // and the bytes are D8 3D DE 00.
            b[0] = by(0xD8 | ((v >> 18) & 3)), b[1] = by(v >> 10), b[2] = by(0xDC | ((v >> 8) & 3)),
            b[3] = by(v);
            return 4;
        case 14:
            b[0] = by(c), b[1] = by(c >> 8);
            return 2;
        case 15:
            b[0] = by(c), b[1] = by(c >> 8), b[2] = by(c >> 16), b[3] = 0;
            return 4;
        case 16:
            // The same surrogates as rule 13 with the bytes of each swapped: 0x1F600 gives 3D D8
            // 00 DE.
            b[0] = by(v >> 10), b[1] = by(0xD8 | ((v >> 18) & 3)), b[2] = by(v),
            b[3] = by(0xDC | ((v >> 8) & 3));
            return 4;
        case 50:
            // UTF-8 in two bytes: 0xE9 gives C3 A9.
            b[0] = by(0xC0 + ((c >> 6) & 0x1F)), b[1] = by(0x80 + (c & 0x3F));
            return 2;
        case 51:
            // UTF-8 in three bytes: 0x20AC gives E2 82 AC.
            b[0] = by(0xE0 + ((c >> 12) & 0x0F)), b[1] = by(0x80 + ((c >> 6) & 0x3F)),
            b[2] = by(0x80 + (c & 0x3F));
            return 3;
        case 52:
            // UTF-8 in four bytes: 0x1F600 gives F0 9F 98 80.
            b[0] = by(0xF0 + ((c >> 18) & 7)), b[1] = by(0x80 + ((c >> 12) & 0x3F));
            b[2] = by(0x80 + ((c >> 6) & 0x3F)), b[3] = by(0x80 + (c & 0x3F));
            return 4;
        default:
            return 0;
    }
}

// A shift entry of the block, or null for a number the block does not hold.
const duvi_iso2022_pair* shiftEntry(const CCCC* b, int k) {
    // k may come from the state kept in the object as well as from a rule, so it is held against
    // both the ten entries and the number this block really has.
    if (k < 0 || k >= 10 || k >= b->noof_iso2022) return nullptr;
    const duvi_iso2022_pair* p = &b->iso2022[k];
    return p->strt_len <= 10 && p->back_len <= 10 ? p : nullptr;
}

// One shifted character of m bytes for shift entry k: STRT, the bytes, BACK;
// consecutive characters of one call share STRT and BACK by overwriting the
// BACK this call wrote last.
int shifted(duviOutCtx& c, int rule, int k, const unsigned char* bytes, int m, unsigned char** out,
            unsigned char* outEnd, int* inner) {
    const duvi_iso2022_pair* p = shiftEntry(c.block, k);
    if (!p) {
        duvi_trace1(u"%s(%d;2754): rule=%ld. abort()", rscpcId(1), __LINE__, static_cast<long>(rule));
        if (inner) *inner = RSCPEINTERN;
        return kOutError;
    }
    duviCObj_t* o = c.obj;
    // The state is the entry number plus one, so that 0 can mean that no shift entry was used yet.
    const uint32_t s = out_last_2022_used(o);
    unsigned char* at = *out;
    bool needStrt = true;
    if (s > 0 && c.lastBack) {
        const duvi_iso2022_pair* prev = shiftEntry(c.block, static_cast<int>(s) - 1);
        // The old BACK may be overwritten only when the output still ends with it. If anything was
        // written after it, the positions differ and this character gets its own STRT.
        if (prev && c.lastBack + prev->back_len == *out && c.lastBack >= c.outStart) {
            at = c.lastBack;
            // With the same entry the character simply continues the run; with another one its
            // STRT takes the place of the old BACK. For STRT and BACK of three bytes, two
            // double-byte characters of one entry take 8 bytes and then 2 more, 10 instead of 16.
            needStrt = static_cast<int>(s) - 1 != k;
        }
    }
    const ptrdiff_t need = (needStrt ? p->strt_len : 0) + m + p->back_len;
    // Measured from the rewound position, so the old BACK counts as room. The test comes before
    // the first write: when the output is full, the old BACK is still whole.
    if (outEnd - at < need) return kOutFull;
    if (needStrt) {
        memcpy(at, p->strt, p->strt_len);
        at += p->strt_len;
    }
    memcpy(at, bytes, static_cast<size_t>(m));
    at += m;
    // BACK follows each character at once, so the output is closed after any call, and its start
    // is kept for the next character to overwrite.
    c.lastBack = at;
    memcpy(at, p->back, p->back_len);
    *out = at + p->back_len;
    set_out_last_2022_used(o, static_cast<uint32_t>(k + 1));
    return kOutWritten;
}

const duvi_rule_info* ruleRecord(const CCCC* b, uint32_t index) {
    // Both limits apply: the fixed size of the array and the number of records in use. The index
    // is an attr from the tables and may be any 16-bit value.
    if (index >= kDuviRuleInfoMax || static_cast<int32_t>(index) >= b->ruleInfo_count) return nullptr;
    return &b->ruleInfo[index];
}

int dropRule(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, int* outcome, int depth) {
    // on_drop chooses between stopping (0), the object's substitute (1), leaving the character out
    // (2) and a space (3).
    switch (obj->on_drop) {
        case 0:
            *outcome = 1;
            return 0;
        case 1:
        case 3: {
            if (depth > 0) {  // a dropped substitute cannot be replaced again
                *outcome = 1;
                return 0;
            }
            // The nested call gets depth + 1, so if the replacement meets a drop rule itself, the
            // test above stops it.
            const int rc =
                duvi_encode_u4(obj, out, outEnd, obj->on_drop == 1 ? obj->subst_code_U4 : 0x20, depth + 1);
            if (rc == RSCPETOOLONG) {
                *outcome = 2;
            } else if (rc) {
                *outcome = 3;
            } else {
                ++obj->noof_subst;
                *outcome = 0;
            }
            return rc;
        }
        case 2:
            *outcome = 0;
            // Reported as written although no byte was, so the caller goes on with the next
            // character. noof_subst does not change.
            return 0;
        default:
            *outcome = 2;
            return 0;
    }
}

}  // namespace

void Rulebased__t1e_icon__to__l_out(uint32_t cp, int rule, uint32_t, unsigned char** out,
                                    unsigned char* outEnd, int* full) {
    *full = 0;
    if (rule < 53 || rule > 57) return;
    const duviIconBytes* icon = duvi__GetIcon_i_bbbbbb(cp);
    if (icon->length != 6) {
        duvi_trace1(u"%s(%d;%d): abort()", rscpcId(1), __LINE__, icon->length);
        return;
    }
    const unsigned char* s = icon->bytes;
    // Twelve bytes is the longest form, that of rules 56 and 57. The sequence is built here first
    // so that nothing reaches the output when it does not fit.
    unsigned char b[12];
    int n = 0;
    switch (rule) {
        case 53:
            memcpy(b, s, 6), n = 6;
            break;
        case 54:
            // Swaps the bytes within each of the three pairs.
            b[0] = s[1], b[1] = s[0], b[2] = s[3], b[3] = s[2], b[4] = s[5], b[5] = s[4], n = 6;
            break;
        case 55:
            // The first three bytes are the configured introducer; of the icon's own bytes only
            // the second of the last two pairs is used.
            b[0] = duviIcon2IntroU8_1.load(std::memory_order_relaxed);
            b[1] = duviIcon2IntroU8_2.load(std::memory_order_relaxed);
            b[2] = duviIcon2IntroU8_3.load(std::memory_order_relaxed);
            b[3] = s[3], b[4] = s[5], n = 5;
            break;
        case 56:
            // Each pair becomes a four-byte unit with two zero bytes in front; rule 57 below
            // writes the same units in reverse byte order.
            for (int i = 0; i < 3; ++i)
                b[4 * i] = 0, b[4 * i + 1] = 0, b[4 * i + 2] = s[2 * i], b[4 * i + 3] = s[2 * i + 1];
            n = 12;
            break;
        default:
            for (int i = 0; i < 3; ++i)
                b[4 * i] = s[2 * i + 1], b[4 * i + 1] = s[2 * i], b[4 * i + 2] = 0, b[4 * i + 3] = 0;
            n = 12;
            break;
    }
    if (outEnd - *out < n) {
        *full = 1;
        return;
    }
    memcpy(*out, b, static_cast<size_t>(n));
    *out += n;
}

int XMLRuleOut(const duvi_rule_info* r, uint32_t cp, unsigned char* out, int* written, ptrdiff_t room) {
    const int n = r->n;
    if (room < n) return 1;
    // Computed in 64 bits, so a code point below the base gives a negative number instead of
    // wrapping to a large one.
    int64_t d = static_cast<int64_t>(cp) - r->base;
    if (d < 0) return 2;
    if (static_cast<int64_t>(cp) > r->last) return 3;
    if (n < 1 || n > 4) return 4;
    unsigned char b[4];
    for (int i = 0; i < n - 1; ++i) {
        // Each byte but the last is a digit of d in its weight, counted from the byte's min. With
        // d = 25, a first weight of 10 and mins 0x81 and 0x30, the bytes are 83 35. XMLRuleIn
        // multiplies the last byte by its weight too, so the two match when that weight is 1.
        const int32_t w = r->byte[i].weight;
        if (w <= 0) return 4;  // a record without weights has no codes
        b[i] = static_cast<unsigned char>(d / w + r->byte[i].min);
        d %= w;
    }
    b[n - 1] = static_cast<unsigned char>(d + r->byte[n - 1].min);
    memcpy(out, b, static_cast<size_t>(n));
    *written = n;
    return 0;
}

int XMLRuleIn(const duvi_rule_info* r, uint32_t* cp, const unsigned char* bytes, ptrdiff_t available) {
    const int n = r->n;
    // Has to precede the loop, which indexes both the bytes and the record with i. A length below
    // 1 skips the loop and is answered with 5.
    if (available < n || n > 4) return 1;  // a record holds four bytes at most
    int64_t v = r->base;
    for (int i = 0; i < n; ++i) {
        if (bytes[i] < r->byte[i].min || bytes[i] > r->byte[i].max) return 1;
        v += static_cast<int64_t>(bytes[i] - r->byte[i].min) * r->byte[i].weight;
    }
    if (n < 1) return 5;
    if (v < r->first) return 3;
    if (v > r->last) return 4;
    *cp = static_cast<uint32_t>(v);
    return 0;
}

int JIS__to__l_out(duviCObj_t* obj, uint32_t, unsigned char* outStart, unsigned char** out,
                   unsigned char* outEnd, int rule, uint32_t attr) {
    CCCC* b = duvi_pin_block();
    if (!b) return RSCPETOOLONG;
    // shifted needs just the block, the object and the output positions, so the table fields stay
    // empty. lastBack is null, so the character is written with its own STRT and BACK.
    duviOutCtx c{b, obj, nullptr, 0, 0, 0, outStart};
    const unsigned char two[2] = {static_cast<unsigned char>(attr >> 8), static_cast<unsigned char>(attr)};
    // Rules 58-67 stand for shift entries 0-9. A failed pin and any outcome other than written
    // come back as RSCPETOOLONG.
    const int rc = shifted(c, rule, rule - 58, two, 2, out, outEnd, nullptr);
    duvi_unpin_block(b);
    return rc == kOutWritten ? 0 : RSCPETOOLONG;
}

int S1B__to__l_out(duviCObj_t* obj, uint32_t, unsigned char* outStart, unsigned char** out,
                   unsigned char* outEnd, int rule, uint32_t attr) {
    CCCC* b = duvi_pin_block();
    if (!b) return RSCPETOOLONG;
    duviOutCtx c{b, obj, nullptr, 0, 0, 0, outStart};
    const unsigned char one = static_cast<unsigned char>(attr);
    // Rules 73-82 name the same ten shift entries as 58-67, but for characters of one byte, the
    // low byte of attr.
    const int rc = shifted(c, rule, rule - 73, &one, 1, out, outEnd, nullptr);
    duvi_unpin_block(b);
    return rc == kOutWritten ? 0 : RSCPETOOLONG;
}

int Rulebased__t1e_drop__to__l_out(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd,
                                   int* outcome) {
    return dropRule(obj, out, outEnd, outcome, 0);
}

int duvi_output_rule(duviOutCtx& c, int rule, uint32_t attr, uint32_t cp, unsigned char** out,
                     unsigned char* outEnd, int* inner) {
    if ((rule >= 10 && rule <= 16) || (rule >= 50 && rule <= 52)) {
        unsigned char b[4];
        const int n = unicodeForm(rule, cp, b);
        if (outEnd - *out < n) return kOutFull;
        memcpy(*out, b, static_cast<size_t>(n));
        *out += n;
        return kOutWritten;
    }
    if (rule >= 53 && rule <= 57) {
        int full = 0;
        Rulebased__t1e_icon__to__l_out(cp, rule, attr, out, outEnd, &full);
        return full ? kOutFull : kOutWritten;
    }
    if (rule >= 58 && rule <= 67) {
        const unsigned char two[2] = {static_cast<unsigned char>(attr >> 8),
                                      static_cast<unsigned char>(attr)};
        // The attr holds the two bytes, high byte first: rule 60 with attr 0x2422 writes 24 22
        // within shift entry 2.
        return shifted(c, rule, rule - 58, two, 2, out, outEnd, inner);
    }
    if (rule >= 73 && rule <= 82) {
        const unsigned char one = static_cast<unsigned char>(attr);
        return shifted(c, rule, rule - 73, &one, 1, out, outEnd, inner);
    }
    if (rule == 68) {
        const duvi_rule_info* r = ruleRecord(c.block, attr);
        if (!r) return kOutNoMapping;
        // Lack of room is tested here because each failure of XMLRuleOut below becomes no mapping;
        // without this test a full output would lead to a substitute.
        if (r->n >= 1 && r->n <= 4 && outEnd - *out < r->n) return kOutFull;
        int written = 0;
        if (XMLRuleOut(r, cp, *out, &written, outEnd - *out)) return kOutNoMapping;
        *out += written;
        return kOutWritten;
    }
    if (rule == 72) {
        int outcome = 0;
        const int rc = dropRule(c.obj, out, outEnd, &outcome, c.depth);
        if (outcome == 3 && inner) *inner = rc;
        // Translates dropRule's numbers, where 1 is stop and 3 an error whose code was put into
        // *inner above.
        return outcome == 0 ? kOutWritten : outcome == 1 ? kOutStop : outcome == 2 ? kOutFull : kOutError;
    }
    duvi_trace1(u"%s(%d;2754): rule=%ld. abort()", rscpcId(1), __LINE__, static_cast<long>(rule));
    if (inner) *inner = RSCPEINTERN;
    return kOutError;
}
