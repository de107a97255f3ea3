// The boxed hexadecimal dump of a message in the trace.
#include "ms/ms_internal.h"
#include "runtime/u16printf.h"

namespace {

const VUN_UTF16 kRuler[] = u"+--------+-------------------------------------+------------------+\n";

}  // namespace

// line must hold 69 units for offsets of up to six digits: 11 for the offset column, 36 for the
// digits and group blanks, 2 to open the text column, 16 characters, 3 to close the line, and the
// terminator.
void MsITraceLine(const unsigned char* bytes, VUN_UTF16* line, unsigned offset, unsigned count) {
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    int n = sprintf_sU16(line, MS_TRACE_LINE_LEN, u"%c %06d %c ", u'|', static_cast<int>(offset), u'|');
    if (n < 0) n = 0;
    VUN_UTF16* p = line + n;
    for (unsigned i = 0; i < 16; ++i) {
        // Places beyond count are filled with blanks so that the right-hand column stays aligned.
        if (i < count) {
            *p++ = kHex[bytes[i] >> 4];
            *p++ = kHex[bytes[i] & 15];
        } else {
            *p++ = u' ';
            *p++ = u' ';
        }
        if (i % 4 == 3) *p++ = u' ';
    }
    *p++ = u'|';
    *p++ = u' ';
    for (unsigned i = 0; i < 16; ++i)
        *p++ = i >= count ? u' ' : (bytes[i] >= 32 && bytes[i] <= 126 ? bytes[i] : u'.');
    *p++ = u' ';
    *p++ = u'|';
    *p++ = u'\n';
    *p = 0;
}

void MsIPrintBinary(TRACE_HANDLE trace, const void* bytes, int len, bool force) {
    if (!MsTrcOn(force ? 1 : 2) || len < 0) return;
    const auto* b = static_cast<const unsigned char*>(bytes);
    VUN_UTF16 line[MS_TRACE_LINE_LEN];
    // The lock is held for the whole box, so lines of other threads that take it cannot fall
    // between.
    DpLock();
    EntLev = 2;
    DpTrc(trace, kRuler);
    DpTrc(trace, u"%c Offset %c Data (%d bytes)\n", u'|', u'|', len);
    DpTrc(trace, kRuler);
    unsigned offset = 0;
    // A do loop, so a length of 0 still prints one blank row without reading bytes. 20 bytes give
    // two rows, of 16 and 4.
    do {
        const unsigned left = static_cast<unsigned>(len) - offset;
        const unsigned count = left < 16 ? left : 16;
        MsITraceLine(b + offset, line, offset, count);
        DpTrc(trace, u"%s", line);
        offset += 16;
    } while (offset < static_cast<unsigned>(len));
    DpTrc(trace, kRuler);
    DpUnlock();
}

void MsPrintBinary(TRACE_HANDLE trace, const void* bytes, int len) {
    MsIPrintBinary(trace, bytes, len, false);
}
