// Drives the Python test gateway (tests/peers/testgw/testgw.py) from a test
// (see peer_process.h): its commands, answers and records.
#pragma once

#include <string>

#include "support/peer_process.h"

namespace vuntest {

#ifdef VUN_SOURCE_DIR
inline std::string testGatewayScript() {
    return std::string(VUN_SOURCE_DIR) + "/tests/peers/testgw/testgw.py";
}
#endif

class TestGateway : public PeerProcess {
public:
    // Starts the gateway script (testGatewayScript()); with a UDS path it
    // also listens there.
    explicit TestGateway(const std::string& script, const std::string& udsPath = "");

    bool running() const { return started() && tcp4Port() > 0; }
    int tcp4Port() const { return static_cast<int>(ready().num("tcp4")); }
    int tcp6Port() const { return static_cast<int>(ready().num("tcp6")); }
    std::string udsPath() const { return ready().str("uds"); }
};

}  // namespace vuntest
