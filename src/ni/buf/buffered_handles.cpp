// The extension record of a buffered handle: creation and release, status,
// handshake counter and error state; the layer's start and stop, its external
// hooks and its global parameter (the heap limit).
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ni/buf/buf_support.h"
#include "ni/nisel.h"
#include "runtime/u16env.h"
#include "runtime/u16strtol.h"

// Keeps the extension record that makes a handle buffered, from NiBufIHdlInit, which hangs it and
// the operation table into the entry, to NiBufIClose, which gives back all it holds. In between,
// status, handshake count and saved error live in the record, and changes to the last two also
// update the select registration. Process-wide state is the write-mode flag, the heap limit and
// two external hooks that can be set once. The flag is read from the environment in NiBufIInit, so
// that has to run before the flag is relied on.
std::atomic<bool> nibuf_newWriteFlagModeOff{false};

namespace {

using namespace nibuf;

// Set by NiBufISetParam and read through NiBufIHeapLimit; it is atomic because it is shared by all
// handles.
std::atomic<uint32_t> warnUserHeapSize{0};
void (*pExtExitFunc)() = nullptr;
NIBUF_OPCODE_FUNC pExtProcOpCodeFunc = nullptr;

int closeOp(NITAB* h, NI_XHDL* x) { return NiBufIClose(h, x); }

// The entries are matched to NI_XHDL_OPS by position, so their order must follow that type. All
// buffered handles point to this one table, and none of them owns it.
const NI_XHDL_OPS bufHdlOps = {closeOp,           NiBufIRead,        NiBufIWrite,
                               NiBufIGetHdlParam, NiBufISetHdlParam, NiBufICheck};

}  // namespace

namespace nibuf {

Deadline::Deadline(int timeout) : timeout_(timeout), endMs_(0) {
    if (timeout > 0) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The monotonic clock keeps the deadline right when the system time is changed. With the
        // clock at 5000 ms and a time-out of 300, the end is 5300: left() gives 50 at 5250 and 0
        // at 5400.
        endMs_ = int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + timeout;
    }
}

int Deadline::left() const {
    if (timeout_ <= 0) return timeout_;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ms = endMs_ - (int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    // An expired deadline must give 0, not a negative number, because callers read a negative
    // time-out as one that never runs out.
    return ms > 0 ? static_cast<int>(ms) : 0;
}

// The marker is one shared object recognised by its address. Code that drops a ready buffer has to
// test for it first and must not pass it to NiBufFree.
bool isPingMarker(const NIBUFFER* b) { return b == &NIPING_BUFFER; }

}  // namespace nibuf

uint32_t NiBufIHeapLimit() { return warnUserHeapSize.load(); }

NIBUF_OPCODE_FUNC NiBufIExtOpCodeHook() { return pExtProcOpCodeFunc; }

int NiBufIInit() {
    // Only the presence of the variable counts; its value is not looked at.
    nibuf_newWriteFlagModeOff = getenvU16(u"NIBUF_NEW_WRITE_FLAG_MODE_OFF") != nullptr;
    if (nibuf_newWriteFlagModeOff.load()) ni_internal::traceLine(1, u"NiBufIInit: Write-Mode switched off\n");
    return 0;
}

int NiBufIExit() {
    if (pExtExitFunc != nullptr) pExtExitFunc();
    return 0;
}

int NiBufISetExtFunc2(void (*exitFunc)(), NIBUF_OPCODE_FUNC opCodeFunc, TRACE_HANDLE tfh,
                      unsigned char traceIt) {
    static const VUN_UTF16 pFuncName[] = u"NiBufISetExtFunc2";
    // One hook already set is enough to refuse both, so a pair is never mixed from two callers. A
    // call with two null hooks succeeds and leaves the slots open.
    if (pExtExitFunc != nullptr || pExtProcOpCodeFunc != nullptr) {
        errSet(__LINE__, NIECALL, u"%s: external functions already set", pFuncName);
        if (traceIt)
            ni_internal::traceTo(tfh, 3, u"%s: external functions already set (%p;%p)\n", pFuncName,
                                 reinterpret_cast<void*>(pExtExitFunc),
                                 reinterpret_cast<void*>(pExtProcOpCodeFunc));
        return NIECALL;
    }
    pExtExitFunc = exitFunc;
    pExtProcOpCodeFunc = opCodeFunc;
    return 0;
}

int NiBufISetExtFunc(void (*exitFunc)(), NIBUF_OPCODE_FUNC opCodeFunc, TRACE_HANDLE tfh) {
    static const VUN_UTF16 pFuncName[] = u"NiBufISetExtFunc";
    // The test is made here as well so that the error carries this function's name and goes to the
    // given trace as an error line. The call below can then pass 0 for traceIt.
    if (pExtExitFunc != nullptr || pExtProcOpCodeFunc != nullptr) {
        errSet(__LINE__, NIECALL, u"%s: external functions already set", pFuncName);
        ni_internal::locatedLineAt(
            kBufFile, DpTrcErr, tfh, __LINE__, u"%s: external functions already set (%p;%p)\n", pFuncName,
            reinterpret_cast<void*>(pExtExitFunc), reinterpret_cast<void*>(pExtProcOpCodeFunc));
        return NIECALL;
    }
    return NiBufISetExtFunc2(exitFunc, opCodeFunc, tfh, 0);
}

int NiBufISetParam(const NI_PARAM_DATA* p, unsigned char* taken) {
    static const VUN_UTF16 pFuncName[] = u"NiBufISetParam";
    *taken = 0;
    // A return of 0 with *taken at 0 tells the caller that the parameter is not handled here.
    // *taken is 1 even when the data type is then refused, since the parameter does belong to this
    // layer.
    if (p->param != NIP_BUF_MAX_BYTES) return 0;
    *taken = 1;
    if (p->datatype != NI_DT_UINT)
        return refuse(__LINE__, u"%s: parameter invalid (pParamData->datatype != NI_DT_UINT)", pFuncName);
    warnUserHeapSize = p->value.uint_val;
    ni_internal::traceLine(2, u"%s: set max heap to %d\n", pFuncName, int(p->value.uint_val));
    return 0;
}

int NiBufIGetParam(NI_PARAM_DATA* p, unsigned char* taken) {
    *taken = 0;
    if (p->param != NIP_BUF_MAX_BYTES) return 0;
    *taken = 1;
    p->datatype = NI_DT_UINT;
    p->value.uint_val = warnUserHeapSize.load();
    return 0;
}

int NiBufIGetBufHdl(NITAB* h, NI_XHDL** ppBufHdl) {
    // Only connection entries have the extension field; other states use the union otherwise.
    *ppBufHdl = (h->mType & 0xF0) == 0x30 ? h->con.mpXhdl : nullptr;
    if (*ppBufHdl == nullptr)
        return refuse(__LINE__, u"%s: parameter invalid (*ppBufHdl == NULL)", u"NiBufIGetBufHdl");
    return 0;
}

int NiBufIHdlInit(NITAB* h) {
    static const VUN_UTF16 pFuncName[] = u"NiBufIHdlInit";
    ni_internal::traceLine(3, u"%s: init for hdl %d\n", pFuncName, h->mHdl);
    // Either field being set means the entry already has an extension; overwriting it would lose
    // that record and everything it owns.
    if (h->con.mpXhdl != nullptr || h->con.mpXhdlOps != nullptr) {
        errSet(__LINE__, NIEINTERN, u"%s: called with filled extension", pFuncName);
        errLine(__LINE__, u"%s: called with filled extension (%p;%p)\n", pFuncName,
                static_cast<void*>(h->con.mpXhdl), static_cast<const void*>(h->con.mpXhdlOps));
        return NIEINTERN;
    }
    // Zeroed memory is what makes the queues, counters, modes and select link start out empty;
    // only fields with another start value are set below.
    auto* x = static_cast<NI_XHDL*>(std::calloc(1, sizeof(NI_XHDL)));
    if (x == nullptr) {
        errSet(__LINE__, NIEINTERN, u"%s: malloc failed for %d bytes", pFuncName, int(sizeof(NI_XHDL)));
        sysErrLine(__LINE__, u"%s: malloc failed for %d bytes (hdl %d\n", pFuncName, int(sizeof(NI_XHDL)),
                   h->mHdl);
        return NIEINTERN;
    }
    x->mStat = NIBUF_OK;
    x->mpAllocFunc = NiBufAlloc;
    x->mMaxMsgLen = NIBUF_MAXALLOC;
    x->mSendHdlPossible = NiISendHdlPossible(h) ? 1 : 0;
    // The entry owns the record from here on, and NiBufIClose releases it. Record and table are
    // set together because calls through the table expect both.
    h->con.mpXhdl = x;
    h->con.mpXhdlOps = &bufHdlOps;
    return 0;
}

void NiBufIFreeOutQueue(NITAB* h, NI_XHDL* x, const VUN_UTF16* fn) {
    // The ready part oldest first, then the rest from the newest on.
    while (x->mpCurrOut != nullptr && x->mpCurrOut != x->mpNextUser) {
        NIBUFFER* b = x->mpCurrOut;
        x->mpCurrOut = b->pPrev;
        if (b->pPrev != nullptr) b->pPrev->pNext = b->pNext;
        if (b->pNext != nullptr) b->pNext->pPrev = b->pPrev;
        // When the last buffer goes, the head must move too, or the second loop would free it
        // again.
        if (x->mpOutQueue == b) x->mpOutQueue = b->pNext;
        b->pNext = b->pPrev = nullptr;
        NiBufFree(&b);
    }
    x->mpCurrOut = nullptr;
    while (x->mpOutQueue != nullptr) {
        NIBUFFER* b = x->mpOutQueue;
        x->mpOutQueue = b->pNext;
        if (x->mpOutQueue != nullptr) x->mpOutQueue->pPrev = nullptr;
        b->pNext = b->pPrev = nullptr;
        NiBufFree(&b);
        // mUserQueueLen counts only buffers outside the ready part, so the first loop leaves it
        // alone. In the example above it falls from 2 to 0.
        --x->mUserQueueLen;
    }
    x->mpNextUser = nullptr;
    // A remainder means that count and queue had drifted apart; it is traced and reset so the
    // record can still be used.
    if (x->mUserQueueLen != 0) {
        errLine(__LINE__, u"%s: mUserQueueLen=%d after freeing queue\n", fn, int(x->mUserQueueLen));
        x->mUserQueueLen = 0;
    }
    ni_internal::traceLine(2, u"%s: freed out-queue (hdl %d, heap %u)\n", fn, h->mHdl,
                           unsigned(NiBufIHeapSize()));
}

int NiBufIClose(NITAB* h, NI_XHDL* x) {
    static const VUN_UTF16 pFuncName[] = u"NiBufIClose";
    // The external release hook runs first, while the record and its buffers are still complete.
    if (x->mpExtFuncs != nullptr && x->mpExtFuncs->release != nullptr)
        x->mpExtFuncs->release(h, x, x->mpExtCtx);
    ni_internal::traceLine(2, u"%s: clear buffered extension for hdl %d\n", pFuncName, h->mHdl);
    // An accepted handle still held here was never handed to a caller, so nobody else would close
    // it.
    if (x->mpAcceptedHdl != nullptr) {
        NiICloseHandle(x->mpAcceptedHdl, 1, 0);
        x->mpAcceptedHdl = nullptr;
    }
    std::free(x->mpPassHdlData);
    x->mpPassHdlData = nullptr;
    if (NISEL_IMPL* set = x->mpSelSet; set != nullptr && set->spec != nullptr) {
        unsigned pos = 0;
        if (x->mUserStat != 0 && set->spec->getSocketPos(&h->con.mSocket, &pos) == SI_OK)
            set->listRemove(&set->mBufList, static_cast<int>(pos));
        // The layer may have registered the socket with other modes than the user asked for. Once
        // the record is gone nothing would translate between them, so the user's own modes are put
        // back; READ also brings READ_PRI.
        if (x->mSetMode != x->mUserMode) {
            unsigned char m = x->mUserMode & (SISEL::READ | SISEL::WRITE);
            if (m & SISEL::READ) m |= SISEL::READ_PRI;
            set->spec->set(&h->con.mSocket, m, nullptr, 1);
        }
    }
    bool fragIn = x->mpFragIn != nullptr && x->mpFragIn->len > 0;
    if (fragIn || x->mpCurrOut != nullptr)
        ni_internal::traceLine(2, u"%s: called while buffer filled %c%c\n", pFuncName, fragIn ? u'r' : u'-',
                               x->mpCurrOut != nullptr ? u'w' : u'-');
    if (x->mpOutQueue != nullptr) NiBufIFreeOutQueue(h, x, pFuncName);
    NiBufFree(&x->mpFragIn);
    // The shared ping marker is only unlinked, while a real buffer is freed.
    if (isPingMarker(x->mpReadyIn))
        x->mpReadyIn = nullptr;
    else
        NiBufFree(&x->mpReadyIn);
    // The entry is detached before the memory goes, so it never points to a freed record. x is
    // invalid for the caller after this function.
    h->con.mpXhdl = nullptr;
    h->con.mpXhdlOps = nullptr;
    // The fill pattern replaces the old contents, so a stale pointer does not find believable
    // values.
    std::memset(x, 0x76, sizeof *x);
    std::free(x);
    return 0;
}

const VUN_UTF16* NiBufIStatusText(unsigned char stat, TRACE_HANDLE tfh) {
    static const VUN_UTF16* const texts[] = {u"OFF", u"CONN_WAIT", u"OK", u"ERR", u"ACCEPTING", u"SENDING"};
    // The status is the index into the table. A new status needs its text at the matching position
    // and a higher bound here.
    if (stat < 6) return texts[stat];
    ni_internal::traceTo(tfh, 1, u"%s: unknown status %d\n", u"NiBufIStatusText", int(stat));
    return u"???";
}

void NiBufISetStatus(NITAB* h, NI_XHDL* x, unsigned char stat) {
    if (x->mStat == stat) return;
    hdlTrace(h, 3, u"%s: hdl %d changed from %s to %s\n", u"NiBufISetStatus", h->mHdl,
             NiBufIStatusText(x->mStat, NiIEntryTf(h)), NiBufIStatusText(stat, NiIEntryTf(h)));
    x->mStat = stat;
}

namespace {

// Writes the ready part with time-out 0 around a handshake change; only a
// failure other than NIETIMEOUT counts.
int flushReady(NITAB* h, NI_XHDL* x, const VUN_UTF16* fn, bool stateCondition) {
    int rc = NiBufISendReadyQueue(h, x, 0);
    if (rc != 0 && rc != NIETIMEOUT) return rc;
    // A time-out is tolerated but traced, except when a handshake starts on a handle still in
    // NI_CONN_WAIT.
    if (rc == NIETIMEOUT && (!stateCondition || h->mType != NI_CONN_WAIT))
        ni_internal::traceLine(2, u"%s: ready-queue could not be freed (hdl %d)\n", fn, h->mHdl);
    if (x->mpFragIn != nullptr) warnLine(__LINE__, u"%s: hdl %d in fragment read\n", fn, h->mHdl);
    return 0;
}

}  // namespace

// Handshakes nest: on, on, off, off takes the counter through 1, 2, 1 and 0. Only the steps from 0
// to 1 and from 1 to 0 flush ready buffers and update the select registration.
int NiBufISetHS(NITAB* h, NI_XHDL* x, unsigned char on) {
    static const VUN_UTF16 pFuncName[] = u"NiBufISetHS";
    if (on) {
        // The flush comes before the counter changes, so when it fails the handshake state is as
        // it was and the call can be repeated.
        if (x->mHandshake == 0 && NiBufIHasReadyBuffers(h, x))
            if (int rc = flushReady(h, x, pFuncName, true); rc != 0) return rc;
        if (++x->mHandshake == 1) NiBufISelUpdateTraced(h, x, pFuncName);
    } else {
        // An "off" without a matching "on" is refused; decrementing would take the counter below
        // zero.
        if (x->mHandshake == 0) {
            errSet(__LINE__, NIEINTERN, u"%s: invalid status for hdl %d", pFuncName, h->mHdl);
            return NIEINTERN;
        }
        if (x->mHandshake == 1 && NiBufIHasReadyBuffers(h, x))
            if (int rc = flushReady(h, x, pFuncName, false); rc != 0) return rc;
        if (--x->mHandshake == 0) {
            NiBufISelUpdateTraced(h, x, pFuncName);
            if (x->mpOutQueue != nullptr) {
                // With the handshake over, the waiting output is tried at once without blocking. A
                // time-out is no failure, but another error is returned with the counter already
                // at 0.
                int rc = NiBufIEmptyOutQueue(h, x, 0);
                if (rc != 0 && rc != NIETIMEOUT) return rc;
            }
        }
    }
    hdlTrace(h, 2, u"handshake for hdl %d = %d\n", h->mHdl, int(x->mHandshake));
    return 0;
}

int NiBufISetError(NITAB* h, NI_XHDL* x, int rc) {
    static const VUN_UTF16 pFuncName[] = u"NiBufISetError";
    // The first error wins: later ones are returned to the caller but do not replace the saved
    // record.
    if (x->mStat == NIBUF_ERR) {
        hdlTrace(h, 2, u"%s: discarding error %d due to older error\n", pFuncName, rc);
        return rc;
    }
    hdlTrace(h, 3, u"%s: save rc %d in buffer (hdl %d)\n", pFuncName, rc, h->mHdl);
    // Unread input is given up, because the ready slot is needed for the error record.
    NiBufFree(&x->mpFragIn);
    if (isPingMarker(x->mpReadyIn))
        x->mpReadyIn = nullptr;
    else
        NiBufFree(&x->mpReadyIn);
    x->mStat = NIBUF_ERR;
    VUN_UTF16* record = nullptr;
    int units = 0;
    // The caller must have set the error record before this call, since its current contents are
    // what gets saved.
    int erc = ErrGetAttr(&record, &units);
    if (erc != 0 || record == nullptr || units <= 0) {
        errSet(__LINE__, NIEINTERN, u"%s: no error information found", pFuncName);
        errLine(__LINE__, u"%s: ErrGetAttr failed (rc=%d) for hdl %d\n", pFuncName, erc, h->mHdl);
    } else {
        NIBUFFER* copy = nullptr;
        // Lengths are in UTF-16 units, so 20 units take 40 bytes.
        uint32_t bytes = static_cast<uint32_t>(units) * 2;
        // If no buffer can be had, the ready slot stays empty, but the status is still NIBUF_ERR.
        if (NiBufAlloc(&copy, static_cast<int>(bytes), u"NIBUF") == 0) {
            std::memcpy(copy->space, record, bytes);
            copy->len = bytes;
            x->mpReadyIn = copy;
        }
    }
    // The select registration must follow the new status. If that fails, NIEINTERN replaces the
    // code passed in.
    if (NiBufISelUpdate(h, x, nullptr, 0, 0) != 0) return NIEINTERN;
    return rc;
}
