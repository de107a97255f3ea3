// Fuzz target for the replies the client reads on its own: the bytes arrive
// on an attached connection (fuzz_conn.h). The first byte picks the reader
// and its switches: the login reply of a record waiting in MS_AS_LOGIN
// (with a J2EE reply buffer), the admin-opcode exchange, the release
// information with a subsystem number, the server-list loop over -28
// continuations, or MsConvMsxxlist alone on one entry of any version.
// Every result must be 0 or a code the reader lists, nothing may be read
// outside a reply or written outside a buffer, and no handle may outlive a
// detach.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ms/fuzz/fuzz_conn.h"
#include "runtime/u16string.h"

using ms_fuzz::Check;

namespace {

// A code of the client or of the server (MSOP_*, a byte).
bool Listed(int rc) { return (rc >= -128 && rc <= 255) || rc == MSENILAYER || rc == MSENIQUEUE; }

void Login(MS_CONNECTION* conn, unsigned char choice) {
    // The record as the attach leaves it after writing the login; a retry
    // or an old login goes to a port that refuses.
    conn->atstate = MS_AS_LOGIN;
    conn->ms_timeL = 0;
    conn->mshost = strdupU16(u"127.0.0.1");
    conn->msserv = strdupU16(u"1");
    MsIEnableOldConnect((choice & 0x20) ? 0 : 1);
    conn->msgtypes = (choice & 0x08) ? 1 : 0;
    conn->version_neg = (choice & 0x10) ? 3 : 4;
    // Only a login of version 4 takes the reply's data.
    const bool takesData = conn->version_neg == 4;
    std::vector<unsigned char> reply(MS_MAX_DATA);
    int replyLen = -1;
    const int rc = MsIAttachEx(conn, u"-", u"-", conn->msgtypes, u"127.0.0.1", u"1", 4, 0, nullptr, 0, 0, 0,
                               MS_J2EE_LOGIN, nullptr, 0, reply.data(), &replyLen, nullptr, 0, nullptr, 0);
    Check(Listed(rc));
    if (rc == 0 && takesData) Check(replyLen >= 0 && replyLen <= MS_MAX_DATA);
}

void Exchange(MS_CONNECTION* conn, unsigned char choice) {
    const unsigned char request[4] = {static_cast<unsigned char>((choice & 0x08) ? MS_SERVER_LST : MS_NOOP),
                                      0, 1, 0};
    unsigned char* reply = nullptr;
    int len = -1;
    const int rc = MsOpSendReceive(conn, request[0], request, 4, &reply, &len, 1, 0, MS_REQUEST);
    Check(Listed(rc));
    if (rc >= 0)
        Check(reply != nullptr && len >= MS_INFO_HEAD_LEN && len <= MS_MAX_DATA && reply[0] == request[0]);
}

void Release(MS_CONNECTION* conn) {
    int subsystem = 77;
    const int rc =
        MsISetRelInfoForClient(conn, u"CLIENT_A", u"R1", 1, 2, 3, &subsystem, 1, 0, nullptr, nullptr);
    Check(Listed(rc));
    if (rc != 0) Check(subsystem == 77);
}

void List(MS_CONNECTION* conn, unsigned char choice) {
    MSXXLIST* list = nullptr;
    int count = -1;
    const int rc = MsIClientList(conn, &list, &count, 0, choice & 0x08, choice & 0x10,
                                 (choice & 0x20) ? MS_SERVER_LST_SUBSYSTEM : MS_SERVER_LST);
    Check(Listed(rc));
    Check(count >= 0 && count <= MS_LIST_MAX_ENTRIES && count <= conn->server_list_room);
    Check(count == 0 || list == conn->server_list);
    unsigned sum = 0;  // every entry handed out is readable
    for (int i = 0; i < count; ++i) sum += list[i].msgtypes + list[i].servno[0] + list[i].sysservice[3];
    Check(sum < 0xFFFFFFFF);
}

void Convert(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const unsigned char version = data[1];
    // Exactly the bytes of the version's entry (none for a version without one).
    const size_t need = version == 1 || version > 100 ? 67
                        : version == 2                ? 115
                        : version == 3                ? 150
                        : version == 4                ? 160
                                                      : 0;
    std::vector<unsigned char> wire(data + 2, data + size);
    wire.resize(need);
    MSXXLIST entry;
    const int rc = MsConvMsxxlist(&entry, 4, wire.data(), version);
    Check(rc == 0 || rc == MSEINTERN);
    Check(rc != 0 || (version >= 1 && version <= 4) || version > 100);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ms_fuzz::Started() || size < 1 || size > 200000) return 0;
    const unsigned char choice = data[0];
    if ((choice & 7) >= 4) {
        Convert(data, size);
        return 0;
    }
    MS_CONNECTION conn;
    ms_fuzz::PeerBytes peer(&conn, data + 1, size - 1);
    if (!peer.ok()) return 0;
    switch (choice & 3) {
        case 0:
            Login(&conn, choice);
            break;
        case 1:
            Exchange(&conn, choice);
            break;
        case 2:
            Release(&conn);
            break;
        default:
            List(&conn, choice);
            break;
    }
    peer.drain();
    MsIDetach(&conn);
    MsIReset(&conn);
    return 0;
}
