// Child processes in private mount, UTS and network namespaces with /etc
// files of their own, for the tests against glibc's resolver: getaddrinfo,
// getent and Python state independently what the system answers there.
#pragma once

#include <dirent.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "names_fixture.h"
#include "support/temp_dir.h"

namespace names_test {

// Failures found inside the child; the parent reports them.
inline std::ostringstream& childFailures() {
    static std::ostringstream s;
    return s;
}
#define NS_CHECK(cond) \
    switch (0)         \
    case 0:            \
    default:           \
        if (cond) {    \
        } else         \
            names_test::childFailures() << "\n" << __LINE__ << ": " #cond " "

// Binds a file of the given content from dir over /etc/<name>.
inline bool bindFile(const std::string& dir, const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << content;
    std::string target = "/etc/" + name;
    return mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// glibc's own answer for a name in its order, IPv4 mapped, as hex texts.
inline std::vector<std::string> systemOrder(const char* name, int family) {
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

// What the child gets before its checks run.
struct NsSetup {
    std::string hostName;                                       // empty: left as it is
    std::string commands;                                       // shell, run in the new namespaces
    std::vector<std::pair<std::string, std::string>> etcFiles;  // name under /etc, content
};

// Ends what the checks started and left a pid file of in dir.
inline void endStartedDaemons(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pid") != 0) continue;
        long pid = 0;
        std::ifstream(dir + "/" + name) >> pid;
        if (pid > 1) kill(static_cast<pid_t>(pid), SIGTERM);
    }
    closedir(d);
}

// Runs checks in a forked child inside new mount, UTS and network
// namespaces set up as asked (loopback up); dir is a private temporary
// directory. The child's failures fail the test; without the namespaces the
// test is skipped. Call it as the test's last statement.
inline void runInNamespaces(const NsSetup& setup, const std::function<void(const std::string& dir)>& checks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mount, UTS and network namespaces";
    std::string dirTemplate = vuntest::TempPattern("names-ns-");
    ASSERT_NE(mkdtemp(dirTemplate.data()), nullptr);
    std::string dir = dirTemplate;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipeFds[0]);
        int rc = 0;
        std::string commands = "ip link set lo up" + (setup.commands.empty() ? "" : " && " + setup.commands);
        if (unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWNET) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            (!setup.hostName.empty() && sethostname(setup.hostName.data(), setup.hostName.size()) != 0) ||
            system(commands.c_str()) != 0) {
            rc = 77;
        } else {
            for (const auto& [name, content] : setup.etcFiles)
                if (!bindFile(dir, name, content)) rc = 77;
        }
        if (rc == 0) {
            checks(dir);
            std::string text = childFailures().str();
            rc = text.empty() ? 0 : 1;
            if (write(pipeFds[1], text.data(), text.size()) < 0) rc = 2;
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
    endStartedDaemons(dir);
    std::string cleanup = "rm -rf " + dir;
    if (system(cleanup.c_str()) != 0) ADD_FAILURE() << "cleanup of " << dir;
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "namespaces not available";
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
}

// A program the test needs: skipped without it, but a failure under VUN_CI,
// whose machines install everything ./dev lists.
inline bool haveProgram(const char* name) {
    std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    if (system(probe.c_str()) == 0) return true;
    if (std::getenv("VUN_CI") != nullptr) ADD_FAILURE() << name << " missing (VUN_CI set)";
    return false;
}

}  // namespace names_test
