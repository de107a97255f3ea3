// Socket waits, descriptor passing and the socket layer's texts: the calls
// that need more than one system call or write trace lines.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "ni/si.h"
#include "process/dptrc.h"
#include "process/thr.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Location names saved with error lines: kSiuxFile goes with the lines written through located,
// kSixxFile with the line of SiTraceLastError.
constexpr const VUN_UTF16* kSiuxFile = u"base/si/siux";
constexpr const VUN_UTF16* kSixxFile = u"base/si/sixx";
// Bounds the retries in waitOne when SiPoll keeps returning SI_ETIMEOUT. The 5000th such result
// ends the loop and counts as a failure.
constexpr int kSiWaitEagainLimit = 5000;

using SiWaitLineWriter = void (*)(TRACE_HANDLE, const VUN_UTF16*, ...);

// An error or system-error line with this file as its location.
template <class... Args>
void located(SiWaitLineWriter write, int line, const VUN_UTF16* format, Args... args) {
    // The level is tested before the lock is taken, so a process with tracing off pays no locking
    // cost here.
    if (ct_level < 1) return;
    // The lock spans both calls because the saved location belongs to the line written next.
    // Without it another thread could save its own location in between, and the line would carry
    // the wrong place.
    DpLock();
    CTrcSaveLocation(kSiuxFile, line);
    write(tf.load(), format, args...);
    DpUnlock();
}

// The caller passes __LINE__ itself. Taken inside this helper, it would give the same number for
// every message.
template <class... Args>
void errLineSiWait(int line, const VUN_UTF16* format, Args... args) {
    located(DpTrcErr, line, format, args...);
}

template <class... Args>
void sysErrLineSiWait(int line, const VUN_UTF16* format, Args... args) {
    located(DpSysErr, line, format, args...);
}

// Takes no lock and saves no location, unlike the error variants. The level decides alone: with
// ct_level 2, a level 3 line is dropped and a level 2 line is written.
template <class... Args>
void traceLineSiWait(int level, const VUN_UTF16* format, Args... args) {
    if (ct_level < level) return;
    DpTrcAtLevel(tf.load(), level, format, args...);
}

// Waits on one entry, repeating on EINTR and on up to 5000 EAGAINs.
// SI_OK when the wait itself worked; else the lines are written and
// SI_ESYSCALL returned, the cause in lastError.
int waitOne(const VUN_UTF16* fn, SI_SOCK* sock, SI_POLL_FD* pfd, int timeoutMs, unsigned* ready) {
    int rc = SI_OK;
    int eagain = 0;
    for (;;) {
        int err = 0;
        // An elapsed timeout shows up as SI_OK with a ready count of 0, which both callers test
        // for. SI_ETIMEOUT from SiPoll is a different case, handled below as EAGAIN.
        rc = SiPoll(pfd, 1, timeoutMs, ready, &err);
        if (rc != SI_OK) sock->lastError = err;
        // An interrupted wait starts again without being counted, so signals do not use up the
        // EAGAIN limit.
        if (rc == SI_EINTR) continue;
        if (rc == SI_ETIMEOUT && ++eagain < kSiWaitEagainLimit) continue;
        break;
    }
    // Written even when the wait worked in the end, so that a wait that had to spin leaves a mark.
    // After three EAGAINs and a success, the line reports 3 and the function still returns SI_OK.
    if (eagain > 0)
        errLineSiWait(__LINE__, u"%s: poll looped %d times, caused by EAGAIN (limit=%d)\n", fn, eagain,
                      kSiWaitEagainLimit);
    if (rc != SI_OK) {
        VUN_UTF16 text[128];
        errLineSiWait(__LINE__, u"%s: SiPoll failed for sock %d (%d-%s)\n", fn, sock->socketNo,
                      sock->lastError, SiGetErrorText(sock->lastError, text, 128));
        return SI_ESYSCALL;
    }
    return SI_OK;
}

// Maps the errno of a failed descriptor send or receive.
int passFailure(SI_SOCK* channel, bool receiving) {
    // errno is copied before anything else runs, because a later library call may overwrite it.
    // Callers therefore call this directly after the failed system call.
    int err = errno;
    channel->lastError = err;
    switch (err) {
        case EINTR:
            return SI_EINTR;
        case EBADF:
        case ENOTSOCK:
            return SI_EINVAL_SOCK;
        case EPIPE:
            return SI_ECONN_BROKEN;
        case EAGAIN:
            // On receive, EAGAIN means nothing arrived in the time the socket allows, hence a
            // timeout. On send it stays a plain system call failure.
            return receiving ? SI_ETIMEOUT : SI_ESYSCALL;
        case ENOTCONN:
            return receiving ? SI_EINVAL : SI_ESYSCALL;
        default:
            return SI_ESYSCALL;
    }
}

// Writes the most significant byte first, whatever the machine's byte order. The value 2 becomes
// 00 00 00 02, and get32 turns it back into 2.
void put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t get32(const unsigned char* p) {
    // Each byte is widened to uint32_t before the shift. As a promoted int, a first byte of 0x80
    // or more would be shifted into the sign bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Every descriptor that arrived in the control data, whatever its shape, so
// that a refused message leaves none open.
std::vector<int> receivedDescriptors(msghdr* msg) {
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The payload is the length minus the aligned header. With a 16-byte header and 4-byte
        // int, a cmsg_len of 24 gives (24 - 16) / 4 = 2 descriptors.
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int fd;
            // Copied bytewise because the control data is a raw byte buffer, not an array of int
            // objects.
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
        }
    }
    return fds;
}

void closeAll(const std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
}

// Common exit for a message that was received but not accepted. The kernel has already installed
// the passed descriptors in this process, so they must be closed or they leak. The caller gets
// SI_EINTERN, with SI_LASTERR_LENGTH in the channel whatever the reason was.
int refuseSiWait(SI_SOCK* channel, const std::vector<int>& fds) {
    closeAll(fds);
    channel->lastError = SI_LASTERR_LENGTH;
    return SI_EINTERN;
}

}  // namespace

int SiPeek(SI_SOCK* sock, unsigned char mode, int timeoutMs) {
    // With neither mode bit set, events stays 0. The wait can then still end early, since poll
    // reports error, hang-up and invalid descriptor without being asked.
    SI_POLL_FD pfd{sock->socketNo, 0, 0};
    if (mode & SI_PEEK_RD) pfd.events |= SI_POLLIN | SI_POLLPRI;
    if (mode & SI_PEEK_WR) pfd.events |= SI_POLLOUT;
    unsigned ready = 0;
    if (waitOne(u"SiPeek", sock, &pfd, timeoutMs, &ready) != SI_OK) return SI_ESYSCALL;
    if (ready == 0) return SI_ETIMEOUT;
    if (pfd.revents & SI_POLLNVAL) return SI_EINVAL_SOCK;
    // The order of these tests sets the result when several bits are present. A hang-up wins over
    // an error and over readiness: POLLIN together with POLLHUP gives SI_EINVAL, not SI_OK.
    if (pfd.revents & SI_POLLHUP) {
        traceLineSiWait(2, u"%s: hang up occurred in sock %d\n", u"SiPeek", sock->socketNo);
        return SI_EINVAL;
    }
    if (pfd.revents & SI_POLLERR) {
        traceLineSiWait(2, u"%s: an error occurred in sock %d\n", u"SiPeek", sock->socketNo);
        return SI_EINTERN;
    }
    return SI_OK;
}

// Finishes a non-blocking connect. The socket becomes writable once the attempt is decided, for
// better or worse, so the wait only tells that there is an outcome and SO_ERROR then tells which
// one.
int SiPeekPendConn(SI_SOCK* sock, int timeoutMs) {
    const VUN_UTF16* fn = u"SiPeekPendConn";
    SI_POLL_FD pfd{sock->socketNo, SI_POLLOUT, 0};
    unsigned ready = 0;
    if (waitOne(fn, sock, &pfd, timeoutMs, &ready) != SI_OK) return SI_ESYSCALL;
    if (ready == 0) {
        traceLineSiWait(3, u"%s: SiPoll timed out for sock %d (%dms)\n", fn, sock->socketNo, timeoutMs);
        return SI_ETIMEOUT;
    }
    // Only the invalid descriptor is sorted out here. Error and hang-up bits are left to the
    // SO_ERROR query below, which gives the actual cause.
    if (pfd.revents & SI_POLLNVAL) return SI_EINVAL_SOCK;

    int32_t pending = 0;
    SI_OPT_VAL val;
    val.pValue = &pending;
    int rc;
    do {
        // Reading SO_ERROR also clears it in the system, so the value has to be kept from this one
        // successful call. A second query would report 0.
        rc = SiGetSockOpt(sock, SI_SOL_SOCKET, SI_SO_ERROR, &val);
    } while (rc == SI_EINTR);
    VUN_UTF16 text[128];
    if (rc != SI_OK) {
        if (rc == SI_ESYSCALL)
            errLineSiWait(__LINE__, u"%s: SiGetSockOpt failed for sock %d(%d-%s)\n", fn, sock->socketNo,
                          sock->lastError, SiGetErrorText(sock->lastError, text, 128));
        return rc;
    }
    // On success this stores 0 and so wipes any earlier error from the record. On failure it keeps
    // the exact errno, which the return code does not: ETIMEDOUT and ECONNREFUSED both come back
    // as SI_ECONN_REFUSE.
    sock->lastError = pending;
    if (pending != 0) {
        traceLineSiWait(3, u"%s: connection of sock %d broken (%d-%s)\n", fn, sock->socketNo, pending,
                        SiGetErrorText(pending, text, 128));
        return pending == EADDRINUSE ? SI_EPORT_INUSE : SI_ECONN_REFUSE;
    }
    traceLineSiWait(3, u"%s: connection of sock %d established\n", fn, sock->socketNo);
    return SI_OK;
}

// Returns the process's descriptor limit when the system names one; maxCount is then not used.
// Otherwise sockets are opened until one fails or maxCount is reached, and their number is the
// answer.
unsigned SiGetMaxSockets(unsigned maxCount) {
    // A result of -1 stands for an error as well as for "no fixed limit"; both lead to the
    // counting below.
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit >= 0) return static_cast<unsigned>(limit);

    const VUN_UTF16* fn = u"SiGetMaxSockets";
    sysErrLineSiWait(__LINE__, u"%s: sysconf(_SC_OPEN_MAX) failed; use iteration\n", fn);
    // At least one element is requested, because malloc(0) may return null and would look like a
    // lack of memory.
    auto* socks = static_cast<SI_SOCK*>(std::malloc(sizeof(SI_SOCK) * (maxCount ? maxCount : 1)));
    if (socks == nullptr) {
        sysErrLineSiWait(__LINE__, u"%s: malloc failed for %d bytes (%d)\n", fn,
                         int(sizeof(SI_SOCK) * maxCount), int(maxCount));
        return 0xFFFFFFFFu;
    }
    unsigned made = 0;
    while (made < maxCount && SiSocketIPv4(SI_SOCK_STREAM, &socks[made]) == SI_OK) ++made;
    // The sockets had to stay open together for the count to mean anything, so they are closed
    // only after the loop. Just the first made entries were filled successfully.
    for (unsigned i = 0; i < made; ++i) SiClose(&socks[i]);
    std::free(socks);
    return made;
}

// Sends the record as ordinary data and the descriptor as SCM_RIGHTS control data in a single
// message. The receiver gets its own duplicate; the sender's descriptor stays open and remains the
// caller's to close. The third argument is ignored.
int SiSendSocket(SI_SOCK* channel, const SI_SOCK* passed, const void*) {
    unsigned char record[SI_SOCK_INFO_LEN] = {};
    // Bytes 4 and 5 hold the record length, high byte first, so 15 is stored as 00 0F. Byte 6 is
    // the version, then come family at 7 and type at 11: 7 + 4 + 4 = 15. Bytes 0 to 3 stay zero.
    record[4] = 0;
    record[5] = SI_SOCK_INFO_LEN;
    record[6] = 0;
    put32(record + 7, static_cast<uint32_t>(passed->family));
    put32(record + 11, static_cast<uint32_t>(passed->type));

    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{record, sizeof record};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts for the buffer. SiRecvSocket
    // compares cmsg_len with exactly this value, so the two must not be swapped.
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed->socketNo, sizeof(int));

    // MSG_NOSIGNAL turns a closed peer into EPIPE, which passFailure maps to SI_ECONN_BROKEN.
    // Without it SIGPIPE would by default end the process.
    ssize_t n = ::sendmsg(channel->socketNo, &msg, MSG_NOSIGNAL);
    if (n < 0) return passFailure(channel, false);
    if (n != SI_SOCK_INFO_LEN) {
        errLineSiWait(__LINE__, u"%s: invalid sent data length (%d<>%u)\n", u"SiSendSocket", int(n),
                      SI_SOCK_INFO_LEN);
        channel->lastError = SI_LASTERR_LENGTH;
        return SI_EINTERN;
    }
    return SI_OK;
}

int SiRecvSocket(SI_SOCK* channel, SI_SOCK* received) {
    const VUN_UTF16* fn = u"SiRecvSocket";
    if (channel->family != SI_AF_UNIX) {
        errLineSiWait(__LINE__, u"%s: invalid protocol family\n", fn);
        return SI_EINVAL;
    }
    unsigned char record[SI_SOCK_INFO_LEN];
    // Room for more than one descriptor, so that a sender passing several
    // gets them all closed here instead of cut off and reported as truncated.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 16)];
    iovec iov{record, sizeof record};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The flag sets close-on-exec as the descriptor is installed, leaving no moment in which a
    // fork and exec in another thread could inherit it.
    ssize_t n = ::recvmsg(channel->socketNo, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) return passFailure(channel, true);

    // Collected before any check, so that each refusal below can close what came in. A peer that
    // has closed the channel gives n = 0 and is refused by the length test.
    std::vector<int> fds = receivedDescriptors(&msg);
    if (n != SI_SOCK_INFO_LEN) {
        errLineSiWait(__LINE__, u"%s: invalid received data length (%d<>%u)\n", fn, int(n), SI_SOCK_INFO_LEN);
        return refuseSiWait(channel, fds);
    }
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    // Accepts exactly one control message holding exactly one int, and nothing cut off. Two
    // descriptors in one message make cmsg_len larger and are refused, then closed.
    if (c == nullptr || c->cmsg_len != CMSG_LEN(sizeof(int)) || (msg.msg_flags & MSG_CTRUNC) ||
        CMSG_NXTHDR(&msg, c) != nullptr) {
        errLineSiWait(__LINE__, u"%s: no valid message received\n", fn);
        return refuseSiWait(channel, fds);
    }
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
        errLineSiWait(__LINE__, u"%s: no valid descriptor received\n", fn);
        return refuseSiWait(channel, fds);
    }

    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    received->socketNo = fd;
    received->family = static_cast<int32_t>(get32(record + 7));
    received->type = static_cast<int32_t>(get32(record + 11));
    received->lastError = 0;

    // A record may announce more than the 15 bytes known here. The surplus is read and dropped so
    // that the channel stands at the start of the next record: a length of 20 means 5 more bytes.
    // Being a 16-bit field, it limits the surplus to 65520.
    unsigned length = unsigned(record[4]) << 8 | record[5];
    if (length > SI_SOCK_INFO_LEN) {
        traceLineSiWait(2, u"%s: longer socket info received (version %u)\n", fn, unsigned(record[6]));
        unsigned extra = length - SI_SOCK_INFO_LEN;
        auto* rest = static_cast<unsigned char*>(std::malloc(extra));
        if (rest == nullptr) {
            errLineSiWait(__LINE__, u"%s: failed to allocate SI_RAW[%u]\n", fn, extra);
            return refuseSiWait(channel, fds);
        }
        unsigned got = 0;
        int rc = SiRecv(channel, rest, extra, 0, &got);
        std::free(rest);
        if (rc != SI_OK) {
            errLineSiWait(__LINE__, u"%s: SiRecv failed (rc=%d)\n", fn, rc);
            return refuseSiWait(channel, fds);
        }
        if (got != extra) {
            errLineSiWait(__LINE__, u"%s: invalid socket info received (%u<>%u)\n", fn, got, extra);
            return refuseSiWait(channel, fds);
        }
    }
    const VUN_UTF16* family = SiGetFamilyName(received);
    const VUN_UTF16* type = SiGetTypeName(received);
    traceLineSiWait(2, u"%s: received sock %d (%s, %s)\n", fn, fd, family ? family : u"-",
                    type ? type : u"-");
    return SI_OK;
}

// Returns the caller's buffer, so the call can stand directly among the arguments of a trace line.
// A null buffer or zero length is handed back untouched.
VUN_UTF16* SiGetErrorText(int error, VUN_UTF16* buf, unsigned bufLen) {
    if (buf == nullptr || bufLen == 0) return buf;
    buf[bufLen - 1] = 0;
    const VUN_UTF16* own = nullptr;
    // The layer's own values, 2048 to 2050, are unknown to the system's error texts and are
    // answered here; other numbers go to ThrStrError.
    switch (error) {
        case SI_LASTERR_FAMILY:
            own = u"protocol family not supported";
            break;
        case SI_LASTERR_OPTION:
            own = u"protocol level or option not supported";
            break;
        case SI_LASTERR_LENGTH:
            own = u"unexpected value retured from system call, which cause invalid internal status";
            break;
    }
    if (own != nullptr) {
        strncpy_sU16(buf, bufLen, own, bufLen - 1);
        return buf;
    }
    ThrStrError(error, buf, static_cast<int>(bufLen));
    return buf;
}

int SiTraceLastError(const SI_SOCK* sock) {
    if (ct_level < 1) return 0;
    VUN_UTF16 text[128];
    // The text is built before DpLock, which keeps the time under the lock short.
    SiGetErrorText(sock->lastError, text, 128);
    DpLock();
    CTrcSaveLocation(kSixxFile, __LINE__);
    DpSysErr(tf.load(), u"Error: sock %d; error %d (%s)\n", sock->socketNo, sock->lastError, text);
    DpUnlock();
    return 0;
}

// Returns null for a family outside these three. Callers that print the name need a substitute, as
// SiRecvSocket does with "-".
const VUN_UTF16* SiGetFamilyName(const SI_SOCK* sock) {
    switch (sock->family) {
        case SI_AF_UNIX:
            return u"AF_UNIX";
        case SI_AF_INET:
            return u"AF_INET";
        case SI_AF_INET6:
            return u"AF_INET6";
    }
    return nullptr;
}

const VUN_UTF16* SiGetTypeName(const SI_SOCK* sock) {
    switch (sock->type) {
        case SI_SOCK_STREAM:
            return u"SOCK_STREAM";
        case SI_SOCK_DGRAM:
            return u"SOCK_DGRAM";
        case SI_SOCK_RAW:
            return u"SOCK_RAW";
    }
    return nullptr;
}

namespace {
// One table row: the interface function and the system calls behind it, separated by commas where
// there are several. The position is the key, so inserting or moving a row shifts the numbers of
// those after it.
struct FuncNames {
    const VUN_UTF16* call;
    const VUN_UTF16* system;
};
// Indexed by the SI function number the NI layer reports.
const FuncNames kFuncNames[] = {
    {u"(none)", u"(none)"},
    {u"SiInit", u"sigaction, sigaction"},
    {u"SiExit", u"(none)"},
    {u"SiSocket", u"socket"},
    {u"SiSocketIPv4", u"socket"},
    {u"SiSocketIPv6", u"socket"},
    {u"SiSocketUDS", u"socket"},
    {u"SiClose", u"close"},
    {u"SiBind", u"bind"},
    {u"SiBind2", u"bind"},
    {u"SiListen", u"listen"},
    {u"SiAccept", u"accept"},
    {u"SiAccept2", u"accept"},
    {u"SiConnect", u"connect"},
    {u"SiConnect2", u"connect"},
    {u"SiSend", u"send"},
    {u"SiSendV", u"writev"},
    {u"SiSendTo", u"sendto"},
    {u"SiSendTo2", u"sendto"},
    {u"SiSendMsg", u"sendmsg"},
    {u"SiSendMsg2", u"sendmsg"},
    {u"SiRecv", u"recv"},
    {u"SiRecvV", u"readv"},
    {u"SiRecvFrom", u"recvfrom"},
    {u"SiRecvFrom2", u"recvfrom"},
    {u"SiRecvMsg", u"recvmsg"},
    {u"SiRecvMsg2", u"recvmsg"},
    {u"SiGetPendDataLen", u"ioctl"},
    {u"SiShutdown", u"shutdown"},
    {u"SiGetSockName", u"getsockname"},
    {u"SiGetSockName2", u"getsockname"},
    {u"SiGetPeerName", u"getpeername"},
    {u"SiGetPeerName2", u"getpeername"},
    {u"SiGetSockOpt", u"getsockopt"},
    {u"SiGetSockOpt2", u"getsockopt"},
    {u"SiSetSockOpt", u"setsockopt"},
    {u"SiSetSockOpt2", u"setsockopt"},
    {u"SiGetBlockMode", u"fcntl"},
    {u"SiSetBlockMode", u"fcntl, fcntl"},
    {u"SiGetCloseExec", u"fcntl"},
    {u"SiSetCloseExec", u"fcntl"},
    {u"SiSelect", u"select"},
    {u"SiPoll", u"poll"},
    {u"SiPeek", u"poll"},
    {u"SiPeekPendConn", u"poll, getsockopt"},
    {u"SiSendSocket", u"sendmsg"},
    {u"SiRecvSocket", u"recvmsg, recv, close"},
};

// Only the low 16 bits count, read as signed: 65537 finds entry 1, while 65535 becomes -1 and
// gives null, as does a number past the end of the table.
const FuncNames* funcEntry(int no) {
    int n = static_cast<int16_t>(no);  // the number is a 16-bit value
    return n >= 0 && n < int(std::size(kFuncNames)) ? &kFuncNames[n] : nullptr;
}
}  // namespace

const VUN_UTF16* SiGetFuncName(int no) {
    const FuncNames* e = funcEntry(no);
    return e ? e->call : nullptr;
}

const VUN_UTF16* SiGetLibFuncName(int no) {
    const FuncNames* e = funcEntry(no);
    return e ? e->system : nullptr;
}

int SiPrintPlatformInfo(FILE* out) {
    fprintfU16(out, u"Component name    : SI (socket interface)\n");
    fprintfU16(out, u"Version           : %d\n", 2);
    fprintfU16(out, u"Last modification : Sep 20 2004\n");
    fprintfU16(out, u"\n");
    fprintfU16(out, u"Platform          : %s\n", VUN_PLATFORM_TEXT);
    fprintfU16(out, u"                    %d bit\n", 64);
    fprintfU16(out, u"                    little endian\n");
    fprintfU16(out, u"\n");
    fprintfU16(out, u"IPv6              : %s\n", u"supported");
    fprintfU16(out, u"\n");
    fprintfU16(out, u"FD_SETSIZE        : %d\n", SI_FD_SETSIZE);
    fprintfU16(out, u"NFDBITS           : %d\n", 32);
    fprintfU16(out, u"sizeof(fd_mask)   : %d\n", 4);
    // The mask has one bit per descriptor, so this prints 32768 / 8 = 4096.
    fprintfU16(out, u"sizeof(fd_set)    : %d\n", int(sizeof(SI_FD_MASK)));
    fprintfU16(out, u"\n");
    return 0;
}

int SiTracePlatformInfo() {
    // Held over the whole block, so that lines of other threads using this lock do not land inside
    // it. With no trace file nothing is printed, and the result is still 0.
    DpLock();
    FILE* out = CTrcFp(tf.load());
    if (out != nullptr) SiPrintPlatformInfo(out);
    DpUnlock();
    return 0;
}
