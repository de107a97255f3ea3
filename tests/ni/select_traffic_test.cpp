// Select-set traffic across threads: senders write on their own buffered
// handles while one thread waits in a select set over the receiving ends and
// reads what it reports. Run under the thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ni/buf/nibuf_internal.h"
#include "ni/nisel.h"
#include "ni/pair_fixture.h"

namespace {

// Each pair has one thread sending on its client handle, while the test's own thread selects over
// all the server handles and reads whatever is reported. The received text is collected per handle
// and compared once the senders have been joined.
class SelectTraffic : public ni_test::NiPairTest {};

TEST_F(SelectTraffic, SendersAndOneSelectingReaderLoseNothing) {
    // Six pairs use 12 of the 16 handles, and 6 * 300 makes 1800 messages in all.
    constexpr int kPairs = 6, kMessages = 300;  // the fixture's table holds 16 handles
    std::vector<NI_HDL> clients(kPairs), servers(kPairs);
    NISEL* set = nullptr;
    ASSERT_EQ(NiSelNewSet2(&set, 64), 0);
    for (int i = 0; i < kPairs; ++i) {
        pair(&clients[i], &servers[i]);
        ASSERT_EQ(NiBufIHdlInit(NiIHdlToEntry(clients[i])), 0);
        ASSERT_EQ(NiBufIHdlInit(NiIHdlToEntry(servers[i])), 0);
        ASSERT_EQ(NiSelSet(set, servers[i], NI_READ, nullptr), 0);
    }
    std::atomic<int> sendFailures{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kPairs; ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // vectors and the counter are shared by reference and outlive the join.
        senders.emplace_back([&, i] {
            for (int m = 0; m < kMessages; ++m) {
                const std::string text = std::to_string(i) + ":" + std::to_string(m) + ";";
                NIBUFFER* b = nullptr;
                if (NiBufAlloc(&b, static_cast<int>(text.size()), u"test") != 0) {
                    ++sendFailures;
                    continue;
                }
                std::memcpy(b->data, text.data(), text.size());
                b->len = static_cast<unsigned>(text.size());
                const int rc = NiBufSend(clients[i], &b, 5000);
                // A full queue is not counted as a failure, since the message must still arrive
                // for the final comparison to hold.
                if (rc != 0 && rc != NIEQUE_FULL) ++sendFailures;
                if (b != nullptr) NiBufFree(&b);
            }
        });
    }
    std::map<NI_HDL, std::string> got;
    int messages = 0;
    for (int round = 0; round < 20000 && messages < kPairs * kMessages; ++round) {
        if (NiSelSelect(set, 1000) != 0) continue;
        unsigned char r = 0, w = 0, c = 0;
        const void* data = nullptr;
        for (int hdl; (hdl = NiSelNext(set, &r, &w, &c, &data)) != -1;) {
            NIBUFFER* in = nullptr;
            // One readiness report can cover several messages, so the handle is drained until a
            // receive with zero wait fails.
            while (r && NiBufReceive(hdl, &in, 0) == 0) {
                got[hdl].append(reinterpret_cast<char*>(in->data), in->len);
                NiBufFree(&in);
                ++messages;
            }
        }
    }
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(sendFailures.load(), 0);
    EXPECT_EQ(messages, kPairs * kMessages);
    for (int i = 0; i < kPairs; ++i) {
        std::string want;
        for (int m = 0; m < kMessages; ++m) want += std::to_string(i) + ":" + std::to_string(m) + ";";
        // Comparing the joined text, "0:0;0:1;" and so on, catches reordering and duplicates as
        // well as losses.
        EXPECT_EQ(got[servers[i]], want) << "pair " << i;
    }
    NiSelDestroySet(&set);
    for (int i = 0; i < kPairs; ++i) {
        NiCloseHandle(clients[i]);
        NiCloseHandle(servers[i]);
    }
}

}  // namespace
