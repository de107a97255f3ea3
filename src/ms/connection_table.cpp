// The process-wide connection and the table of connection handles behind
// the MsR forms.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <new>

#include "ms/ms_internal.h"
#include "process/thr.h"
#include "runtime/u16printf.h"

namespace {

// Keeps one connection for the whole process and a table of further ones addressed by number.
// MsRInit builds the table and publishes it through an atomic pointer; MsRCreateHdl and
// MsRDeleteHdl then take and give back slots under ms_mtx, and MsRFree takes the table away again.
// MsICheckHandle turns a number into a record without the lock, relying on the order in which the
// table pointer and a slot's inuse flag are stored. The timeout calls at the end reach a record by
// its handle and go on to MsIParam.
const VUN_UTF16 kConnectionTableFile[] = u"connection_table.cpp";

MS_CONNECTION my_ms_conn;

// The table and its size as one snapshot: the handle check reads it
// without a lock, the changes happen under ms_mtx.
struct MsTable {
    // Both fields are filled before the table is published and stay as they are until it is
    // deleted, so a reader of the pointer sees a size and an array that belong together.
    int max = 0;
    MS_CONNECTION* slots = nullptr;
};
std::atomic<MsTable*> ms_table{nullptr};

THR_MUTEX ms_mtx;
std::atomic<bool> ms_mtx_init{false};
// ms_mtx cannot guard its own initialisation, hence a second mutex that needs no start of its own.
std::mutex mtxInitLock;  // the one initialisation of ms_mtx

// An error record of the table's: the message "%s" filled with the text.
template <class... A>
void TableError(int line, int rc, const VUN_UTF16* format, A... args) {
    VUN_UTF16 text[256];
    sprintf_sU16(text, 256, format, args...);
    ErrSet(kMsComponent, kMsErrVersion, kConnectionTableFile, line, MsTxt(MSEVARBUF), rc, u"", text);
}

int InitMutex(const VUN_UTF16* who) {
    if (ms_mtx_init.load(std::memory_order_acquire)) return 0;
    const std::lock_guard<std::mutex> lock(mtxInitLock);
    if (ms_mtx_init.load(std::memory_order_relaxed)) return 0;
    if (const int rc = ThrMtxInit(&ms_mtx); rc != 0) {
        TableError(__LINE__, MSEVARBUF, u"ThrRwlInit failed (%s)", ThrErrToStr(rc));
        ErrTrace(tf.load());
        return MSEINTERN;
    }
    MsTrc(2, u"%s: ThrMtxInit ok\n", who);
    // Stored after ThrMtxInit has succeeded, so a failure leaves the flag false and the next
    // MsRInit tries again.
    ms_mtx_init.store(true, std::memory_order_release);
    return 0;
}

// ms_mtx held for a scope; ok() false when the lock failed (error recorded).
class TableLock {
public:
    TableLock() {
        if (const int rc = ThrMtxLock(&ms_mtx); rc != 0)
            TableError(__LINE__, MSEVARBUF, u"ThrMtxLock failed (%s)", ThrErrToStr(rc));
        else
            locked_ = true;
    }
    ~TableLock() {
        // Covers the early returns; after an explicit unlock there is nothing left to do here.
        if (locked_) unlock();
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    bool ok() const { return locked_; }
    // false when the unlock failed (error recorded).
    bool unlock() {
        // Cleared before the attempt, so the destructor does not unlock a second time even when
        // this one fails.
        locked_ = false;
        if (const int rc = ThrMtxUnlock(&ms_mtx); rc != 0) {
            TableError(__LINE__, MSEVARBUF, u"ThrMtxUnlock failed (%s)", ThrErrToStr(rc));
            return false;
        }
        return true;
    }

private:
    bool locked_ = false;
};

void DeleteTable(MsTable* table) {
    delete[] table->slots;
    delete table;
}

}  // namespace

MS_CONNECTION* MsGetMyConn() { return &my_ms_conn; }

int MsICheckHandle(int handle, MS_CONNECTION** conn) {
    const MsTable* table = ms_table.load(std::memory_order_acquire);
    if (table == nullptr) return MSENOTINIT;
    // The range is tested before the slot is touched: with max 10, the handles 0 to 9 go on to the
    // inuse test. Its acquire pairs with the release store in MsRCreateHdl, so whoever sees the
    // flag set also sees the record as reset. On failure *conn is not written.
    if (handle < 0 || handle >= table->max || !table->slots[handle].inuse.load(std::memory_order_acquire))
        return MSEINVHDL;
    *conn = &table->slots[handle];
    return 0;
}

int MsInit() { return MsIInit(); }

int MsRInit(unsigned maxHandles) {
    static const VUN_UTF16 who[] = u"MsRInit";
    // A quick answer without the lock, which may not be initialised yet; the binding test follows
    // under ms_mtx.
    if (const MsTable* table = ms_table.load(std::memory_order_acquire); table != nullptr) {
        MsTrc(2, u"%s: already initialized (%d handles)\n", who, table->max);
        return MSEALREADYINIT;
    }
    if (maxHandles == 0) {
        MsTrc(2, u"%s: maxHandles out of range\n", who);
        return MSEINVAL;
    }
    if (const int rc = InitMutex(who); rc != 0) return rc;
    if (const int rc = MsINiInit2(NI_IMPLICIT_HDLS); rc != 0) {
        TableError(__LINE__, MSEVARBUF, u"NiInit2(%d) failed (%s)", NI_IMPLICIT_HDLS, NiErrStr(rc));
        ErrTrace(tf.load());
        return MSENILAYER;
    }
    // Handles are ints and the byte size an int: a larger table is memory the
    // process cannot have.
    const uint64_t bytes = uint64_t{maxHandles} * sizeof(MS_CONNECTION);
    auto* table = new (std::nothrow) MsTable;
    if (table != nullptr && bytes <= INT_MAX) table->slots = new (std::nothrow) MS_CONNECTION[maxHandles];
    // Joins three cases: no table object, a size above INT_MAX, and no memory for the slots.
    // Deleting a null table is harmless.
    if (table == nullptr || table->slots == nullptr) {
        delete table;
        if (MsTrcOn(2)) {
            VUN_UTF16 reason[256];
            MsTrc(2, u"%s: mallocR(%llu) failed (%s)\n", who, static_cast<unsigned long long>(bytes),
                  ThrStrError(ENOMEM, reason, 256));
        }
        ErrSet(kMsComponent, kMsErrVersion, kConnectionTableFile, __LINE__, MsTxt(MSENOMEM), MSENOMEM, u"",
               bytes <= INT_MAX ? static_cast<int>(bytes) : INT_MAX);
        return MSENOMEM;
    }
    table->max = static_cast<int>(maxHandles);
    {
        // The table is complete before the lock is taken, so the allocation does not hold up other
        // threads.
        TableLock lock;
        if (!lock.ok()) {
            DeleteTable(table);
            return MSEINTERN;
        }
        if (const MsTable* other = ms_table.load(std::memory_order_relaxed); other != nullptr) {
            // Copied while the lock is held, because after the unlock another thread may delete
            // that table.
            const int count = other->max;
            lock.unlock();
            DeleteTable(table);
            MsTrc(2, u"%s: already initialized (%d handles)\n", who, count);
            return MSEALREADYINIT;
        }
        ms_table.store(table, std::memory_order_release);
    }
    MsTrc(2, u"%s: allocated %d handles\n", who, static_cast<int>(maxHandles));
    return 0;
}

int MsRFree(unsigned char force) {
    static const VUN_UTF16 who[] = u"MsRFree";
    MsTable* table = nullptr;
    // A table is stored only after InitMutex has succeeded, so seeing one here also means that
    // ms_mtx can be locked. MsRCreateHdl and MsRDeleteHdl rest on the same order.
    if (ms_table.load(std::memory_order_acquire) == nullptr) return 0;
    {
        TableLock lock;
        if (!lock.ok()) return MSEINTERN;
        table = ms_table.load(std::memory_order_relaxed);
        if (table == nullptr) return 0;
        for (int i = 0; i < table->max; ++i) {
            MS_CONNECTION& slot = table->slots[i];
            if (!slot.inuse.load(std::memory_order_relaxed)) continue;
            // Without force the first used slot ends the call. Up to then only free slots were
            // passed over, so nothing has changed.
            if (!force) return MSEINUSE;
            // What a slot still holds goes with it: its handle would stay
            // open with nothing left to close it.
            MsIReset(&slot);
            MsIFreeOpResults(&slot);
            slot.inuse.store(0, std::memory_order_release);
        }
        // The pointer goes before the memory does, so a lookup that starts from here on gets
        // MSENOTINIT.
        ms_table.store(nullptr, std::memory_order_release);
    }
    DeleteTable(table);
    MsTrc(2, u"%s: free resources\n", who);
    return 0;
}

MS_CONNECTION* MsRGetTable() {
    const MsTable* table = ms_table.load(std::memory_order_acquire);
    // Hands out the array itself, so the pointer is good only until MsRFree deletes the table.
    return table != nullptr ? table->slots : nullptr;
}

int MsRGetMaxConn() {
    const MsTable* table = ms_table.load(std::memory_order_acquire);
    return table != nullptr ? table->max : 0;
}

int MsRCreateHdl(int* pOutHandle) {
    static const VUN_UTF16 who[] = u"MsRCreateHdl";
    if (ms_table.load(std::memory_order_acquire) == nullptr) {
        MsTrc(2, u"%s: not initialized\n", who);
        return MSENOTINIT;
    }
    if (pOutHandle == nullptr) {
        MsTrc(2, u"%s: pOutHandle=NULL\n", who);
        return MSEINVAL;
    }
    int handle = -1;
    {
        TableLock lock;
        if (!lock.ok()) return MSEINTERN;
        MsTable* table = ms_table.load(std::memory_order_relaxed);
        if (table == nullptr) return MSENOTINIT;
        // Stops at the lowest free slot: with 0 and 1 in use and 2 free, the handle is 2.
        for (int i = 0; i < table->max && handle < 0; ++i)
            if (!table->slots[i].inuse.load(std::memory_order_relaxed)) handle = i;
        if (handle < 0) {
            MsTrc(2, u"%s: no free slot available\n", who);
            return lock.unlock() ? MSENOMEM : MSEINTERN;
        }
        MS_CONNECTION& slot = table->slots[handle];
        slot.hdl = NI_INVALID_HDL;  // a slot that never held a connection closes nothing
        MsIReset(&slot);
        // MsIReset leaves index and inuse alone, so both are set here.
        slot.index = handle;
        // Set last: until then MsICheckHandle refuses the slot, and nobody reaches a half-prepared
        // record by its number.
        slot.inuse.store(1, std::memory_order_release);
        if (!lock.unlock()) return MSEINTERN;
    }
    MsTrc(2, u"%s: allocated slot %d\n", who, handle);
    *pOutHandle = handle;
    return 0;
}

int MsRDeleteHdl(int* pOutHandle) {
    static const VUN_UTF16 who[] = u"MsRDeleteHdl";
    const MsTable* snapshot = ms_table.load(std::memory_order_acquire);
    if (snapshot == nullptr) {
        MsTrc(2, u"%s: not initialized\n", who);
        return MSENOTINIT;
    }
    if (pOutHandle == nullptr) {
        MsTrc(2, u"%s: pOutHandle=NULL\n", who);
        return MSEINVAL;
    }
    const int handle = *pOutHandle;
    int result = 0;
    {
        TableLock lock;
        if (!lock.ok()) return MSEINTERN;
        MsTable* table = ms_table.load(std::memory_order_relaxed);
        if (table == nullptr) return MSENOTINIT;
        // Checked against the table read under the lock, since the one seen at the top may have
        // been replaced by another of a different size.
        if (handle < 0 || handle >= table->max) {
            MsTrc(2, u"%s: OutHandle (%d) out of range\n", who, handle);
            return MSEINVHDL;
        }
        MS_CONNECTION& slot = table->slots[handle];
        if (slot.inuse.load(std::memory_order_relaxed)) {
            // Closes a handle that is still open, but sends no logout and calls no exit function;
            // MsIDetach does both.
            MsIReset(&slot);
            MsIClearTexts(&slot);
            MsIFreeOpResults(&slot);
            slot.inuse.store(0, std::memory_order_release);
        } else {
            result = MSEINVHDL;
        }
        if (!lock.unlock()) return MSEINTERN;
    }
    // Reached for an unused slot too: the caller's handle then becomes -1 and the result is
    // MSEINVHDL. A handle out of range has returned earlier and keeps its value.
    MsTrc(2, u"%s: freed slot %d\n", who, handle);
    *pOutHandle = -1;
    return result;
}

namespace {

int SetParamConnectionTable(MS_CONNECTION* conn, unsigned char id, int value) {
    // Mode 2 is the setter. MsIParam takes a pointer in both directions, so the address of the
    // local copy is passed.
    return MsIParam(conn, 2, id, &value);
}
int GetParamConnectionTable(MS_CONNECTION* conn, unsigned char id, int* value) {
    // Mode 1 stands for reading; MsIParam treats whatever is not 2 that way.
    return value != nullptr ? MsIParam(conn, 1, id, value) : MSEINVAL;
}

}  // namespace

int MsRSetTimeS(int handle, int milliseconds) {
    return MsOnHandle(handle, SetParamConnectionTable, MSP_TIMEOUT_SHORT, milliseconds);
}
int MsRSetTimeL(int handle, int milliseconds) {
    return MsOnHandle(handle, SetParamConnectionTable, MSP_TIMEOUT_LONG, milliseconds);
}
int MsRGetTimeS(int handle, int* milliseconds) {
    return MsOnHandle(handle, GetParamConnectionTable, MSP_TIMEOUT_SHORT, milliseconds);
}
int MsRGetTimeL(int handle, int* milliseconds) {
    return MsOnHandle(handle, GetParamConnectionTable, MSP_TIMEOUT_LONG, milliseconds);
}
