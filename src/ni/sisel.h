// Socket select sets: a set of sockets, each with a wait mode and a caller's
// data pointer, waited on together and handed back one by one. SISEL_IMPL is
// the facade that owns one concrete set chosen by an implementation type byte.
#pragma once

#include <cstdio>

#include "ni/si.h"
#include "ni/sisel_common.h"
#include "process/index_tables.h"
#include "runtime/u16types.h"

using SI_SELECT_SET_TYPE = unsigned;

// As the poll set carries it out, a wait is a cycle: set() enters sockets, select() waits and
// rewinds the iteration, and next() hands back one reported socket per call until it succeeds with
// a null *sock. startLoop() rewinds too, to walk the same results again without another wait.
// getMode() tells what is asked for, getStat() what the last wait reported.
class SISEL {
public:
    // Single bits, so they combine in one byte: a mode of 3 asks for reading and writing, a status
    // of 129 is readable with an error. The poll set heeds only the first three in a mode; the
    // last two occur only in a status.
    static constexpr unsigned char READ = 1, WRITE = 2, READ_PRI = 8, INVAL_SOCK = 64, SOCK_ERROR = 128;

    virtual int init(unsigned maxSockets) = 0;
    virtual int set(const SI_SOCK* sock, unsigned char mode, const void* data, unsigned char absolute) = 0;
    virtual int clear(const SI_SOCK* sock, unsigned char mode) = 0;
    virtual int clearSet() = 0;
    virtual int remove(const SI_SOCK* sock, unsigned char optimize) = 0;
    virtual int removeAll(unsigned char flag) = 0;
    virtual int select(int timeoutMs, unsigned* count) = 0;
    virtual int startLoop() = 0;
    // A null *sock together with success is the end mark. The poll set's error codes come with
    // *sock set, so the caller can drop that socket and carry on. It accepts null for the three
    // flags and for data, but sock itself must point somewhere.
    virtual int next(unsigned char* read, unsigned char* readPri, unsigned char* write, const SI_SOCK** sock,
                     const void** data) = 0;
    virtual int getMode(const SI_SOCK* sock, unsigned char* mode) = 0;
    virtual int getStat(const SI_SOCK* sock, unsigned char* stat) = 0;
    virtual unsigned getMaxSockNo() = 0;
    virtual unsigned char isMember(const SI_SOCK* sock) = 0;
    virtual int getData(const SI_SOCK* sock, const void** data) = 0;
    virtual int setData(const SI_SOCK* sock, const void* data) = 0;
    virtual int dump(FILE* file) = 0;
    virtual const VUN_UTF16* getClassName() = 0;
    virtual ~SISEL() = default;
};

extern unsigned char SISEL_READ, SISEL_READ_PRI, SISEL_WRITE, SISEL_INVAL_SOCK, SISEL_SOCK_ERROR;

// Entries are addressed by position as well as by socket, and the owner hears through cb when a
// position is filled, moved or emptied. An owner can so keep an array of its own in step with the
// set, which needs no knowledge of what that array holds.
class SISEL_SPEC : public SISEL {
public:
    // Owner callbacks that follow every entry of the concrete set by position.
    class CB_FUNCS {
    public:
        // The poll set calls this at the end of a successful init(), so callbacks registered later
        // do not learn the table size.
        virtual void createMsg(unsigned maxEntries) = 0;
        // Comes when the poll set has stored the new entry but not yet its wait mode. The position
        // may have been in use before, because holes are filled first.
        virtual void addMsg(unsigned pos) = 0;
        // Sent during compaction, before the entry is copied, with from above to. The target is a
        // hole, so the owner's own record there may be overwritten.
        virtual void moveMsg(unsigned from, unsigned to) = 0;
        // Sent before the slot is wiped and before any moveMsg() that the same removal sets off,
        // so pos still means the removed entry.
        virtual void removeMsg(unsigned pos) = 0;
        // Stands in for single removeMsg() calls when removeAll() empties the poll set.
        virtual void resetMsg() = 0;
        // Sent for each entry next() stops at, including one with an error and one it then passes
        // over because the caller did not ask for its direction.
        virtual void selectMsg(unsigned pos) = 0;
        // A pos of -1 asks for the column heading. Other values can lie past the used length,
        // since the poll set also dumps a few spare slots.
        virtual void dumpEntryMsg(FILE* file, int pos) = 0;
    };

    // Only the pointer is kept, and nothing here deletes it: the callbacks object must outlive its
    // use by the set. Null switches the calls off.
    void regCBFunc(CB_FUNCS* callbacks) { cb = callbacks; }

    virtual int getSocketNo(unsigned pos) = 0;
    virtual int getSocketPos(const SI_SOCK* sock, unsigned* pos) = 0;
    // Members are matched by descriptor alone, so the poll set's *sockOut, the pointer stored when
    // the socket was added, may be a different SI_SOCK object from the one passed in.
    virtual int getStatEx(const SI_SOCK* sock, unsigned char* stat, const SI_SOCK** sockOut,
                          const void** dataOut) = 0;

protected:
    CB_FUNCS* cb = nullptr;
};

// The calls go to spec unchanged and without a null test, so a concrete set has to be in place
// before the first of them. Callbacks are not forwarded; an owner registers them on spec itself.
class SISEL_IMPL : public SISEL {
public:
    static constexpr unsigned char POLL = 0, SELECT = 1, F_CONN = 2;

    int init(unsigned maxSockets) override { return spec->init(maxSockets); }
    int set(const SI_SOCK* sock, unsigned char mode, const void* data, unsigned char absolute) override {
        return spec->set(sock, mode, data, absolute);
    }
    int clear(const SI_SOCK* sock, unsigned char mode) override { return spec->clear(sock, mode); }
    int clearSet() override { return spec->clearSet(); }
    int remove(const SI_SOCK* sock, unsigned char optimize) override { return spec->remove(sock, optimize); }
    int removeAll(unsigned char flag) override { return spec->removeAll(flag); }
    int select(int timeoutMs, unsigned* count) override { return spec->select(timeoutMs, count); }
    int startLoop() override { return spec->startLoop(); }
    int next(unsigned char* read, unsigned char* readPri, unsigned char* write, const SI_SOCK** sock,
             const void** data) override {
        return spec->next(read, readPri, write, sock, data);
    }
    int getMode(const SI_SOCK* sock, unsigned char* mode) override { return spec->getMode(sock, mode); }
    int getStat(const SI_SOCK* sock, unsigned char* stat) override { return spec->getStat(sock, stat); }
    unsigned getMaxSockNo() override { return spec->getMaxSockNo(); }
    unsigned char isMember(const SI_SOCK* sock) override { return spec->isMember(sock); }
    int getData(const SI_SOCK* sock, const void** data) override { return spec->getData(sock, data); }
    int setData(const SI_SOCK* sock, const void* data) override { return spec->setData(sock, data); }
    int dump(FILE* file) override { return spec->dump(file); }
    // Names the facade whichever set is behind it; spec->getClassName() gives the concrete one.
    const VUN_UTF16* getClassName() override { return u"SISEL_IMPL"; }
    // The facade owns spec, which must therefore come from new and must not be shared between two
    // facades.
    ~SISEL_IMPL() override { delete spec; }

    virtual int addSpecImpl(const unsigned char* pImpl);
    static SISEL_IMPL* createSet(unsigned char* pImpl);

    SISEL_SPEC* spec = nullptr;
};

// The poll set: a dense SI_POLL_FD array, a hash index from descriptor to
// position, a free list of holes and compaction when the array gets sparse.
class SISEL_POLL : public SISEL_SPEC {
public:
    // The highest value init() accepts. The size of one particular set is entryLimit.
    static constexpr unsigned MAX_SOCKETS = 32768;
    static constexpr int KEY_BIN_LEN = 4, KEY_STR_LEN = 4;
    // Compaction is due when the used length exceeds this multiple of the member count: with 2
    // members a length of 4 stays, a length of 5 is compacted.
    static constexpr double OPTIMIZE_FRAG_VAL = 2.0;

    // The caller's half of an entry, at the same index as its SI_POLL_FD, because poll needs an
    // unbroken array of its own records. A null sock marks a hole. The set never frees sock or
    // data; it hands the same pointers back, so they must stay valid for whoever receives them.
    struct FD_EL {
        const SI_SOCK* sock;
        const void* data;
        FD_EL* nextFree;
    };

    int init(unsigned maxSockets) override;
    int set(const SI_SOCK* sock, unsigned char mode, const void* data, unsigned char absolute) override;
    int clear(const SI_SOCK* sock, unsigned char mode) override;
    int clearSet() override;
    int remove(const SI_SOCK* sock, unsigned char optimize) override;
    int removeAll(unsigned char flag) override;
    int select(int timeoutMs, unsigned* count) override;
    int startLoop() override;
    int next(unsigned char* read, unsigned char* readPri, unsigned char* write, const SI_SOCK** sock,
             const void** data) override;
    int getMode(const SI_SOCK* sock, unsigned char* mode) override;
    int getStat(const SI_SOCK* sock, unsigned char* stat) override;
    unsigned getMaxSockNo() override { return entryLimit; }
    unsigned char isMember(const SI_SOCK* sock) override;
    int getData(const SI_SOCK* sock, const void** data) override;
    int setData(const SI_SOCK* sock, const void* data) override;
    int dump(FILE* file) override;
    const VUN_UTF16* getClassName() override { return u"SISEL_POLL"; }
    int getSocketNo(unsigned pos) override;
    int getSocketPos(const SI_SOCK* sock, unsigned* pos) override;
    int getStatEx(const SI_SOCK* sock, unsigned char* stat, const SI_SOCK** sockOut,
                  const void** dataOut) override;
    ~SISEL_POLL() override;

    // Expects a descriptor that is not a member yet, which set() checks beforehand. Called
    // directly, it sends no addMsg().
    int add(const SI_SOCK* sock, const void* data, unsigned* pos);
    int optimizeSet();

    // Read-only views for the owner's checks and the tests.
    unsigned memberCount() const { return members; }
    // Includes the holes, so it can exceed memberCount(). It is also the length passed to poll.
    unsigned usedLength() const { return used; }
    const SI_POLL_FD* pollArray() const { return fds; }
    const FD_EL* freeList() const { return freeHead; }

private:
    // Position of a member, or -1.
    int find(int socketNo, const VUN_UTF16* label, int level);
    unsigned char statOf(unsigned pos) const;
    // The first position from pos on with events, or the used length.
    unsigned firstReported(unsigned pos) const;

    // As long as operations succeed, members <= used <= entryLimit, and the free list holds used -
    // members holes: 5 used with 3 members means two positions wait for reuse.
    unsigned members = 0;
    unsigned used = 0;
    unsigned entryLimit = MAX_SOCKETS;
    // Allocated once and never moved, because the hash index stores the addresses of these
    // records.
    SI_POLL_FD* fds = nullptr;
    // Where next() resumes: one past the last position handed out, or 32768 once the iteration is
    // over.
    unsigned eventPos = 0;
    // Entries poll reported in the last wait, and those the iteration has not
    // reached yet: it stops there instead of scanning the rest of the array.
    unsigned lastReady = 0;
    unsigned unvisited = 0;
    unsigned lastPos = 0;  // the position last handed out, tried before the hash
    FD_EL* entries = nullptr;
    FD_EL* freeHead = nullptr;
    sisel_common::HashIndex hashIdx;
    // A copy of hashIdx.index, to be taken again after each hashIdx.reset(). While it is null,
    // look-ups find nothing and set() refuses.
    FI_HASH* hash = nullptr;
};

// The select set: one entry per possible descriptor, members linked newest
// first, waited on with select(2) over the set's own 32768-bit masks.
class SISEL_SELECT : public SISEL_SPEC {
public:
    // Descriptors below 32768 leave this value free, so a 16-bit link can use it for "no entry".
    static constexpr unsigned short LIST_NULL_VAL = 0xFFFF;
    static unsigned MAX_SOCKETS;

    struct FD_EL {
        const SI_SOCK* sock;
        const void* data;
        unsigned short next;
        unsigned short prev;
    };

    int init(unsigned maxSockets) override;
    int set(const SI_SOCK* sock, unsigned char mode, const void* data, unsigned char absolute) override;
    int clear(const SI_SOCK* sock, unsigned char mode) override;
    int clearSet() override;
    int remove(const SI_SOCK* sock, unsigned char optimize) override;
    int removeAll(unsigned char flag) override;
    int select(int timeoutMs, unsigned* count) override;
    int startLoop() override;
    int next(unsigned char* read, unsigned char* readPri, unsigned char* write, const SI_SOCK** sock,
             const void** data) override;
    int getMode(const SI_SOCK* sock, unsigned char* mode) override;
    int getStat(const SI_SOCK* sock, unsigned char* stat) override;
    unsigned getMaxSockNo() override { return entryLimit; }
    unsigned char isMember(const SI_SOCK* sock) override;
    int getData(const SI_SOCK* sock, const void** data) override;
    int setData(const SI_SOCK* sock, const void* data) override;
    int dump(FILE* file) override;
    const VUN_UTF16* getClassName() override { return u"SISEL_SELECT"; }
    int getSocketNo(unsigned pos) override;
    int getSocketPos(const SI_SOCK* sock, unsigned* pos) override;
    int getStatEx(const SI_SOCK* sock, unsigned char* stat, const SI_SOCK** sockOut,
                  const void** dataOut) override;
    ~SISEL_SELECT() override;

    unsigned highestMark() const { return highest; }

private:
    // The member's descriptor, or -1 with the line written.
    int member(const SI_SOCK* sock, const VUN_UTF16* label);
    unsigned char statOf(const SI_SOCK* sock);

    unsigned members = 0;
    unsigned highest = 0;
    // The default is read from the changeable static when the object is constructed; a later
    // change of the static does not reach it by itself.
    unsigned entryLimit = MAX_SOCKETS;
    // select(2) overwrites the masks it is given, so requests and results need separate copies.
    // Six masks of 32768 bits take 6 * 4096 = 24576 bytes inside the object, which matters if one
    // is put on a stack.
    SI_FD_MASK inRead{}, inWrite{}, inPri{}, outRead{}, outWrite{}, outPri{};
    unsigned short eventPos = LIST_NULL_VAL;
    unsigned short head = LIST_NULL_VAL;
    bool invalidSock = false;
    FD_EL* entries = nullptr;
};

// The select set on a dense position table with a free list and a hash
// index by descriptor, like the poll set.
class SISEL_SEL_NT : public SISEL_SPEC {
public:
    static constexpr int KEY_BIN_LEN = 4, KEY_STR_LEN = 4;
    static unsigned MAX_SOCKETS;

    struct FD_EL {
        int socketNo;  // the hash key; -1 when freed
        const SI_SOCK* sock;
        const void* data;
        FD_EL* next;  // also chains the free list
        FD_EL* prev;
    };

    int init(unsigned maxSockets) override;
    int set(const SI_SOCK* sock, unsigned char mode, const void* data, unsigned char absolute) override;
    int clear(const SI_SOCK* sock, unsigned char mode) override;
    int clearSet() override;
    int remove(const SI_SOCK* sock, unsigned char optimize) override;
    int removeAll(unsigned char flag) override;
    int select(int timeoutMs, unsigned* count) override;
    int startLoop() override;
    int next(unsigned char* read, unsigned char* readPri, unsigned char* write, const SI_SOCK** sock,
             const void** data) override;
    int getMode(const SI_SOCK* sock, unsigned char* mode) override;
    int getStat(const SI_SOCK* sock, unsigned char* stat) override;
    unsigned getMaxSockNo() override { return entryLimit; }
    unsigned char isMember(const SI_SOCK* sock) override;
    int getData(const SI_SOCK* sock, const void** data) override;
    int setData(const SI_SOCK* sock, const void* data) override;
    int dump(FILE* file) override;
    const VUN_UTF16* getClassName() override { return u"SISEL_SEL_NT"; }
    int getSocketNo(unsigned pos) override;
    int getSocketPos(const SI_SOCK* sock, unsigned* pos) override;
    int getStatEx(const SI_SOCK* sock, unsigned char* stat, const SI_SOCK** sockOut,
                  const void** dataOut) override;
    ~SISEL_SEL_NT() override;

    int add(const SI_SOCK* sock, const void* data, unsigned* pos);

private:
    FD_EL* find(int socketNo, const VUN_UTF16* label);
    unsigned char statOf(const FD_EL* el);
    // Valid only for null or a pointer into entries: the fourth element gives 3, null gives -1.
    int posOf(const FD_EL* el) const { return el == nullptr ? -1 : int(el - entries); }

    unsigned members = 0;
    unsigned used = 0;
    unsigned highest = 0;
    unsigned entryLimit = MAX_SOCKETS;
    SI_FD_MASK inRead{}, inWrite{}, inPri{}, outRead{}, outWrite{}, outPri{};
    // The iteration and the lists use pointers into entries, where the select set uses 16-bit
    // indexes, so null takes the place of LIST_NULL_VAL.
    FD_EL* eventPos = nullptr;
    bool invalidSock = false;
    FD_EL* entries = nullptr;
    FD_EL* head = nullptr;
    FD_EL* freeHead = nullptr;
    sisel_common::HashIndex hashIdx;
    FI_HASH* hash = nullptr;
};

SI_SELECT_SET_TYPE SiSelGetSelectSetType(const unsigned char* pImpl);
const VUN_UTF16* SiSelGetTypeNameForSelectSetType(SI_SELECT_SET_TYPE type);
unsigned SiSelGetMaxSocketNoForSelectSetType(const unsigned char* pImpl);

int SiSelNewSet(SISEL_IMPL** newSet, unsigned maxSockets);
int SiSelDestroySet(SISEL_IMPL** set);
int SiSelSet(SISEL_IMPL* set, const SI_SOCK* sock, unsigned char mode, const void* data);
int SiSelSetAbs(SISEL_IMPL* set, const SI_SOCK* sock, unsigned char mode, const void* data);
int SiSelClear(SISEL_IMPL* set, const SI_SOCK* sock, unsigned char mode);
int SiSelClearSet(SISEL_IMPL* set);
int SiSelRemove(SISEL_IMPL* set, const SI_SOCK* sock);
int SiSelRemoveAll(SISEL_IMPL* set);
int SiSelSelect(SISEL_IMPL* set, int timeoutMs, unsigned* count);
int SiSelStartLoop(SISEL_IMPL* set);
int SiSelNext(SISEL_IMPL* set, unsigned char* read, unsigned char* readPri, unsigned char* write,
              const SI_SOCK** sock, const void** data);
int SiSelMode(SISEL_IMPL* set, const SI_SOCK* sock, unsigned char* mode);
int SiSelStat(SISEL_IMPL* set, const SI_SOCK* sock, unsigned char* stat);
unsigned getMaxSockNo(SISEL_IMPL* set);
unsigned char isMember(SISEL_IMPL* set, const SI_SOCK* sock);
int getData(SISEL_IMPL* set, const SI_SOCK* sock, const void** data);
int setData(SISEL_IMPL* set, const SI_SOCK* sock, const void* data);
int dump(SISEL_IMPL* set, FILE* file);

// The wait of the poll set; tests replace it to provoke EAGAIN and EINTR.
using SiSelPollFn = int (*)(SI_POLL_FD* fds, unsigned count, int timeoutMs, unsigned* readyOut, int* errOut);
// One pointer for the whole process, so replacing it affects every poll set. A replacement must
// store the number of entries with revents in readyOut when it returns SI_OK, because next() stops
// after that many.
extern SiSelPollFn siSelPollFn;
