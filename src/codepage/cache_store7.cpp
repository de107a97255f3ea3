// The cache07 store, the ISO-2022 sequence pairs and the normaliser object
// numbers.
#include <cstring>

#include "codepage/cache.h"
#include "codepage/cp_internal.h"
#include "runtime/u16printf.h"

// Places data in the shared cache block and hands out numbers from it. Strings pile up downwards
// from first_t7 and must stay above end_t2, while ISO-2022 pairs fill a fixed array from the
// front. The string store and add2022WithoutSema take no semaphore themselves, so their callers
// must already have write permission; add2022 and duviGetNewICUObjectID request it and release it
// around their change.
int rscpsc7__store_in_cache_7(const void* data, int32_t length, int32_t* offset, void** address) {
    CCCC* b = duvi_write_block();
    // The start is rounded down to a multiple of 8: with first_t7 at 1000 and length 13, 987
    // becomes 984. A missing block or negative length gives -1, which leads into the error branch.
    int64_t at = b && length >= 0 ? (static_cast<int64_t>(b->first_t7) - length) & ~int64_t{7} : -1;
    if (!b || at < b->end_t2) {
        if (offset) *offset = 0;
        if (address) *address = nullptr;
        VUN_UTF16 par[64];
        int n = snprintfU16(par, 64, u"cache07&%ld&?&", b ? static_cast<long>(b->end_t7 - b->end_t2) : 0L);
        return rscpe__error(32, u'C', -1, kDuviModule, 92, __LINE__, u"VUNPARAM(rsts/ccc/cache07) small",
                            u"F1A", par, n, nullptr, 0);
    }
    // Moved only after the room check, so a refused string leaves the block as it was.
    b->first_t7 = static_cast<int32_t>(at);
    if (length) memcpy(duvi_bytes(b) + at, data, static_cast<size_t>(length));
    if (offset) *offset = static_cast<int32_t>(at);
    if (address) *address = duvi_bytes(b) + at;
    return 0;
}

int add2022WithoutSema(int strtLen, const unsigned char* strt, int backLen, const unsigned char* back) {
    CCCC* b = duvi_write_block();
    // These bounds protect the two memcpy calls below. A length of 0 is valid and copies nothing.
    if (strtLen > 10 || backLen > 10 || strtLen < 0 || backLen < 0) {
        VUN_UTF16 par[64];
        int n = snprintfU16(par, 64, u"TCPSRULE&CPATTR*&?&%d/%d", strtLen, backLen);
        return rscpe__error(1, u'C', -1, kDuviModule, 88, __LINE__, u"Shift-Out or Shift-In too long", u"CPU",
                            par, n, nullptr, 0);
    }
    // The count doubles as the index of the next free slot. New pairs are not compared with stored
    // ones, so keeping them distinct is up to the caller.
    if (!b || b->noof_iso2022 >= 10) {
        VUN_UTF16 par[64];
        int n = snprintfU16(par, 64, u"More than %d distinct STRT/BACK sequences", 10);
        return rscpe__error(32, u'C', -1, kDuviModule, 89, __LINE__,
                            u"Too many distinct Shift-Out or Shift-In sequences", u"CP6", par, n, nullptr, 0);
    }
    duvi_iso2022_pair& p = b->iso2022[b->noof_iso2022];
    p.strt_len = static_cast<uint16_t>(strtLen);
    p.back_len = static_cast<uint16_t>(backLen);
    if (strtLen) memcpy(p.strt, strt, static_cast<size_t>(strtLen));
    if (backLen) memcpy(p.back, back, static_cast<size_t>(backLen));
    // The count last: a reader that sees it sees the whole pair.
    std::atomic_ref<uint16_t>(b->noof_iso2022)
        .store(static_cast<uint16_t>(b->noof_iso2022 + 1), std::memory_order_release);
    return 0;
}

int add2022(int strtLen, const unsigned char* strt, int backLen, const unsigned char* back) {
    int rc = duviRequestSemaAndWritePermission(86);
    if (rc) return rc;
    rc = add2022WithoutSema(strtLen, strt, backLen, back);
    // Runs after a failed add as well; the caller gets the result of the add, not of the release.
    duviReleaseWritePermissionAndSema(87);
    return rc;
}

int duviGetNewICUObjectID(uint64_t* number) {
    int rc = duviRequestSemaAndWritePermission(101);
    if (rc) return rc;
    CCCC* b = rscpmpGet();
    if (b) {
        // Incrementing and reading under one permission keeps two callers from getting the same
        // number. A null number still uses one up.
        ++b->ICUObjID;
        if (number) *number = b->ICUObjID;
    }
    return duviReleaseWritePermissionAndSema(102);
}
