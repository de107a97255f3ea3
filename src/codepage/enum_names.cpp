// Names of the code-page enumerations.
#include "codepage/enum_names.h"

#include <iterator>

#include "runtime/u16printf.h"

namespace {

// Turns enumeration values into printable names through constant tables. An exported function
// passes its table to pick(), which gives back the entry or, for a value outside the table or a
// hole in it, the text the caller chose. Functions that want the number in the fallback ask pick()
// for null and let named() format it into a buffer of their own; the others return a fixed text.
// Rule names are sparse and are searched by number instead. duviCParseDrop goes the other way,
// from a letter to the number that rscpnd__name_drop takes.
template <size_t N>
const VUN_UTF16* pick(const VUN_UTF16* const (&names)[N], int value, const VUN_UTF16* other) {
    // The sign is tested first because the cast would turn -1 into a huge index. A null entry
    // counts as no name, so a table may have holes.
    return value >= 0 && static_cast<size_t>(value) < N && names[value] ? names[value] : other;
}

// The name, or the numeric fallback in the calling function's per-thread buffer.
const VUN_UTF16* named(const VUN_UTF16* name, VUN_UTF16 (&buf)[30], const VUN_UTF16* format, int value) {
    // The buffer is touched only when there is no name, so a table name stays valid for good,
    // while a formatted text lasts until the same function next meets an unnamed value on this
    // thread.
    if (name) return name;
    snprintfU16(buf, 30, format, value);
    return buf;
}

// The position is the method number: 0 is unknownMeth, 12 is 1B_to_1B, 49 is A7_to_U6sw. A name
// inserted in the middle would rename the methods behind it.
constexpr const VUN_UTF16* kMethods[] = {
    u"unknownMeth",    u"deactivated",      u"direct",         u"static",         u"tab",
    u"l_tab",          u"mbconv_tab",       u"l_mbconv_tab",   u"mbget_tab",      u"l_mbget_tab",
    u"tab_mbtunnel",   u"tab_mbcopy",       u"1B_to_1B",       u"U2_to_U8",       u"U2sw_to_U8",
    u"U8_to_U2",       u"U8_to_U2sw",       u"U4_to_U8",       u"U4sw_to_U8",     u"U8_to_U4",
    u"U8_to_U4sw",     u"U6_to_U8",         u"U6sw_to_U8",     u"U8_to_U6",       u"U8_to_U6sw",
    u"U2_swap",        u"U4_swap",          u"mbs16_tab",      u"l_mbs16_tab",    u"BRUTE_A_U2B",
    u"BRUTE_A_U2L",    u"BRUTE_U2B_A",      u"BRUTE_U2L_A",    u"nu16be_get_tab", u"l_nu16be_get_tab",
    u"nu16le_get_tab", u"l_nu16le_get_tab", u"ncu16get_tab",   u"l_ncu16get_tab", u"su16get_tab",
    u"l_su16get_tab",  u"2022_tab",         u"mbconv_2022tab", u"tab_i1b",        u"tab_i1b_o1b",
    u"tab_i1b_o1s",    u"tab_o1b",          u"tab_o1s",        u"A7_to_U6",       u"A7_to_U6sw",
};
// Catches a name added or lost, which would shift the later ones; it cannot notice two names that
// were swapped.
static_assert(std::size(kMethods) == 50);

// Numbers without a name hold a null, which keeps the later names at their index: 9 is such a hole
// and prints as unknown(9), 10 is NLS_UCS_2h. The fixed size of 40 rejects surplus entries, but
// entries missing at the end would silently become null.
constexpr const VUN_UTF16* kMajors[40] = {
    u"NLS_not",
    u"NLS_EUC",
    u"NLS_JIS",
    u"NLS_shiftJIS",
    u"NLS_tradiCh",
    u"NLS_GBK_Ch",
    u"NLS_corea",
    u"NLS_HK_PUA_Ch",
    u"NLS_HK_U31_Ch",
    nullptr,
    u"NLS_UCS_2h",
    u"NLS_UCS_4h",
    u"NLS_UTF_8",
    u"NLS_UTF_16h",
    u"NLS_UCS_2l",
    u"NLS_UCS_4l",
    u"NLS_UTF_16l",
    nullptr,
    nullptr,
    u"NLS_VUN16",
    u"NLS_GOF_A",
    u"NLS_GOF_E",
    nullptr,
    nullptr,
    nullptr,
    u"NLS_2312_80_Ch",
    nullptr,
    nullptr,
    nullptr,
    u"NLS_18030_Ch",
    u"NLS_shiftJIS_L1",
    nullptr,
    nullptr,
    nullptr,
    u"NLS_tradiCh+sJIS_L1",
    u"NLS_simplCh+sJIS_L1",
    u"NLS_corea+sJIS_L1",
    nullptr,
    nullptr,
    u"NLS_AsianUni",
};

struct Rule {
    int number;
    const VUN_UTF16* in;
    // Null when the rule has no name on the output side, as for 71.
    const VUN_UTF16* out;
};
// The numbers run from 10 to 72 with gaps, so each row carries its own number, and the order of
// the rows does not matter as long as no number appears twice.
constexpr Rule kRules[] = {
    {10, u"in_rule_U2h", u"out_rule_U2h"},       {11, u"in_rule_U4h", u"out_rule_U4h"},
    {12, u"in_rule_U8_1", u"out_rule_U8_1"},     {13, u"in_rule_U22h", u"out_rule_U22h"},
    {14, u"in_rule_U2l", u"out_rule_U2l"},       {15, u"in_rule_U4l", u"out_rule_U4l"},
    {16, u"in_rule_U22l", u"out_rule_U22l"},     {40, u"in_rule_IconA", u"out_rule_IconA"},
    {41, u"in_rule_IconE", u"out_rule_IconE"},   {42, u"in_rule_Icon2h", u"out_rule_Icon2h"},
    {43, u"in_rule_Icon2l", u"out_rule_Icon2l"}, {44, u"in_rule_IconC", u"out_rule_IconC"},
    {50, u"in_rule_U8_2", u"out_rule_U8_2"},     {51, u"in_rule_U8_3", u"out_rule_U8_3"},
    {52, u"in_rule_U8_4", u"out_rule_U8_4"},     {53, u"in_rule_UIconh", u"out_rule_UIconh"},
    {54, u"in_rule_UIconl", u"out_rule_UIconl"}, {55, u"in_rule_UIcon8", u"out_rule_UIcon8"},
    {56, u"in_rule_UIconH", u"out_rule_UIconH"}, {57, u"in_rule_UIconL", u"out_rule_UIconL"},
    {68, u"in_rule_URange", u"out_rule_URange"}, {71, u"in_rule_2022_SW", nullptr},
    {72, u"in_rule_ZRange", u"out_rule_ZRange"},
};

// Null means either a number without a row or a row without a name for the asked side; named()
// then prints the number in both cases. Number 71 gives in_rule_2022_SW for input and null for
// output.
const VUN_UTF16* ruleName(uint16_t value, bool input) {
    for (const Rule& r : kRules)
        if (r.number == value) return input ? r.in : r.out;
    return nullptr;
}

}  // namespace

// Each function owns its buffer, so an unnamed method and an unnamed major can appear in one
// output line. Two unnamed methods cannot, as both pointers would refer to the same text.
const VUN_UTF16* rscpnm__name_method(int value) {
    thread_local VUN_UTF16 buf[30];
    return named(pick(kMethods, value, nullptr), buf, u"unknown(%d)", value);
}

const VUN_UTF16* rscpnn__name_nlsmajor(int value) {
    thread_local VUN_UTF16 buf[30];
    return named(pick(kMajors, value, nullptr), buf, u"unknown(%d)", value);
}

// The parameter is 16 bits wide, so an int of -1 arrives as 65535 and gives
// unknown_in_rule(65535).
const VUN_UTF16* rscpnir__name_inrule(uint16_t value) {
    thread_local VUN_UTF16 buf[30];
    return named(ruleName(value, true), buf, u"unknown_in_rule(%d)", value);
}

// The longest fallback, unknown_out_rule(65535), is 23 units and fits the buffer of 30 with its
// terminator.
const VUN_UTF16* rscpnor__name_outrule(uint16_t value) {
    thread_local VUN_UTF16 buf[30];
    return named(ruleName(value, false), buf, u"unknown_out_rule(%d)", value);
}

// Known values are 0 to 8; 9 gives unknown_lang_by(9).
const VUN_UTF16* rscpnlb__name_lang_by(int value) {
    static constexpr const VUN_UTF16* kNames[] = {
        u"lang_unknown",      u"lang_via_defCp", u"lang_by_langFld", u"lang_via_inconsCp",  u"lang_by_vocab",
        u"lang_by_commonFld", u"lang_by_plugin", u"lang_via_CP",     u"lang_by_lateLangFld"};
    thread_local VUN_UTF16 buf[30];
    return named(pick(kNames, value, nullptr), buf, u"unknown_lang_by(%d)", value);
}

// Each text starts with a setting's letter, but the argument is the position and not the letter: 2
// gives t=try, whereas passing the character t gives the fallback. The same holds for the other
// functions whose names have this form.
const VUN_UTF16* rscpnmi__name_miss(int value) {
    static constexpr const VUN_UTF16* kNames[] = {u".=stop", u"s=substitute", u"t=try", u"c=copy"};
    return pick(kNames, value, u"?illigal_rscpmiss");
}

const VUN_UTF16* rscpnf__name_fill(int value) {
    static constexpr const VUN_UTF16* kNames[] = {u".=never", u"0=nulls", u"s=spaces", u"t=and_trunc_spaces"};
    return pick(kNames, value, u"?illigal_rscpfill");
}

const VUN_UTF16* rscpnb__name_broken(int value) {
    static constexpr const VUN_UTF16* kNames[] = {u".=stop_finally", u"m=like_miss", u"r=stop_restartable"};
    return pick(kNames, value, u"?illigal_rscpbroken");
}

const VUN_UTF16* rscpncc__name_CtrlCodeCv(int value) {
    static constexpr const VUN_UTF16* kNames[] = {u"i=illegal", u"t=try"};
    return pick(kNames, value, u"?illegal_duviCtrlCodeCv");
}

const VUN_UTF16* rscpnoc__name_VUNOwnChCv(int value) {
    static constexpr const VUN_UTF16* kNames[] = {u"i=ignore", u"t=try"};
    return pick(kNames, value, u"?illegal_duviVUNOwnChCv");
}

// Position 0 is a hole, so 0 gives the fallback just as an out-of-range value does; the names
// start at 1 with n=not.
const VUN_UTF16* rscpnf1__name_useF1(int value) {
    static constexpr const VUN_UTF16* kNames[] = {nullptr,      u"n=not", u"o=only",
                                                  u"e=enforce", u"t=try", u"c=customizable"};
    return pick(kNames, value, u"?illegal_useF1");
}

// The order must match the results of duviCParseDrop: 0 stop, 1 like miss, 2 remove, 3 space.
const VUN_UTF16* rscpnd__name_drop(int value) {
    static constexpr const VUN_UTF16* kNames[] = {u".=stop", u"m=like_miss", u"r=remove", u"s=space"};
    return pick(kNames, value, u"?illegal_drop");
}

const VUN_UTF16* rscpntk__name_tab_kind(int value) {
    static constexpr const VUN_UTF16* kNames[] = {u"normal_tab", u"clustered_tab", u"kestrosource_tab",
                                                  u"zephsource_tab"};
    return pick(kNames, value, u"?tab_kind");
}

const VUN_UTF16* rscpnDBCPS__name_DBCPStatus(int value) {
    static constexpr const VUN_UTF16* kNames[] = {u"Unprepared (run the Unicode preparation)", u"Normal",
                                                  u"Migrate"};
    return pick(kNames, value, u"?DBCPStatus_t");
}

const VUN_UTF16* rscpncsf__name_charsize_factor(int value) {
    static constexpr const VUN_UTF16* kNames[] = {u"factor_unknown", u"factor_other", u"1_to_1",
                                                  u"2_to_2",         u"1_to_2",       u"2_to_1"};
    return pick(kNames, value, u"?charsize_factor_t");
}

const VUN_UTF16* rscpnck__name_container_kind(int value) {
    static constexpr const VUN_UTF16* kNames[] = {u"textlike",           u"D(direct)",
                                                  u"E(direct key)",      u"I(indirect)",
                                                  u"J(indirect key)",    u"K(ind.short CD key)",
                                                  u"L(ind.long CD key)", u"structref",
                                                  u"R(replace)",         u"binary"};
    return pick(kNames, value, u"?container_kind");
}

// Numbers from 7 on have no text and are shown as such, for example unknown_cctlErrCode(7).
const VUN_UTF16* rscpnccec__name_cctlErrCode(int value) {
    static constexpr const VUN_UTF16* kNames[] = {u"Row from UMGCCTL is fine",
                                                  u"Row from UMGCCTL is not available",
                                                  u"LangFldPos has illegal value",
                                                  u"LangFldPos has illegal value; table category ignored",
                                                  u"LangFldPos missing; table category ignored",
                                                  u"TabCat has illegal value",
                                                  u"Guess has illegal value"};
    thread_local VUN_UTF16 buf[30];
    return named(pick(kNames, value, nullptr), buf, u"unknown_cctlErrCode(%d)", value);
}

// Several numbers share one name: 7, 8 and 9 give TCP0F, 17 and 18 give UMGCCTL. A name therefore
// cannot be turned back into its number.
const VUN_UTF16* rscpnt__name_table(int value) {
    static constexpr const VUN_UTF16* kNames[] = {
        u"TCP00",    u"TCP00A",       u"TCP01",       u"TCP09",   u"TCP0C",      u"TCP0D",      u"TCPDB",
        u"TCP0F",    u"TCP0F",        u"TCP0F",       u"TCP0I",   u"TCPSBUILD",  u"TCPSEG",     u"TCPSPTL",
        u"TCPSPTS",  u"TCPSRULE",     u"CPS_RPT",     u"UMGCCTL", u"UMGCCTL",    u"UMGSTAT",    u"UMGPMIG",
        u"UMGPMDIC", u"UMGLANGCP",    u"UMGLNOCP",    u"UMGSEP",  u"UMGSETTING", u"UMGCOMCHAR", u"UMGSEPCP",
        u"RFCDES",   u"UMGCONTAINER", u"UMGSETTINGS", u"UMGNTCD6"};
    // 32 is also the length of the per-table read counters in cp_thread.h.
    static_assert(std::size(kNames) == 32);
    return pick(kNames, value, u"unknown table");
}

// The letter m has no case of its own because the default already gives 1, as it does for a blank
// or a zero unit; no input is rejected.
int duviCParseDrop(VUN_UTF16 letter) {
    switch (letter) {
        case u'.':
            return 0;
        case u'R':
        case u'r':
            return 2;
        case u'S':
        case u's':
            return 3;
        default:
            return 1;
    }
}
