// The name calls against glibc's own resolver, in a child process with
// private /etc/hosts, /etc/services and /etc/resolv.conf (mount namespace)
// and its own host name (UTS namespace). getaddrinfo states independently
// what the system answers. A network namespace of its own holds the own
// address on one end of a veth pair.
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "names/names.h"
#include "names/names_cache.h"
#include "names_fixture.h"
#include "ni/ni.h"

using namespace names_test;

namespace {

std::ostringstream failures;
#define CHECK(cond)                                                 \
    do {                                                            \
        if (!(cond)) failures << __LINE__ << ": " << #cond << "\n"; \
    } while (0)

bool bindFile(const std::string& dir, const char* name, const std::string& content) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << content;
    std::string target = std::string("/etc/") + name;
    return mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// glibc's own order for a name, IPv4 mapped.
std::vector<std::string> systemOrder(const char* name, int family) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0) return out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        NI_NODEADDR a{};
        if (ai->ai_family == AF_INET) {
            a = NI_ADDR_ANY_I4_INIT;
            memcpy(a.addr + 12, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        } else {
            memcpy(a.addr, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
        }
        out.push_back(hex(a));
    }
    freeaddrinfo(res);
    return out;
}

void checksInNamespace() {
    NI_USE_IP_PROTO = 6;
    // Names and their order as glibc gives them.
    NI_NODEADDR* list = nullptr;
    unsigned count = 0;
    CHECK(NiHostToAddr3(u"multi.example.test", 0, &list, &count) == 0);
    std::vector<std::string> ours;
    for (unsigned i = 0; i < count; ++i) ours.push_back(hex(list[i]));
    free(list);
    CHECK(ours == systemOrder("multi.example.test", AF_UNSPEC));
    CHECK(ours.size() == 3);
    NI_NODEADDR a;
    CHECK(NiHostToAddr(u"multi.example.test", &a) == 0);
    CHECK(!ours.empty() && hex(a) == ours[0]);
    CHECK(NiHostToAddr2(u"multi.example.test", 2, &a) == 0);
    CHECK(NiIAddrIsMapped(a));
    CHECK(NiHostToAddr2(u"v6only.example.test", 2, &a) == NIEHOST_UNKNOWN);

    // Reverse lookups from the hosts file.
    NI_NODEADDR five = addr("10.99.0.1");
    VUN_UTF16 buf[256];
    CHECK(NiAddrToHost2(&five, buf, 256) == 0);
    CHECK(narrow(buf) == "node1.example.test");

    // Services: a system entry wins over the computed one; the rest are computed.
    unsigned short port = 0;
    CHECK(NiServToNo(u"vungw00", &port) == 0 && port == 3399);
    CHECK(NiServToNo(u"vungw01", &port) == 0 && port == 3301);
    CHECK(NiServToNo(u"ssh", &port) == 0 && port == 22);
    CHECK(NiServToNo(u"nosuchservice", &port) == NIESERV_UNKNOWN);
    CHECK(NiNoToServ2(3399, buf, 32) == 0 && narrow(buf) == "vungw00");
    CHECK(NiNoToServ2(3300, buf, 32) == 0 && narrow(buf) == "vungw00");

    // The own host name and its canonical name.
    CHECK(NiMyHostName(buf, 256) == 0 && narrow(buf) == "node1");
    VUN_UTF16* domain = nullptr;
    CHECK(NiGetOwnFQDN(buf, 256, &domain) == 0);
    CHECK(narrow(buf) == "node1.example.test");
    CHECK(domain != nullptr && narrow(domain) == "example.test");
    CHECK(NiGetOwnFQDN(buf, 18, &domain) == NIETOO_SMALL);
    CHECK(narrow(buf) == "node1.example.tes");

    // The resolver is down: the failure is not remembered, so the name
    // resolves at once when it appears.
    CHECK(NiHostToAddr(u"late.example.test", &a) == NIEHOST_UNKNOWN);
    std::ofstream("/etc/hosts", std::ios::app) << "10.99.0.44 late.example.test\n";
    CHECK(NiHostToAddr(u"late.example.test", &a) == 0);
    CHECK(hex(a) == hex(addr("10.99.0.44")));

    // The loopback address resolves once.
    NI_NODEADDR lo1, lo2;
    CHECK(NiGetLoopbackAddr(&lo1) == 0);
    CHECK(NiGetLoopbackAddr(&lo2) == 0);
    CHECK(hex(lo1) == hex(lo2));
    CHECK(NiIAddrIsLoopback(lo1));
    CHECK(NiGuessDistance(u"multi.example.test", u"multi.example.test") == 128);
    CHECK(NiGuessDistance(u"nosuch.invalid", u"multi.example.test") == -1);

    // The own name resolves to the veth address: listen and self-connect work;
    // a name of a loopback address fails the full check but passes the short one.
    NI_NODEADDR own{};
    CHECK(NiMyAddrVerify(nullptr, 2000, &own) == 0);
    CHECK(hex(own) == hex(addr("10.99.0.1")));
    CHECK(NiMyAddrVerify(u"localhost", 2000, &own) == NIEMYHOST_VERIFY);
    CHECK(NiMyAddrCheck(u"localhost", &own) == 0);
    std::u16string tooLong(256, u'n');
    CHECK(NiMyAddrVerify(tooLong.c_str(), 2000, &own) == NIEINVAL);
}

TEST(SystemResolver, PrivateFilesAndHostName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mount and UTS namespaces";
    char dirTemplate[] = "/tmp/names-ns-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string dir = dirTemplate;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipeFds[0]);
        int rc = 0;
        if (unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWNET) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || sethostname("node1", 5) != 0 ||
            system(
                "ip link set lo up && ip link add veth0 type veth peer name peer0 && ip link set peer0 up && "
                "ip link set veth0 up && ip addr add 10.99.0.1/24 dev veth0") != 0) {
            rc = 77;
        } else if (!bindFile(dir, "hosts",
                             "127.0.0.1 localhost\n::1 localhost\n10.99.0.1 node1.example.test node1\n"
                             "10.99.0.5 multi.example.test\n10.99.0.6 multi.example.test\n"
                             "fd00::5 multi.example.test\nfd00::7 v6only.example.test\n") ||
                   !bindFile(dir, "services", "ssh 22/tcp\nvungw00 3399/tcp\n") ||
                   !bindFile(dir, "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n") ||
                   !bindFile(dir, "nsswitch.conf", "hosts: files dns\nservices: files\n")) {
            rc = 77;
        } else {
            checksInNamespace();
            std::string text = failures.str();
            if (write(pipeFds[1], text.data(), text.size()) < 0) rc = 2;
            rc = text.empty() ? 0 : 1;
        }
        _exit(rc);
    }
    close(pipeFds[1]);
    std::string report;
    char chunk[512];
    for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;) report.append(chunk, n);
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string cleanup = "rm -rf " + dir;
    if (system(cleanup.c_str()) != 0) ADD_FAILURE() << "cleanup of " << dir;
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "namespaces not available";
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
}

}  // namespace
