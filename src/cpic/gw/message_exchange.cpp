// The engine's exchange with the gateway: one request out as one NI message,
// one reply in (probes and gateway pings met on the way, a resumable partial
// read, the partner's error record), the short request, the drain before a
// close, the raw trace and the error record sent to the partner.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/gateway_io.h"
#include "cpic/gw/gateway_trace.h"
#include "cpic/gw/message_exchange.h"
#include "cpic/registered_server.h"
#include "ni/api/ni_calls.h"
#include "process/dphex.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

// Builds the binary request header, sends it as one message and reads back one reply, using the
// slot's own read and write functions, header version and trace settings. A request is converted
// to the slot's version, traced and written in that order; a reply is checked for length and
// version before its codes are read. The slot carries state between calls: partial_len for a reply
// cut by a time-out, local_receive for streaming and ping_begin_interval for the keepalive timing.
// Failures leave an error record in the thread, and the return value tells only how the exchange
// itself went.
std::atomic<CPIC_SOCK_WAITER_FN> cpic_sock_waiter{nullptr};

// The waiter is loaded once into a local, so a host that clears it between the test and the call
// cannot cause a call through null. A handle without a socket skips the waiter, and the I/O that
// follows goes ahead either way.
void CpicWaitOnSocket(NI_HDL hdl, int timeout, int mode) {
    CPIC_SOCK_WAITER_FN waiter = cpic_sock_waiter.load();
    int sock = -1;
    if (waiter != nullptr && NiHdlToSock(hdl, &sock) == 0) waiter(sock, timeout, mode);
}

namespace {

constexpr const VUN_UTF16* kLocationGateway = u"VUN-Gateway on host %s / %s";
constexpr int kLocationUnits = 256;
constexpr int kDrainReads = 64;
// Whichever limit is met first ends the drain. 64 reads that each take nearly their full 10 ms
// would last 640 ms, so with slow messages the 200 ms end it after about 20 reads; the count
// matters for a quick flood.
constexpr int kDrainMillis = 200;

const VUN_UTF16* orEmpty(const VUN_UTF16* s) { return s != nullptr ? s : u""; }

// Records a VUN-RC of the engine and writes it to the slot's trace.
template <class... Args>
void engineError(CONV_PROTO* conv, int line, int number, Args... args) {
    // The record must be set before the trace line, because ErrPr() prints the thread's current
    // record.
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, line, number, nullptr, 0, args...);
    CpicSlotTrc(conv, 2, u"%s\n", ErrPr());
}

// Writes an error entry to the slot's own trace file from level 1 on. The saved location and
// EntLev are shared with other trace writers, so they are set, used and put back to 2 inside one
// DpLock section; leaving the lock earlier would let another thread's entry carry this location.
template <class... Args>
void slotErr(CONV_PROTO* conv, int line, const VUN_UTF16* format, Args... args) {
    if (conv->trace_level.load(std::memory_order_relaxed) < 1) return;
    DpLock();
    CTrcSaveLocation(kCpicEngineModule, line);
    EntLev = 1;
    DpTrcErr(conv->trace_file.load(), format, args...);
    EntLev = 2;
    DpUnlock();
}

// True for a plain receive, and for a combined function whose vector has the receive bit. A
// combined request can satisfy this and sendsData at once, which streamingBookkeeping relies on.
bool asksData(const unsigned char* h) {
    unsigned char f = h[appc::kFunction];
    return f == F_RECEIVE || f == F_ARECEIVE ||
           ((f == F_VUN_INIT || f == F_VUN_SEND || f == F_AVUN_SEND) && (h[appc::kVector] & F_V_RECEIVE));
}

bool sendsData(const unsigned char* h) {
    unsigned char f = h[appc::kFunction];
    return f == F_SEND_DATA || f == F_ASEND_DATA ||
           ((f == F_VUN_INIT || f == F_VUN_SEND || f == F_AVUN_SEND) && (h[appc::kVector] & F_V_SEND_DATA));
}

// Tracks in local_receive whether the gateway has already been asked for data. The first request
// that asks sets it; later a request that only sends resets it, one that only asks is traced as
// local, and one that does both leaves the flag set. So ask, ask, send gives 1, 1, 0.
void streamingBookkeeping(CONV_PROTO* conv, const unsigned char* h) {
    static const VUN_UTF16 fn[] = u"STIAsSendToGw";
    unsigned char id[8];
    CpicIdLoad(conv->ext_conv_id_bits, id);
    const VUN_UTF16* text = StConvNetToUc(id, 8, 0, 0);
    const bool asks = asksData(h);
    const bool sends = sendsData(h);
    if (!conv->local_receive) {
        if (asks) {
            conv->local_receive = 1;
            CpicSlotTrc(conv, 2, u"%s: streaming active for %.*s, next CPIC RECEIVE is local\n", fn, 8, text);
        }
        // The request that switches the flag on must stop here, or it would be judged a second
        // time by the tests for an already active stream.
        return;
    }
    if (sends && !asks) {
        conv->local_receive = 0;
        CpicSlotTrc(conv, 2, u"%s: streaming active for %.*s, normal CPIC RECEIVE\n", fn, 8, text);
    } else if (asks && !sends) {
        CpicSlotTrc(conv, 2, u"%s: streaming active for %.*s, local CPIC RECEIVE\n", fn, 8, text);
    }
}

// What is left of a time-out after the whole seconds since start (the
// engine's monotonic clock, so a clock set back gives no time back).
int remaining(int timeout, time_t start) {
    // With 5000 ms and a start at second 100, a call at second 102 gives 3000, and one at second
    // 106 gives 0 instead of -1000. Time within the same second costs nothing. Callers must keep
    // -1 away from here, since it would come out as 0 and turn an endless wait into none.
    long left = static_cast<long>(timeout) - 1000L * static_cast<long>(CpicNowSeconds() - start);
    return static_cast<int>(std::max(0L, left));
}

}  // namespace

// Clears the whole header first, so a field the caller does not set goes out as zero and not as
// leftover buffer content. Callers add or override fields afterwards; calling this later would
// wipe them.
void STIFillRequestHeader(const CONV_PROTO* conv, unsigned char* h, unsigned char function) {
    std::memset(h, 0, appc::kLen);
    h[appc::kVersion] = 6;
    h[appc::kFunction] = function;
    h[appc::kProtocol] = conv->protocol;
    GwPutInt16(h + appc::kUid, -1);
    h[appc::kTrace] = static_cast<unsigned char>(ct_level.load(std::memory_order_relaxed));
    GwPutInt32(h + appc::kDtCounter, conv->dt_counter);
    unsigned char id[8];
    CpicIdLoad(conv->gw_conv_id_bits, id);
    std::memcpy(h + appc::kConvId, id, 8);
    GwPutInt16(h + appc::kCommIdx, -1);
    GwPutInt16(h + appc::kConnIdx, -1);
}

// Compares the end of the two-byte field with the header length of the version, so a short header
// is never read past its end into the data behind it.
int GwReplyCommIdx(const unsigned char* header, unsigned char version) {
    return GwHdrLen2(version) >= appc::kCommIdx + 2 ? GwGetInt16(header + appc::kCommIdx) : -1;
}

int GwReplyConnIdx(const unsigned char* header, unsigned char version) {
    return GwHdrLen2(version) >= appc::kConnIdx + 2 ? GwGetInt16(header + appc::kConnIdx) : -1;
}

// Expects a version 6 header and returns 0 only when the write succeeded. The conversion comes
// first, so that the traces, the streaming flag and the write all work on the bytes that really go
// out.
int STIAsSendToGw(CONV_PROTO* conv, unsigned char* header, const unsigned char* params, unsigned char version,
                  int hdr_len, int total) {
    static const VUN_UTF16 fn[] = u"STIAsSendToGw";
    if (conv->io_hdl == -1) {
        engineError(conv, __LINE__, GW_DISCONNECTED);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    unsigned char* message = header;
    // When the target header has the same length, only the version byte differs and it is changed
    // in place. Otherwise GwOutCheck rebuilds the header and returns the new start of the message,
    // and total is adjusted with it, so header must not be used from here on.
    if (version != 6) {
        if (hdr_len == appc::kLen) {
            message[appc::kVersion] = version;
        } else {
            message = GwOutCheck(header, version, &total);
        }
    }
    if (ct_level.load(std::memory_order_relaxed) >= 2) {
        if (conv->trace_appchdr) STIAnalyzeAppcHdr(conv, message, params, APPC_REQ);
        if (conv->trace_raw) STITrace(conv, message, message[appc::kProtocol], total, 1, 1, 0);
    }
    if (conv->streaming) streamingBookkeeping(conv, message);
    CpicWaitOnSocket(conv->io_hdl, -1, 4);
    // A probe cut by its time-out (even before its first payload byte) is
    // completed first: NI holds the rest of its frame.
    if (conv->ping_written != 0 || conv->ping_pending != 0) {
        unsigned char id[8];
        CpicIdLoad(conv->ext_conv_id_bits, id);
        VUN_CMKEEPALIVE(id, -1, nullptr);
        // A probe still written in part would split this message's framing.
        if (conv->ping_written != 0 || conv->ping_pending != 0) {
            engineError(conv, __LINE__, NI_WRITE_FAILED);
            return CM_PRODUCT_SPECIFIC_ERROR;
        }
    }
    int written = 0;
    int rc = conv->write_fn(conv->io_hdl, message, total, -1, &written, conv->slot_index);
    if (rc != 0) {
        NiErrSet(rc);
        CpicSlotTrc(conv, 2, u"%s\n", ErrPr());
        slotErr(conv, __LINE__, u"%s: %s failed (%s)", fn, conv->write_fn_name, NiErrStr(rc));
        // With io_hdl at -1 the next send stops at the first test with GW_DISCONNECTED and does
        // not touch the broken connection. Other write errors keep the handle.
        if (rc == NIECONN_BROKEN) conv->io_hdl = -1;
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    CpicSlotTrc(conv, 2, u"%s: Send to Gateway o.k.\n", fn);
    return 0;
}

// Loops over reads until something other than a ping arrives, then checks the message and splits
// it into codes and data. After -3 the caller must pass the same header area again, since bytes
// already read lie in it and partial_len says how many. A result of 0 means a message was read;
// success of the request itself must be taken from *cpic_rc.
int STIAsRcvFromGw(CONV_PROTO* conv, unsigned char* header, unsigned char* data, int capacity, int* received,
                   int timeout, unsigned char* pings, int* cpic_rc) {
    static const VUN_UTF16 fn[] = u"STIAsRcvFromGw";
    if (conv->gw_hdl == -1) {
        engineError(conv, __LINE__, GW_DISCONNECTED);
        return -1;
    }
    *received = 0;
    CpicSlotTrc(conv, 2, u"%s: timeout value: %ld\n", fn, static_cast<long>(timeout));
    // The whole message is always read: NI keeps no rest behind a reply.
    const int length = GW_RCV_AREA_LEN - conv->partial_len;
    CpicSlotTrc(conv, 2, u"%s: rcv length=%d, req length=%d\n", fn, length, capacity);
    if (pings != nullptr) *pings = 0;
    int rc = 0;
    int n = 0;
    int wait = timeout;
    while (true) {
        const time_t start = CpicNowSeconds();
        CpicWaitOnSocket(conv->gw_hdl, wait, 3);
        n = 0;
        rc = conv->read_fn(conv->gw_hdl, header + conv->partial_len, GW_RCV_AREA_LEN - conv->partial_len,
                           wait, &n, conv->slot_index);
        // An endless wait has no time left to run out, so a time-out here is an error and not a
        // case for resuming.
        if (rc == NIETIMEOUT && wait == -1) {
            engineError(conv, __LINE__, C_TIMEOUT_BLOCK);
            return -1;
        }
        if (rc == NIETIMEOUT) {
            CpicSlotTrc(conv, 2, u"%s: timeout during NiRead (%d bytes received)\n", fn, n);
            // If 30 bytes came before the time-out, partial_len becomes 30, and the next call
            // reads to header + 30 with room for 34018 bytes. Overwriting instead of adding would
            // lose the count when a reply is cut more than once.
            conv->partial_len += n;
            return -3;
        }
        conv->no_nicheck = 0;
        // Whatever arrived counts as a sign of life and restarts the ping interval. A limited wait
        // uses the moment the read began; an endless one may have begun long ago, so the present
        // time is taken.
        conv->ping_begin_interval = wait != -1 ? start : CpicNowSeconds();
        bool ping = rc == NIEPING;
        // NIEPING is reported through the return code and leaves partial_len alone, so a reply
        // read in part can still be continued. Any other outcome ends the partial read, a failed
        // one included.
        if (!ping) {
            *received = conv->partial_len + n;
            conv->partial_len = 0;
            // The gateway's own ping is an ordinary message of exactly one header, so the length
            // is tested along with the function byte; a longer message is treated as a reply.
            ping = rc == 0 && *received == conv->hdr_len && header[appc::kFunction] == F_VUN_PING;
            if (ping) {
                CpicSlotTrc(conv, 2, u"%s: ping received. Remote NI handle(%.*s), remote sysidx (%d)\n", fn,
                            8, StConvNetToUc(header + appc::kConvId, 8, 0, 0),
                            GwReplyCommIdx(header, conv->hdr_version));
                *received = 0;
            }
        }
        if (!ping) break;
        if (pings != nullptr) ++*pings;
        // Without this reduction each ping would grant the full time-out again, and a partner that
        // pings steadily could hold the caller far beyond its limit.
        if (wait != -1) {
            wait = remaining(wait, start);
            CpicSlotTrc(conv, 2,
                        rc == NIEPING ? u"%s: NIEPING during read, timeout value adjusted: %ld msecs\n"
                                      : u"%s: timeout value adjusted: %ld msecs\n",
                        fn, static_cast<long>(wait));
        } else if (rc == NIEPING) {
            CpicSlotTrc(conv, 2, u"%s: NIEPING during read\n", fn);
        }
        // A slot served by the select set must not block here for the real reply. It returns the
        // same code as a time-out, so the handle can go back to the set; a count in *pings above
        // zero tells the two apart.
        if (conv->select_served) {
            CpicSlotTrc(conv, 2, u"%s: return to set handle in NiSelSet\n", fn);
            return -3;
        }
    }
    const bool raw = conv->trace_raw && ct_level.load(std::memory_order_relaxed) >= 2;
    if (rc != 0) {
        if (raw) STITrace(conv, header, header[appc::kProtocol], *received, 2, 1, 0);
        NiErrSet(rc);
        CpicSlotTrc(conv, 2, u"%s\n", ErrPr());
        slotErr(conv, __LINE__, u"%s: Read failed", fn);
        return -1;
    }
    // The codes and the version lie inside the header, so nothing of it is interpreted until its
    // full length has arrived.
    if (*received < conv->hdr_len) {
        if (raw) STITrace(conv, header, header[appc::kProtocol], *received, 2, 1, 0);
        engineError(conv, __LINE__, READ_FROM_GW_FAILED, *received);
        return -1;
    }
    if (raw) STITrace(conv, header, header[appc::kProtocol], *received, 2, 1, 0);
    if (header[appc::kVersion] != conv->hdr_version) {
        // The record reaches traces and Java: route passwords masked.
        const gwtrace::Shown host(orEmpty(conv->gwhost));
        const gwtrace::Shown serv(orEmpty(conv->gwserv));
        engineError(conv, __LINE__, WRONG_APPCHDR_VERSION, int(conv->hdr_version),
                    int(header[appc::kVersion]), host.text, serv.text);
        return -2;
    }
    if (conv->trace_appchdr) STIAnalyzeAppcHdr(conv, header, nullptr, APPC_RESPONSE);
    // Once the slot's version has been confirmed, the byte is set to the internal version 6, so
    // callers see one value whatever was agreed with the gateway.
    header[appc::kVersion] = 6;
    *cpic_rc = GwGetInt32(header + appc::kAppcRc);
    const int vun_rc = GwGetInt32(header + appc::kVunRc);
    // Bytes after the header are either an error record or user data. With an 80-byte header and
    // 200 bytes received, 120 lie behind it.
    const int behind = *received - conv->hdr_len;
    VUN_UTF16 appc_name[32];
    VUN_UTF16 vun_name[32];
    if ((header[appc::kInfo] & WITH_ERR_INFO) && *cpic_rc != 0 && vun_rc != 0) {
        // The partner's record replaces the thread's; one that cannot be
        // taken leaves a record of our own instead.
        if (ErrCpNetToInt(header + conv->hdr_len, behind) != 0) {
            engineError(conv, __LINE__, READ_FROM_GW_FAILED, *received);
        }
        CpicSlotTrc(conv, 2, u"%s: Receive (with errinfo) from Gateway o.k.\n", fn);
        CpicSlotTrc(conv, 2, u"%s: appc rc = %s , vun rc = %s\n", fn,
                    VUN_CMGETCPICERRSTR(*cpic_rc, appc_name), VUN_CMGETVUNERRSTR(vun_rc, vun_name));
        return 0;
    }
    CpicSlotTrc(conv, 2, u"%s: Receive from Gateway o.k. (%d bytes)\n", fn, *received);
    // Data already in place need no move. Source and destination may overlap in the same buffer,
    // hence memmove. With 120 bytes behind the header and a capacity of 100, 100 are moved and 20
    // remain from header + hdr_len + 100 on.
    if (behind > 0 && data != nullptr && data != header + conv->hdr_len) {
        // Never more than the destination holds; the rest stays behind it in
        // the header area for the caller.
        std::memmove(data, header + conv->hdr_len,
                     static_cast<size_t>(std::min(behind, std::max(capacity, 0))));
    }
    if (*cpic_rc == CM_CANCEL_REQUEST) {
        conv->cancel_received = 1;
        // A cancel request and a normal deallocation are not failures, so neither leaves an error
        // record; every other code but 0 gets one below.
        CpicSlotTrc(conv, 2, u"%s: cancel request received\n", fn);
    } else if (*cpic_rc != 0 && *cpic_rc != CM_DEALLOCATED_NORMAL) {
        // As long as the thread's location can be, so that it comes back whole.
        VUN_UTF16 saved[ERR_INFO_MAX];
        // The location is switched to the gateway for just one record, so that the error names the
        // side that reported it. The text must be copied first because the next call replaces it,
        // and it is restored through "%s" so that a percent sign in it is not taken as a format.
        strcpy_sU16(saved, ERR_INFO_MAX, orEmpty(ErrGetMyLocation()));
        const gwtrace::Shown host(orEmpty(conv->gwhost));
        const gwtrace::Shown serv(orEmpty(conv->gwserv));
        ErrSetMyLocation(kLocationGateway, host.text, serv.text);
        engineError(conv, __LINE__, C_RETURN_CODES, fn, VUN_CMGETCPICERRSTR(*cpic_rc, appc_name),
                    VUN_CMGETVUNERRSTR(vun_rc, vun_name));
        ErrSetMyLocation(u"%s", saved);
    }
    if (*cpic_rc != 0 && *cpic_rc != CM_CANCEL_REQUEST) {
        CpicSlotTrc(conv, 2, u"%s: appc rc = %s , vun rc = %s\n", fn,
                    VUN_CMGETCPICERRSTR(*cpic_rc, appc_name), VUN_CMGETVUNERRSTR(vun_rc, vun_name));
    }
    return 0;
}

// Builds the request in a local area and hands it to STIAsSendToGw. The header starts one header
// length into the area, because the conversion may need to begin the message earlier than h.
int STISendToGw(unsigned char function, CONV_PROTO* conv) {
    static const VUN_UTF16 fn[] = u"STISendToGw";
    // Room in front for a conversion to a longer header version.
    unsigned char area[2 * appc::kLen];
    unsigned char* h = area + appc::kLen;
    STIFillRequestHeader(conv, h, function);
    h[appc::kInfo] = SYNC_CPIC_FUNCTION;
    GwPutInt32(h + appc::kNparams, appc::kLen);
    // Replaces the -1 of the template with the slot's connection index; the other index stays at
    // -1.
    GwPutInt16(h + appc::kConnIdx, conv->conn_idx);
    int rc = STIAsSendToGw(conv, h, nullptr, conv->hdr_version, conv->hdr_len, appc::kLen);
    if (rc == 0) CpicSlotTrc(conv, 2, u"%s: sent request %s to gateway\n", fn, GwFuncName(function));
    return rc;
}

int STIReadPendingData(CONV_PROTO* conv) {
    static const VUN_UTF16 fn[] = u"StIReadPendingData";
    int result = 0;
    // The buffer holds just one header, enough for the return codes. A longer message is not
    // wanted here, and the loop accepts NIETOO_SMALL and reads on.
    unsigned char buffer[appc::kLen] = {};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMillis);
    // A chattering gateway must not hold the deallocation: a bounded drain.
    for (int reads = 0; reads < kDrainReads && std::chrono::steady_clock::now() < end; ++reads) {
        CpicWaitOnSocket(conv->gw_hdl, 10, 3);
        int n = 0;
        int rc = conv->read_fn(conv->gw_hdl, buffer, appc::kLen, 10, &n, conv->slot_index);
        if (rc == NIEPING || n > 0) {
            conv->no_nicheck = 0;
            conv->ping_begin_interval = CpicNowSeconds();
        }
        if (n > 0) {
            if (n == appc::kLen && buffer[appc::kFunction] == F_VUN_PING) {
                CpicSlotTrc(conv, 2, u"%s: ping received. Remote NI handle(%.*s), remote sysidx (%d)\n", fn,
                            8, StConvNetToUc(buffer + appc::kConvId, 8, 0, 0),
                            int(GwGetInt16(buffer + appc::kCommIdx)));
            } else {
                CpicSlotTrc(conv, 2, u"%s: read pending data, %d bytes\n", fn, n);
                if (ct_level.load(std::memory_order_relaxed) > 0)
                    STITrace(conv, buffer, buffer[2], n, 2, 1, 0);
                // Codes are read only from a message that fills the header, since a shorter one
                // would leave bytes of an earlier read in those fields.
                if (n == appc::kLen) {
                    VUN_UTF16 appc_name[32];
                    VUN_UTF16 vun_name[32];
                    const int vun_rc = GwGetInt32(buffer + appc::kVunRc);
                    CpicSlotTrc(conv, 2, u"%s: Receive errors from Gateway o.k.\n", fn);
                    CpicSlotTrc(conv, 2, u"%s: appc rc = %s , vun rc = %s\n", fn,
                                VUN_CMGETCPICERRSTR(GwGetInt32(buffer + appc::kAppcRc), appc_name),
                                VUN_CMGETVUNERRSTR(vun_rc, vun_name));
                    // Only two codes change the result: a manual cancel makes the deallocation an
                    // abnormal end, a gateway shutdown a normal one. Other codes are of no
                    // interest on a conversation being closed, so the thread's record is cleared.
                    if (vun_rc == C_MANUAL_CANCELD) {
                        engineError(conv, __LINE__, C_MANUAL_CANCELD);
                        CpicSlotTrc(conv, 2, u"%s: program manually canceled\n", fn);
                        result = CM_DEALLOCATED_ABEND;
                    } else if (vun_rc == GW_SHUTDOWN) {
                        engineError(conv, __LINE__, GW_SHUTDOWN);
                        CpicSlotTrc(conv, 2, u"%s: gateway shutdown\n", fn);
                        result = CM_DEALLOCATED_NORMAL;
                    } else {
                        ErrClear();
                    }
                }
            }
        }
        // A time-out also ends the loop: 10 ms of silence mean that nothing is pending, so a quiet
        // gateway costs a single read.
        if (rc != 0 && rc != NIETOO_SMALL && rc != NIEPING) break;
    }
    return result;
}

// Dumps header and user data as two entries under one lock, so that no other thread's trace comes
// between them. Callers test the global level; the slot's own level is tested here and decides how
// much is shown.
void STITrace(CONV_PROTO* conv, const unsigned char* message, unsigned char protocol, int length,
              int direction, int with_header, int) {
    const int level = conv->trace_level.load(std::memory_order_relaxed);
    if (level < 2 || message == nullptr || length < 0) return;
    const bool send = direction == 1;
    const int charset = protocol == 4 ? 1 : 0;
    // Masks are applied to the whole message first, so that no part shows a password.
    std::vector<unsigned char> copy = GwMaskedCopy(message, length, charset, with_header);
    DpLock();
    FILE* file = conv->trace_file.load();
    int at = 0;
    if (with_header) {
        // A message shorter than a header is shown as far as it goes. Without with_header, at
        // stays 0 and the whole message counts as user data.
        at = std::min(length, appc::kLen);
        DpPrintBin(file,
                   send ? u"send raw data to gateway (appc header)"
                        : u"received raw data from gateway (appc header)",
                   copy.data(), at, charset, 1, 0);
    }
    if (length > at) {
        // For 300 bytes with an 80-byte header, 220 are user data; at level 3 with cpic_trace_len
        // 100, 100 of them are shown. Level 2 gives 0, which prints the title alone. A negative
        // setting counts as 0.
        int shown = level >= 3 ? std::min(length - at, std::max(cpic_trace_len, 0)) : 0;
        DpPrintBin(
            file,
            send ? u"send raw data to gateway (user data)" : u"received raw data from gateway (user data)",
            copy.data() + at, shown, charset, 1, 0);
    }
    DpUnlock();
}

// Sends the thread's error record along with the codes and then puts that record back. The order
// is fixed: copy the record, change its location for the partner, send, clear, restore. The slot's
// buffer is used, so anything in its header and record area is overwritten.
int STISendErrInfo(CONV_PROTO* conv, const unsigned char* conv_id, unsigned char version,
                   unsigned char function, int gw_rc, int cpic_rc) {
    static const VUN_UTF16 fn[] = u"STISendErrInfo";
    VUN_UTF16 location[kLocationUnits];
    snprintf_sU16(location, kLocationUnits, u"CPIC (TCP/IP) on host %s", my_hostname);
    VUN_UTF16 saved[ERR_INFO_MAX];
    int saved_len = 0;
    if (ErrIsAInfo()) {
        VUN_UTF16* record = nullptr;
        int length = 0;
        if (ErrGetAttr(&record, &length) == 0 && record != nullptr && length > 0) {
            saved_len = std::min(length, ERR_INFO_MAX);
            std::memcpy(saved, record, sizeof(VUN_UTF16) * static_cast<size_t>(saved_len));
        }
        CpicSlotTrc(conv, 2, u"%s: %s\n", fn, ErrPr());
        // The partner should see which host reported the error, so the location is replaced in the
        // thread's record before it is converted. The copy in saved was taken earlier and keeps
        // the old text.
        ErrReplace(ERR_FLD_LOCATION, u"%s", location);
    }
    // The buffer is allocated on first need and stays with the slot afterwards. Without memory no
    // request is sent.
    if (conv->buffer == nullptr) {
        conv->buffer = static_cast<unsigned char*>(std::malloc(CPIC_BUFFER_SIZE));
        if (conv->buffer == nullptr) {
            CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NO_MEM, u"malloc", errno,
                         CPIC_BUFFER_SIZE);
            return CM_RESOURCE_FAILURE_NO_RETRY;
        }
    }
    // One header length is left free in front, for a conversion to a longer header version; the
    // error record goes directly behind h.
    unsigned char* h = conv->buffer + appc::kLen;
    STIFillRequestHeader(conv, h, function);
    h[appc::kProtocol] = 3;
    h[appc::kInfo] = SYNC_CPIC_FUNCTION;
    GwPutInt32(h + appc::kAppcRc, cpic_rc);
    GwPutInt32(h + appc::kVunRc, gw_rc);
    // The id given by the caller takes the place of the slot's gateway id that the template put
    // in.
    std::memcpy(h + appc::kConvId, conv_id, 8);
    int record_len = 0;
    // WITH_ERR_INFO is set only when a record was really written behind the header. If the
    // conversion fails, record_len goes back to 0 and the codes are sent alone, so the total
    // length never covers unset bytes.
    if (saved_len > 0 && ErrCpIntToNet(h + appc::kLen, &record_len, GW_ERR_RECORD_OUT_MAX) == 0 &&
        record_len > 0) {
        h[appc::kInfo] = SYNC_CPIC_FUNCTION | WITH_ERR_INFO;
        GwPutInt16(h + appc::kErrInfoLen, static_cast<int16_t>(record_len));
    } else {
        record_len = 0;
    }
    STIAsSendToGw(conv, h, nullptr, version, GwHdrLen2(version), appc::kLen + record_len);
    // Sending can leave a record of its own in the thread. It is cleared so that the caller finds
    // its earlier error again, now with the engine component as location, or none if there was
    // none.
    ErrClear();
    if (saved_len > 0) {
        ErrCpTo(saved, saved_len);
        ErrReplace(ERR_FLD_LOCATION, u"%s", kCpicEngineComp);
    }
    return 0;
}
