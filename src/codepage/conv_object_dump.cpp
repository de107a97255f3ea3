// The converter object's dump, the report of two objects' differences, and
// the object key for callers that cache objects.
#include <cstring>

#include "codepage/conv_reports.h"
#include "codepage/cp_thread.h"
#include "codepage/enum_names.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Prints a converter object line by line, in full or reduced to its differences from another one,
// and packs an object into a 16-byte key for caches. Both dump entry points end in
// reportConvObjectDump, which sends the object through sideLines, once for each side, and
// substLines. A Report carries the writer and the other object, decides which lines are due and
// remembers whether a block printed any, which settles the separators between blocks. The key
// functions stand apart: build with duviGetCObjKey, then compare or dump.
constexpr VUN_UTF16 kConvObjectDumpSeparator[] = u"---------------------";
constexpr VUN_UTF16 kPrivate[] = u"| The contents of a duviCObj_t is privat.";

const VUN_UTF16* yesConvObjectDump(uint8_t v) { return v ? u"TRUE" : u"false"; }

// One report: lines go to the writer; other is null for the full report.
class Report {
public:
    Report(duviLineWriter w, const duviCObj_t* other) : w_(w), other_(other) {}

    void separator() const {
        // The size in bytes over 2 gives 16-bit units, less one for the terminator. Going straight
        // to the writer leaves printed_ alone, so separators do not count as lines.
        w_(kConvObjectDumpSeparator, static_cast<int>(sizeof kConvObjectDumpSeparator / 2 - 1));
    }
    void privacy() const { w_(kPrivate, static_cast<int>(sizeof kPrivate / 2 - 1)); }

    template <typename... A>
    void line(const VUN_UTF16* format, A... args) {
        // Lines are limited to this buffer. Their length is measured afterwards, so the writer
        // gets what the buffer really holds.
        VUN_UTF16 buf[100];
        snprintfU16(buf, 100, format, args...);
        w_(buf, static_cast<int>(strlenU16(buf)));
        printed_ = true;
    }

    // Whether a line is due: its condition holds and, in the report of
    // differences, its field differs.
    bool due(bool condition, bool differs) const { return condition && (!other_ || differs); }
    bool full() const { return !other_; }
    // Whether any line was printed since the last call.
    bool takePrinted() {
        bool p = printed_;
        printed_ = false;
        return p;
    }

private:
    duviLineWriter w_;
    const duviCObj_t* other_;
    bool printed_ = false;
};

// The fields each side prints; the input side also has two more majors.
struct Side {
    // Copies and pointers taken from one object, so that one routine can print both sides. used
    // and space point into the object, which has to outlive the Side.
    bool input;
    uint8_t set;
    int32_t no;
    int32_t major;
    uint16_t minor;
    uint8_t ambiguous;
    uint8_t maxln;
    int32_t activeMajor;
    int32_t languDepMajor;
    uint8_t useOther;
    const VUN_UTF16* used;
    const uint8_t* space;
    int32_t spaceLen;
    uint32_t all2022;
    uint32_t last2022;
};

// The values are positional and must follow the order of Side's fields; a field added there needs
// a value in both lists.
Side sideOf(const duviCObj_t* o, bool input) {
    if (input)
        return {true,
                o->in_set,
                o->in_no,
                o->in_major,
                o->in_minor,
                o->in_ambiguous,
                o->in_maxln,
                o->active_major,
                o->langu_dep_in_major,
                o->use_other_in,
                o->used_incode,
                o->in_space,
                o->in_space_len,
                in_all_2022_used(o),
                in_last_2022_used(o)};
    // The two zeros stand for the active and language-dependent majors, which sideLines prints for
    // the input side alone.
    return {false,
            o->out_set,
            o->out_no,
            o->out_major,
            o->out_minor,
            o->out_ambiguous,
            o->out_maxln,
            0,
            0,
            o->use_other_out,
            o->used_outcode,
            o->out_space,
            o->out_space_len,
            out_all_2022_used(o),
            out_last_2022_used(o)};
}

// A number line and, from verbosity 3, the major's name under it.
void majorLines(Report& r, int v, const VUN_UTF16* format, int32_t major) {
    r.line(format, static_cast<long>(major));
    if (v >= 3) r.line(u"|                    %s", rscpnn__name_nlsmajor(major));
}

// The lines after a side's code-page line (items 12 to 28, 31 to 43).
void sideLines(Report& r, int v, const Side& s, const Side& t) {
    const bool in = s.input, v2 = v >= 2;
    if (r.due(v2, s.set != t.set))
        r.line(in ? u"|in_set              %s" : u"|out_set             %s", yesConvObjectDump(s.set));
    if (r.due(v2, s.no != t.no))
        r.line(in ? u"|in_no               %ld" : u"|out_no              %ld", static_cast<long>(s.no));
    if (r.due(v2, s.major != t.major))
        majorLines(r, v, in ? u"|in_major            %ld" : u"|out_major           %ld", s.major);
    if (r.due(v2, s.minor != t.minor))
        r.line(in ? u"|in_minor            %ld" : u"|out_minor           %ld", static_cast<long>(s.minor));
    if (r.due(v2, s.ambiguous != t.ambiguous))
        r.line(in ? u"|in_ambiguous        %d" : u"|out_ambiguous       %d", static_cast<int>(s.ambiguous));
    if (r.due(v2, s.maxln != t.maxln))
        r.line(in ? u"|in_maxln            %-hd" : u"|out_maxln           %-hd", static_cast<short>(s.maxln));
    if (in && r.due(v2, s.activeMajor != t.activeMajor))
        majorLines(r, v, u"|active_major        %ld", s.activeMajor);
    if (in && r.due(v2, s.languDepMajor != t.languDepMajor))
        majorLines(r, v, u"|langu_dep_in_major  %ld", s.languDepMajor);
    if (r.due(v2, s.useOther != t.useOther))
        r.line(in ? u"|use_other_in        %s" : u"|use_other_out       %s", yesConvObjectDump(s.useOther));
    // Eight bytes are the four 16-bit characters of a code page. The precision of 4 in the format
    // stops the read there, so no terminator is needed.
    if (r.due(v2, memcmp(s.used, t.used, 8) != 0))
        r.line(in ? u"|used_incode         %*.*s" : u"|used_outcode        %*.*s", 4, 4, s.used);
    if (r.due(v >= 4, s.spaceLen != t.spaceLen || memcmp(s.space, t.space, 4) != 0))
        r.line(in ? u"|in_space            (%d) %02x %02x %02x %02x"
                  : u"|out_space           (%d) %02x %02x %02x %02x",
               static_cast<int>(s.spaceLen), s.space[0], s.space[1], s.space[2], s.space[3]);
    // At verbosity 1 the last-used set shows only for a side that used any.
    if (v == 1 && (r.full() ? s.all2022 != 0 : s.all2022 != t.all2022))
        r.line(in ? u"|in_last_2022_used   %d" : u"|out_last_2022_used  %d", static_cast<int>(s.last2022));
    // Both values are printed if either differs, since the last set is read together with the sets
    // used.
    if (r.due(v2, s.all2022 != t.all2022 || s.last2022 != t.last2022)) {
        r.line(u"|all_2022_used       %02X", static_cast<unsigned>(s.all2022));
        r.line(u"|last_2022_used      %d", static_cast<int>(s.last2022));
    }
}

// Items 45 to 60.
void substLines(Report& r, int v, const duviCObj_t* o, const duviCObj_t* p) {
    const bool v3 = v >= 3;
    if (r.due(true, o->subst_code != p->subst_code))
        r.line(u"|subst_code          %ld", static_cast<long>(o->subst_code));
    if (r.due(true, o->subst_code_U4 != p->subst_code_U4))
        r.line(u"|subst_code_U4       %lu", static_cast<unsigned long>(o->subst_code_U4));
    if (r.due(true, o->use_c_subst != p->use_c_subst))
        r.line(u"|use_c_subst         %s", yesConvObjectDump(o->use_c_subst));
    if (r.due(v3, o->use_1_subst != p->use_1_subst))
        r.line(u"|use_1_subst         %s", yesConvObjectDump(o->use_1_subst));
    if (r.due(v3, o->use_n_subst != p->use_n_subst))
        r.line(u"|use_n_subst         %s", yesConvObjectDump(o->use_n_subst));
    if (r.due(true, o->use_1_copy != p->use_1_copy))
        r.line(u"|use_1_copy          %s", yesConvObjectDump(o->use_1_copy));
    if (r.due(true, o->allow_bytes != p->allow_bytes))
        r.line(u"|allow_bytes         %s", yesConvObjectDump(o->allow_bytes));
    if (r.due(true, o->allow_columns != p->allow_columns))
        r.line(u"|allow_columns       %s", yesConvObjectDump(o->allow_columns));
    if (r.due(true, o->noof_subst != p->noof_subst))
        r.line(u"|noof_subst          %lu", static_cast<unsigned long>(o->noof_subst));
    if (r.due(true, o->broken != p->broken))
        r.line(u"|broken              %s", rscpnb__name_broken(o->broken));
    if (r.due(true, o->fill_rest != p->fill_rest))
        r.line(u"|fill_rest           %s", rscpnf__name_fill(o->fill_rest));
    if (r.due(true, o->do_filter != p->do_filter))
        r.line(u"|do_filter           %s", yesConvObjectDump(o->do_filter));
    if (r.due(true, o->enforce_f1 != p->enforce_f1))
        r.line(u"|enforce_f1          %s", rscpnf1__name_useF1(o->enforce_f1));
    if (r.due(true, o->on_drop != p->on_drop))
        r.line(u"|on_drop             %s", rscpnd__name_drop(o->on_drop));
    if (r.due(true, o->ctrlcodes != p->ctrlcodes))
        r.line(u"|ctrlcodes           %s", rscpncc__name_CtrlCodeCv(o->ctrlcodes));
    if (r.due(true, o->ownCh != p->ownCh))
        r.line(u"|ownCh               %s", rscpnoc__name_VUNOwnChCv(o->ownCh));
}

// The full report (other null) or the lines of o that differ from other.
void reportConvObjectDump(const duviCObj_t* o, duviLineWriter write, int v, const duviCObj_t* other) {
    if (!o || !write) return;
    Report r(write, other);
    // Without another object the comparisons run against o itself, so p can be read without a null
    // test.
    const duviCObj_t* p = other ? other : o;
    r.separator();
    // 0 and below show no field at all, just the notice between two separators.
    if (v <= 0) {
        r.privacy();
        r.separator();
        return;
    }
    // 21 is a mode of its own and not a higher level: it prints the method's number and name and
    // stops. Values such as 20 or 22 give the complete report.
    if (v == 21) {
        r.line(u"|method         %02d   %s", static_cast<int>(o->method), rscpnm__name_method(o->method));
        r.separator();
        return;
    }
    const bool v2 = v >= 2, v3 = v >= 3;
    if (r.due(v2, o->timestamp != p->timestamp)) {
        r.line(u"|timestamp           %lu", static_cast<unsigned long>(o->timestamp));
        r.separator();
    }
    if (r.due(true, o->method != p->method))
        r.line(u"|method              %s", rscpnm__name_method(o->method));
    // Shown below verbosity 3 only when o's value is set. The test looks at o alone, so in a
    // report of differences a zero in o against a value in the other object appears from 3 on.
    if (r.due(v3 || o->ccci_f1_in_7 != 0, o->ccci_f1_in_7 != p->ccci_f1_in_7))
        r.line(u"|ccci_f1_in_7        %ld", static_cast<long>(o->ccci_f1_in_7));
    if (r.due(v3 || o->ccci_explicit_langu, o->ccci_explicit_langu != p->ccci_explicit_langu)) {
        r.line(u"|ccci_explicit_langu %s", yesConvObjectDump(o->ccci_explicit_langu));
        // The language is a single character without a terminator, so the precision of 1 bounds
        // the read.
        r.line(u"|ccci_langu          %-*.*s", 1, 1, &o->ccci_langu);
    }
    if (r.due(v3 || o->ccci_ambig_langu, o->ccci_ambig_langu != p->ccci_ambig_langu)) {
        r.line(u"|ccci_ambig_langu    %s", yesConvObjectDump(o->ccci_ambig_langu));
        r.line(u"|ccci_3rdCP          %-*.*s", 4, 4, o->ccci_3rdCP);
    }
    // takePrinted() stands first so that it runs, and clears the flag, in a full report too; the
    // other way round the next block would inherit it.
    if (r.takePrinted() || r.full()) r.separator();

    // Printed even if both objects agree, so a report of differences still shows which input page
    // it is about.
    r.line(u"|incode              %*.*s", 4, 4, o->incode);
    sideLines(r, v, sideOf(o, true), sideOf(p, true));
    r.separator();
    // The input block ends with a separator in any case, so the flag is cleared unread and the
    // output block starts fresh.
    r.takePrinted();

    if (r.due(true, memcmp(o->outcode, p->outcode, 8) != 0))
        r.line(u"|outcode             %*.*s", 4, 4, o->outcode);
    sideLines(r, v, sideOf(o, false), sideOf(p, false));
    if (r.takePrinted() || r.full()) r.separator();

    substLines(r, v, o, p);
    if (r.takePrinted() || r.full()) r.separator();
}

}  // namespace

void duviCDumpObject(const duviCObj_t* obj, duviLineWriter write, int verbosity) {
    reportConvObjectDump(obj, write, verbosity, nullptr);
}

void duviCDump2ndObject(const duviCObj_t* obj, duviLineWriter write, int verbosity, const duviCObj_t* other) {
    // Comparing an object with itself would leave nearly nothing to print, so it becomes a full
    // report.
    reportConvObjectDump(obj, write, verbosity, other == obj ? nullptr : other);
}

// Packs the settings into two words, each in its own bit range, so that equal keys mean equal
// settings as far as the masks keep them. Timestamp, if given, replaces the object's own, which
// lets a caller build a key for another generation. A null object gives two zero words.
void duviGetCObjKey(uint64_t key[2], const duviCObj_t* obj, const int* timestamp) {
    key[0] = key[1] = 0;
    if (!obj) return;
    uint64_t w = 0;
    for (int i = 0; i < 4; ++i) {
        // Each character adds its low four bits, so '0' to '9' become 0 to 9 with the first digit
        // lowest: input page 4110 gives 0x0114 in bits 0-15. The output page fills bits 16-31 in
        // the same way.
        w |= uint64_t{obj->incode[i] & 0xFu} << (4 * i);
        w |= uint64_t{obj->outcode[i] & 0xFu} << (16 + 4 * i);
    }
    w |= uint64_t{obj->use_c_subst != 0} << 32;
    w |= uint64_t{obj->use_1_copy != 0} << 33;
    w |= uint64_t{obj->allow_bytes != 0} << 34;
    w |= uint64_t{obj->do_filter != 0} << 35;
    // The masks keep a value outside its range, negative ones included, from spilling into the
    // neighbouring fields. A field that gains larger values needs a wider mask and new shifts
    // after it.
    w |= uint64_t(static_cast<uint32_t>(obj->broken) & 3) << 36;
    w |= uint64_t(static_cast<uint32_t>(obj->fill_rest) & 7) << 38;
    w |= uint64_t(static_cast<uint32_t>(obj->enforce_f1) & 7) << 41;
    w |= uint64_t(static_cast<uint32_t>(obj->on_drop) & 3) << 44;
    w |= uint64_t(static_cast<uint32_t>(obj->ctrlcodes) & 1) << 46;
    w |= uint64_t(static_cast<uint32_t>(obj->ownCh) & 1) << 47;
    // The language decides the page of a language-dependent pair, and
    // use_1_subst the output of a miss: objects differing there differ.
    w |= uint64_t{obj->ccci_langu} << 48;
    key[0] = w;
    // The timestamp is part of the key, so entries made under an older generation no longer match.
    const uint32_t ts = timestamp ? static_cast<uint32_t>(*timestamp) : obj->timestamp;
    // Bit 0 is the explicit language, bit 1 use_1_subst, bits 11-31 the substitution character and
    // bits 32-63 the timestamp. 21 bits hold every Unicode code point up to 0x10FFFF; '#' (35)
    // becomes 0x11800.
    key[1] = uint64_t{obj->ccci_explicit_langu != 0} | uint64_t{obj->use_1_subst != 0} << 1 |
             uint64_t{obj->subst_code_U4 & 0x1FFFFFu} << 11 | uint64_t{ts} << 32;
}

// Gives a strict order fit for sorting: the first word decides, the second only breaks ties. Both
// are compared as unsigned numbers, so in the second the timestamp weighs most.
int duviCmpCObjKey(const uint64_t a[2], const uint64_t b[2]) {
    for (int i = 0; i < 2; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

void duviCObjKeyDump(const unsigned char key[16], duviLineWriterUd write3, void* context, int) {
    if (!key || !write3) return;
    // Sixteen bytes take 32 digits and 15 separators, 47 characters, which leaves one for the last
    // terminator.
    VUN_UTF16 line[48];
    int n = 0;
    for (int i = 0; i < 16; ++i) {
        // A size of 3 covers two digits and the terminator, which the separator written next
        // replaces; n therefore counts digits and separators alone.
        n += snprintfU16(line + n, 3, u"%02X", key[i]);
        if (i == 15) break;
        // Groups the bytes in fours: a comma after bytes 3 and 11, a semicolon after byte 7
        // between the two words, a space elsewhere. Bytes come in memory order, so a key's words
        // show in the machine's byte order.
        line[n++] = i == 7 ? u';' : (i == 3 || i == 11) ? u',' : u' ';
    }
    write3(line, n, context);
}

void duviIncObjCacheCnt(const void*, unsigned count, int) {
    // A count of 0 returns without asking for the thread's memory. The counter belongs to the
    // calling thread.
    if (count) rscpgtm__get_thread_mem()->object_counters[17] += count;
}
