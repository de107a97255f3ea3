// Drives the test router (tests/peers/ni_router.py, written from the route
// tables) from a test: a child process, optionally in a network namespace,
// whose first output line is the port it listens on.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vuntest {

#ifdef VUN_SOURCE_DIR
class TestRouter {
public:
    // args: the router's options (e.g. {"--password", "secret"}, {"--mode",
    // "rterr", "-94"}); netns: a namespace to start it in.
    explicit TestRouter(const std::vector<std::string>& args = {}, const std::string& netns = "") {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
            std::vector<std::string> all = {"python3",
                                            std::string(VUN_SOURCE_DIR) + "/tests/peers/ni_router.py"};
            if (!netns.empty()) all.insert(all.begin(), {"ip", "netns", "exec", netns});
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        FILE* f = ::fdopen(fds[0], "r");
        char line[32] = {};
        if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) port_ = std::atoi(line);
        if (f != nullptr) std::fclose(f);
    }
    TestRouter(const TestRouter&) = delete;
    TestRouter& operator=(const TestRouter&) = delete;
    ~TestRouter() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    // The route string's hop to this router.
    std::string hop(const std::string& host = "127.0.0.1") const {
        return "/H/" + host + "/S/" + std::to_string(port_);
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};
#endif

}  // namespace vuntest
