// The answers of the tables this library has no database for, the locale
// selection from "TCP0C.DAT", and the database stubs.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cp_internal.h"
#include "codepage/locale_tables.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// __LINE__ is that of this helper for every report, so callers are told apart only by the location
// number they pass. Callers hand on the value that rscpe__error returns.
int reportLocaleStubs(int code, int errmask, int location, const VUN_UTF16* text, const VUN_UTF16* id,
                      const VUN_UTF16* par, int len) {
    return rscpe__error(code, u'C', errmask, kDuviModule, location, __LINE__, text, id, par, len, nullptr, 0);
}

// An option that cannot be read counts as switched off, so the notes guarded by this stay silent
// by default.
bool someStderr() {
    int v = 0;
    return rscpgo_get_option(18, &v) == 0 && v != 0;
}
bool verboseStderr() {
    int v = 0;
    return rscpgo_get_option(19, &v) == 0 && v != 0;
}

// A blank-padded key without its trailing blanks; null when nothing is left.
const VUN_UTF16* key(const VUN_UTF16* field, int n, VUN_UTF16* out) {
    // out needs n + 1 units, since a full field puts the terminator at out[n]; that is why the
    // callers' buffers are 17, 2, 4 and 9 units long. The null for a blank field means "do not
    // filter" to rscpf21_InitTCP0C.
    const int len = duvi_strflen(field, n);
    std::copy(field, field + len, out);
    out[len] = 0;
    return len ? out : nullptr;
}

void copyField(VUN_UTF16* field, int n, const VUN_UTF16* value) {
    // A null value leaves the field as the caller filled it; a longer one is cut to the n units of
    // the field.
    if (value) duvi_pad(field, n, value, static_cast<int>(std::min<size_t>(strlenU16(value), size_t(n))));
}

void warnLocaleStubs(const char* text) { fputs(text, stderr); }

}  // namespace

int rscps09__select_from_TCP09(void*, int errmask) {
    return reportLocaleStubs(RSCPENOOBJ, errmask, 1, u"No database, no TCP09", u"F12", u"TCP09", 5);
}

// The record is both key and result: its fields select the row, then the row's values overwrite
// them. Only os is never written back.
int rscps0c__select_from_TCP0C(duvi_tcp0c_record* record, int errmask) {
    VUN_UTF16 os[17], lang[2], country[4], modifier[9];
    const VUN_UTF16* k1 = key(record->os, 16, os);
    int rc = rscpf21_InitTCP0C(u"TCP0C.DAT", k1, key(record->lang, 1, lang), key(record->country, 3, country),
                               key(record->modifier, 8, modifier), &duvi_uname_os);
    // errno is kept at once, because the read, the finish and the hook below may change it before
    // the message is formatted.
    const int savedErrno = errno;
    if (rc == 0) {
        const VUN_UTF16 *l = nullptr, *c = nullptr, *m = nullptr, *cp = nullptr, *loc = nullptr;
        rc = rscpf2r_ReadTCP0C(&l, &c, &m, &cp, &loc);
        // The fields point into the search and are copied before it is finished. With no matching
        // row the reader gives -1, which leads to the same report as a file that cannot be opened.
        if (rc == 0) {
            copyField(record->lang, 1, l);
            copyField(record->country, 3, c);
            copyField(record->modifier, 8, m);
            copyField(record->codepage, 4, cp);
            copyField(record->locale, 255, loc);
        }
    }
    // The search is closed on every path, also after a failed opening.
    rscpf29_FinishTCP0C();
    if (rc == 0) return 0;
    duviHook_rslgw1param()(u"TCP0C.DAT", 9);
    VUN_UTF16 par[32];
    // The formatted length is clamped to 0 to 31, so neither a negative result nor one beyond the
    // buffer reaches the report as a length.
    const int n = snprintfU16(par, 32, u"%d&TCP0C&", savedErrno);
    return reportLocaleStubs(RSCPENOOBJ, errmask, 11, u"Cannot read TCP0C file", u"CQA", par,
                             std::clamp(n, 0, 31));
}

int duviGetASLoginLangList(VUN_UTF16* list, int size) {
    if (size < 1 || !list) return RSCPETOOLONG;
    // The normal answer is "E" together with RSCPENOOBJ; callers must not take that code as a sign
    // that the list was left unwritten.
    duvi_pad(list, size, u"E", 1);
    return RSCPENOOBJ;
}

int use_UMGLANGCP() { return 0; }
int use_UMGLNOCP() { return 0; }

int duviLoadUmgCctlCacheW(duviLineWriter writer) {
    reportLocaleStubs(RSCPEODATA, -1, 2, u"no DB => no UMGCCTL", u"CQB", u"UMGCCTL", -1);
    // 19 is the length of this text in units and must change with it.
    if (writer) writer(u"no DB => no UMGCCTL", 19);
    return RSCPEODATA;
}

int duviGetUmgCctlNoofCP() { return 0; }

int duviGetUmgCctlLine(void*, void*, void*, void*, void*, void*, void*, int* end) {
    // The end mark is set before reporting, so a caller that reads line by line can stop after the
    // first call. The other seven pointers are not touched.
    if (end) *end = 1;
    return reportLocaleStubs(RSCPENOOBJ, -1, 3, u"no DB => no UMGCCTL", u"CQB", u"UMGCCTL", -1);
}

int duviUmgCctlCPToMCObj() { return 0; }
int duviUmgCctlCPToCPList() { return 0; }

void duviUmgCctlStatistic(duviLineWriter writer) {
    if (!writer) return;
    const VUN_UTF16* a = u"As there is no database connect included in this module,";
    const VUN_UTF16* b = u"  the cache for UMGCCTL is empty.";
    writer(a, static_cast<int>(strlenU16(a)));
    writer(b, static_cast<int>(strlenU16(b)));
}

int duviGetCPForImportFrom(VUN_UTF16* codepage4, int* flag) {
    // The flag is set whatever the hook answers; the return code is the hook's own.
    if (flag) *flag = 1;
    return duviHook_GetUserUsingCodePage()(codepage4);
}

int rscpumgGetFallBackCP(VUN_UTF16* codepage4) {
    warnLocaleStubs("rscpumgGetFallBackCP: If there is no database, then there is no table UMGCCTL.\n");
    // The hook's return code is dropped: the caller gets the result of the report even if the hook
    // delivered a code page.
    duviHook_GetUserUsingCodePage()(codepage4);
    return reportLocaleStubs(RSCPEODATA, -1, 12, u"no DB => no UMGSETTING(S)", u"CQB", u"UMGSETTING(S)", -1);
}

int rscpumgGetExportToSw(int* sw) {
    warnLocaleStubs("rscpumgGetExportToSw: If there is no database, then there is no table UMGCCTL.\n");
    // The switch is set to 1 although the call reports an error, so the value is there for callers
    // that go on regardless.
    if (sw) *sw = 1;
    return reportLocaleStubs(RSCPEODATA, -1, 14, u"no DB => no UMGSETTING(S)", u"CQB", u"UMGSETTING(S)", -1);
}

int rscpumgGetTransportSw(int* sw) {
    warnLocaleStubs("rscpumgGetTransportSw: If there is no database, then there is no table UMGCCTL.\n");
    if (sw) *sw = 1;
    return reportLocaleStubs(RSCPEODATA, -1, 13, u"no DB => no UMGSETTING(S)", u"CQB", u"UMGSETTING(S)", -1);
}

int duviIsCPLikeSystemCP(const VUN_UTF16*, int* differs, int* like) {
    // The code page is not looked at: each one counts as like the system's and not different from
    // it.
    if (like) *like = 1;
    if (differs) *differs = 0;
    return 0;
}

bool rscpdbconnect() {
    rscpso_set_option(7, 0, -1);
    return true;
}
void rscpdbdisconnect() {}
void rscpdbcommit() {}
void rscpdbrollback() {}

void fprintf_db_name() {
    if (someStderr()) warnLocaleStubs("rscpccf: Connected to no Database.\n");
}

int rscpgdi__general_db_init(int) {
    if (verboseStderr()) warnLocaleStubs("rscpgdi__general_db_init ignored \n");
    return 0;
}
int duvi_general_db_init() { return rscpgdi__general_db_init(0); }

int rscpf1t__flush_one_table(const VUN_UTF16* table) {
    // A null name is converted with length 0. The converted string is a temporary that lives until
    // fprintf has returned.
    if (someStderr())
        fprintf(stderr,
                "rscpf1t__flush_one_table: I guess db_ntab would have answered \"unbuffered\" for table %s\n",
                duvi_u16_to_utf8(table, table ? static_cast<int>(strlenU16(table)) : 0).c_str());
    return 0;
}

int duvi_flush_tables() {
    int rc = 0;
    for (const VUN_UTF16* t :
         {u"TCP00", u"TCP00A", u"TCP01", u"TCP09", u"TCP0C", u"TCP0D", u"TCPDB", u"TCP0F", u"TCP0I",
          u"TCPSBUILD", u"TCPSEG", u"TCPSPTL", u"TCPSPTS", u"TCPSRULE"}) {
        const int r = rscpf1t__flush_one_table(t);
        // A failure does not stop the loop; the last nonzero code is the one returned.
        if (r) rc = r;
    }
    return rc;
}

int rscpitdd__info_tabin_DD(int, int, VUN_UTF16* text, int length) {
    if (!text || length < 1) return 2;
    // "no info" needs 7 units. A shorter field is filled with 'n' instead, so length 3 gives
    // "nnn". The answer is 2 in each case, also when nothing could be written.
    if (length < 7) {
        std::fill(text, text + length, u'n');
    } else {
        duvi_pad(text, length, u"no info", 7);
    }
    return 2;
}

int rscpctdd__check_tabin_DD(const void*, const void*, const void*) {
    if (verboseStderr()) warnLocaleStubs("rscpctdd__check_tabin_DD returned 2 without doing anything \n");
    return 2;
}

int rscpddio__direct_db_io() { return 0; }
int rscprdio__read_db_io() { return 0; }

int rscpgns_get_ntab_of_structure(const void*) {
    warnLocaleStubs("rscptua: There is no DB connection.\n");
    return RSCPENOOBJ;
}
