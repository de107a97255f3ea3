// The Python peer of the NI tests (tests/peers/ni_peer.py), started in one
// of its modes: its port once it listens and, at the end, its output.
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ni_test {

inline std::string peerScript() { return std::string(VUN_SOURCE_DIR) + "/tests/peers/ni_peer.py"; }

class Peer {
public:
    explicit Peer(const std::string& args) {
        pipe_ = ::popen(("python3 " + peerScript() + " " + args).c_str(), "r");
        char line[64] = {};
        if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) port_ = std::atoi(line);
    }
    ~Peer() { finish(); }
    int port() const { return port_; }
    uint16_t netPort() const { return static_cast<uint16_t>(htons(static_cast<uint16_t>(port_))); }
    std::string finish() {
        std::string out;
        if (pipe_ == nullptr) return out;
        char buf[8192];
        while (std::fgets(buf, sizeof buf, pipe_) != nullptr) out += buf;
        ::pclose(pipe_);
        pipe_ = nullptr;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

private:
    FILE* pipe_ = nullptr;
    int port_ = 0;
};

}  // namespace ni_test
