// What the files of the message-server client share: name lookups, trace
// lines and the error information they record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "ms/ms.h"
#include "ms/ms_trace.h"
#include "process/errinfo.h"

// ======== names
struct MsName {
    int code;
    const VUN_UTF16* name;
};
#define MS_NAME_ROW(name, value) {value, u"" #name},
#define MS_TEXT_ROW(name, value, text) {value, text},

// The name of code in a table, or null.
template <size_t N>
const VUN_UTF16* MsFindName(const MsName (&table)[N], int code) {
    for (const MsName& row : table)
        if (row.code == code) return row.name;
    return nullptr;
}

// The name (from skip units on) or the decimal number, bounded by size.
VUN_UTF16* MsINameOrNumber(const VUN_UTF16* name, size_t skip, int code, VUN_UTF16* buffer, int size);

// ======== trace (the lines: ms_trace.h) and error records
inline constexpr const VUN_UTF16* kMsComponent = u"MS (message handling interface, multithreaded)";
inline constexpr int kMsErrVersion = 4;

// ======== test seams
// The NI calls the client cannot be made to fail through from outside: the
// start of NI, the buffer allocation, and a send's result (NI queues a
// message past its warning mark only behind others). Null puts NiInit2,
// NiBufAlloc2 and NiBufSend back, so does a null BufSend; the previous table
// is returned.
struct MS_NI_SEAMS {
    int (*Init2)(int maxHandles);
    int (*BufAlloc2)(NIBUFFER** ppBuffer, int length, const VUN_UTF16* name, NIBUF_FREE_FUNC recycle);
    int (*BufSend)(NI_HDL hdl, NIBUFFER** ppBuffer, int timeout) = nullptr;
};
const MS_NI_SEAMS* MsISetNiSeams(const MS_NI_SEAMS* seams);
int MsINiInit2(int maxHandles);
int MsINiBufSend(NI_HDL hdl, NIBUFFER** ppBuffer, int timeout);

// ======== error information and server texts

// The connection's server as texts and traces show it: the host in its
// NiSecStr2 form (a route string's passwords masked; the copy is wiped) and
// the service; "" for what is not set.
class MsServerText {
public:
    explicit MsServerText(const MS_CONNECTION* conn);
    ~MsServerText();
    MsServerText(const MsServerText&) = delete;
    MsServerText& operator=(const MsServerText&) = delete;
    const VUN_UTF16* host() const { return host_ != nullptr ? host_ : u""; }
    const VUN_UTF16* serv() const { return serv_ != nullptr ? serv_ : u""; }

private:
    VUN_UTF16* host_ = nullptr;
    size_t hostUnits_ = 0;
    const VUN_UTF16* serv_ = nullptr;
};

// Records code in the thread's error information with the client's component
// and its message: MSEWRONGSERVER, MSECONNECTFAILED and MSEREADFAILED take the
// connection's host and service, MSEHEADERINCOMPLETE the received length.
void MsIErrInfoServer(const MS_CONNECTION* conn, int code, const VUN_UTF16* file, int line);
void MsIErrInfoLength(int code, int length, const VUN_UTF16* file, int line);

// MsPrintBinary; force writes it whatever the level (trace on at all), as the
// dump of a bad message does, without touching the process level.
void MsIPrintBinary(TRACE_HANDLE trace, const void* bytes, int len, bool force);

// ======== process-wide switches
// The old login may be used (1 at start).
extern std::atomic<unsigned char> ms_enable_old_connect;

// ======== TLS
extern const MS_TLS_FUNCS ms_tls_builtin;
// The process's credential handle, null before the first TLS attach.
MS_SSL_CRED_HDL MsISSLCredHdl();
// Tests: forget the credential path and handle (the handle is not released).
void MsIForgetTlsForTest();

// ======== replies
// What is left of a time-out (-1 none) since the wait began.
class MsWait {
public:
    explicit MsWait(int timeout) : timeout_(timeout), start_(std::chrono::steady_clock::now()) {}
    int left() const {
        if (timeout_ < 0) return -1;
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
                .count();
        return spent >= timeout_ ? 0 : timeout_ - static_cast<int>(spent);
    }
    bool over() const { return timeout_ >= 0 && left() == 0; }

private:
    int timeout_;
    std::chrono::steady_clock::time_point start_;
};

// The receive's result as the exchanges take it: a positive mserrno is no
// code of the client nor a server's result (those travel in the reply's
// head), so it counts as 0, with a level-2 line.
int MsIPositiveErrno(int rc, const VUN_UTF16* who);
// True (with a level-2 line) when data of len bytes is a reply to another
// opcode than the one awaited (opcode -1: any); a message under the 4-byte
// head is no other opcode's.
bool MsIStaleReply(const unsigned char* data, int len, int opcode, const VUN_UTF16* who);

// ======== big-endian fields of requests and replies
inline void MsPut32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline uint32_t MsGet32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The header version of every message the client builds.
inline constexpr unsigned char kMsVersion = 4;

// ======== client texts
// Clears the texts the client-text operations handed out (the slot's end).
void MsIClearTexts(MS_CONNECTION* conn);
// The IPv4 address of an IPv4-mapped node address, into *ipv4: ipv4, or
// null for no node address or one of another kind (the plain forms of the
// set operations send both addresses of a mapped one).
inline const NI_IPv4ADDR* MsIMappedIPv4(const NI_NODEADDR* node, NI_IPv4ADDR* ipv4) {
    if (node == nullptr || !NiIAddrIsMapped(*node)) return nullptr;
    *ipv4 = NiTransNodeToIPv4(*node);
    return ipv4;
}
// A client name for a trace line: none shows as the text given.
inline const VUN_UTF16* MsIClientName(const VUN_UTF16* name, const VUN_UTF16* none = u"") {
    return name != nullptr ? name : none;
}

// ======== opcode replies and their result buffers (logon entries, host
// names, dumps, security keys)
inline void MsPut16(unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline unsigned MsGet16(const unsigned char* p) { return unsigned{p[0]} << 8 | p[1]; }

// The one check of every reader: a reply of len bytes holds need bytes, else
// MSEHEADERINCOMPLETE with a level-2 line (nothing of the reply is read;
// the operation's failure line is its own, MsOpTraceFailed).
int MsIReplyHolds(int len, int need, const VUN_UTF16* who);
// A text the network code page cannot carry: MSOP_EINVAL with a line of who.
int MsIRefusedText(const VUN_UTF16* who);

// A caller's text (null: nothing) into a request field of width bytes, at
// most max characters; the count written into *count when given. False when
// a character the network code page cannot carry comes within them: the
// request must not go out cut.
bool MsIPutText(unsigned char* field, int width, const VUN_UTF16* text, int max, int* count = nullptr);

// The 48-byte head of a property request: {opcode, 0, 1, 0}, the client
// name (none: zeros) at 4..43, the property at 44..47. False when the name
// holds a character the network code page cannot carry.
inline constexpr int MS_PROPERTY_HEAD_LEN = 48;
bool MsIPropertyHead(unsigned char* request, unsigned char opcode, const VUN_UTF16* name, int property);

// What the operations hand out beyond a call, per connection: they outlive
// a detach (the logon-group layer reads them after it) and go with the slot
// (MsIFreeOpResults).
struct MS_OP_RESULTS {
    VUN_UTF16 sid[9];             // system ID staging text
    VUN_UTF16 seckey_name[257];   // security key by name
    VUN_UTF16 seckey_addr[257];   // security key by address
    VUN_UTF16* appl_server_name;  // name by address (malloc)
    int appl_server_room;         // its units
    VUN_UTF16* dump_text;         // the last dump (malloc, MS_DUMP_TEXT_LEN + 1 units)
};
// The connection's results, allocated at the first use: null when memory
// cannot be had.
MS_OP_RESULTS* MsIOpResults(MS_CONNECTION* conn);
// The check of a reader that keeps what it reads: the connection's results
// when the reply of len bytes holds need (MsIReplyHolds); else null with
// MSEHEADERINCOMPLETE or MSENOMEM in *rc (the failure line is the
// operation's own).
MS_OP_RESULTS* MsIReplyResults(MS_CONNECTION* conn, int len, int need, const VUN_UTF16* who, int* rc);
