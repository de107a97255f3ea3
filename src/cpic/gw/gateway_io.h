// The gateway layer's network side: the adapter to NI (gateway_adapter.cpp),
// the connect handshake and the smaller gateway calls (connect_handshake.cpp).
//
// Results are NI codes (0, NIE* negative) for the adapter and secondary error
// numbers (VUN-RC) for the handshake. Host and service texts may be route
// strings: every line and error text shows them with route passwords masked.
#pragma once

#include <atomic>
#include <cstdint>

#include "ni/ni.h"
#include "runtime/u16types.h"

class NISEL;
extern const VUN_UTF16* const gwlib_component;  // "GWLIB (TCP/IP) with Unicode"

// ======== the adapter
// A plain handle, or a buffered one when a queue length is configured or the
// time-out is 0 (such a connect may return NIECONN_PENDING with a handle).
int GwConnect(const VUN_UTF16* host, const VUN_UTF16* service, int timeout, NI_HDL* hdl, int protocol);
// One message. Buffered: the message is queued at once (NIEQUE_FULL counts as
// success) and the caller's time-out is not used.
int GwWrite(NI_HDL hdl, const unsigned char* data, int length, int timeout, int* written);
// One message. Buffered: a message longer than the buffer is cut to it, and
// the read never waits (NIETIMEOUT until one is complete): a host that runs
// the connect handshake over buffered handles installs a read that waits, on
// a select set, before it calls this one.
int GwRead(NI_HDL hdl, unsigned char* buffer, int length, int timeout, int* read);
int GwClose(NI_HDL hdl);
// TLS on a connected or accepted handle (the TLS layer's calls are installed
// for NI first). Plain handles with a time-out take NI's plain start, which
// reports the state; otherwise the buffered start runs and the state reads 8.
int GwSSLStartOnClientConn(NI_HDL hdl, const VUN_UTF16* targetHostname, const VUN_UTF16* targetMatchParam,
                           int option, void* credHdl, int timeout, int* pSslState);
int GwSSLStartOnServerConn(NI_HDL hdl, int option, int timeout, void* credHdl, int* pSslState);
// One datagram without its sender: NIETIMEOUT when none waits; NIETOO_SMALL
// when it was longer than the buffer (the part that fits in *received).
int GwNiDgHdlRecvFrom(NI_HDL hdl, unsigned char* buffer, int length, int* received);
int GwAccept(NI_HDL listen_hdl, int timeout, NI_HDL* hdl, NI_NODEADDR* peer);
int GwListen(const VUN_UTF16* service, NI_HDL* hdl);
int GwListen2(uint16_t* port, NI_HDL* hdl);
// NIEHOST_UNKNOWN for route strings ("/H/..." longer than 3 units) and texts
// beginning "%%", recorded in the thread's error information.
int GwHostToAddr(const VUN_UTF16* host, NI_NODEADDR* addr);
// The name of an address into buffer, its numeric text when the lookup fails
// (GwAddrToHost2: "???" when not even that). GwAddrToHostCanon returns null
// when the lookup failed, with the numeric text in the buffer.
VUN_UTF16* GwAddrToHost(const NI_NODEADDR* addr, VUN_UTF16* buffer, int length);
VUN_UTF16* GwAddrToHost2(const NI_NODEADDR* addr, VUN_UTF16* buffer, int length);
VUN_UTF16* GwAddrToHostCanon(const NI_NODEADDR* addr, VUN_UTF16* buffer, int length);
int GwServToNo(const VUN_UTF16* service, uint16_t* port);
VUN_UTF16* GwNoToServ(uint16_t port, VUN_UTF16* buffer, int length);
// The local address and port of a handle; for a UNIX-domain handle the port
// is the number in its path, read by NI's current path template.
int GwHdlGetName(NI_HDL hdl, NI_NODEADDR* addr, uint16_t* port);
int GwSelSet(NISEL* set, NI_HDL hdl, unsigned char mode, const void* data);
int GwSelClear(NISEL* set, NI_HDL hdl, unsigned char mode);

// ---- configuration by a host program (none in this library)
void GwSetNiBuf(unsigned max_queue_len);
// Log lines of failed NI calls, each passed as (1, "%s", line), when mask has 2.
using GW_LOG_FN = void (*)(int action, const VUN_UTF16* format, ...);
void GwLogDefCallback(GW_LOG_FN callback, unsigned mask);
// The host's per-handle record: no TLS handshake completion when skip is set;
// ssl_state is the handle's last TLS state, stored back after every I/O.
struct GW_HDL_INFO {
    int skip;
    int ssl_state;
};
using GW_HDL_INFO_FN = GW_HDL_INFO* (*)(NI_HDL hdl);
void GwDefGetHdlInfoCallback(GW_HDL_INFO_FN callback);
void GwNiSetResolvePhysAddr(int flag);
void GwNiSetResolveTimeout(int milliseconds);
void GwNiSetResolveTimeoutFunc();
// The host's statistics: kept only while `active` is non-zero. Count, byte,
// time-out and total-time fields are two words: millions, then the rest.
struct GW_STATISTIC_IO {
    uint32_t count[2];
    uint32_t timeouts[2];
    uint32_t bytes[2];
    uint32_t total[2];  // microseconds
    uint32_t min;
    uint32_t max;
};
struct GW_STATISTIC {
    unsigned char active;
    uint32_t host_to_addr_failures;
    uint32_t addr_to_host_failures;
    uint32_t serv_to_no_failures;
    uint32_t no_to_serv_failures;
    GW_STATISTIC_IO read;
    GW_STATISTIC_IO write;
    uint32_t errors;
};
void GwSetStatistic(GW_STATISTIC* record);
// The NI calls that report a handle's TLS state (defaults NiWriteWithSslState
// and NiReadWithSslState); null restores them.
using GW_NI_WRITE_SSL_FN = int (*)(NI_HDL, const unsigned char*, int, int, unsigned*, int*);
using GW_NI_READ_SSL_FN = int (*)(NI_HDL, unsigned char*, int, int, unsigned*, int*);
void GwSetNiSslIo(GW_NI_WRITE_SSL_FN write, GW_NI_READ_SSL_FN read);

// ---- the gateway I/O function table of the handshake; the last argument
// of every call is the slot index (-1 for none)
using GW_CONNECT_FN = int (*)(const VUN_UTF16* host, const VUN_UTF16* service, int timeout, NI_HDL* hdl,
                              int protocol, int slot);
using GW_WRITE_FN = int (*)(NI_HDL hdl, const unsigned char* data, int length, int timeout, int* written,
                            int slot);
using GW_READ_FN = int (*)(NI_HDL hdl, unsigned char* buffer, int length, int timeout, int* read, int slot);
using GW_CLOSE_FN = int (*)(NI_HDL hdl, int slot);
// Replaces each pair whose function and name are both given.
void GwSetFptr(GW_CONNECT_FN connect, const VUN_UTF16* connect_name, GW_WRITE_FN write,
               const VUN_UTF16* write_name, GW_READ_FN read, const VUN_UTF16* read_name, GW_CLOSE_FN close,
               const VUN_UTF16* close_name);
void GwResetFptr();
struct GW_IO {
    GW_CONNECT_FN connect;
    const VUN_UTF16* connect_name;
    GW_WRITE_FN write;
    const VUN_UTF16* write_name;
    GW_READ_FN read;
    const VUN_UTF16* read_name;
    GW_CLOSE_FN close;
    const VUN_UTF16* close_name;
};
GW_IO GwIo();
// Whether a table read by GwIo holds the default connect (judged on that copy,
// not on the table another thread may be replacing meanwhile).
bool GwIoIsDefault(const GW_IO& io);

// ======== connect handshake
// Connect buffer and answer: byte offsets; version 2 has 64 bytes, version 3
// 136 (with the node address). Answers use the same offsets.
inline constexpr int GW_CONN_BUFFER_V2_LEN = 64;
inline constexpr int GW_CONN_BUFFER_V3_LEN = 136;
inline constexpr int GW_REG_BLOCK_LEN = 512;
namespace connbuf {
inline constexpr int kVersion = 0;
inline constexpr int kType = 1;
inline constexpr int kIPv4 = 2;  // 4 bytes; GwInfo's answer bytes
inline constexpr int kTpZ = 10;  // 10 bytes, zero-terminated
inline constexpr int kTpZLen = 10;
inline constexpr int kCodePage = 20;  // 4 digits
inline constexpr int kAcceptInfo2 = 29;
inline constexpr int kHost = 30;  // 8 bytes, blank-padded
inline constexpr int kTp8 = 38;   // 8 bytes, blank-padded
inline constexpr int kConvId = 46;
inline constexpr int kOfferedVersion = 54;
inline constexpr int kAcceptInfo = 55;
inline constexpr int kConnIdx = 56;
inline constexpr int kNodeAddr = 58;  // version 3: 16 bytes
inline constexpr int kErrorV2 = 58;
inline constexpr int kEchoV2 = 62;
inline constexpr int kErrorV3 = 130;
inline constexpr int kEchoV3 = 134;
}  // namespace connbuf

// Request types of the connect buffer.
enum : unsigned char {
    GW_UNDEF_TYPE = 0,
    GW_CHECK_GATEWAY = 1,
    GW_NORMAL_CLIENT = 3,
    GW_SEND_INFO = 8,
    GW_REGISTER_TP = 11,
    GW_GET_NO_REGISTER_TP = 14,
    GW_CANCEL_REGISTER_TP = 16,
};
// Accept info (byte 55) and accept info 2 (byte 29).
inline constexpr unsigned char GW_ACCEPT_SNC = 0x04;
inline constexpr unsigned char GW_ACCEPT_CODE_PAGE = 0x10;
inline constexpr unsigned char GW_ACCEPT_NIPING = 0x20;
inline constexpr unsigned char GW_ACCEPT_DIST_TRACE = 0x80;
inline constexpr unsigned char GW_CLIENT_ACCEPT_INFO = 0xCB;
inline constexpr unsigned char GW_ACCEPT2_RFCDEST = 0x04;
inline constexpr unsigned char GW_ACCEPT2_PINGPONG = 0x08;

// Opens a connection to the gateway and runs the handshake: connect buffer,
// answer, echo, and for types 11, 14 and 16 the registration block. 0 and the
// handles, or a secondary error number with the connection closed and both
// handles -1. *my_addr receives the connection's local address.
int GwIConnect(unsigned char type, const VUN_UTF16* gw_host, const NI_NODEADDR* gw_addr,
               const VUN_UTF16* gw_serv, const VUN_UTF16* my_host, NI_NODEADDR* my_addr, const VUN_UTF16* tp,
               const unsigned char* conv_id, NI_HDL* hdl, NI_HDL* io_hdl, int protocol,
               unsigned char* hdr_version, unsigned* duration, unsigned char* accept_info,
               unsigned char* accept_info2, int timeout, int* snc, int16_t conn_idx,
               const VUN_UTF16* codepage, VUN_UTF16* gw_codepage, int slot);
// The connect buffer of version 3 (136 bytes) or, for any other version, 2
// (64 bytes), without conversation id and with connection index -1.
int GwGenConnBuffer(unsigned char type, unsigned char version, const VUN_UTF16* my_host,
                    const NI_NODEADDR* my_addr, const VUN_UTF16* tp, const VUN_UTF16* codepage,
                    unsigned char accept_info2, unsigned char* buffer);
int GwIGenConnBuffer(unsigned char* buffer, int* length, unsigned char type, const VUN_UTF16* my_host,
                     const NI_NODEADDR* my_addr, const VUN_UTF16* tp, const unsigned char* conv_id,
                     int16_t conn_idx, const VUN_UTF16* codepage, unsigned char accept_info2);
int GwIGenConnBuffer2(unsigned char* buffer, int* length, unsigned char type, const VUN_UTF16* my_host,
                      const NI_NODEADDR* my_addr, const VUN_UTF16* tp, const unsigned char* conv_id,
                      int16_t conn_idx, const VUN_UTF16* codepage, unsigned char accept_info2);
// 0, 240 for an answer shorter than the buffer sent (version 2: 64 bytes,
// else 136), or the gateway's error code (its error record, when one came
// along, installed as the thread's error information).
int GwIConnCheckAnsw(const unsigned char* answer, int length, unsigned char sent_version,
                     unsigned char* hdr_version, unsigned char* accept_info, unsigned char* accept_info2,
                     unsigned char* echo, int* snc, VUN_UTF16* gw_codepage);
int GwIAsyncCheckAnsw(const unsigned char* answer, int length, unsigned char sent_version,
                      unsigned char* hdr_version, unsigned char* accept_info, unsigned char* accept_info2,
                      unsigned char* echo, int* snc, VUN_UTF16* gw_codepage);
int GwCheck(const VUN_UTF16* gw_host, const VUN_UTF16* gw_serv);
int GwCheck2(const VUN_UTF16* gw_host, const VUN_UTF16* gw_serv, int timeout);
// The answer's bytes 2..5 into info (4 bytes). Its read waits at most
// gw_info_read_timeout ms (10000; tests shorten it).
inline constexpr int GW_INFO_READ_TIMEOUT = 10000;
extern std::atomic<int> gw_info_read_timeout;
int GwInfo(const VUN_UTF16* gw_host, const VUN_UTF16* gw_serv, unsigned char* info);
// "vungw" and the system number into buffer; 665 when it does not fit.
int GwGetService(VUN_UTF16* buffer, int size);
// vungwNN becomes vungwNNs; any other name is copied. Nothing is written into
// a buffer of fewer than 20 units.
void GwGetSncServiceFromDefaultService(const VUN_UTF16* service, VUN_UTF16* buffer, int size);
// The 8 id bytes as UTF-16: into buffer (8 units, not terminated), or without
// one into a per-thread scratch buffer, terminated.
const VUN_UTF16* VUN_CMPRCONVID(const unsigned char* conv_id, VUN_UTF16* buffer);
