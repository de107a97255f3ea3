// The public calls of a connection in their plain and handle forms: the
// attach forms, state, handle and error queries, receiving, parameters and
// TLS settings, and the server lists.
#include "ms/ms_internal.h"

namespace {

// Maps the public calls onto the client's internal functions, which take a connection first. The
// plain forms work on the caller's own connection, through MsOnMyConn or MsGetMyConn; the R forms
// pass a handle to MsOnHandle. Where the public arguments do not match the internal ones, a small
// adapter above fills in fixed values or moves a result into an output pointer, so that both forms
// share it. The attach forms all end in MsIAttach or MsIAttachEx.
const VUN_UTF16 kPublicCallsFile[] = u"public_calls.cpp";

// The short attach: header version kMsVersion, no release data, no subsystem output and quiet 0.
// MsAttach and MsRAttach use it too, with the domain fixed to MS_KYT.
int Attach2(MS_CONNECTION* conn, const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
            const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char domain) {
    return MsIAttach(conn, myname, myserv, msgtypes, mshost, msserv, kMsVersion, domain, nullptr, 0, 0, 0,
                     nullptr, 0);
}

// As Attach2, but the release text, its three numbers, the subsystem output and the quiet flag
// come from the caller.
int Attach3(MS_CONNECTION* conn, const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
            const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char domain, const VUN_UTF16* release,
            int relNum1, int relNum2, unsigned relNum3, int* subsystem, unsigned char quiet) {
    return MsIAttach(conn, myname, myserv, msgtypes, mshost, msserv, kMsVersion, domain, release, relNum1,
                     relNum2, relNum3, subsystem, quiet);
}

// Goes to MsIAttachEx with the async argument fixed to 1, the login flag MS_LOGIN_2 and neither
// login data nor a reply buffer. The NI handle is handed out through hdlOut.
int AttachAsync(MS_CONNECTION* conn, const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
                const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char domain, NI_HDL** hdlOut) {
    return MsIAttachEx(conn, myname, myserv, msgtypes, mshost, msserv, kMsVersion, domain, nullptr, 0, 0, 0,
                       MS_LOGIN_2, nullptr, 0, nullptr, nullptr, hdlOut, 1, nullptr, 0);
}

// The domain is fixed to MS_J2EE and the service to "-", so callers give neither. The login flag,
// the login data and the reply buffer pass through unchanged; no NI handle is handed out, even
// when async is set.
int AttachJ2EE(MS_CONNECTION* conn, const VUN_UTF16* myname, unsigned char msgtypes, const VUN_UTF16* mshost,
               const VUN_UTF16* msserv, unsigned char loginIflag, const void* loginData, int loginDataLen,
               void* replyBuf, int* replyLen, unsigned char async) {
    return MsIAttachEx(conn, myname, u"-", msgtypes, mshost, msserv, kMsVersion, MS_J2EE, nullptr, 0, 0, 0,
                       loginIflag, loginData, loginDataLen, replyBuf, replyLen, nullptr, async, nullptr, 0);
}

// Turns the public kind into a login flag and goes on to AttachJ2EE. The order is not the numeric
// one: kind 1 is MS_J2EE_LOGIN_2 and kind 2 is MS_J2EE_LOGIN.
int AttachJ2EE2(MS_CONNECTION* conn, const VUN_UTF16* myname, unsigned char msgtypes, const VUN_UTF16* mshost,
                const VUN_UTF16* msserv, unsigned char kind, const void* loginData, int loginDataLen,
                void* replyBuf, int* replyLen, unsigned char async) {
    unsigned char iflag = 0;
    switch (kind) {
        case 1:
            iflag = MS_J2EE_LOGIN_2;
            break;
        case 2:
            iflag = MS_J2EE_LOGIN;
            break;
        case 3:
            iflag = MS_J2EE_LOGIN_3;
            break;
        default:
            MsTrcErrAt(kPublicCallsFile, __LINE__, u"%s: type [%d] is not allowed\n", u"MsAttachJ2EE2", kind);
            // An unknown kind ends here, before any attach is tried, so the connection is left
            // untouched.
            return MSEINTERN;
    }
    return AttachJ2EE(conn, myname, msgtypes, mshost, msserv, iflag, loginData, loginDataLen, replyBuf,
                      replyLen, async);
}

// Hands the state out through a pointer, because the return value is needed for errors of the
// handle form.
int IsAttached(MS_CONNECTION* conn, unsigned char* attached) {
    if (attached == nullptr) return MSEINVAL;
    *attached = conn->attached ? 1 : 0;
    return 0;
}

// *hdl is set to -1 before the internal call, so a caller that ignores the return code never works
// with a stale handle. Only after success is it replaced by the connection's own handle.
int PrvGetHdl(MS_CONNECTION* conn, int* hdl) {
    if (hdl == nullptr) return MSEINVAL;
    *hdl = -1;
    if (const int rc = MsIPrvGetHdl(conn); rc != 0) return rc;
    *hdl = conn->hdl;
    return 0;
}

// Same contract as PrvGetHdl, with the exit function passed on to MsIPrvGetHdl2.
int PrvGetHdl2(MS_CONNECTION* conn, int* hdl, MS_EXIT_FUNC exitFunc) {
    if (hdl == nullptr) return MSEINVAL;
    *hdl = -1;
    if (const int rc = MsIPrvGetHdl2(conn, exitFunc); rc != 0) return rc;
    *hdl = conn->hdl;
    return 0;
}

// Moves the internal function's result into the output byte, leaving the return value for errors.
int LgWithHostname(MS_CONNECTION* conn, unsigned char* withHostname) {
    if (withHostname == nullptr) return MSEINVAL;
    *withHostname = static_cast<unsigned char>(MsILgWithHostname(conn));
    return 0;
}

// Shares MsIParam with the setter: operation 1 reads into value, operation 2 writes from it. A
// null pointer is refused before the call.
int GetParamPublicCalls(MS_CONNECTION* conn, unsigned char param, int* value) {
    return value != nullptr ? MsIParam(conn, 1, param, value) : MSEINVAL;
}

int SetParamPublicCalls(MS_CONNECTION* conn, unsigned char param, int value) {
    // Passes the address of the local copy, since MsIParam takes a pointer in both directions;
    // anything it stored there would not reach the caller.
    return MsIParam(conn, 2, param, &value);
}

// Fixes quiet to 0, which gives MsRReceive a function whose arguments match its own.
int ReceiveLoud(MS_CONNECTION* conn, unsigned char** data, int* dataLen, unsigned char* key,
                unsigned char* msflag, VUN_UTF16* fromname, int timeout) {
    return MsIReceive(conn, data, dataLen, key, msflag, fromname, timeout, 0);
}

}  // namespace

// ---- attach forms
int MsAttach(const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
             const VUN_UTF16* mshost, const VUN_UTF16* msserv) {
    // The domain is not the caller's choice here; MsAttach2 is the form that takes one.
    return MsOnMyConn(Attach2, myname, myserv, msgtypes, mshost, msserv, MS_KYT);
}
int MsRAttach(int handle, const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
              const VUN_UTF16* mshost, const VUN_UTF16* msserv) {
    return MsOnHandle(handle, Attach2, myname, myserv, msgtypes, mshost, msserv, MS_KYT);
}
int MsAttach2(const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
              const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char domain) {
    return MsOnMyConn(Attach2, myname, myserv, msgtypes, mshost, msserv, domain);
}
int MsRAttach2(int handle, const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
               const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char domain) {
    return MsOnHandle(handle, Attach2, myname, myserv, msgtypes, mshost, msserv, domain);
}
int MsAttach3(const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
              const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char domain,
              const VUN_UTF16* release, int relNum1, int relNum2, unsigned relNum3, int* subsystem,
              unsigned char quiet) {
    return MsOnMyConn(Attach3, myname, myserv, msgtypes, mshost, msserv, domain, release, relNum1, relNum2,
                      relNum3, subsystem, quiet);
}
int MsRAttach3(int handle, const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
               const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char domain,
               const VUN_UTF16* release, int relNum1, int relNum2, unsigned relNum3, int* subsystem,
               unsigned char quiet) {
    return MsOnHandle(handle, Attach3, myname, myserv, msgtypes, mshost, msserv, domain, release, relNum1,
                      relNum2, relNum3, subsystem, quiet);
}
int MsAttachAsync(const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
                  const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char domain, NI_HDL** hdlOut) {
    return MsOnMyConn(AttachAsync, myname, myserv, msgtypes, mshost, msserv, domain, hdlOut);
}
int MsRAttachAsync(int handle, const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
                   const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char domain, NI_HDL** hdlOut) {
    return MsOnHandle(handle, AttachAsync, myname, myserv, msgtypes, mshost, msserv, domain, hdlOut);
}
int MsAttachJ2EE(const VUN_UTF16* myname, unsigned char msgtypes, const VUN_UTF16* mshost,
                 const VUN_UTF16* msserv, int flag, const void* loginData, int loginDataLen, void* replyBuf,
                 int* replyLen, unsigned char async) {
    // Any nonzero flag selects MS_J2EE_LOGIN, the same as kind 2 of MsAttachJ2EE2; 0 selects
    // MS_J2EE_LOGIN_2, the same as kind 1. The login that kind 3 stands for cannot be reached from
    // here.
    return MsOnMyConn(AttachJ2EE, myname, msgtypes, mshost, msserv,
                      static_cast<unsigned char>(flag != 0 ? MS_J2EE_LOGIN : MS_J2EE_LOGIN_2), loginData,
                      loginDataLen, replyBuf, replyLen, async);
}
int MsAttachJ2EE2(const VUN_UTF16* myname, unsigned char msgtypes, const VUN_UTF16* mshost,
                  const VUN_UTF16* msserv, unsigned char kind, const void* loginData, int loginDataLen,
                  void* replyBuf, int* replyLen, unsigned char async) {
    return MsOnMyConn(AttachJ2EE2, myname, msgtypes, mshost, msserv, kind, loginData, loginDataLen, replyBuf,
                      replyLen, async);
}
int MsRAttachJ2EE2(int handle, const VUN_UTF16* myname, unsigned char msgtypes, const VUN_UTF16* mshost,
                   const VUN_UTF16* msserv, unsigned char kind, const void* loginData, int loginDataLen,
                   void* replyBuf, int* replyLen, unsigned char async) {
    return MsOnHandle(handle, AttachJ2EE2, myname, msgtypes, mshost, msserv, kind, loginData, loginDataLen,
                      replyBuf, replyLen, async);
}

// ---- state, handle and errors
unsigned char MsIsAttached() { return static_cast<unsigned char>(MsIIsAttached(MsGetMyConn())); }
int MsRIsAttached(int handle, unsigned char* attached) { return MsOnHandle(handle, IsAttached, attached); }
int MsPrvGetHdl(int* hdl) { return MsOnMyConn(PrvGetHdl, hdl); }
int MsRPrvGetHdl(int handle, int* hdl) { return MsOnHandle(handle, PrvGetHdl, hdl); }
int MsPrvGetHdl2(int* hdl, MS_EXIT_FUNC exitFunc) { return MsOnMyConn(PrvGetHdl2, hdl, exitFunc); }
int MsRPrvGetHdl2(int handle, int* hdl, MS_EXIT_FUNC exitFunc) {
    return MsOnHandle(handle, PrvGetHdl2, hdl, exitFunc);
}
// Calls the internal function directly on the connection from MsGetMyConn, without the MsOnMyConn
// step; the detach, last-NI-code and error-set calls below do the same.
int MsFreeResource() { return MsIFreeResource(MsGetMyConn()); }
int MsRFreeResource(int handle) { return MsOnHandle(handle, MsIFreeResource); }
// Gives no result; a caller who needs a return code has MsRDetach.
void MsDetach() { MsIDetach(MsGetMyConn()); }
int MsRDetach(int handle) { return MsOnHandle(handle, MsIDetach); }
int MsLastNiRc() { return MsILastNiRc(MsGetMyConn()); }
// The return value carries both the stored NI code and whatever MsOnHandle itself reports, with no
// separate output to tell them apart.
int MsRLastNiRc(int handle) { return MsOnHandle(handle, MsILastNiRc); }
void MsErrSet(int code) { MsIErrSet(MsGetMyConn(), code); }
// The result of MsOnHandle is dropped because the call returns nothing.
void MsRErrSet(int handle, int code) { MsOnHandle(handle, MsIErrSet, code); }
int MsLgWithHostname(unsigned char* withHostname) { return MsOnMyConn(LgWithHostname, withHostname); }
int MsRLgWithHostname(int handle, unsigned char* withHostname) {
    return MsOnHandle(handle, LgWithHostname, withHostname);
}

// ---- receiving
int MsReceive(unsigned char** data, int* dataLen, unsigned char* key, unsigned char* msflag,
              VUN_UTF16* fromname, int timeout) {
    // quiet is 0 here; MsReceive2 is the same call with quiet left to the caller. The handle form
    // has no such choice, as it goes through ReceiveLoud.
    return MsIReceive(MsGetMyConn(), data, dataLen, key, msflag, fromname, timeout, 0);
}
int MsReceive2(unsigned char** data, int* dataLen, unsigned char* key, unsigned char* msflag,
               VUN_UTF16* fromname, int timeout, unsigned char quiet) {
    return MsIReceive(MsGetMyConn(), data, dataLen, key, msflag, fromname, timeout, quiet);
}
int MsRReceive(int handle, unsigned char** data, int* dataLen, unsigned char* key, unsigned char* msflag,
               VUN_UTF16* fromname, int timeout) {
    return MsOnHandle(handle, ReceiveLoud, data, dataLen, key, msflag, fromname, timeout);
}

// ---- parameters and settings
int MsGetParam(unsigned char param, int* value) { return MsOnMyConn(GetParamPublicCalls, param, value); }
int MsRGetParam(int handle, unsigned char param, int* value) {
    return MsOnHandle(handle, GetParamPublicCalls, param, value);
}
// The value is passed by copy, so a change made while setting is not seen; MsGetParam reads the
// current one.
int MsSetParam(unsigned char param, int value) { return MsOnMyConn(SetParamPublicCalls, param, value); }
int MsRSetParam(int handle, unsigned char param, int value) {
    return MsOnHandle(handle, SetParamPublicCalls, param, value);
}
int MsModTypes(unsigned char msgtypes) { return MsOnMyConn(MsIModTypes, msgtypes); }
int MsRModTypes(int handle, unsigned char msgtypes) { return MsOnHandle(handle, MsIModTypes, msgtypes); }
int MsModState(unsigned char state) { return MsOnMyConn(MsIModState, state); }
int MsRModState(int handle, unsigned char state) { return MsOnHandle(handle, MsIModState, state); }
int MsSetSSLParam(unsigned char ssl, int32_t authType, const VUN_UTF16* certPath) {
    return MsOnMyConn(MsISetSSLParam, ssl, authType, certPath);
}
int MsRSetSSLParam(int handle, unsigned char ssl, int32_t authType, const VUN_UTF16* certPath) {
    return MsOnHandle(handle, MsISetSSLParam, ssl, authType, certPath);
}
// Takes no connection and has no handle form, unlike MsSetSSLParam, which sets its values per
// connection.
int MsReloadCert() { return MsIReloadCert(); }
int MsSetSelectSet(NISEL* selset) { return MsOnMyConn(MsISetSelectSet, selset); }
int MsRSetSelectSet(int handle, NISEL* selset) { return MsOnHandle(handle, MsISetSelectSet, selset); }
// Also without a connection: the switch for the old login is process-wide, so a change here
// concerns every connection of the process.
unsigned char MsEnableOldConnect(unsigned char flag) { return MsIEnableOldConnect(flag); }
