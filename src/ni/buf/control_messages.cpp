// NI control messages in the message stream: the probes NI_PING and NI_PONG
// and NI_RTERR (error reports, version request and reply, opcodes), their
// reader and writers, and the peer-version query.
#include <cstdlib>
#include <cstring>

#include "names/names_internal.h"
#include "ni/buf/buf_support.h"
#include "ni/nitext.h"
#include "runtime/u16string.h"

namespace {

using namespace nibuf;

// The terminating zero counts as part of the tag, so a probe is exactly 8 bytes long.
// NiBufIProcMsg checks that length as well as the bytes, and a longer user message that merely
// starts with the tag passes as data.
constexpr unsigned char kPing[8] = {'N', 'I', '_', 'P', 'I', 'N', 'G', 0};
constexpr unsigned char kPong[8] = {'N', 'I', '_', 'P', 'O', 'N', 'G', 0};
constexpr unsigned char kRterr[9] = {'N', 'I', '_', 'R', 'T', 'E', 'R', 'R', 0};
// Size of a message without record and data. Bytes 0 to 8 hold the tag, 9 the version, 10 the
// opcode, 12 to 15 the code and 16 to 19 the record length. The record starts at 20, opcode data
// follows it, and the last 4 of the 24 bytes form a trailer behind the data.
constexpr uint32_t kRterrHeader = 24;
constexpr unsigned char kOpcodeVersion = 29;  // first version whose opcode byte counts
constexpr unsigned char OP_ERROR = 0, OP_VERSION_REQ = 1, OP_VERSION_REPLY = 2, CONTROLMESSAGES_OP_PID = 5,
                        CONTROLMESSAGES_OP_TAKEN = 6, CONTROLMESSAGES_OP_OFFER = 8;
// Control replies a plain handle keeps while its peer does not read; more are skipped.
constexpr uint32_t kMaxCtrlOut = 64 * 1024;

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters. Each byte is widened to unsigned first, because 0x80 shifted by 24 would not fit a
// signed int. The bytes 00 00 01 02 give 258.
uint32_t be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void putBe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Whether the reader may answer: a buffered handle queues its answer; a plain
// one only answers while no message of the caller is half written.
bool mayAnswer(const NITAB* h, const NI_XHDL* x) {
    return x != nullptr || (h->con.mPendDataLenToWrite == 0 && h->con.mWriteHdrLen == 0);
}

// Used for log and error texts only. The decision is mayAnswer's, which also looks at the write
// header, so a skipped answer can be logged with the value 0.
int pendingWrite(const NITAB* h) { return h->con.mPendDataLenToWrite; }

// Appends one framed message to the plain handle's private reply buffer.
int queueCtrlReply(NITAB* h, const unsigned char* msg, uint32_t len, const VUN_UTF16* fn) {
    auto& c = h->con;
    // The private buffer bypasses the framed message write, so 4 bytes for the length prefix are
    // counted here. A PONG takes 8 + 4 = 12 bytes: 5461 of them fill 65532 of the 65536 bytes, and
    // the next one is skipped.
    uint32_t total = c.mCtrlOutLen + 4 + len;
    if (total > kMaxCtrlOut) {
        warnLine(__LINE__, u"%s: hdl %d peer does not read, control reply skipped (%d)\n", fn, h->mHdl,
                 int(c.mCtrlOutLen));
        // A skipped reply is no error. The unchanged mCtrlOutLen is what tells writePlainCtrl that
        // nothing was queued.
        return 0;
    }
    // On failure realloc leaves the old block valid, so the member is replaced only after the
    // result is checked and replies queued earlier survive. With no buffer yet the pointer is null
    // and this acts as a plain allocation.
    auto* grown = static_cast<unsigned char*>(std::realloc(c.mpCtrlOut, total));
    if (grown == nullptr) {
        errSet(__LINE__, NIEINTERN, u"%s: malloc failed for %d bytes", fn, int(total));
        sysErrLine(__LINE__, u"%s: malloc failed for %d bytes (hdl %d)\n", fn, int(total), h->mHdl);
        return NIEINTERN;
    }
    putBe32(grown + c.mCtrlOutLen, len);
    std::memcpy(grown + c.mCtrlOutLen + 4, msg, len);
    c.mpCtrlOut = grown;
    c.mCtrlOutLen = total;
    return 0;
}

// A framed control message to a plain handle: queued privately and written as
// far as the socket takes it within the time-out. With dropUnsent, a message
// none of whose bytes went out is taken back (the caller reports the failure).
int writePlainCtrl(NITAB* h, const unsigned char* msg, uint32_t len, int timeout, bool dropUnsent,
                   const VUN_UTF16* fn) {
    uint32_t before = h->con.mCtrlOutLen;
    if (int rc = queueCtrlReply(h, msg, len, fn); rc != 0) return rc;
    if (h->con.mCtrlOutLen == before) return NIETIMEOUT;  // skipped: no room
    int rc = NiIFlushCtrlReplies(h, timeout);
    // The message may be taken back only if the buffer was empty before and still holds the whole
    // frame. For 24 bytes that is 28; if 10 went out, 18 remain and must stay, because the peer
    // already has the start of the frame. Replies queued earlier are never dropped here.
    if (rc == NIETIMEOUT && dropUnsent && h->con.mCtrlOutLen == 4 + len + before && before == 0) {
        NiIFreeCtrlReplies(h);
    }
    return rc;
}

// The order of the values matters: answer uses them as index into its table of names.
enum class Answer { Pong, Version, ErrorInfo };

// The reader's answer to a probe, a version request or an unknown opcode: 0
// when it was written, queued or (inside a half-written message) skipped,
// else the failure the reader returns.
int answer(NITAB* h, NI_XHDL* x, Answer kind, const VUN_UTF16* fn) {
    static const VUN_UTF16* const names[] = {u"PONG", u"VERSION", u"ERROR-INFO"};
    if (!mayAnswer(h, x)) {
        warnLine(__LINE__, u"%s: hdl %d mPendDataLenToWrite > 0 (%d), do not send %s\n", fn, h->mHdl,
                 pendingWrite(h), names[static_cast<int>(kind)]);
        return 0;
    }
    int rc;
    switch (kind) {
        case Answer::Pong:
            if (x != nullptr) {
                // The two kinds of handle part here: with a buffer record NiICheck does the
                // sending, without one the PONG is framed into the private reply buffer and tried
                // at once with no waiting.
                rc = NiICheck(h, 0, 2, nullptr);
            } else {
                rc = writePlainCtrl(h, kPong, sizeof kPong, 0, false, fn);
                if (rc == NIETIMEOUT) rc = 0;  // the rest goes out before the next write
            }
            if (rc != 0) errLine(__LINE__, u"%s: NiICheck failed (rc=%d)\n", fn, rc);
            return rc;
        case Answer::Version:
            // No data is passed, so NiBufISendMsg2 sends its short form; the version itself
            // travels in the header's byte 9.
            rc = NiBufISendMsg(h, x, 0, OP_VERSION_REPLY, nullptr, 0);
            if (rc != 0) errLine(__LINE__, u"%s: NiBufISendMsg failed (rc=%d)\n", fn, rc);
            return rc;
        default:
            // NiBufISendErr sends the calling thread's current error record, so the caller has to
            // set one that describes the refusal first. Whatever goes wrong here is reported as
            // NIEINTERN.
            rc = NiBufISendErr(h, x, 0, NIEVERSION);
            if (rc == 0) return 0;
            errLine(__LINE__, u"%s: NiBufISendErr failed (rc=%d)\n", fn, rc);
            return NIEINTERN;
    }
}

// The calling thread's error record with the route secrets of its detail masked:
// the peer shows the record to its operators.
void maskDetail() {
    // Has to run before the record is converted for the network, as NiBufISendMsg2 does. A missing
    // or empty detail leaves nothing to mask, and the record is rewritten only if masking changed
    // the text.
    const VUN_UTF16* detail = ErrGetFld(ERR_FLD_DETAIL);
    if (detail == nullptr || *detail == 0) return;
    VUN_UTF16 masked[ERR_INFO_MAX];
    vun::names::maskRouteSecrets(detail, masked, ERR_INFO_MAX);
    // The text goes in as an argument of a fixed format, so a percent sign in it is not taken for
    // a conversion.
    if (strcmpU16(masked, detail) != 0) ErrReplace(ERR_FLD_DETAIL, u"%s", masked);
}

}  // namespace

// Turns the code NiBufIProcMsg stored for a consumed message into a return value. It stores 0 when
// the message was no error report, for example a probe, and the caller then sees NIEPING instead
// of a success without data.
int NiIPeerCodeResult(int peerRc) {
    if (peerRc == 0) return NIEPING;
    if (NiIIsKnownCode(peerRc)) return peerRc;
    // A peer's code outside the table would reach callers that switch on NI codes.
    ni_internal::traceLine(1, u"%s: peer sent unknown code %d\n", u"NiIPeerCodeResult", peerRc);
    return NIEINTERN;
}

// Sends the queued bytes in order and keeps an unsent rest at the front, so the next call
// continues at the exact byte. Returns 0 once all is out, NIETIMEOUT with a rest pending, or the
// failure. With nothing queued the loop is skipped and the result is 0. A timeout of 0 still makes
// one attempt.
int NiIFlushCtrlReplies(NITAB* h, int timeout) {
    static const VUN_UTF16 pFuncName[] = u"NiIFlushCtrlReplies";
    auto& c = h->con;
    Deadline deadline(timeout);
    SI_SOCK* s = &c.mSocket;
    uint32_t done = 0;
    int result = 0;
    while (done < c.mCtrlOutLen) {
        if (h->mSSLState != 0) {
            // Never in clear on a TLS connection.
            uint32_t sent = 0;
            result = NiISSLWriteBytes(h, c.mpCtrlOut + done, c.mCtrlOutLen - done, deadline.left(), &sent,
                                      pFuncName);
            // Counted before the result is examined, since bytes can have gone out ahead of a
            // time-out and must not be sent twice. A time-out with time left on the deadline is
            // tried again; any other result ends the loop.
            done += sent;
            if (result == NIETIMEOUT && deadline.left() != 0) {
                result = 0;
                continue;
            }
            break;
        }
        unsigned sent = 0;
        int src;
        // An interrupted call is repeated at once and does not count as a time-out.
        do src = niIoHooks.send(s, c.mpCtrlOut + done, c.mCtrlOutLen - done, 0, &sent);
        while (src == SI_EINTR);
        if (src == SI_OK) {
            done += sent;
            continue;
        }
        // The socket takes nothing at the moment. The wait for it to become writable gets only
        // what is left of the deadline, so repeated partial sends cannot stretch the caller's
        // time-out.
        if (src == SI_ETIMEOUT) {
            int left = deadline.left();
            if (left == 0) {
                result = NIETIMEOUT;
                break;
            }
            if (int rc = NiIPeek(h, SI_PEEK_WR, left); rc != 0) {
                result = rc;
                break;
            }
            continue;
        }
        result = NiISystemError(src, SI_FN_SiSend, h, s, s->lastError, nullptr, nullptr, nullptr, pFuncName,
                                kBufFile, __LINE__, 1);
        break;
    }
    if (done == c.mCtrlOutLen) {
        NiIFreeCtrlReplies(h);
    } else if (done > 0) {
        // With 40 bytes queued and 12 sent, 28 move to the front. Source and target can overlap,
        // hence memmove. This also runs after a failure, so the buffer never keeps bytes that are
        // already out.
        std::memmove(c.mpCtrlOut, c.mpCtrlOut + done, c.mCtrlOutLen - done);
        c.mCtrlOutLen -= done;
    }
    if (result == NIETIMEOUT)
        hdlTrace(h, 2, u"%s: hdl %d control reply pending (%d bytes)\n", pFuncName, h->mHdl,
                 int(c.mCtrlOutLen));
    return result;
}

// Resets pointer and length together, so the next reply starts a new buffer. Calling it again
// without a buffer does no harm.
void NiIFreeCtrlReplies(NITAB* h) {
    std::free(h->con.mpCtrlOut);
    h->con.mpCtrlOut = nullptr;
    h->con.mCtrlOutLen = 0;
}

// Sorts one complete message. A result of 0 with the length untouched means user data, 0 with
// length 1 the version the caller asked for, NIEOPCODE a consumed message and NIEPING the PONG
// that ends a check. The peer's code appears in *rc only for an error report, and *version is
// written only for a well-formed NI_RTERR message.
int NiBufIProcMsg(NITAB* h, NI_XHDL* x, unsigned char* data, uint32_t* len, int* rc, unsigned char* version) {
    static const VUN_UTF16 pFuncName[] = u"NiBufIProcMsg";
    *rc = 0;
    const uint32_t n = *len;
    if (n == 8 && std::memcmp(data, kPing, 8) == 0) {
        *len = 0;
        hdlTrace(h, 2, u"%s: hdl %d received NI_PING, reply NI_PONG\n", pFuncName, h->mHdl);
        if (int r = answer(h, x, Answer::Pong, pFuncName); r != 0) return r;
        return NIEOPCODE;
    }
    if (n == 8 && std::memcmp(data, kPong, 8) == 0) {
        *len = 0;
        auto& c = h->con;
        // State 1 ends with the first PONG, which the caller learns of through NIEPING. State 2
        // only counts PONGs in mCheckPending and consumes them.
        if (c.mCheckStat == 1) {
            hdlTrace(h, 2, u"%s: hdl %d received NI_PONG, check o.k.\n", pFuncName, h->mHdl);
            c.mCheckStat = 0;
            return NIEPING;
        }
        if (c.mCheckStat == 2) {
            ++c.mCheckPending;
            hdlTrace(h, 2, u"%s: hdl %d received NI_PONG: wait_count: %d\n", pFuncName, h->mHdl,
                     int(c.mCheckPending));
            return NIEOPCODE;
        }
        hdlTrace(h, 2, u"%s: hdl %d received NI_PONG\n", pFuncName, h->mHdl);
        return NIEOPCODE;
    }
    // The length is tested first, so the comparison and the header reads below stay inside the
    // message. Anything shorter or with another tag goes back as user data.
    if (n < kRterrHeader || std::memcmp(data, kRterr, sizeof kRterr) != 0) return 0;
    ni_internal::traceLine(3, u"%s: message detected\n", pFuncName);
    const uint32_t errLen = be32(data + 16);
    // Subtracting from n, which is at least 24 here, cannot wrap, whereas adding to a length sent
    // by the peer could. A message of 100 bytes may carry a record of up to 76. On a mismatch the
    // message is left to the caller as data.
    if (errLen > n - kRterrHeader) {
        errLine(__LINE__, u"%s: invalid error-msg received (%d>%d)\n", pFuncName, int(errLen),
                int(n - kRterrHeader));
        return 0;
    }
    const unsigned char peerVersion = data[9];
    // For a peer version below 29 byte 10 is ignored and the message is handled as an error
    // report.
    const unsigned char opcode = peerVersion >= kOpcodeVersion ? data[10] : OP_ERROR;
    if (version != nullptr) *version = peerVersion;
    if (opcode == OP_ERROR) {
        *len = 0;
        // Converts the peer's record back from its network form. The peer's code goes to *rc and
        // not into the return value, which only says that the message was consumed; readOneMessage
        // passes it through NiIPeerCodeResult.
        ErrCpNetToInt(data + 20, static_cast<int>(errLen));
        *rc = static_cast<int>(be32(data + 12));
        errLine(__LINE__, u"%s: hdl %d received rc=%d (%s) from peer\n", pFuncName, h->mHdl, *rc,
                NiIErrorName(*rc, tf.load()));
        return NIEOPCODE;
    }
    // What lies between the record and the 4-byte trailer. A message of 330 bytes with a record of
    // 300 leaves 330 - 24 - 300 = 6 bytes of opcode data, starting at byte 320.
    const uint32_t opLen = n - kRterrHeader - errLen;
    const unsigned char* opData = data + 20 + errLen;
    *len = 0;
    hdlTrace(h, 2, u"%s: hdl %d processing opcode %d (len=%d; vers=%d)\n", pFuncName, h->mHdl, int(opcode),
             int(opLen), int(peerVersion));
    if (opcode == OP_VERSION_REQ) {
        if (int r = answer(h, x, Answer::Version, pFuncName); r != 0) return r;
        return NIEOPCODE;
    }
    if (opcode == OP_VERSION_REPLY) {
        // Only a reply that was asked for reaches the caller, as a message of one byte written
        // over the start of the buffer. The flag is cleared with it, so a second or unrequested
        // reply is swallowed below.
        if (h->con.mPeerVersionRequested == 1) {
            data[0] = peerVersion;
            *len = 1;
            h->con.mPeerVersionRequested = 0;
            return 0;
        }
        return NIEOPCODE;
    }
    // Elsewhere than on a trusted UNIX-domain carrier the passing opcodes are unknown ones.
    if (x != nullptr &&
        (opcode == CONTROLMESSAGES_OP_PID || opcode == CONTROLMESSAGES_OP_TAKEN ||
         opcode == CONTROLMESSAGES_OP_OFFER) &&
        NiBufIPassAllowed(h, x))
        return NiBufIProcPassOpcode(h, x, opcode, opData, opLen);
    if (auto hook = NiBufIExtOpCodeHook(); hook != nullptr) {
        // NIEINVAL from the hook means the opcode is not one of its own, and handling goes on as
        // for an unknown one. Every other result is final.
        int r = hook(h, x, opcode, 0, opData, opLen);
        if (r != NIEINVAL) return r;
    }
    // Must come before the answer, which sends exactly this record to the peer.
    errSet(__LINE__, NIEVERSION, u"%s: unknown opcode %d received", pFuncName, int(opcode));
    errLine(__LINE__, u"%s: unknown opcode %d received (hdl %d)\n", pFuncName, int(opcode), h->mHdl);
    if (int r = answer(h, x, Answer::ErrorInfo, pFuncName); r != 0) return r;
    return NIEOPCODE;
}

// Builds header, error record, opcode data and trailer in one block and sends it. The calling
// thread must have an error record, which is masked, copied and then cleared, so a caller that
// still needs it has to save it first.
int NiBufISendMsg2(NITAB* h, NI_XHDL* x, int timeout, int rc, unsigned char opcode, const unsigned char* data,
                   uint32_t dataLen) {
    static const VUN_UTF16 pFuncName[] = u"NiBufISendMsg2";
    maskDetail();
    VUN_UTF16* record = nullptr;
    int units = 0;
    int arc = ErrGetAttr(&record, &units);
    if (arc != 0 || record == nullptr) {
        errSet(__LINE__, NIEINTERN, u"%s: ErrGetAttr failed (rc=%d)", pFuncName, arc);
        errLine(__LINE__, u"%s: ErrGetAttr failed (rc=%d) for hdl %d\n", pFuncName, arc, h->mHdl);
        return NIEINTERN;
    }
    // Upper bound for the converted record: 200 units of two bytes give 400, and without data a
    // block of 424. The length really used comes back in netLen, and the data is placed directly
    // behind it, where the receiver looks for it.
    const uint32_t room = static_cast<uint32_t>(units) * 2;
    const uint32_t areaLen = room + dataLen + kRterrHeader;
    // Zeroed memory, because byte 11 and the trailer behind the opcode data are not written
    // separately.
    auto* area = static_cast<unsigned char*>(std::calloc(1, areaLen));
    if (area == nullptr) {
        errSet(__LINE__, NIEINTERN, u"%s: malloc failed for %d bytes", pFuncName, int(areaLen));
        sysErrLine(__LINE__, u"%s: malloc failed for %d bytes (hdl %d)\n", pFuncName, int(areaLen), h->mHdl);
        return NIEINTERN;
    }
    std::memcpy(area, kRterr, sizeof kRterr);
    area[9] = NI_VERSION;
    area[10] = opcode;
    putBe32(area + 12, static_cast<uint32_t>(rc));
    int netLen = 0;
    ErrCpIntToNet(area + 20, &netLen, static_cast<int>(room));
    putBe32(area + 16, static_cast<uint32_t>(netLen));
    if (data != nullptr && dataLen > 0) std::memcpy(area + 20 + netLen, data, dataLen);
    // The record is in the block by now. Clearing it before the send keeps it from being mixed up
    // with an error the send itself sets.
    ErrClear();
    uint32_t sendLen = static_cast<uint32_t>(netLen) + dataLen + kRterrHeader;
    if ((opcode == OP_VERSION_REQ || opcode == OP_VERSION_REPLY) && dataLen == 0) {
        // The short form: no record, its first 4 bytes ("*ERR") as the trailer.
        putBe32(area + 16, 0);
        sendLen = kRterrHeader;
    }
    int result;
    if (x != nullptr) {
        // In raw mode outside a handshake a control message is refused. During a handshake the
        // talk mode is not looked at, which is why the passing code switches the handshake on
        // before its offer and off after its confirmation.
        if (x->mHandshake == 0 && x->mTalkmode == NI_RAW_IO) {
            std::free(area);
            return failWith(__LINE__, NIEINVAL, u"%s: invalid talkmode of hdl %d", pFuncName, h->mHdl);
        }
        result = NiBufIPrivWrite(h, x, nullptr, area, sendLen, timeout);
        // A time-out counts as success here, because a buffered handle keeps the message queued.
        if (result == NIETIMEOUT) result = 0;
    } else if (!mayAnswer(h, x)) {
        // Its bytes would land inside the caller's half-written message.
        errSet(__LINE__, NIEINVAL, u"%s: data not equal with pending data length (%d<>%d)", pFuncName,
               int(sendLen), pendingWrite(h));
        result = NIEINVAL;
    } else {
        // Never through the caller's message write: a cut write there would
        // become the caller's pending message.
        result = writePlainCtrl(h, area, sendLen, timeout, timeout != 0, pFuncName);
        // With timeout 0 nothing was taken back, so an unsent rest waits in the private buffer and
        // the call succeeds. With a real timeout NIETIMEOUT goes to the caller.
        if (result == NIETIMEOUT && timeout == 0) result = 0;
    }
    std::free(area);
    if (result != 0) errLine(__LINE__, u"%s: send for hdl %d failed (rc=%d)\n", pFuncName, h->mHdl, result);
    return result;
}

int NiBufISendMsg(NITAB* h, NI_XHDL* x, int timeout, unsigned char opcode, const unsigned char* data,
                  uint32_t dataLen) {
    static const VUN_UTF16 pFuncName[] = u"NiBufISendMsg";
    // NiBufISendMsg2 always starts from an error record, so one is set even for messages that
    // report no error. It replaces whatever record the thread had before.
    errSet(__LINE__, NIEVERSION, u"%s: local hdl %d", pFuncName, h->mHdl);
    hdlTrace(h, 2, u"%s: send opCode %d to hdl %d (dataLen=%d)\n", pFuncName, int(opcode), h->mHdl,
             int(dataLen));
    return NiBufISendMsg2(h, x, timeout, NIEVERSION, opcode, data, dataLen);
}

int NiBufISendErr(NITAB* h, NI_XHDL* x, int timeout, int rc) {
    static const VUN_UTF16 pFuncName[] = u"NiBufISendErr";
    // Without a record there would be nothing to send, so a general one is put in its place.
    if (!ErrIsAInfo()) {
        errSet(__LINE__, NIEINTERN, u"%s: error in hdl %d", pFuncName, h->mHdl);
        errLine(__LINE__, u"%s: no errInfo set for hdl %d\n", pFuncName, h->mHdl);
    }
    // Returns success without sending, and the thread's error record stays as it is.
    if (x != nullptr && x->mStat == NIBUF_ERR) {
        ni_internal::traceLine(2, u"%s: hdl %d already in Error state, skip sending errinfo\n", pFuncName,
                               h->mHdl);
        return 0;
    }
    hdlTrace(h, 2, u"%s: send ni-error rc %d to hdl %d\n", pFuncName, rc, h->mHdl);
    return NiBufISendMsg2(h, x, timeout, rc, OP_ERROR, nullptr, 0);
}

namespace {

// One message of a handle as the plain read gives it: control messages are
// consumed and reported by their code.
int readOneMessage(NITAB* h, NI_XHDL* x, unsigned char* buf, uint32_t size, int timeout, uint32_t* got) {
    *got = 0;
    if (x != nullptr) {
        int n = 0;
        int rc = NiBufIRead(h, x, buf, static_cast<int>(size), timeout, &n);
        *got = static_cast<uint32_t>(n);
        return rc;
    }
    int rc = NiIRead(h, buf, size, timeout, NI_MESG_IO, got);
    if (rc != 0) return rc;
    int peerRc = 0;
    // The length read goes in through got and comes back changed: 1 for an awaited version reply,
    // 0 for a consumed message, untouched for user data.
    rc = NiBufIProcMsg(h, nullptr, buf, got, &peerRc, nullptr);
    if (rc == NIEOPCODE) return NiIPeerCodeResult(peerRc);
    return rc;
}

}  // namespace

// Sends the request and reads a single message, both under one deadline. NIETIMEOUT reaches the
// caller only from the read; a send that timed out is reported as NIEINTERN, so the two can be
// told apart.
int NiGetPeerVersion(NI_HDL hdl, int timeout, int* pPeerVersion) {
    static const VUN_UTF16 pFuncName[] = u"NiGetPeerVersion";
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return ni_internal::invalidHdlAt(kBufFile, __LINE__, pFuncName, hdl);
    if (h->mType == NI_LISTEN)
        return refuse(__LINE__, u"%s: parameter invalid (pHdl->mType == NI_LISTEN)", pFuncName);
    if (h->mType == NI_RI_LISTEN)
        return refuse(__LINE__, u"%s: parameter invalid (pHdl->mType == NI_RI_LISTEN)", pFuncName);
    if (pPeerVersion == nullptr)
        return refuse(__LINE__, u"%s: parameter invalid (pPeerVersion == NULL)", pFuncName);
    Deadline deadline(timeout);
    NI_XHDL* x = h->con.mpXhdl;
    // Set before the send, because NiBufIProcMsg hands the version reply on only while this is 1.
    h->con.mPeerVersionRequested = 1;
    int rc = NiBufISendMsg(h, x, timeout, OP_VERSION_REQ, nullptr, 0);
    if (rc != 0) {
        errLine(__LINE__, u"%s: NiBufISendMsg failed for hdl %d (rc=%d; %d)\n", pFuncName, h->mHdl, rc,
                timeout);
        if (rc == NIETIMEOUT) {
            errSet(__LINE__, NIEINTERN, u"%s: send timed out for hdl %d (%dms)", pFuncName, h->mHdl, timeout);
            return NIEINTERN;
        }
        if (rc == NIETOO_BIG) return NIEINTERN;
        return rc;
    }
    // On a plain handle the whole frame is read into this buffer, 24 bytes for a short-form reply,
    // before NiBufIProcMsg reduces it to one.
    unsigned char answer[1024];
    uint32_t got = 0;
    rc = readOneMessage(h, x, answer, sizeof answer, deadline.left(), &got);
    if (rc == NIETIMEOUT) {
        hdlTrace(h, 3, u"%s: hdl %d read timed out (%dms)\n", pFuncName, h->mHdl, timeout);
        return NIETIMEOUT;
    }
    if (rc != 0) {
        errLine(__LINE__, u"%s: NiRead failed for hdl %d (rc=%d)\n", pFuncName, h->mHdl, rc);
        // Three codes pass unchanged, all others become NIEINTERN. That includes the NIEPING of a
        // probe that was read in place of the reply.
        return rc == NIECONN_BROKEN || rc == NIECONN_REFUSED || rc == NIEINVAL ? rc : NIEINTERN;
    }
    // A user message that arrives ahead of the reply has been read by now and ends the call with
    // an error.
    if (got != 1)
        return failWith(__LINE__, NIEINTERN, u"%s: wrong data length received (%d; hdl %d)", pFuncName,
                        int(got), h->mHdl);
    *pPeerVersion = answer[0];
    hdlTrace(h, 2, u"%s: hdl %d peer version %d\n", pFuncName, h->mHdl, int(answer[0]));
    return 0;
}

int NiGetHdlTblIdx(NI_HDL hdl) {
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) {
        ni_internal::invalidHdlAt(kBufFile, __LINE__, u"NiGetHdlTblIdx", hdl);
        return -1;
    }
    // The low three bits are not part of the index: handles 24 to 31 all give 3. An invalid handle
    // gives -1 and not an NI code.
    return hdl >> 3;
}
