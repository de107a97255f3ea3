// The application-server list: its request, the replies of four list
// versions (continued with mserrno -28), the old servers' "clientinfo"
// exchange, and the entries in memory.
#include <cstdlib>
#include <cstring>

#include "ms/ms_internal.h"
#include "runtime/u16printf.h"

namespace {

// Asks the message server for its application servers and collects the replies in an array that
// belongs to the connection. MsIIIClientList sends the request and loops over the replies, falling
// back to the "clientinfo" exchange when the partner is unknown. TakeEntries grows the array,
// converts each wire entry with MsConvMsxxlist and keeps those that pass the caller's filters. The
// list handed out is the connection's own array, so a later list call on that connection
// overwrites or moves it. The public forms differ in connection, opcode and filter settings.
const VUN_UTF16 kServerListFile[] = u"server_list.cpp";
const VUN_UTF16 kWho[] = u"MsIClientList";

// Wire sizes of the list versions; 0 for a version whose entries are not known.
int EntrySize(int version) {
    // These sizes must agree with the offsets in MsConvMsxxlist. Callers have to test for 0 before
    // dividing by the size, as MsIIIClientList does before it calls TakeEntries.
    switch (version) {
        case 1:
            return 67;
        case 2:
            return 115;
        case 3:
            return 150;
        case 4:
            return 160;
        default:
            return version > 100 ? 67 : 0;
    }
}

// A text field of the wire into a field of units: as many units as bytes,
// the rest blank.
void TextServerList(VUN_UTF16* field, int units, const unsigned char* wire, int bytes) {
    // Blanks start at the unit numbered by the byte count: a 20-byte name leaves units 20 up to
    // the field's end blank. A field no longer than the wire text gets no padding.
    MsCpFromNet(field, units, nullptr, wire, bytes);
    for (int i = bytes; i < units; ++i) field[i] = u' ';
}

// The format must take exactly two strings, the function name and the error text, in that order.
void Trace(int rc, const VUN_UTF16* format) {
    VUN_UTF16 name[MS_TEXT_LEN];
    MsTrcErrAt(kServerListFile, __LINE__, format, kWho, MsErrorText(rc, name));
}

// A bound of the list passed: the entries so far stay.
int Exceeded(const VUN_UTF16* format, int bound) {
    VUN_UTF16 text[64];
    sprintf_sU16(text, 64, format, bound);
    ErrSet(kMsComponent, kMsErrVersion, kServerListFile, __LINE__, MsTxt(MSEVARBUF), MSEVARBUF, u"", text);
    ErrTrace(tf.load());
    // This code is how TakeEntries and MsIIIClientList tell a reached bound from other failures,
    // which give no list.
    return MSEVARBUF;
}

// Room in the connection's array for count entries; the array is kept as
// it was when it cannot grow.
int Room(MS_CONNECTION* conn, int count) {
    if (count <= conn->server_list_room) return 0;
    // Starts at 64 and doubles: a need of 200 entries gives 64, 128, then 256.
    int room = conn->server_list_room < 64 ? 64 : conn->server_list_room;
    while (room < count) room *= 2;
    // The cut cannot go below the count asked for, because TakeEntries has already refused
    // anything above the maximum.
    if (room > MS_LIST_MAX_ENTRIES) room = MS_LIST_MAX_ENTRIES;
    const size_t bytes = static_cast<size_t>(room) * sizeof(MSXXLIST);
    // The result goes into its own pointer, since realloc leaves the old block valid when it
    // fails. On success the block may have moved, so entry pointers taken earlier must not be
    // used.
    void* grown = std::realloc(conn->server_list, bytes);
    if (grown == nullptr) {
        MsIErrInfoLength(MSENOMEM, static_cast<int>(bytes), kServerListFile, __LINE__);
        ErrTrace(tf.load());
        return MSENOMEM;
    }
    conn->server_list = static_cast<MSXXLIST*>(grown);
    conn->server_list_room = room;
    return 0;
}

bool Skipped(const MSXXLIST& e, unsigned char skipNoTypes, unsigned char skipNotActive) {
    // Each filter works only if its flag is set. An entry whose state is unknown passes the second
    // one, so servers that report no usable state are not lost.
    if (skipNoTypes && e.msgtypes == 0) return true;
    return skipNotActive && e.state != MS_STATE_UNKNOWN && e.state != MS_STATE_ACTIVE;
}

// The entries of one reply's data (after its head) into the array behind
// *kept.
int TakeEntries(MS_CONNECTION* conn, const unsigned char* data, int len, int version,
                unsigned char skipNoTypes, unsigned char skipNotActive, int* kept) {
    const int size = EntrySize(version);
    // A remainder shorter than an entry is ignored: 320 bytes of version 3 give 2 entries and
    // leave 20 bytes over.
    const int count = len / size;
    // Compared with the space left, before anything is stored, so a reply that would pass the
    // bound adds none of its entries.
    if (count > MS_LIST_MAX_ENTRIES - *kept)
        return Exceeded(u"server list exceeds %d entries", MS_LIST_MAX_ENTRIES);
    // Reserves for the whole reply, as the filters may keep every entry. It must come before the
    // loop, which takes references into the array that growing could move.
    if (const int rc = Room(conn, *kept + count); rc != 0) return rc;
    for (int i = 0; i < count; ++i) {
        // The slot is advanced only for a kept entry, so one that is skipped or cannot be
        // converted is overwritten by the next.
        MSXXLIST& e = conn->server_list[*kept];
        if (MsConvMsxxlist(&e, kMsVersion, data + i * size, static_cast<unsigned char>(version)) != 0)
            continue;
        if (!Skipped(e, skipNoTypes, skipNotActive)) ++*kept;
    }
    return 0;
}

// The next reply to the list request within the time-out: replies to other
// requests are dropped.
int ReceiveReply(MS_CONNECTION* conn, unsigned char opcode, unsigned char** data, int* len, int timeout) {
    // One wait object covers the whole loop, so dropped replies use up the same time-out instead
    // of starting it afresh.
    const MsWait wait(timeout);
    for (;;) {
        const int rc =
            MsIPositiveErrno(MsIReceive(conn, data, len, nullptr, nullptr, nullptr, wait.left(), 0), kWho);
        // Errors go back at once; only a received reply, final or to be continued, is tested for
        // belonging to another request.
        if ((rc != 0 && rc != MSEMOREDATA) || !MsIStaleReply(*data, *len, opcode, kWho)) return rc;
        if (wait.over()) return MSENOMSG;
    }
}

// The old servers' list: an empty one-way message to "clientinfo", whose
// answer holds version-1 entries without a head.
int ClientInfo(MS_CONNECTION* conn, unsigned char** data, int* len) {
    unsigned char key[MS_KEY_LEN] = {};
    int rc = MsISnd2(conn, nullptr, 0, nullptr, 0, u"clientinfo", 0, key, MS_ONE_WAY, MS_SEND_NAME, 0);
    // MSENIQUEUE does not stop the exchange: the answer is still awaited.
    if (rc != 0 && rc != MSENIQUEUE) {
        Trace(rc, u"%s: MsSndName failed (rc=%s)");
        return rc;
    }
    // This wait is a fixed 10000 and does not follow the caller's time-out.
    rc = MsIReceive(conn, data, len, nullptr, nullptr, nullptr, 10000, 0);
    if (rc != 0) Trace(rc, u"%s: MsReceive failed (rc=%s)");
    return rc;
}

}  // namespace

// Converts one wire entry by fixed offsets and checks no length, so the caller must supply a full
// entry of that version, as TakeEntries does by counting whole ones. On either version error dst
// is left untouched.
int MsConvMsxxlist(MSXXLIST* dst, unsigned char clientVersion, const unsigned char* wire,
                   unsigned char listVersion) {
    static const VUN_UTF16 who[] = u"MsConvMsxxlist";
    // Versions above 100 are laid out as version 1.
    const int version = listVersion > 100 ? 1 : listVersion;
    if (version > clientVersion) {
        MsTrcErrAt(kServerListFile, __LINE__, u"%s : server version %d > client version %d\n", who, version,
                   clientVersion);
        return MSEINTERN;
    }
    MsTrc(2, u"%s: client_version=%d, server_version=%d\n", who, clientVersion, listVersion);
    // Only version 0 gets here, because the version comes from an unsigned byte.
    if (version < 1) {
        MsTrcErrAt(kServerListFile, __LINE__, u"%s : unsupported server version %d\n", who, version);
        return MSEINTERN;
    }
    NI_IPv4ADDR ipv4{};
    const unsigned char* ipv6 = nullptr;
    const unsigned char* servno = nullptr;
    // Version 1 carries no state and versions below 4 no service bits. Without the clearing, a
    // reused array slot would show those of an earlier entry.
    dst->state = 0;
    std::memset(dst->sysservice, 0, sizeof dst->sysservice);
    // Three texts of 20 bytes end at 60, then come one byte of message types, four of address and
    // two of port, which makes 67.
    if (version == 1) {
        TextServerList(dst->name, MS_NAME_LEN, wire, 20);
        TextServerList(dst->host, MS_LIST_HOST_LEN, wire + 20, 20);
        TextServerList(dst->serv, MS_LIST_SERV_LEN, wire + 40, 20);
        dst->msgtypes = wire[60];
        std::memcpy(ipv4.addr, wire + 61, 4);
        servno = wire + 65;
    } else if (version == 2) {
        // The texts take 40, 32 and 20 bytes, so the types are at 92. The state at byte 99 is new
        // against version 1.
        TextServerList(dst->name, MS_NAME_LEN, wire, 40);
        TextServerList(dst->host, MS_LIST_HOST_LEN, wire + 40, 32);
        TextServerList(dst->serv, MS_LIST_SERV_LEN, wire + 72, 20);
        dst->msgtypes = wire[92];
        std::memcpy(ipv4.addr, wire + 93, 4);
        servno = wire + 97;
        dst->state = wire[99];
    } else {
        // Versions 3 and 4 share these offsets: the texts end at 124, the 16 address bytes at 125
        // run up to 141, and the IPv4 address follows. Only version 4 adds the service bits at
        // 149.
        TextServerList(dst->name, MS_NAME_LEN, wire, 40);
        TextServerList(dst->host, MS_LIST_HOST_LEN, wire + 40, 64);
        TextServerList(dst->serv, MS_LIST_SERV_LEN, wire + 104, 20);
        dst->msgtypes = wire[124];
        ipv6 = wire + 125;
        std::memcpy(ipv4.addr, wire + 141, 4);
        servno = wire + 145;
        dst->state = wire[147];
        if (version == 4) std::memcpy(dst->sysservice, wire + 149, 4);
    }
    dst->hostaddr = ipv4;
    // Entries without an IPv6 address get a node address made from the IPv4 one, so readers can
    // use nodeaddr for all versions.
    dst->nodeaddr = ipv6 != nullptr ? NiTransRawToNode(ipv6) : NiTransIPv4ToNode(ipv4);
    std::memcpy(dst->servno, servno, 2);
    if (MsTrcOn(2)) MsDoITraceClientInfo(dst);
    return 0;
}

// Fills the caller's request buffer or fetches the whole list. Failures that return early leave a
// null list and a count of 0, even if earlier replies had entries; after a passed bound the
// entries so far are handed out with MSEVARBUF.
int MsIIIClientList(MS_CONNECTION* conn, MSXXLIST** list, int* count, int timeout, unsigned char skipNoTypes,
                    unsigned char skipNotActive, unsigned char* requestBuf, int* requestLen,
                    unsigned char opcode) {
    const unsigned char request[MS_INFO_HEAD_LEN] = {opcode, 0, MS_LIST_REQUEST_VERSION, 3};
    // Comes before the null checks because the buffer form passes neither a connection nor result
    // pointers.
    if (requestBuf != nullptr && requestLen != nullptr) {
        std::memcpy(requestBuf, request, MS_INFO_HEAD_LEN);
        *requestLen = MS_INFO_HEAD_LEN;
        MsTrc(2, u"%s: buffer filled\n", kWho);
        return 0;
    }
    if (conn == nullptr || list == nullptr || count == nullptr) return MSEINVAL;
    *list = nullptr;
    *count = 0;
    int rc = MsILongClientList(conn, 0, -2);
    if (rc != 0) {
        Trace(rc, u"%s: MsLongClientList failed (rc=%s)\n");
        return rc;
    }
    unsigned char key[MS_KEY_LEN] = {};
    rc = MsISnd2(conn, request, MS_INFO_HEAD_LEN, nullptr, 0, ms_msg_server_field, 0, key, MS_REQUEST,
                 MS_SEND_NAME, 0);
    if (rc != 0) {
        Trace(rc, u"%s: MsISnd2 failed (rc=%s)\n");
        return rc;
    }
    int kept = 0, replies = 0, result = 0;
    bool unknownVersion = false;
    for (;;) {
        unsigned char* data = nullptr;
        int len = 0;
        rc = ReceiveReply(conn, opcode, &data, &len, timeout);
        // The partner being unknown marks an old server. A successful exchange replaces rc with 0,
        // and its entries are read as version 1 with no head to strip.
        const bool old = rc == MSEPARTNERUNKNOWN;
        if (old && (rc = ClientInfo(conn, &data, &len)) != 0) return rc;
        if (rc != 0 && rc != MSEMOREDATA) {
            Trace(rc, u"%s: MsReceive failed (rc=%s)\n");
            return rc;
        }
        // Bounds a server that keeps announcing more data, even when its replies add no entries.
        if (++replies > MS_LIST_MAX_REPLIES) {
            rc = Exceeded(u"server list exceeds %d replies", MS_LIST_MAX_REPLIES);
            break;
        }
        int version = 1;
        result = 0;
        if (!old) {
            if (len < MS_INFO_HEAD_LEN) {
                MsTrc(2, u"%s: reply of %d bytes without its head\n", kWho, len);
                return MSEHEADERINCOMPLETE;
            }
            // Byte 1 of the head is the server's result and byte 2 the list version. The result is
            // reset for each reply, so the last one read decides the return value.
            result = data[1];
            version = data[2];
            data += MS_INFO_HEAD_LEN;
            len -= MS_INFO_HEAD_LEN;
            MsTrc(2, u"%s: list version = %d\n", kWho, version);
        }
        const int size = EntrySize(version);
        if (size == 0) {
            // Entries of an unknown layout: none of them is taken.
            MsTrc(2, u"%s: entries of list version %d not read\n", kWho, version);
            unknownVersion = true;
        } else {
            MsTrc(2, u"%s: vun_msxxlist_ln = %d\n", kWho, size);
        }
        // A reply with an error result adds no entries, but the loop still goes on if more data
        // was announced.
        if (result != 0) {
            if (MsTrcOn(2)) {
                VUN_UTF16 op[MS_TEXT_LEN], reason[MS_TEXT_LEN];
                MsTrc(2, u"%s: opcode %s failed, reason %s\n", kWho, MsOpcodeText(opcode, op),
                      MsErrorText(result, reason));
            }
        } else if (size != 0) {
            const int taken = TakeEntries(conn, data, len, version, skipNoTypes, skipNotActive, &kept);
            if (taken != 0) {
                // Out of memory, for instance, ends the call without a list, while a passed bound
                // only ends the loop so that the entries kept are returned.
                if (taken != MSEVARBUF) return taken;
                rc = taken;
                break;
            }
        }
        if (old || rc != MSEMOREDATA) break;
    }
    *list = kept > 0 ? conn->server_list : nullptr;
    *count = kept;
    // A passed bound outranks the server's result, and an unknown version is reported only if that
    // result is 0. Entries from replies that could be read are handed out in each case.
    if (rc == MSEVARBUF) return rc;
    if (result == 0 && unknownVersion) return MSEINTERN;
    return result;
}

int MsIClientList(MS_CONNECTION* conn, MSXXLIST** list, int* count, int timeout, unsigned char skipNoTypes,
                  unsigned char skipNotActive, unsigned char opcode) {
    return MsIIIClientList(conn, list, count, timeout, skipNoTypes, skipNotActive, nullptr, nullptr, opcode);
}

int MsIIClientList(unsigned char* requestBuf, int* requestLen, unsigned char opcode) {
    if (requestBuf == nullptr || requestLen == nullptr) return MSEINVAL;
    return MsIIIClientList(nullptr, nullptr, nullptr, 0, 0, 0, requestBuf, requestLen, opcode);
}

// ---- the call forms
int MsClientList(MSXXLIST** list, int* count, int timeout, unsigned char skipNoTypes) {
    // Passes 0 for skipNotActive, so inactive servers stay in the list; MsRClientList passes 1 and
    // drops them. The two subsystem forms differ in the same way.
    return MsOnMyConn(MsIClientList, list, count, timeout, skipNoTypes, 0, MS_SERVER_LST);
}
int MsClientList2(MSXXLIST** list, int* count, int timeout, unsigned char skipNoTypes,
                  unsigned char skipNotActive) {
    return MsOnMyConn(MsIClientList, list, count, timeout, skipNoTypes, skipNotActive, MS_SERVER_LST);
}
int MsRClientList(int handle, MSXXLIST** list, int* count, int timeout, unsigned char skipNoTypes) {
    return MsOnHandle(handle, MsIClientList, list, count, timeout, skipNoTypes, 1, MS_SERVER_LST);
}
int MsRClientList2(int handle, MSXXLIST** list, int* count, int timeout, unsigned char skipNoTypes,
                   unsigned char skipNotActive) {
    return MsOnHandle(handle, MsIClientList, list, count, timeout, skipNoTypes, skipNotActive, MS_SERVER_LST);
}
int MsSubsystemClientList(MSXXLIST** list, int* count, int timeout, unsigned char skipNoTypes) {
    return MsOnMyConn(MsIClientList, list, count, timeout, skipNoTypes, 0, MS_SERVER_LST_SUBSYSTEM);
}
int MsRSubsystemClientList(int handle, MSXXLIST** list, int* count, int timeout, unsigned char skipNoTypes) {
    return MsOnHandle(handle, MsIClientList, list, count, timeout, skipNoTypes, 1, MS_SERVER_LST_SUBSYSTEM);
}
int MsClientListBuf(unsigned char* requestBuf, int* requestLen) {
    return MsIIClientList(requestBuf, requestLen, MS_SERVER_LST);
}
int MsClientListSubsystemBuf(unsigned char* requestBuf, int* requestLen) {
    return MsIIClientList(requestBuf, requestLen, MS_SERVER_LST_SUBSYSTEM);
}
