// Dumps a built-in page through the test resolver, or one map as stored, for
// the checkers that compare them with the JDK and Python:
//
//   f5dump PAGE VARIANT   lines "R|I|O BYTES CODEPOINT" in hex: R a round trip,
//                         I decoded only, O encoded only
//   f5dump map ID         lines "M BYTES CODEPOINT", the map's entries
//   f5dump flat tables    lines "T SOURCE TARGET BYTES", every flat table
//   f5dump encode PAGE    lines "O BYTES CODEPOINT", every scalar value the
//                         engine's code-point encoder writes into the page
//
// With VUN_F5DUMP_LOADED set, a page is dumped from the tables the loader
// builds instead of the resolver, so the same checkers judge the loader.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codepage/conv.h"
#include "codepage/cptest_loaded.h"
#include "codepage/f5_resolve.h"

namespace {

// "K BYTES CP" in upper-case hexadecimal; one formatted write a line, since
// a page with the GB 18030 ranges writes a million of them.
void line(char kind, const f5resolve::Bytes& code, uint32_t cp) {
    std::printf("%c %s %X\n", kind, cptest::hex(code).c_str(), cp);
}

// The encoder as conversions use it, on the tables the cache loads: misses
// stop (no substitute) and are left out.
int encodeAll(const std::string& page) {
    if (rscpi_init(-1) != 0) return 1;
    VUN_UTF16 from[4] = {u'4', u'1', u'0', u'3'}, to[4];
    for (int i = 0; i < 4; ++i) to[i] = static_cast<VUN_UTF16>(page[static_cast<size_t>(i)]);
    duviCObj_t o;
    duviCInit(&o, from, to, 0, 0, 0);
    o.ctrlcodes = 1;
    o.ownCh = 0;
    if (duviCActivate(&o) != 0) {
        std::fprintf(stderr, "f5dump: page %s cannot be activated\n", page.c_str());
        return 1;
    }
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        unsigned char buf[16];
        unsigned char* p = buf;
        if (duviCEncodeU4(&o, &p, buf + sizeof buf, cp) == 0) line('O', f5resolve::Bytes(buf, p), cp);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(
            stderr, "usage: f5dump PAGE VARIANT | f5dump map ID | f5dump flat tables | f5dump encode PAGE\n");
        return 2;
    }
    std::string a = argv[1], b = argv[2];
    if (a == "flat" && b == "tables") {
        for (const F5FlatTable* t = F5_F1TABLES; t->table != nullptr; ++t) {
            std::printf("T %.4s %.4s ", t->source, t->target);
            for (int i = 0; i < 256; ++i) std::printf("%02X", t->table[i]);
            std::printf("\n");
        }
        return 0;
    }
    if (a == "encode" && b.size() == 4) return encodeAll(b);
    if (a == "map") {
        b.resize(5, ' ');
        const F5SegRecord* rec = rscpf5gsr_get_f5_segment_raw(b.c_str());
        if (rec == nullptr || (rec->kind & 3) != kF5SegMap) {
            std::fprintf(stderr, "f5dump: no map %s\n", argv[2]);
            return 1;
        }
        for (auto& e : f5raw::mapEntries(rec->content)) line('M', e.code, e.cp);
        return 0;
    }
    int variant = std::atoi(b.c_str());
    if (a.size() != 4 || variant < 0 || variant > 3) {
        std::fprintf(stderr, "f5dump: bad page or variant\n");
        return 2;
    }
    f5resolve::Tables t =
        std::getenv("VUN_F5DUMP_LOADED") ? cptest::loadedTables(a, variant) : f5resolve::resolve(a, variant);
    if (t.in.empty()) {
        std::fprintf(stderr, "f5dump: page %s cannot be loaded\n", argv[1]);
        return 1;
    }
    for (auto& [code, cp] : t.in) {
        auto out = t.out.find(cp);
        line(out != t.out.end() && out->second == code ? 'R' : 'I', code, cp);
    }
    for (auto& [cp, code] : t.out) {
        auto in = t.in.find(code);
        if (in == t.in.end() || in->second != cp) line('O', code, cp);
    }
    return 0;
}
