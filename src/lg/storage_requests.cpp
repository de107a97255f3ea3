// Admin-storage requests over the layer's message-server attachment: one
// block of AD_RZL_STRG records sent as an admin message, the first message
// received taken as its reply; single reads, writes, deletes and the bulk
// reads in chunks of 290 entries.
#include <cstdlib>
#include <cstring>

#include "admin/adtl.h"
#include "lg/lg_internal.h"
#include "ms/ms.h"
#include "runtime/a7e8conv.h"
#include "runtime/u16string.h"

namespace {
const VUN_UTF16 kStorageRequestsFile[] = u"storage_requests.cpp";

using Builder = int (*)(VUN_UTF16* body, const VUN_UTF16* name);

// The request key: 20 blanks, then the first units of key.
void KeyBuffer(const VUN_UTF16* key, VUN_UTF16* buf) {
    // A key of more than 20 units is cut, a shorter one keeps its blanks behind it and a null one
    // leaves 20 blanks: "AB" becomes AB and 18 blanks. No terminator is written, so the buffer is
    // a fixed-width field and not a string.
    for (int i = 0; i < LG_KEY_LEN; ++i) buf[i] = u' ';
    if (key != nullptr) std::memcpy(buf, key, strnlenU16(key, LG_KEY_LEN) * sizeof(VUN_UTF16));
}

void NewRecord(AD_RECORD* rec) {
    AdInitRec(rec);
    rec->opcode = AD_RZL_STRG;
}

// Sends the block of one or two records and takes the next message as its
// reply (the connection's buffer: valid until the next send or receive).
// A wait that ends without a reply leaves the connection detached, so that
// a late reply cannot answer the next request.
int Exchange(AD_RECORD* first, AD_RECORD* second, bool dump, const VUN_UTF16* who, AD_BLOCK** reply,
             int* replyLen) {
    VUN_UTF16 name[32];
    AD_BLOCK* block = nullptr;
    int len = 0;
    int rc = AdWriteRec(first, 1, &block, &len);
    // The second call passes the same block and length on, so both records travel in one message.
    // With lg_mslist set the second record is left out, even though SingleRead has built it.
    if (rc == 0 && second != nullptr && lg_mslist.load() == nullptr) rc = AdWriteRec(second, 2, &block, &len);
    if (rc != 0) {
        MsTrcErrAt(kStorageRequestsFile, __LINE__, u"%s: AdWriteRec (rc=%s)", who, AdErrorText(rc, name));
        return LGEINTERN;
    }
    // With lg_mslist set the whole exchange runs through AdExecBlkConvSec and the thread's own
    // connection is not touched. A failure here comes back as LGEINTERN, and last_msrc keeps its
    // earlier value.
    if (lg_mslist.load() != nullptr) {
        rc = AdExecBlkConvSec(block, len, reply, replyLen, msBufForeignCodePage.load(), dump ? 2 : 1);
        if (rc != 0) {
            MsTrcErrAt(kStorageRequestsFile, __LINE__, u"%s: AdExecBlkConvSec (rc=%s)", who,
                       AdErrorText(rc, name));
            return LGEINTERN;
        }
        return 0;
    }
    MS_CONNECTION* conn = MsGetMyConn();
    unsigned char key[MS_KEY_LEN] = {};
    rc = MsISnd2(conn, block, len, nullptr, 0, u"-", 0, key, MS_ADMIN, MS_ADM_OPCODES, 0);
    if (rc != 0) {
        last_msrc.store(rc);
        MsTrcErrAt(kStorageRequestsFile, __LINE__, u"%s: MsSndAdmin (rc=%s)", who, MsErrorText(rc, name));
        // A dump reports a failed send as LGEINTERN, other requests as LGEMSLAYER; in both cases
        // last_msrc already holds the message server's own code.
        return dump ? LGEINTERN : LGEMSLAYER;
    }
    unsigned char* data = nullptr;
    unsigned char flag = 0;
    VUN_UTF16 sender[MS_NAME_LEN];
    // Read once, so that the wait and the error record below name the same timeout even if
    // lg_timeout changes meanwhile.
    const int timeout = lg_timeout.load();
    rc = MsIReceive(conn, &data, replyLen, key, &flag, sender, timeout, 0);
    // A wakeup ends the wait just like a missing message; there is no second try. The result is
    // LGETIMEOUT, and last_msrc is not updated on this path.
    if (rc == MSENOMSG || rc == MSEWAKEUP) {
        MsTrcErrAt(kStorageRequestsFile, __LINE__, u"%s: MsReceive (rc=%s)", who, MsErrorText(rc, name));
        LgIErrRecord(kStorageRequestsFile, __LINE__, who, LGETIMEOUT, timeout);
        MsIDetach(conn);
        return LGETIMEOUT;
    }
    // Other receive failures leave the connection attached and *reply unset; the cause is kept in
    // last_msrc.
    if (rc != 0) {
        last_msrc.store(rc);
        MsTrcErrAt(kStorageRequestsFile, __LINE__, u"%s: MsReceive (rc=%s)", who, MsErrorText(rc, name));
        return LGEMSLAYER;
    }
    *reply = reinterpret_cast<AD_BLOCK*>(data);
    return 0;
}

// A single read: the key as sent, then again in EBCDIC for a server that
// keeps its keys so (one unit at a time, the first record unchanged).
int SingleRead(const VUN_UTF16* key, Builder build, const VUN_UTF16* builderName, const VUN_UTF16* who,
               AD_BLOCK** reply, int* replyLen) {
    VUN_UTF16 keyBuf[LG_KEY_LEN];
    KeyBuffer(key, keyBuf);
    AD_RECORD first, second;
    NewRecord(&first);
    VUN_UTF16 name[32];
    // Both records are built before anything is sent, so a builder that refuses the key costs no
    // message and leaves the connection as it was.
    if (const int rc = build(first.body, keyBuf); rc != 0) {
        MsTrcErrAt(kStorageRequestsFile, __LINE__, u"%s: %s (rc=%s)", who, builderName,
                   AdtlErrorText(rc, name));
        return LGEINTERN;
    }
    NewRecord(&second);
    VUN_UTF16 ebcdic[LG_KEY_LEN];
    // The converted key goes into a buffer of its own. All 20 units are converted, the filling
    // blanks too, so the second record carries the complete field in the other code.
    for (int i = 0; i < LG_KEY_LEN; ++i) ebcdic[i] = UcToE8(keyBuf[i]);
    if (const int rc = build(second.body, ebcdic); rc != 0) {
        MsTrcErrAt(kStorageRequestsFile, __LINE__, u"%s: %s (rc=%s)", who, builderName,
                   AdtlErrorText(rc, name));
        return LGEINTERN;
    }
    return Exchange(&first, &second, false, who, reply, replyLen);
}

// The bulk read of one kind or all, offset chunks first; an empty first
// chunk falls back to one plain read-all request.
struct BulkBuilders {
    // Takes the record body, the offset to start from and the largest number of entries wanted.
    int (*offsetBuild)(VUN_UTF16*, int, int);
    const VUN_UTF16* offsetName;
    // Has no offset, so BulkRead ends after one reply to such a request.
    int (*plainBuild)(VUN_UTF16*);
    const VUN_UTF16* plainName;
};

// Gathers the replies in bulk, round by round, until a chunk shows that no more follow. An error
// can come after some chunks were added, so the caller has to free bulk on failure as well.
int BulkRead(LgBulk* bulk, const BulkBuilders& builders, const VUN_UTF16* who) {
    bool offsetMode = true;
    int offset = 0;
    for (;;) {
        AD_RECORD rec;
        NewRecord(&rec);
        const int brc =
            offsetMode ? builders.offsetBuild(rec.body, offset, LG_CHUNK) : builders.plainBuild(rec.body);
        if (brc != 0) {
            VUN_UTF16 name[32];
            MsTrcErrAt(kStorageRequestsFile, __LINE__, u"%s: %s (rc=%s)", who,
                       offsetMode ? builders.offsetName : builders.plainName, AdtlErrorText(brc, name));
            return LGEINTERN;
        }
        AD_BLOCK* reply = nullptr;
        int replyLen = 0;
        // The reply may lie in the connection's buffer, which the next round's send reuses; it is
        // therefore added to bulk before the loop goes on.
        if (const int rc = Exchange(&rec, nullptr, false, who, &reply, &replyLen); rc != 0) return rc;
        int records = 0, entries = 0;
        if (const int rc = LgIBulkAddChunk(bulk, reply, replyLen, &records, &entries); rc != 0) return rc;
        // Evaluated after the chunk was added and summed over the three kinds, so it tells an
        // empty storage from the end of a longer read.
        const bool nothingYet = bulk->intg_no + bulk->text_no + bulk->ltext_no == 0;
        if (records == 0) {
            // The switch happens at most once, because offsetMode is never set back. An empty
            // chunk after earlier ones is the normal end: with exactly 290 entries the first chunk
            // is full, the second request starts at 290, finds nothing and the read returns 0.
            if (offsetMode && nothingYet) {
                offsetMode = false;
                continue;
            }
            return 0;
        }
        // A chunk that is not full is the last one. With 600 entries of one record each the
        // requests start at 0, 290 and 580; the third brings 20 records, fewer than 290, and no
        // fourth is sent.
        if (!offsetMode || records < LG_CHUNK) return 0;
        // The end test counts records, but the offset moves by entries, the second count from
        // LgIBulkAddChunk.
        offset += entries;
    }
}

// A write or delete with its builder already applied: the reply block.
int Change(AD_RECORD* rec, const VUN_UTF16* who, unsigned char** reply, int* replyLen) {
    AD_BLOCK* block = nullptr;
    const int rc = Exchange(rec, nullptr, false, who, &block, replyLen);
    if (rc == 0) *reply = reinterpret_cast<unsigned char*>(block);
    return rc;
}
}  // namespace

int LgIGetSingleIntgAdm(const VUN_UTF16* key, LG_INTG_ENTRY* entry) {
    static const VUN_UTF16 who[] = u"LgIGetSingleIntgAdm";
    AD_BLOCK* reply = nullptr;
    int replyLen = 0;
    // A null key is not refused on reads: KeyBuffer turns it into 20 blanks, and that key is asked
    // for. SetAdm and LgIDelAdm return LGEINTERN instead.
    const int rc = SingleRead(key, AdtlStrgBldRqReadIntg, u"AdtlStrgBldRqReadIntg", who, &reply, &replyLen);
    if (rc != 0) return rc;
    return LgIReadSingleReply(reply, replyLen, LG_STRG_INTG, false, entry, nullptr);
}

int LgIGetSingleTextAdm(const VUN_UTF16* key, LG_TEXT_ENTRY* entry, unsigned char raw, int* len) {
    static const VUN_UTF16 who[] = u"LgIGetSingleTextAdm";
    AD_BLOCK* reply = nullptr;
    int replyLen = 0;
    int rc = SingleRead(key, AdtlStrgBldRqReadText, u"AdtlStrgBldRqReadText", who, &reply, &replyLen);
    if (rc != 0) return rc;
    rc = LgIReadSingleReply(reply, replyLen, LG_STRG_TEXT, raw != 0, nullptr, entry);
    // This is the fixed field length, not the length of the text found, and it is set only after a
    // successful read.
    if (rc == 0 && len != nullptr) *len = LG_TEXT_LEN;
    return rc;
}

namespace {

// A write request for one key: build names the builder in its error line.
template <class Build>
int SetAdm(const VUN_UTF16* who, const VUN_UTF16* build, unsigned char** reply, int* replyLen,
           const VUN_UTF16* key, Build fill) {
    // Refused before a record is built, because KeyBuffer would otherwise make a blank key of it
    // and the write would go to that key.
    if (key == nullptr) {
        MsTrc(2, u"%s: missing key\n", who);
        return LGEINTERN;
    }
    VUN_UTF16 keyBuf[LG_KEY_LEN];
    KeyBuffer(key, keyBuf);
    AD_RECORD rec;
    NewRecord(&rec);
    if (const int rc = fill(rec.body, keyBuf); rc != 0) {
        VUN_UTF16 name[32];
        MsTrcErrAt(kStorageRequestsFile, __LINE__, u"%s: %s (rc=%s)", who, build, AdtlErrorText(rc, name));
        return LGEINTERN;
    }
    return Change(&rec, who, reply, replyLen);
}

}  // namespace

int LgISetAdmInt(unsigned char** reply, int* replyLen, const VUN_UTF16* key, const int* intg) {
    return SetAdm(u"LgISetAdmInt", u"AdtlStrgBldRqWriteIntg", reply, replyLen, key,
                  [&](auto* body, const VUN_UTF16* k) { return AdtlStrgBldRqWriteIntg(body, k, intg); });
}

int LgISetAdmText(unsigned char** reply, int* replyLen, const VUN_UTF16* key, const VUN_UTF16* text) {
    return SetAdm(u"LgISetAdmText", u"AdtlStrgBldRqWriteText", reply, replyLen, key,
                  [&](auto* body, const VUN_UTF16* k) { return AdtlStrgBldRqWriteText(body, k, text); });
}

int LgIDelAdm(unsigned char** reply, int* replyLen, const VUN_UTF16* key, int mode) {
    static const VUN_UTF16 who[] = u"LgIDelAdm";
    // Mode 1 deletes an integer entry, mode 2 a text entry. The test comes first, so the code
    // below can take whatever is not 1 as 2.
    if (mode != 1 && mode != 2) {
        MsTrcErrAt(kStorageRequestsFile, __LINE__, u"%s: wrong mode (%d)", who, mode);
        return LGEINTERN;
    }
    if (key == nullptr) {
        MsTrc(2, u"%s: missing key (%d)\n", who, mode);
        return LGEINTERN;
    }
    VUN_UTF16 keyBuf[LG_KEY_LEN];
    KeyBuffer(key, keyBuf);
    AD_RECORD rec;
    NewRecord(&rec);
    const int brc =
        mode == 1 ? AdtlStrgBldRqDelIntg(rec.body, keyBuf) : AdtlStrgBldRqDelText(rec.body, keyBuf);
    if (brc != 0) {
        VUN_UTF16 name[32];
        MsTrcErrAt(kStorageRequestsFile, __LINE__,
                   mode == 1 ? u"%s: AdtlStrgBldRqDelIntg (rc=%s)" : u"%s: AdtlStrgBldRqDelxText (rc=%s)",
                   who, AdtlErrorText(brc, name));
        return LGEINTERN;
    }
    return Change(&rec, who, reply, replyLen);
}

int LgIGetAllIntgAdm(LG_INTG_ENTRY** entries, int* count) {
    *entries = nullptr;
    *count = 0;
    LgBulk bulk;
    bulk.kind = LG_STRG_INTG;
    if (const int rc = BulkRead(&bulk,
                                {AdtlStrgBldRqReadallIntg2, u"AdtlStrgBldRqReadallIntg2",
                                 AdtlStrgBldRqReadallIntg, u"AdtlStrgBldRqReadallIntg"},
                                u"LgIGetAllIntgAdm");
        rc != 0) {
        // The result is all or nothing: entries from chunks before the failure are released, and
        // the caller keeps the null pointer and zero count set at the start.
        LgIBulkFree(&bulk);
        return rc;
    }
    *entries = bulk.intg;
    *count = bulk.intg_no;
    // The array now belongs to the caller. Without this reset LgIBulkFree would still hold the
    // pointer and could release it under the caller.
    bulk.intg = nullptr;
    LgIBulkFree(&bulk);
    return 0;
}

int LgIGetAllTextAdm(LG_TEXT_ENTRY** entries, int* count, unsigned char raw, int* len) {
    *entries = nullptr;
    *count = 0;
    LgBulk bulk;
    bulk.kind = LG_STRG_TEXT;
    // Has to be set before BulkRead, which hands bulk to LgIBulkAddChunk with each chunk.
    bulk.raw = raw != 0;
    if (const int rc = BulkRead(&bulk,
                                {AdtlStrgBldRqReadallText2, u"AdtlStrgBldRqReadallText2",
                                 AdtlStrgBldRqReadallText, u"AdtlStrgBldRqReadallText"},
                                u"LgIGetAllTextAdm");
        rc != 0) {
        LgIBulkFree(&bulk);
        return rc;
    }
    *entries = bulk.text;
    *count = bulk.text_no;
    // Without any text entry the caller's *len keeps its old value.
    if (bulk.text_no > 0 && len != nullptr) *len = LG_TEXT_LEN;
    bulk.text = nullptr;
    LgIBulkFree(&bulk);
    return 0;
}

int LgIGetAllAdm2(LG_INTG_ENTRY** intg, int* intg_no, LG_TEXT_ENTRY** text, int* text_no,
                  LG_LTEXT_ENTRY** ltext, int* ltext_no) {
    *intg = nullptr;
    *text = nullptr;
    *ltext = nullptr;
    *intg_no = *text_no = *ltext_no = 0;
    LgBulk bulk;
    bulk.kind = LG_STRG_ALL;
    // This read has no raw parameter; texts are taken raw in each case.
    bulk.raw = true;
    if (const int rc = BulkRead(
            &bulk,
            {AdtlStrgBldRqReadall2, u"AdtlStrgBldRqReadall2", AdtlStrgBldRqReadall, u"AdtlStrgBldRqReadall"},
            u"LgIGetAllAdm2");
        rc != 0) {
        LgIBulkFree(&bulk);
        return rc;
    }
    // No array for a kind without entries.
    if (bulk.intg_no == 0) std::free(bulk.intg);
    if (bulk.text_no == 0) std::free(bulk.text);
    if (bulk.ltext_no == 0) std::free(bulk.ltext);
    *intg = bulk.intg_no > 0 ? bulk.intg : nullptr;
    *text = bulk.text_no > 0 ? bulk.text : nullptr;
    *ltext = bulk.ltext_no > 0 ? bulk.ltext : nullptr;
    *intg_no = bulk.intg_no;
    *text_no = bulk.text_no;
    *ltext_no = bulk.ltext_no;
    // LgIBulkFree is not called on success: each of the three arrays has either been freed above
    // or passed to the caller.
    return 0;
}

// Takes the lock and attaches by itself, while the other requests here use whatever connection
// MsGetMyConn gives them.
int LgDumpAdm(const VUN_UTF16* mshost, const VUN_UTF16* msserv) {
    static const VUN_UTF16 who[] = u"LgDumpAdm";
    LgLock lock(who);
    if (lock.rc() != 0) return lock.rc();
    VUN_UTF16 name[32];
    int rc = LgIAttach(mshost, msserv);
    if (rc != 0) {
        MsTrcErrAt(kStorageRequestsFile, __LINE__, u"%s: LgIAttach(rc=%s)", who, LgErrorText(rc, name));
    } else {
        AD_RECORD rec;
        NewRecord(&rec);
        if (AdtlStrgBldRqDump(rec.body) != 0) {
            MsTrcErrAt(kStorageRequestsFile, __LINE__, u"%s: AdtlStrgBldRqDump failed", who);
            rc = LGEINTERN;
        } else {
            AD_BLOCK* reply = nullptr;
            int len = 0;
            // The dump flag selects 2 as the last argument of AdExecBlkConvSec and LGEINTERN as
            // the result of a failed send.
            rc = Exchange(&rec, nullptr, true, who, &reply, &len);
            // Runs before the lock is released, while the reply buffer is still valid.
            if (rc == 0) rc = LgIDumpReply(reply, len);
        }
    }
    // The attachment stays: the dump does not detach.
    return lock.Release() != 0 ? LGEINTERN2 : rc;
}
