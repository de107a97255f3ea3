// The socket line of a session and the text of a 16-byte address.
#include <cstring>

#include "process/dptrc.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "tls/tls_internal.h"
#include "tls/tls_trace.h"

// Writes a socket's two ends as one trace line, seen from the session's own side.
// VunISSLTrcSocketInfo asks VunISSLGetSocketInfo for the line, which in turn has each 16-byte
// address made into text by the function below. IPv4 addresses held in the 16 bytes come out in
// dotted form, and the rest as bracketed hexadecimal groups.
VUN_UTF16* VunISSLSiAdrToStr(const unsigned char* a, VUN_UTF16* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return buffer;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr unsigned char kZero[12] = {};
    if (std::memcmp(a, kMapped, 12) == 0) {
        snprintfU(buffer, size, u"%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
    } else if (std::memcmp(a, kZero, 12) == 0 && (a[12] | a[13]) != 0) {
        // IPv4-compatible; ::1 and :: are not (as inet_ntop decides).
        snprintfU(buffer, size, u"::%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
    } else {
        // Leading zero groups fold into one ':'; later zero groups print as 0.
        VUN_UTF16 text[48];
        // The longest text, eight groups of four digits with seven colons and two brackets, takes
        // 41 units plus the terminator and fits in 48. As examples, ::1 gives "[::1]" and fe80::1
        // gives "[fe80:0:0:0:0:0:0:1]".
        int n = 0;
        text[n++] = u'[';
        bool written = false;
        for (int g = 0; g < 8; ++g) {
            // The bytes are in network order, high byte first: 0xfe and 0x80 make fe80.
            const unsigned value = (a[2 * g] << 8) | a[2 * g + 1];
            if (!written && value == 0) continue;
            if (!written && g > 0) text[n++] = u':';  // the leading zero groups
            if (g > 0) text[n++] = u':';
            n += snprintfU(text + n, 8, u"%x", value);
            written = true;
        }
        if (!written) text[n++] = u':', text[n++] = u':';  // the unspecified address
        text[n++] = u']';
        text[n] = 0;
        snprintfU(buffer, size, u"%s", text);
    }
    buffer[size - 1] = 0;
    return buffer;
}

// Returns the caller's buffer, or null when there is no buffer, no socket or no text. A Unix
// domain socket shows its path in place of addresses.
VUN_UTF16* VunISSLGetSocketInfo(SSSL_HDL_DESC* hdl, VUN_UTF16* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return nullptr;
    buffer[0] = 0;
    if (hdl->ni_hdl == NI_INVALID_HDL && hdl->si_sock_ref == nullptr) return nullptr;
    VUN_UTF16 label[32];
    if (hdl->ni_hdl != NI_INVALID_HDL) {
        snprintfU(label, 32, u"NI-hdl %ld", static_cast<long>(hdl->ni_hdl));
    } else {
        strcpyU(label, u"SI-sock");
    }
    if (hdl->uds_path != nullptr) {
        snprintfU(buffer, size, u"  SSL %.20s: unix domain socket=\"%.128s\"", label, hdl->uds_path);
    } else {
        // A server's own end is the server end.
        const bool server = hdl->role == SSSL_ROLE_SERVER;
        VUN_UTF16 local[64], peer[64];
        VunISSLSiAdrToStr(server ? hdl->server_addr : hdl->client_addr, local, 64);
        VunISSLSiAdrToStr(server ? hdl->client_addr : hdl->server_addr, peer, 64);
        int n = snprintfU(buffer, size, u"  SSL %.20s: local=%.64s:%u", label, local,
                          static_cast<unsigned>(server ? hdl->server_port : hdl->client_port));
        // The peer part is added whole or not at all. With 50 units written and a tail of 30, a
        // buffer of 81 takes it and one of 80 does not, since the terminator needs a place.
        if (n >= 0 && static_cast<size_t>(n) < size - 1) {
            VUN_UTF16 tail[96];
            const int t = snprintfU(tail, 96, u"  peer=%.64s:%u", peer,
                                    static_cast<unsigned>(server ? hdl->client_port : hdl->server_port));
            if (static_cast<size_t>(n + t) < size) strcpyU(buffer + n, tail);
        }
    }
    buffer[size - 1] = 0;
    return buffer[0] != 0 ? buffer : nullptr;
}

void VunISSLTrcSocketInfo(int level, SSSL_HDL_DESC* hdl) {
    // The level is tested first so that no text is built for a trace that is switched off. A
    // session without a socket prints nothing.
    if (ct_level < level) return;
    VUN_UTF16 line[320];
    if (VunISSLGetSocketInfo(hdl, line, 320) == nullptr) return;
    DpTrcAtLevel(sssltf.load(), level, u"%.256s\n", line);
}
