// The select set's process-wide parts, shared by its creation, the posting
// threads and the waiting thread.
#pragma once

#include <atomic>
#include <cstdint>

class NISEL;
struct NI_WAKEUP_SERVER;
struct NI_WAKEUP_CLIENT;

// Set once under wakeup_cs; cpic_selset_initialized is raised last.
extern std::atomic<NISEL*> cpic_selset;
extern NI_WAKEUP_SERVER* cpic_wakeup_server;
extern NI_WAKEUP_CLIENT* cpic_wakeup_client;
extern std::atomic<int> cpic_server_nihdl;
extern std::atomic<unsigned char> cpic_selset_initialized;
// The set once it is complete, else null.
NISEL* CpicSelSet();

// A wakeup request: 32 bytes in the process's byte order. The slot is named
// by index and generation; bytes 16..23 travel as 0 and are not read.
inline constexpr int CPIC_WAKEUP_REQUEST_LEN = 32;
namespace wakeup {
inline constexpr int kHandle = 0;
inline constexpr int kMode = 4;
inline constexpr int kOp = 8;
inline constexpr int kSlot = 24;
inline constexpr int kGeneration = 28;
}  // namespace wakeup
// Test seam: the send of posted requests (null: the wakeup channel).
using CPIC_WAKEUP_SEND_FN = int (*)(const unsigned char* request, uint32_t length);
void CpicSetWakeupSendForTest(CPIC_WAKEUP_SEND_FN send);
// Lists a handle whose close waits for the select set (STISelDelete).
int STISelDeleteQueue(int hdl);
void CpicFillWakeupRequest(unsigned char* request, int handle, unsigned char mode, int op, int slot_index,
                           uint32_t generation);
