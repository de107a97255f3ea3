#include "support/test_gateway.h"

namespace vuntest {

TestGateway::TestGateway(const std::string& script, const std::string& udsPath)
    : PeerProcess(script, udsPath.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{"--uds", udsPath}) {}

}  // namespace vuntest
