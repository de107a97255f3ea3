// Moving the error information between the calling thread, caller memory and
// the network form, and replacing single fields.
#include <cstdarg>
#include <cstring>
#include <memory>

#include "process/errinfo_internal.h"
#include "runtime/a7e8conv.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/utfwrap.h"

using namespace vun::err;

namespace {

// Carries a thread's error record out to caller memory or network bytes and back in, and edits
// single fields in place. The incoming roads, ErrCpNetToInt and ErrCpTo, pass CheckRecord before
// their data counts as the thread's record; the outgoing ones copy or convert what is there. The
// record and its length in the thread area are the shared state, and they must change together.
// ErrReplace builds the new text first and then lets Splice move the strings, which ErrCpTo also
// relies on to renumber a copied record.
constexpr const VUN_UTF16* kNetFile = u"" __FILE__;
constexpr unsigned char kEbcdicEye[] = {0x5C, 0xC5, 0xD9, 0xD9, 0x5C};

// Writes value as field n of the thread's record; the rest moves behind it.
int Splice(ERR_THREAD_AREA* area, int n, const VUN_UTF16* value) {
    // Needs a length of at most ERR_INFO_MAX, because the whole record is copied to the stack
    // below; ErrReplace checks that first. With length 100, a value of 3 units at 40 and a new one
    // of 5, the 57 units from 43 on move to 45 and the length becomes 102.
    int length = area->length;
    const VUN_UTF16* old = FieldOf(area->record, length, n);
    if (old == nullptr) return ERRINFO_RC_INCOMPLETE;
    int at = static_cast<int>(old - area->record);
    int old_len = static_cast<int>(strlenU16(old));
    int new_len = static_cast<int>(strlenU16(value));
    int total = length - old_len + new_len;
    if (total > ERR_INFO_MAX) {
        ErrorLine(kNetFile, __LINE__, u"ErrReplace: error info too large");
        return ERRINFO_RC_TOO_LARGE;
    }
    // The tail is taken from a copy because its old and new places in the record can overlap,
    // which memcpy does not allow.
    VUN_UTF16 copy[ERR_INFO_MAX];
    memcpy(copy, area->record, length * sizeof(VUN_UTF16));
    int tail = at + old_len;  // the old value's NUL and everything after it
    memcpy(area->record + at, value, new_len * sizeof(VUN_UTF16));
    memcpy(area->record + at + new_len, copy + tail, (length - tail) * sizeof(VUN_UTF16));
    area->length = total;
    return ERRINFO_RC_OK;
}

// Formats a field's format and values (at most 499 units); for ERROR and
// DETAIL also their message number and value list.
void FormatField(const VUN_UTF16* format, bool split, va_list ap, VUN_UTF16* value, VUN_UTF16* msg_no,
                 VUN_UTF16* vargs) {
    if (format == nullptr) format = dummy_err_info;
    const VUN_UTF16* rest = format;
    msg_no[0] = 0;
    vargs[0] = 0;
    // From "(12345)host %s port %d" msg_no gets "12345" and rest starts at "host". Without a
    // leading number msg_no stays empty, and so does vargs.
    if (split) SplitMsgNo(format, kMsgNoLen, msg_no, &rest);
    va_list ap1;
    // The values may be read twice, once for the text and once for the list, so each pass works on
    // its own copy of ap.
    va_copy(ap1, ap);
    value[0] = 0;
    vsnprintf_sU16(value, ERR_INFO_MAX, rest, ap1);
    va_end(ap1);
    if (split && msg_no[0] != 0) {
        VUN_UTF16 list[ERR_INFO_MAX + 1];
        // The filtered format of the example is "%s;;;;%d", so the values "a" and 80 give
        // "a;;;;80".
        FmtFilter(list, ERR_INFO_MAX + 1, rest);
        va_list ap2;
        va_copy(ap2, ap);
        vsnprintf_sU16(vargs, ERR_INFO_MAX, list, ap2);
        va_end(ap2);
    }
}

}  // namespace

int ErrCpIntToNet2(unsigned char* output, int* output_length, int output_size, const VUN_UTF16* record,
                   int record_length) {
    if (output == nullptr || output_size < 0 || record_length < 0 ||
        (record == nullptr && record_length > 0)) {
        return ERRINFO_RC_CONVERSION;
    }
    int written = 0;
    // An empty record skips the converter and succeeds with 0 bytes written. On failure
    // *output_length is left as it was.
    if (record_length > 0 && UcnToUtf8nFastOverlap_2(reinterpret_cast<char*>(output), output_size, &written,
                                                     record, record_length) != 0) {
        return ERRINFO_RC_CONVERSION;
    }
    if (output_length != nullptr) *output_length = written;
    return ERRINFO_RC_OK;
}

int ErrCpIntToNet(unsigned char* output, int* output_length, int output_size) {
    ERR_THREAD_AREA* area = Area();
    if (area == nullptr || !Buffers(area)) return ERRINFO_RC_NO_MEMORY;
    return ErrCpIntToNet2(output, output_length, output_size, area->record, area->length);
}

int ErrCpNetToInt(const unsigned char* bytes, int length) {
    ERR_THREAD_AREA* area = Area();
    if (area == nullptr || !Buffers(area)) return ERRINFO_RC_NO_MEMORY;
    // Null or negative input is treated as empty and then fails the eyecatcher test.
    if (bytes == nullptr || length < 0) length = 0;
    bool ebcdic = length >= 5 && memcmp(bytes, kEbcdicEye, 5) == 0;
    // EBCDIC is one unit a byte; UTF-8 may take three bytes a unit.
    int limit = ebcdic ? ERR_INFO_MAX : ERR_INFO_NET_MAX;
    if (length > limit) {
        ErrorLine(kNetFile, __LINE__, u"ErrCpNetToInt2: internal area too small (%d<%d)", limit, length);
        return ERRINFO_RC_TOO_LARGE;
    }
    int units = 0;
    if (ebcdic) {
        // Conversion writes straight into the thread's record, so from here on the previous record
        // is lost even if the input is refused. A form over the limit returns earlier and leaves
        // it intact.
        E8nToUcn(area->record, reinterpret_cast<const char*>(bytes), length);
        units = length;
    } else if (length > 0) {
        if (Utf8nToUcnFastOverlap_2(area->record, ERR_INFO_MAX, &units, reinterpret_cast<const char*>(bytes),
                                    length) != 0) {
            // The buffer may be partly overwritten, so the thread is left with no record.
            area->length = 0;
            return ERRINFO_RC_CONVERSION;
        }
    }
    int nuls = 0;
    RecordCheck check = CheckRecord(area->record, units, &nuls);
    if (check == RecordCheck::kEyecatcher) {
        ErrorLine(kNetFile, __LINE__, u"ErrCpNetToInt: bad err info (eyecatcher destroyed)");
        ErrPrBadInfo(area->record, units, u"bad err info");
    } else if (check == RecordCheck::kIncomplete) {
        ErrorLine(kNetFile, __LINE__, u"ErrCpNetToInt: error info incomplete (%d fields only)", nuls);
    }
    if (check != RecordCheck::kOk) {
        // The length must match the received text before ErrClear runs, not the record it
        // overwrote. Incomplete input returns the same code as a bad eyecatcher.
        area->length = units;
        ErrClear();
        return ERRINFO_RC_BAD_EYECATCHER;
    }
    area->length = units;
    return ERRINFO_RC_OK;
}

int ErrCpTo(const VUN_UTF16* record, int length) {
    int nuls = 0;
    // Checked before the thread's area is touched, so a refused record leaves the current one in
    // place.
    RecordCheck check = CheckRecord(record, length, &nuls);
    if (check == RecordCheck::kEyecatcher) {
        ErrorLine(kNetFile, __LINE__, u"ErrCpTo: bad err info (eyecatcher destroyed)");
        if (record != nullptr && length > 0) ErrPrBadInfo(record, length, u"bad err info");
        return ERRINFO_RC_BAD_EYECATCHER;
    }
    if (check == RecordCheck::kIncomplete) {
        ErrorLine(kNetFile, __LINE__, u"ErrCpTo: error info incomplete (%d fields only)", nuls);
        return ERRINFO_RC_BAD_EYECATCHER;
    }
    ERR_THREAD_AREA* area = Area();
    if (area == nullptr || !Buffers(area)) return ERRINFO_RC_NO_MEMORY;
    if (length > ERR_INFO_MAX) {
        ErrorLine(kNetFile, __LINE__, u"ErrCpTo: error info too large (%d bytes)", length);
        return ERRINFO_RC_TOO_LARGE;
    }
    memcpy(area->record, record, length * sizeof(VUN_UTF16));
    area->length = length;
    ++area->counter;
    // The copy gets this thread's own count instead of the sender's. The result is not passed on:
    // if a longer number does not fit in 500 units, the old one stays and the call still succeeds.
    ErrReplace(ERR_FLD_COUNTER, area->counter);
    return ERRINFO_RC_OK;
}

int ErrCpFrom(VUN_UTF16* buffer, int size) {
    ERR_THREAD_AREA* area = Area();
    if (area == nullptr || !Buffers(area)) return ERRINFO_RC_NO_MEMORY;
    // Both size and length count UTF-16 units. With no record, even a null buffer of size 0
    // succeeds and nothing is written.
    if (size < area->length || (buffer == nullptr && area->length > 0)) {
        ErrorLine(kNetFile, __LINE__, u"ErrCpFrom: user error area too small (%d bytes)", size);
        return ERRINFO_RC_TOO_LARGE;
    }
    if (area->length > 0) memcpy(buffer, area->record, area->length * sizeof(VUN_UTF16));
    return ERRINFO_RC_OK;
}

int ErrReplace(int field, ...) {
    ERR_THREAD_AREA* area = Area();
    if (area == nullptr) return ERRINFO_RC_NO_MEMORY;
    if (area->record == nullptr || area->length == 0) {
        InfoLine(2, u"ErrReplace: no error info available\n");
        return ERRINFO_RC_NO_INFO;
    }
    switch (field) {
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
        case 18:
        case 19:
            break;
        // The eyecatchers, field 1 and the time (10) cannot be replaced.
        default:
            return ERRINFO_RC_BAD_FIELD;
    }
    if (area->length > ERR_INFO_MAX) return ERRINFO_RC_BAD_LENGTH;
    if (FieldOf(area->record, area->length, field) == nullptr) return ERRINFO_RC_INCOMPLETE;

    // The new text is complete in these buffers before the record moves, so an argument may point
    // into the record itself, as the texts from the readers do.
    VUN_UTF16 value[ERR_INFO_MAX], msg_no[16], vargs[ERR_INFO_MAX];
    value[0] = 0;
    va_list ap;
    va_start(ap, field);
    switch (field) {
        case 2:
        case 9:
        case 15:
        case 16:
        case 18: {
            const VUN_UTF16* format = va_arg(ap, const VUN_UTF16*);
            // Only ERROR and DETAIL have a message number split off; the other three are just
            // formatted.
            FormatField(format, field == 2 || field == 9, ap, value, msg_no, vargs);
            break;
        }
        case 3:
        case 14: {
            int n = va_arg(ap, int);
            // Zero is stored as an empty field here, while ERRNO below stores "0".
            if (n != 0) snprintf_sU16(value, 16, u"%d", n);
            break;
        }
        case 12: {
            int n = va_arg(ap, int);
            snprintf_sU16(value, 16, u"%d", n);
            // vargs is borrowed for the errno text, which goes to field 13 further down.
            ErrPrErrno2(n, vargs, 128);
            break;
        }
        default: {
            const VUN_UTF16* text = va_arg(ap, const VUN_UTF16*);
            // These fields take plain text, so a "%" in it stays literal. At most 499 units fit
            // with the NUL, and null empties the field.
            if (text != nullptr && strnlenU16(text, ERR_INFO_MAX) >= static_cast<size_t>(ERR_INFO_MAX)) {
                va_end(ap);
                ErrorLine(kNetFile, __LINE__, u"ErrReplace: error info too large");
                return ERRINFO_RC_TOO_LARGE;
            }
            if (text != nullptr) strcpy_sU16(value, ERR_INFO_MAX, text);
            break;
        }
    }
    va_end(ap);
    int rc = Splice(area, field, value);
    if (rc != ERRINFO_RC_OK) return rc;
    if (field == 2 || field == 9) {
        // Number and value list follow the new text, and are emptied if it has no number, so they
        // never describe the old one. Splice finds its field afresh, since the earlier call may
        // have shifted it. If a later step fails, the earlier ones stay in effect.
        rc = Splice(area, field == 2 ? 16 : 18, msg_no);
        if (rc == ERRINFO_RC_OK) rc = Splice(area, field == 2 ? 17 : 19, vargs);
    } else if (field == 12) {
        rc = Splice(area, 13, vargs);
    }
    return rc;
}
