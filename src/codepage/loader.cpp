// Loading a code page's table variants: the base variant from the page's
// build list, the other variants as copies of it plus their own segments.
#include "codepage/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cache_tables.h"
#include "codepage/cp_internal.h"
#include "codepage/cp_thread.h"
#include "codepage/loader_internal.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Builds the conversion tables of a code page variant inside the cache block. The entry point
// makes sure the base variant exists, then derives the others by copying a finished variant and
// applying the segments that the copy lacks. Each load runs from the row's source to its segment
// id, and a build list recurses into further segments until maps and rules fill the tables. Table
// state is saved after each finished variant, so that undoing a later failure keeps it. A variant
// counts as loaded once its anchor is nonzero, so the anchor is stored last.
constexpr int kStartDepth = 10;
constexpr int kFileNameUnits = 500;

std::atomic<duviSegmentLookupFn> g_lookup{nullptr};

CCCC* blockLoader() { return duvi_write_block(); }

void traceReturnLoader(int rc) {
    if (!duviHook_rstrswbptr()[1]) return;
    void* handle = nullptr;
    duviHook_rstrwrf__()(rc, 0, 0, &handle);
}

// The line reported is the one in this helper, so location is what tells the callers apart: 52 for
// no room for a copy, 53 for overlapping tables.
int cacheTooSmallLoader(int location, const VUN_UTF16* text) {
    return duvi_loader_report(32, location, __LINE__, text, u"F1A", nullptr, 0, u"cachesize&%ld&?&",
                              static_cast<long>(blockLoader()->length));
}

// An anchor of 0 means not loaded. The counters must restart from 0 as well, because
// duvi_count_entry adds to whatever they hold and a failed load may have left partial counts.
void clearIn(duvi_cp_in_variant& v) {
    std::atomic_ref<uint16_t>(v.anchor_t1).store(0, std::memory_order_release);
    v.n_sequences = 0;
    v.longest = 0;
    v.n_t1 = 0;
}

void clearOut(duvi_cp_out_variant& v) {
    std::atomic_ref<uint32_t>(v.t2_offset).store(0, std::memory_order_release);
    v.n_outputs = 0;
    v.longest = 0;
    v.n_t3 = 0;
}

// A T1 number is its byte offset in the block divided by kCcccT1Bytes; number 0 stands for no
// table and gives null.
uint32_t* t1At(uint16_t n) {
    return n ? reinterpret_cast<uint32_t*>(duvi_bytes(blockLoader()) + size_t{n} * kCcccT1Bytes) : nullptr;
}
// Unlike a T1 number, a T2 offset is already in bytes and is not scaled; 0 again stands for no
// table.
uint16_t* t2At(uint32_t offset) {
    return offset ? reinterpret_cast<uint16_t*>(duvi_bytes(blockLoader()) + offset) : nullptr;
}

// The build segment of the row, or the source kind it asks for.
struct BuildEntry {
    // Five characters without a terminating zero, so string functions must not be used on it.
    char id[5];
    // Bits 0-6 hold the sequence number, bits 7-9 the level, bit 10 the output mode and bit 11 the
    // input mode. For example, 0x0903 is sequence 3, level 2, output mode 0, input mode 1.
    uint16_t word;
};

}  // namespace

// ---- helpers shared with the map and rule files

void duvi_count_reads(int table, uint64_t n) {
    if (table < 0 || table >= 32 || n == 0) return;
    if (CCCC* b = blockLoader()) b->table_reads[table] += static_cast<uint32_t>(n);
    // Relaxed order is enough for counters that publish no other data.
    h_table_reads[table].fetch_add(n, std::memory_order_relaxed);
    h_table_new_reads[table].fetch_add(n, std::memory_order_relaxed);
}

// Formats the variable arguments into a local buffer and hands them with the second parameter to
// rscpe__error, whose result callers return as their own. A null format means no formatted
// parameter.
int duvi_loader_report(int code, int location, int line, const VUN_UTF16* text, const VUN_UTF16* id,
                       const VUN_UTF16* par2, int par2Len, const VUN_UTF16* format, ...) {
    VUN_UTF16 par[128];
    int n = 0;
    if (format) {
        va_list ap;
        va_start(ap, format);
        n = vsnprintfU16(par, 128, format, ap);
        va_end(ap);
        // The formatter's result may be negative or exceed the buffer, so it is clamped before it
        // serves as the length of par.
        n = std::clamp(n, 0, 127);
    }
    return rscpe__error(code, u'C', -1, kLoaderModule, location, line, text, id, format ? par : nullptr, n,
                        par2, par2 ? par2Len : 0);
}

int duvi_variant_of_kind(int kind) {
    // Kinds 5, 6, 9 and 10 give 0, 1, 2 and 3. Bit 16 is masked away, so 21, 22, 25 and 26 give
    // the same numbers: for 26, (8 - 4) / 2 + 2 - 1 = 3.
    const int v = ((kind & 12) - 4) / 2 + (kind & 3) - 1;
    return v >= 0 && v <= 3 ? v : -1;
}

int duvi_bad_kind(int kind, int location) {
    // The mark stays in the block, so the closing check of rscplc__load_codepage also fails a load
    // whose steps all returned 0.
    blockLoader()->overflow = 2;
    return duvi_loader_report(RSCPEINTERN, location, __LINE__, u"table kind out of range", u"CQ4", nullptr, 0,
                              u"kind&%d&", kind);
}

// Counts one entry for the variant that kind names and raises its longest length if needed. A
// copied variant starts from the figures of its source, so these additions give totals for the
// whole variant.
void duvi_count_entry(duvi_cp_row* row, int kind, int length) {
    const int v = duvi_variant_of_kind(kind);
    if (v < 0) return;
    if (duvi_input_kind(kind)) {
        ++row->in[v].n_sequences;
        row->in[v].longest = std::max(row->in[v].longest, length);
    } else {
        ++row->out[v].n_outputs;
        row->out[v].longest = std::max(row->out[v].longest, length);
    }
}

// Narrows a segment id to the five ASCII bytes used for lookup. On false, out5 may be partly
// written; on true it has no terminating zero.
bool duvi_segid_bytes(const VUN_UTF16* segid5, char* out5) {
    for (int i = 0; i < 5; ++i) {
        if (segid5[i] > 0x7F) return false;
        out5[i] = static_cast<char>(segid5[i]);
    }
    return true;
}

// Returns the previous lookup so that a test can put it back; null selects the built-in directory
// again.
duviSegmentLookupFn duvi_set_segment_lookup(duviSegmentLookupFn fn) { return g_lookup.exchange(fn); }

const F5SegRecord* duvi_find_segment(const char* id5) {
    duviSegmentLookupFn fn = g_lookup.load();
    return fn ? fn(id5) : rscpf5gsr_get_f5_segment_raw(id5);
}

// ---- the engine's entry point

int rscplc__load_codepage(int kind, duvi_cp_row* row) {
    CCCC* b = blockLoader();
    if (!b || !row) return RSCPEINTERN;
    const int want = duvi_variant_of_kind(kind);
    if (want < 0) return duvi_bad_kind(kind, 54);
    // Sets the point to which rscppt__pop_tabs returns if the first load fails.
    rscpsst__save_state_of_tabs();
    const bool in = duvi_input_kind(kind);
    const bool loaded0 = in ? row->in[0].anchor_t1 != 0 : row->out[0].t2_offset != 0;
    // Every variant derives from variant 0, so it is built first whichever one was asked for, with
    // the base kind 5 or 21 instead of the caller's kind.
    if (!loaded0) {
        uint32_t* anchor = nullptr;
        uint16_t number = 0;
        uint16_t* t2 = nullptr;
        int32_t offset = 0;
        int r = in ? rscpaT1__allocate_a_T1(&anchor, &number) : rscpaT2__allocate_a_T2(&t2, &offset);
        if (r) return r;
        if (in)
            clearIn(row->in[0]);
        else
            clearOut(row->out[0]);
        r = rscplcr__load_cp_recursive(in ? 5 : 21, row, row, anchor, t2, kDuviSelBase, 0, 0, kStartDepth, 0);
        if (r) {
            // The anchor goes back with the tables of the failed load.
            rscppt__pop_tabs(row, u"first load failed");
            if (in)
                clearIn(row->in[0]);
            else
                clearOut(row->out[0]);
            traceReturnLoader(r);
            return r;
        }
        uint16_t t1s = 0, t3s = 0;
        rscpat__ask_tabs(&t1s, nullptr, &t3s);
        // Saving again moves the undo point past the base variant, so a failing copy below cannot
        // take the base with it.
        rscpsst__save_state_of_tabs();
        if (in) {
            row->in[0].n_t1 = t1s;
            for (int v = 1; v < 4; ++v) row->in[v].n_t1 = 0;
            // The release store comes after all table and counter writes, so a reader that
            // acquires a nonzero anchor also sees the finished tables.
            std::atomic_ref<uint16_t>(row->in[0].anchor_t1).store(number, std::memory_order_release);
        } else {
            row->out[0].n_t3 = t3s;
            for (int v = 1; v < 4; ++v) row->out[v].n_t3 = 0;
            std::atomic_ref<uint32_t>(row->out[0].t2_offset)
                .store(static_cast<uint32_t>(offset), std::memory_order_release);
        }
    }
    // A variant already loaded is kept: rebuilding it would only take room.
    auto loaded = [&](int v) { return in ? row->in[v].anchor_t1 != 0 : row->out[v].t2_offset != 0; };
    auto dup = in ? &duplicate_and_add_in : &duplicate_and_add_out;
    int r = 0;
    // Variant 1 is the base plus control segments. Variant 3 is made from variant 2, not from 1,
    // so a request for 3 first builds 2 if needed and then adds the control segments for all
    // characters.
    if (want == 1 && !loaded(1)) r = dup(row, 0, 1, kDuviSelControl);
    if (!r && want >= 2 && !loaded(2)) r = dup(row, 0, 2, kDuviSelOwn);
    if (!r && want == 3 && b->overflow == 0 && !loaded(3)) r = dup(row, 2, 3, kDuviSelControlAll);
    // T1 and T3 tables end at end_t1 and T2 tables begin at first_t2, so a larger end_t1 means
    // they share bytes. This is checked even when every step succeeded.
    if (!r && (b->end_t1 > b->first_t2 || b->overflow != 0)) {
        r = cacheTooSmallLoader(53, u"T1+T3 overlap with T2 after loading code page");
        rscppt__pop_tabs(row, u"overlap");
    }
    return r;
}

int rscplcr__load_cp_recursive(int kind, duvi_cp_row* row, duvi_cp_row* row2, uint32_t* anchorT1,
                               uint16_t* t2, int selection, int outMode, int inMode, int depth,
                               int copyMode) {
    // The count drops on entry, so a start of 10 reaches the first segment as 9.
    if (--depth <= 0)
        return duvi_loader_report(1, 15, __LINE__,
                                  u"maximum recursion depth (10) for codepage inclusions exceeded", u"CPE",
                                  nullptr, 0, u"%.4s&%d&", row->codepage, kStartDepth);
    VUN_UTF16 s = row->source;
    // These sources ask for a database. The report is left on the error stack, but the load goes
    // on as if the source were blank, from the built-in data.
    if (s == u'0' || s == u'1' || s == u'3' || s == u'4') {
        duvi_loader_report(1, s <= u'1' ? 21 : 23, __LINE__,
                           u"cp shall be read from DB, but no DB interface compiled", u"CPF", nullptr, 0,
                           u"%.4s", row->codepage);
        s = u' ';
    }
    if (s != u' ' && s != u'2')
        return duvi_loader_report(1, 34, __LINE__, u"cp shall be read, but no source available", u"CPF",
                                  nullptr, 0, u"%.4s", row->codepage);
    int r = rscpluc5__load_unicode_cp_F5(kind, row, row2, row, anchorT1, t2, selection, outMode, inMode,
                                         depth, copyMode);
    // Only RSCPENOOBJ leads to the file; other failures, such as RSCPENOCONV for a segment that is
    // not found, go straight back to the caller.
    if (r == RSCPENOOBJ)
        r = rscplucf__load_unicode_cp_file(kind, row, row2, row, anchorT1, t2, selection, outMode, inMode,
                                           depth, copyMode);
    return r;
}

int rscpluc5__load_unicode_cp_F5(int kind, duvi_cp_row* row, duvi_cp_row*, duvi_cp_row*, uint32_t* anchorT1,
                                 uint16_t* t2, int selection, int outMode, int inMode, int depth,
                                 int copyMode) {
    rscpgtm__get_thread_mem()->loader_mark = 1;
    if (duvi_strflen(row->segid, 5) == 0)
        return duvi_loader_report(1, 27, __LINE__, u"code page is empty", u"CPQ", u"&no segid&", -1, u"%.4s",
                                  row->codepage);
    // Level code 0 matches neither skip rule, so the page's top segment is applied whatever the
    // selection.
    return rscplus5__load_unicode_seg_F5(kind, row, row->segid, anchorT1, t2, selection, 0, outMode, inMode,
                                         depth, copyMode);
}

// Checks that the page's file can be opened and is a regular file. Success returns 0 without
// entering anything into the tables.
int rscplucf__load_unicode_cp_file(int, duvi_cp_row* row, duvi_cp_row*, duvi_cp_row*, uint32_t*, uint16_t*,
                                   int, int, int, int, int) {
    rscpgtm__get_thread_mem()->loader_mark = 1;
    const VUN_UTF16* param = duviHook_vungparam()(u"duvi/file/codepage");
    VUN_UTF16 name[kFileNameUnits + 1];
    duvi_pad(name, kFileNameUnits, param ? param : u"S++++.CPA", -1);
    int len = duvi_strflen(name, kFileNameUnits);
    name[len] = 0;
    int plus = 0;
    // The first four plus signs take the four code page digits in order, wherever they stand: for
    // page 8000, "S++++.CPA" becomes "S8000.CPA".
    for (int i = 0; i < len && plus < 4; ++i)
        if (name[i] == u'+') name[i] = row->codepage[plus++];
    if (plus < 4)
        return duvi_loader_report(1, 8, __LINE__, u"profile \"duvi/file/codepage\" miss \"++++\"", u"CPF",
                                  nullptr, 0, u"%.63s", name);
    // Looked up in the current directory only, and never a device or a link.
    bool plain = len > 0 && name[0] != u'.';
    // Runs after the substitution, so the code page's own characters are checked too, and a fifth
    // plus sign makes the name unacceptable.
    for (int i = 0; i < len && plain; ++i) {
        const VUN_UTF16 c = name[i];
        plain = (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
                c == u'.' || c == u'_' || c == u'-';
    }
    // Stays EINVAL when the name is refused or the opened file is not regular; a failed open
    // replaces it with errno.
    int err = EINVAL;
    if (plain) {
        const std::string path = duvi_u16_to_utf8(name, len);
        // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOFOLLOW makes a
        // final symbolic link fail.
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st {};
            // Tests the open descriptor rather than the name, so the answer concerns the very file
            // that was opened.
            const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
            close(fd);
            if (regular) return 0;
        } else {
            err = errno;
        }
    }
    rscpeff__err_from_filesystem(err, name, len);
    rscpeas__append_source();
    return duvi_loader_report(8, 10, __LINE__, u"Cannot read flat file with database table", u"CPA", nullptr,
                              0, u"%.4s&%ld&", row->codepage, static_cast<long>(err));
}

// Compares the 7-bit sequence numbers alone. The difference lies within -127..127 and cannot
// overflow.
int F5_TCPSBUILD_by_seq(const void* a, const void* b) {
    return (static_cast<const BuildEntry*>(a)->word & 0x7F) -
           (static_cast<const BuildEntry*>(b)->word & 0x7F);
}

int rscplus5__load_unicode_seg_F5(int kind, duvi_cp_row* row, const VUN_UTF16* segid5, uint32_t* anchorT1,
                                  uint16_t* t2, int selection, int levelCode, int outMode, int inMode,
                                  int depth, int copyMode) {
    char id[5];
    // An id with a non-ASCII unit is treated like one that is not in the directory.
    const F5SegRecord* rec = duvi_segid_bytes(segid5, id) ? duvi_find_segment(id) : nullptr;
    if (!rec) {
        const int64_t d = rscpf5_version;
        VUN_UTF16 text[64];
        snprintfU16(text, 64, u"in segment \"%.5s\"not in F5 memory", segid5);
        return duvi_loader_report(RSCPENOCONV, 36, __LINE__, text, u"CPD", nullptr, 0,
                                  u"%.5s&%04ld/%02ld/%02ld&", segid5, static_cast<long>(d / 10000),
                                  static_cast<long>(d % 10000 / 100), static_cast<long>(d % 100));
    }
    rscpgtm__get_thread_mem()->loader_mark = 1;
    duvi_count_reads(kReadTcpseg, 1);
    // A copy already holds the base segments, so they are left out when control segments are
    // selected, and the reverse. Build lists are walked regardless, because their entries carry
    // levels of their own.
    const bool skip = (levelCode == 2 && (selection & 3) == 1) || (levelCode == 1 && (selection & 3) == 2);
    switch (rec->kind & 3) {
        case kF5SegMap:
            if (skip) return 0;
            return ApplyMapFromF5(kind, row, segid5, rec, anchorT1, t2, selection, outMode, inMode, depth,
                                  copyMode);
        case kF5SegRule: {
            if (skip) return 0;
            duvi_count_reads(kReadTcpsrule, 1);
            const auto* p = static_cast<const unsigned char*>(rec->content);
            if (!p) return 0;
            // Three bytes, lowest first: bits 0-6 are the rule number, 7-11 the first length,
            // 12-16 the second. Bytes 83 52 00 (hex) give 0x5283: rule 3 with two texts of 5
            // units.
            const uint32_t h = p[0] | p[1] << 8 | p[2] << 16;
            // Five bits can hold up to 31, more than a text field and the local arrays have room
            // for, so both lengths are cut.
            const int len1 = std::min<int>((h >> 7) & 31, kF5RuleAttrMax);
            const int len2 = std::min<int>((h >> 12) & 31, kF5RuleAttrMax);
            VUN_UTF16 a1[kF5RuleAttrMax], a2[kF5RuleAttrMax];
            for (int i = 0; i < len1; ++i) a1[i] = p[3 + i] & 0x7F;
            for (int i = 0; i < len2; ++i) a2[i] = p[23 + i] & 0x7F;
            return ApplyRuleF5(static_cast<int>(h & 0x7F), kind, row, segid5, anchorT1, t2, selection,
                               outMode, inMode, depth, copyMode, a1, len1, a2, len2);
        }
        case kF5SegBuild: {
            BuildEntry list[kF5BuildListMax];
            int n = 0;
            // A blank or zero first byte ends the list; null content counts as an empty list.
            for (const auto* p = static_cast<const unsigned char*>(rec->content);
                 p && p[0] != ' ' && p[0] != 0; p += kF5BuildEntryBytes) {
                duvi_count_reads(kReadTcpsbuild, 1);
                // Tested before the entry is stored, so list is not overrun; a list of exactly
                // kF5BuildListMax entries still passes.
                if (n == kF5BuildListMax)
                    return duvi_loader_report(1, 26, __LINE__, u"Too many rows in TCPSBUILD", u"CPN", nullptr,
                                              0, u"%.5s", segid5);
                memcpy(list[n].id, p, 5);
                list[n].word = static_cast<uint16_t>(p[5] | p[6] << 8);
                ++n;
            }
            // A list naming itself, directly or not, must not recurse for ever.
            if (depth - 1 <= 0)
                return duvi_loader_report(1, 15, __LINE__,
                                          u"maximum recursion depth (10) for codepage inclusions exceeded",
                                          u"CPE", nullptr, 0, u"%.4s&%d&", row->codepage, kStartDepth);
            // Equal sequence numbers keep their stored order.
            std::stable_sort(list, list + n, [](const BuildEntry& a, const BuildEntry& b) {
                return F5_TCPSBUILD_by_seq(&a, &b) < 0;
            });
            for (int i = 0; i < n; ++i) {
                const int level = (list[i].word >> 7) & 7;
                VUN_UTF16 sub[5];
                for (int k = 0; k < 5; ++k) sub[k] = static_cast<unsigned char>(list[i].id[k]);
                // Levels 2 to 4 become level code 2 (control), all others 1 (base). The modes come
                // from this entry, not from the list's own outMode and inMode.
                const int r = rscplus5__load_unicode_seg_F5(
                    kind, row, sub, anchorT1, t2, selection, level >= 2 && level <= 4 ? 2 : 1,
                    (list[i].word >> 10) & 1, (list[i].word >> 11) & 1, depth - 1, copyMode);
                if (r) {
                    // Every enclosing list does this in turn as the error travels up, and the
                    // caller that began the variant pops once more.
                    rscppt__pop_tabs(row, u"segment failed");
                    return r;
                }
            }
            return 0;
        }
        default:
            return duvi_loader_report(1, 25, __LINE__, u"Illegal TCPSEG-KIND in F5", u"CPN", segid5, 5,
                                      nullptr);
    }
}

// ---- variants by copy

int duplicate_and_add_in(duvi_cp_row* row, int from, int to, int selection) {
    CCCC* b = blockLoader();
    uint16_t c0 = 0;
    rscpat__ask_tabs(&c0, nullptr, nullptr);
    // first_t2 divided by the table size gives the table number at which the T2 area begins, the
    // limit for copies. T1 numbers have 16 bits, hence the cap at 0xFFFF.
    rscpsct1__start_copying_of_t1_tables(static_cast<uint16_t>(std::min(b->first_t2 / kCcccT1Bytes, 0xFFFF)));
    duvi_cp_in_variant& dst = row->in[to];
    int r = 0;
    const uint16_t n = rscpd1__duplicate_t1(row->in[from].anchor_t1);
    if (!n) {
        clearIn(dst);
        r = cacheTooSmallLoader(52, u"VUNPARAM(rsts/ccc/cachesize) too small");
        rscppt__pop_tabs(row, u"no room for a copy");
    } else {
        // Must precede the load, which counts the added entries on top of these figures.
        dst.n_sequences = row->in[from].n_sequences;
        dst.longest = row->in[from].longest;
        rscpct1__copied_t1_table(n);
        // The inverse of duvi_variant_of_kind for the input side, indexed by the target variant;
        // with it, new entries are counted for to and not for from.
        static constexpr int kKinds[4] = {5, 6, 9, 10};
        r = rscplcr__load_cp_recursive(kKinds[to], row, row, t1At(n), t2At(row->out[from].t2_offset),
                                       selection, 0, 0, kStartDepth, 1);
        if (!r) {
            uint16_t c1 = 0;
            rscpat__ask_tabs(&c1, nullptr, nullptr);
            // The difference covers the tables made by the copy and those added by the extra
            // segments.
            dst.n_t1 = static_cast<uint16_t>(c1 - c0);
            rscpsst__save_state_of_tabs();
            std::atomic_ref<uint16_t>(dst.anchor_t1).store(n, std::memory_order_release);
        } else {
            clearIn(dst);
            rscppt__pop_tabs(row, u"variant failed");
        }
    }
    // Reached on every path, failures included, so that each start of copying is closed before the
    // next one.
    rscpfct1__finish_copying_of_t1_tables();
    return r;
}

// The output counterpart of duplicate_and_add_in: it copies a T2 by its byte offset and counts T3
// tables instead of T1.
int duplicate_and_add_out(duvi_cp_row* row, int from, int to, int selection) {
    CCCC* b = blockLoader();
    uint16_t c0 = 0;
    rscpat__ask_tabs(nullptr, nullptr, &c0);
    rscpsct1__start_copying_of_t1_tables(static_cast<uint16_t>(std::min(b->first_t2 / kT3Bytes, 0xFFFF)));
    duvi_cp_out_variant& dst = row->out[to];
    int r = 0;
    const int32_t n = rscpd2__duplicate_t2(static_cast<int32_t>(row->out[from].t2_offset));
    if (!n) {
        clearOut(dst);
        r = cacheTooSmallLoader(52, u"VUNPARAM(rsts/ccc/cachesize) too small");
        rscppt__pop_tabs(row, u"no room for a copy");
    } else {
        dst.n_outputs = row->out[from].n_outputs;
        dst.longest = row->out[from].longest;
        static constexpr int kKinds[4] = {21, 22, 25, 26};
        // The input tree passed along is the one with the same variant number; it is null when
        // that input variant has not been loaded.
        r = rscplcr__load_cp_recursive(kKinds[to], row, row, t1At(row->in[to].anchor_t1),
                                       t2At(static_cast<uint32_t>(n)), selection, 0, 0, kStartDepth, 1);
        if (!r) {
            uint16_t c1 = 0;
            rscpat__ask_tabs(nullptr, nullptr, &c1);
            dst.n_t3 = static_cast<uint16_t>(c1 - c0);
            rscpsst__save_state_of_tabs();
            std::atomic_ref<uint32_t>(dst.t2_offset)
                .store(static_cast<uint32_t>(n), std::memory_order_release);
        } else {
            clearOut(dst);
            rscppt__pop_tabs(row, u"variant failed");
        }
    }
    rscpfct1__finish_copying_of_t1_tables();
    return r;
}
