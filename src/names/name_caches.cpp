// Name-cache framework: the two process-wide caches, their start and
// release, the four lookup front ends, the setters and the text dump.
#include <arpa/inet.h>
#include <unistd.h>

#include <ctime>
#include <iterator>
#include <mutex>

#include "names/names_cache.h"
#include "names/names_internal.h"
#include "ni/ni.h"
#include "ni/nip.h"
#include "ni/si.h"
#include "process/errinfo.h"
#include "runtime/contloct.h"
#include "runtime/u16env.h"
#include "runtime/u16ostext.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/u16strtol.h"

using namespace vun::names;

namespace {

constexpr const VUN_UTF16* kNameCachesMod = u"base/ni/nixxhs";

// Start and release run under this lock; lookups read the pointers atomically.
std::mutex startLock;
// Both pointers are set together under startLock, host first, and cleared in the same order. A
// reader without the lock can meet one set and the other still null, so functions that need both
// caches test both.
std::atomic<NIHIMPL*> hostCache{nullptr};
std::atomic<NISIMPL*> servCache{nullptr};

// Here 0 asks for the longest life, not for none: 0 and anything above the maximum both become
// MAX_EXPIRE_TIME.
unsigned clampLife(unsigned s) {
    return s == 0 || s > NIHSIMPL::MAX_EXPIRE_TIME ? NIHSIMPL::MAX_EXPIRE_TIME : s;
}
// A negative life time of 0 means that no failure is remembered.
unsigned clampNegative(unsigned s) { return s > NIHSIMPL::MAX_EXPIRE_TIME ? NIHSIMPL::MAX_EXPIRE_TIME : s; }

// Writes the error line and also records the error, then hands back niError's result for NIECALL.
// Functions whose result cannot carry an error code use traceOnly instead.
int notInitialized(int line, const VUN_UTF16* fn, NI_TRACE_REF trace = nullptr) {
    errorLine(kNameCachesMod, line, trace, u"%s: not initialized\n", fn);
    return niError(kNameCachesMod, line, NIECALL, fn, 0, u"%s: not initialized", fn);
}

// For getters that return a plain value: the caller sees just 0 or nullptr, and the trace line
// alone tells that case from a real 0.
void traceOnly(int line, const VUN_UTF16* fn) {
    errorLine(kNameCachesMod, line, nullptr, u"%s: not initialized\n", fn);
}

bool bothStarted() { return hostCache.load() != nullptr && servCache.load() != nullptr; }

// The front ends start the caches on first use.
int lazyStart(bool host, const VUN_UTF16* fn, NI_TRACE_REF trace) {
    // Tests just the cache the calling front end needs. This first test takes no lock, so a
    // started process pays no more than an atomic read per lookup.
    if ((host ? static_cast<void*>(hostCache.load()) : static_cast<void*>(servCache.load())) != nullptr)
        return 0;
    // 100 entries per cache. The life time 0 for valid entries is turned by clampLife into
    // MAX_EXPIRE_TIME, while unknown names, addresses and ports are given 600.
    int rc = NiIHSBufInit(100, 0, 600, 600, 0, 600, 600);
    // NIECALL is no failure yet: another thread may have started the caches between the test above
    // and this call. The pointer is read again, and if it is still null the lookup fails with
    // NIEINTERN.
    if (rc == 0 || rc == NIECALL) {
        if ((host ? static_cast<void*>(hostCache.load()) : static_cast<void*>(servCache.load())) != nullptr)
            return 0;
    }
    errorLine(kNameCachesMod, __LINE__, trace, u"%s: NiIHSBufInit failed (rc=%d)\n", fn, rc);
    return NIEINTERN;
}

// The first unit that is not a decimal digit, or the whole text as a port.
bool decimalPort(const VUN_UTF16* s, unsigned* port) {
    // strtol would skip leading blanks and take a sign, so the text must begin with a digit.
    if (*s < u'0' || *s > u'9') return false;
    VUN_UTF16* end = nullptr;
    int64_t v = strtolU16(s, &end, 10);
    int32_t v32 = static_cast<int32_t>(v);
    // The number must use up the whole text: "80" gives 80, while "80a" and "65536" give false and
    // leave *port untouched, so the caller goes on to treat the text as a service name.
    if (end == nullptr || *end != 0 || v32 < 0 || v32 > 65535) return false;
    *port = static_cast<unsigned>(v32);
    return true;
}

}  // namespace

// ---- class family

const VUN_UTF16* const NIHIMPL::ENTRY_TYPE_STR[13] = {u"STAT_SLOT_FREE",
                                                      u"STAT_UNKNOWN_ADDR",
                                                      u"STAT_UNKNOWN_NAME",
                                                      u"",
                                                      u"STAT_VALID_ADDR",
                                                      u"",
                                                      u"",
                                                      u"",
                                                      u"STAT_VALID_NAME",
                                                      u"",
                                                      u"",
                                                      u"",
                                                      u"STAT_VALID_ADDR | STAT_VALID_NAME"};

// Creation counts as the first flush, so the time is set before any real flush has run.
NIHSIMPL::NIHSIMPL() : lastFlush_(static_cast<time_t>(nowSeconds())) {}

int NIHSIMPL::setTimeFunc(void* func) {
    timeFunc_ = func;
    return 0;
}

// Yields milliseconds. An installed function's result is divided by 1000, so it has to count
// microseconds. The built-in clock turns 12 s and 345678901 ns into 12345. The value is cut to
// unsigned and wraps, so it serves for differences between two readings, not as a time of day.
unsigned NIHSIMPL::iClock() const {
    void* f = timeFunc_.load();
    if (f != nullptr) return reinterpret_cast<TimeFunc>(f)() / 1000;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned>(static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

void NIHSIMPL::traceSlow(const VUN_UTF16* fn, const VUN_UTF16* what, bool quoted, int rc, unsigned took,
                         unsigned limit) {
    // A lookup that takes exactly the limit stays silent; with a limit of 100 the first one
    // reported took 101 ms.
    if (took <= limit) return;
    traceLine(
        1,
        quoted ? u"%s: to get '%s' %s in %dms (tl=%dms%s%s)\n" : u"%s: to get %s %s in %dms (tl=%dms%s%s)\n",
        fn, what, rc == 0 ? u"succeeded" : u"failed", static_cast<int>(took), static_cast<int>(limit),
        u"; MT", u"; UC");
}

// Calls f once for each life time whose bit is set in flags, in the order valid entry (1), unknown
// name (2), unknown address (4). Flags of 5 thus reach the first and the last, and 0 reaches none.
// The setter and the getter share this walk, so a bit means the same to both.
template <class F>
void NIHIMPL::forEachLifeTime(unsigned flags, F f) {
    struct {
        unsigned flag;
        const VUN_UTF16* what;
        std::atomic<unsigned>* field;
    } kinds[] = {{1, u"valid entry", &ttlValid_},
                 {2, u"unknown name", &ttlUnknownName_},
                 {4, u"unknown address", &ttlUnknownAddr_}};
    for (auto& k : kinds)
        if ((flags & k.flag) != 0) f(k.what, *k.field);
}

int NIHIMPL::setHostBufTimeout(unsigned seconds, unsigned flags) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHsetHostBufTimeout";
    // A life time above the maximum is refused here, whereas the start cuts it down. A 0 is stored
    // as it is, even for valid entries, where the start would turn it into the maximum.
    if (seconds > MAX_EXPIRE_TIME || flags > 7) return NIEINVAL;
    forEachLifeTime(flags, [&](const VUN_UTF16* what, std::atomic<unsigned>& field) {
        // Traced before the store, since the line also shows the previous value.
        traceLine(3, u"%s: set timeout (%s) = '%d' (prev = '%d')\n", pFuncName, what,
                  static_cast<int>(seconds), static_cast<int>(field.load()));
        field = seconds;
    });
    return 0;
}

int NIHIMPL::checkHostEntry(const VUN_UTF16* module, const VUN_UTF16* fn, const VUN_UTF16* name,
                            const VUN_UTF16* addressText, unsigned entryState, NI_NODEADDR* addr) {
    // Null for the name or the address text means not given and skips that check. The count stops
    // at 1 << 20 units, which bounds the scan of an unterminated or huge text. A length equal to
    // BUF_SIZE is already too long because the terminator needs a unit.
    unsigned len = name != nullptr ? strnlenU16(name, 1u << 20) : 0;
    if (name != nullptr && len >= BUF_SIZE)
        return warnInvalid(module, __LINE__, u"%s: hostname '%s' too long for buffer (%d>=%d)\n", fn, name,
                           static_cast<int>(len), static_cast<int>(BUF_SIZE));
    if (addressText != nullptr &&
        (strnlenU16(addressText, 8) < 7 || NiStrToAddr(addr, addressText) != VUN_O_K))
        return warnInvalid(module, __LINE__, u"%s: address invalid '%s'\n", fn, addressText);
    // State 0 passes unchecked. The test against 12 comes first and keeps the index inside the 13
    // table entries; after it, a state whose entry has no text is refused. 12 passes as the
    // combination of 4 and 8, 13 fails.
    if (entryState != 0 && (entryState > 12 || ENTRY_TYPE_STR[entryState][0] == 0))
        return warnInvalid(module, __LINE__, u"%s: Entrytype invalid '%d'\n", fn,
                           static_cast<int>(entryState));
    return 0;
}

int NIHIMPL::checkLookupName(const VUN_UTF16* module, int line, const VUN_UTF16* fn, const VUN_UTF16* name,
                             NiLookupMode mode, bool* fits) {
    // An empty name ends here with *fits not yet written, so callers may read *fits only after a
    // result of 0.
    if (name[0] == 0) return niError(module, line, NIEHOST_UNKNOWN, fn, 0, u"hostname empty");
    *fits = strnlenU16(name, 1u << 20) < BUF_SIZE;
    // NoBuf lookups take a name of any length without a warning, as the cache is not involved.
    if (mode == NiLookupMode::NoBuf || *fits) return 0;
    nameTooLong(module, line, fn, name);
    // A name that does not fit cannot be stored, so a lookup limited to the cache has no chance
    // and fails at once. Other modes get 0 with *fits false after the warning.
    if (mode == NiLookupMode::CacheOnly)
        return niError(module, line, NIEHOST_UNKNOWN, name, 0, u"%s: hostname too long for buffer", fn);
    return 0;
}

bool NIHIMPL::nameTooLong(const VUN_UTF16* module, int line, const VUN_UTF16* fn, const VUN_UTF16* name) {
    unsigned len = strnlenU16(name, 1u << 20);
    if (len < BUF_SIZE) return false;
    warnLine(module, line, u"%s: hostname '%s' too long for buffer (%d>=%d)\n", fn, name,
             static_cast<int>(len), static_cast<int>(BUF_SIZE));
    return true;
}

int NIHIMPL::nameNotFound(const VUN_UTF16* module, int line, const VUN_UTF16* fn, const VUN_UTF16* name,
                          int rc, int gai, bool definite) {
    // Only an indefinite failure is recorded with its resolver codes. The caller gets
    // NIEHOST_UNKNOWN in both cases and must use its own definite flag to decide whether the
    // failure may be remembered.
    if (!definite)
        niError(module, line, NIEHOST_UNKNOWN, name, 0, u"%s: resolver failed (rc=%d; %d), not cached", fn,
                rc, gai);
    return NIEHOST_UNKNOWN;
}

int NIHIMPL::reverseLookup(const VUN_UTF16* module, int line, const VUN_UTF16* fn, const NI_NODEADDR* addr,
                           const VUN_UTF16* text, VUN_UTF16* name, int* gai) const {
    *gai = 0;
    // The resolver is told it may write BUF_SIZE units, so name must point to at least that many.
    // *gai was zeroed first, which gives the caller a defined value even if the resolver does not
    // set it.
    int rc = timedLookup(fn, text, false, [&] { return resolver().hostByAddr(addr, name, BUF_SIZE, gai); });
    if (rc != 0) {
        // An unknown host is an ordinary answer and gets just the trace line below; other codes
        // also get an error line. The code is returned unchanged either way.
        if (rc != NIEHOST_UNKNOWN)
            errorLine(module, line, nullptr, u"%s: NiPGetHostByAddr failed (rc=%d)\n", fn, rc);
        traceLine(2, u"%s: address %s not found by operating system\n", fn, text);
    } else {
        traceLine(2, u"%s: got address %s from operating system\n", fn, text);
    }
    return rc;
}

bool NIHIMPL::skipShortName(const VUN_UTF16* fn, unsigned char fqdn, const VUN_UTF16* name,
                            const VUN_UTF16* text) {
    // Only the exact value 1 asks for a full name, and a dot is what counts as full: "db1" is
    // skipped, "db1.lan" is kept. True tells the caller not to answer from this cache entry.
    if (fqdn != 1 || strchrU16(name, u'.') != nullptr) return false;
    traceLine(2, u"%s: FQDN requested, skip short hostname %s from cache for '%s'\n", fn, name, text);
    return true;
}

int NIHIMPL::alreadyInitialized(const VUN_UTF16* module, int line, const VUN_UTF16* fn) {
    errorLine(module, line, nullptr, u"%s: already initialized)\n", fn);
    return niError(module, line, NIECALL, fn, 0, u"%s: already initialized", fn);
}

int NIHIMPL::reinit(const VUN_UTF16* module, int line, unsigned entries, const VUN_UTF16* fn) {
    // The current life times are fed back into init, so a new size does not reset them to the
    // values of the start.
    int rc = init(entries, ttlValid_, ttlUnknownName_, ttlUnknownAddr_);
    if (rc != 0) errorLine(module, line, nullptr, u"%s: init failed (rc=%d)\n", fn, rc);
    return rc;
}

const VUN_UTF16* NIHIMPL::dumpStatus(unsigned state) {
    // One valid half is enough: an entry with a valid address and an unknown name shows VALID.
    // addrMark and nameMark show the halves separately.
    return (state & (STAT_VALID_ADDR | STAT_VALID_NAME)) != 0 ? u"VALID" : u"UNKNOWN";
}

VUN_UTF16 NIHIMPL::addrMark(unsigned state) {
    // Valid is tested before unknown and wins if both bits are set; '-' means that nothing is
    // known in this direction.
    return (state & STAT_VALID_ADDR) ? u'R' : (state & STAT_UNKNOWN_ADDR) ? u'I' : u'-';
}

VUN_UTF16 NIHIMPL::nameMark(unsigned state) {
    return (state & STAT_VALID_NAME) ? u'A' : (state & STAT_UNKNOWN_NAME) ? u'I' : u'-';
}

int NIHIMPL::putDumpLine(const VUN_UTF16* module, int line, const VUN_UTF16* fn, const VUN_UTF16* text,
                         VUN_UTF16* out, unsigned size, int idx, unsigned char* done) {
    // The text is written whole or not at all, and needs one unit more than its length: a size of
    // 10 takes at most 9 units. A null out is reported in the same way as a short buffer.
    unsigned len = strlenU16(text);
    if (out == nullptr || len >= size) {
        traceLine(1, u"%s: buffer too small (%d<%d;%d)\n", fn, static_cast<int>(size), static_cast<int>(len),
                  idx);
        return niError(module, line, NIETOO_SMALL, fn, 0, u"%s: buffer too small", fn);
    }
    strcpyU16(out, text);
    // Tells the dump loop that a line was delivered. The loops in this file stop when the flag is
    // 1.
    if (done != nullptr) *done = 0;
    return 0;
}

int NIHIMPL::getHostBufTimeout(unsigned* seconds, unsigned flags) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHgetHostBufTimeout";
    // One result serves all chosen kinds, so with several bits the last one visited wins: flags of
    // 3 return the life time for unknown names. Flags of 0 return 0 and leave *seconds untouched.
    if (flags > 7 || seconds == nullptr) return NIEINVAL;
    forEachLifeTime(flags, [&](const VUN_UTF16* what, std::atomic<unsigned>& field) {
        *seconds = field.load();
        traceLine(3, u"%s: get timeout (%s) = '%d'\n", pFuncName, what, static_cast<int>(*seconds));
    });
    return 0;
}

// ---- start and release

int NISIMPL::traceServ(const serventU16* entry, int level) {
    // Null is refused before the level is looked at, so the result does not depend on the trace
    // setting.
    if (entry == nullptr) return NIEINVAL;
    if (ct_level < level) return 0;
    auto text = [](const VUN_UTF16* s) { return s != nullptr ? s : u"(null)"; };
    VUN_UTF16 port[8];
    // s_port is in network byte order. At most 5 digits and the terminator go into the 8 units.
    snprintfU16(port, 8, u"%u", static_cast<unsigned>(ntohs(static_cast<uint16_t>(entry->s_port))));
    // The pieces stay one line: other threads' lines wait for the lock, and
    // only the first piece may bring a time stamp before it.
    DpLock();
    // EntLev is shared by all trace writers, so it is changed only while the trace lock is held.
    EntLev = level;
    DpTrc(tf.load(), u"SN='%s'", text(entry->s_name));
    // The list ends at the first null pointer or at the end of the array, so a full array needs no
    // null at its end.
    for (unsigned i = 0; i < std::size(entry->s_aliases) && entry->s_aliases[i] != nullptr; ++i)
        DpTrcNoTiNoThr(tf.load(), u"; Ali[%u]='%s'", i, entry->s_aliases[i]);
    DpTrcNoTiNoThr(tf.load(), u"; Port=%s", port);
    DpTrcNoTiNoThr(tf.load(), u"; PC=%s\n", text(entry->s_proto));
    // Puts back the fixed level 2, not the value found before, and does so before other threads
    // can take the lock.
    EntLev = 2;
    DpUnlock();
    return 0;
}

int NiIHSBufInit(unsigned entries, unsigned hostTtlValid, unsigned hostTtlUnknownName,
                 unsigned hostTtlUnknownAddr, unsigned servTtlValid, unsigned servTtlUnknownName,
                 unsigned servTtlUnknownPort) {
    static constexpr const VUN_UTF16* pFuncName = u"NiIHSBufInit";
    std::lock_guard<std::mutex> g(startLock);
    // One set pointer is enough to refuse, since storing over it would lose the cache it owns.
    if (hostCache.load() != nullptr || servCache.load() != nullptr)
        return niError(kNameCachesMod, __LINE__, NIECALL, pFuncName, 0, u"%s: already initialized",
                       pFuncName);
    NiISetIPProtoUsage();
    bool v6 = (NI_USE_IP_PROTO & 4) != 0;
    traceLine(
        2, v6 ? u"%s: initialize hostname buffer (IPv4/IPv6)\n" : u"%s: initialize hostname buffer (IPv4)\n",
        pFuncName);
    // Both caches are built in local owners and published only after every step has succeeded. A
    // return before that frees them and leaves the global pointers null, so a later call can try
    // again.
    std::unique_ptr<NIHIMPL> host;
    std::unique_ptr<NISIMPL> serv;
    try {
        if (v6) {
            host = std::make_unique<NIHIMPL_LINEAR6>();
        } else {
            host = std::make_unique<NIHIMPL_LINEAR>();
        }
        serv = std::make_unique<NISIMPL_LINEAR>();
    } catch (const std::bad_alloc&) {
        // make_unique assigns only on success, so a null host shows that the host cache was the
        // one that failed; otherwise it was the service cache.
        if (host == nullptr)
            return niError(kNameCachesMod, __LINE__, NIEINTERN, pFuncName, 1,
                           u"%s: malloc failed for %s buffer implementation", pFuncName,
                           v6 ? u"IPv6" : u"IPv4");
        return niError(kNameCachesMod, __LINE__, NIEINTERN, pFuncName, 1,
                       u"%s: malloc failed for service buffer implementation", pFuncName);
    }
    const VUN_UTF16* disabled = getenvU16(u"VUN_NI_CACHE_DISABLED");
    // Only a number equal to 1 counts, so a value of "0" or "yes" leaves the caches on. The caches
    // are still created with 0 entries, because the front ends call through these pointers in any
    // case.
    if (disabled != nullptr && strtolU16(disabled, nullptr, 10) == 1) {
        traceLine(1, u"%s: VUN_NI_CACHE_DISABLED=1\n", pFuncName);
        entries = 0;
    }
    int rc = host->init(entries, clampLife(hostTtlValid), clampNegative(hostTtlUnknownName),
                        clampNegative(hostTtlUnknownAddr));
    if (rc == 0)
        rc = serv->init(entries, clampLife(servTtlValid), clampNegative(servTtlUnknownName),
                        clampNegative(servTtlUnknownPort));
    // The service cache is set up only if the host cache succeeded, so rc is the first failure.
    if (rc != 0) return rc;
    int sysErr = 0;
    if (SiInit(&sysErr) != 0)
        return niError(kNameCachesMod, __LINE__, NIEINTERN, pFuncName, 1, u"%s: SiInit failed (%d)",
                       pFuncName, sysErr);
    // From here the global pointers own the caches, and NiIHSBufRelease deletes them.
    hostCache = host.release();
    servCache = serv.release();
    return 0;
}

int NiIHSBufInit2(NIHIMPL* host, NISIMPL* serv) {
    static constexpr const VUN_UTF16* pFuncName = u"NiIHSBufInit2";
    std::lock_guard<std::mutex> g(startLock);
    // Ownership passes to this module only when 0 is returned; after an error the caller still
    // owns both objects. They must come from new, as release deletes them, and must be ready for
    // use, as init is not called on them here.
    if (hostCache.load() != nullptr || servCache.load() != nullptr)
        return niError(kNameCachesMod, __LINE__, NIECALL, pFuncName, 0, u"%s: already initialized",
                       pFuncName);
    int sysErr = 0;
    if (SiInit(&sysErr) != 0)
        return niError(kNameCachesMod, __LINE__, NIEINTERN, pFuncName, 1, u"%s: SiInit failed (%d)",
                       pFuncName, sysErr);
    hostCache = host;
    servCache = serv;
    return 0;
}

int NiIHSBufRelease() {
    std::lock_guard<std::mutex> g(startLock);
    // The pointer is taken out before the object is deleted, so new readers find null. Lookups
    // that already hold the pointer must have ended before this call. Releasing twice is harmless
    // because deleting null does nothing, and the next front-end call starts fresh caches with the
    // default sizes.
    delete hostCache.exchange(nullptr);
    delete servCache.exchange(nullptr);
    return 0;
}

// The pointer is lent, not given: it is null before the start and must not be used after
// NiIHSBufRelease.
NIHIMPL* NiIHostCache() { return hostCache.load(); }
NISIMPL* NiIServCache() { return servCache.load(); }

// ---- front ends

int NiIGetNodeAddr(const VUN_UTF16* name, NiProtoFam protocol, NI_NODEADDR* addr, NiLookupMode mode,
                   NI_TRACE_REF trace) {
    // A null name gives the loopback address, a numeric address is parsed on the spot, and
    // everything else goes to the host cache. *addr is first set to the "any" address, and its
    // content is meant for use only when the result is 0.
    static constexpr const VUN_UTF16* pFuncName = u"NiIGetNodeAddr";
    *addr = (NI_USE_IP_PROTO & 4) != 0 ? NI_ADDR_ANY_I6_INIT : NI_ADDR_ANY_I4_INIT;
    int rc = lazyStart(true, pFuncName, trace);
    if (rc != 0) return rc;
    VUN_UTF16 text[NI_NODEADDR_STR_LEN];
    if (name == nullptr) {
        NiGetLoopbackAddr(addr);
        NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
        // IPv4 addresses are held in mapped form, so "not mapped" means IPv6. When the default
        // loopback has the wrong family for the request, the fixed one of the wanted family
        // replaces it with a warning, not an error.
        if (protocol == NiProtoFam::IPv4 && !NiIAddrIsMapped(*addr)) {
            warnLine(kNameCachesMod, __LINE__, u"%s: default loopback address is IPv6 (%s)\n", pFuncName,
                     text);
            *addr = NI_ADDR_LOCAL_I4_INIT;
        } else if (protocol == NiProtoFam::IPv6 && NiIAddrIsMapped(*addr)) {
            warnLine(kNameCachesMod, __LINE__, u"%s: default loopback address is IPv4 (%s)\n", pFuncName,
                     text);
            *addr = NI_ADDR_LOCAL_I6_INIT;
        }
        NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
        traceLine(2, u"%s: hostname 'NULL' = addr %s\n", pFuncName, text);
        return 0;
    }
    if ((name[0] >= u'0' && name[0] <= u'9') || strchrU16(name, u':') != nullptr) {
        NI_NODEADDR parsed;
        if (NiStrToAddr(&parsed, name) == VUN_O_K) {
            NiAddrToStr(&parsed, text, NI_NODEADDR_STR_LEN, 1);
            bool mapped = NiIAddrIsMapped(parsed);
            const VUN_UTF16* detail = nullptr;
            if (protocol == NiProtoFam::IPv4 && !mapped) {
                detail = u"%s: invalid IPv4 address passed (%s)";
            } else if (protocol == NiProtoFam::IPv6 && mapped) {
                detail = u"%s: invalid IPv6 address passed (%s)";
            } else if ((NI_USE_IP_PROTO & 4) == 0 && !mapped) {
                // Reached when the request itself does not rule the address out: a true IPv6
                // address is still of no use while bit 4 of NI_USE_IP_PROTO is off.
                detail = u"%s: invalid address passed (%s) IPv6 not active";
            }
            if (detail != nullptr) {
                VUN_UTF16 d[200];
                // The same format serves twice: expanded here for the trace line, and passed with
                // its arguments to niError below.
                snprintf_sU16(d, 200, detail, pFuncName, text);
                errorLine(kNameCachesMod, __LINE__, trace, u"%s\n", d);
                return niError(kNameCachesMod, __LINE__, NIEINVAL, pFuncName, 0, detail, pFuncName, text);
            }
            *addr = parsed;
            return 0;
        }
        // Drops error information the failed parse may have left, since the text is still a legal
        // hostname and the lookup may succeed.
        ErrClear();
    }
    NIHIMPL* cache = hostCache.load();
    rc = cache->getNodeAddr(name, addr, mode, protocol, trace);
    if (rc != 0) return rc;
    bool mapped = NiIAddrIsMapped(*addr);
    // The family is checked again on the cache's answer. A name known only with an address of the
    // other family counts as unknown for this request; a protocol value other than these two
    // accepts either family.
    if (protocol == NiProtoFam::IPv6 && mapped)
        return niError(kNameCachesMod, __LINE__, NIEHOST_UNKNOWN, name, 0,
                       u"%s: only IPv4 addresses available", pFuncName);
    if (protocol == NiProtoFam::IPv4 && !mapped)
        return niError(kNameCachesMod, __LINE__, NIEHOST_UNKNOWN, name, 0,
                       u"%s: only IPv6 addresses available", pFuncName);
    NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
    traceLine(2, u"%s: hostname '%s' = addr %s\n", pFuncName, name, text);
    return 0;
}

int NiIGetHostName(const NI_NODEADDR* addr, VUN_UTF16* buffer, unsigned bufferLen, unsigned char fqdn,
                   NiLookupMode mode, NI_TRACE_REF trace) {
    static constexpr const VUN_UTF16* pFuncName = u"NiIGetHostName";
    // An early failure thus leaves an empty string. With a length of 0 the buffer is not touched.
    if (bufferLen > 0) buffer[0] = 0;
    int rc = lazyStart(true, pFuncName, trace);
    if (rc != 0) return rc;
    const VUN_UTF16* fq = fqdn == 1 ? u" (fq)" : u"";
    VUN_UTF16 text[NI_NODEADDR_STR_LEN];
    // Neither case asks the cache: null yields the fixed local name, and the unspecified address
    // yields its own text.
    if (addr == nullptr || NiIAddrIsUnspecified(*addr)) {
        const VUN_UTF16* name = NI_LOCALHOST_STR;
        if (addr != nullptr) {
            NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
            name = text;
        }
        unsigned n = strlenU16(name);
        // Strictly greater, for the terminator: a name of 9 units needs a buffer of 10.
        if (bufferLen > n) {
            strcpyU16(buffer, name);
            if (addr == nullptr) {
                traceLine(2, u"%s: addr NULL = hostname '%s'%s\n", pFuncName, name, fq);
            } else {
                traceLine(2, u"%s: addr %s = hostname '%s'%s\n", pFuncName, text, name, fq);
            }
            return 0;
        }
        errorLine(kNameCachesMod, __LINE__, trace, u"%s: buffer too small for '%s' (%d<%d)\n", pFuncName,
                  name, static_cast<int>(bufferLen), static_cast<int>(n));
        return niError(kNameCachesMod, __LINE__, NIETOO_SMALL, pFuncName, 0, u"%s: buffer too small (%d<%d)",
                       pFuncName, static_cast<int>(bufferLen), static_cast<int>(n));
    }
    rc = hostCache.load()->getHostName(addr, buffer, bufferLen, fqdn, mode, trace);
    if (rc != 0) {
        // After a failed lookup the buffer gets the address as text, so the caller has something
        // to show. A filled buffer is therefore no sign of success; only the result is. An IPv4
        // address needs just the shorter length to be written whole.
        if (bufferLen >= NI_NODEADDR_STR_LEN ||
            (NiIAddrIsMapped(*addr) && bufferLen >= NI_IPv4ADDR_STR_LEN)) {
            NiAddrToStr(addr, buffer, bufferLen, 1);
        } else if (bufferLen > 0 && NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1) == 0) {
            // The buffer is too short for the longest form, so the text is made in a local array
            // first and at most bufferLen - 1 units of it are copied.
            strncpy_sU16(buffer, bufferLen, text, bufferLen - 1);
        }
        return rc;
    }
    NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
    traceLine(2, u"%s: addr %s = hostname '%s'%s\n", pFuncName, text, buffer, fq);
    return 0;
}

int NiIGetServNo(const VUN_UTF16* name, unsigned short* port, NiLookupMode mode, NI_TRACE_REF trace) {
    static constexpr const VUN_UTF16* pFuncName = u"NiIGetServNo";
    *port = 0;
    int rc = lazyStart(false, pFuncName, trace);
    if (rc != 0) return rc;
    unsigned value = 0;
    // A numeric name needs no cache entry. The result is in network byte order: "3200" is 0x0C80
    // and is stored as the bytes 0C 80. "0" succeeds with port 0, so only the return code tells it
    // from a failure.
    if (decimalPort(name, &value)) {
        *port = htons(static_cast<uint16_t>(value));
        return 0;
    }
    rc = servCache.load()->getServNo(name, port, mode, trace);
    if (rc != 0) return rc;
    traceLine(2, u"%s: servicename '%s' = port %u\n", pFuncName, name, static_cast<unsigned>(ntohs(*port)));
    return 0;
}

int NiIGetServName(uint16_t port, VUN_UTF16* buffer, unsigned bufferLen, NiLookupMode mode,
                   NI_TRACE_REF trace) {
    static constexpr const VUN_UTF16* pFuncName = u"NiIGetServName";
    if (bufferLen > 0) buffer[0] = 0;
    int rc = lazyStart(false, pFuncName, trace);
    if (rc != 0) return rc;
    rc = servCache.load()->getServName(port, buffer, bufferLen, mode, trace);
    if (rc != 0) {
        // As with hostnames, a failed lookup still leaves a readable text, here the port number in
        // host order, while the error code is returned.
        if (bufferLen > 0) snprintf_sU16(buffer, bufferLen, u"%d", static_cast<int>(ntohs(port)));
        return rc;
    }
    traceLine(2, u"%s: port %u = servicename '%s'\n", pFuncName, static_cast<unsigned>(ntohs(port)), buffer);
    return 0;
}

// ---- setters and getters

int NiISetHSBufIndexSize(unsigned entries) {
    static constexpr const VUN_UTF16* pFuncName = u"NiISetHSBufIndexSize";
    if (!bothStarted()) return notInitialized(__LINE__, pFuncName);
    // Both caches are called even if the first fails, and the host cache's code is reported first.
    // After an error the two sizes may differ.
    int rcHost = hostCache.load()->setIndexSize(entries);
    int rcServ = servCache.load()->setIndexSize(entries);
    return rcHost != 0 ? rcHost : rcServ;
}

unsigned NiIGetHSBufIndexSize() {
    if (!bothStarted()) return traceOnly(__LINE__, u"NiIGetHSBufIndexSize"), 0;
    // Only the host cache is asked; the setter above gives both the same size.
    return hostCache.load()->getIndexSize();
}

int NiISetHBufTimeout(unsigned seconds, unsigned flags) {
    // Loaded once into a local, so the null test and the call use the same pointer even if a
    // release changes the global one in between.
    NIHIMPL* h = hostCache.load();
    if (h == nullptr) return notInitialized(__LINE__, u"NiISetHBufTimeout");
    return h->setHostBufTimeout(seconds, flags);
}

int NiIGetHBufTimeout(unsigned* seconds, unsigned flags) {
    NIHIMPL* h = hostCache.load();
    if (h == nullptr) return notInitialized(__LINE__, u"NiIGetHBufTimeout");
    return h->getHostBufTimeout(seconds, flags);
}

int NiISetHBufEntry(int type, const VUN_UTF16* name, const VUN_UTF16* addressText, unsigned entryState,
                    unsigned timeStamp) {
    NIHIMPL* h = hostCache.load();
    if (h == nullptr) return notInitialized(__LINE__, u"NiISetHBufEntry");
    // The type is only checked and not passed on; what the entry means is decided by entryState.
    if (type != 0 && type != 2 && type != 4) return NIEINVAL;
    return h->setHostEntry(name, addressText, entryState, timeStamp);
}

int NiISetHostInvalid(const VUN_UTF16* name, NI_TRACE_REF trace) {
    NIHIMPL* h = hostCache.load();
    if (h == nullptr) return notInitialized(__LINE__, u"NiISetHostInvalid", trace);
    return h->setHostInvalid(name, trace);
}

int NiISetHSBufTraceLimit(unsigned ms) {
    // The limit is read and set on the host cache alone, so a missing service cache does not
    // matter here.
    NIHIMPL* h = hostCache.load();
    if (h == nullptr) return notInitialized(__LINE__, u"NiISetHSBufTraceLimit");
    return h->setTraceLimit(ms);
}

unsigned NiIGetHSBufTraceLimit() {
    NIHIMPL* h = hostCache.load();
    if (h == nullptr) return traceOnly(__LINE__, u"NiIGetHSBufTraceLimit"), 0;
    return h->getTraceLimit();
}

int NiISetHSBufTimeFunc(void* func) {
    if (!bothStarted()) return notInitialized(__LINE__, u"NiISetHSBufTimeFunc");
    // Both caches get the same function, so that their times are measured alike. Null brings back
    // the built-in clock in iClock.
    int rcHost = hostCache.load()->setTimeFunc(func);
    int rcServ = servCache.load()->setTimeFunc(func);
    return rcHost != 0 ? rcHost : rcServ;
}

void* NiIGetHSBufTimeFunc() {
    if (!bothStarted()) return traceOnly(__LINE__, u"NiIGetHSBufTimeFunc"), nullptr;
    return hostCache.load()->getTimeFunc();
}

int NiIHSBufFlush() {
    if (!bothStarted()) return notInitialized(__LINE__, u"NiIHSBufFlush");
    int rcHost = hostCache.load()->flush();
    int rcServ = servCache.load()->flush();
    // Both are flushed in any case; here the service cache's code comes first, unlike in the
    // setters above.
    return rcServ != 0 ? rcServ : rcHost;
}

// ---- dump

int NiHBufPrintBuf(VUN_UTF16* pBuffer, int* pBufferLen, unsigned char* pDone) {
    return NiHBufPrintBufInternal(pBuffer, pBufferLen, pDone, 2);
}

int NiHBufPrintBufInternal(VUN_UTF16* pBuffer, int* pBufferLen, unsigned char* pDone, unsigned mode) {
    // *pBufferLen is the capacity on entry and the units written, terminator included, on return.
    // A buffer that is too short is no error: the result is 0 and *pDone stays 0, so a caller must
    // look at *pDone to know whether the dump is complete.
    static constexpr const VUN_UTF16* pFuncName = u"NiHBufPrintBuf";
    if (pBuffer == nullptr) return paramInvalid(kNameCachesMod, __LINE__, pFuncName, u"pBuffer == NULL");
    if (pBufferLen == nullptr)
        return paramInvalid(kNameCachesMod, __LINE__, pFuncName, u"pBufferLen == NULL");
    if (pDone == nullptr) return paramInvalid(kNameCachesMod, __LINE__, pFuncName, u"pDone == NULL");
    if (*pBufferLen < 0) return paramInvalid(kNameCachesMod, __LINE__, pFuncName, u"*pBufferLen < 0");
    *pDone = 0;
    NIHIMPL* host = hostCache.load();
    NISIMPL* serv = servCache.load();
    if (host == nullptr || serv == nullptr) return notInitialized(__LINE__, pFuncName);
    unsigned cap = static_cast<unsigned>(*pBufferLen), used = 0;
    auto append = [&](const VUN_UTF16* s) {
        unsigned n = strlenU16(s);
        // A piece goes in whole or not at all. With a capacity of 100 and 60 used, 39 units fit
        // and 40 do not, as the terminator needs the last place. The next piece overwrites that
        // terminator.
        if (used + n >= cap) return false;
        for (unsigned i = 0; i <= n; ++i) pBuffer[used + i] = s[i];
        used += n;
        return true;
    };
    // Writes n + 2 units. The widest ruler, 91, needs 93 of the 100 in rule, and two such rulers
    // leave 216 of the 400 units in header for the title.
    auto ruler = [](VUN_UTF16* out, unsigned n) {
        for (unsigned i = 0; i < n; ++i) out[i] = u'-';
        out[n] = u'\n';
        out[n + 1] = 0;
    };
    bool v6 = (NI_USE_IP_PROTO & 4) != 0;
    unsigned width;
    const VUN_UTF16* title;
    if (v6 && mode == 3) {
        width = 91,
        title =
            u"#   status  Addr Name Raw address IPv4    IPv6                                     hostname\n";
    } else if (v6) {
        width = 62, title = u"#   status  t address IPv4/IPv6                       hostname\n";
    } else if (mode == 3) {
        width = 50, title = u"#   status  Addr Name Raw address IPv4    hostname\n";
    } else {
        width = 45, title = u"#   status  t address IPv4    hostname\n";
    }
    VUN_UTF16 rule[100], header[400];
    ruler(rule, width);
    header[0] = 0;
    strcatU16(header, rule);
    strcatU16(header, title);
    strcatU16(header, rule);
    // The lock keeps the cache still while its lines are read one after another. Each way out from
    // here must unlock, and lines does so itself unless it returns 1.
    int rc = host->lockLineDump();
    if (rc != 0) return rc;
    if (cap > 0) pBuffer[0] = 0;
    if (!append(header)) {
        host->unlockLineDump();
        *pBufferLen = 0;
        // Not even the header fitted: length 0 and *pDone 0, but no error code.
        return 0;
    }
    // Lines of one locked cache: 1 when all fitted, 0 when the buffer ran
    // full (the cache unlocked), else the failing code.
    auto lines = [&](NIHSIMPL* cache, unsigned lineMode, const VUN_UTF16* failText) {
        VUN_UTF16 line[1024];
        // lineDone is handed back to dumpBufLine on each round and must start at 0. Once it is 1
        // the content of line is not used.
        for (unsigned char lineDone = 0;;) {
            int lrc = cache->dumpBufLine(line, 1024, &lineDone, lineMode);
            if (lrc != 0) {
                cache->unlockLineDump();
                errorLine(kNameCachesMod, __LINE__, nullptr, failText, pFuncName, lrc,
                          static_cast<int>(cap - used));
                return lrc;
            }
            if (lineDone == 1) return 1;
            if (!append(line)) {
                cache->unlockLineDump();
                *pBufferLen = static_cast<int>(used + 1);
                return 0;
            }
        }
    };
    rc = lines(host, mode, u"%s: dumpHostLine failed (rc=%d; %d)\n");
    // For 0 and for failing codes the cache is already unlocked and the result can go straight
    // back. Only 1 goes on, with the host lock still held.
    if (rc != 1) return rc;
    // The host cache is unlocked before the service cache is locked, so the two locks are not held
    // together. The two halves may thus show slightly different moments.
    host->unlockLineDump();
    rc = serv->lockLineDump();
    if (rc != 0) return rc;
    ruler(rule, 39);
    header[0] = u'\n';
    header[1] = 0;
    strcatU16(header, rule);
    strcatU16(header, u"#   status  port        service\n");
    strcatU16(header, rule);
    if (!append(header)) {
        serv->unlockLineDump();
        *pBufferLen = static_cast<int>(used + 1);
        return 0;
    }
    // The service table has no wide form, so mode 3 is lowered to 2 for it.
    rc = lines(serv, mode == 3 ? 2 : mode, u"%s: dumpServLine failed (rc=%d; %d)\n");
    if (rc != 1) return rc;
    serv->unlockLineDump();
    *pBufferLen = static_cast<int>(used + 1);
    *pDone = 1;
    return 0;
}

int NiHSBufGetAll(VUN_UTF16** ppData, int* pDataLen) {
    // Builds one text of four parts, split by lines holding "*": host lines, service lines, the
    // process id and the time of the last flush. *pDataLen counts the terminator and stays 0 on
    // later failures.
    static constexpr const VUN_UTF16* pFuncName = u"NiHSBufGetAll";
    if (ppData == nullptr) return paramInvalid(kNameCachesMod, __LINE__, pFuncName, u"ppData == NULL");
    // *ppData must start as null, which keeps the call from overwriting a block the caller still
    // owns.
    if (*ppData != nullptr) return paramInvalid(kNameCachesMod, __LINE__, pFuncName, u"*ppData != NULL");
    if (pDataLen == nullptr) return paramInvalid(kNameCachesMod, __LINE__, pFuncName, u"pDataLen == NULL");
    *pDataLen = 0;
    NIHIMPL* host = hostCache.load();
    NISIMPL* serv = servCache.load();
    if (host == nullptr || serv == nullptr) return notInitialized(__LINE__, pFuncName);
    // Sized from the host cache only: 100 entries give 101 * 187 + 51 = 18938 units. The 64-bit
    // type keeps a large entry count from wrapping. It is an estimate, so append still checks
    // every piece.
    unsigned long long units = (static_cast<unsigned long long>(host->getIndexSize()) + 1) * 187 + 51;
    unsigned long long bytes = units * sizeof(VUN_UTF16);
    // A size above kMaxTableBytes is not even tried and takes the same path as a failed malloc.
    auto* data = bytes <= kMaxTableBytes ? static_cast<VUN_UTF16*>(malloc(bytes)) : nullptr;
    if (data == nullptr) {
        errorLine(kNameCachesMod, __LINE__, nullptr, u"%s: malloc failed for %d bytes (%d)\n", pFuncName,
                  static_cast<int>(bytes), static_cast<int>(host->getIndexSize()));
        return niError(kNameCachesMod, __LINE__, NIEINTERN, nullptr, 0, u"%s: malloc failed for %d bytes",
                       pFuncName, static_cast<int>(bytes));
    }
    // Frees the block on each early return. At the end release() hands it to the caller, who must
    // give it back with free, not delete.
    std::unique_ptr<VUN_UTF16, decltype(&free)> owner(data, free);
    unsigned used = 0, cap = static_cast<unsigned>(units);
    data[0] = 0;
    auto append = [&](const VUN_UTF16* text) {
        unsigned n = strlenU16(text);
        // append reports the shortage itself, so its callers only have to return NIETOO_SMALL.
        if (used + n >= cap) {
            errorLine(kNameCachesMod, __LINE__, nullptr, u"%s: sprintf failed (%d;%d)\n", pFuncName,
                      static_cast<int>(n), static_cast<int>(cap - used));
            niError(kNameCachesMod, __LINE__, NIETOO_SMALL, nullptr, 0, u"%s: buffer too small", pFuncName);
            return false;
        }
        for (unsigned i = 0; i <= n; ++i) data[used + i] = text[i];
        used += n;
        return true;
    };
    // Unlike the helper of the same name in NiHBufPrintBufInternal, this one returns 0 for
    // success, and the cache is unlocked on every path once the lock was taken.
    auto lines = [&](NIHSIMPL* cache, const VUN_UTF16* failText) {
        int rc = cache->lockLineDump();
        if (rc != 0) return rc;
        VUN_UTF16 line[1024];
        for (unsigned char done = 0;;) {
            rc = cache->dumpBufLine(line, 1024, &done, 1);
            if (rc != 0) {
                cache->unlockLineDump();
                errorLine(kNameCachesMod, __LINE__, nullptr, failText, pFuncName, rc,
                          static_cast<int>(cap - used));
                return rc;
            }
            if (done == 1) break;
            if (!append(line)) {
                cache->unlockLineDump();
                return static_cast<int>(NIETOO_SMALL);
            }
        }
        // The result of unlocking counts too: if it fails, the whole dump is given up.
        return cache->unlockLineDump();
    };
    int rc = lines(host, u"%s: dumpHostLine failed (rc=%d; %d)\n");
    if (rc != 0) return rc;
    if (!append(u"*\n")) return NIETOO_SMALL;
    rc = lines(serv, u"%s: dumpServLine failed (rc=%d; %d)\n");
    if (rc != 0) return rc;
    uint32_t pid = 0;
    rc = NiPGetPid(&pid);
    if (rc != 0) {
        errorLine(kNameCachesMod, __LINE__, nullptr, u"%s: NiPGetPid failed (rc=%d)\n", pFuncName, rc);
        return rc;
    }
    VUN_UTF16 tail[128];
    snprintf_sU16(tail, 128, u"*\n%d\n", static_cast<int>(pid));
    if (!append(tail)) return NIETOO_SMALL;
    time_t flushed = host->getLastFlushTime();
    const VUN_UTF16* when = asctimeU16(localtime_cont(&flushed));
    // asctime ends its text with a newline of its own, so none is added, and the fallback supplies
    // one to keep the line count the same.
    snprintf_sU16(tail, 128, u"*\n%s", when != nullptr ? when : u"\n");
    if (!append(tail)) return NIETOO_SMALL;
    *ppData = owner.release();
    *pDataLen = static_cast<int>(used + 1);
    return 0;
}
