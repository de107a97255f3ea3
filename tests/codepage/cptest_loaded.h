// A page as the loader builds it, walked back into the resolver's form, so
// that the checks against iconv, the JDK and Python run on the loaded tables
// as well as on the resolver: a fresh cache of the largest size per call, the
// variant loaded both ways, every decoded sequence and every encoded
// character; GB 18030 ranges expanded through their rule records.
#pragma once

#include <map>
#include <set>
#include <string>

#include "codepage/cptest_loader.h"
#include "codepage/f5_resolve.h"

namespace cptest {

inline f5resolve::Tables loadedTables(const std::string& page, int variant) {
    f5resolve::Tables t;
    Params p(std::map<U16, U16>{{u"rsts/ccc/cachesize", u"16776192"}});
    if (rscpi_init(-1) != 0) return t;
    int in = -1, out = -1;
    for (int kind : {5, 6, 9, 10}) in = duvi_variant_of_kind(kind) == variant ? kind : in;
    for (int kind : {21, 22, 25, 26}) out = duvi_variant_of_kind(kind) == variant ? kind : out;
    if (in < 0 || load(page, in) != 0 || load(page, out) != 0) {
        rscpf_finish(-1);
        return t;
    }
    const CCCC* b = rscpmpGet();
    const duvi_cp_row* r = rowOf(page);
    const uint16_t anchor = r->in[variant].anchor_t1;
    std::map<Bytes, uint32_t> seqs;
    Bytes prefix;
    sequences(b, anchor, prefix, seqs);
    std::set<int> ranges;
    for (auto& [seq, e] : seqs) {
        if ((e & kT1KindMask) == kT1Code) t.in[seq] = e & kT1ValueMask;
        if ((e & kT1KindMask) == kT1Rule && (e & 0x1FFF) == 68)
            ranges.insert(static_cast<int>((e >> 13) & 63));
    }
    for (auto& [cp, e] : outputs(b, static_cast<int32_t>(r->out[variant].t2_offset))) {
        if (!e.rule) {
            t.out[cp] = e.bytes;
            continue;
        }
        if ((e.ruleEntry & 0x7F) != 68) continue;
        // A T3 slot's attribute has 16 bits, a T2 rule's 6.
        const int index =
            static_cast<int>(e.ruleEntry & kT3Rule ? (e.ruleEntry >> 8) & 0xFFFF : (e.ruleEntry >> 7) & 63);
        const duvi_rule_info& ri = b->ruleInfo[index];
        if (cp < static_cast<uint32_t>(ri.first) || cp > static_cast<uint32_t>(ri.last)) continue;
        t.out[cp] = rangeCode(b, index, cp);
        ranges.insert(index);
    }
    // A range's sequences decode through the rule the tree holds for them.
    for (int index : ranges) {
        const duvi_rule_info& ri = b->ruleInfo[index];
        for (uint32_t cp = static_cast<uint32_t>(ri.first); cp <= static_cast<uint32_t>(ri.last); ++cp) {
            const Bytes seq = rangeCode(b, index, cp);
            const std::vector<Decoded> d = decode(b, anchor, seq);
            if (d.size() == 1 && d[0].kind == 3 && static_cast<int>((d[0].value >> 13) & 63) == index)
                t.in[seq] = cp;
        }
    }
    rscpf_finish(-1);
    return t;
}

}  // namespace cptest
