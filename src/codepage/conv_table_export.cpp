// The export of single-byte and double-byte conversion tables to UTF-16 and
// back, read from the cache's T1, T2 and T3 tables of an activated object.
#include <atomic>
#include <cstring>

#include "codepage/cache_pin.h"
#include "codepage/cache_tables.h"
#include "codepage/conv_export.h"
#include "codepage/conv_internal.h"
#include "codepage/conv_queries.h"
#include "codepage/cp_hooks.h"
#include "codepage/enum_names.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Rule numbers as they stand in the low 7 bits of a T3 or T2 entry. outputValue accepts this one
// alone and answers it with the substitute; the other two matter in the double-byte export to
// Unicode.
constexpr uint32_t kRuleZRange = 72;  // out_rule_ZRange: no output
constexpr uint32_t kRuleU22h = 13;    // surrogate pair, big-endian
constexpr uint32_t kRuleU22l = 16;    // surrogate pair, little-endian

int reportConvTableExport(int code, int location, int line, const VUN_UTF16* par1, int len1,
                          const VUN_UTF16* par2 = nullptr, int len2 = 0) {
    return duvi_conv_error(code, -1, location, line, u"no shortcut conversion table", u"CP9", par1, len1,
                           par2, len2);
}

// A cause line "(in->out): ..." of at most 100 units.
template <typename... A>
int cause(VUN_UTF16* buf, const duviCObj_t* o, const VUN_UTF16* format, A... args) {
    snprintfU16(buf, 100, format, 4, o->incode, 4, o->outcode, args...);
    return static_cast<int>(strlenU16(buf));
}

// The 2048 reports of the table walks: parameter 1 the bytes shown, 2 the cause.
template <typename... A>
int entryError(int location, int line, const duviCObj_t* o, const unsigned char* bytes, int n,
               const VUN_UTF16* format, A... args) {
    VUN_UTF16 p1[48], p2[100];
    const int n1 = show_bytes(p1, bytes, n);
    const int n2 = cause(p2, o, format, args...);
    return reportConvTableExport(RSCPENOCONV, location, line, p1, n1, p2, n2);
}

// A code point's two low bytes, low byte first, for show_bytes.
struct LowBytes {
    unsigned char b[2];
    // The casts drop everything above bit 15, so a supplementary code point is reported without
    // its plane: U+1F600 is shown as the bytes 00 F6.
    explicit LowBytes(uint32_t c) : b{static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8)} {}
};

// The settings a shortcut needs, or 16 with the settings text (blanks after
// the colons unless tight; cut at limit units).
int settingsError(const duviCObj_t* o, int location, int line, bool tight, int limit) {
    // The limit must not exceed the 200 units of par; callers pass 200 or 80.
    VUN_UTF16 par[200];
    snprintfU16(par, static_cast<size_t>(limit),
                tight ? u"(%.*s->%.*s): ctrl:%s, own:%s, meth:%s, drop:%s"
                      : u"(%.*s->%.*s): ctrl: %s, own: %s, meth: %s, drop: %s",
                4, o->incode, 4, o->outcode, rscpncc__name_CtrlCodeCv(o->ctrlcodes),
                rscpnoc__name_VUNOwnChCv(o->ownCh), rscpnm__name_method(o->method),
                rscpnd__name_drop(o->on_drop));
    return reportConvTableExport(RSCPEINVAL, location, line, par, static_cast<int>(strlenU16(par)));
}

bool plainSettings(const duviCObj_t* o) { return o->ctrlcodes == 1 && o->ownCh == 0 && o->on_drop == 1; }

bool toUnicodeSettings(const duviCObj_t* o) { return o->method == VUNCCM_tab && plainSettings(o); }

// Both methods are treated alike by the exports, which index their results by code point and so do
// not depend on the byte order of the input.
bool fromUnicodeSettings(const duviCObj_t* o) {
    return (o->method == VUNCCM_nu16le_get_tab || o->method == VUNCCM_nu16be_get_tab) && plainSettings(o);
}

// Which of the object's tables an export reads: they must lie in the block.
using Reads = bool (*)(const CCCC* b, const duviCObj_t* o);

bool readsInput(const CCCC* b, const duviCObj_t* o) { return duvi_obj_in_no_sound(b, o->in_no); }

bool readsOutput(const CCCC* b, const duviCObj_t* o) { return duvi_obj_out_no_sound(b, o->out_no); }

// For the algorithmic methods, which are exported without touching a cache table, so that preamble
// has no table position to check.
bool readsNone(const CCCC*, const duviCObj_t*) { return true; }

// The export preamble: the cache usable, the object current and its tables
// inside the block that stays pinned in `pin`. The copy is re-activated as a
// new activation would be (no shift state to keep).
int preamble(duviCObj_t* o, DuviPinnedBlock& pin, Reads reads) {
    // On return 0 the caller holds the pinned block that in_no and out_no refer to, and may read
    // tables through pin until it goes out of scope. Any other result is to be returned as it is,
    // with no table read.
    if (!duvi_tables_readable(duvi_ccc_state()))
        return duvi_conv_error(RSCPEINTERN, -1, 274, __LINE__, u"CCC not initialized", u"F34");
    // Another thread may replace the block between a reactivation and the next pin, so the check
    // is repeated after each one. After three plain reactivations, the fourth failed check
    // switches to the call that activates and pins in one step, which bounds the loop.
    for (int attempt = 0;; ++attempt) {
        pin.repin();
        const CCCC* b = pin.get();
        if (!b) return duvi_conv_error(RSCPEINTERN, -1, 274, __LINE__, u"CCC not initialized", u"F34");
        // The generation is compared first: the table positions in the object mean something only
        // for the block it was activated against. The reads check then confirms that they lie
        // inside that block.
        if (o->timestamp == duvi_block_generation(b) && reads(b, o)) return 0;
        pin.release();
        if (attempt == 3) {
            CCCC* pinned = nullptr;
            const int rc = duvi_reactivate_and_pin(o, 1, false, reads, &pinned);
            // Here -1 is turned into a reported RSCPEINVAL; other nonzero codes go back to the
            // caller unchanged.
            if (rc == -1)
                return duvi_conv_error(RSCPEINVAL, -1, 274, __LINE__, u"missing char code param", u"F38");
            if (rc == 0) pin.adopt(pinned);
            return rc;
        }
        if (int rc = duvi_reactivate(o, 1, false)) return rc;
    }
}

// Takes a table number, which is scaled to bytes here. That differs from out_no, which
// t2EntryConvTableExport adds to the block start as a byte offset without scaling.
const uint32_t* t1Table(const CCCC* b, int64_t number) {
    return reinterpret_cast<const uint32_t*>(duvi_bytes(b) + number * kCcccT1Bytes);
}

// The T3 block of a T2 entry, or null when it lies outside the table areas.
// Their fixed ends, as the runs use: the ends between the T1/T3 and the T2
// tables move while other threads load pages.
const uint32_t* t3Block(const CCCC* b, uint16_t entry) {
    // Dropping the top bit leaves the block number. Callers come here for kinds 4 to 7, that is
    // with bit 15 set, and bits 13 and 14 belong to the number: 0x8005 is kind 4 and block 5,
    // 0xA005 is kind 5 and block 0x2005.
    const int64_t at = int64_t{entry & 0x7FFF} * kT3Bytes;
    if (at < b->first_t1 || at + kT3Bytes > b->end_t2) return nullptr;
    return reinterpret_cast<const uint32_t*>(duvi_bytes(b) + at);
}

// The T2 entry of code point c, 0 (no block) beyond the table.
uint16_t t2EntryConvTableExport(const CCCC* b, const duviCObj_t* o, uint32_t c) {
    // One two-byte entry covers 128 code points: U+4E00 falls in block 156, at byte 312 of the
    // table. The whole entry must fit, hence the + 2 in the test below.
    const uint32_t block = c / 128;
    if (int64_t{block} * 2 + 2 > duvi_t2_bytes(b)) return 0;
    uint16_t v;
    memcpy(&v, duvi_bytes(b) + o->out_no + int64_t{block} * 2, 2);
    return v;
}

// The unit made of an entry's two output bytes, first at the lower address.
uint16_t unitOf(uint32_t e) {
    // Going through memory keeps the output bytes in their order and gives the unit this machine
    // would read from them. Low bits 0x4100 are the bytes 41 00, which is 0x0041 on a
    // little-endian machine and 0x4100 on a big-endian one.
    const unsigned char bytes[2] = {static_cast<unsigned char>(e >> 8), static_cast<unsigned char>(e)};
    uint16_t u;
    memcpy(&u, bytes, 2);
    return u;
}

// One code point's output value from a T3 entry: 0 and *value, or the
// report's class; *convertible says whether it had an output.
int outputValue(const duviCObj_t* o, uint32_t c, uint32_t t, bool twoBytes, int ruleLoc, int lengthLoc,
                uint16_t* value, bool* convertible) {
    const LowBytes lb(c);
    *convertible = false;
    // The rule flag has to be tested before the length, since a rule entry keeps a rule number in
    // its low bits and its top byte is no length.
    if (t & kT3Rule) {
        if ((t & 0x7F) != kRuleZRange)
            return entryError(ruleLoc, __LINE__, o, lb.b, 2, u"(%.*s->%.*s): inv. rule: %s",
                              rscpnor__name_outrule(static_cast<uint16_t>(t & 0x7F)));
        *value = o->subst_code;
        return 0;
    }
    // The top byte is the output length and the output bytes follow from bit 16 downwards. Length
    // 1 with byte 0x41 gives 0x41, length 2 with 0x81 and 0x41 gives 0x8141. Length 0 yields the
    // substitute with *convertible left false, so callers can tell it from a real mapping to the
    // same value.
    const int n = static_cast<int>(t >> 24);
    if (n == 0) {
        *value = o->subst_code;
        return 0;
    }
    // With twoBytes false, a length of 2 falls through to the length report, so the single-byte
    // export never sees a value above 0xFF from here.
    if (n == 1 || (n == 2 && twoBytes)) {
        *value =
            static_cast<uint16_t>(n == 1 ? (t >> 16) & 0xFF : ((t >> 16) & 0xFF) << 8 | ((t >> 8) & 0xFF));
        *convertible = true;
        return 0;
    }
    return entryError(lengthLoc, __LINE__, o, lb.b, 2, u"(%.*s->%.*s): char output length %d", n);
}

}  // namespace

// Fills the table either by encoding each value, for the algorithmic methods, or from the object's
// T1 table. On an error return the elements before the failing byte have already been written.
int duviCGetSingleByte2UnicodeTab(duviCObj_t* o, uint16_t table[256]) {
    const bool algorithmic = o->method == VUNCCM_A7_to_U6 || o->method == VUNCCM_A7_to_U6sw;
    DuviPinnedBlock pin;
    if (int rc = preamble(o, pin, algorithmic ? readsNone : readsInput)) return rc;
    if (algorithmic) {
        // Each element on its own: a value that does not fit one unit leaves 0.
        for (int b = 0; b < 256; ++b) {
            table[b] = 0;
            unsigned char* at = reinterpret_cast<unsigned char*>(table + b);
            // Bytes 0 to 127 stand for the code point of the same number and the upper half gets
            // the substitute. The limit at + 2 keeps the encoder within this one element.
            duviCEncodeU4(o, &at, at + 2, b < 128 ? static_cast<uint32_t>(b) : o->subst_code_U4);
        }
        return 0;
    }
    if (!toUnicodeSettings(o)) return settingsError(o, 258, __LINE__, true, 200);
    const uint32_t* t1 = t1Table(pin.get(), o->in_no);
    // Eight bytes are the four UTF-16 units of the name, without the terminator. For this code
    // page alone an empty T1 entry becomes the substitute; for others it ends in the report below.
    const bool ascii7 = !memcmp(o->incode, u"1101", 8);
    for (int b = 0; b < 256; ++b) {
        const uint32_t e = t1[b], kind = e & kT1KindMask;
        if (kind == kT1Empty && ascii7) {
            table[b] = 0;
            unsigned char* at = reinterpret_cast<unsigned char*>(table + b);
            duviCEncodeU4(o, &at, at + 2, o->subst_code_U4);
        } else if (kind == kT1TwoBytes) {
            table[b] = unitOf(e);
        } else {
            const unsigned char byte = static_cast<unsigned char>(b);
            return entryError(259, __LINE__, o, &byte, 1, u"(%.*s->%.*s): kind of T1 entry %u", kind);
        }
    }
    return 0;
}

// Walks the BMP in T2 blocks of 128 code points and takes each output byte from the T3 block the
// entry names. Code points without output get the low byte of the substitution code.
int duviCGetUnicode2SingleByteTab(duviCObj_t* o, unsigned char table[65536], int* count) {
    DuviPinnedBlock pin;
    if (int rc = preamble(o, pin, readsOutput)) return rc;
    if (!fromUnicodeSettings(o)) return settingsError(o, 264, __LINE__, false, 200);
    const CCCC* b = pin.get();
    const unsigned char subst = static_cast<unsigned char>(o->subst_code);
    for (uint32_t c = 0; c < 0x10000;) {
        const uint16_t v = t2EntryConvTableExport(b, o, c);
        const int kind = v >> 13;
        // An empty block is passed one code point at a time, reading the same entry 128 times.
        // That brings c back to a multiple of 128, which the inner loop needs for its end and its
        // T3 index.
        if (kind == 0) {
            table[c++] = subst;
            continue;
        }
        const uint32_t* t3 = kind >= 4 ? t3Block(b, v) : nullptr;
        if (!t3) {
            const LowBytes lb(c);
            return entryError(267, __LINE__, o, lb.b, 2, u"(%.*s->%.*s): kind of T2 entry %u",
                              static_cast<unsigned>(kind));
        }
        for (const uint32_t end = c + 128; c < end; ++c) {
            uint16_t value = 0;
            bool convertible = false;
            if (int rc = outputValue(o, c, t3[c & 0x7F], false, 265, 266, &value, &convertible)) return rc;
            table[c] = convertible ? static_cast<unsigned char>(value) : subst;
            // Ends up one past the highest code point that has an output: if U+00FF is the last,
            // count is 256. Substituted code points do not raise it.
            if (convertible) *count = static_cast<int>(c + 1);
        }
    }
    return 0;
}

// For a lead byte of length 1, value holds the finished unit. For length 2 it holds the offset of
// a 256-element page in pages, indexed by the trail byte. Pages are handed out in order of lead
// byte, and count is their number.
int duviCGetDoubleByte2UnicodeTab(duviCObj_t* o, uint8_t length[256], uint16_t value[256], int32_t pages[],
                                  int* count, uint16_t broken[256]) {
    DuviPinnedBlock pin;
    if (int rc = preamble(o, pin, readsInput)) return rc;
    *count = 0;
    if (!toUnicodeSettings(o)) return settingsError(o, 260, __LINE__, false, 200);
    const CCCC* b = pin.get();
    const uint32_t* t1 = t1Table(b, o->in_no);
    for (int i = 0; i < 256; ++i) {
        const uint32_t e = t1[i], kind = e & kT1KindMask;
        const unsigned char lead[2] = {static_cast<unsigned char>(i), 0};
        if (kind == kT1TwoBytes) {
            length[i] = 1;
            value[i] = unitOf(e);
            continue;
        }
        // The table number in the entry is checked against the block before it is followed. Any
        // kind other than a finished unit or a next table, an empty entry included, ends the
        // export.
        if (kind != kT1NextTab || !duvi_obj_in_no_sound(b, static_cast<int32_t>(e & kT1ValueMask)))
            return entryError(263, __LINE__, o, lead, 1, u"(%.*s->%.*s): kind of T1 entry %u", kind);
        const int offset = *count * 256;
        length[i] = 2;
        // The offset fits 16 bits because there are at most 256 pages: the last possible one
        // starts at 255 * 256 = 65280.
        value[i] = static_cast<uint16_t>(offset);
        ++*count;
        const uint32_t* trail = t1Table(b, e & kT1ValueMask);
        for (int t = 0; t < 256; ++t) {
            const uint32_t te = trail[t], tk = te & kT1KindMask;
            if (tk != kT1TwoBytes && tk != kT1Code)
                return entryError(261, __LINE__, o, lead, 1, u"(%.*s->%.*s): kind of T1 entry %u", tk);
            // A length of 1 marks a trail byte that forms no pair with this lead. Its place in
            // pages gets the marker 0xFFFF and its unit goes to broken[i], where a later such
            // trail overwrites an earlier one. broken[i] is not written for other leads.
            if (((te & kT1LengthMask) >> kT1LengthShift) == 1) {
                broken[i] = unitOf(te);
                pages[offset + t] = 0xFFFF;
            } else if (tk == kT1TwoBytes) {
                pages[offset + t] = unitOf(te);
            } else {
                // This kind holds a code point instead of output bytes, so the T2 table must be
                // asked how it is written. The entry has to be of kind 2, which carries a rule
                // number in its low 7 bits.
                const uint32_t cp = te & kT1ValueMask;
                const uint16_t v = t2EntryConvTableExport(b, o, cp);
                if ((v >> 13) != 2)
                    return entryError(275, __LINE__, o, lead, 2, u"(%.*s->%.*s): kind of T2 entry %u",
                                      static_cast<unsigned>(v & kT2RuleMask));
                // The standard surrogate split: for U+1F600, u is 0xF600, which gives hi 0xD83D
                // and lo 0xDE00.
                const uint32_t rule = v & 0x7F, u = cp - 0x10000;
                const uint32_t hi = 0xD800 | ((u >> 10) & 0x3FF), lo = 0xDC00 | (u & 0x3FF);
                if (rule != kRuleU22h && rule != kRuleU22l)
                    return entryError(274, __LINE__, o, lead, 2, u"(%.*s->%.*s): inv. rule: %s",
                                      rscpnor__name_outrule(static_cast<uint16_t>(rule)));
                // Each surrogate as its output bytes, read as a unit of this
                // machine: usable pairs only for output in the machine's order.
                auto asUnit = [rule](uint32_t s) {
                    const unsigned char big[2] = {static_cast<unsigned char>(s >> 8),
                                                  static_cast<unsigned char>(s)};
                    const unsigned char little[2] = {big[1], big[0]};
                    uint16_t x;
                    memcpy(&x, rule == kRuleU22h ? big : little, 2);
                    return uint32_t{x};
                };
                // A pair fills the upper and lower halves of the element, so U+1F600 in machine
                // order is stored as 0xD83DDE00, negative as int32_t. A nonzero upper half
                // distinguishes pairs from single units.
                pages[offset + t] = static_cast<int32_t>(asUnit(hi) << 16 | asUnit(lo));
            }
        }
    }
    return 0;
}

// A BMP code point finds its output directly in index. For a supplementary one, index at its high
// surrogate gives a page number, and the low ten bits of the code point select the element in that
// page of 1024.
int duviCGetUnicode2DoubleByteTab(duviCObj_t* o, uint16_t index[65536], uint16_t pages[], int* count) {
    DuviPinnedBlock pin;
    if (int rc = preamble(o, pin, readsOutput)) return rc;
    if (!fromUnicodeSettings(o)) return settingsError(o, 264, __LINE__, false, 80);
    const CCCC* b = pin.get();
    // One pass over a range of code points: into index (the BMP) or into the
    // supplementary pages; *unconvertible counts the code points without output.
    auto walk = [&](uint32_t c, uint16_t* dst, int locRule, int locLength, int locKind, int* unconvertible,
                    bool* any) -> int {
        // One call handles one T2 entry, so c must be a multiple of 128 and dst must have room for
        // 128 values.
        const uint16_t v = t2EntryConvTableExport(b, o, c);
        const int kind = v >> 13;
        if (kind == 0) {
            for (int k = 0; k < 128; ++k) dst[k] = o->subst_code;
            *unconvertible += 128;
            return 0;
        }
        const uint32_t* t3 = kind >= 4 ? t3Block(b, v) : nullptr;
        if (!t3) {
            const LowBytes lb(c);
            return entryError(locKind, __LINE__, o, lb.b, 2, u"(%.*s->%.*s): kind of T2 entry %u",
                              static_cast<unsigned>(kind));
        }
        for (int k = 0; k < 128; ++k) {
            bool convertible = false;
            // A code point without output needs no further store, because outputValue has already
            // put the substitution code into dst[k].
            if (int rc = outputValue(o, c + k, t3[(c + k) & 0x7F], true, locRule, locLength, &dst[k],
                                     &convertible))
                return rc;
            if (convertible)
                *any = true;
            else
                ++*unconvertible;
        }
        return 0;
    };
    int ignored = 0;
    bool anyBmp = false;
    // This pass must come first: it also fills the places of the high surrogates, which the loop
    // below then overwrites with page numbers.
    for (uint32_t c = 0; c < 0x10000; c += 128)
        if (int rc = walk(c, index + c, 268, 269, 270, &ignored, &anyBmp)) return rc;
    int page = 0, shared = -1;
    // Each step covers the 1024 code points that share a high surrogate, in eight walks of 128.
    // For c = 0x1F400 the surrogate is 0xD83D, and U+1F600 lands at element 0x200 of its page.
    for (uint32_t c = 0x10000; c < 0x110000; c += 1024) {
        const uint32_t high = 0xD800 + ((c - 0x10000) >> 10);
        index[high] = static_cast<uint16_t>(page);
        int unconvertible = 0;
        bool any = false;
        for (uint32_t k = 0; k < 1024; k += 128)
            if (int rc = walk(c + k, pages + page * 1024 + k, 271, 272, 273, &unconvertible, &any)) return rc;
        if (any) *count = page + 1;
        // Groups without any output share the first such group's page.
        if (unconvertible < 1024) {
            // The page is kept as soon as one code point in it has an output; otherwise page
            // advances only for the first empty group.
            ++page;
        } else if (shared < 0) {
            shared = page++;
        } else {
            // page stays where it is, so the next group overwrites the substitutes just written
            // there. pages therefore needs room for this group even though it keeps no page of its
            // own.
            index[high] = static_cast<uint16_t>(shared);
        }
    }
    return 0;
}

namespace {

constexpr const VUN_UTF16* kSourcePath = u"src/codepage/conv_table_export.cpp";

// A pair without a shortcut: one trace line (at most 200 units), type 0.
template <typename... A>
int noShortcut(const duviCObj_t* o, int line, const VUN_UTF16* format, A... args) {
    VUN_UTF16 text[200];
    // The format must end in %s:%d, since the source path and the line are passed after args.
    snprintfU16(text, 200, format, 4, o->incode, 4, o->outcode, args..., kSourcePath, line);
    rscptf1__trace_function(text, static_cast<int>(strlenU16(text)));
    return 0;
}

// The flag selects between two texts that differ only in the blanks before "in".
int settingsLine(const duviCObj_t* o, int line, bool a) {
    return noShortcut(
        o, line,
        a ? u"duviNoShortCutConversion (%.*s->%.*s): ctrl: %s, own: %s, meth: %s, drop: %s  in  [%s:%d]"
          : u"duviNoShortCutConversion (%.*s->%.*s): ctrl: %s, own: %s, meth: %s, drop: %s in  [%s:%d]",
        rscpncc__name_CtrlCodeCv(o->ctrlcodes), rscpnoc__name_VUNOwnChCv(o->ownCh),
        rscpnm__name_method(o->method), rscpnd__name_drop(o->on_drop));
}

}  // namespace

// Returns 1 or 2 for single-byte or double-byte input to Unicode, 3 or 4 for the way back, 5 or 6
// between the two Unicode kinds, and 0 when there is no shortcut. It checks the same settings as
// the exports but reads no table, so an export can still fail on an entry it cannot express.
int duviCGetShortCutType(const duviCObj_t* o) {
    const int in = duviKindiOfCP(o->incode), out = duviKindiOfCP(o->outcode);
    if (in == 2 || in == 3) {
        // Must precede the settings test, which demands VUNCCM_tab and would turn these methods
        // away.
        if (o->method == VUNCCM_A7_to_U6 || o->method == VUNCCM_A7_to_U6sw) return 1;
        if (!toUnicodeSettings(o)) return settingsLine(o, __LINE__, true);
        if (out != 5 && out != 6)
            return noShortcut(o, __LINE__,
                              u"duviNoShortCutConversion (%.*s->%.*s): out_cp_kind = %s in  [%s:%d]",
                              duviKindName(out));
        if (o->in_maxln == 1 || o->in_maxln == 2) return o->in_maxln;
        return noShortcut(o, __LINE__, u"duviNoShortCutConversion (%.*s->%.*s): in_maxln = %d in  [%s:%d]",
                          static_cast<int>(o->in_maxln));
    }
    if (in == 5 || in == 6) {
        // Decided before the settings test, so conversions between these kinds are accepted
        // whatever the method or the control code settings.
        if (out == 5 || out == 6) return in == out ? 6 : 5;
        if (!fromUnicodeSettings(o)) return settingsLine(o, __LINE__, false);
        if (out != 3 && out != 2)
            return noShortcut(o, __LINE__,
                              u"duviNoShortCutConversion (%.*s->%.*s): out_cp_kind = %s in  [%s:%d]",
                              duviKindName(out));
        // The shift by 2 keeps the results apart from those of the other direction: a maximum
        // output length of 1 gives type 3, a length of 2 gives type 4.
        if (o->out_maxln == 1 || o->out_maxln == 2) return o->out_maxln + 2;
        return noShortcut(o, __LINE__, u"duviNoShortCutConversion (%.*s->%.*s): out_maxln = %d in  [%s:%d]",
                          static_cast<int>(o->out_maxln));
    }
    return noShortcut(o, __LINE__, u"duviNoShortCutConversion (%.*s->%.*s ): in_cp_kind = %s in  [%s:%d]",
                      duviKindName(in));
}
