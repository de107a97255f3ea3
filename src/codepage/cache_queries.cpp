// Read-only queries of the cache header: database, legacy and formatting code
// pages, the allowed code page, the GUI switches, a short status and the
// memory and lock description. Each setting query first brings its view of
// the block up to date.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cache_queries.h"
#include "codepage/cp_internal.h"
#include "codepage/process_codepage.h"
#include "runtime/u16printf.h"
#include "runtime/vunfield.h"

namespace {

// The generation each setting query saw last; -1 makes the first call check.
std::atomic<int> g_seenDb{-1}, g_seenLegacy{-1}, g_seenFormatting{-1}, g_seenUtf8Gui{-1}, g_seenRtl{-1};

// Four units and no terminator, as VUN_S_CODEPAGE holds them, so these values have to be copied
// and compared by length.
constexpr VUN_S_CODEPAGE kLegacyFallback = {{u'1', u'1', u'0', u'0'}};
constexpr VUN_S_CODEPAGE kFormatting = {{u'4', u'1', u'0', u'2'}};

bool traceOn() { return duviHook_rstrswbptr()[1] != 0; }

// The block brought up to date for a query that saw generation *seen.
int current(CCCC** b, std::atomic<int>* seen) {
    // Relaxed order is enough for the remembered number; the ordering that matters comes from the
    // acquire load of reorg_version in the check.
    int v = seen->load(std::memory_order_relaxed);
    const int rc = rscpcwr__check_and_wait_for_reorg(b, &v);
    // Stored on success alone, so the next call tries a failed check again: with 4 seen and the
    // block at 5, an error leaves 4 in place.
    if (rc == 0) seen->store(v, std::memory_order_relaxed);
    return rc;
}

// __LINE__ gives the same line for all callers of this wrapper, so location and id are what tell
// the reports apart.
int reportCacheQueries(int code, int errmask, int location, const VUN_UTF16* text, const VUN_UTF16* id,
                       const VUN_UTF16* par1, int len1, const VUN_UTF16* par2, int len2) {
    return rscpe__error(code, u'C', errmask, kDuviModule, location, __LINE__, text, id, par1, len1, par2,
                        len2);
}

// A GUI switch of the header, or the code of a missing block or failed check.
int guiSwitch(int* value, std::atomic<int>* seen, int location, int32_t CCCC::*field) {
    // The member pointer lets both switches share one path. *value becomes 0 on failure too, and 0
    // is a valid setting, so callers must look at the return code.
    CCCC* b = rscpmpGet();
    if (!b) {
        if (value) *value = 0;
        return reportCacheQueries(RSCPETOOLONG, -1, location, u"Still no shm for CCC", u"F44", nullptr, 0,
                                  nullptr, 0);
    }
    const int rc = current(&b, seen);
    // Read after the check, because current() may have exchanged b for a newer block.
    if (value) *value = rc ? 0 : b->*field;
    return rc;
}

}  // namespace

int rscpcwr__check_and_wait_for_reorg(CCCC** block, int* versionKnown) {
    if (!block || !*block) return RSCPEINTERN;
    // Any difference counts, not just a higher number. The acquire load pairs with the release
    // store in setReorgVersion.
    if (*versionKnown == std::atomic_ref<int32_t>((*block)->reorg_version).load(std::memory_order_acquire))
        return 0;
    // Mode 0 makes the reorganisation take the mutex itself, so a caller must not hold it here.
    const int rc = duvi_need_reorg_counted(0, -1);
    // The check may have published another block and retired the one passed in, so pointer and
    // generation are both fetched again.
    if (rc == 0) {
        *block = rscpmpGet();
        if (*block)
            *versionKnown = std::atomic_ref<int32_t>((*block)->reorg_version).load(std::memory_order_acquire);
    }
    return rc;
}

int duviGetDBCodePages(VUN_UTF16 (*out)[4], int max, int* count) {
    void* handle = nullptr;
    if (traceOn()) duviHook_rstrwcf__()(u"duviGetDBCodePages", -1, nullptr, 0, &handle, 0);
    CCCC* b = rscpmpGet();
    int rc = 0;
    if (!b) {
        if (count) *count = 0;
        rc = reportCacheQueries(RSCPEBUSY, -1, 3, u"Shared mem CCC not yet initialized", u"CP6",
                                u"CCC not yet initialized", 23, nullptr, 0);
    } else if ((rc = current(&b, &g_seenDb)) == 0) {
        int n = std::min<int>(b->db_cp_count, kCcccDbCpMax);
        // With 5 code pages and max 3, the error is put on the stack, n drops to 3, three entries
        // are copied and *count is 3, not 5. A negative max gives n = 0 and no copy.
        if (max < n) {
            VUN_UTF16 par[32];
            snprintfU16(par, 32, u"%ld code pages", static_cast<long>(n));
            rc = reportCacheQueries(RSCPETOOLONG, -1, 4, u"Too many code pages for output", u"CP8", par, -1,
                                    u"&", 1);
            n = std::max(max, 0);
        }
        if (out && n > 0) memcpy(out, b->db_cps, static_cast<size_t>(n) * sizeof out[0]);
        if (count) *count = n;
    }
    if (traceOn()) duviHook_rstrwrf__()(rc, 0, 0, &handle);
    return rc;
}

VUN_S_CODEPAGE duviGetLegacyCodePage() {
    // Both failures are traced and not reported as errors, since the return value has no room for
    // a code.
    CCCC* b = rscpmpGet();
    if (!b) {
        const VUN_UTF16* t = u"duviGetLegacyCodePage: CP 1100 fallback due to uninitialized CCC cache.\n";
        rscptf2__trace_function(t, static_cast<int>(std::char_traits<char16_t>::length(t)));
        return kLegacyFallback;
    }
    if (current(&b, &g_seenLegacy)) {
        const VUN_UTF16* t = u"duviGetLegacyCodePage: CP 1100 fallback due to failed reorg check.\n";
        rscptf2__trace_function(t, static_cast<int>(std::char_traits<char16_t>::length(t)));
        return kLegacyFallback;
    }
    if (duvi_strflen(b->legacy_cp, 4) == 0) return kLegacyFallback;
    VUN_S_CODEPAGE cp;
    memcpy(cp.cp, b->legacy_cp, sizeof cp.cp);
    return cp;
}

VUN_S_CODEPAGE guessFormattingCodePage() { return kFormatting; }

// The result is the same on both paths; the call to current() still matters, as it can start a due
// reorganisation.
VUN_S_CODEPAGE duviGetFormattingCodePage() {
    CCCC* b = rscpmpGet();
    if (!b || current(&b, &g_seenFormatting)) return guessFormattingCodePage();
    return kFormatting;
}

int rscpcpa_codepage_allowed(const VUN_UTF16* cp, VUN_UTF16* allowed, int errmask) {
    // Filled before the test, so a caller whose code page is refused still learns the permitted
    // one.
    if (allowed) memcpy(allowed, u"4103.", 6 * sizeof(VUN_UTF16));
    // Compares exactly 4 units: cp needs no terminator but must have 4 readable units, and what
    // follows them is ignored.
    if (cp && memcmp(cp, u"4103", 4 * sizeof(VUN_UTF16)) == 0) return 0;
    return reportCacheQueries(RSCPENOOBJ, errmask, 1, u"code page not allowed", u"CP3", cp, cp ? 4 : 0,
                              u"&UTF-16&", 8);
}

int vuncpm_codepages_mixed() { return 0; }

int rscpuga_utf8_gui_allowed(int* value) { return guiSwitch(value, &g_seenUtf8Gui, 10, &CCCC::utf8gui); }
int rscpuga_rtl_in_ltr_allowed(int* value) { return guiSwitch(value, &g_seenRtl, 13, &CCCC::rtlinltr); }

// Runs no reorganisation check and takes no lock, so it can describe a block that is out of date.
// Each output may be null.
int rscps_status(CCCC** block, VUN_UTF16* kind, int kindSize, int* length) {
    CCCC* b = rscpmpGet();
    if (block) *block = b;
    if (length) *length = b ? b->length : 0;
    if (kind && kindSize > 0) {
        if (b)
            strffcpy(kind, kindSize, b->kind_of_memory, 12);
        else
            strffcpy(kind, kindSize, u"no memory", 9);
    }
    return duvi_ccc_state();
}

int rscpmli_memory_and_lock_info(duviLineWriterUd writer, void* ctx, int level, int* problems) {
    int count = 0;
    const CCCC* b = rscpmpGet();
    VUN_UTF16 line[200];
    auto put = [&](int n) {
        // Keeps the length handed to the writer inside the 200 units of line, with room for the
        // terminator, whatever the formatter returned.
        if (writer) writer(line, std::clamp(n, 0, 199), ctx);
    };
    if (b) {
        put(snprintfU16(line, 200, u"Size of CCCC is %ld bytes.", static_cast<long>(b->length)));
        // Width and precision are both 12, so the field is padded to 12 units and not read beyond
        // them.
        put(snprintfU16(line, 200, u"Kind of memory is %-*.*s.", 12, 12, b->kind_of_memory));
        put(snprintfU16(line, 200, u"ProtectStatus is %s.",
                        b->protect == 1   ? u"read-only"
                        : b->protect == 0 ? u"read-write"
                                          : u"undefined"));
    } else {
        put(snprintfU16(line, 200, u"CCC cache is not allocated."));
        ++count;
    }
    int warnings = 0;
    // A failing description counts as one problem and its warnings are then ignored. Without a
    // block and with 2 warnings from a successful description, *problems is 3.
    if (duviHook_DescrSemaphore()(u"rscpmli_memory_and_lock_info", 0, writer, ctx, level, &warnings))
        ++count;
    else if (warnings > 0)
        count += warnings;
    if (problems) *problems = count;
    void* handle = nullptr;
    if (traceOn()) duviHook_rstrwrf__()(0, 0, 0, &handle);
    return 0;
}

// Hands over the query function itself, not a list, so the receiver supplies the buffer and its
// size.
void duvi_db_codepages_to_process() { SetDBCodePageFromDUVI(&duviGetDBCodePages); }
