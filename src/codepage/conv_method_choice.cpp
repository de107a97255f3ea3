// Method choice: the decision table over the NLS majors of both code pages,
// the language-dependent code pages and the ISO-2022 post-step.
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "codepage/conv.h"
#include "codepage/conv_internal.h"
#include "codepage/cp_hooks.h"
#include "codepage/enum_names.h"
#include "runtime/u16printf.h"

namespace {

// The 64-bit operand is needed because majors go up to 39, beyond the width of an int shift. The
// argument must lie in 0 to 63.
constexpr uint64_t bit(int m) { return uint64_t{1} << m; }
constexpr uint64_t bits(std::initializer_list<int> ms) {
    uint64_t r = 0;
    for (int m : ms) r |= bit(m);
    return r;
}
// Both ends are included: range(3, 7) sets bits 3, 4, 5, 6 and 7.
constexpr uint64_t range(int a, int b) {
    uint64_t r = 0;
    for (int m = a; m <= b; ++m) r |= bit(m);
    return r;
}

constexpr uint64_t kEsc = bits({NLS_EUC, NLS_JIS, NLS_GOF_A, NLS_GOF_E});
constexpr uint64_t kDb = range(3, 7) | bits({25, 30, 34, 35, 36});
// Majors 10 and 14 are the two byte orders of the U2 methods, 11 and 15 those of the U4 methods,
// as the swap rows of the table show.
constexpr uint64_t kUcs = bits({10, 11, 14, 15});
// Leaves out 12, the UTF-8 major, because several sources treat that target differently from the
// other Unicode ones.
constexpr uint64_t kUniNo12 = bits({10, 11, 13, 14, 15, 16});

// What a row of the table does.
enum class Act {
    Method,             // m1
    T,                  // tab, l_tab when in_ambiguous
    TPrepOutLangIn,     // T; prepare output; language step in
    A7,                 // m1 when the row is plain 7-bit ASCII and ctrlcodes 1, else TPrepOutLangIn
    LMb,                // l_mbconv_tab when in_ambiguous, else mbconv_tab
    TLangIn,            // T; language step in
    MbIfOutAmbig,       // mbconv_tab when out_ambiguous, else T
    MethodPrepOut,      // m1; prepare output
    MethodPrepOutLang,  // m1; prepare output; language step in
    LMbs16,             // l_mbs16_tab when in_ambiguous, else mbs16_tab
    PlainDirect,        // plain ? direct : tab
    PlainSwap,          // plain ? m1 : tab
    SameKind,           // same kind ? (big-endian ? m1 : m2) : tab
    LTabOut,            // out_ambiguous ? l_tab and language step out : tab
    U8ToSb,             // out_ambiguous ? l_tab : tab; prepare input; language step out
    MethodLangOut,      // m1; language step out
    BeGetLang,          // big-endian get-table choice, its language variant when out_ambiguous
    BeGet,              // big-endian get-table choice
    LeGetLang,          // little-endian get-table choice, language variant when out_ambiguous
    BeGetWithLe,        // big-endian choice with nu16le_get_tab for nu16be_get_tab
    // The method field keeps whatever value it had before, and the choice still returns without an
    // error.
    None,               // no method, no report
};

struct Row {
    // Sets of majors, one bit each. A row applies when the source's bit is in from and the
    // target's bit is in to.
    uint64_t from, to;
    Act act;
    // Read only by the actions that name m1 or m2; the other rows leave them at 0.
    int m1 = 0, m2 = 0;
};

// The pairs with 8 or 29 on either side go to rule H first (sources 13 and
// 16 list target 8 themselves).
constexpr Row kTable[] = {
    {bit(0), range(0, 7) | bits({19, 20, 21, 25, 30, 34, 35, 36, 39}), Act::Method, VUNCCM_tab},
    {bit(0), bits({10, 11, 12, 14, 15}), Act::TPrepOutLangIn},
    {bit(0), bit(13), Act::A7, VUNCCM_A7_to_U6sw},
    {bit(0), bit(16), Act::A7, VUNCCM_A7_to_U6},
    {kEsc, bit(0), Act::Method, VUNCCM_tab_mbtunnel},
    {kEsc, bit(19), Act::Method, VUNCCM_tab_mbcopy},
    {kEsc, bits({1, 2}), Act::LMb},
    {bit(2), bits({3, 20, 21, 30, 34, 35, 36, 39}), Act::Method, VUNCCM_mbconv_tab},
    {bit(2), bits({4, 5, 6, 7, 25}), Act::T},
    {bits({1, 20, 21}), kDb | bits({20, 21, 39}), Act::T},
    {kEsc, kUniNo12, Act::Method, VUNCCM_l_tab},
    {bit(1), bit(12), Act::Method, VUNCCM_tab},
    {bit(2), bit(12), Act::Method, VUNCCM_l_tab},
    {bits({20, 21}), bit(12), Act::None},
    {kDb, bit(0), Act::Method, VUNCCM_tab},
    {kDb, bit(19), Act::Method, VUNCCM_tab_mbcopy},
    {kDb, bits({1, 2}), Act::LMb},
    {kDb, kDb | bits({20, 21}), Act::T},
    {kDb, bit(39), Act::MbIfOutAmbig},
    {kDb, kUniNo12, Act::TPrepOutLangIn},
    {kDb, bit(12), Act::TLangIn},
    {bit(19), bit(0), Act::Method, VUNCCM_tab},
    {bit(19), bit(19), Act::Method, VUNCCM_direct},
    {bit(19), range(1, 7) | bits({20, 21, 25, 30, 34, 35, 36, 39}), Act::LMb},
    {bit(19), kUniNo12, Act::Method, VUNCCM_tab},
    {bit(19), bit(12), Act::LMbs16},
    {bit(39), bit(0), Act::Method, VUNCCM_tab_mbtunnel},
    {bit(39), bit(19), Act::Method, VUNCCM_tab_mbcopy},
    {bit(39), bits({1, 2}), Act::Method, VUNCCM_l_mbconv_tab},
    {bit(39), range(3, 6) | bits({20, 21, 25, 30, 34, 35, 36, 39}), Act::MethodPrepOut, VUNCCM_mbconv_tab},
    {bit(39), bit(7), Act::MethodPrepOutLang, VUNCCM_l_mbconv_tab},
    {bit(39), range(10, 16), Act::MethodPrepOutLang, VUNCCM_l_tab},
    {bit(10), bits({10, 13}), Act::PlainDirect},
    {bit(10), bits({14, 16}), Act::PlainSwap, VUNCCM_U2_swap},
    {bit(10), bit(12), Act::SameKind, VUNCCM_U2_to_U8, VUNCCM_U2sw_to_U8},
    {bit(14), bits({14, 16}), Act::PlainDirect},
    {bit(14), bits({10, 13}), Act::PlainSwap, VUNCCM_U2_swap},
    {bit(14), bit(12), Act::SameKind, VUNCCM_U2sw_to_U8, VUNCCM_U2_to_U8},
    {bits({10, 14}), bits({11, 15}), Act::LTabOut},
    {bit(11), bit(11), Act::PlainDirect},
    {bit(11), bit(15), Act::PlainSwap, VUNCCM_U4_swap},
    {bit(11), bit(12), Act::SameKind, VUNCCM_U4_to_U8, VUNCCM_U4sw_to_U8},
    {bit(15), bit(15), Act::PlainDirect},
    {bit(15), bit(11), Act::PlainSwap, VUNCCM_U4_swap},
    {bit(15), bit(12), Act::SameKind, VUNCCM_U4sw_to_U8, VUNCCM_U4_to_U8},
    {bits({11, 15}), bits({10, 13, 14, 16}), Act::LTabOut},
    {kUcs, bits({0, 19, 39}) | kDb, Act::LTabOut},
    {kUcs, kEsc, Act::Method, VUNCCM_tab},
    {bit(12), bit(0), Act::U8ToSb},
    {bit(12), bits({1, 2, 19}), Act::Method, VUNCCM_tab},
    {bit(12), kDb, Act::LTabOut},
    {bit(12), bit(39), Act::MethodLangOut, VUNCCM_l_tab},
    {bit(12), bit(12), Act::PlainDirect},
    {bit(12), bit(10), Act::SameKind, VUNCCM_U8_to_U2, VUNCCM_U8_to_U2sw},
    {bit(12), bit(14), Act::SameKind, VUNCCM_U8_to_U2sw, VUNCCM_U8_to_U2},
    {bit(12), bit(11), Act::SameKind, VUNCCM_U8_to_U4, VUNCCM_U8_to_U4sw},
    {bit(12), bit(15), Act::SameKind, VUNCCM_U8_to_U4sw, VUNCCM_U8_to_U4},
    {bit(12), bit(13), Act::SameKind, VUNCCM_U8_to_U6, VUNCCM_U8_to_U6sw},
    {bit(12), bit(16), Act::SameKind, VUNCCM_U8_to_U6sw, VUNCCM_U8_to_U6},
    {bit(13), bits({0, 8, 19, 39}) | kDb, Act::BeGetLang},
    {bit(13), bits({10, 11, 14, 15, 20, 21}), Act::BeGet},
    {bit(13), bits({1, 2}), Act::Method, VUNCCM_tab},
    {bit(13), bit(12), Act::SameKind, VUNCCM_U6_to_U8, VUNCCM_U6sw_to_U8},
    {bit(13), bit(13), Act::PlainDirect},
    {bit(13), bit(16), Act::PlainSwap, VUNCCM_U2_swap},
    {bit(16), bits({0, 8, 10, 11, 14, 15, 19, 39}) | kDb, Act::LeGetLang},
    {bit(16), bits({20, 21}), Act::BeGetWithLe},
    {bit(16), bits({1, 2}), Act::Method, VUNCCM_tab},
    {bit(16), bit(12), Act::SameKind, VUNCCM_U6sw_to_U8, VUNCCM_U6_to_U8},
    {bit(16), bit(13), Act::PlainSwap, VUNCCM_U2_swap},
    {bit(16), bit(16), Act::PlainDirect},
};

// The first matching row wins, so a new row that overlaps an earlier one takes effect only for the
// pairs the earlier one does not cover. A null result means the pair is unsupported.
const Row* findRowConvMethodChoice(int in, int out) {
    // Majors outside 0 to 63 are turned away before bit() is called, since shifting by a negative
    // count or by 64 or more is undefined.
    if (in < 0 || in > 63 || out < 0 || out > 63) return nullptr;
    for (const Row& r : kTable)
        if ((r.from & bit(in)) && (r.to & bit(out))) return &r;
    return nullptr;
}

// The majors rule H accepts as a partner. A pair with a major outside this set, such as 9, falls
// through to the table search even if the other side is 8 or 29.
constexpr uint64_t kNamed = range(0, 8) | range(10, 16) | bits({19, 20, 21, 25, 29, 30, 34, 35, 36, 39});

// True when either side is the HK or the 18030 major and both sides are named. The range test must
// come first because bit() follows in the same condition.
bool ruleH(int in, int out) {
    if (in < 0 || in > 63 || out < 0 || out > 63 || !(kNamed & bit(in)) || !(kNamed & bit(out))) return false;
    const bool eight = in == NLS_HK_U31_Ch || out == NLS_HK_U31_Ch;
    const bool any = eight || in == NLS_18030_Ch || out == NLS_18030_Ch;
    if (!any) return false;
    // UTF-16 input to the HK major is left to the table, which has get-table rows for it. Thus 13
    // to 8 uses the table, while 8 to 13 and 13 to 29 stay with rule H.
    return !((in == NLS_UTF_16h || in == NLS_UTF_16l) && out == NLS_HK_U31_Ch);
}

// One choice: the object, its rows and the rounds' shared state.
struct Choice {
    duviCObj_t* o;
    // May be null; the A7 action tests it before reading the flags.
    const duvi_cp_row* inRow;
    // Set when a language step switches to another code page. The method chosen in this round is
    // then provisional, and the caller is asked for a further round.
    bool again = false;

    int T() const { return o->in_ambiguous ? VUNCCM_l_tab : VUNCCM_tab; }
    bool sameConvMethodChoice() const { return o->in_minor == o->out_minor; }
    // Equal minors alone do not allow a direct copy or swap: with do_filter set, even 10 to 10
    // must go through the tables.
    bool plain() const { return sameConvMethodChoice() && !o->do_filter; }

    // Drops an earlier output replacement and returns to the object's own code page. It must run
    // before any language step for the output, whose result it would erase.
    void prepareOutput() {
        o->use_other_out = 0;
        o->langu_dep_in_major = o->in_major;
        memcpy(o->used_outcode, o->outcode, sizeof o->used_outcode);
    }
    void prepareInput() {
        // Clears the input replacement while the output side is kept. Like prepareOutput, it also
        // resets langu_dep_in_major to the plain input major.
        o->use_other_in = 0;
        o->langu_dep_in_major = o->in_major;
        memcpy(o->used_incode, o->incode, sizeof o->used_incode);
    }
    // Replaces one side's code page by the one that fits ccci_langu, if that side is ambiguous.
    // The lookup may also update ccci_ambig_langu and ccci_3rdCP in the object.
    void languageStep(bool input) {
        if (!(input ? o->in_ambiguous : o->out_ambiguous)) return;
        const VUN_UTF16* code = input ? o->incode : o->outcode;
        VUN_UTF16* used = input ? o->used_incode : o->used_outcode;
        uint8_t& useOther = input ? o->use_other_in : o->use_other_out;
        duviCodePage x = input
                             ? InCodepagePlusLangu(code, o->ccci_langu, &o->ccci_ambig_langu, o->ccci_3rdCP)
                             : OutCodepagePlusLangu(code, o->ccci_langu, &o->ccci_ambig_langu, o->ccci_3rdCP);
        // The language leads back to the same page (four 16-bit units, hence 8 bytes), so nothing
        // is replaced and no new round is asked for.
        if (!memcmp(x.cp, code, 8)) return;
        // This test ends the rounds. With input page 6100 and key C the first round stores 6120
        // and sets again; the next one finds 6120 already in use and leaves again false.
        if (useOther && !memcmp(x.cp, used, 8)) return;
        useOther = 1;
        memcpy(used, x.cp, 8);
        again = true;
    }
    int getTable(bool bigEndianRow, bool language, bool leForBe) const {
        const bool ownOff = o->ownCh == 0;
        // A nonzero input minor rules out the specialised UTF-16 methods. Big-endian rows then
        // take the mbget methods, which decode the input themselves, and little-endian rows the
        // plain table methods.
        if (o->in_minor != 0)
            return bigEndianRow || leForBe ? (language ? VUNCCM_l_mbget_tab : VUNCCM_mbget_tab)
                                           : (language ? VUNCCM_l_tab : VUNCCM_tab);
        if (o->ctrlcodes == 1 && ownOff) {
            // leForBe redirects a big-endian row to the little-endian method, but only at this
            // point; with a nonzero minor it still gets mbget_tab.
            if (bigEndianRow && !leForBe) return language ? VUNCCM_l_nu16be_get_tab : VUNCCM_nu16be_get_tab;
            return language ? VUNCCM_l_nu16le_get_tab : VUNCCM_nu16le_get_tab;
        }
        if (o->ctrlcodes == 0 && ownOff) return language ? VUNCCM_l_ncu16get_tab : VUNCCM_ncu16get_tab;
        // Reached when ownCh is set or ctrlcodes is neither 0 nor 1. For example, ctrlcodes 1
        // selects an nu16 method only while ownCh is 0.
        return language ? VUNCCM_l_su16get_tab : VUNCCM_su16get_tab;
    }

    void apply(const Row& r) {
        switch (r.act) {
            case Act::Method:
                o->method = r.m1;
                break;
            case Act::T:
                o->method = T();
                break;
            case Act::A7:
                // The shortcut needs a known input row flagged as plain 7-bit ASCII and ctrlcodes
                // 1. If one of these is missing, control falls into the table case below, which
                // also prepares the output.
                if ((inRow && (inRow->flags & kDuviRowIs1101)) && o->ctrlcodes == 1) {
                    o->method = r.m1;
                    break;
                }
                [[fallthrough]];
            case Act::TPrepOutLangIn:
                o->method = T();
                // The output is reset before the input's language step. The two touch different
                // sides, so the step's replacement survives.
                prepareOutput();
                languageStep(true);
                break;
            case Act::LMb:
                o->method = o->in_ambiguous ? VUNCCM_l_mbconv_tab : VUNCCM_mbconv_tab;
                break;
            case Act::TLangIn:
                o->method = T();
                languageStep(true);
                break;
            case Act::MbIfOutAmbig:
                o->method = o->out_ambiguous ? VUNCCM_mbconv_tab : T();
                break;
            case Act::MethodPrepOut:
                o->method = r.m1;
                prepareOutput();
                break;
            case Act::MethodPrepOutLang:
                o->method = r.m1;
                prepareOutput();
                languageStep(true);
                break;
            case Act::LMbs16:
                o->method = o->in_ambiguous ? VUNCCM_l_mbs16_tab : VUNCCM_mbs16_tab;
                break;
            case Act::PlainDirect:
                o->method = plain() ? VUNCCM_direct : VUNCCM_tab;
                break;
            case Act::PlainSwap:
                o->method = plain() ? r.m1 : VUNCCM_tab;
                break;
            case Act::SameKind:
                // The row lists the method for a big-endian host first. For 10 to 12 with equal
                // minors a big-endian host takes U2_to_U8, a little-endian one U2sw_to_U8; unequal
                // minors need the table.
                o->method = sameConvMethodChoice() ? (duvi_MSB_first_s ? r.m1 : r.m2) : VUNCCM_tab;
                break;
            case Act::LTabOut:
                if (o->out_ambiguous) {
                    o->method = VUNCCM_l_tab;
                    languageStep(false);
                } else {
                    o->method = VUNCCM_tab;
                }
                break;
            case Act::U8ToSb:
                o->method = o->out_ambiguous ? VUNCCM_l_tab : VUNCCM_tab;
                // Resets the input side only, so an output page stored by the previous round is
                // still there for the language step to recognise.
                prepareInput();
                languageStep(false);
                break;
            case Act::MethodLangOut:
                o->method = r.m1;
                languageStep(false);
                break;
            case Act::BeGetLang:
            case Act::LeGetLang: {
                const bool be = r.act == Act::BeGetLang;
                // The language variant is picked from out_ambiguous, the same flag that decides
                // about the language step below, so method and code page stay in agreement.
                o->method = getTable(be, o->out_ambiguous, false);
                if (o->out_ambiguous) languageStep(false);
                break;
            }
            case Act::BeGet:
                o->method = getTable(true, false, false);
                break;
            case Act::BeGetWithLe:
                o->method = getTable(true, false, true);
                break;
            case Act::None:
                break;
        }
    }

    // Handles at most one side per round, and the output goes first: an ambiguous input is
    // considered only when the output is not ambiguous. With neither ambiguous, the default l_tab
    // is replaced by tab.
    void ruleHApply() {
        o->method = VUNCCM_l_tab;
        if (o->out_ambiguous) {
            languageStep(false);
        } else if (o->in_ambiguous) {
            // Needed in this branch alone, because the branch above has to keep the output page
            // that its language step compares with.
            prepareOutput();
            languageStep(true);
        } else {
            o->method = VUNCCM_tab;
        }
    }
};

// Builds the readable text and, separately, the parameter list, then returns the code from
// duvi_conv_error. The object's method is left as it was.
int unsupported(const duviCObj_t* o, int errmask) {
    const VUN_UTF16* inName = rscpnn__name_nlsmajor(o->in_major);
    VUN_UTF16 inCopy[24];
    snprintfU16(inCopy, 24, u"%s", inName);  // the name buffer is shared by both calls
    const VUN_UTF16* outName = rscpnn__name_nlsmajor(o->out_major);
    VUN_UTF16 text[160], par[100];
    // The precision of 4 stops each %*.*s after the four units of a code page, so no terminator is
    // needed behind them.
    int n = snprintfU16(text, 160, u"code page '%*.*s'->'%*.*s' unsupported pair %s->%s", 4, 4, o->incode, 4,
                        4, o->outcode, inCopy, outName);
    (void)n;
    int p = snprintfU16(par, 100, u"%*.*s&%*.*s&%s&%s&", 4, 4, o->incode, 4, 4, o->outcode, inCopy, outName);
    return duvi_conv_error(RSCPENOCONV, errmask, 126, __LINE__, text, u"CPR", par, p);
}

// ISO-2022 input: the table methods have ISO-2022 forms; the others cannot
// combine with it.
int iso2022Step(duviCObj_t* o, int errmask) {
    // Without ISO-2022 in the input the chosen method stands as it is.
    if (!in_all_2022_used(o)) return 0;
    switch (o->method) {
        case VUNCCM_tab:
        case VUNCCM_l_tab:
            // Both table methods end in the same ISO-2022 form, so the difference between tab and
            // l_tab is gone after this step.
            o->method = VUNCCM_2022_tab;
            return 0;
        case VUNCCM_mbconv_tab:
            o->method = VUNCCM_mbconv_2022tab;
            return 0;
        case VUNCCM_l_mbconv_tab:
        case VUNCCM_mbget_tab:
        case VUNCCM_l_mbget_tab:
        case VUNCCM_tab_mbtunnel:
        case VUNCCM_tab_mbcopy:
        case VUNCCM_mbs16_tab:
        case VUNCCM_l_mbs16_tab:
            // These methods leave the switch to reach the error report below. Methods named in
            // neither group keep their choice and return 0.
            break;
        default:
            return 0;
    }
    VUN_UTF16 inName[24], outName[24], meth[24], text[200], par[100];
    snprintfU16(inName, 24, u"%s", rscpnn__name_nlsmajor(o->in_major));
    snprintfU16(outName, 24, u"%s", rscpnn__name_nlsmajor(o->out_major));
    snprintfU16(meth, 24, u"%s", rscpnm__name_method(o->method));
    snprintfU16(text, 200, u"'%*.*s'->'%*.*s': %s->%s cannot combine %s with ISO-2022", 4, 4, o->incode, 4, 4,
                o->outcode, inName, outName, meth);
    int p = snprintfU16(par, 100, u"%*.*s&%*.*s&%s&%s&", 4, 4, o->incode, 4, 4, o->outcode, inName, outName);
    return duvi_conv_error(RSCPENOCONV, errmask, 252, __LINE__, text, u"CPR", par, p);
}

// Compares as many units as the prefix has characters, so cp must hold at least that many. The
// prefixes used here have two or three, against four in a code page.
bool startsWithConvMethodChoice(const VUN_UTF16* cp, const char* prefix) {
    for (int i = 0; prefix[i]; ++i)
        if (cp[i] != static_cast<VUN_UTF16>(prefix[i])) return false;
    return true;
}

// Needs at least four characters and copies exactly four; the result carries no terminator.
duviCodePage cp(const char* digits) {
    duviCodePage c;
    for (int i = 0; i < 4; ++i) c.cp[i] = static_cast<VUN_UTF16>(digits[i]);
    return c;
}

// Returns the given page unchanged, which the callers use for "no replacement". Choice has a
// member of the same name that compares minors instead; inside that struct the member hides this
// function.
duviCodePage sameConvMethodChoice(const VUN_UTF16* code) {
    duviCodePage c;
    memcpy(c.cp, code, 8);
    return c;
}

// Case matters: for family 61 the input key C leads to 6120, but c leads to 6110. A zero key
// matches no list, since the loop ends at the terminator.
bool keyIn(VUN_UTF16 key, const char* keys) {
    for (int i = 0; keys[i]; ++i)
        if (key == static_cast<VUN_UTF16>(keys[i])) return true;
    return false;
}

// The front-end rules: the user's front-end code page picks the page.
struct FrontEnd {
    // Either prefix is enough for a match. A null second entry means there is just one, and the
    // search skips it.
    const char* prefixes[2];
    const char* result;
};

// Used for language keys that do not settle the page by themselves. It marks the result as
// ambiguous, asks the hook for the user's front-end page and takes the first rule with a matching
// prefix, or else the family's fallback.
duviCodePage frontEndRule(int familyConvMethodChoice, uint8_t* ambiguous, VUN_UTF16* frontEnd) {
    static constexpr FrontEnd k61[] = {{{"611", "11"}, "6110"},    {{"612", "14"}, "6120"},
                                       {{"613", nullptr}, "6130"}, {{"614", "19"}, "6140"},
                                       {{"617", "17"}, "6170"},    {{"80", nullptr}, "6180"},
                                       {{"619", "161"}, "6190"}};
    static constexpr FrontEnd k62[] = {{{"80", nullptr}, "6280"},
                                       {{"83", nullptr}, "6230"},
                                       {{"84", nullptr}, "6240"},
                                       {{"85", nullptr}, "6250"}};
    static constexpr FrontEnd k65[] = {{{"651", "11"}, "6510"}, {{"657", "17"}, "6570"}};
    // The fallback need not belong to the family: for 62 it is 6101.
    const char* fallback = familyConvMethodChoice == 61   ? "6110"
                           : familyConvMethodChoice == 62 ? "6101"
                                                          : "6510";
    *ambiguous = 1;
    VUN_UTF16 f[4] = {u'0', u'0', u'0', u'0'};
    // If the hook reports failure, frontEnd keeps its old content and the fallback is returned,
    // with *ambiguous already set to 1.
    if (duviHook_GetUserFrontCodePage()(f) != 0) return cp(fallback);
    // Stores the page for the caller even if no rule matches below. Eight bytes are written, so
    // frontEnd must have room for four units.
    memcpy(frontEnd, f, 8);
    const FrontEnd* rules = familyConvMethodChoice == 61 ? k61 : familyConvMethodChoice == 62 ? k62 : k65;
    // The pointer above no longer knows the array's length, so this choice must follow the same
    // family order as the one for rules.
    const size_t count = familyConvMethodChoice == 61   ? std::size(k61)
                         : familyConvMethodChoice == 62 ? std::size(k62)
                                                        : std::size(k65);
    // For family 61, front end 1100 matches prefix 11 and gives 6110, while 1610 passes the
    // earlier rows and matches 161, giving 6190. For family 62, 1100 matches nothing and gives
    // 6101.
    for (size_t i = 0; i < count; ++i)
        for (const char* p : rules[i].prefixes)
            if (p && startsWithConvMethodChoice(f, p)) return cp(rules[i].result);
    return cp(fallback);
}

// Looks at the first two units alone: 6200 gives 62, 6300 gives 0. A result of 0 means the page
// does not depend on the language.
int familyConvMethodChoice(const VUN_UTF16* code) {
    if (code[0] != u'6') return 0;
    if (code[1] == u'1') return 61;
    if (code[1] == u'2') return 62;
    if (code[1] == u'5') return 65;
    return 0;
}

// Shared by the input and output lookups, which therefore agree for this family. Keys 7, E and i
// ask for the front-end page; a key not listed keeps the original page.
duviCodePage family62(VUN_UTF16 key, uint8_t* ambiguous, VUN_UTF16* frontEnd, const VUN_UTF16* code) {
    if (key == u'1') return cp("6240");
    if (key == u'3') return cp("6250");
    if (key == u'J') return cp("6280");
    if (key == u'M') return cp("6230");
    if (keyIn(key, "7Ei")) return frontEndRule(62, ambiguous, frontEnd);
    return sameConvMethodChoice(code);
}

}  // namespace

duviCodePage InCodepagePlusLangu(const VUN_UTF16* code, VUN_UTF16 key, uint8_t* ambiguous,
                                 VUN_UTF16* frontEnd) {
    const int f = familyConvMethodChoice(code);
    // Returns before *ambiguous is cleared, so for pages outside the three families both output
    // parameters keep their old values.
    if (!f) return sameConvMethodChoice(code);
    *ambiguous = 0;
    if (f == 62) return family62(key, ambiguous, frontEnd, code);
    if (f == 61) {
        if (keyIn(key, "456CHLQd")) return cp("6120");
        if (keyIn(key, "FIKNOPSUVabc")) return cp("6110");
        if (key == u'G') return cp("6170");
        if (key == u'T') return cp("6190");
        if (key == u'J') return cp("6101");
        // The shared keys 7, D, E and i need the front-end page; this call sets *ambiguous back to
        // 1 after it was cleared above.
        if (keyIn(key, "7DEi")) return frontEndRule(61, ambiguous, frontEnd);
        return sameConvMethodChoice(code);
    }
    // What remains is family 65, which has fewer direct keys than 61: G gives 6570, but C, which
    // gives 6120 in family 61, leaves the page as it is.
    if (keyIn(key, "FIKNOPSUVabc")) return cp("6510");
    if (key == u'G') return cp("6570");
    if (key == u'J') return cp("6101");
    if (keyIn(key, "7DEi")) return frontEndRule(65, ambiguous, frontEnd);
    return sameConvMethodChoice(code);
}

duviCodePage OutCodepagePlusLangu(const VUN_UTF16* code, VUN_UTF16 key, uint8_t* ambiguous,
                                  VUN_UTF16* frontEnd) {
    const int f = familyConvMethodChoice(code);
    if (!f) return sameConvMethodChoice(code);
    *ambiguous = 0;
    if (f == 62) return family62(key, ambiguous, frontEnd, code);
    // Family 65 has a single output page whatever the key, unlike on the input side.
    if (f == 65) return cp("6502");
    // For family 61 the output needs no front-end page, so keys such as 7 and D, which are
    // ambiguous for input, go straight to 6102. A key in neither test, such as M, keeps the page.
    if (keyIn(key, "4567CDEFGHIJKLNOPQSUVabcdi")) return cp("6102");
    if (key == u'T') return cp("6103");
    return sameConvMethodChoice(code);
}

// Narrows the combined Asian major by language, using the same four keys that family62 maps
// directly. Other majors, and keys without a case, come back unchanged.
int MajorPlusLangu(int major, VUN_UTF16 key) {
    if (major != NLS_AsianUni) return major;
    switch (key) {
        case u'J':
            return NLS_shiftJIS;
        case u'M':
            return NLS_tradiCh_sJIS_L1;
        case u'1':
            return NLS_simplCh_sJIS_L1;
        case u'3':
            return NLS_corea_sJIS_L1;
        default:
            return NLS_AsianUni;
    }
}

// Runs one round of the choice. Rule H is asked before the table, since it takes precedence for
// the pairs it accepts; a pair found by neither is reported as unsupported.
int duvi_choose_method(duviCObj_t* obj, const duvi_cp_row* inRow, int errmask, bool* again) {
    Choice c{obj, inRow};
    const int in = obj->in_major, out = obj->out_major;
    int rc = 0;
    if (ruleH(in, out)) {
        c.ruleHApply();
    } else if (const Row* r = findRowConvMethodChoice(in, out)) {
        c.apply(*r);
    } else {
        rc = unsupported(obj, errmask);
    }
    *again = c.again;
    // A changed code page ends the round here, before the ISO-2022 step and before active_major is
    // set. Those belong to the round in which the pages no longer change.
    if (c.again) return rc;
    // Runs even after an unsupported pair. A nonzero result replaces the earlier code, while 0
    // leaves rc as it was.
    if (int iso = iso2022Step(obj, errmask)) rc = iso;
    // Set on the error paths that get this far too, so a nonzero return does not mean the object
    // is unchanged.
    obj->active_major = obj->in_major;
    if (obj->in_major == NLS_VUN16)
        duvi_trace1(u"rscpc.c(%d): No h_last_NLS_to_4000. I have to guess %s", __LINE__,
                    rscpnn__name_nlsmajor(obj->in_major));
    return rc;
}
