// Traffic control, datagram groups, service-number rules and the smaller NI
// services; the reverse-invoke entry points all report that it is inactive.
#include "ni/traffic_control.h"

#include <cstring>
#include <vector>

#include "names/names_cache.h"
#include "ni/ni_internal.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

using namespace ni_internal;

namespace {

// Holds a recursive mutex for the length of a scope, so the early returns and continues below
// release it without further code. Copying is deleted because a second destructor would unlock the
// mutex once too often.
struct RecLock {
    THR_REC_MUTEX* m;
    explicit RecLock(THR_REC_MUTEX* mutex) : m(mutex) { ThrRecMtxLock(m); }
    ~RecLock() { ThrRecMtxUnlock(m); }
    RecLock(const RecLock&) = delete;
    RecLock& operator=(const RecLock&) = delete;
};

// Takes an entry off the traffic-control list; tcListMutex held.
void unlinkTc(NITAB* h) {
    // The head moves only when h really is the head. An entry that is not linked, with both links
    // null, therefore passes through without disturbing the list.
    if (h->mpTcPrev != nullptr)
        h->mpTcPrev->mpTcNext = h->mpTcNext;
    else if (g_pTcHdlList == h)
        g_pTcHdlList = h->mpTcNext;
    if (h->mpTcNext != nullptr) h->mpTcNext->mpTcPrev = h->mpTcPrev;
    // Links and flag are reset together, because NiITcAddHdl reads mInTcList == 0 as "not linked"
    // and would then insert the entry afresh.
    h->mpTcNext = h->mpTcPrev = nullptr;
    h->mInTcList = 0;
}

// A condition is still open: a target above the counter, or TLS not finished.
bool stillShort(const NITAB* h) {
    // The targets are absolute counter values, and a target of 0 means that condition is not
    // watched. With a target of 1500 bytes in, 1499 is still short and 1500 is met. One open
    // condition is enough for true; false means that every requested condition is met.
    const auto& c = h->con;
    return (c.mTcInOctets != 0 && c.mTcInOctets > c.mBytesIn) ||
           (c.mTcOutOctets != 0 && c.mTcOutOctets > c.mBytesOut) ||
           (c.mTcInMsgs != 0 && c.mTcInMsgs > c.mMsgsIn) ||
           (c.mTcOutMsgs != 0 && c.mTcOutMsgs > c.mMsgsOut) ||
           (c.mTcSslConnected != 0 && (h->mSSLState & NI_SSL_CONNECTED) == 0);
}

bool digit(VUN_UTF16 c) { return c >= u'0' && c <= u'9'; }

// These two spans are the four blocks of one hundred ports (3200, 3300, 4700, 4800) that the name
// conversions below work with.
bool inRanges(unsigned p) { return (p >= 3200 && p <= 3399) || (p >= 4700 && p <= 4899); }

// Checks the whole record, so every fault gets its line; fn is the caller's name.
int checkTcParam(const VUN_UTF16* fn, const NI_TC_PARAM* p) {
    // Returns at once, since the remaining checks read through p; the later faults are collected
    // in ok instead.
    if (p == nullptr) return paramInvalidText(__LINE__, u"%s: parameter invalid (pParam == NULL)", fn);
    bool ok = true;
    if (p->checkTime < 1) {
        errLine(__LINE__, u"%s: invalid TC checktime '%d'\n", fn, int(p->checkTime));
        ok = false;
    }
    // At least one condition is required. With none, stillShort would be false from the start and
    // the next check would drop the entry without a callback.
    if (p->inOctets == 0 && p->outOctets == 0 && p->inMsgs == 0 && p->outMsgs == 0 && p->sslConnected == 0) {
        errLine(__LINE__,
                u"%s: invalid TC thresholds\ninOctets = '%lu', outOctets = '%lu'\ninMsgs = '%lu', outMsgs = "
                u"'%lu'\nsslConnected = '%s'\n",
                fn, static_cast<unsigned long>(p->inOctets), static_cast<unsigned long>(p->outOctets),
                static_cast<unsigned long>(p->inMsgs), static_cast<unsigned long>(p->outMsgs),
                p->sslConnected ? u"true" : u"false");
        ok = false;
    }
    if (p->pTcFunc == nullptr) {
        errLine(__LINE__, u"%s: invalid TC callback\n", fn);
        ok = false;
    }
    return ok ? 0 : NIEINVAL;
}

}  // namespace

// ---- traffic control

int NiITcAddHdl(NITAB* h, const NI_TC_PARAM* p) {
    static const VUN_UTF16 fn[] = u"NiITcAddHdl";
    if (h == nullptr) return paramInvalidText(__LINE__, u"%s: parameter invalid (pHdl == NULL)", fn);
    if (h->mType != NI_ACCEPTED)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (pHdl->mType != NI_ACCEPTED)", fn);
    if (checkTcParam(fn, p) != 0) return NIEINVAL;
    const SI_SOCK& s = h->con.mSocket;
    // Only stream sockets of these three families are accepted; anything else is refused without a
    // trace line of its own.
    if ((s.family != SI_AF_INET && s.family != SI_AF_INET6 && s.family != SI_AF_UNIX) ||
        s.type != SI_SOCK_STREAM)
        return NIEINVAL;
    RecLock g(&tcListMutex);
    // Adding a handle that is already listed is an update: it keeps its place in the list, while
    // deadline, targets and callback are all replaced.
    bool update = h->mInTcList != 0;
    if (!update) {
        // New entries go in at the head, so no walk is needed. The old head must get its back link
        // before g_pTcHdlList is overwritten.
        h->mpTcPrev = nullptr;
        h->mpTcNext = g_pTcHdlList;
        if (g_pTcHdlList != nullptr) g_pTcHdlList->mpTcPrev = h;
        g_pTcHdlList = h;
        h->mInTcList = 1;
    }
    auto& c = h->con;
    // The deadline is stored as an absolute time in seconds: a checkTime of 30 set at second 1000
    // falls due at 1030.
    c.mTcEndTime = niWallSeconds() + p->checkTime;
    // Relative thresholds become absolute targets based on the current counters. With 1000 bytes
    // already read and inOctets of 500, the target is 1500. A threshold of 0 stays 0, so the
    // condition remains switched off rather than turning into the current count.
    c.mTcInOctets = p->inOctets != 0 ? c.mBytesIn + p->inOctets : 0;
    c.mTcOutOctets = p->outOctets != 0 ? c.mBytesOut + p->outOctets : 0;
    c.mTcInMsgs = p->inMsgs != 0 ? c.mMsgsIn + p->inMsgs : 0;
    c.mTcOutMsgs = p->outMsgs != 0 ? c.mMsgsOut + p->outMsgs : 0;
    c.mpTcArg = p->pTcArg;
    c.mpTcFunc = p->pTcFunc;
    c.mTcSslConnected = p->sslConnected;
    traceLine(2, u"%s: %s hdl %d in traffic control list\n", fn, update ? u"update" : u"add", h->mHdl);
    return 0;
}

// Works in two passes. The first walks the list under the lock, drops stale entries and copies the
// overdue ones; the second calls their callbacks without the lock and then drops the entries that
// the callback left as they were.
int NiITcCheck() {
    static const VUN_UTF16 fn[] = u"NiITcCheck";
    // A copy of what the second pass needs. The endTime also serves as a mark of this particular
    // arming, so a later update of the same entry can be told apart.
    struct Due {
        NITAB* h;
        NI_HDL hdl;
        int64_t endTime;
        void (*func)(NI_HDL, void*);
        void* arg;
    };
    std::vector<Due> due;
    int64_t now = niWallSeconds();
    {
        RecLock g(&tcListMutex);
        // The successor is read before the body runs, because unlinkTc clears the entry's own
        // links.
        for (NITAB *h = g_pTcHdlList, *next = nullptr; h != nullptr; h = next) {
            next = h->mpTcNext;
            if (h->mType == NI_FREE || h->mInTcList == 0) {
                unlinkTc(h);
                traceLine(2, u"%s: hdl %d removed from traffic control list\n", fn, h->mHdl);
                continue;
            }
            // All conditions are met, yet the entry is still listed, so the application has not
            // taken it off. It is dropped with a warning and its callback is not called, even if
            // the deadline has passed.
            if (!stillShort(h)) {
                warnLine(__LINE__, u"%s: invalid status of hdl %d - remove handle with NiTcDelHdl()\n", fn,
                         h->mHdl);
                unlinkTc(h);
                continue;
            }
            // Conditions are still open but time remains, so the entry stays for a later check.
            if (now < h->con.mTcEndTime) continue;
            if (h->con.mpTcFunc == nullptr) {
                errLine(__LINE__, u"%s: invalid TC callback for hdl %d\nremove handle from list\n", fn,
                        h->mHdl);
                unlinkTc(h);
                continue;
            }
            due.push_back({h, h->mHdl, h->con.mTcEndTime, h->con.mpTcFunc, h->con.mpTcArg});
        }
    }
    // Callbacks run without the list lock: they may close handles, which takes
    // the handle-table lock, and a closer holding that lock may wait for this one.
    for (const Due& d : due) {
        // True while the handle number still leads to the same entry and that entry is listed with
        // the same deadline. An update made once the deadline is reached sets a later one, as
        // checkTime is at least 1, so a re-armed entry no longer matches.
        auto armed = [&d] {
            return NiIHdlToEntry(d.hdl) == d.h && d.h->mInTcList != 0 && d.h->con.mTcEndTime == d.endTime;
        };
        {
            // An earlier callback in this loop may have closed, removed or re-armed this handle,
            // so the copy is tested again before use.
            RecLock g(&tcListMutex);
            if (!armed()) continue;
        }
        traceLine(2, u"%s: calling traffic control callback for hdl %d\n", fn, d.hdl);
        d.func(d.hdl, d.arg);
        // The callback is expected to remove, close or re-arm the handle. If nothing changed, the
        // entry is dropped here, so one arming does not lead to a callback on every later check.
        RecLock g(&tcListMutex);
        if (armed()) {
            unlinkTc(d.h);
            errLine(__LINE__, u"%s: hdl %d must be removed from application\nremove handle from list\n", fn,
                    d.hdl);
        }
    }
    return 0;
}

int NiTcAddHdl(NI_HDL hdl, const NI_TC_PARAM* p) {
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return invalidHdlAt(kNiFile, __LINE__, u"NiTcAddHdl", hdl);
    return NiITcAddHdl(h, p);
}

int NiTcDelHdl(NI_HDL hdl) {
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return invalidHdlAt(kNiFile, __LINE__, u"NiTcDelHdl", hdl);
    return NiITcDelHdl(h);
}

int NiTcCheck() { return NiITcCheck(); }

// ---- datagram groups

int NiIDgHdlGroupAdm(NITAB* h, const NI_NODEADDR* group, const NI_NODEADDR* ifAddr, unsigned char join) {
    // Joins or leaves a multicast group on the socket of h, which must not be null. Both addresses
    // are put into raw form first, so a conversion failure returns before any socket option is
    // touched.
    static const VUN_UTF16 fn[] = u"NiIDgHdlGroupAdm";
    SI_SOCK* s = &h->con.mSocket;
    unsigned char groupRaw[SI_UDS_PATH_LEN];
    uint32_t groupLen = 0;
    if (int rc = NiIMakeSockAddr(h, s, group, 0, groupRaw, &groupLen); rc != 0) {
        errLine(__LINE__, u"%s: NiIMakeSockAddr failed (rc=%d)\n", fn, rc);
        return rc;
    }
    // Without an interface address the IPv4 "any" address is used, which leaves the choice of
    // interface to the system.
    NI_NODEADDR anyI4 = NI_ADDR_ANY_I4_INIT;
    const NI_NODEADDR* iface = ifAddr != nullptr ? ifAddr : &anyI4;
    SI_OPT_VAL v{};
    unsigned char ifRaw[SI_UDS_PATH_LEN];
    uint32_t ifLen = 0;
    int32_t ifIndex = 0;
    int level, option;
    // IPv4 names the interface by address, IPv6 by index. Every family other than SI_AF_INET takes
    // the IPv6 branch.
    if (s->family == SI_AF_INET) {
        if (int rc = NiIMakeSockAddr(h, s, iface, 0, ifRaw, &ifLen); rc != 0) {
            errLine(__LINE__, u"%s: NiIMakeSockAddr failed (rc=%d)\n", fn, rc);
            return rc;
        }
        level = SI_IPPROTO_IP;
        // Only the value 1 joins; any other value of join leaves the group.
        option = join == 1 ? SI_IP_ADD_MEMBERSHIP : SI_IP_DROP_MEMBERSHIP;
        // The option value points into the local buffers, so these must stay in scope until
        // NiISetSockOpt has returned.
        v.addr = {groupRaw, int32_t(groupLen), ifRaw, int32_t(ifLen)};
    } else {
        level = SI_IPPROTO_IPV6;
        option = join == 1 ? SI_IPV6_ADD_MEMBERSHIP : SI_IPV6_DROP_MEMBERSHIP;
        // An interface index of 0 lets the system pick the interface.
        v.addr = {groupRaw, int32_t(groupLen), &ifIndex, int32_t(sizeof ifIndex)};
    }
    VUN_UTF16 groupText[NI_NODEADDR_STR_LEN], ifText[NI_NODEADDR_STR_LEN];
    NiAddrToStr(group, groupText, NI_NODEADDR_STR_LEN, 1);
    NiAddrToStr(iface, ifText, NI_NODEADDR_STR_LEN, 1);
    const VUN_UTF16* what = join == 1 ? u"join" : u"leave";
    int rc = NiISetSockOpt(h, level, option, &v, groupText);
    if (rc == 0)
        hdlLine(h, u"%s: %s %s on interface %s\n", fn, what, groupText, ifText);
    else
        errLine(__LINE__, u"%s: failed to %s %s on interface %s\n", fn, what, groupText, ifText);
    return rc;
}

// ---- service-number rules

unsigned char NiIVunServNameCheck(const VUN_UTF16* name) {
    static const VUN_UTF16 fn[] = u"NiIVunServNameCheck";
    // The scan stops at 9, so any longer name gives 9 and matches neither branch below.
    unsigned len = unsigned(strnlenU16(name, 9));
    bool ok = false;
    if (len == 7 || len == 8) {
        // Accepts names such as vundp00 or vungw15s, in lower case only. The length test comes
        // first, so name[7] is read just for names of eight characters.
        ok = name[0] == u'v' && name[1] == u'u' && name[2] == u'n' &&
             ((name[3] == u'd' && name[4] == u'p') || (name[3] == u'g' && name[4] == u'w')) &&
             digit(name[5]) && digit(name[6]) && (len == 7 || name[7] == u's');
    } else if (len >= 1 && len <= 4) {
        unsigned v = 0;
        ok = true;
        // At most four digits are read, so the value cannot exceed 9999. For "3299" v goes 3, 32,
        // 329, 3299 and lies in range; "80" is all digits but is refused by the range test.
        for (unsigned i = 0; i < len && ok; ++i) {
            ok = digit(name[i]);
            v = v * 10 + unsigned(name[i] - u'0');
        }
        ok = ok && inRanges(v);
    }
    traceLine(2, u"%s: %s %s (len %u)\n", fn, name, ok ? u"OK" : u"not supported", len);
    return ok ? 1 : 0;
}

unsigned char NiIVunNetServNoCheck(uint16_t netPort) {
    // The port arrives in network byte order and has to be converted before it is compared.
    unsigned p = SiNtoHs(netPort);
    bool ok = inRanges(p);
    traceLine(2, u"%s: %u %s\n", u"NiIVunNetServNoCheck", p, ok ? u"OK" : u"not supported");
    return ok ? 1 : 0;
}

// Computes the port from the name without a service lookup. The letters at positions 3 and 4 pick
// the block, the length picks the lower or upper one, and the two digits are added: vungw15 gives
// 3300 + 15 = 3315, vungw15s gives 4815.
unsigned char NiIGetCalcNetServNoForServName(const VUN_UTF16* name, uint16_t* netPort) {
    unsigned len = unsigned(strnlenU16(name, 9));
    unsigned port = 0, nn = 0;
    if ((len == 7 || len == 8) && digit(name[5]) && digit(name[6])) {
        nn = unsigned(name[5] - u'0') * 10 + unsigned(name[6] - u'0');
        if (name[3] == u'd' && name[4] == u'p')
            port = (len == 8 ? 4700 : 3200) + nn;
        else if (name[3] == u'g' && name[4] == u'w')
            port = (len == 8 ? 4800 : 3300) + nn;
    }
    traceLine(2, u"%s: %s -> %u %s (NN %02u)\n", u"NiIGetCalcNetServNoForServName", name, port,
              port != 0 ? u"OK" : u"unknown", nn);
    // Port 0 marks a name that cannot be computed; *netPort then keeps its old value.
    if (port == 0) return 0;
    *netPort = SiHtoNs(static_cast<uint16_t>(port));
    return 1;
}

// The reverse of NiIGetCalcNetServNoForServName: the block gives the pattern and the offset gives
// the two digits, so 4815 becomes vungw15s.
unsigned char NiIGetCalcServNameForNetServNo(uint16_t netPort, VUN_UTF16* buffer, unsigned bufferLen) {
    unsigned p = SiNtoHs(netPort);
    const VUN_UTF16* format = nullptr;
    unsigned base = 0, need = 9;
    if (p >= 3200 && p <= 3299)
        format = u"vundp%02u", base = 3200;
    else if (p >= 3300 && p <= 3399)
        format = u"vungw%02u", base = 3300;
    else if (p >= 4700 && p <= 4799)
        format = u"vundp%02us", base = 4700, need = 10;
    else if (p >= 4800 && p <= 4899)
        format = u"vungw%02us", base = 4800, need = 10;
    // A buffer that is too short is refused rather than filled with a cut name, and stays
    // unwritten. The limit is one above text plus terminator: 9 for a seven-character name, 10 for
    // eight.
    bool ok = format != nullptr && bufferLen >= need;
    if (ok) snprintfU16(buffer, bufferLen, format, p - base);
    traceLine(2, u"%s: %u -> %s (buflen %u)\n", u"NiIGetCalcServNameForNetServNo", p,
              ok ? buffer : u"unknown", bufferLen);
    return ok ? 1 : 0;
}

// ---- small services

unsigned char NiIIsAddrLinkLocal(NI_NODEADDR addr) { return NiIsAddrLinkLocal(addr); }

unsigned char NiIIsNonLocalBindActive() { return 0; }

int NiITimeConstPasswordCheck(const char* ref, const char* user) {
    static const VUN_UTF16 fn[] = u"NiITimeConstPasswordCheck";
    if (ref == nullptr) return paramInvalidText(__LINE__, u"%s: parameter invalid (pRefPw == NULL)", fn);
    if (user == nullptr) return paramInvalidText(__LINE__, u"%s: parameter invalid (pUserPw == NULL)", fn);
    size_t refLen = std::strlen(ref), userLen = std::strlen(user);
    // Bounds the loop below; user texts of 113 or more characters are refused before any
    // comparison.
    if (userLen >= 113) return NIEINTERN;
    // Positions past the reference compare against a fixed byte that never
    // matches the user's (non-zero) byte, so the shorter text is never overread.
    unsigned diff = 0;
    // The loop runs over the whole user text and gathers differences in diff instead of stopping
    // at the first one. The volatile keeps the compiler from dropping the per-byte work.
    for (size_t i = 0; i < userLen; ++i) {
        volatile unsigned char r = i < refLen ? static_cast<unsigned char>(ref[i]) : 0;
        diff |= unsigned(r ^ static_cast<unsigned char>(user[i]));
    }
    // The lengths must be compared as well: for "abc" against a user text of "ab" the loop finds
    // no difference, and only this test rejects it.
    return (diff == 0 && refLen == userLen) ? 0 : NIEINTERN;
}

// The first two parameters are unnamed and ignored; the others go to NiIHSBufInit unchanged.
int NiHSBufInit(void*, unsigned char, unsigned hostEntries, unsigned hostTtlValid,
                unsigned hostTtlUnknownName, unsigned hostTtlUnknownAddr, unsigned servTtlValid,
                unsigned servTtlUnknownName, unsigned servTtlUnknownPort) {
    int rc = NiIHSBufInit(hostEntries, hostTtlValid, hostTtlUnknownName, hostTtlUnknownAddr, servTtlValid,
                          servTtlUnknownName, servTtlUnknownPort);
    if (rc != 0) errLine(__LINE__, u"%s: HS Buffer init failed (rc=%d)\n", u"NiHSBufInit", rc);
    return rc;
}

// The result points into the block from NiIGetThrGlob, so the caller must not free it and should
// copy it before the next call that uses the same block.
const VUN_UTF16* NiAddrToHost(const NI_NODEADDR* pAddr) {
    static const VUN_UTF16 kError[] = u"*** ERROR ***";
    NITHR_GLOB* g = NiIGetThrGlob();
    if (g == nullptr) {
        errLine(__LINE__, u"%s: NiIGetThrGlob failed\n", u"NiAddrToHost");
        return kError;
    }
    int rc = NiIGetHostName(pAddr, g->hostName, 256, 0, NiLookupMode::Cached, &tf);
    // NIEHOST_UNKNOWN keeps the text the lookup left in the buffer; every other failure replaces
    // it with the error text.
    if (rc != 0 && rc != NIEHOST_UNKNOWN) strcpy_sU16(g->hostName, 256, kError);
    return g->hostName;
}

// ---- reverse invoke: inactive

namespace {
// The line comes from the caller, so messages point to the entry point and not to this helper.
// With setInfo the error is also stored through niErrSet, otherwise it is just traced.
int riInactive(int line, const VUN_UTF16* fn, bool setInfo) {
    if (setInfo) niErrSet(line, NIEINTERN, u"%s: reverse invoke (RI) inactive", fn);
    errLine(line, u"%s: reverse invoke (RI) inactive\n", fn);
    return NIEINTERN;
}
}  // namespace

int NiRiClose() { return 0; }

// Has no return code to give, so the caller sees a null handle and a trace line, with no error
// stored.
NITAB* NiIRiCliGetHdl() {
    riInactive(__LINE__, u"NiIRiCliGetHdl", false);
    return nullptr;
}

int NiIRiCliAccept(int) { return riInactive(__LINE__, u"NiIRiCliAccept", true); }

// Unlike its neighbours it returns 1 and hands the error over through rcOut, which may be null.
int NiIRiCliConnect(const NI_NODEADDR*, uint16_t, int, NITAB*, int* rcOut) {
    int rc = riInactive(__LINE__, u"NiIRiCliConnect", true);
    if (rcOut != nullptr) *rcOut = rc;
    return 1;
}

int NiIRiSrvPeek(NITAB*, int) { return riInactive(__LINE__, u"NiIRiSrvPeek", true); }

int NiIRiSrvAccept(NITAB*, int, std::atomic<TRACE_HANDLE>*, unsigned, NITAB** out) {
    // The output is cleared first, so the caller does not go on with an old handle after the
    // error.
    if (out != nullptr) *out = nullptr;
    return riInactive(__LINE__, u"NiIRiSrvAccept", true);
}

int NiIRiSrvCloseHandle(NITAB*) { return riInactive(__LINE__, u"NiIRiSrvCloseHandle", true); }

// The event is traced, but 0 is returned instead of the error.
int NiIRiSrvProcEvent(NISEL_IMPL*, int, const void*) {
    riInactive(__LINE__, u"NiIRiSrvProcEvent", false);
    return 0;
}
