// Drives the Python test message server (tests/peers/mspeer/mspeer.py) from a
// test (see peer_process.h and the peer's README for its commands): it
// records every message with its header decoded, answers by the rules a
// test gives, and with "--serve" as a message server would.
#pragma once

#include <string>
#include <vector>

#include "support/peer_process.h"

namespace vuntest {

#ifdef VUN_SOURCE_DIR
inline std::string testMsgServerScript() {
    return std::string(VUN_SOURCE_DIR) + "/tests/peers/mspeer/mspeer.py";
}
#endif

class TestMsgServer : public PeerProcess {
public:
    // Starts the script (testMsgServerScript()) with its options, e.g.
    // {"--serve"} or {"--deadline", "60"}.
    explicit TestMsgServer(const std::string& script, const std::vector<std::string>& args = {});

    bool running() const { return started() && tcp4Port() > 0; }
    int tcp4Port() const { return static_cast<int>(ready().num("tcp4")); }
    int tcp6Port() const { return static_cast<int>(ready().num("tcp6")); }
    // The IPv4 port as a service text, as an attach takes it.
    std::string service() const { return std::to_string(tcp4Port()); }
    // The peer's number of the next accepted connection, or 0 when none came.
    int acceptedConn(int timeoutMs = 5000);
};

}  // namespace vuntest
