// Map segments into the tables, and the ISO-2022 rules that enter a map of
// a page without escapes as one shift state of a 7-bit page.
#include <algorithm>
#include <cstring>

#include "codepage/cache.h"
#include "codepage/cache_builder.h"
#include "codepage/cache_tables.h"
#include "codepage/cp_internal.h"
#include "codepage/japanese.h"
#include "codepage/loader.h"
#include "codepage/loader_internal.h"
#include "runtime/u16printf.h"

namespace {

// Serves two limits at once: the bytes in one escape sequence and the number of sequence pairs,
// whose indexes are also bit numbers in the row's flags.
constexpr int kSeqMax = 10;

CCCC* blockSegmentMaps() { return duvi_write_block(); }

// Map entries go into the tree of group 0 once the page has ISO-2022 groups.
int inputPrefix(const duvi_cp_row* row) { return (row->flags & kDuviRowIso2022Groups) ? 0 : -1; }

// At most four bytes are kept and the rest of the field is zeroed, while space_len records the
// length as given.
void setSpace(duvi_cp_row* row, const unsigned char* bytes, int length) {
    memset(row->space, 0, sizeof row->space);
    memcpy(row->space, bytes, static_cast<size_t>(std::min(length, 4)));
    row->space_len = length;
}

// Hex digit pairs into at most max bytes: the count, or -1 for an odd count
// or a non-digit.
int hexSequence(const VUN_UTF16* text, int len, unsigned char* out, int max) {
    // An empty text gives 0, not -1, so a missing sequence is not an error here. Pairs past max
    // are still checked as digits but not stored: "1B2442" gives 1B 24 42 and the count 3.
    if (len % 2) return -1;
    for (int i = 0; i < len; i += 2) {
        const int h = cpHexValue(text[i]), l = cpHexValue(text[i + 1]);
        if (h < 0 || l < 0) return -1;
        if (i / 2 < max) out[i / 2] = static_cast<unsigned char>(h * 16 + l);
    }
    return std::min(len / 2, max);
}

}  // namespace

int ApplyMapFromF5(int kind, duvi_cp_row* row, const VUN_UTF16*, const F5SegRecord* rec, uint32_t* anchorT1,
                   uint16_t* t2, int selection, int outMode, int inMode, int, int copyMode) {
    const auto* h = static_cast<const F5MapHeader*>(rec->content);
    // A record without content is treated as an empty map and succeeds, even before the kind is
    // checked.
    if (!h) return 0;
    if (duvi_variant_of_kind(kind) < 0) return duvi_bad_kind(kind, 55);
    const bool in = duvi_input_kind(kind);
    const int prefix = inputPrefix(row);
    uint64_t spts = 0, sptl = 0;
    // One entry: 0 to go on, else the code that ends the map.
    auto enter = [&](uint32_t c, const unsigned char* bytes, int length, bool isLong) -> int {
        // Entries are counted as read before the selection is applied, so the sums tell what was
        // looked at, not what was entered.
        ++(isLong ? sptl : spts);
        // This comes before the selection test so that the row learns its space even when U+0020
        // is outside the selected range.
        if (!isLong && c == 0x20) setSpace(row, bytes, length);
        if (!duvi_in_range(c, selection)) return 0;
        int r = 0;
        if (in) {
            r = rscpei6__enter_in_126code(anchorT1, isLong ? u"TCPSPTL" : u"TCPSPTS", c, copyMode, length,
                                          bytes, inMode, prefix);
            // On input both 128 and 512 skip the one entry: the map goes on and the entry is not
            // counted in the row.
            if (r == 128 || r == 512) return 0;
        } else if (!isLong) {
            unsigned char b[4] = {};
            memcpy(b, bytes, static_cast<size_t>(std::clamp(length, 0, 4)));
            r = rscpeo4__enter_out_4code(t2, u"TCPSPTS", c, length, b[0], b[1], b[2], b[3], outMode,
                                         copyMode);
            // For short output codes 128 skips the entry uncounted, while 512 is turned into
            // success and so is counted below. Long output codes have no such case, and a 512
            // there ends the map.
            if (r == 128) return 0;
            if (r == 512) r = 0;
        } else {
            r = rscpeo6__enter_out_126code(t2, u"TCPSPTL", c, length, bytes, outMode, copyMode);
            if (r == 128) return 0;
        }
        if (r == 0) duvi_count_entry(row, kind, length);
        return r;
    };
    int r = 0;
    for (uint32_t i = 0; !r && i < h->n_spt1; ++i) {
        // The code byte sits in the top eight bits and the character in the low 24: 0x41000041 is
        // byte 41 for U+0041.
        const unsigned char b = static_cast<unsigned char>(h->spt1[i] >> 24);
        r = enter(h->spt1[i] & 0xFFFFFF, &b, 1, false);
    }
    for (uint32_t i = 0; !r && i < h->n_spt2; ++i) {
        const uint64_t e = h->spt2[i];
        // The first code byte is the lower one of the two: 0x4081003000 gives the bytes 81 40 for
        // U+3000.
        const unsigned char b[2] = {static_cast<unsigned char>(e >> 24), static_cast<unsigned char>(e >> 32)};
        r = enter(static_cast<uint32_t>(e & 0xFFFFFF), b, 2, false);
    }
    for (uint32_t i = 0; !r && i < h->n_spts; ++i) {
        const uint64_t e = h->spts[i];
        // Five bits above the character hold the length and the code bytes start at bit 32, first
        // byte lowest. Five bits can say up to 31, so the length is checked before enter uses it.
        const int length = static_cast<int>((e >> 24) & 31);
        const unsigned char b[4] = {static_cast<unsigned char>(e >> 32), static_cast<unsigned char>(e >> 40),
                                    static_cast<unsigned char>(e >> 48), static_cast<unsigned char>(e >> 56)};
        // The entry holds 4 code bytes.
        if (length < 1 || length > 4)
            r = duvi_loader_report(1, 44, __LINE__, u"field CPCODELEN ill.value [1..4]", u"F22", nullptr, 0,
                                   u"TCPSPTS&%d&CPCODELEN&", length);
        else
            r = enter(static_cast<uint32_t>(e & 0xFFFFFF), b, length, false);
    }
    for (uint32_t i = 0; !r && i < h->n_sptl; ++i) {
        const F5Sptl& e = h->sptl[i];
        // Long entries keep the character and the length in one word and the code bytes behind a
        // pointer. A null pointer is refused with the same report as a bad length.
        const int length = static_cast<int>(e.word >> 24);
        if (!e.bytes || length < 1 || length > 126)
            r = duvi_loader_report(1, 45, __LINE__, u"field CPCODELEN ill.value [5..126]", u"F22", nullptr, 0,
                                   u"TCPSPTL&%d&CPCODELEN&", length);
        else
            r = enter(e.word & 0xFFFFFF, e.bytes, length, true);
    }
    // Reached after an error as well, so the reads made before the failure are still counted.
    duvi_count_reads(kReadTcpspts, spts);
    duvi_count_reads(kReadTcpsptl, sptl);
    if (r) rscppt__pop_tabs(row, u"map failed");
    return r;
}

int ApplyRuleF5(int rule, int kind, duvi_cp_row* row, const VUN_UTF16* segid5, uint32_t* anchorT1,
                uint16_t* t2, int selection, int outMode, int inMode, int depth, int copyMode,
                const VUN_UTF16* attr1, int len1, const VUN_UTF16* attr2, int len2) {
    // Rules 2, 58 and 73 are handled alike from here on: each enters a whole map segment as one
    // shift state. All other rules are passed on unchanged.
    if (rule != 2 && rule != 58 && rule != 73)
        return ApplyRule(rule, kind, row, segid5, anchorT1, t2, selection, outMode, inMode, depth, copyMode,
                         attr1, len1, attr2, len2);
    if (duvi_variant_of_kind(kind) < 0) return duvi_bad_kind(kind, 56);
    const bool in = duvi_input_kind(kind);
    int sjis = 0, euc = 0, index = -1;
    VUN_UTF16 name[5];
    int r = look_iso2022_attr(row, segid5, attr1, len1, attr2, len2, &sjis, &euc, &index, name);
    if (r) return r;
    // The index becomes a bit in the row's flags and part of a rule number, so it must lie in 0 to
    // 9.
    if (index < 0 || index >= kSeqMax) return RSCPEINTERN;
    // This must be read before the flag is set in the next line; afterwards the first group could
    // no longer be told from later ones and the step for it would not run.
    const bool hadGroups = (row->flags & kDuviRowIso2022Groups) != 0;
    row->flags = static_cast<uint16_t>(row->flags | (1u << index));
    if (in && !hadGroups) rscpp1__prepend_t1(t1_index_by_t1_ent_ptr(anchorT1));

    char id[5];
    // The segment must be known and its low two kind bits must mark it as a map. Its name has five
    // characters and no terminator, hence the %.5s in the messages.
    const F5SegRecord* rec = duvi_segid_bytes(name, id) ? duvi_find_segment(id) : nullptr;
    if (!rec || (rec->kind & 3) != kF5SegMap) {
        VUN_UTF16 text[64];
        snprintfU16(text, 64, u"in segment \"%.5s\"not in F5 memory", name);
        r = duvi_loader_report(RSCPENOCONV, 36, __LINE__, text, u"CPD", nullptr, 0, u"%.5s&", name);
        rscppt__pop_tabs(row, u"ISO-2022 map missing");
        return r;
    }
    const auto* h = static_cast<const F5MapHeader*>(rec->content);
    if (!h) {
        rscppt__pop_tabs(row, u"ISO-2022 map empty");
        return 0;
    }
    int last = 0;
    uint64_t reads = 0;
    // One character of the state: an output rule with the code as attribute,
    // or the code into the group's tree.
    auto enter = [&](uint32_t c, const unsigned char* b, int length) {
        if (in) {
            // Prefix 0 belongs to the unshifted state, so pair index hangs its codes under index +
            // 1. addEscapeSeqForT1Switching uses the same numbering for the state an escape leads
            // to. Refused codes are not counted and the map goes on.
            const int e =
                rscpei6__enter_in_126code(anchorT1, u"ISO-2022", c, copyMode, length, b, inMode, index + 1);
            if (e == 0) duvi_count_entry(row, kind, length);
            return;
        }
        // The code travels in the attribute of the output rule, high byte first: 24 22 becomes
        // 0x2422.
        const int attr = length == 1 ? b[0] : b[0] * 256 + b[1];
        int e = rscpeor__enter_out_rule(t2, u"TCPSRULE", c,
                                        static_cast<uint16_t>(index + (length == 1 ? 73 : 58)), attr, outMode,
                                        copyMode);
        if (e == 128) return;
        if (e == 512) e = 0;
        if (e) {
            duvi_loader_report(e, 37, __LINE__, u"rscpeor__enter_out_rule problem", u"F5L", nullptr, 0,
                               u"%.4s", row->codepage);
            // An error does not end the map; the latest one is kept and returned for output kinds.
            last = e;
        }
        duvi_count_entry(row, kind, 127);
    };
    for (uint32_t i = 0; i < h->n_spt1; ++i) {
        ++reads;
        const uint32_t c = h->spt1[i] & 0xFFFFFF;
        if (!duvi_in_range(c, selection)) continue;
        if (sjis || euc)
            last = duvi_loader_report(RSCPENOCONV, 52, __LINE__,
                                      u"rscpeor__enter_out_rule unshift only 2 bytes", u"CPU", nullptr, 0,
                                      u"TCPSPTS&MBLEN&%.5s&%06lX&", name, static_cast<unsigned long>(c));
        const unsigned char b = static_cast<unsigned char>(h->spt1[i] >> 24);
        enter(c, &b, 1);
    }
    for (uint32_t i = 0; i < h->n_spt2; ++i) {
        ++reads;
        const uint64_t e = h->spt2[i];
        const uint32_t c = static_cast<uint32_t>(e & 0xFFFFFF);
        if (!duvi_in_range(c, selection)) continue;
        unsigned char b[2] = {static_cast<unsigned char>(e >> 24), static_cast<unsigned char>(e >> 32)};
        if (sjis) {
            // Shift-JIS lead bytes from F0 on lie beyond the 94 rows of the JIS table, so these
            // codes have no 7-bit form and are left out.
            if (b[0] > 0xEF) continue;
            nls_sjis_jis(&b[0], &b[1]);
        } else if (euc) {
            // EUC codes are the 7-bit codes with the top bit set in both bytes, so A4 A2 becomes
            // 24 22.
            b[0] = static_cast<unsigned char>(b[0] - 128);
            b[1] = static_cast<unsigned char>(b[1] - 128);
        }
        enter(c, b, 2);
    }
    duvi_count_reads(kReadTcpspts, reads);
    if (!in) return last;
    // The escapes are entered after each group is loaded, because the new state needs the escapes
    // of all groups and the earlier states need those of the new one.
    return addEscapeSeqForT1Switching(row, anchorT1, inMode, copyMode);
}

int look_iso2022_attr(duvi_cp_row* row, const VUN_UTF16*, const VUN_UTF16* attr1, int len1,
                      const VUN_UTF16* attr2, int len2, int* sjis, int* euc, int* index,
                      VUN_UTF16* segment5) {
    duviIso2022Attr a{};
    int r = rscppia__parse_iso2022_attr(row, attr1, len1, attr2, len2, sjis, euc, &a);
    // The segment name is copied before the result is tested; the parser pads it first, so it is
    // defined even when parsing failed.
    if (segment5) memcpy(segment5, a.segment, sizeof a.segment);
    *index = -1;
    // A pair that did not parse is not registered.
    if (r) return r;
    *index = get2022IxBy2022(a.startLen, a.start, a.backLen, a.back);
    if (*index < 0) {
        // A pair not seen before is added and then looked up again, which gives its index, or -1
        // if it could not be added.
        r = add2022WithoutSema(a.startLen, a.start, a.backLen, a.back);
        *index = get2022IxBy2022(a.startLen, a.start, a.backLen, a.back);
    }
    return r;
}

// Splits both attributes into segment name, start sequence and back sequence, with one optional
// word before or after the start sequence. "ABCDE unsj 1B2442,1B2842" gives segment ABCDE, *sjis =
// 1, start 1B 24 42 and back 1B 28 42.
int rscppia__parse_iso2022_attr(duvi_cp_row*, const VUN_UTF16* attr1, int len1, const VUN_UTF16* attr2,
                                int len2, int* sjis, int* euc, duviIso2022Attr* out) {
    *sjis = 0;
    *euc = 0;
    *out = {};
    duvi_pad(out->segment, 5, nullptr, 0);
    len1 = std::clamp(len1, 0, kCpAttrMax);
    len2 = std::clamp(len2, 0, kCpAttrMax);
    VUN_UTF16 text[2 * kCpAttrMax + 1];
    int n = 0;
    for (int i = 0; i < len1; ++i) text[n++] = attr1[i];
    // A blank is put between the attributes only when attr1 is shorter than its full width. A full
    // attr1 may have been cut inside a word that goes on in attr2, and a blank would split it. The
    // extra element of text is room for this blank.
    if (len1 > 0 && len2 > 0 && len1 < kCpAttrMax && attr1[len1 - 1] != u' ' && attr1[len1 - 1] != u',' &&
        attr2[0] != u' ' && attr2[0] != u',')
        text[n++] = u' ';
    for (int i = 0; i < len2; ++i) text[n++] = attr2[i];

    auto sep = [](VUN_UTF16 c) { return c == u' ' || c == u','; };
    int p = 0;
    auto skipSeps = [&] {
        while (p < n && sep(text[p])) ++p;
    };
    // At the end of the text the word has length 0, so a missing sequence comes out as an empty
    // one.
    auto word = [&](int* len) {
        const int start = p;
        while (p < n && !sep(text[p])) ++p;
        *len = p - start;
        return text + start;
    };
    // Tries the next word as a flag and, if it is none, puts p back so that the same word is read
    // again as a sequence.
    auto flagWord = [&] {
        int len = 0;
        const int at = p;
        const VUN_UTF16* w = word(&len);
        auto is = [&](const char16_t* a, const char16_t* b) {
            for (const char16_t* t : {a, b}) {
                int k = 0;
                while (k < len && t[k] && t[k] == w[k]) ++k;
                // The whole word must match, all lower or all upper case: "UNSJ" is taken, "Unsj"
                // and "unsjx" are not.
                if (k == len && !t[k]) return true;
            }
            return false;
        };
        if (is(u"unsj", u"UNSJ")) {
            *sjis = 1;
        } else if (is(u"uneuc", u"UNEUC")) {
            *euc = 1;
        } else {
            p = at;
            return;
        }
        skipSeps();
    };
    int l1 = 0, l2 = 0, l3 = 0;
    skipSeps();
    const VUN_UTF16* w1 = word(&l1);
    skipSeps();
    flagWord();
    const VUN_UTF16* w2 = word(&l2);
    skipSeps();
    flagWord();
    const VUN_UTF16* w3 = word(&l3);
    skipSeps();

    int r = 0;
    VUN_UTF16 par1[64];
    const int par1Len =
        snprintfU16(par1, 64, u"TCPSRULE&ATTR1/2&%d/%d&%.*s,%.*s&", len1, len2, len1, attr1, len2, attr2);
    VUN_UTF16 par2[2 * kCpAttrMax + 2];
    memcpy(par2, text, static_cast<size_t>(n) * sizeof(VUN_UTF16));
    par2[n] = 0;
    // Each failure overwrites r, so the code of the last one is returned. Parsing goes on
    // regardless, which lets several problems of one rule be reported in a single pass.
    auto fail = [&](int location, const VUN_UTF16* why) {
        r = rscpe__error(RSCPENOCONV, u'C', -1, kLoaderModule, location, __LINE__, why, u"F5L", par1,
                         std::clamp(par1Len, 0, 63), par2, n);
    };
    if (p < n) fail(39, u"STRT-BACK-rule: too many words");
    if (*sjis && *euc) fail(40, u"STRT-BACK-rule: Don't un-shift twice");
    if (l2 > 2 * kSeqMax || l3 > 2 * kSeqMax) fail(41, u"STRT-BACK-rule: sequence too long");
    if (l1 > 5) fail(42, u"STRT-BACK-rule: segment name too long");
    duvi_pad(out->segment, 5, w1, std::min(l1, 5));
    out->startLen = hexSequence(w2, l2, out->start, kSeqMax);
    out->backLen = hexSequence(w3, l3, out->back, kSeqMax);
    if (out->startLen < 0 || out->backLen < 0) {
        // A bad hex digit is reported only if nothing else was, but the lengths are set to 0 in
        // either case so that out never carries a negative length.
        if (!r) fail(43, u"STRT-BACK-rule: sequence not hexadecimal");
        out->startLen = std::max(out->startLen, 0);
        out->backLen = std::max(out->backLen, 0);
    }
    return r;
}

int addEscapeSeqForT1Switching(duvi_cp_row* row, uint32_t* anchorT1, int inMode, int copyMode) {
    const unsigned groups = row->flags & kDuviRowIso2022Groups;
    int r = 0;
    // The escapes of pair k into the tree hanging from prefix.
    auto enter = [&](int k, int prefix) {
        int sl = 0, bl = 0;
        const unsigned char *s = nullptr, *bk = nullptr;
        if (!get2022ByIx(k, &sl, &s, &bl, &bk)) return 0;
        if (sl > 0) {
            // Rule 71 carries the state to switch to: a start sequence leads to k + 1 and a back
            // sequence to 0, the unshifted state. Empty sequences are not entered.
            r = rscpeir__enter_in_rule(anchorT1, u"ISO-2022", copyMode, 71, k + 1, sl, s, inMode, 0, prefix);
            if (r) return r;
        }
        if (bl > 0)
            r = rscpeir__enter_in_rule(anchorT1, u"ISO-2022", copyMode, 71, 0, bl, bk, inMode, 0, prefix);
        return r;
    };
    // The unshifted tree is served first, then the tree of each group, its own escapes included.
    // With groups 0 and 2 the prefixes are 0, 1 and 3, and each gets the escapes of both pairs.
    for (int i = 0; i < kSeqMax; ++i)
        if ((groups >> i & 1) && enter(i, 0)) return r;
    for (int j = 0; j < kSeqMax; ++j) {
        if (!(groups >> j & 1)) continue;
        for (int k = 0; k < kSeqMax; ++k)
            if ((groups >> k & 1) && enter(k, j + 1)) return r;
    }
    return r;
}

// The sequences are handed out as pointers into the write block, not as copies. Any output may be
// null when the caller does not need it, and false leaves all of them untouched.
bool get2022ByIx(int index, int* startLen, const unsigned char** start, int* backLen,
                 const unsigned char** back) {
    const CCCC* b = blockSegmentMaps();
    if (!b || index < 0 || index >= kSeqMax || index >= b->noof_iso2022) return false;
    const duvi_iso2022_pair& p = b->iso2022[index];
    if (startLen) *startLen = p.strt_len;
    if (start) *start = p.strt;
    if (backLen) *backLen = p.back_len;
    if (back) *back = p.back;
    return true;
}

// Looks at the back sequence alone, so with several pairs sharing it the lowest index is returned.
// Length 0 finds the first pair without a back sequence and does not read the pointer.
int get2022IxBySi(int length, const unsigned char* sequence) {
    const CCCC* b = blockSegmentMaps();
    if (!b || length < 0 || length > kSeqMax) return -1;
    for (int i = 0; i < std::min<int>(b->noof_iso2022, kSeqMax); ++i) {
        const duvi_iso2022_pair& p = b->iso2022[i];
        if (p.back_len == length &&
            (length == 0 || memcmp(p.back, sequence, static_cast<size_t>(length)) == 0))
            return i;
    }
    return -1;
}

// Both sequences must agree in length and bytes, so pairs with the same start but different backs
// keep separate indexes. A sequence of length 0 is not dereferenced.
int get2022IxBy2022(int startLen, const unsigned char* start, int backLen, const unsigned char* back) {
    const CCCC* b = blockSegmentMaps();
    if (!b || startLen < 0 || startLen > kSeqMax || backLen < 0 || backLen > kSeqMax) return -1;
    for (int i = 0; i < std::min<int>(b->noof_iso2022, kSeqMax); ++i) {
        const duvi_iso2022_pair& p = b->iso2022[i];
        if (p.strt_len == startLen && p.back_len == backLen &&
            (startLen == 0 || memcmp(p.strt, start, static_cast<size_t>(startLen)) == 0) &&
            (backLen == 0 || memcmp(p.back, back, static_cast<size_t>(backLen)) == 0))
            return i;
    }
    return -1;
}
