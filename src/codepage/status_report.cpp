// The cache status report: memory layout with bars, loaded code pages and
// their tables, read statistics and segments. It only reads the block, under
// the cache mutex, so that no reorganisation rewrites it meanwhile.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cp_internal.h"
#include "codepage/cp_thread.h"
#include "codepage/enum_names.h"
#include "codepage/status_report.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// The %*.*s formats use this width as precision too. The two must agree, because a bar has no
// terminator.
constexpr int kBar = 25;
// Indexed by the variant number of r.in and r.out: 1 is control codes, 2 is VUN's characters and 3
// is both. The order must match the legend in codePageSection.
constexpr const VUN_UTF16* kMarkers[4] = {u" ", u"c", u"s", u"S"};

struct StatusReportOut : DuviReportOut {
    explicit StatusReportOut(duviLineWriter w)
        : DuviReportOut{&duvi_call_line_writer, reinterpret_cast<void*>(w)} {}
};

// Lets a bar be drawn inside an argument list. The result is buf itself, unterminated, so one put
// can show just one bar per buffer.
const VUN_UTF16* bar(VUN_UTF16* buf, long from, long to, long total) {
    percentage_bar(buf, kBar, from, to, total);
    return buf;
}

const VUN_UTF16* memoryState(int32_t version) {
    switch (version) {
        case kCcccInitialized:
            return u"initialized";
        case kCcccHalfCooked:
            return u"half-cooked";
        case kCcccThreeQuarterCooked:
            return u"three-quarter cooked";
        default:
            return u"not good";
    }
}

// A row counts as used when one of its four variants has an anchor, an offset or a table count.
// Shortcut records are not looked at.
bool rowUsed(const duvi_cp_row& r) {
    for (int v = 0; v < 4; ++v)
        if (r.in[v].anchor_t1 || r.out[v].t2_offset || r.in[v].n_t1 || r.out[v].n_t3) return true;
    return false;
}

// Walks the block by rising offsets, so the bars join up: each starts where the one before it
// ended, and a free area is the gap between two regions. This section also runs for a block that
// is not initialized.
void memorySection(const CCCC* b, int options, int state, StatusReportOut& out) {
    out.put(u"-----------------%-*.*s---", 12, 12, b->eyecatcher);
    out.text(u"| Char code cache");
    out.put(u"| kind of memory             %-*.*s", 12, 12, b->kind_of_memory);
    if (state == 1 || state == 2 || state == 4 || state == 5)
        out.put(u"| state of memory    %15.15s", memoryState(b->layout_version));
    duvi_state_history_entry h[7];
    duvi_ccc_state_history(h);
    out.put(u"| state of process   %15.15s  (since %14.14s)", name_state(state), h[0].stamp);
    if (options & 0x20)
        for (int i = 1; i < 7; ++i)
            out.put(u"|            after   %15.15s  (since %14.14s)", name_state(h[i].state), h[i].stamp);
    // The figures below come from the header's counts and offsets, so they are left out until the
    // state is initialized.
    if (state != kCccInitialized) return;
    out.put(u"| address             0x%08lx  %s", reinterpret_cast<unsigned long>(b),
            b->protect == 1   ? u"(read-only)"
            : b->protect == 0 ? u"(read-write)"
                              : u"(permission undefined)");
    for (void* a : b->attach)
        if (a && a != b) out.put(u"|   also seen at      0x%08lx", reinterpret_cast<unsigned long>(a));
    out.put(u"| noof char codes            %7d", b->noof_char_codes);
    out.put(u"| max vun code               %7d", b->max_intern_code);
    out.put(u"| max enhanced uchar         %7d", b->max_enhanced_uchar);
    out.put(u"| TCP01 mappings             %7d", b->tcp01_mappings);
    if (b->unused_tcp00_entries > 0)
        out.put(u"| Unused TCP00 entries     %9ld", static_cast<long>(b->unused_tcp00_entries));
    VUN_UTF16 bb[kBar];
    const long len = b->length;
    out.put(u"| start of CCCT1  %8ld |---            %*.*s", static_cast<long>(b->first_t1), kBar, kBar,
            bar(bb, 0, b->first_t1, len));
    out.put(u"| noof char CCCT1s      |--| %7d", b->noof_t1);
    // The T1 and T3 tables are shown as one region, first_t1 to end_t1, so one bar stands for both
    // counts.
    out.put(u"| noof char CCCT3s      |--| %7d       %*.*s", b->noof_t3, kBar, kBar,
            bar(bb, b->first_t1, b->end_t1, len));
    out.put(u"| end   of CCCT1  %8ld |---", static_cast<long>(b->end_t1));
    out.put(u"| free                  ---|%8ld bytes %*.*s", static_cast<long>(b->first_t2 - b->end_t1), kBar,
            kBar, bar(bb, b->end_t1, b->first_t2, len));
    out.put(u"| start of CCCT2  %8ld |---", static_cast<long>(b->first_t2));
    out.put(u"| noof char CCCT2s      ---| %7d       %*.*s", b->noof_t2, kBar, kBar,
            bar(bb, b->first_t2, b->end_t2, len));
    out.put(u"| end   of CCCT2  %8ld |---", static_cast<long>(b->end_t2));
    out.put(u"| free                  ---|%8ld bytes %*.*s", static_cast<long>(b->first_t7 - b->end_t2), kBar,
            kBar, bar(bb, b->end_t2, b->first_t7, len));
    out.put(u"| start of long c.%8ld |---", static_cast<long>(b->first_t7));
    out.put(u"| for long chars        ---|%8ld bytes %*.*s", static_cast<long>(b->end_t7 - b->first_t7), kBar,
            kBar, bar(bb, b->first_t7, b->end_t7, len));
    out.put(u"| end   of long c.%8ld |---", static_cast<long>(b->end_t7));
    out.put(u"| length          %8ld", len);
    if (b->cache07 != b->end_t7 - b->end_t2) {
        out.text(u"---");
        out.put(u"| TCP07 area size %9ld", static_cast<long>(b->cache07));
    }
    out.text(kCpReportRule);
}

void codePageSection(const CCCC* b, int options, StatusReportOut& out) {
    out.text(kCpReportRule);
    out.text(u"| Char code cache");
    out.put(u"| %-*.*s%-*.*s=control codes and VUN's characters                           ", 4, 4, u" ", 4, 4,
            u"S");
    out.put(u"| %-*.*s%-*.*s=control codes                                     piled      ", 4, 4, u" ", 4, 4,
            u"c");
    out.put(u"| %-*.*s%-*.*s=VUN's characters                             ambiguous|      ", 4, 4, u" ", 4, 4,
            u"s");
    out.put(u"| %-*.*s|     __anchor__              _no.of_chars major/      enc|| len: ", 4, 4, u" ");
    out.put(u"| %-*.*s|     in     out T1s T2s T3s     in    out   /minor  bit ||| bytes", 4, 4, u"name");
    const duvi_cp_row* rows = duvi_rows(b);
    for (int i = 0; i < b->noof_char_codes; ++i) {
        const duvi_cp_row& r = rows[i];
        if (!(options & 0x20) && !rowUsed(r)) continue;
        // The count is shown as stored; at most four bytes follow it.
        VUN_UTF16 space[16] = {};
        const int shown = std::clamp(r.space_len, 0, 4);
        // Each call writes two digits and a terminator that the next byte overwrites: 0x81 0x40
        // gives 8140. Four bytes need 9 of the 16 units.
        for (int k = 0; k < shown; ++k) snprintfU16(space + 2 * k, 3, u"%02x", r.space[k]);
        out.put(u"| %-*.*s%-*.*s%4d%8ld %3d %2d %3d %7d%7d  %4d,%-4d %2d%2d%c%c %1d:%s", 4, 4, r.codepage, 4,
                4, u" ", r.in[0].anchor_t1, static_cast<long>(r.out[0].t2_offset), r.in[0].n_t1,
                r.out[0].t2_offset ? 1 : 0, r.out[0].n_t3, r.in[0].n_sequences, r.out[0].n_outputs, r.major,
                r.minor, r.enc, r.bit, r.ambiguous ? u'A' : u' ', r.piled ? u'X' : u'_', r.space_len, space);
        for (int v = 0; v < 4; ++v) {
            if (!r.in[v].anchor_t1 && !r.out[v].t2_offset) continue;
            // Major, minor, encoding and space bytes belong to the whole row, so they stay blank
            // here. The T2 column is 1 or 0, depending on whether an offset is set.
            out.put(u"| %-*.*s%-*.*s%4d%8ld %3d %2d %3d %7d%7d      ,             :", 4, 4, r.codepage, 4, 4,
                    kMarkers[v], r.in[v].anchor_t1, static_cast<long>(r.out[v].t2_offset), r.in[v].n_t1,
                    r.out[v].t2_offset ? 1 : 0, r.out[v].n_t3, r.in[v].n_sequences, r.out[v].n_outputs);
        }
        // Shortcut records of the engine, chained by offsets inside the block.
        int32_t off = r.first_shortcut_in;
        // The walk ends at the stored count, at an offset that is not positive, or at a record
        // whose 36 bytes would pass the end of the block. The count also stops a chain that loops
        // back.
        for (int k = 0; k < r.n_shortcut_in && off > 0 && off + 36 <= b->length; ++k) {
            const unsigned char* s = duvi_bytes(b) + off;
            VUN_UTF16 in[4], outCp[4];
            uint16_t anchor = 0, t1s = 0;
            int32_t chars = 0, next = 0;
            // The fields are copied out by byte position, which also avoids unaligned reads. Both
            // names are four units without a terminator. The link at byte 32 is the last field
            // read, hence the 36 in the loop test.
            memcpy(in, s, 8);
            memcpy(outCp, s + 8, 8);
            memcpy(&anchor, s + 16, 2);
            memcpy(&chars, s + 20, 4);
            memcpy(&t1s, s + 24, 2);
            memcpy(&next, s + 32, 4);
            out.put(u"| %-*.*s%-*.*s%4d         %3d        %7d             ,             :", 4, 4, in, 4, 4,
                    outCp, anchor, t1s, chars);
            off = next;
        }
    }
    out.text(kCpReportRule);
}

void readSection(const CCCC* b, int options, StatusReportOut& out) {
    const VUN_UTF16* d = u"----------------";
    out.put(u"--%-16.16s|%10.10s|%10.10s|%10.10s|%10.10s|", d, d, d, d, d);
    out.put(u"| %-16.16s %10.10s %10.10s %10.10s %10.10s", u"read statistic", u"total", u"in thread",
            u"total", u"in process");
    out.put(u"| %-16.16s %10.10s %10.10s %10.10s %10.10s", u" ", u"for", u"since last", u"for",
            u"since last");
    out.put(u"| %-16.16s %10.10s %10.10s %10.10s %10.10s", u"table name", u"cache", u"shm update", u"process",
            u"statistic");
    const duvi_thread_block* t = rscpgtm__get_thread_mem();
    for (int i = 0; i < 32; ++i) {
        const long cache = static_cast<long>(b->table_reads[i]);
        const long thread = static_cast<long>(t->reads_pending[i]);
        const long total = static_cast<long>(h_table_reads[i].load(std::memory_order_relaxed));
        // Fetches and clears in one atomic step, so a read counted meanwhile by another thread
        // falls into this period or the next and is not lost. The figures of a line are not a
        // common snapshot.
        const long since = static_cast<long>(h_table_new_reads[i].exchange(0, std::memory_order_relaxed));
        if (!(options & 0x20) && !cache && !thread && !total && !since) continue;
        const VUN_UTF16* name = rscpnt__name_table(i);
        // A zero in the second or fourth column is shown as blanks, which takes four formats. Two
        // blanks, the plus sign and 8 digits fill the same 11 units as a blank and %10s.
        if (thread && since)
            out.put(u"| %-16.16s %10ld  +%8ld %10ld %10ld", name, cache, thread, total, since);
        else if (thread)
            out.put(u"| %-16.16s %10ld  +%8ld %10ld %10s", name, cache, thread, total, u" ");
        else if (since)
            out.put(u"| %-16.16s %10ld %10s %10ld %10ld", name, cache, u" ", total, since);
        else
            out.put(u"| %-16.16s %10ld %10s %10ld %10s", name, cache, u" ", total, u" ");
    }
    out.put(u"--%-16.16s|%10.10s|%10.10s|%10.10s|%10.10s|", d, d, d, d, d);
}

// Serves both source columns, whose precision of 6 cuts the texts: they appear as "old db",
// "F5-mem", "both t" and "TCPSEG".
const VUN_UTF16* sourceText(VUN_UTF16 c) {
    switch (c) {
        case u'0':
            return u"old db tables TCP02/03/07";
        case u'2':
            return u"F5-memory";
        case u'3':
            return u"both tables in db";
        case u'4':
            return u"TCPSEG db table";
        default:
            return u"  elsewhere";
    }
}

void segmentSection(const CCCC* b, int options, StatusReportOut& out) {
    out.text(kCpReportRule);
    out.text(u"| Char code cache");
    out.put(u"| %-*.*s | %*.*s|   system c.p.", 4, 4, u" ", 18, 18, u"about segments");
    out.put(u"| %-*.*s |%-6.6s|%-6.6s|%-*.*s|      ----.", 4, 4, u" ", u"source_of_TCP00",
            u"source_of_code_page", 5, 5, u" ");
    out.put(u"| %-*.*s |%-6.6s|%-6.6s|%-*.*s|ISO-2022  |max char length", 4, 4, u"name", u"TCP00",
            u"code_page", 5, 5, u"segid");
    const duvi_cp_row* rows = duvi_rows(b);
    for (int i = 0; i < b->noof_char_codes; ++i) {
        const duvi_cp_row& r = rows[i];
        if (!(options & 0x20) && !rowUsed(r)) continue;
        VUN_UTF16 iso[11];
        // Flag bits 0 to 9 become the digits 0 to 9, with a dot for a clear bit: bits 0 and 2 give
        // 0.2 followed by seven dots.
        for (int k = 0; k < 10; ++k) iso[k] = (r.flags >> k & 1) ? static_cast<VUN_UTF16>(u'0' + k) : u'.';
        iso[10] = 0;
        VUN_UTF16 lens[64];
        const bool anyIn =
            std::any_of(r.in, r.in + 4, [](const duvi_cp_in_variant& v) { return v.longest != 0; });
        const bool anyOut =
            std::any_of(r.out, r.out + 4, [](const duvi_cp_out_variant& v) { return v.longest != 0; });
        // The input side wins; the output lengths are used when the four input lengths are zero.
        // One length that is set is enough to print the four, with zeros as 000.
        if (anyIn)
            snprintfU16(lens, 64, u"__=%.3d, C_=%.3d, _S=%.3d, CS=%.3d", r.in[0].longest, r.in[1].longest,
                        r.in[2].longest, r.in[3].longest);
        else if (anyOut)
            snprintfU16(lens, 64, u"__=%.3d, C_=%.3d, _S=%.3d, CS=%.3d", r.out[0].longest, r.out[1].longest,
                        r.out[2].longest, r.out[3].longest);
        else
            snprintfU16(lens, 64, u"%s", u"no information");
        out.put(u"| %-*.*s |%-6.6s|%-6.6s|%-*.*s|%s|%s|%c%c%c", 4, 4, r.codepage,
                sourceText(static_cast<VUN_UTF16>(r.origin)), sourceText(r.source), 5, 5, r.segid, iso, lens,
                (r.flags & kDuviRowFirstFlagX) ? u'S' : u' ', (r.flags & kDuviRowIs1160Or8341) ? u'I' : u' ',
                (r.flags & kDuviRowIs1101) ? u'7' : u' ');
    }
    out.text(kCpReportRule);
}

VUN_UTF16 g_lup[257];

}  // namespace

const VUN_UTF16* name_state(int state) {
    switch (state) {
        case 0:
            return u"fresh";
        case 1:
            return u"init_started";
        case 2:
            return u"initialized";
        case 4:
            return u"wrong_version";
        case 5:
            return u"reinitialize";
        default:
            return u"not good";
    }
}

// Works in half cells, 2 * width positions. A slash marks a cell entered halfway, a backslash one
// left halfway, X a full one. With width 25, from 100, to 300 and total 1000, n is 5 and e is 15:
// two underscores, a slash, four X, a backslash and 17 underscores.
void percentage_bar(VUN_UTF16* out, int width, long from, long to, long total) {
    // Even a width of 0 writes one unit, so out needs room for at least one.
    if (width < 1 || width > 10000) {
        out[0] = u'?';
        return;
    }
    if (total < 1 || from < 0 || from > to || to > total) {
        std::fill(out, out + width, u'?');
        return;
    }
    // Doubles keep the product from overflowing long. The cast drops the fraction, so both ends
    // round down to a half cell.
    const long n = static_cast<long>(static_cast<double>(from) * 2 * width / static_cast<double>(total));
    const long e = static_cast<long>(static_cast<double>(to) * 2 * width / static_cast<double>(total));
    long leading = n / 2, slash = n % 2, middle = e / 2 - (n + 1) / 2, backslash = e % 2,
         trailing = width - (e + 1) / 2;
    // The range is shorter than a half cell and sits on a cell border. One mark is forced so that
    // its place stays visible: 0 to 0 gives a backslash and 24 underscores, total to total 24
    // underscores and a slash.
    if (slash + middle + backslash == 0) {
        if (trailing > 0) {
            --trailing;
            backslash = 1;
        } else {
            --leading;
            slash = 1;
        }
    }
    // Both ends fell into the middle of the same cell, which would be drawn twice. With width 25,
    // total 1000, from 100 and to 110, n and e are both 5 and middle is -1; without the backslash,
    // 2 + 1 + 22 cells make 25.
    if (middle < 0 && backslash == 1) middle = backslash = 0;
    int k = 0;
    auto put = [&](long count, VUN_UTF16 c) {
        for (long i = 0; i < count && k < width; ++i) out[k++] = c;
    };
    put(leading, u'_');
    put(slash, u'/');
    put(middle, u'X');
    put(backslash, u'\\');
    put(trailing, u'_');
    while (k < width) out[k++] = u'_';
}

// Prints the chosen sections in a fixed order and returns 0 in every case. Without a writer it
// leaves before the trace starts or the mutex is requested, so nothing has to be undone.
int rscpcs_cache_status(duviLineWriter writer, int options) {
    if (!writer) return 0;
    void* handle = nullptr;
    const bool trace = duviHook_rstrswbptr()[1] != 0;
    if (trace) duviHook_rstrwcf__()(u"rscpcs_cache_status", -1, nullptr, 0, &handle, 0);
    // 0x08 selects no section of its own; it stands for these four groups.
    if (options & 0x08) options |= 0x40 | 0x80 | 0x100 | 0x200;
    StatusReportOut out(writer);
    // The report only reads; the mutex keeps a reorganisation from
    // rewriting what it reads.
    const bool locked = duviHook_GetSemaphore()(140, 0) == 0;
    const CCCC* b = rscpmpGet();
    if (!b) {
        out.put(u"-----------------%-8s---", u"RSCPCCCC");
        out.text(u"| Char code cache");
        out.text(u"| ");
        out.text(u"| <not allocated>");
        out.text(kCpReportRule);
    } else {
        const int state = duvi_ccc_state();
        const bool ok = state == kCccInitialized;
        if (options & 0x01) memorySection(b, options, state, out);
        if ((options & 0x03) == 0x03) out.text(u":");
        if ((options & 0x02) && ok) codePageSection(b, options, out);
        // A colon separates this section from an earlier one. 0x04 is the highest bit of the mask,
        // so a larger value means it was chosen with a lower one: 0x05 prints the colon, 0x04 and
        // 0x03 do not.
        if ((options & 0x07) > 0x04) out.text(u":");
        if ((options & 0x04) && ok) readSection(b, options, out);
        if ((options & 0x47) > 0x40) out.text(u":");
        // Option 0x40 comes in three parts: the header, the settings after the counters of 0x200,
        // and the tables after the language map and the RFC lists.
        if ((options & 0x40) && ok) duvi_report_header(b, writer);
        if ((options & 0x200) && ok) duvi_report_counters(b, writer);
        if ((options & 0x40) && ok) duvi_report_settings(b, writer);
        if ((options & 0xC7) > 0x80) out.text(u":");
        if ((options & 0x80) && ok) duvi_report_lang_map(b, writer);
        if ((options & 0x1C7) > 0x100) out.text(u":");
        if ((options & 0x100) && ok) duvi_report_rfc(b, writer);
        if ((options & 0x40) && (options & 0x1C7) != 0x40) out.text(u":");
        if ((options & 0x40) && ok) duvi_report_tables(b, writer);
        if ((options & 0x3DF) > 0x10) out.text(u":");
        if ((options & 0x10) && ok) segmentSection(b, options, out);
    }
    // Given back only if the request above returned 0, so a mutex that was not obtained is not
    // released.
    if (locked) duviHook_RelSemaphore()(141, 0);
    if (trace) duviHook_rstrwrf__()(0, 0, 0, &handle);
    return 0;
}

int rscpdcsl_dump_cache_status_lup(const VUN_UTF16* text, int len) {
    // len counts units, not bytes. A length of 300 becomes 256, and the terminator then takes the
    // last element of g_lup.
    const int n = std::clamp(len, 0, 256);
    if (text && n) memcpy(g_lup, text, static_cast<size_t>(n) * sizeof(VUN_UTF16));
    g_lup[n] = 0;
    return 0;
}

// -1 sets every option bit, 0x04 included, so this call too starts a new counting period of the
// read statistic.
void rscpdcs_dump_cache_status() { rscpcs_cache_status(&rscpdcsl_dump_cache_status_lup, -1); }

void duvi_dump_cache_status(duviLineWriter writer) { rscpcs_cache_status(writer, 0xffff); }
