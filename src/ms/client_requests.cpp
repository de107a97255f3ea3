// Small requests a client sends about itself: its new address, change
// notices, keep-alive, the long-list announcement and the client list
// without waiting.
#include <cstring>

#include "ms/ms_internal.h"

namespace {

// A 4-byte request of the head alone, with the success line when answered.
int HeadOnly(MS_CONNECTION* conn, const VUN_UTF16* who, unsigned char opcode, unsigned char version,
             unsigned char answer, int timeout, unsigned char msflag, const VUN_UTF16* okLine) {
    // The version sits in the third byte of the head; the second and fourth stay zero.
    const unsigned char request[MS_INFO_HEAD_LEN] = {opcode, 0, version, 0};
    // The nulls mean that no request is handed out and no reply is taken, so the result code is
    // all a caller learns.
    const int rc = MsOpRequestFlag(conn, who, request, MS_INFO_HEAD_LEN, answer, timeout, msflag, nullptr,
                                   nullptr, nullptr, nullptr);
    // The line is used as a format string and must hold exactly one %s, which who fills.
    if (answer && rc == 0) MsTrc(2, okLine, who);
    return rc;
}

// The null check comes first, so ChangeAddress may call this with a null address and gets false.
bool IsMapped(const NI_NODEADDR* addr) { return addr != nullptr && NiIAddrIsMapped(*addr); }

}  // namespace

// Either address may be null; its field is then sent as zeros. Both addresses are copied into the
// request before it goes out, so the caller's storage matters only for the length of the call.
int MsIChangeMyIPAddress(MS_CONNECTION* conn, const NI_NODEADDR* nodeAddr, const NI_IPv4ADDR* ipv4,
                         unsigned char answer, int timeout) {
    static const VUN_UTF16 who[] = u"MsIChangeMyIPAddress";
    // The layout is 4 bytes of head, the IPv4 address in bytes 4 to 7 and the 16-byte node address
    // in bytes 8 to 23, 24 bytes in all.
    unsigned char request[24] = {MS_CHANGE_IP, 0, 2, 0};
    if (ipv4 != nullptr) std::memcpy(request + 4, ipv4->addr, 4);
    if (nodeAddr != nullptr) std::memcpy(request + 8, nodeAddr->addr, 16);
    const int rc =
        MsOpRequest(conn, who, request, sizeof request, answer, timeout, nullptr, nullptr, nullptr, nullptr);
    // The trace level is tested here so that the addresses are not turned into text for nothing.
    if (answer && rc == 0 && MsTrcOn(2)) {
        // Both lines share this buffer. That works because the first is traced before the second
        // conversion overwrites it.
        VUN_UTF16 text[NI_NODEADDR_STR_LEN];
        if (nodeAddr != nullptr)
            MsTrc(2, u"%s : change my IPv6 address to %s\n", who,
                  NiAddrToStr2(nodeAddr, text, NI_NODEADDR_STR_LEN, 1));
        if (ipv4 != nullptr) {
            // NiAddrToStr2 takes a node address, so the IPv4 address is converted to one for
            // printing.
            const NI_NODEADDR mapped = NiTransIPv4ToNode(*ipv4);
            MsTrc(2, u"%s : change my IPv4 address to %s\n", who,
                  NiAddrToStr2(&mapped, text, NI_NODEADDR_STR_LEN, 1));
        }
    }
    return rc;
}

// The caller picks opcode and version. MsSendMeChanges is the form that fixes them to
// MS_SERVER_CHG and 4.
int MsISendMeChangesEx(MS_CONNECTION* conn, unsigned char answer, int timeout, unsigned char opcode,
                       unsigned char version) {
    return HeadOnly(conn, u"MsSendMyChangesEx", opcode, version, answer, timeout, MsOpFlag(answer, timeout),
                    u"%s : will be notified on client list changes\n");
}

// The message flag comes from the caller here, while the change notice and long-list requests
// derive theirs from answer and timeout with MsOpFlag.
int MsISendKeepalive(MS_CONNECTION* conn, unsigned char answer, int timeout, unsigned char msflag) {
    return HeadOnly(conn, u"MsISendKeepalive", MS_NOOP, 1, answer, timeout, msflag,
                    u"%s : keepalive sent to message server\n");
}

// Only the announcement is sent. No list comes back through this call, just the result code.
int MsILongClientList(MS_CONNECTION* conn, unsigned char answer, int timeout) {
    return HeadOnly(conn, u"MsILongClientList", MS_SERVER_LONG_LIST, 1, answer, timeout,
                    MsOpFlag(answer, timeout), u"%s : can get long client list (in multiple parts)\n");
}

// Sends the list request with answer and timeout both 0 and no reply pointers. The result code
// speaks for the request alone; the list itself is not handed back here.
int MsIClientListAsync(MS_CONNECTION* conn) {
    // The fourth head byte is 3 here, where HeadOnly would send 0, so this request cannot go
    // through HeadOnly as it stands.
    const unsigned char request[MS_INFO_HEAD_LEN] = {MS_SERVER_LST, 0, MS_LIST_REQUEST_VERSION, 3};
    return MsOpSendReceive(conn, MS_SERVER_LST, request, MS_INFO_HEAD_LEN, nullptr, nullptr, 0, 0,
                           MS_REQUEST);
}

// ---- the call forms
namespace {

// An IPv4-mapped address goes in both fields.
int ChangeAddress(MS_CONNECTION* conn, const NI_NODEADDR* nodeAddr, unsigned char answer, int timeout) {
    NI_IPv4ADDR ipv4{};
    if (IsMapped(nodeAddr)) ipv4 = NiTransNodeToIPv4(*nodeAddr);
    return MsIChangeMyIPAddress(conn, nodeAddr, IsMapped(nodeAddr) ? &ipv4 : nullptr, answer, timeout);
}

}  // namespace

int MsChangeMyIPAddress(const NI_NODEADDR* nodeAddr, unsigned char answer, int timeout) {
    // Goes through ChangeAddress, so the IPv4 field is worked out from the node address.
    return MsOnMyConn(ChangeAddress, nodeAddr, answer, timeout);
}
int MsRChangeMyIPAddress(int handle, const NI_NODEADDR* nodeAddr, unsigned char answer, int timeout) {
    return MsOnHandle(handle, ChangeAddress, nodeAddr, answer, timeout);
}
int MsChangeMyIPAddress2(const NI_NODEADDR* nodeAddr, const NI_IPv4ADDR* ipv4, unsigned char answer,
                         int timeout) {
    // Both addresses go out as given. Nothing is derived, and nothing checks that one matches the
    // other.
    return MsOnMyConn(MsIChangeMyIPAddress, nodeAddr, ipv4, answer, timeout);
}
int MsRChangeMyIPAddress2(int handle, const NI_NODEADDR* nodeAddr, const NI_IPv4ADDR* ipv4,
                          unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsIChangeMyIPAddress, nodeAddr, ipv4, answer, timeout);
}
int MsChangeMyIPAddressV4(const NI_IPv4ADDR* ipv4, unsigned char answer, int timeout) {
    // The null is the node address, whose 16 bytes are therefore sent as zeros.
    return MsOnMyConn(MsIChangeMyIPAddress, nullptr, ipv4, answer, timeout);
}
int MsRChangeMyIPAddressV4(int handle, const NI_IPv4ADDR* ipv4, unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsIChangeMyIPAddress, nullptr, ipv4, answer, timeout);
}
int MsSendMeChanges(unsigned char answer, int timeout) {
    // Opcode and version come last in the argument list, after answer and timeout, in the order
    // MsISendMeChangesEx takes them.
    return MsOnMyConn(MsISendMeChangesEx, answer, timeout, MS_SERVER_CHG, 4);
}
int MsSendMeChangesEx(unsigned char answer, int timeout, unsigned char opcode, unsigned char version) {
    return MsOnMyConn(MsISendMeChangesEx, answer, timeout, opcode, version);
}
int MsRSendMeChangesEx(int handle, unsigned char answer, int timeout, unsigned char opcode,
                       unsigned char version) {
    return MsOnHandle(handle, MsISendMeChangesEx, answer, timeout, opcode, version);
}
int MsSendKeepalive(unsigned char answer, int timeout, unsigned char msflag) {
    return MsOnMyConn(MsISendKeepalive, answer, timeout, msflag);
}
int MsRSendKeepalive(int handle, unsigned char answer, int timeout, unsigned char msflag) {
    return MsOnHandle(handle, MsISendKeepalive, answer, timeout, msflag);
}
int MsLongClientList(unsigned char answer, int timeout) {
    return MsOnMyConn(MsILongClientList, answer, timeout);
}
int MsRLongClientList(int handle, unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsILongClientList, answer, timeout);
}
int MsClientListAsync() { return MsIClientListAsync(MsGetMyConn()); }
int MsRClientListAsync(int handle) { return MsOnHandle(handle, MsIClientListAsync); }
