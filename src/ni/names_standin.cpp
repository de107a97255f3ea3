// Stand-in of the name layer: no caches, every look-up goes straight to the
// platform. Kept values and codes match the real calls so the NI core and its
// tests see the same answers for numeric addresses, "localhost", loopback and
// interface addresses.
#include "ni/names_standin.h"

#include <cstring>
#include <mutex>

#include "ni/ni.h"
#include "ni/ni_internal.h"
#include "ni/nip.h"
#include "runtime/u16os.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

using namespace ni_internal;

// Upper bound in seconds for a kept lifetime, and also what a lifetime of 0 turns into.
constexpr unsigned kMaxTtl = 86400;

// The look-ups in this file read none of these fields; they are only stored and handed back. They
// are guarded by cacheLock, and apart from a release they change only while started is set.
struct CacheSettings {
    bool started = false;
    unsigned entries = 0;
    // Index order is valid entry, unknown name, unknown address; bit i of the flags in
    // NiISetHBufTimeout and NiIGetHBufTimeout selects element i.
    unsigned hostTtl[3] = {};
    unsigned traceLimit = 0;
    void* timeFunc = nullptr;
};
std::mutex cacheLock;
CacheSettings cache;

// Guarded by localLock. An empty name tells NiIGetLocalName to ask the platform instead.
struct LocalHost {
    bool started = false;
    VUN_UTF16 name[256] = {};
};
std::mutex localLock;
LocalHost local;

// Callers hold cacheLock, which is not recursive, so nothing called from here may enter a function
// that takes it.
int notStarted(const VUN_UTF16* fn) {
    niErrSet(__LINE__, NIECALL, u"%s: not initialized", fn);
    errLine(__LINE__, u"%s: not initialized\n", fn);
    return NIECALL;
}

// 0 and 90000 both give 86400, while 60 stays 60.
unsigned ttl(unsigned v) { return v == 0 || v > kMaxTtl ? kMaxTtl : v; }

// An IPv4-mapped address has ten zero bytes, then FF FF, then the IPv4 address in bytes 12 to 15.
bool isMapped(const NI_NODEADDR* a) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(a);
    for (int i = 0; i < 8; ++i)
        if (b[i] != 0) return false;
    return b[8] == 0 && b[9] == 0 && b[10] == 0xFF && b[11] == 0xFF;
}

bool isLoopback(const NI_NODEADDR* a) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(a);
    // All of 127.x.x.x counts, not just 127.0.0.1. The mapped form has to be settled first,
    // because its FF bytes would fail the zero test for ::1 below.
    if (isMapped(a)) return b[12] == 127;
    for (int i = 0; i < 15; ++i)
        if (b[i] != 0) return false;
    return b[15] == 1;
}

}  // namespace

int NiIGetNodeAddr(const VUN_UTF16* name, int protocol, NI_NODEADDR* addr, unsigned, NI_TRACE_REF trace) {
    if (addr == nullptr) return NIEINVAL;
    // The protocol is not consulted on this path.
    if (name == nullptr || *name == 0) return NiGetLoopbackAddr(addr);
    NI_NODEADDR list[8];
    unsigned count = 8;
    // The IPv6 bit is 4: a setting of 6 allows both families, while 2 and the undecided 0 restrict
    // the look-up to IPv4.
    unsigned char v4only = protocol == NI_PROTO_FAM_IPv4 || (NI_USE_IP_PROTO.load() & NI_IPV6_BIT) == 0;
    int rc = NiPGetHostByName(name, v4only, 0, list, &count, nullptr, 0, trace);
    // More addresses than the list holds is no failure here, as one address is enough.
    if (rc == NIETOO_SMALL) rc = 0;
    if (rc != 0) return rc;
    *addr = list[0];
    // Takes the first address that is not IPv4-mapped. If there is none, list[0] stays and the
    // call still succeeds, so an IPv6 request can yield a mapped address.
    if (protocol == NI_PROTO_FAM_IPv6)
        for (unsigned i = 0; i < count && i < 8; ++i)
            if (!isMapped(&list[i])) {
                *addr = list[i];
                break;
            }
    return 0;
}

int NiIGetHostName(const NI_NODEADDR* addr, VUN_UTF16* buffer, unsigned bufferLen, unsigned char, unsigned,
                   NI_TRACE_REF trace) {
    if (buffer == nullptr) return NIEINVAL;
    if (addr == nullptr) return strcpy_sU16(buffer, bufferLen, u"localhost") == 0 ? 0 : NIETOO_SMALL;
    VUN_UTF16 name[256];
    int rc = NiPGetHostByAddr(addr, 0, name, 256, trace);
    // The caller gets usable text together with the look-up's code, so a nonzero result does not
    // mean an empty buffer. NIETOO_SMALL replaces that code when even the text does not fit.
    if (rc != 0) {
        VUN_UTF16 text[NI_NODEADDR_STR_LEN];
        NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
        if (strcpy_sU16(buffer, bufferLen, text) != 0) return NIETOO_SMALL;
        return rc;
    }
    return strcpy_sU16(buffer, bufferLen, name) == 0 ? 0 : NIETOO_SMALL;
}

int NiIGetServName(uint16_t port, VUN_UTF16* buffer, unsigned bufferLen, unsigned, NI_TRACE_REF trace) {
    if (buffer == nullptr) return NIEINVAL;
    VUN_UTF16 name[64];
    int rc = NiPGetServByPort(port, name, 64, trace, 0);
    if (rc != 0) {
        VUN_UTF16 digits[8];
        // The port arrives in network order and is swapped for printing; at most five digits and
        // the terminator fit the 8 units.
        sprintf_sU16(digits, 8, u"%u", unsigned(SiNtoHs(port)));
        if (strcpy_sU16(buffer, bufferLen, digits) != 0) return NIETOO_SMALL;
        return rc;
    }
    return strcpy_sU16(buffer, bufferLen, name) == 0 ? 0 : NIETOO_SMALL;
}

int NiIGetLocalName(VUN_UTF16* buffer, unsigned bufferLen) {
    VUN_UTF16 name[256];
    {
        // The lock covers just the copy, so it is not held during the platform call below. A name
        // fetched there is not stored in local.
        std::lock_guard<std::mutex> hold(localLock);
        strcpy_sU16(name, 256, local.name);
    }
    if (name[0] == 0 && NiPMyHostName(name, 256) != 0) return NIEINTERN;
    size_t n = strlenU16(name);
    // The terminator needs a unit too: "server" with bufferLen 4 leaves "ser" and its terminator.
    // With bufferLen 0 the buffer is not touched.
    if (n + 1 > bufferLen) {
        if (bufferLen > 0) {
            std::memcpy(buffer, name, (bufferLen - 1) * sizeof(VUN_UTF16));
            buffer[bufferLen - 1] = 0;
        }
        return NIETOO_SMALL;
    }
    strcpy_sU16(buffer, bufferLen, name);
    return 0;
}

int NiGetLoopbackAddr(NI_NODEADDR* addr) {
    static std::once_flag once;
    static NI_NODEADDR loop;
    if (addr == nullptr) return NIEINVAL;
    // Concurrent first callers wait here until loop is filled. The outcome, fallback included, is
    // kept for the life of the process.
    std::call_once(once, [] {
        NI_NODEADDR list[4];
        unsigned count = 4;
        int rc = NiPGetHostByName(u"localhost", 0, 0, list, &count, nullptr, 0, nullptr);
        if (rc == 0 || rc == NIETOO_SMALL)
            loop = list[0];
        else {
            traceLine(2, u"%s: cannot resolve localhost (rc=%d)\n", u"NiGetLoopbackAddr", rc);
            loop = NiIAddrLocal();
        }
    });
    *addr = loop;
    return 0;
}

int NiIHSBufInit(unsigned entries, unsigned hostTtlValid, unsigned hostTtlUnknownName,
                 unsigned hostTtlUnknownAddr, unsigned, unsigned, unsigned) {
    std::lock_guard<std::mutex> hold(cacheLock);
    // A second start changes nothing; NiIHSBufRelease must come first.
    if (cache.started) {
        niErrSet(__LINE__, NIECALL, u"%s: already initialized", u"NiIHSBufInit");
        return NIECALL;
    }
    cache.started = true;
    cache.entries = entries;
    cache.hostTtl[0] = ttl(hostTtlValid);
    cache.hostTtl[1] = ttl(hostTtlUnknownName);
    cache.hostTtl[2] = ttl(hostTtlUnknownAddr);
    return 0;
}

int NiIHSBufRelease() {
    std::lock_guard<std::mutex> hold(cacheLock);
    // Puts back the defaults, clearing started, so a new NiIHSBufInit is accepted. Releasing
    // without a start also succeeds.
    cache = CacheSettings{};
    return 0;
}

int NiIHSBufFlush() {
    std::lock_guard<std::mutex> hold(cacheLock);
    // With no entries to drop, only the started state decides the result.
    return cache.started ? 0 : notStarted(u"NiIHSBufFlush");
}

int NiISetHSBufIndexSize(unsigned entries) {
    std::lock_guard<std::mutex> hold(cacheLock);
    if (!cache.started) return notStarted(u"NiISetHSBufIndexSize");
    cache.entries = entries;
    return 0;
}

unsigned NiIGetHSBufIndexSize() {
    std::lock_guard<std::mutex> hold(cacheLock);
    // 0 can mean either not started or a stored size of 0.
    return cache.started ? cache.entries : 0;
}

int NiISetHBufTimeout(unsigned seconds, unsigned flags) {
    std::lock_guard<std::mutex> hold(cacheLock);
    if (!cache.started) return notStarted(u"NiISetHBufTimeout");
    // At least one of the three low bits must be set and no other, so flags 8 is refused. Zero
    // seconds passes and is stored as kMaxTtl.
    if (seconds > kMaxTtl || flags == 0 || (flags & ~7u) != 0) return NIEINVAL;
    for (int i = 0; i < 3; ++i)
        if (flags & (1u << i)) cache.hostTtl[i] = ttl(seconds);
    return 0;
}

int NiIGetHBufTimeout(unsigned* seconds, unsigned flags) {
    std::lock_guard<std::mutex> hold(cacheLock);
    if (!cache.started) return notStarted(u"NiIGetHBufTimeout");
    if (seconds == nullptr) return NIEINVAL;
    // The lowest set bit wins: flags 6 returns hostTtl[1]. Higher bits are ignored unless no low
    // bit is set, which ends in NIEINVAL.
    for (int i = 0; i < 3; ++i)
        if (flags & (1u << i)) {
            *seconds = cache.hostTtl[i];
            return 0;
        }
    return NIEINVAL;
}

int NiISetHSBufTraceLimit(unsigned ms) {
    std::lock_guard<std::mutex> hold(cacheLock);
    if (!cache.started) return notStarted(u"NiISetHSBufTraceLimit");
    cache.traceLimit = ms;
    return 0;
}

unsigned NiIGetHSBufTraceLimit() {
    std::lock_guard<std::mutex> hold(cacheLock);
    return cache.started ? cache.traceLimit : 0;
}

int NiISetHSBufTimeFunc(void* func) {
    std::lock_guard<std::mutex> hold(cacheLock);
    if (!cache.started) return notStarted(u"NiISetHSBufTimeFunc");
    cache.timeFunc = func;
    return 0;
}

void* NiIGetHSBufTimeFunc() {
    std::lock_guard<std::mutex> hold(cacheLock);
    return cache.started ? cache.timeFunc : nullptr;
}

int NiHBufPrintBuf(VUN_UTF16* buffer, int* bufferLen, unsigned char* done) {
    if (buffer == nullptr || bufferLen == nullptr || done == nullptr || *bufferLen < 1) return NIEINVAL;
    // Reports an empty text as complete: the length of 1 is the terminator alone.
    buffer[0] = 0;
    *bufferLen = 1;
    *done = 1;
    return 0;
}

int NiILHInit() {
    std::lock_guard<std::mutex> hold(localLock);
    if (local.started) return NIECALL;
    int rc = NiPMyHostName(local.name, 256);
    // started stays false on failure, so the call can be repeated.
    if (rc != 0) return rc;
    local.started = true;
    return 0;
}

int NiILHRelease() {
    std::lock_guard<std::mutex> hold(localLock);
    local.started = false;
    // Emptying the name sends NiIGetLocalName back to the platform.
    local.name[0] = 0;
    return 0;
}

void NiIFlushLocalCheckCache() {}

unsigned char NiILocalCheck(const NI_NODEADDR* addr, NI_TRACE_REF, unsigned char) {
    if (addr == nullptr) return 0;
    // Answered before the interface list is fetched, so loopback counts as local even if that
    // fetch fails.
    if (isLoopback(addr)) return 1;
    constexpr unsigned kMax = 256;
    NI_NODEADDR list[kMax];
    unsigned count = 0;
    // A failed listing is reported as not local; the caller cannot tell the two apart.
    if (NiPGetNodeAddrList(list, nullptr, kMax, 1, &count) != 0) return 0;
    // Compares all 16 bytes, so an IPv4 address matches only in the same form as the list holds
    // it.
    for (unsigned i = 0; i < count && i < kMax; ++i)
        if (std::memcmp(&list[i], addr, sizeof *addr) == 0) return 1;
    return 0;
}
