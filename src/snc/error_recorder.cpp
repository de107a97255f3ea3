// The session error record, GSS-API status texts and the thread's error
// information built from them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "process/dptrc.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

namespace {

constexpr char kErrorRecorderModule[] = "krn/snc/sncxxut";

// The status part worth showing: a routine error alone, except that a plain
// failure shows its calling error or supplementary bits when it has them.
OM_uint32 ShownMajor(OM_uint32 major) {
    // GSS-API packs three fields into a major status: the calling error in the top byte, the
    // routine error in the next byte and supplementary bits in the low half. 0x000C0001 gives
    // 0x000C0000, since a specific routine error says enough, while 0x000D0002 is a plain failure
    // and gives 0x00000002.
    OM_uint32 routine = major & GSS_ROUTINE_ERROR_MASK;
    if (routine == 0) return major;
    if (routine != GSS_S_FAILURE) return routine;
    // The calling error is tested first and so hides supplementary bits: 0x010D0002 gives
    // 0x01000000.
    if ((major & GSS_CALLING_ERROR_MASK) != 0) return major & GSS_CALLING_ERROR_MASK;
    if ((major & GSS_SUPPLEMENTARY_MASK) != 0) return major & GSS_SUPPLEMENTARY_MASK;
    return GSS_S_FAILURE;
}

// "GSS-API(maj): " or "GSS-API(min): " and the status in words (one call, no
// continuation); the library's buffer goes to `owned` for release.
std::string StatusText(const SNC_ADAPTER* adapter, const char* function, OM_uint32 value, int type,
                       gss_buffer_desc* owned, bool* failed) {
    // Stays empty when there is no adapter, when the call fails or when it yields no text; the
    // numeric fallback below serves all three cases.
    std::string words;
    if (adapter != nullptr) {
        OM_uint32 minor = 0;
        OM_uint32 context = 0;
        OM_uint32 rc = SncICall<gss_display_status_f>(adapter, GSS_SLOT_DISPLAY_STATUS, &minor, value, type,
                                                      adapter->mech_oid, &context, owned);
        // A value above 0xFFFF has routine or calling error bits. Supplementary bits alone still
        // count as success.
        if (rc > 0xFFFF) {
            *failed = true;
            // The failure is only traced here, because SncPErrFunc would come straight back to
            // this function for its own texts.
            if (SncTraced(1))
                SncPDevTrace(1,
                             type == GSS_C_GSS_CODE
                                 ? "%.32s%.32s: gss_display_status(%.32s,maj_stat=0x%08lx) failed!\n"
                                 : "%.32s%.32s: gss_display_status(%.32s,min_stat=0x%08lx) failed\n",
                             "*** ERROR => ", function, adapter->prefix, (unsigned long)value);
        } else if (owned->value != nullptr) {
            // A GSS buffer carries a length and need not end in a null byte, so the copy stops at
            // the length or at the first null byte, whichever comes first.
            words.assign(static_cast<const char*>(owned->value),
                         strnlen(static_cast<const char*>(owned->value), owned->length));
        }
    }
    if (words.empty()) {
        // The text needs 24 bytes: 15 characters of words, eight hex digits and the null.
        char unknown[32];
        std::snprintf(unknown, sizeof unknown, "Unknown Code 0x%08lx", (unsigned long)value);
        words = unknown;
    }
    // With the 14-character label in front, a status text is at most 314 characters long.
    if (words.size() > 300) words.resize(300);
    return (type == GSS_C_GSS_CODE ? "GSS-API(maj): " : "GSS-API(min): ") + words;
}

// The recorder's own status texts: a failed release is not reported, since
// reporting it would display and release again without end.
void ReleaseQuietly(const SNC_ADAPTER* adapter, gss_buffer_desc* buffer) {
    // Without an adapter StatusText has not filled the buffer, and a zero length means there is
    // nothing to give back.
    if (adapter != nullptr && buffer->length != 0) {
        OM_uint32 minor = 0;
        SncICall<gss_release_buffer_f>(adapter, GSS_SLOT_RELEASE_BUFFER, &minor, buffer);
    }
    *buffer = gss_buffer_desc{0, nullptr};
}

// Places texts after the record in its one allocation.
class RecordBuilder {
public:
    // One block holds the structure and its texts, so a single free of the record releases
    // everything. When the allocation fails get() returns null and Put must not be called.
    explicit RecordBuilder(size_t text_bytes)
        : rec_(static_cast<SNC_ERR_RECORD*>(SncPXAlloc(sizeof(SNC_ERR_RECORD) + text_bytes, true))),
          next_(rec_ != nullptr ? reinterpret_cast<char*>(rec_ + 1) : nullptr) {}
    SNC_ERR_RECORD* get() const { return rec_; }
    // There is no bounds check: text_bytes must cover the length of each text plus one byte per
    // call. "abc" moves next_ on by four bytes.
    const char* Put(const void* bytes, size_t length) {
        char* at = next_;
        if (length > 0) std::memcpy(at, bytes, length);
        at[length] = 0;
        next_ += length + 1;
        return at;
    }
    const char* Put(const std::string& s) { return Put(s.data(), s.size()); }

private:
    SNC_ERR_RECORD* rec_;
    char* next_;
};

}  // namespace

void SncIFreeErrRecord(SNC_HDL_DESC* desc) {
    if (desc == nullptr) return;
    std::free(desc->err);
    desc->err = nullptr;
}

// Goes through the library that made the buffer and clears the descriptor even when the release
// fails, so a second call with it does nothing. A failure is passed to SncPErrFunc, which frees
// its own buffers with ReleaseQuietly and therefore does not return here. The flags ask for a
// trace only, so the thread's error information stays as it was.
void SncPReleaseBuffer(const SNC_ADAPTER* adapter, const char* caller, int line, gss_buffer_t buffer) {
    if (buffer == nullptr || buffer->length == 0) return;
    if (adapter != nullptr) {
        OM_uint32 minor = 0;
        OM_uint32 major = SncICall<gss_release_buffer_f>(adapter, GSS_SLOT_RELEASE_BUFFER, &minor, buffer);
        if (major != GSS_S_COMPLETE)
            SncPErrFunc(nullptr, adapter, SNCERR_PLAUSI, caller, "gss_release_buffer", major, minor,
                        "Cleanup: trying to release buffer failed", "gss_buffer_desc", buffer->value,
                        buffer->length, "sncxx*.c", line, SNC_ERR_TRACE);
    }
    *buffer = gss_buffer_desc{0, nullptr};
}

// Gathers the status texts and the detail first, allocates once for their exact total, fills the
// record, then traces it, sets the thread's error and finally hands the record to desc or frees
// it. desc, adapter and the string arguments may be null.
void SncPErrFunc(SNC_HDL_DESC* desc, const SNC_ADAPTER* adapter, int code, const char* function,
                 const char* gss_call, OM_uint32 major, OM_uint32 minor, const char* message,
                 const char* detail_name, const void* detail, size_t detail_len, const char* file, int line,
                 int flags) {
    // With an invalid handle the error is still traced and set for the thread; just nothing is
    // stored in the session.
    if (!SncIHdlValid(desc)) desc = nullptr;
    bool first = true;
    if (desc != nullptr) {
        // The first error since the count was zero is taken as the cause. Later ones raise the
        // count but leave last_major, last_minor and a stored record alone.
        first = ++desc->err_count == 1;
        if (first) {
            // A record kept from before the count restarted would otherwise block the assignment
            // at the end and be reported for the new error.
            SncIFreeErrRecord(desc);
            desc->last_major = major;
            desc->last_minor = minor;
        }
    }
    if (function == nullptr) function = "?";
    if (file == nullptr) file = "?";
    if (gss_call == nullptr) gss_call = "";
    if (message == nullptr) message = "";

    OM_uint32 shown = ShownMajor(major);
    gss_buffer_desc major_buf{0, nullptr};
    gss_buffer_desc minor_buf{0, nullptr};
    bool display_failed = false;
    std::string major_text;
    std::string minor_text;
    if (major != 0) {
        major_text = StatusText(adapter, function, shown, GSS_C_GSS_CODE, &major_buf, &display_failed);
        // The minor status is turned into words only beside a nonzero major, so an SNC error
        // without a GSS-API failure has neither text.
        if (minor != 0)
            minor_text = StatusText(adapter, function, minor, GSS_C_MECH_CODE, &minor_buf, &display_failed);
    }

    // The detail: bytes as given, or name="text" cut to 260 characters.
    bool text_detail = (flags & SNC_ERR_TEXT) != 0;
    std::string detail_bytes;
    if (text_detail) {
        const char* value = detail != nullptr ? static_cast<const char*>(detail) : "";
        // A zero detail_len means a null-terminated string; otherwise the length is an upper
        // limit.
        size_t n = detail_len != 0 ? strnlen(value, detail_len) : std::strlen(value);
        // 100 characters of name, 260 of value, three of punctuation and the null make 364 bytes,
        // so the closing quote is not cut off.
        char formatted[400];
        std::snprintf(formatted, sizeof formatted, "%.100s=\"%.*s\"",
                      detail_name != nullptr ? detail_name : "arg", int(n < 260 ? n : 260), value);
        detail_bytes = formatted;
    } else if (detail != nullptr) {
        size_t n = detail_len != 0 ? detail_len : std::strlen(static_cast<const char*>(detail));
        detail_bytes.assign(static_cast<const char*>(detail), n);
    }

    const char* adapter_text = adapter != nullptr ? adapter->ident : nullptr;
    // The 8 pays for one null byte for each text placed below: function, file, call, two status
    // texts, adapter, message and detail. A further Put needs its length and another byte added
    // here.
    size_t text_bytes = std::strlen(function) + std::strlen(file) + std::strlen(gss_call) +
                        major_text.size() + minor_text.size() +
                        (adapter_text != nullptr ? std::strlen(adapter_text) : 0) + std::strlen(message) +
                        detail_bytes.size() + 8;
    RecordBuilder builder(text_bytes);
    SNC_ERR_RECORD* rec = builder.get();
    // Without memory only this trace line is written, but control must still reach the release of
    // the two status buffers below.
    if (rec == nullptr) {
        SncPDevTraceErr(kErrorRecorderModule, __LINE__, "%.32s: unable to save error information", function);
    } else {
        rec->function = builder.Put(function, std::strlen(function));
        rec->file = builder.Put(file, std::strlen(file));
        rec->gss_call = builder.Put(gss_call, std::strlen(gss_call));
        rec->major_text = builder.Put(major_text);
        rec->minor_text = builder.Put(minor_text);
        rec->adapter =
            adapter_text != nullptr ? builder.Put(adapter_text, std::strlen(adapter_text)) : nullptr;
        rec->message = builder.Put(message, std::strlen(message));
        rec->detail = reinterpret_cast<const unsigned char*>(builder.Put(detail_bytes));
        // The detail may hold null bytes, so readers need this length; it leaves out the null that
        // Put appends.
        rec->detail_len = detail_bytes.size();
        rec->major = shown;
        rec->minor = minor;
        rec->line = uint32_t(line);
        rec->code = code;
        rec->display_failed = display_failed;
        rec->detail_is_text = text_detail;

        // Tracing does not depend on first, so follow-up errors show up in the trace although they
        // are not kept.
        if ((flags & SNC_ERR_TRACE) != 0 && SncTraced(1)) {
            SncPDevTrace(1, "%.32s%.32s()==%.32s  [%.15s %u]\n", "*** ERROR => ", function,
                         SncErrorName(code), file, unsigned(line));
            if (!major_text.empty()) SncPDevTrace(1, "      %.256s\n", major_text.c_str());
            if (!minor_text.empty()) SncPDevTrace(1, "      %.256s\n", minor_text.c_str());
            if (text_detail || detail_bytes.empty()) {
                if (*message != 0) SncPDevTrace(1, "    %.256s\n", message);
                if (!detail_bytes.empty()) SncPDevTrace(1, "    %.256s\n", detail_bytes.c_str());
            } else {
                int level = ct_level.load();
                // The trace level sets how much of a binary detail is dumped: everything from
                // level 3, 1024 bytes at level 2 and 256 below that.
                size_t maximum = level >= 3 ? detail_bytes.size() : level == 2 ? 1024 : 256;
                SncPHexDump(1, message, detail_bytes.data(), detail_bytes.size(), maximum);
            }
        }

        // Follow-up errors must not replace the cause in the thread's error information. Without a
        // session first stays true, so such an error is set every time.
        if ((flags & SNC_ERR_THREAD) != 0 && first) {
            std::string part[3];
            std::string detail_text = text_detail ? detail_bytes : std::string();
            if (!major_text.empty()) {
                part[0] = major_text;
                int next = 1;
                if (!minor_text.empty()) part[next++] = minor_text;
                // Three parts have to do for up to four texts. With a minor text and a text detail
                // the message is dropped; with a minor text and a binary detail the message takes
                // the third part; without a minor text it takes the second.
                if (minor_text.empty() || !text_detail) part[next] = message;
                if (text_detail) part[2] = detail_text;
            } else {
                part[0] = SncErrorName(code);
                part[1] = *message != 0 ? message : SncErrorDescription(code);
                part[2] = detail_text;
            }
            // The precisions add up to 252 characters with both line breaks, so the text and its
            // null fit.
            char text[256];
            std::snprintf(text, sizeof text, "%.60s%.2s%.70s%.2s%.120s", part[0].c_str(),
                          part[0].empty() ? "" : "\n", part[1].c_str(),
                          !part[1].empty() && !part[2].empty() ? "\n" : "", part[2].c_str());
            SncPErrSetSys(file, line, (flags & SNC_ERR_LOGFLAG) != 0 ? 1 : 0, text, code, function, gss_call,
                          0, snc_MakeSafeFmtString, nullptr, nullptr, nullptr, nullptr);
        }
    }

    // The library's buffers go back on both paths, before the return for a missing record.
    ReleaseQuietly(adapter, &major_buf);
    ReleaseQuietly(adapter, &minor_buf);
    if (rec == nullptr) return;
    // The slot is free for the first error, or for a later one when the first could not be
    // allocated. In any other case the record has served the trace and the thread and is freed.
    if (desc != nullptr && desc->err == nullptr)
        desc->err = rec;
    else
        std::free(rec);
}

void SncPHexDumpLine(int level, const void* address, size_t offset, size_t count) {
    if (count > 16) count = 16;
    const auto* bytes = static_cast<const unsigned char*>(address);
    static const char kHex[] = "0123456789abcdef";
    char line[128];
    // Writes 11 characters for offsets up to 0xfffff and at most 22 for a 64-bit one. The 36 of
    // the hex part and 18 of the text part follow, so 76 at most stay within both the buffer and
    // the trace precision.
    int n = std::snprintf(line, sizeof line, "  0x%05lx  ", (unsigned long)offset);
    for (size_t i = 0; i < 16; ++i) {
        line[n++] = i < count ? kHex[bytes[i] >> 4] : ' ';
        line[n++] = i < count ? kHex[bytes[i] & 15] : ' ';
        if (i % 4 == 3) line[n++] = ' ';
    }
    for (size_t i = 0; i < 16; ++i) {
        if (i == 0 || i == 8) line[n++] = ' ';
        // Positions past count become blanks, which keeps the columns of a short last line
        // aligned. Bytes from 128 up share entry 127, so the index stays below 128.
        unsigned code = i < count ? (bytes[i] < 128 ? bytes[i] : 127) : ' ';
        unsigned char local = snc_dbg_ascii_table[code];
        line[n++] = local != 0 ? char(local) : '.';
    }
    line[n] = 0;
    SncPDevTrace(level, "%.100s\n", line);
}

void SncPHexDump(int level, const char* label, const void* address, size_t length, size_t maximum) {
    // Checked once up front to spare the formatting of lines that would not be written; a level of
    // zero or less counts as 1.
    if (ct_level.load() < (level > 0 ? level : 1)) return;
    if (maximum > length) maximum = length;
    const char* scope = maximum == 0 ? "no" : maximum < length ? "head-only" : "full";
    SncPDevTrace(level, "  '%.50s' (addr=%p, len=%lu) %.16s hexdump\n", label != nullptr ? label : "",
                 address, (unsigned long)length, scope);
    const auto* bytes = static_cast<const unsigned char*>(address);
    // A maximum of 40 gives lines of 16, 16 and 8 bytes.
    for (size_t offset = 0; offset < maximum; offset += 16)
        SncPHexDumpLine(level, bytes + offset, offset, maximum - offset < 16 ? maximum - offset : 16);
}
