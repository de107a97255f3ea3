// The NiSel* functions: argument checks, then one operation of the set.
#include "ni/nisel.h"
#include "ni/nisel_trace.h"

namespace {

// Gives callers plain functions over the NISEL interface: arguments are checked here and the set
// object does the work. A set is made by one of the creation functions, filled with NiSelSet,
// waited on with NiSelSelect, then drained by repeated NiSelNext calls, and ended by
// NiSelDestroySet. No state is kept on this side. A null set is recorded as NIEINVAL through
// nullSet; where the return value cannot carry that code, as in NiSelNext, the function answers
// with a value of its own.
int nullSet(int srcLine, const VUN_UTF16* fn) {
    return nisel_trc::fail(srcLine, NIEINVAL, u"%s: parameter invalid (pSet == NULL)", fn);
}

}  // namespace

int NiSelNewSet(NISEL** pNewSelSet) { return NiSelNewSet2(pNewSelSet, 2048); }

int NiSelNewSet2(NISEL** pNewSelSet, int maxSockets) {
    static const VUN_UTF16 fn[] = u"NiSelNewSet2";
    // The caller's pointer is nulled right after this check, so a later failure leaves it null
    // rather than holding an old value.
    if (pNewSelSet == nullptr)
        return nisel_trc::fail(__LINE__, NIEINVAL, u"%s: parameter invalid (pNewSelSet == NULL)", fn);
    *pNewSelSet = nullptr;
    // This has to come before the cast to unsigned, where -1 would turn into a request for
    // 4294967295 sockets.
    if (maxSockets < 0)
        return nisel_trc::fail(__LINE__, NIEINVAL, u"%s: parameter invalid (maxSockets < 0)", fn);
    NISEL_IMPL* set = nullptr;
    if (int rc = NiSelICreateSet(&set, unsigned(maxSockets), nullptr); rc != 0) return rc;
    *pNewSelSet = set;
    return 0;
}

int NiSelNewSet3(NISEL** pNewSelSet, int maxSockets, const unsigned char* pImpl) {
    static const VUN_UTF16 fn[] = u"NiSelNewSet3";
    if (pNewSelSet == nullptr)
        return nisel_trc::fail(__LINE__, NIEINVAL, u"%s: parameter invalid (pNewSelSet == NULL)", fn);
    *pNewSelSet = nullptr;
    if (maxSockets < 0)
        return nisel_trc::fail(__LINE__, NIEINVAL, u"%s: parameter invalid (maxSockets < 0)", fn);
    // A null pImpl is valid and gives the poll set; the null test stands first because the
    // comparisons dereference the pointer.
    if (pImpl != nullptr && *pImpl != SISEL_IMPL::POLL && *pImpl != SISEL_IMPL::SELECT &&
        *pImpl != SISEL_IMPL::F_CONN)
        return nisel_trc::fail(
            __LINE__, NIEINVAL,
            u"%s: parameter invalid (pImpl != NULL && *pImpl != SISEL_IMPL::POLL && *pImpl != "
            u"SISEL_IMPL::SELECT && *pImpl != SISEL_IMPL::F_CONN)",
            fn);
    NISEL_IMPL* set = nullptr;
    if (int rc = NiSelICreateSet(&set, unsigned(maxSockets), pImpl); rc != 0) return rc;
    *pNewSelSet = set;
    return 0;
}

int NiSelDestroySet(NISEL** pSelSet) {
    if (pSelSet == nullptr)
        return nisel_trc::fail(__LINE__, NIEINVAL, u"%s: parameter invalid (pSelSet == NULL)",
                               u"NiSelDestroySet");
    // The caller's pointer is nulled before the delete. Calling again with the same variable
    // deletes a null pointer, which does nothing, and returns 0.
    NISEL* set = *pSelSet;
    *pSelSet = nullptr;
    delete set;
    return 0;
}

int NiSelSet(NISEL* pSet, int hdl, unsigned char mode, const void* data) {
    static const VUN_UTF16 fn[] = u"NiSelSet";
    if (pSet == nullptr) return nullSet(__LINE__, fn);
    if (NiIHdlToEntry(hdl) == nullptr) return nisel_trc::invalidHdl(__LINE__, fn, hdl);
    return pSet->set(hdl, mode, data, 0);
}

int NiSelClear(NISEL* pSet, int hdl, unsigned char mode) {
    static const VUN_UTF16 fn[] = u"NiSelClear";
    if (pSet == nullptr) return nullSet(__LINE__, fn);
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return nisel_trc::invalidHdl(__LINE__, fn, hdl);
    // Clearing a handle that is not in the set counts as success and changes nothing.
    if (pSet->isMember(hdl) != 1) return 0;
    // Mode 255 stands for the whole membership, so the handle is taken out without looking at its
    // single mode bits.
    if (mode == 255) {
        pSet->remove(hdl, 1);
        return 0;
    }
    // Bits that do not apply to the kind of handle are masked out instead of rejected. A listen
    // handle keeps just CONNECT, so a read request on it clears nothing; CONNECT counts for a
    // connection only when it has a buffered extension.
    if (h->mType == NI_LISTEN || h->mType == NI_RI_LISTEN)
        mode &= NISEL::CONNECT;
    else if (h->con.mpXhdl != nullptr)
        mode &= NI_READ | NI_WRITE | NISEL::CONNECT;
    else
        mode &= NI_READ | NI_WRITE;
    if (int rc = pSet->clear(hdl, mode); rc != 0) return rc;
    // Starts non-zero so that a getMode call that stores nothing cannot look like an empty mode
    // and cause the removal below.
    unsigned char m = 1;
    pSet->getMode(hdl, &m);
    if (m == 0) pSet->remove(hdl, 1);
    return 0;
}

int NiSelClearSet(NISEL* pSet) {
    if (pSet == nullptr) return nullSet(__LINE__, u"NiSelClearSet");
    return pSet->removeAll(0);
}

int NiSelSelect(NISEL* pSet, int timeoutMs) {
    if (pSet == nullptr) return nullSet(__LINE__, u"NiSelSelect");
    unsigned count = 0;
    if (int rc = pSet->select(timeoutMs, &count); rc != 0) return rc;
    // The set reports a wait without ready handles as success with count 0; here that becomes
    // NIETIMEOUT. The same code results when select gives up after passes that only recalled.
    return count == 0 ? NIETIMEOUT : 0;
}

int NiSelNext(NISEL* pSet, unsigned char* read, unsigned char* write, unsigned char* connect,
              const void** data) {
    if (pSet == nullptr) {
        nullSet(__LINE__, u"NiSelNext");
        return -1;
    }
    int hdl = -1;
    // A result of -1 means either a failure or the end of the ready handles, since next succeeds
    // with hdl -1 at the end.
    if (pSet->next(read, write, connect, &hdl, data) != 0) return -1;
    return hdl;
}

int NiSelIsMember(NISEL* pSet, int hdl) {
    static const VUN_UTF16 fn[] = u"NiSelIsMember";
    if (NiIHdlToEntry(hdl) == nullptr) return nisel_trc::invalidHdl(__LINE__, fn, hdl);
    if (pSet == nullptr) return nullSet(__LINE__, fn);
    // Errors share the int with the answer, so compare the result with 1 instead of testing for
    // non-zero.
    return pSet->isMember(hdl);
}

int NiSelGetError(NISEL* pSet) {
    if (pSet == nullptr) {
        nullSet(__LINE__, u"NiSelGetError");
        return 0;
    }
    return pSet->getError();
}

const VUN_UTF16* NiSelGetSelTypeNameString(NISEL* pSet) {
    if (pSet == nullptr) {
        nullSet(__LINE__, u"NiSelGetSelTypeNameString");
        return nullptr;
    }
    return pSet->getClassName();
}

void NiSelDump(NISEL* pSet, FILE* pFile) {
    static const VUN_UTF16 fn[] = u"NiSelDump";
    if (pSet == nullptr) {
        nullSet(__LINE__, fn);
        return;
    }
    if (pFile == nullptr) {
        nisel_trc::fail(__LINE__, NIEINVAL, u"%s: parameter invalid (pFile == NULL)", fn);
        return;
    }
    pSet->dump(pFile);
}

unsigned NiSelGetMaxSocketNoForSelectSetType(const unsigned char* pImpl) {
    return SiSelGetMaxSocketNoForSelectSetType(pImpl);
}
