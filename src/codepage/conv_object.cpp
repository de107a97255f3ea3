// The converter object: its template, settings, getters, snapshot and
// control-code kinds, and the engine's report helpers.
#include <atomic>
#include <cstring>

#include "codepage/conv.h"
#include "codepage/conv_internal.h"
#include "codepage/cp_internal.h"
#include "runtime/u16printf.h"

namespace {

// Creates converter objects from a fixed template and changes or reads their settings, field by
// field. duviCInit must come first, since the setters assume a filled object; duviCFinish only
// marks the method. The setters load no tables: a change of language just zeroes the timestamp, by
// which refresh in the neutral functions tells a stale object. The control-code functions derive a
// page's kind from its space bytes, refined by its major.
constexpr const VUN_UTF16* kConvObjectIdent = u"@(#) $Id: //vun/codepage/rscpc.c#1 $";

// Being constexpr, it lets the template be set up before any dynamic initialisation runs. The code
// pages hold four '0' characters, not zero bytes, and the substitution character is '#' (35).
constexpr duviCObj_t makeTemplate() {
    duviCObj_t o{};
    for (int i = 0; i < 4; ++i)
        o.incode[i] = o.outcode[i] = o.ccci_3rdCP[i] = o.used_incode[i] = o.used_outcode[i] = u'0';
    o.subst_code = 35;
    o.subst_code_U4 = 35;
    o.on_drop = 1;
    o.ownCh = 1;
    o.ccci_langu = u' ';
    return o;
}

// The range of method numbers for which the checked getters show the object's own pages; outside
// it they return the template's.
bool activated(const duviCObj_t* o) { return o->method >= 2 && o->method <= 49; }

duviCodePage cpOf(const VUN_UTF16* f) {
    duviCodePage c;
    memcpy(c.cp, f, sizeof c.cp);
    return c;
}

}  // namespace

const duviCObj_t rscpeci_empty_ccc_info_s = makeTemplate();
std::atomic<int32_t> h_mbc_copy{0};

const VUN_UTF16* rscpcId(int kind) {
    return kind == 1 ? rscpwfp__what_from_perforce(kConvObjectIdent) : kConvObjectIdent;
}

int duvi_conv_error(int code, int errmask, int location, int line, const VUN_UTF16* text, const VUN_UTF16* id,
                    const VUN_UTF16* par1, int len1, const VUN_UTF16* par2, int len2) {
    return rscpe__error(code, u'C', errmask, kConvObjectIdent, location, line, text, id, par1, len1, par2,
                        len2);
}

// Overwrites the whole object, including the substitution count and a previous activation, so it
// is no way to change settings in use. A failed initialisation is returned, but the object is
// filled all the same; a null object gets just the initialisation.
int duviCInit(duviCObj_t* obj, const VUN_UTF16* incode, const VUN_UTF16* outcode, int miss, int broken,
              int fill) {
    int rc = rscpi_init_just_in_case(u"duviCInit");
    if (!obj) return rc;
    *obj = rscpeci_empty_ccc_info_s;
    memcpy(obj->incode, incode, sizeof obj->incode);
    memcpy(obj->outcode, outcode, sizeof obj->outcode);
    duviCSetMiss(obj, miss);
    obj->broken = broken;
    obj->do_filter = 0;
    // The template leaves this at 0, so an object from duviCInit differs here from a bare copy of
    // it.
    obj->enforce_f1 = 1;
    obj->fill_rest = fill;
    obj->on_drop = 1;
    obj->ctrlcodes = 0;
    obj->ownCh = 1;
    return rc;
}

// Pages and settings stay readable in the fields; there is no storage to give back here.
int duviCFinish(duviCObj_t* obj) {
    if (obj) obj->method = VUNCCM_deactivated;
    return 0;
}

int duviCSetMiss(duviCObj_t* obj, int miss) {
    static constexpr uint8_t kFlags[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};  // use_c_subst, use_1_copy
    // A value outside 0 to 3 leaves the flags unchanged and still returns 0, so the caller gets no
    // sign of it.
    if (miss < 0 || miss > 3) return 0;
    obj->use_c_subst = kFlags[miss][0];
    obj->use_1_subst = 0;
    obj->use_1_copy = kFlags[miss][1];
    return 0;
}

// Sets broken even when miss is out of range and the miss flags stay as they were.
int duviCSwitchSubst(duviCObj_t* obj, int miss, int broken) {
    int rc = duviCSetMiss(obj, miss);
    obj->broken = broken;
    return rc;
}

// Turns substitution on and writes the character in both forms, which have to stay in step.
int duviCSetSubstVUN(duviCObj_t* obj, uint16_t vunchar) {
    obj->use_c_subst = 1;
    obj->subst_code = vunchar;
    obj->subst_code_U4 = VUN_to_U4(vunchar);
    return 0;
}

// Stores the character in both forms without turning substitution on, so it takes effect once
// use_c_subst is set.
int duviCPreSetSubstU4(duviCObj_t* obj, uint32_t u4) {
    obj->subst_code_U4 = u4;
    obj->subst_code = U4_to_VUN(u4);
    return 0;
}

int duviCSetSubstU4(duviCObj_t* obj, uint32_t u4) {
    obj->use_c_subst = 1;
    return duviCPreSetSubstU4(obj, u4);
}

int duviCSwitchFill(duviCObj_t* obj, int fill) {
    obj->fill_rest = fill;
    return 0;
}
int duviCGetFill(const duviCObj_t* obj) { return obj->fill_rest; }
int duviCSetFilter(duviCObj_t* obj, int flag) {
    obj->do_filter = static_cast<uint8_t>(flag);
    return 0;
}
int duviCSetUseF1(duviCObj_t* obj, int mode) {
    obj->enforce_f1 = mode;
    return 0;
}
int duviCGetUseF1(const duviCObj_t* obj) { return obj ? obj->enforce_f1 : 0; }
int duviCSetCtrlCodeCv(duviCObj_t* obj, int mode) {
    obj->ctrlcodes = mode;
    return 0;
}
int duviCSetVUNOwnChCv(duviCObj_t* obj, int mode) {
    obj->ownCh = mode;
    return 0;
}
int duviCSetDrop(duviCObj_t* obj, int mode) {
    obj->on_drop = mode;
    return 0;
}

int duviCSwitchLangu(duviCObj_t* obj, const VUN_UTF16* langu) {
    if (*langu != obj->ccci_langu) {
        // Forces a new activation, as the language can decide which page is used. The same
        // language again keeps the timestamp and costs nothing.
        obj->timestamp = 0;
        obj->ccci_langu = *langu;
    }
    obj->ccci_explicit_langu = 1;
    obj->ccci_ambig_langu = 0;
    return 0;
}

// Drops just the explicit mark: the language last set and the timestamp stay.
int duviCSwitchLangAut(duviCObj_t* obj) {
    obj->ccci_explicit_langu = 0;
    obj->ccci_ambig_langu = 0;
    return 0;
}

uint32_t duviCGetSubstCnt(const duviCObj_t* obj) { return obj->noof_subst; }
int duviCClearSubstCnt(duviCObj_t* obj) {
    obj->noof_subst = 0;
    return 0;
}

duviCodePage duviCGetInCp(const duviCObj_t* obj) {
    return activated(obj) ? cpOf(obj->incode) : cpOf(rscpeci_empty_ccc_info_s.incode);
}
duviCodePage duviCGetOutCp(const duviCObj_t* obj) {
    return activated(obj) ? cpOf(obj->outcode) : cpOf(rscpeci_empty_ccc_info_s.outcode);
}
duviCodePage duviCGetInCpUnsafe(const duviCObj_t* obj) { return cpOf(obj->incode); }
duviCodePage duviCGetOutCpUnsafe(const duviCObj_t* obj) { return cpOf(obj->outcode); }

// Tells byte order and family from where the space sits: 20 in one byte gives 3, the EBCDIC space
// 40 gives 4; 20 00 gives 6 and 00 20 gives 7; four bytes give 8 or 9 in the same way. Anything
// else gives 0.
int duviCtrlCodeKindForSpace(const duviSpaceRecord* s) {
    const uint8_t* b = s->bytes;
    switch (s->len) {
        case 1:
            return b[0] == 0x20 ? 3 : b[0] == 0x40 ? 4 : 0;
        case 2:
            return b[0] == 0x20 ? 6 : b[1] == 0x20 ? 7 : 0;
        case 4:
            return b[0] == 0x20 ? 8 : b[3] == 0x20 ? 9 : 0;
        default:
            return 0;
    }
}

// Starts from the space bytes and splits kinds they cannot separate. A UTF-8 row has the one-byte
// space 20, so kind 3 becomes 5; the East Asian majors listed turn 3 into 2.
int duviCtrlCodeKindOfLookup(const duvi_cp_row* row) {
    duviSpaceRecord s;
    memcpy(s.bytes, row->space, 4);
    s.len = row->space_len;
    const int kind = duviCtrlCodeKindForSpace(&s);
    const int major = row->major;
    if (kind == 7 && major == NLS_VUN16) return 1;
    if (kind == 3) {
        switch (major) {
            case NLS_EUC:
            case NLS_JIS:
            case NLS_shiftJIS:
            case NLS_shiftJIS_L1:
            case NLS_tradiCh_sJIS_L1:
            case NLS_simplCh_sJIS_L1:
            case NLS_corea_sJIS_L1:
            case NLS_AsianUni:
                return 2;
            case NLS_UTF_8:
                return 5;
            default:
                break;
        }
    }
    return kind;
}

// Only the four ISO-2022 fields travel: bits 28-31 hold nothing.
void duviCTakeSnapshot(const duviCObj_t* obj, duviCSnapshot* s) {
    s->timestamp = obj->timestamp;
    s->iso2022 = obj->iso2022 & 0x0FFFFFFFu;
}

// Both sides are masked, so stray bits 28-31 in a snapshot do not make equal states differ.
int duviCCmpSnapshot(const duviCObj_t* obj, const duviCSnapshot* s) {
    return obj->timestamp == s->timestamp && (obj->iso2022 & 0x0FFFFFFFu) == (s->iso2022 & 0x0FFFFFFFu);
}
