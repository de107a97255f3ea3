// The logon-group layer: which application server a logon group of a message
// server should use, with the group cache, the load-balancing choice among
// the group's servers, the groups' records in the message server's admin
// storage, and the layer's state and error codes.
//
// Results are int codes: 0 (VUN_O_K) or a negative LGE* code; a few calls
// hand another layer's code through unchanged (said at each). Text is
// zero-terminated UTF-16 unless a field's size says otherwise.
//
// Threads: every public call that talks to the message server holds the
// layer mutex lg_mtx for its whole run; the group cache, the list rings and
// the message-server attachment live under it. The mutex is statically
// initialised, so the first call of any thread may lock it. The error scratch
// text is per thread.
//
// Sections: codes and sizes; records; state, parameters and errors; the
// group cache and the load-balancing choice; group records from admin
// storage; admin-storage replies.
#pragma once

#include <cstdint>
#include <ctime>

#include "ni/nicodes.h"
#include "runtime/u16types.h"

// ======== codes and sizes

// 0 is VUN_O_K (ni/nicodes.h).
#define LG_RETURN_CODES(X)  \
    X(LGEINTERN, -1)        \
    X(LGENOMEM, -2)         \
    X(LGEINVAL, -3)         \
    X(LGETIMEOUT, -4)       \
    X(LGENOSNCACTIVE, -5)   \
    X(LGEGRPNOTFOUND, -6)   \
    X(LGESRVNOTFOUND, -7)   \
    X(LGENOSERVER, -8)      \
    X(LGENOGROUPS, -9)      \
    X(LGENOSNCACTIVEG, -10) \
    X(LGENOENT, -11)        \
    X(LGEACCESSDENIED, -12) \
    X(LGEINTERN2, -13)      \
    X(LGENORFC, -14)        \
    X(LGEMSLAYER, -101)     \
    X(LGENILAYER, -102)

#define LG_ENUMERATOR(name, value) name = value,
enum : int { LG_RETURN_CODES(LG_ENUMERATOR) };

// Parameters of LgSetParam / LgGetParam, with their defaults.
enum : unsigned char {
    LG_PARAM_TIMEOUT = 1,
    LG_PARAM_LB_TIMEOUT = 2,
    LG_PARAM_LB_REQUESTS = 3,
    LG_PARAM_LB_CACHE_TIMEOUT = 4
};
inline constexpr int LG_DEFAULT_TIMEOUT = 10000;           // ms, every message-server wait
inline constexpr int LG_DEFAULT_LB_TIMEOUT = 60000;        // ms, kept for LgGetParam only
inline constexpr int LG_DEFAULT_LB_REQUESTS = 1000;        // kept for LgGetParam only
inline constexpr int LG_DEFAULT_LB_CACHE_TIMEOUT = 60000;  // ms a cached group stands in

// Field capacities in units, terminator included.
inline constexpr int LG_GROUP_LEN = 21;
inline constexpr int LG_ADDR_LEN = 46;
inline constexpr int LG_SERV_LEN = 12;
inline constexpr int LG_REL_LEN = 5;
inline constexpr int LG_ASNAME_LEN = 41;
inline constexpr int LG_HNAME_LEN = 33;
inline constexpr int LG_SNAME_LEN = 21;
inline constexpr int LG_VUNSERV_LEN = 41;
inline constexpr int LG_SNC_LEN = 256;
inline constexpr int LG_SNC_LB_LEN = 257;
inline constexpr int LG_HOSTNAME_LEN = 1024;
inline constexpr int LG_IPTEXT_LEN = 42;  // 40 units of the stored text, '0' after it, a terminator
inline constexpr int LG_KEY_LEN = 20;     // admin-storage keys
inline constexpr int LG_TEXT_LEN = 40;    // short-text values
inline constexpr int LG_LTEXT_LEN = 200;  // long-text values
inline constexpr int LG_CACHE_SIZE = 32;  // groups in the cache
inline constexpr int LG_RING_SIZE = 128;  // lists of one kind that stay valid
inline constexpr int LG_CHUNK = 290;      // entries per bulk-read request

// The special group that asks the message server for the next logon.
inline constexpr const VUN_UTF16* LG_ANY_GROUP = u"_A_N_Y_";

// ======== records

// One logon group as the lists give it.
struct LG_CLLIST {
    VUN_UTF16 group[LG_GROUP_LEN];
    VUN_UTF16 addr[LG_ADDR_LEN];    // address text of the group's favourite server
    VUN_UTF16 serv[LG_SERV_LEN];    // its port as decimal text
    VUN_UTF16 release[LG_REL_LEN];  // at most 3 characters
};
struct LG_CLLIST_SNC : LG_CLLIST {
    VUN_UTF16 sncname[LG_SNC_LEN];
};

// One application server as the lists give it.
struct LG_ASLIST {
    VUN_UTF16 asname[LG_ASNAME_LEN];
    VUN_UTF16 hname[LG_HNAME_LEN];  // host name as the server list gives it
    VUN_UTF16 hadrstr[LG_ADDR_LEN];
    VUN_UTF16 sname[LG_SNAME_LEN];
    VUN_UTF16 snrstr[LG_SERV_LEN];
    VUN_UTF16 vunserv[LG_VUNSERV_LEN];  // message types and system services as text
};
struct LG_ASLIST_SNC : LG_ASLIST {
    VUN_UTF16 sncname[LG_SNC_LEN];
};

// Elements of a server's integer record in admin storage that the choice reads.
enum : int { LG_INTG_QUALITY = 5, LG_INTG_DELTA = 7, LG_INTG_GROUP_MASK = 8, LG_INTG_DIA_WP = 9 };
// snc_state of a server entry.
enum : unsigned char { LG_SNC_NONE = 0, LG_SNC_FOUND = 1, LG_SNC_NOT_ASKED = 2 };

// One server of a cached group, with its load-balancing data.
struct LG_ASLIST_LB : LG_ASLIST {
    int intg[10];
    VUN_UTF16 ip_text[LG_IPTEXT_LEN];  // the server's short text, "0" when it has none
    unsigned char use_ip;              // ip_text was found
    int random;                        // 1..1000, drawn at the last reread
    unsigned char snc_state;
    VUN_UTF16 sncname[LG_SNC_LB_LEN];
    VUN_UTF16 hostname[LG_HOSTNAME_LEN];  // fully qualified, empty when not fetched
};

// One group of the cache (lglist), and the entry kind of LgClListLb. Ages
// are seconds of the layer's monotonic clock (LgINow); the _wall stamps are
// the same moments as calendar time, for traces and reports.
struct LG_LIST {
    unsigned char in_use;
    unsigned char lb_active;  // load-balanced group
    VUN_UTF16* mshost;        // owned copy: the message server the entry was read from
    VUN_UTF16* msserv;        // owned copy of its service text: the key of router entries
    uint16_t servno;          // service number; for router strings the traced character sum
    unsigned char with_hostname;
    VUN_UTF16 group[LG_GROUP_LEN];
    VUN_UTF16 addr[LG_ADDR_LEN];
    VUN_UTF16 serv[LG_SERV_LEN];
    VUN_UTF16 release[LG_REL_LEN];
    int time_reread;  // seconds after first_read
    int logons_left;
    int logon_reread;
    int group_id;
    int fav_type;
    int64_t first_read;
    int64_t last_read;
    int64_t outdated_since;  // 0, or since when the entry stands in as fallback
    time_t first_read_wall;
    time_t last_read_wall;
    // Servers in aslist. A group without servers may hold one uncounted
    // entry there: its favourite server's kept instance and SNC names.
    int count;
    int vhost;
    VUN_UTF16* fqn_host;  // owned, LG_HOSTNAME_LEN units, or null
    VUN_UTF16 fqn_port[LG_SERV_LEN];
    int kind;              // 0 plain, 1 GUI, 2 RFC
    LG_ASLIST_LB* aslist;  // owned
};

// Admin-storage entries as the layer hands them out. A key shorter than 20
// units is terminated; one of 20 is not. Text values: in text mode without
// trailing blanks, terminated when shorter than 40 units; in raw mode the 40
// units exactly as stored.
struct LG_INTG_ENTRY {
    VUN_UTF16 key[LG_KEY_LEN];
    int intg[10];
};
struct LG_TEXT_ENTRY {
    VUN_UTF16 key[LG_KEY_LEN];
    VUN_UTF16 text[LG_TEXT_LEN];
};
static_assert(sizeof(LG_TEXT_ENTRY) == 120);
struct LG_LTEXT_ENTRY {
    VUN_UTF16 key[LG_KEY_LEN];
    VUN_UTF16 ltext[LG_LTEXT_LEN];
};

// ======== state, parameters and errors

// Parameters: LG_PARAM_*; the value takes effect at the next use (also on a
// kept attachment). An unknown id: -3 with the error recorded. No lock.
int LgSetParam(unsigned char id, int value);
int LgGetParam(unsigned char id, int* value);

// The code's name ("LGEINVAL") copied into buf (16 units) and returned as a
// constant; an unknown code as decimal in buf, which is returned.
const VUN_UTF16* LgErrorText(int rc, VUN_UTF16* buf);
// The code's message format ("Group %s not found"); "unknown error" for 0
// and unknown codes.
const VUN_UTF16* LgTxt(int rc);
// Makes the calling thread's error information describe rc: -101 and -102
// let the message-server client and NI record their last codes, and so does
// the client for a code of its own that the thread's last call handed back
// unchanged (LgGetSID, the GUI and RFC lists); otherwise a record from
// elsewhere, or the layer's own record of rc, is kept, and else the layer
// records rc with "?" for its placeholders (-4 shows lg_timeout).
void LgErrSet(int rc);
// Does nothing: 0.
int LgReset();
// The thread's error information printed into buf (len at least 500): 0;
// -1 with buf emptied when the thread has none; -3 (buf untouched) for a
// null buf or a smaller len.
int LgGroupErrmsg(VUN_UTF16* buf, int len);
// Stores on and returns it; server lists then ask each server for a J2EE
// logon. No lock.
bool LgGetJ2eeInfo(bool on);

// Hooks of a host program that runs the layer inside a message server; each
// setter also switches the layer to internal mode. Nothing in this library
// sets them. LG_MSLIST_FN replaces the server list (and makes admin-storage
// requests run locally); the others replace one acceptance test or lookup.
using LG_MSLIST_FN = int (*)(void** list, int* count, int a, int b, int c, int d);
using LG_MSCHKVHOST_FN = int (*)(const LG_ASLIST_LB* server, int vhost, int vhost2, int quality);
using LG_MSCHKVHOST2_FN = int (*)(const VUN_UTF16* addr, const VUN_UTF16* serv, int vhost, int vhost2);
using LG_MSGETSNC_FN = int (*)(const VUN_UTF16* host, const VUN_UTF16* serv, VUN_UTF16** sncname);
using LG_MSGETNAME_FN = int (*)(const VUN_UTF16* addr, const VUN_UTF16* serv, VUN_UTF16* name);
void LgMsGetList(LG_MSLIST_FN fn, const VUN_UTF16* name);
void LgMsSetMsChkVhost(LG_MSCHKVHOST_FN fn, const VUN_UTF16* name);
void LgMsSetMsChkVhost2(LG_MSCHKVHOST2_FN fn, const VUN_UTF16* name);
void LgMsGetSnc(LG_MSGETSNC_FN fn, const VUN_UTF16* name);
void LgMsGetNameByIpadr(LG_MSGETNAME_FN fn, const VUN_UTF16* name);

// ======== the attachment
//
// One message server at a time: a call that names one (host, service)
// logs in at its start and out at its end; LgAttach keeps a connection for
// the calls that name none, until LgDetach. The client's time-outs follow
// lg_timeout. A connection the client dropped is logged in again with the
// stored pair at the next call.

// Starts the message-server client: 0, or -100 when NI cannot start.
int LgInit(bool trace);
// Replaces any attachment by one to mshost/msserv: 0, -3 (a missing
// argument), -2, -101 (the login failed; the client's code in last_msrc).
int LgAttach(const VUN_UTF16* mshost, const VUN_UTF16* msserv);
// TLS for the layer's logins (MsSetSSLParam): ssl above 0 on, auth_type for
// the TLS start, cert_path the credential (the first path given stays for
// the process; none later keeps it). The layer asks for TLS at every login
// it makes from then on, a login again after a dropped connection
// included, until a call with ssl 0; a connection already open stays as it
// is. 0, or -101 with the client's code in last_msrc (no path yet, another
// path than the first). Takes lg_mtx.
int LgSetSSLParam(int ssl, int auth_type, VUN_UTF16* cert_path);
// Reloads the TLS credential when its files changed (MsReloadCert): 0; -101
// when the TLS layer failed (last_msrc MSESSLLAYER); -3 for any other code,
// as before a TLS login made the credential. No lock.
int LgReloadCert();
// Logs out and forgets the pair: 0.
int LgDetach();
// true with the stored pair (pointers into the layer, valid until the next
// attach or detach) while a message server is named.
bool LgIsAttached(VUN_UTF16** mshost, VUN_UTF16** msserv);

// ======== admin storage
//
// One entry under a key of at most 20 units (longer keys are cut): ten
// integers or a short text of 40 units. Each call attaches to the named
// message server (null host and service: the LgAttach connection, kept) and
// holds lg_mtx. 0; -3 a missing value or an empty key (nothing sent); -11
// no such entry; -12 the storage refused a change; -1 another storage code;
// -101 the exchange failed (the thread's error information tells a
// time-out); -13 the mutex; or the attach's code.
int LgGetInteger(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, int* intg);
int LgSetInteger(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, const int* intg);
int LgDelInteger(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key);
// The value without trailing blanks into text of 40 units (Sec: capacity
// units); a value that does not fit leaves text empty, result 0.
int LgGetShortText(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, VUN_UTF16* text);
int LgGetShortTextSec(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, VUN_UTF16* text,
                      int capacity);
// text: a field of 40 units, sent as it is.
int LgSetShortText(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key,
                   const VUN_UTF16* text);
int LgDelShortText(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key);
// The same with key and value in one entry (a key of 20 units needs no terminator).
int LgGetInteger2(const VUN_UTF16* mshost, const VUN_UTF16* msserv, LG_INTG_ENTRY* entry);
int LgGetShortText2(const VUN_UTF16* mshost, const VUN_UTF16* msserv, LG_TEXT_ENTRY* entry);
// Every entry of a kind as a malloc'd array for the caller (none for no
// entries): integers; short texts without trailing blanks; short texts raw
// (the groups' records among them); all three kinds. On failure none and
// 0: -3 a missing output (those before it are cleared), -101, the attach's
// code.
int LgGetAllInteger(const VUN_UTF16* mshost, const VUN_UTF16* msserv, int* count, LG_INTG_ENTRY** entries);
int LgGetAllShortText(const VUN_UTF16* mshost, const VUN_UTF16* msserv, int* count, LG_TEXT_ENTRY** entries);
int LgGetAllLogonGroups(const VUN_UTF16* mshost, const VUN_UTF16* msserv, int* count,
                        LG_TEXT_ENTRY** entries);
int LgGetAllAdm(const VUN_UTF16* mshost, const VUN_UTF16* msserv, int* intg_no, LG_INTG_ENTRY** intg,
                int* text_no, LG_TEXT_ENTRY** text, int* ltext_no, LG_LTEXT_ENTRY** ltext);
// Asks the message server to dump its admin storage (on its side): 0; -12
// when any reply record carries an error; -1, -4, -101, the attach's code.
// The attachment stays.
int LgDumpAdm(const VUN_UTF16* mshost, const VUN_UTF16* msserv);

// ======== group resolution
//
// Which application server a group of a message server should use. Each
// call takes lg_mtx, attaches (null host and service: the LgAttach
// connection), answers from the group cache or reads the group again, and
// detaches. A load-balanced group answers from the choice among its member
// servers; any other group through its favourite server. While the message
// server fails, a group read before answers from the cache with 0 for
// lg_lb_cache_timeout after the first failure. Outputs left null are not
// written; texts are cut to their lengths (units, terminator included).
// Results: 0; -3 a missing argument (the last failing one is recorded, the
// first for LgGroup4Gui and LgGroup4Rfc); -6 a group of more than 20
// characters or none by that name; -8 no server (the port plus 100 also
// when it leaves 16 bits); -10 no server with an SNC name; -4, -101 the
// message server; -102 a service that does not convert; -13 the mutex.
// GUI lookups (LgGroup4Gui) always read the group again; RFC lookups
// (LgGroup4Rfc) hand out the server's port plus 100, its gateway.
int LgGroup(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group, VUN_UTF16* addr,
            uint16_t* port, VUN_UTF16* release, unsigned char* lb_active, VUN_UTF16* asname);
int LgGroupSec(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group, VUN_UTF16* addr,
               int addr_ln, uint16_t* port, VUN_UTF16* release, int release_ln, unsigned char* lb_active,
               VUN_UTF16* asname, int asname_ln);
int LgGroupSnc(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group, VUN_UTF16* addr,
               uint16_t* port, VUN_UTF16* release, VUN_UTF16* sncname, unsigned char* lb_active,
               VUN_UTF16* asname);
int LgGroupSncSec(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group, VUN_UTF16* addr,
                  int addr_ln, uint16_t* port, VUN_UTF16* release, int release_ln, VUN_UTF16* sncname,
                  int sncname_ln, unsigned char* lb_active, VUN_UTF16* asname, int asname_ln);
// vhost (-1 none) is part of the cache key; both go to the host's hooks.
int LgGroupV(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group, int vhost, int vhost2,
             VUN_UTF16* addr, int addr_ln, uint16_t* port, VUN_UTF16* release, int release_ln,
             unsigned char* lb_active, VUN_UTF16* asname, int asname_ln);
int LgGroupSncV(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group, int vhost,
                int vhost2, VUN_UTF16* addr, int addr_ln, uint16_t* port, VUN_UTF16* release, int release_ln,
                VUN_UTF16* sncname, int sncname_ln, unsigned char* lb_active, VUN_UTF16* asname,
                int asname_ln);
// details: the group's cache entry after a load-balanced answer (else null),
// valid only while nothing else uses the layer. No argument checks.
int LgGroupDetails(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group, VUN_UTF16* addr,
                   uint16_t* port, VUN_UTF16* release, VUN_UTF16* sncname, unsigned char* lb_active,
                   VUN_UTF16* asname, LG_LIST** details);
int LgGroupDetailsSec(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group,
                      VUN_UTF16* addr, int addr_ln, uint16_t* port, VUN_UTF16* release, int release_ln,
                      VUN_UTF16* sncname, int sncname_ln, unsigned char* lb_active, VUN_UTF16* asname,
                      int asname_ln, LG_LIST** details);
int LgGroup4Gui(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group, VUN_UTF16* hostname,
                uint16_t hostname_ln, uint16_t* port, VUN_UTF16* sncname, int sncname_ln);
int LgGroup4Rfc(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group, VUN_UTF16* hostname,
                uint16_t hostname_ln, uint16_t* port, VUN_UTF16* sncname, int sncname_ln,
                unsigned char* lb_active, VUN_UTF16* asname, int asname_ln);
// The group resolved and described in buf (cut within buf_ln units; *len
// the units written). -3 for a null buf or group (not recorded); the
// lookup's failure; 0, or -10 with the report written all the same.
int LgGroupDetails2Str(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group,
                       bool with_snc, VUN_UTF16* buf, int buf_ln, int* len);

// ======== group lists

// The logon groups of a message server as a list of the layer's ring (see
// the group records below): plain, or as cache entries with their
// load-balancing data. 0 (no list for none); -3 a missing output; -1 the
// storage; -101 (LgClListLb); the attach's code. The attachment they made
// stays.
int LgClList(const VUN_UTF16* mshost, const VUN_UTF16* msserv, LG_CLLIST** cllist, int* clcount);
int LgClListLb(const VUN_UTF16* mshost, const VUN_UTF16* msserv, LG_LIST** cllist, int* clcount);
// With each group's SNC name (empty where the message server has none).
int LgClListSnc(const VUN_UTF16* mshost, const VUN_UTF16* msserv, LG_CLLIST_SNC** cllist, int* clcount);

// The SNC name of a server ("security key"): of the server a group's record
// names (with that record's address and service: pointers into a group list
// of the ring), of the server at a host and service, or of a server by
// name. *sncname points into the message-server client's buffer of its
// kind, valid until its next lookup of that kind. The third argument is
// not read. 0; -3 a missing argument (the last one checked is recorded) or
// a host or service that does not convert (not recorded); -5 no SNC name
// for the server, -10 for the group's; -6 no such group; -7 no such
// server; -1 another failure (a time-out among them); -101 the attach; -13.
int LgGroupToAdrSnc(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const void* unused,
                    const VUN_UTF16* group, const VUN_UTF16** hostname, const VUN_UTF16** service,
                    VUN_UTF16** sncname);
int LgAdrToSncName(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const void* unused,
                   const VUN_UTF16* hostname, const VUN_UTF16* service, VUN_UTF16** sncname);
int LgApplSrvSncname(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const void* unused,
                     const VUN_UTF16* applsrv, VUN_UTF16** sncname);

// The system ID (at most 8 characters, at most sid_ln - 1 of them kept;
// empty after a failure): 0 or the message-server client's code unchanged;
// -3 for a null sid or sid_ln below 8 (not recorded); -13.
int LgGetSID(const VUN_UTF16* mshost, const VUN_UTF16* msserv, VUN_UTF16* sid, int sid_ln);

// ======== server lists
//
// The application servers of a message server as server records, and its
// logon groups; either list may be left out (null). Lists belong to the
// layer and stay valid for LG_RING_SIZE further lists of their kind. 0; -3
// a list without its count; -4 the list did not come in time; -101; -2.
int LgApplSrvInfo(const VUN_UTF16* mshost, const VUN_UTF16* msserv, LG_ASLIST** aslist, int* ascount,
                  LG_CLLIST** cllist, int* clcount);
// The same with SNC names: each server's by its address, each group's by
// its favourite server's (empty where there is none).
int LgApplSrvInfoWithSnc(const VUN_UTF16* mshost, const VUN_UTF16* msserv, LG_ASLIST_SNC** aslist,
                         int* ascount, LG_CLLIST_SNC** cllist, int* clcount);
// 1 when srvname is in the server list, 0 when not or when the list could
// not be read (*rc the code), -13 the mutex.
signed char LgApplSrvAvailable(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* srvname,
                               int* rc);
// The servers of a load-balanced group in their load-balancing order, as a
// malloc'd array for the caller (who frees it). -14 for a group without
// load balancing, -3 for one without servers, the lookup's codes.
int LgApplSrvList4Group(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group,
                        LG_ASLIST** aslist, int* ascount);

// ======== group cache and load-balancing choice

// Favourite-type name of a group's fav_type into buf (at least 21 units),
// returned; a null buf gives "". 0..100 "BEST", 101..200 "RANDOM", 202
// "WEIGHTED_ROUND_ROBIN", 201 and 203..255 "ROUND_ROBIN", others decimal.
const VUN_UTF16* LgGetFavType(int type, VUN_UTF16* buf);
// Drops every cached group: 0. Takes lg_mtx.
int LgGroupReread();
// Drops the first cached entry of group for the message server (either may
// be null: any): 0 also when none matches; -3 for a null group or a service
// that does not convert. Takes lg_mtx.
int LgGroupFree(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group);

// ======== group records from admin storage

// The list rings: a list handed out belongs to the layer and stays valid
// until LG_RING_SIZE further lists of its kind were made.

// ======== server and group lists for GUI and RFC callers
//
// Servers and groups with a host name, a port and an SNC name, as malloc'd
// arrays for the caller: the message server's own lists when it sends host
// names, else built from the layer's lists with the address as host name.
// GUI callers get a server's dispatcher port, RFC callers its gateway port
// (plus 100). 0 (no array for none); -3 a missing output; -4; -101; -2; the
// client's code when it cannot tell whether host names are sent; the
// attach's code.
struct MS_ASENTRY2;
struct MS_CLENTRY2;
int LgApplSrvList4Gui(const VUN_UTF16* mshost, const VUN_UTF16* msserv, MS_ASENTRY2** aslist, int* ascount);
int LgApplSrvList4Rfc(const VUN_UTF16* mshost, const VUN_UTF16* msserv, MS_ASENTRY2** aslist, int* ascount);
int LgGroupList4Gui(const VUN_UTF16* mshost, const VUN_UTF16* msserv, MS_CLENTRY2** grplist, int* grpcount);
int LgGroupList4Rfc(const VUN_UTF16* mshost, const VUN_UTF16* msserv, MS_CLENTRY2** grplist, int* grpcount);
