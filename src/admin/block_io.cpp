// Writing records into the request block and reading records out of a
// received block. Each thread builds and reads its own blocks: Java threads
// run admin requests side by side.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "admin/admin_internal.h"
#include "process/dptrc.h"
#include "runtime/thread_slot.h"

namespace {

const VUN_UTF16 kBlockIoFile[] = u"block_io.cpp";

// Raised by every change of capacity: a thread's buffers of an older size are
// dropped at their next use.
std::atomic<unsigned> g_capacityGeneration{0};

struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

struct ThreadBlocks {
    Buffer req;
    Buffer rpl;
    unsigned generation = 0;
    // Writer: records in the block under construction and bytes left.
    int count = 0;
    int left = 0;
    // Reader: the caller's block, its header values and the next record.
    const unsigned char* block = nullptr;
    int recCount = 0;
    int next = 0;
    AD_RECORD_EXT ext{};
    AD_RECORD rec{};
};

ThreadRecord<ThreadBlocks> g_blocks;

// The calling thread's blocks; null when there is no memory for them.
ThreadBlocks* Blocks() {
    ThreadBlocks* p = g_blocks.Mine();
    if (p == nullptr) return nullptr;
    ThreadBlocks& t = *p;
    const unsigned gen = g_capacityGeneration.load(std::memory_order_acquire);
    if (t.generation != gen) {
        t.req.reset();
        t.rpl.reset();
        t.count = 0;
        t.left = 0;
        t.generation = gen;
    }
    return p;
}

// The self-identification data: nothing in this system writes it.
struct SelfIdent {
    VUN_UTF16 f1[3];
    VUN_UTF16 f2[12];
    VUN_UTF16 f3[20];
    VUN_UTF16 f4[40];
};
constexpr SelfIdent MakeSelfIdent() {
    SelfIdent s{};
    for (VUN_UTF16& u : s.f1) u = u' ';
    for (VUN_UTF16& u : s.f2) u = u' ';
    for (int i = 0; i < 4; i++) s.f3[i] = u' ';
    for (int i = 0; i < 8; i++) s.f4[i] = u' ';
    return s;
}
constexpr SelfIdent tsstst = MakeSelfIdent();

template <class... A>
void ErrLineBlockIo(int line, const VUN_UTF16* format, A... args) {
    AdErrLine(kBlockIoFile, line, format, args...);
}

unsigned char* RecordAt(unsigned char* block, int i) {
    return block + AD_HEAD_LEN + static_cast<size_t>(i) * AD_REC_EXT_LEN;
}

// Converts rec and appends it; the caller has checked the room.
void Append(ThreadBlocks& t, AD_RECORD* rec) {
    AD_RECORD_EXT ext;
    std::memset(&ext, 0, sizeof ext);
    AdCvtRecToExt(rec, &ext);
    unsigned char* buf = t.req.get();
    std::memcpy(RecordAt(buf, t.count), &ext, sizeof ext);
    AdNumToUtf8(t.count + 1, reinterpret_cast<AD_BLOCK*>(buf)->recCount, AD_NUM_FIELD_LEN);
    t.count++;
    t.left -= AD_REC_EXT_LEN;
}

// The record at the reader's next index into its internal record, cleared
// first so that no byte of an earlier record is handed out again.
void ReadNextBlockIo(ThreadBlocks& t) {
    std::memcpy(&t.ext, t.block + AD_HEAD_LEN + static_cast<size_t>(t.next) * AD_REC_EXT_LEN, sizeof t.ext);
    std::memset(&t.rec, 0, sizeof t.rec);
    AdCvtRecToInt(&t.ext, &t.rec);
    t.next++;
}

}  // namespace

int AdGetSelfIdentRecord(AD_RECORD* rec) {
    rec->opcode = AD_SELFIDENT;
    rec->ser = rec->ex = rec->errcode = 0;
    std::memcpy(rec->body, tsstst.f1, sizeof tsstst.f1);
    std::memcpy(rec->body + 3, tsstst.f2, sizeof tsstst.f2);
    std::memcpy(rec->body + 15, tsstst.f3, sizeof tsstst.f3);
    std::memcpy(rec->body + 35, tsstst.f4, sizeof tsstst.f4);
    rec->body[75] = 0;
    if (ct_level.load(std::memory_order_relaxed) >= 2) {
        VUN_UTF16 text[AD_BODY_LEN + 1] = {};
        for (int i = 0; i < AD_BODY_LEN && rec->body[i] != 0; i++) text[i] = rec->body[i];
        DpTrcAtLevel(tf.load(), 2, u"%s: >%s<\n", u"AdGetSelfIdentRecord", text);
    }
    return 0;
}

int AdWriteRec(AD_RECORD* rec, unsigned char mode, AD_BLOCK** block, int* len) {
    static const VUN_UTF16 who[] = u"AdWriteRec";
    // Both out-arguments are required: without one nothing is done.
    if (block == nullptr || len == nullptr) return ADEINVAL;
    if (mode == 1) {
        *block = nullptr;
        *len = 0;
    }
    if (rec == nullptr) return AD_OK;
    if (rec->opcode > AD_MAX_OPCODE) {
        ErrLineBlockIo(__LINE__, u"%s: opcode %d out of range [%d,%d])", who, static_cast<int>(rec->opcode),
                       0, AD_MAX_OPCODE);
        return ADEINVAL;
    }
    ThreadBlocks* blocks = Blocks();
    const int scratchLen = ad_scratch_len.load(std::memory_order_acquire);
    if (blocks == nullptr || !blocks->req) {
        if (blocks != nullptr)
            blocks->req.reset(static_cast<unsigned char*>(std::malloc(static_cast<size_t>(scratchLen))));
        if (blocks == nullptr || !blocks->req) {
            if (ct_level.load(std::memory_order_relaxed) >= 1) {
                DpLock();
                CTrcSaveLocation(kBlockIoFile, __LINE__);
                DpSysErr(tf.load(), u"%s: malloc %d bytes", who, scratchLen);
                DpUnlock();
            }
            return ADEHEAPOVERFLOW;
        }
        blocks->count = 0;
        blocks->left = 0;
    }
    ThreadBlocks& t = *blocks;
    if (mode == 1) {
        AdInitBlk(reinterpret_cast<AD_BLOCK*>(t.req.get()));
        t.count = 0;
        t.left = scratchLen - AD_HEAD_LEN;
        if (rec->opcode != AD_SELFIDENT && rec->opcode != AD_RZL_STRG) {
            AD_RECORD self;
            std::memset(&self, 0, sizeof self);
            AdGetSelfIdentRecord(&self);
            Append(t, &self);
            *block = reinterpret_cast<AD_BLOCK*>(t.req.get());
            *len = AD_HEAD_LEN + AD_REC_EXT_LEN * t.count;
        }
    }
    if (t.left < AD_REC_EXT_LEN) {
        ErrLineBlockIo(__LINE__, u"%s: scratch area too small (%u, missing %u bytes for next record)", who,
                       static_cast<unsigned>(scratchLen), static_cast<unsigned>(AD_REC_EXT_LEN - t.left));
        return ADEBLKTOOLARGE;
    }
    Append(t, rec);
    *block = reinterpret_cast<AD_BLOCK*>(t.req.get());
    *len = AD_HEAD_LEN + AD_REC_EXT_LEN * t.count;
    return AD_OK;
}

int AdReadRec(const AD_BLOCK* block, int len, unsigned char* state, AD_RECORD** rec) {
    static const VUN_UTF16 who[] = u"AdReadRec";
    ThreadBlocks* blocks = Blocks();
    if (blocks == nullptr) return ADEHEAPOVERFLOW;
    ThreadBlocks& t = *blocks;
    if (*state == 1) {
        if (block == nullptr) {
            ErrLineBlockIo(__LINE__, u"%s: Invalid adm block", who);
            return ADEINVAL;
        }
        int count = 0;
        const int rc = AdCheckBlkHeader(block, len, who, u"%s: len %d, header %d", &count);
        if (rc != AD_OK) return rc;
        t.block = reinterpret_cast<const unsigned char*>(block);
        t.recCount = count;
        t.next = 0;
    }
    if (t.block != nullptr && t.next < t.recCount) {
        const bool first = t.next == 0;
        ReadNextBlockIo(t);
        if (first && t.ext.opcode == AD_SELFIDENT) {
            if (t.next < t.recCount) {
                ReadNextBlockIo(t);
                *rec = &t.rec;
            }
        } else {
            *rec = &t.rec;
        }
    }
    *state = t.block != nullptr && t.next < t.recCount ? 2 : 3;
    return AD_OK;
}

void AdSizeInfo(int* maxRecs, int* scratchLen) {
    if (maxRecs != nullptr) *maxRecs = ad_max_recs.load();
    if (scratchLen != nullptr) *scratchLen = ad_scratch_len.load();
}

int AdAdjustBufferForLongMessages() {
    if (ad_max_recs.load() == AD_LONG_MAX_RECS) return 0;
    ad_scratch_len.store(AD_HEAD_LEN + AD_LONG_MAX_RECS * AD_REC_EXT_LEN);
    ad_max_recs.store(AD_LONG_MAX_RECS);
    if (ct_level.load(std::memory_order_relaxed) >= 1) {
        DpTrcAtLevel(
            tf.load(), 1,
            u"AdAdjustBufferForLongMessages: maximal number of AD records is %u, scratch len = %u bytes\n",
            static_cast<unsigned>(AD_LONG_MAX_RECS), static_cast<unsigned>(ad_scratch_len.load()));
    }
    // Every thread drops its buffers (and the block it was building) at its next use.
    g_capacityGeneration.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

int AdKeyVersion() { return 1; }

int AdCheckBlkHeader(const AD_BLOCK* block, int len, const VUN_UTF16* who, const VUN_UTF16* lenFormat,
                     int* count) {
    static const char kEyecatcher[AD_EYECATCH_LEN] = "AD-EYECATCH";
    if (len < AD_HEAD_LEN || std::memcmp(block->eyecatcher, kEyecatcher, AD_EYECATCH_LEN) != 0) {
        ErrLineBlockIo(__LINE__, u"%s: header destroyed", who);
        return ADEHEAD_DESTROYED;
    }
    if (block->version > AD_VERSION) {
        ErrLineBlockIo(__LINE__, u"%s: %d wrong version (%d expected)", who, static_cast<int>(block->version),
                       AD_VERSION);
        return ADEHEAD_DESTROYED;
    }
    const int recSize = AdUtf8ToNum(block->recSize, AD_NUM_FIELD_LEN);
    if (recSize != AD_REC_EXT_LEN) {
        ErrLineBlockIo(__LINE__, u"%s: %d wrong recsize (%d expected)", who, recSize, AD_REC_EXT_LEN);
        return ADEHEAD_DESTROYED;
    }
    // In 64 bits: a count whose 104-fold wraps in an int must not pass.
    const int n = AdUtf8ToNum(block->recCount, AD_NUM_FIELD_LEN);
    const long long expected = AD_HEAD_LEN + static_cast<long long>(AD_REC_EXT_LEN) * n;
    if (n < 0 || expected != len) {
        ErrLineBlockIo(__LINE__, lenFormat, who, len,
                       static_cast<int>(static_cast<long long>(AD_REC_EXT_LEN) * n));
        return ADEHEAD_DESTROYED;
    }
    *count = n;
    return AD_OK;
}

unsigned char* AdRequestScratch() {
    ThreadBlocks* blocks = Blocks();
    if (blocks == nullptr) return nullptr;
    ThreadBlocks& t = *blocks;
    if (!t.req) {
        t.req.reset(static_cast<unsigned char*>(std::malloc(static_cast<size_t>(ad_scratch_len.load()))));
    }
    // Whatever the thread was building there is overwritten: a later append
    // must start a new block.
    t.count = 0;
    t.left = 0;
    return t.req.get();
}

unsigned char* AdReplyScratch() {
    ThreadBlocks* blocks = Blocks();
    if (blocks == nullptr) return nullptr;
    ThreadBlocks& t = *blocks;
    if (!t.rpl)
        t.rpl.reset(static_cast<unsigned char*>(std::malloc(static_cast<size_t>(ad_scratch_len.load()))));
    return t.rpl.get();
}
