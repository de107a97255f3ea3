// The public admin-storage calls: read, write and delete one integer entry
// or short text, and read all entries of a kind. Each attaches to the named
// message server (or uses the layer's attachment), runs one request and
// detaches again; the locked forms hold lg_mtx throughout.
#include <cstring>
#include <initializer_list>
#include <utility>

#include "admin/adtl.h"
#include "lg/lg_internal.h"
#include "runtime/u16string.h"

namespace {
// Turns the outcome of each admin-storage request into one return code. Public calls go through
// Locked into forms that take no lock here. The storage forms reject bad arguments, attach, run
// the request, and detach on every path that follows a successful attach. Writes and deletes share
// ChangeResult, bulk reads share ReadAll. When the request call itself fails, its raw code goes to
// the shared last_msrc and the caller gets LGEMSLAYER, except that single reads let LGENOENT
// through. The group lists at the end stay attached and return their reader's code as it is.
const VUN_UTF16 kStorageCallsFile[] = u"storage_calls.cpp";

// The public form: inner under lg_mtx; a mutex failure drops its result.
template <class Inner>
int Locked(const VUN_UTF16* who, Inner inner) {
    // If the lock cannot be taken, its own code is returned and inner does not run.
    LgLock lock(who);
    if (lock.rc() != 0) return lock.rc();
    const int rc = inner();
    // inner has finished by now, so LGEINTERN2 does not mean that nothing happened: a value may
    // already be written or the outputs filled. Release is called explicitly because a destructor
    // could not return its failure.
    return lock.Release() != 0 ? LGEINTERN2 : rc;
}

// Passes LgIAttach's code through unchanged and leaves last_msrc alone. Callers return at once on
// a nonzero code without detaching, since LgIDetach is paired only with an attach that succeeded.
int AttachFor(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* who) {
    const int rc = LgIAttach(mshost, msserv);
    if (rc != 0) {
        VUN_UTF16 name[16];
        MsTrcErrAt(kStorageCallsFile, __LINE__, u"%s: LgIAttach(rc=%s)", who, LgErrorText(rc, name));
    }
    return rc;
}

// nullptr is tested first, so key[0] is read only through a real pointer. The single-entry forms
// call this before attaching, which also lets ChangeResult print key with %s.
bool NoKey(const VUN_UTF16* key) { return key == nullptr || key[0] == 0; }

// The first reply record of a write or delete decides. A short text
// written is shown with its value.
int ChangeResult(const VUN_UTF16* mshost, const VUN_UTF16* key, int rc, unsigned char* reply, int replyLen,
                 const VUN_UTF16* step, const VUN_UTF16* who, const VUN_UTF16* done,
                 const VUN_UTF16* value = nullptr) {
    VUN_UTF16 name[32];
    // The request failed, so reply is not looked at: it may still be the nullptr the caller
    // started with.
    if (rc != 0) {
        last_msrc.store(rc);
        LgIDetach(mshost, false);
        MsTrcErrAt(kStorageCallsFile, __LINE__, u"%s: %s (rc=%s)", who, step, LgErrorText(rc, name));
        return LGEMSLAYER;
    }
    // A state of 1 starts a new walk, as in EachRecord, but there is no loop here, so later
    // records are ignored.
    unsigned char state = 1;
    AD_RECORD* rec = nullptr;
    rc = AdReadRec(reinterpret_cast<AD_BLOCK*>(reply), replyLen, &state, &rec);
    // An unreadable reply and a reply without a record both end as LGENOENT, so that code alone
    // does not prove the key is absent. The null test must stay ahead of the read of rec->errcode
    // below.
    if (rc != 0 || rec == nullptr) {
        LgIDetach(mshost, false);
        MsTrcErrAt(kStorageCallsFile, __LINE__, u"%s: AdReadRec (rc=%s)", who, AdErrorText(rc, name));
        return LGENOENT;
    }
    if (rec->errcode != 0) {
        MsTrc(2, u"%s: AdReadRec for key = %s (errno=%s)\n", who, key, AdtlErrorText(rec->errcode, name));
        // The code is mapped before detaching, so rec is not read once the attachment has ended.
        // AD_RZL_STRG_NOT_FOUND gives LGENOENT, AD_RZL_ACCESS_DENIED gives LGEACCESSDENIED, and
        // other codes give LGEINTERN.
        const int mapped = LgIMapAdtl2LgRc(rec->errcode);
        LgIDetach(mshost, false);
        return mapped;
    }
    // done is itself the format string, taking who and key in that order. It may be nullptr only
    // when a value is passed, because then it is not used.
    if (value != nullptr)
        MsTrc(2, u"%s: %s = %s\n", who, key, value);
    else
        MsTrc(2, done, who, key);
    LgIDetach(mshost, false);
    return 0;
}
}  // namespace

// On success the whole entry.intg array is copied, so intg must have room for at least ten ints,
// not just one. On a failed read the caller's array is left untouched.
int LgIGetInteger(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, int* intg) {
    static const VUN_UTF16 who[] = u"LgIGetInteger";
    if (intg == nullptr) return LgIArgFail(kStorageCallsFile, __LINE__, who, u"intg = NULL");
    if (NoKey(key)) return LgIArgFail(kStorageCallsFile, __LINE__, who, u"key = NULL or key[0] = 0");
    if (const int rc = AttachFor(mshost, msserv, who); rc != 0) return rc;
    LG_INTG_ENTRY entry;
    const int rc = LgIGetSingleIntgAdm(key, &entry);
    if (rc != 0) {
        last_msrc.store(rc);
        LgIDetach(mshost, false);
        // A missing entry is an expected answer: it returns without an error line, though
        // last_msrc already holds LGENOENT.
        if (rc == LGENOENT) return LGENOENT;
        VUN_UTF16 name[16];
        MsTrcErrAt(kStorageCallsFile, __LINE__, u"%s: LgIGetSingleIntgAdm (rc=%s)", who,
                   LgErrorText(rc, name));
        return LGEMSLAYER;
    }
    std::memcpy(intg, entry.intg, sizeof entry.intg);
    LgIDetach(mshost, false);
    return 0;
}

int LgIGetShortText(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, VUN_UTF16* text,
                    int capacity) {
    static const VUN_UTF16 who[] = u"LgIGetShortText";
    if (text == nullptr) return LgIArgFail(kStorageCallsFile, __LINE__, who, u"text = NULL");
    if (NoKey(key)) return LgIArgFail(kStorageCallsFile, __LINE__, who, u"key = NULL or key[0] = 0");
    if (const int rc = AttachFor(mshost, msserv, who); rc != 0) return rc;
    LG_TEXT_ENTRY entry;
    const int rc = LgIGetSingleTextAdm(key, &entry, 0, nullptr);
    if (rc != 0) {
        last_msrc.store(rc);
        LgIDetach(mshost, false);
        if (rc == LGENOENT) return LGENOENT;
        VUN_UTF16 name[16];
        MsTrcErrAt(kStorageCallsFile, __LINE__, u"%s: LgIGetSingleAdm (rc=%s)", who, LgErrorText(rc, name));
        return LGEMSLAYER;
    }
    // A value that does not fit leaves text empty; the read still succeeded.
    VUN_UTF16 value[LG_TEXT_LEN + 1] = {};
    // value is one unit longer than LG_TEXT_LEN and starts zeroed, so a text that fills every unit
    // of entry.text still ends in a terminator.
    std::memcpy(value, entry.text, sizeof entry.text);
    // A zero or negative capacity becomes size 0. Casting -1 directly would give a huge size_t and
    // so remove the limit.
    strcpy_sU16(text, capacity > 0 ? static_cast<size_t>(capacity) : 0, value);
    LgIDetach(mshost, false);
    return 0;
}

int LgISetInteger(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, const int* intg) {
    static const VUN_UTF16 who[] = u"LgISetInteger";
    if (intg == nullptr) return LgIArgFail(kStorageCallsFile, __LINE__, who, u"intg = NULL");
    if (NoKey(key)) return LgIArgFail(kStorageCallsFile, __LINE__, who, u"key = NULL or key[0] = 0");
    if (const int rc = AttachFor(mshost, msserv, who); rc != 0) return rc;
    unsigned char* reply = nullptr;
    int len = 0;
    const int rc = LgISetAdmInt(&reply, &len, key, intg);
    // ChangeResult detaches on each of its paths, so a detach added here would be a second one.
    return ChangeResult(mshost, key, rc, reply, len, u"LgISetAdmInt", who, u"%s: %s written\n");
}

int LgISetShortText(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key,
                    const VUN_UTF16* text) {
    static const VUN_UTF16 who[] = u"LgISetShortText";
    if (text == nullptr) return LgIArgFail(kStorageCallsFile, __LINE__, who, u"text = NULL");
    if (NoKey(key)) return LgIArgFail(kStorageCallsFile, __LINE__, who, u"key = NULL or key[0] = 0");
    if (const int rc = AttachFor(mshost, msserv, who); rc != 0) return rc;
    unsigned char* reply = nullptr;
    int len = 0;
    const int rc = LgISetAdmText(&reply, &len, key, text);
    // Passing text as the value selects the "key = value" trace line, which is why done can be
    // nullptr here.
    return ChangeResult(mshost, key, rc, reply, len, u"LgISetAdmText", who, nullptr, text);
}

// who comes from the caller, so trace lines name the kind being deleted. mode goes to LgIDelAdm
// unchecked: the callers below pass 1 for an integer and 2 for a short text.
int LgIDelEntry(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, int mode,
                const VUN_UTF16* who) {
    if (NoKey(key)) return LgIArgFail(kStorageCallsFile, __LINE__, who, u"key = NULL or key[0] = 0");
    if (const int rc = AttachFor(mshost, msserv, who); rc != 0) return rc;
    unsigned char* reply = nullptr;
    int len = 0;
    const int rc = LgIDelAdm(&reply, &len, key, mode);
    return ChangeResult(mshost, key, rc, reply, len, u"LgIDelAdm", who, u"%s: %s deleted\n");
}

int LgGetInteger(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, int* intg) {
    return Locked(u"LgGetInteger", [&] { return LgIGetInteger(mshost, msserv, key, intg); });
}
int LgSetInteger(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, const int* intg) {
    return Locked(u"LgSetInteger", [&] { return LgISetInteger(mshost, msserv, key, intg); });
}
int LgDelInteger(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key) {
    return Locked(u"LgDelInteger", [&] { return LgIDelEntry(mshost, msserv, key, 1, u"LgIDelInteger"); });
}
int LgGetShortText(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, VUN_UTF16* text) {
    // The caller gives no size, so its buffer must have room for LG_TEXT_LEN units.
    return Locked(u"LgGetShortText", [&] { return LgIGetShortText(mshost, msserv, key, text, LG_TEXT_LEN); });
}
int LgGetShortTextSec(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, VUN_UTF16* text,
                      int capacity) {
    return Locked(u"LgGetShortTextSec", [&] { return LgIGetShortText(mshost, msserv, key, text, capacity); });
}
int LgSetShortText(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key,
                   const VUN_UTF16* text) {
    return Locked(u"LgSetShortText", [&] { return LgISetShortText(mshost, msserv, key, text); });
}
int LgDelShortText(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key) {
    return Locked(u"LgDelShortText", [&] { return LgIDelEntry(mshost, msserv, key, 2, u"LgIDelShortText"); });
}

int LgGetInteger2(const VUN_UTF16* mshost, const VUN_UTF16* msserv, LG_INTG_ENTRY* entry) {
    static const VUN_UTF16 who[] = u"LgGetInteger2";
    if (entry == nullptr) return LgIArgFail(kStorageCallsFile, __LINE__, who, u"intg = NULL");
    // The key may fill all 20 units without a terminator.
    VUN_UTF16 key[LG_KEY_LEN + 1] = {};
    std::memcpy(key, entry->key, sizeof entry->key);
    // The key is a terminated copy while the result goes straight into entry->intg. A key that
    // starts with a zero unit is rejected inside LgIGetInteger, before attaching.
    return Locked(who, [&] { return LgIGetInteger(mshost, msserv, key, entry->intg); });
}

int LgGetShortText2(const VUN_UTF16* mshost, const VUN_UTF16* msserv, LG_TEXT_ENTRY* entry) {
    static const VUN_UTF16 who[] = u"LgGetShortText2";
    if (entry == nullptr) return LgIArgFail(kStorageCallsFile, __LINE__, who, u"text = NULL");
    VUN_UTF16 key[LG_KEY_LEN + 1] = {};
    std::memcpy(key, entry->key, sizeof entry->key);
    return Locked(who, [&] { return LgIGetShortText(mshost, msserv, key, entry->text, LG_TEXT_LEN); });
}

namespace {
// The read-all frame: outputs cleared and checked in order (pairs of array
// and count), attach, the bulk read, detach.
template <class Read>
int ReadAll(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* who, const VUN_UTF16* step,
            std::initializer_list<std::pair<void**, const VUN_UTF16*>> arrays,
            std::initializer_list<std::pair<int*, const VUN_UTF16*>> counts, Read read) {
    // Only arrays bounds the loop, so counts must have at least as many items, in matching order.
    auto a = arrays.begin();
    auto c = counts.begin();
    for (; a != arrays.end(); ++a, ++c) {
        // Outputs before the failing one are already cleared, later ones are untouched. With
        // text_no null in LgIGetAllAdm, intg, intg_no and text are reset, ltext and ltext_no keep
        // their values, and nothing is attached. Old array pointers are overwritten, not freed.
        if (a->first == nullptr) return LgIArgFail(kStorageCallsFile, __LINE__, who, a->second);
        *a->first = nullptr;
        if (c->first == nullptr) return LgIArgFail(kStorageCallsFile, __LINE__, who, c->second);
        *c->first = 0;
    }
    if (const int rc = AttachFor(mshost, msserv, who); rc != 0) return rc;
    // Unlike the single reads, every failure becomes LGEMSLAYER here, LGENOENT included; the raw
    // code is kept in last_msrc.
    if (const int rc = read(); rc != 0) {
        last_msrc.store(rc);
        LgIDetach(mshost, false);
        VUN_UTF16 name[16];
        MsTrcErrAt(kStorageCallsFile, __LINE__, u"%s: %s (rc=%s)", who, step, LgErrorText(rc, name));
        return LGEMSLAYER;
    }
    LgIDetach(mshost, false);
    return 0;
}
}  // namespace

int LgIGetAllInteger(const VUN_UTF16* mshost, const VUN_UTF16* msserv, int* count, LG_INTG_ENTRY** entries) {
    // The cast keeps a null pointer null, so ReadAll can still reject it. The lambda uses the
    // typed pointers to fill the same variables that ReadAll has just cleared.
    return ReadAll(mshost, msserv, u"LgIGetAllInteger", u"LgIGetAllIntgAdm",
                   {{reinterpret_cast<void**>(entries), u"intg = NULL"}}, {{count, u"no = NULL"}},
                   [&] { return LgIGetAllIntgAdm(entries, count); });
}

int LgIGetAllShortText(const VUN_UTF16* mshost, const VUN_UTF16* msserv, bool raw, int* count,
                       LG_TEXT_ENTRY** entries) {
    return ReadAll(mshost, msserv, u"LgIGetAllShortText", u"LgIGetAllTextAdm",
                   {{reinterpret_cast<void**>(entries), u"text = NULL"}}, {{count, u"no = NULL"}},
                   [&] { return LgIGetAllTextAdm(entries, count, raw ? 1 : 0, nullptr); });
}

int LgIGetAllAdm(const VUN_UTF16* mshost, const VUN_UTF16* msserv, int* intg_no, LG_INTG_ENTRY** intg,
                 int* text_no, LG_TEXT_ENTRY** text, int* ltext_no, LG_LTEXT_ENTRY** ltext) {
    // The arrays and counts are listed in the same order, because ReadAll pairs them by position.
    return ReadAll(
        mshost, msserv, u"LgIGetAllAdm", u"LgIGetAllAdm2",
        {{reinterpret_cast<void**>(intg), u"intg = NULL"},
         {reinterpret_cast<void**>(text), u"text = NULL"},
         {reinterpret_cast<void**>(ltext), u"ltext = NULL"}},
        {{intg_no, u"intg_no = NULL"}, {text_no, u"text_no = NULL"}, {ltext_no, u"ltext_no = NULL"}},
        [&] { return LgIGetAllAdm2(intg, intg_no, text, text_no, ltext, ltext_no); });
}

int LgGetAllInteger(const VUN_UTF16* mshost, const VUN_UTF16* msserv, int* count, LG_INTG_ENTRY** entries) {
    return Locked(u"LgGetAllInteger", [&] { return LgIGetAllInteger(mshost, msserv, count, entries); });
}

int LgGetAllShortText(const VUN_UTF16* mshost, const VUN_UTF16* msserv, int* count, LG_TEXT_ENTRY** entries) {
    return Locked(u"LgGetAllShortText",
                  [&] { return LgIGetAllShortText(mshost, msserv, false, count, entries); });
}

int LgGetAllLogonGroups(const VUN_UTF16* mshost, const VUN_UTF16* msserv, int* count,
                        LG_TEXT_ENTRY** entries) {
    // Same read as LgGetAllShortText but with raw set, which passes 1 instead of 0 to
    // LgIGetAllTextAdm.
    return Locked(u"LgGetAllLogonGroups",
                  [&] { return LgIGetAllShortText(mshost, msserv, true, count, entries); });
}

int LgGetAllAdm(const VUN_UTF16* mshost, const VUN_UTF16* msserv, int* intg_no, LG_INTG_ENTRY** intg,
                int* text_no, LG_TEXT_ENTRY** text, int* ltext_no, LG_LTEXT_ENTRY** ltext) {
    return Locked(u"LgGetAllAdm", [&] {
        return LgIGetAllAdm(mshost, msserv, intg_no, intg, text_no, text, ltext_no, ltext);
    });
}

namespace {
// The public group lists: they keep the attachment they made.
template <class List, class Reader>
int ClList(const VUN_UTF16* who, const VUN_UTF16* mshost, const VUN_UTF16* msserv, List** cllist,
           int* clcount, Reader reader) {
    // The pointers are checked before the lock is taken, but unlike in ReadAll the outputs are not
    // cleared here.
    if (cllist == nullptr) return LgIArgFail(kStorageCallsFile, __LINE__, who, u"cllist = NULL");
    if (clcount == nullptr) return LgIArgFail(kStorageCallsFile, __LINE__, who, u"clcount = NULL");
    return Locked(who, [&] {
        if (const int rc = AttachFor(mshost, msserv, who); rc != 0) return rc;
        // There is no detach after the reader, even when it fails. Both returns of this lambda
        // must have the same type, so a reader has to return int.
        return reader(cllist, clcount, nullptr);
    });
}
}  // namespace

int LgClList(const VUN_UTF16* mshost, const VUN_UTF16* msserv, LG_CLLIST** cllist, int* clcount) {
    return ClList(u"LgClList", mshost, msserv, cllist, clcount, LgIClList);
}

int LgClListLb(const VUN_UTF16* mshost, const VUN_UTF16* msserv, LG_LIST** cllist, int* clcount) {
    // List is deduced from cllist, so the reader passed must accept the same list type.
    return ClList(u"LgClListLb", mshost, msserv, cllist, clcount, LgIClListLb);
}

int LgClListSnc(const VUN_UTF16* mshost, const VUN_UTF16* msserv, LG_CLLIST_SNC** cllist, int* clcount) {
    return ClList(u"LgClListSnc", mshost, msserv, cllist, clcount, LgIClListSnc);
}
