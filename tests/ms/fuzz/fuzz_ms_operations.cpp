// Fuzz target for the readers of the client-text, counter, administration,
// client-control, alternate-address, profile-value, state and virtual-host
// opcodes and of the cluster statistics: the
// first byte picks the operation (and its switches), the second is the
// reply's retcode, the rest the reply's body after its head. The reply
// arrives as one message from MSG_SERVER on an attached connection
// (fuzz_conn.h). Every result must be 0 or a listed code, nothing may be
// read outside the reply, and outputs stay untouched on a failure.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ms/fuzz/fuzz_conn.h"
#include "runtime/u16string.h"

using ms_fuzz::Check;
using ms_fuzz::Touch;

namespace {

// Admits both readings of a one-byte code: signed ones go down to -128, unsigned ones up to 255. A
// byte 0xF0 passes as -16 and as 240.
bool Listed(int rc) { return rc >= -128 && rc <= 255; }

// Indexed by the same operation number as the switch in Run, so the order here must follow the
// case labels. Opcodes repeat because several operations share MS_GET_PROPERTY; entry 17 belongs
// to the default branch.
constexpr unsigned char kOpcodes[] = {
    MS_GET_HWID,       MS_GET_TXT,       MS_GET_PROPERTY, MS_GET_PROPERTY,   MS_COUNTER_GET,  MS_COUNTER_LST,
    MS_COUNTER_CREATE, MS_GET_STATISTIC, MS_OPEN_REQ_LST, MS_NITRACE_SETGET, MS_GET_PROPERTY, MS_GET_PROPERTY,
    MS_GET_PROPERTY,   MS_CHECK_ACL,     MS_GET_PROPERTY, MS_GET_PROPERTY,   MS_GET_PROPERTY, MS_DUMP_INFO};
constexpr int kOperations = sizeof kOpcodes;

// The reply as NI frames it: length, a version-4 header to "-" from
// MSG_SERVER (msflag reply), the head and the body.
std::vector<unsigned char> Frame(unsigned char opcode, unsigned char retcode, const uint8_t* body, size_t n) {
    // Everything not set below stays zero. The length is big-endian and leaves out its own four
    // bytes: a 6-byte body gives 120, sent as 00 00 00 78.
    std::vector<unsigned char> m(4 + 110 + 4, 0);
    const uint32_t len = static_cast<uint32_t>(110 + 4 + n);
    m[0] = static_cast<unsigned char>(len >> 24);
    m[1] = static_cast<unsigned char>(len >> 16);
    m[2] = static_cast<unsigned char>(len >> 8);
    m[3] = static_cast<unsigned char>(len);
    unsigned char* h = m.data() + 4;
    // Twelve bytes take the eleven characters and their terminating zero.
    std::memcpy(h, "**MESSAGE**", 12);
    h[12] = 4;
    // Names are 40 bytes padded with blanks, so the fill has to come before the name is written
    // over it.
    std::memset(h + 14, ' ', 40);
    h[14] = '-';
    h[57] = 1;
    h[66] = MS_REPLY;
    h[67] = MS_SEND_NAME;
    std::memset(h + 68, ' ', 40);
    std::memcpy(h + 68, "MSG_SERVER", 10);
    unsigned char* head = h + 110;
    head[0] = opcode;
    head[1] = retcode;
    head[2] = 1;
    // Must stay last: growing the vector may move its storage, which would leave h and head
    // dangling.
    m.insert(m.end(), body, body + n);
    return m;
}

// Runs one operation on the attached connection and checks its outputs against the markers set
// beforehand. The operation is choice % 18, so the switch bits are tied to it: 0 and 18 both run
// case 0, but only 18 has bit 0x10 set.
void Run(MS_CONNECTION* conn, int op, unsigned char choice) {
    int rc = 0;
    int a = -7, b = -7;
    switch (op) {
        case 0: {
            VUN_UTF16* hwid = nullptr;
            rc = MsIGetHardwareId(conn, choice & 0x10, &hwid, 1, 0, nullptr, nullptr);
            // The result points into the connection's own buffer, so it is not freed here.
            Check(rc == 0 ? hwid == conn->hwidbuf && hwid[MS_HWID_LEN] == 0 : hwid == nullptr);
            break;
        }
        case 1:
        case 2: {
            VUN_UTF16* text = nullptr;
            rc = MsIGetTextFromClient(conn, u"APP1", &text, &a, 1, 0, nullptr, nullptr, op == 2);
            Check(rc == 0 ? text == conn->loc_text && a >= 0 && a <= MS_CLIENT_TEXT_LEN : a == -7);
            break;
        }
        case 3: {
            VUN_UTF16* release = nullptr;
            unsigned c = 7;
            rc = MsIGetRelInfoFromClient(conn, u"APP1", &release, &a, &b, &c, 1, 0, nullptr, nullptr);
            Check(rc == 0 ? release == conn->loc_release : a == -7 && b == -7 && c == 7);
            break;
        }
        case 4: {
            VUN_UTF16 id[64] = u"ctr";
            rc = MsIGetCounter(conn, id, &a, &b, 1, 0, nullptr, nullptr);
            // Unlike most cases here, a failure has to leave zeros in both numbers, not the -7
            // markers.
            Check(rc == 0 || (a == 0 && b == 0));
            break;
        }
        case 5: {
            MS_COUNTER_1* entries = nullptr;
            rc = MsILstCounter(conn, &a, &b, &entries, 1, 0, nullptr, nullptr);
            // Looking at the last entry's terminator makes the sanitizer confirm that the array
            // really holds b entries.
            if (rc == 0 && b > 0) Check(entries != nullptr && entries[b - 1].id[MS_COUNTER_ID_LEN] == 0);
            std::free(entries);
            break;
        }
        case 6: {
            VUN_UTF16 id[64] = u"ctr";
            rc = MsICreateCounter(conn, id, 1, 0, 1, 0, nullptr, nullptr);
            break;
        }
        case 7: {
            const unsigned char* record = nullptr;
            rc = MsIGetStatistik(conn, &record, 1, 0, nullptr, nullptr);
            // Touches the furthest byte expected of the record, whose extent depends on its second
            // byte. A record starting with 0 is left alone.
            if (rc == 0 && record[0] != 0) Touch(&record[record[1] >= 3 ? 1275 : 1211]);
            break;
        }
        case 8: {
            const unsigned char* list = nullptr;
            rc = MsILstOpenRequests(conn, &a, &list, 1, 0, nullptr, nullptr);
            if (rc == 0 && a > 0) Touch(&list[a * MS_OPEN_REQUEST_LEN - 1]);
            break;
        }
        case 9: {
            unsigned char on = 9;
            rc = MsISetGetNiTrace(conn, u"APP1", 0, 0, &on, 1, 0, nullptr, nullptr);
            Check(rc == 0 || on == 9);
            break;
        }
        case 10: {
            NI_NODEADDR* l6 = nullptr;
            NI_IPv4ADDR* l4 = nullptr;
            rc = MsIGetAltIpadr(conn, u"APP1", &a, &l6, &b, &l4, 1, 0, nullptr, nullptr);
            // Each array must be null exactly when its count is 0. Both belong to the caller, and
            // free accepts null.
            if (rc == 0) Check((a == 0) == (l6 == nullptr) && (b == 0) == (l4 == nullptr));
            std::free(l6);
            std::free(l4);
            break;
        }
        case 11: {
            VUN_UTF16 value[64];
            // Goes in as the room in units and comes back as the text length. Choice 245 runs this
            // case with room 16, so the longest text is 15 units plus the terminator.
            int size = 1 + (choice >> 4);
            rc = MsIGetProfileValue(conn, u"ms_x", value, &size, 1, 0, nullptr, nullptr);
            if (rc == 0) Check(size >= 0 && size <= 15 && value[size] == 0);
            break;
        }
        case 12: {
            unsigned char services[16];
            // The room is 0 to 15 entries, within the array; choice 12 asks with no room at all.
            rc = MsIGetService(conn, u"APP1", choice >> 4, &a, services, 1, 0, nullptr, nullptr);
            if (rc == 0) Check(a <= (choice >> 4));
            break;
        }
        case 13: {
            VUN_UTF16* text = nullptr;
            // The check's result is the server's 16-bit number.
            rc = MsIIsAllowed(conn, nullptr, &text, 1, 0);
            if (text != nullptr) Check(rc == MSOP_ACCESS_DENIED);
            std::free(text);
            Check(rc >= -32768 && rc <= 32767);
            // Leaves before the common check at the end, since a 16-bit result may lie outside the
            // range Listed accepts.
            return;
        }
        case 14: {
            VUN_UTF16* text = nullptr;
            rc = MsIGetTcpInfo(conn, u"APP1", &text, 1, 0);
            Check(rc == 0 ? text != nullptr : text == nullptr);
            std::free(text);
            break;
        }
        case 15: {
            unsigned char flag = 9;
            const int timeL = conn->ms_timeL;
            // This call takes no timing arguments, unlike its neighbours, so the connection's
            // value is set to 0 for its duration and then put back.
            conn->ms_timeL = 0;
            rc = MsIIsSystemSuspended(conn, &flag);
            conn->ms_timeL = timeL;
            Check(rc == 0 || flag == 9);
            break;
        }
        case 16: {
            VUN_UTF16 host[16];
            const int hostSize = 1 + (choice >> 4);
            // The fill shows whether a failed call wrote to the host; on success a terminator must
            // lie within hostSize, at most the whole array.
            std::fill(std::begin(host), std::end(host), u'#');
            NI_NODEADDR node{};
            NI_IPv4ADDR v4{};
            uint16_t port = 7;
            rc = MsIGetVirtHost(conn, u"APP1", 7, 20, host, hostSize, &node, &v4, &port, 1, 0, nullptr,
                                nullptr);
            if (rc == 0)
                Check(strnlenU16(host, static_cast<size_t>(hostSize)) < static_cast<size_t>(hostSize));
            if (rc != 0) Check(port == 7 && host[0] == u'#');
            break;
        }
        default: {
            // The cluster statistics: at most size units, nothing behind them.
            VUN_UTF16 text[40];
            // Choices reaching this branch run from 17 to 251, so n is 3 to 32 and text[n], the
            // guard unit checked below, stays inside the 40 units.
            const int n = 1 + (choice >> 3);
            std::fill(std::begin(text), std::end(text), u'#');
            const int timeL = conn->ms_timeL;
            conn->ms_timeL = 0;
            rc = MsIGetJ2EEClusterStatistics(conn, text, n);
            conn->ms_timeL = timeL;
            Check(text[n] == u'#');
            if (rc != 0) Check(text[0] == u'#');
            break;
        }
    }
    Check(Listed(rc));
}

}  // namespace

// Turns one input into a framed reply, lets one operation read it, and tears the connection down.
// Two bytes are the minimum because the operation and the retcode are read unconditionally.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ms_fuzz::Started() || size < 2 || size > 40000) return 0;
    const int op = data[0] % kOperations;
    const std::vector<unsigned char> wire = Frame(kOpcodes[op], data[1], data + 2, size - 2);
    MS_CONNECTION conn;
    // The constructor already sends the reply and closes the writing side, so it is waiting before
    // the operation writes its request, and no second thread is needed. Declared after conn, peer
    // is destroyed first.
    ms_fuzz::PeerBytes peer(&conn, wire.data(), wire.size());
    if (!peer.ok()) return 0;
    Run(&conn, op, data[0]);
    peer.drain();
    // Has to happen before peer goes out of scope, because its destructor traps if the handle
    // still maps to a socket. Results pointing into the connection were checked in Run, before
    // this cleanup.
    MsIDetach(&conn);
    MsIReset(&conn);
    MsIFreeOpResults(&conn);
    return 0;
}
