// NI select sets: the set object, its handle operations by kind, the two
// intrusive lists of ready positions and the callbacks that follow the
// concrete socket set.
#include "ni/nisel.h"

#include <new>

#include "ni/nisel_trace.h"
#include "runtime/u16printf.h"

namespace {

// Maps NI handles onto the sockets of a concrete socket set and keeps mpEntries, a table parallel
// to that set's positions. A handle operation looks up the handle, sorts it by kind, and then
// either works on the handle's sockets through spec or hands over to niBufSelHooks. The concrete
// set reports back through CB_FUNCS_IMPL, and those callbacks keep the table, the list links and
// the cursor mNextPos in step with its positions. The callbacks must be registered before init,
// because createMsg is what allocates the table. Links and heads are table positions, not handles,
// with -1 for none.
std::atomic<unsigned char> nextName{0};

enum class Kind { Listen, RiListen, Buffered, Plain };

// Both listen types are ruled out before con is read, so mpXhdl is looked at only for handles that
// are neither. A connection counts as buffered as long as mpXhdl is set.
Kind kindOf(const NITAB* h) {
    if (h->mType == NI_LISTEN) return Kind::Listen;
    if (h->mType == NI_RI_LISTEN) return Kind::RiListen;
    return h->con.mpXhdl != nullptr ? Kind::Buffered : Kind::Plain;
}

bool present(const SI_SOCK& s) { return s.socketNo != -1; }

// The sockets of a handle that sit in the concrete set, in their order.
int socketsOf(NITAB* h, SI_SOCK* out[2]) {
    // A listen handle yields 0, 1 or 2 sockets, since either one may be absent, so callers must
    // cope with 0. The other kinds yield exactly one, without a check of its number.
    int n = 0;
    switch (kindOf(h)) {
        case Kind::Listen:
            if (present(h->lis.mIPSocket)) out[n++] = &h->lis.mIPSocket;
            if (present(h->lis.mUDSocket)) out[n++] = &h->lis.mUDSocket;
            break;
        case Kind::RiListen:
            out[n++] = &h->ri.mSocket;
            break;
        default:
            out[n++] = &h->con.mSocket;
    }
    return n;
}

// NI bits to socket bits: a wait for reading also waits for priority data.
unsigned char toSocketMode(Kind k, unsigned char mode) {
    // For listen handles only CONNECT has a meaning: it becomes READ plus READ_PRI, and a mode
    // without it becomes 0. For connections the remaining bits pass through unchanged.
    if (k == Kind::Listen || k == Kind::RiListen)
        return (mode & NISEL::CONNECT) ? (SISEL::READ | SISEL::READ_PRI) : 0;
    return (mode & SISEL::READ) ? (mode | SISEL::READ_PRI) : mode;
}

unsigned char acceptedBits(Kind k) {
    switch (k) {
        case Kind::Listen:
        case Kind::RiListen:
            return NISEL::CONNECT;
        case Kind::Buffered:
            return NI_READ | NI_WRITE | NISEL::CONNECT;
        default:
            return NI_READ | NI_WRITE;
    }
}

// Takes the caller's line number so that the trace names the place of the refusal and not this
// helper.
int refuseFlags(int srcLine, const VUN_UTF16* label, Kind k, int hdl) {
    if (k == Kind::Listen || k == Kind::RiListen)
        return nisel_trc::fail(srcLine, NIEINVAL, u"%s: invalid flags for listen hdl %d", label, hdl);
    return nisel_trc::fail(srcLine, NIEINVAL, u"%s: invalid flags for none listen hdl %d", label, hdl);
}

}  // namespace

// ---- construction and sizing

NISEL_IMPL::NISEL_IMPL() { mCbFuncs.mpSet = this; }

// The callbacks are taken out first, so that emptying the concrete set does not report into an
// object being destroyed. The table is freed last because removeAll still walks it to find
// buffered handles. A null spec is possible when creation failed early.
NISEL_IMPL::~NISEL_IMPL() {
    if (spec != nullptr) {
        spec->regCBFunc(nullptr);
        removeAll(1);
    }
    delete[] mpEntries;
}

// The caller gets the set only when every step has succeeded; until then *out stays null, and a
// failing step deletes the half-built object.
int NiSelICreateSet(NISEL_IMPL** out, unsigned maxSockets, const unsigned char* pImpl) {
    static const VUN_UTF16 label[] = u"NiSelICreateSet";
    *out = nullptr;
    auto* set = new (std::nothrow) NISEL_IMPL;
    if (set == nullptr) {
        return nisel_trc::allocFailed(__LINE__, u"%s: new failed for %d bytes", label,
                                      int(sizeof(NISEL_IMPL)));
    }
    if (int sirc = set->addSpecImpl(pImpl); sirc != SI_OK) {
        delete set;
        return nisel_trc::fail(__LINE__, NIEINTERN, u"%s: addSpecImpl failed (sirc=%d)", label, sirc);
    }
    // Must come before init: createMsg runs through this registration, and without it mpEntries
    // would stay null and init would fail.
    set->spec->regCBFunc(&set->mCbFuncs);
    // The counter is one byte and wraps, so names are trace labels and not unique keys: after FF
    // the next set is called 0 again. Two hex digits and the terminator fit into the 4 units
    // passed below.
    unsigned char name = nextName.fetch_add(1);
    snprintfU16(set->mSetName, 4, u"%X", unsigned(name));
    nisel_trc::line(3, u"%s: new set%s\n", label, set->mSetName);
    if (int rc = set->init(maxSockets); rc != 0) {
        delete set;
        return rc;
    }
    *out = set;
    return 0;
}

// Translates the socket set's result into NI codes. Only a bad maxSockets becomes NIEINVAL; the
// other failures become NIEINTERN and differ just in the trace text.
int NISEL_IMPL::init(unsigned maxSockets) {
    static const VUN_UTF16 label[] = u"NiSelIInit";
    int sirc = spec->init(maxSockets);
    switch (sirc) {
        case SI_OK:
            break;
        case SI_EINVAL:
            return nisel_trc::fail(__LINE__, NIEINVAL, u"%s: param maxSockets invalid (%d)", label,
                                   int(maxSockets));
        case SI_EINTERN:
            return nisel_trc::fail(__LINE__, NIEINTERN, u"%s: internal error", label);
        case SI_EMEMORY:
            return nisel_trc::fail(__LINE__, NIEINTERN, u"%s: memory allocation failed", label);
        default:
            return nisel_trc::fail(__LINE__, NIEINTERN, u"%s: unknown error %d", label, sirc);
    }
    // createMsg returns nothing, so a failed first allocation shows only as a missing table. It
    // has already written its own trace, hence none here.
    if (mpEntries == nullptr) return NIEINTERN;
    nisel_trc::line(3, u"%s: size of set%s is %d\n", label, mSetName, int(mMaxEntries));
    return 0;
}

// ---- error mapping of socket-set calls

int NISEL_IMPL::setError(int sirc, const VUN_UTF16* label, int hdl) {
    // The same SI_EINVAL is read differently per call: here it means the set is full, while the
    // clear, remove and query mappings below take it as a socket that is not a member.
    if (sirc == SI_EINVAL)
        return nisel_trc::fail(__LINE__, NIEINVAL,
                               u"%s: set failed for hdl %d set%s; maxSockets reached (%d)", label, hdl,
                               mSetName, int(spec->getMaxSockNo()));
    if (sirc == SI_EINTERN)
        return nisel_trc::fail(__LINE__, NIEINTERN, u"%s: set failed for hdl %d set%s; internal error", label,
                               hdl, mSetName);
    return nisel_trc::fail(__LINE__, NIEINTERN, u"%s: set failed for hdl %d set%s; unknown error %d", label,
                           hdl, mSetName, sirc);
}

int NISEL_IMPL::clearError(int sirc, const VUN_UTF16* label, int hdl) {
    if (sirc == SI_EINVAL)
        return nisel_trc::fail(__LINE__, NIEINVAL, u"%s: clear failed for hdl %d; handle not member of set",
                               label, hdl);
    if (sirc == SI_EINTERN)
        return nisel_trc::fail(__LINE__, NIEINTERN, u"%s: clear failed for hdl %d; internal error", label,
                               hdl);
    return nisel_trc::fail(__LINE__, NIEINTERN, u"%s: clear failed for hdl %d; unknown error %d", label, hdl,
                           sirc);
}

int NISEL_IMPL::removeError(int sirc, const VUN_UTF16* label, int hdl) {
    if (sirc == SI_EINVAL)
        return nisel_trc::fail(__LINE__, NIEINVAL, u"%s: remove failed for hdl %d; handle not member of set",
                               label, hdl);
    if (sirc == SI_EINTERN)
        return nisel_trc::fail(__LINE__, NIEINTERN, u"%s: remove failed for hdl %d; internal error", label,
                               hdl);
    return nisel_trc::fail(__LINE__, NIEINTERN, u"%s: remove failed for hdl %d; unknown error %d", label, hdl,
                           sirc);
}

int NISEL_IMPL::queryError(int sirc, const VUN_UTF16* label, const VUN_UTF16* what, int hdl) {
    if (sirc == SI_EINVAL)
        return nisel_trc::fail(__LINE__, NIEINVAL, u"%s: %s failed for hdl %d; handle not member of set",
                               label, what, hdl);
    return nisel_trc::fail(__LINE__, NIEINTERN, u"%s: %s failed for hdl %d; unknown error %d", label, what,
                           hdl, sirc);
}

// ---- handle operations

bool NISEL_IMPL::dropStale(unsigned pos, int socketNo) {
    // Answers false for a position without a handle and for one whose handle still resolves, so
    // only entries of closed handles are dropped.
    int stored = mpEntries[pos].hdl;
    if (stored == -1 || NiIHdlToEntry(stored) != nullptr) return false;
    // The handle was closed while a member; its number and pointer must not
    // come back for whatever now owns the descriptor.
    nisel_trc::line(2, u"%s: remove stale hdl %d/sock %d from set%s\n", u"NiSelIStale", stored, socketNo,
                    mSetName);
    // The closed handle has no entry left to take a socket from, so one is built from the
    // descriptor number alone.
    SI_SOCK s{socketNo, 0, 0, 0};
    spec->remove(&s, 0);
    return true;
}

// Collects the sockets like socketsOf, but first clears out leftovers under the same descriptors.
// Example: handle 7 is closed while descriptor 12 is still in the set, and a new handle 9 receives
// descriptor 12. The position then still stores 7, which no longer resolves, so it is removed
// before 9 is worked on. If the stored handle is still valid, the entry stays.
int NISEL_IMPL::socketsOfLive(NITAB* h, SI_SOCK* socks[2]) {
    int n = socketsOf(h, socks);
    for (int i = 0; i < n; ++i) {
        unsigned pos;
        // The position is asked for only after membership is confirmed, and mpEntries is indexed
        // only when that look-up succeeded.
        if (spec->isMember(socks[i]) == 1 && spec->getSocketPos(socks[i], &pos) == SI_OK &&
            mpEntries[pos].hdl != h->mHdl)
            dropStale(pos, socks[i]->socketNo);
    }
    return n;
}

int NISEL_IMPL::set(int hdl, unsigned char mode, const void* data, unsigned char absolute) {
    static const VUN_UTF16 label[] = u"NiSelISet";
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return nisel_trc::invalidHdl(__LINE__, label, hdl);
    Kind k = kindOf(h);
    // Flags are checked before anything is touched, so a refused call leaves the set as it was.
    if (mode & ~acceptedBits(k)) return refuseFlags(__LINE__, label, k, hdl);
    nisel_trc::line(3, u"%s: set flags %x\n", label, unsigned(mode));
    SI_SOCK* socks[2];
    int n = socketsOfLive(h, socks);
    // addMsg is told only a position, so the handle travels to it through mSetHdl. It has to be in
    // place before the hook or spec->set can add a socket, and goes back to -1 on success and
    // failure alike.
    mSetHdl = hdl;
    int rc = 0;
    if (k == Kind::Buffered) {
        rc = niBufSelHooks.selSet(h, h->con.mpXhdl, this, mode, data, absolute);
    } else {
        unsigned char m = toSocketMode(k, mode);
        // Stops at the first failure without undoing: if the second socket of a listen handle
        // fails, the first keeps its new mode.
        for (int i = 0; i < n && rc == 0; ++i)
            if (int sirc = spec->set(socks[i], m, data, absolute); sirc != SI_OK)
                rc = setError(sirc, label, hdl);
    }
    mSetHdl = -1;
    return rc;
}

int NISEL_IMPL::clear(int hdl, unsigned char mode) {
    static const VUN_UTF16 label[] = u"NiSelIClear";
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return nisel_trc::invalidHdl(__LINE__, label, hdl);
    Kind k = kindOf(h);
    if (mode & ~acceptedBits(k)) return refuseFlags(__LINE__, label, k, hdl);
    nisel_trc::line(3, u"%s: clear flags %x\n", label, unsigned(mode));
    // Buffered handles leave here, before the mode translation, so the hook receives the NI bits
    // as the caller gave them.
    if (k == Kind::Buffered) return niBufSelHooks.selClear(h, h->con.mpXhdl, this, mode);
    SI_SOCK* socks[2];
    int n = socketsOfLive(h, socks);
    unsigned char m = toSocketMode(k, mode);
    for (int i = 0; i < n; ++i)
        if (int sirc = spec->clear(socks[i], m); sirc != SI_OK) return clearError(sirc, label, hdl);
    return 0;
}

int NISEL_IMPL::remove(int hdl, unsigned char optimize) {
    static const VUN_UTF16 label[] = u"NiSelIRemove";
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return nisel_trc::invalidHdl(__LINE__, label, hdl);
    Kind k = kindOf(h);
    // The buffered layer goes first, because removeMsg expects the position to be off the buf list
    // by the time the socket leaves. If the hook fails, the socket stays in the set.
    if (k == Kind::Buffered)
        if (int rc = niBufSelHooks.selRemove(h, h->con.mpXhdl, this, optimize); rc != 0) return rc;
    SI_SOCK* socks[2];
    int n = socketsOf(h, socks);
    for (int i = 0; i < n; ++i)
        if (int sirc = spec->remove(socks[i], optimize); sirc != SI_OK) return removeError(sirc, label, hdl);
    nisel_trc::line(3, u"%s: removed hdl %d\n", label, hdl);
    return 0;
}

// Runs in two passes: buffered handles are first detached through their hook, then the concrete
// set is emptied in one call. The other way round, resetMsg could find the buf list still filled
// and report it. A hook failure ends the call before the concrete set is emptied. The null checks
// let the destructor call this after a failed init.
int NISEL_IMPL::removeAll(unsigned char flag) {
    static const VUN_UTF16 label[] = u"NiSelIRemoveAll";
    for (unsigned pos = 0; mpEntries != nullptr && pos < mMaxEntries; ++pos) {
        if (mpEntries[pos].hdl == -1) continue;
        NITAB* h = NiIHdlToEntry(mpEntries[pos].hdl);
        // A closed handle has no entry to pass to the hook, so it is left to the concrete set's
        // own removeAll.
        if (h == nullptr || kindOf(h) != Kind::Buffered) continue;
        if (int rc = niBufSelHooks.selRemove(h, h->con.mpXhdl, this, 0); rc != 0) return rc;
    }
    if (spec == nullptr) return 0;
    int sirc = spec->removeAll(flag);
    if (sirc == SI_OK) return 0;
    if (sirc == SI_EINTERN)
        return nisel_trc::fail(__LINE__, NIEINTERN, u"%s: removeAll failed; internal error", label);
    return nisel_trc::fail(__LINE__, NIEINTERN, u"%s: removeAll failed; unknown error %d", label, sirc);
}

int NISEL_IMPL::getMode(int hdl, unsigned char* mode) {
    static const VUN_UTF16 label[] = u"NiSelIGetMode";
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return nisel_trc::invalidHdl(__LINE__, label, hdl);
    Kind k = kindOf(h);
    if (k == Kind::Buffered) return niBufSelHooks.selGetMode(h, h->con.mpXhdl, this, mode);
    SI_SOCK* socks[2];
    int n = socketsOfLive(h, socks);
    unsigned char m = 0;
    // Asking the first socket is enough, since set gives the same mode to both sockets of a listen
    // handle. With no socket the mode is 0.
    if (n > 0)
        if (int sirc = spec->getMode(socks[0], &m); sirc != SI_OK)
            return queryError(sirc, label, u"getMode", hdl);
    // Reverses toSocketMode, so the caller sees the bits it set: a plain handle set with READ is
    // held as READ plus READ_PRI and reads back as READ. Any read bit on a listen handle reads
    // back as CONNECT.
    if (k == Kind::Plain)
        *mode = (m & SISEL::READ_PRI) ? ((m & ~SISEL::READ_PRI) | SISEL::READ) : m;
    else
        *mode = (m & (SISEL::READ | SISEL::READ_PRI)) ? NISEL::CONNECT : 0;
    return 0;
}

int NISEL_IMPL::getStat(int hdl, unsigned char* stat) {
    static const VUN_UTF16 label[] = u"NiSelIGetStat";
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return nisel_trc::invalidHdl(__LINE__, label, hdl);
    Kind k = kindOf(h);
    unsigned char s = 0;
    if (k == Kind::Buffered) {
        if (int rc = niBufSelHooks.selGetStat(h, h->con.mpXhdl, this, &s); rc != 0) return rc;
    } else {
        SI_SOCK* socks[2];
        int n = socketsOfLive(h, socks);
        // The first socket with a status decides, so a listen handle is ready as soon as either of
        // its sockets is.
        for (int i = 0; i < n && s == 0; ++i)
            if (int sirc = spec->getStat(socks[i], &s); sirc != SI_OK)
                return queryError(sirc, label, u"getStat", hdl);
        // Priority data alone also counts as readable, matching the wait that toSocketMode set up.
        // For listen handles, readable means a connection is waiting and is reported as CONNECT.
        if (k == Kind::Plain) {
            if (s & SISEL::READ_PRI) s = (s & ~SISEL::READ_PRI) | SISEL::READ;
        } else if (s & (SISEL::READ | SISEL::READ_PRI)) {
            s = NISEL::CONNECT;
        }
    }
    *stat = s & (NI_READ | NI_WRITE | NISEL::CONNECT);
    return 0;
}

unsigned NISEL_IMPL::getMaxSockNo() { return spec->getMaxSockNo(); }

unsigned char NISEL_IMPL::isMember(int hdl) {
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return 0;
    if (kindOf(h) == Kind::Buffered) return niBufSelHooks.selIsMember(h, h->con.mpXhdl, this);
    SI_SOCK* socks[2];
    int n = socketsOfLive(h, socks);
    // A listen handle is judged by its first socket; one without sockets is no member.
    return n > 0 ? spec->isMember(socks[0]) : 0;
}

int NISEL_IMPL::getData(int hdl, const void** data) {
    static const VUN_UTF16 label[] = u"NiSelIGetData";
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return nisel_trc::invalidHdl(__LINE__, label, hdl);
    SI_SOCK* socks[2];
    int n = socketsOfLive(h, socks);
    *data = nullptr;
    // Takes the first non-null pointer among the sockets. A null result with return code 0
    // therefore means that no data was stored, not that the call failed.
    for (int i = 0; i < n && *data == nullptr; ++i)
        if (int sirc = spec->getData(socks[i], data); sirc != SI_OK)
            return queryError(sirc, label, u"getData", hdl);
    return 0;
}

int NISEL_IMPL::setData(int hdl, const void* data) {
    static const VUN_UTF16 label[] = u"NiSelISetData";
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return nisel_trc::invalidHdl(__LINE__, label, hdl);
    SI_SOCK* socks[2];
    int n = socketsOfLive(h, socks);
    // Both sockets of a listen handle get the same pointer, so getData finds it on whichever it
    // asks first. An error on the second leaves the first one changed.
    for (int i = 0; i < n; ++i)
        if (int sirc = spec->setData(socks[i], data); sirc != SI_OK)
            return queryError(sirc, label, u"setData", hdl);
    return 0;
}

const VUN_UTF16* NISEL_IMPL::getClassName() { return spec->getClassName(); }

// ---- lists

const VUN_UTF16* NISEL_IMPL::listName(const LIST* list) const {
    if (list == &mSelList) return u"sel";
    if (list == &mBufList) return u"buf";
    return u"???";
}

// Puts the position at the front, so the newest entry comes first. With head 4, inserting 2 gives
// [2].next = 4, [4].prev = 2 and head = 2.
void NISEL_IMPL::listInsert(LIST* list, int pos) {
    NISEL_ENTRY& e = mpEntries[pos];
    // Repeated inserts are ignored. A sole member has both links empty, exactly like an unlisted
    // entry, so only the head comparison tells them apart.
    if (e.next != LIST_NULL_VAL || e.prev != LIST_NULL_VAL || list->head == pos) return;
    e.next = list->head;
    if (list->head != LIST_NULL_VAL) mpEntries[list->head].prev = pos;
    list->head = pos;
    ++list->count;
    nisel_trc::line(3, u"%s: add hdl %d [%d] to %s-list (%d) of set%s\n", u"NiSelIListInsert", e.hdl, pos,
                    listName(list), list->count, mSetName);
}

// Unlinks a position and ignores one that is not listed. In the order 5, 3, 8, removing 3 sets
// [5].next = 8 and [8].prev = 5; removing 5 instead moves the head to 3.
void NISEL_IMPL::listRemove(LIST* list, int pos) {
    NISEL_ENTRY& e = mpEntries[pos];
    if ((e.next == LIST_NULL_VAL && e.prev == LIST_NULL_VAL && list->head != pos) || list->count == 0) return;
    // The cursor must leave this position while its links are still intact, as they are cleared
    // further down.
    if (pos == mNextPos) incNext();
    // An entry without a predecessor has to be the head of its list; anything else is reported and
    // the list's head and count stay untouched.
    if (e.prev == LIST_NULL_VAL && list->head != pos) {
        nisel_trc::errLine(__LINE__, u"%s: internal status error (%d;%d)\n", u"NiSelIListRemove", pos,
                           list->head);
        e.next = LIST_NULL_VAL;
        return;
    }
    if (e.prev != LIST_NULL_VAL)
        mpEntries[e.prev].next = e.next;
    else
        list->head = e.next;
    if (e.next != LIST_NULL_VAL) mpEntries[e.next].prev = e.prev;
    e.next = e.prev = LIST_NULL_VAL;
    --list->count;
    nisel_trc::line(3, u"%s: remove hdl %d [%d] from %s-list (%d) of set%s\n", u"NiSelIListRemove", e.hdl,
                    pos, listName(list), list->count, mSetName);
}

// ---- callbacks of the concrete set

void NISEL_IMPL::CB_FUNCS_IMPL::createMsg(unsigned maxEntries) {
    NISEL_IMPL* s = mpSet;
    auto* entries = new (std::nothrow) NISEL_ENTRY[maxEntries];
    if (entries == nullptr) {
        nisel_trc::allocFailed(__LINE__, u"%s: new failed for %d*%d bytes", u"NiSelICreateMsg",
                               int(maxEntries), int(sizeof(NISEL_ENTRY)));
        return;
    }
    for (unsigned i = 0; i < maxEntries; ++i) entries[i] = {-1, -1, -1};
    delete[] s->mpEntries;
    s->mpEntries = entries;
    s->mMaxEntries = maxEntries;
}

// The links are tested along with the handle, so an entry that lost its handle but is still
// chained to others does not pass as free.
static bool isFree(const NISEL_ENTRY& e) { return e.hdl == -1 && e.next == -1 && e.prev == -1; }

void NISEL_IMPL::CB_FUNCS_IMPL::addMsg(unsigned pos) {
    NISEL_IMPL* s = mpSet;
    NISEL_ENTRY& e = s->mpEntries[pos];
    if (!isFree(e))
        nisel_trc::errLine(__LINE__, u"%s: internal status error (hdl %d;%d)\n", u"NiSelIAddMsg", e.hdl,
                           int(pos));
    // The entry is overwritten even after the report above. It starts on no list, and its handle
    // is -1 when the socket was added outside a running set call.
    e = {s->mSetHdl, -1, -1};
    if (s->mSetHdl != -1)
        nisel_trc::line(3, u"%s: added hdl %d to set%s\n", u"NiSelIAddMsg", s->mSetHdl, s->mSetName);
}

// Follows the concrete set when it relocates a socket: copies the entry, then redirects whatever
// pointed to the old position. Moving 7 to 2 with prev 4 and next 9 gives [4].next = 2 and
// [9].prev = 2. The two positions must differ, since the old one is cleared after the copy.
void NISEL_IMPL::CB_FUNCS_IMPL::moveMsg(unsigned from, unsigned to) {
    NISEL_IMPL* s = mpSet;
    NISEL_ENTRY* t = s->mpEntries;
    if (!isFree(t[to]))
        nisel_trc::errLine(__LINE__, u"%s: internal status error (hdl %d;%d)\n", u"NiSelIMoveMsg", t[to].hdl,
                           int(to));
    t[to] = t[from];
    t[from] = {-1, -1, -1};
    int f = int(from), n = int(to);
    // Without a predecessor the entry is a head or unlisted. It does not record which list it is
    // on, so both heads are compared.
    if (t[n].prev != -1) {
        t[t[n].prev].next = n;
    } else {
        if (s->mSelList.head == f) s->mSelList.head = n;
        if (s->mBufList.head == f) s->mBufList.head = n;
    }
    if (t[n].next != -1) t[t[n].next].prev = n;
    if (s->mNextPos == f) s->mNextPos = n;
}

void NISEL_IMPL::CB_FUNCS_IMPL::removeMsg(unsigned pos) {
    NISEL_IMPL* s = mpSet;
    NISEL_ENTRY& e = s->mpEntries[pos];
    int p = int(pos);
    // The heads are compared as well because a sole member has no links that would give it away.
    if (e.next != -1 || e.prev != -1 || s->mSelList.head == p || s->mBufList.head == p) {
        bool onBuf = false;
        // Links do not name their list, so the buf list is walked to find out whether this
        // position is on it.
        for (int q = s->mBufList.head; q != -1 && !onBuf; q = s->mpEntries[q].next) onBuf = q == p;
        // When dropStale causes the removal, the handle no longer resolves; it then counts as not
        // buffered, and the walk above alone decides.
        NITAB* h = e.hdl == -1 ? nullptr : NiIHdlToEntry(e.hdl);
        bool buffered = h != nullptr && kindOf(h) == Kind::Buffered;
        if (buffered || onBuf) {
            // The buffered layer should have taken it off its list already.
            nisel_trc::errLine(__LINE__, u"%s: internal status error (hdl %d;%d)\n", u"NiSelIRemoveMsg",
                               e.hdl, p);
            if (onBuf) s->listRemove(&s->mBufList, p);
        }
        // After a removal from the buf list the links are empty, so this call returns at once;
        // otherwise it takes the position off the select list.
        s->listRemove(&s->mSelList, p);
    }
    // Cleared last, since the handle is still needed for the look-up and for the traces of
    // listRemove.
    e.hdl = -1;
}

// The lists are dropped whole, without unlinking each member, which works because the loop at the
// end wipes every entry's links.
void NISEL_IMPL::CB_FUNCS_IMPL::resetMsg() {
    NISEL_IMPL* s = mpSet;
    s->mSelList = LIST{};
    s->mNextPos = -1;
    s->mNextInBuf = 0;
    // The buffered layer is expected to have emptied its list by now; leftovers are reported and
    // then discarded.
    if (s->mBufList.head != -1 || s->mBufList.count != 0) {
        nisel_trc::errLine(__LINE__, u"%s: internal status error (%d;%d)\n", u"NiSelIResetMsg",
                           s->mBufList.head, s->mBufList.count);
        s->mBufList = LIST{};
    }
    for (unsigned i = 0; i < s->mMaxEntries; ++i) s->mpEntries[i] = {-1, -1, -1};
}

void NISEL_IMPL::CB_FUNCS_IMPL::selectMsg(unsigned pos) { mpSet->mSelPos = pos; }

void NISEL_IMPL::CB_FUNCS_IMPL::dumpEntryMsg(FILE* file, int pos) {
    // Position -1 asks for the column headings, which have to line up with the entry format below.
    if (pos == -1) {
        fprintfU16(file, u" | handle  prv nxt | t");
        return;
    }
    NISEL_IMPL* s = mpSet;
    // The cast also turns negative positions into large numbers, so this one comparison covers
    // both ends.
    if (s->mpEntries == nullptr || unsigned(pos) >= s->mMaxEntries) return;
    const NISEL_ENTRY& e = s->mpEntries[pos];
    fprintfU16(file, u" | hdl %-3d %3d %3d |", e.hdl, e.prev, e.next);
    NITAB* h = e.hdl == -1 ? nullptr : NiIHdlToEntry(e.hdl);
    if (h == nullptr) {
        fprintfU16(file, u" -");
        return;
    }
    const VUN_UTF16* letter = u" E";
    switch (h->mType) {
        case NI_LISTEN:
            letter = u" L";
            break;
        case NI_RI_LISTEN:
            letter = u" R";
            break;
        case NI_CONN_WAIT:
            letter = u" W";
            break;
        case NI_CONNECTED:
        case NI_ACCEPTED:
            letter = u" C";
            break;
        case NI_DG_CONNECTED:
        case NI_DG_UNCONNECTED:
            letter = u" D";
            break;
        default:
            break;
    }
    fprintfU16(file, u"%s %x ", letter, unsigned(h->mType));
    // Index 1 is the letter, as each string starts with a blank. Only waiting and established
    // stream connections reach con.mpXhdl; listen and datagram handles are kept out by their
    // letter.
    bool conn = letter[1] == u'W' || letter[1] == u'C';
    if (conn && h->con.mpXhdl != nullptr) niBufSelHooks.selDump(h, h->con.mpXhdl, file);
}

// Prints the NI state first and then lets the concrete set add its own part. The letter after next
// shows the list the cursor is in, b for buf or s for select; the (-1) after the set handle is its
// value outside a set call.
int NISEL_IMPL::dump(FILE* file) {
    fprintfU16(file, u"NISEL set %p (%s)\n", static_cast<void*>(this), mSetName);
    fprintfU16(file,
               u"select list   : %d (%d)\nready list    : %d (%d)\nnext          : %d (%c)\n"
               u"set handle    : %d (-1)\nsel handle    : %d\nmax entries   : %d\nRI servers    : %d\n",
               mSelList.head, mSelList.count, mBufList.head, mBufList.count, mNextPos,
               mNextInBuf ? u'b' : u's', mSetHdl, int(mSelPos), int(mMaxEntries), int(mRiServers));
    return spec->dump(file);
}

// The lock is held over the whole dump, so output from other holders of DpLock cannot land between
// its lines. The stream is loaded under the lock too, with stderr as the fallback when none is
// set.
void NISEL_IMPL::dumpToTrace() {
    if (ct_level < 1) return;
    DpLock();
    FILE* f = tf.load();
    dump(f != nullptr ? f : stderr);
    DpUnlock();
}
