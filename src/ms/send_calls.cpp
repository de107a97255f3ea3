// The message sending calls: each fixes the header fields that make its
// message what it is and hands the data to the send worker, after the
// checks of its receiver, key or type.
#include "ms/ms_internal.h"
#include "runtime/u16string.h"

namespace {

// Sends messages by giving each kind its fixed header values: receiver, type, key, message flag,
// internal flag and error number. The MsI functions refuse a missing name, type or key where they
// test for one, before anything is sent, and then pass MsISnd2 a private copy of the key or a zero
// one; only the type-once send goes to MsISndTypeOnce instead. The forms after them choose the
// connection and forward their arguments, some adding the internal flag and the refusal code.
const VUN_UTF16 kSendCallsFile[] = u"send_calls.cpp";
// Receiver of messages by type, admin blocks and notices.
const VUN_UTF16 kNoName[MS_NAME_LEN + 1] = u"-                                       ";
const unsigned char kZeroKey[MS_KEY_LEN] = {};

// A null key counts as zero, since the loop never starts for it; otherwise up to MS_KEY_LEN bytes
// are read.
bool ZeroKey(const unsigned char* key) {
    for (int i = 0; key != nullptr && i < MS_KEY_LEN; ++i)
        if (key[i] != 0) return false;
    return true;
}

// A request or reply to anyone but the server must carry a key to be paired with.
int CheckKey(const VUN_UTF16* receiver, const unsigned char* key, unsigned char msflag,
             const VUN_UTF16* who) {
    if ((msflag != MS_REQUEST && msflag != MS_REPLY) || !ZeroKey(key)) return 0;
    // Ten characters are compared, so a name padded with blanks matches as well. A null receiver
    // is not taken for the server.
    if (receiver != nullptr && strncmpU16(receiver, u"MSG_SERVER", 10) == 0) return 0;
    VUN_UTF16 flag[MS_TEXT_LEN];
    // The refused key may be null, so the zero constant is printed in its place.
    MsTrcErrAt(kSendCallsFile, __LINE__, u"%s: msflag=%s, but mskey = %s", who, MsFlagText(msflag, flag),
               MsKeyToStr(kZeroKey));
    return MSEINVAL;
}

// The name is tested before the key, so a call lacking both gets MSEWRONGNAME. A leading dash is
// refused because it is how kNoName marks a message without a named receiver.
int CheckName(const VUN_UTF16* receiver, const unsigned char* key, unsigned char msflag,
              const VUN_UTF16* who) {
    if (receiver == nullptr || receiver[0] == u'-' || receiver[0] == 0) {
        MsTrcErrAt(kSendCallsFile, __LINE__, u"%s: name invalid", who);
        return MSEWRONGNAME;
    }
    return CheckKey(receiver, key, msflag, who);
}

// Zero stands for no type. The caller chooses the code returned, as the public forms differ in it.
int CheckType(unsigned char msgtypes, int refusal, const VUN_UTF16* who) {
    if (msgtypes != 0) return 0;
    MsTrcErrAt(kSendCallsFile, __LINE__, u"%s: type %d invalid", who, msgtypes);
    return refusal;
}

// The worker keeps the caller's key as given: a copy for a call without one.
unsigned char* KeyOf(const unsigned char* key, unsigned char* copy) {
    // Null becomes zeros. The result points to the caller's local array, which must live until the
    // worker returns; this gives the worker a writable key without casting away the const of the
    // one passed in.
    for (int i = 0; i < MS_KEY_LEN; ++i) copy[i] = key != nullptr ? key[i] : 0;
    return copy;
}

}  // namespace

// Both data parts reach the worker separately. The type argument is 0 because the receiver is
// named, and a refusal is traced as MsSndName for the one-part and the two-part form alike.
int MsISnd2Name(MS_CONNECTION* conn, const void* data1, int len1, const void* data2, int len2,
                const VUN_UTF16* receiver, const unsigned char* key, unsigned char msflag) {
    if (const int rc = CheckName(receiver, key, msflag, u"MsSndName"); rc != 0) return rc;
    unsigned char k[MS_KEY_LEN];
    return MsISnd2(conn, data1, len1, data2, len2, receiver, 0, KeyOf(key, k), msflag, MS_SEND_NAME, 0);
}

int MsISndName(MS_CONNECTION* conn, const void* data, int len, const VUN_UTF16* receiver,
               const unsigned char* key, unsigned char msflag) {
    return MsISnd2Name(conn, data, len, nullptr, 0, receiver, key, msflag);
}

int MsISndToClusterId(MS_CONNECTION* conn, const void* data, int len, const VUN_UTF16* clusterId,
                      const unsigned char* key, unsigned char msflag) {
    // The cluster id takes the receiver's place, so the same rules hold: it must not be null,
    // empty or start with a dash, and CheckKey then tests the key against it.
    if (const int rc = CheckName(clusterId, key, msflag, u"MsSndToClusterId"); rc != 0) return rc;
    unsigned char k[MS_KEY_LEN];
    return MsISnd2(conn, data, len, nullptr, 0, clusterId, 0, KeyOf(key, k), msflag,
                   MS_J2EE_SEND_TO_CLUSTERID, 0);
}

// The internal flag is both sent and used to pick the name for the trace; any value but
// MS_SEND_TYPE_ACK is traced as MsSndType.
int MsISnd2TypeEx(MS_CONNECTION* conn, const void* data1, int len1, const void* data2, int len2,
                  unsigned char msgtypes, unsigned char msiflag, int refusal) {
    if (const int rc =
            CheckType(msgtypes, refusal, msiflag == MS_SEND_TYPE_ACK ? u"MsSndTypeAck" : u"MsSndType");
        rc != 0)
        return rc;
    // The message is one way, with no reply to pair, so the key is all zeros and none is asked of
    // the caller.
    unsigned char k[MS_KEY_LEN] = {};
    return MsISnd2(conn, data1, len1, data2, len2, kNoName, msgtypes, k, MS_ONE_WAY, msiflag, 0);
}

// Adds the type test to MsISndTypeOnce, which takes the message flag from the caller, unlike the
// one-way typed send.
int MsISndTypeOnceChecked(MS_CONNECTION* conn, const void* data, int len, unsigned char msgtypes,
                          unsigned char msflag, VUN_UTF16* name) {
    if (const int rc = CheckType(msgtypes, MSEWRONGTYPE, u"MsSndTypeOnce"); rc != 0) return rc;
    return MsISndTypeOnce(conn, data, len, msgtypes, msflag, name);
}

// CheckKey would let MS_ADMIN through anyway, so it isn't called, and a null key goes out as
// zeros.
int MsISndAdmin(MS_CONNECTION* conn, const void* data, int len, const unsigned char* key) {
    unsigned char k[MS_KEY_LEN];
    return MsISnd2(conn, data, len, nullptr, 0, kNoName, 0, KeyOf(key, k), MS_ADMIN, MS_ADM_OPCODES, 0);
}

// The service number travels in the argument that holds the type elsewhere. CheckType is not
// applied to it, so zero is not refused here.
int MsISndService(MS_CONNECTION* conn, const void* data, int len, unsigned char service) {
    unsigned char k[MS_KEY_LEN] = {};
    return MsISnd2(conn, data, len, nullptr, 0, kNoName, service, k, MS_ONE_WAY, MS_SEND_SERVICE, 0);
}

int MsISndBroadcast(MS_CONNECTION* conn, const void* data, int len, const unsigned char* key,
                    unsigned char msflag) {
    // kNoName can't match the server's name, so a broadcast request or reply without a key is
    // refused in every case.
    if (const int rc = CheckKey(kNoName, key, msflag, u"MsSndBroadcast"); rc != 0) return rc;
    unsigned char k[MS_KEY_LEN];
    return MsISnd2(conn, data, len, nullptr, 0, kNoName, 0, KeyOf(key, k), msflag, MS_J2EE_SEND_BROADCAST, 0);
}

// The notice has no data; its meaning is in the error number, and any non-zero soft selects the
// soft one.
int MsISndShutdown(MS_CONNECTION* conn, const VUN_UTF16* receiver, unsigned char msgtypes,
                   unsigned char soft) {
    const int mserrno = soft != 0 ? MSESOFTSHUTDOWN : MSESHUTDOWN;
    unsigned char k[MS_KEY_LEN] = {};
    // Without a receiver the notice goes by type.
    if (receiver == nullptr || receiver[0] == u'-' || receiver[0] == 0)
        return MsISnd2(conn, nullptr, 0, nullptr, 0, kNoName, msgtypes, k, MS_ONE_WAY, MS_SEND_TYPE, mserrno);
    return MsISnd2(conn, nullptr, 0, nullptr, 0, receiver, msgtypes, k, MS_ONE_WAY, MS_SEND_NAME, mserrno);
}

namespace {

// Suspend and resume differ in the error number alone: both go out by type 1, without data and one
// way.
int Notice(MS_CONNECTION* conn, int mserrno) {
    unsigned char k[MS_KEY_LEN] = {};
    return MsISnd2(conn, nullptr, 0, nullptr, 0, kNoName, 1, k, MS_ONE_WAY, MS_SEND_TYPE, mserrno);
}

}  // namespace

int MsISndSuspend(MS_CONNECTION* conn) { return Notice(conn, MSESUSPEND); }
int MsISndResume(MS_CONNECTION* conn) { return Notice(conn, MSERESUME); }

// Receiver and message flag are fixed, which leaves data and key to the caller. No key test is
// made; a null one becomes zeros.
int MsIFinishRecoJ2EE(MS_CONNECTION* conn, const void* data, int len, const unsigned char* key) {
    unsigned char k[MS_KEY_LEN];
    return MsISnd2(conn, data, len, nullptr, 0, ms_msg_server_field, 0, KeyOf(key, k), MS_REQUEST,
                   MS_J2EE_LOGIN_4, 0);
}

// ---- the call forms
int MsSndName(const void* data, int len, const VUN_UTF16* receiver, const unsigned char* key,
              unsigned char msflag) {
    // The connection goes in front of these arguments, so their order must match the MsI
    // function's parameters after conn.
    return MsOnMyConn(MsISndName, data, len, receiver, key, msflag);
}
int MsRSndName(int handle, const void* data, int len, const VUN_UTF16* receiver, const unsigned char* key,
               unsigned char msflag) {
    return MsOnHandle(handle, MsISndName, data, len, receiver, key, msflag);
}
int MsSnd2Name(const void* data1, int len1, const void* data2, int len2, const VUN_UTF16* receiver,
               const unsigned char* key, unsigned char msflag) {
    return MsOnMyConn(MsISnd2Name, data1, len1, data2, len2, receiver, key, msflag);
}
int MsRSnd2Name(int handle, const void* data1, int len1, const void* data2, int len2,
                const VUN_UTF16* receiver, const unsigned char* key, unsigned char msflag) {
    return MsOnHandle(handle, MsISnd2Name, data1, len1, data2, len2, receiver, key, msflag);
}
int MsSndToClusterId(const void* data, int len, const VUN_UTF16* clusterId, const unsigned char* key,
                     unsigned char msflag) {
    return MsOnMyConn(MsISndToClusterId, data, len, clusterId, key, msflag);
}
int MsRSndToClusterId(int handle, const void* data, int len, const VUN_UTF16* clusterId,
                      const unsigned char* key, unsigned char msflag) {
    return MsOnHandle(handle, MsISndToClusterId, data, len, clusterId, key, msflag);
}
int MsSndType(const void* data, int len, unsigned char msgtypes) {
    // The null and 0 stand for the unused second data part; flag and refusal code follow in the
    // order MsISnd2TypeEx expects.
    return MsOnMyConn(MsISnd2TypeEx, data, len, nullptr, 0, msgtypes, MS_SEND_TYPE, MSEWRONGTYPE);
}
int MsRSndType(int handle, const void* data, int len, unsigned char msgtypes) {
    return MsOnHandle(handle, MsISnd2TypeEx, data, len, nullptr, 0, msgtypes, MS_SEND_TYPE, MSEWRONGTYPE);
}
// A zero type yields MSEINVAL here; the other typed forms return MSEWRONGTYPE, so a caller testing
// the code must know which form it used.
int MsSnd2Type(const void* data1, int len1, const void* data2, int len2, unsigned char msgtypes) {
    return MsOnMyConn(MsISnd2TypeEx, data1, len1, data2, len2, msgtypes, MS_SEND_TYPE, MSEINVAL);
}
int MsRSnd2Type(int handle, const void* data1, int len1, const void* data2, int len2,
                unsigned char msgtypes) {
    return MsOnHandle(handle, MsISnd2TypeEx, data1, len1, data2, len2, msgtypes, MS_SEND_TYPE, MSEWRONGTYPE);
}
int MsSndTypeAck(const void* data, int len, unsigned char msgtypes) {
    return MsOnMyConn(MsISnd2TypeEx, data, len, nullptr, 0, msgtypes, MS_SEND_TYPE_ACK, MSEWRONGTYPE);
}
int MsRSndTypeAck(int handle, const void* data, int len, unsigned char msgtypes) {
    return MsOnHandle(handle, MsISnd2TypeEx, data, len, nullptr, 0, msgtypes, MS_SEND_TYPE_ACK, MSEWRONGTYPE);
}
int MsSnd2TypeAck(const void* data1, int len1, const void* data2, int len2, unsigned char msgtypes) {
    return MsOnMyConn(MsISnd2TypeEx, data1, len1, data2, len2, msgtypes, MS_SEND_TYPE_ACK, MSEWRONGTYPE);
}
int MsRSnd2TypeAck(int handle, const void* data1, int len1, const void* data2, int len2,
                   unsigned char msgtypes) {
    return MsOnHandle(handle, MsISnd2TypeEx, data1, len1, data2, len2, msgtypes, MS_SEND_TYPE_ACK,
                      MSEWRONGTYPE);
}
// The name pointer is writable and goes straight through to MsISndTypeOnce; on the way only the
// type is tested, not the message flag.
int MsSndTypeOnce(const void* data, int len, unsigned char msgtypes, unsigned char msflag, VUN_UTF16* name) {
    return MsOnMyConn(MsISndTypeOnceChecked, data, len, msgtypes, msflag, name);
}
int MsRSndTypeOnce(int handle, const void* data, int len, unsigned char msgtypes, unsigned char msflag,
                   VUN_UTF16* name) {
    return MsOnHandle(handle, MsISndTypeOnceChecked, data, len, msgtypes, msflag, name);
}
int MsSndAdmin(const void* data, int len, const unsigned char* key) {
    return MsOnMyConn(MsISndAdmin, data, len, key);
}
int MsRSndAdmin(int handle, const void* data, int len, const unsigned char* key) {
    return MsOnHandle(handle, MsISndAdmin, data, len, key);
}
int MsSndService(const void* data, int len, unsigned char service) {
    return MsOnMyConn(MsISndService, data, len, service);
}
int MsRSndService(int handle, const void* data, int len, unsigned char service) {
    return MsOnHandle(handle, MsISndService, data, len, service);
}
int MsSndBroadcast(const void* data, int len, const unsigned char* key, unsigned char msflag) {
    return MsOnMyConn(MsISndBroadcast, data, len, key, msflag);
}
int MsRSndBroadcast(int handle, const void* data, int len, const unsigned char* key, unsigned char msflag) {
    return MsOnHandle(handle, MsISndBroadcast, data, len, key, msflag);
}
// A null receiver is allowed here and leads to the notice by type, whereas MsSndName refuses it.
int MsSndShutdown(const VUN_UTF16* receiver, unsigned char msgtypes, unsigned char soft) {
    return MsOnMyConn(MsISndShutdown, receiver, msgtypes, soft);
}
int MsRSndShutdown(int handle, const VUN_UTF16* receiver, unsigned char msgtypes, unsigned char soft) {
    return MsOnHandle(handle, MsISndShutdown, receiver, msgtypes, soft);
}
int MsSndSuspend() { return MsISndSuspend(MsGetMyConn()); }
int MsRSndSuspend(int handle) { return MsOnHandle(handle, MsISndSuspend); }
int MsSndResume() { return MsISndResume(MsGetMyConn()); }
int MsRSndResume(int handle) { return MsOnHandle(handle, MsISndResume); }
int MsFinishRecoJ2EE(const void* data, int len, const unsigned char* key) {
    return MsOnMyConn(MsIFinishRecoJ2EE, data, len, key);
}
int MsRFinishRecoJ2EE(int handle, const void* data, int len, const unsigned char* key) {
    return MsOnHandle(handle, MsIFinishRecoJ2EE, data, len, key);
}
