// SNC sessions from many threads: each session has its own lock, so a
// session waiting on the KDC stalls no other session.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session_pair.h"

namespace {

using namespace snctest;

class SncSessionThreads : public SncRealmTest {};

TEST_F(SncSessionThreads, EightPairsStreamAtPrivacy) {
    // Alice's ticket in the cache first: MIT's first acquisition from the
    // client keytab re-initialises the cache, and a thread reading it
    // meanwhile finds no principal ("Principal in credential cache does not
    // match desired name").
    Pair warm;
    warm.Establish();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            Pair p;
            p.Establish();
            Bytes message(28000);
            for (int i = 0; i < 10; ++i) {
                for (size_t k = 0; k < message.size(); ++k)
                    message[k] = uint8_t(k * 7 + size_t(t) + size_t(i));
                Sent there = Pair::Send(p.ini, p.acc, message);
                Sent back = Pair::Send(p.acc, p.ini, message);
                if (there.rc != 0 || there.out != message || back.rc != 0 || back.out != message) ++failures;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// A relay between this process's Kerberos client and the KDC, TCP only: it
// forwards each request, reads the KDC's answer and hands it on only when
// the test releases it, so the test knows when a session waits on the KDC.
class KdcRelay {
public:
    explicit KdcRelay(int kdc_port) : kdc_port_(kdc_port) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 4) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port_ = ntohs(a.sin_port);
        worker_ = std::thread([this] { Serve(); });
    }
    ~KdcRelay() {
        Release();
        shutdown(listener_, SHUT_RDWR);
        worker_.join();
        close(listener_);
    }
    int port() const { return port_; }
    // Waits until an answer of the KDC is held (bounded); false if none came.
    bool WaitHeld() {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(10), [this] { return held_; });
    }
    void Release() {
        std::lock_guard<std::mutex> hold(lock_);
        released_ = true;
        changed_.notify_all();
    }

private:
    // One length-prefixed Kerberos message over TCP.
    static bool Relay(int from, int to, std::vector<unsigned char>* message) {
        unsigned char head[4];
        if (!ReadAll(from, head, 4)) return false;
        uint32_t n = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
        if (n > (1u << 20)) return false;
        message->assign(head, head + 4);
        message->resize(4 + n);
        return ReadAll(from, message->data() + 4, n) && (to < 0 || WriteAll(to, *message));
    }
    static bool ReadAll(int fd, unsigned char* p, size_t n) {
        while (n > 0) {
            ssize_t got = recv(fd, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }
    static bool WriteAll(int fd, const std::vector<unsigned char>& m) {
        return send(fd, m.data(), m.size(), MSG_NOSIGNAL) == ssize_t(m.size());
    }
    void Serve() {
        for (int served = 0; served < 8; ++served) {
            int client = accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            int kdc = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(kdc_port_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            std::vector<unsigned char> request, answer;
            if (connect(kdc, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                Relay(client, kdc, &request) && Relay(kdc, -1, &answer)) {
                std::unique_lock<std::mutex> hold(lock_);
                held_ = true;
                changed_.notify_all();
                changed_.wait(hold, [this] { return released_; });
                hold.unlock();
                WriteAll(client, answer);
            }
            close(kdc);
            close(client);
        }
    }
    int kdc_port_;
    int listener_ = -1;
    int port_ = 0;
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    std::thread worker_;
};

TEST_F(SncSessionThreads, AWaitOnTheKdcStallsNoOtherSession) {
    std::string why;
    Krb5Realm* realm = Krb5Realm::Get(&why);
    ASSERT_NE(realm, nullptr) << why;
    Pair busy;
    busy.Establish();
    // The waiting session needs a ticket for a service not asked for yet;
    // its Kerberos context, made in that call, reads a configuration that
    // names the relay as the realm's KDC.
    Pair waiting("p:svc/other@SNC.TEST");
    KdcRelay relay(realm->port());
    ASSERT_GT(relay.port(), 0);
    const std::string config = realm->dir() + "/relay.conf";
    std::ofstream(config) << "[libdefaults]\n default_realm = SNC.TEST\n dns_lookup_kdc = false\n"
                             " dns_lookup_realm = false\n rdns = false\n dns_canonicalize_hostname = false\n"
                             " udp_preference_limit = 1\n[realms]\n SNC.TEST = {\n  kdc = 127.0.0.1:"
                          << relay.port() << "\n }\n";
    const std::string usual = getenv("KRB5_CONFIG");
    setenv("KRB5_CONFIG", config.c_str(), 1);
    std::atomic<bool> finished{false};
    std::thread stuck([&] {
        Sent init = Output(waiting.ini, {});
        EXPECT_EQ(init.rc, 0);
        EXPECT_EQ(Parse(init.out).info.type, uint32_t(SNC_FRAME_INIT));
        finished = true;
    });
    const bool held = relay.WaitHeld();
    // The round trips run beside the test, so that a session lock shared
    // with the waiting call shows as a bounded wait rather than a hang.
    std::future<int> trips = std::async(std::launch::async, [&] {
        int done = 0;
        for (int i = 0; i < 100; ++i) {
            Sent s = Pair::Send(busy.ini, busy.acc, B("round trip"));
            Sent r = Pair::Send(busy.acc, busy.ini, s.out);
            if (r.rc == 0 && r.out == B("round trip")) ++done;
        }
        return done;
    });
    const bool while_held = trips.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const bool still_waiting = !finished;
    relay.Release();
    stuck.join();
    setenv("KRB5_CONFIG", usual.c_str(), 1);
    EXPECT_TRUE(while_held) << "the round trips waited on the other session's KDC call";
    EXPECT_EQ(trips.get(), 100);
    EXPECT_TRUE(held) << "no ticket request reached the relay";
    EXPECT_TRUE(still_waiting) << "the session went on without the KDC's answer";
}

}  // namespace
