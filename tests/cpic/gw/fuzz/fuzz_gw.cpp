// Fuzz targets for what the gateway layer reads from the gateway, one per
// mode (support/fuzz/fuzz_mode.h):
//   1 a connect answer (GwIConnCheckAnsw, both buffer versions);
//   2 a message read from the gateway: its parameter block widened in an
//     area of exactly its size (GwCheckReceivedVunParams), the header trace
//     and the masked dump.
// Every input sits in an exact-size heap area, so a read past it is reported.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/gateway_io.h"
#include "process/dptrc.h"
#include "support/fuzz/fuzz_mode.h"

namespace {

FILE* sink() {
    static FILE* f = std::fopen("/dev/null", "w");
    return f;
}

void ConnectAnswer(std::vector<unsigned char>& message) {
    unsigned char version = 0, info = 0, info2 = 0, echo = 0;
    int snc = 0;
    VUN_UTF16 codepage[4];
    for (unsigned char sent : {2, 3}) {
        GwIConnCheckAnsw(message.data(), static_cast<int>(message.size()), sent, &version, &info, &info2,
                         &echo, &snc, codepage);
    }
}

void Message(std::vector<unsigned char>& message) {
    const size_t size = message.size();
    if (size < 80) return;
    tf = sink();
    ct_level = 2;
    CONV_PROTO slot{};
    slot.trace_level = 2;
    slot.trace_file = sink();
    const unsigned char* params = size >= 80 + 373 ? message.data() + size - 373 : nullptr;
    STIAnalyzeAppcHdr(&slot, message.data(), params, 1);
    STIAnalyzeAppcHdr(&slot, message.data(), nullptr, 2);
    GwPrAppc(sink(), u"fuzz", message.data(), static_cast<int>(size), 0, 1, 1);
    int length = static_cast<int>(size);
    int block = 0;
    GwCheckReceivedVunParams(message.data(), static_cast<int>(size), &length, &block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 40000) return 0;
    std::vector<unsigned char> message(data, data + size);
    if (vunfuzz::Mode(2) == 1)
        ConnectAnswer(message);
    else
        Message(message);
    return 0;
}
