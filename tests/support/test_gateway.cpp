/*
 * Turns a UDS path and TLS files into arguments for the gateway script and keeps the answer from
 * which the ports are read.
 */
#include "support/test_gateway.h"

namespace vuntest {

namespace {

std::vector<std::string> options(const std::string& udsPath, const TestGateway::TlsFiles& tls) {
    std::vector<std::string> args;
    if (!udsPath.empty()) args.insert(args.end(), {"--uds", udsPath});
    if (!tls.chain.empty()) args.insert(args.end(), {"--tls", tls.chain, tls.key});
    return args;
}

}  // namespace

TestGateway::TestGateway(const std::string& script, const std::string& udsPath, const TlsFiles& tls)
    : PeerProcess(script, options(udsPath, tls)), listening_(ready()) {}

bool TestGateway::reset() {
    Json answer = command("reset");
    if (!answer.truth("ok")) return false;
    // Replaced only on success, so after a failed reset the earlier ports remain.
    listening_ = answer;
    return true;
}

}  // namespace vuntest
