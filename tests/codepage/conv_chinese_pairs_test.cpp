// Page-to-page runs between the Chinese pages against the conversions of the
// JDK and glibc's iconv between the same charsets: GBK and GB 2312 both ways,
// Big5 into Big5-HKSCS and back. Every character of the reference's source
// repertoire (one and two bytes) goes through one run of ours and through the
// reference; each side writes '#' for a character the target lacks. The
// measured differences are the "pair" lines of chinese_differences.txt, with
// their reason: an unlisted difference fails, and so does a listed one that
// no longer occurs.
//
// 8341 is HKSCS-2008 and 8340 the 2001 edition in its private-use form:
// 8340 goes against the JDK's 2001 charset only (glibc has the 2008 one).
// Characters that our source page reads as private use are left out: the
// user-defined blocks and 8340's private-use HKSCS characters have no
// counterpart in the references, and the pages' private use is checked
// against ICU's tables elsewhere.
#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codepage/cptest_run.h"

namespace {

using cptest::activated;
using cptest::Bytes;
using cptest::Iconv;

class ConvChinesePairs : public cptest::StartedCacheTest {};

struct Pair {
    const char* from;
    const char* to;
    const char* jdkFrom;
    const char* jdkTo;
    const char* iconvFrom;
    const char* iconvTo;
};

const Pair kPairs[] = {
    {"8400", "8450", "GBK", "GB2312", "GBK", "GB2312"},
    {"8450", "8400", "GB2312", "GBK", "GB2312", "GBK"},
    {"8300", "8341", "x-windows-950", "Big5-HKSCS", "CP950", "BIG5-HKSCS"},
    {"8341", "8300", "Big5-HKSCS", "x-windows-950", "BIG5-HKSCS", "CP950"},
    {"8300", "8340", "x-windows-950", "x-Big5-HKSCS-2001", nullptr, nullptr},
    {"8340", "8300", "x-Big5-HKSCS-2001", "x-windows-950", nullptr, nullptr},
};

std::string upperHex(const Bytes& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

// Every one-byte sequence below 0x80 and every two-byte one with a lead from
// 0x81 and a trail from 0x40 (DEL left out): the references sort out what
// their charsets read.
std::vector<Bytes> candidates() {
    std::vector<Bytes> all;
    for (int b = 0; b < 0x80; ++b) all.push_back({static_cast<uint8_t>(b)});
    for (int l = 0x81; l <= 0xFE; ++l)
        for (int t = 0x40; t <= 0xFE; ++t)
            if (t != 0x7F) all.push_back({static_cast<uint8_t>(l), static_cast<uint8_t>(t)});
    return all;
}

// iconv's answer in the same form: "-" when the source charset refuses the
// bytes, else per character its round-trip bytes in the target or '#'.
struct IconvPair {
    Iconv decode, encode, back;
    IconvPair(const char* from, const char* to)
        : decode("UTF-32LE", from), encode(to, "UTF-32LE"), back("UTF-32LE", to) {}
    bool ok() { return decode.ok() && encode.ok() && back.ok(); }
    std::string run(const Bytes& in) {
        Bytes u32;
        if (!decode.run(in, u32) || u32.empty()) return "-";
        std::string out;
        for (size_t k = 0; k + 4 <= u32.size(); k += 4) {
            const Bytes one(u32.begin() + static_cast<ptrdiff_t>(k),
                            u32.begin() + static_cast<ptrdiff_t>(k) + 4);
            Bytes bytes, again;
            const bool fits = encode.run(one, bytes) && back.run(bytes, again) && again == one;
            out += fits ? upperHex(bytes) : "23";
        }
        return out;
    }
};

// Whether UTF-16BE text holds a private-use character.
bool privateUse(const Bytes& be) {
    for (size_t k = 0; k + 1 < be.size(); k += 2) {
        const unsigned u = be[k] << 8 | be[k + 1];
        if ((u >= 0xE000 && u <= 0xF8FF) || (u >= 0xDB80 && u <= 0xDBFF)) return true;
    }
    return false;
}

// reference from to bytes -> ours theirs
using Differences = std::map<std::string, std::pair<std::string, std::string>>;

// The "pair" lines; every line of the list names a reason it lists, and every
// reason is named (the Java check reads the "range" lines).
Differences listedDifferences() {
    Differences listed;
    std::ifstream f(std::string(VUN_SOURCE_DIR) + "/tests/codepage/chinese_differences.txt");
    EXPECT_TRUE(f.good());
    std::set<std::string> reasons, named;
    for (std::string line; std::getline(f, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string kind, reason;
        in >> kind;
        if (kind == "reason") {
            in >> reason;
            reasons.insert(reason);
            continue;
        }
        std::vector<std::string> w;
        for (std::string word; in >> word;) w.push_back(word);
        if (!(kind == "pair" && w.size() == 7) && !(kind == "range" && w.size() == 8)) {
            ADD_FAILURE() << "not a line of the list: " << line;
            continue;
        }
        named.insert(w.back());
        if (kind == "pair") listed[w[0] + " " + w[1] + " " + w[2] + " " + w[3]] = {w[4], w[5]};
    }
    EXPECT_EQ(named, reasons);
    return listed;
}

TEST_F(ConvChinesePairs, AgainstTheJdkAndIconv) {
    const std::vector<Bytes> all = candidates();
    std::string requests;
    for (const Pair& p : kPairs)
        for (const Bytes& b : all)
            requests += std::string(p.jdkFrom) + " " + p.jdkTo + " " + upperHex(b) + "\n";
    const std::vector<std::string> jdk =
        cptest::linesOf(cptest::runJdkProgram("JdkConvert.java", Bytes(requests.begin(), requests.end())));
    ASSERT_EQ(jdk.size(), all.size() * std::size(kPairs));

    const Differences listed = listedDifferences();
    std::set<std::string> seen;
    size_t unlisted = 0, k = 0;
    auto check = [&](const std::string& key, const std::string& ours, const std::string& theirs) {
        if (ours == theirs) return;
        const auto it = listed.find(key);
        if (it != listed.end() && it->second == std::pair{ours, theirs}) {
            seen.insert(key);
            return;
        }
        if (++unlisted <= 40) ADD_FAILURE() << key << " " << ours << " " << theirs;
    };
    for (const Pair& p : kPairs) {
        SCOPED_TRACE(std::string(p.from) + "->" + p.to);
        duviCObj_t o = activated(p.from, p.to);
        duviCObj_t text = activated(p.from, "4102");
        // The method choice gives these pairs tab; the multi-byte method's
        // family copies (GBK to GB 2312, Big5 and HKSCS) must write what the
        // tables write.
        ASSERT_EQ(o.method, VUNCCM_tab);
        duviCObj_t mb = o;
        mb.method = VUNCCM_mbconv_tab;
        IconvPair iconv(p.iconvFrom ? p.iconvFrom : "", p.iconvTo ? p.iconvTo : "");
        if (p.iconvFrom && !iconv.ok()) {
            if (std::getenv("VUN_CI") != nullptr) ADD_FAILURE() << "iconv lacks " << p.iconvFrom;
            fprintf(stderr, "iconv lacks %s or %s: not compared\n", p.iconvFrom, p.iconvTo);
        }
        size_t compared = 0;
        for (const Bytes& b : all) {
            const std::string& theirs = jdk[k++];
            const std::string i = p.iconvFrom && iconv.ok() ? iconv.run(b) : "-";
            if (theirs == "-" && i == "-") continue;
            const auto u = cptest::convert(text, b, 16);
            if (u.rc == 0 && privateUse(u.out)) continue;
            // A run that stops shows its code in place of the bytes.
            const auto r = cptest::convert(o, b, 16);
            const std::string ours = r.rc ? "rc" + std::to_string(r.rc) : upperHex(r.out);
            const auto m = cptest::convert(mb, b, 16);
            EXPECT_EQ(m.rc, r.rc) << upperHex(b);
            EXPECT_EQ(upperHex(m.out), upperHex(r.out)) << upperHex(b);
            const std::string tail = std::string(p.from) + " " + p.to + " " + upperHex(b);
            if (theirs != "-") {
                ++compared;
                check("jdk " + tail, ours, theirs);
            }
            if (i != "-") check("iconv " + tail, ours, i);
        }
        EXPECT_GT(compared, 7000u);
    }
    EXPECT_EQ(unlisted, 0u);
    for (const auto& [key, values] : listed) EXPECT_TRUE(seen.count(key)) << "no longer differs: " << key;
}

}  // namespace
