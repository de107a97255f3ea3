// Fuzz target for what a message server sends: the bytes arrive on the
// socket of an attached connection (a socket pair under an NI handle) and
// are received until the connection fails or nothing more comes. The first
// byte chooses the own and the negotiated version, the type mask, the own
// name, quiet mode and the EBCDIC switch. Every result must be a message's
// errno byte or a code of the receive, and no NI handle may outlive a detach.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "ms/ms.h"
#include "ni/api/ni_calls.h"
#include "ni/buf/nibuf_internal.h"
#include "ni/ni.h"
#include "process/errinfo.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void Drain(int fd) {
    unsigned char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        ThrProcInit();
        ct_level = 0;
        return MsIInit() == 0;
    }();
    if (!started || size < 1 || size > 200000) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    NITAB* h = nullptr;
    if (NiICreateHandle(&h, NI_HDL_CONN, &tf) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    h->con.mSocket = {fds[0], SI_AF_UNIX, SI_SOCK_STREAM, 0};
    NiISetStat(h, NI_CONNECTED, u"fuzz");
    NiIBlockMode(h, 0, 0);
    NiBufIHdlInit(h);
    const NI_HDL hdl = h->mHdl;
    Check(NiSetHdlParam(hdl, 63, reinterpret_cast<int*>(&MsIBufAlloc)) == 0);

    const unsigned char choice = data[0];
    MS_CONNECTION conn;
    conn.hdl = hdl;
    conn.attached = 1;
    conn.version_own = static_cast<unsigned char>(2 + (choice & 3) % 3);
    conn.version_neg = static_cast<unsigned char>(conn.version_own - ((choice >> 2) & 1));
    conn.msgtypes = (choice & 0x10) ? 0x05 : 0;
    if (choice & 0x20) {
        const char16_t name[] = u"CLIENT_77";
        for (int i = 0; i < 9; ++i) conn.myname[i] = name[i];
    }
    const unsigned char quiet = (choice >> 6) & 1;
    msBufForeignCodePage = choice >> 7;

    ::send(fds[1], data + 1, size - 1, MSG_DONTWAIT);
    ::shutdown(fds[1], SHUT_WR);
    for (int round = 0; round < 64 && conn.attached; ++round) {
        unsigned char* body = nullptr;
        int bodyLen = -1;
        unsigned char key[8];
        unsigned char flag = 0;
        VUN_UTF16 from[MS_NAME_LEN];
        const int rc = MsIReceive(&conn, &body, &bodyLen, key, &flag, from, 0, quiet);
        Drain(fds[1]);
        ErrClear();
        // A message's errno is any signed byte; the receive's own codes are among them or -100.
        Check((rc >= -128 && rc <= 127) || rc == MSENILAYER);
        if (rc == 0 || rc == MSEMOREDATA) Check(body != nullptr && bodyLen >= 0 && bodyLen <= MS_MAX_DATA);
        if (rc == MSENOMSG) break;
    }
    MsIDetach(&conn);
    Drain(fds[1]);
    int sock = -1;
    Check(NiHdlToSock(hdl, &sock) != 0);  // the detach closed the handle
    ErrClear();
    ::close(fds[1]);
    msBufForeignCodePage = 0;
    return 0;
}
