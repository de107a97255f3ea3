// Fuzz targets for what the CPI-C layer reads from files and partners, one
// per mode (support/fuzz/fuzz_mode.h):
//   1 side-information lines: STIReadSideInfoLine and STIDestFound on units;
//   2 a whole side-information file through STIReadSideInfo, traced;
//   3 a partner's free-text error record (VUN_CMCERR) and wire fields
//     (StCpyNetToUc, StConvNetToUc);
//   4 a reply to a receive in the conversation buffer: its length fields
//     against what arrived, and every piece handed out into a caller's
//     buffer of exactly the requested size;
//   5 the program's start word as units: the own name cut out of it in place
//     (CMGetDest), and the word read as a decimal setting.
// Every input sits in an exact-size heap area, so a read past it is reported.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpic/cpic_internal.h"
#include "cpic/data_road.h"
#include "runtime/u16string.h"
#include "support/fuzz/fuzz_mode.h"
#include "support/temp_dir.h"

namespace {

void Lines(const uint8_t* data, size_t size) {
    if (size < 2) return;
    std::vector<VUN_UTF16> units(size / 2);
    std::memcpy(units.data(), data, units.size() * 2);
    size_t start = 0;
    for (size_t i = 0; i <= units.size(); ++i) {
        if (i < units.size() && units[i] != u'\n' && i - start < 256) continue;
        size_t n = i - start;
        std::vector<VUN_UTF16> line(units.begin() + long(start), units.begin() + long(i));
        for (VUN_UTF16& u : line) u = u == 0 ? u'0' : u;
        line.push_back(0);
        std::vector<VUN_UTF16> key(n + 1), value(n + 1);
        if (STIReadSideInfoLine(key.data(), value.data(), line.data())) {
            if (strlenU16(key.data()) > n || strlenU16(value.data()) > n) std::abort();
            STIDestFound(key.data(), value.data(), 0, nullptr);
            STIDestFound(value.data(), key.data(), 0, nullptr);
        }
        start = i + 1;
    }
}

void File(const uint8_t* data, size_t size) {
    // One file for the whole run, removed at its end.
    static vuntest::TempFile file("cpic_fuzz_sideinfo");
    static const bool named = setenv("SIDE_INFO", file.path().c_str(), 1) == 0;
    const int fd = file.fd();
    if (!named || fd < 0) return;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return;
    VUN_UTF16 lu[129], tp[65], host[130], serv[21], proto[2];
    unsigned char mode = 0;
    int trace = 0;
    int16_t keep = 0;
    CPIC_SI keys[] = {
        {u"LU", 2, lu, 128, CPIC_SI_STRING, 0, 0, 0},
        {u"TP", 2, tp, 64, CPIC_SI_STRING, 0, 0, 0},
        {u"GWHOST", 6, host, 129, CPIC_SI_STRING, 0, 0, 0},
        {u"GWSERV", 6, serv, 20, CPIC_SI_STRING, 0, 0, 0},
        {u"PROTOCOL", 8, proto, 1, CPIC_SI_STRING, 0, 0, 0},
        {u"SNC_MODE", 8, &mode, 0, CPIC_SI_DIGIT, 0, 0, 0},
        {u"CPIC_TRACE", 10, &trace, 0, CPIC_SI_INT, 0, 0, 0},
        {u"KEEP_SESSION", 12, &keep, 0, CPIC_SI_SHORT, 0, 0, 0},
        {nullptr, 0, nullptr, 0, 0, 0, 0, 0},
    };
    // Traced at the highest level, so every value read passes the trace's
    // formatting too.
    static FILE* sink = std::fopen("/dev/null", "w");
    int vunrc = 0;
    STIReadSideInfo(nullptr, u"TEST_5", keys, 0, &vunrc, 3, sink);
    if (keys[0].found != 0 && strlenU16(lu) > 128) std::abort();
    if (keys[3].found != 0 && strlenU16(serv) > 20) std::abort();
}

void Partner(const uint8_t* data, size_t size) {
    auto* copy = static_cast<unsigned char*>(std::malloc(size + 1));
    std::memcpy(copy, data, size);
    int length = int(size);
    const VUN_UTF16* text = VUN_CMCERR(copy, &length);
    if (text != nullptr && (length < 0 || length > CPIC_CERR_MAX_UNITS)) std::abort();
    for (int i = 0; text != nullptr && i < length; ++i) (void)text[i];
    int n = int(size);
    std::vector<VUN_UTF16> out(16);
    int written = 0;
    for (unsigned flags = 0; flags < 4; ++flags) {
        int rc = StCpyNetToUc(out.data(), &written, int(out.size()), copy, n, flags & 1, flags >> 1);
        if ((rc == 0 || rc == 32) && (written < 0 || written > int(out.size()))) std::abort();
        const VUN_UTF16* conv = StConvNetToUc(copy, n, 1, flags >> 1);
        if (strnlenU16(conv, size + 2) > size + 1) std::abort();
    }
    std::free(copy);
}

// Input: 2 bytes requested length, 1 byte local-buffer switch, then the reply
// as it arrived (header and data).
void Reply(const uint8_t* data, size_t size) {
    if (size < 3 || size - 3 > size_t(GW_RCV_AREA_LEN)) return;
    const int requested = (data[0] << 8 | data[1]) % (cpicdata::kMaxData + 1);
    std::vector<unsigned char> buffer(CPIC_BUFFER_SIZE);
    unsigned char dt[CPIC_DT_BLOCK_SIZE] = {};
    CONV_PROTO slot{};
    slot.buffer = buffer.data();
    slot.dt_block = dt;
    slot.hdr_len = 80;
    slot.conn_idx = -1;
    slot.use_local_buffer = data[2] & 1;
    std::memcpy(buffer.data() + cpicdata::kHeaderAt, data + 3, size - 3);
    const int received = int(size - 3);
    int rc = size >= 3 + 36 ? GwGetInt32(data + 3 + 32) : 0;
    // Codes that release the slot need the slot table.
    if (cpicdata::EndsConversation(rc)) rc = 0;
    std::vector<unsigned char> out(static_cast<size_t>(requested));
    int data_received = 0, length = 0, status = 0, rts = 0;
    const cpicdata::ReceiveOut caller{out.data(), requested, &data_received, &length, &status, &rts, false};
    const unsigned char id[8] = {};
    bool fresh = true;
    for (int pieces = 0; pieces < 40; ++pieces) {
        if (!slot.use_local_buffer && !fresh) break;
        rc = cpicdata::CompleteReceive(&slot, id, u"fuzz", rc, received, fresh, false, caller);
        if (length < 0 || length > requested) std::abort();
        fresh = false;
        if (slot.offset == 0) break;
    }
}

void StartWord(const uint8_t* data, size_t size) {
    const size_t n = size / 2;
    auto* path = static_cast<VUN_UTF16*>(std::malloc((n + 1) * sizeof(VUN_UTF16)));
    std::memcpy(path, data, n * 2);
    path[n] = 0;
    VUN_UTF16* start = path;
    const VUN_UTF16* name = CMGetDest(&start);
    if (name == nullptr || name < path || name > path + strlenU16(path)) std::abort();
    (void)CpicDecimalSetting(path);
    std::free(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    switch (vunfuzz::Mode(5)) {
        case 1:
            Lines(data, size);
            break;
        case 2:
            File(data, size);
            break;
        case 3:
            Partner(data, size);
            break;
        case 4:
            Reply(data, size);
            break;
        default:
            StartWord(data, size);
            break;
    }
    return 0;
}
