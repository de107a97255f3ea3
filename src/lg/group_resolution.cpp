// Which application server a logon group should use: the cache search with
// its reread decisions, the reread, the fallback to a cached answer while
// the message server fails, the load-balancing choice or the group's
// favourite server, and the public front ends of the lookup.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lg/lg_internal.h"
#include "ms/ms.h"
#include "runtime/u16env.h"
#include "runtime/u16ostext.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/u16strtol.h"

namespace {
const VUN_UTF16 kGroupResolutionFile[] = u"group_resolution.cpp";

// An output that the caller left out, by a null buffer or a length not above 0, is skipped without
// an error.
void Out(VUN_UTF16* dst, int len, const VUN_UTF16* src) {
    if (dst != nullptr && len > 0) strcpy_sU16(dst, static_cast<size_t>(len), src);
}

// A port text as the lookup hands it out: decimal, kept to 16 bits.
unsigned PortOf(const VUN_UTF16* text) {
    // "3200" gives 3200, while "70000" keeps its low 16 bits and gives 4464. A text without a
    // leading number gives 0.
    return static_cast<unsigned>(strtolU16(text, nullptr, 10)) & 0xFFFF;
}

// The favourite server's instance and SNC names, kept for a later fallback
// in a pseudo server entry of a group without servers. The entry is not
// counted, so the choice never takes it for a server; a group with servers
// keeps none, since its first server's names are that server's own.
LG_ASLIST_LB* KeptNames(LG_LIST* e, unsigned char sncState) {
    // The state passed in applies only to an entry created here. An existing one keeps its state,
    // so a name stored as LG_SNC_FOUND survives the later call with LG_SNC_NOT_ASKED. Null also
    // comes back when memory runs out; callers then go on without keeping the name.
    if (e->count > 0) return nullptr;
    if (e->aslist == nullptr) {
        e->aslist = static_cast<LG_ASLIST_LB*>(std::calloc(1, sizeof(LG_ASLIST_LB)));
        if (e->aslist == nullptr) return nullptr;
        e->aslist->snc_state = sncState;
    }
    return e->aslist;
}
// The reading form creates nothing: null means that no names were kept, or that the group has
// servers.
const LG_ASLIST_LB* KeptNames(const LG_LIST* e) { return e->count > 0 ? nullptr : e->aslist; }

// The state one lookup carries through its steps. answering and fallback are cache indexes,
// negative for none. A slot moves from fallback to answering when it takes over, and whatever is
// left in fallback at the end is freed.
struct Lookup {
    const LgIGroupArgs& a;
    // The pair actually used: the caller's values, or the attached layer's where the caller gave
    // null.
    const VUN_UTF16* mshost;
    const VUN_UTF16* msserv;
    int64_t now;
    // Not 0 lets a port found with the fully qualified host name replace the favourite server's
    // own; VUNLG_USE_PORT_FQN can change it.
    long portFromFqn = 1;
    int answering = -1;
    int fallback = -1;
    // Tells Favourite that a cached entry answers in place of a fresh one, so that it prefers the
    // stored host names even without with_hostname.
    bool fallbackAnswer = false;
    // Set when the message server failed or gave no name; handed to LgIDetach at the end.
    bool forceDetach = false;
    bool skipEnd = false;  // an attach failed inside the choice: no detach
};

// The fallback takes over from the entry just read: that one is freed.
void SwitchToFallback(Lookup& l) {
    // Needs a fallback index of 0 or more. The old entry is freed before its index is overwritten,
    // so a caller must fetch its entry pointer again afterwards. Clearing fallback keeps the end
    // of LgIGroupX from treating the slot as a leftover.
    LgIGroupFree(l.answering);
    LgIGroupSetOutdated(l.fallback, l.now);
    l.answering = l.fallback;
    l.fallback = -1;
    l.fallbackAnswer = true;
}

// Step 12: the load-balancing choice; -1 when it found no server.
int Choose(Lookup& l, LG_LIST& e, int* rc) {
    const LgIGroupArgs& a = l.a;
    // Only servers still marked as not asked cost a request, which happens when the group was
    // cached by a lookup without SNC. The answer is stored in the cache entry, so the next lookup
    // skips them.
    for (int i = 0; a.sncname != nullptr && i < e.count; ++i) {
        LG_ASLIST_LB& s = e.aslist[i];
        if (s.snc_state != LG_SNC_NOT_ASKED) continue;
        if (const int arc = LgIAttach(l.mshost, l.msserv); arc != 0) {
            MsTrcErrAt(kGroupResolutionFile, __LINE__, u"%s: LgIAttach(rc=%d)", kLgGroupLookupWho, arc);
            *rc = arc;
            l.skipEnd = true;
            // Differs from the -1 for "no server", but both are negative: LgIGroupX has to test
            // skipEnd before it tests the index, or the favourite server would answer after a
            // failed attach.
            return -2;
        }
        MsTrc(2, u"%s: reread sncname %s\n", kLgGroupLookupWho, s.asname);
        // A failed lookup leaves the server without a name; the lookup goes on.
        s.snc_state = LgIServerSncname(&s);
        if (s.snc_state == LG_SNC_FOUND)
            MsTrc(2, u"%s: %s sncname=%s\n", kLgGroupLookupWho, s.asname, s.sncname);
        else
            MsTrc(2, u"%s: %s no sncname\n", kLgGroupLookupWho, s.asname);
    }
    const int chosen = LgIChooseServer(&e, a.sncname != nullptr, a.details != nullptr, a.vhost, a.vhost2);
    // Not an error: the caller falls through to the favourite server.
    if (chosen < 0) return -1;
    LG_ASLIST_LB& s = e.aslist[chosen];
    LgIUpdateQuality(&s);
    if (a.port != nullptr) {
        uint16_t port = 0;
        // On failure the index is still returned, together with the code in *rc. That keeps
        // LgIGroupX from asking the favourite server, which would overwrite the code. The logon is
        // not counted in this case.
        if (const int prc = LgIRfcPort(PortOf(s.snrstr), a.kind, &port); prc != 0) {
            LgIErrRecord(kGroupResolutionFile, __LINE__, kLgGroupLookupWho, prc);
            *rc = prc;
            return chosen;
        }
        *a.port = port;
    }
    if (a.addr != nullptr) LgIServerAddr(&s, a.addr, a.addr_ln);
    Out(a.release, a.release_ln, e.release);
    Out(a.asname, a.asname_ln, s.asname);
    if (a.lb_active != nullptr) *a.lb_active = 1;
    // Without a name the output stays the empty text that LgIGroupX put there.
    if (s.snc_state == LG_SNC_FOUND) Out(a.sncname, a.sncname_ln, s.sncname);
    Out(a.hostname, a.hostname_ln, e.with_hostname ? s.hostname : s.hadrstr);
    MsTrc(2, u"%s: #logon_reread = %d\n", kLgGroupLookupWho, e.logons_left);
    // One handed-out server uses up one logon of the entry. With logons_left at 1 this answer
    // still comes from the cache, the count drops to 0, and the entry is marked below.
    --e.logons_left;
    // A caller that wants details gets a pointer to the cache entry itself, not a copy. Its last
    // read time is updated in every case, without the limit checks below.
    if (a.details != nullptr) {
        *a.details = &e;
        e.last_read = l.now;
        e.last_read_wall = time(nullptr);
        return chosen;
    }
    bool marked = false;
    // The reread is left to the next lookup, so this caller does not wait for it. With first_read
    // 1000 and time_reread 300, a now of 1300 is still in time and 1301 is marked. A marked entry
    // keeps its older last read time.
    if (e.logons_left <= 0) {
        MsTrc(2, u"%s: #logon (%d) reached, force reread (next time)\n", kLgGroupLookupWho, e.logon_reread);
        marked = true;
    } else if (e.first_read + e.time_reread < l.now) {
        MsTrc(2, u"%s: timeout (%d secs) expired, force reread (next time)", kLgGroupLookupWho,
              e.time_reread);
        marked = true;
    }
    if (!marked) {
        e.last_read = l.now;
        e.last_read_wall = time(nullptr);
    }
    return chosen;
}

// Step 13.2: the favourite server's SNC name; false when it cannot be had.
bool FavouriteSnc(Lookup& l, LG_LIST** entry) {
    // Needs a.sncname not null. The entry goes in by address because a switch to the fallback
    // frees the one the caller holds. True with an empty name means that the server answered but
    // no name is known; false means that the request itself failed.
    const LgIGroupArgs& a = l.a;
    LG_LIST* e = *entry;
    VUN_UTF16* name = nullptr;
    // The entry may have come from the cache without any connection, so an attach is needed before
    // the name can be asked for.
    int rc = LgIAttach(l.mshost, l.msserv);
    if (rc == 0) rc = LgIGetSncname(&name, e->addr, e->serv);
    if (rc != 0) {
        LgIErrRecord(kGroupResolutionFile, __LINE__, kLgGroupLookupWho, LGENOSNCACTIVEG, a.group);
        a.sncname[0] = 0;
        return false;
    }
    if (name != nullptr && name[0] != 0) {
        // Stored in the entry so that it can still be given out if this entry later becomes the
        // fallback. The state is set again below because the names entry may already exist with
        // another state.
        if (LG_ASLIST_LB* kept = KeptNames(e, LG_SNC_FOUND); kept != nullptr) {
            strncpy_sU16(kept->sncname, LG_SNC_LB_LEN, name, LG_SNC_LEN);
            kept->snc_state = LG_SNC_FOUND;
        }
        Out(a.sncname, a.sncname_ln, name);
        return true;
    }
    l.forceDetach = true;
    // A fallback that has servers of its own yields null here, and so cannot replace the favourite
    // server's answer.
    const LG_ASLIST_LB* fb = l.fallback >= 0 ? KeptNames(&LgICache()[l.fallback]) : nullptr;
    if (fb != nullptr && fb->snc_state == LG_SNC_FOUND) {
        VUN_UTF16 host[LG_SHOWN_HOST_LEN];
        MsTrc(1,
              u"%s: no sncname for group %s from msg server (%s/%s), fallback to lb cache, timeout %d ms\n",
              kLgGroupLookupWho, a.group, LgIShownHost(l.mshost, host), l.msserv, lg_lb_cache_timeout.load());
        SwitchToFallback(l);
        *entry = e = &LgICache()[l.answering];
    } else if (l.fallback >= 0) {
        // A fallback without an SNC name is of no use for this request. It is freed now, and the
        // index is cleared so that it is not freed a second time at the end.
        LgIGroupFree(l.fallback);
        l.fallback = -1;
    }
    // After a switch this reads the fallback's name; otherwise it is one this same entry kept from
    // an earlier lookup.
    if (const LG_ASLIST_LB* kept = KeptNames(e); kept != nullptr && kept->snc_state == LG_SNC_FOUND)
        Out(a.sncname, a.sncname_ln, kept->sncname);
    return true;
}

// Step 13: the group's favourite server answers.
int Favourite(Lookup& l) {
    // A missing SNC name does not stop the answer: address, port and names are still filled, and
    // LGENOSNCACTIVEG is returned at the end.
    bool sncFailed = false;
    const LgIGroupArgs& a = l.a;
    VUN_UTF16 host[LG_SHOWN_HOST_LEN];
    LG_LIST* e = &LgICache()[l.answering];
    const LG_MSCHKVHOST2_FN check = lg_mschkvhost2.load();
    // Asked only when a hook is set and the caller named a virtual host; a result of 0 rejects the
    // server.
    if (check != nullptr && a.vhost >= 0 && check(e->addr, e->serv, a.vhost, a.vhost2) == 0) {
        LgIErrRecord(kGroupResolutionFile, __LINE__, kLgGroupLookupWho, LGENOSERVER);
        LgIGroupFree(l.answering);
        // Cleared because the entry is gone: LgIGroupX looks at the answering entry again for its
        // trace and must skip it.
        l.answering = -1;
        return LGENOSERVER;
    }
    // Comes before the outputs below because it may move e to the fallback entry; address, port
    // and release are then read from the entry it settled on.
    if (a.sncname != nullptr && !FavouriteSnc(l, &e)) sncFailed = true;
    if (a.lb_active != nullptr) *a.lb_active = 0;
    // Taken straight from the entry. If a host name was asked for too, the end of this function
    // replaces it with the port converted for a.kind.
    if (a.port != nullptr) *a.port = static_cast<uint16_t>(PortOf(e->serv));
    Out(a.addr, a.addr_ln, e->addr);
    Out(a.release, a.release_ln, e->release);
    if (a.asname != nullptr) {
        VUN_UTF16 name[LG_ASNAME_LEN] = {};
        const LG_MSGETNAME_FN hook = lg_msgetname.load();
        const int nrc = hook != nullptr ? hook(e->addr, e->serv, name)
                                        : LgAdrPortToName(nullptr, nullptr, e->addr, e->serv, name);
        // A failed call may have left text in the buffer, so the name is emptied; from here on an
        // empty name alone means "not available".
        if (nrc == 0)
            Out(a.asname, a.asname_ln, name);
        else
            name[0] = 0;
        if (name[0] != 0) {
            if (LG_ASLIST_LB* kept = KeptNames(e, LG_SNC_NOT_ASKED); kept != nullptr)
                strncpy_sU16(kept->asname, LG_ASNAME_LEN, name, LG_ASNAME_LEN - 1);
        } else {
            l.forceDetach = true;
            const LG_ASLIST_LB* fb = l.fallback >= 0 ? KeptNames(&LgICache()[l.fallback]) : nullptr;
            // The fallback must have everything the caller asked for: an instance name, and with
            // SNC also a found SNC name. Otherwise a switch would gain one name and lose the
            // other.
            if (fb != nullptr && fb->asname[0] != 0 &&
                (a.sncname == nullptr || fb->snc_state == LG_SNC_FOUND)) {
                MsTrc(1,
                      u"%s: failed to read instance name for group %s from msg server (%s/%s), fallback to "
                      u"lb cache, timeout %d ms",
                      kLgGroupLookupWho, a.group, LgIShownHost(l.mshost, host), l.msserv,
                      lg_lb_cache_timeout.load());
                SwitchToFallback(l);
                e = &LgICache()[l.answering];
                // fb is still valid here, since the switch freed the other entry and not the
                // fallback it points into.
                if (fb->snc_state == LG_SNC_FOUND) Out(a.sncname, a.sncname_ln, fb->sncname);
                if (fb->hostname[0] != 0) Out(a.hostname, a.hostname_ln, fb->hostname);
            } else if (l.fallback >= 0) {
                LgIGroupFree(l.fallback);
                l.fallback = -1;
            }
            // e is now either the fallback or the original entry, which may hold an instance name
            // from an earlier lookup.
            if (const LG_ASLIST_LB* kept = KeptNames(e); kept != nullptr && kept->asname[0] != 0)
                Out(a.asname, a.asname_ln, kept->asname);
            else
                MsTrc(1, u"%s: instance name for group %s (msg server %s/%s), requested but not available",
                      kLgGroupLookupWho, a.group, LgIShownHost(l.mshost, host), l.msserv);
        }
    }
    // The steps after this one only serve callers that want a host name.
    if (a.hostname == nullptr) return sncFailed ? LGENOSNCACTIVEG : 0;
    const VUN_UTF16* hostname = e->addr;
    // A stored host name comes first, then the fully qualified one, and the plain address is what
    // remains when neither is there or host names are not wanted.
    if (l.fallbackAnswer || e->with_hostname) {
        if (const LG_ASLIST_LB* kept = KeptNames(e); kept != nullptr && kept->hostname[0] != 0)
            hostname = kept->hostname;
        else if (e->fqn_host != nullptr)
            hostname = e->fqn_host;
    }
    Out(a.hostname, a.hostname_ln, hostname);
    unsigned port = PortOf(e->serv);
    // Three things must hold: a fully qualified host, the environment not switching this off, and
    // a port text stored with it. Otherwise the port of serv stands.
    if (e->fqn_host != nullptr && l.portFromFqn != 0 && e->fqn_port[0] != 0) {
        port = PortOf(e->fqn_port);
        MsTrc(2, l.fallbackAnswer ? u"%s: using port from FQN(1) = %d" : u"%s: using port from FQN(2) = %d",
              kLgGroupLookupWho, static_cast<int>(port));
    }
    // Converted into a local first, so a failure leaves *a.port with the unconverted value set
    // earlier.
    uint16_t out = 0;
    if (const int rc = LgIRfcPort(port, a.kind, &out); rc != 0) {
        LgIErrRecord(kGroupResolutionFile, __LINE__, kLgGroupLookupWho, rc);
        return rc;
    }
    if (a.port != nullptr) *a.port = out;
    return sncFailed ? LGENOSNCACTIVEG : 0;
}
}  // namespace

// The lookup itself, to be called with the lock held, as LgIGroup and LgGroupDetails2Str do. It
// completes the arguments, searches the cache, rereads the group if the entry is missing or due,
// and lets Choose or else Favourite fill the outputs. A failed reread is covered by the old entry
// while that may still serve.
int LgIGroupX(const LgIGroupArgs& a) {
    VUN_UTF16 host[LG_SHOWN_HOST_LEN];
    Lookup l{a, a.mshost, a.msserv, 0};
    // The value is read as a decimal number, so "0" switches the port off, and so does a text that
    // is not a number.
    if (const VUN_UTF16* env = getenvU16(u"VUNLG_USE_PORT_FQN"); env != nullptr) {
        MsTrc(2, u"%s: found environment VUNLG_USE_PORT_FQN = %s", kLgGroupLookupWho, env);
        l.portFromFqn = static_cast<long>(strtolU16(env, nullptr, 10));
    }
    // Done before any check, so that details is null after every failure on the way.
    if (a.details != nullptr) *a.details = nullptr;
    VUN_UTF16* layerHost = nullptr;
    VUN_UTF16* layerServ = nullptr;
    LgIsAttached(&layerHost, &layerServ);
    // Remembered before l.mshost is filled in. LgIDetach gets a null host when the pair is the
    // layer's own.
    const bool hostFromLayer = l.mshost == nullptr;
    if (l.mshost == nullptr) l.mshost = layerHost;
    if (l.mshost == nullptr)
        return LgIArgFail(kGroupResolutionFile, __LINE__, kLgGroupLookupWho, u"mshost = NULL");
    if (l.msserv == nullptr) l.msserv = layerServ;
    if (l.msserv == nullptr)
        return LgIArgFail(kGroupResolutionFile, __LINE__, kLgGroupLookupWho, u"msserv = NULL");
    if (a.group == nullptr)
        return LgIArgFail(kGroupResolutionFile, __LINE__, kLgGroupLookupWho, u"group = NULL");
    // Equal length is refused as well, since the terminator needs the last place.
    if (strlenU16(a.group) >= LG_GROUP_LEN) {
        // The text of a bad argument, the code of a group that cannot be found.
        ErrSet(kLgComponent, kLgErrVersion, kGroupResolutionFile, __LINE__, LgTxt(LGEINVAL), LGEGRPNOTFOUND,
               u"%s", u"group name too large", kLgGroupLookupWho);
        return LGEGRPNOTFOUND;
    }
    // Taken once, so that the reread reason, the fallback's age and the new entry's first read all
    // rest on the same moment.
    l.now = LgINow();
    uint16_t servno = 0;
    bool viaRouter = false;
    if (const int rc = LgIServiceNumber(l.mshost, l.msserv, &servno, &viaRouter); rc != 0) return rc;
    MsTrc(2, u"%s: host=%s serv=%s group=%s%s %s (type=%d)\n", kLgGroupLookupWho,
          LgIShownHost(l.mshost, host), l.msserv, a.group, a.sncname != nullptr ? u" (with SNC)" : u"",
          a.hostname != nullptr ? u"(with hostname)" : u"", a.kind);
    // From here on an output not filled later reads as 0 or empty. The argument errors above
    // return before this and leave the outputs as the caller had them, apart from details.
    if (a.lb_active != nullptr) *a.lb_active = 0;
    if (a.port != nullptr) *a.port = 0;
    for (VUN_UTF16* out : {a.addr, a.release, a.asname, a.sncname, a.hostname})
        if (out != nullptr) out[0] = 0;
    if (strcmpU16(a.group, LG_ANY_GROUP) == 0) {
        // The next logon the message server names; no cache.
        MsTrc(2, u"%s: use special logon group %s\n", kLgGroupLookupWho, a.group);
        if (const int rc = LgIAttach(l.mshost, l.msserv); rc != 0) {
            MsTrcErrAt(kGroupResolutionFile, __LINE__, u"%s: LgIAttach(rc=%d)", kLgGroupLookupWho, rc);
            return rc;
        }
        const int rc = LgIGetNextLogon(a, l.mshost, l.msserv);
        LgIDetach(hostFromLayer ? nullptr : l.mshost, false);
        return rc;
    }

    int rc = 0;
    // vhost and kind belong to the search, since the same group name can be stored with different
    // answers, such as load balancing switched off for kind 1.
    const int found = LgIFindEntry(l.mshost, l.msserv, servno, viaRouter, a.group, a.vhost, a.kind);
    if (found >= 0) {
        const LG_LIST& e = LgICache()[found];
        MsTrc(2, u"%s: found stored logon group %s/%d/%s/%d/%d\n", kLgGroupLookupWho,
              LgIShownHost(e.mshost, host), e.servno, e.group, e.vhost, e.kind);
        // Only reason 0 lets the stored entry answer. The others differ in their trace text alone;
        // all leave answering at -1 and so lead to the reread.
        switch (LgIRereadReason(&e, l.now)) {
            case 0:
                l.answering = found;
                break;
            case 1:
                MsTrc(2, u"%s: force reread for GUI logon group\n", kLgGroupLookupWho);
                break;
            case 2:
                if (MsTrcOn(2)) {
                    VUN_UTF16 first[64], now[64];
                    LgITimeText(e.first_read_wall, first);
                    LgITimeText(time(nullptr), now);
                    MsTrc(2, u"%s: timeout (%d secs) expired, force reread (first=%s / now=%s)",
                          kLgGroupLookupWho, e.time_reread, first, now);
                }
                break;
            default:
                MsTrc(2, u"%s: #logon (%d) reached, force reread\n", kLgGroupLookupWho, e.logon_reread);
                break;
        }
        if (l.answering < 0) {
            // Despite its name the call yields an index: the slot that may still answer if the
            // reread fails, or a negative value if there is none.
            l.fallback = LgIGroupCacheTimeIsExpired(found, l.now);
            MsTrc(2, u"%s: fallback_idx = %d\n", kLgGroupLookupWho, l.fallback);
        }
    }
    if (l.answering < 0) {
        if (lg_client_is_msgserver.load())
            MsTrc(2, u"%s: %s not stored, retrieve info\n", kLgGroupLookupWho, a.group);
        else
            MsTrc(2, u"%s: %s not stored, retrieve info from msg server (%s/%s)\n", kLgGroupLookupWho,
                  a.group, LgIShownHost(l.mshost, host), l.msserv);
        int slot = -1;
        // The fallback index goes in as the slot to keep while a place for the new entry is
        // sought.
        rc = LgIGroupRereadMs(a, l.mshost, l.msserv, servno, l.now, l.fallback, &slot);
        if (rc == 0 && slot >= 0) {
            l.answering = slot;
        } else {
            l.forceDetach = true;
            if (l.fallback >= 0) {
                MsTrc(2,
                      u"%s: failed to read group %s from msg server (%s/%s), rc=%d, idx=%d fallback to lb "
                      u"cache, timeout %d ms\n",
                      kLgGroupLookupWho, a.group, LgIShownHost(l.mshost, host), l.msserv, rc, slot,
                      lg_lb_cache_timeout.load());
                // The same takeover as in SwitchToFallback, written out because no entry was read:
                // there is no answering slot to free.
                LgIGroupSetOutdated(l.fallback, l.now);
                l.answering = l.fallback;
                l.fallback = -1;
                l.fallbackAnswer = true;
                // The cached answer counts as a success, so the caller does not see the failed
                // read; only the trace does.
                rc = 0;
            } else {
                MsTrc(2,
                      u"%s: failed to read group %s from msg server (%s/%s), rc=%d, idx=%d, not available in "
                      u"cache\n",
                      kLgGroupLookupWho, a.group, LgIShownHost(l.mshost, host), l.msserv, rc, slot);
            }
        }
    }
    if (l.answering >= 0) {
        LG_LIST& e = LgICache()[l.answering];
        int chosen = -1;
        // A group with load balancing on but without a member server has a count of 0 and goes
        // straight to the favourite server.
        if (e.lb_active && e.count > 0) chosen = Choose(l, e, &rc);
        if (l.skipEnd) return rc;
        if (chosen < 0) rc = Favourite(l);
        // Tested again because Favourite may have freed the entry or switched to the fallback. The
        // entry is fetched anew for the same reason.
        if (l.answering >= 0) {
            const LG_LIST& ans = LgICache()[l.answering];
            MsTrc(2, u"%s: group=%s: addr=%s serv=%d release=%s\n", kLgGroupLookupWho, ans.group, ans.addr,
                  static_cast<int>(PortOf(ans.serv)), ans.release);
            if (chosen >= 0)
                MsTrc(2, u"%s: lb=ACTIVE name=%s\n", kLgGroupLookupWho, ans.aslist[chosen].asname);
            if (a.sncname != nullptr && a.sncname[0] != 0)
                MsTrc(2, u"%s: sncname=%s\n", kLgGroupLookupWho, a.sncname);
            if (a.hostname != nullptr && a.hostname[0] != 0)
                MsTrc(2, u"%s: hostname=%s\n", kLgGroupLookupWho, a.hostname);
        }
    }
    // A fallback still set here was not needed, because a freshly read entry answered. It is freed
    // so that the group does not stay in the cache twice.
    if (l.fallback >= 0 && l.fallback != l.answering) LgIGroupFree(l.fallback);
    LgIDetach(hostFromLayer ? nullptr : l.mshost, l.forceDetach);
    return rc;
}

// Runs the lookup under the lock. A failed release replaces even a successful result with
// LGEINTERN2.
int LgIGroup(const LgIGroupArgs& a) {
    LgLock lock(u"LgIGroup");
    if (lock.rc() != 0) return lock.rc();
    const int rc = LgIGroupX(a);
    return lock.Release() != 0 ? LGEINTERN2 : rc;
}

// ======== front ends

namespace {
// The argument checks of a front end: every one runs, the last failing
// text is recorded; firstOnly stops at the first.
class ArgCheck {
public:
    ArgCheck(const VUN_UTF16* who, bool firstOnly = false) : who_(who), firstOnly_(firstOnly) {}
    ArgCheck& need(const void* p, const VUN_UTF16* text) {
        // With group and port both null, Resolve reports "port = NULL" as the later failure, while
        // ResolveHost, with firstOnly, keeps "group = NULL".
        if (p == nullptr && !(firstOnly_ && failed_ != nullptr)) failed_ = text;
        return *this;
    }
    // Turns a condition into a pointer for the overload above: this is not null, so it passes.
    // Pointer arguments prefer the const void* form over a conversion to bool, so this call does
    // not come back here.
    ArgCheck& need(bool ok, const VUN_UTF16* text) { return need(ok ? this : nullptr, text); }
    // The line comes from the caller, because __LINE__ used here would name this place instead of
    // the front end's check.
    int rc(int line) const {
        return failed_ == nullptr ? 0 : LgIArgFail(kGroupResolutionFile, line, who_, failed_);
    }

private:
    const VUN_UTF16* who_;
    bool firstOnly_;
    // Points at the text given to need without copying it, so that text must outlive the check;
    // the callers pass literals.
    const VUN_UTF16* failed_ = nullptr;
};

LgIGroupArgs Base(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group) {
    LgIGroupArgs a;
    a.mshost = mshost;
    a.msserv = msserv;
    a.group = group;
    return a;
}

void SetOuts(LgIGroupArgs& a, VUN_UTF16* addr, int addr_ln, uint16_t* port, VUN_UTF16* release,
             int release_ln, unsigned char* lb_active, VUN_UTF16* asname, int asname_ln) {
    a.addr = addr;
    a.addr_ln = addr_ln;
    a.port = port;
    a.release = release;
    a.release_ln = release_ln;
    a.lb_active = lb_active;
    a.asname = asname;
    a.asname_ln = asname_ln;
}
}  // namespace

namespace {
// The checks of the address front ends ("sncname = NULL" for the SNC ones),
// then the lookup.
int Resolve(const VUN_UTF16* who, const LgIGroupArgs& a, bool snc) {
    // mshost and msserv are not checked here, since LgIGroupX can take them from the attached
    // layer. Release, lb_active and asname may be null and are then skipped.
    ArgCheck check(who);
    check.need(a.group, u"group = NULL");
    if (snc) check.need(a.sncname, u"sncname = NULL");
    check.need(a.addr, u"addr = NULL").need(a.port, u"port = NULL");
    if (const int rc = check.rc(__LINE__); rc != 0) return rc;
    return LgIGroup(a);
}

// Works on a copy, so the caller's arguments stay as they were. A null sncname means that no SNC
// name is wanted; only the SNC front ends refuse it, in Resolve.
LgIGroupArgs WithSnc(LgIGroupArgs a, VUN_UTF16* sncname, int sncname_ln) {
    a.sncname = sncname;
    a.sncname_ln = sncname_ln;
    return a;
}

// Both numbers go to the load-balancing choice and to the favourite server's check, which is
// skipped for a negative vhost.
LgIGroupArgs WithVhost(LgIGroupArgs a, int vhost, int vhost2) {
    a.vhost = vhost;
    a.vhost2 = vhost2;
    return a;
}
}  // namespace

int LgGroupSncV(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group, int vhost,
                int vhost2, VUN_UTF16* addr, int addr_ln, uint16_t* port, VUN_UTF16* release, int release_ln,
                VUN_UTF16* sncname, int sncname_ln, unsigned char* lb_active, VUN_UTF16* asname,
                int asname_ln) {
    LgIGroupArgs a = Base(mshost, msserv, group);
    SetOuts(a, addr, addr_ln, port, release, release_ln, lb_active, asname, asname_ln);
    return Resolve(u"LgGroupSncV", WithVhost(WithSnc(a, sncname, sncname_ln), vhost, vhost2), true);
}

int LgGroupV(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group, int vhost, int vhost2,
             VUN_UTF16* addr, int addr_ln, uint16_t* port, VUN_UTF16* release, int release_ln,
             unsigned char* lb_active, VUN_UTF16* asname, int asname_ln) {
    LgIGroupArgs a = Base(mshost, msserv, group);
    SetOuts(a, addr, addr_ln, port, release, release_ln, lb_active, asname, asname_ln);
    return Resolve(u"LgGroupV", WithVhost(a, vhost, vhost2), false);
}

int LgGroupSec(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group, VUN_UTF16* addr,
               int addr_ln, uint16_t* port, VUN_UTF16* release, int release_ln, unsigned char* lb_active,
               VUN_UTF16* asname, int asname_ln) {
    LgIGroupArgs a = Base(mshost, msserv, group);
    SetOuts(a, addr, addr_ln, port, release, release_ln, lb_active, asname, asname_ln);
    return Resolve(u"LgGroupSec", a, false);
}

// Takes no lengths, so the caller's buffers must hold 20 units for addr, 16 for release and 40 for
// asname.
int LgGroup(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group, VUN_UTF16* addr,
            uint16_t* port, VUN_UTF16* release, unsigned char* lb_active, VUN_UTF16* asname) {
    LgIGroupArgs a = Base(mshost, msserv, group);
    SetOuts(a, addr, 20, port, release, 16, lb_active, asname, 40);
    return Resolve(u"LgGroup", a, false);
}

int LgGroupSncSec(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group, VUN_UTF16* addr,
                  int addr_ln, uint16_t* port, VUN_UTF16* release, int release_ln, VUN_UTF16* sncname,
                  int sncname_ln, unsigned char* lb_active, VUN_UTF16* asname, int asname_ln) {
    LgIGroupArgs a = Base(mshost, msserv, group);
    SetOuts(a, addr, addr_ln, port, release, release_ln, lb_active, asname, asname_ln);
    return Resolve(u"LgGroupSncSec", WithSnc(a, sncname, sncname_ln), true);
}

// The same fixed sizes as in LgGroup, and sncname must have room for LG_SNC_LEN units.
int LgGroupSnc(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group, VUN_UTF16* addr,
               uint16_t* port, VUN_UTF16* release, VUN_UTF16* sncname, unsigned char* lb_active,
               VUN_UTF16* asname) {
    LgIGroupArgs a = Base(mshost, msserv, group);
    SetOuts(a, addr, 20, port, release, 16, lb_active, asname, 40);
    return Resolve(u"LgGroupSnc", WithSnc(a, sncname, LG_SNC_LEN), true);
}

// Goes to the lookup without ArgCheck: addr, port and sncname may be null, and a null group is
// refused in LgIGroupX. *details points into the cache and is not the caller's to free. It stays
// null when the favourite server answers, because only Choose sets it.
int LgGroupDetailsSec(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group,
                      VUN_UTF16* addr, int addr_ln, uint16_t* port, VUN_UTF16* release, int release_ln,
                      VUN_UTF16* sncname, int sncname_ln, unsigned char* lb_active, VUN_UTF16* asname,
                      int asname_ln, LG_LIST** details) {
    LgIGroupArgs a = Base(mshost, msserv, group);
    SetOuts(a, addr, addr_ln, port, release, release_ln, lb_active, asname, asname_ln);
    a.sncname = sncname;
    a.sncname_ln = sncname_ln;
    a.details = details;
    return LgIGroup(a);
}

int LgGroupDetails(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group, VUN_UTF16* addr,
                   uint16_t* port, VUN_UTF16* release, VUN_UTF16* sncname, unsigned char* lb_active,
                   VUN_UTF16* asname, LG_LIST** details) {
    return LgGroupDetailsSec(mshost, msserv, group, addr, 20, port, release, 16, sncname, LG_SNC_LEN,
                             lb_active, asname, 40, details);
}

namespace {
// The host-name front ends stop at their first failing check.
int ResolveHost(const VUN_UTF16* who, const LgIGroupArgs& a) {
    ArgCheck check(who, true);
    check.need(a.group, u"group = NULL").need(a.port, u"port = NULL").need(a.hostname, u"hostname = NULL");
    // The pointer check alone would let a zero length through, and Out would then leave the host
    // name empty without an error.
    check.need(a.hostname_ln != 0, u"hostname_ln = 0");
    if (const int rc = check.rc(__LINE__); rc != 0) return rc;
    return LgIGroup(a);
}
}  // namespace

// Returns a host name and port but no address. Kind 1 makes the reread switch load balancing off,
// so the favourite server answers.
int LgGroup4Gui(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group, VUN_UTF16* hostname,
                uint16_t hostname_ln, uint16_t* port, VUN_UTF16* sncname, int sncname_ln) {
    LgIGroupArgs a = WithSnc(Base(mshost, msserv, group), sncname, sncname_ln);
    a.port = port;
    a.hostname = hostname;
    a.hostname_ln = hostname_ln;
    a.kind = 1;
    return ResolveHost(u"LgGroup4Gui", a);
}

int LgGroup4Rfc(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group, VUN_UTF16* hostname,
                uint16_t hostname_ln, uint16_t* port, VUN_UTF16* sncname, int sncname_ln,
                unsigned char* lb_active, VUN_UTF16* asname, int asname_ln) {
    LgIGroupArgs a = WithSnc(Base(mshost, msserv, group), sncname, sncname_ln);
    a.port = port;
    a.lb_active = lb_active;
    a.asname = asname;
    a.asname_ln = asname_ln;
    a.hostname = hostname;
    a.hostname_ln = hostname_ln;
    // Kind 2 leaves the group's load balancing as it is, so a member server can answer; the kind
    // also goes into the cache search and the port conversion.
    a.kind = 2;
    return ResolveHost(u"LgGroup4Rfc", a);
}

// Runs a lookup with details and writes the result as text. With LGENOSNCACTIVEG the text is still
// written and the code returned; after other errors buf is left untouched.
int LgGroupDetails2Str(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group,
                       bool with_snc, VUN_UTF16* buf, int buf_ln, int* len) {
    if (len != nullptr) *len = 0;
    if (buf == nullptr) {
        strcpy_sU16(LgIErrTxt(), LG_ERRTXT_LEN, u"buf = NULL");
        return LGEINVAL;
    }
    if (group == nullptr) {
        strcpy_sU16(LgIErrTxt(), LG_ERRTXT_LEN, u"group = NULL");
        return LGEINVAL;
    }
    VUN_UTF16 addr[45] = {}, release[16] = {}, sncname[LG_SNC_LEN] = {}, asname[LG_ASNAME_LEN] = {},
              hostname[1025] = {};
    uint16_t port = 0;
    unsigned char lbActive = 0;
    LG_LIST* details = nullptr;
    LgIGroupArgs a = Base(mshost, msserv, group);
    SetOuts(a, addr, 45, &port, release, 16, &lbActive, asname, LG_ASNAME_LEN);
    if (with_snc) {
        a.sncname = sncname;
        a.sncname_ln = LG_SNC_LEN;
    }
    a.details = &details;
    a.hostname = hostname;
    a.hostname_ln = 1025;
    // The entry is copied under the lock: another thread may reuse the slot.
    LG_LIST entry{};
    LG_ASLIST_LB* servers = nullptr;
    int rc = 0;
    {
        // LgIGroupX is called directly, since LgIGroup would give up the lock before the entry
        // could be copied.
        LgLock lock(u"LgIGroup");
        if (lock.rc() != 0) return lock.rc();
        rc = LgIGroupX(a);
        if ((rc == 0 || rc == LGENOSNCACTIVEG) && details != nullptr) {
            entry = *details;
            // These pointers belong to the cache entry and may be freed once the lock is gone, so
            // the copy must not carry them.
            entry.mshost = entry.msserv = entry.fqn_host = nullptr;
            entry.aslist = nullptr;
            if (lbActive && details->count > 0) {
                // Without memory for the servers the text is still produced: the count is set to 0
                // and the server lines are left out.
                servers = static_cast<LG_ASLIST_LB*>(std::malloc(sizeof(LG_ASLIST_LB) * details->count));
                if (servers != nullptr)
                    std::memcpy(servers, details->aslist, sizeof(LG_ASLIST_LB) * details->count);
                else
                    entry.count = 0;
            }
        }
        if (lock.Release() != 0) {
            std::free(servers);
            return LGEINTERN2;
        }
    }
    // servers is still null on this path, as it is allocated only for the two codes let through
    // here.
    if (rc != 0 && rc != LGENOSNCACTIVEG) return rc;
    int used = 0;
    // Appends one piece and keeps used at buf_ln - 1 or less, whatever length is reported. With
    // buf_ln 10 and used 7, a piece of 5 gives min(12, 9) = 9, and later pieces are dropped. A
    // buf_ln of 0 or less writes nothing.
    auto put = [&](const VUN_UTF16* format, auto... args) {
        if (used >= buf_ln - 1) return;
        const int n = snprintfU16(buf + used, static_cast<size_t>(buf_ln - used), format, args...);
        if (n > 0) used = std::min(used + n, buf_ln - 1);
    };
    if (buf_ln > 0) buf[0] = 0;
    put(u"detailed informations for logon group %s", group);
    put(with_snc ? u" (with SNC)\n" : u"\n");
    put(u" ip adress = %s\n", addr);
    put(u" port = %d\n", static_cast<int>(port));
    put(u" release = %s\n", release);
    if (asname[0] != 0) put(u" application server name = %s\n", asname);
    if (hostname[0] != 0) put(u" application server hostname = %s\n", hostname);
    if (with_snc) put(u" sncname = %s\n", sncname);
    put(u"\n");
    put(lbActive ? u" extended load balance active\n" : u" extended load balance inactive\n");
    // Missing when the favourite server answered, because details is then null.
    if (details != nullptr) {
        VUN_UTF16 fav[32], t1[64], t2[64], t3[64];
        put(u"  group-id = %d\n", entry.group_id);
        put(u"  time to reread = %d\n", entry.time_reread);
        put(u"  logon reread = %d (%d)\n", entry.logon_reread, entry.logons_left);
        LgGetFavType(entry.fav_type, fav);
        put(u"  fav type = %s\n", fav);
        // The time limit alone: a first read at 1000 with 300 to reread gives 1300. Using up the
        // logons can bring the reread forward.
        const time_t next = entry.first_read_wall + entry.time_reread;
        put(u"  first read = %lu(%s)\n", static_cast<unsigned long>(entry.first_read_wall),
            LgITimeText(entry.first_read_wall, t1));
        put(u"  last read  = %lu(%s)\n", static_cast<unsigned long>(entry.last_read_wall),
            LgITimeText(entry.last_read_wall, t2));
        put(u"  next read  = %lu(%s)\n", static_cast<unsigned long>(next), LgITimeText(next, t3));
        const bool randomColumn = entry.count > 1;
        const bool diawpColumn = strcmpU16(fav, u"WEIGHTED_ROUND_ROBIN") == 0;
        put(u"  appl server (name [quality,deltaquality");
        if (randomColumn) put(u",random");
        if (diawpColumn) put(u",diawp");
        put(u"])\n");
        for (int i = 0; lbActive && servers != nullptr && i < entry.count; ++i) {
            const LG_ASLIST_LB& s = servers[i];
            put(u"    %s [%d,%d", s.asname, s.intg[LG_INTG_QUALITY], s.intg[LG_INTG_DELTA]);
            if (randomColumn) put(u",%d", s.random);
            // The division recovers the count from the negative delta: -1000 gives 10000, then 10;
            // -3000 gives 3333, then 3, as both divisions drop the remainder.
            if (diawpColumn) {
                // A delta of 0 (a weight above 10000) has no work-process count to show.
                if (s.intg[LG_INTG_DELTA] == 0)
                    put(u",-");
                else
                    put(u",%d", -10000000 / s.intg[LG_INTG_DELTA] / 1000);
            }
            put(u"]");
            if (s.use_ip) put(u" ([%s])", s.ip_text);
            if (with_snc)
                put(u" [%s]\n", s.snc_state != LG_SNC_NONE ? s.sncname : u"");
            else
                put(u"\n");
        }
        put(u"\n");
    }
    std::free(servers);
    // The length leaves out the terminator and is that of the text as cut to the buffer.
    if (len != nullptr) *len = used;
    return rc;
}
