// The table builder: input sequences into T1 trees, outputs into T2/T3.
#include "codepage/cache_builder.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "codepage/cache.h"
#include "codepage/cache_tables.h"
#include "codepage/cp_internal.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Deeper than any sequence (126 bytes): a table chain this long loops.
constexpr int kCacheBuilderMaxDepth = 130;

// Asked for anew on each use, so the helpers follow a switch between the published block and one
// under layout.
CCCC* blockCacheBuilder() { return duvi_write_block(); }

// Table numbers count in units of the table size from the start of the block. Number 0 would be
// the block header, which lets 0 stand for "no table" in return values.
uint32_t* t1(uint16_t n) {
    return reinterpret_cast<uint32_t*>(duvi_bytes(blockCacheBuilder()) + size_t{n} * kCcccT1Bytes);
}
uint32_t* t3(uint16_t m) {
    return reinterpret_cast<uint32_t*>(duvi_bytes(blockCacheBuilder()) + size_t{m} * kT3Bytes);
}

// Entries are written whole, with release ordering: a reader that sees an
// entry naming a table sees the table complete.
void put(uint32_t* e, uint32_t v) { std::atomic_ref<uint32_t>(*e).store(v, std::memory_order_release); }
void put(uint16_t* e, uint16_t v) { std::atomic_ref<uint16_t>(*e).store(v, std::memory_order_release); }

// The kind bits decide how the rest of an entry is read: a code, a rule, or the number of the next
// table. An entry of 0 is empty and is tested for separately.
uint32_t kind(uint32_t e) { return e & kT1KindMask; }
int lengthField(uint32_t e) { return static_cast<int>((e & kT1LengthMask) >> kT1LengthShift); }

int reportCacheBuilder(int code, int location, const VUN_UTF16* text, const VUN_UTF16* id,
                       const VUN_UTF16* format = nullptr, ...) {
    VUN_UTF16 par[128];
    int n = 0;
    if (format) {
        va_list ap;
        va_start(ap, format);
        n = vsnprintfU16(par, 128, format, ap);
        va_end(ap);
        if (n < 0) n = 0;
        // par holds 127 units and a terminator, so a larger count would make the error call read
        // past the text.
        if (n > 127) n = 127;
    }
    return rscpe__error(code, u'C', -1, kDuviModule, location, __LINE__, text, id, format ? par : nullptr, n,
                        nullptr, 0);
}

int cacheTooSmallCacheBuilder(int location) {
    return reportCacheBuilder(32, location, u"VUNPARAM(rsts/ccc/cachesize) too small", u"F1A",
                              u"cachesize&%ld&?&", static_cast<long>(blockCacheBuilder()->length));
}

// A broken tree: the block is marked for a reorganisation instead of ending
// the process.
int brokenTree(int location, const VUN_UTF16* text) {
    blockCacheBuilder()->overflow = 2;
    return reportCacheBuilder(RSCPEINTERN, location, text, u"CQ4");
}

// fillEmpty and fillBacktrace call each other: the first goes through the slots of a table, the
// second decides about one slot and descends again where it leads to a further table.
int fillBacktrace(uint32_t* x, uint32_t code, int length, int copyMode, int depth);

// Returns how many slots took the code. It goes over slots 0 to 256 and leaves 257 alone, which
// rscpei6__enter_in_126code fills with a call of its own.
int fillEmpty(uint32_t* e, uint32_t code, int length, int copyMode, int depth) {
    if (depth > kCacheBuilderMaxDepth) {
        brokenTree(201, u"fillCharInAllEmptySlots falls into a T1-loop.");
        return 0;
    }
    uint16_t t = rscpn1__next_t1(e, copyMode, length);
    if (!t) return 0;
    uint32_t* table = t1(t);
    int filled = 0;
    for (int i = 0; i <= 256; ++i) {
        // Catches a table with a slot that leads back to the same table; longer loops are ended by
        // the depth limit.
        if (table + i == e) {
            brokenTree(202, u"fillCharInAllEmptySlots falls into a T1-loop.");
            return filled;
        }
        filled += fillBacktrace(table + i, code, length, copyMode, depth + 1);
    }
    return filled;
}

// Stores the code together with the length of the sequence it stands for. Empty slots take it, as
// do codes stored with a shorter nonzero length. Codes with length 0, entered for their exact
// sequence, and rules stay. A fill with length 3 thus replaces one made with length 2, but not the
// other way round.
int fillBacktrace(uint32_t* x, uint32_t code, int length, int copyMode, int depth) {
    const uint32_t b =
        (code & 0xE0FFFFFFu) | ((static_cast<uint32_t>(length) << kT1LengthShift) & kT1LengthMask);
    const uint32_t v = *x;
    if (v == 0) {
        put(x, b);
        return 1;
    }
    switch (kind(v)) {
        case kT1Code:
            if (lengthField(v) != 0 && lengthField(v) < length) {
                put(x, b);
                return 1;
            }
            return 0;
        case kT1NextTab:
            return fillEmpty(x, code, length, copyMode, depth);
        default:
            return 0;
    }
}

// The table the walk starts in: the anchor, or the tree of an ISO-2022 group.
uint32_t* startTable(uint32_t* anchor, const VUN_UTF16* name, int copyMode, int prefix, bool rule, int* rc) {
    *rc = 0;
    // A negative prefix means a plain tree that starts at the anchor. For 0 to 11 the anchor's
    // first twelve slots each lead to the tree of one group, created here on first use.
    if (prefix < 0) return anchor;
    if (prefix >= 12) {
        VUN_UTF16 n[32];
        duvi_pad(n, 31, name, -1);
        n[duvi_strflen(n, 31)] = 0;
        *rc = reportCacheBuilder(1, 202, u"prefix ill.value [-1..11]", u"CQ4", u"%s&%s&%s&%d&&", n,
                                 u"ISO-2022", u"group", prefix);
        return nullptr;
    }
    uint16_t t = rscpn1__next_t1(anchor + prefix, copyMode, 0);
    if (!t) {
        *rc = rule ? reportCacheBuilder(32, 203, u"CCC overflow by rscpeir__enter_in_rule", u"F1A",
                                        u"cachesize&?&?&")
                   : cacheTooSmallCacheBuilder(203);
        return nullptr;
    }
    return t1(t);
}

// buf must hold 32 units: the name takes up to 31 and the terminator can land at index 31.
const VUN_UTF16* shortName(const VUN_UTF16* name, VUN_UTF16* buf) {
    duvi_pad(buf, 31, name, -1);
    buf[duvi_strflen(buf, 31)] = 0;
    return buf;
}

}  // namespace

// Turns a code or rule into a table so that longer sequences fit behind it. Slots 0 to 256 get the
// old entry, so the shorter sequence still applies whatever byte follows. If 41 is a code and 41
// 42 is entered, the slot of 41 becomes a table full of the old code with length 1, and slot 42
// can then take the new one. Returns 0 with the entry unchanged when there is no room.
uint16_t rscpce1__copy_enlongating_t1(uint32_t* entry, int depth) {
    const uint32_t old = *entry;
    uint16_t n = rscpc1__create_t1();
    if (!n) return 0;
    // An entry with a length keeps it; one with length 0 gets the depth, so the copies still
    // record how many bytes the old sequence had.
    const uint32_t v = lengthField(old)
                           ? old
                           : (old & ~kT1LengthMask) | ((static_cast<uint32_t>(depth) & 31) << kT1LengthShift);
    uint32_t* table = t1(n);
    for (int i = 0; i <= 256; ++i) table[i] = v;
    table[257] = 0;
    rscpct1__copied_t1_table(n);
    put(entry, kT1NextTab | n);
    return n;
}

// Gives the table behind an entry, making one if needed, and 0 if there is no room. Mode 0 works
// on linked tables in place; mode 1 first duplicates a linked table not yet copied in this pass,
// so the old one stays as it was. Other modes change nothing and return the low 16 bits, so the
// entry must already name a table.
uint16_t rscpn1__next_t1(uint32_t* entry, int copyMode, int depth) {
    const uint32_t e = *entry;
    if (copyMode != 0 && copyMode != 1) return static_cast<uint16_t>(e & 0xFFFF);
    if (kind(e) == kT1NextTab) {
        const uint16_t n = static_cast<uint16_t>(e & kT1ValueMask);
        if (copyMode == 0 || !T1_not_yet_copied(n)) return n;
        const uint16_t copy = rscpd1__duplicate_t1(n);
        if (!copy) return 0;
        rscpct1__copied_t1_table(copy);
        // The link may be changed only inside a table that was itself copied in this pass. Callers
        // walk from the top down, so a parent table is dealt with before its children.
        const uint16_t holder = t1_index_by_t1_ent_ptr(entry);
        if (T1_not_yet_copied(holder))
            fprintf(stderr, "*** Problem: rscpn1__next_t1 modifies T1 %d\n", holder);
        else
            put(entry, kT1NextTab | copy);
        return copy;
    }
    if (e == 0) {
        const uint16_t n = rscpc1__create_t1();
        if (n) {
            // New in this pass: changed in place, never copied again.
            rscpct1__copied_t1_table(n);
            put(entry, kT1NextTab | n);
        }
        return n;
    }
    // What is left is a code or a rule, which is widened into a table.
    return rscpce1__copy_enlongating_t1(entry, depth);
}

int fillCharInAllEmptySlots(uint32_t* entry, uint32_t code, int length, int copyMode) {
    return fillEmpty(entry, code, length, copyMode, 0);
}

int fillBacktraceCharIntoSlot(uint32_t* entry, uint32_t code, int length, int copyMode) {
    return fillBacktrace(entry, code, length, copyMode, 0);
}

// Enters one input sequence: the bytes before the last choose or create tables, and the last one
// picks the slot for the code. A three-byte sequence passes through two tables, with depths 1 and
// 2.
int rscpei6__enter_in_126code(uint32_t* anchor, const VUN_UTF16* name, uint32_t character, int copyMode,
                              int length, const unsigned char* bytes, int overwrite, int prefix) {
    // No length is put in, which marks the entry as exact and keeps later fills from replacing it.
    const uint32_t code = kT1Code | (character & kT1ValueMask);
    int rc = 0;
    uint32_t* cur = startTable(anchor, name, copyMode, prefix, false, &rc);
    if (!cur) return rc;
    if (length < 1 || length > 126) {
        VUN_UTF16 n[32];
        return reportCacheBuilder(1, 204, u"field CPCODELEN ill.value [1..126]", u"F22", u"%s&%d&%s&",
                                  shortName(name, n), length, u"CPCODELEN");
    }
    for (int i = 0; i + 1 < length; ++i) {
        uint16_t t = rscpn1__next_t1(cur + bytes[i], copyMode, i + 1);
        if (!t) return cacheTooSmallCacheBuilder(205);
        cur = t1(t);
    }
    uint32_t* s = cur + bytes[length - 1];
    const uint32_t v = *s;
    if (v == 0) {
        put(s, code);
    } else if (kind(v) == kT1Code) {
        // An existing code gives way only when overwrite is 1; otherwise the call still returns 0.
        if (overwrite == 1) put(s, code);
    } else if (kind(v) == kT1Rule) {
        // A rule also needs a code at least as long as itself: a rule of length 2 is replaced by a
        // two-byte code but not by a one-byte one.
        if (overwrite == 1 && length >= lengthField(v)) put(s, code);
    } else if (kind(v) == kT1NextTab) {
        // Longer sequences already hang below this slot, so the link must stay. The code goes into
        // the free slots beneath it and into slot 257 of the current table instead.
        fillCharInAllEmptySlots(s, code, length, copyMode);
        fillBacktraceCharIntoSlot(cur + 257, code, length, copyMode);
    }
    return 0;
}

// Enters a rule for a sequence. The walk follows existing tables and ends at the first slot that
// holds something else, where the kind of entry decides whether the rule is stored, placed one
// table deeper or dropped.
int rscpeir__enter_in_rule(uint32_t* anchor, const VUN_UTF16* name, int copyMode, uint16_t rule,
                           int attribute, int length, const unsigned char* bytes, int overwrite,
                           unsigned char firstFree, int prefix) {
    if (length < 1 || length > 126)
        return reportCacheBuilder(16, 206, u"rscpeir__enter_in_rule(..p_codelen..)", u"F1A", u"%d&", length);
    const uint32_t attr = static_cast<uint32_t>(attribute) << 13;
    // The attribute has six bits above the 13 of the rule number: 63 shifted by 13 is 0x7E000 and
    // fits, while 64 gives 0x80000 and is refused.
    if (attribute < 0 || (attr & ~0x7E000u)) {
        fprintf(stderr, "rscpeir__enter_in_rule: attr  %d  is too large to fit.\n", attribute);
        return reportCacheBuilder(1, 207, u"rule attr does not fit into T1", u"CQ4", u"%d&&&&&", attribute);
    }
    const uint32_t r = kT1Rule | ((static_cast<uint32_t>(length) << kT1LengthShift) & kT1LengthMask) | attr |
                       (rule & 0x1FFFu);
    int rc = 0;
    uint32_t* cur = startTable(anchor, name, copyMode, prefix, true, &rc);
    if (!cur) return rc;
    // Counts the bytes used up so far; k and i advance together while the walk follows tables.
    int k = 0;
    for (int i = 0; i < length; ++i) {
        uint32_t* s = cur + bytes[i];
        const uint32_t v = *s;
        if (kind(v) == kT1NextTab) {
            uint16_t t = rscpn1__next_t1(s, copyMode, k + 1);
            if (!t) return cacheTooSmallCacheBuilder(208);
            cur = t1(t);
            if (++k < length) continue;
            return 0;  // the sequence only leads on to longer ones
        }
        // A character code takes precedence over a rule, whatever overwrite says.
        if (kind(v) == kT1Code) return 0;
        if (kind(v) == kT1Rule) {
            // The low 19 bits are rule number and attribute, so the same rule stored with another
            // length counts as already present.
            if ((v & 0x7FFFFu) == (r & 0x7FFFFu) || overwrite != 1) return 0;
            ++k;
            // The new rule can take the slot when its own sequence ends here or the old rule
            // needed no more bytes. If the old rule has length 2 and only one byte is used up, the
            // slot is widened instead: the old rule fills the new table and the new rule takes
            // just the slot of the next byte.
            if (k >= length || k >= lengthField(v)) {
                put(s, r);
                return 0;
            }
            uint16_t t = rscpce1__copy_enlongating_t1(s, k);
            if (!t)
                return reportCacheBuilder(32, 209, u"CCC overflow by rscpeir__enter_in_rule", u"F1A",
                                          u"cachesize&?&?&");
            put(t1(t) + bytes[k], r);
            return 0;
        }
        // Empty or a shortcut.
        if (firstFree) {
            put(s, r);
            return 0;
        }
        // Without firstFree the rule belongs at its last byte, so tables are made for the bytes in
        // between. A last slot already in use marks the block for reorganisation.
        for (; length - i > 1; ++i) {
            uint16_t t = rscpn1__next_t1(cur + bytes[i], copyMode, i + 1);
            if (!t) return cacheTooSmallCacheBuilder(210);
            cur = t1(t);
        }
        uint32_t* last = cur + bytes[length - 1];
        if (*last == 0) {
            put(last, r);
            return 0;
        }
        blockCacheBuilder()->overflow = 2;
        return reportCacheBuilder(32, 211, u"Inconsistencies in T1", u"CQ4");
    }
    return 0;
}

// Moves the contents of a table into a new one and leaves the old number with a single link in
// slot 0. Holders of the old number stay valid, and the former tree becomes the one startTable
// finds for prefix 0. With no room nothing is changed.
uint16_t rscpp1__prepend_t1(uint16_t number) {
    uint16_t m = rscpc1__create_t1();
    if (!m) return 0;
    memcpy(t1(m), t1(number), kCcccT1Bytes);
    rscpct1__copied_t1_table(m);
    memset(t1(number), 0, kCcccT1Bytes);
    put(t1(number), kT1NextTab | m);
    return m;
}

// The T3 counterpart of rscpn1__next_t1. Entry values below 0x2000 have no block yet and get one;
// a T2 rule yields 0, so callers must expand or handle it first.
uint16_t rscpn3__next_t3(uint16_t* e, int copyMode) {
    const uint16_t v = *e;
    if (v < 0x2000) {
        uint16_t m = rscpc3__create_t3();
        if (m) {
            rscpct1__copied_t1_table(m);
            put(e, static_cast<uint16_t>(kT2T3 | m));
        }
        return m;
    }
    if ((v & kT2RuleMask) == kT2Rule) {
        fprintf(stderr, "rscpn3__next_t3 navigating onto T2-rule %d\n", v & 0x1FFF);
        return 0;
    }
    if (!(v & kT2T3)) return 0;
    const uint16_t m = v & 0x7FFF;
    // Mode 1 duplicates a block not yet copied in this pass and relinks the entry, so the old
    // block is not written.
    if (copyMode != 1 || !T1_not_yet_copied(m)) return m;
    uint16_t copy = rscpd3__duplicate_t3(m);
    if (!copy) return 0;
    rscpct1__copied_t1_table(copy);
    put(e, static_cast<uint16_t>(kT2T3 | copy));
    return copy;
}

namespace {

// The T2 entry of a character; null (reported) beyond the table.
uint16_t* t2EntryCacheBuilder(uint16_t* t2, uint32_t character) {
    // Bits above the low 24 are dropped before the range check; a character equal to
    // max_enhanced_uchar is still accepted.
    const uint32_t c = character & 0xFFFFFF;
    if (static_cast<int64_t>(c) > blockCacheBuilder()->max_enhanced_uchar) {
        reportCacheBuilder(RSCPEINVAL, 212, u"character beyond the output table", u"F5K", u"U+%06lx",
                           static_cast<unsigned long>(c));
        return nullptr;
    }
    // One entry covers 128 characters: U+20AC gives entry 0x41, and its low seven bits, 0x2C,
    // later select the slot in the T3 block.
    return t2 + ((c & 0xFFFF80) >> 7);
}

// A block that one T2 rule covers gets its T3 block back, each slot holding
// the rule, so that a character of it can take other output.
bool expandT2Rule(uint16_t* e) {
    const uint16_t v = *e;
    const uint16_t m = rscpc3__create_t3();
    if (!m) return false;
    uint32_t* blk = t3(m);
    // T2 keeps the attribute from bit 7, T3 from bit 8, so it has to be moved: attribute 3 with
    // rule 5 is 0x185 in the T2 entry and 0x305 in the slot, kind bits aside.
    const uint32_t slot = kT3Rule | static_cast<uint32_t>((v >> 7) & 63) << 8 | (v & 0x7Fu);
    for (int i = 0; i < 128; ++i) blk[i] = slot;
    blk[128] = 0;
    rscpct1__copied_t1_table(m);
    put(e, static_cast<uint16_t>(kT2T3 | m));
    return true;
}

// The slot for a character, or null when no T3 block could be had.
uint32_t* outSlot(uint16_t* t2, uint32_t character, int copyMode, int* rc) {
    uint16_t* e = t2EntryCacheBuilder(t2, character);
    if (!e) {
        *rc = RSCPEINVAL;
        return nullptr;
    }
    // Must come before rscpn3__next_t3, which refuses an entry that holds a T2 rule.
    if ((*e & kT2RuleMask) == kT2Rule && !expandT2Rule(e)) {
        *rc = 32;
        return nullptr;
    }
    uint16_t m = rscpn3__next_t3(e, copyMode);
    if (!m) {
        *rc = 32;
        return nullptr;
    }
    return t3(m) + (character & 0x7F);
}

// The slot value for 1..126 bytes (4 and more into the long-character area).
int slotValue(const unsigned char* bytes, int length, uint32_t* value) {
    // Up to three bytes fit in the slot itself, below the length in the top byte: 81 40 becomes
    // 0x02814000. From four bytes on, the low 24 bits hold an offset to the stored string.
    if (length <= 3) {
        uint32_t v = static_cast<uint32_t>(length) << 24;
        for (int i = 0; i < length; ++i) v |= static_cast<uint32_t>(bytes[i]) << (16 - 8 * i);
        *value = v;
        return 0;
    }
    int32_t off = 0;
    int rc = duvi_store_long_string(bytes, length, &off);
    if (rc) return rc;
    *value = (static_cast<uint32_t>(length) << 24) | (static_cast<uint32_t>(off) & 0xFFFFFF);
    return 0;
}

}  // namespace

int rscpeo1__enter_out_1code(uint16_t* t2, const VUN_UTF16*, uint32_t character, unsigned char byte,
                             int overwrite, int copyMode) {
    int rc = 0;
    uint32_t* slot = outSlot(t2, character, copyMode, &rc);
    if (!slot) return rc;
    // Here overwrite 3 replaces an existing output as well as 1; the longer-output functions
    // accept only 1.
    if (*slot && overwrite != 1 && overwrite != 3) return 0;
    put(slot, 0x01000000u | static_cast<uint32_t>(byte) << 16);
    return 0;
}

int rscpeo4__enter_out_4code(uint16_t* t2, const VUN_UTF16* name, uint32_t character, int length,
                             unsigned char b1, unsigned char b2, unsigned char b3, unsigned char b4,
                             int overwrite, int copyMode) {
    int rc = 0;
    uint32_t* slot = outSlot(t2, character, copyMode, &rc);
    if (!slot) {
        // Only the lack of a T3 block is reported here; a character out of range was already
        // reported when its T2 entry was looked up.
        if (rc != 32) return rc;
        return reportCacheBuilder(32, 213, u"enter output char, but no T3", u"F5K", u"U+%06lx",
                                  static_cast<unsigned long>(character & 0xFFFFFF));
    }
    if (*slot && overwrite != 1) return 0;
    if (length < 1 || length > 4) {
        VUN_UTF16 n[32];
        return reportCacheBuilder(1, 214, u"field CPCODELEN ill.value [1..4]", u"F22", u"%s&%d&%s&",
                                  shortName(name, n), length, u"CPCODELEN");
    }
    const unsigned char bytes[4] = {b1, b2, b3, b4};
    uint32_t v = 0;
    // A length of 4 passes the check above but no longer fits in the slot, so those bytes go to
    // the long-string area.
    rc = slotValue(bytes, length, &v);
    if (rc) return rc;
    put(slot, v);
    return 0;
}

int rscpeo6__enter_out_126code(uint16_t* t2, const VUN_UTF16* name, uint32_t character, int length,
                               const unsigned char* bytes, int overwrite, int copyMode) {
    int rc = 0;
    uint32_t* slot = outSlot(t2, character, copyMode, &rc);
    if (!slot) return rc;
    if (*slot && overwrite != 1) return 0;
    if (length < 5 || length > 126) {
        VUN_UTF16 n[32];
        const VUN_UTF16* ignore = duviHook_vungparam()(u"duvi/ignore_error/tcp07_cpcodelen");
        // Any value that is not empty and does not start with 0 turns the length error into a
        // warning. The call then returns 128 and leaves the slot as it was.
        if (ignore && ignore[0] && ignore[0] != u'0') {
            std::string nm = duvi_u16_to_utf8(shortName(name, n), static_cast<int>(strlenU16(n)));
            fprintf(stderr, "T=%s C=%05ld : len=%03d bytes=%02x %02x %02x %02x..\n", nm.c_str(),
                    static_cast<long>(character & 0xFFFFFF), length, bytes ? bytes[0] : 0,
                    bytes && length > 1 ? bytes[1] : 0, bytes && length > 2 ? bytes[2] : 0,
                    bytes && length > 3 ? bytes[3] : 0);
            rscpe__error(1, u'C', -1, kDuviModule, 215, __LINE__, u"(W) field CPCODELEN ill.value [5..126]",
                         u"F22", n, -1, u"duvi/ignore_error/tcp07_cpcodelen", -1);
            return 128;
        }
        return reportCacheBuilder(1, 216, u"field CPCODELEN ill.value [5..126]", u"F22", u"%s&%d&%s&",
                                  shortName(name, n), length, u"CPCODELEN");
    }
    uint32_t v = 0;
    rc = slotValue(bytes, length, &v);
    if (rc) return rc;
    put(slot, v);
    return 0;
}

// Stores a rule as a character's output and returns 512 if something different is already there.
// When the last character of a group of 128 arrives and the slots all agree, the T3 block is
// folded into one T2 rule, so the saving depends on that character coming last.
int rscpeor__enter_out_rule(uint16_t* t2, const VUN_UTF16*, uint32_t character, uint16_t rule, int attribute,
                            int, int copyMode) {
    uint16_t* e = t2EntryCacheBuilder(t2, character);
    if (!e) return RSCPEINVAL;
    uint16_t m = 0;
    const uint16_t ev = *e;
    if (ev < 0x2000) {
        m = rscpc3__create_t3();
        if (!m) return 32;
        rscpct1__copied_t1_table(m);
        put(e, static_cast<uint16_t>(kT2T3 | m));
    } else if ((ev & kT2RuleMask) == kT2Rule) {
        return (ev & 0x1FFF) == rule ? 0 : 512;
    } else if (ev & kT2T3) {
        m = rscpn3__next_t3(e, copyMode);
        if (!m) return 32;
    } else {
        return 512;
    }
    uint32_t* blk = t3(m);
    const uint32_t v = kT3Rule | ((static_cast<uint32_t>(attribute) << 8) & 0xFFFF00u) | (rule & 0x7Fu);
    uint32_t* slot = blk + (character & 0x7F);
    if (*slot == 0)
        put(slot, v);
    else if (*slot != v)
        return 512;
    if ((character & 0x7F) != 127) return 0;
    const uint32_t e0 = blk[0];
    const uint32_t attr0 = (e0 >> 8) & 0xFFFF;
    // Folding needs an attribute that fits the six bits of a T2 rule, and an empty free_t3, which
    // has room for one block number.
    if (!(e0 & kT3Rule) || attr0 > 63 || blockCacheBuilder()->free_t3 != 0) return 0;
    for (int j = 1; j < 128; ++j)
        if (blk[j] != e0) return 0;
    // The entry becomes the rule before the block is cleared, so it does not name a block being
    // wiped. expandT2Rule reverses this packing.
    put(e, static_cast<uint16_t>(kT2Rule | attr0 << 7 | (rule & 0x7F)));
    memset(blk, 0, kT3Bytes);
    blockCacheBuilder()->free_t3 = m;
    --blockCacheBuilder()->noof_t3;
    return 0;
}

// Removes a character's output by zeroing its slot. An entry without a block has nothing to remove
// and gives 0; one covered by a T2 rule is not expanded here and gives 512.
int duvi_clear_out_1code(uint16_t* t2, uint32_t character, int copyMode) {
    uint16_t* e = t2EntryCacheBuilder(t2, character);
    if (!e) return RSCPEINVAL;
    const uint16_t v = *e;
    if (v < 0x2000) return 0;
    if (!(v & kT2T3)) return 512;
    // In mode 1 this may move the entry to a copy, so the slot has to be taken from the number
    // returned, not from the value read before.
    const uint16_t m = rscpn3__next_t3(e, copyMode);
    if (!m) return 32;
    put(t3(m) + (character & 0x7F), 0u);
    return 0;
}
