// Logon entries: the MS_LOGON_1 form with its writer and its bounded
// reader, and the set, get and delete opcodes with their call forms.
#include <cstring>

#include "ms/ms_internal.h"
#include "process/thr.h"
#include "runtime/u16string.h"

namespace {

constexpr int kLogonEntriesNameMax = 128;
constexpr int kProtnameMax = 128;
constexpr int kLogonEntriesHostMax = 256;
constexpr int kMiscMax = 256;
// Stands where the length of an address block would stand, so a reader tells the end of an entry
// from one more block by this value.
constexpr unsigned kEndMark = 0xFFFF;
// The misc text of up to 256 characters and its terminator.
constexpr int kGroupMiscUnits = 257;

// The upper bound is fixed and the lower one is the caller's choice: set and next start at
// MS_LOGON_DIAG, while get and delete start at MS_LOGON_DIAG_LB, the value the group lookups use.
bool ProtocolIn(int protocol, int low) { return protocol >= low && protocol <= MS_LOGON_TRXNS; }

// An entry that runs past the bytes received.
int Cut(const VUN_UTF16* who, int len) {
    MsTrc(2, u"%s: entry runs past the %d bytes received\n", who, len);
    return MSEHEADERINCOMPLETE;
}

int RefuseProtocol(const VUN_UTF16* who, int protocol) {
    MsTrc(2, u"%s: prot out of range (%d)\n", who, protocol);
    return MSOP_EINVAL;
}

const VUN_UTF16* AddrText(const NI_NODEADDR& addr, VUN_UTF16* buffer) {
    return NiAddrToStr2(&addr, buffer, NI_NODEADDR_STR_LEN, 1);
}

// One text of the entry: its 16-bit length and at most max bytes.
bool PutTextLogonEntries(unsigned char* out, int* at, const VUN_UTF16* text, int max, const VUN_UTF16* who,
                         const VUN_UTF16* label) {
    // The text goes in first, two bytes further on, because its length is known only after it has
    // been converted; the length is then put in front. A 3-byte text at offset 8 gives the length
    // at 8 and 9, the text at 10 to 12 and *at = 13. On failure *at does not move.
    int n = 0;
    if (!MsIPutText(out + *at + 2, max, text, max, &n)) return false;
    MsPut16(out + *at, static_cast<unsigned>(n));
    *at += 2 + n;
    if (text != nullptr) MsTrc(2, u"%s: %s = %s (%d)\n", who, label, text, *at);
    return true;
}

// The reader's view of an entry: each take moves on only when the bytes are
// there.
class EntryBytes {
public:
    // A negative length counts as 0, so a reply shorter than its head is refused at the first take
    // instead of being read.
    EntryBytes(const unsigned char* p, int len) : p_(p), left_(len > 0 ? len : 0) {}
    // Returns the start of the n bytes and steps over them, or null with nothing moved. n = 0
    // gives the current position, so an empty text is not taken for a cut one. The result points
    // into the entry and is valid as long as the entry is.
    const unsigned char* take(int n) {
        if (n > left_) return nullptr;
        const unsigned char* at = p_;
        p_ += n;
        left_ -= n;
        return at;
    }
    bool number(unsigned* value) {
        const unsigned char* at = take(2);
        if (at == nullptr) return false;
        *value = MsGet16(at);
        return true;
    }
    // A text: its length, then its bytes.
    bool text(const unsigned char** bytes, int* n) {
        // When the bytes are missing the length has already been consumed; the reader is not wound
        // back, so the caller has to give up on the entry.
        unsigned len = 0;
        if (!number(&len)) return false;
        *n = static_cast<int>(len);
        return (*bytes = take(*n)) != nullptr;
    }

private:
    // p_ is the next unread byte and left_ the number of bytes from there to the end; take moves
    // both by the same amount.
    const unsigned char* p_;
    int left_;
};

// min(n, size - 1) characters and a terminator into a buffer given.
void TextOut(VUN_UTF16* out, int size, const unsigned char* bytes, int n) {
    // A size below 1 leaves no room even for the terminator, so nothing is written. With size 5
    // and 8 bytes, 4 characters are copied and out[4] is the terminator.
    if (out == nullptr || size < 1) return;
    const int k = n < size - 1 ? n : size - 1;
    MsCpFromNet(out, k, nullptr, bytes, k);
    out[k] = 0;
}

// min(token length, size) units of a token; terminated when fewer than size.
void TokenOut(VUN_UTF16* out, int size, const VUN_UTF16* token) {
    // A null token leaves out as it was, so a caller that wants an empty text must set it
    // beforehand.
    if (out == nullptr || size < 1 || token == nullptr) return;
    // The search for the end stops at size, so n cannot exceed the buffer. ABC with size 4 gives n
    // = 3 and a terminator; ABCD gives n = 4 and none.
    const size_t n = strnlenU16(token, static_cast<size_t>(size));
    std::memcpy(out, token, n * sizeof(VUN_UTF16));
    if (static_cast<int>(n) < size) out[n] = 0;
}

}  // namespace

// Writes an entry in this order: 8 fixed bytes, four texts with their lengths, an optional address
// block and the end mark. Returns the bytes written, or a negative code when a text is refused,
// with out then partly filled. out has no size argument: texts at their limits bring the entry to
// 8 + 2 * 130 + 2 * 258 = 784 bytes, before the address block and the mark, and the caller must
// provide that room.
int MsIBuildLogonData(unsigned char* out, const VUN_UTF16* name, int protocol, uint16_t port,
                      const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, const VUN_UTF16* protname,
                      const VUN_UTF16* host, const VUN_UTF16* misc) {
    static const VUN_UTF16 who[] = u"MsIBuildLogonData";
    const bool traced = MsTrcOn(2);
    VUN_UTF16 text[NI_NODEADDR_STR_LEN];
    // A negative protocol is kept in its low 16 bits, -2 as 0xFFFE for instance; MsIExtractLogon
    // turns it back by way of int16_t.
    MsPut16(out, static_cast<unsigned>(protocol) & 0xFFFF);
    MsPut16(out + 2, port);
    if (traced) {
        VUN_UTF16 prot[MS_TEXT_LEN];
        MsTrc(2, u"%s: prot = %s (%d)\n", who, MsLogonText(protocol, prot), 2);
        if (port != 0) MsTrc(2, u"%s: port = %d (%d)\n", who, port, 4);
    }
    // The address field keeps its place even without an IPv4 address; it is cleared so that zeros
    // and not old buffer contents are sent.
    std::memset(out + 4, 0, 4);
    if (ipv4 != nullptr) {
        std::memcpy(out + 4, ipv4->addr, 4);
        if (traced)
            MsTrc(2, u"%s: addr (IPv4) = %s (%d)\n", who, AddrText(NiTransIPv4ToNode(*ipv4), text), 8);
    }
    int at = 8;
    // The order name, protname, host, misc is the order in which the reader takes them, so both
    // sides must change together. The first text that is refused stops the chain.
    if (!PutTextLogonEntries(out, &at, name, kLogonEntriesNameMax, who, u"name") ||
        !PutTextLogonEntries(out, &at, protname, kProtnameMax, who, u"protname") ||
        !PutTextLogonEntries(out, &at, host, kLogonEntriesHostMax, who, u"host") ||
        !PutTextLogonEntries(out, &at, misc, kMiscMax, who, u"misc")) {
        MsIRefusedText(who);
        return MSEINVAL;
    }
    // The block carries its own length in front; the reader recognises the address by that length
    // being sizeof node->addr. Without a node the end mark follows misc directly.
    if (node != nullptr) {
        MsPut16(out + at, sizeof node->addr);
        std::memcpy(out + at + 2, node->addr, sizeof node->addr);
        at += 2 + static_cast<int>(sizeof node->addr);
        if (traced) MsTrc(2, u"%s: addr (IPv6) = %s (%d)\n", who, AddrText(*node, text), at);
    }
    MsPut16(out + at, kEndMark);
    return at + 2;
}

// Takes an entry apart in the order MsIBuildLogonData writes it. Each output may be null and is
// then left out. An entry that is cut short gives MSEHEADERINCOMPLETE with the outputs untouched,
// so callers can keep defaults in them.
int MsIExtractLogon(const unsigned char* entry, int len, int* protocol, VUN_UTF16* /*text*/, int /*textSize*/,
                    VUN_UTF16* host, int hostSize, NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port,
                    VUN_UTF16* misc, int miscSize) {
    static const VUN_UTF16 who[] = u"MsIExtractLogon";
    // The whole entry is read into locals first: nothing is handed out from
    // an entry that runs past the bytes received.
    EntryBytes in(entry, entry != nullptr ? len : 0);
    const unsigned char* head = in.take(8);
    const unsigned char *name = nullptr, *protname = nullptr, *hostBytes = nullptr, *miscBytes = nullptr;
    int nameLen = 0, protnameLen = 0, hostLen = 0, miscLen = 0;
    unsigned next = 0;
    // The calls share one reader and run from left to right, so their order is the order of the
    // fields. next ends up as the end mark or as the length of an address block.
    if (head == nullptr || !in.text(&name, &nameLen) || !in.text(&protname, &protnameLen) ||
        !in.text(&hostBytes, &hostLen) || !in.text(&miscBytes, &miscLen) || !in.number(&next))
        return Cut(who, len);
    const unsigned char* ipv6 = nullptr;
    bool terminated = next == kEndMark;
    // A block is stepped over by its own length, so one of another size than an address is passed
    // by and ipv6 stays null. The value behind it must be there, but one other than the end mark
    // is not refused; it just leaves out the trace line about termination.
    if (!terminated) {
        const unsigned char* block = in.take(static_cast<int>(next));
        unsigned last = 0;
        if (block == nullptr || !in.number(&last)) return Cut(who, len);
        if (next == sizeof node->addr) ipv6 = block;
        terminated = last == kEndMark;
    }
    // The cast through int16_t restores the sign: 0xFFFE reads as -2, not as 65534.
    const int prot = static_cast<int16_t>(MsGet16(head));
    const uint16_t portValue = static_cast<uint16_t>(MsGet16(head + 2));
    NI_IPv4ADDR v4;
    std::memcpy(v4.addr, head + 4, 4);
    // The address block wins when the entry has one; otherwise the IPv4 field is turned into a
    // node address, so node is filled either way.
    const NI_NODEADDR nodeValue = ipv6 != nullptr ? NiTransRawToNode(ipv6) : NiTransIPv4ToNode(v4);
    if (protocol != nullptr) *protocol = prot;
    if (port != nullptr) *port = portValue;
    if (ipv4 != nullptr) *ipv4 = v4;
    if (node != nullptr) *node = nodeValue;
    // A text too long for its buffer is cut without an error, and the return value is still 0.
    TextOut(host, hostSize, hostBytes, hostLen);
    TextOut(misc, miscSize, miscBytes, miscLen);
    if (MsTrcOn(2)) {
        VUN_UTF16 text[NI_NODEADDR_STR_LEN], protText[MS_TEXT_LEN];
        MsTrc(2, u"%s: prot = %s\n", who, MsLogonText(prot, protText));
        MsTrc(2, u"%s: port = %d\n", who, portValue);
        MsTrc(2, u"%s: addr (IPv4) = %s\n", who, AddrText(NiTransIPv4ToNode(v4), text));
        // The caller's buffer is traced, possibly shortened, so the test is the one TextOut uses:
        // without it a buffer that was not written would be printed.
        if (host != nullptr && hostSize > 0) MsTrc(2, u"%s: host = %s\n", who, host);
        if (misc != nullptr && miscSize > 0) MsTrc(2, u"%s: misc = %s\n", who, misc);
        if (ipv6 != nullptr) MsTrc(2, u"%s: addr (IPv6) = %s\n", who, AddrText(nodeValue, text));
        if (terminated) MsTrc(2, u"%s: buffer terminated\n", who);
    }
    return 0;
}

int MsExtractLogon(const unsigned char* entry, int len, int* protocol, VUN_UTF16* text, int textSize,
                   VUN_UTF16* host, int hostSize, NI_NODEADDR* node, uint16_t* port, VUN_UTF16* misc,
                   int miscSize) {
    return MsIExtractLogon(entry, len, protocol, text, textSize, host, hostSize, node, nullptr, port, misc,
                           miscSize);
}
int MsExtractLogon2(const unsigned char* entry, int len, int* protocol, VUN_UTF16* text, int textSize,
                    VUN_UTF16* host, int hostSize, NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port,
                    VUN_UTF16* misc, int miscSize) {
    return MsIExtractLogon(entry, len, protocol, text, textSize, host, hostSize, node, ipv4, port, misc,
                           miscSize);
}
int MsExtractLogonV4(const unsigned char* entry, int len, int* protocol, VUN_UTF16* text, int textSize,
                     VUN_UTF16* host, int hostSize, NI_IPv4ADDR* ipv4, uint16_t* port, VUN_UTF16* misc,
                     int miscSize) {
    return MsIExtractLogon(entry, len, protocol, text, textSize, host, hostSize, nullptr, ipv4, port, misc,
                           miscSize);
}

// ---- set

int MsISetLogon(MS_CONNECTION* conn, int protocol, const VUN_UTF16* protname, const VUN_UTF16* host,
                const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port, const VUN_UTF16* misc,
                unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsISetLogon";
    if (!ProtocolIn(protocol, MS_LOGON_DIAG)) return RefuseProtocol(who, protocol);
    unsigned char request[MS_LOGON_REQUEST_LEN] = {MS_SET_LOGON, 0, 1, 3};
    const int n = MsIBuildLogonData(request + MS_INFO_HEAD_LEN, nullptr, protocol, port, node, ipv4, protname,
                                    host, misc);
    // A refused text ends the call before anything is sent, with the writer's code replaced by
    // MSOP_EINVAL, as for a bad protocol.
    if (n < 0) return MSOP_EINVAL;
    const int rc = MsOpRequest(conn, who, request, MS_INFO_HEAD_LEN + n, answer, timeout, requestBuf,
                               requestLen, nullptr, nullptr);
    // The line reports an answered request, so it is left out when no answer was asked for or when
    // both buffer pointers were given.
    if (rc == 0 && answer && (requestBuf == nullptr || requestLen == nullptr)) MsTrc(2, u"%s: ok\n", who);
    return rc;
}

namespace {

// The plain forms: the node address is required; an IPv4-mapped one also
// fills the IPv4 field.
int SetMapped(MS_CONNECTION* conn, int protocol, const VUN_UTF16* protname, const VUN_UTF16* host,
              const NI_NODEADDR* node, uint16_t port, const VUN_UTF16* misc, unsigned char answer,
              int timeout, unsigned char* requestBuf, int* requestLen) {
    NI_IPv4ADDR v4{};
    return MsISetLogon(conn, protocol, protname, host, node, MsIMappedIPv4(node, &v4), port, misc, answer,
                       timeout, requestBuf, requestLen);
}

// Has no buffer parameters because MsOnMyConn and MsOnHandle pass on just the arguments listed at
// the call. The trace names MsSetLogon for the handle form as well.
int SetPlain(MS_CONNECTION* conn, int protocol, const VUN_UTF16* protname, const VUN_UTF16* host,
             const NI_NODEADDR* node, uint16_t port, const VUN_UTF16* misc, unsigned char answer,
             int timeout) {
    if (node == nullptr) {
        MsTrc(2, u"%s: nodeaddr = NULL\n", u"MsSetLogon");
        return MSOP_EINVAL;
    }
    return SetMapped(conn, protocol, protname, host, node, port, misc, answer, timeout, nullptr, nullptr);
}

}  // namespace

int MsSetLogon(int protocol, const VUN_UTF16* protname, const VUN_UTF16* host, const NI_NODEADDR* node,
               uint16_t port, const VUN_UTF16* misc, unsigned char answer, int timeout) {
    return MsOnMyConn(SetPlain, protocol, protname, host, node, port, misc, answer, timeout);
}
int MsRSetLogon(int handle, int protocol, const VUN_UTF16* protname, const VUN_UTF16* host,
                const NI_NODEADDR* node, uint16_t port, const VUN_UTF16* misc, unsigned char answer,
                int timeout) {
    return MsOnHandle(handle, SetPlain, protocol, protname, host, node, port, misc, answer, timeout);
}
int MsSetLogonV2(int protocol, const VUN_UTF16* protname, const VUN_UTF16* host, const NI_NODEADDR* node,
                 const NI_IPv4ADDR* ipv4, uint16_t port, const VUN_UTF16* misc, unsigned char answer,
                 int timeout) {
    // MsOpOnMyConn supplies requestBuf and requestLen itself, which is why this call ends at
    // timeout although MsISetLogon takes two more arguments.
    return MsOpOnMyConn(MsISetLogon, protocol, protname, host, node, ipv4, port, misc, answer, timeout);
}
int MsRSetLogonV2(int handle, int protocol, const VUN_UTF16* protname, const VUN_UTF16* host,
                  const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port, const VUN_UTF16* misc,
                  unsigned char answer, int timeout) {
    return MsOpOnHandle(handle, MsISetLogon, protocol, protname, host, node, ipv4, port, misc, answer,
                        timeout);
}
int MsRSetLogon2(int handle, int protocol, const VUN_UTF16* protname, const VUN_UTF16* host,
                 const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port, const VUN_UTF16* misc,
                 unsigned char answer, int timeout) {
    return MsOpOnHandle(handle, MsISetLogon, protocol, protname, host, node, ipv4, port, misc, answer,
                        timeout);
}
// The null node leaves the address block out: the entry ends right behind misc, and the address
// travels in the 4-byte field.
int MsSetLogonV4(int protocol, const VUN_UTF16* protname, const VUN_UTF16* host, const NI_IPv4ADDR* ipv4,
                 uint16_t port, const VUN_UTF16* misc, unsigned char answer, int timeout) {
    return MsOpOnMyConn(MsISetLogon, protocol, protname, host, nullptr, ipv4, port, misc, answer, timeout);
}
int MsRSetLogonV4(int handle, int protocol, const VUN_UTF16* protname, const VUN_UTF16* host,
                  const NI_IPv4ADDR* ipv4, uint16_t port, const VUN_UTF16* misc, unsigned char answer,
                  int timeout) {
    return MsOpOnHandle(handle, MsISetLogon, protocol, protname, host, nullptr, ipv4, port, misc, answer,
                        timeout);
}
// Goes through SetMapped, so an IPv4-mapped node fills the IPv4 field as in MsSetLogon;
// MsSetLogon2Buf takes the two addresses as they are given.
int MsSetLogonBuf(int protocol, const VUN_UTF16* protname, const VUN_UTF16* host, const NI_NODEADDR* node,
                  uint16_t port, const VUN_UTF16* misc, unsigned char* requestBuf, int* requestLen) {
    return SetMapped(nullptr, protocol, protname, host, node, port, misc, 0, 0, requestBuf, requestLen);
}
int MsSetLogon2Buf(int protocol, const VUN_UTF16* protname, const VUN_UTF16* host, const NI_NODEADDR* node,
                   const NI_IPv4ADDR* ipv4, uint16_t port, const VUN_UTF16* misc, unsigned char* requestBuf,
                   int* requestLen) {
    return MsISetLogon(nullptr, protocol, protname, host, node, ipv4, port, misc, 0, 0, requestBuf,
                       requestLen);
}
int MsSetLogonV4Buf(int protocol, const VUN_UTF16* protname, const VUN_UTF16* host, const NI_IPv4ADDR* ipv4,
                    uint16_t port, const VUN_UTF16* misc, unsigned char* requestBuf, int* requestLen) {
    return MsISetLogon(nullptr, protocol, protname, host, nullptr, ipv4, port, misc, 0, 0, requestBuf,
                       requestLen);
}

// ---- delete

int MsIDelLogon(MS_CONNECTION* conn, int protocol, unsigned char answer, int timeout,
                unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsIDelLogon";
    if (!ProtocolIn(protocol, MS_LOGON_DIAG_LB)) return RefuseProtocol(who, protocol);
    MsTrc(2, u"%s\n", who);
    unsigned char request[MS_LOGON_REQUEST_LEN] = {MS_DEL_LOGON, 0, 1, 3};
    // The protocol alone selects what to remove: the port is 0 and no name, text or address is
    // passed.
    const int n = MsIBuildLogonData(request + MS_INFO_HEAD_LEN, nullptr, protocol, 0, nullptr, nullptr,
                                    nullptr, nullptr, nullptr);
    const int rc = MsOpRequest(conn, who, request, MS_INFO_HEAD_LEN + n, answer, timeout, requestBuf,
                               requestLen, nullptr, nullptr);
    if (rc == 0 && answer && (requestBuf == nullptr || requestLen == nullptr) && MsTrcOn(2)) {
        VUN_UTF16 prot[MS_TEXT_LEN];
        MsTrc(2, u"%s : removed %s ok\n", who, MsLogonText(protocol, prot));
    }
    return rc;
}

int MsDelLogon(int protocol, unsigned char answer, int timeout) {
    return MsOpOnMyConn(MsIDelLogon, protocol, answer, timeout);
}
int MsRDelLogon(int handle, int protocol, unsigned char answer, int timeout) {
    return MsOpOnHandle(handle, MsIDelLogon, protocol, answer, timeout);
}
int MsDelLogonBuf(int protocol, unsigned char* requestBuf, int* requestLen) {
    return MsIDelLogon(nullptr, protocol, 0, 0, requestBuf, requestLen);
}

// ---- get

int MsIGetLogon(MS_CONNECTION* conn, const VUN_UTF16* name, int protocol, VUN_UTF16* text, VUN_UTF16* host,
                int hostSize, NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port, VUN_UTF16* misc,
                int miscSize, unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsIGetLogon";
    // A null name is refused rather than sent as an empty one; to ask without a particular name,
    // GetNext passes an asterisk.
    if (name == nullptr) {
        MsTrc(2, u"%s: name not specified\n", who);
        return MSOP_EINVAL;
    }
    if (!ProtocolIn(protocol, MS_LOGON_DIAG_LB)) return RefuseProtocol(who, protocol);
    MsTrc(2, u"%s\n", who);
    unsigned char request[MS_LOGON_REQUEST_LEN] = {MS_GET_LOGON, 0, 1, 3};
    const int n = MsIBuildLogonData(request + MS_INFO_HEAD_LEN, name, protocol, 0, nullptr, nullptr, nullptr,
                                    nullptr, nullptr);
    if (n < 0) return MSOP_EINVAL;
    unsigned char* reply = nullptr;
    int replyLen = 0;
    int rc = MsOpRequest(conn, who, request, MS_INFO_HEAD_LEN + n, answer, timeout, requestBuf, requestLen,
                         &reply, &replyLen);
    // A 0 here does not by itself mean that the outputs were filled: without a reply they stay as
    // they were.
    if (rc != 0 || reply == nullptr) return rc;
    // The entry starts behind the head. A reply shorter than the head gives a negative length
    // here, which the reader counts as 0 and refuses. The protocol in the reply is not handed out.
    rc = MsIExtractLogon(reply + MS_INFO_HEAD_LEN, replyLen - MS_INFO_HEAD_LEN, nullptr, text, 0, host,
                         hostSize, node, ipv4, port, misc, miscSize);
    if (rc != 0) MsOpTraceFailed(who, rc);
    return rc;
}

namespace {

// Fixes the two buffer arguments to null so that the rest matches what MsOnMyConn and MsOnHandle
// pass on.
int Get(MS_CONNECTION* conn, const VUN_UTF16* name, int protocol, VUN_UTF16* text, VUN_UTF16* host,
        int hostSize, NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port, VUN_UTF16* misc, int miscSize,
        unsigned char answer, int timeout) {
    return MsIGetLogon(conn, name, protocol, text, host, hostSize, node, ipv4, port, misc, miscSize, answer,
                       timeout, nullptr, nullptr);
}

// Named arrays and not literals, because a string literal cannot be a template argument; GetNext
// takes its trace name this way.
constexpr VUN_UTF16 kNextName[] = u"MsGetNextLogon";
constexpr VUN_UTF16 kNext2Name[] = u"MsGetNextLogon2";
constexpr VUN_UTF16 kNextV4Name[] = u"MsGetNextLogonV4";

// The next server offering a protocol: groups' entries are not asked for,
// and each form refuses them under its own name.
template <const VUN_UTF16* Who>
int GetNext(MS_CONNECTION* conn, int protocol, VUN_UTF16* host, int hostSize, NI_NODEADDR* node,
            NI_IPv4ADDR* ipv4, uint16_t* port, VUN_UTF16* misc, int miscSize, unsigned char answer,
            int timeout) {
    // This check comes before Get, whose own range starts at MS_LOGON_DIAG_LB and would let the
    // group value through.
    if (!ProtocolIn(protocol, MS_LOGON_DIAG)) return RefuseProtocol(Who, protocol);
    return Get(conn, u"*", protocol, nullptr, host, hostSize, node, ipv4, port, misc, miscSize, answer,
               timeout);
}

}  // namespace

int MsGetLogon(const VUN_UTF16* name, int protocol, VUN_UTF16* text, VUN_UTF16* host, int hostSize,
               NI_NODEADDR* node, uint16_t* port, VUN_UTF16* misc, int miscSize, unsigned char answer,
               int timeout) {
    return MsOnMyConn(Get, name, protocol, text, host, hostSize, node, nullptr, port, misc, miscSize, answer,
                      timeout);
}
int MsRGetLogon(int handle, const VUN_UTF16* name, int protocol, VUN_UTF16* text, VUN_UTF16* host,
                int hostSize, NI_NODEADDR* node, uint16_t* port, VUN_UTF16* misc, int miscSize,
                unsigned char answer, int timeout) {
    return MsOnHandle(handle, Get, name, protocol, text, host, hostSize, node, nullptr, port, misc, miscSize,
                      answer, timeout);
}
int MsGetLogon2(const VUN_UTF16* name, int protocol, VUN_UTF16* text, VUN_UTF16* host, int hostSize,
                NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port, VUN_UTF16* misc, int miscSize,
                unsigned char answer, int timeout) {
    return MsOnMyConn(Get, name, protocol, text, host, hostSize, node, ipv4, port, misc, miscSize, answer,
                      timeout);
}
int MsRGetLogon2(int handle, const VUN_UTF16* name, int protocol, VUN_UTF16* text, VUN_UTF16* host,
                 int hostSize, NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port, VUN_UTF16* misc,
                 int miscSize, unsigned char answer, int timeout) {
    return MsOnHandle(handle, Get, name, protocol, text, host, hostSize, node, ipv4, port, misc, miscSize,
                      answer, timeout);
}
int MsGetLogonV4(const VUN_UTF16* name, int protocol, VUN_UTF16* text, VUN_UTF16* host, int hostSize,
                 NI_IPv4ADDR* ipv4, uint16_t* port, VUN_UTF16* misc, int miscSize, unsigned char answer,
                 int timeout) {
    return MsOnMyConn(Get, name, protocol, text, host, hostSize, nullptr, ipv4, port, misc, miscSize, answer,
                      timeout);
}
int MsRGetLogonV4(int handle, const VUN_UTF16* name, int protocol, VUN_UTF16* text, VUN_UTF16* host,
                  int hostSize, NI_IPv4ADDR* ipv4, uint16_t* port, VUN_UTF16* misc, int miscSize,
                  unsigned char answer, int timeout) {
    return MsOnHandle(handle, Get, name, protocol, text, host, hostSize, nullptr, ipv4, port, misc, miscSize,
                      answer, timeout);
}
int MsGetLogonBuf(const VUN_UTF16* name, int protocol, unsigned char* requestBuf, int* requestLen) {
    return MsIGetLogon(nullptr, name, protocol, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0,
                       0, requestBuf, requestLen);
}
int MsGetNextLogon(int protocol, VUN_UTF16* host, int hostSize, NI_NODEADDR* node, uint16_t* port,
                   VUN_UTF16* misc, int miscSize, unsigned char answer, int timeout) {
    return MsOnMyConn(GetNext<kNextName>, protocol, host, hostSize, node, nullptr, port, misc, miscSize,
                      answer, timeout);
}
int MsGetNextLogon2(int protocol, VUN_UTF16* host, int hostSize, NI_NODEADDR* node, NI_IPv4ADDR* ipv4,
                    uint16_t* port, VUN_UTF16* misc, int miscSize, unsigned char answer, int timeout) {
    return MsOnMyConn(GetNext<kNext2Name>, protocol, host, hostSize, node, ipv4, port, misc, miscSize, answer,
                      timeout);
}
int MsGetNextLogonV4(int protocol, VUN_UTF16* host, int hostSize, NI_IPv4ADDR* ipv4, uint16_t* port,
                     VUN_UTF16* misc, int miscSize, unsigned char answer, int timeout) {
    return MsOnMyConn(GetNext<kNextV4Name>, protocol, host, hostSize, nullptr, ipv4, port, misc, miscSize,
                      answer, timeout);
}
// A group is looked up as a name under the protocol MS_LOGON_DIAG_LB. There is no host output, so
// a host in the reply is read over; the address, port and misc are what comes back.
int MsGetLogonGroup(const VUN_UTF16* group, NI_NODEADDR* node, uint16_t* port, VUN_UTF16* misc, int miscSize,
                    unsigned char answer, int timeout) {
    return MsOnMyConn(Get, group, MS_LOGON_DIAG_LB, nullptr, nullptr, 0, node, nullptr, port, misc, miscSize,
                      answer, timeout);
}
int MsGetLogonGroup2(const VUN_UTF16* group, NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port,
                     VUN_UTF16* misc, int miscSize, unsigned char answer, int timeout) {
    return MsOnMyConn(Get, group, MS_LOGON_DIAG_LB, nullptr, nullptr, 0, node, ipv4, port, misc, miscSize,
                      answer, timeout);
}
int MsGetLogonGroupV4(const VUN_UTF16* group, NI_IPv4ADDR* ipv4, uint16_t* port, VUN_UTF16* misc,
                      int miscSize, unsigned char answer, int timeout) {
    return MsOnMyConn(Get, group, MS_LOGON_DIAG_LB, nullptr, nullptr, 0, nullptr, ipv4, port, misc, miscSize,
                      answer, timeout);
}

// ---- a group's SNC entry

int MsIGetLogonGroupSnc(MS_CONNECTION* conn, const VUN_UTF16* group, NI_NODEADDR* node, NI_IPv4ADDR* ipv4,
                        uint16_t* port, VUN_UTF16* word, int wordSize, VUN_UTF16* snc, int sncSize,
                        unsigned char answer, int timeout) {
    // Starts out empty so that a success without a reply gives two empty texts below.
    VUN_UTF16 misc[kGroupMiscUnits] = {};
    const int rc = Get(conn, group, MS_LOGON_DIAG_LBS, nullptr, nullptr, 0, node, ipv4, port, misc,
                       kGroupMiscUnits, answer, timeout);
    // On failure or without an answer word and snc keep their old contents, so rc has to be
    // checked before they are read.
    if (rc != 0 || !answer) return rc;
    // Emptied first because TokenOut leaves its buffer alone when there is no token, as with a
    // misc that has no blank and so no second part.
    if (word != nullptr && wordSize > 0) word[0] = 0;
    if (snc != nullptr && sncSize > 0) snc[0] = 0;
    // The word ends at the first blank; the name runs from behind it to the
    // end of its line, blanks and all.
    VUN_UTF16* save = nullptr;
    // ThrStrtok cuts misc in place and save carries the position into the second call, so the two
    // lines cannot change places. From AB CD EF followed by a line end, word gets AB and snc gets
    // CD EF.
    TokenOut(word, wordSize, ThrStrtok(misc, u" ", &save));
    TokenOut(snc, sncSize, ThrStrtok(nullptr, u"\n", &save));
    return rc;
}

int MsGetLogonGroupSnc(const VUN_UTF16* group, NI_NODEADDR* node, uint16_t* port, VUN_UTF16* word,
                       int wordSize, VUN_UTF16* snc, int sncSize, unsigned char answer, int timeout) {
    return MsOnMyConn(MsIGetLogonGroupSnc, group, node, nullptr, port, word, wordSize, snc, sncSize, answer,
                      timeout);
}
int MsGetLogonGroupSnc2(const VUN_UTF16* group, NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port,
                        VUN_UTF16* word, int wordSize, VUN_UTF16* snc, int sncSize, unsigned char answer,
                        int timeout) {
    return MsOnMyConn(MsIGetLogonGroupSnc, group, node, ipv4, port, word, wordSize, snc, sncSize, answer,
                      timeout);
}
// The null node means that just the IPv4 field of the entry is returned; an address block is not.
int MsGetLogonGroupSncV4(const VUN_UTF16* group, NI_IPv4ADDR* ipv4, uint16_t* port, VUN_UTF16* word,
                         int wordSize, VUN_UTF16* snc, int sncSize, unsigned char answer, int timeout) {
    return MsOnMyConn(MsIGetLogonGroupSnc, group, nullptr, ipv4, port, word, wordSize, snc, sncSize, answer,
                      timeout);
}
