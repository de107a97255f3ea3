// Acting on another client of the same message server, named by its client
// name: disconnect it, shut it down, switch its NI trace or read it.
#include <cstring>

#include "ms/ms_internal.h"
#include "runtime/u16string.h"

namespace {

// Length of the fixed part of the disconnect and shutdown requests. A shutdown text, when there is
// one, starts with its length field at this very offset.
constexpr int kClientControlRequestLen = 164;
// Serves both as the size of the trace request and as the least length a reply must have before
// its state bytes are read.
constexpr int kNiTraceLen = 48;
// Counted in UTF-16 units. Each unit takes one byte in the request, so the limit also sizes the
// stack buffer in MsIShutdownClient: 164 + 3 + 1024 = 1191 bytes.
constexpr int kMaxShutdownText = 1024;

}  // namespace

// Serves the sending forms and the buffer form alike: senders pass a connection and null buffers,
// the buffer form passes a null connection and its own buffer, and MsOpRequest gets both sets.
int MsIDiscClient(MS_CONNECTION* conn, const VUN_UTF16* name, unsigned char answer, int timeout,
                  unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsDiscClient";
    unsigned char request[kClientControlRequestLen] = {MS_SERVER_DISC, 0, 4, 0};
    // A name that MsIPutText does not accept ends the call here, before anything is sent or
    // written to requestBuf.
    if (!MsIPutText(request + 4, MS_NAME_LEN, name, MS_NAME_LEN)) return MsIRefusedText(who);
    const int rc = MsOpRequest(conn, who, request, kClientControlRequestLen, answer, timeout, requestBuf,
                               requestLen, nullptr, nullptr);
    // Success is traced only for an answered request on a connection. With a null connection the
    // request was only built, and nobody has been disconnected yet.
    if (answer && rc == 0 && conn != nullptr)
        MsTrc(2, u"%s : %s disconnected succesfully\n", who, MsIClientName(name));
    return rc;
}

// Checks the type and the text, builds the request, then either hands it out through requestBuf or
// sends it on conn. The request is 164 bytes without a text and 167 plus the text length with one.
int MsIShutdownClient(MS_CONNECTION* conn, const VUN_UTF16* name, int type, const VUN_UTF16* text,
                      unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsIShutdownClient";
    unsigned char opcode = 0;
    switch (type) {
        case MS_SHUTDOWN_TYPE_HARD:
            opcode = MS_SERVER_SHUTDOWN;
            break;
        case MS_SHUTDOWN_TYPE_SOFT:
            opcode = MS_SERVER_SOFT_SHUTDOWN;
            break;
        case MS_SHUTDOWN_TYPE_TEST_SOFT:
            opcode = MS_SERVER_TEST_SOFT_SHUTDOWN;
            break;
        default:
            MsTrc(2, u"%s: unknown shutdown type (%d)\n", who, type);
            return MSOP_EINVAL;
    }
    // The scan stops after 1025 units, just enough to tell a text of the full 1024 from a longer
    // one. A null text counts as empty.
    const size_t units = text != nullptr ? strnlenU16(text, kMaxShutdownText + 1) : 0;
    // Too long a text is refused, not cut: 1024 units pass, 1025 give MSOP_EINVAL.
    if (units > kMaxShutdownText) return MSOP_EINVAL;
    const int textLen = static_cast<int>(units);
    // The 3 extra bytes are the two length bytes and a closing zero after the text. That zero is
    // never written explicitly; it comes from this initializer.
    unsigned char request[kClientControlRequestLen + 3 + kMaxShutdownText] = {opcode, 0, 4, 0};
    if (!MsIPutText(request + 4, MS_NAME_LEN, name, MS_NAME_LEN)) return MsIRefusedText(who);
    int len = kClientControlRequestLen;
    // An empty text adds no length field at all, so the request stays at 164 bytes.
    if (textLen > 0) {
        // The length goes high byte first: 300 is stored as 1, 44. A text of 5 units fills bytes
        // 166 to 170, byte 171 stays zero, and len becomes 172.
        request[164] = static_cast<unsigned char>(textLen >> 8);
        request[165] = static_cast<unsigned char>(textLen);
        if (!MsIPutText(request + 166, textLen, text, textLen)) return MsIRefusedText(who);
        len = kClientControlRequestLen + 3 + textLen;
    }
    // Must come before the check of conn, because the buffer form passes a null connection. Both
    // pointers have to be set; with only one of them the call goes on to send.
    if (requestBuf != nullptr && requestLen != nullptr)
        return MsOpRequest(nullptr, who, request, len, 0, 0, requestBuf, requestLen, nullptr, nullptr);
    if (conn == nullptr) return MSEINVAL;
    // The opcode is passed beside the request and has to match its first byte. The null reply
    // pointers mean that only the result code comes back.
    const int rc = MsOpSendReceive(conn, opcode, request, len, nullptr, nullptr, answer, timeout,
                                   MsOpFlag(answer, timeout));
    if (answer) {
        if (rc == 0) {
            MsTrc(2, u"%s : %s sent shutdown succesfully\n", who, MsIClientName(name));
        } else if (MsTrcOn(2)) {
            // Reached only at trace level 2, so the error text is not looked up when nobody would
            // see it.
            VUN_UTF16 code[MS_TEXT_LEN];
            MsTrc(2, u"%s : failed (rc=%s)\n", who, MsErrorText(rc, code));
        }
    }
    return rc;
}

// One opcode both sets and reads the trace. With set nonzero, out is not used; with set zero, the
// value of on is ignored and sent as 0.
int MsISetGetNiTrace(MS_CONNECTION* conn, const VUN_UTF16* name, unsigned char on, unsigned char set,
                     unsigned char* out, unsigned char answer, int timeout, unsigned char* requestBuf,
                     int* requestLen) {
    static const VUN_UTF16 who[] = u"MsSetGetNiTrace";
    unsigned char request[kNiTraceLen] = {MS_NITRACE_SETGET, 0, 1, 0};
    if (!MsIPutText(request + 4, MS_NAME_LEN, name, MS_NAME_LEN)) return MsIRefusedText(who);
    // This byte tells a set from a read. The wanted state goes in byte 47, unchanged from the
    // caller's value.
    request[45] = set ? 1 : 0;
    request[47] = set ? on : 0;
    unsigned char* reply = nullptr;
    int replyLen = 0;
    int rc = MsOpRequest(conn, who, request, kNiTraceLen, answer, timeout, requestBuf, requestLen, &reply,
                         &replyLen);
    // Without a reply there is nothing to evaluate, so *out keeps its old value even though the
    // result may be 0.
    if (rc != 0 || reply == nullptr) return rc;
    // The reply to a set is not looked into; the trace line shows the state that was asked for.
    if (set) {
        MsTrc(2, u"%s : ni trace for %s switched %s \n", who, MsIClientName(name), on != 0 ? u"on" : u"off");
        return 0;
    }
    // The length is checked first because bytes 46 and 47 are read next.
    if ((rc = MsIReplyHolds(replyLen, kNiTraceLen, who)) != 0) return MsOpTraceFailed(who, rc);
    // The state is a 16-bit number, high byte first: bytes 0, 1 give 1, which is traced as on.
    const int16_t now = static_cast<int16_t>(reply[46] << 8 | reply[47]);
    if (out != nullptr) *out = static_cast<unsigned char>(now);
    MsTrc(2, u"%s : ni trace for %s is %s \n", who, MsIClientName(name), now != 0 ? u"on" : u"off");
    return 0;
}

// ---- the call forms
int MsDiscClient(const VUN_UTF16* name, unsigned char answer, int timeout) {
    // The two trailing nulls are requestBuf and requestLen, which makes this a sending form.
    return MsOnMyConn(MsIDiscClient, name, answer, timeout, nullptr, nullptr);
}
int MsRDiscClient(int handle, const VUN_UTF16* name, unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsIDiscClient, name, answer, timeout, nullptr, nullptr);
}
int MsDiscClientBuf(const VUN_UTF16* name, unsigned char* requestBuf, int* requestLen) {
    // No connection, no answer and no timeout: the request is only built for the caller.
    return MsIDiscClient(nullptr, name, 0, 0, requestBuf, requestLen);
}
int MsShutdownClient(const VUN_UTF16* name, int type, const VUN_UTF16* text, unsigned char answer,
                     int timeout) {
    return MsOnMyConn(MsIShutdownClient, name, type, text, answer, timeout, nullptr, nullptr);
}
int MsRShutdownClient(int handle, const VUN_UTF16* name, int type, const VUN_UTF16* text,
                      unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsIShutdownClient, name, type, text, answer, timeout, nullptr, nullptr);
}
int MsShutdownClientBuf(const VUN_UTF16* name, int type, const VUN_UTF16* text, unsigned char* requestBuf,
                        int* requestLen) {
    return MsIShutdownClient(nullptr, name, type, text, 0, 0, requestBuf, requestLen);
}
int MsSetNiTrace(const VUN_UTF16* name, unsigned char on, unsigned char answer, int timeout) {
    // The 1 after on selects setting, and the null stands for out, which a set does not fill.
    return MsOnMyConn(MsISetGetNiTrace, name, on, 1, nullptr, answer, timeout, nullptr, nullptr);
}
int MsRSetNiTrace(int handle, const VUN_UTF16* name, unsigned char on, unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsISetGetNiTrace, name, on, 1, nullptr, answer, timeout, nullptr, nullptr);
}
int MsSetNiTraceBuf(const VUN_UTF16* name, unsigned char on, unsigned char* requestBuf, int* requestLen) {
    return MsISetGetNiTrace(nullptr, name, on, 1, nullptr, 0, 0, requestBuf, requestLen);
}
int MsGetNiTrace(const VUN_UTF16* name, unsigned char* out, unsigned char answer, int timeout) {
    // The two zeros are on and set, so this form reads the state into out.
    return MsOnMyConn(MsISetGetNiTrace, name, 0, 0, out, answer, timeout, nullptr, nullptr);
}
int MsRGetNiTrace(int handle, const VUN_UTF16* name, unsigned char* out, unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsISetGetNiTrace, name, 0, 0, out, answer, timeout, nullptr, nullptr);
}
int MsGetNiTraceBuf(const VUN_UTF16* name, unsigned char* requestBuf, int* requestLen) {
    // The out pointer is null because a request that is only built brings no reply to take a state
    // from.
    return MsISetGetNiTrace(nullptr, name, 0, 0, nullptr, 0, 0, requestBuf, requestLen);
}
