// The connect handshake with a gateway: the connect buffer (64 or 136
// bytes), the answer and its checks, the registration block, and the smaller
// gateway calls (liveness check, information request, service names, the
// printable conversation id).
#include <algorithm>
#include <cstring>

#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/gateway_io.h"
#include "cpic/gw/gateway_trace.h"
#include "names/names.h"
#include "names/names_internal.h"
#include "ni/api/ni_calls.h"
#include "process/clock.h"
#include "process/dphex.h"
#include "runtime/netfield.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/vunparam.h"

namespace {

constexpr const VUN_UTF16* kConnectHandshakeModule = u"krn/si/gw/gwxx";
constexpr int kAnswerMax = 636;
constexpr int kCheckHostUnits = 1024;
constexpr int kCheckServUnits = 21;
constexpr int kRegHostField = 128;
constexpr int kRegTpField = 64;

void traceErrInfo() {
    // The level is tested before the lock is taken, so a process with low tracing does not pay for
    // the lock.
    if (ct_level.load(std::memory_order_relaxed) < 2) return;
    DpLock();
    ErrTrace(tf.load());
    DpUnlock();
}

// Turns the NI connect result into the gateway code that callers return. A code without its own
// case, a timeout among them, becomes GW_NI_ERROR.
int mapConnectCode(int rc) {
    switch (rc) {
        case NIECONN_REFUSED:
            return GW_CONNECT_FAILED;
        case NIESERV_UNKNOWN:
            return GW_SERVICE_UNKNOWN;
        case NIEHOST_UNKNOWN:
            return GW_HOST_UNKNOWN;
        default:
            return GW_NI_ERROR;
    }
}

// Records an NI failure of a hook and tells where it happened.
void amendErrInfo(int rc, const VUN_UTF16* hook, int line, int timeout) {
    // NiErrSet comes first, and the replacements then put the hook's name and the caller's line
    // over what it recorded. Callers pass their own __LINE__ for that reason.
    NiErrSet(rc);
    VUN_UTF16 number[16];
    sprintf_sU16(number, 16, u"%d", line);
    ErrReplace(ERR_FLD_SYSCALL, hook);
    ErrReplace(ERR_FLD_MODULE, kConnectHandshakeModule);
    ErrReplace(ERR_FLD_LINE, number);
    if (rc == NIETIMEOUT) ErrReplace(ERR_FLD_DETAIL, u"timeout %d msecs", timeout);
}

// An IPv4 address is held in IPv6 form as ::ffff:a.b.c.d, so the first 12 bytes decide and the
// IPv4 address is in the last 4.
bool isIPv4Mapped(const NI_NODEADDR& a) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(a.addr, prefix, 12) == 0;
}

// Copies a text into a blank-padded field of width bytes (UTF-8, at most
// `units` characters); a text that cannot be converted leaves the field.
void blankField(unsigned char* field, int width, const VUN_UTF16* text, int units) {
    // A null text leaves the field alone, so the caller must have filled it with blanks
    // beforehand. The limit in units applies to the text, the width in bytes to the result; the
    // two differ once a character needs more than one UTF-8 byte.
    if (text == nullptr) return;
    int n = static_cast<int>(strnlenU16(text, static_cast<size_t>(units)));
    int written = 0;
    UtilCpyUcToNet(reinterpret_cast<char*>(field), &written, width, text, n, false, false);
}

// The connect buffer: version 3 (136 bytes) or 2 (64 bytes).
int genConnBuffer(unsigned char version, unsigned char* buffer, int* length, unsigned char type,
                  const VUN_UTF16* my_host, const NI_NODEADDR* my_addr, const VUN_UTF16* tp,
                  const unsigned char* conv_id, int16_t conn_idx, const VUN_UTF16* codepage,
                  unsigned char accept_info2) {
    const VUN_UTF16* fn = version == 3 ? u"GwIGenConnBuffer" : u"GwIGenConnBuffer2";
    const int n = version == 3 ? GW_CONN_BUFFER_V3_LEN : GW_CONN_BUFFER_V2_LEN;
    // Only the n bytes of the chosen version are cleared, so a version 2 caller needs no more than
    // 64 bytes of room.
    std::memset(buffer, 0, static_cast<size_t>(n));
    buffer[connbuf::kVersion] = version;
    buffer[connbuf::kType] = type;
    gwtrace::line(2, u"%s: vers=%d\n", fn, int(version));
    NI_NODEADDR addr{};
    bool have = false;
    // A given address is used as it is; otherwise the own host name is resolved. If that fails,
    // the address fields stay zero and the buffer is still completed, with 0 as the result.
    if (my_addr != nullptr) {
        addr = *my_addr;
        have = true;
    } else {
        int rc = GwHostToAddr(my_host, &addr);
        if (rc != 0) {
            NiErrSet(rc);
            gwtrace::error(kConnectHandshakeModule, __LINE__, false, u"%s: GwHostToAddr (%s) failed (rc=%s)",
                           fn, my_host != nullptr ? my_host : u"<null>", NiErrStr(rc));
        } else {
            have = true;
        }
    }
    if (have) {
        // The last 4 bytes of the 16-byte address go into the IPv4 field in both versions. The
        // full address is written for version 3 only, as the shorter buffer has no field for it.
        std::memcpy(buffer + connbuf::kIPv4, addr.addr + 12, 4);
        if (version == 3) std::memcpy(buffer + connbuf::kNodeAddr, addr.addr, 16);
    }
    // Everything from the host field to the end of the conversation id is blanked before the
    // single fields are written. This has to come first: it gives the padding, and it is what
    // remains where the host, program name or conversation id is null.
    std::memset(buffer + connbuf::kHost, ' ', connbuf::kConvId + 8 - connbuf::kHost);
    blankField(buffer + connbuf::kHost, 8, my_host, 8);
    blankField(buffer + connbuf::kTp8, 8, tp, 8);
    if (tp != nullptr) {
        // At most 9 bytes and a NUL.
        int written = 0;
        StCpyUcToNet(buffer + connbuf::kTpZ, &written, connbuf::kTpZLen, tp, static_cast<int>(strlenU16(tp)),
                     1, 0);
    }
    if (conv_id != nullptr) std::memcpy(buffer + connbuf::kConvId, conv_id, 8);
    // Without a code page from the caller, the text 1100 is sent.
    blankField(buffer + connbuf::kCodePage, 4, codepage != nullptr ? codepage : u"1100", 4);
    buffer[connbuf::kOfferedVersion] = 6;
    buffer[connbuf::kAcceptInfo] = GW_CLIENT_ACCEPT_INFO;
    // The bits in 0x06 are set in any case; the caller can add bits but not remove these two.
    buffer[connbuf::kAcceptInfo2] = static_cast<unsigned char>(accept_info2 | 0x06);
    GwPutInt16(buffer + connbuf::kConnIdx, conn_idx);
    // The length is optional because GwGenConnBuffer passes none; its callers have to know it from
    // the version.
    if (length != nullptr) *length = n;
    VUN_UTF16 bits[GW_BITS_TEXT_UNITS];
    gwtrace::line(2, u"%s: my accept_info: 0x%X (%s)\n", fn, unsigned(buffer[connbuf::kAcceptInfo]),
                  GwGetAcceptInfo(buffer[connbuf::kAcceptInfo], bits));
    gwtrace::line(2, u"%s: my accept_info2: 0x%X (%s)\n", fn, unsigned(buffer[connbuf::kAcceptInfo2]),
                  GwGetAcceptInfo2(buffer[connbuf::kAcceptInfo2], bits));
    return 0;
}

// The registration block: host at 0 and program name at 128, each UTF-8 and
// zero-terminated, blanks elsewhere. 0, or the failing field's converter code.
int regBlock(unsigned char* block, const VUN_UTF16* my_host, const VUN_UTF16* tp, const VUN_UTF16** field) {
    // Blanking the whole block first also covers the bytes behind each terminator. A null host or
    // name is sent as an empty text, not left out.
    std::memset(block, ' ', GW_REG_BLOCK_LEN);
    int written = 0;
    const VUN_UTF16* host = my_host != nullptr ? my_host : u"";
    int rc = StCpyUcToNet(block, &written, kRegHostField, host, static_cast<int>(strlenU16(host)), 1, 0);
    // The first failure ends the work, and *field names the text at fault. On success *field is
    // not written, so the caller sets it beforehand.
    if (rc != 0) {
        *field = u"my_hostname";
        return rc;
    }
    const VUN_UTF16* name = tp != nullptr ? tp : u"";
    rc = StCpyUcToNet(block + kRegHostField, &written, kRegTpField, name, static_cast<int>(strlenU16(name)),
                      1, 0);
    if (rc != 0) *field = u"my_service";
    return rc;
}

// Gives the time between two readings of a clock that wraps at max_pfclock_val. If the maximum
// were 999, a start of 990 and an end of 5 would give 999 - 990 + 5 + 1 = 15.
uint32_t clockDiff(uint32_t start, uint32_t end) {
    uint64_t d = end >= start ? uint64_t(end - start) : uint64_t(max_pfclock_val.load()) - start + end + 1;
    // A clock that stepped back slightly looks like an almost complete wrap, and such a value
    // counts as 0. With a maximum of 4294967295, start 100 and end 90 give 4294967286, which is
    // over the limit.
    return d > 0xFFF0BDBFu ? 0 : static_cast<uint32_t>(d);
}

// Copies a text up to its first blank, cut to size - 1 units.
void upToBlank(VUN_UTF16* dst, int size, const VUN_UTF16* src) {
    // The source is tested for null inside the loop condition, so a null source gives an empty
    // text. With a size of 21, at most 20 units are kept and the last one stays free for the
    // terminator.
    int i = 0;
    for (; src != nullptr && src[i] != 0 && src[i] != u' ' && i < size - 1; ++i) dst[i] = src[i];
    dst[i] = 0;
}

}  // namespace

// Any version other than 3 gives the 64-byte form, so the caller's buffer must fit the version it
// asks for. No conversation id is set, and the connection index is -1.
int GwGenConnBuffer(unsigned char type, unsigned char version, const VUN_UTF16* my_host,
                    const NI_NODEADDR* my_addr, const VUN_UTF16* tp, const VUN_UTF16* codepage,
                    unsigned char accept_info2, unsigned char* buffer) {
    return genConnBuffer(version == 3 ? 3 : 2, buffer, nullptr, type, my_host, my_addr, tp, nullptr, -1,
                         codepage, accept_info2);
}

int GwIGenConnBuffer(unsigned char* buffer, int* length, unsigned char type, const VUN_UTF16* my_host,
                     const NI_NODEADDR* my_addr, const VUN_UTF16* tp, const unsigned char* conv_id,
                     int16_t conn_idx, const VUN_UTF16* codepage, unsigned char accept_info2) {
    return genConnBuffer(3, buffer, length, type, my_host, my_addr, tp, conv_id, conn_idx, codepage,
                         accept_info2);
}

int GwIGenConnBuffer2(unsigned char* buffer, int* length, unsigned char type, const VUN_UTF16* my_host,
                      const NI_NODEADDR* my_addr, const VUN_UTF16* tp, const unsigned char* conv_id,
                      int16_t conn_idx, const VUN_UTF16* codepage, unsigned char accept_info2) {
    return genConnBuffer(2, buffer, length, type, my_host, my_addr, tp, conv_id, conn_idx, codepage,
                         accept_info2);
}

// Checks an answer against the version that was sent, since that version fixes both the expected
// length and the offsets of the error and echo fields. The outputs are written only once the
// length and the error code have passed; on a failure they keep what the caller put there.
// hdr_version, accept_info, accept_info2, snc and gw_codepage may be null, echo may not.
int GwIConnCheckAnsw(const unsigned char* answer, int length, unsigned char sent_version,
                     unsigned char* hdr_version, unsigned char* accept_info, unsigned char* accept_info2,
                     unsigned char* echo, int* snc, VUN_UTF16* gw_codepage) {
    static const VUN_UTF16 fn[] = u"GwIConnCheckAnsw";
    gwtrace::line(2, u"%s: rem appc conn version: %d\n", fn, int(sent_version));
    const bool v2 = sent_version == 2;
    const int expected = v2 ? GW_CONN_BUFFER_V2_LEN : GW_CONN_BUFFER_V3_LEN;
    // This test must come before any field is read, as a shorter answer would leave old bytes of
    // the caller's buffer where the fields are expected.
    if (length < expected) {
        gwtrace::error(kConnectHandshakeModule, __LINE__, false,
                       u"%s: incomplete answer from gateway (data_ln=%d < appc_conn_ln=%d)", fn, length,
                       expected);
        if (ct_level.load(std::memory_order_relaxed) >= 1)
            PrBinAll(tf.load(), u"Incomplete answer", answer, length, 0);
        return INVALID_LEN;
    }
    int error = GwGetInt32(answer + (v2 ? connbuf::kErrorV2 : connbuf::kErrorV3));
    if (error != 0) {
        gwtrace::line(2, u"%s: received error code %d (%s) from gateway\n", fn, error, GwGetVunRc(error));
        // Bytes beyond the fixed part hold an error record. For version 2, an answer of 200 bytes
        // carries 200 - 64 = 136 bytes of it; an answer of exactly 64 bytes has none.
        if (length > expected) {
            // The partner's record replaces the thread's, as the partner's.
            ErrCpNetToInt(answer + expected, length - expected);
            traceErrInfo();
        }
        return error;
    }
    VUN_UTF16 bits[GW_BITS_TEXT_UNITS];
    gwtrace::line(2, u"%s: rem appchdr version: %d\n", fn, int(answer[connbuf::kOfferedVersion]));
    if (hdr_version != nullptr) *hdr_version = answer[connbuf::kOfferedVersion];
    const unsigned char info = answer[connbuf::kAcceptInfo];
    gwtrace::line(2, u"%s: rem accept_info: 0x%X (%s)\n", fn, unsigned(info), GwGetAcceptInfo(info, bits));
    if (accept_info != nullptr) *accept_info = info;
    const unsigned char info2 = answer[connbuf::kAcceptInfo2];
    gwtrace::line(2, u"%s: rem accept_info2: 0x%X (%s)\n", fn, unsigned(info2),
                  GwGetAcceptInfo2(info2, bits));
    if (accept_info2 != nullptr) *accept_info2 = info2;
    if (gw_codepage != nullptr) {
        if (info & GW_ACCEPT_CODE_PAGE) {
            // Each byte is widened to one unit without a converter, and no terminator is added.
            // The array needs room for four units, and readers must limit themselves to four, as
            // the trace call does.
            for (int i = 0; i < 4; ++i) gw_codepage[i] = answer[connbuf::kCodePage + i];
            gwtrace::line(2, u"%s: rem code page: >%.*s<\n", fn, 4, gw_codepage);
        } else {
            std::fill(gw_codepage, gw_codepage + 4, VUN_UTF16{0});
        }
    }
    // Any value but zero asks for the echo and is passed on as 1.
    const unsigned char flag = answer[v2 ? connbuf::kEchoV2 : connbuf::kEchoV3];
    gwtrace::line(2, u"%s: rem echo data: %d\n", fn, int(flag));
    *echo = flag != 0 ? 1 : 0;
    if (info & GW_ACCEPT_SNC) {
        gwtrace::line(2, u"%s: found GW_ACCEPT_SNC\n", fn);
        // The flag is only ever raised here; a caller that wants a clear 0 must set it before the
        // call, as GwIConnect does.
        if (snc != nullptr) *snc = 1;
    }
    return 0;
}

int GwIAsyncCheckAnsw(const unsigned char* answer, int length, unsigned char sent_version,
                      unsigned char* hdr_version, unsigned char* accept_info, unsigned char* accept_info2,
                      unsigned char* echo, int* snc, VUN_UTF16* gw_codepage) {
    return GwIConnCheckAnsw(answer, length, sent_version, hdr_version, accept_info, accept_info2, echo, snc,
                            gw_codepage);
}

// Opens a connection and takes it through the whole handshake: connect, send the connect buffer,
// read and check the answer, echo it if asked, and send the registration block for the three
// register types. *io_hdl is set only at the very end, so a valid value means the handshake is
// complete. After a failure both handles are -1 and nothing is left for the caller to close. The
// hooks are fetched once, so one call keeps to one set of them.
int GwIConnect(unsigned char type, const VUN_UTF16* gw_host, const NI_NODEADDR* gw_addr,
               const VUN_UTF16* gw_serv, const VUN_UTF16* my_host, NI_NODEADDR* my_addr, const VUN_UTF16* tp,
               const unsigned char* conv_id, NI_HDL* hdl, NI_HDL* io_hdl, int protocol,
               unsigned char* hdr_version, unsigned* duration, unsigned char* accept_info,
               unsigned char* accept_info2, int timeout, int* snc, int16_t conn_idx,
               const VUN_UTF16* codepage, VUN_UTF16* gw_codepage, int slot) {
    static const VUN_UTF16 fn[] = u"GwIConnect";
    *hdl = -1;
    *io_hdl = -1;
    VUN_UTF16 host_text[257];
    const VUN_UTF16* host = gw_host;
    // A host name takes precedence; without one the address is turned into a name, because the
    // connect hook takes text. With neither, the call ends before anything is opened.
    if (host == nullptr || host[0] == 0) {
        if (gw_addr == nullptr) return GW_HOST_UNKNOWN;
        host_text[0] = 0;
        GwAddrToHost(gw_addr, host_text, 257);
        if (host_text[0] == 0) {
            gwtrace::line(2, u"%s: GwAddrToHost failed (%s)\n", fn, ErrPr());
            return C_NIADDRTOHOST;
        }
        host = host_text;
    }
    gwtrace::Shown h(host);
    gwtrace::Shown s(gw_serv);
    const GW_IO io = GwIo();
    // Every failure after the connect closes what was opened, a pending
    // connect's handle included.
    auto close_all = [&] {
        // Resetting the handle makes a second call harmless: a handle that was already closed is
        // not closed again.
        if (*hdl >= 0) io.close(*hdl, slot);
        *hdl = -1;
        *io_hdl = -1;
    };
    auto fail = [&](int result) {
        close_all();
        return result;
    };
    gwtrace::line(2, u"%s: connect to gateway %s / %s (timeout=%d)\n", fn, h.text, s.text, timeout);
    int rc = io.connect(host, gw_serv, timeout, hdl, protocol, slot);
    if (rc != 0) {
        // NiErrSet is used for the default hooks. Other hooks are taken to have left their own
        // error record, which is traced rather than replaced.
        if (GwIoIsDefault(io)) {
            NiErrSet(rc);
            gwtrace::line(2, u"%s: %s to %s / %s failed (rc=%s)\n", fn, io.connect_name, h.text, s.text,
                          NiErrStr(rc));
        } else {
            gwtrace::line(2, u"%s: %s to %s / %s failed\n", fn, io.connect_name, h.text, s.text);
            traceErrInfo();
        }
        return fail(mapConnectCode(rc));
    }
    if (*hdl < 0) {
        gwtrace::line(2, u"%s: bad handle %d\n", fn, *hdl);
        return fail(BAD_NI_HANDLE);
    }
    if (snc != nullptr) *snc = 0;
    NI_NODEADDR local{};
    uint16_t port = 0;
    // The local end is read from the connected handle because its address decides the version of
    // the connect buffer and is sent in it.
    rc = GwHdlGetName(*hdl, &local, &port);
    if (rc != 0) {
        gwtrace::error(kConnectHandshakeModule, __LINE__, false, u"%s: NiHdlGetName failed (rc=%s)\n", fn,
                       NiErrStr(rc));
        return fail(GW_NI_ERROR);
    }
    if (my_addr != nullptr) *my_addr = local;
    unsigned char buffer[kAnswerMax];
    int length = 0;
    const unsigned char version = isIPv4Mapped(local) ? 2 : 3;
    genConnBuffer(version, buffer, &length, type, my_host, &local, tp, conv_id, conn_idx, codepage, 0);
    // The clock is read only if the caller wants the duration. The time covers the write, the read
    // and the check of the answer, but not the echo or the registration block.
    uint32_t start = duration != nullptr ? PfStatisticClock() : 0;
    int n = 0;
    rc = io.write(*hdl, buffer, length, timeout, &n, slot);
    if (rc != 0) {
        amendErrInfo(rc, io.write_name, __LINE__, timeout);
        gwtrace::line(2, u"%s: %s to %s / %s failed, (%s)\n", fn, io.write_name, h.text, s.text,
                      NiErrStr(rc));
        return fail(NI_WRITE_FAILED);
    }
    // The answer overwrites the connect buffer that was sent. The size allowed is larger than
    // either connect buffer, which leaves room for an error record behind the fixed part.
    rc = io.read(*hdl, buffer, kAnswerMax, timeout, &n, slot);
    if (rc != 0) {
        // Closed first: the record then tells of the read, whatever a close hook records.
        close_all();
        amendErrInfo(rc, io.read_name, __LINE__, timeout);
        gwtrace::line(2, u"%s: %s to %s / %s failed (%s)\n", fn, io.read_name, h.text, s.text, NiErrStr(rc));
        return NI_READ_FAILED;
    }
    unsigned char echo = 0;
    rc =
        GwIConnCheckAnsw(buffer, n, version, hdr_version, accept_info, accept_info2, &echo, snc, gw_codepage);
    if (rc != 0) {
        gwtrace::line(2, u"%s: GwIConnCheckAnsw to %s / %s failed (%d)\n", fn, h.text, s.text, rc);
        return fail(rc);
    }
    uint32_t end = duration != nullptr ? PfStatisticClock() : 0;
    if (echo) {
        int written = 0;
        // The echo sends back the n bytes just received, so nothing may change the buffer between
        // the read and this point.
        rc = io.write(*hdl, buffer, n, timeout, &written, slot);
        if (rc != 0) {
            amendErrInfo(rc, io.write_name, __LINE__, timeout);
            gwtrace::line(2, u"%s: %s %s / %s failed (%s)\n", fn, io.write_name, h.text, s.text,
                          NiErrStr(rc));
            return fail(NI_WRITE_FAILED);
        }
    }
    // These types carry the host and program name a second time, in wider fields than the connect
    // buffer has. The block goes out after the echo, when the answer has already been accepted.
    if (type == GW_REGISTER_TP || type == GW_GET_NO_REGISTER_TP || type == GW_CANCEL_REGISTER_TP) {
        unsigned char block[GW_REG_BLOCK_LEN];
        const VUN_UTF16* field = u"";
        int conv = regBlock(block, my_host, tp, &field);
        if (conv != 0) {
            ErrSet(gwlib_component, kCpicErrVersion, kConnectHandshakeModule, __LINE__,
                   u"converting to/from net format failed", C_NET_CONV_ERROR, u"field = %s, rc=%d", field,
                   conv);
            traceErrInfo();
            return fail(C_NET_CONV_ERROR);
        }
        int written = 0;
        rc = io.write(*hdl, block, GW_REG_BLOCK_LEN, timeout, &written, slot);
        if (rc != 0) {
            amendErrInfo(rc, io.write_name, __LINE__, timeout);
            gwtrace::line(2, u"%s: %s %s / %s failed (%s)\n", fn, io.write_name, h.text, s.text,
                          NiErrStr(rc));
            return fail(NI_WRITE_FAILED);
        }
    }
    gwtrace::line(2, u"%s: connect to gateway %s / %s o.k.\n", fn, h.text, s.text);
    *io_hdl = *hdl;
    if (duration != nullptr) {
        *duration = clockDiff(start, end);
        gwtrace::line(2, u"%s: %d usec for ping pong\n", fn, int(*duration));
    }
    return 0;
}

int GwCheck(const VUN_UTF16* gw_host, const VUN_UTF16* gw_serv) { return GwCheck2(gw_host, gw_serv, 10000); }

// Success means that the connect and one write worked; no answer is read, so this does not show
// that the partner understood the request. The timeout applies to the connect and to the write
// separately, so the call can take about twice as long.
int GwCheck2(const VUN_UTF16* gw_host, const VUN_UTF16* gw_serv, int timeout) {
    static const VUN_UTF16 fn[] = u"GwCheck2";
    VUN_UTF16 host[kCheckHostUnits];
    VUN_UTF16 serv[kCheckServUnits];
    upToBlank(host, kCheckHostUnits, gw_host);
    upToBlank(serv, kCheckServUnits, gw_serv);
    gwtrace::Shown h(host);
    gwtrace::line(2, u"%s: check gateway >%s< >%s<\n", fn, h.text, serv);
    NI_HDL hdl = -1;
    int rc = GwConnect(host, serv, timeout, &hdl, 0);
    if (rc != 0) {
        // A failed connect can still leave a handle, which is closed here. NiErrSet follows the
        // close so that the record tells of the connect.
        if (hdl >= 0) GwClose(hdl);
        NiErrSet(rc);
        gwtrace::line(2, u"%s: no connect to gateway %s / %s\n", fn, h.text, serv);
        return mapConnectCode(rc);
    }
    // The initialiser sets version 3 and the request type in the first two bytes; the language
    // sets the remaining bytes to zero.
    unsigned char buffer[GW_CONN_BUFFER_V3_LEN] = {3, GW_CHECK_GATEWAY};
    int written = 0;
    rc = GwWrite(hdl, buffer, GW_CONN_BUFFER_V3_LEN, timeout, &written);
    // The handle is closed before the result is tested, so success and failure share one close and
    // the error is recorded after it.
    GwClose(hdl);
    if (rc != 0) {
        NiErrSet(rc);
        gwtrace::error(kConnectHandshakeModule, __LINE__, false, u"%s: %s failed, rc: %s", fn,
                       GwIo().write_name, NiErrStr(rc));
        return NI_WRITE_FAILED;
    }
    gwtrace::line(2, u"%s: connect to gw o.k.\n", fn);
    return 0;
}

// Atomic, so that the limit can be changed while other threads are in GwInfo; a call picks up the
// value when it starts its read.
std::atomic<int> gw_info_read_timeout{GW_INFO_READ_TIMEOUT};

// Sends an information request and copies 4 bytes of the answer to info, which must have room for
// them. On every failure info stays untouched. Each path after the connect closes the handle
// itself.
int GwInfo(const VUN_UTF16* gw_host, const VUN_UTF16* gw_serv, unsigned char* info) {
    static const VUN_UTF16 fn[] = u"GwInfo";
    VUN_UTF16 host[kCheckHostUnits];
    VUN_UTF16 serv[kCheckServUnits];
    upToBlank(host, kCheckHostUnits, gw_host);
    upToBlank(serv, kCheckServUnits, gw_serv);
    gwtrace::Shown h(host);
    gwtrace::line(2, u"%s: get information about gateway >%s< >%s<\n", fn, h.text, serv);
    const GW_IO io = GwIo();
    NI_HDL hdl = -1;
    int rc = io.connect(host, serv, 10, &hdl, 0, -1);
    if (rc != 0) {
        if (hdl >= 0) io.close(hdl, -1);
        gwtrace::line(2, u"%s: no connect to gateway %s / %s (rc=%s)\n", fn, h.text, serv, NiErrStr(rc));
        return mapConnectCode(rc);
    }
    unsigned char buffer[GW_CONN_BUFFER_V3_LEN] = {3, GW_SEND_INFO};
    int n = 0;
    rc = io.write(hdl, buffer, GW_CONN_BUFFER_V3_LEN, 10000, &n, -1);
    if (rc != 0) {
        gwtrace::error(kConnectHandshakeModule, __LINE__, false, u"%s: %s to %s / %s failed, rc: %s", fn,
                       io.write_name, h.text, serv, NiErrStr(rc));
        io.close(hdl, -1);
        return NI_WRITE_FAILED;
    }
    // A silent gateway must not hold the caller for ever.
    rc = io.read(hdl, buffer, GW_CONN_BUFFER_V3_LEN, gw_info_read_timeout, &n, -1);
    if (rc != 0) {
        gwtrace::error(kConnectHandshakeModule, __LINE__, false, u"%s: %s from %s / %s failed, rc: %s", fn,
                       io.read_name, h.text, serv, NiErrStr(rc));
        io.close(hdl, -1);
        return NI_READ_FAILED;
    }
    io.close(hdl, -1);
    // Either connect buffer length is accepted, although the request was version 3. Any other
    // length is taken as a sign that something other than a gateway answered.
    if (n != GW_CONN_BUFFER_V2_LEN && n != GW_CONN_BUFFER_V3_LEN) {
        gwtrace::error(kConnectHandshakeModule, __LINE__, false,
                       u"%s: %s from %s / %s failed, received length (%d bytes) is invalid", fn, io.read_name,
                       h.text, serv, n);
        return GW_WRONG_SERVER;
    }
    std::memcpy(info, buffer + connbuf::kIPv4, 4);
    return 0;
}

// Builds the service name from the two-digit system number: 00 gives vungw00. That is 7 units, so
// the buffer needs at least 8.
int GwGetService(VUN_UTF16* buffer, int size) {
    static const VUN_UTF16 fn[] = u"GwGetService";
    VUN_UTF16 number[3] = {};
    vunsystem(number);
    VUN_UTF16 service[16];
    sprintf_sU16(service, 16, u"vungw%.2s", number);
    int length = static_cast<int>(strlenU16(service));
    // The comparison uses >= because the terminator needs a unit as well. A null buffer is
    // reported in the same way as one that is too small.
    if (buffer == nullptr || length >= size) {
        gwtrace::error(kConnectHandshakeModule, __LINE__, false, u"%s: gw_service (%s) too long (%d)", fn,
                       service, size);
        return GW_SERVICE_UNKNOWN;
    }
    strcpy_sU16(buffer, static_cast<size_t>(size), service);
    gwtrace::line(2, u"%s: gw_service: %s\n", fn, buffer);
    return 0;
}

// Derives the SNC service name from the ordinary one. A null buffer, or one under 20 units, is
// traced and left unwritten; as there is no result code, the caller cannot tell from the call
// itself.
void GwGetSncServiceFromDefaultService(const VUN_UTF16* service, VUN_UTF16* buffer, int size) {
    static const VUN_UTF16 fn[] = u"GwGetSNCServiceFromDefService";
    constexpr int kNeeded = 20;
    if (buffer == nullptr || size < kNeeded) {
        gwtrace::error(kConnectHandshakeModule, __LINE__, false,
                       u"%s: Result service length: wrong buffer size (%d)<->(%d)", fn, size, kNeeded);
        return;
    }
    const VUN_UTF16* in = service != nullptr ? service : u"";
    // Only the length and the prefix are tested, not whether the last two units are digits:
    // vungw00 becomes vungw00s, while vungw00s has 8 units and so does not get a second s.
    if (strlenU16(in) == 7 && strncmpU16(in, u"vungw", 5) == 0) {
        sprintf_sU16(buffer, static_cast<size_t>(size), u"%ss", in);
        gwtrace::line(2, u"%s:returned SNC service %s for %s", fn, buffer, in);
        return;
    }
    // Any other name is copied as it is, cut to size - 1 units; a null service gives an empty
    // text.
    strncpy_sU16(buffer, static_cast<size_t>(size), in, static_cast<size_t>(size - 1));
    gwtrace::line(2, u"%s:unknown service name: %s", fn, in);
}

// Makes the 8-byte conversation id printable. With a buffer the text is written there and the same
// pointer is returned; with null the result is whatever pointer UtilConvNetToUc hands back, so a
// caller that needs to control the storage should pass its own.
const VUN_UTF16* VUN_CMPRCONVID(const unsigned char* conv_id, VUN_UTF16* buffer) {
    if (buffer == nullptr) return UtilConvNetToUc(reinterpret_cast<const char*>(conv_id), 8, true, false);
    int written = 0;
    StCpyNetToUc(buffer, &written, 8, conv_id, 8, 0, 0);
    return buffer;
}
