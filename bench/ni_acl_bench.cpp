// Access control lists and handle passing beside their anchors, in one run:
//  - the check of 256 rules matching on the last, against a plain loop over the
//    same (address, mask) pairs with the masked compare plus one uncontended
//    mutex; "permit local" first, for a loopback and an interface address,
//    with the system calls per check counted (getifaddrs and socket wrapped);
//  - NiAcceptEx fed by a connect in the loop, without a list, with 256 rules
//    and with "permit local" (the row without a list is the anchor);
//  - a handle passed over a UNIX-domain carrier from offer to confirmation,
//    against one raw sendmsg/recvmsg with SCM_RIGHTS and a one-byte answer
//    (informational: the exchange has two round trips).
// Measured on one pinned core at load 13 (CPU time, medians of 3): check 424 ns
// against the anchor's 378 ns (1.12x); "permit local" first 22 ns (loopback)
// and 84 ns (interface address), no system call per check; accept rate with
// 256 rules 1.02x and with "permit local" 0.99x the rate without a list (about
// 40 us an accept; medians of 9 runs interleaved at random, which the machine's
// load needs: run by run the ratios swing by 10%); passing 52 us against the
// raw exchange's 13 us (wall time).
#include <benchmark/benchmark.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "names/names.h"
#include "ni/access_control_lists.h"
#include "ni/api/ni_calls.h"
#include "ni/ni.h"

// System calls a local check could make: the interface list and the bind test.
std::atomic<long> sysCalls{0};
extern "C" int __real_getifaddrs(ifaddrs** list);
extern "C" int __wrap_getifaddrs(ifaddrs** list) {
    ++sysCalls;
    return __real_getifaddrs(list);
}
extern "C" int __real_socket(int domain, int type, int protocol);
extern "C" int __wrap_socket(int domain, int type, int protocol) {
    ++sysCalls;
    return __real_socket(domain, type, protocol);
}

namespace {

constexpr int kRules = 256;

NI_NODEADDR v4(uint32_t hostOrder) {
    NI_NODEADDR a{};
    a.addr[10] = a.addr[11] = 0xFF;
    a.addr[12] = static_cast<unsigned char>(hostOrder >> 24);
    a.addr[13] = static_cast<unsigned char>(hostOrder >> 16);
    a.addr[14] = static_cast<unsigned char>(hostOrder >> 8);
    a.addr[15] = static_cast<unsigned char>(hostOrder);
    return a;
}

// count rules: hosts in 10.0.0.0/8, then "permit last".
std::string rules(int count, const char* last) {
    std::string text;
    for (int i = 0; i + 1 < count; ++i)
        text += "permit 10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + "\n";
    return text + "permit " + last + "\n";
}

NI_NODEADDR parsed(const std::string& text, NI_NODEADDR* mask = nullptr) {
    NI_NODEADDR a{}, m{};
    unsigned char range = 0;
    NiStrToAddrMask(std::u16string(text.begin(), text.end()).c_str(), &a, &m, &range);
    if (mask != nullptr) *mask = m;
    return a;
}

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A listening handle on 127.0.0.1 with the list given (none when empty).
struct AclListener {
    NI_HDL hdl = -1;
    uint16_t port = NI_FINDSERV_OS;  // host order
    explicit AclListener(const std::string& list) {
        NiInit();
        NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
        NiServerHandleForAddr(&loop, &port, &hdl);
        if (!list.empty()) NiAclCreate(hdl, U(list).c_str(), nullptr);
    }
    ~AclListener() { NiCloseHandle(hdl); }
};

// The first IPv4 address of an interface other than loopback, if any.
bool interfaceAddress(NI_NODEADDR* out) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        if ((a >> 24) == 127) continue;
        *out = v4(a);
        found = true;
    }
    ::freeifaddrs(list);
    return found;
}

void BM_AclCheck256MatchLast(benchmark::State& state) {
    const NI_NODEADDR last = parsed("192.0.2.1");
    AclListener l(rules(kRules, "192.0.2.1"));
    for (auto _ : state) benchmark::DoNotOptimize(NiAclCheckAddr(l.hdl, &last));
}
BENCHMARK(BM_AclCheck256MatchLast);

// The anchor: the same pairs in a plain array, compared under a mask, under one mutex.
void BM_AclAnchorLoop256(benchmark::State& state) {
    const NI_NODEADDR last = parsed("192.0.2.1");
    struct Pair {
        NI_NODEADDR addr, mask;
        uint64_t a[2], m[2];
    } pairs[kRules];
    // The pairs the list's lines make, parsed the same way.
    const std::string text = rules(kRules, "192.0.2.1");
    size_t at = 0;
    for (Pair& p : pairs) {
        const size_t end = text.find('\n', at);
        p.addr = parsed(text.substr(at + 7, end - at - 7), &p.mask);
        std::memcpy(p.a, p.addr.addr, 16);
        std::memcpy(p.m, p.mask.addr, 16);
        at = end + 1;
    }
    std::mutex m;
    uint64_t w[2];
    std::memcpy(w, last.addr, 16);
    for (auto _ : state) {
        benchmark::DoNotOptimize(w);
        std::lock_guard lock(m);
        int hit = -1;
        for (int i = 0; i < kRules && hit < 0; ++i)
            if (((w[0] ^ pairs[i].a[0]) & pairs[i].m[0]) == 0 &&
                ((w[1] ^ pairs[i].a[1]) & pairs[i].m[1]) == 0)
                hit = i;
        benchmark::DoNotOptimize(hit);
    }
}
BENCHMARK(BM_AclAnchorLoop256);

// "permit local" first: 0 a loopback peer, 1 an address of an interface.
void BM_AclCheckPermitLocalFirst(benchmark::State& state) {
    NI_NODEADDR peer = NI_ADDR_LOCAL_I4_INIT;
    if (state.range(0) == 1 && !interfaceAddress(&peer)) {
        state.SkipWithError("no interface address besides loopback");
        return;
    }
    AclListener l("permit local\n" + rules(kRules - 1, "192.0.2.1"));
    NiAclCheckAddr(l.hdl, &peer);  // the interface list is read once
    const long before = sysCalls.load();
    int rc = 0;
    for (auto _ : state) benchmark::DoNotOptimize(rc = NiAclCheckAddr(l.hdl, &peer));
    if (rc != 0) state.SkipWithError("the peer was not taken as local");
    state.counters["syscalls_per_check"] =
        benchmark::Counter(double(sysCalls.load() - before) / double(state.iterations()));
}
BENCHMARK(BM_AclCheckPermitLocalFirst)->Arg(0)->Arg(1);

// Accept rate: 0 no list, 1 256 rules matching the last, 2 "permit local" first.
void BM_AcceptRate(benchmark::State& state) {
    const std::string list = state.range(0) == 1   ? rules(kRules, "127.0.0.1")
                             : state.range(0) == 2 ? "permit local\ndeny ::/0\n"
                                                   : "";
    AclListener l(list);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(l.port);
    for (auto _ : state) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        NI_HDL h = -1;
        if (NiAcceptEx(l.hdl, 5000, &h, nullptr, nullptr) != 0) {
            state.SkipWithError("accept failed");
            ::close(fd);
            break;
        }
        NiCloseHandle(h);
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptRate)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// A connected handle around one end of a UNIX-domain socket pair.
NI_HDL wrap(int fd, bool buffered) {
    NITAB* h = nullptr;
    NiICreateHandle(&h, NI_HDL_CONN, &tf);
    h->con.mSocket = SI_SOCK{fd, SI_AF_UNIX, SI_SOCK_STREAM, 0};
    NiIBlockMode(h, 0, 0);
    NiISetStat(h, NI_CONNECTED, u"bench");
    if (buffered) NiBufIHdlInit(h);
    return h->mHdl;
}

// Offer to confirmation: a listening handle passed over and over; a second
// thread takes each one and closes it.
void BM_HandlePassing(benchmark::State& state) {
    AclListener l("");
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    NI_HDL sender = wrap(sv[0], true), receiver = wrap(sv[1], true);
    std::atomic<bool> stop{false};
    std::thread taker([&] {
        while (!stop.load()) {
            NI_HDL n = -1;
            if (NiBufGetSentHdl(receiver, 100, &n) == 0) NiCloseHandle(n);
        }
    });
    for (auto _ : state)
        if (NiBufSendHandle(sender, l.hdl, 5000, 1) != 0) {
            state.SkipWithError("passing failed");
            break;
        }
    stop = true;
    taker.join();
    NiCloseHandle(sender);
    NiCloseHandle(receiver);
}
BENCHMARK(BM_HandlePassing)->UseRealTime();

// The anchor: the same listening socket with a 15-byte record in one sendmsg,
// received with recvmsg and closed; one byte answers.
void BM_RawDescriptorPassing(benchmark::State& state) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 4);
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    std::thread taker([&] {
        for (;;) {
            unsigned char record[15];
            iovec v{record, sizeof record};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msghdr m{};
            m.msg_iov = &v;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            if (::recvmsg(sv[1], &m, MSG_CMSG_CLOEXEC) <= 0) return;
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            if (c != nullptr && c->cmsg_type == SCM_RIGHTS) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
                ::close(fd);
            }
            ::send(sv[1], "k", 1, MSG_NOSIGNAL);
        }
    });
    for (auto _ : state) {
        unsigned char record[15] = {0, 0, 0, 0, 0, 15};
        iovec v{record, sizeof record};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr m{};
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &listener, sizeof listener);
        ::sendmsg(sv[0], &m, MSG_NOSIGNAL);
        char k;
        ::recv(sv[0], &k, 1, 0);
    }
    ::shutdown(sv[0], SHUT_RDWR);
    taker.join();
    ::close(sv[0]);
    ::close(sv[1]);
    ::close(listener);
}
BENCHMARK(BM_RawDescriptorPassing)->UseRealTime();

}  // namespace
