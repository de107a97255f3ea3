// The exact bytes of LZH streams: every level on generated corpora, with
// whole-buffer, 7-byte and 1-byte areas, hashed and compared with the digests
// recorded before the codecs were tuned for speed. Peers and stored files rely
// on these bytes; a faster match finder or decoder must not change one.
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compress/cs_helpers.h"

namespace {

using cstest::Bytes;

// Blank-padded fixed-width records, as tables travel.
Bytes Records(size_t n) {
    std::mt19937 rng(2);
    Bytes c;
    while (c.size() < n) {
        // Drawn one by one: compilers evaluate function arguments in different orders.
        const auto amount = static_cast<unsigned>(rng() % 1000000);
        const bool open = rng() % 3 != 0;
        const bool customer = rng() % 2 != 0;
        const auto id = static_cast<unsigned>(rng() % 100000);
        char rec[129];
        std::snprintf(rec, sizeof rec, "%-10u%-30s%-20s%12u%-56s", id, customer ? "CUSTOMER" : "SUPPLIER",
                      open ? "OPEN" : "CLOSED", amount, "");
        c.insert(c.end(), rec, rec + 128);
    }
    c.resize(n);
    return c;
}

// Text runs between random runs: matches and literals of every length.
Bytes Mixed(size_t n) {
    std::mt19937 rng(5);
    Bytes c;
    unsigned seed = 10;
    while (c.size() < n) {
        Bytes part = rng() % 3 ? cstest::TextData(1 + rng() % 3000, seed++)
                               : cstest::RandomData(1 + rng() % 400, seed++);
        c.insert(c.end(), part.begin(), part.end());
    }
    c.resize(n);
    return c;
}

std::string Sha256(const Bytes& data) {
    const std::string path = cstest::TempDir() + "/golden.bin";
    cstest::WriteFile(path, data);
    FILE* p = popen(("sha256sum " + path).c_str(), "r");
    char hex[65] = {};
    if (p == nullptr || fscanf(p, "%64s", hex) != 1) hex[0] = 0;
    if (p != nullptr) pclose(p);
    return hex;
}

struct Case {
    const char* corpus;
    size_t area;  // 0: whole buffer
    const char* digest;
};

const Case kCases[] = {
    {"text", 0, "5b6390be03d977c5ec6f4c9aa0cb3ca8d73f40e486886704474656b9ca6d96fe"},
    {"text", 7, "7d10763c80106ccf35d8ef264cbd382ef7381ac8074e2f8eeeb939cdeb622f9d"},
    {"text", 1, "ff4c87a8f71e9a9e849f040b915a3725885b9c719261225e5ab3eafc96a3d77b"},
    {"random", 0, "aead2250c8db33ccaa4e8dc629bf8c3e7909f5ba4b6a443328f3d2789688927d"},
    {"random", 7, "fc38654e5729b44dbbac4bdfa8bd55917f792b4dd199bdad42e8795f743e5959"},
    {"random", 1, "f25dde8594a21c6227bd60696a22421bff3804cd02c4759dcf51e0fe9f1d1f0a"},
    {"zeros", 0, "6bfbfaed64a5c968e2d7d8fbde7f2f06c02320896eabce944a516ea22820a043"},
    {"zeros", 7, "7b60a2b95b125c3bdc7c9d725c33e0ee2a376351aaf7b6720922916b6b203ee2"},
    {"zeros", 1, "82c494cbe21ce2639c12e421bd28747e2ec1cc031e82ff31c22b35bf854fd426"},
    {"records", 0, "db41aea4cf04a1702b99ef0eb3e3cbbe7a6cefc4e254c6ec9536ee7e69889bc1"},
    {"records", 7, "b9035cccde28f42f488e6214b62809dd42d39699087fd982f3b98eb04e7e74c2"},
    {"records", 1, "e9fdf6d3af69313c08e82b3d11fc68845e8b5d9ebc917ea19bc075e5bde82558"},
    {"mixed", 0, "736da81f5e044c7294e2eb48a2e13825438bf4ed943a39e529ad74bc392306ec"},
    {"mixed", 7, "89e021666107f4691fd01297cd5cb53395fa0c03a2b6f07a23846a327a0e3987"},
    {"mixed", 1, "dce0e3dcaf7ad182b83e0a53f84efac489fba9b1d2544263bf627fc8c50efbec"},
};

Bytes CorpusNamed(const std::string& name, size_t area) {
    // Small areas cost a call per byte or seven: a shorter prefix of the same corpus.
    const size_t n = area == 0 ? 400000 : area == 7 ? 60000 : 20000;
    if (name == "text") return cstest::TextData(n, 7);
    if (name == "random") return cstest::RandomData(n, 8);
    if (name == "zeros") return cstest::ZeroHeavy(n, 9);
    if (name == "records") return Records(n);
    return Mixed(n);
}

TEST(LzhGolden, StreamsKeepTheirBytesAtEveryLevelAndAreaSize) {
    std::string report;
    int mismatches = 0;
    for (const Case& c : kCases) {
        const Bytes data = CorpusNamed(c.corpus, c.area);
        Bytes all;
        for (int level = 1; level <= 9; level++) {
            vun::cs::TestSetPreambleSeed(1000u + static_cast<unsigned>(level));
            const Bytes s =
                cstest::Compress(data, CS_ALGORITHM_LZH | (level << CS_LEVEL_SHIFT), c.area, c.area);
            const cstest::DecodeResult d = cstest::Decompress(s, c.area, c.area);
            EXPECT_EQ(d.rc, CS_END_OF_STREAM) << c.corpus << " level " << level << " area " << c.area;
            EXPECT_TRUE(d.data == data) << c.corpus << " level " << level << " area " << c.area;
            all.insert(all.end(), s.begin(), s.end());
            all.push_back(static_cast<unsigned char>(level));
        }
        const std::string got = Sha256(all);
        if (got != c.digest) {
            mismatches++;
            report +=
                std::string("    {\"") + c.corpus + "\", " + std::to_string(c.area) + ", \"" + got + "\"},\n";
        }
    }
    vun::cs::TestSetPreambleSeed(0);
    EXPECT_EQ(mismatches, 0) << "streams differ from the recorded ones; now:\n" << report;
}

}  // namespace
