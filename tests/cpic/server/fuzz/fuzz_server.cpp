// Fuzz targets for what a registered server reads, one per mode
// (support/fuzz/fuzz_mode.h):
//   1 the gateway's message that ends an accept's wait (a new conversation
//     with its SNC and distributed-trace blocks, a cancel, a ping, anything
//     else), read from exactly sized bytes by the registration's read;
//   2 datagrams on the wakeup channel: whatever arrives, no handle but the
//     ones the engine queued for closing is closed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "cpic/registered_server.h"
#include "cpic/select_set_internal.h"
#include "ni/api/ni_calls.h"
#include "ni/niwakeup.h"
#include "support/fuzz/fuzz_mode.h"

namespace {

// A handle number NI never hands out here: every NI call on it fails.
constexpr NI_HDL kFakeHdl = 9999990;

void Start() {
    static bool done = [] {
        int rc = 0;
        STInitGlobals(&rc, 0, nullptr, 0);
        STIInitSelSet(nullptr);
        return true;
    }();
    (void)done;
}

// Every slot back to free, so that the next input starts alike.
void ResetAll() {
    const int n = conv_proto_count.load();
    for (int i = 0; i < n; ++i) {
        CONV_PROTO* s = CpicSlot(i);
        if (s->in_use.load() != 0) STIInitConvProto(s, 1);
    }
}

const uint8_t* input = nullptr;
size_t input_size = 0;
bool given = false;

int Read(NI_HDL, unsigned char* buffer, int length, int, int* read, int) {
    if (given || length < 0) {
        *read = 0;
        return NIETIMEOUT;
    }
    given = true;
    size_t n = input_size < size_t(length) ? input_size : size_t(length);
    if (n > 0) std::memcpy(buffer, input, n);
    *read = int(n);
    return 0;
}
int Write(NI_HDL, const unsigned char*, int length, int, int* written, int) {
    *written = length;
    return 0;
}
int Close(NI_HDL, int) { return 0; }

void Incoming(const uint8_t* data, size_t size) {
    Start();
    std::vector<uint8_t> copy(data, data + size);  // an exactly sized heap area
    input = copy.data();
    input_size = size;
    given = false;
    int index = -1;
    if (STIGetNewConv(u"fuzz", &index) != CM_OK) std::abort();
    CONV_PROTO* reg = CpicSlot(index);
    reg->gw_hdl = reg->io_hdl = kFakeHdl;
    reg->hdr_version = 6;
    reg->hdr_len = 80;
    reg->protocol = 7;
    reg->first_call_state = 3;
    reg->reg_state = REG_WAITING;
    reg->select_served = 1;
    reg->read_fn = Read;
    reg->write_fn = Write;
    reg->close_fn = Close;
    unsigned char reg_id[8];
    CpicRegConvId(reg_id, 1, kFakeHdl);
    CpicIdStore(reg->gw_conv_id_bits, reg_id);
    CpicSlotAssignId(reg, reg_id);
    unsigned char id[8];
    int rc = 0;
    int result = VUN_CMACCPTP3(kFakeHdl, 1, id, nullptr, &rc);
    if (result != rc) std::abort();
    if (result == CM_OK) {
        CONV_PROTO* conv = STISearchConv(id, 0, 0);
        if (conv == nullptr || conv->reg_hook != index || conv->first_call_state != 2) std::abort();
        STDEAL(id, nullptr);
    }
    ResetAll();
}

void Wakeup(const uint8_t* data, size_t size) {
    Start();
    if (size > 256) return;
    // A registration whose slot the requests may name.
    int index = -1;
    if (STIGetNewConv(u"fuzz", &index) != CM_OK) std::abort();
    CONV_PROTO* reg = CpicSlot(index);
    reg->select_served = 1;
    NI_HDL server = cpic_server_nihdl.load();
    NiWakeupExec2(cpic_wakeup_client, data, uint32_t(size));
    VUN_CMLISTEN(0, nullptr);
    for (int hdl = 0, i = 0; hdl != -1 && i < 8; ++i) VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr);
    int sock = -1;
    // The channel's own handle is never closed by a request.
    if (NiHdlToSock(server, &sock) != 0) std::abort();
    ResetAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (vunfuzz::Mode(2) == 1)
        Incoming(data, size);
    else
        Wakeup(data, size);
    return 0;
}
