// A connection of the message-server client whose peer is the fuzz input:
// one end of a socket pair under a core NI handle (attached, its messages
// received into the client's buffers), the other end written with the input
// and closed for writing.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "ms/ms.h"
#include "ni/api/ni_calls.h"
#include "ni/buf/nibuf_internal.h"
#include "ni/ni.h"
#include "process/errinfo.h"

namespace ms_fuzz {

inline void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// Reads a byte a result points at, so that the sanitizer checks it is there.
inline void Touch(const unsigned char* byte) {
    volatile unsigned char read = *byte;
    (void)read;
}

// The process start of every input's run: threads, no trace, the client.
inline bool Started() {
    static const bool started = [] {
        ThrProcInit();
        ct_level = 0;
        return MsIInit() == 0;
    }();
    return started;
}

inline void Drain(int fd) {
    unsigned char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

class PeerBytes {
public:
    // The handle for conn (attached), and the bytes on their way to it.
    PeerBytes(MS_CONNECTION* conn, const uint8_t* data, size_t size) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) return;
        NITAB* h = nullptr;
        if (NiICreateHandle(&h, NI_HDL_CONN, &tf) != 0) {
            ::close(fds_[0]);
            ::close(fds_[1]);
            fds_[1] = -1;
            return;
        }
        h->con.mSocket = {fds_[0], SI_AF_UNIX, SI_SOCK_STREAM, 0};
        NiISetStat(h, NI_CONNECTED, u"fuzz");
        NiIBlockMode(h, 0, 0);
        NiBufIHdlInit(h);
        hdl_ = h->mHdl;
        Check(NiSetHdlParam(hdl_, 63, reinterpret_cast<int*>(&MsIBufAlloc)) == 0);
        conn->hdl = hdl_;
        conn->attached = 1;
        ::send(fds_[1], data, size, MSG_DONTWAIT);
        ::shutdown(fds_[1], SHUT_WR);
    }
    // Detaches conn: no handle may be left.
    ~PeerBytes() {
        if (fds_[1] < 0) return;
        Drain(fds_[1]);
        int sock = -1;
        Check(NiHdlToSock(hdl_, &sock) != 0);
        ErrClear();
        ::close(fds_[1]);
    }
    PeerBytes(const PeerBytes&) = delete;
    PeerBytes& operator=(const PeerBytes&) = delete;
    bool ok() const { return fds_[1] >= 0; }
    // What the client wrote goes nowhere.
    void drain() { Drain(fds_[1]); }

private:
    int fds_[2] = {-1, -1};
    NI_HDL hdl_ = NI_INVALID_HDL;
};

}  // namespace ms_fuzz
