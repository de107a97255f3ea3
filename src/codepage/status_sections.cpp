// The sections of the status report on the header's settings, counters,
// languages, database, multi-byte and RFC code-page lists, ISO-2022
// sequences, single-byte converter entries and range rules.
#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "codepage/cache.h"
#include "codepage/cp_internal.h"
#include "codepage/cp_thread.h"
#include "codepage/status_report.h"
#include "runtime/u16ctab.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Line sink for the sections below. Its items method joins a head and small pieces into one line;
// the piece writer gets the place, the room left and the index, and returns the units it wrote.
struct StatusSectionsOut : DuviReportOut {
    explicit StatusSectionsOut(duviLineWriter w)
        : DuviReportOut{&duvi_call_line_writer, reinterpret_cast<void*>(w)} {}
    // A line of a fixed head and " %02x"-style items.
    template <typename F>
    void items(const VUN_UTF16* head, int n, F item) {
        VUN_UTF16 line[kCpReportLine];
        int k = snprintfU16(line, kCpReportLine, u"%s", head);
        // Stops when k turns negative or the line is full, so a piece writer is given room for at
        // least two units. The clamp below keeps the length passed on inside the buffer, whatever
        // the last piece returned.
        for (int i = 0; i < n && k >= 0 && k < kCpReportLine - 1; ++i)
            k += item(line + k, kCpReportLine - k, i);
        DuviReportOut::writer(line, std::clamp(k, 0, kCpReportLine - 1), ud);
    }
};

const VUN_UTF16* yesStatusSections(bool v) { return v ? u"TRUE" : u"FALSE"; }

// Text at an offset of the block, or null when it does not lie inside.
const VUN_UTF16* blockText(const CCCC* b, int32_t offset, int units) {
    // Offset 0 stands for no text. A unit takes two bytes, so 20 units at offset 1000 need a block
    // length of at least 1040. The sum is made in 64 bits, so a large offset cannot wrap around
    // and pass the test.
    if (offset <= 0 || units < 0 ||
        static_cast<int64_t>(offset) + 2 * static_cast<int64_t>(units) > b->length)
        return nullptr;
    return reinterpret_cast<const VUN_UTF16*>(duvi_bytes(b) + offset);
}

struct LangLines {
    const VUN_UTF16 *one, *head, *piece, *empty, *notPossible, *notInit;
};
constexpr LangLines kSystem{u"|    system            \"%-*.*s\"",
                            u"|    system  ",
                            u"|       \"%-*.*s\"",
                            u"|    system            <empty>",
                            u"|    system            <not possible>",
                            u"|    system            <not initialized>"};
constexpr LangLines kInstance{u"|    instance          \"%-*.*s\"",
                              u"|    instance",
                              u"|       \"%-*.*s\"",
                              u"|    instance          <empty>",
                              u"|    instance          <not possible>",
                              u"|    instance          <not initialized>"};
constexpr LangLines kLogon{u"| logon_languages      \"%-*.*s\"",
                           u"| logon_languages  ",
                           u"| \"%-*.*s\"",
                           u"| logon_languages      <empty>",
                           u"| logon_languages      <not possible>",
                           u"| logon_languages      <not initialized>"};

// State 2 means that a value can be shown, 1 that none is possible; other states count as not
// initialized. A zero offset or length and a text outside the block come out as empty.
void language(const CCCC* b, int32_t state, int32_t offset, int len, const LangLines& l,
              StatusSectionsOut& out) {
    if (state == 1) return out.text(l.notPossible);
    if (state != 2) return out.text(l.notInit);
    const VUN_UTF16* t = blockText(b, offset, len);
    if (!offset || !len || !t) return out.text(l.empty);
    // From 24 units on, the label stands alone and the text follows in pieces of 32. A length of
    // 70 gives 32, 32 and 6; a length of 30 skips the loop and prints just the remainder.
    if (len < 24) return out.put(l.one, len, len, t);
    out.text(l.head);
    int i = 0;
    for (; i + 32 <= len; i += 32) out.put(l.piece, 32, 32, t + i);
    if (i < len) out.put(l.piece, len - i, len - i, t + i);
}

// The stored value is the index into names, so n must be the number of entries. A value outside,
// negative ones included, gives question marks instead of a read beyond the table.
const VUN_UTF16* switchText(int32_t v, const VUN_UTF16* const* names, int n) {
    return v >= 0 && v < n ? names[v] : u" ? ?";
}

// Prints one database list. The argument which changes just the letter in the labels, so the two
// formats of a pair must take the same arguments.
void dbList(const CCCC* b, const duvi_dbmcpl& l, VUN_UTF16 which, StatusSectionsOut& out) {
    const bool n = which == u'n';
    out.put(n ? u"| DBMCPL_n_cached %9s" : u"| DBMCPL_m_cached %9s", yesStatusSections(l.cached));
    if (!l.cached) return;
    out.put(n ? u"|   n_defCP       %-*.*s" : u"|   m_defCP       %-*.*s", 4, 4, l.defCP);
    out.put(n ? u"|   n_no_of_pages %d" : u"|   m_no_of_pages %d", l.no_of_pages);
    out.put(n ? u"|   n_cps_offset  %12ld" : u"|   m_cps_offset  %12ld", static_cast<long>(l.cps_offset));
    out.put(n ? u"|   n_no_of_langs %d" : u"|   m_no_of_langs %d", l.no_of_langs);
    out.put(n ? u"|   n_LangCPMap_o %12ld" : u"|   m_LangCPMap_o %12ld", static_cast<long>(l.LangCPMap_o));
    out.text(u"|   Code pages:");
    // A code page is four units without a terminator. If the list would leave the block, pages is
    // null: no page is listed, and the mappings below show their index without a name.
    const VUN_UTF16* pages = blockText(b, l.cps_offset, 4 * std::max(l.no_of_pages, 0));
    for (int i = 0; pages && i < l.no_of_pages; ++i) out.put(u"|   %2d : %-*.*s", i, 4, 4, pages + 4 * i);
    out.text(u"|   Language mappings:");
    // An entry takes 8 bytes, and the whole list must lie inside the block; otherwise the section
    // ends here.
    if (l.LangCPMap_o <= 0 || l.no_of_langs < 0 ||
        static_cast<int64_t>(l.LangCPMap_o) + 8LL * l.no_of_langs > b->length)
        return;
    for (int i = 0; i < l.no_of_langs; ++i) {
        // Bytes 0 and 1 hold the language, byte 2 the source bits and bytes 4 to 7 the index.
        // Copying with memcpy means that the entry needs no particular alignment.
        const unsigned char* m = duvi_bytes(b) + l.LangCPMap_o + 8 * i;
        uint16_t lang = 0;
        int32_t index = 0;
        memcpy(&lang, m, 2);
        memcpy(&index, m + 4, 4);
        VUN_UTF16 bits[80];
        langSrcBits(bits, 80, m[2]);
        // The index counts from 0 into the pages above; -1 and -2 are markers. Other values are
        // shown as strange, and so is a valid index when the page list could not be reached.
        if (index >= 0 && index < l.no_of_pages && pages)
            out.put(u"|   %2d : %c -> %3d  (\"%-*.*s\")    %s", i, lang, index, 4, 4, pages + 4 * index,
                    bits);
        else if (index == -1)
            out.put(u"|   %2d : %c -> %3d  (not set)   %s", i, lang, index, bits);
        else if (index == -2)
            out.put(u"|   %2d : %c -> %3d  (ambiguous) %s", i, lang, index, bits);
        else
            out.put(u"|   %2d : %c -> %3d  (strange)   %s", i, lang, index, bits);
    }
}

}  // namespace

// Bit 0 belongs to the first word, and bits 6 and 7 are ignored. Clear bits keep their blanks, so
// the columns stay aligned: 0x05 shows LOGI and ALOW in places one and three. The text has 29
// units, so size must be at least 30 to hold it whole.
void langSrcBits(VUN_UTF16* out, int size, uint8_t bits) {
    static constexpr const VUN_UTF16* kWords[6] = {u"LOGI", u"LOAD", u"ALOW", u"POSS", u"ULCP", u"UNOP"};
    const VUN_UTF16* w[6];
    for (int i = 0; i < 6; ++i) w[i] = (bits >> i & 1) ? kWords[i] : u"    ";
    snprintfU16(out, static_cast<size_t>(size), u"%s %s %s %s %s %s", w[0], w[1], w[2], w[3], w[4], w[5]);
}

void duvi_report_header(const CCCC* b, duviLineWriter writer) {
    StatusSectionsOut out(writer);
    out.text(kCpReportRule);
    out.put(u"| layout version   %9ld", static_cast<long>(b->layout_version));
    // The dates and the reason are printed as fixed-width fields; the precision ends the read at
    // that width, so no terminator is needed.
    out.put(u"| creation date    %-*.*s", 16, 16, b->createdate);
    out.put(u"| last reorg date  %-*.*s", 16, 16, b->lastreorgdate);
    out.put(u"| reorg_version     %9ld", static_cast<long>(b->reorg_version));
    out.put(u"| noof_reorgs       %9ld", static_cast<long>(b->noof_reorgs));
    out.put(u"| reorg_done        %9s", yesStatusSections(b->reorg_done));
    out.put(u"| reorg_reason      %-*.*s", 36, 36, b->reorg_reason);
    out.put(u"| created by        %9ld (parent PId %ld)", static_cast<long>(b->created_by[0]),
            static_cast<long>(b->created_by[1]));
    // Left out when both ids are 0; one that is set is enough to print the pair.
    if (b->invalidated_by[0] || b->invalidated_by[1])
        out.put(u"| invalidated by    %9ld (parent PId %ld)", static_cast<long>(b->invalidated_by[0]),
                static_cast<long>(b->invalidated_by[1]));
    if (b->reorganized_by[0] || b->reorganized_by[1])
        out.put(u"| reorganized by    %9ld (parent PId %ld)", static_cast<long>(b->reorganized_by[0]),
                static_cast<long>(b->reorganized_by[1]));
    out.put(u"| dd_reorg_version  %9ld", static_cast<long>(b->dd_reorg_version));
    out.put(u"| noof_dd_reorgs    %9ld", static_cast<long>(b->noof_dd_reorgs));
    out.put(u"| dd_reorg_done     %9s", yesStatusSections(b->dd_reorg_done));
    out.put(u"| overflow          %9ld", static_cast<long>(b->overflow));
    out.put(u"| attaches          %9ld", static_cast<long>(b->attaches));
}

// The first figure is the count in the block, the one after the plus sign the calling thread's
// own. Counts held by other threads do not appear in the second figure.
void duvi_report_counters(const CCCC* b, duviLineWriter writer) {
    StatusSectionsOut out(writer);
    const duvi_thread_block* t = rscpgtm__get_thread_mem();
    out.put(u"| lookups           %9ld +%20ld", static_cast<long>(b->lookups), static_cast<long>(t->lookups));
    out.put(u"| create object     %9ld +%20ld", static_cast<long>(b->create_object),
            static_cast<long>(t->create_object));
    // The index picks the same slot in the block's and the thread's object_counters, so one entry
    // serves both columns.
    const struct {
        const VUN_UTF16* name;
        int index;
    } clones[] = {
        {u"clone CActivate", 0}, {u"clone toLegacy", 1}, {u"clone legacyTo", 2}, {u"clone for RFC", 17}};
    for (const auto& c : clones)
        out.put(u"|   %-16.16s%9ld +%20ld", c.name, static_cast<long>(b->object_counters[c.index]),
                static_cast<long>(t->object_counters[c.index]));
}

void duvi_report_settings(const CCCC* b, duviLineWriter writer) {
    StatusSectionsOut out(writer);
    const duvi_thread_block* t = rscpgtm__get_thread_mem();
    VUN_UTF16 x[24], y[24];
    snprintfU16(x, 24, u"%lu", static_cast<unsigned long>(b->conv_bytes_in));
    snprintfU16(y, 24, u"%lu", static_cast<unsigned long>(t->conv_bytes_in));
    out.put(u"| conv.bytes (in) %20s +%20s", x, y);
    snprintfU16(x, 24, u"%lu", static_cast<unsigned long>(b->conv_bytes_out));
    snprintfU16(y, 24, u"%lu", static_cast<unsigned long>(t->conv_bytes_out));
    out.put(u"| conv.bytes(out) %20s +%20s", x, y);
    // A count of 0 cannot tell an unused counter from one that had nothing to count, so zero picks
    // the format with the extra words. Both formats take the same argument.
    out.put(b->fill_space_out ? u"| fill.space(out)   %9ld" : u"| fill.space(out)   %9ld   or unused",
            static_cast<long>(b->fill_space_out));
    out.put(b->fill_bytes_out ? u"| fill.bytes(out)   %9ld" : u"| fill.bytes(out)   %9ld   or unused",
            static_cast<long>(b->fill_bytes_out));
    out.put(b->trunc_bytes_in ? u"| trunc.bytes(in)   %9ld" : u"| trunc.bytes(in)   %9ld   or unused",
            static_cast<long>(b->trunc_bytes_in));
    out.text(u"---");
    // The stored number is the position in these tables, so their order matters: a utf8gui of 3
    // shows "enforce". The count passed to switchText must follow a change in their size.
    static constexpr const VUN_UTF16* kGui[] = {u"yes", u"user_choice", u"never", u"enforce", u"automatic"};
    static constexpr const VUN_UTF16* kOnOff[] = {u"disable", u"enable"};
    out.put(u"| mbc_in_sbcs       %9s", yesStatusSections(b->mbc_in_sbcs));
    out.put(u"| mbc_copy          %9d", b->mbc_copy);
    out.put(u"| utf8gui           %9s", switchText(b->utf8gui, kGui, 5));
    out.put(u"| rtlinltr          %9s", switchText(b->rtlinltr, kOnOff, 2));
    out.put(u"| bidi_ctrl_filter  %9s", switchText(b->bidi_ctrl_filter, kOnOff, 2));
    out.put(u"| print_indic_digits%9s", switchText(b->print_indic_digits, kOnOff, 2));
    out.put(u"| normalize_input   %9s", switchText(b->normalize_input, kOnOff, 2));
    out.put(u"| cfont_cache_version %7d", b->cfont_cache_version);
    out.put(u"| ICUObjID          %9lu", static_cast<unsigned long>(b->ICUObjID));
    out.put(u"| Legacy code page       %-*.*s", 4, 4, b->legacy_cp);
    out.text(u"---");
    out.put(u"| def_country           \"%-*.*s\"", 3, 3, b->def_country);
    out.text(u"---");
    // This is a single unit, not a string, so its address goes in with a precision of 1 to end the
    // read there.
    out.put(u"| def_language            \"%-*.*s\"", 1, 1, &b->def_language);
    out.text(u"---");
    out.text(u"| processed_languages");
    language(b, b->lang_system_state, b->lang_system_offset, b->lang_system_len, kSystem, out);
    language(b, b->lang_instance_state, b->lang_instance_offset, b->lang_instance_len, kInstance, out);
    language(b, b->logon_languages_state, b->logon_languages_offset, b->logon_languages_len, kLogon, out);
    out.text(kCpReportRule);
}

void duvi_report_lang_map(const CCCC* b, duviLineWriter writer) {
    StatusSectionsOut out(writer);
    out.text(u"| language to MB code page mapping");
    if (b->lang_map_state == 1) {
        out.text(u"|    lang -> MB c.p.   <not possible>");
    } else if (b->lang_map_state != 2) {
        out.text(u"|    lang -> MB c.p.   <not initialized>");
    } else {
        static constexpr const VUN_UTF16* kStates[] = {u"unknown", u"known", u"working"};
        // The 96 slots stand for the characters 0x20 to 0x7F: slot 37 is 0x45, the letter E.
        for (int i = 0; i < 96; ++i) {
            // The index counts from 1, which leaves 0 for a language without a code page; index 3
            // leads to mb_cps[2].
            const int index = b->lang_mbcp_map[i][0];
            if (!index) continue;
            const VUN_UTF16 c = static_cast<VUN_UTF16>(0x20 + i);
            const int st = b->lang_mbcp_map[i][1];
            // The count is capped at 30, as in duvi_report_tables, before it bounds the index. A
            // larger index is printed as stored and less 1, without reading mb_cps.
            if (index <= std::min<int>(b->mb_cp_count, 30))
                out.put(u"|    %c      ->       %-*.*s %-8.8s   %s", c, 4, 4, b->mb_cps[index - 1],
                        kStates[st == 1 || st == 2 ? st : 0], u"<locale_not_used>");
            else
                out.put(u"|    %c ->%2d ->%2d ->  <out_of_bounds>  %s", c, index, index - 1,
                        u"<locale_not_used>");
        }
    }
    out.text(kCpReportRule);
    dbList(b, b->dbmcpl_n, u'n', out);
    dbList(b, b->dbmcpl_m, u'm', out);
    out.text(kCpReportRule);
}

// The condensed list depends on lang_instance_state, is measured in bytes and is dumped as hex.
// The legacy list is printed whatever that state is, is measured in units and appears as text.
void duvi_report_rfc(const CCCC* b, duviLineWriter writer) {
    StatusSectionsOut out(writer);
    out.text(u"| RFC condensed list [CodePage-Languages]");
    if (b->lang_instance_state == 1) {
        out.text(u"|    <not possible>");
    } else if (b->lang_instance_state != 2) {
        out.text(u"|    <not initialized>");
    } else if (b->rfc_condensed_len == 0) {
        out.put(u"|    <not available> length=%d", b->rfc_condensed_len);
    } else {
        const int len = b->rfc_condensed_len;
        out.put(u"|    length [Byte]     %d", len);
        out.put(u"|    %-*s |%-*s|", 32, u"dump:", 16, u"");
        const int32_t off = b->rfc_condensed_offset;
        if (off > 0 && static_cast<int64_t>(off) + len <= b->length) {
            const unsigned char* p = duvi_bytes(b) + off;
            for (int i = 0; i < len; i += 16) {
                // Zeroed anew for each row, so a short last row ends at its own text and the
                // format pads it to 32 and 16. A length of 20 gives rows of 16 and 4 bytes.
                VUN_UTF16 hex[33] = {}, chars[17] = {};
                const int n = std::min(16, len - i);
                for (int k = 0; k < n; ++k) {
                    snprintfU16(hex + 2 * k, 3, u"%02x", p[i + k]);
                    chars[k] = isprintU16(p[i + k]) ? p[i + k] : u'.';
                }
                out.put(u"|    %-*s |%-*s|", 32, hex, 16, chars);
            }
        }
    }
    out.text(u"---");
    out.text(u"| RFC legacy caller Language-Code Page list");
    const int len = b->rfc_legacy_len;
    out.put(u"|    length          %d", len);
    const VUN_UTF16* t = blockText(b, b->rfc_legacy_offset, len);
    if (len && t) {
        out.text(u"|    dump (separator 0 mapped to ~):");
        for (int i = 0; i < len; i += 64) {
            VUN_UTF16 piece[64];
            const int n = std::min(64, len - i);
            // A 0 inside the list would end the text early for the format, so it is replaced. A
            // full piece has no terminator, hence the precision n: a length of 100 gives lines of
            // 64 and 36.
            for (int k = 0; k < n; ++k) piece[k] = t[i + k] ? t[i + k] : u'~';
            out.put(u"|    %.*s", n, piece);
        }
    }
    out.text(u"---");
    out.put(u"| RFC Trace Switches: MDMP CodePages=%d. Conversions=%d.", b->rfc_trace_mdmp,
            b->rfc_trace_conversions);
    out.text(kCpReportRule);
}

// Counts are printed as stored while the loops stop at fixed limits, so a count that is too large
// shows in the report without a read beyond those limits.
void duvi_report_tables(const CCCC* b, duviLineWriter writer) {
    StatusSectionsOut out(writer);
    out.put(u"| TCPDB_count     %9ld", static_cast<long>(b->TCPDB_count));
    out.put(u"| db_cp_count     %9ld", static_cast<long>(b->db_cp_count));
    for (int i = 0; i < std::min<int>(b->db_cp_count, kCcccDbCpMax); ++i)
        out.put(u"|    %3d:          %-*.*s", i, 4, 4, b->db_cps[i]);
    out.text(u"---");
    out.put(u"| mb_cp_count     %9ld", static_cast<long>(b->mb_cp_count));
    for (int i = 0; i < std::min<int>(b->mb_cp_count, 30); ++i)
        out.put(u"|    %3d:          %-*.*s", i, 4, 4, b->mb_cps[i]);
    out.put(u"| noof_iso2022_p. %d", b->noof_iso2022);
    // Makes a piece writer for items from a byte array. It keeps just the pointer, so the array
    // must stay in place until items returns.
    auto hexByte = [](const uint8_t* bytes) {
        return [bytes](VUN_UTF16* at, int room, int i) {
            return snprintfU16(at, static_cast<size_t>(room), u" %02x", bytes[i]);
        };
    };
    for (int i = 0; i < std::min<int>(b->noof_iso2022, 10); ++i) {
        const duvi_iso2022_pair& p = b->iso2022[i];
        VUN_UTF16 head[40];
        snprintfU16(head, 40, u"|    %3d: STRT     (%d)", i, p.strt_len);
        // The head gives the stored length, but the row ends after 10 bytes: a length of 12 shows
        // (12) and ten values.
        out.items(head, std::min<int>(p.strt_len, 10), hexByte(p.strt));
        snprintfU16(head, 40, u"|       : BACK     (%d)", p.back_len);
        out.items(head, std::min<int>(p.back_len, 10), hexByte(p.back));
    }
    out.text(u"---");
    out.put(u"| loaded_f1_count %d", b->loaded_f1_count);
    for (int i = 0; i < std::min<int>(b->loaded_f1_count, 70); ++i) {
        const duvi_f1_loaded& f = b->loaded_f1[i];
        VUN_UTF16 dec[24];
        snprintfU16(dec, 24, u"%ld", static_cast<long>(f.hash));
        // Two halves of 32 bits with eight digits each make up the hex form, so it needs no 64-bit
        // format: a hash of 0x100000002 appears as 0x0000000100000002.
        out.put(u"|    %3d: hash      %s (0x%08lx%08lx)", i, dec, static_cast<unsigned long>(f.hash >> 32),
                static_cast<unsigned long>(f.hash & 0xFFFFFFFFu));
        out.put(u"|         offset    %lu (0x%08lx)", static_cast<unsigned long>(f.offset),
                static_cast<unsigned long>(f.offset));
    }
    out.text(u"---");
    out.put(u"| ruleInfo_count  %d", b->ruleInfo_count);
    for (int i = 0; i < std::clamp<int>(b->ruleInfo_count, 0, kDuviRuleInfoMax); ++i) {
        const duvi_rule_info& r = b->ruleInfo[i];
        // Caps for the reads below: 20 units of each attribute and four byte positions. The seqLg
        // line still shows r.n as stored.
        const int l1 = std::min<int>(r.len1, 20), l2 = std::min<int>(r.len2, 20),
                  n = std::clamp<int>(r.n, 0, 4);
        out.put(u"|    %3d: rule     %*.*s(%*.*s,%*.*s)", i, 2, 2, u"68", l1, l1, r.attr1, l2, l2, r.attr2);
        out.put(u"|       : Unicode  %06lX..%06lX", static_cast<unsigned long>(r.first),
                static_cast<unsigned long>(r.last));
        out.put(u"|       : seqLg    %ld", static_cast<long>(r.n));
        out.put(u"|       : uidFirst %06lX (%ld)", static_cast<unsigned long>(r.base),
                static_cast<long>(r.base));
        // Makes the piece writer for one field of the byte positions, chosen by which. It refers
        // to r, so it must be used within the same pass of the loop. The value is widened to long,
        // and fmt has to contain a matching conversion.
        auto col = [&r](const VUN_UTF16* fmt, int which) {
            return [&r, fmt, which](VUN_UTF16* at, int room, int j) {
                const long v = which == 0   ? r.byte[j].first
                               : which == 1 ? r.byte[j].min
                               : which == 2 ? r.byte[j].max
                               : which == 3 ? r.byte[j].radix
                                            : r.byte[j].weight;
                return snprintfU16(at, static_cast<size_t>(room), fmt, v);
            };
        };
        // One line per field, one column per byte position. The three hex lines share a column
        // width of 3 units, the two decimal lines one of 8, so the figures of a byte line up
        // within each group.
        out.items(u"|       : byteOf1  ", n, col(u" %02lX", 0));
        out.items(u"|       : minV     ", n, col(u" %02lX", 1));
        out.items(u"|       : maxV     ", n, col(u" %02lX", 2));
        out.items(u"|       : byteWidth", n, col(u" %7ld", 3));
        out.items(u"|       : weight   ", n, col(u" %7ld", 4));
    }
    out.text(kCpReportRule);
}
