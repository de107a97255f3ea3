// The wait of an NI select set and the iteration over its ready handles.
#include <chrono>

#include "ni/nisel.h"
#include "ni/nisel_trace.h"
#include "ni/traffic_control.h"
#include "runtime/u16printf.h"

namespace nisel_recall {
// Waits on the sockets of a set and turns what they report into ready handles to iterate over.
// select runs selectInt in passes against one deadline until a pass yields a handle, times out or
// fails. selectInt rebuilds mSelList from the reported positions and passes buffered connections
// to the hooks, while mBufList holds the buffered layer's ready entries. next and next2 then walk
// mSelList followed by mBufList, using the cursor in mNextPos and mNextInBuf. The counters here
// are shared by all sets of the process and steer tracing alone.
std::atomic<unsigned> cnt{0}, cntTotal{0}, mode{0}, nextTrace{1000};
}

namespace {

// Bounds the passes of one select call; with a negative timeout there is no deadline, so this is
// the only limit on repeated recalls.
constexpr unsigned kMaxPasses = 20000;

// Uses the steady clock so that a change of the system time cannot stretch or cut a running wait.
int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Ask this before reading con: listen handles keep their sockets in lis or ri.
bool isListenKind(const NITAB* h) { return h->mType == NI_LISTEN || h->mType == NI_RI_LISTEN; }

// "hdl %d/sock %d", or "sock %d" for a socket without handle.
struct Described {
    // The longest text, with two 11-character negative numbers, takes 32 units plus the
    // terminator, so 40 is enough.
    VUN_UTF16 text[40];
    Described(int hdl, int sock) {
        if (hdl != -1)
            snprintfU16(text, 40, u"hdl %d/sock %d", hdl, sock);
        else
            snprintfU16(text, 40, u"sock %d", sock);
    }
};

}  // namespace

int64_t (*niSelNowMs)() = monotonicMs;
int64_t (*const niSelNowMsDefault)() = monotonicMs;

int NISEL_IMPL::select(int timeoutMs, unsigned* count) {
    static const VUN_UTF16 label[] = u"NiSelISelect";
    mErrors = 0;
    nisel_trc::line(3, u">>> %s: Start (timeout %d)\n", label, timeoutMs);
    // One deadline for the whole call: passes that only recall wait the rest.
    int64_t deadline = timeoutMs >= 0 ? niSelNowMs() + timeoutMs : 0;
    unsigned char recall = 0;
    int rc = 0;
    unsigned passes = 0;
    for (unsigned pass = 0; pass < kMaxPasses; ++pass) {
        int wait = timeoutMs;
        // The first pass waits the full timeout, later ones what is left: with 500 ms and a recall
        // after 180 ms, the second pass waits 320 ms. A timeout of 0 therefore gets a single pass.
        // Leaving through the break keeps recall at 1, so the call ends below with count 0.
        if (timeoutMs >= 0 && pass > 0) {
            int64_t rest = deadline - niSelNowMs();
            if (rest <= 0) break;
            wait = int(rest);
        }
        // Tells selectInt which pass is running, so that it resets the handles' error marks in the
        // first one only.
        mSelectTry = pass;
        rc = selectInt(wait, count, &recall);
        passes = pass + 1;
        // selectInt zeroes recall on entry, so a failing pass also stops here and its code is
        // returned.
        if (recall == 0) break;
    }
    using namespace nisel_recall;
    if (recall == 1) {
        if (count != nullptr) *count = 0;
        // Keeps a long run of recalled waits from flooding the level 1 trace. The first 1000 are
        // traced at level 2; the next finds cnt at 1000, is written at level 1 and moves the mark
        // to 100000, and from there it goes to 1000000. Any wait that ends without recall, in
        // whichever set, starts the run afresh, but cntTotal keeps counting.
        if (cnt.load() == nextTrace.load()) {
            nisel_trc::line(1, u"%s: select recall after %d tries (%x)\n", label, int(passes), mode.load());
            unsigned t = nextTrace.load();
            if (t == 1000) {
                nextTrace = 100000;
                mode = 1;
            } else if (t == 100000) {
                nextTrace = 1000000;
                mode = 2;
            } else {
                mode = 3;
            }
        } else {
            nisel_trc::line(2, u"%s: select recall after %d tries (%x/%x/%x)\n", label, int(passes),
                            mode.load(), cnt.load(), cntTotal.load());
        }
        ++cnt;
        ++cntTotal;
    } else {
        cnt = 0;
        nextTrace = 1000;
        mode = 0;
    }
    nisel_trc::line(3, u"<<< %s: End rc = %d\n", label, rc);
    return rc;
}

int NISEL_IMPL::selectInt(int timeoutMs, unsigned* count, unsigned char* recall) {
    static const VUN_UTF16 label[] = u"NiSelISelectInt";
    *recall = 0;
    nisel_trc::line(3, u">>> %s: Start\n", label);
    // Unlinks the previous result; the successor is read before the links are reset. mBufList is
    // left as it is, so its entries carry over into this wait.
    for (int p = mSelList.head; p != LIST_NULL_VAL;) {
        int n = mpEntries[p].next;
        mpEntries[p].next = mpEntries[p].prev = LIST_NULL_VAL;
        p = n;
    }
    mSelList = LIST{};
    mNextPos = LIST_NULL_VAL;
    // Buffered handles are ready already, so the sockets are only polled and cannot hold the
    // caller up.
    if (mBufList.count > 0) {
        timeoutMs = 0;
        nisel_trc::line(2, u"%s: handles ready; reset timeout\n", label);
    }
    ni_internal::SlowWaitWatch watch(timeoutMs);
    unsigned reported = 0;
    int sirc = spec->select(timeoutMs, &reported);
    int passed = 0, limit = 0;
    if (watch.overran(&passed, &limit))
        nisel_trc::warnLine(__LINE__, u"passed over poll/select timeout (%ds>=%dms+%ds)\n", passed, timeoutMs,
                            limit);
    if (sirc != SI_OK) {
        if (sirc == SI_EINTERN)
            return nisel_trc::fail(__LINE__, NIEINTERN, u"%s: select failed; internal error", label);
        return nisel_trc::fail(__LINE__, NIEINTERN, u"%s: select failed; unknown error %d", label, sirc);
    }
    for (;;) {
        unsigned char r = 0, p = 0, w = 0;
        const SI_SOCK* sock = nullptr;
        const void* data = nullptr;
        int nrc = spec->next(&r, &p, &w, &sock, &data);
        // The null socket marks the end of the reported sockets, not the return code: an error
        // code with a socket set concerns that one socket and is handled below.
        if (sock == nullptr) break;
        unsigned pos = mSelPos;
        int s = spec->getSocketNo(pos);
        int h = mpEntries[pos].hdl;
        SI_SOCK sockOfPos{s, 0, 0, 0};
        // The closed socket leaves the set at once, otherwise later waits would meet it again.
        if (nrc == SI_EINVAL_SOCK) {
            nisel_trc::line(1, u"%s: remove closed %s\n", label, Described(h, s).text);
            spec->remove(&sockOfPos, 0);
            continue;
        }
        NITAB* e = nullptr;
        if (h != -1) {
            // Must run before the lookup, because the entry found is dereferenced without a null
            // test.
            if (dropStale(pos, s)) continue;
            e = NiIHdlToEntry(h);
            // Bit 0x04 marks a handle whose status error was already reported. Clearing it in pass
            // 0 only keeps recalled passes from repeating the message.
            if (mSelectTry == 0) e->mSelFlags &= static_cast<unsigned char>(~0x04);
        }
        bool failed = nrc == SI_EINVAL || nrc == SI_EINTERN;
        if (failed) nisel_trc::line(2, u"%s: error detected on %s\n", label, Described(h, s).text);
        if (e == nullptr) {
            // A position without handle that is just writable and carries user data is offered to
            // NiIRiSrvProcEvent first; a result of 1 means the event is used up and the position
            // is not listed.
            if (mRiServers > 0 && data != nullptr && w == 1 && r == 0 && p == 0 &&
                NiIRiSrvProcEvent(this, s, data) == 1)
                continue;
            listInsert(&mSelList, int(pos));
            continue;
        }
        if (!isListenKind(e) && e->con.mpXhdl != nullptr) {
            // Readiness of a buffered connection is decided by the hooks, so its position is not
            // put into mSelList here. An event that makes no handle ready adds nothing to the
            // total and can lead to a recall.
            if (s == e->con.mSocket.socketNo) {
                if (failed)
                    niBufSelHooks.selError(e, e->con.mpXhdl, this);
                else
                    niBufSelHooks.selProcess(e, e->con.mpXhdl, this, pos, (r || p) ? 1 : 0, w);
                continue;
            }
            if ((e->mSelFlags & 0x04) == 0) {
                e->mSelFlags |= 0x04;
                nisel_trc::errLine(__LINE__, u"%s: internal status error (hdl %d/sock %d !e [sock %d])\n",
                                   label, h, s, e->con.mSocket.socketNo);
                ++mErrors;
            }
            dumpToTrace();
            continue;
        }
        // The position's socket must still be one the handle owns; an NI_LISTEN handle may match
        // either of its two. A mismatch is counted in mErrors and the position is not reported as
        // ready.
        bool own;
        if (e->mType == NI_LISTEN)
            own = s == e->lis.mIPSocket.socketNo || s == e->lis.mUDSocket.socketNo;
        else if (e->mType == NI_RI_LISTEN)
            own = s == e->ri.mSocket.socketNo;
        else
            own = s == e->con.mSocket.socketNo;
        if (!own) {
            if (e->mSelFlags & 0x04) continue;
            e->mSelFlags |= 0x04;
            if (e->mType == NI_LISTEN)
                nisel_trc::errLine(__LINE__,
                                   u"%s: internal status error (hdl %d/sock %d !e [sock %d, sock %d])\n",
                                   label, h, s, e->lis.mIPSocket.socketNo, e->lis.mUDSocket.socketNo);
            else
                nisel_trc::errLine(
                    __LINE__, u"%s: internal status error (hdl %d/sock %d !e [sock %d])\n", label, h, s,
                    e->mType == NI_RI_LISTEN ? e->ri.mSocket.socketNo : e->con.mSocket.socketNo);
            ++mErrors;
            continue;
        }
        // Positions with a socket error are listed too, so that the caller gets to the handle and
        // meets the error there.
        listInsert(&mSelList, int(pos));
    }
    unsigned total = unsigned(mSelList.count + mBufList.count);
    // Nothing ready and nothing reported is a real timeout. If one socket was reported but a hook
    // took the event without listing a handle, total is 0 and reported is 1, so a recall is
    // requested. The cursor then stays at the end value set above.
    if (total > 0 || reported == 0) {
        if (count != nullptr) *count = total;
        startLoop();
        nisel_trc::line(3, u"<<< %s: End %d handles selected (%d buffered)\n", label, int(total),
                        mBufList.count);
        return 0;
    }
    *recall = 1;
    if (count != nullptr) *count = 0;
    nisel_trc::line(2, u"<<< %s: End with RECALL\n", label);
    return 0;
}

// Puts the cursor back to the first ready entry. selectInt already does this on success, so a call
// is needed only to walk the same result again.
int NISEL_IMPL::startLoop() {
    if (mSelList.head != LIST_NULL_VAL) {
        mNextPos = mSelList.head;
        mNextInBuf = 0;
    } else {
        mNextPos = mBufList.head;
        mNextInBuf = 1;
    }
    return 0;
}

void NISEL_IMPL::incNext() {
    if (mNextPos == LIST_NULL_VAL) return;
    mNextPos = mpEntries[mNextPos].next;
    // Moves to the buffered list once; mNextInBuf prevents a second switch at its end. With 3 and
    // 7 linked in mSelList and 5 in mBufList, the cursor goes 3, 7, 5 and then to the end.
    if (mNextPos == LIST_NULL_VAL && mNextInBuf == 0) {
        mNextInBuf = 1;
        mNextPos = mBufList.head;
    }
}

// Delivers the entry at the cursor that has an event the caller asked for, a null flag pointer
// meaning no interest. The end is 0 with a null *sock; *hdl alone does not show it, as sockets
// without handle also give -1.
int NISEL_IMPL::next2(unsigned char* read, unsigned char* readPri, unsigned char* write,
                      unsigned char* connect, const SI_SOCK** sock, int* hdl, const void** data) {
    static const VUN_UTF16 label[] = u"NiSelINext2";
    for (;;) {
        if (mNextPos == LIST_NULL_VAL) {
            *sock = nullptr;
            *hdl = -1;
            return 0;
        }
        int pos = mNextPos;
        *hdl = mpEntries[pos].hdl;
        int s = spec->getSocketNo(unsigned(pos));
        SI_SOCK key{s, 0, 0, 0};
        unsigned char stat = 0;
        int sirc = spec->getStatEx(&key, &stat, sock, data);
        if (sirc != SI_OK) {
            if (sirc == SI_EINVAL || sirc == SI_EINTERN) {
                nisel_trc::errLine(__LINE__, u"%s: getStatEx failed (sirc=%d) for pos=%d; hdl %d; sock %d\n",
                                   label, sirc, pos, *hdl, s);
                dumpToTrace();
                return nisel_trc::fail(__LINE__, NIEINTERN, u"%s: next failed; internal error", label);
            }
            return nisel_trc::fail(__LINE__, NIEINTERN, u"%s: next failed; unknown error %d", label, sirc);
        }
        NITAB* e = *hdl == -1 ? nullptr : NiIHdlToEntry(*hdl);
        if (e != nullptr && isListenKind(e)) {
            // An error on this kind of listen socket is replaced by the modes waited for, so a set
            // waiting for read reports CONNECT through the next line.
            if (e->mType == NI_RI_LISTEN && (stat & SISEL::SOCK_ERROR)) spec->getMode(&key, &stat);
            // A readable listen socket means an incoming connection, so CONNECT replaces the whole
            // status and read and write come out as 0.
            if (stat & (SISEL::READ | SISEL::READ_PRI)) stat = NISEL::CONNECT;
        } else if (e != nullptr && e->con.mpXhdl != nullptr) {
            // The buffered layer has the final say on the status, since data it holds can be ready
            // while the socket is silent.
            if (int rc = niBufSelHooks.selGetStat(e, e->con.mpXhdl, this, &stat); rc != 0) return rc;
        } else if (stat & SISEL::SOCK_ERROR) {
            // The caller tries what it waits for and meets the error there.
            spec->getMode(&key, &stat);
        }
        bool any = false;
        auto store = [&any, stat](unsigned char* flag, unsigned char bit) {
            if (flag == nullptr) return;
            *flag = (stat & bit) ? 1 : 0;
            any |= *flag == 1;
        };
        store(read, SISEL::READ);
        store(readPri, SISEL::READ_PRI);
        store(write, SISEL::WRITE);
        store(connect, NISEL::CONNECT);
        // Advances before both the return and the skip; otherwise an entry of no interest would be
        // visited forever.
        incNext();
        if (any) return 0;
        nisel_trc::line(2, u"%s: not interested in event on hdl %d (%c|%c|%c|%c %x)\n", label, *hdl,
                        read ? u'r' : u'-', readPri ? u'p' : u'-', write ? u'w' : u'-', connect ? u'c' : u'-',
                        unsigned(stat));
    }
}

// Narrows next2 to handles: sockets without handle are passed over, and the null socket at the end
// stops the loop.
int NISEL_IMPL::next(unsigned char* read, unsigned char* write, unsigned char* connect, int* hdl,
                     const void** data) {
    unsigned char pri = 0;
    const SI_SOCK* sock = nullptr;
    int rc;
    do {
        // Priority data is asked for only along with read, so it cannot make an entry count for a
        // caller interested in write alone; afterwards it is reported as read.
        rc = next2(read, read != nullptr ? &pri : nullptr, write, connect, &sock, hdl, data);
    } while (rc == 0 && *hdl == -1 && sock != nullptr);
    if (read != nullptr && pri == 1) *read = 1;
    return rc;
}
