// The data road of a client conversation: send with buffering, receive with
// its time-out and local buffer, the combined send and receive, cancel, and
// the characteristics set or extracted on an existing conversation.
//
// Every call stores its CPI-C return code through return_code when given and
// returns it; a failing call records its VUN-RC in the thread's error
// information. 10001 (CM_VUN_TIMEOUT_RETRY) leaves the conversation waiting
// for the same call again, which sends nothing new, or for VUN_CMCANCEL.
// One thread at a time may use a conversation.
#pragma once

#include "runtime/u16types.h"

struct CONV_PROTO;

// ======== send
// Up to 32000 bytes. With send buffering on, the data wait in the
// conversation until the next request takes them along. *rts is always 0
// on return. STSEND2 first sets the distributed-trace counter when
// dt_counter is 0 or more.
int STSEND(const unsigned char* conv_id, const unsigned char* buffer, int* send_length, int* rts,
           int* return_code);
int STSEND2(const unsigned char* conv_id, const unsigned char* buffer, int* send_length, int* rts,
            int dt_counter, int* return_code);

// ======== receive
// Values of the receive outputs.
enum : int {
    CM_NO_DATA_RECEIVED = 0,
    CM_DATA_RECEIVED = 1,
    CM_COMPLETE_DATA_RECEIVED = 2,
    CM_INCOMPLETE_DATA_RECEIVED = 3,
};
enum : int {
    CM_NO_STATUS_RECEIVED = 0,
    CM_SEND_RECEIVED = 1,
    CM_CONFIRM_RECEIVED = 2,
    CM_CONFIRM_SEND_RECEIVED = 3,
    CM_CONFIRM_DEALLOC_RECEIVED = 4,
};
enum : int { CM_REQ_TO_SEND_NOT_RECEIVED = 0, CM_REQ_TO_SEND_RECEIVED = 1 };
// Up to *requested_length (0..32000) bytes into buffer. Held data leave
// together with the request. A reply longer than the request is handed out
// in pieces by the following receives, each but the last marked
// CM_INCOMPLETE_DATA_RECEIVED. STRCV2 with pending_data non-zero sends no
// request (one is already out) and does not count a time-out.
int STRCV(const unsigned char* conv_id, unsigned char* buffer, const int* requested_length,
          int* data_received, int* received_length, int* status_received, int* rts, int* return_code);
int STRCV2(const unsigned char* conv_id, unsigned char* buffer, const int* requested_length,
           int* data_received, int* received_length, int* status_received, int* rts, int pending_data,
           int* return_code);
int STIRCV(const unsigned char* conv_id, unsigned char* buffer, const int* requested_length,
           int* data_received, int* received_length, int* status_received, int* rts, int pending_data,
           int* return_code);

// ======== combined send and receive
// Vector bits: 0x02 flush, 0x04 data, 0x08 receive (wait for the reply),
// 0x10 return without reading. function is the local code recorded when the
// reply wait times out. Data an earlier send holds leave first as a send of
// their own; when that send fails, its code is returned and nothing more
// leaves.
int STISEND(const unsigned char* conv_id, const unsigned char* data, unsigned char* receive_buffer,
            const int* send_length, const int* requested_length, int* data_received, int* received_length,
            int* status_received, int* rts, int* return_code, unsigned char function, int vector);
int VUN_CMVSEND(const unsigned char* conv_id, unsigned char* buffer, const int* send_length,
                const int* requested_length, int* data_received, int* received_length, int* status_received,
                int* rts, int* return_code, int vector);
// Initialise, the security settings (types 1 and 2), allocate and
// VUN_CMVSEND in one call; conv_id receives the new id.
int VUN_CMVINIT(unsigned char* conv_id, const VUN_UTF16* symbolic_destination, const VUN_UTF16* password,
                const int* password_length, const VUN_UTF16* user_id, const int* user_id_length,
                const int* security_type, unsigned char* buffer, const int* send_length,
                const int* requested_length, int* data_received, int* received_length, int* status_received,
                int* rts, int* return_code, int vector);

// ======== cancel
// Abandons a send or receive that returned 10001 (type 0 hard or 1 soft;
// both are sent soft) and waits for the gateway's confirmation, at most the
// conversation's receive time-out, else the connect time-out.
int VUN_CMCANCEL(const unsigned char* conv_id, const int* cancel_type, int* return_code);
// Answers a cancel the gateway sent (a reply with 10002): held data are
// dropped and sends are allowed again.
int VUN_CMCANCELED(const unsigned char* conv_id, int* return_code);

// ======== characteristics
// Set calls hand the value to the gateway in one message without reply;
// lengths count UTF-16 units. TP name at most 64, LU name 128, password 8,
// user id 12; security type 0..2, conversation type 0..1, receive type 0..1
// (checked only).
int STSTPN(const unsigned char* conv_id, const VUN_UTF16* tp_name, const int* tp_name_length,
           int* return_code);
int STSPLN(const unsigned char* conv_id, const VUN_UTF16* lu_name, const int* lu_name_length,
           int* return_code);
int STSCSP(const unsigned char* conv_id, const VUN_UTF16* password, const int* password_length,
           int* return_code);
int STSCSU(const unsigned char* conv_id, const VUN_UTF16* user_id, const int* user_id_length,
           int* return_code);
int STSCST(const unsigned char* conv_id, const int* security_type, int* return_code);
int STSCT(const unsigned char* conv_id, const int* conversation_type, int* return_code);
int STSRT(const unsigned char* conv_id, const int* receive_type, int* return_code);
// The partner's TP name into tp_name (64 units, not terminated);
// *tp_name_length the units written.
int STETPN(const unsigned char* conv_id, VUN_UTF16* tp_name, int* tp_name_length, int* return_code);
// Synchronises with the partner: one request and its reply.
int STSYNC(const unsigned char* conv_id, int* return_code);
// The process's own TP name for later conversations (0..64 units).
int STSLTP(const VUN_UTF16* tp_name, const int* tp_name_length, int* return_code);
