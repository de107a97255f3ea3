// Security keys (SNC names) of clients by name or by address, the own key's
// registration, and the client name that belongs to an address and port.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ms/ms_internal.h"
#include "runtime/u16ostext.h"
#include "runtime/u16string.h"

namespace {

// Looks up security keys and client names at the server by exchanging fixed-layout byte requests,
// and registers a client's own key. Each lookup fills its request, sends it and checks the reply
// length before copying text into the results object obtained for the connection. Callers receive
// pointers into that object, so a later lookup of the same kind can overwrite or free what they
// point to. The public calls supply a connection, a handle or, in the Buf forms, no connection but
// a buffer pair; small adapters give the workers a matching parameter list.
constexpr int kKeyRequestLen = 300;
// In the reply the key's 256 bytes lie at 10 to 265; the request leaves that span zero and puts
// the node address after it, at 266.
constexpr int kAddrRequestLen = 282;
// Used for both layouts. The second is the longer one: name offset 26 plus one byte.
constexpr int kNameRequestLen = 27;
constexpr int kKeyLen = 256;

// The 256 key bytes at offset of the reply into buffer (257 units).
void TakeKey(VUN_UTF16* buffer, const unsigned char* reply, int offset) {
    MsCpFromNet(buffer, kKeyLen, nullptr, reply + offset, kKeyLen);
    // The field may be full with no zero in it, so the terminator takes the unit after it.
    buffer[kKeyLen] = 0;
}

}  // namespace

int MsISetMySecurityKey(MS_CONNECTION* conn, const VUN_UTF16* client, const VUN_UTF16* key,
                        unsigned char answer, int timeout) {
    static const VUN_UTF16 who[] = u"MsISetMySecurityKey";
    unsigned char request[kKeyRequestLen] = {MS_SET_SECURITY_KEY, 0, 1, 0};
    if (!MsIPutText(request + MS_INFO_HEAD_LEN, MS_NAME_LEN, client, MS_NAME_LEN)) return MsIRefusedText(who);
    if (!MsIPutText(request + 44, kKeyLen, key, kKeyLen)) return MsIRefusedText(who);
    const int rc = MsOpSendReceive(conn, MS_SET_SECURITY_KEY, request, kKeyRequestLen, nullptr, nullptr,
                                   answer, timeout, MsOpFlag(answer, timeout));
    // Traced whether an answer was awaited or not.
    if (rc == 0)
        MsTrc(2, u"%s : security name %s for %s set succesfully\n", who, key != nullptr ? key : u"",
              client != nullptr ? client : u"");
    else
        MsOpTraceFailed(who, rc);
    return rc;
}

int MsSetMySecurityKey(const VUN_UTF16* client, const VUN_UTF16* key, unsigned char answer, int timeout) {
    return MsOnMyConn(MsISetMySecurityKey, client, key, answer, timeout);
}
int MsRSetMySecurityKey(int handle, const VUN_UTF16* client, const VUN_UTF16* key, unsigned char answer,
                        int timeout) {
    return MsOnHandle(handle, MsISetMySecurityKey, client, key, answer, timeout);
}

int MsIGetSecurityKeyByName(MS_CONNECTION* conn, const VUN_UTF16* client, VUN_UTF16** key,
                            unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsGetSecurityKeyByName";
    // Asks in version 1 with charset 11; the reply's own two bytes decide below how it is read,
    // since they may differ.
    unsigned char request[kKeyRequestLen] = {MS_GET_SECURITY_KEY, 0, 1, 11};
    if (!MsIPutText(request + MS_INFO_HEAD_LEN, MS_NAME_LEN, client, MS_NAME_LEN)) return MsIRefusedText(who);
    unsigned char* reply = nullptr;
    int len = 0;
    int rc = MsOpRequest(conn, who, request, kKeyRequestLen, answer, timeout, requestBuf, requestLen, &reply,
                         &len);
    if (rc != 0 || reply == nullptr) return rc;
    // Version 1 with charset 11 carries the key at 24, every other reply at 44.
    const int at = reply[2] == 1 && reply[3] == 11 ? 24 : 44;
    // The required length follows the layout: 24 + 256 = 280 bytes, or 44 + 256 = 300. A null
    // result leaves the reason in rc.
    MS_OP_RESULTS* results = MsIReplyResults(conn, len, at + kKeyLen, who, &rc);
    if (results == nullptr) return MsOpTraceFailed(who, rc);
    TakeKey(results->seckey_name, reply, at);
    if (key != nullptr) *key = results->seckey_name;
    MsTrc(2, u"%s : received security key >%s< from client %s\n", who, results->seckey_name,
          client != nullptr ? client : u"");
    return 0;
}

namespace {
int KeyByName(MS_CONNECTION* conn, const VUN_UTF16* client, VUN_UTF16** key, unsigned char answer,
              int timeout) {
    return MsIGetSecurityKeyByName(conn, client, key, answer, timeout, nullptr, nullptr);
}
}  // namespace

int MsGetSecurityKeyByName(const VUN_UTF16* client, VUN_UTF16** key, unsigned char answer, int timeout) {
    return MsOnMyConn(KeyByName, client, key, answer, timeout);
}
int MsRGetSecurityKeyByName(int handle, const VUN_UTF16* client, VUN_UTF16** key, unsigned char answer,
                            int timeout) {
    return MsOnHandle(handle, KeyByName, client, key, answer, timeout);
}
// With no connection and no key pointer, only the buffer pair is passed on for the request.
int MsGetSecurityKeyByNameBuf(const VUN_UTF16* client, unsigned char* requestBuf, int* requestLen) {
    return MsIGetSecurityKeyByName(nullptr, client, nullptr, 0, 0, requestBuf, requestLen);
}

// Both addresses are optional: a null one leaves its bytes zero in the request. The port goes
// between them at 8, and the key is expected at 10, so a usable reply has at least 266 bytes.
int MsIGetSecurityKeyByIpAdr(MS_CONNECTION* conn, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4,
                             uint16_t port, VUN_UTF16** key, unsigned char answer, int timeout,
                             unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsGetSecurityKeyByIpAdr";
    unsigned char request[kAddrRequestLen] = {MS_GET_SECURITY_KEY2, 0, 2, 0};
    if (ipv4 != nullptr) std::memcpy(request + 4, ipv4->addr, 4);
    MsPut16(request + 8, port);
    if (node != nullptr) std::memcpy(request + 266, node->addr, sizeof node->addr);
    unsigned char* reply = nullptr;
    int len = 0;
    int rc = MsOpRequest(conn, who, request, kAddrRequestLen, answer, timeout, requestBuf, requestLen, &reply,
                         &len);
    if (rc != 0 || reply == nullptr) return rc;
    MS_OP_RESULTS* results = MsIReplyResults(conn, len, 10 + kKeyLen, who, &rc);
    if (results == nullptr) return MsOpTraceFailed(who, rc);
    // Kept apart from the key found by name, so a lookup of one kind leaves the other's text
    // alone.
    TakeKey(results->seckey_addr, reply, 10);
    if (key != nullptr) *key = results->seckey_addr;
    MsTrc(2, u"%s : received security key >%s< from client\n", who, results->seckey_addr);
    return 0;
}

namespace {

// One node address: its IPv4 form travels too when it is IPv4-mapped.
int KeyByNode(MS_CONNECTION* conn, const NI_NODEADDR* node, uint16_t port, VUN_UTF16** key,
              unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen) {
    NI_IPv4ADDR v4{};
    // The null test must come first, because the address is dereferenced for the mapped test.
    const bool mapped = node != nullptr && NiIAddrIsMapped(*node);
    if (mapped) v4 = NiTransNodeToIPv4(*node);
    return MsIGetSecurityKeyByIpAdr(conn, node, mapped ? &v4 : nullptr, port, key, answer, timeout,
                                    requestBuf, requestLen);
}
int KeyByNodeCall(MS_CONNECTION* conn, const NI_NODEADDR* node, uint16_t port, VUN_UTF16** key,
                  unsigned char answer, int timeout) {
    return KeyByNode(conn, node, port, key, answer, timeout, nullptr, nullptr);
}
// Takes both addresses as given: nothing is derived from the node or compared with it.
int KeyByBoth(MS_CONNECTION* conn, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port,
              VUN_UTF16** key, unsigned char answer, int timeout) {
    return MsIGetSecurityKeyByIpAdr(conn, node, ipv4, port, key, answer, timeout, nullptr, nullptr);
}
// The node bytes at 266 stay zero; no mapped address is made from the IPv4 one.
int KeyByV4(MS_CONNECTION* conn, const NI_IPv4ADDR* ipv4, uint16_t port, VUN_UTF16** key,
            unsigned char answer, int timeout) {
    return MsIGetSecurityKeyByIpAdr(conn, nullptr, ipv4, port, key, answer, timeout, nullptr, nullptr);
}

}  // namespace

int MsGetSecurityKeyByIpAdr(const NI_NODEADDR* node, uint16_t port, VUN_UTF16** key, unsigned char answer,
                            int timeout) {
    return MsOnMyConn(KeyByNodeCall, node, port, key, answer, timeout);
}
int MsRGetSecurityKeyByIpAdr(int handle, const NI_NODEADDR* node, uint16_t port, VUN_UTF16** key,
                             unsigned char answer, int timeout) {
    return MsOnHandle(handle, KeyByNodeCall, node, port, key, answer, timeout);
}
// Calls KeyByNode directly, since KeyByNodeCall has no parameters for the buffer pair; the IPv4
// form is still derived.
int MsGetSecurityKeyByIpAdrBuf(const NI_NODEADDR* node, uint16_t port, unsigned char* requestBuf,
                               int* requestLen) {
    return KeyByNode(nullptr, node, port, nullptr, 0, 0, requestBuf, requestLen);
}
int MsGetSecurityKeyByIpAdr2(const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port, VUN_UTF16** key,
                             unsigned char answer, int timeout) {
    return MsOnMyConn(KeyByBoth, node, ipv4, port, key, answer, timeout);
}
int MsRGetSecurityKeyByIpAdr2(int handle, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port,
                              VUN_UTF16** key, unsigned char answer, int timeout) {
    return MsOnHandle(handle, KeyByBoth, node, ipv4, port, key, answer, timeout);
}
int MsGetSecurityKeyByIpAdr2Buf(const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port,
                                unsigned char* requestBuf, int* requestLen) {
    return MsIGetSecurityKeyByIpAdr(nullptr, node, ipv4, port, nullptr, 0, 0, requestBuf, requestLen);
}
int MsGetSecurityKeyByIpAdrV4(const NI_IPv4ADDR* ipv4, uint16_t port, VUN_UTF16** key, unsigned char answer,
                              int timeout) {
    return MsOnMyConn(KeyByV4, ipv4, port, key, answer, timeout);
}
int MsRGetSecurityKeyByIpAdrV4(int handle, const NI_IPv4ADDR* ipv4, uint16_t port, VUN_UTF16** key,
                               unsigned char answer, int timeout) {
    return MsOnHandle(handle, KeyByV4, ipv4, port, key, answer, timeout);
}
int MsGetSecurityKeyByIpAdrV4Buf(const NI_IPv4ADDR* ipv4, uint16_t port, unsigned char* requestBuf,
                                 int* requestLen) {
    return MsIGetSecurityKeyByIpAdr(nullptr, nullptr, ipv4, port, nullptr, 0, 0, requestBuf, requestLen);
}

// Version 1 selects the layout with a four-byte address; every other value selects the second
// layout. The steps are: fill the request, return early in the buffer form, send, settle which
// layout the reply has, then check lengths before the name is stored.
int MsIGetNameByIpAdr(MS_CONNECTION* conn, const NI_NODEADDR* node, uint16_t port, VUN_UTF16** name,
                      unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen,
                      unsigned char version) {
    static const VUN_UTF16 who[] = u"MsIGetNameByIpAdr";
    if (node == nullptr) {
        MsTrc(2, u"%s: ipadr = NULL\n", who);
        return MSOP_EINVAL;
    }
    const bool v1 = version == 1;
    unsigned char request[kNameRequestLen] = {MS_IP_PORT_TO_NAME, 0, static_cast<unsigned char>(v1 ? 1 : 2),
                                              0};
    if (v1) {
        // An IPv4-mapped address holds its IPv4 part in bytes 12 to 15, which is all this layout
        // can carry.
        std::memcpy(request + 4, node->addr + 12, 4);
        MsPut16(request + 8, port);
    } else {
        std::memcpy(request + 4, node->addr, sizeof node->addr);
        MsPut16(request + 20, port);
    }
    // Must precede the connection test, because the buffer form has no connection. Both pointers
    // are needed to choose it.
    if (requestBuf != nullptr && requestLen != nullptr)
        return MsOpRequest(conn, who, request, kNameRequestLen, 0, 0, requestBuf, requestLen, nullptr,
                           nullptr);
    if (conn == nullptr) return MSEINVAL;
    unsigned char* reply = nullptr;
    int len = 0;
    int rc = MsOpSendReceive(conn, MS_IP_PORT_TO_NAME, request, kNameRequestLen, &reply, &len, answer,
                             timeout, MsOpFlag(answer, timeout));
    // Without an awaited answer there is no reply to read, and success leaves *name untouched.
    if (!answer || rc != 0) return rc;
    // A server of the first version answers in its own layout: asked once more
    // in it.
    if (!v1 && reply[2] != 2)
        return MsIGetNameByIpAdr(conn, node, port, name, answer, timeout, nullptr, nullptr, 1);
    // Four header bytes, the address, two port bytes and a four-byte name length come first:
    // 4+4+2+4 = 14, or 4+16+2+4 = 26. The repeated call above runs with version 1, which rules out
    // another repeat.
    const int at = v1 ? 14 : 26;
    if ((rc = MsIReplyHolds(len, at, who)) != 0) return rc;
    const int32_t n = static_cast<int32_t>(MsGet32(reply + at - 4));
    // Compared by subtraction, since at + n could overflow for a large n. A reply of 40 bytes in
    // the second layout allows at most 14.
    if (n < 0 || n > len - at) {
        MsTrc(2, u"%s: name length %d outside the reply of %d bytes\n", who, n, len);
        return MSEHEADERINCOMPLETE;
    }
    MS_OP_RESULTS* results = MsIOpResults(conn);
    if (results == nullptr) return MSENOMEM;
    // The buffer is kept for a name that fits the one it holds.
    const int held =
        results->appl_server_name != nullptr ? static_cast<int>(strlenU16(results->appl_server_name)) : -1;
    // Held is the length of the stored text, not the buffer's size. No buffer gives -1, so even an
    // empty name allocates. After a 5-character name, one of 5 or fewer reuses the buffer; once a
    // 3-character name is stored, one of 4 allocates again. Reallocation ends the life of pointers
    // handed out earlier.
    if (held < n) {
        std::free(results->appl_server_name);
        // Assigned straight away, so a failed allocation leaves null and not the freed pointer;
        // the next call then starts with held at -1.
        results->appl_server_name =
            static_cast<VUN_UTF16*>(std::malloc((static_cast<size_t>(n) + 1) * sizeof(VUN_UTF16)));
        if (results->appl_server_name == nullptr) {
            // Saved first, because the calls made for the trace may change errno.
            const int error = errno;
            VUN_UTF16 text[MS_TEXT_LEN];
            MsTrc(2, u"%s: failed %s (%s)\n", who, MsErrorText(MSENOMEM, text), strerrorU16(error));
            return MSENOMEM;
        }
    }
    MsCpFromNet(results->appl_server_name, n, nullptr, reply + at, n);
    results->appl_server_name[n] = 0;
    if (MsTrcOn(2)) {
        VUN_UTF16 addr[NI_NODEADDR_STR_LEN];
        MsTrc(2, u"%s : received name >%s< len=%d for %s/%d\n", who, results->appl_server_name, n,
              NiAddrToStr2(node, addr, NI_NODEADDR_STR_LEN, 1), port);
    }
    if (name != nullptr) *name = results->appl_server_name;
    return 0;
}

namespace {
int NameByAddr(MS_CONNECTION* conn, const NI_NODEADDR* node, uint16_t port, VUN_UTF16** name,
               unsigned char answer, int timeout) {
    return MsIGetNameByIpAdr(conn, node, port, name, answer, timeout, nullptr, nullptr, 0);
}
}  // namespace

int MsGetNameByIpAdr(const NI_NODEADDR* node, uint16_t port, VUN_UTF16** name, unsigned char answer,
                     int timeout) {
    return MsOnMyConn(NameByAddr, node, port, name, answer, timeout);
}
int MsRGetNameByIpAdr(int handle, const NI_NODEADDR* node, uint16_t port, VUN_UTF16** name,
                      unsigned char answer, int timeout) {
    return MsOnHandle(handle, NameByAddr, node, port, name, answer, timeout);
}
// Builds the second layout only. The repeat in the first layout needs a reply, which this form
// does not read.
int MsGetNameByIpAdrBuf(const NI_NODEADDR* node, uint16_t port, unsigned char* requestBuf, int* requestLen) {
    return MsIGetNameByIpAdr(nullptr, node, port, nullptr, 0, 0, requestBuf, requestLen, 0);
}
