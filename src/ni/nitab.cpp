// The NI handle table: creating, closing, walking and dumping entries.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "ni/access_control_lists.h"
#include "ni/buf/nibuf_internal.h"
#include "ni/ni.h"
#include "ni/ni_internal.h"
#include "ni/ni_tls.h"
#include "process/errinfo.h"
#include "runtime/contloct.h"
#include "runtime/u16os.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

// Manages the table of NI handles from creation to close. A slot of nitab_free_hdl and the entry
// of nitab with the same index belong together: creation takes a slot, fills the entry and puts it
// on the active list; closing claims the entry, releases its sockets and attachments, and only
// then gives the slot back. Slots, active list and claim are guarded by hdl_section, the traffic
// control list by tcListMutex. Walks visit the active list under the lock, and the dump turns one
// entry into text.
NITAB* nitab = nullptr;
// Number of entries in nitab, and so the upper bound for the index part of a handle.
std::atomic<int> ni_max_hdls{0};
FT_TABLE* nitab_free_hdl = nullptr;
// Head of the list of entries in use, newest first, linked through mpNext and mpPrev and guarded
// by hdl_section.
NITAB* g_pActiveHdlList = nullptr;
// Head of a separate list linked through mpTcNext and mpTcPrev, guarded by tcListMutex; mInTcList
// tells whether an entry is on it.
NITAB* g_pTcHdlList = nullptr;

namespace {

using namespace ni_internal;

// Offset of slot 0. As no slot can start at offset 0, the links use 0 as the end of a list.
constexpr int32_t kFirstSlot = 56;

// Converts between offsets and table indexes. With a slotSize of 16, index 3 lies at 56 + 3 * 16 =
// 104, and (104 - 56) / 16 gives 3 again. The caller must hold hdl_section, as for the two slot
// functions below.
int slotIndex(int32_t slot) { return (slot - kFirstSlot) / nitab_free_hdl->slotSize; }
int32_t slotOffset(int index) { return kFirstSlot + index * nitab_free_hdl->slotSize; }

// Takes the first free slot onto the head of the used list; -1 when none is left.
int takeFreeSlot() {
    FT_TABLE* t = nitab_free_hdl;
    int32_t slot = t->freeHead;
    if (slot == 0) return -1;
    // links[0] is the offset of the previous slot, links[1] that of the next. The free list is
    // followed only through links[1].
    int32_t* links = FtSlotLinks(t, slot);
    t->freeHead = links[1];
    links[0] = 0;
    links[1] = t->usedHead;
    if (t->usedHead != 0) FtSlotLinks(t, t->usedHead)[0] = slot;
    t->usedHead = slot;
    return slotIndex(slot);
}

// Unlinks a used slot and puts it at the head of the free list, so it is handed out next.
void returnSlot(int index) {
    FT_TABLE* t = nitab_free_hdl;
    // The slot must be in use. A free one has -1 in links[0], which the unlinking below would take
    // for an offset.
    int32_t slot = slotOffset(index);
    int32_t* links = FtSlotLinks(t, slot);
    if (links[0] != 0)
        FtSlotLinks(t, links[0])[1] = links[1];
    else
        t->usedHead = links[1];
    if (links[1] != 0) FtSlotLinks(t, links[1])[0] = links[0];
    links[0] = -1;
    links[1] = t->freeHead;
    t->freeHead = slot;
}

// The caller holds hdl_section. The entry's own links are cleared, so a closed entry no longer
// leads into the list.
void unlinkActive(NITAB* h) {
    if (h->mpPrev != nullptr)
        h->mpPrev->mpNext = h->mpNext;
    else
        g_pActiveHdlList = h->mpNext;
    if (h->mpNext != nullptr) h->mpNext->mpPrev = h->mpPrev;
    h->mpNext = h->mpPrev = nullptr;
}

bool isOpen(const SI_SOCK& s) { return s.socketNo != NI_INVALID_SOCK; }

// Closes a socket, repeating on SI_EINTR; the mapped code of a failure, else 0.
int closeSocket(NITAB* h, SI_SOCK* s, bool report) {
    int rc;
    do rc = SiClose(s);
    while (rc == SI_EINTR);
    int result = 0;
    // Without report a failure leaves no record and the result is 0.
    if (rc != SI_OK && report)
        result = NiISystemError(rc, SI_FN_SiClose, h, s, s->lastError, nullptr, nullptr, nullptr,
                                u"NiICloseHandle", kNiFile, __LINE__, 1);
    // The number is dropped even after a failure, so that a later close cannot hit a socket that
    // has been given the same number since.
    s->socketNo = NI_INVALID_SOCK;
    return result;
}

// Must run before the UDS socket is closed, because the path is read from the socket itself.
void removeUdsFile(NITAB* h) {
    unsigned char raw[SI_UDS_PATH_LEN] = {};
    int rc;
    do rc = SiGetSockName(&h->lis.mUDSocket, raw, SI_UDS_PATH_LEN, nullptr);
    while (rc == SI_EINTR);
    // A name that starts with a zero byte has no file to remove: the socket is unbound or, on
    // Linux, has an abstract name.
    if (rc != SI_OK || raw[0] == 0) return;
    VUN_UTF16 path[SI_UDS_PATH_LEN];
    if (NiISolveSockAddr(h, &h->lis.mUDSocket, raw, 0, 0, 1, nullptr, nullptr, path) != 0) return;
    // A file that is already gone is what the caller wants, so ENOENT is not logged.
    if (unlinkU16(path) != 0 && errno != ENOENT)
        sysErrLine(__LINE__, u"%s: remove '%s' failed for hdl %d\n", u"NiICloseHandle", path, h->mHdl);
}

}  // namespace

NITAB* NiIHdlToEntry(NI_HDL hdl) {
    // The index is the handle number without its low three bits; it is checked against the table
    // size before the entry is touched.
    if (hdl < 0 || nitab == nullptr || (hdl >> 3) >= ni_max_hdls.load()) return nullptr;
    NITAB* h = &nitab[hdl >> 3];
    // Refuses entries still in their initial state, whose upper four bits are 0, and stale
    // handles. Handle 42 is index 5 with counter 2; once the entry has been used again it holds
    // 43, and 42 gives nullptr.
    if ((h->mType & 0xF0) == 0 || h->mHdl != hdl) return nullptr;
    return h;
}

int NiICreateHandle(NITAB** ppHdl, unsigned char type, std::atomic<TRACE_HANDLE>* tfh) {
    static const VUN_UTF16 fn[] = u"NiICreateHandle";
    if (int rc = ensureStarted(fn)) return rc;
    // This is only logged. The old pointer is overwritten if the call succeeds and left alone if
    // it fails.
    if (*ppHdl != nullptr) errLine(__LINE__, u"%s: *ppHdl should be NULL\n", fn);
    if (type != NI_HDL_LISTEN && type != NI_HDL_RI_LISTEN && type != NI_HDL_CONN) {
        niErrSet(__LINE__, NIEINVAL, u"%s: invalid type (%d)", fn, int(type));
        warnLine(__LINE__, u"%s: invalid type (%d)\n", fn, int(type));
        return NIEINVAL;
    }
    ThrRecMtxLock(&hdl_section);
    // Tested under the lock because takeFreeSlot uses the table without a check of its own.
    if (nitab_free_hdl == nullptr) {
        ThrRecMtxUnlock(&hdl_section);
        warnLine(__LINE__, u"%s: nitab_free_hdl=NULL; niIsInitialized=%d\n", fn, niIsInitialized.load());
        return NIEINTERN;
    }
    int index = takeFreeSlot();
    if (index < 0) {
        ThrRecMtxUnlock(&hdl_section);
        niErrSet(__LINE__, NIEINVAL, u"%s: no more free handles (%d)", fn, ni_max_hdls.load());
        warnLine(__LINE__, u"%s: no more free handles (%d)\n", fn, ni_max_hdls.load());
        return NIEINVAL;
    }
    NITAB* h = &nitab[index];
    // The previous handle number must be saved before the entry is zeroed, since the new counter
    // is derived from it.
    int32_t old = h->mHdl;
    std::memset(static_cast<void*>(h), 0, sizeof *h);
    // The low three bits count the uses of an entry, which matters because a freed slot is the
    // next one handed out. In entry 5, 42 is followed by 43, and 47 by 40, as (7 + 1) & 7 is 0. A
    // number therefore comes back after eight uses.
    h->mHdl = index << 3 | (((old & 7) + 1) & 7);
    h->mType = type;
    // The new entry becomes the head; its mpPrev is already null from the memset.
    h->mpNext = g_pActiveHdlList;
    if (g_pActiveHdlList != nullptr) g_pActiveHdlList->mpPrev = h;
    g_pActiveHdlList = h;
    ThrRecMtxUnlock(&hdl_section);

    h->mCreateTime = static_cast<int64_t>(time(nullptr));
    h->mTrace = ni_params.traceAll;
    h->mpTf = tfh;
    h->mBlockMode = 1;
    h->mInTcList = 0;
    h->mSSLState = 0;
    h->mMaxValidPacketLen = NI_DEFAULT_MAX_PACKET_LEN;
    // Zeroing left the socket numbers at 0, which is a valid descriptor on POSIX. Without
    // NI_INVALID_SOCK, isOpen would take them for open sockets and a close would hit descriptor 0.
    switch (type) {
        case NI_HDL_LISTEN:
            h->lis.mIPSocket.socketNo = NI_INVALID_SOCK;
            h->lis.mUDSocket.socketNo = NI_INVALID_SOCK;
            h->lis.mAcl = nullptr;
            break;
        case NI_HDL_RI_LISTEN:
            h->ri.mSocket.socketNo = NI_INVALID_SOCK;
            h->ri.mLocalAddr = NiIAddrAny();
            break;
        default:
            h->con.mSocket.socketNo = NI_INVALID_SOCK;
            h->con.mPeerAddr = NiIAddrAny();
            h->con.mSSLHandle = SSSL_INVALID_HDL;
            break;
    }
    hdlLine(h, u"%s: hdl %d state %s\n", fn, h->mHdl, NiIStateText(h->mType));
    *ppHdl = h;
    return 0;
}

int NiICloseHandle(NITAB* h, unsigned char removeUds, unsigned char) {
    static const VUN_UTF16 fn[] = u"NiICloseHandle";
    // Claim the entry first: a second closer must not touch the sockets, which
    // may already belong to another connection.
    ThrRecMtxLock(&hdl_section);
    // The state at the time of the claim decides which parts are released below.
    unsigned char state = h->mType;
    bool claimed = state != NI_FREE && h->mClosing == 0;
    // The claim lasts until the entry is freed at the end, so the work between can run without
    // hdl_section.
    if (claimed) h->mClosing = 1;
    ThrRecMtxUnlock(&hdl_section);
    if (!claimed) {
        warnLine(__LINE__, u"%s: hdl %d closed in the meantime; race? (old rc=%d)\n", fn, h->mHdl, 0);
        return NIEINVAL;
    }

    if (state == NI_CONN_WAIT)
        hdlLine(h, u"%s: called for hdl %d while waiting for connection\n", fn, h->mHdl);
    if ((state & 0xF0) == 0)
        hdlLine(h, u"%s: closing initial hdl %d\n", fn, h->mHdl);
    else if (state == NI_LISTEN)
        hdlLine(h, u"%s: shutdown and close hdl %d/sock %d/UDS sock %d\n", fn, h->mHdl,
                h->lis.mIPSocket.socketNo, h->lis.mUDSocket.socketNo);
    else if (state == NI_RI_LISTEN)
        hdlLine(h, u"%s: shutdown and close pseudo listen hdl %d/sock %d\n", fn, h->mHdl,
                h->ri.mSocket.socketNo);
    else
        hdlLine(h, u"%s: shutdown and close hdl %d/sock %d\n", fn, h->mHdl, h->con.mSocket.socketNo);

    // TLS is stopped first, while the connection's socket is still open.
    if (h->mSSLState & NI_SSL_ACTIVE) NiISSLStopOnConn(h);

    int result = 0;
    switch (state & 0x0F) {
        case NI_HDL_LISTEN:
            NiIAclRelease(h);
            // Only the IP socket's failure becomes the result; one on the UDS socket is neither
            // reported nor returned.
            if (isOpen(h->lis.mIPSocket)) result = closeSocket(h, &h->lis.mIPSocket, true);
            if (isOpen(h->lis.mUDSocket)) {
                if (removeUds == 1) removeUdsFile(h);
                closeSocket(h, &h->lis.mUDSocket, false);
            }
            break;
        case NI_HDL_RI_LISTEN:
            result = NiIRiSrvCloseHandle(h);
            break;
        default:
            // The attached extension is closed before the socket, and its pointers are cleared
            // below so that the entry no longer refers to it.
            if (h->con.mpXhdl != nullptr && h->con.mpXhdlOps != nullptr)
                h->con.mpXhdlOps->close(h, h->con.mpXhdl);
            if (h->con.mAlCounted == 1) NiIAlDecCounter(h);
            if (isOpen(h->con.mSocket)) result = closeSocket(h, &h->con.mSocket, true);
            h->con.mPendDataLenToRead = h->con.mPendDataLenToWrite = 0;
            h->con.mReadHdrLen = h->con.mWriteHdrLen = 0;
            h->con.mpXhdl = nullptr;
            h->con.mpXhdlOps = nullptr;
            NiIFreeCtrlReplies(h);
            break;
    }
    // The entry has to leave this list before its slot is freed. The next creation zeroes the
    // entry, links included, and would cut the list.
    if (h->mInTcList) NiITcDelHdl(h);

    // Freeing the state, returning the slot and unlinking happen under one lock, so a walk never
    // meets a free entry on the active list. mHdl is left as it is, because the next creation
    // takes its counter from it.
    ThrRecMtxLock(&hdl_section);
    h->mType = NI_FREE;
    h->mClosing = 0;
    returnSlot(h->mHdl >> 3);
    unlinkActive(h);
    ThrRecMtxUnlock(&hdl_section);
    return result;
}

const VUN_UTF16* NiIStateText(unsigned char stat) {
    switch (stat) {
        case NI_FREE:
            return u"NI_FREE";
        case NI_INITIAL_LIS:
            return u"NI_INITIAL_LIS";
        case NI_INITIAL_RIL:
            return u"NI_INITIAL_RIL";
        case NI_INITIAL_CON:
            return u"NI_INITIAL_CON";
        case NI_LISTEN:
            return u"NI_LISTEN";
        case NI_RI_LISTEN:
            return u"NI_RI_LISTEN";
        case NI_CONN_WAIT:
            return u"NI_CONN_WAIT";
        case NI_CONNECTED:
            return u"NI_CONNECTED";
        case NI_ACCEPTED:
            return u"NI_ACCEPTED";
        case NI_DG_CONNECTED:
            return u"NI_DG_CONNECTED";
        case NI_DG_UNCONNECTED:
            return u"NI_DG_UNCONNECTED";
        default:
            return u"INVALID";
    }
}

void NiISetStat(NITAB* h, NI_STAT stat, const VUN_UTF16* caller) {
    const VUN_UTF16* name = NiIStateText(stat);
    if (strcmpU16(name, u"INVALID") == 0) name = u"???";
    hdlLine(h, u"%s: state of hdl %d %s\n", caller, h->mHdl, name);
    h->mType = stat;
}

// The callback runs with hdl_section held and must not close the entry it is given: unlinkActive
// clears mpNext, and the walk would end there. NiCloseAll collects the entries first for this
// reason as well.
void NiIWalkNitab(void (*fn)(NITAB*, const void*), const void* arg) {
    ThrRecMtxLock(&hdl_section);
    for (NITAB* h = g_pActiveHdlList; h != nullptr; h = h->mpNext) {
        // Entries are freed and unlinked under the same lock, so a free one here means a damaged
        // list whose links cannot be followed further.
        if (h->mType == NI_FREE) {
            errLine(__LINE__, u"%s: NI-chain destroyed\n", u"NiIWalkNitab");
            break;
        }
        fn(h, arg);
    }
    ThrRecMtxUnlock(&hdl_section);
}

// Has the signature of a walk callback. A null flag leaves the setting unchanged.
void NiIHdlResetTrace(NITAB* h, const void* flag) {
    if (flag != nullptr) h->mTrace = *static_cast<const unsigned char*>(flag);
}

// A walk callback too; the null buffer sends the dump to the trace.
void NiIHdlDump3(NITAB* h, const void*) { NiIHdlDump(h, nullptr, 0); }

namespace {
void tstWalkFunc(NITAB* h, const void*) {
    if (ct_level < 1) return;
    // The lock covers setting EntLev, writing and setting it back to 2, so that level 1 applies to
    // this line alone.
    DpLock();
    EntLev = 1;
    DpTrc(NiIEntryTf(h), u"hdl %d: %s\n", h->mHdl, u"NiITstWalk");
    EntLev = 2;
    DpUnlock();
}
}  // namespace

void NiITstWalk() { NiIWalkNitab(tstWalkFunc, nullptr); }

const VUN_UTF16* NiITypeText(const SI_SOCK* s) {
    if (s->type == SI_SOCK_STREAM) return u"STREAM";
    if (s->type == SI_SOCK_DGRAM) return u"DATAGRAM";
    return u"INVALID";
}

const VUN_UTF16* NiIFamilyText(const SI_SOCK* s) {
    if (s->family == SI_AF_INET) return u"IPv4";
    if (s->family == SI_AF_INET6) return u"IPv6";
    if (s->family == SI_AF_UNIX) return u"LOCAL";
    return u"INVALID";
}

// Open descriptors can be passed between processes only over UNIX domain sockets. The con part is
// read unchecked, so h must be a connection handle.
bool NiISendHdlPossible(const NITAB* h) { return h->con.mSocket.family == SI_AF_UNIX; }

namespace {

// "address<sep>port" or the path of a socket's own or peer name; false when it cannot be read.
bool sockText(NITAB* h, SI_SOCK* s, bool peer, VUN_UTF16* out, size_t size) {
    NI_NODEADDR addr;
    uint16_t port = 0;
    VUN_UTF16 path[SI_UDS_PATH_LEN] = {};
    int rc = peer ? NiIGetPeerName(h, s, &addr, &port, path, 0) : NiIGetSockName(h, s, &addr, &port, path, 0);
    // On failure out is not written, and the caller chooses the substitute text.
    if (rc != 0) return false;
    if (s->family == SI_AF_UNIX)
        strcpy_sU16(out, size, path);
    else
        addrPortText(&addr, SiNtoHs(port), out, size);
    return true;
}

}  // namespace

int NiIHdlDump(NITAB* h, VUN_UTF16* buf, uint32_t bufLen) {
    VUN_UTF16 timeText[64] = u"";
    time_t created = static_cast<time_t>(h->mCreateTime);
    struct tm tmv;
    char ascii[64];
    // asctime_r ends its text with a newline, which is why the format below has no line break
    // between TIME and SOCKET. It needs 26 bytes. If the time cannot be converted, the text stays
    // empty.
    if (localtime_cont_r(&created, &tmv) != nullptr && asctime_r(&tmv, ascii) != nullptr) {
        size_t i = 0;
        for (; ascii[i] != 0 && i < 63; ++i) timeText[i] = static_cast<unsigned char>(ascii[i]);
        timeText[i] = 0;
    }

    VUN_UTF16 sockNo[32] = u"";
    VUN_UTF16 typeText[64] = u"";
    VUN_UTF16 local[256] = u"-";
    VUN_UTF16 local2[128] = u"";
    VUN_UTF16 remote[256] = u"-";
    if (h->mType == NI_LISTEN) {
        SI_SOCK* ip = &h->lis.mIPSocket;
        SI_SOCK* uds = &h->lis.mUDSocket;
        // A listener with both sockets open gives, for example, "5, 6" and "STREAM IPv4 LOCAL".
        // With one open only that one is shown, and with none the UDS entry with its invalid
        // number.
        if (isOpen(*ip) && isOpen(*uds)) {
            sprintf_sU16(sockNo, 32, u"%d, %d", ip->socketNo, uds->socketNo);
            sprintf_sU16(typeText, 64, u"%s %s %s", NiITypeText(ip), NiIFamilyText(ip), NiIFamilyText(uds));
        } else {
            SI_SOCK* one = isOpen(*ip) ? ip : uds;
            sprintf_sU16(sockNo, 32, u"%d", one->socketNo);
            sprintf_sU16(typeText, 64, u"%s %s", NiITypeText(one), NiIFamilyText(one));
        }
        if (isOpen(*ip) && !sockText(h, ip, false, local, 256)) strcpy_sU16(local, 256, u"-");
        // The UDS path has its own buffer and follows the IP text on the LOCAL line. With only a
        // UDS socket, "-" stands before the path.
        if (isOpen(*uds) && !sockText(h, uds, false, local2, 128)) local2[0] = 0;
    } else if (h->mType == NI_RI_LISTEN) {
        SI_SOCK* s = &h->ri.mSocket;
        sprintf_sU16(sockNo, 32, u"%d", s->socketNo);
        sprintf_sU16(typeText, 64, u"%s %s", NiITypeText(s), NiIFamilyText(s));
        // The address of a pseudo listen handle is taken from the entry and not asked from its
        // socket.
        addrPortText(&h->ri.mLocalAddr, SiNtoHs(h->ri.mLocalPort), local, 256);
    } else {
        SI_SOCK* s = &h->con.mSocket;
        sprintf_sU16(sockNo, 32, u"%d", s->socketNo);
        sprintf_sU16(typeText, 64, u"%s %s", NiITypeText(s), NiIFamilyText(s));
        if (isOpen(*s) && !sockText(h, s, false, local, 256)) strcpy_sU16(local, 256, u"-");
        // Only these states have a peer to ask for; in the others REMOTE stays "-".
        if ((h->mType == NI_CONNECTED || h->mType == NI_ACCEPTED || h->mType == NI_DG_CONNECTED) &&
            isOpen(*s) && !sockText(h, s, true, remote, 256))
            strcpy_sU16(remote, 256, u"-");
    }
    // Counters and extension belong to the con part, so they are read for connection kinds only;
    // listeners show 0.
    bool conKind = (h->mType & 0x0F) != NI_HDL_LISTEN && (h->mType & 0x0F) != NI_HDL_RI_LISTEN;
    bool buffered = (h->mType == NI_CONNECTED || h->mType == NI_ACCEPTED) && h->con.mpXhdl != nullptr;
    const VUN_UTF16* ext = conKind && h->con.mpXhdl != nullptr ? NiBufIGetExtText(h->con.mpXhdl) : nullptr;

    VUN_UTF16 text[512];
    int n = sprintf_sU16(
        text, 512,
        u"\nHANDLE   = %-5d\nTIME     = %sSOCKET   = %s\nSTAT     = %s\nTYPE     = %s\nOUT      = %lu "
        u"messages %lu "
        u"bytes\nIN       = %lu messages %lu bytes\nLOCAL    = %s %s\nREMOTE   = %s\nOPTIONS  = %s%s%s\n",
        h->mHdl, timeText, sockNo, NiIStateText(h->mType), typeText,
        static_cast<unsigned long>(conKind ? h->con.mMsgsOut : 0),
        static_cast<unsigned long>(conKind ? h->con.mBytesOut : 0),
        static_cast<unsigned long>(conKind ? h->con.mMsgsIn : 0),
        static_cast<unsigned long>(conKind ? h->con.mBytesIn : 0), local, local2, remote,
        buffered ? u"BUFFERED " : u"", h->mTrace == 1 ? u"TRACE " : u"", ext != nullptr ? u"SNC" : u"");
    // If formatting reports an error, the length is taken from what is in the buffer.
    if (n < 0) n = static_cast<int>(strlenU16(text));
    if (buf == nullptr) {
        if (ct_level >= 1) {
            DpLock();
            EntLev = 1;
            DpTrc(NiIEntryTf(h), u"%s", text);
            EntLev = 2;
            DpUnlock();
        }
        return 0;
    }
    // bufLen counts characters, not bytes, and must include the terminator: a text of 400 needs
    // 401. If it is too small, nothing is copied.
    if (static_cast<uint32_t>(n) + 1 > bufLen) return NIETOO_SMALL;
    std::memcpy(buf, text, (static_cast<size_t>(n) + 1) * sizeof(VUN_UTF16));
    return 0;
}

int NiITcDelHdl(NITAB* h) {
    static const VUN_UTF16 fn[] = u"NiITcDelHdl";
    if (h == nullptr) {
        niErrSet(__LINE__, NIEINVAL, u"%s: parameter invalid (pHdl == NULL)", fn);
        warnLine(__LINE__, u"%s: parameter invalid (pHdl == NULL)\n", fn);
        return NIEINVAL;
    }
    ThrRecMtxLock(&tcListMutex);
    // Membership is tested again under the list's own lock, since NiICloseHandle looks at the flag
    // without it. A handle not on the list gives NIEINVAL without an error record.
    if (!h->mInTcList) {
        ThrRecMtxUnlock(&tcListMutex);
        return NIEINVAL;
    }
    if (h->mpTcPrev != nullptr)
        h->mpTcPrev->mpTcNext = h->mpTcNext;
    else
        g_pTcHdlList = h->mpTcNext;
    if (h->mpTcNext != nullptr) h->mpTcNext->mpTcPrev = h->mpTcPrev;
    h->mpTcNext = h->mpTcPrev = nullptr;
    h->mInTcList = 0;
    ThrRecMtxUnlock(&tcListMutex);
    traceLine(2, u"%s: removed hdl %d from traffic control list\n", fn, h->mHdl);
    return 0;
}

int NiCloseAll() {
    // Collect under the lock, close outside it: closing takes the traffic-control
    // and accept-list locks, which come before the handle lock.
    if (nitab == nullptr) return 0;
    std::vector<NITAB*> open;
    ThrRecMtxLock(&hdl_section);
    for (NITAB* h = g_pActiveHdlList; h != nullptr; h = h->mpNext) open.push_back(h);
    ThrRecMtxUnlock(&hdl_section);
    // Closes with removal of the UDS files. An entry that another thread has closed since the
    // collection is turned away by the claim in NiICloseHandle; single results are ignored.
    for (NITAB* h : open) NiICloseHandle(h, 1, 0);
    return 0;
}
