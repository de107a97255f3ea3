// The logon groups' records (LGFAV) in admin-storage short texts, read into
// the three list kinds, and the rings that keep the lists handed out.
//
// A raw LG_TEXT_ENTRY holds the record at these byte offsets: name 0-39,
// "LG_EYECAT" 40-57, version 58; versions 1-2: IPv4 address 59-62, SRV
// 67-68, release 70-77, id 78, type 79, time to reread 80-81, logons 82-83;
// version 3: address 78-93; version 4: id 61, type 62, time 63-64, logons
// 65-66, address 78-93. SRV is in network order, the two rereads are signed
// big-endian, the address bytes are a node address as it travels.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lg/lg_internal.h"
#include "names/names.h"
#include "ni/api/ni_calls.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {
// Turns raw group records into arrays of ready entries and owns the memory of those arrays.
// LgIBuildList takes a zeroed block from LgIRingAlloc, skips records without LG_EYECAT, a name or
// a known version, and has Fill choose the LgIFill function by list kind and record version. These
// run FillCommon for the shared texts; the cache kind reaches it through FillEntryCommon and then
// adds FillLb. Callers get a block that a ring still owns and must not free it.
const VUN_UTF16 kGroupRecordsFile[] = u"group_records.cpp";

const unsigned char* BytesGroupRecords(const LG_TEXT_ENTRY* r) {
    return reinterpret_cast<const unsigned char*>(r);
}

// The cast to int16_t keeps the sign: bytes 01 2C give 300, and FF FF give -1, which FillLb counts
// as not active.
int Be16(const unsigned char* b) { return static_cast<int16_t>(static_cast<uint16_t>((b[0] << 8) | b[1])); }

// What every fill writes: name, address, service and release. An IPv4
// address comes first into its mapped node address.
int FillCommon(LG_CLLIST* e, const LG_TEXT_ENTRY* r, int n, int ttotlen, bool ipv4, int addrKeep,
               const VUN_UTF16* who) {
    std::memset(e->group, 0, sizeof e->group);
    std::memcpy(e->group, r->key, static_cast<size_t>(n) * sizeof(VUN_UTF16));
    if (ttotlen < 20) {
        MsTrcErrAt(kGroupRecordsFile, __LINE__, u"%s: ttotlen invalid (%d)", who, ttotlen);
        return LGEINTERN;
    }
    MsTrc(2, u"%s: name = >%s<\n", who, e->group);
    const unsigned char* b = BytesGroupRecords(r);
    NI_NODEADDR node{};
    if (ipv4) {
        NI_IPv4ADDR v4{};
        std::memcpy(v4.addr, b + 59, 4);
        node = NiTransIPv4ToNode(v4);
    } else {
        std::memcpy(node.addr, b + 78, 16);
    }
    VUN_UTF16 text[LG_ADDR_LEN] = {};
    NiAddrToStr2(&node, text, LG_ADDR_LEN, 0);
    std::memset(e->addr, 0, sizeof e->addr);
    strncpy_sU16(e->addr, LG_ADDR_LEN, text, static_cast<size_t>(addrKeep));
    uint16_t srv = 0;
    // Copied with memcpy because offset 67 is odd, where a uint16_t must not be read directly. The
    // bytes 0E 10, for example, are service 3600.
    std::memcpy(&srv, b + 67, 2);
    NiServToStr(NiHostServno(srv), e->serv, LG_SERV_LEN);
    // At most three characters: the release ends at a blank among them.
    const VUN_UTF16* rel = r->text + 15;
    // text starts at byte 40 and 15 units of two bytes are 30 more, so rel is byte 70. A field of
    // 75 and two blanks gives the release 75.
    int len = 0;
    while (len < 3 && rel[len] != u' ' && rel[len] != 0) ++len;
    std::memset(e->release, 0, sizeof e->release);
    std::memcpy(e->release, rel, static_cast<size_t>(len) * sizeof(VUN_UTF16));
    return 0;
}

// The load-balancing fields of a cache entry; version 3 records carry none
// and trace the plain line.
void FillLb(LG_LIST* e, int version, int id, int type, int timeReread, int logonReread) {
    e->time_reread = timeReread;
    e->logons_left = logonReread;
    e->logon_reread = logonReread;
    e->group_id = id;
    e->fav_type = type;
    // Needs all three above 0: id 7, 300 seconds and 50 logons make an active entry, while a
    // reread value of 0 or below makes it inactive, as do the zeros passed for version 3.
    e->lb_active = id > 0 && timeReread > 0 && logonReread > 0;
    e->vhost = -1;
    // 0 is far in the past on LgINow's clock, so a filled entry counts as expired for LgIGetEntry
    // and LgIRereadReason until its read time is set.
    e->first_read = e->last_read = e->outdated_since = 0;
    e->first_read_wall = e->last_read_wall = 0;
    e->count = 0;
    e->aslist = nullptr;
    if (version == 3)
        MsTrc(2, u"[%s] [%s] [%s] [%s]\n", e->group, e->addr, e->serv, e->release);
    else
        MsTrc(2, u"[%d] [%s] [%s] [%s] [%s] [%d] [%d] [%d] [%d]\n", version, e->group, e->addr, e->serv,
              e->release, id, type, timeReread, logonReread);
}

// The cache entry's text fields through an LG_CLLIST of its own.
int FillEntryCommon(LG_LIST* e, const LG_TEXT_ENTRY* r, int n, int ttotlen, bool ipv4, const VUN_UTF16* who) {
    LG_CLLIST cl{};
    const int rc = FillCommon(&cl, r, n, ttotlen, ipv4, LG_ADDR_LEN - 1, who);
    std::memcpy(e->group, cl.group, sizeof cl.group);
    if (rc != 0) return rc;
    std::memcpy(e->addr, cl.addr, sizeof cl.addr);
    std::memcpy(e->serv, cl.serv, sizeof cl.serv);
    std::memcpy(e->release, cl.release, sizeof cl.release);
    return 0;
}

// Indexed by LG_LIST_KIND, as is who in LgIBuildList, so the order must follow that enum.
const size_t kEntrySize[3] = {sizeof(LG_CLLIST), sizeof(LG_LIST), sizeof(LG_CLLIST_SNC)};

// version must already be 1 to 4: anything above 3 is read with the version 4 layout. The suffix
// _2 tells nothing of the version: LgIFillLgListIpv6_2 reads version 3 into an LG_LIST,
// LgIFillLgListLbIpv6_2 reads version 4 into an LG_CLLIST.
int Fill(LG_LIST_KIND kind, void* block, int at, const LG_TEXT_ENTRY* r, int n, int ttotlen, int version) {
    if (kind == LG_KIND_LB) {
        LG_LIST* e = static_cast<LG_LIST*>(block) + at;
        if (version <= 2) return LgIFillLgListLb(e, r, n, ttotlen);
        if (version == 3) return LgIFillLgListIpv6_2(e, r, n, ttotlen);
        return LgIFillLgListLbIpv6(e, r, n, ttotlen);
    }
    // at is added to a pointer of the entry's real type, and only then does it become an LG_CLLIST
    // pointer; adding it afterwards would step by the wrong size for LG_KIND_SNC.
    LG_CLLIST* e =
        kind == LG_KIND_CL ? static_cast<LG_CLLIST*>(block) + at : static_cast<LG_CLLIST_SNC*>(block) + at;
    if (version <= 2) return LgIFillLgList(e, r, n, ttotlen);
    if (version == 3) return LgIFillLgListIpv6(e, r, n, ttotlen);
    return LgIFillLgListLbIpv6_2(e, r, n, ttotlen);
}
}  // namespace

// Counts back over blanks and zeros, so blanks inside a name stay. A field of blanks only gives 0,
// and LgIBuildList skips that record.
int LgIEntryNameLen(const LG_TEXT_ENTRY* r) {
    int n = LG_KEY_LEN;
    while (n > 0 && (r->key[n - 1] == u' ' || r->key[n - 1] == 0)) --n;
    return n;
}

int LgIFillLgList(LG_CLLIST* e, const LG_TEXT_ENTRY* r, int n, int ttotlen) {
    const int rc = FillCommon(e, r, n, ttotlen, true, LG_ADDR_LEN - 1, u"LgIFillLgList");
    if (rc == 0) MsTrc(2, u"[%s] [%s] [%s] [%s]\n", e->group, e->addr, e->serv, e->release);
    return rc;
}

int LgIFillLgListIpv6(LG_CLLIST* e, const LG_TEXT_ENTRY* r, int n, int ttotlen) {
    const int rc = FillCommon(e, r, n, ttotlen, false, LG_ADDR_LEN - 1, u"LgIFillLgListIpv6");
    if (rc == 0) MsTrc(2, u"[%s] [%s] [%s] [%s]\n", e->group, e->addr, e->serv, e->release);
    return rc;
}

int LgIFillLgListLbIpv6_2(LG_CLLIST* e, const LG_TEXT_ENTRY* r, int n, int ttotlen) {
    // The whole field: an address text never needs all 46 units.
    const int rc = FillCommon(e, r, n, ttotlen, false, LG_ADDR_LEN - 1, u"LgIFillLgListLbIpv6_2");
    if (rc == 0)
        MsTrc(2, u"[%d] [%s] [%s] [%s] [%s]\n", BytesGroupRecords(r)[58], e->group, e->addr, e->serv,
              e->release);
    return rc;
}

int LgIFillLgListLb(LG_LIST* e, const LG_TEXT_ENTRY* r, int n, int ttotlen) {
    static const VUN_UTF16 who[] = u"LgIFillLgListLb";
    if (const int rc = FillEntryCommon(e, r, n, ttotlen, true, who); rc != 0) return rc;
    const unsigned char* b = BytesGroupRecords(r);
    FillLb(e, b[58], b[78], b[79], Be16(b + 80), Be16(b + 82));
    return 0;
}

int LgIFillLgListIpv6_2(LG_LIST* e, const LG_TEXT_ENTRY* r, int n, int ttotlen) {
    static const VUN_UTF16 who[] = u"LgIFillLgListIpv6_2";
    if (const int rc = FillEntryCommon(e, r, n, ttotlen, false, who); rc != 0) return rc;
    FillLb(e, 3, 0, 0, 0, 0);
    return 0;
}

int LgIFillLgListLbIpv6(LG_LIST* e, const LG_TEXT_ENTRY* r, int n, int ttotlen) {
    static const VUN_UTF16 who[] = u"LgIFillLgListLbIpv6";
    if (const int rc = FillEntryCommon(e, r, n, ttotlen, false, who); rc != 0) return rc;
    const unsigned char* b = BytesGroupRecords(r);
    FillLb(e, b[58], b[61], b[62], Be16(b + 63), Be16(b + 65));
    return 0;
}

int LgIBuildList(LG_LIST_KIND kind, const LG_TEXT_ENTRY* entries, int n, int ttotlen, void** list,
                 int* count) {
    static const VUN_UTF16* const who[3] = {u"LgIClList", u"LgIClListLb", u"LgIClListSnc"};
    *list = nullptr;
    *count = 0;
    // Only this kind gives a null list for no records; the other two go on with room for one entry
    // and return a non-null list with count 0.
    if (kind == LG_KIND_CL && n == 0) {
        MsTrc(2, u"%s: no entries in class list\n", who[kind]);
        return 0;
    }
    const size_t bytes = kEntrySize[kind] * static_cast<size_t>(n > 0 ? n : 1);
    int slot = 0;
    bool freed = false;
    void* block = LgIRingAlloc(static_cast<LG_RING>(kind), bytes, &slot, &freed);
    if (freed && kind != LG_KIND_CL) MsTrc(2, u"%s: free some memory (%d)\n", who[kind], slot);
    if (block == nullptr) {
        snprintfU16(LgIErrTxt(), LG_ERRTXT_LEN, u"mallocR %d bytes failed (%s)", static_cast<int>(bytes),
                    ErrPrErrno(errno));
        LgIErrRecord(kGroupRecordsFile, __LINE__, who[kind], LGENOMEM, LgIErrTxt());
        return LGENOMEM;
    }
    if (kind == LG_KIND_CL)
        MsTrc(2, u"%s: malloc %d bytes (%d entries) (%d)\n", who[kind], static_cast<int>(bytes), n, slot);
    else
        MsTrc(2, u"%s: malloc %d bytes (%d)\n", who[kind], static_cast<int>(bytes), slot);

    int filled = 0;
    // Entries are packed: filled moves on only after a good fill, so with 5 records of which 2 are
    // skipped the first 3 places are used. On an error return the list stays null, and the ring
    // keeps the block until it reuses the slot.
    for (int i = 0; i < n; ++i) {
        const LG_TEXT_ENTRY* r = &entries[i];
        if (std::memcmp(r->text, u"LG_EYECAT", 9 * sizeof(VUN_UTF16)) != 0) continue;
        const int nameLen = LgIEntryNameLen(r);
        if (nameLen == 0) continue;
        // Tested before the version, so for this kind even a record of unknown version fails the
        // list; the other kinds meet the same test in FillCommon, after such records are skipped.
        if (kind == LG_KIND_SNC && ttotlen < 20) {
            MsTrcErrAt(kGroupRecordsFile, __LINE__, u"%s: ttotlen invalid (%d)", who[kind], ttotlen);
            return LGEINTERN;
        }
        const int version = BytesGroupRecords(r)[58];
        if (version < 1 || version > 4) {
            MsTrc(2, u"%s: unknown version %d, ignore group %.*s\n", who[kind], version, nameLen, r->key);
            continue;
        }
        if (Fill(kind, block, filled, r, nameLen, ttotlen, version) != 0) return LGEINTERN;
        ++filled;
    }
    *list = block;
    *count = filled;
    return 0;
}

namespace {
struct Ring {
    void* blocks[LG_RING_SIZE] = {};
    int idx = 0;
};
Ring rings[LG_RING_COUNT];
}  // namespace

// Frees the block in the current slot and puts a zeroed one there, so a list lasts until the
// LG_RING_SIZE-th later allocation in its ring. The zeros matter: the fills do not write every
// field, mshost of LG_LIST for one.
void* LgIRingAlloc(LG_RING ring, size_t bytes, int* slot, bool* freedOld) {
    Ring& r = rings[ring];
    *slot = r.idx;
    *freedOld = r.blocks[r.idx] != nullptr;
    std::free(r.blocks[r.idx]);
    r.blocks[r.idx] = nullptr;
    void* block = std::calloc(1, bytes);
    // idx stays on this slot, now null, so the next call tries it again.
    if (block == nullptr) return nullptr;
    r.blocks[r.idx] = block;
    r.idx = (r.idx + 1) % LG_RING_SIZE;
    return block;
}
