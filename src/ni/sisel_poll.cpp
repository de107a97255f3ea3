// The poll set: members in a dense poll array found through a hash index by
// descriptor; holes are reused first and the array is compacted once it is
// more than twice as long as the member count.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ni/sisel.h"
#include "ni/sisel_common.h"
#include "ni/sisel_trace.h"
#include "runtime/u16printf.h"

using sisel_common::flag;

namespace {
constexpr const VUN_UTF16* kSiselPollModule = u"base/si/sixxseli";
// No used length exceeds this, so an eventPos with this value makes next() find nothing.
constexpr unsigned kIterEnd = 32768;
// Bounds the retries in select(), which would otherwise spin for as long as the wait keeps
// returning SI_ETIMEOUT.
constexpr int kSiselPollEagainLimit = 5000;
}  // namespace

SiSelPollFn siSelPollFn = SiPoll;

namespace sisel_common {

HashIndex::~HashIndex() { std::free(mem); }

// The index gets one zeroed block whose size FiHshGetAdmSize() derives from the entry count. If
// FiHshInit() fails the block is kept: the destructor frees it, and a non-null mem tells
// SISEL_POLL::init() that it has already run.
int HashIndex::setUp(const VUN_UTF16* label, unsigned entries) {
    size_t bytes = FiHshGetAdmSize(entries);
    sisel_trc::line(3, u"%s: allocate %u bytes for FI (%u)\n", label, unsigned(bytes), entries);
    mem = static_cast<unsigned char*>(std::calloc(1, bytes));
    if (mem == nullptr) {
        sisel_trc::err(kSiselPollModule, __LINE__, u"%s: failed to allocate VUN_RAW[%u]\n", label,
                       unsigned(bytes));
        return SI_EMEMORY;
    }
    if (int rc = FiHshInit(mem, int(entries), 4, 0, &index); rc != FI_OK) {
        sisel_trc::err(kSiselPollModule, __LINE__, u"%s: FiHshInit failed (rc=%d)\n", label, rc);
        return SI_EINTERN;
    }
    size = bytes;
    return SI_OK;
}

// Rebuilds an empty index in the block it already has, so entries must not exceed the count given
// to setUp(), for which the block was sized. Without a block there is nothing to empty and the
// call succeeds, which lets removeAll() run on a set that was not initialised.
int HashIndex::reset(const VUN_UTF16* label, unsigned entries) {
    if (mem == nullptr) {
        sisel_trc::err(kSiselPollModule, __LINE__, u"%s: FI admin: AdmMem %p, Size %u\n", label,
                       static_cast<void*>(mem), unsigned(size));
        return SI_OK;
    }
    if (int rc = FiHshInit(mem, int(entries), 4, 0, &index); rc != FI_OK) {
        sisel_trc::err(kSiselPollModule, __LINE__, u"%s: FiHshInit failed (rc=%d)\n", label, rc);
        return SI_EINTERN;
    }
    return SI_OK;
}

}  // namespace sisel_common

// The index block is not freed here because hashIdx releases it itself. The sockets are the
// caller's and stay open.
SISEL_POLL::~SISEL_POLL() {
    std::free(fds);
    std::free(entries);
}

// Tries the position last handed out, then the hash index. Callers that treat a missing member as
// normal pass a null label, which suppresses the trace line.
int SISEL_POLL::find(int socketNo, const VUN_UTF16* label, int level) {
    // Below the used length a descriptor other than -1 is the member at that
    // position, so the entry just handed out needs no hash look-up.
    if (socketNo >= 0 && lastPos < used && fds[lastPos].fd == socketNo) return int(lastPos);
    int e = 0;
    if (hash == nullptr || FiHshFind(hash, &socketNo, &e) != FI_OK) {
        if (label != nullptr) sisel_trc::line(level, u"%s: sock %d not member of set\n", label, socketNo);
        return -1;
    }
    // The index stores the record's address, and its distance from fds is the position.
    auto* rec = reinterpret_cast<SI_POLL_FD*>(hash->entry[e].value);
    return int(rec - fds);
}

// Fixes the capacity for the life of the set: 0 and 1 are raised to 2, 32768 is accepted and 32769
// refused. After a failed allocation the tables made so far are left to the destructor, and the
// object cannot be initialised again.
int SISEL_POLL::init(unsigned maxSockets) {
    if (maxSockets > MAX_SOCKETS) {
        sisel_trc::line(1, u"%s: parameter too big (%u>%u)\n", u"SiSelPInit", maxSockets, MAX_SOCKETS);
        return SI_EINVAL;
    }
    // Sized once: a second call would drop the members' tables under them.
    if (fds != nullptr || entries != nullptr || hashIdx.mem != nullptr) return SI_EINVAL;
    if (maxSockets < 2) maxSockets = 2;
    members = 0;
    used = 0;
    entryLimit = maxSockets;
    eventPos = kIterEnd;
    fds = static_cast<SI_POLL_FD*>(std::calloc(entryLimit, sizeof(SI_POLL_FD)));
    if (fds == nullptr) {
        sisel_trc::err(kSiselPollModule, __LINE__, u"%s: failed to allocate SI_POLL_FD[%u]\n", u"SiSelPInit",
                       entryLimit);
        return SI_EMEMORY;
    }
    entries = static_cast<FD_EL*>(std::calloc(entryLimit, sizeof(FD_EL)));
    if (entries == nullptr) {
        sisel_trc::err(kSiselPollModule, __LINE__, u"%s: failed to allocate FD_EL[%u]\n", u"SiSelPInit",
                       entryLimit);
        return SI_EMEMORY;
    }
    if (int rc = hashIdx.setUp(u"SiSelPInit", entryLimit); rc != SI_OK) return rc;
    hash = hashIdx.index;
    freeHead = nullptr;
    if (cb != nullptr) cb->createMsg(entryLimit);
    return SI_OK;
}

// Takes the newest hole if there is one, else the position just past the used length. With used 5
// and a free list of 3 then 1, the next two sockets go to 3 and 1 and used stays 5; the third goes
// to 5 and makes used 6.
int SISEL_POLL::add(const SI_SOCK* sock, const void* data, unsigned* pos) {
    if (sock->socketNo < 0) {
        sisel_trc::line(1, u"%s: sock %d negative\n", u"SiSelPAdd", sock->socketNo);
        return SI_EINVAL;
    }
    if (members >= entryLimit) {
        sisel_trc::line(1, u"%s: maximum of sockets reached (%u)\n", u"SiSelPAdd", entryLimit);
        return SI_EINVAL;
    }
    if (freeHead != nullptr) {
        *pos = unsigned(freeHead - entries);
        freeHead = freeHead->nextFree;
    } else {
        // An empty free list means there are no holes, so both counts must agree. If they do not,
        // members would name a position that is still occupied.
        if (members != used) {
            sisel_trc::err(kSiselPollModule, __LINE__, u"%s: internal status error (%u<>%u)\n", u"SiSelPAdd",
                           members, used);
            return SI_EINTERN;
        }
        *pos = members;
        ++used;
    }
    ++members;
    // The record has to be filled before the insert below, which reads the key, the descriptor,
    // from its start. Zeroing revents keeps a reused slot from showing its former owner's events.
    fds[*pos] = SI_POLL_FD{sock->socketNo, 0, 0};
    int e = 0;
    if (int rc = FiHshInsert(hash, &fds[*pos], reinterpret_cast<intptr_t>(&fds[*pos]), &e); rc != FI_OK) {
        sisel_trc::err(kSiselPollModule, __LINE__, u"%s: FiHshInsert failed (rc=%d)\n", u"SiSelPAdd", rc);
        return SI_EINTERN;
    }
    // The null link also detaches a reused entry from the free list.
    entries[*pos] = FD_EL{sock, data, nullptr};
    return SI_OK;
}

// Adds the socket if it is new, then sets its events. For an existing member sock and data are
// ignored, so the stored pointers stay as they were. A mode of 0 makes a member that asks for
// nothing.
int SISEL_POLL::set(const SI_SOCK* sock, unsigned char mode, const void* data, unsigned char absolute) {
    if (hash == nullptr) return SI_EINVAL;
    int found = find(sock->socketNo, nullptr, 0);
    unsigned pos;
    if (found < 0) {
        if (int rc = add(sock, data, &pos); rc != SI_OK) return rc;
        sisel_trc::line(3, u"%s: sock %d added to set pos %u\n", u"SiSelPSet", sock->socketNo, pos);
        if (cb != nullptr) cb->addMsg(pos);
    } else {
        pos = unsigned(found);
    }
    SI_POLL_FD& rec = fds[pos];
    // With READ already asked for, a mode of WRITE leaves only WRITE when absolute is 1, and both
    // otherwise.
    if (absolute == 1) rec.events = 0;
    if (mode & READ) rec.events |= SI_POLLIN;
    if (mode & READ_PRI) rec.events |= SI_POLLPRI;
    if (mode & WRITE) rec.events |= SI_POLLOUT;
    sisel_trc::line(3, u"%s: set events of sock %d to: %c%c%c\n", u"SiSelPSet", sock->socketNo,
                    flag(rec.events & SI_POLLIN, u'r'), flag(rec.events & SI_POLLPRI, u'p'),
                    flag(rec.events & SI_POLLOUT, u'w'));
    return SI_OK;
}

// Only takes events away. A member left with none keeps its position and is still passed to
// poll(2), which reports hang-ups, errors and invalid descriptors whether asked for or not.
int SISEL_POLL::clear(const SI_SOCK* sock, unsigned char mode) {
    int pos = find(sock->socketNo, u"SiSelPClear", 2);
    if (pos < 0) return SI_EINVAL;
    SI_POLL_FD& rec = fds[pos];
    if (mode & READ) rec.events &= short(~SI_POLLIN);
    if (mode & READ_PRI) rec.events &= short(~SI_POLLPRI);
    if (mode & WRITE) rec.events &= short(~SI_POLLOUT);
    sisel_trc::line(3, u"%s: set events of sock %d to: %c%c%c\n", u"SiSelPClear", sock->socketNo,
                    flag(rec.events & SI_POLLIN, u'r'), flag(rec.events & SI_POLLPRI, u'p'),
                    flag(rec.events & SI_POLLOUT, u'w'));
    return SI_OK;
}

// The members stay, unlike with removeAll(), and so do their revents, so the results of the last
// wait can still be read.
int SISEL_POLL::clearSet() {
    for (unsigned i = 0; i < used; ++i) fds[i].events = 0;
    sisel_trc::line(3, u"%s: cleared set\n", u"SiSelPClearSet");
    return SI_OK;
}

// Drops the index entry first, then either shortens the array or leaves a hole. With optimize at 1
// a removal may compact the set, which ends a running iteration; a caller that removes sockets
// between next() calls and wants to continue must pass another value.
int SISEL_POLL::remove(const SI_SOCK* sock, unsigned char optimize) {
    int socketNo = sock->socketNo;
    int e = 0;
    if (hash == nullptr || FiHshFind(hash, &socketNo, &e) != FI_OK) {
        sisel_trc::line(2, u"%s: sock %d not member of set\n", u"SiSelPRemove", socketNo);
        return SI_EINVAL;
    }
    auto* rec = reinterpret_cast<SI_POLL_FD*>(hash->entry[e].value);
    if (int rc = FiHshRemove(hash, e); rc != FI_OK) {
        sisel_trc::err(kSiselPollModule, __LINE__, u"%s: FiRemove failed (rc=%d)\n", u"SiSelPRemove", rc);
        return SI_EINTERN;
    }
    --members;
    unsigned pos = unsigned(rec - fds);
    if (cb != nullptr) cb->removeMsg(pos);
    // The last entry leaves no hole, as the array just gets shorter. Holes directly below it are
    // not trimmed: with used 5 and a hole at 3, removing position 4 gives used 4, and position 3
    // stays on the free list.
    if (pos == used - 1) {
        --used;
        entries[pos].sock = nullptr;
        sisel_trc::line(3, u"%s: removed last sock %d (pos=%u)\n", u"SiSelPRemove", socketNo, pos);
        return SI_OK;
    }
    *rec = SI_POLL_FD{-1, 0, 0};
    // optimizeSet() recognises holes by the null sock, so this must come before it. The descriptor
    // of -1 set above makes poll(2) pass over the slot.
    entries[pos].sock = nullptr;
    sisel_trc::line(3, u"%s: removed sock %d (pos=%u)\n", u"SiSelPRemove", socketNo, pos);
    // members already excludes the removed socket. With used 6 and 3 left, 6 > 6 fails and the
    // slot joins the free list; with 2 left, 6 > 4 compacts. Compaction discards the free list, so
    // the slot is not linked in that case.
    if (optimize == 1 && double(used) > OPTIMIZE_FRAG_VAL * double(members)) {
        optimizeSet();
    } else {
        entries[pos].nextFree = freeHead;
        freeHead = &entries[pos];
    }
    return SI_OK;
}

// Works from both ends: i looks for the lowest hole, j for the highest member, and that member
// moves down. With used 5 and members at 1 and 4, entry 4 moves to 0, then i and j meet at 2 and
// used becomes 2. Order among the members is not kept.
int SISEL_POLL::optimizeSet() {
    sisel_trc::line(2, u"%s: optimizing select set (%u<<%u)\n", u"SiSelPOptimizeSet", members, used);
    // Positions change meaning below, so a running iteration could skip or repeat sockets; it is
    // ended instead. The revents move with their records, and startLoop() can walk them again.
    eventPos = kIterEnd;
    unsigned i = 0;
    unsigned j = used == 0 ? 0 : used - 1;
    for (;;) {
        while (i < j && entries[i].sock != nullptr) ++i;
        while (i < j && entries[j].sock == nullptr) --j;
        if (i >= j) break;
        if (cb != nullptr) cb->moveMsg(j, i);
        entries[i] = entries[j];
        fds[i] = fds[j];
        int e = 0;
        // The index entry still points to the old slot, so it is removed and inserted again with
        // the new address. The look-up takes its key from fds[j], which must keep the descriptor
        // until then.
        if (FiHshFind(hash, &fds[j], &e) != FI_OK) {
            sisel_trc::err(kSiselPollModule, __LINE__, u"%s: sock %d not member of set\n",
                           u"SiSelPOptimizeSet", fds[j].fd);
            return SI_EINTERN;
        }
        if (int rc = FiHshRemove(hash, e); rc != FI_OK) {
            sisel_trc::err(kSiselPollModule, __LINE__, u"%s: FiRemove failed (rc=%d)\n", u"SiSelPOptimizeSet",
                           rc);
            return SI_EINTERN;
        }
        if (int rc = FiHshInsert(hash, &fds[i], reinterpret_cast<intptr_t>(&fds[i]), &e); rc != FI_OK) {
            sisel_trc::err(kSiselPollModule, __LINE__, u"%s: FiInsert failed (rc=%d)\n", u"SiSelPOptimizeSet",
                           rc);
            return SI_EINTERN;
        }
        // The moved-from slot is past the new used length; mark it free.
        entries[j].sock = nullptr;
        fds[j] = SI_POLL_FD{-1, 0, 0};
        sisel_trc::line(3, u"%s: moving entry %u to %u\n", u"SiSelPOptimizeSet", j, i);
        ++i;
        --j;
    }
    // The scan may stop just past the last member or on it. Members at 1 and 4 end with i = 2,
    // equal to the count; members at 0, 2 and 3 end with i = 2, one below the count of 3.
    if (i != members && i + 1 != members)
        sisel_trc::err(kSiselPollModule, __LINE__, u"%s: internal status error (%u-%u-%u)\n",
                       u"SiSelPOptimizeSet", i, j, members);
    used = members;
    freeHead = nullptr;
    return SI_OK;
}

// The flag is ignored. The poll records are not wiped: a used length of 0 hides them and add()
// rewrites each one it takes. Capacity and callbacks stay, so the set can be filled again at once.
int SISEL_POLL::removeAll(unsigned char) {
    if (cb != nullptr) cb->resetMsg();
    members = 0;
    used = 0;
    eventPos = kIterEnd;
    if (int rc = hashIdx.reset(u"SiSelPRemoveAll", entryLimit); rc != SI_OK) return rc;
    hash = hashIdx.index;
    if (entries != nullptr)
        for (unsigned i = 0; i < entryLimit; ++i) entries[i] = FD_EL{nullptr, nullptr, nullptr};
    freeHead = nullptr;
    sisel_trc::line(3, u"%s: removed all sockets\n", u"SiSelPRemoveAll");
    return SI_OK;
}

// Waits on the whole used part of the array, holes included, and rewinds the iteration. The number
// of reported entries is kept as the bound for next(); count may be null. Failures of the wait
// come back as SI_EINTERN, with the system's error only in the trace.
int SISEL_POLL::select(int timeoutMs, unsigned* count) {
    eventPos = 0;
    lastReady = unvisited = ~0u;  // no bound until poll says how many
    sisel_trc::line(3, u"%s: start select (timeout=%d)\n", u"SiSelPSelect", timeoutMs);
    unsigned ready = 0;
    int err = 0;
    int eagain = 0;
    int rc;
    for (;;) {
        rc = siSelPollFn(fds, used, timeoutMs, &ready, &err);
        if (rc == SI_EINTR) continue;
        // SI_EINTR is retried without a limit and does not count here. The 5000th SI_ETIMEOUT
        // leaves the loop with rc still set, so it ends as a failure below.
        if (rc == SI_ETIMEOUT && ++eagain < kSiselPollEagainLimit) continue;
        break;
    }
    if (eagain > 0)
        sisel_trc::err(kSiselPollModule, __LINE__, u"%s: poll looped %d times, caused by EAGAIN (limit=%d)\n",
                       u"SiSelPSelect", eagain, kSiselPollEagainLimit);
    if (rc != SI_OK) {
        VUN_UTF16 text[256];
        sisel_trc::err(kSiselPollModule, __LINE__, u"%s: SiPoll failed (%d-%s)\n", u"SiSelPSelect", err,
                       sisel_common::errText(err, text));
        return SI_EINTERN;
    }
    if (cb == nullptr)
        sisel_trc::line(2, u"%s: of %u sockets %u selected\n", u"SiSelPSelect", members, ready);
    lastReady = unvisited = ready;
    if (count != nullptr) *count = ready;
    return SI_OK;
}

// Restores the full count along with the position, since next() has used up unvisited. After
// removals the count may be too high, and the walk then stops at the used length.
int SISEL_POLL::startLoop() {
    eventPos = 0;
    unvisited = lastReady;
    sisel_trc::line(3, u"%s: iterator reseted\n", u"SiSelPStartLoop");
    return SI_OK;
}

// With used 10 and events only at 6, a call from 0 passes 0 to 3 in one step, finds the group 4 to
// 7 not quiet, and steps singly to 6. The second loop also covers a rest of fewer than four. A pos
// at or past used comes back unchanged.
unsigned SISEL_POLL::firstReported(unsigned pos) const {
    const SI_POLL_FD* p = fds;
    const unsigned end = used;
    // Mostly quiet members: four at a time.
    while (pos + 4 <= end &&
           (p[pos].revents | p[pos + 1].revents | p[pos + 2].revents | p[pos + 3].revents) == 0)
        pos += 4;
    while (pos < end && p[pos].revents == 0) ++pos;
    return pos;
}

// Hands out the next entry with events and remembers where to resume. On an error code *sock and
// *data name the entry, but the three flags are not written. The end is SI_OK with a null *sock.
int SISEL_POLL::next(unsigned char* read, unsigned char* readPri, unsigned char* write, const SI_SOCK** sock,
                     const void** data) {
    *sock = nullptr;
    if (data != nullptr) *data = nullptr;
    // Removals only clear revents, so the count never undercounts what is left.
    for (unsigned pos = eventPos; unvisited > 0; ++pos) {
        pos = firstReported(pos);
        if (pos >= used) break;
        short rev = fds[pos].revents;
        --unvisited;
        lastPos = pos;
        *sock = entries[pos].sock;
        if (data != nullptr) *data = entries[pos].data;
        // Stored before the returns below, so the call after an error goes on with the following
        // entry instead of reporting the same one again.
        eventPos = pos + 1;
        if (cb != nullptr) cb->selectMsg(pos);
        // One entry can carry several of these bits, and the first match decides: an invalid
        // descriptor before a hang-up, a hang-up before an error, and all three before readiness.
        if (rev & SI_POLLNVAL) {
            sisel_trc::line(1, u"%s: sock %d already closed\n", u"SiSelPNext", fds[pos].fd);
            return SI_EINVAL_SOCK;
        }
        if (rev & SI_POLLHUP) {
            sisel_trc::line(2, u"%s: a hang up occurred in sock %d\n", u"SiSelPNext", fds[pos].fd);
            return SI_EINVAL;
        }
        if (rev & SI_POLLERR) {
            sisel_trc::line(2, u"%s: an error occurred in sock %d\n", u"SiSelPNext", fds[pos].fd);
            return SI_EINTERN;
        }
        bool any = false;
        // A direction counts only if the caller passed a pointer for it. With write null, a socket
        // that is merely writable leaves any false, and the loop moves on to the next entry.
        if (read != nullptr) any |= (*read = (rev & SI_POLLIN) ? 1 : 0);
        if (readPri != nullptr) any |= (*readPri = (rev & SI_POLLPRI) ? 1 : 0);
        if (write != nullptr) any |= (*write = (rev & SI_POLLOUT) ? 1 : 0);
        sisel_trc::line(3, u"%s: sock %d selected (pos=%u; revt=%c%c%c)\n", u"SiSelPNext", fds[pos].fd, pos,
                        flag(rev & SI_POLLIN, u'r'), flag(rev & SI_POLLPRI, u'p'),
                        flag(rev & SI_POLLOUT, u'w'));
        if (any) return SI_OK;
    }
    if (cb == nullptr) sisel_trc::line(3, u"%s: no more selected sockets (pos=%u)\n", u"SiSelPNext", used);
    eventPos = kIterEnd;
    *sock = nullptr;
    if (data != nullptr) *data = nullptr;
    return SI_OK;
}

int SISEL_POLL::getMode(const SI_SOCK* sock, unsigned char* mode) {
    int pos = find(sock->socketNo, u"SiSelPGetMode", 2);
    if (pos < 0) return SI_EINVAL;
    short ev = fds[pos].events;
    *mode =
        ((ev & SI_POLLIN) ? READ : 0) | ((ev & SI_POLLPRI) ? READ_PRI : 0) | ((ev & SI_POLLOUT) ? WRITE : 0);
    return SI_OK;
}

// Unlike next(), which returns on a hang-up before looking at readiness, this keeps both:
// SI_POLLIN with SI_POLLHUP gives 1 + 128 = 129. Hang-up and error share one bit.
unsigned char SISEL_POLL::statOf(unsigned pos) const {
    short rev = fds[pos].revents;
    return ((rev & SI_POLLIN) ? READ : 0) | ((rev & SI_POLLPRI) ? READ_PRI : 0) |
           ((rev & SI_POLLOUT) ? WRITE : 0) | ((rev & SI_POLLNVAL) ? INVAL_SOCK : 0) |
           ((rev & (SI_POLLHUP | SI_POLLERR)) ? SOCK_ERROR : 0);
}

// Reads what the last wait left in the record, without asking the system; a socket added since
// then gives 0.
int SISEL_POLL::getStat(const SI_SOCK* sock, unsigned char* stat) {
    int pos = find(sock->socketNo, u"SiSelPGetStat", 2);
    if (pos < 0) return SI_EINVAL;
    *stat = statOf(unsigned(pos));
    return SI_OK;
}

int SISEL_POLL::getStatEx(const SI_SOCK* sock, unsigned char* stat, const SI_SOCK** sockOut,
                          const void** dataOut) {
    int pos = find(sock->socketNo, u"SiSelPGetStatEx", 2);
    if (pos < 0) return SI_EINVAL;
    *stat = statOf(unsigned(pos));
    *sockOut = entries[pos].sock;
    if (dataOut != nullptr) *dataOut = entries[pos].data;
    return SI_OK;
}

unsigned char SISEL_POLL::isMember(const SI_SOCK* sock) {
    return find(sock->socketNo, nullptr, 0) >= 0 ? 1 : 0;
}

int SISEL_POLL::getData(const SI_SOCK* sock, const void** data) {
    int pos = find(sock->socketNo, u"SiSelPGetData", 2);
    if (pos < 0) return SI_EINVAL;
    *data = entries[pos].data;
    return SI_OK;
}

// The way to change the data pointer of an existing member, since set() leaves it alone.
int SISEL_POLL::setData(const SI_SOCK* sock, const void* data) {
    int pos = find(sock->socketNo, u"SiSelPSetData", 2);
    if (pos < 0) return SI_EINVAL;
    entries[pos].data = data;
    return SI_OK;
}

// Remembers the position so that a following call for the returned socket skips the hash look-up.
// A hole gives -1, like a position past the end.
int SISEL_POLL::getSocketNo(unsigned pos) {
    if (pos >= used) return -1;
    lastPos = pos;
    return fds[pos].fd;
}

int SISEL_POLL::getSocketPos(const SI_SOCK* sock, unsigned* pos) {
    int found = find(sock->socketNo, u"SiSelPGetSocketPos", 2);
    if (found < 0) return SI_EINVAL;
    *pos = unsigned(found);
    return SI_OK;
}

// Shows the array, the index and the free list side by side, so that a disagreement between them
// can be seen. Pointers are cut to their low 32 bits to fit the columns.
int SISEL_POLL::dump(FILE* file) {
    fprintfU16(file, u"SIPOLL set %p\n", static_cast<void*>(this));
    fprintfU16(file, u"sockets in set: %d\nhighest pos +1: %d\nmax entries   : %d\nevent pos     : %d\n",
               int(members), int(used), int(entryLimit), int(eventPos));
    fprintfU16(file, u"socket list   :\n");
    fprintfU16(file, u"  pos  pSocket  pData    nxt FI  keyHdl | socket   events   revents    ");
    if (cb != nullptr) cb->dumpEntryMsg(file, -1);
    fprintfU16(file, u"\n");
    // Up to three slots past the used length are shown as well, which may still hold the remains
    // of removed entries.
    for (unsigned pos = 0; fds != nullptr && pos < used + 3 && pos < entryLimit; ++pos) {
        const FD_EL& el = entries[pos];
        int nextFree = -1;
        // In this column -1 means no link and -99 a link that points outside the table.
        if (el.nextFree != nullptr)
            nextFree = (el.nextFree >= entries && el.nextFree < entries + entryLimit)
                           ? int(el.nextFree - entries)
                           : -99;
        int e = 0;
        int fd = fds[pos].fd;
        int hashPos = -1;
        // Looks each descriptor up again in the index. For an intact member the result equals its
        // own position; -1 means the index does not know the descriptor, as is normal for a hole.
        if (hash != nullptr && FiHshFind(hash, &fd, &e) == FI_OK)
            hashPos = int(reinterpret_cast<SI_POLL_FD*>(hash->entry[e].value) - fds);
        short ev = fds[pos].events, rev = fds[pos].revents;
        fprintfU16(file, u"%5d: %08x %08x %3d %3d    %3d | %6d %4x (%c%c%c) %4x (%c%c%c%c%c%c)", int(pos),
                   unsigned(reinterpret_cast<uintptr_t>(el.sock)),
                   unsigned(reinterpret_cast<uintptr_t>(el.data)), nextFree, hashPos, e, fd, unsigned(ev),
                   flag(ev & SI_POLLIN, u'i'), flag(ev & SI_POLLPRI, u'p'), flag(ev & SI_POLLOUT, u'o'),
                   unsigned(rev), flag(rev & SI_POLLIN, u'i'), flag(rev & SI_POLLPRI, u'p'),
                   flag(rev & SI_POLLOUT, u'o'), flag(rev & SI_POLLERR, u'E'), flag(rev & SI_POLLHUP, u'H'),
                   flag(rev & SI_POLLNVAL, u'N'));
        if (cb != nullptr) cb->dumpEntryMsg(file, int(pos));
        fprintfU16(file, u"\n");
    }
    fprintfU16(file, u"free list     : ");
    if (freeHead == nullptr) return fprintfU16(file, u"empty\n");
    for (const FD_EL* f = freeHead; f != nullptr; f = f->nextFree) fprintfU16(file, u">%d", int(f - entries));
    return fprintfU16(file, u"\n");
}
