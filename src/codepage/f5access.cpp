// Accessors over the built-in data set: cursors over the code-page list and the
// segment directory, lookups, and the widening of stored rows into UTF-16 rows.
#include <cstring>

#include "codepage/f5data.h"

namespace {

// Java calls in from many threads: cursors and result buffers are per thread.
thread_local const unsigned char* h_F5_CPCursor = nullptr;
// Null until rscpf5g1_get_segment runs on this thread, so a cursor started on one thread cannot be
// continued on another.
thread_local const F5SegRecord* h_F5_SegCursor = nullptr;
thread_local VUN_UTF16 reconstructed_TCP00_row[kF5Tcp00WideUnits];
thread_local VUN_UTF16 reconstructed_TCPSEG_row[kF5SegWideUnits];
thread_local VUN_UTF16 f5_codepage_result[4];
thread_local VUN_UTF16 f5_segment_result[kF5IdBytes];

constexpr VUN_UTF16 duvi_utf16_cc_s[] = u"4103410241034110";

void fillBlank(VUN_UTF16* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = u' ';
}

void widen(VUN_UTF16* dst, const unsigned char* src, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
}

// Narrows n units to 7-bit bytes; false when a unit is above 0x7F, so that
// U+0131 cannot match the '1' of a row.
bool narrow7(char* dst, const VUN_UTF16* src, size_t n) {
    if (src == nullptr) return false;
    for (size_t i = 0; i < n; ++i) {
        if (src[i] > 0x7F) return false;
        dst[i] = static_cast<char>(src[i]);
    }
    return true;
}

// One blank in the first byte ends the list, so no real row may start with a blank.
bool rowEnd(const unsigned char* row) { return row[0] == ' '; }

bool segEnd(const F5SegRecord* rec) { return rec->id[0] == ' '; }

const unsigned char* findRowF5access(const char* cp) {
    // A linear search that relies on no row order; if a page occurred twice, the first row would
    // win.
    for (const unsigned char* row = F5_TCP00contents; !rowEnd(row); row += kF5Tcp00RowBytes) {
        if (std::memcmp(row, cp, 4) == 0) return row;
    }
    return nullptr;
}

}  // namespace

// Sets the cursor without advancing it, so the first rscpf5f2_get_codepage call returns the same
// page again. For a list of pages A and B the sequence is f1 A, f2 A, f2 B, f2 null.
const VUN_UTF16* rscpf5f1_get_codepage() {
    h_F5_CPCursor = F5_TCP00contents;
    if (rowEnd(h_F5_CPCursor)) return nullptr;
    widen(f5_codepage_result, h_F5_CPCursor, 4);
    return f5_codepage_result;
}

const VUN_UTF16* rscpf5f2_get_codepage() {
    // At the end row the cursor stays put, so further calls keep returning null until f1 restarts
    // the list.
    if (h_F5_CPCursor == nullptr || rowEnd(h_F5_CPCursor)) return nullptr;
    widen(f5_codepage_result, h_F5_CPCursor, 4);
    h_F5_CPCursor += kF5Tcp00RowBytes;
    return f5_codepage_result;
}

// Bytes 92-96 of the row name its build segment. A page that is listed but whose segment is not in
// the directory is reported as not found, so callers need not test for that case themselves.
const unsigned char* rscpf5gir_get_f5_codepage_raw(const VUN_UTF16* codepage) {
    char cp[4];
    if (!narrow7(cp, codepage, 4)) return nullptr;
    const unsigned char* row = findRowF5access(cp);
    if (row == nullptr) return nullptr;
    // A blank build segment matches no directory record (ids never start blank).
    return rscpf5gsr_get_f5_segment_raw(reinterpret_cast<const char*>(row) + 92) != nullptr ? row : nullptr;
}

const VUN_UTF16* rscpf5gi_get_f5_codepage(const VUN_UTF16* codepage) {
    const unsigned char* row = rscpf5gir_get_f5_codepage_raw(codepage);
    if (row == nullptr) return nullptr;
    rscpf5d00__decompress_tcp00(reconstructed_TCP00_row, row);
    return reconstructed_TCP00_row;
}

// Turns 97 stored bytes into 113 units by inserting 16 zeros that are not stored: bytes 0-85 keep
// their place, units 86-101 are '0', bytes 86-91 move to 102-107 and bytes 92-96 to 108-112.
void rscpf5d00__decompress_tcp00(VUN_UTF16* row, const unsigned char* stored) {
    if (row == nullptr || stored == nullptr) return;
    fillBlank(row, kF5Tcp00WideUnits);
    widen(row, stored, 86);
    for (size_t i = 86; i < 102; ++i) row[i] = u'0';
    widen(row + 102, stored + 86, 6);
    widen(row + 108, stored + 92, 5);
}

bool rscpf5d01__decompress_tcp01(VUN_UTF16* row, const unsigned char** pos) {
    if (row == nullptr || pos == nullptr || *pos == nullptr) return false;
    fillBlank(row, kF5Tcp01WideUnits);
    const unsigned char* p = *pos;
    // Both values are big-endian. The bytes 00 41 00 20 AC give number 65 and code 0x20AC, so the
    // row starts with "00065" and ends with "0020AC".
    unsigned number = (p[0] << 8) | p[1];
    // Number 0 marks the end record. The position is not moved, so a repeated call gives false
    // again instead of running past the list.
    if (number == 0) return false;
    unsigned long code = (static_cast<unsigned long>(p[2]) << 16) | (p[3] << 8) | p[4];
    // Five decimal and six hexadecimal digits, written directly: every layout
    // of the cache widens all records.
    for (int i = 4; i >= 0; --i, number /= 10) row[i] = static_cast<VUN_UTF16>(u'0' + number % 10);
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    // Digits are taken from the low end, so the field fills from right to left. Six digits cover
    // the 24-bit code and occupy units 35-40, the last of the row.
    for (int i = 5; i >= 0; --i, code >>= 4) row[35 + i] = kHex[code & 15];
    *pos = p + kF5Tcp01RecordBytes;
    return true;
}

// Works like the code-page cursor: the first id is returned here and once more by the next
// rscpf5g2_get_segment call.
const VUN_UTF16* rscpf5g1_get_segment() {
    h_F5_SegCursor = F5_SEG;
    if (segEnd(h_F5_SegCursor)) return nullptr;
    widen(f5_segment_result, reinterpret_cast<const unsigned char*>(h_F5_SegCursor->id), kF5IdBytes);
    return f5_segment_result;
}

const VUN_UTF16* rscpf5g2_get_segment() {
    if (h_F5_SegCursor == nullptr || segEnd(h_F5_SegCursor)) return nullptr;
    widen(f5_segment_result, reinterpret_cast<const unsigned char*>(h_F5_SegCursor->id), kF5IdBytes);
    ++h_F5_SegCursor;
    return f5_segment_result;
}

// Reads exactly 5 bytes of id, so it needs no terminator and may point into the middle of a stored
// row, as the code-page lookup does.
const F5SegRecord* rscpf5gsr_get_f5_segment_raw(const char* id) {
    if (id == nullptr) return nullptr;
    for (size_t i = 0; i < kF5IdBytes; ++i) {
        if (static_cast<unsigned char>(id[i]) > 0x7F) return nullptr;
    }
    for (const F5SegRecord* rec = F5_SEG; !segEnd(rec); ++rec) {
        if (std::memcmp(rec->id, id, kF5IdBytes) == 0) return rec;
    }
    return nullptr;
}

const VUN_UTF16* rscpf5gs_get_f5_segment(const VUN_UTF16* id) {
    char bytes[kF5IdBytes];
    if (!narrow7(bytes, id, kF5IdBytes)) return nullptr;
    const F5SegRecord* rec = rscpf5gsr_get_f5_segment_raw(bytes);
    if (rec == nullptr) return nullptr;
    fillBlank(reconstructed_TCPSEG_row, kF5SegWideUnits);
    widen(reconstructed_TCPSEG_row, reinterpret_cast<const unsigned char*>(rec->id), kF5IdBytes);
    // Indexed by the low two bits of the kind, so the index stays within the four letters: kind 2
    // gives 'R', and 0 leaves a blank.
    static constexpr VUN_UTF16 kLetters[4] = {u' ', u'M', u'R', u'S'};
    // The letter follows directly after the 5-unit id; units 6-71 stay blank from the fill above.
    reconstructed_TCPSEG_row[5] = kLetters[rec->kind & 3];
    return reconstructed_TCPSEG_row;
}

// Returns a constant shared by all threads, which no later call overwrites, unlike the row and
// cursor results.
const VUN_UTF16* rscpg_utf16_cc() { return duvi_utf16_cc_s; }
