// Trace writer: the trace lock, handle resolution, the line layout, stamps,
// truncation, the pattern check and the size check.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "process/dptrc_internal.h"
#include "process/thr.h"
#include "runtime/contloct.h"
#include "runtime/runtime.h"
#include "runtime/u16file.h"
#include "runtime/u16printf.h"

// Turns printf-style calls into trace lines with component letter, thread number and time stamp.
// The writers generated by the macros pass an encoding and flag bits to one of three engines,
// which resolve the handle, apply level filters, build the record in scratch and hand it to Emit
// for a stream or an installed output function. Buffers, stamp state, EntLev and the saved
// location are shared and not locked by the engines, so callers hold DpLock while setting EntLev
// and writing. Records kept per thread can redirect or filter that thread's lines.
std::atomic<int> ct_level{0};
// Level of the line being written, set before the writer is called. DpTrcAtLevelVar puts it back
// to 2 and not to the former value, so plain calls count as level 2.
int EntLev = 2;
std::atomic<FILE*> tf{nullptr};
std::atomic<FILE*> ctrc_fp{nullptr};
std::atomic<int> ct_time_res{1};
std::atomic<int> ct_log_level{3};

namespace vun::trc {

// Entry 0 is not a valid handle: next_free_comp starts at 1 and EntryOf rejects the start of the
// table. Valid handles point to entries 1 to next_free_comp - 1.
CTRCADM ctrcadm[kMaxComps];
int next_free_comp = 1;
// When set, a component line must also pass the level in the calling thread's record.
bool thr_spec_trace = false;
std::atomic<CTRC_OUTPUT_FUNC> output_func{nullptr};
void* output_info = nullptr;
FILE* output_stream = nullptr;
CTRC_CONTEXT_HOOK contextinfo_hook_func = nullptr;
void* contextinfo_hook_ctx = nullptr;
VUN_UTF16 dpTrcTag[32];
unsigned dpTrcTagLen = 0;
std::atomic<bool> dpTrcPrintThreadId{true};
std::atomic<int> max_lines_between_timestamps{40};
// In bytes; zero or less means no limit.
int64_t ctrc_max_file_size = -1;
CTRC_SIZE_HOOK ctrc_file_size_hook = nullptr;
std::atomic<int> dpTrcFileNotSwitchable{0};
std::atomic<int> dpTrcHidingActive{1};
const VUN_UTF16 dptrc_warn_tag[] = u"*** WARNING => ";
const VUN_UTF16 dptrc_error_tag[] = u"*** ERROR => ";

namespace {

// The trace lock exists from process start, so two threads tracing first never race.
VUN_UTF16 dptrace_tag[] = u"dptrace";
// Recursive because locks nest: DpTrcAtLevelVar holds it while Resolve calls CTrcIGetThrAdm, which
// locks again.
THR_REC_MUTEX ctrcadm_mtx = {0, THR_INVALID_ID, PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, dptrace_tag};
std::atomic<int> dptrc_recursion_count{0};

VUN_UTF16 savloc[32];
VUN_UTF16 scratch[kScratch];
char scratch_A7[kScratch];
// Used for the trace's own messages, so that reporting a problem does not overwrite the record
// being built in scratch.
VUN_UTF16 scratch2[kScratch];
char emit_bytes[kScratch];

// Counts ITrcTime calls since the last stamp, over all threads and components together.
int current_lines_between_timestamps = 0;
time_t last_worldtime = 0;
long last_tv_sec = 0;
long last_tv_usec = 0;
// False while a component's line is still open. The next record then either continues that line
// or, coming from another component, closes it first.
bool newline_written = true;
VUN_UTF16 last_compid = 0;
bool dp_in_file_size_hook = false;
bool in_context_hook = false;

// -1 until CTrcIGetThrAdm creates the key on first use.
THR_KEY ctrc_key = -1;
CTRC_THR_ADM* thr_records = nullptr;  // all live thread records

int SystemClock(timeval* now) { return gettimeofday(now, nullptr); }
std::atomic<ClockFunc> trc_clock{SystemClock};

// Bytes written through the trace per stream: the size check needs the file
// position on every line, and an ftell per line costs as much as the write.
struct Position {
    FILE* stream;
    long bytes;  // -1: not seekable
};
Position positions[8];
unsigned next_position = 0;

Position* PositionOf(FILE* stream) {
    for (Position& p : positions) {
        if (p.stream == stream) return &p;
    }
    return nullptr;
}

long CurrentPosition(FILE* stream) {
    Position* p = PositionOf(stream);
    if (p == nullptr) {
        // With all 8 places taken, the oldest is replaced in turn. That loses nothing but time:
        // the replaced stream is asked with ftell again when it is next needed.
        p = &positions[next_position++ % 8];
        p->stream = stream;
        p->bytes = ftell(stream);
    }
    return p->bytes;
}

int Put(VUN_UTF16* dst, int room, const VUN_UTF16* text) {
    int n = 0;
    while (text[n] != 0 && n < room) {
        dst[n] = text[n];
        ++n;
    }
    return n;
}

int Blanks(VUN_UTF16* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = u' ';
    return n;
}

// Two blanks per indentation level, capped so every prefix stays small.
int IndentUnits(int indent) { return indent * 2 < 31 ? indent * 2 : 31; }

// The cast keeps bytes from 0x80 up at 0x80 to 0xFF; a signed char would otherwise be widened to a
// value near 0xFFFF.
int Widen(VUN_UTF16* dst, const char* src, int n) {
    for (int i = 0; i < n; ++i) dst[i] = static_cast<unsigned char>(src[i]);
    return n;
}

// Day and month names come in the locale's character set.
int Strftime(VUN_UTF16* dst, int room, const char* format, const tm& t) {
    char buf[128];
    // strftime gives 0 when the text does not fit, and the buffer is then undefined, so nothing is
    // added.
    if (strftime(buf, sizeof buf, format, &t) == 0) return 0;
    long n = vun::proc::LocaleTextToU16(buf, dst, room + 1);
    return n > 0 ? static_cast<int>(n) : 0;
}

int Digits(VUN_UTF16* dst, long value, int width) {
    char buf[32];
    // Pads with zeros: 7 with width 3 becomes 007.
    int n = snprintf(buf, sizeof buf, "%0*ld", width, value);
    return Widen(dst, buf, n);
}

// "[%s] " or "[%s,%03ld] " with "%Y-%m-%d-%H:%M:%S".
int StampPrefix(VUN_UTF16* dst, const tm& t, int res, long ms) {
    int n = 0;
    dst[n++] = u'[';
    n += Strftime(dst + n, 40, "%Y-%m-%d-%H:%M:%S", t);
    if (res > 1) {
        dst[n++] = u',';
        n += Digits(dst + n, ms, 3);
    }
    dst[n++] = u']';
    dst[n++] = u' ';
    return n;
}

// Continuous local time: stamps never run backwards when the clock is set back.
tm LocalTime(time_t seconds) {
    tm t{};
    // Falls back to the plain conversion, so a stamp is still produced when the continuous one
    // fails.
    if (localtime_cont_r(&seconds, &t) == nullptr) localtime_r(&seconds, &t);
    return t;
}

bool EndsLine(const VUN_UTF16* text, int n) {
    // A carriage return after the newline counts as part of the line end; ITrcVar's line splitting
    // uses the same rule.
    return (n >= 1 && text[n - 1] == u'\n') || (n >= 2 && text[n - 2] == u'\n' && text[n - 1] == u'\r');
}

void FormatterFailed(FILE* stream, bool utf16, int line) {
    // Read first, because writing the message may change errno.
    int e = errno;
    CTrcIPrintfOutputFunc(stream,
                          utf16 ? u"*** ERROR => DpTrcVSprintfU err, errno=%d [%s %d]\n"
                                : u"*** ERROR => DpTrcVSprintf err, errno=%d [%s %d]\n",
                          e, u"" __FILE__, line);
    Flush(stream);
}

void IllegalEncoding(FILE* stream, int encoding, int line) {
    CTrcIPrintfOutputFunc(stream, u"*** ERROR => Illegal encoding(%d) for Trace [%s %d]\n", encoding,
                          u"" __FILE__, line);
    Flush(stream);
}

// Formats behind a prefix in scratch: 0, -2 cut, -1 failed (reported).
int FormatInto(const Resolved& r, int encoding, int used, const void* format, va_list ap, int* length) {
    // One unit is held back for the terminator the engines store behind the text. The prefix
    // length is taken off first, so a long prefix shortens the text and not the buffer's end.
    int room = kScratch - 1 - used;
    int rc;
    if (encoding == 2) {
        rc = DpTrcVSprintfU(scratch + used, room, static_cast<const VUN_UTF16*>(format), ap, length);
        if (rc == -1) FormatterFailed(r.stream, true, __LINE__);
    } else {
        rc = DpTrcVSprintf(scratch_A7, room, static_cast<const char*>(format), ap, length);
        if (rc == -1) {
            FormatterFailed(r.stream, false, __LINE__);
        } else {
            // Also done when the text was cut, so the part that did fit is still written.
            Widen(scratch + used, scratch_A7, *length);
        }
    }
    return rc;
}

void SizeCheck(TRACE_HANDLE h, FILE* stream, bool normal_line) {
    // Skipped when an output function takes the text, since no file grows then, and while
    // switching is forbidden, so that a dump stays in one file.
    if (ctrc_max_file_size <= 0 || output_func.load() != nullptr || dp_in_file_size_hook ||
        dpTrcFileNotSwitchable.load() != 0) {
        return;
    }
    long pos = CurrentPosition(stream);
    if (pos <= ctrc_max_file_size) return;
    if (normal_line) {
        CTrcIPrintfOutputFunc(stream, u"\nDpTrc: maximum file size reached: %ld (max. size %ld)\n", pos,
                              static_cast<long>(ctrc_max_file_size));
        Flush(stream);
    } else {
        CTrcIPrintfOutputFunc(stream, u"\nDpTrc: maximum file size reached: %ld\n", pos);
    }
    if (ctrc_file_size_hook != nullptr) {
        // The hook may write trace lines itself; without this flag they would find the file still
        // over the limit and call the hook again.
        dp_in_file_size_hook = true;
        ctrc_file_size_hook(h, pos);
        dp_in_file_size_hook = false;
        ForgetPositions();  // the hook may have switched or truncated the file
    }
}

}  // namespace

int LocationSuffix(VUN_UTF16* dst) {
    int n = 0;
    dst[n++] = u' ';
    dst[n++] = u'[';
    int base = 0;
    while (base < 12 && savloc[base] != 0) dst[n++] = savloc[base++];
    n += Blanks(dst + n, 12 - base);
    dst[n++] = u' ';
    if (base == 12) {
        for (int i = 12; i < 17 && savloc[i] != 0; ++i) dst[n++] = savloc[i];
    }
    dst[n++] = u']';
    dst[n++] = u'\n';
    return n;
}

namespace {

// Start of an error or system-error record: component, indentation, thread, tag.
int ErrorPrefix(const Resolved& r, int flags) {
    // Flag 2 adds the thread number and flag 4 selects the warning tag instead of the error tag.
    // Flag 1, the time stamp, has been dealt with by ErrorRecord.
    int used = 0;
    if (r.letter != 0) {
        scratch[used++] = r.letter;
        used += Blanks(scratch + used, 2);
    }
    used += Blanks(scratch + used, IndentUnits(r.indent));
    if ((flags & 2) != 0) used += DpITrcGetThrNo(scratch + used, kScratch - used);
    used += Put(scratch + used, 32, (flags & 4) != 0 ? dptrc_warn_tag : dptrc_error_tag);
    return used;
}

// At most 1024 units (bytes) of an error format, without its final newline.
template <typename Char>
bool CopyErrorFormat(const Char* format, Char (&copy)[1025]) {
    int n = 0;
    while (n < 1025 && format[n] != 0) ++n;
    // The count goes one past the limit to tell the cases apart: a format of 1024 units is kept
    // whole, one of 1025 or more is cut to 1024.
    bool cut = n > 1024;
    if (cut) n = 1024;
    memcpy(copy, format, n * sizeof(Char));
    // The newline is taken off so that the source location lands on the same line; LocationSuffix
    // brings its own.
    if (n > 0 && copy[n - 1] == '\n') --n;
    copy[n] = 0;
    return cut;
}

// Stamp, prefix, tag and the formatted text of an error or system-error record
// in scratch; *total the units used. 0, -2 cut, -1 nothing to write.
int ErrorRecord(const Resolved& r, int encoding, int flags, const void* format, va_list ap, bool report_cut,
                int* total) {
    // Has to come before the prefix is built, because the stamp is put together in scratch as
    // well.
    if ((flags & 1) != 0) ITrcTime(r, flags);
    if (encoding != 1 && encoding != 2) {
        IllegalEncoding(r.stream, encoding, __LINE__);
        return -1;
    }
    int used = ErrorPrefix(r, flags);
    VUN_UTF16 copy16[1025];
    char copy8[1025];
    bool cut = encoding == 2 ? CopyErrorFormat(static_cast<const VUN_UTF16*>(format), copy16)
                             : CopyErrorFormat(static_cast<const char*>(format), copy8);
    if (cut && report_cut) CTrcIPrintfOutputFunc(r.stream, u"*** ERROR => Dptrc fmt string truncated\n");
    int len = 0;
    int rc =
        FormatInto(r, encoding, used, encoding == 2 ? static_cast<const void*>(copy16) : copy8, ap, &len);
    *total = used + len;
    return rc;
}

void ITrcErrVar(TRACE_HANDLE h, int encoding, int flags, const void* format, va_list ap) {
    Resolved r;
    if (!Resolve(h, &r)) return;
    // Errors pass from component level 1 up, whatever EntLev is. Handles without a component
    // letter are not filtered here.
    if (r.letter != 0 && r.level < 1) return;
    if (thr_spec_trace && r.thr != nullptr && r.thr->level < EntLev) return;
    VUN_UTF16 context[512];
    int context_len = 0;
    // Called before the record is built, because lines traced by the hook would overwrite scratch.
    if (contextinfo_hook_func != nullptr && !in_context_hook) {
        // A hook that writes error lines itself must not recurse into itself.
        in_context_hook = true;
        int cap = 511;
        int rc = contextinfo_hook_func(1, context, &cap);
        in_context_hook = false;
        if (rc == 0 && cap > 0) {
            // cap went in as the room and comes back as the length. It is held to 511 so the
            // terminator fits, and the text then ends at the first zero unit.
            context_len = cap < 511 ? cap : 511;
            context[context_len] = 0;
            context_len = static_cast<int>(strnlenU16(context, context_len));
        } else if (rc != 0) {
            CTrcIPrintfOutputFunc(r.stream, u"\n%s contextinfo_hook_func failed %d\n", dptrc_warn_tag, rc);
        }
    }
    int len = 0;
    int rc = ErrorRecord(r, encoding, flags, format, ap, true, &len);
    if (rc == -1) return;
    int total = len;
    VUN_UTF16 suffix[32];
    int sl = LocationSuffix(suffix);
    // The location is added whole or left out. A record without it also lacks the newline, which
    // is why the truncation message below starts with one.
    if (total + sl <= kScratch - 1) {
        memcpy(scratch + total, suffix, sl * sizeof(VUN_UTF16));
        total += sl;
    }
    if (context_len > 0) {
        // The context forms a second line with its own prefix: 3 units for the component, up to 31
        // of indentation and a thread text built in 40 units, 74 at most.
        if (kScratch - 1 - total > 80) {
            if (r.letter != 0) {
                scratch[total++] = r.letter;
                total += Blanks(scratch + total, 2);
            }
            total += Blanks(scratch + total, IndentUnits(r.indent));
            if ((flags & 2) != 0) total += DpITrcGetThrNo(scratch + total, kScratch - 1 - total);
        }
        // Copied whole or not at all, with room kept for the newline.
        if (context_len + 1 < kScratch - 1 - total) {
            memcpy(scratch + total, context, context_len * sizeof(VUN_UTF16));
            total += context_len;
        }
        if (total < kScratch - 1) scratch[total++] = u'\n';
    }
    scratch[total] = 0;
    Emit(r.stream, scratch, total);
    if (rc == -2) CTrcIPrintfOutputFunc(r.stream, u"\n%sdata was truncated\n", dptrc_warn_tag);
    Flush(r.stream);
    // scratch still holds the complete record here. SizeCheck comes last because its hook may
    // trace and reuse the buffer.
    PatternCheck(h, r.stream, scratch);
    SizeCheck(h, r.stream, false);
}

// " (%d: %s)" with an errno value and the system's text for it.
int SysErrPart(int e, VUN_UTF16* dst) {
    char head[24];
    int n = Widen(dst, head, snprintf(head, sizeof head, " (%d: ", e));
    char buf[512];
    // strerrordesc_np is asked merely whether the number is known; the text itself comes from
    // strerror_r in the current locale. Error 2 gives (2: No such file or directory) in an English
    // one.
    const char* text = strerrordesc_np(e) == nullptr ? "illegal errno" : strerror_r(e, buf, sizeof buf);
    if (strlen(text) >= 256) text = "error text too long";
    n += static_cast<int>(vun::proc::LocaleTextToU16(text, dst + n, 256));  // under 256 bytes: fits
    dst[n++] = u')';
    return n;
}

void ISysErrVar(TRACE_HANDLE h, int encoding, int flags, const void* format, va_list ap) {
    // Taken before anything else can change it: this is the value the record reports, and it is
    // handed back to the caller after writing.
    int saved = errno;
    Resolved r;
    if (!Resolve(h, &r)) return;
    if (r.letter != 0 && r.level < 1) return;
    int len = 0;
    int rc = ErrorRecord(r, encoding, flags, format, ap, false, &len);
    if (rc == -1) return;
    int total = len;
    // Room for the error text of at most 256 units, its number and brackets, and the 22 units of
    // the location.
    VUN_UTF16 suffix[340];
    int sl = SysErrPart(saved, suffix);
    sl += LocationSuffix(suffix + sl);
    if (total + sl <= kScratch - 1) {
        memcpy(scratch + total, suffix, sl * sizeof(VUN_UTF16));
        total += sl;
    }
    scratch[total] = 0;
    Emit(r.stream, scratch, total);
    if (rc == -2) CTrcIPrintfOutputFunc(r.stream, u"\n%sdata was truncated\n", dptrc_warn_tag);
    Flush(r.stream);
    errno = saved;
}

void LinkRecord(CTRC_THR_ADM* rec) {
    rec->next = thr_records;
    rec->prev = nullptr;
    if (thr_records != nullptr) thr_records->prev = rec;
    thr_records = rec;
}

void UnlinkRecord(CTRC_THR_ADM* rec) {
    if (rec->prev != nullptr) {
        rec->prev->next = rec->next;
    } else if (thr_records == rec) {
        // The head moves only if it really is this record, so unlinking a record that is not in
        // the list leaves the list alone.
        thr_records = rec->next;
    }
    if (rec->next != nullptr) rec->next->prev = rec->prev;
    rec->next = rec->prev = nullptr;
}

// Frees a record once: unlinked, and no component entry names it any more.
void FreeRecord(CTRC_THR_ADM* rec) {
    // The caller holds DpLock. Entries are cleared before the memory goes, so no component keeps a
    // pointer to a freed record.
    UnlinkRecord(rec);
    for (int i = 1; i < next_free_comp; ++i) {
        if (ctrcadm[i].thr == rec) ctrcadm[i].thr = nullptr;
    }
    free(rec);
}

bool ListedDptrc(CTRC_THR_ADM* rec) {
    // Compares addresses and never reads through rec, so it can be asked about a record that has
    // already been freed.
    for (CTRC_THR_ADM* p = thr_records; p != nullptr; p = p->next) {
        if (p == rec) return true;
    }
    return false;
}

void KeyDestructor(void* value) {
    // The OS hands over the value with the key's slot already cleared.
    auto* rec = static_cast<CTRC_THR_ADM*>(value);
    DpLock();
    if (rec != nullptr && ListedDptrc(rec)) FreeRecord(rec);
    DpUnlock();
}

}  // namespace

void SetClock(ClockFunc clock) { trc_clock.store(clock != nullptr ? clock : SystemClock); }

void ForgetLocation() { savloc[0] = 0; }

void Emit(FILE* stream, const VUN_UTF16* text, size_t units) {
    if (units == 0) return;
    // An installed function replaces the stream completely: nothing is written to it and its
    // position stays as it was.
    CTRC_OUTPUT_FUNC f = output_func.load();
    if (f != nullptr) {
        f(text, static_cast<int>(units), output_info);
        return;
    }
    // Plain ASCII, the common trace line, is narrowed here and written in one
    // call; anything else goes through the UTF-8 stream writer.
    size_t bytes = 0;
    size_t i = 0;
    // Stops at the first unit that is not ASCII or when the buffer is full. In that case the whole
    // text goes to the other writer, and what was narrowed so far is discarded.
    while (i < units && i < sizeof emit_bytes && text[i] < 0x80) {
        emit_bytes[i] = static_cast<char>(text[i]);
        ++i;
    }
    if (i == units) {
        bytes = fwrite(emit_bytes, 1, units, stream);
    } else {
        u16_fwriteU16(text, 1, units, stream, &bytes);
    }
    // A stream without an entry needs no update: CurrentPosition asks ftell later, and that
    // includes these bytes.
    Position* p = PositionOf(stream);
    if (p != nullptr && p->bytes >= 0) p->bytes += static_cast<long>(bytes);
}

void Flush(FILE* stream) {
    if (output_func.load() == nullptr) fflush(stream);
}

void ForgetPositions() {
    for (Position& p : positions) p.stream = nullptr;
}

void ForgetStream(FILE* stream) {
    if (stream == nullptr) return;
    // Set again before the second exchange, since a failed exchange overwrites expected with the
    // value it found. Each global is cleared only if it still names this stream.
    FILE* expected = stream;
    ctrc_fp.compare_exchange_strong(expected, nullptr);
    expected = stream;
    tf.compare_exchange_strong(expected, nullptr);
    for (CTRC_THR_ADM* p = thr_records; p != nullptr; p = p->next) {
        // A thread whose stream is cleared falls back to ctrc_fp in Resolve, and to stderr after
        // that.
        if (p->stream == stream) p->stream = nullptr;
    }
    ForgetPositions();
}

void ResetGlobalStamp() {
    // With zeros here the current second differs from the stored one, so the next stamp that uses
    // the global state is written.
    last_worldtime = 0;
    last_tv_sec = 0;
    last_tv_usec = 0;
}

CTRCADM* EntryOf(TRACE_HANDLE handle) {
    auto* p = reinterpret_cast<char*>(handle);
    auto* start = reinterpret_cast<char*>(&ctrcadm[0]);
    // Works on addresses alone. A pointer that does not fall on the start of an entry is refused
    // as well.
    if (p <= start || p >= reinterpret_cast<char*>(&ctrcadm[next_free_comp])) return nullptr;
    if ((p - start) % sizeof(CTRCADM) != 0) return nullptr;
    return reinterpret_cast<CTRCADM*>(p);
}

bool Resolve(TRACE_HANDLE handle, Resolved* out) {
    *out = Resolved{};
    // A handle is one of three things: null for stderr, an address within ctrcadm for a component,
    // or otherwise the FILE pointer itself.
    if (handle == nullptr) {
        out->stream = stderr;
        return true;
    }
    auto* p = reinterpret_cast<char*>(handle);
    auto* start = reinterpret_cast<char*>(&ctrcadm[0]);
    // Tests against the whole table and not just the entries in use; otherwise the address of an
    // unused entry would be taken for a FILE pointer.
    if (p < start || p >= reinterpret_cast<char*>(&ctrcadm[kMaxComps])) {
        out->stream = handle;
        return true;
    }
    CTRCADM* e = EntryOf(handle);
    if (e == nullptr) {
        FILE* diag = ctrc_fp.load() != nullptr ? ctrc_fp.load() : stderr;
        CTrcIPrintfOutputFunc(diag,
                              u"ERROR => CTRC_IS_HANDLE2 != CTRC_IS_HANDLE\n"
                              u"         hdl                      =%p\n"
                              u"         ctrcadm                  =%p\n"
                              u"         next_free_comp           =%d\n"
                              u"         ctrcadm + next_free_comp =%p\n",
                              handle, &ctrcadm[0], next_free_comp, &ctrcadm[next_free_comp]);
        Flush(diag);
        return false;
    }
    out->entry = e;
    out->letter = e->letter;
    out->level = e->level;
    out->indent = e->indent;
    out->thr = CTrcIGetThrAdm(nullptr);
    // The thread's own stream comes first, then the common trace file, and stderr if neither is
    // set.
    out->stream = out->thr != nullptr && out->thr->stream != nullptr ? out->thr->stream : ctrc_fp.load();
    if (out->stream == nullptr) out->stream = stderr;
    return true;
}

void ITrcTime(const Resolved& r, int flags) {
    if (r.letter != 0 && r.level < 1) return;
    int res = ct_time_res.load();
    if (res <= 0) return;
    int saved = errno;
    ++current_lines_between_timestamps;
    int max = max_lines_between_timestamps.load();
    // A stored -1 makes the thread share the global stamp. Records are allocated zeroed, so unless
    // that is changed a thread keeps its own.
    bool own = r.thr != nullptr && (res == 1 ? r.thr->last_sec != -1 : r.thr->last_tv_sec != -1);
    timeval now{};
    if (trc_clock.load()(&now) != 0) {
        errno = saved;
        return;
    }
    long ms = 0;
    if (res == 1) {
        time_t& last = own ? r.thr->last_sec : last_worldtime;
        // With max 40, calls 1 to 39 after a stamp write nothing as long as the second stays the
        // same; the 40th writes one regardless. With max 1 each call writes one.
        if (current_lines_between_timestamps < max && now.tv_sec == last) return;
        last = now.tv_sec;
    } else {
        long& sec = own ? r.thr->last_tv_sec : last_tv_sec;
        long& usec = own ? r.thr->last_tv_usec : last_tv_usec;
        // Microseconds between stamps, at least 100000: resolution 5 gives 200000, resolution 20
        // would give 50000 and is raised. A change of second brings a stamp whatever the interval.
        long interval = 1000000L / res < 100000L ? 100000L : 1000000L / res;
        if (current_lines_between_timestamps < max && now.tv_sec == sec && now.tv_usec - usec < interval)
            return;
        sec = now.tv_sec;
        usec = now.tv_usec;
        ms = now.tv_usec / 1000;
    }
    tm t = LocalTime(now.tv_sec);
    int n = 0;
    // At level 1 the stamp is set off by an empty line, which also carries the component letter if
    // there is one.
    if (ct_level.load() == 1 && max > 1) {
        if (r.letter != 0) {
            scratch[n++] = r.letter;
            n += Blanks(scratch + n, 2);
        }
        scratch[n++] = u'\n';
    }
    if (r.letter != 0) {
        scratch[n++] = r.letter;
        scratch[n++] = u' ';
    }
    if ((flags & 2) != 0 && max > 1) n += DpITrcGetThrNo(scratch + n, 64);
    // This form has no newline and becomes the start of the line that follows; the other two forms
    // make a line of their own.
    if (max == 1) {
        n += StampPrefix(scratch + n, t, res, ms);
    } else if (res == 1) {
        VUN_UTF16 text[THR_TIME_TEXT_UNITS];
        if (ThrAsctime(&t, text) != nullptr) {
            size_t len = strnlenU16(text, 24);
            memcpy(scratch + n, text, len * sizeof(VUN_UTF16));
            n += static_cast<int>(len);
            scratch[n++] = u'\n';
        } else {
            n += Put(scratch + n, 32, u"ERROR IN THRASCTIME\n");
        }
    } else {
        n += Strftime(scratch + n, 40, "%a %b %e %H:%M:%S", t);
        // The milliseconds go between time and year, as in Thu Jan  1 00:00:00:007 1970, so the
        // year is added here and not by strftime.
        char buf[32];
        int len = snprintf(buf, sizeof buf, ":%03ld %4.4d\n", ms, t.tm_year + 1900);
        n += Widen(scratch + n, buf, len);
    }
    Emit(r.stream, scratch, n);
    Flush(r.stream);
    errno = saved;
    // Reached only after a stamp was written; the early returns leave the count running.
    current_lines_between_timestamps = 0;
}

void ITrcVar(TRACE_HANDLE h, int encoding, int flags, const void* format, va_list ap) {
    Resolved r;
    if (!Resolve(h, &r)) return;
    // Component lines need a level of at least EntLev. A raw stream or null handle has no letter
    // and passes.
    if (r.letter != 0 && r.level < EntLev) return;
    if (thr_spec_trace && r.thr != nullptr && r.thr->level < EntLev) return;
    if ((flags & 1) != 0) ITrcTime(r, flags);
    if (encoding != 1 && encoding != 2) {
        IllegalEncoding(r.stream, encoding, __LINE__);
        return;
    }
    int indent = IndentUnits(r.indent);
    int used = 0;
    if (r.letter != 0) {
        // If component A left a line open and B writes now, a newline closes A's line first. If A
        // writes again, its text continues the line without letter, tag or indentation.
        if (r.letter != last_compid && !newline_written) {
            scratch[used++] = u'\n';
            newline_written = true;
        }
        if (newline_written) {
            scratch[used++] = r.letter;
            used += Blanks(scratch + used, 2);
            // The tag is left out when it would not fit into the rest of the buffer.
            if (dpTrcTagLen != 0 && dpTrcTagLen < static_cast<unsigned>(kScratch - used)) {
                used += Put(scratch + used, 31, dpTrcTag);
            }
            used += Blanks(scratch + used, indent);
        }
    }
    if ((flags & 2) != 0) used += DpITrcGetThrNo(scratch + used, kScratch - used);
    int len = 0;
    int rc = FormatInto(r, encoding, used, format, ap, &len);
    if (rc == -1) return;
    int total = used + len;
    scratch[total] = 0;
    int start = 0;
    // Text without letter and thread number has no prefix to repeat and goes out in one piece
    // below.
    if (r.letter != 0 || (flags & 2) != 0) {
        newline_written = false;
        // Only the text splits: a newline put before the prefix is no line of its own.
        for (int i = used; i < total; ++i) {
            // A final newline, with or without a carriage return behind it, starts no further
            // line. For component A the text a, newline, b, newline goes out as the first line,
            // then the prefix A, then b with its newline.
            if (scratch[i] != u'\n' || i == total - 1 || (i == total - 2 && scratch[i + 1] == u'\r'))
                continue;
            Emit(r.stream, scratch + start, i + 1 - start);
            start = i + 1;
            // The continuation prefix is built apart: the rest of the record stays intact.
            VUN_UTF16 cont[128];
            // Up to 47 units of stamp, 34 of letter and indentation and 38 of thread number make
            // 119, within the 128 of cont.
            int c = 0;
            if (max_lines_between_timestamps.load() == 1 && (flags & 1) != 0) {
                timeval now{};
                trc_clock.load()(&now);
                c += StampPrefix(cont, LocalTime(now.tv_sec), ct_time_res.load(), now.tv_usec / 1000);
            }
            if (r.letter != 0) {
                cont[c++] = r.letter;
                c += Blanks(cont + c, 2 + indent);
            }
            if ((flags & 2) != 0) c += DpITrcGetThrNo(cont + c, 39);
            Emit(r.stream, cont, c);
        }
        if (EndsLine(scratch, total)) newline_written = true;
        last_compid = r.letter;
    }
    // Writes what follows the last inner newline, or the whole record if there was none.
    Emit(r.stream, scratch + start, total - start);
    if (rc == -2) CTrcIPrintfOutputFunc(r.stream, u"\n%sdata was truncated\n", dptrc_warn_tag);
    Flush(r.stream);
    PatternCheck(h, r.stream, scratch);
    SizeCheck(h, r.stream, true);
}

}  // namespace vun::trc

using namespace vun::trc;

void DpLock() {
    dptrc_recursion_count.store(1, std::memory_order_relaxed);
    ThrRecMtxLock(&ctrcadm_mtx);
    dptrc_recursion_count.store(1, std::memory_order_relaxed);
}

void DpUnlock() {
    dptrc_recursion_count.store(0, std::memory_order_relaxed);
    ThrRecMtxUnlock(&ctrcadm_mtx);
}

int DpTrcGetRecursionCount() { return dptrc_recursion_count.load(std::memory_order_relaxed); }
// Nothing is left to set up, because ctrcadm_mtx has a static initializer.
bool CTrcInitMutex() { return true; }

void CTrcSaveLocation(const VUN_UTF16* path, int line) {
    const VUN_UTF16* base = strrchrU16(path, u'/');
    base = base != nullptr ? base + 1 : path;
    // The name is cut or padded to exactly 12 units and the digits follow directly. LocationSuffix
    // relies on that split to find the line number.
    int n = 0;
    while (n < 12 && base[n] != 0) {
        savloc[n] = base[n];
        ++n;
    }
    n += Blanks(savloc + n, 12 - n);
    char digits[16];
    int dn = snprintf(digits, sizeof digits, "%d", line);
    for (int i = 0; i < dn && n < 31; ++i) savloc[n++] = static_cast<unsigned char>(digits[i]);
    savloc[n] = 0;
}

// ---- handles

FILE* CTrcFp(TRACE_HANDLE handle) {
    FILE* stream = nullptr;
    CTrcTransHdl2(handle, &stream, nullptr, nullptr);
    return stream;
}

void CTrcTransHdl2(TRACE_HANDLE handle, FILE** stream, CTRC_HDL_INFO* info, CTRC_THR_ADM** thread_record) {
    DpLock();
    Resolved r;
    // A refused handle yields a null stream. Resolve resets r before it checks, so the other
    // results are defined even then.
    bool ok = Resolve(handle, &r);
    if (stream != nullptr) *stream = ok ? r.stream : nullptr;
    if (info != nullptr) *info = CTRC_HDL_INFO{r.letter, r.level, r.indent};
    if (thread_record != nullptr) *thread_record = r.thr;
    DpUnlock();
}

void CTrcTransHdl(TRACE_HANDLE handle, FILE** stream, VUN_UTF16* letter, int* level) {
    CTRC_HDL_INFO info{};
    CTrcTransHdl2(handle, stream, &info, nullptr);
    if (letter != nullptr) *letter = info.letter;
    if (level != nullptr) *level = info.level;
}

CTRC_THR_ADM* CTrcIGetThrAdm(void*) {
    DpLock();
    CTRC_THR_ADM* rec = nullptr;
    // The key is created once, by the first caller; an answer that it exists already is as good as
    // success.
    int key_rc =
        std::atomic_ref<THR_KEY>(ctrc_key).load() != -1 ? THR_RC_OK : ThrKeyGet(&ctrc_key, KeyDestructor);
    if (key_rc == THR_RC_OK || key_rc == THR_RC_EXISTS) {
        rec = static_cast<CTRC_THR_ADM*>(ThrKeyVarGet(&ctrc_key));
        if (rec == nullptr) {
            rec = static_cast<CTRC_THR_ADM*>(calloc(1, sizeof(CTRC_THR_ADM)));
            // The record is linked only after the key holds it, so a failure here can free it
            // without touching the list.
            if (rec != nullptr && ThrKeyVarSet(&ctrc_key, rec) != THR_RC_OK) {
                free(rec);
                rec = nullptr;
            }
            if (rec != nullptr) LinkRecord(rec);
        }
    }
    if (rec == nullptr && ctrc_fp.load() != nullptr) {
        // Writes straight to the file: an ordinary writer with a component handle would come back
        // here through Resolve.
        CTrcIPrintfOutputFunc(ctrc_fp.load(), u"CTrcIGetThrAdm: ThrKeyVarGet failed\n");
    }
    DpUnlock();
    return rec;
}

void CTrcIFreeThrAdm(void*) {
    // Frees the calling thread's record; a thread's end frees through the key's destructor.
    DpLock();
    if (std::atomic_ref<THR_KEY>(ctrc_key).load() != -1) {
        auto* rec = static_cast<CTRC_THR_ADM*>(ThrKeyVarGet(&ctrc_key));
        // Cleared before the record is freed, so that the key destructor is not handed a dangling
        // pointer when the thread ends.
        ThrKeyVarSet(&ctrc_key, nullptr);
        if (rec != nullptr && ListedDptrc(rec)) FreeRecord(rec);
    }
    DpUnlock();
}

// ---- formatting

namespace {

// The one "%s" argument, or the format itself when it has no directive, copied
// without the formatter; null when the formatter is needed.
template <typename Char>
const Char* Bypass(const Char* format, va_list ap, bool* newline) {
    const Char* p = format;
    while (*p != 0 && *p != '%') ++p;
    if (*p == 0) return format;
    // Takes exactly %s, alone or with one newline behind it. Other formats containing a percent
    // sign, %% included, need the formatter.
    bool s = format[0] == '%' && format[1] == 's';
    if (!s || !(format[2] == 0 || (format[2] == '\n' && format[3] == 0))) return nullptr;
    *newline = format[2] == '\n';
    // Read only once the shortcut is certain: when null is returned, ap is still untouched for the
    // formatter.
    const Char* text = va_arg(ap, const Char*);
    static constexpr Char null_text[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    return text != nullptr ? text : null_text;
}

// format(dest, room) gives the units stored, room or more when cut, or a negative value.
template <typename Char, typename Format>
int VSprintf(Char* dest, int room, const Char* format, va_list ap, int* length, Format formatter) {
    *length = 0;
    if (room <= 0) return -2;
    bool newline = false;
    const Char* text = Bypass(format, ap, &newline);
    if (text != nullptr) {
        int n = 0;
        while (n < room && text[n] != 0) ++n;
        // The terminator needs a unit too. With room 8, a text of 7 fits, but with a newline
        // wanted 6 is the limit; at 7 the newline is dropped and the text counts as cut.
        bool cut = n >= room;
        if (cut) n = room - 1;
        memcpy(dest, text, n * sizeof(Char));
        if (newline) {
            if (!cut && n + 1 <= room - 1) {
                dest[n++] = '\n';
            } else {
                cut = true;
            }
        }
        dest[n] = 0;
        *length = n;
        return cut ? -2 : 0;
    }
    int n = formatter(dest, room, format, ap);
    if (n < 0) {
        dest[0] = 0;
        return -1;
    }
    // The formatter returns the length it wanted, so the length really stored is room - 1.
    if (n >= room) {
        *length = room - 1;
        return -2;
    }
    *length = n;
    return 0;
}

}  // namespace

int DpTrcVSprintfU(VUN_UTF16* dest, int room, const VUN_UTF16* format, va_list ap, int* length) {
    return VSprintf(dest, room, format, ap, length, [](VUN_UTF16* d, int r, const VUN_UTF16* f, va_list a) {
        return vsnprintf_sU16(d, static_cast<size_t>(r), f, a);
    });
}

int DpTrcVSprintf(char* dest, int room, const char* format, va_list ap, int* length) {
    return VSprintf(dest, room, format, ap, length, [](char* d, int r, const char* f, va_list a) {
        return vsnprintf(d, static_cast<size_t>(r), f, a);
    });
}

int DpITrcGetThrNo(VUN_UTF16* dest, int room) {
    if (!dpTrcPrintThreadId.load() || room < 1) {
        if (room >= 1) dest[0] = 0;
        return 0;
    }
    // Gives for example [Thr 123] and a blank. It is built apart and then cut to room - 1, so dest
    // is terminated even when there is little space.
    VUN_UTF16 buf[40] = u"[Thr ";
    int n = 5;
    THR_ID id = ThrGetCurrentId();
    if (ThrIdEqual(id, THR_INVALID_ID)) {
        n += Put(buf + n, 3, u"???");
    } else {
        ThrId2Str(buf + n, id);
        n += static_cast<int>(strlenU16(buf + n));
    }
    buf[n++] = u']';
    buf[n++] = u' ';
    if (n >= room) n = room - 1;
    memcpy(dest, buf, n * sizeof(VUN_UTF16));
    dest[n] = 0;
    return n;
}

void CTrcIVarOutputFunc(FILE* stream, const VUN_UTF16* format, va_list ap) {
    // No level, prefix or pattern check applies here. Longer text is cut to kScratch - 1 units,
    // and a formatting failure writes nothing.
    int n = vsnprintf_sU16(scratch2, kScratch, format, ap);
    if (n < 0) return;
    if (n >= kScratch) n = kScratch - 1;
    Emit(stream, scratch2, static_cast<size_t>(n));
}

void CTrcIPrintfOutputFunc(FILE* stream, const VUN_UTF16* format, ...) {
    va_list ap;
    va_start(ap, format);
    CTrcIVarOutputFunc(stream, format, ap);
    va_end(ap);
}

// ---- the writer family

#define VUN_TRC_FORWARD(name, engine, encoding, flags, Char) \
    void name(TRACE_HANDLE h, const Char* format, ...) {     \
        va_list ap;                                          \
        va_start(ap, format);                                \
        engine(h, encoding, flags, format, ap);              \
        va_end(ap);                                          \
    }
// Works on a copy, so the caller's ap is not consumed and can be used again afterwards.
#define VUN_TRC_FORWARD_VAR(name, engine, encoding, flags, Char) \
    void name(TRACE_HANDLE h, const Char* format, va_list ap) {  \
        va_list copy;                                            \
        va_copy(copy, ap);                                       \
        engine(h, encoding, flags, format, copy);                \
        va_end(copy);                                            \
    }

// The number after the engine is the encoding, 2 for 16-bit and 1 for 8-bit text. The flags add
// up: 1 time stamp, 2 thread number, 4 warning instead of error, so 3 means stamp and thread.
VUN_TRC_FORWARD(DpTrc, ITrcVar, 2, 3, VUN_UTF16)
VUN_TRC_FORWARD_VAR(DpTrcVar, ITrcVar, 2, 3, VUN_UTF16)

void DpTrcAtLevelVar(TRACE_HANDLE h, int level, const VUN_UTF16* format, va_list ap) {
    // The lock spans setting EntLev, writing and resetting it, so no other thread that follows the
    // same order writes at this level by mistake.
    DpLock();
    EntLev = level;
    DpTrcVar(h, format, ap);
    EntLev = 2;
    DpUnlock();
}

void DpTrcAtLevel(TRACE_HANDLE h, int level, const VUN_UTF16* format, ...) {
    va_list ap;
    va_start(ap, format);
    DpTrcAtLevelVar(h, level, format, ap);
    va_end(ap);
}
VUN_TRC_FORWARD(DpTrcNoThr, ITrcVar, 2, 1, VUN_UTF16)
VUN_TRC_FORWARD_VAR(DpTrcNoThrVar, ITrcVar, 2, 1, VUN_UTF16)
VUN_TRC_FORWARD(DpTrcNoTi, ITrcVar, 2, 2, VUN_UTF16)
VUN_TRC_FORWARD_VAR(DpTrcNoTiVar, ITrcVar, 2, 2, VUN_UTF16)
VUN_TRC_FORWARD(DpTrcNoTiNoThr, ITrcVar, 2, 0, VUN_UTF16)
VUN_TRC_FORWARD_VAR(DpTrcNoTiNoThrVar, ITrcVar, 2, 0, VUN_UTF16)
VUN_TRC_FORWARD(DpTrcA7, ITrcVar, 1, 3, char)
VUN_TRC_FORWARD_VAR(DpTrcVarA7, ITrcVar, 1, 3, char)
VUN_TRC_FORWARD_VAR(DpTrcA7Fmt, ITrcVar, 1, 3, char)
VUN_TRC_FORWARD(DpTrcNoThrA7, ITrcVar, 1, 1, char)
VUN_TRC_FORWARD_VAR(DpTrcNoThrVarA7, ITrcVar, 1, 1, char)
VUN_TRC_FORWARD(DpTrcNoTiA7, ITrcVar, 1, 2, char)
VUN_TRC_FORWARD_VAR(DpTrcNoTiVarA7, ITrcVar, 1, 2, char)
VUN_TRC_FORWARD(DpTrcNoTiNoThrA7, ITrcVar, 1, 0, char)
VUN_TRC_FORWARD_VAR(DpTrcNoTiNoThrVarA7, ITrcVar, 1, 0, char)
VUN_TRC_FORWARD(DpTrcErr, ITrcErrVar, 2, 3, VUN_UTF16)
VUN_TRC_FORWARD_VAR(DpTrcErrVar, ITrcErrVar, 2, 3, VUN_UTF16)
VUN_TRC_FORWARD(DpTrcErrNoThr, ITrcErrVar, 2, 1, VUN_UTF16)
VUN_TRC_FORWARD(DpTrcErrA7, ITrcErrVar, 1, 3, char)
VUN_TRC_FORWARD_VAR(DpTrcErrVarA7, ITrcErrVar, 1, 3, char)
VUN_TRC_FORWARD(DpTrcErrNoThrA7, ITrcErrVar, 1, 1, char)
VUN_TRC_FORWARD(DpTrcWarn, ITrcErrVar, 2, 7, VUN_UTF16)
VUN_TRC_FORWARD_VAR(DpTrcWarnVar, ITrcErrVar, 2, 7, VUN_UTF16)
VUN_TRC_FORWARD(DpTrcWarnNoThr, ITrcErrVar, 2, 5, VUN_UTF16)
VUN_TRC_FORWARD_VAR(DpTrcWarnNoThrVar, ITrcErrVar, 2, 5, VUN_UTF16)
VUN_TRC_FORWARD(DpTrcWarnA7, ITrcErrVar, 1, 7, char)
VUN_TRC_FORWARD_VAR(DpTrcWarnVarA7, ITrcErrVar, 1, 7, char)
VUN_TRC_FORWARD(DpTrcWarnNoThrA7, ITrcErrVar, 1, 5, char)
VUN_TRC_FORWARD(DpSysErr, ISysErrVar, 2, 3, VUN_UTF16)
VUN_TRC_FORWARD(DpSysErrNoThr, ISysErrVar, 2, 1, VUN_UTF16)
VUN_TRC_FORWARD(DpSysErrA7, ISysErrVar, 1, 3, char)
VUN_TRC_FORWARD(DpSysErrNoThrA7, ISysErrVar, 1, 1, char)

void DpTrcTime(TRACE_HANDLE h) {
    Resolved r;
    // The 2 asks for the thread number. The usual rules apply, so no stamp appears if the last one
    // is recent enough.
    if (Resolve(h, &r)) ITrcTime(r, 2);
}

void DpTrcTimeNoThr(TRACE_HANDLE h) {
    Resolved r;
    if (Resolve(h, &r)) ITrcTime(r, 0);
}

void RstrTrc(TRACE_HANDLE, const VUN_UTF16* format, ...) {
    VUN_UTF16 buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf_sU16(buf, 512, format, ap);
    va_end(ap);
}

void RstrTrcA7(TRACE_HANDLE, const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
}
