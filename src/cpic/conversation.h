// Client conversations: initialise, the time-out calls, the release of a
// conversation, and the engine's steps behind them.
//
// Every call stores its CPI-C return code through rc when given and returns
// it; a failing call records its VUN-RC in the thread's error information.
// A failed initialise returns its slot: the count of open conversations is
// as before and no connection stays open.
#pragma once

#include <cstdio>

#include "cpic/cpic.h"
#include "names/names.h"
#include "runtime/u16types.h"

struct CONV_PROTO;
struct DISTRIBUTED_TRACING_1;

// Extended initialise options; VUN_INIT_OPTIONS fills the defaults.
struct CPIC_INIT_OPT {
    int cpic_timeout;            // above 0, or -2 (not set)
    int keepalive_timeout;       // 0 or above, or -2
    unsigned char export_trace;  // 0, 1, 2
    int start_type;              // 4 or less
    unsigned char net_protocol;  // set to 0 by initialise
    FILE* trace_stream;          // a private trace for this conversation
    int trace_level;
    int streaming;  // 1 asks the gateway for streaming
};
int VUN_INIT_OPTIONS(CPIC_INIT_OPT* opt);

// Initialise: the conversation id (8 bytes) into conv_id. Destination, LU,
// TP, gateway host and service may be null or empty; protocol ' ' means
// none; trace_level -1 none. Without a value the process defaults and then
// the side-information entry of dest complete it.
int STINIT(unsigned char* conv_id, const VUN_UTF16* dest, int* rc);
int VUN_STINIT2(unsigned char* conv_id, const VUN_UTF16* dest, const VUN_UTF16* lu, const VUN_UTF16* tp,
                const VUN_UTF16* host, const VUN_UTF16* serv, VUN_UTF16 protocol, int trace_level, int* rc);
int VUN_STINIT3(unsigned char* conv_id, const VUN_UTF16* dest, const VUN_UTF16* lu, const VUN_UTF16* tp,
                const VUN_UTF16* host, const VUN_UTF16* serv, VUN_UTF16 protocol, int trace_level,
                const CPIC_SNC_DATA* snc, int* rc);
int VUN_STINIT4(unsigned char* conv_id, const VUN_UTF16* dest, const VUN_UTF16* lu, const VUN_UTF16* tp,
                const VUN_UTF16* host, const VUN_UTF16* serv, VUN_UTF16 protocol, int trace_level,
                const CPIC_SNC_DATA* snc, CPIC_INIT_OPT* opt, int* rc);
int VUN_STINIT5(unsigned char* conv_id, const VUN_UTF16* dest, const VUN_UTF16* lu, const VUN_UTF16* tp,
                const VUN_UTF16* host, const VUN_UTF16* serv, VUN_UTF16 protocol, int trace_level,
                const CPIC_SNC_DATA* snc, CPIC_INIT_OPT* opt, void* user_data, int* rc);
int VUN_STINIT6(unsigned char* conv_id, const VUN_UTF16* dest, const VUN_UTF16* lu, const VUN_UTF16* tp,
                const VUN_UTF16* host, const VUN_UTF16* serv, VUN_UTF16 protocol, int trace_level,
                const CPIC_SNC_DATA* snc, CPIC_INIT_OPT* opt, void* user_data,
                const DISTRIBUTED_TRACING_1* dt, int* rc);

// A protocol character to its number (to_number non-zero) or back; 0 with
// *rc 19 and 769 "prot" for an unknown value.
int STIConvProtocol(int value, int* rc, int to_number);
// USER, else the own host name written into buffer, else null.
const VUN_UTF16* STIGetUsername(VUN_UTF16* buffer, int n);
// An LU that is a route string: LU, TP, gateway host and service behind it.
bool STIAnalyzeRoute(const VUN_UTF16* route, const VUN_UTF16* tp, VUN_UTF16* lu_out, int lu_size,
                     VUN_UTF16* tp_out, int tp_size, VUN_UTF16* host_out, int host_size, VUN_UTF16* serv_out,
                     int serv_size);
// Hands the outgoing address to NI when one was set; 0 or 20.
int STISetLocalAddr();
// The local address of later gateway connections (a host name or address
// of length units, below 128). 0; 19 with *func_rc 1 (null), 2 (length 0
// or less) or 3 (length 128 or more); 20 with the NI code of a failed
// resolution, the address in use unchanged.
int VUN_CMSETLOCALADDR(const VUN_UTF16* address, int length, int* func_rc);
// The outgoing address set for gateway connections; false while initial.
bool CpicGetOutgoingAdapter(NI_NODEADDR* out);

// Time-outs in ms; -1 waits without limit. Process-wide receive and connect
// time-outs, and one conversation's own receive time-out.
int VUN_CMTIMEOUT(int timeout, int* rc);
int VUN_CMCONNECTTIMEOUT(int timeout, int* rc);
int VUN_CMTIMEOUT2(const unsigned char* conv_id, int timeout, int* rc);

// Queries of one conversation (no prologue: the error information and the
// state stay): the NI handle of its I/O and the socket behind it (20 without
// a gateway connection); type 1 gateway host, 2 service, 3 destination (a
// copy the caller frees) or 4 header version.
int VUN_CMHANDLE(const unsigned char* conv_id, int* socket, int* rc);
int VUN_CMNIHANDLE(const unsigned char* conv_id, int* handle, int* rc);
int VUN_CMCONVINFO(const unsigned char* conv_id, int type, VUN_UTF16** s_info, int* i_info, int* rc);
// Entries 1 and 2 of the argument list VUN_CMACCP stored (no copy).
int VUN_CMGWHOST(const VUN_UTF16** host, int* rc);
int VUN_CMGWSERV(const VUN_UTF16** service, int* rc);
// Slots in use, the highest number in use, and the slot count; each may be null.
int VUN_CMGETCONVINFO(int* current, int* peak, int* max);
// The gateway's tcp and sna numbers into info[0] and info[1]; 20 with 236.
int VUN_STINFO(const VUN_UTF16* host, const VUN_UTF16* service, int* info, int* rc);
// Process settings: UNIX-domain sockets to a local gateway (read when the
// globals start; 19 below 0), taking the partner's trace level on accept,
// unanswered NI checks before a conversation is unresponsive (1..10000).
int VUN_CMUSEUDS(int on);
int VUN_CMACCEPT_REMOTE_TRACE(int on);
int VUN_CMNO_NICHECK(int count);

// A conversation's own trace: level and stream set (the CPI-C trace and
// other conversations unchanged; a later VUN_CMTRACE copies the process
// values into every slot again) and read (either pointer may be null).
int VUN_CMSETCONVTRACE(const unsigned char* conv_id, int level, FILE* stream, int* rc);
int VUN_CMGETCONVTRACE(const unsigned char* conv_id, int* level, FILE** stream, int* rc);
// Drops a conversation locally: its handle closed, nothing sent, the slot
// freed. An accepted conversation gives up its registration with it.
int VUN_CMDELETE(const unsigned char* conv_id, int* rc);
// The conversation's distributed-trace identifiers; the counter is the
// conversation's, not the one in its block.
int VUN_CMGETDT(const unsigned char* conv_id, DISTRIBUTED_TRACING_1* dt, int* rc);

// Local function codes of the conversation calls (the prologue and the
// state check take them; CpicFuncName names them).
enum : int {
    CPIC_F_CMALLC = 5,
    CPIC_F_CMSEND = 7,
    CPIC_F_CMRCV = 9,
    CPIC_F_CMDEAL = 11,
    CPIC_F_CMFLUS = 29,
    CPIC_F_VUN_SYNC = 46,
    CPIC_F_CMSRT = 47,
    CPIC_F_ACCPTP = 49,
    CPIC_F_UNREGTP = 51,
    CPIC_F_SNCNAME = 52,
    CPIC_F_ACLKEY = 53,
    CPIC_F_SNCNAMETOACLKEY = 54,
    CPIC_F_ACLKEYTOSNCNAME = 55,
    CPIC_F_SNCMODE = 57,
    CPIC_F_CANCEL = 59,
    CPIC_F_SENDERRINFO = 61,
    CPIC_F_SETCONVTRACE = 63,
    CPIC_F_DELETE = 64,
    CPIC_F_GETDT = 65,
    CPIC_F_GETTRACE = 66,
};

// The prologue of every conversation call: the id checked, the error
// information cleared (not for 61), the slot found and the state checked
// (not for 11). False when the call ends here with *result: 19 with 769 for
// a null id; for an unknown id 0 (11, 51) or 19 (with 473, but 61 records
// nothing); the state check's refusal.
bool STICpicProlog(const unsigned char* conv_id, int func, const VUN_UTF16* name, CONV_PROTO** slot,
                   int* result);
// Which call may follow which: 0, 20 (another call was interrupted; a trace
// line, no error information) or 25 with 471 (an accepted conversation
// waits for its first receive). *rc gets the same value.
int STIKEMOLocCheckState(const unsigned char* conv_id, int func, CONV_PROTO* slot, int* rc);
// The distributed-trace start line of a call at the slot's level 2 (an
// accepted conversation's says "STARTED: ").
void STITraceDtStart(CONV_PROTO* slot, const VUN_UTF16* name, const VUN_UTF16* label = u"START: ");
// The slot's message buffer, made when missing; false with 450 recorded.
bool STIAllocBuffer(CONV_PROTO* slot);

// Allocate: 0; 19; 20; 25; 26; 27; 10001 (the reply did not come in time:
// repeat STALLC, which sends nothing again, or deallocate); or the reply's
// code, which ends the conversation.
int STALLC(const unsigned char* conv_id, int* return_code);
// Deallocate: sends DEALLOCATE without reading a reply and releases the
// slot. 0 also for an unknown id; 17 or 18 from what the gateway still sent;
// 19 for a null id; 26; a failed send of held data's code (nothing more is
// sent then, the conversation as that send left it).
int STDEAL(const unsigned char* conv_id, int* return_code);
// Flush: sends FLUSH and keeps the conversation. 0; 19; 20 (the conversation
// is released); 25 when not allocated; 26; a failed send of held data's code.
int STFLUS(const unsigned char* conv_id, int* return_code);

// Sends the calling thread's error information (if any) with vun_rc as the
// gateway's code and cpic_rc in a DEALLOCATE, then releases the slot. 0; 19
// for a null or unknown id; a refused state's code; 26.
int VUN_CMSENDERRINFO(const unsigned char* conv_id, int vun_rc, int cpic_rc, int* return_code);
// Its steps for a known slot, also the refusals of an accepted conversation:
// the DEALLOCATE with the two codes and the thread's error record under the
// gateway's id, then the release (STIDEAL2). The send's result.
int STISendErrInfoAndRelease(CONV_PROTO* slot, int vun_rc, int cpic_rc);

// Release of a slot: drains what the gateway still sent, closes the
// handles and resets the slot, keeping errno and the thread's error
// information. 0, 17 or 18 from the drain. STIDEAL2 also keeps the error
// information of the caller's failure around the whole release.
int STIDEAL(CONV_PROTO* slot);
int STIDEAL2(CONV_PROTO* slot);

// SNC steps of a conversation. STISncGetEnv completes the slot's SNC record
// from the environment (flag 1: the program's arguments first), each field
// only while unset: 0, or 19 with 769 for a mode above 2 (STSncCheckMode).
// The set-ups make a session as initiator (mode 0: none) or acceptor: 0 with
// snc_active 1, or 20. STISncDone ends the session: 0 or the SNC code.
int STISncGetEnv(CONV_PROTO* slot, int flag);
int STSncCheckMode(CONV_PROTO* slot);
int STISncSetUpInit(CONV_PROTO* slot);
int STISncSetUpAccp(CONV_PROTO* slot);
int STISncDone(CONV_PROTO* slot);

// SNC queries. Each stores its code through rc when given; 19 with 769 for a
// null argument, 19 for an unknown conversation. VUN_CMSNCMODE: 1 when the
// conversation's session is set up, else 0. VUN_CMSNCNAME (length in units,
// the terminator included) and VUN_CMACLKEY (length in bytes; *key_length
// gets the needed length also when the buffer is short): the authenticated
// partner's name and ACL key; 20 with 765 without SNC, 764 without session,
// 770 for a short buffer; 27 without the thread's record. The conversions
// start the SNC layer with lib when nobody did (a later library is ignored):
// 0, or 20 (768 when no security is available). VUN_CMGETOWNNAME: the
// program's own name cut to the capacity *length minus 1, *length its units;
// 19 with 769 for a capacity below 1; 28 when the trace cannot start.
int VUN_CMSNCMODE(const unsigned char* conv_id, unsigned char* mode, int* rc);
int VUN_CMSNCNAME(const unsigned char* conv_id, VUN_UTF16* name, int length, int* rc);
int VUN_CMACLKEY(const unsigned char* conv_id, unsigned char* key, int length, int* key_length, int* rc);
int VUN_CMNAMETOACLKEY(const VUN_UTF16* lib, const VUN_UTF16* name, unsigned char* key, int length,
                       int* key_length, int* rc);
int VUN_CMACLKEYTONAME(const VUN_UTF16* lib, const unsigned char* key, int key_length, VUN_UTF16* name,
                       int length, int* rc);
int VUN_CMGETOWNNAME(VUN_UTF16* name, int* length, int* rc);
