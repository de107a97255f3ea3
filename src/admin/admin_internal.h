// The conversion pairs of the built-in record kinds, for the registry.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>

#include "admin/admin.h"
#include "process/dptrc.h"

int AdCvtKernelUpdateInfoToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtKernelUpdateInfoToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecArfcNoreqToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecArfcNoreqToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecCheckServiceToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecCheckServiceToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecCountWpsToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecCountWpsToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecDbReconnectToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecDbReconnectToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecDelUserToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecDelUserToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecDpCallDelayedToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecDpCallDelayedToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecDpDumpNiHdlToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecDpDumpNiHdlToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecDpTraceChangeToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecDpTraceChangeToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecEmAdmToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecEmAdmToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecGeneralToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecGeneralToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecGeneral2ToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecGeneral2ToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecGeneral3ToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecGeneral3ToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecHandleAclToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecHandleAclToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecLoadInfoToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecLoadInfoToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecLoadInfoV2ToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecLoadInfoV2ToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecOAuthBuffResetToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecOAuthBuffResetToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecProfileToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecProfileToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecQueueToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecQueueToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecQueue2ToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecQueue2ToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecResetUsr02ToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecResetUsr02ToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecSecSessionTerminateToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecSecSessionTerminateToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecSecSessionUpdateToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecSecSessionUpdateToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecSelfidentToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecSelfidentToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecSessionRequestToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecSessionRequestToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecSetListParamToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecSetListParamToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecShrParamToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecShrParamToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecShutdownErrorToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecShutdownErrorToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecShutdownInfoToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecShutdownInfoToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecShutdownStateToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecShutdownStateToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecSoftCancelToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecSoftCancelToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecStartStopToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecStartStopToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecTbxDisplaceToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecTbxDisplaceToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecTestToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecTestToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecTimeinfoToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecTimeinfoToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecTmReconnectToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecTmReconnectToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecUsrLstToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecUsrLstToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecWpConfToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecWpConfToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecWpConf2ToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecWpConf2ToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecWpKillToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecWpKillToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtRecWpStatToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecWpStatToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtResetBufferedTableToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtResetBufferedTableToInt(const unsigned char* in, VUN_UTF16* out);
int AdCvtResetBufferedTableParamToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtResetBufferedTableParamToInt(const unsigned char* in, VUN_UTF16* out);

// The calling thread's reply block buffer of local execution (ad_scratch_len
// bytes), allocated at its first use; null when it cannot be had.
unsigned char* AdReplyScratch();

// The admin-storage pair (opcode 21).
int AdCvtRecRzlStrgToExt(VUN_UTF16* in, unsigned char* out);
int AdCvtRecRzlStrgToInt(const unsigned char* in, VUN_UTF16* out);

// Set by the local executor while it converts a reply for a peer with a
// foreign code page: the LGFAV texts then leave in EBCDIC. Per thread.
extern thread_local int ad_client_is_ex;

// The calling thread's request block buffer (ad_scratch_len bytes), allocated
// at its first use; a block the thread was building in it is dropped. Null
// when it cannot be had.
unsigned char* AdRequestScratch();

// The header checks of a received block (eye-catcher, version 0 or 1, record
// size 104, len = 36 + 104 x count in 64 bits), each failure with its error
// line; lenFormat is the line for a length that disagrees (who, len, 104 x
// count). 0 with *count set, or ADEHEAD_DESTROYED. Safe on any len.
int AdCheckBlkHeader(const AD_BLOCK* block, int len, const VUN_UTF16* who, const VUN_UTF16* lenFormat,
                     int* count);

// The lock of local execution and of every admin storage: recursive, since
// the storage file's load runs the executor inside it.
std::recursive_mutex& AdMutex();

// An error line at level 1 with its source location.
template <class... A>
void AdErrLine(const VUN_UTF16* file, int line, const VUN_UTF16* format, A... args) {
    if (ct_level.load(std::memory_order_relaxed) < 1) return;
    DpLock();
    CTrcSaveLocation(file, line);
    DpTrcErr(tf.load(), format, args...);
    DpUnlock();
}

// Big-endian 32-bit fields of bodies, at any alignment.
inline int AdGetBig32(const unsigned char* p) {
    return static_cast<int>(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
}
inline void AdPutBig32(unsigned char* p, int v) {
    const uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<unsigned char>(u >> 24);
    p[1] = static_cast<unsigned char>(u >> 16);
    p[2] = static_cast<unsigned char>(u >> 8);
    p[3] = static_cast<unsigned char>(u);
}

// Small helpers several files of the folder share; each unit gets its own copy.
namespace {
inline bool AdIsGroupRecord(const VUN_UTF16* value) {
    static const VUN_UTF16 eye[] = u"LG_EYECAT";
    return std::memcmp(value, eye, 9 * sizeof(VUN_UTF16)) == 0;
}
inline bool AdTraced(int n) { return ct_level.load(std::memory_order_relaxed) >= n; }
constexpr int kAdDefaultSlots = 200;
constexpr int kAdValueOffset = 44;
}  // namespace
