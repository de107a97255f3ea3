// Fuzz target for the header conversions: the input fills a buffer of a
// connection's size; its first four bytes choose the message length (0 to
// 32110), the own and the target version and the EBCDIC switch. The in-place
// conversions and the conversion into a caller's buffer must stay inside
// their buffers and answer 0 or one of their listed codes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ms/ms.h"
#include "process/process.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        ct_level = 0;
        return true;
    }();
    if (!started || size < 4) return 0;
    const int len = ((data[0] << 8) | data[1]) % (MS_BUFFER_LEN + 1);
    const unsigned char own = static_cast<unsigned char>(2 + (data[2] & 3));
    const unsigned char target = static_cast<unsigned char>(data[2] >> 4);
    msBufForeignCodePage = data[3] & 1;
    // The buffer holds exactly a connection's bytes: ASan sees every write past it.
    std::vector<unsigned char> msg(MS_BUFFER_LEN, 0);
    std::memcpy(msg.data(), data + 4, std::min(size - 4, msg.size()));

    std::vector<unsigned char> header(msg.begin(), msg.begin() + MS_HEADER_LEN);
    if (data[3] & 2)
        MsBufConvertToNet(reinterpret_cast<MSBUFFER*>(header.data()));
    else
        Check(MsBufConvertFromNet(reinterpret_cast<MSBUFFER*>(header.data())) <= 1);

    const std::vector<unsigned char> before = msg;
    std::vector<unsigned char> dst(MS_BUFFER_LEN, 0);
    unsigned char* out = nullptr;
    int newLen = -2;
    int rc = MsIConvertHeaderOut2(msg.data(), dst.data(), &out, len, &newLen, own, target);
    Check(rc == 0 || rc == MSEINVAL);
    Check(msg == before);
    if (rc == 0) Check(newLen >= 0 && newLen <= MS_BUFFER_LEN && (out == msg.data() || out == dst.data()));

    rc = MsIIConvertHeaderOut(msg.data(), msg.data(), len, &newLen, target);
    Check(rc == 0 || rc == MSEINVAL);
    if (rc == 0) Check(newLen >= 0 && newLen <= MS_BUFFER_LEN);

    std::memcpy(msg.data(), before.data(), msg.size());
    rc = MsIConvertHeaderIn(msg.data(), len, &newLen, own, msg[12]);
    Check(rc == 0 || rc == MSEHEADERINCOMPLETE || rc == MSEWRONGSERVER);
    if (rc == 0) Check(newLen >= 0 && newLen <= MS_BUFFER_LEN);
    if (rc == MSEHEADERINCOMPLETE) Check(newLen == -1);
    msBufForeignCodePage = 0;
    return 0;
}
