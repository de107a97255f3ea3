// Admin opcodes: one request to "MSG_SERVER" and its reply, matched by the
// opcode in byte 0, and the conventions every opcode operation follows
// (request-only form, message flag, failure line).
#include <cstring>

#include "ms/ms_internal.h"

namespace {

// Opcode 0 stands for no name and gives an empty text. Use the returned pointer, not buffer, since
// MsOpcodeText decides what it returns.
const VUN_UTF16* OpcodeName(unsigned char opcode, VUN_UTF16* buffer) {
    if (opcode == 0) {
        buffer[0] = 0;
        return buffer;
    }
    return MsOpcodeText(opcode, buffer);
}

}  // namespace

// Filled with blanks to the full name width, as the send call takes it, with one more unit for the
// terminator.
const VUN_UTF16 ms_msg_server_field[MS_NAME_LEN + 1] = u"MSG_SERVER                              ";

// Zero and negative values pass unchanged. A positive one becomes 0, so 5 counts as success for
// MsOpReceive while -5 stays an error.
int MsIPositiveErrno(int rc, const VUN_UTF16* who) {
    if (rc <= 0) return rc;
    MsTrc(2, u"%s: mserrno %d is no code, taken as 0\n", who, rc);
    return 0;
}

bool MsIStaleReply(const unsigned char* data, int len, int opcode, const VUN_UTF16* who) {
    // False also means "cannot be judged": no expected opcode, no data or less than a head. Such
    // messages stay with MsOpReceive, whose own length check follows.
    if (opcode < 0 || data == nullptr || len < MS_INFO_HEAD_LEN || data[0] == opcode) return false;
    if (MsTrcOn(2)) {
        VUN_UTF16 got[MS_TEXT_LEN], wanted[MS_TEXT_LEN];
        MsTrc(2, u"%s: reply of opcode %s dropped, waiting for %s\n", who, MsOpcodeText(data[0], got),
              MsOpcodeText(static_cast<unsigned char>(opcode), wanted));
    }
    return true;
}

int MsOpReceive(MS_CONNECTION* conn, int opcode, unsigned char** reply, int* replyLen, unsigned char* key,
                unsigned char* msflag, VUN_UTF16* fromname, int timeout) {
    static const VUN_UTF16 who[] = u"MsOpReceive";
    // Created once, outside the loop, so the time left shrinks from round to round and dropped
    // replies cannot stretch the wait beyond timeout.
    const MsWait wait(timeout);
    for (;;) {
        unsigned char* data = nullptr;
        int len = 0;
        const int rc =
            MsIPositiveErrno(MsIReceive(conn, &data, &len, key, msflag, fromname, wait.left(), 0), who);
        if (rc == MSEWAKEUP) {
            MsTrc(2, u"%s: MsOpReceive wakeup received\n", who);
            // With -1 the wait goes on after a wakeup or an empty receive; with any other timeout
            // the first of them ends it, even if time is left.
            if (timeout == -1) continue;
            return rc;
        }
        if (rc == MSENOMSG) {
            MsTrc(2, u"%s: no message arrived\n", who);
            if (timeout == -1) continue;
            return rc;
        }
        if (rc == MSESHUTDOWN) {
            MsTrc(2, u"%s: shutdown message arrived\n", who);
            return rc;
        }
        // Data is examined even when rc is an error, because a foreign reply must be dropped
        // whatever code came with it.
        if (data != nullptr) {
            // A late reply to an earlier request (one that timed out or was
            // not awaited) would pass for this one's.
            if (MsIStaleReply(data, len, opcode, who)) {
                if (wait.over()) {
                    MsTrc(2, u"%s: no message arrived\n", who);
                    return MSENOMSG;
                }
                continue;
            }
            // MsOpSendReceive reads the result from byte 1 of the reply, so a successful receive
            // may not hand on a message shorter than its head.
            if (rc == 0 && len < MS_INFO_HEAD_LEN) {
                MsTrc(2, u"%s: reply of %d bytes without its head\n", who, len);
                return MSEHEADERINCOMPLETE;
            }
        }
        if (rc == 0 && reply == nullptr) {
            MsTrc(2, u"%s: no buffer available\n", who);
            return MSENOMSG;
        }
        // An error can still deliver the data pointer, but the length is reported only with rc 0.
        if (data != nullptr && reply != nullptr) *reply = data;
        if (rc == 0 && replyLen != nullptr) *replyLen = len;
        return rc;
    }
}

// Sends the request, waits through MsOpReceive if answer is set, and returns the result byte of
// the reply. The opcode argument serves the trace lines; the matching uses the request's own first
// byte.
int MsOpSendReceive(MS_CONNECTION* conn, unsigned char opcode, const unsigned char* request, int requestLen,
                    unsigned char** reply, int* replyLen, unsigned char answer, int timeout,
                    unsigned char msflag) {
    unsigned char key[MS_KEY_LEN] = {};
    int rc =
        MsISnd2(conn, request, requestLen, nullptr, 0, ms_msg_server_field, 0, key, msflag, MS_SEND_NAME, 0);
    if (rc != 0) return rc;
    VUN_UTF16 name[MS_TEXT_LEN];
    if (MsTrcOn(2)) {
        MsTrc(2, u"MsSndName: %s ok\n", OpcodeName(opcode, name));
        MsTrc(2, u"Send %d bytes to %-.*s\n", requestLen, MS_NAME_LEN, ms_msg_server_field);
    }
    // Success here means no more than sent; reply and replyLen stay untouched. Should an answer
    // arrive later, MsOpReceive drops it in the next request if its opcode differs.
    if (!answer) {
        MsTrc(2, u"%s : asynchronous call\n", OpcodeName(opcode, name));
        return 0;
    }
    unsigned char* data = nullptr;
    int len = 0;
    unsigned char flag = 0;
    VUN_UTF16 from[MS_NAME_LEN];
    // A request without bytes gives -1, which switches the matching off and accepts the first
    // message.
    const int expected = request != nullptr && requestLen > 0 ? request[0] : -1;
    rc = MsOpReceive(conn, expected, &data, &len, key, &flag, from, timeout);
    if (rc != 0) {
        MsTrc(2, u"cant receive request from server (rc=%s)\n", MsErrorText(rc, name));
        if (data != nullptr && reply != nullptr) *reply = data;
        return rc;
    }
    if (reply != nullptr) *reply = data;
    if (replyLen != nullptr) *replyLen = len;
    if (MsTrcOn(2)) {
        VUN_UTF16 result[MS_TEXT_LEN];
        if (opcode != 0) {
            MsTrc(2, u"Received %d bytes from %-.*s\n", len, MS_NAME_LEN, from);
            MsTrc(2, u"Received opcode %s from msg_server, reply %s\n", MsOpcodeText(opcode, name),
                  MsErrorText(data[1], result));
        }
        if (data[1] == 0)
            MsTrc(2, u"MsOpReceive: ok\n");
        else
            MsTrc(2, u"MsOpReceive: Received opcode %s failed, reason %s\n", MsOpcodeText(data[0], name),
                  MsErrorText(data[1], result));
    }
    // The server's result is 0 to 255. Since MsIPositiveErrno leaves no positive receive code, a
    // failed receive and a server's refusal remain distinguishable by sign.
    return data[1];
}

unsigned char MsOpFlag(unsigned char answer, int timeout) {
    // Both conditions are needed: answer 0 with a timeout of 500 is still sent as MS_REQUEST, only
    // without waiting.
    return answer == 0 && timeout == -2 ? MS_ONE_WAY : MS_REQUEST;
}

int MsOpRequest(MS_CONNECTION* conn, const VUN_UTF16* who, const unsigned char* request, int len,
                unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen,
                unsigned char** reply, int* replyLen) {
    return MsOpRequestFlag(conn, who, request, len, answer, timeout, MsOpFlag(answer, timeout), requestBuf,
                           requestLen, reply, replyLen);
}

int MsOpRequestFlag(MS_CONNECTION* conn, const VUN_UTF16* who, const unsigned char* request, int len,
                    unsigned char answer, int timeout, unsigned char msflag, unsigned char* requestBuf,
                    int* requestLen, unsigned char** reply, int* replyLen) {
    // With both pointers given the request is only copied out and nothing is sent, so conn may be
    // null. requestLen is purely an output; requestBuf must have room for len bytes.
    if (requestBuf != nullptr && requestLen != nullptr) {
        std::memcpy(requestBuf, request, static_cast<size_t>(len));
        *requestLen = len;
        MsTrc(2, u"%s: buffer filled\n", who);
        return 0;
    }
    if (conn == nullptr) return MSEINVAL;
    unsigned char* data = nullptr;
    // The opcode is taken from the first byte, so a request that is sent needs at least one.
    const int rc = MsOpSendReceive(conn, request[0], request, len, &data, replyLen, answer, timeout, msflag);
    if (answer && rc != 0) MsOpTraceFailed(who, rc);
    // After a failure the caller gets null, even if a reply with a non-zero result byte did
    // arrive; *replyLen may then still be set.
    if (reply != nullptr) *reply = rc == 0 && answer ? data : nullptr;
    return rc;
}

// Returns rc unchanged whether or not tracing is on, so a caller can trace and return in one
// statement.
int MsOpTraceFailed(const VUN_UTF16* who, int rc) {
    if (!MsTrcOn(2)) return rc;
    VUN_UTF16 name[MS_TEXT_LEN];
    MsTrc(2, u"%s : failed %s (%d)\n", who, MsErrorText(rc, name), rc);
    return rc;
}
