// UUIDs: the system's time-based generator under one critical section, the
// re-ordering into the system's byte order, a random fallback and the codecs.
#include "process/uuid.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "process/thr.h"

namespace {

// lockedUuid and pfcreate_vun_uuids hold this lock around the generator; pfget_uuid itself does
// not take it.
THR_CRIT_SECTION CsLock{};  // zero-filled: set up by its first lock

// The index is the six-bit value, so the order must match base64Value. Digits come first, unlike
// in standard Base64, so the two texts are not interchangeable.
constexpr char kBase64[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz{}";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Seeds from the process id and the second, fills four 32-bit words, then stamps variant and
// version 4. pfuuid_check_variant_version therefore rejects the result.
void randomUuid(unsigned char* uuid) {
    unsigned p = static_cast<unsigned>(getpid()) & 0xFFFF;
    unsigned t = static_cast<unsigned>(std::time(nullptr));
    unsigned seed = (p << 16) ^ t;
    ThrRand(&seed);
    for (int k = 0; k < 4; ++k) {
        uint32_t x = t ^ p;
        // Each draw moves x up seven bits, so five draws push the starting value t ^ p out
        // completely. The loop ends early once the clock leaves second t, but at least one draw
        // goes into each word.
        for (int draw = 0; draw < 11; ++draw) {
            x = (x << 7) ^ static_cast<uint32_t>(ThrRand(&seed));
            if (static_cast<unsigned>(std::time(nullptr)) != t) break;
        }
        for (int b = 0; b < 4; ++b) uuid[4 * k + b] = static_cast<unsigned char>(x >> (8 * b));
    }
    // The stamps must follow the fill, which would overwrite them. A byte 0xFF here becomes 0xBF,
    // and 0x3C in byte 6 becomes 0x4C.
    uuid[8] = 0x80 | (uuid[8] & 0x3F);
    uuid[6] = (uuid[6] & 0x0F) | 0x40;
}

int base64Value(VUN_UTF16 c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
    if (c >= u'a' && c <= u'z') return c - u'a' + 36;
    if (c == u'{') return 62;
    if (c == u'}') return 63;
    return -1;
}

// Lower case and the digits 0, 1, 8 and 9 give -1, which decodeGroups skips rather than reports.
int base32Value(VUN_UTF16 c) {
    if (c >= u'A' && c <= u'Z') return c - u'A';
    if (c >= u'2' && c <= u'7') return c - u'2' + 26;
    return -1;
}

}  // namespace

// Accepts the variant with top bits 10 and version 1, the time-based kind, only.
int pfuuid_check_variant_version(const unsigned char* u) {
    return u[8] >= 0x80 && u[8] <= 0xBF && (u[6] >> 4) == 1;
}

// Puts the node first, then the 60 time bits from high to low, then the clock sequence. Values
// with the same node and clock sequence thus compare bytewise in time order. The result is built
// in a local array, so s and d may overlap.
void pfuuid_reorder(const unsigned char* s, unsigned char* d) {
    unsigned char o[16];
    std::memcpy(o, s + 10, 6);
    o[6] = static_cast<unsigned char>((s[6] << 4) | (s[7] >> 4));
    // The version nibble is dropped; in its place D or E keeps bit 5 of the clock byte, whose low
    // five bits go to o[14]. With s[7] = 0x3C and s[8] = 0xA5 this gives 0xEC, and o[14] takes
    // 0x05.
    o[7] = static_cast<unsigned char>((s[7] & 0x0F) | ((s[8] & 0x20) ? 0xE0 : 0xD0));
    o[8] = static_cast<unsigned char>(0x80 | (s[4] >> 2));
    // From here each byte joins the low bits of one source byte to the high bits of the next. With
    // s[4] = 0x47 and s[5] = 0xC8, o[8] is 0x91 and this is 0xF9.
    o[9] = static_cast<unsigned char>(0x80 | ((s[4] << 5) & 0x60) | (s[5] >> 3));
    o[10] = static_cast<unsigned char>((s[5] << 5) | (s[0] >> 3));
    o[11] = static_cast<unsigned char>((s[0] << 5) | (s[1] >> 3));
    o[12] = static_cast<unsigned char>((s[1] << 5) | (s[2] >> 3));
    o[13] = static_cast<unsigned char>((s[2] << 5) | (s[3] >> 3));
    o[14] = static_cast<unsigned char>((s[3] << 5) | (s[8] & 0x1F));
    o[15] = s[9];
    std::memcpy(d, o, 16);
}

// Fills uuid even when it returns PF_UUID_BAD_VERSION.
int pfget_uuid(unsigned char* uuid) {
    uuid_t raw;
    uuid_generate_time(raw);
    std::memcpy(uuid, raw, 16);
    return pfuuid_check_variant_version(uuid) ? PF_UUID_OK : PF_UUID_BAD_VERSION;
}

namespace {
// pfget_uuid_r that also tells whether the generator ran.
int lockedUuid(unsigned char* uuid, bool* ran) {
    *ran = false;
    if (ThrCSLock(&CsLock) != 0) return PF_UUID_LOCK_FAILED;
    int rc = pfget_uuid(uuid);
    *ran = true;
    // A failed unlock replaces the generator's result, but uuid is already filled and ran stays
    // true.
    if (ThrCSUnlock(&CsLock) != 0) return PF_UUID_LOCK_FAILED;
    return rc;
}
}  // namespace

int pfget_uuid_r(unsigned char* uuid) {
    bool ran;
    return lockedUuid(uuid, &ran);
}

// Re-orders only on full success; after a bad version or a failed unlock the caller gets the bytes
// in standard order.
int pfcreate_vun_uuid(unsigned char* uuid) {
    unsigned char raw[16] = {};
    bool ran;
    int rc = lockedUuid(raw, &ran);
    if (rc == PF_UUID_OK)
        pfuuid_reorder(raw, uuid);
    else
        std::memcpy(uuid, raw, 16);  // zeros when the lock failed before the generator ran
    return rc;
}

int pfcreate_vun_uuid_save(unsigned char* uuid) { return pfcreate_vun_uuid(uuid); }

int pfcreate_vun_uuid_spec(unsigned char* uuid, int, int ordered) {
    unsigned char raw[16] = {};
    bool ran;
    int rc = lockedUuid(raw, &ran);
    // Goes by ran, not rc, so a value with a bad version is re-ordered here too, unlike in
    // pfcreate_vun_uuid.
    if (ordered && ran)
        pfuuid_reorder(raw, uuid);
    else
        std::memcpy(uuid, raw, 16);  // zeros when the generator did not run
    return rc;
}

int pfcreate_vun_uuid_force(unsigned char* uuid) {
    if (pfcreate_vun_uuid_save(uuid) != PF_UUID_OK) randomUuid(uuid);
    return 0;
}

// Takes the lock once for the whole batch, so it calls the unlocked pfget_uuid. The caller
// provides 16 * count bytes; a count of zero or less writes nothing.
int pfcreate_vun_uuids(unsigned char* uuids, int count) {
    if (ThrCSLock(&CsLock) != 0) return PF_UUID_LOCK_FAILED;
    int rc = PF_UUID_OK;
    for (int i = 0; i < count; ++i) {
        unsigned char raw[16];
        rc = pfget_uuid(raw);
        pfuuid_reorder(raw, uuids + 16 * i);
    }
    if (ThrCSUnlock(&CsLock) != 0) return PF_UUID_LOCK_FAILED;
    return rc;
}

int pfuuid_init() {
    ThrProcInit();
    return 0;
}

int pfuuid_net(const unsigned char* uuid, unsigned char* out, unsigned* len) {
    // On entry *len is the room in out, on success the bytes written; a refusal leaves it
    // unchanged.
    if (!len || *len < 16) return 1;
    std::memcpy(out, uuid, 16);
    *len = 16;
    return 0;
}

int pfuuid_host(const unsigned char* in, int len, unsigned char* uuid) {
    if (!in || !uuid || len != 16) return 1;
    std::memcpy(uuid, in, 16);
    return 0;
}

int pfuuid_print(const unsigned char* uuid, VUN_UTF16* buf, unsigned* len) {
    // Room for 32 digits and the terminator is required, though the length handed back is 32.
    if (!len || *len < 33) return 1;
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        buf[2 * i] = static_cast<VUN_UTF16>(hex[uuid[i] >> 4]);
        buf[2 * i + 1] = static_cast<VUN_UTF16>(hex[uuid[i] & 0x0F]);
    }
    buf[32] = 0;
    *len = 32;
    return 0;
}

// Carries the line position between calls through groups; without it each call starts a new line
// count. A leftover of one or two bytes is padded at once, so input fed in pieces needs lengths
// divisible by three except for the last.
int pfuuid_encodeBase64Uc(VUN_UTF16** out, VUN_UTF16* outEnd, const unsigned char** in,
                          const unsigned char* inEnd, size_t* groups) {
    if (!out || !in || !*out || !*in || !outEnd || !inEnd) return 1;
    VUN_UTF16* o = *out;
    const unsigned char* i = *in;
    size_t lineGroups = groups ? *groups : 0;
    int rc = 0;
    auto emit = [&](int a, int b, int c, int d) {  // -1 writes the padding character
        const int v[4] = {a, b, c, d};
        for (int k = 0; k < 4; ++k) *o++ = v[k] < 0 ? u'=' : static_cast<VUN_UTF16>(kBase64[v[k]]);
    };
    // One line feed before every twentieth group of a line.
    auto room = [&]() {
        // Nineteen groups make 76 characters. If the line feed fits but the group does not, the
        // count is already zero, so a resumed call with groups does not write it twice.
        if (lineGroups == 19) {
            if (outEnd - o < 1) return false;
            *o++ = u'\n';
            lineGroups = 0;
        }
        return outEnd - o >= 4;
    };
    // Eight bytes give rest 2: the loop runs at 8 and 5 bytes left, and the final two go to the
    // padded group.
    size_t rest = static_cast<size_t>(inEnd - i) % 3;
    while (static_cast<size_t>(inEnd - i) >= 3 + rest) {
        if (!room()) {
            rc = 2;
            break;
        }
        // The bytes 4D 61 6E split into 19, 22, 5 and 46, written as JM5k.
        emit(i[0] >> 2, ((i[0] & 3) << 4) | (i[1] >> 4), ((i[1] & 0x0F) << 2) | (i[2] >> 6), i[2] & 0x3F);
        i += 3;
        ++lineGroups;
    }
    if (rc == 0 && rest) {
        if (!room()) {
            rc = 2;
        } else {
            if (rest == 1)
                emit(i[0] >> 2, (i[0] & 3) << 4, -1, -1);
            else
                emit(i[0] >> 2, ((i[0] & 3) << 4) | (i[1] >> 4), (i[1] & 0x0F) << 2, -1);
            i += rest;
            ++lineGroups;
        }
    }
    *out = o;
    *in = i;
    if (groups) *groups = lineGroups;
    return rc;
}

namespace {
// Shared decoder frame: collects `group` values, writes `bytes(k)` bytes per
// (partial) group, rewinds the input cursor to the group's start when full.
template <class Value, class Write>
int decodeGroups(unsigned char** out, unsigned char* outEnd, const VUN_UTF16** in, const VUN_UTF16* inEnd,
                 int group, Value value, Write write, int (*tailBytes)(int)) {
    if (!out || !in || !*out || !*in || !outEnd || !inEnd) return 1;
    unsigned char* o = *out;
    const VUN_UTF16* p = *in;
    const VUN_UTF16* groupStart = p;
    int vals[8], k = 0, padding = 0;
    for (; p < inEnd; ++p) {
        int v = value(*p);
        if (*p == u'=') {
            ++padding;
            continue;
        }
        // Line feeds and other characters outside the alphabet are skipped.
        if (v < 0) continue;
        if (k == 0) groupStart = p;
        // Only padding after the last data character counts towards the final group.
        padding = 0;
        vals[k++] = v;
        if (k == group) {
            int n = tailBytes(group);
            if (outEnd - o < n) {
                *out = o;
                *in = groupStart;
                return 2;
            }
            write(vals, k, o);
            o += n;
            k = 0;
        }
    }
    if (k) {
        int n = tailBytes(k);
        // Values and padding must fill the group exactly, and the count must be one that whole
        // bytes can produce.
        if (k + padding != group || n < 0) {
            *out = o;
            *in = p;
            return 1;
        }
        if (outEnd - o < n) {
            *out = o;
            *in = groupStart;
            return 2;
        }
        write(vals, k, o);
        o += n;
    }
    *out = o;
    *in = p;
    return 0;
}

int base64TailBytes(int k) { return k == 1 ? -1 : k - 1; }

// Five bits per character give whole bytes: 2 characters hold 1 byte, 7 hold 4. Counts 1, 3 and 6
// match no byte count and give -1.
int base32TailBytes(int k) {
    static const int bytes[] = {0, -1, 1, -1, 2, 3, -1, 4, 5};
    return bytes[k];
}
}  // namespace

int pfuuid_decodeBase64Uc(unsigned char** out, unsigned char* outEnd, const VUN_UTF16** in,
                          const VUN_UTF16* inEnd, void*) {
    return decodeGroups(
        out, outEnd, in, inEnd, 4, base64Value,
        [](const int* c, int k, unsigned char* o) {
            unsigned char b[3] = {
                static_cast<unsigned char>((c[0] << 2) | (k > 1 ? c[1] >> 4 : 0)),
                static_cast<unsigned char>(k > 1 ? (c[1] << 4) | (k > 2 ? c[2] >> 2 : 0) : 0),
                static_cast<unsigned char>(k > 2 ? (c[2] << 6) | (k > 3 ? c[3] : 0) : 0)};
            std::memcpy(o, b, static_cast<size_t>(k - 1));
        },
        base64TailBytes);
}

int pfuuid_encodeBase32Uc(VUN_UTF16** out, VUN_UTF16* outEnd, const unsigned char** in,
                          const unsigned char* inEnd) {
    if (!out || !in || !*out || !*in || !outEnd || !inEnd) return 1;
    VUN_UTF16* o = *out;
    const unsigned char* i = *in;
    int rc = 0;
    while (i < inEnd) {
        size_t n = static_cast<size_t>(inEnd - i) < 5 ? static_cast<size_t>(inEnd - i) : 5;
        // A partial group also needs all eight places because it is padded to full width.
        if (outEnd - o < 8) {
            rc = 2;
            break;
        }
        unsigned char b[5] = {};
        std::memcpy(b, i, n);
        uint64_t bits = 0;
        for (int k = 0; k < 5; ++k) bits = (bits << 8) | b[k];
        // Characters needed for n bytes, the rest being padding. One byte 0xFF gives the values 31
        // and 28, so the text is 74 and six padding characters.
        static const int chars[] = {0, 2, 4, 5, 7, 8};
        for (int k = 0; k < 8; ++k)
            *o++ = k < chars[n] ? static_cast<VUN_UTF16>(kBase32[(bits >> (35 - 5 * k)) & 0x1F]) : u'=';
        i += n;
    }
    *out = o;
    *in = i;
    return rc;
}

int pfuuid_decodeBase32Uc(unsigned char** out, unsigned char* outEnd, const VUN_UTF16** in,
                          const VUN_UTF16* inEnd) {
    return decodeGroups(
        out, outEnd, in, inEnd, 8, base32Value,
        [](const int* c, int k, unsigned char* o) {
            uint64_t bits = 0;
            // Absent characters count as zero so that the data stays at the top of the 40 bits,
            // where the byte loop reads it.
            for (int j = 0; j < 8; ++j) bits = (bits << 5) | static_cast<uint64_t>(j < k ? c[j] : 0);
            int n = base32TailBytes(k);
            for (int j = 0; j < n; ++j) o[j] = static_cast<unsigned char>(bits >> (32 - 8 * j));
        },
        base32TailBytes);
}
