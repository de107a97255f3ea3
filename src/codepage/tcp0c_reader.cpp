// The locale file reader: a search over "sep TCP0C" files, one per thread.
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "codepage/cache_internal.h"
#include "codepage/cp_internal.h"
#include "codepage/locale_tables.h"
#include "runtime/osutf8.h"
#include "runtime/thread_slot.h"
#include "runtime/u16string.h"

namespace {

// Searches a separator-delimited locale file for rows that match optional criteria.
// rscpf21_InitTCP0C stores the criteria, loads and converts the whole file and checks its first
// line; each rscpf2r_ReadTCP0C call then yields the next matching row, and rscpf29_FinishTCP0C
// drops the text, also at end of file. All of them use the calling thread's record, so a search
// must be opened and read on the same thread, and opening another one ends the previous search.
constexpr int kLineUnits = 498;  // a line of at most 497 units and its end
constexpr int kReadLimit = 1 << 20;
constexpr int kFormatErrorLines = 20;

// The state of one search; each thread has its own, so searches on two
// threads never meet.
struct Tcp0cText {
    bool open = false;
    std::u16string text;
    size_t pos = 0;
    int lineno = 0;
    int countFound = 0;
    int formatErrors = 0;
    VUN_UTF16 sep = 0;
    // The pointers handed out by rscpf2r_ReadTCP0C point into this buffer, so they hold only until
    // the thread reads its next line or opens another search.
    VUN_UTF16 buf[kLineUnits];
    // Each array has one unit more than the longest criterion accepted for it, for the terminator.
    VUN_UTF16 os[17], langs[31], country[4], modifier[17];
    bool withOs = false, withLangs = false, withCountry = false, withModifier = false;
    std::string name;
};
ThreadRecord<Tcp0cText> g_reader;

size_t ulenTcp0cReader(const VUN_UTF16* s) { return s ? strlenU16(s) : 0; }

// The next line (or piece of a long line) into buf, as fgets would read it.
bool nextLine(Tcp0cText& r) {
    if (r.pos >= r.text.size()) return false;
    int n = 0;
    while (r.pos < r.text.size() && n < kLineUnits - 1) {
        const VUN_UTF16 c = r.text[r.pos++];
        r.buf[n++] = c;
        if (c == u'\n') break;
    }
    r.buf[n] = 0;
    return true;
}

// A null value means that the criterion is not applied. A value longer than max is refused rather
// than cut; field needs room for max + 1 units.
bool setCriterion(const VUN_UTF16* value, size_t max, VUN_UTF16* field, bool* with) {
    *with = value != nullptr;
    if (!value) return true;
    const size_t n = ulenTcp0cReader(value);
    if (n > max) return false;
    std::copy(value, value + n, field);
    field[n] = 0;
    return true;
}

// After 20 reports, the 21st error prints a single notice and later ones are silent.
void formatErrorTcp0cReader(Tcp0cText& r, const VUN_UTF16* line) {
    if (++r.formatErrors > kFormatErrorLines + 1) return;
    if (r.formatErrors == kFormatErrorLines + 1) {
        fprintf(stderr, "%s: further format errors suppressed\n", r.name.c_str());
        return;
    }
    fprintf(stderr, "format error in line %d:\n%s\n", r.lineno,
            duvi_u16_to_utf8(line, int(ulenTcp0cReader(line))).c_str());
}

}  // namespace

// Ignores its first two arguments. os17 must hold 17 units: up to 16 of the system name and the
// terminator. If uname fails, it becomes an empty string.
void duvi_uname_os(VUN_UTF16*, VUN_UTF16*, VUN_UTF16* os17) {
    struct utsname u {};
    const char* s = uname(&u) == 0 ? u.sysname : "";
    int i = 0;
    for (; s[i] && i < 16; ++i) os17[i] = static_cast<unsigned char>(s[i]);
    os17[i] = 0;
}

// Compares like strcmpU16, but up to 26 trailing blanks on the longer side do not count, so
// "Linux" equals "Linux" padded with blanks. Null has length zero.
int strcmpTs(const VUN_UTF16* a, const VUN_UTF16* b) {
    const size_t la = ulenTcp0cReader(a), lb = ulenTcp0cReader(b);
    if (la != lb) {
        const VUN_UTF16* longer = la > lb ? a : b;
        const size_t shorter = std::min(la, lb), extra = std::max(la, lb) - shorter;
        if (extra <= 26 &&
            std::all_of(longer + shorter, longer + shorter + extra, [](VUN_UTF16 c) { return c == u' '; }))
            return memcmp(a, b, shorter * sizeof(VUN_UTF16)) == 0 ? 0 : strcmpU16(a, b);
    }
    return strcmpU16(a ? a : u"", b ? b : u"");
}

// Returns 0 when the search is open, 1 without a thread record or a readable file, 2 when the file
// is empty or has the wrong first line, and 3 for an unusable criterion.
int rscpf21_InitTCP0C(const VUN_UTF16* file, const VUN_UTF16* os, const VUN_UTF16* langs,
                      const VUN_UTF16* country, const VUN_UTF16* modifier, duviOsNameFn osName) {
    Tcp0cText* reader = g_reader.Mine();
    if (reader == nullptr) return 1;
    Tcp0cText& r = *reader;
    // Closing first means that a failure below leaves no search open, and the next read returns
    // -1.
    rscpf29_FinishTCP0C();
    if (os && ulenTcp0cReader(os) > 16) return 3;
    // "." asks for the name of the running system, which the callback supplies; without a callback
    // it is refused.
    if (os && strcmpTs(os, u".") == 0) {
        if (!osName) return 3;
        VUN_UTF16 s1[20], s2[20];
        r.os[0] = 0;
        osName(s1, s2, r.os);
        r.os[16] = 0;
        r.withOs = true;
    } else if (!setCriterion(os, 16, r.os, &r.withOs)) {
        return 3;
    }
    if (!setCriterion(langs, 30, r.langs, &r.withLangs) ||
        !setCriterion(country, 3, r.country, &r.withCountry) ||
        !setCriterion(modifier, 16, r.modifier, &r.withModifier))
        return 3;
    r.countFound = 0;
    r.formatErrors = 0;
    r.name = file ? duvi_u16_to_utf8(file, int(ulenTcp0cReader(file))) : std::string();
    std::string bytes;
    if (!file || !duvi_read_small_file(r.name.c_str(), kReadLimit, &bytes)) {
        perror(r.name.c_str());
        return 1;
    }
    // One unit per byte is enough, since UTF-8 text never needs more UTF-16 units than it has
    // bytes.
    r.text.assign(bytes.size(), 0);
    int errors = 0;
    const long n = Utf8snToU2n(reinterpret_cast<VUN_UTF16*>(r.text.data()), long(r.text.size()), bytes.data(),
                               long(bytes.size()), &errors, 0xFFFD);
    r.text.resize(n < 0 ? 0 : size_t(n));
    r.pos = 0;
    r.lineno = 1;
    if (!nextLine(r)) {
        fprintf(stderr, "%s is empty\n", r.name.c_str());
        return 2;
    }
    r.sep = r.buf[0];
    // With "|" as separator the first line must be "|TCP0C" and nothing more; its first unit
    // becomes the separator for all later rows.
    if (!(r.sep && memcmp(r.buf + 1, u"TCP0C", 10) == 0 && (r.buf[6] == 0 || r.buf[6] == u'\n'))) {
        fprintf(stderr, "%s is not a TCP0C dump\n", r.name.c_str());
        return 2;
    }
    r.open = true;
    return 0;
}

// Returns 0 for a row. At end of file it returns the number of rows found, or -1 if there were
// none; calls after that give -1. Output pointers may be null.
int rscpf2r_ReadTCP0C(const VUN_UTF16** lang, const VUN_UTF16** country, const VUN_UTF16** modifier,
                      const VUN_UTF16** codepage, const VUN_UTF16** locale) {
    Tcp0cText* reader = g_reader.Peek();
    if (reader == nullptr) return -1;
    Tcp0cText& r = *reader;
    while (r.open) {
        ++r.lineno;
        if (!nextLine(r)) {
            rscpf29_FinishTCP0C();
            return r.countFound >= 1 ? r.countFound : -1;
        }
        if (r.buf[0] == u'#') continue;
        for (VUN_UTF16* p = r.buf; *p; ++p)
            if (*p == u'\n') *p = 0;
        VUN_UTF16 line[kLineUnits];
        // The split below overwrites separators with zeros, so the error report needs this copy of
        // the whole line.
        memcpy(line, r.buf, sizeof line);
        // Split in place; runs of separators count as one.
        VUN_UTF16* fields[8] = {};
        int nf = 0;
        for (VUN_UTF16* p = r.buf; *p;) {
            while (*p == r.sep) *p++ = 0;
            if (!*p) break;
            if (nf < 8) fields[nf] = p;
            ++nf;
            while (*p && *p != r.sep) ++p;
        }
        // A wrong field count is only reported: the row still goes through the criteria and can be
        // returned, with null for fields it lacks.
        if (nf != 7) formatErrorTcp0cReader(r, line);
        auto field = [&](int i) { return i < nf && i < 8 ? fields[i] : nullptr; };
        if (r.withOs && (!field(0) || strcmpTs(field(0), r.os) != 0)) continue;
        // langs is a set of one-unit keys: "DE" accepts rows whose second field starts with D or
        // E.
        if (r.withLangs && (!field(1) || !strchrU16(r.langs, field(1)[0]))) continue;
        if (r.withCountry && (!field(2) || strcmpU16(field(2), r.country) != 0)) continue;
        if (r.withModifier && (!field(3) || strcmpU16(field(3), r.modifier) != 0)) continue;
        ++r.countFound;
        if (lang) *lang = field(1);
        if (country) *country = field(2);
        if (modifier) *modifier = field(3);
        if (codepage) *codepage = field(4);
        if (locale) *locale = field(6);
        return 0;
    }
    return -1;
}

// Can be called repeatedly or without a search. It frees the text but leaves buf alone, so the
// last row's pointers stay valid.
void rscpf29_FinishTCP0C() {
    Tcp0cText* r = g_reader.Peek();
    if (r == nullptr) return;
    r->open = false;
    r->text.clear();
    r->text.shrink_to_fit();
}
