// NI core: the handle table and its entries, start and stop, per-thread data,
// global parameters, the system-error mapping and the operations on handles.
//
// Callers outside NI hold only an NI_HDL (entry index << 3 | 3-bit
// generation). Inside NI the entry (NITAB) is used directly. Lock order: a
// caller's locks, then the traffic-control and accept-list locks, then
// "NI hdl section", then the trace lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "names/names.h"
#include "ni/nicodes.h"
#include "ni/nitext.h"
#include "ni/si.h"
#include "process/dptrc.h"
#include "process/index_tables.h"
#include "process/thr.h"
#include "runtime/u16types.h"

using NI_HDL = int;
inline constexpr NI_HDL NI_INVALID_HDL = -1;
inline constexpr int NI_MAX_HDLS = 32768;
inline constexpr int NI_IMPLICIT_HDLS = 2048;
inline constexpr int NI_VERSION = 40;
inline constexpr int NI_INVALID_SOCK = -1;
// Messages longer than this are refused on new handles unless a caller sets
// another limit (0 = none).
inline constexpr uint32_t NI_DEFAULT_MAX_PACKET_LEN = 8u * 1024 * 1024;
// Room a caller gives NiGetParamEx for NIP_UDS_PATH, in units.
inline constexpr int NI_UDS_PATH_UNITS = 108;

// Entry states; the high nibble is the phase, below 0x10 an entry under construction.
enum NI_STAT : unsigned char {
    NI_FREE = 0x00,
    NI_INITIAL_LIS = 0x01,
    NI_INITIAL_RIL = 0x02,
    NI_INITIAL_CON = 0x03,
    NI_LISTEN = 0x11,
    NI_RI_LISTEN = 0x22,
    NI_CONN_WAIT = 0x34,
    NI_CONNECTED = 0x35,
    NI_ACCEPTED = 0x36,
    NI_DG_CONNECTED = 0x47,
    NI_DG_UNCONNECTED = 0x48,
};

// Events asked of a handle (select sets, NiPeek-style waits).
inline constexpr unsigned char NI_READ = 1, NI_WRITE = 2;

// Kinds of NiICreateHandle.
inline constexpr unsigned char NI_HDL_LISTEN = 1, NI_HDL_RI_LISTEN = 2, NI_HDL_CONN = 3;

// TLS state bits of mSSLState.
inline constexpr unsigned char NI_SSL_ACTIVE = 0x01, NI_SSL_WANT_READ = 0x02, NI_SSL_WANT_WRITE = 0x04,
                               NI_SSL_CONNECTED = 0x08;

struct NITAB;
struct NI_XHDL;  // the buffered layer's per-handle record
struct NI_PARAM_DATA;
using SSSL_HDL = void*;
inline constexpr SSSL_HDL SSSL_INVALID_HDL = nullptr;

// The buffered layer's handle operations, in this order.
struct NI_XHDL_OPS {
    int (*close)(NITAB* hdl, NI_XHDL* x);
    int (*read)(NITAB* hdl, NI_XHDL* x, unsigned char* buf, int len, int timeout, int* readLen);
    int (*write)(NITAB* hdl, NI_XHDL* x, const unsigned char* buf, int len, int timeout, int* writeLen);
    // taken: 1 when the id is the buffered layer's, else 0 (the core answers it).
    int (*getParam)(NITAB* hdl, NI_XHDL* x, NI_PARAM_DATA* param, unsigned char* taken);
    int (*setParam)(NITAB* hdl, NI_XHDL* x, const NI_PARAM_DATA* param, unsigned char* taken);
    int (*check)(NITAB* hdl, NI_XHDL* x, int timeout, int* count, unsigned char readSide);
};

struct NIACLIMPL;

// Why a connection handle is broken: its framing went out of step, or its
// TLS session ended while the stream still carries TLS records.
inline constexpr unsigned char NI_BROKEN_FRAMING = 1, NI_BROKEN_TLS_ENDED = 2;

struct NITAB {
    NITAB* mpNext;
    NITAB* mpPrev;
    NITAB* mpTcNext;
    NITAB* mpTcPrev;
    int32_t mHdl;
    unsigned char mType;  // NI_STAT
    unsigned char mSSLState;
    unsigned char mSslNoSessionDoneOnCloseHandle;
    unsigned char mBlockMode;
    unsigned char mTrace;
    std::atomic<TRACE_HANDLE>* mpTf;  // where this entry's lines go (as a rule &tf)
    int64_t mCreateTime;
    unsigned char mSelFlags;
    unsigned char mInTcList;
    unsigned char mClosing;  // claimed by a closer
    union {
        struct {
            SI_SOCK mIPSocket;
            SI_SOCK mUDSocket;
            int (*mpAcceptInitFunc)(NITAB*);
            NIACLIMPL* mAcl;
        } lis;
        struct {
            SI_SOCK mSocket;
            NI_NODEADDR mLocalAddr;
            uint16_t mLocalPort;  // network order
        } ri;
        struct {
            NI_NODEADDR mPeerAddr;
            uint16_t mPeerPort;  // network order
            SI_SOCK mSocket;
            unsigned char mSingleRead;
            int32_t mPendDataLenToRead;
            unsigned char mReadHdrLen;
            unsigned char mReadHdr[4];
            int32_t mPendDataLenToWrite;
            unsigned char mWriteHdrLen;
            unsigned char mWriteHdr[4];
            unsigned char mPeerVersionRequested;
            unsigned char mAlCounted;
            unsigned char mCheckStat;
            uint32_t mCheckPending;
            uint64_t mBytesOut;
            uint64_t mBytesIn;
            uint32_t mMsgsOut;
            uint32_t mMsgsIn;
            NI_XHDL* mpXhdl;
            const NI_XHDL_OPS* mpXhdlOps;
            int64_t mTcEndTime;
            uint64_t mTcInOctets;
            uint64_t mTcOutOctets;
            uint32_t mTcInMsgs;
            uint32_t mTcOutMsgs;
            void* mpTcArg;
            void (*mpTcFunc)(NI_HDL, void*);
            unsigned char mTcSslConnected;
            SSSL_HDL mSSLHandle;
            // The TLS layer holds read bytes the socket no longer shows (its last read said so).
            unsigned char mSSLMoreData;
            // The peer's byte stream can no longer be used (NI_BROKEN_*).
            unsigned char mBroken;
            // Control replies of a plain handle not yet written: every write sends them first.
            unsigned char* mpCtrlOut;
            uint32_t mCtrlOutLen;
        } con;
    };
    uint32_t mMaxValidPacketLen;
};

// ---- process-wide data (the table lives from NiIInit to NiIExit)
extern NITAB* nitab;
extern std::atomic<int> ni_max_hdls;
extern FT_TABLE* nitab_free_hdl;
extern NITAB* g_pActiveHdlList;
extern NITAB* g_pTcHdlList;
extern THR_REC_MUTEX hdl_section;
extern THR_MUTEX param_section;
extern THR_MUTEX wakeupMutex;
extern THR_MUTEX trcPeerMutex;
extern THR_MUTEX accListMutex;
extern THR_REC_MUTEX tcListMutex;
extern THR_MUTEX ssl_section;
extern THR_KEY nithr_key;
extern std::atomic<int> niIsInitialized;  // start counter of NiInit3/NiExit
// True from the end of a successful core start to the beginning of the stop;
// calls that start NI implicitly test it, so they wait for a start under way.
extern std::atomic<bool> niReady;
extern std::atomic<int> NI_USE_IP_PROTO;  // 0 undecided, 2 IPv4, 6 IPv4 and IPv6
inline constexpr int NI_IPV6_BIT = 0x4;
extern NI_NODEADDR nip_local_addr;
extern unsigned char g_connectAcl;
extern std::atomic<int> niHandleLinkLocalAddr;
extern std::atomic<uint32_t> niSockBufferSize;  // bit 30 forces the size
inline constexpr uint32_t NI_SOCK_BUF_FORCE = 0x40000000;
extern VUN_UTF16 nip_uds_path[NI_UDS_PATH_UNITS];
extern std::atomic<uint64_t> niTraceMask;
extern std::atomic<uint64_t> siTraceMask;
extern std::atomic<int> g_maxSocketNo;

// niTraceMask bits read by the core.
inline constexpr uint64_t NI_TRC_HOST_LOOKUP = 1ull << 0, NI_TRC_ADDR_LOOKUP = 1ull << 10,
                          NI_TRC_SERV_LOOKUP = 1ull << 20, NI_TRC_PORT_LOOKUP = 1ull << 30,
                          NI_TRC_CONNECT = 1ull << 39, NI_TRC_SEND_BROKEN = 1ull << 40,
                          NI_TRC_RECV_BROKEN = 1ull << 50, NI_TRC_SHUTDOWN_INVAL = 1ull << 60,
                          NI_TRC_ALWAYS_ERRINFO = 1ull << 61;

// Global parameter switches (NiSetParamEx).
struct NI_PARAMS {
    unsigned char portRange = 0;
    uint16_t maxPort = 1023;
    uint16_t minPort = 0;
    uint32_t fragTest = 0;
    unsigned char connLocal = 1;
    uint32_t queueLen = 20;
    uint8_t qTestPercent = 0;
    uint16_t qTestCount = 0;
    unsigned char traceAll = 0;
    unsigned char incServNo = 0;
    unsigned char contInRange = 1;
    uint32_t pollTrcLimit = 0;
    uint32_t autoResolvePorts = 1;
    unsigned char traceConnectErrors = 0;
    unsigned char disableUdsForListen = 0;
    unsigned char bindAddressNoPort = 0;
};
extern NI_PARAMS ni_params;

// ---- NI per-thread data, 624 bytes
struct NITHR_GLOB {
    VUN_UTF16 hostName[256];
    VUN_UTF16 addrText[46];
    NI_NODEADDR localAddr;
    unsigned char reserved[624 - 256 * 2 - 46 * 2 - sizeof(NI_NODEADDR)];
};
static_assert(sizeof(NITHR_GLOB) == 624);

// ---- parameters
enum : unsigned char {
    NI_DT_BOOL = 1,
    NI_DT_RAW = 2,
    NI_DT_USHORT = 3,
    NI_DT_UINT = 4,
    NI_DT_NODEADDR = 5,
    NI_DT_VOIDPTR = 6,
    NI_DT_UCPTR = 7,
    NI_DT_ALLOCFUNC = 8,
};

enum : unsigned char {
    NIP_PORTRANGE = 1,
    NIP_MAXPORT = 2,
    NIP_MINPORT = 3,
    NIP_HSBUF_OPCODE = 4,
    NIP_HSBUF_INDEX_SIZE = 5,
    NIP_VERSION = 6,
    NIP_FRAGTEST = 9,
    NIP_CONNLOCAL = 10,
    NIP_UDS_PATH = 11,
    NIP_QUEUE_LEN = 12,
    NIP_QTEST = 13,
    NIP_LOCAL_ADDR = 14,
    NIP_DNS_TRC_LIMIT = 15,
    NIP_DNS_TIME_FUNC = 16,
    NIP_TRACE_ALL = 17,
    NIP_INC_SERV_NO = 18,
    NIP_CONT_IN_RANGE = 19,
    NIP_POLL_TRC_LIMIT = 20,
    NIP_HSBUF_TIMEOUT = 21,
    NIP_HSBUF_TIMEOUT_INVALID = 22,
    NIP_SOCK_BUFFER_SIZE = 23,
    NIP_AUTO_RESOLVE_VUN_PORTS = 24,
    NIP_TRACE_CONNECT_ERRORS = 25,
    NIP_DISABLE_UDS_FOR_LISTEN_HANDLES = 26,
    NIP_BIND_ADDRESS_NO_PORT = 27,
    NIP_BUF_MAX_BYTES = 30,  // the buffered layer's first id
};

struct NI_PARAM_DATA {
    unsigned char param;
    unsigned char datatype;
    union alignas(8) {
        unsigned char bool_val;
        unsigned char raw_val;
        uint16_t ushort_val;
        uint32_t uint_val;
        NI_NODEADDR nodeaddr_val;
        void* voidptr_val;
        VUN_UTF16* ucptr_val;  // NIP_UDS_PATH read: room for NI_UDS_PATH_UNITS units
    } value;
};
static_assert(sizeof(NI_PARAM_DATA::value) == 16);

// ---- socket-layer function numbers, as SiGetFuncName knows them
enum : short {
    SI_FN_SiInit = 1,
    SI_FN_SiExit = 2,
    SI_FN_SiSocket = 3,
    SI_FN_SiClose = 7,
    SI_FN_SiBind = 8,
    SI_FN_SiBind2 = 9,
    SI_FN_SiListen = 10,
    SI_FN_SiAccept = 11,
    SI_FN_SiAccept2 = 12,
    SI_FN_SiConnect = 13,
    SI_FN_SiConnect2 = 14,
    SI_FN_SiSend = 15,
    SI_FN_SiSendV = 16,
    SI_FN_SiSendTo = 17,
    SI_FN_SiSendTo2 = 18,
    SI_FN_SiSendMsg = 19,
    SI_FN_SiSendMsg2 = 20,
    SI_FN_SiRecv = 21,
    SI_FN_SiRecvV = 22,
    SI_FN_SiRecvFrom = 23,
    SI_FN_SiRecvFrom2 = 24,
    SI_FN_SiRecvMsg = 25,
    SI_FN_SiRecvMsg2 = 26,
    SI_FN_SiGetPendDataLen = 27,
    SI_FN_SiShutdown = 28,
    SI_FN_SiGetSockName = 29,
    SI_FN_SiGetPeerName = 31,
    SI_FN_SiGetSockOpt = 33,
    SI_FN_SiSetSockOpt = 35,
    SI_FN_SiSetBlockMode = 38,
    SI_FN_SiSetCloseExec = 40,
    SI_FN_SiSelect = 41,
    SI_FN_SiPoll = 42,
    SI_FN_SiPeek = 43,
    SI_FN_SiPeekPendConn = 44,
};

// ---- codes and the system-error mapping
// Maps a failed socket call to an NI code, sets the error information and
// writes the trace line as the masks allow.
int NiISystemError(int siRc, short siFunc, const NITAB* pHdl, const SI_SOCK* pSock, int sysErrno,
                   const VUN_UTF16* extraText, const unsigned char* rawAddr, const uint16_t* pPort,
                   const VUN_UTF16* caller, const VUN_UTF16* file, int line, unsigned char traceIt);

// ---- handle table
int NiICreateHandle(NITAB** ppHdl, unsigned char type, std::atomic<TRACE_HANDLE>* tfh);
int NiICloseHandle(NITAB* pHdl, unsigned char removeUdsFile, unsigned char reserved);
void NiISetStat(NITAB* pHdl, NI_STAT stat, const VUN_UTF16* caller);
const VUN_UTF16* NiIStateText(unsigned char stat);
void NiIWalkNitab(void (*fn)(NITAB*, const void*), const void* arg);
void NiIHdlResetTrace(NITAB* pHdl, const void* flag);
void NiIHdlDump3(NITAB* pHdl, const void*);
void NiITstWalk();
int NiIHdlDump(NITAB* pHdl, VUN_UTF16* buf, uint32_t bufLen);
const VUN_UTF16* NiITypeText(const SI_SOCK* sock);
const VUN_UTF16* NiIFamilyText(const SI_SOCK* sock);
bool NiISendHdlPossible(const NITAB* pHdl);
int NiITcDelHdl(NITAB* pHdl);
// The entry of a handle number when it passes the validity rule, else null.
NITAB* NiIHdlToEntry(NI_HDL hdl);
int NiCloseAll();

// The trace handle of an entry and the level of its ordinary lines.
inline TRACE_HANDLE NiIEntryTf(const NITAB* h) { return h->mpTf != nullptr ? h->mpTf->load() : tf.load(); }
inline std::atomic<TRACE_HANDLE>* NiIEntryTfRef(const NITAB* h) { return h->mpTf != nullptr ? h->mpTf : &tf; }
inline int NiIEntryLevel(const NITAB* h) { return h->mTrace == 1 ? 1 : 2; }

// ---- start, stop, per-thread data, parameters
int NiIInit(uint32_t maxHandles);
int NiIExit();
void NiISetIPProtoUsage();
int NiIThrInit();
void NiIThrExit(void* data);
NITHR_GLOB* NiIGetThrGlob();
int NiISetConnectAcl(unsigned char on);
int NiSetParamEx(const NI_PARAM_DATA* pParamData);
int NiGetParamEx(NI_PARAM_DATA* pParamData);
int NiEnableTrace(uint64_t bits);
int NiDisableTrace(uint64_t bits);
int NiEnableSiTrace(uint64_t bits);
int NiDisableSiTrace(uint64_t bits);
int NiSetSiTrace(uint64_t mask);
uint64_t NiGetSiTrace();
// The process's any and loopback addresses and the default local address as
// the start chose them (IPv4-mapped, or :: and ::1 with IPv6 active).
NI_NODEADDR NiIAddrAny();
NI_NODEADDR NiIAddrLocal();

// ---- socket addresses (raw form: 4 or 16 bytes, or a 108-byte UNIX-domain path)
int NiISolveSockAddr(const NITAB* pHdl, const SI_SOCK* pSock, const unsigned char* rawAddr, uint16_t port,
                     unsigned char resolveUds, unsigned char ownName, NI_NODEADDR* pAddr, uint16_t* pPort,
                     VUN_UTF16* pPath);
int NiIMakeSockAddr(const NITAB* pHdl, const SI_SOCK* pSock, const NI_NODEADDR* pAddr, uint16_t port,
                    unsigned char* rawAddr, uint32_t* pLen);
VUN_UTF16 NiIGetAddrPortSep(const VUN_UTF16* addrText);
void NiIAddAddrPortSep(VUN_UTF16* text);
const VUN_UTF16* NiAddrToStrStatic(const NI_NODEADDR* pAddr, unsigned char flag);
// Own and peer address of a socket; report 1 maps failures through NiISystemError.
int NiIGetSockName(const NITAB* pHdl, SI_SOCK* pSock, NI_NODEADDR* pAddr, uint16_t* pPort, VUN_UTF16* pPath,
                   unsigned char report);
int NiIGetPeerName(const NITAB* pHdl, SI_SOCK* pSock, NI_NODEADDR* pAddr, uint16_t* pPort, VUN_UTF16* pPath,
                   unsigned char report);

// ---- socket set-up, options, trace writers, local check
extern std::atomic<bool> niSockBufferSizeSet;  // a size was asked for (environment or parameter)
int NiIInitSocket(NITAB* pHdl, SI_SOCK* pSock, unsigned char reserved);
int NiIGetSockOpt(NITAB* pHdl, int level, int option, SI_OPT_VAL* pVal);
const VUN_UTF16* NiIGetSockLevel(int level);
const VUN_UTF16* NiIGetSockOptName(int option);
// Trace writers: fmt is formatted with the caller's own values (never outside
// text) and keeps a "%%s" for the address text.
void NiITracePeerAddr(const NITAB* pHdl, unsigned char resolveUds, unsigned char ownName,
                      unsigned char useNames, int level, const VUN_UTF16* fmt, ...);
void NiITraceSockAddr(const NITAB* pHdl, const SI_SOCK* pSock, const unsigned char* rawAddr, uint16_t port,
                      unsigned char resolveUds, unsigned char ownName, unsigned char useNames, int level,
                      const VUN_UTF16* fmt, ...);
void NiITraceNodeAddr(const NI_NODEADDR* pAddr, const uint16_t* pPort, unsigned char useNames,
                      std::atomic<TRACE_HANDLE>* tfh, int level, const VUN_UTF16* fmt, ...);
unsigned char NiLocalCheck(const NI_NODEADDR* pAddr);
unsigned char NiLocalCheck2(const NI_NODEADDR* pAddr, int mode);
bool NiIIsMapped(const NI_NODEADDR* pAddr);

// ---- bind and connect (ports in network order; 0xffff binds a free port of the range)
int NiIConnect(const NI_NODEADDR* peer, uint16_t port, int proto, int timeout, std::atomic<TRACE_HANDLE>* tfh,
               NITAB** out);
int NiIConnectSocket(NITAB* pHdl, const NI_NODEADDR* peer, uint16_t port, int timeout, unsigned char report);
int NiICheckPendConnection(NITAB* pHdl, int timeout, unsigned char setState);
int NiIBind(NITAB* pHdl, const NI_NODEADDR* addr, uint16_t* port, unsigned char udsRequired,
            int reuseControl);
int NiIBindSocket(NITAB* pHdl, SI_SOCK* pSock, const NI_NODEADDR* addr, uint16_t* port, unsigned char report);
unsigned char NiIUseUDSocket(unsigned char force);
unsigned char NiIUseUDSocketForListenHandles();
int NiIBlockMode(NITAB* pHdl, unsigned char blocking, unsigned char onlyIfChanged);
int NiISetSockOpt(NITAB* pHdl, int level, int option, const SI_OPT_VAL* pVal, const VUN_UTF16* valueText);

// ---- message framing: 4-byte big-endian length and payload
inline constexpr unsigned char NI_MESG_IO = 0, NI_RAW_IO = 1, NI_ROUT_IO = 2;
int NiIWrite(NITAB* pHdl, const unsigned char* data, uint32_t len, int timeout, unsigned char mode,
             uint32_t* out);
int NiIRead(NITAB* pHdl, unsigned char* buf, uint32_t bufLen, int timeout, unsigned char mode, uint32_t* out);
int NiIPeek(NITAB* pHdl, unsigned char direction, int timeout);
int NiIPending(NITAB* pHdl, unsigned char readSide, unsigned char direct);
// The socket calls the framing makes; tests put fault injectors here.
struct NI_IO_HOOKS {
    int (*sendV)(SI_SOCK* sock, const struct iovec* vec, int count, int* sentOut);
    int (*send)(SI_SOCK* sock, const void* data, unsigned len, int flags, unsigned* sentOut);
    int (*recv)(SI_SOCK* sock, void* buf, unsigned size, int flags, unsigned* recvOut);
};
extern NI_IO_HOOKS niIoHooks;
extern unsigned niTestRandomSeed;  // random source of the NIP_FRAGTEST and NIP_QTEST hooks

// ---- waits, probes, status, packet limit, shutdown
int NiISelect(SI_FD_MASK* readMask, SI_FD_MASK* writeMask, int timeout, uint32_t* ready,
              unsigned char traceIt);
int NiIPoll(SI_POLL_FD* fds, uint32_t count, int timeout, uint32_t* ready);
void DumpPFDS(const SI_POLL_FD* fds, uint32_t count, int level, const VUN_UTF16* tag);
extern int (*niPollHook)(SI_POLL_FD* fds, unsigned count, int timeoutMs, unsigned* readyOut, int* errOut);
int NiICheck(NITAB* pHdl, int timeout, unsigned char kind, uint32_t* offset);  // kind 1 NI_PING, else NI_PONG
int NiICheck2(NITAB* pHdl, int timeout, uint32_t* collectable);
int NiICheck2Cancel(NITAB* pHdl);
int NiIHdlGetStatus(NITAB* pHdl);
int NiIHdlSetMaxValidPacketLen(NITAB* pHdl, uint32_t len);
int NiIHdlGetMaxValidPacketLen(NITAB* pHdl, uint32_t* len);
int NiIShutdownHandle(NITAB* pHdl, int how);

// ---- listen and accept
int NiIListen(const NI_NODEADDR* addr, uint16_t* port, int proto, unsigned char buffered, unsigned depth,
              NITAB** out, int reuseControl);
int NiIPeekListen(NITAB* pHdl, int timeout, SI_SOCK** ready);
int NiIAccept(NITAB* pListen, int timeout, std::atomic<TRACE_HANDLE>* tfh, NITAB** out);
// Resolves the host name (null: the own one), listens on it and, with fullCheck 1,
// connects to itself; a loopback address fails the full check.
int NiIMyAddrVerify(const VUN_UTF16* hostName, int timeout, NI_NODEADDR* pAddr, unsigned char fullCheck);

// NIECONN_BROKEN for a broken handle, recorded with the reason.
int NiIBrokenHandle(NITAB* pHdl, const VUN_UTF16* fn);

// ---- what an accepted handle meets: the accept list, which admits its peer
// or not and counts it until the close; the per-peer trace list; and the
// reverse-invoke calls, which report reverse invoke inactive
unsigned char NiIAlCheckAccept(NITAB* pHdl);  // 1 admit, 0 reject
void NiICheckPeerAddr(NITAB* pHdl, const NI_NODEADDR* peer);
void NiIAlDecCounter(NITAB* pHdl);
int NiRiClose();
int NiIRiSrvCloseHandle(NITAB* pHdl);

// ---- the calls of the other NI modules the core makes: start and stop,
// error names, the buffered-handle engine and the TLS state of a handle
int NiInit();
int NiInit2(int maxHandles);
int NiInit3(uint32_t maxHandles);
int NiExit();
int NiThrInit();
void NiThrExit(const void* threadData);
const VUN_UTF16* NiErrStr(int code);
int NiBufIHdlInit(NITAB* pHdl);
int NiBufISetParam(const NI_PARAM_DATA* p, unsigned char* taken);
int NiBufIGetParam(NI_PARAM_DATA* p, unsigned char* taken);
int NiBufICheck(NITAB* pHdl, NI_XHDL* x, int timeout, int* count, unsigned char readSide);
int NiBufIWriteUserMsg(NITAB* pHdl, NI_XHDL* x, const unsigned char* data, int len, int timeout);
const VUN_UTF16* NiBufIGetExtText(NI_XHDL* x);
int NiISSLCheckState(NITAB* pHdl, const VUN_UTF16* caller, int line);
int NiIAclCheckAddr(NITAB* pListen, const NI_NODEADDR* peer);
int NiIAclDelete(NITAB* pHdl);
int NiIRiCliConfig();
