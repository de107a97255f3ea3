// The per-thread error record, the function that fills it and its getters.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "codepage/cp_error.h"
#include "codepage/cp_hooks.h"
#include "codepage/cp_internal.h"
#include "codepage/cp_thread.h"
#include "runtime/a7e8conv.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

// Keeps the record of what went wrong on each thread and passes new errors on to reports, traces
// and hooks. rscpe__error fills one entry; the functions for table, SQL and file errors open an
// entry first and leave the append flag set, so that the rscpe__error call after them adds to the
// stack rather than starting a new one. The getters read a record the caller passes. The record
// belongs to its thread and is filled without a lock, whereas the switches, counters and writers
// are shared by the process and atomic.
std::atomic<int> h_duvi_some_stderr{0};
std::atomic<int> h_duvi_verbose_stderr{0};
std::atomic<int> h_duvi_each_err_stderr{0};
std::atomic<int> h_duvi_each_err_trace{0};
std::atomic<int> h_rstr_to_stderr{0};
std::atomic<int64_t> rscpe_callcnt{0};
std::atomic<int64_t> rscpe_abortcnt{0};

namespace {

// Each code except 0 is a single bit, so an errmask can name several of them at once. The row with
// code 0 ends the search in rscpe_text_row and must stay last: rows behind it would not be found.
// The flag decides whether rscpe__error calls rscpep3_err_print3 for a code that is not fatal.
constexpr RscpeText kTexts[] = {
    {1, u"RSCPEINTERN  Some other internal error             ", u"001", true},
    {8, u"RSCPEIO      Some I/O error.                       ", u"004", true},
    {16, u"RSCPEINVAL   Invalid arguments                     ", u"005", true},
    {32, u"RSCPETOOLONG The data was longer than the buffer.  ", u"006", false},
    {64, u"RSCPECALL    Illegal mixture of procedure calls.   ", u"007", true},
    {128, u"RSCPENOOBJ   No such object                        ", u"008", false},
    {256, u"RSCPEBUSY    Object is busy or locked              ", u"009", false},
    {512, u"RSCPEUNIQ    Selects more than one object          ", u"010", false},
    {2048, u"RSCPENOCONV  Wanted conversion not available.      ", u"012", false},
    {4096, u"RSCPEBADO    A handle is invalid or corrupted.     ", u"013", true},
    {8192, u"RSCPEODATA   There is no more data.                ", u"014", false},
    {16384, u"RSCPEROLLBACK  There happened a data base roll back", u"015", true},
    {0, u"                                                   ", u"   ", false},
};

struct SourceName {
    VUN_UTF16 letter;
    const VUN_UTF16* name;
};
constexpr SourceName kSources[] = {
    {u'C', u"Codepage handling (DUVI)           "}, {u'I', u"Internationalization (I18n, NLS)   "},
    {u'E', u"TemSe management (RSTS)            "}, {u'P', u"Spooler (RSPO)                     "},
    {u'T', u"Primary key table access (RTAB)    "}, {u'N', u"DD name-table access (NTAB)        "},
    {u'S', u"General table access (RSQL)        "}, {u'Q', u"Database management (SQL)          "},
    {u'F', u"Filesystem (FS or NFS) usage       "}, {u'O', u"low level libraries (PORT)         "},
};

// The first writer defaults to stderr and is the one rscpe__error reports to; the other two
// discard their lines until a caller replaces them.
std::atomic<duviLineWriter> g_writer1{&rscpwes__write_err_stderr};
std::atomic<duviLineWriter> g_writer2{&rscpwen__write_err_nowhere};
std::atomic<duviLineWriter> g_writer3{&rscpwen__write_err_nowhere};
std::atomic<duviStackTraceFn> g_stack_trace{nullptr};
std::atomic<FILE*> g_trace_file{nullptr};

// Slot for the next entry; restarts the stack unless the append flag is set.
int takeSlot(duvi_thread_block* tb, bool keepAppend) {
    duvi_error_info& r = tb->err;
    // rscpe__error passes keepAppend as false and uses the flag up; storeSource passes true and
    // leaves it set. On a fresh stack a T entry therefore lands in slot 0, the rscpe__error after
    // it in slot 1, and the next error starts again at slot 0.
    if (tb->append) {
        if (!keepAppend) tb->append = 0;
        int slot = r.depth < 0 ? 0 : r.depth;
        // Stops at the largest 16-bit value, as a wrap to a negative depth would make the stack
        // look empty.
        if (r.depth < INT16_MAX) ++r.depth;
        // When the five slots are used up, the last one is overwritten: the four oldest entries
        // stay, and a depth of 7 gives slot 4.
        return slot >= 5 ? 4 : slot;
    }
    r.depth = 1;
    if (keepAppend) tb->append = 1;
    return 0;
}

int setSwitchPair(std::atomic<int>& a, std::atomic<int>& b, int level) {
    // The old level, 0 to 2, is rebuilt from the two switches: level 1 sets the first, level 2
    // both, and 0 or less none.
    int before = (a.load() != 0) + (b.load() != 0);
    a.store(level >= 1 ? 1 : 0);
    b.store(level >= 2 ? 1 : 0);
    return before;
}

void writeUtf8ErrorStack(FILE* f, const VUN_UTF16* text, int len) {
    if (len < 0) len = 0;
    std::string s = duvi_u16_to_utf8(text, len);
    fwrite(s.data(), 1, s.size(), f);
}

}  // namespace

const RscpeText& rscpe_text_row(int code) {
    // The row with code 0 matches whatever is asked, so an unknown code gets a blank text and no
    // syslog flag.
    for (const RscpeText& t : kTexts)
        if (t.code == code || t.code == 0) return t;
    return kTexts[std::size(kTexts) - 1];
}

const VUN_UTF16* rscpe_source_name(VUN_UTF16 letter) {
    for (const SourceName& s : kSources)
        if (s.letter == letter) return s.name;
    return u"stranger";
}

// Records one error and returns its code, or treats it as fatal when the code has no bit in common
// with errmask. The entry is completed before the reports run, because they print from the record.
int rscpe__error(int code, VUN_UTF16 source, int errmask, const VUN_UTF16* module, int location, int line,
                 const VUN_UTF16* text, const VUN_UTF16* msgId, const VUN_UTF16* par1, int par1Len,
                 const VUN_UTF16* par2, int par2Len) {
    // Taken before anything else, since the calls below may change errno.
    int savedErrno = errno;
    duvi_thread_block* tb = rscpgtm__get_thread_mem();
    // fetch_add returns the old count, so the first error gets number 1.
    int64_t callNo = rscpe_callcnt.fetch_add(1, std::memory_order_relaxed) + 1;
    duvi_error_info& r = tb->err;
    int slot = takeSlot(tb, false);
    duvi_error_entry& e = r.entries[slot];
    e.source = source;
    // An errno already in the record wins, as rscpeff__err_from_filesystem may have stored the one
    // that belongs to this error.
    if (r.err_no == 0) r.err_no = savedErrno;
    if (!duvi_ccc_init_nice()) duvi_copy_init_func(r.impromptu_caller);
    duvi_pad(e.module, 8, module ? myModulnameFromWhatstring(module) : u"?modul?", -1);
    e.location = location;
    e.line = line;
    e.code = code;
    e.call_number = callNo;
    bool syslog = false;
    if (source != u'I') {
        const RscpeText& row = rscpe_text_row(code);
        duvi_pad(e.msg_class, 20, u"TS", 2);
        duvi_pad(e.msg_number, 3, row.number, 3);
        syslog = row.syslog;
    }
    // At most three units are looked at, so an id of full length needs no terminator.
    duvi_pad(e.msg_id, 3, msgId, msgId ? static_cast<int>(strnlenU16(msgId, 3)) : 0);
    const VUN_UTF16* pars[2] = {par1, par2};
    int lens[2] = {par1Len, par2Len};
    VUN_UTF16* fields[2] = {e.par1, e.par2};
    uint8_t* lenBytes[2] = {&e.par1_len, &e.par2_len};
    // The trace line below shows a parameter at its given length.
    int given[2];
    // A null parameter counts as empty, -1 means up to the terminator but at most 400 units, and
    // other negative lengths give 0. With a text of 100 units the record keeps 64, while given
    // holds 100 for the trace line.
    for (int i = 0; i < 2; ++i) {
        int n = lens[i];
        if (!pars[i]) n = 0;
        if (n == -1) n = static_cast<int>(strnlenU16(pars[i], 400));
        if (n < 0) n = 0;
        given[i] = n;
        if (n > 64) n = 64;
        *lenBytes[i] = static_cast<uint8_t>(n);
        duvi_pad(fields[i], 64, pars[i], n);
    }
    duvi_pad(e.text, 68, text ? text : u"?text?", -1);
    // SQL details stay only while an entry from Q is present; otherwise they are wiped, so that a
    // new error does not show an older one's message.
    bool anyQ = false;
    for (const duvi_error_entry& x : r.entries) anyQ = anyQ || x.source == u'Q';
    if (!anyQ) {
        duvi_pad(r.sql_msg, 68, nullptr, 0);
        r.sql_code = 0;
    }
    e.logged = 0;

    if (h_rstr_to_stderr.load(std::memory_order_relaxed)) {
        fputs("rscpe__error tracing:\n", stderr);
        rscpep1_err_print1(&r, stderr);
    }
    // The hook accessors return function pointers, hence the second pair of parentheses.
    if (duviHook_rstrcusr()()) {
        VUN_UTF16 buf[400];
        const VUN_UTF16* mod = module ? module : u"?module?";
        // The trace takes the module text up to a #, a tab or 32 units, whichever comes first.
        int modLen = 0;
        while (mod[modLen] && mod[modLen] != u'#' && mod[modLen] != u'\t' && modLen < 32) ++modLen;
        int n = snprintfU16(buf, 400, u"rscpe__error %ld at %.*s(%d;%d) \"%.100s\" (",
                            static_cast<long>(code), modLen, mod, location, line, text ? text : u"?text?");
        // Brings n back to the length really in the buffer, because the parameters are appended at
        // this position.
        if (n < 0 || n >= 400) n = static_cast<int>(strlenU16(buf));
        // Leaves unit 399 free for the terminator and cuts what does not fit. A null parameter is
        // not read, as its given length is 0.
        auto add = [&](const VUN_UTF16* p, int len) {
            for (int i = 0; i < len && n < 399; ++i) buf[n++] = p[i];
        };
        add(par1, given[0]);
        add(u",", 1);
        add(par2, given[1]);
        add(u")", 1);
        buf[n] = 0;
        if ((code & errmask) == 0) duviHook_rstrfn_flush_next()();
        duviHook_rstrw2usrU()(0, u"rscpmc", __LINE__, buf, -1);
    }
    if (syslog) rscpep3_err_print3(&r);
    if (h_duvi_each_err_stderr.load(std::memory_order_relaxed)) rscpep2_err_print2(&r, g_writer1.load());
    if (h_duvi_each_err_trace.load(std::memory_order_relaxed)) {
        // Loaded once, so that the pointer tested is the pointer called even if another thread
        // resets it in between.
        duviStackTraceFn st = g_stack_trace.load();
        if (st) st(rscpgtf_get_trace_file());
    }
    // With code 32 and errmask 48 the bit 32 is common and the caller gets the code back; with
    // errmask 16 the error goes on as fatal. Code 0 shares no bit with any mask and is fatal too.
    if ((code & errmask) != 0) return code;

    // Fatal: only the roll-back checks pass a narrowed mask, and nothing here
    // produces their code.
    int64_t aborts = rscpe_abortcnt.fetch_add(1, std::memory_order_relaxed) + 1;
    fflush(stdout);
    // Only the first 19 fatal errors of the process are printed to stderr; the report below is
    // made for later ones as well.
    if (aborts < 20) rscpep1_err_print1(&r, stderr);
    rscpep3_err_print3(&r);
    // Leading zeros and blanks vanish: 005 becomes 5, and a field without digits gives 0.
    int msgNo = 0;
    for (VUN_UTF16 c : e.msg_number)
        if (c >= u'0' && c <= u'9') msgNo = msgNo * 10 + (c - u'0');
    VUN_UTF16 cls[21];
    duvi_strzcpy(cls, e.msg_class, 20);
    duviHook_vun_dext()(code == 256 ? 8 : 10, cls, msgNo, 0, 2, e.par1, e.par1_len, e.par2, e.par2_len);
    // Reached only if the hook returns; the caller then sees the code as in the non-fatal case.
    return code;
}

// Makes the next entry go on top of the present ones instead of replacing them. Call it after a
// lower function has recorded its error and before reporting one's own; the next rscpe__error uses
// it up.
void rscpeas__append_source() { rscpgtm__get_thread_mem()->append = 1; }

namespace {

// Fills only the source letter and the call number of the entry; the caller puts the details into
// fields the record has once, however many entries there are. The append flag stays set for the
// rscpe__error call that follows.
duvi_error_info& storeSource(VUN_UTF16 letter) {
    duvi_thread_block* tb = rscpgtm__get_thread_mem();
    int64_t callNo = rscpe_callcnt.fetch_add(1, std::memory_order_relaxed) + 1;
    int slot = takeSlot(tb, true);
    tb->err.entries[slot].source = letter;
    tb->err.entries[slot].call_number = callNo;
    return tb->err;
}

}  // namespace

// The unnamed argument is ignored, and kind is kept as 8 bits. Unlike rscpe__error, this neither
// reports nor ends in the fatal path.
void rscpeft__err_from_rtab(int rtabCode, unsigned char, int kind, const VUN_UTF16* table,
                            const VUN_UTF16* key) {
    duvi_error_info& r = storeSource(u'T');
    r.rtab_code = rtabCode;
    r.rtab_kind = static_cast<uint8_t>(kind);
    duvi_pad(r.table_name, 30, table, -1);
    duvi_pad(r.db_key, 30, key, -1);
}

void rscpefn__err_from_ntab(int ntabCode) { storeSource(u'N').ntab_code = ntabCode; }

void rscpefs__err_from_rsql(int rsqlCode) { storeSource(u'S').rsql_code = rsqlCode; }

void rscpefq__err_from_sql(int sqlCode, const VUN_UTF16* msg, int msgLen) {
    duvi_error_info& r = storeSource(u'Q');
    r.sql_code = sqlCode;
    // Without a positive length the message becomes blank; -1 does not mean a terminated text
    // here.
    duvi_pad(r.sql_msg, 68, msg, msg && msgLen > 0 ? msgLen : 0);
    // Line breaks and tabs would tear the fixed-width report lines apart.
    for (VUN_UTF16& c : r.sql_msg)
        if (c == u'\n' || c == u'\t' || c == u'\r') c = u' ';
}

void rscpeff__err_from_filesystem(int errnum, const VUN_UTF16* file, int fileLen) {
    duvi_error_info& r = storeSource(u'F');
    // Replaces an errno already stored, in contrast to rscpe__error, which then keeps this one.
    r.err_no = errnum;
    // A length below 1 means that the name ends at its terminator.
    duvi_pad(r.file_text, 72, file, fileLen < 1 ? -1 : fileLen);
}

// Points into the thread's live record, which the next error changes. Copy the record to keep it,
// and bring it back with rscproe__remember_old_error.
duvi_error_info* rscple_last_error() { return &rscpgtm__get_thread_mem()->err; }

void rscpce_clear_error() { rscpcei_clear_error_info(rscple_last_error()); }

// Text fields are set to blanks rather than zeros, the same padding the filling functions use. An
// index outside 0 to 4 is ignored.
void rscpcse__clear_sub_error(duvi_error_info* info, int index) {
    if (!info || index < 0 || index >= 5) return;
    duvi_error_entry& e = info->entries[index];
    e.source = u' ';
    e.code = 0;
    e.line = 0;
    e.call_number = 0;
    duvi_pad(e.module, 8, nullptr, 0);
    duvi_pad(e.msg_class, 20, nullptr, 0);
    duvi_pad(e.msg_number, 3, nullptr, 0);
    duvi_pad(e.msg_id, 3, nullptr, 0);
    duvi_pad(e.par1, 64, nullptr, 0);
    duvi_pad(e.par2, 64, nullptr, 0);
    e.par1_len = e.par2_len = 0;
    duvi_pad(e.text, 68, nullptr, 0);
    e.logged = 0;
}

void rscpcei_clear_error_info(duvi_error_info* info) {
    if (!info) return;
    // Must be read before the depth is reset, since it is derived from it. A record of depth 0
    // still gets slot 0 cleared. The append flag lies outside the record and stays as it is.
    int newest = duvi_newest_slot(info);
    for (int i = 0; i <= newest; ++i) rscpcse__clear_sub_error(info, i);
    info->depth = 0;
    info->err_no = info->rtab_code = info->rsql_code = info->ntab_code = info->sql_code = 0;
    info->rtab_kind = 0;
    duvi_pad(info->table_name, 30, nullptr, 0);
    duvi_pad(info->db_key, 30, nullptr, 0);
    duvi_pad(info->impromptu_caller, 30, nullptr, 0);
    duvi_pad(info->sql_msg, 68, nullptr, 0);
    duvi_pad(info->file_text, 72, nullptr, 0);
}

void rscproe__remember_old_error(const duvi_error_info* saved) {
    if (saved) *rscple_last_error() = *saved;
}

// Slot 0 holds the oldest entry, where the error began. A missing record gives 16, the code for
// invalid arguments.
int rscpeStartingErrorCode(const duvi_error_info* info) { return info ? info->entries[0].code : 16; }

int rscpeFinalErrorCode(const duvi_error_info* info) {
    return info ? info->entries[duvi_newest_slot(info)].code : 16;
}

namespace {

int copyTrimmed(VUN_UTF16* buf, int size, const VUN_UTF16* field, int n) {
    // The result is a count of units; no terminator is written, so the caller must go by the
    // returned length. A size of 0 or less copies nothing.
    int len = duvi_strflen(field, n);
    if (len > size) len = size;
    if (len < 0) len = 0;
    for (int i = 0; i < len; ++i) buf[i] = field[i];
    return len;
}

}  // namespace

int rscpeFinalErrorText(const duvi_error_info* info, VUN_UTF16* buf, int size) {
    if (!info || !buf) return 0;
    return copyTrimmed(buf, size, info->entries[duvi_newest_slot(info)].text, 68);
}

int rscpeFinalErrorTextU8(const duvi_error_info* info, char* buf, int size) {
    if (!info || !buf) return 0;
    VUN_UTF16 tmp[68];
    // Limited to the 68 units of tmp even when the caller's buffer is larger.
    int n = copyTrimmed(tmp, size < 68 ? size : 68, info->entries[duvi_newest_slot(info)].text, 68);
    UcnToA7nSubst(buf, tmp, n, u'#');
    return n;
}

int rscpeFinalErrorParams(const duvi_error_info* info, VUN_UTF16* buf1, int* len1, int size1, VUN_UTF16* buf2,
                          int* len2, int size2) {
    if (!info) {
        if (len1) *len1 = 0;
        if (len2) *len2 = 0;
        return 0;
    }
    const duvi_error_entry& e = info->entries[duvi_newest_slot(info)];
    // The stored length bounds the copy, and a missing buffer counts as length 0, also in the
    // returned sum.
    int a = buf1 ? copyTrimmed(buf1, size1, e.par1, e.par1_len) : 0;
    int b = buf2 ? copyTrimmed(buf2, size2, e.par2, e.par2_len) : 0;
    if (len1) *len1 = a;
    if (len2) *len2 = b;
    return a + b;
}

int rscpeFinalErrorProc(const duvi_error_info* info, VUN_UTF16* buf, int size, int* location) {
    if (!info) {
        if (location) *location = 0;
        return 0;
    }
    const duvi_error_entry& e = info->entries[duvi_newest_slot(info)];
    // Set even when no buffer is passed for the module name.
    if (location) *location = e.location;
    return buf ? copyTrimmed(buf, size, e.module, 8) : 0;
}

int rscpeFinalSqlCode(const duvi_error_info* info) { return info ? info->sql_code : 0; }

int rscpeFinalSqlMsg(const duvi_error_info* info, VUN_UTF16* buf, int size) {
    return info && buf ? copyTrimmed(buf, size, info->sql_msg, 68) : 0;
}

// ---- line writers and switches

int rscpwes__write_err_stderr(const VUN_UTF16* text, int len) {
    std::string s = duvi_u16_to_utf8(text, len < 0 ? 0 : len);
    s += '\n';
    fwrite(s.data(), 1, s.size(), stderr);
    return 0;
}

int rscpwen__write_err_nowhere(const VUN_UTF16*, int) { return 0; }

// Ends the line with carriage return and line feed, unlike rscpwes__write_err_stderr.
int write_stderr(const VUN_UTF16* text, int len) {
    writeUtf8ErrorStack(stderr, text, len);
    fputs("\r\n", stderr);
    return 0;
}

// The writer is looked up at each call, so a pointer to this function follows later changes by
// rscpst_set_trace. A null writer gives 0.
int rscptf1__trace_function(const VUN_UTF16* text, int len) {
    duviLineWriter w = g_writer1.load(std::memory_order_relaxed);
    return w ? w(text, len) : 0;
}

int rscptf2__trace_function(const VUN_UTF16* text, int len) {
    duviLineWriter w = g_writer2.load(std::memory_order_relaxed);
    return w ? w(text, len) : 0;
}

int rscptf3__trace_function(const VUN_UTF16* text, int len) {
    duviLineWriter w = g_writer3.load(std::memory_order_relaxed);
    return w ? w(text, len) : 0;
}

duviLineWriter rscpst_set_trace(duviLineWriter writer, int which) {
    // A number other than 1 and 2 means the third writer. The old writer is returned, so the
    // caller can put it back.
    std::atomic<duviLineWriter>& slot = which == 1 ? g_writer1 : which == 2 ? g_writer2 : g_writer3;
    return slot.exchange(writer);
}

duviLineWriter rscpgt_get_trace(int which) {
    return (which == 1 ? g_writer1 : which == 2 ? g_writer2 : g_writer3).load();
}

duviStackTraceFn rscpsst_set_stack_trace(duviStackTraceFn fn) { return g_stack_trace.exchange(fn); }

FILE* rscpstf_set_trace_file(FILE* stream) {
    FILE* old = g_trace_file.exchange(stream);
    // An unset stream is reported as stderr, the default that rscpgtf_get_trace_file installs.
    return old ? old : stderr;
}

FILE* rscpgtf_get_trace_file() {
    FILE* f = g_trace_file.load();
    if (f) return f;
    FILE* expected = nullptr;
    // Installs stderr only if the stream is still unset; one that another thread stores meanwhile
    // is kept, and the load below returns it.
    g_trace_file.compare_exchange_strong(expected, stderr);
    return g_trace_file.load();
}

void rscpsrts_rstr_to_stderr(int on) { h_rstr_to_stderr.store(on); }
int rscpgrts_rstr_to_stderr() { return h_rstr_to_stderr.load(); }

int rscpsv__set_verbose(int level) { return setSwitchPair(h_duvi_some_stderr, h_duvi_verbose_stderr, level); }

// Level 1 sends each error to the first writer, level 2 also calls the stack-trace function if one
// is set. The result is the former level.
int rscpsv__set_err_trace(int level) {
    return setSwitchPair(h_duvi_each_err_stderr, h_duvi_each_err_trace, level);
}
