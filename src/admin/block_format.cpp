// The admin block header, record initialisers, decimal and text fields, the
// EBCDIC header form and the block dump.
#include <climits>
#include <cstring>

#include "admin/admin.h"
#include "process/dptrc.h"
#include "runtime/a7e8conv.h"
#include "runtime/utfwrap.h"

// Turns the numbers and texts of an admin block into their fixed-width fields and back, sets up
// empty blocks and records, recodes the header for EBCDIC peers and traces a block. Byte and
// UTF-16 fields share one pair of templates, so both follow the same padding and failure rules. A
// block starts with a record count of 0, which the writer in block_io.cpp rewrites after each
// append. The two capacities below are shared by all threads and belong together: the second is
// the header plus the first times the record size.
std::atomic<int> ad_max_recs{AD_DEFAULT_MAX_RECS};
std::atomic<int> ad_scratch_len{AD_HEAD_LEN + AD_DEFAULT_MAX_RECS * AD_REC_EXT_LEN};

namespace {

// AdCheckBlkHeader compares all AD_EYECATCH_LEN bytes, closing zero included, with its own copy of
// this text, so the two must stay equal.
const char kBlockFormatEyecatcher[AD_EYECATCH_LEN] = "AD-EYECATCH";

// One writer for bytes and UTF-16 units.
template <class C>
int NumToField(int value, C* field, int n) {
    if (field == nullptr || n <= 0) return -1;
    for (int i = 0; i < n; i++) field[i] = C(' ');
    // INT_MIN has no positive counterpart in an int, so negating it below would overflow.
    if (value == INT_MIN) {
        field[0] = C('*');
        return -1;
    }
    unsigned v = static_cast<unsigned>(value < 0 ? -value : value);
    int pos = n - 1;
    // Digits go in from the right, and the body runs at least once so that 0 gives one digit. It
    // ends with v above 0 when the field is too short.
    for (;;) {
        field[pos] = static_cast<C>('0' + v % 10);
        v /= 10;
        if (v == 0 || pos == 0) break;
        pos--;
    }
    if (v == 0 && value >= 0) return 0;
    // A minus sign needs a free place left of the digits: with n = 3, -12 gives "-12", while -123
    // fills the field and ends as "*23" with -1.
    if (v == 0 && pos > 0) {
        field[pos - 1] = C('-');
        return 0;
    }
    field[0] = C('*');
    return -1;
}

// Skips leading blanks, takes one optional minus and stops at the first non-digit, so "  12 x"
// reads as 12. The result -1 means no number but is also what "-1" reads as.
template <class C>
int FieldToNum(const C* field, int n) {
    if (field == nullptr || n <= 0) return -1;
    int i = 0;
    while (i < n && field[i] == C(' ')) i++;
    if (i == n) return -1;
    bool negative = false;
    if (field[i] == C('-')) {
        negative = true;
        i++;
    }
    // Digits beyond the range of an int read as no number.
    long long value = 0;
    int digits = 0;
    for (; i < n && field[i] >= C('0') && field[i] <= C('9'); i++, digits++) {
        value = value * 10 + (field[i] - C('0'));
        // Checked at each digit, so the 64-bit value cannot overflow however long the field. As
        // the sign comes later, INT_MIN is refused too.
        if (value > INT_MAX) return -1;
    }
    if (digits == 0) return -1;
    return static_cast<int>(negative ? -value : value);
}

const VUN_UTF16* TypeName(unsigned char type) {
    return type == AD_REQUEST ? u"AD_REQUEST" : type == AD_REPLY ? u"AD_REPLY  " : u"????";
}

}  // namespace

void AdInitBlk(AD_BLOCK* block) {
    std::memcpy(block->eyecatcher, kBlockFormatEyecatcher, AD_EYECATCH_LEN);
    block->version = AD_VERSION;
    block->type = AD_REQUEST;
    AdNumToUtf8(AD_REC_EXT_LEN, block->recSize, AD_NUM_FIELD_LEN);
    AdNumToUtf8(0, block->recCount, AD_NUM_FIELD_LEN);
}

void AdInitRec(AD_RECORD* rec) {
    rec->opcode = rec->ser = rec->ex = rec->errcode = 0;
    for (VUN_UTF16& u : rec->body) u = u' ';
}

void AdInitRecExt(AD_RECORD_EXT* rec) {
    rec->opcode = rec->ser = rec->ex = rec->errcode = 0;
    std::memset(rec->body, ' ', AD_BODY_LEN);
}

int AdNumToUtf8(int value, char* field, int n) { return NumToField(value, field, n); }
int AdNumToStr(int value, VUN_UTF16* field, int n) { return NumToField(value, field, n); }
int AdUtf8ToNum(const char* field, int n) { return FieldToNum(field, n); }
int AdStrToNum(const VUN_UTF16* field, int n) { return FieldToNum(field, n); }

// The converters' _2 forms blank-fill what they leave of the destination,
// whatever their code, so the field needs no blanks beforehand.
int AdCvtStrToUtf8(const VUN_UTF16* src, const VUN_UTF16* srcEnd, unsigned char* dst, unsigned char* dstEnd) {
    return UcnToUtf8n_2(&dst, dstEnd, &src, srcEnd);
}

int AdCvtStrToUC(const unsigned char* src, const unsigned char* srcEnd, VUN_UTF16* dst, VUN_UTF16* dstEnd) {
    return Utf8nToUcn_2(&dst, dstEnd, &src, srcEnd);
}

void AdBlkConvertToForeign(AD_BLOCK* block) {
    A7nToE8nInPlace(block->eyecatcher, AD_EYECATCH_LEN);
    A7nToE8nInPlace(block->recSize, AD_NUM_FIELD_LEN);
    A7nToE8nInPlace(block->recCount, AD_NUM_FIELD_LEN);
}

// Has to run before AdCheckBlkHeader, which expects the eyecatcher and both numbers in ASCII.
// Version, type and the records stay as they are.
void AdBlkConvertFromForeign(AD_BLOCK* block) {
    E8nToA7nInPlace(block->eyecatcher, AD_EYECATCH_LEN);
    E8nToA7nInPlace(block->recSize, AD_NUM_FIELD_LEN);
    E8nToA7nInPlace(block->recCount, AD_NUM_FIELD_LEN);
}

void AdTraceBlk(const AD_BLOCK* block) {
    if (block == nullptr || ct_level.load(std::memory_order_relaxed) < 2) return;
    VUN_UTF16 eyec[AD_EYECATCH_LEN] = {};
    for (int i = 0; i < AD_EYECATCH_LEN - 1 && block->eyecatcher[i] != 0; i++)
        eyec[i] = static_cast<unsigned char>(block->eyecatcher[i]);
    const int recSize = AdUtf8ToNum(block->recSize, AD_NUM_FIELD_LEN);
    const int count = AdUtf8ToNum(block->recCount, AD_NUM_FIELD_LEN);
    FILE* out = tf.load();
    DpTrcAtLevel(out, 2, u"eyec %s, vers %d, type %s, rec_size %d, rec_no %d\n", eyec,
                 static_cast<int>(block->version), TypeName(block->type), recSize, count);
    DpTrcAtLevel(out, 2, u"R# Op S# Ex Er  |\n");
    DpTrcAtLevel(out, 2, u"----------------+\n");
    const auto* recs =
        reinterpret_cast<const AD_RECORD_EXT*>(reinterpret_cast<const unsigned char*>(block) + AD_HEAD_LEN);
    // No block length is passed in, so the header's count is capped at the configured capacity. An
    // unreadable count is -1 and lists no records.
    const int limit = ad_max_recs.load(std::memory_order_relaxed);
    for (int i = 0; i < count && i < limit; i++) {
        DpTrcAtLevel(out, 2, u"%2d %2d %2d %2d %2d  |\n", i, static_cast<int>(recs[i].opcode),
                     static_cast<int>(recs[i].ser), static_cast<int>(recs[i].ex),
                     static_cast<int>(recs[i].errcode));
    }
    DpTrcAtLevel(out, 2, u"\n");
}
