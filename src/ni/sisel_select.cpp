// The select-based sets. A select wait cannot tell which member is closed, so
// after such a failure the set probes each member and reports only the closed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ni/sisel.h"
#include "ni/sisel_common.h"
#include "ni/sisel_trace.h"
#include "runtime/u16printf.h"

using sisel_common::flag;
using sisel_common::inMask;

// Two socket sets built on SiSelect: the first indexes its entries directly by descriptor, the
// second packs them into a smaller array and finds them through a hash. Both keep interest masks,
// which set() and clear() edit, apart from result masks, which select() fills by copying the
// interest and waiting on the copy. The caller runs init(), set(), select() and then next() until
// it yields a null socket. Members sit in a doubly linked list, and eventPos remembers where
// next() goes on. A wait that met a closed member still succeeds but raises invalidSock, which
// makes next() and the status calls probe the sockets instead of reading results.
unsigned SISEL_SELECT::MAX_SOCKETS = 0;
unsigned SISEL_SEL_NT::MAX_SOCKETS = 0;

namespace {
constexpr const VUN_UTF16* kSiselSelectModule = u"base/si/sixxseli";
// End mark of the index links in SISEL_SELECT, whose entries are chained by descriptor number
// rather than by pointer.
constexpr unsigned short kNull = SISEL_SELECT::LIST_NULL_VAL;

// The limits are assigned during dynamic initialisation. Until this initialiser has run both are
// 0, and an init() with a positive maxSockets is refused as too big.
[[maybe_unused]] const bool kLimits = [] {
    SISEL_SELECT::MAX_SOCKETS = SI_FD_SETSIZE;
    SISEL_SEL_NT::MAX_SOCKETS = SI_FD_SETSIZE;
    return true;
}();

// Copies the interest bits of descriptors below the mark into the result masks.
void copyMasks(unsigned highest, const SI_FD_MASK* in[3], SI_FD_MASK* out[3]) {
    // Rounded up to whole bytes: highest = 9 gives (9 + 7) / 8 = 2 bytes, enough for descriptors 0
    // to 8. The next line keeps the copy inside the mask.
    size_t bytes = (size_t(highest) + 7) / 8;
    if (bytes > sizeof(SI_FD_MASK)) bytes = sizeof(SI_FD_MASK);
    for (int k = 0; k < 3; ++k) std::memcpy(out[k]->bits, in[k]->bits, bytes);
}

// The wait shared by both sets; sets *invalid when a member is closed.
int waitMasks(const VUN_UTF16* label, unsigned highest, SI_FD_MASK* rd, SI_FD_MASK* wr, SI_FD_MASK* pri,
              int timeoutMs, unsigned* ready, bool* invalid) {
    int err = 0;
    int rc;
    // An interrupted wait is started again here, so the code below never sees SI_EINTR.
    do rc = SiSelect(int(highest), rd, wr, pri, timeoutMs, ready, &err);
    while (rc == SI_EINTR);
    *invalid = rc == SI_EINVAL_SOCK;
    // A closed member is not a failure of the wait: the caller gets SI_OK and learns through
    // *invalid that it must probe the members.
    if (rc == SI_EINVAL_SOCK) {
        sisel_trc::line(1, u"%s: few sockets already closed\n", label);
        // A count of 0 would look like a timeout, and the caller would have no reason to run its
        // next() loop and find the closed socket. At least 1 is therefore reported.
        if (*ready == 0) {
            *ready = 1;
            sisel_trc::line(2, u"%s: set selFDs to 1 (no timeout)\n", label);
        }
        return SI_OK;
    }
    // Other failures become SI_EINTERN; the original error number survives only in the trace line.
    if (rc != SI_OK) {
        VUN_UTF16 text[256];
        sisel_trc::err(kSiselSelectModule, __LINE__, u"%s: SiSelect failed (%d-%s)\n", label, err,
                       sisel_common::errText(err, text));
        return SI_EINTERN;
    }
    return SI_OK;
}

// With absolute equal to 1 the mode replaces the member's interest, otherwise it is added to it. A
// member waiting for READ that is given WRITE ends with WRITE alone in the first case and with
// READ and WRITE in the second.
void applyMode(const SI_SOCK* sock, unsigned char mode, unsigned char absolute, SI_FD_MASK* rd,
               SI_FD_MASK* wr, SI_FD_MASK* pri) {
    if (absolute == 1) {
        if (!(mode & SISEL::READ)) SI_FD_CLR(sock, rd);
        if (!(mode & SISEL::READ_PRI)) SI_FD_CLR(sock, pri);
        if (!(mode & SISEL::WRITE)) SI_FD_CLR(sock, wr);
    }
    if (mode & SISEL::READ) SI_FD_SET(sock, rd);
    if (mode & SISEL::READ_PRI) SI_FD_SET(sock, pri);
    if (mode & SISEL::WRITE) SI_FD_SET(sock, wr);
}

// Withdraws just the events named in mode. A socket left without interest stays a member of its
// set.
void clearMode(const SI_SOCK* sock, unsigned char mode, SI_FD_MASK* rd, SI_FD_MASK* wr, SI_FD_MASK* pri) {
    if (mode & SISEL::READ) SI_FD_CLR(sock, rd);
    if (mode & SISEL::READ_PRI) SI_FD_CLR(sock, pri);
    if (mode & SISEL::WRITE) SI_FD_CLR(sock, wr);
}

// The reverse of applyMode(): gathers one descriptor's bits from three masks into a mode byte.
// Given the interest masks it answers what was asked for, given the result masks what happened.
unsigned char maskMode(int fd, const SI_FD_MASK& rd, const SI_FD_MASK& wr, const SI_FD_MASK& pri) {
    return (inMask(fd, rd) ? SISEL::READ : 0) | (inMask(fd, pri) ? SISEL::READ_PRI : 0) |
           (inMask(fd, wr) ? SISEL::WRITE : 0);
}

// The letters come in the order read, priority, write, whereas markSelected() prints read, write,
// priority with 'e' for priority.
void traceEvents(const VUN_UTF16* label, int fd, const SI_FD_MASK& rd, const SI_FD_MASK& wr,
                 const SI_FD_MASK& pri) {
    sisel_trc::line(3, u"%s: set events of sock %d to: %c%c%c\n", label, fd, flag(inMask(fd, rd), u'r'),
                    flag(inMask(fd, pri), u'p'), flag(inMask(fd, wr), u'w'));
}

// The asked flags of a member with results, and its "selected" line; true
// when an asked flag became 1.
bool markSelected(const VUN_UTF16* label, int fd, bool invalid, const SI_FD_MASK& rd, const SI_FD_MASK& wr,
                  const SI_FD_MASK& pri, unsigned char* read, unsigned char* readPri, unsigned char* write) {
    bool r = inMask(fd, rd), w = inMask(fd, wr), p = inMask(fd, pri);
    // Stays false when the results lie only in events whose pointer is null. If a socket is just
    // writable and the caller passed no write pointer, handBack() then lets next() go on to the
    // following member.
    bool any = false;
    // Flags are raised here but not lowered; next() sets them to 0 before its walk begins.
    if (read != nullptr && r) *read = 1, any = true;
    if (readPri != nullptr && p) *readPri = 1, any = true;
    if (write != nullptr && w) *write = 1, any = true;
    sisel_trc::line(3, u"%s: sock %d selected (revt=%c%c%c%s)\n", label, fd, flag(r, u'r'), flag(w, u'w'),
                    flag(p, u'e'), invalid ? u" cs" : u"");
    return any;
}

// Whether next() hands the member back, once its owner has been told: while a
// member is known closed only a closed one, with SI_EINVAL_SOCK; else one with
// an asked flag, with SI_OK.
bool handBack(const VUN_UTF16* label, int fd, bool invalid, bool asked, int* rc) {
    // The raised flag says that some member is closed, not which one, so the descriptor is probed
    // here. A member that is still open is passed over even if its result bits are set.
    if (invalid) {
        if (sisel_common::peekRead(fd) != SI_EINVAL_SOCK) return false;
        sisel_trc::line(1, u"%s: sock %d already closed\n", label, fd);
        *rc = SI_EINVAL_SOCK;
        return true;
    }
    *rc = SI_OK;
    return asked;
}

}  // namespace

// ---------------------------------------------------------------- SISEL_SELECT

SISEL_SELECT::~SISEL_SELECT() { std::free(entries); }

// Turns a socket into its index in entries, which is the descriptor itself, or -1. The range test
// must come first because the descriptor is used as an array index right after it. Callers turn -1
// into SI_EINVAL.
int SISEL_SELECT::member(const SI_SOCK* sock, const VUN_UTF16* label) {
    int fd = sock->socketNo;
    if (fd < 0 || unsigned(fd) >= MAX_SOCKETS) {
        sisel_trc::line(1, u"%s: sock %d out of range (0<=x<%u)\n", label, fd, MAX_SOCKETS);
        return -1;
    }
    if (entries == nullptr || entries[fd].sock == nullptr) {
        sisel_trc::line(2, u"%s: sock %d not member of set\n", label, fd);
        return -1;
    }
    return fd;
}

// maxSockets bounds how many members the set may hold, not how high their descriptors may be. With
// maxSockets = 2 a set still accepts any two descriptors below MAX_SOCKETS.
int SISEL_SELECT::init(unsigned maxSockets) {
    if (maxSockets > MAX_SOCKETS) {
        sisel_trc::line(1, u"%s: parameter too big (%u>%u)\n", u"SiSelSInit", maxSockets, MAX_SOCKETS);
        return SI_EINVAL;
    }
    // Sized once: a second call would drop the members under their owner.
    if (entries != nullptr) return SI_EINVAL;
    members = 0;
    highest = 0;
    entryLimit = maxSockets;
    eventPos = head = kNull;
    invalidSock = false;
    SI_FD_ZERO(&inRead);
    SI_FD_ZERO(&inWrite);
    SI_FD_ZERO(&inPri);
    // One slot for each possible descriptor, whatever maxSockets says. calloc leaves the sock
    // pointers null, which is the mark of a slot without a member.
    entries = static_cast<FD_EL*>(std::calloc(MAX_SOCKETS, sizeof(FD_EL)));
    if (entries == nullptr) {
        sisel_trc::err(kSiselSelectModule, __LINE__, u"%s: failed to allocate FD_EL[%u]\n", u"SiSelSInit",
                       MAX_SOCKETS);
        return SI_EMEMORY;
    }
    // Positions in this set are descriptors, so cb is given the full descriptor range rather than
    // entryLimit.
    if (cb != nullptr) cb->createMsg(MAX_SOCKETS);
    return SI_OK;
}

// Adds the socket if it is new and then applies the mode. For an existing member the data argument
// is ignored; setData() changes it. The set keeps the SI_SOCK pointer without owning it, so the
// object must outlive its membership.
int SISEL_SELECT::set(const SI_SOCK* sock, unsigned char mode, const void* data, unsigned char absolute) {
    int fd = sock->socketNo;
    if (fd < 0 || unsigned(fd) >= MAX_SOCKETS) {
        sisel_trc::line(1, u"%s: sock %d out of range (0<=x<%u)\n", u"SiSelSSet", fd, MAX_SOCKETS);
        return SI_EINVAL;
    }
    if (entries == nullptr) return SI_EINVAL;
    if (entries[fd].sock == nullptr) {
        // Tested for new sockets only, so the interest of members can still be changed when the
        // set is full.
        if (members >= entryLimit) {
            sisel_trc::line(1, u"%s: maximum of sockets reached (%u)\n", u"SiSelSSet", entryLimit);
            return SI_EINVAL;
        }
        // New members go to the front, so next() meets the latest first. Adding 5 and then 9 makes
        // 9 the head, with 9 linking forward to 5 and 5 back to 9.
        entries[fd] = FD_EL{sock, data, head, kNull};
        if (head != kNull) entries[head].prev = static_cast<unsigned short>(fd);
        head = static_cast<unsigned short>(fd);
        ++members;
        // One more than the largest descriptor added so far, which is the bound handed to
        // SiSelect: descriptor 7 gives 8. remove() does not lower it, so it may be larger than
        // needed but not too small.
        if (unsigned(fd) + 1 > highest) highest = unsigned(fd) + 1;
        sisel_trc::line(3, u"%s: sock %d added to set\n", u"SiSelSSet", fd);
        if (cb != nullptr) cb->addMsg(unsigned(fd));
    }
    applyMode(sock, mode, absolute, &inRead, &inWrite, &inPri);
    traceEvents(u"SiSelSSet", fd, inRead, inWrite, inPri);
    return SI_OK;
}

// Edits the interest alone. Results of the last select() stay as they are until the next one.
int SISEL_SELECT::clear(const SI_SOCK* sock, unsigned char mode) {
    int fd = member(sock, u"SiSelSClear");
    if (fd < 0) return SI_EINVAL;
    clearMode(sock, mode, &inRead, &inWrite, &inPri);
    traceEvents(u"SiSelSClear", fd, inRead, inWrite, inPri);
    return SI_OK;
}

// Drops the interest of all sockets but keeps them as members with their data; set() can give them
// a new mode without adding them again.
int SISEL_SELECT::clearSet() {
    SI_FD_ZERO(&inRead);
    SI_FD_ZERO(&inWrite);
    SI_FD_ZERO(&inPri);
    sisel_trc::line(3, u"%s: cleared set\n", u"SiSelSClearSet");
    return SI_OK;
}

// Unlinks one member without moving any other, so the indexes of the remaining members stay valid.
int SISEL_SELECT::remove(const SI_SOCK* sock, unsigned char optimize) {
    int fd = member(sock, u"SiSelSRemove");
    if (fd < 0) return SI_EINVAL;
    --members;
    if (cb != nullptr) cb->removeMsg(unsigned(fd));
    FD_EL& el = entries[fd];
    // A link equal to kNull must be tested first, as there is no neighbour to update at the ends
    // of the list.
    if (el.prev != kNull) entries[el.prev].next = el.next;
    if (el.next != kNull) entries[el.next].prev = el.prev;
    if (head == fd) head = el.next;
    // Moves a running iteration off the removed slot. With optimize equal to 1 it stays there: the
    // slot keeps its next link and loses its result bits below, so next() passes over it.
    if (optimize != 1 && eventPos == fd) eventPos = el.next;
    // The result masks are cleared too, so that a member removed inside a next() loop is not
    // reported later. Clearing the interest keeps a new socket with the same number from
    // inheriting it.
    SI_FD_MASK* masks[] = {&inRead, &inWrite, &inPri, &outRead, &outWrite, &outPri};
    for (SI_FD_MASK* m : masks) SI_FD_CLR(sock, m);
    // Frees the slot: member(), isMember() and set() all take a null sock as "not in the set".
    el.sock = nullptr;
    sisel_trc::line(3, u"%s: removed sock %d\n", u"SiSelSRemove", fd);
    return SI_OK;
}

// Empties the set but keeps the array and the entry limit, so set() can be used again at once,
// without another init().
int SISEL_SELECT::removeAll(unsigned char) {
    if (cb != nullptr) cb->resetMsg();
    members = 0;
    highest = 0;
    eventPos = head = kNull;
    invalidSock = false;
    SI_FD_ZERO(&inRead);
    SI_FD_ZERO(&inWrite);
    SI_FD_ZERO(&inPri);
    // The array is missing if init() has not succeeded yet; otherwise all MAX_SOCKETS slots are
    // wiped, since members may sit at any descriptor.
    if (entries != nullptr) std::memset(static_cast<void*>(entries), 0, sizeof(FD_EL) * MAX_SOCKETS);
    sisel_trc::line(3, u"%s: removed all sockets\n", u"SiSelSRemoveAll");
    return SI_OK;
}

// Waits on copies of the interest masks, because the wait overwrites what it is given and the
// interest must survive for the next call. If the wait fails, its code is returned and *count is
// left untouched.
int SISEL_SELECT::select(int timeoutMs, unsigned* count) {
    const SI_FD_MASK* in[3] = {&inRead, &inWrite, &inPri};
    SI_FD_MASK* out[3] = {&outRead, &outWrite, &outPri};
    copyMasks(highest, in, out);
    // Rewinds the iteration before the wait, so a caller can go straight to next() without
    // startLoop().
    eventPos = head;
    sisel_trc::line(3, u"%s: start select (timeout=%d)\n", u"SiSelSSelect", timeoutMs);
    unsigned ready = 0;
    if (int rc = waitMasks(u"SiSelSSelect", highest, &outRead, &outWrite, &outPri, timeoutMs, &ready,
                           &invalidSock);
        rc != SI_OK)
        return rc;
    // With a cb attached this summary line is left out, as is the closing line of next().
    if (cb == nullptr)
        sisel_trc::line(2, u"%s: of %u sockets %u selected\n", u"SiSelSSelect", members, ready);
    if (count != nullptr) *count = ready;
    return SI_OK;
}

// Rewinds without a new wait: the result masks are kept, so next() walks the same results once
// more.
int SISEL_SELECT::startLoop() {
    eventPos = head;
    sisel_trc::line(3, u"%s: iterator reseted\n", u"SiSelSStartLoop");
    return SI_OK;
}

// Hands out one member with results per call. SI_OK with a socket is a hit, SI_EINVAL_SOCK names a
// closed member, and SI_OK with a null *sock marks the end. The three flag pointers and data may
// be null, sock may not.
int SISEL_SELECT::next(unsigned char* read, unsigned char* readPri, unsigned char* write,
                       const SI_SOCK** sock, const void** data) {
    if (read != nullptr) *read = 0;
    if (readPri != nullptr) *readPri = 0;
    if (write != nullptr) *write = 0;
    while (eventPos != kNull) {
        unsigned short fd = eventPos;
        // The position moves on before the member is handed out, so the caller may remove that
        // member and still continue the loop.
        eventPos = entries[fd].next;
        // Members without any result bit are passed over before cb hears of them.
        if (!inMask(fd, outRead) && !inMask(fd, outWrite) && !inMask(fd, outPri)) continue;
        // Flags, selectMsg and the outputs come before the verdict.
        bool asked =
            markSelected(u"SiSelSNext", fd, invalidSock, outRead, outWrite, outPri, read, readPri, write);
        if (cb != nullptr) cb->selectMsg(fd);
        *sock = entries[fd].sock;
        if (data != nullptr) *data = entries[fd].data;
        int rc = SI_OK;
        // A refusal continues the walk, and a later member overwrites *sock and *data.
        if (handBack(u"SiSelSNext", fd, invalidSock, asked, &rc)) return rc;
    }
    if (cb == nullptr) sisel_trc::line(3, u"%s: no more selected sockets\n", u"SiSelSNext");
    *sock = nullptr;
    if (data != nullptr) *data = nullptr;
    return SI_OK;
}

// Reports the events asked for, from the interest masks; getStat() reports those that occurred,
// from the result masks.
int SISEL_SELECT::getMode(const SI_SOCK* sock, unsigned char* mode) {
    int fd = member(sock, u"SiSelSGetMode");
    if (fd < 0) return SI_EINVAL;
    *mode = maskMode(fd, inRead, inWrite, inPri);
    return SI_OK;
}

// After a wait that met a closed member the masks are not consulted: the socket is probed, giving
// INVAL_SOCK if it is closed and 0 otherwise. No range test is made here, so callers check
// membership first.
unsigned char SISEL_SELECT::statOf(const SI_SOCK* sock) {
    if (invalidSock) return sisel_common::peekRead(sock->socketNo) == SI_EINVAL_SOCK ? INVAL_SOCK : 0;
    return maskMode(sock->socketNo, outRead, outWrite, outPri);
}

int SISEL_SELECT::getStat(const SI_SOCK* sock, unsigned char* stat) {
    if (member(sock, u"SiSelSGetStat") < 0) return SI_EINVAL;
    *stat = statOf(sock);
    return SI_OK;
}

// Like getStat(), and also returns the registered pointer and data. Lookup goes by descriptor, so
// *sockOut can differ from the object passed in if both carry the same number.
int SISEL_SELECT::getStatEx(const SI_SOCK* sock, unsigned char* stat, const SI_SOCK** sockOut,
                            const void** dataOut) {
    int fd = member(sock, u"SiSelSGetStatEx");
    if (fd < 0) return SI_EINVAL;
    *stat = statOf(sock);
    *sockOut = entries[fd].sock;
    if (dataOut != nullptr) *dataOut = entries[fd].data;
    return SI_OK;
}

// Makes the same tests as member() but writes no trace line, since a negative answer is normal
// here.
unsigned char SISEL_SELECT::isMember(const SI_SOCK* sock) {
    int fd = sock->socketNo;
    return fd >= 0 && unsigned(fd) < MAX_SOCKETS && entries != nullptr && entries[fd].sock != nullptr ? 1 : 0;
}

int SISEL_SELECT::getData(const SI_SOCK* sock, const void** data) {
    int fd = member(sock, u"SiSelSGetData");
    if (fd < 0) return SI_EINVAL;
    *data = entries[fd].data;
    return SI_OK;
}

int SISEL_SELECT::setData(const SI_SOCK* sock, const void* data) {
    int fd = member(sock, u"SiSelSSetData");
    if (fd < 0) return SI_EINVAL;
    entries[fd].data = data;
    return SI_OK;
}

// Position and descriptor are the same number in this set, so only the range is tested, not
// membership.
int SISEL_SELECT::getSocketNo(unsigned pos) { return pos < MAX_SOCKETS ? int(pos) : -1; }

int SISEL_SELECT::getSocketPos(const SI_SOCK* sock, unsigned* pos) {
    int fd = member(sock, u"SiSelSGetSocketPos");
    if (fd < 0) return SI_EINVAL;
    *pos = unsigned(fd);
    return SI_OK;
}

// Prints the state and one line per slot, and returns the result of the last write. The addresses
// are cut to their low 32 bits.
int SISEL_SELECT::dump(FILE* file) {
    auto link = [](unsigned short v) { return v == kNull ? -1 : int(v); };
    fprintfU16(file, u"SISELECT set %p\n", static_cast<void*>(this));
    fprintfU16(
        file,
        u"sockets in set: %d\nhighest pos +1: %d\nmax entries   : %d\nevent pos     : %d\nsocket list   : "
        u"%d\ninvalid socket: %s\n",
        int(members), int(highest), int(entryLimit), link(eventPos), int(head),
        invalidSock ? u"TRUE" : u"false");
    fprintfU16(file, u"socket list   :\n");
    fprintfU16(file, u"  pos  pSocket  pData    prv nxt | socket   ev  rev");
    if (cb != nullptr) cb->dumpEntryMsg(file, -1);
    int rc = fprintfU16(file, u"\n");
    // Goes three slots past the highest descriptor, within the array: highest = 8 prints slots 0
    // to 10.
    for (unsigned fd = 0; entries != nullptr && fd < highest + 3 && fd < MAX_SOCKETS; ++fd) {
        const FD_EL& el = entries[fd];
        int ifd = int(fd);
        fprintfU16(file, u"%5d: %08x %08x %3d %3d | %6d %c%c%c %c%c%c", ifd,
                   unsigned(reinterpret_cast<uintptr_t>(el.sock)),
                   unsigned(reinterpret_cast<uintptr_t>(el.data)), link(el.prev), link(el.next), ifd,
                   flag(inMask(ifd, inRead), u'r'), flag(inMask(ifd, inWrite), u'w'),
                   flag(inMask(ifd, inPri), u'e'), flag(inMask(ifd, outRead), u'r'),
                   flag(inMask(ifd, outWrite), u'w'), flag(inMask(ifd, outPri), u'e'));
        if (cb != nullptr) cb->dumpEntryMsg(file, ifd);
        rc = fprintfU16(file, u"\n");
    }
    return rc;
}

// ---------------------------------------------------------------- SISEL_SEL_NT

SISEL_SEL_NT::~SISEL_SEL_NT() { std::free(entries); }

// Looks a descriptor up in the hash, whose values are the entries' addresses stored as integers. A
// null label suppresses the trace line, for callers to whom a miss is a normal answer.
SISEL_SEL_NT::FD_EL* SISEL_SEL_NT::find(int socketNo, const VUN_UTF16* label) {
    int e = 0;
    if (hash == nullptr || FiHshFind(hash, &socketNo, &e) != FI_OK) {
        if (label != nullptr) sisel_trc::line(2, u"%s: sock %d not member of set\n", label, socketNo);
        return nullptr;
    }
    return reinterpret_cast<FD_EL*>(hash->entry[e].value);
}

// Here the array has room for entryLimit members only, because a position is independent of the
// descriptor. Fewer than 2 is raised to 2.
int SISEL_SEL_NT::init(unsigned maxSockets) {
    if (maxSockets > MAX_SOCKETS) {
        sisel_trc::line(1, u"%s: parameter too big (%u>%u)\n", u"SiSelNInit", maxSockets, MAX_SOCKETS);
        return SI_EINVAL;
    }
    // Sized once: a second call would drop the members under their owner.
    if (entries != nullptr || hashIdx.mem != nullptr) return SI_EINVAL;
    if (maxSockets < 2) maxSockets = 2;
    members = used = highest = 0;
    entryLimit = maxSockets;
    eventPos = head = nullptr;
    invalidSock = false;
    SI_FD_ZERO(&inRead);
    SI_FD_ZERO(&inWrite);
    SI_FD_ZERO(&inPri);
    entries = static_cast<FD_EL*>(std::calloc(entryLimit, sizeof(FD_EL)));
    if (entries == nullptr) {
        sisel_trc::err(kSiselSelectModule, __LINE__, u"%s: failed to allocate FD_EL[%u]\n", u"SiSelNInit",
                       entryLimit);
        return SI_EMEMORY;
    }
    if (int rc = hashIdx.setUp(u"SiSelNInit", entryLimit); rc != SI_OK) return rc;
    hash = hashIdx.index;
    freeHead = nullptr;
    if (cb != nullptr) cb->createMsg(entryLimit);
    return SI_OK;
}

// Takes an entry from the free list or, if that is empty, the next unused one, then links it and
// enters it in the hash. Does not look for duplicates: set() calls it only after find() has
// missed.
int SISEL_SEL_NT::add(const SI_SOCK* sock, const void* data, unsigned* pos) {
    int fd = sock->socketNo;
    if (fd < 0) {
        sisel_trc::line(1, u"%s: sock %d negative\n", u"SiSelNAdd", fd);
        return SI_EINVAL;
    }
    // The masks hold descriptors below MAX_SOCKETS only.
    if (unsigned(fd) >= MAX_SOCKETS) {
        sisel_trc::line(1, u"%s: sock %d out of range (0<=x<%u)\n", u"SiSelNAdd", fd, MAX_SOCKETS);
        return SI_EINVAL;
    }
    if (members >= entryLimit) {
        sisel_trc::line(1, u"%s: maximum of sockets reached (%u)\n", u"SiSelNAdd", entryLimit);
        return SI_EINVAL;
    }
    FD_EL* el;
    if (freeHead != nullptr) {
        el = freeHead;
        freeHead = freeHead->next;
    } else {
        // Each slot below used is either a member or on the free list. With the free list empty
        // the two counts must therefore agree, and a difference means the bookkeeping is broken.
        if (members != used) {
            sisel_trc::err(kSiselSelectModule, __LINE__, u"%s: internal status error (%u<>%u)\n",
                           u"SiSelNAdd", members, used);
            return SI_EINTERN;
        }
        el = &entries[used++];
    }
    ++members;
    *el = FD_EL{fd, sock, data, head, nullptr};
    // The old first entry needs its back link, otherwise removing it later would not repair the
    // new head's next pointer.
    if (head != nullptr) head->prev = el;
    head = el;
    *pos = unsigned(el - entries);
    int e = 0;
    // The entry's own address is passed as the key, where find() passes the address of an int. The
    // descriptor must therefore stay the first field of FD_EL.
    if (int rc = FiHshInsert(hash, el, reinterpret_cast<intptr_t>(el), &e); rc != FI_OK) {
        sisel_trc::err(kSiselSelectModule, __LINE__, u"%s: FiHshInsert failed (rc=%d)\n", u"SiSelNAdd", rc);
        return SI_EINTERN;
    }
    return SI_OK;
}

// Same contract as in SISEL_SELECT: new sockets are added, and data is ignored for existing
// members. A null hash means that init() has not completed.
int SISEL_SEL_NT::set(const SI_SOCK* sock, unsigned char mode, const void* data, unsigned char absolute) {
    if (hash == nullptr) return SI_EINVAL;
    if (find(sock->socketNo, nullptr) == nullptr) {
        unsigned pos = 0;
        if (int rc = add(sock, data, &pos); rc != SI_OK) return rc;
        sisel_trc::line(3, u"%s: sock %d added to set pos %u\n", u"SiSelNSet", sock->socketNo, pos);
        // cb is told the position in the array, not the descriptor as in the other set.
        if (cb != nullptr) cb->addMsg(pos);
        // Tracks descriptors for the masks and SiSelect, separately from used, which counts array
        // slots. A single member with descriptor 40 gives highest = 41 and used = 1.
        if (unsigned(sock->socketNo) + 1 > highest) highest = unsigned(sock->socketNo) + 1;
    }
    applyMode(sock, mode, absolute, &inRead, &inWrite, &inPri);
    traceEvents(u"SiSelNSet", sock->socketNo, inRead, inWrite, inPri);
    return SI_OK;
}

int SISEL_SEL_NT::clear(const SI_SOCK* sock, unsigned char mode) {
    if (find(sock->socketNo, u"SiSelNClear") == nullptr) return SI_EINVAL;
    clearMode(sock, mode, &inRead, &inWrite, &inPri);
    traceEvents(u"SiSelNClear", sock->socketNo, inRead, inWrite, inPri);
    return SI_OK;
}

int SISEL_SEL_NT::clearSet() {
    SI_FD_ZERO(&inRead);
    SI_FD_ZERO(&inWrite);
    SI_FD_ZERO(&inPri);
    sisel_trc::line(3, u"%s: cleared set\n", u"SiSelNClearSet");
    return SI_OK;
}

// Looks the socket up itself instead of calling find(), because FiHshRemove needs the index of the
// hash entry. optimize has no effect here; a running iteration is moved on in either case.
int SISEL_SEL_NT::remove(const SI_SOCK* sock, unsigned char optimize) {
    int fd = sock->socketNo;
    int e = 0;
    if (hash == nullptr || FiHshFind(hash, &fd, &e) != FI_OK) {
        sisel_trc::line(2, u"%s: sock %d not member of set\n", u"SiSelNRemove", fd);
        return SI_EINVAL;
    }
    auto* el = reinterpret_cast<FD_EL*>(hash->entry[e].value);
    // Done before the list and counters are touched, so a failure here returns with both
    // unchanged.
    if (int rc = FiHshRemove(hash, e); rc != FI_OK) {
        sisel_trc::err(kSiselSelectModule, __LINE__, u"%s: FiRemove failed (rc=%d)\n", u"SiSelNRemove", rc);
        return SI_EINTERN;
    }
    --members;
    unsigned pos = unsigned(el - entries);
    if (cb != nullptr) cb->removeMsg(pos);
    // Saved now because joining the free list overwrites el->next further down.
    FD_EL* after = el->next;
    if (el->prev != nullptr) el->prev->next = el->next;
    if (el->next != nullptr) el->next->prev = el->prev;
    if (head == el) head = el->next;
    // The iteration must not step onto the freed entry, whose link now chains the free list.
    if (eventPos == el) eventPos = after;
    // The last slot is given back by lowering used and must not join the free list as well, or
    // add() could hand it out twice. With used = 3, removing position 2 gives used = 2, while
    // removing position 0 leaves 3 and frees the slot for reuse.
    if (pos == used - 1) {
        --used;
        el->socketNo = -1;
        el->sock = nullptr;
    } else {
        el->socketNo = -1;
        el->sock = nullptr;
        el->next = freeHead;
        el->prev = nullptr;
        freeHead = el;
        sisel_trc::line(3, u"%s: removed sock %d (pos=%u)\n", u"SiSelNRemove", fd, pos);
    }
    (void)optimize;
    SI_FD_MASK* masks[] = {&inRead, &inWrite, &inPri, &outRead, &outWrite, &outPri};
    for (SI_FD_MASK* m : masks) SI_FD_CLR(sock, m);
    sisel_trc::line(3, u"%s: removed sock %d\n", u"SiSelNRemove", fd);
    return SI_OK;
}

// Old entries are not wiped: with used at 0 and the free list empty they are out of reach, and
// add() overwrites an entry completely when it takes it.
int SISEL_SEL_NT::removeAll(unsigned char) {
    if (cb != nullptr) cb->resetMsg();
    members = used = highest = 0;
    eventPos = head = nullptr;
    invalidSock = false;
    if (int rc = hashIdx.reset(u"SiSelNRemoveAll", entryLimit); rc != SI_OK) return rc;
    hash = hashIdx.index;
    SI_FD_ZERO(&inRead);
    SI_FD_ZERO(&inWrite);
    SI_FD_ZERO(&inPri);
    freeHead = nullptr;
    sisel_trc::line(3, u"%s: removed all sockets\n", u"SiSelNRemoveAll");
    return SI_OK;
}

// Works as in SISEL_SELECT. The masks are indexed by descriptor in both sets, so highest bounds
// the copy and the wait, not the number of slots.
int SISEL_SEL_NT::select(int timeoutMs, unsigned* count) {
    const SI_FD_MASK* in[3] = {&inRead, &inWrite, &inPri};
    SI_FD_MASK* out[3] = {&outRead, &outWrite, &outPri};
    copyMasks(highest, in, out);
    eventPos = head;
    sisel_trc::line(3, u"%s: start select (timeout=%d)\n", u"SiSelNSelect", timeoutMs);
    unsigned ready = 0;
    if (int rc = waitMasks(u"SiSelNSelect", highest, &outRead, &outWrite, &outPri, timeoutMs, &ready,
                           &invalidSock);
        rc != SI_OK)
        return rc;
    if (cb == nullptr)
        sisel_trc::line(2, u"%s: of %u sockets %u selected\n", u"SiSelNSelect", members, ready);
    if (count != nullptr) *count = ready;
    return SI_OK;
}

int SISEL_SEL_NT::startLoop() {
    eventPos = head;
    sisel_trc::line(3, u"%s: iterator reseted\n", u"SiSelNStartLoop");
    return SI_OK;
}

int SISEL_SEL_NT::next(unsigned char* read, unsigned char* readPri, unsigned char* write,
                       const SI_SOCK** sock, const void** data) {
    if (read != nullptr) *read = 0;
    if (readPri != nullptr) *readPri = 0;
    if (write != nullptr) *write = 0;
    while (eventPos != nullptr) {
        FD_EL* el = eventPos;
        // Read before the entry is handed out: a removal by the caller may turn its next pointer
        // into a free list link.
        eventPos = el->next;
        int fd = el->socketNo;
        if (!inMask(fd, outRead) && !inMask(fd, outWrite) && !inMask(fd, outPri)) continue;
        bool asked =
            markSelected(u"SiSelNNext", fd, invalidSock, outRead, outWrite, outPri, read, readPri, write);
        // The pointer difference gives the array position, the same number that addMsg and
        // removeMsg received for this entry.
        if (cb != nullptr) cb->selectMsg(unsigned(el - entries));
        *sock = el->sock;
        if (data != nullptr) *data = el->data;
        int rc = SI_OK;
        if (handBack(u"SiSelNNext", fd, invalidSock, asked, &rc)) return rc;
    }
    if (cb == nullptr) sisel_trc::line(3, u"%s: no more selected sockets\n", u"SiSelNNext");
    *sock = nullptr;
    if (data != nullptr) *data = nullptr;
    return SI_OK;
}

int SISEL_SEL_NT::getMode(const SI_SOCK* sock, unsigned char* mode) {
    if (find(sock->socketNo, u"SiSelNGetMode") == nullptr) return SI_EINVAL;
    *mode = maskMode(sock->socketNo, inRead, inWrite, inPri);
    return SI_OK;
}

// Takes the entry because the callers have already found it; the probe and the masks need just its
// descriptor.
unsigned char SISEL_SEL_NT::statOf(const FD_EL* el) {
    if (invalidSock) return sisel_common::peekRead(el->socketNo) == SI_EINVAL_SOCK ? INVAL_SOCK : 0;
    return maskMode(el->socketNo, outRead, outWrite, outPri);
}

int SISEL_SEL_NT::getStat(const SI_SOCK* sock, unsigned char* stat) {
    FD_EL* el = find(sock->socketNo, u"SiSelNGetStat");
    if (el == nullptr) return SI_EINVAL;
    *stat = statOf(el);
    return SI_OK;
}

int SISEL_SEL_NT::getStatEx(const SI_SOCK* sock, unsigned char* stat, const SI_SOCK** sockOut,
                            const void** dataOut) {
    FD_EL* el = find(sock->socketNo, u"SiSelNGetStatEx");
    if (el == nullptr) return SI_EINVAL;
    *stat = statOf(el);
    *sockOut = el->sock;
    if (dataOut != nullptr) *dataOut = el->data;
    return SI_OK;
}

// Passes no label, so asking about a stranger leaves no trace line.
unsigned char SISEL_SEL_NT::isMember(const SI_SOCK* sock) { return find(sock->socketNo, nullptr) != nullptr; }

int SISEL_SEL_NT::getData(const SI_SOCK* sock, const void** data) {
    FD_EL* el = find(sock->socketNo, u"SiSelNGetData");
    if (el == nullptr) return SI_EINVAL;
    *data = el->data;
    return SI_OK;
}

int SISEL_SEL_NT::setData(const SI_SOCK* sock, const void* data) {
    FD_EL* el = find(sock->socketNo, u"SiSelNSetData");
    if (el == nullptr) return SI_EINVAL;
    el->data = data;
    return SI_OK;
}

// A slot on the free list answers -1 as well, because remove() stores that as its descriptor.
int SISEL_SEL_NT::getSocketNo(unsigned pos) { return pos < used ? entries[pos].socketNo : -1; }

// The position stays valid as long as the socket is a member, since entries are not moved within
// the array.
int SISEL_SEL_NT::getSocketPos(const SI_SOCK* sock, unsigned* pos) {
    FD_EL* el = find(sock->socketNo, u"SiSelNGetSocketPos");
    if (el == nullptr) return SI_EINVAL;
    *pos = unsigned(el - entries);
    return SI_OK;
}

// Prints array slots rather than descriptors, up to three beyond used but not past entryLimit.
int SISEL_SEL_NT::dump(FILE* file) {
    fprintfU16(file, u"SISELNT set %p\n", static_cast<void*>(this));
    fprintfU16(
        file,
        u"sockets in set: %d\nhighest pos +1: %d\nhighest fd  +1: %d\nmax entries   : %d\nevent pos     : "
        u"%d\nsocket list   : %d\nfree list     : %d\ninvalid socket: %s\n",
        int(members), int(used), int(highest), int(entryLimit), posOf(eventPos), posOf(head), posOf(freeHead),
        invalidSock ? u"TRUE" : u"false");
    fprintfU16(file, u"socket list   :\n");
    fprintfU16(file, u"  pos           pSocket            pData prv nxt FI  keyHdl | socket   ev rev");
    if (cb != nullptr) cb->dumpEntryMsg(file, -1);
    int rc = fprintfU16(file, u"\n");
    for (unsigned pos = 0; entries != nullptr && pos < used + 3 && pos < entryLimit; ++pos) {
        const FD_EL& el = entries[pos];
        int fd = el.socketNo;
        int e = 0;
        FD_EL* known = nullptr;
        // The FI column shows which entry the hash yields for the slot's descriptor; for a member
        // it should be the slot itself. A slot never used holds descriptor 0 from calloc, so it
        // may point to the entry of a real socket 0.
        if (hash != nullptr && FiHshFind(hash, &fd, &e) == FI_OK)
            known = reinterpret_cast<FD_EL*>(hash->entry[e].value);
        int shown = (known == nullptr && fd > 99999) ? -9999 : fd;
        // Freed slots hold -1, which must not be used to index the masks, so their event letters
        // are printed as not set.
        bool masks = fd >= 0 && unsigned(fd) < MAX_SOCKETS;
        fprintfU16(file, u"%5d: %16x %16x %3d %3d %3d    %3d | %6d  %c%c%c %c%c%c", int(pos),
                   unsigned(reinterpret_cast<uintptr_t>(el.sock)),
                   unsigned(reinterpret_cast<uintptr_t>(el.data)), posOf(el.prev), posOf(el.next),
                   posOf(known), e, shown, flag(masks && inMask(fd, inRead), u'r'),
                   flag(masks && inMask(fd, inWrite), u'w'), flag(masks && inMask(fd, inPri), u'e'),
                   flag(masks && inMask(fd, outRead), u'r'), flag(masks && inMask(fd, outWrite), u'w'),
                   flag(masks && inMask(fd, outPri), u'e'));
        if (cb != nullptr) cb->dumpEntryMsg(file, int(pos));
        rc = fprintfU16(file, u"\n");
    }
    return rc;
}
