// Records of the calling thread: the two name conversions and the context
// export buffer. A pointer handed out from them lives until the same thread's
// next call of that kind; another thread can never free it.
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

ThreadRecords& Mine() {
    thread_local ThreadRecords records;
    return records;
}

}  // namespace

SNC_XPNAME* SncIAcl2NameRecord() { return &Mine().acl2name; }
SNC_XPNAME* SncIName2AclRecord() { return &Mine().name2acl; }
SNC_BUFFER* SncIExportBuffer() { return &Mine().export_buf; }
void SncIFreeThreadRecords() { Mine().Free(); }
