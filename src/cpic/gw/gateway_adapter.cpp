// The gateway layer's adapter to NI: connect, read, write and close of
// gateway connections (plain, or buffered with a connect time-out of 0 or a
// configured queue), name and service conversions, the I/O function table of
// the connect handshake, optional statistics and the log callback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway_io.h"
#include "cpic/gw/gateway_trace.h"
#include "cpic/registered_server.h"
#include "names/names.h"
#include "names/names_internal.h"
#include "ni/api/ni_calls.h"
#include "ni/buf/nibuf.h"
#include "process/clock.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "tls/ni_install.h"

// Wraps the NI calls for gateway connections and for the engine's conversation slots. The Gw
// functions choose between NI's plain and buffered calls by the configured queue length, report to
// the host's log callback and, for data and name conversions, keep the optional statistics. The
// STINi functions go straight to NI and write to the slot's own trace instead. The settings are
// process-wide atomics that are read anew on each call, so the queue length has to be set before
// handles are opened: a later change would switch open handles between plain and buffered I/O.
// Callers that want replaceable I/O take a copy of the function table with GwIo.
const VUN_UTF16* const gwlib_component = u"GWLIB (TCP/IP) with Unicode";

namespace {

constexpr const VUN_UTF16* kGatewayAdapterModule = u"krn/si/gw/gwxxni";
constexpr int kLogUnits = 1024;
constexpr unsigned kLogNiCalls = 2;
// These are bits of the state word that the NI calls update: read wanted, write wanted, connected.
// A state of 10 (8 + 2) means connected with a read still wanted by the handshake.
constexpr int kTlsRead = 2;
constexpr int kTlsWrite = 4;
constexpr int kTlsConnected = 8;

// Serves two purposes: 0 selects the plain NI calls, and another value selects the buffered ones
// and is also the queue limit set on new handles.
std::atomic<unsigned> loc_gw_max_ni_queue_len{0};
std::atomic<GW_LOG_FN> gw_log_entry{nullptr};
std::atomic<unsigned> loc_gw_logging_mask{0};
std::atomic<GW_HDL_INFO_FN> gw_get_handle_info{nullptr};
std::atomic<int> resolve_phys_addr{1};
std::atomic<GW_STATISTIC*> gw_stat{nullptr};

// One line to the host's log callback, when it asked for NI-call lines.
template <class... Args>
void logLine(const VUN_UTF16* format, Args... args) {
    // The pointer is loaded once, so that the function tested for null is the one called even if
    // another thread replaces the callback meanwhile.
    GW_LOG_FN log = gw_log_entry.load();
    if (log == nullptr || !(loc_gw_logging_mask.load() & kLogNiCalls)) return;
    VUN_UTF16 line[kLogUnits];
    snprintf_sU16(line, kLogUnits, format, args...);
    // The finished line goes through "%s", since a host or service name in it could contain
    // percent signs that the callback would take for a format.
    log(1, u"%s", line);
}

// Callers keep the returned pointer for the whole operation. A start time and its count therefore
// belong together even when the record is switched on or off in between.
GW_STATISTIC* statistics() {
    GW_STATISTIC* s = gw_stat.load();
    return s != nullptr && s->active != 0 ? s : nullptr;
}

// A two-word counter: the high word counts millions, the low word the rest.
void addCount(uint32_t* counter, uint32_t value) {
    // The sum is formed in 64 bits because value may use the full 32-bit range. Example: a low
    // word of 999990 plus 25 is 1000015, which adds 1 to the high word and leaves 15.
    uint64_t low = uint64_t(counter[1]) + value;
    counter[0] += static_cast<uint32_t>(low / 1000000);
    counter[1] = static_cast<uint32_t>(low % 1000000);
}

uint32_t elapsed(uint32_t start) {
    uint32_t end = PfStatisticClock();
    // When the clock wrapped, the time is the rest up to its maximum plus the part after zero.
    // With a maximum of 999, a start of 990 and an end of 5 give 999 - 990 + 5 + 1 = 15.
    uint64_t t = end >= start ? uint64_t(end - start) : uint64_t(max_pfclock_val.load()) - start + end + 1;
    // An end slightly before the start looks like a wrap too: on a clock using all 32 bits, start
    // 100 and end 98 give 4294967294, which is over the limit and counts as 0 instead of ruining
    // the totals and the maximum.
    return t > 4293967295u ? 0 : static_cast<uint32_t>(t);
}

// Counts one read or write by its result.
void countIo(GW_STATISTIC_IO& io, uint32_t& errors, int rc, uint32_t bytes, uint32_t start,
             bool broken_counts) {
    // Time-outs and pings are ordinary outcomes here: they count as calls with their bytes and
    // their time, not as errors.
    if (rc == 0 || rc == NIEPING || rc == NIETIMEOUT) {
        uint32_t t = elapsed(start);
        addCount(io.count, 1);
        addCount(io.bytes, bytes);
        addCount(io.total, t);
        // A minimum of 0 means that nothing has been measured yet; without that test the first
        // time could not replace the initial 0.
        if (io.min == 0 || t < io.min) io.min = t;
        if (t > io.max) io.max = t;
        if (rc == NIETIMEOUT) addCount(io.timeouts, 1);
    } else if (broken_counts || rc != NIECONN_BROKEN) {
        // A broken connection is counted for writes and datagram receives but not for GwRead,
        // which also leaves it out of the log.
        ++errors;
    }
}

// NI's TLS-state I/O; tests may put other calls in.
std::atomic<GW_NI_WRITE_SSL_FN> ni_write_ssl{NiWriteWithSslState};
std::atomic<GW_NI_READ_SSL_FN> ni_read_ssl{NiReadWithSslState};

// Drives a TLS handshake that the data call left open: I/O in the data
// call's own direction first, then in the other, each 1 ms, while the state
// asks for it, at most 600 passes. The second step looks again at the first
// direction, since its I/O may have raised that want anew. The payload went
// through already, so the call's result stays success unless the connection
// failed meanwhile.
int completeHandshake(const VUN_UTF16* fn, NI_HDL hdl, int* state, bool read_first) {
    // state is changed in place by the NI calls below; the caller stores it in the host's record
    // afterwards, so a handshake that is still open can go on with the next read or write.
    gwtrace::line(2, u"%s: OK but ssl_state with 0x%x\n", fn, *state);
    int pass = 0;
    int rc = 0;
    const int first = read_first ? kTlsRead : kTlsWrite;
    while (true) {
        ++pass;
        int pending = 0;
        // One step in the direction of `want`; false on a hard error.
        auto step = [&](int want, bool recheck_first) -> bool {
            // A direction that is not wanted is finished for this pass and adds nothing to
            // pending.
            if (!(*state & want)) return true;
            ++pending;
            unsigned n = 0;
            if (want == kTlsWrite) {
                // Null data of length 0 lets the TLS layer do its handshake I/O without sending
                // payload a second time.
                rc = ni_write_ssl.load()(hdl, nullptr, 0, 1, &n, state);
                gwtrace::line(2, u"%s: %d. call to NiWriteWithSslState(%d)\n", fn, pass, rc);
            } else {
                rc = ni_read_ssl.load()(hdl, nullptr, 0, 1, &n, state);
                gwtrace::line(2, u"%s: %d. call to NiReadWithSslState(%d)\n", fn, pass, rc);
            }
            if (rc != 0 && rc != NIETIMEOUT) return false;
            // pending counts the wants left open in this pass: the step adds one on entry and
            // takes it back when its I/O satisfied the want.
            if (!(*state & want)) --pending;
            if (recheck_first && (*state & first)) ++pending;
            return true;
        };
        // The exclusive or yields the other direction: 2 ^ 6 = 4 and 4 ^ 6 = 2. A hard error in
        // the first step skips the second and leaves its code in rc.
        if (!step(first, false) || !step(first ^ (kTlsRead | kTlsWrite), true)) break;
        if (pass % 100 == 0) {
            // Looked at on every hundredth pass, so passes 100 to 500 write a trace line and pass
            // 600 ends the loop.
            if (pass > 500) break;
            gwtrace::line(2, u"%s: %d. call for ssl handshake\n", fn, pass);
        }
        if (pending == 0) break;
    }
    gwtrace::line(2, u"%s: ssl handshake finished after %d. calls\n", fn, pass);
    // A last 1 ms wait that ran out is no failure of the data call, whose bytes have already gone
    // through. Returning the time-out would make the caller repeat them.
    return rc == NIETIMEOUT ? 0 : rc;
}

struct IoTable {
    std::atomic<GW_CONNECT_FN> connect;
    std::atomic<const VUN_UTF16*> connect_name;
    std::atomic<GW_WRITE_FN> write;
    std::atomic<const VUN_UTF16*> write_name;
    std::atomic<GW_READ_FN> read;
    std::atomic<const VUN_UTF16*> read_name;
    std::atomic<GW_CLOSE_FN> close;
    std::atomic<const VUN_UTF16*> close_name;
};

// This and the next three functions give the Gw functions the signatures of the table. The last
// parameter is the slot number that the STINi functions use for their trace; the Gw functions have
// no use for it.
int GwIntConnect(const VUN_UTF16* host, const VUN_UTF16* service, int timeout, NI_HDL* hdl, int protocol,
                 int) {
    return GwConnect(host, service, timeout, hdl, protocol);
}
int GwIntWrite(NI_HDL hdl, const unsigned char* data, int length, int timeout, int* written, int) {
    return GwWrite(hdl, data, length, timeout, written);
}
int GwIntRead(NI_HDL hdl, unsigned char* buffer, int length, int timeout, int* read, int) {
    return GwRead(hdl, buffer, length, timeout, read);
}
int GwIntClose(NI_HDL hdl, int) { return GwClose(hdl); }

// The table is usable without any set-up call. GwResetFptr restores these same entries, so a
// change here has to be made there too.
IoTable io_table{{GwIntConnect}, {u"GwConnect"}, {GwIntWrite}, {u"GwWrite"},
                 {GwIntRead},    {u"GwRead"},    {GwIntClose}, {u"GwClose"}};

void configureNiBuffer(NI_HDL hdl) {
    static const VUN_UTF16 fn[] = u"GwConfigureNiBuffer";
    unsigned max_queue = loc_gw_max_ni_queue_len.load();
    if (max_queue == 0) return;
    gwtrace::line(2, u"%s: set NIBUFHP_MAXQUEUE %u for ni hdl %d\n", fn, max_queue, hdl);
    // NiSetHdlParam takes the address of the value, which is why the unsigned setting is first
    // copied into an int.
    int value = static_cast<int>(max_queue);
    int rc = NiSetHdlParam(hdl, NIBUFHP_MAXQUEUE, &value);
    if (rc != 0) {
        gwtrace::error(kGatewayAdapterModule, __LINE__, false,
                       u"%s: NiSetHdlParam( %d, NIBUFHP_MAXQUEUE, ..) with maxqueue %u failed (%d)", fn, hdl,
                       max_queue, rc);
    }
    // The warning threshold is set to 0 separately from the limit. A failure of either call is
    // traced and nothing more: the connection stays open and the caller does not hear of it.
    value = 0;
    rc = NiSetHdlParam(hdl, NIBUFHP_WARNQUEUE, &value);
    if (rc != 0) {
        gwtrace::error(kGatewayAdapterModule, __LINE__, false,
                       u"%s: NiSetHdlParam( %d, NIBUFHP_WARNQUEUE, ..) with warnqueue %u failed (%d)", fn,
                       hdl, 0u, rc);
    }
}

// The host's per-handle record and statistics around one read or write.
struct IoCall {
    GW_HDL_INFO* info = nullptr;
    // Without a host record the state stays at connected with no wants, so handshakeOpen is false
    // and the data call's result is returned as it is.
    int state = kTlsConnected;
    GW_STATISTIC* stat = statistics();
    // The initialiser reads stat, so stat must stay declared before start: members are initialised
    // in the order of their declaration. The clock is not read while statistics are off.
    uint32_t start = stat != nullptr ? PfStatisticClock() : 0;
    explicit IoCall(NI_HDL hdl) {
        GW_HDL_INFO_FN info_fn = gw_get_handle_info.load();
        info = info_fn != nullptr ? info_fn(hdl) : nullptr;
        if (info != nullptr) state = info->ssl_state;
    }
    // A successful call whose TLS handshake still wants I/O.
    bool handshakeOpen(int rc) const {
        // A call that timed out or failed is not followed by handshake I/O; its code goes back to
        // the caller unchanged. A nonzero skip in the host's record turns the follow-up off
        // altogether.
        return info != nullptr && info->skip == 0 && rc == 0 && (state & (kTlsRead | kTlsWrite));
    }
    void finish(int rc, int bytes, bool read) {
        // The next IoCall on the handle starts from this stored state. The host's record must
        // therefore stay valid from the constructor to this point.
        if (info != nullptr) info->ssl_state = state;
        if (stat != nullptr)
            countIo(read ? stat->read : stat->write, stat->errors, rc, uint32_t(bytes), start, !read);
    }
};

}  // namespace

// ======== handles and data

int GwConnect(const VUN_UTF16* host, const VUN_UTF16* service, int timeout, NI_HDL* hdl, int protocol) {
    // A time-out of 0 asks for a connect that does not wait, and this goes through the buffered
    // calls even without a configured queue. GwSSLStartOnClientConn repeats the same choice.
    const bool buffered = loc_gw_max_ni_queue_len.load() != 0 || timeout == 0;
    int rc;
    const VUN_UTF16* call;
    if (protocol == 0) {
        call = buffered ? u"NiBufConnect" : u"NiConnect";
        rc = buffered ? NiBufHandle(host, service, timeout, hdl) : NiHandle(host, service, timeout, hdl);
    } else {
        call = buffered ? u"NiBufHandleForProto" : u"NiHandleForProto";
        rc = buffered ? NiBufHandleForProto(host, service, protocol, timeout, hdl)
                      : NiHandleForProto(host, service, protocol, timeout, hdl);
    }
    // A pending connect has already delivered its handle, so its queue is configured now, before
    // data can be sent on it. For other errors *hdl is not read.
    if (rc == 0 || rc == NIECONN_PENDING) configureNiBuffer(*hdl);
    gwtrace::Shown h(host);
    gwtrace::Shown s(service);
    if (protocol == 0) {
        if (rc != 0) {
            logLine(u"%s(%s,%s,%d) failed (%s)\n", call, h.text, s.text, timeout, NiErrStr(rc));
        } else {
            logLine(u"%s(%s,%s,%d) ok (hdl=%d)\n", call, h.text, s.text, timeout, *hdl);
        }
    } else if (rc != 0) {
        logLine(u"%s(%s,%s,%d,%d) failed (%s)\n", call, h.text, s.text, protocol, timeout, NiErrStr(rc));
    } else {
        logLine(u"%s(%s,%s,%d,%d) ok (hdl=%d)\n", call, h.text, s.text, protocol, timeout, *hdl);
    }
    return rc;
}

int GwWrite(NI_HDL hdl, const unsigned char* data, int length, int timeout, int* written) {
    static const VUN_UTF16 fn[] = u"GwWrite";
    IoCall call(hdl);
    *written = 0;
    int rc;
    const bool buffered = loc_gw_max_ni_queue_len.load() != 0;
    if (buffered) {
        // No bytes to copy from: refused as the plain write refuses it.
        if (data == nullptr && length != 0) return NIEINVAL;
        NIBUFFER* buffer = nullptr;
        rc = NiBufAlloc(&buffer, length, fn);
        if (rc != 0) return rc;
        if (length > 0) std::memcpy(buffer->data, data, static_cast<size_t>(length));
        buffer->len = static_cast<uint32_t>(length);
        // The buffered send passes 0 as its time-out; the caller's timeout affects the plain write
        // below and appears in the log line.
        rc = NiBufSend(hdl, &buffer, 0);
        // NI took the buffer when it cleared the pointer; otherwise it is ours.
        if (buffer != nullptr) NiBufFree(&buffer);
        if (rc == NIEQUE_FULL) {
            gwtrace::line(2, u"%s: Received NI rc NIEQUE_FULL, map to VUN_O_K\n", fn);
            // A full queue is reported as success, so *written becomes the whole length and the
            // caller does not send the message again.
            rc = 0;
        } else if (rc == NIETIMEOUT) {
            gwtrace::line(2, u"%s: Buffered NI send timed out\n", fn);
        }
        if (rc == 0) *written = length;
    } else {
        unsigned n = 0;
        rc = ni_write_ssl.load()(hdl, data, length, timeout, &n, &call.state);
        *written = static_cast<int>(n);
        // The handshake is continued in the write direction first, that of the call that left it
        // open.
        if (call.handshakeOpen(rc)) rc = completeHandshake(fn, hdl, &call.state, false);
    }
    call.finish(rc, *written, false);
    // Time-outs and pings belong to normal operation and would flood the host's log.
    if (rc != 0 && rc != NIETIMEOUT && rc != NIEPING) {
        logLine(u"%s(hdl=%d,%p,%d,%d) failed (%s)\n", buffered ? u"NiBufSend" : u"NiWrite", hdl,
                static_cast<const void*>(data), length, timeout, NiErrStr(rc));
    }
    return rc;
}

int GwRead(NI_HDL hdl, unsigned char* buffer, int length, int timeout, int* read) {
    static const VUN_UTF16 fn[] = u"GwRead";
    IoCall call(hdl);
    *read = 0;
    int rc;
    const bool buffered = loc_gw_max_ni_queue_len.load() != 0;
    if (buffered) {
        NIBUFFER* message = nullptr;
        // A buffer the message cannot be copied into is refused before a
        // message is taken, as the plain read refuses it.
        const bool usable = length >= 0 && (buffer != nullptr || length == 0);
        rc = usable ? NiBufReceive(hdl, &message, 0) : int(NIEINVAL);
        if (rc == 0 && message != nullptr) {
            // The rest of a longer message goes away with its NI buffer, so the caller's buffer
            // has to hold the largest message expected: 100 bytes read into 64 give *read = 64.
            int n = std::min(static_cast<int>(message->len), length);
            if (n > 0) std::memcpy(buffer, message->data, static_cast<size_t>(n));
            *read = n;
        }
        NiBufFree(&message);
    } else {
        unsigned n = 0;
        rc = ni_read_ssl.load()(hdl, buffer, length, timeout, &n, &call.state);
        *read = static_cast<int>(n);
        // GwWrite's counterpart passes false here; true makes the handshake try the read direction
        // first.
        if (call.handshakeOpen(rc)) rc = completeHandshake(fn, hdl, &call.state, true);
    }
    call.finish(rc, *read, true);
    if (rc != 0 && rc != NIETIMEOUT && rc != NIEPING && rc != NIECONN_BROKEN) {
        logLine(u"%s(hdl=%d,%p,%d,%d) failed (%s)\n", buffered ? u"NiBufReceive" : u"NiRead", hdl,
                static_cast<void*>(buffer), length, timeout, NiErrStr(rc));
    }
    return rc;
}

int GwSSLStartOnClientConn(NI_HDL hdl, const VUN_UTF16* targetHostname, const VUN_UTF16* targetMatchParam,
                           int option, void* credHdl, int timeout, int* pSslState) {
    VunSSLInstallNiCalls();
    if (loc_gw_max_ni_queue_len.load() == 0 && timeout != 0)
        return NiSSLStartOnClientConn(hdl, targetHostname, targetMatchParam, option, credHdl, timeout,
                                      pSslState);
    // The buffered start has no state parameter. Reporting connected without wants keeps GwRead
    // and GwWrite from driving a handshake themselves on this handle.
    if (pSslState != nullptr) *pSslState = kTlsConnected;
    return NiBufSSLStartOnClientConn(hdl, targetHostname, targetMatchParam, option, credHdl, timeout);
}

int GwSSLStartOnServerConn(NI_HDL hdl, int option, int timeout, void* credHdl, int* pSslState) {
    VunSSLInstallNiCalls();
    // Unlike on the client side, the time-out plays no part in this choice: GwListen and GwListen2
    // also decide by the queue length alone.
    if (loc_gw_max_ni_queue_len.load() == 0)
        return NiSSLStartOnServerConn(hdl, option, timeout, credHdl, pSslState);
    if (pSslState != nullptr) *pSslState = kTlsConnected;
    return NiBufSSLStartOnServerConn(hdl, option, timeout, credHdl);
}

int GwClose(NI_HDL hdl) {
    int rc = NiCloseHandle(hdl);
    if (rc != 0) {
        logLine(u"NiCloseHandle(hdl=%d) failed (%s)\n", hdl, NiErrStr(rc));
    } else {
        logLine(u"NiCloseHandle(hdl=%d) ok\n", hdl);
    }
    return rc;
}

int GwNiDgHdlRecvFrom(NI_HDL hdl, unsigned char* buffer, int length, int* received) {
    GW_STATISTIC* stat = statistics();
    const uint32_t start = stat != nullptr ? PfStatisticClock() : 0;
    int n = 0;
    // The sender's address and port are not asked for. The byte count goes to a local first, so
    // that received may be null and the statistics still get the number.
    const int rc = NiDgHdlRecvFrom(hdl, nullptr, nullptr, buffer, length, &n);
    if (received != nullptr) *received = n;
    if (stat != nullptr) countIo(stat->read, stat->errors, rc, uint32_t(n), start, true);
    if (rc != 0 && rc != NIETIMEOUT) logLine(u"NiDgHdlRecvFrom(%d) failed (%s)\n", hdl, NiErrStr(rc));
    return rc;
}

int GwAccept(NI_HDL listen_hdl, int timeout, NI_HDL* hdl, NI_NODEADDR* peer) {
    int rc = NiAcceptEx(listen_hdl, timeout, hdl, peer, nullptr);
    if (rc != 0) {
        logLine(u"NiAccept(hdl=%d,%d) failed (%s)\n", listen_hdl, timeout, NiErrStr(rc));
        return rc;
    }
    configureNiBuffer(*hdl);
    // 46 units hold the longest textual IPv6 address, 45 characters, and its terminator. Without a
    // peer the text stays empty and the log line shows no address.
    VUN_UTF16 text[46] = {};
    if (peer != nullptr) NiAddrToStr(peer, text, 46, 0);
    logLine(u"NiAccept ok (hdl=%d, %s)\n", *hdl, text);
    return rc;
}

int GwListen(const VUN_UTF16* service, NI_HDL* hdl) {
    if (hdl == nullptr) return NIEINVAL;
    const bool buffered = loc_gw_max_ni_queue_len.load() != 0;
    const VUN_UTF16* call = buffered ? u"NiBufListen" : u"NiListen";
    int rc = buffered ? NiBufServerHandle(service, hdl) : NiServerHandle(service, hdl);
    if (rc != 0) {
        logLine(u"%s(%s) failed (%s)\n", call, service, NiErrStr(rc));
    } else {
        logLine(u"%s(%s) hdl=%d ok\n", call, service, *hdl);
    }
    return rc;
}

int GwListen2(uint16_t* port, NI_HDL* hdl) {
    const bool buffered = loc_gw_max_ni_queue_len.load() != 0;
    const VUN_UTF16* call = buffered ? u"NiBuf2Listen" : u"Ni2Listen";
    int rc = buffered ? NiBufServerHandleForPort(port, hdl) : NiServerHandleForPort(port, hdl);
    if (rc != 0) {
        // NI refuses a missing port; the line then shows -1 instead of reading it.
        logLine(u"%s(%d) failed (%s)\n", call, port != nullptr ? int(*port) : -1, NiErrStr(rc));
    } else {
        logLine(u"%s(%d) hdl=%d ok\n", call, int(*port), *hdl);
    }
    return rc;
}

// ======== names, addresses and services

int GwHostToAddr(const VUN_UTF16* host, NI_NODEADDR* addr) {
    if (host == nullptr || addr == nullptr) return NIEINVAL;
    // Route strings and "%%" texts are not host names.
    if ((host[0] == u'%' && host[1] == u'%') || (strlenU16(host) > 3 && strncmpU16(host, u"/H/", 3) == 0)) {
        // The NI error is set by hand because no NI call is made; the result then looks like that
        // of a failed lookup, without a log line or a count. "/H/a" is refused here, while "/H/"
        // with its three units goes on to NI.
        NiErrSet(NIEHOST_UNKNOWN);
        return NIEHOST_UNKNOWN;
    }
    int rc = NiHostToAddr(host, addr);
    if (rc != 0) {
        gwtrace::Shown h(host);
        logLine(u"NiHostToAddr(%s) failed (%s)\n", h.text, NiErrStr(rc));
        if (GW_STATISTIC* s = statistics()) ++s->host_to_addr_failures;
    }
    return rc;
}

namespace {

// What an address-to-name conversion put into the buffer.
enum class AddrText { name, numeric, none };

// The shared steps of the address-to-name conversions.
AddrText addrToHost(const NI_NODEADDR* addr, VUN_UTF16* buffer, int length, bool canonical, bool quiet,
                    const VUN_UTF16* fn) {
    if (resolve_phys_addr.load() == 0) {
        gwtrace::line(3, u"%s: Use IP addr string due to resolve_phys_addr=0\n", fn);
        // With resolution switched off the numeric text is the wanted answer and is reported as a
        // name, so GwAddrToHostCanon returns the buffer and not null.
        if (NiAddrToStr(addr, buffer, static_cast<unsigned>(length), 0) == 0) return AddrText::name;
        if (!quiet) logLine(u"%s(%s) failed\n", u"NiAdrToStr", u"");
        return AddrText::none;
    }
    int rc = canonical ? NiAddrToHostCanon2(addr, buffer, length) : NiAddrToHost2(addr, buffer, length);
    if (rc == 0) return AddrText::name;
    // The numeric form replaces the missing name, so the buffer is usable although the lookup
    // failed; the result tells the callers which of the two they have.
    const bool numeric = NiAddrToStr(addr, buffer, static_cast<unsigned>(length), 0) == 0;
    if (!quiet) {
        logLine(u"%s(%s) failed\n", canonical ? u"NiAddrToHostCanon" : u"NiAddrToHost",
                numeric ? buffer : u"");
        if (GW_STATISTIC* s = statistics()) ++s->addr_to_host_failures;
    }
    return numeric ? AddrText::numeric : AddrText::none;
}

}  // namespace

VUN_UTF16* GwAddrToHost(const NI_NODEADDR* addr, VUN_UTF16* buffer, int length) {
    // The kind of text is ignored: after a failed lookup the caller sees the numeric address. If
    // that fails too, the buffer is returned as it stands.
    addrToHost(addr, buffer, length, false, false, u"GwAddrToHost");
    return buffer;
}

VUN_UTF16* GwAddrToHost2(const NI_NODEADDR* addr, VUN_UTF16* buffer, int length) {
    // A caller's buffer may hold an earlier text: "???" whenever nothing was written.
    if (addrToHost(addr, buffer, length, false, true, u"GwAddrToHost2") == AddrText::none) {
        strcpy_sU16(buffer, static_cast<size_t>(length), u"???");
    }
    return buffer;
}

VUN_UTF16* GwAddrToHostCanon(const NI_NODEADDR* addr, VUN_UTF16* buffer, int length) {
    // A numeric text from a failed lookup gives null, although the buffer then holds it; callers
    // that need a canonical name can tell the two apart.
    return addrToHost(addr, buffer, length, true, false, u"GwAddrToHostCanon") == AddrText::name ? buffer
                                                                                                 : nullptr;
}

int GwServToNo(const VUN_UTF16* service, uint16_t* port) {
    int rc = NiServToNo(service, port);
    if (rc != 0) {
        logLine(u"NiServToNo(%s) failed (%s)\n", service, NiErrStr(rc));
        if (GW_STATISTIC* s = statistics()) ++s->serv_to_no_failures;
    }
    return rc;
}

VUN_UTF16* GwNoToServ(uint16_t port, VUN_UTF16* buffer, int length) {
    // The buffer is returned on failure as well, so the result does not tell whether a service
    // name was found.
    if (NiNoToServ2(port, buffer, length) != 0) {
        logLine(u"NiNoToServ(%d) failed\n", int(port));
        if (GW_STATISTIC* s = statistics()) ++s->no_to_serv_failures;
    }
    return buffer;
}

int GwHdlGetName(NI_HDL hdl, NI_NODEADDR* addr, uint16_t* port) {
    VUN_UTF16 path[NI_UDS_PATH_UNITS] = {};
    unsigned short number = 0;
    int rc = NiHdlGetName(hdl, addr, &number, path);
    if (rc != 0) return rc;
    *port = number;
    // A nonzero port, or a handle without a path, needs no further work. From here on the function
    // returns 0 whatever happens: a path that does not fit the template leaves *port at 0.
    if (number != 0 || path[0] == 0) return 0;
    // A UNIX-domain handle: the port is the number the path template puts in.
    VUN_UTF16 templ[NI_UDS_PATH_UNITS] = {};
    NI_PARAM_DATA p{};
    p.param = NIP_UDS_PATH;
    p.value.ucptr_val = templ;
    if (NiGetParamEx(&p) != 0) return 0;
    const VUN_UTF16* mark = strstrU16(templ, u"%d");
    if (mark == nullptr) return 0;
    size_t prefix = static_cast<size_t>(mark - templ);
    // The part before "%d" must agree. With the template "/tmp/.s%d" and the path "/tmp/.s3300"
    // the prefix is 7 units long and the digits start at "3300".
    if (strncmpU16(path, templ, prefix) != 0) return 0;
    unsigned value = 0;
    const VUN_UTF16* digit = path + prefix;
    // Stops as soon as the value passes 65535, so a long row of digits cannot overflow it: "70000"
    // ends at 70000 and is rejected below.
    for (; *digit >= u'0' && *digit <= u'9' && value <= 65535; ++digit) value = value * 10 + (*digit - u'0');
    // Requires at least one digit and, after the digits, exactly what follows the two units "%d"
    // in the template.
    if (digit != path + prefix && value <= 65535 && strcmpU16(digit, mark + 2) == 0) {
        *port = static_cast<uint16_t>(value);
    }
    return 0;
}

// ======== configuration

void GwSetNiBuf(unsigned max_queue_len) { loc_gw_max_ni_queue_len = max_queue_len; }

void GwLogDefCallback(GW_LOG_FN callback, unsigned mask) {
    // The mask is stored before the callback, so that a thread that already sees the new callback
    // does not apply the previous mask to it.
    loc_gw_logging_mask = mask;
    gw_log_entry = callback;
}

void GwDefGetHdlInfoCallback(GW_HDL_INFO_FN callback) { gw_get_handle_info = callback; }

void GwNiSetResolvePhysAddr(int flag) { resolve_phys_addr = flag; }

// The record is used through this pointer, not copied, so it must outlive the calls that count in
// it. Null switches the counting off.
void GwSetStatistic(GW_STATISTIC* record) { gw_stat = record; }

void GwSetNiSslIo(GW_NI_WRITE_SSL_FN write, GW_NI_READ_SSL_FN read) {
    // Null puts NI's own function back, so the pointers are callable at every moment and the I/O
    // functions need no test.
    ni_write_ssl = write != nullptr ? write : NiWriteWithSslState;
    ni_read_ssl = read != nullptr ? read : NiReadWithSslState;
}

void GwNiSetResolveTimeout(int milliseconds) {
    static const VUN_UTF16 fn[] = u"GwNiSetResolveTimeout";
    NI_PARAM_DATA p{};
    p.param = NIP_DNS_TRC_LIMIT;
    // The value is handed to NI as its NIP_DNS_TRC_LIMIT parameter. A refusal shows up in the
    // trace and nowhere else, as nothing is returned.
    p.value.uint_val = static_cast<uint32_t>(milliseconds);
    int rc = NiSetParamEx(&p);
    if (rc == 0) {
        gwtrace::line(2, u"%s: NiSetParamEx(NIP_DNS_TRC_LIMIT,%d) ok\n", fn, milliseconds);
    } else {
        gwtrace::line(2, u"%s: NiSetParamEx(NIP_DNS_TRC_LIMIT,%d) failed %s\n", fn, milliseconds,
                      NiErrStr(rc));
    }
}

void GwNiSetResolveTimeoutFunc() {
    static const VUN_UTF16 fn[] = u"GwNiSetResolveTimeoutFunc";
    NI_PARAM_DATA p{};
    p.param = NIP_DNS_TIME_FUNC;
    p.datatype = 6;
    // NI gets the same clock that the read and write statistics use, so both measure in the same
    // units.
    p.value.voidptr_val = reinterpret_cast<void*>(&PfStatisticClock);
    int rc = NiSetParamEx(&p);
    if (rc == 0) {
        gwtrace::line(2, u"%s: NiSetParamEx(NIP_DNS_TIME_FUNC,PFCLOCK) ok\n", fn);
    } else {
        gwtrace::line(2, u"%s: NiSetParamEx(NIP_DNS_TIME_FUNC,PFCLOCK) failed %s\n", fn, NiErrStr(rc));
    }
}

void GwSetFptr(GW_CONNECT_FN connect, const VUN_UTF16* connect_name, GW_WRITE_FN write,
               const VUN_UTF16* write_name, GW_READ_FN read, const VUN_UTF16* read_name, GW_CLOSE_FN close,
               const VUN_UTF16* close_name) {
    static const VUN_UTF16 fn[] = u"GwSetFptr";
    auto replace = [](auto& slot, auto& name, auto function, const VUN_UTF16* new_name) {
        // A function without a name, or a name without a function, changes nothing. Passing null
        // for a pair is thus the way to replace just some of the four operations.
        if (function == nullptr || new_name == nullptr) return;
        gwtrace::line(2, u"%s: %s -> %s (%p)\n", fn, name.load(), new_name,
                      reinterpret_cast<void*>(function));
        name = new_name;
        slot = function;
    };
    replace(io_table.connect, io_table.connect_name, connect, connect_name);
    replace(io_table.write, io_table.write_name, write, write_name);
    replace(io_table.read, io_table.read_name, read, read_name);
    replace(io_table.close, io_table.close_name, close, close_name);
}

void GwResetFptr() {
    io_table.connect = GwIntConnect;
    io_table.connect_name = u"GwConnect";
    io_table.write = GwIntWrite;
    io_table.write_name = u"GwWrite";
    io_table.read = GwIntRead;
    io_table.read_name = u"GwRead";
    io_table.close = GwIntClose;
    io_table.close_name = u"GwClose";
}

GW_IO GwIo() {
    // The entries are copied one after the other, each atomic by itself but not as a group.
    // Replace the table before other threads begin to take copies.
    return {io_table.connect.load(),    io_table.connect_name.load(), io_table.write.load(),
            io_table.write_name.load(), io_table.read.load(),         io_table.read_name.load(),
            io_table.close.load(),      io_table.close_name.load()};
}

// Judged by the connect function alone: a table in which only read, write or close was replaced
// still counts as the default.
bool GwIoIsDefault(const GW_IO& io) { return io.connect == GwIntConnect; }

// ======== the engine's slot I/O functions

namespace {
CONV_PROTO* traced(int slot) {
    CONV_PROTO* s = slot >= 0 ? CpicSlot(slot) : nullptr;
    // Folding the level test into the result lets callers decide with one null check. The relaxed
    // load is enough because the level is a filter and guards no other data.
    return s != nullptr && s->trace_level.load(std::memory_order_relaxed) >= 2 ? s : nullptr;
}

// How long a reply that has begun may go without a byte: the connect
// time-out of the slot (the process's when it has none); 0 or less for no limit.
int stallLimit(int slot) {
    // A negative slot number means no slot, and the process's time-out applies. A slot's own value
    // is taken even when it is 0 or less, which switches the limit off.
    const CONV_PROTO* s = slot >= 0 ? CpicSlot(slot) : nullptr;
    return s != nullptr ? s->connect_timeout : cpic_connect_timeout.load();
}

// A reply may take long to begin (the partner is at work), but a peer that
// starts a message and then sends nothing more for `stall` ms is taken as
// gone: the read ends as on a broken connection instead of blocking for
// good. The message is read in slices of a part of that time; a slice that
// brought payload bytes, or completed the length prefix, is progress. The
// caller's own time-out, when shorter, applies as before.
int readWithStallLimit(NI_HDL hdl, unsigned char* buffer, int length, int timeout, unsigned* read, int stall,
                       CONV_PROTO* traceSlot) {
    using Clock = std::chrono::steady_clock;
    *read = 0;
    // A caller's time-out within the stall limit would end the read first anyway, so one plain
    // read does. A negative time-out means no limit and goes on to the sliced loop.
    if (stall <= 0 || (timeout >= 0 && timeout <= stall)) return NiRead(hdl, buffer, length, timeout, read);
    const auto start = Clock::now();
    // An eighth of the limit, at least 1 ms: 60000 ms are watched in slices of 7500 ms.
    const int slice = std::max(stall / 8, 1);
    int pending = NiReadPending(hdl);
    bool begun = pending > 0;  // an earlier call read part of it
    auto lastProgress = start;
    for (;;) {
        int wait = slice;
        if (timeout >= 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            // The last slice shrinks to what is left of the caller's time. With a time-out of
            // 100000 ms, 95000 spent and slices of 7500, the wait is 5000, and the clamp gives 0
            // once the time is used up.
            wait = static_cast<int>(std::clamp<int64_t>(timeout - spent.count(), 0, slice));
        }
        unsigned n = 0;
        // Each slice continues behind the bytes already received, so *read holds the running total
        // whichever way the loop ends.
        const int rc = NiRead(hdl, buffer + *read, length - static_cast<int>(*read), wait, &n);
        *read += n;
        // Success and real errors end the read at once. A time-out does so only after a shortened
        // slice, which means that the caller's own time is over; after a full slice the loop goes
        // on.
        if (rc != NIETIMEOUT || (timeout >= 0 && wait < slice)) return rc;
        const int nowPending = NiReadPending(hdl);
        const auto now = Clock::now();
        // A changed pending count reveals a completed length prefix even when no payload byte came
        // with it.
        if (n > 0 || nowPending != pending) {
            begun = true;
            // While nothing has begun, the stall test below is not reached, however long the
            // partner works. As the test runs after a slice, a stall may be noticed up to about
            // one slice late.
            lastProgress = now;
        } else if (begun && now - lastProgress >= std::chrono::milliseconds(stall)) {
            if (traceSlot != nullptr) {
                CpicSlotTrc(traceSlot, 2, u"%s: hdl %d reply stalled for %d ms after %u bytes\n",
                            u"STINiRead", hdl, stall, *read);
            }
            return NIECONN_BROKEN;
        }
        pending = nowPending;
    }
}
}  // namespace

int STINiRead(NI_HDL hdl, unsigned char* buffer, int length, int timeout, int* read, int slot) {
    static const VUN_UTF16 fn[] = u"STINiRead";
    CONV_PROTO* s = traced(slot);
    if (s != nullptr)
        CpicSlotTrc(s, 2, u"%s(%d,%p,%d,%d)\n", fn, hdl, static_cast<void*>(buffer), length, timeout);
    unsigned n = 0;
    // Reads through NI directly, without GwRead's statistics, handshake follow-up or buffering.
    // The byte count is passed on below for failures too, so the caller can see how much of the
    // message had arrived.
    int rc = readWithStallLimit(hdl, buffer, length, timeout, &n, stallLimit(slot), s);
    *read = static_cast<int>(n);
    if (s != nullptr) {
        if (rc != 0) {
            CpicSlotTrc(s, 2, u"%s (%s)\n", fn, NiErrStr(rc));
        } else {
            CpicSlotTrc(s, 2, u"%s ok, readlen = %d\n", fn, *read);
        }
    }
    return rc;
}

int STINiWrite(NI_HDL hdl, const unsigned char* data, int length, int timeout, int* written, int slot) {
    static const VUN_UTF16 fn[] = u"STINiWrite";
    CONV_PROTO* s = traced(slot);
    if (s != nullptr) {
        CpicSlotTrc(s, 2, u"%s(%d,%p,%d,%d)\n", fn, hdl, static_cast<const void*>(data), length, timeout);
    }
    unsigned n = 0;
    // As in STINiRead, the count is handed out whatever the result; after a time-out it tells the
    // caller where to continue.
    int rc = NiWrite(hdl, data, length, timeout, &n);
    *written = static_cast<int>(n);
    if (s != nullptr) {
        if (rc != 0) {
            CpicSlotTrc(s, 2, u"%s (%s)\n", fn, NiErrStr(rc));
        } else {
            CpicSlotTrc(s, 2, u"%s ok, written = %d\n", fn, *written);
        }
    }
    return rc;
}

int STINiCloseHandle(NI_HDL hdl, int slot) {
    static const VUN_UTF16 fn[] = u"STINiCloseHandle";
    // -1 stands for no handle, and closing it counts as done, so clean-up code may call this
    // without checking first.
    if (hdl == -1) {
        CpicTrc(2, u"%s: invalid handle\n", fn);
        return 0;
    }
    // A select-served handle may sit in the select set: the waiting thread
    // takes it out and closes it.
    CONV_PROTO* served = CpicSlot(slot);
    // The 0 returned on this path means that the close was handed over; its later result does not
    // reach this caller. Without a ready select set the handle is closed directly below.
    if (served != nullptr && served->select_served != 0 && CpicSelSetReady()) {
        STISelDelete(served, hdl);
        return 0;
    }
    int rc = NiCloseHandle(hdl);
    if (CONV_PROTO* s = traced(slot)) {
        if (rc != 0) {
            CpicSlotTrc(s, 2, u"%s: handle %d (%s)\n", fn, hdl, NiErrStr(rc));
        } else {
            CpicSlotTrc(s, 2, u"%s: handle %d ok\n", fn, hdl);
        }
    }
    return rc;
}
