// NI start and stop, per-thread data, global parameters and trace masks.
#include <cstdlib>
#include <cstring>
#include <new>

#include "names/names_cache.h"
#include "ni/access_lists.h"
#include "ni/ni.h"
#include "ni/ni_internal.h"
#include "ni/nip.h"
#include "process/errinfo.h"
#include "runtime/u16env.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/u16strtol.h"

// Brings the NI core up and down and holds the process-wide state it works with: locks, the handle
// table, the thread key, parameters and trace masks. NiIInit builds these in dependency order and
// sets niReady last; NiIExit clears niReady first and then dismantles them. Calls that need a
// running core test niReady and start NI on demand through NiInit. Parameter calls are offered to
// the buffered layer first, and what it does not take is handled here under param_section. Each
// thread owns a small block behind nithr_key, created on first use and seeded from nip_local_addr.
THR_REC_MUTEX hdl_section;
// Guards ni_params and nip_uds_path: NiSetParamEx and NiGetParamEx hold it while they touch
// either, and NiIInit holds it while it resets the path.
THR_MUTEX param_section;
THR_MUTEX wakeupMutex;
THR_MUTEX trcPeerMutex;
THR_MUTEX accListMutex;
THR_REC_MUTEX tcListMutex;
THR_MUTEX ssl_section;
// The value -1 means that no key exists. NiIThrInit and NiIThrExit test for it before they touch
// the key, so whoever deletes the key must put -1 back.
THR_KEY nithr_key = -1;
std::atomic<int> niIsInitialized{0};
// Set as the last step of NiIInit and cleared as the first step of NiIExit, so that a half-built
// core does not pass for a started one.
std::atomic<bool> niReady{false};
// 0 means not decided yet, 2 means IPv6 is off and 6 means IPv6 is on. NiISetIPProtoUsage fills it
// in only while it is 0.
std::atomic<int> NI_USE_IP_PROTO{0};
// The local address a thread's block starts with. verifyIPv6 switches it to the IPv6 form and
// NiIExit switches it back; blocks that already exist keep their own copy.
NI_NODEADDR nip_local_addr = NI_ADDR_ANY_I4_INIT;
unsigned char g_connectAcl = 0;
// Two independent bits: 1 treats 169.254.x.x as link local, 2 suppresses link local addresses. The
// value 3 asks for both.
std::atomic<int> niHandleLinkLocalAddr{0};
// The default stays in force until NI_SOCK_BUF_SIZE or NIP_SOCK_BUFFER_SIZE replaces it; both of
// these also set niSockBufferSizeSet, which tells a chosen size from this default.
std::atomic<uint32_t> niSockBufferSize{32768};
// A template, not a finished path: the %d stands for the port. New values pass through setUdsPath,
// which checks the template before storing it.
VUN_UTF16 nip_uds_path[NI_UDS_PATH_UNITS] = u"/tmp/.vunstream%d";
std::atomic<uint64_t> niTraceMask{0x3004018000000000ull};
std::atomic<uint64_t> siTraceMask{0xFFFF};
std::atomic<int> g_maxSocketNo{0};
NI_PARAMS ni_params;

namespace {

using namespace ni_internal;

// Kept apart from nip_uds_path because a parameter call can overwrite that buffer, and NiIInit
// copies this text back at each start.
constexpr const VUN_UTF16 kDefaultUdsPath[] = u"/tmp/.vunstream%d";
constexpr unsigned kMaxSockBuf = 10000000;
// Bounds the two arrays that verifyIPv6 keeps on its stack. A host with more addresses has only
// the first 200 examined.
constexpr int kMaxLocalAddrs = 200;

// The process's any and loopback addresses; :: and ::1 while IPv6 is active.
std::atomic<bool> ipv6Addresses{false};

// The block handed to FtInit, which nitab_free_hdl then works on. It is owned here, so freeing it
// must go together with clearing that handle.
void* freeListMem = nullptr;

// True for ::1 only: fifteen zero bytes followed by a 1. An IPv4 loopback in mapped form fails at
// the 0xFF bytes.
bool isLoopback6(const NI_NODEADDR& a) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&a);
    for (int i = 0; i < 15; ++i)
        if (b[i] != 0) return false;
    return b[15] == 1;
}

bool isMapped(const NI_NODEADDR& a) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&a);
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(b, prefix, 12) == 0;
}

// Must list the same seven locks that NiIInit creates. A lock added there has to be added here
// too, because a failed start and NiIExit both rely on this one list.
void deleteLocks() {
    ThrRecMtxDelete(&hdl_section);
    ThrMtxDelete(&param_section);
    ThrMtxDelete(&wakeupMutex);
    ThrMtxDelete(&trcPeerMutex);
    ThrMtxDelete(&accListMutex);
    ThrRecMtxDelete(&tcListMutex);
    ThrMtxDelete(&ssl_section);
}

// Undoes a start that failed after SiInit succeeded, then hands rc back so that callers can return
// the result directly. It may run at any later step, since free accepts the null pointers of parts
// not allocated yet.
int failedStartNiinit(int rc) {
    std::free(freeListMem);
    freeListMem = nullptr;
    nitab_free_hdl = nullptr;
    std::free(nitab);
    // NiIInit refuses to run while nitab is set, so leaving the old pointer would block each later
    // attempt as well as dangle.
    nitab = nullptr;
    ni_max_hdls = 0;
    SiExit(nullptr);
    // A later start creates the locks and the key again.
    deleteLocks();
    ThrKeyDel(&nithr_key);
    nithr_key = -1;
    return rc;
}

// IPv6 stays on only with ::1 and another IPv6 address on an up interface.
int verifyIPv6() {
    static const VUN_UTF16 fn[] = u"NiIInit";
    NI_NODEADDR list[kMaxLocalAddrs];
    unsigned char up[kMaxLocalAddrs];
    unsigned count = 0;
    // The count is returned separately from the array size and can be larger than it, which is why
    // it is limited below before the loop uses it as an index bound.
    int rc = NiPGetNodeAddrList(list, up, kMaxLocalAddrs, 1, &count);
    if (rc != 0) {
        errLine(__LINE__, u"%s: failed to read local adresses (rc=%d)\n", fn, rc);
        return rc;
    }
    if (count > kMaxLocalAddrs) {
        warnLine(__LINE__, u"%s: found more than %d (%d) local address\n", fn, kMaxLocalAddrs, int(count));
        // Without this limit the loop would read past both arrays: with 250 addresses reported,
        // only entries 0 to 199 exist.
        count = kMaxLocalAddrs;
    }
    bool loop6 = false, other6 = false;
    for (unsigned i = 0; i < count; ++i) {
        // Interfaces that are down prove nothing, and a mapped entry is really IPv4. Either one
        // would otherwise count as the "other" IPv6 address.
        if (!up[i] || isMapped(list[i])) continue;
        if (isLoopback6(list[i]))
            loop6 = true;
        else
            other6 = true;
    }
    // Only one reason is logged. When both addresses are missing, the message about the missing
    // IPv6 address wins.
    if (!other6)
        errLine(__LINE__, u"%s: no IPv6 address configured, IPv6 will not be initialized\n", fn);
    else if (!loop6)
        errLine(__LINE__, u"%s: no IPv6 localhost address '::1' configured, IPv6 will not be initialized\n",
                fn);
    // Both results return 0, so a host without usable IPv6 still starts, with the protocol set
    // back to 2. Only a failure to read the address list makes the start fail.
    if (other6 && loop6) {
        ipv6Addresses = true;
        nip_local_addr = NI_ADDR_ANY_I6_INIT;
    } else {
        NI_USE_IP_PROTO = 2;
    }
    return 0;
}

// Reads the two settings that restrict or classify addresses. A bad value is logged and leaves the
// current setting as it was; it does not stop the start.
void readEnvironment() {
    static const VUN_UTF16 fn[] = u"NiIInit";
    if (const VUN_UTF16* v = getenvU16(u"VUN_CONNECT_RESTRICTION")) {
        // The match is exact, so "local" in lower case is reported as invalid and does not
        // restrict connects.
        if (strcmpU16(v, u"LOCAL") == 0) {
            g_connectAcl = 1;
            traceLine(2, u"%s: restrict connect to local addresses\n", fn);
        } else {
            errLine(__LINE__, u"%s: invalid value '%s' for VUN_CONNECT_RESTRICTION\n", fn, v);
        }
    }
    if (const VUN_UTF16* v = getenvU16(u"VUN_NI_HANDLE_LINK_LOCAL_ADDR")) {
        VUN_UTF16* end = nullptr;
        int64_t n = strtolU16(v, &end, 10);
        // The whole text must be a number from 0 to 3. The test of the first character rejects an
        // empty value, which would otherwise convert to 0, and the test of *end rejects trailing
        // text such as "2x".
        if (*v != 0 && end != nullptr && *end == 0 && n >= 0 && n <= 3) {
            niHandleLinkLocalAddr = static_cast<int>(n);
            if (n & 1) traceLine(1, u"%s: handle 169.254.x.x/16 as link local address\n", fn);
            if (n & 2) traceLine(1, u"%s: suppress link local addresses\n", fn);
        } else {
            errLine(__LINE__, u"%s: invalid value '%s' for VUN_NI_HANDLE_LINK_LOCAL_ADDR\n", fn, v);
        }
    }
}

// Takes the socket buffer size from the environment. An unset variable changes nothing and logs
// nothing; a refused value logs a warning and keeps the size already in force.
void readSockBufSize() {
    static const VUN_UTF16 fn[] = u"NiIInit";
    const VUN_UTF16* v = getenvU16(u"NI_SOCK_BUF_SIZE");
    if (v == nullptr) return;
    traceLine(1, u"%s: NI_SOCK_BUF_SIZE %s\n", fn, v);
    // The first character must be a digit, which turns away an empty value, a sign and leading
    // blanks before the conversion sees them.
    if (*v >= u'0' && *v <= u'9') {
        int64_t n = strtolU16(v, nullptr, 10);
        if (n >= 0 && n <= kMaxSockBuf) {
            niSockBufferSize = static_cast<uint32_t>(n);
            niSockBufferSizeSet = true;
            traceLine(1, u"%s: set socket buffer size to %u\n", fn, unsigned(n));
            return;
        }
    }
    warnLine(__LINE__, u"%s: ignore value of NI_SOCK_BUF_SIZE, valid range 0 - %u\n", fn, kMaxSockBuf);
}

}  // namespace

// This and NiIAddrLocal follow ipv6Addresses, not NI_USE_IP_PROTO: asking for IPv6 is not enough,
// verifyIPv6 must have confirmed it. Until then both give the IPv4 form.
NI_NODEADDR NiIAddrAny() { return ipv6Addresses ? NI_ADDR_ANY_I6_INIT : NI_ADDR_ANY_I4_INIT; }
NI_NODEADDR NiIAddrLocal() { return ipv6Addresses ? NI_ADDR_LOCAL_I6_INIT : NI_ADDR_LOCAL_I4_INIT; }

// Decides once between 2 and 6. VUN_IPv6_ACTIVE has priority: if it is present, NI_USEIPv6 is not
// looked at, so a 0 there keeps IPv6 off even when NI_USEIPv6 is set.
void NiISetIPProtoUsage() {
    // A value already chosen is kept. NiIExit sets it back to 0 so that the next start reads the
    // environment again.
    if (NI_USE_IP_PROTO.load() != 0) return;
    int use = 2;
    if (const VUN_UTF16* v = getenvU16(u"VUN_IPv6_ACTIVE")) {
        VUN_UTF16* end = nullptr;
        int64_t n = strtolU16(v, &end, 10);
        bool number = *v != 0 && end != nullptr && *end == 0;
        if (number && n == 1)
            use = 6;
        else if (!number || n != 0)
            errLine(__LINE__, u"%s: invalid value '%s' for VUN_IPv6_ACTIVE [0,1]\n", u"NiISetIPProtoUsage",
                    v);
    } else if (getenvU16(u"NI_USEIPv6") != nullptr) {
        use = 6;
    }
    NI_USE_IP_PROTO = use;
}

// Builds the core for maxHandles handles and returns 0, or an NI code after a failed step. The
// order matters: locks and thread key first, then the handle table and its free list, then the
// protocol choice, and after that the host and localhost structures. From the table allocation on,
// each failure must leave through failedStartNiinit.
int NiIInit(uint32_t maxHandles) {
    static const VUN_UTF16 fn[] = u"NiIInit";
    // A second core start would replace the table and the locks under running callers.
    if (nitab != nullptr) {
        warnLine(__LINE__, u"%s: NI already initialized (%p)\n", fn, static_cast<void*>(nitab));
        NiIWalkNitab(NiIHdlDump3, nullptr);
        return NIECALL;
    }
    ThrRecMtxInit(&hdl_section, u"NI hdl section");
    ThrMtxInit(&param_section);
    ThrMtxInit(&wakeupMutex);
    ThrMtxInit(&trcPeerMutex);
    ThrMtxInit(&accListMutex);
    ThrRecMtxInit(&tcListMutex, u"NI traffic control mutex");
    ThrMtxInit(&ssl_section);
    // Registers NiIThrExit as the function that frees a thread's block when the thread ends.
    ThrKeyGet(&nithr_key, NiIThrExit);

    int err = 0;
    int src = SiInit(&err);
    if (src != SI_OK)
        return NiISystemError(src, SI_FN_SiInit, nullptr, nullptr, err, nullptr, nullptr, nullptr, fn,
                              kNiFile, __LINE__, 1);

    ni_max_hdls = static_cast<int>(maxHandles);
    size_t tableBytes = sizeof(NITAB) * maxHandles;
    // calloc makes each table entry start out zeroed.
    nitab = static_cast<NITAB*>(std::calloc(maxHandles, sizeof(NITAB)));
    if (nitab == nullptr) {
        niErrSet(__LINE__, NIEINTERN, u"%s: malloc failed for %d bytes", fn, int(tableBytes));
        sysErrLine(__LINE__, u"%s: malloc failed for %d bytes (%d)\n", fn, int(tableBytes), int(maxHandles));
        return failedStartNiinit(NIEINTERN);
    }
    traceLine(2, u"%s: allocated nitab (%d at %p)\n", fn, int(maxHandles), static_cast<void*>(nitab));

    // The free list is sized for the same maxHandles as the table, so the two have to change
    // together.
    size_t ftBytes = FtGetAdmSize(0, static_cast<int>(maxHandles), 4);
    freeListMem = std::malloc(ftBytes);
    if (freeListMem == nullptr) {
        niErrSet(__LINE__, NIEINTERN, u"%s: malloc failed for %d bytes", fn, int(ftBytes));
        sysErrLine(__LINE__, u"%s: malloc failed for %d bytes\n", fn, int(ftBytes));
        return failedStartNiinit(NIEINTERN);
    }
    std::memset(freeListMem, 0, 16 * sizeof(VUN_UTF16));
    int frc = FtInit(freeListMem, u"NITAB_FREE", 0, static_cast<int>(maxHandles), 4, &nitab_free_hdl);
    if (frc != FT_OK) {
        niErrSet(__LINE__, NIEINTERN, u"%s: FtInit failed (rc=%d)", fn, frc);
        errLine(__LINE__, u"%s: FtInit failed (rc=%d)\n", fn, frc);
        return failedStartNiinit(NIEINTERN);
    }

    readEnvironment();
    // Must come before the test of NI_IPV6_BIT, because until this call the protocol may still be
    // 0, which would skip the IPv6 check.
    NiISetIPProtoUsage();
    if (NI_USE_IP_PROTO.load() & NI_IPV6_BIT) {
        int rc = verifyIPv6();
        if (rc != 0) return failedStartNiinit(rc);
    }

    // Remembers whether this start created the host and service caches. NIECALL means that they
    // existed before, and then a later failure must not release them.
    bool cachesCreated = false;
    int rc = NiIHSBufInit(100, 0, 600, 600, 0, 600, 600);
    if (rc == NIECALL) {
        traceLine(2, u"%s: host/serv bufs already initialized\n", fn);
    } else if (rc != 0) {
        errLine(__LINE__, u"%s: failed to create host/serv bufs (rc=%d)\n", fn, rc);
        return failedStartNiinit(rc);
    } else {
        cachesCreated = true;
    }
    rc = NiILHInit();
    if (rc == NIECALL) {
        warnLine(__LINE__, u"%s: localhost structures already initialized\n", fn);
    } else if (rc != 0) {
        errLine(__LINE__, u"%s: NiLHInit failed (rc=%d)\n", fn, rc);
        // failedStartNiinit does not know about the caches, so they are released here first, and
        // only if this call created them.
        if (cachesCreated) NiIHSBufRelease();
        return failedStartNiinit(rc);
    }
    readSockBufSize();
    // This is a warning only; the start continues with the larger handle count.
    if (ni_max_hdls.load() > SI_FD_SETSIZE)
        warnLine(__LINE__, u"%s: FD_SETSIZE (%d) < NI_FD_SETSIZE (%d)\n", fn, SI_FD_SETSIZE,
                 ni_max_hdls.load());
    // Puts the default template back, so a path set through NIP_UDS_PATH does not survive a stop
    // and a new start.
    ThrMtxLock(&param_section);
    strcpy_sU16(nip_uds_path, NI_UDS_PATH_UNITS, kDefaultUdsPath);
    ThrMtxUnlock(&param_section);
    // Comes last on purpose: from here on ensureStarted and startAndOffer no longer call NiInit
    // and go straight to the structures built above.
    niReady = true;
    return 0;
}

// Takes the core down and returns 0 or the code from a failed SiExit. Such a failure does not cut
// the shutdown short: the remaining memory is still freed and the globals are still reset.
int NiIExit() {
    static const VUN_UTF16 fn[] = u"NiIExit";
    niReady = false;
    NiRiClose();
    // Handles are closed while the locks, the table and the free list still exist; all three are
    // gone further down.
    NiCloseAll();
    NiIHSBufRelease();
    deleteLocks();
    // The key's destructor runs no more once it is deleted: free the stopping thread's data now.
    NiIThrExit(nullptr);
    ThrKeyDel(&nithr_key);
    nithr_key = -1;
    int result = 0;
    int src = SiExit(nullptr);
    if (src != SI_OK)
        result = NiISystemError(src, SI_FN_SiExit, nullptr, nullptr, 0, nullptr, nullptr, nullptr, fn,
                                kNiFile, __LINE__, 1);
    NiILHRelease();
    std::free(freeListMem);
    freeListMem = nullptr;
    nitab_free_hdl = nullptr;
    traceLine(2, u"%s: free nitab %p\n", fn, static_cast<void*>(nitab));
    std::free(nitab);
    nitab = nullptr;
    ni_max_hdls = 0;
    NiIAlFree();
    g_pActiveHdlList = nullptr;
    g_pTcHdlList = nullptr;
    // These three resets return the address family to undecided. The next NiIInit then chooses it
    // afresh and new threads begin with the IPv4 any address until IPv6 is confirmed again.
    ipv6Addresses = false;
    nip_local_addr = NI_ADDR_ANY_I4_INIT;
    NI_USE_IP_PROTO = 0;
    return result;
}

// Gives the calling thread its block. Repeated calls are harmless: if the thread already has one,
// it is kept along with its local address. Returns -1 when there is no key or no memory.
int NiIThrInit() {
    if (nithr_key == -1) return -1;
    if (ThrKeyVarGet(&nithr_key) != nullptr) return 0;
    auto* g = static_cast<NITHR_GLOB*>(std::calloc(1, sizeof(NITHR_GLOB)));
    if (g == nullptr) {
        niErrSet(__LINE__, NIEINTERN, u"%s: calloc failed for %d bytes", u"NiIThrInit",
                 int(sizeof(NITHR_GLOB)));
        sysErrLine(__LINE__, u"%s: calloc failed for %d bytes\n", u"NiIThrInit", int(sizeof(NITHR_GLOB)));
        return -1;
    }
    // The thread gets its own copy, so a later NIP_LOCAL_ADDR call changes this thread's address
    // and leaves the process default and other threads alone.
    g->localAddr = nip_local_addr;
    ThrKeyVarSet(&nithr_key, g);
    return 0;
}

// Serves two kinds of caller: as the key's exit function it is handed the block, while a direct
// call with null means the calling thread's own block. With neither a block nor a key it does
// nothing.
void NiIThrExit(void* data) {
    if (nithr_key == -1) return;
    void* own = ThrKeyVarGet(&nithr_key);
    if (data == nullptr) data = own;
    if (data == nullptr) return;
    std::free(data);
    // The slot is cleared only if it holds the block just freed; otherwise the next lookup would
    // return freed memory, or a second call would free it again.
    if (data == own) ThrKeyVarSet(&nithr_key, nullptr);
}

namespace ni_internal {
// Starts NI on first use and returns NiInit's code if that fails. Once niReady is set, the cost is
// a single atomic read.
int ensureStarted(const VUN_UTF16* fn) {
    if (niReady.load()) return 0;
    int rc = NiInit();
    if (rc != 0) errLine(__LINE__, u"%s: NiInit failed (rc=%d)\n", fn, rc);
    return rc;
}

// The datatype each id needs; 0 for ids that are not parameters of the core.
unsigned char paramType(unsigned char id) {
    switch (id) {
        case NIP_PORTRANGE:
        case NIP_CONNLOCAL:
        case NIP_TRACE_ALL:
        case NIP_INC_SERV_NO:
        case NIP_CONT_IN_RANGE:
        case NIP_TRACE_CONNECT_ERRORS:
        case NIP_DISABLE_UDS_FOR_LISTEN_HANDLES:
        case NIP_BIND_ADDRESS_NO_PORT:
            return NI_DT_BOOL;
        case NIP_MAXPORT:
        case NIP_MINPORT:
            return NI_DT_USHORT;
        case NIP_HSBUF_OPCODE:
            return NI_DT_RAW;
        case NIP_HSBUF_INDEX_SIZE:
        case NIP_VERSION:
        case NIP_FRAGTEST:
        case NIP_QUEUE_LEN:
        case NIP_QTEST:
        case NIP_DNS_TRC_LIMIT:
        case NIP_POLL_TRC_LIMIT:
        case NIP_HSBUF_TIMEOUT:
        case NIP_HSBUF_TIMEOUT_INVALID:
        case NIP_SOCK_BUFFER_SIZE:
        case NIP_AUTO_RESOLVE_VUN_PORTS:
            return NI_DT_UINT;
        case NIP_UDS_PATH:
            return NI_DT_UCPTR;
        case NIP_LOCAL_ADDR:
            return NI_DT_NODEADDR;
        case NIP_DNS_TIME_FUNC:
            return NI_DT_VOIDPTR;
        default:
            return 0;
    }
}

}  // namespace ni_internal

// Returns the calling thread's block, starting NI and creating the block when needed, or null if
// either step fails. The block stays owned by the thread key, so callers must not free it.
NITHR_GLOB* NiIGetThrGlob() {
    static const VUN_UTF16 fn[] = u"NiIGetThrGlob";
    if (ensureStarted(fn) != 0) return nullptr;
    auto* g = static_cast<NITHR_GLOB*>(ThrKeyVarGet(&nithr_key));
    if (g == nullptr) {
        int rc = NiThrInit();
        if (rc != 0) {
            errLine(__LINE__, u"%s: NiThrInit failed (rc=%d)\n", fn, rc);
            return nullptr;
        }
        // NiThrInit hands back only a code, so the new block has to be fetched from the key again.
        g = static_cast<NITHR_GLOB*>(ThrKeyVarGet(&nithr_key));
    }
    return g;
}

int NiISetConnectAcl(unsigned char on) {
    g_connectAcl = on;
    return 0;
}

namespace {

const VUN_UTF16* onOff(unsigned v) { return v ? u"on" : u"off"; }

// Gives the text for niErrSet, without a newline; typeLine gives the same texts with one for the
// trace. The two must keep the same cases, and each text takes the function name as its only
// argument.
const VUN_UTF16* typeName(unsigned char dt) {
    switch (dt) {
        case NI_DT_BOOL:
            return u"%s: parameter invalid (pParamData->datatype != NI_DT_BOOL)";
        case NI_DT_RAW:
            return u"%s: parameter invalid (pParamData->datatype != NI_DT_RAW)";
        case NI_DT_USHORT:
            return u"%s: parameter invalid (pParamData->datatype != NI_DT_USHORT)";
        case NI_DT_UINT:
            return u"%s: parameter invalid (pParamData->datatype != NI_DT_UINT)";
        case NI_DT_NODEADDR:
            return u"%s: parameter invalid (pParamData->datatype != NI_DT_NODEADDR)";
        case NI_DT_VOIDPTR:
            return u"%s: parameter invalid (pParamData->datatype != NI_DT_VOIDPTR)";
        default:
            return u"%s: parameter invalid (pParamData->datatype != NI_DT_UCPTR)";
    }
}

const VUN_UTF16* typeLine(unsigned char dt) {
    switch (dt) {
        case NI_DT_BOOL:
            return u"%s: parameter invalid (pParamData->datatype != NI_DT_BOOL)\n";
        case NI_DT_RAW:
            return u"%s: parameter invalid (pParamData->datatype != NI_DT_RAW)\n";
        case NI_DT_USHORT:
            return u"%s: parameter invalid (pParamData->datatype != NI_DT_USHORT)\n";
        case NI_DT_UINT:
            return u"%s: parameter invalid (pParamData->datatype != NI_DT_UINT)\n";
        case NI_DT_NODEADDR:
            return u"%s: parameter invalid (pParamData->datatype != NI_DT_NODEADDR)\n";
        case NI_DT_VOIDPTR:
            return u"%s: parameter invalid (pParamData->datatype != NI_DT_VOIDPTR)\n";
        default:
            return u"%s: parameter invalid (pParamData->datatype != NI_DT_UCPTR)\n";
    }
}

// A template must hold one "%d", no other '%', and fit the kept path with a 5-digit port.
bool udsTemplateValid(const VUN_UTF16* path, size_t len) {
    int directives = 0;
    for (size_t i = 0; i < len; ++i) {
        if (path[i] != u'%') continue;
        // Reading one past i stays within the string, since for the last character it yields the
        // terminating zero, which is not 'd'. A lone '%' at the end and "%%" are both refused
        // here.
        if (path[i + 1] != u'd') return false;
        ++directives;
        ++i;
    }
    // Two characters of "%d" give way to up to five digits, as in 65535. The default template has
    // 17 characters, so 17 - 2 + 5 = 20 are needed. The subtraction cannot wrap, because one
    // directive implies a length of at least 2.
    return directives == 1 && len - 2 + 5 <= static_cast<size_t>(SI_UDS_PATH_KEPT);
}

// Runs with param_section held by NiSetParamEx. Both checks come before the copy, so a refused
// path leaves the previous template in place.
int setUdsPath(const VUN_UTF16* path, const VUN_UTF16* fn) {
    size_t len = strlenU16(path);
    if (len >= 105) {
        niErrSet(__LINE__, NIEINVAL, u"%s: path too long for param NIP_UDS_PATH (%d>=%d)", fn, int(len), 105);
        errLine(__LINE__, u"%s: path too long for param NIP_UDS_PATH (%d>=%d) '%s'\n", fn, int(len), 105,
                path);
        return NIEINVAL;
    }
    if (!udsTemplateValid(path, len)) {
        niErrSet(__LINE__, NIEINVAL, u"%s: invalid template for param NIP_UDS_PATH", fn);
        errLine(__LINE__, u"%s: invalid template for param NIP_UDS_PATH '%s'\n", fn, path);
        return NIEINVAL;
    }
    strcpy_sU16(nip_uds_path, NI_UDS_PATH_UNITS, path);
    traceLine(2, u"%s: Set UDS path to %s\n", fn, path);
    return 0;
}

// Writes the host buffer contents to the trace. Below trace level 1 it returns at once, as the
// text is written at that level.
int dumpCaches(const VUN_UTF16* fn) {
    if (ct_level < 1) return 0;
    // Counts UTF-16 units, not bytes. If the text does not fit, the next rounds try 49152, then
    // 98304 and so on, each printing from the beginning into a new buffer.
    int size = 24576;
    for (;;) {
        auto* buf = static_cast<VUN_UTF16*>(std::malloc(size * sizeof(VUN_UTF16)));
        if (buf == nullptr) {
            niErrSet(__LINE__, NIEINTERN, u"%s: malloc failed for %d bytes", fn,
                     int(size * sizeof(VUN_UTF16)));
            sysErrLine(__LINE__, u"%s: malloc failed for %d bytes\n", fn, int(size * sizeof(VUN_UTF16)));
            return NIEINTERN;
        }
        int len = size;
        unsigned char done = 0;
        int rc = NiHBufPrintBuf(buf, &len, &done);
        if (rc != 0) {
            errLine(__LINE__, u"%s: dump failed (rc=%d)\n", fn, rc);
            std::free(buf);
            // A failed print is logged but still reported as 0; only a failed allocation makes the
            // parameter call fail.
            return 0;
        }
        if (done) {
            traceLine(1, u"\n%s\n", buf);
            std::free(buf);
            return 0;
        }
        std::free(buf);
        size *= 2;
    }
}

// Stores one parameter under param_section; the code to return.
int setLocked(const NI_PARAM_DATA* p, const VUN_UTF16* fn) {
    NI_PARAMS& s = ni_params;
    switch (p->param) {
        case NIP_PORTRANGE:
            s.portRange = p->value.bool_val != 0;
            traceLine(2, u"%s: switch NIP_PORTRANGE %s\n", fn, onOff(s.portRange));
            return 0;
        case NIP_MAXPORT:
            s.maxPort = p->value.ushort_val;
            traceLine(2, u"%s: set NIP_MAXPORT %d\n", fn, int(s.maxPort));
            return 0;
        case NIP_MINPORT:
            // Port 0 is raised to 1, and from 2 upwards the value is taken as given.
            s.minPort = p->value.ushort_val < 2 ? 1 : p->value.ushort_val;
            traceLine(2, u"%s: set NIP_MINPORT %d\n", fn, int(s.minPort));
            return 0;
        case NIP_HSBUF_OPCODE:
            // This parameter is a command, not a stored value: 0 dumps the caches, 1 flushes them,
            // and anything else is refused.
            if (p->value.raw_val == 0) return dumpCaches(fn);
            if (p->value.raw_val == 1) {
                NiIHSBufFlush();
                NiIFlushLocalCheckCache();
                return 0;
            }
            niErrSet(__LINE__, NIEINVAL, u"%s: opcode %d unknown", fn, int(p->value.raw_val));
            errLine(__LINE__, u"%s: opcode %d unknown\n", fn, int(p->value.raw_val));
            return NIEINVAL;
        case NIP_HSBUF_INDEX_SIZE:
            return NiISetHSBufIndexSize(p->value.uint_val);
        case NIP_FRAGTEST:
            s.fragTest = p->value.uint_val;
            if (s.fragTest == 0)
                traceLine(2, u"%s: switch NIP_FRAGTEST off\n", fn);
            else
                traceLine(2, u"%s: switch NIP_FRAGTEST to %d\n", fn, int(s.fragTest));
            return 0;
        case NIP_CONNLOCAL:
            s.connLocal = p->value.bool_val;
            traceLine(2, u"%s: switch NIP_CONNLOCAL %s%s\n", fn, onOff(s.connLocal), u"");
            return 0;
        case NIP_UDS_PATH:
            if (p->value.ucptr_val == nullptr) {
                niErrSet(__LINE__, NIEINVAL, u"%s: parameter invalid (pParamData->value.ucptr_val == NULL)",
                         fn);
                warnLine(__LINE__, u"%s: parameter invalid (pParamData->value.ucptr_val == NULL)\n", fn);
                return NIEINVAL;
            }
            return setUdsPath(p->value.ucptr_val, fn);
        case NIP_QUEUE_LEN:
            // Small values are raised to 5, so a request for 0 or 3 ends up as 5.
            s.queueLen = p->value.uint_val < 5 ? 5 : p->value.uint_val;
            traceLine(2, u"%s: set NIP_QUEUE_LEN to %d\n", fn, int(s.queueLen));
            return 0;
        case NIP_QTEST: {
            uint32_t v = p->value.uint_val;
            // Percentage and count are packed into one number: the low byte is the percentage and
            // the next 16 bits are the count. For example, 2610 is 0x0A32, which gives 50 percent
            // and a count of 10.
            int percent = static_cast<int>(v & 0xFF), count = static_cast<int>((v >> 8) & 0xFFFF);
            if (v == 0) {
                s.qTestPercent = 0;
                s.qTestCount = 0;
                traceLine(2, u"%s: switch NIP_QTEST off\n", fn);
            } else if (percent == 0 || percent > 100 || count == 0) {
                traceLine(2, u"%s: illegal value (%d, %d) ~ %d for NIP_QTEST\n", fn, count, percent, int(v));
                // An illegal pair switches the test off, whatever was set before, and the call
                // still returns 0.
                s.qTestPercent = 0;
                s.qTestCount = 0;
            } else {
                s.qTestPercent = static_cast<uint8_t>(percent);
                s.qTestCount = static_cast<uint16_t>(count);
                traceLine(2, u"%s: set NIP_QTEST to (%d, %d) ~ %d\n", fn, count, percent, int(v));
            }
            return 0;
        }
        case NIP_LOCAL_ADDR: {
            // Called while param_section is held. startAndOffer has started NI before the lock was
            // taken, so normally this only finds or creates the thread's block.
            NITHR_GLOB* g = NiIGetThrGlob();
            if (g == nullptr) {
                errLine(__LINE__, u"%s: NiIGetThrGlob failed\n", fn);
                return NIEINTERN;
            }
            // Affects the calling thread only, unlike the other parameters here, which apply to
            // the whole process.
            g->localAddr = p->value.nodeaddr_val;
            VUN_UTF16 text[NI_NODEADDR_STR_LEN];
            NiAddrToStr(&g->localAddr, text, NI_NODEADDR_STR_LEN, 1);
            traceLine(2, u"%s: Set NIP_LOCAL_ADDR to %s\n", fn, text);
            return 0;
        }
        case NIP_DNS_TRC_LIMIT:
            NiISetHSBufTraceLimit(p->value.uint_val);
            return 0;
        case NIP_DNS_TIME_FUNC:
            NiISetHSBufTimeFunc(p->value.voidptr_val);
            return 0;
        case NIP_TRACE_ALL:
            s.traceAll = p->value.bool_val;
            traceLine(2, u"%s: switch NIP_TRACE_ALL %s\n", fn, onOff(s.traceAll));
            return 0;
        case NIP_INC_SERV_NO:
            s.incServNo = p->value.bool_val != 0;
            traceLine(2, u"%s: switch NIP_INC_SERV_NO to %s\n", fn, s.incServNo ? u"inc" : u"dec");
            return 0;
        case NIP_CONT_IN_RANGE:
            s.contInRange = p->value.bool_val != 0;
            traceLine(2, u"%s: switch NIP_CONT_IN_RANGE %s\n", fn, onOff(s.contInRange));
            return 0;
        case NIP_POLL_TRC_LIMIT:
            s.pollTrcLimit = p->value.uint_val;
            if (s.pollTrcLimit == 0)
                traceLine(2, u"%s: switch poll/select trace off\n", fn);
            else
                traceLine(2, u"%s: switch poll/select trace to %d\n", fn, int(s.pollTrcLimit));
            return 0;
        case NIP_HSBUF_TIMEOUT: {
            // The host buffer code judges the value; its return code is passed on, and the new
            // timeout is traced only if it was accepted.
            int rc = NiISetHBufTimeout(p->value.uint_val, 1);
            if (rc == 0) traceLine(2, u"%s: set NI hostbuffer timeout %d\n", fn, int(p->value.uint_val));
            return rc;
        }
        case NIP_HSBUF_TIMEOUT_INVALID: {
            int rc = NiISetHBufTimeout(p->value.uint_val, 6);
            if (rc == 0)
                traceLine(2, u"%s: set NI hostbuffer timeout for invalid entries %d\n", fn,
                          int(p->value.uint_val));
            return rc;
        }
        case NIP_SOCK_BUFFER_SIZE:
            niSockBufferSize = p->value.uint_val;
            niSockBufferSizeSet = true;
            traceLine(2, u"%s: set NIP_SOCK_BUFFER_SIZE %u\n", fn, unsigned(p->value.uint_val));
            return 0;
        case NIP_AUTO_RESOLVE_VUN_PORTS:
            s.autoResolvePorts = p->value.uint_val;
            traceLine(2, u"%s: switch NIP_AUTO_RESOLVE_VUN_PORTS %s\n", fn, onOff(s.autoResolvePorts));
            return 0;
        case NIP_TRACE_CONNECT_ERRORS:
            s.traceConnectErrors = p->value.bool_val != 0;
            traceLine(2, u"%s: switch NIP_TRACE_CONNECT_ERRORS %s\n", fn, onOff(s.traceConnectErrors));
            return 0;
        case NIP_DISABLE_UDS_FOR_LISTEN_HANDLES:
            s.disableUdsForListen = p->value.bool_val;
            traceLine(2, u"%s: switch NIP_DISABLE_UDS_FOR_LISTEN_HANDLES %s%s\n", fn,
                      onOff(s.disableUdsForListen), u"");
            return 0;
        case NIP_BIND_ADDRESS_NO_PORT:
            s.bindAddressNoPort = p->value.bool_val != 0;
            traceLine(2, u"%s: switch NIP_BIND_ADDRESS_NO_PORT %s\n", fn, onOff(s.bindAddressNoPort));
            return 0;
        default:
            return NIEINVAL;
    }
}

// Records the unknown id and returns NIEINVAL. A null lineFormat leaves out the trace line, which
// NiSetParamEx uses to stay quiet while NiGetParamEx logs the id.
int unknownParam(const VUN_UTF16* detail, const VUN_UTF16* lineFormat, const VUN_UTF16* fn, int id) {
    niErrSet(__LINE__, NIEINVAL, detail, fn, id);
    if (lineFormat != nullptr) errLine(__LINE__, lineFormat, fn, id);
    return NIEINVAL;
}

// Offers the record to the buffered layer; true when it was taken (rc holds its code).
template <class Record, class Hook>
bool startAndOffer(Record* p, Hook hook, const VUN_UTF16* fn, int* rc) {
    if (p == nullptr) {
        *rc = paramInvalid(__LINE__, u"%s: parameter invalid (pParamData == NULL)",
                           u"%s: parameter invalid (pParamData == NULL)\n", fn);
        return true;
    }
    // NI must be running before the hook is called, and a failed start ends the call with NiInit's
    // code.
    if (!niReady.load()) {
        *rc = NiInit();
        if (*rc != 0) return true;
    }
    unsigned char taken = 0;
    *rc = hook(p, &taken);
    // True tells the caller to return *rc right away, which covers an error from the hook as well
    // as a record it took. Only a code of 0 with taken still 0 passes the record on to the core.
    return *rc != 0 || taken;
}

}  // namespace

// Sets one parameter. The id and the datatype are checked before the lock is taken, so a bad
// record changes nothing in the core.
int NiSetParamEx(const NI_PARAM_DATA* p) {
    static const VUN_UTF16 fn[] = u"NiSetParamEx";
    int rc = 0;
    if (startAndOffer(p, NiBufISetParam, fn, &rc)) return rc;
    unsigned char want = paramType(p->param);
    // NIP_VERSION has a datatype because it can be read, but it cannot be set, so it is refused
    // like an unknown id.
    if (want == 0 || p->param == NIP_VERSION) return unknownParam(u"%s: param %d", nullptr, fn, p->param);
    // For these two ids the datatype is not compared and uint_val is used whatever the record
    // says, so their callers have to fill that member.
    bool checked = p->param != NIP_QUEUE_LEN && p->param != NIP_DNS_TRC_LIMIT;
    if (checked && p->datatype != want) {
        niErrSet(__LINE__, NIEINVAL, typeName(want), fn);
        warnLine(__LINE__, typeLine(want), fn);
        return NIEINVAL;
    }
    // The lock is held for the whole of setLocked, including the cache calls and their tracing.
    // Nothing called from there may take param_section itself.
    ThrMtxLock(&param_section);
    rc = setLocked(p, fn);
    ThrMtxUnlock(&param_section);
    return rc;
}

// Reads one parameter. The datatype is an output here: it is filled in to tell the caller which
// member of the value union holds the result.
int NiGetParamEx(NI_PARAM_DATA* p) {
    static const VUN_UTF16 fn[] = u"NiGetParamEx";
    int rc = 0;
    if (startAndOffer(p, NiBufIGetParam, fn, &rc)) return rc;
    unsigned char id = p->param;
    if (id == NIP_UDS_PATH) {
        p->datatype = NI_DT_UCPTR;
        // For the path the caller supplies the memory: ucptr_val must point to room for
        // NI_UDS_PATH_UNITS units, the size given to the copy below.
        if (p->value.ucptr_val == nullptr) {
            niErrSet(__LINE__, NIEINVAL, u"%s: parameter invalid (pParamData->value.ucptr_val == NULL)", fn);
            warnLine(__LINE__, u"%s: parameter invalid (pParamData->value.ucptr_val == NULL)\n", fn);
            return NIEINVAL;
        }
        ThrMtxLock(&param_section);
        // Copied under the lock, so a concurrent change of the template cannot leave the caller
        // with parts of two paths.
        strncpy_sU16(p->value.ucptr_val, NI_UDS_PATH_UNITS, nip_uds_path, NI_UDS_PATH_UNITS - 1);
        ThrMtxUnlock(&param_section);
        return 0;
    }
    const NI_PARAMS& s = ni_params;
    ThrMtxLock(&param_section);
    rc = 0;
    switch (id) {
        case NIP_PORTRANGE:
            p->datatype = NI_DT_BOOL, p->value.bool_val = s.portRange;
            break;
        case NIP_MAXPORT:
            p->datatype = NI_DT_USHORT, p->value.ushort_val = s.maxPort;
            break;
        case NIP_MINPORT:
            p->datatype = NI_DT_USHORT, p->value.ushort_val = s.minPort;
            break;
        case NIP_HSBUF_INDEX_SIZE:
            // This value, like the DNS trace limit and time function, is kept by the host buffer
            // code and not in ni_params.
            p->datatype = NI_DT_UINT, p->value.uint_val = NiIGetHSBufIndexSize();
            break;
        case NIP_VERSION:
            p->datatype = NI_DT_UINT, p->value.uint_val = NI_VERSION;
            break;
        case NIP_FRAGTEST:
            p->datatype = NI_DT_UINT, p->value.uint_val = s.fragTest;
            break;
        case NIP_CONNLOCAL:
            p->datatype = NI_DT_BOOL, p->value.bool_val = s.connLocal;
            break;
        case NIP_QUEUE_LEN:
            p->datatype = NI_DT_UINT, p->value.uint_val = s.queueLen;
            break;
        case NIP_QTEST:
            p->datatype = NI_DT_UINT;
            // Packs the pair the way NIP_QTEST expects it: a count of 10 and 50 percent give 10 *
            // 256 + 50 = 2610. A switched-off test reads as 0.
            p->value.uint_val = uint32_t(s.qTestCount) << 8 | s.qTestPercent;
            break;
        case NIP_LOCAL_ADDR: {
            NITHR_GLOB* g = NiIGetThrGlob();
            if (g == nullptr) {
                // Leaves by break and not by return, so that the unlock after the switch still
                // happens.
                rc = NIEINTERN;
                break;
            }
            p->datatype = NI_DT_NODEADDR;
            p->value.nodeaddr_val = g->localAddr;
            break;
        }
        case NIP_DNS_TRC_LIMIT:
            p->datatype = NI_DT_UINT, p->value.uint_val = NiIGetHSBufTraceLimit();
            break;
        case NIP_DNS_TIME_FUNC:
            p->datatype = NI_DT_VOIDPTR, p->value.voidptr_val = NiIGetHSBufTimeFunc();
            break;
        case NIP_TRACE_ALL:
            p->datatype = NI_DT_BOOL, p->value.bool_val = s.traceAll;
            break;
        case NIP_INC_SERV_NO:
            p->datatype = NI_DT_BOOL, p->value.bool_val = s.incServNo;
            break;
        case NIP_CONT_IN_RANGE:
            p->datatype = NI_DT_BOOL, p->value.bool_val = s.contInRange;
            break;
        case NIP_POLL_TRC_LIMIT:
            p->datatype = NI_DT_UINT, p->value.uint_val = s.pollTrcLimit;
            break;
        case NIP_SOCK_BUFFER_SIZE:
            p->datatype = NI_DT_UINT, p->value.uint_val = niSockBufferSize.load();
            break;
        case NIP_TRACE_CONNECT_ERRORS:
            p->datatype = NI_DT_BOOL, p->value.bool_val = s.traceConnectErrors;
            break;
        case NIP_DISABLE_UDS_FOR_LISTEN_HANDLES:
            p->datatype = NI_DT_BOOL, p->value.bool_val = s.disableUdsForListen;
            break;
        case NIP_BIND_ADDRESS_NO_PORT:
            p->datatype = NI_DT_BOOL, p->value.bool_val = s.bindAddressNoPort;
            break;
        default:
            // Also reached by ids that can be set but hold no value to read, such as
            // NIP_HSBUF_OPCODE.
            rc = NIEINVAL;
            break;
    }
    ThrMtxUnlock(&param_section);
    // Reported after the unlock. Only the default case yields NIEINVAL, so a failed thread block
    // keeps its NIEINTERN and is not logged as an unknown parameter.
    if (rc == NIEINVAL) return unknownParam(u"%s: param %d unknown", u"%s: param %d unknown\n", fn, id);
    return rc;
}

namespace {
// Stores the complete new mask, traces it and returns 0, which lets the callers below use it as
// their own result. They work out the combined value first.
int newMask(std::atomic<uint64_t>& mask, uint64_t value, const VUN_UTF16* fn) {
    mask = value;
    traceLine(2, u"%s: new mask %016lx\n", fn, static_cast<unsigned long>(value));
    return 0;
}
}  // namespace

int NiEnableTrace(uint64_t bits) { return newMask(niTraceMask, niTraceMask.load() | bits, u"NiEnableTrace"); }
// Clears just the given bits and keeps the rest.
int NiDisableTrace(uint64_t bits) {
    return newMask(niTraceMask, niTraceMask.load() & ~bits, u"NiDisableTrace");
}
int NiEnableSiTrace(uint64_t bits) {
    return newMask(siTraceMask, siTraceMask.load() | bits, u"NiEnableSiTrace");
}
// With the initial mask 0xFFFF, disabling 0x00F0 leaves 0xFF0F. Bits that are already clear stay
// clear.
int NiDisableSiTrace(uint64_t bits) {
    return newMask(siTraceMask, siTraceMask.load() & ~bits, u"NiDisableSiTrace");
}
// Replaces the whole mask, unlike the enable and disable calls, so a value saved from NiGetSiTrace
// can be put back exactly.
int NiSetSiTrace(uint64_t mask) { return newMask(siTraceMask, mask, u"NiSetSiTrace"); }
uint64_t NiGetSiTrace() { return siTraceMask.load(); }
