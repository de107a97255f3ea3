// Whether a client may log in as a server, the server's states read and set
// through its parameters, a client's TCP information, and the host-name
// property of a client.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ms/ms_internal.h"
#include "runtime/u16ostext.h"
#include "runtime/u16string.h"
#include "runtime/u16strtol.h"

namespace {

// Puts questions and settings to the message server: whether a login as server is allowed, what
// its state parameters hold, and the TCP information and host name kept as client properties. The
// MsI functions work on a given connection, laying out a request by byte offsets and checking a
// reply's length before reading its fields. State parameters take another path, as texts through
// the profile-value calls. The public functions at the end supply the connection, the plain forms
// through MsOnMyConn and the MsR forms from a handle. Texts allocated here pass to the caller.
constexpr int kAclHostLen = 24;
// The most bytes of a refusal text taken from a reply, where it starts at offset 6.
constexpr int kRefusalLen = 46;
// Fixed part of a TCP information message: the property head, the text length at 48 and the type
// at 52, so the text begins at 56.
constexpr int kTcpInfoHeadLen = 56;
// Longest TCP information in units, without the terminator; the set and the get both hold to it.
constexpr int kMaxTcpInfo = 3999;
// The whole host-name request: 52 bytes before the text and 1024 for it make 1076, so this and
// kMaxHostname must change together.
constexpr int kHostnameLen = 1076;
constexpr int kMaxHostname = 1024;
constexpr int kStateField = 32;

// An allocated text of units + 1 units, or null with errno set.
VUN_UTF16* NewText(int units) {
    // The extra unit is for the terminator, which callers write themselves because malloc leaves
    // the memory unset. The text is released with free.
    return static_cast<VUN_UTF16*>(std::malloc(static_cast<size_t>(units + 1) * sizeof(VUN_UTF16)));
}

// A parameter of the server read as a number: the read's result.
int ReadNumber(MS_CONNECTION* conn, const VUN_UTF16* name, unsigned char answer, int timeout, bool* got,
               int64_t* number) {
    // Zero-filled, so a read that writes nothing leaves an empty text, which parses as 0.
    VUN_UTF16 value[kStateField] = {};
    int size = kStateField;
    *got = false;
    const int rc = MsIGetProfileValue(conn, name, value, &size, answer, timeout, nullptr, nullptr);
    // Without an answer there is no value to parse: got stays false and number keeps what the
    // caller put there, so callers test got as well as the result.
    if (rc == 0 && answer) {
        *got = true;
        *number = strtolU16(value, nullptr, 10);
    }
    return rc;
}

}  // namespace

// Returns either the request's own error or the server's result taken from the reply. text becomes
// non-null only when that result is MSOP_ACCESS_DENIED; it then holds the server's reason and the
// caller must free it. A null host asks without an address.
int MsIIsAllowed(MS_CONNECTION* conn, const VUN_UTF16* host, VUN_UTF16** text, unsigned char answer,
                 int timeout) {
    static const VUN_UTF16 who[] = u"MsIIsAllowed";
    *text = nullptr;
    // The third byte tells the two request shapes apart: 1 for the head alone, 2 when an address
    // follows at offset 8.
    unsigned char request[kAclHostLen] = {MS_CHECK_ACL, 0, 1, 0};
    int len = MS_INFO_HEAD_LEN;
    if (host != nullptr) {
        NI_NODEADDR addr{};
        // A host that cannot be resolved ends the call before anything is sent; the NI code goes
        // to the trace and the caller sees MSOP_EINVAL.
        if (const int ni = NiHostToAddr(host, &addr); ni != 0) {
            MsTrc(2, u"%s : NiHostToAddr failed %s (%d)\n", who, NiErrStr(ni), ni);
            return MSOP_EINVAL;
        }
        request[2] = 2;
        std::memcpy(request + 8, addr.addr, sizeof addr.addr);
        len = kAclHostLen;
    }
    unsigned char* reply = nullptr;
    int replyLen = 0;
    int rc = MsOpRequest(conn, who, request, len, answer, timeout, nullptr, nullptr, &reply, &replyLen);
    // With rc 0 and no reply there is no verdict to read, so a 0 returned here does not say that
    // the login is allowed.
    if (rc != 0 || reply == nullptr) return rc;
    // Six bytes cover the result at offsets 4 and 5, which must be there before either is read.
    if ((rc = MsIReplyHolds(replyLen, 6, who)) != 0) return MsOpTraceFailed(who, rc);
    // Big-endian and signed: the bytes FF FE make 0xFFFE, which the cast turns into -2 instead of
    // 65534.
    const int result = static_cast<int16_t>(reply[4] << 8 | reply[5]);
    if (result == 0) {
        MsTrc(2, u"%s : login as server allowed\n", who);
    } else if (result == MSOP_ACCESS_DENIED) {
        // The server's text: up to 46 bytes, to its first zero byte or the reply's end.
        const int room = replyLen - 6 < kRefusalLen ? replyLen - 6 : kRefusalLen;
        // A reply of 20 bytes leaves room for 14, one of 60 is held to 46. A zero byte at the
        // start gives an empty text, not a null one.
        int n = 0;
        while (n < room && reply[6 + n] != 0) ++n;
        // Sized for the longest text whatever n is, so the terminator at index n, at most 46, fits
        // into the 47 units.
        VUN_UTF16* refusal = NewText(kRefusalLen);
        if (refusal == nullptr) {
            MsTrc(2, u"%s : mallocU(%d) failed (%s)\n", who, kRefusalLen, strerrorU16(errno));
            return MSOP_NOMEM;
        }
        MsCpFromNet(refusal, n, nullptr, reply + 6, n);
        refusal[n] = 0;
        *text = refusal;
        MsTrc(2, u"%s : received %s\n", who, refusal);
    } else if (result == MSOP_FILENOTFOUND) {
        MsTrc(2, u"%s : no acl file defined\n", who);
    }
    // The server's code goes back unchanged, including codes not traced above.
    return result;
}

// flag is written only after a successful read; on an error it keeps the caller's value, unlike in
// MsIIsSubsystemActive.
int MsIIsSystemSuspended(MS_CONNECTION* conn, unsigned char* flag) {
    bool got = false;
    int64_t number = 0;
    // The server's own time-out: a silent server ends the wait, not the caller.
    const int rc = ReadNumber(conn, u"ms_suspended", 1, conn->ms_timeL, &got, &number);
    // The low byte is stored as it comes, so a 2 stays 2 and is not turned into 1.
    if (rc == 0 && got) *flag = static_cast<unsigned char>(number);
    return rc;
}

// flag is cleared before the read, so a failure or a call without an answer leaves it at 0; the
// return value tells a failed read from a state that is not active.
int MsIIsSubsystemActive(MS_CONNECTION* conn, unsigned char answer, int timeout, unsigned char* flag) {
    *flag = 0;
    bool got = false;
    int64_t number = 0;
    const int rc = ReadNumber(conn, u"ms_subsystem_state", answer, timeout, &got, &number);
    // Just the value 1 counts as active, the same one that SetOne writes; a 2 leaves flag at 0.
    if (rc == 0 && got && number == 1) *flag = 1;
    return rc;
}

// Expects a non-null text. The public forms have already refused one above 3999 units and turned
// an empty one into a deletion.
int MsISetTcpInfo(MS_CONNECTION* conn, const VUN_UTF16* text, unsigned char answer, int timeout) {
    static const VUN_UTF16 who[] = u"MsISetTcpInfo";
    const int len = static_cast<int>(strnlenU16(text, kMaxTcpInfo));
    // Room for the longest text, 56 + 3999 = 4055 bytes; the send below covers just 56 + len.
    unsigned char request[kTcpInfoHeadLen + kMaxTcpInfo] = {};
    MsIPropertyHead(request, MS_SET_PROPERTY, nullptr, MS_PROPERTY_INFO);
    MsPut32(request + 48, static_cast<uint32_t>(len));
    // MsIGetTcpInfo demands this same type 1 at the same offset of its reply.
    MsPut32(request + 52, 1);
    // The text takes one byte per unit, so len is both the unit and the byte count. A text that
    // cannot be put that way is refused before the send.
    if (!MsIPutText(request + 56, len, text, len)) return MsIRefusedText(who);
    const int rc = MsOpRequestFlag(conn, who, request, kTcpInfoHeadLen + len, answer, timeout, MS_REQUEST,
                                   nullptr, nullptr, nullptr, nullptr);
    // Without an answer, rc 0 does not show that the server carried out the request, so no success
    // is traced.
    if (answer && rc == 0) MsTrc(2, u"%s : tcp information set succesfully\n", who);
    return rc;
}

// Sends the same head as the set, with the length field left at zero and no text behind it.
int MsIDelTcpInfo(MS_CONNECTION* conn, unsigned char answer, int timeout) {
    static const VUN_UTF16 who[] = u"MsIDelTcpInfo";
    unsigned char request[kTcpInfoHeadLen] = {};
    MsIPropertyHead(request, MS_DEL_PROPERTY, nullptr, MS_PROPERTY_INFO);
    MsPut32(request + 52, 1);
    const int rc = MsOpRequestFlag(conn, who, request, kTcpInfoHeadLen, answer, timeout, MS_REQUEST, nullptr,
                                   nullptr, nullptr, nullptr);
    if (answer && rc == 0) MsTrc(2, u"%s : tcp information deleted succesfully\n", who);
    return rc;
}

// Sets text on the last path alone; every earlier return leaves it null. The caller owns the text
// and frees it.
int MsIGetTcpInfo(MS_CONNECTION* conn, const VUN_UTF16* name, VUN_UTF16** text, unsigned char answer,
                  int timeout) {
    static const VUN_UTF16 who[] = u"MsIGetTcpInfo";
    *text = nullptr;
    unsigned char request[kTcpInfoHeadLen] = {};
    if (!MsIPropertyHead(request, MS_GET_PROPERTY, name, MS_PROPERTY_INFO)) return MsIRefusedText(who);
    MsPut32(request + 52, 1);
    unsigned char* reply = nullptr;
    int replyLen = 0;
    int rc = MsOpSendReceive(conn, MS_GET_PROPERTY, request, kTcpInfoHeadLen, &reply, &replyLen, answer,
                             timeout, MS_REQUEST);
    // Without an answer there is no reply to take apart, so text stays null even when rc is 0.
    if (!answer) return rc;
    VUN_UTF16 code[MS_TEXT_LEN];
    if (rc != 0) {
        MsTrc(2, u"%s: failed %s (%d)\n", who, MsErrorText(rc, code), rc);
        return rc;
    }
    MsTrc(2, u"%s : tcp information got succesfully\n", who);
    if ((rc = MsIReplyHolds(replyLen, kTcpInfoHeadLen, who)) != 0) return MsOpTraceFailed(who, rc);
    // Read as signed, a length with its top bit set turns negative and is caught by the range
    // check below.
    const int len = static_cast<int32_t>(MsGet32(reply + 48));
    const int type = static_cast<int32_t>(MsGet32(reply + 52));
    if (type != 1) {
        MsTrc(2, u"%s: received unexpected type %d,%s (%d)\n", who, type, MsErrorText(MSOP_EINVAL, code),
              MSOP_EINVAL);
        return MSOP_EINVAL;
    }
    // A length of 0 is an error here too; the public set forms delete the property rather than
    // store an empty text.
    if (len < 1 || len > kMaxTcpInfo) {
        MsTrc(2, u"%s: failed %s (%d)\n", who, MsErrorText(MSOP_EINVAL, code), MSOP_EINVAL);
        return MSOP_EINVAL;
    }
    // The stated length must fit into what was received: in a 60-byte reply 4 bytes follow the
    // head, so a length of 4 passes and 5 does not.
    if ((rc = MsIReplyHolds(replyLen - kTcpInfoHeadLen, len, who)) != 0) return MsOpTraceFailed(who, rc);
    VUN_UTF16* info = NewText(len);
    if (info == nullptr) {
        MsTrc(2, u"%s: failed %s (%d)\n", who, MsErrorText(MSOP_NOMEM, code), MSOP_NOMEM);
        return MSOP_NOMEM;
    }
    MsCpFromNet(info, len, nullptr, reply + kTcpInfoHeadLen, len);
    info[len] = 0;
    MsTrc(2, u"%s: tcpinfo\n%s\n", who, info);
    *text = info;
    return 0;
}

// Sends all 1076 bytes however short the host name is; the length at offset 48 tells how much of
// the zero-filled text field counts. A null host name is refused, an empty one goes out with
// length 0.
int MsISetHostnameForClient(MS_CONNECTION* conn, const VUN_UTF16* name, const VUN_UTF16* hostname,
                            unsigned char answer, int timeout) {
    static const VUN_UTF16 who[] = u"MsISetHostnameForClient";
    if (hostname == nullptr) {
        MsTrc(2, u"%s: host name = NULL\n", who);
        return MSOP_EINVAL;
    }
    unsigned char request[kHostnameLen] = {};
    if (!MsIPropertyHead(request, MS_SET_PROPERTY, name, MS_PROPERTY_HOSTNAME)) return MsIRefusedText(who);
    // The cap keeps the text, which starts at offset 52, within the request.
    const int n = static_cast<int>(strnlenU16(hostname, kMaxHostname));
    MsPut32(request + 48, static_cast<uint32_t>(n));
    if (!MsIPutText(request + 52, n, hostname, n)) return MsIRefusedText(who);
    const int rc =
        MsOpRequest(conn, who, request, kHostnameLen, answer, timeout, nullptr, nullptr, nullptr, nullptr);
    if (answer && rc == 0)
        MsTrc(2, u"%s : >%s< for %s set succesfully\n", who, hostname, MsIClientName(name));
    return rc;
}

// ---- the call forms
namespace {

int Allowed(MS_CONNECTION* conn, const VUN_UTF16* host, VUN_UTF16** text, unsigned char answer, int timeout) {
    return MsIIsAllowed(conn, host, text, answer, timeout);
}

// Hands back the parameter as text, without the number parsing of ReadNumber; value and size go on
// unchecked.
int ReadState(MS_CONNECTION* conn, VUN_UTF16* value, int* size, unsigned char answer, int timeout) {
    return MsIGetProfileValue(conn, u"ms_state", value, size, answer, timeout, nullptr, nullptr);
}

int SetOne(MS_CONNECTION* conn, const VUN_UTF16* name, unsigned char answer, int timeout) {
    return MsISetProfileValue(conn, name, u"1", answer, timeout, nullptr, nullptr);
}

}  // namespace

// text is tested up front because MsIIsAllowed clears it through the pointer at once.
int MsIsAllowed(VUN_UTF16** text, unsigned char answer, int timeout) {
    if (text == nullptr) return MSOP_EINVAL;
    return MsOnMyConn(Allowed, nullptr, text, answer, timeout);
}
// The handle is checked before text, so with both wrong the caller gets the handle's error.
int MsRIsAllowed(int handle, VUN_UTF16** text, unsigned char answer, int timeout) {
    MS_CONNECTION* conn = nullptr;
    if (const int rc = MsICheckHandle(handle, &conn); rc != 0) return rc;
    if (text == nullptr) return MSOP_EINVAL;
    return MsIIsAllowed(conn, nullptr, text, answer, timeout);
}
// A null host is refused because MsIIsAllowed would take it as the question without an address,
// which is what MsIsAllowed asks.
int MsIsClientAllowed(const VUN_UTF16* host, VUN_UTF16** text, unsigned char answer, int timeout) {
    if (host == nullptr || text == nullptr) return MSOP_EINVAL;
    return MsOnMyConn(Allowed, host, text, answer, timeout);
}
int MsRIsClientAllowed(int handle, const VUN_UTF16* host, VUN_UTF16** text, unsigned char answer,
                       int timeout) {
    MS_CONNECTION* conn = nullptr;
    if (const int rc = MsICheckHandle(handle, &conn); rc != 0) return rc;
    if (host == nullptr || text == nullptr) return MSOP_EINVAL;
    return MsIIsAllowed(conn, host, text, answer, timeout);
}
int MsGetState(VUN_UTF16* value, int* size, unsigned char answer, int timeout) {
    return MsOnMyConn(ReadState, value, size, answer, timeout);
}
int MsRGetState(int handle, VUN_UTF16* value, int* size, unsigned char answer, int timeout) {
    return MsOnHandle(handle, ReadState, value, size, answer, timeout);
}
int MsIsSystemSuspended(unsigned char* flag) {
    if (flag == nullptr) return MSOP_EINVAL;
    return MsOnMyConn(MsIIsSystemSuspended, flag);
}
int MsRIsSystemSuspended(int handle, unsigned char* flag) {
    if (flag == nullptr) return MSOP_EINVAL;
    return MsOnHandle(handle, MsIIsSystemSuspended, flag);
}
int MsSetTcpInfo(const VUN_UTF16* text, unsigned char answer, int timeout) {
    // The scan stops one unit past the limit: 3999 units pass, while 4000 or more count as 4000
    // and are refused.
    if (text == nullptr || strnlenU16(text, kMaxTcpInfo + 1) > kMaxTcpInfo) return MSOP_EINVAL;
    // Setting an empty text means deleting the property.
    if (text[0] == 0) return MsDelTcpInfo(answer, timeout);
    return MsOnMyConn(MsISetTcpInfo, text, answer, timeout);
}
// The text is judged before the handle is used, the reverse of MsRIsAllowed.
int MsRSetTcpInfo(int handle, const VUN_UTF16* text, unsigned char answer, int timeout) {
    if (text == nullptr || strnlenU16(text, kMaxTcpInfo + 1) > kMaxTcpInfo) return MSOP_EINVAL;
    if (text[0] == 0) return MsRDelTcpInfo(handle, answer, timeout);
    return MsOnHandle(handle, MsISetTcpInfo, text, answer, timeout);
}
int MsDelTcpInfo(unsigned char answer, int timeout) { return MsOnMyConn(MsIDelTcpInfo, answer, timeout); }
int MsRDelTcpInfo(int handle, unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsIDelTcpInfo, answer, timeout);
}
int MsGetTcpInfo(const VUN_UTF16* name, VUN_UTF16** text, unsigned char answer, int timeout) {
    if (text == nullptr) return MSOP_EINVAL;
    return MsOnMyConn(MsIGetTcpInfo, name, text, answer, timeout);
}
int MsRGetTcpInfo(int handle, const VUN_UTF16* name, VUN_UTF16** text, unsigned char answer, int timeout) {
    if (text == nullptr) return MSOP_EINVAL;
    return MsOnHandle(handle, MsIGetTcpInfo, name, text, answer, timeout);
}
// Writes the parameter that MsIsSubsystemActive reads, so a successful set makes the state 1 it
// looks for.
int MsActivateSubsystem(unsigned char answer, int timeout) {
    return MsOnMyConn(SetOne, u"ms_subsystem_state", answer, timeout);
}
int MsRActivateSubsystem(int handle, unsigned char answer, int timeout) {
    return MsOnHandle(handle, SetOne, u"ms_subsystem_state", answer, timeout);
}
int MsSwitchExternalVisibility(unsigned char answer, int timeout) {
    return MsOnMyConn(SetOne, u"ms_subsystem_ext_visible", answer, timeout);
}
int MsRSwitchExternalVisibility(int handle, unsigned char answer, int timeout) {
    return MsOnHandle(handle, SetOne, u"ms_subsystem_ext_visible", answer, timeout);
}
int MsIsSubsystemActive(unsigned char answer, int timeout, unsigned char* flag) {
    if (flag == nullptr) return MSOP_EINVAL;
    return MsOnMyConn(MsIIsSubsystemActive, answer, timeout, flag);
}
// Checks the handle first; if that fails, flag is not even cleared.
int MsRIsSubsystemActive(int handle, unsigned char answer, int timeout, unsigned char* flag) {
    MS_CONNECTION* conn = nullptr;
    if (const int rc = MsICheckHandle(handle, &conn); rc != 0) return rc;
    if (flag == nullptr) return MSOP_EINVAL;
    return MsIIsSubsystemActive(conn, answer, timeout, flag);
}
// A null hostname is not caught here but in MsISetHostnameForClient.
int MsSetHostnamePropertyForClient(const VUN_UTF16* name, const VUN_UTF16* hostname, unsigned char answer,
                                   int timeout) {
    return MsOnMyConn(MsISetHostnameForClient, name, hostname, answer, timeout);
}
int MsRSetHostnamePropertyForClient(int handle, const VUN_UTF16* name, const VUN_UTF16* hostname,
                                    unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsISetHostnameForClient, name, hostname, answer, timeout);
}
