// Names the client cannot work out itself: the fully qualified host name of
// a group, server or address (MS_GET_PROPERTY with FQN) and the system ID
// (MS_GET_SID).
#include <cstring>

#include "ms/ms_internal.h"

namespace {

constexpr int kHostRequestLen = 96;
// The name field runs from byte 48 to byte 87 of the request, so 40 bytes is as much as fits
// before the kind at byte 88.
constexpr int kHostNamesNameMax = 40;
constexpr unsigned kHostNamesHostMax = 1024;
constexpr int kSidRequestLen = 12;
constexpr int kSidLen = 8;

}  // namespace

// Sends one 96-byte request and reads the answer in stages, checking the received length before
// each part is read. *port is both input and output: its value goes into the request, so it must
// be set before the call, and it is replaced when a host name comes back.
int MsIGetHostname(MS_CONNECTION* conn, const VUN_UTF16* name, unsigned char rfc, unsigned char kind,
                   VUN_UTF16* host, uint16_t size, uint16_t* port, unsigned char answer, int timeout) {
    static const VUN_UTF16 who[] = u"MsIGetHostname";
    // Never a one-way message: the name is the answer.
    if ((!answer && timeout == -2) || name == nullptr || host == nullptr || size == 0 || port == nullptr)
        return MSOP_EINVAL;
    VUN_UTF16 kindText[MS_TEXT_LEN];
    if (MsTrcOn(2))
        MsTrc(2, u"%s: get fqn hostname, %s/%d (%s)\n", who, name, *port, MsPropertyFQNText(kind, kindText));
    unsigned char request[kHostRequestLen] = {};
    MsIPropertyHead(request, MS_GET_PROPERTY, nullptr, MS_PROPERTY_FQN);
    if (!MsIPutText(request + 48, kHostNamesNameMax, name, kHostNamesNameMax)) return MsIRefusedText(who);
    request[88] = kind;
    request[89] = rfc;
    MsPut16(request + 92, *port);
    unsigned char* reply = nullptr;
    int len = 0;
    int rc = MsOpRequestFlag(conn, who, request, kHostRequestLen, answer, timeout, MS_REQUEST, nullptr,
                             nullptr, &reply, &len);
    // Success without a reply returns 0 with host and *port untouched, so a 0 does not by itself
    // mean that a name was received.
    if (rc != 0 || reply == nullptr) return rc;
    // 92 bytes are enough for the status at bytes 90 and 91. It is read before the full 96 bytes
    // are demanded, so a short reply saying that the value is not set is still reported as
    // MSOP_NOTSET.
    if ((rc = MsIReplyHolds(len, 92, who)) == 0) {
        if (MsGet16(reply + 90) == MSOP_NOTSET) {
            rc = MSOP_NOTSET;
        } else if ((rc = MsIReplyHolds(len, kHostRequestLen, who)) == 0) {
            // The length of the host name as the reply gives it, bounded before it is used: with n
            // = 20 the reply must hold 96 + 20 = 116 bytes. More than 1024 is refused however
            // large the caller's buffer is.
            const unsigned n = MsGet16(reply + 94);
            if (n > size)
                rc = MSOP_TOOSMALL;
            else if (n > kHostNamesHostMax)
                rc = MSOP_EINVAL;
            else
                rc = MsIReplyHolds(len, kHostRequestLen + static_cast<int>(n), who);
            if (rc == 0) {
                *port = static_cast<uint16_t>(MsGet16(reply + 92));
                // The n bytes behind the fixed part become UTF-16 characters; host and *port are
                // written once the checks above have passed.
                MsCpFromNet(host, static_cast<int>(n), nullptr, reply + kHostRequestLen, static_cast<int>(n));
                host[n] = 0;
                if (MsTrcOn(2))
                    MsTrc(2, u"%s : name=%s (%s), received hostname=%s/port=%d\n", who, name,
                          MsPropertyFQNText(kind, kindText), host, *port);
            }
        }
    }
    if (rc != 0) MsOpTraceFailed(who, rc);
    return rc;
}

namespace {

int Group(MS_CONNECTION* conn, const VUN_UTF16* group, VUN_UTF16* host, uint16_t size, uint16_t* port,
          unsigned char answer, int timeout, unsigned char rfc) {
    return MsIGetHostname(conn, group, rfc, MS_PROPERTY_FQN_LG, host, size, port, answer, timeout);
}

// The reply's port is not handed out: the caller names the server.
int Server(MS_CONNECTION* conn, const VUN_UTF16* server, VUN_UTF16* host, uint16_t size, unsigned char answer,
           int timeout) {
    // Port 0 goes into the request, and the variable meets the non-null check in MsIGetHostname.
    uint16_t port = 0;
    return MsIGetHostname(conn, server, 0, MS_PROPERTY_FQN_AS, host, size, &port, answer, timeout);
}

// port is a by-value copy, so the port in the reply overwrites this copy and does not reach the
// caller.
int Address(MS_CONNECTION* conn, const VUN_UTF16* address, uint16_t port, VUN_UTF16* host, uint16_t size,
            unsigned char answer, int timeout) {
    return MsIGetHostname(conn, address, 0, MS_PROPERTY_FQN_IP, host, size, &port, answer, timeout);
}

}  // namespace

int MsGetHostname4GroupRfc(const VUN_UTF16* group, VUN_UTF16* host, uint16_t size, uint16_t* port,
                           unsigned char answer, int timeout) {
    return MsOnMyConn(Group, group, host, size, port, answer, timeout, 1);
}
int MsRGetHostname4GroupRfc(int handle, const VUN_UTF16* group, VUN_UTF16* host, uint16_t size,
                            uint16_t* port, unsigned char answer, int timeout) {
    return MsOnHandle(handle, Group, group, host, size, port, answer, timeout, 1);
}
int MsGetHostname4GroupGui(const VUN_UTF16* group, VUN_UTF16* host, uint16_t size, uint16_t* port,
                           unsigned char answer, int timeout) {
    return MsOnMyConn(Group, group, host, size, port, answer, timeout, 0);
}
int MsRGetHostname4GroupGui(int handle, const VUN_UTF16* group, VUN_UTF16* host, uint16_t size,
                            uint16_t* port, unsigned char answer, int timeout) {
    return MsOnHandle(handle, Group, group, host, size, port, answer, timeout, 0);
}
int MsGetHostname4Servername(const VUN_UTF16* server, VUN_UTF16* host, uint16_t size, unsigned char answer,
                             int timeout) {
    return MsOnMyConn(Server, server, host, size, answer, timeout);
}
int MsRGetHostname4Servername(int handle, const VUN_UTF16* server, VUN_UTF16* host, uint16_t size,
                              unsigned char answer, int timeout) {
    return MsOnHandle(handle, Server, server, host, size, answer, timeout);
}
int MsGetHostname4IpadrPort(const VUN_UTF16* address, uint16_t port, VUN_UTF16* host, uint16_t size,
                            unsigned char answer, int timeout) {
    return MsOnMyConn(Address, address, port, host, size, answer, timeout);
}
int MsRGetHostname4IpadrPort(int handle, const VUN_UTF16* address, uint16_t port, VUN_UTF16* host,
                             uint16_t size, unsigned char answer, int timeout) {
    return MsOnHandle(handle, Address, address, port, host, size, answer, timeout);
}

int MsIGetSID(MS_CONNECTION* conn, VUN_UTF16* buffer, unsigned char answer, int timeout) {
    static const VUN_UTF16 who[] = u"MsIGetSID";
    const unsigned char request[kSidRequestLen] = {MS_GET_SID, 0, 1, 3};
    unsigned char* reply = nullptr;
    int len = 0;
    int rc = MsOpSendReceive(conn, MS_GET_SID, request, kSidRequestLen, &reply, &len, answer, timeout,
                             MsOpFlag(answer, timeout));
    // Without an answer there is no reply to read, so the send result is returned as it is and
    // buffer stays untouched.
    if (!answer) return rc;
    // A failed request skips MsIReplyResults and gives null results, so the branch below handles a
    // failed request and an unusable reply alike, with rc holding the reason.
    MS_OP_RESULTS* results =
        rc == 0 ? MsIReplyResults(conn, len, MS_INFO_HEAD_LEN + kSidLen, who, &rc) : nullptr;
    if (results == nullptr) {
        if (MsTrcOn(2)) {
            VUN_UTF16 text[MS_TEXT_LEN];
            MsTrc(2, u"%s: failed %s (%d)\n", who, MsErrorText(rc, text), rc);
        }
        return rc;
    }
    MsCpFromNet(results->sid, kSidLen, nullptr, reply + MS_INFO_HEAD_LEN, kSidLen);
    results->sid[kSidLen] = 0;
    // The copy takes the whole sid field whatever the length of the ID, and no size is passed in,
    // so buffer must have room for sizeof results->sid bytes. With a null buffer the ID is left in
    // results.
    if (buffer != nullptr) std::memcpy(buffer, results->sid, sizeof results->sid);
    return 0;
}

int MsGetSID(VUN_UTF16* buffer, unsigned char answer, int timeout) {
    return MsOnMyConn(MsIGetSID, buffer, answer, timeout);
}
