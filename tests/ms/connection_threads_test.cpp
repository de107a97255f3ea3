// The handle table and the connections under threads: threads taking,
// checking and releasing handles while others exchange messages on their
// own slots with a responder on loopback, in the version-4 and the old
// 70-byte layout. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "process/thr.h"

namespace {

using ms_test::Framed;
using ms_test::ReadFrame;
using ms_test::SendAll;

// Cuts s to n characters or fills it up with blanks. The min keeps the subtraction from wrapping
// to a huge count when s is longer than n: "ECHO_SERVER" has 11 characters, so n = 20 adds 9
// blanks and n = 10 adds none.
std::string Pad(const std::string& s, size_t n) {
    return s.substr(0, n) + std::string(n - std::min(n, s.size()), ' ');
}

// Answers every request on fd with a reply to its sender carrying its data,
// in the layout of the request's version byte, until the close.
void Respond(int fd) {
    // Each connection has its own thread in here. The loop ends when ReadFrame finds no further
    // frame, normally because the client has detached.
    std::string request;
    while (ReadFrame(fd, &request, 30000)) {
        std::string reply;
        if (request.size() >= 110 && request[12] == '\x04') {
            // The sender's 40-byte name at offset 68 becomes the receiver's name at offset 14. The
            // pieces add up to the 110-byte header, 14 + 40 + 12 + 2 + 40 + 2, and the data
            // follows unchanged.
            reply = request.substr(0, 14) + request.substr(68, 40) + std::string(12, '\0') + '\x03' + '\x01' +
                    Pad("ECHO_SERVER", 40) + std::string(2, '\0') + request.substr(110);
        } else if (request.size() >= 70 && request[12] == '\x03') {
            // The same reply with 20-byte names: the sender is at offset 48, and 14 + 20 + 12 + 2
            // + 20 + 2 makes 70.
            reply = request.substr(0, 14) + request.substr(48, 20) + std::string(12, '\0') + '\x03' + '\x01' +
                    Pad("ECHO_SERVER", 20) + std::string(2, '\0') + request.substr(70);
        } else {
            // A request in neither layout gets no answer, so the client's receive fails and is
            // counted there.
            return;
        }
        if (!SendAll(fd, Framed(reply))) return;
    }
}

TEST(MsThreads, HandlesAndExchangesAtOnce) {
    ThrProcInit();
    ASSERT_EQ(MsIInit(), 0);
    // Each of the 4 + 8 worker threads holds at most one handle at a time, so 12 of the 16 slots
    // are the most in use at once.
    ASSERT_EQ(MsRInit(16), 0);
    ms_test::RawListener listener;
    constexpr int kExchangers = 4, kMessages = 1000, kTablers = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    std::vector<std::thread> responders;
    std::atomic<int> accepted{0};
    std::thread acceptor([&] {
        // Every exchanger attaches twice, once for each layout, which makes 8 connections. If one
        // does not come in time the thread gives up, so the join below cannot hang on it.
        for (int i = 0; i < 2 * kExchangers; ++i) {
            const int fd = listener.accept(60000);
            if (fd < 0) return;
            responders.emplace_back(Respond, fd);
            ++accepted;
        }
    });
    for (int t = 0; t < kExchangers; ++t) {
        threads.emplace_back([&, t] {
            // The second round takes a new handle and a new connection, and its messages carry
            // version byte 3, by which the responder picks the 70-byte layout.
            for (unsigned char neg : {4, 3}) {
                int h = -1;
                if (MsRCreateHdl(&h) != 0) {
                    ++failures;
                    return;
                }
                // The pointer may be used without a lock: this thread alone holds the slot, and
                // the table is freed only after all threads are joined.
                MS_CONNECTION* conn = &MsRGetTable()[h];
                const std::u16string name = u"CLIENT_" + ms_test::U16(std::to_string(t));
                if (ms_test::TestAttach(conn, u"127.0.0.1", ms_test::Port(listener.port()),
                                        {name, 1, 4, neg}) != 0) {
                    ++failures;
                    return;
                }
                for (int i = 0; i < kMessages; ++i) {
                    // Thread and message number make each text unique, so a reply that reached the
                    // wrong connection or came out of turn would differ.
                    const std::string data = "message " + std::to_string(t) + "/" + std::to_string(i);
                    unsigned char key[8] = {};
                    unsigned char* got = nullptr;
                    int gotLen = 0;
                    if (MsISnd2(conn, data.data(), static_cast<int>(data.size()), nullptr, 0, u"ECHO_SERVER",
                                0, key, MS_REQUEST, MS_SEND_NAME, 0) != 0 ||
                        MsIReceive(conn, &got, &gotLen, nullptr, nullptr, nullptr, 30000, 0) != 0 ||
                        std::string(reinterpret_cast<char*>(got), static_cast<size_t>(gotLen)) != data) {
                        ++failures;
                        // Leaves only the message loop, so the detach and the delete below still
                        // run.
                        break;
                    }
                }
                // The detach closes the connection, which ends the responder's loop; it has to
                // come before the slot is given up to another thread.
                MsIDetach(conn);
                if (MsRDeleteHdl(&h) != 0) ++failures;
            }
        });
    }
    for (int t = 0; t < kTablers; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                int h = -1;
                const int rc = MsRCreateHdl(&h);
                if (rc == MSENOMEM) continue;  // every slot taken a moment
                int value = 0;
                // Each thread writes its own i and reads it back; two threads given the same slot
                // could see each other's value. A new slot must also be unattached, and the delete
                // must reset h.
                if (rc != 0 || MsRSetTimeS(h, i) != 0 || MsRGetTimeS(h, &value) != 0 || value != i ||
                    MsOnHandle(h, MsIIsAttached) != 0 || MsRDeleteHdl(&h) != 0 || h != -1)
                    ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Only the acceptor adds to responders, so the vector may be walked only after this join.
    acceptor.join();
    for (std::thread& r : responders) r.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(accepted.load(), 2 * kExchangers);
    // A free with 0 is refused while a slot is in use, so this also proves that every handle was
    // given back.
    EXPECT_EQ(MsRFree(0), 0);
}

}  // namespace
