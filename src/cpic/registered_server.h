// Registered server programs: a program name registered at the gateway,
// conversations accepted on the registration's connection, one select set per
// process in which one thread waits for all registrations and select-served
// conversations, the liveness probes of those connections, and programs the
// gateway started.
//
// Every call stores its CPI-C return code through rc when given and returns
// it. A registration made with VUN_CMREGTP3 is known by its NI handle; one
// made with VUN_CMREGTP or VUN_CMREGTP2 by the socket number of that handle.
#pragma once

#include <ctime>

#include "cpic/cpic.h"

struct CONV_PROTO;

// The registration state of a slot (GwRegStateName names it).
enum GW_REG_STATE : int {
    REG_NOT_USED = 0,
    REG_INIT = 1,
    REG_WAITING = 2,
    REG_RUNNING = 3,
    REG_SECU_ERROR = 4,
    REG_NOREG_ERROR = 5,
    REG_NORULE_ERROR = 6,
};

// Registration answers of the gateway: 8 bytes of signed 16-bit numbers.
inline constexpr int GW_NO_REGISTRATION_LN = 8;
// A program name fits 63 bytes and its zero in the registration block.
inline constexpr int CPIC_REG_TP_MAX = 64;
inline constexpr int CPIC_REG_HOST_MAX = 2048;
// Registration handles and the 7 digits of the registration's id.
inline constexpr int CPIC_REG_HDL_MAX = 9999999;

// ======== registration
// Registers tp at the gateway: 0 with the handle; 19 (a missing, empty or
// too long text, '*' in the name), 20 (the connect failed), 27, or the slot
// table's code. VUN_CMREGTP3 first creates the select set.
int VUN_CMREGTP(const VUN_UTF16* tp, const VUN_UTF16* gwhost, const VUN_UTF16* gwserv, int* handle, int* rc);
int VUN_CMREGTP2(const VUN_UTF16* tp, const VUN_UTF16* gwhost, const VUN_UTF16* gwserv, int* handle,
                 const CPIC_SNC_DATA* snc, int* rc);
int VUN_CMREGTP3(const VUN_UTF16* tp, const VUN_UTF16* gwhost, const VUN_UTF16* gwserv, int* handle,
                 const CPIC_SNC_DATA* snc, int* rc);
// Withdraws a registration: 0 (also for a handle without registration); 19
// (no NI socket, a conversation runs: 773); 20 (the close failed); 25 with
// 773 while another call works on the registration; VUN_CMUNREGTP3 28
// before any select set exists.
int VUN_CMUNREGTP(int handle, int* rc);
int VUN_CMUNREGTP3(int handle, int* rc);
// The gateway's count of the registrations of tp and their states, and the
// cancellation of all of them: 0; 19; 20 (no answer of 8 bytes).
int VUN_CMNOREGTP(const VUN_UTF16* tp, const VUN_UTF16* gwhost, const VUN_UTF16* gwserv, int* total,
                  int* init, int* waiting, int* running, int* rc);
int VUN_CMCANCREGTP(const VUN_UTF16* tp, const VUN_UTF16* gwhost, const VUN_UTF16* gwserv, int* total,
                    int* canceled, int* rc);

// mode 0: the handle is a socket number, 1: an NI handle served through the
// select set. caller names the public call in traces and errors.
int STIRegTp(const VUN_UTF16* tp, const VUN_UTF16* gwhost, const VUN_UTF16* gwserv, int* handle,
             const CPIC_SNC_DATA* snc, unsigned char mode, const VUN_UTF16* caller, int* rc);
int STIUnRegTp(int handle, unsigned char mode, const VUN_UTF16* caller, int* rc);
// Gives a registration up: its handle closed, CPIC_STAT_INIT, the slot reset.
void CpicRegGiveUp(CONV_PROTO* reg);
// The registration's id from its handle: "N" (mode 1) or "H" and 7 digits.
void CpicRegConvId(unsigned char* id, unsigned char mode, int ni_hdl);

// One call at a time on a registration (accept, withdraw, unregister): held
// while a call works on it. A claim that fails has recorded 773 for caller
// (the call returns 25). The release leaves a slot reset meanwhile alone.
class CpicRegBusy {
public:
    CpicRegBusy(CONV_PROTO* reg, const VUN_UTF16* caller);
    ~CpicRegBusy();
    CpicRegBusy(const CpicRegBusy&) = delete;
    CpicRegBusy& operator=(const CpicRegBusy&) = delete;
    bool held() const { return held_; }

private:
    CONV_PROTO* reg_;
    unsigned generation_ = 0;
    bool held_ = false;
};

// ======== accept
// Waits up to timeout seconds (negative: without limit; -2 only arms the
// registration and returns 0 with 8 blanks) for the gateway's next message:
// 0 with the new conversation's id; 10001 time-out; 10003 (select mode) a
// ping; 18 the gateway cancelled the registration (gone then); 17, 19, 20,
// 25 (773: a conversation runs, or another call works on it), 26, 27, 28.
// VUN_CMACCPTP3 keeps user_data with the handle for VUN_CMGETNEXTHDL.
int VUN_CMACCPTP(int handle, int timeout, unsigned char* conv_id, int* rc);
int VUN_CMACCPTP3(int handle, int timeout, unsigned char* conv_id, void* user_data, int* rc);
// Withdraws an outstanding accept request: 0; 19; 20 (not sent: the
// registration is given up); 25 (none outstanding); VUN_CMUNACCPTP3 28
// before any select set exists.
int VUN_CMUNACCPTP(int handle, int* rc);
int VUN_CMUNACCPTP3(int handle, int* rc);
int STICmAccpTp(int handle, int timeout, unsigned char* conv_id, unsigned char mode, const VUN_UTF16* caller,
                void* user_data, int* rc);
int STICmUnaccpTp(int handle, unsigned char mode, const VUN_UTF16* caller, int* rc);
// The release of an accepted or started conversation, before its close:
// true when the slot only needs its reset (the handles stay with the
// registration); *skip_drain when the close must not read again.
bool CpicReleaseServed(CONV_PROTO* slot, int* result, bool* skip_drain);

// ======== started programs
// The accept of a program started by the gateway: from the arguments
// VUN_CMACCP stored, either the conversation the gateway started it for
// ("GWHOST=", "GWSERV=", "CONVID=", or the first three arguments), or with
// "TP=" a registration under that name and one accepted conversation, which
// unregisters when it ends. 0 with the id; 17..28 as the steps give.
int STACCP(unsigned char* conv_id, int* rc);

// ======== liveness
// The probe policy of registrations: period 10..86400 s, write time-out
// 0 or more ms, reply only with probes on; VUN_CMSETPING2 also the reply
// time-out (0, or 10..3600 s with probes and reply on). 0 or 19.
int VUN_CMSETPING(int on, int reply, int period, int write_timeout, int* rc);
int VUN_CMSETPING2(int on, int reply, int reply_timeout, int period, int write_timeout, int* rc);
void STIInitPingParameters(CONV_PROTO* slot);
// One probe decision: 0, NIETIMEOUT (written in part), 28, or the NI code.
int STISendConvNiping(CONV_PROTO* slot, time_t now, unsigned char force);
// Probes the waiting select-served registrations: 0 or the last failure.
int STISendNiping(time_t now);
// The pause between two tries of a probe that timed out; tests put their own
// in place (null restores NiWait).
void CpicProbePause(int ms);
void CpicSetProbePauseForTest(void (*pause)(int ms));

// ======== the clock of probes and of the select-mask check
// Seconds of a monotonic clock; tests put their own clock in place (null
// restores the real one).
time_t CpicNowSeconds();
// The same clock in milliseconds (a test clock's seconds times 1000).
long long CpicNowMillis();
void CpicSetClockForTest(time_t (*now)());

// ======== select set
// The select status of a slot (CpicStatOpcode2Str names it).
enum CPIC_STATUS : int {
    CPIC_STAT_INIT = 0,
    CPIC_STAT_ADD = 1,
    CPIC_STAT_SUB = 2,
    CPIC_STAT_DEL = 3,
    CPIC_STAT_GET = 4,
    CPIC_STAT_RUN3 = 5,
    CPIC_STAT_SEL = 6,
    CPIC_STAT_CALLER = 7,
    CPIC_STAT_RUN = 8,
    CPIC_STAT_WAIT = 9,
};
const VUN_UTF16* CpicStatOpcode2Str(int status);

// Waits up to timeout ms (negative: without limit) until a handle is ready:
// 0 (also after a time-out in which a probe failed: VUN_CMGETNEXTHDL then
// hands out the unresponsive handle); 10001 time-out; 26 the wait failed;
// STIInitSelSet's code when the set cannot be made.
int VUN_CMLISTEN(int timeout, int* rc);
// The next ready handle, each handed out once (handles of partners that
// stopped answering first), with the pointer its accept or listen stored;
// -1 with 0 when none is ready. 19 without handle, 28 before any select set.
int VUN_CMGETNEXTHDL(int* handle, void** user_data, int* rc);
// Sends what the conversation must send before its next receive (held data
// with the receive request, or the receive request) and returns at once; the
// answer makes its handle ready in the set, and the next receive reads it.
// requested_length null: 32000. 0; 19 (length outside 0..32000); 28 before
// any select set; the prologue's code.
int VUN_CMLISTEN3(const unsigned char* conv_id, const int* requested_length, int* rc);
// Sets the hook called before blocking gateway I/O (null removes it); 0.
using CPIC_SOCK_WAITER_HOOK = int (*)(int socket, int timeout, int mode);
int VUN_CPIC_SET_SOCK_WAITER(CPIC_SOCK_WAITER_HOOK waiter);
// Applies requests older than the check time-out whose datagram was lost;
// *changed tells what was repaired (0 nothing). Always 0.
int STICheckSelectMask(time_t now, int* changed);
// The io handle of the first slot that turned unresponsive and was not yet
// reported, or -1.
int STICheckConvProto4UnResponsive();

// Creates the process's select set and wakeup channel once: 0, 20 or 26, or
// the code of the globals' start. A failed attempt is repeated by the next call.
int STIInitSelSet(int* rc);
// True once the select set is complete.
bool CpicSelSetReady();
// Requests to the waiting thread; the NI code of the post. A failed post
// leaves status and time set, and the select-mask check applies it later.
int STISelSet(CONV_PROTO* slot, int handle, unsigned char mode, void* user_data);
int STISelClear(CONV_PROTO* slot, int handle, unsigned char mode);
int STISelDelete(CONV_PROTO* slot, int handle);
int STISetStatus(int status, CONV_PROTO* slot, const VUN_UTF16* caller);
CONV_PROTO* STISearchConvFromHdl(int handle);
