// Records of the calling thread: the two name conversions and the context
// export buffer. A pointer handed out from them lives until the same thread's
// next call of that kind; another thread can never free it.
#include "runtime/thread_slot.h"
#include "snc/snc_internal.h"

namespace {

struct ThreadRecords {
    SNC_XPNAME acl2name{};
    SNC_XPNAME name2acl{};
    SNC_BUFFER export_buf{};
    void Free() {
        SncPFreeXPName(&acl2name);
        SncPFreeXPName(&name2acl);
        acl2name = SNC_XPNAME{};
        name2acl = SNC_XPNAME{};
        SncPFreeBuffer(&export_buf);
    }
    ~ThreadRecords() { Free(); }
};

// Freed at the thread's end.
ThreadRecord<ThreadRecords> g_records;

}  // namespace

SNC_XPNAME* SncIAcl2NameRecord() {
    ThreadRecords* r = g_records.Mine();
    return r != nullptr ? &r->acl2name : nullptr;
}
SNC_XPNAME* SncIName2AclRecord() {
    ThreadRecords* r = g_records.Mine();
    return r != nullptr ? &r->name2acl : nullptr;
}
SNC_BUFFER* SncIExportBuffer() {
    ThreadRecords* r = g_records.Mine();
    return r != nullptr ? &r->export_buf : nullptr;
}
void SncIFreeThreadRecords() {
    if (ThreadRecords* r = g_records.Peek(); r != nullptr) r->Free();
}
