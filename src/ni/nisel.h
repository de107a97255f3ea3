// NI select sets: one thread waits on many NI handles at once and takes the
// ready ones one by one. Built on the socket select sets; each position of
// the concrete set is tied to the NI handle whose socket sits there.
#pragma once

#include <atomic>
#include <cstdio>

#include "ni/ni.h"
#include "ni/sisel.h"

class NISEL {
public:
    static constexpr unsigned char CONNECT = 4;

    virtual int init(unsigned maxSockets) = 0;
    virtual int set(int hdl, unsigned char mode, const void* data, unsigned char absolute) = 0;
    virtual int clear(int hdl, unsigned char mode) = 0;
    virtual int remove(int hdl, unsigned char optimize) = 0;
    virtual int removeAll(unsigned char flag) = 0;
    virtual int select(int timeoutMs, unsigned* count) = 0;
    virtual int startLoop() = 0;
    virtual int next(unsigned char* read, unsigned char* write, unsigned char* connect, int* hdl,
                     const void** data) = 0;
    virtual int next2(unsigned char* read, unsigned char* readPri, unsigned char* write,
                      unsigned char* connect, const SI_SOCK** sock, int* hdl, const void** data) = 0;
    virtual int getMode(int hdl, unsigned char* mode) = 0;
    virtual int getStat(int hdl, unsigned char* stat) = 0;
    virtual unsigned getMaxSockNo() = 0;
    virtual unsigned char isMember(int hdl) = 0;
    virtual int getData(int hdl, const void** data) = 0;
    virtual int setData(int hdl, const void* data) = 0;
    virtual int dump(FILE* file) = 0;
    virtual int getError() = 0;
    virtual const VUN_UTF16* getClassName() = 0;
    virtual ~NISEL() = default;
};

class NISEL_IMPL;

// The buffered layer's select hooks. The set calls them for members with a
// buffered extension; they start as the buffered layer's own (tests put fakes here).
struct NISEL_BUF_HOOKS {
    int (*selSet)(NITAB* hdl, NI_XHDL* x, NISEL_IMPL* set, unsigned char mode, const void* data,
                  unsigned char absolute);
    int (*selClear)(NITAB* hdl, NI_XHDL* x, NISEL_IMPL* set, unsigned char mode);
    int (*selRemove)(NITAB* hdl, NI_XHDL* x, NISEL_IMPL* set, unsigned char ignored);
    int (*selGetMode)(NITAB* hdl, NI_XHDL* x, NISEL_IMPL* set, unsigned char* mode);
    int (*selGetStat)(NITAB* hdl, NI_XHDL* x, NISEL_IMPL* set, unsigned char* stat);
    unsigned char (*selIsMember)(NITAB* hdl, NI_XHDL* x, NISEL_IMPL* set);
    void (*selProcess)(NITAB* hdl, NI_XHDL* x, NISEL_IMPL* set, unsigned pos, unsigned char readable,
                       unsigned char writable);
    void (*selError)(NITAB* hdl, NI_XHDL* x, NISEL_IMPL* set);
    void (*selDump)(NITAB* hdl, NI_XHDL* x, FILE* file);
};
extern NISEL_BUF_HOOKS niBufSelHooks;
extern const NISEL_BUF_HOOKS niBufSelDefaultHooks;

struct NISEL_ENTRY {
    int32_t hdl;
    int32_t next;
    int32_t prev;
};

class NISEL_IMPL : public NISEL, public SISEL_IMPL {
public:
    static constexpr int LIST_NULL_VAL = -1;

    struct LIST {
        int head = LIST_NULL_VAL;
        int count = 0;
    };

    class CB_FUNCS_IMPL : public SISEL_SPEC::CB_FUNCS {
    public:
        void createMsg(unsigned maxEntries) override;
        void addMsg(unsigned pos) override;
        void moveMsg(unsigned from, unsigned to) override;
        void removeMsg(unsigned pos) override;
        void resetMsg() override;
        void selectMsg(unsigned pos) override;
        void dumpEntryMsg(FILE* file, int pos) override;
        NISEL_IMPL* mpSet = nullptr;
    };

    NISEL_IMPL();
    NISEL_IMPL(const NISEL_IMPL&) = delete;
    // The socket calls of the same names stay callable beside the handle calls.
    using SISEL_IMPL::clear;
    using SISEL_IMPL::getData;
    using SISEL_IMPL::getMode;
    using SISEL_IMPL::getStat;
    using SISEL_IMPL::isMember;
    using SISEL_IMPL::next;
    using SISEL_IMPL::remove;
    using SISEL_IMPL::set;
    using SISEL_IMPL::setData;
    NISEL_IMPL& operator=(const NISEL_IMPL&) = delete;

    int init(unsigned maxSockets) override;
    int set(int hdl, unsigned char mode, const void* data, unsigned char absolute) override;
    int clear(int hdl, unsigned char mode) override;
    int remove(int hdl, unsigned char optimize) override;
    int removeAll(unsigned char flag) override;
    int select(int timeoutMs, unsigned* count) override;
    int startLoop() override;
    int next(unsigned char* read, unsigned char* write, unsigned char* connect, int* hdl,
             const void** data) override;
    int next2(unsigned char* read, unsigned char* readPri, unsigned char* write, unsigned char* connect,
              const SI_SOCK** sock, int* hdl, const void** data) override;
    int getMode(int hdl, unsigned char* mode) override;
    int getStat(int hdl, unsigned char* stat) override;
    unsigned getMaxSockNo() override;
    unsigned char isMember(int hdl) override;
    int getData(int hdl, const void** data) override;
    int setData(int hdl, const void* data) override;
    int dump(FILE* file) override;
    int getError() override { return int(mErrors); }
    const VUN_UTF16* getClassName() override;
    ~NISEL_IMPL() override;
    virtual int selectInt(int timeoutMs, unsigned* count, unsigned char* recall);

    // Used by the buffered layer.
    void listInsert(LIST* list, int pos);
    void listRemove(LIST* list, int pos);
    int setError(int sirc, const VUN_UTF16* label, int hdl);
    void incNext();

    VUN_UTF16 mSetName[4] = {};
    NISEL_ENTRY* mpEntries = nullptr;
    unsigned mMaxEntries = 0;
    LIST mSelList;
    LIST mBufList;
    int mNextPos = LIST_NULL_VAL;
    unsigned char mNextInBuf = 0;
    CB_FUNCS_IMPL mCbFuncs;
    int mSetHdl = -1;
    unsigned mSelPos = 0;
    unsigned mRiServers = 0;
    unsigned mErrors = 0;
    unsigned mSelectTry = 0;

private:
    int clearError(int sirc, const VUN_UTF16* label, int hdl);
    int removeError(int sirc, const VUN_UTF16* label, int hdl);
    int queryError(int sirc, const VUN_UTF16* label, const VUN_UTF16* what, int hdl);
    // Frees a position whose stored handle no longer passes the validity rule.
    bool dropStale(unsigned pos, int socketNo);
    // The handle's sockets, after dropping positions a closed handle left on them.
    int socketsOfLive(NITAB* h, SI_SOCK* socks[2]);
    const VUN_UTF16* listName(const LIST* list) const;
    void dumpToTrace();
};

// Creates a set object with the given type byte (NULL: the poll set) and sizes
// it; 0 with the set stored, else the code.
int NiSelICreateSet(NISEL_IMPL** out, unsigned maxSockets, const unsigned char* pImpl);

// Process-wide recall counters of the wait; tests read and preset them.
namespace nisel_recall {
extern std::atomic<unsigned> cnt, cntTotal, mode, nextTrace;
}
// Monotonic milliseconds for the wait's deadline; tests replace it.
extern int64_t (*niSelNowMs)();
extern int64_t (*const niSelNowMsDefault)();

// Function interface.
int NiSelNewSet(NISEL** pNewSelSet);
int NiSelNewSet2(NISEL** pNewSelSet, int maxSockets);
int NiSelNewSet3(NISEL** pNewSelSet, int maxSockets, const unsigned char* pImpl);
int NiSelDestroySet(NISEL** pSelSet);
int NiSelSet(NISEL* pSet, int hdl, unsigned char mode, const void* data);
int NiSelClear(NISEL* pSet, int hdl, unsigned char mode);
int NiSelClearSet(NISEL* pSet);
int NiSelSelect(NISEL* pSet, int timeoutMs);
int NiSelNext(NISEL* pSet, unsigned char* read, unsigned char* write, unsigned char* connect,
              const void** data);
int NiSelIsMember(NISEL* pSet, int hdl);
int NiSelGetError(NISEL* pSet);
const VUN_UTF16* NiSelGetSelTypeNameString(NISEL* pSet);
void NiSelDump(NISEL* pSet, FILE* pFile);
unsigned NiSelGetMaxSocketNoForSelectSetType(const unsigned char* pImpl);
