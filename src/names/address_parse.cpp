// Address text parsing: addresses with prefix or wildcards, plain addresses,
// host and service texts; masks and matching.
#include <climits>

#include "names/names.h"
#include "names/names_internal.h"
#include "ni/ni.h"
#include "runtime/u16string.h"

using namespace vun::names;

namespace {

// Turns the text of a network address into 16 address bytes and 16 mask bytes, and compares such
// addresses. NiStrToAddrMask fills a Parse and calls run, which copies the text, cuts off a prefix
// through prefixPart and hands the rest to ipv6Part. That parser goes over to ipv4Part as soon as
// a group looks dotted, so both notations start on one path. The prefix has to be read first,
// because both parsers consult it. NiStrToAddr builds on this and refuses ranges; the validity
// check and the text comparison build on NiStrToAddr.
constexpr int kWorkLen = 50;  // 49 units and the terminator

bool isBlank(VUN_UTF16 c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// The 99 for other characters lies above both bases in use, so it ends as -1 just like a digit too
// large for the base: 'a' gives 10 in base 16 but -1 in base 10.
int digitValue(VUN_UTF16 c, int base) {
    int v = c >= u'0' && c <= u'9'   ? c - u'0'
            : c >= u'a' && c <= u'z' ? c - u'a' + 10
            : c >= u'A' && c <= u'Z' ? c - u'A' + 10
                                     : 99;
    return v < base ? v : -1;
}

// strtol over UTF-16 for bases 10 and 16 (blanks, sign, "0x"), the value
// saturated to the int range; *end is s when no digit was read.
long long readNumber(const VUN_UTF16* s, const VUN_UTF16** end, int base) {
    const VUN_UTF16* p = s;
    while (isBlank(*p)) ++p;
    bool negative = false;
    if (*p == u'+' || *p == u'-') negative = *p++ == u'-';
    // "0x" is skipped only when a hex digit follows. In "0xxxxxxx" the number is therefore the
    // single 0 and *end points at the first x, which ipv6Part takes as the sign of a bit pattern.
    if (base == 16 && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') && digitValue(p[2], 16) >= 0) p += 2;
    const VUN_UTF16* digits = p;
    long long v = 0;
    // Once v is past INT_MAX it stops growing, so it cannot overflow, but the remaining digits are
    // still consumed and *end lands behind the last one.
    for (int d; (d = digitValue(*p, base)) >= 0; ++p)
        if (v <= INT_MAX) v = v * base + d;
    if (p == digits) {
        *end = s;
        return 0;
    }
    *end = p;
    if (v > INT_MAX) v = negative ? -static_cast<long long>(INT_MAX) - 1 : INT_MAX;
    return negative ? -v : v;
}

// State of one parse. The caller sets text and presets addr and mask before run; work is a private
// copy, so prefixPart can cut it at the slash while messages still show the full text.
struct Parse {
    const VUN_UTF16* text;  // as the caller passed it, for the details
    VUN_UTF16 work[kWorkLen];
    NI_NODEADDR addr;
    NI_NODEADDR mask;
    bool prefixFlag = false, wildFlag = false;
    // -1 means that no prefix was given. For a purely dotted address ipv4Part raises the value by
    // 96, so that it counts bits of the 16-byte form.
    int prefix = -1;

    static constexpr const VUN_UTF16* pFuncName = u"NiStrToAddrMask";

    int fail(int line, const VUN_UTF16* format) {
        return niError(kModNixx, line, NIEINVAL, nullptr, 2, format, pFuncName, text);
    }
    int fail(int line, const VUN_UTF16* format, long long a) {
        return niError(kModNixx, line, NIEINVAL, nullptr, 2, format, pFuncName, text, static_cast<int>(a));
    }
    int fail(int line, const VUN_UTF16* format, long long a, long long b) {
        return niError(kModNixx, line, NIEINVAL, nullptr, 2, format, pFuncName, text, static_cast<int>(a),
                       static_cast<int>(b));
    }

    // Stores the high byte first: group 3 with 0x1234 sets addr[6] to 0x12 and addr[7] to 0x34.
    void setGroup(int g, long long v) {
        addr.addr[2 * g] = static_cast<unsigned char>(v >> 8);
        addr.addr[2 * g + 1] = static_cast<unsigned char>(v);
    }

    int run(unsigned len);
    int prefixPart(VUN_UTF16* slash);
    int ipv6Part();
    int ipv4Part(const VUN_UTF16* p, int g);
};

constexpr const VUN_UTF16* E1 = u"%s: invalid string length of '%s' (%d)";
constexpr const VUN_UTF16* E2 = u"%s: invalid prefix in '%s'";
constexpr const VUN_UTF16* E3 = u"%s: invalid prefix in '%s' (%d)";
constexpr const VUN_UTF16* E4 = u"%s: invalid multiple group in '%s'";
constexpr const VUN_UTF16* E5 = u"%s: invalid length of '%s' (%d)";
constexpr const VUN_UTF16* E6 = u"%s: invalid character in '%s' (%d)";
constexpr const VUN_UTF16* E7 = u"%s: invalid value in '%s' (%d;%d)";
constexpr const VUN_UTF16* E8 = u"%s: invalid wildcards in '%s'";
constexpr const VUN_UTF16* E9 = u"%s: invalid character in '%s' (%d;%d)";

// Reads the number behind the slash, ends the work text at the slash and builds the mask from the
// bit count. The result still counts from byte 0; ipv4Part moves it for dotted addresses.
int Parse::prefixPart(VUN_UTF16* slash) {
    prefixFlag = true;
    // readNumber would accept blanks and a sign, so a digit is required directly after the slash.
    if (digitValue(slash[1], 10) < 0) return fail(__LINE__, E2);
    const VUN_UTF16* end;
    long long p = readNumber(slash + 1, &end, 10);
    if (p < 0 || p > 128) return fail(__LINE__, E3, p);
    if (*end != 0) return fail(__LINE__, E2);
    *slash = 0;
    prefix = static_cast<int>(p);
    for (int i = 0; i < 16; ++i) {
        int bits = prefix - 8 * i;
        // With prefix 20, bytes 0 and 1 have 20 and 12 bits left and become 0xFF, byte 2 has 4
        // left and becomes 0xF0 (the low byte of 0xFF00 >> 4), and the rest become 0.
        mask.addr[i] = bits >= 8 ? 0xFF : bits <= 0 ? 0 : static_cast<unsigned char>(0xFF00 >> bits);
    }
    return VUN_O_K;
}

// Reads the dotted part into bytes 12 to 15. g is the group where it starts: 0 when the whole text
// is dotted, otherwise it must be 6, since four bytes fill exactly groups 6 and 7.
int Parse::ipv4Part(const VUN_UTF16* p, int g) {
    if (g == 0) {
        addr = NI_ADDR_ANY_I4_INIT;
        g = 6;
        if (prefixFlag) {
            if (prefix > 32) return fail(__LINE__, E3, prefix);
            // The copy must come before bytes 0 to 11 are filled with 0xFF. For /24 the bytes FF
            // FF FF 00 move to 12 to 15 and prefix becomes 120.
            for (int i = 0; i < 4; ++i) mask.addr[12 + i] = mask.addr[i];
            for (int i = 0; i < 12; ++i) mask.addr[i] = 0xFF;
            prefix += 96;
        }
    }
    if (g != 6) return fail(__LINE__, E5, g);
    int b = 2 * g;
    while (b < 16) {
        const VUN_UTF16* dot = p;
        while (*dot != 0 && *dot != u'.') ++dot;
        long len = dot - p;
        // Missing trailing bytes are allowed only if the prefix does not reach into them:
        // "10.1/16" stops at b = 14 with prefix 112 and is padded with zeros, while "10.1/24" has
        // prefix 120 and fails.
        if (len == 0) {
            if (!prefixFlag) return fail(__LINE__, E5, b);
            if (b * 8 < prefix) return fail(__LINE__, E3, prefix);
            for (int i = b; i < 16; ++i) addr.addr[i] = 0;
            break;
        }
        if (len == 1 && *p == u'*') {
            if (prefixFlag) return fail(__LINE__, E8);
            addr.addr[b] = 0;
            mask.addr[b] = 0;
            wildFlag = true;
        } else if (len <= 3) {
            const VUN_UTF16* end;
            long long v = readNumber(p, &end, 10);
            // The number must fill the whole part between the dots, so "1a" is refused here.
            if (end != dot) return fail(__LINE__, E6, b);
            if (v < 0 || v > 255) return fail(__LINE__, E7, b, v);
            addr.addr[b] = static_cast<unsigned char>(v);
        } else if (len == 8) {
            // Eight characters are one byte in binary, with x for a bit that does not matter:
            // "1010xxxx" gives value 0xA0 and bits 0x0F, and so the mask byte 0xF0.
            unsigned value = 0, bits = 0;
            for (int i = 0; i < 8; ++i) {
                value <<= 1;
                bits <<= 1;
                if (p[i] == u'1') {
                    value |= 1;
                } else if (p[i] == u'x') {
                    if (prefixFlag) return fail(__LINE__, E8);
                    bits |= 1;
                    wildFlag = true;
                } else if (p[i] != u'0') {
                    return fail(__LINE__, E6, b);
                }
            }
            addr.addr[b] = static_cast<unsigned char>(value);
            mask.addr[b] = static_cast<unsigned char>(mask.addr[b] & ~bits);
        } else {
            return fail(__LINE__, E9, b, len);
        }
        ++b;
        p = *dot == u'.' ? dot + 1 : dot;
    }
    // Text left after the fourth byte, such as the 5 in "1.2.3.4.5", or after an empty part in the
    // middle, as in "10..1/8", is an error.
    if (*p != 0) return fail(__LINE__, E6, b);
    return VUN_O_K;
}

// Walks the text group by group; at the top of the loop p is at the start of a group and g is the
// index to fill next. Every successful path has written all eight groups.
int Parse::ipv6Part() {
    int g = 0;
    bool doubleColon = false;
    const VUN_UTF16* p = work;
    // A leading colon counts as an empty group 0, so that the second colon of "::1" meets the loop
    // in the same state as the one in "1::2".
    if (*p == u':') {
        setGroup(0, 0);
        g = 1;
        ++p;
    }
    for (;;) {
        if (*p == u':') {
            if (doubleColon) return fail(__LINE__, E4);
            doubleColon = true;
            // n becomes the number of groups after "::" less one, with a dotted tail counting as
            // two groups. In "1::2:3" n is 1, so groups 1 to 5 are zeroed and 2 and 3 land in
            // groups 6 and 7.
            int n = 0;
            for (const VUN_UTF16* q = p + 1; *q != 0; ++q) n += *q == u':';
            for (const VUN_UTF16* q = p + 1; *q != 0; ++q)
                if (*q == u'.') {
                    ++n;
                    break;
                }
            // "::" standing for a single zero group at the very start or end
            // (::1:2:3:4:5:6:7, 1:2:3:4:5:6:7::): the group is already zero
            // or becomes zero at the end.
            bool edge = (g == 1 && p == work + 1) || p[1] == 0;
            if (g + n > 7 || (g + n == 7 && !edge)) return fail(__LINE__, E5, g);
            for (; g <= 6 - n; ++g) setGroup(g, 0);
            ++p;
            continue;
        }
        if (*p == 0) {
            if (g == 7) {
                setGroup(7, 0);
                return VUN_O_K;
            }
            return fail(__LINE__, E5, g);
        }
        const VUN_UTF16* e;
        long long v = readNumber(p, &e, 16);
        // This test comes before the range check because a dotted part was read as hex here:
        // "10101010.1.1.1" would otherwise fail as too large. ipv4Part reads again from p.
        if (*e == u'.' || *e == u'x' || *e == u'*') return ipv4Part(p, g);
        if (g == 0 && *e == 0 && prefix <= 8 && v <= 0x255 && e != p) {
            const VUN_UTF16* d;
            if (readNumber(p, &d, 10) >= 0 && d == e) return ipv4Part(p, g);
        }
        if (e == p) return fail(__LINE__, E6, g);
        if (v < 0 || v > 0xFFFF) return fail(__LINE__, E7, g, v);
        if (*e == u':') {
            if (g == 7) return fail(__LINE__, E5, g);
            setGroup(g++, v);
            p = e + 1;
            continue;
        }
        if (*e != 0) return fail(__LINE__, E6, g);
        if (g == 7) {
            setGroup(7, v);
            return VUN_O_K;
        }
        if (doubleColon || !prefixFlag) return fail(__LINE__, E5, g);
        // Omitted groups must lie outside the prefix: "2001:db8/32" covers 32 bits with two groups
        // and is padded with zeros, "2001:db8/40" is refused.
        if ((g + 1) * 16 < prefix) return fail(__LINE__, E3, prefix);
        setGroup(g, v);
        for (int k = g + 1; k < 8; ++k) setGroup(k, 0);
        return VUN_O_K;
    }
}

int Parse::run(unsigned len) {
    const VUN_UTF16* start = text;
    // Brackets are stripped only as a pair around the whole text, so a prefix has to stand inside
    // them.
    if (len >= 2 && text[0] == u'[' && text[len - 1] == u']') {
        traceLine(2, u"%s: probably URL notation of IPv6 address '%s' len %u\n", pFuncName, text, len);
        ++start;
        len -= 2;
    }
    // The upper limit leaves room for the terminator in work; it applies after the brackets are
    // gone.
    if (len < 2 || len > 49) return fail(__LINE__, E1, len);
    for (unsigned i = 0; i < len; ++i) work[i] = start[i];
    work[len] = 0;
    traceLine(2, u"%s: local nodeAddrStr: %s len %u\n", pFuncName, work, len);
    for (VUN_UTF16* s = work; *s != 0; ++s)
        if (*s == u'/') {
            int rc = prefixPart(s);
            if (rc != VUN_O_K) return rc;
            break;
        }
    return ipv6Part();
}

}  // namespace

// Writes addr, mask and rangeFlag only on success; rangeFlag may be null. A plain address yields a
// mask of all ones.
int NiStrToAddrMask(const VUN_UTF16* text, NI_NODEADDR* addr, NI_NODEADDR* mask, unsigned char* rangeFlag) {
    static constexpr const VUN_UTF16* pFuncName = u"NiStrToAddrMask";
    if (addr == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pNodeAddr == NULL");
    if (text == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pNodeAddrStr == NULL");
    if (mask == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pNodeAddrMask == NULL");
    Parse ps;
    ps.text = text;
    for (int i = 0; i < 16; ++i) {
        // The filler does not survive a successful parse, which sets all 16 bytes. The 0xFF in the
        // mask does matter: wildcards only clear bits in it.
        ps.addr.addr[i] = 0xAB;
        ps.mask.addr[i] = 0xFF;
    }
    // Longer texts are refused; their full length only goes into the detail.
    unsigned len = strnlenU16(text, 1u << 20);
    int rc = ps.run(len);
    if (rc != VUN_O_K) return rc;
    *addr = ps.addr;
    *mask = ps.mask;
    if (rangeFlag != nullptr) *rangeFlag = ps.prefixFlag || ps.wildFlag ? 1 : 0;
    if (ct_level >= 3) {
        VUN_UTF16 shown[NI_ADDRMASK_STR_LEN];
        if (NiAddrMaskToStr(&ps.addr, &ps.mask, shown, NI_ADDRMASK_STR_LEN) != VUN_O_K) shown[0] = 0;
        traceLine(3, u"%s: '%s' -> %s (%d/%d)\n", pFuncName, text, shown, ps.prefixFlag ? 1 : 0,
                  ps.wildFlag ? 1 : 0);
    }
    return VUN_O_K;
}

// Parses into a local, so the caller's address stays unchanged on error. Wildcards are refused as
// well as prefixes.
int NiStrToAddr(NI_NODEADDR* addr, const VUN_UTF16* text) {
    static constexpr const VUN_UTF16* pFuncName = u"NiStrToAddr";
    NI_NODEADDR parsed, mask;
    unsigned char range = 0;
    // A null addr is passed on as null so that NiStrToAddrMask reports it before anything is
    // parsed.
    int rc = NiStrToAddrMask(text, addr != nullptr ? &parsed : nullptr, &mask, &range);
    if (rc != VUN_O_K) return rc;
    if (range != 0)
        return niError(kModNixx, __LINE__, NIEINVAL, nullptr, 2, u"%s: address '%s' with subnet prefix",
                       pFuncName, text);
    *addr = parsed;
    return VUN_O_K;
}

int NiIsStrValidIpAddr(const VUN_UTF16* text, unsigned char* isIPv6) {
    static constexpr const VUN_UTF16* pFuncName = u"NiIsStrValidIpAddr";
    if (text == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pAddrStr == NULL");
    if (isIPv6 != nullptr) *isIPv6 = 0;
    // Refused up front, because the parser would accept an address in brackets.
    for (const VUN_UTF16* s = text; *s != 0; ++s)
        if (*s == u'[') return NIEINVAL;
    NI_NODEADDR a;
    int rc = NiStrToAddr(&a, text);
    if (rc == VUN_O_K && isIPv6 != nullptr && !NiIAddrIsMapped(a)) *isIPv6 = 1;
    return rc;
}

// Returns 1 if both addresses agree in the bits set in the mask; with mask byte 0xF0, 0xA3 and
// 0xA7 match. A null argument is reported and gives 0, the same as a mismatch.
unsigned char NiAddrMatch(const NI_NODEADDR* a, const NI_NODEADDR* b, const NI_NODEADDR* mask) {
    static constexpr const VUN_UTF16* pFuncName = u"NiAddrMatch";
    if (a == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pNodeAddrA == NULL"), 0;
    if (b == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pNodeAddrB == NULL"), 0;
    if (mask == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pNodeAddrMask == NULL"), 0;
    for (int i = 0; i < 16; ++i)
        if (((a->addr[i] ^ b->addr[i]) & mask->addr[i]) != 0) return 0;
    return 1;
}

// Compares the parsed bytes, so "::1" equals "0:0:0:0:0:0:0:1". A text that does not parse or has
// a prefix gives 0, even when both texts are identical.
unsigned char NiAddrStrMatch(const VUN_UTF16* textA, const VUN_UTF16* textB) {
    static constexpr const VUN_UTF16* pFuncName = u"NiAddrStrMatch";
    if (textA == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pNodeAddrStrA == NULL"), 0;
    if (textB == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pNodeAddrStrB == NULL"), 0;
    NI_NODEADDR a, b;
    if (NiStrToAddr(&a, textA) != VUN_O_K || NiStrToAddr(&b, textB) != VUN_O_K) return 0;
    return NiIAddrEqual(a, b) ? 1 : 0;
}
