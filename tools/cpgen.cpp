// Generates the built-in code-page data set from the recipes in tools/cpdata/
// and the installed ICU data: C++ sources (constant-initialised arrays) and a
// manifest with a SHA-256 per segment.
//
//   cpgen RECIPE_DIR OUT_DIR MANIFEST [SEGMENTS]
//
// It reads nothing else, fails on any recipe or content rule that does not
// hold, and writes the same bytes on every run.
#include <unicode/ucnv.h>
#include <unicode/uniset.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& msg) {
    std::fprintf(stderr, "cpgen: %s\n", msg.c_str());
    std::exit(1);
}

using Bytes = std::vector<uint8_t>;

constexpr size_t kAttrMax = 20;
constexpr int kListMax = 100;
constexpr size_t kMapUnits = 4;  // f5data.cmake lists the unit files

std::string hex(const Bytes& b) {
    std::string s;
    char t[3];
    for (uint8_t c : b) {
        std::snprintf(t, sizeof t, "%02X", c);
        s += t;
    }
    return s;
}

Bytes parseHex(const std::string& s, const std::string& where) {
    if (s.size() % 2 != 0 || s.empty()) fail(where + ": odd or empty hex \"" + s + "\"");
    Bytes b;
    for (size_t i = 0; i < s.size(); i += 2) {
        char* end = nullptr;
        std::string two = s.substr(i, 2);
        long v = std::strtol(two.c_str(), &end, 16);
        if (*end != 0) fail(where + ": bad hex \"" + s + "\"");
        b.push_back(static_cast<uint8_t>(v));
    }
    return b;
}

uint32_t parseCp(std::string s, const std::string& where) {
    if (s.rfind("U+", 0) == 0) s = s.substr(2);
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 16);
    if (s.empty() || *end != 0 || v > 0xFFFFFF) fail(where + ": bad code point \"" + s + "\"");
    return static_cast<uint32_t>(v);
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    std::string x;
    while (in >> x) w.push_back(x);
    return w;
}

std::string pad(const std::string& s, size_t n) {
    std::string r = s.substr(0, n);
    r.resize(n, ' ');
    return r;
}

// Recipe lines without comments; a '#' starts a comment only at a word start.
std::vector<std::pair<int, std::string>> readLines(const std::string& path) {
    std::ifstream in(path);
    if (!in) fail("cannot read " + path);
    std::vector<std::pair<int, std::string>> out;
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        ++no;
        if (!line.empty() && line[0] == '#') continue;
        size_t h = line.find(" #");
        if (h != std::string::npos) line.resize(h);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (line.empty()) continue;
        out.emplace_back(no, line);
    }
    return out;
}

// ---- SHA-256 (for the manifest) ----
struct Sha256 {
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t buf[64];
    size_t used = 0;
    uint64_t total = 0;
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    void block(const uint8_t* p) {
        static const uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = (uint32_t(p[4 * i]) << 24) | (p[4 * i + 1] << 16) | (p[4 * i + 2] << 8) | p[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
    void add(const uint8_t* p, size_t n) {
        total += n;
        while (n--) {
            buf[used++] = *p++;
            if (used == 64) block(buf), used = 0;
        }
    }
    void add(const Bytes& b) { add(b.data(), b.size()); }
    std::string hexDigest() {
        uint64_t bits = total * 8;
        uint8_t one = 0x80, zero = 0;
        add(&one, 1);
        while (used != 56) add(&zero, 1);
        uint8_t len[8];
        for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (56 - 8 * i));
        add(len, 8);
        char out[65];
        for (int i = 0; i < 8; ++i) std::snprintf(out + 8 * i, 9, "%08x", h[i]);
        return out;
    }
};

// ---- ICU access ----
struct Entry {
    uint32_t cp;
    Bytes code;
    bool operator<(const Entry& o) const { return code != o.code ? code < o.code : cp < o.cp; }
    bool operator==(const Entry& o) const { return cp == o.cp && code == o.code; }
};

struct Converter {
    ~Converter() {
        if (cnv) ucnv_close(cnv);
    }
    std::string name;
    UConverter* cnv = nullptr;
    std::vector<Entry> roundtrip;      // by code
    std::map<uint32_t, Bytes> encode;  // round-trip character -> code
    std::vector<Entry> decodeOnly;     // 1- and 2-byte sequences only
    bool haveDecodeOnly = false;
};

std::map<std::string, std::unique_ptr<Converter>> g_converters;

bool encodeOne(UConverter* c, uint32_t cp, Bytes& out) {
    UChar u[2];
    int32_t n = 0;
    if (cp > 0xFFFF) {
        u[0] = UChar(0xD7C0 + (cp >> 10));
        u[1] = UChar(0xDC00 | (cp & 0x3FF));
        n = 2;
    } else {
        u[0] = UChar(cp);
        n = 1;
    }
    char buf[16];
    UErrorCode e = U_ZERO_ERROR;
    ucnv_resetFromUnicode(c);
    int32_t len = ucnv_fromUChars(c, buf, sizeof buf, u, n, &e);
    if (U_FAILURE(e) || len <= 0) return false;
    out.assign(buf, buf + len);
    return true;
}

// Decodes one complete sequence to exactly one code point.
bool decodeOne(UConverter* c, const Bytes& in, uint32_t& cp) {
    UChar u[4];
    UErrorCode e = U_ZERO_ERROR;
    ucnv_resetToUnicode(c);
    int32_t n = ucnv_toUChars(c, u, 4, reinterpret_cast<const char*>(in.data()), int32_t(in.size()), &e);
    if (U_FAILURE(e)) return false;
    if (n == 1 && !(u[0] >= 0xD800 && u[0] <= 0xDFFF)) {
        cp = u[0];
        return true;
    }
    if (n == 2 && u[0] >= 0xD800 && u[0] <= 0xDBFF && u[1] >= 0xDC00 && u[1] <= 0xDFFF) {
        cp = 0x10000 + ((u[0] - 0xD800) << 10) + (u[1] - 0xDC00);
        return true;
    }
    return false;
}

Converter& converter(const std::string& name, const std::string& where) {
    auto it = g_converters.find(name);
    if (it != g_converters.end()) return *it->second;
    auto conv = std::make_unique<Converter>();
    conv->name = name;
    UErrorCode e = U_ZERO_ERROR;
    conv->cnv = ucnv_open(name.c_str(), &e);
    if (U_FAILURE(e)) fail(where + ": ICU has no converter " + name);
    // ICU's aliases are ambiguous: the recipe names the canonical converter.
    const char* canon = ucnv_getName(conv->cnv, &e);
    if (U_FAILURE(e) || name != canon) fail(where + ": " + name + " opens " + (canon ? canon : "?"));
    ucnv_setFromUCallBack(conv->cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
    ucnv_setToUCallBack(conv->cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
    ucnv_setFallback(conv->cnv, false);
    USet* set = uset_openEmpty();
    ucnv_getUnicodeSet(conv->cnv, set, UCNV_ROUNDTRIP_SET, &e);
    if (U_FAILURE(e)) fail(where + ": no round-trip set for " + name);
    int32_t ranges = uset_getItemCount(set);
    for (int32_t r = 0; r < ranges; ++r) {
        UChar32 lo, hi;
        e = U_ZERO_ERROR;
        uset_getItem(set, r, &lo, &hi, nullptr, 0, &e);
        for (UChar32 cp = lo; cp <= hi; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;
            Bytes code;
            if (!encodeOne(conv->cnv, uint32_t(cp), code)) continue;
            uint32_t back = 0;
            if (!decodeOne(conv->cnv, code, back) || back != uint32_t(cp)) continue;
            conv->encode[uint32_t(cp)] = code;
            conv->roundtrip.push_back({uint32_t(cp), code});
        }
    }
    uset_close(set);
    std::sort(conv->roundtrip.begin(), conv->roundtrip.end());
    Converter& ref = *conv;
    g_converters[name] = std::move(conv);
    return ref;
}

// Sequences of one and two bytes that decode to a character whose round-trip
// code is another sequence.
const std::vector<Entry>& decodeOnly(Converter& c) {
    if (c.haveDecodeOnly) return c.decodeOnly;
    c.haveDecodeOnly = true;
    std::set<Bytes> known;
    for (const Entry& e : c.roundtrip) known.insert(e.code);
    auto probe = [&](const Bytes& seq) {
        if (known.count(seq)) return;
        uint32_t cp = 0;
        if (!decodeOne(c.cnv, seq, cp)) return;
        auto it = c.encode.find(cp);
        if (it == c.encode.end() || it->second == seq) return;
        c.decodeOnly.push_back({cp, seq});
    };
    for (int b = 0; b < 256; ++b) probe(Bytes{uint8_t(b)});
    int maxLen = ucnv_getMaxCharSize(c.cnv);
    if (maxLen >= 2) {
        for (int b1 = 0x81; b1 <= 0xFE; ++b1)
            for (int b2 = 0x40; b2 <= 0xFE; ++b2) probe(Bytes{uint8_t(b1), uint8_t(b2)});
    }
    std::sort(c.decodeOnly.begin(), c.decodeOnly.end());
    return c.decodeOnly;
}

// ---- recipe model ----
struct Range {
    uint64_t lo, hi;
    size_t len;  // byte length of the sequences (from the digits of lo)
};

struct MapSeg {
    std::string id;
    int line = 0;
    std::vector<Entry> entries;
    bool editionOverride = false;  // may override a GB 18030 range
};

struct RuleSeg {
    std::string id;
    int number = 0;
    std::string a1, a2;
};

struct BuildEntry {
    std::string id;
    int seq = 0, level = 0, omode = 1, imode = 1;
};

struct BuildSeg {
    std::string id;
    int line = 0;
    std::vector<BuildEntry> entries;
};

struct Alias {
    std::string page, name;
};

// A flat single-byte translation table, composed source -> Unicode -> target.
struct TableRecipe {
    std::string source, target;
};
std::vector<TableRecipe> g_tables;

std::map<std::string, MapSeg> g_maps;
std::map<std::string, RuleSeg> g_rules;
std::map<std::string, BuildSeg> g_builds;
std::vector<std::string> g_order;  // directory order: order of the recipe
std::vector<Alias> g_java, g_http;
std::map<std::string, std::string> g_kindOf;

// The 74 internal characters of the families, with their key bytes.
struct Family {
    const char* name;
    int first, count;
    uint32_t intro;
};
constexpr Family kFamilies[] = {
    {"BX", 0, 20, 0xF8FC}, {"P5", 20, 20, 0xF8FF}, {"DI", 40, 17, 0xF8FA}, {"DR", 57, 17, 0xF8FB}};
constexpr uint32_t kInternalBase = 0x110000;
uint8_t keyByte(int i) { return uint8_t(0x30 + i); }  // "0".."y": never ',' (icons)

std::vector<Entry> internalFamily(const std::string& fam, const std::string& form, const std::string& where) {
    const Family* f = nullptr;
    for (const Family& x : kFamilies)
        if (fam == x.name) f = &x;
    if (!f) fail(where + ": unknown family " + fam);
    std::vector<Entry> out;
    Converter* ebc = form == "ebc" ? &converter("ibm-500_P100-1995", where) : nullptr;
    for (int i = f->first; i < f->first + f->count; ++i) {
        uint32_t cp = kInternalBase + uint32_t(i);
        uint32_t key = keyByte(i);
        Bytes code;
        if (form == "esc") {
            code = {0x1B, uint8_t(key)};
        } else if (form == "ebc") {
            code = {0x27, ebc->encode.at(key)[0]};
        } else if (form == "u8") {
            uint32_t in = f->intro;
            code = {uint8_t(0xE0 | (in >> 12)), uint8_t(0x80 | ((in >> 6) & 63)), uint8_t(0x80 | (in & 63)),
                    uint8_t(key)};
        } else if (form == "u16b") {
            code = {uint8_t(f->intro >> 8), uint8_t(f->intro), 0, uint8_t(key)};
        } else if (form == "u16l") {
            code = {uint8_t(f->intro), uint8_t(f->intro >> 8), uint8_t(key), 0};
        } else if (form == "u32b") {
            code = {0, 0, uint8_t(f->intro >> 8), uint8_t(f->intro), 0, 0, 0, uint8_t(key)};
        } else if (form == "u32l") {
            code = {uint8_t(f->intro), uint8_t(f->intro >> 8), 0, 0, uint8_t(key), 0, 0, 0};
        } else {
            fail(where + ": unknown form " + form);
        }
        out.push_back({cp, code});
    }
    return out;
}

Bytes unicodeForm(uint32_t cp, const std::string& form, const std::string& where) {
    if (form == "byte") {
        if (cp > 0xFF) fail(where + ": byte form above 0xFF");
        return {uint8_t(cp)};
    }
    if (form == "u8") {
        if (cp < 0x80) return {uint8_t(cp)};
        if (cp < 0x800) return {uint8_t(0xC0 | (cp >> 6)), uint8_t(0x80 | (cp & 63))};
        fail(where + ": u8 form only for controls");
    }
    if (form == "u16b") return {uint8_t(cp >> 8), uint8_t(cp)};
    if (form == "u16l") return {uint8_t(cp), uint8_t(cp >> 8)};
    if (form == "u32b") return {0, 0, uint8_t(cp >> 8), uint8_t(cp)};
    if (form == "u32l") return {uint8_t(cp), uint8_t(cp >> 8), 0, 0};
    fail(where + ": unknown form " + form);
}

bool isControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }
bool isPua(uint32_t cp) { return (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xF0000 && cp <= 0x10FFFF); }

std::vector<Range> parseRanges(const std::string& text, const std::string& where) {
    std::vector<Range> out;
    for (const std::string& part : split(text, ',')) {
        auto lh = split(part, '-');
        if (lh.size() > 2 || lh[0].empty()) fail(where + ": bad range " + part);
        std::string lo = lh[0], hi = lh.size() == 2 ? lh[1] : lh[0];
        if (lo.size() != hi.size() || lo.size() % 2) fail(where + ": bad range " + part);
        out.push_back({std::stoull(lo, nullptr, 16), std::stoull(hi, nullptr, 16), lo.size() / 2});
    }
    return out;
}

bool inRanges(const std::vector<Range>& rs, const Bytes& code) {
    for (const Range& r : rs) {
        if (code.size() != r.len) continue;
        uint64_t v = 0;
        for (uint8_t b : code) v = (v << 8) | b;
        if (v >= r.lo && v <= r.hi) return true;
    }
    return false;
}

struct CpRange {
    uint32_t lo, hi;
};

std::vector<CpRange> parseCpRanges(const std::string& text, const std::string& where) {
    std::vector<CpRange> out;
    for (const std::string& part : split(text, ',')) {
        auto lh = split(part, '-');
        if (lh.size() > 2) fail(where + ": bad range " + part);
        out.push_back({parseCp(lh[0], where), parseCp(lh.size() == 2 ? lh[1] : lh[0], where)});
    }
    return out;
}

bool inCp(const std::vector<CpRange>& rs, uint32_t cp) {
    for (const CpRange& r : rs)
        if (cp >= r.lo && cp <= r.hi) return true;
    return false;
}

// GB 18030 ranges of the rule segments (rule 68), for the range checks.
struct GbRange {
    std::string id;
    uint32_t first, last;
    int n;
    uint8_t code[4], mn[4], mx[4];
    int64_t base;
    int32_t radix[4], weight[4];
};
std::vector<GbRange> g_gbRanges;

GbRange parseGbRange(const RuleSeg& r) {
    GbRange g{};
    g.id = r.id;
    std::string where = "rule " + r.id;
    // First character, last character: at most 6 digits each, a ',' or ';' after
    // each; then the first code.
    const std::string& s = r.a1;
    size_t p = 0;
    auto hex6 = [&](uint32_t& v) {
        size_t start = p;
        v = 0;
        while (p < s.size() && p - start < 6 && std::isxdigit(static_cast<unsigned char>(s[p])))
            v = v * 16 + uint32_t(std::stoul(std::string(1, s[p++]), nullptr, 16));
        if (p == start) fail(where + ": no character");
        if (p < s.size() && (s[p] == ',' || s[p] == ';')) ++p;
    };
    hex6(g.first);
    hex6(g.last);
    Bytes code = parseHex(s.substr(p), where);
    auto mm = split(r.a2, ',');
    if (mm.size() != 2) fail(where + ": attribute 2 is not min,max");
    Bytes mn = parseHex(mm[0], where), mx = parseHex(mm[1], where);
    g.n = int(code.size());
    if (g.n < 1 || g.n > 4 || mn.size() != code.size() || mx.size() != code.size())
        fail(where + ": code lengths differ");
    for (int j = 0; j < g.n; ++j) g.code[j] = code[j], g.mn[j] = mn[j], g.mx[j] = mx[j];
    for (int j = g.n - 1; j >= 0; --j) {
        g.radix[j] = g.mx[j] - g.mn[j] + 1;
        g.weight[j] = j == g.n - 1 ? 1 : g.radix[j + 1] * g.weight[j + 1];
    }
    g.base = g.first;
    for (int j = 0; j < g.n; ++j) g.base -= int64_t(g.code[j] - g.mn[j]) * g.weight[j];
    return g;
}

Bytes gbCode(const GbRange& g, uint32_t c) {
    Bytes b(size_t(g.n));
    int64_t v = int64_t(c) - g.base;
    for (int j = 0; j < g.n; ++j) b[size_t(j)] = uint8_t(g.mn[j] + (v / g.weight[j]) % g.radix[j]);
    return b;
}

bool inGbRange(uint32_t cp) {
    for (const GbRange& g : g_gbRanges)
        if (cp >= g.first && cp <= g.last) return true;
    return false;
}

std::string where(const std::string& file, int line) { return file + ":" + std::to_string(line); }

void parseMap(const std::vector<std::string>& w, const std::string& at, int line,
              std::vector<std::pair<int, std::vector<std::string>>>& deferred) {
    if (w.size() < 3) fail(at + ": map needs an id and a source");
    deferred.push_back({line, w});
}

// Builds a map from its recipe words (after the rules: ranges may be excluded).
MapSeg buildMap(const std::vector<std::string>& w, const std::string& at, int line) {
    MapSeg m;
    m.id = w[1];
    m.line = line;
    const std::string& src = w[2];
    std::map<std::string, std::string> opt;
    for (size_t i = 3; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        if (eq == std::string::npos)
            opt[w[i]] = "";
        else
            opt[w[i].substr(0, eq)] = w[i].substr(eq + 1);
    }
    auto take = [&](const char* k) {
        auto it = opt.find(k);
        if (it == opt.end()) return std::string();
        std::string v = it->second.empty() ? "1" : it->second;
        opt.erase(it);
        return v;
    };
    std::string seqs = take("seq"), cps = take("cp"), cls = take("class"), pua = take("pua"),
                drop = take("drop"), dec = take("decode-only"), outside = take("outside-ranges"),
                form = take("form"), entries = take("entries"), edition = take("edition"),
                source = take("source"), high = take("highonly"), notHigh = take("nothighonly");
    if (!opt.empty()) fail(at + ": unknown option " + opt.begin()->first);
    std::vector<Entry> raw;
    if (src.rfind("icu:", 0) == 0) {
        Converter& c = converter(src.substr(4), at);
        raw = dec.empty() ? c.roundtrip : decodeOnly(c);
    } else if (src.rfind("internal:", 0) == 0) {
        raw = internalFamily(src.substr(9), form, at);
    } else if (src == "unicode") {
        if (cps.empty()) fail(at + ": unicode needs cp=");
        for (const CpRange& r : parseCpRanges(cps, at))
            for (uint32_t c = r.lo; c <= r.hi; ++c) raw.push_back({c, unicodeForm(c, form, at)});
    } else if (src != "explicit") {
        fail(at + ": unknown source " + src);
    }
    std::vector<Range> seqR = seqs.empty() ? std::vector<Range>{} : parseRanges(seqs, at);
    std::vector<CpRange> cpR =
        cps.empty() || src == "unicode" ? std::vector<CpRange>{} : parseCpRanges(cps, at);
    std::set<Bytes> dropped;
    if (!drop.empty())
        for (const std::string& d : split(drop, ',')) dropped.insert(parseHex(d, at));
    for (const Entry& e : raw) {
        if (!seqR.empty() && !inRanges(seqR, e.code)) continue;
        if (!cpR.empty() && !inCp(cpR, e.cp)) continue;
        if (cls == "graphic" && isControl(e.cp)) continue;
        if (cls == "control" && !isControl(e.cp)) continue;
        if (pua == "only" && !isPua(e.cp)) continue;
        if (pua == "none" && isPua(e.cp)) continue;
        if (dropped.count(e.code)) continue;
        if (!outside.empty() && inGbRange(e.cp)) continue;
        bool allHigh = std::all_of(e.code.begin(), e.code.end(), [](uint8_t b) { return b >= 0xA1; });
        if (!high.empty() && !allHigh) continue;
        if (!notHigh.empty() && allHigh) continue;
        m.entries.push_back(e);
    }
    // Typed-in entries come after the filters, with their source.
    if (!entries.empty()) {
        if (source.empty()) fail(at + ": typed-in entries need source=");
        for (const std::string& e : split(entries, ',')) {
            auto kv = split(e, ':');
            if (kv.size() != 2) fail(at + ": entry " + e + " is not BYTES:U+XXXX");
            m.entries.push_back({parseCp(kv[1], at), parseHex(kv[0], at)});
        }
    } else if (src == "explicit") {
        fail(at + ": explicit map without entries");
    }
    m.editionOverride = !edition.empty();
    std::sort(m.entries.begin(), m.entries.end());
    return m;
}

void readSegments(const std::string& path) {
    std::vector<std::pair<int, std::vector<std::string>>> maps;
    for (auto& [line, text] : readLines(path)) {
        std::string at = where(path, line);
        auto w = words(text);
        const std::string& kind = w[0];
        if (w.size() < 2) fail(at + ": missing id");
        const std::string& id = w[1];
        if (kind == "map" || kind == "rule" || kind == "build") {
            if (id.size() > 5 || id.empty()) fail(at + ": id " + id + " is longer than 5");
            for (char c : id)
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') fail(at + ": bad id " + id);
            if (g_kindOf.count(id)) fail(at + ": id " + id + " twice");
            g_kindOf[id] = kind;
            g_order.push_back(id);
        }
        if (kind == "map") {
            parseMap(w, at, line, maps);
        } else if (kind == "rule") {
            // rule ID NUMBER ATTR1 [ATTR2]; "-" is an empty attribute
            if (w.size() < 3 || w.size() > 5) fail(at + ": rule ID NUMBER [ATTR1 [ATTR2]]");
            RuleSeg r;
            r.id = id;
            r.number = std::stoi(w[2]);
            r.a1 = w.size() > 3 && w[3] != "-" ? w[3] : "";
            r.a2 = w.size() > 4 && w[4] != "-" ? w[4] : "";
            if (r.number < 0 || r.number > 127) fail(at + ": rule number out of 0..127");
            if (r.a1.size() > kAttrMax || r.a2.size() > kAttrMax) fail(at + ": attribute longer than 20");
            for (char c : r.a1 + r.a2)
                if (static_cast<unsigned char>(c) > 0x7E || c < 0x20) fail(at + ": attribute not 7-bit text");
            g_rules[id] = r;
        } else if (kind == "build") {
            BuildSeg b;
            b.id = id;
            b.line = line;
            // ENTRY:SEQ/LEVEL[/OMODE/IMODE]
            for (size_t i = 2; i < w.size(); ++i) {
                auto colon = split(w[i], ':');
                if (colon.size() != 2) fail(at + ": entry " + w[i] + " is not ID:SEQ/LEVEL[/OUT/IN]");
                auto nums = split(colon[1], '/');
                if (nums.size() != 2 && nums.size() != 4) fail(at + ": entry " + w[i]);
                BuildEntry e;
                e.id = colon[0];
                e.seq = std::stoi(nums[0]);
                e.level = std::stoi(nums[1]);
                if (nums.size() == 4) e.omode = std::stoi(nums[2]), e.imode = std::stoi(nums[3]);
                if (e.seq < 0 || e.seq > 127 || e.level < 0 || e.level > 7 || e.omode < 0 || e.omode > 1 ||
                    e.imode < 0 || e.imode > 1)
                    fail(at + ": entry " + w[i] + " out of range");
                b.entries.push_back(e);
            }
            if (int(b.entries.size()) > kListMax)
                fail(at + ": build list " + id + " has more than 100 entries");
            g_builds[id] = b;
        } else if (kind == "alias") {
            // alias java|http PAGE NAME
            if (w.size() != 4) fail(at + ": alias java|http PAGE NAME");
            (w[1] == "java"   ? g_java
             : w[1] == "http" ? g_http
                              : (fail(at + ": alias list"), g_java))
                .push_back({w[2], w[3]});
        } else {
            fail(at + ": unknown line kind " + kind);
        }
    }
    for (auto& [id, r] : g_rules) {
        if (r.number == 68) g_gbRanges.push_back(parseGbRange(r));
    }
    for (auto& [line, w] : maps) g_maps[w[1]] = buildMap(w, where(path, line), line);
}

// ---- code-page list and internal characters ----
struct Tcp00Row {
    std::string page, build;
    std::string bytes;  // the 97 stored bytes
};
std::vector<Tcp00Row> g_tcp00;

void readTcp00(const std::string& path) {
    for (auto& [line, text] : readLines(path)) {
        std::string at = where(path, line);
        auto c = split(text, '|');
        if (c.size() != 15) fail(at + ": expected 15 columns");
        const size_t widths[] = {4, 3, 2, 2, 2, 5, 5, 4, 4, 2, 2, 1, 6, 5};
        for (size_t i = 0; i < 14; ++i)
            if (c[i].size() != widths[i])
                fail(at + ": column " + std::to_string(i + 1) + " is not " + std::to_string(widths[i]) +
                     " wide");
        if (c[14].size() > 50) fail(at + ": description longer than 50");
        std::string row = c[0] + c[1] + c[2] + c[3] + c[4] + c[5] + pad(c[14], 50) + c[6] + c[7] + c[8] +
                          c[9] + c[10] + c[11] + c[12] + c[13];
        if (row.size() != 97) fail(at + ": row is not 97 bytes");
        for (char ch : row)
            if (ch < 0x20 || ch > 0x7E) fail(at + ": row is not 7-bit text");
        if (!g_tcp00.empty() && !(g_tcp00.back().page < c[0])) fail(at + ": pages not ascending");
        if (c[0][0] == ' ') fail(at + ": a row starting with a blank ends the list");
        g_tcp00.push_back({c[0], c[13], row});
    }
}

struct Tcp01Rec {
    uint32_t number, cp;
};
std::vector<Tcp01Rec> g_tcp01;

void readTcp01(const std::string& path) {
    std::set<uint32_t> seen;
    for (auto& [line, text] : readLines(path)) {
        std::string at = where(path, line);
        auto w = words(text);
        if (w.size() != 2) fail(at + ": NUMBER CODEPOINT");
        uint32_t n = uint32_t(std::stoul(w[0])), cp = parseCp(w[1], at);
        if (n == 0 || n > 0xFFFF) fail(at + ": number out of 1..65535");
        if (!g_tcp01.empty() && n <= g_tcp01.back().number) fail(at + ": numbers not ascending");
        if (!seen.insert(cp).second) fail(at + ": code point twice");
        if (cp == 0 && n != 2404) fail(at + ": only 2404 is U+0000");
        g_tcp01.push_back({n, cp});
    }
}

// ---- checks ----
int listDepth(const std::string& id, std::vector<std::string>& path) {
    if (std::find(path.begin(), path.end(), id) != path.end()) fail("build list cycle through " + id);
    path.push_back(id);
    int depth = 1;
    for (const BuildEntry& e : g_builds.at(id).entries)
        if (g_builds.count(e.id)) depth = std::max(depth, 1 + listDepth(e.id, path));
    path.pop_back();
    return depth;
}

bool allInternal(const MapSeg& m) {
    for (const Entry& e : m.entries)
        if (e.cp <= 0x10FFFF) return false;
    return true;
}

void check() {
    for (auto& [id, b] : g_builds) {
        std::set<std::string> inList;
        for (const BuildEntry& e : b.entries) {
            if (!g_kindOf.count(e.id)) fail("build list " + id + " names missing segment " + e.id);
            if (!inList.insert(e.id).second) fail("build list " + id + " names " + e.id + " twice");
        }
        std::vector<std::string> path;
        if (listDepth(id, path) > 3) fail("build list " + id + " nests deeper than 3");
    }
    for (const Tcp00Row& r : g_tcp00) {
        std::string b = r.build;
        while (!b.empty() && b.back() == ' ') b.pop_back();
        if (!b.empty() && g_kindOf.count(b) && g_kindOf[b] != "build")
            fail("page " + r.page + " names " + b + ", which is not a build list");
    }
    for (auto& [id, m] : g_maps) {
        std::set<Bytes> codes;
        std::set<uint32_t> cps;
        bool oneByte = !m.entries.empty();
        for (const Entry& e : m.entries) {
            if (e.code.empty() || e.code.size() > 126) fail("map " + id + ": code length out of 1..126");
            if (!codes.insert(e.code).second) fail("map " + id + ": bytes " + hex(e.code) + " twice");
            if (!cps.insert(e.cp).second) fail("map " + id + ": character twice");
            if (e.code.size() != 1) oneByte = false;
        }
        bool control = id.rfind("CT", 0) == 0;
        if (oneByte && !control)
            for (const Entry& e : m.entries)
                if (isControl(e.cp)) fail("single-byte map " + id + " holds a control character");
        if (control)
            for (const Entry& e : m.entries)
                if (!isControl(e.cp)) fail("control map " + id + " holds a graphic character");
        for (const char* fam : {"BX", "DI", "DR", "P5"})
            if (id.rfind(fam, 0) == 0 && !allInternal(m)) fail("map " + id + " holds Unicode characters");
    }
    // Base levels of the Unicode pages come from rules and internal characters only.
    for (auto& [id, b] : g_builds) {
        if (id.size() != 5 || id.rfind("41", 0) != 0 || id[4] != 'T') continue;
        for (const BuildEntry& e : b.entries) {
            bool controlLevel = e.level >= 2 && e.level <= 4;
            if (!controlLevel && g_maps.count(e.id) && !allInternal(g_maps[e.id]))
                fail("base level of " + id + " holds Unicode characters in " + e.id);
        }
    }
    for (auto& [id, r] : g_rules) {
        if (r.number == 2 || r.number == 58 || r.number == 73) {
            // Read as the loader does: both attributes joined (with a blank
            // between two words), then name, [flag], start, [flag], back.
            std::string text = r.a1;
            if (!r.a1.empty() && !r.a2.empty() && r.a1.size() < 20 && r.a1.back() != ' ' &&
                r.a1.back() != ',' && r.a2[0] != ' ' && r.a2[0] != ',')
                text += ' ';
            text += r.a2;
            std::vector<std::string> ws;
            for (const std::string& part : split(text, ','))
                for (const std::string& w : words(part)) ws.push_back(w);
            auto isFlag = [](const std::string& w) {
                return w == "unsj" || w == "UNSJ" || w == "uneuc" || w == "UNEUC";
            };
            size_t i = 0, flags = 0;
            std::string name = i < ws.size() ? ws[i++] : "";
            if (name.size() > 5 || !g_maps.count(name)) fail("rule " + id + " names missing map " + name);
            std::string seq[2];
            for (int k = 0; k < 2; ++k) {
                if (i < ws.size() && isFlag(ws[i])) ++i, ++flags;
                seq[k] = i < ws.size() ? ws[i++] : "";
                if (seq[k].size() > 20) fail("rule " + id + ": sequence longer than 10 bytes");
                if (!seq[k].empty()) parseHex(seq[k], "rule " + id);
            }
            if (i != ws.size()) fail("rule " + id + ": too many words");
            if (flags > 1) fail("rule " + id + ": un-shifts twice");
        }
    }
    std::set<std::string> distinct;
    for (const GbRange& g : g_gbRanges) distinct.insert(g.id);
    if (distinct.size() > 29) fail("more than 29 distinct ranges");
    // No explicit entry of a page built with ranges may sit inside a range,
    // except the edition maps.
    std::set<std::string> rangeMaps;
    std::function<bool(const std::string&)> hasRange = [&](const std::string& id) {
        if (g_rules.count(id)) return g_rules[id].number == 68;
        if (!g_builds.count(id)) return false;
        for (const BuildEntry& e : g_builds[id].entries)
            if (hasRange(e.id)) return true;
        return false;
    };
    std::function<void(const std::string&)> collect = [&](const std::string& id) {
        if (g_maps.count(id)) rangeMaps.insert(id);
        if (g_builds.count(id))
            for (const BuildEntry& e : g_builds[id].entries) collect(e.id);
    };
    for (auto& [id, b] : g_builds)
        if (hasRange(id)) collect(id);
    for (const std::string& id : rangeMaps) {
        const MapSeg& m = g_maps.at(id);
        if (m.editionOverride) continue;
        for (const Entry& e : m.entries) {
            for (const GbRange& g : g_gbRanges) {
                if (e.cp < g.first || e.cp > g.last) continue;
                if (e.code.size() == size_t(g.n) && e.code == gbCode(g, e.cp))
                    fail("map " + id + " repeats range " + g.id + " at U+" +
                         hex({uint8_t(e.cp >> 16), uint8_t(e.cp >> 8), uint8_t(e.cp)}));
                fail("map " + id + " overlaps range " + g.id);
            }
        }
    }
    // The ranges agree with ICU's gb18030 (2005 edition, so U+1E3F is the exception).
    if (!g_gbRanges.empty()) {
        Converter& gb = converter("gb18030", "GB 18030 ranges");
        for (const GbRange& g : g_gbRanges) {
            for (uint32_t c = g.first; c <= g.last; ++c) {
                if (c >= 0xD800 && c <= 0xDFFF) continue;
                if (c == 0x1E3F) continue;
                auto it = gb.encode.find(c);
                if (it == gb.encode.end() || it->second != gbCode(g, c))
                    fail("range " + g.id + " disagrees with ICU at " + std::to_string(c));
            }
        }
    }
}

// ---- flat single-byte tables ----
// The one-byte mappings of a page up to U+10FFFF, all levels (controls and
// user-defined blocks included), applied in sequence order with the
// overwrite modes. Rules add no one-byte mapping: the icon rules write
// several bytes, and a drop rule (72) cannot be expressed byte for byte.
struct ByteMaps {
    std::map<uint8_t, uint32_t> in;
    std::map<uint32_t, uint8_t> out;
};

// As the loader builds a variant: the base levels first, then the control
// levels (2-4).
void applyBytes(ByteMaps& t, const std::string& id, bool controlPass, bool controlLevel, int omode,
                int imode) {
    if (g_builds.count(id)) {
        std::vector<BuildEntry> es = g_builds.at(id).entries;
        std::stable_sort(es.begin(), es.end(),
                         [](const BuildEntry& a, const BuildEntry& b) { return a.seq < b.seq; });
        for (const BuildEntry& e : es)
            applyBytes(t, e.id, controlPass, e.level >= 2 && e.level <= 4, e.omode, e.imode);
        return;
    }
    if (!g_maps.count(id) || controlPass != controlLevel) return;
    for (const Entry& e : g_maps.at(id).entries) {
        if (e.code.size() != 1 || e.cp > 0x10FFFF) continue;
        if (imode == 1 || !t.in.count(e.code[0])) t.in[e.code[0]] = e.cp;
        if (omode == 1 || !t.out.count(e.cp)) t.out[e.cp] = e.code[0];
    }
}

const Tcp00Row& loadableRow(const std::string& page, const std::string& where) {
    for (const Tcp00Row& r : g_tcp00) {
        if (r.page != page) continue;
        std::string b = r.build;
        while (!b.empty() && b.back() == ' ') b.pop_back();
        if (!g_builds.count(b)) fail(where + ": page " + page + " cannot be loaded");
        std::string type = r.bytes.substr(7, 2);
        if (type != "01" && type != "04" && type != "05")
            fail(where + ": page " + page + " is not single-byte");
        return r;
    }
    fail(where + ": no page " + page);
}

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Byte b of the source becomes table[b]; a byte the source does not decode,
// or whose character the target lacks, becomes the target's substitute (the
// encoding of SUB: 0x3F in EBCDIC, 0x1A otherwise).
Bytes composeTable(const TableRecipe& r) {
    std::string where = "table " + r.source + " " + r.target;
    const Tcp00Row& src = loadableRow(r.source, where);
    const Tcp00Row& dst = loadableRow(r.target, where);
    ByteMaps s, d;
    for (bool pass : {false, true}) {
        applyBytes(s, trimmed(src.build), pass, false, 1, 1);
        applyBytes(d, trimmed(dst.build), pass, false, 1, 1);
    }
    uint8_t sub = dst.bytes.substr(7, 2) == "01" ? 0x3F : 0x1A;
    if (!d.out.count(0x1A) || d.out.at(0x1A) != sub)
        fail(where + ": the target does not write SUB as its substitute");
    Bytes t(256, sub);
    for (int b = 0; b < 256; ++b) {
        auto in = s.in.find(uint8_t(b));
        if (in == s.in.end()) continue;
        auto out = d.out.find(in->second);
        if (out != d.out.end()) t[size_t(b)] = out->second;
    }
    // The table user reads 0 at positions 1..255 as "the same byte".
    for (int b = 1; b < 256; ++b)
        if (t[size_t(b)] == 0 && b != 0) fail(where + ": byte " + std::to_string(b) + " would become 0");
    return t;
}

// ---- the flat converter's matrices ----
struct FlatPage {
    std::string page;
    int region = 0, type = 0;
};
struct FlatEntry {
    int code = 8;
    std::string source, target;  // the table's pages when code is 17
};
struct FlatMatrix {
    int region = 0;
    std::string name;
    std::vector<FlatEntry> entry;  // 225: source type x 15 + target type
};
std::vector<FlatPage> g_flatPages;
std::vector<FlatMatrix> g_flatMatrices;
std::vector<std::pair<int, int>> g_flatSubsets;  // (source region, target region)
std::vector<std::pair<std::string, std::string>> g_flatExplicit;
bool g_haveFlat = false;

constexpr int kFlatRegions = 28, kFlatTypes = 15;

void readFlat(const std::string& path) {
    g_haveFlat = true;
    std::set<std::string> pages;
    for (auto& [line, text] : readLines(path)) {
        std::string at = where(path, line);
        auto w = words(text);
        auto num = [&](const std::string& s, int lo, int hi) {
            char* end = nullptr;
            long v = std::strtol(s.c_str(), &end, 10);
            if (s.empty() || *end != 0 || v < lo || v > hi)
                fail(at + ": " + s + " not in " + std::to_string(lo) + ".." + std::to_string(hi));
            return int(v);
        };
        auto page = [&](const std::string& s) {
            if (s.size() != 4 ||
                !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
                fail(at + ": page " + s + " is not four digits");
            return s;
        };
        if (w[0] == "page" && w.size() == 4) {
            g_flatPages.push_back({page(w[1]), num(w[2], 0, kFlatRegions - 1), num(w[3], 0, kFlatTypes - 1)});
            if (!pages.insert(w[1]).second) fail(at + ": page " + w[1] + " twice");
        } else if (w[0] == "matrix" && w.size() == 3) {
            int r = num(w[1], 0, kFlatRegions - 1);
            for (const FlatMatrix& m : g_flatMatrices)
                if (m.region == r) fail(at + ": region " + w[1] + " twice");
            g_flatMatrices.push_back({r, w[2], {}});
        } else if (w[0] == "subset" && w.size() >= 3) {
            int s = num(w[1], 0, kFlatRegions - 1);
            for (size_t i = 2; i < w.size(); ++i)
                g_flatSubsets.emplace_back(s, num(w[i], 0, kFlatRegions - 1));
        } else if (w[0] == "explicit" && w.size() == 3) {
            g_flatExplicit.emplace_back(page(w[1]), page(w[2]));
        } else {
            fail(at + ": expected page, matrix, subset or explicit");
        }
    }
    for (auto& [s, t] : g_flatExplicit)
        if (!pages.count(s) || !pages.count(t))
            fail(path + ": explicit " + s + " " + t + " names an unknown page");
}

// What the matrices need of a page: its graphic one-byte characters, and
// whether it is multi-byte (a character of a longer code at any level, or a
// rule that writes characters).
struct FlatView {
    bool loadable = false, multiByte = false;
    std::map<uint8_t, uint32_t> graphic;
};

void scanLengths(const std::string& id, FlatView& v) {
    if (g_builds.count(id)) {
        for (const BuildEntry& e : g_builds.at(id).entries) scanLengths(e.id, v);
    } else if (g_maps.count(id)) {
        for (const Entry& e : g_maps.at(id).entries)
            if (e.code.size() > 1 && e.cp <= 0x10FFFF) v.multiByte = true;
    } else if (g_rules.count(id)) {
        // Icons (40, 41) are escapes every page has; 72 only drops characters.
        int n = g_rules.at(id).number;
        if (n != 40 && n != 41 && n != 72) v.multiByte = true;
    }
}

const FlatView& flatView(const std::string& page) {
    static std::map<std::string, FlatView> views;
    auto it = views.find(page);
    if (it != views.end()) return it->second;
    FlatView& v = views[page];
    for (const Tcp00Row& r : g_tcp00) {
        if (r.page != page || !g_builds.count(trimmed(r.build))) continue;
        v.loadable = true;
        scanLengths(trimmed(r.build), v);
        ByteMaps m;
        for (bool pass : {false, true}) applyBytes(m, trimmed(r.build), pass, false, 1, 1);
        for (auto [b, cp] : m.in)
            if (cp <= 0x10FFFF && !isControl(cp) && !isPua(cp)) v.graphic[b] = cp;
    }
    return v;
}

bool sameGraphics(const FlatView& a, const FlatView& b) {
    for (auto [byte, cp] : a.graphic) {
        auto o = b.graphic.find(byte);
        if (o != b.graphic.end() && o->second != cp) return false;
    }
    return true;
}

// The first loadable page of a type in a region; "" when there is none.
std::string flatRepresentative(int region, int type, bool asSource) {
    auto find = [&](int r, int t) -> std::string {
        for (const FlatPage& p : g_flatPages)
            if (p.region == r && p.type == t && flatView(p.page).loadable) return p.page;
        return "";
    };
    std::string own = find(region, type);
    if (own.empty() && (type == 13 || type == 14)) own = find(region, type == 13 ? 2 : 5);
    if (!own.empty() || !asSource) return own;
    for (const FlatPage& p : g_flatPages) {
        if (p.type != type || !flatView(p.page).loadable) continue;
        for (auto [s, t] : g_flatSubsets)
            if (s == p.region && t == region) return p.page;
    }
    return "";
}

FlatEntry flatRelation(const std::string& s, const std::string& t) {
    const FlatView &a = flatView(s), &b = flatView(t);
    if (a.multiByte || b.multiByte) return {16, "", ""};
    if (sameGraphics(a, b)) return {0, "", ""};
    return {17, s, t};
}

void deriveFlat() {
    for (FlatMatrix& m : g_flatMatrices) {
        m.entry.assign(kFlatTypes * kFlatTypes, FlatEntry{});
        for (int s = 0; s < kFlatTypes; ++s) {
            for (int t = 0; t < kFlatTypes; ++t) {
                FlatEntry& e = m.entry[size_t(s * kFlatTypes + t)];
                std::string ps = flatRepresentative(m.region, s, true),
                            pt = flatRepresentative(m.region, t, false);
                if (s == t)
                    e.code = 0;
                else if ((s >= 8 && s <= 12) || (t >= 8 && t <= 12))
                    e.code = 16;
                else if (ps.empty() || pt.empty())
                    e.code = 8;
                else
                    e = flatRelation(ps, pt);
            }
        }
    }
    // Pages of one type in one region pass text on unchanged between them.
    for (const FlatPage& p : g_flatPages) {
        std::string rep = flatRepresentative(p.region, p.type, false);
        if (rep.empty() || rep == p.page || !flatView(p.page).loadable) continue;
        if (flatRelation(rep, p.page).code == 17)
            fail("flat page " + p.page + " differs from " + rep + ", the first page of its region and type");
    }
    for (auto& [s, t] : g_flatExplicit)
        if (flatRelation(s, t).code != 17) fail("explicit " + s + " " + t + " needs no table");
}

// Every table the matrices and explicit conversions name, sorted by pages.
std::vector<TableRecipe> flatTables() {
    std::set<std::pair<std::string, std::string>> pairs;
    for (const FlatMatrix& m : g_flatMatrices)
        for (const FlatEntry& e : m.entry)
            if (e.code == 17) pairs.emplace(e.source, e.target);
    for (auto& p : g_flatExplicit) pairs.insert(p);
    if (pairs.size() > 255) fail("more than 255 flat tables");
    std::vector<TableRecipe> out;
    for (auto& [s, t] : pairs) out.push_back({s, t});
    return out;
}

// ---- output ----
struct Out {
    std::ostringstream s;
    std::string path;
    explicit Out(std::string p) : path(std::move(p)) {}
    ~Out() {
        std::string text = s.str();
        // Leave an unchanged file alone, so that a rerun rebuilds nothing.
        std::ifstream old(path, std::ios::binary);
        std::string prev((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
        if (old && prev == text) return;
        std::ofstream o(path, std::ios::binary);
        o << text;
        if (!o) fail("cannot write " + path);
    }
};

std::string sym(const char* prefix, const std::string& id) { return std::string(prefix) + id; }

std::string idInit(const std::string& id) {
    std::string p = pad(id, 5), r = "{";
    for (size_t i = 0; i < 5; ++i) r += std::string(i ? ", " : "") + "'" + p[i] + "'";
    return r + "}";
}

// Bytes as a C array body, 24 per line.
void byteArray(std::ostream& o, const Bytes& b) {
    for (size_t i = 0; i < b.size(); ++i) {
        o << (i % 24 == 0 ? "\n    " : " ") << unsigned(b[i]) << ",";
    }
    o << "\n";
}

const char* kHead =
    "// Generated by tools/cpgen from tools/cpdata and the installed ICU data. Do not edit.\n"
    "#include \"codepage/f5data.h\"\n#include \"f5_generated.h\"\n\n";

struct MapArrays {
    std::vector<uint32_t> spt1;
    std::vector<uint64_t> spt2, spts;
    std::vector<Entry> sptl;
};

MapArrays arrays(const MapSeg& m) {
    MapArrays a;
    for (const Entry& e : m.entries) {
        size_t n = e.code.size();
        if (n == 1) {
            a.spt1.push_back(e.cp | (uint32_t(e.code[0]) << 24));
        } else if (n == 2) {
            a.spt2.push_back(e.cp | (uint64_t(e.code[0]) << 24) | (uint64_t(e.code[1]) << 32));
        } else if (n <= 4) {
            uint64_t v = e.cp | (uint64_t(n) << 24);
            for (size_t i = 0; i < n; ++i) v |= uint64_t(e.code[i]) << (32 + 8 * i);
            a.spts.push_back(v);
        } else {
            a.sptl.push_back(e);
        }
    }
    return a;
}

template <class T>
void le(Bytes& b, T v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(uint64_t(v) >> (8 * i)));
}

// The bytes a segment stands for, addresses replaced by what they point to.
Bytes mapBytes(const MapArrays& a) {
    Bytes b;
    le(b, a.spt1.size(), 4), le(b, a.spt2.size(), 4), le(b, a.spts.size(), 4), le(b, a.sptl.size(), 4);
    for (uint32_t v : a.spt1) le(b, v, 4);
    for (uint64_t v : a.spt2) le(b, v, 8);
    for (uint64_t v : a.spts) le(b, v, 8);
    for (const Entry& e : a.sptl) {
        le(b, e.cp | (uint32_t(e.code.size()) << 24), 4);
        b.insert(b.end(), e.code.begin(), e.code.end());
    }
    return b;
}

Bytes ruleBytes(const RuleSeg& r) {
    Bytes b;
    uint32_t head = uint32_t(r.number) | (uint32_t(r.a1.size()) << 7) | (uint32_t(r.a2.size()) << 12);
    le(b, head, 3);
    std::string a1 = pad(r.a1, 20), a2 = pad(r.a2, 20);
    b.insert(b.end(), a1.begin(), a1.end());
    b.insert(b.end(), a2.begin(), a2.end());
    return b;
}

Bytes buildBytes(const BuildSeg& s) {
    std::vector<BuildEntry> es = s.entries;
    std::sort(es.begin(), es.end(),
              [](const BuildEntry& x, const BuildEntry& y) { return pad(x.id, 5) < pad(y.id, 5); });
    Bytes b;
    for (const BuildEntry& e : es) {
        std::string id = pad(e.id, 5);
        b.insert(b.end(), id.begin(), id.end());
        uint32_t word = uint32_t(e.seq) | (uint32_t(e.level) << 7) | (uint32_t(e.omode) << 10) |
                        (uint32_t(e.imode) << 11);
        le(b, word, 2);
        b.push_back(0);
    }
    b.insert(b.end(), 8, 0);
    return b;
}

void emit(const std::string& dir, const std::string& manifestPath) {
    std::map<std::string, std::string> lines;  // manifest lines by id
    // Private declarations shared by the generated units.
    {
        Out h(dir + "/f5_generated.h");
        h.s << "// Generated by tools/cpgen. Do not edit.\n#pragma once\n#include \"codepage/f5data.h\"\n\n";
        for (const std::string& id : g_order) {
            const std::string& k = g_kindOf[id];
            if (k == "map")
                h.s << "extern const F5MapHeader " << sym("F5_SPT__", id) << ";\n";
            else if (k == "rule")
                h.s << "extern const unsigned char " << sym("F5_SRULE_", id) << "[" << 43 << "];\n";
            else
                h.s << "extern const unsigned char " << sym("F5_SBUILD_", id) << "[];\n";
        }
        for (const TableRecipe& r : g_tables)
            h.s << "extern const unsigned char t_" << r.source << "_to_" << r.target << "[256];\n";
    }
    // Maps, split over a fixed number of units of about equal size (the build
    // lists the unit files).
    size_t totalBytes = 0;
    for (auto& [id, m] : g_maps) totalBytes += m.entries.size() * 8;
    const size_t perUnit = totalBytes / kMapUnits + 1;
    size_t unit = 0, unitBytes = 0;
    std::unique_ptr<Out> out;
    auto openUnit = [&]() {
        char name[64];
        std::snprintf(name, sizeof name, "/f5_maps_%02zu.cpp", unit++);
        out = std::make_unique<Out>(dir + name);
        out->s << kHead;
        unitBytes = 0;
    };
    uint64_t tot1 = 0, tot2 = 0, tots = 0, totl = 0, totInternal = 0;
    for (const std::string& id : g_order) {
        if (g_kindOf[id] != "map") continue;
        const MapSeg& m = g_maps.at(id);
        MapArrays a = arrays(m);
        if (!out || (unitBytes >= perUnit && unit < kMapUnits)) openUnit();
        unitBytes += m.entries.size() * 8;
        std::ostream& o = out->s;
        if (!a.spt1.empty()) {
            o << "static const uint32_t " << sym("F5_SPT1_", id) << "[] = {";
            for (size_t i = 0; i < a.spt1.size(); ++i)
                o << (i % 8 == 0 ? "\n    " : " ") << a.spt1[i] << "u,";
            o << "\n};\n";
        }
        for (auto* arr : {&a.spt2, &a.spts}) {
            if (arr->empty()) continue;
            o << "static const uint64_t " << sym(arr == &a.spt2 ? "F5_SPT2_" : "F5_SPTS_", id) << "[] = {";
            for (size_t i = 0; i < arr->size(); ++i) o << (i % 6 == 0 ? "\n    " : " ") << (*arr)[i] << "u,";
            o << "\n};\n";
        }
        if (!a.sptl.empty()) {
            Bytes blob;
            std::vector<size_t> offs;
            for (const Entry& e : a.sptl)
                offs.push_back(blob.size()), blob.insert(blob.end(), e.code.begin(), e.code.end());
            o << "static const unsigned char " << sym("F5_SPTLB_", id) << "[] = {";
            byteArray(o, blob);
            o << "};\nstatic const F5Sptl " << sym("F5_SPTL_", id) << "[] = {\n";
            for (size_t i = 0; i < a.sptl.size(); ++i)
                o << "    {" << (a.sptl[i].cp | (uint32_t(a.sptl[i].code.size()) << 24)) << "u, 0, "
                  << sym("F5_SPTLB_", id) << " + " << offs[i] << "},\n";
            o << "};\n";
        }
        auto ptr = [&](bool has, const char* p) { return has ? sym(p, id) : std::string("nullptr"); };
        o << "constinit const F5MapHeader " << sym("F5_SPT__", id) << " = {" << a.spt1.size() << ", "
          << a.spt2.size() << ", " << a.spts.size() << ", " << a.sptl.size() << ", "
          << ptr(!a.spt1.empty(), "F5_SPT1_") << ", " << ptr(!a.spt2.empty(), "F5_SPT2_") << ", "
          << ptr(!a.spts.empty(), "F5_SPTS_") << ", " << ptr(!a.sptl.empty(), "F5_SPTL_") << "};\n\n";
        tot1 += a.spt1.size(), tot2 += a.spt2.size(), tots += a.spts.size(), totl += a.sptl.size();
        for (const Entry& e : m.entries) totInternal += e.cp > 0x10FFFF;
        Sha256 h;
        h.add(mapBytes(a));
        char line[200];
        std::snprintf(line, sizeof line, "%-5s M %6zu %6zu %6zu %6zu %s", id.c_str(), a.spt1.size(),
                      a.spt2.size(), a.spts.size(), a.sptl.size(), h.hexDigest().c_str());
        lines[id] = line;
    }
    while (unit < kMapUnits) openUnit();
    out.reset();
    // Directory, rules and build lists.
    {
        Out o(dir + "/f5_segments.cpp");
        o.s << kHead;
        for (const std::string& id : g_order) {
            const std::string& k = g_kindOf[id];
            Bytes b;
            if (k == "rule") {
                b = ruleBytes(g_rules.at(id));
                o.s << "constinit const unsigned char " << sym("F5_SRULE_", id) << "[" << 43 << "] = {";
            } else if (k == "build") {
                b = buildBytes(g_builds.at(id));
                o.s << "constinit const unsigned char " << sym("F5_SBUILD_", id) << "[] = {";
            } else {
                continue;
            }
            byteArray(o.s, b);
            o.s << "};\n";
            Sha256 h;
            h.add(b);
            char line[200];
            std::snprintf(line, sizeof line, "%-5s %c %6zu %6d %6d %6d %s", id.c_str(),
                          k == "rule" ? 'R' : 'S', k == "rule" ? size_t(1) : g_builds.at(id).entries.size(),
                          0, 0, 0, h.hexDigest().c_str());
            lines[id] = line;
        }
        o.s << "\nconstinit const F5SegRecord F5_SEG[] = {\n";
        for (const std::string& id : g_order) {
            const std::string& k = g_kindOf[id];
            int kind = k == "map" ? 1 : k == "rule" ? 2 : 3;
            std::string target = k == "map"    ? "&" + sym("F5_SPT__", id)
                                 : k == "rule" ? sym("F5_SRULE_", id)
                                               : sym("F5_SBUILD_", id);
            o.s << "    {" << idInit(id) << ", " << kind << ", {0, 0}, " << target << "},\n";
        }
        o.s << "    {{' ', ' ', ' ', ' ', ' '}, 0, {0, 0}, nullptr},\n};\n";
    }
    // Lists, scalars and aliases.
    Bytes tcp00, tcp01;
    {
        Out o(dir + "/f5_lists.cpp");
        o.s << kHead;
        for (const Tcp00Row& r : g_tcp00) tcp00.insert(tcp00.end(), r.bytes.begin(), r.bytes.end());
        tcp00.insert(tcp00.end(), 97, ' ');
        o.s << "constinit const unsigned char F5_TCP00contents[] = {";
        byteArray(o.s, tcp00);
        o.s << "};\n";
        for (const Tcp01Rec& r : g_tcp01) {
            tcp01.push_back(uint8_t(r.number >> 8)), tcp01.push_back(uint8_t(r.number));
            tcp01.push_back(uint8_t(r.cp >> 16)), tcp01.push_back(uint8_t(r.cp >> 8)),
                tcp01.push_back(uint8_t(r.cp));
        }
        tcp01.insert(tcp01.end(), 5, 0);
        o.s << "constinit const unsigned char F5_TCP01contents[] = {";
        byteArray(o.s, tcp01);
        o.s << "};\n\nconstinit const int64_t rscpf5_version = 20140930;\n"
               "constinit const int32_t rscpf5_CP00_fields = 24;\n"
               "constinit const int32_t F5_TCP01_vuncode_max = 65278;\n\n";
        for (auto* list : {&g_java, &g_http}) {
            const char* name = list == &g_java ? "F5_TCP00A_JAVA" : "F5_TCP00A_HTTP";
            o.s << "constinit const F5Alias " << name << "[] = {\n";
            for (const Alias& a : *list) {
                o.s << "    {{'" << a.page[0] << "', '" << a.page[1] << "', '" << a.page[2] << "', '"
                    << a.page[3] << "'}, {0, 0, 0, 0}, \"" << a.name << "\"},\n";
            }
            o.s << "    {{' ', ' ', ' ', ' '}, {0, 0, 0, 0}, nullptr},\n};\n";
        }
    }
    // Flat single-byte tables and their names.
    std::vector<std::string> tableLines;
    {
        Out o(dir + "/f5_tables.cpp");
        o.s << kHead;
        std::ostringstream index;
        for (const TableRecipe& r : g_tables) {
            std::string name = "t_" + r.source + "_to_" + r.target;
            Bytes t = composeTable(r);
            o.s << "constinit const unsigned char " << name << "[256] = {";
            byteArray(o.s, t);
            o.s << "};\n";
            // Revision tag, date and time: the data set's date, so that the
            // output never depends on when it was generated.
            o.s << "static constexpr VUN_UTF16 " << name << "_name[] = u\"" << name
                << " B20 20140930 000000\";\n";
            index << "    {{'" << r.source[0] << "', '" << r.source[1] << "', '" << r.source[2] << "', '"
                  << r.source[3] << "'}, {'" << r.target[0] << "', '" << r.target[1] << "', '" << r.target[2]
                  << "', '" << r.target[3] << "'}, " << name << ", " << name << "_name},\n";
            Sha256 h;
            h.add(t);
            tableLines.push_back("table " + name + " " + h.hexDigest());
        }
        o.s << "\nconstinit const F5FlatTable F5_F1TABLES[] = {\n"
            << index.str() << "    {{' ', ' ', ' ', ' '}, {' ', ' ', ' ', ' '}, nullptr, nullptr},\n};\n";
    }
    // The flat converter's pages, matrices, subset pairs and explicit conversions.
    std::vector<std::string> flatLines;
    {
        Out o(dir + "/f5_flat.cpp");
        o.s << kHead;
        auto quad = [](const std::string& p) {
            return "{'" + p.substr(0, 1) + "', '" + p.substr(1, 1) + "', '" + p.substr(2, 1) + "', '" +
                   p.substr(3, 1) + "'}";
        };
        auto tableIndex = [](const std::string& src, const std::string& dst) {
            for (size_t i = 0; i < g_tables.size(); ++i)
                if (g_tables[i].source == src && g_tables[i].target == dst) return i;
            fail("no table " + src + " " + dst);
        };
        auto entry = [&](const FlatEntry& e) {
            return "{" + std::to_string(e.code) + ", " +
                   std::to_string(e.code == 17 ? tableIndex(e.source, e.target) : 0) + "}";
        };
        o.s << "constinit const F5FlatPage F5_F1PAGES[] = {\n";
        for (const FlatPage& p : g_flatPages)
            o.s << "    {" << quad(p.page) << ", " << p.region << ", " << p.type << "},\n";
        o.s << "    {{' ', ' ', ' ', ' '}, -1, -1},\n};\n\nconstinit const F5FlatMatrix F5_F1MATRICES[] = "
               "{\n";
        for (const FlatMatrix& m : g_flatMatrices) {
            o.s << "    {" << m.region << ", u\"" << m.name << "\", {";
            std::string text = m.name;
            for (size_t i = 0; i < m.entry.size(); ++i) {
                o.s << (i % 8 == 0 ? "\n        " : " ") << entry(m.entry[i]) << ",";
                text += " " + std::to_string(m.entry[i].code);
                if (m.entry[i].code == 17) text += ":" + m.entry[i].source + m.entry[i].target;
            }
            o.s << "}},\n";
            Sha256 h;
            h.add(reinterpret_cast<const uint8_t*>(text.data()), text.size());
            flatLines.push_back("matrix " + std::to_string(m.region) + " " + m.name + " " + h.hexDigest());
        }
        o.s << "    {-1, nullptr, {}},\n};\n\nconstinit const F5FlatSubset F5_F1SUBSETS[] = {\n";
        for (auto [s, t] : g_flatSubsets) o.s << "    {" << s << ", " << t << "},\n";
        o.s << "    {-1, -1},\n};\n\nconstinit const F5FlatExplicit F5_F1EXPLICIT[] = {\n";
        for (auto& [s, t] : g_flatExplicit)
            o.s << "    {" << quad(s) << ", " << quad(t) << ", " << entry(flatRelation(s, t)) << "},\n";
        o.s << "    {{' ', ' ', ' ', ' '}, {' ', ' ', ' ', ' '}, {0, 0}},\n};\n";
    }
    // Manifest.
    Out m(manifestPath);
    m.s << "# Built-in code-page data set: per segment kind, array counts (maps: SPT1 SPT2 SPTS SPTL;\n"
           "# build lists: entries) and the SHA-256 of its bytes; the same for each flat table.\n"
           "# Rewritten by the target cpdata-manifest.\n";
    m.s << "icu " << U_ICU_VERSION << "\n";
    {
        Sha256 a, b;
        a.add(tcp00), b.add(tcp01);
        m.s << "TCP00 " << g_tcp00.size() << " " << a.hexDigest() << "\n";
        m.s << "TCP01 " << g_tcp01.size() << " " << b.hexDigest() << "\n";
    }
    size_t nm = 0, nr = 0, nb = 0;
    for (auto& [id, k] : g_kindOf) (k == "map" ? nm : k == "rule" ? nr : nb)++;
    m.s << "segments " << g_order.size() << " maps " << nm << " rules " << nr << " lists " << nb << "\n";
    m.s << "entries SPT1 " << tot1 << " SPT2 " << tot2 << " SPTS " << tots << " SPTL " << totl << " internal "
        << totInternal << "\n";
    m.s << "aliases java " << g_java.size() << " http " << g_http.size() << "\n";
    for (auto& [id, line] : lines) m.s << "seg " << line << "\n";
    for (const std::string& line : tableLines) m.s << line << "\n";
    for (const std::string& line : flatLines) m.s << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    // A fifth argument replaces the segment recipe (the tests' fixtures).
    if (argc != 4 && argc != 5) fail("usage: cpgen RECIPE_DIR OUT_DIR MANIFEST [SEGMENTS]");
    std::string in = argv[1], out = argv[2];
    readTcp00(in + "/tcp00.txt");
    readTcp01(in + "/tcp01.txt");
    readSegments(argc == 5 ? argv[4] : in + "/segments.txt");
    check();
    readFlat(in + "/flat.txt");
    deriveFlat();
    g_tables = flatTables();
    emit(out, argv[3]);
    return 0;
}
