// Fuzz target for the statistics text and the admin-block replies: with the
// first byte's top bit clear, any record bytes (cut or zero-filled to the
// record's size) into a buffer of any size through MsCnvtStatistik2Buffer:
// the text stays within the buffer, terminated, its length + 1 the result.
// With it set, the rest is the data of an admin block arriving on an
// attached connection (fuzz_conn.h) as the answer to a profile value or the
// time information: results are listed codes, nothing is written outside
// the caller's buffers.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ms/fuzz/fuzz_conn.h"
#include "runtime/u16string.h"

using ms_fuzz::Check;

namespace {

bool Listed(int rc) { return (rc >= -128 && rc <= 255) || rc == MSENILAYER || rc == MSENIQUEUE; }

// A version-4 admin message (msflag 4, msiflag 5) from "MSG_SERVER", framed.
std::string Framed(const uint8_t* data, size_t size) {
    std::string m("**MESSAGE**\0", 12);
    m += '\x04';
    m += '\0';
    m += '-' + std::string(39, ' ');
    m += std::string(4, '\0');
    m += std::string(8, '\0');
    m += "\x04\x05";
    m += "MSG_SERVER" + std::string(30, ' ');
    m += std::string(2, '\0');
    m.append(reinterpret_cast<const char*>(data), size);
    const uint32_t n = static_cast<uint32_t>(m.size());
    std::string out;
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(n >> s);
    return out + m;
}

void Statistics(unsigned char choice, const uint8_t* data, size_t size) {
    std::vector<unsigned char> record(data, data + (size < MS_STAT_NET_LEN ? size : MS_STAT_NET_LEN));
    record.resize(MS_STAT_NET_LEN);
    const int units = 1 + choice * 37;
    std::vector<VUN_UTF16> buf(static_cast<size_t>(units) + 1, 0x5A5A);
    int len = units;
    const int rc = MsCnvtStatistik2Buffer(record.data(), buf.data(), &len);
    Check(rc == len && rc >= 1 && rc <= units);
    Check(strnlenU16(buf.data(), static_cast<size_t>(units)) == static_cast<size_t>(rc - 1));
    Check(buf[static_cast<size_t>(units)] == 0x5A5A);
}

void AdminReply(unsigned char choice, const uint8_t* data, size_t size) {
    const std::string wire = Framed(data, size);
    MS_CONNECTION conn;
    conn.ms_timeL = 0;
    ms_fuzz::PeerBytes peer(&conn, reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    if (!peer.ok()) return;
    if (choice & 0x40) {
        VUN_UTF16 text14[15], text6[7];
        text14[14] = text6[6] = 0x5A5A;
        int64_t n1 = 0;
        int n2 = 0;
        Check(Listed(MsIAdGetTimeInfo(&conn, text14, &n1, text6, &n2)));
        Check(text14[14] == 0x5A5A && text6[6] == 0x5A5A);
    } else {
        const int size = 1 + (choice & 0x3F) * 4;
        std::vector<VUN_UTF16> value(static_cast<size_t>(size) + 1, 0x5A5A);
        const int rc = MsIAdGetProfileValue(&conn, u"VUN_RELEASE", value.data(), size, (choice & 1) ? 79 : 1);
        Check(Listed(rc));
        Check(value[static_cast<size_t>(size)] == 0x5A5A);
        if (value[0] != 0x5A5A)
            Check(strnlenU16(value.data(), static_cast<size_t>(size)) < static_cast<size_t>(size));
    }
    peer.drain();
    MsIDetach(&conn);
    MsIReset(&conn);
    MsIFreeOpResults(&conn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ms_fuzz::Started() || size < 1 || size > 40000) return 0;
    if (data[0] & 0x80)
        AdminReply(data[0], data + 1, size - 1);
    else
        Statistics(data[0], data + 1, size - 1);
    return 0;
}
