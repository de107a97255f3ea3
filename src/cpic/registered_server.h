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

// ======== the clock of probes and of the select-mask check
// Seconds of a monotonic clock; tests put their own clock in place (null
// restores the real one).
time_t CpicNowSeconds();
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

// Creates the process's select set and wakeup channel once: 0, 20 or 26.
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
