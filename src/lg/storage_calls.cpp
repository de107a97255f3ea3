// The public admin-storage calls: read, write and delete one integer entry
// or short text, and read all entries of a kind. Each attaches to the named
// message server (or uses the layer's attachment), runs one request and
// detaches again; the locked forms hold lg_mtx throughout.
#include <cstring>

#include "admin/adtl.h"
#include "lg/lg_internal.h"
#include "runtime/u16string.h"

namespace {
const VUN_UTF16 kFile[] = u"storage_calls.cpp";

// The public form: inner under lg_mtx; a mutex failure drops its result.
template <class Inner>
int Locked(const VUN_UTF16* who, Inner inner) {
    LgLock lock(who);
    if (lock.rc() != 0) return lock.rc();
    const int rc = inner();
    return lock.Release() != 0 ? LGEINTERN2 : rc;
}

int AttachFor(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* who) {
    const int rc = LgIAttach(mshost, msserv);
    if (rc != 0) {
        VUN_UTF16 name[16];
        LgTrcErrAt(kFile, __LINE__, u"%s: LgIAttach(rc=%s)", who, LgErrorText(rc, name));
    }
    return rc;
}

bool NoKey(const VUN_UTF16* key) { return key == nullptr || key[0] == 0; }

// The first reply record of a write or delete decides.
int ChangeResult(const VUN_UTF16* mshost, const VUN_UTF16* key, int rc, unsigned char* reply, int replyLen,
                 const VUN_UTF16* step, const VUN_UTF16* who, const VUN_UTF16* done) {
    VUN_UTF16 name[32];
    if (rc != 0) {
        last_msrc.store(rc);
        LgIDetach(mshost, false);
        LgTrcErrAt(kFile, __LINE__, u"%s: %s (rc=%s)", who, step, LgErrorText(rc, name));
        return LGEMSLAYER;
    }
    unsigned char state = 1;
    AD_RECORD* rec = nullptr;
    rc = AdReadRec(reinterpret_cast<AD_BLOCK*>(reply), replyLen, &state, &rec);
    if (rc != 0 || rec == nullptr) {
        LgIDetach(mshost, false);
        LgTrcErrAt(kFile, __LINE__, u"%s: AdReadRec (rc=%s)", who, AdErrorText(rc, name));
        return LGENOENT;
    }
    if (rec->errcode != 0) {
        LgTrc(2, u"%s: AdReadRec for key = %s (errno=%s)\n", who, key, AdtlErrorText(rec->errcode, name));
        const int mapped = LgIMapAdtl2LgRc(rec->errcode);
        LgIDetach(mshost, false);
        return mapped;
    }
    LgTrc(2, done, who, key);
    LgIDetach(mshost, false);
    return 0;
}
}  // namespace

int LgIGetInteger(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, int* intg) {
    static const VUN_UTF16 who[] = u"LgIGetInteger";
    if (intg == nullptr) return LgIArgFail(kFile, __LINE__, who, u"intg = NULL");
    if (NoKey(key)) return LgIArgFail(kFile, __LINE__, who, u"key = NULL or key[0] = 0");
    if (const int rc = AttachFor(mshost, msserv, who); rc != 0) return rc;
    LG_INTG_ENTRY entry;
    const int rc = LgIGetSingleIntgAdm(key, &entry);
    if (rc != 0) {
        last_msrc.store(rc);
        LgIDetach(mshost, false);
        if (rc == LGENOENT) return LGENOENT;
        VUN_UTF16 name[16];
        LgTrcErrAt(kFile, __LINE__, u"%s: LgIGetSingleIntgAdm (rc=%s)", who, LgErrorText(rc, name));
        return LGEMSLAYER;
    }
    std::memcpy(intg, entry.intg, sizeof entry.intg);
    LgIDetach(mshost, false);
    return 0;
}

int LgIGetShortText(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, VUN_UTF16* text,
                    int capacity) {
    static const VUN_UTF16 who[] = u"LgIGetShortText";
    if (text == nullptr) return LgIArgFail(kFile, __LINE__, who, u"text = NULL");
    if (NoKey(key)) return LgIArgFail(kFile, __LINE__, who, u"key = NULL or key[0] = 0");
    if (const int rc = AttachFor(mshost, msserv, who); rc != 0) return rc;
    LG_TEXT_ENTRY entry;
    const int rc = LgIGetSingleTextAdm(key, &entry, 0, nullptr);
    if (rc != 0) {
        last_msrc.store(rc);
        LgIDetach(mshost, false);
        if (rc == LGENOENT) return LGENOENT;
        VUN_UTF16 name[16];
        LgTrcErrAt(kFile, __LINE__, u"%s: LgIGetSingleAdm (rc=%s)", who, LgErrorText(rc, name));
        return LGEMSLAYER;
    }
    // A value that does not fit leaves text empty; the read still succeeded.
    VUN_UTF16 value[LG_TEXT_LEN + 1] = {};
    std::memcpy(value, entry.text, sizeof entry.text);
    strcpy_sU16(text, capacity > 0 ? static_cast<size_t>(capacity) : 0, value);
    LgIDetach(mshost, false);
    return 0;
}

int LgISetInteger(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, const int* intg) {
    static const VUN_UTF16 who[] = u"LgISetInteger";
    if (intg == nullptr) return LgIArgFail(kFile, __LINE__, who, u"intg = NULL");
    if (NoKey(key)) return LgIArgFail(kFile, __LINE__, who, u"key = NULL or key[0] = 0");
    if (const int rc = AttachFor(mshost, msserv, who); rc != 0) return rc;
    unsigned char* reply = nullptr;
    int len = 0;
    const int rc = LgISetAdmInt(&reply, &len, key, intg);
    return ChangeResult(mshost, key, rc, reply, len, u"LgISetAdmInt", who, u"%s: %s written\n");
}

int LgISetShortText(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key,
                    const VUN_UTF16* text) {
    static const VUN_UTF16 who[] = u"LgISetShortText";
    if (text == nullptr) return LgIArgFail(kFile, __LINE__, who, u"text = NULL");
    if (NoKey(key)) return LgIArgFail(kFile, __LINE__, who, u"key = NULL or key[0] = 0");
    if (const int rc = AttachFor(mshost, msserv, who); rc != 0) return rc;
    unsigned char* reply = nullptr;
    int len = 0;
    const int rc = LgISetAdmText(&reply, &len, key, text);
    return ChangeResult(mshost, key, rc, reply, len, u"LgISetAdmText", who, u"%s: %s written\n");
}

int LgIDelEntry(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, int mode,
                const VUN_UTF16* who) {
    if (NoKey(key)) return LgIArgFail(kFile, __LINE__, who, u"key = NULL or key[0] = 0");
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
