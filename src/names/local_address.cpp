// Local-address check: the own host name and a cached, refreshed list of
// the host's interface addresses.
#include <cstring>
#include <mutex>
#include <vector>

#include "names/names_cache.h"
#include "names/names_internal.h"
#include "ni/ni.h"
#include "runtime/u16env.h"
#include "runtime/u16string.h"
#include "runtime/u16strtol.h"

using namespace vun::names;

namespace {

constexpr const VUN_UTF16* kLocalAddressMod = u"base/ni/nixxlh";
// Fixed list size of a query that bypasses the cache; addresses beyond it are not compared.
constexpr unsigned kQueryMax = 500;
// Smallest size of the cached list's read buffer, and the amount it grows by when full.
constexpr unsigned kStep = 64;

// The host's addresses as last read, refreshed once the period has passed.
class NiILHAddrList {
public:
    void init(int period) { period_ = period; }
    // A period of 0 or less turns caching off, and NiIAddrListLocalCheck() then queries the system
    // each time.
    bool isCacheEnabled() const { return period_.load() > 0; }

    // Reads the list again once it is period_ seconds old. With a period of 3 and a last read at
    // 100, a call at 102 returns at once and one at 103 reads. On failure the old entries and
    // last_ stay, so the next call tries again.
    int refresh(int64_t now, bool withLinkLocal, NI_TRACE_REF trace) {
        static constexpr const VUN_UTF16* pFuncName = u"NiILHAddrListLocal::refresh";
        if (now - last_.load() < period_.load()) return 0;
        traceLineTo(trace, 2, u"%s: Refreshing list of local addresses\n", pFuncName);
        std::lock_guard<std::mutex> g(mutex_);
        // Every refresh reads the list anew, so address changes are seen.
        std::vector<NI_NODEADDR> fresh(std::max<size_t>(entries_.capacity(), kStep));
        for (;;) {
            unsigned count = 0;
            int rc = resolver().nodeAddrList(fresh.data(), static_cast<unsigned>(fresh.size()), withLinkLocal,
                                             &count);
            if (rc != 0) {
                errorLine(kLocalAddressMod, __LINE__, trace, u"%s: NiPGetNodeAddrList failed (rc=%d)\n",
                          pFuncName, rc);
                return niError(kLocalAddressMod, __LINE__, NIEINTERN, nullptr, 0,
                               u"%s: NiPGetNodeAddrList failed (rc=%d)", pFuncName, rc);
            }
            // A completely full buffer may mean that addresses were left out, so it is enlarged
            // and read again. 64 addresses in 64 slots lead to a second read with 128, where 64 is
            // clearly the whole list.
            if (count >= fresh.size()) {
                fresh.resize(fresh.size() + kStep);
                continue;
            }
            fresh.resize(count);
            break;
        }
        // Keeps the largest capacity reached so far. The next refresh sizes its buffer by it and
        // usually gets by with one read.
        entries_.reserve(std::max<size_t>(entries_.capacity(), fresh.capacity()));
        entries_.assign(fresh.begin(), fresh.end());
        last_ = now;
        return 0;
    }

    // With last_ back at 0 the age test sees the whole clock value, so the next refresh() reads
    // anew. Clearing the entries keeps their capacity.
    void flush() {
        traceLine(2, u"%s: Clearing list of local addresses\n", u"NiILHAddrListLocal::flush");
        {
            std::lock_guard<std::mutex> g(mutex_);
            entries_.clear();
        }
        last_ = 0;
    }

    bool contains(const NI_NODEADDR& a) {
        std::lock_guard<std::mutex> g(mutex_);
        for (const NI_NODEADDR& e : entries_)
            if (NiIAddrEqual(e, a)) return true;
        return false;
    }

    size_t capacity() {
        std::lock_guard<std::mutex> g(mutex_);
        return entries_.capacity();
    }

private:
    // period_ and last_ are atomic so that the age test needs no lock; entries_ is touched only
    // under mutex_.
    std::atomic<int> period_{0};
    std::atomic<int64_t> last_{0};
    std::mutex mutex_;  // "NILDHADDRLIST"
    std::vector<NI_NODEADDR> entries_;
};

// Serializes NiILHInit() and NiILHRelease(), while msInitialized can be tested without it.
std::mutex initLock;
std::atomic<bool> msInitialized{false};
VUN_UTF16 msHostName[NI_MAX_HOSTNAME_LEN];
unsigned msHostNameLen = 0;
NiILHAddrList msLocalCheckAddrListCache;

// The host's addresses straight from the system; true when the address is among them.
bool queryContains(const NI_NODEADDR& a, bool withLinkLocal, NI_TRACE_REF trace, const VUN_UTF16* fn,
                   bool listing) {
    std::vector<NI_NODEADDR> list(kQueryMax);
    unsigned count = 0;
    int rc = resolver().nodeAddrList(list.data(), kQueryMax, withLinkLocal, &count);
    if (rc != 0) {
        // In listing mode a failed query shows up only as zero addresses in the trace. Either way
        // the answer is false.
        if (!listing) {
            errorLine(kLocalAddressMod, __LINE__, trace, u"%s: NiPGetNodeAddrList failed (rc=%d)\n", fn, rc);
            niError(kLocalAddressMod, __LINE__, NIEINTERN, nullptr, 0,
                    u"%s: NiPGetNodeAddrList failed (rc=%d)", fn, rc);
        }
        count = 0;
    }
    if (listing) traceLineTo(trace, 2, u"found %d addresses\n", static_cast<int>(count));
    // The reported count may exceed the array, so the loop is bounded by both.
    unsigned n = count < kQueryMax ? count : kQueryMax;
    for (unsigned i = 0; i < n; ++i) {
        if (listing && ct_level >= 2) {
            VUN_UTF16 text[NI_NODEADDR_STR_LEN];
            traceLineTo(trace, 2, u"[%d] %s\n", static_cast<int>(i),
                        NiAddrToStr2(&list[i], text, NI_NODEADDR_STR_LEN, 1));
        }
        if (NiIAddrEqual(list[i], a)) {
            if (listing) traceLineTo(trace, 2, u"-> addr found -> local addr\n");
            return true;
        }
    }
    return false;
}

}  // namespace

// Reads the host name and the refresh period once. A failed name query leaves msInitialized false,
// so a later call starts over. Called again after success, it returns NIECALL.
int NiILHInit() {
    static constexpr const VUN_UTF16* pFuncName = u"NiILHInit";
    std::lock_guard<std::mutex> g(initLock);
    if (msInitialized.load()) {
        errorLine(kLocalAddressMod, __LINE__, nullptr, u"%s: already initialized\n", pFuncName);
        return niError(kLocalAddressMod, __LINE__, NIECALL, pFuncName, 0, u"%s: already initialized",
                       pFuncName);
    }
    msHostName[0] = 0;
    int rc = resolver().myHostName(msHostName, NI_MAX_HOSTNAME_LEN);
    if (rc != 0) {
        errorLine(kLocalAddressMod, __LINE__, nullptr, u"%s: NiPMyHostName failed (rc=%d)\n", pFuncName, rc);
        return rc;
    }
    msHostNameLen = strnlenU16(msHostName, NI_MAX_HOSTNAME_LEN);
    // Three seconds unless the environment sets another period; a value of 0 or below disables the
    // address cache.
    int period = 3;
    const VUN_UTF16* value = getenvU16(u"VUN_NI_LOCAL_CHECK_CACHE");
    if (value != nullptr) period = static_cast<int>(strtolU16(value, nullptr, 10));
    msLocalCheckAddrListCache.init(period);
    // Set last, so a thread that sees the flag without taking initLock finds the name and the
    // period in place.
    msInitialized = true;
    return 0;
}

int NiILHRelease() {
    std::lock_guard<std::mutex> g(initLock);
    msInitialized = false;
    msHostName[0] = 0;
    return 0;
}

// Copies the own host name and initializes on first use. A short buffer still gets a terminated,
// cut-off name along with NIETOO_SMALL; a length of 0 is not written to.
int NiIGetLocalName(VUN_UTF16* buffer, unsigned bufferLen) {
    static constexpr const VUN_UTF16* pFuncName = u"NiIGetLocalName";
    if (!msInitialized.load()) {
        int rc = NiILHInit();
        // NIECALL means that another thread finished the initialization after the test above, so
        // the name is there and the call goes on.
        if (rc != 0 && rc != NIECALL) {
            errorLine(kLocalAddressMod, __LINE__, nullptr, u"%s: NiILHInit failed (rc=%d)\n", pFuncName, rc);
            return rc;
        }
    }
    if (bufferLen > 0) {
        // For a name of 4 units, a buffer of 10 gives n = 5, which is 4 units and the terminator.
        // A buffer of 3 gives n = 3, so 2 units are kept and the call falls through to the error.
        unsigned n = msHostNameLen + 1 < bufferLen ? msHostNameLen + 1 : bufferLen;
        memcpy(buffer, msHostName, (n - 1) * sizeof(VUN_UTF16));
        buffer[n - 1] = 0;
        if (bufferLen > msHostNameLen) return 0;
    }
    errorLine(kLocalAddressMod, __LINE__, nullptr, u"%s: buffer too small (%d<=%d)\n", pFuncName,
              static_cast<int>(bufferLen), static_cast<int>(msHostNameLen));
    return niError(kLocalAddressMod, __LINE__, NIETOO_SMALL, pFuncName, 0, u"%s: %d<=%d", pFuncName,
                   static_cast<int>(bufferLen), static_cast<int>(msHostNameLen));
}

void NiIFlushLocalCheckCache() { msLocalCheckAddrListCache.flush(); }

size_t NiILocalCheckCapacityForTest() { return msLocalCheckAddrListCache.capacity(); }

// Bind test: whether a datagram socket can be bound to the address. It can
// confirm an address, but with ip_nonlocal_bind it binds to any, so it never
// makes an address local on its own.
static unsigned char NiIBindLocalCheck(const NI_NODEADDR* addr, unsigned char isIPv4, NI_TRACE_REF trace) {
    static constexpr const VUN_UTF16* pFuncName = u"NiIBindLocalCheck";
    SI_SOCK sock{-1, 0, 0, 0};
    int rc = isIPv4 ? SiSocketIPv4(SI_SOCK_DGRAM, &sock) : SiSocketIPv6(SI_SOCK_DGRAM, &sock);
    if (rc != SI_OK) {
        VUN_UTF16 text[128];
        SiGetErrorText(sock.lastError, text, 128);
        errorLine(kLocalAddressMod, __LINE__, trace, u"%s: SiSocket failed (sirc=%d;%d-%s)\n", pFuncName, rc,
                  sock.lastError, text);
        niError(kLocalAddressMod, __LINE__, NIEINTERN, nullptr, 0, u"%s: SiSocket failed (sirc=%d)",
                pFuncName, rc);
        // Without a socket the address cannot be confirmed, so it counts as not local.
        return 0;
    }
    // A mapped IPv4 address sits in the last 4 of the 16 bytes, hence the offset of 12.
    rc = isIPv4 ? SiBind(&sock, addr->addr + 12, SI_INADDR_LEN, nullptr)
                : SiBind(&sock, addr->addr, SI_IN6ADDR_LEN, nullptr);
    unsigned char bound = rc == SI_OK ? 1 : 0;
    // A refused bind is an ordinary answer here, so it is traced only at level 3 and sets no
    // error.
    if (!bound && ct_level >= 3) {
        VUN_UTF16 err[128], text[NI_NODEADDR_STR_LEN];
        SiGetErrorText(sock.lastError, err, 128);
        NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
        traceLineTo(trace, 3, u"%s: SiBind failed (sirc=%d;%d-%s %s)\n", pFuncName, rc, sock.lastError, err,
                    text);
    }
    int closeRc = SiClose(&sock);
    if (closeRc != SI_OK) traceLineTo(trace, 2, u"%s: SiClose returned with rc %d\n", pFuncName, closeRc);
    return bound;
}

// Uses the cached list if a period is set, else a direct query. Both leave out link-local
// addresses, and a failed read gives "not local".
static unsigned char NiIAddrListLocalCheck(const NI_NODEADDR* addr, NI_TRACE_REF trace) {
    static constexpr const VUN_UTF16* pFuncName = u"NiIAddrListLocalCheck";
    if (msLocalCheckAddrListCache.isCacheEnabled()) {
        if (msLocalCheckAddrListCache.refresh(nowSeconds(), false, trace) != 0) return 0;
        return msLocalCheckAddrListCache.contains(*addr) ? 1 : 0;
    }
    return queryContains(*addr, false, trace, pFuncName, false) ? 1 : 0;
}

// Settles the special addresses first: loopback is local and the unspecified address is not, both
// without a query. Other addresses go to the list check and, on request, the bind test.
unsigned char NiILocalCheck(const NI_NODEADDR* addr, NI_TRACE_REF trace, unsigned char bindCheck) {
    static constexpr const VUN_UTF16* pFuncName = u"NiILocalCheck";
    // The comma operator reports the error and then makes 0 the return value, so a null address
    // counts as not local.
    if (addr == nullptr) return paramInvalid(kLocalAddressMod, __LINE__, pFuncName, u"pNodeAddr == NULL"), 0;
    if (!msInitialized.load()) {
        int rc = NiILHInit();
        if (rc != 0 && rc != NIECALL) {
            errorLine(kLocalAddressMod, __LINE__, trace, u"%s: NiILHInit failed (rc=%d)\n", pFuncName, rc);
            return 0;
        }
    }
    VUN_UTF16 text[NI_NODEADDR_STR_LEN];
    if (NiIAddrIsLoopback(*addr)) {
        if (ct_level >= 3) {
            NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
            traceLineTo(trace, 3, u"%s: local loopback address: %s\n", pFuncName, text);
        }
        return 1;
    }
    if (NiIAddrIsUnspecified(*addr)) return 0;
    // The cached list is read without link-local addresses, so these need a query of their own
    // that includes them. The bind test is not applied to them.
    if (NiIsAddrLinkLocal(*addr)) return queryContains(*addr, true, trace, pFuncName, true) ? 1 : 0;
    bool isV4 = NiIAddrIsMapped(*addr);
    unsigned char local = NiIAddrListLocalCheck(addr, trace);
    // The bind test only confirms a listed address.
    if (local && bindCheck) local = NiIBindLocalCheck(addr, isV4 ? 1 : 0, trace);
    if (local) {
        NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
        traceLineTo(trace, 2, u"%s: %s -> is a local address\n", pFuncName, text);
    }
    return local;
}
