// Virtual hosts of a client registered at the message server: property
// VHOST, a logon entry per logon protocol and virtual-host number, the
// number travelling as the entry's misc text "VHOST=<n>".
#include "ms/ms_internal.h"
#include "runtime/u16printf.h"

namespace {

// Sets, reads and deletes the virtual hosts of a message-server client. The three operations share
// one path: Request puts a property head and a logon entry into a local buffer and passes them to
// MsOpRequest, with the opcode and the filled entry fields making the difference. Client name,
// logon protocol and virtual-host number go into each request, while host, addresses and port
// travel out in a set and back in a get. The public functions at the end choose the addresses that
// take part, and whether a connection is used or the request is wanted in the caller's buffer.
constexpr int kVirtualHostsRequestLen = MS_PROPERTY_HEAD_LEN + MS_LOGON_MAX_LEN;
// Ample for the misc text: "VHOST=" has 6 units, the longest int 11 and the terminator 1, 18 in
// all. The get uses the same size for the misc text it receives.
constexpr int kMiscUnits = 32;

// Builds the request, head and entry, and runs it by the conventions; a
// client name or host the network code page cannot carry is MSOP_EINVAL.
int Request(MS_CONNECTION* conn, const VUN_UTF16* who, unsigned char opcode, const VUN_UTF16* name, int vhost,
            int logon, const VUN_UTF16* host, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port,
            unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen,
            unsigned char** reply = nullptr, int* replyLen = nullptr) {
    // Sized for the longest entry and zero-filled, so bytes that neither builder writes go out as
    // zero.
    unsigned char request[kVirtualHostsRequestLen] = {};
    VUN_UTF16 misc[kMiscUnits];
    // Number 3 becomes "VHOST=3". The entry has no other place for the number in this call, so a
    // set, get or delete names its virtual host through this text.
    sprintf_sU16(misc, kMiscUnits, u"VHOST=%d", vhost);
    // The head must succeed before the entry is built behind it; a refused name ends the call with
    // nothing passed to MsOpRequest.
    if (!MsIPropertyHead(request, opcode, name, MS_PROPERTY_VHOST)) return MsIRefusedText(who);
    // Returns the entry's length, or a negative number on failure. A null host, node or ipv4 is
    // passed on as it is, which is how get and delete leave those fields out.
    const int n =
        MsIBuildLogonData(request + MS_PROPERTY_HEAD_LEN, name, logon, port, node, ipv4, nullptr, host, misc);
    if (n < 0) return MSOP_EINVAL;  // the builder traced it
    // Only the bytes in use are passed on, head plus n, not the whole buffer. requestBuf and
    // requestLen serve the Buf forms, which come with a null connection; reply stays null for set
    // and delete.
    return MsOpRequest(conn, who, request, MS_PROPERTY_HEAD_LEN + n, answer, timeout, requestBuf, requestLen,
                       reply, replyLen);
}

}  // namespace

// Takes node and ipv4 as two independent values and derives neither from the other;
// SetDerivedVirtualHosts does that for the callers with a node address alone.
int MsISetVirtHost(MS_CONNECTION* conn, const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                   const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port, unsigned char answer,
                   int timeout, unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsSetVirtHost";
    const int rc = Request(conn, who, MS_SET_PROPERTY, name, vhost, logon, host, node, ipv4, port, answer,
                           timeout, requestBuf, requestLen);
    // Success is traced only with an answer, since without one rc 0 does not show what the server
    // did.
    if (answer && rc == 0) MsTrc(2, u"%s : virt. host for %s set succesfully\n", who, MsIClientName(name));
    return rc;
}

// Asks with name, number and protocol alone and unpacks the entry in the reply into host, node,
// ipv4 and port. The public forms pass null for an address they do not return.
int MsIGetVirtHost(MS_CONNECTION* conn, const VUN_UTF16* name, int vhost, int logon, VUN_UTF16* host,
                   int hostSize, NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port, unsigned char answer,
                   int timeout, unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsGetVirtHost";
    unsigned char* reply = nullptr;
    int replyLen = 0;
    int rc = Request(conn, who, MS_GET_PROPERTY, name, vhost, logon, nullptr, nullptr, nullptr, 0, answer,
                     timeout, requestBuf, requestLen, &reply, &replyLen);
    // Without a reply the outputs are left as they were, even when rc is 0, as can happen when no
    // answer was asked for.
    if (rc != 0 || reply == nullptr) return rc;
    VUN_UTF16 misc[kMiscUnits];
    // The head must be complete before its length is subtracted; a shorter reply would give the
    // unpacking a negative length. With the check passed, the entry gets exactly the bytes behind
    // the head.
    if ((rc = MsIReplyHolds(replyLen, MS_PROPERTY_HEAD_LEN, who)) == 0)
        rc = MsIExtractLogon(reply + MS_PROPERTY_HEAD_LEN, replyLen - MS_PROPERTY_HEAD_LEN, nullptr, nullptr,
                             0, host, hostSize, node, ipv4, port, misc, kMiscUnits);
    // Covers both a reply too short for its head and an entry that could not be unpacked.
    if (rc != 0) MsOpTraceFailed(who, rc);
    return rc;
}

// Name, protocol and number pick out the entry to remove, so host, addresses and port stay empty.
int MsIDelVirtHost(MS_CONNECTION* conn, const VUN_UTF16* name, int vhost, int logon, unsigned char answer,
                   int timeout, unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsDelVirtHost";
    const int rc = Request(conn, who, MS_DEL_PROPERTY, name, vhost, logon, nullptr, nullptr, nullptr, 0,
                           answer, timeout, requestBuf, requestLen);
    if (answer && rc == 0) MsTrc(2, u"%s : removed virt. host %d ok\n", who, vhost);
    return rc;
}

// ---- the call forms
namespace {

// A mapped node address brings its IPv4 address along.
int SetDerivedVirtualHosts(MS_CONNECTION* conn, const VUN_UTF16* name, int vhost, int logon,
                           const VUN_UTF16* host, const NI_NODEADDR* node, uint16_t port,
                           unsigned char answer, int timeout) {
    // Lives on the stack for the length of the call below, which is as long as a pointer to it may
    // be used.
    NI_IPv4ADDR ipv4{};
    return MsISetVirtHost(conn, name, vhost, logon, host, node, MsIMappedIPv4(node, &ipv4), port, answer,
                          timeout, nullptr, nullptr);
}

}  // namespace

// Runs through MsOnMyConn because SetDerivedVirtualHosts takes no request buffer and passes null
// for it itself.
int MsSetVirtHost(const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host, const NI_NODEADDR* node,
                  uint16_t port, unsigned char answer, int timeout) {
    return MsOnMyConn(SetDerivedVirtualHosts, name, vhost, logon, host, node, port, answer, timeout);
}
// Both addresses come from the caller and are sent as given. MsOpOnMyConn is used since
// MsISetVirtHost ends in requestBuf and requestLen, which are not among the arguments here and
// have to be supplied by it.
int MsSetVirtHost2(const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                   const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port, unsigned char answer,
                   int timeout) {
    return MsOpOnMyConn(MsISetVirtHost, name, vhost, logon, host, node, ipv4, port, answer, timeout);
}
// Sends the IPv4 address with a null node address.
int MsSetVirtHostV4(const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                    const NI_IPv4ADDR* ipv4, uint16_t port, unsigned char answer, int timeout) {
    return MsOpOnMyConn(MsISetVirtHost, name, vhost, logon, host, nullptr, ipv4, port, answer, timeout);
}
// The handle form of MsSetVirtHost, with the same derived IPv4 address.
int MsRSetVirtHost(int handle, const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                   const NI_NODEADDR* node, uint16_t port, unsigned char answer, int timeout) {
    return MsOnHandle(handle, SetDerivedVirtualHosts, name, vhost, logon, host, node, port, answer, timeout);
}
int MsRSetVirtHost2(int handle, const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                    const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port, unsigned char answer,
                    int timeout) {
    return MsOpOnHandle(handle, MsISetVirtHost, name, vhost, logon, host, node, ipv4, port, answer, timeout);
}
// As MsSetVirtHostV4, the node address is null.
int MsRSetVirtHostV4(int handle, const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                     const NI_IPv4ADDR* ipv4, uint16_t port, unsigned char answer, int timeout) {
    return MsOpOnHandle(handle, MsISetVirtHost, name, vhost, logon, host, nullptr, ipv4, port, answer,
                        timeout);
}
// Builds the request for the caller's buffer, with a null connection, no answer and no time-out.
// The IPv4 address is null here even for a mapped node; MsSetVirtHost2Buf takes one explicitly.
int MsSetVirtHostBuf(const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                     const NI_NODEADDR* node, uint16_t port, unsigned char* requestBuf, int* requestLen) {
    return MsISetVirtHost(nullptr, name, vhost, logon, host, node, nullptr, port, 0, 0, requestBuf,
                          requestLen);
}
int MsSetVirtHost2Buf(const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                      const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port,
                      unsigned char* requestBuf, int* requestLen) {
    return MsISetVirtHost(nullptr, name, vhost, logon, host, node, ipv4, port, 0, 0, requestBuf, requestLen);
}
// A second name for MsSetVirtHost2Buf with the same arguments, so a change there shows here too.
int MsSetVirtHostBufV2(const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                       const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port,
                       unsigned char* requestBuf, int* requestLen) {
    return MsSetVirtHost2Buf(name, vhost, logon, host, node, ipv4, port, requestBuf, requestLen);
}
int MsSetVirtHostV4Buf(const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                       const NI_IPv4ADDR* ipv4, uint16_t port, unsigned char* requestBuf, int* requestLen) {
    return MsISetVirtHost(nullptr, name, vhost, logon, host, nullptr, ipv4, port, 0, 0, requestBuf,
                          requestLen);
}
// A second name for MsSetVirtHostV4Buf, likewise.
int MsSetVirtHostBufV4(const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                       const NI_IPv4ADDR* ipv4, uint16_t port, unsigned char* requestBuf, int* requestLen) {
    return MsSetVirtHostV4Buf(name, vhost, logon, host, ipv4, port, requestBuf, requestLen);
}
// Leaves out the IPv4 address by passing null; MsGetVirtHost2 returns both addresses and
// MsGetVirtHostV4 the IPv4 one alone.
int MsGetVirtHost(const VUN_UTF16* name, int vhost, int logon, VUN_UTF16* host, int hostSize,
                  NI_NODEADDR* node, uint16_t* port, unsigned char answer, int timeout) {
    return MsOpOnMyConn(MsIGetVirtHost, name, vhost, logon, host, hostSize, node, nullptr, port, answer,
                        timeout);
}
int MsGetVirtHost2(const VUN_UTF16* name, int vhost, int logon, VUN_UTF16* host, int hostSize,
                   NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port, unsigned char answer, int timeout) {
    return MsOpOnMyConn(MsIGetVirtHost, name, vhost, logon, host, hostSize, node, ipv4, port, answer,
                        timeout);
}
int MsGetVirtHostV4(const VUN_UTF16* name, int vhost, int logon, VUN_UTF16* host, int hostSize,
                    NI_IPv4ADDR* ipv4, uint16_t* port, unsigned char answer, int timeout) {
    return MsOpOnMyConn(MsIGetVirtHost, name, vhost, logon, host, hostSize, nullptr, ipv4, port, answer,
                        timeout);
}
// The handle forms of the get mirror the three above, down to which address is null.
int MsRGetVirtHost(int handle, const VUN_UTF16* name, int vhost, int logon, VUN_UTF16* host, int hostSize,
                   NI_NODEADDR* node, uint16_t* port, unsigned char answer, int timeout) {
    return MsOpOnHandle(handle, MsIGetVirtHost, name, vhost, logon, host, hostSize, node, nullptr, port,
                        answer, timeout);
}
int MsRGetVirtHost2(int handle, const VUN_UTF16* name, int vhost, int logon, VUN_UTF16* host, int hostSize,
                    NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port, unsigned char answer, int timeout) {
    return MsOpOnHandle(handle, MsIGetVirtHost, name, vhost, logon, host, hostSize, node, ipv4, port, answer,
                        timeout);
}
int MsRGetVirtHostV4(int handle, const VUN_UTF16* name, int vhost, int logon, VUN_UTF16* host, int hostSize,
                     NI_IPv4ADDR* ipv4, uint16_t* port, unsigned char answer, int timeout) {
    return MsOpOnHandle(handle, MsIGetVirtHost, name, vhost, logon, host, hostSize, nullptr, ipv4, port,
                        answer, timeout);
}
// The outputs can be null because no answer is asked for: MsIGetVirtHost returns at its missing
// reply before it would unpack into them.
int MsGetVirtHostBuf(const VUN_UTF16* name, int vhost, int logon, unsigned char* requestBuf,
                     int* requestLen) {
    return MsIGetVirtHost(nullptr, name, vhost, logon, nullptr, 0, nullptr, nullptr, nullptr, 0, 0,
                          requestBuf, requestLen);
}
// Needs the same number and protocol the virtual host was set with, as they make up the entry
// sent.
int MsDelVirtHost(const VUN_UTF16* name, int vhost, int logon, unsigned char answer, int timeout) {
    return MsOpOnMyConn(MsIDelVirtHost, name, vhost, logon, answer, timeout);
}
int MsRDelVirtHost(int handle, const VUN_UTF16* name, int vhost, int logon, unsigned char answer,
                   int timeout) {
    return MsOpOnHandle(handle, MsIDelVirtHost, name, vhost, logon, answer, timeout);
}
// Builds the deletion request without a connection, as the other Buf forms do.
int MsDelVirtHostBuf(const VUN_UTF16* name, int vhost, int logon, unsigned char* requestBuf,
                     int* requestLen) {
    return MsIDelVirtHost(nullptr, name, vhost, logon, 0, 0, requestBuf, requestLen);
}
