// The load-balancing choice among a group's servers: qualities and deltas
// by the group's favourite type, the random order of a reread, the sort, the
// pick of the best quality and its update. Qualities and deltas come from the
// message server: every sum saturates instead of wrapping.
#include <climits>
#include <cstdlib>

#include "lg/lg_internal.h"
#include "runtime/u16string.h"

namespace {

// Adding in 64 bits cannot overflow for two ints, so the clamp sees the true sum: INT_MIN + -1
// gives INT_MIN, where a plain int sum would be undefined.
int SatAdd(int a, int b) {
    const int64_t s = int64_t{a} + b;
    return s > INT_MAX ? INT_MAX : s < INT_MIN ? INT_MIN : static_cast<int>(s);
}
}  // namespace

// Scales the next rand_r value to 1..1000 and advances the caller's seed. A value of 0 gives 1,
// 1073741824 gives 501, and 2147483647 gives 1000 because the fraction is cut off.
int LgIGetRandomNumber(unsigned* seed) {
    const int r = rand_r(seed);
    return 1 + static_cast<int>(1000.0 * r / 2147483648.0);
}

// Group ids count from the top bit of the mask: id 1 is bit 31, id 32 is bit 0. The modulo keeps
// the shift below 32, so id 0 also lands on bit 0.
bool LgIIsMember(int groupMask, int groupId) {
    const unsigned bit = (32U - static_cast<unsigned>(groupId)) % 32U;
    return (static_cast<uint32_t>(groupMask) >> bit) & 1U;
}

// A qsort order with the highest quality first and, between equal qualities, the highest random
// number first. It compares instead of subtracting, since a difference of two far-apart qualities
// could overflow.
int aslist_comp(const void* a, const void* b) {
    const auto* x = static_cast<const LG_ASLIST_LB*>(a);
    const auto* y = static_cast<const LG_ASLIST_LB*>(b);
    const int qx = x->intg[LG_INTG_QUALITY], qy = y->intg[LG_INTG_QUALITY];
    if (qx != qy) return qy > qx ? 1 : -1;
    return y->random > x->random ? 1 : y->random < x->random ? -1 : 0;
}

// Below type 201 the message server's qualities and deltas stay as they came; 202 and the other
// types from 201 up overwrite them. The seed is a local copy that moves on from server to server,
// so the same seed gives the same numbers again.
void LgIPrepareServers(LG_LIST* e, unsigned seed) {
    VUN_UTF16 name[32];
    MsTrc(2, u"%s: fav type = %s (%d)\n", kLgGroupLookupWho, LgGetFavType(e->fav_type, name), e->fav_type);
    const bool weighted = e->fav_type == 202;
    const bool roundRobin = !weighted && (e->fav_type > 255 || (e->fav_type >= 201 && e->fav_type <= 255));
    if (weighted) MsTrc(2, u"%s: use weighted round robin\n", kLgGroupLookupWho);
    if (roundRobin) MsTrc(2, u"%s: use round robin, set to qual=1000, delta=-1\n", kLgGroupLookupWho);
    for (int i = 0; i < e->count; ++i) {
        LG_ASLIST_LB& s = e->aslist[i];
        if (weighted) {
            const int diaWp = s.intg[LG_INTG_DIA_WP];
            // The larger diaWp is, the less a pick costs: 10 gives a delta of -1000 and 50 gives
            // -200, so the second server is picked about five times as often. A server without any
            // starts at 1 and stays far behind.
            s.intg[LG_INTG_QUALITY] = diaWp > 0 ? 10000000 : 1;
            s.intg[LG_INTG_DELTA] = diaWp > 0 ? -10000 / diaWp : -1;
        } else if (roundRobin) {
            s.intg[LG_INTG_QUALITY] = 1000;
            s.intg[LG_INTG_DELTA] = -1;
        }
        if (e->count > 1) {
            s.random = LgIGetRandomNumber(&seed);
            MsTrc(2, u"%s: (before) %s (random=%d)\n", kLgGroupLookupWho, s.asname, s.random);
        }
    }
    if (e->count <= 1) return;
    std::qsort(e->aslist, static_cast<size_t>(e->count), sizeof(LG_ASLIST_LB), aslist_comp);
    for (int i = 0; i < e->count; ++i)
        MsTrc(2, u"%s: (after)  %s (random=%d)\n", kLgGroupLookupWho, e->aslist[i].asname,
              e->aslist[i].random);
}

// Returns the index of the best server, or -1 when none qualifies. It changes nothing;
// LgIUpdateQuality lowers the quality of a picked server.
int LgIChooseServer(const LG_LIST* e, bool sncAsked, bool detailsAsked, int vhost, int vhost2) {
    if (e->fav_type < 201)
        MsTrc(2, u"%s: use best of algorithm\n", kLgGroupLookupWho);
    else if (e->fav_type == 202)
        MsTrc(2, u"%s: use weighted round robin algorithm\n", kLgGroupLookupWho);
    else
        MsTrc(2, u"%s: use round robin algorithm\n", kLgGroupLookupWho);
    const LG_MSCHKVHOST_FN check = lg_mschkvhost.load();
    int best = INT_MIN;
    int chosen = -1;
    for (int i = 0; i < e->count; ++i) {
        const LG_ASLIST_LB& s = e->aslist[i];
        if (sncAsked && !detailsAsked && s.snc_state == LG_SNC_NONE) continue;
        if (MsTrcOn(3)) {
            VUN_UTF16 mask[33];
            MsTrc(3, u"%s: %s : group=%s qual=%d delta=%d\n", kLgGroupLookupWho, s.asname,
                  LgIDec2Dual(static_cast<uint32_t>(s.intg[LG_INTG_GROUP_MASK]), mask),
                  s.intg[LG_INTG_QUALITY], s.intg[LG_INTG_DELTA]);
        }
        // Equal qualities are skipped too, so the first of them in the list wins. That is how the
        // random order from LgIPrepareServers decides between equals.
        if (s.intg[LG_INTG_QUALITY] <= best) continue;
        // The hook is asked after the quality test, so it sees just those servers that would take
        // the lead. Its 0 rejects the server and leaves best as it was, so a weaker one can still
        // win. A negative vhost turns the check off.
        if (check != nullptr && vhost >= 0 && check(&s, vhost, vhost2, s.intg[LG_INTG_QUALITY]) == 0)
            continue;
        best = s.intg[LG_INTG_QUALITY];
        chosen = i;
    }
    return chosen;
}

// Makes the delta negative, stores it for later picks and adds it to the quality. With quality 500
// and delta 0, the delta becomes 50, then -50, and the quality 450.
void LgIUpdateQuality(LG_ASLIST_LB* s) {
    int& quality = s->intg[LG_INTG_QUALITY];
    int& delta = s->intg[LG_INTG_DELTA];
    if (delta == 0) {
        delta = quality / 10;
        // A tenth of a small quality is 0, so half is tried: 5 gives 2. For 1, 0 or -1 that is 0
        // as well, and -1 is used, so that a pick still costs something.
        if (delta == 0) delta = quality / 2;
        if (delta == 0) {
            delta = -1;
            MsTrc(2, u"%s: delta quality = 0, adjust =%d\n", kLgGroupLookupWho, delta);
        } else {
            MsTrc(2, u"%s: delta quality = 0 (%d), adjust =%d\n", kLgGroupLookupWho, quality, delta);
        }
    }
    if (delta > 0) {
        delta = -delta;
        MsTrc(2, u"%s: delta quality < 0, adjust =%d\n", kLgGroupLookupWho, delta);
    }
    const int old = quality;
    quality = SatAdd(quality, delta);
    MsTrc(2, u"%s: found %s , old qual=%d new qual=%d\n", kLgGroupLookupWho, s->asname, old, quality);
}

// Gives the list entry's address or, with use_ip set, the one after "IP=" in ip_text. Without that
// mark addr keeps what it held, so the caller should set it beforehand.
void LgIServerAddr(const LG_ASLIST_LB* s, VUN_UTF16* addr, int addrLen) {
    if (addr == nullptr || addrLen <= 0) return;
    if (!s->use_ip) {
        strcpy_sU16(addr, static_cast<size_t>(addrLen), s->hadrstr);
        return;
    }
    const VUN_UTF16* ip = strstrU16(s->ip_text, u"IP=");
    if (ip == nullptr) return;
    ip += 3;
    // The address ends at ',' or after the room of an address text.
    int n = 0;
    while (n < LG_ADDR_LEN - 1 && ip[n] != 0 && ip[n] != u',') ++n;
    MsTrc(2, u"%s: replace %s with %.*s\n", kLgGroupLookupWho, s->ip_text, n, ip);
    strncpy_sU16(addr, static_cast<size_t>(addrLen), ip, static_cast<size_t>(n));
}

// Kind 2 adds 100 to the port before the range test: 65435 becomes 65535 and passes, 65436 is
// refused. On refusal *out is not written.
int LgIRfcPort(unsigned port, int kind, uint16_t* out) {
    if (kind == 2) port += 100;
    if (port > 0xFFFF) return LGENOSERVER;
    *out = static_cast<uint16_t>(port);
    return 0;
}
