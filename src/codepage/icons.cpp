// Icon numbering, the symbol table and the code-range iterators.
#include "codepage/icons.h"

#include <cstring>

#include "codepage/cache.h"
#include "runtime/a7e8conv.h"

namespace {

// The value of a name character: "0"-"9", "A"-"Z", "a"-"z" as 0-61; else -1.
int nameValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 36;
    return -1;
}

// Inverse of nameValue for 0 to 61, with no range check: 9 gives "9", 10 gives "A", 36 gives "a".
unsigned char nameChar(int v) {
    return static_cast<unsigned char>(v <= 9 ? '0' + v : v <= 35 ? 'A' + v - 10 : 'a' + v - 36);
}

// The position of a key fixes its code point, 0x10FF03 plus the index, so reordering renumbers
// symbols: "Q" at index 22 is U+10FF19 and "P" after it U+10FF1A.
constexpr char kSymbKeys[] = " /012345678ABCDFGHIKLOQPRSTUVW";
// sizeof counts the terminating zero, hence the minus 1. The 30 has to agree with the loop in
// SymbTable, which fills one entry per key.
static_assert(sizeof kSymbKeys - 1 == 30);

// Filled at compile time. Entry 31 stays zeroed, and its length of 0 marks the end for
// duvi__GetSymbI.
struct SymbTable {
    duviSymbInfo entries[31];
    constexpr SymbTable() : entries{} {
        constexpr char hex[] = "0123456789ABCDEF";
        for (int i = 0; i < 30; ++i) {
            uint32_t cp = 0x10FF03 + static_cast<uint32_t>(i);
            // Highest digit first: the shift runs 20, 16, down to 0, so 0x10FF03 becomes the six
            // units "10FF03" without a terminator.
            for (int k = 0; k < 6; ++k)
                entries[i].codepoint[k] = static_cast<VUN_UTF16>(hex[(cp >> (20 - 4 * k)) & 15]);
            // DB FF DF 02 is the UTF-16 surrogate pair of U+10FF02, the value duvi__GetSymbIntro
            // gives as text. The entry's own code point does not appear in its bytes; the key
            // character in the last two tells the symbols apart.
            entries[i].bytes[0] = 0xDB;
            entries[i].bytes[1] = 0xFF;
            entries[i].bytes[2] = 0xDF;
            entries[i].bytes[3] = 0x02;
            entries[i].bytes[4] = 0;
            entries[i].bytes[5] = static_cast<unsigned char>(kSymbKeys[i]);
            entries[i].length = 6;
        }
    }
};
constexpr SymbTable kSymb;

// Steps a name on: second character fastest, "0".."9", "A".."Z", "a".."z".
void advanceIcons(duviIconState* s) {
    int c2 = nameValue(s->c2) + 1;
    if (c2 <= 61) {
        s->c2 = nameChar(c2);
        return;
    }
    // The second character wraps and carries into the first, so "0z" is followed by "10". After
    // "zz" there is nothing to carry into, and run becomes 9, which ends the iteration.
    s->c2 = '0';
    int c1 = nameValue(s->c1) + 1;
    if (c1 <= 61)
        s->c1 = nameChar(c1);
    else
        s->run = 9;
}

// Accepts both letter cases. The -1 lets hexBytesIcons pass over separators.
int hexDigit(VUN_UTF16 c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// Two digits a byte; other units skipped. -1 when more than 10 bytes.
int hexBytesIcons(const VUN_UTF16* text, int len, unsigned char* out) {
    // half holds the first digit of an unfinished byte, or -1 when none is pending. Skipped units
    // leave it alone, so "1-B" still gives 1B. A null text yields 0 bytes.
    int n = 0, half = -1;
    for (int i = 0; text && i < len; ++i) {
        int d = hexDigit(text[i]);
        if (d < 0) continue;
        if (half < 0) {
            half = d;
            continue;
        }
        // Ten is the size of the prefix and suffix arrays in duviIconAttrState; the test comes
        // before the store so that out is not overrun.
        if (n == 10) return -1;
        out[n++] = static_cast<unsigned char>(half * 16 + d);
        half = -1;
    }
    // An odd last digit becomes the high half of a final byte: "ABC" gives AB C0.
    if (half >= 0) {
        if (n == 10) return -1;
        out[n++] = static_cast<unsigned char>(half * 16);
    }
    return n;
}

// Writes 1 to 4 bytes without reporting how many; the caller knows the count from the range it
// iterates. Surrogates are not filtered here, so the ranges must leave them out. U+00A0 gives C2
// A0.
void utf8(uint32_t c, unsigned char* b) {
    if (c < 0x80) {
        b[0] = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
        b[0] = static_cast<unsigned char>(0xC0 | c >> 6);
        b[1] = static_cast<unsigned char>(0x80 | (c & 63));
    } else if (c < 0x10000) {
        b[0] = static_cast<unsigned char>(0xE0 | c >> 12);
        b[1] = static_cast<unsigned char>(0x80 | (c >> 6 & 63));
        b[2] = static_cast<unsigned char>(0x80 | (c & 63));
    } else {
        b[0] = static_cast<unsigned char>(0xF0 | c >> 18);
        b[1] = static_cast<unsigned char>(0x80 | (c >> 12 & 63));
        b[2] = static_cast<unsigned char>(0x80 | (c >> 6 & 63));
        b[3] = static_cast<unsigned char>(0x80 | (c & 63));
    }
}

// The next code point of a list of inclusive ranges at or after *next.
int rangeNext(int* next, uint32_t* codepoint, std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
    // The ranges must be in ascending order, because the first one whose end is not yet passed
    // wins.
    for (auto [lo, hi] : ranges) {
        uint32_t c = static_cast<uint32_t>(*next);
        if (c > hi) continue;
        // Jumps a gap: with *next at 127, the range 32 to 126 is passed over and 160 is returned
        // from the following one.
        if (c < lo) c = lo;
        *codepoint = c;
        *next = static_cast<int>(c + 1);
        return 1;
    }
    // Neither output is touched at the end, so further calls keep returning 0.
    return 0;
}

// The gaps leave out the control characters, the surrogates D800 to DFFF, and the noncharacters
// FDD0 to FDEF, FFFE and FFFF.
constexpr std::initializer_list<std::pair<uint32_t, uint32_t>> kUtf16Bmp = {
    {32, 126}, {160, 0xD7FF}, {0xE000, 0xFDCF}, {0xFDF0, 0xFFFD}};

}  // namespace

// The index has two blocks. Names whose second character is a digit or capital fill 0 to 2231 (62
// * 36); a lower-case second character starts at 2232, with 26 per first character. "A0" is 360,
// giving U+110268, and "0a" is 2232, giving U+1109B8.
uint32_t duvi__GetIcon_AA_i(unsigned char c1, unsigned char c2) {
    int v1 = nameValue(c1), v2 = nameValue(c2);
    if (v1 < 0 || v2 < 0) return 0;
    int index = v2 < 36 ? v1 * 36 + v2 : 2232 + v1 * 26 + (v2 - 36);
    return hIconBaseI + static_cast<uint32_t>(index);
}

// Reverses the numbering of duvi__GetIcon_AA_i. The record is overwritten by the next call on the
// same thread, so copy it if it must last.
const duviIconBytes* duvi__GetIcon_i_bbbbbb(uint32_t codepoint) {
    thread_local duviIconBytes r;
    // Unsigned arithmetic: a code point below the base wraps to a huge index, fails both range
    // tests and comes out as the name "00", as does one past the last icon.
    uint32_t index = (codepoint & 0xFFFFFF) - hIconBaseI;
    int c1 = 0, c2 = 0;
    if (index <= 2231) {
        c1 = static_cast<int>(index / 36);
        c2 = static_cast<int>(index % 36);
    } else if (index <= 3843) {
        // Index 2259 is 27 into the second block: first character 27 / 26 = 1, second 27 % 26 + 36
        // = 37, so "1b".
        c1 = static_cast<int>((index - 2232) / 26);
        c2 = static_cast<int>((index - 2232) % 26 + 36);
    }
    r.bytes[0] = duviIcon2IntroB1.load();
    r.bytes[1] = duviIcon2IntroB2.load();
    r.bytes[2] = 0;
    r.bytes[3] = nameChar(c1);
    r.bytes[4] = 0;
    r.bytes[5] = nameChar(c2);
    r.length = 6;
    return &r;
}

const VUN_UTF16* duvi__GetIcon(const VUN_UTF16* name2) {
    thread_local VUN_UTF16 text[7];
    // 14 bytes are the six digits and the terminator, two bytes each. An unusable name leaves
    // "110000" standing.
    memcpy(text, u"110000", 14);
    // The test against 0x80 precedes the cast, since narrowing would turn U+0141 into "A".
    int v1 = name2 && name2[0] < 0x80 ? nameValue(static_cast<unsigned char>(name2[0])) : -1;
    int v2 = name2 && name2[1] < 0x80 ? nameValue(static_cast<unsigned char>(name2[1])) : -1;
    int index = v1 < 0 || v2 < 0 ? 0 : v2 < 36 ? v1 * 36 + v2 : 2196 + v1 * 26 + (v2 - 36);
    constexpr char hex[] = "0123456789ABCDEF";
    // Three digits reach 4095, enough for the index, so the leading "110" never changes: "A0" has
    // index 360, hexadecimal 168, and gives "110168".
    for (int k = 0; k < 3; ++k) text[3 + k] = static_cast<VUN_UTF16>(hex[(index >> (8 - 4 * k)) & 15]);
    return text;
}

// The text form of hIconBaseI; the two have to change together.
const VUN_UTF16* duvi__GetIconBase() { return u"110100"; }
const VUN_UTF16* duvi__GetSymbBase() { return u"110000"; }
const VUN_UTF16* duvi__GetSymbIntro() { return u"10FF02"; }
const VUN_UTF16* duvi__GetPrtCntrl() { return u"00F8FF"; }
VUN_UTF16 duvi__GetIconIntro() { return duviIcon2Intro.load(); }

// The length test keeps key 0 from matching the zeroed end entry. Lower-case letters are not in
// the table and give null.
const duviSymbInfo* duvi__GetSymbI(int key) {
    for (const duviSymbInfo& e : kSymb.entries)
        if (e.length && e.bytes[5] == key) return &e;
    return nullptr;
}

// Looks at the first unit alone; an empty text finds nothing.
const duviSymbInfo* duvi__GetSymb(const VUN_UTF16* key) {
    if (!key || *key >= 0x80) return nullptr;
    return duvi__GetSymbI(*key);
}

// The six bytes have no terminator and belong to the static table, so the caller must not free
// them.
const unsigned char* duvi__GetSymbAsUtf16(const VUN_UTF16* key) {
    const duviSymbInfo* e = duvi__GetSymb(key);
    return e ? e->bytes : nullptr;
}

duviIconState duvi__IterIconStart(int run) { return {run, 0, '0', '0'}; }
duviIconState duvi__IterIconUtf8Start(int run) { return {run, 0, '0', '0'}; }

// Hands out the name in the state, then steps on, so the state holds the next one. Started below
// 9, it succeeds 62 * 62 = 3844 times. Code points follow the name order and jump: "0Z" is
// U+110123, the next name "0a" U+1109B8.
int duvi__IterIconNext(duviIconState* s, uint32_t* codepoint, VUN_UTF16* name2) {
    if (!s || s->run >= 9) return 0;
    if (codepoint) *codepoint = duvi__GetIcon_AA_i(s->c1, s->c2);
    if (name2) {
        name2[0] = s->c1;
        name2[1] = s->c2;
    }
    ++s->count;
    advanceIcons(s);
    return 1;
}

int duvi__IterIconUtf8Next(duviIconState* s, uint32_t* codepoint, unsigned char* intro3,
                           unsigned char* name2) {
    // A local name is needed because name2 may be null and takes bytes, not UTF-16 units.
    VUN_UTF16 name[2];
    if (!duvi__IterIconNext(s, codepoint, name)) return 0;
    if (intro3) {
        intro3[0] = duviIcon2IntroU8_1.load();
        intro3[1] = duviIcon2IntroU8_2.load();
        intro3[2] = duviIcon2IntroU8_3.load();
    }
    if (name2) {
        name2[0] = static_cast<unsigned char>(name[0]);
        name2[1] = static_cast<unsigned char>(name[1]);
    }
    return 1;
}

int duvi__IterIconAttrStart(duviIconAttrState* s, int run, uint16_t kind, const VUN_UTF16* prefix,
                            int prefixLen, const VUN_UTF16* suffix, int suffixLen) {
    *s = {};
    s->icon = duvi__IterIconStart(run);
    s->kind = kind;
    int p = hexBytesIcons(prefix, prefixLen, s->prefix);
    int q = hexBytesIcons(suffix, suffixLen, s->suffix);
    if (p < 0 || q < 0) {
        *s = {};
        // A cleared state has run 0 and would iterate; 9 makes duvi__IterIconAttrNext return 0 at
        // once.
        s->icon.run = 9;
        return 0;
    }
    s->prefixLen = p;
    s->suffixLen = q;
    return 1;
}

int duvi__IterIconAttrNext(duviIconAttrState* s, uint32_t* codepoint, unsigned char* buf, int capacity,
                           int* length) {
    // Must match what the switch below writes per kind, as the capacity test relies on it. Other
    // kinds produce the prefix and suffix alone.
    int body = s->kind == 40 || s->kind == 41 ? 2 : s->kind == 42 || s->kind == 43 ? 4 : 0;
    int len = s->prefixLen + s->suffixLen + body;
    // Tested before the icon iterator moves, so a short buffer does not use up a name. The result
    // 0 is the same as at the end of the iteration.
    if (capacity < len) return 0;
    VUN_UTF16 name[2];
    if (!duvi__IterIconNext(&s->icon, codepoint, name)) return 0;
    int n = 0;
    for (int i = 0; i < s->prefixLen; ++i) buf[n++] = s->prefix[i];
    auto c1 = static_cast<unsigned char>(name[0]), c2 = static_cast<unsigned char>(name[1]);
    switch (s->kind) {
        case 40:
            buf[n++] = c1;
            buf[n++] = c2;
            break;
        case 41:
            buf[n++] = UcToE8(c1);
            buf[n++] = UcToE8(c2);
            break;
        case 42:
            buf[n++] = 0;
            buf[n++] = c1;
            buf[n++] = 0;
            buf[n++] = c2;
            break;
        case 43:
            buf[n++] = c1;
            buf[n++] = 0;
            buf[n++] = c2;
            buf[n++] = 0;
            break;
        default:
            break;
    }
    for (int i = 0; i < s->suffixLen; ++i) buf[n++] = s->suffix[i];
    if (length) *length = n;
    return 1;
}

int duvi__IterUCS2Start() { return 32; }
int duvi__IterUTF16_4bStart() { return 0x10000; }
int duvi__IterUTF16_2bStart(int* next) { return *next = 32; }
int duvi__IterUTF32bStart(int* next) { return *next = 32; }

// Unlike the UTF-16 iterators, this one passes through the surrogate values and FDD0 to FDEF, as
// its second range has no gaps.
int duvi__IterUCS2Next(int* next, uint32_t* codepoint) {
    return rangeNext(next, codepoint, {{32, 126}, {160, 0xFFFD}});
}
int duvi__IterUTF16_2bNext(int* next, uint32_t* codepoint) { return rangeNext(next, codepoint, kUtf16Bmp); }

int duvi__IterUTF32bNext(int* next, uint32_t* codepoint) {
    return rangeNext(next, codepoint,
                     {{32, 126}, {160, 0xD7FF}, {0xE000, 0xFDCF}, {0xFDF0, 0xFFFD}, {0x10000, 0x10FFFF}});
}

int duvi__IterUTF16_4bNext(int* next, uint32_t* codepoint, unsigned char* b) {
    if (!rangeNext(next, codepoint, {{0x10000, 0x10FFFF}})) return 0;
    // The high surrogate carries the upper ten bits of v. The low one can use *codepoint directly,
    // since subtracting 0x10000 leaves the low 16 bits alone. U+1F600 gives v = 0xF600 and the
    // bytes D8 3D DE 00.
    uint32_t v = *codepoint - 0x10000;
    b[0] = static_cast<unsigned char>(0xD8 | (v >> 18 & 3));
    b[1] = static_cast<unsigned char>(v >> 10 & 0xFF);
    b[2] = static_cast<unsigned char>(0xDC | (*codepoint >> 8 & 3));
    b[3] = static_cast<unsigned char>(*codepoint & 0xFF);
    return 1;
}

duviUtf8State duvi__IterUTF8_1Start() { return {32}; }
// Starts at A0 rather than 80, which leaves out the control characters 80 to 9F. Each start value
// pairs with the Next function of the same number, whose range fixes the byte count utf8 writes.
duviUtf8State duvi__IterUTF8_2Start() { return {0xA0}; }
duviUtf8State duvi__IterUTF8_3Start() { return {0x800}; }
void duvi__IterUTF8_4Start(duviUtf8State* s) { s->next = 0x10000; }

int duvi__IterUTF8_1Next(duviUtf8State* s, uint32_t* cp, unsigned char* b) {
    if (!rangeNext(&s->next, cp, {{32, 126}})) return 0;
    utf8(*cp, b);
    return 1;
}

int duvi__IterUTF8_2Next(duviUtf8State* s, uint32_t* cp, unsigned char* b) {
    if (!rangeNext(&s->next, cp, {{0xA0, 0x7FF}})) return 0;
    utf8(*cp, b);
    return 1;
}

int duvi__IterUTF8_3Next(duviUtf8State* s, uint32_t* cp, unsigned char* b) {
    if (!rangeNext(&s->next, cp, {{0x800, 0xD7FF}, {0xE000, 0xFDCF}, {0xFDF0, 0xFFFD}})) return 0;
    utf8(*cp, b);
    return 1;
}

int duvi__IterUTF8_4Next(duviUtf8State* s, uint32_t* cp, unsigned char* b) {
    if (!rangeNext(&s->next, cp, {{0x10000, 0x10FFFF}})) return 0;
    utf8(*cp, b);
    return 1;
}

int duvi__IterXMLRangeStart(duviXmlRangeState* s, uint32_t first, uint32_t last, int n,
                            const unsigned char* cur, const unsigned char* min, const unsigned char* max) {
    *s = {};
    if (n < 1 || n > 4) {
        // next above last makes duvi__IterXMLRangeNext report the end immediately.
        s->next = 1;
        s->last = 0;
        return 0;
    }
    s->next = first;
    s->last = last;
    s->n = n;
    memcpy(s->cur, cur, static_cast<size_t>(n));
    memcpy(s->min, min, static_cast<size_t>(n));
    memcpy(s->max, max, static_cast<size_t>(n));
    // The Next function increments before it copies, so the start is set one step back: a last
    // byte of 30 is stored as 2F and comes out as 30. This needs a last byte above 0.
    --s->cur[n - 1];
    return 1;
}

int duvi__IterXMLRangeNext(duviXmlRangeState* s, uint32_t* codepoint, unsigned char* bytes) {
    if (s->next > s->last || s->n < 1) return 0;
    // Counts like an odometer: the rightmost byte below its maximum goes up by one and those after
    // it return to their minimum. With minimum 81 30 and maximum 84 39, 81 39 is followed by 82
    // 30.
    for (int i = s->n - 1; i >= 0; --i) {
        if (s->cur[i] < s->max[i]) {
            ++s->cur[i];
            for (int k = i + 1; k < s->n; ++k) s->cur[k] = s->min[k];
            break;
        }
        if (i == 0) return 0;  // every byte at its maximum: the range is used up
    }
    memcpy(bytes, s->cur, static_cast<size_t>(s->n));
    *codepoint = s->next++;
    return 1;
}
