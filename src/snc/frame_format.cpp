/*
 * Builds and parses SNC frames. Both directions share one layout: a fixed header with big-endian
 * numbers, an optional extension of up to eight length-prefixed items, then the token, then the
 * data. A table says for each frame type whether token and data must, may or must not be there;
 * the builder consults it before allocating, the parser once the lengths are known to fit the
 * input. The builder copies into the caller's output buffer, while the parser copies nothing and
 * returns pointers into its input. The session's frame counters move only when a frame succeeds.
 */
#include <cstring>

#include "process/dptrc.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

namespace {

constexpr char kFrameFormatModule[] = "krn/snc/sncxxfr";
constexpr unsigned char kEyecatcher[8] = {'S', 'N', 'C', 'F', 'R', 'A', 'M', 'E'};
constexpr int kExtItems = 8;

// Presence of token and data per type: 0 absent, 1 present, 2 either.
struct FrameRule {
    uint16_t type;
    uint8_t token;
    uint8_t data;
};
// A row's position must equal its type value, because SncPCheckFrame uses the type as the index. A
// new type needs its row at the matching place.
constexpr FrameRule kRules[] = {
    {SNC_FRAME_REVERSE_REQ, 0, 1},   {SNC_FRAME_INIT_REQ, 0, 0},  {SNC_FRAME_INIT, 1, 2},
    {SNC_FRAME_INIT_ACK, 0, 0},      {SNC_FRAME_ACCEPT, 1, 2},    {SNC_FRAME_ACCEPT_ACK, 0, 0},
    {SNC_FRAME_ACCEPT_FAILED, 0, 2}, {SNC_FRAME_DATA_OPEN, 0, 1}, {SNC_FRAME_DATA_MIC, 1, 1},
    {SNC_FRAME_DATA_WRAP, 1, 0},     {SNC_FRAME_SHUTDOWN, 0, 0},  {SNC_FRAME_SHUTDOWN_MSG, 0, 1},
    {SNC_FRAME_REJECTED, 0, 0},      {SNC_FRAME_ERROR, 0, 2},
};

// Rule 1 with length 0 compares true with false and fails; rule 0 with length 0 compares false
// with false and passes.
bool Obeys(uint8_t rule, size_t length) { return rule == 2 || (rule == 1) == (length > 0); }

uint16_t Get16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const unsigned char* p) {
    // The casts come before the shifts so that a first byte of 0x80 or more is not shifted into
    // the sign bit of an int.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Put16(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void Put32(unsigned char* p, uint32_t v) {
    // Put16 keeps the low 16 bits of what it gets, so 0x12345678 is written as 12 34 and then 56
    // 78.
    Put16(p, v >> 16);
    Put16(p + 2, v);
}

}  // namespace

bool SncPCheckFrame(int type, size_t token_len, size_t data_len) {
    if (type < 0 || size_t(type) >= std::size(kRules)) return false;
    const FrameRule& rule = kRules[type];
    if (rule.type != type) {
        SncPDevTraceErr(kFrameFormatModule, __LINE__, "SncPCheckFrame(): BUG! enum SNC_FRAME_T is messed up");
        return false;
    }
    return Obeys(rule.token, token_len) && Obeys(rule.data, data_len);
}

// Measures everything first, then checks lengths and type, and allocates last, so a refused frame
// leaves out untouched. desc must not be null. token, data and items may be null, but items, when
// given, must have eight entries.
int SncPMakeFrame(SNC_HDL_DESC* desc, const SNC_FRAME_ITEM* token, const SNC_FRAME_ITEM* data, int type,
                  uint16_t flags, const SNC_FRAME_ITEM* items, SNC_BUFFER* out) {
    size_t t = token != nullptr ? token->length : 0;
    size_t d = data != nullptr ? data->length : 0;
    flags |= desc->frame_flags;
    uint32_t ext_flags = 0;
    size_t ext_len = 0;
    for (int i = 0; items != nullptr && i < kExtItems; ++i) {
        // A null value means the item is absent. A non-null value of length zero is present: it
        // gets its bit and a length field of 0.
        if (items[i].value == nullptr) continue;
        // A longer item or extension would wrap its 16-bit length field.
        if (items[i].length > 0xFFFF) return SNCERR_INTERNAL;
        ext_flags |= 1u << i;
        ext_len += items[i].length + 2;
    }
    // The extension opens with the four bytes of ext_flags. Items 0 and 2 with lengths 5 and 0
    // give flags 0x5 and 7 + 2 + 4 = 13 bytes.
    if (ext_len != 0) ext_len += 4;
    if (SNC_FRAME_HEADER_LEN + ext_len > 0xFFFF || t > 0xFFFFFFFF || d > 0xFFFFFFFF) return SNCERR_INTERNAL;
    if (!SncPCheckFrame(type, t, d)) return SNCERR_INTERNAL;
    // Protection levels travel in flag bits 1 to 6, two bits each. A minimum of 1, a maximum of 3
    // and a use of 2 give 2 + 24 + 64 = 0x5A, which SncPUnFrame takes apart with the same shifts.
    if (type == SNC_FRAME_INIT_REQ || type == SNC_FRAME_INIT || type == SNC_FRAME_ACCEPT)
        flags |= uint16_t((desc->qop_min & 3) << 1 | (desc->qop_max & 3) << 3 | (desc->qop_use & 3) << 5);
    if (SncPAllocBuffer(out, ext_len + t + d, false) != 0) return SNCERR_NO_RESOURCE;

    size_t header_len = SNC_FRAME_HEADER_LEN + ext_len;
    unsigned char* p = out->data;
    std::memset(p, 0, header_len);
    std::memcpy(p, kEyecatcher, sizeof kEyecatcher);
    p[8] = uint8_t(type);
    p[9] = SNC_PROTOCOL_VERSION;
    // The stored length includes the extension, which is how the parser finds the token without
    // reading the items.
    Put16(p + 10, uint32_t(header_len));
    Put32(p + 12, uint32_t(t));
    Put32(p + 16, uint32_t(d));
    Put16(p + 20, desc->mech_id);
    Put16(p + 22, flags);
    if (ext_len != 0) {
        unsigned char* q = p + SNC_FRAME_HEADER_LEN;
        Put32(q, ext_flags);
        q += 4;
        for (int i = 0; i < kExtItems; ++i) {
            if ((ext_flags & (1u << i)) == 0) continue;
            Put16(q, uint32_t(items[i].length));
            if (items[i].length != 0) std::memcpy(q + 2, items[i].value, items[i].length);
            q += 2 + items[i].length;
        }
        // The measuring loop and the writing loop must agree on every item; a mismatch means one
        // was changed without the other.
        if (q != p + header_len)
            SncPDevTraceErr(kFrameFormatModule, __LINE__,
                            "  MakeFrame(): Ooops, program error in header field extension!");
        if (SncTraced(3))
            SncPDevTrace(3, "      MakeFrame: (ext_flags = 0x%08lx, ext_len = %u)", (unsigned long)ext_flags,
                         unsigned(ext_len));
    }
    if (t != 0) std::memcpy(p + header_len, token->value, t);
    if (d != 0) std::memcpy(p + header_len + t, data->value, d);
    out->length = header_len + t + d;
    if (SncTraced(3))
        SncPDevTrace(3, "      MakeFrame: (len=%d, token=%d, data=%d, flags=0x%04x) FR_%.32s >>\n",
                     int(out->length), int(t), int(d), unsigned(flags), SncIFrameName(type));
    desc->frames_made++;
    return 0;
}

// desc may be null, in which case the frame is not counted. On failure info may already be partly
// filled, so it is valid only after a return of 0.
int SncPUnFrame(SNC_HDL_DESC* desc, const SNC_BUFFER* in, SNC_FRAME_INFO* info) {
    const unsigned char* p = in->data;
    size_t n = in->length;
    if (p == nullptr || n < SNC_FRAME_HEADER_LEN || std::memcmp(p, kEyecatcher, sizeof kEyecatcher) != 0)
        return SNCERR_INVALID_FRAME;
    *info = SNC_FRAME_INFO{};
    info->type = p[8];
    info->version = p[9];
    size_t h = Get16(p + 10);
    size_t t = Get32(p + 12);
    size_t d = Get32(p + 16);
    info->mech_id = Get16(p + 20);
    info->flags = Get16(p + 22);
    info->header_len = h;
    // A header shorter than 24 would overlap the token, and an empty frame
    // would occupy nothing: a reader of back-to-back frames never advances.
    if (h < SNC_FRAME_HEADER_LEN || h > n || t > n - h || d > n - h - t) return SNCERR_INVALID_FRAME;
    // May be less than the input length; the rest is not looked at and can hold the next frame.
    info->used = h + t + d;
    // A type beyond the table is passed on with no rule applied, so the caller has to handle
    // unknown types.
    if (info->type < std::size(kRules) && !SncPCheckFrame(int(info->type), t, d)) return SNCERR_INVALID_FRAME;
    auto* base = const_cast<unsigned char*>(p);
    // The items point into the input buffer, which must stay alive and unchanged while info is in
    // use.
    if (t > 0) info->item[SNC_FRAME_TOKEN] = {t, base + h};
    if (d > 0) info->item[SNC_FRAME_DATA] = {d, base + h + t};
    if (SncTraced(3))
        SncPDevTrace(3, "      UnFrame: (len=%d, token=%d, data=%d, flags=0x%04x) FR_%.32s <<\n",
                     int(info->used), int(t), int(d), unsigned(info->flags), SncIFrameName(int(info->type)));
    int qmin = (info->flags >> 1) & 3, qmax = (info->flags >> 3) & 3, quse = (info->flags >> 5) & 3;
    // Levels are taken over only as a complete and ordered set; otherwise all three stay at zero
    // from the reset above.
    if (qmin != 0 && qmax != 0 && quse != 0 && qmin <= quse && quse <= qmax) {
        info->qop_min = qmin;
        info->qop_max = qmax;
        info->qop_use = quse;
    }
    if (h > SNC_FRAME_HEADER_LEN) {
        size_t e = h - SNC_FRAME_HEADER_LEN;
        const unsigned char* ext = p + SNC_FRAME_HEADER_LEN;
        if (e < 4) {
            SncPDevTraceErr(kFrameFormatModule, __LINE__, "  UnFrame: short header extension length");
            return SNCERR_INVALID_FRAME;
        }
        // For older versions the extension is skipped and ext_flags stays 0, but the frame is
        // still accepted.
        if (info->version < 3) {
            SncPDevTraceErr(kFrameFormatModule, __LINE__,
                            "  UnFrame: ignoring header extensionsin Protocol V%u !",
                            unsigned(info->version));
        } else {
            info->ext_flags = Get32(ext);
            size_t pos = 4;
            for (int i = 0; i < kExtItems; ++i) {
                if ((info->ext_flags & (1u << i)) == 0) continue;
                // The length field is read only when both of its bytes lie inside the extension.
                // With e = 13, items of 5 and 0 bytes move pos from 4 to 11 and then to 13, which
                // just fits.
                size_t len = pos + 2 <= e ? Get16(ext + pos) : 0;
                if (pos + 2 > e || pos + 2 + len > e) {
                    SncPDevTraceErr(kFrameFormatModule, __LINE__,
                                    "  UnFrame: ext_header field too large (%u)", unsigned(len));
                    return SNCERR_INVALID_FRAME;
                }
                info->item[i] = {len, base + SNC_FRAME_HEADER_LEN + pos + 2};
                pos += 2 + len;
            }
            if (SncTraced(3)) {
                SncPDevTrace(3, "      UnFrame: (ext_flags= 0x%08lx, ext_len= %u)\n",
                             (unsigned long)info->ext_flags, unsigned(e));
                if (pos < e)
                    SncPDevTrace(3, "UnFrame(): unparsed header ext. left (len=%u)--ignored.\n",
                                 unsigned(e - pos));
            }
        }
    }
    if (desc != nullptr) desc->frames_received++;
    return 0;
}
