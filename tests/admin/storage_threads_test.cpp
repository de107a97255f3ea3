// The admin storage from many threads: blocks executed against one storage
// while other threads create, switch and destroy handles and write and load
// the storage file. Every block runs whole under the admin lock, so a block
// that writes a long text and reads it back must get its own text back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "admin/adtl.h"
#include "support/temp_dir.h"

namespace {

std::u16string Padded(std::u16string s, size_t n) {
    s.resize(n, u' ');
    return s;
}

TEST(StorageThreads, BlocksSeeOnlyTheirOwnRequests) {
    AdDefOpcode(AD_RZL_STRG, AdXStrg);
    AdDefOpcodeSec(AD_RZL_STRG, AdXStrgSec);
    AD_STRG_HDL* shared = AdtlCreateHdl(200, 200, 200);
    ASSERT_NE(shared, nullptr);
    AdtlSetHdl(shared);
    vuntest::TempDir dir("adtl_threads_");
    const std::string path = dir.file("storage.txt");
    const std::u16string file(path.begin(), path.end());
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; t++) {
        workers.emplace_back([t, &failures] {
            // Names run from THREADA to THREADH, one entry for each worker, so no worker
            // overwrites the text of another.
            const std::u16string name =
                Padded(u"THREAD" + std::u16string(1, static_cast<char16_t>(u'A' + t)), 20);
            for (int round = 0; round < 150; round++) {
                std::u16string value(200, u' ');
                // The text shifts by one letter with each round, so text left over from the round
                // before cannot pass for the new one.
                for (int i = 0; i < 200; i++) value[i] = static_cast<char16_t>(u'a' + (t + round + i) % 26);
                AD_RECORD recs[4];
                for (AD_RECORD& r : recs) {
                    AdInitRec(&r);
                    r.opcode = AD_RZL_STRG;
                }
                AdtlStrgBldRqCreateLongText(recs, name.c_str(), value.c_str());
                recs[0].body[0] = STRG_TYPE_WRITE_LC;  // the entry may exist from an earlier round
                AdtlStrgBldRqReadLongText(recs[3].body, name.c_str());
                AD_BLOCK* block = nullptr;
                int len = 0;
                for (int i = 0; i < 4; i++) AdWriteRec(&recs[i], i == 0 ? 1 : 2, &block, &len);
                AD_BLOCK* reply = nullptr;
                int replyLen = 0;
                // Four requests have to bring six records, since the long text read back takes
                // three pieces by itself.
                if (AdExecBlkConvSec(block, len, &reply, &replyLen, 0, round % 2 == 0 ? 2 : 3) != 0 ||
                    replyLen != AD_HEAD_LEN + 6 * AD_REC_EXT_LEN) {
                    failures++;
                    continue;
                }
                const VUN_UTF16* n = nullptr;
                const VUN_UTF16* v = nullptr;
                int nw = 0, nl = 0, vw = 0, vl = 0;
                if (AdtlStrgRspGetLongText(reply, replyLen, &n, &nw, &nl, &v, &vw, &vl) != 0 ||
                    std::u16string(v, 200) != value || std::u16string(n, 20) != name)
                    failures++;
            }
        });
    }
    // The shared handle is set again before h is destroyed, so the handle in use is not the one
    // freed. In between, a worker's block may run against the new handle, so the write type set
    // above has to work without an existing entry too.
    std::thread handles([&] {
        while (!stop) {
            AD_STRG_HDL* h = AdtlCreateHdl(10, 10, 10);
            AdtlSetHdl(h);
            AdtlSetHdl(shared);
            AdtlDestroyHdl(&h);
            DumpStrg(shared);
        }
    });
    // Only a file that was written is loaded, and this thread alone touches it. An older text
    // loaded from it does no harm, as each worker's block writes before it reads.
    std::thread files([&] {
        while (!stop) {
            if (AdtlSerialize(file.c_str(), 1) == 0 && AdtlDeserialize(file.c_str()) != 0) failures++;
        }
    });
    // The workers end by themselves after 150 rounds. Only then is stop set, so that the other two
    // threads run beside them to the end.
    for (std::thread& w : workers) w.join();
    stop = true;
    handles.join();
    files.join();
    EXPECT_EQ(failures.load(), 0);
    AdtlSetHdl(nullptr);
    AdtlDestroyHdl(&shared);
}

}  // namespace
