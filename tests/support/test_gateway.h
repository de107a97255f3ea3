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
    // Certificate chain and key files of a TLS listener.
    struct TlsFiles {
        std::string chain;
        std::string key;
    };
    // Starts the gateway script (testGatewayScript()); with a UDS path it
    // also listens there, with TLS files also for TLS (1.2) on 127.0.0.1.
    explicit TestGateway(const std::string& script, const std::string& udsPath = "",
                         const TlsFiles& tls = {});

    // A test case's start: the gateway's "reset" (settings to their
    // defaults, records handed out, fresh listeners). Connections to the
    // listeners before it (a late accept, a close still on its way) never
    // reach this case's records or commands. The ports below are then the
    // new listeners'.
    bool reset();

    bool running() const { return started() && tcp4Port() > 0; }
    int tcp4Port() const { return static_cast<int>(listening_.num("tcp4")); }
    int tcp6Port() const { return static_cast<int>(listening_.num("tcp6")); }
    std::string udsPath() const { return listening_.str("uds"); }
    int tls4Port() const { return static_cast<int>(listening_.num("tls4")); }

private:
    Json listening_;  // the ready line, then the last reset's answer
};

}  // namespace vuntest
