// The headers of older servers (version 3, 70 bytes; version 2, 228 bytes)
// and the conversion of a message between them and version 4.
#include <cstring>

#include "ms/ms_internal.h"
#include "names/names.h"
#include "runtime/thread_slot.h"

namespace {

// Field offsets of the three layouts.
constexpr int kV4To = 14, kV4Types = 54, kV4Key = 58, kV4Flag = 66, kV4Iflag = 67, kV4From = 68,
              kV4Serv = 108;
constexpr int kV3To = 14, kV3Types = 34, kV3Key = 38, kV3Flag = 46, kV3Iflag = 47, kV3From = 48, kV3Serv = 68;
constexpr int kOldNameLen = 20;
constexpr int kV2Service = 88, kV2ServiceLen = 20;

// The converted message of MsIConvertHeaderOut: one per thread, so two
// connections on two threads never share it.
struct ConvertBuffer {
    unsigned char bytes[MS_BUFFER_LEN];
};
ThreadRecord<ConvertBuffer> g_convert_buffer;

void TraceTransform(const VUN_UTF16* who, int from, int to) {
    MsTrc(2, u"%s: transform data ( %d >> %d )\n", who, from, to);
}

// The port of a version-2 sender's service text, network order; 0 for "-",
// an empty text or a name the service cache does not know.
uint16_t V2ServicePort(const unsigned char* text) {
    VUN_UTF16 name[kV2ServiceLen + 1] = {};
    MsCpFromNet(name, kV2ServiceLen, nullptr, text, kV2ServiceLen);
    for (VUN_UTF16& c : name)
        if (c == u' ') c = 0;
    if (name[0] == 0 || name[0] == u'-') return 0;
    unsigned short port = 0;
    return NiServToNo(name, &port) == 0 ? port : 0;
}

int ConvertV3Up(unsigned char* msg, int len, int* newLen) {
    const int data = len - MS_V3_HEADER_LEN;
    unsigned char head[MS_V3_HEADER_LEN];
    std::memcpy(head, msg, sizeof head);
    std::memmove(msg + MS_HEADER_LEN, msg + MS_V3_HEADER_LEN, static_cast<size_t>(data));
    msg[13] = head[13];
    std::memcpy(msg + kV4To, head + kV3To, kOldNameLen);
    std::memset(msg + kV4To + kOldNameLen, ' ', MS_NAME_LEN - kOldNameLen);
    msg[kV4Types] = head[kV3Types];
    // Reserved, domain and support mask have no place in version 3: zero, so
    // no byte of the sender's name reads as a support bit.
    std::memset(msg + kV4Types + 1, 0, 3);
    std::memcpy(msg + kV4Key, head + kV3Key, MS_KEY_LEN);
    msg[kV4Flag] = head[kV3Flag];
    msg[kV4Iflag] = head[kV3Iflag];
    std::memcpy(msg + kV4From, head + kV3From, kOldNameLen);
    std::memset(msg + kV4From + kOldNameLen, ' ', MS_NAME_LEN - kOldNameLen);
    msg[kV4Serv] = head[kV3Serv];
    msg[kV4Serv + 1] = head[kV3Serv + 1];
    *newLen = data + MS_HEADER_LEN;
    return 0;
}

int ConvertV2Up(unsigned char* msg, int len, int* newLen) {
    const int data = len - MS_V2_HEADER_LEN;
    const uint16_t port = V2ServicePort(msg + kV2Service);
    msg[kV4Serv] = static_cast<unsigned char>(port >> 8);
    msg[kV4Serv + 1] = static_cast<unsigned char>(port);
    std::memmove(msg + MS_HEADER_LEN, msg + MS_V2_HEADER_LEN, static_cast<size_t>(data));
    *newLen = data + MS_HEADER_LEN;
    return 0;
}

}  // namespace

int MsIIConvertHeaderOut(const unsigned char* msg, unsigned char* dst, int len, int* newLen,
                         unsigned char target) {
    if (target >= 4) {
        if (newLen != nullptr) *newLen = len;
        return 0;
    }
    const int data = len - MS_HEADER_LEN;
    if (newLen == nullptr || data < 0 || data > MS_OLD_MAX_DATA) return MSEINVAL;
    const bool v2 = target <= 2;
    const int headLen = v2 ? MS_V2_HEADER_LEN : MS_V3_HEADER_LEN;
    // Built apart first: dst may be msg itself. Bytes no field takes stay 0.
    unsigned char head[MS_V2_HEADER_LEN] = {};
    std::memcpy(head, msg, 12);
    head[12] = v2 ? target : 3;
    head[13] = msg[13];
    std::memcpy(head + kV3To, msg + kV4To, kOldNameLen);
    head[kV3Types] = msg[kV4Types];
    std::memcpy(head + kV3Key, msg + kV4Key, MS_KEY_LEN);
    head[kV3Flag] = msg[kV4Flag];
    head[kV3Iflag] = msg[kV4Iflag];
    std::memcpy(head + kV3From, msg + kV4From, kOldNameLen);
    if (!v2) {
        head[kV3Serv] = msg[kV4Serv];
        head[kV3Serv + 1] = msg[kV4Serv + 1];
    }
    std::memmove(dst + headLen, msg + MS_HEADER_LEN, static_cast<size_t>(data));
    std::memcpy(dst, head, static_cast<size_t>(headLen));
    *newLen = headLen + data;
    return 0;
}

int MsIConvertHeaderOut2(const unsigned char* msg, unsigned char* dst, unsigned char** out, int len,
                         int* newLen, unsigned char own, unsigned char target) {
    if (target >= own || target >= 4) {
        if (out != nullptr) *out = const_cast<unsigned char*>(msg);
        if (newLen != nullptr) *newLen = len;
        return 0;
    }
    if (dst == nullptr) return MSEINVAL;
    TraceTransform(u"MsIConvertHeaderOut2", own, target);
    const int rc = MsIIConvertHeaderOut(msg, dst, len, newLen, target);
    if (rc == 0 && out != nullptr) *out = dst;
    return rc;
}

int MsIConvertHeaderOut(const unsigned char* msg, unsigned char** out, int len, int* newLen,
                        unsigned char own, unsigned char target) {
    if (target >= own || target >= 4)
        return MsIConvertHeaderOut2(msg, nullptr, out, len, newLen, own, target);
    ConvertBuffer* cvtbuf = g_convert_buffer.Mine();
    if (cvtbuf == nullptr) return MSENOMEM;
    TraceTransform(u"MsIConvertHeaderOut", own, target);
    const int rc = MsIIConvertHeaderOut(msg, cvtbuf->bytes, len, newLen, target);
    if (rc == 0 && out != nullptr) *out = cvtbuf->bytes;
    return rc;
}

int MsIConvertHeaderIn(unsigned char* msg, int len, int* newLen, unsigned char own,
                       unsigned char msgVersion) {
    if (msgVersion >= own || msgVersion >= 4) {
        *newLen = len;
        return 0;
    }
    TraceTransform(u"MsIConvertHeaderIn", msgVersion, own);
    const int headLen = msgVersion == 3 ? MS_V3_HEADER_LEN : MS_V2_HEADER_LEN;
    if (len < headLen) {
        *newLen = -1;
        return MSEHEADERINCOMPLETE;
    }
    // Old headers carry at most 10000 data bytes: more is no message server's.
    if (len - headLen > MS_OLD_MAX_DATA || len > MS_BUFFER_LEN) {
        *newLen = len;
        return MSEWRONGSERVER;
    }
    return msgVersion == 3 ? ConvertV3Up(msg, len, newLen) : ConvertV2Up(msg, len, newLen);
}
