// Fuzz target for what a message server sends: the bytes arrive on the
// socket of an attached connection (a socket pair under an NI handle) and
// are received until the connection fails or nothing more comes. The first
// byte chooses the own and the negotiated version, the type mask, the own
// name, quiet mode and the EBCDIC switch. Every result must be a message's
// errno byte or a code of the receive, and no NI handle may outlive a detach.
#include <cstdint>

#include "ms/fuzz/fuzz_conn.h"

using ms_fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ms_fuzz::Started() || size < 1 || size > 200000) return 0;
    const unsigned char choice = data[0];
    MS_CONNECTION conn;
    conn.version_own = static_cast<unsigned char>(2 + (choice & 3) % 3);
    conn.version_neg = static_cast<unsigned char>(conn.version_own - ((choice >> 2) & 1));
    conn.msgtypes = (choice & 0x10) ? 0x05 : 0;
    if (choice & 0x20) {
        const char16_t name[] = u"CLIENT_77";
        for (int i = 0; i < 9; ++i) conn.myname[i] = name[i];
    }
    const unsigned char quiet = (choice >> 6) & 1;
    ms_fuzz::PeerBytes peer(&conn, data + 1, size - 1);
    if (!peer.ok()) return 0;
    msBufForeignCodePage = choice >> 7;
    for (int round = 0; round < 64 && conn.attached; ++round) {
        unsigned char* body = nullptr;
        int bodyLen = -1;
        unsigned char key[8];
        unsigned char flag = 0;
        VUN_UTF16 from[MS_NAME_LEN];
        const int rc = MsIReceive(&conn, &body, &bodyLen, key, &flag, from, 0, quiet);
        peer.drain();
        ErrClear();
        // A message's errno is any signed byte; the receive's own codes are among them or -100.
        Check((rc >= -128 && rc <= 127) || rc == MSENILAYER);
        if (rc == 0 || rc == MSEMOREDATA) Check(body != nullptr && bodyLen >= 0 && bodyLen <= MS_MAX_DATA);
        if (rc == MSENOMSG) break;
    }
    MsIDetach(&conn);
    msBufForeignCodePage = 0;
    return 0;
}
