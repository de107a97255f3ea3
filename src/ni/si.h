// Socket interface: one BSD socket in a small record, system failures turned
// into SI_E* codes with errno kept in the record, and addresses given as plain
// bytes, ports and UNIX-domain paths. No state, no lock, no trace.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <cstdio>

#include "runtime/u16types.h"

struct SI_SOCK {
    int32_t socketNo;
    int32_t family;
    int32_t type;
    int32_t lastError;  // errno of the last failed call, or one of the SI_LASTERR_* values
};

enum {
    SI_OK = 0,
    SI_EINVAL = 1,
    SI_EINVAL_SOCK = 2,
    SI_EINVAL_FAMI = 3,
    SI_EINVAL_OPT = 4,
    SI_EINTR = 5,
    SI_ESYSCALL = 6,
    SI_EADDR_NAVAIL = 7,
    SI_EPORT_INUSE = 8,
    SI_ECONN_REFUSE = 10,
    SI_ECONN_INPROG = 11,
    SI_ECONN_BROKEN = 12,
    SI_ETIMEOUT = 13,
    SI_EINTERN = 14,
    SI_ENOTIMPL = 15,
    SI_EMEMORY = 16,
    SI_EMFILE = 17,
};

// The socket layer's own lastError values.
constexpr int32_t SI_LASTERR_FAMILY = 2048;  // family is none of the three
constexpr int32_t SI_LASTERR_OPTION = 2049;  // level or option not supported
constexpr int32_t SI_LASTERR_LENGTH = 2050;  // a length does not fit

// Constants carry the system's values.
constexpr int SI_AF_UNSPEC = AF_UNSPEC, SI_AF_UNIX = AF_UNIX, SI_AF_INET = AF_INET, SI_AF_INET6 = AF_INET6;
constexpr int SI_SOCK_STREAM = SOCK_STREAM, SI_SOCK_DGRAM = SOCK_DGRAM, SI_SOCK_RAW = SOCK_RAW;
constexpr int SI_MSG_OOB = MSG_OOB, SI_MSG_PEEK = MSG_PEEK;
constexpr int SI_SHUT_RD = SHUT_RD, SI_SHUT_WR = SHUT_WR, SI_SHUT_RDWR = SHUT_RDWR;
constexpr int SI_SOL_SOCKET = SOL_SOCKET, SI_IPPROTO_IP = IPPROTO_IP, SI_IPPROTO_IPV6 = IPPROTO_IPV6,
              SI_IPPROTO_TCP = IPPROTO_TCP;
constexpr int SI_SO_SNDBUF = SO_SNDBUF, SI_SO_RCVBUF = SO_RCVBUF, SI_SO_SNDLOWAT = SO_SNDLOWAT,
              SI_SO_RCVLOWAT = SO_RCVLOWAT, SI_SO_ERROR = SO_ERROR, SI_SO_REUSEADDR = SO_REUSEADDR,
              SI_SO_REUSEPORT = SO_REUSEPORT, SI_SO_KEEPALIVE = SO_KEEPALIVE, SI_SO_LINGER = SO_LINGER,
              SI_SO_EXCLUSIVEADDRUSE = 0;  // absent on this system
constexpr int SI_IP_MULTICAST_IF = IP_MULTICAST_IF, SI_IP_MULTICAST_TTL = IP_MULTICAST_TTL,
              SI_IP_MULTICAST_LOOP = IP_MULTICAST_LOOP, SI_IP_ADD_MEMBERSHIP = IP_ADD_MEMBERSHIP,
              SI_IP_DROP_MEMBERSHIP = IP_DROP_MEMBERSHIP,
              SI_IP_BIND_ADDRESS_NO_PORT = IP_BIND_ADDRESS_NO_PORT;
constexpr int SI_IPV6_V6ONLY = IPV6_V6ONLY, SI_IPV6_MULTICAST_IF = IPV6_MULTICAST_IF,
              SI_IPV6_MULTICAST_HOPS = IPV6_MULTICAST_HOPS, SI_IPV6_MULTICAST_LOOP = IPV6_MULTICAST_LOOP,
              SI_IPV6_ADD_MEMBERSHIP = IPV6_ADD_MEMBERSHIP, SI_IPV6_DROP_MEMBERSHIP = IPV6_DROP_MEMBERSHIP;
constexpr int SI_TCP_NODELAY = TCP_NODELAY;

constexpr uint16_t SI_POLLIN = POLLIN, SI_POLLPRI = POLLPRI, SI_POLLOUT = POLLOUT, SI_POLLERR = POLLERR,
                   SI_POLLHUP = POLLHUP, SI_POLLNVAL = POLLNVAL;

constexpr int SI_INADDR_LEN = 4, SI_IN6ADDR_LEN = 16, SI_UDS_PATH_LEN = 108;
constexpr unsigned char SI_INADDR_ANY[4] = {0, 0, 0, 0};
constexpr unsigned char SI_INADDR_LOOPBACK[4] = {0x7F, 0, 0, 1};
constexpr unsigned char SI_INADDR_BROADCAST[4] = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr unsigned char SI_IN6ADDR_ANY[16] = {};
constexpr unsigned char SI_IN6ADDR_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// UNIX-domain paths keep at most this many bytes, so they always end with a NUL.
constexpr int SI_UDS_PATH_KEPT = 103;

constexpr int SI_FD_SETSIZE = 32768;
constexpr unsigned char SI_PEEK_RD = 1, SI_PEEK_WR = 2;
constexpr unsigned char SI_IPv6_SUPPORTED = 1, SI_UDS_SUPPORTED = 1, SI_POLL_SUPPORTED = 1,
                        SI_PEND_CONN_SUPPORTED = 1, SI_SOCKET_NUMBER_LIMIT = 1;

// A descriptor mask of 32768 bits, handed to select(2) as its descriptor set.
struct SI_FD_MASK {
    uint32_t bits[SI_FD_SETSIZE / 32];
};

// One poll entry, laid out as the system's.
using SI_POLL_FD = struct pollfd;

// The value of one socket option: pointers to the caller's variables.
union SI_OPT_VAL {
    void* pValue;  // flag: unsigned char*, integer: int32_t*
    struct {
        unsigned char* pOnOff;
        int32_t* pTimeout;  // seconds
    } linger;
    struct {
        void* pAddr;
        int32_t addrLen;
        void* pIfAddr;  // IPv4: 4 address bytes; IPv6: 32-bit interface index
        int32_t ifAddrLen;
    } addr;
};

// Message descriptor of SiSendMsg and SiRecvMsg.
struct SI_MSG_DESC {
    void* addr;
    int32_t addrLen;
    unsigned short* port;
    struct iovec* iov;
    int32_t iovCount;
    void* control;
    uint32_t controlLen;
    int32_t flags;
};

int SiInit(int* errOut);
int SiExit(const void*);
int SiSocket(int family, int type, int protocol, SI_SOCK* sock);
int SiSocketIPv4(int type, SI_SOCK* sock);
int SiSocketIPv6(int type, SI_SOCK* sock);
int SiSocketUDS(int type, SI_SOCK* sock);
int SiClose(SI_SOCK* sock);
int SiBind(SI_SOCK* sock, const void* addr, int addrLen, const unsigned short* port);
int SiBind2(SI_SOCK* sock, const void* sysAddr, int sysAddrLen);
int SiListen(SI_SOCK* sock, int backlog);
int SiAccept(SI_SOCK* listener, void* addrOut, int addrOutLen, unsigned short* portOut, SI_SOCK* newSock);
int SiAccept2(SI_SOCK* listener, void* sysAddrOut, int* sysAddrLen, SI_SOCK* newSock);
int SiConnect(SI_SOCK* sock, const void* addr, int addrLen, const unsigned short* port);
int SiConnect2(SI_SOCK* sock, const void* sysAddr, int sysAddrLen);
int SiShutdown(SI_SOCK* sock, int how);

int SiSend(SI_SOCK* sock, const void* data, unsigned len, int flags, unsigned* sentOut);
int SiSendV(SI_SOCK* sock, const struct iovec* vec, int count, int* sentOut);
int SiSendTo(SI_SOCK* sock, const void* data, unsigned len, int flags, const void* addr, int addrLen,
             const unsigned short* port, int* sentOut);
int SiSendTo2(SI_SOCK* sock, const void* data, unsigned len, int flags, const void* sysAddr, int sysAddrLen,
              int* sentOut);
int SiSendMsg(SI_SOCK* sock, const SI_MSG_DESC* msg, int flags, int* sentOut);
int SiSendMsg2(SI_SOCK* sock, const struct msghdr* msg, int flags, int* sentOut);
int SiRecv(SI_SOCK* sock, void* buf, unsigned size, int flags, unsigned* recvOut);
int SiRecvV(SI_SOCK* sock, const struct iovec* vec, int count, int* recvOut);
int SiRecvFrom(SI_SOCK* sock, void* buf, int size, int flags, void* addrOut, int addrOutLen,
               unsigned short* portOut, int* recvOut);
int SiRecvFrom2(SI_SOCK* sock, void* buf, int size, int flags, void* sysAddrOut, int* sysAddrLen,
                int* recvOut);
int SiRecvMsg(SI_SOCK* sock, SI_MSG_DESC* msg, int flags, int* recvOut);
int SiRecvMsg2(SI_SOCK* sock, struct msghdr* msg, int flags, int* recvOut);
int SiGetPendDataLen(SI_SOCK* sock, int* pending);

int SiGetSockName(SI_SOCK* sock, void* addrOut, int addrOutLen, unsigned short* portOut);
int SiGetPeerName(SI_SOCK* sock, void* addrOut, int addrOutLen, unsigned short* portOut);
int SiGetSockName2(SI_SOCK* sock, void* sysAddrOut, int* sysAddrLen);
int SiGetPeerName2(SI_SOCK* sock, void* sysAddrOut, int* sysAddrLen);
int SiConvSockAddr(SI_SOCK* sock, const void* sysAddr, int sysAddrLen, void* addrOut, int addrOutLen,
                   unsigned short* portOut);
int SiGetSockOpt(SI_SOCK* sock, int level, int option, SI_OPT_VAL* val);
int SiSetSockOpt(SI_SOCK* sock, int level, int option, const SI_OPT_VAL* val);
int SiGetSockOpt2(SI_SOCK* sock, int level, int option, void* value, int* len);
int SiSetSockOpt2(SI_SOCK* sock, int level, int option, const void* value, int len);
int SiGetBlockMode(SI_SOCK* sock, unsigned char* blocking);
int SiSetBlockMode(SI_SOCK* sock, unsigned char blocking);
int SiGetCloseExec(SI_SOCK* sock, unsigned char* on);
int SiSetCloseExec(SI_SOCK* sock, unsigned char on);

void SI_FD_ZERO(SI_FD_MASK* mask);
void SI_FD_SET(const SI_SOCK* sock, SI_FD_MASK* mask);
void SI_FD_CLR(const SI_SOCK* sock, SI_FD_MASK* mask);
int SI_FD_ISSET(const SI_SOCK* sock, const SI_FD_MASK* mask);
int SiSelect(int nfds, SI_FD_MASK* readMask, SI_FD_MASK* writeMask, SI_FD_MASK* exceptMask, int timeoutMs,
             unsigned* readyOut, int* errOut);
int SiPoll(SI_POLL_FD* fds, unsigned count, int timeoutMs, unsigned* readyOut, int* errOut);

uint32_t SiHtoNl(uint32_t v);
uint32_t SiNtoHl(uint32_t v);
uint32_t SiHtoNs(uint32_t v);
uint32_t SiNtoHs(uint32_t v);

const VUN_UTF16* SiGetSiErrorName(int code);
const VUN_UTF16* SiGetSiErrorText(int code);

// ---- waits, descriptor passing and texts (trace lines go through the trace writer)
int SiPeek(SI_SOCK* sock, unsigned char mode, int timeoutMs);
int SiPeekPendConn(SI_SOCK* sock, int timeoutMs);
unsigned SiGetMaxSockets(unsigned maxCount);

// The socket info record sent with a passed descriptor: 15 bytes, big-endian.
constexpr unsigned SI_SOCK_INFO_LEN = 15;
int SiSendSocket(SI_SOCK* channel, const SI_SOCK* passed, const void* extra);
int SiRecvSocket(SI_SOCK* channel, SI_SOCK* received);

VUN_UTF16* SiGetErrorText(int error, VUN_UTF16* buf, unsigned bufLen);
int SiTraceLastError(const SI_SOCK* sock);
const VUN_UTF16* SiGetFamilyName(const SI_SOCK* sock);
const VUN_UTF16* SiGetTypeName(const SI_SOCK* sock);
const VUN_UTF16* SiGetFuncName(int no);
const VUN_UTF16* SiGetLibFuncName(int no);
int SiPrintPlatformInfo(FILE* out);
int SiTracePlatformInfo();
