// Wakeup server and clients over a private UNIX-domain datagram pair: no other
// process can reach the server, and a full queue refuses a send instead of
// dropping the datagram.
#include "ni/niwakeup.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "ni/ni_internal.h"

using namespace ni_internal;

namespace {

// Lets threads of one process wake a thread that waits on an NI handle, by sending datagrams over
// a socket pair. NiWakeupOpen wraps the receiving end in the server's handle and keeps the sending
// end, which NiWakeupAttach duplicates for a client; the two Exec calls send, and the two Collect
// calls read back what is queued. The server object is shared with its clients, counted in mCntNo:
// NiWakeupClose frees it when no client is attached, otherwise the last NiWakeupDetach does. Where
// both locks are needed, wakeupMutex is taken before the server's mMutex.
int mallocFailedNiwakeup(int line, const VUN_UTF16* fn, size_t bytes) {
    niErrSet(line, NIEINTERN, u"%s: malloc failed for %d bytes", fn, int(bytes));
    sysErrLine(line, u"%s: malloc failed for %d bytes\n", fn, int(bytes));
    return NIEINTERN;
}

// Level 1 for a traced handle, else 3.
template <class... Args>
void wakeLine(const NITAB* h, const VUN_UTF16* format, Args... args) {
    traceTo(h != nullptr ? NiIEntryTf(h) : tf.load(), (h != nullptr && h->mTrace == 1) ? 1 : 3, format,
            args...);
}

void checkDgram(const NITAB* h, const VUN_UTF16* fn, bool asError) {
    const SI_SOCK& s = h->con.mSocket;
    if (s.type == SI_SOCK_DGRAM) return;
    if (asError)
        errLine(__LINE__, u"%s: no datagram sock %d (fam=%d; type=%d); hdl %d (state=0x%x)\n", fn, s.socketNo,
                s.family, s.type, h->mHdl, unsigned(h->mType));
    else
        warnLine(__LINE__, u"%s: no datagram sock %d (fam=%d; type=%d); hdl %d (state=0x%x)\n", fn,
                 s.socketNo, s.family, s.type, h->mHdl, unsigned(h->mType));
}

// A handle over an existing descriptor of the pair, in the given state.
int wrap(int fd, NI_STAT state, const VUN_UTF16* caller, NITAB** out) {
    NITAB* h = nullptr;
    // wrap owns fd from the start: it is closed here directly, and once mSocket holds it the
    // clean-up goes through NiICloseHandle. Callers must therefore not close it after a failure.
    if (int rc = NiICreateHandle(&h, NI_HDL_CONN, &tf); rc != 0) {
        ::close(fd);
        return rc;
    }
    h->con.mSocket = SI_SOCK{fd, SI_AF_UNIX, SI_SOCK_DGRAM, 0};
    if (int rc = NiIInitSocket(h, &h->con.mSocket, 0); rc != 0) {
        errLine(__LINE__, u"%s: NiIInitSocket failed (rc=%d)\n", caller, rc);
        NiICloseHandle(h, 0, 0);
        return rc;
    }
    NiISetStat(h, state, caller);
    *out = h;
    return 0;
}

int systemError(int src, short fnNo, NITAB* h, const VUN_UTF16* fn) {
    return NiISystemError(src, fnNo, h, &h->con.mSocket, h->con.mSocket.lastError, nullptr, nullptr, nullptr,
                          fn, kNiFile, __LINE__, 1);
}

int wakeupSend(NITAB* h, const unsigned char* data, uint32_t len) {
    static const VUN_UTF16 fn[] = u"NiIWakeupSend";
    checkDgram(h, fn, false);
    unsigned sent = 0;
    int src;
    do src = SiSend(&h->con.mSocket, data, len, 0, &sent);
    while (src == SI_EINTR);
    // A full queue gives SI_ETIMEOUT: the sender learns it was refused.
    if (src != SI_OK) return systemError(src, SI_FN_SiSend, h, fn);
    // A datagram goes out whole or not at all, so a differing count is an error and there is no
    // rest to send.
    if (sent != len) {
        niErrSet(__LINE__, NIEINVAL, u"%s: invalid length (%d<>%d)", fn, int(sent), int(len));
        errLine(__LINE__, u"%s: invalid length (%d<>%d) for hdl %d\n", fn, int(sent), int(len), h->mHdl);
        return NIEINTERN;
    }
    return 0;
}

// Mode 0 takes one datagram into buf and gives its size in pLen. Mode 1 empties the queue and
// counts: with three wakeups queued it returns 0 and *pCount is 3, with none it returns NIETIMEOUT
// and *pCount is 0.
int wakeupReceive(NITAB* h, int mode, uint32_t* pCount, unsigned char* buf, uint32_t len, uint32_t* pLen) {
    static const VUN_UTF16 fn[] = u"NiIWakeupReceive";
    if (pCount != nullptr) *pCount = 0;
    checkDgram(h, fn, false);
    uint32_t count = 0;
    for (;;) {
        // Peeking with time-out 0 keeps the receive below from being entered on an empty queue. In
        // mode 1, running dry after at least one wakeup is the normal end.
        int rc = NiIPeek(h, SI_PEEK_RD, 0);
        if (rc != 0) return (rc == NIETIMEOUT && mode == 1 && count > 0) ? 0 : rc;
        unsigned got = 0;
        int src;
        do src = SiRecv(&h->con.mSocket, buf, len, 0, &got);
        while (src == SI_EINTR);
        if (src != SI_OK) return systemError(src, SI_FN_SiRecv, h, fn);
        if (ct_level >= 2 || (ct_level >= 1 && h->mTrace == 1))
            traceTo(NiIEntryTf(h), h->mTrace == 1 ? 1 : 2, u"%s: hdl %d received %u bytes (sock %d)\n", fn,
                    h->mHdl, got, h->con.mSocket.socketNo);
        if (mode == 0) {
            if (pLen != nullptr) *pLen = got;
            return 0;
        }
        // Counting accepts only a lone NI_WAKEUP_BYTE. Anything else has already been taken off
        // the queue when NIETOO_BIG is returned, and *pCount keeps the wakeups counted before it.
        if (got != 1 || buf[0] != NI_WAKEUP_BYTE) return NIETOO_BIG;
        ++count;
        if (pCount != nullptr) *pCount = count;
    }
}

}  // namespace

int NiWakeupOpen(NI_WAKEUP_SERVER** ppServer) {
    static const VUN_UTF16 fn[] = u"NiWakeupOpen";
    if (ppServer == nullptr)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (ppServer == NULL)", fn);
    if (*ppServer != nullptr)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (*ppServer != NULL)", fn);
    auto* s = new (std::nothrow) NI_WAKEUP_SERVER;
    if (s == nullptr) return mallocFailedNiwakeup(__LINE__, fn, sizeof(NI_WAKEUP_SERVER));
    s->mpHdl = nullptr;
    s->mSendSocket = -1;
    s->mCntNo = 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) {
        int err = errno;
        SI_SOCK tmp{-1, SI_AF_UNIX, SI_SOCK_DGRAM, err};
        int rc = NiISystemError(SI_ESYSCALL, SI_FN_SiSocket, nullptr, &tmp, err, nullptr, nullptr, nullptr,
                                fn, kNiFile, __LINE__, 1);
        errLine(__LINE__, u"%s: NiIWakeupBind failed (rc=%d)\n", fn, rc);
        delete s;
        return rc;
    }
    NITAB* h = nullptr;
    // wrap disposes of fds[0] itself when it fails, which leaves only fds[1] to close here.
    if (int rc = wrap(fds[0], NI_DG_UNCONNECTED, u"NiIWakeupBind", &h); rc != 0) {
        ::close(fds[1]);
        errLine(__LINE__, u"%s: NiIWakeupBind failed (rc=%d)\n", fn, rc);
        delete s;
        return rc;
    }
    s->mpHdl = h;
    s->mSendSocket = fds[1];
    s->mSocketNo = fds[0];
    // The mutex is set up after the last step that can fail, so the error paths above can delete
    // the object without ThrMtxDelete.
    ThrMtxInit(&s->mMutex);
    *ppServer = s;
    wakeLine(h, u"%s: new datagram wakeup server %d\n", fn, h->con.mSocket.socketNo);
    return 0;
}

int NiWakeupClose(NI_WAKEUP_SERVER** ppServer) {
    static const VUN_UTF16 fn[] = u"NiWakeupClose";
    if (ppServer == nullptr)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (ppServer == NULL)", fn);
    if (*ppServer == nullptr)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (*ppServer == NULL)", fn);
    NI_WAKEUP_SERVER* s = *ppServer;
    // wakeupMutex is held to the end, so no NiWakeupAttach can get past its own first lock while
    // the server is being closed and perhaps freed.
    ThrMtxLock(&wakeupMutex);
    ThrMtxLock(&s->mMutex);
    NITAB* h = s->mpHdl.load();
    checkDgram(h, fn, true);
    // Number, trace flag and stream are copied now because the handle must not be read after
    // NiICloseHandle.
    int sock = h->con.mSocket.socketNo;
    bool traced = h->mTrace == 1;
    TRACE_HANDLE out = NiIEntryTf(h);
    int rc = NiICloseHandle(h, 0, 0);
    // Clients keep their pointer to the server object; the null handle is what makes later sends
    // and new attaches return NIECONN_BROKEN.
    s->mpHdl = nullptr;
    ::close(s->mSendSocket);
    s->mSendSocket = -1;
    bool last = s->mCntNo == 0;
    traceTo(out, traced ? 1 : 3, last ? u"%s: delete wakup server %d\n" : u"%s: close wakup server %d\n", fn,
            sock);
    ThrMtxUnlock(&s->mMutex);
    // Deleted only after the unlock, as a held mutex must not be destroyed. With clients left, the
    // last NiWakeupDetach does this instead.
    if (last) {
        ThrMtxDelete(&s->mMutex);
        delete s;
    }
    *ppServer = nullptr;
    ThrMtxUnlock(&wakeupMutex);
    return rc;
}

NI_HDL NiWakeupGetNiHdl(NI_WAKEUP_SERVER* s) {
    if (s == nullptr) {
        paramInvalidText(__LINE__, u"%s: parameter invalid (pServer == NULL)", u"NiWakeupGetNiHdl");
        return -1;
    }
    NITAB* h = s->mpHdl.load();
    return h != nullptr ? h->mHdl : -1;
}

unsigned NiWakeupGetCntNo(NI_WAKEUP_SERVER* s) {
    if (s == nullptr) {
        paramInvalidText(__LINE__, u"%s: parameter invalid (pServer == NULL)", u"NiWakeupGetCntNo");
        return 0xFFFFFFFFu;
    }
    return s->mCntNo;
}

int NiWakeupAttach(NI_WAKEUP_SERVER* s, NI_WAKEUP_CLIENT** ppClient) {
    static const VUN_UTF16 fn[] = u"NiWakeupAttach";
    ThrMtxLock(&wakeupMutex);
    if (ppClient == nullptr || *ppClient != nullptr || s == nullptr) {
        ThrMtxUnlock(&wakeupMutex);
        return NIEINVAL;
    }
    // The server's own lock is taken before the general one is let go, which leaves no gap for
    // NiWakeupClose to get in between.
    ThrMtxLock(&s->mMutex);
    ThrMtxUnlock(&wakeupMutex);
    NITAB* server = s->mpHdl.load();
    if (server == nullptr) {
        ThrMtxUnlock(&s->mMutex);
        return NIECONN_BROKEN;
    }
    auto* c = new (std::nothrow) NI_WAKEUP_CLIENT{nullptr, s};
    if (c == nullptr) {
        ThrMtxUnlock(&s->mMutex);
        return mallocFailedNiwakeup(__LINE__, fn, sizeof(NI_WAKEUP_CLIENT));
    }
    // Each client sends through its own duplicate of the pair's sending end,
    // non-blocking so that a full queue refuses instead of waiting.
    int fd = ::fcntl(s->mSendSocket, F_DUPFD_CLOEXEC, 0);
    int rc = 0;
    if (fd < 0) {
        int err = errno;
        SI_SOCK tmp{-1, SI_AF_UNIX, SI_SOCK_DGRAM, err};
        rc = NiISystemError(err == EMFILE ? SI_EMFILE : SI_ESYSCALL, SI_FN_SiSocket, nullptr, &tmp, err,
                            nullptr, nullptr, nullptr, fn, kNiFile, __LINE__, 1);
    } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        ::close(fd);
        rc = NIEINTERN;
    } else {
        rc = wrap(fd, NI_DG_CONNECTED, u"NiIWakeupConnect", &c->mpHdl);
    }
    if (rc != 0) {
        errLine(__LINE__, u"%s: NiIWakeupConnect failed (%d)\n", fn, rc);
        delete c;
        ThrMtxUnlock(&s->mMutex);
        return rc;
    }
    c->mpHdl->mBlockMode = 0;
    // Counted only when the client is complete, so a failed attach needs no correction of mCntNo.
    ++s->mCntNo;
    wakeLine(c->mpHdl, u"%s: new wakeup client attached to %d->%d (%d)\n", fn, c->mpHdl->con.mSocket.socketNo,
             server->con.mSocket.socketNo, int(s->mCntNo));
    *ppClient = c;
    ThrMtxUnlock(&s->mMutex);
    return 0;
}

int NiWakeupDetach(NI_WAKEUP_CLIENT** ppClient) {
    static const VUN_UTF16 fn[] = u"NiWakeupDetach";
    if (ppClient == nullptr)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (ppClient == NULL)", fn);
    if (*ppClient == nullptr)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (*ppClient == NULL)", fn);
    NI_WAKEUP_CLIENT* c = *ppClient;
    NI_WAKEUP_SERVER* s = c->mpServer;
    checkDgram(c->mpHdl, fn, true);
    bool traced = c->mpHdl->mTrace == 1;
    TRACE_HANDLE out = NiIEntryTf(c->mpHdl);
    ThrMtxLock(&s->mMutex);
    int rc = NiICloseHandle(c->mpHdl, 0, 0);
    --s->mCntNo;
    NITAB* server = s->mpHdl.load();
    // The object goes only when the server is closed and no client is left. With two clients at
    // NiWakeupClose, the first detach lowers mCntNo to 1 and keeps the object, the second reaches
    // 0 and frees it.
    if (server != nullptr || s->mCntNo > 0) {
        traceTo(out, traced ? 1 : 3, u"%s: wakeup client detached from %d (%d)\n", fn, s->mSocketNo,
                int(s->mCntNo));
        ThrMtxUnlock(&s->mMutex);
    } else {
        traceTo(out, traced ? 1 : 3, u"%s: last wakeup client detached from %d\n", fn, s->mSocketNo);
        ThrMtxUnlock(&s->mMutex);
        ThrMtxDelete(&s->mMutex);
        delete s;
    }
    // The client is freed and the caller's pointer cleared even if closing the handle failed; rc
    // only reports that.
    delete c;
    *ppClient = nullptr;
    return rc;
}

namespace {
// withLen only picks the trace text. c->mpServer can still be read after NiWakeupClose, because an
// attached client keeps the object from being freed.
int exec(const VUN_UTF16* fn, NI_WAKEUP_CLIENT* c, const unsigned char* data, uint32_t len, bool withLen) {
    if (c == nullptr) return paramInvalidText(__LINE__, u"%s: parameter invalid (pClient == NULL)", fn);
    NITAB* server = c->mpServer->mpHdl.load();
    NITAB* h = c->mpHdl;
    if (server == nullptr) {
        traceTo(NiIEntryTf(h), h->mTrace == 1 ? 1 : 2, u"%s: wakeup server %d already closed\n", fn,
                c->mpServer->mSocketNo);
        return NIECONN_BROKEN;
    }
    int own = h->con.mSocket.socketNo, peer = server->con.mSocket.socketNo;
    if (withLen)
        wakeLine(h, u"%s: send wakeup signal to %d->%d (len=%d; sock %d)\n", fn, own, peer, int(len), own);
    else
        wakeLine(h, u"%s: send wakeup signal to %d->%d (sock %d)\n", fn, own, peer, own);
    return wakeupSend(h, data, len);
}
}  // namespace

int NiWakeupExec(NI_WAKEUP_CLIENT* c) {
    static const unsigned char byte = NI_WAKEUP_BYTE;
    return exec(u"NiWakeupExec", c, &byte, 1, false);
}

// Sends the caller's bytes as one datagram, to be read with NiWakeupCollect2, since
// NiWakeupCollect refuses anything but the single wakeup byte.
int NiWakeupExec2(NI_WAKEUP_CLIENT* c, const unsigned char* data, uint32_t len) {
    return exec(u"NiWakeupExec2", c, data, len, true);
}

int NiWakeupCollect(NI_WAKEUP_SERVER* s, uint32_t* pCount) {
    if (s == nullptr)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (pServer == NULL)", u"NiWakeupCollect");
    NITAB* h = s->mpHdl.load();
    if (h == nullptr) return NIECONN_BROKEN;
    // Room for more than one byte lets a longer datagram show up as longer; cut to 1 byte it could
    // pass for a wakeup.
    unsigned char buf[1024];
    return wakeupReceive(h, 1, pCount, buf, sizeof buf, nullptr);
}

// Takes one datagram per call; an empty queue gives NIETIMEOUT. *pLen is written only on success
// and pLen may be null.
int NiWakeupCollect2(NI_WAKEUP_SERVER* s, unsigned char* buf, uint32_t len, uint32_t* pLen) {
    if (s == nullptr)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (pServer == NULL)", u"NiWakeupCollect2");
    NITAB* h = s->mpHdl.load();
    if (h == nullptr) return NIECONN_BROKEN;
    return wakeupReceive(h, 0, nullptr, buf, len, pLen);
}
