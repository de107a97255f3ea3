// Inspection of single cache tables as text lines: T1, T2 and T3 entries,
// whole T2 tables and T3 blocks, the character limits and a hex dump of the
// block. Every table number, offset and index of a request is checked
// against the cache's areas before anything is read.
#include <cstring>

#include "codepage/cache.h"
#include "codepage/cache_pin.h"
#include "codepage/cache_tables.h"
#include "codepage/conv_internal.h"
#include "codepage/conv_reports.h"
#include "codepage/enum_names.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/uctype.h"

namespace {

// Answers one inspection request by decoding bytes of the cache block into formatted lines that go
// to the caller's writer. The entry point wraps a dispatcher that checks the request kind, pins
// the block and unpacks big-endian operands from the request data. The handlers work with offsets
// counted from the block's start: they test the range first, then copy entries out and print them.
// A failed test ends the request with an error code, while lines already written stay written.
constexpr int kLocKind = 78;
constexpr int kLocBounds = 79;

class CacheInspectLines {
public:
    explicit CacheInspectLines(duviLineWriter w) : w_(w) {}
    template <typename... A>
    void put(const VUN_UTF16* format, A... args) {
        // The length passed on is measured in the buffer after formatting, so the writer gets what
        // the 100 units really hold, whatever snprintfU16 returns for a longer line.
        VUN_UTF16 buf[100];
        snprintfU16(buf, 100, format, args...);
        w_(buf, static_cast<int>(strlenU16(buf)));
    }
    void raw(const VUN_UTF16* text, int len) { w_(text, len); }

private:
    duviLineWriter w_;
};

// Reads n bytes as a big-endian number, unlike the block itself, which is little-endian. With n at
// most 4 nothing is shifted out: 00 20 AC with n = 3 gives 0x20AC.
uint32_t be(const unsigned char* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Copies the value with memcpy, because an offset taken from a request need not be aligned for T.
// There is no range test here; the caller must have made it.
template <typename T>
T at(const CCCC* b, int64_t offset) {
    T v;
    memcpy(&v, duvi_bytes(b) + offset, sizeof v);
    return v;
}

// Joins name and value into one parameter text, such as T1&5&, and returns the result of
// duvi_conv_error for the caller to pass on. Location and line number are the same for each
// refusal, so the name in what tells them apart.
int refuse(int errmask, const VUN_UTF16* what, int64_t value) {
    VUN_UTF16 par[40];
    int n = snprintfU16(par, 40, u"%s&%ld&", what, static_cast<long>(value));
    return duvi_conv_error(RSCPEINVAL, errmask, kLocBounds, __LINE__, u"illegal parameter", u"F44", par, n);
}

// T1 tables and T3 blocks share the area [first_t1, end_t1).
bool inT1Area(const CCCC* b, int64_t offset, int64_t size) {
    // The arithmetic is done in 64 bits: a 32-bit table number times 1032 can exceed int32_t, and
    // a wrapped offset could pass the test. The whole table must fit, not just its start.
    return offset >= b->first_t1 && offset + size <= b->end_t1;
}

// The T2 table at offset o: its entries, or -1 when it lies outside its area.
int64_t t2Entries(const CCCC* b, int64_t o) {
    // The upper limit is tested before the cast, since four request bytes can give up to
    // 4294967295, which int32_t cannot hold.
    if (o < 0 || o > INT32_MAX || !duvi_obj_out_no_sound(b, static_cast<int32_t>(o))) return -1;
    return duvi_t2_bytes(b) / 2;
}

void t1Line(CacheInspectLines& out, int64_t t, uint32_t i, uint32_t e) {
    VUN_UTF16 index[16], hex[16], len[16], attr[16];
    if (i < 256)
        snprintfU16(index, 16, u"[%02x]", i);
    else if (i == 256)
        snprintfU16(index, 16, u"[tr]");
    else
        snprintfU16(index, 16, u"[0x%x]", i);
    uint32_t value = e & kT1ValueMask;
    snprintfU16(hex, 16, u"=%8x", value);
    snprintfU16(attr, 16, u" ");
    // Stays in place when the kind bits match none of the cases, so such an entry still gives a
    // line.
    const VUN_UTF16* kind = u"ERROR";
    switch (e & kT1KindMask) {
        case kT1OneByte:
            kind = u"1 byte";
            break;
        case kT1TwoBytes:
            kind = u"2 bytes";
            break;
        case kT1Code:
            kind = u"code";
            break;
        case kT1NextTab:
            kind = u"next tab";
            break;
        case kT1Rule:
            kind = u"rule";
            snprintfU16(hex, 16, u" ");
            // In a rule entry bits 0 to 12 hold the rule and bits 13 to 18 its attribute: low bits
            // of 0x6005 give attribute 3 and rule 5.
            snprintfU16(attr, 16, u"attr=%2d", static_cast<int>((e >> 13) & 0x3F));
            value = e & 0x1FFF;
            break;
    }
    const uint32_t length = (e & kT1LengthMask) >> kT1LengthShift;
    if (length)
        snprintfU16(len, 16, u"len=%ld", static_cast<long>(length));
    else
        snprintfU16(len, 16, u" ");
    out.put(u"T1[%d]%s= %-8.8s %7d %-9.9s  %-8.8s %-12.12s", static_cast<int>(t), index, kind,
            static_cast<int>(value), hex, len, attr);
}

int t1Request(const CCCC* b, CacheInspectLines& out, int64_t t, uint32_t i, int errmask) {
    // Table numbers count from the start of the block, not from first_t1: table 10 lies at byte
    // 10320.
    if (!inT1Area(b, t * kCcccT1Bytes, kCcccT1Bytes)) return refuse(errmask, u"T1", t);
    if (i >= static_cast<uint32_t>(kT1Entries)) return refuse(errmask, u"T1 index", i);
    t1Line(out, t, i, at<uint32_t>(b, t * kCcccT1Bytes + int64_t{i} * 4));
    return 0;
}

// The rule forms of a T2 entry, for a code point or a block number.
void t2RuleLine(CacheInspectLines& out, int64_t o, long where, int64_t block, uint16_t v) {
    // Bits 0 to 6 are the rule and bits 7 to 12 the attribute, so 0x4185 gives rule 5 with a=3. An
    // attribute of 0 is left out of the line.
    const int rule = v & 0x7F, a = (v >> 7) & 0x3F;
    const VUN_UTF16* range = show_t2_range(static_cast<int>(block));
    if (a)
        out.put(u"T2[%lu][%d]   /* %s */ = %s   (%3d) a=%3d", static_cast<unsigned long>(o),
                static_cast<int>(where), range, rscpnor__name_outrule(static_cast<uint16_t>(rule)), rule, a);
    else
        out.put(u"T2[%lu][%d]   /* %s */ = %s   (%3d)", static_cast<unsigned long>(o),
                static_cast<int>(where), range, rscpnor__name_outrule(static_cast<uint16_t>(rule)), rule);
}

int t2Request(const CCCC* b, CacheInspectLines& out, int64_t o, uint32_t c, int errmask) {
    const int64_t n = t2Entries(b, o);
    if (n < 0) return refuse(errmask, u"T2", o);
    // One T2 entry covers 128 code points: 0x20AC is 8364, so its block is 65 and its entry lies
    // 130 bytes into the table.
    const uint32_t block = c / 128;
    if (block >= n) return refuse(errmask, u"code point", c);
    const uint16_t v = at<uint16_t>(b, o + int64_t{block} * 2);
    const unsigned long uo = static_cast<unsigned long>(o);
    // The top three bits choose the form. From 4 up the highest bit is set and the other 15 bits
    // are the T3 index, so 0x8012 means index 0x0012. A 2 marks a rule; 0, 1 and 3 are shown as
    // *sorry with the raw value.
    const int kind = v >> 13;
    if (kind >= 4)
        out.put(u"T2[%lu][%d]   /* %s */ = T3 index 0x%04x", uo, static_cast<int>(c),
                show_t2_range(static_cast<int>(block)), v & 0x7FFF);
    else if (kind == 2)
        t2RuleLine(out, o, static_cast<long>(c), block, v);
    else
        out.put(u"T2[%lu][%d]   /* %s */ = *sorry:          (%04lx)", uo, static_cast<int>(c),
                show_t2_range(static_cast<int>(block)), static_cast<unsigned long>(v));
    return 0;
}

// Folds runs of neighbouring entries that are neither T3 indexes nor rules. The first of a run is
// printed at once, and the next T3 or rule entry closes the run: if 3 to 9 are such a run and 10
// is a rule, the lines show 3, an ellipsis, 9 and then 10.
int wholeT2(const CCCC* b, CacheInspectLines& out, int64_t o, int errmask) {
    const int64_t n = t2Entries(b, o);
    if (n < 0) return refuse(errmask, u"T2", o);
    // The walk ends at this block or at the end of the table, whichever comes first. A limit of
    // 1200000 gives block 9375; a negative limit gives -1 and so no lines.
    const int64_t last = b->max_enhanced_uchar >= 0 ? b->max_enhanced_uchar / 128 : -1;
    const unsigned long uo = static_cast<unsigned long>(o);
    int64_t runFirst = -1, runLast = -1;
    for (int64_t k = 0; k <= last && k < n; ++k) {
        const uint16_t v = at<uint16_t>(b, o + k * 2);
        const int kind = v >> 13;
        const int ik = static_cast<int>(k);
        if (kind >= 4 || kind == 2) {
            if (runFirst >= 0) {
                if (runLast - runFirst > 1)
                    out.put(u"T2[%lu][ ...                                *sorry|", uo);
                out.put(u"T2[%lu][%3d*128]   /* %s */ = *sorry' ", uo, static_cast<int>(runLast),
                        show_t2_range(static_cast<int>(runLast)));
                runFirst = -1;
            }
            if (kind >= 4)
                out.put(u"T2[%lu][%3d*128]   /* %s */ = T3 index 0x%04x", uo, ik, show_t2_range(ik),
                        v & 0x7FFF);
            else
                t2RuleLine(out, o, ik, k, v);
            continue;
        }
        runLast = k;
        if (runFirst < 0) {
            runFirst = k;
            out.put(u"T2[%lu][%3d*128]   /* %s */ = *sorry:          (0x%04x)", uo, ik, show_t2_range(ik), v);
        }
    }
    return 0;
}

int t3Line(const CCCC* b, CacheInspectLines& out, int64_t block, int x, int errmask) {
    const uint32_t e = at<uint32_t>(b, block * kT3Bytes + int64_t{x} * 4);
    const unsigned long ub = static_cast<unsigned long>(block);
    // Must come before the length test, since the top byte is read as a length just for entries
    // without the rule flag.
    if (e & kT3Rule) {
        out.put(u"T3[%lu][x+%3d]=           Rule %d  (0x%04x)", ub, x, static_cast<int>(e & 0x7F),
                static_cast<unsigned>((e >> 8) & 0xFFFF));
        return 0;
    }
    const int n = static_cast<int>(e >> 24);
    if (n == 0) {
        out.put(u"T3[%lu][x+%3d]=  (!)   %02x/%02x %02x %02x", ub, x, e >> 24, (e >> 16) & 0xFF,
                (e >> 8) & 0xFF, e & 0xFF);
        return 0;
    }
    // The length comes from one byte, so n is at most 255 and the string fits.
    unsigned char s[258] = {};
    if (n <= 3) {
        // Up to three bytes stand in the entry itself, the first in bits 16 to 23: 0x02A1B200
        // gives A1 B2.
        for (int i = 0; i < n; ++i) s[i] = static_cast<unsigned char>(e >> (16 - 8 * i));
    } else {
        const int64_t off = e & 0xFFFFFF;
        // Longer outputs lie outside the entry, at a 24-bit offset from the block's start. The
        // whole string must lie between end_t2 and end_t7 before it is copied.
        if (off < b->end_t2 || off + n > b->end_t7) return refuse(errmask, u"T3 string", off);
        memcpy(s, duvi_bytes(b) + off, static_cast<size_t>(n));
    }
    switch (n) {
        case 1:
            out.put(u"T3[%lu][x+%3d]=           %02x", ub, x, s[0]);
            break;
        case 2:
            out.put(u"T3[%lu][x+%3d]=           %02x %02x", ub, x, s[0], s[1]);
            break;
        case 3:
            out.put(u"T3[%lu][x+%3d]=           %02x %02x %02x", ub, x, s[0], s[1], s[2]);
            break;
        case 4:
            out.put(u"T3[%lu][x+%3d]=           %02x %02x %02x %02x", ub, x, s[0], s[1], s[2], s[3]);
            break;
        case 5:
            out.put(u"T3[%lu][x+%3d]=           %02x %02x %02x %02x %02x", ub, x, s[0], s[1], s[2], s[3],
                    s[4]);
            break;
        default:
            out.put(u"T3[%lu][x+%3d]= (len=%3d) %02x %02x %02x %02x %02x...", ub, x, n, s[0], s[1], s[2],
                    s[3], s[4]);
    }
    return 0;
}

int t3Request(const CCCC* b, CacheInspectLines& out, int64_t block, int first, int count, int errmask) {
    if (!inT1Area(b, block * kT3Bytes, kT3Bytes)) return refuse(errmask, u"T3", block);
    for (int x = first; x < first + count; ++x)
        if (int rc = t3Line(b, out, block, x, errmask)) return rc;
    return 0;
}

void hexDump(const CCCC* b, CacheInspectLines& out) {
    const unsigned char* m = duvi_bytes(b);
    const int64_t n = b->length;
    bool skipping = false;
    for (int64_t p = 0; p < n;) {
        // A zero row is skipped only when the row after it is zero too, so the last zero row
        // before data is still printed. With zeros from 0x20 to 0x4F and data at 0x50, one
        // ellipsis stands for 0x20 and 0x30, and 0x40 is shown. The end of the block is printed
        // even if it is zero.
        if (p + 32 < n) {
            bool zero = true;
            for (int i = 0; i < 32 && zero; ++i) zero = m[p + i] == 0;
            if (zero) {
                if (!skipping) out.raw(u"...", 3);
                skipping = true;
                p += 16;
                continue;
            }
        }
        skipping = false;
        // A row takes 64 units: 7 for the offset, 48 for the bytes, whose last blank becomes the
        // first bar, then 8 characters and the closing bar.
        VUN_UTF16 line[72];
        int k = snprintfU16(line, 72, u"%6X ", static_cast<unsigned>(p));
        VUN_UTF16 text[8];
        int chars = 0;
        for (int i = 0; i < 16; ++i) {
            if (p + i < n) {
                k += snprintfU16(line + k, 4, u"%02X ", m[p + i]);
                if (i % 2 == 0) {
                    // Two bytes form one little-endian UTF-16 unit, so 41 00 shows as A. A lone
                    // last byte gets a zero high byte.
                    const int u = m[p + i] | (p + i + 1 < n ? m[p + i + 1] << 8 : 0);
                    text[chars++] = isprintU(u) ? static_cast<VUN_UTF16>(u) : u'.';
                }
            } else {
                // Blanks keep the text column in place when the last row is short.
                for (int j = 0; j < 3; ++j) line[k++] = u' ';
            }
        }
        line[k - 1] = u'|';
        for (int i = 0; i < 8; ++i) line[k++] = i < chars ? text[i] : u' ';
        line[k++] = u'|';
        out.raw(line, k);
        p += 16;
    }
}

int lookSingle(int kind, const unsigned char* data, CacheInspectLines& out, int errmask) {
    if (kind < 1 || kind > 9)
        return duvi_conv_error(RSCPEINTERN, errmask, kLocKind, __LINE__, u"illegal parameter", u"F44");
    if (kind == 9) {
        static constexpr VUN_UTF16 kLine[] = u"| duviCActivate has no thread-safe cache";
        out.raw(kLine, static_cast<int>(sizeof kLine / 2 - 1));
        return 0;
    }
    // Kinds 3 and 8 take no operands, and 9 has already returned.
    const bool needsData = kind != 3 && kind != 8;
    if (needsData && !data) return refuse(errmask, u"data", 0);
    DuviPinnedBlock pin;
    const CCCC* b = pin.get();
    if (!b) return duvi_conv_error(RSCPEINVAL, errmask, kLocBounds, __LINE__, u"CCC not initialized", u"F34");
    switch (kind) {
        // The length of data is not passed in, so the caller must supply enough bytes: 4 for kinds
        // 1, 6 and 7, 6 for kind 4 and 7 for kinds 2 and 5. For kind 1 the bytes 00 05 00 41 mean
        // table 5, index 65.
        case 1:
            return t1Request(b, out, be(data, 2), be(data + 2, 2), errmask);
        case 2:
            return t2Request(b, out, be(data, 4), be(data + 4, 3), errmask);
        case 3:
            out.put(u"max.VUN char.no=%ld", static_cast<long>(b->max_intern_code));
            out.put(u"max.  U char.no=%ld", static_cast<long>(b->max_enhanced_uchar));
            return 0;
        case 4:
            return t1Request(b, out, be(data, 4), be(data + 4, 2), errmask);
        case 5:
            // The mask turns a code point into its place in the 128-entry block, so the index
            // cannot leave the block: 0x20AC gives 44.
            return t3Request(b, out, be(data, 4), static_cast<int>(be(data + 4, 3) & 0x7F), 1, errmask);
        case 6:
            return wholeT2(b, out, be(data, 4), errmask);
        case 7:
            return t3Request(b, out, be(data, 4), 0, 128, errmask);
        default:
            hexDump(b, out);
            return 0;
    }
}

}  // namespace

// Returns a buffer that the next call in the same thread overwrites, so use the text before asking
// for another range. Block 65 gives [002080..0020ff].
const VUN_UTF16* show_t2_range(int block) {
    thread_local VUN_UTF16 buf[30];
    const long first = static_cast<long>(block) * 128;
    snprintfU16(buf, 30, u"[%06lx..%06lx]", first, first + 127);
    return buf;
}

int rscpls__look_single(int kind, const unsigned char* data, duviLineWriter write, int errmask) {
    void* handle = nullptr;
    // The switch is read once, so the enter and leave hooks run as a pair even if it changes
    // during the request.
    const bool traced = duviHook_rstrswbptr()[1];
    if (traced) duviHook_rstrwcf__()(u"rscpls__look_single", -1, nullptr, 0, &handle, 0);
    CacheInspectLines out(write);
    const int rc = write ? lookSingle(kind, data, out, errmask) : refuse(errmask, u"write", 0);
    if (traced) duviHook_rstrwrf__()(rc, 0, 0, &handle);
    return rc;
}
