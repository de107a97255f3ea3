// Texts a client keeps at the message server under a client name, the
// server's hardware id, and the release information a client registered.
#include <cstring>

#include "ms/ms_internal.h"
#include "runtime/u16string.h"

namespace {

// The two lengths differ by 4 because the text's length field sits at offset 44 in the plain form
// and at 48 in the property form. Both leave 512 bytes after that field.
constexpr int kTextLen = 560;          // MS_SET_TXT, MS_GET_TXT
constexpr int kPropertyTextLen = 564;  // MS_SET_PROPERTY with TEXT
// Covers a reply up to and including the third release number, which is read from bytes 66 to 69.
// The longer form adds 4 bytes for the subsystem number at offset 70.
constexpr int kRelInfoLen = 70;
constexpr int kRelInfoWithSubsystemLen = 74;
constexpr int kHwidReplyLen = 4 + MS_HWID_LEN;

// Each buffer must hold its network field at one UTF-16 unit per byte plus one unit for the
// terminator. The getters copy the full field length, so a change to either side has to stop the
// build here.
static_assert(sizeof(MS_CONNECTION::hwidbuf) == (MS_HWID_LEN + 1) * sizeof(VUN_UTF16));
static_assert(sizeof(MS_CONNECTION::loc_text) == (MS_CLIENT_TEXT_LEN + 1) * sizeof(VUN_UTF16));
static_assert(sizeof(MS_CONNECTION::loc_release) == (MS_RELEASE_LEN + 1) * sizeof(VUN_UTF16));

}  // namespace

// Empties the three buffers that the getters below hand out pointers into. A caller still holding
// such a pointer sees an empty string afterwards. conn must not be null.
void MsIClearTexts(MS_CONNECTION* conn) {
    std::memset(conn->hwidbuf, 0, sizeof conn->hwidbuf);
    std::memset(conn->loc_text, 0, sizeof conn->loc_text);
    std::memset(conn->loc_release, 0, sizeof conn->loc_release);
}

// On success *hwid points into the connection, not to a copy. The text is overwritten by the next
// hardware id read on the same connection, and the caller must not free it.
int MsIGetHardwareId(MS_CONNECTION* conn, unsigned char extended, VUN_UTF16** hwid, unsigned char answer,
                     int timeout, unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsIGetHardwareId";
    unsigned char request[8] = {MS_GET_HWID, 0, 1, 0};
    // The extended form appends a 4-byte field and sends 8 bytes; the plain form sends only the
    // 4-byte head.
    if (extended) MsPut32(request + 4, MS_HWID_EXTENDED);
    unsigned char* reply = nullptr;
    int replyLen = 0;
    int rc = MsOpRequest(conn, who, request, extended ? 8 : 4, answer, timeout, requestBuf, requestLen,
                         &reply, &replyLen);
    // Has to come before any use of conn, which is null in the buffer form. *hwid is then left as
    // it was.
    if (rc != 0 || reply == nullptr) return rc;
    // A short reply is turned away before the copy, so hwidbuf keeps its former content.
    if ((rc = MsIReplyHolds(replyLen, kHwidReplyLen, who)) != 0) return MsOpTraceFailed(who, rc);
    MsCpFromNet(conn->hwidbuf, MS_HWID_LEN, nullptr, reply + 4, MS_HWID_LEN);
    if (hwid != nullptr) *hwid = conn->hwidbuf;
    MsTrc(2, u"%s : Hardware Id >%s<\n", who, conn->hwidbuf);
    return 0;
}

// Two layouts share this code. The plain one has the name at 4, the length at 44 and the text at
// 48, 560 bytes in all. The property one has a head written by MsIPropertyHead, the length at 48
// and the text at 52, 564 bytes in all.
int MsISetTextForClient(MS_CONNECTION* conn, const VUN_UTF16* name, const VUN_UTF16* text,
                        unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen,
                        unsigned char property) {
    static const VUN_UTF16 who[] = u"MsSetTextForClient";
    // Null is an error, while an empty text is accepted and stored with length 0, the same content
    // the plain delete sends.
    if (text == nullptr) {
        MsTrc(2, u"%s: text = NULL\n", who);
        return MSOP_EINVAL;
    }
    // Sized for the longer of the two layouts and zeroed, so the rest of the text field goes out
    // as zeros.
    unsigned char request[kPropertyTextLen] = {};
    // Offset of the length field; the text follows 4 bytes later. The property branch moves both
    // by 4.
    int at = 44;
    if (property) {
        if (!MsIPropertyHead(request, MS_SET_PROPERTY, name, MS_PROPERTY_TEXT)) return MsIRefusedText(who);
        at = 48;
    } else {
        request[0] = MS_SET_TXT;
        request[2] = 1;
        if (!MsIPutText(request + 4, MS_NAME_LEN, name, MS_NAME_LEN)) return MsIRefusedText(who);
    }
    // The text has to be zero-terminated, as the whole of it is measured before the limit is
    // applied.
    const size_t full = strlenU16(text);
    // A longer text is shortened to MS_CLIENT_TEXT_LEN without an error, unlike a shutdown text,
    // which is refused. The length field gets the shortened value, so it agrees with the bytes
    // that follow.
    const int len = full > MS_CLIENT_TEXT_LEN ? MS_CLIENT_TEXT_LEN : static_cast<int>(full);
    MsPut32(request + at, static_cast<uint32_t>(len));
    // A cut text would be stored under its full length.
    if (!MsIPutText(request + at + 4, len, text, len)) return MsIRefusedText(who);
    // The full fixed length is sent however short the text is; the length field alone says how
    // much of it counts.
    const int rc = MsOpRequest(conn, who, request, property ? kPropertyTextLen : kTextLen, answer, timeout,
                               requestBuf, requestLen, nullptr, nullptr);
    if (answer && rc == 0 && conn != nullptr)
        MsTrc(2, u"%s : >%s< for %s set succesfully\n", who, text, MsIClientName(name));
    return rc;
}

// On success *text points into conn->loc_text, which the next text read on the same connection
// overwrites. Plain and property reads share that buffer, so a caller who needs both must copy the
// first.
int MsIGetTextFromClient(MS_CONNECTION* conn, const VUN_UTF16* name, VUN_UTF16** text, int* textLen,
                         unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen,
                         unsigned char property) {
    static const VUN_UTF16 who[] = u"MsGetTextFromClient";
    unsigned char request[kTextLen] = {};
    // The plain read sends the full 560 bytes with everything after the name zero. The property
    // read cuts this down to the head.
    int len = kTextLen;
    if (property) {
        if (!MsIPropertyHead(request, MS_GET_PROPERTY, name, MS_PROPERTY_TEXT)) return MsIRefusedText(who);
        len = MS_PROPERTY_HEAD_LEN;
    } else {
        request[0] = MS_GET_TXT;
        request[2] = 1;
        if (!MsIPutText(request + 4, MS_NAME_LEN, name, MS_NAME_LEN)) return MsIRefusedText(who);
    }
    unsigned char* reply = nullptr;
    int replyLen = 0;
    int rc = MsOpRequest(conn, who, request, len, answer, timeout, requestBuf, requestLen, &reply, &replyLen);
    // Without a reply neither *text nor *textLen is written, and conn is not touched; it is null
    // in the buffer form.
    if (rc != 0 || reply == nullptr) return rc;
    // The reply has its length field where the matching set request has it, so both places must
    // change together.
    const int at = property ? 48 : 44;
    // The reply must hold the whole text field, not just the units in use, because the copy below
    // takes the full field.
    if ((rc = MsIReplyHolds(replyLen, at + 4 + MS_CLIENT_TEXT_LEN, who)) != 0)
        return MsOpTraceFailed(who, rc);
    // Read as signed, so a length of 0xFFFFFFFF becomes -1 and fails the range check instead of
    // passing as a huge number.
    const int got = static_cast<int32_t>(MsGet32(reply + at));
    // The length comes from the server and is used as a print precision and handed to the caller,
    // so it must lie between 0 and MS_CLIENT_TEXT_LEN. The check comes before the copy, which
    // leaves loc_text unchanged on a bad reply.
    if (got < 0 || got > MS_CLIENT_TEXT_LEN) {
        MsTrc(2, u"%s: text length %d in the reply\n", who, got);
        return MsOpTraceFailed(who, MSEHEADERINCOMPLETE);
    }
    // Copies the whole field, whatever got says. The trace line limits itself with the precision,
    // and callers have *textLen for the same purpose.
    MsCpFromNet(conn->loc_text, MS_CLIENT_TEXT_LEN, nullptr, reply + at + 4, MS_CLIENT_TEXT_LEN);
    if (text != nullptr) *text = conn->loc_text;
    if (textLen != nullptr) *textLen = got;
    MsTrc(2, u"%s : Got text >%.*s< from %s\n", who, got, conn->loc_text, MsIClientName(name));
    return 0;
}

// The property form has an opcode of its own and sends only the head. The plain form reuses the
// set opcode and sends the full 560 bytes.
int MsIDelTextFromClient(MS_CONNECTION* conn, const VUN_UTF16* name, unsigned char answer, int timeout,
                         unsigned char* requestBuf, int* requestLen, unsigned char property) {
    static const VUN_UTF16 who[] = u"MsDelTextFromClient";
    unsigned char request[kTextLen] = {};
    int len = kTextLen;
    if (property) {
        if (!MsIPropertyHead(request, MS_DEL_PROPERTY, name, MS_PROPERTY_TEXT)) return MsIRefusedText(who);
        len = MS_PROPERTY_HEAD_LEN;
    } else {
        // The plain form stores an empty text.
        request[0] = MS_SET_TXT;
        // Nothing is written after the name: the zeroed buffer already supplies a length of 0 at
        // offset 44 and an empty text behind it.
        request[2] = 1;
        if (!MsIPutText(request + 4, MS_NAME_LEN, name, MS_NAME_LEN)) return MsIRefusedText(who);
    }
    const int rc =
        MsOpRequest(conn, who, request, len, answer, timeout, requestBuf, requestLen, nullptr, nullptr);
    // Only an answered request on a connection is traced as a deletion; a request that was just
    // built has deleted nothing.
    if (answer && rc == 0 && conn != nullptr)
        MsTrc(2, u"%s : deleted text from %s\n", who, MsIClientName(name));
    return rc;
}

// On success *release points into conn->loc_release and lasts until the next such read on that
// connection, while the three numbers are copied out. Each output pointer may be null if the
// caller has no use for the value.
int MsIGetRelInfoFromClient(MS_CONNECTION* conn, const VUN_UTF16* name, VUN_UTF16** release, int* relNum1,
                            int* relNum2, unsigned* relNum3, unsigned char answer, int timeout,
                            unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsGetRelInfoFromClient";
    // Only the head is filled in; the remaining bytes go out as zeros, up to the full 74.
    unsigned char request[kRelInfoWithSubsystemLen] = {};
    if (!MsIPropertyHead(request, MS_GET_PROPERTY, name, MS_PROPERTY_RELINFO)) return MsIRefusedText(who);
    unsigned char* reply = nullptr;
    int replyLen = 0;
    int rc = MsOpRequest(conn, who, request, kRelInfoWithSubsystemLen, answer, timeout, requestBuf,
                         requestLen, &reply, &replyLen);
    if (rc != 0 || reply == nullptr) return rc;
    // Only 70 bytes are demanded, since the subsystem number at the end is optional. Asking for 74
    // would turn away the shorter replies handled below.
    if ((rc = MsIReplyHolds(replyLen, kRelInfoLen, who)) != 0) return MsOpTraceFailed(who, rc);
    MsCpFromNet(conn->loc_release, MS_RELEASE_LEN, nullptr, reply + 48, MS_RELEASE_LEN);
    // The numbers follow the release text at offsets 58, 62 and 66. The last one ends at byte 69,
    // just inside the 70 bytes checked above.
    const int n1 = static_cast<int32_t>(MsGet32(reply + 58));
    const int n2 = static_cast<int32_t>(MsGet32(reply + 62));
    const unsigned n3 = MsGet32(reply + 66);
    // Older servers answer without the subsystem number.
    const int subsystem =
        replyLen >= kRelInfoWithSubsystemLen ? static_cast<int32_t>(MsGet32(reply + 70)) : MS_NO_SUBSYSTEM;
    // The outputs are set only after the length check, so a failed call leaves them all as they
    // were. The subsystem number has no output and shows up only in the trace line.
    if (release != nullptr) *release = conn->loc_release;
    if (relNum1 != nullptr) *relNum1 = n1;
    if (relNum2 != nullptr) *relNum2 = n2;
    if (relNum3 != nullptr) *relNum3 = n3;
    MsTrc(2, u"%s : got release information for %s succesfully (%s,%d,%d,%d,%d)\n", who, MsIClientName(name),
          conn->loc_release, n1, n2, static_cast<int>(n3), subsystem);
    return 0;
}

// ---- the call forms
int MsGetHardwareId(VUN_UTF16** hwid, unsigned char answer, int timeout) {
    // The 0 is the extended flag, so this form sends the 4-byte request; MsGetHardwareId2 lets the
    // caller choose.
    return MsOnMyConn(MsIGetHardwareId, 0, hwid, answer, timeout, nullptr, nullptr);
}
int MsRGetHardwareId(int handle, VUN_UTF16** hwid, unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsIGetHardwareId, 0, hwid, answer, timeout, nullptr, nullptr);
}
int MsGetHardwareIdBuf(unsigned char* requestBuf, int* requestLen) {
    // The hwid pointer is null because no reply arrives here that could fill it.
    return MsIGetHardwareId(nullptr, 0, nullptr, 0, 0, requestBuf, requestLen);
}
int MsGetHardwareId2(VUN_UTF16** hwid, unsigned char extended, unsigned char answer, int timeout) {
    return MsOnMyConn(MsIGetHardwareId, extended, hwid, answer, timeout, nullptr, nullptr);
}
int MsRGetHardwareId2(int handle, VUN_UTF16** hwid, unsigned char extended, unsigned char answer,
                      int timeout) {
    return MsOnHandle(handle, MsIGetHardwareId, extended, hwid, answer, timeout, nullptr, nullptr);
}
int MsGetHardwareId2Buf(unsigned char extended, unsigned char* requestBuf, int* requestLen) {
    return MsIGetHardwareId(nullptr, extended, nullptr, 0, 0, requestBuf, requestLen);
}

int MsSetTextForClient(const VUN_UTF16* name, const VUN_UTF16* text, unsigned char answer, int timeout) {
    // The last argument picks the layout: 0 is the plain text request, 1 in the property forms
    // below the property request.
    return MsOnMyConn(MsISetTextForClient, name, text, answer, timeout, nullptr, nullptr, 0);
}
int MsRSetTextForClient(int handle, const VUN_UTF16* name, const VUN_UTF16* text, unsigned char answer,
                        int timeout) {
    return MsOnHandle(handle, MsISetTextForClient, name, text, answer, timeout, nullptr, nullptr, 0);
}
int MsSetTextForClientBuf(const VUN_UTF16* name, const VUN_UTF16* text, unsigned char* requestBuf,
                          int* requestLen) {
    return MsISetTextForClient(nullptr, name, text, 0, 0, requestBuf, requestLen, 0);
}
int MsSetTextPropertyForClient(const VUN_UTF16* name, const VUN_UTF16* text, unsigned char answer,
                               int timeout) {
    return MsOnMyConn(MsISetTextForClient, name, text, answer, timeout, nullptr, nullptr, 1);
}
int MsRSetTextPropertyForClient(int handle, const VUN_UTF16* name, const VUN_UTF16* text,
                                unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsISetTextForClient, name, text, answer, timeout, nullptr, nullptr, 1);
}

int MsGetTextFromClient(const VUN_UTF16* name, VUN_UTF16** text, int* textLen, unsigned char answer,
                        int timeout) {
    // Text and length are returned together; the pointer leads into the connection's own buffer,
    // so it must not outlive the connection.
    return MsOnMyConn(MsIGetTextFromClient, name, text, textLen, answer, timeout, nullptr, nullptr, 0);
}
int MsRGetTextFromClient(int handle, const VUN_UTF16* name, VUN_UTF16** text, int* textLen,
                         unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsIGetTextFromClient, name, text, textLen, answer, timeout, nullptr, nullptr,
                      0);
}
int MsGetTextFromClientBuf(const VUN_UTF16* name, unsigned char* requestBuf, int* requestLen) {
    // Both output pointers are null, since building a request yields no text.
    return MsIGetTextFromClient(nullptr, name, nullptr, nullptr, 0, 0, requestBuf, requestLen, 0);
}
int MsGetTextPropertyFromClient(const VUN_UTF16* name, VUN_UTF16** text, int* textLen, unsigned char answer,
                                int timeout) {
    return MsOnMyConn(MsIGetTextFromClient, name, text, textLen, answer, timeout, nullptr, nullptr, 1);
}
int MsRGetTextPropertyFromClient(int handle, const VUN_UTF16* name, VUN_UTF16** text, int* textLen,
                                 unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsIGetTextFromClient, name, text, textLen, answer, timeout, nullptr, nullptr,
                      1);
}

int MsDelTextFromClient(const VUN_UTF16* name, unsigned char answer, int timeout) {
    return MsOnMyConn(MsIDelTextFromClient, name, answer, timeout, nullptr, nullptr, 0);
}
int MsRDelTextFromClient(int handle, const VUN_UTF16* name, unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsIDelTextFromClient, name, answer, timeout, nullptr, nullptr, 0);
}
int MsDelTextPropertyFromClient(const VUN_UTF16* name, unsigned char answer, int timeout) {
    // The closing 1 selects MS_DEL_PROPERTY, where MsDelTextFromClient stores an empty text
    // instead.
    return MsOnMyConn(MsIDelTextFromClient, name, answer, timeout, nullptr, nullptr, 1);
}
int MsRDelTextPropertyFromClient(int handle, const VUN_UTF16* name, unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsIDelTextFromClient, name, answer, timeout, nullptr, nullptr, 1);
}
int MsDelTextFromClientBuf(const VUN_UTF16* name, unsigned char* requestBuf, int* requestLen) {
    return MsIDelTextFromClient(nullptr, name, 0, 0, requestBuf, requestLen, 1);
}

int MsGetRelInfoFromClient(const VUN_UTF16* name, VUN_UTF16** release, int* relNum1, int* relNum2,
                           unsigned* relNum3, unsigned char answer, int timeout) {
    // The argument order must follow MsIGetRelInfoFromClient exactly, because relNum1 and relNum2
    // have the same type and a swap would still compile.
    return MsOnMyConn(MsIGetRelInfoFromClient, name, release, relNum1, relNum2, relNum3, answer, timeout,
                      nullptr, nullptr);
}
int MsRGetRelInfoFromClient(int handle, const VUN_UTF16* name, VUN_UTF16** release, int* relNum1,
                            int* relNum2, unsigned* relNum3, unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsIGetRelInfoFromClient, name, release, relNum1, relNum2, relNum3, answer,
                      timeout, nullptr, nullptr);
}
int MsGetRelInfoFromClientBuf(const VUN_UTF16* name, unsigned char* requestBuf, int* requestLen) {
    // The four nulls are the release text and the three numbers, none of which exists before a
    // reply comes in.
    return MsIGetRelInfoFromClient(nullptr, name, nullptr, nullptr, nullptr, nullptr, 0, 0, requestBuf,
                                   requestLen);
}
