// Algorithmic rules: the Unicode forms, the icons and the four-byte ranges
// entered as input and output rules that the conversion engine executes.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codepage/cache.h"
#include "codepage/cache_builder.h"
#include "codepage/cp_internal.h"
#include "codepage/icons.h"
#include "codepage/loader.h"
#include "codepage/loader_internal.h"
#include "runtime/u16printf.h"

namespace {

// A range counts as small when last minus first is below this, so it may hold up to 101
// characters: 0x100 to 0x164 differs by 100 and is entered code by code, 0x100 to 0x165 goes in as
// rule 68.
constexpr int kSmallRange = 101;
// The generator never makes more; the last record is kept free so that a
// range is never silently given another range's record.
constexpr int kRuleInfoUsable = kDuviRuleInfoMax - 1;

CCCC* blockRules() { return duvi_write_block(); }

// Up to max hex digits from text[*p]; the count of digits read.
int hexNumber(const VUN_UTF16* text, int len, int* p, int max, uint32_t* value) {
    // Reading stops at max digits, at the end of the text or at the first other character, and *p
    // is left there. "1F5," with max 6 gives 0x1F5, returns 3 and leaves *p on the comma. A result
    // of 0 means no number stood there; with max no higher than 8 the value cannot overflow.
    int k = 0;
    *value = 0;
    for (; k < max && *p < len && cpHexValue(text[*p]) >= 0; ++k, ++*p)
        *value = *value * 16 + cpHexValue(text[*p]);
    return k;
}

// The separator is optional and one at most is passed over, so in "10000,,10FFFF" the second comma
// stays and makes the next number fail.
void skipSeparator(const VUN_UTF16* text, int len, int* p) {
    if (*p < len && (text[*p] == u',' || text[*p] == u';')) ++*p;
}

// Exactly n byte pairs from text[*p]; false when a pair is not two hex digits.
bool hexBytesRules(const VUN_UTF16* text, int len, int* p, int n, unsigned char* out) {
    // *p moves past complete pairs, so on failure it stays on the bad pair while out already holds
    // the pairs before it. Callers must not use out after false.
    for (int j = 0; j < n; ++j, *p += 2) {
        if (*p + 1 >= len) return false;
        const int h = cpHexValue(text[*p]), l = cpHexValue(text[*p + 1]);
        if (h < 0 || l < 0) return false;
        out[j] = static_cast<unsigned char>(h * 16 + l);
    }
    return true;
}

// Shared exit for unreadable range attributes: it hands back the code of the report, which the
// callers return. The message shows the lengths as they came in, but the texts are cut to
// kCpAttrMax, so an odd length is visible without deciding how much text is printed.
int badRange(const VUN_UTF16* attr1, int len1, const VUN_UTF16* attr2, int len2) {
    return duvi_loader_report(RSCPENOCONV, 60, __LINE__, u"range attribute not readable", u"CPU", nullptr, 0,
                              u"TCPSRULE&ATTR1/2&%d/%d&%.*s,%.*s&", len1, len2,
                              std::clamp(len1, 0, kCpAttrMax), attr1, std::clamp(len2, 0, kCpAttrMax), attr2);
}

// Where a rule goes and how it is counted.
struct RuleRun {
    int kind;
    duvi_cp_row* row;
    uint32_t* anchor;
    // Null for input kinds, as ApplyRule sets it, so the output helpers must not run for them.
    uint16_t* t2;
    int selection;
    int outMode;
    int inMode;
    int copyMode;
    // Counts attempts, including those a builder refused or, in rangeRule, the selection left out.
    // ApplyRule adds the sum to the row's counters at the end.
    long entries = 0;
    int last = 0;      // the last builder result
    int reported = 0;  // the code of a reported error
};

// Direct code entries made by the rules turn mode 1 into 3, while the rule entries themselves pass
// the mode unchanged. Other modes go through as they are.
int mode3(int mode) { return mode == 1 ? 3 : mode; }

// The entry is counted before the builder runs, so a refused one counts too. The result is both
// kept in r.last and returned, which lets the loops stop on it while ApplyRule can still report
// it.
int inRule(RuleRun& r, int rule, int attribute, const unsigned char* bytes, int length) {
    ++r.entries;
    return r.last = rscpeir__enter_in_rule(r.anchor, u"TCPSRULE", r.copyMode, static_cast<uint16_t>(rule),
                                           attribute, length, bytes, r.inMode, 1, -1);
}

// An output rule, or the character's bytes where its block holds other outputs.
int outRule(RuleRun& r, uint32_t c, int rule, int attribute, const unsigned char* bytes, int length) {
    ++r.entries;
    int e = rscpeor__enter_out_rule(r.t2, u"TCPSRULE", c, static_cast<uint16_t>(rule), attribute, r.outMode,
                                    r.copyMode);
    // Null bytes switch the fallback off: the icon rules pass none, so for them 512 stays the
    // result. Where bytes are given, the result of the direct entry replaces the 512.
    if (e == 512 && bytes) {
        if (length == 1)
            e = rscpeo1__enter_out_1code(r.t2, u"TCPSRULE", c, bytes[0], mode3(r.outMode), r.copyMode);
        else
            e = rscpeo4__enter_out_4code(r.t2, u"TCPSRULE", c, length, bytes[0], length > 1 ? bytes[1] : 0,
                                         length > 2 ? bytes[2] : 0, length > 3 ? bytes[3] : 0,
                                         mode3(r.outMode), r.copyMode);
    }
    return r.last = e;
}

// Keeps the low 16 bits, high byte first: U+20AC gives 20 AC. Characters above U+FFFF need the
// surrogate or four-byte paths.
void be16(uint32_t c, unsigned char* b) {
    b[0] = static_cast<unsigned char>(c >> 8);
    b[1] = static_cast<unsigned char>(c);
}
// The shifts run 24, 16, 8, 0, so U+1F600 gives 00 01 F6 00.
void be32Rules(uint32_t c, unsigned char* b) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(c >> (24 - 8 * i));
}
// Reverses all n bytes, so it may be given one code unit at a time: 20 AC becomes AC 20. A
// surrogate pair passed whole would also swap its two halves.
void swapped(unsigned char* b, int n) { std::reverse(b, b + n); }

// The characters the Unicode rules 10, 11 and 13 to 16 share, in the rule's
// byte order: each gets a character, its bytes and the rule it counts under
// (the two-byte ones of 13 and 16 under 10 and 14). False when each stopped.
template <class Each>
bool eachUnicodeChar(int rule, Each each) {
    unsigned char b[4];
    uint32_t c = 0;
    int next = 0;
    // Rules 14, 15 and 16 are the little-endian counterparts of 10, 11 and 13 and walk the same
    // iterators, with the bytes turned round afterwards.
    const bool little = rule >= 14;
    if (rule == 10 || rule == 14) {
        next = duvi__IterUCS2Start();
        while (duvi__IterUCS2Next(&next, &c)) {
            be16(c, b);
            if (little) swapped(b, 2);
            if (!each(c, b, 2, rule)) return false;
        }
    } else if (rule == 11 || rule == 15) {
        duvi__IterUTF32bStart(&next);
        while (duvi__IterUTF32bNext(&next, &c)) {
            be32Rules(c, b);
            if (little) swapped(b, 4);
            if (!each(c, b, 4, rule)) return false;
        }
    } else if (rule == 13 || rule == 16) {
        duvi__IterUTF16_2bStart(&next);
        while (duvi__IterUTF16_2bNext(&next, &c)) {
            be16(c, b);
            if (little) swapped(b, 2);
            if (!each(c, b, 2, little ? 14 : 10)) return false;
        }
    }
    // A rule outside the three branches visits nothing and still gives true. unicodeOut relies on
    // this when it passes rule 12, whose characters it produces itself.
    return true;
}

// The input side of the Unicode rules 10 to 16.
void unicodeIn(RuleRun& r, int rule) {
    // The callback turns a builder result into go on or stop, so the first nonzero result ends the
    // walk and remains in r.last.
    auto in = [&r](uint32_t, const unsigned char* b, int n, int as) { return inRule(r, as, 0, b, n) == 0; };
    // The four-byte part below belongs to rules 13 and 16 alone, and is not started when a
    // two-byte character was refused.
    if (!eachUnicodeChar(rule, in) || (rule != 13 && rule != 16)) return;
    const bool little = rule == 16;
    unsigned char b[4];
    // High surrogates D800 to DBFF are paired with low ones DC00 to DFFF: 4 * 256 * 4 * 256 gives
    // 1,048,576 codes, the characters U+10000 to U+10FFFF in rising order.
    for (int hi = 0xD8; hi <= 0xDB; ++hi)
        for (int x = 0; x < 256; ++x)
            for (int lo = 0xDC; lo <= 0xDF; ++lo)
                for (int y = 0; y < 256; ++y) {
                    // Little-endian order swaps the bytes inside each unit but keeps the high
                    // surrogate first: U+10000 is D8 00 DC 00 for rule 13 and 00 D8 00 DC for rule
                    // 16.
                    if (little) {
                        b[0] = static_cast<unsigned char>(x), b[1] = static_cast<unsigned char>(hi);
                        b[2] = static_cast<unsigned char>(y), b[3] = static_cast<unsigned char>(lo);
                    } else {
                        b[0] = static_cast<unsigned char>(hi), b[1] = static_cast<unsigned char>(x);
                        b[2] = static_cast<unsigned char>(lo), b[3] = static_cast<unsigned char>(y);
                    }
                    if (inRule(r, rule, 0, b, 4)) return;
                }
}

// UTF-8 input, counted byte by byte; each longer form starts even after an
// error of the one before and stops at its own first.
void utf8In(RuleRun& r) {
    unsigned char b[4];
    int one = 0;
    for (int c = 0x20; c <= 0x7E; ++c) {
        b[0] = static_cast<unsigned char>(c);
        // After the first error the loop runs on without entering anything, so one keeps that
        // first code.
        if (!one) one = inRule(r, 12, 0, b, 1);
    }
    auto run = [&]() -> int {
        // Lead bytes start at C2 because C0 and C1 could only spell characters below U+0080, which
        // have a one-byte form. The two-, three- and four-byte forms are entered under rules 50,
        // 51 and 52.
        for (int l = 0xC2; l <= 0xDF; ++l)
            for (int t = 0x80; t <= 0xBF; ++t) {
                b[0] = static_cast<unsigned char>(l), b[1] = static_cast<unsigned char>(t);
                if (int e = inRule(r, 50, 0, b, 2)) return e;
            }
        return 0;
    };
    int e2 = run();
    auto run3 = [&]() -> int {
        for (int l = 0xE0; l <= 0xEF; ++l)
            for (int s = l == 0xE0 ? 0xA0 : 0x80; s <= 0xBF; ++s)
                for (int t = 0x80; t <= 0xBF; ++t) {
                    b[0] = static_cast<unsigned char>(l), b[1] = static_cast<unsigned char>(s);
                    b[2] = static_cast<unsigned char>(t);
                    if (int e = inRule(r, 51, 0, b, 3)) return e;
                }
        return 0;
    };
    int e3 = run3();
    auto run4 = [&]() -> int {
        for (int l = 0xF0; l <= 0xF4; ++l)
            for (int s = l == 0xF0 ? 0x90 : 0x80; s <= (l == 0xF4 ? 0x8F : 0xBF); ++s)
                for (int t = 0x80; t <= 0xBF; ++t)
                    for (int u = 0x80; u <= 0xBF; ++u) {
                        b[0] = static_cast<unsigned char>(l), b[1] = static_cast<unsigned char>(s);
                        b[2] = static_cast<unsigned char>(t), b[3] = static_cast<unsigned char>(u);
                        if (int e = inRule(r, 52, 0, b, 4)) return e;
                    }
        return 0;
    };
    int e4 = run4();
    // Each inRule call overwrote r.last, so it is set again here from the saved results. When
    // several forms failed, the error of the longest one wins.
    r.last = e4 ? e4 : e3 ? e3 : e2 ? e2 : one;
}

// The output side of the Unicode rules: every character, whatever the results.
void unicodeOut(RuleRun& r, int rule) {
    unsigned char b[4];
    uint32_t c = 0;
    int next = 0;
    int bad = 0;
    // Keeps the latest nonzero result. r.last alone would not do, because the next successful
    // character overwrites it with 0.
    auto note = [&](int e) {
        if (e) bad = e;
    };
    eachUnicodeChar(rule, [&](uint32_t ch, const unsigned char* bytes, int n, int as) {
        note(outRule(r, ch, as, 0, bytes, n));
        return true;
    });
    if (rule == 13 || rule == 16) {
        next = duvi__IterUTF16_4bStart();
        while (duvi__IterUTF16_4bNext(&next, &c, b)) {
            // The swap is done within each 16-bit unit, not over all four bytes, so the high
            // surrogate still comes first.
            if (rule == 16) std::swap(b[0], b[1]), std::swap(b[2], b[3]);
            note(outRule(r, c, rule, 0, b, 4));
        }
    } else if (rule == 12) {
        // Every scalar value from U+0020 on, except the controls the
        // control maps give and the surrogates UTF-8 cannot carry.
        for (uint32_t u = 0x20; u <= 0x10FFFF; ++u) {
            // These two lines move the loop variable itself: from 0x7F it jumps to U+00A0 and from
            // 0xD800 to U+E000, and the character jumped to is still entered in this round.
            if (u == 0x7F) u = 0xA0;
            if (u == 0xD800) u = 0xE000;
            int n = 0;
            // The branches write the lead byte and the middle bytes, and the shared line after
            // them adds the last six bits. U+20AC takes the third branch: E2, then 82, then AC
            // from the shared line, so n ends at 3.
            if (u < 0x80) {
                b[n++] = static_cast<unsigned char>(u);
            } else if (u < 0x800) {
                b[n++] = static_cast<unsigned char>(0xC0 | u >> 6);
            } else if (u < 0x10000) {
                b[n++] = static_cast<unsigned char>(0xE0 | u >> 12);
                b[n++] = static_cast<unsigned char>(0x80 | (u >> 6 & 63));
            } else {
                b[n++] = static_cast<unsigned char>(0xF0 | u >> 18);
                b[n++] = static_cast<unsigned char>(0x80 | (u >> 12 & 63));
                b[n++] = static_cast<unsigned char>(0x80 | (u >> 6 & 63));
            }
            if (u >= 0x80) b[n++] = static_cast<unsigned char>(0x80 | (u & 63));
            // The length selects the rule: one byte counts under 12, and two, three and four bytes
            // give 48 + n, that is 50, 51 and 52, the same numbers the input side uses.
            note(outRule(r, u, n == 1 ? 12 : 48 + n, 0, b, n));
        }
    }
    r.last = bad;
}

// Icon rules 53 to 57: the intro and the name in the page's Unicode form.
int iconBytes(int rule, unsigned char c1, unsigned char c2, unsigned char* b) {
    // The result is the number of bytes written to b, which must have room for 12. c1 and c2 are
    // the two name characters, widened to the code unit size of the form chosen below.
    const unsigned char b1 = duviIcon2IntroB1.load(), b2 = duviIcon2IntroB2.load();
    switch (rule) {
        case 53: {
            const unsigned char v[] = {b1, b2, 0, c1, 0, c2};
            memcpy(b, v, sizeof v);
            return 6;
        }
        case 54: {
            const unsigned char v[] = {b2, b1, c1, 0, c2, 0};
            memcpy(b, v, sizeof v);
            return 6;
        }
        // In the UTF-8 form the intro takes three bytes and each name character stays a single
        // byte, which gives 5 bytes in all.
        case 55: {
            const unsigned char v[] = {duviIcon2IntroU8_1.load(), duviIcon2IntroU8_2.load(),
                                       duviIcon2IntroU8_3.load(), c1, c2};
            memcpy(b, v, sizeof v);
            return 5;
        }
        case 56: {
            const unsigned char v[] = {0, 0, b1, b2, 0, 0, 0, c1, 0, 0, 0, c2};
            memcpy(b, v, sizeof v);
            return 12;
        }
        // This serves rule 57, the little-endian four-byte form, because ApplyRule lets in 53 to
        // 57 and the others have their own case.
        default: {
            const unsigned char v[] = {b2, b1, 0, 0, c1, 0, 0, 0, c2, 0, 0, 0};
            memcpy(b, v, sizeof v);
            return 12;
        }
    }
}

void iconRule(RuleRun& r, int rule, bool in) {
    duviIconState s = duvi__IterIconStart(0);
    uint32_t c = 0;
    VUN_UTF16 name[2];
    unsigned char b[12];
    int bad = 0;
    while (duvi__IterIconNext(&s, &c, name)) {
        const int n =
            iconBytes(rule, static_cast<unsigned char>(name[0]), static_cast<unsigned char>(name[1]), b);
        if (in) {
            // Input stops at the first refused icon, with its code in r.last. Output goes on
            // through all icons and keeps the latest error, which is put into r.last after the
            // loop.
            if (inRule(r, rule, 0, b, n)) return;
        } else if (int e = outRule(r, c, rule, 0, nullptr, 0)) {
            bad = e;
        }
    }
    if (!in) r.last = bad;
}

// Icon-attribute rules 40 to 46: each icon's bytes as a code.
void iconAttrRule(RuleRun& r, int rule, bool in, const VUN_UTF16* a1, int l1, const VUN_UTF16* a2, int l2) {
    duviIconAttrState s;
    // The attributes are checked by the iterator's start. When it refuses them no icon is entered,
    // and the code goes to r.reported, which ApplyRule returns ahead of r.last.
    if (!duvi__IterIconAttrStart(&s, 0, static_cast<uint16_t>(rule), a1, l1, a2, l2)) {
        r.reported = badRange(a1, l1, a2, l2);
        return;
    }
    // Direct codes go under prefix 0 once the row has ISO-2022 groups and under -1 before that,
    // the same choice a map segment makes for its entries.
    const int prefix = (r.row->flags & kDuviRowIso2022Groups) ? 0 : -1;
    uint32_t c = 0;
    unsigned char b[30];
    int n = 0;
    while (duvi__IterIconAttrNext(&s, &c, b, sizeof b, &n)) {
        ++r.entries;
        if (in)
            r.last = rscpei6__enter_in_126code(r.anchor, u"TCPSRULE", c, r.copyMode, n, b, mode3(r.inMode),
                                               prefix);
        else if (n > 4)
            r.last = rscpeo6__enter_out_126code(r.t2, u"TCPSRULE", c, n, b, mode3(r.outMode), r.copyMode);
        else
            r.last =
                rscpeo4__enter_out_4code(r.t2, u"TCPSRULE", c, n, b[0], n > 1 ? b[1] : 0, n > 2 ? b[2] : 0,
                                         n > 3 ? b[3] : 0, mode3(r.outMode), r.copyMode);
        if (r.last) return;
    }
}

// Rule 68: a four-byte range by its rule-information record, or code by
// code when it is small.
void rangeRule(RuleRun& r, bool in, const VUN_UTF16* a1, int l1, const VUN_UTF16* a2, int l2) {
    unsigned char code[4], spare[4], min[4], max[4];
    int n = 0;
    uint32_t first = 0, last = 0;
    // The attributes are validated first, so from here on first is not above last and each code
    // byte lies within its min and max.
    if ((r.reported = rscpgra__getRangeAttr(a1, l1, a2, l2, code, spare, min, max, &n, &first, &last)))
        return;
    uint16_t index = 0;
    // The record must exist before the loop, because each rule 68 entry carries its index as the
    // attribute. A range whose attribute pair is already known gets the existing index.
    if ((r.reported = prepareXMLRule(a1, l1, a2, l2, first, last, n, code, min, max, &index))) return;
    duviXmlRangeState s;
    duvi__IterXMLRangeStart(&s, first, last, n, code, min, max);
    // The unsigned difference cannot wrap, since first above last was refused earlier.
    const bool small = last - first < kSmallRange;
    const int prefix = (r.row->flags & kDuviRowIso2022Groups) ? 0 : -1;
    uint32_t c = 0;
    unsigned char b[4];
    while (duvi__IterXMLRangeNext(&s, &c, b)) {
        ++r.entries;
        // Characters outside the selection have been counted by now but are not entered.
        if (!duvi_in_range(c, r.selection)) continue;
        if (in && small) {
            r.last = rscpei6__enter_in_126code(r.anchor, u"TCPSRULE", c, r.copyMode, n, b, mode3(r.inMode),
                                               prefix);
            if (r.last) fprintf(stderr, "%s.%d: l_rc = %d\n", "rscpdl", __LINE__, r.last);
        } else if (in) {
            r.last =
                rscpeir__enter_in_rule(r.anchor, u"TCPSRULE", r.copyMode, 68, index, n, b, r.inMode, 1, -1);
        } else if (small) {
            r.last = rscpeo4__enter_out_4code(r.t2, u"TCPSRULE", c, n, b[0], b[1], b[2], b[3],
                                              mode3(r.outMode), r.copyMode);
        } else {
            // outRule counts the entry itself, so the count taken at the top of the loop is
            // withdrawn here. Without this each such character would count twice.
            --r.entries;
            outRule(r, c, 68, index, b, n);
        }
        if (r.last) return;
    }
}

}  // namespace

// Chooses the handler by rule number and books the entries in the row. A rule number that no
// branch takes, or one the kind's variant does not use, enters nothing and gives 0.
int ApplyRule(int rule, int kind, duvi_cp_row* row, const VUN_UTF16* segid5, uint32_t* anchorT1, uint16_t* t2,
              int selection, int outMode, int inMode, int, int copyMode, const VUN_UTF16* attr1, int len1,
              const VUN_UTF16* attr2, int len2) {
    const int v = duvi_variant_of_kind(kind);
    if (v < 0) return duvi_bad_kind(kind, 57);
    len1 = std::clamp(len1, 0, kCpAttrMax);
    len2 = std::clamp(len2, 0, kCpAttrMax);
    const bool in = duvi_input_kind(kind);
    // Two bits of the kind choose what applies: with the value 8 the Unicode rules are left out,
    // with 4 the icon rules, and with neither of these values both are used.
    const bool unicodeVariant = (kind & 12) != 8;
    const bool iconVariant = (kind & 12) != 4;
    RuleRun r{kind, row, anchorT1, in ? nullptr : t2, selection, outMode, inMode, copyMode};
    if (rule >= 10 && rule <= 16) {
        if (unicodeVariant) {
            if (in && rule == 12)
                utf8In(r);
            else if (in)
                unicodeIn(r, rule);
            else
                unicodeOut(r, rule);
        }
    } else if (rule >= 53 && rule <= 57) {
        if (iconVariant) iconRule(r, rule, in);
    } else if (rule >= 40 && rule <= 46) {
        if (iconVariant) iconAttrRule(r, rule, in, attr1, len1, attr2, len2);
    } else if (rule == 68) {
        rangeRule(r, in, attr1, len1, attr2, len2);
    } else if (rule == 72 && !in) {
        uint32_t first = 0, last = 0;
        // No character is above 0x10FFFF here, so c cannot wrap past last. The loop ends at the
        // first nonzero result, and a first above last enters nothing.
        if (!(r.reported = rscpgra2__getRangeAttr2(attr1, len1, attr2, len2, &first, &last)))
            for (uint32_t c = first; c <= last && r.last == 0; ++c)
                if (duvi_in_range(c, selection)) {
                    r.last = rscpeor__enter_out_rule(t2, u"TCPSRULE", c, 72, 0, outMode, copyMode);
                    // The rule drops the character: it replaces an output a map gave it.
                    if (r.last == 512 && duvi_clear_out_1code(t2, c, copyMode) == 0)
                        r.last = rscpeor__enter_out_rule(t2, u"TCPSRULE", c, 72, 0, outMode, copyMode);
                }
    } else if ((rule == 2 || rule == 58 || rule == 73) && !in) {
        r.reported = duvi_loader_report(1, 50, __LINE__, u"case switch error", u"F5L", u"VUNCCNLS_JIS", -1,
                                        u"%.5s", segid5);
    }
    // Tracing leaves r.last untouched, so the code still reaches the caller below. The clamp keeps
    // the trace length inside the buffer whatever the formatter returns.
    if (!in && r.last) {
        VUN_UTF16 line[100];
        int n = snprintfU16(line, 100, u"rscpdl(%d): rule %d(%.*s,%.*s)", __LINE__, rule, len1, attr1, len2,
                            attr2);
        rscptf1__trace_function(line, std::clamp(n, 0, 99));
        n = snprintfU16(line, 100, u"rscpdl(%d): l_rc == %d but ignored.", __LINE__, r.last);
        rscptf1__trace_function(line, std::clamp(n, 0, 99));
    }
    // The counters are kept per variant v. An input or output that rules contributed to has a
    // longest of at least 127, whatever the real length of its codes.
    if (r.entries) {
        if (in) {
            row->in[v].n_sequences += static_cast<int32_t>(r.entries);
            if (rule != 72) row->in[v].longest = std::max(row->in[v].longest, 127);
        } else {
            row->out[v].n_outputs += static_cast<int32_t>(r.entries);
            if (rule != 72) row->out[v].longest = std::max(row->out[v].longest, 127);
        }
    }
    // A reported error comes first, since it means the attributes or the rule itself were refused;
    // otherwise the last builder result is returned.
    return r.reported ? r.reported : r.last;
}

// Reads first character, last character and first code from attr1, and the lowest and highest code
// bytes from attr2. "10000,10FFFF,90308130" with "81308130,FE39FE39" gives n = 4 and the code 90
// 30 81 30. Without separators both characters need six digits, because the reading takes up to
// six.
int rscpgra__getRangeAttr(const VUN_UTF16* attr1, int len1, const VUN_UTF16* attr2, int len2,
                          unsigned char first[4], unsigned char spare[4], unsigned char min[4],
                          unsigned char max[4], int* n, uint32_t* firstChar, uint32_t* lastChar) {
    memset(first, 0, 4);
    // spare is cleared and otherwise not filled.
    memset(spare, 0, 4);
    memset(min, 0, 4);
    memset(max, 0, 4);
    *n = 0;
    *firstChar = *lastChar = 0;
    if (!attr1 || !attr2 || len1 < 0 || len2 < 0 || len1 > kCpAttrMax || len2 > kCpAttrMax)
        return badRange(attr1, len1, attr2, len2);
    int p = 0;
    if (!hexNumber(attr1, len1, &p, 6, firstChar)) return badRange(attr1, len1, attr2, len2);
    skipSeparator(attr1, len1, &p);
    if (!hexNumber(attr1, len1, &p, 6, lastChar)) return badRange(attr1, len1, attr2, len2);
    skipSeparator(attr1, len1, &p);
    // The code ends at a blank or at the end of attr1. Its pairs set *n, and a fifth pair is
    // refused because the arrays hold four.
    while (p < len1 && attr1[p] != u' ') {
        if (*n == 4 || !hexBytesRules(attr1, len1, &p, 1, first + *n))
            return badRange(attr1, len1, attr2, len2);
        ++*n;
    }
    int q = 0;
    // attr2 must supply as many pairs as the code has, once for min and once for max, and then end
    // or go on with a blank. Text after that blank is not looked at.
    bool ok = *n > 0 && hexBytesRules(attr2, len2, &q, *n, min);
    skipSeparator(attr2, len2, &q);
    ok = ok && hexBytesRules(attr2, len2, &q, *n, max) && (q == len2 || attr2[q] == u' ');
    ok = ok && *firstChar <= *lastChar && *lastChar <= 0x10FFFF;
    // Besides placing the code inside its bounds, this proves min is not above max in each
    // position, so the radix prepareXMLRule computes is at least 1.
    for (int j = 0; ok && j < *n; ++j) ok = min[j] <= first[j] && first[j] <= max[j];
    return ok ? 0 : badRange(attr1, len1, attr2, len2);
}

// Each attribute must be one hex number of at most 8 digits filling its whole length, so a
// trailing blank is refused. Only the upper end is compared with 0x10FFFF.
int rscpgra2__getRangeAttr2(const VUN_UTF16* attr1, int len1, const VUN_UTF16* attr2, int len2,
                            uint32_t* first, uint32_t* last) {
    int p = 0, q = 0;
    *first = *last = 0;
    if (!attr1 || !attr2 || len1 < 1 || len2 < 1 || len1 > kCpAttrMax || len2 > kCpAttrMax ||
        hexNumber(attr1, len1, &p, 8, first) != len1 || hexNumber(attr2, len2, &q, 8, last) != len2 ||
        *last > 0x10FFFF)
        return badRange(attr1, len1, attr2, len2);
    return 0;
}

int prepareXMLRule(const VUN_UTF16* attr1, int len1, const VUN_UTF16* attr2, int len2, uint32_t first,
                   uint32_t last, int n, const unsigned char* code, const unsigned char* min,
                   const unsigned char* max, uint16_t* index) {
    CCCC* b = blockRules();
    len1 = std::clamp(len1, 0, kCpAttrMax);
    len2 = std::clamp(len2, 0, kCpAttrMax);
    VUN_UTF16 p1[kCpAttrMax], p2[kCpAttrMax];
    // Both texts are padded to the full width so that whole arrays can be compared and stored. The
    // lengths are compared as well, which keeps a text apart from the same text with real padding
    // characters at its end.
    duvi_pad(p1, kCpAttrMax, attr1, len1);
    duvi_pad(p2, kCpAttrMax, attr2, len2);
    const int count = std::clamp<int>(b->ruleInfo_count, 0, kRuleInfoUsable);
    for (int i = 0; i < count; ++i) {
        const duvi_rule_info& e = b->ruleInfo[i];
        if (e.len1 == len1 && e.len2 == len2 && !memcmp(e.attr1, p1, sizeof p1) &&
            !memcmp(e.attr2, p2, sizeof p2)) {
            *index = static_cast<uint16_t>(i);
            return 0;
        }
    }
    // A full table is an error, not a reason to reuse a record: *index is left unset and the
    // caller must not enter the rule.
    if (count >= kRuleInfoUsable) {
        fputs("rscpdl: prepareXMLRule: ruleInfo_count overfow !\n", stderr);
        return duvi_loader_report(32, 61, __LINE__, u"prepareXMLRule: ruleInfo_count overfow !", u"F1A",
                                  nullptr, 0, u"ruleInfo&%d&", kRuleInfoUsable);
    }
    duvi_rule_info& e = b->ruleInfo[count];
    memset(&e, 0, sizeof e);
    memcpy(e.attr1, p1, sizeof p1);
    memcpy(e.attr2, p2, sizeof p2);
    e.len1 = static_cast<uint8_t>(len1);
    e.len2 = static_cast<uint8_t>(len2);
    e.first = static_cast<int32_t>(first);
    e.last = static_cast<int32_t>(last);
    e.n = std::clamp(n, 1, 4);
    int64_t base = first;
    // Codes are counted like a number whose digits have different radixes, so the weights are
    // built from the last byte. For min 81 30 81 30 and max FE 39 FE 39 the radixes are 126, 10,
    // 126, 10 and the weights 12600, 1260, 10, 1.
    for (int j = e.n - 1; j >= 0; --j) {
        e.byte[j].first = code[j];
        e.byte[j].min = min[j];
        e.byte[j].max = max[j];
        e.byte[j].radix = max[j] - min[j] + 1;
        e.byte[j].weight = j == e.n - 1 ? 1 : e.byte[j + 1].radix * e.byte[j + 1].weight;
    }
    // base is the character the all-min code would stand for. With first 0x10000 and code 90 30 81
    // 30 it is 65536 - 15 * 12600 = -123464, so it can be negative and needs a signed type.
    for (int j = 0; j < e.n; ++j) base -= static_cast<int64_t>(code[j] - min[j]) * e.byte[j].weight;
    e.base = static_cast<int32_t>(base);
    // The count last: a record is whole before any table names it.
    b->ruleInfo_count = count + 1;
    *index = static_cast<uint16_t>(count);
    return 0;
}

// Reads exactly six characters and needs no terminator. "U+20AC" has its first two characters
// replaced by zeros in the local copy and gives 0x20AC; the caller's text is not changed.
int rscph6tb__hex6_to_bin(const VUN_UTF16* text6) {
    VUN_UTF16 t[6];
    memcpy(t, text6, sizeof t);
    if (t[0] == u'U') {
        std::string s = duvi_u16_to_utf8(text6, 6);
        fprintf(stderr, "rscpdl,%d  [%-6.6s]\n", __LINE__, s.c_str());
        t[0] = t[1] = u'0';
    }
    int v = 0;
    for (VUN_UTF16 c : t) {
        // A character that is no hex digit counts as the digit 0 and still takes its place, so "00
        // 041" gives 0x41.
        const int h = cpHexValue(c);
        v = v * 16 + (h < 0 ? 0 : h);
    }
    return v;
}
