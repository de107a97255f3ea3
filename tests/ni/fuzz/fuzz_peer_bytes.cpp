// Fuzz target for what a peer sends: the first byte chooses a plain or a
// buffered handle, the rest arrives on its socket. A plain handle reads
// framed messages and shows each to the control-message reader; a buffered one
// runs the input engine. Answers go to the other end, which is drained.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "ni/buf/nibuf_internal.h"
#include "ni/ni.h"
#include "process/errinfo.h"

namespace {

struct Pair {
    NITAB* h = nullptr;
    int peer = -1;
};

Pair makePair() {
    Pair p;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return p;
    if (NiICreateHandle(&p.h, NI_HDL_CONN, &tf) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return p;
    }
    p.h->con.mSocket = {fds[0], SI_AF_UNIX, SI_SOCK_STREAM, 0};
    NiISetStat(p.h, NI_CONNECTED, u"fuzz");
    NiIBlockMode(p.h, 0, 0);
    p.peer = fds[1];
    return p;
}

void drain(int fd) {
    unsigned char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        ThrProcInit();
        ct_level = 0;
        return NiInit2(64) == 0;
    }();
    if (!started || size < 1 || size > 200000) return 0;
    const bool buffered = data[0] & 1;
    Pair p = makePair();
    if (p.h == nullptr) return 0;
    if (buffered) {
        NiBufIHdlInit(p.h);
        if (data[0] & 2) p.h->con.mpXhdl->mMaxMsgLen = 1000;
        if (data[0] & 4) p.h->con.mpXhdl->mTalkmode = NI_RAW_IO;
    }
    // The stream in one go: the socket pair holds it (larger inputs are cut).
    ::send(p.peer, data + 1, size - 1, MSG_DONTWAIT);
    ::shutdown(p.peer, SHUT_WR);
    for (int round = 0; round < 64; ++round) {
        int rc;
        if (buffered) {
            NI_XHDL* x = p.h->con.mpXhdl;
            rc = NiBufIIn(p.h, x, 0);
            if (x->mpReadyIn != nullptr && x->mpReadyIn != &NIPING_BUFFER) NiBufFree(&x->mpReadyIn);
        } else {
            unsigned char buf[70000];
            uint32_t got = 0;
            rc = NiIRead(p.h, buf, sizeof buf, 0, NI_MESG_IO, &got);
            if (rc == 0) {
                int peerRc = 0;
                unsigned char version = 0;
                NiBufIProcMsg(p.h, nullptr, buf, &got, &peerRc, &version);
            }
        }
        drain(p.peer);
        ErrClear();
        if (rc != 0 && rc != NIEOPCODE && rc != NIEPING && rc != NIETOO_SMALL) break;
    }
    NiICloseHandle(p.h, 0, 0);
    ::close(p.peer);
    return 0;
}
