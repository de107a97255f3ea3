// The cache block: sizes from the parameters and the layout of a fresh block.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cp_internal.h"
#include "runtime/u16printf.h"

// Reads the cache sizes and intern limits from the parameters and lays out a fresh block.
// duvi_write_block hands writers the block under layout if one is set and the published one
// otherwise, so the same table readers serve both. The layout runs in a fixed order: header,
// sorted rows, the TCP01 list directly behind them, then the start of the T1 tables, with T2 and
// cache07 placed from the end of the block. layout_version rises stage by stage and reaches
// kCcccInitialized last, so a layout that stopped early can be told from a finished one.
std::atomic<CCCC*> rscpmp{nullptr};

namespace {

// While this is set, the table readers called by the layout fill the new block, and users of
// rscpmp go on seeing the old one.
std::atomic<CCCC*> g_building{nullptr};

// fmt must take two long values. __LINE__ is the line of this helper, so the location and text
// arguments are what tell callers apart.
int reportCacheBlock(int code, int errmask, int location, const VUN_UTF16* text, const VUN_UTF16* id,
                     const VUN_UTF16* fmt, long a, long b) {
    VUN_UTF16 par[64];
    int n = snprintfU16(par, 64, fmt, a, b);
    return rscpe__error(code, u'C', errmask, kDuviModule, location, __LINE__, text, id, par, n < 0 ? 0 : n,
                        nullptr, 0);
}

// For v of zero or more; m need not be a power of two. roundUp(100, 16) is 115 / 16 * 16 = 112.
int32_t roundUp(int64_t v, int64_t m) { return static_cast<int32_t>((v + m - 1) / m * m); }

}  // namespace

CCCC* rscpmpGet() { return rscpmp.load(std::memory_order_acquire); }

CCCC* duvi_write_block() {
    CCCC* b = g_building.load(std::memory_order_acquire);
    return b ? b : rscpmp.load(std::memory_order_acquire);
}

void duvi_set_building_block(CCCC* b) { g_building.store(b, std::memory_order_release); }

// Leaves *value untouched when the parameter is missing, so callers load their default first.
// Parsing stops at the first non-digit: "64k" gives 64, and text without digits gives 0 and still
// returns true.
bool duvi_param_long(const VUN_UTF16* name, int64_t* value) {
    const VUN_UTF16* v = duviHook_vungparam()(name);
    if (!v) return false;
    int i = 0;
    while (v[i] == u' ') ++i;
    bool neg = false;
    if (v[i] == u'-' || v[i] == u'+') neg = v[i++] == u'-';
    int64_t n = 0;
    int digits = 0;
    // Twelve digits keep n far inside int64_t, so the callers' range checks see a number that has
    // not wrapped.
    for (; v[i] >= u'0' && v[i] <= u'9' && digits < 12; ++i, ++digits) n = n * 10 + (v[i] - u'0');
    *value = neg ? -n : n;
    return true;
}

// Too small a size is an error and leaves both outputs unwritten; too large a length is reported,
// then cut to the maximum.
int find_cachesizes(int32_t* length, int32_t* cache07) {
    int64_t len = kCcccDefaultLength;
    duvi_param_long(u"rsts/ccc/cachesize", &len);
    if (len < kCcccMinLength)
        return reportCacheBlock(1, -1, 11, u"VUNPARAM(rsts/ccc/cachesize) too small", u"F24",
                                u"cachesize&%ld&%ld&", static_cast<long>(len), kCcccMinLength);
    if (len > kCcccMaxLength) {
        reportCacheBlock(1, -1, 143, u"VUNPARAM(rsts/ccc/cachesize) too large", u"CQH", u"cachesize&%ld&%ld&",
                         static_cast<long>(len), kCcccMaxLength);
        len = kCcccMaxLength;
    }
    len = roundUp(len, 16);
    int64_t c07 = len / 10;
    const VUN_UTF16* v = duviHook_vungparam()(u"rsts/ccc/cache07");
    // An empty value keeps the default of a tenth of the length; parsing it would give 0 and fail
    // the minimum check.
    if (v && v[0]) duvi_param_long(u"rsts/ccc/cache07", &c07);
    if (c07 < kCcccMinCache07)
        return reportCacheBlock(1, -1, 11, u"VUNPARAM(rsts/ccc/cache07) too small", u"F24",
                                u"cache07&%ld&%ld&", static_cast<long>(c07), kCcccMinCache07);
    // A cache07 area of at least half the block is refused when a saved header
    // is judged; a fresh layout keeps what was asked, within the block.
    if (c07 > len) c07 = len;
    *length = static_cast<int32_t>(len);
    *cache07 = roundUp(c07, 16);
    return 0;
}

// Out-of-range values are clamped without a report; 70000 becomes 65535, the most the uint16_t
// taken by rscpmi__memory_init can hold.
int find_vuncode_max(int32_t* value) {
    int64_t v = kCcccMinVuncodeMax;
    duvi_param_long(u"duvi/ccc/max_intern_code", &v);
    if (v < kCcccMinVuncodeMax || v > 65535) v = v > 65535 ? 65535 : kCcccMinVuncodeMax;
    *value = static_cast<int32_t>(v);
    return 0;
}

int find_uchar_max(int32_t* value) {
    int64_t v = kCcccMinUcharMax;
    duvi_param_long(u"duvi/ccc/max_intern_uchar", &v);
    if (v < kCcccMinUcharMax || v > INT32_MAX) v = v > INT32_MAX ? INT32_MAX : kCcccMinUcharMax;
    *value = static_cast<int32_t>(v);
    return 0;
}

// cache07 may take up to half the block; exactly half still passes.
bool validate_cachesizes(int32_t length, int32_t cache07) {
    return length >= kCcccMinLength && length <= kCcccMaxLength && cache07 >= kCcccMinCache07 &&
           length / 2 >= cache07;
}

bool validate_vuncode_max(int32_t value) { return static_cast<uint32_t>(value) >= kCcccMinVuncodeMax; }
bool validate_uchar_max(int32_t value) { return static_cast<uint32_t>(value) >= kCcccMinUcharMax; }

// memcmp settles equality alone. Order is decided per UTF-16 unit, because on a little-endian
// machine memcmp would put 0x0100 before 0x0001.
int rscpcl__cmp_lookup(const void* a, const void* b) {
    return memcmp(a, b, 4 * sizeof(VUN_UTF16)) == 0 ? 0 : [&] {
        const auto* x = static_cast<const VUN_UTF16*>(a);
        const auto* y = static_cast<const VUN_UTF16*>(b);
        for (int i = 0; i < 4; ++i)
            if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
        return 0;
    }();
}

void rscpmd_memory_destroy(int32_t offset, int32_t length, int byte) {
    CCCC* b = duvi_write_block();
    // The sum is formed in 64 bits so that a large offset plus length cannot wrap past the bound.
    if (!b || offset < 0 || length < 0 || static_cast<int64_t>(offset) + length > b->length) return;
    memset(duvi_bytes(b) + offset, byte, static_cast<size_t>(length));
}

// The write block must already exist and hold length bytes. An error return leaves layout_version
// below kCcccInitialized, and publishing the block is not done here.
int rscpmi__memory_init(int32_t length, int32_t cache07, uint16_t maxInternCode, const VUN_UTF16* kind12,
                        int errmask) {
    CCCC* b = duvi_write_block();
    if (!b) return RSCPEINTERN;
    memset(static_cast<void*>(b), 0, static_cast<size_t>(length));
    b->protect = duvi_protect_mem();
    b->magic = kCcccMagic;
    duvi_pad(b->eyecatcher, 12, u">>RSCPCCC<< ", 12);
    duvi_pad(b->kind_of_memory, 12, kind12, kind12 ? 12 : 0);
    b->layout_version = kCcccHalfCooked;
    duviHook_rslgtstamp()(b->createdate);
    memcpy(b->lastreorgdate, b->createdate, sizeof b->createdate);
    b->created_by[0] = static_cast<int32_t>(getpid());
    b->created_by[1] = static_cast<int32_t>(getppid());
    b->noof_reorgs = 0;
    b->reorg_done = duvi_ccc_state() == kCccReinitialize ? 0 : 1;
    b->attach[0] = b;
    b->max_intern_code = maxInternCode;
    b->max_enhanced_uchar = kCcccMinUcharMax;
    b->mbc_copy = 2;
    duvi_pad(b->def_country, 3, nullptr, 0);
    duvi_pad(&b->db_cps[0][0], 4 * kCcccDbCpMax, nullptr, 0);
    duvi_pad(b->legacy_cp, 4, nullptr, 0);
    b->length = length;
    b->cache07 = cache07;
    // Both areas start empty, with their room below: length 1600 and cache07 160 put T2 at 1440
    // and T7 at 1600.
    b->end_t2 = b->first_t2 = length - cache07;
    b->end_t7 = b->first_t7 = length;

    int rc = rscpr00__read_TCP00(errmask);
    if (rc) return rc;
    qsort(duvi_rows(b), b->noof_char_codes, kCcccRowBytes, rscpcl__cmp_lookup);
    // The list begins right behind the last row, so the row count must be final before this offset
    // is taken.
    b->tcp01_offset = kCcccHeaderBytes + kCcccRowBytes * b->noof_char_codes;
    b->tcp01_mappings = 0;
    for (int (*reader)(int) : {rscpr00A__read_TCP00A, rscpr01__read_TCP01, rscpr0D__read_TCP0D,
                               rscprDB__read_TCPDB, rscpr0I__read_TCP0I}) {
        rc = reader(errmask);
        if (rc) return rc;
    }
    if (duvi_legacy_rfc()) {
        rc = rscprRFCDES__read_RFCDES();
        if (rc) return rc;
        rscpcTR__consolidate_TCP0I_RFCDES();
    }
    b->layout_version = kCcccThreeQuarterCooked;
    int64_t endOfList =
        static_cast<int64_t>(b->tcp01_offset) + 3 * (static_cast<int64_t>(b->tcp01_mappings) + 1);
    // T1 tables are addressed as number times kCcccT1Bytes from the block start, so the first one
    // must lie on a multiple of that size.
    b->first_t1 = b->end_t1 = roundUp(endOfList, kCcccT1Bytes);
    if (endOfList > b->end_t2) {
        VUN_UTF16 par[64];
        int n = snprintfU16(par, 64, u"cachesize&%ld&?&", static_cast<long>(length));
        return rscpe__error(1, u'C', errmask, kDuviModule, 17, __LINE__,
                            u"VUNPARAM(rsts/ccc/cachesize) too small", u"F24", par, n, nullptr, 0);
    }
    // Drawn after the last step that can fail, so a failed layout takes no version number.
    b->reorg_version = duvi_next_reorg_version();
    b->layout_version = kCcccInitialized;
    return 0;
}
