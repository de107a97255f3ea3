// Further addresses of a client registered at the message server (property
// IPADR, one IPv4 and IPv6 pair a record; DELALT removes them all).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ms/ms_internal.h"
#include "runtime/u16ostext.h"

namespace {

// Builds the message-server requests that set, read or delete a client's further addresses, and
// splits a reply into separate IPv6 and IPv4 lists. Set and delete send a property head followed
// by one address record; reading and deleting all send the head alone. The four MsI functions
// share this work: MsIPropertyHead fills the head, MsOpRequest takes the request, and a reply to a
// read goes on to MsExtractAltIpadrFromBuf. The call forms at the end choose the connection (own,
// by handle, or none with a request buffer) and which of the two addresses go into the record.
constexpr int kRecordLen = 20;

// Layout of a record: IPv4 in bytes 0 to 3, IPv6 in bytes 4 to 19. A null address leaves its bytes
// untouched, so the caller must pass a zeroed record; zero bytes are what Collect takes as "no
// address".
void Record(unsigned char* record, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4) {
    if (ipv4 != nullptr) std::memcpy(record, ipv4->addr, 4);
    if (node != nullptr) std::memcpy(record + 4, node->addr, 16);
}

bool Zero(const unsigned char* p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// The parts of width bytes at offset at of every record that are not zero,
// allocated; -23 when that fails (traced).
int Collect(const unsigned char* records, int count, int at, int width, int* outCount, void** outList) {
    static const VUN_UTF16 who[] = u"MsExtractAltIpadrFromBuf";
    *outList = nullptr;
    *outCount = 0;
    int c = 0;
    // A first pass counts, so that the list is allocated at its exact size. With three records of
    // which the second has no IPv4 address, at 0 and width 4 give c = 2 and a list of 8 bytes.
    for (int i = 0; i < count; ++i) c += Zero(records + i * kRecordLen + at, width) ? 0 : 1;
    // Nothing found is a success with a null list and count 0. Leaving here also keeps malloc from
    // being asked for 0 bytes, where a null result would pass for a failure.
    if (c == 0) return 0;
    auto* list = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(c) * width));
    if (list == nullptr) {
        MsTrc(2, u"%s : mallocR(%d) failed %s\n", who, c * width, strerrorU16(errno));
        return MSENOMEM;
    }
    int k = 0;
    for (int i = 0; i < count; ++i) {
        const unsigned char* part = records + i * kRecordLen + at;
        // The test must stay the same as in the counting pass: k then ends at c and the copies
        // fill the list exactly. The parts keep the order of their records, and duplicates stay
        // in.
        if (!Zero(part, width)) std::memcpy(list + (k++) * width, part, static_cast<size_t>(width));
    }
    *outList = list;
    *outCount = c;
    return 0;
}

}  // namespace

// Each list is filled only if both its count and its list pointer are given, so a caller may ask
// for one kind alone. The lists come from malloc and belong to the caller, who frees them. One
// record can add to both lists, to one or to neither, so the two counts are independent and equal
// indexes need not belong to the same record.
int MsExtractAltIpadrFromBuf(const unsigned char* body, int len, int* count6, NI_NODEADDR** list6,
                             int* count4, NI_IPv4ADDR** list4) {
    if (body == nullptr || len < 0) return MSEINVAL;
    // Bytes behind the last whole record are ignored: 50 bytes after the head make 50 / 20 = 2
    // records. A body without room for one record counts as empty, not as an error.
    const int count = len < MS_PROPERTY_HEAD_LEN + kRecordLen ? 0 : (len - MS_PROPERTY_HEAD_LEN) / kRecordLen;
    const unsigned char* records = body + MS_PROPERTY_HEAD_LEN;
    const bool want6 = count6 != nullptr && list6 != nullptr;
    if (want6) {
        void* list = nullptr;
        if (const int rc = Collect(records, count, 4, 16, count6, &list); rc != 0) return rc;
        *list6 = static_cast<NI_NODEADDR*>(list);
    }
    if (count4 != nullptr && list4 != nullptr) {
        void* list = nullptr;
        if (const int rc = Collect(records, count, 0, 4, count4, &list); rc != 0) {
            // The IPv6 list was already handed out. It is taken back here, so that a failed call
            // leaves the caller nothing to free.
            if (want6) {
                std::free(*list6);
                *list6 = nullptr;
                *count6 = 0;
            }
            return rc;
        }
        *list4 = static_cast<NI_IPv4ADDR*>(list);
    }
    return 0;
}

// Either address may be null; its part of the record then goes out as zeros. The code of
// MsOpRequest is returned unchanged.
int MsISetAltIpadr(MS_CONNECTION* conn, const VUN_UTF16* name, const NI_NODEADDR* node,
                   const NI_IPv4ADDR* ipv4, unsigned char answer, int timeout, unsigned char* requestBuf,
                   int* requestLen) {
    static const VUN_UTF16 who[] = u"MsISetAltIpadr";
    // The zeroing matters: Record skips a null address, and its bytes must not carry stack
    // contents into the request.
    unsigned char request[MS_PROPERTY_HEAD_LEN + kRecordLen] = {};
    // When the head cannot be built, the function ends before MsOpRequest, so no request is made.
    if (!MsIPropertyHead(request, MS_SET_PROPERTY, name, MS_PROPERTY_IPADR)) return MsIRefusedText(who);
    Record(request + MS_PROPERTY_HEAD_LEN, node, ipv4);
    const int rc = MsOpRequest(conn, who, request, MS_PROPERTY_HEAD_LEN + kRecordLen, answer, timeout,
                               requestBuf, requestLen, nullptr, nullptr);
    // Success is traced only if an answer was asked for and there is a connection. The Buf forms
    // pass neither and so stay silent here. Asking MsTrcOn first spares the address formatting
    // when the level is off.
    if (answer && rc == 0 && conn != nullptr && MsTrcOn(2)) {
        VUN_UTF16 text[NI_NODEADDR_STR_LEN];
        const VUN_UTF16* client = MsIClientName(name);
        if (node != nullptr)
            MsTrc(2, u"%s : alternative ipv6 adress [%s] for %s set succesfully\n", who,
                  NiAddrToStr2(node, text, NI_NODEADDR_STR_LEN, 1), client);
        if (ipv4 != nullptr) {
            // NiAddrToStr2 is given node addresses, so the IPv4 address is turned into one for the
            // trace. The text buffer can be reused because the IPv6 line has been traced by then.
            const NI_NODEADDR mapped = NiTransIPv4ToNode(*ipv4);
            MsTrc(2, u"%s : alternative ipv4 adress [%s] for %s set succesfully\n", who,
                  NiAddrToStr2(&mapped, text, NI_NODEADDR_STR_LEN, 1), client);
        }
    }
    return rc;
}

int MsIGetAltIpadr(MS_CONNECTION* conn, const VUN_UTF16* name, int* count6, NI_NODEADDR** list6, int* count4,
                   NI_IPv4ADDR** list4, unsigned char answer, int timeout, unsigned char* requestBuf,
                   int* requestLen) {
    static const VUN_UTF16 who[] = u"MsIGetAltIpadr";
    unsigned char request[MS_PROPERTY_HEAD_LEN] = {};
    if (!MsIPropertyHead(request, MS_GET_PROPERTY, name, MS_PROPERTY_IPADR)) return MsIRefusedText(who);
    // Starts as null so that the check after the request can tell a reply from none.
    unsigned char* reply = nullptr;
    int replyLen = 0;
    const int rc = MsOpRequest(conn, who, request, MS_PROPERTY_HEAD_LEN, answer, timeout, requestBuf,
                               requestLen, &reply, &replyLen);
    // Without a reply the outputs stay as the caller set them, even when rc is 0. Callers should
    // therefore initialise counts and lists before the call.
    if (rc != 0 || reply == nullptr) return rc;
    // The reply is passed with its head, which the extraction skips itself; replyLen has to
    // include it.
    return MsExtractAltIpadrFromBuf(reply, replyLen, count6, list6, count4, list4);
}

int MsIDelAltIpadr(MS_CONNECTION* conn, const VUN_UTF16* name, const NI_NODEADDR* node,
                   const NI_IPv4ADDR* ipv4, unsigned char answer, int timeout, unsigned char* requestBuf,
                   int* requestLen) {
    static const VUN_UTF16 who[] = u"MsDelAltIpadr";
    unsigned char request[MS_PROPERTY_HEAD_LEN + kRecordLen] = {};
    if (!MsIPropertyHead(request, MS_DEL_PROPERTY, name, MS_PROPERTY_IPADR)) return MsIRefusedText(who);
    // Names the address to remove in the same record layout that MsISetAltIpadr uses to add one.
    Record(request + MS_PROPERTY_HEAD_LEN, node, ipv4);
    const int rc = MsOpRequest(conn, who, request, MS_PROPERTY_HEAD_LEN + kRecordLen, answer, timeout,
                               requestBuf, requestLen, nullptr, nullptr);
    if (answer && rc == 0 && conn != nullptr) MsTrc(2, u"%s : removed alternative ipadr ok\n", who);
    return rc;
}

int MsIDelAllAltIpadr(MS_CONNECTION* conn, const VUN_UTF16* name, unsigned char answer, int timeout,
                      unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsDelAllAltIpadr";
    unsigned char request[MS_PROPERTY_HEAD_LEN] = {};
    // Removing all addresses is a property of its own, MS_PROPERTY_DELALT, and needs no record
    // behind the head.
    if (!MsIPropertyHead(request, MS_DEL_PROPERTY, name, MS_PROPERTY_DELALT)) return MsIRefusedText(who);
    const int rc = MsOpRequest(conn, who, request, MS_PROPERTY_HEAD_LEN, answer, timeout, requestBuf,
                               requestLen, nullptr, nullptr);
    if (answer && rc == 0 && conn != nullptr)
        MsTrc(2, u"%s : removed all alternative ip address(es) ok\n", who);
    return rc;
}

// ---- the call forms
namespace {

// A mapped node address brings its IPv4 address along.
int SetDerivedAltAddresses(MS_CONNECTION* conn, const VUN_UTF16* name, const NI_NODEADDR* node,
                           unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen) {
    // Storage for the derived address. It lives until the call below has returned, so the pointer
    // from MsIMappedIPv4 may refer to it.
    NI_IPv4ADDR ipv4{};
    return MsISetAltIpadr(conn, name, node, MsIMappedIPv4(node, &ipv4), answer, timeout, requestBuf,
                          requestLen);
}

}  // namespace

int MsSetAltIpadr(const VUN_UTF16* name, const NI_NODEADDR* node, unsigned char answer, int timeout) {
    // MsOpOnMyConn supplies the connection in front of these arguments and the request buffer pair
    // behind them. What is listed here must therefore match the callee's parameters in between, in
    // the same order.
    return MsOpOnMyConn(SetDerivedAltAddresses, name, node, answer, timeout);
}
int MsSetAltIpadr2(const VUN_UTF16* name, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4,
                   unsigned char answer, int timeout) {
    // Both addresses go out as given: unlike MsSetAltIpadr, a mapped node address does not fill in
    // a null ipv4.
    return MsOpOnMyConn(MsISetAltIpadr, name, node, ipv4, answer, timeout);
}
int MsSetAltIpadrV4(const VUN_UTF16* name, const NI_IPv4ADDR* ipv4, unsigned char answer, int timeout) {
    return MsOpOnMyConn(MsISetAltIpadr, name, nullptr, ipv4, answer, timeout);
}
int MsRSetAltIpadr(int handle, const VUN_UTF16* name, const NI_NODEADDR* node, unsigned char answer,
                   int timeout) {
    return MsOpOnHandle(handle, SetDerivedAltAddresses, name, node, answer, timeout);
}
int MsRSetAltIpadr2(int handle, const VUN_UTF16* name, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4,
                    unsigned char answer, int timeout) {
    return MsOpOnHandle(handle, MsISetAltIpadr, name, node, ipv4, answer, timeout);
}
int MsRSetAltIpadrV4(int handle, const VUN_UTF16* name, const NI_IPv4ADDR* ipv4, unsigned char answer,
                     int timeout) {
    return MsOpOnHandle(handle, MsISetAltIpadr, name, nullptr, ipv4, answer, timeout);
}
int MsSetAltIpadrBuf(const VUN_UTF16* name, const NI_NODEADDR* node, unsigned char* requestBuf,
                     int* requestLen) {
    // No connection, no answer and a timeout of 0: only the caller's buffer and length are there
    // to take the request.
    return SetDerivedAltAddresses(nullptr, name, node, 0, 0, requestBuf, requestLen);
}
int MsSetAltIpadr2Buf(const VUN_UTF16* name, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4,
                      unsigned char* requestBuf, int* requestLen) {
    return MsISetAltIpadr(nullptr, name, node, ipv4, 0, 0, requestBuf, requestLen);
}
int MsGetAltIpadr(const VUN_UTF16* name, int* count6, NI_NODEADDR** list6, int* count4, NI_IPv4ADDR** list4,
                  unsigned char answer, int timeout) {
    return MsOpOnMyConn(MsIGetAltIpadr, name, count6, list6, count4, list4, answer, timeout);
}
int MsRGetAltIpadr(int handle, const VUN_UTF16* name, int* count6, NI_NODEADDR** list6, int* count4,
                   NI_IPv4ADDR** list4, unsigned char answer, int timeout) {
    return MsOpOnHandle(handle, MsIGetAltIpadr, name, count6, list6, count4, list4, answer, timeout);
}
int MsGetAltIpadrBuf(const VUN_UTF16* name, unsigned char* requestBuf, int* requestLen) {
    // The four null outputs mean that neither list would be extracted; this form is about the
    // request alone.
    return MsIGetAltIpadr(nullptr, name, nullptr, nullptr, nullptr, nullptr, 0, 0, requestBuf, requestLen);
}
int MsDelAltIpadr(const VUN_UTF16* name, const NI_NODEADDR* node, unsigned char answer, int timeout) {
    // Deleting by node derives no IPv4 address, in contrast to MsSetAltIpadr: the IPv4 part of the
    // record is zero even for a mapped address. Use MsDelAltIpadr2 to send both parts.
    return MsOpOnMyConn(MsIDelAltIpadr, name, node, nullptr, answer, timeout);
}
int MsDelAltIpadr2(const VUN_UTF16* name, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4,
                   unsigned char answer, int timeout) {
    return MsOpOnMyConn(MsIDelAltIpadr, name, node, ipv4, answer, timeout);
}
int MsDelAltIpadrV4(const VUN_UTF16* name, const NI_IPv4ADDR* ipv4, unsigned char answer, int timeout) {
    return MsOpOnMyConn(MsIDelAltIpadr, name, nullptr, ipv4, answer, timeout);
}
int MsRDelAltIpadr(int handle, const VUN_UTF16* name, const NI_NODEADDR* node, unsigned char answer,
                   int timeout) {
    return MsOpOnHandle(handle, MsIDelAltIpadr, name, node, nullptr, answer, timeout);
}
int MsRDelAltIpadr2(int handle, const VUN_UTF16* name, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4,
                    unsigned char answer, int timeout) {
    return MsOpOnHandle(handle, MsIDelAltIpadr, name, node, ipv4, answer, timeout);
}
int MsRDelAltIpadrV4(int handle, const VUN_UTF16* name, const NI_IPv4ADDR* ipv4, unsigned char answer,
                     int timeout) {
    return MsOpOnHandle(handle, MsIDelAltIpadr, name, nullptr, ipv4, answer, timeout);
}
int MsDelAltIpadrBuf(const VUN_UTF16* name, const NI_NODEADDR* node, unsigned char* requestBuf,
                     int* requestLen) {
    return MsIDelAltIpadr(nullptr, name, node, nullptr, 0, 0, requestBuf, requestLen);
}
int MsDelAltIpadr2Buf(const VUN_UTF16* name, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4,
                      unsigned char* requestBuf, int* requestLen) {
    return MsIDelAltIpadr(nullptr, name, node, ipv4, 0, 0, requestBuf, requestLen);
}
int MsDelAltIpadrV4Buf(const VUN_UTF16* name, const NI_IPv4ADDR* ipv4, unsigned char* requestBuf,
                       int* requestLen) {
    // The null node leaves bytes 4 to 19 of the record zero, so the request names the IPv4 address
    // only.
    return MsIDelAltIpadr(nullptr, name, nullptr, ipv4, 0, 0, requestBuf, requestLen);
}
int MsDelAllAltIpadr(const VUN_UTF16* name, unsigned char answer, int timeout) {
    return MsOpOnMyConn(MsIDelAllAltIpadr, name, answer, timeout);
}
int MsRDelAllAltIpadr(int handle, const VUN_UTF16* name, unsigned char answer, int timeout) {
    return MsOpOnHandle(handle, MsIDelAllAltIpadr, name, answer, timeout);
}
int MsDelAllAltIpadrBuf(const VUN_UTF16* name, unsigned char* requestBuf, int* requestLen) {
    return MsIDelAllAltIpadr(nullptr, name, 0, 0, requestBuf, requestLen);
}
