// Reloads racing checks: a check sees the old list or the new one, never a
// handle without a list, and the accept's question is asked under the lock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "names/names.h"
#include "ni/access_control_lists.h"
#include "ni/api/ni_calls.h"
#include "ni/ni_fixture.h"

namespace {

using namespace ni_test;

TEST_F(NiTest, AclReloadsRacingChecks) {
    uint16_t port = NI_FINDSERV_OS;
    NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    NI_HDL l = -1;
    ASSERT_EQ(NiServerHandleForAddr(&loop, &port, &l), 0);
    NITAB* entry = NiIHdlToEntry(l);
    const VUN_UTF16* lists[2] = {u"permit 192.0.2.0/24\ndeny ::/0",
                                 u"deny 192.0.2.0/24\npermit 198.51.100.0/24"};
    ASSERT_EQ(NiAclCreate(l, lists[0], nullptr), 0);
    NI_NODEADDR probe{}, mask{};
    unsigned char range = 0;
    ASSERT_EQ(NiStrToAddrMask(u"192.0.2.5", &probe, &mask, &range), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> odd{0}, seen[2] = {0, 0};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 4; ++t)
        checkers.emplace_back([&] {
            while (!stop.load()) {
                const int rc = NiIAclAdmit(entry, &probe);
                if (rc == 0)
                    ++seen[0];
                else if (rc == NIEACLDENY)
                    ++seen[1];
                else
                    ++odd;
                if (NiAclCheckAddr(l, &probe) == NIEINVAL) ++odd;  // no list in between
            }
        });
    for (int i = 0; i < 100; ++i) EXPECT_EQ(NiAclCreate(l, lists[i % 2 == 0 ? 1 : 0], nullptr), 0);
    // Under load the reloads can end before a checker ran: let them check at least once.
    for (int i = 0; i < 500 && seen[0].load() + seen[1].load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    for (std::thread& t : checkers) t.join();
    EXPECT_EQ(odd.load(), 0);
    EXPECT_GT(seen[0].load() + seen[1].load(), 0);
    EXPECT_EQ(NiCloseHandle(l), 0);
}

// Real accepts during reloads: 8 client threads connect from source addresses
// 127.0.0.2 to 127.0.0.9 while two lists alternate 100 times. Every peer let
// in is one the old or the new list permits; no peer either list refuses
// gets in, none both lists permit is refused.
TEST_F(NiTest, AclAcceptStormDuringReloads) {
    uint16_t port = NI_FINDSERV_OS;
    NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    NI_HDL l = -1;
    ASSERT_EQ(NiServerHandleForAddr(&loop, &port, &l), 0);
    const VUN_UTF16* lists[2] = {u"permit 127.0.0.2\npermit 127.0.0.3\ndeny ::/0",
                                 u"permit 127.0.0.3\npermit 127.0.0.4\ndeny ::/0"};
    ASSERT_EQ(NiAclCreate(l, lists[0], nullptr), 0);
    constexpr int kClients = 8, kConnects = 25;
    std::atomic<int> clientsDone{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < kConnects; ++i) {
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in from{};
                from.sin_family = AF_INET;
                from.sin_addr.s_addr = htonl(0x7f000002u + static_cast<uint32_t>(t));
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                to.sin_port = htons(port);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0)
                    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
                ::close(fd);
            }
            ++clientsDone;
        });
    std::thread reloader([&] {
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(NiAclCreate(l, lists[i % 2 == 0 ? 1 : 0], nullptr), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int admitted[8] = {}, refused[8] = {}, other = 0;
    for (int idle = 0; idle < 3;) {
        NI_HDL h = -1;
        NI_NODEADDR peer{};
        int rc = NiAcceptEx(l, 200, &h, &peer, nullptr);
        if (rc == NIETIMEOUT) {
            if (clientsDone.load() == kClients) ++idle;
            continue;
        }
        const auto* b = reinterpret_cast<const unsigned char*>(&peer);
        const int who = b[15] - 2;
        if ((rc != 0 && rc != NIEACLDENY) || b[12] != 127 || who < 0 || who >= 8) {
            ++other;
        } else if (rc == 0) {
            ++admitted[who];
        } else {
            ++refused[who];
        }
        if (rc == 0) NiCloseHandle(h);
    }
    reloader.join();
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(other, 0);
    EXPECT_GT(admitted[1], 0);
    EXPECT_EQ(refused[1], 0);                                              // 127.0.0.3: both lists permit
    for (int who = 3; who < 8; ++who) EXPECT_EQ(admitted[who], 0) << who;  // neither list permits
    int total = 0;
    for (int who = 0; who < 8; ++who) total += admitted[who] + refused[who];
    EXPECT_EQ(total, kClients * kConnects);
    EXPECT_EQ(NiCloseHandle(l), 0);
}

}  // namespace
