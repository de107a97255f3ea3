// UNIX-domain sockets for the gateway benchmarks: a listener at NI's path for
// a port (in a private template directory) that hands every connection to a
// serve function (bench_sockets.h connects to it).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "ni/api/ni_calls.h"
#include "ni/ni.h"

namespace vunbench {

// The private directory of the listeners, NI's path template pointed there
// once, so that NI's local connects to 127.0.0.1:<port> arrive at the
// listener for that port.
inline const std::string& udsDirectory() {
    static const std::string dir = [] {
        char templ[] = "/tmp/vunbenchXXXXXX";
        std::string d = ::mkdtemp(templ) != nullptr ? templ : "/tmp";
        static std::u16string pattern;
        std::string text = d + "/.vunstream%d";
        pattern.assign(text.begin(), text.end());
        NI_PARAM_DATA p{};
        p.param = NIP_UDS_PATH;
        p.datatype = NI_DT_UCPTR;
        p.value.ucptr_val = pattern.data();
        NiSetParamEx(&p);
        return d;
    }();
    return dir;
}

// Listens at <udsDirectory()>/.vunstream<port>.
class UnixServer {
public:
    UnixServer(int port, std::function<void(int)> serve)
        : serve_(std::move(serve)), path_(udsDirectory() + "/.vunstream" + std::to_string(port)) {
        listen_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 64);
        thread_ = std::thread([this] {
            while (true) {
                int fd = ::accept(listen_, nullptr, nullptr);
                if (fd < 0) return;
                std::thread(serve_, fd).detach();
            }
        });
    }
    ~UnixServer() {
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        if (thread_.joinable()) thread_.join();
        ::unlink(path_.c_str());
    }
    UnixServer(const UnixServer&) = delete;
    UnixServer& operator=(const UnixServer&) = delete;
    const std::string& path() const { return path_; }

private:
    std::function<void(int)> serve_;
    std::string path_;
    int listen_ = -1;
    std::thread thread_;
};

}  // namespace vunbench
