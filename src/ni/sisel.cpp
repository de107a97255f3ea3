// Socket select sets: the facade, the type byte mapping and the function interface.
#include "ni/sisel.h"

#include <new>

#include "ni/sisel_trace.h"

// Plain variables holding copies of the class constants, for callers that use the function
// interface.
unsigned char SISEL_READ = SISEL::READ, SISEL_READ_PRI = SISEL::READ_PRI, SISEL_WRITE = SISEL::WRITE,
              SISEL_INVAL_SOCK = SISEL::INVAL_SOCK, SISEL_SOCK_ERROR = SISEL::SOCK_ERROR;

namespace {
constexpr const VUN_UTF16* kSiselModule = u"base/si/sixxsel";
}

// Turns the caller's implementation byte into a set type, where 0 means failure. A null pointer
// selects the default, type 1 (poll), and F_CONN leads to the same type. The implementation byte
// and the returned type are separate numberings and must not be mixed.
SI_SELECT_SET_TYPE SiSelGetSelectSetType(const unsigned char* pImpl) {
    int err = 0;
    // The socket layer is initialised before any type is handed out, so a failing SiInit shows up
    // as type 0 even for a valid byte.
    if (SiInit(&err) != SI_OK) return 0;
    if (pImpl == nullptr) return 1;
    switch (*pImpl) {
        case SISEL_IMPL::POLL:
        case SISEL_IMPL::F_CONN:
            return 1;
        case SISEL_IMPL::SELECT:
            return 3;
        default:
            sisel_trc::err(kSiselModule, __LINE__, u"%s: invalid implementation type %d\n",
                           u"SiSelGetSelectSetType", int(*pImpl));
            return 0;
    }
}

const VUN_UTF16* SiSelGetTypeNameForSelectSetType(SI_SELECT_SET_TYPE type) {
    switch (type) {
        case 1:
            return u"SI_SEL_TYPE_POLL";
        case 2:
            return u"SI_SEL_TYPE_EPOLL";
        case 3:
            return u"SI_SEL_TYPE_SELECT";
        case 4:
            return u"SI_SEL_TYPE_SEL_NT";
        case 5:
            return u"SI_SEL_TYPE_SEL_NT_FC";
        default:
            return u"SI_SEL_TYPE_UNKNOWN";
    }
}

// The limit stays 0 when no type could be determined, so 0 tells the caller that the request
// failed.
unsigned SiSelGetMaxSocketNoForSelectSetType(const unsigned char* pImpl) {
    SI_SELECT_SET_TYPE type = SiSelGetSelectSetType(pImpl);
    unsigned limit = 0;
    if (type == 1) limit = SISEL_POLL::MAX_SOCKETS;
    if (type == 3) limit = SISEL_SELECT::MAX_SOCKETS;
    if (type == 4) limit = SISEL_SEL_NT::MAX_SOCKETS;
    if (tf.load() != nullptr)
        sisel_trc::line(2, u"%s: got select set type %d (%s), maxSockNo %u for pImpl %u\n",
                        u"SiSelGetMaxSocketNoForSelectSetType", int(type),
                        SiSelGetTypeNameForSelectSetType(type), limit, pImpl ? unsigned(*pImpl) : 0u);
    return limit;
}

// Picks the specialised object that the facade works through. The nothrow form of new yields null
// instead of an exception, which is why one test after the branches covers them all.
int SISEL_IMPL::addSpecImpl(const unsigned char* pImpl) {
    SI_SELECT_SET_TYPE type = SiSelGetSelectSetType(pImpl);
    if (type == 1)
        spec = new (std::nothrow) SISEL_POLL;
    else if (type == 3)
        spec = new (std::nothrow) SISEL_SELECT;
    else if (type == 4)
        spec = new (std::nothrow) SISEL_SEL_NT;
    else
        return SI_EINVAL;
    if (spec == nullptr) {
        sisel_trc::err(kSiselModule, __LINE__,
                       u"%s: memory allocation (new) failed to create specialized class (%x)\n",
                       u"SiSelAddSpecImpl", pImpl ? unsigned(*pImpl) : 0u);
        return SI_EMEMORY;
    }
    return SI_OK;
}

// Hands out either a complete facade or null. If the specialised part cannot be made, the
// half-built facade is deleted here, and the caller need not clean up. The reason is not passed
// on.
SISEL_IMPL* SISEL_IMPL::createSet(unsigned char* pImpl) {
    auto* facade = new (std::nothrow) SISEL_IMPL;
    if (facade != nullptr && facade->addSpecImpl(pImpl) != SI_OK) {
        delete facade;
        facade = nullptr;
    }
    if (facade == nullptr)
        sisel_trc::err(kSiselModule, __LINE__, u"%s: failed to create select class\n", u"SiSelCreateSet");
    return facade;
}

// Builds a set in two steps, creation and then init with the wanted size. Any failure of creation
// is reported as SI_EMEMORY, while an init failure keeps its own code. *newSet is null until both
// have worked, so a caller never sees a set that failed to initialise.
int SiSelNewSet(SISEL_IMPL** newSet, unsigned maxSockets) {
    *newSet = nullptr;
    SISEL_IMPL* facade = SISEL_IMPL::createSet(nullptr);
    if (facade == nullptr) return SI_EMEMORY;
    if (int rc = facade->init(maxSockets); rc != SI_OK) {
        delete facade;
        return rc;
    }
    *newSet = facade;
    return SI_OK;
}

// The caller's pointer is cleared before the object goes, so it is not left dangling. A null *set
// is allowed, since deleting null does nothing, but set itself must point to a variable.
int SiSelDestroySet(SISEL_IMPL** set) {
    SISEL_IMPL* taken = *set;
    *set = nullptr;
    delete taken;
    return SI_OK;
}

// The functions from here on only forward to the facade and do not test set, which must come from
// a successful SiSelNewSet and not yet be destroyed.
int SiSelSet(SISEL_IMPL* set, const SI_SOCK* sock, unsigned char mode, const void* data) {
    return set->set(sock, mode, data, 0);
}
// Takes the same path as SiSelSet and differs only in the last argument, 1 instead of 0.
int SiSelSetAbs(SISEL_IMPL* set, const SI_SOCK* sock, unsigned char mode, const void* data) {
    return set->set(sock, mode, data, 1);
}
int SiSelClear(SISEL_IMPL* set, const SI_SOCK* sock, unsigned char mode) { return set->clear(sock, mode); }
int SiSelClearSet(SISEL_IMPL* set) { return set->clearSet(); }
// The constant arguments here and in SiSelRemoveAll are fixed by this interface; its callers
// cannot choose them.
int SiSelRemove(SISEL_IMPL* set, const SI_SOCK* sock) { return set->remove(sock, 1); }
int SiSelRemoveAll(SISEL_IMPL* set) { return set->removeAll(0); }
int SiSelSelect(SISEL_IMPL* set, int timeoutMs, unsigned* count) { return set->select(timeoutMs, count); }
int SiSelStartLoop(SISEL_IMPL* set) { return set->startLoop(); }
int SiSelNext(SISEL_IMPL* set, unsigned char* read, unsigned char* readPri, unsigned char* write,
              const SI_SOCK** sock, const void** data) {
    return set->next(read, readPri, write, sock, data);
}
int SiSelMode(SISEL_IMPL* set, const SI_SOCK* sock, unsigned char* mode) { return set->getMode(sock, mode); }
int SiSelStat(SISEL_IMPL* set, const SI_SOCK* sock, unsigned char* stat) { return set->getStat(sock, stat); }
unsigned getMaxSockNo(SISEL_IMPL* set) { return set->getMaxSockNo(); }
unsigned char isMember(SISEL_IMPL* set, const SI_SOCK* sock) { return set->isMember(sock); }
int getData(SISEL_IMPL* set, const SI_SOCK* sock, const void** data) { return set->getData(sock, data); }
int setData(SISEL_IMPL* set, const SI_SOCK* sock, const void* data) { return set->setData(sock, data); }
int dump(SISEL_IMPL* set, FILE* file) { return set->dump(file); }
