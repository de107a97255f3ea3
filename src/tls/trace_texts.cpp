// Texts of the layer's traces: time stamps, bounded appends, Base64 and the
// PEM form of certificates, and durations in days.
#include <cstdlib>

#include "process/dptrc.h"
#include "runtime/u16printf.h"
#include "tls/tls_host_list.h"
#include "tls/tls_internal.h"
#include "tls/tls_trace.h"

namespace {

// Builds the texts the layer's trace lines need. VunISSLDumpCert is the main path: it sizes a
// buffer, frames the Base64 of VunISSLb64enc with two chained VunISSLSafeStringAppend calls, and
// writes the result to the stream in sssltf. The other functions stand alone and write into what
// the caller lends them. No state is kept between calls. The last element of each name table is
// the text for an index out of range.
constexpr const VUN_UTF16* eng_monthsU[13] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun", u"Jul",
                                              u"Aug", u"Sep", u"Oct", u"Nov", u"Dec", u"???"};
constexpr const VUN_UTF16* eng_daysU[8] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat", u"???"};
constexpr char b64codes[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Writes a form like "Mon Jan  1 08:05:09 2024" in local time; a time of 0 stands for now. Text
// longer than the buffer is cut.
VUN_UTF16* VunISSLTimeStampStringU(VUN_UTF16* buffer, size_t size, time_t when) {
    if (buffer == nullptr || size == 0) return buffer;
    if (when == 0) when = std::time(nullptr);
    struct tm t {};
    localtime_r(&when, &t);
    // tm_year counts from 1900, so 2024 arrives as 124 and becomes 2024 by the addition. The masks
    // on all fields bound the number of digits printed.
    unsigned year = static_cast<unsigned>(t.tm_year) & 0x1fff;
    if (year <= 1900) year += 1900;
    const unsigned month = t.tm_mon & 0x3f, day = t.tm_wday & 0x3f;
    snprintfU(buffer, size, u"%3.3s %3.3s %2u %02u:%02u:%02u %04u", eng_daysU[day > 6 ? 7 : day],
              eng_monthsU[month > 11 ? 12 : month], static_cast<unsigned>(t.tm_mday & 0x3f),
              static_cast<unsigned>(t.tm_hour & 0x3f), static_cast<unsigned>(t.tm_min & 0x3f),
              static_cast<unsigned>(t.tm_sec & 0x3f), year);
    buffer[size - 1] = 0;
    return buffer;
}

// Returns the position of the new terminator, which the next call takes as its start. A limit
// counts the terminator too: 5 copies at most 4 units, and 0 means no limit.
size_t VunISSLSafeStringAppend(VUN_UTF16* destination, size_t size, size_t position, const VUN_UTF16* source,
                               size_t limit) {
    if (destination == nullptr || size < 2) return 0;
    // Nothing is written here; size - 1 tells a chained call that the buffer is full.
    if (position >= size - 1 || source == nullptr) return size - 1;
    size_t taken = 0;
    while (source[taken] != 0 && position < size && (limit == 0 || taken + 1 < limit)) {
        destination[position++] = source[taken++];
    }
    if (position == size) --position;  // the last unit is the terminator's
    destination[position] = 0;
    return position;
}

// Counts no terminator. For 100 bytes: 34 groups give 136 characters, and with line breaks 3 line
// feeds make it 139.
size_t VunISSLb64Length(size_t length, bool line_breaks) {
    const size_t chars = (length + 2) / 3 * 4;
    return line_breaks ? chars + (chars + 63) / 64 : chars;
}

// The destination must hold VunISSLb64Length units and gets no terminator, so the caller adds its
// own.
void VunISSLb64enc(const unsigned char* data, size_t length, bool line_breaks, VUN_UTF16* destination,
                   size_t* written) {
    size_t n = 0, line = 0;
    auto put = [&](char c) {
        destination[n++] = static_cast<unsigned char>(c);
        if (line_breaks && ++line == 64) {
            destination[n++] = u'\n';
            line = 0;
        }
    };
    for (size_t i = 0; i < length; i += 3) {
        // Missing bytes of the last group count as 0 for the bit shifts; the '=' below marks them
        // as absent.
        const unsigned b0 = data[i], b1 = i + 1 < length ? data[i + 1] : 0,
                       b2 = i + 2 < length ? data[i + 2] : 0;
        put(b64codes[b0 >> 2]);
        put(b64codes[((b0 & 3) << 4) | (b1 >> 4)]);
        put(i + 1 < length ? b64codes[((b1 & 15) << 2) | (b2 >> 6)] : '=');
        put(i + 2 < length ? b64codes[b2 & 63] : '=');
    }
    // A last line of exactly 64 characters already has its line feed, so only a shorter one gets
    // it here.
    if (line_breaks && line != 0) destination[n++] = u'\n';
    if (written != nullptr) *written = n;
}

void VunISSLDumpCert(int level, const VUN_UTF16* label, const unsigned char* certificate, size_t length) {
    if (ct_level < level) return;
    FILE* fp = sssltf.load();
    if (certificate == nullptr || length == 0) {
        DpTrcAtLevel(fp, level, u" %.128s contains no data { &cert= %p, cert_len= %lu }\n", label,
                     static_cast<const void*>(certificate), static_cast<unsigned long>(length));
        return;
    }
    DpTrcAtLevel(fp, level, u"Base64-Dump of %.128s (len=%lu bytes)\n", label,
                 static_cast<unsigned long>(length));
    // Each started line takes 65 units: 100 bytes give 136 characters, 3 lines and 195 units. The
    // extra 512 hold the BEGIN and END lines and the terminator.
    const size_t room = ((length + 2) / 3 * 4 + 63) / 64 * 65 + 512;
    auto* text = static_cast<VUN_UTF16*>(std::malloc(room * sizeof(VUN_UTF16)));
    if (text == nullptr) {
        DpTrcAtLevel(fp, level, u"%.64s(): mallocU(%lu) failed!\n", u"VunISSLDumpCert",
                     static_cast<unsigned long>(room));
        return;
    }
    size_t n = VunISSLSafeStringAppend(text, room, 0, u"-----BEGIN CERTIFICATE-----\n", 0);
    size_t written = 0;
    VunISSLb64enc(certificate, length, true, text + n, &written);
    // The append starts right behind the encoder's output and also supplies the terminator missing
    // there.
    n = VunISSLSafeStringAppend(text, room, n + written, u"-----END CERTIFICATE-----\n", 0);

    // Long texts go out in pieces that end at a line feed.
    DpLock();
    size_t at = 0;
    // A piece runs from 6000 units on to the next line feed. As lines have at most 65 units, it
    // stays below the 6143 that go out in one call.
    while (n - at > 6143) {
        size_t cut = at + 6000;
        while (cut < n && text[cut] != u'\n') ++cut;
        cut = cut < n ? cut + 1 : n;
        DpTrcAtLevel(fp, level, u"%.*s", static_cast<int>(cut - at), text + at);
        at = cut;
    }
    if (at < n) DpTrcAtLevel(fp, level, u"%.*s", static_cast<int>(n - at), text + at);
    DpUnlock();
    std::free(text);
}

// Returns whole days and splits off the rest: 90061 seconds are 1 day, 1 hour, 1 minute and 1
// second. Output pointers may be null.
long kelmssl_convert_time_dhms(long seconds, int* hours, int* minutes, int* rest_seconds) {
    if (hours != nullptr) *hours = static_cast<int>(seconds / 3600 % 24);
    if (minutes != nullptr) *minutes = static_cast<int>(seconds / 60 % 60);
    if (rest_seconds != nullptr) *rest_seconds = static_cast<int>(seconds % 60);
    return seconds / 86400;
}
