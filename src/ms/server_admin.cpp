// Requests an administration program sends to the message server: any
// admin opcode without a body, the statistics record, a reload of one of
// its tables, the open requests, and a request body printed readably.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ms/ms_internal.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Builds small message-server requests, sends them or copies them into a caller's buffer, and
// checks a reply's length before handing out pointers into it. The MsI functions do the work. The
// plain forms reach them through MsOnMyConn, the R forms through MsOnHandle with a handle, and the
// Buf forms call them directly with a null connection and a buffer to fill. Apart from the cluster
// statistics, which copy text from a dump, the MsI functions choose between sending and filling by
// whether both requestBuf and requestLen are set. MsDumpInfo stands apart and prints the fields of
// a request held in memory.
constexpr unsigned char kMaxOpcode = 78;
constexpr unsigned char kMaxReloadKind = 15;
constexpr int kReloadLen = 8;
constexpr int kOpenRequestsLen = 52;
constexpr int kCounterRequestLen = 52;
// The statistics record up to the byte counters, and with the version-3 fields.
constexpr int kStatisticsLen = 1212;
constexpr int kStatisticsV3Len = 1276;

}  // namespace

// Runs a server dump through MsIDump and copies its text to the caller, since the text pointer
// refers to the dump's own buffer. The size counts UTF-16 units, not bytes, and the caller gets at
// most that many.
int MsIGetJ2EEClusterStatistics(MS_CONNECTION* conn, VUN_UTF16* buffer, int size) {
    static const VUN_UTF16 who[] = u"MsGetJ2EEClusterStatistics";
    if (buffer == nullptr || size <= 0) return MSEINVAL;
    VUN_UTF16* text = nullptr;
    int length = 0;
    // The connection's own time-out: the dump's reply is matched by its
    // opcode, so one that comes late is dropped, and a silent server no
    // longer holds the caller for ever.
    const int rc = MsIDump(conn, nullptr, 0, MS_DUMP_J2EE_CLUSTER_STAT, 2, &text, &length, 1, conn->ms_timeL,
                           nullptr, nullptr);
    if (rc != 0) {
        if (MsTrcOn(2)) {
            VUN_UTF16 code[MS_TEXT_LEN];
            MsTrc(2, u"%s : failed %s (%d)\n", who, MsErrorText(rc, code), rc);
        }
        return rc;
    }
    // The units the dump converted and its terminator; what lies behind
    // them in the dump's buffer is an earlier dump's.
    const int held = std::min(length - MS_INFO_HEAD_LEN, MS_DUMP_TEXT_LEN) + 1;
    const int n = std::min({size, length, held});
    memcpyU(buffer, text, static_cast<size_t>(n));
    return 0;
}

// The order of the checks matters: the opcode range is tested for both uses, then the buffer
// branch returns, and only then must the connection exist. This lets MsOpcodeBuf pass a null
// connection.
int MsIOpcode(MS_CONNECTION* conn, unsigned char opcode, unsigned char version, unsigned char answer,
              int timeout, unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsOpcode";
    // The opcode is unsigned, so this refuses 0 and 79 to 255. A new opcode above 78 needs
    // kMaxOpcode raised, or it is turned away here before a request is built.
    if (opcode < 1 || opcode > kMaxOpcode) {
        MsTrc(2, u"%s: unknown opcode %d\n", who, opcode);
        return MSOP_EINVAL;
    }
    const unsigned char request[MS_INFO_HEAD_LEN] = {opcode, 0, version, 3};
    // Both pointers must be set to get the buffer filled. With only one of them the call goes on
    // as a send and needs a connection.
    if (requestBuf != nullptr && requestLen != nullptr)
        return MsOpRequest(nullptr, who, request, MS_INFO_HEAD_LEN, 0, 0, requestBuf, requestLen, nullptr,
                           nullptr);
    if (conn == nullptr) return MSEINVAL;
    const int rc = MsOpSendReceive(conn, opcode, request, MS_INFO_HEAD_LEN, nullptr, nullptr, answer, timeout,
                                   MsOpFlag(answer, timeout));
    // Success and failure are traced only when an answer was asked for. The level is tested first
    // so that the texts are not looked up when nothing would be written.
    if (answer && MsTrcOn(2)) {
        VUN_UTF16 name[MS_TEXT_LEN], code[MS_TEXT_LEN];
        if (rc == 0)
            MsTrc(2, u"%s: %s ok\n", who, MsOpcodeText(opcode, name));
        else
            MsTrc(2, u"%s : %s failed %s (%d)\n", who, MsOpcodeText(opcode, name), MsErrorText(rc, code), rc);
    }
    return rc;
}

// On success *record points into the reply behind its head and is not a copy. On a failure, or
// when there is no reply, *record keeps the value the caller had in it, so test the return code
// and preset the pointer.
int MsIGetStatistik(MS_CONNECTION* conn, const unsigned char** record, unsigned char answer, int timeout,
                    unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsGetStatistik";
    const unsigned char request[MS_INFO_HEAD_LEN] = {MS_GET_STATISTIC, 0, 3, 3};
    unsigned char* reply = nullptr;
    int replyLen = 0;
    int rc = MsOpRequest(conn, who, request, MS_INFO_HEAD_LEN, answer, timeout, requestBuf, requestLen,
                         &reply, &replyLen);
    if (rc != 0 || reply == nullptr) return rc;
    // The record's readers take every field of its version while it is active.
    if ((rc = MsIReplyHolds(replyLen, MS_INFO_HEAD_LEN + 2, who)) != 0) return MsOpTraceFailed(who, rc);
    const unsigned char* body = reply + MS_INFO_HEAD_LEN;
    if (body[0] != 0) {
        // The second body byte is the record's version: 3 or more needs 1276 bytes behind the
        // head, 2 needs 1212. If the first byte is 0, the record is not active and no more than
        // those two bytes are guaranteed to the caller.
        const int need = MS_INFO_HEAD_LEN + (body[1] >= 3 ? kStatisticsV3Len : kStatisticsLen);
        if ((rc = MsIReplyHolds(replyLen, need, who)) != 0) return MsOpTraceFailed(who, rc);
    }
    if (record != nullptr) *record = body;
    MsTrc(2, u"%s: ok (%d bytes)\n", who, replyLen);
    return 0;
}

int MsIReloadFile(MS_CONNECTION* conn, unsigned char kind, unsigned char answer, int timeout,
                  unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsReloadFile";
    // The kind is checked before anything is built, so MsReloadFileBuf also gets MSOP_EINVAL for 0
    // or for 16 and above, and its buffer stays untouched.
    if (kind < 1 || kind > kMaxReloadKind) {
        MsTrc(2, u"%s: unknown reload type %d\n", who, kind);
        return MSOP_EINVAL;
    }
    // The kind is byte 4, directly behind the four leading bytes. The initializer sets the last
    // three of the eight bytes to zero.
    const unsigned char request[kReloadLen] = {MS_FILE_RELOAD, 0, 1, 3, kind};
    const int rc = MsOpRequest(conn, who, request, kReloadLen, answer, timeout, requestBuf, requestLen,
                               nullptr, nullptr);
    if (answer && rc == 0 && conn != nullptr) MsTrc(2, u"%s: ok\n", who);
    return rc;
}

int MsILstOpenRequests(MS_CONNECTION* conn, int* count, const unsigned char** list, unsigned char answer,
                       int timeout, unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsLstOpenRequests";
    // Both results are cleared before the first possible return, so a failed call or one without a
    // reply leaves a count of 0 and a null list.
    if (count != nullptr) *count = 0;
    if (list != nullptr) *list = nullptr;
    const unsigned char request[kOpenRequestsLen] = {MS_OPEN_REQ_LST, 0, 1, 3};
    if (requestBuf != nullptr && requestLen != nullptr)
        return MsOpRequest(nullptr, who, request, MS_INFO_HEAD_LEN, 0, 0, requestBuf, requestLen, nullptr,
                           nullptr);
    unsigned char* reply = nullptr;
    int replyLen = 0;
    const int rc = MsOpRequest(conn, who, request, kOpenRequestsLen, answer, timeout, nullptr, nullptr,
                               &reply, &replyLen);
    if (rc != 0 || reply == nullptr) return rc;
    // Whole entries only: a reply holding two and a half entries behind its head counts as 2, and
    // the rest is ignored.
    if (count != nullptr) *count = (replyLen - MS_INFO_HEAD_LEN) / MS_OPEN_REQUEST_LEN;
    // The list points into the reply. It is not null even when the reply holds no entries, so
    // callers have to go by the count.
    if (list != nullptr) *list = reply + MS_INFO_HEAD_LEN;
    return 0;
}

// Prints the head fields for any opcode and adds id and value lines for the counter opcodes. The
// length is tested before each group of bytes is read, so a short request ends the output early
// instead of being read past its end.
int MsDumpInfo(FILE* stream, const unsigned char* request, int len) {
    if (stream == nullptr) return MSOP_EINVAL;
    if (request == nullptr) {
        fprintfU16(stream, u"msinfo = NULL\n");
        return MSOP_EINVAL;
    }
    if (len < MS_INFO_HEAD_LEN) {
        fprintfU16(stream, u"inalid length %d, expected %d\n", len, MS_INFO_HEAD_LEN);
        return MSOP_EINVAL;
    }
    VUN_UTF16 name[MS_TEXT_LEN];
    const unsigned char opcode = request[0];
    fprintfU16(stream, u"opcode   : %s\n", MsOpcodeText(opcode, name));
    // The property number takes bytes 44 to 47, hence the 48. A shorter property request just
    // loses this line and the dump goes on.
    if ((opcode == MS_SET_PROPERTY || opcode == MS_GET_PROPERTY || opcode == MS_DEL_PROPERTY) && len >= 48)
        fprintfU16(stream, u"property : %s\n",
                   MsPropertyText(static_cast<int32_t>(MsGet32(request + 44)), name));
    // Bytes 1 to 3 are the return code, version and character set, in the order the request arrays
    // above fill them.
    fprintfU16(stream, u"retcode  : %s\n", MsErrorText(request[1], name));
    fprintfU16(stream, u"version  : %d\n", request[2]);
    fprintfU16(stream, u"charset  : %d\n", request[3]);
    const bool counter = opcode == MS_COUNTER_CREATE || opcode == MS_COUNTER_DELETE ||
                         opcode == MS_COUNTER_INCREMENT || opcode == MS_COUNTER_DECREMENT;
    if (!counter) return 0;
    // By now the head lines are already in the stream, so a counter request that is too short
    // yields partial output together with the error.
    if (len < kCounterRequestLen) return MSOP_EINVAL;
    // One unit more than the longest id, all zero, keeps the text terminated even when the id
    // fills its whole field and has no zero byte.
    VUN_UTF16 id[MS_COUNTER_ID_LEN + 1] = {};
    int n = 0;
    while (n < MS_COUNTER_ID_LEN && request[4 + n] != 0) ++n;
    MsCpFromNet(id, n, nullptr, request + 4, n);
    fprintfU16(stream, u" counter id : %s\n", id);
    // Read as signed, so four bytes of 0xFF print as -1. A delete request prints its id only,
    // because neither line below applies to it.
    const int value = static_cast<int32_t>(MsGet32(request + 44));
    if (opcode == MS_COUNTER_CREATE) fprintfU16(stream, u" init       : %d\n", value);
    if (opcode == MS_COUNTER_INCREMENT || opcode == MS_COUNTER_DECREMENT)
        fprintfU16(stream, u" step       : %d\n", value);
    return 0;
}

// ---- the call forms
int MsGetJ2EEClusterStatistics(VUN_UTF16* buffer, int size) {
    return MsOnMyConn(MsIGetJ2EEClusterStatistics, buffer, size);
}
int MsRGetJ2EEClusterStatistics(int handle, VUN_UTF16* buffer, int size) {
    return MsOnHandle(handle, MsIGetJ2EEClusterStatistics, buffer, size);
}
int MsOpcode(unsigned char opcode, unsigned char version, unsigned char answer, int timeout) {
    return MsOnMyConn(MsIOpcode, opcode, version, answer, timeout, nullptr, nullptr);
}
int MsROpcode(int handle, unsigned char opcode, unsigned char version, unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsIOpcode, opcode, version, answer, timeout, nullptr, nullptr);
}
int MsOpcodeBuf(unsigned char opcode, unsigned char version, unsigned char* requestBuf, int* requestLen) {
    // If either pointer is null, the buffer branch is not taken and the null connection makes the
    // call return MSEINVAL for an opcode within range.
    return MsIOpcode(nullptr, opcode, version, 0, 0, requestBuf, requestLen);
}
int MsGetStatistik(const unsigned char** record, unsigned char answer, int timeout) {
    return MsOnMyConn(MsIGetStatistik, record, answer, timeout, nullptr, nullptr);
}
int MsRGetStatistik(int handle, const unsigned char** record, unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsIGetStatistik, record, answer, timeout, nullptr, nullptr);
}
int MsGetStatistikBuf(unsigned char* requestBuf, int* requestLen) {
    return MsIGetStatistik(nullptr, nullptr, 0, 0, requestBuf, requestLen);
}
int MsReloadFile(unsigned char kind, unsigned char answer, int timeout) {
    return MsOnMyConn(MsIReloadFile, kind, answer, timeout, nullptr, nullptr);
}
int MsRReloadFile(int handle, unsigned char kind, unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsIReloadFile, kind, answer, timeout, nullptr, nullptr);
}
int MsReloadFileBuf(unsigned char kind, unsigned char* requestBuf, int* requestLen) {
    return MsIReloadFile(nullptr, kind, 0, 0, requestBuf, requestLen);
}
int MsLstOpenRequests(int* count, const unsigned char** list, unsigned char answer, int timeout) {
    return MsOnMyConn(MsILstOpenRequests, count, list, answer, timeout, nullptr, nullptr);
}
int MsRLstOpenRequests(int handle, int* count, const unsigned char** list, unsigned char answer,
                       int timeout) {
    return MsOnHandle(handle, MsILstOpenRequests, count, list, answer, timeout, nullptr, nullptr);
}
int MsLstOpenRequestsBuf(unsigned char* requestBuf, int* requestLen) {
    return MsILstOpenRequests(nullptr, nullptr, nullptr, 0, 0, requestBuf, requestLen);
}
