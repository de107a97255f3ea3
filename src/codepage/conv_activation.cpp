// Activation: both code pages looked up in the cache (loaded when missing),
// the object filled from their rows and a method chosen, under the cache
// mutex; the write permission only while something is loaded, stored or
// reorganised.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codepage/cache_pin.h"
#include "codepage/conv_internal.h"
#include "codepage/conv_shortcut.h"
#include "codepage/cp_hooks.h"
#include "codepage/cp_thread.h"
#include "codepage/enum_names.h"
#include "codepage/flat_converter.h"
#include "runtime/u16printf.h"

namespace {

// Another round of the activation's loop (never a class of the error stack).
constexpr int kAgain = -1;

// Lock states of one activation.
enum : int { kNothingHeld = 0, kSemaHeld = 1, kBothHeld = 2 };

// The value of duvi_conv_error is handed back unchanged, so a failing step can report and return
// in one statement. One caller in lookupLoop drops the value on purpose and carries on.
int reportConvActivation(int code, int errmask, int location, int line, const VUN_UTF16* text,
                         const VUN_UTF16* id, const VUN_UTF16* par1 = nullptr, int len1 = 0,
                         const VUN_UTF16* par2 = nullptr, int len2 = 0) {
    return duvi_conv_error(code, errmask, location, line, text, id, par1, len1, par2, len2);
}

// The slot of the object's control-code and own-character modes.
int variantOf(const duviCObj_t* o) { return (o->ownCh == 1 ? 2 : 0) + (o->ctrlcodes == 1 ? 1 : 0); }

// Step R: a reorganisation, counted as in progress while it runs. From lock
// state 1 the reorganisation takes the write permission and leaves it held.
int reorganiseConvActivation(int* lock, int errmask) {
    // The lock state is raised whatever rc says, because the permission stays held after a failed
    // reorganisation too. Leaving it at 1 would make the final release give back the semaphore
    // alone. From state 0 nothing changes here.
    const int rc = duvi_need_reorg_counted(*lock, errmask);
    if (*lock == kSemaHeld) *lock = kBothHeld;
    return rc;
}

// The callers format into buffers of 101 units, so a length above 100 would run past the text.
// They ignore the result: after an invalidation they go another round, and that round tests
// reorg_done itself.
int invalidate(const VUN_UTF16* reason, int len, int errmask) {
    return rscpict3__invalidate_convert_tables(0, 0, reason, len > 100 ? 100 : len, errmask);
}

// Raises the lock state to 2 by the route that fits the current one: both locks requested together
// from state 0, the write permission alone from state 1. The state changes only on success, so
// after a failure it still tells the final release what is held. A second call in the same
// activation costs nothing.
int takePermission(int* lock, int fromNothing, int fromSema) {
    if (*lock == kBothHeld) return 0;
    int rc = 0;
    if (*lock == kNothingHeld) {
        rc = duviRequestSemaAndWritePermission(fromNothing);
    } else {
        rc = duviHook_GetWritePermission()(fromSema, 1);
        if (rc == 0) duvi1agwp__once_after_i_got_write_permission();
    }
    if (rc == 0) *lock = kBothHeld;
    return rc;
}

// One side looked up and, when its table variant is missing, loaded.
int lookupSide(bool input, duviCObj_t* o, const VUN_UTF16* code, const duvi_cp_row** rowOut, int* lock,
               int errmask, bool keepShift) {
    // Without a block there is no row either, so a missing cache is reported here as an unknown
    // code page.
    CCCC* b = rscpmpGet();
    duvi_cp_row* row = b ? const_cast<duvi_cp_row*>(duvi_find_row(b, code)) : nullptr;
    if (!row) {
        VUN_UTF16 text[64];
        snprintfU16(text, 64,
                    input ? u"in character code \"%*.*s\" unknown" : u"out character code \"%*.*s\" unknown",
                    4, 4, code);
        return reportConvActivation(RSCPENOCONV, errmask, input ? 22 : 37, __LINE__, text, u"F43", code, 4);
    }
    // The slot picks one of four table variants of the same page. With ownCh 1 and ctrlcodes 0 it
    // is 2, which gives load kind 9 for input and 9 + 16 = 25 for output.
    const int v = variantOf(o);
    // Zero means that this variant has no table yet. It is a lambda because the row is read again
    // after the load, which is expected to have filled it in.
    auto reference = [&] { return input ? uint32_t{row->in[v].anchor_t1} : row->out[v].t2_offset; };
    if (reference() == 0) {
        // Loading changes the shared block, so the write permission is needed first. A page whose
        // variant is already there is served without it.
        int rc = takePermission(lock, input ? 282 : 284, input ? 281 : 283);
        if (rc) return rc;
        static constexpr int kInKinds[4] = {5, 6, 9, 10};
        // Taken before the load, so that the flag can be put back to what it was and not simply to
        // zero.
        const int32_t overflow = b->overflow;
        rc = rscplc__load_codepage(input ? kInKinds[v] : kInKinds[v] + 16, row);
        if (rc) {
            // A load without room gives its tables back, so the block stays
            // sound: its flag would refuse every later activation of any pair
            // until something invalidated the cache. A damaged block (2) keeps it.
            if (rc == RSCPETOOLONG && b->overflow == 1) b->overflow = overflow;
            return rc;
        }
        // A load that reports success but leaves the reference at zero would give the object a
        // table number that means "none", so it counts as a failure.
        if (reference() == 0)
            return reportConvActivation(RSCPENOCONV, errmask, input ? 22 : 37, __LINE__,
                                        u"missing char code param", u"F38");
    }
    if (rowOut) *rowOut = row;
    const uint8_t longest = static_cast<uint8_t>((input ? row->in[v].longest : row->out[v].longest) & 0xFF);
    if (input) {
        o->in_no = row->in[v].anchor_t1;
        o->in_maxln = longest;
        o->in_set = 1;
        o->in_major = row->major;
        o->in_minor = row->minor;
        // While another page is looked up in place of the object's own, the ambiguity flag keeps
        // its earlier value. The other fields do follow the page actually used.
        if (!o->use_other_in) o->in_ambiguous = row->ambiguous;
        memcpy(o->in_space, row->space, 4);
        o->in_space_len = row->space_len;
        o->langu_dep_in_major = MajorPlusLangu(o->in_major, o->ccci_langu);
    } else {
        o->out_no = static_cast<int32_t>(row->out[v].t2_offset);
        o->out_maxln = longest;
        o->out_set = 1;
        o->out_major = row->major;
        o->out_minor = row->minor;
        if (!o->use_other_out) o->out_ambiguous = row->ambiguous;
        memcpy(o->out_space, row->space, 4);
        o->out_space_len = row->space_len;
    }
    // The table references have just changed, so an earlier method no longer counts. With both
    // sides requested lookupLoop chooses a new one, or puts back the one it remembered.
    o->method = 0;
    const uint32_t sets = row->flags & kDuviRowIso2022Groups;
    input ? set_in_all_2022_used(o, sets) : set_out_all_2022_used(o, sets);
    // Only an activation without reset can find a set number here, since a reset clears both in
    // clearSides before the lookup.
    const uint32_t last = input ? in_last_2022_used(o) : out_last_2022_used(o);
    // A run's re-activation keeps the shift state: the set numbers of a page
    // survive a rebuild of its tables.
    if (last != 0 && !keepShift) {
        VUN_UTF16 par[80];
        int n = snprintfU16(par, 80,
                            input ? u"Cannot re-org '%*.*s' for input during shifted ISO-2022 state"
                                  : u"Cannot re-org '%*.*s' for output during shifted ISO-2022 state",
                            4, 4, code);
        return reportConvActivation(RSCPENOCONV, errmask, input ? 314 : 315, __LINE__,
                                    input ? u"Cannot re-org during shifted ISO-2022 input state"
                                          : u"Cannot re-org during shifted ISO-2022 output state",
                                    u"CQ4", par, n);
    }
    // Done last, because the row's own major number was copied into the field above and would
    // otherwise overwrite this one.
    if (!input && cpIsCode(code, "4000")) o->out_major = NLS_VUN16;
    return 0;
}

// Without reset only the sides about to be looked up are emptied, and the other side keeps its
// tables. The shift states are cleared on reset alone, which is what lets lookupSide notice a
// conversion that stands in a shifted state.
void clearSides(duviCObj_t* o, bool reset, bool in, bool out) {
    if (reset || in) {
        o->in_set = 0;
        o->in_no = 0;
        o->in_maxln = 0;
        o->in_major = 0;
        o->in_minor = 0;
        o->langu_dep_in_major = 0;
        // Cleared so that the first round of the loop starts again from the object's own code page
        // and not from a replacement used by an earlier activation.
        o->use_other_in = 0;
        o->in_space_len = 0;
        o->in_ambiguous = 0;
    }
    if (reset || out) {
        o->out_set = 0;
        o->out_no = 0;
        o->out_maxln = 0;
        o->out_major = 0;
        o->out_minor = 0;
        o->out_space_len = 0;
        o->out_ambiguous = 0;
        o->use_other_out = 0;
        // Eight bytes are the four 16-bit units of a code page number; no terminator is copied.
        memcpy(o->used_outcode, u"0000", 8);
    }
    if (!reset) return;
    o->active_major = 0;
    memcpy(o->ccci_3rdCP, u"0000", 8);
    // A language set explicitly survives the reset. Otherwise it is emptied here and fetched from
    // the user's setting later in the activation.
    if (!o->ccci_explicit_langu) {
        o->ccci_langu = 0;
        o->ccci_ambig_langu = 0;
    }
    set_in_last_2022_used(o, 0);
    set_out_last_2022_used(o, 0);
}

// Brute shortcuts, when the parameter asks for them: only Latin-1 against
// the 16-bit Unicode pages, whose first 256 code points are its bytes.
int bruteMethod(const duviCObj_t* o) {
    auto latin1 = [](const VUN_UTF16* c) { return cpIsCode(c, "1100") || cpIsCode(c, "1180"); };
    auto big = [](const VUN_UTF16* c) { return cpIsCode(c, "4100") || cpIsCode(c, "4102"); };
    auto little = [](const VUN_UTF16* c) { return cpIsCode(c, "4101") || cpIsCode(c, "4103"); };
    // Once the input is Latin-1 the output alone decides. 1100 to 4102 gives VUNCCM_BRUTE_A_U2B
    // and 4103 to 1180 gives VUNCCM_BRUTE_U2L_A, while 1100 to 1180 gives 0 and goes on to the
    // ordinary choice.
    if (latin1(o->incode))
        return big(o->outcode) ? VUNCCM_BRUTE_A_U2B : little(o->outcode) ? VUNCCM_BRUTE_A_U2L : 0;
    if (latin1(o->outcode))
        return big(o->incode) ? VUNCCM_BRUTE_U2B_A : little(o->incode) ? VUNCCM_BRUTE_U2L_A : 0;
    return 0;
}

// A null table means that no F1 conversion applies, and lookupLoop branches on exactly that. When
// set, it must point to at least 256 bytes, the amount useF1Table stores.
struct F1Table {
    const unsigned char* table = nullptr;
    const VUN_UTF16* name = nullptr;
};

// Step 15.3: the F1 table found in or stored into the cache's list.
// 0 done, kAgain after an invalidation, or a failure.
int useF1Table(duviCObj_t* o, const F1Table& f1, int* lock, bool* retriedIn, int errmask) {
    CCCC* b = rscpmpGet();
    const uint64_t hash = hash_a_tabname(f1.name);
    // The counter is forced into 0 to 70 before it bounds the search, so a value out of range
    // cannot lead the loop past the list.
    const int count = b->loaded_f1_count < 0 ? 0 : b->loaded_f1_count > 70 ? 70 : b->loaded_f1_count;
    for (int i = 0; i < count; ++i)
        if (b->loaded_f1[i].hash == hash) {
            o->method = VUNCCM_1B_to_1B;
            o->ccci_f1_in_7 = static_cast<int32_t>(b->loaded_f1[i].offset);
            return 0;
        }
    // Asked for only after the search has missed, so a table that is already cached needs no more
    // than the semaphore.
    int rc = takePermission(lock, 280, 280);
    if (rc) return rc;
    VUN_UTF16 reason[101];
    // A full list cannot take another entry. The cache is invalidated and the next round searches
    // again; this path uses no retry flag, so the round limit of lookupLoop is its only bound.
    if (count >= 70) {
        int n = snprintfU16(reason, 101, u"Too many F1 tabs. Loading %s.", f1.name);
        invalidate(reason, n, errmask);
        return kAgain;
    }
    int32_t offset = 0;
    void* address = nullptr;
    rc = rscpsc7__store_in_cache_7(f1.table, 256, &offset, &address);
    // Shares the retry flag of the input side. The first overflow invalidates and goes round
    // again, a second one falls through and is returned as the failure.
    if (rc == RSCPETOOLONG && !*retriedIn) {
        int n = snprintfU16(reason, 101, u"Overflow. Loading F1 tab %s.", f1.name);
        invalidate(reason, n, errmask);
        *retriedIn = true;
        return kAgain;
    }
    if (rc) return rc;
    // The entry is written before the counter is raised, so the counter never covers a slot that
    // is not filled.
    b->loaded_f1[count] = {hash, static_cast<uint32_t>(offset), 0};
    b->loaded_f1_count = count + 1;
    o->method = VUNCCM_1B_to_1B;
    o->ccci_f1_in_7 = offset;
    return 0;
}

// Pairs whose shortcut failed again in a reorganised block, by block and
// generation: later activations of the pair in that block convert without
// one at once. Each would otherwise reorganise the cache once more, and the
// converters of the pair, stale in turn, would reorganise it at every run.
// Guarded by the cache mutex, which activation holds.
struct FailedShortcut {
    // The block pointer is only compared, never followed, so an entry may outlive its block. The
    // generation tells a reorganised block from its earlier state at the same address.
    const CCCC* block;
    int32_t generation;
    VUN_UTF16 in[4], out[4];
};
// It holds failures of one block and generation at a time, as failedHere drops all others before a
// new one can be added.
std::vector<FailedShortcut> g_failedShortcuts;

bool failedHere(const CCCC* b, const duvi_cp_row* in, const duvi_cp_row* out) {
    // Discarding first means that whatever remains belongs to this block and generation, so the
    // search below needs to compare the pair alone.
    std::erase_if(g_failedShortcuts,
                  [b](const FailedShortcut& f) { return f.block != b || f.generation != b->reorg_version; });
    return std::any_of(g_failedShortcuts.begin(), g_failedShortcuts.end(), [&](const FailedShortcut& f) {
        return !memcmp(f.in, in->codepage, sizeof f.in) && !memcmp(f.out, out->codepage, sizeof f.out);
    });
}

// The key comes from the rows and not from the object, so a pair reached through a replacement
// page is remembered under the page really used. No duplicate arises, because shortcutStep gets
// here only after failedHere found nothing.
void rememberFailure(const CCCC* b, const duvi_cp_row* in, const duvi_cp_row* out) {
    FailedShortcut f{b, b->reorg_version, {}, {}};
    memcpy(f.in, in->codepage, sizeof f.in);
    memcpy(f.out, out->codepage, sizeof f.out);
    g_failedShortcuts.push_back(f);
}

// Step 15.8: the pair's T1 shortcut found or entered, then used. A failed
// entry invalidates once (kAgain); failing again after that reorganisation,
// the object converts without a shortcut, and so do the pair's later
// objects in that block.
int shortcutStep(duviCObj_t* o, const duvi_cp_row* inRow, int* lock, bool* retried, int errmask) {
    CCCC* b = rscpmpGet();
    auto* in = const_cast<duvi_cp_row*>(inRow);
    // The output row is searched again because lookupLoop keeps only the input row. With a
    // replacement page in use, used_outcode names the row whose tables the object holds.
    auto* out =
        b ? const_cast<duvi_cp_row*>(duvi_find_row(b, o->use_other_out ? o->used_outcode : o->outcode))
          : nullptr;
    // Returning 0 here is not a failure: the object goes on with the method already chosen.
    if (!in || !out || !t1shortcutPossible(o) || !t1shortcutWanted(o, in, out)) return 0;
    const duvi_t1_shortcut* entry = nullptr;
    if (!t1shortcutEntered(o, in, out, &entry)) {
        // Asked before the write permission, so a pair known to fail neither waits for it nor
        // tries the entry again.
        if (failedHere(b, in, out)) return 0;
        if (int rc = takePermission(lock, 286, 286)) return rc;
        if (enterT1shortcut(o, in, out, &entry)) {
            // The flag says that this activation has already invalidated once for the shortcut.
            // The failure is therefore recorded against the reorganised block, whose generation
            // later activations will compare.
            if (*retried) {
                rememberFailure(b, in, out);
                return 0;
            }
            VUN_UTF16 reason[101];
            const int n = snprintfU16(reason, 101, u"Overflow. Enter T1shortcut %*.*s->%*.*s.", 4, 4,
                                      o->incode, 4, 4, o->outcode);
            invalidate(reason, n, errmask);
            *retried = true;
            return kAgain;
        }
    }
    return useT1shortcut(o, in, out, entry);
}

void traceCall(const duviCObj_t* o, void** handle) {
    VUN_UTF16 s[32];
    // The pair takes 11 units, as in "1100->4102/". A six-digit substitute adds 9 and the six mode
    // letters bring it to 26, which fits in the 32.
    int n = snprintfU16(s, 32, u"%*.*s->%*.*s/", 4, 4, o->incode, 4, 4, o->outcode);
    n += o->use_c_subst ? snprintfU16(s + n, 32 - n, u"s(%06X)", o->subst_code_U4)
                        : snprintfU16(s + n, 32 - n, u".");
    // Each mode contributes the first letter of its name only, and a letter that would reach the
    // last unit of the buffer is dropped.
    for (const VUN_UTF16* name : {rscpnb__name_broken(o->broken), rscpnd__name_drop(o->on_drop),
                                  rscpnf1__name_useF1(o->enforce_f1), rscpncc__name_CtrlCodeCv(o->ctrlcodes),
                                  rscpnoc__name_VUNOwnChCv(o->ownCh), rscpnf__name_fill(o->fill_rest)})
        if (n < 31) s[n++] = name[0];
    duviHook_rstrwcf__()(u"lookup_convert_tables", -1, s, n, handle, 0);
}

// The loop of steps 15.1 to 15.9, with the semaphore held.
int lookupLoop(duviCObj_t* o, bool doIn, bool doOut, const F1Table& f1, int* lock, int errmask,
               bool keepShift) {
    // Each flag allows one invalidation. Without them a page too large for an empty cache would
    // invalidate it again in each round.
    bool retriedIn = false, retriedOut = false, retriedShortcut = false;
    int remembered = -1;
    const duvi_cp_row* inRow = nullptr;
    // Every round either ends or spends a retry, an F1 slot or a language
    // step; the bound only guards against a cache that keeps failing.
    for (int round = 0; round < 16; ++round) {
        // lookupSide sets the method to 0, so when a replacement page is already in use the method
        // is saved before the lookup and put back at the end.
        if ((o->use_other_in || o->use_other_out) && remembered < 0) remembered = o->method;
        // Fetched anew in each round, because a reorganisation in the round before may have put
        // another block in its place.
        CCCC* b = rscpmpGet();
        if (!b)
            return reportConvActivation(RSCPENOCONV, errmask, 87, __LINE__, u"CCC not proper initialized",
                                        u"F34");
        if (!b->reorg_done) {
            int rc = reorganiseConvActivation(lock, errmask);
            if (rc) return rc;
        }
        // An F1 table replaces the whole choice: neither side is looked up, no method is chosen
        // and no shortcut is tried.
        if (f1.table) {
            int rc = useF1Table(o, f1, lock, &retriedIn, errmask);
            if (rc == kAgain) continue;
            return rc;
        }
        // One side looked up; an overflow invalidates once per side and goes
        // round again (kAgain), any other failure ends the activation.
        auto side = [&](bool input, bool& retried) {
            if (!input && o->use_1_subst)
                rscptf1__trace_function(u"duviCObj_t-->ccci_use_1_subst ignored.", 38);
            const bool other = input ? o->use_other_in : o->use_other_out;
            const VUN_UTF16* code = input ? o->incode : o->outcode;
            const VUN_UTF16* used = input ? o->used_incode : o->used_outcode;
            int rc =
                lookupSide(input, o, other ? used : code, input ? &inRow : nullptr, lock, errmask, keepShift);
            // Only a lack of room is worth another round, and only once per side. The second time
            // the error goes out as it is.
            if (rc != RSCPETOOLONG || retried) return rc;
            VUN_UTF16 reason[101];
            const VUN_UTF16* dir = input ? u"input" : u"output";
            int n = rscpmpGet()->overflow == 2 ? snprintfU16(reason, 101, u"CCCC seems damaged.")
                    : other
                        ? snprintfU16(reason, 101, u"Overflow. Loading %4.4s(%4.4s) for %s.", code, used, dir)
                        : snprintfU16(reason, 101, u"Overflow. Loading %4.4s for %s.", code, dir);
            invalidate(reason, n, errmask);
            retried = true;
            return kAgain;
        };
        if (doIn || (retriedIn && o->in_no)) {
            const int rc = side(true, retriedIn);
            if (rc == kAgain) continue;
            if (rc) return rc;
        }
        if (doOut || (retriedOut && o->out_no)) {
            const int rc = side(false, retriedOut);
            if (rc == kAgain) continue;
            if (rc) return rc;
        }
        int rc = 0;
        if (doIn && doOut) {
            // The two settings exclude each other. The conflict is reported, the substitution
            // flags are cleared and copying wins; the activation itself goes on and can still
            // succeed.
            if (o->use_1_copy && (o->use_c_subst || o->use_1_subst)) {
                reportConvActivation(RSCPENOCONV, errmask, 92, __LINE__, u"Either subst or 1_copy", u"F1B");
                o->use_c_subst = o->use_1_subst = 0;
            }
            if (o->use_c_subst && o->subst_code == 0) o->subst_code = 35;
            bool again = false;
            // Besides the method this may ask for another round through again. The method picked
            // so far is then remembered, since the next lookup clears it, and it replaces whatever
            // a later round chooses.
            rc = duvi_choose_method(o, inRow, errmask, &again);
            if (again) {
                if (remembered < 0) remembered = o->method;
                continue;
            }
        }
        if (rc == 0 && doIn && doOut) {
            rc = shortcutStep(o, inRow, lock, &retriedShortcut, errmask);
            if (rc == kAgain) {
                // Counts the retry of the input side as spent as well, so an input page that finds
                // no room after this invalidation ends the activation.
                retriedIn = true;
                continue;
            }
        }
        if (remembered >= 0) o->method = remembered;
        return rc;
    }
    return reportConvActivation(RSCPEINTERN, errmask, 285, __LINE__, u"'overflow' still not solved", u"CQ4",
                                u"overflow&TRUE&&&&", -1);
}

}  // namespace

// The pin keeps the block from being freed while its flag is read. The const_cast only satisfies
// atomic_ref, nothing is written, and without a block nothing counts as pending.
bool duvi_reorg_pending() {
    DuviPinnedBlock pin;
    return pin.get() && !std::atomic_ref<uint8_t>(const_cast<CCCC*>(pin.get())->reorg_done)
                             .load(std::memory_order_acquire);
}

uint32_t duvi_current_generation() {
    // Pinned: a reorganisation may retire and free the block meanwhile.
    CCCC* b = duvi_pin_block();
    if (!b) return 0;
    const uint32_t v = duvi_block_generation(b);
    duvi_unpin_block(b);
    return v;
}

// Looks up the output side again, and the input side on request, without a reset, so the ISO-2022
// state stays in the object. The counter is raised around both steps and lowered on failure too,
// because a failed reorganisation only skips the lookup.
int duvi_reactivate(duviCObj_t* o, int doIn, bool keepShift) {
    void* handle = nullptr;
    // Read once, so the closing trace call matches the opening one even if the switch changes in
    // between.
    const bool traced = duviHook_rstrswbptr()[1];
    if (traced) duviHook_rstrwefb__()(u"rscpmreorg", &handle);
    h_ccc_during_reorg.fetch_add(1, std::memory_order_relaxed);
    int rc = rscpnr__need_reorg(0, -1);
    if (rc == 0) rc = duvi_lookup_convert_tables(o, 0, doIn, 1, -1, keepShift);
    h_ccc_during_reorg.fetch_sub(1, std::memory_order_relaxed);
    if (traced) duviHook_rstrwlfb__()(&handle);
    return rc;
}

// Holds the semaphore from the lookup until the block is pinned, so the pinned block can be
// checked against the object's new stamp. The lookup takes the semaphore again inside, so nested
// holds must be possible. On 0 the caller owns the pin and must release it; otherwise *block is
// untouched, with -1 meaning that the block did not match.
int duvi_reactivate_and_pin(duviCObj_t* o, int doIn, bool keepShift,
                            bool (*fits)(const CCCC* b, const duviCObj_t* o), CCCC** block) {
    if (int rc = duviHook_GetSemaphore()(152, 0)) return rc;
    const int rc = duvi_reactivate(o, doIn, keepShift);
    CCCC* b = rc ? nullptr : duvi_pin_block();
    // An activation that needed no tables leaves the stamp alone, so the generation is compared
    // even after success. The fits test is optional and runs on the pinned block.
    const bool same = b && o->timestamp == duvi_block_generation(b) && (!fits || fits(b, o));
    duviHook_RelSemaphore()(153, 0);
    if (rc) return rc;
    if (!same) {
        if (b) duvi_unpin_block(b);
        return -1;
    }
    *block = b;
    return 0;
}

// The rows are sorted as rscpcl__cmp_lookup orders them: unit by unit, which
// is the order of the four units taken as one number, first unit highest.
const duvi_cp_row* duvi_find_row(const CCCC* b, const VUN_UTF16* codepage) {
    auto number = [](const VUN_UTF16* cp) {
        // Four 16-bit units fill the 64 bits exactly: "4102" becomes 0x0034003100300032. One
        // integer comparison then replaces four.
        return uint64_t{cp[0]} << 48 | uint64_t{cp[1]} << 32 | uint64_t{cp[2]} << 16 | cp[3];
    };
    const uint64_t key = number(codepage);
    const duvi_cp_row* rows = duvi_rows(b);
    // The range is half open, and a count of zero or less makes it empty, so the result is null.
    // Rows out of order would make existing pages look unknown.
    size_t lo = 0, hi = b->noof_char_codes > 0 ? static_cast<size_t>(b->noof_char_codes) : 0;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const uint64_t at = number(rows[mid].codepage);
        if (at == key) return &rows[mid];
        if (at < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// The number counts tables of kCcccT1Bytes from the start of the block, and 0 means none. The
// product is formed in 64 bits so that a large number cannot wrap into the valid range, and the
// table must end before end_t2 as a whole.
bool duvi_obj_in_no_sound(const CCCC* b, int32_t n) {
    const int64_t at = int64_t{n} * kCcccT1Bytes;
    return n > 0 && at >= b->first_t1 && at + kCcccT1Bytes <= b->end_t2;
}

// All 256 bytes must lie behind the T2 area and inside the block. With a length of 10000 the
// highest offset accepted is 9744.
bool duvi_obj_f1_sound(const CCCC* b, int32_t off) {
    return off >= b->end_t2 && int64_t{off} + 256 <= b->length;
}

// A parameter that cannot be read counts as switched off.
bool shortcut_many_converters() {
    int64_t v = 0;
    return duvi_param_long(u"duvi/shortcut_many_converters", &v) && v != 0;
}

// Builds a number whose hex digits follow the name: "t_1100_to_4102" starts at 0xC, reaches
// 0xC1100 after the first page, 0xC1100B after "_to_" and ends as 0xC1100B4102. The name ends at a
// space or the terminator, and null or empty gives 0. Stored entries are found by this value, so a
// change here must apply to storing and searching alike.
uint64_t hash_a_tabname(const VUN_UTF16* name) {
    uint64_t h = 0;
    if (!name) return h;
    const VUN_UTF16* p = name;
    if (p[0] == u't' && p[1] == u'_') {
        p += 2;
        h = 12;
    }
    while (*p && *p != u' ') {
        // The tests stop at the first mismatch, so a name that ends within "_to_" is not read
        // beyond its terminator.
        if (p[0] == u'_' && p[1] == u't' && p[2] == u'o' && p[3] == u'_') {
            h = h * 16 + 11;
            p += 4;
        } else if (*p >= u'0' && *p <= u'9') {
            h = h * 16 + static_cast<uint64_t>(*p - u'0');
            ++p;
        } else {
            // The same as 13 * (16 * h + unit), so an "A" at the start gives 845. Long names wrap
            // modulo 2^64.
            h = uint64_t{*p} * 13 + h * 208;
            ++p;
        }
    }
    return h;
}

// Listed by exception: 0 to 3, 12 to 32, 48 and 49 give 0. Anything else gives 1, so 4 and 33 do,
// and so does a negative or new method number.
int method_uses_in_no(int m) { return !((m >= 0 && m <= 3) || (m >= 12 && m <= 32) || m == 48 || m == 49); }

// The caller owns the lock state: a load may raise it to 2, and the caller must then release both
// locks. A lack of room comes back as RSCPETOOLONG without the invalidation and retry that
// lookupLoop adds.
int lookup_in(duviCObj_t* obj, const VUN_UTF16* codepage, const duvi_cp_row** row, int* lockState,
              int errmask) {
    return lookupSide(true, obj, codepage, row, lockState, errmask, false);
}

int lookup_out(duviCObj_t* obj, const VUN_UTF16* codepage, const duvi_cp_row** row, int* lockState,
               int errmask) {
    return lookupSide(false, obj, codepage, row, lockState, errmask, false);
}

// Tries the answers that need no cached table first (same page, brute shortcut, F1 answer
// "direct") and takes the semaphore only when they do not apply. Those early successes leave the
// timestamp as it was.
int duvi_lookup_convert_tables(duviCObj_t* o, int reset, int doIn, int doOut, int errmask, bool keepShift) {
    if (!o)
        return reportConvActivation(RSCPEINVAL, -1, 248, __LINE__, u"missing converter object address",
                                    u"F38", u"0", 1);
    void* handle = nullptr;
    const bool traced = duviHook_rstrswbptr()[1];
    if (traced) traceCall(o, &handle);
    // Each return below goes through this, so an opened trace entry is also closed.
    auto done = [&](int rc) {
        if (traced) duviHook_rstrwrf__()(rc, 0, 0, &handle);
        return rc;
    };
    if (errmask != h_errmask)
        duvi_trace1(u"rscpc.c(%d): p_errmask = %lx / h_errmask = %lx ?", __LINE__, static_cast<long>(errmask),
                    static_cast<long>(h_errmask));
    if (!doIn && !doOut)
        return done(reportConvActivation(RSCPEINVAL, -1, 115, __LINE__, u"use rscpcpe_code_page_exists",
                                         u"CP9", u"rscpcpe_code_page_exists", -1, u"lookup_convert_tables",
                                         -1));
    // Comes before the checks that can fail, so an object whose activation fails does not keep
    // table numbers of the sides it asked for.
    clearSides(o, reset, doIn, doOut);
    if (doIn && doOut && !o->do_filter && !memcmp(o->incode, o->outcode, 8)) {
        o->method = VUNCCM_direct;
        return done(0);
    }
    if (!duvi_tables_readable(duvi_ccc_state()))
        return done(
            reportConvActivation(RSCPENOCONV, errmask, 36, __LINE__, u"CCC not proper initialized", u"F34"));
    int lock = kNothingHeld;
    // No lock is held yet, and the helper leaves state 0 as it is, so the early returns below have
    // nothing to release. The stricter state test follows because it is meant for the time after
    // this step.
    if (duvi_reorg_pending()) {
        if (int rc = reorganiseConvActivation(&lock, errmask)) return done(rc);
    }
    if (duvi_ccc_state() != kCccInitialized)
        return done(
            reportConvActivation(RSCPENOCONV, errmask, 87, __LINE__, u"CCC not proper initialized", u"F34"));
    if (!o->ccci_explicit_langu) duviHook_GetUserUsingLang()(&o->ccci_langu);

    if (doIn && doOut && shortcut_many_converters()) {
        if (const int m = bruteMethod(o)) {
            o->method = m;
            duvi_trace1(u"rscpc: %4.4s->%4.4s: VUNCCM_%s", o->incode, o->outcode, rscpnm__name_method(m));
            return done(0);
        }
    }
    F1Table f1;
    if (doIn && doOut && o->enforce_f1 >= 2 && o->enforce_f1 <= 5) {
        const int mode = o->enforce_f1;
        // With 4110 on either side the table source is not asked. The answers 2 and 8 fall into
        // the last branch: an error in mode 2, the ordinary tables in modes 3 to 5.
        const int answer =
            cpIsCode(o->incode, "4110") ? 2
            : cpIsCode(o->outcode, "4110")
                ? 8
                : rscpfacc2_ask_codeconv(o->incode, o->outcode, &f1.table, &f1.name, mode <= 3);
        // Answer 16 depends on the mode: in modes 3 to 5 the activation goes on with the tables,
        // in mode 2 it misses this branch and ends in the error below. The answers 17, 49 and 81
        // match neither branch and keep the F1 table.
        if (answer == 0 || answer == 32 || answer == 64 || (answer == 16 && mode != 2)) {
            // 16, "not compatible", only continues with the tables.
            if (answer != 16) {
                o->method = VUNCCM_direct;
                return done(0);
            }
            // Emptied because the query may have filled it, and lookupLoop would take a non-null
            // table as the order to use it.
            f1 = {};
        } else if (answer != 17 && answer != 49 && answer != 81) {
            f1 = {};
            if (mode == 2) {
                VUN_UTF16 par[40];
                int n = snprintfU16(par, 40, u"%*.*s&%*.*s&%s&%s&", 4, 4, o->incode, 4, 4, o->outcode, u"F1",
                                    u"F1");
                return done(reportConvActivation(RSCPEINVAL, errmask, 181, __LINE__, u"F1 cannot handle pair",
                                                 u"CPR", par, n));
            }
        }
    }

    int rc = duviHook_GetSemaphore()(149, 0);
    if (rc) return done(rc);
    lock = kSemaHeld;
    // Gets the lock state by address, as it may come back with the write permission held. That is
    // why the state is tested again before the shared counter is touched.
    rscpuaa__update_attach_address(1, 1, &lock);
    CCCC* b = rscpmpGet();
    duvi_thread_block* t = rscpgtm__get_thread_mem();
    if (lock == kBothHeld && b) {
        // The shared counter changes only under the write permission; until then each thread
        // counts for itself. After two activations with the semaphore alone, a third with both
        // locks adds 2 + 1 = 3 and empties the thread's count.
        b->create_object += t->create_object + 1;
        t->create_object = 0;
    } else {
        ++t->create_object;
    }
    if (b) h_mbc_copy.store(b->mbc_copy, std::memory_order_relaxed);
    // A block still marked as overflowing is refused before any lookup, and the locks are released
    // below as usual.
    if (b && b->overflow) {
        rc = reportConvActivation(RSCPEINTERN, errmask, 285, __LINE__, u"'overflow' still not solved", u"CQ4",
                                  u"overflow&TRUE&&&&", -1);
    } else {
        rc = lookupLoop(o, doIn, doOut, f1, &lock, errmask, keepShift);
    }
    // Stamped only on success, with the generation of the block the tables
    // were found in: a failed activation stays stale and is tried again.
    if (rc == 0) o->timestamp = static_cast<uint32_t>(rscpmpGet()->reorg_version);
    // The state decides which release fits, whichever step raised it. A failed release is reported
    // only when the activation itself succeeded, so it does not hide the first error.
    const int released = lock == kBothHeld ? duviReleaseWritePermissionAndSema(rc ? 276 : 277)
                                           : duviHook_RelSemaphore()(rc ? 151 : 150, 0);
    if (rc == 0) rc = released;
    return done(rc);
}

int lookup_convert_tables(duviCObj_t* obj, int reset, int doIn, int doOut, int errmask) {
    return duvi_lookup_convert_tables(obj, reset, doIn, doOut, errmask, false);
}

int rscplct_lookup_convert_tables(duviCObj_t* obj, int reset, int doIn, int doOut, int errmask) {
    return lookup_convert_tables(obj, reset, doIn, doOut, errmask);
}

// A complete activation: everything derived is reset and both sides are looked up, from the code
// pages and options already set in the object.
int duviCActivate(duviCObj_t* obj) { return lookup_convert_tables(obj, 1, 1, 1, -1); }

// Overwrites the whole object with the empty template before filling it, so earlier settings are
// lost. Both code page arguments must supply four units.
int rscplct2_lookup_convert_tables(duviCObj_t* obj, const VUN_UTF16* incode, const VUN_UTF16* outcode,
                                   uint16_t substitute, int oneChar, int allowBytes, int errmask) {
    if (!obj)
        return reportConvActivation(RSCPEINVAL, -1, 247, __LINE__, u"missing converter object address",
                                    u"F38", u"0", 1);
    *obj = rscpeci_empty_ccc_info_s;
    memcpy(obj->incode, incode, 8);
    memcpy(obj->outcode, outcode, 8);
    // A substitute of 0 means none given and becomes 35 in both forms, so the two fields agree.
    obj->subst_code = substitute ? substitute : 35;
    obj->subst_code_U4 = substitute ? VUN_to_U4(substitute) : 35;
    obj->use_c_subst = 1;
    obj->use_1_subst = static_cast<uint8_t>(oneChar);
    // Kept at 0 because substitution is switched on above, and lookupLoop treats the two together
    // as a conflict.
    obj->use_1_copy = 0;
    obj->allow_bytes = static_cast<uint8_t>(allowBytes);
    obj->noof_subst = 0;
    // Selects table variant 2 or 3 in lookupSide, depending on ctrlcodes.
    obj->ownCh = 1;
    return lookup_convert_tables(obj, 1, 1, 1, errmask);
}
