// Fuzz target for the readers of the opcode operations: the first byte picks
// an operation (logon entry, group SNC entry, host name, system ID, FQDN
// list, key by name, key by address, name by address) and its sizes, the rest is its reply's data (the
// opcode byte forced to the request's) arriving on an attached connection
// (fuzz_conn.h) under a header typed from the header table. Every result
// must be 0 or a listed code; on failure the outputs stay as they were;
// nothing may be read outside the reply or written outside a buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ms/fuzz/fuzz_conn.h"
#include "runtime/u16string.h"

using ms_fuzz::Check;

namespace {

constexpr unsigned char kMark = 0x5A;

// A version-4 reply from "MSG_SERVER" to "-" (msflag 3, msiflag 1), framed.
std::string Framed(unsigned char opcode, const uint8_t* data, size_t size) {
    std::string m("**MESSAGE**\0", 12);
    m += '\x04';
    m += '\0';
    m += '-' + std::string(39, ' ');
    m += std::string(4, '\0');  // types, reserved, domain, support mask
    m += std::string(8, '\0');  // key
    m += "\x03\x01";            // MS_REPLY, MS_SEND_NAME
    m += "MSG_SERVER" + std::string(30, ' ');
    m += std::string(2, '\0');  // servno
    std::string body(reinterpret_cast<const char*>(data), size);
    if (!body.empty()) body[0] = static_cast<char>(opcode);
    m += body;
    const uint32_t n = static_cast<uint32_t>(m.size());
    std::string out;
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(n >> s);
    return out + m;
}

bool Listed(int rc) { return (rc >= -128 && rc <= 255) || rc == MSENILAYER || rc == MSENIQUEUE; }

template <class T>
bool Marked(const T& v) {
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    for (size_t i = 0; i < sizeof v; ++i)
        if (p[i] != kMark) return false;
    return true;
}

template <class T>
void Mark(T* v) {
    std::memset(static_cast<void*>(v), kMark, sizeof *v);
}

struct LogonOut {
    VUN_UTF16 host[300];
    NI_NODEADDR node;
    NI_IPv4ADDR v4;
    uint16_t port;
    VUN_UTF16 misc[300];
};

void Logon(MS_CONNECTION* conn, unsigned char choice) {
    LogonOut o;
    Mark(&o);
    const int hostSize = (choice & 0x10) ? 300 : 1 + (choice >> 5);
    const int rc = MsIGetLogon(conn, u"*", MS_LOGON_DIAG, nullptr, o.host, hostSize, &o.node, &o.v4, &o.port,
                               o.misc, 300, 1, 0, nullptr, nullptr);
    Check(Listed(rc));
    if (rc != 0) {
        Check(Marked(o));
        return;
    }
    // Terminated within the size, nothing written behind it.
    Check(strnlenU16(o.host, static_cast<size_t>(hostSize)) < static_cast<size_t>(hostSize));
    if (hostSize < 300) Check(o.host[hostSize] == 0x5A5A);
}

void GroupSnc(MS_CONNECTION* conn, unsigned char choice) {
    VUN_UTF16 word[16], snc[64];
    Mark(&word);
    Mark(&snc);
    const int wordSize = 1 + (choice >> 4) % 15, sncSize = 1 + (choice >> 3) % 63;
    const int rc =
        MsIGetLogonGroupSnc(conn, u"GROUP1", nullptr, nullptr, nullptr, word, wordSize, snc, sncSize, 1, 0);
    Check(Listed(rc));
    Check(word[wordSize] == 0x5A5A && snc[sncSize] == 0x5A5A);
    if (rc != 0) Check(Marked(word) && Marked(snc));
}

void Hostname(MS_CONNECTION* conn, unsigned char choice) {
    VUN_UTF16 host[1100];
    Mark(&host);
    const uint16_t size = (choice & 0x10) ? 1024 : static_cast<uint16_t>(1 + (choice >> 5));
    uint16_t port = 7;
    const int rc = MsIGetHostname(conn, u"GROUP1", 0, MS_PROPERTY_FQN_LG, host, size, &port, 1, 0);
    Check(Listed(rc));
    if (rc != 0) {
        Check(Marked(host) && port == 7);
        return;
    }
    Check(strnlenU16(host, size + 1u) <= size && host[size + 1] == 0x5A5A);
}

void Sid(MS_CONNECTION* conn) {
    VUN_UTF16 sid[10];
    Mark(&sid);
    const int rc = MsIGetSID(conn, sid, 1, 0);
    Check(Listed(rc));
    if (rc != 0) Check(Marked(sid));
    Check(sid[9] == 0x5A5A);
}

void Lists(MS_CONNECTION* conn, unsigned char choice) {
    int count = -1;
    if (choice & 0x10) {
        MS_CLENTRY2* groups = reinterpret_cast<MS_CLENTRY2*>(&count);
        const int rc = MsGroupListFQDN(conn, &groups, &count, choice & 0x20 ? 1 : 0, 0, 1);
        Check(Listed(rc) && count >= 0 && (count == 0) == (groups == nullptr));
        for (int i = 0; i < count; ++i)
            Check(strnlenU16(groups[i].hostname, MS_FQDN_HOST_UNITS) < MS_FQDN_HOST_UNITS);
        std::free(groups);
        return;
    }
    MS_ASENTRY2* servers = reinterpret_cast<MS_ASENTRY2*>(&count);
    const int rc = MsClientListFQDN(conn, &servers, &count, choice & 0x20 ? 1 : 0, 0, 1);
    Check(Listed(rc) && count >= 0 && (count == 0) == (servers == nullptr));
    for (int i = 0; i < count; ++i) Check(strnlenU16(servers[i].snc, MS_SNC_UNITS) < MS_SNC_UNITS);
    std::free(servers);
}

// A key or a name: the pointer handed out only on 0, terminated.
void Key(MS_CONNECTION* conn, unsigned op) {
    VUN_UTF16* const mark = reinterpret_cast<VUN_UTF16*>(0x5A5A);
    VUN_UTF16* out = mark;
    const NI_NODEADDR node = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}};
    int rc;
    if (op == 5)
        rc = MsIGetSecurityKeyByName(conn, u"appsrv01_TST_00", &out, 1, 0, nullptr, nullptr);
    else if (op == 6)
        rc = MsIGetSecurityKeyByIpAdr(conn, &node, nullptr, 3600, &out, 1, 0, nullptr, nullptr);
    else
        rc = MsIGetNameByIpAdr(conn, &node, 3600, &out, 1, 0, nullptr, nullptr, 0);
    Check(Listed(rc));
    if (rc != 0) {
        Check(out == mark);
        return;
    }
    Check(out != mark && strlenU16(out) <= 32000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ms_fuzz::Started() || size < 1 || size > 40000) return 0;
    const unsigned char choice = data[0];
    static const unsigned char opcodes[] = {MS_GET_LOGON,         MS_GET_LOGON,      MS_GET_PROPERTY,
                                            MS_GET_SID,           MS_DUMP_INFO,      MS_GET_SECURITY_KEY,
                                            MS_GET_SECURITY_KEY2, MS_IP_PORT_TO_NAME};
    const unsigned op = choice & 7;
    const std::string wire = Framed(opcodes[op], data + 1, size - 1);
    MS_CONNECTION conn;
    ms_fuzz::PeerBytes peer(&conn, reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    if (!peer.ok()) return 0;
    switch (op) {
        case 0:
            Logon(&conn, choice);
            break;
        case 1:
            GroupSnc(&conn, choice);
            break;
        case 2:
            Hostname(&conn, choice);
            break;
        case 3:
            Sid(&conn);
            break;
        case 4:
            Lists(&conn, choice);
            break;
        default:
            Key(&conn, op);
            break;
    }
    peer.drain();
    MsIDetach(&conn);
    MsIReset(&conn);
    MsIFreeOpResults(&conn);
    return 0;
}
