// The release information a client registers at the server: the property
// RELINFO of MS_SET_PROPERTY, with a subsystem number the server answers.
#include "ms/ms_internal.h"
#include "runtime/u16string.h"

namespace {

// Builds one property request in a fixed byte layout, sends it through MsOpRequest and, when the
// caller passes a subsystem pointer, reads the server's number back into it.
// MsISetRelInfoForClient does the work. The other calls differ only in where the connection comes
// from, and all of them pass a null subsystem, so they use the 70-byte form.
constexpr int kReleaseInfoRequestLen = 70;
// Four bytes more than the plain form, for the subsystem at offset 70. The reply must have this
// length too before its number is read.
constexpr int kWithSubsystemLen = 74;

// Text of at most width characters into a zero-filled field.
void PutTextReleaseInfo(unsigned char* field, int width, const VUN_UTF16* text) {
    if (text == nullptr) return;
    // The scan stops at width, so a text that fills the field needs no terminator within it. A
    // release of 12 characters counts as 10 here.
    MsCpToNet(field, width, nullptr, text, static_cast<int>(strnlenU16(text, static_cast<size_t>(width))));
}

}  // namespace

int MsISetRelInfoForClient(MS_CONNECTION* conn, const VUN_UTF16* clientName, const VUN_UTF16* release,
                           int relNum1, int relNum2, unsigned relNum3, int* subsystem, unsigned char answer,
                           int timeout, unsigned char* requestBuf, int* requestLen) {
    static const VUN_UTF16 who[] = u"MsISetRelInfoForClient";
    unsigned char request[kWithSubsystemLen] = {MS_SET_PROPERTY, 0, 1, 0};
    PutTextReleaseInfo(request + 4, MS_NAME_LEN, clientName);
    MsPut32(request + 44, MS_PROPERTY_RELINFO);
    PutTextReleaseInfo(request + 48, 10, release);
    MsPut32(request + 58, static_cast<uint32_t>(relNum1));
    MsPut32(request + 62, static_cast<uint32_t>(relNum2));
    MsPut32(request + 66, relNum3);
    int len = kReleaseInfoRequestLen;
    if (subsystem != nullptr) {
        // The caller's value goes out first and the same variable receives the answer, so it must
        // be set before the call.
        MsPut32(request + 70, static_cast<uint32_t>(*subsystem));
        len = kWithSubsystemLen;
    }
    unsigned char* reply = nullptr;
    int replyLen = 0;
    const int rc =
        MsOpRequest(conn, who, request, len, answer, timeout, requestBuf, requestLen, &reply, &replyLen);
    if (rc != 0 || reply == nullptr || subsystem == nullptr) return rc;
    // The number is the server's only when its reply carries it.
    if (replyLen < kWithSubsystemLen) {
        // Bytes 70 to 73 are read below, so a reply of 73 bytes is refused and *subsystem keeps
        // the value the caller gave.
        MsTrc(2, u"%s: reply of %d bytes without the subsystem\n", who, replyLen);
        return MsOpTraceFailed(who, MSEHEADERINCOMPLETE);
    }
    *subsystem = static_cast<int>(MsGet32(reply + 70));
    MsTrc(2, u"%s : received subsystem %d\n", who, *subsystem);
    return 0;
}

int MsSetRelInfoForClient(const VUN_UTF16* clientName, const VUN_UTF16* release, int relNum1, int relNum2,
                          unsigned relNum3, unsigned char answer, int timeout) {
    return MsOnMyConn(MsISetRelInfoForClient, clientName, release, relNum1, relNum2, relNum3, nullptr, answer,
                      timeout, nullptr, nullptr);
}

int MsRSetRelInfoForClient(int handle, const VUN_UTF16* clientName, const VUN_UTF16* release, int relNum1,
                           int relNum2, unsigned relNum3, unsigned char answer, int timeout) {
    return MsOnHandle(handle, MsISetRelInfoForClient, clientName, release, relNum1, relNum2, relNum3, nullptr,
                      answer, timeout, nullptr, nullptr);
}

// No connection, answer or timeout is passed on, only the buffer pair for the request.
int MsSetRelInfoForClientBuf(const VUN_UTF16* clientName, const VUN_UTF16* release, int relNum1, int relNum2,
                             unsigned relNum3, unsigned char* requestBuf, int* requestLen) {
    return MsISetRelInfoForClient(nullptr, clientName, release, relNum1, relNum2, relNum3, nullptr, 0, 0,
                                  requestBuf, requestLen);
}
