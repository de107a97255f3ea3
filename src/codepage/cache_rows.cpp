// Storing rows into the cache block: code-page rows, the internal-character
// list, default country, database code pages, i18n settings and the legacy
// RFC caller list.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cp_internal.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

using U16 = std::u16string;

// TCP0I rows fill sid and dest and leave langCp empty. RFCDES rows fill dest and langCp, and sid
// only when their options name one. hasSid keeps "named but empty" apart from "not named", and
// consolidation skips RFCDES nodes without it.
struct CallerNode {
    U16 sid;  // empty: none
    bool hasSid = false;
    U16 dest;
    U16 langCp;
};

// Only while a block is built, under the cache mutex; newest last.
std::vector<CallerNode> g_tcp0i_callers;
// Filled by rscpsRFCDES__store_RFCDES. It can only be used once both tables are read, so
// rscpcTR__consolidate_TCP0I_RFCDES joins it with g_tcp0i_callers and then empties both.
std::vector<CallerNode> g_rfcdes_info;
// Counts rows between the start and finish calls for TCP0D, so that the finish can report more
// than one default country.
long h_TCP0D_records = 0;

// Units that are no digits are passed over and do not end the number: "1 2" gives 12, and a blank
// field gives 0. There is no overflow check, so n must stay small; the widest field read here has
// 5 digits.
int decimal(const VUN_UTF16* p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i)
        if (p[i] >= u'0' && p[i] <= u'9') v = v * 10 + (p[i] - u'0');
    return v;
}

// Compares n units and does not stop at a terminator, so both sides must have n readable units.
bool eq(const VUN_UTF16* a, const VUN_UTF16* b, int n) { return memcmp(a, b, n * sizeof(VUN_UTF16)) == 0; }

// Text beyond 399 units is cut, and a line that cannot be formatted is dropped without a trace
// entry.
void message(const VUN_UTF16* format, ...) {
    VUN_UTF16 line[400];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintfU16(line, 400, format, ap);
    va_end(ap);
    if (n < 0) return;
    rscptf1__trace_function(line, n >= 400 ? 399 : n);
}

// A text of len units stored downward in the cache07 area on a 4-byte
// boundary; false when it does not fit.
bool storeLangText(CCCC* b, const VUN_UTF16* text, int len, int32_t* offset) {
    // Rounding down gives the 4-byte boundary. With first_t7 = 1000 and len = 5 the text needs 10
    // bytes, so 990 becomes 988 and bytes 988 to 997 are used.
    int64_t at = (static_cast<int64_t>(b->first_t7) - 2 * len) / 4 * 4;
    // The free room lies between end_t2 and first_t7. On this path neither the block nor *offset
    // has been changed.
    if (at < b->end_t2) {
        VUN_UTF16 par[64];
        int n = snprintfU16(par, 64, u"cache07&%ld&?&", static_cast<long>(b->end_t7 - b->end_t2));
        rscpe__error(32, u'C', -1, kDuviModule, 93, __LINE__, u"VUNPARAM(rsts/ccc/cache07) small", u"F1A",
                     par, n, nullptr, 0);
        return false;
    }
    // first_t7 is the low edge of what is in use. Moving it down reserves the bytes, and the next
    // text goes below this one.
    b->first_t7 = static_cast<int32_t>(at);
    memcpy(duvi_bytes(b) + at, text, static_cast<size_t>(len) * sizeof(VUN_UTF16));
    *offset = static_cast<int32_t>(at);
    return true;
}

// Reports a TCP0I value that was not accepted and changes nothing in the block. The key is a field
// of 20 units without a terminator, hence the copy with room for 21. The value is limited by vlen
// for the same reason.
void badValue(const VUN_UTF16* text, const VUN_UTF16* key, const VUN_UTF16* value, int vlen,
              const VUN_UTF16* allowed) {
    VUN_UTF16 par[64];
    VUN_UTF16 k[21];
    duvi_strzcpy(k, key, 20);
    int n = snprintfU16(par, 64, u"TCP0I&%s&'%*.*s'&not&%s&&", k, vlen, vlen, value, allowed);
    rscpe__error(1, u'C', -1, kDuviModule, 70, __LINE__, text, u"CP9", par,
                 n < 0     ? 0
                 : n >= 64 ? 63
                           : n,
                 nullptr, 0);
}

}  // namespace

// Digits and upper-case A to F count; any other unit counts as 0. "F8" gives 15 * 16 + 8 = 248.
int rscph2i__hex_to_int(VUN_UTF16 high, VUN_UTF16 low) {
    auto v = [](VUN_UTF16 c) -> int {
        if (c >= u'1' && c <= u'9') return c - u'0';
        if (c >= u'A' && c <= u'F') return c - u'A' + 10;
        return 0;
    };
    return v(high) * 16 + v(low);
}

// r is a row of fixed columns, and k tells how many fields it has. The later columns are read only
// when k reaches 11, 12, 18, 23 or 24; below that a default is used or the value is derived from
// the code page number.
void rscps00__store_TCP00(const VUN_UTF16* r, int k, VUN_UTF16 origin) {
    CCCC* b = duvi_write_block();
    if (!b) return;
    // The room was checked by the reader; a block too small still gets nothing.
    if (kCcccHeaderBytes + static_cast<int64_t>(kCcccRowBytes) * (b->noof_char_codes + 1) > b->end_t2) return;
    // The count goes up at once, so the row takes the slot after the last one and belongs to the
    // table from here on.
    duvi_cp_row& row = duvi_rows(b)[b->noof_char_codes++];
    // Clearing is needed because the flags below are only or-ed in, and major, space and space_len
    // are not set on every path.
    memset(&row, 0, sizeof row);
    memcpy(row.codepage, r, 8);
    // Writes only as many bytes as it is given. A later call replaces the sequence by setting
    // space_len anew, so bytes past that length have no meaning.
    auto setSpace = [&row](std::initializer_list<uint8_t> bytes) {
        int i = 0;
        for (uint8_t x : bytes) row.space[i++] = x;
        row.space_len = i;
    };
    // The two units at r + 7 choose unit width and blank for single-byte kinds. For other kinds
    // the width comes from r + 9, and the blank stays empty unless the major number below supplies
    // one.
    if (eq(r + 7, u"05", 2)) {
        row.enc = 7, row.bit = 4, setSpace({0x20});
    } else if (eq(r + 7, u"04", 2)) {
        row.enc = 8, row.bit = 4, setSpace({0x20});
    } else if (eq(r + 7, u"01", 2)) {
        row.enc = 8, row.bit = 1, setSpace({0x40});
    } else {
        row.bit = 0;
        row.enc = eq(r + 9, u"02", 2) || eq(r + 9, u"06", 2) ? 16 : eq(r + 9, u"05", 2) ? 32 : 8;
    }
    row.ambiguous = eq(r, u"4000", 4) || eq(r, u"6100", 4) || eq(r, u"6200", 4) || eq(r, u"6500", 4);
    if (k >= 11) {
        int major = decimal(r + 81, 2);
        // -1 means that the major number stays as read. Code page 4000 with major 0 becomes 19,
        // and a page starting with 620 with major 34 becomes 39. Each change is written to the
        // system log.
        int corrected = -1;
        if (major == 0 && eq(r, u"4000", 4)) corrected = 19;
        if (major == 34 && eq(r, u"620", 3)) corrected = 39;
        if (corrected >= 0) {
            major = corrected;
            // The text in 53 units, then the module and the location.
            VUN_UTF16 text[54];
            // r has no terminator after the code page number, so width and precision 4 take
            // exactly its four units.
            snprintfU16(text, 54, u"code page %*.*s&set major to %d&", 4, 4, r, major);
            duvi_syslog(32, u"E16", u"%-53.53s%-8.8s%-3.3s", text, kDuviModule, u"081");
        }
        // The major number overrides the blank chosen above. It must be corrected first: 4000 with
        // major 0 has become 19 here and so gets the two bytes 00 20. Majors not listed keep the
        // earlier blank.
        switch (major) {
            case 10:
            case 13:
            case 19:
                setSpace({0x00, 0x20});
                break;
            case 14:
            case 16:
                setSpace({0x20, 0x00});
                break;
            case 11:
                setSpace({0x00, 0x00, 0x00, 0x20});
                break;
            case 15:
                setSpace({0x20, 0x00, 0x00, 0x00});
                break;
            case 12:
                setSpace({0x20});
                break;
            default:
                break;
        }
        row.major = static_cast<uint16_t>(major);
    }
    row.minor = k >= 12 ? static_cast<uint16_t>(decimal(r + 83, 2)) : 0;
    // Records with 23 or more fields carry the value as a digit. For shorter ones it is derived: 1
    // if r + 7 holds "06" or the number starts with 86, 086 or 4110, otherwise 0.
    if (k >= 23)
        row.piled = static_cast<uint8_t>(decimal(r + 107, 1));
    else
        row.piled = eq(r + 7, u"06", 2) || eq(r, u"86", 2) || eq(r, u"086", 3) || eq(r, u"4110", 4);
    row.source = r[85];
    row.origin = origin;
    if (k >= 18 && r[102] == u'X') row.flags |= kDuviRowFirstFlagX;
    // The field is 10 bytes, that is 5 units, and is filled with padding when the record is too
    // short to hold it.
    if (k >= 24)
        memcpy(row.segid, r + 108, 10);
    else
        duvi_pad(row.segid, 5, nullptr, 0);
    if (eq(r, u"1160", 4) || eq(r, u"8341", 4)) row.flags |= kDuviRowIs1160Or8341;
    if (eq(r, u"1101", 4)) row.flags |= kDuviRowIs1101;
}

// Stores one internal character: its number in the first five units, and its code as six hex
// digits at r + 35. The bytes go to a place computed from the number, so rows may come in any
// order.
void rscps01__store_TCP01(const VUN_UTF16* r) {
    CCCC* b = duvi_write_block();
    if (!b) return;
    unsigned n = static_cast<uint16_t>(decimal(r, 5));
    // The list grows to the largest number seen. A row above 5000 whose text contains "_last_"
    // does not extend it: with 5000 mappings, such a row numbered 9000 leaves the count at 5000
    // and stores no bytes, yet still raises max_intern_code to 9000.
    if (n > b->tcp01_mappings) {
        std::u16string_view text(r + 5, 30);
        if (n <= 5000 || text.find(u"_last_") == std::u16string_view::npos)
            b->tcp01_mappings = static_cast<uint16_t>(n);
    }
    // A blank in the last hex digit means that the row brings no code, so the entry keeps what it
    // had.
    if (n <= b->tcp01_mappings && r[40] != u' ') {
        // Three bytes per number: number 100 lies 300 bytes after tcp01_offset.
        int64_t at = static_cast<int64_t>(b->tcp01_offset) + 3 * static_cast<int64_t>(n);
        // The list must stay below the T2 area; the layout reports a list too long.
        if (at + 3 <= b->end_t2) {
            unsigned char* p = duvi_bytes(b) + at;
            p[0] = static_cast<unsigned char>(rscph2i__hex_to_int(r[35], r[36]));
            p[1] = static_cast<unsigned char>(rscph2i__hex_to_int(r[37], r[38]));
            p[2] = static_cast<unsigned char>(rscph2i__hex_to_int(r[39], r[40]));
        }
    }
    // Done for rows without a code and for rows outside the list too, so this can exceed
    // tcp01_mappings.
    if (static_cast<int32_t>(n) > b->max_intern_code) b->max_intern_code = static_cast<int32_t>(n);
}

void rscpv0D__start_store_TCP0D() { h_TCP0D_records = 0; }

// Each row overwrites the one before, so the last one read is in force. The language is taken only
// if the table has at least two fields; otherwise it is blank.
void rscps0D__store_TCP0D(const VUN_UTF16* r) {
    CCCC* b = duvi_write_block();
    if (!b) return;
    memcpy(b->def_country, r, 6);
    ++h_TCP0D_records;
    b->def_language = duviCP0D_fields.load() >= 2 ? r[3] : u' ';
}

// Runs after the last row, since only then are the row count and the country in force known.
void rscpz0D__fini_store_TCP0D() {
    CCCC* b = duvi_write_block();
    if (!b) return;
    if (h_TCP0D_records > 1) {
        VUN_UTF16 par[16];
        int n = snprintfU16(par, 16, u"%ld&", h_TCP0D_records);
        rscpe__error(1, u'C', -1, kDuviModule, 71, __LINE__, u"TCP0D: multiple default countries", u"CP2",
                     u"TCP0D&", -1, par, n);
    }
    if (eq(b->def_country, u"3CN", 3)) {
        rscpe__error(1, u'C', -1, kDuviModule, 72, __LINE__,
                     u"Please change default country 3CN to CN in TCP0D", u"CP6", u"TCP0D&3CN&CN &", -1,
                     nullptr, 0);
        // 6 bytes are three units, so the trailing blank is part of the value and overwrites the
        // old third letter.
        memcpy(b->def_country, u"CN ", 6);
    }
}

// The list starts with 4103 already in slot 0 although no row has been read. db_cp_count is
// therefore at least 1, and only TCPDB_count tells whether the table is empty.
void rscpvDB__start_store_TCPDB() {
    CCCC* b = duvi_write_block();
    if (!b) return;
    b->TCPDB_count = 0;
    b->db_cp_count = 1;
    memcpy(b->db_cps[0], u"4103", 8);
}

void rscpsDB__store_TCPDB(const VUN_UTF16* cp) {
    CCCC* b = duvi_write_block();
    if (!b) return;
    // Every row counts, including those not listed below, and the count stops at its largest value
    // instead of wrapping to 0, which would look like an empty table.
    if (b->TCPDB_count < UINT16_MAX) ++b->TCPDB_count;
    // Only slot 0 is compared, so that 4103 is not listed twice.
    if (eq(cp, b->db_cps[0], 4)) return;
    if (b->db_cp_count < kCcccDbCpMax) memcpy(b->db_cps[b->db_cp_count++], cp, 8);
}

// An empty table is the expected case and ends early. Rows for 4102 and 4103 are accepted
// silently. Each other listed page is printed, and one error with the total row count follows.
void rscpzDB__fini_store_TCPDB(int) {
    CCCC* b = duvi_write_block();
    if (!b || b->TCPDB_count == 0) return;
    bool foreign = false;
    for (int i = 0; i < b->db_cp_count && i < kCcccDbCpMax; ++i) {
        if (eq(b->db_cps[i], u"4102", 4) || eq(b->db_cps[i], u"4103", 4)) continue;
        foreign = true;
        // Slots hold four units without a terminator, so the length is given explicitly.
        std::string cp = duvi_u16_to_utf8(b->db_cps[i], 4);
        fprintf(stderr, "Database table TCPDB is not empty: code page %s\n", cp.c_str());
    }
    if (foreign) {
        VUN_UTF16 par[16];
        int n = snprintfU16(par, 16, u"%ld&", static_cast<long>(b->TCPDB_count));
        rscpe__error(1, u'C', -1, kDuviModule, 73, __LINE__, u"TCPDB should be empty.", u"CP2", u"TCPDB&", -1,
                     par, n);
    }
}

// Must run before the rows: settings whose key is absent from the table keep these zeros, and a
// text setting with state 0 has no stored text.
void rscpv0I__start_store_TCP0I() {
    CCCC* b = duvi_write_block();
    if (!b) return;
    b->lang_system_state = b->lang_system_offset = 0;
    b->lang_system_len = 0;
    b->lang_instance_state = b->lang_instance_offset = 0;
    b->lang_instance_len = 0;
    b->logon_languages_state = b->logon_languages_offset = 0;
    b->logon_languages_len = 0;
    b->utf8gui = b->rtlinltr = b->bidi_ctrl_filter = b->print_indic_digits = 0;
    b->normalize_input = b->cfont_cache_version = 0;
}

// Handles one key and value pair. Only rows marked X at r[20] count. The key fills the first 20
// units, the value up to 240 units from r + 35. A key that matches no branch is ignored.
void rscps0I__store_TCP0I(const VUN_UTF16* r) {
    CCCC* b = duvi_write_block();
    if (!b || r[20] != u'X') return;
    const VUN_UTF16* key = r;
    const VUN_UTF16* value = r + 35;
    int vlen = duvi_strflen(value, 240);
    // Only the first letter decides most settings, in either case. An empty value gives 0, which
    // matches no letter and is reported as not valid.
    VUN_UTF16 first = vlen > 0 ? value[0] : 0;
    if (first >= u'A' && first <= u'Z') first = static_cast<VUN_UTF16>(first - u'A' + u'a');
    // The name is padded to the full 20 units before comparing, so a key that merely begins with a
    // known name does not match.
    auto keyIs = [key](const VUN_UTF16* k) {
        VUN_UTF16 f[20];
        duvi_pad(f, 20, k, -1);
        return eq(key, f, 20);
    };
    // "e" or "enabled" gives 1, "d" or "disabled" gives 0. Anything else is reported and leaves
    // the field unchanged.
    auto ed = [&](int32_t* field, const VUN_UTF16* text) {
        if (first == u'e')
            *field = 1;
        else if (first == u'd')
            *field = 0;
        else
            badValue(text, key, value, vlen, u"d,e");
    };
    if (keyIs(u"processed_languages") || keyIs(u"logon_languages")) {
        bool system = keyIs(u"processed_languages");
        int32_t off = 0;
        // State 2 and the offset are set only after the text is in the cache07 area, so that state
        // 2 goes with a usable offset.
        if (vlen > 0 && storeLangText(b, value, vlen, &off)) {
            (system ? b->lang_system_state : b->logon_languages_state) = 2;
            (system ? b->lang_system_offset : b->logon_languages_offset) = off;
        }
        (system ? b->lang_system_len : b->logon_languages_len) = static_cast<uint16_t>(vlen);
    } else if (keyIs(u"utf8gui")) {
        // The position in this string is the stored value: y is 0, u is 1, n is 2, e is 3 and a is
        // 4. Reordering the letters changes what is stored.
        const char16_t* letters = u"yunea";
        // The test for 0 is needed because a search for 0 would find the terminator and yield 5.
        const char16_t* at = first ? strchrU16(letters, first) : nullptr;
        if (at)
            b->utf8gui = static_cast<int32_t>(at - letters);
        else
            badValue(u"TCP0I(utf8gui) not valid", key, value, vlen, u"y,u,n,e,a");
    } else if (keyIs(u"rtlinltr")) {
        ed(&b->rtlinltr, u"TCP0I(rtlinltr) not valid");
    } else if (keyIs(u"bidi_ctrl_filter")) {
        ed(&b->bidi_ctrl_filter, u"TCP0I(bidi_ctrl_filter) not valid");
    } else if (keyIs(u"print_indic_digits")) {
        ed(&b->print_indic_digits, u"TCP0I(print_indic_digits) not valid");
    } else if (keyIs(u"normalize_input")) {
        ed(&b->normalize_input, u"TCP0I(normalize_input) not valid");
    } else if (keyIs(u"cfont_cache_version")) {
        // Every digit counts; a number past the field's range stays at its largest.
        bool neg = vlen > 0 && value[0] == u'-';
        // The limit is applied after each digit, so v * 10 + 9 always fits in 64 bits.
        // "99999999999" ends as 2147483647, and "12a3" as 123.
        int64_t v = 0;
        for (int i = neg ? 1 : 0; i < vlen; ++i)
            if (value[i] >= u'0' && value[i] <= u'9')
                v = std::min<int64_t>(v * 10 + (value[i] - u'0'), INT32_MAX);
        // A negative number is stored as well as reported.
        b->cfont_cache_version = static_cast<int32_t>(neg ? -v : v);
        if (neg) badValue(u"TCP0I(cfont_cache_version) not valid", key, value, vlen, u"d,e");
    } else if (keyIs(u"legacy_cp")) {
        memcpy(b->legacy_cp, value, 8);
    } else if (eq(key, u"rfcMDMPinc_", 11) && duvi_legacy_rfc()) {
        // The prefix has 11 units and the rest of the key is the sid: "rfcMDMPinc_ABC" has 14
        // units and leaves 3.
        int sidLen = duvi_strflen(key, 20) - 11;
        if (sidLen <= 0 || vlen <= 0) {
            message(u"%s. sid(%d) or destination(%d) empty: omit.", u"TCP0I legacy caller",
                    sidLen < 0 ? 0 : sidLen, vlen);
            return;
        }
        U16 sid(key + 11, static_cast<size_t>(sidLen));
        for (const CallerNode& n : g_tcp0i_callers) {
            if (n.sid.compare(0, sid.size(), sid) == 0) {
                U16 stamp(r + 21, static_cast<size_t>(duvi_strflen(r + 21, 14)));
                message(u"%s. duplicate for sid `%s' with timestmp=`%s': omit!", u"TCP0I legacy caller",
                        sid.c_str(), stamp.c_str());
                return;
            }
        }
        g_tcp0i_callers.push_back({sid, true, U16(value, static_cast<size_t>(vlen)), U16()});
    }
}

// Nothing to close here: the collected callers have to wait for the RFCDES rows and are dealt with
// in the consolidation.
void rscpz0I__fini_store_TCP0I() {}
void rscpvRFCDES__start_store_RFCDES() {}
void rscpzRFCDES__fini_store_RFCDES() {}

// Keeps a destination only if r[32] is 3 and its options contain R=Y and m=<=1 but not d=. Options
// "R=Y,m=<=1EN-1100,I=ABC," give langCp "EN,1100" and sid "ABC".
void rscpsRFCDES__store_RFCDES(const VUN_UTF16* r) {
    if (r[32] != u'3') return;
    U16 dest(r, static_cast<size_t>(duvi_strflen(r, 32)));
    U16 opt(r + 33, static_cast<size_t>(duvi_strflen(r + 33, 250)));
    if (opt.find(u"d=") != U16::npos || opt.find(u"R=Y") == U16::npos) return;
    size_t m = opt.find(u"m=<=1");
    if (m == U16::npos) return;
    // The value starts after the five units of "m=<=1" and must end with a comma. Without one its
    // end is unknown, so the whole row is left out.
    size_t comma = opt.find(u',', m + 5);
    if (comma == U16::npos) {
        message(u"%s. rfcdest `%s': Lang.CP without `,' termination.%s", u"RFCDES legacy caller",
                dest.c_str(), u"");
        return;
    }
    CallerNode node;
    node.dest = dest;
    node.langCp = opt.substr(m + 5, comma - m - 5);
    size_t dash = node.langCp.find(u'-');
    if (dash != U16::npos) node.langCp[dash] = u',';
    // The SID is optional. A node without one is still kept, since a TCP0I caller can refer to it
    // by destination.
    size_t i = opt.find(u"I=");
    if (i != U16::npos) {
        size_t end = opt.find(u',', i + 2);
        if (end == U16::npos) {
            message(u"%s. rfcdest `%s': SID without `,' termination.%s", u"RFCDES legacy caller",
                    dest.c_str(), u"");
            return;
        }
        node.sid = opt.substr(i + 2, end - i - 2);
        node.hasSid = true;
    }
    g_rfcdes_info.push_back(node);
}

// Joins both lists into one text. Callers named in TCP0I come first and take langCp from the
// RFCDES node with the same destination; RFCDES nodes with a SID of their own then add those not
// yet present. Call it after both tables are read.
void rscpcTR__consolidate_TCP0I_RFCDES() {
    std::vector<U16> pairs;  // id, text, id, text ...
    int explicitCount = 0, implicitCount = 0;
    auto collected = [&pairs](const U16& sid) {
        // Steps by two because ids sit at even positions and their texts at odd ones.
        for (size_t i = 0; i < pairs.size(); i += 2)
            if (pairs[i] == sid) return true;
        return false;
    };
    // Both lists are walked from the back, so the newest RFCDES entry for a destination is the one
    // used.
    for (auto c = g_tcp0i_callers.rbegin(); c != g_tcp0i_callers.rend(); ++c) {
        const CallerNode* hit = nullptr;
        for (auto d = g_rfcdes_info.rbegin(); d != g_rfcdes_info.rend() && !hit; ++d)
            if (d->dest == c->dest) hit = &*d;
        if (hit) {
            pairs.push_back(c->sid);
            pairs.push_back(hit->langCp);
            ++explicitCount;
        } else {
            message(u"%s. TCP0I: destination `%s' for `%s' not in RFCDES: omit.",
                    u"TCP0I/RFCDES consolidation", c->dest.c_str(), c->sid.c_str());
        }
    }
    for (auto d = g_rfcdes_info.rbegin(); d != g_rfcdes_info.rend(); ++d) {
        if (!d->hasSid) continue;
        // An id from TCP0I wins over one from RFCDES, and among RFCDES nodes with the same SID the
        // newest wins.
        if (collected(d->sid)) {
            message(u"%s. RFCDES: SID `%s' already picked up: omit.%s", u"TCP0I/RFCDES consolidation",
                    d->sid.c_str(), u"");
            continue;
        }
        pairs.push_back(d->sid);
        pairs.push_back(d->langCp);
        ++implicitCount;
        message(u"%s. RFCDES: `%s' from destination `%s'.", u"TCP0I/RFCDES consolidation", d->sid.c_str(),
                d->dest.c_str());
    }
    CCCC* b = duvi_write_block();
    if (b) {
        U16 list;
        // Each string is followed by a 0 unit. The pair "ABC" and "EN,1100" takes 4 + 8 = 12
        // units, or 24 bytes.
        for (const U16& s : pairs) {
            list += s;
            list.push_back(0);
        }
        // Reset first, so that a list that cannot be stored leaves an empty one and not the old
        // offset.
        b->rfc_legacy_offset = 0;
        b->rfc_legacy_len = 0;
        if (!list.empty()) {
            int32_t off = 0;
            int bytes = static_cast<int>(list.size() * sizeof(VUN_UTF16));
            // The length field has 16 bits and counts units, while the store call takes bytes.
            if (list.size() <= UINT16_MAX &&
                rscpsc7__store_in_cache_7(list.data(), bytes, &off, nullptr) == 0) {
                b->rfc_legacy_offset = off;
                b->rfc_legacy_len = static_cast<uint16_t>(list.size());
            } else {
                message(
                    u"%s. RFC legacy MDMP caller list (len=%d): not stored due to CCC overflow (set to "
                    u"empty).",
                    u"TCP0I/RFCDES consolidation", bytes);
            }
        }
    }
    // Both lists outlive this call, so without clearing them the next build would see these
    // callers again.
    g_tcp0i_callers.clear();
    g_rfcdes_info.clear();
    if (explicitCount + implicitCount > 0)
        message(u"%s. Final Destinations: explicit %d, implicit %d.", u"TCP0I/RFCDES consolidation",
                explicitCount, implicitCount);
}
