// The buffered layer's handle parameters (60 to 66), the record's small
// accessors and counts, and the trace dumps of a record and its out-queue.
#include "ni/buf/buf_support.h"

namespace {

using namespace nibuf;

// Indexed directly by the talk mode, so the order must follow the values of the constants. The
// setter checks the mode against the three known ones before it uses the table.
const VUN_UTF16* const NI_MODE_STR[] = {u"MESG_IO", u"RAW_IO", u"ROUT_IO"};

// Prints one line under the given level. The level test comes before the lock, so a dump that is
// switched off costs no locking.
template <class... Args>
void dumpLine(NITAB* h, int level, const VUN_UTF16* format, Args... args) {
    if (ct_level < level) return;
    DpLock();
    // EntLev is shared, so it is changed and put back while the lock is held. Otherwise the next
    // trace line would inherit this level.
    int saved = EntLev;
    EntLev = level;
    DpTrc(NiIEntryTf(h), format, args...);
    EntLev = saved;
    DpUnlock();
}

// Completes a line dumpLine began: no thread prefix, and no time stamp
// inside the line.
template <class... Args>
void dumpPiece(NITAB* h, int level, const VUN_UTF16* format, Args... args) {
    if (ct_level < level) return;
    DpLock();
    DpTrcNoTiNoThr(NiIEntryTf(h), format, args...);
    DpUnlock();
}

}  // namespace

// Returns 0 even for a parameter it does not know. Only *taken tells whether the value was filled
// in, so the caller has to check it. The record x must exist.
int NiBufIGetHdlParam(NITAB*, NI_XHDL* x, NI_PARAM_DATA* p, unsigned char* taken) {
    *taken = 1;
    switch (p->param) {
        case NIBUFHP_TALKMODE:
            p->datatype = NI_DT_RAW;
            p->value.raw_val = x->mTalkmode;
            break;
        case NIBUFHP_DATASENT:
            p->datatype = NI_DT_RAW;
            // Three answers: 0 for an empty out-queue, 1 if mDataSent is set, 2 if messages are
            // queued but the flag is not. Setting the same parameter clears the flag, so the
            // answer changes from 1 to 2 while the queue is not empty.
            p->value.raw_val = x->mpOutQueue == nullptr ? 0 : (x->mDataSent ? 1 : 2);
            break;
        case NIBUFHP_ALLOCFUNC:
            p->datatype = NI_DT_ALLOCFUNC;
            p->value.voidptr_val = reinterpret_cast<void*>(x->mpAllocFunc);
            break;
        case NIBUFHP_MAXQUEUE:
            p->datatype = NI_DT_UINT;
            p->value.uint_val = x->mMaxUserQueLen;
            break;
        case NIBUFHP_WARNQUEUE:
            p->datatype = NI_DT_UINT;
            p->value.uint_val = x->mWarnUserQueLen;
            break;
        case NIBUFHP_MAXMSGLEN:
            p->datatype = NI_DT_UINT;
            p->value.uint_val = x->mMaxMsgLen;
            break;
        default:
            *taken = 0;
    }
    return 0;
}

// A refused value still counts as taken: the parameter belongs to this layer and the error is its
// answer. Type and value are checked before a field is written, so a refusal leaves the record as
// it was.
int NiBufISetHdlParam(NITAB* h, NI_XHDL* x, const NI_PARAM_DATA* p, unsigned char* taken) {
    static const VUN_UTF16 pFuncName[] = u"NiBufISetHdlParam";
    *taken = 1;
    // Shared by the three queue and length limits. The value is stored as given, with no range
    // check and no comparison of the warning limit with the maximum.
    const auto uintParam = [&](uint32_t* field, const VUN_UTF16* line) {
        if (p->datatype != NI_DT_UINT)
            return refuse(__LINE__, u"%s: parameter invalid (pParamData->datatype != NI_DT_UINT)", pFuncName);
        *field = p->value.uint_val;
        // One level above the other parameter lines: level 2 with the handle's switch on, else 3.
        ni_internal::traceTo(NiIEntryTf(h), h->mTrace == 1 ? 2 : 3, line, pFuncName, h->mHdl, int(*field));
        return 0;
    };
    switch (p->param) {
        case NIBUFHP_TALKMODE: {
            if (p->datatype != NI_DT_RAW)
                return refuse(__LINE__, u"%s: parameter invalid (pParamData->datatype != NI_DT_RAW)",
                              pFuncName);
            unsigned char m = p->value.raw_val;
            if (m != NI_MESG_IO && m != NI_ROUT_IO && m != NI_RAW_IO)
                return refuse(
                    __LINE__,
                    u"%s: parameter invalid (pParamData->value.raw_val != NI_MESG_IO && "
                    u"pParamData->value.raw_val != NI_ROUT_IO && pParamData->value.raw_val != NI_RAW_IO)",
                    pFuncName);
            // With extension functions attached, raw mode is replaced by NI_ROUT_IO. The call
            // still succeeds, and a later query returns the mode stored, not the one asked for.
            if (m == NI_RAW_IO && x->mpExtFuncs != nullptr) m = NI_ROUT_IO;
            x->mTalkmode = m;
            hdlTrace(h, 2, u"%s: set talkmode of hdl %d to %s%s\n", pFuncName, h->mHdl, NI_MODE_STR[m],
                     x->mHandshake > 0 ? u" (saved)" : u"");
            return 0;
        }
        case NIBUFHP_BUFSTAT:
            if (p->datatype != NI_DT_RAW)
                return refuse(__LINE__, u"%s: parameter invalid (pParamData->datatype != NI_DT_RAW)",
                              pFuncName);
            // Buffering can only be switched off through this parameter, not on.
            if (p->value.raw_val != NI_BUFSTAT_OFF)
                return refuse(__LINE__,
                              u"%s: parameter invalid (pParamData->value.raw_val != NI_BUFSTAT_OFF)",
                              pFuncName);
            // After this call only the table entry h is used, no longer the record x.
            NiBufIClose(h, x);
            hdlTrace(h, 2, u"%s: hdl %d, bufstat %d\n", pFuncName, h->mHdl, int(NI_BUFSTAT_OFF));
            return 0;
        case NIBUFHP_DATASENT:
            // Type and value of the parameter are ignored; setting it is just a reset. With an
            // empty queue there is nothing to do, as the query answers 0 whatever the flag says.
            if (x->mpOutQueue != nullptr) x->mDataSent = 0;
            return 0;
        case NIBUFHP_ALLOCFUNC: {
            if (p->datatype != NI_DT_ALLOCFUNC)
                return refuse(__LINE__, u"%s: parameter invalid (pParamData->datatype != NI_DT_ALLOCFUNC)",
                              pFuncName);
            // The one place a function travels as a data pointer: the record's value field.
            auto fn = reinterpret_cast<NIBUF_ALLOC_FUNC>(p->value.voidptr_val);
            // A null function would crash the next receive.
            if (fn == nullptr)
                return refuse(__LINE__, u"%s: parameter invalid (allocation function == NULL)", pFuncName);
            x->mpAllocFunc = fn;
            hdlTrace(h, 2, u"%s: set alloc function for hdl %d to %p\n", pFuncName, h->mHdl,
                     p->value.voidptr_val);
            return 0;
        }
        case NIBUFHP_MAXQUEUE:
            return uintParam(&x->mMaxUserQueLen, u"%s: set max queue for hdl %d to %d\n");
        case NIBUFHP_WARNQUEUE:
            return uintParam(&x->mWarnUserQueLen, u"%s: set warn queue for hdl %d to %d\n");
        case NIBUFHP_MAXMSGLEN:
            return uintParam(&x->mMaxMsgLen, u"%s: set max message length for hdl %d to %d\n");
        default:
            *taken = 0;
            return 0;
    }
}

// Reads x without a test, so the record must exist. NiBufIGetExtText below accepts a null record
// and answers null for it.
void* NiBufIGetExt(NI_XHDL* x) { return x->mpExtCtx; }

const VUN_UTF16* NiBufIGetExtText(NI_XHDL* x) {
    return x != nullptr && x->mpExtFuncs != nullptr ? u"SNC" : nullptr;
}

// Returns the stored counter, which the dump compares with the buffers queued before mpCurrOut.
// NiBufGetTotalOutQueueLen walks the list itself and can give a higher number.
uint32_t NiBufIGetOutQueueLen(NI_XHDL* x) { return x->mUserQueueLen; }

// An invalid handle leaves the caller's variable untouched, while a handle whose buffer record
// cannot be had leaves 0 in it.
int NiBufGetTotalOutQueueLen(NI_HDL hdl, int* pOutQueueLen) {
    static const VUN_UTF16 pFuncName[] = u"NiBufGetTotalOutQueueLen";
    if (pOutQueueLen == nullptr)
        return refuse(__LINE__, u"%s: parameter invalid (pOutQueueLen == NULL)", pFuncName);
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return ni_internal::invalidHdlAt(kBufFile, __LINE__, pFuncName, hdl);
    *pOutQueueLen = 0;
    NI_XHDL* x = nullptr;
    if (int rc = NiBufIGetBufHdl(h, &x); rc != 0) return rc;
    int n = 0;
    // Runs to the end of the chain and does not stop at mpCurrOut, so a message being sent counts
    // as well if it is linked there.
    for (NIBUFFER* b = x->mpOutQueue; b != nullptr; b = b->pNext) ++n;
    *pOutQueueLen = n;
    return 0;
}

// The four switches choose the sections, which lets NiBufIDumpOutQueue leave out the heading after
// printing its own. The level is tested once up front, so the arguments are not gathered for
// nothing.
void NiBufIDumpHdlInfo(NITAB* h, NI_XHDL* x, int level, bool head, bool misc, bool sel, bool queues) {
    if (ct_level < level) return;
    if (head) dumpLine(h, level, u"\n%s: hdl %d\n", u"NiBufIDumpHdlInfo", h->mHdl);
    if (misc)
        dumpLine(h, level,
                 u"  Misc: mType 0x%x mStat 0x%x mTalkmode 0x%x mHandshake 0x%x mWritable 0x%x\n"
                 u"        mpAcceptedHdl %p\n        mMaxMsgLen %u mMaxUserQueLen %u mWarnUserQueLen %u\n",
                 unsigned(h->mType), unsigned(x->mStat), unsigned(x->mTalkmode), unsigned(x->mHandshake),
                 unsigned(x->mWritable), static_cast<void*>(x->mpAcceptedHdl), unsigned(x->mMaxMsgLen),
                 unsigned(x->mMaxUserQueLen), unsigned(x->mWarnUserQueLen));
    if (sel)
        dumpLine(h, level, u"  M/S:  mSetMode 0x%x mUserStat 0x%x mUserMode 0x%x\n", unsigned(x->mSetMode),
                 unsigned(x->mUserStat), unsigned(x->mUserMode));
    if (queues)
        dumpLine(h, level,
                 u"  IN:   mpFragIn %0p mpReadyIn %p\n  OUT:  mUserQueueLen %u\n        mpOutQueue %p "
                 u"mpNextUser %p "
                 u"mpCurrOut %p\n",
                 static_cast<void*>(x->mpFragIn), static_cast<void*>(x->mpReadyIn),
                 unsigned(x->mUserQueueLen), static_cast<void*>(x->mpOutQueue),
                 static_cast<void*>(x->mpNextUser), static_cast<void*>(x->mpCurrOut));
}

// Prints the queue from mpOutQueue along pNext and checks its links and counter on the way. An
// underscore marks mpNextUser and the sign > marks mpCurrOut. It changes nothing in the record.
void NiBufIDumpOutQueue(NITAB* h, NI_XHDL* x, int level) {
    if (x->mpOutQueue == nullptr || ct_level < level) return;
    dumpLine(h, level, u"\n%s: mpOutQueue for hdl %d\n", u"NiBufIDumpOutQueue", h->mHdl);
    NiBufIDumpHdlInfo(h, x, level, false, true, true, true);
    int count = 0;
    bool metNextUser = false;
    NIBUFFER* newer = nullptr;
    // Stops before mpCurrOut, which gets a line of its own below. The variable newer trails one
    // buffer behind, because pPrev of each buffer has to point to the one visited just before it,
    // and to null for the first.
    for (NIBUFFER* b = x->mpOutQueue; b != nullptr && b != x->mpCurrOut; newer = b, b = b->pNext) {
        bool isNext = b == x->mpNextUser;
        metNextUser |= isNext;
        dumpLine(h, level, u"%c%p (%d)", isNext ? u'_' : u' ', static_cast<void*>(b), int(b->len));
        ++count;
        // A wrong back link means the chain is damaged. Leaving the loop keeps a dump of such a
        // queue from running on through it, perhaps without end.
        if (b->pPrev != newer) {
            dumpPiece(h, level, u", prev %p, break loop\n", static_cast<void*>(b->pPrev));
            break;
        }
        dumpPiece(h, level, u"\n");
    }
    if (x->mpCurrOut != nullptr)
        dumpLine(h, level, u">%p (%d)\n", static_cast<void*>(x->mpCurrOut), int(x->mpCurrOut->len));
    // The buffer was not met in the walk, for instance because it is mpCurrOut itself or lies
    // behind a broken link. Its neighbours help to find where it belongs.
    if (x->mpNextUser != nullptr && !metNextUser)
        dumpLine(h, level, u"mpNextUser %p: prev %p, next %p\n", static_cast<void*>(x->mpNextUser),
                 static_cast<void*>(x->mpNextUser->pPrev), static_cast<void*>(x->mpNextUser->pNext));
    // With three buffers linked, the last of them being mpCurrOut, the count is 2 and the counter
    // should be 2 as well. A walk cut short by a broken link usually shows up here too.
    if (static_cast<uint32_t>(count) != x->mUserQueueLen)
        dumpLine(h, level, u"mUserQueueLen %d<>%d\n", int(x->mUserQueueLen), count);
    dumpLine(h, level, u"\n");
}
