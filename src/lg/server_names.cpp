// What the message server tells of a server beyond its list entry: its SNC
// name ("security key") by address or by name, its fully qualified host
// name, its instance name by address, and the next server to log on to for
// the special group; with the public SNC-name lookups.
#include <cstdlib>

#include "lg/lg_internal.h"
#include "ms/ms.h"
#include "names/names.h"
#include "ni/api/ni_calls.h"
#include "ni/route/route.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {
const VUN_UTF16 kServerNamesFile[] = u"server_names.cpp";

// Host and service texts to an address and a port: 0, or the NI code after
// the error line.
int ToAddress(const VUN_UTF16* who, const VUN_UTF16* host, const VUN_UTF16* serv, NI_NODEADDR* addr,
              uint16_t* port) {
    // The host is resolved first, so when the service then fails *addr is already filled; callers
    // must go by the return code.
    if (const int rc = NiHostToAddr(host, addr); rc != 0) {
        MsTrcErrAt(kServerNamesFile, __LINE__, u"%s: NiHostToAddr(%s) failed, (rc=%s)", who, host,
                   NiErrStr(rc));
        return rc;
    }
    if (const int rc = NiServToNo(serv, port); rc != 0) {
        MsTrcErrAt(kServerNamesFile, __LINE__, u"%s: NiServToNo(%s) failed, (rc=%s)", who, serv,
                   NiErrStr(rc));
        return rc;
    }
    return 0;
}
}  // namespace

// Finds the SNC name for an address and a service text. The result may be a code of the hook, of
// this layer or of the message server, so the callers here just compare it with 0.
int LgIGetSncname(VUN_UTF16** name, const VUN_UTF16* host, const VUN_UTF16* serv) {
    // An installed hook replaces the whole lookup, including the conversion of the texts.
    if (const LG_MSGETSNC_FN hook = lg_msgetsnc.load(); hook != nullptr) return hook(host, serv, name);
    NI_NODEADDR addr{};
    uint16_t port = 0;
    if (ToAddress(u"LgIGetSncname", host, serv, &addr, &port) != 0) return LGENILAYER;
    return MsGetSecurityKeyByIpAdr(&addr, port, name, 1, lg_timeout.load());
}

// Needs hadrstr and snrstr filled. The result is the state LgIChooseServer tests when SNC is asked
// for; for LG_SNC_NONE the record's sncname is not changed.
unsigned char LgIServerSncname(LG_ASLIST_LB* server) {
    VUN_UTF16* name = nullptr;
    // An empty name counts as no name, even if the lookup itself succeeded.
    if (LgIGetSncname(&name, server->hadrstr, server->snrstr) != 0 || name == nullptr || name[0] == 0)
        return LG_SNC_NONE;
    strncpy_sU16(server->sncname, LG_SNC_LB_LEN, name, LG_SNC_LEN);
    MsTrc(2, u"snc=%s\n", server->sncname);
    return LG_SNC_FOUND;
}

// Leaves the host name empty when the message server sends none or the query fails, so an empty
// text means "not known".
void LgIServerHostname(const LG_LIST* e, LG_ASLIST_LB* server) {
    server->hostname[0] = 0;
    if (!e->with_hostname) return;
    // The client's size leaves room for the terminator.
    const int rc =
        MsGetHostname4Servername(server->asname, server->hostname, LG_HOSTNAME_LEN - 1, 1, lg_timeout.load());
    if (rc != 0) {
        // Cleared once more, so that nothing a failed call may have written remains.
        server->hostname[0] = 0;
        VUN_UTF16 name[32];
        MsTrc(2, u"%s: MsGetHostname4Servername failed, rc=%s\n", u"LgIGroupRereadMs", MsErrorText(rc, name));
    }
}

// Renews the group's host name and port. The record owns fqn_host: the old text is freed first,
// and a null pointer afterwards means that no name is known.
void LgIGroupHostname(LG_LIST* e) {
    if (!e->with_hostname) return;
    std::free(e->fqn_host);
    e->fqn_host = static_cast<VUN_UTF16*>(std::calloc(LG_HOSTNAME_LEN, sizeof(VUN_UTF16)));
    // The old port is cleared along with the old name, so the two cannot come from different
    // answers if the query fails.
    e->fqn_port[0] = 0;
    if (e->fqn_host == nullptr) return;
    uint16_t port = 0;
    const int rc =
        MsGetHostname4GroupGui(e->group, e->fqn_host, LG_HOSTNAME_LEN - 1, &port, 1, lg_timeout.load());
    if (rc == 0) {
        snprintfU16(e->fqn_port, LG_SERV_LEN, u"%d", static_cast<int>(port));
        return;
    }
    VUN_UTF16 name[32];
    MsTrc(2, u"%s: MsGetHostname4GroupGui failed, rc=%s\n", u"LgIGroupRereadMs", MsErrorText(rc, name));
    // A failed query gives the buffer back, so that readers find null and not an empty or
    // half-written name.
    std::free(e->fqn_host);
    e->fqn_host = nullptr;
}

// Finds the instance name of the server at an address and port. The name buffer must hold
// LG_ASNAME_LEN units, and it is written just when the lookup succeeds and delivers a name.
int LgAdrPortToName(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* ipadr,
                    const VUN_UTF16* port, VUN_UTF16* name) {
    static const VUN_UTF16 who[] = u"LgAdrPortToName";
    const int argsRc = LgIArgsCheck(kServerNamesFile, __LINE__, who,
                                    {{ipadr == nullptr, u"ipadr = NULL"},
                                     {port == nullptr, u"port = NULL"},
                                     {name == nullptr, u"&name = NULL"}});
    if (argsRc != 0) return argsRc;
    if (const int rc = LgIAttach(mshost, msserv); rc != 0) {
        MsTrcErrAt(kServerNamesFile, __LINE__, u"%s: LgIAttach(rc=%d)", who, rc);
        return LGEMSLAYER;
    }
    NI_NODEADDR addr{};
    uint16_t servno = 0;
    if (ToAddress(who, ipadr, port, &addr, &servno) != 0) return LGEINVAL;
    VUN_UTF16* found = nullptr;
    // This code goes back to the caller unchanged, so the result can be a message server code as
    // well as one of this layer.
    const int rc = MsGetNameByIpAdr(&addr, servno, &found, 1, lg_timeout.load());
    if (rc == 0 && found != nullptr) strncpy_sU16(name, LG_ASNAME_LEN, found, LG_ASNAME_LEN - 1);
    LgIDetach(mshost, false);
    return rc;
}

// Asks the message server for the next server of the special group and fills those outputs the
// caller supplied. It works on an attachment that is already open; mshost and msserv serve the
// trace lines.
int LgIGetNextLogon(const LgIGroupArgs& a, const VUN_UTF16* mshost, const VUN_UTF16* msserv) {
    static const VUN_UTF16 who[] = u"LgIGetNextLogon";
    VUN_UTF16 host[LG_SHOWN_HOST_LEN];
    VUN_UTF16 logonName[32];
    // A caller that wants an SNC name is given a server from the SNC logon list.
    const int logon = a.sncname != nullptr ? MS_LOGON_DIAGS : MS_LOGON_DIAG;
    NI_NODEADDR addr{};
    uint16_t port = 0;
    const int rc = MsGetNextLogon(logon, nullptr, 0, &addr, &port, nullptr, 0, 1, lg_timeout.load());
    if (rc == MSOP_NOTSET) {
        LgIErrRecord(kServerNamesFile, __LINE__, who, LGENOSERVER);
        MsTrc(2, u"%s: no server with %s connected to message server (%s/%s)\n", who,
              MsLogonText(logon, logonName), LgIShownHost(mshost, host), msserv);
        return LGENOSERVER;
    }
    // Both codes show that the message server does not know this request, so the group is reported
    // as not found and not as a server failure.
    if (rc == MSOP_UNKNOWN_CLIENT || rc == MSOP_UNKNOWN_OPCODE) {
        LgIErrRecord(kServerNamesFile, __LINE__, who, LGEGRPNOTFOUND, LG_ANY_GROUP);
        MsTrc(2, u"%s: message server (%s/%s) doesn't support special logon group (%s)\n", who,
              LgIShownHost(mshost, host), msserv, MsErrorText(rc, logonName));
        return LGEGRPNOTFOUND;
    }
    if (rc != 0) {
        last_msrc.store(rc);
        LgIErrRecord(kServerNamesFile, __LINE__, who, LGEMSLAYER);
        MsTrc(2, u"%s: message server (%s/%s) returns error (%s)\n", who, LgIShownHost(mshost, host), msserv,
              MsErrorText(rc, logonName));
        return LGEMSLAYER;
    }
    // Its result is not needed: an empty release is answered all the same.
    VUN_UTF16 release[16] = {};
    MsAdGetProfileValue(u"VUN_RELEASE", release, 16);
    VUN_UTF16 addrText[LG_ADDR_LEN] = {};
    NiAddrToStr2(&addr, addrText, LG_ADDR_LEN, 0);
    // The address, release and port are written before the SNC lookup, so they may be filled even
    // when the call ends with LGENOSNCACTIVEG. The return code decides.
    if (a.addr != nullptr && a.addr_ln > 0) strcpy_sU16(a.addr, static_cast<size_t>(a.addr_ln), addrText);
    if (a.release != nullptr && a.release_ln > 0)
        strcpy_sU16(a.release, static_cast<size_t>(a.release_ln), release);
    if (a.port != nullptr) *a.port = port;
    MsTrc(2, u"%s: group=%s, addr=%s serv=%d release=%s\n", who, LG_ANY_GROUP, addrText,
          static_cast<int>(port), release);
    if (a.sncname == nullptr) return 0;
    VUN_UTF16 portText[LG_SERV_LEN];
    // LgIGetSncname takes the service as text, so the port is printed in decimal first.
    snprintfU16(portText, LG_SERV_LEN, u"%d", static_cast<int>(port));
    VUN_UTF16* snc = nullptr;
    if (const int src = LgIGetSncname(&snc, addrText, portText); src != 0 || snc == nullptr) {
        MsTrc(2, u"%s: LgIGetSncname failed (%d)\n", who, src);
        LgIErrRecord(kServerNamesFile, __LINE__, who, LGENOSNCACTIVEG, LG_ANY_GROUP);
        return LGENOSNCACTIVEG;
    }
    if (a.sncname_ln > 0) strcpy_sU16(a.sncname, static_cast<size_t>(a.sncname_ln), snc);
    MsTrc(2, u"%s: sncname = %s\n", who, snc);
    return 0;
}

// ======== SNC names of application servers

int LgISncAdr2(const VUN_UTF16* group, const VUN_UTF16* hostname, const VUN_UTF16* service,
               const VUN_UTF16* applsrv, const VUN_UTF16** group_host, const VUN_UTF16** group_serv,
               VUN_UTF16** sncname) {
    static const VUN_UTF16 who[] = u"LgISncAdr2";
    // The address to look up starts as the caller's and may be replaced by the group's below.
    const VUN_UTF16* host = hostname;
    const VUN_UTF16* serv = service;
    if (group != nullptr) {
        LG_CLLIST* list = nullptr;
        int count = 0;
        if (const int rc = LgIClList(&list, &count, group); rc != 0) {
            MsTrcErrAt(kServerNamesFile, __LINE__, u"%s: LgIClList (rc=%d)", who, rc);
            return rc;
        }
        const LG_CLLIST* entry = nullptr;
        // The first entry with exactly this name is taken; the list is not relied on to hold just
        // the group asked for.
        for (int i = 0; i < count && entry == nullptr; ++i)
            if (strcmpU16(list[i].group, group) == 0) entry = &list[i];
        if (entry == nullptr) {
            LgIErrRecord(kServerNamesFile, __LINE__, who, LGEGRPNOTFOUND, group);
            MsTrcErrAt(kServerNamesFile, __LINE__, u"%s: group <%s> not found in favorite list", who, group);
            return LGEGRPNOTFOUND;
        }
        // The outputs point into the list row and are not copies, so they last no longer than that
        // list.
        if (group_host != nullptr) *group_host = entry->addr;
        if (group_serv != nullptr) *group_serv = entry->serv;
        // The group's address is used for the lookup when both outputs were passed, which
        // LgGroupToAdrSnc insists on.
        if (group_host != nullptr && group_serv != nullptr) {
            host = entry->addr;
            serv = entry->serv;
        }
        MsTrc(2, u"group <%s> == <%s> <%s>\n", group, entry->addr, entry->serv);
    }
    int rc = 0;
    NI_NODEADDR addr{};
    uint16_t port = 0;
    const bool byAddress = host != nullptr && serv != nullptr;
    if (byAddress) {
        if (ToAddress(who, host, serv, &addr, &port) != 0) return LGEINVAL;
        rc = MsGetSecurityKeyByIpAdr(&addr, port, sncname, 1, lg_timeout.load());
    }
    // Runs after the lookup by address and replaces its code, so if a caller passes both, the
    // server name decides.
    if (applsrv != nullptr) rc = MsGetSecurityKeyByName(applsrv, sncname, 1, lg_timeout.load());
    if (rc == 0) {
        MsTrc(2, u"%s: sncname = <%s>\n", who, *sncname != nullptr ? *sncname : u"");
        return 0;
    }
    // The subject is written straight into the layer's error text: the group if there is one, else
    // the server name, else host and service. In that last case the lookup went by address, so
    // both texts are set.
    VUN_UTF16* subject = LgIErrTxt();
    if (group != nullptr)
        strncpy_sU16(subject, LG_ERRTXT_LEN, group, LG_ERRTXT_LEN - 1);
    else if (applsrv != nullptr)
        strncpy_sU16(subject, LG_ERRTXT_LEN, applsrv, LG_ERRTXT_LEN - 1);
    else
        snprintfU16(subject, LG_ERRTXT_LEN, u"%s / %s", host, serv);
    // The server is known but has no SNC name. Group callers get a code of their own, so that the
    // message can speak of the group.
    if (rc == MSOP_SECURITY_KEY_NOTSET || rc == MSOP_NOTSET) {
        const int code = group != nullptr ? LGENOSNCACTIVEG : LGENOSNCACTIVE;
        LgIErrRecord(kServerNamesFile, __LINE__, who, code, subject);
        return code;
    }
    if (rc == MSOP_UNKNOWN_CLIENT) {
        LgIErrRecord(kServerNamesFile, __LINE__, who, LGESRVNOTFOUND, subject);
        return LGESRVNOTFOUND;
    }
    // Codes without a meaning of their own here are traced in full, because the caller learns just
    // LGEINTERN.
    VUN_UTF16 name[32];
    if (applsrv != nullptr) {
        MsTrcErrAt(kServerNamesFile, __LINE__, u"%s: for %s failed, rc=%s", who, applsrv,
                   MsErrorText(rc, name));
    } else {
        // Shows the address that was really asked for, converted back from its binary form.
        VUN_UTF16 text[LG_ADDR_LEN] = {};
        NiAddrToStr2(&addr, text, LG_ADDR_LEN, 0);
        MsTrcErrAt(kServerNamesFile, __LINE__, u"%s: for %s / %d failed, rc=%s", who, text,
                   static_cast<int>(port), MsErrorText(rc, name));
    }
    return LGEINTERN;
}

// Puts an attach and a detach around LgISncAdr2. It takes no lock itself, since LgIAsListSnc calls
// it for each row while the public call already holds the lock.
int LgISncAdrX(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group,
               const VUN_UTF16* hostname, const VUN_UTF16* service, const VUN_UTF16* applsrv,
               const VUN_UTF16** group_host, const VUN_UTF16** group_serv, VUN_UTF16** sncname) {
    static const VUN_UTF16 who[] = u"LgISncAdrX";
    if (const int rc = LgIAttach(mshost, msserv); rc != 0) {
        MsTrcErrAt(kServerNamesFile, __LINE__, u"%s: LgIAttach(rc=%d)", who, rc);
        // The attach code is traced, but the caller gets the general LGEMSLAYER.
        return LGEMSLAYER;
    }
    const int rc = LgISncAdr2(group, hostname, service, applsrv, group_host, group_serv, sncname);
    LgIDetach(mshost, false);
    return rc;
}

namespace {
// The locked way in for the three public lookups, which differ in the arguments they leave null.
int LgISncAdr(const VUN_UTF16* who, const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group,
              const VUN_UTF16* hostname, const VUN_UTF16* service, const VUN_UTF16* applsrv,
              const VUN_UTF16** group_host, const VUN_UTF16** group_serv, VUN_UTF16** sncname) {
    LgLock lock(who);
    if (lock.rc() != 0) return lock.rc();
    const int rc =
        LgISncAdrX(mshost, msserv, group, hostname, service, applsrv, group_host, group_serv, sncname);
    // From here on ServerRows reads the flag as false and sends no J2EE queries, until something
    // sets it again. This happens after failed lookups too.
    lg_getj2ee.store(false);
    return lock.Release() != 0 ? LGEINTERN2 : rc;
}

// Treats a null pointer and a text of length zero alike; null is tested first, so s[0] is not read
// through it.
bool Empty(const VUN_UTF16* s) { return s == nullptr || s[0] == 0; }
}  // namespace

// Looks up a group's address and SNC name in one call. The returned host and service texts belong
// to the group list, so the caller must not free them and should copy what it keeps.
int LgGroupToAdrSnc(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const void*, const VUN_UTF16* group,
                    const VUN_UTF16** hostname, const VUN_UTF16** service, VUN_UTF16** sncname) {
    static const VUN_UTF16 who[] = u"LgGroupToAdrSnc";
    const int argsRc = LgIArgsCheck(kServerNamesFile, __LINE__, who,
                                    {{hostname == nullptr, u"&hostname = NULL"},
                                     {service == nullptr, u"&service = NULL"},
                                     {sncname == nullptr, u"&sncname = NULL"},
                                     {group == nullptr, u"group = NULL"}});
    if (argsRc != 0) return argsRc;
    return LgISncAdr(who, mshost, msserv, group, nullptr, nullptr, nullptr, hostname, service, sncname);
}

// The lookup by address. Empty texts are refused like null ones, before the lock is taken and the
// message server is asked.
int LgAdrToSncName(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const void*, const VUN_UTF16* hostname,
                   const VUN_UTF16* service, VUN_UTF16** sncname) {
    static const VUN_UTF16 who[] = u"LgAdrToSncName";
    const int argsRc = LgIArgsCheck(kServerNamesFile, __LINE__, who,
                                    {{Empty(hostname), u"hostname = NULL"},
                                     {Empty(service), u"service = NULL"},
                                     {sncname == nullptr, u"&sncname = NULL"}});
    if (argsRc != 0) return argsRc;
    return LgISncAdr(who, mshost, msserv, nullptr, hostname, service, nullptr, nullptr, nullptr, sncname);
}

// The lookup by server name: host and service stay null, so LgISncAdr2 skips the address
// conversion and goes straight to the query by name.
int LgApplSrvSncname(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const void*, const VUN_UTF16* applsrv,
                     VUN_UTF16** sncname) {
    static const VUN_UTF16 who[] = u"LgApplSrvSncname";
    const int argsRc =
        LgIArgsCheck(kServerNamesFile, __LINE__, who,
                     {{applsrv == nullptr, u"applsrv = NULL"}, {sncname == nullptr, u"&sncname = NULL"}});
    if (argsRc != 0) return argsRc;
    return LgISncAdr(who, mshost, msserv, nullptr, nullptr, nullptr, applsrv, nullptr, nullptr, sncname);
}
