// Handing an NI handle to the process at the other end of a buffered
// UNIX-domain handle: the offer (opcode 8), the receiver's process id
// (opcode 5) answered with the descriptors, the take-over and its
// confirmation (opcode 6).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ni/api/ni_calls.h"
#include "ni/buf/buf_support.h"
#include "ni/nip.h"

namespace {

using namespace nibuf;

// The same numbers stand in the control message reader, which passes the opcode through unchanged.
// Both sets have to be kept equal.
constexpr unsigned char HANDLEPASSING_OP_PID = 5, HANDLEPASSING_OP_TAKEN = 6, HANDLEPASSING_OP_OFFER = 8;
// Byte 1 holds the handle type, 2 the talk mode, 3 whether it is buffered, 4 the block mode and 5
// the number of sockets that follow. Byte 0 stays zero.
constexpr uint32_t kOfferLen = 6;
constexpr int kNextSocketWait = 500;  // ms, the least wait for a second descriptor

const VUN_UTF16* familyCode(const SI_SOCK* s) {
    if (s->family == SI_AF_UNIX) return u"UD";
    if (s->family == SI_AF_INET) return u"I4";
    if (s->family == SI_AF_INET6) return u"I6";
    return u"??";
}

const VUN_UTF16* typeCode(const SI_SOCK* s) {
    if (s->type == SI_SOCK_STREAM) return u"ST";
    if (s->type == SI_SOCK_DGRAM) return u"DG";
    return u"??";
}

// A descriptor may only go to, or come from, a process of our own user or root.
bool trustedPeer(const NITAB* h, unsigned* uid) {
    // The kernel supplies these credentials, not the peer, so they do not depend on anything in
    // the message stream. If they cannot be read, the peer is refused and the traced uid is the
    // highest unsigned value.
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(h->con.mSocket.socketNo, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        *uid = ~0u;
        return false;
    }
    *uid = cred.uid;
    // With our effective user 1000, peers running as 1000 or 0 pass and one running as 1001 does
    // not.
    return cred.uid == geteuid() || cred.uid == 0;
}

bool passable(const NITAB* h) {
    return h->mType == NI_LISTEN || h->mType == NI_CONNECTED || h->mType == NI_ACCEPTED;
}

int sockOpt(int fd, int option) {
    // The result -1 stands for a failed query. It equals no family, no socket type and neither 0
    // nor 1, so matchesRecord turns the socket down in that case.
    int v = -1;
    socklen_t len = sizeof v;
    if (getsockopt(fd, SOL_SOCKET, option, &v, &len) != 0) return -1;
    return v;
}

// What the record of a received descriptor states must be what it is: a
// stream socket of that family, listening exactly when a listening handle was offered.
bool matchesRecord(const SI_SOCK* s, bool listen) {
    if (s->type != SI_SOCK_STREAM) return false;
    if (s->family != SI_AF_UNIX && s->family != SI_AF_INET && s->family != SI_AF_INET6) return false;
    // The SI constants are compared directly with what the system returns, so they must have the
    // same numeric values.
    return sockOpt(s->socketNo, SO_DOMAIN) == s->family && sockOpt(s->socketNo, SO_TYPE) == s->type &&
           sockOpt(s->socketNo, SO_ACCEPTCONN) == (listen ? 1 : 0);
}

void closeSock(SI_SOCK* s) {
    int rc;
    do rc = SiClose(s);
    while (rc == SI_EINTR);
    // Marks the record as empty, so the closed number, which the system may soon give to another
    // file, is not used again through it.
    s->socketNo = NI_INVALID_SOCK;
}

// Receives one descriptor into the new entry; rc as the take-over returns it.
int takeSocket(NITAB* h, NITAB* n, bool listen, int timeout, const VUN_UTF16* fn) {
    // Waits before it receives, so a time-out here means that no descriptor has been taken from
    // the carrier by this call.
    if (int rc = NiIPeek(h, SI_PEEK_RD, timeout); rc != 0) {
        errLine(__LINE__, u"%s: NiIPeek failed (rc=%d)\n", fn, rc);
        return rc;
    }
    SI_SOCK got{NI_INVALID_SOCK, 0, 0, 0};
    int src;
    do src = SiRecvSocket(&h->con.mSocket, &got);
    while (src == SI_EINTR);
    if (src != SI_OK)
        return NiISystemError(src, SI_FN_SiRecvMsg, h, &h->con.mSocket, h->con.mSocket.lastError, nullptr,
                              nullptr, nullptr, fn, kBufFile, __LINE__, 1);
    // A connection has a single place. A listening handle has one for IP and one for UNIX-domain,
    // chosen by the family received, so the two may arrive in either order.
    SI_SOCK* slot = !listen                    ? &n->con.mSocket
                    : got.family == SI_AF_UNIX ? &n->lis.mUDSocket
                                               : &n->lis.mIPSocket;
    // An occupied place means a second socket of the same kind, for example two IP sockets for one
    // listening handle. A refused descriptor belongs to nobody yet and is closed here; once
    // stored, it belongs to the new entry.
    if (!matchesRecord(&got, listen) || slot->socketNo != NI_INVALID_SOCK) {
        errSet(__LINE__, NIEINTERN, u"%s: invalid sock received for hdl %d", fn, h->mHdl);
        errLine(__LINE__, u"%s: invalid sock %d received for hdl %d (%d;%d;%d)\n", fn, got.socketNo, h->mHdl,
                int(got.family), int(got.type), listen ? 1 : 0);
        closeSock(&got);
        return NIEINTERN;
    }
    *slot = got;
    return 0;
}

// Steps 5 to 7 of a take-over on the new entry; on failure the caller closes it.
int setUpTaken(NITAB* h, NITAB* n, const unsigned char* offer, const VUN_UTF16* fn) {
    if (h->mTrace == 1) n->mTrace = 1;
    if (int rc = NiIBlockMode(n, offer[4], 0); rc != 0) {
        errLine(__LINE__, u"%s: NiIBlockMode failed (rc=%d)\n", fn, rc);
        return rc;
    }
    // The type from the offer is taken over unchecked; NiBufIAcceptSentHdl has already limited it
    // to the three allowed ones. The branches below depend on mType being set by this call.
    NiISetStat(n, static_cast<NI_STAT>(offer[1]), fn);
    if (n->mType == NI_LISTEN) {
        // A listening handle has no buffer record of its own. The flag installs the init function
        // for connections it accepts later.
        if (offer[3] == 1) n->lis.mpAcceptInitFunc = NiBufIHdlInit;
        {
            const bool both =
                n->lis.mIPSocket.socketNo != NI_INVALID_SOCK && n->lis.mUDSocket.socketNo != NI_INVALID_SOCK;
            SI_SOCK* s = n->lis.mIPSocket.socketNo != NI_INVALID_SOCK ? &n->lis.mIPSocket : &n->lis.mUDSocket;
            unsigned char own[SI_UDS_PATH_LEN];
            uint16_t ownPort = 0;
            int src;
            do src = SiGetSockName(s, own, SI_UDS_PATH_LEN, &ownPort);
            while (src == SI_EINTR);
            // The address is only needed for the trace line, so a failure is logged and the
            // take-over goes on.
            if (src == SI_OK)
                NiITraceSockAddr(n, s, own, ownPort, 0, 1, 0, NiIEntryLevel(n),
                                 u"%s: hdl %d accepted hdl %d bound to %%s%s\n", fn, h->mHdl, n->mHdl,
                                 both ? u" (inc. UDS)" : u"");
            else
                errLine(__LINE__, u"%s: SiGetSockName failed (sirc=%d)\n", fn, src);
        }
        return 0;
    }
    if (offer[3] == 1) {
        if (int rc = NiBufIHdlInit(n); rc != 0) {
            errLine(__LINE__, u"%s: NiBufIHdlInit failed (rc=%d)\n", fn, rc);
            return rc;
        }
        NI_PARAM_DATA p{};
        p.param = NIBUFHP_TALKMODE;
        p.datatype = NI_DT_RAW;
        p.value.raw_val = offer[2];
        unsigned char taken = 0;
        // Goes through the normal setter, which rejects an unknown talk mode in the offer. The
        // setter returns 0 for a parameter it does not know, so taken is tested as well and turned
        // into NIEINTERN.
        int rc = NiBufISetHdlParam(n, n->con.mpXhdl, &p, &taken);
        if (rc != 0 || taken == 0) {
            if (rc == 0) rc = NIEINTERN;
            errLine(__LINE__, u"%s: NiBufISetParam failed (rc=%d)\n", fn, rc);
            return rc;
        }
    }
    // Unlike the local address further down, the peer's address is stored in the entry, so a
    // failure here ends the take-over.
    if (int rc = NiIGetPeerName(n, &n->con.mSocket, &n->con.mPeerAddr, &n->con.mPeerPort, nullptr, 1);
        rc != 0) {
        errLine(__LINE__, u"%s: NiIGetPeerName failed (rc=%d)\n", fn, rc);
        return rc;
    }
    NiITracePeerAddr(n, 0, 0, 0, NiIEntryLevel(n), u"%s: hdl %d accepted hdl %d from %%s\n", fn, h->mHdl,
                     n->mHdl);
    if (n->con.mSocket.family != SI_AF_UNIX) {
        unsigned char own[SI_UDS_PATH_LEN];
        uint16_t ownPort = 0;
        int src;
        do src = SiGetSockName(&n->con.mSocket, own, SI_UDS_PATH_LEN, &ownPort);
        while (src == SI_EINTR);
        if (src == SI_OK)
            NiITraceSockAddr(n, &n->con.mSocket, own, ownPort, 0, 1, 0, NiIEntryLevel(n),
                             u"%s: hdl %d took local address %%s\n", fn, n->mHdl);
        else
            errLine(__LINE__, u"%s: SiGetSockName failed (sirc=%d)\n", fn, src);
    }
    return 0;
}

}  // namespace

// Asked for every passing opcode that arrives, not once per connection. A carrier that cannot pass
// handles is turned down silently, a peer of another user with a trace line.
bool NiBufIPassAllowed(NITAB* h, NI_XHDL* x) {
    if (x->mSendHdlPossible == 0) return false;
    unsigned uid = 0;
    if (trustedPeer(h, &uid)) return true;
    ni_internal::traceLine(1, u"%s: peer of hdl %d runs as uid %u: no handle passing\n", u"NiBufIPassAllowed",
                           h->mHdl, uid);
    return false;
}

// Handles both sides of the exchange. The receiver gets the offer and answers with its process id;
// the sender then gets that id and sends the sockets, and last the confirmation that ends the
// transfer. The caller must pass only these three opcodes, since whatever is not an offer or an id
// is treated as the confirmation.
int NiBufIProcPassOpcode(NITAB* h, NI_XHDL* x, unsigned char opcode, const unsigned char* data,
                         uint32_t len) {
    static const VUN_UTF16 pFuncName[] = u"NiBufIProcMsg";
    if (opcode == HANDLEPASSING_OP_OFFER) {
        // One transfer at a time: an offer is refused while an earlier one is open or a handle
        // taken over has not been fetched yet. The length must be exactly 6, as the bytes are
        // later read by fixed position.
        if (x->mStat != NIBUF_OK || x->mpAcceptedHdl != nullptr || x->mpPassHdlData != nullptr ||
            len != kOfferLen)
            return failWith(__LINE__, NIEINTERN, u"%s: invalid internal state (hdl %d;%d;%p;%p;%d)",
                            pFuncName, h->mHdl, int(x->mStat), static_cast<void*>(x->mpAcceptedHdl),
                            x->mpPassHdlData, int(len));
        uint32_t pid = 0;
        NiPGetPid(&pid);
        unsigned char pidData[4];
        // Copied in host byte order, which is enough because both processes run on the same
        // machine.
        std::memcpy(pidData, &pid, sizeof pidData);
        if (int rc = NiBufISendMsg(h, x, 0, HANDLEPASSING_OP_PID, pidData, sizeof pidData); rc != 0) {
            errLine(__LINE__, u"%s: NiBufISendMsg failed (rc=%d)\n", pFuncName, rc);
            return rc;
        }
        void* offer = std::malloc(kOfferLen);
        if (offer == nullptr) {
            errSet(__LINE__, NIEINTERN, u"%s: malloc failed for %d bytes (hdl %d)", pFuncName, int(kOfferLen),
                   h->mHdl);
            sysErrLine(__LINE__, u"%s: malloc failed for %d bytes (hdl %d)\n", pFuncName, int(kOfferLen),
                       h->mHdl);
            return NIEINTERN;
        }
        // Copied because data points into the read buffer, while the offer is needed until
        // NiBufIAcceptSentHdl has received the sockets.
        std::memcpy(offer, data, kOfferLen);
        x->mpPassHdlData = offer;
        NiBufISetStatus(h, x, NIBUF_ACCEPTING);
        if (int rc = NiBufISetHS(h, x, 1); rc != 0) return rc;
        return NIEOPCODE;
    }
    if (opcode == HANDLEPASSING_OP_PID) {
        if (x->mStat != NIBUF_SENDING || x->mpSendHdl == nullptr || len < 4)
            return failWith(__LINE__, NIEINTERN, u"%s: invalid internal state (hdl %d;%d;%p;%d<%d)",
                            pFuncName, h->mHdl, int(x->mStat), static_cast<void*>(x->mpSendHdl), int(len), 4);
        uint32_t pid = 0;
        std::memcpy(&pid, data, sizeof pid);
        NITAB* p = x->mpSendHdl;
        // Tested again although NiBufSendHandle did so, because the handle may have changed its
        // type between the offer and this answer.
        if (p->mType == NI_RI_LISTEN || !passable(p))
            return failWith(__LINE__, NIEINVAL, u"%s: invalid type of hdl %d", pFuncName, p->mHdl);
        if (p->mType == NI_LISTEN) {
            // Sends one or two sockets, in line with the count in byte 5 of the offer. If a send
            // fails, NiBufISendSocket has already ended the transfer on the carrier.
            for (SI_SOCK* s : {&p->lis.mIPSocket, &p->lis.mUDSocket})
                if (s->socketNo != NI_INVALID_SOCK)
                    if (int rc = NiBufISendSocket(h, x, s, pid); rc != 0) return rc;
        } else if (int rc = NiBufISendSocket(h, x, &p->con.mSocket, pid); rc != 0) {
            return rc;
        }
        hdlTrace(h, 3, u"%s: sent hdl %d successfully\n", pFuncName, p->mHdl);
        return NIEOPCODE;
    }
    // OP_TAKEN
    if (x->mStat != NIBUF_SENDING || x->mpSendHdl == nullptr)
        return failWith(__LINE__, NIEINTERN, u"%s: invalid internal state (hdl %d;%d;%p)", pFuncName, h->mHdl,
                        int(x->mStat), static_cast<void*>(x->mpSendHdl));
    NITAB* p = x->mpSendHdl;
    if ((p->mType & 0xF0) == 0x30 && p->con.mpXhdl != nullptr) {
        // The record set here goes with the error state of the passed handle, so that using it on
        // this side reports NIEPASSED. NiBufISetError returns the code it was given when it
        // worked, hence the comparison. For this thread the transfer is no error, so the record is
        // cleared afterwards.
        errSet(__LINE__, NIEPASSED, u"%s:  passed by hdl %d", pFuncName, h->mHdl);
        if (int rc = NiBufISetError(p, p->con.mpXhdl, NIEPASSED); rc != NIEPASSED) {
            errLine(__LINE__, u"%s: NiBufISetError failed (rc=%d)\n", pFuncName, rc);
            return rc;
        }
        ErrClear();
    }
    x->mpSendHdl = nullptr;
    NiBufISetStatus(h, x, NIBUF_OK);
    if (int rc = NiBufISetHS(h, x, 0); rc != 0) return rc;
    return NIEOPCODE;
}

// Sends one descriptor over the carrier. The socket in this process stays open. On failure the
// transfer is given up: the handle is forgotten, the status returns to NIBUF_OK and the handshake
// is switched off before the error is set.
int NiBufISendSocket(NITAB* h, NI_XHDL* x, SI_SOCK* sock, uint32_t pid) {
    static const VUN_UTF16 pFuncName[] = u"NiBufISendSocket";
    // The process id is only traced: the kernel delivers to whoever holds the carrier's other end.
    hdlTrace(h, 3, u"%s: passing sock %d over hdl %d to pid %u\n", pFuncName, sock->socketNo, h->mHdl, pid);
    int src;
    do src = SiSendSocket(&h->con.mSocket, sock, &pid);
    while (src == SI_EINTR);
    if (src == SI_OK) return 0;
    x->mpSendHdl = nullptr;
    NiBufISetStatus(h, x, NIBUF_OK);
    NiBufISetHS(h, x, 0);
    return failWith(__LINE__, NIEINTERN, u"%s: SiSendSocket failed (sirc=%d) for sock %d over hdl %d",
                    pFuncName, src, sock->socketNo, h->mHdl);
}

// Second half of the receiver's side: creates an entry, receives the sockets announced in the
// stored offer, sets the entry up and confirms. Until that has worked the offer stays in x, and
// each failure closes the new entry.
int NiBufIAcceptSentHdl(NITAB* h, NI_XHDL* x, int timeout) {
    static const VUN_UTF16 pFuncName[] = u"NiBufIAcceptSentHdl";
    if (x->mpAcceptedHdl != nullptr)
        return failWith(__LINE__, NIEINTERN, u"%s: mpAcceptedHdl != NULL for hdl %d", pFuncName, h->mHdl);
    if (x->mpPassHdlData == nullptr)
        return failWith(__LINE__, NIEINTERN, u"%s: mpPassHdlData = NULL for hdl %d", pFuncName, h->mHdl);
    const auto* offer = static_cast<const unsigned char*>(x->mpPassHdlData);
    const bool listen = offer[1] == NI_LISTEN;
    NITAB* n = nullptr;
    if (int rc = NiICreateHandle(&n, listen ? NI_HDL_LISTEN : NI_HDL_CONN, NiIEntryTfRef(h)); rc != 0) {
        errLine(__LINE__, u"%s: NiICreateHandle failed (rc=%d)\n", pFuncName, rc);
        return rc;
    }
    const int count = offer[5];
    // A connection has one socket; only the three states a handle can be passed in are taken.
    if (count < 1 || count > (listen ? 2 : 1) ||
        (!listen && offer[1] != NI_CONNECTED && offer[1] != NI_ACCEPTED)) {
        NiICloseHandle(n, 0, 0);
        return failWith(__LINE__, NIEINTERN, u"%s: noOfSockets = %d for hdl %d", pFuncName, count, h->mHdl);
    }
    Deadline deadline(timeout);
    for (int i = 0; i < count; ++i) {
        // The first socket gets what is left of the timeout. With 30 ms left the second still gets
        // 500, because the first has already been taken from the carrier and cannot be put back.
        int wait = deadline.left();
        if (i > 0 && wait < kNextSocketWait) wait = kNextSocketWait;
        int rc = takeSocket(h, n, listen, wait, pFuncName);
        if (rc != 0) {
            // Closing the entry gives up a socket received before. A later attempt could not
            // complete the pair, so a time-out on the second becomes a final error.
            NiICloseHandle(n, 0, 0);
            // Nothing taken yet: the offer stays and the next input tries again.
            if (rc == NIETIMEOUT && i > 0) rc = NIEINTERN;
            return rc;
        }
    }
    if (int rc = setUpTaken(h, n, offer, pFuncName); rc != 0) {
        NiICloseHandle(n, 0, 0);
        return rc;
    }
    std::free(x->mpPassHdlData);
    x->mpPassHdlData = nullptr;
    // The marker makes the carrier look readable, so the caller learns that a handle is waiting. A
    // user message that is already there does the same and must not be replaced.
    if (x->mpReadyIn == nullptr) x->mpReadyIn = &NIPING_BUFFER;
    x->mpAcceptedHdl = n;
    if (int rc = NiBufISelUpdate(h, x, nullptr, 0, 0); rc != 0) {
        errLine(__LINE__, u"%s: NiBufISelUpdate failed (rc=%d)\n", pFuncName, rc);
        // Undone before the entry is closed, so x does not keep a pointer to it. The marker is
        // removed only if it is one; a user message stays.
        x->mpAcceptedHdl = nullptr;
        if (isPingMarker(x->mpReadyIn)) x->mpReadyIn = nullptr;
        NiICloseHandle(n, 0, 0);
        return rc;
    }
    // Sent while the handshake is still on, because NiBufISendMsg2 refuses a carrier in raw mode
    // outside of one. The result is not used: the handle is already taken over, whether the
    // confirmation goes out or not.
    NiBufISendMsg(h, x, deadline.left(), HANDLEPASSING_OP_TAKEN, nullptr, 0);
    NiBufISetHS(h, x, 0);
    NiBufISetStatus(h, x, NIBUF_OK);
    return 0;
}

// Gives up an open offer without taking the handle. Freeing works without an offer too, and the
// handshake is switched off only if it was on.
void NiBufIEndAccepting(NITAB* h, NI_XHDL* x) {
    std::free(x->mpPassHdlData);
    x->mpPassHdlData = nullptr;
    NiBufISetStatus(h, x, NIBUF_OK);
    if (x->mHandshake > 0) NiBufISetHS(h, x, 0);
}

// Offers hdl to the peer and drives the exchange until the deadline. A time-out after the offer
// does not cancel it: mpSendHdl and the NIBUF_SENDING status stay, and the answers are handled
// when they are read later. The handle must therefore stay open until the peer has confirmed.
int NiBufSendHandle(NI_HDL carrier, NI_HDL hdl, int timeout, int attributes) {
    static const VUN_UTF16 pFuncName[] = u"NiBufSendHandle";
    NITAB* h = nullptr;
    NI_XHDL* x = nullptr;
    if (NiIHdlToEntry(carrier) == nullptr)
        return ni_internal::invalidHdlAt(kBufFile, __LINE__, pFuncName, carrier);
    NITAB* p = NiIHdlToEntry(hdl);
    if (p == nullptr) return ni_internal::invalidHdlAt(kBufFile, __LINE__, pFuncName, hdl);
    if (int rc = recordOf(carrier, pFuncName, &h, &x); rc != 0) return rc;
    if (x->mSendHdlPossible == 0)
        return failWith(__LINE__, NIEINVAL, u"%s: got nonlocal hdl %d (%s; %s)", pFuncName, h->mHdl,
                        familyCode(&h->con.mSocket), typeCode(&h->con.mSocket));
    unsigned uid = 0;
    if (!trustedPeer(h, &uid)) {
        ni_internal::traceLine(1, u"%s: peer of hdl %d runs as uid %u: hdl %d not passed\n", pFuncName,
                               h->mHdl, uid, p->mHdl);
        return failWith(__LINE__, NIEINVAL, u"%s: peer of hdl %d not trusted", pFuncName, h->mHdl);
    }
    if (!passable(p)) return refuse(__LINE__, u"%s: invalid type of hdl %d", pFuncName, p->mHdl);
    Deadline deadline(timeout);
    // Messages queued earlier are sent first. If they do not all get out in time, that is only
    // traced and the offer follows them.
    if (NiBufIHasReadyBuffers(h, x)) {
        int rc = NiBufISendReadyQueue(h, x, deadline.left());
        if (rc == NIETIMEOUT) {
            ni_internal::traceLine(2, u"%s: pending data in out-queue\n", pFuncName);
        } else if (rc != 0) {
            errLine(__LINE__, u"%s: NiBufISendReadyQueue failed (rc=%d)\n", pFuncName, rc);
            return rc;
        }
    }
    if (x->mpFragIn != nullptr) warnLine(__LINE__, u"%s: pending data in in-queue\n", pFuncName);
    // An earlier transfer is still open and its handle is about to be replaced, so the out-queue
    // has to be emptied first.
    if (x->mpSendHdl != nullptr)
        if (int rc = NiBufIEmptyOutQueue(h, x, deadline.left()); rc != 0) return rc;
    // A listening handle's access list stays behind: the receiver must load its own.
    if (p->mType == NI_LISTEN && p->lis.mAcl != nullptr)
        ni_internal::traceLine(1, u"%s: hdl %d passed without its access list\n", pFuncName, p->mHdl);
    // Set before the offer goes out, because the peer's process id is accepted only with a handle
    // noted here and the status NIBUF_SENDING.
    x->mpSendHdl = p;
    hdlTrace(h, 2, u"%s: starting transfer of hdl %d over hdl %d\n", pFuncName, p->mHdl, h->mHdl);
    const bool listen = p->mType == NI_LISTEN;
    NI_XHDL* px = listen ? nullptr : p->con.mpXhdl;
    unsigned char offer[kOfferLen] = {};
    offer[1] = p->mType;
    // With attributes equal to 1 the receiver gets the handle's real modes. Otherwise talk mode
    // and block mode are sent as zero and the handle becomes buffered on the other side, whatever
    // it was here.
    if (attributes == 1) {
        offer[2] = px != nullptr ? px->mTalkmode : NI_MESG_IO;
        // A listening handle has no record to look at; whether it counts as buffered follows from
        // the init function for its accepted connections.
        offer[3] = px != nullptr || (listen && p->lis.mpAcceptInitFunc == NiBufIHdlInit) ? 1 : 0;
        offer[4] = p->mBlockMode;
    } else {
        offer[3] = 1;
    }
    offer[5] =
        listen && p->lis.mIPSocket.socketNo != NI_INVALID_SOCK && p->lis.mUDSocket.socketNo != NI_INVALID_SOCK
            ? 2
            : 1;
    NiBufISetStatus(h, x, NIBUF_SENDING);
    if (int rc = NiBufISetHS(h, x, 1); rc != 0) return rc;
    if (int rc = NiBufISendMsg(h, x, deadline.left(), HANDLEPASSING_OP_OFFER, offer, kOfferLen); rc != 0)
        return rc;
    int rc = NiBufIFinishHandshake(h, x, deadline.left());
    if (rc == NIEPING) {
        // A message that came before the answer is read first; the marker would lose it.
        if (x->mpReadyIn == nullptr) x->mpReadyIn = &NIPING_BUFFER;
        return NIETIMEOUT;
    }
    // NIEACCEPT tells of a handle that came in from the peer, not of the end of this transfer, so
    // the caller is asked to try again.
    return rc == NIEACCEPT ? NIETIMEOUT : rc;
}

// Hands out a handle taken over on the carrier. If none is waiting, it reads and continues the
// handshake within the timeout. NIETIMEOUT means no handle yet, or a user message that has to be
// read first.
int NiBufGetSentHdl(NI_HDL carrier, int timeout, NI_HDL* pOutHandle) {
    static const VUN_UTF16 pFuncName[] = u"NiBufGetSentHdl";
    NITAB* h = nullptr;
    NI_XHDL* x = nullptr;
    if (int rc = recordOf(carrier, pFuncName, &h, &x); rc != 0) return rc;
    if (pOutHandle == nullptr)
        return refuse(__LINE__, u"%s: parameter invalid (pOutHandle == NULL)", pFuncName);
    if (isPingMarker(x->mpReadyIn)) {
        // The marker without a handle stands for a probe. It is used up here, and the caller sees
        // NIEPING.
        if (x->mpAcceptedHdl == nullptr) {
            x->mpReadyIn = nullptr;
            NiBufISelUpdateTraced(h, x, pFuncName);
            return NIEPING;
        }
    } else if (x->mpReadyIn != nullptr) {
        return NIETIMEOUT;  // the user message is read first
    } else if (x->mpAcceptedHdl == nullptr) {
        Deadline deadline(timeout);
        int rc = NiBufITryToRead(h, x, deadline.left());
        // A result of 0 means the carrier has no handshake left to finish and no handle came,
        // which is a time-out for the caller. Only NIEACCEPT leads on to the handle.
        if (rc == 0) rc = NiBufIFinishHandshake(h, x, deadline.left());
        if (rc == 0) return NIETIMEOUT;
        if (rc != NIEACCEPT) return rc;
    }
    if (x->mpAcceptedHdl == nullptr) return NIETIMEOUT;
    *pOutHandle = x->mpAcceptedHdl->mHdl;
    if (isPingMarker(x->mpReadyIn)) x->mpReadyIn = nullptr;
    // From here the handle belongs to the caller. The marker went first, so the update below no
    // longer reports the carrier as readable because of it, and the next offer finds the place
    // free.
    x->mpAcceptedHdl = nullptr;
    return NiBufISelUpdate(h, x, nullptr, 0, 0);
}
