// The message server's application servers as the layer's server records,
// the calls that list them beside the logon groups, the availability test
// of one server and the servers of one load-balanced group.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lg/lg_internal.h"
#include "ms/ms.h"
#include "names/names.h"
#include "ni/api/ni_calls.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/u16strtol.h"

namespace {
const VUN_UTF16 kServerListsFile[] = u"server_lists.cpp";

// units up to the first blank (or terminator) among n, at most max of them.
void CopyToken(VUN_UTF16* dst, const VUN_UTF16* src, int n, int max) {
    // Stops at n because the source field may be full and carry no terminator.
    int len = 0;
    while (len < n && len < max && src[len] != u' ' && src[len] != 0) ++len;
    std::memcpy(dst, src, static_cast<size_t>(len) * sizeof(VUN_UTF16));
    // The terminator comes on top of max, so dst needs max + 1 units; the callers pass their array
    // length less one.
    dst[len] = 0;
}

// Appends the text of a system service and a blank when the services byte
// names it and the text still fits.
void AppendService(VUN_UTF16* vunserv, int* n, unsigned char services, unsigned char bitValue,
                   unsigned char service) {
    // Below 37 at least three units of the 39 are left, enough for a shortened text and its
    // terminator.
    if (*n >= 37 || (services & bitValue) == 0) return;
    VUN_UTF16 text[MS_TEXT_LEN + 1];
    MsServiceText(service, text);
    // A text that does not fit is cut here, yet *n grows by its uncut length (up to 32) plus the
    // blank. With *n at 30 and a text of 20 units, *n becomes 51 and the next call returns at
    // once.
    snprintfU16(vunserv + *n, static_cast<size_t>(39 - *n), u"%s ", text);
    *n += static_cast<int>(strnlenU16(text, 32)) + 1;
}
}  // namespace

// Turns one message server entry into a record whose texts are all terminated. It returns 0 in any
// case; a failed address or service conversion is not reported.
int LgIFillAsList(LG_ASLIST* rec, const MSXXLIST* entry, bool* askJ2ee) {
    CopyToken(rec->asname, entry->name, MS_NAME_LEN, LG_ASNAME_LEN - 1);
    CopyToken(rec->hname, entry->host, MS_LIST_HOST_LEN, LG_HNAME_LEN - 1);
    // Starts as zeros, so a conversion that writes nothing leaves an empty address text.
    VUN_UTF16 addr[LG_ADDR_LEN] = {};
    NiAddrToStr2(&entry->nodeaddr, addr, LG_ADDR_LEN, 0);
    strncpy_sU16(rec->hadrstr, LG_ADDR_LEN, addr, LG_ADDR_LEN - 1);
    CopyToken(rec->sname, entry->serv, MS_LIST_SERV_LEN, LG_SNAME_LEN - 1);
    uint16_t servno = 0;
    // Copying the two bytes makes no demand on the alignment of the field inside the entry.
    std::memcpy(&servno, entry->servno, 2);
    NiServToStr(NiHostServno(servno), rec->snrstr, LG_SERV_LEN);
    VUN_UTF16 types[MS_MSGTYPES_TEXT_LEN];
    MsGetMsgTypes(entry->msgtypes, types);
    strncpy_sU16(rec->vunserv, LG_VUNSERV_LEN, types, LG_VUNSERV_LEN - 1);
    // A services byte other than 0 shows that the message server reports services in the list
    // itself. Value 2 adds the text of service 1, value 4 that of service 2, and 6 adds both.
    if (const unsigned char services = entry->sysservice[0]; services != 0) {
        int n = static_cast<int>(strlenU16(rec->vunserv));
        AppendService(rec->vunserv, &n, services, 2, 1);
        AppendService(rec->vunserv, &n, services, 4, 2);
        // With the services already in the list, ServerRows need not ask about J2EE for this
        // server or those after it.
        if (askJ2ee != nullptr) *askJ2ee = false;
    }
    MsTrc(2, u"[%s] [%s] [%s] [%s] [%s] [%s]\n", rec->asname, rec->hname, rec->hadrstr, rec->sname,
          rec->snrstr, rec->vunserv);
    return 0;
}

// Fetches the raw server list over the current attachment, so the caller must have attached
// before. Both outputs are reset first.
int LgIServerList(MSXXLIST** entries, int* count, const VUN_UTF16* who) {
    *entries = nullptr;
    *count = 0;
    const int rc = MsClientList(entries, count, lg_timeout.load(), 1);
    if (rc == 0) return 0;
    VUN_UTF16 name[32];
    MsTrcErrAt(kServerListsFile, __LINE__, u"%s: MsClientList (rc=%s)", who, MsErrorText(rc, name));
    // These two codes mean that no answer came in time. They become LGETIMEOUT with the timeout in
    // the error record, and last_msrc keeps its earlier value.
    if (rc == MSENOMSG || rc == MSEWAKEUP) {
        LgIErrRecord(kServerListsFile, __LINE__, who, LGETIMEOUT, lg_timeout.load());
        return LGETIMEOUT;
    }
    // The message server's own code is kept here, because the caller just gets the general
    // LGEMSLAYER.
    last_msrc.store(rc);
    return LGEMSLAYER;
}

// Takes room for n records of the given size from a ring of blocks. The ring may release an
// earlier block to do so, which makes older lists invalid; callers therefore use the block without
// freeing it.
int LgIRingList(LG_RING ring, int n, size_t size, void** block, const VUN_UTF16* who) {
    const size_t bytes = size * static_cast<size_t>(n);
    int slot = 0;
    bool freed = false;
    *block = LgIRingAlloc(ring, bytes, &slot, &freed);
    if (freed) MsTrc(2, u"%s: free some memory (%d)\n", who, slot);
    if (*block == nullptr) {
        // The message is built in the layer's error text and then handed to the error record from
        // there.
        snprintfU16(LgIErrTxt(), LG_ERRTXT_LEN, u"mallocR %d bytes failed (%s)", static_cast<int>(bytes),
                    ErrPrErrno(errno));
        LgIErrRecord(kServerListsFile, __LINE__, who, LGENOMEM, LgIErrTxt());
        MsTrcErrAt(kServerListsFile, __LINE__, u"%s: mallocR %d", who, static_cast<int>(bytes));
        return LGENOMEM;
    }
    MsTrc(2, u"%s: malloc %d bytes (%d)\n", who, static_cast<int>(bytes), slot);
    return 0;
}

namespace {
// The server list as ring rows of Rec (an LG_ASLIST or a record that starts
// with one), asking for J2EE engines while the server answers; *rows stays
// NULL for an empty list.
template <class Rec>
int ServerRows(LG_RING ring, const VUN_UTF16* who, MSXXLIST** entries, int* ascount, Rec** rows) {
    *rows = nullptr;
    int n = 0;
    if (const int rc = LgIServerList(entries, &n, who); rc != 0) return rc;
    *ascount = n;
    if (n == 0) {
        MsTrc(2, u"%s: no entries in applserv list\n", who);
        return 0;
    }
    void* block = nullptr;
    if (const int rc = LgIRingList(ring, n, sizeof(Rec), &block, who); rc != 0) return rc;
    auto* list = static_cast<Rec*>(block);
    // The flag is shared by all rows and can just go from true to false: the first row that clears
    // it ends the J2EE queries for the rest of this list.
    bool askJ2ee = lg_getj2ee.load();
    for (int i = 0; i < n; ++i) {
        // The record must be filled before the J2EE query, which looks the server up by
        // rec->asname and appends to rec->vunserv.
        LgIFillAsList(&list[i], &(*entries)[i], &askJ2ee);
        if (askJ2ee) askJ2ee = LgIGetJ2eeInfo(&list[i]);
    }
    *rows = list;
    return 0;
}
}  // namespace

// For an empty list *aslist is left untouched while *ascount becomes 0, so callers should preset
// the pointer and go by the count.
int LgIAsList(LG_ASLIST** aslist, int* ascount) {
    MSXXLIST* entries = nullptr;
    LG_ASLIST* list = nullptr;
    if (const int rc = ServerRows(LG_RING_AS, u"LgIAsList", &entries, ascount, &list); rc != 0) return rc;
    if (list != nullptr) *aslist = list;
    return 0;
}

// The result tells whether asking further servers makes sense, not whether this one has an engine:
// both "has one" and "has none" return true. Any other answer returns false, and ServerRows stops
// asking.
bool LgIGetJ2eeInfo(LG_ASLIST* rec) {
    static const VUN_UTF16 who[] = u"LgIGetJ2eeInfo";
    // No output is requested; the return code alone answers the question.
    const int rc = MsGetLogon(rec->asname, MS_LOGON_J2EE, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
                              1, lg_timeout.load());
    if (rc == 0) {
        strcat_sU16(rec->vunserv, LG_VUNSERV_LEN, u"J2EE ");
        MsTrc(2, u"%s: server %s has a J2EE engine\n", who, rec->asname);
        return true;
    }
    if (rc == MSOP_NOTSET) {
        MsTrc(2, u"%s: server %s has no J2EE engine\n", who, rec->asname);
        return true;
    }
    VUN_UTF16 name[32];
    MsTrc(2, u"%s: message server does not support the J2EE query (%s): switched off\n", who,
          MsErrorText(rc, name));
    return false;
}

// Builds the rows as LgIAsList does, then looks up an SNC name for each by its address and service
// texts.
int LgIAsListSnc(LG_ASLIST_SNC** aslist, int* ascount) {
    MSXXLIST* entries = nullptr;
    LG_ASLIST_SNC* list = nullptr;
    if (const int rc = ServerRows(LG_RING_AS_SNC, u"LgIAsListSnc", &entries, ascount, &list); rc != 0)
        return rc;
    if (list == nullptr) return 0;
    const int n = *ascount;
    for (int i = 0; i < n; ++i) {
        VUN_UTF16* name = nullptr;
        // A failed lookup does not fail the list: the row stays in it and its sncname is simply
        // not written. The message server and group arguments are null, so the search goes by
        // address alone.
        if (LgISncAdrX(nullptr, nullptr, nullptr, list[i].hadrstr, list[i].snrstr, nullptr, nullptr, nullptr,
                       &name) == 0 &&
            name != nullptr)
            strncpy_sU16(list[i].sncname, LG_SNC_LEN, name, LG_SNC_LEN - 1);
    }
    *aslist = list;
    return 0;
}

namespace {
// Servers, groups or both on one attachment: with SNC names or without.
template <class As, class Cl>
int ApplSrvInfo(const VUN_UTF16* who, const VUN_UTF16* mshost, const VUN_UTF16* msserv, As** aslist,
                int* ascount, Cl** cllist, int* clcount, int (*servers)(As**, int*),
                int (*groups)(Cl**, int*, const VUN_UTF16*)) {
    // The counts are cleared before any check, so a caller that ignores the return code still
    // finds 0 after an argument or attach error.
    if (ascount != nullptr) *ascount = 0;
    if (clcount != nullptr) *clcount = 0;
    // Either list may be left out by passing null, but a wanted list needs its count, since
    // nothing else tells its length.
    if (aslist != nullptr && ascount == nullptr)
        return LgIArgFail(kServerListsFile, __LINE__, who, u"&ascount = NULL");
    if (cllist != nullptr && clcount == nullptr)
        return LgIArgFail(kServerListsFile, __LINE__, who, u"&clcount = NULL");
    if (const int rc = LgIAttach(mshost, msserv); rc != 0) {
        VUN_UTF16 name[16];
        MsTrcErrAt(kServerListsFile, __LINE__, u"%s: LgIAttach(rc=%s)", who, LgErrorText(rc, name));
        return rc;
    }
    int rc = 0;
    if (aslist != nullptr) {
        rc = servers(aslist, ascount);
        if (rc != 0) {
            // The early return has to undo the attach itself, and the groups are then not asked
            // for.
            LgIDetach(mshost, false);
            return rc;
        }
    }
    // The null group asks for no particular group, unlike LgISncAdr2, which passes the name it
    // looks for.
    if (cllist != nullptr) rc = groups(cllist, clcount, nullptr);
    LgIDetach(mshost, false);
    return rc;
}
}  // namespace

// Runs the shared template with the list functions that leave SNC names out. It takes no lock, so
// that callers which already hold the LgLock can use it.
int LgIApplSrvInfo(const VUN_UTF16* mshost, const VUN_UTF16* msserv, LG_ASLIST** aslist, int* ascount,
                   LG_CLLIST** cllist, int* clcount) {
    return ApplSrvInfo(u"LgIApplSrvInfo", mshost, msserv, aslist, ascount, cllist, clcount, LgIAsList,
                       LgIClList);
}

// The same sequence with SNC records; the types of the two list functions must match the list
// arguments for the template to resolve.
int LgIApplSrvInfoWithSnc(const VUN_UTF16* mshost, const VUN_UTF16* msserv, LG_ASLIST_SNC** aslist,
                          int* ascount, LG_CLLIST_SNC** cllist, int* clcount) {
    return ApplSrvInfo(u"LgIApplSrvInfoWithSnc", mshost, msserv, aslist, ascount, cllist, clcount,
                       LgIAsListSnc, LgIClListSnc);
}

// Holds the lock over the whole call. A failed release replaces the result with LGEINTERN2, even
// if the lists were read. The server rows are ring memory that a later call may reuse.
int LgApplSrvInfoWithSnc(const VUN_UTF16* mshost, const VUN_UTF16* msserv, LG_ASLIST_SNC** aslist,
                         int* ascount, LG_CLLIST_SNC** cllist, int* clcount) {
    LgLock lock(u"LgApplSrvInfoWithSnc");
    if (lock.rc() != 0) return lock.rc();
    const int rc = LgIApplSrvInfoWithSnc(mshost, msserv, aslist, ascount, cllist, clcount);
    return lock.Release() != 0 ? LGEINTERN2 : rc;
}

// Locks like LgApplSrvInfoWithSnc and hands out ring rows in the same way, so copy what must
// outlast the next calls.
int LgApplSrvInfo(const VUN_UTF16* mshost, const VUN_UTF16* msserv, LG_ASLIST** aslist, int* ascount,
                  LG_CLLIST** cllist, int* clcount) {
    LgLock lock(u"LgApplSrvInfo");
    if (lock.rc() != 0) return lock.rc();
    const int rc = LgIApplSrvInfo(mshost, msserv, aslist, ascount, cllist, clcount);
    return lock.Release() != 0 ? LGEINTERN2 : rc;
}

// Returns 1 when a server of that name is listed, and 0 both when it is not and when the list
// could not be read; *rc tells those two apart. Lock failures come back as the narrowed code
// itself, with *rc not written.
signed char LgApplSrvAvailable(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* srvname,
                               int* rc) {
    static const VUN_UTF16 who[] = u"LgApplSrvAvailable";
    LgLock lock(who);
    if (lock.rc() != 0) return static_cast<signed char>(lock.rc());
    int code = 0;
    LG_ASLIST* list = nullptr;
    int count = 0;
    if (srvname == nullptr)
        code = LgIArgFail(kServerListsFile, __LINE__, who, u"srvname = NULL");
    else
        code = LgIApplSrvInfo(mshost, msserv, &list, &count, nullptr, nullptr);
    // The list lives in the ring: it is read inside the lock.
    bool found = false;
    // A failed read skips the loop, so list is not touched unless it was delivered; the first
    // match ends the search.
    for (int i = 0; code == 0 && i < count && !found; ++i) found = strcmpU16(list[i].asname, srvname) == 0;
    if (lock.Release() != 0) return static_cast<signed char>(LGEINTERN2);
    if (rc != nullptr) *rc = code;
    return found ? 1 : 0;
}

// Resolves the group through LgIGroupX and copies its servers to a malloc block. Unlike the ring
// lists, this block belongs to the caller, who must free it.
int LgIApplSrvList4Group(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group,
                         LG_ASLIST** aslist, int* ascount) {
    static const VUN_UTF16 who[] = u"LgIApplSrvList4Group";
    const int argsRc = LgIArgsCheck(kServerListsFile, __LINE__, who,
                                    {{group == nullptr, u"group = NULL"},
                                     {aslist == nullptr, u"&aslist = NULL"},
                                     {ascount == nullptr, u"&ascount = NULL"}});
    if (argsRc != 0) return argsRc;
    *ascount = 0;
    *aslist = nullptr;
    // The address, port, release and server name are working space for the group call; just
    // details and lbActive are read afterwards.
    VUN_UTF16 addr[LG_ADDR_LEN - 1];
    VUN_UTF16 release[16];
    VUN_UTF16 asname[LG_ASNAME_LEN];
    uint16_t port = 0;
    unsigned char lbActive = 0;
    LG_LIST* details = nullptr;
    LgIGroupArgs a;
    a.mshost = mshost;
    a.msserv = msserv;
    a.group = group;
    a.addr = addr;
    a.addr_ln = LG_ADDR_LEN - 1;
    a.port = &port;
    a.release = release;
    a.release_ln = 16;
    a.lb_active = &lbActive;
    a.asname = asname;
    a.asname_ln = LG_ASNAME_LEN;
    a.details = &details;
    if (const int rc = LgIGroupX(a); rc != 0) return rc;
    // A group answered without load balancing has no server list to copy. The group name goes into
    // the error text.
    if (details == nullptr || lbActive != 1) {
        strcpy_sU16(LgIErrTxt(), LG_ERRTXT_LEN, group);
        LgIErrRecord(kServerListsFile, __LINE__, who, LGENORFC, LgIErrTxt());
        return LGENORFC;
    }
    // Rules out a zero or negative count before it is turned into a size.
    if (details->count < 1) return LgIArgFail(kServerListsFile, __LINE__, who, u"cnt < 1");
    const size_t bytes = sizeof(LG_ASLIST) * static_cast<size_t>(details->count);
    auto* list = static_cast<LG_ASLIST*>(std::malloc(bytes));
    if (list == nullptr) {
        snprintfU16(LgIErrTxt(), LG_ERRTXT_LEN, u"mallocR %d bytes failed (%s)", static_cast<int>(bytes),
                    ErrPrErrno(errno));
        LgIErrRecord(kServerListsFile, __LINE__, who, LGENOMEM, LgIErrTxt());
        return LGENOMEM;
    }
    // The two element types differ, so each row is assigned on its own; copying the block as bytes
    // would mix up the rows.
    for (int i = 0; i < details->count; ++i) list[i] = details->aslist[i];
    *ascount = details->count;
    *aslist = list;
    return 0;
}

int LgApplSrvList4Group(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group,
                        LG_ASLIST** aslist, int* ascount) {
    LgLock lock(u"LgApplSrvList4Group");
    if (lock.rc() != 0) return lock.rc();
    const int rc = LgIApplSrvList4Group(mshost, msserv, group, aslist, ascount);
    if (lock.Release() != 0) {
        // With rc 0 the inner call has checked the pointers and allocated the block. The caller
        // sees an error and would not free it, so it is released here and the outputs are reset.
        if (rc == 0 && aslist != nullptr) {
            std::free(*aslist);
            *aslist = nullptr;
            *ascount = 0;
        }
        return LGEINTERN2;
    }
    return rc;
}

// ======== server and group lists for GUI and RFC callers

namespace {
// The client's own list when the message server sends host names, else one
// built from the layer's lists with SNC names (kind 0: the port plus 100).
template <class Entry, class ClientList, class Fill>
int HostList(const VUN_UTF16* who, const VUN_UTF16* mshost, const VUN_UTF16* msserv, Entry** list, int* count,
             ClientList clientList, const VUN_UTF16* timeoutStep, const VUN_UTF16* emptyTrace, Fill fill) {
    *count = 0;
    *list = nullptr;
    VUN_UTF16 name[32];
    if (const int rc = LgIAttach(mshost, msserv); rc != 0) {
        MsTrcErrAt(kServerListsFile, __LINE__, u"%s: LgIAttach(rc=%s)", who, LgErrorText(rc, name));
        return rc;
    }
    // Every way out detaches: a connection left behind would go stale.
    const int rc = [&] {
        unsigned char withHostname = 0;
        if (const int mrc = MsLgWithHostname(&withHostname); mrc != 0) {
            MsTrcErrAt(kServerListsFile, __LINE__, u"%s: MsLgWithHostname(rc=%s)", who,
                       MsErrorText(mrc, name));
            // The message server's code is passed through LgIMsCodeOut to give the code the caller
            // sees.
            return LgIMsCodeOut(mrc);
        }
        // Without host names fill builds the same kind of entries from the layer's own lists,
        // while this attachment is still open.
        if (!withHostname) return fill(list, count);
        const int mrc = clientList(list, count, lg_timeout.load(), 1);
        if (mrc == MSENOMSG || mrc == MSEWAKEUP) {
            MsTrcErrAt(kServerListsFile, __LINE__, u"%s: %s (rc=%s)", who, timeoutStep,
                       MsErrorText(mrc, name));
            LgIErrRecord(kServerListsFile, __LINE__, who, LGETIMEOUT, lg_timeout.load());
            // Writing int{...} gives all returns of the lambda the same type, which the deduction
            // of its return type requires.
            return int{LGETIMEOUT};
        }
        if (mrc != 0) {
            last_msrc.store(mrc);
            MsTrcErrAt(kServerListsFile, __LINE__, u"%s: MsClientList2 (rc=%s)", who, MsErrorText(mrc, name));
            return int{LGEMSLAYER};
        }
        // An empty list is traced but counts as success.
        if (*count == 0) MsTrc(2, emptyTrace, who);
        return 0;
    }();
    LgIDetach(mshost, false);
    return rc;
}

// Reads errno, so it must be called straight after the failed allocation, before another library
// call can change it.
int NoMemory(const VUN_UTF16* who) {
    MsTrcErrAt(kServerListsFile, __LINE__, u"%s: mallocR(rc=%s)", who, ErrPrErrno(errno));
    return LGENOMEM;
}

// Reads the service text as a decimal port. Kind 0 adds 100, so "3300" gives 3400 for kind 0 and
// 3300 for kind 1.
uint16_t ListPort(const VUN_UTF16* text, int kind) {
    const unsigned port = static_cast<unsigned>(strtolU16(text, nullptr, 10)) + (kind == 0 ? 100 : 0);
    return static_cast<uint16_t>(port);
}
}  // namespace

// Kind 1 asks for the GUI list and any other kind for the RFC list. The lambda is the fallback of
// HostList and must deliver entries of the same shape, in a block the caller frees.
int LgIApplSrvList(const VUN_UTF16* mshost, const VUN_UTF16* msserv, MS_ASENTRY2** aslist, int* ascount,
                   int kind) {
    static const VUN_UTF16 who[] = u"LgIApplSrvList";
    return HostList(
        who, mshost, msserv, aslist, ascount, kind == 1 ? MsClientListGui : MsClientListRfc, u"MsClientList2",
        u"%s: no entries in applserv list\n", [&](MS_ASENTRY2** list, int* count) {
            LG_ASLIST_SNC* servers = nullptr;
            // The null group arguments leave the group list out.
            if (const int rc = LgIApplSrvInfoWithSnc(nullptr, nullptr, &servers, count, nullptr, nullptr);
                rc != 0) {
                VUN_UTF16 name[16];
                MsTrcErrAt(kServerListsFile, __LINE__, u"%s: LgApplSrvInfo(rc=%s)", who,
                           LgErrorText(rc, name));
                return rc;
            }
            // At least one entry is allocated, because calloc may return null for zero entries and
            // an empty list would then look like a lack of memory.
            auto* out = static_cast<MS_ASENTRY2*>(std::calloc(*count > 0 ? *count : 1, sizeof(MS_ASENTRY2)));
            if (out == nullptr) {
                *count = 0;
                return NoMemory(who);
            }
            for (int i = 0; i < *count; ++i) {
                const LG_ASLIST_SNC& s = servers[i];
                strcpy_sU16(out[i].asname, MS_ASNAME_UNITS, s.asname);
                // The layer's records hold no host name here, so the address text takes its place.
                strcpy_sU16(out[i].hostname, MS_FQDN_HOST_UNITS, s.hadrstr);
                out[i].port = ListPort(s.snrstr, kind);
                strcpy_sU16(out[i].vunsrv, MS_VUNSRV_UNITS, s.vunserv);
                strcpy_sU16(out[i].snc, MS_SNC_UNITS, s.sncname);
            }
            *list = out;
            return 0;
        });
}

// Works like LgIApplSrvList, for logon groups.
int LgIGroupList(const VUN_UTF16* mshost, const VUN_UTF16* msserv, MS_CLENTRY2** grplist, int* grpcount,
                 int kind) {
    static const VUN_UTF16 who[] = u"LgIGroupList";
    return HostList(
        who, mshost, msserv, grplist, grpcount, kind == 1 ? MsGroupListGui : MsGroupListRfc, u"MsGroupList2",
        u"%s: no entries in logon group list\n", [&](MS_CLENTRY2** list, int* count) {
            LG_CLLIST_SNC* groups = nullptr;
            // The null server arguments leave out the server list and with it the SNC lookup per
            // server.
            if (const int rc = LgIApplSrvInfoWithSnc(nullptr, nullptr, nullptr, nullptr, &groups, count);
                rc != 0) {
                VUN_UTF16 name[16];
                MsTrcErrAt(kServerListsFile, __LINE__, u"%s: LgApplSrvInfo(rc=%s)", who,
                           LgErrorText(rc, name));
                return rc;
            }
            // The zeroed block starts all texts empty, and the one-entry minimum keeps an empty
            // group list apart from a failed allocation.
            auto* out = static_cast<MS_CLENTRY2*>(std::calloc(*count > 0 ? *count : 1, sizeof(MS_CLENTRY2)));
            if (out == nullptr) {
                *count = 0;
                return NoMemory(who);
            }
            for (int i = 0; i < *count; ++i) {
                const LG_CLLIST_SNC& g = groups[i];
                strcpy_sU16(out[i].group, MS_GROUP_UNITS, g.group);
                // As with the servers, the address stands in for the host name.
                strcpy_sU16(out[i].hostname, MS_FQDN_HOST_UNITS, g.addr);
                out[i].port = ListPort(g.serv, kind);
                strcpy_sU16(out[i].snc, MS_SNC_UNITS, g.sncname);
            }
            *list = out;
            return 0;
        });
}

namespace {
// Checks the pointers before locking, runs inner under the lock and drops the result if the
// release fails. Inner must set *list to null or to a malloc block, as HostList does at its start,
// because it may be freed here.
template <class Entry, class Inner>
int LockedList(const VUN_UTF16* who, const VUN_UTF16* listText, const VUN_UTF16* countText, Entry** list,
               int* count, Inner inner) {
    if (list == nullptr) return LgIArgFail(kServerListsFile, __LINE__, who, listText);
    if (count == nullptr) return LgIArgFail(kServerListsFile, __LINE__, who, countText);
    LgLock lock(who);
    if (lock.rc() != 0) return lock.rc();
    const int rc = inner();
    if (lock.Release() != 0) {
        // The caller gets an error and would not free the list, so it is freed here and both
        // outputs are reset.
        std::free(*list);
        *list = nullptr;
        *count = 0;
        return LGEINTERN2;
    }
    return rc;
}
}  // namespace

// Kind 1 picks the GUI list and leaves ports unchanged in a list built here. On success the caller
// frees the list.
int LgApplSrvList4Gui(const VUN_UTF16* mshost, const VUN_UTF16* msserv, MS_ASENTRY2** aslist, int* ascount) {
    return LockedList(u"LgApplSrvList4Gui", u"aslist= NULL", u"ascount = NULL", aslist, ascount,
                      [&] { return LgIApplSrvList(mshost, msserv, aslist, ascount, 1); });
}

// Kind 0 picks the RFC list; the 100 is added to the ports just when the list is built here, not
// when the message server delivers it.
int LgApplSrvList4Rfc(const VUN_UTF16* mshost, const VUN_UTF16* msserv, MS_ASENTRY2** aslist, int* ascount) {
    return LockedList(u"LgApplSrvList4Rfc", u"aslist= NULL", u"ascount = NULL", aslist, ascount,
                      [&] { return LgIApplSrvList(mshost, msserv, aslist, ascount, 0); });
}

// The group counterpart of LgApplSrvList4Gui, with the same ownership of the list.
int LgGroupList4Gui(const VUN_UTF16* mshost, const VUN_UTF16* msserv, MS_CLENTRY2** grplist, int* grpcount) {
    return LockedList(u"LgGroupList4Gui", u"grplist= NULL", u"grpcount = NULL", grplist, grpcount,
                      [&] { return LgIGroupList(mshost, msserv, grplist, grpcount, 1); });
}

// The group counterpart of LgApplSrvList4Rfc, with the same port rule.
int LgGroupList4Rfc(const VUN_UTF16* mshost, const VUN_UTF16* msserv, MS_CLENTRY2** grplist, int* grpcount) {
    return LockedList(u"LgGroupList4Rfc", u"grplist= NULL", u"grpcount = NULL", grplist, grpcount,
                      [&] { return LgIGroupList(mshost, msserv, grplist, grpcount, 0); });
}
