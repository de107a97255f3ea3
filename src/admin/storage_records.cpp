// Admin-storage records (opcode 21) in both forms, with the logon-group
// favourite record LGFAV that travels in a text value, and the names of the
// favourite types.
#include <cstring>

#include "admin/admin_internal.h"
#include "names/names.h"
#include "process/dptrc.h"
#include "runtime/a7e8conv.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

thread_local int ad_client_is_ex = 0;

namespace {

constexpr int kStorageRecordsName = 4;  // name: internal bytes 4..43, external 4..23
constexpr int kValueInt = 44;           // value: internal bytes 44..
constexpr int kValueExt = 24;           // value: external bytes 24..99
constexpr int kValueChars = 76;
constexpr char kStorageRecordsEyecatcher[] = "LG_EYECAT";

bool TextType(int type) {
    switch (type) {
        case 12:
        case 13:
        case 22:
        case 23:
        case 32:
        case 33:
        case 42:
        case 43:
        case 52:
        case 53:
            return true;
        default:
            return false;
    }
}

uint32_t Big32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// A raw field of n bytes from internal offset i / external offset e.
void RawStorageRecords(bool toExt, VUN_UTF16* in, unsigned char* ext, int i, int e, int n) {
    unsigned char* ib = reinterpret_cast<unsigned char*>(in);
    if (toExt)
        std::memcpy(ext + e, ib + i, static_cast<size_t>(n));
    else
        std::memcpy(ib + i, ext + e, static_cast<size_t>(n));
}

// A text field of n characters at internal byte i / external byte e.
void TextStorageRecords(bool toExt, VUN_UTF16* in, unsigned char* ext, int i, int e, int n) {
    VUN_UTF16* u = in + i / 2;
    if (toExt)
        AdCvtStrToUtf8(u, u + n, ext + e, ext + e + n);
    else
        AdCvtStrToUC(ext + e, ext + e + n, u, u + n);
}

void HeaderLineStorageRecords(const VUN_UTF16* who, const unsigned char* h) {
    DpTrcAtLevel(tf.load(), 3, u"%s %s TY %d, NL %d, VO %d, VL %d\n", who, AdStrgText(h[0]), int{h[0]},
                 int{h[1]}, int{h[2]}, int{h[3]});
}

// The LGFAV record, which spans the name and the value area.
void Lgfav(const VUN_UTF16* who, bool toExt, VUN_UTF16* in, unsigned char* ext) {
    unsigned char* ib = reinterpret_cast<unsigned char*>(in);
    RawStorageRecords(toExt, in, ext, 62, 33, 1);
    const int vers = toExt ? ib[62] : ext[33];
    if (vers < 1 || vers > 4) {
        if (AdTraced(2)) DpTrcAtLevel(tf.load(), 2, u"%s: unknown version %d\n", who, vers);
        return;
    }
    // Every version's raw fields lie in the same two runs: address or carried
    // bytes (with ID, TYPE and both rereads in version 4), then carried bytes or
    // ID, TYPE, rereads (version 2) or the 16-byte address (versions 3 and 4).
    RawStorageRecords(toExt, in, ext, 63, 34, 8);
    RawStorageRecords(toExt, in, ext, 82, 48, 16);
    RawStorageRecords(toExt, in, ext, 71, 42, 2);  // SRV
    TextStorageRecords(toExt, in, ext, kStorageRecordsName, kStorageRecordsName, 20);
    TextStorageRecords(toExt, in, ext, kValueInt, kValueExt, 9);
    TextStorageRecords(toExt, in, ext, 74, 44, 4);  // REL

    if (AdTraced(2)) {
        // The external side has every field in one place whatever the direction.
        const unsigned char* x = ext;
        NI_NODEADDR addr;
        if (vers <= 2) {
            NI_IPv4ADDR v4;
            std::memcpy(v4.addr, x + 34, 4);
            addr = NiTransIPv4ToNode(v4);
        } else {
            std::memcpy(addr.addr, x + 48, 16);
        }
        VUN_UTF16 addrText[46];
        NiAddrToStr2(&addr, addrText, 46, 0);
        const VUN_UTF16* name = in + kStorageRecordsName / 2;
        const VUN_UTF16* rel = in + 74 / 2;
        DpTrcAtLevel(tf.load(), 2, u"LGFAV NAME=%.*s, VERS=%d, ADDR=%s, SRV=%d, REL=%.*s\n", 20, name, vers,
                     addrText, int{x[42]} << 8 | x[43], 4, rel);
        if (vers == 2 || vers == 4) {
            const int at = vers == 2 ? 48 : 36;
            VUN_UTF16 typeName[64];
            AdGetFavType(x[at + 1], typeName, 64);
            DpTrcAtLevel(tf.load(), 2,
                         u"LGFAV NAME=%.*s, ID=%d, TYPE=%d (%s), TIME_REREAD=%d, LOGON_REREAD=%d\n", 20, name,
                         int{x[at]}, int{x[at + 1]}, typeName,
                         static_cast<int>(static_cast<int16_t>(x[at + 2] << 8 | x[at + 3])),
                         static_cast<int>(static_cast<int16_t>(x[at + 4] << 8 | x[at + 5])));
        }
    }
    // A reply for a peer with a foreign code page carries its texts in EBCDIC.
    if (toExt && ad_client_is_ex != 0) {
        A7nToE8nInPlace(reinterpret_cast<char*>(ext + kStorageRecordsName), 20);
        A7nToE8nInPlace(reinterpret_cast<char*>(ext + kValueExt), 9);
        A7nToE8nInPlace(reinterpret_cast<char*>(ext + 44), 4);
    }
}

bool StartsWithEyecatcher(bool toExt, const VUN_UTF16* in, const unsigned char* ext) {
    for (int i = 0; i < 9; i++) {
        const int c = toExt ? in[kValueInt / 2 + i] : ext[kValueExt + i];
        if (c != kStorageRecordsEyecatcher[i]) return false;
    }
    return true;
}

void Convert(const VUN_UTF16* who, bool toExt, VUN_UTF16* in, unsigned char* ext) {
    unsigned char* ib = reinterpret_cast<unsigned char*>(in);
    RawStorageRecords(toExt, in, ext, 0, 0, 4);
    TextStorageRecords(toExt, in, ext, kStorageRecordsName, kStorageRecordsName, 20);
    const unsigned char* head = toExt ? ib : ext;
    const int type = head[0];
    // The value as it stands on the external side after the conversion, for the trace.
    const unsigned char* value = ext + kValueExt;
    if (TextType(type)) {
        if (AdTraced(3))
            DpTrcAtLevel(tf.load(), 3, u"%s %s TY %d, NL %d, VO %d, VL %d, NA %.*s\n", who, AdStrgText(type),
                         int{head[0]}, int{head[1]}, int{head[2]}, int{head[3]}, 20,
                         in + kStorageRecordsName / 2);
        if (StartsWithEyecatcher(toExt, in, ext)) {
            Lgfav(who, toExt, in, ext);
        } else {
            TextStorageRecords(toExt, in, ext, kValueInt, kValueExt, kValueChars);
            if (AdTraced(3))
                DpTrcAtLevel(tf.load(), 3, u"%s VAL %.*s\n", who, kValueChars, in + kValueInt / 2);
        }
        return;
    }
    RawStorageRecords(toExt, in, ext, kValueInt, kValueExt, kValueChars);
    if (!AdTraced(3)) return;
    switch (type) {
        case 10:
        case 90:
            HeaderLineStorageRecords(who, head);
            DpTrcAtLevel(tf.load(), 3, u"%s %s\n", who, AdStrgText(type));
            break;
        case 11:
        case 21:
        case 31:
        case 41:
        case 51: {
            HeaderLineStorageRecords(who, head);
            int v[10];
            for (int i = 0; i < 10; i++) v[i] = static_cast<int>(Big32(value + 4 * i));
            DpTrcAtLevel(tf.load(), 3, u"%s %s VAL %d %d %d %d %d %d %d %d %d %d\n", who, AdStrgText(type),
                         v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
            break;
        }
        case 15:
        case 16:
        case 17:
        case 20:
            HeaderLineStorageRecords(who, head);
            DpTrcAtLevel(tf.load(), 3, u"%s %s VAL %d %d %d %d\n", who, AdStrgText(type),
                         static_cast<int>(Big32(value)), static_cast<int>(Big32(value + 4)),
                         static_cast<int>(Big32(value + 8)), static_cast<int>(Big32(value + 12)));
            break;
        default:
            DpTrcAtLevel(tf.load(), 3, u"%s unknown STRG type %d\n", who, type);
            break;
    }
}

}  // namespace

int AdCvtRecRzlStrgToExt(VUN_UTF16* in, unsigned char* out) {
    Convert(u"AdCvtRecRzlStrgToExt", true, in, out);
    return 0;
}

int AdCvtRecRzlStrgToInt(const unsigned char* in, VUN_UTF16* out) {
    // The pair shares one walk; the external body is only read in this direction.
    Convert(u"AdCvtRecRzlStrgToInt", false, out, const_cast<unsigned char*>(in));
    return 0;
}

const VUN_UTF16* AdGetFavType(int type, VUN_UTF16* buf, int bufUnits) {
    if (buf == nullptr || bufUnits <= 0) return u"";
    const VUN_UTF16* name = nullptr;
    if (type >= 0 && type <= 100)
        name = u"BEST";
    else if (type >= 101 && type <= 200)
        name = u"RANDOM";
    else if (type == 202)
        name = u"WEIGHTED_ROUND_ROBIN";
    else if (type >= 201 && type <= 255)
        name = u"ROUND_ROBIN";
    const size_t room = static_cast<size_t>(bufUnits);
    if (name != nullptr) {
        if (strcpy_sU16(buf, room, name) != 0) buf[0] = 0;
    } else if (sprintf_sU16(buf, room, u"%d", type) < 0) {
        buf[0] = 0;
    }
    return buf;
}
