// T1 shortcuts: for a pair of 7-bit compatible pages, a copy of the source's
// T1 table whose entries write the target's one or two bytes themselves, so
// tab needs no output lookup. Built inside activation under the write
// permission; shared by every converter of the pair through the two rows'
// chains.
#include <cstring>

#include "codepage/conv_internal.h"
#include "codepage/conv_output.h"
#include "codepage/conv_shortcut.h"
#include "runtime/u16printf.h"

namespace {

// The slot of ctrlcodes 1 and ownCh 0, the only settings a shortcut serves.
constexpr int kSlot = 1;
// Next-table chains of single-byte pages are short; a cycle stops here.
constexpr int kConvShortcutMaxDepth = 8;

bool sevenBit(const duvi_cp_row* row) {
    return (row->flags & (kDuviRowFirstFlagX | kDuviRowIs1160Or8341 | kDuviRowIs1101)) ||
           cpIsCode(row->codepage, "1101");
}

int tooSmallConvShortcut(const CCCC* b, int location) {
    VUN_UTF16 par[40];
    const int n = snprintfU16(par, 40, u"cachesize&%ld&?&", static_cast<long>(b->length));
    return duvi_conv_error(RSCPETOOLONG, -1, location, __LINE__, u"VUNPARAM(rsts/ccc/cachesize) too small",
                           u"F1A", par, n);
}

bool t1Sound(const CCCC* b, uint32_t n) { return duvi_obj_in_no_sound(b, static_cast<int32_t>(n)); }

// The entry that writes code point c of a code entry e directly, or 0.
uint32_t directConvShortcut(const CCCC* b, const duviCObj_t* o, uint32_t e, int index) {
    const uint32_t c = e & kT1ValueMask;
    if (c > static_cast<uint32_t>(b->max_enhanced_uchar)) return 0;
    const uint16_t d = reinterpret_cast<const uint16_t*>(duvi_bytes(b) + o->out_no)[c >> 7];
    const uint32_t len = e & kT1LengthMask;
    // The two bytes the output step writes for rules 10 and 14: the code
    // point's low 16 bits, also above U+FFFF.
    auto unicode = [&](int rule) -> uint32_t {
        if (rule == 10) return kT1TwoBytes | len | (c & 0xFFFF);
        if (rule == 14) return kT1TwoBytes | len | (c & 0xFF) << 8 | (c >> 8 & 0xFF);
        return 0;
    };
    if ((d & kT2RuleMask) == kT2Rule) {
        const int rule = d & 0x7F;
        if (rule != 10 && rule != 14 && rule != 13 && rule != 16)
            duvi_trace1(u"%3d Rulebased__t1e__to__l_out__and_break RSCPCCT2E_KIND_RULE %d", index, rule);
        return unicode(rule);
    }
    if (!(d & kT2T3) || (d & 0x7FFFu) > static_cast<uint32_t>(b->end_t2 / kT3Bytes - 1)) return 0;
    const uint32_t t = duvi_t3(b, d & 0x7FFFu)[c & 0x7F];
    if (t & kT3Rule) return unicode(static_cast<int>(t & 0x7F));
    const uint32_t first = (t >> 16) & 0xFF, second = (t >> 8) & 0xFF;
    switch (t >> 24) {
        case 1:
            return kT1OneByte | len | first;
        case 2:
            return kT1TwoBytes | len | first << 8 | second;
        default:
            return 0;
    }
}

int intoOneT1(duviCObj_t* o, uint32_t table, int write, duvi_t1_shortcut* entry, int depth) {
    CCCC* b = rscpmpGet();
    if (!b || !t1Sound(b, table) || depth > kConvShortcutMaxDepth) return 0;
    auto* t = reinterpret_cast<uint32_t*>(duvi_bytes(b) + size_t{table} * kCcccT1Bytes);
    for (int i = 0; i < 256; ++i) {
        const uint32_t e = t[i];
        if ((e & kT1KindMask) == kT1Code) {
            const uint32_t n = directConvShortcut(b, o, e, i);
            if (!n) continue;
            if (!write) return 128;
            t[i] = n;
        } else if ((e & kT1KindMask) == kT1NextTab) {
            const uint32_t next = e & kT1ValueMask;
            const int rc = intoOneT1(o, next, 0, entry, depth + 1);
            if (rc != 128) {
                if (rc) return rc;
                continue;
            }
            if (!write) return 128;
            const uint16_t copy = rscpd1__duplicate_t1(static_cast<uint16_t>(next));
            if (!copy) return tooSmallConvShortcut(b, 244);
            ++entry->duplicated;
            rscpct1__copied_t1_table(copy);
            t[i] = (e & ~kT1ValueMask) | copy;
            if (int r = intoOneT1(o, copy, 1, entry, depth + 1)) return r;
        }
    }
    return 0;
}

duvi_t1_shortcut* record(CCCC* b, int32_t offset) {
    if (offset < b->end_t2 || int64_t{offset} + int64_t{sizeof(duvi_t1_shortcut)} > b->length) return nullptr;
    return reinterpret_cast<duvi_t1_shortcut*>(duvi_bytes(b) + offset);
}

}  // namespace

bool t1shortcutPossible(const duviCObj_t* o) {
    return !o->in_ambiguous && !o->out_ambiguous && (o->enforce_f1 == 0 || o->enforce_f1 == 1);
}

bool t1shortcutWanted(const duviCObj_t* o, const duvi_cp_row* in, const duvi_cp_row* out) {
    return o->method == VUNCCM_tab && o->ctrlcodes == 1 && o->ownCh == 0 && in && out && sevenBit(in) &&
           sevenBit(out);
}

bool t1shortcutEntered(const duviCObj_t* o, const duvi_cp_row* in, const duvi_cp_row*,
                       const duvi_t1_shortcut** entry) {
    CCCC* b = rscpmpGet();
    int32_t off = in->first_shortcut_in;
    for (int k = 0; k < in->n_shortcut_in && b; ++k) {
        const duvi_t1_shortcut* s = record(b, off);
        if (!s) break;
        if (!memcmp(s->outcode, o->outcode, sizeof s->outcode)) {
            *entry = s;
            return true;
        }
        off = s->next_in;
    }
    return false;
}

int enterShortcutIntoOneT1(duviCObj_t* o, uint32_t table, int write, duvi_t1_shortcut* entry) {
    return intoOneT1(o, table, write, entry, 0);
}

// The rows change only when the shortcut is complete: a failure leaves no
// half-entered chain and no source table changed.
int enterT1shortcut(duviCObj_t* o, duvi_cp_row* in, duvi_cp_row* out, const duvi_t1_shortcut** entry) {
    duvi_t1_shortcut fresh{};
    memcpy(fresh.incode, in->codepage, sizeof fresh.incode);
    memcpy(fresh.outcode, o->outcode, sizeof fresh.outcode);
    int32_t offset = 0;
    void* address = nullptr;
    if (int rc = rscpsc7__store_in_cache_7(&fresh, sizeof fresh, &offset, &address)) return rc;
    CCCC* b = rscpmpGet();
    duvi_t1_shortcut* s = record(b, offset);
    if (!s) return RSCPEINTERN;
    // A table that needs no change is the shortcut itself; only a copy
    // takes the slot's words along.
    const duvi_cp_in_variant& slot = in->in[kSlot];
    s->t1 = slot.anchor_t1;
    // A copy that finds no room flags the block as overflowing; the failure
    // gives its tables back, so the block is sound and keeps its flag.
    const int32_t overflow = b->overflow;
    int rc = enterShortcutIntoOneT1(o, static_cast<uint32_t>(o->in_no), 0, s);
    if (rc == 128) {
        // A copy that finds no room gives back the tables taken since the
        // saved state: only this shortcut's, never another pair's shortcut
        // that runs still read.
        rscpsst__save_state_of_tabs();
        rscpsct1__start_copying_of_t1_tables(
            static_cast<uint16_t>(std::min(b->first_t2 / kCcccT1Bytes, 0xFFFF)));
        const uint16_t copy = rscpd1__duplicate_t1(static_cast<uint16_t>(o->in_no));
        if (!copy) {
            rc = tooSmallConvShortcut(b, 243);
        } else {
            s->t1 = copy;
            s->sequences = slot.n_sequences;
            s->longest = slot.longest;
            rscpct1__copied_t1_table(copy);
            ++s->duplicated;
            rc = enterShortcutIntoOneT1(o, copy, 1, s);
            if (rc == 128)
                rc = duvi_conv_error(RSCPEINTERN, -1, 245, __LINE__,
                                     u"T1-Copy rejected though it was allowed?", u"F6S", u"P", 1,
                                     u"T1-Copy rejected though it was allowed?", -1);
        }
        rscpfct1__finish_copying_of_t1_tables();
    }
    if (rc) {
        b->overflow = overflow;
        return rc;
    }
    if (in->n_shortcut_in < 255 && out->n_shortcut_out < 255) {
        s->next_in = in->first_shortcut_in;
        in->first_shortcut_in = offset;
        ++in->n_shortcut_in;
        s->next_out = out->first_shortcut_out;
        out->first_shortcut_out = offset;
        ++out->n_shortcut_out;
    }
    *entry = s;
    return 0;
}

int useT1shortcut(duviCObj_t* o, const duvi_cp_row*, const duvi_cp_row*, const duvi_t1_shortcut* entry) {
    o->in_no = entry->t1;
    return 0;
}
