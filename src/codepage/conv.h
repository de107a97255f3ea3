// The conversion engine: the converter object, its activation against the
// code-page cache, the conversion run and the code-point encoder.
//
// A converter object is a plain 172-byte record without pointers that Java
// keeps as a byte array; every call takes it by pointer and nothing here
// keeps it. Activation (duviCActivate) looks both code pages up in the cache,
// has them loaded and chooses a method; a run (duviCConvert) reads the cache
// without a lock, pinning the block it reads. Every function reports through
// the calling thread's error stack (cp_error.h) and never ends the process.
// An object belongs to one thread at a time; different objects may be used
// from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codepage/cache_layout.h"
#include "runtime/u16types.h"

// ---- the converter object

struct duviCObj_t {
    uint32_t timestamp;  // cache generation of the last activation
    VUN_UTF16 incode[4];
    VUN_UTF16 outcode[4];
    uint16_t subst_code;  // substitute as an internal character number
    uint8_t use_c_subst;
    uint8_t use_1_subst;
    uint8_t use_n_subst;
    uint8_t use_1_copy;
    uint8_t allow_bytes;
    uint8_t allow_columns;
    uint32_t noof_subst;
    int32_t broken;
    int32_t fill_rest;
    uint8_t do_filter;
    int32_t enforce_f1;
    int32_t on_drop;
    int32_t ctrlcodes;
    int32_t ownCh;
    int32_t method;
    uint8_t in_set;
    uint8_t out_set;
    int32_t in_no;   // input T1 table number
    int32_t out_no;  // byte offset of the output T2 index
    uint8_t reserved76[4];
    uint8_t in_maxln;
    uint8_t out_maxln;
    VUN_UTF16 ccci_langu;
    uint8_t ccci_explicit_langu;
    uint8_t ccci_ambig_langu;
    VUN_UTF16 ccci_3rdCP[4];
    int32_t in_major;
    uint16_t in_minor;
    uint8_t in_ambiguous;
    int32_t out_major;
    uint16_t out_minor;
    int32_t active_major;
    uint8_t out_ambiguous;
    int32_t langu_dep_in_major;
    uint8_t in_space[4];
    int32_t in_space_len;
    uint8_t out_space[4];
    int32_t out_space_len;
    VUN_UTF16 used_incode[4];
    uint8_t use_other_in;
    uint8_t use_other_out;
    VUN_UTF16 used_outcode[4];
    uint32_t subst_code_U4;
    // ISO-2022 word: bits 0-9 input sets, 10-13 last input set, 14-23 output
    // sets, 24-27 last output set; read through the functions below.
    uint32_t iso2022;
    int32_t ccci_f1_in_7;  // byte offset of the F1 table in the block
};

// Java sees these bytes: the layout is fixed.
#define DUVI_OBJ_AT(field, off) static_assert(offsetof(duviCObj_t, field) == (off), #field)
DUVI_OBJ_AT(timestamp, 0);
DUVI_OBJ_AT(incode, 4);
DUVI_OBJ_AT(outcode, 12);
DUVI_OBJ_AT(subst_code, 20);
DUVI_OBJ_AT(use_c_subst, 22);
DUVI_OBJ_AT(use_1_copy, 25);
DUVI_OBJ_AT(noof_subst, 28);
DUVI_OBJ_AT(broken, 32);
DUVI_OBJ_AT(fill_rest, 36);
DUVI_OBJ_AT(do_filter, 40);
DUVI_OBJ_AT(enforce_f1, 44);
DUVI_OBJ_AT(on_drop, 48);
DUVI_OBJ_AT(ctrlcodes, 52);
DUVI_OBJ_AT(ownCh, 56);
DUVI_OBJ_AT(method, 60);
DUVI_OBJ_AT(in_set, 64);
DUVI_OBJ_AT(in_no, 68);
DUVI_OBJ_AT(out_no, 72);
DUVI_OBJ_AT(in_maxln, 80);
DUVI_OBJ_AT(ccci_langu, 82);
DUVI_OBJ_AT(ccci_explicit_langu, 84);
DUVI_OBJ_AT(ccci_3rdCP, 86);
DUVI_OBJ_AT(in_major, 96);
DUVI_OBJ_AT(in_minor, 100);
DUVI_OBJ_AT(in_ambiguous, 102);
DUVI_OBJ_AT(out_major, 104);
DUVI_OBJ_AT(out_minor, 108);
DUVI_OBJ_AT(active_major, 112);
DUVI_OBJ_AT(out_ambiguous, 116);
DUVI_OBJ_AT(langu_dep_in_major, 120);
DUVI_OBJ_AT(in_space, 124);
DUVI_OBJ_AT(in_space_len, 128);
DUVI_OBJ_AT(out_space, 132);
DUVI_OBJ_AT(out_space_len, 136);
DUVI_OBJ_AT(used_incode, 140);
DUVI_OBJ_AT(use_other_in, 148);
DUVI_OBJ_AT(use_other_out, 149);
DUVI_OBJ_AT(used_outcode, 150);
DUVI_OBJ_AT(subst_code_U4, 160);
DUVI_OBJ_AT(iso2022, 164);
DUVI_OBJ_AT(ccci_f1_in_7, 168);
#undef DUVI_OBJ_AT
static_assert(sizeof(duviCObj_t) == 172 && alignof(duviCObj_t) == 4);

// The ISO-2022 fields.
inline uint32_t duviIsoField(const duviCObj_t* o, int shift, uint32_t mask) {
    return (o->iso2022 >> shift) & mask;
}
inline void duviIsoSet(duviCObj_t* o, int shift, uint32_t mask, uint32_t v) {
    o->iso2022 = (o->iso2022 & ~(mask << shift)) | ((v & mask) << shift);
}
inline uint32_t in_all_2022_used(const duviCObj_t* o) { return duviIsoField(o, 0, 0x3FF); }
inline uint32_t in_last_2022_used(const duviCObj_t* o) { return duviIsoField(o, 10, 0xF); }
inline uint32_t out_all_2022_used(const duviCObj_t* o) { return duviIsoField(o, 14, 0x3FF); }
inline uint32_t out_last_2022_used(const duviCObj_t* o) { return duviIsoField(o, 24, 0xF); }
inline void set_in_all_2022_used(duviCObj_t* o, uint32_t v) { duviIsoSet(o, 0, 0x3FF, v); }
inline void set_in_last_2022_used(duviCObj_t* o, uint32_t v) { duviIsoSet(o, 10, 0xF, v); }
inline void set_out_all_2022_used(duviCObj_t* o, uint32_t v) { duviIsoSet(o, 14, 0x3FF, v); }
inline void set_out_last_2022_used(duviCObj_t* o, uint32_t v) { duviIsoSet(o, 24, 0xF, v); }

// Methods (names from rscpnm__name_method).
enum : int {
    VUNCCM_unknownMeth = 0,
    VUNCCM_deactivated = 1,
    VUNCCM_direct = 2,
    VUNCCM_static = 3,
    VUNCCM_tab = 4,
    VUNCCM_l_tab = 5,
    VUNCCM_mbconv_tab = 6,
    VUNCCM_l_mbconv_tab = 7,
    VUNCCM_mbget_tab = 8,
    VUNCCM_l_mbget_tab = 9,
    VUNCCM_tab_mbtunnel = 10,
    VUNCCM_tab_mbcopy = 11,
    VUNCCM_1B_to_1B = 12,
    VUNCCM_U2_to_U8 = 13,
    VUNCCM_U2sw_to_U8 = 14,
    VUNCCM_U8_to_U2 = 15,
    VUNCCM_U8_to_U2sw = 16,
    VUNCCM_U4_to_U8 = 17,
    VUNCCM_U4sw_to_U8 = 18,
    VUNCCM_U8_to_U4 = 19,
    VUNCCM_U8_to_U4sw = 20,
    VUNCCM_U6_to_U8 = 21,
    VUNCCM_U6sw_to_U8 = 22,
    VUNCCM_U8_to_U6 = 23,
    VUNCCM_U8_to_U6sw = 24,
    VUNCCM_U2_swap = 25,
    VUNCCM_U4_swap = 26,
    VUNCCM_mbs16_tab = 27,
    VUNCCM_l_mbs16_tab = 28,
    VUNCCM_BRUTE_A_U2B = 29,
    VUNCCM_BRUTE_A_U2L = 30,
    VUNCCM_BRUTE_U2B_A = 31,
    VUNCCM_BRUTE_U2L_A = 32,
    VUNCCM_nu16be_get_tab = 33,
    VUNCCM_l_nu16be_get_tab = 34,
    VUNCCM_nu16le_get_tab = 35,
    VUNCCM_l_nu16le_get_tab = 36,
    VUNCCM_ncu16get_tab = 37,
    VUNCCM_l_ncu16get_tab = 38,
    VUNCCM_su16get_tab = 39,
    VUNCCM_l_su16get_tab = 40,
    VUNCCM_2022_tab = 41,
    VUNCCM_mbconv_2022tab = 42,
    VUNCCM_tab_i1b = 43,
    VUNCCM_tab_i1b_o1b = 44,
    VUNCCM_tab_i1b_o1s = 45,
    VUNCCM_tab_o1b = 46,
    VUNCCM_tab_o1s = 47,
    VUNCCM_A7_to_U6 = 48,
    VUNCCM_A7_to_U6sw = 49,
};

// NLS majors.
enum : int {
    NLS_not = 0,
    NLS_EUC = 1,
    NLS_JIS = 2,
    NLS_shiftJIS = 3,
    NLS_tradiCh = 4,
    NLS_GBK_Ch = 5,
    NLS_corea = 6,
    NLS_HK_PUA_Ch = 7,
    NLS_HK_U31_Ch = 8,
    NLS_UCS_2h = 10,
    NLS_UCS_4h = 11,
    NLS_UTF_8 = 12,
    NLS_UTF_16h = 13,
    NLS_UCS_2l = 14,
    NLS_UCS_4l = 15,
    NLS_UTF_16l = 16,
    NLS_VUN16 = 19,
    NLS_GOF_A = 20,
    NLS_GOF_E = 21,
    NLS_2312_80_Ch = 25,
    NLS_18030_Ch = 29,
    NLS_shiftJIS_L1 = 30,
    NLS_tradiCh_sJIS_L1 = 34,
    NLS_simplCh_sJIS_L1 = 35,
    NLS_corea_sJIS_L1 = 36,
    NLS_AsianUni = 39,
};

// The template every object starts from.
extern const duviCObj_t rscpeci_empty_ccc_info_s;
// True on a big-endian platform: never here.
inline constexpr bool duvi_MSB_first_s = false;
// The library's default error mask.
inline constexpr int h_errmask = -1;

// ---- creating, activating, settings (all return 0 unless said)

// Makes the cache usable (impromptu start "duviCInit"), then fills obj from
// the template and the arguments; returns the start's code, obj filled in
// either case. Not yet activated (method 0).
int duviCInit(duviCObj_t* obj, const VUN_UTF16* incode, const VUN_UTF16* outcode, int miss, int broken,
              int fill);
// Full activation: lookup_convert_tables(obj, 1, 1, 1, -1).
int duviCActivate(duviCObj_t* obj);
// method 1 (deactivated); the object owns nothing.
int duviCFinish(duviCObj_t* obj);
// miss 0 stop, 1 substitute, 2 try, 3 copy; other values change nothing.
int duviCSetMiss(duviCObj_t* obj, int miss);
int duviCSwitchSubst(duviCObj_t* obj, int miss, int broken);
int duviCSetSubstVUN(duviCObj_t* obj, uint16_t vunchar);
int duviCSetSubstU4(duviCObj_t* obj, uint32_t u4);
int duviCPreSetSubstU4(duviCObj_t* obj, uint32_t u4);
int duviCSwitchFill(duviCObj_t* obj, int fill);
int duviCGetFill(const duviCObj_t* obj);
int duviCSetFilter(duviCObj_t* obj, int flag);
int duviCSetUseF1(duviCObj_t* obj, int mode);
int duviCGetUseF1(const duviCObj_t* obj);  // 0 for a null object
int duviCSetCtrlCodeCv(duviCObj_t* obj, int mode);
int duviCSetVUNOwnChCv(duviCObj_t* obj, int mode);
int duviCSetDrop(duviCObj_t* obj, int mode);
// A new key zeroes timestamp so the next run re-activates for it.
int duviCSwitchLangu(duviCObj_t* obj, const VUN_UTF16* langu);
int duviCSwitchLangAut(duviCObj_t* obj);
uint32_t duviCGetSubstCnt(const duviCObj_t* obj);
int duviCClearSubstCnt(duviCObj_t* obj);

// A code page by value.
struct duviCodePage {
    VUN_UTF16 cp[4];
};
// "0000" unless the object is activated (method 2 to 49).
duviCodePage duviCGetInCp(const duviCObj_t* obj);
duviCodePage duviCGetOutCp(const duviCObj_t* obj);
duviCodePage duviCGetInCpUnsafe(const duviCObj_t* obj);
duviCodePage duviCGetOutCpUnsafe(const duviCObj_t* obj);

// Control-code kinds: 0 unknown, 1 internal 16-bit, 2 ASCII multi-byte,
// 3 ASCII single-byte, 4 EBCDIC, 5 UTF-8, 6/7 two-byte little/big-endian,
// 8/9 four-byte little/big-endian. The space record is 4 bytes and an int32.
struct duviSpaceRecord {
    uint8_t bytes[4];
    int32_t len;
};
int duviCtrlCodeKindForSpace(const duviSpaceRecord* space);
int duviCtrlCodeKindOfLookup(const duvi_cp_row* row);

// Snapshot: timestamp and the ISO-2022 fields (bits 28-31 ignored).
struct duviCSnapshot {
    uint32_t timestamp;
    uint32_t iso2022;
};
void duviCTakeSnapshot(const duviCObj_t* obj, duviCSnapshot* snapshot);
int duviCCmpSnapshot(const duviCObj_t* obj, const duviCSnapshot* snapshot);  // 1 equal

// The module's identification text; kind 1 without its markers.
const VUN_UTF16* rscpcId(int kind);

// ---- internal character numbers (the cache's TCP01 map)

// The code point of number k, or 0 (k above the map reported).
uint32_t VUN_to_U4(uint16_t k);
// The lowest number whose code point equals u (32 bits), or 0.
uint16_t U4_to_VUN(uint32_t u);
// 0, or 2048 with *u unchanged.
int duviIdToU4FromVun(uint32_t* u, uint16_t k);
// 0, or 2048 with *k unchanged; compares the low 24 bits.
int duviIdToVunFromU4(uint16_t* k, uint32_t u);

// ---- method choice

// The language-dependent code page for a language key (61xx, 62xx, 65xx
// families; others unchanged). *ambiguous is set only for those families.
duviCodePage InCodepagePlusLangu(const VUN_UTF16* codepage, VUN_UTF16 langu, uint8_t* ambiguous,
                                 VUN_UTF16* frontEnd);
duviCodePage OutCodepagePlusLangu(const VUN_UTF16* codepage, VUN_UTF16 langu, uint8_t* ambiguous,
                                  VUN_UTF16* frontEnd);
int MajorPlusLangu(int major, VUN_UTF16 langu);

// ---- activation

// reset clears every looked-up field; do_in/do_out select the sides.
// Returns 0 or the first failure's class. Takes the cache mutex (and the
// write permission only to load, store or reorganise); never holds it beyond
// the call.
int lookup_convert_tables(duviCObj_t* obj, int reset, int do_in, int do_out, int errmask);
int rscplct_lookup_convert_tables(duviCObj_t* obj, int reset, int do_in, int do_out, int errmask);
// Creation from the template and activation in one call.
int rscplct2_lookup_convert_tables(duviCObj_t* obj, const VUN_UTF16* incode, const VUN_UTF16* outcode,
                                   uint16_t substitute, int oneChar, int allowBytes, int errmask);
int lookup_in(duviCObj_t* obj, const VUN_UTF16* codepage, const duvi_cp_row** row, int* lockState,
              int errmask);
int lookup_out(duviCObj_t* obj, const VUN_UTF16* codepage, const duvi_cp_row** row, int* lockState,
               int errmask);
// The parameter "duvi/shortcut_many_converters" set and not 0.
bool shortcut_many_converters();
uint64_t hash_a_tabname(const VUN_UTF16* name);
// 0 for the methods that walk no input T1 table.
int method_uses_in_no(int method);

// ---- conversion run

// Converts [*in, inEnd) into [*out, outEnd) with an activated object;
// advances both cursors by what was consumed and written. 0 complete, 16
// invalid call (overlap, bad lengths or object), 32 output full, 512 input
// ends inside a character, 2048 not convertible. Never reads outside the
// input, never writes outside the output.
int duviCConvert(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, const unsigned char** in,
                 const unsigned char* inEnd);
// "len=%d,data=" and at most 10 bytes as "%02x"; returns the units written
// (size at least 34).
int show_bytes(VUN_UTF16* text, const unsigned char* bytes, int length);

// ---- the code-point encoder

// One code point into the object's output code page: 0, 32 (no room), 2048
// (no mapping, no substitute) or another class.
int duviCEncodeU4(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, uint32_t codepoint);
int duviCEncodeVun(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, uint16_t vunchar);
// *length: the buffer's size on entry, the bytes written on return.
int rscpec_encode_char(unsigned char* buffer, int* length, uint16_t vunchar, duviCObj_t* obj, int unused);
int rscpieu__InitEncodeU4(duviCObj_t* obj);
int rscpeu__EncodeU4(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, uint32_t codepoint);
// Not implemented: returns 1.
int duviCDecodeU4(void*, void*, void*, void*);
