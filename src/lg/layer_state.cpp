// The layer's process-wide state: the mutex, the parameters, the hooks, the
// return codes with their names and texts, and the error records.
#include <cstdio>
#include <utility>

#include "lg/lg_internal.h"
#include "ms/ms.h"
#include "ni/api/ni_calls.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {
// Holds the settings, hooks and last lower-layer codes that the whole layer shares, and turns its
// return codes into error records and text. Parameters and hooks are atomics, so their setters
// work without lg_mtx; LgLock guards the rest of a call by holding that mutex for a scope.
// Failures are formatted into a per-thread scratch buffer and then recorded under the caller's
// name. LgLock also clears the thread's stored message-server code at the start of a call,
// LgIMsCodeOut sets it, and LgErrSet later consumes it to decide whose error text applies.
const VUN_UTF16 kLayerStateFile[] = u"layer_state.cpp";

// One return code with its symbolic name and its printf-style message format; a format's
// placeholder must match the argument LgErrSet passes for that code.
struct LgCode {
    int code;
    const VUN_UTF16* name;
    const VUN_UTF16* text;
};
const LgCode kCodes[] = {
    {VUN_O_K, u"VUN_O_K", u"unknown error"},
    {LGEINTERN, u"LGEINTERN", u"internal error"},
    {LGENOMEM, u"LGENOMEM", u"out of memory (%s)"},
    {LGEINVAL, u"LGEINVAL", u"internal error (this retcode should be handled by caller of LG-layer) , %s"},
    {LGETIMEOUT, u"LGETIMEOUT", u"timeout (%d msecs) while waiting for info from message server"},
    {LGENOSNCACTIVE, u"LGENOSNCACTIVE", u"SNC not active for server %s"},
    {LGEGRPNOTFOUND, u"LGEGRPNOTFOUND", u"Group %s not found"},
    {LGESRVNOTFOUND, u"LGESRVNOTFOUND", u"Server %s not found"},
    {LGENOSERVER, u"LGENOSERVER", u"no server found"},
    {LGENOGROUPS, u"LGENOGROUPS", u"no groups found"},
    {LGENOSNCACTIVEG, u"LGENOSNCACTIVEG", u"no server with SNC found for group %s"},
    {LGENOENT, u"LGENOENT", u"no entry found"},
    {LGEACCESSDENIED, u"LGEACCESSDENIED", u"access denied or not allowed to perform operation"},
    {LGEINTERN2, u"LGEINTERN2", u"internal error (%s)"},
    {LGENORFC, u"LGENORFC", u"group %s is not rfc enabled"},
    {LGEMSLAYER, u"LGEMSLAYER", u"error in MS-layer"},
    {LGENILAYER, u"LGENILAYER", u"error in NI-layer"},
};

// Linear search of the table; null means the code is unknown, and each caller picks its own
// fallback.
const LgCode* FindCode(int rc) {
    for (const LgCode& c : kCodes)
        if (c.code == rc) return &c;
    return nullptr;
}

// Stores a hook and its name and switches to internal mode.
template <class Fn>
void SetHook(std::atomic<Fn>& hook, VUN_UTF16* nameText, Fn fn, const VUN_UTF16* name, const VUN_UTF16* who) {
    // The hook is stored before the mode flag, so a thread that sees internal mode switched on by
    // this call also sees the hook.
    hook.store(fn);
    lg_client_is_msgserver.store(true);
    // Without a name the hook and internal mode still take effect; only the stored name stays as
    // it was and the trace is skipped.
    if (name == nullptr) return;
    // Copying at most LG_ERRTXT_LEN - 1 units cuts a long name and leaves room for the terminator.
    strncpy_sU16(nameText, LG_ERRTXT_LEN, name, LG_ERRTXT_LEN - 1);
    MsTrc(2, u"%s: switch to internal mode (%p=%s)\n", who, reinterpret_cast<void*>(fn), nameText);
}

VUN_UTF16 lg_mschkvhostname[LG_ERRTXT_LEN];
VUN_UTF16 lg_mschkvhostname2[LG_ERRTXT_LEN];
VUN_UTF16 lg_msgetsncname[LG_ERRTXT_LEN];
VUN_UTF16 lg_msgetapplname[LG_ERRTXT_LEN];

// The message-server code the thread's last locked call handed back, or 0.
thread_local int lg_ms_code_out = 0;
}  // namespace

VUN_UTF16 lg_mslistname[LG_ERRTXT_LEN];

THR_MUTEX lg_mtx = {PTHREAD_MUTEX_INITIALIZER};

std::atomic<int> lg_timeout{LG_DEFAULT_TIMEOUT};
std::atomic<int> lg_lb_timeout{LG_DEFAULT_LB_TIMEOUT};
std::atomic<int> lg_lb_requests{LG_DEFAULT_LB_REQUESTS};
std::atomic<int> lg_lb_cache_timeout{LG_DEFAULT_LB_CACHE_TIMEOUT};
std::atomic<int> last_msrc{0};
std::atomic<int> last_nirc{0};
std::atomic<bool> lg_getj2ee{false};
std::atomic<LG_MSLIST_FN> lg_mslist{nullptr};
std::atomic<LG_MSCHKVHOST_FN> lg_mschkvhost{nullptr};
std::atomic<LG_MSCHKVHOST2_FN> lg_mschkvhost2{nullptr};
std::atomic<LG_MSGETSNC_FN> lg_msgetsnc{nullptr};
std::atomic<LG_MSGETNAME_FN> lg_msgetname{nullptr};
std::atomic<bool> lg_client_is_msgserver{false};

// The buffer belongs to the calling thread and is overwritten by its next formatted error, so the
// text must be recorded or copied before then.
VUN_UTF16* LgIErrTxt() {
    thread_local VUN_UTF16 errtxt[LG_ERRTXT_LEN];
    return errtxt;
}

// Has nothing to do because lg_mtx is statically initialised.
int LgIInitMtx() { return 0; }

// Remembers rc for LgErrSet and passes it through, so a caller can return the result directly.
int LgIMsCodeOut(int rc) {
    lg_ms_code_out = rc;
    return rc;
}

LgLock::LgLock(const VUN_UTF16* who) : who_(who) {
    // Cleared before locking, so that even a call that fails to lock leaves no code of an earlier
    // call for LgErrSet to match.
    lg_ms_code_out = 0;
    rc_ = ThrMtxLock(&lg_mtx);
    if (rc_ == 0) {
        held_ = true;
        return;
    }
    snprintfU16(LgIErrTxt(), LG_ERRTXT_LEN, u"ThrMtxLock failed (%s)", ThrErrToStr(rc_));
    LgIErrRecord(kLayerStateFile, __LINE__, who_, LGEINTERN2, LgIErrTxt());
    // The thread library's code survives only in the recorded text; the lock itself reports a code
    // of this layer.
    rc_ = LGEINTERN2;
}

// Can be called repeatedly: only the first call after a successful lock unlocks, and later ones
// return 0.
int LgLock::Release() {
    if (!held_) return 0;
    // Cleared before the unlock, so a failed unlock is not tried again by the destructor.
    held_ = false;
    const int rc = ThrMtxUnlock(&lg_mtx);
    if (rc == 0) return 0;
    snprintfU16(LgIErrTxt(), LG_ERRTXT_LEN, u"ThrMtxUnlock failed (%s)", ThrErrToStr(rc));
    LgIErrRecord(kLayerStateFile, __LINE__, who_, LGEINTERN2, LgIErrTxt());
    return LGEINTERN2;
}

// Drops the result; a caller that must return an unlock failure has to call Release itself first.
LgLock::~LgLock() { Release(); }

int LgIArgFail(const VUN_UTF16* file, int line, const VUN_UTF16* who, const VUN_UTF16* text) {
    strcpy_sU16(LgIErrTxt(), LG_ERRTXT_LEN, text);
    LgIErrRecord(file, line, who, LGEINVAL, LgIErrTxt());
    return LGEINVAL;
}

int LgIArgsCheck(const VUN_UTF16* file, int line, const VUN_UTF16* who,
                 std::initializer_list<LgArgCheck> checks) {
    const VUN_UTF16* failed = nullptr;
    // No early exit: the last failing check wins. If the first and third of three checks fail, the
    // third one's text is recorded.
    for (const LgArgCheck& c : checks)
        if (c.failed) failed = c.text;
    return failed != nullptr ? LgIArgFail(file, line, who, failed) : 0;
}

namespace {
// Ties a parameter id to its atomic and to a trace format that takes the new value as its one %d.
struct LgParam {
    unsigned char id;
    std::atomic<int>* value;
    const VUN_UTF16* setTrace;
};
const LgParam kParams[] = {
    {LG_PARAM_TIMEOUT, &lg_timeout, u"set lg_timeout to %d\n"},
    {LG_PARAM_LB_TIMEOUT, &lg_lb_timeout, u"set lg_lb_timeout to %d\n"},
    {LG_PARAM_LB_REQUESTS, &lg_lb_requests, u"set lg_lb_requests to %d\n"},
    {LG_PARAM_LB_CACHE_TIMEOUT, &lg_lb_cache_timeout, u"set lg_lb_cache_timeout to %d\n"},
};

// The parameter of id, or null after recording the unknown id under who.
const LgParam* FindParam(unsigned char id, const VUN_UTF16* who) {
    for (const LgParam& p : kParams)
        if (p.id == id) return &p;
    snprintfU16(LgIErrTxt(), LG_ERRTXT_LEN, u"unknown param %d", id);
    LgIErrRecord(kLayerStateFile, __LINE__, who, LGEINVAL, LgIErrTxt());
    return nullptr;
}
}  // namespace

int LgSetParam(unsigned char id, int value) {
    const LgParam* p = FindParam(id, u"LgSetParam");
    if (p == nullptr) return LGEINVAL;
    MsTrc(2, p->setTrace, value);
    p->value->store(value);
    return 0;
}

int LgGetParam(unsigned char id, int* value) {
    const LgParam* p = FindParam(id, u"LgGetParam");
    if (p == nullptr) return LGEINVAL;
    // A null value is accepted: the call then only tells whether the id is known.
    if (value != nullptr) *value = p->value->load();
    return 0;
}

// buf needs 16 units: the longest names, such as LGENOSNCACTIVEG, have 15 characters plus the
// terminator. A known code returns the table's constant even when buf is null; an unknown one
// returns buf itself, or an empty text without it.
const VUN_UTF16* LgErrorText(int rc, VUN_UTF16* buf) {
    const LgCode* c = FindCode(rc);
    if (c == nullptr) {
        if (buf == nullptr) return u"";
        snprintfU16(buf, 16, u"%d", rc);
        return buf;
    }
    if (buf != nullptr) strcpy_sU16(buf, 16, c->name);
    return c->name;
}

const VUN_UTF16* LgTxt(int rc) {
    const LgCode* c = FindCode(rc);
    return c != nullptr ? c->text : u"unknown error";
}

void LgErrSet(int rc) {
    // A code the message-server client gave: its own text tells what happened.
    if (rc != 0 && rc == std::exchange(lg_ms_code_out, 0)) {
        MsIErrSet(MsGetMyConn(), rc);
        return;
    }
    if (rc == LGEMSLAYER) {
        MsIErrSet(MsGetMyConn(), last_msrc.load());
        return;
    }
    if (rc == LGENILAYER) {
        NiErrSet(last_nirc.load());
        return;
    }
    // An existing record is kept if its location differs from this thread's own, since it came
    // from elsewhere. Otherwise it is kept only if it already describes rc for this component,
    // because a new record would replace its details with "?".
    if (ErrIsAInfo()) {
        const VUN_UTF16* location = ErrGetFld(ERR_FLD_LOCATION);
        const VUN_UTF16* mine = ErrGetMyLocation();
        if (location != nullptr && mine != nullptr && strcmpU16(location, mine) != 0) return;
        const VUN_UTF16* component = ErrGetFld(ERR_FLD_COMPONENT);
        const VUN_UTF16* code = ErrGetFld(ERR_FLD_RC);
        VUN_UTF16 want[16];
        // The record holds its code as text, so rc is compared in decimal form, for example -6 as
        // "-6".
        snprintfU16(want, 16, u"%d", rc);
        if (component != nullptr && code != nullptr && strcmpU16(component, kLgComponent) == 0 &&
            strcmpU16(code, want) == 0)
            return;
    }
    // "?" for every text placeholder; the time-out shows the one in force.
    if (rc == LGETIMEOUT)
        ErrSet(kLgComponent, kLgErrVersion, nullptr, 0, LgTxt(rc), rc, u"", lg_timeout.load());
    else
        ErrSet(kLgComponent, kLgErrVersion, nullptr, 0, LgTxt(rc), rc, u"", u"?");
}

int LgReset() { return 0; }

int LgGroupErrmsg(VUN_UTF16* buf, int len) {
    // Checked before anything is written, so a refused buffer stays untouched, whereas a thread
    // without error information gets an empty text.
    if (buf == nullptr || len < 500) return LGEINVAL;
    if (!ErrIsAInfo()) {
        buf[0] = 0;
        return LGEINTERN;
    }
    strcpy_sU16(buf, static_cast<size_t>(len), ErrPr());
    return 0;
}

bool LgGetJ2eeInfo(bool on) {
    MsTrc(2, u"%s: get j2ee info = %s\n", u"LgGetJ2eeInfo", on ? u"TRUE" : u"FALSE");
    lg_getj2ee.store(on);
    return on;
}

void LgMsGetList(LG_MSLIST_FN fn, const VUN_UTF16* name) {
    SetHook(lg_mslist, lg_mslistname, fn, name, u"LgMsGetList");
}
void LgMsSetMsChkVhost(LG_MSCHKVHOST_FN fn, const VUN_UTF16* name) {
    SetHook(lg_mschkvhost, lg_mschkvhostname, fn, name, u"LgMsSetMsChkVhost");
}
void LgMsSetMsChkVhost2(LG_MSCHKVHOST2_FN fn, const VUN_UTF16* name) {
    SetHook(lg_mschkvhost2, lg_mschkvhostname2, fn, name, u"LgMsSetMsChkVhost2");
}
void LgMsGetSnc(LG_MSGETSNC_FN fn, const VUN_UTF16* name) {
    SetHook(lg_msgetsnc, lg_msgetsncname, fn, name, u"LgMsGetSnc");
}
void LgMsGetNameByIpadr(LG_MSGETNAME_FN fn, const VUN_UTF16* name) {
    SetHook(lg_msgetname, lg_msgetapplname, fn, name, u"LgMsGetNameByIpadr");
}
