// The attach: connect, optional TLS and release information, the login with
// its header-version negotiation, and the old login of servers that answer
// none; one state machine that an asynchronous caller drives again after
// the handle became writable or readable.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "ms/ms_internal.h"
#include "ni/api/ni_calls.h"
#include "ni/route/route.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "tls/tls.h"

namespace {

const VUN_UTF16 kAttachFile[] = u"attach.cpp";
const VUN_UTF16 kSecureHint[] =
    u"%s: Please check whether internal security has been activated (parameter system/secure_communication)";
constexpr uint64_t kSiConnectTrace = 0x100;

// Quiet connects switch the NI connect trace and the socket trace bit off
// while at least one runs, and on again afterwards only what was on: a
// caller's mask stays as the caller set it.
std::mutex quietMutex;
int quietConnects = 0;
bool niConnectWasOn = false;
bool siConnectWasOn = false;

class QuietConnect {
public:
    explicit QuietConnect(bool quiet) : quiet_(quiet) {
        if (!quiet_) return;
        const std::lock_guard<std::mutex> lock(quietMutex);
        if (quietConnects++ > 0) return;
        niConnectWasOn = (niTraceMask.load() & NI_TRC_CONNECT) != 0;
        siConnectWasOn = (NiGetSiTrace() & kSiConnectTrace) != 0;
        NiDisableTrace(NI_TRC_CONNECT);
        NiDisableSiTrace(kSiConnectTrace);
    }
    ~QuietConnect() {
        if (!quiet_) return;
        const std::lock_guard<std::mutex> lock(quietMutex);
        if (--quietConnects > 0) return;
        if (niConnectWasOn) NiEnableTrace(NI_TRC_CONNECT);
        if (siConnectWasOn) NiEnableSiTrace(kSiConnectTrace);
    }
    QuietConnect(const QuietConnect&) = delete;
    QuietConnect& operator=(const QuietConnect&) = delete;

private:
    bool quiet_;
};

// What a caller set on the record that the detach inside an attach (a
// re-attach, the retry after a refused version) must not take away: TLS
// above all, which the reset would otherwise drop in silence.
struct KeptSettings {
    unsigned char ssl, async;
    int32_t authType;
    int timeS, timeL, timeR;

    explicit KeptSettings(const MS_CONNECTION* c)
        : ssl(c->ssl),
          async(c->async),
          authType(c->auth_type),
          timeS(c->ms_timeS),
          timeL(c->ms_timeL),
          timeR(c->ms_timeR) {}
    void restore(MS_CONNECTION* c) const {
        c->ssl = ssl;
        c->async = async;
        c->auth_type = authType;
        c->ms_timeS = timeS;
        c->ms_timeL = timeL;
        c->ms_timeR = timeR;
    }
};

int Detached(MS_CONNECTION* conn, int rc) {
    MsIDetach(conn);
    return rc;
}

// A connect given up before the login (refused, still pending, never
// writable, its TLS start or select set failing): the handle is closed and
// the next attach starts over, but the record keeps what the caller set on
// it and the NI code. Above all the TLS switch: through the detach's reset
// the next attach logged in in clear.
int GiveUp(MS_CONNECTION* conn, int rc, const VUN_UTF16* who) {
    if (conn->hdl != NI_INVALID_HDL) MsICloseHandle(conn, who);
    conn->attached = 0;
    conn->atstate = MS_AS_DETACHED;
    return rc;
}

void ConnectFailed(MS_CONNECTION* conn, const VUN_UTF16* who, int niRc, int line) {
    const MsServerText server(conn);
    MsTrcErrAt(kAttachFile, line, u"%s: NiBufConnect to %s/%s failed (rc=%s)", who, server.host(),
               server.serv(), NiErrStr(niRc));
}

VUN_UTF16* Copy(const VUN_UTF16* text, const VUN_UTF16* what, const VUN_UTF16* who) {
    VUN_UTF16* copy = strdupU16(text);
    if (copy == nullptr) MsTrc(2, u"%s: strdupU(%s) failed\n", who, what);
    return copy;
}

void SetText(VUN_UTF16*& field, VUN_UTF16* value) {
    std::free(field);
    field = value;
}

// The host a TLS certificate must name: the message-server host, or the
// last hop of a route string (the string itself names no host).
bool TlsTargetHost(const VUN_UTF16* mshost, std::u16string* target) {
    if (strncmpU16(mshost, u"/H/", 3) != 0) {
        *target = mshost;
        return true;
    }
    std::vector<NI_ROUTE_TABLE> rows(NI_ROUTE_MAX_HOPS);
    unsigned count = 0;
    if (NiRouteToTable(&count, mshost, rows.data(), static_cast<int>(rows.size())) != 0 || count == 0 ||
        count > rows.size())
        return false;
    *target = rows[count - 1].hostname;
    return !target->empty();
}

// Connect (states 0 and 3): NiBufHandle with ms_timeL. 0 connected,
// MSENISELWRITE pending in asynchronous mode (next state set), else MSENILAYER.
int Connect(MS_CONNECTION* conn, const VUN_UTF16* who, MS_ATSTATE pendingState, bool quiet) {
    if (MsTrcOn(2)) {
        const MsServerText server(conn);
        MsTrc(2, u"%s: connect to %s / %s\n", who, server.host(), server.serv());
    }
    NI_HDL hdl = NI_INVALID_HDL;
    int rc = 0;
    {
        const QuietConnect silence(quiet);
        rc = NiBufHandle(conn->mshost, conn->msserv, conn->ms_timeL, &hdl);
    }
    if (rc == 0) {
        conn->hdl = hdl;
        return 0;
    }
    conn->last_ni_rc = rc;
    if (rc == NIECONN_PENDING) conn->hdl = hdl;
    if (conn->async && rc == NIECONN_PENDING) {
        conn->atstate = pendingState;
        return MSENISELWRITE;
    }
    if (!quiet) ConnectFailed(conn, who, rc, __LINE__);
    return GiveUp(conn, MSENILAYER, who);
}

// A pending asynchronous connect must have completed (states 1 and 4): the
// caller comes back once the handle is writable. 0, else MSENILAYER.
int ConnectDone(MS_CONNECTION* conn, const VUN_UTF16* who) {
    if (!conn->async || conn->last_ni_rc != NIECONN_PENDING) return 0;
    const int rc = NiWriteOK(conn->hdl, 0);
    if (rc == 0) return 0;
    conn->last_ni_rc = rc;
    ConnectFailed(conn, who, rc, __LINE__);
    return GiveUp(conn, MSENILAYER, who);
}

// The connected handle becomes the record's: attached, its messages
// received into the client's buffers.
int TakeHandle(MS_CONNECTION* conn, const VUN_UTF16* who) {
    conn->last_ni_rc = 0;
    conn->attached = 1;
    conn->sent = 0;
    conn->received = 0;
    const int rc = NiSetHdlParam(conn->hdl, 63, reinterpret_cast<int*>(&MsIBufAlloc));
    if (rc == 0) return 0;
    conn->last_ni_rc = rc;
    MsTrcErrAt(kAttachFile, __LINE__, u"%s: NiSetHdlParam failed (rc=%s)", who, NiErrStr(rc));
    return Detached(conn, MSENILAYER);
}

// The own service's port into the header (none for "-").
int PutServno(MS_CONNECTION* conn, const VUN_UTF16* who) {
    if (conn->myserv == nullptr || conn->myserv[0] == u'-') return 0;
    unsigned short port = 0;
    const int rc = NiServToNo(conn->myserv, &port);
    if (rc != 0) {
        conn->last_ni_rc = rc;
        MsTrcErrAt(kAttachFile, __LINE__, u"%s: NiServToNo %s (rc=%s)", who, conn->myserv, NiErrStr(rc));
        return Detached(conn, MSENILAYER);
    }
    conn->msbuf->servno[0] = static_cast<unsigned char>(port >> 8);
    conn->msbuf->servno[1] = static_cast<unsigned char>(port);
    return 0;
}

int StartTls(MS_CONNECTION* conn, const VUN_UTF16* who) {
    std::u16string target;
    int rc = NIEINVAL;
    if (TlsTargetHost(conn->mshost, &target))
        rc = MsTlsFuncs()->StartOnClientConn(conn->hdl, target.c_str(), nullptr, conn->auth_type,
                                             MsISSLCredHdl(), conn->ms_timeL);
    if (rc == 0 || rc == NIETIMEOUT) {
        MsTrc(2, u"%s: NiBufSSLStartOnClientConn ok (%s)\n", who, NiErrStr(rc));
        return 0;
    }
    MsTrcErrAt(kAttachFile, __LINE__, u"%s: NiBufSSLStartOnClientConn failed (%s)", who, NiErrStr(rc));
    return GiveUp(conn, MSESSLLAYER, who);
}

// The own name: 40 characters blank-padded, and its token up to the first
// blank after a non-blank.
int SetNames(MS_CONNECTION* conn, const VUN_UTF16* myname, const VUN_UTF16* who) {
    const size_t n = strnlenU16(myname, MS_NAME_LEN);
    size_t token = 0;
    bool seen = false;
    while (token < n && !(seen && myname[token] == u' ')) seen |= myname[token++] != u' ';
    auto* copy = static_cast<VUN_UTF16*>(std::calloc(token + 1, sizeof(VUN_UTF16)));
    if (copy == nullptr) {
        MsTrcErrAt(kAttachFile, __LINE__, u"%s: strdupU(myname) failed", who);
        return Detached(conn, MSENOMEM);
    }
    std::memcpy(copy, myname, token * sizeof(VUN_UTF16));
    SetText(conn->myname_token, copy);
    for (size_t i = 0; i < MS_NAME_LEN; ++i) conn->myname[i] = i < n ? myname[i] : u' ';
    return 0;
}

// The release information before the login; what its refusals mean here.
int RegisterRelease(MS_CONNECTION* conn, const VUN_UTF16* release, int n1, int n2, unsigned n3,
                    int* subsystem, const VUN_UTF16* who) {
    // A text longer than its field is not cut: it is no release the server knows.
    VUN_UTF16* text = Copy(strnlenU16(release, 11) <= 10 ? release : u"", u"release", who);
    if (text == nullptr) return Detached(conn, MSENOMEM);
    SetText(conn->release, text);
    conn->rel_num1 = n1;
    conn->rel_num2 = n2;
    conn->rel_num3 = n3;
    // The server's silence must not hold the attach (and the caller's locks).
    int rc = MsISetRelInfoForClient(conn, nullptr, conn->release, n1, n2, n3, subsystem, 1, conn->ms_timeL,
                                    nullptr, nullptr);
    if (rc == 0) return 0;
    if (rc == MSOP_RESTART) {
        MsTrc(2, u"%s: attach during restart not allowed for new clients (rc=%d)\n", who, rc);
        return MSERESTART;
    }
    if (rc == MSENOMSG) rc = MSEWAKEUP;
    if (rc == MSOP_KERNEL_INCOMPATIBLE) {
        if (ct_log_level.load() != 0) {
            static const VUN_UTF16 text[] =
                u"%s: compatibility check failed, Kernel not compatible with system";
            DpLock();
            CTrcSaveLocation(kAttachFile, __LINE__);
            if (ct_level.load() > 0) DpELogErr(tf.load(), u"Q1K", text, who);
            DpSLogErr(tf.load(), u"Q1K", text, who);
            DpUnlock();
        }
    } else {
        VUN_UTF16 name[MS_TEXT_LEN];
        MsTrcErrAt(kAttachFile, __LINE__, u"%s: MsISetRelInfoForClient failed (rc=%s)\n", who,
                   MsErrorText(rc, name));
        MsTrcErrAt(kAttachFile, __LINE__, kSecureHint, who);
    }
    return Detached(conn, rc);
}

// The login message (state 0 or 1 after the connect): 0 written, else the
// code (detached).
int WriteLogin(MS_CONNECTION* conn, const VUN_UTF16* myserv, const void* loginData, int loginDataLen,
               const VUN_UTF16* who) {
    if (const int rc = MsIBufInit(conn); rc != 0) {
        MsTrcErrAt(kAttachFile, __LINE__, u"%s: MsIBufInit failed (%s)\n", who, MsTxt(rc));
        return Detached(conn, rc);
    }
    MsCpToNet(conn->msbuf->fromname, MS_NAME_LEN, nullptr, conn->myname, MS_NAME_LEN);
    VUN_UTF16* serv = strdupU16(myserv);
    if (serv == nullptr) {
        MsTrcErrAt(kAttachFile, __LINE__, u"%s: strdupU(myserv) failed", who);
        return Detached(conn, MSENOMEM);
    }
    SetText(conn->myserv, serv);
    if (const int rc = PutServno(conn, who); rc != 0) return rc;
    MSBUFFER* h = conn->msbuf;
    h->msgtypes = conn->msgtypes;
    h->domain = conn->domain;
    h->msflag = MS_REQUEST;
    h->msiflag = conn->login_iflag;
    // An old server's login (the retry with version 3) carries no data.
    int dataLen = 0;
    if (loginData != nullptr && loginDataLen > 0 && conn->version_neg >= kMsVersion) {
        std::memcpy(conn->nibuf->data + MS_HEADER_LEN, loginData, static_cast<size_t>(loginDataLen));
        dataLen = loginDataLen;
    }
    // A login NI only queued (MSENIQUEUE) counts as failed too.
    const int rc = MsINiWrite(conn, MS_HEADER_LEN + dataLen);
    if (rc == 0) return 0;
    VUN_UTF16 name[MS_TEXT_LEN];
    MsTrcErrAt(kAttachFile, __LINE__, u"%s: MsINiWrite (rc=%s)", who, MsErrorText(rc, name));
    return Detached(conn, rc);
}

int ReadFailed(MS_CONNECTION* conn, int rc, int niRc, const VUN_UTF16* who) {
    VUN_UTF16 name[MS_TEXT_LEN];
    MsTrcErrAt(kAttachFile, __LINE__, u"%s:MsINiRead (rc=%s)", who,
               niRc != 0 ? NiErrStr(niRc) : MsErrorText(rc, name));
    MsTrcErrAt(kAttachFile, __LINE__, kSecureHint, who);
    return Detached(conn, rc);
}

bool FromMsgServer(const MSBUFFER* h) {
    VUN_UTF16 from[10];
    MsCpFromNet(from, 10, nullptr, h->fromname, 10);
    return memcmpU16(from, u"MSG_SERVER", 10) == 0;
}

}  // namespace

int MsIAttachOld(MS_CONNECTION* conn) {
    static const VUN_UTF16 who[] = u"MsIAttachOld";
    conn->lg_with_hostname = 0;
    switch (conn->atstate) {
        case MS_AS_OLD_DETACHED:
            conn->old_connect = 1;
            if (const int rc = Connect(conn, who, MS_AS_OLD_CONNECT, false); rc != 0) return rc;
            break;
        case MS_AS_OLD_CONNECT:
            if (const int rc = ConnectDone(conn, who); rc != 0) return rc;
            break;
        default:
            MsTrcErrAt(kAttachFile, __LINE__, u"%s: unknown attach state %d\n", who,
                       static_cast<int>(conn->atstate));
            return MSEINTERN;
    }
    if (const int rc = TakeHandle(conn, who); rc != 0) return rc;
    if (const int rc = MsIBufInit(conn); rc != 0) {
        MsTrcErrAt(kAttachFile, __LINE__, u"%s: MsIBufInit failed (%s)\n", who, MsTxt(rc));
        return Detached(conn, rc);
    }
    MsCpToNet(conn->msbuf->fromname, MS_NAME_LEN, nullptr, conn->myname, MS_NAME_LEN);
    if (const int rc = PutServno(conn, who); rc != 0) return rc;
    conn->msbuf->msgtypes = conn->msgtypes;
    conn->msbuf->msiflag = MS_LOGIN;
    conn->version_neg = 3;
    conn->maxdata = MS_OLD_MAX_DATA;
    // Written down to the 70-byte header of version 3.
    const int rc = MsINiWrite(conn, MS_HEADER_LEN);
    if (rc != 0) {
        VUN_UTF16 name[MS_TEXT_LEN];
        MsTrcErrAt(kAttachFile, __LINE__, u"%s: MsINiWrite (rc=%s)", who, MsErrorText(rc, name));
        return Detached(conn, MSENILAYER);
    }
    if (MsTrcOn(2)) {
        const MsServerText server(conn);
        MsTrc(2, u"%s: old login to msg_server (version=%d) %s %s o.k.\n", who, conn->version_neg,
              server.host(), server.serv());
    }
    return 0;
}

namespace {

// The arguments of one attach call.
struct AttachArgs {
    const VUN_UTF16* myname;
    const VUN_UTF16* myserv;
    unsigned char msgtypes;
    const VUN_UTF16* mshost;
    const VUN_UTF16* msserv;
    unsigned char version;
    unsigned char domain;
    const VUN_UTF16* release;
    int relNum1, relNum2;
    unsigned relNum3;
    unsigned char loginIflag;
    const void* loginData;
    int loginDataLen;
    void* replyBuf;
    int* replyLen;
    NI_HDL** hdlOut;
    unsigned char async;
    int* subsystem;
    unsigned char quiet;
};

int Attach(MS_CONNECTION* conn, const AttachArgs& a);

int CheckArgs(const AttachArgs& a, const VUN_UTF16* who) {
    if (a.mshost == nullptr) {
        MsTrc(2, u"%s: invalid argument (mshost=NULL)\n", who);
        return MSEINVAL;
    }
    if (a.msserv == nullptr) {
        MsTrc(2, u"%s: invalid argument (msserv=NULL)\n", who);
        return MSEINVAL;
    }
    if (a.domain > MS_PARVEL) {
        MsTrc(2, u"%s: parameter dom (%d) out of range (max=%d)", who, a.domain, MS_PARVEL);
        return MSEINVAL;
    }
    if (a.myname == nullptr || a.myserv == nullptr) {
        MsTrc(2, u"%s: invalid argument (%s=NULL)\n", who, a.myname == nullptr ? u"myname" : u"myserv");
        return MSEINVAL;
    }
    // A name cut at a character the network cannot carry would log in as another client.
    unsigned char field[MS_NAME_LEN];
    if (MsCpToNet(field, MS_NAME_LEN, nullptr, a.myname,
                  static_cast<int>(strnlenU16(a.myname, MS_NAME_LEN))) != 0) {
        MsTrcErrAt(kAttachFile, __LINE__, u"%s: own name outside the network code page", who);
        return MSEINVAL;
    }
    if (a.loginData != nullptr && (a.loginDataLen < 0 || a.loginDataLen > MS_MAX_DATA)) {
        MsTrc(2, u"%s: login data of %d bytes\n", who, a.loginDataLen);
        return MSEINVAL;
    }
    return 0;
}

// State 0: the record takes the arguments and connects.
int NewConnection(MS_CONNECTION* conn, const AttachArgs& a, const VUN_UTF16* who) {
    if (a.async) conn->ms_timeR = conn->ms_timeL = conn->ms_timeS = 0;
    if (a.replyLen != nullptr) *a.replyLen = 0;
    if (conn->attached) {
        MsTrc(2, u"%s: was already attached", who);
        const KeptSettings kept(conn);
        MsIDetach(conn);
        kept.restore(conn);
    }
    conn->old_connect = 0;
    conn->last_ni_rc = 0;
    // Every message is built in the 110-byte layout; a login of an older
    // version goes out converted down, and its replies come up.
    conn->version_own = a.version < kMsVersion ? kMsVersion : a.version;
    conn->version_neg = a.version < kMsVersion ? a.version : kMsVersion;
    conn->domain = a.domain;
    conn->msgtypes = a.msgtypes;
    conn->login_iflag = a.loginIflag;
    VUN_UTF16* host = Copy(a.mshost, u"mshost", who);
    VUN_UTF16* serv = host != nullptr ? Copy(a.msserv, u"msserv", who) : nullptr;
    if (serv == nullptr) {
        std::free(host);
        return MSENOMEM;
    }
    SetText(conn->mshost, host);
    SetText(conn->msserv, serv);
    if (conn->ssl == 1) {
        if (const int rc = MsISelSetCreate(conn); rc != 0) return rc;
        if (MsISSLCredInit(who) != 0) return MSESSLLAYER;
    }
    if (const int rc = Connect(conn, who, MS_AS_CONNECT, a.quiet != 0); rc != 0) return rc;
    if (conn->ssl == 1 && conn->async) {
        if (const int rc = NiSelSet(conn->selset, conn->hdl, 1, nullptr); rc != 0) {
            MsTrcErrAt(kAttachFile, __LINE__, u"%s: NiSelSet failed (rc=%s)", who, NiErrStr(rc));
            return GiveUp(conn, MSENILAYER, who);
        }
    }
    return 0;
}

// State 1: on the connected handle TLS, the names, the release information
// and the login; MSENISELREAD when an asynchronous caller must wait for
// the reply.
int Login(MS_CONNECTION* conn, const AttachArgs& a, const VUN_UTF16* who) {
    if (const int rc = ConnectDone(conn, who); rc != 0) return rc;
    if (conn->ssl == 1) {
        if (const int rc = StartTls(conn, who); rc != 0) return rc;
    }
    if (const int rc = TakeHandle(conn, who); rc != 0) return rc;
    if (const int rc = SetNames(conn, a.myname, who); rc != 0) return rc;
    if (a.release != nullptr) {
        if (const int rc =
                RegisterRelease(conn, a.release, a.relNum1, a.relNum2, a.relNum3, a.subsystem, who);
            rc != 0)
            return rc;
    }
    if (const int rc = WriteLogin(conn, a.myserv, a.loginData, a.loginDataLen, who); rc != 0) return rc;
    if (!conn->async) return 0;
    conn->atstate = MS_AS_LOGIN;
    return MSENISELREAD;
}

// A login refused with an mserrno (the record is detached).
int Refused(MS_CONNECTION* conn, const AttachArgs& a, int code, bool oldVersionLogin) {
    const KeptSettings kept(conn);
    MsIDetach(conn);
    if (code != MSEWRONGVERSION) {
        VUN_UTF16 name[MS_TEXT_LEN], text[64];
        sprintf_sU16(text, 64, u"mserrno received (%s)", MsErrorText(code, name));
        ErrSet(kMsComponent, kMsErrVersion, kAttachFile, __LINE__, MsTxt(MSEVARBUF), MSEVARBUF, u"", text);
        ErrTrace(tf.load());
        return code;
    }
    if (oldVersionLogin) return code;
    // The server wants the old header: a new connection and a login of
    // version 3 without data, with the caller's TLS, time-outs and mode.
    kept.restore(conn);
    AttachArgs retry = a;
    retry.version = 3;
    retry.loginData = nullptr;
    retry.loginDataLen = 0;
    retry.replyBuf = nullptr;
    retry.replyLen = nullptr;
    retry.async = kept.async;
    return Attach(conn, retry);
}

// State 2: the login's reply.
int LoginReply(MS_CONNECTION* conn, const AttachArgs& a, const VUN_UTF16* who) {
    const bool oldVersionLogin = conn->version_neg < kMsVersion;
    int len = 0, niRc = 0;
    const int rc = MsINiRead(conn, conn->ms_timeL, 0, &len, &niRc);
    if (rc == MSEWAKEUP && niRc == NIETIMEOUT) {
        if (conn->async) return MSENISELREAD;
        MsTrcErrAt(kAttachFile, __LINE__, u"%s:MsINiRead (rc=%s)", who, NiErrStr(niRc));
        return Detached(conn, MSEWAKEUP);
    }
    if (rc != 0) {
        const bool closed = niRc == NIECONN_BROKEN || niRc == NIEROUT_CONN_BROKEN;
        if (conn->domain != 0 || conn->msgtypes != 0 || !closed || conn->ssl != 0)
            return ReadFailed(conn, rc, niRc, who);
        // An anonymous client whose login was answered by a close: an old
        // server, which takes a login without answering it.
        NiCloseHandle(conn->hdl);
        conn->hdl = NI_INVALID_HDL;
        if (!ms_enable_old_connect.load()) return Detached(conn, rc);
        conn->atstate = MS_AS_OLD_DETACHED;
        return MsIAttachOld(conn);
    }
    const MSBUFFER* h = conn->msbuf;
    // A refusal counts only when its byte came: an eyecatcher alone is short.
    if (len > static_cast<int>(offsetof(MSBUFFER, mserrno)) && h->mserrno != 0)
        return Refused(conn, a, h->mserrno, oldVersionLogin);
    if (len < MS_HEADER_LEN) {
        MsIErrInfoLength(MSEHEADERINCOMPLETE, len, kAttachFile, __LINE__);
        if (MsTrcOn(2)) {
            ErrTrace(tf.load());
            MsIPrintBinary(tf.load(), conn->nibuf->data, len, false);
        }
        return Detached(conn, MSEHEADERINCOMPLETE);
    }
    if (!FromMsgServer(h)) {
        VUN_UTF16 from[MS_NAME_LEN + 1] = {};
        MsCpFromNet(from, MS_NAME_LEN, nullptr, h->fromname, MS_NAME_LEN);
        MsTrcErrAt(kAttachFile, __LINE__, u"%s: answer not from MSG_SERVER (%s)", who, from);
        MsIErrInfoServer(conn, MSEWRONGSERVER, kAttachFile, __LINE__);
        if (MsTrcOn(2)) {
            ErrTrace(tf.load());
            MsIPrintBinary(tf.load(), conn->nibuf->data, MS_HEADER_LEN, false);
        }
        return Detached(conn, MSEWRONGSERVER);
    }
    conn->version_neg = h->version;
    if (conn->version_neg > conn->version_own) {
        MsTrc(2, u"%s: msg_server version (%d) -> my version (%d)\n", who, conn->version_neg,
              conn->version_own);
        conn->version_neg = conn->version_own;
    }
    if (MsTrcOn(2)) {
        const MsServerText server(conn);
        MsTrc(2, u"%s: login to msg_server (version=%d) %s %s o.k.\n", who, conn->version_neg, server.host(),
              server.serv());
        if (conn->myname[0] != u'-') {
            VUN_UTF16 types[MS_MSGTYPES_TEXT_LEN];
            MsTrc(2, u"%s: myname=%s, myserv=%.*s, mytype=%s\n", who, conn->myname_token,
                  conn->myserv != nullptr ? 20 : 6, conn->myserv != nullptr ? conn->myserv : u"<null>",
                  MsGetMsgTypes(conn->msgtypes, types));
        }
    }
    // The reply's data, at most 32000 bytes as the buffer holds them; an old
    // version's login takes none.
    const int dataLen = len - MS_HEADER_LEN;
    if (!oldVersionLogin) {
        if (a.replyLen != nullptr) *a.replyLen = dataLen;
        if (a.replyBuf != nullptr && dataLen > 0)
            std::memcpy(a.replyBuf, conn->nibuf->data + MS_HEADER_LEN, static_cast<size_t>(dataLen));
    }
    conn->last_ni_rc = 0;
    conn->lg_with_hostname = h->support_mask & 1;
    MsTrc(2, u"%s: received support_mask = 0x%X\n", who, static_cast<unsigned>(h->support_mask));
    return 0;
}

int Steps(MS_CONNECTION* conn, const AttachArgs& a) {
    static const VUN_UTF16 who[] = u"MsIAttachEx";
    if (const int rc = CheckArgs(a, who); rc != 0) return rc;
    conn->async = a.async;
    if (a.hdlOut != nullptr) *a.hdlOut = &conn->hdl;
    if (MsTrcOn(2)) {
        VUN_UTF16 state[MS_TEXT_LEN];
        MsTrc(2, u"%s: attach state %s (async=%d)\n", who, MsIAttachState(conn->atstate, state, MS_TEXT_LEN),
              a.async);
    }
    switch (conn->atstate) {
        case MS_AS_DETACHED:
            if (const int rc = NewConnection(conn, a, who); rc != 0) return rc;
            [[fallthrough]];
        case MS_AS_CONNECT:
            if (const int rc = Login(conn, a, who); rc != 0) return rc;
            [[fallthrough]];
        case MS_AS_LOGIN:
            return LoginReply(conn, a, who);
        case MS_AS_OLD_DETACHED:
        case MS_AS_OLD_CONNECT:
            if (ms_enable_old_connect.load()) return MsIAttachOld(conn);
            MsTrc(2, u"%s: old connect disabled\n", who);
            return MSEINTERN;
        default:
            MsTrcErrAt(kAttachFile, __LINE__, u"%s: unknown attach state %d\n", who,
                       static_cast<int>(conn->atstate));
            return MSEINTERN;
    }
}

// A failed attach never turns TLS off: the detach within it resets the
// record, and the caller's next attach would log in in clear.
int Attach(MS_CONNECTION* conn, const AttachArgs& a) {
    const unsigned char ssl = conn->ssl;
    const int32_t authType = conn->auth_type;
    const int rc = Steps(conn, a);
    if (rc != 0 && !conn->attached) {
        conn->ssl = ssl;
        conn->auth_type = authType;
    }
    return rc;
}

}  // namespace

int MsIAttachEx(MS_CONNECTION* conn, const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
                const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char version, unsigned char domain,
                const VUN_UTF16* release, int relNum1, int relNum2, unsigned relNum3,
                unsigned char loginIflag, const void* loginData, int loginDataLen, void* replyBuf,
                int* replyLen, NI_HDL** hdlOut, unsigned char async, int* subsystem, unsigned char quiet) {
    return Attach(conn, {myname,   myserv,   msgtypes, mshost,  msserv,     version,   domain,
                         release,  relNum1,  relNum2,  relNum3, loginIflag, loginData, loginDataLen,
                         replyBuf, replyLen, hdlOut,   async,   subsystem,  quiet});
}

int MsIAttach(MS_CONNECTION* conn, const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
              const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char version, unsigned char domain,
              const VUN_UTF16* release, int relNum1, int relNum2, unsigned relNum3, int* subsystem,
              unsigned char quiet) {
    return MsIAttachEx(conn, myname, myserv, msgtypes, mshost, msserv, version, domain, release, relNum1,
                       relNum2, relNum3, MS_LOGIN_2, nullptr, 0, nullptr, nullptr, nullptr, 0, subsystem,
                       quiet);
}
