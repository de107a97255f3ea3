// Reading the admin storage's replies: the answer of a single read, and the
// chunks of a bulk read collected into arrays, long texts joined from their
// three pieces. Every byte comes from the message server: records are
// checked before use and a broken chunk ends the read.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "admin/adtl.h"
#include "lg/lg_internal.h"
#include "runtime/u16ostext.h"
#include "runtime/u16string.h"

namespace {
const VUN_UTF16 kStorageRepliesFile[] = u"storage_replies.cpp";

// Byte offsets in a storage body (adtl.h).
constexpr int kBodyType = 0;
constexpr int kBodyOffset = 2;
constexpr int kBodyLength = 3;
constexpr int kBodyName = 4;
constexpr int kBodyValue = 44;

// The three pieces of a long text: value offset and length in units.
constexpr int kPieceOffset[3] = {0, 70, 140};
constexpr int kPieceLen[3] = {70, 70, 60};

const unsigned char* BytesStorageReplies(const AD_RECORD* rec) {
    return reinterpret_cast<const unsigned char*>(rec->body);
}

bool Accepted(const AD_RECORD* rec) { return rec->errcode == 0 && rec->opcode == AD_RZL_STRG; }

// The key without trailing blanks, terminated when shorter than 20 units.
void PutKey(VUN_UTF16* key, const VUN_UTF16* name, int nameLen) {
    std::memset(key, 0, LG_KEY_LEN * sizeof(VUN_UTF16));
    std::memcpy(key, name, static_cast<size_t>(nameLen) * sizeof(VUN_UTF16));
}

void PutText(VUN_UTF16* text, const VUN_UTF16* value, int valueLen, bool raw) {
    if (raw) {
        std::memcpy(text, value, LG_TEXT_LEN * sizeof(VUN_UTF16));
        return;
    }
    std::memset(text, 0, LG_TEXT_LEN * sizeof(VUN_UTF16));
    std::memcpy(text, value, static_cast<size_t>(valueLen) * sizeof(VUN_UTF16));
}

int ParseIntg(const AD_RECORD* rec, LG_INTG_ENTRY* out, const VUN_UTF16* who) {
    const VUN_UTF16* name = nullptr;
    int width = 0, nameLen = 0;
    const int rc = AdtlStrgRspGetIntg(rec->body, &name, &width, &nameLen, out->intg);
    if (rc != 0) {
        VUN_UTF16 text[32];
        MsTrcErrAt(kStorageRepliesFile, __LINE__, u"%s: AdtlStrgRspGetIntg (rc=%s)", who,
                   AdtlErrorText(rc, text));
        return LGEINTERN;
    }
    PutKey(out->key, name, nameLen);
    MsTrc(2, u"%s: AdtlStrgRspGetIntg = %.*s : [%d] [%d] [%d] [%d] [%d] [%d] [%d] [%d] [%d] [%d]\n", who,
          nameLen, name, out->intg[0], out->intg[1], out->intg[2], out->intg[3], out->intg[4], out->intg[5],
          out->intg[6], out->intg[7], out->intg[8], out->intg[9]);
    return 0;
}

// How a text read shows each entry: a single read with the value, a text bulk
// read in text mode with the whole 20-unit key and the value, a raw text bulk
// read (the group records) as a logon group, a bulk read of every kind with
// "logon group" for a group's record in place of its value.
enum TextLine { kTextLineValue, kTextLineWholeKey, kTextLineGroup, kTextLineAll };

int ParseText(const AD_RECORD* rec, LG_TEXT_ENTRY* out, bool raw, const VUN_UTF16* who, TextLine line) {
    const VUN_UTF16* name = nullptr;
    const VUN_UTF16* value = nullptr;
    int width = 0, nameLen = 0, valueWidth = 0, valueLen = 0;
    const int rc = AdtlStrgRspGetText(rec->body, &name, &width, &nameLen, &value, &valueWidth, &valueLen);
    if (rc != 0) {
        VUN_UTF16 text[32];
        MsTrcErrAt(kStorageRepliesFile, __LINE__, u"%s: AdtlStrgRspGetText (rc=%s)", who,
                   AdtlErrorText(rc, text));
        return LGEINTERN;
    }
    PutKey(out->key, name, nameLen);
    PutText(out->text, value, valueLen, raw);
    if (line == kTextLineGroup)
        MsTrc(2, u"%s: AdtlStrgRspGetText %.*s (logon group)\n", who, LG_KEY_LEN, name);
    else if (line == kTextLineWholeKey)
        MsTrc(2, u"%s: AdtlStrgRspGetText %.*s = %.*s\n", who, LG_KEY_LEN, name, valueLen, value);
    else if (line == kTextLineAll && std::memcmp(value, u"LG_EYECAT", 9 * sizeof(VUN_UTF16)) == 0)
        MsTrc(2, u"%s: AdtlStrgRspGetText %.*s = %s\n", who, nameLen, name, u"logon group");
    else
        MsTrc(2, u"%s: AdtlStrgRspGetText %.*s = %.*s\n", who, nameLen, name, valueLen, value);
    return 0;
}

// Walks the records of a block: fn(record) for each; a reader failure is -1
// after its line ("%s: AdReadRec failed (%d)" unless another is given).
template <class Fn>
int EachRecord(const AD_BLOCK* block, int len, const VUN_UTF16* who, Fn fn,
               const VUN_UTF16* failed = u"%s: AdReadRec failed (%d)") {
    unsigned char state = 1;
    do {
        AD_RECORD* rec = nullptr;
        const int rc = AdReadRec(block, len, &state, &rec);
        if (rc != 0) {
            MsTrcErrAt(kStorageRepliesFile, __LINE__, failed, who, rc);
            return LGEINTERN;
        }
        if (rec == nullptr) break;
        if (const int frc = fn(rec); frc != 0) return frc;
    } while (state == 2);
    return 0;
}

int KindOf(const AD_RECORD* rec, LG_STRG_KIND kind) {
    // A bulk read of one kind takes every accepted record as that kind.
    if (kind != LG_STRG_ALL) return kind;
    return AdtlStrgGetType(rec->body);
}

template <class T>
int Grow(T** array, int have, int more, const VUN_UTF16* who) {
    if (more == 0) return 0;
    void* grown = lg_realloc(*array, sizeof(T) * static_cast<size_t>(have + more));
    if (grown == nullptr) {
        VUN_UTF16 text[128] = {};
        strerror_rU16(errno != 0 ? errno : ENOMEM, text, 128);
        MsTrcErrAt(kStorageRepliesFile, __LINE__, u"%s: reallocR (rc=%s)", who, text);
        return LGENOMEM;
    }
    *array = static_cast<T*>(grown);
    return 0;
}
}  // namespace

void* (*lg_realloc)(void*, size_t) = std::realloc;

int LgIMapAdtl2LgRc(int code) {
    if (code == AD_RZL_STRG_NOT_FOUND) return LGENOENT;
    if (code == AD_RZL_ACCESS_DENIED) return LGEACCESSDENIED;
    return LGEINTERN;
}

int LgIReadSingleReply(const AD_BLOCK* block, int len, LG_STRG_KIND kind, bool raw, LG_INTG_ENTRY* intg,
                       LG_TEXT_ENTRY* text) {
    // The lines name the request's function.
    const VUN_UTF16* who = kind == LG_STRG_INTG ? u"LgIGetSingleIntgAdm" : u"LgIGetSingleTextAdm";
    bool answered = false;
    const int rc = EachRecord(block, len, who, [&](const AD_RECORD* rec) {
        if (answered || !Accepted(rec)) return 0;
        answered = true;
        return kind == LG_STRG_INTG ? ParseIntg(rec, intg, who)
                                    : ParseText(rec, text, raw, who, kTextLineValue);
    });
    if (rc != 0) return rc;
    return answered ? 0 : LGENOENT;
}

int LgIBulkAddChunk(LgBulk* bulk, const AD_BLOCK* block, int len, int* records, int* entries) {
    const VUN_UTF16* who = bulk->kind == LG_STRG_INTG   ? u"LgIGetAllIntgAdm"
                           : bulk->kind == LG_STRG_TEXT ? u"LgIGetAllTextAdm"
                                                        : u"LgIGetAllAdm2";
    *records = 0;
    *entries = 0;
    int count[4] = {};
    int firstType = 0;
    VUN_UTF16 firstKey[LG_KEY_LEN] = {};
    int rc = EachRecord(
        block, len, who,
        [&](const AD_RECORD* rec) {
            if (!Accepted(rec)) return 0;
            const int k = KindOf(rec, bulk->kind);
            if (k < 1 || k > 3) return 0;
            if (count[1] + count[2] + count[3] == 0) {
                firstType = BytesStorageReplies(rec)[kBodyType];
                std::memcpy(firstKey, BytesStorageReplies(rec) + kBodyName, sizeof firstKey);
            }
            ++count[k];
            return 0;
        },
        u"%s: AdReadRec (rc=%d)");
    if (rc != 0) return rc;
    *records = count[1] + count[2] + count[3];
    if (*records == 0) return 0;
    // A server that answers every offset with the same records would be asked forever.
    if (bulk->have_first && firstType == bulk->first_type &&
        std::memcmp(firstKey, bulk->first_key, sizeof firstKey) == 0) {
        MsTrcErrAt(kStorageRepliesFile, __LINE__, u"%s: chunk repeats the previous one", who);
        return LGEINTERN;
    }
    bulk->have_first = true;
    bulk->first_type = firstType;
    std::memcpy(bulk->first_key, firstKey, sizeof firstKey);
    if (bulk->intg_no + bulk->text_no + bulk->ltext_no + *records > LG_BULK_MAX_ENTRIES) {
        MsTrcErrAt(kStorageRepliesFile, __LINE__, u"%s: more than %d entries", who, LG_BULK_MAX_ENTRIES);
        return LGEINTERN;
    }
    if ((rc = Grow(&bulk->intg, bulk->intg_no, count[1], who)) != 0) return rc;
    if ((rc = Grow(&bulk->text, bulk->text_no, count[2], who)) != 0) return rc;
    if (count[3] > 0 && (rc = Grow(&bulk->ltext, bulk->ltext_no, count[3] / 3 + 1, who)) != 0) return rc;

    // Second pass; a long text is appended once its third piece came.
    int piece = 0;
    LG_LTEXT_ENTRY* joining = nullptr;
    VUN_UTF16 joinKey[LG_KEY_LEN] = {};
    rc = EachRecord(block, len, who, [&](const AD_RECORD* rec) {
        if (!Accepted(rec)) return 0;
        const int k = KindOf(rec, bulk->kind);
        if (k == 1) {
            if (piece != 0) return static_cast<int>(LGEINTERN);
            if (ParseIntg(rec, &bulk->intg[bulk->intg_no], who) != 0) return static_cast<int>(LGEINTERN);
            ++bulk->intg_no;
            ++*entries;
        } else if (k == 2) {
            if (piece != 0) return static_cast<int>(LGEINTERN);
            const TextLine line = bulk->kind == LG_STRG_ALL ? kTextLineAll
                                  : bulk->raw               ? kTextLineGroup
                                                            : kTextLineWholeKey;
            if (ParseText(rec, &bulk->text[bulk->text_no], bulk->raw, who, line) != 0)
                return static_cast<int>(LGEINTERN);
            ++bulk->text_no;
            ++*entries;
        } else if (k == 3) {
            const unsigned char* b = BytesStorageReplies(rec);
            const VUN_UTF16* name = reinterpret_cast<const VUN_UTF16*>(b + kBodyName);
            if (b[kBodyOffset] != kPieceOffset[piece] || b[kBodyLength] != kPieceLen[piece] ||
                (piece > 0 && std::memcmp(name, joinKey, sizeof joinKey) != 0)) {
                MsTrcErrAt(kStorageRepliesFile, __LINE__, u"%s: long-text piece out of order (%d/%d)", who,
                           b[kBodyOffset], b[kBodyLength]);
                return static_cast<int>(LGEINTERN);
            }
            if (piece == 0) {
                joining = &bulk->ltext[bulk->ltext_no];
                std::memcpy(joinKey, name, sizeof joinKey);
                int nameLen = LG_KEY_LEN;
                while (nameLen > 0 && (name[nameLen - 1] == u' ' || name[nameLen - 1] == 0)) --nameLen;
                PutKey(joining->key, name, nameLen);
            }
            std::memcpy(joining->ltext + kPieceOffset[piece], b + kBodyValue,
                        static_cast<size_t>(kPieceLen[piece]) * sizeof(VUN_UTF16));
            if (++piece == 3) {
                piece = 0;
                MsTrc(2, u"%s: long text %.*s\n", who, LG_KEY_LEN, joining->key);
                ++bulk->ltext_no;
                ++*entries;
            }
        }
        return 0;
    });
    if (rc != 0) return rc;
    // A text cut by the end of a full chunk comes again with the next one.
    if (piece != 0 && *records < LG_CHUNK) {
        MsTrcErrAt(kStorageRepliesFile, __LINE__, u"%s: long text cut at the end", who);
        return LGEINTERN;
    }
    return 0;
}

void LgIBulkFree(LgBulk* bulk) {
    std::free(bulk->intg);
    std::free(bulk->text);
    std::free(bulk->ltext);
    const LG_STRG_KIND kind = bulk->kind;
    const bool raw = bulk->raw;
    *bulk = LgBulk{};
    bulk->kind = kind;
    bulk->raw = raw;
}

int LgIDumpReply(const AD_BLOCK* block, int len) {
    static const VUN_UTF16 who[] = u"LgDumpAdm";
    bool refused = false;
    const int rc = EachRecord(
        block, len, who,
        [&](const AD_RECORD* rec) {
            if (rec->errcode != 0) {
                LgIMapAdtl2LgRc(rec->errcode);
                refused = true;
            }
            return 0;
        },
        u"%s: AdReadRec (rc=%d)");
    if (rc != 0) return rc;
    if (!refused) return 0;
    // Whatever the storage code: the dump was not allowed.
    LgIErrRecord(kStorageRepliesFile, __LINE__, who, LGEACCESSDENIED);
    return LGEACCESSDENIED;
}
