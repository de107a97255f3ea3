// The reports of a thread's code-page error record: the boxed 72-column
// report (style 1), the short report (style 2), the protocol-file form and
// the short listing of the entries.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cp_error.h"
#include "codepage/cp_internal.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Turns an error record into lines of text and hands them one at a time to a writer given by the
// caller. rscpep4_err_print4 chooses between the boxed and the short form by the print style; the
// two-argument and the stream forms wrap the caller's target into a writer and end up there too.
// The listing of the entries has its own entry points and takes its order and wording from the
// style. The record is read and not changed. The stream form passes its target through
// h_prot_file, which the whole process shares.
constexpr const VUN_UTF16* kTop = u".------------------------------============----------------------------.";
constexpr const VUN_UTF16* kTitle =
    u"|                              DUVI - Error                            |";
constexpr const VUN_UTF16* kErrorReportSeparator =
    u"|----------------------------------------------------------------------|";
constexpr const VUN_UTF16* kBottom =
    u"`----------------------------------------------------------------------'";
constexpr const VUN_UTF16* kDashes = u"----------------------------------------";

// Target of writeProt, set by rscpep1_err_print1 before its lines are written; while it is null,
// writeProt drops its lines.
std::atomic<FILE*> h_prot_file{nullptr};

using ErrorReportLines = DuviReportOut;

// Looks at the first unit only: a cleared field starts with a blank, a zeroed one with 0, and both
// mean that no name was recorded.
bool hasImpromptu(const duvi_error_info* r) {
    return r->impromptu_caller[0] != u' ' && r->impromptu_caller[0] != 0;
}

// A parameter's label, text and width: "p3:"/"p4:" with its length, or
// three blanks and one blank when it is empty.
struct Param {
    const VUN_UTF16* label;
    const VUN_UTF16* text;
    // Serves as both minimum width and precision in the formats, so reading stops there; the
    // blank-padded field need not have a terminator.
    int width;
};
Param param(const VUN_UTF16* field, uint8_t len, const VUN_UTF16* label) {
    // 64 is the size of the field; a larger length byte must not make the formats read beyond it.
    if (len >= 1) return {label, field, std::min<int>(len, 64)};
    return {u"   ", u" ", 1};
}

void boxedParams(ErrorReportLines& out, const duvi_error_entry& e) {
    const Param p3 = param(e.par1, e.par1_len, u"p3:"), p4 = param(e.par2, e.par2_len, u"p4:");
    const int w3 = p3.width, w4 = p4.width;
    // Frame, labels and message id take 25 of the 72 columns, which leaves 47. The limit is 46 so
    // that at least one blank stands before the right border: widths 10 and 20 give 17 blanks.
    if (w3 + w4 <= 46) {
        const int rest = 47 - w3 - w4;
        out.put(u"| TSL01: %-3.3s  %-3s %-*.*s  %-3s %-*.*s%-*.*s|", e.msg_id, p3.label, w3, w3, p3.text,
                p4.label, w4, w4, p4.text, rest, rest, u" ");
        return;
    }
    // On a line of its own a parameter has 53 columns between the 18 of its prefix and the border.
    // A longer one is cut there, so of 64 units the last 11 are not shown.
    if (w3 >= 53)
        out.put(u"| TSL01: %-3.3s  %-3s %.53s|", e.msg_id, p3.label, p3.text);
    else
        out.put(u"| TSL01: %-3.3s  %-3s %-*.*s%-*.*s|", e.msg_id, p3.label, w3, w3, p3.text, 53 - w3, 53 - w3,
                u" ");
    // The prefix is again 18 columns wide, which puts p4 exactly below p3.
    if (w4 >= 53)
        out.put(u"|             %-3s %.53s|", p4.label, p4.text);
    else
        out.put(u"|             %-3s %-*.*s%-*.*s|", p4.label, w4, w4, p4.text, 53 - w4, 53 - w4, u" ");
}

void boxed(const duvi_error_info* r, ErrorReportLines& out) {
    out.text(kTop);
    out.text(kTitle);
    // The depth goes on counting past the five slots, so a depth of 7 still gives 4 as the newest
    // slot. A depth of 0 gives -1: the loop below is skipped and only the frame and the loose
    // information are printed.
    const int n = std::min<int>(r->depth, 5) - 1;
    const bool withNo = duvi_pri_w_no() != 0, withMe = duvi_pri_w_me() != 0;
    bool sqlPrinted = false, osPrinted = false;
    // Newest first, so the line reading "Error from" stands on top and the propagation lines
    // follow.
    for (int i = n; i >= 0; --i) {
        const duvi_error_entry& e = r->entries[i];
        const long cnt = static_cast<long>(e.call_number);
        const VUN_UTF16* name = rscpe_source_name(e.source);
        if (i < n) out.text(kErrorReportSeparator);
        // With withMe off, an entry of source C shows no source name, and a wanted call number
        // gets a line of its own.
        if (!withMe && e.source == u'C') {
            if (withNo) out.put(u"|                                                 %20ld |", cnt);
        } else {
            const bool newest = i == n;
            const VUN_UTF16* plain = newest ? u"| Error from: %47.47s          |"
                                            : u"| Error propagation from: %35.35s          |";
            if (!withNo) {
                out.put(plain, name);
            } else if (cnt < 100000000) {
                // Eight columns hold at most 99999999; from 100000000 on the number would push the
                // border out, so it moves to a separate line with 20 columns.
                out.put(
                    newest ? u"| Error from: %47.47s %8ld |" : u"| Error propagation from: %35.35s %8ld |",
                    name, cnt);
            } else {
                out.put(plain, name);
                out.put(u"|                                                 %20ld |", cnt);
            }
        }
        switch (e.source) {
            case u'C':
            case u'E':
            case u'P':
            case u'I':
            case u'O': {
                if (e.source == u'I' || e.source == u'O')
                    out.put(u"| code:%5d  %-51.51s      |", e.code, u" ");
                else
                    out.put(u"| code:%5d  %-51.51s      |", e.code, rscpe_text_row(e.code).text);
                out.put(u"| %-68.68s |", e.text);
                out.put(u"| module: %-8.8s no:%5d line:%6d                    T100: %-2.2s%-3.3s |", e.module,
                        e.location, e.line, e.msg_class, e.msg_number);
                boxedParams(out, e);
                break;
            }
            case u'T':
                out.put(u"| RTAB error  %6d                                                   |",
                        r->rtab_code);
                out.put(u"| table       %-*.*s %-*.*s|", 30, 30, r->table_name, 26, 26, u" ");
                out.put(u"| db key      %-30.30s                           |", r->db_key);
                break;
            case u'N':
                out.put(u"| NTAB error  %6d                                                   |",
                        r->ntab_code);
                break;
            case u'S':
                out.put(u"| RSQL error  %6d                                                   |",
                        r->rsql_code);
                break;
            case u'Q':
                out.put(u"| SQL error  %6d                                                    |",
                        r->sql_code);
                out.put(u"| %-68.68s |", r->sql_msg);
                // Keeps the block of loose SQL information below from repeating this.
                sqlPrinted = true;
                break;
            case u'F':
                out.put(u"| %-68.68s |", r->file_text);
                out.put(u"| errno%6d  %-55.55s |", r->err_no, get_errno_text(r->err_no));
                osPrinted = true;
                break;
            default:
                break;
        }
    }
    // An SQL code without a Q entry among the printed slots is shown with a caveat, since nothing
    // ties it to this error.
    if (r->sql_code != 0 && !sqlPrinted) {
        out.text(kErrorReportSeparator);
        out.text(u"| Some SQL information, which may or may not belong to this error:     |");
        out.put(u"| SQL error code  %6d                                               |", r->sql_code);
        out.put(u"| %-68.68s |", r->sql_msg);
    }
    // rscpe__error stores the errno it finds on entry when the record has none, so the number may
    // stem from an earlier, unrelated call.
    if (r->err_no != 0 && !osPrinted) {
        out.text(kErrorReportSeparator);
        out.text(u"| Some OS information, which may or may not belong to this error:      |");
        out.put(u"| errno%6d  %-55.55s |", r->err_no, get_errno_text(r->err_no));
    }
    if (hasImpromptu(r)) {
        out.text(kErrorReportSeparator);
        out.put(u"| Impromptu CCC initialization by %-30.30s       |", r->impromptu_caller);
    }
    out.text(kBottom);
}

// Runs the other way round than the boxed form: loose information first, then the entries from the
// oldest to the newest. The lines have no frame and need no common width.
void shortReport(const duvi_error_info* r, ErrorReportLines& out) {
    const int n = std::min<int>(r->depth, 5) - 1;
    const bool withNo = duvi_pri_w_no() != 0, withMe = duvi_pri_w_me() != 0;
    bool anyF = false, anyQ = false;
    // Looked up in advance because the loose information comes before the entries here and must
    // know whether an F or Q entry will show it anyway.
    for (int i = 0; i <= n; ++i)
        anyF = anyF || r->entries[i].source == u'F', anyQ = anyQ || r->entries[i].source == u'Q';
    if (hasImpromptu(r)) {
        out.text(kDashes);
        out.put(u"Impromptu CCC initialization by %-.30s", r->impromptu_caller);
    }
    if (r->err_no != 0 && !anyF) {
        out.text(kDashes);
        out.put(u"from: OS: (maybe not related) errno: %d  %s", r->err_no, get_errno_text(r->err_no));
    }
    if (r->sql_code != 0 && !anyQ) {
        out.text(kDashes);
        out.put(u"from DB: (maybe not related) SQL error code  %6d  %-68.68s", r->sql_code, r->sql_msg);
    }
    for (int i = 0; i <= n; ++i) {
        const duvi_error_entry& e = r->entries[i];
        if (withNo) {
            // The call number sits inside the dashed line. It is padded to 20 columns with blanks,
            // which then become dashes, so 42 ends the line as ---42-.
            VUN_UTF16 line[kCpReportLine];
            int k = snprintfU16(line, kCpReportLine, u"------------------ %20ld-",
                                static_cast<long>(e.call_number));
            // The result serves as a length for the replacement and the writer, so a negative or
            // overlong count must be brought into the buffer first.
            k = std::clamp(k, 0, kCpReportLine - 1);
            std::replace(line, line + k, u' ', u'-');
            out.writer(line, k, out.ud);
        } else {
            out.text(kDashes);
        }
        if (withMe || e.source != u'C')
            out.put(i == n ? u"from: %s" : u"propagated from: %s", rscpe_source_name(e.source));
        const Param p3 = param(e.par1, e.par1_len, u"p3:"), p4 = param(e.par2, e.par2_len, u"p4:");
        switch (e.source) {
            case u'C':
            case u'E':
            case u'P':
            case u'I':
            case u'O':
                if (e.source == u'I' || e.source == u'O') {
                    out.put(u"code: %d", e.code);
                    out.put(u"%-80.68s", e.text);
                } else {
                    // The first 13 units of the row hold the symbolic name; RSCPEROLLBACK fills
                    // them exactly.
                    out.put(u"code:%5d  %-13.13s", e.code, rscpe_text_row(e.code).text);
                    out.put(u"%-.*s", 68, e.text);
                }
                out.put(u"module: %-8.8s location:%5d line:%6d", e.module, e.location, e.line);
                out.put(u"TSL01: %-3.3s  %-3s %-*.*s  %-3s %-*.*s", e.msg_id, p3.label, p3.width, p3.width,
                        p3.text, p4.label, p4.width, p4.width, p4.text);
                break;
            case u'T':
                out.put(u"RTAB error  %6d", r->rtab_code);
                out.put(u"table %-*.*s", 30, 30, r->table_name);
                out.put(u"db key %-30.30s", r->db_key);
                break;
            case u'N':
                out.put(u"NTAB error  %6d", r->ntab_code);
                break;
            case u'S':
                out.put(u"RSQL error  %6d", r->rsql_code);
                break;
            case u'Q':
                out.put(u"SQL error  %6d", r->sql_code);
                out.put(u"%-68.68s", r->sql_msg);
                break;
            case u'F':
                out.put(u"%-.72s", r->file_text);
                out.put(u"errno: %d  %s", r->err_no, get_errno_text(r->err_no));
                break;
            default:
                break;
        }
    }
    out.text(u"---------------------------------------.");
}

// Writes each entry's text, its non-empty parameters and its place in the code, but neither source
// nor error code.
void listing(const duvi_error_info* r, ErrorReportLines& out) {
    const int n = std::min<int>(r->depth, 5) - 1;
    const bool style1 = duvi_pri_style() != 2;
    for (int k = 0; k <= n; ++k) {
        // Style 1 lists from the oldest entry, style 2 from the newest, each the reverse of the
        // full report in that style. With n = 2, style 2 takes the slots 2, 1, 0.
        const duvi_error_entry& e = r->entries[style1 ? k : n - k];
        // The stored field is passed with its full 68 units, padding blanks included.
        out.writer(e.text, 68, out.ud);
        if (e.par1_len) out.writer(e.par1, std::min<int>(e.par1_len, 64), out.ud);
        if (e.par2_len) out.writer(e.par2, std::min<int>(e.par2_len, 64), out.ud);
        out.put(style1 ? u"  at %-*.*s locat=%d line=%d" : u"  at %-*.*s location=%d line=%d", 8, 8, e.module,
                e.location, e.line);
    }
}

// The user pointer is not needed, as the stream comes from h_prot_file. The newline is added
// before the write, so text and line end go out in one call.
void writeProt(const VUN_UTF16* text, int len, void*) {
    FILE* f = h_prot_file.load();
    if (!f) return;
    std::string s = duvi_u16_to_utf8(text, len);
    s += '\n';
    fwrite(s.data(), 1, s.size(), f);
}

}  // namespace

const VUN_UTF16* get_errno_text(int errnum) {
    // Per thread: a report on one thread never shows another's text.
    thread_local VUN_UTF16 text[kCpReportLine];
    // For 0 and negative numbers a single blank is returned, so callers can format the result
    // without a test.
    if (errnum < 1) return u" ";
    const char* s = strerror(errnum);
    VUN_UTF16 wide[kCpReportLine];
    int k = 0;
    // Widens byte by byte, without decoding, and stops at 99 units so that the terminator fits.
    for (; s[k] && k < kCpReportLine - 1; ++k) wide[k] = static_cast<unsigned char>(s[k]);
    wide[k] = 0;
    // A precision without a width: the text is cut to 90 units and not padded.
    snprintfU16(text, kCpReportLine, u"%-.90s", wide);
    return text;
}

// Without a record or a writer nothing is written. A style other than 2 gives the boxed form.
void rscpep4_err_print4(const duvi_error_info* info, duviLineWriterUd writer, void* ud) {
    if (!info || !writer) return;
    ErrorReportLines out{writer, ud};
    if (duvi_pri_style() == 2)
        shortReport(info, out);
    else
        boxed(info, out);
}

void rscpep2_err_print2(const duvi_error_info* info, duviLineWriter writer) {
    // The test has to be here: rscpep4_err_print4 sees the adapter, which is never null, while the
    // caller's writer travels as the user pointer.
    if (!writer) return;
    rscpep4_err_print4(info, &duvi_call_line_writer, reinterpret_cast<void*>(writer));
}

void rscpep1_err_print1(const duvi_error_info* info, FILE* stream) {
    // Set before the null test, so a call with a null stream also clears the target of writeProt.
    h_prot_file.store(stream);
    if (!stream) return;
    // A line with one blank sets the report off; it is written even when info is null and no
    // report follows.
    fputs(" \n", stream);
    rscpep4_err_print4(info, &writeProt, nullptr);
    fflush(stream);
}

void rscpep4s_err_print4_short(const duvi_error_info* info, duviLineWriterUd writer, void* ud) {
    if (!info || !writer) return;
    ErrorReportLines out{writer, ud};
    listing(info, out);
}

void rscpep2s_err_print2_short(const duvi_error_info* info, duviLineWriter writer) {
    if (!writer) return;
    rscpep4s_err_print4_short(info, &duvi_call_line_writer, reinterpret_cast<void*>(writer));
}

// Anything but 2 becomes 1, so the style passed on is 1 or 2.
void rscpsps__set_pri_style(int style) { rscpso_set_option(21, style == 2 ? 2 : 1, -1); }
// Only exactly 1 switches the numbers on, while the next function takes any value other than 0: a
// 2 means off here and on there.
void rscpspwn__set_pri_w_no(int on) { rscpso_set_option(22, on == 1 ? 1 : 0, -1); }
void rscpspwm__set_pri_w_me(int on) { rscpso_set_option(23, on != 0 ? 1 : 0, -1); }
int rscpgps__get_pri_style() { return duvi_pri_style(); }
int rscpgpwn__get_pri_w_no() { return duvi_pri_w_no(); }
int rscpgpwm__get_pri_w_me() { return duvi_pri_w_me(); }
