// Socket interface over BSD sockets.
//
// Linux notes: descriptors are created close-on-exec (Java threads fork the
// GUI client), sends use MSG_NOSIGNAL instead of ignoring SIGPIPE for the
// whole JVM, and writev goes through sendmsg for the same reason.
#include "ni/si.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <iterator>

namespace {

// Pairs an errno value with the SI code returned for it. The same errno can stand for different
// codes in different rows, so each call must use the row of its own group.
struct ErrnoCode {
    int err;
    int code;
};
using ErrnoRow = std::initializer_list<ErrnoCode>;

// One row of the errno table per group of calls; errno values not named give SI_ESYSCALL.
const ErrnoRow kSocketRow = {{EINTR, SI_EINTR},
                             {ENOMEM, SI_EMEMORY},
                             {ENOBUFS, SI_EMEMORY},
                             {EINVAL, SI_EINVAL},
                             {EPROTOTYPE, SI_EINVAL},
                             {EPROTONOSUPPORT, SI_EINVAL},
                             {ESOCKTNOSUPPORT, SI_EINVAL},
                             {EAFNOSUPPORT, SI_EINVAL},
                             {ENFILE, SI_EMFILE},
                             {EMFILE, SI_EMFILE}};
// Shared by close, listen, the ioctl and fcntl calls, and SiSelect. A listen on a port already in
// use fails with EADDRINUSE, which is not named here, so it comes back as SI_ESYSCALL with the
// errno in lastError.
const ErrnoRow kDescriptorRow = {{EINTR, SI_EINTR}, {EBADF, SI_EINVAL_SOCK}, {ENOTSOCK, SI_EINVAL_SOCK}};
// ENOENT and EACCES can come from the path of a UNIX-domain socket, and EACCES also from a port
// that needs privileges; both count as an address that cannot be had.
const ErrnoRow kBindRow = {{EINTR, SI_EINTR},
                           {EBADF, SI_EINVAL_SOCK},
                           {ENOTSOCK, SI_EINVAL_SOCK},
                           {EINVAL, SI_EINVAL},
                           {EADDRINUSE, SI_EPORT_INUSE},
                           {ENOENT, SI_EADDR_NAVAIL},
                           {EACCES, SI_EADDR_NAVAIL},
                           {EADDRNOTAVAIL, SI_EADDR_NAVAIL},
                           {ENETUNREACH, SI_EADDR_NAVAIL},
                           {EHOSTUNREACH, SI_EADDR_NAVAIL}};
// EAGAIN means that a non-blocking listener has no connection waiting, which is reported as a
// timeout and not as a broken socket. Running out of descriptors is kept apart from running out of
// memory.
const ErrnoRow kAcceptRow = {{EINTR, SI_EINTR},
                             {EBADF, SI_EINVAL_SOCK},
                             {ENOTSOCK, SI_EINVAL_SOCK},
                             {ENOMEM, SI_EMEMORY},
                             {ENOBUFS, SI_EMEMORY},
                             {EINVAL, SI_EINVAL},
                             {ENOTCONN, SI_EINVAL},
                             {EPROTO, SI_EINVAL},
                             {ENFILE, SI_EMFILE},
                             {EMFILE, SI_EMFILE},
                             {EAGAIN, SI_ETIMEOUT},
                             {EADDRNOTAVAIL, SI_EADDR_NAVAIL},
                             {ENETUNREACH, SI_EADDR_NAVAIL},
                             {EHOSTUNREACH, SI_EADDR_NAVAIL},
                             {ECONNABORTED, SI_ECONN_BROKEN},
                             {ECONNRESET, SI_ECONN_BROKEN},
                             {ECONNREFUSED, SI_ECONN_BROKEN}};
// ECONNREFUSED means here that nobody listens, whereas the send and receive rows report it as a
// broken connection. EINPROGRESS is the normal answer of a non-blocking connect. EAGAIN is missing
// because its meaning depends on the family; connectResult deals with it.
const ErrnoRow kConnectRow = {{EINTR, SI_EINTR},
                              {EBADF, SI_EINVAL_SOCK},
                              {ENOTSOCK, SI_EINVAL_SOCK},
                              {EINVAL, SI_EINVAL},
                              {EISCONN, SI_EINVAL},
                              {EOPNOTSUPP, SI_EINVAL},
                              {ENOENT, SI_ECONN_REFUSE},
                              {EACCES, SI_ECONN_REFUSE},
                              {ECONNREFUSED, SI_ECONN_REFUSE},
                              {EINPROGRESS, SI_ECONN_INPROG},
                              {EADDRINUSE, SI_EPORT_INUSE},
                              {EADDRNOTAVAIL, SI_EADDR_NAVAIL},
                              {ENETUNREACH, SI_EADDR_NAVAIL},
                              {EHOSTUNREACH, SI_EADDR_NAVAIL},
                              {ETIMEDOUT, SI_ETIMEOUT}};
// EAGAIN says that a non-blocking socket has no buffer space left, or that a send timeout ran out.
// A message too large for the protocol shares SI_EMEMORY with a lack of buffers, so only lastError
// tells the two apart.
const ErrnoRow kSendRow = {{EINTR, SI_EINTR},
                           {EBADF, SI_EINVAL_SOCK},
                           {ENOTSOCK, SI_EINVAL_SOCK},
                           {EFAULT, SI_EINVAL},
                           {EINVAL, SI_EINVAL},
                           {ENOTCONN, SI_EINVAL},
                           {EPIPE, SI_ECONN_BROKEN},
                           {ECONNABORTED, SI_ECONN_BROKEN},
                           {ECONNRESET, SI_ECONN_BROKEN},
                           {ECONNREFUSED, SI_ECONN_BROKEN},
                           {EAGAIN, SI_ETIMEOUT},
                           {EMSGSIZE, SI_EMEMORY},
                           {ENOBUFS, SI_EMEMORY}};
// The send row plus the errors that a destination address can cause. SiSendMsg2 uses it as well,
// since its message may carry an address.
const ErrnoRow kSendToRow = {{EINTR, SI_EINTR},
                             {EBADF, SI_EINVAL_SOCK},
                             {ENOTSOCK, SI_EINVAL_SOCK},
                             {EFAULT, SI_EINVAL},
                             {EINVAL, SI_EINVAL},
                             {ENOTCONN, SI_EINVAL},
                             {EPIPE, SI_ECONN_BROKEN},
                             {ECONNABORTED, SI_ECONN_BROKEN},
                             {ECONNRESET, SI_ECONN_BROKEN},
                             {ECONNREFUSED, SI_ECONN_BROKEN},
                             {EAGAIN, SI_ETIMEOUT},
                             {EMSGSIZE, SI_EMEMORY},
                             {ENOBUFS, SI_EMEMORY},
                             {EOPNOTSUPP, SI_EINVAL},
                             {EADDRNOTAVAIL, SI_EADDR_NAVAIL},
                             {ENETUNREACH, SI_EADDR_NAVAIL},
                             {EHOSTUNREACH, SI_EADDR_NAVAIL}};
// ETIMEDOUT on a receive means that an established connection has died, so it maps to
// SI_ECONN_BROKEN. In the connect row the same errno is SI_ETIMEOUT. EAGAIN, which only says that
// there is no data yet, is the timeout here.
const ErrnoRow kRecvRow = {{EINTR, SI_EINTR},
                           {EBADF, SI_EINVAL_SOCK},
                           {ENOTSOCK, SI_EINVAL_SOCK},
                           {EFAULT, SI_EINVAL},
                           {EINVAL, SI_EINVAL},
                           {ENOTCONN, SI_EINVAL},
                           {EPIPE, SI_ECONN_BROKEN},
                           {ECONNABORTED, SI_ECONN_BROKEN},
                           {ECONNRESET, SI_ECONN_BROKEN},
                           {ETIMEDOUT, SI_ECONN_BROKEN},
                           {ECONNREFUSED, SI_ECONN_BROKEN},
                           {EAGAIN, SI_ETIMEOUT}};
const ErrnoRow kShutdownRow = {{EINTR, SI_EINTR},
                               {EBADF, SI_EINVAL_SOCK},
                               {ENOTSOCK, SI_EINVAL_SOCK},
                               {EINVAL, SI_EINVAL},
                               {ENOTCONN, SI_EINVAL}};
const ErrnoRow kSockNameRow = {
    {EINTR, SI_EINTR}, {EBADF, SI_EINVAL_SOCK}, {ENOTSOCK, SI_EINVAL_SOCK}, {EINVAL, SI_EINVAL}};
// Differs from the row for the own name by the two errors that concern the partner: no connection
// yet is a wrong call, a refused one is a broken connection.
const ErrnoRow kPeerNameRow = {{EINTR, SI_EINTR},   {EBADF, SI_EINVAL_SOCK}, {ENOTSOCK, SI_EINVAL_SOCK},
                               {EINVAL, SI_EINVAL}, {ENOTCONN, SI_EINVAL},   {ECONNREFUSED, SI_ECONN_BROKEN}};
const ErrnoRow kGetOptRow = {{EINTR, SI_EINTR},   {EBADF, SI_EINVAL_SOCK},  {ENOTSOCK, SI_EINVAL_SOCK},
                             {EINVAL, SI_EINVAL}, {ENOPROTOOPT, SI_EINVAL}, {EOPNOTSUPP, SI_EINVAL}};
// ENODEV and the unreachable errors arise when a multicast option names an interface or group that
// the host cannot use, so they report an address problem rather than a bad option.
const ErrnoRow kSetOptRow = {{EINTR, SI_EINTR},
                             {EBADF, SI_EINVAL_SOCK},
                             {ENOTSOCK, SI_EINVAL_SOCK},
                             {ENOENT, SI_EINVAL},
                             {EINVAL, SI_EINVAL},
                             {ENOPROTOOPT, SI_EINVAL},
                             {ENODEV, SI_EADDR_NAVAIL},
                             {EADDRNOTAVAIL, SI_EADDR_NAVAIL},
                             {ENETDOWN, SI_EADDR_NAVAIL},
                             {ENETUNREACH, SI_EADDR_NAVAIL},
                             {EHOSTUNREACH, SI_EADDR_NAVAIL}};
// EBADF is left out because poll reports a bad descriptor in the result flags of its entry and
// does not fail for it.
const ErrnoRow kPollRow = {{EINTR, SI_EINTR}, {EFAULT, SI_EINVAL}, {EAGAIN, SI_ETIMEOUT}};

// A linear search is enough for these short rows and runs only after a failure. The fallback loses
// the cause, so callers have to look at the errno value kept next to the code.
int codeFor(const ErrnoRow& row, int err) {
    for (const auto& e : row)
        if (e.err == err) return e.code;
    return SI_ESYSCALL;
}

// Records errno in the socket and maps it by the call's row.
int fail(SI_SOCK* sock, const ErrnoRow& row) {
    // errno is read before anything else, since a later library call could change it.
    int err = errno;
    sock->lastError = err;
    return codeFor(row, err);
}

// For failures found without a system call. lastError then holds one of the SI_LASTERR_ values in
// place of an errno.
int failWith(SI_SOCK* sock, int32_t lastError, int code) {
    sock->lastError = lastError;
    return code;
}

// A system address large enough for every family.
struct SysAddr {
    // The zeroed storage matters: the builders set only family, port and address, so the IPv6 flow
    // label and scope id, like the padding of sockaddr_in, stay 0.
    sockaddr_storage storage{};
    socklen_t len = 0;
    sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage); }
};

// 0 stands for an unknown family. Callers test for it before the system call and answer
// SI_EINVAL_FAMI.
socklen_t familyAddrSize(int family) {
    switch (family) {
        case AF_UNIX:
            return sizeof(sockaddr_un);
        case AF_INET:
            return sizeof(sockaddr_in);
        case AF_INET6:
            return sizeof(sockaddr_in6);
        default:
            return 0;
    }
}

// The internet families differ only in their structure; `bindForm` allows a
// NULL address (wildcard) and a NULL port (0).
template <class SA, class Addr>
int buildInet(SI_SOCK* sock, const void* addr, int addrLen, const unsigned short* port, bool bindForm,
              SysAddr* out, sa_family_t SA::*family, in_port_t SA::*portField, Addr SA::*addrField) {
    // The length must match exactly, so an IPv4 address cannot slip into an IPv6 socket. Only a
    // NULL address in bind form skips the test, whatever addrLen says.
    if (!(addr == nullptr && bindForm) && addrLen != int(sizeof(Addr)))
        return failWith(sock, SI_LASTERR_LENGTH, SI_EINTERN);
    auto* sa = reinterpret_cast<SA*>(&out->storage);
    sa->*family = static_cast<sa_family_t>(sock->family);
    // The port is copied without conversion, so callers pass it in network byte order.
    sa->*portField = port ? *port : 0;
    // Without an address the field keeps its zero bytes, which is the wildcard address in both
    // families.
    if (addr) std::memcpy(&(sa->*addrField), addr, sizeof(Addr));
    out->len = sizeof(SA);
    return SI_OK;
}

// Builds the system address of a family address. `bindForm` allows a NULL
// address (wildcard) and a NULL port (0) for the internet families.
int buildAddr(SI_SOCK* sock, const void* addr, int addrLen, const unsigned short* port, bool bindForm,
              SysAddr* out) {
    switch (sock->family) {
        case AF_UNIX: {
            // A path comes in a buffer of one fixed size, and the length names that buffer, not
            // the text. bindForm has no effect here: a UNIX-domain address must always be given.
            if (addrLen != SI_UDS_PATH_LEN) return failWith(sock, SI_LASTERR_LENGTH, SI_EINTERN);
            auto* un = reinterpret_cast<sockaddr_un*>(&out->storage);
            un->sun_family = AF_UNIX;
            // A path longer than SI_UDS_PATH_KEPT is cut without an error. The text may fill the
            // kept part without a terminator, which strnlen allows for.
            size_t n = strnlen(static_cast<const char*>(addr), SI_UDS_PATH_KEPT);
            std::memcpy(un->sun_path, addr, n);
            // The length covers the family field and the characters but no terminator: a path of 6
            // characters gives 2 + 6 = 8. readAddr does the reverse calculation.
            out->len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
            return SI_OK;
        }
        case AF_INET:
            return buildInet(sock, addr, addrLen, port, bindForm, out, &sockaddr_in::sin_family,
                             &sockaddr_in::sin_port, &sockaddr_in::sin_addr);
        case AF_INET6:
            return buildInet(sock, addr, addrLen, port, bindForm, out, &sockaddr_in6::sin6_family,
                             &sockaddr_in6::sin6_port, &sockaddr_in6::sin6_addr);
        default:
            return failWith(sock, SI_LASTERR_FAMILY, SI_EINVAL_FAMI);
    }
}

// Reads a system address into a family address; checks the returned length.
int readAddr(SI_SOCK* sock, const sockaddr_storage& sys, socklen_t len, void* addrOut, int addrOutLen,
             unsigned short* portOut) {
    switch (sock->family) {
        case AF_UNIX: {
            if (!addrOut) return SI_OK;
            if (addrOutLen < SI_UDS_PATH_LEN) return failWith(sock, SI_LASTERR_LENGTH, SI_EINTERN);
            auto* out = static_cast<char*>(addrOut);
            // The 2 bytes are the family field in front of the path. An unnamed socket returns a
            // length of 2 or less and gives an empty string.
            size_t pathLen = len > 2 ? len - 2 : 0;
            size_t n = pathLen < size_t(addrOutLen - 1) ? pathLen : size_t(addrOutLen - 1);
            const auto& un = reinterpret_cast<const sockaddr_un&>(sys);
            // Three limits apply: the length the kernel returned, the caller's buffer less one
            // byte for the terminator, and the size of sun_path. The scan also stops at the first
            // zero byte, so a name in the abstract namespace, which begins with one, reads as
            // empty.
            n = strnlen(un.sun_path, n < sizeof un.sun_path ? n : sizeof un.sun_path);
            std::memcpy(out, un.sun_path, n);
            out[n] = 0;
            return SI_OK;
        }
        case AF_INET: {
            // A different length means that the kernel wrote an address of another kind or none at
            // all, so no field is read from it.
            if (len != sizeof(sockaddr_in)) return failWith(sock, SI_LASTERR_LENGTH, SI_EINTERN);
            const auto& in = reinterpret_cast<const sockaddr_in&>(sys);
            // Still in network byte order, and set before the address buffer is checked, so it may
            // be filled in even when the call then fails. Either output may be NULL.
            if (portOut) *portOut = in.sin_port;
            if (addrOut) {
                // A buffer larger than the address is accepted when reading; when building, the
                // length must be exact.
                if (addrOutLen < SI_INADDR_LEN) return failWith(sock, SI_LASTERR_LENGTH, SI_EINTERN);
                std::memcpy(addrOut, &in.sin_addr, SI_INADDR_LEN);
            }
            return SI_OK;
        }
        case AF_INET6: {
            if (len != sizeof(sockaddr_in6)) return failWith(sock, SI_LASTERR_LENGTH, SI_EINTERN);
            const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sys);
            if (portOut) *portOut = in6.sin6_port;
            if (addrOut) {
                if (addrOutLen < SI_IN6ADDR_LEN) return failWith(sock, SI_LASTERR_LENGTH, SI_EINTERN);
                std::memcpy(addrOut, &in6.sin6_addr, SI_IN6ADDR_LEN);
            }
            return SI_OK;
        }
        default:
            return failWith(sock, SI_LASTERR_FAMILY, SI_EINVAL_FAMI);
    }
}

// Any family other than UNIX and IPv4 is treated as IPv6, so the caller must have ruled out
// unknown families first.
int minAddrOut(int family) {
    return family == AF_UNIX ? SI_UDS_PATH_LEN : family == AF_INET ? SI_INADDR_LEN : SI_IN6ADDR_LEN;
}

constexpr int kSendFlags = MSG_NOSIGNAL;

}  // namespace

int SiInit(int*) {
    // SIGPIPE stays as the host process set it: sends use MSG_NOSIGNAL.
    return SI_OK;
}

int SiExit(const void*) { return SI_OK; }

int SiSocket(int family, int type, int protocol, SI_SOCK* sock) {
    // Setting the flag in the call itself leaves no gap in which another thread could fork and
    // exec with the descriptor still inheritable.
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    // A failure changes only lastError; number, family and type in the record keep their old
    // values.
    if (fd < 0) return fail(sock, kSocketRow);
    sock->socketNo = fd;
    sock->family = family;
    sock->type = type;
    sock->lastError = 0;
    return SI_OK;
}

int SiSocketIPv4(int type, SI_SOCK* sock) { return SiSocket(SI_AF_INET, type, 0, sock); }
int SiSocketIPv6(int type, SI_SOCK* sock) { return SiSocket(SI_AF_INET6, type, 0, sock); }
int SiSocketUDS(int type, SI_SOCK* sock) { return SiSocket(SI_AF_UNIX, type, 0, sock); }

// The record keeps the descriptor number, which the system may give to the next socket, so it must
// not be used again after this. On Linux the descriptor is released even when close reports EINTR,
// so that code is no reason to close again.
int SiClose(SI_SOCK* sock) { return ::close(sock->socketNo) == 0 ? SI_OK : fail(sock, kDescriptorRow); }

// For the internet families a NULL address binds to all interfaces and a NULL port lets the system
// choose one, which SiGetSockName then tells.
int SiBind(SI_SOCK* sock, const void* addr, int addrLen, const unsigned short* port) {
    SysAddr sys;
    if (int rc = buildAddr(sock, addr, addrLen, port, true, &sys)) return rc;
    return ::bind(sock->socketNo, sys.sa(), sys.len) == 0 ? SI_OK : fail(sock, kBindRow);
}

// Takes a finished system address and passes it on; neither its family nor its length is compared
// with the socket record.
int SiBind2(SI_SOCK* sock, const void* sysAddr, int sysAddrLen) {
    return ::bind(sock->socketNo, static_cast<const sockaddr*>(sysAddr),
                  static_cast<socklen_t>(sysAddrLen)) == 0
               ? SI_OK
               : fail(sock, kBindRow);
}

int SiListen(SI_SOCK* sock, int backlog) {
    return ::listen(sock->socketNo, backlog) == 0 ? SI_OK : fail(sock, kDescriptorRow);
}

// Family and buffer size are checked before the accept, because afterwards a failure costs the
// client its connection: it is already taken from the queue and can only be closed.
int SiAccept(SI_SOCK* listener, void* addrOut, int addrOutLen, unsigned short* portOut, SI_SOCK* newSock) {
    socklen_t expected = familyAddrSize(listener->family);
    if (!expected) return failWith(listener, SI_LASTERR_FAMILY, SI_EINVAL_FAMI);
    if (addrOut && addrOutLen < minAddrOut(listener->family))
        return failWith(listener, SI_LASTERR_LENGTH, SI_EINTERN);
    sockaddr_storage sys{};
    // Goes in as the size of the buffer and comes back as the size of the address, hence the
    // separate copy in expected.
    socklen_t len = expected;
    int fd = ::accept4(listener->socketNo, reinterpret_cast<sockaddr*>(&sys), &len, SOCK_CLOEXEC);
    if (fd < 0) return fail(listener, kAcceptRow);
    // A UNIX-domain address varies in length with its path, so only the internet families can be
    // tested for an exact size.
    if (listener->family != AF_UNIX && len != expected) {
        ::close(fd);  // no record gets it, so nobody else would close it
        return failWith(listener, SI_LASTERR_LENGTH, SI_EINTERN);
    }
    if (int rc = readAddr(listener, sys, len, addrOut, addrOutLen, portOut)) {
        ::close(fd);
        return rc;
    }
    // The record is filled only when nothing can fail any more, so after an error newSock is
    // unchanged and owns no descriptor. On Linux the new socket starts in blocking mode, even when
    // the listener is non-blocking.
    newSock->socketNo = fd;
    newSock->family = listener->family;
    newSock->type = listener->type;
    newSock->lastError = 0;
    return SI_OK;
}

int SiAccept2(SI_SOCK* listener, void* sysAddrOut, int* sysAddrLen, SI_SOCK* newSock) {
    // The length must hold the buffer size on entry. It may come back larger than that, which
    // means that the address was cut to fit.
    socklen_t len = static_cast<socklen_t>(*sysAddrLen);
    int fd = ::accept4(listener->socketNo, static_cast<sockaddr*>(sysAddrOut), &len, SOCK_CLOEXEC);
    if (fd < 0) return fail(listener, kAcceptRow);
    *sysAddrLen = static_cast<int>(len);
    newSock->socketNo = fd;
    newSock->family = listener->family;
    newSock->type = listener->type;
    newSock->lastError = 0;
    return SI_OK;
}

namespace {
int connectResult(SI_SOCK* sock) {
    int err = errno;
    // A full backlog answers a non-blocking UNIX-domain connect with EAGAIN.
    if (err == EAGAIN && sock->family == AF_UNIX) {
        sock->lastError = err;
        return SI_ECONN_REFUSE;
    }
    // EAGAIN on an internet socket is not in the row and ends as SI_ESYSCALL.
    return fail(sock, kConnectRow);
}
}  // namespace

// On a non-blocking socket SI_ECONN_INPROG is the expected answer: the caller waits until the
// socket is writable and then reads SO_ERROR with SiGetSockOpt to learn the outcome.
int SiConnect(SI_SOCK* sock, const void* addr, int addrLen, const unsigned short* port) {
    SysAddr sys;
    if (int rc = buildAddr(sock, addr, addrLen, port, false, &sys)) return rc;
    return ::connect(sock->socketNo, sys.sa(), sys.len) == 0 ? SI_OK : connectResult(sock);
}

int SiConnect2(SI_SOCK* sock, const void* sysAddr, int sysAddrLen) {
    return ::connect(sock->socketNo, static_cast<const sockaddr*>(sysAddr),
                     static_cast<socklen_t>(sysAddrLen)) == 0
               ? SI_OK
               : connectResult(sock);
}

// Ends the traffic in the given direction but keeps the descriptor open, so SiClose is still
// needed.
int SiShutdown(SI_SOCK* sock, int how) {
    return ::shutdown(sock->socketNo, how) == 0 ? SI_OK : fail(sock, kShutdownRow);
}

int SiSend(SI_SOCK* sock, const void* data, unsigned len, int flags, unsigned* sentOut) {
    // The kernel may take fewer bytes than offered, above all on a non-blocking socket. That is
    // still SI_OK, so the caller has to compare *sentOut with len and send the rest.
    ssize_t n = ::send(sock->socketNo, data, len, flags | kSendFlags);
    if (n < 0) return fail(sock, kSendRow);
    if (sentOut) *sentOut = static_cast<unsigned>(n);
    return SI_OK;
}

int SiSendV(SI_SOCK* sock, const struct iovec* vec, int count, int* sentOut) {
    msghdr msg{};
    // The cast is only for the type of msghdr; sendmsg does not change the vector. As with SiSend,
    // the count sent may end in the middle of an element.
    msg.msg_iov = const_cast<iovec*>(vec);
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(sock->socketNo, &msg, kSendFlags);
    if (n < 0) return fail(sock, kSendRow);
    if (sentOut) *sentOut = static_cast<int>(n);
    return SI_OK;
}

// Builds the system address on the stack and leaves the sending to SiSendTo2, so both forms share
// one error row.
int SiSendTo(SI_SOCK* sock, const void* data, unsigned len, int flags, const void* addr, int addrLen,
             const unsigned short* port, int* sentOut) {
    SysAddr sys;
    if (int rc = buildAddr(sock, addr, addrLen, port, false, &sys)) return rc;
    return SiSendTo2(sock, data, len, flags, sys.sa(), static_cast<int>(sys.len), sentOut);
}

int SiSendTo2(SI_SOCK* sock, const void* data, unsigned len, int flags, const void* sysAddr, int sysAddrLen,
              int* sentOut) {
    ssize_t n = ::sendto(sock->socketNo, data, len, flags | kSendFlags, static_cast<const sockaddr*>(sysAddr),
                         static_cast<socklen_t>(sysAddrLen));
    if (n < 0) return fail(sock, kSendToRow);
    if (sentOut) *sentOut = static_cast<int>(n);
    return SI_OK;
}

int SiSendMsg(SI_SOCK* sock, const SI_MSG_DESC* desc, int flags, int* sentOut) {
    // Declared outside the branch because msg points to it until the send is done.
    SysAddr sys;
    msghdr msg{};
    // Without an address the message goes to the partner the socket is connected to.
    if (desc->addr) {
        if (int rc = buildAddr(sock, desc->addr, desc->addrLen, desc->port, false, &sys)) return rc;
        msg.msg_name = sys.sa();
        msg.msg_namelen = sys.len;
    }
    msg.msg_iov = desc->iov;
    msg.msg_iovlen = static_cast<size_t>(desc->iovCount);
    msg.msg_control = desc->control;
    msg.msg_controllen = desc->controlLen;
    return SiSendMsg2(sock, &msg, flags, sentOut);
}

// Flags are given in the call; those inside msg are ignored when sending.
int SiSendMsg2(SI_SOCK* sock, const struct msghdr* msg, int flags, int* sentOut) {
    ssize_t n = ::sendmsg(sock->socketNo, msg, flags | kSendFlags);
    if (n < 0) return fail(sock, kSendToRow);
    if (sentOut) *sentOut = static_cast<int>(n);
    return SI_OK;
}

// A result of SI_OK with 0 bytes on a stream socket means that the partner has closed its side, so
// callers must test *recvOut as well as the code.
int SiRecv(SI_SOCK* sock, void* buf, unsigned size, int flags, unsigned* recvOut) {
    ssize_t n = ::recv(sock->socketNo, buf, size, flags);
    if (n < 0) return fail(sock, kRecvRow);
    *recvOut = static_cast<unsigned>(n);
    return SI_OK;
}

int SiRecvV(SI_SOCK* sock, const struct iovec* vec, int count, int* recvOut) {
    // readv takes no flags; a caller that needs some, such as peeking, has to use SiRecvMsg.
    ssize_t n = ::readv(sock->socketNo, vec, count);
    if (n < 0) return fail(sock, kRecvRow);
    *recvOut = static_cast<int>(n);
    return SI_OK;
}

int SiRecvFrom(SI_SOCK* sock, void* buf, int size, int flags, void* addrOut, int addrOutLen,
               unsigned short* portOut, int* recvOut) {
    // Checked before the receive, since a datagram would be lost if the family turned out to be
    // unknown afterwards.
    socklen_t expected = familyAddrSize(sock->family);
    if (!expected) return failWith(sock, SI_LASTERR_FAMILY, SI_EINVAL_FAMI);
    sockaddr_storage sys{};
    socklen_t len = expected;
    ssize_t n = ::recvfrom(sock->socketNo, buf, static_cast<size_t>(size), flags,
                           reinterpret_cast<sockaddr*>(&sys), &len);
    if (n < 0) return fail(sock, kRecvRow);
    *recvOut = static_cast<int>(n);
    // The data is already in buf and *recvOut is set, so an error from here on concerns only the
    // sender's address.
    if (sock->family != AF_UNIX && len != expected) return failWith(sock, SI_LASTERR_LENGTH, SI_EINTERN);
    return readAddr(sock, sys, len, addrOut, addrOutLen, portOut);
}

int SiRecvFrom2(SI_SOCK* sock, void* buf, int size, int flags, void* sysAddrOut, int* sysAddrLen,
                int* recvOut) {
    // Without a length pointer no address is asked for, and the system call gets NULL in its
    // place.
    socklen_t len = sysAddrLen ? static_cast<socklen_t>(*sysAddrLen) : 0;
    ssize_t n = ::recvfrom(sock->socketNo, buf, static_cast<size_t>(size), flags,
                           static_cast<sockaddr*>(sysAddrOut), sysAddrLen ? &len : nullptr);
    if (n < 0) return fail(sock, kRecvRow);
    if (sysAddrLen) *sysAddrLen = static_cast<int>(len);
    *recvOut = static_cast<int>(n);
    return SI_OK;
}

int SiRecvMsg(SI_SOCK* sock, SI_MSG_DESC* desc, int flags, int* recvOut) {
    // The sender is read only when there is a place for all of it: the internet families need the
    // port pointer too. With an address buffer but no port pointer, an IPv4 message is received
    // without its sender and without an error.
    bool wantAddr = desc->addr && desc->addrLen != 0 && (sock->family == AF_UNIX || desc->port);
    socklen_t expected = familyAddrSize(sock->family);
    if (wantAddr && !expected) return failWith(sock, SI_LASTERR_FAMILY, SI_EINVAL_FAMI);
    sockaddr_storage sys{};
    msghdr msg{};
    if (wantAddr) {
        msg.msg_name = &sys;
        msg.msg_namelen = expected;
    }
    msg.msg_iov = desc->iov;
    msg.msg_iovlen = static_cast<size_t>(desc->iovCount);
    msg.msg_control = desc->control;
    msg.msg_controllen = desc->controlLen;
    // Descriptors passed along in the control data become close-on-exec on arrival, in line with
    // the sockets created here.
    ssize_t n = ::recvmsg(sock->socketNo, &msg, flags | MSG_CMSG_CLOEXEC);
    if (n < 0) return fail(sock, kRecvRow);
    *recvOut = static_cast<int>(n);
    // Carries the marks for cut data or cut control data, which are not reported as an error.
    desc->flags = msg.msg_flags;
    if (!wantAddr) return SI_OK;
    if (sock->family != AF_UNIX && msg.msg_namelen != expected)
        return failWith(sock, SI_LASTERR_LENGTH, SI_EINTERN);
    return readAddr(sock, sys, msg.msg_namelen, desc->addr, desc->addrLen, desc->port);
}

// The kernel updates msg itself, so name length, control length and flags have to be set up again
// before the structure is used for another receive.
int SiRecvMsg2(SI_SOCK* sock, struct msghdr* msg, int flags, int* recvOut) {
    ssize_t n = ::recvmsg(sock->socketNo, msg, flags | MSG_CMSG_CLOEXEC);
    if (n < 0) return fail(sock, kRecvRow);
    *recvOut = static_cast<int>(n);
    return SI_OK;
}

// On a datagram socket the number is the size of the next datagram and not the sum of those
// waiting.
int SiGetPendDataLen(SI_SOCK* sock, int* pending) {
    return ::ioctl(sock->socketNo, FIONREAD, pending) == 0 ? SI_OK : fail(sock, kDescriptorRow);
}

namespace {
// Serves both name calls, which differ only in the system function and its errno row. The address
// is read into local storage first, so the caller's buffers are touched only by readAddr.
int nameOf(SI_SOCK* sock, bool peer, void* addrOut, int addrOutLen, unsigned short* portOut) {
    socklen_t expected = familyAddrSize(sock->family);
    if (!expected) return failWith(sock, SI_LASTERR_FAMILY, SI_EINVAL_FAMI);
    sockaddr_storage sys{};
    socklen_t len = expected;
    auto* sa = reinterpret_cast<sockaddr*>(&sys);
    if ((peer ? ::getpeername(sock->socketNo, sa, &len) : ::getsockname(sock->socketNo, sa, &len)) != 0)
        return fail(sock, peer ? kPeerNameRow : kSockNameRow);
    if (sock->family != AF_UNIX && len != expected) return failWith(sock, SI_LASTERR_LENGTH, SI_EINTERN);
    return readAddr(sock, sys, len, addrOut, addrOutLen, portOut);
}
}  // namespace

int SiGetSockName(SI_SOCK* sock, void* addrOut, int addrOutLen, unsigned short* portOut) {
    return nameOf(sock, false, addrOut, addrOutLen, portOut);
}

int SiGetPeerName(SI_SOCK* sock, void* addrOut, int addrOutLen, unsigned short* portOut) {
    return nameOf(sock, true, addrOut, addrOutLen, portOut);
}

// Hands out the raw system address. As in SiAccept2, a length that comes back larger than it went
// in means that the address was cut.
int SiGetSockName2(SI_SOCK* sock, void* sysAddrOut, int* sysAddrLen) {
    socklen_t len = static_cast<socklen_t>(*sysAddrLen);
    if (::getsockname(sock->socketNo, static_cast<sockaddr*>(sysAddrOut), &len) != 0)
        return fail(sock, kSockNameRow);
    *sysAddrLen = static_cast<int>(len);
    return SI_OK;
}

int SiGetPeerName2(SI_SOCK* sock, void* sysAddrOut, int* sysAddrLen) {
    socklen_t len = static_cast<socklen_t>(*sysAddrLen);
    if (::getpeername(sock->socketNo, static_cast<sockaddr*>(sysAddrOut), &len) != 0)
        return fail(sock, kPeerNameRow);
    *sysAddrLen = static_cast<int>(len);
    return SI_OK;
}

// Makes no system call; the record supplies only the family and receives lastError.
int SiConvSockAddr(SI_SOCK* sock, const void* sysAddr, int sysAddrLen, void* addrOut, int addrOutLen,
                   unsigned short* portOut) {
    socklen_t expected = familyAddrSize(sock->family);
    if (!expected) return failWith(sock, SI_LASTERR_FAMILY, SI_EINVAL_FAMI);
    sockaddr_storage sys{};
    size_t n = sysAddrLen < 0 ? 0 : static_cast<size_t>(sysAddrLen);
    // The copy is limited to the family's size, but readAddr gets the length as given. An IPv4
    // address takes 16 bytes: with 28 passed in, 16 are copied, and readAddr then refuses the
    // length 28. A negative length counts as 0.
    std::memcpy(&sys, sysAddr, n < expected ? n : expected);
    return readAddr(sock, sys, static_cast<socklen_t>(n), addrOut, addrOutLen, portOut);
}

namespace {

// Describes how an option's value looks to the caller and to the kernel. SiGetSockOpt and
// SiSetSockOpt switch on it, and systemSize gives the kernel's size, so a new shape needs an entry
// in all three places.
enum class Shape { None, Flag, Int, Linger, Addr4, Membership4, Byte, ByteFlag, Membership6, NotSettable };

Shape shapeOf(int level, int option) {
    if (option == 0) return Shape::None;  // an option this system does not offer
    // The level has to be tested first because option numbers are unique only within a level.
    if (level == SOL_SOCKET) {
        switch (option) {
            case SO_REUSEADDR:
            case SO_KEEPALIVE:
            case SO_REUSEPORT:
                return Shape::Flag;
            case SO_LINGER:
                return Shape::Linger;
            case SO_SNDBUF:
            case SO_RCVBUF:
            case SO_SNDLOWAT:
            case SO_RCVLOWAT:
                return Shape::Int;
            case SO_ERROR:
                // SO_ERROR can only be read, and reading it also clears the pending error in the
                // kernel, so the first reader is the only one to see it.
                return Shape::NotSettable;
        }
    } else if (level == IPPROTO_TCP) {
        if (option == TCP_NODELAY) return Shape::Flag;
    } else if (level == IPPROTO_IP) {
        switch (option) {
            case IP_MULTICAST_IF:
                return Shape::Addr4;
            case IP_MULTICAST_TTL:
                return Shape::Byte;
            case IP_MULTICAST_LOOP:
                // The IPv4 loop option is a single byte for the kernel, while its IPv6 counterpart
                // below is a full int; hence two shapes for the same kind of switch.
                return Shape::ByteFlag;
            case IP_ADD_MEMBERSHIP:
            case IP_DROP_MEMBERSHIP:
                return Shape::Membership4;
            case IP_BIND_ADDRESS_NO_PORT:
                return Shape::Flag;
        }
    } else if (level == IPPROTO_IPV6) {
        switch (option) {
            case IPV6_MULTICAST_IF:
            case IPV6_MULTICAST_HOPS:
                return Shape::Int;
            case IPV6_MULTICAST_LOOP:
            case IPV6_V6ONLY:
                return Shape::Flag;
            case IPV6_ADD_MEMBERSHIP:
            case IPV6_DROP_MEMBERSHIP:
                return Shape::Membership6;
        }
    }
    // An option not listed is refused by both calls with SI_EINVAL_OPT before the kernel is asked.
    // SiGetSockOpt2 and SiSetSockOpt2 take such options.
    return Shape::None;
}

// Linger is two ints and an IPv4 membership two addresses, 4 + 4 bytes each; an IPv6 membership is
// 16 bytes of address and 4 of interface index. The largest, 20, is the size of the raw buffers in
// the two option calls, which must grow with any larger shape.
socklen_t systemSize(Shape s) {
    switch (s) {
        case Shape::Linger:
        case Shape::Membership4:
            return 8;
        case Shape::Byte:
        case Shape::ByteFlag:
            return 1;
        case Shape::Membership6:
            return 20;
        default:
            return 4;
    }
}

}  // namespace

int SiGetSockOpt(SI_SOCK* sock, int level, int option, SI_OPT_VAL* val) {
    Shape shape = shapeOf(level, option);
    if (shape == Shape::None) return failWith(sock, SI_LASTERR_OPTION, SI_EINVAL_OPT);
    // Buffers are checked before the system call. When reading, a larger one is accepted; when
    // setting, the length has to match exactly.
    if (shape == Shape::Addr4 && val->addr.addrLen < 4) return failWith(sock, SI_LASTERR_LENGTH, SI_EINTERN);
    if (shape == Shape::Membership4 && (val->addr.addrLen < 4 || val->addr.ifAddrLen < 4))
        return failWith(sock, SI_LASTERR_LENGTH, SI_EINTERN);
    if (shape == Shape::Membership6 && val->addr.addrLen < 16)
        return failWith(sock, SI_LASTERR_LENGTH, SI_EINTERN);
    unsigned char raw[20] = {};
    socklen_t len = systemSize(shape);
    const socklen_t want = len;
    if (::getsockopt(sock->socketNo, level, option, raw, &len) != 0) return fail(sock, kGetOptRow);
    // A value of another size would be split at the wrong offsets below, so it is refused whole.
    if (len != want) return failWith(sock, SI_LASTERR_LENGTH, SI_EINTERN);
    int32_t word;
    // Copied because raw has no guaranteed alignment for an int. The byte shapes fill only raw[0]
    // and do not use word.
    std::memcpy(&word, raw, 4);
    switch (shape) {
        // Some systems report a set flag as a value other than 1; the caller gets exactly 0 or 1,
        // in a single byte.
        case Shape::Flag:
            *static_cast<unsigned char*>(val->pValue) = word != 0;
            break;
        case Shape::Int:
        case Shape::NotSettable:
            *static_cast<int32_t*>(val->pValue) = word;
            break;
        // The kernel's single byte is widened, so the caller deals with a full int here as for
        // Shape::Int.
        case Shape::Byte:
            *static_cast<int32_t*>(val->pValue) = raw[0];
            break;
        case Shape::ByteFlag:
            *static_cast<unsigned char*>(val->pValue) = raw[0] != 0;
            break;
        // The first int says whether lingering is on, the second gives the time, which is handed
        // over even when lingering is off.
        case Shape::Linger:
            *val->linger.pOnOff = word != 0;
            std::memcpy(val->linger.pTimeout, raw + 4, 4);
            break;
        case Shape::Addr4:
            std::memcpy(val->addr.pAddr, raw, 4);
            break;
        case Shape::Membership4:
            std::memcpy(val->addr.pAddr, raw, 4);
            std::memcpy(val->addr.pIfAddr, raw + 4, 4);
            break;
        case Shape::Membership6:
            std::memcpy(val->addr.pAddr, raw, 16);
            std::memcpy(val->addr.pIfAddr, raw + 16, 4);
            break;
        case Shape::None:
            break;
    }
    return SI_OK;
}

int SiSetSockOpt(SI_SOCK* sock, int level, int option, const SI_OPT_VAL* val) {
    Shape shape = shapeOf(level, option);
    if (shape == Shape::None || shape == Shape::NotSettable)
        return failWith(sock, SI_LASTERR_OPTION, SI_EINVAL_OPT);
    unsigned char raw[20] = {};
    int32_t word = 0;
    switch (shape) {
        case Shape::Flag:
            // The caller's flag is one byte, but the kernel expects an int. Copying 4 bytes from
            // pValue would read beyond the flag.
            word = *static_cast<const unsigned char*>(val->pValue);
            std::memcpy(raw, &word, 4);
            break;
        case Shape::Int:
            std::memcpy(raw, val->pValue, 4);
            break;
        case Shape::Byte:
            // Only the low byte reaches the kernel, so the value has to lie between 0 and 255; 256
            // would go out as 0.
            raw[0] = static_cast<unsigned char>(*static_cast<const int32_t*>(val->pValue));
            break;
        case Shape::ByteFlag:
            raw[0] = *static_cast<const unsigned char*>(val->pValue);
            break;
        case Shape::Linger:
            word = *val->linger.pOnOff;
            std::memcpy(raw, &word, 4);
            std::memcpy(raw + 4, val->linger.pTimeout, 4);
            break;
        case Shape::Addr4:
            if (val->addr.addrLen != 4) return failWith(sock, SI_LASTERR_LENGTH, SI_EINTERN);
            std::memcpy(raw, val->addr.pAddr, 4);
            break;
        case Shape::Membership4:
            if (val->addr.addrLen != 4 || val->addr.ifAddrLen != 4)
                return failWith(sock, SI_LASTERR_LENGTH, SI_EINTERN);
            std::memcpy(raw, val->addr.pAddr, 4);
            std::memcpy(raw + 4, val->addr.pIfAddr, 4);
            break;
        case Shape::Membership6:
            if (val->addr.addrLen != 16) return failWith(sock, SI_LASTERR_LENGTH, SI_EINTERN);
            std::memcpy(raw, val->addr.pAddr, 16);
            // The IPv6 interface is a 4-byte index, not an address, and its length is not checked,
            // unlike that of the IPv4 interface address.
            std::memcpy(raw + 16, val->addr.pIfAddr, 4);
            break;
        case Shape::None:
        case Shape::NotSettable:
            break;
    }
    if (::setsockopt(sock->socketNo, level, option, raw, systemSize(shape)) != 0)
        return fail(sock, kSetOptRow);
    return SI_OK;
}

int SiGetSockOpt2(SI_SOCK* sock, int level, int option, void* value, int* len) {
    // On entry the size of the caller's buffer, afterwards the number of bytes the kernel wrote.
    // No shape is looked up, so the value stays in the system's own form.
    socklen_t l = static_cast<socklen_t>(*len);
    if (::getsockopt(sock->socketNo, level, option, value, &l) != 0) return fail(sock, kGetOptRow);
    *len = static_cast<int>(l);
    return SI_OK;
}

int SiSetSockOpt2(SI_SOCK* sock, int level, int option, const void* value, int len) {
    return ::setsockopt(sock->socketNo, level, option, value, static_cast<socklen_t>(len)) == 0
               ? SI_OK
               : fail(sock, kSetOptRow);
}

int SiGetBlockMode(SI_SOCK* sock, unsigned char* blocking) {
    int fl = ::fcntl(sock->socketNo, F_GETFL);
    if (fl < 0) return fail(sock, kDescriptorRow);
    *blocking = (fl & O_NONBLOCK) ? 0 : 1;
    return SI_OK;
}

int SiSetBlockMode(SI_SOCK* sock, unsigned char blocking) {
    int fl = ::fcntl(sock->socketNo, F_GETFL);
    if (fl < 0) return fail(sock, kDescriptorRow);
    // Only the value 1 means blocking; 0 and anything else switch to non-blocking. The other
    // status flags are read first and written back unchanged.
    fl = blocking == 1 ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    return ::fcntl(sock->socketNo, F_SETFL, fl) == 0 ? SI_OK : fail(sock, kDescriptorRow);
}

int SiGetCloseExec(SI_SOCK* sock, unsigned char* on) {
    int fl = ::fcntl(sock->socketNo, F_GETFD);
    if (fl < 0) return fail(sock, kDescriptorRow);
    *on = (fl & FD_CLOEXEC) ? 1 : 0;
    return SI_OK;
}

int SiSetCloseExec(SI_SOCK* sock, unsigned char on) {
    // Written without reading first, because close-on-exec is the only descriptor flag on Linux.
    // As with the blocking mode, only 1 turns it on.
    return ::fcntl(sock->socketNo, F_SETFD, on == 1 ? FD_CLOEXEC : 0) == 0 ? SI_OK
                                                                           : fail(sock, kDescriptorRow);
}

void SI_FD_ZERO(SI_FD_MASK* mask) { std::memset(mask, 0, sizeof *mask); }

// Descriptor 70 is bit 6 of word 2, since 70 = 2 * 32 + 6. On a little-endian machine this layout
// matches the kernel's, which counts in longs. The descriptor must lie between 0 and 32767:
// neither this call nor the other two check it.
void SI_FD_SET(const SI_SOCK* sock, SI_FD_MASK* mask) {
    unsigned n = static_cast<unsigned>(sock->socketNo);
    mask->bits[n / 32] |= uint32_t{1} << (n % 32);
}

void SI_FD_CLR(const SI_SOCK* sock, SI_FD_MASK* mask) {
    unsigned n = static_cast<unsigned>(sock->socketNo);
    mask->bits[n / 32] &= ~(uint32_t{1} << (n % 32));
}

int SI_FD_ISSET(const SI_SOCK* sock, const SI_FD_MASK* mask) {
    unsigned n = static_cast<unsigned>(sock->socketNo);
    return (mask->bits[n / 32] >> (n % 32)) & 1;
}

// nfds is the highest descriptor plus one. The kernel overwrites the masks with the descriptors
// that are ready, so they have to be filled again before each call.
int SiSelect(int nfds, SI_FD_MASK* readMask, SI_FD_MASK* writeMask, SI_FD_MASK* exceptMask, int timeoutMs,
             unsigned* readyOut, int* errOut) {
    // The kernel takes sets of any size up to nfds; glibc's fd_set macros are
    // never used on these 32768-bit masks.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // A negative timeout waits without limit, and 0 only looks and returns. For 2500 ms the time
    // is 2 seconds and 500000 microseconds.
    int n = ::select(nfds, reinterpret_cast<fd_set*>(readMask), reinterpret_cast<fd_set*>(writeMask),
                     reinterpret_cast<fd_set*>(exceptMask), timeoutMs >= 0 ? &tv : nullptr);
    if (n < 0) {
        // No single socket is concerned, so errno goes to errOut, if given, and not into a record.
        int err = errno;
        if (errOut) *errOut = err;
        return codeFor(kDescriptorRow, err);
    }
    *readyOut = static_cast<unsigned>(n);
    // A timeout is not an error here: the call returns SI_OK with *readyOut at 0.
    return SI_OK;
}

int SiPoll(SI_POLL_FD* fds, unsigned count, int timeoutMs, unsigned* readyOut, int* errOut) {
    // Every negative timeout becomes -1, the value poll documents for waiting without limit. As
    // with SiSelect, a timeout gives SI_OK and 0 ready entries.
    int n = ::poll(fds, count, timeoutMs < 0 ? -1 : timeoutMs);
    if (n < 0) {
        int err = errno;
        if (errOut) *errOut = err;
        return codeFor(kPollRow, err);
    }
    *readyOut = static_cast<unsigned>(n);
    return SI_OK;
}

uint32_t SiHtoNl(uint32_t v) { return htonl(v); }
uint32_t SiNtoHl(uint32_t v) { return ntohl(v); }
// Only the low 16 bits of the argument count, and the result is in the low 16 bits as well. On a
// little-endian machine 80, which is 0x0050, becomes 0x5000.
uint32_t SiHtoNs(uint32_t v) { return htons(static_cast<uint16_t>(v)); }
uint32_t SiNtoHs(uint32_t v) { return ntohs(static_cast<uint16_t>(v)); }

namespace {
struct CodeText {
    const VUN_UTF16* name;
    const VUN_UTF16* text;
};
// The position in the table is the error code, so rows must not be moved or removed. The empty row
// keeps place 9, a code without a name, so that the following codes still find their texts.
const CodeText kCodeTexts[] = {
    {u"SI_OK", u"success"},
    {u"SI_EINVAL", u"invalid parameter passed"},
    {u"SI_EINVAL_SOCK", u"invalid socket descriptor, socket probably already closed"},
    {u"SI_EINVAL_FAMI", u"protocol family not supported"},
    {u"SI_EINVAL_OPT", u"protocol level or option not supported"},
    {u"SI_EINTR", u"call was interrupted by a signal"},
    {u"SI_ESYSCALL", u"socket function call failed, lastError value is set in SI_SOCK structure"},
    {u"SI_EADDR_NAVAIL", u"address not available"},
    {u"SI_EPORT_INUSE", u"servive in use"},
    {nullptr, nullptr},
    {u"SI_ECONN_REFUSE", u"no one listening on the remote address"},
    {u"SI_ECONN_INPROG", u"connection is in progress"},
    {u"SI_ECONN_BROKEN", u"connection to partner broken"},
    {u"SI_ETIMEOUT", u"server may be too busy"},
    {u"SI_EINTERN", u"unexpected (invalid) status"},
    {u"SI_ENOTIMPL", u"platform does not support a implementation"},
    {u"SI_EMEMORY", u"unable to allocate sufficient memory"},
    {u"SI_EMFILE", u"maximum for file descriptors reached"},
};
}  // namespace

// NULL comes back for a code outside 0 to 17 and also for the empty row, so callers must be ready
// for it even with a code in range.
const VUN_UTF16* SiGetSiErrorName(int code) {
    return code >= 0 && code < int(std::size(kCodeTexts)) ? kCodeTexts[code].name : nullptr;
}

// Follows the same rules as the name lookup, so name and text of a code are either both there or
// both NULL.
const VUN_UTF16* SiGetSiErrorText(int code) {
    return code >= 0 && code < int(std::size(kCodeTexts)) ? kCodeTexts[code].text : nullptr;
}
