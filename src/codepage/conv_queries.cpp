// Code-page queries from the cache rows, the default country and the space
// getters of the converter object.
#include "codepage/conv_queries.h"

#include <atomic>
#include <cstring>

#include "codepage/cache_internal.h"
#include "codepage/cache_pin.h"
#include "codepage/conv_internal.h"
#include "codepage/cp_hooks.h"
#include "codepage/cp_thread.h"
#include "codepage/process_codepage.h"
#include "runtime/u16printf.h"

// Answers questions about a code page from its row in the conversion cache. The row queries go
// through lookup, which brings a waiting cache up to date, takes the mutex and copies the row out,
// so the kind, blank or character length is derived from a private copy after the mutex is
// released. The default country is read from a pinned block instead, and this timestamp remembers
// the generation it last came from. The object getters fill their space fields through
// getSpaceOfCP on first use and answer from the object afterwards.
std::atomic<uint32_t> h_rscpldc_timestamp{0};

namespace {

bool traced() { return duviHook_rstrswbptr()[1] != 0; }

// The entry and return notices of one traced query.
struct Traced {
    // Handed to the entry notice by address and again to the return notice, which ties the two
    // together.
    void* handle = nullptr;
    explicit Traced(const VUN_UTF16* name) {
        if (traced()) duviHook_rstrwcf__()(name, -1, nullptr, 0, &handle, 0);
    }
    // Passes rc through unchanged so it can wrap a return value. There is no destructor to do
    // this, so a return path that skips ret gives no return notice.
    int ret(int rc) {
        if (traced()) duviHook_rstrwrf__()(rc, 0, 0, &handle);
        return rc;
    }
};

// The reorganisation a query runs before it reads the block.
int reorganiseConvQueries(int errmask) {
    void* handle = nullptr;
    // Read once, so the begin and end notices stay paired even if tracing is switched during the
    // reorganisation.
    const bool t = traced();
    if (t) duviHook_rstrwefb__()(u"rscpmreorg", &handle);
    // The counter is above zero exactly while a reorganisation runs. rc is held until after the
    // decrement, so a failed run lowers it too.
    h_ccc_during_reorg.fetch_add(1, std::memory_order_relaxed);
    const int rc = rscpnr__need_reorg(0, errmask);
    h_ccc_during_reorg.fetch_sub(1, std::memory_order_relaxed);
    if (t) duviHook_rstrwlfb__()(&handle);
    return rc;
}

// The line number reported is the one in this function, whoever calls it; location is what tells
// the callers apart.
int notReady(int location, int errmask = -1) {
    return duvi_conv_error(RSCPENOCONV, errmask, location, __LINE__, u"CCC not proper initialized", u"F34");
}

// Returns 0 with *row filled, or an error. The steps are ordered: state check, reorganisation or
// reconnect, second state check, then the search under the mutex. When the code page is not found,
// *row stays untouched.
int lookup(const VUN_UTF16* cp, duvi_cp_row* row) {
    if (!duvi_tables_readable(duvi_ccc_state())) return notReady(112);
    // Pinned for the look: a reorganisation elsewhere may retire the block.
    bool pending = false;
    // The pin lives only as long as this if statement, so it is released before the reorganisation
    // below starts. Without a block, pending stays false and the later checks decide.
    if (DuviPinnedBlock pin; pin.get())
        pending = !std::atomic_ref<uint8_t>(const_cast<CCCC*>(pin.get())->reorg_done)
                       .load(std::memory_order_acquire);
    if (pending) {
        if (int rc = reorganiseConvQueries(-1)) return rc;
    } else if (duvi_ccc_state() == kCccReinitialize) {
        rscpr__reconnect(-1);
    }
    // Checked again because the reorganisation or reconnect above may have changed the state.
    if (duvi_ccc_state() != kCccInitialized) return notReady(113);
    // From here on each exit must release the mutex; a failure to get it returns at once with
    // nothing to release.
    if (int rc = duviHook_GetSemaphore()(28, 0)) return rc;
    // Writers hold the mutex, so the block cannot move under the search.
    CCCC* b = rscpmpGet();
    if (!b) {
        duviHook_RelSemaphore()(61, 0);
        return notReady(113);
    }
    h_mbc_copy.store(b->mbc_copy, std::memory_order_relaxed);
    rscpuaa__update_attach_address(1, 0, nullptr);
    ++rscpgtm__get_thread_mem()->lookups;
    const duvi_cp_row* found = duvi_find_row(b, cp);
    if (found) {
        // Copied before the release, since found points into the block and is only good while the
        // mutex is held. The release's own result is returned, so an error there is reported
        // although the row was copied.
        memcpy(row, found, sizeof *row);
        return duviHook_RelSemaphore()(60, 0);
    }
    VUN_UTF16 text[101];
    snprintfU16(text, 101, u"character code \"%*.*s\" unknown", 4, 4, cp);
    // The report is built first and its code kept, so the result of the release does not replace
    // it.
    const int rc = duvi_conv_error(RSCPENOCONV, -1, 114, __LINE__, text, u"F43", cp, 4);
    duviHook_RelSemaphore()(61, 0);
    return rc;
}

// Compares 8 bytes, which is four UTF-16 units, so the code page needs no terminator.
bool sameConvQueries(const VUN_UTF16* cp, const char16_t* s) { return memcmp(cp, s, 8) == 0; }

// The Unicode and 1xxx pages that "duvi/shortcut_many_converters" answers
// without a lookup: their blank, or count 0 for any other page.
duviSpaceRecord shortcutSpace(const VUN_UTF16* cp) {
    // Each record is the blank in the page's byte order and its length: 4102 gives 00 20 with
    // count 2, 4103 gives 20 00 with count 2, and 4104 gives 00 00 00 20 with count 4.
    if (cp[0] == u'1' || sameConvQueries(cp, u"4110")) return {{0x20, 0, 0, 0}, 1};
    if (sameConvQueries(cp, u"4100") || sameConvQueries(cp, u"4102")) return {{0x00, 0x20, 0, 0}, 2};
    if (sameConvQueries(cp, u"4101") || sameConvQueries(cp, u"4103")) return {{0x20, 0x00, 0, 0}, 2};
    if (sameConvQueries(cp, u"4104")) return {{0, 0, 0, 0x20}, 4};
    if (sameConvQueries(cp, u"4105")) return {{0x20, 0, 0, 0}, 4};
    return {{0, 0, 0, 0}, 0};
}

duviSpaceRecord spaceOf(const duvi_cp_row& row) {
    duviSpaceRecord s;
    memcpy(s.bytes, row.space, 4);
    s.len = row.space_len;
    return s;
}

// A getter that writes: the space found is stored in the object, so callers sharing one object
// must not race here.
duviSpaceRecord objectSpace(duviCObj_t* o, bool input) {
    if (!o || o->method < VUNCCM_direct || o->method > VUNCCM_A7_to_U6sw)
        return {{0xDE, 0xAD, 0x0B, 0xAD}, 0};
    uint8_t* bytes = input ? o->in_space : o->out_space;
    int32_t& len = input ? o->in_space_len : o->out_space_len;
    // A failed lookup stores count 0, so the next call tries again instead of keeping the failure.
    if (len < 1) {
        const duviSpaceRecord s = getSpaceOfCP(input ? o->incode : o->outcode);
        memcpy(bytes, s.bytes, 4);
        len = s.len;
    }
    duviSpaceRecord s;
    memcpy(s.bytes, bytes, 4);
    s.len = len;
    return s;
}

}  // namespace

int GetCPInfo(const VUN_UTF16* codepage, duvi_cp_row* row) {
    Traced t(u"GetCPInfo");
    return t.ret(lookup(codepage, row));
}

int rscpcpe_code_page_exists(const VUN_UTF16* codepage) {
    Traced t(u"rscpcpe_code_page_exists");
    duvi_cp_row row;
    return t.ret(lookup(codepage, &row));
}

int duviGetCPFamily(const VUN_UTF16* codepage) {
    Traced t(u"duviGetCPFamily");
    duvi_cp_row row;
    return t.ret(lookup(codepage, &row) ? 0 : row.major);
}

duviSpaceRecord getSpaceOfCP(const VUN_UTF16* codepage) {
    Traced t(u"getSpaceOfCP");
    duviSpaceRecord s = shortcutSpace(codepage);
    // Count 0 means the page has no shortcut and needs its row even when the setting is on.
    if (s.len == 0 || !shortcut_many_converters()) {
        duvi_cp_row row;
        s = lookup(codepage, &row) ? duviSpaceRecord{{0, 0, 0, 0}, 0} : spaceOf(row);
    }
    t.ret(s.len);
    return s;
}

int duviLengthOfBasicChar(const VUN_UTF16* codepage) {
    Traced t(u"duviLengthOfBasicChar");
    if (shortcut_many_converters()) {
        if (codepage[0] == u'1' || sameConvQueries(codepage, u"4110")) return t.ret(1);
        // Covers 4100 to 4105: the last digit 0 to 3 gives 2 bytes, 4 or 5 gives 4.
        if (codepage[0] == u'4' && codepage[1] == u'1' && codepage[2] == u'0' && codepage[3] >= u'0' &&
            codepage[3] <= u'5')
            return t.ret(codepage[3] <= u'3' ? 2 : 4);
    }
    duvi_cp_row row;
    if (lookup(codepage, &row)) return t.ret(0);
    const int bits = row.enc;
    // Rounds the bit width up to a unit size: 7 or 8 gives 1, 16 gives 2, 17 or more gives 4, and
    // 4 or less gives 0.
    return t.ret(bits > 16 ? 4 : bits > 8 ? 2 : bits > 4 ? 1 : 0);
}

int duviIsStacking(const VUN_UTF16* codepage) {
    Traced t(u"duviIsStacking");
    duvi_cp_row row;
    return t.ret(lookup(codepage, &row) ? 0 : row.piled);
}

int duviKindiOfCP(const VUN_UTF16* codepage) {
    Traced t(u"duviKindiOfCP");
    duvi_cp_row row;
    if (lookup(codepage, &row)) return t.ret(kCpKindUnknown);
    switch (row.major) {
        // Here the major does not tell ASCII from EBCDIC, so the one-byte blank decides: 0x20 or
        // 0x40. A row without a blank is unknown, and a longer or different blank is strange.
        case NLS_not:
            if (row.space_len == 0) return t.ret(kCpKindUnknown);
            if (row.space_len != 1) return t.ret(kCpKindStrange);
            return t.ret(row.space[0] == 0x20   ? kCpKindAscii
                         : row.space[0] == 0x40 ? kCpKindEbcdic
                                                : kCpKindStrange);
        case NLS_EUC:
        case NLS_shiftJIS:
        case NLS_tradiCh:
        case NLS_GBK_Ch:
        case NLS_corea:
        case NLS_HK_PUA_Ch:
        case NLS_HK_U31_Ch:
        case NLS_GOF_A:
        case NLS_2312_80_Ch:
        case NLS_shiftJIS_L1:
        case NLS_tradiCh_sJIS_L1:
        case NLS_simplCh_sJIS_L1:
        case NLS_corea_sJIS_L1:
        case NLS_AsianUni:
            return t.ret(kCpKindAscii);
        case NLS_JIS:
            return t.ret(row.minor ? kCpKindStrange : kCpKindAscii);
        case NLS_UTF_8:
            return t.ret(kCpKindUtf8);
        case NLS_UCS_2h:
        case NLS_UTF_16h:
        case NLS_VUN16:
            return t.ret(kCpKind2ByteBig);
        case NLS_UCS_2l:
        case NLS_UTF_16l:
            return t.ret(kCpKind2ByteLittle);
        case NLS_UCS_4h:
            return t.ret(kCpKind4ByteBig);
        case NLS_UCS_4l:
            return t.ret(kCpKind4ByteLittle);
        case NLS_GOF_E:
            return t.ret(kCpKindEbcdic);
        default:
            return t.ret(kCpKindUnknown);
    }
}

// The array order must follow the kCpKind values, which index it directly.
const VUN_UTF16* duviKindName(int kind) {
    static const VUN_UTF16* const names[] = {u"Unknown",  u"Strange",     u"EBCDIC",   u"ASCII",      u"Utf8",
                                             u"2ByteBig", u"2ByteLittle", u"4ByteBig", u"4ByteLittle"};
    return kind >= 0 && kind <= 8 ? names[kind] : u"<strange value>";
}

int duviDBKindOfCP(const unsigned char* field8) {
    Traced t(u"duviDBKindOfCP");
    const VUN_S_CODEPAGE cp = duviUnderstandCodePageNumber(field8);
    duvi_cp_row row;
    // Without a row the leading digits decide, so 1100 still gives 'A' and 4110 gives 'U'. The
    // failed lookup's report remains.
    if (lookup(cp.cp, &row)) {
        const VUN_UTF16* d = cp.cp;
        if (d[0] == u'0') return t.ret('E');
        if (d[0] == u'1' || d[0] == u'6' || d[0] == u'8') return t.ret('A');
        if (d[0] == u'4' && d[1] >= u'1' && d[1] <= u'4') return t.ret('U');
        return t.ret(0);
    }
    const int m = row.major;
    if (m == NLS_not) {
        if (row.space_len != 1) return t.ret(0);
        return t.ret(row.space[0] == 0x20 ? 'A' : row.space[0] == 0x40 ? 'E' : 0);
    }
    // The two range tests in this function rest on the order of the NLS enumerators; a new one
    // placed inside a range would take on its answer.
    if ((m >= NLS_EUC && m <= NLS_HK_PUA_Ch) || m == NLS_GOF_A || m == NLS_2312_80_Ch ||
        m == NLS_shiftJIS_L1 || m == NLS_tradiCh_sJIS_L1 || m == NLS_simplCh_sJIS_L1 ||
        m == NLS_corea_sJIS_L1 || m == NLS_AsianUni)
        return t.ret('A');
    if (m >= NLS_UCS_2h && m <= NLS_UTF_16l) return t.ret('U');
    if (m == NLS_GOF_E) return t.ret('E');
    return t.ret(0);
}

int rscpldc_lookup_default_country(VUN_UTF16* buffer, int errmask) {
    Traced t(u"rscpldc_lookup_default_country");
    if (!buffer)
        return t.ret(duvi_conv_error(RSCPENOCONV, errmask, 83, __LINE__, u"missing parameter", u"F38"));
    if (errmask != -1) duvi_trace1(u"rscpldc_lookup_default_country: errmask=0x%x", errmask);
    if (!duvi_tables_readable(duvi_ccc_state())) return t.ret(notReady(88, errmask));
    CCCC* b = duvi_pin_block();
    if (!b) return t.ret(notReady(88, errmask));
    // Another generation means the cache changed since the last call. The pin is dropped before
    // reorganising, and the block is fetched again because the old pointer may no longer be the
    // current one.
    if (h_rscpldc_timestamp.load(std::memory_order_relaxed) != duvi_block_generation(b)) {
        duvi_unpin_block(b);
        if (int rc = reorganiseConvQueries(errmask)) return t.ret(rc);
        b = duvi_pin_block();
        if (!b) return t.ret(notReady(88, errmask));
        // Taken from the newly pinned block, the same one the country is copied from below.
        h_rscpldc_timestamp.store(duvi_block_generation(b), std::memory_order_relaxed);
    }
    memcpy(buffer, b->def_country, sizeof b->def_country);
    duvi_unpin_block(b);
    return t.ret(0);
}

duviSpaceRecord duviCGetInSpace(duviCObj_t* obj) { return objectSpace(obj, true); }
duviSpaceRecord duviCGetOutSpace(duviCObj_t* obj) { return objectSpace(obj, false); }
