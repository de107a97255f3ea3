// The layer's one attachment to a message server: the named pair
// (lg_mshost, lg_msserv) and the client's connection to it. A call that
// names a message server attaches at its start and detaches at its end; a
// call without one uses (and keeps) the attachment of LgAttach. The client
// detaches itself after a failed read or send or a time-out, so the
// connection is asked before it is trusted.
#include <cerrno>
#include <cstdlib>

#include "lg/lg_internal.h"
#include "ms/ms.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {
// Keeps one login to a message server and reuses, replaces or renews it as calls come in.
// LgIAttach settles which pair counts and logs in if the client has no connection; LgIDetach ends
// the login or leaves it. LgIGetSID shows the usual frame: attach, one request, detach.
// lg_attached says that a pair is stored, not that the connection is alive, which MsIsAttached
// tells. LgAttach, LgDetach, LgSetSSLParam and LgGetSID hold LgLock around this state; the LgI
// functions here do not take it.
const VUN_UTF16 kAttachmentFile[] = u"attachment.cpp";

bool lg_attached = false;
VUN_UTF16* lg_mshost = nullptr;
VUN_UTF16* lg_msserv = nullptr;
int lg_ms_timeout_set = -1;  // the client's time-outs as last set
// TLS for every login the layer makes (LgSetSSLParam): the client forgets
// its switch at each detach, and the layer detaches after every call that
// names a message server.
bool lg_tls = false;
int32_t lg_tls_auth_type = 0;

void FreePair() {
    std::free(lg_mshost);
    std::free(lg_msserv);
    lg_mshost = lg_msserv = nullptr;
}

// The trace still reads the pair, so FreePair comes last. lg_tls and its type are kept, since the
// next login needs them.
void FullDetach(const VUN_UTF16* who) {
    MsDetach();
    lg_ms_timeout_set = -1;
    if (lg_mshost != nullptr) {
        VUN_UTF16 host[LG_SHOWN_HOST_LEN];
        MsTrc(2, u"%s: detach from %s/%s\n", who, LgIShownHost(lg_mshost, host), lg_msserv);
    } else {
        MsTrc(2, u"%s: reset lg_attached flag\n", who);
    }
    lg_attached = false;
    FreePair();
}

// The client's two time-outs follow lg_timeout, also on a kept connection.
int SetTimeouts(const VUN_UTF16* who) {
    const int timeout = lg_timeout.load();
    VUN_UTF16 name[32];
    if (int rc = MsSetParam(MSP_TIMEOUT_SHORT, timeout); rc != 0) {
        last_msrc.store(rc);
        MsTrcErrAt(kAttachmentFile, __LINE__, u"%s: MsSetParam TIME_S (rc=%s)", who, MsErrorText(rc, name));
        return LGEMSLAYER;
    }
    if (int rc = MsSetParam(MSP_TIMEOUT_LONG, timeout); rc != 0) {
        last_msrc.store(rc);
        MsTrcErrAt(kAttachmentFile, __LINE__, u"%s: MsSetParam TIME_L (rc=%s)", who, MsErrorText(rc, name));
        return LGEMSLAYER;
    }
    // Stored only when the client took both values. After a failure the old number stays, so on a
    // kept connection the next LgIAttach sees the difference and tries again.
    lg_ms_timeout_set = timeout;
    return 0;
}
}  // namespace

int LgIAllocAdm(const VUN_UTF16* mshost, const VUN_UTF16* msserv) {
    static const VUN_UTF16 who[] = u"LgIAllocAdm";
    // The old pair goes before the arguments are looked at, so every failure leaves no pair at
    // all. The arguments must therefore not be the stored strings themselves.
    FreePair();
    if (mshost == nullptr) return LgIArgFail(kAttachmentFile, __LINE__, who, u"mshost = NULL");
    if (msserv == nullptr) return LgIArgFail(kAttachmentFile, __LINE__, who, u"msserv = NULL");
    lg_mshost = strdupU16(mshost);
    lg_msserv = lg_mshost != nullptr ? strdupU16(msserv) : nullptr;
    if (lg_mshost == nullptr || lg_msserv == nullptr) {
        const int units = static_cast<int>(strlenU16(lg_mshost == nullptr ? mshost : msserv)) + 1;
        // Saved before FreePair, whose free calls may change errno.
        const int err = errno;
        FreePair();
        snprintfU16(LgIErrTxt(), LG_ERRTXT_LEN, u"strdupU %d bytes failed (%s)", units, ErrPrErrno(err));
        LgIErrRecord(kAttachmentFile, __LINE__, who, LGENOMEM, LgIErrTxt());
        MsTrcErrAt(kAttachmentFile, __LINE__, u"%s: mallocU %d", who, units);
        return LGENOMEM;
    }
    MsTrc(2, u"%s: allocated %d bytes\n", who, static_cast<int>(strlenU16(mshost) + strlenU16(msserv) + 2));
    return 0;
}

// Returns 0 once a connection to the wanted pair stands, in two steps: first the stored pair is
// set, kept or replaced, then the client is asked whether it is still connected and logs in if
// not. While lg_mslist is set it does nothing and reports success, and LgIDetach does the same.
int LgIAttach(const VUN_UTF16* mshost, const VUN_UTF16* msserv) {
    static const VUN_UTF16 who[] = u"LgIAttach";
    if (lg_mslist.load() != nullptr) return 0;
    VUN_UTF16 host[LG_SHOWN_HOST_LEN];
    if (!lg_attached) {
        if (mshost == nullptr) return LgIArgFail(kAttachmentFile, __LINE__, who, u"mshost = NULL");
        if (msserv == nullptr) return LgIArgFail(kAttachmentFile, __LINE__, who, u"msserv = NULL");
        if (const int rc = LgIAllocAdm(mshost, msserv); rc != 0) {
            VUN_UTF16 name[16];
            MsTrcErrAt(kAttachmentFile, __LINE__, u"%s: LgIAllocAdm(%s,%s) failed (rc=%s)\n", who,
                       LgIShownHost(mshost, host), msserv, LgErrorText(rc, name));
            return rc;
        }
        lg_attached = true;
    } else if (mshost != nullptr && msserv != nullptr) {
        if (mshost == lg_mshost && msserv == lg_msserv) {
            MsTrc(2, u"%s: already attached (identical) to (%s/%s)\n", who, LgIShownHost(lg_mshost, host),
                  lg_msserv);
        } else if (strcmpU16(mshost, lg_mshost) == 0 && strcmpU16(msserv, lg_msserv) == 0) {
            MsTrc(2, u"%s: already attached to (%s/%s)\n", who, LgIShownHost(lg_mshost, host), lg_msserv);
        } else {
            MsTrc(2, u"%s: detach from (%s/%s)\n", who, LgIShownHost(lg_mshost, host), lg_msserv);
            FullDetach(who);
            if (const int rc = LgIAllocAdm(mshost, msserv); rc != 0) return rc;
            lg_attached = true;
        }
    } else if (lg_mshost != nullptr && lg_msserv != nullptr) {
        // A call with no host, or with just one of the two names, goes on with the stored pair.
        MsTrc(2, u"%s: already attached to (%s/%s)\n", who, LgIShownHost(lg_mshost, host), lg_msserv);
    } else {
        MsTrc(2, u"%s: attached but lg_mshost=%p, lg_msserv=%p\n", who, static_cast<void*>(lg_mshost),
              static_cast<void*>(lg_msserv));
        return LgIArgFail(kAttachmentFile, __LINE__, who,
                          mshost == nullptr ? u"mshost = NULL" : u"msserv = NULL");
    }
    // The client may have dropped the connection on its own: log in again
    // with the stored pair, also for a call without a host.
    if (MsIsAttached()) {
        // On a live connection the time-outs are sent again only when lg_timeout differs from the
        // value last set. A failure here reports LGEMSLAYER but leaves the connection up.
        if (lg_ms_timeout_set != lg_timeout.load()) return SetTimeouts(who) == 0 ? 0 : LGEMSLAYER;
        return 0;
    }
    if (lg_tls) {
        // The credential path the client keeps for the process.
        if (const int rc = MsSetSSLParam(1, lg_tls_auth_type, nullptr); rc != 0) {
            VUN_UTF16 name[32];
            last_msrc.store(rc);
            FullDetach(who);
            MsTrcErrAt(kAttachmentFile, __LINE__, u"%s: MsSetSSLParam (rc=%s)", who, MsErrorText(rc, name));
            return LGEMSLAYER;
        }
    }
    if (SetTimeouts(who) != 0) {
        FullDetach(who);
        return LGEMSLAYER;
    }
    if (const int rc = MsAttach(u"-", u"-", 0, lg_mshost, lg_msserv); rc != 0) {
        VUN_UTF16 name[32];
        last_msrc.store(rc);
        // A failed login gives up the pair as well. If it was the one LgAttach had stored, a later
        // call without a host no longer finds a pair and fails with mshost = NULL.
        FullDetach(who);
        MsTrcErrAt(kAttachmentFile, __LINE__, u"%s: MsAttach (rc=%s)", who, MsErrorText(rc, name));
        return LGEMSLAYER;
    }
    return 0;
}

// A call that named a host ends the login in full. Without a host the stored pair stays: force
// drops just the client's connection, and as lg_attached remains true the next LgIAttach logs in
// again with the same pair.
int LgIDetach(const VUN_UTF16* mshost, bool force) {
    static const VUN_UTF16 who[] = u"LgIDetach";
    if (lg_mslist.load() != nullptr) return 0;
    VUN_UTF16 host[LG_SHOWN_HOST_LEN];
    if (mshost == nullptr && lg_mshost != nullptr) {
        if (force) {
            MsTrc(2, u"%s: force MS detach from (%s/%s)\n", who, LgIShownHost(lg_mshost, host), lg_msserv);
            MsDetach();
        } else {
            MsTrc(2, u"%s: don't detach from (%s/%s)\n", who, LgIShownHost(lg_mshost, host), lg_msserv);
        }
        return 0;
    }
    FullDetach(who);
    return 0;
}

int LgAttach(const VUN_UTF16* mshost, const VUN_UTF16* msserv) {
    LgLock lock(u"LgAttach");
    if (lock.rc() != 0) return lock.rc();
    if (lg_attached) {
        VUN_UTF16 host[LG_SHOWN_HOST_LEN];
        MsTrc(2, u"%s: attached to %s/%s => LgDetach()\n", u"LgAttach", LgIShownHost(lg_mshost, host),
              lg_msserv);
        // Detaches even when the new pair is the same, so LgAttach makes a fresh login where
        // LgIAttach alone would reuse the old one.
        FullDetach(u"LgAttach");
    }
    const int rc = LgIAttach(mshost, msserv);
    // The result of the call counts only if the lock could be given back; a failed Release hides
    // rc behind LGEINTERN2.
    return lock.Release() != 0 ? LGEINTERN2 : rc;
}

int LgSetSSLParam(int ssl, int auth_type, VUN_UTF16* cert_path) {
    static const VUN_UTF16 who[] = u"LgSetSSLParam";
    LgLock lock(who);
    if (lock.rc() != 0) return lock.rc();
    // The client's rule for its TLS switch: above 0 is on.
    const unsigned char on = ssl > 0 ? 1 : 0;
    int rc = MsSetSSLParam(on, auth_type, cert_path);
    if (rc != 0) {
        VUN_UTF16 name[32];
        last_msrc.store(rc);
        MsTrcErrAt(kAttachmentFile, __LINE__, u"%s: MsSetSSLParam (rc=%s)", who, MsErrorText(rc, name));
        rc = LGEMSLAYER;
    } else {
        // Remembered only after the client accepted it, and also for switching off. cert_path is
        // not stored; LgIAttach passes null for it at later logins.
        lg_tls = on != 0;
        lg_tls_auth_type = auth_type;
    }
    return lock.Release() != 0 ? LGEINTERN2 : rc;
}

int LgReloadCert() {
    const int rc = MsReloadCert();
    if (rc == 0) return 0;
    if (rc == MSESSLLAYER) {
        last_msrc.store(rc);
        return LGEMSLAYER;
    }
    return LGEINVAL;
}

int LgDetach() {
    LgLock lock(u"LgDetach");
    if (lock.rc() != 0) return lock.rc();
    if (lg_attached) {
        FullDetach(u"LgDetach");
        lg_getj2ee.store(false);
    } else {
        MsTrc(2, u"%s: not attached\n", u"LgDetach");
    }
    return lock.Release();
}

// The pointers handed out are the layer's own strings: callers must not free them, and the next
// FullDetach ends them.
bool LgIsAttached(VUN_UTF16** mshost, VUN_UTF16** msserv) {
    if (!lg_attached) return false;
    if (mshost != nullptr) *mshost = lg_mshost;
    if (msserv != nullptr) *msserv = lg_msserv;
    return true;
}

int LgInit(bool trace) {
    const int rc = MsInit();
    if (trace) MsTrc(1, u"LG-Layer: Release %s, version %d, %s\n\n", u"753", kLgErrVersion, u"Oct 22 2018");
    return rc;
}

int LgIGetSID(const VUN_UTF16* mshost, const VUN_UTF16* msserv, VUN_UTF16* sid) {
    static const VUN_UTF16 who[] = u"LgIGetSID";
    if (const int rc = LgIAttach(mshost, msserv); rc != 0) {
        VUN_UTF16 name[16];
        MsTrcErrAt(kAttachmentFile, __LINE__, u"%s: LgIAttach(rc=%s)", who, LgErrorText(rc, name));
        return rc;
    }
    int rc = 0;
    if (sid != nullptr) rc = LgIMsCodeOut(MsGetSID(sid, 1, lg_timeout.load()));
    LgIDetach(mshost, false);
    return rc;
}

int LgGetSID(const VUN_UTF16* mshost, const VUN_UTF16* msserv, VUN_UTF16* sid, int sid_ln) {
    static const VUN_UTF16 who[] = u"LgGetSID";
    if (sid == nullptr) {
        MsTrc(2, u"%s: Call without input buffer\n", who);
        return LGEINVAL;
    }
    if (sid_ln < 8) {
        MsTrc(2, u"%s: Input buffer too small\n", who);
        return LGEINVAL;
    }
    LgLock lock(who);
    if (lock.rc() != 0) return lock.rc();
    // The request writes into local, and only a good answer is copied on: at most sid_ln - 1
    // units, so 7 for the smallest sid_ln of 8, which leaves room for the end mark.
    VUN_UTF16 local[12] = {};
    const int rc = LgIGetSID(mshost, msserv, local);
    if (lock.Release() != 0) return LGEINTERN2;
    // Nothing of a failed request reaches the caller.
    sid[0] = 0;
    if (rc == 0) strncpy_sU16(sid, static_cast<size_t>(sid_ln), local, static_cast<size_t>(sid_ln - 1));
    return rc;
}
