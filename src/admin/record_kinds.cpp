// The body layouts of the built-in record kinds and the rules between their
// internal form (UTF-16 text, host-order integers) and their wire form (UTF-8
// text, big-endian integers). Bytes a rule does not write keep what the
// destination held.
#include <cstring>
#include <initializer_list>

#include "admin/admin_internal.h"
#include "process/dptrc.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/uctype.h"
#include "runtime/utfwrap.h"
#include "runtime/vunfield.h"

namespace {

// Converts record bodies field by field between the internal and the wire form, as ToExt and ToInt
// pairs that the conversion registry calls by opcode. Uniform kinds are generated by macros from a
// list of widths or a byte count, while mixed layouts are written out by hand. A character takes
// two bytes internally and one position on the wire, so a raw field behind 11 characters sits at
// internal byte 22 but wire byte 11. Both functions of a pair must use the same offsets and change
// together. All converters return 0, so a failed text conversion does not show in the result.
unsigned char* RawRecordKinds(VUN_UTF16* body) { return reinterpret_cast<unsigned char*>(body); }

// A text field of n characters at external byte ext and internal unit unit.
void TextOut(const VUN_UTF16* in, int unit, unsigned char* out, int ext, int n) {
    // Passes start and end of both fields, giving n units exactly n bytes of room. A character
    // outside ASCII needs more than one byte in UTF-8, so such text may not fit whole.
    AdCvtStrToUtf8(in + unit, in + unit + n, out + ext, out + ext + n);
}
void TextIn(const unsigned char* in, int ext, VUN_UTF16* out, int unit, int n) {
    AdCvtStrToUC(in + ext, in + ext + n, out + unit, out + unit + n);
}

// Fields from position 0, the same character positions in both forms.
void RunOut(const VUN_UTF16* in, unsigned char* out, std::initializer_list<int> widths) {
    // Each width moves both sides on by the same amount: with widths 11 and 5 the second field
    // starts at unit 11 and at byte 11.
    int at = 0;
    for (int w : widths) {
        TextOut(in, at, out, at, w);
        at += w;
    }
}
void RunIn(const unsigned char* in, VUN_UTF16* out, std::initializer_list<int> widths) {
    int at = 0;
    for (int w : widths) {
        TextIn(in, at, out, at, w);
        at += w;
    }
}

// Copies through memcpy because the bytes lie inside a UTF-16 array and need not be aligned for a
// 32-bit read.
uint32_t LoadHost32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void StoreHost32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }
// Shifts rather than copying memory, so the result does not depend on the host: 0x01020304 becomes
// the bytes 01 02 03 04.
void StoreBig32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
// The bytes are widened to unsigned before shifting; as a plain int, a first byte of 0x80 or more
// would reach the sign bit.
uint32_t LoadBig32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint16_t LoadHost16(const unsigned char* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void StoreHost16(unsigned char* p, uint16_t v) { std::memcpy(p, &v, 2); }

}  // namespace

// ---- family 1: one text field of 100 characters
#define AD_TEXT100(Kind)                                                 \
    int AdCvtRec##Kind##ToExt(VUN_UTF16* in, unsigned char* out) {       \
        TextOut(in, 0, out, 0, AD_BODY_LEN);                             \
        return 0;                                                        \
    }                                                                    \
    int AdCvtRec##Kind##ToInt(const unsigned char* in, VUN_UTF16* out) { \
        TextIn(in, 0, out, 0, AD_BODY_LEN);                              \
        return 0;                                                        \
    }
// The field fills the whole wire body. The registry uses the pair made here for both AD_PROFILE
// and AD_PROFILE2.
AD_TEXT100(Profile)
AD_TEXT100(ShutdownInfo)
AD_TEXT100(ShutdownError)
AD_TEXT100(Selfident)
#undef AD_TEXT100

// ---- family 2: runs of text fields
#define AD_RUN(Kind, ...)                                                \
    int AdCvtRec##Kind##ToExt(VUN_UTF16* in, unsigned char* out) {       \
        RunOut(in, out, {__VA_ARGS__});                                  \
        return 0;                                                        \
    }                                                                    \
    int AdCvtRec##Kind##ToInt(const unsigned char* in, VUN_UTF16* out) { \
        RunIn(in, out, {__VA_ARGS__});                                   \
        return 0;                                                        \
    }
AD_RUN(General, 3, 3, 3, 3, 3, 13, 3, 3)
AD_RUN(General2, 3, 3, 3, 3, 3, 13, 3, 3, 3, 3, 3)
AD_RUN(WpStat, 3, 4, 11, 5, 3, 3, 5, 5, 11, 8, 3, 12, 3, 10)
AD_RUN(SetListParam, 11, 11)
AD_RUN(Queue, 4, 11, 11, 11, 11, 11)
AD_RUN(StartStop, 3, 20, 2, 64)
AD_RUN(WpConf, 3, 3, 3, 3, 3, 3)
AD_RUN(WpConf2, 3, 3, 3, 3, 3, 3, 3)
AD_RUN(UsrLst, 3, 12, 12, 4, 8, 11, 3, 3, 11, 1)
AD_RUN(WpKill, 11, 1, 3, 12)
AD_RUN(Timeinfo, 11, 14, 6, 11)
AD_RUN(TmReconnect, 11, 5, 11, 5)
AD_RUN(DbReconnect, 32, 5)
AD_RUN(TbxDisplace, 3, 3)
AD_RUN(DelUser, 50, 10, 11)
AD_RUN(ResetUsr02, 3, 12)
AD_RUN(SoftCancel, 11, 11, 11)
#undef AD_RUN

// ---- family 3: the first n bytes raw
int AdCvtNoneToExt(VUN_UTF16* in, unsigned char* out) {
    // AD_BODY_LEN counts bytes here, so only the first half of the internal body travels, units 0
    // to 49. No byte order is changed.
    std::memcpy(out, RawRecordKinds(in), AD_BODY_LEN);
    return 0;
}
int AdCvtNoneToInt(const unsigned char* in, VUN_UTF16* out) {
    // Fills the first 100 bytes of the internal body; the second half keeps what it held.
    std::memcpy(RawRecordKinds(out), in, AD_BODY_LEN);
    return 0;
}

// n is a number of bytes, not of characters as in the macros above. Integers inside such a body
// travel in the sender's byte order.
#define AD_RAW(Name, n)                                        \
    int Name##ToExt(VUN_UTF16* in, unsigned char* out) {       \
        std::memcpy(out, RawRecordKinds(in), n);               \
        return 0;                                              \
    }                                                          \
    int Name##ToInt(const unsigned char* in, VUN_UTF16* out) { \
        std::memcpy(RawRecordKinds(out), in, n);               \
        return 0;                                              \
    }
// The 92 bytes cover internal units 0 to 45.
AD_RAW(AdCvtRecCountWps, 92)
AD_RAW(AdCvtRecQueue2, 98)
AD_RAW(AdCvtRecShutdownState, 8)
AD_RAW(AdCvtRecHandleAcl, 8)
AD_RAW(AdCvtRecLoadInfo, 85)
AD_RAW(AdCvtRecTest, 5)
AD_RAW(AdCvtKernelUpdateInfo, 8)
AD_RAW(AdCvtRecCheckService, 92)
AD_RAW(AdCvtRecLoadInfoV2, 87)
#undef AD_RAW

// ---- family 4: mixed layouts
int AdCvtRecGeneral3ToExt(VUN_UTF16* in, unsigned char* out) {
    // The raw copy has to come first: the text then replaces its first 13 bytes. In the other
    // order the UTF-16 bytes would overwrite the converted text.
    std::memcpy(out, RawRecordKinds(in), 66);
    TextOut(in, 0, out, 0, 13);
    return 0;
}
int AdCvtRecGeneral3ToInt(const unsigned char* in, VUN_UTF16* out) {
    // The text written next covers internal bytes 0 to 25, so of this copy only bytes 26 to 65
    // remain.
    std::memcpy(RawRecordKinds(out), in, 66);
    TextIn(in, 0, out, 0, 13);
    return 0;
}

int AdCvtRecArfcNoreqToExt(VUN_UTF16* in, unsigned char* out) {
    // The widths add up to 58, so the raw field behind them starts at wire byte 58 and at internal
    // byte 116.
    RunOut(in, out, {11, 11, 11, 11, 3, 11});
    std::memcpy(out + 58, RawRecordKinds(in) + 116, 4);
    // The four raw bytes take two units internally but four positions on the wire. From here the
    // character positions differ: unit 60 goes to byte 62.
    TextOut(in, 60, out, 62, 20);
    // The text ends at unit 80, which is internal byte 160, and at wire byte 82.
    std::memcpy(out + 82, RawRecordKinds(in) + 160, 16);
    return 0;
}
int AdCvtRecArfcNoreqToInt(const unsigned char* in, VUN_UTF16* out) {
    RunIn(in, out, {11, 11, 11, 11, 3, 11});
    std::memcpy(RawRecordKinds(out) + 116, in + 58, 4);
    TextIn(in, 62, out, 60, 20);
    std::memcpy(RawRecordKinds(out) + 160, in + 82, 16);
    return 0;
}

int AdCvtRecShrParamToExt(VUN_UTF16* in, unsigned char* out) {
    TextOut(in, 0, out, 0, 96);
    // Internal byte 192 is the end of the 96 units of text. The two bytes are copied as they are,
    // without a change of byte order.
    std::memcpy(out + 96, RawRecordKinds(in) + 192, 2);
    return 0;
}
int AdCvtRecShrParamToInt(const unsigned char* in, VUN_UTF16* out) {
    TextIn(in, 0, out, 0, 96);
    std::memcpy(RawRecordKinds(out) + 192, in + 96, 2);
    return 0;
}

int AdCvtRecDpTraceChangeToExt(VUN_UTF16* in, unsigned char* out) {
    TextOut(in, 0, out, 0, 11);
    // The four bytes behind the 11 characters keep their order, unlike the integer in
    // AdCvtRecDpCallDelayedToExt.
    std::memcpy(out + 11, RawRecordKinds(in) + 22, 4);
    return 0;
}
int AdCvtRecDpTraceChangeToInt(const unsigned char* in, VUN_UTF16* out) {
    TextIn(in, 0, out, 0, 11);
    std::memcpy(RawRecordKinds(out) + 22, in + 11, 4);
    return 0;
}

int AdCvtRecDpDumpNiHdlToExt(VUN_UTF16* in, unsigned char* out) {
    TextOut(in, 0, out, 0, 11);
    out[11] = RawRecordKinds(in)[22];
    return 0;
}
int AdCvtRecDpDumpNiHdlToInt(const unsigned char* in, VUN_UTF16* out) {
    TextIn(in, 0, out, 0, 11);
    // Writes one byte of unit 11; the unit's other byte keeps its old value.
    RawRecordKinds(out)[22] = in[11];
    return 0;
}

int AdCvtRecDpCallDelayedToExt(VUN_UTF16* in, unsigned char* out) {
    // The body is a single integer, big-endian on the wire: 5 travels as 00 00 00 05.
    StoreBig32(out, LoadHost32(RawRecordKinds(in)));
    return 0;
}
int AdCvtRecDpCallDelayedToInt(const unsigned char* in, VUN_UTF16* out) {
    StoreHost32(RawRecordKinds(out), LoadBig32(in));
    return 0;
}

int AdCvtRecSecSessionUpdateToExt(VUN_UTF16* in, unsigned char* out) {
    TextOut(in, 0, out, 0, 3);
    // Three characters take six bytes internally, hence the offsets 6 and 3. The 64 raw bytes end
    // at wire byte 66.
    std::memcpy(out + 3, RawRecordKinds(in) + 6, 64);
    return 0;
}
int AdCvtRecSecSessionUpdateToInt(const unsigned char* in, VUN_UTF16* out) {
    TextIn(in, 0, out, 0, 3);
    std::memcpy(RawRecordKinds(out) + 6, in + 3, 64);
    return 0;
}

int AdCvtRecSecSessionTerminateToExt(VUN_UTF16* in, unsigned char* out) {
    TextOut(in, 0, out, 0, 3);
    // The same layout as for the session update, but with 49 raw bytes, ending at wire byte 51.
    std::memcpy(out + 3, RawRecordKinds(in) + 6, 49);
    return 0;
}
int AdCvtRecSecSessionTerminateToInt(const unsigned char* in, VUN_UTF16* out) {
    TextIn(in, 0, out, 0, 3);
    std::memcpy(RawRecordKinds(out) + 6, in + 3, 49);
    return 0;
}

int AdCvtRecOAuthBuffResetToExt(VUN_UTF16* in, unsigned char* out) {
    TextOut(in, 0, out, 0, 3);
    // Again raw bytes behind three characters, here 36 of them, up to wire byte 38.
    std::memcpy(out + 3, RawRecordKinds(in) + 6, 36);
    return 0;
}
int AdCvtRecOAuthBuffResetToInt(const unsigned char* in, VUN_UTF16* out) {
    TextIn(in, 0, out, 0, 3);
    std::memcpy(RawRecordKinds(out) + 6, in + 3, 36);
    return 0;
}

int AdCvtResetBufferedTableToExt(VUN_UTF16* in, unsigned char* out) {
    out[0] = RawRecordKinds(in)[0];
    // Of the first four internal bytes only the first is sent; the others go out as zeros,
    // whatever the record holds there.
    out[1] = out[2] = out[3] = 0;
    TextOut(in, 2, out, 4, 30);
    return 0;
}
int AdCvtResetBufferedTableToInt(const unsigned char* in, VUN_UTF16* out) {
    // Takes over all four bytes, so the zeros sent by the other direction also clear the three
    // bytes behind the first.
    std::memcpy(RawRecordKinds(out), in, 4);
    TextIn(in, 4, out, 2, 30);
    return 0;
}

int AdCvtRecSessionRequestToExt(VUN_UTF16* in, unsigned char* out) {
    out[0] = RawRecordKinds(in)[0];
    // Internally the integer sits at byte 4, with three bytes between it and the first byte. The
    // wire form drops that gap and puts the integer at byte 1, so the text starts at byte 5.
    StoreBig32(out + 1, LoadHost32(RawRecordKinds(in) + 4));
    TextOut(in, 4, out, 5, 40);
    return 0;
}
int AdCvtRecSessionRequestToInt(const unsigned char* in, VUN_UTF16* out) {
    // Internal bytes 1 to 3 have no counterpart on the wire and keep their old content.
    RawRecordKinds(out)[0] = in[0];
    StoreHost32(RawRecordKinds(out) + 4, LoadBig32(in + 1));
    TextIn(in, 5, out, 4, 40);
    return 0;
}

namespace {
// What is left of the 100 bytes of a wire body behind 4 raw bytes and three 16-bit numbers: 100 -
// 4 - 6 = 90.
constexpr int kBufTabData = 90;
}

int AdCvtResetBufferedTableParamToExt(VUN_UTF16* in, unsigned char* out) {
    // Fifty units are the 100 bytes this layout can read. When they are empty nothing is written,
    // and the output stays as the caller prepared it.
    if (strfempty(in, 50)) return 0;
    const unsigned char* r = RawRecordKinds(in);
    std::memcpy(out, r, 4);
    // Three numbers at bytes 4, 6 and 8, at the same offsets in both forms, go out high byte
    // first: 300 becomes 01 2C. The third is the length of the data.
    for (int i = 0; i < 3; i++) {
        const uint16_t v = LoadHost16(r + 4 + 2 * i);
        out[4 + 2 * i] = static_cast<unsigned char>(v >> 8);
        out[5 + 2 * i] = static_cast<unsigned char>(v);
    }
    const uint16_t len = LoadHost16(r + 8);
    // An excessive length has already been sent as it stands, and the data goes out as 90 zero
    // bytes. With 200, the reader below reduces the length to 90 and takes the zeros.
    if (len > kBufTabData) {
        std::memset(out + 10, 0, kBufTabData);
    } else {
        memcpy_sRFB(out + 10, kBufTabData, r + 10, len);
    }
    return 0;
}
int AdCvtResetBufferedTableParamToInt(const unsigned char* in, VUN_UTF16* out) {
    unsigned char* r = RawRecordKinds(out);
    std::memcpy(r, in, 4);
    uint16_t v[3];
    for (int i = 0; i < 3; i++) v[i] = static_cast<uint16_t>(in[4 + 2 * i] << 8 | in[5 + 2 * i]);
    // Limited before it is stored, so the length kept in the record matches the number of bytes
    // copied below.
    if (v[2] > kBufTabData) v[2] = kBufTabData;
    for (int i = 0; i < 3; i++) StoreHost16(r + 4 + 2 * i, v[i]);
    // Copies only the stated length; data bytes beyond it keep their old content.
    std::memcpy(r + 10, in + 10, v[2]);
    return 0;
}

// ---- EM administration
namespace {

// Only traces. The caller writes nothing for such a record, so its output body remains as it was.
void EmUnknown(const VUN_UTF16* who, int sub) {
    if (ct_level.load(std::memory_order_relaxed) >= 2)
        DpTrcAtLevel(tf.load(), 2, u"%s: Unknown EM-ADM opcode %d\n", who, sub);
}

void EmFailed(const VUN_UTF16* who, const VUN_UTF16* field, int rc) {
    if (ct_level.load(std::memory_order_relaxed) >= 1) {
        VUN_UTF16 line[96];
        // Formatted twice: the doubled percent sign leaves a %d in the finished line, which the
        // trace call then fills with rc.
        sprintf_sU16(line, 96, u"%s: failed to convert %s (%%d)\n", who, field);
        DpTrcAtLevel(tf.load(), 1, line, rc);
    }
}

// A text field of n units at internal unit `unit` into n bytes at ext, through
// the converter that reports a code; blanks behind a short result.
void EmOut(const VUN_UTF16* who, const VUN_UTF16* field, const VUN_UTF16* in, int unit, unsigned char* out,
           int ext, int n) {
    std::memset(out + ext, ' ', static_cast<size_t>(n));
    int len = 0;
    // A failure is traced but not passed on, so the remaining fields are still converted. The
    // trace limits the text to n units because a field need not be terminated.
    const int rc = UcnToUtf8nOverlap_2(reinterpret_cast<char*>(out + ext), n, &len, in + unit, n);
    // Outgoing, the line shows the text that did not convert.
    if (rc != 0 && ct_level.load(std::memory_order_relaxed) >= 1)
        DpTrcAtLevel(tf.load(), 1, u"%s: failed to convert %s >%.*s< (%d)\n", who, field, n, in + unit, rc);
}
void EmIn(const VUN_UTF16* who, const VUN_UTF16* field, const unsigned char* in, int ext, VUN_UTF16* out,
          int unit, int n) {
    // A loop rather than memset, because a blank is a two-byte unit here.
    for (int i = 0; i < n; i++) out[unit + i] = u' ';
    int len = 0;
    const int rc = Utf8nToUcnOverlap_2(out + unit, n, &len, reinterpret_cast<const char*>(in + ext), n);
    if (rc != 0) EmFailed(who, field, rc);
}

}  // namespace

// The number in the first three characters selects the layout: 1 is mostly raw, 2 and 3 share the
// one with key, info and time. For 2 and 3 the caller's record is changed, as unprintable units of
// the key in 5 to 20 become '0' before the conversion.
int AdCvtRecEmAdmToExt(VUN_UTF16* in, unsigned char* out) {
    const VUN_UTF16* who = u"EmAdmCvtToExt";
    const int sub = AdStrToNum(in, 3);
    if (sub == 1) {
        AdNumToUtf8(sub, reinterpret_cast<char*>(out), 3);
        // Fifty-six raw bytes follow the three digits, from internal byte 6 to wire byte 3.
        std::memcpy(out + 3, RawRecordKinds(in) + 6, 56);
    } else if (sub == 2 || sub == 3) {
        AdNumToUtf8(sub, reinterpret_cast<char*>(out), 3);
        // Units 3 and 4 go raw to wire bytes 3 to 6, directly before the key.
        std::memcpy(out + 3, RawRecordKinds(in) + 6, 4);
        // The key travels printable: the record itself is corrected too.
        for (int u = 5; u < 21; u++)
            if (!isprintU(in[u])) in[u] = u'0';
        EmOut(who, u"Key", in, 5, out, 7, 16);
        EmOut(who, u"Info", in, 21, out, 23, 16);
        // Twelve bytes reach wire byte 50, where PrivTime begins. The text must be written
        // afterwards, and it replaces the last of these bytes.
        std::memcpy(out + 39, RawRecordKinds(in) + 74, 12);
        EmOut(who, u"PrivTime", in, 43, out, 50, 6);
        // Internal byte 106 is unit 53. Units 49 to 52 lie between PrivTime and this field and are
        // not sent.
        std::memcpy(out + 56, RawRecordKinds(in) + 106, 36);
    } else {
        EmUnknown(who, sub);
    }
    return 0;
}

int AdCvtRecEmAdmToInt(const unsigned char* in, VUN_UTF16* out) {
    const VUN_UTF16* who = u"EmAdmCvtToInt";
    const int sub = AdUtf8ToNum(reinterpret_cast<const char*>(in), 3);
    if (sub == 1) {
        AdNumToStr(sub, out, 3);
        std::memcpy(RawRecordKinds(out) + 6, in + 3, 56);
    } else if (sub == 2 || sub == 3) {
        AdNumToStr(sub, out, 3);
        // Only the first four of these bytes remain. The rest fall on units 5 to 12, which the key
        // overwrites next, so this copy has to come first.
        std::memcpy(RawRecordKinds(out) + 6, in + 3, 20);
        EmIn(who, u"Key", in, 7, out, 5, 16);
        EmIn(who, u"Info", in, 23, out, 21, 16);
        EmIn(who, u"PrivTime", in, 50, out, 43, 6);
        // Eleven bytes, not the twelve the other direction copies, because wire byte 50 already
        // belongs to PrivTime. Internal byte 85 keeps its old value.
        std::memcpy(RawRecordKinds(out) + 74, in + 39, 11);
        // The wire form has nothing for these four units, so they are set to blanks instead of
        // keeping old content.
        for (int u = 49; u <= 52; u++) out[u] = u' ';
        std::memcpy(RawRecordKinds(out) + 106, in + 56, 36);
    } else {
        EmUnknown(who, sub);
    }
    return 0;
}
