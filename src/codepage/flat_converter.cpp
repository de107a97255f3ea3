// The flat single-byte converter over the generated pages, matrices and
// tables. The tables are complete and constant (the generator refuses a 0
// that would stand for "the same byte"), so the first use only copies the
// pages and matrix codes into the process-wide state that stopping changes.
#include "codepage/flat_converter.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codepage/f5data.h"
#include "runtime/u16env.h"
#include "runtime/u16printf.h"

namespace {

// Answers whether text in one code page can pass into another unchanged, through a table or not at
// all. A page's four digits lead through an index array to its entry, and the pair's answer comes
// from a memo filled at the first use or from decide(), which weighs page states, explicit pairs,
// region matrices and fallbacks in that order. One process-wide F1State, reached through f1(),
// holds all of this except the enumeration cursor, which is per thread. Stopping a page or a pair
// turns the memo off for good before it changes the state, so later questions are decided afresh.
constexpr int kTypes = kF5FlatTypes;
constexpr int kRegions = kF5FlatRegions;
constexpr int kUnicodeRegion = 11;
constexpr uint8_t kNoPage = 0xFF;

// One region's codes, with the source type as row and the target type as column: type 2 to type 5
// is cell 2 * 15 + 5 = 35. The codes are atomic because a pair may be stopped while other threads
// read them.
struct Matrix {
    bool present = false;
    std::atomic<uint8_t> code[kTypes * kTypes] = {};
    const F5FlatEntry* entry = nullptr;  // the generated entries, for the table index
};

// A pair with its own entry. Both pointers lead into F1State::pages and are compared by address,
// so that array must not be reallocated once these are filled.
struct Explicit {
    const rscpf1_cpinfo* source;
    const rscpf1_cpinfo* target;  // null when unknown or stopped at the first use
    F5FlatEntry entry;
};

// Regions whose code pages a region's unification page covers; every other
// region covers itself only.
struct Unification {
    int count;
    int region[5];
};
// The row number is the region, so rows must keep their order. The order inside a row matters too,
// because decide() takes the last common region: 17 {6, 27, 8, 9} against 14 {6, 27} yields 27,
// not 6.
constexpr Unification kUnifications[kRegions] = {
    {1, {0}},     {1, {1}},    {1, {2}},    {1, {3}},           {1, {4}},    {1, {5}},          {1, {6}},
    {1, {7}},     {1, {8}},    {1, {9}},    {1, {10}},          {1, {11}},   {4, {0, 1, 2, 4}}, {2, {6, 0}},
    {2, {6, 27}}, {2, {6, 8}}, {2, {6, 9}}, {4, {6, 27, 8, 9}}, {2, {0, 4}}, {2, {6, 10}},      {2, {6, 4}},
    {2, {6, 5}},  {1, {22}},   {1, {23}},   {1, {24}},          {1, {25}},   {2, {0, 25}},      {1, {27}},
};

struct F1State {
    std::unique_ptr<rscpf1_cpinfo[]> pages;  // count entries and the end entry
    size_t count = 0;
    Matrix matrix[kRegions];
    // Directed, as subset[source][target]: a true cell lets decide() treat the pair as if both
    // pages were in the target's region. The reverse direction needs its own cell.
    bool subset[kRegions][kRegions] = {};
    std::vector<Explicit> conversions;
    bool filter_off = false;
    // Answers for every pair of pages, without and with fallback.
    struct Memo {
        // A byte holds every code, since the largest is 81 (64 + 17). table is an index into
        // F5_F1TABLES, with kNoPage for an answer without a table.
        uint8_t code, table;
    };
    std::vector<Memo> memo;
    // Set once at the end of the constructor and only cleared afterwards; the memo is not rebuilt.
    // It is mutable because stopping a page works through a const state.
    mutable std::atomic<bool> memo_valid{false};
    Memo remember(const rscpf1_cpinfo* S, const rscpf1_cpinfo* T, int fallback) const;

    // Entry numbers are bytes and 0xFF is taken, so a page at entry 255 or later could not be
    // found.
    uint8_t index[10000];  // page number -> its entry; kNoPage for none

    rscpf1_cpinfo* end() const { return &pages[count]; }
    // One array read: the decision runs at every converter creation. With
    // ebcdic, digits F0-F9 count as '0'-'9' (as ascii_or_ebcdic turns them).
    rscpf1_cpinfo* find(const VUN_UTF16* cp, bool ebcdic) const {
        // Reads at most four units and stops at the first that is no digit, so a shorter
        // terminated string is not read past its end. Whatever follows the fourth unit is ignored.
        if (cp == nullptr) return end();
        // The first unit alone chooses the digit set, so a number that mixes both sets comes out
        // as unknown. F1 F1 F0 F0 becomes 1100.
        const unsigned shift = ebcdic && cp[0] >= 0xF0 && cp[0] <= 0xF9 ? 0xC0 : 0;
        unsigned n = 0;
        for (int k = 0; k < 4; ++k) {
            // Unsigned arithmetic turns a unit below '0' into a huge value, so the one comparison
            // with 9 rejects both sides.
            const unsigned d = cp[k] - shift - u'0';
            if (d > 9) return end();
            n = n * 10 + d;
        }
        return index[n] == kNoPage ? end() : &pages[index[n]];
    }
    F1State();
};

// An empty variable counts as not set, so the test functions can rely on at least one character.
bool isSetFlatConverter(const VUN_UTF16* name, bool (*test)(const VUN_UTF16*)) {
    const VUN_UTF16* v = getenvU16(name);
    return v != nullptr && v[0] != 0 && test(v);
}

// The order of the steps matters: find() needs pages and index, the explicit pairs need find(),
// and the memo needs everything else, including the stopped 4110, because it stores finished
// answers.
F1State::F1State() {
    while (F5_F1PAGES[count].page[0] != ' ') ++count;
    pages.reset(new rscpf1_cpinfo[count + 1]);
    std::memset(index, kNoPage, sizeof index);
    // The switches are read once, here, so that every thread sees one answer.
    filter_off = isSetFlatConverter(u"NLS_F1_FILTER_OFF",
                                    [](const VUN_UTF16* v) { return !(v[0] == u'0' && v[1] == 0); });
    // Runs one past the last page to fill the end entry as well. Its region 28 and type 15 lie
    // outside the matrices, so it must not be used for a lookup.
    for (size_t i = 0; i <= count; ++i) {
        rscpf1_cpinfo& p = pages[i];
        const F5FlatPage& f = F5_F1PAGES[i];
        for (int k = 0; k < 4; ++k) p.codepage[k] = static_cast<unsigned char>(f.page[k]);
        p.region = i < count ? f.region : kRegions;
        p.type = i < count ? f.type : kTypes;
        p.state.store(i < count ? 1 : 0, std::memory_order_relaxed);
        // The four page characters are copied into a string first because atoi needs a terminator.
        if (i < count) index[std::atoi(std::string(f.page, 4).c_str())] = static_cast<uint8_t>(i);
        // With the filter off, the modified types 13 and 14 become the plain types 2 and 5 before
        // any answer is computed, so such pages then compare as equal to their plain relatives.
        if (filter_off && p.type == 13) p.type = 2;
        if (filter_off && p.type == 14) p.type = 5;
    }
    for (const F5FlatMatrix* m = F5_F1MATRICES; m->region >= 0; ++m) {
        Matrix& d = matrix[m->region];
        d.present = true;
        d.entry = m->entry;
        for (int i = 0; i < kTypes * kTypes; ++i)
            d.code[i].store(m->entry[i].code, std::memory_order_relaxed);
    }
    for (const F5FlatSubset* s = F5_F1SUBSETS; s->source >= 0; ++s) subset[s->source][s->target] = true;
    for (const F5FlatExplicit* e = F5_F1EXPLICIT; e->source[0] != ' '; ++e) {
        VUN_UTF16 s[4], t[4];
        for (int k = 0; k < 4; ++k) s[k] = static_cast<unsigned char>(e->source[k]);
        for (int k = 0; k < 4; ++k) t[k] = static_cast<unsigned char>(e->target[k]);
        rscpf1_cpinfo* target = find(t, false);
        conversions.push_back({find(s, false), target == end() ? nullptr : target, e->entry});
    }
    // A value that starts with '0' leaves 4110 allowed, so "00" does not stop it. The filter
    // switch above differs: there only exactly "0" counts as unset.
    if (isSetFlatConverter(u"NLS_F1_STOP_UTF8", [](const VUN_UTF16* v) { return v[0] != u'0'; }))
        find(u"4110", false)->state.store(0, std::memory_order_relaxed);
    // Two squares of count * count answers, first without and then with fallback. The index
    // arithmetic must match the read in rscpfacc2_ask_codeconv.
    memo.resize(2 * count * count);
    for (int fallback = 0; fallback < 2; ++fallback)
        for (size_t i = 0; i < count; ++i)
            for (size_t j = 0; j < count; ++j)
                memo[size_t(fallback) * count * count + i * count + j] =
                    remember(&pages[i], &pages[j], fallback);
    memo_valid.store(true, std::memory_order_release);
}

// The state lives until the process ends, which keeps the page pointers handed out by the
// functions below valid.
F1State& f1() {
    static F1State state;  // prepared once, on the first use from any thread
    return state;
}

// The end entry must be tested first: its state is 0, so it would otherwise be reported as stopped
// (2) instead of unknown (1).
int stateOf(const rscpf1_cpinfo* info, const F1State& g) {
    if (info == g.end()) return 1;
    return info->state.load(std::memory_order_relaxed) == 1 ? 0 : 2;
}

const F5FlatTable& tableOf(const F5FlatEntry& e) { return F5_F1TABLES[e.table]; }

// Turns a stored code into a result. base is added only to 0 and 17, so a table found by
// unification gives 64 + 17 = 81, while "not sure" and "multibyte" stay as they are. table and
// name are written only for 17; the caller clears them beforehand.
int answer(const F5FlatEntry& e, int code, int base, const unsigned char** table, const VUN_UTF16** name) {
    switch (code) {
        case 0:
            return base;
        case 8:
            return RSCPF1_NOT_SURE;
        case 16:
            return RSCPF1_MULTIBYTE;
        case 32:
            return RSCPF1_NO_TRANSLATION;
        case 17:
            if (table) *table = tableOf(e).table;
            if (name) *name = tableOf(e).name;
            return base + RSCPF1_TABLE;
    }
    return RSCPF1_NOT_SURE;
}

// The code comes from the atomic copy, so a stopped pair is noticed, while the table index comes
// from the generated entry, which does not change.
int lookUp(const Matrix* m, int st, int tt, int base, const unsigned char** table, const VUN_UTF16** name) {
    if (m == nullptr || !m->present) return RSCPF1_NOT_SURE;
    const int i = st * kTypes + tt;
    return answer(m->entry[i], m->code[i].load(std::memory_order_relaxed), base, table, name);
}

// Returns -1 for a region without a matrix, which no stored code can equal, so decide() can tell
// it apart and try the other region.
int entryCode(const Matrix& m, int st, int tt) {
    return m.present ? m.code[st * kTypes + tt].load(std::memory_order_relaxed) : -1;
}

}  // namespace

void rfccp1_init() { f1(); }

// Changes the buffer in place and shifts all four units once the first is an EBCDIC digit, so the
// caller must pass four writable units.
void ascii_or_ebcdic(VUN_UTF16* codepage) {
    if (codepage[0] >= 0xF0 && codepage[0] <= 0xF9)
        for (int k = 0; k < 4; ++k) codepage[k] = static_cast<VUN_UTF16>(codepage[k] - 0xC0);
}

// Accepts ASCII digits only; a page in EBCDIC digits is unknown here unless ascii_or_ebcdic has
// turned it first.
int rscpfac_ask_codepage(const VUN_UTF16* codepage, const rscpf1_cpinfo** info) {
    const F1State& g = f1();
    const rscpf1_cpinfo* found = g.find(codepage, false);
    if (info) *info = found;
    return stateOf(found, g);
}

int duviAskCPButMergeAlikes(const VUN_UTF16* codepage, rscpf1_cpinfo_copy* copy) {
    const rscpf1_cpinfo* info = nullptr;
    const int rc = rscpfac_ask_codepage(codepage, &info);
    // info is not null at this point, even for an unknown page: the copy then shows the end entry
    // with region 28, type 15 and state 0.
    if (copy) {
        std::memcpy(copy->codepage, info->codepage, sizeof copy->codepage);
        copy->region = info->region;
        copy->type = info->type == 13 ? 2 : info->type == 14 ? 5 : info->type;
        copy->state = info->state.load(std::memory_order_relaxed);
    }
    return rc;
}

const rscpf1_cpinfo* rscpfsc_stop_codepage(const VUN_UTF16* codepage) {
    const F1State& g = f1();
    rscpf1_cpinfo* info = g.find(codepage, false);
    if (info == g.end()) return info;
    // The memo goes off before the state changes, since it still holds answers for the page as
    // allowed. A thread that has already passed the memo check may still return the old answer.
    g.memo_valid.store(false, std::memory_order_release);
    info->state.store(0, std::memory_order_relaxed);
    return info;
}

void rscpfsp_stop_codepage_pair(const VUN_UTF16* source, const VUN_UTF16* target) {
    F1State& g = f1();
    const rscpf1_cpinfo *S = g.find(source, true), *T = g.find(target, true);
    if (stateOf(S, g) != 0 || stateOf(T, g) != 0) return;
    // Picks the matrix as decide() does for the Unicode region and for equal regions. Pairs across
    // other regions, or of equal type in one region, have no cell to mark, and the call leaves
    // them as they are.
    Matrix* m = nullptr;
    if (S->region == kUnicodeRegion || T->region == kUnicodeRegion)
        m = &g.matrix[kUnicodeRegion];
    else if (S->region == T->region && S->type != T->type)
        m = &g.matrix[S->region];
    if (m == nullptr || !m->present) return;
    // A stopped pair answers "not sure" from now on.
    g.memo_valid.store(false, std::memory_order_release);
    // The cell belongs to a pair of types, not of pages, so other pairs that read the same cell of
    // this matrix are stopped too. The reverse direction keeps its own cell.
    m->code[S->type * kTypes + T->type].store(8, std::memory_order_relaxed);
}

namespace {
thread_local size_t t_cursor = 0;

// Leaves the cursor on the entry it returns, skipping stopped pages, or at count when none is
// left.
const rscpf1_cpinfo* fromCursor(const F1State& g) {
    while (t_cursor < g.count && g.pages[t_cursor].state.load(std::memory_order_relaxed) != 1) ++t_cursor;
    return t_cursor < g.count ? &g.pages[t_cursor] : nullptr;
}
}  // namespace

const rscpf1_cpinfo* rscpfg1_get_codepage() {
    const F1State& g = f1();
    t_cursor = 0;
    return fromCursor(g);
}

const rscpf1_cpinfo* rscpfg2_get_codepage() {
    const F1State& g = f1();
    // The check keeps the cursor from running past count when calls go on after the end. A thread
    // must call rscpfg1_get_codepage first, or this step passes over entry 0.
    if (t_cursor < g.count) ++t_cursor;
    return fromCursor(g);
}

namespace {
// The decision itself, from the pages' states, regions and types.
int decide(const F1State& g, const rscpf1_cpinfo* S, const rscpf1_cpinfo* T, int fallback_allowed,
           const unsigned char** table, const VUN_UTF16** name) {
    // A stopped source (2) with an unknown target (1 << 2) gives 6. This must stay first, because
    // the end entry's region would index past the matrices and the unifications.
    if (const int r = stateOf(S, g) | stateOf(T, g) << 2) return r;

    // An explicit pair wins over the region rules below, even when both pages have the same type.
    for (const Explicit& e : g.conversions) {
        if (e.source != S || e.target != T) continue;
        return answer(e.entry, e.entry.code, RSCPF1_NO_TRANSLATION, table, name);
    }
    const int rs = S->region, rt = T->region, ts = S->type, tt = T->type;
    // With Unicode on either side even equal types go through the matrix, unlike in the other
    // regions.
    if (rs == kUnicodeRegion || rt == kUnicodeRegion)
        return lookUp(&g.matrix[kUnicodeRegion], ts, tt, 0, table, name);
    if (rs == rt || g.subset[rs][rt]) {
        if (ts == tt) return RSCPF1_NO_TRANSLATION;
        return lookUp(&g.matrix[rt], ts, tt, 0, table, name);
    }
    if (!fallback_allowed) return RSCPF1_NOT_COMPATIBLE;

    // Unification pages: a region both lists cover, searched from the back.
    const Unification &us = kUnifications[rs], &ut = kUnifications[rt];
    if (us.count > 1 || ut.count > 1) {
        for (int i = us.count - 1; i >= 0; --i) {
            for (int j = ut.count - 1; j >= 0; --j) {
                if (us.region[i] != ut.region[j]) continue;
                if (ts == tt) return RSCPF1_UNIFIED;
                // The base 64 marks the result as reached by unification: code 0 gives 64 and code
                // 17 gives 81.
                return lookUp(&g.matrix[us.region[i]], ts, tt, RSCPF1_UNIFIED, table, name);
            }
        }
    }
    if (ts == tt) return RSCPF1_SIMILAR;
    // The region of the page with the smaller type, else the other one's.
    const int first = ts < tt ? rs : rt, second = ts < tt ? rt : rs;
    const int c = entryCode(g.matrix[first], ts, tt);
    const int region = c < 0 || c == 8 ? second : first;
    return lookUp(&g.matrix[region], ts, tt, RSCPF1_SIMILAR, table, name);
}
}  // namespace

F1State::Memo F1State::remember(const rscpf1_cpinfo* S, const rscpf1_cpinfo* T, int fallback) const {
    const unsigned char* table = nullptr;
    const int code = decide(*this, S, T, fallback, &table, nullptr);
    uint8_t index = kNoPage;
    // decide() hands back a table's address, so its index is found by comparing addresses up to
    // the entry with a null table.
    for (uint8_t i = 0; table && F5_F1TABLES[i].table; ++i)
        if (F5_F1TABLES[i].table == table) index = i;
    return {static_cast<uint8_t>(code), index};
}

int rscpfacc2_ask_codeconv(const VUN_UTF16* source, const VUN_UTF16* target, const unsigned char** table,
                           const VUN_UTF16** name, int fallback_allowed) {
    const F1State& g = f1();
    if (table) *table = nullptr;
    if (name) *name = nullptr;
    const rscpf1_cpinfo *S = g.find(source, true), *T = g.find(target, true);
    // Until a page or pair is stopped, the answers of known pages are those
    // remembered at the first use.
    if (S != g.end() && T != g.end() && g.memo_valid.load(std::memory_order_acquire)) {
        // With 3 pages, source entry 1, target entry 2 and fallback, the cell is 9 + 1 * 3 + 2 =
        // 14.
        const F1State::Memo m =
            g.memo[(fallback_allowed ? g.count * g.count : 0) +
                   static_cast<size_t>(S - g.pages.get()) * g.count + static_cast<size_t>(T - g.pages.get())];
        if (m.table != kNoPage) {
            if (table) *table = F5_F1TABLES[m.table].table;
            if (name) *name = F5_F1TABLES[m.table].name;
        }
        return m.code;
    }
    return decide(g, S, T, fallback_allowed, table, name);
}

int rscpfacc_ask_codeconv(const VUN_UTF16* source, const VUN_UTF16* target, const unsigned char** table,
                          const VUN_UTF16** name) {
    // 49 and 81 both become 17, while 32 and 64 become 0. The other codes do not contain these
    // bits.
    return rscpfacc2_ask_codeconv(source, target, table, name, 1) & ~(RSCPF1_SIMILAR | RSCPF1_UNIFIED);
}

namespace {
constexpr size_t kTextUnits = 50;

// The text of an unknown value, in the calling function's per-thread buffer.
const VUN_UTF16* unnamed(VUN_UTF16 (&buf)[kTextUnits], const VUN_UTF16* format, int value) {
    snprintfU16(buf, kTextUnits, format, value);
    return buf;
}
}  // namespace

// 5, 6, 9 and 10 are the combined states from decide(): 9 is source unknown (1) plus target
// stopped (8). Codes without a case get the numbered text.
const VUN_UTF16* rscpf1et(int code) {
    switch (code) {
        case 0:
            return u"no codepage translation needed";
        case 1:
            return u"source codepage unknown";
        case 2:
            return u"source codepage disallowed";
        case 4:
            return u"destination codepage unknown";
        case 5:
            return u"both codepages unknown";
        case 6:
            return u"source codepage disallowed and destination unknown";
        case 8:
            return u"destination codepage disallowed";
        case 9:
            return u"source codepage unknown and destination disallowed";
        case 10:
            return u"both codepages disallowed";
        case 11:
            return u"rscpf1 is not sure";
        case 16:
            return u"codepages are not compatible";
        case 17:
            return u"codepages need table translation";
        case 19:
            return u"codepages need multibyte translation";
        case 32:
            return u"somewhat simmilar; do nothing";
        case 49:
            return u"table translation will be half-hearted";
        case 64:
            return u"simmilar by unification; do nothing";
        case 81:
            return u"table translation and than simmilar by unification";
    }
    thread_local VUN_UTF16 buf[kTextUnits];
    return unnamed(buf, u"rscpf1: error code %d", code);
}

const VUN_UTF16* rscpf1cst(int region) {
    // Indexed by region, so the order is fixed. The null at 24 makes that region fall through to
    // the numbered text.
    static constexpr const VUN_UTF16* kTexts[kRegions] = {
        u"Western Europe & America",
        u"Eastern Europe",
        u"Turkish",
        u"Hebrew",
        u"Greece",
        u"Cyrillic",
        u"Japnese",
        u"Chinese (GBK)",
        u"Chinese(Taiwan,Big5)",
        u"Korean",
        u"Thailand",
        u"Unicode",
        u"Unification: Europe",
        u"Unification: Japan & West",
        u"Unification: Japan & GB",
        u"Unification: Japan & Big5",
        u"Unification: Japan & Korea",
        u"Unification: East Asia",
        u"Unification: West & Greece",
        u"Unification: Japan & Thai",
        u"Unification: Japan & Greece",
        u"Unification: Japan & Cyrillic",
        u"Northern Europe",
        u"Arabic",
        nullptr,
        u"Eastern Europe in L1",
        u"Western Europe& East",
        u"Chinese (GB)",
    };
    thread_local VUN_UTF16 buf[kTextUnits];
    return region >= 0 && region < kRegions && kTexts[region]
               ? kTexts[region]
               : unnamed(buf, u"rscpf1: character set %d", region);
}

const VUN_UTF16* rscpf1mft(int type) {
    // Indexed by type. The end entry's type 15 lies outside and reads "rscpf1: manufacturer 15".
    static constexpr const VUN_UTF16* kTexts[kTypes] = {
        u"7 Bit ASCII",
        u"english EBCDIC",
        u"ISO 8859-x",
        u"EBCDIC like Qarn on IBM",
        u"AS/400",
        u"Microsoft",
        u"Apple",
        u"IBM (PC)",
        u"UCS-2",
        u"UTF-8",
        u"UCS-4",
        u"UTF-16",
        u"UTF-7",
        u"slightly modified ISO 8859-x",
        u"slightly modified Microsoft",
    };
    thread_local VUN_UTF16 buf[kTextUnits];
    return type >= 0 && type < kTypes ? kTexts[type] : unnamed(buf, u"rscpf1: manufacturer %d", type);
}
