// The layer's own socket I/O for its non-blocking engine: block modes, status
// checks, and sends, receives and waits with a time limit in milliseconds
// (positive: the limit, lowered by the time waited; 0: no wait; -1: no limit).
#include <atomic>
#include <ctime>

#include "ni/api/ni_calls.h"
#include "process/dptrc.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "tls/tls_internal.h"
#include "tls/tls_socket_io.h"
#include "tls/tls_trace.h"

namespace {

// Moves bytes over a socket for callers that give a time limit, and turns SI and NI codes into the
// layer's own results. Reads and writes try the socket first and wait in VunISSLSiPeek when it
// would block, then try again. The limit is passed by pointer and lowered by each wait, so one
// budget covers all the waits of a call. Partial byte counts are reported on failure too, which
// lets the caller resume. The status checks peek at the socket without consuming data and set the
// block mode back afterwards.
constexpr int kPollRetries = 5000;

// Null means that the real SiPoll is used. It is atomic because a replacement may be stored while
// another thread starts a wait.
std::atomic<VUNISSL_POLL_FN> g_poll{nullptr};

const VUN_UTF16* SiName(int code) {
    const VUN_UTF16* name = SiGetSiErrorName(code);
    return name != nullptr ? name : u"??";
}

// The padding that lines up the byte counts after names shorter than 11.
int Pad(const VUN_UTF16* name) {
    const int n = static_cast<int>(strlenU(name));
    return n < 11 ? 11 - n : 0;
}

}  // namespace

void VunISSLSetPollForTest(VUNISSL_POLL_FN poll) { g_poll.store(poll); }

// The monotonic clock is used so that setting the system time does not stretch or cut short a
// wait.
void start_lrtimer(LRTIMER* timer) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timer->start_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int read_lrtimer(const LRTIMER* timer) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ms =
        (static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec - timer->start_ns) / 1000000;
    // The elapsed time is cut to whole milliseconds, so 1.9 ms reads as 1, and is kept within 0
    // and the largest int.
    if (ms < 0) return 0;
    return ms > 2147483647 ? 2147483647 : static_cast<int>(ms);
}

void vunissl_trace_siwrite(SSSL_HDL_DESC* hdl, int code, int requested, int sent) {
    if (ct_level < 2) return;
    const VUN_UTF16* name = SiName(code);
    VunISSLLine(2, u"  SSL:SiSend(sock=%4d)==%2d (%.48s) %*.20s(out=%d of %d)\n", hdl->si_sock.socketNo, code,
                name, Pad(name), u"", sent, requested);
}

void vunissl_trace_sirecv(SSSL_HDL_DESC* hdl, int code, int capacity, int received) {
    if (ct_level < 2) return;
    const VUN_UTF16* name = SiName(code);
    // Zero bytes with SI_OK means that the peer has closed in an orderly way, which is why the
    // trace marks it.
    VunISSLLine(2, u"  SSL:SiRecv(sock=%4d)==%2d (%.48s) %*.20s(in=%d, max=%d)%s\n", hdl->si_sock.socketNo,
                code, name, Pad(name), u"", received, capacity,
                code == SI_OK && received == 0 ? u" EOF!" : u"");
}

int VunISSLNiSetBlockmode(NI_HDL ni_hdl, unsigned char blocking) {
    if (ni_hdl == NI_INVALID_HDL) return SSSLERR_NEED_NI_HDL;
    const int rc = NiHdlSetBlockmode(ni_hdl, blocking);
    if (rc == 0) return VUN_O_K;
    VunISSLLine(2, u"NiHdlSetBlockmode(ni_hdl=%d,block=%s)==%d (%s)\n", ni_hdl, blocking ? u"TRUE" : u"FALSE",
                rc, NiErrStr(rc));
    return SSSLERR_BAD_NI_HDL;
}

int VunISSLNiHdlGetStatus(NI_HDL ni_hdl) {
    // A broken connection is the one status reported here. Other states count as usable and show
    // up later in the actual I/O.
    if (NiHdlGetStatus(ni_hdl) != NIECONN_BROKEN) return VUN_O_K;
    VunISSLLine(3, u"  peer has already closed the connection\n");
    return SSSLRC_CONN_CLOSED;
}

int VunISSLGetSiSockFromNiHdl(NI_HDL ni_hdl, SI_SOCK* record) {
    // The socket is fetched into a local first, so the caller's record stays unchanged on failure.
    SI_SOCK sock{};
    const int rc = NiGetSiSocket(ni_hdl, &sock);
    if (rc != 0) {
        VunISSLErrLine(u"%.64s(): NiGetSiSock(ni_hdl=%lu)==%d (%.128s)\n", u"VunISSLGetSiSockFromNiHdl",
                       static_cast<unsigned long>(ni_hdl), rc, NiErrStr(rc));
        return SSSLERR_BAD_NI_HDL;
    }
    *record = sock;
    return VUN_O_K;
}

int VunISSLSiSetBlockmode(SI_SOCK* sock, unsigned char blocking) {
    if (sock == nullptr) return SSSLERR_NEED_SI_SOCK;
    int code;
    do {
        code = SiSetBlockMode(sock, blocking == 1 ? 1 : 0);
    } while (code == SI_EINTR);
    // Success at a low trace level returns before the text is formatted. Below this point the text
    // is needed for the trace or for an error.
    if (code == SI_OK && ct_level < 2) return VUN_O_K;
    VUN_UTF16 text[128];
    snprintfU(text, 128, u"SSL:SiSetBlockMode(sock=%d, block=%.8s)==%d (%.48s)", sock->socketNo,
              blocking != 0 ? u"TRUE" : u"FALSE", code, SiName(code));
    int rc = VUN_O_K;
    if (code == SI_ECONN_BROKEN) {
        rc = SSSLRC_CONN_CLOSED;
    } else if (code == SI_EINVAL || code == SI_EINVAL_SOCK) {
        rc = SSSLERR_BAD_SI_SOCK;
    } else if (code != SI_OK) {
        // The socket is in the wrong mode: a "non-blocking" read would block.
        VunISSLErrLine(u"(Unexpected rval) %s\n", text);
        rc = SSSLERR_BAD_SI_SOCK;
    }
    VunISSLLine(2, u"  %s\n", text);
    return rc;
}

// Finds out whether the connection still stands by peeking at one byte, which stays in the socket
// for the next read. No data pending counts as fine, and so does an orderly close, which the next
// real read reports.
int VunISSLSiSockGetStatus(SI_SOCK* sock, unsigned char blocking) {
    if (sock == nullptr) return SSSLERR_NEED_SI_SOCK;
    int rc = VUN_O_K;
    // A blocking socket is switched over first, since the peek would otherwise wait for data to
    // arrive.
    if (blocking != 0) {
        rc = VunISSLSiSetBlockmode(sock, 0);
        if (rc != 0) VunISSLLine(2, u"  SSL:SiSockStatus(): SiSetBlockMode failed\n");
    }
    int code = SI_OK;
    if (rc == 0) {
        char byte;
        unsigned got = 0;
        do {
            code = SiRecv(sock, &byte, 1, SI_MSG_PEEK, &got);
        } while (code == SI_EINTR);
        if (code == SI_OK || code == SI_ETIMEOUT) {
            rc = VUN_O_K;  // data, an orderly close, or nothing pending
        } else if (code == SI_ECONN_BROKEN) {
            rc = SSSLRC_CONN_CLOSED;
        } else {
            VunISSLLine(2, u"SiRecv(SI_MSG_PEEK) failed unexpectedly with %s\n", SiName(code));
            rc = SSSLERR_BAD_SI_SOCK;
        }
        if (rc == 0) {
            VunISSLLine(2, u"  SSL:SiSockStatus(sock=%d) OK\n", sock->socketNo);
        } else {
            VunISSLLine(2, u"  SSL:SiSockStatus(sock=%d)==%d (%s)\n", sock->socketNo, code, SiName(code));
        }
    }
    // The mode is put back even when the check failed. The result of this call is not used, so the
    // caller gets the outcome of the check itself.
    if (blocking != 0) VunISSLSiSetBlockmode(sock, 1);
    return rc;
}

// Waits until the socket is ready or the limit has passed, and writes the time left back through
// timeout. With a limit of 1000 and readiness after 300 ms, 700 is left. A limit of -1 waits
// without end and is not changed.
int VunISSLSiPeek(SI_SOCK* sock, unsigned short events, unsigned short* revents, int* timeout) {
    *revents = 0;
    if (sock == nullptr) {
        VunISSLErrLine(u"%s() called with si_sock==NULL", u"SSL:SiPoll");
        return SI_EINVAL;
    }
    const VUN_UTF16* dir = events == SI_POLLOUT ? u"W" : u"R";
    const int limit = *timeout;
    VunISSLLine(2, u"  --> %.32s(sock=%d, evt=%.16s, timeout=%4d ms)%.16s\n", u"SSL:SiPoll", sock->socketNo,
                dir, limit, limit == 0 || limit < -1 ? u" Huh!?" : u"");
    // A zero limit returns SI_OK with no events set, which looks like success. The callers in this
    // layer test for zero before they call.
    if (limit == 0) return SI_OK;

    LRTIMER timer{};
    // Without a limit the timer runs just for the trace line.
    const bool timed = limit > 0 || ct_level >= 2;
    if (timed) start_lrtimer(&timer);
    SI_POLL_FD entry{sock->socketNo, static_cast<short>(events), 0};
    unsigned ready = 0;
    int code, again = 0;
    const VUNISSL_POLL_FN poll = g_poll.load();
    for (;;) {
        // An interrupted wait goes on with the time that is left.
        int left = limit < 0 ? -1 : limit - read_lrtimer(&timer);
        // Once the limit has passed the rest must be 0, because a negative value would ask for an
        // endless wait.
        if (limit > 0 && left < 0) left = 0;
        code = poll != nullptr ? poll(&entry, 1, left, &ready, nullptr)
                               : SiPoll(&entry, 1, left, &ready, nullptr);
        if (code == SI_EINTR) continue;
        // A poll that itself answers SI_ETIMEOUT is repeated, and the counter keeps this from
        // going on forever: the 5000th such answer ends the loop. An ordinary time-out arrives as
        // SI_OK with nothing ready and is not repeated.
        if (code == SI_ETIMEOUT && ++again < kPollRetries) continue;
        break;
    }
    if (again > 0) {
        VunISSLErrLine(u"%.32s(sock=%d): poll EAGAIN looped %d times (max=%d)", u"SSL:SiPoll", sock->socketNo,
                       again, kPollRetries);
    }
    int result = code;
    if (code == SI_EINVAL) {
        VunISSLErrLine(u"%.32s(sock=%d): poll(%d,%d,%d) caused EFAULT", u"SSL:SiPoll", sock->socketNo,
                       sock->socketNo, 1, limit);
    } else if (code == SI_OK) {
        if (ready > 0) {
            *revents = static_cast<unsigned short>(entry.revents);
        } else {
            // SI_OK with no ready socket is an expired wait, so callers get one code for it.
            result = SI_ETIMEOUT;
        }
    }
    // Only readiness leaves time over: a time-out or a failed poll uses it up.
    const bool isReady = code == SI_OK && ready > 0;
    int slept = 0;
    if (limit > 0) {
        if (!isReady) {
            slept = limit;
            *timeout = 0;
        } else {
            slept = read_lrtimer(&timer);
            *timeout = slept >= limit ? 0 : limit - slept;
        }
    } else if (timed) {
        slept = read_lrtimer(&timer);
    }
    VunISSLLine(2, u"  <-- %.32s(sock=%d, evt=%s, slept  =%4d ms) %.32s\n", u"SSL:SiPoll", sock->socketNo,
                dir, slept, isReady ? u"Ready" : u"Timeout!");
    return result;
}

// Sends until all bytes are out, the time is used up or the socket fails. written is valid in each
// case: if 600 of 1000 bytes go out and the limit is 0, the result is SSSLRC_EWOULDBLOCK with
// written at 600. The socket has to be non-blocking for the limit to hold.
int VunISSLNetWrite(SSSL_HDL_DESC* hdl, const void* data, int length, int* timeout, int* written) {
    *written = 0;
    if (length <= 0) return VUN_O_K;
    if (hdl->si_sock_ref == nullptr) return SSSLERR_NEED_SI_SOCK;
    const auto* bytes = static_cast<const unsigned char*>(data);
    int code = SI_OK;
    while (*written < length && code == SI_OK) {
        const int rest = length - *written;
        unsigned sent = 0;
        do {
            code = SiSend(hdl->si_sock_ref, bytes + *written, static_cast<unsigned>(rest), 0, &sent);
        } while (code == SI_EINTR);
        if (code == SI_OK) {
            vunissl_trace_siwrite(hdl, code, rest, static_cast<int>(sent));
            *written += static_cast<int>(sent);
        } else if (code == SI_ETIMEOUT) {
            vunissl_trace_siwrite(hdl, code, rest, 0);
            // With no time left the code stays SI_ETIMEOUT and ends the loop. Calling
            // VunISSLSiPeek with 0 would return SI_OK at once and make the loop spin.
            if (*timeout != 0) {
                unsigned short revents = 0;
                // The events are not examined, since the next SiSend tells whether the socket is
                // writable or broken.
                code = VunISSLSiPeek(hdl->si_sock_ref, SI_POLLOUT, &revents, timeout);
            }
        }
    }
    if (code == SI_OK) return VUN_O_K;
    if (code == SI_ETIMEOUT) return SSSLRC_EWOULDBLOCK;
    vunissl_trace_siwrite(hdl, code, length - *written, 0);
    return code == SI_ECONN_BROKEN ? SSSLRC_CONN_CLOSED : SSSLERR_SISEND;
}

// Reads until at least minimum bytes have come in, but asks for all the free room each time and
// may return more. With capacity 100 and minimum 5, a first read of 3 bytes is followed by a
// request for 97. A minimum of 0 reads nothing and succeeds.
int VunISSLNetRead(SSSL_HDL_DESC* hdl, void* buffer, int capacity, int minimum, int* timeout, int* received) {
    *received = 0;
    if (capacity <= 0 || hdl->si_sock_ref == nullptr) return SSSLERR_INTERNAL_BUG;
    auto* bytes = static_cast<unsigned char*>(buffer);
    int code = SI_OK;
    while (*received < capacity && *received < minimum && code == SI_OK) {
        const int room = capacity - *received;
        unsigned got = 0;
        do {
            code = SiRecv(hdl->si_sock_ref, bytes + *received, static_cast<unsigned>(room), 0, &got);
        } while (code == SI_EINTR);
        if (code == SI_OK) {
            vunissl_trace_sirecv(hdl, code, room, static_cast<int>(got));
            // received still holds the bytes of earlier rounds, so a close in mid-message can be
            // told from one at its start.
            if (got == 0) return SSSLRC_CONN_CLOSED;  // the peer closed
            *received += static_cast<int>(got);
        } else if (code == SI_ETIMEOUT) {
            vunissl_trace_sirecv(hdl, code, room, 0);
            // As in VunISSLNetWrite, a zero limit must not reach the wait, or the loop would spin.
            if (*timeout != 0) {
                unsigned short revents = 0;
                code = VunISSLSiPeek(hdl->si_sock_ref, SI_POLLIN, &revents, timeout);
            }
        }
    }
    if (code == SI_OK) return VUN_O_K;
    if (code == SI_ETIMEOUT) return SSSLRC_EWOULDBLOCK;
    vunissl_trace_sirecv(hdl, code, capacity - *received, 0);
    return code == SI_ECONN_BROKEN ? SSSLRC_CONN_CLOSED : SSSLERR_SIRECV;
}

// Checks the connection and, given a positive limit, waits for something to read. A limit of 0 or
// -1 ends after the first check, so here -1 does not mean an endless wait.
int VunISSLNetCheck(SSSL_HDL_DESC* hdl, int* timeout) {
    const unsigned char blocking = hdl->block_mode == SSSL_BLOCKMODE_OLD;
    int rc = VunISSLSiSockGetStatus(hdl->si_sock_ref, blocking);
    if (rc != 0) return rc;
    if (*timeout <= 0) return VUN_O_K;
    unsigned short revents = 0;
    const int code = VunISSLSiPeek(hdl->si_sock_ref, SI_POLLIN, &revents, timeout);
    // A socket also becomes readable when the connection breaks, so the status is checked again to
    // tell this from data.
    if (code == SI_OK) return VunISSLSiSockGetStatus(hdl->si_sock_ref, blocking);
    if (code == SI_ECONN_BROKEN) return SSSLRC_CONN_CLOSED;
    if (code == SI_ETIMEOUT) return SSSLRC_EWOULDBLOCK;
    return SSSLERR_SIPEEK;
}
