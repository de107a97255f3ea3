// The name caches: the class family, the process's two cache objects, and
// the operating-system hooks they ask.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "names/names.h"
#include "names/names_internal.h"

// What a lookup may use: 0 the cache, then the system (the answer stored);
// 1 the cache only; 2 the system only. A distinct type, so that it cannot
// change places with the protocol.
enum class NiLookupMode : unsigned { Cached = 0, CacheOnly = 1, NoBuf = 2 };
// Address families asked for: 0 any, 2 IPv4, 4 IPv6 (6 counts as 0).
enum class NiProtoFam : int { Unspec = 0, Local = 1, IPv4 = 2, IPv6 = 4 };

// Host-entry states.
enum : unsigned {
    STAT_SLOT_FREE = 0,
    STAT_UNKNOWN_ADDR = 1,
    STAT_UNKNOWN_NAME = 2,
    STAT_VALID_ADDR = 4,
    STAT_VALID_NAME = 8,
};

inline constexpr unsigned NI_MAX_HOSTNAME_LEN = 256;
inline constexpr unsigned NI_MAX_SERVNAME_LEN = 32;

class NIHSIMPL {
public:
    static constexpr unsigned MIN_EXPIRE_TIME = 0;
    static constexpr unsigned MAX_EXPIRE_TIME = 86400;
    static constexpr VUN_UTF16 SEPERATOR_CHAR = u'\t';
    static constexpr VUN_UTF16 END_OF_LINE_CHAR = u'\n';
    static constexpr const VUN_UTF16* UNKNOWN_STR = u"-";
    static constexpr const VUN_UTF16* EMPTY_STR = u"~";

    using TimeFunc = unsigned (*)();

    NIHSIMPL();
    virtual ~NIHSIMPL() = default;
    virtual int setIndexSize(unsigned entries) = 0;
    virtual int setTimeFunc(void* func);
    virtual int flush() = 0;
    virtual int lockLineDump() = 0;
    virtual int unlockLineDump() = 0;
    virtual int dumpBufLine(VUN_UTF16* line, unsigned size, unsigned char* done, unsigned mode) = 0;

    void* getTimeFunc() const { return timeFunc_.load(); }
    time_t getLastFlushTime() const { return lastFlush_.load(); }
    int setTraceLimit(unsigned ms) {
        traceLimit_ = ms;
        return 0;
    }
    unsigned getTraceLimit() const { return traceLimit_.load(); }
    unsigned getIndexSize() const { return entries_.load(); }

    // Milliseconds for timing system lookups: the installed function's
    // microseconds / 1000, else a monotonic clock.
    unsigned iClock() const;
    static unsigned iClockDiff(unsigned start, unsigned end) { return end - start; }

    // Runs a system lookup, timed when a trace limit is set; a slower one is
    // traced at level 1 (what: a name, quoted, or an address or port text).
    template <class Lookup>
    int timedLookup(const VUN_UTF16* fn, const VUN_UTF16* what, bool quoted, Lookup lookup) const {
        unsigned limit = traceLimit_;
        unsigned start = limit != 0 ? iClock() : 0;
        int rc = lookup();
        if (limit != 0) traceSlow(fn, what, quoted, rc, iClockDiff(start, iClock()), limit);
        return rc;
    }

protected:
    // No line left to dump: *done set.
    static int dumpDone(unsigned char* done) {
        if (done != nullptr) *done = 1;
        return 0;
    }
    static void traceSlow(const VUN_UTF16* fn, const VUN_UTF16* what, bool quoted, int rc, unsigned took,
                          unsigned limit);

    std::atomic<void*> timeFunc_{nullptr};
    std::atomic<time_t> lastFlush_;
    std::atomic<unsigned> entries_{0};
    std::atomic<unsigned> traceLimit_{0};
};

class NIHIMPL : public NIHSIMPL {
public:
    static constexpr unsigned BUF_SIZE = 256;
    static const VUN_UTF16* const ENTRY_TYPE_STR[13];

    virtual int init(unsigned entries, unsigned ttlValid, unsigned ttlUnknownName,
                     unsigned ttlUnknownAddr) = 0;
    virtual int getNodeAddr(const VUN_UTF16* name, NI_NODEADDR* addr, NiLookupMode mode, NiProtoFam protocol,
                            NI_TRACE_REF trace) = 0;
    virtual int getHostName(const NI_NODEADDR* addr, VUN_UTF16* buffer, unsigned bufferLen,
                            unsigned char fqdn, NiLookupMode mode, NI_TRACE_REF trace) = 0;
    virtual int setHostInvalid(const VUN_UTF16* name, NI_TRACE_REF trace) = 0;
    virtual int setHostEntry(const VUN_UTF16* name, const VUN_UTF16* addressText, unsigned entryState,
                             unsigned timeStamp) = 0;

    int setHostBufTimeout(unsigned seconds, unsigned flags);
    int getHostBufTimeout(unsigned* seconds, unsigned flags);

protected:
    // Calls f(what, lifeTime) for each life time whose bit is in flags: 1
    // valid entries, 2 unknown names, 4 unknown addresses.
    template <class F>
    void forEachLifeTime(unsigned flags, F f);
    // The checks of setHostEntry both host caches make: the name's length,
    // the address text (7 units or more, one plain address) and the state.
    static int checkHostEntry(const VUN_UTF16* module, const VUN_UTF16* fn, const VUN_UTF16* name,
                              const VUN_UTF16* addressText, unsigned entryState, NI_NODEADDR* addr);

    // The parts of the lookups and dumps both host caches run alike; module
    // and line are those the error information names.

    // Before a name lookup: an empty name fails; a name too long for a slot
    // is traced and looked up past the cache (*fits false), or fails when
    // only the cache may answer.
    static int checkLookupName(const VUN_UTF16* module, int line, const VUN_UTF16* fn, const VUN_UTF16* name,
                               NiLookupMode mode, bool* fits);
    // True, with its level-1 line, for a name too long for a slot.
    static bool nameTooLong(const VUN_UTF16* module, int line, const VUN_UTF16* fn, const VUN_UTF16* name);
    // A name the system did not resolve: NIEHOST_UNKNOWN, the error
    // information saying why when the failure is not remembered.
    static int nameNotFound(const VUN_UTF16* module, int line, const VUN_UTF16* fn, const VUN_UTF16* name,
                            int rc, int gai, bool definite);
    // The system's name of an address (text: the address written out) into
    // name (BUF_SIZE units), with its trace lines.
    int reverseLookup(const VUN_UTF16* module, int line, const VUN_UTF16* fn, const NI_NODEADDR* addr,
                      const VUN_UTF16* text, VUN_UTF16* name, int* gai) const;
    // True, with its line, when a full name is asked for and the cached one is short.
    static bool skipShortName(const VUN_UTF16* fn, unsigned char fqdn, const VUN_UTF16* name,
                              const VUN_UTF16* text);
    // The second init: NIECALL with its error line.
    static int alreadyInitialized(const VUN_UTF16* module, int line, const VUN_UTF16* fn);
    // init again with the present life times (the caller released the table).
    int reinit(const VUN_UTF16* module, int line, unsigned entries, const VUN_UTF16* fn);
    // A dump line's status word and its address and name marks (mode 3).
    static const VUN_UTF16* dumpStatus(unsigned state);
    static VUN_UTF16 addrMark(unsigned state);
    static VUN_UTF16 nameMark(unsigned state);
    // Hands the dump line text (slot idx) out in line, or NIETOO_SMALL.
    static int putDumpLine(const VUN_UTF16* module, int line, const VUN_UTF16* fn, const VUN_UTF16* text,
                           VUN_UTF16* out, unsigned size, int idx, unsigned char* done);

    std::atomic<unsigned> ttlValid_{0}, ttlUnknownName_{0}, ttlUnknownAddr_{0};
};

// A service entry of the system's service database in UTF-16: the alias
// list ends at its first null pointer or at the end of the array.
inline constexpr unsigned NI_SERVENT_MAX_ALIASES = 16;
struct serventU16 {
    const VUN_UTF16* s_name = nullptr;
    const VUN_UTF16* s_aliases[NI_SERVENT_MAX_ALIASES + 1] = {};
    int s_port = 0;  // network byte order
    const VUN_UTF16* s_proto = nullptr;
};

class NISIMPL : public NIHSIMPL {
public:
    virtual int init(unsigned entries, unsigned ttlValid, unsigned ttlUnknownName,
                     unsigned ttlUnknownPort) = 0;
    virtual int getServNo(const VUN_UTF16* name, unsigned short* port, NiLookupMode mode,
                          NI_TRACE_REF trace) = 0;
    virtual int getServName(uint16_t port, VUN_UTF16* buffer, unsigned bufferLen, NiLookupMode mode,
                            NI_TRACE_REF trace) = 0;
    // One line of the process trace at the level, written when the trace
    // level reaches it: "SN='name'; Ali[0]='alias'...; Port=port; PC=proto"
    // with the port in host order and "(null)" for a missing name or
    // protocol. 0; NIEINVAL (nothing written) for a null entry.
    virtual int traceServ(const serventU16* entry, int level);

protected:
    std::atomic<unsigned> ttlValid_{0}, ttlUnknownName_{0}, ttlUnknownPort_{0};
};

// The slot table a host cache keeps under one mutex, and the dump cursor:
// a dump holds the mutex from lockLineDump to unlockLineDump.
template <class Slot>
class NIHIMPL_TABLE : public NIHIMPL {
public:
    using HOSTBUF = Slot;

    int lockLineDump() final {
        mutex_.lock();
        cursor_ = 0;
        return 0;
    }
    int unlockLineDump() final {
        mutex_.unlock();
        return 0;
    }

protected:
    // Frees every slot; top, the cache's mark of its used slots, starts again at 0.
    void freeAll(unsigned& top) {
        for (auto& e : table_) e.state = 0;
        top = 0;
    }
    // The flush of the cache: every slot freed, the time noted, fn's line.
    int flushAll(unsigned& top, const VUN_UTF16* fn) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            freeAll(top);
            lastFlush_ = static_cast<time_t>(vun::names::nowSeconds());
        }
        vun::names::traceLine(2, u"%s: cache flushed\n", fn);
        return 0;
    }

    std::mutex mutex_;
    std::vector<Slot> table_;
    unsigned cursor_ = 0;
};

struct NIHOSTBUF6 {
    unsigned char state = 0;
    VUN_UTF16 name[NIHIMPL::BUF_SIZE] = {};
    char name7[NIHIMPL::BUF_SIZE] = {};
    NI_NODEADDR addr{};
    int64_t stamp = 0;
    uint32_t hash = 0;  // of name7
};

// Host cache for IPv4 and IPv6: 7-bit case-insensitive keys, oldest slot
// replaced when full, compaction on every store, address preference policy.
// Its mutex ("NI host section I6") guards the rules and high-water index too.
class NIHIMPL_LINEAR6 final : public NIHIMPL_TABLE<NIHOSTBUF6> {
public:
    struct PREFPOL {
        int prefixLen = -1;
        NI_NODEADDR addr{};
        NI_NODEADDR mask{};
        int precedence = 0;
    };

    ~NIHIMPL_LINEAR6() override;
    int setIndexSize(unsigned entries) override;
    int flush() override;
    int dumpBufLine(VUN_UTF16* line, unsigned size, unsigned char* done, unsigned mode) override;
    int init(unsigned entries, unsigned ttlValid, unsigned ttlUnknownName, unsigned ttlUnknownAddr) override;
    int getNodeAddr(const VUN_UTF16* name, NI_NODEADDR* addr, NiLookupMode mode, NiProtoFam protocol,
                    NI_TRACE_REF trace) override;
    int getHostName(const NI_NODEADDR* addr, VUN_UTF16* buffer, unsigned bufferLen, unsigned char fqdn,
                    NiLookupMode mode, NI_TRACE_REF trace) override;
    int setHostInvalid(const VUN_UTF16* name, NI_TRACE_REF trace) override;
    int setHostEntry(const VUN_UTF16* name, const VUN_UTF16* addressText, unsigned entryState,
                     unsigned timeStamp) override;

    int addPolicyRule(const VUN_UTF16* text);
    unsigned ruleCount();

private:
    void initPolicy();
    bool expired(const HOSTBUF& e, int64_t now) const;
    int cacheLookupNameToAddr(const char* key, const VUN_UTF16* name, NI_NODEADDR* addr, bool* hit);
    int osLookupNameToAddr(const VUN_UTF16* name, NI_NODEADDR* addr, NiProtoFam protocol, bool* definite,
                           int* gai);
    void cacheStore(const VUN_UTF16* name, const NI_NODEADDR& addr, unsigned state, const VUN_UTF16* fn);
    void cacheCleanup(int64_t now);
    void deallocate();

    std::vector<PREFPOL> rules_;
    unsigned highWater_ = 0;
    bool made_ = false;
};

struct NIHOSTBUF4 {
    unsigned char state = 0;
    VUN_UTF16 name[NIHIMPL::BUF_SIZE] = {};
    unsigned char addr[4] = {};
    int64_t stamp = 0;
    uint32_t hash = 0;  // of name
};

// Host cache for IPv4 only: exact names, slots filled in order, the table
// emptied when it runs full. Its mutex is the "NI host section".
class NIHIMPL_LINEAR final : public NIHIMPL_TABLE<NIHOSTBUF4> {
public:
    ~NIHIMPL_LINEAR() override;
    int setIndexSize(unsigned entries) override;
    int flush() override;
    int dumpBufLine(VUN_UTF16* line, unsigned size, unsigned char* done, unsigned mode) override;
    int init(unsigned entries, unsigned ttlValid, unsigned ttlUnknownName, unsigned ttlUnknownAddr) override;
    int getNodeAddr(const VUN_UTF16* name, NI_NODEADDR* addr, NiLookupMode mode, NiProtoFam protocol,
                    NI_TRACE_REF trace) override;
    int getHostName(const NI_NODEADDR* addr, VUN_UTF16* buffer, unsigned bufferLen, unsigned char fqdn,
                    NiLookupMode mode, NI_TRACE_REF trace) override;
    int setHostInvalid(const VUN_UTF16* name, NI_TRACE_REF trace) override;
    int setHostEntry(const VUN_UTF16* name, const VUN_UTF16* addressText, unsigned entryState,
                     unsigned timeStamp) override;
    unsigned nextSlot();

private:
    bool expired(const HOSTBUF& e, int64_t now) const;
    void store(int slot, const VUN_UTF16* name, const unsigned char* v4, unsigned state, const VUN_UTF16* fn);
    void cacheCleanup(int64_t now);
    void deallocate();

    unsigned next_ = 0;
};

// Service cache.
class NISIMPL_LINEAR final : public NISIMPL {
public:
    struct SERVBUF {
        unsigned char status = 0;  // 1 unknown port, 2 unknown name, 4 valid
        VUN_UTF16 name[NI_MAX_SERVNAME_LEN] = {};
        uint16_t port = 0;  // network order
        int64_t expiry = 0;
    };

    ~NISIMPL_LINEAR() override;
    int setIndexSize(unsigned entries) override;
    int flush() override;
    int lockLineDump() override;
    int unlockLineDump() override;
    int dumpBufLine(VUN_UTF16* line, unsigned size, unsigned char* done, unsigned mode) override;
    int init(unsigned entries, unsigned ttlValid, unsigned ttlUnknownName, unsigned ttlUnknownPort) override;
    int getServNo(const VUN_UTF16* name, unsigned short* port, NiLookupMode mode,
                  NI_TRACE_REF trace) override;
    int getServName(uint16_t port, VUN_UTF16* buffer, unsigned bufferLen, NiLookupMode mode,
                    NI_TRACE_REF trace) override;
    int deallocate();
    unsigned nextSlot();

private:
    void store(int remembered, const VUN_UTF16* name, uint16_t port, unsigned status, int64_t life,
               const VUN_UTF16* fn);
    void cacheCleanup(int64_t now);

    std::mutex mutex_;  // "NI serv section"
    std::vector<SERVBUF> table_;
    unsigned next_ = 0;
    unsigned cursor_ = 0;
};

// ---- start, release, front ends, setters, dumps
int NiIHSBufInit(unsigned entries, unsigned hostTtlValid, unsigned hostTtlUnknownName,
                 unsigned hostTtlUnknownAddr, unsigned servTtlValid, unsigned servTtlUnknownName,
                 unsigned servTtlUnknownPort);
int NiIHSBufInit2(NIHIMPL* hostCache, NISIMPL* servCache);
int NiIHSBufRelease();

int NiIGetNodeAddr(const VUN_UTF16* name, NiProtoFam protocol, NI_NODEADDR* addr, NiLookupMode mode,
                   NI_TRACE_REF trace);
int NiIGetHostName(const NI_NODEADDR* addr, VUN_UTF16* buffer, unsigned bufferLen, unsigned char fqdn,
                   NiLookupMode mode, NI_TRACE_REF trace);
int NiIGetServNo(const VUN_UTF16* name, unsigned short* port, NiLookupMode mode, NI_TRACE_REF trace);
int NiIGetServName(uint16_t port, VUN_UTF16* buffer, unsigned bufferLen, NiLookupMode mode,
                   NI_TRACE_REF trace);

int NiISetHSBufIndexSize(unsigned entries);
unsigned NiIGetHSBufIndexSize();
int NiISetHBufTimeout(unsigned seconds, unsigned flags);
int NiIGetHBufTimeout(unsigned* seconds, unsigned flags);
int NiISetHBufEntry(int type, const VUN_UTF16* name, const VUN_UTF16* addressText, unsigned entryState,
                    unsigned timeStamp);
int NiISetHostInvalid(const VUN_UTF16* name, NI_TRACE_REF trace);
int NiISetHSBufTraceLimit(unsigned ms);
unsigned NiIGetHSBufTraceLimit();
int NiISetHSBufTimeFunc(void* func);
void* NiIGetHSBufTimeFunc();
int NiIHSBufFlush();

int NiHBufPrintBuf(VUN_UTF16* pBuffer, int* pBufferLen, unsigned char* pDone);
int NiHBufPrintBufInternal(VUN_UTF16* pBuffer, int* pBufferLen, unsigned char* pDone, unsigned mode);
// Both caches in the tab-separated form, the process id and the last flush
// time, in a buffer the caller frees with free().
int NiHSBufGetAll(VUN_UTF16** ppData, int* pDataLen);

// The process's caches (null while not started); for the setters and tests.
NIHIMPL* NiIHostCache();
NISIMPL* NiIServCache();
