// Admin-storage requests and replies on the client side: builders of request
// bodies and parsers of reply bodies and blocks.
#include <cstring>

#include "admin/admin_internal.h"
#include "admin/adtl.h"
#include "process/dptrc.h"
#include "runtime/u16printf.h"

namespace {

// Builds the bodies of storage requests and takes reply bodies apart. A body starts with four
// bytes for type, name length, offset and value length, followed by the name of 20 units and the
// value area. The public builders pick a type and hand over to a few shared helpers, which check
// the arguments, clear the body and fill it in that order. The parsers copy what they find into
// buffers of the calling thread and return pointers into them, so a result holds only until the
// same parser runs again in that thread.
constexpr int kStorageRequestsName = 4;  // byte offsets in the internal body
// Units in each record of a long text; together they make the 200 units, and the pieces start at
// 0, 70 and 140.
constexpr int kPieceLen[3] = {70, 70, 60};

unsigned char* Bytes(VUN_UTF16* body) { return reinterpret_cast<unsigned char*>(body); }
const unsigned char* Bytes(const VUN_UTF16* body) { return reinterpret_cast<const unsigned char*>(body); }

bool NoName(const VUN_UTF16* name) { return name == nullptr || name[0] == 0; }

// Clears the body and writes the four head bytes.
void Head(VUN_UTF16* body, int type, int nameLen, int valueLen, int offset = 0) {
    // Clears the whole body, so it has to run before the name and value are written; whatever a
    // builder leaves out is sent as 0. Each number must fit a byte, which the largest offset, 140,
    // does.
    unsigned char* b = Bytes(body);
    std::memset(b, 0, AD_STRG_BODY_LEN);
    b[0] = static_cast<unsigned char>(type);
    b[1] = static_cast<unsigned char>(nameLen);
    b[2] = static_cast<unsigned char>(offset);
    b[3] = static_cast<unsigned char>(valueLen);
}

// Copies 20 units without stopping at a 0, so the caller's name must be a full field of that size,
// padded if the text is shorter.
void Name(VUN_UTF16* body, const VUN_UTF16* name) {
    std::memcpy(Bytes(body) + kStorageRequestsName, name, AD_STRG_NAME_LEN * sizeof(VUN_UTF16));
}

int Plain(VUN_UTF16* body, int type, int valueLen) {
    if (body == nullptr) return AD_STRG_INVALID_ARG;
    Head(body, type, AD_STRG_NAME_LEN, valueLen);
    return 0;
}

// A read of part of the list: the value area carries four big-endian numbers, with skip and count
// between two marks. For skip 20 and count 10 the words are mark, 20, 10, mark.
int Window(VUN_UTF16* body, int type, int valueLen, int skip, int count) {
    if (body == nullptr) return AD_STRG_INVALID_ARG;
    Head(body, type, AD_STRG_NAME_LEN, valueLen);
    unsigned char* v = Bytes(body) + kAdValueOffset;
    AdPutBig32(v, AD_STRG_READALL_MARK);
    AdPutBig32(v + 4, skip);
    AdPutBig32(v + 8, count);
    AdPutBig32(v + 12, AD_STRG_READALL_MARK);
    return 0;
}

// The arguments are tested before Head, so a refused call leaves the body as it was. The name must
// be non-empty and have 20 readable units.
int NamedStorageRequests(VUN_UTF16* body, int type, int valueLen, const VUN_UTF16* name) {
    if (body == nullptr || NoName(name)) return AD_STRG_INVALID_ARG;
    Head(body, type, AD_STRG_NAME_LEN, valueLen);
    Name(body, name);
    return 0;
}

// The numbers go out high byte first, four bytes each, the form in which AdtlStrgRspGetIntg reads
// them back.
int Integers(VUN_UTF16* body, int type, const VUN_UTF16* name, const int* values) {
    if (values == nullptr) return AD_STRG_INVALID_ARG;
    const int rc = NamedStorageRequests(body, type, AD_STRG_INT_COUNT, name);
    if (rc != 0) return rc;
    for (int i = 0; i < AD_STRG_INT_COUNT; i++) AdPutBig32(Bytes(body) + kAdValueOffset + 4 * i, values[i]);
    return 0;
}

// Copies all 40 units of the value, also those behind a 0, so the caller must supply a full field.
int TextStorageRequests(VUN_UTF16* body, int type, const VUN_UTF16* name, const VUN_UTF16* value) {
    if (value == nullptr) return AD_STRG_INVALID_ARG;
    const int rc = NamedStorageRequests(body, type, AD_STRG_TEXT_LEN, name);
    if (rc != 0) return rc;
    std::memcpy(Bytes(body) + kAdValueOffset, value, AD_STRG_TEXT_LEN * sizeof(VUN_UTF16));
    return 0;
}

// The three pieces of a 200-unit value.
int LongText(AD_RECORD* recs, int firstType, const VUN_UTF16* name, const VUN_UTF16* value) {
    // Fills only the bodies of three records, which recs must have room for; their opcodes are
    // left to the caller. The value is read over its full 200 units.
    if (recs == nullptr || NoName(name) || value == nullptr) return AD_STRG_INVALID_ARG;
    int offset = 0;
    for (int i = 0; i < 3; i++) {
        VUN_UTF16* body = recs[i].body;
        // Only the first record carries the caller's type; the two that follow are write records
        // even when the text is being created. The offset in the head tells where the piece
        // belongs: 0, 70, then 140.
        Head(body, i == 0 ? firstType : STRG_TYPE_WRITE_LC, AD_STRG_NAME_LEN, kPieceLen[i], offset);
        Name(body, name);
        std::memcpy(Bytes(body) + kAdValueOffset, value + offset,
                    static_cast<size_t>(kPieceLen[i]) * sizeof(VUN_UTF16));
        offset += kPieceLen[i];
    }
    return 0;
}

// Units before the first 0 (at most width), trailing blanks left out.
int TextLen(const VUN_UTF16* s, int width) {
    // "AB" followed by blanks gives 2, a field of blanks gives 0, and blanks inside the text
    // count. The second loop starts from the first 0, so units behind it have no influence.
    int n = 0;
    while (n < width && s[n] != 0) n++;
    while (n > 0 && s[n - 1] == u' ') n--;
    return n;
}

int BodyType(const VUN_UTF16* body) { return Bytes(body)[0]; }

// One set of members for each parser, so an integer result stays valid while a text reply is
// parsed. Name and text value share entry because they lie next to each other in the body and are
// copied in one go.
struct ParserBuffers {
    VUN_UTF16 intgName[AD_STRG_NAME_LEN];
    VUN_UTF16 entry[AD_STRG_NAME_LEN + AD_STRG_TEXT_LEN];
    VUN_UTF16 longName[AD_STRG_NAME_LEN];
    VUN_UTF16 longValue[AD_STRG_LTEXT_LEN + 1];
};

// Per thread: Java threads read replies side by side.
ParserBuffers& Buffers() {
    thread_local ParserBuffers b{};
    return b;
}

}  // namespace

int AdtlStrgBldRqReadall(VUN_UTF16* body) { return Plain(body, STRG_TYPE_READALL, 10); }
// The plain form asks for the full list, this one for count entries after the first skip; neither
// names an entry. The same pairing holds for the integer, text and long text builders below.
int AdtlStrgBldRqReadall2(VUN_UTF16* body, int skip, int count) {
    return Window(body, STRG_TYPE_READALL_OFFSET, 10, skip, count);
}
int AdtlStrgBldRqReadallIntg(VUN_UTF16* body) { return Plain(body, STRG_TYPE_READALL_I, 10); }
int AdtlStrgBldRqReadallIntg2(VUN_UTF16* body, int skip, int count) {
    return Window(body, STRG_TYPE_READALL_OFFSET_I, 10, skip, count);
}
int AdtlStrgBldRqReadallText(VUN_UTF16* body) { return Plain(body, STRG_TYPE_READALL_C, 40); }
int AdtlStrgBldRqReadallText2(VUN_UTF16* body, int skip, int count) {
    return Window(body, STRG_TYPE_READALL_OFFSET_C, 40, skip, count);
}
int AdtlStrgBldRqReadallLongText(VUN_UTF16* body) { return Plain(body, STRG_TYPE_READALL_LC, 40); }
int AdtlStrgBldRqReadallTextLong2(VUN_UTF16* body, int skip, int count) {
    return Window(body, STRG_TYPE_READALL_OFFSET_LC, 40, skip, count);
}
int AdtlStrgBldRqReadIntg(VUN_UTF16* body, const VUN_UTF16* name) {
    return NamedStorageRequests(body, STRG_TYPE_READ_I, 10, name);
}
int AdtlStrgBldRqReadText(VUN_UTF16* body, const VUN_UTF16* name) {
    return NamedStorageRequests(body, STRG_TYPE_READ_C, 40, name);
}
int AdtlStrgBldRqReadLongText(VUN_UTF16* body, const VUN_UTF16* name) {
    return NamedStorageRequests(body, STRG_TYPE_READ_LC, 0, name);
}
int AdtlStrgBldRqWriteIntg(VUN_UTF16* body, const VUN_UTF16* name, const int* values) {
    return Integers(body, STRG_TYPE_WRITE_I, name, values);
}
int AdtlStrgBldRqCreateIntg(VUN_UTF16* body, const VUN_UTF16* name, const int* values) {
    return Integers(body, STRG_TYPE_CREATE_I, name, values);
}
int AdtlStrgBldRqWriteText(VUN_UTF16* body, const VUN_UTF16* name, const VUN_UTF16* value) {
    return TextStorageRequests(body, STRG_TYPE_WRITE_C, name, value);
}
int AdtlStrgBldRqCreateText(VUN_UTF16* body, const VUN_UTF16* name, const VUN_UTF16* value) {
    return TextStorageRequests(body, STRG_TYPE_CREATE_C, name, value);
}
// Pads the name itself, so it accepts a shorter text that ends in 0, while the other builders need
// all 20 units. "ABC" is sent as ABC and 17 blanks; units beyond the twentieth are not looked at.
int AdtlStrgBldRqDelIntg(VUN_UTF16* body, const VUN_UTF16* name) {
    if (body == nullptr || NoName(name)) return AD_STRG_INVALID_ARG;
    VUN_UTF16 field[AD_STRG_NAME_LEN];
    int i = 0;
    for (; i < AD_STRG_NAME_LEN && name[i] != 0; i++) field[i] = name[i];
    for (; i < AD_STRG_NAME_LEN; i++) field[i] = u' ';
    return NamedStorageRequests(body, STRG_TYPE_DEL_I, 0, field);
}
int AdtlStrgBldRqDelText(VUN_UTF16* body, const VUN_UTF16* name) {
    return NamedStorageRequests(body, STRG_TYPE_DEL_C, 0, name);
}
int AdtlStrgBldRqDelLongText(VUN_UTF16* body, const VUN_UTF16* name) {
    return NamedStorageRequests(body, STRG_TYPE_DEL_LC, 0, name);
}
int AdtlStrgBldRqDump(VUN_UTF16* body) {
    if (body == nullptr) return AD_STRG_INVALID_ARG;
    Head(body, STRG_TYPE_DUMP, 0, 0);
    return 0;
}
int AdtlStrgBldRqInv(VUN_UTF16* body) {
    if (body == nullptr) return AD_STRG_INVALID_ARG;
    Head(body, STRG_TYPE_INVALID, 0, 0);
    return 0;
}

int AdtlStrgBldRqWriteLongText(AD_RECORD* recs, const VUN_UTF16* name, const VUN_UTF16* value) {
    // Tested here because the loop below reads the value before LongText has its turn; recs and
    // name are left to LongText.
    if (value == nullptr) return AD_STRG_INVALID_ARG;
    // The value is a text: up to 200 units go whole, a longer one is refused
    // rather than sent empty, which would erase the stored text.
    VUN_UTF16 field[AD_STRG_LTEXT_LEN] = {};
    int n = 0;
    for (; value[n] != 0; n++) {
        // Stands before the store, so field[200] is not written. A text of exactly 200 units
        // leaves the loop at its 0 and passes; one of 201 units is refused. A shorter text leaves
        // zeros behind it in the field.
        if (n == AD_STRG_LTEXT_LEN) return AD_STRG_INVALID_ARG;
        field[n] = value[n];
    }
    return LongText(recs, STRG_TYPE_WRITE_LC, name, field);
}

// Takes the value as a full field of 200 units, not as a text that ends in 0: a shorter buffer
// would be read beyond its end.
int AdtlStrgBldRqCreateLongText(AD_RECORD* recs, const VUN_UTF16* name, const VUN_UTF16* value) {
    return LongText(recs, STRG_TYPE_CREATE_LC, name, value);
}

// The type is tested before the name is copied, so a refused body leaves the earlier result
// intact. The name returned has no closing 0 when it fills its field; use nameLen, which leaves
// out trailing blanks, or nameWidth.
int AdtlStrgRspGetIntg(const VUN_UTF16* body, const VUN_UTF16** name, int* nameWidth, int* nameLen,
                       int* values) {
    if (body == nullptr || name == nullptr || nameWidth == nullptr || nameLen == nullptr || values == nullptr)
        return AD_STRG_INVALID_ARG;
    const int type = BodyType(body);
    if (type != STRG_TYPE_READ_I && type != STRG_TYPE_READALL_I) return AD_STRG_INVALID_ARG;
    ParserBuffers& b = Buffers();
    std::memcpy(b.intgName, Bytes(body) + kStorageRequestsName, sizeof b.intgName);
    *name = b.intgName;
    *nameWidth = AD_STRG_NAME_LEN;
    *nameLen = TextLen(b.intgName, AD_STRG_NAME_LEN);
    for (int i = 0; i < AD_STRG_INT_COUNT; i++) values[i] = AdGetBig32(Bytes(body) + kAdValueOffset + 4 * i);
    return 0;
}

// Name and value are returned as two pointers into one buffer, 20 units apart. There is no 0
// between or behind them, so the lengths have to be used.
int AdtlStrgRspGetText(const VUN_UTF16* body, const VUN_UTF16** name, int* nameWidth, int* nameLen,
                       const VUN_UTF16** value, int* valueWidth, int* valueLen) {
    if (body == nullptr || name == nullptr || nameWidth == nullptr || nameLen == nullptr ||
        value == nullptr || valueWidth == nullptr || valueLen == nullptr)
        return AD_STRG_INVALID_ARG;
    const int type = BodyType(body);
    if (type != STRG_TYPE_READ_C && type != STRG_TYPE_READALL_C) return AD_STRG_INVALID_ARG;
    ParserBuffers& b = Buffers();
    std::memcpy(b.entry, Bytes(body) + kStorageRequestsName, sizeof b.entry);
    *name = b.entry;
    *nameWidth = AD_STRG_NAME_LEN;
    *nameLen = TextLen(b.entry, AD_STRG_NAME_LEN);
    *value = b.entry + AD_STRG_NAME_LEN;
    *valueWidth = AD_STRG_TEXT_LEN;
    *valueLen = TextLen(*value, AD_STRG_TEXT_LEN);
    return 0;
}

// Collects three records in block order into one text. If the block holds several complete texts,
// the last one is returned; a block that ends in the middle of a text is refused, even if a
// complete one came before.
int AdtlStrgRspGetLongText(const AD_BLOCK* block, int blockLen, const VUN_UTF16** name, int* nameWidth,
                           int* nameLen, const VUN_UTF16** value, int* valueWidth, int* valueLen) {
    static const VUN_UTF16 who[] = u"AdtlStrgRspGetLongText";
    if (name == nullptr || nameWidth == nullptr || nameLen == nullptr || value == nullptr ||
        valueWidth == nullptr || valueLen == nullptr)
        return AD_STRG_INVALID_ARG;
    // Assembled apart and handed out only when a text is complete.
    VUN_UTF16 gotName[AD_STRG_NAME_LEN];
    VUN_UTF16 gotValue[AD_STRG_LTEXT_LEN];
    VUN_UTF16 doneName[AD_STRG_NAME_LEN];
    VUN_UTF16 doneValue[AD_STRG_LTEXT_LEN];
    bool complete = false;
    int piece = 0;
    unsigned char state = 1;
    do {
        AD_RECORD* rec = nullptr;
        const int rc = AdReadRec(block, blockLen, &state, &rec);
        if (rc != 0) {
            if (ct_level.load(std::memory_order_relaxed) >= 1) {
                VUN_UTF16 text[32];
                DpTrcAtLevel(tf.load(), 1, u"%s: AdReadRec (rc=%s)\n", who, AdErrorText(rc, text));
            }
            return rc;
        }
        if (rec == nullptr) return AD_STRG_INVALID_ARG;
        const unsigned char* b = Bytes(rec->body);
        const int type = b[0];
        // Records of other types are passed over. In a do loop, continue goes to the test at the
        // bottom, so the walk still ends when state is no longer 2.
        if (type != STRG_TYPE_READ_LC && type != STRG_TYPE_WRITE_LC && type != STRG_TYPE_CREATE_LC &&
            type != STRG_TYPE_DEL_LC)
            continue;
        // An error in one piece ends the call with that code, even when a complete text was found
        // earlier.
        if (rec->errcode != 0) return rec->errcode;
        if (rec->opcode != AD_RZL_STRG) return AD_STRG_INVALID_ARG;
        // The place follows from the count of pieces seen, not from the offset in the record's
        // head, so the records must come in their sending order.
        const int offset = piece == 0 ? 0 : piece == 1 ? 70 : 140;
        std::memcpy(gotValue + offset, b + kAdValueOffset,
                    static_cast<size_t>(kPieceLen[piece]) * sizeof(VUN_UTF16));
        if (piece == 0) std::memcpy(gotName, b + kStorageRequestsName, sizeof gotName);
        // With the third piece the text is set aside and the count starts again, so a following
        // text can overwrite gotValue without harm to the finished one.
        if (++piece == 3) {
            piece = 0;
            std::memcpy(doneName, gotName, sizeof doneName);
            std::memcpy(doneValue, gotValue, sizeof doneValue);
            complete = true;
        }
    } while (state == 2);
    // Six records pass with piece back at 0; four leave it at 1 and are refused. The thread's
    // buffers are written only after this test, so a failed call keeps the previous result.
    if (!complete || piece != 0) return AD_STRG_INVALID_ARG;
    ParserBuffers& out = Buffers();
    std::memcpy(out.longName, doneName, sizeof doneName);
    std::memcpy(out.longValue, doneValue, sizeof doneValue);
    out.longValue[AD_STRG_LTEXT_LEN] = 0;
    *name = out.longName;
    *nameWidth = AD_STRG_NAME_LEN;
    *nameLen = TextLen(out.longName, AD_STRG_NAME_LEN);
    *value = out.longValue;
    *valueWidth = AD_STRG_LTEXT_LEN;
    *valueLen = TextLen(out.longValue, AD_STRG_LTEXT_LEN);
    return 0;
}

// 1 stands for integers, 2 for texts, 3 for long texts. Other types, writes and deletes among
// them, give 0, as does a null body.
int AdtlStrgGetType(const VUN_UTF16* body) {
    if (body == nullptr) return 0;
    switch (BodyType(body)) {
        case STRG_TYPE_READ_I:
        case STRG_TYPE_READALL_OFFSET_I:
        case STRG_TYPE_READALL_I:
            return 1;
        case STRG_TYPE_READ_C:
        case STRG_TYPE_READALL_OFFSET_C:
        case STRG_TYPE_READALL_C:
            return 2;
        case STRG_TYPE_READ_LC:
        case STRG_TYPE_READALL_OFFSET_LC:
        case STRG_TYPE_READALL_LC:
            return 3;
        default:
            return 0;
    }
}

// The text is in buf for known and unknown codes alike, though the pointer returned for a known
// code is the constant, not buf. The size of buf is not passed: it needs at least 22 units, for
// the 21 of AD_RZL_STRG_NOT_FOUND and the closing 0.
const VUN_UTF16* AdtlErrorText(int code, VUN_UTF16* buf) {
    if (buf == nullptr) return nullptr;
    const VUN_UTF16* name = nullptr;
    switch (code) {
        case 0:
            name = u"VUN_O_K";
            break;
        case AD_STRG_ERROR:
            name = u"AD_STRG_ERROR";
            break;
        case AD_STRG_INVALID_ARG:
            name = u"AD_STRG_INVALID_ARG";
            break;
        case AD_STRG_NOT_INITED:
            name = u"AD_STRG_NOT_INITED";
            break;
        case AD_RZL_STRG_NOT_FOUND:
            name = u"AD_RZL_STRG_NOT_FOUND";
            break;
        case AD_RZL_STRG_EXISTS:
            name = u"AD_RZL_STRG_EXISTS";
            break;
        case AD_RZL_STRG_ERROR:
            name = u"AD_RZL_STRG_ERROR";
            break;
        case AD_RZL_ACCESS_DENIED:
            name = u"AD_RZL_ACCESS_DENIED";
            break;
        default:
            sprintfU16(buf, u"%d", code);
            return buf;
    }
    std::memcpy(buf, name, (std::char_traits<char16_t>::length(name) + 1) * sizeof(VUN_UTF16));
    return name;
}
