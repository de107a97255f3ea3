// Receiving: one message read into a new buffer with its eyecatcher checked
// and its header brought up for old servers, the wait that passes over
// wake-up messages, and the checks of whom a message is for.
#include <cstring>

#include "ms/ms_internal.h"
#include "ni/api/ni_calls.h"
#include "runtime/sanitizers.h"
#include "runtime/u16string.h"

namespace {

const VUN_UTF16 kMessageReceiveFile[] = u"message_receive.cpp";
constexpr int kDumpMax = 64;  // bytes of a bad message shown

// A failed read in the error information unless quiet.
void RecordServer(const MS_CONNECTION* conn, int code, unsigned char quiet, int line) {
    if (!quiet) MsIErrInfoServer(conn, code, kMessageReceiveFile, line);
}

// A message that is no message server's: recorded, traced and dumped.
int BadMessage(MS_CONNECTION* conn, int code, int len, unsigned char quiet, int line) {
    if (!quiet) {
        if (code == MSEHEADERINCOMPLETE)
            MsIErrInfoLength(code, len, kMessageReceiveFile, line);
        else
            MsIErrInfoServer(conn, code, kMessageReceiveFile, line);
        if (MsTrcOn(2)) ErrTrace(tf.load());
    }
    MsIPrintBinary(tf.load(), conn->nibuf->data, len < kDumpMax ? len : kDumpMax, true);
    return code;
}

// A name field as 40 units: it ends at its first zero byte, the rest blanks.
void NameFromNet(VUN_UTF16* out, const unsigned char* field) {
    int n = 0;
    while (n < MS_NAME_LEN && field[n] != 0) ++n;
    MsCpFromNet(out, MS_NAME_LEN, nullptr, field, n);
    for (int i = n; i < MS_NAME_LEN; ++i) out[i] = u' ';
}

}  // namespace

int MsINiRead(MS_CONNECTION* conn, int timeout, unsigned char quiet, int* len, int* niRc) {
    static const VUN_UTF16 who[] = u"MsINiRead";
    MsIBufFree(&conn->nibuf);
    conn->msbuf = nullptr;
    *niRc = 0;
    const int rc = NiBufReceive(conn->hdl, &conn->nibuf, timeout);
    if (rc != 0) {
        conn->nibuf = nullptr;
        conn->last_ni_rc = rc;
        *niRc = rc;
        if (rc == NIETIMEOUT) return MSEWAKEUP;
        if (quiet)
            MsTrc(2, u"%s: NiBufReceive failed (%s)\n", who, NiErrStr(rc));
        else
            MsTrcErrAt(kMessageReceiveFile, __LINE__, u"%s: NiBufReceive failed (%s)", who, NiErrStr(rc));
        if (rc == NIETOO_BIG || rc == NIEINTERN) {
            RecordServer(conn, MSEWRONGSERVER, quiet, __LINE__);
            return MSEWRONGSERVER;
        }
        if (rc == NIECONN_BROKEN) {
            const int code = conn->received ? MSEREADFAILED : MSECONNECTFAILED;
            RecordServer(conn, code, quiet, __LINE__);
            return code;
        }
        return MSENILAYER;
    }
    NIBUFFER* b = conn->nibuf;
    // The header is read and converted from the start of the buffer's space.
    if (b->data != b->space) {
        std::memmove(b->space, b->data, b->len);
        b->data = b->space;
    }
    conn->msbuf = reinterpret_cast<MSBUFFER*>(b->data);
    conn->received = 1;
    int n = static_cast<int>(b->len);
    *len = n;
    // Twelve bytes or more must begin with an eyecatcher; a version byte is
    // read only when it came. Anything shorter is a wake-up as it came.
    if (n >= 12) {
        if (std::memcmp(b->data, ms_eyecatcher, 12) != 0 &&
            std::memcmp(b->data, ms_eyecatcher_ebcdic, 12) != 0)
            return BadMessage(conn, MSEWRONGSERVER, n, quiet, __LINE__);
        if (n >= 13 && b->data[12] < conn->version_own) {
            int newLen = n;
            const int crc = b->spaceLen >= MS_BUFFER_LEN
                                ? MsIConvertHeaderIn(b->data, n, &newLen, conn->version_own, b->data[12])
                                : MSEWRONGSERVER;
            if (crc != 0) return BadMessage(conn, crc, n, quiet, __LINE__);
            n = newLen;
            b->len = static_cast<uint32_t>(n);
            *len = n;
        }
    }
    // Nothing past the message is the peer's: no reader may take it.
    if (static_cast<uint32_t>(n) < b->spaceLen)
        SanPoison(b->data + n, b->spaceLen - static_cast<uint32_t>(n));
    MsTrc(2, u"%s: received %d bytes\n", who, n);
    return 0;
}

int MsIReadFromHdl(MS_CONNECTION* conn, int* len, int timeout, unsigned char quiet) {
    static const VUN_UTF16 who[] = u"MsIReadFromHdl";
    bool wokenUp = false;
    for (;;) {
        // The wait and the read are one receive: NI's peek on a buffered
        // handle already waits for a whole message. A ping NI answers ends
        // the wait without a message; its count of messages in tells.
        const int lastNiRc = conn->last_ni_rc;
        const uint32_t messagesIn = NiHdlGetInMsgs(conn->hdl);
        const bool receivedBefore = conn->received;
        int n = 0, niRc = 0;
        const int rc = MsINiRead(conn, timeout, quiet, &n, &niRc);
        if (rc != 0) {
            if (niRc == NIETIMEOUT) {
                // Nothing whole came: no failure of the connection, and a
                // message still arriving stays with NI for the next receive.
                conn->last_ni_rc = lastNiRc;
                return wokenUp || NiHdlGetInMsgs(conn->hdl) != messagesIn ? MSEWAKEUP : MSENOMSG;
            }
            if (niRc == NIEPING) return MSEWAKEUP;
            VUN_UTF16 name[MS_TEXT_LEN];
            const VUN_UTF16* named = niRc != 0 ? NiErrStr(niRc) : MsErrorText(rc, name);
            if (quiet)
                MsTrc(2, u"%s: MsINiRead (rc=%s)\n", who, named);
            else
                MsTrcErrAt(kMessageReceiveFile, __LINE__, u"%s: MsINiRead (rc=%s)", who, named);
            if (conn->old_connect && niRc == NIECONN_BROKEN) {
                const int code = receivedBefore ? MSEWRONGSERVER : MSECONNECTFAILED;
                RecordServer(conn, code, quiet, __LINE__);
                MsIDetach(conn);
                conn->last_ni_rc = 0;
                return code;
            }
            MsIDetach(conn);
            return MSENILAYER;
        }
        conn->received = 1;
        if (n >= MS_HEADER_LEN) {
            *len = n;
            return 0;
        }
        MsTrc(2, u"%s: WAKEUP MSG received\n", who);
        timeout = 0;
        wokenUp = true;
    }
}

int MsIReceive(MS_CONNECTION* conn, unsigned char** data, int* dataLen, unsigned char* key,
               unsigned char* msflag, VUN_UTF16* fromname, int timeout, unsigned char quiet) {
    static const VUN_UTF16 who[] = u"MsIReceive";
    if (!conn->attached) {
        MsTrcErrAt(kMessageReceiveFile, __LINE__, u"%s: not_attached", who);
        return MSEINVAL;
    }
    int n = MS_BUFFER_LEN;
    if (const int rc = MsIReadFromHdl(conn, &n, timeout, quiet); rc != 0) return rc;
    const MSBUFFER* h = conn->msbuf;
    if (h->mserrno == MSEMSGDESTROYED || h->mserrno == MSEWRONGVERSION) return h->mserrno;
    // The names as text only where they are checked, traced or asked for.
    VUN_UTF16 from[MS_NAME_LEN + 1] = {}, to[MS_NAME_LEN + 1] = {};
    const bool traced = MsTrcOn(2);
    if (fromname != nullptr || traced) NameFromNet(from, h->fromname);
    const int bodyLen = n - MS_HEADER_LEN;
    if (traced)
        MsTrc(2, u"%s: received msg (ms hdr/msg %u/%u bytes), flag %d, from %20.20s, typ %d, key %s\n", who,
              unsigned{MS_HEADER_LEN}, static_cast<unsigned>(bodyLen), h->msflag, from, h->msgtypes,
              MsKeyToStr(h->mskey));
    if (h->msiflag == MS_SEND_NAME) NameFromNet(to, h->toname);
    if (h->msiflag == MS_SEND_NAME && to[0] != u' ') {
        // Old servers carry 20 characters of a name.
        const int compared =
            conn->version_neg < conn->version_own && (conn->version_neg == 2 || conn->version_neg == 3)
                ? 20
                : MS_NAME_LEN;
        if (memcmpU16(to, conn->myname, static_cast<size_t>(compared)) != 0) {
            MsTrcErrAt(kMessageReceiveFile, __LINE__, u"%s: name ? (%.*s / %.*s)", who, compared, to,
                       compared, conn->myname);
            return MSEWRONGNAME;
        }
    }
    if (h->msiflag == MS_SEND_TYPE && (h->msgtypes & conn->msgtypes) == 0) {
        MsTrcErrAt(kMessageReceiveFile, __LINE__, u"%s: type ? (%d %d)", who, h->msgtypes, conn->msgtypes);
        return MSEWRONGTYPE;
    }
    if (data != nullptr) *data = conn->nibuf->data + MS_HEADER_LEN;
    if (dataLen != nullptr) *dataLen = bodyLen;
    if (key != nullptr) std::memcpy(key, h->mskey, MS_KEY_LEN);
    if (msflag != nullptr) *msflag = h->msflag;
    if (fromname != nullptr) memcpyU(fromname, from, MS_NAME_LEN);
    return h->mserrno;
}
