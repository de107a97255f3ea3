// Sending: the rules of who may send what, the messages of the send calls,
// and the one write path that converts the header down for old servers and
// maps NI's codes to the client's.
#include <algorithm>
#include <cstring>

#include "ms/ms_internal.h"
#include "ni/api/ni_calls.h"
#include "runtime/u16string.h"

namespace {

// Builds each outgoing message in the connection's NI buffer and passes it to NI. A send checks
// its arguments, takes a fresh header from MsIBufInit, fills in fields and data, and goes through
// MsINiWrite; acknowledged sends and type-once requests then wait in MsIReceive. Refused arguments
// leave the connection attached, while a failed write detaches it through WriteFailed. MSENIQUEUE
// counts as sent throughout. NI may take the buffer during a write, so header pointers fetched
// before it must not be used afterwards.
const VUN_UTF16 kMessageSendFile[] = u"message_send.cpp";
const VUN_UTF16 kMsgServer[] = u"MSG_SERVER";

// Compares the first 10 units, so the blank-padded 40-unit field matches as well as the bare text.
bool IsMsgServer(const VUN_UTF16* name) { return strncmpU16(name, kMsgServer, 10) == 0; }

// Data a message may carry: old headers hold at most 10000 bytes.
int DataCap(const MS_CONNECTION* conn) {
    // With version 3 negotiated, a maxdata of 32000 becomes 10000, while one of 4000 stays 4000.
    return conn->version_neg < 4 && conn->maxdata > MS_OLD_MAX_DATA ? MS_OLD_MAX_DATA : conn->maxdata;
}

// A receiver's name into its 40-byte field, a shorter text blank-padded:
// the field goes out whole, as the server compares it. 1 when it holds a
// character outside the network code page.
int PutReceiver(unsigned char* field, const VUN_UTF16* name) {
    VUN_UTF16 padded[MS_NAME_LEN];
    // The bounded length lets callers pass a full 40-unit field without a terminator.
    const size_t n = strnlenU16(name, MS_NAME_LEN);
    // copy_n returns the end of the copied part, where the blanks begin: "-" becomes one dash and
    // 39 blanks.
    std::fill(std::copy_n(name, n, padded), padded + MS_NAME_LEN, u' ');
    return MsCpToNet(field, MS_NAME_LEN, nullptr, padded, MS_NAME_LEN);
}

// Needs the msbuf set by MsIBufInit. The record keeps its own name blank-padded to 40 units, so no
// padding is done here.
void PutMyName(MS_CONNECTION* conn) {
    MsCpToNet(conn->msbuf->fromname, MS_NAME_LEN, nullptr, conn->myname, MS_NAME_LEN);
}

// The line comes from the caller, so the trace points at the refused call and not at this helper.
int NotAttached(const VUN_UTF16* who, int line) {
    MsTrcErrAt(kMessageSendFile, line, u"%s: not_attached", who);
    return MSEINVAL;
}

// A write failure (not a queued message): traced, the connection detached.
int WriteFailed(MS_CONNECTION* conn, const VUN_UTF16* who, int rc, int line) {
    VUN_UTF16 name[MS_TEXT_LEN];
    MsTrcErrAt(kMessageSendFile, line, u"%s: MsINiWrite (rc=%s)", who, MsErrorText(rc, name));
    // The detach closes the handle and resets the record; callers return at once and leave the
    // message alone.
    MsIDetach(conn);
    return rc;
}

// Unlike a failed write, a failed allocation does not detach the connection.
int BufInitFailed(const VUN_UTF16* who, int rc, int line) {
    MsTrcErrAt(kMessageSendFile, line, u"%s: MsIBufInit failed (%s)\n", who, MsTxt(rc));
    return rc;
}

}  // namespace

// len counts header and data in the version 4 layout, whatever version goes out.
int MsINiWrite(MS_CONNECTION* conn, int len) {
    static const VUN_UTF16 who[] = u"MsINiWrite";
    if (conn->nibuf == nullptr) return MSEINVAL;
    // Kept apart from len because the conversion changes the size: 500 data bytes are 610 with the
    // version 4 header, 570 in version 3 and 728 in version 2.
    int sendLen = len;
    if (conn->version_neg < conn->version_own) {
        MsTrc(2, u"transform data to ( %d >> %d )\n", conn->version_own, conn->version_neg);
        // In place: the down-converted message fits the connection's buffer.
        const int rc =
            MsIIConvertHeaderOut(conn->nibuf->data, conn->nibuf->data, len, &sendLen, conn->version_neg);
        // DataCap keeps MsISnd2 and MsISndTypeOnce under the old versions' limit before they get
        // here.
        if (rc != 0) {
            MsTrcErrAt(kMessageSendFile, __LINE__, u"%s: message of %d bytes too long for version %d", who,
                       len, conn->version_neg);
            return rc;
        }
    }
    conn->nibuf->len = static_cast<uint32_t>(sendLen);
    // The buffer goes by address because NI may take it over and clear the pointer, which is why
    // nibuf is tested again below.
    int rc = MsINiBufSend(conn->hdl, &conn->nibuf, conn->ms_timeS);
    const VUN_UTF16* attempt = u"%s: sent %d bytes\n";
    // A second try needs a time-out, a configured retry and a buffer still in the caller's hands;
    // other errors go straight to the mapping below.
    if (rc == NIETIMEOUT && conn->ms_timeR != 0 && conn->nibuf != nullptr) {
        if (conn->ms_timeR == -1)
            MsTrc(1, u"%s: blocking on write after timeout\n", who);
        else
            MsTrc(1, u"%s: retrying for %d ms after timeout\n", who, conn->ms_timeR);
        // The same buffer again: NI left it with the caller.
        rc = MsINiBufSend(conn->hdl, &conn->nibuf, conn->ms_timeR);
        // NIEQUE_FULL is treated as success here and below: NI has queued the message, and sending
        // it again would duplicate it.
        if (rc == 0 || rc == NIEQUE_FULL) MsTrc(1, u"%s: blocking write finished\n", who);
        attempt = u"%s: sent %d bytes (2.try)\n";
    }
    // msbuf must follow nibuf after every send, or it would point into a buffer the connection no
    // longer owns.
    conn->msbuf = conn->nibuf != nullptr ? reinterpret_cast<MSBUFFER*>(conn->nibuf->data) : nullptr;
    if (rc == 0 || rc == NIEQUE_FULL) {
        MsTrc(2, attempt, who, sendLen);
        // Set for a queued message too. It decides how a later failure is reported: as MSENILAYER
        // once something went out, otherwise as a failed connect.
        conn->sent = 1;
        return rc == 0 ? 0 : MSENIQUEUE;
    }
    conn->last_ni_rc = rc;
    if (conn->sent) {
        MsTrcErrAt(kMessageSendFile, __LINE__, u"%s: NiBufSend (rc=%s)", who, NiErrStr(rc));
        return MSENILAYER;
    }
    // A denied route keeps the NI layer's code and is not recorded as a failed connect.
    if (rc == NIEROUT_PERM_DENIED) return MSENILAYER;
    // The first write of a connection failing: the connect did not really succeed.
    MsIErrInfoServer(conn, MSECONNECTFAILED, kMessageSendFile, __LINE__);
    ErrTrace(tf.load());
    return MSECONNECTFAILED;
}

int MsISnd2(MS_CONNECTION* conn, const void* data1, int len1, const void* data2, int len2,
            const VUN_UTF16* receiver, unsigned char msgtypes, unsigned char* key, unsigned char msflag,
            unsigned char msiflag, int mserrno) {
    static const VUN_UTF16 who[] = u"MsISnd2";
    if (!conn->attached) return NotAttached(who, __LINE__);
    if (receiver == nullptr) receiver = u"";
    // A client without a name may send one-way and admin messages, and requests to the message
    // server; a request to another client fails the first test, a reply the second.
    if (conn->myname[0] == u'-') {
        if (msflag == MS_REQUEST && !IsMsgServer(receiver)) {
            MsTrcErrAt(kMessageSendFile, __LINE__, u"%s: inval_request(noname)", who);
            return MSEINVAL;
        }
        if (msflag != MS_ONE_WAY && msflag != MS_REQUEST && msflag != MS_ADMIN) {
            MsTrcErrAt(kMessageSendFile, __LINE__, u"%s: inval_request(noname,msflag=%d)", who, msflag);
            return MSEINVAL;
        }
    }
    if (msflag == MS_REPLY && IsMsgServer(receiver)) {
        MsTrcErrAt(kMessageSendFile, __LINE__, u"%s: inval_request(MS_REPLY)", who);
        return MSEINVAL;
    }
    // Comes after the checks above, so a call they refuse leaves the buffer, and any received
    // message in it, untouched.
    if (const int rc = MsIBufInit(conn); rc != 0) return BufInitFailed(who, rc, __LINE__);
    MSBUFFER* h = conn->msbuf;
    // A name cut at a character the network cannot carry would reach another client.
    if (PutReceiver(h->toname, receiver) != 0) {
        MsTrcErrAt(kMessageSendFile, __LINE__, u"%s: receiver name outside the network code page", who);
        return MSEINVAL;
    }
    PutMyName(conn);
    // The header field is one signed byte; the MSE codes, down to -104, fit.
    h->mserrno = static_cast<signed char>(mserrno);
    h->msgtypes = msgtypes;
    h->msflag = msflag;
    h->msiflag = msiflag;
    // Without a key the field keeps the zeros of the fresh header.
    if (key != nullptr) std::memcpy(h->mskey, key, MS_KEY_LEN);
    // Summed in 64 bits: two lengths of 2000000000 would overflow an int and could slip under the
    // cap.
    const long long total = static_cast<long long>(len1) + len2;
    if (len1 < 0 || len2 < 0 || total > DataCap(conn)) {
        if (msflag != MS_REPLY) {
            MsTrcErrAt(kMessageSendFile, __LINE__, u"%s: len1/2 %d/%d", who, len1, len2);
            return MSEINVAL;
        }
        MsTrcErrAt(kMessageSendFile, __LINE__, u"%s (Reply): len1/2 %d/%d", who, len1, len2);
        // The requester is waiting for an answer, so an oversized reply still goes out as a bare
        // header carrying this code.
        h->mserrno = MSEREPLYTOOLARGE;
        len1 = len2 = 0;
    }
    // A missing part counts as none, once its length passed.
    if (data1 == nullptr) len1 = 0;
    if (data2 == nullptr) len2 = 0;
    unsigned char* data = conn->nibuf->data + MS_HEADER_LEN;
    if (len1 > 0) std::memcpy(data, data1, static_cast<size_t>(len1));
    // The second part follows the first without a gap; with len1 0 it starts right behind the
    // header.
    if (len2 > 0) std::memcpy(data + len1, data2, static_cast<size_t>(len2));
    const int dataLen = len1 + len2;
    const int rc = MsINiWrite(conn, MS_HEADER_LEN + dataLen);
    if (rc != 0 && rc != MSENIQUEUE) return WriteFailed(conn, who, rc, __LINE__);
    if (MsTrcOn(2)) {
        static const unsigned char zero[MS_KEY_LEN] = {};
        MsTrc(2, u"%s: send msg (ms hdr/msg %u/%u bytes) to name %20.20s, type %d, key %s\n", who,
              unsigned{MS_HEADER_LEN}, static_cast<unsigned>(dataLen), receiver, msgtypes,
              MsKeyToStr(key != nullptr ? key : zero));
    }
    // Other sends end here with 0 or MSENIQUEUE. An acknowledged one waits even when queued, and
    // the acknowledgement's result replaces rc.
    if (msiflag != MS_SEND_TYPE_ACK) return rc;
    unsigned char ackKey[MS_KEY_LEN] = {};
    // The acknowledgement's key overwrites the caller's key buffer; ackKey takes it when none was
    // given. The wait has no limit (-1), and the receive replaces the connection's buffer.
    const int ack =
        MsIReceive(conn, nullptr, nullptr, key != nullptr ? key : ackKey, nullptr, nullptr, -1, 0);
    MsTrc(2, ack == 0 ? u"%s: data written to all server\n" : u"%s: data can't be written to all server\n",
          who);
    return ack;
}

// The receiver field is left at the "-" of the fresh header, which addresses the server; the
// server then picks the client by type mask.
int MsISndTypeOnce(MS_CONNECTION* conn, const void* data, int len, unsigned char msgtypes,
                   unsigned char msflag, VUN_UTF16* name) {
    static const VUN_UTF16 who[] = u"MsISndTypeOnce";
    if (!conn->attached) return NotAttached(who, __LINE__);
    if (msflag != MS_ONE_WAY && msflag != MS_REQUEST) {
        MsTrcErrAt(kMessageSendFile, __LINE__, u"%s: inval_request(msflag=%d)", who, msflag);
        return MSEINVAL;
    }
    if (const int rc = MsIBufInit(conn); rc != 0) return BufInitFailed(who, rc, __LINE__);
    MSBUFFER* h = conn->msbuf;
    h->msgtypes = msgtypes;
    h->msflag = msflag;
    h->msiflag = MS_SEND_TYPE_ONCE;
    PutMyName(conn);
    // An oversized message is refused outright: replies, which MsISnd2 sends empty instead, are
    // not allowed here.
    if (len < 0 || len > DataCap(conn)) {
        MsTrcErrAt(kMessageSendFile, __LINE__, u"%s: len %d", who, len);
        return MSEINVAL;
    }
    if (data == nullptr) len = 0;
    if (len > 0) std::memcpy(conn->nibuf->data + MS_HEADER_LEN, data, static_cast<size_t>(len));
    const int rc = MsINiWrite(conn, MS_HEADER_LEN + len);
    if (rc != 0 && rc != MSENIQUEUE) return WriteFailed(conn, who, rc, __LINE__);
    MsTrc(2, u"%s: send msg (ms hdr/msg %u/%u bytes) to MSG_SERVER, type %d\n", who, unsigned{MS_HEADER_LEN},
          static_cast<unsigned>(len), msgtypes);
    if (msflag != MS_REQUEST) return rc;
    VUN_UTF16 taker[MS_NAME_LEN];
    // Waits without limit, also after a queued write. taker has no terminator, hence the bounded
    // trace format and the copy of exactly 40 units.
    const int got = MsIReceive(conn, nullptr, nullptr, nullptr, nullptr, taker, -1, 0);
    if (got == 0) {
        MsTrc(2, u"request given to %-.*s\n", MS_NAME_LEN, taker);
        if (name != nullptr) memcpyU(name, taker, MS_NAME_LEN);
    }
    return got;
}

namespace {

// A 110-byte message to the server changing the client's types or state.
int SendChange(MS_CONNECTION* conn, const VUN_UTF16* who, unsigned char value, unsigned char msiflag) {
    // The new value travels in the type-mask byte, and msiflag tells the server whether it is a
    // mask or a state. No data follow, and the receiver stays "-".
    if (!conn->attached) return NotAttached(who, __LINE__);
    if (const int rc = MsIBufInit(conn); rc != 0) return BufInitFailed(who, rc, __LINE__);
    conn->msbuf->msgtypes = value;
    conn->msbuf->msiflag = msiflag;
    PutMyName(conn);
    const int rc = MsINiWrite(conn, MS_HEADER_LEN);
    if (rc != 0 && rc != MSENIQUEUE) return WriteFailed(conn, who, rc, __LINE__);
    return rc;
}

}  // namespace

int MsIModTypes(MS_CONNECTION* conn, unsigned char msgtypes) {
    static const VUN_UTF16 who[] = u"MsIModTypes";
    const int rc = SendChange(conn, who, msgtypes, MS_MOD_MSGTYPES);
    // A failed write returns here, so the record never takes a mask that was not at least queued
    // for the server.
    if (rc != 0 && rc != MSENIQUEUE) return rc;
    if (MsTrcOn(1)) {
        VUN_UTF16 before[MS_MSGTYPES_TEXT_LEN], after[MS_MSGTYPES_TEXT_LEN];
        MsTrc(1, u"%s: change msgtypes from %s to %s\n", who, MsGetMsgTypes(conn->msgtypes, before),
              MsGetMsgTypes(msgtypes, after));
    }
    // Stored after the trace, which still needs the old mask for its "from" text.
    conn->msgtypes = msgtypes;
    return rc;
}

// The state is only announced to the server; the record keeps no copy of it.
int MsIModState(MS_CONNECTION* conn, unsigned char state) {
    static const VUN_UTF16 who[] = u"MsIModState";
    const int rc = SendChange(conn, who, state, MS_MOD_STATE);
    if (rc != 0 && rc != MSENIQUEUE) return rc;
    VUN_UTF16 text[MS_TEXT_LEN];
    MsTrc(2, u"%s: change state to %s\n", who, MsStateText(state, text));
    return rc;
}
