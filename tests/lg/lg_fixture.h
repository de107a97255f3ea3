// Helpers of the logon-group tests: group records and storage reply records
// laid out byte by byte from the record tables, not by the layer's code.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "lg/lg.h"

namespace lgtest {

// Null becomes an empty string, so a comparison through U cannot tell a missing text from an empty
// one.
inline std::u16string U(const VUN_UTF16* s) { return s != nullptr ? std::u16string(s) : std::u16string(); }

// A group record as the storage keeps it, in a raw 120-byte entry.
struct Lgfav {
    std::u16string name;
    // Selects the byte layout in Entry, not just the value of the version byte.
    int version = 4;
    unsigned char ip[16] = {};  // version 1-2: the first 4 bytes; 3-4: all 16
    uint16_t port = 3200;
    std::u16string release = u"753 ";
    // This field and the next three reach the entry for versions 1, 2 and 4 only; for version 3
    // Entry ignores them.
    int id = 1;
    int type = 0;
    int time_reread = 300;
    int logon_reread = 5;
    std::u16string eyecatcher = u"LG_EYECAT";
};

inline LG_TEXT_ENTRY Entry(const Lgfav& f) {
    LG_TEXT_ENTRY e;
    // Blanks go in first, so short names and bytes that a version does not use keep the blank
    // pattern, not zeros.
    for (auto& u : e.key) u = u' ';
    for (auto& u : e.text) u = u' ';
    std::memcpy(e.key, f.name.data(), std::min<size_t>(f.name.size(), 20) * 2);
    // The key takes bytes 0 to 39 and the nine eyecatcher units bytes 40 to 57, which puts the
    // version at byte 58.
    std::memcpy(e.text, f.eyecatcher.data(), std::min<size_t>(f.eyecatcher.size(), 9) * 2);
    auto* b = reinterpret_cast<unsigned char*>(&e);
    b[58] = static_cast<unsigned char>(f.version);
    // High byte first, whatever the host's order: 3200 is 0x0C80, stored as 0C 80.
    b[67] = static_cast<unsigned char>(f.port >> 8);
    b[68] = static_cast<unsigned char>(f.port);
    std::memcpy(b + 70, f.release.data(), std::min<size_t>(f.release.size(), 4) * 2);
    // Writes byte by byte because the targets can be odd offsets such as 63; 300 becomes 01 2C.
    auto be16 = [&](int at, int v) {
        b[at] = static_cast<unsigned char>((v >> 8) & 0xFF);
        b[at + 1] = static_cast<unsigned char>(v & 0xFF);
    };
    // The same bytes mean different things by version. Here 59 to 62 hold the address and 78 the
    // id; from version 3 on, 78 to 93 hold the address, and in version 4 byte 61 holds the id.
    if (f.version <= 2) {
        std::memcpy(b + 59, f.ip, 4);
        b[78] = static_cast<unsigned char>(f.id);
        b[79] = static_cast<unsigned char>(f.type);
        be16(80, f.time_reread);
        be16(82, f.logon_reread);
    } else {
        std::memcpy(b + 78, f.ip, 16);
        if (f.version == 4) {
            b[61] = static_cast<unsigned char>(f.id);
            b[62] = static_cast<unsigned char>(f.type);
            be16(63, f.time_reread);
            be16(65, f.logon_reread);
        }
    }
    return e;
}

// IPv4-mapped node address bytes of a.b.c.d.
inline void Mapped(unsigned char* ip, int a, int b, int c, int d) {
    std::memset(ip, 0, 16);
    ip[10] = ip[11] = 0xFF;
    ip[12] = static_cast<unsigned char>(a);
    ip[13] = static_cast<unsigned char>(b);
    ip[14] = static_cast<unsigned char>(c);
    ip[15] = static_cast<unsigned char>(d);
}

// Storage reply records, internal form: body byte 0 type, 1 name length, 2
// value offset, 3 value length, units 2..21 the name, 22.. the value.
inline AD_RECORD StrgRec(int type, const std::u16string& name, int errcode = 0) {
    AD_RECORD r{};
    AdInitRec(&r);
    r.opcode = AD_RZL_STRG;
    r.errcode = static_cast<unsigned char>(errcode);
    auto* b = reinterpret_cast<unsigned char*>(r.body);
    b[0] = static_cast<unsigned char>(type);
    // The length is always the full padded 20, not the name's own; a longer name is cut.
    b[1] = 20;
    for (int i = 0; i < 20; ++i) r.body[2 + i] = i < static_cast<int>(name.size()) ? name[i] : u' ';
    return r;
}

// The array reference makes the compiler insist on exactly ten values.
inline AD_RECORD IntgRec(const std::u16string& name, const int (&v)[10], int type = 21, int errcode = 0) {
    AD_RECORD r = StrgRec(type, name, errcode);
    auto* b = reinterpret_cast<unsigned char*>(r.body);
    // Counts integers, not bytes.
    b[3] = 10;
    for (int i = 0; i < 10; ++i) {
        // Unsigned, so that negative values split cleanly: -1 gives FF FF FF FF.
        const auto x = static_cast<uint32_t>(v[i]);
        // Byte 44 is unit 22, where the value starts. The integers lie high byte first, the last
        // one in bytes 80 to 83.
        b[44 + 4 * i] = static_cast<unsigned char>(x >> 24);
        b[45 + 4 * i] = static_cast<unsigned char>(x >> 16);
        b[46 + 4 * i] = static_cast<unsigned char>(x >> 8);
        b[47 + 4 * i] = static_cast<unsigned char>(x);
    }
    return r;
}

inline AD_RECORD TextRec(const std::u16string& name, const std::u16string& value, int type = 22,
                         int errcode = 0) {
    AD_RECORD r = StrgRec(type, name, errcode);
    reinterpret_cast<unsigned char*>(r.body)[3] = 40;
    // The value is padded with blanks or cut to the 40 units announced in byte 3.
    for (int i = 0; i < 40; ++i) r.body[22 + i] = i < static_cast<int>(value.size()) ? value[i] : u' ';
    return r;
}

// Piece k (0, 1, 2) of a long text.
inline AD_RECORD LongPiece(const std::u16string& name, const std::u16string& value, int k, int type = 23) {
    // The pieces cover 200 units in all; k indexes these tables unchecked, so it must be 0, 1 or
    // 2.
    static const int off[3] = {0, 70, 140}, len[3] = {70, 70, 60};
    AD_RECORD r = StrgRec(type, name);
    auto* b = reinterpret_cast<unsigned char*>(r.body);
    b[2] = static_cast<unsigned char>(off[k]);
    b[3] = static_cast<unsigned char>(len[k]);
    for (int i = 0; i < len[k]; ++i) {
        const int at = off[k] + i;
        // Each piece stores its text from unit 22; only byte 2 tells where it belongs. With a
        // value of 100 units, piece 1 carries units 70 to 99 and then 40 blanks.
        r.body[22 + i] = at < static_cast<int>(value.size()) ? value[at] : u' ';
    }
    return r;
}

// A reply block of the records, as the admin writer lays it out.
inline std::vector<unsigned char> Block(std::vector<AD_RECORD> recs) {
    AD_BLOCK* block = nullptr;
    int len = 0;
    // The first record is written with 1 and later ones with 2, all through the same block pointer
    // and length, which therefore have to live across the loop.
    for (size_t i = 0; i < recs.size(); ++i) AdWriteRec(&recs[i], i == 0 ? 1 : 2, &block, &len);
    // Without records nothing was written and the block is still null, so the reply is a bare
    // initialised header.
    if (recs.empty()) {
        std::vector<unsigned char> head(AD_HEAD_LEN);
        AdInitBlk(reinterpret_cast<AD_BLOCK*>(head.data()));
        return head;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(block);
    return std::vector<unsigned char>(p, p + len);
}

// Only a view into the vector: it is valid until the vector is destroyed or reallocated.
inline const AD_BLOCK* B(const std::vector<unsigned char>& v) {
    return reinterpret_cast<const AD_BLOCK*>(v.data());
}

}  // namespace lgtest
