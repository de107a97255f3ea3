// The gateway protocol: the APPC header that begins every gateway message,
// the gateway parameter block behind it, their older versions and the
// conversion between them, and the names and dumps the trace prints.
//
// Wire integers are big-endian and signed; text fields are UTF-8, blank-padded
// unless said to be zero-terminated. A header is handled as the bytes it is
// (offsets in namespace appc), never as a C record.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/u16types.h"

// ======== big-endian fields
inline int32_t GwGetInt32(const unsigned char* p) {
    return static_cast<int32_t>(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
                                uint32_t(p[3]));
}
inline int16_t GwGetInt16(const unsigned char* p) { return static_cast<int16_t>(uint16_t(p[0]) << 8 | p[1]); }
inline void GwPutInt32(unsigned char* p, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<unsigned char>(u >> 24);
    p[1] = static_cast<unsigned char>(u >> 16);
    p[2] = static_cast<unsigned char>(u >> 8);
    p[3] = static_cast<unsigned char>(u);
}
inline void GwPutInt16(unsigned char* p, int16_t v) {
    uint16_t u = static_cast<uint16_t>(v);
    p[0] = static_cast<unsigned char>(u >> 8);
    p[1] = static_cast<unsigned char>(u);
}

// ======== APPC header, version 6: byte offsets
namespace appc {
inline constexpr int kLen = 80;  // version 6
inline constexpr int kVersion = 0;
inline constexpr int kFunction = 1;
inline constexpr int kProtocol = 2;
inline constexpr int kMode = 3;
inline constexpr int kUid = 4;         // 2 bytes
inline constexpr int kErrInfoLen = 8;  // 2 bytes
inline constexpr int kInfo2 = 10;
inline constexpr int kTrace = 11;
inline constexpr int kInfo3 = 16;
inline constexpr int kInfo4 = 21;
inline constexpr int kDtCounter = 22;  // 4 bytes
inline constexpr int kParamsLen = 26;  // 2 bytes, vun_params_len
inline constexpr int kInfo = 30;
inline constexpr int kVector = 31;
inline constexpr int kAppcRc = 32;  // 4 bytes
inline constexpr int kVunRc = 36;   // 4 bytes
inline constexpr int kConvId = 40;  // 8 bytes
inline constexpr int kConvIdLen = 8;
inline constexpr int kNparams = 48;  // 28 bytes of function data
inline constexpr int kCommIdx = 76;  // 2 bytes
inline constexpr int kConnIdx = 78;  // 2 bytes
// Function data (nparams) by function.
inline constexpr int kDest = 48;  // initialise: 8 bytes each
inline constexpr int kLu = 56;
inline constexpr int kTp = 64;
inline constexpr int kCType = 72;
inline constexpr int kClientInfo = 73;
inline constexpr int kSendLength = 48;    // SEND_DATA
inline constexpr int kReqLength = 48;     // RECEIVE
inline constexpr int kReqToSend = 52;     // SEND_DATA reply
inline constexpr int kDataReceived = 52;  // receive replies
inline constexpr int kRecLen = 56;
inline constexpr int kStatusReceived = 60;
inline constexpr int kRtsReceived = 64;
inline constexpr int kAcceptClientInfo = 68;
inline constexpr int kCodePage = 69;   // ALLOCATE reply, 4 digits
inline constexpr int kNameLen = 56;    // SET_TP_NAME, SET_PARTNER_LU_NAME, SET_SECURITY_PASSWORD
inline constexpr int kSecUsrLen = 60;  // SET_SECURITY_USER_ID
inline constexpr int kNewMode = 50;    // VUN_SET_UID
}  // namespace appc

// ======== gateway parameter block (form vun_cminit, 373 bytes): offsets
namespace vunparams {
inline constexpr int kLen = 373;
inline constexpr int kRfcDest = 0;  // 32 bytes
inline constexpr int kStreaming = 32;
inline constexpr int kDtBlock = 33;  // 45 bytes
inline constexpr int kCpicTimeout = 78;
inline constexpr int kKeepaliveTimeout = 82;
inline constexpr int kExportTrace = 86;
inline constexpr int kStartType = 87;
inline constexpr int kNetProtocol = 88;
inline constexpr int kLongLu = 105;  // 128 bytes, zero-terminated
inline constexpr int kLongLuLen = 128;
inline constexpr int kAddrLong = 233;     // 16 bytes
inline constexpr int kUser = 249;         // 12 bytes
inline constexpr int kSecPassword = 261;  // 8 bytes, masked in every dump
inline constexpr int kSecUsr = 273;       // 12 bytes
inline constexpr int kSecUsrLen = 285;
inline constexpr int kSecType = 289;
inline constexpr int kSendLength = 293;
inline constexpr int kReqLength = 297;
inline constexpr int kAddrIPv4 = 301;
inline constexpr int kLongTp = 309;  // 64 bytes, zero-terminated
inline constexpr int kLongTpLen = 64;
inline constexpr int kLongTpBlockLen = 64;   // SET_TP_NAME's block
inline constexpr int kLongLuBlockLen = 144;  // SET_PARTNER_LU_NAME's block
inline constexpr int kSendBlockLen = 8;      // VUN_SEND, AVUN_SEND: send length, requested length
}  // namespace vunparams

// ======== function codes (header byte 1)
enum : unsigned char {
    F_NO_REQUEST = 0,
    F_INITIALIZE_CONVERSATION = 1,
    F_ACCEPT_CONVERSATION = 3,
    F_ALLOCATE = 5,
    F_SEND_DATA = 7,
    F_ASEND_DATA = 8,
    F_RECEIVE = 9,
    F_ARECEIVE = 10,
    F_DEALLOCATE = 11,
    F_SET_TP_NAME = 13,
    F_SET_PARTNER_LU_NAME = 15,
    F_SET_SECURITY_PASSWORD = 17,
    F_SET_SECURITY_USER_ID = 19,
    F_SET_SECURITY_TYPE = 21,
    F_SET_CONVERSATION_TYPE = 23,
    F_EXTRACT_TP_NAME = 25,
    F_FLUSH = 27,
    F_VUN_ALLOCATE = 201,
    F_VUN_INIT = 202,
    F_VUN_SEND = 203,
    F_AVUN_SEND = 204,
    F_VUN_SYNC = 205,
    F_VUN_PING = 206,
    F_VUN_REGTP = 207,
    F_VUN_UNREGTP = 208,
    F_VUN_ACCPTP = 209,
    F_VUN_UNACCPTP = 210,
    F_VUN_CANCTP = 211,
    F_VUN_SET_UID = 212,
    F_VUN_CANCEL = 213,
    F_VUN_CANCELED = 214,
    F_VUN_STOP_STREAMING = 215,
    F_VUN_CONT_STREAMING = 216,
};

// Request type of a header as the trace names it (not a header byte).
enum : unsigned char { APPC_REQ = 1, APPC_RESPONSE = 2 };

// Info bits (byte 30).
inline constexpr unsigned char SYNC_CPIC_FUNCTION = 0x01;
inline constexpr unsigned char WITH_HOSTADDR = 0x02;
inline constexpr unsigned char WITH_GW_VUN_PARAMS_HDR = 0x04;
inline constexpr unsigned char CPIC_SYNC_REQ = 0x08;
inline constexpr unsigned char WITH_ERR_INFO = 0x10;
inline constexpr unsigned char DATA_WITH_TERM_OUTPUT = 0x20;
inline constexpr unsigned char DATA_WITH_TERM_INPUT = 0x40;
inline constexpr unsigned char KEMO_CPIC_LOGIN_WITH_TERM = 0x80;
// Info2 bits (byte 10).
inline constexpr unsigned char WITH_LONG_LU_NAME = 0x01;
inline constexpr unsigned char WITH_LONG_HOSTADDR = 0x02;
inline constexpr unsigned char GW_IMMEDIATE = 0x04;
inline constexpr unsigned char GW_SNC_ACTIVE = 0x08;
inline constexpr unsigned char SNC_INIT_PHASE = 0x20;
inline constexpr unsigned char GW_STATELESS = 0x40;
inline constexpr unsigned char GW_NO_STATE_CHECK = 0x80;
// Info3 bits (byte 16).
inline constexpr unsigned char GW_WITH_CODE_PAGE = 0x01;
inline constexpr unsigned char GW_ASYNC_RFC = 0x02;
inline constexpr unsigned char GW_CANCEL_HARD = 0x04;
inline constexpr unsigned char GW_CANCEL_SOFT = 0x08;
inline constexpr unsigned char GW_WITH_GUI_TIMEOUT = 0x10;
inline constexpr unsigned char GW_TERMIO_ERROR = 0x20;
inline constexpr unsigned char GW_EXTENDED_INIT_OPTIONS = 0x40;
inline constexpr unsigned char GW_DIST_TRACE = 0x80;
// Info4 bits (byte 21).
inline constexpr unsigned char GW_WITH_DBG_CTL = 0x01;
inline constexpr unsigned char GW_WITH_STREAMING = 0x02;
inline constexpr unsigned char GW_WITH_RFCDEST = 0x04;
// Vector bits (byte 31): functions carried by VUN_SEND and AVUN_SEND.
inline constexpr unsigned char F_V_INITIALIZE_CONVERSATION = 0x01;
inline constexpr unsigned char F_V_ALLOCATE = 0x02;
inline constexpr unsigned char F_V_SEND_DATA = 0x04;
inline constexpr unsigned char F_V_RECEIVE = 0x08;
inline constexpr unsigned char F_V_FLUSH = 0x10;

// ======== distributed-trace block (45 bytes; parameter block bytes 33..77)
inline constexpr int DT_BLOCK_LEN = 45;
namespace dtblock {
inline constexpr int kVersion = 0;
inline constexpr int kCreator = 1;  // 8 bytes, zero-terminated when shorter
inline constexpr int kCreatorLen = 8;
inline constexpr int kRootId = 9;   // 16 bytes
inline constexpr int kConnId = 25;  // 16 bytes
inline constexpr int kIdLen = 16;
inline constexpr int kCounter = 41;  // 4 bytes
}  // namespace dtblock

// The caller's identifiers of a conversation's distributed trace.
struct DISTRIBUTED_TRACING_1 {
    unsigned char version;
    VUN_UTF16 creator_id[8];  // zero-terminated when shorter
    unsigned char root_id[16];
    unsigned char connection_id[16];
    int counter;
};
// The block from the caller's identifiers (creator as UTF-8, at most 8 bytes).
void CpicDtFromCaller(unsigned char* block, const DISTRIBUTED_TRACING_1* dt);
// The block from the process's identifiers: the creator's 8 block bytes, the
// 16-byte root id, a connection id made of two readings of the clock in
// seconds, counter 1.
void CpicDtFromProcess(unsigned char* block, unsigned char version, const unsigned char* creator,
                       const unsigned char* root_id, uint32_t first_seconds, uint32_t second_seconds);
// Two clock readings as 16 upper-case hexadecimal characters ("%X" of each).
void CpicDtTimeId(unsigned char* id, uint32_t first_seconds, uint32_t second_seconds);
// The block from a started program's arguments: root and connection id as 32
// hexadecimal characters each (either case), the creator cut to 7 bytes and a
// zero byte, counter 1. False, and the block untouched, unless both ids have
// exactly 32 characters.
bool CpicDtFromArgs(unsigned char* block, unsigned char version, const VUN_UTF16* root_id,
                    const VUN_UTF16* connection_id, const VUN_UTF16* creator);
struct CONV_PROTO;
// The slot's block from the caller's identifiers, or without them from the
// process's (version, creator "CPIC", root id) with the current second as
// connection id and counter 1. name is the caller's name for the trace.
void STICreateDt(const VUN_UTF16* name, const DISTRIBUTED_TRACING_1* dt, CONV_PROTO* slot);
// The slot's block from the arguments DT_ROOT_ID=, DT_CONNECTION_ID= and
// DT_CREATOR_ID= of a program the gateway started, else as STICreateDt
// without identifiers.
void STIGetDt(const VUN_UTF16* name, CONV_PROTO* slot);

// ======== header versions and the parameter block
// Header length of a version: 76, 100, 100, 138, 78, 80 for 1..6, else 0.
int GwHdrLen2(unsigned char version);
int GwHdrLen(const unsigned char* header);
// Converts a version-6 message in place to the target version so that the
// header still ends where the data begin: returns the header's new start
// (up to 58 bytes before the old one: leave room there) and updates
// *message_length (header, data and parameter block). The same version, or
// a version without a length on either side, leaves the message unchanged.
unsigned char* GwOutCheck(unsigned char* header, unsigned char target_version, int* message_length);
// The same, keeping the header in place and moving the data behind it.
void GwOutCheck2(unsigned char* header, unsigned char target_version, int* message_length);
// Full length of the parameter block for the header's function; 0 without
// WITH_GW_VUN_PARAMS_HDR.
int Get_Vunparam_length(const unsigned char* header);
// Length of the parameter block as received: bytes 26..27, or the older
// form's length implied by function and info bits; 0 without the info bit.
unsigned long GwGet_Received_vun_params_ln(const unsigned char* header);
int GwGetVunParamsLength(const unsigned char* header);
// Checks a received message of *message_length bytes in an area of
// area_size bytes and widens an older, shorter parameter block to the full
// form (moving it to the end of the grown message) when the area has room.
// *params_length: the block's length afterwards. 0, or 240 (INVALID_LEN) when
// the message is shorter than its header (80 bytes) and block.
int GwCheckReceivedVunParams(unsigned char* header, int area_size, int* message_length, int* params_length);

// ======== names
// Value names: a constant text, or for an unnamed code its decimal text in a
// per-thread buffer of the function, valid until the thread's next call of it.
const VUN_UTF16* GwFuncName(unsigned char code);
const VUN_UTF16* GwGetConnStr(unsigned char type);
const VUN_UTF16* GwGetClientInfo(unsigned char info);
const VUN_UTF16* GwRequestStr(unsigned char request);
const VUN_UTF16* GwConnProt(unsigned char protocol);
const VUN_UTF16* GwStateName(int state);
const VUN_UTF16* GwRegStateName(int state);
const VUN_UTF16* GwConnState(int state);
const VUN_UTF16* GwGwState(unsigned char state);
const VUN_UTF16* GwSysState(int state);
const VUN_UTF16* GwWpState(int state);
const VUN_UTF16* GwGetConnType(unsigned char type);
const VUN_UTF16* GwGetAdmState(int state);
const VUN_UTF16* GwCpicDataReceived(int value);
const VUN_UTF16* GwCpicStatusReceived(int value);
const VUN_UTF16* GwCpicRqtsReceived(int value);
const VUN_UTF16* GwGetAppcRc(int code);
const VUN_UTF16* GwGetNetStat(int state);
const VUN_UTF16* GwGetCmdStr(unsigned char command);
const VUN_UTF16* GwGetVunRc(int code);
// Bit lists: the names of the set bits, lowest first, each but some last
// ones followed by a blank, into buffer (GW_BITS_TEXT_UNITS units); "" for a
// null buffer.
inline constexpr int GW_BITS_TEXT_UNITS = 256;
VUN_UTF16* GwGetInfo(unsigned char bits, VUN_UTF16* buffer);
VUN_UTF16* GwGetInfo2(unsigned char bits, VUN_UTF16* buffer);
VUN_UTF16* GwGetInfo3(unsigned char bits, VUN_UTF16* buffer);
VUN_UTF16* GwGetInfo4(unsigned char bits, VUN_UTF16* buffer);
VUN_UTF16* GwGetVector(unsigned char bits, VUN_UTF16* buffer);
VUN_UTF16* GwGetAcceptInfo(unsigned char bits, VUN_UTF16* buffer);
VUN_UTF16* GwGetAcceptInfo2(unsigned char bits, VUN_UTF16* buffer);
// The remote start kind's name copied into buffer (32 units); "" without one.
VUN_UTF16* GwPrintRemStart(int kind, VUN_UTF16* buffer);

// ======== dumps
// Hex dump of a gateway message with its passwords masked: the masked bytes
// are changed in a copy, never in the caller's message. charset as for
// DpPrintBin: 0 as is, 1 EBCDIC shown as ASCII, 2 ASCII shown as EBCDIC.
void GwPrAppc(FILE* trace, const VUN_UTF16* title, const unsigned char* message, int length, int charset,
              int write, int with_header);
void GwPrAppcAll(FILE* trace, const VUN_UTF16* title, const unsigned char* message, int length, int charset);
void GwPrAppc2All(FILE* trace, const VUN_UTF16* title, const unsigned char* message, int length, int charset);

// The header trace of one request (direction APPC_REQ, with its parameter
// block or null) or reply (APPC_RESPONSE) into the slot's trace at level 2.
// Fields the header's version lacks print as -1; lengths read from the
// message are kept inside their fields.
void STIAnalyzeAppcHdr(CONV_PROTO* slot, const unsigned char* header, const unsigned char* params,
                       int direction);
