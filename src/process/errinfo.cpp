// The per-thread error information record: setting, reading, maintenance.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "process/dphex.h"
#include "process/errinfo_internal.h"
#include "process/thr.h"
#include "runtime/contloct.h"
#include "runtime/u16ostext.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

// Both the first and the last field of a record; EyecatchersOk compares it with its terminator.
const VUN_UTF16 err_eye[] = u"*ERR*";
const VUN_UTF16 err_version[] = u"1";
// The getters hand out this shared empty string for a field that is missing, so their callers need
// no null test.
const VUN_UTF16 dummy_err_info[] = u"";
// Indexed by field number, in the order in which ErrISetSys lays out the record. The entries for
// the two eyecatchers and for the record's format version are null and must not be printed.
const VUN_UTF16* const field_name[ERR_INFO_FIELDS] = {
    nullptr,          nullptr,         u"ERROR",   u"RC",       u"COMPONENT",    u"RELEASE",
    u"VERSION",       u"MODULE",       u"LINE",    u"DETAIL",   u"TIME",         u"SYSTEM CALL",
    u"ERRNO",         u"ERRNO TEXT",   u"COUNTER", u"LOCATION", u"DESCR MSG NO", u"DESCR VARGS",
    u"DETAIL MSG NO", u"DETAIL VARGS", nullptr,
};

namespace {

constexpr const VUN_UTF16* kErrFile = u"" __FILE__;
constexpr int kSetBuf = 2000;  // ErrSet's list and text buffers
constexpr int kSysBuf = 500;   // ErrSetSys's
constexpr const VUN_UTF16* kRelease = u"753";

// One key for the process, with one ERR_THREAD_AREA per thread behind it. It is -1 until the first
// call of Area creates it.
THR_KEY vun_err_glob_key = -1;

// Another thread may be creating the key at this moment, so the plain variable is read atomically.
THR_KEY KeyNow() { return std::atomic_ref<THR_KEY>(vun_err_glob_key).load(std::memory_order_acquire); }

// out must hold 16 units, enough for any int. With empty_for_zero a 0 is stored as an empty field,
// meaning not given.
void Decimal(VUN_UTF16* out, int value, bool empty_for_zero) {
    if (empty_for_zero && value == 0) {
        out[0] = 0;
        return;
    }
    snprintf_sU16(out, 16, u"%d", value);
}

// Cuts text to at most units, never between the halves of a surrogate pair.
int CutTo(VUN_UTF16* text, int len, int units) {
    if (len <= units) return len;
    // A negative limit empties the text. ErrISetSys passes one when a field is shorter than the
    // excess to be removed.
    int n = units < 0 ? 0 : units;
    // A high surrogate in last place would have lost its other half, so it goes too. The result
    // can thus be one unit below the limit, and callers must use the returned length.
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    text[n] = 0;
    return n;
}

// Splits a formatted "a::::b" at its first separator; both parts stay inside buf.
void SplitAtSeparator(VUN_UTF16* buf, const VUN_UTF16** first, const VUN_UTF16** second) {
    // Writes a terminator into buf, and both results live only as long as buf. If the separator
    // was cut off during formatting, the second part is the empty string.
    VUN_UTF16* sep = strstrU16(buf, u"::::");
    *first = buf;
    if (sep == nullptr) {
        *second = dummy_err_info;
        return;
    }
    *sep = 0;
    *second = sep + 4;
}

// Formats text + "::::" + detail and their conversion lists with the same
// arguments; the buffers hold size units each.
int SetFormatted(const VUN_UTF16* component, int version, const VUN_UTF16* module, int line,
                 unsigned char log, const VUN_UTF16* text_format, int rc, const VUN_UTF16* detail_format,
                 const VUN_UTF16* syscall, int err, bool always_vargs, int size, va_list ap) {
    using namespace vun::err;
    ERR_THREAD_AREA* area = Area();
    if (area == nullptr) return ERRINFO_RC_NO_MEMORY;
    if (text_format == nullptr) text_format = dummy_err_info;
    if (detail_format == nullptr) detail_format = dummy_err_info;
    int n = area->msg_no_len;
    VUN_UTF16 descr_no[16], detail_no[16];
    const VUN_UTF16* text;
    const VUN_UTF16* detail;
    // A number in parentheses at the start of a format is taken off here and stored as a field of
    // its own, so it does not appear in the formatted text.
    SplitMsgNo(text_format, n, descr_no, &text);
    SplitMsgNo(detail_format, n, detail_no, &detail);

    auto list = std::make_unique<VUN_UTF16[]>(size + 1);
    auto list_out = std::make_unique<VUN_UTF16[]>(size);
    auto full = std::make_unique<VUN_UTF16[]>(size + 1);
    auto full_out = std::make_unique<VUN_UTF16[]>(size);

    // Text and detail share one argument list, the detail's values following the text's, so they
    // are formatted together and split afterwards. Text "open %s" and detail "rc=%d" with "f" and
    // 5 give the list "%s::::%d", which becomes "f::::5", and the full form "open f::::rc=5".
    FmtFilter(list.get(), size + 1, text);
    int used = Append(list.get(), size + 1, u"::::");
    FmtFilter(list.get() + used, size + 1 - used, detail);
    va_list ap1;
    // Formatting uses up a va_list, and the arguments are needed twice, so each pass works on its
    // own copy.
    va_copy(ap1, ap);
    list_out[0] = 0;
    vsnprintf_sU16(list_out.get(), size, list.get(), ap1);
    va_end(ap1);

    full[0] = 0;
    Append(full.get(), size + 1, text);
    Append(full.get(), size + 1, u"::::");
    Append(full.get(), size + 1, detail);
    va_list ap2;
    va_copy(ap2, ap);
    // Leaves a terminated, empty result should the formatting write nothing.
    full_out[0] = 0;
    vsnprintf_sU16(full_out.get(), size, full.get(), ap2);
    va_end(ap2);

    const VUN_UTF16 *descr_vargs, *detail_vargs, *error, *detail_text;
    SplitAtSeparator(list_out.get(), &descr_vargs, &detail_vargs);
    SplitAtSeparator(full_out.get(), &error, &detail_text);
    // For ErrSet the values are kept only together with a message number; ErrSetSys asks for them
    // in any case.
    if (!always_vargs && descr_no[0] == 0) descr_vargs = dummy_err_info;
    if (!always_vargs && detail_no[0] == 0) detail_vargs = dummy_err_info;
    // The pointers passed lead into the local buffers, which is sufficient because ErrISetSys
    // copies everything into the record before it returns.
    return ErrISetSys(component, version, module, line, log, error, rc, detail_text, syscall, err, descr_no,
                      descr_vargs, detail_no, detail_vargs);
}

// Does not touch the thread key. ErrFree has to clear the key's value first if it names this area.
void FreeArea(ERR_THREAD_AREA* area) {
    area->counter = 0;
    area->length = 0;
    free(area->record);
    free(area->work);
    free(area->location);
    free(area);
}

// Runs before the fields are cut, so the trace shows in full what the record is about to lose.
void TooLargeLines(const VUN_UTF16* const* f) {
    if (ct_level.load() < 1) return;
    // Holds just the numbers 2 to 19, since the other entries of field_name are null.
    static const int order[] = {15, 2, 10, 5, 4, 6, 3, 7, 8, 9, 11, 12, 13, 16, 17, 18, 19, 14};
    DpLock();
    CTrcSaveLocation(u"" __FILE__, __LINE__);
    DpTrcErr(tf, u"ErrISetSys: error info too large");
    EntLev = 1;
    DpTrc(tf, u"%s\n", f[ERR_FLD_TIME]);
    for (int i : order) DpTrc(tf, u"%-12.12s%s\n", field_name[i], f[i]);
    EntLev = 2;
    DpUnlock();
}

void LogLine(const VUN_UTF16* const* f, const VUN_UTF16* module, int line, int err) {
    DpLock();
    if (ct_level.load() >= 1) {
        EntLev = 1;
        DpTrc(tf, u"***LOG Q0I=> %s: %s ", f[ERR_FLD_DETAIL], f[ERR_FLD_SYSCALL]);
        // The line's later pieces bring no time stamp into it.
        if (err != 0) DpTrcNoTiNoThr(tf, u"(%d: %s) ", err, f[ERR_FLD_ERRNO_TEXT]);
        DpTrcNoTiNoThr(tf, u"[%s %d]\n", module, line);
        EntLev = 2;
    }
    // Done even when the trace level is 0, because DpSLogFun puts the saved location into its
    // record. The lock is held over both calls, so no other thread holding it can save a location
    // in between.
    CTrcSaveLocation(module, line);
    if (ct_log_level.load() != 0) {
        // The call takes 14 columns and the number at most 11, which stays within the 38 units up
        // to which DpSLogFun also stores the two names.
        DpSLogFun(u"Q0I", f[ERR_FLD_DETAIL], f[ERR_FLD_SYSCALL], u"%14.14s%3d", f[ERR_FLD_SYSCALL], err);
    }
    DpUnlock();
}

// Reads the record for the getters: out[i] for the fields in ErrGetAll's order.
int ValidatingRead(const VUN_UTF16** out[18]) {
    // Maps each position in ErrGetAll's parameter order to its field number: position 0, the
    // component, is field 4, and position 9, the location, is field 15. ErrGetFldL holds the
    // reverse table.
    static const int fields[18] = {4, 6, 7, 8, 2, 3, 9, 11, 12, 15, 10, 5, 13, 14, 16, 17, 18, 19};
    using namespace vun::err;
    ERR_THREAD_AREA* area = Area();
    if (area == nullptr) return ERRINFO_RC_NO_MEMORY;
    // The results are set before any check, so a caller that ignores the return code still reads
    // empty strings, not wild pointers. A null entry means that the field is not wanted.
    for (int i = 0; i < 18; ++i) {
        if (out[i] != nullptr) *out[i] = dummy_err_info;
    }
    int length = area->length;
    if (length == 0 || area->record == nullptr) {
        InfoLine(2, u"ErrIGet: no VUN error info available\n");
        return ERRINFO_RC_NO_INFO;
    }
    if (length > ERR_INFO_MAX) {
        ErrorLine(kErrFile, __LINE__, u"ErrIGet: bad length (%d)\n", length);
        return ERRINFO_RC_BAD_LENGTH;
    }
    int nuls = 0;
    RecordCheck check = CheckRecord(area->record, length, &nuls);
    if (check == RecordCheck::kEyecatcher) {
        ErrorLine(kErrFile, __LINE__, u"ErrIGet: eyecatcher destroyed");
        ErrPrBadInfo(area->record, length, u"bad err info");
        return ERRINFO_RC_BAD_EYECATCHER;
    }
    if (check == RecordCheck::kIncomplete) {
        ErrorLine(kErrFile, __LINE__, u"ErrIGet: error info incomplete (%d fields only)", nuls);
        return ERRINFO_RC_INCOMPLETE;
    }
    // CheckRecord has counted a terminator for every field, so FieldOf finds each of these. The
    // pointers lead into the thread's record and their content changes with the next ErrISetSys or
    // ErrClear.
    for (int i = 0; i < 18; ++i) {
        if (out[i] != nullptr) *out[i] = FieldOf(area->record, length, fields[i]);
    }
    return ERRINFO_RC_OK;
}

}  // namespace

namespace vun::err {

// Returns the calling thread's area and creates the key and the area on first use. The area starts
// zeroed, without buffers; null means that the key or the memory could not be had.
ERR_THREAD_AREA* Area() {
    if (KeyNow() == -1) {
        if (!ThrIsInitDone()) ThrIProcInit();
        int rc = ThrKeyGet(&vun_err_glob_key, ErrFree);
        // THR_RC_EXISTS is no failure: another thread created the key first, and it can be used
        // just the same.
        if (rc != THR_RC_OK && rc != THR_RC_EXISTS) return nullptr;
    }
    auto* area = static_cast<ERR_THREAD_AREA*>(ThrKeyVarGet(&vun_err_glob_key));
    if (area != nullptr) return area;
    area = static_cast<ERR_THREAD_AREA*>(calloc(1, sizeof(ERR_THREAD_AREA)));
    if (area == nullptr) return nullptr;
    area->msg_no_len = kMsgNoLen;
    if (ThrKeyVarSet(&vun_err_glob_key, area) != THR_RC_OK) {
        // Nothing refers to the area if it could not be stored under the key, so it would be lost.
        free(area);
        return nullptr;
    }
    return area;
}

// Creates both buffers or reports failure. If the work buffer cannot be had, the record goes as
// well and the length becomes 0, so that no getter takes the area for a filled one.
bool Buffers(ERR_THREAD_AREA* area) {
    if (area->record != nullptr && area->work != nullptr) return true;
    if (area->record == nullptr) {
        area->record = static_cast<VUN_UTF16*>(calloc(ERR_INFO_MAX, sizeof(VUN_UTF16)));
        if (area->record == nullptr) return false;
    }
    area->work = static_cast<VUN_UTF16*>(calloc(ERR_WORK_SIZE, sizeof(VUN_UTF16)));
    if (area->work == nullptr) {
        free(area->record);
        area->record = nullptr;
        area->length = 0;
        return false;
    }
    return true;
}

void ErrorLineAt(const VUN_UTF16* path, int line, const VUN_UTF16* format, va_list ap) {
    if (ct_level.load() < 1) return;
    // Location and line belong together, so the lock covers both; otherwise another thread could
    // save its own location in between.
    DpLock();
    CTrcSaveLocation(path, line);
    DpTrcErrVar(tf, format, ap);
    DpUnlock();
}

void ErrorLine(const VUN_UTF16* path, int line, const VUN_UTF16* format, ...) {
    va_list ap;
    va_start(ap, format);
    ErrorLineAt(path, line, format, ap);
    va_end(ap);
}

void InfoLine(int level, const VUN_UTF16* format, ...) {
    if (ct_level.load() < level) return;
    va_list ap;
    va_start(ap, format);
    DpLock();
    DpTrcVar(tf, format, ap);
    DpUnlock();
    va_end(ap);
}

// Walks over n terminators from the start. Null means that the record has too few fields or that
// the field is not terminated within length: in "a", NUL, "b", NUL with length 4, field 1 is "b"
// and field 2 is null.
const VUN_UTF16* FieldOf(const VUN_UTF16* record, int length, int n) {
    int pos = 0;
    for (int i = 0; i < n; ++i) {
        while (pos < length && record[pos] != 0) ++pos;
        if (pos >= length) return nullptr;
        ++pos;
    }
    // The field itself must end inside the record too.
    int end = pos;
    while (end < length && record[end] != 0) ++end;
    return end < length ? record + pos : nullptr;
}

// Equals the number of complete fields, as each one, even an empty one, ends with exactly one NUL.
int CountNuls(const VUN_UTF16* record, int length) {
    int n = 0;
    for (int i = 0; i < length; ++i) n += record[i] == 0;
    return n;
}

bool EyecatchersOk(const VUN_UTF16* record, int length) {
    // Two eyecatchers of six units each are the least a record can have; this also keeps the
    // offsets below from going negative.
    if (length < 12) return false;
    if (memcmp(record, err_eye, 6 * sizeof(VUN_UTF16)) != 0) return false;
    if (memcmp(record + length - 6, err_eye, 6 * sizeof(VUN_UTF16)) != 0) return false;
    // The last string is exactly "*ERR*": a NUL (or the record start) precedes it.
    return record[length - 7] == 0;
}

RecordCheck CheckRecord(const VUN_UTF16* record, int length, int* nuls) {
    *nuls = 0;
    // The eyecatchers come first: without them the content is no record, and the count stays 0.
    // More terminators than fields are accepted.
    if (record == nullptr || !EyecatchersOk(record, length)) return RecordCheck::kEyecatcher;
    *nuls = CountNuls(record, length);
    return *nuls >= ERR_INFO_FIELDS ? RecordCheck::kOk : RecordCheck::kIncomplete;
}

// With n = 3, "(123)text" gives msg_no "123" and rest "text"; a format of any other shape stays
// whole, with an empty msg_no. msg_no must hold n + 1 units, and rest points into format.
void SplitMsgNo(const VUN_UTF16* format, int n, VUN_UTF16* msg_no, const VUN_UTF16** rest) {
    *rest = format;
    msg_no[0] = 0;
    // The bounded length makes sure that the closing parenthesis is looked for only inside the
    // string.
    if (strnlenU16(format, n + 2) < static_cast<size_t>(n + 2)) return;
    if (format[0] != u'(' || format[n + 1] != u')') return;
    memcpy(msg_no, format + 1, n * sizeof(VUN_UTF16));
    msg_no[n] = 0;
    *rest = format + n + 2;
}

// Keeps only the conversions and joins them with ";;;;": "file %s at %d%%" becomes "%s;;;;%d".
// Formatting the result with the original arguments then yields the bare values, in step with the
// full text.
void FmtFilter(VUN_UTF16* output, int size, const VUN_UTF16* format) {
    static const VUN_UTF16 kEnds[] = u"dioxXeEfgnsu";
    int o = 0;
    auto room = [&](int units) { return o + units < size; };
    bool first = true;
    if (size < 1) return;
    for (const VUN_UTF16* p = format; *p != 0; ++p) {
        if (*p != u'%') continue;
        // "%%" takes no argument, so it must not appear in the list.
        if (p[1] == u'%') {
            ++p;
            continue;
        }
        if (!first) {
            if (!room(4)) break;
            for (int i = 0; i < 4; ++i) output[o++] = u';';
        }
        first = false;
        const VUN_UTF16* q = p;
        bool ended = false;
        while (*q != 0) {
            if (!room(1)) {
                output[o] = 0;
                return;
            }
            output[o++] = *q;
            // Flags, width, precision and length letters are copied until one of the ending
            // letters comes, so "%-5ld" is taken over whole.
            if (q != p && strchrU16(kEnds, *q) != nullptr && *q != 0) {
                ended = true;
                break;
            }
            ++q;
        }
        if (!ended) break;
        p = q;
    }
    output[o] = 0;
}

// dst must already be terminated. The text is cut at size - 1 units, and the new length is
// returned so that a caller can go on writing there. If no terminator is found within size, dst
// stays unchanged.
int Append(VUN_UTF16* dst, int size, const VUN_UTF16* src) {
    int n = static_cast<int>(strnlenU16(dst, size));
    if (n >= size) return n;
    while (*src != 0 && n < size - 1) dst[n++] = *src++;
    dst[n] = 0;
    return n;
}

}  // namespace vun::err

using namespace vun::err;

int ErrSet(const VUN_UTF16* component, int version, const VUN_UTF16* module, int line,
           const VUN_UTF16* text_format, int rc, const VUN_UTF16* detail_format, ...) {
    VUN_UTF16 text[ERR_INFO_MAX], detail[ERR_INFO_MAX];
    text[0] = detail[0] = 0;
    // Formats longer than ERR_INFO_MAX - 1 units are cut here, before they are formatted.
    if (text_format != nullptr) Append(text, ERR_INFO_MAX, text_format);
    if (detail_format != nullptr) Append(detail, ERR_INFO_MAX, detail_format);
    va_list ap;
    va_start(ap, detail_format);
    int result =
        SetFormatted(component, version, module, line, 0, text, rc, detail, nullptr, 0, false, kSetBuf, ap);
    va_end(ap);
    return result;
}

int ErrSetSys(const VUN_UTF16* component, int version, const VUN_UTF16* module, int line, unsigned char log,
              const VUN_UTF16* text_format, int rc, const VUN_UTF16* detail_format, const VUN_UTF16* syscall,
              int err, ...) {
    va_list ap;
    // The variable arguments serve text_format first and then detail_format, so their order must
    // follow the conversions of both.
    va_start(ap, err);
    int result = SetFormatted(component, version, module, line, log, text_format, rc, detail_format, syscall,
                              err, true, kSysBuf, ap);
    va_end(ap);
    return result;
}

int ErrISetSys(const VUN_UTF16* component, int version, const VUN_UTF16* module, int line, unsigned char log,
               const VUN_UTF16* text, int rc, const VUN_UTF16* detail, const VUN_UTF16* syscall, int err,
               const VUN_UTF16* descr_msg_no, const VUN_UTF16* descr_vargs, const VUN_UTF16* detail_msg_no,
               const VUN_UTF16* detail_vargs) {
    ERR_THREAD_AREA* area = Area();
    if (area == nullptr || !Buffers(area)) return ERRINFO_RC_NO_MEMORY;
    // Counts attempts, also those that end as too large. ErrClear does not reset it, so the number
    // goes on rising for the life of the area.
    ++area->counter;
    auto orEmpty = [](const VUN_UTF16* s) { return s != nullptr ? s : dummy_err_info; };

    VUN_UTF16 counter[16], rc_text[16], version_text[16], line_text[16], errno_text[16], errno_msg[128];
    Decimal(counter, area->counter, false);
    Decimal(rc_text, rc, true);
    Decimal(version_text, version, true);
    Decimal(line_text, line, true);
    Decimal(errno_text, err, true);
    errno_msg[0] = 0;
    if (err != 0) ErrPrErrno2(err, errno_msg, 128);

    VUN_UTF16 time_text[THR_TIME_TEXT_UNITS];
    time_t now = time(nullptr);
    struct tm tm_now;
    // A failure is written into the field as text, so TIME is never empty. The newline that ends
    // an asctime text is removed.
    if (localtime_cont_r(&now, &tm_now) == nullptr) {
        strcpy_sU16(time_text, THR_TIME_TEXT_UNITS, u"error in ThrLocaltime");
    } else if (ThrAsctime(&tm_now, time_text) == nullptr) {
        strcpy_sU16(time_text, THR_TIME_TEXT_UNITS, u"error in ThrAsctime");
    } else if (VUN_UTF16* newline = strchrU16(time_text, u'\n'); newline != nullptr) {
        *newline = 0;
    }

    // ERROR and DETAIL are copied so that an over-long record can be cut.
    size_t error_len = strlenU16(orEmpty(text)), detail_len = strlenU16(orEmpty(detail));
    auto error_copy = std::make_unique<VUN_UTF16[]>(error_len + 1);
    auto detail_copy = std::make_unique<VUN_UTF16[]>(detail_len + 1);
    memcpy(error_copy.get(), orEmpty(text), (error_len + 1) * sizeof(VUN_UTF16));
    memcpy(detail_copy.get(), orEmpty(detail), (detail_len + 1) * sizeof(VUN_UTF16));
    // The value lists are copied because they may be cut as well. All four copies also make it
    // possible to pass strings that lie in the thread's own record, which is overwritten below.
    size_t dv_len = strlenU16(orEmpty(detail_vargs)), ev_len = strlenU16(orEmpty(descr_vargs));
    auto dvargs = std::make_unique<VUN_UTF16[]>(dv_len + 1);
    auto evargs = std::make_unique<VUN_UTF16[]>(ev_len + 1);
    memcpy(dvargs.get(), orEmpty(detail_vargs), (dv_len + 1) * sizeof(VUN_UTF16));
    memcpy(evargs.get(), orEmpty(descr_vargs), (ev_len + 1) * sizeof(VUN_UTF16));

    // The position in this array is the field number that FieldOf, field_name and the getters'
    // tables use, so a change of order must be made in all of them.
    const VUN_UTF16* f[ERR_INFO_FIELDS] = {
        err_eye,
        err_version,
        error_copy.get(),
        rc_text,
        orEmpty(component),
        kRelease,
        version_text,
        orEmpty(module),
        line_text,
        detail_copy.get(),
        time_text,
        orEmpty(syscall),
        errno_text,
        errno_msg,
        counter,
        orEmpty(area->location),
        orEmpty(descr_msg_no),
        evargs.get(),
        orEmpty(detail_msg_no),
        dvargs.get(),
        err_eye,
    };
    long length = 0;
    for (const VUN_UTF16* s : f) length += static_cast<long>(strlenU16(s)) + 1;
    if (length > ERR_INFO_MAX) {
        TooLargeLines(f);
        // Cut DETAIL, then the value lists, then ERROR, so the rest of the report survives.
        VUN_UTF16* cuttable[] = {detail_copy.get(), dvargs.get(), evargs.get(), error_copy.get()};
        for (VUN_UTF16* s : cuttable) {
            if (length <= ERR_INFO_MAX) break;
            int len = static_cast<int>(strlenU16(s));
            // Each text gives up only what is still in excess. With 50 units too many and a DETAIL
            // of 30, keep is -20 and DETAIL becomes empty; the next list then loses the remaining
            // 20.
            int keep = len - static_cast<int>(length - ERR_INFO_MAX);
            int now_len = CutTo(s, len, keep);
            length -= len - now_len;
        }
        if (length > ERR_INFO_MAX) {
            // The fields that are never cut are too long by themselves. A length of 0 marks the
            // area as holding no information, so the getters do not return the previous error as
            // if it were this one.
            area->length = 0;
            return ERRINFO_RC_TOO_LARGE;
        }
    }

    if (log != 0 && ct_log_level.load() > 0) LogLine(f, orEmpty(module), line, err);

    // Lays the fields end to end, each with its terminator. The check above guarantees that they
    // fit into ERR_INFO_MAX units, and pos ends at the record's full length.
    int pos = 0;
    for (const VUN_UTF16* s : f) {
        size_t n = strlenU16(s) + 1;
        memcpy(area->record + pos, s, n * sizeof(VUN_UTF16));
        pos += static_cast<int>(n);
    }
    area->length = pos;
    return ERRINFO_RC_OK;
}

int ErrSetMyLocation(const VUN_UTF16* format, ...) {
    ERR_THREAD_AREA* area = Area();
    if (area == nullptr) return ERRINFO_RC_NO_MEMORY;
    VUN_UTF16 text[ERR_INFO_MAX];
    text[0] = 0;
    if (format != nullptr) {
        va_list ap;
        va_start(ap, format);
        vsnprintf_sU16(text, ERR_INFO_MAX, format, ap);
        va_end(ap);
    }
    // Freed only after formatting, so the old location may itself be an argument. The new one
    // appears in records set from now on; an existing record keeps its own.
    free(area->location);
    area->location = strdupU16(text);
    return area->location != nullptr ? ERRINFO_RC_OK : ERRINFO_RC_NO_MEMORY;
}

const VUN_UTF16* ErrGetMyLocation() {
    ERR_THREAD_AREA* area = Area();
    return area != nullptr && area->location != nullptr ? area->location : dummy_err_info;
}

const VUN_UTF16* ErrGetFld(int n) {
    ERR_THREAD_AREA* area = Area();
    if (area == nullptr || area->record == nullptr || area->length == 0) {
        InfoLine(2, u"ErrGetFld: no error info available\n");
        return dummy_err_info;
    }
    if (n < 0 || n >= ERR_INFO_FIELDS) return dummy_err_info;
    // Unlike ErrGetAll, this getter limits a length that is too large instead of refusing it, and
    // it does not look at the eyecatchers.
    int length = area->length > ERR_INFO_MAX ? ERR_INFO_MAX : area->length;
    int nuls = CountNuls(area->record, length);
    if (nuls < ERR_INFO_FIELDS) {
        ErrorLine(kErrFile, __LINE__, u"ErrIGet: error info incomplete (%d fields only)", nuls);
        return dummy_err_info;
    }
    const VUN_UTF16* field = FieldOf(area->record, length, n);
    return field != nullptr ? field : dummy_err_info;
}

int ErrGetAll(const VUN_UTF16** component, const VUN_UTF16** version, const VUN_UTF16** module,
              const VUN_UTF16** line, const VUN_UTF16** error, const VUN_UTF16** rc, const VUN_UTF16** detail,
              const VUN_UTF16** syscall, const VUN_UTF16** err_no, const VUN_UTF16** location,
              const VUN_UTF16** time, const VUN_UTF16** release, const VUN_UTF16** errno_text,
              const VUN_UTF16** counter, const VUN_UTF16** descr_msg_no, const VUN_UTF16** descr_vargs,
              const VUN_UTF16** detail_msg_no, const VUN_UTF16** detail_vargs) {
    const VUN_UTF16** out[18] = {component,  version, module,       line,        error,         rc,
                                 detail,     syscall, err_no,       location,    time,          release,
                                 errno_text, counter, descr_msg_no, descr_vargs, detail_msg_no, detail_vargs};
    return ValidatingRead(out);
}

int ErrGet(const VUN_UTF16** component, const VUN_UTF16** version, const VUN_UTF16** module,
           const VUN_UTF16** line, const VUN_UTF16** error, const VUN_UTF16** rc, const VUN_UTF16** detail,
           const VUN_UTF16** syscall, const VUN_UTF16** err_no, const VUN_UTF16** location,
           const VUN_UTF16** time, const VUN_UTF16** release, const VUN_UTF16** errno_text,
           const VUN_UTF16** counter) {
    return ErrGetAll(component, version, module, line, error, rc, detail, syscall, err_no, location, time,
                     release, errno_text, counter, nullptr, nullptr, nullptr, nullptr);
}

int ErrGetL(int, const VUN_UTF16** component, const VUN_UTF16** version, const VUN_UTF16** module,
            const VUN_UTF16** line, const VUN_UTF16** error, const VUN_UTF16** rc, const VUN_UTF16** detail,
            const VUN_UTF16** syscall, const VUN_UTF16** err_no, const VUN_UTF16** location,
            const VUN_UTF16** time, const VUN_UTF16** release, const VUN_UTF16** errno_text,
            const VUN_UTF16** counter) {
    return ErrGet(component, version, module, line, error, rc, detail, syscall, err_no, location, time,
                  release, errno_text, counter);
}

const VUN_UTF16* ErrGetFldL(int n, int) {
    if (n < 2 || n > 15) return dummy_err_info;
    // Turns a field number into its position in ErrGetAll's order: 4, the component, becomes 0.
    // Only fields 2 to 15 can be asked for here; ErrGetFld reaches the others.
    static const int slot_of[16] = {-1, -1, 4, 5, 0, 11, 1, 2, 3, 6, 10, 7, 8, 12, 13, 9};
    const VUN_UTF16* values[18];
    const VUN_UTF16** out[18] = {};
    // All other entries stay null, so ValidatingRead checks the whole record but fetches this one
    // field.
    out[slot_of[n]] = &values[slot_of[n]];
    if (ValidatingRead(out) != ERRINFO_RC_OK) return dummy_err_info;
    return values[slot_of[n]];
}

// Hands out the thread's own buffer, not a copy, and creates it if necessary. The pointer is set
// even with ERRINFO_RC_NO_INFO, so a caller can fill the buffer and then announce the content with
// ErrSetLength.
int ErrGetAttr(VUN_UTF16** record, int* length) {
    ERR_THREAD_AREA* area = Area();
    if (area == nullptr || !Buffers(area)) return ERRINFO_RC_NO_MEMORY;
    if (record != nullptr) *record = area->record;
    if (length != nullptr) *length = area->length;
    return area->length > 0 ? ERRINFO_RC_OK : ERRINFO_RC_NO_INFO;
}

bool ErrIsAInfo() {
    ERR_THREAD_AREA* area = Area();
    return area != nullptr && area->length > 0;
}

// Only the record is emptied; buffers, counter and the location from ErrSetMyLocation stay for the
// next error.
int ErrClear() {
    ERR_THREAD_AREA* area = Area();
    if (area == nullptr) return ERRINFO_RC_NO_MEMORY;
    if (area->record != nullptr && area->length > 0)
        memset(area->record, 0, ERR_INFO_MAX * sizeof(VUN_UTF16));
    area->length = 0;
    return ERRINFO_RC_OK;
}

int ErrSetLength(unsigned length) {
    ERR_THREAD_AREA* area = Area();
    if (area == nullptr) return ERRINFO_RC_NO_MEMORY;
    // A negative int passed by a caller arrives as a huge unsigned value and is refused here as
    // well. The content is not checked at this point; ErrGetAll does that when it reads.
    if (length > static_cast<unsigned>(ERR_INFO_MAX)) {
        ErrorLine(kErrFile, __LINE__, u"ErrSetLength: bad parameter len (%u)", length);
        return ERRINFO_RC_BAD_LENGTH;
    }
    area->length = static_cast<int>(length);
    return ERRINFO_RC_OK;
}

// Serves as the key's destructor, with the area as argument, and can be called with null for the
// calling thread's area.
void ErrFree(void* area) {
    if (KeyNow() == -1) return;
    auto* own = static_cast<ERR_THREAD_AREA*>(ThrKeyVarGet(&vun_err_glob_key));
    auto* a = area != nullptr ? static_cast<ERR_THREAD_AREA*>(area) : own;
    if (a == nullptr) return;
    // Cleared before the memory goes, so that a later Area call creates a new area instead of
    // returning the freed one.
    if (a == own) ThrKeyVarSet(&vun_err_glob_key, nullptr);
    FreeArea(a);
}

void ErrProExit() {
    if (KeyNow() == -1) return;
    // The key's destructor runs no more once it is deleted: the calling thread's area goes now.
    ErrFree(nullptr);
    ThrKeyDel(&vun_err_glob_key);
}

VUN_UTF16* ErrPrErrno2(int err, VUN_UTF16* buffer, int size) {
    if (buffer == nullptr || size < 1) return nullptr;
    buffer[0] = 0;
    // 0 stands for no error and gives an empty text, as do numbers from 10000 on.
    if (err == 0 || err >= 10000) return buffer;
    VUN_UTF16 text[512];
    ThrStrError(err, text, 512);
    // A text that does not fit together with its terminator is not cut but replaced by a message
    // with the number.
    if (strlenU16(text) < static_cast<size_t>(size)) {
        strcpy_sU16(buffer, size, text);
    } else {
        snprintf_sU16(buffer, size, u"(%d) - illegal errno", err);
    }
    return buffer;
}

const VUN_UTF16* ErrPrErrno(int err) {
    if (err == 0 || err >= 10000) return dummy_err_info;
    // The runtime's buffer is per thread; glibc has a text for every number.
    const VUN_UTF16* text = strerrorU16(err);
    return text != nullptr ? text : dummy_err_info;
}

// Doubles each percent sign so that the result prints as source when used as a format. A pair is
// never split: "50%" needs size 5 for "50%%", and with size 4 the result is "50". source and
// destination may be the same buffer.
VUN_UTF16* ErrSafeAsFmtString(const VUN_UTF16* source, VUN_UTF16* destination, int size) {
    if (size <= 0 || source == nullptr || destination == nullptr) return nullptr;
    int consumed = 0, out = 0;
    while (source[consumed] != 0) {
        int need = source[consumed] == u'%' ? 2 : 1;
        if (out + need > size - 1) break;
        out += need;
        ++consumed;
    }
    // Backwards, so that the copy may overwrite its own source.
    int o = out;
    destination[o] = 0;
    for (int i = consumed - 1; i >= 0; --i) {
        VUN_UTF16 c = source[i];
        destination[--o] = c;
        if (c == u'%') destination[--o] = c;
    }
    return destination;
}

int ErrVersion() { return 2; }

void ErrVunDllRelease(VUN_UTF16* buffer, int size) {
    if (buffer == nullptr || size < 1) return;
    int n = 0;
    for (; n < size - 1 && kRelease[n] != 0; ++n) buffer[n] = kRelease[n];
    buffer[n] = 0;
}

int ErrPrBadInfo(const VUN_UTF16* record, int length, const VUN_UTF16* title) {
    // The dump writes whatever the level; the global level is never touched, so
    // concurrent dumps cannot leave it changed.
    if (ct_level.load() == 0) return 0;
    DpLock();
    DpTrc(tf, u"\n");
    DpUnlock();
    // length counts UTF-16 units of two bytes each, while the dump takes bytes. The lock is not
    // held here; the two empty lines around the dump take it separately.
    if (record != nullptr && length > 0 && CTrcCompLev(tf) > 1) PrBinAll(tf, title, record, length * 2, 0);
    DpLock();
    DpTrc(tf, u"\n");
    DpUnlock();
    return 0;
}
