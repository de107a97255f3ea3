// What the files of the logon-group layer share: its state, its error
// records and traces, and the internal forms (prefix LgI) that run under
// lg_mtx.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "admin/admin.h"
#include "lg/lg.h"
#include "ms/ms_trace.h"
#include "process/errinfo.h"
#include "process/thr.h"

struct MSXXLIST;

// ======== state

inline constexpr const VUN_UTF16* kLgComponent = u"LG";
inline constexpr int kLgErrVersion = 5;

// The layer mutex: statically initialised, never destroyed.
extern THR_MUTEX lg_mtx;

// Parameters (LgSetParam); read at every use.
extern std::atomic<int> lg_timeout;
extern std::atomic<int> lg_lb_timeout;
extern std::atomic<int> lg_lb_requests;
extern std::atomic<int> lg_lb_cache_timeout;

// The last failing codes of the message-server client and of NI, for LgErrSet.
extern std::atomic<int> last_msrc;
extern std::atomic<int> last_nirc;
extern std::atomic<bool> lg_getj2ee;

// Hooks (LgMsGetList and its siblings) and the internal-mode switch.
extern std::atomic<LG_MSLIST_FN> lg_mslist;
extern std::atomic<LG_MSCHKVHOST_FN> lg_mschkvhost;
extern std::atomic<LG_MSCHKVHOST2_FN> lg_mschkvhost2;
extern std::atomic<LG_MSGETSNC_FN> lg_msgetsnc;
extern std::atomic<LG_MSGETNAME_FN> lg_msgetname;
extern std::atomic<bool> lg_client_is_msgserver;

// A message-server code that a call hands back unchanged, marked for the
// calling thread until its next locked call: LgErrSet then lets the client
// describe it, as the same number is another failure among the layer's
// codes. Returns rc.
int LgIMsCodeOut(int rc);

// The calling thread's scratch text for an error message's argument.
inline constexpr int LG_ERRTXT_LEN = 256;
VUN_UTF16* LgIErrTxt();
// The server-list hook's name as its setter gave it (its failure line shows it).
extern VUN_UTF16 lg_mslistname[LG_ERRTXT_LEN];

// lg_mtx for a scope. rc() is the mutex step's code; a failure has been
// recorded (-13 under who) and the holder does not own the mutex.
class LgLock {
public:
    explicit LgLock(const VUN_UTF16* who);
    ~LgLock();
    LgLock(const LgLock&) = delete;
    LgLock& operator=(const LgLock&) = delete;
    int rc() const { return rc_; }
    // Unlocks now: 0, or -13 recorded (the caller drops its result).
    int Release();

private:
    const VUN_UTF16* who_;
    int rc_ = 0;
    bool held_ = false;
};

// 0: lg_mtx is set up once, statically.
int LgIInitMtx();

// ======== the attachment (run under lg_mtx)

// Stores copies of the pair, freeing the old ones first: 0; -3 for a missing
// one; -2. Both none after a failure.
int LgIAllocAdm(const VUN_UTF16* mshost, const VUN_UTF16* msserv);
// Makes sure the connection to the named (or, with null, the stored)
// message server is logged in; a connection the client dropped is logged in
// again. 0; -3; -2; -101.
int LgIAttach(const VUN_UTF16* mshost, const VUN_UTF16* msserv);
// After a call: with a host the full detach; with none the connection stays
// unless force (the pair is kept). 0.
int LgIDetach(const VUN_UTF16* mshost, bool force);
// The internal forms of the admin-storage calls.
int LgIGetInteger(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, int* intg);
int LgIGetShortText(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, VUN_UTF16* text,
                    int capacity);
int LgISetInteger(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, const int* intg);
int LgISetShortText(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key,
                    const VUN_UTF16* text);
int LgIGetAllInteger(const VUN_UTF16* mshost, const VUN_UTF16* msserv, int* count, LG_INTG_ENTRY** entries);
int LgIGetAllShortText(const VUN_UTF16* mshost, const VUN_UTF16* msserv, bool raw, int* count,
                       LG_TEXT_ENTRY** entries);
int LgIGetAllAdm(const VUN_UTF16* mshost, const VUN_UTF16* msserv, int* intg_no, LG_INTG_ENTRY** intg,
                 int* text_no, LG_TEXT_ENTRY** text, int* ltext_no, LG_LTEXT_ENTRY** ltext);
int LgIDelEntry(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* key, int mode,
                const VUN_UTF16* who);

// ======== error records and traces

// Records rc in the thread's error information: component "LG", version 5,
// the source file and line, LgTxt(rc) filled with the arguments, the
// operation's name as detail.
template <class... A>
void LgIErrRecord(const VUN_UTF16* file, int line, const VUN_UTF16* who, int rc, A... args) {
    ErrSet(kLgComponent, kLgErrVersion, file, line, LgTxt(rc), rc, u"%s", args..., who);
}
// The argument check's record: "<name> = NULL" into errtxt, -3 recorded. -3.
int LgIArgFail(const VUN_UTF16* file, int line, const VUN_UTF16* who, const VUN_UTF16* text);
// One argument check of a call: whether it failed and the text it records.
struct LgArgCheck {
    bool failed;
    const VUN_UTF16* text;
};
// A call's argument checks in their order: 0 when all pass, else the last
// failed one recorded (LgIArgFail, -3).
int LgIArgsCheck(const VUN_UTF16* file, int line, const VUN_UTF16* who,
                 std::initializer_list<LgArgCheck> checks);

// The layer writes its lines with the message-server client's helpers
// (ms_trace.h): MsTrcOn, MsTrc, MsTrcErrAt.

// A message-server host as traces show it: a route string's passwords
// masked (NiSecStr2), "" for none. buffer holds LG_SHOWN_HOST_LEN units.
inline constexpr int LG_SHOWN_HOST_LEN = 2049;
const VUN_UTF16* LgIShownHost(const VUN_UTF16* mshost, VUN_UTF16* buffer);

// ======== group cache

// Seconds of the layer's clock: CLOCK_MONOTONIC plus a start far above any
// time_reread, so that a first_read of 0 is always long past.
int64_t LgINow();
void LgIAdvanceClockForTest(int64_t seconds);

// The cache; entries are touched only under lg_mtx.
LG_LIST* LgICache();
// The message server's service number of a lookup: the character sum of the
// service text for a route string ("/H/..." longer than three characters),
// else NiServToNo. 0, or -102 with last_nirc set and NI's error recorded.
int LgIServiceNumber(const VUN_UTF16* mshost, const VUN_UTF16* msserv, uint16_t* servno, bool* viaRouter);
// The first entry in use for the key, or -1. Router entries also match on
// the service text, since character sums collide.
int LgIFindEntry(const VUN_UTF16* mshost, const VUN_UTF16* msserv, uint16_t servno, bool viaRouter,
                 const VUN_UTF16* group, int vhost, int kind);
// Why the entry must be read again before it answers: 0 it may answer, 1 a
// GUI lookup, 2 its time is up, 3 its logons are used up.
int LgIRereadReason(const LG_LIST* e, int64_t now);
// idx, or -1 after freeing an entry that stood in as fallback for longer
// than lg_lb_cache_timeout.
int LgIGroupCacheTimeIsExpired(int idx, int64_t now);
// Marks the entry as fallback since now unless it already is. 0.
int LgIGroupSetOutdated(int idx, int64_t now);
// The slot for a group read again: the first free one, else the first
// expired one, else the longest unused one; never keep (the entry under
// reread, -1 for none). The slot is freed and returned.
int LgIGetEntry(int64_t now, int keep);
// Frees the entry's copies and lists and zeroes it. 0.
int LgIGroupFree(int idx);
// value's 32 bits, highest first, as '0'/'1' into buffer (33 units).
VUN_UTF16* LgIDec2Dual(uint32_t value, VUN_UTF16* buffer);
// ctime's text of wall without its line end, into buffer (64 units).
VUN_UTF16* LgITimeText(time_t wall, VUN_UTF16* buffer);

// ======== group resolution (run under lg_mtx)

// The lookup's arguments; an output left null is not written, text outputs
// get a bounded copy into their length.
struct LgIGroupArgs {
    const VUN_UTF16* mshost = nullptr;  // null: the layer's attached pair
    const VUN_UTF16* msserv = nullptr;
    const VUN_UTF16* group = nullptr;  // at most 20 characters
    VUN_UTF16* addr = nullptr;
    int addr_ln = 0;
    uint16_t* port = nullptr;
    VUN_UTF16* release = nullptr;
    int release_ln = 0;
    VUN_UTF16* sncname = nullptr;  // asked: SNC names take part in the choice
    int sncname_ln = 0;
    unsigned char* lb_active = nullptr;
    VUN_UTF16* asname = nullptr;
    int asname_ln = 0;
    LG_LIST** details = nullptr;  // the cache entry of a load-balanced answer
    int vhost = -1;               // -1 none; part of the cache key
    int vhost2 = 0;
    VUN_UTF16* hostname = nullptr;
    uint16_t hostname_ln = 0;
    int kind = 0;  // 0 plain, 1 GUI, 2 RFC (the port plus 100)
};
// The lookup: the cached answer, or the group read again (a failed reread
// answers from the entry it would have replaced, for lg_lb_cache_timeout),
// then the load-balancing choice or the group's favourite server. 0 or an
// LGE* code; see lg.h at LgGroup.
int LgIGroupX(const LgIGroupArgs& a);
// LgIGroupX under lg_mtx.
int LgIGroup(const LgIGroupArgs& a);
// Reads the group into a cache slot (never keep): 0 with *slot; -6 when the
// message server has no such group (*slot -6 when its list had others).
int LgIGroupRereadMs(const LgIGroupArgs& a, const VUN_UTF16* mshost, const VUN_UTF16* msserv, uint16_t servno,
                     int64_t now, int keep, int* slot);
// The entry's aslist from the message server's servers that are members of
// its group: 0 (also with no member: count 0); -8 when the server list is
// empty; the list's codes.
int LgIGetAppSrv(LG_LIST* e, bool sncAsked, bool weighted);
// Every server of the message server with its admin-storage data, into the
// ring: 0 (no list for none); -4, -101, -2.
int LgIAsListLb(LG_ASLIST_LB** list, int* count);
// The message server's server list (the client's buffer): 0; -4 when it did
// not come in time (recorded); -101 with last_msrc.
int LgIServerList(MSXXLIST** entries, int* count, const VUN_UTF16* who);
// The SNC name of the server at host and serv (the hook's, else the
// message server's by address): 0 with *name (the client's buffer, valid
// until its next lookup of the kind; may be null or empty), -102 for texts
// that do not convert, or the client's code.
int LgIGetSncname(VUN_UTF16** name, const VUN_UTF16* host, const VUN_UTF16* serv);
// A server's SNC name into its entry: LG_SNC_FOUND or LG_SNC_NONE.
unsigned char LgIServerSncname(LG_ASLIST_LB* server);
// The fully qualified host names of a member server and of a group's
// favourite server, when the message server sends host names; left empty
// (fqn_host none) when it does not tell.
void LgIServerHostname(const LG_LIST* e, LG_ASLIST_LB* server);
void LgIGroupHostname(LG_LIST* e);
// The instance name (41 units) of the server at an address and port: 0,
// -3, -101, or the client's code.
int LgAdrPortToName(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* ipadr,
                    const VUN_UTF16* port, VUN_UTF16* name);
// The special group: the next server to log on to, with the release and
// (asked) its SNC name; the message server's port unchanged. 0, -6, -8,
// -10, -101.
int LgIGetNextLogon(const LgIGroupArgs& a, const VUN_UTF16* mshost, const VUN_UTF16* msserv);
// The SNC-name lookup by group, by host and service, or by server name on
// the attached message server: 0 with *sncname; -1, -3, -5, -6, -7, -10, or
// LgIClList's code. LgISncAdrX attaches first (-101 when that fails) and
// detaches by mshost after.
int LgISncAdr2(const VUN_UTF16* group, const VUN_UTF16* hostname, const VUN_UTF16* service,
               const VUN_UTF16* applsrv, const VUN_UTF16** group_host, const VUN_UTF16** group_serv,
               VUN_UTF16** sncname);
int LgISncAdrX(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group,
               const VUN_UTF16* hostname, const VUN_UTF16* service, const VUN_UTF16* applsrv,
               const VUN_UTF16** group_host, const VUN_UTF16** group_serv, VUN_UTF16** sncname);

// ======== server lists

// One server record from one entry of the client's list: always 0. A
// services byte clears *askJ2ee (when given).
int LgIFillAsList(LG_ASLIST* rec, const MSXXLIST* entry, bool* askJ2ee);
int LgIAsList(LG_ASLIST** aslist, int* ascount);
int LgIAsListSnc(LG_ASLIST_SNC** aslist, int* ascount);
// Whether a server runs a J2EE engine ("J2EE " appended to vunserv); false:
// the message server cannot tell, ask no further server.
bool LgIGetJ2eeInfo(LG_ASLIST* rec);
int LgIApplSrvInfoWithSnc(const VUN_UTF16* mshost, const VUN_UTF16* msserv, LG_ASLIST_SNC** aslist,
                          int* ascount, LG_CLLIST_SNC** cllist, int* clcount);
int LgIGetSID(const VUN_UTF16* mshost, const VUN_UTF16* msserv, VUN_UTF16* sid);
int LgIApplSrvList(const VUN_UTF16* mshost, const VUN_UTF16* msserv, MS_ASENTRY2** aslist, int* ascount,
                   int kind);
int LgIGroupList(const VUN_UTF16* mshost, const VUN_UTF16* msserv, MS_CLENTRY2** grplist, int* grpcount,
                 int kind);
int LgIApplSrvInfo(const VUN_UTF16* mshost, const VUN_UTF16* msserv, LG_ASLIST** aslist, int* ascount,
                   LG_CLLIST** cllist, int* clcount);
int LgIApplSrvList4Group(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group,
                         LG_ASLIST** aslist, int* ascount);

// ======== list rings

enum LG_RING : int {
    LG_RING_CL,
    LG_RING_CL_LB,
    LG_RING_CL_SNC,
    LG_RING_AS,
    LG_RING_AS_SNC,
    LG_RING_AS_LB,
    LG_RING_COUNT
};
// A zeroed block in the ring's current slot, after freeing the list the
// slot held (*freedOld); the slot advances. Null without memory (errno set):
// the slot is then empty and stays current.
void* LgIRingAlloc(LG_RING ring, size_t bytes, int* slot, bool* freedOld);
// LgIRingAlloc of n entries of size with the layer's traces and record: 0 or -2.
int LgIRingList(LG_RING ring, int n, size_t size, void** block, const VUN_UTF16* who);

// ======== load-balancing choice

// 1 + 1000 * rand_r(seed) / 2^31: 1..1000.
int LgIGetRandomNumber(unsigned* seed);
// The server's group_mask names group_id: bit (32 - id) mod 32.
bool LgIIsMember(int groupMask, int groupId);
// Sort order: higher quality first, then higher random number.
int aslist_comp(const void* a, const void* b);
// After a reread: qualities and deltas by the favourite type, random numbers
// from seed (more than one server), the servers sorted.
void LgIPrepareServers(LG_LIST* e, unsigned seed);
// The server the lookup takes, or -1: the first candidate of the highest
// quality above INT_MIN. sncAsked without details skips servers known to
// have no SNC name; the vhost hook may refuse a server.
int LgIChooseServer(const LG_LIST* e, bool sncAsked, bool detailsAsked, int vhost, int vhost2);
// The chosen server's quality falls by its delta (a delta of 0 is first set
// from the quality, a positive one negated); saturates at INT_MIN.
void LgIUpdateQuality(LG_ASLIST_LB* server);
// The address a lookup hands out: the text after "IP=" up to ',' (at most
// 45 units) when the server has a short text, else hadrstr. Writes nothing
// for a short text without "IP=".
void LgIServerAddr(const LG_ASLIST_LB* server, VUN_UTF16* addr, int addrLen);
// port, plus 100 for kind 2: 0, or -8 when that leaves 16 bits.
int LgIRfcPort(unsigned port, int kind, uint16_t* out);

// ======== group records from admin storage

enum LG_LIST_KIND : int { LG_KIND_CL = 0, LG_KIND_LB = 1, LG_KIND_SNC = 2 };
// Fill functions: one list entry from one raw LG_TEXT_ENTRY; name length n,
// value length ttotlen. 0, or -1 for a ttotlen below 20.
int LgIFillLgList(LG_CLLIST* e, const LG_TEXT_ENTRY* r, int n, int ttotlen);
int LgIFillLgListIpv6(LG_CLLIST* e, const LG_TEXT_ENTRY* r, int n, int ttotlen);
int LgIFillLgListLbIpv6_2(LG_CLLIST* e, const LG_TEXT_ENTRY* r, int n, int ttotlen);
int LgIFillLgListLb(LG_LIST* e, const LG_TEXT_ENTRY* r, int n, int ttotlen);
int LgIFillLgListIpv6_2(LG_LIST* e, const LG_TEXT_ENTRY* r, int n, int ttotlen);
int LgIFillLgListLbIpv6(LG_LIST* e, const LG_TEXT_ENTRY* r, int n, int ttotlen);
// Name length of a raw entry: 20 back to the last unit that is neither
// blank nor zero.
int LgIEntryNameLen(const LG_TEXT_ENTRY* r);
// The list of one kind built from raw entries into the kind's ring: *list
// the block (LG_CLLIST, LG_LIST or LG_CLLIST_SNC), *count the entries
// filled. Entries that are no group records are skipped. 0; -1 for a bad
// ttotlen; -2 when no block can be had. On failure *list is null and *count 0.
int LgIBuildList(LG_LIST_KIND kind, const LG_TEXT_ENTRY* entries, int n, int ttotlen, void** list,
                 int* count);

// The groups of the attached message server (group null) or the one group
// named, read from admin storage into a list of the kind's ring: 0 with the
// list and its count (0 and no list when the group does not exist); a
// storage failure -1 (LgIClListLb: -101 with last_msrc); -2 without memory.
// Run under lg_mtx on the caller's attachment.
int LgIClList(LG_CLLIST** cllist, int* clcount, const VUN_UTF16* group);
int LgIClListLb(LG_LIST** cllist, int* clcount, const VUN_UTF16* group);
// LgIClList with each group's SNC name (empty where the lookup fails).
int LgIClListSnc(LG_CLLIST_SNC** cllist, int* clcount, const VUN_UTF16* group);

// ======== admin-storage replies

enum LG_STRG_KIND : int { LG_STRG_INTG = 1, LG_STRG_TEXT = 2, LG_STRG_ALL = 3 };
// A single read's reply: the first record with errcode 0 and opcode
// AD_RZL_STRG answers, parsed as the kind (1 integer, 2 short text). 0; -1
// for a bad block or a record of another kind; -11 when no record answers.
int LgIReadSingleReply(const AD_BLOCK* block, int len, LG_STRG_KIND kind, bool raw, LG_INTG_ENTRY* intg,
                       LG_TEXT_ENTRY* text);

// What a bulk read has collected so far.
struct LgBulk {
    LG_STRG_KIND kind = LG_STRG_ALL;
    bool raw = true;
    LG_INTG_ENTRY* intg = nullptr;
    int intg_no = 0;
    LG_TEXT_ENTRY* text = nullptr;
    int text_no = 0;
    LG_LTEXT_ENTRY* ltext = nullptr;
    int ltext_no = 0;
    bool have_first = false;  // a chunk was taken: first_* hold its first record
    int first_type = 0;
    VUN_UTF16 first_key[LG_KEY_LEN] = {};
};
inline constexpr int LG_BULK_MAX_ENTRIES = 1000000;
// Adds one reply block: *records the accepted records (the short-chunk
// test), *entries the whole entries taken (the next offset). Long texts are
// joined from their three pieces; a text cut by the block's end is left out
// (the next chunk reads it again). 0; -1 for a bad block, a parse failure,
// pieces out of order, a chunk that repeats the previous one's first record,
// or more than LG_BULK_MAX_ENTRIES entries; -2 when an array cannot grow.
int LgIBulkAddChunk(LgBulk* bulk, const AD_BLOCK* block, int len, int* records, int* entries);
// The growth of the bulk arrays (a test seam: tests make it fail).
extern void* (*lg_realloc)(void*, size_t);
// A dump's reply: 0, or -12 recorded when any record carries an error; -1
// for a bad block.
int LgIDumpReply(const AD_BLOCK* block, int len);
// Frees what was collected and empties the record.
void LgIBulkFree(LgBulk* bulk);
// ======== admin-storage requests
//
// Each builds one block of AD_RZL_STRG records on the calling thread, sends
// it over the process-wide message-server connection (or runs it locally
// while lg_mslist is set) and reads the first message received as its
// reply; run under lg_mtx. Keys: the first 20 units, blank-padded. A
// reply that does not come within lg_timeout is -4 with the error recorded
// and the connection detached; other send and receive failures -101 with
// last_msrc; builder, block and reader failures -1.
// Single reads: 0, -11 when no reply record carries the entry. The text
// read sets *len (when given) to 40.
int LgIGetSingleIntgAdm(const VUN_UTF16* key, LG_INTG_ENTRY* entry);
int LgIGetSingleTextAdm(const VUN_UTF16* key, LG_TEXT_ENTRY* entry, unsigned char raw, int* len);
// Writes and deletes (mode 1 integer, 2 short text): the reply block, to be
// read before the next request. A missing key or another mode: -1, nothing sent.
int LgISetAdmInt(unsigned char** reply, int* replyLen, const VUN_UTF16* key, const int* intg);
int LgISetAdmText(unsigned char** reply, int* replyLen, const VUN_UTF16* key, const VUN_UTF16* text);
int LgIDelAdm(unsigned char** reply, int* replyLen, const VUN_UTF16* key, int mode);
// Bulk reads: heap arrays for the caller (none for a kind without entries);
// on failure none and 0. -2 when an array cannot grow.
int LgIGetAllIntgAdm(LG_INTG_ENTRY** entries, int* count);
int LgIGetAllTextAdm(LG_TEXT_ENTRY** entries, int* count, unsigned char raw, int* len);
int LgIGetAllAdm2(LG_INTG_ENTRY** intg, int* intg_no, LG_TEXT_ENTRY** text, int* text_no,
                  LG_LTEXT_ENTRY** ltext, int* ltext_no);

// Storage code of a reply record to the layer's: 4 -> -11, 9 -> -12, else -1.
int LgIMapAdtl2LgRc(int code);

// Small helpers several files of the folder share; each unit gets its own copy.
namespace {
const VUN_UTF16 kLgGroupLookupWho[] = u"LgIGroupX";
}  // namespace
