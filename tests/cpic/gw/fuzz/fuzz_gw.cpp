// Fuzz targets for what the gateway layer reads from the gateway, one per
// mode (support/fuzz/fuzz_mode.h):
//   1 a connect answer (GwIConnCheckAnsw, both buffer versions);
//   2 a message read from the gateway: its parameter block checked in an
//     area of exactly its size and widened in one with room for the whole
//     block (GwCheckReceivedVunParams), the header trace and the masked dump;
//   3 a reply read through a slot's read function (STIAsRcvFromGw): the
//     header checks, the partner's error record and the data moved into a
//     destination of exactly the capacity the first two bytes ask for; then
//     the same bytes drained before a close (STIReadPendingData).
// Every input sits in an exact-size heap area, so a read past it is reported.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/gateway_io.h"
#include "cpic/gw/message_exchange.h"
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

// The same bytes in an area with room for the whole block, so that an older
// form is widened; a result must stay inside the area and behind the header.
void Widen(const std::vector<unsigned char>& input) {
    std::vector<unsigned char> area(std::max<size_t>(input.size(), appc::kLen) + vunparams::kLen);
    std::copy(input.begin(), input.end(), area.begin());
    int length = static_cast<int>(input.size());
    int block = -1;
    int rc = GwCheckReceivedVunParams(area.data(), static_cast<int>(area.size()), &length, &block);
    if (rc == 0 && (length < static_cast<int>(input.size()) || length > static_cast<int>(area.size()) ||
                    block < 0 || (block > 0 && block > length - appc::kLen)))
        __builtin_trap();
}

// The reply as NI would hand it out: pieces of at most the length asked,
// NIETOO_SMALL while a rest stays, then nothing more (a time-out).
const unsigned char* reply_at = nullptr;
size_t reply_left = 0;
int ReplyRead(NI_HDL, unsigned char* buffer, int length, int, int* read, int) {
    if (reply_left == 0) {
        *read = 0;
        return NIETIMEOUT;
    }
    const size_t n = std::min(reply_left, static_cast<size_t>(length));
    std::memcpy(buffer, reply_at, n);
    reply_at += n;
    reply_left -= n;
    *read = static_cast<int>(n);
    return reply_left > 0 ? NIETOO_SMALL : 0;
}

// Input: 2 bytes capacity, 1 byte header version, then the reply.
void Reply(const std::vector<unsigned char>& input) {
    if (input.size() < 3 || input.size() - 3 > size_t(GW_RCV_AREA_LEN)) return;
    tf = sink();
    ct_level = 2;
    CONV_PROTO slot{};
    slot.trace_level = 2;
    slot.trace_file = sink();
    slot.trace_raw = 1;
    slot.trace_appchdr = 1;
    slot.gw_hdl = 1;
    slot.io_hdl = -1;
    slot.hdr_version = static_cast<unsigned char>(input[2] % 7);
    slot.hdr_len = GwHdrLen2(slot.hdr_version);
    slot.read_fn = ReplyRead;
    slot.read_fn_name = u"ReplyRead";
    std::vector<unsigned char> reply(input.begin() + 3, input.end());
    std::vector<unsigned char> area(GW_RCV_AREA_LEN);
    std::vector<unsigned char> data(static_cast<size_t>(input[0] << 8 | input[1]));
    int received = 0, cpic_rc = 0;
    unsigned char pings = 0;
    reply_at = reply.data();
    reply_left = reply.size();
    STIAsRcvFromGw(&slot, area.data(), data.data(), static_cast<int>(data.size()), &received, 1000, &pings,
                   &cpic_rc);
    reply_at = reply.data();
    reply_left = reply.size();
    STIReadPendingData(&slot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 40000) return 0;
    std::vector<unsigned char> message(data, data + size);
    switch (vunfuzz::Mode(3)) {
        case 1:
            ConnectAnswer(message);
            break;
        case 2:
            Message(message);
            Widen(message);
            break;
        default:
            Reply(message);
            break;
    }
    return 0;
}
