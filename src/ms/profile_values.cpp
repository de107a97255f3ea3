// Parameters of the message server itself (property PARAM) and the system
// services of a client (property SERVICE), set, read and deleted.
#include <cstring>

#include "ms/ms_internal.h"
#include "runtime/u16string.h"

namespace {

// Builds fixed-layout property requests, passes them to MsOpRequest and reads the replies it hands
// back. Parameter requests carry a name and perhaps a value behind the 48-byte head; service
// requests carry a service number or just the head. Inputs are checked before anything is built,
// and reply lengths before anything is read. The public forms at the end differ only in where the
// connection comes from: the caller's own, a handle, or none when the request is wanted in a
// buffer.
constexpr int kGetLen = 154;
// Value length at 152..155, value from 156. The bytes sent are 158 plus the value's length, so two
// zero bytes follow the value.
constexpr int kSetLen = 158;  // and the value's bytes
// The 48-byte head, two bytes at 48..49 and the service number at 50.
constexpr int kServiceLen = 51;

// A name of at most 100 units: MSEINVAL with its line when longer.
int NameTooLong(const VUN_UTF16* who, const VUN_UTF16* name) {
    // Counting stops one past the limit, which is enough to tell a name that fits from one that is
    // too long.
    const size_t n = strnlenU16(name, MS_PARAM_NAME_LEN + 1);
    if (n <= MS_PARAM_NAME_LEN) return 0;
    MsTrc(2, u"%s: name exceeds maximum length (len=%d, max=%d)\n", who, static_cast<int>(strlenU16(name)),
          MS_PARAM_NAME_LEN);
    return MSEINVAL;
}

// The name's length at 48 and its bytes at 52.
bool PutName(unsigned char* request, const VUN_UTF16* name) {
    // Needs a name that passed NameTooLong: the field at 52 has room for 100 bytes before the
    // value length at 152, and n is used as the field's width without another check.
    const int n = static_cast<int>(strlenU16(name));
    MsPut32(request + 48, static_cast<uint32_t>(n));
    return MsIPutText(request + 52, n, name, n);
}

}  // namespace

// Checks both texts, fills a zeroed request and leaves the exchange to MsOpRequest. An empty value
// is accepted and goes out with length 0; a null one is refused.
int MsISetProfileValue(MS_CONNECTION* conn, const VUN_UTF16* name, const VUN_UTF16* value,
                       unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsISetProfileValue";
    if (name == nullptr || value == nullptr) {
        MsTrc(2, u"%s: name or value not defined\n", who);
        return MSEINVAL;
    }
    if (const int rc = NameTooLong(who, name); rc != 0) return rc;
    const size_t units = strnlenU16(value, MS_PARAM_VALUE_LEN + 1);
    if (units > MS_PARAM_VALUE_LEN) {
        MsTrc(2, u"%s: value exceeds maximum length (len=%d, max=%d)\n", who,
              static_cast<int>(strlenU16(value)), MS_PARAM_VALUE_LEN);
        return MSEINVAL;
    }
    const int v = static_cast<int>(units);
    // Sized for the longest value, with only kSetLen + v bytes passed on. The zeros matter: the
    // client name field and the gap behind a short name are never written.
    unsigned char request[kSetLen + MS_PARAM_VALUE_LEN] = {};
    // The result can be ignored here, because a null name has no character that could be refused.
    MsIPropertyHead(request, MS_SET_PROPERTY, nullptr, MS_PROPERTY_PARAM);
    if (!PutName(request, name)) return MsIRefusedText(who);
    MsPut32(request + 152, static_cast<uint32_t>(v));
    if (!MsIPutText(request + 156, v, value, v)) return MsIRefusedText(who);
    const int rc = MsOpRequest(conn, who, request, kSetLen + v, answer, timeout, requestBuf, requestLen,
                               nullptr, nullptr);
    // Logged as set only when an answer was asked for, since without one a zero result says
    // nothing about what the server did.
    if (answer && rc == 0 && conn != nullptr) MsTrc(2, u"%s : %s=%s set succesfully\n", who, name, value);
    return rc;
}

// On entry *size is the room in value in units, terminator included; on success it is the length
// without the terminator. A value that does not fit is cut and the call still returns 0.
int MsIGetProfileValue(MS_CONNECTION* conn, const VUN_UTF16* name, VUN_UTF16* value, int* size,
                       unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsIGetProfileValue";
    // A size below 1 has no room for the terminator.
    const bool only = requestBuf != nullptr && requestLen != nullptr;
    // With both request buffers given, the room in *size is not checked, but name, value and size
    // must still be non-null, also for MsGetProfileValueBuf.
    if (name == nullptr || value == nullptr || size == nullptr || (!only && *size < 1)) {
        MsTrc(2, u"%s: name,value or valuelen not defined\n", who);
        return MSEINVAL;
    }
    if (const int rc = NameTooLong(who, name); rc != 0) return rc;
    unsigned char request[kGetLen] = {};
    MsIPropertyHead(request, MS_GET_PROPERTY, nullptr, MS_PROPERTY_PARAM);
    if (!PutName(request, name)) return MsIRefusedText(who);
    unsigned char* reply = nullptr;
    int replyLen = 0;
    int rc =
        MsOpRequest(conn, who, request, kGetLen, answer, timeout, requestBuf, requestLen, &reply, &replyLen);
    // A zero result without a reply is a normal end: there is nothing to read, and value and *size
    // stay as the caller left them.
    if (rc != 0 || reply == nullptr) return rc;
    // 156 bytes are the least that hold the value length at 152..155; the value itself may be
    // empty.
    if ((rc = MsIReplyHolds(replyLen, 156, who)) != 0) return MsOpTraceFailed(who, rc);
    // Read as signed, so a length with the top bit set turns negative and is refused below instead
    // of passing as a huge count.
    const int got = static_cast<int32_t>(MsGet32(reply + 152));
    if (got < 0) {
        MsTrc(2, u"%s : Invalid return value of Messeage Server \n", who);
        return MSEINVAL;
    }
    // A length past the reply would read beyond it.
    if ((rc = MsIReplyHolds(replyLen - 156, got, who)) != 0) return MsOpTraceFailed(who, rc);
    // One unit is kept for the terminator: with got 12 and *size 8, n is 7, value[7] becomes 0 and
    // *size returns 7.
    const int n = got < *size - 1 ? got : *size - 1;
    MsCpFromNet(value, n, nullptr, reply + 156, n);
    value[n] = 0;
    *size = n;
    MsTrc(2, u"%s : %s=%s (%d/%d) get succesfully\n", who, name, value, got, n);
    return 0;
}

namespace {

// One service number set or deleted for a client: 51 bytes.
int Service(MS_CONNECTION* conn, const VUN_UTF16* who, unsigned char opcode, const VUN_UTF16* verb,
            const VUN_UTF16* done, const VUN_UTF16* name, unsigned char service, unsigned char answer,
            int timeout, unsigned char* requestBuf, int* requestLen) {
    // The level is tested here so that the service's name is looked up only when the line will be
    // written.
    if (MsTrcOn(2)) {
        VUN_UTF16 text[MS_TEXT_LEN];
        MsTrc(2, u"%s: %s service %s for %s\n", who, verb, MsServiceText(service, text),
              MsIClientName(name, u"myself"));
    }
    unsigned char request[kServiceLen] = {};
    if (!MsIPropertyHead(request, opcode, name, MS_PROPERTY_SERVICE)) return MsIRefusedText(who);
    // Bytes 48..49 are where MsIGetService reads a big-endian count in its reply; here they hold
    // 1, for the single service number that follows.
    request[49] = 1;
    request[50] = service;
    const int rc = MsOpRequest(conn, who, request, kServiceLen, answer, timeout, requestBuf, requestLen,
                               nullptr, nullptr);
    if (answer && rc == 0 && conn != nullptr)
        MsTrc(2, u"%s : service %d %s succesfully\n", who, service, done);
    return rc;
}

}  // namespace

// Differs from MsIDelService just in the opcode and the trace words; a null name means the calling
// client itself, shown as "myself".
int MsISetService(MS_CONNECTION* conn, const VUN_UTF16* name, unsigned char service, unsigned char answer,
                  int timeout, unsigned char* requestBuf, int* requestLen) {
    return Service(conn, u"MsISetService", MS_SET_PROPERTY, u"set", u"set", name, service, answer, timeout,
                   requestBuf, requestLen);
}

int MsIDelService(MS_CONNECTION* conn, const VUN_UTF16* name, unsigned char service, unsigned char answer,
                  int timeout, unsigned char* requestBuf, int* requestLen) {
    return Service(conn, u"MsIDelService", MS_DEL_PROPERTY, u"delete", u"deleted", name, service, answer,
                   timeout, requestBuf, requestLen);
}

// Stores at most max service numbers and sets *count to the number taken, not to the number the
// server announced. The caller's array must hold max bytes.
int MsIGetService(MS_CONNECTION* conn, const VUN_UTF16* name, int max, int* count, unsigned char* services,
                  unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsIGetService";
    MsTrc(2, u"%s: get services for %s (max_serv=%d)\n", who, MsIClientName(name, u"myself"), max);
    unsigned char request[MS_PROPERTY_HEAD_LEN] = {};
    if (!MsIPropertyHead(request, MS_GET_PROPERTY, name, MS_PROPERTY_SERVICE)) return MsIRefusedText(who);
    unsigned char* reply = nullptr;
    int replyLen = 0;
    int rc = MsOpRequest(conn, who, request, MS_PROPERTY_HEAD_LEN, answer, timeout, requestBuf, requestLen,
                         &reply, &replyLen);
    if (rc != 0 || reply == nullptr) return rc;
    if ((rc = MsIReplyHolds(replyLen, 50, who)) != 0) return MsOpTraceFailed(who, rc);
    // Big-endian and signed 16 bits: the bytes 00 05 give 5.
    const int c = static_cast<int16_t>(reply[48] << 8 | reply[49]);
    MsTrc(2, u"%s : got %d (max=%d) services\n", who, c, max);
    // With 5 announced and max 3, n is 3, and the next check asks for 53 reply bytes in all, not
    // 55: just the entries that will be read must be there.
    const int n = c < max ? c : max;
    if (n > 0 && (rc = MsIReplyHolds(replyLen - 50, n, who)) != 0) return MsOpTraceFailed(who, rc);
    // Null output pointers are refused only when there is something to store, so a request-only
    // call may pass null for both.
    if (n > 0 && (services == nullptr || count == nullptr)) return MSEINVAL;
    for (int i = 0; i < n; ++i) {
        services[i] = reply[50 + i];
        MsTrc(2, u"%s : received service %d\n", who, services[i]);
    }
    if (count != nullptr) *count = n;
    return 0;
}

// ---- the call forms
int MsSetProfileValue(const VUN_UTF16* name, const VUN_UTF16* value, unsigned char answer, int timeout) {
    // MsOnMyConn supplies the connection as first argument; the two nulls mean that no copy of the
    // request is wanted.
    return MsOnMyConn(MsISetProfileValue, name, value, answer, timeout, nullptr, nullptr);
}
int MsRSetProfileValue(int handle, const VUN_UTF16* name, const VUN_UTF16* value, unsigned char answer,
                       int timeout) {
    return MsOnHandle(handle, MsISetProfileValue, name, value, answer, timeout, nullptr, nullptr);
}
int MsSetProfileValueBuf(const VUN_UTF16* name, const VUN_UTF16* value, unsigned char* requestBuf,
                         int* requestLen) {
    // A null connection, no answer and no time-out: the call is there to yield the request through
    // requestBuf and requestLen. The other Buf forms follow the same pattern.
    return MsISetProfileValue(nullptr, name, value, 0, 0, requestBuf, requestLen);
}
int MsGetProfileValue(const VUN_UTF16* name, VUN_UTF16* value, int* size, unsigned char answer, int timeout) {
    return MsOnMyConn(MsIGetProfileValue, name, value, size, answer, timeout, nullptr, nullptr);
}
int MsRGetProfileValue(int handle, const VUN_UTF16* name, VUN_UTF16* value, int* size, unsigned char answer,
                       int timeout) {
    return MsOnHandle(handle, MsIGetProfileValue, name, value, size, answer, timeout, nullptr, nullptr);
}
int MsGetProfileValueBuf(const VUN_UTF16* name, VUN_UTF16* value, int* size, unsigned char* requestBuf,
                         int* requestLen) {
    return MsIGetProfileValue(nullptr, name, value, size, 0, 0, requestBuf, requestLen);
}
int MsSetService(const VUN_UTF16* name, unsigned char service, unsigned char answer, int timeout) {
    return MsOnMyConn(MsISetService, name, service, answer, timeout, nullptr, nullptr);
}
int MsRSetService(int handle, const VUN_UTF16* name, unsigned char service, unsigned char answer,
                  int timeout) {
    return MsOnHandle(handle, MsISetService, name, service, answer, timeout, nullptr, nullptr);
}
int MsSetServiceBuf(const VUN_UTF16* name, unsigned char service, unsigned char* requestBuf,
                    int* requestLen) {
    return MsISetService(nullptr, name, service, 0, 0, requestBuf, requestLen);
}
int MsGetService(const VUN_UTF16* name, int max, int* count, unsigned char* services, unsigned char answer,
                 int timeout) {
    return MsOnMyConn(MsIGetService, name, max, count, services, answer, timeout, nullptr, nullptr);
}
int MsRGetService(int handle, const VUN_UTF16* name, int max, int* count, unsigned char* services,
                  unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsIGetService, name, max, count, services, answer, timeout, nullptr, nullptr);
}
int MsGetServiceBuf(const VUN_UTF16* name, unsigned char* requestBuf, int* requestLen) {
    // A max of 0 and null outputs are enough, since no service numbers are to be stored.
    return MsIGetService(nullptr, name, 0, nullptr, nullptr, 0, 0, requestBuf, requestLen);
}
int MsDelService(const VUN_UTF16* name, unsigned char service, unsigned char answer, int timeout) {
    return MsOnMyConn(MsIDelService, name, service, answer, timeout, nullptr, nullptr);
}
int MsRDelService(int handle, const VUN_UTF16* name, unsigned char service, unsigned char answer,
                  int timeout) {
    return MsOnHandle(handle, MsIDelService, name, service, answer, timeout, nullptr, nullptr);
}
int MsDelServiceBuf(const VUN_UTF16* name, unsigned char service, unsigned char* requestBuf,
                    int* requestLen) {
    return MsIDelService(nullptr, name, service, 0, 0, requestBuf, requestLen);
}
