// Memory BIOs over a record the layer rewrites: a read BIO reads what the
// record lends and lowers its length; a write BIO appends whole records.
// The record is checked on every use, never trusted.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <unordered_set>

#include "vuncrypto/vuncrypto_impl.h"

namespace vci {
namespace {

// Passes bytes between OpenSSL and a caller through a record of data, size and length instead of a
// socket. vci_BIO_new makes the OpenSSL BIO with its VC_BIO handle and enters the handle in a
// registry, where the exported calls look it up before they use it. For reading, the unread bytes
// are the last length bytes of the record; for writing, the written bytes are the first length
// bytes. Freeing runs through OpenSSL, whose destroy callback deletes the handle.
constexpr int kMaxWriteBuffer = 64 << 20;

struct Registry {
    std::mutex mutex;
    std::unordered_set<VC_BIO*> live;
};
Registry& Bios() {
    static Registry r;
    return r;
}

bool RecordSane(const VC_MemRecord& r) {
    return r.length >= 0 && r.size >= 0 && r.length <= r.size && (r.data != nullptr || r.size == 0);
}

int Refuse(BIO* b) {
    // With the retry flags cleared, the -1 counts as a lasting error and not as a request to try
    // again.
    BIO_clear_retry_flags(b);
    ERR_raise_data(ERR_LIB_BIO, ERR_R_PASSED_INVALID_ARGUMENT, "memory record invalid");
    return -1;
}

int WriteCbMembio(BIO* b, const char* in, int inl) {
    auto* vb = static_cast<VC_BIO*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    VC_MemRecord& r = vb->record;
    // Writes go only into the buffer this BIO allocated itself, so a record whose data or size was
    // exchanged is refused.
    if (!RecordSane(r) || r.data != vb->own || r.size != vb->own_size || inl < 0) return Refuse(b);
    // Subtracting from the limit avoids the int overflow that adding inl to the length could
    // cause.
    if (inl > kMaxWriteBuffer - r.length) return Refuse(b);
    if (r.length + inl > vb->own_size) {
        // Growth starts at 17408 bytes and doubles, so a need of 20000 gives 34816. Above half the
        // limit the size goes straight to the limit.
        int want = vb->own_size < 16384 ? 16384 + 1024 : vb->own_size;
        while (want < r.length + inl) want = want > kMaxWriteBuffer / 2 ? kMaxWriteBuffer : want * 2;
        char* grown = static_cast<char*>(realloc(vb->own, static_cast<size_t>(want)));
        // A failed realloc keeps the old block, so the buffer and record stay as they were.
        if (grown == nullptr) return Refuse(b);
        vb->own = grown;
        vb->own_size = want;
        // The record has to follow the new buffer, or the check at the next write would refuse it.
        r.data = grown;
        r.size = want;
    }
    memcpy(r.data + r.length, in, static_cast<size_t>(inl));
    r.length += inl;
    return inl;
}

int ReadCbMembio(BIO* b, char* out, int outl) {
    auto* vb = static_cast<VC_BIO*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    VC_MemRecord& r = vb->record;
    if (!RecordSane(r) || outl < 0) return Refuse(b);
    // An empty record means that more may come, not that the stream has ended, so OpenSSL reports
    // that it wants to read.
    if (r.length == 0) {
        BIO_set_retry_read(b);
        return -1;
    }
    int n = outl < r.length ? outl : r.length;
    // With size 100 and 5 bytes already read, length is 95 and the copy starts at offset 5.
    memcpy(out, r.data + (r.size - r.length), static_cast<size_t>(n));
    r.length -= n;
    return n;
}

long CtrlCbMembio(BIO* b, int cmd, long, void*) {
    auto* vb = static_cast<VC_BIO*>(BIO_get_data(b));
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            // OpenSSL flushes its write BIO during the handshake and does not go on if that fails.
            return 1;
        case BIO_CTRL_PENDING:
            return vb != nullptr && RecordSane(vb->record) && vb->own == nullptr ? vb->record.length : 0;
        case BIO_CTRL_WPENDING:
            return 0;
        default:
            return 0;
    }
}

int CreateCb(BIO* b);

int DestroyCb(BIO* b) {
    auto* vb = static_cast<VC_BIO*>(BIO_get_data(b));
    if (vb == nullptr) return 1;
    {
        Registry& reg = Bios();
        std::lock_guard<std::mutex> lock(reg.mutex);
        // The handle leaves the registry before its memory is freed, so LiveBio cannot find a
        // deleted one.
        reg.live.erase(vb);
    }
    // Only the BIO's own write buffer is freed; data lent for reading stays with its lender.
    free(vb->own);
    delete vb;
    BIO_set_data(b, nullptr);
    return 1;
}

BIO_METHOD* MethodMembio() {
    static BIO_METHOD* method = NewBioMethod(BIO_TYPE_SOURCE_SINK, "vuncrypto memory record", WriteCbMembio,
                                             ReadCbMembio, CtrlCbMembio, DestroyCb);
    return method;
}

int CreateCb(BIO* b) {
    // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}

}  // namespace

BIO_METHOD* NewBioMethod(int type, const char* name, int (*write)(BIO*, const char*, int),
                         int (*read)(BIO*, char*, int), long (*ctrl)(BIO*, int, long, void*),
                         int (*destroy)(BIO*)) {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | type, name);
    if (m == nullptr) return m;
    BIO_meth_set_write(m, write);
    BIO_meth_set_read(m, read);
    BIO_meth_set_ctrl(m, ctrl);
    BIO_meth_set_create(m, CreateCb);
    // The socket BIO passes null here, so freeing it leaves the caller's socket open.
    if (destroy != nullptr) BIO_meth_set_destroy(m, destroy);
    return m;
}

// Compares the pointer's value and does not read through it, so an already freed handle can be
// asked about.
bool LiveBio(VC_BIO* bio) {
    Registry& reg = Bios();
    std::lock_guard<std::mutex> lock(reg.mutex);
    return bio != nullptr && reg.live.count(bio) == 1;
}

BIO* TakeBioForConnection(VC_BIO* bio) {
    // No reference is added: ownership moves to the connection, and the flag turns vci_BIO_free
    // into a no-op.
    bio->in_connection = true;
    return bio->bio;
}

}  // namespace vci

using namespace vci;

extern "C" {

int vci_BIO_new(VC_BIO** bio, int type) {
    if (bio == nullptr) return BadArgument("BIO_new");
    *bio = nullptr;
    if (type != VC_BIO_TYPE_MEM || MethodMembio() == nullptr) return BadArgument("BIO_new(type)");
    auto* vb = new (std::nothrow) VC_BIO;
    if (vb == nullptr) return BadArgument("BIO_new(memory)");
    vb->bio = BIO_new(MethodMembio());
    if (vb->bio == nullptr) {
        // Deleted by hand, as there is no OpenSSL BIO whose destroy callback would do it.
        delete vb;
        ErrorFromOpenSsl(nullptr, false);
        return 0;
    }
    BIO_set_data(vb->bio, vb);
    {
        Registry& reg = Bios();
        std::lock_guard<std::mutex> lock(reg.mutex);
        reg.live.insert(vb);
    }
    *bio = vb;
    return 1;
}

int vci_BIO_free(VC_BIO* bio) {
    if (!LiveBio(bio)) return BadArgument("BIO_free");
    // After SSL_set_bio the connection owns the BIO and frees it.
    if (bio->in_connection) return 1;
    // This runs DestroyCb, which deletes the handle, so bio must not be used afterwards.
    BIO_free(bio->bio);
    return 1;
}

int vci_BIO_free_all(VC_BIO* bio) { return vci_BIO_free(bio); }

int vci_BIO_read(VC_BIO* bio, void* buf, int len) {
    if (!LiveBio(bio) || buf == nullptr || len <= 0) return BadArgument("BIO_read");
    ERR_clear_error();
    int n = BIO_read(bio->bio, buf, len);
    // An empty record is a retry and leaves the last error alone.
    if (n < 0 && !BIO_should_retry(bio->bio)) ErrorFromOpenSsl(nullptr, false);
    return n;
}

int vci_BIO_write(VC_BIO* bio, const void* buf, int len) {
    if (!LiveBio(bio) || buf == nullptr || len <= 0) return BadArgument("BIO_write");
    ERR_clear_error();
    int n = BIO_write(bio->bio, buf, len);
    if (n < 0) ErrorFromOpenSsl(nullptr, false);
    return n;
}

// Hands out the record inside the handle, not a copy: the caller's changes take effect at the next
// read or write, and the pointer ends with the handle.
int vci_BIO_mem_get_mem(VC_BIO* bio, VC_MemRecord** record) {
    if (record == nullptr) return BadArgument("BIO_mem_get_mem");
    *record = nullptr;
    if (!LiveBio(bio)) return BadArgument("BIO_mem_get_mem");
    *record = &bio->record;
    return 1;
}

}  // extern "C"
