// The T1 input step with its broken-character and end-of-input steps, the
// methods tab and l_tab, and the East Asian fallback that converts one
// character the way tab does.
#include <atomic>
#include <cstring>

#include "codepage/conv_internal.h"
#include "codepage/conv_methods.h"
#include "codepage/conv_t1.h"
#include "codepage/icons.h"

namespace {

constexpr int kContinue = -1;  // the character goes on with the next byte

// An empty function the rule 71 calls; a place to set a breakpoint.
void ruleattrbreak() {}

// One code point through the output step, and the no-mapping step when the
// tables hold nothing for it.
int output(duviRun& r, duviOutCtx& c, uint32_t cp, const unsigned char* charEnd, int* inner) {
    switch (duvi_output_step(c, cp, &r.outPos, r.outEnd, inner)) {
        case kOutWritten:
            return kT1Done;
        case kOutFull:
            return kT1Full;
        case kOutStop:
            return kT1Stop;
        case kOutError:
            return kT1Error;
        default:
            break;
    }
    switch (duvi_no_mapping_step(c, &r.outPos, r.outEnd, charEnd, r.charStart, inner)) {
        case kOutWritten:
            return kT1Done;
        case kOutFull:
            return kT1Full;
        case kOutError:
            return kT1Error;
        default:
            return kT1Stop;
    }
}

// The character length of a one-byte, two-byte or code entry: the input
// cursor moves to charStart + len. False when len reaches past the input.
bool applyLength(const duviRun& r, uint32_t e, const unsigned char** p) {
    const ptrdiff_t len = (e & kT1LengthMask) >> kT1LengthShift;
    if (len == 0 || len == *p - r.charStart) return true;
    if (len > r.inEnd - r.charStart) return false;
    *p = r.charStart + len;
    return true;
}

uint32_t be32ConvTab(const unsigned char* b) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}
uint32_t le32(const unsigned char* b) {
    return uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0];
}
bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bytes an input rule reads from the character start; 0 for none.
int ruleNeeds(int rule, uint32_t attr, const CCCC* b) {
    switch (rule) {
        case 12:
            return 1;
        case 10:
        case 14:
        case 50:
            return 2;
        case 51:
            return 3;
        case 11:
        case 13:
        case 15:
        case 16:
        case 52:
            return 4;
        case 55:
            return 5;
        case 53:
        case 54:
            return 6;
        case 56:
        case 57:
            return 12;
        case 68: {
            const int count = b->ruleInfo_count < kDuviRuleInfoMax ? b->ruleInfo_count : kDuviRuleInfoMax;
            if (attr >= static_cast<uint32_t>(count)) return -1;
            const int n = b->ruleInfo[attr].n;
            return n >= 1 && n <= 4 ? n : -1;
        }
        default:
            return -1;
    }
}

// Decodes the bytes of an input rule. False for a sequence the rule refuses:
// overlong UTF-8 and values above U+10FFFF are refused (a filter that looks
// for '/' must not meet it as E0 80 AF), as are 32-bit values above the
// internal characters; encoded surrogates pass, peers rely on them.
bool decodeRule(int rule, uint32_t attr, const unsigned char* b, int need, const duviOutCtx& c,
                int* brokenLen, uint32_t* cp) {
    switch (rule) {
        case 10:
            *cp = uint32_t{b[0]} << 8 | b[1];
            return true;
        case 14:
            *cp = uint32_t{b[1]} << 8 | b[0];
            return true;
        case 11:
        case 15:
            *cp = rule == 11 ? be32ConvTab(b) : le32(b);
            return *cp <= 0x10FFFF || *cp <= c.ucharMax;
        case 13:
        case 16: {
            const unsigned char hi0 = rule == 13 ? b[0] : b[1], lo0 = rule == 13 ? b[1] : b[0];
            const unsigned char hi1 = rule == 13 ? b[2] : b[3], lo1 = rule == 13 ? b[3] : b[2];
            if (((hi0 & 0xFC) == 0xD8) != ((hi1 & 0xFC) == 0xDC)) return false;
            *cp = ((uint32_t{hi0} & 3) << 18) + (uint32_t{lo0} << 10) + ((uint32_t{hi1} & 3) << 8) + lo1 +
                  0x10000;
            return true;
        }
        case 12:
            *cp = b[0] & 0x7Fu;
            return true;
        case 50:
            *cp = ((b[0] & 0x1Fu) << 6) + (b[1] & 0x3Fu);
            return cont(b[1]) && *cp >= 0x80;
        case 51:
            *cp = ((b[0] & 0x0Fu) << 12) + ((b[1] & 0x3Fu) << 6) + (b[2] & 0x3Fu);
            return cont(b[1]) && cont(b[2]) && *cp >= 0x800;
        case 52:
            *cp = ((b[0] & 7u) << 18) + ((b[1] & 0x3Fu) << 12) + ((b[2] & 0x3Fu) << 6) + (b[3] & 0x3Fu);
            return cont(b[1]) && cont(b[2]) && cont(b[3]) && *cp >= 0x10000 && *cp <= 0x10FFFF;
        case 53:
        case 54:
        case 55:
        case 56:
        case 57: {
            static constexpr int first[] = {3, 2, 3, 7, 4}, second[] = {5, 4, 4, 11, 8},
                                 broken[] = {2, 2, 3, 4, 4};
            const int k = rule - 53;
            *cp = duvi__GetIcon_AA_i(b[first[k]], b[second[k]]);
            if (*cp) return true;
            *brokenLen = broken[k];
            return false;
        }
        case 68:
            return XMLRuleIn(&c.block->ruleInfo[attr], cp, b, need) == 0;
        default:
            return false;
    }
}

// An input rule entry read at p (the walk's position after its byte).
int inputRule(duviRun& r, duviOutCtx& c, const duviT1Walk& w, uint32_t e, const unsigned char* p,
              uint32_t table, int* inner) {
    const int rule = static_cast<int>(e & 0x1FFF);
    const uint32_t attr = (e >> 13) & 0x3F;
    if (rule == 71) {
        set_in_last_2022_used(r.obj, attr & 0x0F);
        ruleattrbreak();
        r.inPos = p;
        return kT1Done;
    }
    const int need = ruleNeeds(rule, attr, c.block);
    if (need < 0) return duvi_t1_broken(r, c, w, p, table, inner);
    if (r.inEnd - r.charStart < need) {
        r.inPos = p;
        return kT1Incomplete;
    }
    uint32_t cp = 0;
    if (!decodeRule(rule, attr, r.charStart, need, c, &r.brokenLen, &cp))
        return duvi_t1_broken(r, c, w, p, table, inner);
    r.inPos = r.charStart + need;
    return output(r, c, cp, r.inPos, inner);
}

// One byte of the walk at *p in *table: an outcome, or kContinue with the
// next table.
inline int step(duviRun& r, duviOutCtx& c, const duviT1Walk& w, const unsigned char** p, uint32_t* table,
                int* inner) {
    const uint32_t e = duvi_t1_table(w, *table)[**p];
    ++*p;
    switch (e & kT1KindMask) {
        case kT1OneByte:
        case kT1TwoBytes: {
            if (!applyLength(r, e, p)) {
                r.inPos = *p;
                return kT1Incomplete;
            }
            const bool two = (e & kT1KindMask) == kT1TwoBytes;
            if (r.outEnd - r.outPos < (two ? 2 : 1)) return kT1Full;
            if (two) *r.outPos++ = static_cast<unsigned char>(e >> 8);
            *r.outPos++ = static_cast<unsigned char>(e);
            r.inPos = *p;
            return kT1Done;
        }
        case kT1Code:
            if (!applyLength(r, e, p)) {
                r.inPos = *p;
                return kT1Incomplete;
            }
            r.inPos = *p;
            return output(r, c, e & kT1ValueMask, *p, inner);
        case kT1NextTab: {
            const uint32_t n = e & kT1ValueMask;
            if (n < w.lo || n > w.hi) return duvi_t1_broken(r, c, w, *p, *table, inner);
            *table = n;
            return kContinue;
        }
        case kT1Rule:
            return inputRule(r, c, w, e, *p, *table, inner);
        default:
            return duvi_t1_broken(r, c, w, *p, *table, inner);
    }
}

// The T1 input step; the fallback's variant knows no end-of-input entry.
inline int oneChar(duviRun& r, duviOutCtx& c, const duviT1Walk& w, int* inner) {
    const unsigned char* p = r.charStart;
    uint32_t table = w.start;
    for (;;) {
        if (p == r.inEnd) return duvi_t1_end_of_input(r, c, w, p, table, inner);
        const int o = step(r, c, w, &p, &table, inner);
        if (o != kContinue) return o;
    }
}

// The substitute of a broken character, with the further ones mbc_copy asks
// for; all or none of them stay in the output, with their shift state.
int substitute(duviRun& r, int brokenLen, int* inner) {
    duviCObj_t* o = r.obj;
    unsigned char* const mark = r.outPos;
    const uint32_t shift = out_last_2022_used(o);
    const int mode = h_mbc_copy.load(std::memory_order_relaxed);
    const int count = brokenLen > 1 && (mode == 2 || mode == 3) ? brokenLen / duvi_space_len(o) : 1;
    for (int i = 0; i < (count < 1 ? 1 : count); ++i) {
        const int rc = duvi_encode_pinned(r.block, o, &r.outPos, r.outEnd, o->subst_code_U4);
        if (rc == 0) continue;
        r.outPos = mark;
        set_out_last_2022_used(o, shift);
        if (rc == RSCPETOOLONG) return kT1Full;
        *inner = rc;
        return kT1Error;
    }
    ++o->noof_subst;
    return kT1Done;
}

uint32_t unit(const unsigned char* p, bool little) {
    return little ? uint32_t{p[1]} << 8 | p[0] : uint32_t{p[0]} << 8 | p[1];
}

// The units from ip on whose walk ends in the rule entry `rule` (a first
// byte naming a table whose entry for the second is that rule) and whose T3
// entry holds their bytes; returns where the run of them ends. The tables
// are copied into locals: a byte written through op could otherwise be any
// of them, and each unit would load them again.
inline const unsigned char* ucs2Units(const duviT1Walk& walk, const uint32_t* start, uint32_t rule,
                                      bool little, const duviOutCtx& ctx, const unsigned char* ip,
                                      const unsigned char* end, unsigned char*& out, unsigned char* outEnd) {
    const duviT1Walk w = walk;
    const duviOutCtx c = ctx;
    duviT3Memo memo;
    unsigned char* op = out;
    while (end - ip >= 2) {
        const uint32_t e = start[ip[0]];
        if ((e & kT1KindMask) != kT1NextTab || (e & kT1ValueMask) < w.lo || (e & kT1ValueMask) > w.hi ||
            duvi_t1_table(w, e & kT1ValueMask)[ip[1]] != rule ||
            !duvi_write_plain_memo(c, memo, unit(ip, little), op, outEnd))
            break;
        ip += 2;
    }
    out = op;
    return ip;
}

}  // namespace

duviT1Walk duvi_t1_walk(const duviRun& r) {
    const CCCC* b = r.block;
    const uint32_t lo = static_cast<uint32_t>((b->first_t1 + kCcccT1Bytes - 1) / kCcccT1Bytes);
    const uint32_t hi = static_cast<uint32_t>(b->end_t2 / kCcccT1Bytes - 1);
    return {duvi_bytes(b), lo < 1 ? 1 : lo, hi, static_cast<uint32_t>(r.obj->in_no), r.obj->broken == 1};
}

int duvi_t1_char(duviRun& r, duviOutCtx& c, const duviT1Walk& w, int* inner) {
    return oneChar(r, c, w, inner);
}

int duvi_t1_broken(duviRun& r, duviOutCtx& c, const duviT1Walk& w, const unsigned char* p, uint32_t table,
                   int* inner) {
    if (w.broken) return w.broken(r, c, w, p, table, inner);
    const duviCObj_t* o = r.obj;
    const int L = r.brokenLen < 1 ? 1 : r.brokenLen;
    const ptrdiff_t read = p - r.charStart;
    const ptrdiff_t skip = read > L ? read - 1 : L;
    // A broken character cut by the input end is an incomplete one: the
    // skip never passes the end, and a second call gets the whole character.
    if (skip > r.inEnd - r.charStart) return duvi_t1_end_of_input(r, c, w, r.inEnd, table, inner);
    if (o->use_c_subst) {
        const int rc = substitute(r, L, inner);
        if (rc == kT1Done) r.inPos = r.charStart + skip;
        return rc;
    }
    if (o->use_1_copy) {
        if (r.outEnd - r.outPos < skip) return kT1Full;
        memcpy(r.outPos, r.charStart, static_cast<size_t>(skip));
        r.outPos += skip;
        r.inPos = r.charStart + skip;
        ++r.obj->noof_subst;
        return kT1Done;
    }
    r.inPos = p;
    return kT1Stop;
}

int duvi_t1_end_of_input(duviRun& r, duviOutCtx& c, const duviT1Walk& w, const unsigned char* p,
                         uint32_t table, int* inner) {
    r.inPos = p;
    if (!w.endEntry) return kT1Incomplete;
    const uint32_t e = duvi_t1_table(w, table)[256];
    if ((e & kT1KindMask) != kT1Code || !applyLength(r, e, &p)) return kT1Incomplete;
    r.inPos = p;
    return output(r, c, e & kT1ValueMask, p, inner);
}

int duvi_t1_exit(duviRun& r, int outcome, int inner, int line) {
    switch (outcome) {
        case kT1Full:
            return duvi_run_output_full(r);
        case kT1Incomplete:
            return duvi_run_incomplete(r);
        case kT1Error:
            r.encoderCode = inner ? inner : RSCPEINTERN;
            return duvi_run_error(r, line);
        default:
            return duvi_run_not_convertible(r);
    }
}

int duvi_method_tab(duviRun& r) {
    if (int rc = duvi_run_preamble(r, r.obj->method == VUNCCM_l_tab, 67, 34)) return rc;
    duviOutCtx c = duvi_out_ctx(r.block, r.obj, r.outStart);
    const duviT1Walk w = duvi_t1_walk(r);
    const uint32_t* const start = duvi_t1_table(w, w.start);
    const int space = duvi_space_len(r.obj);
    // The cursors live in locals: stores through the output would otherwise
    // make the compiler reload them from the run for every byte.
    const unsigned char* ip = r.inPos;
    const unsigned char* const end = r.inEnd;
    unsigned char* op = r.outPos;
    unsigned char* const outEnd = r.outEnd;
    while (ip < end) {
        // Four two-byte entries of length 0 or 1 at a time (the shortcut of a
        // single-byte page into UTF-16): one test for the four.
        while (end - ip >= 4 && outEnd - op >= 8) {
            const uint32_t e0 = start[ip[0]], e1 = start[ip[1]], e2 = start[ip[2]], e3 = start[ip[3]];
            if (((e0 & e1 & e2 & e3) & 0xFE000000u) != kT1TwoBytes ||
                ((e0 | e1 | e2 | e3) & 0xFE000000u) != kT1TwoBytes)
                break;
            const uint64_t eight = uint64_t{__builtin_bswap16(static_cast<uint16_t>(e0))} |
                                   uint64_t{__builtin_bswap16(static_cast<uint16_t>(e1))} << 16 |
                                   uint64_t{__builtin_bswap16(static_cast<uint16_t>(e2))} << 32 |
                                   uint64_t{__builtin_bswap16(static_cast<uint16_t>(e3))} << 48;
            memcpy(op, &eight, 8);
            op += 8;
            ip += 4;
        }
        if (ip == end) break;
        // A one- or two-byte entry of the start table (what a shortcut
        // makes of every plain character) needs no call.
        const uint32_t e = start[*ip];
        if ((e & kT1LengthMask) <= (1u << kT1LengthShift)) {
            if ((e & kT1KindMask) == kT1OneByte && op < outEnd) {
                *op++ = static_cast<unsigned char>(e);
                ++ip;
                continue;
            }
            if ((e & kT1KindMask) == kT1TwoBytes && outEnd - op >= 2) {
                const uint16_t two = __builtin_bswap16(static_cast<uint16_t>(e));
                memcpy(op, &two, 2);
                op += 2;
                ++ip;
                continue;
            }
        }
        // A character of one byte, or of two whose first names the table of
        // the second, written here when its entry holds the bytes or its T3
        // entry does.
        {
            uint32_t ce = e;
            const unsigned char* next = ip + 1;
            if ((e & kT1KindMask) == kT1NextTab && end - ip >= 2 && (e & kT1ValueMask) >= w.lo &&
                (e & kT1ValueMask) <= w.hi) {
                ce = duvi_t1_table(w, e & kT1ValueMask)[ip[1]];
                next = ip + 2;
            }
            const ptrdiff_t len = (ce & kT1LengthMask) >> kT1LengthShift;
            if (len == 0 || len == next - ip) {
                const uint32_t kind = ce & kT1KindMask;
                bool done = false;
                if (kind == kT1TwoBytes && outEnd - op >= 2) {
                    op[0] = static_cast<unsigned char>(ce >> 8);
                    op[1] = static_cast<unsigned char>(ce);
                    op += 2;
                    done = true;
                } else if (kind == kT1OneByte && op < outEnd) {
                    *op++ = static_cast<unsigned char>(ce);
                    done = true;
                } else if (kind == kT1Code) {
                    done = duvi_write_plain(c, ce & kT1ValueMask, op, outEnd);
                }
                if (done) {
                    ip = next;
                    continue;
                }
            }
            // A UCS-2 unit by input rule 14 or 10 (UTF-16 read through the
            // tables), and the units after it that take the same road.
            if ((ce & kT1KindMask) == kT1Rule && end - ip >= 2) {
                const uint32_t rule = ce & 0x1FFF;
                const bool little = rule == 14;
                if ((little || rule == 10) && duvi_write_plain(c, unit(ip, little), op, outEnd)) {
                    ip += 2;
                    ip = ucs2Units(w, start, ce, little, c, ip, end, op, outEnd);
                    continue;
                }
            }
        }
        r.inPos = r.charStart = ip;
        r.outPos = op;
        r.brokenLen = space;
        int inner = 0;
        const int o = oneChar(r, c, w, &inner);
        if (o != kT1Done) return duvi_t1_exit(r, o, inner, __LINE__);
        ip = r.inPos;
        op = r.outPos;
    }
    r.inPos = r.charStart = ip;
    r.outPos = op;
    return duvi_run_normal_end(r);
}

void CONVERT_ONE_CHAR_FAILING_DBTABLE_EAST_LIB(duviCObj_t* obj, const unsigned char** in,
                                               const unsigned char* inEnd, unsigned char* runOutStart,
                                               unsigned char** out, unsigned char* outEnd, int32_t startT1,
                                               int brokenLen, int* result, int* cls) {
    *result = kT1Done;
    if (*in >= inEnd) return;
    duviRun r;
    r.obj = obj;
    r.block = duvi_pin_block();
    if (!r.block || !duvi_obj_in_no_sound(r.block, startT1) || !duvi_obj_out_no_sound(r.block, obj->out_no)) {
        *result = kT1Stop;
        return;
    }
    r.inStart = r.inPos = r.charStart = *in;
    r.inEnd = inEnd;
    r.outStart = r.outPos = *out;
    r.outEnd = outEnd;
    r.brokenLen = brokenLen;
    duviOutCtx c = duvi_out_ctx(r.block, obj, runOutStart);
    duviT1Walk w = duvi_t1_walk(r);
    w.start = static_cast<uint32_t>(startT1);
    w.endEntry = false;
    int inner = 0;
    *result = oneChar(r, c, w, &inner);
    if (*result == kT1Error && cls) *cls = inner;
    *in = r.inPos;
    *out = r.outPos;
}
