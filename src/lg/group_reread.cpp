// A group read again from the message server into a cache slot: its record
// from admin storage, and for a load-balanced group its member servers with
// their load-balancing data, prepared for the choice.
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lg/lg_internal.h"
#include "ms/ms.h"
#include "runtime/u16ostext.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {
const VUN_UTF16 kGroupRereadFile[] = u"group_reread.cpp";

// Reads errno for its text, so it must be called straight after the failed allocation, before
// another library call can change the value.
void RecordNoMemory(const VUN_UTF16* who, size_t bytes) {
    snprintfU16(LgIErrTxt(), LG_ERRTXT_LEN, u"mallocR %d bytes failed (%s)", static_cast<int>(bytes),
                ErrPrErrno(errno));
    LgIErrRecord(kGroupRereadFile, __LINE__, who, LGENOMEM, LgIErrTxt());
    MsTrcErrAt(kGroupRereadFile, __LINE__, u"%s: mallocR %d", who, static_cast<int>(bytes));
}

}  // namespace

// Builds the server list in three passes: basic fields, integer data such as the group mask, then
// the address text. An empty list is a success with a null list and a count of 0. The block comes
// from the LG_RING_AS_LB ring; the caller here copies the entries it wants to keep and does not
// free the block.
int LgIAsListLb(LG_ASLIST_LB** list, int* count) {
    static const VUN_UTF16 who[] = u"LgIAsListLb";
    *list = nullptr;
    *count = 0;
    MSXXLIST* entries = nullptr;
    int n = 0;
    // The hook pointer is loaded once, so the one tested is the one called even if it is replaced
    // meanwhile. Without a hook the list comes from LgIServerList.
    if (const LG_MSLIST_FN hook = lg_mslist.load(); hook != nullptr) {
        void* raw = nullptr;
        if (const int rc = hook(&raw, &n, 0, 0, 0, 0); rc != 0) {
            VUN_UTF16 name[32];
            // The caller gets only LGEMSLAYER, so the layer's own code is kept in last_msrc.
            last_msrc.store(rc);
            MsTrcErrAt(kGroupRereadFile, __LINE__, u"%s: %s (rc=%s)", who, lg_mslistname,
                       MsErrorText(rc, name));
            return LGEMSLAYER;
        }
        entries = static_cast<MSXXLIST*>(raw);
    } else if (const int rc = LgIServerList(&entries, &n, who); rc != 0) {
        return rc;
    }
    // Not an error at this level; LgIGetAppSrv turns the count of 0 into LGENOSERVER.
    if (n <= 0 || entries == nullptr) {
        MsTrc(2, u"%s: no entries in applserv list\n", who);
        return 0;
    }
    void* block = nullptr;
    if (const int rc = LgIRingList(LG_RING_AS_LB, n, sizeof(LG_ASLIST_LB), &block, who); rc != 0) return rc;
    auto* out = static_cast<LG_ASLIST_LB*>(block);
    for (int i = 0; i < n; ++i) LgIFillAsList(&out[i], &entries[i], nullptr);
    for (int i = 0; i < n; ++i) {
        LG_ASLIST_LB& s = out[i];
        const int rc = LgIGetInteger(nullptr, nullptr, s.asname, s.intg);
        // One server's failed read does not end the list. Its integers are all zeroed, so nothing
        // half read reaches the membership test or the choice.
        if (rc != 0) std::memset(s.intg, 0, sizeof s.intg);
        if (rc != LGENOENT && s.intg[LG_INTG_GROUP_MASK] != 0 && MsTrcOn(2)) {
            VUN_UTF16 mask[33];
            MsTrc(2, u"%s: group assignment of server %.*s (id=%s)\n", who, LG_ASNAME_LEN, s.asname,
                  LgIDec2Dual(static_cast<uint32_t>(s.intg[LG_INTG_GROUP_MASK]), mask));
        }
    }
    for (int i = 0; i < n; ++i) {
        LG_ASLIST_LB& s = out[i];
        const int rc = LgIGetShortText(nullptr, nullptr, s.asname, s.ip_text, LG_IPTEXT_LEN - 1);
        if (rc == LGENOENT) {
            // use_ip, not the text "0", tells readers that there is no address text:
            // LgGroupDetails2Str prints ip_text only when use_ip is set.
            strcpyU16(s.ip_text, u"0");
            s.use_ip = 0;
        } else {
            s.use_ip = 1;
            MsTrc(2, u"%s: %s (%s)\n", who, s.asname, s.ip_text);
        }
    }
    *list = out;
    *count = n;
    return 0;
}

// Fills e->aslist with the servers whose mask contains the group's id. An empty server list is the
// error LGENOSERVER, while a list without a member for this group returns 0 with a count of 0, and
// the lookup then turns to the favourite server.
int LgIGetAppSrv(LG_LIST* e, bool sncAsked, bool weighted) {
    static const VUN_UTF16 who[] = u"LgIGetAppSrv";
    e->count = 0;
    LG_ASLIST_LB* list = nullptr;
    int n = 0;
    if (const int rc = LgIAsListLb(&list, &n); rc != 0) {
        MsTrcErrAt(kGroupRereadFile, __LINE__, u"%s: LgIAsListLb (rc=%d)", who, rc);
        return rc;
    }
    if (n == 0) {
        LgIErrRecord(kGroupRereadFile, __LINE__, who, LGENOSERVER);
        MsTrcErrAt(kGroupRereadFile, __LINE__, u"%s: %s", who, LgTxt(LGENOSERVER));
        return LGENOSERVER;
    }
    int members = 0;
    // This pass sizes the array. The copying pass below must use the same test on the same masks,
    // or it would write past the end or leave zeroed entries: 3 members among 10 servers give
    // exactly 3 places.
    for (int i = 0; i < n; ++i) members += LgIIsMember(list[i].intg[LG_INTG_GROUP_MASK], e->group_id);
    if (members == 0) {
        MsTrc(2, u"%s: no server assigned to group %s\n", who, e->group);
        return 0;
    }
    const size_t bytes = sizeof(LG_ASLIST_LB) * static_cast<size_t>(members);
    auto* aslist = static_cast<LG_ASLIST_LB*>(std::calloc(1, bytes));
    if (aslist == nullptr) {
        RecordNoMemory(who, bytes);
        return LGENOMEM;
    }
    // The former array goes only once its successor exists, so a failed allocation leaves the
    // entry's pointer valid.
    std::free(e->aslist);
    e->aslist = aslist;
    int at = 0;
    for (int i = 0; i < n; ++i) {
        LG_ASLIST_LB& s = list[i];
        if (!LgIIsMember(s.intg[LG_INTG_GROUP_MASK], e->group_id)) continue;
        if (MsTrcOn(2)) {
            VUN_UTF16 mask[33];
            MsTrc(2, u"%s: %s qual=%d delta=%d id=%s", who, s.asname, s.intg[LG_INTG_QUALITY],
                  s.intg[LG_INTG_DELTA],
                  LgIDec2Dual(static_cast<uint32_t>(s.intg[LG_INTG_GROUP_MASK]), mask));
            if (weighted) MsTrc(2, u" dia_wp=%d", s.intg[LG_INTG_DIA_WP]);
            MsTrc(2, u"\n");
        }
        // Set before the structure is copied, so that the state travels into the cache. A server
        // stored as LG_SNC_NOT_ASKED is looked up later by Choose, when a caller first wants SNC
        // names from this cached group.
        s.snc_state = sncAsked ? LgIServerSncname(&s) : static_cast<unsigned char>(LG_SNC_NOT_ASKED);
        aslist[at++] = s;
    }
    e->count = members;
    MsTrc(2, u"%s: %d app server in group %s\n", who, members, e->group);
    return 0;
}

// Reads the group's record first and takes a cache slot only when the record is there, so an
// unknown group displaces no entry. On success the slot index is in *slot and the connection is
// still attached; LgIGroupX detaches it. keep is the slot that LgIGroupX holds as its fallback, or
// negative.
int LgIGroupRereadMs(const LgIGroupArgs& a, const VUN_UTF16* mshost, const VUN_UTF16* msserv, uint16_t servno,
                     int64_t now, int keep, int* slot) {
    static const VUN_UTF16 who[] = u"LgIGroupRereadMs";
    VUN_UTF16 host[LG_SHOWN_HOST_LEN];
    VUN_UTF16 name[16];
    if (const int rc = LgIAttach(mshost, msserv); rc != 0) {
        MsTrc(1, u"%s: LgIAttach(rc=%d)\n", who, rc);
        return rc;
    }
    LG_LIST* records = nullptr;
    int count = 0;
    if (const int rc = LgIClListLb(&records, &count, a.group); rc != 0) {
        MsTrc(1, u"%s: LgIClListLb (rc=%d)\n", who, rc);
        return rc;
    }
    if (count == 0) {
        strcpy_sU16(LgIErrTxt(), LG_ERRTXT_LEN, a.group);
        LgIErrRecord(kGroupRereadFile, __LINE__, who, LGEGRPNOTFOUND, LgIErrTxt());
        MsTrc(2, u"%s: group <%s> not found in favorite list\n", who, a.group);
        return LGEGRPNOTFOUND;
    }
    const LG_LIST* record = nullptr;
    for (int i = 0; i < count && record == nullptr; ++i)
        if (strcmpU16(records[i].group, a.group) == 0) record = &records[i];
    if (record == nullptr) {
        *slot = LGEGRPNOTFOUND;
        MsTrc(1, u"%s: group <%s> not found in favorite list\n", who, a.group);
        return LGEGRPNOTFOUND;
    }
    const int idx = LgIGetEntry(now, keep);
    LG_LIST& e = LgICache()[idx];
    // The structure copy also brings the record's pointers. They are replaced or cleared at once,
    // so that the entry holds only memory of its own when LgIGroupFree is called on it.
    e = *record;
    e.aslist = nullptr;
    e.fqn_host = nullptr;
    e.mshost = strdupU16(mshost);
    e.msserv = e.mshost != nullptr ? strdupU16(msserv) : nullptr;
    if (e.mshost == nullptr || e.msserv == nullptr) {
        const int units = static_cast<int>(strlenU16(mshost)) + 1;
        // Saved before LgIGroupFree, whose own calls may change errno.
        const int err = errno;
        LgIGroupFree(idx);
        snprintfU16(LgIErrTxt(), LG_ERRTXT_LEN, u"strdupU %d bytes failed (%s)", units, ErrPrErrno(err));
        LgIErrRecord(kGroupRereadFile, __LINE__, who, LGENOMEM, LgIErrTxt());
        MsTrcErrAt(kGroupRereadFile, __LINE__, u"%s: strdupU %d", who, units);
        return LGENOMEM;
    }
    e.vhost = a.vhost;
    e.servno = servno;
    e.in_use = 1;
    e.kind = a.kind;
    // With an empty fqn_port, Favourite takes the port from serv.
    e.fqn_port[0] = 0;
    // Kind 1 is what LgGroup4Gui asks for: it is answered by the favourite server, so no member
    // servers are read.
    if (a.kind == 1) e.lb_active = 0;
    unsigned char withHostname = 0;
    MsLgWithHostname(&withHostname);
    e.with_hostname = withHostname;
    if (e.lb_active) {
        MsTrc(2, u"%s: get app server info\n", who);
        if (const int rc = LgIGetAppSrv(&e, a.sncname != nullptr, e.fav_type == 202); rc != 0) {
            // The slot is already marked in use, so it must be released here, or a group without
            // its servers would stay in the cache.
            LgIGroupFree(idx);
            // The caller's host: a null one keeps the layer's pair, which mshost may be.
            LgIDetach(a.mshost, false);
            MsTrc(1, u"%s: LgIGetAppSrv failed (%s)\n", who, LgErrorText(rc, name));
            return rc;
        }
        // The seed stays local: the process's rand() is not touched.
        timeval tv{};
        gettimeofday(&tv, nullptr);
        const auto seed = static_cast<unsigned>(tv.tv_sec + tv.tv_usec);
        LgIPrepareServers(&e, seed);
        for (int i = 0; i < e.count; ++i) LgIServerHostname(&e, &e.aslist[i]);
        // first_read is on the clock of the caller's now and is what Choose compares for the
        // timeout; the wall time beside it is for texts.
        e.first_read = now;
        e.first_read_wall = time(nullptr);
        // The time's text keeps ctime's line end, which ends this trace line.
        VUN_UTF16 when[64] = {};
        ctime_rU16(&e.first_read_wall, when);
        MsTrc(2, u"%s: first read = %lu(%s)", who, static_cast<unsigned long>(e.first_read_wall), when);
    } else {
        LgIGroupHostname(&e);
    }
    MsTrc(2, u"%s: host=%s serv=%s group=%s id=%d, type=%d, #logon=%d,timeout=%d secs\n", who,
          LgIShownHost(mshost, host), msserv, e.group, e.group_id, e.fav_type, e.logons_left, e.time_reread);
    *slot = idx;
    return 0;
}
