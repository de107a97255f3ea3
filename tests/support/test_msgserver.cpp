/*
 * Passes script and options to the peer-process base, and turns an accept record into its
 * connection number, or 0.
 */
#include "support/test_msgserver.h"

namespace vuntest {

TestMsgServer::TestMsgServer(const std::string& script, const std::vector<std::string>& args)
    : PeerProcess(script, args) {}

int TestMsgServer::acceptedConn(int timeoutMs) {
    auto rec = expect(R"("kind": "accept")", timeoutMs);
    return rec ? static_cast<int>(rec->num("conn")) : 0;
}

}  // namespace vuntest
