// The error information as labelled lines (ErrPr) and as a trace box (ErrTrace).
#include <cstdarg>

#include "process/errinfo_internal.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Formats the current error information twice: ErrPr builds one text in the work buffer of the
// error area, ErrTrace writes a star-framed box to a trace handle. Both fetch the field texts
// through ReadFields and skip most empty fields. Long or multi-line values go through ErrITrace,
// which splits them at newlines and at 62 units and shows the label on the first line only. Writes
// into the buffers go through Out, so a text that is too long is cut and stays terminated. The
// text ErrPr returns lives in the area's buffer and is overwritten by the next call that gets the
// same area.
constexpr const VUN_UTF16* kPrintFile = u"" __FILE__;
constexpr int kWrap = 62;
// Holds one wrapped field with its prefixes, label column and newlines. Out drops what goes beyond
// 499 units.
constexpr int kTraceBuf = 500;
constexpr const VUN_UTF16* kStars =
    u"*****************************************************************************";

// A bounded writer that moves on after each piece.
struct Out {
    // p rests on the terminator of the text so far and room counts the units from there,
    // terminator included. A room of 1 therefore means full, and further calls do nothing.
    VUN_UTF16* p;
    int room;
    void Put(const VUN_UTF16* format, ...) {
        if (room <= 1) return;
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf_sU16(p, room, format, ap);
        va_end(ap);
        // A negative result gives no length, so the units that really landed in the buffer are
        // counted.
        if (n < 0) n = static_cast<int>(strnlenU16(p, room));
        // The result may be the length the full text would have had. Clamping keeps p on the
        // terminator: with room 10 and n 25, p moves by 9 and room becomes 1.
        if (n >= room) n = room - 1;
        p += n;
        room -= n;
    }
};

// Where a piece of a long line ends: before the last blank in positions 1..62,
// or after 62 units.
int PieceEnd(const VUN_UTF16* s) {
    // The caller guarantees more than 62 units, so s[62] can be read. Position 0 is not tried,
    // because a piece of length 0 would keep the caller's loop from advancing. With blanks at 57
    // and 65 the result is 57.
    for (int i = kWrap; i >= 1; --i) {
        if (s[i] == u' ') return i;
    }
    return kWrap;
}

struct Fields {
    const VUN_UTF16 *component, *version, *module, *line, *error, *rc, *detail, *syscall, *err_no, *location,
        *time, *release, *errno_text, *counter;
};

int ReadFields(Fields* f) {
    // The outputs are matched by position and all have the same type, so a swapped pair would
    // compile and print values under the wrong labels.
    return ErrGetL(0, &f->component, &f->version, &f->module, &f->line, &f->error, &f->rc, &f->detail,
                   &f->syscall, &f->err_no, &f->location, &f->time, &f->release, &f->errno_text, &f->counter);
}

}  // namespace

// Writes value as lines of prefix, 12-column label and text, each ending in a newline. A newline
// that opens the prefix is used for the first line only, since later lines already follow one. A
// null or empty value gives an empty output. The result is 0 in every case, so callers must
// measure the text themselves.
int ErrITrace(const VUN_UTF16* prefix, const VUN_UTF16* label, const VUN_UTF16* value, VUN_UTF16* output,
              int size) {
    if (output == nullptr || size < 1) return 0;
    output[0] = 0;
    Out out{output, size};
    if (prefix == nullptr) prefix = u"";
    if (label == nullptr) label = u"";
    if (value == nullptr) return 0;
    auto after_first = [&]() {
        label = u"";
        if (prefix[0] == u'\n') ++prefix;
    };
    const VUN_UTF16* s = value;
    while (*s != 0) {
        const VUN_UTF16* nl = strchrU16(s, u'\n');
        int len = nl != nullptr ? static_cast<int>(nl - s) : static_cast<int>(strlenU16(s));
        // A newline at the very end of the value opens no further line: "a\n\nb" gives three
        // lines, "a\n\n" only one.
        bool more = nl != nullptr && nl[1] != 0;
        if (len == 0) {
            if (more) {
                out.Put(u"%s%-12.12s\n", prefix, label);
                after_first();
            }
        } else if (len <= kWrap) {
            out.Put(u"%s%-12.12s%.*s\n", prefix, label, len, s);
            after_first();
        } else {
            const VUN_UTF16* rest = s;
            int rest_len = len;
            bool first_piece = true;
            while (rest_len > kWrap) {
                int piece = PieceEnd(rest);
                out.Put(u"%s%-12.12s%.*s\n", prefix, first_piece ? label : u"", piece, rest);
                if (first_piece) after_first();
                first_piece = false;
                rest += piece;
                rest_len -= piece;
                // The blank at the break is replaced by the line end. Only one is dropped, further
                // blanks stay at the start of the next piece.
                if (rest_len > 0 && *rest == u' ') {
                    ++rest;
                    --rest_len;
                }
            }
            // At least one piece came before, so the label has been shown and twelve blanks keep
            // the column.
            out.Put(u"%s            %.*s\n", prefix, rest_len, rest);
        }
        if (nl == nullptr) break;
        s = nl + 1;
    }
    return 0;
}

const VUN_UTF16* ErrPr() {
    ERR_THREAD_AREA* area = vun::err::Area();
    if (area == nullptr || !vun::err::Buffers(area)) return dummy_err_info;
    Fields f;
    int rc = ReadFields(&f);
    if (rc == ERRINFO_RC_NO_MEMORY || rc == ERRINFO_RC_NO_INFO) return dummy_err_info;
    VUN_UTF16* work = area->work;
    work[0] = 0;
    int end = 0;
    bool joined = false;  // the text ends in a piece's newline that the next piece replaces
    // Appends a wrapped field. If the text ends in a newline, the field starts on top of it,
    // because its own prefix brings one: after a piece of 19 units the next starts at 18, and no
    // blank line appears between them.
    auto piece = [&](const VUN_UTF16* label, const VUN_UTF16* value) {
        if (value[0] == 0) return;
        int at = joined ? end - 1 : end;
        ErrITrace(u"\n", label, value, work + at, ERR_WORK_SIZE - at);
        end = at + static_cast<int>(strlenU16(work + at));
        joined = end > 0 && work[end - 1] == u'\n';
    };
    // Appends a field unwrapped and without a closing newline, so the next one must not step back
    // over its last unit. An empty value still prints its label.
    auto inline_field = [&](const VUN_UTF16* label, const VUN_UTF16* value) {
        int at = joined ? end - 1 : end;
        Out out{work + at, ERR_WORK_SIZE - at};
        out.Put(u"\n%-12.12s%s", label, value);
        end = static_cast<int>(out.p - work);
        joined = false;
    };
    piece(field_name[ERR_FLD_LOCATION], f.location);
    piece(field_name[ERR_FLD_ERROR], f.error);
    inline_field(field_name[ERR_FLD_TIME], f.time);
    piece(field_name[ERR_FLD_RELEASE], f.release);
    piece(field_name[ERR_FLD_COMPONENT], f.component);
    piece(field_name[ERR_FLD_VERSION], f.version);
    piece(field_name[ERR_FLD_RC], f.rc);
    piece(field_name[ERR_FLD_MODULE], f.module);
    piece(field_name[ERR_FLD_LINE], f.line);
    piece(field_name[ERR_FLD_DETAIL], f.detail);
    piece(field_name[ERR_FLD_SYSCALL], f.syscall);
    piece(field_name[ERR_FLD_ERRNO], f.err_no);
    piece(field_name[ERR_FLD_ERRNO_TEXT], f.errno_text);
    if (f.counter[0] != 0) inline_field(field_name[ERR_FLD_COUNTER], f.counter);
    Out tail{work + end, ERR_WORK_SIZE - end};
    tail.Put(u"\n");
    return work;
}

const VUN_UTF16* ErrPrL(int) { return ErrPr(); }

int ErrTrace(TRACE_HANDLE handle) {
    // The shortcut covers only the handle held in tf. For another handle at level 0 the fields are
    // still read and their return code reported, while write puts out nothing.
    if (handle == tf.load() && ct_level.load() == 0) return 0;
    if (vun::err::Area() == nullptr) return ERRINFO_RC_NO_MEMORY;
    Fields f;
    int rc = ReadFields(&f);
    if (rc == ERRINFO_RC_NO_INFO) {
        vun::err::ErrorLine(kPrintFile, __LINE__, u"ErrTrace: no error info available\n");
        return rc;
    }
    if (rc != ERRINFO_RC_OK) return rc;
    // The lock covers one call, not the whole box. EntLev is changed only while it is held, and is
    // set to 2 afterwards whatever it was before.
    auto write = [handle](const VUN_UTF16* format, ...) {
        if (ct_level.load() < 1) return;
        va_list ap;
        va_start(ap, format);
        DpLock();
        EntLev = 1;
        DpTrcVar(handle, format, ap);
        EntLev = 2;
        DpUnlock();
        va_end(ap);
    };
    VUN_UTF16 buf[kTraceBuf];
    auto wrapped = [&](const VUN_UTF16* label, const VUN_UTF16* value) {
        if (value[0] == 0) return;
        ErrITrace(u"*  ", label, value, buf, kTraceBuf);
        // The text goes in as an argument, since a percent sign in a value would be read as a
        // format.
        write(u"%s", buf);
    };
    // For values expected on one line: a newline inside would start a line without the star.
    auto plain = [&](const VUN_UTF16* label, const VUN_UTF16* value) {
        if (value[0] != 0) write(u"%s%-12.12s%s\n", u"*  ", label, value);
    };
    write(u"\n%s\n*\n", kStars);
    wrapped(field_name[ERR_FLD_LOCATION], f.location);
    wrapped(field_name[ERR_FLD_ERROR], f.error);
    write(u"*\n%s%-12.12s%s\n", u"*  ", field_name[ERR_FLD_TIME], f.time);
    plain(field_name[ERR_FLD_RELEASE], f.release);
    plain(field_name[ERR_FLD_COMPONENT], f.component);
    plain(field_name[ERR_FLD_VERSION], f.version);
    plain(field_name[ERR_FLD_RC], f.rc);
    plain(field_name[ERR_FLD_MODULE], f.module);
    plain(field_name[ERR_FLD_LINE], f.line);
    wrapped(field_name[ERR_FLD_DETAIL], f.detail);
    plain(field_name[ERR_FLD_SYSCALL], f.syscall);
    plain(field_name[ERR_FLD_ERRNO], f.err_no);
    wrapped(field_name[ERR_FLD_ERRNO_TEXT], f.errno_text);
    plain(field_name[ERR_FLD_COUNTER], f.counter);
    write(u"*\n");
    write(u"%s\n\n", kStars);
    return 0;
}
